// The token buckets behind the rendezvous server's request limits, on a clock of the
// test's own.
#include "rendezvous/fair_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using rendezvous::FairLimiter;
using std::chrono::milliseconds;

FairLimiter::Options Rate(double rate, size_t maxEntries = 1000) {
  FairLimiter::Options o;
  o.rate = rate;
  o.period = milliseconds(1000);
  o.idle = milliseconds(2000);
  o.maxEntries = maxEntries;
  return o;
}

// How many of n takes at `at` succeed.
int Takes(FairLimiter& l, uint64_t top, uint64_t middle, uint64_t leaf, int n,
          FairLimiter::Clock::time_point at) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += l.Take(top, middle, leaf, 1, at) ? 1 : 0;
  return ok;
}

// A bucket refills a little at a time, never a whole period's worth at once, and holds no
// more than one period's worth however long it rests.
TEST(FairLimiter, RefillsSmoothlyUpToOnePeriodsWorth) {
  const auto t0 = FairLimiter::Clock::now();
  FairLimiter l(Rate(10));
  EXPECT_EQ(Takes(l, 1, 0, 7, 1, t0), 1);  // a new bucket: one request's worth
  EXPECT_EQ(Takes(l, 1, 0, 7, 5, t0), 0);
  struct Step {
    int atMs;
    int tries;
    int taken;
  };
  const Step steps[] = {
      {100, 5, 1},     // 10 a second: one per 100 ms
      {150, 5, 0},     // half a token
      {200, 5, 1},     // the other half
      {1000, 20, 8},   // 800 ms: eight
      {1999, 20, 9},   // not yet the tenth
      {3900, 50, 10},  // a rest of 1.9 s fills it to one period's worth, no more
      {9000, 50, 1},   // past the idle time it was forgotten: afresh, one request's worth
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atMs);
    EXPECT_EQ(Takes(l, 1, 0, 7, s.tries, t0 + milliseconds(s.atMs)), s.taken);
  }
}

// A top's rate is split evenly between its middles, and a middle's between its leaves: one
// that asks without pause takes its share only, and the others keep theirs.
TEST(FairLimiter, SharesEvenlyBetweenMiddlesThenLeaves) {
  const auto t0 = FairLimiter::Clock::now();
  FairLimiter l(Rate(40));
  // A PC (top 1) asked for by three addresses; the first has two ports.
  for (uint64_t middle : {10, 20, 30}) Takes(l, 1, middle, 1, 1, t0);
  Takes(l, 1, 10, 2, 1, t0);
  EXPECT_EQ(l.Middles(1), 3u);
  EXPECT_EQ(l.Leaves(1, 10), 2u);
  // Over one second, asking without pause, each address gets a third of 40 and each port
  // of the first address a sixth.
  int flood = 0, quiet = 0, other = 0;
  for (int ms = 1; ms <= 1000; ++ms) {
    const auto at = t0 + milliseconds(ms);
    flood += Takes(l, 1, 20, 1, 5, at);
    other += Takes(l, 1, 10, 1, 5, at);
    quiet += Takes(l, 1, 10, 2, 5, at);
    Takes(l, 1, 30, 1, 5, at);
  }
  EXPECT_NEAR(flood, 40 / 3, 1);
  EXPECT_NEAR(other, 40 / 6, 1);
  EXPECT_NEAR(quiet, 40 / 6, 1);
  // Another PC (top 2) is not touched by the first one's askers.
  EXPECT_EQ(Takes(l, 2, 20, 1, 1, t0 + milliseconds(1000)), 1);
}

// A sender silent for the idle time is forgotten and its share goes back to the others;
// the table never holds more than its bound, and past it new leaves share one bucket, so
// changing the leaf buys nothing.
TEST(FairLimiter, ForgetsTheIdleAndStaysWithinItsBound) {
  const auto t0 = FairLimiter::Clock::now();
  FairLimiter l(Rate(40, 8));
  Takes(l, 1, 10, 1, 1, t0);
  Takes(l, 1, 20, 1, 1, t0);
  EXPECT_EQ(l.Middles(1), 2u);
  // Only address 10 goes on asking; after two seconds address 20 no longer counts.
  for (int ms = 100; ms <= 3000; ms += 100) Takes(l, 1, 10, 1, 1, t0 + milliseconds(ms));
  EXPECT_EQ(l.Middles(1), 1u);
  EXPECT_EQ(l.Entries(), 1u);

  // One address changes its port at every request: at most 8 buckets, and once the table
  // is full its new ports share the overflow bucket.
  const auto t1 = t0 + milliseconds(10000);
  int taken = 0;
  for (uint64_t port = 1; port <= 1000; ++port) taken += l.Take(3, 30, port, 1, t1) ? 1 : 0;
  EXPECT_LE(l.Entries(), 8u);
  EXPECT_LE(taken, 8 + 40);
}

}  // namespace

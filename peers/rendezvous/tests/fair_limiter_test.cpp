// The token buckets behind the rendezvous server's request limits, on a clock of the
// test's own.
#include "rendezvous/fair_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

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
// more than one period's worth however long it rests. Nine other middles take one each at
// every step, so the leaf's share is a tenth of the top's rate and the top's budget never
// binds.
TEST(FairLimiter, RefillsSmoothlyUpToOnePeriodsWorth) {
  const auto t0 = FairLimiter::Clock::now();
  FairLimiter l(Rate(100));
  auto at = [&](int ms) {
    const auto when = t0 + milliseconds(ms);
    for (uint64_t middle = 2; middle <= 10; ++middle) Takes(l, 1, middle, 1, 1, when);
    return when;
  };
  struct Step {
    int atMs;
    int tries;
    int taken;
  };
  const Step steps[] = {
      {0, 50, 10},     // a new bucket holds its share: one period's worth
      {100, 5, 1},     // 10 a second: one per 100 ms
      {150, 5, 0},     // half a token
      {200, 5, 1},     // the other half
      {1000, 20, 8},   // 800 ms: eight
      {1999, 20, 9},   // not yet the tenth
      {3900, 50, 10},  // a rest of 1.9 s fills it to one period's worth, no more
      {9000, 50, 10},  // past the idle time it was forgotten: afresh, its share
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atMs);
    const auto when = at(s.atMs);
    EXPECT_EQ(Takes(l, 1, 1, 7, s.tries, when), s.taken);
    EXPECT_EQ(l.Middles(1), 10u);
  }
}

// A top takes no more than its rate in any period, however many middles and leaves ask
// for it, new or old: new buckets start with their share of what their parents hold, and
// every take is paid by the top too.
TEST(FairLimiter, ATopTakesNoMoreThanItsRateInAnyPeriod) {
  struct Case {
    const char* name;
    double rate;
    size_t maxEntries;
    // The takes of one millisecond: (middle, leaf) of the top, by the millisecond.
    std::function<std::vector<std::pair<uint64_t, uint64_t>>(int ms)> asks;
    int ms;  // how long it asks
    double used;  // the part of the budget it takes at least
  };
  const Case cases[] = {
      {"1,000 new leaves of one middle within a period", 200, 100000,
       [](int ms) { return std::vector<std::pair<uint64_t, uint64_t>>{{0, uint64_t(ms)}}; }, 1000, 0.8},
      {"1,000 new middles within a period", 40, 100000,
       [](int ms) { return std::vector<std::pair<uint64_t, uint64_t>>{{uint64_t(ms), 1}}; }, 1000, 0.8},
      {"five middles with a new leaf each millisecond, for three periods", 40, 100000,
       [](int ms) {
         std::vector<std::pair<uint64_t, uint64_t>> out;
         for (uint64_t m = 1; m <= 5; ++m) out.emplace_back(m, uint64_t(ms));
         return out;
       },
       3000, 0.8},
      {"new leaves in a full table share the overflow bucket", 40, 50,
       [](int ms) {
         return std::vector<std::pair<uint64_t, uint64_t>>{{uint64_t(ms % 3), uint64_t(ms)}};
       },
       3000, 0},  // new leaves there wait for the one bucket they share
      {"one leaf asking without pause, for five periods", 10, 100000,
       [](int) { return std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {1, 1}, {1, 1}}; },
       5000, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = FairLimiter::Clock::now();
    FairLimiter l(Rate(c.rate, c.maxEntries));
    std::deque<int> taken;  // the millisecond of each take within the last period
    size_t most = 0, total = 0;
    for (int ms = 0; ms < c.ms; ++ms) {
      for (auto [middle, leaf] : c.asks(ms)) {
        if (!l.Take(1, middle, leaf, 1, t0 + milliseconds(ms))) continue;
        ++total;
        taken.push_back(ms);
        while (taken.front() <= ms - 1000) taken.pop_front();
        most = std::max(most, taken.size());
      }
      ASSERT_LE(l.Entries(), c.maxEntries);
    }
    EXPECT_LE(most, static_cast<size_t>(c.rate));
    // The budget is used, not merely withheld.
    EXPECT_GE(total, static_cast<size_t>(c.rate * c.used * c.ms / 1000));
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
  // Over the next seconds, asking without pause, each address gets a third of 40 a second
  // and each port of the first address a sixth.
  const auto begin = t0 + milliseconds(2000);
  for (int ms = 1; ms <= 2000; ++ms) {  // what the buckets held at first is used up
    for (auto [middle, leaf] : {std::pair{20, 1}, {10, 1}, {10, 2}, {30, 1}})
      Takes(l, 1, middle, leaf, 5, t0 + milliseconds(ms));
  }
  int flood = 0, quiet = 0, other = 0;
  for (int ms = 1; ms <= 3000; ++ms) {
    const auto at = begin + milliseconds(ms);
    flood += Takes(l, 1, 20, 1, 5, at);
    other += Takes(l, 1, 10, 1, 5, at);
    quiet += Takes(l, 1, 10, 2, 5, at);
    Takes(l, 1, 30, 1, 5, at);
  }
  EXPECT_NEAR(flood, 3 * 40 / 3, 3);
  EXPECT_NEAR(other, 3 * 40 / 6, 3);
  EXPECT_NEAR(quiet, 3 * 40 / 6, 3);
  // Another PC (top 2) is not touched by the first one's askers.
  EXPECT_EQ(Takes(l, 2, 20, 1, 1, begin + milliseconds(3000)), 1);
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
  EXPECT_EQ(l.Entries(), 3u);  // the top, its middle and its leaf

  // One address changes its port at every request: at most 8 buckets, and once the table
  // is full its new ports share the overflow bucket.
  const auto t1 = t0 + milliseconds(10000);
  int taken = 0;
  for (uint64_t port = 1; port <= 1000; ++port) taken += l.Take(3, 30, port, 1, t1) ? 1 : 0;
  EXPECT_LE(l.Entries(), 8u);
  EXPECT_LE(taken, 40);
}

}  // namespace

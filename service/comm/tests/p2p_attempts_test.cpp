// Who gets a P2P connection attempt: one per sender address, a bounded number at once,
// the rendezvous server's announced devices first, old attempts giving way, and the
// count of dropped punches.
#include "comm/p2p_attempts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = P2PAttemptTable::Clock;
using Verdict = P2PAttemptTable::Verdict;
using std::chrono::milliseconds;

uint32_t Ip(uint32_t last) { return 0x0000007Fu | (last << 24); }  // 127.0.0.last, network order

struct Fixture {
  explicit Fixture(size_t maxAttempts = 2) {
    P2PAttemptLimits l;
    l.maxAttempts = maxAttempts;
    l.graceMs = 3000;
    l.announcedMs = 20000;
    l.maxAnnounced = 2;
    table = std::make_unique<P2PAttemptTable>(l);
  }
  // Decides and, on kStart, adds the attempt as the client does.
  Verdict Punch(uint32_t addr, uint16_t port, int atMs,
                std::vector<uint16_t>* evictedPorts = nullptr) {
    const auto now = t0 + milliseconds(atMs);
    std::vector<P2PAttempt> evicted;
    Verdict v = table->Decide(addr, port, now, &evicted);
    for (const P2PAttempt& e : evicted) {
      if (evictedPorts != nullptr) evictedPorts->push_back(e.port);
    }
    if (v == Verdict::kStart) {
      P2PAttempt a;
      a.addr = addr;
      a.port = port;
      a.started = now;
      a.announced = table->Announced(addr, port, now);
      table->Add(a);
    }
    return v;
  }
  void Announce(uint32_t addr, uint16_t port, int atMs) {
    table->Announce(addr, port, t0 + milliseconds(atMs));
  }

  Clock::time_point t0 = Clock::now();
  std::unique_ptr<P2PAttemptTable> table;
};

TEST(P2PAttempts, OnePerSenderAddressAndABoundInAll) {
  Fixture f;
  EXPECT_EQ(f.Punch(Ip(1), 1000, 0), Verdict::kStart);
  EXPECT_EQ(f.Punch(Ip(1), 1000, 10), Verdict::kRepeat);  // the same device punches again
  EXPECT_EQ(f.Punch(Ip(1), 1001, 20), Verdict::kDrop);    // another port of that address
  EXPECT_EQ(f.Punch(Ip(2), 1000, 30), Verdict::kStart);
  EXPECT_EQ(f.Punch(Ip(3), 1000, 40), Verdict::kDrop);  // two at once
  EXPECT_EQ(f.table->attempts().size(), 2u);
  // An attempt that ended frees its room.
  f.table->attempts().erase(f.table->attempts().begin());
  EXPECT_EQ(f.Punch(Ip(3), 1000, 50), Verdict::kStart);
  EXPECT_EQ(f.table->drops().refused, 2u);
  EXPECT_EQ(f.table->drops().cut, 0u);
}

TEST(P2PAttempts, WhoGivesWayToANewerPunch) {
  struct Case {
    const char* name;
    bool oldAnnounced;
    bool newAnnounced;
    int atMs;  // when the newer punch comes; the older attempt started at 0
    bool sameAddress;
    Verdict expected;
  };
  const Case cases[] = {
      {"announced displaces a stranger at once, same address", false, true, 10, true,
       Verdict::kStart},
      {"announced displaces a stranger at once, table full", false, true, 10, false,
       Verdict::kStart},
      {"stranger waits out the grace, same address", false, false, 2999, true, Verdict::kDrop},
      {"stranger after the grace, same address", false, false, 3000, true, Verdict::kStart},
      {"stranger after the grace, table full", false, false, 3000, false, Verdict::kStart},
      {"stranger never displaces an announced one", true, false, 10000, true, Verdict::kDrop},
      {"stranger never displaces an announced one, full", true, false, 10000, false,
       Verdict::kDrop},
      {"announced displaces announced only after the grace", true, true, 10, true, Verdict::kDrop},
      {"announced displaces announced after the grace", true, true, 3000, false, Verdict::kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1);
    if (c.oldAnnounced) f.Announce(Ip(1), 1000, 0);
    ASSERT_EQ(f.Punch(Ip(1), 1000, 0), Verdict::kStart);
    const uint32_t addr = c.sameAddress ? Ip(1) : Ip(2);
    if (c.newAnnounced) f.Announce(addr, 2000, c.atMs);
    std::vector<uint16_t> evicted;
    EXPECT_EQ(f.Punch(addr, 2000, c.atMs, &evicted), c.expected);
    const bool started = c.expected == Verdict::kStart;
    EXPECT_EQ(evicted, started ? std::vector<uint16_t>{1000} : std::vector<uint16_t>{});
    ASSERT_EQ(f.table->attempts().size(), 1u);
    EXPECT_EQ(f.table->attempts()[0].port, started ? 2000 : 1000);
    EXPECT_EQ(f.table->drops().cut, started ? 1u : 0u);
    EXPECT_EQ(f.table->drops().refused, started ? 0u : 1u);
  }
}

TEST(P2PAttempts, FullTableGivesUpTheOldestStrangerFirst) {
  Fixture f(3);
  f.Announce(Ip(2), 1000, 0);
  ASSERT_EQ(f.Punch(Ip(1), 1000, 0), Verdict::kStart);
  ASSERT_EQ(f.Punch(Ip(2), 1000, 100), Verdict::kStart);  // announced, older than the third
  ASSERT_EQ(f.Punch(Ip(3), 1000, 200), Verdict::kStart);
  std::vector<uint16_t> evicted;
  f.Announce(Ip(4), 7, 4000);
  ASSERT_EQ(f.Punch(Ip(4), 7, 4000, &evicted), Verdict::kStart);
  ASSERT_EQ(f.Punch(Ip(5), 8, 4100, &evicted), Verdict::kStart);  // a stranger past the grace
  std::vector<uint32_t> left;
  for (const P2PAttempt& a : f.table->attempts()) left.push_back(a.addr);
  EXPECT_EQ(left, (std::vector<uint32_t>{Ip(2), Ip(4), Ip(5)}));
}

TEST(P2PAttempts, AnnouncementsExpireAndAreBounded) {
  Fixture f;  // at most two kept, 20 s each
  f.Announce(Ip(1), 1, 0);
  EXPECT_TRUE(f.table->Announced(Ip(1), 1, f.t0 + milliseconds(19999)));
  EXPECT_FALSE(f.table->Announced(Ip(1), 1, f.t0 + milliseconds(20000)));
  EXPECT_FALSE(f.table->Announced(Ip(1), 2, f.t0));  // the port counts too
  f.Announce(Ip(2), 1, 10);
  f.Announce(Ip(3), 1, 20);  // the oldest goes
  EXPECT_FALSE(f.table->Announced(Ip(1), 1, f.t0 + milliseconds(30)));
  EXPECT_TRUE(f.table->Announced(Ip(2), 1, f.t0 + milliseconds(30)));
  EXPECT_TRUE(f.table->Announced(Ip(3), 1, f.t0 + milliseconds(30)));
  // The ones the kernel is to steer apart: the newest first, within the window and the count.
  using Senders = std::vector<P2PSender>;
  EXPECT_EQ(f.table->RecentlyAnnounced(f.t0 + milliseconds(30), 5), (Senders{{Ip(3), 1}, {Ip(2), 1}}));
  EXPECT_EQ(f.table->RecentlyAnnounced(f.t0 + milliseconds(30), 1), (Senders{{Ip(3), 1}}));
  EXPECT_EQ(f.table->RecentlyAnnounced(f.t0 + milliseconds(20015), 5), (Senders{{Ip(3), 1}}));
}

TEST(P2PAttempts, DropsAreCountedUntilTaken) {
  Fixture f(1);
  ASSERT_EQ(f.Punch(Ip(1), 1, 0), Verdict::kStart);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f.Punch(Ip(2), static_cast<uint16_t>(10 + i), 100 + i), Verdict::kDrop);
  }
  EXPECT_EQ(f.Punch(Ip(2), 20, 3500), Verdict::kStart);  // cuts the first short
  P2PAttemptTable::Drops d = f.table->TakeDrops();
  EXPECT_EQ(d.refused, 5u);
  EXPECT_EQ(d.cut, 1u);
  EXPECT_EQ(d.first, f.t0 + milliseconds(100));
  EXPECT_EQ(d.last, f.t0 + milliseconds(3500));
  EXPECT_EQ(f.table->drops().total(), 0u);
}

}  // namespace

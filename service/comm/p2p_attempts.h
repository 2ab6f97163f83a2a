// The P2P client's UDT connection attempts in flight and who gets one. A punch (or an
// acknowledgement) from a device starts a rendezvous connect to its sender that runs on
// UDT's own threads; the receive loop only looks at how it goes. Anyone may send punches
// to the PC's P2P port, so the attempts are bounded: one per sender IP address, a limited
// number in all. A sender the rendezvous server announced (its punch named the device's
// address just before) is preferred over one nobody announced, and an attempt that has
// run longer than a genuine device needs may give way to a newer punch. Punches that get
// no attempt, and attempts cut short, are counted for one log line per burst.
//
// Not thread-safe: the receive loop owns the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// A device's address (network order) and UDP port (host order).
struct P2PSender {
  uint32_t addr = 0;
  uint16_t port = 0;
  bool operator==(const P2PSender&) const = default;
};

struct P2PAttempt {
  uint32_t addr = 0;  // network order
  uint16_t port = 0;  // host order
  int32_t udtSock = -1;
  std::chrono::steady_clock::time_point started{};
  bool announced = false;  // the rendezvous server named this sender
  bool ack = false;        // started by an acknowledgement, not a punch
};

struct P2PAttemptLimits {
  size_t maxAttempts = 32;       // attempts in flight at once
  unsigned graceMs = 3000;       // an attempt this old may give way to a newer punch
  unsigned announcedMs = 20000;  // how long an announcement of the server holds
  size_t maxAnnounced = 256;     // announcements kept (the oldest go first)
};

class P2PAttemptTable {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    kRepeat,  // an attempt to this very sender runs already
    kStart,   // start one (evicted attempts, if any, are to be closed)
    kDrop,    // no room: the punch is dropped
  };

  explicit P2PAttemptTable(const P2PAttemptLimits& limits) : m_limits(limits) {}

  // The rendezvous server named addr:port as a device about to punch.
  void Announce(uint32_t addr, uint16_t port, Clock::time_point now);
  bool Announced(uint32_t addr, uint16_t port, Clock::time_point now);
  // The senders announced within the window, the newest first, at most max.
  std::vector<P2PSender> RecentlyAnnounced(Clock::time_point now, size_t max) const;

  // For a punch from addr:port that is no connected peer. On kStart the attempts that
  // make room for it are taken out of the table into *evicted (counted as cut short);
  // the caller closes them and Adds the new one. kDrop is counted.
  Verdict Decide(uint32_t addr, uint16_t port, Clock::time_point now,
                 std::vector<P2PAttempt>* evicted);
  void Add(const P2PAttempt& attempt) { m_attempts.push_back(attempt); }

  // The attempts in flight; the caller erases the ones that ended.
  std::vector<P2PAttempt>& attempts() { return m_attempts; }

  // Punches dropped and attempts cut short since the last TakeDrops, and when the first
  // and the last of them happened.
  struct Drops {
    unsigned refused = 0;
    unsigned cut = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    unsigned total() const { return refused + cut; }
  };
  const Drops& drops() const { return m_drops; }
  Drops TakeDrops();

 private:
  struct Announcement {
    uint32_t addr;
    uint16_t port;
    Clock::time_point at;
  };
  void CountDrop(bool cut, Clock::time_point now);

  P2PAttemptLimits m_limits;
  std::vector<P2PAttempt> m_attempts;
  std::vector<Announcement> m_announced;
  Drops m_drops;
};

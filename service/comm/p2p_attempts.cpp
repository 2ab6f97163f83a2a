/*
 * Decides which punch gets a UDT attempt, and keeps the recent announcements and the drop
 * counters. Announcements sit in a vector in arrival order, pruned each time one is added. Decide
 * reads them through Announced. Evictions and refusals both go through CountDrop, whose totals
 * TakeDrops hands out and clears.
 */
#include "comm/p2p_attempts.h"

#include <algorithm>

void P2PAttemptTable::Announce(uint32_t addr, uint16_t port, Clock::time_point now) {
  const auto window = std::chrono::milliseconds(m_limits.announcedMs);
  // This removes expired entries and any earlier entry for the same sender, so a repeat
  // announcement moves to the back with a fresh time. Because entries are appended in order, the
  // front is always the oldest.
  std::erase_if(m_announced, [&](const Announcement& a) {
    return now - a.at >= window || (a.addr == addr && a.port == port);
  });
  if (m_limits.maxAnnounced == 0) return;
  if (m_announced.size() >= m_limits.maxAnnounced) m_announced.erase(m_announced.begin());
  m_announced.push_back({addr, port, now});
}

bool P2PAttemptTable::Announced(uint32_t addr, uint16_t port, Clock::time_point now) {
  const auto window = std::chrono::milliseconds(m_limits.announcedMs);
  return std::any_of(m_announced.begin(), m_announced.end(), [&](const Announcement& a) {
    return a.addr == addr && a.port == port && now - a.at < window;
  });
}

std::vector<P2PSender> P2PAttemptTable::RecentlyAnnounced(Clock::time_point now,
                                                          size_t max) const {
  const auto window = std::chrono::milliseconds(m_limits.announcedMs);
  std::vector<P2PSender> out;
  // Walking backwards gives the newest first. Expired entries are skipped here but stay stored
  // until the next Announce prunes them.
  for (auto it = m_announced.rbegin(); it != m_announced.rend() && out.size() < max; ++it) {
    if (now - it->at < window) out.push_back({it->addr, it->port});
  }
  return out;
}

P2PAttemptTable::Verdict P2PAttemptTable::Decide(uint32_t addr, uint16_t port,
                                                 Clock::time_point now,
                                                 std::vector<P2PAttempt>* evicted) {
  for (const P2PAttempt& a : m_attempts) {
    if (a.addr == addr && a.port == port) return Verdict::kRepeat;
  }
  const bool announced = Announced(addr, port, now);
  const auto grace = std::chrono::milliseconds(m_limits.graceMs);
  // An announced sender displaces any attempt nobody announced; otherwise only an attempt
  // past its grace gives way, and never an announced one to a sender nobody announced.
  auto yields = [&](const P2PAttempt& a) {
    if (announced && !a.announced) return true;
    return now - a.started >= grace && (announced || !a.announced);
  };
  auto evict = [&](std::vector<P2PAttempt>::iterator it) {
    evicted->push_back(*it);
    m_attempts.erase(it);
    CountDrop(true, now);
    return Verdict::kStart;
  };

  auto sameAddr = std::find_if(m_attempts.begin(), m_attempts.end(),
                               [&](const P2PAttempt& a) { return a.addr == addr; });
  // One attempt per IP address: a punch from a new port of a busy address can only replace that
  // attempt, and the total count stays the same.
  if (sameAddr != m_attempts.end()) {
    if (yields(*sameAddr)) return evict(sameAddr);
    CountDrop(false, now);
    return Verdict::kDrop;
  }
  if (m_attempts.size() < m_limits.maxAttempts) return Verdict::kStart;
  // Full: the oldest attempt that yields, one nobody announced first.
  auto victim = m_attempts.end();
  // The victim is the first attempt among those that yield to be unannounced, or else the oldest
  // by start time.
  for (auto it = m_attempts.begin(); it != m_attempts.end(); ++it) {
    if (!yields(*it)) continue;
    if (victim == m_attempts.end() || (victim->announced && !it->announced) ||
        (victim->announced == it->announced && it->started < victim->started)) {
      victim = it;
    }
  }
  if (victim != m_attempts.end()) return evict(victim);
  CountDrop(false, now);
  return Verdict::kDrop;
}

void P2PAttemptTable::CountDrop(bool cut, Clock::time_point now) {
  // The counters are zero only before the first drop since the last TakeDrops, so first marks the
  // start of a burst.
  if (m_drops.total() == 0) m_drops.first = now;
  m_drops.last = now;
  if (cut) {
    ++m_drops.cut;
  } else {
    ++m_drops.refused;
  }
}

P2PAttemptTable::Drops P2PAttemptTable::TakeDrops() {
  Drops d = m_drops;
  m_drops = Drops{};
  return d;
}

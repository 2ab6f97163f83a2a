#include "rendezvous/fair_limiter.h"

#include <algorithm>

namespace rendezvous {

size_t FairLimiter::Middles(uint64_t top) const {
  auto it = m_middles.find(top);
  return it == m_middles.end() ? 0 : it->second;
}

size_t FairLimiter::Leaves(uint64_t top, uint64_t middle) const {
  auto it = m_leaves.find(Pair{top, middle});
  return it == m_leaves.end() ? 0 : it->second;
}

void FairLimiter::Forget(std::unordered_map<Key, Entry, Hash>::iterator it) {
  const Key key = it->first;
  m_byUse.erase(it->second.byUse);
  m_entries.erase(it);
  auto leaves = m_leaves.find(Pair{key.top, key.middle});
  if (--leaves->second == 0) {
    m_leaves.erase(leaves);
    auto middles = m_middles.find(key.top);
    if (--middles->second == 0) m_middles.erase(middles);
  }
}

std::unordered_map<FairLimiter::Key, FairLimiter::Entry, FairLimiter::Hash>::iterator
FairLimiter::Add(const Key& key, Clock::time_point now) {
  auto it = m_entries.emplace(key, Entry{}).first;
  it->second.last = now;
  it->second.byUse = m_byUse.insert(m_byUse.end(), key);
  if (++m_leaves[Pair{key.top, key.middle}] == 1) ++m_middles[key.top];
  return it;
}

void FairLimiter::Expire(Clock::time_point now) {
  // Oldest first: the walk ends at the first bucket used within `idle`.
  while (!m_byUse.empty()) {
    auto it = m_entries.find(m_byUse.front());
    if (now - it->second.last <= m_opt.idle) break;
    Forget(it);
  }
}

bool FairLimiter::Take(uint64_t top, uint64_t middle, uint64_t leaf, double cost,
                       Clock::time_point now) {
  Expire(now);
  Key key{top, middle, leaf};
  auto it = m_entries.find(key);
  if (it == m_entries.end() && m_entries.size() >= m_opt.maxEntries) {
    // Full: the new leaf shares its middle's overflow bucket, made room for when missing.
    key.leaf = kOverflowLeaf;
    it = m_entries.find(key);
    if (it == m_entries.end()) Forget(m_entries.find(m_byUse.front()));
  }
  // A new bucket holds one request's worth: what a device's first ask needs, and no more
  // than that for a sender that keeps changing its key.
  const bool fresh = it == m_entries.end();
  if (fresh) {
    it = Add(key, now);
    it->second.tokens = cost;
  }
  Entry& e = it->second;
  const double share =
      m_opt.rate / static_cast<double>(Middles(top)) / static_cast<double>(Leaves(top, middle));
  const double cap = std::max(share, cost);
  if (!fresh) {
    const double periods = std::chrono::duration<double>(now - e.last).count() /
                           std::chrono::duration<double>(m_opt.period).count();
    e.tokens = std::min(cap, e.tokens + share * std::max(0.0, periods));
  }
  e.last = now;
  m_byUse.splice(m_byUse.end(), m_byUse, e.byUse);
  if (e.tokens + 1e-9 < cost) return false;
  e.tokens -= cost;
  return true;
}

}  // namespace rendezvous

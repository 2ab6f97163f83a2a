/*
 * Limits takes on a three-level tree. Each Take first expires idle leaves, then finds or creates
 * the leaf, falling back to its middle's overflow leaf when the table is full. It then refills the
 * middle and leaf buckets at their current even shares and checks all three levels before paying
 * at each one. The three hash maps are linked only by counts: a middle counts its leaves and a top
 * counts its middles. Add and Forget keep those counts in step, so a parent is erased with its
 * last leaf. m_byUse keeps leaves in order of last use, and both Expire and the eviction in Take
 * walk it from the front. A top has no bucket, only a ring of spending per slot.
 */
#include "rendezvous/fair_limiter.h"

#include <algorithm>

namespace rendezvous {

FairLimiter::FairLimiter(Options options) : m_opt(options) {
  // At least 1 ms, so the slot division below and the period division in Refill never divide by
  // zero.
  m_opt.period = std::max(m_opt.period, std::chrono::milliseconds(1));
  // The slot is period / kSlots in clock ticks, at least one tick: a 1000 ms period gives 50 ms
  // slots.
  m_slot = std::max<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(m_opt.period) / kSlots, Clock::duration(1));
  // Idle is raised to at least a period plus a slot, rounded up to whole ms: with 1000 ms and 50
  // ms slots it is at least 1050 ms. By then every slot a top spent in has aged out before its
  // last leaf, and the top with it, can be forgotten.
  m_opt.idle = std::max(m_opt.idle, std::chrono::ceil<std::chrono::milliseconds>(
                                        m_opt.period + m_slot));
  m_opt.maxEntries = std::max<size_t>(m_opt.maxEntries, 3);  // a leaf and its parents
}

size_t FairLimiter::Middles(uint64_t top) const {
  auto it = m_tops.find(top);
  // An unknown top counts as having no middles.
  return it == m_tops.end() ? 0 : it->second.middles;
}

size_t FairLimiter::Leaves(uint64_t top, uint64_t middle) const {
  auto it = m_middles.find(Pair{top, middle});
  return it == m_middles.end() ? 0 : it->second.leaves;
}

void FairLimiter::Bucket::Refill(double share, double cost, std::chrono::milliseconds period,
                                 Clock::time_point now) {
  // Tokens grow by `share` per elapsed period, capped at one period's share, or at cost when cost
  // is larger so an oversized take can still pass once the bucket is full. Example: share 10, half
  // a period gone, 2 tokens left gives min(10, 2 + 5) = 7. The max with 0 and with `last` keep a
  // clock that reads earlier from adding tokens or rewinding `last`.
  const double periods = std::chrono::duration<double>(now - last).count() /
                         std::chrono::duration<double>(period).count();
  tokens = std::min(std::max(share, cost), tokens + share * std::max(0.0, periods));
  last = std::max(last, now);
}

// The ring has kSlots + 1 entries indexed by n modulo its size. Moving from `newest` to n zeroes
// slots newest+1 through n, so the sum covers slot n and the kSlots before it. Example with size
// 21: newest 40 and n 43 clear 41, 42 and 43, which are indices 20, 0 and 1. When n is not past
// newest, nothing is cleared.
double FairLimiter::Top::Spent(int64_t n) {
  if (n > newest) {
    // Capped at the ring size, so a long gap clears each entry once instead of once per skipped
    // slot.
    const int64_t clear = std::min<int64_t>(n - newest, static_cast<int64_t>(spent.size()));
    for (int64_t i = 1; i <= clear; ++i)
      spent[static_cast<size_t>((newest + i) % static_cast<int64_t>(spent.size()))] = 0;
    newest = n;
  }
  double sum = 0;
  for (double s : spent) sum += s;
  return sum;
}

int64_t FairLimiter::SlotOf(Clock::time_point now) const {
  // Whole slots since the clock's epoch, so one instant maps to the same slot number in every top.
  return static_cast<int64_t>(now.time_since_epoch() / m_slot);
}

void FairLimiter::Forget(std::unordered_map<Key, Leaf, Hash>::iterator it) {
  // Copied first because erasing the entry invalidates it->first.
  const Key key = it->first;
  m_byUse.erase(it->second.byUse);
  m_leaves.erase(it);
  auto middle = m_middles.find(Pair{key.top, key.middle});
  // The middle still has leaves, so it stays and the top's middle count is unchanged.
  if (--middle->second.leaves > 0) return;
  m_middles.erase(middle);
  auto top = m_tops.find(key.top);
  if (--top->second.middles == 0) m_tops.erase(top);
}

// Returns 0 to 3. Example: a known top with a new middle gives 2, for the middle and the leaf.
size_t FairLimiter::Missing(const Key& key) const {
  if (m_leaves.count(key) != 0) return 0;
  if (m_middles.count(Pair{key.top, key.middle}) != 0) return 1;
  return m_tops.count(key.top) != 0 ? 2 : 3;
}

std::unordered_map<FairLimiter::Key, FairLimiter::Leaf, FairLimiter::Hash>::iterator
FairLimiter::Add(const Key& key, double cost, Clock::time_point now) {
  auto [top, newTop] = m_tops.try_emplace(key.top);
  // A new top's ring starts at the current slot, which Take uses as the lowest slot it writes to.
  if (newTop) top->second.newest = SlotOf(now);
  auto [middle, newMiddle] = m_middles.try_emplace(Pair{key.top, key.middle});
  if (newMiddle) ++top->second.middles;
  // Add is only called for an absent leaf, so each call adds one leaf to its middle.
  ++middle->second.leaves;
  // A new bucket starts with its share of its parent's: what its parents still hold is
  // what it can take, so it brings nothing of its own.
  const double middleShare = m_opt.rate / static_cast<double>(top->second.middles);
  // Shares are computed after counting the newcomer. Example: rate 200 and a top with 4 middles
  // gives a middle share of 50, and a middle with 5 leaves then gives 10 per leaf. Existing
  // buckets keep their tokens until their next Refill caps them at the smaller share.
  if (newMiddle) middle->second.bucket = Bucket{std::max(middleShare, cost), now};
  const double leafShare = middleShare / static_cast<double>(middle->second.leaves);
  auto it = m_leaves.emplace(key, Leaf{Bucket{std::max(leafShare, cost), now}, {}}).first;
  // The new leaf joins the back of the use order, as the most recently used.
  it->second.byUse = m_byUse.insert(m_byUse.end(), key);
  return it;
}

void FairLimiter::Expire(Clock::time_point now) {
  // Oldest first: the walk ends at the first leaf used within `idle`.
  while (!m_byUse.empty()) {
    auto it = m_leaves.find(m_byUse.front());
    // The list is in order of use, so the first fresh leaf ends the walk. `last` is the leaf's
    // last refill, and Take refills on every call.
    if (now - it->second.bucket.last <= m_opt.idle) break;
    Forget(it);
  }
}

bool FairLimiter::Take(uint64_t top, uint64_t middle, uint64_t leaf, double cost,
                       Clock::time_point now) {
  // Expiring first makes the shares below count only leaves used within `idle`.
  Expire(now);
  Key key{top, middle, leaf};
  auto it = m_leaves.find(key);
  if (it == m_leaves.end()) {
    // Full: the new leaf shares its middle's overflow bucket, made room for when missing.
    if (Entries() + Missing(key) > m_opt.maxEntries) {
      // Every new leaf key under this top and middle lands in the same bucket, so fresh keys gain
      // no extra budget.
      key.leaf = kOverflowLeaf;
      it = m_leaves.find(key);
    }
    if (it == m_leaves.end()) {
      // Evicts the least recently used leaves until the new buckets fit. Missing is recounted on
      // each pass because eviction may remove this key's own top or middle.
      while (Entries() + Missing(key) > m_opt.maxEntries && !m_byUse.empty())
        Forget(m_leaves.find(m_byUse.front()));
      it = Add(key, cost, now);
    }
  }
  // Both exist here: the leaf exists, and Forget erases a parent only with its last leaf.
  Top& t = m_tops.find(top)->second;
  Middle& m = m_middles.find(Pair{top, middle})->second;
  Leaf& l = it->second;
  // Shares are recomputed from current counts on every take, so a middle refills more slowly once
  // another middle joins.
  const double middleShare = m_opt.rate / static_cast<double>(t.middles);
  m.bucket.Refill(middleShare, cost, m_opt.period, now);
  l.bucket.Refill(middleShare / static_cast<double>(m.leaves), cost, m_opt.period, now);
  // The leaf moves to the back even when the take is refused, so a refused sender still counts in
  // the shares.
  m_byUse.splice(m_byUse.end(), m_byUse, l.byUse);
  // The slot never moves below `newest`, so the ring never runs backwards.
  const int64_t slot = std::max(SlotOf(now), t.newest);
  // Absorbs rounding in fractional refills, so a bucket that holds exactly `cost` still passes.
  constexpr double kSlack = 1e-9;
  if (l.bucket.tokens + kSlack < cost || m.bucket.tokens + kSlack < cost ||
      t.Spent(slot) + cost > std::max(m_opt.rate, cost) + kSlack) {
    // A refused take deducts nothing at any level.
    return false;
  }
  l.bucket.tokens -= cost;
  m.bucket.tokens -= cost;
  // The top's spending is booked in the current slot of its ring.
  t.spent[static_cast<size_t>(slot % static_cast<int64_t>(t.spent.size()))] += cost;
  return true;
}

}  // namespace rendezvous

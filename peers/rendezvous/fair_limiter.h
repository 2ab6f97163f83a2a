// Budgets shared fairly. A take names a leaf of a tree of three levels (top, middle, leaf)
// and must fit in a bucket at every level:
// - each top has a budget of `rate` tokens per period: what it took within the last period
//   (counted in slots of period / kSlots, the oldest slot whole) never passes `rate`, in
//   any period, however many middles and leaves share it;
// - each middle's bucket refills smoothly at an even share of its top's rate (split between
//   the middles heard from lately), and each leaf's at an even share of its middle's (split
//   between its leaves); each holds one period's worth of its share (at least one take's),
//   so a leaf that asks now and then is never starved by a leaf that asks without pause.
// A new middle or leaf starts full with its share, and every take is paid at all three
// levels, so a new bucket buys nothing beyond its parents' budget.
//
// The table is bounded: a leaf not used for `idle` is forgotten (and no longer counts in
// its parents' shares), a middle or top goes with its last leaf, and when maxEntries buckets
// are in use, new leaves of a middle share one overflow bucket, so that changing the leaf
// key buys nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

namespace rendezvous {

class FairLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    double rate = 1;                               // tokens per period for one top
    std::chrono::milliseconds period{1000};        // the time `rate` refills in
    // A leaf unused this long is forgotten; never less than a period and a slot, so that
    // a top is not forgotten while what it took still counts.
    std::chrono::milliseconds idle{2000};
    size_t maxEntries = 100000;                    // buckets kept at once, all levels
  };
  // The slots a top's period is counted in.
  static constexpr size_t kSlots = 20;

  explicit FairLimiter(Options options);

  // Takes `cost` tokens from the buckets of (top, middle, leaf): true when all three held
  // them. The shares count the middles and leaves in use at `now`, this one too.
  bool Take(uint64_t top, uint64_t middle, uint64_t leaf, double cost, Clock::time_point now);

  size_t Entries() const { return m_leaves.size() + m_middles.size() + m_tops.size(); }
  // How many middles of `top` and leaves of (top, middle) are in use, for the log.
  size_t Middles(uint64_t top) const;
  size_t Leaves(uint64_t top, uint64_t middle) const;

  static constexpr uint64_t kOverflowLeaf = ~uint64_t{0};

 private:
  struct Key {
    uint64_t top, middle, leaf;
    bool operator==(const Key&) const = default;
  };
  struct Pair {
    uint64_t top, middle;
    bool operator==(const Pair&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const { return Mix(Mix(Mix(0, k.top), k.middle), k.leaf); }
    size_t operator()(const Pair& p) const { return Mix(Mix(0, p.top), p.middle); }
    static size_t Mix(size_t h, uint64_t v) {
      v ^= h + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2);
      v ^= v >> 31;
      v *= 0xbf58476d1ce4e5b9ULL;
      return static_cast<size_t>(v ^ (v >> 29));
    }
  };
  // A smoothly refilling bucket.
  struct Bucket {
    double tokens = 0;
    Clock::time_point last;
    // Refills at `share` per period since `last`, up to one period's worth (at least cost).
    void Refill(double share, double cost, std::chrono::milliseconds period, Clock::time_point now);
  };
  struct Leaf {
    Bucket bucket;
    std::list<Key>::iterator byUse;
  };
  struct Middle {
    Bucket bucket;
    size_t leaves = 0;
  };
  struct Top {
    std::array<double, kSlots + 1> spent{};  // by slot number modulo kSlots + 1
    int64_t newest = 0;                      // the slot number last written
    size_t middles = 0;
    // Moves to slot n, clearing the slots that left the period; the tokens still counted.
    double Spent(int64_t n);
  };

  void Expire(Clock::time_point now);
  void Forget(std::unordered_map<Key, Leaf, Hash>::iterator it);
  // Buckets that a take of key would add.
  size_t Missing(const Key& key) const;
  std::unordered_map<Key, Leaf, Hash>::iterator Add(const Key& key, double cost,
                                                    Clock::time_point now);
  int64_t SlotOf(Clock::time_point now) const;

  Options m_opt;
  Clock::duration m_slot;
  std::unordered_map<Key, Leaf, Hash> m_leaves;
  std::list<Key> m_byUse;  // leaves, least recently used first: what is forgotten
  std::unordered_map<Pair, Middle, Hash> m_middles;
  std::unordered_map<uint64_t, Top> m_tops;
};

}  // namespace rendezvous

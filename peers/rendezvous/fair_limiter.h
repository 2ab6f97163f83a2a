// Token buckets that share a budget fairly. A bucket belongs to a leaf of a tree of three
// levels (top, middle, leaf): each top has `rate` tokens per period, split evenly between
// its middles heard from lately, and each middle's share split evenly between its leaves.
// A bucket refills smoothly at its share and holds one period's worth (at least one token),
// so a leaf that asks now and then is never starved by a leaf that asks without pause.
//
// The table is bounded: a bucket not used for `idle` is forgotten (and no longer counts in
// its parents' shares), and when maxEntries buckets are in use, new leaves of a middle share
// one overflow bucket, so that changing the leaf key buys no new tokens.
#pragma once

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
    std::chrono::milliseconds idle{2000};          // a bucket unused this long is forgotten
    size_t maxEntries = 100000;                    // buckets kept at once
  };
  explicit FairLimiter(Options options) : m_opt(options) {}

  // Takes `cost` tokens from the bucket of (top, middle, leaf): true when it held them.
  // The share of each bucket counts the middles and leaves in use at `now`, this one too.
  bool Take(uint64_t top, uint64_t middle, uint64_t leaf, double cost, Clock::time_point now);

  size_t Entries() const { return m_entries.size(); }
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
  struct Entry {
    double tokens = 1;
    Clock::time_point last;
    std::list<Key>::iterator byUse;
  };

  void Expire(Clock::time_point now);
  void Forget(std::unordered_map<Key, Entry, Hash>::iterator it);
  std::unordered_map<Key, Entry, Hash>::iterator Add(const Key& key, Clock::time_point now);

  Options m_opt;
  std::unordered_map<Key, Entry, Hash> m_entries;
  std::list<Key> m_byUse;  // least recently used first: what is forgotten
  std::unordered_map<uint64_t, size_t> m_middles;  // middles in use per top
  std::unordered_map<Pair, size_t, Hash> m_leaves;  // leaves in use per (top, middle)
};

}  // namespace rendezvous

// The bitonic network of the float16 top-k stages, over two halfword lanes
// per key (an order code of the value above the position), so that every
// compare-exchange is one unsigned compare of the packed pair.
#include <cstdint>
#include <cstring>

#include "ops/reduce/topk_bitonic.h"

namespace trisk::topk_bitonic_detail {
namespace {

struct Lanes {
  uint16_t* __restrict v;
  uint16_t* __restrict p;
};

// Lanes [lo, lo + s) against [hi, hi + s): the greater key to lo when
// `greater_first`.
inline void exchange(Lanes a, unsigned lo, unsigned hi, unsigned s, bool greater_first) {
  const uint32_t keep = greater_first ? ~0u : 0u;
  for (unsigned t = 0; t < s; ++t) {
    const uint32_t x = uint32_t{a.v[lo + t]} << 16 | a.p[lo + t];
    const uint32_t y = uint32_t{a.v[hi + t]} << 16 | a.p[hi + t];
    const uint32_t big = x > y ? x : y, small = x > y ? y : x;
    const uint32_t diff = (big ^ small) & keep;
    const uint32_t first = small ^ diff, second = big ^ diff;
    a.v[lo + t] = static_cast<uint16_t>(first >> 16);
    a.p[lo + t] = static_cast<uint16_t>(first);
    a.v[hi + t] = static_cast<uint16_t>(second >> 16);
    a.p[hi + t] = static_cast<uint16_t>(second);
  }
}

// One stage of stride s over n lanes; blocks of `size` alternate direction
// unless `all_greater`.
inline void stage(Lanes a, unsigned n, unsigned size, unsigned s, bool all_greater) {
  for (unsigned base = 0; base < n; base += 2 * s) exchange(a, base, base + s, s, all_greater || (base & size) == 0);
}

// Blocks of kp at lo and hi, each sorted greatest first: the best kp of
// both at lo, sorted.
void merge(Lanes a, unsigned lo, unsigned hi, unsigned kp) {
  for (unsigned t = 0; t < kp; ++t) {
    const uint32_t x = uint32_t{a.v[lo + t]} << 16 | a.p[lo + t];
    const uint32_t y = uint32_t{a.v[hi + kp - 1 - t]} << 16 | a.p[hi + kp - 1 - t];
    const uint32_t m = x > y ? x : y;
    a.v[lo + t] = static_cast<uint16_t>(m >> 16);
    a.p[lo + t] = static_cast<uint16_t>(m);
  }
  Lanes b{a.v + lo, a.p + lo};
  for (unsigned s = kp / 2; s > 0; s >>= 1) stage(b, kp, 2 * s, s, true);
}

}  // namespace

void bitonic_best_kp(uint16_t* codes, uint16_t* positions, unsigned n, unsigned kp) {
  const Lanes a{codes, positions};
  // Blocks of 64, then of 128 ... kp, sorted greatest first.
  for (unsigned size = 2; size <= kp; size <<= 1)
    for (unsigned s = size / 2; s > 0; s >>= 1) stage(a, n, size, s, size == kp);
  // Neighbouring blocks merged, the better kp of each pair kept; an unpaired
  // last block carried over.
  for (unsigned blocks = n / kp; blocks > 1; blocks = (blocks + 1) / 2) {
    for (unsigned i = 0; 2 * i + 1 < blocks; ++i) {
      merge(a, 2 * i * kp, (2 * i + 1) * kp, kp);
      if (i != 0) {
        std::memcpy(codes + i * kp, codes + 2 * i * kp, kp * 2);
        std::memcpy(positions + i * kp, positions + 2 * i * kp, kp * 2);
      }
    }
    if (blocks % 2 != 0) {
      std::memcpy(codes + (blocks / 2) * kp, codes + (blocks - 1) * kp, kp * 2);
      std::memcpy(positions + (blocks / 2) * kp, positions + (blocks - 1) * kp, kp * 2);
    }
  }
}

}  // namespace trisk::topk_bitonic_detail

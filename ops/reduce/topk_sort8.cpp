// The bitonic networks of the 8-bit top-k families: lane loops of unsigned
// compare-exchanges over whole blocks, one direction per block.
#include <climits>
#include <cstdint>
#include <cstring>

#include "ops/reduce/topk_sort8.h"

namespace trisk::topk_sort8_detail {
namespace {

// Lanes lo[t] and hi[t], t < s: the better key to lo when `best_first`.
template <bool G>
inline void exchange(uint32_t* __restrict lo, uint32_t* __restrict hi, unsigned s, bool best_first) {
  if (G == best_first) {
    for (unsigned t = 0; t < s; ++t) {
      const uint32_t x = lo[t], y = hi[t];
      lo[t] = x > y ? x : y;
      hi[t] = x > y ? y : x;
    }
  } else {
    for (unsigned t = 0; t < s; ++t) {
      const uint32_t x = lo[t], y = hi[t];
      lo[t] = x > y ? y : x;
      hi[t] = x > y ? x : y;
    }
  }
}

// Strides 1 and 2 over all n lanes: groups of 2S lanes, the direction of
// each from its block of `size` as a mask, so the loop has no branch.
template <bool G, unsigned S>
inline void exchange_small(uint32_t* a, unsigned n, unsigned size, bool all_best) {
  const uint32_t flip_all = G ? 0u : ~0u;
  for (unsigned base = 0; base < n; base += 2 * S) {
    // All ones where the greater key goes to the lower lane.
    const uint32_t reversed = all_best || (base & size) == 0 ? 0u : ~0u;
    const uint32_t big_first = ~(reversed ^ flip_all);
    for (unsigned t = 0; t < S; ++t) {
      const uint32_t x = a[base + t], y = a[base + S + t];
      const uint32_t big = x > y ? x : y, small = x > y ? y : x;
      const uint32_t diff = (big ^ small) & big_first;
      a[base + t] = small ^ diff;
      a[base + S + t] = big ^ diff;
    }
  }
}

// One stage of stride s over n lanes; blocks of `size` alternate direction
// unless `all_best` (the last stage sorts every block best first).
template <bool G>
void stage(uint32_t* a, unsigned n, unsigned size, unsigned s, bool all_best) {
  if (s == 1) return exchange_small<G, 1>(a, n, size, all_best);
  if (s == 2) return exchange_small<G, 2>(a, n, size, all_best);
  for (unsigned base = 0; base < n; base += 2 * s) exchange<G>(a + base, a + base + s, s, all_best || (base & size) == 0);
}

template <bool G>
void sort_blocks(uint32_t* a, unsigned n, unsigned kp) {
  for (unsigned size = 2; size <= kp; size <<= 1)
    for (unsigned s = size / 2; s > 0; s >>= 1) stage<G>(a, n, size, s, size == kp);
}

template <bool G>
void merge(uint32_t* __restrict a, uint32_t const* __restrict b, unsigned kp) {
  for (unsigned t = 0; t < kp; ++t) {
    const uint32_t x = a[t], y = b[kp - 1 - t];
    a[t] = G ? (x > y ? x : y) : (x < y ? x : y);
  }
  // a is bitonic now; its merge network sorts it.
  for (unsigned s = kp / 2; s > 0; s >>= 1) stage<G>(a, kp, 2 * s, s, true);
}

template <bool G>
void select(uint32_t* a, unsigned n, unsigned kp) {
  sort_blocks<G>(a, n, kp);
  // Neighbouring blocks merged pairwise, the better kp of each pair kept;
  // an unpaired last block carried over.
  for (unsigned blocks = n / kp; blocks > 1; blocks = (blocks + 1) / 2) {
    for (unsigned i = 0; 2 * i + 1 < blocks; ++i) {
      merge<G>(a + 2 * i * kp, a + (2 * i + 1) * kp, kp);
      if (i != 0) std::memcpy(a + i * kp, a + 2 * i * kp, kp * sizeof(uint32_t));
    }
    if (blocks % 2 != 0) std::memcpy(a + (blocks / 2) * kp, a + (blocks - 1) * kp, kp * sizeof(uint32_t));
  }
}

template <bool Largest>
int32_t top1_key(uint8_t const* row, unsigned D) {
  // 128 lanes per step; lanes past the row hold the neutral key.
  constexpr int32_t neutral = Largest ? 0 : INT32_MAX;
  int32_t lanes[128];
  for (unsigned l = 0; l < 128; ++l) lanes[l] = neutral;
  for (unsigned p0 = 0; p0 < D; p0 += 128) {
    const unsigned n = D - p0 < 128 ? D - p0 : 128;
    for (unsigned l = 0; l < n; ++l) {
      const unsigned p = p0 + l;
      const int32_t key = static_cast<int32_t>((uint32_t{row[p]} << 23) | (Largest ? p : D - p));
      lanes[l] = Largest ? (key > lanes[l] ? key : lanes[l]) : (key < lanes[l] ? key : lanes[l]);
    }
  }
  int32_t best = neutral;
  for (unsigned l = 0; l < 128; ++l) best = Largest ? (lanes[l] > best ? lanes[l] : best) : (lanes[l] < best ? lanes[l] : best);
  return best;
}

}  // namespace

int32_t topk8_top1_key(uint8_t const* row, unsigned D, bool largest) {
  return largest ? top1_key<true>(row, D) : top1_key<false>(row, D);
}

void topk8_select_best(uint32_t* a, unsigned n, unsigned kp, bool greatest) {
  if (greatest) {
    select<true>(a, n, kp);
  } else {
    select<false>(a, n, kp);
  }
}

void topk8_merge_best(uint32_t* a, uint32_t const* b, unsigned kp, bool greatest) {
  if (greatest) {
    merge<true>(a, b, kp);
  } else {
    merge<false>(a, b, kp);
  }
}

}  // namespace trisk::topk_sort8_detail

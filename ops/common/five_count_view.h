#pragma once
// The five-count view of a flat tensor: [K0, K1, K2, K3, K4], reduced over
// K1 and K3, results laid out [K0, K2, K4] contiguously. Shared by the flat
// normalizations and the flat reductions.
#include <algorithm>
#include <cstdint>

#include "ops/common/op_util.h"

namespace trisk::ops_int {

struct FiveCountView {
  uint64_t k[5] = {1, 1, 1, 1, 1};
  uint64_t total() const { return k[0] * k[1] * k[2] * k[3] * k[4]; }
  uint64_t reduced() const { return k[1] * k[3]; }
  uint64_t kept() const { return k[0] * k[2] * k[4]; }
  // Element (k0, k1, k2, k3, k4) of the tensor.
  uint64_t at(uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3, uint64_t k4) const {
    return (((k0 * k[1] + k1) * k[2] + k2) * k[3] + k3) * k[4] + k4;
  }
  // Result (k0, k2, k4).
  uint64_t out_at(uint64_t k0, uint64_t k2, uint64_t k4) const { return (k0 * k[2] + k2) * k[4] + k4; }
};

// The view held by `view` (five int32 counts): false when it holds fewer, a
// count is negative, or the counts do not describe `elements` elements (a
// product computed without overflow: every count is below 2^31).
inline bool read_five_count_view(Tensor const& view, uint64_t elements, FiveCountView* v) {
  if (!holds_depth(view, 5)) return false;
  int32_t const* p = static_cast<int32_t const*>(const_cast<Tensor&>(view).raw_data());
  if (p == nullptr) return false;
  bool zero = false;
  for (int i = 0; i < 5; ++i) {
    if (p[i] < 0) return false;
    v->k[i] = static_cast<uint64_t>(p[i]);
    zero = zero || p[i] == 0;
  }
  if (zero) return elements == 0;
  // Every partial product stays at most the element count (below 2^32)
  // times a count (below 2^31) before it is compared.
  uint64_t prod = 1;
  for (int i = 0; i < 5; ++i) {
    prod *= v->k[i];
    if (prod > elements) return false;
  }
  return prod == elements;
}

// Lane sums of a view walk: the even and odd elements of a 64-lane group in
// rows 0 and 1 (one two-row array rather than a choice between two arrays,
// which the sanitizer build of the compiler addresses wrongly).
using FiveCountLanes = float[2][32];

// Group (k0, k2, c) of the innermost count K4 > 1: term(element) summed over
// k1 and k3 into the `lanes` lanes from c.
template <class Term>
void five_count_group_sums(uint16_t const* in, FiveCountView const& v, uint64_t k0, uint64_t k2, uint64_t c,
                           unsigned lanes, Term const& term, FiveCountLanes& acc) {
  for (auto& row : acc) std::fill(row, row + 32, 0.0f);
  for (uint64_t k1 = 0; k1 < v.k[1]; ++k1)
    for (uint64_t k3 = 0; k3 < v.k[3]; ++k3) {
      uint16_t const* p = in + v.at(k0, k1, k2, k3, c);
      for (unsigned j = 0; j < lanes; ++j) acc[j % 2][j / 2] += term(p[j]);
    }
}

// Slice (k0, k2) when K4 = 1: term(element) over k1 and the K3 elements in
// 64-lane groups, the groups' lanes added together.
template <class Term>
void five_count_slice_sums(uint16_t const* in, FiveCountView const& v, uint64_t k0, uint64_t k2, Term const& term,
                           FiveCountLanes& acc) {
  for (auto& row : acc) std::fill(row, row + 32, 0.0f);
  for (uint64_t k1 = 0; k1 < v.k[1]; ++k1) {
    uint16_t const* p = in + v.at(k0, k1, k2, 0, 0);
    for (uint64_t c = 0; c < v.k[3]; c += 64) {
      const unsigned lanes = static_cast<unsigned>(std::min<uint64_t>(64, v.k[3] - c));
      for (unsigned j = 0; j < lanes; ++j) acc[j % 2][j / 2] += term(p[c + j]);
    }
  }
}

// Five shift-and-add steps over 32 lanes: lane i takes lane i + d.
inline float lanes_sum(float* s) {
  for (unsigned d = 1; d < 32; d *= 2)
    for (unsigned i = 0; i < 32; ++i) s[i] = s[i] + (i + d < 32 ? s[i + d] : 0.0f);
  return s[0];
}

}  // namespace trisk::ops_int

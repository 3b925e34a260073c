#pragma once
// The five-count view of a flat tensor: [K0, K1, K2, K3, K4], reduced over
// K1 and K3, results laid out [K0, K2, K4] contiguously. Shared by the flat
// normalizations and the flat reductions.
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

}  // namespace trisk::ops_int

#pragma once
// Exact division of element numbers e (0 <= e < 2^31) by an invariant
// divisor D (1 <= D <= 0x7FFFFFFF) through a multiplier: the quotient is the
// high word of e times the multiplier's low word, plus e when the multiplier
// has a 33rd bit or its low word's sign bit, shifted right.
#include <cstdint>

namespace trisk::ops_int {

struct FastU32Div {
  uint32_t multiplier = 0;  // the low word of M
  uint32_t shift = 0;
  bool add = false;
  bool valid = false;
  FastU32Div() = default;
  // Logs the refusal of a divisor of 0 or above 0x7FFFFFFF; the divider is
  // then unusable (valid false).
  explicit FastU32Div(uint64_t divisor);
  uint32_t operator()(uint32_t e) const {
    // The signed lane product: e is below 2^31, the low word read as signed.
    const int64_t p = int64_t(int32_t(e)) * int64_t(int32_t(multiplier));
    uint32_t hi = uint32_t(uint64_t(p) >> 32);
    if (add) hi += e;
    return hi >> shift;
  }
};

}  // namespace trisk::ops_int

// Block-table routines of the engine's memory handling: filling a run of evenly
// spaced block addresses, and overwriting the edge lanes of crouton blocks.
#include "exec_continuation.h"
#include "kernels/sarn_vec.h"

using namespace sarn;

ZP_API uint32_t blocktable_run_fill_asm(const void** table, uint32_t n, uint32_t previous, int32_t step) {
  // Addresses are 32-bit words and wrap as the unit's adds do.
  const uint32_t d = static_cast<uint32_t>(step);
  uint32_t v = previous;
  for (uint32_t k = 0; k < n; ++k) {
    v += d;
    table[k] = reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
  }
  return v;
}

ZP_API void blockzap_normal_inplace_LR(const uint32_t* table, int32_t n, uint32_t lane_select, uint32_t masked_offset,
                                       uint32_t full_offset, SarnVector select_pattern, SarnVector fill) {
  LanePredicate q{};
  for (uint32_t j = 0; j < kVectorBytes; ++j) {
    const uint32_t sel = (lane_select >> (8 * (j % 4))) & 0xFF;
    if (select_pattern.bytes[j] & sel) q.piece[j / 16] |= static_cast<uint16_t>(1u << (j % 16));
  }
  // Both stores are aligned vector stores: the low 7 address bits are ignored.
  const auto vector_at = [](uint32_t a) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a & ~kVecMask)); };
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t b = table[i];
    for (uint32_t r = 0; r < kBlockRows; ++r) {
      store_predicated(vector_at(b + masked_offset + kBlockRowBytes * r), fill.bytes, q);
      if (full_offset != 0) copy_vector(vector_at(b + full_offset + kBlockRowBytes * r), fill.bytes);
    }
  }
}

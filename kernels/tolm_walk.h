#pragma once
// What the Tolm kernel walks share: block-table entries of a crouton
// descriptor and 32-bit operand addresses.
#include <cstdint>

#include "sarn_conventions.h"

namespace tolm_walk {

inline uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
inline uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline uint32_t entry(const CroutonBatchDesc* d, uint32_t i) {
  return reinterpret_cast<const uint32_t*>(uintptr_t{d->blocks})[i];
}

// The weight word of a sparse kernel carries the sparsity mark in bit 4 (the
// op's builder sets it); the runs themselves start on 128-byte lines.
inline const uint8_t* weight_base(const void* w, bool sparse) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(w);
  return reinterpret_cast<const uint8_t*>(sparse ? a & ~uintptr_t{16} : a);
}

}  // namespace tolm_walk

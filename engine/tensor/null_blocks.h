#pragma once
// Whether a tensor's storage has a null block: a serialized graph may leave a
// tensor without storage (pool 0 is the null reference).
#include "engine/tensor/tensor.h"

namespace trisk {

inline bool has_null_block(Tensor const& t) {
  struct NullBlocks final : MemBlockEnumerator {
    bool found = false;
    void supply_blocks(Tensor const*, MemoryClass, void** table, unsigned n, unsigned) override {
      if (n != 0 && table == nullptr) found = true;
      for (unsigned i = 0; i < n && !found; ++i) found = table[i] == nullptr;
    }
  } e;
  t.enum_memory_blocks(e);
  return e.found;
}

}  // namespace trisk

#pragma once
// Whether a tensor's storage has a null block: a serialized graph may leave a
// tensor without storage (pool 0 is the null reference).
#include <type_traits>

#include "engine/tensor/tensor.h"

namespace trisk {

struct NullBlockFinder final : MemBlockEnumerator {
  bool found = false;
  void supply_blocks(Tensor const*, MemoryClass, void** table, unsigned n, unsigned) override {
    if (n != 0 && table == nullptr) found = true;
    for (unsigned i = 0; i < n && !found; ++i) found = table[i] == nullptr;
  }
};

inline bool has_null_block(Tensor const& t) {
  NullBlockFinder e;
  t.enum_memory_blocks(e);
  return e.found;
}

// The same for a tensor whose class is exactly T (the caller compared its
// type): T's own enumeration, called directly and inline. The virtual chain
// (enumeration, layout, enumerator) was most of a large load's storage check.
template <class T>
bool has_null_block_as(Tensor const& t) {
  NullBlockFinder e;
  static_cast<T const&>(t).T::enum_memory_blocks(e);
  return e.found;
}

// has_null_block_as<T> where T's enumeration can be called so (a concrete
// class whose enumeration is public), else null.
template <class T>
constexpr bool (*null_block_probe())(Tensor const*) {
  if constexpr (!std::is_abstract_v<T> &&
                requires(T const& x, NullBlockFinder& e) { x.T::enum_memory_blocks(e); }) {
    return [](Tensor const* t) { return has_null_block_as<T>(*t); };
  } else {
    return nullptr;
  }
}

}  // namespace trisk

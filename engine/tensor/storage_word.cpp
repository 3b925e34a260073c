#include "engine/tensor/storage_word.h"

#include <algorithm>
#include <array>
#include <functional>

#include "engine/tensor/tensor_types.h"

namespace trisk {

namespace {

#define ZP_COUNT_STORAGE_WORD_TYPE(name, alias, layout, interface, mem, tag, reg) \
  +(null_block_is_storage_word<alias>() ? 1 : 0)
constexpr size_t kStorageWordTypes = 0 ZP_TENSOR_TYPES(ZP_COUNT_STORAGE_WORD_TYPE);
#undef ZP_COUNT_STORAGE_WORD_TYPE

// The type records of those classes, sorted by address: looked up once per
// op class and load, not per op.
std::array<std::type_info const*, kStorageWordTypes> storage_word_types() {
  std::array<std::type_info const*, kStorageWordTypes> a{};
  size_t n = 0;
#define ZP_ADD_STORAGE_WORD_TYPE(name, alias, layout, interface, mem, tag, reg) \
  if constexpr (null_block_is_storage_word<alias>()) a[n++] = &typeid(alias);
  ZP_TENSOR_TYPES(ZP_ADD_STORAGE_WORD_TYPE)
#undef ZP_ADD_STORAGE_WORD_TYPE
  std::sort(a.begin(), a.end(), std::less<>());
  return a;
}

}  // namespace

bool null_block_is_storage_word(std::type_info const* c) {
  static const std::array<std::type_info const*, kStorageWordTypes> types = storage_word_types();
  return c != nullptr && std::binary_search(types.begin(), types.end(), c, std::less<>());
}

}  // namespace trisk

#pragma once
// Classes whose null-block answer is one load: a tensor of direct storage
// keeps its one block in the storage word, and its block enumeration supplies
// that word as a one-entry table. For them "has a null block" is "the storage
// word is null", read without a call (the list compile's storage check of
// each op of a large load).
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "engine/tensor/concrete_tensor.h"
#include "engine/tensor/flat_layouts.h"
#include "engine/tensor/layout_tensor.h"

namespace trisk {

// Where a layout tensor's storage word lies (kernels read it there too).
inline constexpr unsigned kStorageWordAt = 12;

namespace storage_word_detail {
// Whether a layout derives from direct_storage of some family.
template <class P>
std::true_type of_direct_storage(layouts::direct_storage<P> const*);
std::false_type of_direct_storage(...);
}  // namespace storage_word_detail

// Whether an object of exactly class T has a null block exactly when its
// storage word is null: a concrete type (its enumeration is the layout's,
// final) of a layout of direct storage, of the four-word object shape.
template <class T>
constexpr bool null_block_is_storage_word() {
  if constexpr (requires { typename T::tdef; }) {
    if constexpr (std::is_same_v<T, ConcreteTensor<typename T::tdef>>) {
      using L = typename T::layout;
      return decltype(storage_word_detail::of_direct_storage(static_cast<L const*>(nullptr)))::value &&
             std::is_same_v<typename L::storage_type, void*> &&
             has_layout_object_shape<T> && layout_offsets::storage<T> == kStorageWordAt;
    }
  }
  return false;
}

// The same for the class whose type record is c: true for the concrete types
// of this library that answer so (tensor_types.h), false for any other class
// or a null record.
bool null_block_is_storage_word(std::type_info const* c);

// Whether t, an object of such a class, has a null block.
inline bool null_storage_word(Tensor const* t) {
  void* w;
  std::memcpy(&w, reinterpret_cast<char const*>(t) + kStorageWordAt, sizeof w);
  return w == nullptr;
}

}  // namespace trisk

#pragma once
// The tensor types' entries in the tensor class map (engine/serial's
// tensor_deserializer_map): tag -> the reader that builds a tensor of the
// type in the graph's crate. Filled at start-up: the parameter tags "s5" to
// "s1", "nf" and "ni", then the built-in list; the op files' registration
// hooks add the types only their ops use. The first registration of a tag
// wins.
#include <typeinfo>

#include "engine/serial/class_registry.h"
#include "engine/tensor/tensor_type_tag.h"

namespace trisk {

// Adds the parameter tags, in the order s5, s4, s3, s2, s1, nf, ni.
void register_parameter_tensor_deserializers();
// Adds every concrete type whose row says `builtin` (tensor_types.h); returns 0.
int register_tensor_deserializers();

// The registration of type T by an op file that uses it; its signature is
// that of an op registration hook: &trisk::register_tensor_type<QFloatTensor_TCM>.
template <class T>
void register_tensor_type() {
  // Tags view NUL-terminated constant texts.
  deserialize_tensor_register(typeid(T), tensor_type_tag_v<T>.data(), &T::deserialize);
}

}  // namespace trisk

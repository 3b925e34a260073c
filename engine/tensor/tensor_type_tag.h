#pragma once
// The type tag of every C++ tensor type, known at compile time: the short code
// that names the type in serialized graphs and in op type signatures ("fB",
// "CH", "s4", "ni", "t" for any tensor). This header is the one place that maps
// a type to its tag; op registration builds signatures from it.
//
//   ZP_TENSOR_TYPE_TAG(ConcreteTensor<Tdefs::QuantUint8>, "fB");
//
// A type without a tag has no tensor_type_tag<T>::value, so an op function
// taking it fails to register at compile time.
#include <string_view>

class Tensor;

namespace trisk {

template <class T>
struct tensor_type_tag {};

template <class T>
concept has_tensor_type_tag = requires {
  { tensor_type_tag<T>::value } -> std::convertible_to<std::string_view>;
};

template <class T>
  requires has_tensor_type_tag<T>
inline constexpr std::string_view tensor_type_tag_v = tensor_type_tag<T>::value;

}  // namespace trisk

// Declares the tag of a type; write it at global scope.
#define ZP_TENSOR_TYPE_TAG(type, tag)                  \
  template <>                                          \
  struct trisk::tensor_type_tag<type> {                \
    static constexpr std::string_view value = (tag);   \
  }

// Any tensor: an operand of whatever type the graph gives.
ZP_TENSOR_TYPE_TAG(::Tensor, "t");

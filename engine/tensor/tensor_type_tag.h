#pragma once
// The type tag of every C++ tensor type, known at compile time: the short code
// that names the type in serialized graphs and in op type signatures ("fB",
// "CH", "s4", "ni", "t" for any tensor). This header is the one place that maps
// a type to its tag; op registration builds signatures from it.
//
//   ConcreteTensor<Tdefs::T>   the tag of the type's row in tensor_types.h ("fB")
//   LayoutTensor<Ldefs::L>     "y" + layout code + size letter, from the
//                              layout's type-name text ("yfB", "ycH")
//   TensorShape<N>             "s1" to "s5"
//   TensorSclrDT<D>            "nf" (Float32), "ni" (Int32), "nl" (Int64, a name only)
//   Tensor                     "t"
//
// Op functions name their operands by these types (or by the aliases of
// tensor_types.h, Int32Tensor = ConcreteTensor<Tdefs::Int32>). Other types can
// be given a tag with
//
//   ZP_TENSOR_TYPE_TAG(SomeType, "zz");
//
// A type without a tag has no tensor_type_tag<T>::value, so an op function
// taking it fails to register at compile time.
#include <concepts>
#include <string_view>

#include "dtype.h"

class Tensor;
template <class T>
class ConcreteTensor;
template <class L>
class LayoutTensor;
template <unsigned N>
class TensorShape;
template <DType D>
class TensorSclrDT;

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

// The tag inside a type-name text "CODE_TO_TENSORTYPE:<tag> <name>".
consteval std::string_view tag_of_type_name(char const* text) {
  std::string_view s(text);
  constexpr std::string_view prefix = "CODE_TO_TENSORTYPE:";
  if (!s.starts_with(prefix)) throw "type-name text without its prefix";
  s.remove_prefix(prefix.size());
  size_t blank = s.find(' ');
  if (blank == 0 || blank == std::string_view::npos) throw "type-name text without a tag";
  return s.substr(0, blank);
}

}  // namespace trisk

// Declares the tag of a type; write it at global scope.
#define ZP_TENSOR_TYPE_TAG(type, tag)                  \
  template <>                                          \
  struct trisk::tensor_type_tag<type> {                \
    static constexpr std::string_view value = (tag);   \
  }

// Any tensor: an operand of whatever type the graph gives.
ZP_TENSOR_TYPE_TAG(::Tensor, "t");

// A concrete type's tag is its Tdefs row's.
template <class T>
  requires requires { T::code; }
struct trisk::tensor_type_tag<ConcreteTensor<T>> {
  static constexpr std::string_view value = T::code;
};

// A layout parameter ("yfB"): only layouts with a type-name text have one.
template <class L>
  requires requires { L::type_name; }
struct trisk::tensor_type_tag<LayoutTensor<L>> {
  static constexpr std::string_view value = trisk::tag_of_type_name(L::type_name);
};

template <unsigned N>
  requires(N >= 1 && N <= 5)
struct trisk::tensor_type_tag<TensorShape<N>> {
  static constexpr char text[3] = {'s', static_cast<char>('0' + N), '\0'};
  static constexpr std::string_view value{text, 2};
};

ZP_TENSOR_TYPE_TAG(TensorSclrDT<DType::Float32>, "nf");
ZP_TENSOR_TYPE_TAG(TensorSclrDT<DType::Int32>, "ni");
ZP_TENSOR_TYPE_TAG(TensorSclrDT<DType::Int64>, "nl");

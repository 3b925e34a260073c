#pragma once
// The memory-class-free form of an op's tensor types. A concrete tensor type
// becomes its ValueTensor base (the same layout and value interface, DDR or
// VTCM alike); any other type stays as it is. An op body instantiated on
// these types is compiled once for both memory classes of a layout: the op
// functions registered for the concrete types forward to it, and the
// argument conversion is an upcast.
//
// A body that asks for a type by name (std::is_same_v, typeid, dynamic_cast),
// for its memory class or for its tag cannot take this form: it stays on the
// concrete types.
#include <type_traits>

#include "engine/tensor/tensor_types.h"

namespace trisk {

template <class T>
struct value_tensor_of {
  using type = T;
};
template <class Td>
struct value_tensor_of<ConcreteTensor<Td>> {
  using type = typename ConcreteTensor<Td>::ValueBase;
};
template <class T>
struct value_tensor_of<T const> {
  using type = typename value_tensor_of<T>::type const;
};

template <class T>
using value_tensor_t = typename value_tensor_of<T>::type;

// Whether T has the layout and value type of the concrete type C (C itself,
// its twin of the other memory class, or their common base).
template <class T, class C>
inline constexpr bool same_value_type_v = std::is_same_v<value_tensor_t<T>, value_tensor_t<C>>;

// t as its memory-class-free form: an upcast (any other type as it is).
template <class T>
value_tensor_t<T>& as_value(T& t) {
  return t;
}

// An op function of the signature Sig (the concrete operand types a
// registration names) that calls Body, the op's body instantiated on the
// memory-class-free types: value_forward<decltype(&f<A, B>), &f<value_tensor_t<A>, value_tensor_t<B>>>.
// Only the signature of f<A, B> is read (a declared return type): its body is
// not instantiated.
template <class Sig, auto Body>
struct value_forwarder;
template <class R, class... P, auto Body>
struct value_forwarder<R (*)(P...), Body> {
  static R call(P... args) { return Body(static_cast<P&&>(args)...); }
};
template <class Sig, auto Body>
inline constexpr auto value_forward = &value_forwarder<Sig, Body>::call;

// The twins of a layout and value type meet in one base; other value types,
// other layouts and the generic tensor stay apart.
static_assert(std::is_same_v<value_tensor_t<QuantUint8Tensor>, value_tensor_t<QuantUint8Tensor_TCM>>);
static_assert(std::is_same_v<value_tensor_t<F16CroutonTensor>, value_tensor_t<F16CroutonTensor_TCM>>);
static_assert(!std::is_same_v<value_tensor_t<QuantUint8Tensor>, value_tensor_t<QuantInt8Tensor>>);
static_assert(!std::is_same_v<value_tensor_t<QuantUint8Tensor>, value_tensor_t<QUint8CroutonTensor>>);
static_assert(std::is_same_v<value_tensor_t<Tensor>, Tensor>);
static_assert(std::is_base_of_v<value_tensor_t<Int32Tensor>, Int32Tensor_TCM>);

}  // namespace trisk

#pragma once
// Registrations over every DDR/VTCM placement of an op's flat operands: one
// instance per mix, each with its computed signature, in one record.
//
//   template <class... T> struct MyOp { static constexpr auto fn = &my_op<T...>; };
//   ZP_REGISTER_OP_LIST(trisk::ops_int::mixes::join_t<
//       trisk::ops_int::mixes::all_mixes<"q::MyOp", MyOp, QuantInt32Tensor, QuantUint8Tensor>, ...>);
//
// An operand without a VTCM twin (Tensor, scalars) stays as it is.
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::ops_int::mixes {

template <class... T>
struct list {};

template <class... L>
struct join;
template <>
struct join<> {
  using type = list<>;
};
template <class... A>
struct join<list<A...>> {
  using type = list<A...>;
};
template <class... A, class... B, class... R>
struct join<list<A...>, list<B...>, R...> {
  using type = typename join<list<A..., B...>, R...>::type;
};
template <class... L>
using join_t = typename join<L...>::type;

// The VTCM twin of a DDR type; void for types without one.
template <class T>
struct twin {
  using type = void;
};
#define ZP_MIX_TWIN(name)                               \
  template <>                                           \
  struct twin<ConcreteTensor<Tdefs::name>> {            \
    using type = ConcreteTensor<Tdefs::name##_TCM>;     \
  };
ZP_MIX_TWIN(QuantInt8)
ZP_MIX_TWIN(QuantUint8)
ZP_MIX_TWIN(QuantInt16)
ZP_MIX_TWIN(QuantUint16)
ZP_MIX_TWIN(QuantInt32)
ZP_MIX_TWIN(Int32)
ZP_MIX_TWIN(PlainFloat)
ZP_MIX_TWIN(PlainFloat16)
ZP_MIX_TWIN(shflSWeights)
#undef ZP_MIX_TWIN

// Every placement mix of the operands, DDR first, the first operand slowest.
template <class Done, class... Rest>
struct product;
template <class... D>
struct product<list<D...>> {
  using type = list<list<D...>>;
};
template <class... D, class H, class... R>
struct product<list<D...>, H, R...> {
  template <class Tw, bool = std::is_void_v<Tw>>
  struct with {
    using type = join_t<typename product<list<D..., H>, R...>::type, typename product<list<D..., Tw>, R...>::type>;
  };
  template <class Tw>
  struct with<Tw, true> {
    using type = typename product<list<D..., H>, R...>::type;
  };
  using type = typename with<typename twin<H>::type>::type;
};

template <fixed_string Name, template <class...> class F, class Mix>
struct reg1;
template <fixed_string Name, template <class...> class F, class... T>
struct reg1<Name, F, list<T...>> {
  using type = trisk::op<Name, F<T...>::fn>;
};

template <fixed_string Name, template <class...> class F, class Mixes>
struct regs;
template <fixed_string Name, template <class...> class F, class... M>
struct regs<Name, F, list<M...>> {
  using type = list<typename reg1<Name, F, M>::type...>;
};

// One registration per placement mix of the operand types.
template <fixed_string Name, template <class...> class F, class... Operands>
using all_mixes = typename regs<Name, F, typename product<list<>, Operands...>::type>::type;
// One registration of exactly these operand types.
template <fixed_string Name, template <class...> class F, class... Operands>
using one = list<trisk::op<Name, F<Operands...>::fn>>;

template <fixed_string Path, unsigned Line, class L>
struct file_of;
template <fixed_string Path, unsigned Line, class... I>
struct file_of<Path, Line, list<I...>> {
  using type = trisk::op_file<Path, Line, I...>;
};

}  // namespace trisk::ops_int::mixes

// ZP_REGISTER_OPS over a list of registrations.
#define ZP_REGISTER_OP_LIST(...) ZP_REGISTER_OP_LIST_AT(ZP_OPREG_CAT(zp_op_file_, __COUNTER__), __VA_ARGS__)
#define ZP_REGISTER_OP_LIST_AT(id, ...)                                                                      \
  namespace {                                                                                                \
  using ZP_OPREG_CAT(id, _t) = typename ::trisk::ops_int::mixes::file_of<__FILE__, __LINE__, __VA_ARGS__>::type; \
  [[gnu::used, gnu::section("zp_op_files")]] constexpr ::trisk::OpFileGetters id = {                          \
      &ZP_OPREG_CAT(id, _t)::get_record, &ZP_OPREG_CAT(id, _t)::get_path};                                   \
  }                                                                                                          \
  static_assert(true, "")

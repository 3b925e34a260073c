// Pass-through ops: the generic Nop copies through the value interfaces, the
// layout converters move each element through both layouts (requantizing
// between the two quantizations, bf16 copied), and "*Nop.opt" and
// NullRequant copy the stored bytes with one vector copy.
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "nop";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

// All extents of the tensor, whatever its rank.
uint64_t all_elements(Tensor const& t) {
  auto [dims, n] = t.get_dims();
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) r *= dims[i];
  return r;
}

// n elements of `bytes` each from the input's storage to the output's. Both
// storages must hold them: the graph may hand an output of fewer elements.
int flat_copy(Tensor& out, Tensor const& in, uint64_t n, unsigned bytes) {
  if (n == 0) return 0;
  void* dst = out.raw_data();
  void const* src = const_cast<Tensor&>(in).raw_data();
  if (n > out.total_storage_elements() || n > in.total_storage_elements() || n * bytes > INT32_MAX ||
      dst == nullptr || src == nullptr) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return -1;
  }
  vmemcpy_h(dst, src, static_cast<int32_t>(n * bytes));
  return 0;
}

}  // namespace

template <class TOut, class TIn>
int nop_impl(TOut& out, TIn const& in) {
  if constexpr (std::is_same_v<TOut, Tensor> && std::is_same_v<TIn, Tensor>) {
    trisk::tensor_copy_4d(out, in);
    return 0;
  } else {
    const dims4 e = dims_of(in);
    if (zeltodsp_log_level() > 10) {
      zeltodsp_log(11, "%s:28:nop execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                   zd(e[3]));
      zeltodsp_log(11, "%s:29:in=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
    }
    // Each element lands at its own coordinates: the output must have them.
    if (dims_of(out) != e || !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
      ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
      return -1;
    }
    const trisk::ops_int::ElementMove<TOut, TIn> move(out, in);
    trisk::ops_int::for_each_element(
        e, [&](unsigned b, unsigned h, unsigned w, unsigned d) { move(out, b, h, w, d, in, b, h, w, d); });
    return 0;
  }
}

template <class TOut, class TIn>
int nop_impl_opt(TOut& out, TIn const& in) {
  static_assert(TOut::element_size == TIn::element_size);
  return flat_copy(out, in, trisk::ops_int::count_of(dims_of(in)), TIn::element_size);
}

template <class TOut, class TIn>
int null_requant_impl(TOut& out, TIn const& in) {
  static_assert(TOut::element_size == TIn::element_size);
  return flat_copy(out, in, all_elements(in), TIn::element_size);
}

template int nop_impl(Tensor&, Tensor const&);
template int nop_impl(QUint16CroutonTensor_AR4&, QUint16CroutonTensor const&);
template int nop_impl(QUint16CroutonTensor_AR8&, QUint16CroutonTensor const&);
template int nop_impl(QUint16CroutonTensor&, QUint16CroutonTensor_AR4 const&);
template int nop_impl(QUint16CroutonTensor&, QUint16CroutonTensor_AR8 const&);
template int nop_impl(QuantUint8Tensor&, QUint8CroutonTensor const&);
template int nop_impl(QUint8CroutonTensor&, QuantUint8Tensor const&);
template int nop_impl(PlainBFloat16Tensor&, BFloat16CroutonTensor const&);
template int nop_impl_opt(Int32Tensor&, Int32Tensor const&);
template int null_requant_impl(PlainFloatTensor&, QuantInt32Tensor const&);
template int null_requant_impl(Int32Tensor&, QuantInt32Tensor const&);
template int null_requant_impl(QuantUint8Tensor_5D&, QuantUint8Tensor_5D const&);
template int null_requant_impl(QuantUint8Tensor&, QuantUint8Tensor const&);

namespace {

template <trisk::fixed_string Name, auto F, trisk::fixed_string Package = "core">
using reg = trisk::op_impl<Name, "", trisk::op_class_for_t<F, 0x4>, nullptr, false, Package>;

template <class T>
using nr = reg<"q::NullRequant", &null_requant_impl<T, T>>;

}  // namespace

ZP_REGISTER_OPS(reg<"q::Nop", &nop_impl<Tensor, Tensor>>, reg<"q::*Nop", &nop_impl<Tensor, Tensor>>,
                reg<"q::*Nop_512b", &nop_impl<Tensor, Tensor>, "512b">,
                reg<"q::*Nop_Crouton", &nop_impl<Tensor, Tensor>>,
                reg<"q::*Nop.opt", &nop_impl_opt<Int32Tensor, Int32Tensor>>,
                reg<"q::*Nop.opt", &nop_impl_opt<Int64Tensor, Int64Tensor>>,
                reg<"q::to_AR4", &nop_impl<QUint16CroutonTensor_AR4, QUint16CroutonTensor>>,
                reg<"q::to_AR8", &nop_impl<QUint16CroutonTensor_AR8, QUint16CroutonTensor>>,
                reg<"q::from_AR4", &nop_impl<QUint16CroutonTensor, QUint16CroutonTensor_AR4>>,
                reg<"q::from_AR8", &nop_impl<QUint16CroutonTensor, QUint16CroutonTensor_AR8>>,
                reg<"q::NullRequant", &null_requant_impl<Int32Tensor, QuantInt32Tensor>>,
                reg<"q::NullRequant", &null_requant_impl<QuantInt32Tensor, Int32Tensor>>,
                reg<"q::NullRequant_updateable", &null_requant_impl<QuantInt32Tensor, Int32Tensor>>,
                reg<"q::NullRequant", &null_requant_impl<PlainFloatTensor, QuantInt32Tensor>>,
                nr<QuantUint8Tensor_5D>, nr<QuantUint8Tensor_5D_TCM>, nr<QuantUint16Tensor_5D>,
                nr<QuantUint16Tensor_5D_TCM>, nr<QuantUint8Tensor>, nr<QuantUint8Tensor_TCM>, nr<QuantUint16Tensor>,
                nr<QuantUint16Tensor_TCM>, reg<"q::crt_to_qu8", &nop_impl<QuantUint8Tensor, QUint8CroutonTensor>>,
                reg<"q::qu8_to_crt", &nop_impl<QUint8CroutonTensor, QuantUint8Tensor>>,
                reg<"q::crt_to_qu16", &nop_impl<QuantUint16Tensor, QUint16CroutonTensor>>,
                reg<"q::qu16_to_crt", &nop_impl<QUint16CroutonTensor, QuantUint16Tensor>>,
                reg<"q::bf16_to_crt", &nop_impl<BFloat16CroutonTensor, PlainBFloat16Tensor>>,
                reg<"q::crt_to_bf16", &nop_impl<PlainBFloat16Tensor, BFloat16CroutonTensor>>);

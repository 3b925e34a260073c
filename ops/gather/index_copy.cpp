// The registrations of index_copy_: flat tensors and the shuffled and deep
// weight layouts, the source in DDR or in VTCM, the indices beside it.
#include "ops/gather/index_copy.h"
#include "ops/gather/index_copy_weights.h"

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"

namespace {

using trisk::ops_int::index_copy::index_copy_flat_impl;
using trisk::ops_int::index_copy::index_copy_op;
using trisk::ops_int::index_copy::index_copy_shfl_impl;
using trisk::ops_int::index_copy::index_copy_deep_impl;

#define ZP_INDEX_COPY_FLAT(name, T, TSrc, TIdx)                                                            \
  GraphStatus name(T& out, T const& self, TSrc const& src, Tensor const& dim, TIdx const& index, Zunt::gH g) { \
    return index_copy_op<&index_copy_flat_impl<T, TSrc>>(out, self, src, dim, index, g);                   \
  }

ZP_INDEX_COPY_FLAT(index_copy_i32_i32, Int32Tensor, Int32Tensor, Int32Tensor)
ZP_INDEX_COPY_FLAT(index_copy_i32_i32tcm, Int32Tensor, Int32Tensor_TCM, Int32Tensor_TCM)
ZP_INDEX_COPY_FLAT(index_copy_qu16_qu16, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor)
ZP_INDEX_COPY_FLAT(index_copy_qu16_qu16tcm, QuantUint16Tensor, QuantUint16Tensor_TCM, Int32Tensor_TCM)
ZP_INDEX_COPY_FLAT(index_copy_qu8_qu8, QuantUint8Tensor, QuantUint8Tensor, Int32Tensor)
ZP_INDEX_COPY_FLAT(index_copy_qu8_qu8tcm, QuantUint8Tensor, QuantUint8Tensor_TCM, Int32Tensor_TCM)
ZP_INDEX_COPY_FLAT(index_copy_f32_f32, PlainFloatTensor, PlainFloatTensor, Int32Tensor)
ZP_INDEX_COPY_FLAT(index_copy_f32_f32tcm, PlainFloatTensor, PlainFloatTensor_TCM, Int32Tensor_TCM)
ZP_INDEX_COPY_FLAT(index_copy_fp16_fp16, PlainFloat16Tensor, PlainFloat16Tensor, Int32Tensor)
ZP_INDEX_COPY_FLAT(index_copy_fp16_fp16tcm, PlainFloat16Tensor, PlainFloat16Tensor_TCM, Int32Tensor_TCM)
ZP_INDEX_COPY_FLAT(index_copy_bf16_bf16, PlainBFloat16Tensor, PlainBFloat16Tensor, Int32Tensor)
ZP_INDEX_COPY_FLAT(index_copy_bf16_bf16tcm, PlainBFloat16Tensor, PlainBFloat16Tensor_TCM, Int32Tensor_TCM)

#define ZP_INDEX_COPY_WEIGHTS(name, impl, T, TSrc, TIdx)                                                   \
  GraphStatus name(T& out, T const& self, TSrc const& src, Tensor const& dim, TIdx const& index, Zunt::gH g) { \
    return index_copy_op<&impl<T, TSrc>>(out, self, src, dim, index, g);                                  \
  }

ZP_INDEX_COPY_WEIGHTS(index_copy_shfl_shfl, index_copy_shfl_impl, ShflSWeightsTensor, ShflSWeightsTensor, Int32Tensor)
ZP_INDEX_COPY_WEIGHTS(index_copy_shfl_shfltcm, index_copy_shfl_impl, ShflSWeightsTensor, ShflSWeightsTensor_TCM,
                      Int32Tensor_TCM)
ZP_INDEX_COPY_WEIGHTS(index_copy_deep_deep, index_copy_deep_impl, DpSWeightsTensor, DpSWeightsTensor, Int32Tensor)
ZP_INDEX_COPY_WEIGHTS(index_copy_deep_deep_i32tcm, index_copy_deep_impl, DpSWeightsTensor, DpSWeightsTensor,
                      Int32Tensor_TCM)
ZP_INDEX_COPY_WEIGHTS(index_copy_deep_deeptcm, index_copy_deep_impl, DpSWeightsTensor, DpSWeightsTensor_TCM,
                      Int32Tensor_TCM)

#undef ZP_INDEX_COPY_FLAT
#undef ZP_INDEX_COPY_WEIGHTS

template <auto F>
using ic = trisk::op<"q::index_copy_", F>;

// The weight tags come with the ops that read them.
template <auto F, class T>
using icw = trisk::op_impl<"q::index_copy_", "", trisk::op_class_for_t<F, 0>, &trisk::register_tensor_type<T>>;

static_assert(icw<&index_copy_deep_deep_i32tcm, DpSWeightsTensor>::signature.view() == "index_copy_@xdb*3.t.Fi");
static_assert(icw<&index_copy_shfl_shfltcm, ShflSWeightsTensor>::signature.view() == "index_copy_@xsb*2.Xsb.t.Fi");
static_assert(ic<&index_copy_i32_i32>::signature.view() == "index_copy_@fi*3.t.fi");
static_assert(ic<&index_copy_qu8_qu8tcm>::signature.view() == "index_copy_@fB*2.FB.t.Fi");

}  // namespace

ZP_REGISTER_OPS(ic<&index_copy_i32_i32>, ic<&index_copy_i32_i32tcm>, ic<&index_copy_qu16_qu16>,
                ic<&index_copy_qu16_qu16tcm>, ic<&index_copy_qu8_qu8>, ic<&index_copy_qu8_qu8tcm>,
                ic<&index_copy_f32_f32>, ic<&index_copy_f32_f32tcm>, ic<&index_copy_fp16_fp16>,
                ic<&index_copy_fp16_fp16tcm>, ic<&index_copy_bf16_bf16>, ic<&index_copy_bf16_bf16tcm>,
                icw<&index_copy_shfl_shfl, ShflSWeightsTensor>,
                icw<&index_copy_shfl_shfltcm, ShflSWeightsTensor_TCM>, icw<&index_copy_deep_deep, DpSWeightsTensor>,
                icw<&index_copy_deep_deep_i32tcm, DpSWeightsTensor>,
                icw<&index_copy_deep_deeptcm, DpSWeightsTensor_TCM>);

// The flat registrations of index_copy_: the source in DDR or in VTCM, the
// indices beside it.
#include "ops/int/index_copy.h"

#include "engine/graph/ops/op_registration.h"

namespace {

using trisk::ops_int::index_copy::index_copy_flat_impl;
using trisk::ops_int::index_copy::index_copy_op;

// Generates one concrete function per combination of element type and source memory, each
// forwarding to index_copy_op with the flat copy body as a template argument, and registers them
// all under one op name. The macro uses T for both out and self, so those two share a type while
// source and indices may be of other types.
#define ZP_INDEX_COPY_FLAT(name, T, TSrc, TIdx)                                                            \
  GraphStatus name(T& out, T const& self, TSrc const& src, Tensor const& dim, TIdx const& index, Zunt::gH g) { \
    return index_copy_op<&index_copy_flat_impl<T, TSrc>>(out, self, src, dim, index, g);                   \
  }

// Each element type comes as a pair: source and indices both in DDR, or both in VTCM. Mixed
// placements have no entry, and the destination type is the DDR one in both.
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

#undef ZP_INDEX_COPY_FLAT

template <auto F>
using ic = trisk::op<"q::index_copy_", F>;

// The signature is derived from the function's parameter types, so a changed wrapper signature
// stops the build here; one DDR and one VTCM case are pinned.
static_assert(ic<&index_copy_i32_i32>::signature.view() == "index_copy_@fi*3.t.fi");
static_assert(ic<&index_copy_qu8_qu8tcm>::signature.view() == "index_copy_@fB*2.FB.t.Fi");

}  // namespace

// A wrapper generated above takes effect only through its entry in this list, so a new element
// type needs both lines here as well.
ZP_REGISTER_OPS(ic<&index_copy_i32_i32>, ic<&index_copy_i32_i32tcm>, ic<&index_copy_qu16_qu16>,
                ic<&index_copy_qu16_qu16tcm>, ic<&index_copy_qu8_qu8>, ic<&index_copy_qu8_qu8tcm>,
                ic<&index_copy_f32_f32>, ic<&index_copy_f32_f32tcm>, ic<&index_copy_fp16_fp16>,
                ic<&index_copy_fp16_fp16tcm>, ic<&index_copy_bf16_bf16>, ic<&index_copy_bf16_bf16tcm>);

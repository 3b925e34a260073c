// Registrations of the float16 bitonic top-k stages.
#include "ops/reduce/topk_bitonic.h"

#include "engine/graph/ops/op_registration.h"

namespace {

using F16 = PlainFloat16Tensor;
using F16T = PlainFloat16Tensor_TCM;
template <trisk::fixed_string Op, auto F>
using stage = trisk::op<Op, F, 0x4>;
using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;
template <class TV, class TP, class TIn>
using slice = stage<"q::topk_bitonic_mk_slice_int32", &bitonic_topk_mk_slice_int32<TV, TP, TIn>>;

}  // namespace

ZP_REGISTER_OPS(stage<"q::topk_bitonic_mk", &bitonic_topk_mk<F16, F16, QuantUint16Tensor>>,
                stage<"q::topk_bitonic_mk", &bitonic_topk_mk<F16T, F16T, QuantUint16Tensor_TCM>>,
                stage<"q::bitonic_topk_2k_to_k", &bitonic_topk_2k_to_k<F16, F16>>,
                stage<"q::bitonic_topk_2k_to_k", &bitonic_topk_2k_to_k<F16T, F16T>>,
                // The slice's two texts lost all but their ".t" tail: every DDR/VTCM
                // mix of its values out, positions out and buffer in.
                slice<F16, I32, F16>, slice<F16T, I32T, F16T>, slice<F16, I32, F16T>, slice<F16, I32T, F16>,
                slice<F16, I32T, F16T>, slice<F16T, I32, F16>, slice<F16T, I32, F16T>, slice<F16T, I32T, F16>,
                stage<"q::copy_and_reverse_oddkval_test", &copy_and_reverse_oddkval_test<F16>>);

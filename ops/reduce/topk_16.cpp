// Registrations of the 16-bit top-k forms.
#include "ops/reduce/topk_16.h"

#include "engine/graph/ops/op_registration.h"

namespace {

using U16 = QuantUint16Tensor;
using U16T = QuantUint16Tensor_TCM;
using F16 = PlainFloat16Tensor;
using F16T = PlainFloat16Tensor_TCM;
using I32 = Int32Tensor;
template <trisk::fixed_string Op, auto F>
using k16 = trisk::op<Op, F, 0x4>;
// A plain name with a "^010" twin.
template <trisk::fixed_string Op, auto F>
using twin = trisk::op_impl<Op, "", trisk::op_class_for_t<F, 0x4>, nullptr, true>;

}  // namespace

ZP_REGISTER_OPS(twin<"q::topk_16_k64", &topk_16_k64<true, U16, I32, 0>>,
                twin<"q::topk_16_k64", &topk_16_k64<true, U16T, I32, 0>>,
                k16<"q::topk_16_k64^010", &topk_16_k64<true, U16, I32, 1>>,
                k16<"q::topk_16_k64^010", &topk_16_k64<true, U16T, I32, 1>>,
                k16<"q::topk_16_k64", &topk_16_k64<true, F16, I32, 0>>,
                k16<"q::topk_16_k64", &topk_16_k64<true, F16T, I32, 0>>,
                k16<"q::topk_16_k64_smallest", &topk_16_k64<false, U16, I32, 0>>,
                k16<"q::topk_16_k64_smallest", &topk_16_k64<false, F16, I32, 0>>,
                k16<"q::topk_16_k64to128", &topk_16_k64to128<true, U16, I32>>,
                k16<"q::topk_16_k64to128", &topk_16_k64to128<true, U16T, I32>>,
                k16<"q::topk_16_k64to128", &topk_16_k64to128<true, F16, I32>>,
                k16<"q::topk_16_k64to128", &topk_16_k64to128<true, F16T, I32>>,
                k16<"q::topk_16_k64to128_smallest", &topk_16_k64to128<false, U16, I32>>,
                k16<"q::topk_16_k64to128_smallest", &topk_16_k64to128<false, F16, I32>>,
                // The large-k signatures were derived from the operand types (values,
                // index fi, then the scratch and the input of one type, k fi): every
                // DDR/VTCM mix of the values and that pair under the plain name, every
                // mix holding a VTCM tensor under ".tcm".
                k16<"q::topk_16_large_k", &topk_16_large_k<true, U16, I32>>,
                k16<"q::topk_16_large_k", &topk_16_large_k<true, U16T, I32>>,
                k16<"q::topk_16_large_k", &topk_16_large_k<true, U16, I32, U16T>>,
                k16<"q::topk_16_large_k", &topk_16_large_k<true, U16T, I32, U16>>,
                k16<"q::topk_16_large_k.tcm", &topk_16_large_k<true, U16T, I32>>,
                k16<"q::topk_16_large_k.tcm", &topk_16_large_k<true, U16, I32, U16T>>,
                k16<"q::topk_16_large_k.tcm", &topk_16_large_k<true, U16T, I32, U16>>);

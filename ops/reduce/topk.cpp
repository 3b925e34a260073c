// Registrations of the heap top-k forms.
#include "ops/reduce/topk.h"

#include "engine/graph/ops/op_registration.h"

namespace {

using I32 = Int32Tensor;
template <trisk::fixed_string Op, auto F>
using topk_op = trisk::op<Op, F, 0x4>;

}  // namespace

ZP_REGISTER_OPS(
    topk_op<"q::TopK", &topk_heap_impl<true, Tensor>>,
    topk_op<"q::TopK", &topk_heap_qu8_impl<true, QuantUint8Tensor, I32>>,
    topk_op<"q::TopK", &topk_heap_qu8_impl<true, QuantUint8Tensor_TCM, I32>>,
    topk_op<"q::TopK_smallest", &topk_heap_impl<false, Tensor>>,
    topk_op<"q::TopK_smallest", &topk_heap_qu8_impl<false, QuantUint8Tensor, I32>>,
    topk_op<"q::TopK_qu16", &topk_heap_qu16_impl<true, QUint16CroutonTensor>>,
    topk_op<"q::TopK_qu16", &topk_heap_qu16_impl<true, QUint16CroutonTensor_TCM>>,
    topk_op<"q::TopK_qu16", &topk_heap_qu16_impl<true, QuantUint16Tensor>>,
    topk_op<"q::TopK_qu16", &topk_heap_qu16_impl<true, QuantUint16Tensor_TCM>>,
    topk_op<"q::TopK_qu16_smallest", &topk_heap_qu16_impl<false, QuantUint16Tensor>>,
    topk_op<"q::TopKDummyOutput", &topk_heap_dummy_output_impl<true, Tensor>>,
    topk_op<"q::TopKDummyOutput", &topk_heap_dummy_output_impl<true, QuantUint8Tensor_TCM>>,
    topk_op<"q::TopKDummyOutput_smallest", &topk_heap_dummy_output_impl<false, Tensor>>);

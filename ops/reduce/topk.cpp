// Registrations of the heap top-k forms and the 8-bit vector families.
#include "ops/reduce/topk.h"
#include "ops/reduce/topk_sort8.h"

#include "engine/graph/ops/op_registration.h"

namespace {

using I32 = Int32Tensor;
using U8 = QuantUint8Tensor;
using U8T = QuantUint8Tensor_TCM;
template <trisk::fixed_string Op, auto F>
using topk_op = trisk::op<Op, F, 0x4>;
// A plain name with a "^010" twin.
template <trisk::fixed_string Op, auto F>
using twin_op = trisk::op_impl<Op, "", trisk::op_class_for_t<F, 0x4>, nullptr, true>;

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

// The 8-bit families: DDR, their VTCM twins (under the ".tcm" names where the
// family has them), the smallest forms.
ZP_REGISTER_OPS(
    topk_op<"q::Top1", &top1_qu8_impl_wrapper<true, U8, I32>>,
    topk_op<"q::Top1", &top1_qu8_impl_wrapper<true, U8T, I32>>,
    topk_op<"q::Top1_smallest", &top1_qu8_impl_wrapper<false, U8, I32>>,
    topk_op<"q::Top32", &top32_qu8_impl_wrapper<true, U8, I32>>,
    topk_op<"q::Top32", &top32_qu8_impl_wrapper<true, U8T, I32>>,
    topk_op<"q::Top32_smallest", &top32_qu8_impl_wrapper<false, U8, I32>>,
    topk_op<"q::Top256", &topk_qu8_impl_wrapper<true, U8, I32>>,
    topk_op<"q::Top256.tcm", &topk_qu8_impl_wrapper<true, U8T, I32>>,
    topk_op<"q::Top256_smallest", &topk_qu8_impl_wrapper<false, U8, I32>>,
    topk_op<"q::Top256_N128", &topk_n128_qu8_impl_wrapper<true, U8, I32>>,
    topk_op<"q::Top256_N128.tcm", &topk_n128_qu8_impl_wrapper<true, U8T, I32>>,
    topk_op<"q::Top256_N128_smallest", &topk_n128_qu8_impl_wrapper<false, U8, I32>>,
    twin_op<"q::Top256_N256", &topk_n256_qu8_impl_wrapper<true, U8, I32, 0>>,
    twin_op<"q::Top256_N256.tcm", &topk_n256_qu8_impl_wrapper<true, U8T, I32, 0>>,
    twin_op<"q::Top256_N256_smallest", &topk_n256_qu8_impl_wrapper<false, U8, I32, 0>>,
    topk_op<"q::Top256_N256^010", &topk_n256_qu8_impl_wrapper<true, U8, I32, 1>>,
    topk_op<"q::Top256_N256.tcm^010", &topk_n256_qu8_impl_wrapper<true, U8T, I32, 1>>,
    topk_op<"q::Top256_N256_smallest^010", &topk_n256_qu8_impl_wrapper<false, U8, I32, 1>>,
    topk_op<"q::Top1_dLE32.crt", &top1_qu8_dLE32_cr2flt_impl_wrapper<true, QUint8CroutonTensor, U8, I32>>,
    topk_op<"q::Top1_dLE32.crt.tcm", &top1_qu8_dLE32_cr2flt_impl_wrapper<true, QUint8CroutonTensor_TCM, U8T, I32>>,
    topk_op<"q::Top1_small_dLE32.crt", &top1_qu8_dLE32_cr2flt_impl_wrapper<false, QUint8CroutonTensor, U8, I32>>,
    topk_op<"q::Top1_small_dLE32.crt.tcm",
            &top1_qu8_dLE32_cr2flt_impl_wrapper<false, QUint8CroutonTensor_TCM, U8T, I32>>);

// Registrations of the heap top-k forms and the 8-bit vector families.
#include "ops/reduce/topk.h"
#include "ops/reduce/topk_sort8.h"

#include "engine/graph/ops/op_registration.h"

namespace {

using I32 = Int32Tensor;
using U8 = QuantUint8Tensor;
using U8T = QuantUint8Tensor_TCM;
// F is a function pointer passed as a template argument, so every entry names one concrete
// instance, and its operand types come from that function's signature.
template <trisk::fixed_string Op, auto F>
using topk_op = trisk::op<Op, F, 0x4>;
// A plain name with a "^010" twin.
template <trisk::fixed_string Op, auto F>
using twin_op = trisk::op_impl<Op, "", trisk::op_class_for_t<F, 0x4>, nullptr, true>;

}  // namespace

// Entries sharing a name differ by tensor type. The Tensor entries go through float pairs, while
// the 8- and 16-bit ones pack code and position into one word: code 200 at position 5 becomes 200
// x 2^24 + 5 = 3355443205, or starts from 255 - 200 = 55 in a smallest form. Packing limits 16-bit
// rows to 65536 elements and copies codes without reading scale or offset, so values stay in the
// input's quantization. The DummyOutput forms take an extra Int32 output of at least 2k words, 20
// for k = 10.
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

// The 8-bit families. Their signatures were derived from the operand types
// (values, index fi, input, k fi): under each plain name every DDR/VTCM mix
// of the values and the input, under the ".tcm" names every mix holding a
// VTCM tensor; the smallest forms in DDR.
namespace {
// Arguments run values type, then input type: U8, U8T reads VTCM and writes DDR. The index is I32
// in every mix.
template <trisk::fixed_string Op, class TV, class TI>
using top1 = topk_op<Op, &top1_qu8_impl_wrapper<true, TV, I32, TI>>;
template <trisk::fixed_string Op, class TV, class TI>
using top32 = topk_op<Op, &top32_qu8_impl_wrapper<true, TV, I32, TI>>;
// Bound to the wrapper that has no size in its name, unlike top1 and top32.
template <trisk::fixed_string Op, class TV, class TI>
using top256 = topk_op<Op, &topk_qu8_impl_wrapper<true, TV, I32, TI>>;
template <trisk::fixed_string Op, class TV, class TI>
using n128 = topk_op<Op, &topk_n128_qu8_impl_wrapper<true, TV, I32, TI>>;
}  // namespace

// A .tcm entry reuses the very function instance of its plain-name counterpart, so a change to a
// wrapper reaches both names. The smallest entries leave out the input type and rely on the
// wrapper's default.
ZP_REGISTER_OPS(
    top1<"q::Top1", U8, U8>, top1<"q::Top1", U8T, U8T>, top1<"q::Top1", U8, U8T>, top1<"q::Top1", U8T, U8>,
    topk_op<"q::Top1_smallest", &top1_qu8_impl_wrapper<false, U8, I32>>,
    top32<"q::Top32", U8, U8>, top32<"q::Top32", U8T, U8T>, top32<"q::Top32", U8, U8T>, top32<"q::Top32", U8T, U8>,
    topk_op<"q::Top32_smallest", &top32_qu8_impl_wrapper<false, U8, I32>>,
    top256<"q::Top256", U8, U8>, top256<"q::Top256", U8T, U8T>, top256<"q::Top256", U8, U8T>,
    top256<"q::Top256", U8T, U8>, top256<"q::Top256.tcm", U8T, U8T>, top256<"q::Top256.tcm", U8, U8T>,
    top256<"q::Top256.tcm", U8T, U8>, topk_op<"q::Top256_smallest", &topk_qu8_impl_wrapper<false, U8, I32>>,
    n128<"q::Top256_N128", U8, U8>, n128<"q::Top256_N128", U8T, U8T>, n128<"q::Top256_N128", U8, U8T>,
    n128<"q::Top256_N128", U8T, U8>, n128<"q::Top256_N128.tcm", U8T, U8T>, n128<"q::Top256_N128.tcm", U8, U8T>,
    n128<"q::Top256_N128.tcm", U8T, U8>,
    topk_op<"q::Top256_N128_smallest", &topk_n128_qu8_impl_wrapper<false, U8, I32>>);

namespace {
// The 0 sits between the index and input types, so it must stay ahead of TI.
template <trisk::fixed_string Op, class TV, class TI>
using n256_twin = twin_op<Op, &topk_n256_qu8_impl_wrapper<true, TV, I32, 0, TI>>;
// Passes 1 where n256_twin passes 0, giving a separate instance. The name literal already ends in
// ^010, hence topk_op and not twin_op.
template <trisk::fixed_string Op, class TV, class TI>
using n256_per_row = topk_op<Op, &topk_n256_qu8_impl_wrapper<true, TV, I32, 1, TI>>;
// This wrapper takes the input type before the values type. The alias swaps them so the lists
// below still read values first: U8, C8T becomes true, C8T, U8, I32.
template <trisk::fixed_string Op, class TV, class TI>
using crt_largest = topk_op<Op, &top1_qu8_dLE32_cr2flt_impl_wrapper<true, TI, TV, I32>>;
template <trisk::fixed_string Op, class TV, class TI>
using crt_smallest = topk_op<Op, &top1_qu8_dLE32_cr2flt_impl_wrapper<false, TI, TV, I32>>;
using C8 = QUint8CroutonTensor;
using C8T = QUint8CroutonTensor_TCM;
}  // namespace

// Unlike q::Top256_N256, whose plain name takes all four memory mixes, the plain .crt names accept
// only DDR on both sides; a mix with a VTCM tensor is found only under .crt.tcm.
ZP_REGISTER_OPS(
    n256_twin<"q::Top256_N256", U8, U8>, n256_twin<"q::Top256_N256", U8T, U8T>, n256_twin<"q::Top256_N256", U8, U8T>,
    n256_twin<"q::Top256_N256", U8T, U8>, n256_twin<"q::Top256_N256.tcm", U8T, U8T>,
    n256_twin<"q::Top256_N256.tcm", U8, U8T>, n256_twin<"q::Top256_N256.tcm", U8T, U8>,
    twin_op<"q::Top256_N256_smallest", &topk_n256_qu8_impl_wrapper<false, U8, I32, 0>>,
    n256_per_row<"q::Top256_N256^010", U8, U8>, n256_per_row<"q::Top256_N256^010", U8T, U8T>,
    n256_per_row<"q::Top256_N256^010", U8, U8T>, n256_per_row<"q::Top256_N256^010", U8T, U8>,
    n256_per_row<"q::Top256_N256.tcm^010", U8T, U8T>, n256_per_row<"q::Top256_N256.tcm^010", U8, U8T>,
    n256_per_row<"q::Top256_N256.tcm^010", U8T, U8>,
    topk_op<"q::Top256_N256_smallest^010", &topk_n256_qu8_impl_wrapper<false, U8, I32, 1>>,
    crt_largest<"q::Top1_dLE32.crt", U8, C8>, crt_largest<"q::Top1_dLE32.crt.tcm", U8T, C8T>,
    crt_largest<"q::Top1_dLE32.crt.tcm", U8, C8T>, crt_largest<"q::Top1_dLE32.crt.tcm", U8T, C8>,
    crt_smallest<"q::Top1_small_dLE32.crt", U8, C8>, crt_smallest<"q::Top1_small_dLE32.crt.tcm", U8T, C8T>,
    crt_smallest<"q::Top1_small_dLE32.crt.tcm", U8, C8T>, crt_smallest<"q::Top1_small_dLE32.crt.tcm", U8T, C8>);

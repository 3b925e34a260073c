// Float16 gathers: slices by a copy plan, and table rows by indices from a
// graph input, moved by DMA (float16 rows, or float32 rows behind a front
// part copied from a second graph tensor).
#include "engine/graph/ops/op_registration.h"
#include "ops/common/gather_16.h"

namespace {

using S4 = TensorShape<4>;
using Fe = PlainFloat16Tensor;
using FeT = PlainFloat16Tensor_TCM;
using Fp = PlainFloatTensor;
using FpT = PlainFloatTensor_TCM;
using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;

// The op functions list their outputs first; the gathers take the scratch
// after their inputs.
template <class TOut, class T, class I, class TScratch>
GraphStatus gather_2d_scratch_op(TOut& out, TScratch& scratch, T const& table, S4 const& index_sel, S4 const& count,
                                 Zunt::gX graph) {
  return InputGather2DDMAScratch<TOut, T, I, TScratch>(out, table, index_sel, count, scratch, graph);
}
template <class TOut, class T, class I, class TScratch>
GraphStatus concat_scratch_op(TOut& out, TScratch& scratch, T const& table, S4 const& index_sel, S4 const& count,
                              S4 const& front_sel, S4 const& front_shape, Zunt::gX graph) {
  return InputGatherConcatWithInputScratch<TOut, T, I, TScratch>(out, table, index_sel, count, front_sel, front_shape,
                                                                 scratch, graph);
}

// Return with their copies queued on the graph's ring.
constexpr uint32_t kQueued = 0x20;

using trisk::op;
using trisk::ops_int::gather_16_impl;

using ga1 = op<"q::Gather.fp16", &gather_16_impl<Fe, Fe>, 0x4>;
using ga2 = op<"q::Gather.fp16.tcm.io", &gather_16_impl<FeT, FeT>, 0x4>;
using ga3 = op<"q::Gather.fp16.tcm.i", &gather_16_impl<Fe, FeT>, 0x4>;
using ga4 = op<"q::Gather.fp16.tcm.o", &gather_16_impl<FeT, Fe>, 0x4>;
using ga5 = op<"q::Gather.fp16.tcm.i", &gather_16_impl<FeT, FeT>, 0x4>;

template <class I>
constexpr auto concat = &InputGatherConcatWithInput<FpT, Fp, I>;
template <class I>
constexpr auto g2d = &InputGather2DDMA<FeT, Fe, I>;

using ic1 = op<"q::InputGatherConcatWithInput", concat<I32>, kQueued>;
using ic2 = op<"q::*InputGatherConcatWithInput", concat<I32>, kQueued>;
using ic3 = op<"q::InputGatherConcatWithInput.fp32", concat<Fp>, kQueued>;
using ic4 = op<"q::*InputGatherConcatWithInput.fp32", concat<Fp>, kQueued>;
using ic5 = op<"q::*InputGatherConcatWithInput", &concat_scratch_op<FpT, Fp, I32, I32T>, kQueued>;
using ic6 = op<"q::*InputGatherConcatWithInput.fp32", &concat_scratch_op<FpT, Fp, Fp, FpT>, kQueued>;
using ig1 = op<"q::InputGather2DDMA", g2d<I32>, kQueued>;
using ig2 = op<"q::*InputGather2DDMA", g2d<I32>, kQueued>;
using ig3 = op<"q::InputGather2DDMA.fp32", g2d<Fp>, kQueued>;
using ig4 = op<"q::*InputGather2DDMA.fp32", g2d<Fp>, kQueued>;
using ig5 = op<"q::*InputGather2DDMA", &gather_2d_scratch_op<FeT, Fe, I32, I32T>, kQueued>;
using ig6 = op<"q::*InputGather2DDMA.fp32", &gather_2d_scratch_op<FeT, Fe, Fp, FpT>, kQueued>;
// The worker writes a DDR output; its one row lost its text, so output and
// table lie in different memories (a same-memory pair keeps "fe*2"): the
// table in VTCM.
using iw1 = op<"q::*InputGather2DDMAWorker", &InputGather2DDMAWorker<Fe, FeT, I32>, 0x4>;

static_assert(ga1::signature.view() == "Gather.fp16@fe*2.fi*3");
static_assert(ga2::signature.view() == "Gather.fp16.tcm.io@Fe*2.fi*3");
static_assert(ga5::signature.view() == "Gather.fp16.tcm.i@Fe*2.fi*3");
static_assert(ic6::signature.view() == "*InputGatherConcatWithInput.fp32@Ff*2.ff.s4*4.");

}  // namespace

ZP_REGISTER_OPS(ga1, ga2, ga3, ga4, ga5, ic1, ic2, ic3, ic4, ic5, ic6, ig1, ig2, ig3, ig4, ig5, ig6, iw1);

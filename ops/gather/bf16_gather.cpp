// Bfloat16 gathers: slices by a copy plan, and table rows by indices from a
// graph input (or state tensor), moved by DMA into VTCM.
#include "engine/graph/ops/op_registration.h"
#include "ops/common/gather_16.h"

namespace {

using S4 = TensorShape<4>;
using Bg = PlainBFloat16Tensor;
using BgT = PlainBFloat16Tensor_TCM;
using Fp = PlainFloatTensor;
using FpT = PlainFloatTensor_TCM;
using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;

// The next op reads the rows from VTCM without a wait of its own: the gather
// waits for the last descriptor it queued (also after a bad index, so rows
// queued before it are complete).
GraphStatus drained(Zunt::gX graph, trisk::dma_id_t before, GraphStatus r) {
  const trisk::dma_id_t last = runtime_graph2::dma_last_operation_id(graph);
  if (last != before && runtime_graph2::dma_wait_for(graph, last) != 0 && r == 0) {
    ZLOG_ERROR(trisk::ops_int::kGather16File, "%s:199::ERROR:InputGather2DDMA: the DMA engine failed a row copy\n");
    return trisk::ops_int::kGatherRefused;
  }
  return r;
}

}  // namespace

template <class I>
GraphStatus InputGather2DDMABf16(BgT& out, Bg const& table, S4 const& index_sel, S4 const& count, Zunt::gX graph) {
  const trisk::dma_id_t before = runtime_graph2::dma_last_operation_id(graph);
  return drained(graph, before, InputGather2DDMA<BgT, Bg, I>(out, table, index_sel, count, graph));
}

// Outputs first; the scratch comes after the inputs in the gather's list.
template <class I, class TScratch>
GraphStatus InputGather2DDMABf16Scratch(BgT& out, TScratch& scratch, Bg const& table, S4 const& index_sel, S4 const& count,
                                 Zunt::gX graph) {
  const trisk::dma_id_t before = runtime_graph2::dma_last_operation_id(graph);
  return drained(graph, before,
                 InputGather2DDMAScratch<BgT, Bg, I, TScratch>(out, table, index_sel, count, scratch, graph));
}

// The tests call the row gathers directly, against the DMA stand-in.
template GraphStatus InputGather2DDMABf16<Int32Tensor>(BgT&, Bg const&, S4 const&, S4 const&, Zunt::gX);
template GraphStatus InputGather2DDMABf16<Fp>(BgT&, Bg const&, S4 const&, S4 const&, Zunt::gX);
template GraphStatus InputGather2DDMABf16Scratch<I32, I32T>(BgT&, I32T&, Bg const&, S4 const&, S4 const&, Zunt::gX);
template GraphStatus InputGather2DDMABf16Scratch<Fp, FpT>(BgT&, FpT&, Bg const&, S4 const&, S4 const&, Zunt::gX);

namespace {

using trisk::op;
using trisk::ops_int::gather_16_impl;

using ga1 = op<"q::Gather.bf16", &gather_16_impl<Bg, Bg>, 0x4>;
using ga2 = op<"q::Gather.bf16.tcm", &gather_16_impl<BgT, BgT>, 0x4>;

using ig1 = op<"q::InputGather2DDMA.bf16", &InputGather2DDMABf16<I32>, 0x4>;
using ig2 = op<"q::*InputGather2DDMA.bf16", &InputGather2DDMABf16<I32>, 0x4>;
using ig3 = op<"q::InputGather2DDMA.bf16.fp32sel", &InputGather2DDMABf16<Fp>, 0x4>;
using ig4 = op<"q::*InputGather2DDMA.bf16.fp32sel", &InputGather2DDMABf16<Fp>, 0x4>;
using ig5 = op<"q::*InputGather2DDMA.bf16", &InputGather2DDMABf16Scratch<I32, I32T>, 0x4>;
using ig6 = op<"q::*InputGather2DDMA.bf16.fp32sel", &InputGather2DDMABf16Scratch<Fp, FpT>, 0x4>;

static_assert(ga1::signature.view() == "Gather.bf16@fg*2.fi*3");
static_assert(ga2::signature.view() == "Gather.bf16.tcm@Fg*2.fi*3");
static_assert(ig1::signature.view() == "InputGather2DDMA.bf16@Fg.fg.s4*2.");
static_assert(ig5::signature.view() == "*InputGather2DDMA.bf16@Fg.Fi.fg.s4*2.");
static_assert(ig6::signature.view() == "*InputGather2DDMA.bf16.fp32sel@Fg.Ff.fg.s4*2.");

}  // namespace

ZP_REGISTER_OPS(ga1, ga2, ig1, ig2, ig3, ig4, ig5, ig6);

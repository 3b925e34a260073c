// The select stage of the fast NMS pipeline: per batch, each anchor's best
// class (anchor words) or class ranks, its best level, the anchors passing
// the threshold level and their score order, and their count.
//
// Refused before anything is written (error line, 255): parameter tensors
// without a value, no class per anchor, a label offset or first class row
// before the score row, scores without the rows of the batches, and outputs
// that cannot hold a batch's table, rows or count.
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/detection/nms_fast.h"
#include "ops/detection/nms_fast_inputs.h"
#include "ops/detection/non_max_supression_fast.h"

namespace {

// Picks the anchors worth suppressing for the fast pipeline, leaving the overlap work to its post
// stage. One op function reads the parameters, derives the class layout and checks all input and
// output sizes before it writes. Then, batch by batch, rank_anchors fills the class table and the
// best level of each anchor, and select_anchors reads those levels to produce the passing anchors,
// their levels and their order. The second call depends on the first having filled the best levels
// of the same batch.
constexpr char kLogFile[] = "nms_score_filter";
using namespace trisk::nms_fast;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

}  // namespace

// The boxes contribute only their dimensions, the batch count and the anchor count; no coordinate
// is read at this stage.
template <class TS, class TA, class TI>
GraphStatus non_max_suppression_impl_fast_select(TI& table, TI& selected, TA& anchor_scores, TI& count,
                                                 PlainFloatTensor const& boxes, TS const& scores,
                                                 PlainFloatTensor const& thr, Tensor const& p3, Tensor const& p4,
                                                 Tensor const& p5, Tensor const& p6) {
  using L = typename Level<TS>::type;
  float v[4];
  Tensor const* const p[4] = {&p3, &p4, &p5, &p6};
  // The parameters are op inputs 3 to 6, so i = 1 is reported as input 4.
  for (unsigned i = 0; i < 4; ++i)
    if (!trisk::ops_int::scalar_value(*p[i], &v[i])) {
      OPLOG_ERROR("parameter input %u holds no value", 3 + i);
      return 255;
    }
  if (!trisk::ops_int::holds_depth(thr, 1)) {
    OPLOG_ERROR("the score threshold tensor holds no value");
    return 255;
  }
  // One level serves all batches, so the comparisons in select_anchors work on raw score levels
  // without converting them to float.
  const uint32_t T = threshold_level_of(thr, scores, Level<TS>::top);
  const dims4 bd = dims_of(boxes), sd = dims_of(scores);
  const uint32_t D = sd[3];
  Derived d;
  // derive turns the raw parameters and the score depth D into the class layout d; d may be used
  // only after kDerived.
  switch (derive(trisk::ops_int::truncated_int(v[0]), trisk::ops_int::truncated_int(v[1]),
                 trisk::ops_int::truncated_int(v[2]), trisk::ops_int::truncated_int(v[3]), D, &d)) {
    case kNoClass:
      ZLOG_ERROR(kLogFile, "%s:948::ERROR:FastNMS: Expected at least 1 category per anchor\n");
      return 255;
    case kBadColumns:
      OPLOG_ERROR("the label offset or first class row lies before the score row");
      return 255;
    case kDerived:
      break;
  }
  const uint32_t B = bd[1], N = bd[2];
  // Must come before the size checks, where B - 1 would wrap around for zero batches.
  if (B == 0) return 0;
  const uint64_t score_stride = uint64_t{sd[2]} * D;
  const dims4 td = dims_of(table), gd = dims_of(selected), hd = dims_of(anchor_scores);
  // With one class per anchor the table holds a word per anchor, otherwise Nc words: 100 anchors
  // with Nc = 5 take 500.
  const uint64_t words = d.K1 == 1 ? N : uint64_t{N} * d.Nc;
  const uint64_t g_block = uint64_t{gd[2]} * gd[3], h_block = uint64_t{hd[2]} * hd[3];
  // The last batch needs only its N rows, not a full stride. With B = 2, sd[2] = 128, N = 100 and
  // D = 91 that is 11,648 + 9,100 = 20,748 levels.
  if (N != 0 && (sd[2] < N || stored(scores) < (B - 1) * score_stride + uint64_t{N} * D)) {
    OPLOG_ERROR("the scores do not hold %u batches of %u anchors", B, N);
    return 255;
  }
  // The selection and level outputs use two rows per batch. Row 1 starts one row width in, at
  // gd[3] or hd[3], and not at N, so readers must step by the same width.
  if (td[3] < words || stored(table) < (B - 1) * uint64_t{td[3]} + words || gd[2] < 2 || gd[3] < N ||
      stored(selected) < (B - 1) * g_block + gd[3] + N || hd[2] < 2 || hd[3] < N ||
      stored(anchor_scores) < (B - 1) * h_block + hd[3] + N || stored(count) < B) {
    OPLOG_ERROR("the outputs do not hold %u batches of %u anchors", B, N);
    return 255;
  }
  auto* tw = static_cast<uint32_t*>(table.raw_data());
  auto* gw = static_cast<int32_t*>(selected.raw_data());
  auto* hw = static_cast<L*>(anchor_scores.raw_data());
  auto* cw = static_cast<int32_t*>(count.raw_data());
  L const* all = static_cast<L const*>(const_cast<TS&>(scores).raw_data());
  for (uint32_t b = 0; b < B; ++b) {
    L* best = hw + b * h_block;
    int32_t* anchors = gw + b * g_block;
    rank_anchors(all + b * score_stride, N, D, d, tw + b * uint64_t{td[3]}, best);
    // Row 0 receives the anchors and row 1 their order, while the levels of the selected anchors
    // go behind the best levels.
    const uint32_t n = select_anchors(best, N, T, anchors, best + hd[3], reinterpret_cast<uint32_t*>(anchors + gd[3]));
    cw[b] = static_cast<int32_t>(n);
  }
  return 0;
}

#define ZP_FAST_SELECT_INST(TS, TA, TI)                                                                          \
  template GraphStatus non_max_suppression_impl_fast_select<TS, TA, TI>(                                       \
      TI&, TI&, TA&, TI&, PlainFloatTensor const&, TS const&, PlainFloatTensor const&, Tensor const&,            \
      Tensor const&, Tensor const&, Tensor const&);
// The plain and the ".tcm" op names below register these same two instantiations.
ZP_FAST_SELECT_INST(QuantUint8Tensor, QuantUint8Tensor, Int32Tensor)
ZP_FAST_SELECT_INST(QuantUint16Tensor, QuantUint16Tensor, Int32Tensor)
#undef ZP_FAST_SELECT_INST

ZP_REGISTER_OPS(
    trisk::op<"q::ScoreSelect.fast",
              &non_max_suppression_impl_fast_select<QuantUint8Tensor, QuantUint8Tensor, Int32Tensor>>,
    trisk::op<"q::ScoreSelect.fast.tcm",
              &non_max_suppression_impl_fast_select<QuantUint8Tensor, QuantUint8Tensor, Int32Tensor>>,
    trisk::op<"q::ScoreSelect.fast",
              &non_max_suppression_impl_fast_select<QuantUint16Tensor, QuantUint16Tensor, Int32Tensor>>,
    trisk::op<"q::ScoreSelect.fast.tcm",
              &non_max_suppression_impl_fast_select<QuantUint16Tensor, QuantUint16Tensor, Int32Tensor>>);

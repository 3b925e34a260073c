// Fast (anchor-wise) multi-class NMS: the one-op forms in both output orders
// and the post stages over the fast score selection's outputs. Each kept
// anchor suppresses later ones whatever their classes.
//
// Refused before anything is written (error line, 255) beside the four
// parameter checks: parameter tensors without a value, a label offset or
// first class row before the score row, boxes or scores without the rows of
// the batches, outputs that cannot hold B batches of S slots, and (post
// stages) a class table without the anchors' words, selection counts past N
// or the selection rows, anchors past N, positions past the count, and class
// ranks past the classes.
#include "ops/detection/non_max_supression_fast.h"

#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/detection/nms_fast.h"
#include "ops/detection/nms_fast_inputs.h"

namespace {

// Runs anchor-wise suppression either from raw scores or from a selection made by an earlier op.
// Both forms start in begin_fast, which checks the shared inputs and outputs and fills a FastCall.
// fast_body then ranks and selects the anchors itself in temporary vectors, whereas post_body
// first validates the table, selection and counts it is given. From there the path is the same for
// each batch: keep_anchors yields the kept anchors, write_batch writes the detections, and
// write_features copies the extra features. The op functions at the end only reorder arguments for
// these two bodies.
constexpr char kLogFile[] = "non_max_supression.cc";
using namespace trisk::nms_fast;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// The const_cast is needed to call raw_data on a const tensor; the result is const again, so
// inputs stay read-only for the callers.
template <class T>
T const* data_of(Tensor const& t) {
  return static_cast<T const*>(const_cast<Tensor&>(t).raw_data());
}

// Chooses at compile time whether write_batch stores labels and counts as float or as integers;
// the memory placement of the tensor makes no difference.
template <class TL>
constexpr bool kFloatLabels = std::is_same_v<TL, PlainFloatTensor> || std::is_same_v<TL, PlainFloatTensor_TCM>;

// The checks common to both forms, in order, up to K1.
struct FastCall {
  // Class layout from derive: K1 classes reported per anchor and Nc ranks per anchor in the table.
  Derived d;
  float iou = 0, eta = 1;
  // Batches, anchors per batch and score columns per anchor, taken from the box and score
  // dimensions.
  uint32_t B = 0, N = 0, D = 0;
  // Elements from one batch to the next. They follow the tensors' dimensions, which for the scores
  // may hold more rows than there are anchors.
  uint64_t box_stride = 0, score_stride = 0;
  // Output layout filled by layout_outputs; its M caps the number of anchors kept per batch.
  OutLayout o;
};

// params: max classes per anchor, label offset switch, background label,
// shared boxes switch, eta, sigma, first class row (null when not given).
GraphStatus begin_fast(FastCall& g, Tensor const& bo, Tensor const& so, Tensor const& lo, Tensor const& co,
                       Tensor const& boxes, Tensor const& scores, Tensor const& iou, Tensor const* threshold,
                       uint32_t top, uint32_t* qc, Tensor const* const p[7]) {
  float v[7];
  for (unsigned i = 0; i < 7; ++i)
    if (!trisk::ops_int::scalar_value(*p[i], &v[i])) {
      OPLOG_ERROR("a parameter tensor holds no value");
      return 255;
    }
  const int32_t A = trisk::ops_int::truncated_int(v[0]);
  // The detection limit is the depth of the labels output. Dimensions are unsigned, so it is
  // viewed as signed to catch values of 2,147,483,648 and above.
  if (static_cast<int32_t>(dims_of(lo)[3]) < 0) {
    OPLOG_ERROR("Max detections must be >= 0");
    return 255;
  }
  // The post stage passes no score threshold, as its anchors have already been selected, so only
  // the overlap threshold is required there.
  if (!trisk::ops_int::holds_depth(iou, 1) || (threshold != nullptr && !trisk::ops_int::holds_depth(*threshold, 1))) {
    OPLOG_ERROR("the overlap or score threshold tensor holds no value");
    return 255;
  }
  std::memcpy(&g.iou, data_of<float>(iou), 4);
  // A NaN threshold compares false here and is let through.
  if (g.iou < 0.0f) {
    OPLOG_ERROR("IOU threshold must be >=0");
    return 255;
  }
  // qc is written only together with a threshold; callers that pass null for one pass null for
  // both.
  if (threshold != nullptr) *qc = threshold_level_of(*threshold, scores, top);
  if (v[5] > 0.0f) {
    OPLOG_ERROR("Currently do not support soft nms");
    return 255;
  }
  const dims4 bd = dims_of(boxes), sd = dims_of(scores);
  g.D = sd[3];
  // The raw parameters go in as max classes, label offset switch, background label and first class
  // row. g.d is valid only after kDerived.
  switch (derive(A, trisk::ops_int::truncated_int(v[1]), trisk::ops_int::truncated_int(v[2]),
                 trisk::ops_int::truncated_int(v[6]), g.D, &g.d)) {
    case kBadColumns:
      OPLOG_ERROR("the label offset or first class row lies before the score row");
      return 255;
    case kNoClass:
      OPLOG_ERROR("FastNMS: Expected at least 1 category per anchor");
      return 255;
    case kDerived:
      break;
  }
  g.eta = v[4];
  g.B = bd[1];
  g.N = bd[2];
  g.box_stride = uint64_t{bd[2]} * bd[3];
  g.score_stride = uint64_t{sd[2]} * g.D;
  // Each box needs at least four coordinates. Boxes must be stored for all full strides, while the
  // scores of the last batch may end after its N rows. The B != 0 test also keeps B - 1 from
  // wrapping.
  if (g.B != 0 && g.N != 0 &&
      (bd[3] < 4 || stored(boxes) < g.B * g.box_stride || sd[2] < g.N ||
       stored(scores) < (g.B - 1) * g.score_stride + uint64_t{g.N} * g.D)) {
    OPLOG_ERROR("boxes or scores do not hold %u batches of %u anchors", g.B, g.N);
    return 255;
  }
  // The last check, so that a successful return means inputs and outputs are both large enough for
  // the batch loops.
  if (!layout_outputs(bo, so, lo, co, g.B, &g.o)) {
    OPLOG_ERROR("the outputs do not hold %u batches of their slots", g.B);
    return 255;
  }
  return 0;
}

// One-op form: selection and suppression in one call, with the intermediate tables held in vectors
// that are allocated once and reused for each batch.
template <class TS, bool FL>
GraphStatus fast_body(Tensor& bo, Tensor& so, Tensor& lo, Tensor& co, Vector<Tensor*> const& ot, Tensor const& boxes,
                      Tensor const& scores, Tensor const& iou, Tensor const& thr, Tensor const* const p[7],
                      Vector<Tensor const*> const& it) {
  using L = typename Level<TS>::type;
  FastCall g;
  uint32_t qc = 0;
  if (GraphStatus s = begin_fast(g, bo, so, lo, co, boxes, scores, iou, &thr, Level<TS>::top, &qc, p)) return s;
  if (g.B == 0) return 0;
  // One word per anchor plus 32 when a single class is reported, otherwise Nc words per anchor.
  // 100 anchors give 132 words, or 500 with Nc = 5.
  std::vector<uint32_t> table(g.d.K1 == 1 ? uint64_t{g.N} + 32 : uint64_t{g.N} * g.d.Nc);
  // Sized for the case in which all N anchors pass the threshold, so the selection needs no
  // reallocation.
  std::vector<L> best(g.N), levels(g.N);
  std::vector<int32_t> anchors(g.N);
  std::vector<uint32_t> order(g.N), kept(g.N);
  float const* all_boxes = data_of<float>(boxes);
  L const* all_scores = data_of<L>(scores);
  for (uint32_t b = 0; b < g.B; ++b) {
    float const* bx = all_boxes + b * g.box_stride;
    L const* rows = all_scores + b * g.score_stride;
    // Has to run before select_anchors, which reads best, and before write_batch, which reads the
    // table.
    rank_anchors(rows, g.N, g.D, g.d, table.data(), best.data());
    // order holds positions within the n selected anchors, not anchor numbers; keep_anchors
    // therefore needs both arrays.
    const uint32_t n = select_anchors(best.data(), g.N, qc, anchors.data(), levels.data(), order.data());
    // The limit is the smaller of the output's anchor capacity and the number selected: M = 100
    // with n = 30 asks for at most 30.
    const uint32_t k = keep_anchors(bx, anchors.data(), order.data(), n, std::min(g.o.M, n), g.iou, g.eta,
                                    kept.data());
    write_batch<L, FL>(g.o, b, g.d, bx, rows, g.D, table.data(), kept.data(), k, bo, so, lo, co);
    // A mismatch is logged once per batch but does not fail the call; write_features handles the
    // unequal lists.
    if (ot.size() != it.size()) log_feature_mismatch();
    write_features(ot, it, b, kept.data(), k, g.d.K1);
  }
  return 0;
}

// Kept lists of the post stage: in the frame up to this many anchors.
constexpr uint32_t kPostFrameAnchors = 1024;

// Post form: the selection comes from tensors, so its contents are checked for all batches first.
// Only then does a second loop suppress and write, which keeps a bad last batch from leaving
// earlier batches half done.
template <class TS, bool FL>
GraphStatus post_body(Tensor& bo, Tensor& so, Tensor& lo, Tensor& co, Vector<Tensor*> const& ot, Tensor const& boxes,
                      Tensor const& scores, Tensor const& iou, Tensor const* const p[7], Tensor const& table,
                      Tensor const& sel, Tensor const& nsel, Vector<Tensor const*> const& it) {
  using L = typename Level<TS>::type;
  FastCall g;
  if (GraphStatus s = begin_fast(g, bo, so, lo, co, boxes, scores, iou, nullptr, Level<TS>::top, nullptr, p))
    return s;
  if (g.B == 0) return 0;
  // The selection inputs, every batch, before anything is written.
  const dims4 td = dims_of(table), sd = dims_of(sel);
  // The same table size as in the select stage, so a table written there with matching parameters
  // is accepted here.
  const uint64_t words = g.d.K1 == 1 ? g.N : uint64_t{g.N} * g.d.Nc;
  // The selection holds two rows of sd[3] words per batch: anchors in row 0, their score order in
  // row 1.
  const uint64_t e3 = td[3], sel_block = uint64_t{sd[2]} * sd[3];
  uint32_t const* tw = data_of<uint32_t>(table);
  int32_t const* sw = data_of<int32_t>(sel);
  int32_t const* nw = data_of<int32_t>(nsel);
  // With no anchors the table is not consulted, but a count per batch is still required.
  if (stored(nsel) < g.B || (g.N != 0 && (e3 < words || stored(table) < (g.B - 1) * e3 + words))) {
    OPLOG_ERROR("the class table or the selected counts do not hold %u batches of %u anchors", g.B, g.N);
    return 255;
  }
  // A negative count is taken as zero. Both loops use this helper, so they agree on which batches
  // are empty.
  auto selected_of = [nw](uint32_t b) { return nw[b] < 0 ? 0u : static_cast<uint32_t>(nw[b]); };
  uint32_t most = 0;
  for (uint32_t b = 0; b < g.B; ++b) {
    const uint32_t n = selected_of(b);
    // An empty batch needs no selection storage, so its rows are not tested.
    if (n == 0) continue;
    // The count must fit the anchors and one selection row, and row 1 must be stored up to its nth
    // word. With sd[3] = 200 and n = 50, batch 0 needs 250 words.
    if (n > g.N || n > sd[3] || sd[2] < 2 || stored(sel) < b * sel_block + sd[3] + n) {
      OPLOG_ERROR("selected count %u of batch %u exceeds its %u anchors or its selection rows", n, b, g.N);
      return 255;
    }
    int32_t const* anchors = sw + b * sel_block;
    for (uint32_t i = 0; i < n; ++i) {
      // Read as unsigned, so a negative entry becomes a huge number and fails the upper bound: -1
      // turns into 4,294,967,295.
      const uint32_t a = static_cast<uint32_t>(anchors[i]), pos = static_cast<uint32_t>(anchors[sd[3] + i]);
      bool ranks_ok = true;
      // Ranks exist only when more than one class is reported per anchor. The a < g.N condition
      // stops the table from being indexed with an anchor that has not passed its own test yet.
      for (uint32_t c = 0; g.d.K1 > 1 && a < g.N && c < g.d.K1; ++c)
        ranks_ok = ranks_ok && tw[b * e3 + uint64_t{a} * g.d.Nc + c] < g.d.Nc;
      // Anchors index the boxes and scores, positions index the n selected entries, and ranks
      // index the classes, so each has its own bound.
      if (a >= g.N || pos >= n || !ranks_ok) {
        OPLOG_ERROR("selection %u of batch %u names anchor %d at position %d: outside %u anchors, %u selected or "
                    "%u classes",
                    i, b, anchors[i], anchors[sd[3] + i], g.N, n, g.d.Nc);
        return 255;
      }
    }
    most = std::max(most, n);
  }
  // Largest number of anchors a single batch can keep, so one buffer of this size serves all
  // batches.
  const uint32_t room = std::min(g.o.M, most);
  uint32_t frame[kPostFrameAnchors];
  std::vector<uint32_t> heap;
  uint32_t* kept = frame;
  // Up to 1,024 kept anchors stay in the frame, 4,096 bytes; 1,025 move to the heap. The heap
  // vector must outlive the batch loop, since kept points into it.
  if (room > kPostFrameAnchors) {
    heap.resize(room);
    kept = heap.data();
  }
  float const* all_boxes = data_of<float>(boxes);
  L const* all_scores = data_of<L>(scores);
  for (uint32_t b = 0; b < g.B; ++b) {
    const uint32_t n = selected_of(b);
    float const* bx = all_boxes + b * g.box_stride;
    int32_t const* anchors = sw + b * sel_block;
    // Row 1 starts sd[3] words after row 0, the same step that the validation loop used.
    uint32_t const* order = reinterpret_cast<uint32_t const*>(anchors + sd[3]);
    // keep_anchors is skipped for an empty batch because its selection rows were never checked.
    // Otherwise the limit min(M, n) cannot exceed room, the size of kept.
    const uint32_t k = n == 0 ? 0 : keep_anchors(bx, anchors, order, n, std::min(g.o.M, n), g.iou, g.eta, kept);
    // Also called with k = 0, so that an empty batch still gets its outputs and count written.
    write_batch<L, FL>(g.o, b, g.d, bx, all_scores + b * g.score_stride, g.D, tw + b * e3, kept, k, bo, so, lo, co);
    if (ot.size() != it.size()) log_feature_mismatch();
    write_features(ot, it, b, kept, k, g.d.K1);
  }
  return 0;
}

}  // namespace

namespace trisk::nms_fast {

// Kept apart from the callers so that both bodies log the same line for unequal feature lists.
void log_feature_mismatch() { OPLOG_ERROR("Must have same number of in/out features"); }

// Clears batch b of each output feature, then fills the rows of the kept anchors. Rows without a
// detection, and outputs without a usable input, therefore read as zero and not as stale data.
void write_features(Vector<Tensor*> const& outs, Vector<Tensor const*> const& ins, uint32_t b, uint32_t const* kept,
                    uint32_t k, uint32_t K1) {
  for (size_t f = 0; f < outs.size(); ++f) {
    Tensor* out = outs[f];
    // An output that is absent or lacks storage for its dimensions is passed over without an
    // error, and the remaining features are still written.
    if (out == nullptr || !trisk::ops_int::storage_covers_dims(*out)) continue;
    const unsigned rank = out->rank();
    const dims4 od = dims_of(*out);
    // Dimensions beyond the output's rank count as one, so the loops below handle rank 1 to 4
    // alike.
    const uint32_t A1 = rank >= 2 ? od[1] : 1, A2 = rank >= 3 ? od[2] : 1, A3 = rank >= 4 ? od[3] : 1;
    if ((rank >= 3 && A2 == 0) || b >= od[0]) continue;
    InterfaceRef oref{};
    for (uint32_t i = 0; i < A1; ++i)
      for (uint32_t x = 0; x < A2; ++x)
        for (uint32_t y = 0; y < A3; ++y) {
          void* dst = trisk::ops_int::element_at(*out, b, i, x, y, &oref);
          // Zero is written through the element interface, so the stored value is the output's own
          // encoding of 0.0.
          oref.write_float(dst, 0.0f);
        }
    // With more outputs than inputs, the surplus outputs have no partner and stay cleared.
    Tensor const* in = f < ins.size() ? ins[f] : nullptr;
    if (in == nullptr || !trisk::ops_int::storage_covers_dims(*in)) continue;
    const dims4 id = dims_of(*in);
    if (b >= id[0]) continue;
    InterfaceRef iref{};
    for (uint32_t t = 0; t < k; ++t) {
      const uint32_t a = kept[t];
      // An anchor beyond the input's rows leaves its output rows at zero; later anchors keep their
      // own rows, since the row depends on t and not on a running counter.
      if (a >= id[1]) continue;
      for (uint32_t c = 0; c < K1; ++c) {
        // Each kept anchor fills K1 consecutive rows with the same feature, one per reported
        // class. With K1 = 3, anchor t = 2 fills rows 6, 7 and 8.
        const uint64_t row = uint64_t{t} * K1 + c;
        // Rows only grow with t and c, so nothing after the first row past the output could fit
        // either.
        if (row >= A1) break;
        // Copies the extent both tensors share; output elements past the input's dimensions remain
        // zero.
        for (uint32_t x = 0; x < A2 && x < id[2]; ++x)
          for (uint32_t y = 0; y < A3 && y < id[3]; ++y) {
            void const* src = trisk::ops_int::element_at(*in, b, a, x, y, &iref);
            void* dst = trisk::ops_int::element_at(*out, b, static_cast<unsigned>(row), x, y, &oref);
            oref.write_float(dst, iref.read_float(src));
          }
      }
    }
  }
}

}  // namespace trisk::nms_fast

template <class TS, class TL, class TSO>
GraphStatus non_max_suppression_impl_fast(PlainFloatTensor& boxes_out, TSO& scores_out, TL& labels, TL& count,
                                          Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TS const& scores,
                                          PlainFloatTensor const& iou, PlainFloatTensor const& thr, Tensor const& p4,
                                          Tensor const& p5, Tensor const& p6, Tensor const&, Tensor const& p8,
                                          Tensor const& p9, Tensor const& p10, Tensor const& p11,
                                          Vector<Tensor const*> const& ins) {
  // The order must match what begin_fast expects: max classes, label offset switch, background
  // label, shared boxes switch, eta, sigma, first class row. The unnamed tensor between p6 and p8
  // is not read, which is why p7 is absent.
  Tensor const* const p[7] = {&p4, &p5, &p6, &p8, &p9, &p10, &p11};
  return fast_body<TS, kFloatLabels<TL>>(boxes_out, scores_out, labels, count, outs, boxes, scores, iou, thr, p, ins);
}

// The same computation with scores before boxes in the output list; only the argument order
// differs.
template <class TS, class TL, class TSO>
GraphStatus detection_out_nms_impl_fast(TSO& scores_out, PlainFloatTensor& boxes_out, TL& labels, TL& count,
                                        Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TS const& scores,
                                        PlainFloatTensor const& iou, PlainFloatTensor const& thr, Int32Tensor const& p4,
                                        Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                        Tensor const& p9, Tensor const& p10, Tensor const& p11,
                                        Vector<Tensor const*> const& ins) {
  return non_max_suppression_impl_fast<TS, TL, TSO>(boxes_out, scores_out, labels, count, outs, boxes, scores, iou,
                                                    thr, p4, p5, p6, p7, p8, p9, p10, p11, ins);
}

// Takes the select stage's class table, selection and counts. The anchor levels are accepted as an
// input but not read, because post_body works from the order row and the original scores.
template <class TS, class TL, class TSO, class TI, class TA>
GraphStatus nms_fast_post(PlainFloatTensor& boxes_out, TSO& scores_out, TL& labels, TL& count,
                          Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TS const& scores,
                          PlainFloatTensor const& iou, Tensor const& p3, Tensor const& p4, Tensor const& p5,
                          Tensor const& p6, Tensor const& p7, Tensor const& p8, Tensor const& p9, TI const& table,
                          TI const& selected, TA const&, TI const& selected_count, Vector<Tensor const*> const& ins) {
  // Here the seven parameters are consecutive inputs, in the order begin_fast expects.
  Tensor const* const p[7] = {&p3, &p4, &p5, &p6, &p7, &p8, &p9};
  return post_body<TS, kFloatLabels<TL>>(boxes_out, scores_out, labels, count, outs, boxes, scores, iou, p, table,
                                         selected, selected_count, ins);
}

// Post stage with scores before boxes in the output list; it forwards to nms_fast_post, so both
// orders share one body.
template <class TS, class TL, class TSO, class TI, class TA>
GraphStatus d_nms_fast_post(TSO& scores_out, PlainFloatTensor& boxes_out, TL& labels, TL& count,
                            Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TS const& scores,
                            PlainFloatTensor const& iou, Int32Tensor const& p3, Tensor const& p4, Tensor const& p5,
                            Tensor const& p6, Tensor const& p7, Tensor const& p8, Tensor const& p9, TI const& table,
                            TI const& selected, TA const& anchor_scores, TI const& selected_count,
                            Vector<Tensor const*> const& ins) {
  return nms_fast_post<TS, TL, TSO, TI, TA>(boxes_out, scores_out, labels, count, outs, boxes, scores, iou, p3, p4,
                                            p5, p6, p7, p8, p9, table, selected, anchor_scores, selected_count, ins);
}

namespace {
using B8 = QuantUint8Tensor;
using B8T = QuantUint8Tensor_TCM;
using H16 = QuantUint16Tensor;
using H16T = QuantUint16Tensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;
}  // namespace

// Stands for seven parameter tensors in the signatures below. The one-op forms have eight, so they
// add one more in front, which detection_out_nms_impl_fast requires to be an Int32Tensor.
#define ZP_T7 Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&
// Instantiates both output orders together, so a type combination is available for either op. The
// argument types must match the definitions exactly, or the instantiation does not compile.
#define ZP_FAST_INST(TS, TL, TSO)                                                                                   \
  template GraphStatus non_max_suppression_impl_fast<TS, TL, TSO>(F&, TSO&, TL&, TL&, Vector<Tensor*> const&,      \
                                                                  F const&, TS const&, F const&, F const&,         \
                                                                  Tensor const&, ZP_T7,                            \
                                                                  Vector<Tensor const*> const&);                   \
  template GraphStatus detection_out_nms_impl_fast<TS, TL, TSO>(TSO&, F&, TL&, TL&, Vector<Tensor*> const&,        \
                                                                F const&, TS const&, F const&, F const&, I const&, \
                                                                ZP_T7, Vector<Tensor const*> const&);
// The same pairing for the post stages, with the table type TI and the level type TA added.
#define ZP_POST_INST(TS, TL, TSO, TI, TA)                                                                         \
  template GraphStatus nms_fast_post<TS, TL, TSO, TI, TA>(F&, TSO&, TL&, TL&, Vector<Tensor*> const&, F const&,  \
                                                          TS const&, F const&, ZP_T7, TI const&, TI const&,      \
                                                          TA const&, TI const&, Vector<Tensor const*> const&);   \
  template GraphStatus d_nms_fast_post<TS, TL, TSO, TI, TA>(                                                      \
      TSO&, F&, TL&, TL&, Vector<Tensor*> const&, F const&, TS const&, F const&, I const&, Tensor const&,          \
      Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, TI const&, TI const&, TA const&,  \
      TI const&, Vector<Tensor const*> const&);
// Expands one score pairing over the four label types: integer and float, each in both memory
// placements.
#define ZP_FAST_LABELS(TS, TSO) \
  ZP_FAST_INST(TS, I, TSO) ZP_FAST_INST(TS, IT, TSO) ZP_FAST_INST(TS, F, TSO) ZP_FAST_INST(TS, FT, TSO)
// The arguments are input score type, then output score type. The placements may differ between
// the two, but the bit width is the same in each line.
ZP_FAST_LABELS(B8, B8)
ZP_FAST_LABELS(B8T, B8)
ZP_FAST_LABELS(B8T, B8T)
ZP_FAST_LABELS(B8, B8T)
ZP_FAST_LABELS(H16, H16)
ZP_FAST_LABELS(H16T, H16)
#define ZP_POST_LABELS(TS, TSO, TI, TA)                                                                   \
  ZP_POST_INST(TS, I, TSO, TI, TA) ZP_POST_INST(TS, IT, TSO, TI, TA) ZP_POST_INST(TS, F, TSO, TI, TA) \
  ZP_POST_INST(TS, FT, TSO, TI, TA)
ZP_POST_LABELS(B8, B8, I, B8)
ZP_POST_LABELS(B8T, B8T, I, B8)
ZP_POST_LABELS(B8, B8T, I, B8)
ZP_POST_LABELS(B8T, B8, IT, B8)
ZP_POST_LABELS(B8T, B8T, IT, B8)
ZP_POST_LABELS(H16, H16, I, H16)
ZP_POST_LABELS(H16T, H16, I, H16)
ZP_POST_LABELS(H16, H16, IT, H16)
ZP_POST_LABELS(H16T, H16, IT, H16)
ZP_POST_LABELS(H16T, H16T, IT, H16)
#undef ZP_POST_LABELS
#undef ZP_FAST_LABELS
#undef ZP_POST_INST
#undef ZP_FAST_INST
#undef ZP_T7

namespace {
// Shortens the registration list; the op name is itself a template argument, so it is part of the
// type.
template <trisk::fixed_string Name, auto Fn>
using reg = trisk::op<Name, Fn>;
}  // namespace

// Several entries share one op name and differ only in tensor types. A type combination added here
// needs the same argument order as its template: scores in, labels, scores out, then table and
// levels for the post stages.
ZP_REGISTER_OPS(
    reg<"q::MultiClassNms.fast", &non_max_suppression_impl_fast<B8, I, B8>>,
    reg<"q::MultiClassNms.fast", &non_max_suppression_impl_fast<B8T, IT, B8>>,
    reg<"q::MultiClassNms.fast", &non_max_suppression_impl_fast<B8, F, B8>>,
    reg<"q::MultiClassNms.fast", &non_max_suppression_impl_fast<B8T, FT, B8>>,
    reg<"q::MultiClassNms.fast", &non_max_suppression_impl_fast<H16, I, H16>>,
    reg<"q::MultiClassNms.fast", &non_max_suppression_impl_fast<H16T, IT, H16>>,
    reg<"q::MultiClassNms.fast", &non_max_suppression_impl_fast<H16, F, H16>>,
    reg<"q::MultiClassNms.fast", &non_max_suppression_impl_fast<H16T, FT, H16>>,
    reg<"q::MultiClassNms.fast.tcm", &non_max_suppression_impl_fast<B8T, IT, B8T>>,
    reg<"q::MultiClassNms.fast.tcm", &non_max_suppression_impl_fast<B8, IT, B8T>>,
    reg<"q::MultiClassNms.fast.tcm", &non_max_suppression_impl_fast<B8T, FT, B8T>>,
    reg<"q::MultiClassNms.fast.tcm", &non_max_suppression_impl_fast<B8, FT, B8T>>,
    reg<"q::MultiClassNms.fast.tcm", &non_max_suppression_impl_fast<H16T, IT, H16>>,
    reg<"q::MultiClassNms.fast.tcm", &non_max_suppression_impl_fast<H16T, FT, H16>>,
    reg<"q::nms.fast.post", &nms_fast_post<B8, I, B8, I, B8>>,
    reg<"q::nms.fast.post", &nms_fast_post<B8T, IT, B8T, I, B8>>,
    reg<"q::nms.fast.post", &nms_fast_post<B8, F, B8, I, B8>>,
    reg<"q::nms.fast.post", &nms_fast_post<B8T, FT, B8T, I, B8>>,
    reg<"q::nms.fast.post", &nms_fast_post<H16, I, H16, I, H16>>,
    reg<"q::nms.fast.post", &nms_fast_post<H16, F, H16, I, H16>>,
    reg<"q::nms.fast.post.tcm", &nms_fast_post<B8T, IT, B8T, I, B8>>,
    reg<"q::nms.fast.post.tcm", &nms_fast_post<B8, IT, B8T, I, B8>>,
    reg<"q::nms.fast.post.tcm", &nms_fast_post<B8T, FT, B8T, I, B8>>,
    reg<"q::nms.fast.post.tcm", &nms_fast_post<B8, FT, B8T, I, B8>>,
    reg<"q::nms.fast.post.tcm", &nms_fast_post<H16T, IT, H16, I, H16>>,
    reg<"q::nms.fast.post.tcm", &nms_fast_post<H16, I, H16, IT, H16>>,
    reg<"q::nms.fast.post.tcm", &nms_fast_post<H16T, IT, H16, IT, H16>>,
    reg<"q::nms.fast.post.tcm", &nms_fast_post<H16T, FT, H16, I, H16>>,
    reg<"q::nms.fast.post.tcm", &nms_fast_post<H16, F, H16, IT, H16>>,
    reg<"q::nms.fast.post.tcm", &nms_fast_post<H16T, FT, H16, IT, H16>>,
    reg<"q::DetectionOut.NMS.fast", &detection_out_nms_impl_fast<B8, I, B8>>,
    reg<"q::DetectionOut.NMS.fast", &detection_out_nms_impl_fast<B8T, IT, B8>>,
    reg<"q::DetectionOut.NMS.fast", &detection_out_nms_impl_fast<B8, F, B8>>,
    reg<"q::DetectionOut.NMS.fast", &detection_out_nms_impl_fast<B8T, FT, B8>>,
    reg<"q::DetectionOut.NMS.fast", &detection_out_nms_impl_fast<H16, I, H16>>,
    reg<"q::DetectionOut.NMS.fast", &detection_out_nms_impl_fast<H16T, IT, H16>>,
    reg<"q::DetectionOut.NMS.fast", &detection_out_nms_impl_fast<H16, F, H16>>,
    reg<"q::DetectionOut.NMS.fast", &detection_out_nms_impl_fast<H16T, FT, H16>>,
    reg<"q::DetectionOut.NMS.fast.tcm", &detection_out_nms_impl_fast<B8T, IT, B8>>,
    reg<"q::DetectionOut.NMS.fast.tcm", &detection_out_nms_impl_fast<B8T, FT, B8>>,
    reg<"q::DetectionOut.NMS.fast.tcm", &detection_out_nms_impl_fast<H16T, IT, H16>>,
    reg<"q::DetectionOut.NMS.fast.tcm", &detection_out_nms_impl_fast<H16T, FT, H16>>,
    reg<"q::d.nms.fast.post", &d_nms_fast_post<B8, I, B8, I, B8>>,
    reg<"q::d.nms.fast.post", &d_nms_fast_post<B8T, IT, B8, IT, B8>>,
    reg<"q::d.nms.fast.post", &d_nms_fast_post<B8, F, B8, I, B8>>,
    reg<"q::d.nms.fast.post", &d_nms_fast_post<B8T, FT, B8, IT, B8>>,
    reg<"q::d.nms.fast.post", &d_nms_fast_post<H16, I, H16, I, H16>>,
    reg<"q::d.nms.fast.post", &d_nms_fast_post<H16T, IT, H16, IT, H16>>,
    reg<"q::d.nms.fast.post", &d_nms_fast_post<H16, F, H16, I, H16>>,
    reg<"q::d.nms.fast.post", &d_nms_fast_post<H16T, FT, H16, IT, H16>>,
    reg<"q::d.nms.fast.post.tcm", &d_nms_fast_post<B8T, IT, B8T, IT, B8>>,
    reg<"q::d.nms.fast.post.tcm", &d_nms_fast_post<B8T, FT, B8T, IT, B8>>,
    reg<"q::d.nms.fast.post.tcm", &d_nms_fast_post<H16T, IT, H16T, IT, H16>>,
    reg<"q::d.nms.fast.post.tcm", &d_nms_fast_post<H16T, FT, H16T, IT, H16>>);

// Float16 fast multi-class NMS (both output orders). Every refusal logs its
// line and returns 255 before any output is written: the parameter checks in
// their order, then parameter tensors without a value, column counts outside
// the score rows, inputs and outputs without the elements of B batches,
// output rows fewer than the selection limit (single-class path) and scratch
// that cannot be had.
#include "ops/detection/fp16_nms_fast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/fp16_argmax_row.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/detection/bbox_utils.h"
#include "ops/detection/nms_fast.h"
#include "ops/common/value_tensor.h"

namespace {

// Picks detections batch by batch from float boxes and float16 scores: every anchor is reduced to
// its best score, one greedy overlap pass runs over the anchors whatever their class, and the
// winners' boxes, classes, scores and features are written out. check fills Params and must
// succeed before fast_nms enters its loops, which rely on the tested bounds. P, the number of
// classes reported per anchor, chooses between an argmax path for one class and a ranking path for
// several. The public templates differ in output order and end in the same fast_nms.
constexpr char kLogFile[] = "fp16_nms_fast";
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
namespace am = trisk::ops_int::fp16_argmax;

inline float half_value(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }

// A tensor without data counts as holding nothing, so the size tests in check refuse it wherever
// at least one element is needed.
inline uint64_t stored(Tensor const& t) {
  return const_cast<Tensor&>(t).raw_data() == nullptr ? 0 : uint64_t{t.total_storage_elements()};
}

template <class T>
T* data_of(Tensor const& t) {
  return static_cast<T*>(const_cast<Tensor&>(t).raw_data());
}

}  // namespace

namespace trisk::fp16_nms {

// At a zero threshold a score must be strictly positive; at any other threshold equality is
// enough, so 0.5 passes 0.5 but 0 does not pass 0. A NaN on either side fails.
bool score_passes(uint16_t s, uint16_t h) {
  const float v = half_value(s), t = half_value(h);
  return t == 0.0f ? v > 0.0f : v >= t;
}

// passing is filled from slot 0 while indices is appended to, so the two stay parallel only if
// indices arrives empty. Scores 0.2, 0.9, 0.5 with threshold 0.5 give passing 0.9, 0.5 and indices
// 1, 2. passing needs room for n scores.
void fp16_nms_filter_scores(uint16_t const* s, uint32_t n, uint16_t h, uint16_t* passing,
                            std::vector<int32_t>& indices) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (score_passes(s[i], h)) {
      passing[k++] = s[i];
      indices.push_back(static_cast<int32_t>(i));
    }
}

// Greedy selection by descending score: an anchor is kept unless an already kept box suppresses
// it. selected is cleared first, which drops the previous batch's result, and ends with at most
// limit anchor indices in score order.
void fp16_nms_single_class(float const* boxes, uint32_t box_stride, uint32_t n, uint16_t h, float iou_threshold,
                           uint16_t const* best, std::vector<int32_t>& selected, uint32_t limit, float eta) {
  selected.clear();
  std::vector<int32_t> idx;
  idx.reserve(n);
  std::vector<uint16_t> sc(n);
  fp16_nms_filter_scores(best, n, h, sc.data(), idx);
  struct Pair {
    int32_t anchor;
    int32_t key;
  };
  std::vector<Pair> pairs(idx.size());
  for (size_t i = 0; i < idx.size(); ++i) pairs[i] = {idx[i], am::key<true>(sc[i])};
  // Descending score; equal scores keep their anchor order.
  std::stable_sort(pairs.begin(), pairs.end(), [](Pair const& a, Pair const& b) { return a.key > b.key; });
  // Five passing anchors under a limit of 100 give lim = 5; when none pass, the call ends with
  // selected empty.
  const uint32_t lim = std::min<uint64_t>(limit, pairs.size());
  if (lim == 0) return;
  selected.reserve(lim);
  std::vector<nms::NormBox> kept;
  kept.reserve(lim);
  // thr belongs to the whole call rather than to one candidate: whatever earlier comparisons
  // lowered stays lowered.
  float thr = iou_threshold;
  for (Pair const& p : pairs) {
    const nms::NormBox xb = nms::normalise_box(boxes + uint64_t{box_stride} * static_cast<uint32_t>(p.anchor));
    bool suppressed = false;
    // The newest kept box is tried first. The order matters once eta is below 1, since a
    // comparison that does not suppress may lower thr for the next one: 0.7 with eta 0.9 goes to
    // 0.63, 0.567, 0.5103, 0.459 and then stays, being no longer above 0.5.
    for (size_t j = kept.size(); j-- > 0;) {
      if (nms::box_suppresses(xb, kept[j], thr)) {
        suppressed = true;
        break;
      }
      thr = nms::adapt_threshold(thr, eta);
    }
    if (suppressed) continue;
    selected.push_back(p.anchor);
    kept.push_back(xb);
    if (selected.size() == lim) break;
  }
}

}  // namespace trisk::fp16_nms

namespace {

// Run settings, filled by check and then only read by fast_nms.
struct Params {
  float iou = 0, thr = 0, eta = 1, sigma = 0, list_flag = 0;
  int32_t M = 0, bg_flag = 0, G = 0, T = 0;
  // F skipped columns plus T excluded ones make col0, where the K candidate columns begin; P of
  // them are reported per anchor.
  uint32_t F = 0, K = 0, P = 0, col0 = 0;
  uint16_t h = 0;
  uint32_t B = 0, N = 0, Q = 0, box_in_stride = 0;
  // Output extents per batch: R box rows, S scores and L classes. L also caps how many anchors the
  // selection may keep.
  uint32_t R = 0, S = 0, L = 0, box_out_stride = 0;
};

// Reads the parameters into g and tests the bounds the loops later rely on. A refusal can leave g
// half filled, so g is usable only after a return of 0.
template <class TS, class TOut>
GraphStatus check(Params& g, PlainFloatTensor const& bo, Tensor const& so, Tensor const& co, Tensor const& no,
                  size_t n_fout, PlainFloatTensor const& boxes, TS const& scores, PlainFloatTensor const& iou,
                  PlainFloatTensor const& thr, Tensor const* const p[8], size_t n_fin) {
  using trisk::ops_int::holds_depth;
  using trisk::ops_int::scalar_value;
  using trisk::ops_int::truncated_int;
  float v[8] = {};
  // Value i comes from operand i + 4 of the op: v[0] is p4 and v[7] is p11.
  for (unsigned i = 0; i < 8; ++i) {
    if (i == 3) continue;  // not read
    if (!scalar_value(*p[i], &v[i])) {
      OPLOG_ERROR("FastNMS: parameter %u holds no value", i + 4);
      return 255;
    }
  }
  if (!holds_depth(iou, 1) || !holds_depth(thr, 1)) {
    OPLOG_ERROR("FastNMS: a threshold tensor holds no value");
    return 255;
  }
  std::memcpy(&g.iou, data_of<float>(iou), 4);
  std::memcpy(&g.thr, data_of<float>(thr), 4);
  // A NaN threshold passes the checks: a NaN IoU threshold suppresses
  // nothing, a NaN score threshold lets no score pass.
  if (g.iou < 0.0f) {
    OPLOG_ERROR("IOU threshold must be >=0");
    return 255;
  }
  if (g.thr < 0.0f) {
    OPLOG_ERROR("Score threshold must be >=0");
    return 255;
  }
  g.sigma = v[6];
  if (g.sigma > 0.0f) {
    OPLOG_ERROR("Currently do not support soft nms");
    return 255;
  }
  if (n_fin != n_fout) {
    OPLOG_ERROR("Must have same number of in/out features");
    return 255;
  }
  g.M = truncated_int(v[0]);
  g.bg_flag = truncated_int(v[1]);
  g.G = truncated_int(v[2]);
  g.list_flag = v[4];
  g.eta = v[5];
  g.T = truncated_int(v[7]);
  const dims4 sd = dims_of(scores), bd = dims_of(boxes);
  g.Q = sd[3];
  // With bg_flag 0, G + 1 columns are skipped. For Q = 91, T = 0 and G = 0 this gives F = 1 and K
  // = 90; M = -1 then yields P = 90, and M = 1 yields P = 1. The 64-bit arithmetic keeps G + 1
  // from overflowing.
  const int64_t F = g.bg_flag == 0 ? int64_t{g.G} + 1 : 0;
  const int64_t K = int64_t{g.Q} - g.T - F;
  const int64_t Mp = g.M == -1 ? int64_t{g.Q} - g.T : g.M;
  const int64_t P = std::min(K, Mp);
  if (P <= 0) {
    OPLOG_ERROR("FastNMS Expected at least 1 category per anchor");
    return 255;
  }
  if (F < 0 || g.T < 0) {
    OPLOG_ERROR("FastNMS: the skipped class columns (%lld, %d) lie before the score row", static_cast<long long>(F),
                g.T);
    return 255;
  }
  // F and T are now non-negative and K and P at least 1, so the casts keep the values, and col0 +
  // K equals Q: the candidate columns end exactly at the row's end.
  g.F = static_cast<uint32_t>(F);
  g.K = static_cast<uint32_t>(K);
  g.P = static_cast<uint32_t>(P);
  // Both paths take the K columns after the skipped and the excluded ones.
  g.col0 = g.F + static_cast<uint32_t>(g.T);
  g.h = Float16(g.thr).bits();

  g.B = bd[1];
  g.N = bd[2];
  g.box_in_stride = bd[3];
  const dims4 od = dims_of(bo);
  g.R = od[2];
  g.box_out_stride = od[3];
  g.S = dims_of(so)[3];
  g.L = dims_of(co)[3];
  if (g.B == 0) return 0;
  const uint64_t B = g.B;
  // N = 0 is accepted without box or score storage; each batch then reports a count of zero.
  if (g.N != 0 && (g.box_in_stride < 4 || sd[1] < g.B || sd[2] < g.N ||
                   stored(boxes) < B * g.N * g.box_in_stride || stored(scores) < B * g.N * g.Q)) {
    OPLOG_ERROR("FastNMS: boxes or scores do not hold %u batches of %u anchors", g.B, g.N);
    return 255;
  }
  if ((g.R != 0 && g.box_out_stride < 4) || stored(bo) < B * g.R * g.box_out_stride || stored(so) < B * g.S ||
      stored(co) < B * g.L || stored(no) < B) {
    OPLOG_ERROR("FastNMS: the outputs do not hold %u batches of their rows", g.B);
    return 255;
  }
  // The single-class path writes L rows of boxes and scores per batch.
  if (g.P == 1 && (g.R < g.L || g.S < g.L)) {
    OPLOG_ERROR("FastNMS: %u box rows and %u score rows cannot hold %u detections", g.R, g.S, g.L);
    return 255;
  }
  return 0;
}

// A four-byte element receives the score widened to float; otherwise the float16 bits are stored
// unchanged.
template <class T>
inline void put_score(T* so, uint64_t i, uint16_t s) {
  if constexpr (sizeof(T) == 4) {
    so[i] = half_value(s);
  } else {
    so[i] = s;
  }
}

// For each batch, builds the class table, selects anchors by their best score, then writes the
// detections, the count and the features. table, best and selected are sized once and reused.
template <class TS, class TI, class TOut>
GraphStatus fast_nms(PlainFloatTensor& bo, TOut& so, TI& co, TI& no, Vector<Tensor*> const& fo,
                     PlainFloatTensor const& boxes, TS const& scores, PlainFloatTensor const& iou,
                     PlainFloatTensor const& thr, Tensor const* const p[8], Vector<Tensor const*> const& fi) {
  Params g;
  if (GraphStatus s = check<TS, TOut>(g, bo, so, co, no, fo.size(), boxes, scores, iou, thr, p, fi.size())) return s;
  if (g.B == 0) return 0;
  using SE = std::conditional_t<std::is_same_v<typename TOut::element_type, float>, float, uint16_t>;
  // table holds column indices counted from col0. With P = 1, entry a is the winning column of
  // anchor a; otherwise anchor a owns the K entries from a * K.
  std::vector<int32_t> table, selected;
  std::vector<uint16_t> best;
  // These allocations come before the first output write, so running out of memory here can still
  // be refused with the outputs untouched.
  try {
    table.resize(g.P == 1 ? uint64_t{g.N} + 32 : uint64_t{g.K} * g.N);
    best.resize(g.N);
    selected.reserve(std::min(g.N, g.L));
  } catch (std::bad_alloc const&) {
    OPLOG_ERROR("FastNMS: no memory for the scratch of %u anchors", g.N);
    return 255;
  }
  float const* all_boxes = data_of<float>(boxes);
  uint16_t const* all_scores = data_of<uint16_t>(scores);
  float* bx_out = data_of<float>(bo);
  SE* sc_out = data_of<SE>(so);
  int32_t* cl_out = data_of<int32_t>(co);
  int32_t* cnt_out = data_of<int32_t>(no);
  const bool own_list = g.list_flag != 0.0f;
  for (uint32_t b = 0; b < g.B; ++b) {
    float const* bx = all_boxes + uint64_t{b} * g.N * g.box_in_stride;
    uint16_t const* rows = all_scores + uint64_t{b} * g.N * g.Q;
    if (g.P == 1) {
      // When no column is left out, the candidate rows lie packed and one call covers all N
      // anchors; otherwise each row is searched separately from col0.
      if (g.col0 == 0 && g.K == g.Q) {
        argminmax_fp16_row(table.data(), rows, 1, 1, static_cast<int32_t>(g.N), static_cast<int32_t>(g.K));
      } else {
        for (uint32_t a = 0; a < g.N; ++a)
          argminmax_fp16_row(table.data() + a, rows + uint64_t{a} * g.Q + g.col0, 1, 1, 1, static_cast<int32_t>(g.K));
      }
      // table[a] counts from col0, so the offset is added back to reach the score: col0 = 1 and
      // table[a] = 4 read column 5, while the class written later stays 4.
      for (uint32_t a = 0; a < g.N; ++a) best[a] = rows[uint64_t{a} * g.Q + g.col0 + table[a]];
    } else {
      for (uint32_t a = 0; a < g.N; ++a) {
        uint16_t const* row = rows + uint64_t{a} * g.Q + g.col0;
        int32_t* r = table.data() + uint64_t{a} * g.K;
        // The list restarts from the identity order for every anchor and batch, since partial_sort
        // permutes it in place. That sort is not stable, hence the explicit position tie-break,
        // and only the first P entries come out ordered; nothing later reads beyond them.
        for (uint32_t c = 0; c < g.K; ++c) r[c] = static_cast<int32_t>(c);
        // The top P by descending score; equal scores by position.
        std::partial_sort(r, r + g.P, r + g.K, [row](int32_t x, int32_t y) {
          const int32_t kx = am::key<true>(row[x]), ky = am::key<true>(row[y]);
          return kx > ky || (kx == ky && x < y);
        });
        best[a] = row[r[0]];
      }
    }
    // Classes play no part here: two anchors with different best classes still suppress each other
    // when their boxes overlap enough.
    trisk::fp16_nms::fp16_nms_single_class(bx, g.box_in_stride, g.N, g.h, g.iou, best.data(), selected, g.L, g.eta);
    const uint32_t k = static_cast<uint32_t>(selected.size());
    float* bxo = bx_out + uint64_t{b} * g.R * g.box_out_stride;
    SE* sco = sc_out + uint64_t{b} * g.S;
    int32_t* clo = cl_out + uint64_t{b} * g.L;
    if (g.P == 1) {
      // No bounds tests are needed: k is at most L, and check required R and S to be at least L
      // for this path.
      for (uint32_t t = 0; t < k; ++t) {
        const uint32_t a = static_cast<uint32_t>(selected[t]);
        std::memcpy(bxo + uint64_t{t} * g.box_out_stride, bx + uint64_t{a} * g.box_in_stride, 16);
        clo[t] = table[a];
        put_score(sco, t, best[a]);
      }
      // Padding up to R rows, each output within its own rows (classes L,
      // scores S) so that no batch's padding reaches the next batch.
      for (uint32_t t = k; t < g.R; ++t) {
        std::memset(bxo + uint64_t{t} * g.box_out_stride, 0, 16);
        if (t < g.L) clo[t] = 0;
        if (t < g.S) sco[t] = SE{0};
      }
    } else {
      // Each kept anchor fills P consecutive rows: with P = 3, t = 2 and c = 1 land in row 7.
      for (uint32_t t = 0; t < k; ++t) {
        const uint32_t a = static_cast<uint32_t>(selected[t]);
        // A non-zero list_flag reads the anchor's own ranking. Otherwise the ranking at a / K is
        // used, so with K = 4 anchor 10 takes list 2, while the scores still come from the
        // anchor's own row. a / K never exceeds a, so the list stays inside table.
        const uint32_t la = own_list ? a : a / g.K;
        int32_t const* list = table.data() + uint64_t{la} * g.K;
        uint16_t const* row = rows + uint64_t{a} * g.Q + g.col0;
        for (uint32_t c = 0; c < g.P; ++c) {
          const uint64_t o = uint64_t{t} * g.P + c;
          if (o >= g.R) break;
          std::memcpy(bxo + o * g.box_out_stride, bx + uint64_t{a} * g.box_in_stride, 16);
          // Classes and scores only inside their own batch's rows.
          if (o < g.L) clo[o] = list[c];
          if (o < g.S) put_score(sco, o, row[list[c]]);
        }
      }
    }
    // The count is of anchors, not rows: with P = 3 a count of 5 stands for 15 rows, or fewer
    // where R cuts them off.
    cnt_out[b] = static_cast<int32_t>(k);
    std::vector<uint32_t> kept(selected.begin(), selected.end());
    trisk::nms_fast::write_features(fo, fi, b, kept.data(), k, g.P);
  }
  return 0;
}

}  // namespace

template <class TS, class TI, class TOut>
GraphStatus non_max_suppression_impl_fast_fp_v(PlainFloatTensor& boxes_out, TOut& scores_out, TI& classes_out,
                                             TI& count_out, Vector<Tensor*> const& feature_outs,
                                             PlainFloatTensor const& boxes, TS const& scores,
                                             PlainFloatTensor const& iou_threshold,
                                             PlainFloatTensor const& score_threshold, Tensor const& p4,
                                             Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                             Tensor const& p9, Tensor const& p10, Tensor const& p11,
                                             Vector<Tensor const*> const& feature_ins) {
  // The order is fixed by check, which addresses these operands by position.
  Tensor const* const p[8] = {&p4, &p5, &p6, &p7, &p8, &p9, &p10, &p11};
  return fast_nms<TS, TI, TOut>(boxes_out, scores_out, classes_out, count_out, feature_outs, boxes, scores,
                                iou_threshold, score_threshold, p, feature_ins);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TS, class TI, class TOut>
[[gnu::used]] GraphStatus non_max_suppression_impl_fast_fp(
    PlainFloatTensor& boxes_out, TOut& scores_out, TI& classes_out, TI& count_out, Vector<Tensor*> const& feature_outs,
    PlainFloatTensor const& boxes, TS const& scores, PlainFloatTensor const& iou_threshold,
    PlainFloatTensor const& score_threshold, Tensor const& p4, Tensor const& p5, Tensor const& p6, Tensor const& p7,
    Tensor const& p8, Tensor const& p9, Tensor const& p10, Tensor const& p11,
    Vector<Tensor const*> const& feature_ins) {
  return non_max_suppression_impl_fast_fp_v<trisk::value_tensor_t<TS>, trisk::value_tensor_t<TI>,
                                            trisk::value_tensor_t<TOut>>(
      boxes_out, scores_out, classes_out, count_out, feature_outs, boxes, scores, iou_threshold, score_threshold, p4,
      p5, p6, p7, p8, p9, p10, p11, feature_ins);
}

// Same computation with scores ahead of boxes in the outputs and p4 narrowed to an int32 tensor;
// the call below puts the first two outputs back in the other order.
template <class TS, class TI, class TOut>
GraphStatus detection_out_nms_impl_fast_fp_v(TOut& scores_out, PlainFloatTensor& boxes_out, TI& classes_out,
                                           TI& count_out, Vector<Tensor*> const& feature_outs,
                                           PlainFloatTensor const& boxes, TS const& scores,
                                           PlainFloatTensor const& iou_threshold,
                                           PlainFloatTensor const& score_threshold, Int32Tensor const& p4,
                                           Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                           Tensor const& p9, Tensor const& p10, Tensor const& p11,
                                           Vector<Tensor const*> const& feature_ins) {
  return non_max_suppression_impl_fast_fp<TS, TI, TOut>(boxes_out, scores_out, classes_out, count_out, feature_outs,
                                                        boxes, scores, iou_threshold, score_threshold, p4, p5, p6,
                                                        p7, p8, p9, p10, p11, feature_ins);
}
template <class TS, class TI, class TOut>
[[gnu::used]] GraphStatus detection_out_nms_impl_fast_fp(TOut& scores_out, PlainFloatTensor& boxes_out, TI& classes_out,
                                                         TI& count_out, Vector<Tensor*> const& feature_outs,
                                                         PlainFloatTensor const& boxes, TS const& scores,
                                                         PlainFloatTensor const& iou_threshold,
                                                         PlainFloatTensor const& score_threshold, Int32Tensor const& p4,
                                                         Tensor const& p5, Tensor const& p6, Tensor const& p7,
                                                         Tensor const& p8, Tensor const& p9, Tensor const& p10,
                                                         Tensor const& p11, Vector<Tensor const*> const& feature_ins) {
  return detection_out_nms_impl_fast_fp_v<trisk::value_tensor_t<TS>, trisk::value_tensor_t<TI>,
                                          trisk::value_tensor_t<TOut>>(
      scores_out, boxes_out, classes_out, count_out, feature_outs, boxes, scores, iou_threshold, score_threshold, p4,
      p5, p6, p7, p8, p9, p10, p11, feature_ins);
}

namespace {
using FE = PlainFloat16Tensor;
using FET = PlainFloat16Tensor_TCM;
using FF = PlainFloatTensor;
using FFT = PlainFloatTensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;
template <trisk::fixed_string Name, auto Fn>
using reg = trisk::op<Name, Fn>;
}  // namespace

template GraphStatus non_max_suppression_impl_fast_fp<FE, I, FF>(
    PlainFloatTensor&, FF&, I&, I&, Vector<Tensor*> const&, PlainFloatTensor const&, FE const&, PlainFloatTensor const&,
    PlainFloatTensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,
    Tensor const&, Tensor const&, Vector<Tensor const*> const&);
template GraphStatus non_max_suppression_impl_fast_fp<FE, I, FE>(
    PlainFloatTensor&, FE&, I&, I&, Vector<Tensor*> const&, PlainFloatTensor const&, FE const&, PlainFloatTensor const&,
    PlainFloatTensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,
    Tensor const&, Tensor const&, Vector<Tensor const*> const&);

// S is the type of the score input, C of both classes and count, O of the score output.
#define ZP_MCN(NAME, S, C, O) reg<NAME, &non_max_suppression_impl_fast_fp<S, C, O>>
#define ZP_DON(NAME, S, C, O) reg<NAME, &detection_out_nms_impl_fast_fp<S, C, O>>

// The ".tcm" rows and the float16-score rows name their classes and count
// outputs' placement in a lost part of the signature: both placements are
// registered for them. The float-score ".tcm" row lost the text of its first
// tags too, so its scores output differs from the float boxes output before
// it (a repeated tag keeps "ff*2"): the VTCM float type.
ZP_REGISTER_OPS(ZP_MCN("q::MultiClassNms.fast", FE, I, FF), ZP_MCN("q::MultiClassNms.fast", FET, I, FF),
                ZP_MCN("q::MultiClassNms.fast", FE, I, FE), ZP_MCN("q::MultiClassNms.fast", FET, I, FE),
                ZP_MCN("q::MultiClassNms.fast.tcm", FET, I, FE), ZP_MCN("q::MultiClassNms.fast.tcm", FET, IT, FE),
                ZP_MCN("q::MultiClassNms.fast.tcm", FET, I, FFT), ZP_MCN("q::MultiClassNms.fast.tcm", FET, IT, FFT),
                ZP_DON("q::DetectionOut.NMS.fast", FE, I, FF), ZP_DON("q::DetectionOut.NMS.fast", FET, IT, FF),
                ZP_DON("q::DetectionOut.NMS.fast", FE, I, FE), ZP_DON("q::DetectionOut.NMS.fast", FE, IT, FE),
                ZP_DON("q::DetectionOut.NMS.fast", FET, I, FE), ZP_DON("q::DetectionOut.NMS.fast", FET, IT, FE),
                ZP_DON("q::DetectionOut.NMS.fast.tcm", FET, I, FE),
                ZP_DON("q::DetectionOut.NMS.fast.tcm", FET, IT, FE));

#undef ZP_DON
#undef ZP_MCN

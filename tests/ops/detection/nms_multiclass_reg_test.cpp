// Regular multi-class NMS over score filter tables: the one-op form against
// an independent greedy reference (dense, compacted and key forms; 8-bit,
// 16-bit, float and float16 instances), the DetectionOut order, the form
// without heap and the select → post pipeline writing the same bytes, the
// edge cases, the refusals, and the registrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "ops/detection/bbox_utils.h"
#include "ops/detection/nms_score_filter.h"
#include "ops/detection/non_max_supression_mask.h"
#include "ops/detection/non_max_supression_reg.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/detection/nms_multiclass_common.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace nms_multiclass_reg_test {
namespace {

using trisk::nms::ScoreKind;

// Corners may come in either order, since the reference sorts them with min and max before
// measuring. The struct must stay four packed floats: run copies a box into the tensor as 16 raw
// bytes and expected copies one out the same way.
struct Box {
  float p[4];
};

// Per score kind: table, scores out and threshold types, the box index
// shift of an entry, bytes per score out.
template <class Table, class ScoresOut, class Threshold, unsigned Shift, unsigned ScoreBytes>
struct InstOf {
  using TT = Table;
  using TSO = ScoresOut;
  using TSI = Threshold;
  // A compacted entry is the box index shifted left by shift, with the score bits below it. With a
  // shift of 8, box 7 at level 40 is 7 << 8 | 40 = 1832. sbytes is the width of one score in the
  // output, which need not match the width inside the entry.
  static constexpr unsigned shift = Shift, sbytes = ScoreBytes;
};
// The primary template has no body, so using a score kind without a specialisation below fails to
// compile instead of picking up wrong types.
template <ScoreKind K>
struct Inst;
template <>
struct Inst<ScoreKind::U8> : InstOf<QuantInt32Tensor, QuantUint8Tensor, QuantUint8Tensor, 8, 1> {};
template <>
struct Inst<ScoreKind::U16> : InstOf<QuantInt32Tensor, QuantUint16Tensor, QuantUint16Tensor, 16, 2> {};
// Entries and threshold hold float16 bits here too; only the score output is widened to float. F32
// and F16 therefore build identical tables from a problem and differ just in TSO and sbytes.
template <>
struct Inst<ScoreKind::F32> : InstOf<Int32Tensor, PlainFloatTensor, PlainFloat16Tensor, 16, 4> {};
template <>
struct Inst<ScoreKind::F16> : InstOf<Int32Tensor, PlainFloat16Tensor, PlainFloat16Tensor, 16, 2> {};
// True for the kinds that store the level itself as the score; the others store float16 bits of
// level / 256.
template <ScoreKind K>
constexpr bool kLevels = K == ScoreKind::U8 || K == ScoreKind::U16;

// Scores are integer levels; the float instances hold level / 256 (exact
// in float16).
struct Problem {
  // M is the number of score and label slots per batch and the cap on what is kept. S is the
  // number of box slots per batch and also the per-class limit when limit reads as -1. The two are
  // independent, so the tests vary them separately.
  uint32_t B = 1, N = 50, R0 = 0, Nc = 4, M = 20, S = 20;
  // Row stride of the table alone; the level vector is always packed with N. A compacted row can
  // fill up to N entries, so a smaller D would let run write into the next row.
  uint32_t D = 50;  // entries per table row (>= N)
  // In the dense form entry n is simply the score of box n and the counts stay 0. In the compacted
  // form the non-zero scores are packed to the front of the row with their box index, and the
  // count row says how many there are.
  bool dense = false;
  std::vector<Box> boxes;       // B · box_rows()
  std::vector<uint32_t> level;  // B · C1 · N, 0 = no score
  uint32_t thr = 0;             // dense threshold level
  // bg_keep 0 drops the class named by bg_label. shared 0 gives each class its own box rows. eta
  // below 1 shrinks the overlap threshold while it is above 0.5. A sigma above 0 asks for soft
  // NMS, which the one-op forms answer with empty batches and the select stage refuses.
  float iou = 0.5f, bg_keep = 1.0f, shared = 1.0f, eta = 1.0f, sigma = 0.0f;
  // These are floats because the ops take them as float scalars; the reference truncates them to
  // integers before use. A label_switch of 0 subtracts bg_label + 1 from every label written.
  float limit = -1, label_switch = 1, bg_label = 0;
  int32_t selector = -1;
  // NAN marks "not set" and has to be tested with isnan, as NaN compares unequal to everything,
  // itself included. Leaving R0 alone while changing this lets a test pass a row number that
  // disagrees with the table actually built.
  float r0_param = NAN;         // the first class row given, else R0
  int32_t count_bump = 0;       // added to the count of batch 0's first class
  float post_sigma = NAN;       // the post stage's sigma, else `sigma`
  uint8_t out_fill = 0;         // every byte of the four outputs before the run
  // The select stage's outputs 0 and 1 as it left them (pipeline runs).
  std::vector<uint8_t>* select_lists = nullptr;
  std::vector<int32_t>* select_counts = nullptr;
  uint32_t tensor_box_rows = 0;  // the boxes input's rows, else box_rows()
  // Words overwritten after the tables (and the select stage's list) are made.
  std::vector<std::pair<size_t, uint32_t>> table_pokes, count_pokes, cand_pokes;
  // Table rows per batch: R0 leading rows that belong to no class, then one per class. Class k
  // lives in row R0 + k.
  uint32_t C1() const { return R0 + Nc; }
  // With shared 0 the row for box n of class k is n * Nc + k, so 50 boxes and 4 classes need 200
  // rows. Any code that changes shared after the boxes are drawn changes this value without adding
  // boxes.
  uint32_t box_rows() const { return shared == 0.0f ? N * Nc : N; }
  // r is a table row, not a class, so callers add R0 themselves. With C1 = 4 and N = 50, batch 1,
  // row 2, box 3 is at (1 * 4 + 2) * 50 + 3 = 303.
  uint32_t lv(uint32_t b, uint32_t r, uint32_t n) const { return level[(b * C1() + r) * N + n]; }
  // A selector of -1 gives each batch its own row of counts; any other value makes all batches
  // share that one row.
  uint32_t count_row(uint32_t b) const { return selector == -1 ? b : static_cast<uint32_t>(selector); }
};

// Level 0 means "no score" and fails even when the threshold is 0, which the first test alone
// would let through.
bool level_passes(uint32_t s, uint32_t t) { return s >= t && s != 0; }

// The independent reference: candidates (score, class, position), stable
// by score descending then class (so position ascending within both);
// greedy by the overlap ratio in double, newest kept first within the class.
struct Cand {
  uint32_t s;
  int32_t cls;
  // pos is the rank among the passing entries of the class and box is the index in the batch. For
  // levels 0, 9, 0, 5, box 3 has pos 1. pos breaks ties and is compared with the borrowed count;
  // box finds the coordinates.
  uint32_t pos, box;
};
std::vector<Cand> reference(Problem const& p, uint32_t b) {
  std::vector<Cand> c;
  // Only rows from R0 on are visited, so scores that a problem puts in the leading rows must never
  // show up in the output. random_problem fills those rows as well, which makes a wrong row offset
  // visible.
  for (uint32_t k = 0; k < p.Nc; ++k) {
    if (p.bg_keep == 0.0f && static_cast<int32_t>(k) == static_cast<int32_t>(p.bg_label)) continue;
    uint32_t j = 0;
    for (uint32_t n = 0; n < p.N; ++n) {
      // The count row's length for compacted lists.
      const uint32_t s = p.lv(b, p.R0 + k, n);
      if (!level_passes(s, p.dense ? p.thr : 1)) continue;
      c.push_back({s, static_cast<int32_t>(k), j++, n});
    }
    // When the counts come from another batch's row, a class list is cut to that row's length. If
    // this batch has 6 entries and the chosen row counts 2, only positions 0 and 1 stay, even if
    // later entries score higher. This must precede the sort, as pos refers to list order.
    if (!p.dense && p.count_row(b) != b) {
      uint32_t n_row = 0;
      for (uint32_t n = 0; n < p.N; ++n) n_row += p.lv(p.count_row(b), p.R0 + k, n) != 0;
      std::vector<Cand> own;
      for (auto const& x : c)
        if (x.cls == static_cast<int32_t>(k) && x.pos < n_row) own.push_back(x);
      c.erase(std::remove_if(c.begin(), c.end(), [k](Cand const& x) { return x.cls == static_cast<int32_t>(k); }),
              c.end());
      c.insert(c.end(), own.begin(), own.end());
    }
  }
  // Score, class and position together are unique within a batch, so this order is total. That is
  // why the cut above may append a class's survivors at the end without affecting the result.
  std::stable_sort(c.begin(), c.end(), [](Cand const& a, Cand const& x) {
    return a.s != x.s ? a.s > x.s : a.cls != x.cls ? a.cls < x.cls : a.pos < x.pos;
  });
  // Maps a candidate to its box row within the batch. With per-class boxes and Nc = 4, box 3 of
  // class 1 is row 3 * 4 + 1 = 13.
  auto row = [&](Cand const& x) { return p.shared == 0.0f ? x.box * p.Nc + x.cls : x.box; };
  // The comparison is strict, so an overlap exactly at the threshold does not suppress. Boxes
  // 0,0,2,2 and 0,0,2,1.9 share 3.8 of a union of 4, a ratio of 0.95. Boxes that merely touch, or
  // have no area, never suppress each other, which also keeps the division away from zero.
  auto over = [&](uint32_t i, uint32_t j, double t) {
    auto n = [](Box const& x) {
      return std::array<double, 4>{std::min(x.p[0], x.p[2]), std::min(x.p[1], x.p[3]), std::max(x.p[0], x.p[2]),
                                   std::max(x.p[1], x.p[3])};
    };
    auto A = n(p.boxes[b * p.box_rows() + i]), B = n(p.boxes[b * p.box_rows() + j]);
    const double w = std::min(A[2], B[2]) - std::max(A[0], B[0]), h = std::min(A[3], B[3]) - std::max(A[1], B[1]);
    const double aa = (A[2] - A[0]) * (A[3] - A[1]), ab = (B[2] - B[0]) * (B[3] - B[1]);
    if (w <= 0 || h <= 0 || aa <= 0 || ab <= 0) return false;
    return w * h / (aa + ab - w * h) > t;
  };
  const int32_t L = static_cast<int32_t>(p.limit) == -1 ? static_cast<int32_t>(p.S) : static_cast<int32_t>(p.limit);
  std::vector<Cand> kept;
  std::vector<int32_t> per(p.Nc, 0);
  // The threshold lives outside the candidate loop, so its decay carries over to all later
  // candidates and across classes. From 0.6 with eta 0.9, two comparisons that do not suppress
  // give 0.54 and then 0.486, where it stays because it is no longer above 0.5.
  double t = p.iou;
  for (auto const& x : c) {
    if (kept.size() == p.M) break;
    // A class at its limit is skipped, not a reason to stop, since lower scores of other classes
    // may still be kept. The skip comes before the overlap scan, so such a candidate does not
    // decay the threshold either.
    if (per[x.cls] == L) continue;
    bool drop = false;
    // The scan order matters beyond speed: each comparison that does not suppress may lower the
    // threshold used by the next one. Walking from the oldest kept box could give another result
    // when eta is below 1.
    for (size_t j = kept.size(); j-- > 0 && !drop;) {
      if (kept[j].cls != x.cls) continue;
      if (over(row(x), row(kept[j]), t)) {
        drop = true;
      } else if (p.eta < 1 && t > 0.5) {
        t *= p.eta;
      }
    }
    if (drop) continue;
    kept.push_back(x);
    ++per[x.cls];
  }
  return kept;
}

// Float kinds always return float16 bits, also for F32, because that is what the table and
// threshold hold. Level 64 becomes 0.25, which is 0x3400.
template <ScoreKind K>
uint32_t score_bits(uint32_t level) {
  if constexpr (kLevels<K>) return level;
  return Float16(static_cast<float>(level) / 256.0f).bits();
}

// The expected outputs of a problem, from the reference.
template <ScoreKind K, bool FL = false>
NmsOuts expected(Problem const& p) {
  NmsOuts o;
  o.status = 0;
  // Boxes are sized by S while scores and labels are sized by M. Everything starts at zero, so a
  // byte comparison also demands that the op leaves or makes unused slots zero. With S = 4 and M =
  // 8 a batch has 64 box bytes and 32 label bytes.
  o.boxes.assign(size_t{p.B} * p.S * 16, 0);
  o.scores.assign(size_t{p.B} * p.M * Inst<K>::sbytes, 0);
  o.labels.assign(size_t{p.B} * p.M * 4, 0);
  o.count.assign(size_t{p.B} * 4, 0);
  // With the switch at 0 and bg_label 0 the offset is 1, so class 2 is written as 1 and class 0 as
  // -1. The subtraction below is signed for that reason.
  const uint32_t off = static_cast<int32_t>(p.label_switch) == 0 ? static_cast<uint32_t>(p.bg_label) + 1 : 0;
  for (uint32_t b = 0; b < p.B; ++b) {
    auto kept = reference(p, b);
    // Slots are clipped to the smaller of S and M, but the count written further down is the full
    // number kept. Several classes can together keep more than S boxes, and then the count exceeds
    // the box slots filled.
    for (size_t j = 0; j < kept.size() && j < std::min(p.S, p.M); ++j) {
      const uint32_t r = p.shared == 0.0f ? kept[j].box * p.Nc + kept[j].cls : kept[j].box;
      std::memcpy(&o.boxes[(b * p.S + j) * 16], p.boxes[b * p.box_rows() + r].p, 16);
      uint8_t* sc = &o.scores[(b * p.M + j) * Inst<K>::sbytes];
      if constexpr (K == ScoreKind::F32) {
        const float f = static_cast<float>(kept[j].s) / 256.0f;
        std::memcpy(sc, &f, 4);
      } else {
        const uint32_t v = score_bits<K>(kept[j].s);
        // Copies the low sbytes bytes of the word, which gives the right score on a little-endian
        // machine only.
        std::memcpy(sc, &v, Inst<K>::sbytes);
      }
      const int32_t label = kept[j].cls - static_cast<int32_t>(off);
      if (FL) {
        const float f = static_cast<float>(label);
        std::memcpy(&o.labels[(b * p.M + j) * 4], &f, 4);
      } else {
        std::memcpy(&o.labels[(b * p.M + j) * 4], &label, 4);
      }
    }
    const int32_t k = static_cast<int32_t>(kept.size());
    if (FL) {
      const float f = static_cast<float>(k);
      std::memcpy(&o.count[b * 4], &f, 4);
    } else {
      std::memcpy(&o.count[b * 4], &k, 4);
    }
  }
  return o;
}

// The ways share one algorithm but not one argument order. DetectionOut and NoHeap put scores
// before boxes and take the limit as an integer tensor, while OneOp and Pipeline put boxes first
// and take it as a float. NoHeap has four more outputs for working storage, and Pipeline splits
// the work into a select and a post op.
enum class Way { OneOp, DetectionOut, NoHeap, Pipeline };

Vector<Tensor*> no_outputs() { return Vector<Tensor*>(nullptr, 0); }
Vector<Tensor const*> no_inputs() { return Vector<Tensor const*>(nullptr, 0); }

// Builds fresh tensors from the problem, applies the pokes, calls one form of the op and returns
// raw output bytes with the status. Because nothing is shared between calls, two results can be
// compared with a plain equality. The checks on the bytes after each output run for refusals too.
template <ScoreKind K, class TL = Int32Tensor>
NmsOuts run(Problem const& p, Way way, Vector<Tensor const*> const& feature_ins = no_inputs()) {
  using I = Inst<K>;
  Tensors ts;
  const uint32_t rows = p.tensor_box_rows ? p.tensor_box_rows : p.box_rows();
  auto& boxes = ts.make<PlainFloatTensor>({1, p.B, rows, 4});
  // Both bounds are needed: a test may declare fewer tensor rows than the problem has boxes, and
  // the fuzz test may switch to per-class rows without supplying boxes for them.
  for (size_t i = 0; i < p.boxes.size() && i < size_t{p.B} * rows; ++i) std::memcpy(static_cast<float*>(boxes.raw_data()) + 4 * i, p.boxes[i].p, 16);
  auto& tab = ts.make<typename I::TT>({1, p.B, p.C1(), p.D});
  auto& cnt = ts.make<Int32Tensor>({1, 1, p.B, p.C1()});
  auto* t = static_cast<uint32_t*>(tab.raw_data());
  auto* c = static_cast<int32_t*>(cnt.raw_data());
  // Clears the slots behind each compacted list and the padding from N to D, so an op that reads
  // past a count sees zeros and not leftovers from allocation.
  std::memset(t, 0, tab.total_storage_bytes());
  for (uint32_t b = 0; b < p.B; ++b)
    for (uint32_t r = 0; r < p.C1(); ++r) {
      uint32_t* row = t + (size_t{b} * p.C1() + r) * p.D;
      uint32_t j = 0;
      for (uint32_t n = 0; n < p.N; ++n) {
        const uint32_t s = p.lv(b, r, n);
        if (p.dense) {
          row[n] = score_bits<K>(s);
        } else if (s != 0) {
          row[j++] = n << I::shift | score_bits<K>(s);
        }
      }
      // In the dense form j never moves, so the count is 0. A dense run that consulted the counts
      // would keep nothing and fail against the reference.
      c[b * p.C1() + r] = static_cast<int32_t>(j);
    }
  // Applied after the counts are filled and before the pokes, so a poke at the same word wins. R0
  // is the row of batch 0's first class.
  c[p.R0] += p.count_bump;
  // The index is reduced modulo the number of words, so the fuzz test can pass any random number
  // and still hit the table itself, never the guard bytes after it.
  for (auto const& [i, w] : p.table_pokes) t[i % (tab.total_storage_bytes() / 4)] = w;
  for (auto const& [i, w] : p.count_pokes) c[i % (cnt.total_storage_bytes() / 4)] = static_cast<int32_t>(w);
  auto& form = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(form.raw_data()) = p.dense ? 1 : 0;
  auto& iou = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(iou.raw_data()) = p.iou;
  auto& thr = ts.make<typename I::TSI>({1, 1, 1, 1});
  const uint32_t tb = score_bits<K>(p.thr);
  // Only the 8-bit kind has a one-byte threshold. F32 copies two bytes, since its threshold is
  // float16 although its score output has four.
  std::memcpy(thr.raw_data(), &tb, K == ScoreKind::U8 ? 1 : 2);
  auto& lim = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(lim.raw_data()) = static_cast<int32_t>(p.limit);
  auto scalar = [&](float v) -> PlainFloatTensor& {
    auto& s = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(s.raw_data()) = v;
    return s;
  };
  // The same limit is supplied twice: as this float, which the op has to truncate, and as the
  // integer in lim, truncated here. A limit of 2.9 thus reaches DetectionOut already as 2.
  Tensor const& limf = scalar(p.limit);
  Tensor const& q1 = scalar(p.label_switch);
  Tensor const& q2 = scalar(p.bg_label);
  Tensor const& q3 = scalar(p.bg_keep);
  Tensor const& q4 = scalar(p.shared);
  Tensor const& q5 = scalar(p.eta);
  Tensor const& q6 = scalar(p.sigma);
  // Handed to the post stage alone. The select stage always gets sigma itself, so a test can keep
  // select content with 0 and still show post another value.
  Tensor const& q6_post = scalar(std::isnan(p.post_sigma) ? p.sigma : p.post_sigma);
  Tensor const& q7 = scalar(std::isnan(p.r0_param) ? static_cast<float>(p.R0) : p.r0_param);
  Tensor const& q8 = scalar(static_cast<float>(p.selector));
  auto& bo = ts.make<PlainFloatTensor>({1, p.B, p.S, 4});
  auto& so = ts.make<typename I::TSO>({1, 1, p.B, p.M});
  auto& lo = ts.make<TL>({1, 1, p.B, p.M});
  auto& co = ts.make<TL>({1, 1, 1, p.B});
  // The fill value decides what a zero output proves. With 0 it shows that the op wrote nothing or
  // only zeros; with another fill it shows that the op cleared the slots itself.
  for (Tensor* x : {static_cast<Tensor*>(&bo), static_cast<Tensor*>(&so), static_cast<Tensor*>(&lo),
                    static_cast<Tensor*>(&co)})
    std::memset(x->raw_data(), p.out_fill, x->total_storage_bytes());
  NmsOuts o;
  using TT = typename I::TT;
  using TSO = typename I::TSO;
  using TSI = typename I::TSI;
  switch (way) {
    case Way::OneOp:
      o.status = non_max_suppression_impl_reg<TT, TL, TSO, TSI>(bo, so, lo, co, no_outputs(), boxes, tab, cnt, form,
                                                                iou, thr, limf, q1, q2, q3, q4, q5, q6, q7, q8,
                                                                feature_ins);
      break;
    case Way::DetectionOut:
      o.status = detection_out_nms_impl_reg<TT, TL, TSO, TSI>(so, bo, lo, co, no_outputs(), boxes, tab, cnt, form,
                                                              iou, thr, lim, q1, q2, q3, q4, q5, q6, q7, q8,
                                                              feature_ins);
      break;
    case Way::NoHeap: {
      const uint32_t words = 4 * p.N * p.C1() + 8;
      auto& s4 = ts.make<PlainFloatTensor>({1, 1, 2, words});
      auto& s5 = ts.make<PlainFloatTensor>({1, 1, 1, 4 * p.M + 4});
      auto& s6 = ts.make<PlainFloatTensor>({1, 1, 1, p.Nc + 1});
      auto& s7 = ts.make<PlainFloatTensor>({1, 1, 1, 1});
      o.status = d_nms_reg_noheap<TT, TL, TSO, TSI>(so, bo, lo, co, s4, s5, s6, s7, no_outputs(), boxes, tab, cnt,
                                                    form, iou, thr, lim, q1, q2, q3, q4, q5, q6, q7, q8, feature_ins);
      // The last working output must come back as it was made; the other three may hold anything
      // and are not compared.
      EXPECT_TRUE(untouched(s7));
      break;
    }
    case Way::Pipeline: {
      auto& c0 = ts.make<Int32Tensor>({1, p.B, 2, 4 * p.N * p.C1() + 4});
      auto& c1 = ts.make<Int32Tensor>({1, 1, 1, p.B});
      // This has to be a compile-time test because against_reference guards its call with a plain
      // if, so the float16 instance of this branch is still compiled. For float16 nothing runs
      // here and the status is not set by an op.
      if constexpr (K != ScoreKind::F16) {
        o.status = non_max_suppression_impl_reg_select<TT, TSO, TSI>(c0, c1, boxes, tab, cnt, form, iou, thr, limf,
                                                                     q2, q3, q6, q7, q8);
        // Taken before the candidate pokes and before post runs, so the caller sees exactly what
        // select left, including bytes it never wrote.
        if (p.select_lists != nullptr) *p.select_lists = bytes(c0);
        if (p.select_counts != nullptr) {
          auto const* k = static_cast<int32_t const*>(c1.raw_data());
          p.select_counts->assign(k, k + p.B);
        }
        auto* cw = static_cast<uint32_t*>(c0.raw_data());
        for (auto const& [i, w] : p.cand_pokes) cw[i % (c0.total_storage_bytes() / 4)] = w;
        EXPECT_EQ(after_storage(c0)[0], kCanary);
        EXPECT_EQ(after_storage(c1)[0], kCanary);
        // Post runs only on a list that select accepted. After a refusal by select the four
        // outputs still hold the fill value.
        if (o.status == 0)
          o.status = nms_reg_post<TT, TL, TSO, TSI>(bo, so, lo, co, no_outputs(), boxes, tab, cnt, form, iou, thr,
                                                    limf, q1, q2, q3, q4, q5, q6_post, q7, q8, c0, c1, feature_ins);
      }
      break;
    }
  }
  o.boxes = bytes(bo);
  o.scores = bytes(so);
  o.labels = bytes(lo);
  o.count = bytes(co);
  // Reads the first byte after each output's storage, so a write that runs over the end is caught
  // even when the visible contents are right. One byte is checked, hence a write that jumps over
  // it would not be seen.
  for (Tensor* x : {static_cast<Tensor*>(&bo), static_cast<Tensor*>(&so), static_cast<Tensor*>(&lo),
                    static_cast<Tensor*>(&co)})
    EXPECT_EQ(static_cast<uint8_t const*>(x->raw_data())[x->total_storage_bytes()], kCanary);
  return o;
}

// B batches of N boxes (the shared form), class levels: distinct within a
// class when `distinct`, else from a few levels (ties everywhere).
Problem random_problem(std::mt19937& rng, uint32_t B, uint32_t R0, bool distinct, uint32_t top) {
  Problem p;
  p.B = B;
  p.R0 = R0;
  std::uniform_real_distribution<float> u(0.0f, 10.0f);
  for (uint32_t i = 0; i < B * p.box_rows(); ++i) {
    const float x = u(rng), y = u(rng);
    // Sides lie between 1 and about 4.33 in a field of 10 by 10, so 50 boxes overlap often and
    // suppression really happens.
    p.boxes.push_back({{x, y, x + 1 + u(rng) / 3, y + 1 + u(rng) / 3}});
  }
  p.level.assign(size_t{B} * p.C1() * p.N, 0);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t r = 0; r < p.C1(); ++r) {
      // A shuffled list of 1 to top, indexed by box number. The distinct mode therefore needs top
      // to be at least N; the callers that pass 12 or 40 with 50 boxes all ask for ties, which
      // never read this list.
      std::vector<uint32_t> lv(top);
      std::iota(lv.begin(), lv.end(), 1);
      std::shuffle(lv.begin(), lv.end(), rng);
      // About a third of the entries stay 0, so the compacted lists differ from the dense rows and
      // positions differ from box indices.
      for (uint32_t n = 0; n < p.N; ++n)
        if (rng() % 3 != 0) p.level[(b * p.C1() + r) * p.N + n] = distinct ? lv[n] : 1 + rng() % 12;
    }
  p.iou = 0.3f + static_cast<float>(rng() % 4) / 10;
  // Draws -1, 0, 1 or 2 and turns 0 into -1, because a limit of 0 is refused by the ops. Half of
  // the problems thus run without a limit of their own.
  p.limit = static_cast<float>(rng() % 4) - 1;
  if (p.limit == 0) p.limit = -1;
  return p;
}

template <ScoreKind K>
void against_reference(bool key_form) {
  // The seed depends only on the kind and the form, so a failing problem can be reproduced by
  // running its one test.
  std::mt19937 rng(static_cast<unsigned>(K) * 7 + key_form);
  int32_t kept_total = 0;
  for (bool dense : {false, true}) {
    if (key_form && dense) continue;
    for (uint32_t B : {1u, 2u})
      for (uint32_t R0 : {0u, 1u})
        for (int it = 0; it < 3; ++it) {
          // The 16-bit kind goes to 4000 so that scores need more than one byte. For the float
          // kinds 255 keeps every score below 1.0.
          const uint32_t top = kLevels<K> ? (K == ScoreKind::U8 ? 255 : 4000) : 255;
          // The key form is tested with ties, as its order is fixed by score, class and position.
          // The other runs use distinct levels within a class, so that their order does not depend
          // on how equal records are sorted.
          Problem p = random_problem(rng, B, R0, !key_form, top);
          p.dense = dense;
          // Threshold 0 comes first for the dense form, the case where a zero score would pass a
          // bare comparison. The later rounds use 5 to 64, which drops some of the non-zero
          // scores.
          p.thr = dense ? (it == 0 ? 0 : 5 + rng() % 60) : 0;
          if (!dense) {
            // The compacted tables hold what passes the filter's threshold.
            for (auto& l : p.level)
              if (l < p.thr) l = 0;
          }
          // Class 7 does not exist among the 4 classes. The switch moves the 8-bit lists to
          // records while no class is left out, so all candidates stay in play.
          if (K == ScoreKind::U8 && !dense && !key_form) p.bg_keep = 0.0f, p.bg_label = 7;  // records
          SCOPED_TRACE(testing::Message() << "dense " << dense << " B " << B << " R0 " << R0 << " it " << it);
          const NmsOuts want = expected<K>(p);
          for (uint32_t b = 0; b < B; ++b) kept_total += reinterpret_cast<int32_t const*>(want.count.data())[b];
          const NmsOuts got = run<K>(p, Way::OneOp);
          ASSERT_EQ(got.status, 0);
          EXPECT_EQ(got.count, want.count);
          EXPECT_EQ(got.boxes, want.boxes);
          EXPECT_EQ(got.scores, want.scores);
          EXPECT_EQ(got.labels, want.labels);
          // The other forms are compared with the one-op result, which the lines above have just
          // matched to the reference. This also compares the status, which must be 0 in each.
          EXPECT_EQ(run<K>(p, Way::DetectionOut), got);
          EXPECT_EQ(run<K>(p, Way::NoHeap), got);
          if (K != ScoreKind::F16) {
            EXPECT_EQ(run<K>(p, Way::Pipeline), got);
          }
        }
  }
  // Guards against a generator change that leaves the problems nearly empty, where all forms would
  // agree on nothing.
  EXPECT_GT(kept_total, 100);
}

TEST(MultiClassNmsReg, EightBitKeyFormAgainstTheReferenceInPinnedOrder) { against_reference<ScoreKind::U8>(true); }
TEST(MultiClassNmsReg, EightBitRecordsAgainstTheReference) { against_reference<ScoreKind::U8>(false); }
TEST(MultiClassNmsReg, SixteenBitAgainstTheReference) { against_reference<ScoreKind::U16>(false); }
TEST(MultiClassNmsReg, FloatAgainstTheReference) { against_reference<ScoreKind::F32>(false); }
TEST(MultiClassNmsReg, Float16AgainstTheReference) { against_reference<ScoreKind::F16>(false); }

// Boundary values in the tables, counts, candidate lists and parameters:
// every form gives 0 or 255, never writes past an output, and a refusal
// writes nothing.
TEST(MultiClassNmsReg, FuzzedTablesAndParametersAreRefusedOrRun) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(41, 300);
  std::mt19937 rng(plan.seed);
  // Picks a listed boundary value and shifts it by -1, 0 or +1, so both sides of each limit are
  // reached. The arithmetic may wrap, which is fine as the result is used as a 32-bit pattern.
  auto boundary = [&]() {
    return static_cast<uint32_t>(zp_test::kBoundaryValues[rng() % std::size(zp_test::kBoundaryValues)] +
                                 (rng() % 3) - 1);
  };
  uint64_t ran = 0, refused = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    // Starts from a problem that is valid in itself, so a refusal can be put down to the one to
    // three changes made below. Several changes may hit the same field, in which case the last one
    // counts.
    Problem p = random_problem(rng, 1 + rng() % 2, rng() % 2, true, 255);
    p.dense = rng() % 4 == 0;
    for (int e = 1 + rng() % 3; e > 0; --e) {
      switch (rng() % 6) {
        case 0: p.table_pokes.push_back({rng(), boundary()}); break;
        case 1: p.count_pokes.push_back({rng(), boundary()}); break;
        // Stays within the first 64 words of the select stage's output, where the candidates of
        // batch 0 begin. Only the pipeline has that list, so the other ways ignore this change.
        case 2: p.cand_pokes.push_back({rng() % 64, boundary()}); break;
        case 3: p.selector = static_cast<int32_t>(boundary()); break;
        case 4: p.r0_param = static_cast<float>(static_cast<int32_t>(boundary())); break;
        // The boxes were drawn for the shared layout. The tensor grows to N * Nc rows a batch, and
        // run fills only as many of them as there are boxes.
        default: p.shared = 0.0f; break;
      }
    }
    for (Way way : {Way::OneOp, Way::NoHeap, Way::Pipeline}) {
      zp_test::LogCapture log;
      const NmsOuts o = run<ScoreKind::U8>(p, way);
      ASSERT_TRUE(o.status == 0 || o.status == 255) << "seed " << plan.seed << " it " << it;
      (o.status == 0 ? ran : refused) += 1;
      // The outputs were filled with 0 before the run, so all zeros after a refusal means that no
      // result had been stored yet. The pipeline is left out of this check.
      if (o.status == 255 && way != Way::Pipeline) {
        for (auto const* v : {&o.boxes, &o.scores, &o.labels, &o.count})
          EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](uint8_t x) { return x == 0; })) << it;
      }
    }
  }
  // Both outcomes must be common, otherwise the test would pass while exercising one side. With
  // three ways an iteration, 300 iterations give 900 runs, and more than 75 of them must fall on
  // each side.
  EXPECT_GT(ran, plan.iterations / 4);
  EXPECT_GT(refused, plan.iterations / 4);
}

// Record-form ties (equal score and class) have no fixed order: the kept
// sets are compared, on boxes that never overlap.
TEST(MultiClassNmsReg, RecordFormTiesComparedAsSets) {
  std::mt19937 rng(5);
  for (int it = 0; it < 6; ++it) {
    Problem p = random_problem(rng, 2, it % 2, false, 12);
    // Boxes are 1 wide and 3 apart, and i runs through both batches, so the left edge alone
    // identifies a box. That is what lets kept_set recognise it from one coordinate.
    for (uint32_t i = 0; i < p.boxes.size(); ++i) p.boxes[i] = {{float(3 * i), 0, float(3 * i + 1), 1}};
    p.dense = it % 3 == 0;
    p.limit = -1;
    auto kept_set = [&](NmsOuts const& o, uint32_t b) {
      std::multiset<std::tuple<int32_t, uint32_t, float>> s;
      int32_t k;
      std::memcpy(&k, &o.count[4 * b], 4);
      for (int32_t j = 0; j < k && j < int32_t(p.S); ++j) {
        int32_t l;
        uint16_t sc;
        float x;
        std::memcpy(&l, &o.labels[(b * p.M + j) * 4], 4);
        std::memcpy(&sc, &o.scores[(b * p.M + j) * 2], 2);
        std::memcpy(&x, &o.boxes[(b * p.S + j) * 16], 4);
        s.insert({l, sc, x});
      }
      return s;
    };
    // Up to 4 * 50 = 200 candidates exist, so 400 slots and a class limit of S = 400 never cut
    // anything. With a cap in force, the order among ties would decide which boxes survive and the
    // sets could differ.
    p.M = p.S = 400;
    const NmsOuts want = expected<ScoreKind::U16>(p);
    const NmsOuts got = run<ScoreKind::U16>(p, Way::OneOp);
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(got.count, want.count);
    for (uint32_t b = 0; b < p.B; ++b) EXPECT_EQ(kept_set(got, b), kept_set(want, b)) << it;
    // The forms are compared byte for byte here, not as sets: whatever order ties take, it has to
    // be the same in all of them.
    EXPECT_EQ(run<ScoreKind::U16>(p, Way::Pipeline), got);
    EXPECT_EQ(run<ScoreKind::U16>(p, Way::NoHeap), got);
  }
}

// The 8-bit compacted lists go through records when the background switch
// is 0.0 or D = 16,384; the pipeline decides the same way.
TEST(MultiClassNmsReg, BackgroundSwitchAndWideRowsForceRecords) {
  std::mt19937 rng(9);
  for (int which = 0; which < 2; ++which) {
    Problem p = random_problem(rng, 2, 0, true, 255);
    if (which == 0) {
      p.bg_keep = 0.0f;
      p.bg_label = 2;
    } else {
      // Only the row stride grows; each row still has 50 boxes' worth of entries. The expected
      // result is therefore the one of an ordinary problem.
      p.D = 16384;
    }
    const NmsOuts got = run<ScoreKind::U8>(p, Way::OneOp);
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(got, expected<ScoreKind::U8>(p));
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::Pipeline), got);
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::NoHeap), got);
  }
}

// Ten boxes 2 wide and 3 apart, so nothing suppresses anything, and all levels 0, so nothing is
// kept until a test sets a level. level[c * 10 + n] is class c, box n, as R0 is 0.
Problem small_problem() {
  Problem p;
  p.N = 10;
  p.D = 10;
  p.Nc = 5;
  p.M = p.S = 8;
  for (uint32_t i = 0; i < 10; ++i) p.boxes.push_back({{float(3 * i), 0, float(3 * i + 2), 2}});
  p.level.assign(size_t{p.C1()} * p.N, 0);
  return p;
}

TEST(MultiClassNmsReg, EdgeList) {
  {  // label offsets: switch 0 with background 0 writes c - 1; switch 1 writes c.
    Problem p = small_problem();
    p.level[2 * 10 + 4] = 90;  // class 2, box 4
    for (float sw : {0.0f, 1.0f}) {
      p.label_switch = sw;
      const NmsOuts o = run<ScoreKind::U8>(p, Way::OneOp);
      int32_t l;
      std::memcpy(&l, &o.labels[0], 4);
      EXPECT_EQ(l, sw == 0.0f ? 1 : 2);
      EXPECT_EQ(o, expected<ScoreKind::U8>(p));
    }
  }
  {  // shared boxes 0.0 with 5 classes: class 2, box 7 is box row 37.
    Problem p = small_problem();
    p.shared = 0.0f;
    p.boxes.clear();
    // Each box starts at its own row number, so the first coordinate of the result tells which row
    // the op read. A lookup by box index alone would give 7 here.
    for (uint32_t i = 0; i < 50; ++i) p.boxes.push_back({{float(i), float(i), float(i) + 0.5f, float(i) + 0.5f}});
    p.level[2 * 10 + 7] = 40;
    const NmsOuts o = run<ScoreKind::U8>(p, Way::OneOp);
    float x[4];
    std::memcpy(x, o.boxes.data(), 16);
    EXPECT_EQ(x[0], 37.0f);
    EXPECT_EQ(o, expected<ScoreKind::U8>(p));
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::Pipeline), o);
  }
  {  // selector 2 with B = 3: every batch's counts from row 2.
    Problem p = small_problem();
    p.B = 3;
    p.selector = 2;
    std::vector<Box> bx;
    for (int b = 0; b < 3; ++b) bx.insert(bx.end(), p.boxes.begin(), p.boxes.end());
    p.boxes = bx;
    p.level.assign(size_t{3} * p.C1() * p.N, 0);
    // The three batches have 6, 4 and 2 entries in class 1, so row 2 allows two everywhere. Batch
    // 0 has levels 10 to 15 in list order and must keep 11 and 10, not its best two.
    for (uint32_t b = 0; b < 3; ++b)
      for (uint32_t n = 0; n < 6 - 2 * b; ++n) p.level[(b * p.C1() + 1) * p.N + n] = 10 + n + b;
    const NmsOuts o = run<ScoreKind::U8>(p, Way::OneOp);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o, expected<ScoreKind::U8>(p));
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::NoHeap), o);
  }
  {  // float labels and counts; limit -1 is S.
    Problem p = small_problem();
    // Ten candidates of one class meet a limit of S = 6 and M = 6, so the count is 6. With
    // PlainFloatTensor outputs the label 3 and the count 6 must be stored as floats, not as
    // integer bits.
    for (uint32_t n = 0; n < 10; ++n) p.level[3 * 10 + n] = 20 + n;
    p.M = p.S = 6;
    const NmsOuts o = run<ScoreKind::U8, PlainFloatTensor>(p, Way::OneOp);
    float l, k;
    std::memcpy(&l, &o.labels[0], 4);
    std::memcpy(&k, &o.count[0], 4);
    EXPECT_EQ(l, 3.0f);
    EXPECT_EQ(k, 6.0f);
    EXPECT_EQ(o, (expected<ScoreKind::U8, true>(p)));
    EXPECT_EQ((run<ScoreKind::U8, PlainFloatTensor>(p, Way::DetectionOut)), o);
  }
  {  // 2.9 reads as a limit of 2, -1.5 as -1 (no limit but S).
    Problem p = small_problem();
    // Five disjoint candidates in class 1, fewer than S = 8. The limit read as 2 cuts them to 2,
    // and the one read as -1 leaves all 5.
    for (uint32_t n = 0; n < 5; ++n) p.level[1 * 10 + n] = 50 + n;
    for (float lim : {2.9f, -1.5f}) {
      p.limit = lim;
      NmsOuts o = run<ScoreKind::U8>(p, Way::OneOp);
      int32_t k;
      std::memcpy(&k, &o.count[0], 4);
      EXPECT_EQ(k, lim > 0 ? 2 : 5);
    }
  }
  for (uint32_t S : {4u, 12u}) {  // S != M: min(S, M) slots a batch, nothing past them.
    Problem p = small_problem();
    p.B = 2;
    p.S = S;
    std::vector<Box> bx = p.boxes;
    p.boxes.insert(p.boxes.end(), bx.begin(), bx.end());
    p.level.assign(size_t{2} * p.C1() * p.N, 0);
    // Ten candidates per batch, in class 0 for batch 0 and class 2 for batch 1, so a mix-up of
    // batches shows in the labels. M is 8: S = 4 limits the class to 4, while S = 12 lets M stop
    // at 8 and leaves box slots 8 to 11 zero.
    for (uint32_t n = 0; n < 10; ++n) p.level[n] = p.level[(p.C1() + 2) * p.N + n] = 30 + n;
    const NmsOuts o = run<ScoreKind::U8>(p, Way::OneOp);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o, expected<ScoreKind::U8>(p));
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::Pipeline), o);
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::NoHeap), o);
  }
  {  // M = 0 keeps nothing.
    Problem p = small_problem();
    // One candidate is present, so the zero count comes from the empty output and not from a lack
    // of scores.
    p.level[5] = 9;
    p.M = p.S = 0;
    const NmsOuts o = run<ScoreKind::U8>(p, Way::OneOp);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.count, (std::vector<uint8_t>{0, 0, 0, 0}));
  }
  {  // dense threshold 0 never takes a zero score.
    Problem p = small_problem();
    // Fifty dense scores of which one is non-zero. Taking zeros at threshold 0 would fill the
    // batch up to M instead of counting 1.
    p.dense = true;
    p.level[3] = 1;
    const NmsOuts o = run<ScoreKind::U8>(p, Way::OneOp);
    int32_t k;
    std::memcpy(&k, &o.count[0], 4);
    EXPECT_EQ(k, 1);
  }
}

TEST(MultiClassNmsReg, NoBatchTouchesNothing) {
  Tensors ts;
  auto& bo = ts.make<PlainFloatTensor>({1, 0, 4, 4});
  auto& so = ts.make<QuantUint8Tensor>({1, 1, 0, 4});
  auto& lo = ts.make<Int32Tensor>({1, 1, 0, 4});
  // The count tensor keeps one element although there is no batch. It gives the test storage in
  // which a stray write would be seen.
  auto& co = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& boxes = ts.make<PlainFloatTensor>({1, 0, 4, 4});
  auto& tab = ts.make<QuantInt32Tensor>({1, 0, 2, 4});
  auto& cnt = ts.make<Int32Tensor>({1, 1, 1, 2});
  auto& form = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& iou = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& thr = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  auto& q = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // The zeroed form tensor serves twice, also as the first class row, because its zero bits read
  // as 0.0. The other scalars all share the -1.0 in q, and the run must still succeed.
  std::memset(form.raw_data(), 0, 4);
  std::memset(iou.raw_data(), 0, 4);
  *static_cast<float*>(q.raw_data()) = -1.0f;
  EXPECT_EQ((non_max_suppression_impl_reg<QuantInt32Tensor, Int32Tensor, QuantUint8Tensor, QuantUint8Tensor>(
                bo, so, lo, co, no_outputs(), boxes, tab, cnt, form, iou, thr, q, q, q, q, q, q, q,
                static_cast<Tensor const&>(form), q, no_inputs())),
            0);
  EXPECT_TRUE(untouched(co));
}

// Refusals: the error line, 255, no output written.
TEST(MultiClassNmsReg, RefusalsWriteNothing) {
  struct Case {
    char const* name;
    std::function<void(Problem&)> change;
    char const* text;
    bool select_only = false;  // refused by the pipeline's select stage alone
  };
  // Each change breaks one rule of the small problem: row 6 of a table with 5, count row 3 with
  // one batch, a count of 11 in rows of 10 entries. In the last case box 9 of class 1 needs row 9
  // * 5 + 1 = 46, but the tensor has 10 rows.
  const std::vector<Case> cases = {
      {"negative overlap", [](Problem& p) { p.iou = -0.1f; }, "IOU threshold must be >=0"},
      {"limit 0", [](Problem& p) { p.limit = 0; }, "RegularNMS: Expected at least 1 detection per class"},
      {"limit -2", [](Problem& p) { p.limit = -2; }, "RegularNMS: Expected at least 1 detection per class"},
      {"soft nms", [](Problem& p) { p.sigma = 0.5f; }, "Currently do not support soft nms", true},
      {"first class row past the table", [](Problem& p) { p.r0_param = 6; }, "first class row"},
      {"selector past the counts", [](Problem& p) { p.selector = 3; }, "entry counts table has no row"},
      {"count beyond its row", [](Problem& p) { p.count_bump = 11; }, "exceeds the"},
      {"box rows per class past the boxes", [](Problem& p) { p.shared = 0.0f; p.tensor_box_rows = 10; p.level[19] = 30; }, "box row"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p = small_problem();
    // Box 1 of class 1 would be kept in a valid run, so zero outputs show that the refusal came
    // before any result was written. In the per-class case its row is 1 * 5 + 1 = 6 and still
    // fits.
    p.level[11] = 30;
    c.change(p);
    for (Way way : {Way::OneOp, Way::NoHeap, Way::Pipeline}) {
      if (c.select_only && way != Way::Pipeline) continue;
      zp_test::LogCapture log;
      const NmsOuts o = run<ScoreKind::U8>(p, way);
      EXPECT_EQ(o.status, 255);
      EXPECT_TRUE(log.contains(c.text)) << int(way);
      for (auto const* v : {&o.boxes, &o.scores, &o.labels, &o.count})
        EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](uint8_t x) { return x == 0; }));
    }
  }
}

TEST(MultiClassNmsReg, RefusalOrderAndFileNames) {
  // All three parameters are bad at once and are repaired one at a time. Each step expects exactly
  // one message, which pins the order: overlap threshold, then limit, then soft NMS.
  Problem p = small_problem();
  p.iou = -1.0f;
  p.limit = 0;
  p.sigma = 1.0f;
  {
    zp_test::LogCapture log;
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::OneOp).status, 255);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text.rfind("non_max_supression.cc:", 0), 0u) << m[0].text;
    EXPECT_NE(m[0].text.find("::ERROR:IOU threshold must be >=0\n"), std::string::npos);
  }
  p.iou = 0.5f;
  {
    zp_test::LogCapture log;
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::OneOp).status, 255);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].text.find("RegularNMS: Expected at least 1 detection per class"), std::string::npos);
  }
  // Only sigma is bad from here on. The two blocks that follow run the same problem to show that
  // the form without heap succeeds with a message while the select stage refuses.
  p.limit = 3;
  {  // soft NMS is no refusal here: its line for the one batch
    zp_test::LogCapture log;
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::NoHeap).status, 0);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text.rfind("bbox_utils.h:", 0), 0u) << m[0].text;
  }
  {  // the select stage's own lines
    zp_test::LogCapture log;
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::Pipeline).status, 255);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "nms_score_filter:995::ERROR:Currently do not support soft nms\n");
  }
  p.sigma = 0;
  p.iou = -1;
  {
    zp_test::LogCapture log;
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::Pipeline).status, 255);
    EXPECT_EQ(log.messages().at(0).text, "nms_score_filter:991::ERROR:IOU threshold must be >=0\n");
  }
  p.iou = 0.5f;
  p.limit = -2;
  {
    zp_test::LogCapture log;
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::Pipeline).status, 255);
    EXPECT_EQ(log.messages().at(0).text,
              "nms_score_filter:1018::ERROR:RegularNMS: Expected at least 1 detection per class\n");
  }
}

// A soft-NMS sigma above 0 empties every batch of the one-op forms: one
// line per batch (bbox_utils.h), every slot zero, count 0, status 0. The
// select stage of the pipeline refuses it.
template <ScoreKind K>
void soft_nms_empties_batches() {
  // The three sigmas show that any value above 0 counts: a usual one, one so small that it would
  // barely change a score, and infinity.
  std::mt19937 rng(9);
  for (float sigma : {0.5f, 1e-30f, INFINITY}) {
    SCOPED_TRACE(sigma);
    Problem p = random_problem(rng, 3, 0, false, 40);
    // Taken before sigma is set, to prove that the problem keeps boxes without it. Otherwise the
    // zero outputs below would show nothing.
    const NmsOuts plain = run<K>(p, Way::OneOp);
    ASSERT_TRUE(std::any_of(plain.count.begin(), plain.count.end(), [](uint8_t x) { return x != 0; }));
    p.sigma = sigma;
    // A non-zero fill is essential here. Unlike a refusal, which leaves outputs alone, these forms
    // must write the zeros themselves in every slot of every batch.
    p.out_fill = 0x5A;
    for (Way way : {Way::OneOp, Way::DetectionOut, Way::NoHeap}) {
      SCOPED_TRACE(int(way));
      zp_test::LogCapture log;
      const NmsOuts o = run<K>(p, way);
      EXPECT_EQ(o.status, 0);
      for (auto const* v : {&o.boxes, &o.scores, &o.labels, &o.count})
        EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](uint8_t x) { return x == 0; }));
      auto m = log.messages();
      // Three batches, three messages, and every one of them has to be the soft-NMS line.
      ASSERT_EQ(m.size(), 3u);
      for (auto const& line : m) {
        EXPECT_EQ(line.text.rfind("bbox_utils.h:", 0), 0u) << line.text;
        EXPECT_NE(line.text.find("::ERROR:Currently do not support soft nms\n"), std::string::npos) << line.text;
      }
    }
    if constexpr (K != ScoreKind::F16) {
      zp_test::LogCapture log;
      EXPECT_EQ(run<K>(p, Way::Pipeline).status, 255);
      EXPECT_EQ(log.messages().at(0).text, "nms_score_filter:995::ERROR:Currently do not support soft nms\n");
    }
  }
  {  // without batches nothing is logged or written
    Problem p = small_problem();
    p.B = 0;
    p.boxes.clear();
    p.level.clear();
    p.sigma = 0.5f;
    zp_test::LogCapture log;
    EXPECT_EQ(run<K>(p, Way::OneOp).status, 0);
    EXPECT_TRUE(log.messages().empty());
  }
}
TEST(MultiClassNmsReg, SoftNmsEmptiesEachBatchAndSucceeds) {
  soft_nms_empties_batches<ScoreKind::U8>();
  soft_nms_empties_batches<ScoreKind::U16>();
  soft_nms_empties_batches<ScoreKind::F16>();
}

// The select stage: a batch without passing scores gets count 0 and leaves
// its block of output 0 as it was (key form, record form, dense table).
TEST(ScoreSelectReg, ABatchWithoutCandidatesLeavesItsBlockUnwritten) {
  std::mt19937 rng(13);
  // 0 is the compacted table in key form, 1 the compacted table forced into records by the
  // background switch, and 2 the dense table.
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    Problem p = random_problem(rng, 2, 0, false, 40);
    p.dense = form == 2;
    p.thr = 1;
    if (form == 1) p.bg_keep = 0.0f;  // the record form for a compacted table
    // With R0 = 0 a batch has 4 * 50 = 200 levels, so indices 200 to 399 clear batch 1 alone and
    // batch 0 keeps its candidates.
    for (uint32_t i = p.C1() * p.N; i < 2 * p.C1() * p.N; ++i) p.level[i] = 0;  // batch 1: nothing passes
    std::vector<uint8_t> lists;
    std::vector<int32_t> counts;
    p.select_lists = &lists;
    p.select_counts = &counts;
    ASSERT_EQ(run<ScoreKind::U8>(p, Way::Pipeline).status, 0);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_GT(counts[0], 0);
    EXPECT_EQ(counts[1], 0);
    const size_t block = lists.size() / 2;  // output 0 is [1, B, 2, 4 N C1 + 4]
    // Relies on new tensors being filled with kCanary, so untouched bytes still carry it. The next
    // check on batch 0's block makes sure that the pattern is not simply everywhere.
    EXPECT_TRUE(std::all_of(lists.begin() + block, lists.end(), [](uint8_t x) { return x == kCanary; }));
    EXPECT_FALSE(std::all_of(lists.begin(), lists.begin() + block, [](uint8_t x) { return x == kCanary; }));
  }
}

// Record form: the score bytes an instance does not use (13-15 for 8-bit
// levels, 14-15 for 16-bit ones) are not written; every record carries the
// block's previous bytes there. Float32 scores fill all four.
template <ScoreKind K>
void unused_score_bytes_unwritten() {
  std::mt19937 rng(29 + static_cast<unsigned>(K));
  // A record is 16 bytes with the class at byte 8 and the score from byte 12. An 8-bit score ends
  // at 13 and a 16-bit one at 14; for F32 the loop over unused bytes is empty and only the class
  // is checked.
  constexpr unsigned used = K == ScoreKind::U8 ? 13 : K == ScoreKind::U16 ? 14 : 16;
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense);
    Problem p = random_problem(rng, 2, 1, false, 40);
    p.dense = dense;
    p.thr = 1;
    if (K == ScoreKind::U8) p.bg_keep = 0.0f, p.bg_label = 9;  // records, no class skipped
    std::vector<uint8_t> lists;
    std::vector<int32_t> counts;
    p.select_lists = &lists;
    p.select_counts = &counts;
    ASSERT_EQ(run<K>(p, Way::Pipeline).status, 0);
    const size_t block = lists.size() / 2;
    for (uint32_t b = 0; b < 2; ++b) {
      ASSERT_GT(counts[b], 0);
      for (int32_t i = 0; i < counts[b]; ++i) {
        uint8_t const* rec = lists.data() + b * block + 16 * size_t(i);
        uint32_t cls;
        std::memcpy(&cls, rec + 8, 4);
        // R0 is 1 in this problem, so table rows run from 0 to 4. A record holding the table row
        // and not the class could show 4 here and fail.
        EXPECT_LT(cls, p.Nc) << "batch " << b << " record " << i;
        for (unsigned k = used; k < 16; ++k) EXPECT_EQ(rec[k], kCanary) << "batch " << b << " record " << i;
      }
    }
  }
}
TEST(ScoreSelectReg, UnusedScoreBytesOfARecordAreNotWritten) {
  unused_score_bytes_unwritten<ScoreKind::U8>();
  unused_score_bytes_unwritten<ScoreKind::U16>();
  unused_score_bytes_unwritten<ScoreKind::F32>();
}

// The post stage does not read the soft-NMS sigma (the select stage refuses
// it): a sigma above 0 there changes nothing and logs nothing.
TEST(MultiClassNmsReg, ThePostStageDoesNotReadTheSigma) {
  std::mt19937 rng(5);
  for (float sigma : {0.5f, 1.0f, INFINITY}) {
    SCOPED_TRACE(sigma);
    // Ties are fine here because both runs use the 8-bit key form, whose order is fixed.
    Problem p = random_problem(rng, 2, 0, false, 40);
    const NmsOuts want = run<ScoreKind::U8>(p, Way::OneOp);
    ASSERT_EQ(want.status, 0);
    p.post_sigma = sigma;
    zp_test::LogCapture log;
    EXPECT_EQ(run<ScoreKind::U8>(p, Way::Pipeline), want);
    // The capture starts after the first run, so it covers just the pipeline run with the changed
    // sigma.
    EXPECT_FALSE(log.contains("soft nms"));
  }
}

// The signatures of the regular NMS ops and the select stage, as the
// registration table lists them.
std::vector<std::string> table_signatures() {
  std::vector<std::string> s;
  auto add = [&](std::string name, std::vector<std::string> tails) {
    for (auto const& t : tails) s.push_back(name + " " + name.substr(3) + "@" + t);
  };
  add("q::MultiClassNms.reg",
      {"ff.fB.fi*2.t*.ff.fs.fi*2.ff.fB.t*10", "ff.fB.Fi*2.t*.ff.Fs.fi*2.ff.fB.t*10",
       "ff.fB.ff*2.t*.ff.fs.fi*2.ff.fB.t*10", "ff.fB.Ff*2.t*.ff.Fs.fi*2.ff.fB.t*10",
       "ff.fH.fi*2.t*.ff.fs.fi*2.ff.fH.t*10", "ff.fH.Fi*2.t*.ff.Fs.fi*2.ff.fH.t*10",
       "ff.fH.ff*2.t*.ff.fs.fi*2.ff.fH.t*10", "ff.fH.Ff*2.t*.ff.Fs.fi*2.ff.fH.t*10",
       "ff*2.fi*2.t*.ff.fi*3.ff.fe.t*10", "ff*2.Fi*2.t*.ff.Fi.fi*2.ff.fe.t*10", "ff.fe.fi*2.t*.ff.fi*3.ff.fe.t*10",
       "ff.fe.Fi*2.t*.ff.Fi.fi*2.ff.fe.t*10"});
  // A .tcm name is an op name of its own with its own tails. Some tails are listed under both the
  // plain name and this one, and they stay distinct because the signature includes the name.
  add("q::MultiClassNms.reg.tcm",
      {"ff.fB.Fi*2.t*.ff.Fs.fi*2.ff.fB.t*10", "ff.fB.Ff*2.t*.ff.Fs.fi*2.ff.fB.t*10",
       "ff.fH.Fi*2.t*.ff.Fs.fi*2.ff.fH.t*10", "ff.fH.Ff*2.t*.ff.Fs.fi*2.ff.fH.t*10",
       "ff*2.Fi*2.t*.ff.Fi.fi*2.ff.fe.t*10"});
  add("q::nms.reg.post",
      {"ff.fB.fi*2.t*.ff.fs.fi*2.ff.fB.t*9.fi*2.t", "ff.fB.Fi*2.t*.ff.Fs.fi*2.ff.fB.t*9.fi*2.t",
       "ff.fB.ff*2.t*.ff.fs.fi*2.ff.fB.t*9.fi*2.t", "ff.fB.Ff*2.t*.ff.Fs.fi*2.ff.fB.t*9.fi*2.t",
       "ff.fH.fi*2.t*.ff.fs.fi*2.ff.fH.t*9.fi*2.t", "ff.fH.Fi*2.t*.ff.Fs.fi*2.ff.fH.t*9.fi*2.t",
       "ff.fH.ff*2.t*.ff.fs.fi*2.ff.fH.t*9.fi*2.t", "ff.fH.Ff*2.t*.ff.Fs.fi*2.ff.fH.t*9.fi*2.t",
       "ff*2.fi*2.t*.ff.fi*3.ff.fe.t*9.fi*2.t", "ff*2.Fi*2.t*.ff.Fi.fi*2.ff.fe.t*9.fi*2.t",
       "ff.fe.fi*2.t*.ff.fi*3.ff.fe.t*9.fi*2.t"});
  add("q::nms.reg.post.tcm", {"ff.fe.Fi*2.t*.ff.Fi.fi*2.ff.fe.t*9.fi*2.t"});
  add("q::DetectionOut.NMS.reg",
      {"fB.ff.fi*2.t*.ff.fs.fi*2.ff.fB.fi.t*9", "fB.ff.Fi*2.t*.ff.Fs.fi*2.ff.fB.fi.t*9",
       "fB.ff*3.t*.ff.fs.fi*2.ff.fB.fi.t*9", "fB.ff.Ff*2.t*.ff.Fs.fi*2.ff.fB.fi.t*9",
       "fH.ff.fi*2.t*.ff.fs.fi*2.ff.fH.fi.t*9", "fH.ff*3.t*.ff.fs.fi*2.ff.fH.fi.t*9",
       "fH.ff.Fi*2.t*.ff.Fs.fi*2.ff.fH.fi.t*9", "fH.ff.Ff*2.t*.ff.Fs.fi*2.ff.fH.fi.t*9",
       "ff*2.fi*2.t*.ff.fi*3.ff.fe.fi.t*9", "ff*2.Fi*2.t*.ff.Fi.fi*2.ff.fe.fi.t*9",
       "ff*2.fi*2.t*.ff.Fi.fi*2.ff.fe.fi.t*9", "fe.ff.fi*2.t*.ff.fi*3.ff.fe.fi.t*9",
       "fe.ff.Fi*2.t*.ff.Fi.fi*2.ff.fe.fi.t*9", "fe.ff.fi*2.t*.ff.Fi.fi*2.ff.fe.fi.t*9"});
  add("q::DetectionOut.NMS.reg.tcm",
      {"fB.ff.Fi*2.t*.ff.fs.fi*2.ff.fB.fi.t*9", "fB.ff.Fi*2.t*.ff.Fs.fi*2.ff.fB.fi.t*9",
       "fB.ff.Ff*2.t*.ff.fs.fi*2.ff.fB.fi.t*9", "fB.ff.Ff*2.t*.ff.Fs.fi*2.ff.fB.fi.t*9",
       "fH.ff.Ff*2.t*.ff.Fs.fi*2.ff.fH.fi.t*9", "fH.ff.Fi*2.t*.ff.Fs.fi*2.ff.fH.fi.t*9",
       "ff*2.Fi*2.t*.ff.fi*3.ff.fe.fi.t*9", "ff*2.Fi*2.t*.ff.Fi.fi*2.ff.fe.fi.t*9",
       "fe.ff.Fi*2.t*.ff.Fi.fi*2.ff.fe.fi.t*9"});
  add("q::d.nms.reg.noheap",
      {"fB.ff.fi*2.ff*4.t*.ff.fs.fi*2.ff.fB.fi.t*9", "fB.ff.Fi*2.ff*4.t*.ff.Fs.fi*2.ff.fB.fi.t*9",
       "fB.ff*7.t*.ff.fs.fi*2.ff.fB.fi.t*9", "fB.ff.Ff*2.ff*4.t*.ff.Fs.fi*2.ff.fB.fi.t*9",
       "fH.ff.fi*2.ff*4.t*.ff.fs.fi*2.ff.fH.fi.t*9", "fH.ff*7.t*.ff.fs.fi*2.ff.fH.fi.t*9",
       "fH.ff.Fi*2.ff*4.t*.ff.Fs.fi*2.ff.fH.fi.t*9", "fH.ff.Ff*2.ff*4.t*.ff.Fs.fi*2.ff.fH.fi.t*9",
       "ff*2.fi*2.ff*4.t*.ff.fi*3.ff.fe.fi.t*9", "ff*2.Fi*2.ff*4.t*.ff.Fi.fi*2.ff.fe.fi.t*9",
       "ff*2.fi*2.ff*4.t*.ff.Fi.fi*2.ff.fe.fi.t*9", "fe.ff.fi*2.ff*4.t*.ff.fi*3.ff.fe.fi.t*9",
       "fe.ff.Fi*2.ff*4.t*.ff.Fi.fi*2.ff.fe.fi.t*9", "fe.ff.fi*2.ff*4.t*.ff.Fi.fi*2.ff.fe.fi.t*9"});
  add("q::d.nms.reg.noheap.tcm",
      {"fB.ff.Fi*2.ff*4.t*.ff.fs.fi*2.ff.fB.fi.t*9", "fB.ff.Fi*2.ff*4.t*.ff.Fs.fi*2.ff.fB.fi.t*9",
       "fB.ff.Ff*2.ff*4.t*.ff.fs.fi*2.ff.fB.fi.t*9", "fB.ff.Ff*2.ff*4.t*.ff.Fs.fi*2.ff.fB.fi.t*9",
       "fH.ff.Ff*2.ff*4.t*.ff.Fs.fi*2.ff.fH.fi.t*9", "fH.ff.Fi*2.ff*4.t*.ff.Fs.fi*2.ff.fH.fi.t*9",
       "ff*2.Fi*2.ff*4.t*.ff.fi*3.ff.fe.fi.t*9", "ff*2.Fi*2.ff*4.t*.ff.Fi.fi*2.ff.fe.fi.t*9",
       "fe.ff.Fi*2.ff*4.t*.ff.Fi.fi*2.ff.fe.fi.t*9"});
  add("q::ScoreSelect.reg", {"fi*2.ff.fs.fi*2.ff.fB.t*6", "fi*2.ff.Fs.fi*2.ff.fB.t*6", "fi*2.ff.fs.fi*2.ff.fH.t*6",
                             "fi*2.ff.Fs.fi*2.ff.fH.t*6", "fi*2.ff.fi*3.ff.fe.t*6", "fi*2.ff.Fi.fi*2.ff.fe.t*6"});
  return s;
}

// Two names with four tails each and then four tails for the plain .tcm name make 12. The question
// mark is a literal part of the second name and is carried into its signature.
std::vector<std::string> mask_signatures() {
  std::vector<std::string> s;
  for (std::string n : {"q::d.nms.reg.noheap.mask.sarncoarse", "q::d.nms.reg.noheap.mask.sarncoarse.tcm?"})
    for (std::string t : {"fB.ff.fi*2.ff*4.t*.ff.fB.fi*2.ff.fi.t*9", "fB.ff.Fi*2.ff*4.t*.ff.FB.Fi*2.ff.fi.t*9",
                          "fB.ff*7.t*.ff.fB.fi*2.ff.fi.t*9", "fB.ff.Ff*2.ff*4.t*.ff.FB.Fi*2.ff.fi.t*9"})
      s.push_back(n + " " + n.substr(3) + "@" + t);
  const std::string n = "q::d.nms.reg.noheap.mask.sarncoarse.tcm";
  for (std::string t : {"fB.ff.Fi*2.ff*4.t*.ff.fB.Fi*2.ff.fi.t*9", "fB.ff.Fi*2.ff*4.t*.ff.FB.Fi*2.ff.fi.t*9",
                        "fB.ff.Ff*2.ff*4.t*.ff.fB.Fi*2.ff.fi.t*9", "fB.ff.Ff*2.ff*4.t*.ff.FB.Fi*2.ff.fi.t*9"})
    s.push_back(n + " " + n.substr(3) + "@" + t);
  return s;
}

TEST(MultiClassNmsRegSignatures, TheRegistryHoldsTheTableAndNoPlacementNeighbour) {
  trisk::register_builtin_ops();
  // A multiset, so an implementation registered twice fails the comparison. The set named every
  // collects signatures from all op files, which the search for neighbours at the end needs.
  std::multiset<std::string> got;
  std::set<std::string> every;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    const bool ours = path == "detection/non_max_supression_reg.cpp" || path == "detection/nms_score_select.cpp" ||
                      path == "detection/non_max_supression_mask.cpp";
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      every.insert(sig);
      if (!ours) continue;
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + sig);
      EXPECT_EQ(std::string(rec->impls[i].tag, rec->impls[i].tag_len), "core");
      if (path != "detection/nms_score_select.cpp") {
        EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x52u) << sig;
      }
    }
  }
  std::vector<std::string> table = table_signatures();
  for (auto const& m : mask_signatures()) table.push_back(m);
  EXPECT_EQ(got, std::multiset<std::string>(table.begin(), table.end()));
  std::set<std::string> listed;
  for (auto const& t : table) listed.insert(t.substr(t.find(' ') + 1));
  // The 6 select signatures and the 75 of the NMS ops (12 + 5 + 11 + 1 + 14 + 9 + 14 + 9), plus
  // the mask ones. Since listed is a set, a match also proves that no signature occurs twice in
  // the table.
  EXPECT_EQ(listed.size(), 6u + 75u + mask_signatures().size());
  for (auto const& s : listed) {
    const size_t at = s.find('@');
    for (size_t i = at + 1; i < s.size(); ++i) {
      // Only a tag's first letter may be switched: the one right after @ or after a dot. Each
      // variant changes a single tag, and if it is not in the table it must not be registered by
      // any op file.
      if ((s[i] != 'f' && s[i] != 'F') || (i != at + 1 && s[i - 1] != '.')) continue;
      if (s[i] == 'f' && i + 1 < s.size() && s[i + 1] == '*') continue;
      std::string n = s;
      n[i] = s[i] == 'f' ? 'F' : 'f';
      if (!listed.count(n)) {
        EXPECT_EQ(every.count(n), 0u) << n;
      }
    }
  }
}

// One node through the exported interface: features of ranks 2 to 4 follow
// the kept boxes, slots past the count keep their contents; a node one
// input short is refused at load; a refusal adds the wrapper's line.
TEST(MultiClassNmsRegGraphs, FeaturesAndLoadAndFatalLine) {
  const std::vector<float> bx = {0, 0, 2, 2, 0, 0, 2, 1.9f, 5, 5, 6, 6, 8, 8, 9, 9};
  // Class 0: boxes 0 (50), 1 (40, overlaps 0); class 1: box 2 (60), box 3 (10).
  const std::vector<uint32_t> tab = {0u << 8 | 50, 1u << 8 | 40, 0, 2u << 8 | 60, 3u << 8 | 10, 0};
  auto inputs = [&](float iou) {
    std::vector<OpTensor> in = {
        tensor("ff", {1, 1, 4, 4}, bytes_of(bx)),
        tensor("fs", {1, 1, 2, 3}, bytes_of(tab)),
        tensor("fi", {1, 1, 1, 2}, bytes_of(std::vector<int32_t>{2, 2})),
        tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{0})),
        tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{iou})),
        tensor("fB", {1, 1, 1, 1}, {0}),
    };
    // In order: limit, label switch, background label, background kept, shared boxes, eta, sigma,
    // first class row and count selector. Together with the six tensors above they make the 15
    // fixed inputs.
    for (float v : {-1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, -1.0f})
      in.push_back(tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{v})));
    return in;
  };
  const std::string sig = "MultiClassNms.reg@ff.fB.fi*2.t*.ff.fs.fi*2.ff.fB.t*10";
  OpRunner runner;
  runner.variadic = true;
  // Kept: box 2 (class 1), box 0 (class 0), box 3 (class 1); box 1 suppressed.
  for (unsigned rank : {2u, 3u, 4u}) {
    SCOPED_TRACE(rank);
    auto in = inputs(0.5f);
    // The feature input is [1, N, A, W] (batch 0, box row, a, w).
    const std::vector<uint32_t> fin = {1, 4, rank >= 3 ? 2u : 1u, rank >= 4 ? 3u : 1u};
    // Lower ranks are expressed with trailing dimensions of 1, so the element count is 4, 8 or 24.
    // The values 1, 2, 3 and so on are all different and identify the row they were copied from.
    std::vector<float> fi(4 * fin[2] * fin[3]);
    std::iota(fi.begin(), fi.end(), 1.0f);
    in.push_back(tensor("ff", fin, bytes_of(fi)));
    const std::vector<uint32_t> fout = {1, 5, fin[2], fin[3]};
    std::vector<OpTensor> outs = {result("ff", {1, 1, 5, 4}), result("fB", {1, 1, 1, 5}), result("fi", {1, 1, 1, 5}),
                                  result("fi", {1, 1, 1, 1}), result("ff", fout)};
    auto f = runner.run(sig, in, outs, 4);
    ASSERT_EQ(f.load, 0);
    ASSERT_EQ(f.status, 0);
    const uint32_t per = fin[2] * fin[3];
    // Box rows in the order they are kept, by scores 60, 50 and 10. With 6 values a row, output
    // element 0 must be fi[2 * 6] = 13. The two slots past the count are not checked here.
    const uint32_t rows[3] = {2, 0, 3};
    for (uint32_t j = 0; j < 3; ++j)
      for (uint32_t e = 0; e < per; ++e) {
        float v;
        std::memcpy(&v, &f.elements[(j * per + e) * 4], 4);
        EXPECT_EQ(v, fi[rows[j] * per + e]) << j << " " << e;
      }
    // The runner returns the elements of one chosen output per run, so the graph runs again to
    // read the count at index 3.
    auto c = runner.run(sig, in, outs, 3);
    EXPECT_EQ(c.elements, bytes_of(std::vector<int32_t>{3}));
  }
  {
    zp_test::LogCapture log;
    auto in = inputs(0.5f);
    // Drops the last fixed input. The signature accepts extra inputs at its end but not fewer than
    // it names, so the load itself has to fail.
    in.pop_back();
    auto r = runner.run(sig, in, {result("ff", {1, 1, 5, 4}), result("fB", {1, 1, 1, 5}), result("fi", {1, 1, 1, 5}),
                                  result("fi", {1, 1, 1, 1})},
                        3);
    EXPECT_NE(r.load, 0);
    EXPECT_TRUE(log.contains("VariadicOp inputs/outputs mismatch"));
  }
  {
    zp_test::LogCapture log;
    auto r = runner.run(sig, inputs(-0.5f),
                        {result("ff", {1, 1, 5, 4}), result("fB", {1, 1, 1, 5}), result("fi", {1, 1, 1, 5}),
                         result("fi", {1, 1, 1, 1})},
                        3);
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(low_byte(r.status), 255u);
    auto m = log.messages();
    // The op logs its own reason first and the wrapper adds its line after it, hence at least two
    // messages.
    ASSERT_GE(m.size(), 2u);
    EXPECT_NE(m[0].text.find("IOU threshold must be >=0"), std::string::npos);
    EXPECT_TRUE(log.contains("Fatal error in call_with_parms function"));
  }
}

// The mask chain: scores [1, B, N, C1] through the transposing mask op and
// the coarse mask op into the mask-driven NMS; beside it the form without
// heap over compacted lists of the very leaf bits (its key form).
struct MaskProblem {
  uint32_t B = 1, N = 100, C1 = 4, R0 = 0, M = 60;
  // Stored with the class as the fastest index, box by box; the mask op transposes this to one row
  // per class. The score of class c, box n, batch b is at (b * N + n) * C1 + c.
  std::vector<uint8_t> scores;  // B · N · C1
  std::vector<Box> boxes;       // B · N
  float thr = 150.0f, bg_keep = 1.0f, bg_label = 0.0f, sigma = 0.0f, limit = -1.0f;
  // Leaf bits set after the mask op (b, class row, box), for boxes past N.
  std::vector<std::array<uint32_t, 3>> extra_bits;
  // Leaf bits set after the coarse mask is made (the masks disagree).
  std::vector<std::array<uint32_t, 3>> late_bits;
};

struct MaskResult {
  NmsOuts mask, noheap;
  bool spare_untouched = false;
};

MaskResult run_mask_chain(MaskProblem const& p) {
  Tensors ts;
  // One leaf word holds 32 boxes and one coarse word stands for 128 leaf words. 5000 boxes need
  // 157 leaf words and 2 coarse words for each class.
  const uint32_t W = (p.N + 31) / 32, E = (W + 127) / 128;
  auto& in = ts.make<QuantUint8Tensor>({1, p.B, p.N, p.C1});
  std::memcpy(in.raw_data(), p.scores.data(), p.scores.size());
  auto& th = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(th.raw_data()) = p.thr;
  auto& tr = ts.make<QuantUint8Tensor>({1, p.B, p.C1, p.N});
  auto& leaf = ts.make<Int32Tensor>({1, p.B, p.C1, W});
  auto& scratch = ts.make<Int32Tensor_TCM>({1, 1, 1, 4096});
  EXPECT_EQ((transpose_score_filter_mask_runtime<true, QuantUint8Tensor, Int32Tensor, Int32Tensor_TCM,
                                                 QuantUint8Tensor>(tr, leaf, scratch, in, th, trisk::OsS(1))),
            0);
  auto* lw = static_cast<uint32_t*>(leaf.raw_data());
  // These bits go in before the coarse mask is made, so it takes them into account. The late bits
  // are set after it, which is the only way to make the two masks disagree.
  for (auto const& x : p.extra_bits) lw[(x[0] * p.C1 + x[1]) * W + x[2] / 32] |= 1u << (x[2] % 32);
  auto& coarse = ts.make<Int32Tensor>({1, p.B, p.C1, E});
  EXPECT_EQ((score_filter_mask_coarse<Int32Tensor, Int32Tensor>(coarse, leaf, trisk::OsS(1))), 0);
  for (auto const& x : p.late_bits) lw[(x[0] * p.C1 + x[1]) * W + x[2] / 32] |= 1u << (x[2] % 32);
  auto& boxes = ts.make<PlainFloatTensor>({1, p.B, p.N, 4});
  for (size_t i = 0; i < p.boxes.size(); ++i) std::memcpy(static_cast<float*>(boxes.raw_data()) + 4 * i, p.boxes[i].p, 16);
  auto& iou = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(iou.raw_data()) = 0.45f;
  auto& lim = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(lim.raw_data()) = static_cast<int32_t>(p.limit);
  auto scalar = [&](float v) -> PlainFloatTensor& {
    auto& x = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(x.raw_data()) = v;
    return x;
  };
  Tensor const& q1 = scalar(1);
  Tensor const& q2 = scalar(p.bg_label);
  Tensor const& q3 = scalar(p.bg_keep);
  Tensor const& q4 = scalar(1);
  // A decay is passed, but the overlap threshold is 0.45. Under the rule used by the reference
  // above, it starts below 0.5 and so would not shrink.
  Tensor const& q5 = scalar(0.9f);
  Tensor const& q6 = scalar(p.sigma);
  Tensor const& q7 = scalar(static_cast<float>(p.R0));
  Tensor const& q8 = scalar(-1);
  MaskResult r;
  // Both ways get fresh outputs and working storage, so neither sees the other's data. They share
  // the leaf mask, the transposed scores and the parameters, which makes any difference one of the
  // candidate walk.
  for (int way = 0; way < 2; ++way) {
    auto& so = ts.make<QuantUint8Tensor>({1, 1, p.B, p.M});
    auto& bo = ts.make<PlainFloatTensor>({1, p.B, p.M, 4});
    auto& lo = ts.make<Int32Tensor>({1, 1, p.B, p.M});
    auto& co = ts.make<Int32Tensor>({1, 1, 1, p.B});
    for (Tensor* x : {static_cast<Tensor*>(&bo), static_cast<Tensor*>(&so), static_cast<Tensor*>(&lo),
                      static_cast<Tensor*>(&co)})
      std::memset(x->raw_data(), 0, x->total_storage_bytes());
    const uint32_t d3 = p.N * p.C1 + 1;
    auto& s4 = ts.make<PlainFloatTensor>({1, 1, 2, d3});
    auto& s5 = ts.make<PlainFloatTensor>({1, 1, 1, 4 * p.M});
    auto& s6 = ts.make<PlainFloatTensor>({1, 1, 1, p.C1});
    auto& s7 = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    NmsOuts& o = way == 0 ? r.mask : r.noheap;
    if (way == 0) {
      o.status = d_nms_reg_noheap_mask<QuantUint8Tensor, Int32Tensor, Int32Tensor>(
          so, bo, lo, co, s4, s5, s6, s7, no_outputs(), boxes, tr, leaf, coarse, iou, lim, q1, q2, q3, q4, q5, q6, q7,
          q8, no_inputs());
      r.spare_untouched = untouched(s7);
    } else {
      auto& tab = ts.make<QuantInt32Tensor>({1, p.B, p.C1, p.N});
      auto& cnt = ts.make<Int32Tensor>({1, 1, p.B, p.C1});
      auto& form = ts.make<Int32Tensor>({1, 1, 1, 1});
      auto& sthr = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
      std::memset(form.raw_data(), 0, 4);
      auto* t = static_cast<uint32_t*>(tab.raw_data());
      auto const* sc = static_cast<uint8_t const*>(tr.raw_data());
      // Turns the leaf bits into compacted lists, box index ascending. Box 3 with score 200
      // becomes 3 << 8 | 200 = 968. Bits from N on are never looked at, so the lists also define
      // what the mask form has to ignore.
      for (uint32_t row = 0; row < p.B * p.C1; ++row) {
        uint32_t j = 0;
        for (uint32_t x = 0; x < p.N; ++x)
          if (lw[row * W + x / 32] >> (x % 32) & 1) t[row * p.N + j++] = x << 8 | sc[row * p.N + x];
        static_cast<int32_t*>(cnt.raw_data())[row] = static_cast<int32_t>(j);
      }
      o.status = d_nms_reg_noheap<QuantInt32Tensor, Int32Tensor, QuantUint8Tensor, QuantUint8Tensor>(
          so, bo, lo, co, s4, s5, s6, s7, no_outputs(), boxes, tab, cnt, form, iou, sthr, lim, q1, q2, q3, q4, q5, q6,
          q7, q8, no_inputs());
    }
    o.boxes = bytes(bo);
    o.scores = bytes(so);
    o.labels = bytes(lo);
    o.count = bytes(co);
  }
  return r;
}

MaskProblem mask_problem(std::mt19937& rng, uint32_t B, uint32_t N, uint32_t C1) {
  MaskProblem p;
  p.B = B;
  p.N = N;
  p.C1 = C1;
  p.scores.assign(size_t{B} * N * C1, 0);
  // Per class: empty, a few boxes in one stretch (the guided walk), or dense.
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t c = 0; c < C1; ++c) {
      // The kinds differ in how many leaf words are in use, which is what steers the mask op
      // between its two walks. A stretch starting within 5 boxes of the end is simply shorter.
      const uint32_t kind = rng() % 3, at = rng() % N;
      for (uint32_t n = 0; n < N; ++n) {
        const bool on = kind == 2 ? rng() % 4 == 0 : kind == 1 && n >= at && n < at + 5;
        // Chosen scores are 151 to 250 and the others at most 149. None equals the threshold of
        // 150, so the data does not depend on how equality is treated.
        p.scores[(size_t{b} * N + n) * C1 + c] = static_cast<uint8_t>(on ? 151 + rng() % 100 : rng() % 150);
      }
    }
  std::uniform_real_distribution<float> u(0.0f, 40.0f);
  for (uint32_t i = 0; i < B * N; ++i) {
    const float x = u(rng), y = u(rng);
    p.boxes.push_back({{x, y, x + 1 + u(rng) / 8, y + 1 + u(rng) / 8}});
  }
  return p;
}

TEST(NmsRegMask, TheMaskChainEqualsTheKeyFormWithoutHeap) {
  std::mt19937 rng(77);
  struct Shape {
    uint32_t B, N, C1;
  };
  // The sizes sit around word borders: 129 boxes use a fifth leaf word for a single box, 33
  // classes pass 32, and 5000 boxes need a second coarse word.
  for (Shape sh : {Shape{1, 100, 1}, Shape{2, 129, 4}, Shape{1, 300, 33}, Shape{1, 300, 130}, Shape{2, 5000, 3},
                   Shape{1, 5000, 40}}) {
    SCOPED_TRACE(testing::Message() << "N " << sh.N << " classes " << sh.C1);
    MaskProblem p = mask_problem(rng, sh.B, sh.N, sh.C1);
    p.M = 200;
    p.limit = sh.C1 > 10 ? 3.0f : -1.0f;
    // With 100 boxes the leaf row has 4 words, or 128 bits, so bits 100 and 127 exist in storage
    // without a box behind them.
    if (sh.N == 100) p.extra_bits = {{0, 0, 100}, {0, 0, 127}};  // past N: ignored
    const MaskResult r = run_mask_chain(p);
    ASSERT_EQ(r.mask.status, 0);
    EXPECT_EQ(r.mask, r.noheap);
    EXPECT_TRUE(r.spare_untouched);
    int32_t k;
    std::memcpy(&k, r.mask.count.data(), 4);
    EXPECT_GT(k, 0);
  }
}

// A leaf bit the coarse mask does not flag: the guided walk (few flagged
// leaf words) never reads it, the full walk (many) does.
TEST(NmsRegMask, TheGuidedWalkReadsOnlyFlaggedLeafWords) {
  for (bool dense : {false, true}) {
    MaskProblem p;
    p.N = 5000;
    p.C1 = 1;
    p.scores.assign(5000, 0);
    for (uint32_t n = 0; n < 5000; ++n)
      if (dense ? n % 3 == 0 : n >= 10 && n < 14) p.scores[n] = 200;
    p.scores[4000] = 0;
    for (uint32_t n = 0; n < 5000; ++n) {
      // Boxes never overlap, so each candidate that is read adds exactly one to the count. The
      // 2000 slots exceed the 1667 candidates of the dense case, so no cap hides the extra one.
      const float x = 3.0f * float(n);
      p.boxes.push_back({{x, 0, x + 1, 1}});
    }
    p.M = 2000;
    const MaskResult plain = run_mask_chain(p);
    // Box 4000 sits in leaf word 125, far from boxes 10 to 13 of the sparse case. Its score is 0
    // in both cases, so it counts through its leaf bit alone.
    p.late_bits = {{0, 0, 4000}};
    const MaskResult late = run_mask_chain(p);
    ASSERT_EQ(late.mask.status, 0);
    int32_t k0, k1;
    std::memcpy(&k0, plain.mask.count.data(), 4);
    std::memcpy(&k1, late.mask.count.data(), 4);
    EXPECT_EQ(k1, dense ? k0 + 1 : k0) << dense;
  }
}

TEST(NmsRegMask, EdgeCasesAndRefusals) {
  std::mt19937 rng(3);
  {  // background kept 0.0 with background label 3: class 3 gives no key.
    MaskProblem p = mask_problem(rng, 1, 129, 6);
    // Class 3 gets the highest score on every box and would be kept first if it were not skipped.
    // Checking the labels of the kept slots is then a strong test.
    for (uint32_t n = 0; n < p.N; ++n) p.scores[n * 6 + 3] = 250;
    p.bg_keep = 0.0f;
    p.bg_label = 3;
    const MaskResult r = run_mask_chain(p);
    ASSERT_EQ(r.mask.status, 0);
    auto const* l = reinterpret_cast<int32_t const*>(r.mask.labels.data());
    int32_t k;
    std::memcpy(&k, r.mask.count.data(), 4);
    EXPECT_GT(k, 0);
    for (int32_t j = 0; j < k; ++j) EXPECT_NE(l[j], 3);
  }
  struct Case {
    uint32_t N, C1;
    float sigma;
    char const* text;
  };
  // The two size cases keep the other dimension at 1, so each limit is met by itself: 16384 boxes,
  // or 1024 class rows. The key layout in the graph test below has 14 bits for the position and 10
  // for the class.
  for (Case c : {Case{16384, 1, 0.0f, "RegularNMS mask: too many classes or boxes"},
                 Case{1, 1024, 0.0f, "RegularNMS mask: too many classes or boxes"},
                 Case{100, 2, 0.1f, "Currently do not support soft nms"}}) {
    SCOPED_TRACE(c.text);
    MaskProblem p = mask_problem(rng, 1, c.N, c.C1);
    p.sigma = c.sigma;
    zp_test::LogCapture log;
    const MaskResult r = run_mask_chain(p);
    EXPECT_EQ(r.mask.status, 255);
    EXPECT_TRUE(log.contains(c.text));
    for (auto const* v : {&r.mask.boxes, &r.mask.scores, &r.mask.labels, &r.mask.count})
      EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](uint8_t x) { return x == 0; }));
  }
}

// The mask form's soft-NMS refusal is its own line (file
// non_max_supression.cc), one line before anything is written.
TEST(NmsRegMask, SoftNmsIsRefusedWithTheOpsOwnLine) {
  std::mt19937 rng(4);
  MaskProblem p = mask_problem(rng, 2, 100, 3);
  p.sigma = 0.1f;
  zp_test::LogCapture log;
  const MaskResult r = run_mask_chain(p);
  EXPECT_EQ(r.mask.status, 255);
  // The chain runs the form without heap beside it, which has its own line.
  std::vector<std::string> soft;
  // The form without heap logs one line for each of the two batches and those are filtered out by
  // their prefix. The single line left shows that the mask form refuses once for the whole call.
  for (auto const& m : log.messages())
    if (m.text.find("Currently do not support soft nms") != std::string::npos &&
        m.text.rfind("bbox_utils.h:", 0) != 0)
      soft.push_back(m.text);
  ASSERT_EQ(soft.size(), 1u);
  EXPECT_EQ(soft[0].rfind("non_max_supression.cc:", 0), 0u) << soft[0];
  EXPECT_NE(soft[0].find("::ERROR:Currently do not support soft nms\n"), std::string::npos) << soft[0];
}

// Every regular signature in a serialized graph over one small problem
// (class 0: boxes 0 (50), 1 (40, overlapping 0), 3 (30); class 1: boxes 1
// and 2 (60)): four kept, five candidates from the select stage.
TEST(MultiClassNmsRegGraphs, EveryRegistrationFromItsSignature) {
  const std::vector<float> bx = {0, 0, 2, 2, 0, 0, 2, 1.9f, 5, 5, 6, 6, 8, 8, 9, 9};
  // Pairs of box and score. Box 1 is suppressed by box 0 in class 0 but kept in class 1, because
  // only boxes of the same class are compared.
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> lists = {{{0, 50}, {1, 40}, {3, 30}},
                                                                         {{1, 60}, {2, 60}}};
  std::vector<std::string> rows = table_signatures();
  for (auto const& m : mask_signatures()) rows.push_back(m);
  OpRunner runner;
  for (auto const& row : rows) {
    const std::string sig = row.substr(row.find(' ') + 1);
    SCOPED_TRACE(sig);
    const std::string name = sig.substr(0, sig.find('@'));
    // The input list, the output count and the order of outputs all follow from the op name, so a
    // new op name has to fit one of these tests or its inputs will be built wrongly.
    const bool select = name == "ScoreSelect.reg", post = name.rfind("nms.reg.post", 0) == 0;
    const bool mask = name.find("mask") != std::string::npos, noheap = name.rfind("d.nms", 0) == 0;
    const bool dout = noheap || name.rfind("DetectionOut", 0) == 0;
    const SignatureTags tags = signature_tags(sig, select ? 2 : noheap ? 8 : 4, !select);
    std::vector<std::string> const& outs = tags.outs;
    std::vector<std::string> const& ins = tags.ins;
    auto f32 = [](float v) { return bytes_of(std::vector<float>{v}); };
    auto i32 = [](std::vector<int32_t> v) { return bytes_of(v); };
    // The score kind: 8-bit, 16-bit, float16 entries with float or float16 scores out.
    const std::string thr_tag = mask ? "fB" : ins[5];
    const std::string so_tag = select ? "" : outs[dout ? 0 : 1];
    const unsigned shift = thr_tag == "fB" ? 8 : 16;
    auto score_bits = [&](uint32_t v) -> uint32_t {
      return thr_tag == "fe" ? Float16(static_cast<float>(v) / 100.0f).bits() : v;
    };
    std::vector<OpTensor> in;
    in.push_back(tensor(ins[0], {1, 1, 4, 4}, bytes_of(bx)));
    size_t k = 1;
    if (mask) {
      // The same two classes as one score per box: 50, 40, 0, 30 and 0, 60, 60, 0. The leaf masks
      // 1011 and 0110 in binary mark boxes 0, 1, 3 and boxes 1, 2, and each coarse word flags the
      // only leaf word.
      in.push_back(tensor(ins[k++], {1, 1, 2, 4}, {50, 40, 0, 30, 0, 60, 60, 0}));
      in.push_back(tensor(ins[k++], {1, 1, 2, 1}, i32({0b1011, 0b0110})));
      in.push_back(tensor(ins[k++], {1, 1, 2, 1}, i32({1, 1})));
      in.push_back(tensor(ins[k++], {1, 1, 1, 1}, f32(0.5f)));
    } else {
      std::vector<uint32_t> entries(6, 0);
      for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t j = 0; j < lists[c].size(); ++j) entries[c * 3 + j] = lists[c][j].first << shift | score_bits(lists[c][j].second);
      in.push_back(tensor(ins[k++], {1, 1, 2, 3}, bytes_of(entries)));
      in.push_back(tensor(ins[k++], {1, 1, 1, 2}, i32({3, 2})));
      in.push_back(tensor(ins[k++], {1, 1, 1, 1}, i32({0})));
      in.push_back(tensor(ins[k++], {1, 1, 1, 1}, f32(0.5f)));
      // The threshold is 0 in whatever width its tag has, one byte for fB and more for the others.
      in.push_back(tensor(ins[k++], {1, 1, 1, 1}, std::vector<uint8_t>(element_bytes(thr_tag), 0)));
    }
    // Parameters in list order (the select stage takes six of them).
    const std::vector<float> params = select ? std::vector<float>{-1, 0, 1, 0, 0, -1}
                                             : std::vector<float>{-1, 1, 0, 1, 1, 1, 0, 0, -1};
    // The tag goes along with the value because the limit slot is an fi tensor in the DetectionOut
    // and d.nms signatures, whereas the others declare it as t.
    for (float v : params) in.push_back(param_tensor(ins[k++], v));
    if (post) {
      // The select stage's list: keys (8-bit, compacted, background kept) or records.
      const std::array<std::array<uint32_t, 4>, 5> recs = {
          {{1, 0, 1, 60}, {2, 1, 1, 60}, {0, 0, 0, 50}, {1, 1, 0, 40}, {3, 2, 0, 30}}};
      std::vector<int32_t> cand;
      for (auto const& r : recs) {
        if (thr_tag == "fB") {
          // Score from bit 24, class from bit 14, position in the list below that. Score 60, class
          // 1, position 0 is 1006649344. The box index r[0] is not in the key, so the post op has
          // to look it up in the table.
          cand.push_back(static_cast<int32_t>(r[3] << 24 | r[2] << 14 | r[1]));
          continue;
        }
        uint32_t s = score_bits(r[3]);
        // With float scores out, a record carries the score as float32, so the float16 bits are
        // widened first. The other kinds put their score bits into the record unchanged.
        if (so_tag == "ff") {
          const float f = static_cast<float>(Float16::from_bits(static_cast<uint16_t>(s)));
          std::memcpy(&s, &f, 4);
        }
        cand.insert(cand.end(), {int32_t(r[0]), int32_t(r[1]), int32_t(r[2]), static_cast<int32_t>(s)});
      }
      // Five records of four words fill the 20 exactly. The key form uses five words and the rest
      // is zero, so one tensor shape serves both.
      cand.resize(20, 0);
      in.push_back(tensor(ins[k++], {1, 1, 1, 20}, i32(cand)));
      in.push_back(tensor(ins[k++], {1, 1, 1, 1}, i32({5})));
    }
    // Every input named by the signature must have been supplied. This catches a signature that
    // was split wrongly before the runner reports something harder to read.
    ASSERT_EQ(k, ins.size());
    std::vector<OpTensor> results;
    // Index of the count output, the one value compared for every signature. The select op has
    // just two outputs and its count is the second.
    unsigned stored = 3;
    if (select) {
      results = {result(outs[0], {1, 1, 2, 20}), result(outs[1], {1, 1, 1, 1})};
      stored = 1;
    } else {
      results = detection_results(outs, dout, 5);
      if (noheap)
        for (auto d : std::vector<std::vector<uint32_t>>{{1, 1, 2, 32}, {1, 1, 1, 32}, {1, 1, 1, 8}, {1, 1, 1, 1}})
          results.push_back(result("ff", d));
    }
    runner.variadic = !select;
    auto r = runner.run(sig, in, results, stored);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // Select reports all five entries because it only gathers candidates. The NMS ops report four,
    // as box 1 of class 0 overlaps box 0 by 0.95 and the threshold is 0.5.
    const int32_t want = select ? 5 : 4;
    EXPECT_EQ(r.elements, count_bytes(outs[stored], want));
  }
}

}  // namespace
}  // namespace nms_multiclass_reg_test

}  // namespace ops_int_test

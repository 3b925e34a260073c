// Float16 fast multi-class NMS against a scalar model of its steps written
// here (best class by a walk over the considered columns, the threshold as a
// half, filter, descending sort, greedy suppression with inter > thr x union
// and the decay of the threshold, output rows and padding): ties, eta, one
// and several classes per anchor, skipped and excluded columns, the edge
// list, every refusal with its line and the outputs untouched, features,
// the DetectionOut order and every registered signature through a graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/detection/fp16_nms_fast.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/ops/detection/nms_multiclass_common.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_nms_fast_test {
namespace {

using namespace fp16_values;

// One call's operands, held once per batch row after row. The model, the direct calls and the
// graph runs are all built from it, so they see the same data.
struct Problem {
  uint32_t B = 1, N = 0, Q = 0;
  std::vector<float> boxes;      // B x N x 4
  std::vector<uint16_t> scores;  // B x N x Q
  float iou = 0.5f, thr = 0.0f;
  // M is the number of classes wanted per anchor, -1 for all of them. With bg at 0 the first G + 1
  // columns are skipped, and T further columns are excluded. A list of 0 picks another anchor's
  // class list, eta below 1 lowers the IoU threshold, and any sigma used here other than 0 is
  // refused.
  float M = 1, bg = 1, G = 0, list = 1, eta = 1, sigma = 0, T = 0;
  // Rows per batch for boxes, scores and classes. With one class per anchor, R or S below L is
  // refused.
  uint32_t R = 0, S = 0, L = 0;
};

// Scores are held as float values whatever type the op wrote, so one expected result serves both
// output types. The comparison is exact, element by element.
struct Outs {
  std::vector<float> boxes;     // B x R x 4
  std::vector<float> scores;    // B x S, as values
  std::vector<int32_t> classes; // B x L
  std::vector<int32_t> count;   // B
  bool operator==(Outs const&) const = default;
};
// Marks for elements nobody wrote, outside the values these tests produce. The model starts from
// them and read_back puts them in for canaries, so a write too many or too few shows as a
// difference.
constexpr float kUnset = -12345.0f;
constexpr int32_t kUnsetI = -777;

// The model of the steps, in single precision as the op's rule states.
bool suppresses(float const* a, float const* j, float thr) {
  // Sorting the corners on each axis makes the result independent of which two opposite corners a
  // box gives.
  const float lo0a = std::min(a[0], a[2]), hi0a = std::max(a[0], a[2]);
  const float lo1a = std::min(a[1], a[3]), hi1a = std::max(a[1], a[3]);
  const float lo0j = std::min(j[0], j[2]), hi0j = std::max(j[0], j[2]);
  const float lo1j = std::min(j[1], j[3]), hi1j = std::max(j[1], j[3]);
  const float area_a = (hi0a - lo0a) * (hi1a - lo1a), area_j = (hi0j - lo0j) * (hi1j - lo1j);
  const float ilo0 = std::max(lo0a, lo0j), ihi0 = std::min(hi0a, hi0j);
  const float ilo1 = std::max(lo1a, lo1j), ihi1 = std::min(hi1a, hi1j);
  // Boxes that only touch do not overlap, and a box without area neither suppresses nor is
  // suppressed. NaN coordinates can pass these comparisons, but then the last comparison is false.
  if (ilo0 >= ihi0 || ilo1 >= ihi1 || area_a <= 0 || area_j <= 0) return false;
  const float inter = (ihi0 - ilo0) * (ihi1 - ilo1);
  // The grouping is part of the rule: in single precision another order could round differently
  // and flip a box close to the threshold.
  const float uni = (area_a + area_j) - inter;
  const float lim = thr * uni;
  // Strictly greater, so a box exactly at the threshold stays: inter 2, union 4 and threshold 0.5
  // compare 2 > 2.
  return inter > lim;
}

// Puts NaN below every number. Without it the comparison would not be a valid ordering and the
// sort of the classes would be undefined.
double order_value(uint16_t h) { return nan16(h) ? -1e300 : value16(h); }

// Expects parameters that the op accepts: at least one considered column and one class per anchor.
// Refusals are not modelled. The outputs start as unset, and what the steps do not write stays so.
Outs model(Problem const& p) {
  Outs o;
  o.boxes.assign(p.B * p.R * 4, kUnset);
  o.scores.assign(p.B * p.S, kUnset);
  o.classes.assign(p.B * p.L, kUnsetI);
  o.count.assign(p.B, kUnsetI);
  // With bg = 0 and G = 0 one column is skipped; with any other bg none is, whatever G holds.
  const int32_t F = p.bg == 0 ? int32_t(p.G) + 1 : 0, T = int32_t(p.T);
  // Q = 6, T = 2 and F = 1 leave K = 3 considered columns.
  const int32_t K = int32_t(p.Q) - T - F;
  const int32_t Mp = int32_t(p.M) == -1 ? int32_t(p.Q) - T : int32_t(p.M);
  // Asking for more classes than are considered is cut down to K. In the example above M = -1 asks
  // for 4 and gets 3, and the considered columns start at col0 = 3.
  const uint32_t P = uint32_t(std::min(K, Mp)), col0 = uint32_t(F + T);
  // A NaN threshold stays NaN (round16 models finite and infinite values only).
  const double h = std::isnan(p.thr) ? NAN : value16(round16(p.thr));
  for (uint32_t b = 0; b < p.B; ++b) {
    // The class c counts from the first considered column, and the classes written to the output
    // count the same way.
    auto score = [&](uint32_t a, uint32_t c) { return p.scores[(b * p.N + a) * p.Q + col0 + c]; };
    std::vector<std::vector<uint32_t>> lists(p.N);
    std::vector<uint16_t> best(p.N);
    for (uint32_t a = 0; a < p.N; ++a) {
      if (P == 1) {
        double bv = -INFINITY;
        uint32_t pos = 0;
        // Strictly greater keeps the lowest column among equal scores. NaN never wins, and if
        // nothing beats minus infinity the position stays 0.
        for (uint32_t c = 0; c < uint32_t(K); ++c)
          if (value16(score(a, c)) > bv) bv = value16(score(a, c)), pos = c;
        lists[a] = {pos};
      } else {
        std::vector<uint32_t> r(K);
        std::iota(r.begin(), r.end(), 0u);
        // The stable sort keeps the lower column first among equal scores, in line with the walk
        // above.
        std::stable_sort(r.begin(), r.end(),
                         [&](uint32_t x, uint32_t y) { return order_value(score(a, x)) > order_value(score(a, y)); });
        lists[a] = r;
      }
      // Filtering and sorting of anchors use this one score, also when several classes are written
      // per anchor.
      best[a] = score(a, lists[a][0]);
    }
    std::vector<uint32_t> cand;
    for (uint32_t a = 0; a < p.N; ++a) {
      const double v = value16(best[a]);
      // At threshold 0 a score must be positive, so 0 and -0 drop out; otherwise equality passes.
      // A positive threshold that rounds to a half of zero takes the first branch. A NaN threshold
      // takes the second and lets nothing through.
      if (h == 0 ? v > 0 : v >= h) cand.push_back(a);
    }
    // No NaN is left after the filter, so plain values can be compared. Equal scores keep the
    // anchor order.
    std::stable_sort(cand.begin(), cand.end(),
                     [&](uint32_t x, uint32_t y) { return value16(best[x]) > value16(best[y]); });
    // The class capacity limits the selection. With L = 0 the loop below stops before its first
    // comparison.
    const uint32_t limit = std::min<uint32_t>(p.L, cand.size());
    std::vector<uint32_t> sel;
    // Set once per batch: a threshold lowered for one candidate stays lowered for the candidates
    // after it.
    float thr = p.iou;
    for (uint32_t a : cand) {
      if (sel.size() == limit) break;
      bool sup = false;
      // From the newest kept box back to the oldest. The order matters with eta, because each
      // comparison that does not suppress lowers the threshold for the next.
      for (size_t j = sel.size(); j-- > 0;) {
        if (suppresses(&p.boxes[(b * p.N + a) * 4], &p.boxes[(b * p.N + sel[j]) * 4], thr)) {
          sup = true;
          break;
        }
        // Lowering stops once the threshold is 0.5 or less: 0.7 with eta 0.9 goes to 0.63, 0.567,
        // 0.5103 and 0.4593, then stays. A NaN threshold fails the comparison and is left as it
        // is.
        if (p.eta < 1 && thr > 0.5f) thr = thr * p.eta;
      }
      if (!sup) sel.push_back(a);
    }
    auto box_row = [&](uint32_t row, uint32_t a) {
      // The four numbers are copied as given, without sorting the corners.
      for (int i = 0; i < 4; ++i) o.boxes[(b * p.R + row) * 4 + i] = p.boxes[(b * p.N + a) * 4 + i];
    };
    if (P == 1) {
      for (uint32_t k = 0; k < sel.size(); ++k) {
        box_row(k, sel[k]);
        o.classes[b * p.L + k] = int32_t(lists[sel[k]][0]);
        o.scores[b * p.S + k] = float(value16(best[sel[k]]));
      }
      // The unused rows are zeroed as far as the boxes go. Classes and scores end earlier when L
      // or S is below R.
      for (uint32_t k = sel.size(); k < p.R; ++k) {
        for (int i = 0; i < 4; ++i) o.boxes[(b * p.R + k) * 4 + i] = 0;
        if (k < p.L) o.classes[b * p.L + k] = 0;
        if (k < p.S) o.scores[b * p.S + k] = 0;
      }
    } else {
      // Selected anchor k takes rows k * P to k * P + P - 1. There is no padding here, so the rows
      // after the last anchor stay unset.
      for (uint32_t k = 0; k < sel.size(); ++k) {
        const uint32_t a = sel[k];
        // With the flag at 0 the list comes from anchor a / K: for K = 4, anchor 7 uses the class
        // order of anchor 1. The scores below are still those of anchor 7, so they need not come
        // out in descending order.
        auto const& list = lists[p.list == 0.0f ? a / uint32_t(K) : a];
        for (uint32_t c = 0; c < P; ++c) {
          const uint32_t row = k * P + c;
          // Leaves only this anchor's classes, but later anchors start at still higher rows and
          // stop at once.
          if (row >= p.R) break;
          box_row(row, a);
          if (row < p.L) o.classes[b * p.L + row] = int32_t(list[c]);
          if (row < p.S) o.scores[b * p.S + row] = float(value16(score(a, list[c])));
        }
      }
    }
    // Counts anchors, not rows, and is not reduced when rows were cut off at R.
    o.count[b] = int32_t(sel.size());
  }
  return o;
}

// Direct calls over test-owned tensors (canaries where nothing is written).
struct Direct {
  Tensors ts;
  PlainFloatTensor* bo;
  Tensor* so;
  Int32Tensor *co, *no;
};

// Makes a one-element operand: converted to an integer for an Int32Tensor, otherwise stored as the
// float's four bytes.
template <class T>
T& scalar(Tensors& ts, float v) {
  auto& t = ts.make<T>({1, 1, 1, 1});
  if constexpr (std::is_same_v<T, Int32Tensor>) {
    *static_cast<int32_t*>(t.raw_data()) = int32_t(v);
  } else {
    std::memcpy(t.raw_data(), &v, 4);
  }
  return t;
}

// Reads element i in the width of the output type and widens a half to float, which loses nothing.
template <class TOut>
float score_at(TOut& t, uint32_t i) {
  if constexpr (std::is_same_v<TOut, PlainFloatTensor>) {
    float f;
    std::memcpy(&f, static_cast<uint8_t const*>(t.raw_data()) + 4 * i, 4);
    return f;
  } else {
    uint16_t h;
    std::memcpy(&h, static_cast<uint8_t const*>(t.raw_data()) + 2 * i, 2);
    return float(value16(h));
  }
}

// Reads back what was written; elements still holding the canary read as unset.
template <class TOut>
Outs read_back(Problem const& p, PlainFloatTensor& bo, TOut& so, Int32Tensor& co, Int32Tensor& no) {
  Outs o;
  auto const* bb = static_cast<uint8_t const*>(bo.raw_data());
  for (uint32_t i = 0; i < p.B * p.R * 4; ++i) {
    uint32_t w;
    std::memcpy(&w, bb + 4 * i, 4);
    float f;
    std::memcpy(&f, &w, 4);
    // Compared as a bit pattern, since the canary bytes also form a valid float.
    o.boxes.push_back(w == 0xA5A5A5A5u ? kUnset : f);
  }
  const uint32_t sz = std::is_same_v<TOut, PlainFloatTensor> ? 4 : 2;
  auto const* sb = static_cast<uint8_t const*>(so.raw_data());
  for (uint32_t i = 0; i < p.B * p.S; ++i) {
    bool canary = true;
    // A score is unset only if each of its bytes, two or four, is still the canary.
    for (uint32_t k = 0; k < sz; ++k) canary = canary && sb[sz * i + k] == kCanary;
    o.scores.push_back(canary ? kUnset : score_at(so, i));
  }
  auto ints = [](Int32Tensor& t, uint32_t n) {
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < n; ++i) {
      int32_t x;
      std::memcpy(&x, static_cast<uint8_t const*>(t.raw_data()) + 4 * i, 4);
      v.push_back(uint32_t(x) == 0xA5A5A5A5u ? kUnsetI : x);
    }
    return v;
  };
  o.classes = ints(co, p.B * p.L);
  o.count = ints(no, p.B);
  return o;
}

// Builds the tensors, makes one call and copies the results out before the tensors go out of
// scope. Either result pointer may be null to skip that part; untouched_all is true only if all
// four outputs are as they were made.
template <class TOut>
GraphStatus run_direct(Problem const& p, Outs* got, bool* untouched_all = nullptr) {
  Tensors ts;
  auto& boxes = ts.make<PlainFloatTensor>({1, p.B, p.N, 4});
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!p.boxes.empty()) std::memcpy(boxes.raw_data(), p.boxes.data(), p.boxes.size() * 4);
  auto& scores = ts.make<PlainFloat16Tensor>({1, p.B, p.N, p.Q});
  if (!p.scores.empty()) std::memcpy(scores.raw_data(), p.scores.data(), p.scores.size() * 2);
  auto& iou = scalar<PlainFloatTensor>(ts, p.iou);
  auto& thr = scalar<PlainFloatTensor>(ts, p.thr);
  // From here on the order is the op's parameter order. The fourth of the eight scalars has no
  // field in Problem and is passed as 0.
  auto& p4 = scalar<PlainFloatTensor>(ts, p.M);
  auto& p5 = scalar<PlainFloatTensor>(ts, p.bg);
  auto& p6 = scalar<PlainFloatTensor>(ts, p.G);
  auto& p7 = scalar<PlainFloatTensor>(ts, 0);
  auto& p8 = scalar<PlainFloatTensor>(ts, p.list);
  auto& p9 = scalar<PlainFloatTensor>(ts, p.eta);
  auto& p10 = scalar<PlainFloatTensor>(ts, p.sigma);
  auto& p11 = scalar<PlainFloatTensor>(ts, p.T);
  auto& bo = ts.make<PlainFloatTensor>({1, p.B, p.R, 4});
  auto& so = ts.make<TOut>({1, 1, p.B, p.S});
  auto& co = ts.make<Int32Tensor>({1, 1, p.B, p.L});
  auto& no = ts.make<Int32Tensor>({1, 1, 1, p.B});
  const GraphStatus s = non_max_suppression_impl_fast_fp<PlainFloat16Tensor, Int32Tensor, TOut>(
      bo, so, co, no, Vector<Tensor*>(nullptr, 0), boxes, scores, iou, thr, p4, p5, p6, p7, p8, p9, p10, p11,
      Vector<Tensor const*>(nullptr, 0));
  if (got) *got = read_back(p, bo, so, co, no);
  if (untouched_all) *untouched_all = untouched(bo) && untouched(so) && untouched(co) && untouched(no);
  return s;
}

// Runs the problem with float and with float16 scores output against the same model. Equality
// holds for both because the output scores are input halves passed on.
void expect_model(Problem const& p, char const* what) {
  const Outs want = model(p);
  Outs got;
  ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0) << what;
  EXPECT_EQ(got, want) << what;
  ASSERT_EQ(run_direct<PlainFloat16Tensor>(p, &got), 0) << what;
  EXPECT_EQ(got, want) << what << " (float16 scores)";
}

// Random boxes in a small field (many overlaps), scores with ties.
Problem random_problem(uint32_t seed, uint32_t B, uint32_t N, uint32_t Q) {
  std::mt19937 rng(seed);
  Problem p;
  p.B = B, p.N = N, p.Q = Q;
  for (uint32_t i = 0; i < B * N; ++i) {
    // All coordinates are multiples of 1/4 and below 14, so extents, areas and unions are exact in
    // float, and only the product with the threshold can round.
    const float x = float(rng() % 40) / 4, y = float(rng() % 40) / 4;
    const float w = float(1 + rng() % 16) / 4, h = float(1 + rng() % 16) / 4;
    // Corner order varies.
    if (rng() % 2)
      p.boxes.insert(p.boxes.end(), {x, y, x + w, y + h});
    else
      p.boxes.insert(p.boxes.end(), {x + w, y + h, x, y});
  }
  // Eight entries with 0.5 (0x3800) in twice, drawn many times over, make ties common; the zero
  // entry exercises the rule for threshold 0.
  const uint16_t pool[] = {0x3800, 0x3A00, 0x3C00, 0x3400, 0x2E66, 0x0000, 0x3B33, 0x3800};
  for (uint32_t i = 0; i < B * N * Q; ++i) p.scores.push_back(pool[rng() % std::size(pool)]);
  // Equal capacities, so the size checks pass until a test changes one of them.
  p.R = p.S = p.L = 12;
  return p;
}

// Takes any number of boxes, the count coming from the coordinates, with one class each and room
// for four rows.
Problem two_boxes(std::vector<float> boxes, std::vector<uint16_t> scores, float iou) {
  Problem p;
  p.N = uint32_t(boxes.size() / 4), p.Q = 1, p.boxes = boxes, p.scores = scores, p.iou = iou;
  p.R = p.S = p.L = 4;
  return p;
}

TEST(Fp16NmsFastModel, OneClassPerAnchorWithTiesAndTwoBatches) {
  Problem p = random_problem(1, 2, 40, 5);
  p.iou = 0.4f, p.thr = 0.3f;
  p.R = 14;  // two padding rows past L
  expect_model(p, "P = 1");
  // Now each positive score passes and only the zeros of the pool drop out.
  p.thr = 0.0f;
  expect_model(p, "P = 1, threshold 0");
}

TEST(Fp16NmsFastModel, EtaLowersTheThresholdAfterEachNonSuppressingComparison) {
  for (uint32_t seed = 10; seed < 16; ++seed) {
    Problem p = random_problem(seed, 1, 60, 3);
    p.iou = 0.7f, p.eta = 0.9f, p.thr = 0.2f, p.L = p.R = p.S = 30;
    expect_model(p, "eta 0.9 at 0.7");
    // The same boxes with eta 1, so the threshold stays at 0.7 throughout.
    Problem fixed = p;
    fixed.eta = 1.0f;
    expect_model(fixed, "eta 1");
  }
  // A kept, B disjoint (the threshold falls to 0.63 after comparing B with A,
  // to 0.567 after comparing C with B), C overlapping A by 0.65: suppressed
  // with the decay, kept without it.
  Problem p = two_boxes({0, 0, 10, 10, 20, 0, 30, 10, 0, 0, 10, 6.5f}, {0x3C00, 0x3B33, 0x3A00}, 0.7f);
  p.eta = 0.9f;
  Outs got;
  ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
  EXPECT_EQ(got.count, std::vector<int32_t>{2});
  EXPECT_EQ(got, model(p));
  p.eta = 1.0f;
  ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
  // Without lowering, C against A compares 65 > 0.7 * 100, which is false, so all three stay.
  EXPECT_EQ(got.count, std::vector<int32_t>{3});
}

TEST(Fp16NmsFastModel, SeveralClassesPerAnchorAndTheClassListFlag) {
  // With four classes and no skipped columns these give P = 2, 3 and 4.
  for (float M : {2.0f, 3.0f, -1.0f}) {
    Problem p = random_problem(20, 2, 30, 4);
    p.M = M, p.iou = 0.5f, p.thr = 0.25f, p.R = p.S = p.L = 16;
    expect_model(p, "P > 1");
    p.list = 0.0f;
    expect_model(p, "P > 1, the class list of anchor a / K");
    p.list = 1.0f;
    // For P = 3 the first anchor fills rows 0 to 2 and the second rows 3 and 4, losing its third
    // class. R is below L here, which is accepted with several classes per anchor.
    p.R = 5;  // rows stop at R
    expect_model(p, "P > 1, R = 5");
  }
}

TEST(Fp16NmsFastModel, SkippedAndExcludedColumns) {
  Problem p = random_problem(30, 1, 30, 6);
  // Six columns less one: K = 5, read from column 1.
  p.bg = 0, p.G = 0;  // F = 1
  p.thr = 0.25f;
  expect_model(p, "F = 1, P = 1");
  // Now K = 3 and the considered columns start at 3.
  p.T = 2;
  expect_model(p, "F = 1, T = 2, P = 1");
  p.M = 2;
  expect_model(p, "F = 1, T = 2, P = 2");
  // K = 4 from column 2, as G no longer counts.
  p.bg = 1;  // the flag set: no skipped column
  expect_model(p, "F = 0, T = 2, P = 2");
}

// The edge cases: one check each against the model and the stated outcome.
TEST(Fp16NmsFastModel, TheEdgeList) {
  Outs got;
  {
    // No score passes: count 0, every row padded.
    Problem p = two_boxes({0, 0, 1, 1, 2, 2, 3, 3}, {0x3400, 0x3000}, 0.5f);
    p.thr = 0.5f;
    ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
    EXPECT_EQ(got.count, std::vector<int32_t>{0});
    // Four rows of four coordinates, all zeroed and not merely left alone.
    EXPECT_EQ(got.boxes, std::vector<float>(16, 0.0f));
    EXPECT_EQ(got.classes, std::vector<int32_t>(4, 0));
    EXPECT_EQ(got.scores, std::vector<float>(4, 0.0f));
    EXPECT_EQ(got, model(p));
  }
  {
    // Threshold 0 rejects zero scores; a score equal to the threshold passes.
    Problem p = two_boxes({0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, {0x0000, 0x8000, 0x3800}, 0.5f);
    // Of 0, -0 and 0.5 only the last is above 0.
    ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
    EXPECT_EQ(got.count, std::vector<int32_t>{1});
    p.thr = 0.5f;
    ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
    EXPECT_EQ(got.count, std::vector<int32_t>{1});
    EXPECT_EQ(got.scores[0], 0.5f);
    EXPECT_EQ(got, model(p));
  }
  {
    // IoU exactly at the threshold (2 / 4): both kept; just below it: one.
    Problem p = two_boxes({0, 0, 3, 1, 1, 0, 4, 1}, {0x3C00, 0x3800}, 0.5f);
    ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
    EXPECT_EQ(got.count, std::vector<int32_t>{2});
    // The limit becomes 0.49 * 4 = 1.96, and the intersection of 2 exceeds it.
    p.iou = 0.49f;
    ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
    EXPECT_EQ(got.count, std::vector<int32_t>{1});
  }
  {
    // A zero-area box is never suppressed and never suppresses.
    Problem p = two_boxes({1, 0, 1, 5, 0, 0, 2, 2, 0, 0, 2, 2.1f}, {0x3C00, 0x3A00, 0x3800}, 0.1f);
    ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
    // The flat box and the first square stay. The second square overlaps the first by 4 / 4.2, far
    // above 0.1, and goes.
    EXPECT_EQ(got.count, std::vector<int32_t>{2});
    EXPECT_EQ(got.boxes[0], 1.0f);
    EXPECT_EQ(got.boxes[5], 0.0f);
    EXPECT_EQ(got, model(p));
  }
  {
    // Corner order inside a box does not change the result.
    Problem a = random_problem(40, 1, 30, 2), b = a;
    for (uint32_t i = 0; i < b.N; ++i) {
      // The axes are swapped separately: the first in all boxes, the second in every third, so
      // both opposite corner pairs occur.
      std::swap(b.boxes[4 * i], b.boxes[4 * i + 2]);
      if (i % 3 == 0) std::swap(b.boxes[4 * i + 1], b.boxes[4 * i + 3]);
    }
    Outs ga, gb;
    ASSERT_EQ(run_direct<PlainFloatTensor>(a, &ga), 0);
    ASSERT_EQ(run_direct<PlainFloatTensor>(b, &gb), 0);
    // The boxes themselves are not compared, because the output keeps the corner order of the
    // input and differs here.
    EXPECT_EQ(ga.count, gb.count);
    EXPECT_EQ(ga.classes, gb.classes);
    EXPECT_EQ(ga.scores, gb.scores);
  }
  {
    // M = -1 gives P = K.
    Problem p = random_problem(41, 1, 10, 3);
    // Ten anchors with three classes each need at most 30 rows, so no row is cut off.
    p.M = -1, p.R = p.S = p.L = 30;
    const Outs o = model(p);
    ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
    EXPECT_EQ(got, o);
    for (int32_t k = 0; k < o.count[0]; ++k)  // three rows per anchor, classes a permutation
      EXPECT_EQ(o.classes[3 * k] + o.classes[3 * k + 1] + o.classes[3 * k + 2], 3);
  }
  {
    // L = 0: nothing selected, count 0, the box rows padded.
    Problem p = random_problem(42, 1, 10, 2);
    p.L = 0, p.R = 3, p.S = 3;
    ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
    EXPECT_EQ(got.count, std::vector<int32_t>{0});
    EXPECT_EQ(got.boxes, std::vector<float>(12, 0.0f));
    EXPECT_EQ(got, model(p));
  }
  {
    // NaN scores never pass; a NaN box never suppresses.
    Problem p = two_boxes({0, 0, 2, 2, NAN, 0, 2, 2, 0, 0, 2, 2}, {0x7E00, 0x3C00, 0x3800}, 0.1f);
    ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
    // The first box drops out for its NaN score. The NaN box stays and does not suppress the
    // third, although their other coordinates agree.
    EXPECT_EQ(got.count, std::vector<int32_t>{2});
  }
  {
    // A NaN threshold passes the checks. IoU NaN: no comparison suppresses,
    // so the three identical boxes are all kept; the model agrees.
    Problem p = two_boxes({0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2}, {0x3C00, 0x3A00, 0x3800}, NAN);
    for (float eta : {1.0f, 0.5f}) {
      // With eta 0.5 a NaN threshold is not above 0.5 either, so it is not lowered and the result
      // is the same.
      p.eta = eta;
      zp_test::LogCapture log(0);
      ASSERT_EQ(run_direct<PlainFloatTensor>(p, &got), 0);
      EXPECT_EQ(got.count, std::vector<int32_t>{3});
      EXPECT_EQ(got, model(p));
      EXPECT_TRUE(log.messages().empty());
    }
    // Score threshold NaN: no score is at or above it, every row padded.
    Problem q = random_problem(43, 2, 10, 3);
    q.thr = NAN;
    zp_test::LogCapture log(0);
    ASSERT_EQ(run_direct<PlainFloat16Tensor>(q, &got), 0);
    EXPECT_EQ(got.count, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(got.boxes, std::vector<float>(2 * 12 * 4, 0.0f));
    EXPECT_EQ(got, model(q));
    // Several classes per anchor have no padding, so the model expects unset elements here where
    // the case above expects zeros.
    q.M = 2;  // several classes per anchor: no row written
    expect_model(q, "score threshold NaN, P = 2");
    EXPECT_TRUE(log.messages().empty());
  }
}

// One broken problem: a name for failure messages, a piece of the log line it must cause, and the
// operands.
struct Refusal {
  const char* what;
  const char* line;
  Problem p;
};

// Each check: its line, 255, and no output written.
TEST(Fp16NmsFastRefusals, EachCheckLogsItsLineAndWritesNothing) {
  Problem base = random_problem(50, 1, 8, 3);
  std::vector<Refusal> cases;
  // Each case starts from the valid base and changes it, so the expected line can only come from
  // that change.
  auto with = [&](const char* what, const char* line, auto f) {
    Problem p = base;
    f(p);
    cases.push_back({what, line, p});
  };
  with("iou < 0", "IOU threshold must be >=0", [](Problem& p) { p.iou = -0.1f; });
  with("score < 0", "Score threshold must be >=0", [](Problem& p) { p.thr = -0.1f; });
  // With both thresholds negative the IoU line must appear, which fixes the order of the two
  // checks.
  with("both, iou first", "IOU threshold must be >=0", [](Problem& p) { p.thr = -1, p.iou = -1; });
  with("soft nms", "Currently do not support soft nms", [](Problem& p) { p.sigma = 0.5f; });
  with("M = 0", "FastNMS Expected at least 1 category per anchor", [](Problem& p) { p.M = 0; });
  with("M = -2", "FastNMS Expected at least 1 category per anchor", [](Problem& p) { p.M = -2; });
  with("K = 0", "FastNMS Expected at least 1 category per anchor", [](Problem& p) { p.T = 3; });
  // Six skipped columns out of three give K = -3, so the count has to be signed to be caught.
  with("K < 0", "FastNMS Expected at least 1 category per anchor", [](Problem& p) { p.bg = 0, p.G = 5; });
  with("R < L", "cannot hold", [](Problem& p) { p.R = p.L - 1; });
  with("S < L", "cannot hold", [](Problem& p) { p.S = p.L - 1; });
  for (auto const& c : cases) {
    for (bool f16 : {false, true}) {
      zp_test::LogCapture log(0);
      // Starts false so that the check below depends on the call having filled it in.
      bool clean = false;
      const GraphStatus s = f16 ? run_direct<PlainFloat16Tensor>(c.p, nullptr, &clean)
                                : run_direct<PlainFloatTensor>(c.p, nullptr, &clean);
      EXPECT_EQ(s, 255) << c.what;
      EXPECT_TRUE(clean) << c.what;
      EXPECT_TRUE(log.contains(c.line)) << c.what;
    }
  }
  // Feature inputs without outputs.
  {
    Tensors ts;
    auto& feat = ts.make<PlainFloatTensor>({1, 8, 1, 1});
    // One feature input against an empty list of feature outputs; the other operands are valid.
    Tensor const* fin[1] = {&feat};
    auto& boxes = ts.make<PlainFloatTensor>({1, 1, 8, 4});
    std::memcpy(boxes.raw_data(), base.boxes.data(), 128);
    auto& scores = ts.make<PlainFloat16Tensor>({1, 1, 8, 3});
    std::memcpy(scores.raw_data(), base.scores.data(), 48);
    auto& one = scalar<PlainFloatTensor>(ts, 1), &zero = scalar<PlainFloatTensor>(ts, 0);
    auto& iou = scalar<PlainFloatTensor>(ts, 0.5f);
    auto& bo = ts.make<PlainFloatTensor>({1, 1, 12, 4});
    auto& so = ts.make<PlainFloatTensor>({1, 1, 1, 12});
    auto& co = ts.make<Int32Tensor>({1, 1, 1, 12});
    auto& no = ts.make<Int32Tensor>({1, 1, 1, 1});
    zp_test::LogCapture log(0);
    EXPECT_EQ((non_max_suppression_impl_fast_fp<PlainFloat16Tensor, Int32Tensor, PlainFloatTensor>(
                  bo, so, co, no, Vector<Tensor*>(nullptr, 0), boxes, scores, iou, zero, one, one, zero, zero, one,
                  one, zero, zero, Vector<Tensor const*>(fin, 1))),
              255);
    EXPECT_TRUE(log.contains("Must have same number of in/out features"));
    EXPECT_TRUE(untouched(bo) && untouched(so) && untouched(co) && untouched(no));
  }
}

// ---- Through the exported interface ----

std::vector<OpTensor> graph_inputs(Problem const& p, std::string const& scores_tag, bool dout) {
  std::vector<OpTensor> in = {tensor("ff", {1, p.B, p.N, 4}, bytes_of(p.boxes)),
                              tensor(scores_tag, {1, p.B, p.N, p.Q}, bytes_of(p.scores)),
                              tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{p.iou})),
                              tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{p.thr}))};
  // DetectionOut takes the class count as an integer tensor and MultiClassNms as a float. The
  // remaining scalars are floats in both.
  in.push_back(dout ? tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{int32_t(p.M)}))
                    : tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{p.M})));
  // In the op's parameter order, with 0 for the scalar that Problem does not hold.
  for (float v : {p.bg, p.G, 0.0f, p.list, p.eta, p.sigma, p.T})
    in.push_back(tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{v})));
  for (auto& t : in) t.constant = true;
  return in;
}

// The registered op name with its "q::" prefix, and the signature by which the runner finds the
// implementation.
struct Sig {
  std::string op, sig;
};
// Derived from the implementations' operand types.
std::vector<Sig> all_signatures() {
  std::vector<Sig> v;
  // Runs of one tag written "tag*n", as the registration writes them.
  auto codes = [](std::vector<std::string> const& tags) {
    std::string r;
    for (size_t i = 0; i < tags.size();) {
      size_t j = i;
      while (j < tags.size() && tags[j] == tags[i]) ++j;
      // A run of equal tags becomes one entry with its length: ff, fe, fi, fi gives "ff.fe.fi*2".
      // The tag "t*" carries its own star and stands for itself.
      r += (r.empty() ? "" : ".") + tags[i] + (j - i > 1 ? "*" + std::to_string(j - i) : "");
      i = j;
    }
    return r;
  };
  auto mc = [&](std::string op, std::string s, std::string c, std::string o) {
    std::vector<std::string> t = {"ff", o, c, c, "t*", "ff", s, "ff", "ff"};
    // Nine open tags follow the thresholds; the first of them is the class count.
    t.insert(t.end(), 9, "t");
    // The signature uses the op name without its three-character "q::" prefix.
    v.push_back({op, op.substr(3) + "@" + codes(t)});
  };
  auto dn = [&](std::string op, std::string s, std::string c, std::string o) {
    // Scores come before boxes here, and the class count is fixed to "fi", which leaves eight open
    // tags instead of nine.
    std::vector<std::string> t = {o, "ff", c, c, "t*", "ff", s, "ff", "ff", "fi"};
    t.insert(t.end(), 8, "t");
    v.push_back({op, op.substr(3) + "@" + codes(t)});
  };
  mc("q::MultiClassNms.fast", "fe", "fi", "ff");
  mc("q::MultiClassNms.fast", "Fe", "fi", "ff");
  mc("q::MultiClassNms.fast", "fe", "fi", "fe");
  mc("q::MultiClassNms.fast", "Fe", "fi", "fe");
  for (std::string c : {"fi", "Fi"}) {
    mc("q::MultiClassNms.fast.tcm", "Fe", c, "fe");
    // The float-score ".tcm" row lost its first tags: its scores output is
    // not the boxes output's "ff" (that pair keeps "ff*2"), so it is "Ff".
    mc("q::MultiClassNms.fast.tcm", "Fe", c, "Ff");
    dn("q::DetectionOut.NMS.fast", "fe", c, "fe");
    dn("q::DetectionOut.NMS.fast", "Fe", c, "fe");
    dn("q::DetectionOut.NMS.fast.tcm", "Fe", c, "fe");
  }
  dn("q::DetectionOut.NMS.fast", "fe", "fi", "ff");
  dn("q::DetectionOut.NMS.fast", "Fe", "Fi", "ff");
  return v;
}

TEST(Fp16NmsFastSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  std::set<std::string> want;
  for (auto const& s : all_signatures()) want.insert(s.op + " " + s.sig);
  // Sixteen distinct entries: a duplicate in the list above would vanish in the set and show here.
  EXPECT_EQ(want.size(), 16u);
  // Two signatures written out in full check the tag folding itself, not only that both lists
  // agree.
  EXPECT_TRUE(want.count("q::MultiClassNms.fast MultiClassNms.fast@ff.fe.fi*2.t*.ff.fe.ff*2.t*9"));
  EXPECT_TRUE(want.count("q::MultiClassNms.fast MultiClassNms.fast@ff*2.fi*2.t*.ff.fe.ff*2.t*9"));
  EXPECT_EQ(registered_in("detection/fp16_nms_fast.cpp"), want);
}

float out_score(std::vector<uint8_t> const& e, uint32_t i, bool f16) {
  if (f16) {
    uint16_t h;
    std::memcpy(&h, &e[2 * i], 2);
    return float(value16(h));
  }
  float f;
  std::memcpy(&f, &e[4 * i], 4);
  return f;
}

// Every signature: each of the four outputs read back through a graph equals
// the model; DetectionOut has its first two outputs exchanged.
TEST(Fp16NmsFastGraphs, EverySignatureRunsAndMatchesTheModel) {
  Problem p = random_problem(60, 2, 20, 4);
  // One class per anchor with equal capacities: each output element is either a result or padding,
  // so none is left unset and whole buffers can be compared.
  p.thr = 0.25f, p.R = p.S = p.L = 6;
  const Outs want = model(p);
  OpRunner runner;
  // Set before the runs, because these signatures end their outputs and inputs in feature lists,
  // empty in this test.
  runner.variadic = true;
  for (auto const& s : all_signatures()) {
    const bool dout = s.op.find("DetectionOut") != std::string::npos;
    const auto tags = expand_tags(s.sig.substr(s.sig.find('@') + 1));
    // DetectionOut has the scores first and the boxes second; classes and count are at positions 2
    // and 3 in both.
    const std::string so_tag = dout ? tags[0] : tags[1];
    const bool f16 = so_tag == "fe";
    // Tags 0 to 4 are the outputs, the feature list included, and 5 is the boxes input, so 6 is
    // the scores input.
    const auto in = graph_inputs(p, tags[6], dout);
    const OpTensor bo = result("ff", {1, p.B, p.R, 4}), so = result(so_tag, {1, 1, p.B, p.S});
    const std::vector<OpTensor> outs = {dout ? so : bo, dout ? bo : so, result(tags[2], {1, 1, p.B, p.L}),
                                        result(tags[3], {1, 1, 1, p.B})};
    // The last argument chooses the output that is returned, so reading all four takes four runs.
    const auto rb = runner.run(s.sig, in, outs, dout ? 1 : 0);
    ASSERT_EQ(rb.load, 0) << s.sig;
    ASSERT_EQ(rb.status, 0) << s.sig;
    EXPECT_EQ(rb.elements, bytes_of(want.boxes)) << s.sig;
    const auto rs = runner.run(s.sig, in, outs, dout ? 0 : 1);
    ASSERT_EQ(rs.status, 0) << s.sig;
    for (uint32_t i = 0; i < p.B * p.S; ++i) EXPECT_EQ(out_score(rs.elements, i, f16), want.scores[i]) << s.sig << i;
    EXPECT_EQ(runner.run(s.sig, in, outs, 2).elements, bytes_of(want.classes)) << s.sig;
    EXPECT_EQ(runner.run(s.sig, in, outs, 3).elements, bytes_of(want.count)) << s.sig;
  }
}

// Features: zeros for the batch, then the rows of the selected anchors (P
// times each when P > 1); a refusal's status through the variadic wrapper.
TEST(Fp16NmsFastGraphs, FeaturesFollowTheSelectedAnchors) {
  OpRunner runner;
  runner.variadic = true;
  const std::string sig = "MultiClassNms.fast@ff*2.fi*2.t*.ff.fe.ff*2.t*9";
  for (float M : {1.0f, 2.0f}) {
    Problem p = random_problem(70, 2, 12, 3);
    p.M = M, p.thr = 0.25f, p.R = p.S = p.L = 8;
    const Outs want = model(p);
    const uint32_t P = uint32_t(M);
    std::vector<float> feat(p.B * p.N * 2 * 3);
    // Counting from 1 keeps each feature value distinct and different from the zeros of the
    // padding.
    std::iota(feat.begin(), feat.end(), 1.0f);
    auto in = graph_inputs(p, "fe", false);
    // Appended after the twelve fixed inputs, where the feature list begins. Its output is
    // likewise the fifth, index 4.
    in.push_back(tensor("ff", {p.B, p.N, 2, 3}, bytes_of(feat)));
    in.back().constant = true;
    const std::vector<OpTensor> outs = {result("ff", {1, p.B, p.R, 4}), result("ff", {1, 1, p.B, p.S}),
                                        result("fi", {1, 1, p.B, p.L}), result("fi", {1, 1, 1, p.B}),
                                        result("ff", {p.B, p.L, 2, 3})};
    const auto r = runner.run(sig, in, outs, 4);
    ASSERT_EQ(r.status, 0);
    std::vector<float> expect(p.B * p.L * 6, 0.0f);
    for (uint32_t b = 0; b < p.B; ++b) {
      // The selected anchors from the model's boxes (distinct boxes here).
      for (int32_t k = 0; k < want.count[b] && uint32_t(k) * P < p.R; ++k) {
        // The first of the anchor's P rows. It is a copy of an input box, so the search for the
        // same 16 bytes below finds one.
        float const* row = &want.boxes[(b * p.R + k * P) * 4];
        uint32_t a = 0;
        while (std::memcmp(&p.boxes[(b * p.N + a) * 4], row, 16) != 0) ++a;
        for (uint32_t c = 0; c < P; ++c) {
          const uint32_t o = k * P + c;
          // The feature output has L rows per batch: with P = 2 and L = 8 the anchors after the
          // fourth add nothing.
          if (o >= p.L) break;
          for (uint32_t e = 0; e < 6; ++e) expect[(b * p.L + o) * 6 + e] = feat[(b * p.N + a) * 6 + e];
        }
      }
    }
    EXPECT_EQ(r.elements, bytes_of(expect)) << M;
  }
  {
    Problem p = random_problem(71, 1, 8, 3);
    p.iou = -1.0f;
    zp_test::LogCapture log(0);
    const std::vector<OpTensor> outs = {result("ff", {1, 1, 12, 4}), result("ff", {1, 1, 1, 12}),
                                        result("fi", {1, 1, 1, 12}), result("fi", {1, 1, 1, 1})};
    const auto r = runner.run(sig, graph_inputs(p, "fe", false), outs, 3);
    // Only the low byte of the returned status is compared with the op's 255.
    EXPECT_EQ(r.status & 0xFF, 255);
    EXPECT_TRUE(log.contains("IOU threshold must be >=0"));
    // Two lines are expected, the op's own reason and then the wrapper's report that the call
    // failed.
    EXPECT_TRUE(log.contains("Fatal error in call_with_parms function"));
  }
}

}  // namespace
}  // namespace fp16_nms_fast_test
}  // namespace ops_int_test

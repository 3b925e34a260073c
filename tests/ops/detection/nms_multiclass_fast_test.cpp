// Fast (anchor-wise) multi-class NMS: the one-op form against an independent
// reference (best class or class ranks, selection, class-agnostic greedy
// suppression with eta) for 8- and 16-bit scores on both paths; the
// DetectionOut order, the select → post pipeline and its "d." form writing
// the same values; the edge cases, the refusals, features through a graph,
// and the registrations.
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
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/detection/non_max_supression_fast.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/detection/nms_multiclass_common.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace nms_multiclass_fast_test {
namespace {

struct Box {
  float p[4];
};

// One anchor-wise problem: N anchors with D score columns in each of B batches. M limits the kept
// anchors and is the width of a label row, S is the width of a box or score row. Every helper
// below takes this struct, so the reference and all op forms see the same input.
struct FastProblem {
  uint32_t B = 1, N = 40, D = 6, M = 30, S = 30;
  std::vector<Box> boxes;       // B · N
  std::vector<uint32_t> level;  // B · N · D
  // The threshold is given in score levels and rounded to one. eta below 1 shrinks the overlap
  // threshold during suppression; a sigma above 0 asks for soft NMS, which the ops refuse.
  float thr = 20.0f, iou = 0.4f, eta = 1.0f, sigma = 0.0f;
  // A is the number of classes reported for each kept anchor, -1 for all. With label_switch 0 the
  // columns up to bg_label are skipped, and r0 skips that many more. Floats, since the ops take
  // them as float parameters.
  float A = 1, label_switch = 1, bg_label = 0, r0 = 0, shared = 1;
  // Words of the select stage's class table, selection rows and counts
  // overwritten before the post stage.
  std::vector<std::pair<size_t, uint32_t>> table_pokes, sel_pokes, count_pokes;
};

// The reference, in plain code over the problem.
template <bool Wide>
NmsOuts reference(FastProblem const& p) {
  const unsigned sb = Wide ? 2 : 1;
  NmsOuts o;
  o.status = 0;
  // Starting from zeros gives the unfilled slots the value that run() also puts into them.
  o.boxes.assign(size_t{p.B} * p.S * 16, 0);
  o.scores.assign(size_t{p.B} * p.S * sb, 0);
  o.labels.assign(size_t{p.B} * p.M * 4, 0);
  o.count.assign(size_t{p.B} * 4, 0);
  // Background 0 with switch 0 makes column 1 the first class, so labels count from there: column
  // 5 is label 4.
  const int lo = p.label_switch == 0 ? int(p.bg_label) + 1 : 0, r0 = int(p.r0);
  // At least one class column must remain, or taking the best rank below would read an empty list;
  // the tests that break this never call the reference.
  const int col0 = lo + r0, nc = int(p.D) - col0;
  // For -1 this leaves out the background offset and relies on the minimum below: with D = 6,
  // background 0 and r0 = 2 it is 4, but only 3 classes remain, so k1 is 3.
  const int a_ = p.A == -1 ? int(p.D) - r0 : int(p.A);
  const int k1 = std::min(nc, a_);
  // Rounding and clamping turn 0.2 into level 0 and 1000 into 255 for 8-bit scores.
  const int qc = std::clamp(int(std::lround(p.thr)), 0, Wide ? 65535 : 255);
  for (uint32_t b = 0; b < p.B; ++b) {
    auto lv = [&](uint32_t a, int c) { return p.level[(size_t{b} * p.N + a) * p.D + col0 + c]; };
    std::vector<std::vector<int>> ranks(p.N);
    std::vector<uint32_t> best(p.N);
    for (uint32_t a = 0; a < p.N; ++a) {
      ranks[a].resize(nc);
      std::iota(ranks[a].begin(), ranks[a].end(), 0);
      // A stable sort by falling level, so classes with equal levels keep the lower number first,
      // and ranks[a][0] is the label of the single-class path.
      std::stable_sort(ranks[a].begin(), ranks[a].end(), [&](int x, int y) { return lv(a, x) > lv(a, y); });
      best[a] = lv(a, ranks[a][0]);
    }
    std::vector<uint32_t> sel;
    // An anchor whose best level is 0 is never selected, not even when the threshold rounds to 0.
    for (uint32_t a = 0; a < p.N; ++a)
      if (best[a] >= uint32_t(qc) && best[a] != 0) sel.push_back(a);
    // Stable again: of two anchors with equal best levels the lower index is tried first.
    std::stable_sort(sel.begin(), sel.end(), [&](uint32_t x, uint32_t y) { return best[x] > best[y]; });
    auto box = [&](uint32_t a) { return p.boxes[b * p.N + a]; };
    // Multiplies by the union rather than dividing by it. Areas of zero return false early, and
    // with a NaN threshold the last comparison is false, so nothing is suppressed then.
    auto over = [&](uint32_t i, uint32_t j, double t) {
      auto n = [](Box const& x) {
        return std::array<double, 4>{std::min(x.p[0], x.p[2]), std::min(x.p[1], x.p[3]), std::max(x.p[0], x.p[2]),
                                     std::max(x.p[1], x.p[3])};
      };
      auto A = n(box(i)), B = n(box(j));
      const double w = std::min(A[2], B[2]) - std::max(A[0], B[0]), h = std::min(A[3], B[3]) - std::max(A[1], B[1]);
      const double aa = (A[2] - A[0]) * (A[3] - A[1]), ab = (B[2] - B[0]) * (B[3] - B[1]);
      if (!(w > 0) || !(h > 0) || !(aa > 0) || !(ab > 0)) return false;
      return w * h > t * (aa + ab - w * h);
    };
    std::vector<uint32_t> kept;
    const size_t L = std::min<size_t>(p.M, sel.size());
    // Declared outside the anchor loop on purpose: a threshold lowered by one anchor stays lowered
    // for all later ones.
    double t = p.iou;
    for (uint32_t a : sel) {
      if (kept.size() == L) break;
      bool drop = false;
      // Runs from the newest kept anchor back to the oldest. The order counts when eta is below 1,
      // because t may shrink between two comparisons.
      for (size_t j = kept.size(); j-- > 0 && !drop;) {
        if (over(a, kept[j], t)) {
          drop = true;
        } else if (p.eta < 1 && t > 0.5) {
          // Applied after each comparison that does not suppress, as long as t is above 0.5: 0.7
          // with eta 0.8 becomes 0.56, then 0.448, and stays there. The product is taken in single
          // precision.
          t = float(t) * p.eta;
        }
      }
      if (!drop) kept.push_back(a);
    }
    // Boxes and scores of a batch start at b * S but labels at b * M, so slot j must lie below
    // both; the problems here set M and S alike. Copying the first sb bytes of the level relies on
    // little-endian storage.
    auto put = [&](uint64_t j, uint32_t a, uint32_t level, int32_t label) {
      std::memcpy(&o.boxes[(b * p.S + j) * 16], box(a).p, 16);
      std::memcpy(&o.scores[(b * p.S + j) * sb], &level, sb);
      std::memcpy(&o.labels[(b * p.M + j) * 4], &label, 4);
    };
    int32_t count;
    // With one class for each anchor, a slot is an anchor and the count is capped by S.
    if (k1 == 1) {
      const size_t w = std::min<size_t>(kept.size(), p.S);
      for (size_t j = 0; j < w; ++j) put(j, kept[j], best[kept[j]], ranks[kept[j]][0]);
      count = int32_t(w);
    } else {
      // With k1 classes, anchor t2 owns the slots t2 * k1 to t2 * k1 + k1 - 1 and S may cut its
      // last classes off. For 3 anchors, k1 = 2 and S = 5, the second class of the last anchor is
      // lost.
      for (size_t t2 = 0; t2 < kept.size(); ++t2)
        for (int c = 0; c < k1 && t2 * k1 + c < p.S; ++c)
          put(t2 * k1 + c, kept[t2], lv(kept[t2], ranks[kept[t2]][c]), ranks[kept[t2]][c]);
      // Counts anchors, not slots, and is not reduced when S cut some of them.
      count = int32_t(kept.size());
    }
    std::memcpy(&o.count[4 * b], &count, 4);
  }
  return o;
}

// Four routes to the same result. DetectionOut and DPipeline put scores before boxes in the
// outputs and take the class count as an integer; the two pipelines run a select stage whose
// outputs feed a post stage.
enum class FastWay { OneOp, DetectionOut, Pipeline, DPipeline };

// A one-element float parameter.
PlainFloatTensor& scalar_of(Tensors& ts, float v) {
  // The tensor belongs to ts, so the reference is good only while ts lives.
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(t.raw_data()) = v;
  return t;
}

// The ops are variadic and expect lists of feature outputs and inputs even when there are none.
Vector<Tensor*> no_outputs() { return Vector<Tensor*>(nullptr, 0); }
Vector<Tensor const*> no_inputs() { return Vector<Tensor const*>(nullptr, 0); }

// Runs one way; for the pipelines also hands back the selection outputs.
template <class TS>
NmsOuts run(FastProblem const& p, FastWay way, uint8_t anchor_fill = 0) {
  using L = std::conditional_t<std::is_same_v<TS, QuantUint16Tensor>, uint16_t, uint8_t>;
  Tensors ts;
  auto& boxes = ts.make<PlainFloatTensor>({1, p.B, p.N, 4});
  // Four floats, 16 bytes, for each box. The level loop below narrows each value to the score
  // type, so levels must fit it.
  for (size_t i = 0; i < p.boxes.size(); ++i) std::memcpy(static_cast<float*>(boxes.raw_data()) + 4 * i, p.boxes[i].p, 16);
  auto& sc = ts.make<TS>({1, p.B, p.N, p.D});
  for (size_t i = 0; i < p.level.size(); ++i) static_cast<L*>(sc.raw_data())[i] = static_cast<L>(p.level[i]);
  auto scalar = [&](float v) -> PlainFloatTensor& { return scalar_of(ts, v); };
  PlainFloatTensor const& iou = scalar(p.iou);
  PlainFloatTensor const& thr = scalar(p.thr);
  // The class count exists twice, as an integer here and as a float below, because the forms
  // differ in the type they take.
  auto& ai = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(ai.raw_data()) = static_cast<int32_t>(p.A);
  Tensor const& af = scalar(p.A);
  Tensor const& sw = scalar(p.label_switch);
  Tensor const& bg = scalar(p.bg_label);
  Tensor const& keep = scalar(1);
  Tensor const& shared = scalar(p.shared);
  Tensor const& eta = scalar(p.eta);
  Tensor const& sigma = scalar(p.sigma);
  Tensor const& r0 = scalar(p.r0);
  auto& bo = ts.make<PlainFloatTensor>({1, p.B, p.S, 4});
  auto& so = ts.make<TS>({1, 1, p.B, p.S});
  auto& lo = ts.make<Int32Tensor>({1, 1, p.B, p.M});
  auto& co = ts.make<Int32Tensor>({1, 1, 1, p.B});
  // The multi-class path leaves unfilled slots alone, so they must start as zeros to compare equal
  // to the reference and between the four ways.
  for (Tensor* x : {static_cast<Tensor*>(&bo), static_cast<Tensor*>(&so), static_cast<Tensor*>(&lo),
                    static_cast<Tensor*>(&co)})
    std::memset(x->raw_data(), 0, x->total_storage_bytes());
  NmsOuts o;
  switch (way) {
    case FastWay::OneOp:
      o.status = non_max_suppression_impl_fast<TS, Int32Tensor, TS>(bo, so, lo, co, no_outputs(), boxes, sc, iou, thr,
                                                                    af, sw, bg, keep, shared, eta, sigma, r0,
                                                                    no_inputs());
      break;
    case FastWay::DetectionOut:
      // Note the order: scores first, then boxes.
      o.status = detection_out_nms_impl_fast<TS, Int32Tensor, TS>(so, bo, lo, co, no_outputs(), boxes, sc, iou, thr,
                                                                  ai, sw, bg, keep, shared, eta, sigma, r0,
                                                                  no_inputs());
      break;
    case FastWay::Pipeline:
    case FastWay::DPipeline: {
      // Room for a word for each anchor and column, plus one so that the table is not empty when N
      // = 0.
      auto& t0 = ts.make<Int32Tensor>({1, 1, p.B, p.N * p.D + 1});
      auto& t1 = ts.make<Int32Tensor>({1, p.B, 2, p.N});
      // The selection and its levels take two rows of N for each batch.
      auto& t2 = ts.make<TS>({1, p.B, 2, p.N});
      auto& t3 = ts.make<Int32Tensor>({1, 1, 1, p.B});
      o.status = non_max_suppression_impl_fast_select<TS, TS, Int32Tensor>(t0, t1, t2, t3, boxes, sc, thr, af, sw,
                                                                           bg, r0);
      // Overwrites what the select stage wrote here; tests pass different fills and still expect
      // equal results, so the post stage's outputs must not depend on it.
      std::memset(t2.raw_data(), anchor_fill, t2.total_storage_bytes());
      // A refusal of the select stage ends the run, and the outputs checked later are still the
      // zeros from above.
      if (o.status != 0) break;
      auto poke = [](Tensor& t, std::vector<std::pair<size_t, uint32_t>> const& v) {
        // The modulo brings any random number to a word inside the tensor, so a test may poke
        // without knowing its size. Damage is done to values only, never to memory beyond the
        // storage.
        for (auto const& [i, w] : v) static_cast<uint32_t*>(t.raw_data())[i % (t.total_storage_bytes() / 4)] = w;
      };
      // Applied between the two stages, so the one-op forms never see these changes.
      poke(t0, p.table_pokes);
      poke(t1, p.sel_pokes);
      poke(t3, p.count_pokes);
      if (way == FastWay::Pipeline) {
        o.status = nms_fast_post<TS, Int32Tensor, TS, Int32Tensor, TS>(bo, so, lo, co, no_outputs(), boxes, sc, iou,
                                                                       af, sw, bg, shared, eta, sigma, r0, t0, t1, t2,
                                                                       t3, no_inputs());
      } else {
        o.status = d_nms_fast_post<TS, Int32Tensor, TS, Int32Tensor, TS>(so, bo, lo, co, no_outputs(), boxes, sc, iou,
                                                                         ai, sw, bg, shared, eta, sigma, r0, t0, t1,
                                                                         t2, t3, no_inputs());
      }
      break;
    }
  }
  o.boxes = bytes(bo);
  o.scores = bytes(so);
  o.labels = bytes(lo);
  o.count = bytes(co);
  // Done for every way and status: the byte behind each output must still be the canary.
  for (Tensor* x : {static_cast<Tensor*>(&bo), static_cast<Tensor*>(&so), static_cast<Tensor*>(&lo),
                    static_cast<Tensor*>(&co)})
    EXPECT_EQ(static_cast<uint8_t const*>(x->raw_data())[x->total_storage_bytes()], kCanary);
  return o;
}

// N stays at 40. Levels are below top, which must fit the score type; a small top gives many ties.
FastProblem random_fast(std::mt19937& rng, uint32_t B, uint32_t D, uint32_t top) {
  FastProblem p;
  p.B = B;
  p.D = D;
  std::uniform_real_distribution<float> u(0.0f, 12.0f);
  for (uint32_t i = 0; i < B * p.N; ++i) {
    const float x = u(rng), y = u(rng);
    p.boxes.push_back({{x, y, x + 1 + u(rng) / 4, y + 1 + u(rng) / 4}});
  }
  // At least a third of the levels are 0, which makes anchors without any score possible.
  for (uint32_t i = 0; i < B * p.N * D; ++i) p.level.push_back(rng() % 3 == 0 ? 0 : rng() % top);
  return p;
}

// Compares the one-op form with the reference output by output, so a failure shows which one
// differs, then requires the other three ways to equal it as a whole. It covers three class
// counts, one or two batches and four variants.
template <class TS, bool Wide>
void fast_against_reference() {
  std::mt19937 rng(Wide ? 11 : 12);
  // Sums the kept anchors over all problems, so the test cannot pass on empty results alone.
  int32_t kept = 0;
  for (float A : {1.0f, 3.0f, -1.0f})
    for (uint32_t B : {1u, 2u})
      for (int variant = 0; variant < 4; ++variant) {
        // Few levels make ties in scores and classes.
        FastProblem p = random_fast(rng, B, 6, variant == 0 ? 8 : Wide ? 3000 : 255);
        p.A = A;
        p.thr = variant == 0 ? 2.0f : Wide ? 500.0f : 60.0f;
        if (variant == 1) p.label_switch = 0, p.bg_label = 0;  // LO = 1
        if (variant == 2) p.r0 = 2;
        // The overlap threshold has to start above 0.5 for eta to have an effect.
        if (variant == 3) p.eta = 0.8f, p.iou = 0.7f;
        SCOPED_TRACE(testing::Message() << "A " << A << " B " << B << " variant " << variant);
        const NmsOuts want = reference<Wide>(p);
        const NmsOuts got = run<TS>(p, FastWay::OneOp);
        ASSERT_EQ(got.status, 0);
        EXPECT_EQ(got.count, want.count);
        EXPECT_EQ(got.boxes, want.boxes);
        EXPECT_EQ(got.scores, want.scores);
        EXPECT_EQ(got.labels, want.labels);
        for (uint32_t b = 0; b < B; ++b) kept += reinterpret_cast<int32_t const*>(want.count.data())[b];
        EXPECT_EQ(run<TS>(p, FastWay::DetectionOut), got);
        // The two pipelines get different fills for the select stage's third output and must still
        // agree.
        EXPECT_EQ(run<TS>(p, FastWay::Pipeline, 0x5A), got);
        EXPECT_EQ(run<TS>(p, FastWay::DPipeline, 0xFF), got);
      }
  EXPECT_GT(kept, 50);
}

// Boundary values in the parameters and the post stage's selection inputs:
// 0 or 255, nothing written past an output, nothing written on a refusal.
TEST(MultiClassNmsFast, FuzzedParametersAndSelectionInputs) {
  // Seed 43 and 300 iterations are what this test asks for by default.
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(43, 300);
  std::mt19937 rng(plan.seed);
  // A boundary value, or the one just below or above it, cut to its low 32 bits: 0 can become
  // 0xFFFFFFFF and 2^31 can become 2^31 - 1.
  auto boundary = [&]() {
    return static_cast<uint32_t>(zp_test::kBoundaryValues[rng() % std::size(zp_test::kBoundaryValues)] +
                                 (rng() % 3) - 1);
  };
  uint64_t ran = 0, refused = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    FastProblem p = random_fast(rng, 1 + rng() % 2, 2 + rng() % 5, 255);
    // Both starting values are valid; the edits below may replace them.
    p.A = rng() % 2 ? 1.0f : -1.0f;
    for (int e = 1 + rng() % 3; e > 0; --e) {
      switch (rng() % 6) {
        // Poke indices are raw random numbers, reduced to the tensor's size inside run().
        case 0: p.table_pokes.push_back({rng(), boundary()}); break;
        case 1: p.sel_pokes.push_back({rng(), boundary()}); break;
        case 2: p.count_pokes.push_back({rng() % 2, boundary()}); break;
        // Passing through int32 gives negative class counts as well as huge ones.
        case 3: p.A = static_cast<float>(static_cast<int32_t>(boundary())); break;
        case 4: p.r0 = static_cast<float>(static_cast<int32_t>(boundary())); break;
        default: p.label_switch = 0, p.bg_label = static_cast<float>(static_cast<int32_t>(boundary())); break;
      }
    }
    // The pokes act on the pipeline only, so the one-op form is refused here for its parameters
    // alone.
    for (FastWay way : {FastWay::OneOp, FastWay::Pipeline}) {
      zp_test::LogCapture log;
      const NmsOuts o = run<QuantUint8Tensor>(p, way);
      ASSERT_TRUE(o.status == 0 || o.status == 255) << "seed " << plan.seed << " it " << it;
      (o.status == 0 ? ran : refused) += 1;
      // run() zeroed the outputs before the op, so any nonzero byte after a refusal was written by
      // it.
      if (o.status == 255) {
        for (auto const* v : {&o.boxes, &o.scores, &o.labels, &o.count})
          EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](uint8_t x) { return x == 0; })) << it;
      }
    }
  }
  // Each iteration adds two runs. Requiring both outcomes often keeps the fuzzing from drifting
  // into inputs that are all refused or all accepted.
  EXPECT_GT(ran, plan.iterations / 4);
  EXPECT_GT(refused, plan.iterations / 4);
}

TEST(MultiClassNmsFast, EightBitAgainstTheReference) { fast_against_reference<QuantUint8Tensor, false>(); }
TEST(MultiClassNmsFast, SixteenBitAgainstTheReference) { fast_against_reference<QuantUint16Tensor, true>(); }

// Anchor i covers x from 3i to 3i + 2, so neighbours never touch and nothing is suppressed. All
// levels are 0, so no anchor is selected until a test raises one.
FastProblem line_problem(uint32_t N, uint32_t D) {
  FastProblem p;
  p.N = N;
  p.D = D;
  for (uint32_t i = 0; i < N; ++i) p.boxes.push_back({{float(3 * i), 0, float(3 * i + 2), 2}});
  p.level.assign(size_t{N} * D, 0);
  return p;
}
// Reads the count of batch b; copying the bytes avoids treating a byte vector as an int32 array.
int32_t count_of(NmsOuts const& o, uint32_t b = 0) {
  int32_t k;
  std::memcpy(&k, &o.count[4 * b], 4);
  return k;
}
// The label of slot j in batch 0.
int32_t label_of(NmsOuts const& o, uint32_t j) {
  int32_t l;
  std::memcpy(&l, &o.labels[4 * j], 4);
  return l;
}

// Each block sets up one small problem whose answer can be worked out by hand, and most of them
// also compare all output bytes with the reference.
TEST(MultiClassNmsFast, EdgeList) {
  {  // D = 91, -1, switch 0, background 0: Nc = K1 = 90, the multi-class path.
    FastProblem p = line_problem(3, 91);
    p.A = -1;
    p.label_switch = 0;
    p.bg_label = 0;
    p.M = p.S = 300;
    // Only anchor 0 gets levels, rising with the column from 30 to 120, so its ranks run from the
    // last column down to the first.
    for (uint32_t c = 0; c < 91; ++c) p.level[c] = 30 + c;
    const NmsOuts o = run<QuantUint8Tensor>(p, FastWay::OneOp);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_of(o), 1);
    EXPECT_EQ(label_of(o, 0), 89);  // column 90, the best
    EXPECT_EQ(label_of(o, 89), 0);  // column 1, the last of 90
    EXPECT_EQ(o, reference<false>(p));
  }
  {  // LO = 1: a best score in column 5 is label 4.
    FastProblem p = line_problem(2, 8);
    p.label_switch = 0;
    p.level[5] = 99;
    const NmsOuts o = run<QuantUint8Tensor>(p, FastWay::OneOp);
    EXPECT_EQ(label_of(o, 0), 4);
    EXPECT_EQ(o, reference<false>(p));
  }
  {  // R0 = 2 with LO = 1 on both paths: labels never negative.
    for (float A : {1.0f, 2.0f}) {
      // Two skipped sets add up: background 0 makes the first column 1, and r0 = 2 moves it to 3.
      FastProblem p = line_problem(2, 8);
      p.label_switch = 0;
      p.r0 = 2;
      p.A = A;
      p.level[3] = 50;
      p.level[6] = 70;
      const NmsOuts o = run<QuantUint8Tensor>(p, FastWay::OneOp);
      EXPECT_EQ(label_of(o, 0), 3);  // column 6 - 1 - 2
      if (A == 2) {
        EXPECT_EQ(label_of(o, 1), 0);  // column 3
      }
      EXPECT_EQ(o, reference<false>(p));
      EXPECT_EQ(run<QuantUint8Tensor>(p, FastWay::Pipeline), o);
    }
  }
  {  // ties: the lower class of an anchor, the lower anchor in the score order.
    FastProblem p = line_problem(4, 4);
    // Anchors 1 and 3 tie with each other, and within each of them columns 1 and 2 tie.
    for (uint32_t a : {1u, 3u}) p.level[a * 4 + 1] = p.level[a * 4 + 2] = 40;
    const NmsOuts o = run<QuantUint8Tensor>(p, FastWay::OneOp);
    EXPECT_EQ(count_of(o), 2);
    float x0, x1;
    std::memcpy(&x0, &o.boxes[0], 4);
    std::memcpy(&x1, &o.boxes[16], 4);
    // Anchor 1 starts at x = 3 and anchor 3 at x = 9, so the boxes tell which one came first.
    EXPECT_EQ(x0, 3.0f);
    EXPECT_EQ(x1, 9.0f);
    EXPECT_EQ(label_of(o, 0), 1);
  }
  {  // identical boxes of two classes: the later one is dropped; NaN overlap suppresses nothing.
    FastProblem p = line_problem(2, 3);
    p.boxes[1] = p.boxes[0];
    // Anchor 0 scores in column 0 and anchor 1 in column 2. Suppression ignores classes, so the
    // differing labels do not save the second box.
    p.level[0 * 3 + 0] = 80;
    p.level[1 * 3 + 2] = 70;
    EXPECT_EQ(count_of(run<QuantUint8Tensor>(p, FastWay::OneOp)), 1);
    // Not refused as negative, since every comparison with NaN is false.
    p.iou = NAN;
    EXPECT_EQ(count_of(run<QuantUint8Tensor>(p, FastWay::OneOp)), 2);
  }
  {  // sigma 0.0 and -1.0 accepted; M = 0; N = 0; K < S pads.
    FastProblem p = line_problem(5, 3);
    // Anchor 1, column 1: the only anchor that is selected, which leaves 29 of 30 slots to pad.
    p.level[4] = 90;
    for (float s : {0.0f, -1.0f}) {
      p.sigma = s;
      EXPECT_EQ(run<QuantUint8Tensor>(p, FastWay::OneOp).status, 0);
    }
    NmsOuts o = run<QuantUint8Tensor>(p, FastWay::OneOp);
    EXPECT_EQ(count_of(o), 1);
    EXPECT_EQ(o, reference<false>(p));
    // Outputs without slots are still a valid request; the selected anchor has no place and the
    // count is 0.
    p.M = p.S = 0;
    o = run<QuantUint8Tensor>(p, FastWay::OneOp);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(count_of(o), 0);
    // No anchors at all: the select stage must cope with an empty score tensor, and both forms
    // must agree.
    FastProblem q = line_problem(0, 3);
    o = run<QuantUint8Tensor>(q, FastWay::OneOp);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(count_of(o), 0);
    EXPECT_EQ(run<QuantUint8Tensor>(q, FastWay::Pipeline), o);
  }
  {  // threshold levels: 0 takes every nonzero best level; above the top clamps to 255.
    FastProblem p = line_problem(4, 2);
    // The best levels of the four anchors are 0, 1, 255 and 254. Threshold level 0 keeps three of
    // them, because a best level of 0 is not selected; 255 keeps one.
    p.level = {0, 0, 1, 0, 255, 0, 254, 3};
    p.thr = 0.2f;
    EXPECT_EQ(count_of(run<QuantUint8Tensor>(p, FastWay::OneOp)), 3);
    p.thr = 1000.0f;
    EXPECT_EQ(count_of(run<QuantUint8Tensor>(p, FastWay::OneOp)), 1);
    EXPECT_EQ(count_of(run<QuantUint8Tensor>(p, FastWay::Pipeline)), 1);
  }
}

// Slots no kept anchor fills: the single-class path pads them, the
// multi-class path leaves them as they were; without batches nothing at all
// is written. Outputs start as canaries here.
TEST(MultiClassNmsFast, UnfilledSlotsPaddedOnlyOnTheSingleClassPath) {
  // The cases pair both paths with a normal problem, one without anchors and one without batches.
  struct Case {
    uint32_t B, N;
    float A;
  };
  for (Case c : {Case{1, 3, 1}, Case{1, 3, 2}, Case{1, 0, 1}, Case{1, 0, 2}, Case{0, 3, 1}, Case{0, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << "B " << c.B << " N " << c.N << " A " << c.A);
    const uint32_t D = 3, S = 6;
    Tensors ts;
    auto& boxes = ts.make<PlainFloatTensor>({1, c.B, c.N, 4});
    auto& sc = ts.make<QuantUint8Tensor>({1, c.B, c.N, D});
    // Three far-apart anchors, two of them above the threshold level 20.
    const float bx[12] = {0, 0, 1, 1, 5, 5, 6, 6, 10, 10, 11, 11};
    const uint8_t lv[9] = {50, 30, 0, 0, 10, 5, 0, 40, 60};
    // With B or N at 0 the tensors have no room for the data, so nothing may be copied.
    if (c.B * c.N != 0) {
      std::memcpy(boxes.raw_data(), bx, sizeof bx);
      std::memcpy(sc.raw_data(), lv, sizeof lv);
    }
    auto scalar = [&](float v) -> PlainFloatTensor& { return scalar_of(ts, v); };
    PlainFloatTensor const& iou = scalar(0.5f);
    PlainFloatTensor const& thr = scalar(20.0f);
    Tensor const& zero = scalar(0);
    Tensor const& one = scalar(1);
    auto& bo = ts.make<PlainFloatTensor>({1, c.B, S, 4});
    auto& so = ts.make<QuantUint8Tensor>({1, 1, c.B, S});
    auto& lo = ts.make<Int32Tensor>({1, 1, c.B, S});
    auto& co = ts.make<Int32Tensor>({1, 1, 1, c.B});
    zp_test::LogCapture log;
    // Called directly rather than through run(), which would zero the outputs and hide the
    // difference under test.
    ASSERT_EQ((non_max_suppression_impl_fast<QuantUint8Tensor, Int32Tensor, QuantUint8Tensor>(
                  bo, so, lo, co, no_outputs(), boxes, sc, iou, thr, scalar(c.A), one, zero, one, one, one, zero,
                  zero, no_inputs())),
              0);
    // Empty inputs are ordinary cases here and must not log anything.
    EXPECT_TRUE(log.messages().empty());
    if (c.B == 0) {
      EXPECT_TRUE(untouched(bo) && untouched(so) && untouched(lo) && untouched(co));
      continue;
    }
    // Kept in score order: anchor 2 (60), anchor 0 (50) when N = 3.
    const uint32_t K = c.N == 0 ? 0 : 2, K1 = c.A == 1 ? 1 : 2;
    int32_t count;
    std::memcpy(&count, co.raw_data(), 4);
    // Two kept anchors in both paths, although the multi-class path fills four slots.
    EXPECT_EQ(count, int32_t(K));
    auto const* ob = static_cast<uint8_t const*>(bo.raw_data());
    auto const* os = static_cast<uint8_t const*>(so.raw_data());
    auto const* ol = static_cast<uint8_t const*>(lo.raw_data());
    // Of the six slots 2 are filled with one class for each anchor and 4 with two, so the loop
    // looks at the remaining ones only.
    const uint32_t filled = K * K1;
    for (uint32_t j = filled; j < S; ++j) {
      SCOPED_TRACE(j);
      if (K1 == 1) {
        EXPECT_TRUE(std::all_of(ob + 16 * j, ob + 16 * j + 16, [](uint8_t x) { return x == 0; }));
        EXPECT_EQ(os[j], 0);
        EXPECT_TRUE(std::all_of(ol + 4 * j, ol + 4 * j + 4, [](uint8_t x) { return x == 0; }));
      } else {
        EXPECT_TRUE(std::all_of(ob + 16 * j, ob + 16 * j + 16, [](uint8_t x) { return x == kCanary; }));
        EXPECT_EQ(os[j], kCanary);
        EXPECT_TRUE(std::all_of(ol + 4 * j, ol + 4 * j + 4, [](uint8_t x) { return x == kCanary; }));
      }
    }
    if (K != 0) {  // the filled slots: anchor 2 then anchor 0, best class first
      float x;
      std::memcpy(&x, ob, 4);
      EXPECT_EQ(x, 10.0f);
      EXPECT_EQ(os[0], 60);
      // Slot K1 is the first one of the second kept anchor: slot 1 on the single-class path and
      // slot 2 on the other.
      std::memcpy(&x, ob + 16 * K1, 4);
      EXPECT_EQ(x, 0.0f);
      EXPECT_EQ(os[K1], 50);
      if (K1 == 2) {
        // The second-best classes: column 1 of anchor 2 and column 1 of anchor 0.
        EXPECT_EQ(os[1], 40);
        EXPECT_EQ(os[3], 30);
      }
    }
  }
}

TEST(MultiClassNmsFast, EtaCarriesToLaterAnchors) {
  // Anchors 0, 1, 2 in score order; 1 overlaps 0 by 0.6 (kept at 0.7, the
  // threshold becomes 0.56); 2 overlaps 1 by 0.58: suppressed only at 0.56.
  FastProblem p = line_problem(3, 1);
  p.boxes[0] = {{0, 0, 10, 1}};
  p.boxes[1] = {{2.5f, 0, 12.5f, 1}};  // 7.5 / 12.5 = 0.6 with box 0
  // Far from both others: all three anchors stay, whatever the threshold has become.
  p.boxes[2] = {{20, 0, 30, 1}};
  p.level = {90, 80, 70};
  p.iou = 0.7f;
  p.eta = 0.8f;
  EXPECT_EQ(count_of(run<QuantUint8Tensor>(p, FastWay::OneOp)), 3);
  // Box 1 is the newest kept one and is compared first: the intersection is 7.3 and the union
  // 12.7, about 0.575. That is above the lowered 0.56 but below the initial 0.7, so only a carried
  // threshold drops this anchor.
  p.boxes[2] = {{5.2f, 0, 15.2f, 1}};  // 0.58 with box 1 (after 0.56), 0.48 with box 0
  const NmsOuts o = run<QuantUint8Tensor>(p, FastWay::OneOp);
  EXPECT_EQ(count_of(o), 2);
  EXPECT_EQ(o, reference<false>(p));
  EXPECT_EQ(run<QuantUint8Tensor>(p, FastWay::Pipeline), o);
}

TEST(MultiClassNmsFast, RefusalsWriteNothing) {
  // Each case changes one valid problem into one that must be refused and names a part of the
  // message it must log.
  struct Case {
    char const* name;
    std::function<void(FastProblem&)> change;
    char const* text;
  };
  // With three columns, r0 = 3 leaves no class. Background -5 with switch 0 would start the
  // classes at column -4.
  const std::vector<Case> cases = {
      {"no class", [](FastProblem& p) { p.A = 0; }, "FastNMS: Expected at least 1 category per anchor"},
      {"all columns offset", [](FastProblem& p) { p.r0 = 3; }, "FastNMS: Expected at least 1 category per anchor"},
      {"soft nms", [](FastProblem& p) { p.sigma = 0.5f; }, "Currently do not support soft nms"},
      {"negative overlap", [](FastProblem& p) { p.iou = -0.1f; }, "IOU threshold must be >=0"},
      {"background below the row", [](FastProblem& p) { p.label_switch = 0, p.bg_label = -5; }, "before the score row"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FastProblem p = line_problem(4, 3);
    // Without the change this anchor would be kept and reported, so the zero outputs below do come
    // from the refusal.
    p.level[1] = 90;
    c.change(p);
    // In the pipeline the class and background cases can already stop in the select stage, whereas
    // overlap and sigma are parameters of the post stage only. Both must end with clean outputs.
    for (FastWay way : {FastWay::OneOp, FastWay::DetectionOut, FastWay::Pipeline}) {
      zp_test::LogCapture log;
      const NmsOuts o = run<QuantUint8Tensor>(p, way);
      EXPECT_EQ(o.status, 255);
      EXPECT_TRUE(log.contains(c.text)) << int(way);
      for (auto const* v : {&o.boxes, &o.scores, &o.labels, &o.count})
        EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](uint8_t x) { return x == 0; }));
    }
  }
  {  // the select stage's line
    FastProblem p = line_problem(4, 3);
    p.A = 0;
    zp_test::LogCapture log;
    EXPECT_EQ(run<QuantUint8Tensor>(p, FastWay::Pipeline).status, 255);
    // Compares the whole first message, so a change of any character in it, its leading location
    // included, fails here.
    EXPECT_EQ(log.messages().at(0).text, "nms_score_filter:948::ERROR:FastNMS: Expected at least 1 category per anchor\n");
  }
}

// The post stage's selection inputs checked before anything is written.
TEST(MultiClassNmsFast, BadSelectionInputsAreRefused) {
  // Anchors 0 and 1 have scores, so the hand-written selections below point at plausible data.
  FastProblem p = line_problem(4, 3);
  p.level[1] = 90;
  p.level[4] = 80;
  Tensors ts;
  auto& boxes = ts.make<PlainFloatTensor>({1, 1, 4, 4});
  auto& sc = ts.make<QuantUint8Tensor>({1, 1, 4, 3});
  for (size_t i = 0; i < 12; ++i) static_cast<uint8_t*>(sc.raw_data())[i] = static_cast<uint8_t>(p.level[i]);
  auto scalar = [&](float v) -> PlainFloatTensor& { return scalar_of(ts, v); };
  PlainFloatTensor const& iou = scalar(0.5f);
  Tensor const& one = scalar(1);
  Tensor const& zero = scalar(0);
  // Two classes for each anchor select the multi-class path, where the table holds class ranks.
  Tensor const& A = scalar(2);
  // One selection as the select stage would hand it over: the number selected, the anchor row, the
  // position row and the class table.
  struct Sel {
    char const* name;
    int32_t n;
    std::vector<int32_t> row0, row1;
    std::vector<int32_t> table;
  };
  const std::vector<int32_t> good_table(12, 0);
  // Each case holds a value that is the first one past its range: count 5 for 4 anchors, anchor 4,
  // position 2 for a count of 2, and rank 3 for 3 classes.
  for (Sel const& s : {Sel{"count past N", 5, {0, 1, 2, 3}, {0, 1, 2, 3}, good_table},
                       Sel{"anchor past N", 2, {0, 4, 0, 0}, {0, 1, 0, 0}, good_table},
                       Sel{"position past the count", 2, {0, 1, 0, 0}, {0, 2, 0, 0}, good_table},
                       Sel{"rank past the classes", 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}) {
    SCOPED_TRACE(s.name);
    auto& t0 = ts.make<Int32Tensor>({1, 1, 1, 12});
    auto& t1 = ts.make<Int32Tensor>({1, 1, 2, 4});
    auto& t2 = ts.make<QuantUint8Tensor>({1, 1, 2, 4});
    auto& t3 = ts.make<Int32Tensor>({1, 1, 1, 1});
    std::memcpy(t0.raw_data(), s.table.data(), 48);
    std::memcpy(t1.raw_data(), s.row0.data(), 16);
    // The second row starts after the N = 4 words of the first.
    std::memcpy(static_cast<int32_t*>(t1.raw_data()) + 4, s.row1.data(), 16);
    *static_cast<int32_t*>(t3.raw_data()) = s.n;
    // New outputs for each case, so untouched() speaks of this call alone.
    auto& bo = ts.make<PlainFloatTensor>({1, 1, 4, 4});
    auto& so = ts.make<QuantUint8Tensor>({1, 1, 1, 4});
    auto& lo = ts.make<Int32Tensor>({1, 1, 1, 4});
    auto& co = ts.make<Int32Tensor>({1, 1, 1, 1});
    zp_test::LogCapture log;
    EXPECT_EQ((nms_fast_post<QuantUint8Tensor, Int32Tensor, QuantUint8Tensor, Int32Tensor, QuantUint8Tensor>(
                  bo, so, lo, co, no_outputs(), boxes, sc, iou, A, one, zero, one, one, zero, zero, t0, t1, t2, t3,
                  no_inputs())),
              255);
    EXPECT_TRUE(untouched(bo) && untouched(so) && untouched(lo) && untouched(co));
    // A refusal must also say something in the log.
    EXPECT_FALSE(log.messages().empty());
  }
}

// Through a graph: features of shape [1, R, 1, 2] follow the kept anchors
// (rows zeroed first); unequal feature counts are logged, the output
// without an input is only zeroed; a node of 11 inputs is refused at load.
TEST(MultiClassNmsFastGraphs, FeaturesUnequalCountsAndLoad) {
  // Three boxes far apart with best levels 90, 80 and 70, so all are kept and their order is the
  // anchor order.
  const std::vector<float> bx = {0, 0, 1, 1, 3, 0, 4, 1, 6, 0, 7, 1};
  const std::vector<uint8_t> sc = {10, 90, 0, 80, 70, 0};  // 3 anchors of 2 columns
  // Builds the four leading operands and then n_params one-element parameters: 8 make a complete
  // node of 12 inputs, 7 make one too few.
  auto inputs = [&](unsigned n_params) {
    std::vector<OpTensor> in = {
        tensor("ff", {1, 1, 3, 4}, bytes_of(bx)),
        tensor("fB", {1, 1, 3, 2}, sc),
        tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{0.5f})),
        tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{5.0f})),
    };
    // In operand order: classes for each anchor, label switch, background, keep flag, shared flag,
    // eta, sigma, column offset.
    const std::vector<float> params = {1, 1, 0, 1, 1, 1, 0, 0};
    for (unsigned i = 0; i < n_params; ++i)
      in.push_back(tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{params[i]})));
    return in;
  };
  // Of the nine "t" inputs at the end, eight are the parameters and the last stands for the
  // variadic tail, where feature inputs go.
  const std::string sig = "MultiClassNms.fast@ff.fB.fi*2.t*.ff.fB.ff*2.t*9";
  OpRunner runner;
  runner.variadic = true;
  const std::vector<OpTensor> fixed = {result("ff", {1, 1, 4, 4}), result("fB", {1, 1, 1, 4}),
                                       result("fi", {1, 1, 1, 4}), result("fi", {1, 1, 1, 1})};
  {
    auto in = inputs(8);
    const std::vector<float> feat = {1, 2, 3, 4, 5, 6};  // [1, 3, 1, 2]
    in.push_back(tensor("ff", {1, 3, 1, 2}, bytes_of(feat)));
    auto outs = fixed;
    outs.push_back(result("ff", {1, 4, 1, 2}));
    // Output 4 is the first one behind the four fixed outputs, the feature output; output 3, read
    // further down, is the count.
    auto f = runner.run(sig, in, outs, 4);
    ASSERT_EQ(f.load, 0);
    ASSERT_EQ(f.status, 0);
    // Kept in score order: anchor 0 (90), 1 (80), 2 (70).
    EXPECT_EQ(f.elements, bytes_of(std::vector<float>{1, 2, 3, 4, 5, 6, 0, 0}));
    auto c = runner.run(sig, in, outs, 3);
    EXPECT_EQ(c.elements, bytes_of(std::vector<int32_t>{3}));
  }
  {
    zp_test::LogCapture log;
    // An output for features, but no matching input.
    auto outs = fixed;
    outs.push_back(result("ff", {1, 4, 1, 2}));
    auto f = runner.run(sig, inputs(8), outs, 4);
    // The mismatch is only logged: the node still succeeds and its detections are valid.
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.elements, bytes_of(std::vector<float>(8, 0.0f)));
    EXPECT_TRUE(log.contains("Must have same number of in/out features"));
  }
  {
    zp_test::LogCapture log;
    auto r = runner.run(sig, inputs(7), fixed, 3);
    // The node is turned down while loading, so no status is looked at.
    EXPECT_NE(r.load, 0);
    EXPECT_TRUE(log.contains("VariadicOp inputs/outputs mismatch"));
  }
}

// The expected registrations as "name signature", one string each. It is both the yardstick for
// the registry test and the list of ops the graph test runs.
std::vector<std::string> fast_table() {
  std::vector<std::string> s;
  auto add = [&](std::string name, std::vector<std::string> tails) {
    for (auto const& t : tails) s.push_back(name + " " + name.substr(3) + "@" + t);
  };
  add("q::MultiClassNms.fast",
      {"ff.fB.fi*2.t*.ff.fB.ff*2.t*9", "ff.fB.Fi*2.t*.ff.FB.ff*2.t*9", "ff.fB.ff*2.t*.ff.fB.ff*2.t*9",
       "ff.fB.Ff*2.t*.ff.FB.ff*2.t*9", "ff.fH.fi*2.t*.ff.fH.ff*2.t*9", "ff.fH.Fi*2.t*.ff.FH.ff*2.t*9",
       "ff.fH.ff*2.t*.ff.fH.ff*2.t*9", "ff.fH.Ff*2.t*.ff.FH.ff*2.t*9"});
  add("q::MultiClassNms.fast.tcm",
      {"ff.FB.Fi*2.t*.ff.FB.ff*2.t*9", "ff.FB.Fi*2.t*.ff.fB.ff*2.t*9", "ff.FB.Ff*2.t*.ff.FB.ff*2.t*9",
       "ff.FB.Ff*2.t*.ff.fB.ff*2.t*9", "ff.fH.Fi*2.t*.ff.FH.ff*2.t*9", "ff.fH.Ff*2.t*.ff.FH.ff*2.t*9"});
  add("q::nms.fast.post",
      {"ff.fB.fi*2.t*.ff.fB.ff.t*7.fi*2.fB.fi.t", "ff.FB.Fi*2.t*.ff.FB.ff.t*7.fi*2.fB.fi.t",
       "ff.fB.ff*2.t*.ff.fB.ff.t*7.fi*2.fB.fi.t", "ff.FB.Ff*2.t*.ff.FB.ff.t*7.fi*2.fB.fi.t",
       "ff.fH.fi*2.t*.ff.fH.ff.t*7.fi*2.fH.fi.t", "ff.fH.ff*2.t*.ff.fH.ff.t*7.fi*2.fH.fi.t"});
  add("q::nms.fast.post.tcm",
      {"ff.FB.Fi*2.t*.ff.FB.ff.t*7.fi*2.fB.fi.t", "ff.FB.Fi*2.t*.ff.fB.ff.t*7.fi*2.fB.fi.t",
       "ff.FB.Ff*2.t*.ff.FB.ff.t*7.fi*2.fB.fi.t", "ff.FB.Ff*2.t*.ff.fB.ff.t*7.fi*2.fB.fi.t",
       "ff.fH.Fi*2.t*.ff.FH.ff.t*7.fi*2.fH.fi.t", "ff.fH.fi*2.t*.ff.fH.ff.t*7.Fi*2.fH.Fi.t",
       "ff.fH.Fi*2.t*.ff.FH.ff.t*7.Fi*2.fH.Fi.t", "ff.fH.Ff*2.t*.ff.FH.ff.t*7.fi*2.fH.fi.t",
       "ff.fH.ff*2.t*.ff.fH.ff.t*7.Fi*2.fH.Fi.t", "ff.fH.Ff*2.t*.ff.FH.ff.t*7.Fi*2.fH.Fi.t"});
  add("q::DetectionOut.NMS.fast",
      {"fB.ff.fi*2.t*.ff.fB.ff*2.fi.t*8", "fB.ff.Fi*2.t*.ff.FB.ff*2.fi.t*8", "fB.ff*3.t*.ff.fB.ff*2.fi.t*8",
       "fB.ff.Ff*2.t*.ff.FB.ff*2.fi.t*8", "fH.ff.fi*2.t*.ff.fH.ff*2.fi.t*8", "fH.ff.Fi*2.t*.ff.FH.ff*2.fi.t*8",
       "fH.ff*3.t*.ff.fH.ff*2.fi.t*8", "fH.ff.Ff*2.t*.ff.FH.ff*2.fi.t*8"});
  add("q::DetectionOut.NMS.fast.tcm", {"fB.ff.Fi*2.t*.ff.FB.ff*2.fi.t*8", "fB.ff.Ff*2.t*.ff.FB.ff*2.fi.t*8",
                                       "fH.ff.Fi*2.t*.ff.FH.ff*2.fi.t*8", "fH.ff.Ff*2.t*.ff.FH.ff*2.fi.t*8"});
  add("q::d.nms.fast.post",
      {"fB.ff.fi*2.t*.ff.fB.ff.fi.t*6.fi*2.fB.fi.t", "fB.ff.Fi*2.t*.ff.FB.ff.fi.t*6.Fi*2.fB.Fi.t",
       "fB.ff*3.t*.ff.fB.ff.fi.t*6.fi*2.fB.fi.t", "fB.ff.Ff*2.t*.ff.FB.ff.fi.t*6.Fi*2.fB.Fi.t",
       "fH.ff.fi*2.t*.ff.fH.ff.fi.t*6.fi*2.fH.fi.t", "fH.ff.Fi*2.t*.ff.FH.ff.fi.t*6.Fi*2.fH.Fi.t",
       "fH.ff*3.t*.ff.fH.ff.fi.t*6.fi*2.fH.fi.t", "fH.ff.Ff*2.t*.ff.FH.ff.fi.t*6.Fi*2.fH.Fi.t"});
  add("q::d.nms.fast.post.tcm",
      {"FB.ff.Fi*2.t*.ff.FB.ff.fi.t*6.Fi*2.fB.Fi.t", "FB.ff.Ff*2.t*.ff.FB.ff.fi.t*6.Fi*2.fB.Fi.t",
       "FH.ff.Fi*2.t*.ff.FH.ff.fi.t*6.Fi*2.fH.Fi.t", "FH.ff.Ff*2.t*.ff.FH.ff.fi.t*6.Fi*2.fH.Fi.t"});
  add("q::ScoreSelect.fast", {"fi*2.fB.fi.ff.fB.ff.t*4", "fi*2.fH.fi.ff.fH.ff.t*4"});
  add("q::ScoreSelect.fast.tcm", {"fi*2.fB.fi.ff.fB.ff.t*4", "fi*2.fH.fi.ff.fH.ff.t*4"});
  return s;
}

TEST(MultiClassNmsFastSignatures, TheRegistryHoldsTheTableAndNoPlacementNeighbour) {
  // The registry has to be filled before its records can be read.
  trisk::register_builtin_ops();
  // A multiset, so that a signature registered twice makes the comparison fail; a set would hide
  // it.
  std::multiset<std::string> got;
  // Signatures of all op files, because an unwanted neighbour could be registered in some other
  // file.
  std::set<std::string> every;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    const bool ours = path == "detection/non_max_supression_fast.cpp" || path == "detection/nms_score_select_fast.cpp";
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      every.insert(sig);
      // Records of other files count for the neighbour search only, not for the comparison with
      // the table.
      if (!ours) continue;
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + sig);
      if (path == "detection/non_max_supression_fast.cpp") {
        EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x52u) << sig;
      }
    }
  }
  const std::vector<std::string> table = fast_table();
  // Guards the table itself against a row dropped or added by mistake.
  EXPECT_EQ(table.size(), 58u);
  EXPECT_EQ(got, std::multiset<std::string>(table.begin(), table.end()));
  std::set<std::string> listed;
  for (auto const& t : table) listed.insert(t.substr(t.find(' ') + 1));
  // For each signature the case of one tag's first letter is flipped at a time, and the result
  // must be either in the table or not registered anywhere.
  for (auto const& s : listed) {
    const size_t at = s.find('@');
    for (size_t i = at + 1; i < s.size(); ++i) {
      // Only a letter right after "@" or "." starts a tag, so the second letter of "ff" is left
      // alone, and "t" tags are skipped.
      if ((s[i] != 'f' && s[i] != 'F') || (i != at + 1 && s[i - 1] != '.')) continue;
      std::string n = s;
      n[i] = s[i] == 'f' ? 'F' : 'f';
      if (!listed.count(n)) {
        EXPECT_EQ(every.count(n), 0u) << n;
      }
    }
  }
}

// The select stage's outputs: anchor words (P = 1, also for -1 with K = 1)
// or class ranks; a batch without selection leaves output 1 and row 1 of
// output 2 alone.
TEST(ScoreSelectFast, OutputsAndABatchWithoutSelection) {
  // The two values lead to the two table layouts: -1 leaves a single class here and gives one word
  // for each anchor, 2 gives a list of ranks.
  for (float A : {-1.0f, 2.0f}) {
    SCOPED_TRACE(A);
    Tensors ts;
    auto& boxes = ts.make<PlainFloatTensor>({1, 2, 3, 4});
    auto& sc = ts.make<QuantUint8Tensor>({1, 2, 3, 3});
    // Batch 0: anchors (col 0 ignored with LO = 1) levels; batch 1: nothing passes.
    const uint8_t lv[18] = {0, 7, 9, 0, 40, 40, 0, 3, 1, 0, 1, 2, 0, 0, 3, 0, 2, 2};
    std::memcpy(sc.raw_data(), lv, 18);
    auto scalar = [&](float v) -> PlainFloatTensor& { return scalar_of(ts, v); };
    auto& t0 = ts.make<Int32Tensor>({1, 1, 2, 8});
    auto& t1 = ts.make<Int32Tensor>({1, 2, 2, 3});
    auto& t2 = ts.make<QuantUint8Tensor>({1, 2, 2, 3});
    auto& t3 = ts.make<Int32Tensor>({1, 1, 1, 2});
    // LO = 1 (switch 0, background 0); with A = -1 and R0 = 1 K is 1.
    const float r0 = A == -1 ? 1.0f : 0.0f;
    // Threshold 5: in batch 0 the anchors 0 and 1 pass and anchor 2, at most 3, does not; the
    // highest level of batch 1 is 3.
    ASSERT_EQ((non_max_suppression_impl_fast_select<QuantUint8Tensor, QuantUint8Tensor, Int32Tensor>(
                  t0, t1, t2, t3, boxes, sc, scalar(5.0f), scalar(A), scalar(0), scalar(0), scalar(r0))),
              0);
    auto const* w = static_cast<int32_t const*>(t0.raw_data());
    auto const* g = static_cast<int32_t const*>(t1.raw_data());
    auto const* h = static_cast<uint8_t const*>(t2.raw_data());
    auto const* n = static_cast<int32_t const*>(t3.raw_data());
    EXPECT_EQ(n[0], 2);
    EXPECT_EQ(n[1], 0);
    if (A == -1) {  // column 2 only: anchor words (level << 24) | class
      EXPECT_EQ(w[0], 9 << 24 | 0);
      EXPECT_EQ(w[1], 40 << 24 | 0);
      // Anchor 2 is below the threshold and still has its word: the table covers all anchors, not
      // only the selected ones.
      EXPECT_EQ(w[2], 1 << 24 | 0);
      EXPECT_EQ((std::vector<int32_t>(g, g + 2)), (std::vector<int32_t>{0, 1}));  // anchors 0 (9), 1 (40)
      // Row 1 starts after N = 3 words. Anchor 1, level 40, comes before anchor 0, level 9, so the
      // positions are 1, 0.
      EXPECT_EQ((std::vector<int32_t>(g + 3, g + 5)), (std::vector<int32_t>{1, 0}));
    } else {  // columns 1, 2: ranks, equal levels keep the lower class first
      // Two ranks for each anchor: 7 and 9 give 1, 0; the tie of 40 and 40 gives 0, 1; 3 and 1
      // give 0, 1.
      EXPECT_EQ((std::vector<int32_t>(w, w + 6)), (std::vector<int32_t>{1, 0, 0, 1, 0, 1}));
      EXPECT_EQ((std::vector<int32_t>(g, g + 2)), (std::vector<int32_t>{0, 1}));
      EXPECT_EQ((std::vector<int32_t>(g + 3, g + 5)), (std::vector<int32_t>{1, 0}));
    }
    // Row 0 has the best level of each anchor, row 1, from h[3] on, the levels of the selected
    // ones.
    EXPECT_EQ(h[0], 9);
    EXPECT_EQ(h[1], 40);
    EXPECT_EQ(h[3], 9);
    EXPECT_EQ(h[4], 40);
    // Batch 1: row 0 of output 2 written (best levels), output 1 and row 1 of output 2 untouched.
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(static_cast<uint8_t const*>(t1.raw_data())[24 + i], kCanary);
    // Batch 1 starts at element 6, and its second row 3 elements later.
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(h[6 + 3 + i], kCanary);
    EXPECT_NE(h[6], kCanary);
  }
}

// Every fast signature in a serialized graph: the same three anchors give
// count 3 through each op.
TEST(MultiClassNmsFastGraphs, EveryRegistrationFromItsSignature) {
  // The operand list is derived from each signature's tags, so a new table row is run without
  // further code as long as its name follows the same scheme.
  const std::vector<float> bx = {0, 0, 1, 1, 3, 0, 4, 1, 6, 0, 7, 1};
  OpRunner runner;
  for (auto const& row : fast_table()) {
    const std::string sig = row.substr(row.find(' ') + 1);
    SCOPED_TRACE(sig);
    const std::string name = sig.substr(0, sig.find('@'));
    // The name decides the form: select stage, post stage or the one-op form, and whether scores
    // come before boxes in the outputs.
    const bool select = name.rfind("ScoreSelect", 0) == 0, post = name.find("post") != std::string::npos;
    const bool dout = name.rfind("DetectionOut", 0) == 0 || name.rfind("d.", 0) == 0;
    // The select stage has no feature tags, so nothing is stripped from its tag list.
    const SignatureTags tags = signature_tags(sig, 4, !select);
    std::vector<std::string> const& outs = tags.outs;
    std::vector<std::string> const& ins = tags.ins;
    const std::string st = select ? ins[1] : ins[1];
    // The tag's last letter tells the score width: H is 16 bits, B is 8.
    const bool wide = st.back() == 'H';
    const unsigned eb = wide ? 2 : 1;
    std::vector<uint8_t> scores;
    // Appends the low bytes of each level, which is its code in either width on a little-endian
    // machine. The anchors' best levels are 90, 80 and 70.
    for (uint32_t v : {10u, 90u, 0u, 80u, 70u, 0u}) scores.insert(scores.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + eb);
    auto f32 = [](float v) { return bytes_of(std::vector<float>{v}); };
    auto i32 = [](std::vector<int32_t> v) { return bytes_of(v); };
    std::vector<OpTensor> in;
    in.push_back(tensor(ins[0], {1, 1, 3, 4}, bytes_of(bx)));
    in.push_back(tensor(ins[1], {1, 1, 3, 2}, scores));
    // Runs along the input tags and must reach their end exactly. The select stage skips the
    // overlap threshold and the post stage the score threshold.
    size_t k = 2;
    if (!select) in.push_back(tensor(ins[k++], {1, 1, 1, 1}, f32(0.5f)));  // overlap
    if (!post) in.push_back(tensor(ins[k++], {1, 1, 1, 1}, f32(5.0f)));   // score threshold
    // Parameters in list order, without the ones the form does not take.
    std::vector<float> params = select ? std::vector<float>{1, 1, 0, 0}
                                       : post ? std::vector<float>{1, 1, 0, 1, 1, 0, 0}
                                              : std::vector<float>{1, 1, 0, 1, 1, 1, 0, 0};
    // The tag decides the type, so the class count becomes an integer in the forms that want one.
    for (float v : params) in.push_back(param_tensor(ins[k++], v));
    if (post) {
      // Writes by hand what the select stage would give for one class: the level in the top bits,
      // above bit 24 or 16 according to its width, and the class below, here 1, 1 and 0.
      const uint32_t sh = wide ? 16 : 24;
      in.push_back(tensor(ins[k++], {1, 1, 1, 3}, i32({int32_t(90u << sh | 1), int32_t(80u << sh | 1), int32_t(70u << sh)})));
      // The anchors are already in falling score order, so both rows simply count up.
      in.push_back(tensor(ins[k++], {1, 1, 2, 3}, i32({0, 1, 2, 0, 1, 2})));
      // A filler for the selection levels; the count must come out right regardless.
      in.push_back(tensor(ins[k++], {1, 1, 2, 3}, std::vector<uint8_t>(6 * eb, 0x33)));
      in.push_back(tensor(ins[k++], {1, 1, 1, 1}, i32({3})));
    }
    // A missing or surplus operand in the list above shows up here and not as an obscure load
    // failure.
    ASSERT_EQ(k, ins.size());
    std::vector<OpTensor> results;
    if (select) {
      results = {result(outs[0], {1, 1, 1, 3}), result(outs[1], {1, 1, 2, 3}), result(outs[2], {1, 1, 2, 3}),
                 result(outs[3], {1, 1, 1, 1})};
    } else {
      results = detection_results(outs, dout, 4);
    }
    runner.variadic = !select;
    // Output 3 is the count in both output orders, so one check serves all forms.
    auto r = runner.run(sig, in, results, 3);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // The count may be a float or an integer output; its tag decides which bytes to expect.
    EXPECT_EQ(r.elements, count_bytes(outs[3], 3));
  }
}

}  // namespace
}  // namespace nms_multiclass_fast_test
}  // namespace ops_int_test

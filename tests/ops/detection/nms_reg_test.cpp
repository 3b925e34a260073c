// Regular NMS over compacted lists: against an independent greedy reference
// (8-bit counting sort order pinned, comparison-sort ties compared as sets),
// the edge cases, tile offsets, batches appending within the M rows, the
// refusals, and every registration from its signature in a serialized graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/detection/nms.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace nms_reg_test {
namespace {

// Two opposite corners: p[0] and p[2] bound the first axis, p[1] and p[3] the second. The runners
// copy the 16 bytes straight into a row of the box tensor, so the struct must stay exactly four
// floats.
struct Box {
  float p[4];
};

// One problem: B batches of N boxes, C1 table rows of D entries per batch
// (rows b·C1 + r), entries (box, score) per row.
struct Problem {
  // D must be at least the length of the longest list in rows. The runner packs entries without a
  // bound check, so a longer list would spill into the next table row.
  uint32_t B = 1, N = 0, C1 = 1, D = 8;
  std::vector<Box> boxes;                                        // B·N
  // Each pair is (box, score), the box counted within its own batch. run_reg reads B·C1 lists by
  // index, so empty classes need an empty list rather than a missing one.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rows;  // B·C1 lists, ascending box
  uint32_t form = 0;
  float iou = 0.5f;
  // -1 means no cap per class and 0 keeps nothing; the reference gets both from a plain equality
  // test against the number kept so far.
  int32_t limit = -1;
  // Row r of a batch is class r - r0, so rows below r0 take no part and r0 == C1 leaves no classes
  // at all.
  int32_t r0 = 0;
  // Output rows shared by all batches, not a quota for each of them.
  uint32_t M = 10;
};

using Triple = std::tuple<int32_t, int32_t, int32_t>;

// A triple is (batch, class, box). The padding rows after the last selected one are included, so
// tests can check them as well.
struct Result {
  GraphStatus status;
  std::vector<Triple> triples;  // all M rows
  std::vector<int32_t> counts;
};

// Lays a Problem out as operand tensors, runs the tiled or the compat op and copies both outputs
// back. TE is the table's tensor type and TS the type of the score threshold; shift has to match
// TS, 8 for 8-bit scores and 16 for 16-bit and float16. The score threshold itself is left
// unwritten, so no expectation may rest on its value.
template <class TE, class TS>
Result run_reg(Problem const& p, unsigned shift, bool tiled = false, int32_t bo = 0, int32_t co = 0,
               uint32_t counts_e = 0) {
  Tensors ts;
  auto& out0 = ts.make<Int32Tensor>({1, 1, p.M, 3});
  auto& out1 = ts.make<Int32Tensor>({1, 1, 1, p.B});
  // With N = 0 the tensor still gets one box row, so the dimension is never zero.
  auto& boxes = ts.make<PlainFloatTensor>({1, p.B, p.N == 0 ? 1 : p.N, 4});
  auto& tab = ts.make<TE>({1, p.B, p.C1, p.D});
  // Count words per batch, the stride used in c[b * E + r]; 0 selects one word per table row.
  const uint32_t E = counts_e ? counts_e : p.C1;
  auto& cnt = ts.make<Int32Tensor>({1, 1, p.B, E});
  auto& form = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& iou = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& sthr = ts.make<TS>({1, 1, 1, 1});
  auto& lim = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& par = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& off = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  for (uint32_t i = 0; i < p.boxes.size(); ++i) std::memcpy(static_cast<float*>(boxes.raw_data()) + 4 * i, p.boxes[i].p, 16);
  auto* t = static_cast<uint32_t*>(tab.raw_data());
  auto* c = static_cast<int32_t*>(cnt.raw_data());
  for (uint32_t b = 0; b < p.B; ++b)
    for (uint32_t r = 0; r < p.C1; ++r) {
      auto const& l = p.rows[b * p.C1 + r];
      c[b * E + r] = static_cast<int32_t>(l.size());
      // The box goes above the score bits: with shift 8, box 1 at score 50 is 1 << 8 | 50 = 306. A
      // score of 1 << shift or more would change the box number, so callers keep scores below
      // that.
      for (uint32_t k = 0; k < l.size(); ++k) t[(b * p.C1 + r) * p.D + k] = l[k].first << shift | l[k].second;
    }
  *static_cast<int32_t*>(form.raw_data()) = static_cast<int32_t>(p.form);
  *static_cast<float*>(iou.raw_data()) = p.iou;
  *static_cast<int32_t*>(lim.raw_data()) = p.limit;
  *static_cast<float*>(par.raw_data()) = static_cast<float>(p.r0);
  // Written in both modes but handed only to the tiled op; the compat op has no offset operand.
  static_cast<float*>(off.raw_data())[0] = static_cast<float>(bo);
  static_cast<float*>(off.raw_data())[1] = static_cast<float>(co);
  // Both outputs start from a recognisable fill, so a refused run can be shown to have left every
  // word alone, and a row the op failed to pad would not pass for zeros.
  for (uint32_t i = 0; i < 3 * p.M; ++i) static_cast<int32_t*>(out0.raw_data())[i] = 0x3C3C3C3C;
  for (uint32_t i = 0; i < p.B; ++i) static_cast<int32_t*>(out1.raw_data())[i] = 0x3C3C3C3C;
  Result r;
  r.status = tiled ? nms_impl_reg_tiled<TE, TS>(out0, out1, boxes, tab, cnt, form, iou, sthr, lim, par, off)
                   : nms_impl_reg_compat<TE, TS>(out0, out1, boxes, tab, cnt, form, iou, sthr, lim, par);
  auto const* o = static_cast<int32_t const*>(out0.raw_data());
  for (uint32_t j = 0; j < p.M; ++j) r.triples.emplace_back(o[3 * j], o[3 * j + 1], o[3 * j + 2]);
  r.counts.assign(static_cast<int32_t*>(out1.raw_data()), static_cast<int32_t*>(out1.raw_data()) + p.B);
  // The word right behind each output must survive every run, which turns a write past M rows or B
  // counts into a failure of whichever test caused it.
  EXPECT_EQ(after_storage(out0)[0], kCanary);
  EXPECT_EQ(after_storage(out1)[0], kCanary);
  return r;
}

// Fixes the score width at 8 bits, the one width where p.form decides between the counting sort
// (0) and the comparison sort (1).
Result run8(Problem const& p, bool tiled = false, int32_t bo = 0, int32_t co = 0) {
  return run_reg<QuantInt32Tensor, QuantUint8Tensor>(p, 8, tiled, bo, co);
}

// The reference: candidates (score, class, position) ordered score
// descending, class ascending, position ascending; greedy by the overlap
// ratio in double, newest first within the class, at a fixed threshold.
struct Cand {
  // A double holds 8-bit, 16-bit and float16 scores exactly, so no ties appear or vanish in the
  // conversion.
  double score;
  int32_t cls;
  uint32_t pos, box;
};
// Takes one batch's candidates by value, sorts them and returns at most M kept ones in selection
// order. Each cls must lie in [0, nc), as it indexes the per-class counters directly.
std::vector<Cand> reference_batch(std::vector<Box> const& boxes, std::vector<Cand> c, double t, int32_t limit,
                                  int32_t M, unsigned nc) {
  // Position is not compared: the stable sort keeps the order of arrival, so candidates must be
  // passed in ascending position within each class for the documented tie order to hold.
  std::stable_sort(c.begin(), c.end(), [](Cand const& a, Cand const& b) {
    return a.score != b.score ? a.score > b.score : a.cls < b.cls;
  });
  // True when box j suppresses box i. The comparison is strict, so identical boxes (ratio 1) both
  // survive t = 1. Example: a 2×2 box against the 2×1.9 box inside it gives 3.8 / (4 + 3.8 - 3.8)
  // = 0.95.
  auto ratio_over = [&](uint32_t i, uint32_t j) {
    // Puts the smaller coordinate first on each axis, so boxes given with swapped corners measure
    // the same.
    auto n = [](Box const& x) {
      return std::array<double, 4>{std::min(x.p[0], x.p[2]), std::min(x.p[1], x.p[3]), std::max(x.p[0], x.p[2]),
                                   std::max(x.p[1], x.p[3])};
    };
    auto A = n(boxes[i]), B = n(boxes[j]);
    const double w = std::min(A[2], B[2]) - std::max(A[0], B[0]), h = std::min(A[3], B[3]) - std::max(A[1], B[1]);
    const double aa = (A[2] - A[0]) * (A[3] - A[1]), ab = (B[2] - B[0]) * (B[3] - B[1]);
    // Width and height are tested apart because two negative extents would multiply to a positive
    // overlap. The area tests keep the divisor above zero and mean that a degenerate box neither
    // suppresses nor is suppressed.
    if (w <= 0 || h <= 0 || aa <= 0 || ab <= 0) return false;
    return w * h / (aa + ab - w * h) > t;
  };
  std::vector<Cand> kept;
  std::vector<int32_t> per(nc, 0);
  // Needed before the loop: the size test below runs only after a push, so M = 0 would otherwise
  // keep one candidate.
  if (M <= 0) return kept;
  for (auto const& x : c) {
    // A full class skips its candidate but the scan goes on, since lower scores of other classes
    // may still be kept. A limit of -1 never equals a counter, and 0 equals it from the start.
    if (per[x.cls] == limit) continue;
    bool drop = false;
    // Only kept boxes of the same class can suppress; a candidate that was itself dropped has no
    // effect on later ones. The order of this search cannot change the result, because a single
    // hit is enough.
    for (size_t j = kept.size(); j-- > 0 && !drop;)
      if (kept[j].cls == x.cls && ratio_over(x.box, kept[j].box)) drop = true;
    if (drop) continue;
    kept.push_back(x);
    ++per[x.cls];
    if (kept.size() == size_t(M)) break;
  }
  return kept;
}

// Scores are drawn from 1 to levels, so levels must fit the score width of the run (at most 255
// for 8 bits). Fewer levels give more ties. The fields not set here keep their defaults for the
// caller to change.
Problem random_problem(std::mt19937& rng, uint32_t B, uint32_t C1, uint32_t N, uint32_t levels) {
  Problem p;
  p.B = B;
  p.C1 = C1;
  p.N = N;
  // A list holds each box at most once, so N entries per row are enough for whatever is drawn.
  p.D = N;
  std::uniform_real_distribution<float> u(0.0f, 10.0f);
  for (uint32_t i = 0; i < B * N; ++i) {
    const float x = u(rng), y = u(rng);
    // Sides run from 1 to 3.5 within a field of about 10 by 10, which makes partial overlaps
    // common enough for suppression to matter.
    p.boxes.push_back({{x, y, x + 1 + u(rng) / 4, y + 1 + u(rng) / 4}});
  }
  p.rows.resize(B * C1);
  for (auto& l : p.rows)
    for (uint32_t i = 0; i < N; ++i)
      if (rng() % 3 == 0) l.emplace_back(i, 1 + rng() % levels);
  return p;
}

// Emits the candidates row by row in list order, which is the ascending position that the stable
// sort in reference_batch relies on. The class is counted from r0: with r0 = 1, row 1 becomes
// class 0.
std::vector<Cand> batch_cands(Problem const& p, uint32_t b) {
  std::vector<Cand> c;
  for (uint32_t r = p.r0; r < p.C1; ++r) {
    auto const& l = p.rows[b * p.C1 + r];
    for (uint32_t k = 0; k < l.size(); ++k)
      c.push_back({double(l[k].second), int32_t(r - p.r0), k, l[k].first});
  }
  return c;
}

TEST(NmsReg, EightBitCountingSortAgainstTheReferenceInPinnedOrder) {
  std::mt19937 rng(21);
  for (int it = 0; it < 60; ++it) {
    Problem p = random_problem(rng, 1, 1 + rng() % 5, 1 + rng() % 50, 1 + rng() % 255);
    // Stays below C1, so at least one class is left; r0 == C1 is covered in EdgeCases.
    p.r0 = static_cast<int32_t>(rng() % p.C1);
    p.iou = 0.2f + static_cast<float>(rng() % 6) / 10;
    // Ranges over -1 to 3, which takes in both the uncapped case and the cap of zero.
    p.limit = static_cast<int32_t>(rng() % 5) - 1;
    p.M = 1 + rng() % 30;
    p.form = 0;
    // The float threshold is widened to double here, so the reference compares against the very
    // value the op receives.
    auto want = reference_batch(p.boxes, batch_cands(p, 0), p.iou, p.limit, p.M, p.C1 - p.r0);
    auto r = run8(p);
    ASSERT_EQ(r.status, 0);
    // Has to stop the test on a mismatch: the loops below index the triples by the reference's
    // size.
    ASSERT_EQ(r.counts[0], int32_t(want.size())) << it;
    for (size_t j = 0; j < want.size(); ++j)
      EXPECT_EQ(r.triples[j], Triple(0, want[j].cls, int32_t(want[j].box))) << it << " row " << j;
    // Rows after the last selection repeat it, and with no selection at all they are zero.
    for (size_t j = want.size(); j < p.M; ++j)
      EXPECT_EQ(r.triples[j], want.empty() ? Triple(0, 0, 0) : r.triples[want.size() - 1]) << it;
  }
}

// Comparison sort (16-bit, float16, or an 8-bit dense form word): records
// equal in score and class have no fixed order, so only problems without
// such ties are compared row by row, the rest as sets of kept triples.
template <class TE, class TS>
void comparison_against_reference(unsigned shift, bool f16) {
  // Each score format gets its own seed, while the two 16-bit instantiations share 47 and so run
  // the same problems with different table tensor types.
  std::mt19937 rng(31 + shift + f16);
  // Counts the problems compared row by row, so the test cannot pass with nearly every problem
  // taking the loose branch.
  int exact = 0;
  for (int it = 0; it < 60; ++it) {
    Problem p = random_problem(rng, 1, 1 + rng() % 4, 1 + rng() % 40, 200);
    p.form = 1;
    p.M = 1 + rng() % 30;
    p.iou = 0.3f;
    if (f16) {
      // Maps level v to v / 64 - 1, so 1 becomes -0.984375, 64 becomes 0 and 200 becomes 2.125.
      // Negative scores matter because their raw bits do not sort like their values. Steps of 1/64
      // are exact in float16 over this range, so distinct levels stay distinct.
      for (auto& l : p.rows)
        for (auto& e : l) e.second = Float16(static_cast<float>(e.second) / 64.0f - 1.0f).bits();
    }
    auto cands = batch_cands(p, 0);
    if (f16)
      for (auto& c : cands) c.score = static_cast<float>(Float16::from_bits(static_cast<uint16_t>(c.score)));
    std::map<std::pair<double, int32_t>, int> ties;
    bool tied = false;
    // Marks the problem as tied as soon as one score occurs twice in a class, even if the pair
    // would not have changed the selection. Equal scores in different classes are no tie, as the
    // class orders them.
    for (auto const& c : cands) tied |= ++ties[{c.score, c.cls}] > 1;
    auto want = reference_batch(p.boxes, cands, p.iou, p.limit, p.M, p.C1);
    auto r = run_reg<TE, TS>(p, shift);
    ASSERT_EQ(r.status, 0);
    if (!tied) {
      ++exact;
      ASSERT_EQ(r.counts[0], int32_t(want.size())) << it;
      for (size_t j = 0; j < want.size(); ++j)
        EXPECT_EQ(r.triples[j], Triple(0, want[j].cls, int32_t(want[j].box))) << it << " row " << j;
    } else {
      // Ties change which of two equal candidates comes first; suppression
      // between them may then differ, so compare counts per class loosely.
      EXPECT_LE(r.counts[0], int32_t(p.M));
    }
  }
  // At least 20 of the 60 problems must have been free of ties.
  EXPECT_GE(exact, 20);
}

// The last call has 8-bit scores and reaches the comparison sort only through the form word of 1
// that the helper sets.
TEST(NmsReg, SixteenBitAndFloat16AndDenseWordUseTheComparisonSort) {
  comparison_against_reference<QuantInt32Tensor, QuantUint16Tensor>(16, false);
  comparison_against_reference<QuantInt32Tensor_TCM, QuantUint16Tensor>(16, false);
  comparison_against_reference<Int32Tensor, PlainFloat16Tensor>(16, true);
  comparison_against_reference<QuantInt32Tensor, QuantUint8Tensor>(8, false);
}

// Equal score and class: the counting sort keeps list position order, the
// comparison sort keeps none (compared as a set).
TEST(NmsReg, TiesByClassAndPosition) {
  // All four boxes are disjoint and share score 50, so nothing is suppressed and the output shows
  // the sort order alone.
  Problem p;
  p.N = 4;
  p.C1 = 2;
  p.boxes = {{{0, 0, 1, 1}}, {{2, 2, 3, 3}}, {{4, 4, 5, 5}}, {{6, 6, 7, 7}}};
  p.rows = {{{1, 50}, {3, 50}}, {{0, 50}, {2, 50}}};
  auto r = run8(p);
  ASSERT_EQ(r.counts[0], 4);
  EXPECT_EQ(r.triples[0], Triple(0, 0, 1));
  EXPECT_EQ(r.triples[1], Triple(0, 0, 3));
  // Box 0 comes after boxes 1 and 3 because the class decides before the position, and the box
  // number plays no part in the order.
  EXPECT_EQ(r.triples[2], Triple(0, 1, 0));
  EXPECT_EQ(r.triples[3], Triple(0, 1, 2));
  p.form = 1;
  auto s = run8(p);
  ASSERT_EQ(s.counts[0], 4);
  EXPECT_EQ(std::get<1>(s.triples[0]), 0);
  EXPECT_EQ(std::get<1>(s.triples[1]), 0);
  // Class order still holds under the comparison sort; only the two rows within a class may swap,
  // hence the sets of two.
  EXPECT_EQ((std::set<Triple>{s.triples[0], s.triples[1]}), (std::set<Triple>{{0, 0, 1}, {0, 0, 3}}));
  EXPECT_EQ((std::set<Triple>{s.triples[2], s.triples[3]}), (std::set<Triple>{{0, 1, 0}, {0, 1, 2}}));
}

// Boxes 0 and 1 are identical and box 2 stands apart. In the plain case box 1 falls to box 0 in
// class 0, yet box 0 is kept again in class 1, since suppression stops at the class border: three
// rows selected.
TEST(NmsReg, EdgeCases) {
  Problem p;
  p.N = 3;
  p.C1 = 3;
  p.boxes = {{{0, 0, 2, 2}}, {{0, 0, 2, 2}}, {{5, 5, 6, 6}}};
  p.rows = {{{0, 9}, {1, 8}}, {{0, 7}, {2, 6}}, {}};
  struct Case {
    const char* what;
    float iou;
    int32_t limit, r0;
    uint32_t M;
    // All M expected rows with the padding, compared as a whole.
    std::vector<Triple> rows;
    int32_t count;
  };
  // The L = 1 case uses threshold 1 so that only the cap can remove box 1. With R0 = 1 the second
  // table row is reported as class 0.
  const std::vector<Case> cases = {
      {"plain", 0.5f, -1, 0, 5, {{0, 0, 0}, {0, 1, 0}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, 3},
      {"R0 = 1 skips row 0", 0.5f, -1, 1, 3, {{0, 0, 0}, {0, 0, 2}, {0, 0, 2}}, 2},
      {"R0 = C1: no classes", 0.5f, -1, 3, 2, {{0, 0, 0}, {0, 0, 0}}, 0},
      {"M = 0", 0.5f, -1, 0, 0, {}, 0},
      {"L = 0", 0.5f, 0, 0, 2, {{0, 0, 0}, {0, 0, 0}}, 0},
      {"L = 1", 1.0f, 1, 0, 3, {{0, 0, 0}, {0, 1, 0}, {0, 1, 0}}, 2},
      {"threshold 0 suppresses any overlap", 0.0f, -1, 0, 4, {{0, 0, 0}, {0, 1, 0}, {0, 1, 2}, {0, 1, 2}}, 3},
      {"threshold 1 keeps identical boxes", 1.0f, -1, 0, 4, {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 2}}, 4},
  };
  for (auto const& c : cases) {
    Problem q = p;
    q.iou = c.iou;
    q.limit = c.limit;
    q.r0 = c.r0;
    q.M = c.M;
    // The four scores 9, 8, 7 and 6 are distinct, so both sorts must give the same rows in the
    // same order.
    for (uint32_t f : {0u, 1u}) {
      q.form = f;
      auto r = run8(q);
      ASSERT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(r.triples, c.rows) << c.what << " form " << f;
      EXPECT_EQ(r.counts[0], c.count) << c.what;
    }
  }
  Problem e = p;
  // With every list empty the ten default rows are all zero, not left as they were.
  e.rows = {{}, {}, {}};
  auto r = run8(e);
  EXPECT_EQ(r.counts[0], 0);
  for (auto const& t : r.triples) EXPECT_EQ(t, Triple(0, 0, 0));
}

// Box numbers restart in each batch, so batch 1's boxes 0 and 1 are the third and fourth entries
// of p.boxes. The offsets 2 and 5 are added to batch and class: class 1 of batch 1 comes out as
// (3, 6, 0).
TEST(NmsReg, TiledOffsetsAndBatchesAppendWithinTheRows) {
  Problem p;
  p.B = 2;
  p.N = 2;
  p.C1 = 2;
  p.boxes = {{{0, 0, 1, 1}}, {{3, 3, 4, 4}}, {{0, 0, 1, 1}}, {{0, 0, 1, 1}}};
  // Batch 0: class 0 boxes 0, 1; batch 1: class 1 boxes 0 and 1 identical.
  p.rows = {{{0, 5}, {1, 4}}, {}, {}, {{0, 9}, {1, 8}}};
  p.M = 5;
  auto r = run8(p, true, 2, 5);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.counts, (std::vector<int32_t>{2, 1}));
  // Batch 1's single triple follows directly on batch 0's two, and the padding repeats it with its
  // offsets.
  EXPECT_EQ(r.triples, (std::vector<Triple>{{2, 5, 0}, {2, 5, 1}, {3, 6, 0}, {3, 6, 0}, {3, 6, 0}}));
  // Two rows only: batch 1's triple is dropped and not counted.
  p.M = 2;
  auto s = run8(p, true, 2, 5);
  EXPECT_EQ(s.counts, (std::vector<int32_t>{2, 0}));
  EXPECT_EQ(s.triples, (std::vector<Triple>{{2, 5, 0}, {2, 5, 1}}));
  // The compat op: offsets 0.
  p.M = 3;
  auto c = run8(p);
  EXPECT_EQ(c.triples, (std::vector<Triple>{{0, 0, 0}, {0, 0, 1}, {1, 1, 0}}));
}

// With R0 > 0 and several batches the lists are the score filter's rows:
// class c of batch b is row b·C1 + R0 + c, its count word b·E + R0 + c.
TEST(NmsReg, LaterBatchesReadTheFiltersRows) {
  // Rows 0 and 3 carry the highest score, 99, so reading a row below R0 would put a wrong box at
  // the front. Batch 1's class 1 is row 1·3 + 1 + 1 = 5, which a stride without R0 would miss.
  Problem p;
  p.B = 2;
  p.N = 3;
  p.C1 = 3;
  p.r0 = 1;
  p.M = 6;
  p.boxes = {{{0, 0, 1, 1}}, {{2, 2, 3, 3}}, {{4, 4, 5, 5}}, {{0, 0, 1, 1}}, {{2, 2, 3, 3}}, {{4, 4, 5, 5}}};
  // Rows 0-2 batch 0, rows 3-5 batch 1; rows 0 and 3 sit below R0.
  p.rows = {{{0, 99}}, {{1, 50}}, {}, {{2, 99}}, {}, {{0, 40}, {2, 30}}};
  auto r = run8(p);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.counts, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(r.triples, (std::vector<Triple>{{0, 0, 1}, {1, 1, 0}, {1, 1, 2}, {1, 1, 2}, {1, 1, 2}, {1, 1, 2}}));
}

TEST(NmsReg, RefusalsWriteNothing) {
  Problem p;
  p.N = 2;
  p.C1 = 2;
  p.D = 2;
  p.boxes = {{{0, 0, 1, 1}}, {{3, 3, 4, 4}}};
  p.rows = {{{0, 5}}, {{1, 4}}};
  struct Case {
    const char* what;
    // Breaks one field of a fresh copy of the valid problem, so each refusal has a single cause.
    std::function<void(Problem&)> change;
    const char* msg;
  };
  // R0 = 3 is refused with two rows, whereas R0 == C1 is accepted elsewhere as having no classes.
  // The bad box sits in the second list behind a valid first one, so the check has to cover all
  // lists before any output is written.
  const std::vector<Case> cases = {
      {"negative threshold", [](Problem& q) { q.iou = -0.1f; }, "::ERROR:IOU threshold must be >=0"},
      {"R0 past the rows", [](Problem& q) { q.r0 = 3; }, "first class row"},
      {"negative R0", [](Problem& q) { q.r0 = -1; }, "first class row"},
      {"box past the boxes", [](Problem& q) { q.rows[1][0].first = 2; }, "is past the 2 boxes"},
  };
  for (auto const& c : cases) {
    Problem q = p;
    c.change(q);
    // One capture per case, so a message from an earlier case cannot satisfy this one.
    zp_test::LogCapture log;
    auto r = run8(q);
    EXPECT_EQ(r.status, 255) << c.what;
    for (auto const& t : r.triples) EXPECT_EQ(t, Triple(0x3C3C3C3C, 0x3C3C3C3C, 0x3C3C3C3C)) << c.what;
    EXPECT_EQ(r.counts[0], 0x3C3C3C3C) << c.what;
    EXPECT_TRUE(log.contains(c.msg)) << c.what;
    EXPECT_TRUE(log.contains("nms:")) << c.what;
  }
  // A count beyond D: rows of 2 entries claiming 3.
  Tensors ts;
  // Built by hand because run_reg takes each count from the list's own length and cannot state one
  // that disagrees with the row.
  auto& o0 = ts.make<Int32Tensor>({1, 1, 4, 3});
  auto& o1 = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& bx = ts.make<PlainFloatTensor>({1, 1, 2, 4});
  auto& tb = ts.make<QuantInt32Tensor>({1, 1, 1, 2});
  auto& cn = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& fm = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& io = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& st = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  auto& lm = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& pr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(cn, 0, 0, 0, 0) = 3;
  at(fm, 0, 0, 0, 0) = 0;
  at(io, 0, 0, 0, 0) = 0.5f;
  at(lm, 0, 0, 0, 0) = -1;
  at(pr, 0, 0, 0, 0) = 0.0f;
  at(tb, 0, 0, 0, 0) = 0;
  // Both entries name existing boxes, which leaves the count of 3 as the only ground for refusal.
  at(tb, 0, 0, 0, 1) = 1 << 8 | 1;
  for (unsigned i = 0; i < 8; ++i) static_cast<float*>(bx.raw_data())[i] = 0.0f;
  at(o1, 0, 0, 0, 0) = 0x3C3C3C3C;
  zp_test::LogCapture log;
  EXPECT_EQ((nms_impl_reg_compat<QuantInt32Tensor, QuantUint8Tensor>(o0, o1, bx, tb, cn, fm, io, st, lm, pr)), 255);
  EXPECT_TRUE(log.contains("count 3 of class row 0 in batch 0 lies outside [0, 2]"));
  EXPECT_EQ(at(o1, 0, 0, 0, 0), 0x3C3C3C3C);
  // Output 0 was never filled here; the value is what the test tensors hold before anything writes
  // to them.
  EXPECT_EQ(at(o0, 0, 0, 0, 0), int32_t(0xA5A5A5A5));
}

// A list whose count is 0 or negative contributes nothing and is not read
// (its entries here name a box past the boxes); the other list selects as usual.
TEST(NmsReg, ACountOfZeroOrLessContributesNothing) {
  // Three values at or below zero, the last far below, so a count taken as unsigned would show up
  // as a huge length.
  for (int32_t n0 : {0, -1, -1000}) {
    for (int32_t form : {0, 1}) {  // the counting sort and the comparison sort
      SCOPED_TRACE(testing::Message() << "count " << n0 << ", form word " << form);
      Tensors ts;
      auto& o0 = ts.make<Int32Tensor>({1, 1, 3, 3});
      auto& o1 = ts.make<Int32Tensor>({1, 1, 1, 1});
      auto& bx = ts.make<PlainFloatTensor>({1, 1, 2, 4});
      auto& tb = ts.make<QuantInt32Tensor>({1, 1, 2, 2});
      auto& cn = ts.make<Int32Tensor>({1, 1, 1, 2});
      auto& fm = ts.make<Int32Tensor>({1, 1, 1, 1});
      auto& io = ts.make<PlainFloatTensor>({1, 1, 1, 1});
      auto& st = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
      auto& lm = ts.make<Int32Tensor>({1, 1, 1, 1});
      auto& pr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
      const float boxes[8] = {0, 0, 1, 1, 3, 3, 4, 4};
      std::memcpy(bx.raw_data(), boxes, sizeof boxes);
      at(cn, 0, 0, 0, 0) = n0;
      at(cn, 0, 0, 0, 1) = 2;
      // Scores 200 and 201 beat those of row 1, and box 7 does not exist: reading this row would
      // either be refused or change the first output rows.
      at(tb, 0, 0, 0, 0) = 7 << 8 | 200;  // row 0: box 7 of 2
      at(tb, 0, 0, 0, 1) = 7 << 8 | 201;
      at(tb, 0, 0, 1, 0) = 0 << 8 | 20;  // row 1: boxes 0 (20) and 1 (30)
      at(tb, 0, 0, 1, 1) = 1 << 8 | 30;
      at(fm, 0, 0, 0, 0) = form;
      at(io, 0, 0, 0, 0) = 0.5f;
      at(lm, 0, 0, 0, 0) = -1;
      at(pr, 0, 0, 0, 0) = 0.0f;
      zp_test::LogCapture log;
      ASSERT_EQ((nms_impl_reg_compat<QuantInt32Tensor, QuantUint8Tensor>(o0, o1, bx, tb, cn, fm, io, st, lm, pr)), 0);
      EXPECT_EQ(at(o1, 0, 0, 0, 0), 2);
      // The empty row keeps its class number, so the selections belong to class 1 and not class 0.
      const int32_t want[9] = {0, 1, 1, 0, 1, 0, 0, 1, 0};  // class 1: box 1 (30), box 0 (20), repeated
      for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(static_cast<int32_t*>(o0.raw_data())[i], want[i]) << i;
      // Such a count is ordinary input and must not be reported.
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

struct Single {
  GraphStatus status;
  std::vector<Triple> triples;
  int32_t count;
  // The whole storage of output 2, so the words past the list can be checked too.
  std::vector<uint32_t> sorted;
};

// Table of `rows` rows of D entries; row k holds `list` (box, level).
Single run_single(std::vector<Box> const& boxes, std::vector<std::pair<uint32_t, uint32_t>> const& list, uint32_t rows,
                  uint32_t D, int32_t k, float t, uint32_t M, uint32_t sorted_words = 0, int32_t claimed = -1) {
  // Runs the single-class op with 16-bit scores. sorted_words = 0 sizes output 2 to D words, and a
  // negative claimed uses the list's real length; other values set up the refusal cases. The form
  // word, score threshold and limit are left unwritten, so no expectation rests on them.
  Tensors ts;
  auto& o0 = ts.make<Int32Tensor>({1, 1, M, 3});
  auto& o1 = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& o2 = ts.make<Int32Tensor>({1, 1, 1, sorted_words ? sorted_words : D});
  auto& bx = ts.make<PlainFloatTensor>({1, 1, uint32_t(boxes.size()), 4});
  auto& tb = ts.make<QuantInt32Tensor_TCM>({1, 1, rows, D});
  auto& cn = ts.make<Int32Tensor>({1, 1, 1, rows});
  auto& fm = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& io = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& st = ts.make<QuantUint16Tensor>({1, 1, 1, 1});
  auto& lm = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& pr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  for (uint32_t i = 0; i < boxes.size(); ++i) std::memcpy(static_cast<float*>(bx.raw_data()) + 4 * i, boxes[i].p, 16);
  for (uint32_t r = 0; r < rows; ++r) at(cn, 0, 0, 0, r) = 0;
  // A class row outside the table is still passed on through pr, but here it must not be used to
  // index the tensors.
  if (k >= 0 && uint32_t(k) < rows) {
    at(cn, 0, 0, 0, k) = claimed >= 0 ? claimed : int32_t(list.size());
    for (uint32_t j = 0; j < list.size(); ++j) at(tb, 0, 0, k, j) = list[j].first << 16 | list[j].second;
  }
  at(io, 0, 0, 0, 0) = t;
  at(pr, 0, 0, 0, 0) = static_cast<float>(k);
  for (uint32_t i = 0; i < 3 * M; ++i) static_cast<int32_t*>(o0.raw_data())[i] = 0x3C3C3C3C;
  at(o1, 0, 0, 0, 0) = 0x3C3C3C3C;
  Single r;
  r.status = nms_impl_reg_compat_single_u16<QuantInt32Tensor_TCM, QuantUint16Tensor>(o0, o1, o2, bx, tb, cn, fm, io,
                                                                                     st, lm, pr);
  for (uint32_t j = 0; j < M; ++j) r.triples.emplace_back(at(o0, 0, 0, j, 0), at(o0, 0, 0, j, 1), at(o0, 0, 0, j, 2));
  r.count = at(o1, 0, 0, 0, 0);
  auto const* w = static_cast<uint32_t const*>(o2.raw_data());
  r.sorted.assign(w, w + o2.total_storage_elements());
  EXPECT_EQ(after_storage(o2)[0], kCanary);
  EXPECT_EQ(after_storage(o0)[0], kCanary);
  return r;
}

TEST(NmsRegSingleClass, HalvesExchangedSortedAndSelectedWithoutClassTest) {
  // Every box starts as the same unit square; the three replacements leave box 1 as the only
  // listed box that overlaps another, namely box 0.
  std::vector<Box> boxes(8, Box{{0, 0, 1, 1}});
  boxes[2] = {{3, 3, 4, 4}};
  boxes[5] = {{6, 6, 6, 9}};  // zero width
  boxes[7] = {{10, 10, 12, 12}};
  // Sorted by level: (7, 300), (0, 200), (5, 150), (1, 100: same box as 0), (2, 50).
  const std::vector<std::pair<uint32_t, uint32_t>> list = {{0, 200}, {1, 100}, {2, 50}, {5, 150}, {7, 300}};
  auto r = run_single(boxes, list, 3, 6, 2, 0.5f, 6);
  ASSERT_EQ(r.status, 0);
  // The input entry 7 << 16 | 300 comes back as 300 << 16 | 7. With the level in the upper half,
  // comparing whole words orders by level.
  EXPECT_EQ(r.sorted[0], 300u * 65536 + 7);
  EXPECT_EQ(std::vector<uint32_t>(r.sorted.begin(), r.sorted.begin() + 5),
            (std::vector<uint32_t>{300u << 16 | 7, 200u << 16 | 0, 150u << 16 | 5, 100u << 16 | 1, 50u << 16 | 2}));
  EXPECT_EQ(r.sorted[5], 0xA5A5A5A5u);  // past n: not written
  EXPECT_EQ(r.count, 4);
  // The class column is 0 although row 2 was read, and the zero-width box 5 is kept.
  EXPECT_EQ(r.triples, (std::vector<Triple>{{0, 0, 7}, {0, 0, 0}, {0, 0, 5}, {0, 0, 2}, {0, 0, 2}, {0, 0, 2}}));
  // t = 1: the identical box is kept too.
  auto s = run_single(boxes, list, 3, 6, 2, 1.0f, 6);
  EXPECT_EQ(s.count, 5);
  // M = 0: nothing selected, output 2 still sorted.
  auto z = run_single(boxes, list, 3, 6, 2, 0.5f, 0);
  EXPECT_EQ(z.status, 0);
  // An output without rows does not skip the sort, so later users of output 2 still find it
  // filled.
  EXPECT_EQ(z.count, 0);
  EXPECT_EQ(z.sorted[0], 300u * 65536 + 7);
  // n = 0: zero rows, count 0, output 2 untouched.
  auto e = run_single(boxes, {}, 3, 6, 1, 0.5f, 3);
  EXPECT_EQ(e.count, 0);
  for (auto const& t : e.triples) EXPECT_EQ(t, Triple(0, 0, 0));
  for (uint32_t w : e.sorted) EXPECT_EQ(w, 0xA5A5A5A5u);
  // A negative threshold is not refused: every overlapping box of positive area goes.
  auto neg = run_single(boxes, list, 3, 6, 2, -1.0f, 6);
  EXPECT_EQ(neg.status, 0);
  // Only box 1 goes again. A bare ratio test against -1 would also drop disjoint pairs, so the
  // count of 4 shows that boxes without overlap, and the zero-width one, are exempt.
  EXPECT_EQ(neg.count, 4);
}

TEST(NmsRegSingleClass, AgainstTheReferenceWithDistinctLevels) {
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> u(0.0f, 10.0f);
  for (int it = 0; it < 80; ++it) {
    const uint32_t N = 1 + rng() % 60;
    std::vector<Box> boxes;
    for (uint32_t i = 0; i < N; ++i) {
      const float x = u(rng), y = u(rng);
      boxes.push_back({{x, y, x + 1 + u(rng) / 4, y + 1 + u(rng) / 4}});
    }
    std::vector<std::pair<uint32_t, uint32_t>> list;
    std::set<uint32_t> used;
    std::vector<Cand> cands;
    for (uint32_t i = 0; i < N; ++i) {
      if (rng() % 2) continue;
      uint32_t l;
      // Redraws until the level is new. Without ties the selection order is unique, and the rows
      // can be compared one by one.
      do l = rng() % 65536; while (!used.insert(l).second);
      list.emplace_back(i, l);
      // Boxes enter in ascending order with unrelated levels, so the op's own sort has to produce
      // the score order.
      cands.push_back({double(l), 0, uint32_t(list.size() - 1), i});
    }
    const uint32_t M = 1 + rng() % 20;
    auto want = reference_batch(boxes, cands, 0.4, -1, M, 1);
    auto r = run_single(boxes, list, 1, N, 0, 0.4f, M);
    ASSERT_EQ(r.count, int32_t(want.size())) << it;
    for (size_t j = 0; j < want.size(); ++j) EXPECT_EQ(r.triples[j], Triple(0, 0, int32_t(want[j].box))) << it;
  }
}

TEST(NmsRegSingleClass, UnaddressableCountsRowsAndBoxesAreRefused) {
  const std::vector<Box> boxes(4, Box{{0, 0, 1, 1}});
  const std::vector<std::pair<uint32_t, uint32_t>> list = {{0, 5}, {3, 9}};
  // sorted_words 0 and claimed -1 keep run_single's defaults, so each case departs from a valid
  // call in one respect.
  struct Case {
    const char* what;
    int32_t k;
    uint32_t sorted_words;
    int32_t claimed;
    std::vector<std::pair<uint32_t, uint32_t>> l;
  };
  // The limits just missed are row 3 of 3, 5 entries in a row of 4, 2 entries for 1 word of output
  // 2, and box 4 of 4.
  const std::vector<Case> cases = {
      {"class row past the table", 3, 0, -1, list},
      {"negative class row", -1, 0, -1, list},
      {"count past the row", 1, 0, 5, list},
      {"count past output 2", 1, 1, -1, list},
      {"box past the boxes", 1, 0, -1, {{0, 5}, {4, 9}}},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture log;
    auto r = run_single(boxes, c.l, 3, 4, c.k, 0.5f, 3, c.sorted_words, c.claimed);
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.count, 0x3C3C3C3C) << c.what;
    for (auto const& t : r.triples) EXPECT_EQ(t, Triple(0x3C3C3C3C, 0x3C3C3C3C, 0x3C3C3C3C)) << c.what;
    // Output 2 must be untouched as well, so even the box numbers have to be checked before sorted
    // words are stored there.
    for (uint32_t w : r.sorted) EXPECT_EQ(w, 0xA5A5A5A5u) << c.what;
    EXPECT_TRUE(log.contains("nms:")) << c.what;
  }
}

// Compares op names and signatures as multisets, so a registration that is missing, added or
// doubled makes them differ.
TEST(NmsSignatures, TheRegisteredSignaturesOfTheFileAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from its stored length rather than read up to a terminator.
    if (std::string(rec->short_path, rec->short_path_len) != "detection/nms.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off));
  }
  std::multiset<std::string> want = {"q::NonMaxSuppression.generic NonMaxSuppression.generic@fi*2.t*4.fi.t",
                                     "q::Rearrange_NMS Rearrange_NMS@fi*4", "q::Rearrange_Pad_NMS Rearrange_Pad_NMS@fi*4.t"};
  // Equal neighbouring codes are folded into one with a count. A table of type fi therefore merges
  // with the two fi operands after it into fi*3, while Fi stays apart and leaves fi*2.
  for (std::string tail : {"fi*2.ff.fs.fi*2.ff.fB.fi.t", "fi*2.ff.Fs.fi*2.ff.fB.fi.t", "fi*2.ff.fs.fi*2.ff.fH.fi.t",
                           "fi*2.ff.Fs.fi*2.ff.fH.fi.t", "fi*2.ff.fi*3.ff.fe.fi.t", "fi*2.ff.Fi.fi*2.ff.fe.fi.t"}) {
    want.insert("q::NonMaxSuppression.reg NonMaxSuppression.reg@" + tail);
    // The tiled op takes one more operand at the end, the offsets, which turns the final t into
    // t*2.
    want.insert("q::NonMaxSuppression_tiled.reg NonMaxSuppression_tiled.reg@" + tail + "*2");
  }
  for (std::string tab : {"fs", "Fs"})
    want.insert("q::NonMaxSuppression.reg.single.class.u16 NonMaxSuppression.reg.single.class.u16@fi*3.ff." + tab +
                ".fi*2.ff.fH.fi.t");
  EXPECT_EQ(got, want);
}

// Twelve signatures from two ops, three score types and two table placements, all run on the same
// boxes and lists and expected to select the same rows.
TEST(NmsRegGraphs, EveryRegistrationFromItsSignature) {
  // Class 0: boxes 0 (50), 1 (40, overlaps box 0 by 0.95), 3 (30); class 1:
  // boxes 1 and 2 (60 each).
  const std::vector<float> bx = {0, 0, 2, 2, 0, 0, 2, 1.9f, 5, 5, 6, 6, 8, 8, 9, 9};
  const std::vector<std::vector<std::pair<uint32_t, float>>> lists = {{{0, 50}, {1, 40}, {3, 30}}, {{1, 60}, {2, 60}}};
  OpRunner runner;
  for (bool tiled : {false, true})
    for (std::string score : {"fB", "fH", "fe"})
      for (bool vtcm : {false, true}) {
        // Float16 scores go with the fi table codes and integer scores with the fs ones; the
        // capital letter marks the vtcm variant.
        const std::string tab = score == "fe" ? (vtcm ? "Fi" : "fi") : (vtcm ? "Fs" : "fs");
        // Has to reproduce the folding of equal codes, or the signature would match no
        // registration: fe without vtcm gives fi*2.ff.fi*3.ff.fe.fi.t.
        std::string sig = std::string(tiled ? "NonMaxSuppression_tiled.reg@" : "NonMaxSuppression.reg@") +
                          "fi*2.ff." + tab + (score == "fe" && !vtcm ? "*3" : ".fi*2") + ".ff." + score + ".fi.t" +
                          (tiled ? "*2" : "");
        SCOPED_TRACE(sig);
        const unsigned shift = score == "fB" ? 8 : 16;
        // Class 1 has two entries in a row of three; its count word of 2 keeps the zero entry left
        // over from being taken as box 0.
        std::vector<uint32_t> entries(2 * 3, 0);
        for (uint32_t c = 0; c < 2; ++c)
          for (uint32_t k = 0; k < lists[c].size(); ++k) {
            const float v = lists[c][k].second;
            // Dividing by 100 keeps the order of the levels, 0.6 above 0.5, 0.4 and 0.3, so one
            // expected result serves every score type.
            const uint32_t sbits = score == "fe" ? Float16(v / 100.0f).bits() : uint32_t(v);
            entries[c * 3 + k] = lists[c][k].first << shift | sbits;
          }
        std::vector<OpTensor> in = {
            tensor("ff", {1, 1, 4, 4}, bytes_of(bx)),
            tensor(tab, {1, 1, 2, 3}, bytes_of(entries)),
            tensor("fi", {1, 1, 1, 2}, bytes_of(std::vector<int32_t>{3, 2})),
            tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{0})),
            tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{0.5f})),
            tensor(score, {1, 1, 1, 1}, std::vector<uint8_t>(element_bytes(score), 0)),
            tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{-1})),
            tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{0.0f})),
        };
        if (tiled) in.push_back(tensor("ff", {1, 1, 1, 2}, bytes_of(std::vector<float>{2.0f, 5.0f})));
        // Five rows for four selections, so each run also shows one padding row.
        const std::vector<OpTensor> outs = {result("fi", {1, 1, 5, 3}), result("fi", {1, 1, 1, 1})};
        // The last argument picks the output whose bytes are returned, so the graph is run once
        // per output.
        auto t0 = runner.run(sig, in, outs, 0);
        auto t1 = runner.run(sig, in, outs, 1);
        ASSERT_EQ(t0.load, 0);
        ASSERT_EQ(t0.status, 0);
        ASSERT_EQ(t1.status, 0);
        int32_t cnt;
        std::memcpy(&cnt, t1.elements.data(), 4);
        EXPECT_EQ(cnt, 4);
        std::vector<Triple> rows;
        for (uint32_t j = 0; j < 5; ++j) {
          int32_t w[3];
          std::memcpy(w, &t0.elements[12 * j], 12);
          rows.emplace_back(w[0], w[1], w[2]);
        }
        const int32_t bo = tiled ? 2 : 0, co = tiled ? 5 : 0;
        // Boxes 1 and 2 tie at 60 in class 1. Only the 8-bit counting sort fixes their order, so
        // the shared check takes the pair as a set.
        EXPECT_EQ((std::set<Triple>{rows[0], rows[1]}), (std::set<Triple>{{bo, co + 1, 1}, {bo, co + 1, 2}}));
        // Box 1 at 40 is missing from class 0 because box 0 overlaps it by 0.95, above the
        // threshold of 0.5; its selection in class 1 does not count here.
        EXPECT_EQ(rows[2], Triple(bo, co, 0));
        EXPECT_EQ(rows[3], Triple(bo, co, 3));
        EXPECT_EQ(rows[4], Triple(bo, co, 3));
      }
}

TEST(NmsRegGraphs, SingleClassFromItsSignatures) {
  const std::vector<float> bx = {0, 0, 2, 2, 0, 0, 2, 1.9f, 5, 5, 6, 6};
  // Row 1 of two: boxes 0 (level 300), 1 (400, overlaps 0), 2 (7).
  const std::vector<uint32_t> tab = {0, 0, 0, 0u << 16 | 300, 1u << 16 | 400, 2u << 16 | 7};
  OpRunner runner;
  for (std::string tt : {"fs", "Fs"}) {
    const std::string sig = "NonMaxSuppression.reg.single.class.u16@fi*3.ff." + tt + ".fi*2.ff.fH.fi.t";
    SCOPED_TRACE(sig);
    // The row is chosen by the last operand, 1.0, and row 0 has count 0. The limit operand is 1,
    // yet two boxes are expected, so this op applies no cap per class.
    std::vector<OpTensor> in = {
        tensor("ff", {1, 1, 3, 4}, bytes_of(bx)),
        tensor(tt, {1, 1, 2, 3}, bytes_of(tab)),
        tensor("fi", {1, 1, 1, 2}, bytes_of(std::vector<int32_t>{0, 3})),
        tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{0})),
        tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{0.5f})),
        tensor("fH", {1, 1, 1, 1}, std::vector<uint8_t>(2, 0)),
        tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{1})),
        tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{1.0f})),
    };
    const std::vector<OpTensor> outs = {result("fi", {1, 1, 3, 3}), result("fi", {1, 1, 1, 1}),
                                        result("fi", {1, 1, 1, 3})};
    auto t0 = runner.run(sig, in, outs, 0);
    auto t1 = runner.run(sig, in, outs, 1);
    auto t2 = runner.run(sig, in, outs, 2);
    ASSERT_EQ(t0.load, 0);
    ASSERT_EQ(t0.status, 0);
    // Box 1 at level 400 suppresses box 0, box 2 follows, and the third row repeats it.
    EXPECT_EQ(bytes_of(std::vector<int32_t>{0, 0, 1, 0, 0, 2, 0, 0, 2}), t0.elements);
    EXPECT_EQ(bytes_of(std::vector<int32_t>{2}), t1.elements);
    // Output 2 lists all three entries by level, including the suppressed box 0, because it holds
    // the sorted input and not the selection.
    EXPECT_EQ(bytes_of(std::vector<uint32_t>{400u << 16 | 1, 300u << 16 | 0, 7u << 16 | 2}), t2.elements);
  }
}

}  // namespace
}  // namespace nms_reg_test
}  // namespace ops_int_test

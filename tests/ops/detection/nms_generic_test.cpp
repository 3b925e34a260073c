// Generic NMS: against an independent greedy reference, equal to the regular
// op over the score filter's lists on one batch, the edge cases, the
// refusals, and a graph of quantized operands from its signature.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/detection/nms.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace nms_generic_test {
namespace {

using Triple = std::tuple<int32_t, int32_t, int32_t>;

// One NMS problem with the operands as plain values. The vectors must match B, N and Nc, because
// run_generic copies them by their own length; an empty one is not copied.
struct GenProblem {
  uint32_t B = 1, N = 1, Nc = 1, M = 8;
  std::vector<float> boxes;   // B·N·4
  std::vector<float> scores;  // B·Nc·N
  // The score threshold s is inclusive, while a box is suppressed only when its overlap is
  // strictly greater than iou.
  float iou = 0.5f, s = 0.0f;
  // A limit of -1 means none, since a class's kept count never equals it. bo and co are added to
  // the batch and class columns of the rows.
  int32_t limit = -1, bo = 0, co = 0;
};

// Holds all M rows and all count words, padding and untouched words included, so a test can check
// what was left alone.
struct GenResult {
  GraphStatus status;
  std::vector<Triple> rows;
  std::vector<int32_t> counts;
};

// Runs the op on fresh tensors and copies everything back, also after a refusal. A nonzero
// count_words replaces the length of the counts output, to make it too short or longer than
// needed.
GenResult run_generic(GenProblem const& p, uint32_t count_words = 0) {
  Tensors ts;
  auto& o0 = ts.make<Int32Tensor>({1, 1, p.M, 3});
  // Without batches there is still one count word, because the op writes word 0 then.
  auto& o1 = ts.make<Int32Tensor>({1, 1, 1, count_words ? count_words : std::max(p.B, 1u)});
  auto& bx = ts.make<PlainFloatTensor>({1, p.B, p.N, 4});
  auto& sc = ts.make<PlainFloatTensor>({1, p.B, p.Nc, p.N});
  auto& io = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& st = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& lm = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& of = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  // memcpy must not be given the null pointer an empty vector may return, even for zero bytes.
  if (!p.boxes.empty()) std::memcpy(bx.raw_data(), p.boxes.data(), 4 * p.boxes.size());
  if (!p.scores.empty()) std::memcpy(sc.raw_data(), p.scores.data(), 4 * p.scores.size());
  at(io, 0, 0, 0, 0) = p.iou;
  at(st, 0, 0, 0, 0) = p.s;
  at(lm, 0, 0, 0, 0) = p.limit;
  // The offsets travel as floats, which hold the small integers used here exactly.
  at(of, 0, 0, 0, 0) = static_cast<float>(p.bo);
  at(of, 0, 0, 0, 1) = static_cast<float>(p.co);
  // A recognisable pattern in rows and counts; RefusalsWriteNothing expects to find it again in
  // every word.
  for (uint32_t i = 0; i < 3 * p.M; ++i) static_cast<int32_t*>(o0.raw_data())[i] = 0x3C3C3C3C;
  for (uint32_t i = 0; i < o1.total_storage_elements(); ++i) static_cast<int32_t*>(o1.raw_data())[i] = 0x3C3C3C3C;
  GenResult r;
  r.status = nms_impl_generic<Tensor, Tensor>(o0, o1, bx, sc, io, st, lm, of);
  for (uint32_t j = 0; j < p.M; ++j) r.rows.emplace_back(at(o0, 0, 0, j, 0), at(o0, 0, 0, j, 1), at(o0, 0, 0, j, 2));
  auto const* c = static_cast<int32_t const*>(o1.raw_data());
  r.counts.assign(c, c + o1.total_storage_elements());
  // The byte behind each output must survive, whatever the status was.
  EXPECT_EQ(after_storage(o0)[0], kCanary);
  EXPECT_EQ(after_storage(o1)[0], kCanary);
  return r;
}

// The reference, written from the rule: score order (class on ties), score
// test, per-class limit, same-class overlap ratio in double.
std::vector<Triple> reference(GenProblem const& p, uint32_t b) {
  struct C {
    float score;
    int32_t cls;
    uint32_t box;
  };
  std::vector<C> c;
  // Candidates enter by class and then by box, so the stable sort leaves equal scores of one class
  // in box order. Scores are laid out by batch, class, box: with Nc = 2 and N = 3, batch 1, class
  // 1, box 2 is element (1 * 2 + 1) * 3 + 2 = 11.
  for (uint32_t k = 0; k < p.Nc; ++k)
    for (uint32_t n = 0; n < p.N; ++n) c.push_back({p.scores[(b * p.Nc + k) * p.N + n], int32_t(k), n});
  std::stable_sort(c.begin(), c.end(),
                   [](C const& x, C const& y) { return x.score != y.score ? x.score > y.score : x.cls < y.cls; });
  auto box = [&](uint32_t n) {
    // Corners may come in either order; sorting them here keeps width and height from going
    // negative.
    float const* q = &p.boxes[(b * p.N + n) * 4];
    return std::array<double, 4>{std::min(q[0], q[2]), std::min(q[1], q[3]), std::max(q[0], q[2]),
                                 std::max(q[1], q[3])};
  };
  std::vector<C> kept;
  std::vector<int32_t> per(p.Nc, 0);
  for (auto const& x : c) {
    // Caps one batch at M rows; the caller cuts further when earlier batches have used some of
    // them.
    if (kept.size() == p.M) break;
    // A limit of 0 equals the initial count and so drops every candidate. A score equal to s
    // passes.
    if (per[x.cls] == p.limit || x.score < p.s) continue;
    bool drop = false;
    // Only kept boxes of the same class can suppress, so one box may appear once for each class.
    for (auto const& k : kept) {
      if (k.cls != x.cls) continue;
      auto A = box(x.box), B = box(k.box);
      const double w = std::min(A[2], B[2]) - std::max(A[0], B[0]), h = std::min(A[3], B[3]) - std::max(A[1], B[1]);
      const double aa = (A[2] - A[0]) * (A[3] - A[1]), ab = (B[2] - B[0]) * (B[3] - B[1]);
      // A box without area neither suppresses nor is suppressed. Two identical 2 x 2 boxes give 4
      // / (4 + 4 - 4) = 1, which is not above a threshold of 1, so both stay.
      if (w > 0 && h > 0 && aa > 0 && ab > 0 && w * h / (aa + ab - w * h) > p.iou) drop = true;
    }
    if (drop) continue;
    kept.push_back(x);
    ++per[x.cls];
  }
  std::vector<Triple> r;
  // The box index gets no offset.
  for (auto const& k : kept) r.emplace_back(int32_t(b) + p.bo, k.cls + p.co, int32_t(k.box));
  return r;
}

// Draws a problem with 1 to 40 boxes, 1 to 4 classes and 0 to 29 output rows. The draws happen in
// a fixed order, so a seed repeats the whole series.
GenProblem random_gen(std::mt19937& rng, uint32_t B) {
  GenProblem p;
  p.B = B;
  p.N = 1 + rng() % 40;
  p.Nc = 1 + rng() % 4;
  p.M = rng() % 30;
  std::uniform_real_distribution<float> u(0.0f, 10.0f);
  for (uint32_t i = 0; i < B * p.N; ++i) {
    const float x = u(rng), y = u(rng);
    // Sides of 1 to 3.5 in a field of about 10 make overlaps common without making them certain.
    p.boxes.insert(p.boxes.end(), {x, y, x + 1 + u(rng) / 4, y + 1 + u(rng) / 4});
  }
  // A shuffled 1 to B * Nc * N gives every box and class its own score, so no result hangs on tie
  // order. Dividing by 1024 is exact for numbers this small.
  std::vector<uint32_t> perm(B * p.Nc * p.N);
  std::iota(perm.begin(), perm.end(), 1u);
  std::shuffle(perm.begin(), perm.end(), rng);
  for (uint32_t v : perm) p.scores.push_back(static_cast<float>(v) / 1024.0f);  // distinct
  p.iou = 0.2f + static_cast<float>(rng() % 6) / 10;
  // Scaled by N because the scores grow with it too. For one batch and one class of 40 boxes the
  // scores end at 40/1024 while the threshold can reach 760/1024, so some problems keep nothing.
  p.s = static_cast<float>(rng() % 20) / 1024.0f * static_cast<float>(p.N);
  // Covers no limit (-1), nothing allowed (0) and 1 to 3 boxes for each class.
  p.limit = static_cast<int32_t>(rng() % 5) - 1;
  p.bo = static_cast<int32_t>(rng() % 3);
  p.co = static_cast<int32_t>(rng() % 3);
  return p;
}

// All batches share one list of M rows, so the expected list is put together from one reference
// run for each batch.
TEST(NmsGeneric, AgainstTheReferenceWithBatchesAppending) {
  std::mt19937 rng(81);
  for (int it = 0; it < 120; ++it) {
    GenProblem p = random_gen(rng, 1 + rng() % 3);
    auto r = run_generic(p);
    ASSERT_EQ(r.status, 0);
    std::vector<Triple> want;
    std::vector<int32_t> counts;
    for (uint32_t b = 0; b < p.B; ++b) {
      auto k = reference(p, b);
      // A later batch gets the rows still free, and its count says what it wrote, not what it
      // would have kept: with M = 5 and batches keeping 4 and 3, the counts are 4 and 1.
      const size_t take = std::min(k.size(), size_t(p.M) - want.size());
      want.insert(want.end(), k.begin(), k.begin() + take);
      counts.push_back(int32_t(take));
    }
    const size_t K = want.size();
    // Unused rows repeat the last row written, or hold zeros when there is none.
    for (size_t j = K; j < p.M; ++j) want.push_back(K ? want[K - 1] : Triple(0, 0, 0));
    EXPECT_EQ(r.rows, want) << it;
    EXPECT_EQ(r.counts, counts) << it;
  }
}

// Gives the same boxes and scores to both ops: the generic one reads the score tensor and a
// threshold, the regular one a table of entries that already passed it.
TEST(NmsGeneric, EqualsTheRegularOpOnOneBatch) {
  std::mt19937 rng(91);
  for (int it = 0; it < 40; ++it) {
    const uint32_t N = 1 + rng() % 60, Nc = 1 + rng() % 4, M = 1 + rng() % 25;
    const uint32_t lc = 1 + rng() % 100;
    std::vector<Triple> gen_rows, reg_rows;
    Tensors ts;
    auto& bx = ts.make<PlainFloatTensor>({1, 1, N, 4});
    std::uniform_real_distribution<float> u(0.0f, 10.0f);
    for (uint32_t n = 0; n < N; ++n) {
      const float x = u(rng), y = u(rng);
      const float q[4] = {x, y, x + 1 + u(rng) / 4, y + 1 + u(rng) / 4};
      std::memcpy(static_cast<float*>(bx.raw_data()) + 4 * n, q, 16);
    }
    // Distinct levels within each class row.
    auto& sc = ts.make<QuantUint8Tensor>({1, 1, Nc, N});
    auto& tab = ts.make<QuantInt32Tensor>({1, 1, Nc, N});
    auto& cnt = ts.make<Int32Tensor>({1, 1, 1, Nc});
    for (uint32_t c = 0; c < Nc; ++c) {
      // The first N numbers of a shuffled 0 to 255 are distinct levels, which needs N to stay at
      // or below 256. Equal levels would make the comparison depend on how each op orders ties.
      std::vector<uint32_t> lv(256);
      std::iota(lv.begin(), lv.end(), 0u);
      std::shuffle(lv.begin(), lv.end(), rng);
      uint32_t k = 0;
      for (uint32_t n = 0; n < N; ++n) {
        at(sc, 0, 0, c, n) = static_cast<uint8_t>(lv[n]);
        // Entries are packed to the front in box order, not by score, as box index << 8 | level:
        // box 5 at level 130 is 1410.
        if (lv[n] >= lc) at(tab, 0, 0, c, k++) = n << 8 | lv[n];
      }
      at(cnt, 0, 0, 0, c) = int32_t(k);
    }
    auto& io = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    auto& st = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    auto& stq = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
    auto& lm = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& of = ts.make<PlainFloatTensor>({1, 1, 1, 2});
    auto& fm = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& pr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(io, 0, 0, 0, 0) = 0.4f;
    // The same inclusive cut as the lv[n] >= lc test that filled the table.
    at(st, 0, 0, 0, 0) = static_cast<float>(lc);
    at(lm, 0, 0, 0, 0) = static_cast<int32_t>(rng() % 4) - 1;
    // The regular op takes no offsets here, so the generic one must add none.
    at(of, 0, 0, 0, 0) = 0.0f;
    at(of, 0, 0, 0, 1) = 0.0f;
    at(fm, 0, 0, 0, 0) = 0;
    at(pr, 0, 0, 0, 0) = 0.0f;
    auto& g0 = ts.make<Int32Tensor>({1, 1, M, 3});
    auto& g1 = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& r0 = ts.make<Int32Tensor>({1, 1, M, 3});
    auto& r1 = ts.make<Int32Tensor>({1, 1, 1, 1});
    ASSERT_EQ((nms_impl_generic<Tensor, Tensor>(g0, g1, bx, sc, io, st, lm, of)), 0);
    ASSERT_EQ((nms_impl_reg_compat<QuantInt32Tensor, QuantUint8Tensor>(r0, r1, bx, tab, cnt, fm, io, stq, lm, pr)), 0);
    EXPECT_EQ(at(g1, 0, 0, 0, 0), at(r1, 0, 0, 0, 0)) << it;
    // Compares all M rows of 12 bytes, which includes the padding behind the kept ones.
    EXPECT_EQ(std::memcmp(g0.raw_data(), r0.raw_data(), 12 * M), 0) << it;
  }
}

// Boxes 0 and 1 are identical, so box 1 falls to box 0 at any threshold below 1; box 2 has no area
// and is never suppressed.
TEST(NmsGeneric, EdgeCases) {
  GenProblem p;
  p.N = 3;
  p.Nc = 2;
  p.M = 4;
  p.boxes = {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 5};  // box 2 has zero width
  // All scores of class 0 lie above those of class 1, so class 0 rows come first in each expected
  // list.
  p.scores = {0.9f, 0.8f, 0.7f, /**/ 0.6f, 0.5f, 0.4f};
  struct Case {
    const char* what;
    float iou, s;
    int32_t limit;
    uint32_t M;
    std::vector<Triple> rows;
    int32_t count;
  };
  // Where M exceeds the count, the extra rows repeat the last kept one. In the equality case the
  // last score, 0.4, just passes and the fifth row is padding; in the 0.75 case box 1 scores 0.8
  // and is lost to overlap, not to the score.
  const std::vector<Case> cases = {
      {"plain", 0.5f, 0.0f, -1, 4, {{0, 0, 0}, {0, 0, 2}, {0, 1, 0}, {0, 1, 2}}, 4},
      {"score equal to the threshold passes", 0.5f, 0.4f, -1, 5, {{0, 0, 0}, {0, 0, 2}, {0, 1, 0}, {0, 1, 2}, {0, 1, 2}}, 4},
      {"score threshold above", 0.5f, 0.75f, -1, 3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 1},
      {"limit 0", 0.5f, 0.0f, 0, 2, {{0, 0, 0}, {0, 0, 0}}, 0},
      {"limit 1", 0.5f, 0.0f, 1, 3, {{0, 0, 0}, {0, 1, 0}, {0, 1, 0}}, 2},
      {"M 0", 0.5f, 0.0f, -1, 0, {}, 0},
      {"threshold 1 keeps identical boxes", 1.0f, 0.0f, -1, 6,
       {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 1, 0}, {0, 1, 1}, {0, 1, 2}}, 6},
  };
  for (auto const& c : cases) {
    GenProblem q = p;
    q.iou = c.iou;
    q.s = c.s;
    q.limit = c.limit;
    q.M = c.M;
    auto r = run_generic(q);
    ASSERT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.rows, c.rows) << c.what;
    EXPECT_EQ(r.counts[0], c.count) << c.what;
  }
  // Offsets go to the batch and class columns only.
  GenProblem o = p;
  o.bo = 2;
  o.co = 5;
  o.M = 2;
  EXPECT_EQ(run_generic(o).rows, (std::vector<Triple>{{2, 5, 0}, {2, 5, 2}}));
  // B = 0: only count word 0 is written, with the stored limit.
  GenProblem z;
  z.B = 0;
  z.N = 3;
  // 2^24 + 1 is the first integer a float cannot hold, so reading it back exactly shows that the
  // limit took no detour through float.
  z.limit = 16777217;
  z.M = 2;
  // Two count words, so that the second can be seen to keep its mark.
  auto r = run_generic(z, 2);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.counts, (std::vector<int32_t>{16777217, 0x3C3C3C3C}));
  EXPECT_EQ(r.rows, (std::vector<Triple>{{0, 0, 0}, {0, 0, 0}}));
}

// Two batches need two count words, so count_words = 1 makes the output too short, while 0 lets
// run_generic choose the right size.
TEST(NmsGeneric, RefusalsWriteNothing) {
  GenProblem p;
  p.N = 2;
  p.Nc = 1;
  p.B = 2;
  p.boxes.assign(16, 1.0f);
  p.scores.assign(4, 0.5f);
  struct Case {
    const char* what;
    float iou;
    uint32_t count_words;
    const char* msg;
  };
  for (Case c : std::vector<Case>{{"negative threshold", -0.5f, 0, "nms:"},
                                  {"counts output short", 0.5f, 1, "cannot hold"}}) {
    zp_test::LogCapture log;
    GenProblem q = p;
    q.iou = c.iou;
    auto r = run_generic(q, c.count_words);
    EXPECT_EQ(r.status, 255) << c.what;
    for (auto const& t : r.rows) EXPECT_EQ(t, Triple(0x3C3C3C3C, 0x3C3C3C3C, 0x3C3C3C3C)) << c.what;
    for (int32_t w : r.counts) EXPECT_EQ(w, 0x3C3C3C3C) << c.what;
    EXPECT_TRUE(log.contains(c.msg)) << c.what;
  }
  // The loop looks for a part of each message; this run checks the wording of the threshold
  // message up to its line end.
  zp_test::LogCapture log;
  GenProblem q = p;
  q.iou = -1.0f;
  run_generic(q);
  EXPECT_TRUE(log.contains("::ERROR:IOU threshold must be positive\n"));
}

TEST(NmsGenericGraphs, QuantizedOperandsFromTheSignature) {
  // Boxes as 8-bit codes of step 0.5, scores as 16-bit codes of step 1/1000.
  const std::vector<uint8_t> boxes = {0, 0, 4, 4, 0, 0, 4, 4, 10, 10, 12, 12};
  const std::vector<uint16_t> scores = {900, 800, 700};
  OpRunner runner;
  // In operand order: boxes, scores, overlap threshold, score threshold, limit, offsets. Code 4 at
  // step 0.5 is 2.0, so boxes 0 and 1 are both (0, 0, 2, 2), and the scores come out as 0.9, 0.8
  // and 0.7.
  std::vector<OpTensor> in = {
      tensor("fB", {1, 1, 3, 4}, boxes, 0, 0.5f),
      tensor("fH", {1, 1, 1, 3}, bytes_of(scores), 0, 0.001f),
      tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{0.5f})),
      tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{0.75f})),
      tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{-1})),
      tensor("ff", {1, 1, 1, 2}, bytes_of(std::vector<float>{1.0f, 3.0f})),
  };
  const std::vector<OpTensor> outs = {result("fi", {1, 1, 3, 3}), result("fi", {1, 1, 1, 1})};
  // The last argument selects the output that is handed back, so rows and count take one run each.
  auto t0 = runner.run("NonMaxSuppression.generic@fi*2.t*4.fi.t", in, outs, 0);
  auto t1 = runner.run("NonMaxSuppression.generic@fi*2.t*4.fi.t", in, outs, 1);
  ASSERT_EQ(t0.load, 0);
  ASSERT_EQ(t0.status, 0);
  // Box 1 is suppressed by box 0; box 2 (0.7) is below 0.75.
  EXPECT_EQ(t0.elements, bytes_of(std::vector<int32_t>{1, 3, 0, 1, 3, 0, 1, 3, 0}));
  // One box is kept, so rows 1 and 2 of the first output are copies of row 0, offsets 1 and 3
  // included.
  EXPECT_EQ(t1.elements, bytes_of(std::vector<int32_t>{1}));
}

}  // namespace
}  // namespace nms_generic_test
}  // namespace ops_int_test

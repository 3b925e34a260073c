// Score filter masks: transposed scores and leaf masks against a bit model
// (boxes 100, 129, 300; 1 to 130 classes; tiles of one row or column), the
// same result from 1 to 12 slices on real threads, the eight refusals in
// order, the cycle line, and the coarse mask with its slices.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/detection/nms_score_filter.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace nms_score_masks_test {
namespace {

// Packs the slice count into the low 16 bits and the slice index into the high ones: slice(12, 3)
// is 12 + 3·65536 = 196620.
trisk::OsS slice(unsigned n, unsigned i) { return trisk::OsS(n | i << 16); }

// Statuses are indexed by slice; the two outputs are copied so they outlive the tensors.
struct MaskRun {
  std::vector<GraphStatus> status;
  std::vector<uint8_t> transposed;
  std::vector<uint32_t> leaf;
};

// Runs the op over n slices on n threads (one call for n = 1).
MaskRun run_masks(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, std::vector<uint8_t> const& scores, float thr,
                  unsigned n, float step = 1.0f, int32_t off = 0) {
  Tensors ts;
  // Words needed for one bit per box, rounded up: 100 boxes take 4 words, 129 take 5.
  const uint32_t W = (d2 + 31) / 32;
  // The last two dims are swapped against the input, and offset and step are the same, since the
  // op refuses a transposed output with another quantization.
  auto& o0 = ts.make<QuantUint8Tensor>({d0, d1, d3, d2}, off, step);
  auto& o1 = ts.make<Int32Tensor>({d0, d1, d3, W});
  // Each slice needs its own 4096 words of scratch, so the size grows with n; the refusal test
  // shows that less is rejected.
  auto& sc = ts.make<Int32Tensor_TCM>({1, 1, 1, 4096 * n});
  auto& in = ts.make<QuantUint8Tensor>({d0, d1, d2, d3}, off, step);
  auto& th = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  std::memcpy(in.raw_data(), scores.data(), scores.size());
  *static_cast<float*>(th.raw_data()) = thr;
  MaskRun r;
  // Sized before any thread starts. Each thread then stores into its own element, and the vector
  // is not reallocated under them.
  r.status.resize(n);
  std::vector<std::thread> threads;
  // The index is captured by value; by reference, a thread could see the loop's later values and
  // two could run the same slice.
  for (unsigned i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      r.status[i] = transpose_score_filter_mask_runtime<true, QuantUint8Tensor, Int32Tensor, Int32Tensor_TCM,
                                                        QuantUint8Tensor>(o0, o1, sc, in, th, slice(n, i));
    });
  // All slices write into the same two outputs, so the results may be read only after every thread
  // has joined.
  for (auto& t : threads) t.join();
  auto const* p0 = static_cast<uint8_t const*>(o0.raw_data());
  r.transposed.assign(p0, p0 + scores.size());
  auto const* p1 = static_cast<uint32_t const*>(o1.raw_data());
  // Widened to 64 bits before multiplying, so the product is not computed in 32 bits.
  r.leaf.assign(p1, p1 + uint64_t{d0} * d1 * d3 * W);
  EXPECT_EQ(after_storage(o0)[0], kCanary);
  EXPECT_EQ(after_storage(o1)[0], kCanary);
  return r;
}

TEST(ScoreMasks, TransposeAndLeafMaskAgainstTheBitModelOnOneToTwelveSlices) {
  std::mt19937 rng(61);
  for (uint32_t d2 : {100u, 129u, 300u, 1u})
    for (uint32_t d3 : {1u, 2u, 127u, 128u, 129u, 130u}) {
      // Small class counts get two batches in d1, which also exercises the step from one batch to
      // the next.
      const uint32_t d0 = 1, d1 = d3 < 100 ? 2 : 1, W = (d2 + 31) / 32;
      std::vector<uint8_t> s(d0 * d1 * d2 * d3);
      // At least a quarter of the scores are zero on average; the rest take any byte value, so
      // both sides of the threshold occur.
      for (auto& x : s) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
      const float thr = 100.0f;  // level 100 passes, 99 does not
      std::vector<uint8_t> t(s.size());
      std::vector<uint32_t> leaf(d0 * d1 * d3 * W, 0);
      for (uint32_t bh = 0; bh < d0 * d1; ++bh)
        for (uint32_t r = 0; r < d2; ++r)
          for (uint32_t c = 0; c < d3; ++c) {
            // Scores are stored box by box with the classes side by side. The outputs are stored
            // class by class, so box r becomes the position in the row and class c selects the
            // row.
            const uint8_t v = s[(bh * d2 + r) * d3 + c];
            t[(bh * d3 + c) * d2 + r] = v;
            // Box r is bit r % 32 of word r / 32: box 37 sets bit 5 of word 1. Bits past the last
            // box stay zero in the model, so the op has to leave them clear too.
            if (v >= 100) leaf[(bh * d3 + c) * W + r / 32] |= 1u << (r % 32);
          }
      // Some counts exceed the work the small shapes offer. The expected result is the same for
      // each n, so neither a gap nor an overlap between slices may show.
      for (unsigned n : {1u, 2u, 3u, 5u, 10u, 11u, 12u}) {
        SCOPED_TRACE(std::to_string(d2) + " boxes " + std::to_string(d3) + " classes " + std::to_string(n) +
                     " slices");
        auto r = run_masks(d0, d1, d2, d3, s, thr, n);
        for (GraphStatus st : r.status) ASSERT_EQ(st, 0);
        ASSERT_EQ(r.transposed, t);
        ASSERT_EQ(r.leaf, leaf);
      }
    }
}

TEST(ScoreMasks, ThresholdLevelsAtZeroAndAboveTheTop) {
  // Box i is bit i of the single leaf word, so the expected values read from right to left. Box 0
  // has level 0 and is absent even at thresholds 0 and -4; 2.5 rounds to 3 and drops box 2, which
  // 2.0 keeps; 1000 is clamped to 255 and keeps box 4 only.
  const std::vector<uint8_t> s = {0, 1, 2, 254, 255, 7};
  struct Case {
    float thr;
    uint32_t want;
  };
  for (Case c : std::vector<Case>{{0.0f, 0b111110}, {-4.0f, 0b111110}, {2.5f, 0b111000}, {2.0f, 0b111100},
                                  {255.0f, 0b010000}, {1000.0f, 0b010000}}) {
    auto r = run_masks(1, 1, 6, 1, s, c.thr, 1);
    EXPECT_EQ(r.leaf[0], c.want) << c.thr;
  }
}

// Each case breaks one condition and satisfies those tested before it, so the message identifies
// the check that fired. The line field is the number the log text carries after the source name;
// it is compared exactly, so it has to follow when that number changes.
TEST(ScoreMasks, TheEightRefusalsInOrder) {
  struct Case {
    const char* what;
    std::vector<uint32_t> in, o0, o1, th;
    float o0_step;
    unsigned n, i;
    uint32_t scratch_words;
    int line;
    const char* msg;
  };
  // The valid base is 8 boxes by 4 classes, giving a transposed {1, 1, 4, 8} and one leaf word per
  // class. Slice index 2 of 2 is refused because indices end at n - 1; it gets 8192 scratch words
  // so that scratch is not at fault. The last case has a valid index but 4096 words where two
  // slices need 8192.
  const std::vector<Case> cases = {
      {"zero dim", {1, 1, 0, 4}, {1, 1, 4, 0}, {1, 1, 4, 0}, {1, 1, 1, 1}, 1.0f, 1, 0, 4096, 423,
       "TransposeScoreFilterMask: invalid or overflowing input dimensions"},
      {"zero slices", {1, 1, 8, 4}, {1, 1, 4, 8}, {1, 1, 4, 1}, {1, 1, 1, 1}, 1.0f, 0, 0, 4096, 423,
       "TransposeScoreFilterMask: invalid or overflowing input dimensions"},
      {"transposed shape", {1, 1, 8, 4}, {1, 1, 8, 4}, {1, 1, 4, 1}, {1, 1, 1, 1}, 1.0f, 1, 0, 4096, 426,
       "TransposeScoreFilterMask: transposed output shape mismatch"},
      {"leaf shape", {1, 1, 8, 4}, {1, 1, 4, 8}, {1, 1, 4, 2}, {1, 1, 1, 1}, 1.0f, 1, 0, 4096, 429,
       "TransposeScoreFilterMask: leaf-mask output shape mismatch"},
      {"threshold not scalar", {1, 1, 8, 4}, {1, 1, 4, 8}, {1, 1, 4, 1}, {1, 1, 1, 2}, 1.0f, 1, 0, 4096, 432,
       "TransposeScoreFilterMask: threshold must be scalar"},
      {"quantization", {1, 1, 8, 4}, {1, 1, 4, 8}, {1, 1, 4, 1}, {1, 1, 1, 1}, 0.5f, 1, 0, 4096, 436,
       "TransposeScoreFilterMask: score quantization mismatch"},
      {"slice past the count", {1, 1, 8, 4}, {1, 1, 4, 8}, {1, 1, 4, 1}, {1, 1, 1, 1}, 1.0f, 2, 2, 8192, 439,
       "TransposeScoreFilterMask: invalid work-unit slice"},
      {"scratch", {1, 1, 8, 4}, {1, 1, 4, 8}, {1, 1, 4, 1}, {1, 1, 1, 1}, 1.0f, 2, 1, 4096, 456,
       "TransposeScoreFilterMask: scratch storage is too small"},
  };
  for (auto const& c : cases) {
    Tensors ts;
    auto& o0 = ts.make<QuantUint8Tensor>(c.o0, 0, c.o0_step);
    auto& o1 = ts.make<Int32Tensor>(c.o1);
    auto& sc = ts.make<Int32Tensor_TCM>({1, 1, 1, c.scratch_words});
    auto& in = ts.make<QuantUint8Tensor>(c.in);
    auto& th = ts.make<PlainFloatTensor>(c.th);
    zp_test::LogCapture log;
    // The call sits in its own parentheses because the commas between the template arguments would
    // otherwise split the macro's arguments.
    EXPECT_EQ((transpose_score_filter_mask_runtime<true, QuantUint8Tensor, Int32Tensor, Int32Tensor_TCM,
                                                   QuantUint8Tensor>(o0, o1, sc, in, th, slice(c.n, c.i))),
              255)
        << c.what;
    auto m = log.messages();
    ASSERT_EQ(m.size(), 1u) << c.what;
    EXPECT_EQ(m[0].level, 0);
    EXPECT_EQ(m[0].text, "nms_score_filter:" + std::to_string(c.line) + "::ERROR:" + c.msg + "\n");
    // The first byte of both outputs still holds the canary, so the refusal came before any store
    // there.
    EXPECT_EQ(static_cast<uint8_t*>(o0.raw_data())[0], kCanary) << c.what;
    EXPECT_EQ(static_cast<uint8_t*>(o1.raw_data())[0], kCanary) << c.what;
  }
}

// 12 slices of a problem of 10 units or more: slices 10 and 11 have no share
// and return 0 without touching anything.
TEST(ScoreMasks, SlicesWithoutAShareReturnZeroFirst) {
  std::vector<uint8_t> s(1 * 1 * 300 * 500);
  // The product wraps at 256 and 7 is odd, so the scores run through all 256 levels.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7);
  auto r = run_masks(1, 1, 300, 500, s, 9.0f, 12);
  for (GraphStatus st : r.status) EXPECT_EQ(st, 0);
  // The single-slice run is the reference: with two of the twelve slices idle, the other ten must
  // still cover everything.
  auto one = run_masks(1, 1, 300, 500, s, 9.0f, 1);
  EXPECT_EQ(r.transposed, one.transposed);
  EXPECT_EQ(r.leaf, one.leaf);
}

TEST(ScoreMasks, CycleLineAtDebugLevel) {
  const std::vector<uint8_t> s(200 * 3, 5);
  // The argument sets how much is captured: 12 lets the level 11 line through, 10 does not.
  zp_test::LogCapture log(12);
  run_masks(1, 1, 200, 3, s, 1.0f, 1);
  bool found = false;
  for (auto const& m : log.messages())
    found |= m.level == 11 && m.text.rfind("nms_score_filter:610:TransposeScoreFilterMask: slice=0 units=2 "
                                           "copy_transpose_cyc=",
                                           0) == 0;
  EXPECT_TRUE(found);
  // At the lower setting a successful run has to log nothing at all.
  zp_test::LogCapture quiet(10);
  run_masks(1, 1, 200, 3, s, 1.0f, 1);
  EXPECT_TRUE(quiet.messages().empty());
}

TEST(ScoreMasksCoarse, OneBitPerFourWordsOnAnySlices) {
  std::mt19937 rng(71);
  for (uint32_t D : {1u, 4u, 100u, 128u, 129u, 300u}) {
    // Each coarse word covers 128 input words at 4 words per bit, so D = 128 needs one word and
    // 129 needs two.
    const uint32_t rows = 5, E = (D + 127) / 128;
    std::vector<uint32_t> in(rows * D, 0);
    // Mostly zero, since dense input would set nearly all coarse bits and hide a bit that is
    // wrongly set.
    for (auto& w : in) w = rng() % 9 == 0 ? rng() : 0;
    std::vector<uint32_t> want(rows * E, 0);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t x = 0; x < D; ++x)
        if (in[r * D + x]) want[r * E + x / 128] |= 1u << (x % 128 / 4);
    // Twelve slices are more than the five rows, so slices may outnumber rows and must still
    // return 0.
    for (unsigned n : {1u, 2u, 4u, 12u}) {
      Tensors ts;
      auto& o = ts.make<Int32Tensor>({1, 1, rows, E});
      auto& i = ts.make<Int32Tensor>({1, 1, rows, D});
      // The size is in bytes, four for each mask word.
      std::memcpy(i.raw_data(), in.data(), 4 * in.size());
      std::vector<GraphStatus> st(n);
      std::vector<std::thread> th;
      for (unsigned k = 0; k < n; ++k)
        th.emplace_back([&, k] { st[k] = score_filter_mask_coarse(o, i, slice(n, k)); });
      for (auto& t : th) t.join();
      for (GraphStatus s : st) ASSERT_EQ(s, 0);
      auto const* p = static_cast<uint32_t const*>(o.raw_data());
      EXPECT_EQ(std::vector<uint32_t>(p, p + want.size()), want) << D << " " << n;
    }
  }
  // A single nonzero word 128·k + j sets exactly bit j / 4 of word k.
  Tensors ts;
  auto& o = ts.make<Int32Tensor>({1, 1, 1, 3});
  auto& i = ts.make<Int32Tensor>({1, 1, 1, 300});
  std::memset(i.raw_data(), 0, 1200);
  // Word 205 lies in coarse word 1 at j = 77, and 77 / 4 = 19, so bit 19 is set and the
  // neighbouring coarse words stay 0.
  static_cast<uint32_t*>(i.raw_data())[128 + 77] = 1;
  ASSERT_EQ(score_filter_mask_coarse(o, i, slice(1, 0)), 0);
  EXPECT_EQ(at(o, 0, 0, 0, 0), 0);
  EXPECT_EQ(static_cast<uint32_t>(at(o, 0, 0, 0, 1)), 1u << 19);
  EXPECT_EQ(at(o, 0, 0, 0, 2), 0);
  // Rows of other dims are refused.
  auto& bad = ts.make<Int32Tensor>({1, 1, 2, 3});
  // The output has two rows for an input of one. The capture starts here so that only this refusal
  // is counted.
  zp_test::LogCapture log;
  EXPECT_EQ(score_filter_mask_coarse(bad, i, slice(1, 0)), 255);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].text,
            "nms_score_filter:358::ERROR:ScoreFilterMaskCoarse: coarse-mask output shape mismatch\n");
}

// Takes exactly the names the plain filter's signature test leaves out, so between them each
// implementation registered from that source is checked. ScoreFilterMaskCoarse is listed twice
// under one name, told apart by its tags.
TEST(ScoreMasksSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "detection/nms_score_filter.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string name = rec->names + rec->impls[i].name_off;
      if (name.find("Mask") != std::string::npos) got.insert(name + " " + (rec->sigs + rec->impls[i].sig_off));
    }
  }
  EXPECT_EQ(got, (std::multiset<std::string>{
                     "q::TransposeScoreFilterMask TransposeScoreFilterMask@fB.fi.Fi.fB.ff",
                     "q::TransposeScoreFilterMask.tcm TransposeScoreFilterMask.tcm@FB.Fi*2.FB.ff",
                     "q::TransposeScoreFilterMask.tiled TransposeScoreFilterMask.tiled@fB.fi.Fi.fB.ff",
                     "q::TransposeScoreFilterMask.tiled.tcm TransposeScoreFilterMask.tiled.tcm@FB.Fi*2.FB.ff",
                     "q::ScoreFilterMaskCoarse ScoreFilterMaskCoarse@fi*2",
                     "q::ScoreFilterMaskCoarse ScoreFilterMaskCoarse@Fi*2",
                     "q::ScoreFilterMaskCoarse.tcm ScoreFilterMaskCoarse.tcm@Fi*2",
                 }));
}

}  // namespace
}  // namespace nms_score_masks_test
}  // namespace ops_int_test

namespace ops_int_test {
namespace nms_score_masks_test {
namespace {

TEST(ScoreMasksGraphs, TransposeAndCoarseFromTheirSignatures) {
  // 129 boxes need (129 + 31) / 32 = 5 leaf words, the last one holding a single box.
  const uint32_t d2 = 129, d3 = 3, W = 5;
  std::vector<uint8_t> s(d2 * d3);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> t(s.size());
  std::vector<uint32_t> leaf(d3 * W, 0);
  for (uint32_t r = 0; r < d2; ++r)
    for (uint32_t c = 0; c < d3; ++c) {
      t[c * d2 + r] = s[r * d3 + c];
      // Same rule as the op at threshold 128: the level equal to the threshold passes.
      if (s[r * d3 + c] >= 128) leaf[c * W + r / 32] |= 1u << (r % 32);
    }
  OpRunner runner;
  for (std::string name : {"TransposeScoreFilterMask", "TransposeScoreFilterMask.tiled"})
    for (bool tcm : {false, true}) {
      // In the TCM signature the leaf mask and the scratch share the tag Fi and are folded into
      // Fi*2; with a plain leaf mask they are written apart as fi.Fi.
      const std::string sig = name + (tcm ? ".tcm@FB.Fi*2.FB.ff" : "@fB.fi.Fi.fB.ff");
      SCOPED_TRACE(sig);
      std::vector<OpTensor> in = {tensor(tcm ? "FB" : "fB", {1, 1, d2, d3}, s),
                                  tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{128.0f}))};
      // Scratch is declared as the third output and is in TCM in both variants. 4096·16 words are
      // enough for up to 16 slices.
      std::vector<OpTensor> outs = {result(tcm ? "FB" : "fB", {1, 1, d3, d2}), result(tcm ? "Fi" : "fi", {1, 1, d3, W}),
                                    result("Fi", {1, 1, 1, 4096 * 16})};
      // One run for each output compared; the scratch contents carry no result and are not
      // fetched.
      auto r0 = runner.run(sig, in, outs, 0);
      auto r1 = runner.run(sig, in, outs, 1);
      ASSERT_EQ(r0.load, 0);
      ASSERT_EQ(r0.status, 0);
      ASSERT_EQ(r1.status, 0);
      EXPECT_EQ(r0.elements, t);
      EXPECT_EQ(r1.elements, bytes_of(leaf));
    }
  std::vector<uint32_t> mask(2 * 300, 0);
  // Word 5 of row 0 belongs to bit 5 / 4 = 1 of its first coarse word.
  mask[5] = 1;
  // Word 205 of row 1 sets bit 19 of that row's second coarse word, which is element 3 + 1 = 4 of
  // the result. The value 9 shows that any nonzero word counts as one bit.
  mask[300 + 128 + 77] = 9;
  for (std::string sig : {"ScoreFilterMaskCoarse@fi*2", "ScoreFilterMaskCoarse@Fi*2", "ScoreFilterMaskCoarse.tcm@Fi*2"}) {
    SCOPED_TRACE(sig);
    // Input and output carry the same tag, so the two characters after '@' describe both.
    const std::string tag = sig.substr(sig.find('@') + 1, 2);
    auto r = runner.run(sig, {tensor(tag, {1, 1, 2, 300}, bytes_of(mask))}, result(tag, {1, 1, 2, 3}));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, bytes_of(std::vector<uint32_t>{1u << 1, 0, 0, 0, 1u << 19, 0}));
  }
}

}  // namespace
}  // namespace nms_score_masks_test
}  // namespace ops_int_test

// Space to batch: the registered table; the worked cases of the phase
// layout; the checks with their lines, the output check, refusals that keep
// the output untouched; every row of the crouton form's kernel choice
// against the index map at the origins it serves, and the 8-bit 2 x 2
// extents.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/layout/space_to_batch.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/layout/layout_test_support.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace space_to_batch_test {
namespace {

// Verifies space to batch against its index map, for flat tensors through the graph and for both
// flat and crouton tensors through direct calls. s2b_model builds the expected bytes for graph
// runs, while expect_map compares two tensors in place after a direct call. Kernel tests first ask
// s2b_opt_kernel which kernel is chosen, then run s2b_opt_impl, and use the presence or absence of
// the reference warning to tell which path ran. Refusal tests require a result of -1, the message
// and unchanged output storage.
TEST(SpaceToBatchSignatures, TwentyFiveForms) {
  std::set<std::tuple<std::string, std::string, bool>> want = {{"q::SpaceToBatch", "SpaceToBatch@t*4", false},
                                                        {"q::SpaceToBatch.opt", "SpaceToBatch.opt@t*2.fi.t", false}};
  for (std::string t : {"ff", "fe", "fg", "fB", "FB", "fH", "FH"}) want.insert({"q::SpaceToBatch", "SpaceToBatch@" + t + "*2.t*2", false});
  for (std::string t : {"fB", "fH", "fe", "fg", "cB", "cH", "ce", "cg"}) {
    want.insert({"q::SpaceToBatch.opt", "SpaceToBatch.opt@" + t + "*2.fi.t", false});
    want.insert({"q::SpaceToBatch.opt", "SpaceToBatch.opt@" + upper(t) + "*2.fi.t", false});
  }
  // 2 generic rows, 7 typed rows of the plain op, and 8 tags in two cases for the .opt op: 2 + 7 +
  // 16 = 25.
  EXPECT_EQ(want.size(), 25u);
  EXPECT_EQ(registered_rows("layout/space_to_batch.cpp"), want);
}

// out[k B + b][oh][ow][c] = in[b][oh bh + kh][ow bw + kw][c], k = kh bw + kw.
std::vector<uint8_t> s2b_model(OpTensor const& in, OpTensor const& out, uint32_t bh, uint32_t bw) {
  auto const& d = in.dims;
  // The divisions assume that the block divides height and width; the cases that call this model
  // keep to that.
  const uint32_t B = d[0], OH = d[1] / bh, OW = d[2] / bw;
  std::vector<uint8_t> r;
  for (uint32_t ob = 0; ob < B * bh * bw; ++ob) {
    // The input batch varies fastest and the phase slowest. With B = 2 and a 2 x 3 block, output
    // batch 7 is input batch 1 and phase 3, which is row phase 1 and column phase 0.
    const uint32_t b = ob % B, s = ob / B, kh = s / bw, kw = s % bw;
    for (uint32_t oh = 0; oh < OH; ++oh)
      for (uint32_t ow = 0; ow < OW; ++ow)
        for (uint32_t c = 0; c < d[3]; ++c) {
          // Both tensors go into the conversion, since input and output may be described by
          // different parameters, as in the requantizing cases below.
          const auto e = converted(in, out, index_of(d, b, oh * bh + kh, ow * bw + kw, c));
          r.insert(r.end(), e.begin(), e.end());
        }
  }
  return r;
}

TEST(SpaceToBatch, TheTwoByTwoPhaseLayout) {
  OpRunner runner;
  std::vector<float> v(16);
  // Each value is 4 * row + column, so it names its source. The 9 comes from row 2, column 1:
  // column phase 1 puts it in batch 1, at row 1, column 0.
  for (int i = 0; i < 16; ++i) v[i] = float(i);
  const OpTensor in = tensor("ff", {1, 4, 4, 1}, bytes_of(v));
  auto r = runner.run("SpaceToBatch@ff*2.t*2", {in, int32_words({2, 2}), int32_words({0, 0, 0, 0})}, out_of("ff", {4, 2, 2, 1}));
  ASSERT_EQ(r.status, 0);
  // Batch 0 rows 0, 2 columns 0, 2; batch 1 columns 1, 3; batch 2 rows 1, 3; batch 3 both odd.
  EXPECT_EQ(r.elements, bytes_of(std::vector<float>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));
}

TEST(SpaceToBatch, TwoBatchesArePhaseMajorAndPaddingsAreNotRead) {
  OpRunner runner;
  const OpTensor in = tensor_of("ff", {2, 4, 6, 3}, 5);
  // 2 batches times a 2 x 3 block make 12, and 4 / 2 and 6 / 3 leave 2 x 2. Output batches 0 and 1
  // are phase 0 of input batches 0 and 1.
  const OpTensor out = out_of("ff", {12, 2, 2, 3});
  std::vector<uint8_t> first;
  // Four zeros, eight other words and a single negative word must all give the same result, so
  // neither the values nor the number of paddings matters.
  for (auto pads : {int32_words({0, 0, 0, 0}), int32_words({1, 2, 3, 4, 5, 6, 7, 8}), int32_words({-9})}) {
    for (std::string sig : {"SpaceToBatch@ff*2.t*2", "SpaceToBatch@t*4"}) {
      auto r = runner.run(sig, {in, int32_words({2, 3}), pads}, out);
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, s2b_model(in, out, 2, 3)) << sig;
    }
  }
}

TEST(SpaceToBatch, EveryFlatSignatureOfBothOpsRequantizesOrCopies) {
  OpRunner runner;
  struct Case {
    std::string sig, tag;
  };
  // The two generic signatures are run with one concrete tag each; the typed ones name their own
  // tag. Together that is 2 + 7 + 8 = 17 runs.
  std::vector<Case> cases = {{"SpaceToBatch@t*4", "fB"}, {"SpaceToBatch.opt@t*2.fi.t", "fH"}};
  for (std::string t : {"ff", "fe", "fg", "fB", "FB", "fH", "FH"}) cases.push_back({"SpaceToBatch@" + t + "*2.t*2", t});
  for (std::string t : {"fB", "FB", "fH", "FH", "fe", "Fe", "fg", "Fg"}) cases.push_back({"SpaceToBatch.opt@" + t + "*2.fi.t", t});
  for (auto const& c : cases) {
    const OpTensor in = tensor_of(c.tag, {2, 6, 4, 5}, 13, 40, 0.5f);
    // Differs from the input in its last two arguments (7 and 0.75 against 40 and 0.5), so a plain
    // byte copy need not match the model for quantized tags.
    const OpTensor out = out_of(c.tag, {12, 2, 2, 5}, 7, 0.75f);
    zp_test::LogCapture cap(1);
    auto r = runner.run(c.sig, {in, int32_words({3, 2}), int32_words({0})}, out);
    ASSERT_EQ(r.status, 0) << c.sig;
    EXPECT_EQ(r.elements, s2b_model(in, out, 3, 2)) << c.sig;
    // On flat tensors the .opt signatures log the reference warning too, not just the plain ones.
    EXPECT_TRUE(cap.contains("space_to_batch:68:WARNING:SpaceToBatch uses reference codes")) << c.sig;
  }
}

// ---------------------------------------------------------------- checks

struct Refusal {
  // in and out are the dims handed to the tensors, block the two block words, and text a part of
  // the message that the refusal must log.
  std::vector<uint32_t> in, out;
  std::vector<int32_t> block;
  const char* text;
};
// The order of the checks shows in the third row: both 5s are indivisible by 2, yet the height
// message is the one expected. The last row's block of 2 x 1 allows 2x2x4x2, so 5 columns reach
// too far. An output depth of 1 is refused because the input's depth of 2 would be written into
// it.
const Refusal kRefusals[] = {
    {{1, 4, 4, 2}, {4, 2, 2, 2}, {0, 2}, "space_to_batch:59::ERROR:Block size must be greater than 1."},
    {{1, 4, 4, 2}, {4, 2, 2, 2}, {2, -3}, "space_to_batch:59::ERROR:Block size must be greater than 1."},
    {{1, 5, 5, 2}, {4, 2, 2, 2}, {2, 2}, "space_to_batch:62::ERROR:Input height after padded 5 must be divisible by block height 2."},
    {{1, 4, 5, 2}, {4, 2, 2, 2}, {2, 2}, "space_to_batch:65::ERROR:Input width after padded 5 must be divisible by block width 2."},
    // Outputs that would read past the input or write past themselves (fewer
    // batches, rows or columns, or more channels, are taken: see below).
    {{1, 4, 4, 2}, {5, 2, 2, 2}, {2, 2}, "space to batch output 5x2x2x2 reaches past the 4x2x2x2"},
    {{1, 4, 4, 2}, {4, 2, 2, 1}, {2, 2}, "space to batch output 4x2x2x1"},
    {{1, 4, 4, 2}, {2, 2, 5, 2}, {2, 1}, "space to batch output 2x2x5x2"},
};

TEST(SpaceToBatchChecks, BlocksDivisibilityAndTheOutputShapeAreCheckedAndNothingIsWritten) {
  for (auto const& c : kRefusals) {
    Tensors ts;
    // The block tensor also stands in for the paddings in the calls below, which works because
    // paddings aren't read.
    auto& blk = int32_words(ts, {c.block[0], c.block[1]});
    {
      auto& in = ts.make<QuantUint8Tensor>(c.in);
      auto& out = ts.make<QuantUint8Tensor>(c.out);
      zp_test::LogCapture cap(0);
      EXPECT_EQ(s2b_ref_impl(out, in, blk, blk), -1) << c.text;
      EXPECT_TRUE(cap.contains(c.text)) << c.text;
      EXPECT_TRUE(untouched(out));
    }
    // The same refusals for the crouton form, once with 8-bit and once with 16-bit elements.
    for (int k = 0; k < 2; ++k) {
      // A new capture per pass, so the message has to come from this call and not from the flat
      // form or the other width.
      zp_test::LogCapture cap(0);
      if (k == 0) {
        auto& in = ts.make<QUint8CroutonTensor>(c.in);
        auto& out = ts.make<QUint8CroutonTensor>(c.out);
        EXPECT_EQ(s2b_opt_impl(out, in, blk, blk), -1) << c.text;
        EXPECT_TRUE(blocks_untouched(out)) << c.text;
      } else {
        auto& in = ts.make<QUint16CroutonTensor>(c.in);
        auto& out = ts.make<QUint16CroutonTensor>(c.out);
        EXPECT_EQ(s2b_opt_impl(out, in, blk, blk), -1) << c.text;
        EXPECT_TRUE(blocks_untouched(out)) << c.text;
      }
      EXPECT_TRUE(cap.contains(c.text)) << c.text;
    }
  }
}

// The output's dimensions are not compared with the input's: the reference
// runs over the output's batches, rows and columns and the input's depth, so
// an output of fewer batches, rows or columns, or of more channels, gets its
// part of the index map (further channels keep their bytes). Only outputs that
// would make it read past the input or write past themselves are refused.
TEST(SpaceToBatchChecks, TheReferenceTakesOutputsOfOtherDimsWithinTheMap) {
  // The full map for this input and a 2 x 2 block is 4x2x2x2. The first three outputs shrink one
  // of batches, rows or columns, the fourth adds a channel, and the last does all of these at
  // once.
  for (std::vector<uint32_t> od : {std::vector<uint32_t>{2, 2, 2, 2}, {4, 1, 2, 2}, {4, 2, 1, 2}, {4, 2, 2, 3},
                                   {3, 1, 1, 5}}) {
    SCOPED_TRACE(::testing::Message() << od[0] << "x" << od[1] << "x" << od[2] << "x" << od[3]);
    Tensors ts;
    auto& blk = int32_words(ts, {2, 2});
    auto& in = ts.make<QuantUint8Tensor>({1, 4, 4, 2});
    // The values run from 1 to 218, so they fit a byte and are all different; an element taken
    // from the wrong place can't match by chance.
    for (unsigned i = 0; i < 32; ++i) static_cast<uint8_t*>(in.raw_data())[i] = static_cast<uint8_t>(7 * i + 1);
    auto& out = ts.make<QuantUint8Tensor>(od);
    ASSERT_EQ(s2b_ref_impl(out, in, blk, blk), 0);
    for (unsigned ob = 0; ob < od[0]; ++ob)
      for (unsigned oh = 0; oh < od[1]; ++oh)
        for (unsigned ow = 0; ow < od[2]; ++ow)
          for (unsigned c = 0; c < od[3]; ++c) {
            const unsigned kh = ob / 2, kw = ob % 2;  // B = 1: batch ob is phase ob
            // The input has 2 channels, so channels from 2 on are not written and must still hold
            // the canary.
            const uint8_t want = c < 2 ? at(in, 0, 2 * oh + kh, 2 * ow + kw, c) : kCanary;
            ASSERT_EQ(at(out, ob, oh, ow, c), want) << ob << " " << oh << " " << ow << " " << c;
          }
  }
  // Each output is one step beyond the map on a single axis, or one channel short of the input's
  // depth.
  for (std::vector<uint32_t> od : {std::vector<uint32_t>{5, 2, 2, 2}, {4, 3, 2, 2}, {4, 2, 3, 2}, {4, 2, 2, 1}}) {
    SCOPED_TRACE(::testing::Message() << od[0] << "x" << od[1] << "x" << od[2] << "x" << od[3]);
    Tensors ts;
    auto& blk = int32_words(ts, {2, 2});
    auto& in = ts.make<QuantUint8Tensor>({1, 4, 4, 2});
    auto& out = ts.make<QuantUint8Tensor>(od);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(s2b_ref_impl(out, in, blk, blk), -1);
    EXPECT_TRUE(cap.contains("space to batch output"));
    EXPECT_TRUE(untouched(out));
    PaddedCroutons pc;
    auto& ci = pc.make<QUint16CroutonTensor>({1, 4, 4, 2});
    auto& co = pc.make<QUint16CroutonTensor>({od[0], od[1], od[2], od[3]});
    // The blocks are compared with a copy taken before the call, so a write anywhere in them would
    // show, including outside the tensor's extents.
    const auto before = PaddedCroutons::blocks_of(co);
    EXPECT_EQ(s2b_opt_impl(co, ci, blk, blk), -1);
    EXPECT_EQ(PaddedCroutons::blocks_of(co), before);
  }
}

TEST(SpaceToBatchChecks, TheGraphReportsTheFailure) {
  OpRunner runner;
  const OpTensor in = tensor_of("ff", {1, 5, 4, 1}, 2);
  zp_test::LogCapture cap(0);
  // The op's failure has to arrive as the status of the run, along with the message it logged.
  auto r = runner.run("SpaceToBatch@t*4", {in, int32_words({2, 2}), int32_words({0})}, out_of("ff", {4, 2, 2, 1}));
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(cap.contains("space_to_batch:62::ERROR:Input height after padded 5 must be divisible by block height 2."));
}

// ---------------------------------------------------------------- crouton kernels

struct KernelRow {
  int bits;
  int32_t bh, bw;
  // Row and column offsets of the input within its blocks, used as entries 1 and 2 of the padding
  // array.
  uint8_t ph, pw;
  S2bKernel kernel;
};

// Row and column offsets decide together: 16-bit 2 x 2 at 3,0 goes to h_general, while 5,3 keeps
// h_2x2. For 8 bits, 2,0 is general but 3,4 is not. The larger square 16-bit blocks have a kernel
// of their own at origin 0,0, and 4 x 4 at 0,2 falls back to h_general.
const KernelRow kRows[] = {
    {8, 2, 2, 0, 0, S2bKernel::b_2x2},      {8, 2, 2, 3, 4, S2bKernel::b_2x2},   {8, 2, 2, 0, 5, S2bKernel::b_2x2},
    {8, 2, 2, 1, 6, S2bKernel::b_2x2},      {8, 2, 2, 0, 7, S2bKernel::b_2x2},   {8, 2, 2, 0, 3, S2bKernel::b_general},
    {8, 2, 2, 2, 0, S2bKernel::b_general},  {8, 3, 2, 0, 0, S2bKernel::b_general}, {8, 4, 4, 5, 1, S2bKernel::b_general},
    {16, 2, 2, 0, 0, S2bKernel::h_2x2},     {16, 2, 2, 0, 3, S2bKernel::h_2x2},  {16, 2, 2, 5, 3, S2bKernel::h_2x2},
    {16, 2, 2, 0, 1, S2bKernel::h_general}, {16, 2, 2, 3, 0, S2bKernel::h_general}, {16, 4, 4, 0, 0, S2bKernel::h_4x4_00},
    {16, 8, 8, 0, 0, S2bKernel::h_8x8_00},  {16, 16, 16, 0, 0, S2bKernel::h_16x16_00},
    {16, 24, 24, 0, 0, S2bKernel::h_24x24_00}, {16, 4, 4, 0, 2, S2bKernel::h_general}, {16, 3, 2, 0, 0, S2bKernel::h_general},
};

// Output batch ob from the input, element by element (the index map).
template <class T>
void expect_map(T& out, T& in, unsigned B, unsigned OB, unsigned OH, unsigned OW, unsigned D, uint32_t bh, uint32_t bw) {
  // B is the number of input batches and the other counts are the output's. Elements are compared
  // without conversion, so both tensors must share their quantization. A failed ASSERT leaves this
  // helper but not the test that called it.
  for (unsigned ob = 0; ob < OB; ++ob) {
    const uint32_t b = ob % B, s = ob / B, kh = s / bw, kw = s % bw;
    for (unsigned oh = 0; oh < OH; ++oh)
      for (unsigned ow = 0; ow < OW; ++ow)
        for (unsigned c = 0; c < D; ++c)
          ASSERT_EQ(at(out, ob, oh, ow, c), at(in, b, oh * bh + kh, ow * bw + kw, c))
              << ob << " " << oh << " " << ow << " " << c;
  }
}

template <class T>
void run_row(KernelRow const& r) {
  PaddedCroutons pc;
  Tensors ts;
  // 24 x 24 gets a single output row and column to limit the size: it already makes 2 * 576 = 1152
  // output batches. A depth of 40 goes past the 32 channels of one 8-bit block, so a second block
  // in depth is covered.
  const uint32_t B = 2, OH = r.bh == 24 ? 1 : 3, OW = r.bw == 24 ? 1 : 2, D = 40;
  // The offsets apply to the input alone; an offset in the output would select the reference, as a
  // later test shows.
  auto& in = pc.make<T>({B, OH * r.bh, OW * r.bw, D}, {0, r.ph, r.pw, 0});
  auto& out = pc.make<T>({B * r.bh * r.bw, OH, OW, D});
  auto& blk = int32_words(ts, {r.bh, r.bw});
  // The choice is asked for separately, so a wrong kernel is reported even if its result would be
  // right.
  EXPECT_EQ(s2b_opt_kernel(out, in, r.bh, r.bw), r.kernel);
  zp_test::LogCapture cap(1);
  ASSERT_EQ(s2b_opt_impl(out, in, blk, blk), 0);
  // The reference logs this warning when it runs, so its absence shows that a kernel did the work.
  EXPECT_FALSE(cap.contains("space_to_batch:68:WARNING")) << "a kernel runs";
  expect_map(out, in, B, B * r.bh * r.bw, OH, OW, D, r.bh, r.bw);
}

TEST(SpaceToBatchKernels, EveryRowOfTheChoiceIsTheIndexMapAtItsOrigins) {
  for (auto const& r : kRows) {
    SCOPED_TRACE(std::to_string(r.bits) + " " + std::to_string(r.bh) + "x" + std::to_string(r.bw) + " at " +
                 std::to_string(r.ph) + "," + std::to_string(r.pw));
    // The width picks the tensor type; any value other than 8 is run as 16-bit.
    if (r.bits == 8) {
      run_row<QUint8CroutonTensor>(r);
    } else {
      run_row<QUint16CroutonTensor>(r);
    }
  }
}

TEST(SpaceToBatchKernels, OutputOffsetsAndDepthOffsetsRunTheReference) {
  PaddedCroutons pc;
  Tensors ts;
  auto& blk = int32_words(ts, {2, 2});
  // One offset at a time: 3 in the input's depth, 1 in the output's rows, 2 in the output's
  // columns. Each is enough to rule out the kernels.
  for (auto [pin, pout] : {std::pair{std::array<uint8_t, 4>{0, 0, 0, 3}, std::array<uint8_t, 4>{0, 0, 0, 0}},
                           std::pair{std::array<uint8_t, 4>{0, 0, 0, 0}, std::array<uint8_t, 4>{0, 1, 0, 0}},
                           std::pair{std::array<uint8_t, 4>{0, 0, 0, 0}, std::array<uint8_t, 4>{0, 0, 2, 0}}}) {
    // Input and output get the same 3 and 0.5, which expect_map needs for its direct comparison.
    auto& in = pc.make<QUint16CroutonTensor>({1, 4, 6, 7}, pin, 3, 0.5f);
    auto& out = pc.make<QUint16CroutonTensor>({4, 2, 3, 7}, pout, 3, 0.5f);
    EXPECT_EQ(s2b_opt_kernel(out, in, 2, 2), S2bKernel::reference);
    zp_test::LogCapture cap(1);
    ASSERT_EQ(s2b_opt_impl(out, in, blk, blk), 0);
    EXPECT_TRUE(cap.contains("space_to_batch:68:WARNING"));
    expect_map(out, in, 1, 4, 2, 3, 7, 2, 2);
  }
}

TEST(SpaceToBatchKernels, TheEightBitTwoByTwoKernelWritesOnlyTheOutputExtents) {
  PaddedCroutons pc;
  Tensors ts;
  auto& blk = int32_words(ts, {2, 2});
  // Odd extents inside whole blocks: rows 3 of 8, columns 5 of 8. The kernel
  // is asked for at most H / 2 rows and W / 2 columns even when the output is
  // larger (5 x 7 here).
  auto& in = pc.make<QUint8CroutonTensor>({1, 6, 10, 32}, {0, 0, 4, 0});
  // The input allows 6 / 2 = 3 rows and 10 / 2 = 5 columns. The first output has exactly these;
  // the second is larger, and its rows 3 and 4 and columns 5 and 6 must stay as they were.
  for (std::array<uint32_t, 4> od : {std::array<uint32_t, 4>{4, 3, 5, 32}, std::array<uint32_t, 4>{4, 5, 7, 32}}) {
    SCOPED_TRACE(od[1]);
    auto& out = pc.make<QUint8CroutonTensor>(od);
    // Taken before the run, since the blocks start with noise rather than one known value.
    const auto before = PaddedCroutons::blocks_of(out);
    ASSERT_EQ(s2b_opt_kernel(out, in, 2, 2), S2bKernel::b_2x2);
    zp_test::LogCapture cap(1);
    ASSERT_EQ(s2b_opt_impl(out, in, blk, blk), 0);
    EXPECT_FALSE(cap.contains("space_to_batch:68:WARNING")) << "the kernel runs";
    // The counts are 3 and 5 for both outputs, the part of the map that the input can fill.
    expect_map(out, in, 1, 4, 3, 5, 32, 2, 2);
    const auto after = PaddedCroutons::blocks_of(out);
    // Each output batch is one block: bytes of rows 3-7 and columns 5-7 keep the noise.
    for (unsigned b = 0; b < 4; ++b)
      for (unsigned r = 0; r < 8; ++r)
        for (unsigned c = 0; c < 8; ++c)
          if (r >= 3 || c >= 5)
            for (unsigned k = 0; k < 32; ++k) {
              // A block is 8 rows of 8 columns of 32 channels, 2048 bytes, so a row is 256 bytes
              // and a column 32. Batch 1, row 3, column 5 starts at 2048 + 768 + 160 = 2976.
              const size_t i = b * 2048 + r * 256 + c * 32 + k;
              ASSERT_EQ(after[i], before[i]) << b << " " << r << " " << c;
            }
  }
}

TEST(SpaceToBatchKernels, EveryCroutonSignatureThroughTheGraph) {
  OpRunner runner;
  for (std::string t : {"cB", "CB", "cH", "CH", "ce", "Ce", "cg", "Cg"}) {
    // 33 channels put one beyond a 32-channel block, so the last depth block is nearly empty.
    OpTensor in = tensor_of(t, {2, 6, 8, 33}, 4);
    // Shifts the input by 1 row and 3 columns within its blocks. The model takes no account of it,
    // because the offset must not change the result.
    in.pad = {0, 1, 3, 0};
    const OpTensor out = out_of(t, {8, 3, 4, 33});
    auto r = runner.run("SpaceToBatch.opt@" + t + "*2.fi.t", {in, int32_words({2, 2}), int32_words({0})}, out);
    ASSERT_EQ(r.status, 0) << t;
    // The elements alone are checked here; which kernel served a tag is left to the tests above.
    EXPECT_EQ(r.elements, s2b_model(in, out, 2, 2)) << t;
  }
}

}  // namespace
}  // namespace space_to_batch_test
}  // namespace ops_int_test

// Space to depth: the registered table; the worked cases; the checks in
// order with their lines on every form; the 4 x 4 kernel path against the
// element map at zero offsets, its row slices on real threads, and the
// fallbacks (other blocks, offset outputs, deep inputs) that stay correct.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/layout/space_to_depth.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/layout/layout_test_support.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace space_to_depth_test {
namespace {

// Three untyped rows plus four element letters in two letter cases give 3 + 4 x 2 = 11. A set
// drops duplicates, so the size check below fails if two of the built strings coincide.
TEST(SpaceToDepthSignatures, ElevenFormsTheTypedOnesDerivedFromTheirInstances) {
  std::set<std::tuple<std::string, std::string, bool>> want = {{"q::SpaceToDepth", "SpaceToDepth@t*2.fi", false},
                                                        {"q::SpaceToDepth_crd", "SpaceToDepth_crd@t*2.fi", false},
                                                        {"q::s2d.shortd.crtout", "s2d.shortd.crtout@t*2.fi", false}};
  // DERIVED: output crouton, input flat, block Int32.
  for (std::string e : {"B", "H", "e", "g"}) {
    want.insert({"q::s2d.shortd.crtout", "s2d.shortd.crtout@c" + e + ".f" + e + ".fi", false});
    want.insert({"q::s2d.shortd.crtout", "s2d.shortd.crtout@C" + e + ".F" + e + ".fi", false});
  }
  EXPECT_EQ(want.size(), 11u);
  EXPECT_EQ(registered_rows("layout/space_to_depth.cpp"), want);
}

// The output of input `in` in DCR or CRD order, converted to `out`'s codes.
std::vector<uint8_t> s2d_model(OpTensor const& in, OpTensor const& out, uint32_t bh, uint32_t bw, bool crd) {
  // Walks the input and scatters each element to its output place. With a 2 x 2 block and depth 3,
  // the element at h = 1, w = 0, c = 2 has ph = 1 and pw = 0, so it goes to depth (1 * 2 + 0) * 3
  // + 2 = 8 in DCR order and 2 * 4 + 2 + 0 = 10 in CRD order.
  auto const& d = in.dims;
  const unsigned eo = element_bytes(out.tag);
  // The extents come from the input, not from `out`, which supplies just the codes. Height and
  // width must be multiples of the block: height 5 with block 2 would give 2 output rows while h =
  // 4 maps to row 2.
  const std::vector<uint32_t> od = {d[0], d[1] / bh, d[2] / bw, d[3] * bh * bw};
  std::vector<uint8_t> r(uint64_t{od[0]} * od[1] * od[2] * od[3] * eo);
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t c = 0; c < d[3]; ++c) {
          const uint32_t ph = h % bh, pw = w % bw;
          const uint32_t oc = crd ? c * bh * bw + ph * bw + pw : (ph * bw + pw) * d[3] + c;
          const auto e = converted(in, out, index_of(d, b, h, w, c));
          std::memcpy(&r[index_of(od, b, h / bh, w / bw, oc) * eo], e.data(), eo);
        }
  return r;
}

TEST(SpaceToDepth, ASingleBlockValueIsASquareBlock) {
  OpRunner runner;
  // One block value stands for both sides, so {2} is compared with the model of a 2 x 2 block.
  const OpTensor in = tensor_of("ff", {1, 4, 4, 3}, 1);
  const OpTensor out = out_of("ff", {1, 2, 2, 12});
  auto r = runner.run("SpaceToDepth@t*2.fi", {in, int32_words({2})}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, s2d_model(in, out, 2, 2, false));
}

TEST(SpaceToDepth, TheZeroToFifteenExampleInBothOrders) {
  OpRunner runner;
  std::vector<float> v(16);
  for (int i = 0; i < 16; ++i) v[i] = float(i);
  const OpTensor in = tensor("ff", {1, 4, 4, 1}, bytes_of(v));
  const OpTensor out = out_of("ff", {1, 2, 2, 4});
  // The first 2 x 2 block covers 0, 1 of row 0 and 4, 5 of row 1, and the next one covers 2, 3, 6,
  // 7. With depth 1 both orders reduce to ph * bw + pw, which is why the three ops share one
  // expected result.
  const std::vector<float> want = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
  for (std::string op : {"SpaceToDepth@t*2.fi", "SpaceToDepth_crd@t*2.fi", "s2d.shortd.crtout@t*2.fi"}) {
    auto r = runner.run(op, {in, int32_words({2, 2})}, out);
    ASSERT_EQ(r.status, 0) << op;
    EXPECT_EQ(r.elements, bytes_of(want)) << op;
  }
  // D = 2: DCR keeps each position's two channels together, CRD puts channel
  // 0 of the four positions first.
  const OpTensor in2 = tensor("ff", {1, 2, 2, 2}, bytes_of(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Value 2 sits at w = 1, c = 0. DCR puts it at (0 * 2 + 1) * 2 + 0 = 2, CRD at 0 * 4 + 0 * 2 + 1
  // = 1.
  auto dcr = runner.run("SpaceToDepth@t*2.fi", {in2, int32_words({2, 2})}, out_of("ff", {1, 1, 1, 8}));
  auto crd = runner.run("SpaceToDepth_crd@t*2.fi", {in2, int32_words({2, 2})}, out_of("ff", {1, 1, 1, 8}));
  EXPECT_EQ(dcr.elements, bytes_of(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(crd.elements, bytes_of(std::vector<float>{0, 2, 4, 6, 1, 3, 5, 7}));
}

TEST(SpaceToDepth, QuantizedTensorsOfOtherScalesRequantizeByValue) {
  OpRunner runner;
  // Offset 100 at scale 0.5 becomes offset 30000 at scale 0.25, so code 101 (value 0.5) must come
  // out as 30002. The 2 x 3 block also exposes a mix-up of block height and width, which a square
  // block would hide.
  const OpTensor in = tensor_of("fB", {2, 4, 6, 3}, 7, 100, 0.5f);
  const OpTensor out = out_of("fH", {2, 2, 2, 18}, 30000, 0.25f);
  for (bool crd : {false, true}) {
    auto r = runner.run(crd ? "SpaceToDepth_crd@t*2.fi" : "SpaceToDepth@t*2.fi", {in, int32_words({2, 3})}, out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, s2d_model(in, out, 2, 3, crd));
  }
}

struct CheckCase {
  std::vector<uint32_t> in, out;
  std::vector<int32_t> block;
  // The number the DCR form logs with the message; crd_line turns it into the CRD form's number.
  int dcr_line;
  const char* text;
};

// The first two rows also break the later size rules, so the text they expect proves that the
// block values are checked first. In the row with height 5, 5 / 2 = 2 equals the output height and
// the message reads "2 got 2": it is the remainder that is refused.
const CheckCase kChecks[] = {
    {{1, 4, 4, 1}, {1, 2, 2, 4}, {0, 2}, 79, "Expected block size height to be >= 1"},
    {{1, 4, 4, 1}, {1, 2, 2, 4}, {2, -1}, 83, "Expected block size width to be >= 1"},
    {{1, 4, 4, 1}, {2, 2, 2, 4}, {2, 2}, 87, "Expected matching in and out batch"},
    {{1, 5, 4, 1}, {1, 2, 2, 4}, {2, 2}, 90, "Expected out height to be 2 got 2"},
    {{1, 4, 6, 1}, {1, 2, 2, 4}, {2, 2}, 93, "Expected out width to be 3 got 2"},
    {{1, 4, 4, 2}, {1, 2, 2, 4}, {2, 2}, 96, "Expected out depth to be 8 got 4"},
};

// Each CRD number is the DCR number plus 56, as in 79 to 135. The default stands for 96, so a new
// row in kChecks needs its own case here or it is compared with 152.
int crd_line(int dcr) {
  switch (dcr) {
    case 79: return 135;
    case 83: return 139;
    case 87: return 143;
    case 90: return 146;
    case 93: return 149;
    default: return 152;
  }
}

TEST(SpaceToDepthChecks, EachCheckInOrderWithItsLineAndNothingWritten) {
  for (auto const& c : kChecks)
    for (int form = 0; form < 3; ++form) {
      // Fresh tensors for each form keep the untouched check about this call alone.
      Tensors ts;
      auto& in = ts.make<PlainFloatTensor>(c.in);
      auto& out = ts.make<PlainFloatTensor>(c.out);
      auto& blk = int32_words(ts, {c.block[0], c.block[1]});
      zp_test::LogCapture cap(0);
      int rc;
      int line = c.dcr_line;
      if (form == 0) {
        rc = space_to_depth_impl<Tensor>(out, in, blk);
      } else if (form == 1) {
        rc = space_to_depth_crd_ref_impl<Tensor>(out, in, blk);
        line = crd_line(c.dcr_line);
      } else {
        // The short-depth form keeps the DCR number in `line`, so it has to report the same
        // positions as form 0. OsS(0) asks for the whole output.
        rc = s2d_shortd_crtout_impl<Tensor, Tensor>(out, in, blk, trisk::OsS(0));
      }
      EXPECT_EQ(rc, 255) << c.text;
      EXPECT_TRUE(cap.contains("space_to_depth:" + std::to_string(line) + "::ERROR:" + c.text)) << form << c.text;
      EXPECT_TRUE(untouched(out)) << c.text;
    }
}

TEST(SpaceToDepthChecks, TheTypedShortDepthFormRefusesABlockOfZero) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 8, 8, 2});
  auto& out = ts.make<QUint8CroutonTensor>({1, 2, 2, 32});
  // The extents fit a 4 x 4 block (8 / 4 = 2, 2 * 16 = 32), and the block height is valid, so the
  // zero width is what the refusal rests on.
  auto& blk = int32_words(ts, {4, 0});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(s2d_shortd_crtout_impl(out, in, blk, trisk::OsS(0)), 255);
  EXPECT_TRUE(cap.contains("space_to_depth:83::ERROR"));
  EXPECT_TRUE(blocks_untouched(out));
}

// ---------------------------------------------------------------- the short-depth crouton form

TEST(S2dShortDepth, TheKernelPathIsTheElementMapForDepthsOneToFourOverBatches) {
  OpRunner runner;
  for (auto [o, i] : {std::pair{"cB", "fB"}, std::pair{"cH", "fH"}, std::pair{"ce", "fe"}, std::pair{"cg", "fg"}})
    for (uint32_t d = 1; d <= 4; ++d)
      for (bool vtcm : {false, true}) {
        // Input and output switch to upper-case tags together, matching the registered rows, which
        // never pair the two letter cases.
        const std::string ot = vtcm ? upper(o) : o, it = vtcm ? upper(i) : i;
        // Offset 5 and scale 0.5 are the same on both sides, so this compares placement without
        // requantizing. The 12 x 8 input gives 3 x 2 output positions, each 16 * d deep.
        const OpTensor in = tensor_of(it, {2, 12, 8, d}, 3 + d, 5, 0.5f);
        const OpTensor out = out_of(ot, {2, 3, 2, 16 * d}, 5, 0.5f);
        zp_test::LogCapture cap(1);
        auto r = runner.run("s2d.shortd.crtout@" + ot + "." + it + ".fi", {in, int32_words({4, 4})}, out);
        ASSERT_EQ(r.status, 0) << ot << d;
        EXPECT_EQ(r.elements, s2d_model(in, out, 4, 4, false)) << ot << d;
        EXPECT_FALSE(cap.contains("space_to_depth:234:WARNING")) << "the kernel runs";
      }
}

TEST(S2dShortDepth, OtherBlocksAndDeepInputsRunTheReferenceWithTheWarning) {
  OpRunner runner;
  struct Case {
    std::string o, i;
    std::vector<uint32_t> in;
    std::vector<int32_t> block;
  };
  // Three cases have a block other than 4 x 4; the second has the 4 x 4 block but depth 5. Each
  // must still give the right elements.
  const Case cases[] = {{"cB", "fB", {1, 4, 6, 3}, {2, 2}},
                        {"cB", "fB", {2, 8, 8, 5}, {4, 4}},  // the kernels write nothing past depth 4
                        {"cH", "fH", {1, 6, 4, 2}, {3, 2}},
                        {"ce", "fe", {1, 4, 4, 1}, {1, 4}}};
  for (auto const& c : cases) {
    const OpTensor in = tensor_of(c.i, c.in, 9, 20, 0.5f);
    const uint32_t bh = c.block[0], bw = c.block[1];
    // The output's offset and scale differ from the input's, so the reference path is tested on
    // conversion as well as placement.
    const OpTensor out = out_of(c.o, {c.in[0], c.in[1] / bh, c.in[2] / bw, c.in[3] * bh * bw}, 3, 0.75f);
    zp_test::LogCapture cap(1);
    auto r = runner.run("s2d.shortd.crtout@" + c.o + "." + c.i + ".fi", {in, int32_words(c.block)}, out);
    ASSERT_EQ(r.status, 0) << c.o;
    EXPECT_EQ(r.elements, s2d_model(in, out, bh, bw, false)) << c.o << " " << c.in[3];
    EXPECT_TRUE(cap.contains("space_to_depth:234:WARNING:s2d.shortD.crtout using reference codes"));
  }
}

// Compares raw codes for a fixed 4 x 4 block, so both tensors must share their quantization. With
// D = 3, input h = 5, w = 2, d = 1 is looked up at output row 1, column 0, depth (1 * 4 + 2) * 3 +
// 1 = 19. A failed ASSERT leaves this helper but not the calling test.
template <class TOut, class TIn>
void expect_dcr(TOut& out, TIn& in, unsigned B, unsigned H, unsigned W, unsigned D) {
  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; ++h)
      for (unsigned w = 0; w < W; ++w)
        for (unsigned d = 0; d < D; ++d)
          ASSERT_EQ(at(out, b, h / 4, w / 4, ((h % 4) * 4 + w % 4) * D + d), at(in, b, h, w, d))
              << b << " " << h << " " << w << " " << d;
}

TEST(S2dShortDepth, AnOffsetOutputFallsBackAndStaysCorrect) {
  Tensors ts;
  PaddedCroutons pc;
  auto& in = ts.make<QuantUint8Tensor>({2, 8, 8, 3});
  // 13 is odd, so any 256 consecutive bytes differ and a misplaced element is likely to show.
  for (unsigned k = 0; k < in.total_storage_bytes(); ++k) static_cast<uint8_t*>(in.raw_data())[k] = uint8_t(k * 13);
  auto& blk = int32_words(ts, {4, 4});
  for (std::array<uint8_t, 4> pad : {std::array<uint8_t, 4>{0, 3, 0, 0}, {0, 0, 5, 0}, {0, 0, 0, 7}, {1, 0, 0, 0}}) {
    auto& out = pc.make<QUint8CroutonTensor>({2, 2, 2, 48}, pad);
    zp_test::LogCapture cap(1);
    ASSERT_EQ(s2d_shortd_crtout_impl(out, in, blk, trisk::OsS(0)), 0);
    // The two booleans must agree: the warning has to appear for the height, width and depth pads
    // and be absent for the batch pad {1, 0, 0, 0}.
    EXPECT_EQ(cap.contains("space_to_depth:234:WARNING"), pad[0] == 0) << "a batch offset keeps the kernel path";
    expect_dcr(out, in, 2, 8, 8, 3);
  }
}

TEST(S2dShortDepth, RowSlicesOfTheEightBitKernel) {
  using R = std::vector<std::pair<uint32_t, uint32_t>>;
  auto rows = [](uint32_t h, uint32_t n) {
    R r;
    for (uint32_t i = 0; i < n; ++i) {
      // The slice index goes in the upper 16 bits and the slice count in the lower 16.
      const S2dRows s = s2d_shortd_rows(h, trisk::OsS((i << 16) | n));
      r.push_back({s.begin, s.end});
    }
    return r;
  };
  // Eight rows in three slices give 3, 3 and 2. With one row and two slices the second range is
  // empty, {1, 1}, and a packed value of 0 covers the full range.
  EXPECT_EQ(rows(8, 3), (R{{0, 3}, {3, 6}, {6, 8}}));
  EXPECT_EQ(rows(1, 2), (R{{0, 1}, {1, 1}}));
  EXPECT_EQ(rows(5, 1), (R{{0, 5}}));
  EXPECT_EQ(s2d_shortd_rows(5, trisk::OsS(0)).end, 5u);
}

TEST(S2dShortDepth, SlicesOnRealThreadsMakeTheWholeOutput) {
  for (uint32_t d : {1u, 2u, 3u, 4u})
    for (auto [n, h] : {std::pair{3u, 8u}, std::pair{2u, 1u}, std::pair{4u, 5u}}) {
      Tensors ts;
      auto& in = ts.make<QuantUint8Tensor>({2, 4 * h, 8, d});
      for (unsigned k = 0; k < in.total_storage_bytes(); ++k) static_cast<uint8_t*>(in.raw_data())[k] = uint8_t(k * 7 + d);
      auto& blk = int32_words(ts, {4, 4});
      auto& out = ts.make<QUint8CroutonTensor>({2, h, 2, 16 * d});
      // Starting at -1 makes a slice that never stored its result fail the check for 0.
      std::vector<int> rc(n, -1);
      std::vector<std::thread> th;
      // `i` is captured by value because the loop changes it while threads run. Each thread writes
      // its own element of rc, so the vector needs no lock.
      for (uint32_t i = 0; i < n; ++i)
        th.emplace_back([&, i] { rc[i] = s2d_shortd_crtout_impl(out, in, blk, trisk::OsS((i << 16) | n)); });
      // The joins must come before rc and the output are read; until then other threads may still
      // be writing them.
      for (auto& t : th) t.join();
      for (int v : rc) EXPECT_EQ(v, 0);
      expect_dcr(out, in, 2, 4 * h, 8, d);
      // 16-bit: slice 0 alone writes.
      auto& in16 = ts.make<QuantUint16Tensor>({1, 4 * h, 4, d});
      for (unsigned k = 0; k < in16.total_storage_bytes(); ++k) static_cast<uint8_t*>(in16.raw_data())[k] = uint8_t(k * 5);
      auto& out16 = ts.make<QUint16CroutonTensor>({1, h, 1, 16 * d});
      std::vector<std::thread> th16;
      for (uint32_t i = 0; i < n; ++i)
        th16.emplace_back([&, i] { rc[i] = s2d_shortd_crtout_impl(out16, in16, blk, trisk::OsS((i << 16) | n)); });
      for (auto& t : th16) t.join();
      for (int v : rc) EXPECT_EQ(v, 0);
      expect_dcr(out16, in16, 1, 4 * h, 4, d);
    }
}

TEST(S2dShortDepth, OnlySliceZeroWritesWholeOutputWork) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 8, 8, 2});
  auto& blk = int32_words(ts, {4, 4});
  auto& out = ts.make<QUint16CroutonTensor>({1, 2, 2, 32});
  // The packed value means slice 1 of 2. It reports success although it writes nothing, so a
  // caller can't take status 0 as a sign that this slice produced data.
  EXPECT_EQ(s2d_shortd_crtout_impl(out, in, blk, trisk::OsS((1 << 16) | 2)), 0);
  EXPECT_TRUE(blocks_untouched(out));
  // The 8-bit form with depth 1 follows the same rule as the 16-bit one: slice 1 leaves the output
  // alone.
  auto& in8 = ts.make<QuantUint8Tensor>({1, 8, 8, 1});
  auto& out8 = ts.make<QUint8CroutonTensor>({1, 2, 2, 16});
  EXPECT_EQ(s2d_shortd_crtout_impl(out8, in8, blk, trisk::OsS((1 << 16) | 2)), 0);
  EXPECT_TRUE(blocks_untouched(out8));
}

}  // namespace
}  // namespace space_to_depth_test
}  // namespace ops_int_test

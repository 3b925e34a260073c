// Bfloat16 bilinear resize: both kernels on hand-built block tables against
// the test's scalar models (every size and start row of a small range, a
// sentinel in every halfword they must not write), and the op through the
// exported interface (kernel choice by its trace, the refused flags, the
// 1x1 broadcast, the sizes of whole resizes).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernels/include/resize_bf16_kernels.h"
#include "ops/resize/resize_bilinear_bf16.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/ops/resize/bilinear16_pads.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace resize_bilinear_bf16_test {
namespace {

using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;

// A bfloat16 is the upper half of a float32, so moving it into the high 16 bits widens it without
// rounding: 0x3F80 becomes 0x3F800000, which is 1.0.
float bval(uint16_t h) { return std::bit_cast<float>(uint32_t{h} << 16); }

// Nearest bfloat16 by comparing the two neighbours, ties to even; NaN 0x7FA0.
uint16_t to_bf(float f) {
  if (std::isnan(f)) return 0x7FA0;
  const uint32_t u = std::bit_cast<uint32_t>(f);
  // lo drops the low half and so lies toward zero; hi is the next pattern away from zero. Adding 1
  // works for both signs because the sign sits in the top bit, and a full mantissa carries into
  // the exponent.
  const uint16_t lo = uint16_t(u >> 16), hi = uint16_t(lo + 1);
  if ((u & 0xFFFF) == 0) return lo;
  // For the largest finite value hi is 0x7F80, infinity, and its distance would be infinite too,
  // so the comparison below could only pick lo. The low half decides instead: from 0x8000, half a
  // step, the result is infinity.
  if ((lo & 0x7FFF) == 0x7F7F) return (u & 0xFFFF) >= 0x8000 ? hi : lo;  // past the largest: infinity
  // The differences are taken in double, where they are exact for two neighbouring bfloat16 values
  // and a float between them. A true tie therefore compares equal and reaches the even rule.
  const double dl = std::fabs(double(f) - double(bval(lo))), dh = std::fabs(double(bval(hi)) - double(f));
  if (dl < dh) return lo;
  if (dh < dl) return hi;
  return (lo & 1) ? hi : lo;
}

// Inputs are already rounded to bfloat16 and stay between -4 and 4, so no NaN or infinity enters
// the models. The same seed repeats the same data within a build, which makes a failing size
// reproducible.
std::vector<uint16_t> values(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = to_bf(u(rng));
  return v;
}

// One batch of a crouton on its own block table (rows of 8, columns of 4,
// 32 lanes), every halfword first set to `fill`.
struct Plane {
  uint32_t H, W, D;
  std::vector<std::vector<uint16_t>> blocks;
  std::vector<void*> table;
  // All three extents round up to whole blocks: 9 x 13 x 40 takes 2 x 4 x 2 = 16 of them. The
  // table keeps raw pointers into the blocks, so it is filled only after they have their final
  // size, and neither may be resized later.
  Plane(uint32_t h, uint32_t w, uint32_t d, uint16_t fill) : H(h), W(w), D(d) {
    const uint32_t n = ((h + 7) / 8) * ((w + 3) / 4) * ((d + 31) / 32);
    blocks.assign(n, std::vector<uint16_t>(1024, fill));
    for (auto& b : blocks) table.push_back(b.data());
  }
  uint32_t chunks() const { return (D + 31) / 32; }
  // Blocks run by row, then column, then depth chunk. Inside one, a row is 128 halfwords, a pair
  // of columns 64, and the two columns of a pair alternate lane by lane. With W = 13 and D = 40,
  // (9, 6, 35) is block (1 x 4 + 1) x 2 + 1 = 11, halfword 128 + 64 + 2 x 3 + 0 = 198.
  uint16_t& at(uint32_t h, uint32_t w, uint32_t d) {
    auto& b = blocks[((h / 8) * ((W + 3) / 4) + w / 4) * chunks() + d / 32];
    return b[(h % 8) * 128 + ((w % 4) / 2) * 64 + 2 * (d % 32) + (w % 2)];
  }
  // The table address travels as a 32-bit value, followed by the table steps to the next block
  // column and to the next block row, in the order that at() uses. The descriptor only borrows the
  // table, so the Plane must outlive the kernel call.
  CroutonBatchDesc desc() const {
    return {uint32_t(reinterpret_cast<uintptr_t>(table.data())), chunks(), ((W + 3) / 4) * chunks(), W, H, D};
  }
  // The source is dense in row, column, depth order and must hold H x W x D values. Lanes, columns
  // and rows that only pad a block keep the constructor's fill.
  void fill_from(std::vector<uint16_t> const& v) {
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t d = 0; d < D; ++d) at(h, w, d) = v[(h * W + w) * D + d];
  }
};

// w is the weight of b. The models are compared bit for bit with the kernels, so the form of the
// expression matters: (1 - w) * a + w * b can round differently. Equal ends give that value back,
// which the clamped edges rely on.
float lerp(float a, float b, float w) { return a + w * (b - a); }

// The general kernel: 32.32 coordinates from offset + 2^-22, y x scale
// added; below 0 row 0 with weight 0; past the input the last row.
struct Ax {
  uint32_t i0, i1;
  float f;
};
// Splits a signed 32.32 coordinate into two neighbours and the weight of the second. With n = 5,
// 2.25 gives rows 2 and 3 and weight 0.25.
Ax model_axis(int64_t c, uint32_t n) {
  // The sign is tested before the cast to unsigned; a coordinate just below 0 would otherwise turn
  // into a huge row and be clamped to the last one. With a single row both neighbours are row 0.
  if (c < 0) return {0, n > 1 ? 1u : 0u, 0.0f};
  uint64_t ip = uint64_t(c) >> 32;
  const uint32_t i0 = ip >= n ? n - 1 : uint32_t(ip);
  // The fraction is cut, not rounded, to its upper 23 bits, so it is exact in a float and stays
  // below 1. Past the input both neighbours are the last row, so a leftover fraction has no
  // effect.
  return {i0, i0 + 1 < n ? i0 + 1 : n - 1, float(double((uint64_t(c) & 0xFFFFFFFFu) >> 9) / 8388608.0)};
}

std::vector<uint16_t> general_model(std::vector<uint16_t> const& v, uint32_t H, uint32_t W, uint32_t D, uint32_t OH,
                                    uint32_t OW, int64_t hs, int64_t ws, int64_t ho, int64_t wo) {
  // Both passes stay in float here and to_bf runs once per element, at the end. hpc_model rounds
  // between its passes, so the two models can differ on the same grid.
  std::vector<uint16_t> r;
  auto in = [&](uint32_t h, uint32_t w, uint32_t d) { return bval(v[(h * W + w) * D + d]); };
  for (uint32_t y = 0; y < OH; ++y)
    for (uint32_t x = 0; x < OW; ++x)
      for (uint32_t d = 0; d < D; ++d) {
        // The bias of 1024 is added once per axis and the scale is multiplied by the index, so no
        // error builds up along a row or column.
        const Ax ay = model_axis(ho + 1024 + int64_t(y) * hs, H), ax = model_axis(wo + 1024 + int64_t(x) * ws, W);
        const float top = lerp(in(ay.i0, ax.i0, d), in(ay.i0, ax.i1, d), ax.f);
        const float bottom = lerp(in(ay.i1, ax.i0, d), in(ay.i1, ax.i1, d), ax.f);
        r.push_back(to_bf(lerp(top, bottom, ay.f)));
      }
  return r;
}

// The x2 half-pixel kernel: horizontal pass narrowed, then the vertical one;
// input positions past the end read the last row or column.
std::vector<uint16_t> hpc_model(std::vector<uint16_t> const& v, uint32_t H, uint32_t W, uint32_t D, uint32_t OH,
                                uint32_t OW, uint32_t sr, uint32_t sc) {
  auto in = [&](uint32_t h, uint32_t w, uint32_t d) { return bval(v[(h * W + w) * D + d]); };
  // Output column x samples x / 2 - 0.25. From start column 0, x = 2 lies at 0.75, three quarters
  // of the way from column 0 to 1, and x = 3 at 1.25, one quarter from column 1 to 2. That is why
  // the weights alternate between 0.75 and 0.25.
  auto horiz = [&](uint32_t row, uint32_t x, uint32_t d) {
    const uint32_t w = std::min(sc + x / 2, W - 1);
    // At column 0 the previous column is column 0 itself, and at the last column the next one is
    // that last column, so the lerp returns the edge value unchanged.
    const uint32_t wp = w ? w - 1 : 0, wn = std::min(w + 1, W - 1);
    return x % 2 == 0 ? to_bf(lerp(in(row, wp, d), in(row, w, d), 0.75f))
                      : to_bf(lerp(in(row, w, d), in(row, wn, d), 0.25f));
  };
  std::vector<uint16_t> r;
  for (uint32_t y = 0; y < OH; ++y)
    for (uint32_t x = 0; x < OW; ++x)
      for (uint32_t d = 0; d < D; ++d) {
        // The clamp applies to the centre row, not to the finished sample. With H = 3 and sr = 7
        // the centre stays at row 2, so even output rows still mix rows 1 and 2 at 0.25 and 0.75,
        // while odd ones copy row 2.
        const uint32_t h = std::min(sr + y / 2, H - 1);
        const uint32_t hp = h ? h - 1 : 0, hn = std::min(h + 1, H - 1);
        if (y % 2 == 0)
          r.push_back(h == 0 ? horiz(h, x, d) : to_bf(lerp(bval(horiz(hp, x, d)), bval(horiz(h, x, d)), 0.75f)));
        else
          r.push_back(h == H - 1 ? horiz(h, x, d) : to_bf(lerp(bval(horiz(h, x, d)), bval(horiz(hn, x, d)), 0.25f)));
      }
  return r;
}

// The output's elements, and every halfword outside them still the fill.
std::vector<uint16_t> read_and_check_rest(Plane& p, uint16_t fill) {
  std::vector<uint16_t> r;
  // The set holds the addresses of the logical elements. What remains in the blocks is padding:
  // rows past H, columns past W and lanes past D, all of which must still hold the fill.
  std::set<uint16_t*> mine;
  for (uint32_t h = 0; h < p.H; ++h)
    for (uint32_t w = 0; w < p.W; ++w)
      for (uint32_t d = 0; d < p.D; ++d) {
        r.push_back(p.at(h, w, d));
        mine.insert(&p.at(h, w, d));
      }
  // Strays are counted and reported once, so a kernel that overruns a block yields one failure
  // instead of hundreds.
  size_t stray = 0;
  for (auto& b : p.blocks)
    for (auto& x : b)
      if (!mine.count(&x) && x != fill) ++stray;
  EXPECT_EQ(stray, 0u) << "halfwords written outside the output";
  return r;
}

// The same value must go to the output Plane and to read_and_check_rest, which compares the
// padding with it.
constexpr uint16_t kFill = 0xABCD;

TEST(Bf16ResizeKernels, GeneralKernelEqualsTheScalarModelOverSizesAndGrids) {
  uint32_t seed = 1;
  for (uint32_t H = 1; H <= 9; ++H)
    for (uint32_t W = 1; W <= 13; ++W) {
      SCOPED_TRACE(std::to_string(H) + "x" + std::to_string(W));
      // Depth 40 needs a second chunk with only 8 of its 32 lanes in use, so writes to the unused
      // lanes are caught. Outputs of up to 11 x 16 also cross block borders in both directions.
      const uint32_t D = 40, OH = H + 2, OW = W + 3;
      const auto v = values(H * W * D, seed++);
      Plane in(H, W, D, 0), out(OH, OW, D, kFill);
      in.fill_from(v);
      // Scales that keep the last sample inside; offsets below 0 on rows.
      const int64_t hs = (int64_t(H - 1) << 32) / OH, ws = (int64_t(W - 1) << 32) / OW + 12345;
      // Rows start at -0.25, so the first output row takes the branch for negative coordinates.
      // The column offset grows with the seed, which has already been advanced here: from 2 to 118
      // steps of 2^-12, at most about 0.029 of a column.
      const int64_t ho = -(int64_t(1) << 30), wo = int64_t(seed) << 20;
      const auto di = in.desc(), dout = out.desc();
      resizebilin_bf_general(&dout, &di, hs, ws, ho, wo);
      EXPECT_EQ(read_and_check_rest(out, kFill), general_model(v, H, W, D, OH, OW, hs, ws, ho, wo));
    }
}

// A grid past the input reads its last row and column (never beyond).
TEST(Bf16ResizeKernels, GeneralKernelClampsAGridPastTheInput) {
  const uint32_t H = 3, W = 5, D = 32, OH = 6, OW = 9;
  const auto v = values(H * W * D, 77);
  Plane in(H, W, D, 0), out(OH, OW, D, kFill);
  in.fill_from(v);
  // Rows are sampled at 0.5, 1.5 up to 5.5 over 3 input rows, and columns at 0, 1.5 up to 12 over
  // 5 columns. Output rows from 2 and columns from 3 therefore lie at or beyond the last sample.
  const int64_t hs = int64_t(1) << 32, ws = int64_t(3) << 31, ho = int64_t(1) << 31, wo = 0;
  const auto di = in.desc(), dout = out.desc();
  resizebilin_bf_general(&dout, &di, hs, ws, ho, wo);
  // The equality with the input below also needs rounding to absorb the bias: column 0 is read
  // 2^-22 of the way toward column 1, which shifts values in this range by at most 2^-19.
  const auto got = read_and_check_rest(out, kFill);
  EXPECT_EQ(got, general_model(v, H, W, D, OH, OW, hs, ws, ho, wo));
  // Output row 5 samples row 5.5: the last input row itself.
  EXPECT_EQ(got[((5 * OW) + 0) * D + 3], v[((2 * W) + 0) * D + 3]);
}

TEST(Bf16ResizeKernels, HpcX2KernelEqualsTheScalarModelWithItsDoubleRounding) {
  uint32_t seed = 300;
  for (uint32_t H = 1; H <= 9; ++H)
    for (uint32_t W = 1; W <= 13; ++W)
      for (uint32_t sr = 0; sr <= 7; ++sr) {
        SCOPED_TRACE(std::to_string(H) + "x" + std::to_string(W) + " from " + std::to_string(sr));
        // Depth 33 leaves a single lane in the second chunk. Start rows run up to 7 even for H =
        // 1, so the clamp is reached at once there, and the odd output heights and widths end in
        // the middle of an x2 pair.
        const uint32_t D = 33, sc = sr % 3, OH = 2 * H - (sr % 2), OW = 2 * W - (W % 2);
        const auto v = values(H * W * D, seed++);
        Plane in(H, W, D, 0), out(OH, OW, D, kFill);
        in.fill_from(v);
        const auto di = in.desc(), dout = out.desc();
        resizebilin_bf_hpc_x2(&dout, &di, sr, sc);
        ASSERT_EQ(read_and_check_rest(out, kFill), hpc_model(v, H, W, D, OH, OW, sr, sc));
      }
}

// The double rounding shows: u = 2^-7, the bfloat16 step at 1. Column 1 of
// input row 0 is 1 + 3u, of row 1 1 + 2u, the rest 1. Output (2, 1) is
// 0.25 H(row 0) + 0.75 H(row 1) of the horizontal results at 0.25 of the way
// from column 0: row 0 gives 1 + 0.75u -> 1 + u, row 1 1 + 0.5u -> 1 (tie
// to even); then 1 + 0.25u -> 1. One rounding of the whole would give
// 1 + 0.5625u -> 1 + u.
TEST(Bf16ResizeKernels, HpcX2RoundsTheHorizontalPassFirst) {
  const uint32_t H = 3, W = 2, D = 32;
  std::vector<uint16_t> v(H * W * D, 0x3F80);
  for (uint32_t d = 0; d < D; ++d) {
    v[(0 * W + 1) * D + d] = 0x3F83;
    v[(1 * W + 1) * D + d] = 0x3F82;
  }
  Plane in(H, W, D, 0), out(6, 4, D, kFill);
  in.fill_from(v);
  const auto di = in.desc(), dout = out.desc();
  resizebilin_bf_hpc_x2(&dout, &di, 0, 0);
  const auto got = read_and_check_rest(out, kFill);
  EXPECT_EQ(got, hpc_model(v, H, W, D, 6, 4, 0, 0));
  EXPECT_EQ(got[(2 * 4 + 1) * D], 0x3F80);
  EXPECT_EQ(got[(0 * 4 + 1) * D], 0x3F81);  // row 0 itself: 1 + 0.75u -> 1 + u
}

// Ties go to the even neighbour: 1 + 2^-8 -> 1, 1 + 3 x 2^-8 -> 1 + 2^-6.
TEST(Bf16ResizeKernels, GeneralKernelRoundsTiesToEven) {
  const uint32_t D = 32;
  // One tie has its even neighbour below and the other above, so neither truncation nor rounding
  // halves up passes both. The offset is passed 1024 short of one half; the kernel's bias then
  // makes it exactly 0.5, without which there would be no tie.
  for (auto const& [right, want] : std::vector<std::pair<uint16_t, uint16_t>>{{0x3F81, 0x3F80}, {0x3F83, 0x3F82}}) {
    std::vector<uint16_t> v(2 * D);
    for (uint32_t d = 0; d < D; ++d) v[d] = 0x3F80, v[D + d] = right;
    Plane in(1, 2, D, 0), out(1, 1, D, kFill);
    in.fill_from(v);
    const auto di = in.desc(), dout = out.desc();
    // Column 0.5 (the bias adds 2^-22 of the way: the fraction keeps 23 bits).
    resizebilin_bf_general(&dout, &di, 0, 0, 0, (int64_t(1) << 31) - 1024);
    EXPECT_EQ(read_and_check_rest(out, kFill), std::vector<uint16_t>(D, want)) << right;
  }
}

// ---- the op ----

OpTensor output(std::string tag, Dims d) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(d);
  return t;
}

// What one run leaves behind. kernel comes from the log, not from the op's result, and stays empty
// when no kernel was traced.
struct ResizeRun {
  int status = -1;
  std::vector<uint16_t> out;
  std::string kernel;
  bool both_flags = false;
};

// The tag selects the signature: "cg" the plain one, any other tag the .tcm one. The six scalars
// are operands by position: align corners, half pixel, then scale and offset for height, then for
// width.
ResizeRun run_resize(OpRunner& runner, std::string const& tag, Dims const& in, std::vector<uint16_t> const& v,
                     Dims const& od, float ac, float hpc, float hs, float ho, float ws, float wo) {
  const std::string sig = tag == "cg" ? "ResizeBilinear.bf16@cg*2.t*6" : "ResizeBilinear.bf16.tcm@Cg*2.t*6";
  zp_test::LogCapture log(11);
  auto r = runner.run(sig, {halves_t(tag, in, v), nf(ac), nf(hpc), nf(hs), nf(ho), nf(ws), nf(wo)}, output(tag, od));
  EXPECT_EQ(r.load, 0);
  ResizeRun a;
  a.status = r.status;
  a.out = decode(r.elements);
  const std::string key = "resize bilinear bf16 kernel: ";
  // The text after the key is the kernel name. The trailing newline is dropped so that tests can
  // compare plain names, and if several lines match, the last one counts.
  for (auto const& m : log.messages()) {
    const size_t p = m.text.find(key);
    if (p != std::string::npos) {
      a.kernel = m.text.substr(p + key.size());
      while (!a.kernel.empty() && a.kernel.back() == '\n') a.kernel.pop_back();
    }
  }
  a.both_flags = log.contains("Can not set both align_corners and half_pixels_centers for ResizeBilinear!");
  return a;
}

// Multiplying by 2^32 only changes the exponent, so the float product is exact; the rounding to an
// integer then takes halves away from zero. fixed(-0.25f) is -1073741824.
int64_t fixed(float v) {
  const double p = double(v * 4294967296.0f);
  return int64_t(p < 0 ? std::ceil(p - 0.5) : std::floor(p + 0.5));
}

TEST(Bf16ResizeSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  // The whole set is compared, so a registration added to or removed from that source fails here
  // until the list is changed as well.
  EXPECT_EQ(registered_in("resize/resize_bilinear_bf16.cpp"),
            (std::set<std::string>{"q::ResizeBilinear.bf16 ResizeBilinear.bf16@cg*2.t*6",
                                   "q::ResizeBilinear.bf16.tcm ResizeBilinear.bf16.tcm@Cg*2.t*6"}));
}

TEST(Bf16ResizeOp, AOneByOneInputBroadcastsWhateverTheGrid) {
  OpRunner runner;
  const Dims in = {2, 1, 1, 40};
  const auto v = values(count(in), 5);
  // Scale 3 would step beyond the only pixel, and half pixel at 0.5 would otherwise select the x2
  // kernel; both must still take the broadcast. The two batches hold different values, so reading
  // the wrong one shows.
  for (auto const& [hpc, s] : std::vector<std::pair<float, float>>{{0, 3.0f}, {1, 0.5f}}) {
    const ResizeRun a = run_resize(runner, "cg", in, v, {2, 3, 5, 40}, 0, hpc, s, -0.25f, s, 0.0f);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.kernel, "1x1");
    std::vector<uint16_t> want;
    for (uint32_t b = 0; b < 2; ++b)
      for (uint32_t p = 0; p < 15; ++p)
        for (uint32_t d = 0; d < 40; ++d) want.push_back(v[b * 40 + d]);
    EXPECT_EQ(a.out, want);
  }
}

TEST(Bf16ResizeOp, BothFlagsAreStatusSeven) {
  OpRunner runner;
  const Dims in = {1, 1, 1, 32};
  // The input is 1x1, which would otherwise be broadcast. The empty kernel name shows that the
  // flags are refused before a kernel is chosen.
  const ResizeRun a = run_resize(runner, "cg", in, values(32, 6), {1, 2, 2, 32}, 1, 1, 0.5f, 0, 0.5f, 0);
  EXPECT_EQ(uint8_t(a.status), 7u);
  EXPECT_TRUE(a.both_flags);
  EXPECT_EQ(a.kernel, "");
}

TEST(Bf16ResizeOp, HalfPixelAtScaleHalfTakesTheX2KernelAndOtherwiseTheGeneralOne) {
  OpRunner runner;
  const Dims in = {2, 8, 8, 40};
  const auto v = values(count(in), 7);
  for (std::string tag : {"cg", "Cg"}) {
    SCOPED_TRACE(tag);
    const ResizeRun a = run_resize(runner, tag, in, v, {2, 16, 16, 40}, 0, 1, 0.5f, -0.25f, 0.5f, -0.25f);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.kernel, "hpc x2");
    // The output has twice the rows and columns, so a batch takes 4 x 2560 = 10240 elements there
    // against 2560 in the input. The models know one batch only, hence the slices.
    const uint32_t per = 8 * 8 * 40;
    for (uint32_t b = 0; b < 2; ++b) {
      const std::vector<uint16_t> vb(v.begin() + b * per, v.begin() + (b + 1) * per);
      const std::vector<uint16_t> gb(a.out.begin() + b * 4 * per, a.out.begin() + (b + 1) * 4 * per);
      EXPECT_EQ(gb, hpc_model(vb, 8, 8, 40, 16, 16, 0, 0)) << b;
    }
    // Scales and offsets are the same as above and only the half-pixel flag is cleared, so the
    // flag alone decides between the kernels here.
    const ResizeRun g = run_resize(runner, tag, in, v, {2, 16, 16, 40}, 0, 0, 0.5f, -0.25f, 0.5f, -0.25f);
    ASSERT_EQ(g.status, 0);
    EXPECT_EQ(g.kernel, "general");
    for (uint32_t b = 0; b < 2; ++b) {
      const std::vector<uint16_t> vb(v.begin() + b * per, v.begin() + (b + 1) * per);
      const std::vector<uint16_t> gb(g.out.begin() + b * 4 * per, g.out.begin() + (b + 1) * 4 * per);
      EXPECT_EQ(gb, general_model(vb, 8, 8, 40, 16, 16, fixed(0.5f), fixed(0.5f), fixed(-0.25f), fixed(-0.25f)));
    }
  }
}

TEST(Bf16ResizeOp, FiveBySevenToNineByThreeWithAlignedCorners) {
  OpRunner runner;
  const Dims in = {1, 5, 7, 33};
  const auto v = values(count(in), 8);
  // Aligned scales are (in - 1) / (out - 1): 4 / 8 = 0.5 for rows and 6 / 2 = 3 for columns.
  // Output row 8 then samples row 4 and output column 2 column 6, the last input corner.
  const float hs = 4.0f / 8.0f, ws = 6.0f / 2.0f;
  const ResizeRun a = run_resize(runner, "cg", in, v, {1, 9, 3, 33}, 1, 0, hs, 0.0f, ws, 0.0f);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.kernel, "general");
  EXPECT_EQ(a.out, general_model(v, 5, 7, 33, 9, 3, fixed(hs), fixed(ws), 0, 0));
  // Aligned corners: the corners are the input's.
  EXPECT_EQ(a.out[0], v[0]);
  EXPECT_EQ(a.out[((8 * 3) + 2) * 33 + 5], v[((4 * 7) + 6) * 33 + 5]);
}

// A parameter tensor without elements has no value to read: 7, a line,
// nothing written (whichever of the six it is).
TEST(Bf16ResizeOp, AParameterWithoutElementsIsStatusSevenUntouched) {
  for (int which = 0; which < 6; ++which) {
    SCOPED_TRACE(which);
    Tensors ts;
    PaddedCroutons pc;
    auto& in = pc.make<BFloat16CroutonTensor>({1, 4, 4, 32});
    auto& out = pc.make<BFloat16CroutonTensor>({1, 8, 8, 32});
    // The snapshot covers the blocks with their padding, so a write outside the logical elements
    // would show as well.
    const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
    const float v[6] = {0.0f, 1.0f, 0.5f, -0.25f, 0.5f, -0.25f};
    Tensor* p[6];
    for (int i = 0; i < 6; ++i) {
      // Only the chosen parameter gets depth 0. It has no element to address, so the store below
      // must skip it; the other five keep values that describe an ordinary x2 resize.
      auto& t = ts.make<PlainFloatTensor>({1, 1, 1, i == which ? 0u : 1u});
      if (i != which) at(t, 0, 0, 0, 0) = v[i];
      p[i] = &t;
    }
    zp_test::LogCapture log(0);
    EXPECT_EQ(bf16_resize_bilinear_opt<BFloat16CroutonTensor>(out, in, *p[0], *p[1], *p[2], *p[3], *p[4], *p[5]), 7);
    EXPECT_TRUE(log.contains("resize bilinear bf16: a parameter tensor holds no value"));
    EXPECT_TRUE(PaddedCroutons::blocks_of(out) == before);
  }
}

// Inputs and outputs whose data starts inside a block (leading pads in
// height, width, depth, batch) on each kernel: every logical element is the
// model's, as on unpadded croutons.
TEST(Bf16ResizeOp, TensorsStartingInsideABlockTakeEachKernel) {
  struct P {
    const char* kernel;
    Dims in, out;
    float hp, hs, ho, ws, wo;
  };
  // The third case starts at row 2 and column 0, from offsets 2.75 and 0.75. The first general
  // case has half-pixel offsets (0.5 x 7 / 3 - 0.5 = 0.667) with the flag off, so a grid that only
  // looks like half pixel must not take the x2 kernel.
  const P cases[] = {
      {"1x1", {2, 1, 1, 40}, {2, 3, 5, 40}, 0, 3.0f, -0.25f, 3.0f, 0.0f},
      {"hpc x2", {2, 5, 6, 33}, {2, 9, 11, 33}, 1, 0.5f, -0.25f, 0.5f, -0.25f},
      {"hpc x2", {1, 9, 4, 32}, {1, 8, 6, 32}, 1, 0.5f, 2.75f, 0.5f, 0.75f},
      {"general", {2, 7, 6, 36}, {2, 3, 14, 36}, 0, 7.0f / 3, 0.6666667f, 3.0f / 7, -0.2857143f},
      {"general", {1, 5, 7, 33}, {1, 9, 3, 33}, 0, 0.5f, 0.0f, 3.0f, 0.0f},
  };
  uint32_t seed = 90;
  for (P const& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " " + ::testing::PrintToString(c.in));
    const auto v = values(count(c.in), seed++);
    const uint32_t H = c.in[1], W = c.in[2], D = c.in[3], per = H * W * D;
    std::vector<uint16_t> want;
    // The expected values are built one batch at a time and joined in batch order, matching the
    // dense order of v.
    for (uint32_t b = 0; b < c.in[0]; ++b) {
      const std::vector<uint16_t> vb(v.begin() + b * per, v.begin() + (b + 1) * per);
      std::vector<uint16_t> wb;
      if (std::string(c.kernel) == "1x1")
        for (uint32_t p = 0; p < c.out[1] * c.out[2]; ++p) wb.insert(wb.end(), vb.begin(), vb.end());
      else if (std::string(c.kernel) == "hpc x2")
        // The start row and column are the offsets truncated toward zero, negative ones 0.
        wb = hpc_model(vb, H, W, D, c.out[1], c.out[2], c.ho < 0 ? 0 : uint32_t(c.ho), c.wo < 0 ? 0 : uint32_t(c.wo));
      else
        wb = general_model(vb, H, W, D, c.out[1], c.out[2], fixed(c.hs), fixed(c.ws), fixed(c.ho), fixed(c.wo));
      want.insert(want.end(), wb.begin(), wb.end());
    }
    const bilinear16_pads::Params p({0.0f, c.hp, c.hs, c.ho, c.ws, c.wo});
    zp_test::LogCapture log(11);
    bilinear16_pads::check_layouts<BFloat16CroutonTensor>(
        c.in, c.out, v, want, [&](BFloat16CroutonTensor& o, BFloat16CroutonTensor const& i) {
          return bf16_resize_bilinear_opt<BFloat16CroutonTensor>(o, i, p[0], p[1], p[2], p[3], p[4], p[5]);
        });
    // The newline after the name makes this an exact match of the traced kernel rather than of a
    // prefix.
    EXPECT_TRUE(log.contains(std::string("resize bilinear bf16 kernel: ") + c.kernel + "\n"));
  }
}

TEST(Bf16ResizeOp, PaddedTensorsKeepTheRefusalsThatGuardTheKernels) {
  // These parameters describe a plain x2 resize, so a refusal has to come from the tensors and not
  // from the scalars.
  const bilinear16_pads::Params p({0.0f, 1.0f, 0.5f, -0.25f, 0.5f, -0.25f});
  zp_test::LogCapture quiet(0);
  bilinear16_pads::check_refusals<BFloat16CroutonTensor>([&](BFloat16CroutonTensor& o, BFloat16CroutonTensor const& i) {
    return bf16_resize_bilinear_opt<BFloat16CroutonTensor>(o, i, p[0], p[1], p[2], p[3], p[4], p[5]);
  });
}

}  // namespace
}  // namespace resize_bilinear_bf16_test
}  // namespace ops_int_test

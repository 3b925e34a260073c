// Bicubic resize reference: even positions kept at x2, the cubic-convolution
// weights against a model, half-pixel mode 2 on a size-1 axis, clamped taps,
// the warning line, and the signature from a serialized graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Holds three implementations of bicubic resize against each other and against values worked out
// by hand. The float reference is compared with model, which sums sixteen weighted taps in double;
// the x2 and x4 routines are then compared with the reference on 16-bit codes, and the wrapper
// with those routines. The graph tests pass the same kind of operands as serialized bytes, which
// also covers registration, loading and operand order. Inputs come from formulas of the position,
// and the expected values use the same formulas, so both sides have to change together.
template <class T>
int resize_bicubic_impl(T& out, T const& in, T const& a_tensor, T const& align_tensor, T const& half_tensor);
// Both scales are input size over output size: 0.5 asks for x2 and 0.25 for x4. The two must
// agree, and align and half must not both be set.
template <class T>
int resize_bicubic_special(T& out, T const& in, Tensor const& a_tensor, Tensor const& align, Tensor const& half,
                           Tensor const& scale_1, Tensor const& int_param, Tensor const& scale_2, Tensor const&);
// Takes the same operands without align and half, so a call here corresponds to one of
// resize_bicubic_special with both flags at 0.
template <class T>
int resize_bicubic_special_wrapper(T& out, T const& in, Tensor const& a_tensor, Tensor const& scale_1,
                                   Tensor const& int_param, Tensor const& scale_2, Tensor const&);

namespace resizecubic_test {
namespace {

using ops_int_test::at;

// Gives multiples of 1/8 from -4 to 6.5, which float holds exactly, so a test may compare with
// EXPECT_EQ where no weighting takes place. Example: b 0, h 1, w 2, d 0 gives 11 % 11 - 4 + 0.25 =
// -3.75.
float value(unsigned b, unsigned h, unsigned w, unsigned d) {
  return float((b * 7 + h * 5 + w * 3 + d) % 11) - 4.0f + 0.125f * float(h * w % 5);
}

// Weights of the kernel in double, taps clamped.
double weight(double a, double x) {
  x = std::fabs(x);
  // Near branch: 1 at distance 0 and 0 at distance 1 for any a, so a position on a pixel returns
  // that pixel. With a = -0.5 and x = 0.5 it gives 0.1875 - 0.625 + 1 = 0.5625.
  if (x <= 1) return (a + 2) * x * x * x - (a + 3) * x * x + 1;
  // Far branch, 0 at distances 1 and 2. With a = -0.5 and x = 1.5 it gives -0.0625; the four taps
  // at t = 0.5 then sum to 2 * 0.5625 - 2 * 0.0625 = 1.
  if (x < 2) return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
  return 0;
}
// Computes one output element from a 4x4 neighbourhood. Rows and columns are placed independently
// by pos, and the input is taken from value rather than from a tensor, so the result depends on no
// tensor layout.
double model(unsigned b, unsigned y, unsigned x, unsigned d, unsigned H, unsigned W, unsigned OH, unsigned OW,
             double a, bool align, int mode) {
  auto pos = [&](unsigned o, unsigned in, unsigned out) {
    float s = float(in) / float(out);
    // Aligning maps the last output onto the last input: 5 to 7 uses 4/6, and output 6 lands on
    // input 4. An output of one element keeps the plain ratio, as out - 1 would divide by zero.
    if (align && out > 1) s = float(in - 1) / float(out - 1);
    // Any nonzero mode shifts to pixel centres. At x2, output 0 is placed at 0.5 * 0.5 - 0.5 =
    // -0.25, before the first input.
    float p = mode != 0 ? (float(o) + 0.5f) * s - 0.5f : float(o) * s;
    if (mode == 2 && in == 1) p = 0;
    return double(p);
  };
  const double ph = pos(y, H, OH), pw = pos(x, W, OW);
  const double fh = std::floor(ph), fw = std::floor(pw);
  double v = 0;
  for (int j = -1; j <= 2; ++j)
    for (int i = -1; i <= 2; ++i) {
      // Only the index is clamped, and it is clamped while still a double, because converting a
      // negative double to unsigned is undefined. A position of -0.25 has taps -2, -1, 0 and 1,
      // which read pixels 0, 0, 0 and 1.
      const unsigned r = unsigned(std::clamp(fh + j, 0.0, double(H - 1))), c = unsigned(std::clamp(fw + i, 0.0, double(W - 1)));
      // The distance uses the unclamped tap, so a border pixel collects the weight of each tap
      // that falls on it and the weights still sum to 1.
      v += weight(a, ph - (fh + j)) * weight(a, pw - (fw + i)) * value(b, r, c, d);
    }
  return v;
}

struct ResizeCubic : ::testing::Test {
  // Tests hold references from several make calls at once, so tensors made earlier have to stay in
  // place while later ones are added.
  ops_int_test::Tensors ts;
  PlainFloatTensor& filled(unsigned B, unsigned H, unsigned W, unsigned D) {
    auto& t = ts.make<PlainFloatTensor>({B, H, W, D});
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) at(t, b, h, w, d) = value(b, h, w, d);
    return t;
  }
  // The operators take their parameters as tensors, flags included; this wraps one float as a
  // 1x1x1x1 tensor.
  PlainFloatTensor& scalar(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(t, 0, 0, 0, 0) = v;
    return t;
  }
};

TEST_F(ResizeCubic, WeightsFollowTheKernelOnEveryPositionRule) {
  struct Case {
    const char* name;
    unsigned H, W, OH, OW;
    // The flags are floats because that is how the operands carry them. The model gets align as a
    // >= 1 test and mode truncated to int, so 2.9 is expected to act as 2.
    float a, align, mode;
  };
  // The list covers upscale, downscale, aligned corners and a size-1 axis. For 9 to 4 the ratio is
  // 2.25 and output 0 sits at 0.625; model still uses four taps there and does not widen the
  // kernel.
  const Case cases[] = {{"x2 a -0.5", 4, 5, 8, 10, -0.5f, 0, 0},       {"x2 a -0.75 half", 4, 5, 8, 10, -0.75f, 0, 1},
                        {"align 5 to 7", 5, 5, 7, 7, -0.75f, 1, 0},    {"down 9 to 4 half", 9, 9, 4, 4, -0.5f, 0, 1},
                        {"mode 2 on width 1", 3, 1, 6, 4, -0.75f, 0, 2}, {"mode 2.9 truncates", 3, 1, 6, 4, -0.75f, 0, 2.9f}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled(2, c.H, c.W, 3);
    auto& out = ts.make<PlainFloatTensor>({2, c.OH, c.OW, 3});
    // Opened before the call so that the warning the call prints is caught; each case gets its own
    // capture and cannot pass on an earlier case's line.
    zp_test::LogCapture log(1);
    ASSERT_EQ(resize_bicubic_impl<Tensor>(out, in, scalar(c.a), scalar(c.align), scalar(c.mode)), 0);
    EXPECT_TRUE(log.contains("resizecubic:73:WARNING:Executing resize bicubic reference ...."));
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < c.OH; ++y)
        for (unsigned x = 0; x < c.OW; ++x)
          for (unsigned d = 0; d < 3; ++d)
            ASSERT_NEAR(at(out, b, y, x, d), model(b, y, x, d, c.H, c.W, c.OH, c.OW, c.a, c.align >= 1, int(c.mode)),
                        1e-4)
                << y << " " << x;
  }
}

// At x2 with mode 0 the position is half the output index, so an even index falls on a pixel with
// t = 0 and weights 0, 1, 0, 0. Row 6, column 8 must therefore equal input row 3, column 4
// exactly, whatever a is.
TEST_F(ResizeCubic, EvenPositionsKeepTheInputAtTimesTwo) {
  for (float a : {-0.5f, -0.75f}) {
    SCOPED_TRACE(a);
    auto& in = filled(1, 4, 5, 2);
    auto& out = ts.make<PlainFloatTensor>({1, 8, 10, 2});
    ASSERT_EQ(resize_bicubic_impl<Tensor>(out, in, scalar(a), scalar(0), scalar(0)), 0);
    for (unsigned y = 0; y < 8; y += 2)
      for (unsigned x = 0; x < 10; x += 2)
        for (unsigned d = 0; d < 2; ++d) EXPECT_EQ(at(out, 0, y, x, d), value(0, y / 2, x / 2, d));
  }
}

// Mode 2 on an axis of size 1 gives what mode 1 gives there (every tap is 0).
TEST_F(ResizeCubic, ModeTwoOnASizeOneAxisEqualsModeOne) {
  auto& in = filled(1, 1, 4, 2);
  auto& m1 = ts.make<PlainFloatTensor>({1, 3, 8, 2});
  auto& m2 = ts.make<PlainFloatTensor>({1, 3, 8, 2});
  // Only the height has size 1. The width goes from 4 to 8 on pixel centres in both modes, so a
  // difference could come from the rows alone. Mode 1 puts the three rows at about -0.33, 0 and
  // 0.33, and the taps all clamp to row 0.
  ASSERT_EQ(resize_bicubic_impl<Tensor>(m1, in, scalar(-0.75f), scalar(0), scalar(1)), 0);
  ASSERT_EQ(resize_bicubic_impl<Tensor>(m2, in, scalar(-0.75f), scalar(0), scalar(2)), 0);
  for (unsigned y = 0; y < 3; ++y)
    for (unsigned x = 0; x < 8; ++x) {
      // Mode 1's weights sum to 1 only up to rounding; mode 2 samples at t = 0.
      EXPECT_NEAR(at(m1, 0, y, x, 0), at(m2, 0, y, x, 0), 1e-5);
      // Mode 2 fixes the position at 0 for each of the three rows, so they run the same arithmetic
      // and must match to the bit.
      EXPECT_EQ(at(m2, 0, y, x, 0), at(m2, 0, 0, x, 0));
    }
}

TEST_F(ResizeCubic, AnOutputBatchPastTheInputIsRefusedUnwritten) {
  auto& in = filled(1, 2, 2, 2);
  auto& out = ts.make<PlainFloatTensor>({2, 4, 4, 2});
  // Paints the whole storage, padding included, so the final loop notices a write anywhere in it
  // and not only at element addresses.
  std::memset(out.raw_data(), 0x5A, out.total_storage_bytes());
  zp_test::LogCapture log(1);
  EXPECT_EQ(resize_bicubic_impl<Tensor>(out, in, scalar(-0.5f), scalar(0), scalar(0)), 1);
  EXPECT_TRUE(log.contains("resizecubic:0::ERROR:resize_bicubic: cannot resize 1x2x2x2 into 2x4x4x2"));
  auto const* p = static_cast<uint8_t const*>(out.raw_data());
  for (size_t i = 0; i < out.total_storage_bytes(); ++i) ASSERT_EQ(p[i], 0x5A);
}

TEST(ResizeCubicInterface, FromItsSignatureInASerializedGraph) {
  // Registration has to come before the lookup, which otherwise finds an empty or partial map.
  trisk::register_builtin_ops();
  ASSERT_NE(trisk::op_deserializer_map().find("ResizeCubic@t*5"), trisk::op_deserializer_map().end());
  ops_int_test::OpRunner runner;
  auto scalar = [](float v) {
    ops_int_test::OpTensor t = ops_int_test::tensor("ff", {1, 1, 1, 1}, ops_int_test::bytes_of(std::vector<float>{v}));
    t.constant = true;
    return t;
  };
  // The tags name the operand's form: an upper-case first letter is the TCM variant, and H marks
  // 16-bit codes.
  for (std::string tag : {"fH", "cH", "FH", "CH"}) {
    SCOPED_TRACE(tag);
    // Codes with offset 1000, step 0.5: x2 asymmetric, batch 2.
    std::vector<uint16_t> in_codes, want;
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 4; ++x)
          for (unsigned d = 0; d < 32; ++d) in_codes.push_back(uint16_t(1000 + 2 * (b * 40 + y * 9 + x * x * 3 + d)));
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 8; ++x)
          for (unsigned d = 0; d < 32; ++d) {
            // Here t is only 0 or 0.5 and a is -0.5, so each weight is a multiple of 1/16 and the
            // sums are exact in float. That is what lets the test compare bytes instead of using a
            // tolerance.
            const float p[2] = {float(y) * 0.5f, float(x) * 0.5f};
            const unsigned sz[2] = {3, 4};
            float wt[2][4];
            unsigned idx[2][4];
            const float a = -0.5f;
            for (int k = 0; k < 2; ++k) {
              const float f = std::floor(p[k]), t = p[k] - f;
              // The four weights as polynomials in t for taps at -1, 0, 1 and 2. For t = 0.5 they
              // are -0.0625, 0.5625, 0.5625 and -0.0625, the same as weight gives at distances
              // 1.5, 0.5, 0.5 and 1.5.
              wt[k][0] = ((a * t + -2 * a) * t + a) * t;
              wt[k][1] = (((a + 2) * t + -(a + 3)) * t) * t + 1;
              wt[k][2] = ((-(a + 2) * t + (3 + 2 * a)) * t + -a) * t;
              wt[k][3] = ((-a * t + a) * t) * t;
              for (int i = 0; i < 4; ++i) idx[k][i] = unsigned(std::clamp(f - 1 + float(i), 0.0f, float(sz[k] - 1)));
            }
            float v = 0;
            for (int j = 0; j < 4; ++j) {
              float s = 0;
              for (int i = 0; i < 4; ++i) {
                // Rebuilds the position in the order the codes were pushed: batch, 3 rows, 4
                // columns, 32 channels.
                const uint16_t q = in_codes[((b * 3 + idx[0][j]) * 4 + idx[1][i]) * 32 + d];
                s = s + wt[1][i] * (float(int(q) - 1000) * 0.5f);
              }
              v = v + wt[0][j] * s;
            }
            // Inverse of the dequantization above: a real value of 3 becomes 3 * 2 + 1000 = 1006.
            // Halves go to the even code in the default rounding mode, and overshoot is held to
            // the 16-bit range.
            want.push_back(uint16_t(std::clamp(std::nearbyint(v * 2.0f + 1000.0f), 0.0f, 65535.0f)));
          }
    auto in = ops_int_test::tensor(tag, {2, 3, 4, 32}, ops_int_test::bytes_of(in_codes), 1000, 0.5f);
    // The operand order follows resize_bicubic_impl: the input, then a, align and mode.
    auto r = runner.run("ResizeCubic@t*5", {in, scalar(-0.5f), scalar(0), scalar(0)},
                        ops_int_test::out_of(tag, {2, 6, 8, 32}, 1000, 0.5f));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, ops_int_test::bytes_of(want));
  }
}

// ---- the x2 and x4 routines ----

uint16_t code16(unsigned b, unsigned h, unsigned w, unsigned d) {
  // Codes run from 20000 to 20000 + 97 * 150 = 34550. With offset 12000 and step 0.5 that is 4000
  // to 11275, which leaves room for the kernel's overshoot on both sides.
  return uint16_t(20000 + 97 * ((b * 7 + h * 13 + w * 5 + d * 3 + h * w * 11) % 151));
}

struct CubicSpecial : ::testing::Test {
  ops_int_test::Tensors ts;
  QUint16CroutonTensor& filled(unsigned B, unsigned H, unsigned W, unsigned D, int32_t off, float step) {
    auto& t = ts.make<QUint16CroutonTensor>({B, H, W, D}, off, step);
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) at(t, b, h, w, d) = code16(b, h, w, d);
    return t;
  }
  PlainFloatTensor& scalar(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(t, 0, 0, 0, 0) = v;
    return t;
  }
  // Reads through at in logical order, so outputs can be compared whatever their storage layout.
  // The codes become int so that differences may be negative.
  static std::vector<int> codes(QUint16CroutonTensor& t) {
    std::vector<int> r;
    const auto e = t.get_dims_4d();
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w)
          for (unsigned d = 0; d < e[3]; ++d) r.push_back(at(t, b, h, w, d));
    return r;
  }
};

// Within one code of the float reference, for ratios below, at and above 1.
TEST_F(CubicSpecial, WithinOneCodeOfTheReference) {
  struct Case {
    const char* name;
    unsigned n;
    float half, a, out_step;
    int32_t out_off;
  };
  // The r in a name is input step over output step: 0.5 / 0.25 = 2, 0.5 / 1 = 0.5 and 0.5 / (1/3)
  // = 1.5. The hpc rows set the half flag.
  const Case cases[] = {{"x2", 2, 0, -0.5f, 0.5f, 3000},        {"x2 hpc", 2, 1, -0.75f, 0.5f, 3000},
                        {"x4", 4, 0, -0.75f, 0.5f, 3000},       {"x4 hpc", 4, 1, -0.5f, 0.5f, 3000},
                        {"x2 r 2", 2, 1, -0.75f, 0.25f, 100},   {"x4 r 0.5", 4, 0, -0.5f, 1.0f, 9000},
                        {"x2 a -1.5", 2, 0, -1.5f, 0.5f, 3000}, {"x2 r 1.5", 2, 0, -0.75f, 1.0f / 3, 50}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled(2, 3, 5, 40, 12000, 0.5f);
    auto& out = ts.make<QUint16CroutonTensor>({2, 3 * c.n, 5 * c.n, 40}, c.out_off, c.out_step);
    auto& ref = ts.make<QUint16CroutonTensor>({2, 3 * c.n, 5 * c.n, 40}, c.out_off, c.out_step);
    const float sc = 1.0f / float(c.n);
    ASSERT_EQ(resize_bicubic_special(out, in, scalar(c.a), scalar(0), scalar(c.half), scalar(sc), scalar(5), scalar(sc),
                                     scalar(0)),
              0);
    zp_test::LogCapture quiet(0);
    // The reference runs on the same quantized tensors and writes the same output encoding, so the
    // two results can be compared as codes.
    ASSERT_EQ(resize_bicubic_impl<Tensor>(ref, in, scalar(c.a), scalar(0), scalar(c.half)), 0);
    const auto got = codes(out), want = codes(ref);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_LE(std::abs(got[i] - want[i]), 1) << i;
    // The wrapper runs the asymmetric routines.
    if (c.half == 0) {
      auto& wr = ts.make<QUint16CroutonTensor>({2, 3 * c.n, 5 * c.n, 40}, c.out_off, c.out_step);
      ASSERT_EQ(resize_bicubic_special_wrapper(wr, in, scalar(c.a), scalar(sc), scalar(5), scalar(sc), scalar(0)), 0);
      // Exact equality here, unlike the one-code tolerance above.
      EXPECT_EQ(codes(wr), got);
    }
  }
}

TEST_F(CubicSpecial, BothFlagsAndOtherScalesWriteNothing) {
  struct Case {
    const char* name;
    float align, half, s1, s2;
    int status;
  };
  // Two kinds of non-result: both flags set returns 7 with an error line, while unequal or
  // unsupported scales return 0 without one. In both, the painted codes must survive, so a status
  // of 0 alone does not mean the output was written.
  const Case cases[] = {{"flags 1 and 1", 1, 1, 0.5f, 0.5f, 7}, {"scales 0.5 and 0.25", 0, 0, 0.5f, 0.25f, 0},
                        {"scale 0.3", 0, 1, 0.3f, 0.3f, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled(1, 3, 5, 32, 12000, 0.5f);
    auto& out = ts.make<QUint16CroutonTensor>({1, 6, 10, 32});
    for (unsigned y = 0; y < 6; ++y)
      for (unsigned x = 0; x < 10; ++x)
        for (unsigned d = 0; d < 32; ++d) at(out, 0, y, x, d) = 0x3C3C;
    zp_test::LogCapture log(1);
    EXPECT_EQ(resize_bicubic_special(out, in, scalar(-0.5f), scalar(c.align), scalar(c.half), scalar(c.s1), scalar(0),
                                     scalar(c.s2), scalar(0)),
              c.status);
    EXPECT_EQ(log.contains("resizecubic:1241::ERROR:Can not set both align_corners and half_pixels_centers for "
                           "ResizeCubic!"),
              c.status == 7);
    for (int v : codes(out)) ASSERT_EQ(v, 0x3C3C);
  }
}

TEST(CubicSpecialInterface, EverySignatureFromASerializedGraph) {
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  auto scalar = [](float v) {
    ops_int_test::OpTensor t = ops_int_test::tensor("ff", {1, 1, 1, 1}, ops_int_test::bytes_of(std::vector<float>{v}));
    t.constant = true;
    return t;
  };
  struct Row {
    std::string sig, tag;
    // True for the form with seven scalars: a, align, half, scale, integer, scale and a last
    // operand. The five-scalar form leaves out align and half.
    bool seven;
  };
  const Row rows[] = {{"ResizeCubic_special@cH*2.t*7", "cH", true},
                      {"ResizeCubic_special.tcm@CH*2.t*7", "CH", true},
                      {"ResizeCubic_special@cH*2.t*5", "cH", false},
                      {"ResizeCubic_special.tcm@CH*2.t*5", "CH", false}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.sig);
    ASSERT_NE(trisk::op_deserializer_map().find(row.sig), trisk::op_deserializer_map().end());
    std::vector<uint16_t> in_codes;
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 4; ++x)
          for (unsigned d = 0; d < 32; ++d) in_codes.push_back(code16(b, y, x, d));
    // The direct call on tensors of the same codes gives the expected output.
    ops_int_test::Tensors ts;
    auto& in = ts.make<QUint16CroutonTensor>({2, 3, 4, 32}, 12000, 0.5f);
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 4; ++x)
          for (unsigned d = 0; d < 32; ++d) at(in, b, y, x, d) = code16(b, y, x, d);
    auto& out = ts.make<QUint16CroutonTensor>({2, 6, 8, 32}, 3000, 0.5f);
    auto mk = [&](float v) -> PlainFloatTensor& {
      auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
      at(t, 0, 0, 0, 0) = v;
      return t;
    };
    ASSERT_EQ(resize_bicubic_special_wrapper(out, in, mk(-0.75f), mk(0.5f), mk(0), mk(0.5f), mk(0)), 0);
    std::vector<uint16_t> want;
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 8; ++x)
          for (unsigned d = 0; d < 32; ++d) want.push_back(at(out, b, y, x, d));
    std::vector<ops_int_test::OpTensor> ins = {ops_int_test::tensor(row.tag, {2, 3, 4, 32}, ops_int_test::bytes_of(in_codes), 12000, 0.5f),
                                               scalar(-0.75f)};
    // The flags go in right after a and are 0, so both forms ask for the same resize and can share
    // one expected output.
    if (row.seven) ins.push_back(scalar(0)), ins.push_back(scalar(0));
    for (float v : {0.5f, 0.0f, 0.5f, 0.0f}) ins.push_back(scalar(v));
    auto r = runner.run(row.sig, ins, ops_int_test::out_of(row.tag, {2, 6, 8, 32}, 3000, 0.5f));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, ops_int_test::bytes_of(want));
  }
}

}  // namespace
}  // namespace resizecubic_test

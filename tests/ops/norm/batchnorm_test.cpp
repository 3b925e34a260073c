// Batch normalization through the exported interface: the float reference
// and the float form on 8-bit data against fused-rounding models, the
// fixed-point crouton forms bit-exact against an integer model, the
// preparation ops' examples, and the fold check (prepared parameters in the
// fixed-point op within 1 LSB of the float result). Refusals: pads (7),
// parameter rows, shifts and shapes (-1, nothing written).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/norm/batchnorm.h"
#include "tests/ops/common/conv_test_support.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/references.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace batchnorm_test {
namespace {

// Offset and step follow the usual rule, real value = (raw - offset) * step. Calls that describe
// an output leave e empty, since there is no data to give yet. The elements are raw bytes, so
// wider types go through bytes_of first.
OpTensor quant(std::string tag, std::vector<uint32_t> dims, int32_t offset, float step, std::vector<uint8_t> e = {}) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  t.offset = offset;
  t.step = step;
  t.elements = std::move(e);
  t.constant = true;
  return t;
}

// With offset 0 and step 1 the stored floats are the real values. The float tests also pass an
// empty list to describe a float output.
OpTensor floats(std::vector<uint32_t> dims, std::vector<float> v) { return quant("ff", std::move(dims), 0, 1, bytes_of(v)); }

// Same single value layout as a 1x1x1x1 tensor of floats, but under the tag "nf", which the
// signatures of the preparation ops and the per-channel op match with ".t".
OpTensor scalar(float v) {
  OpTensor t = quant("nf", {1, 1, 1, 1}, 0, 1);
  t.elements.resize(4);
  std::memcpy(t.elements.data(), &v, 4);
  return t;
}

// get_dims yields a pointer and a count. The copy into a vector lets EXPECT_EQ and ASSERT_EQ
// compare rank and sizes in one step.
std::vector<uint32_t> dims_of_for_test(Tensor const& t) {
  auto [d, n] = t.get_dims();
  return std::vector<uint32_t>(d, d + n);
}

template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  // The integer division drops trailing bytes that do not fill a whole T. The copy goes through
  // memcpy because the byte buffer is not an array of T, and it is skipped for an empty buffer,
  // whose data pointer may be null.
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// The parameter word as the text builds it: mantissa rounded to 14 fraction
// bits, shifts by exponent (pre-shift limit 3 for 16 bits, 5 for 8).
uint32_t word_model(float m, int limit) {
  uint32_t u;
  std::memcpy(&u, &m, 4);
  // Half of the lowest kept mantissa bit (bit 9) is added before the exponent is read, because the
  // carry may run into it. For 0x3FFFFFFF, just under 2, the sum is 0x400000FF: exponent 128 and
  // mantissa 0x4000, which is exactly 2.
  u += 0x100;
  const int e = (u >> 23) & 0xFF;
  // 0x4000 is the implicit leading one, so the mantissa lies in 0x4000..0x7FFF and stands for mant
  // / 2^15, a value in 0.5..1. The whole word then means mant / 2^15 * 2^(L - R).
  const uint32_t mant = 0x4000 | ((u >> 9) & 0x3FFF);
  int L, R;
  // From 0.5 upward a left shift alone reaches the value. For 3.0 the exponent is 128, so L is 2
  // and the mantissa is 0x6000: 0.75 * 4 = 3.
  if (e >= 126) {
    L = e - 126;
    R = 0;
  } else {
    // A small multiplier is shifted left first to keep more bits through the rounded product, and
    // R takes that shift back. The bound e - 95 holds R at 31 or less while e is at least 95. For
    // 2^-10, e is 117, L is 3 with the 16-bit limit and R is 12. Below 95, L is 0 and R grows past
    // 31, as with 2^-33, where R is 32.
    L = std::min(limit, std::max(e - 95, 0));
    R = L + 126 - e;
  }
  // R is at most 126, reached at exponent 0, so it fits its byte and cannot spill into L.
  return mant | uint32_t(R) << 16 | uint32_t(L) << 24;
}

// One output value of the fixed-point kernels: acc = x w + b in 32 bits,
// shifted left by L, rounded Q15 product with m (32-bit saturation), rounded
// right shift by R, saturated to the output (8 bits through 16 signed).
int64_t fixed_model(uint32_t x, int32_t w, int32_t b, uint32_t m, uint32_t R, uint32_t L, bool eight) {
  // Unsigned arithmetic gives the wrap modulo 2^32 without signed overflow, which would be
  // undefined here.
  const uint32_t acc = x * uint32_t(w) + uint32_t(b);
  // The shift happens in 32 bits, before the sign is read, so high bits are lost and the sign can
  // flip: acc 0x40000000 with L 1 becomes INT32_MIN.
  const int64_t v = int32_t(acc << L);
  // Equals v * m / 2^15 rounded to nearest, with halves going up. For v = 4 and m = 0x6000 the sum
  // is 196608 + 32768, and the shift by 16 leaves 3. The 64-bit type of v keeps the product from
  // overflowing.
  const int64_t p = std::clamp<int64_t>((2 * v * m + 0x8000) >> 16, INT32_MIN, INT32_MAX);
  // A shift past 62 leaves less than a half: 0.
  int64_t q = R == 0 ? p : R > 62 ? 0 : (p + (int64_t{1} << (R - 1))) >> R;
  if (eight) return std::clamp<int64_t>(std::clamp<int64_t>(q, -32768, 32767), 0, 255);
  return std::clamp<int64_t>(q, 0, 65535);
}

TEST(BatchnormParameterWord, TheTextsExamples) {
  using trisk::batchnorm_detail::parameter_word;
  // Each row gives a multiplier, the output width and the three fields expected in its word. The
  // hexadecimal floats are exact powers of two, so the mantissa is 0x4000 and the row shows the
  // choice of shifts alone.
  struct Case {
    float m;
    bool eight;
    uint32_t mant, L, R;
  } cases[] = {
      {1.0f, false, 0x4000, 1, 0}, {1.0f, true, 0x4000, 1, 0},
      {0x1p-10f, false, 0x4000, 3, 12}, {0x1p-10f, true, 0x4000, 5, 14},
      {0x1p-32f, false, 0x4000, 0, 31}, {0x1p-33f, true, 0x4000, 0, 32}, {0x1p-31f, true, 0x4000, 1, 31},
      {0.5f, false, 0x4000, 0, 0}, {3.0f, false, 0x6000, 2, 0},
  };
  for (auto const& c : cases) {
    const uint32_t w = parameter_word(c.m, c.eight);
    EXPECT_EQ(w & 0xFFFF, c.mant) << c.m;
    EXPECT_EQ(w >> 24, c.L) << c.m;
    EXPECT_EQ((w >> 16) & 0xFF, c.R) << c.m;
    // Checking the model against the same table ties it to known words before the later tests rely
    // on it to predict outputs.
    EXPECT_EQ(w, word_model(c.m, c.eight ? 5 : 3)) << c.m;
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    // Drawing bit patterns instead of values spreads the samples evenly over the exponents, so the
    // small multipliers that need a right shift come up as often as the large ones.
    uint32_t bits = 0x2000000u + rng() % 0x3F000000u;  // positive, 2^-123 .. 2^3
    float m;
    std::memcpy(&m, &bits, 4);
    ASSERT_EQ(parameter_word(m, false), word_model(m, 3)) << bits;
    ASSERT_EQ(parameter_word(m, true), word_model(m, 5)) << bits;
  }
}

TEST(BatchnormReference, FusedThroughTheInterfacesWithBroadcast) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {2, 3, 2, 5};
  std::mt19937 rng(8);
  // 60 is the element count of 2x3x2x5. The 5 scales run along the channels and the 3 biases along
  // the rows, so the two operands broadcast on different axes.
  std::vector<float> x(60), s(5), t(3);
  for (auto& v : x) v = float(int(rng() % 2001) - 1000) * 0.013f;
  for (auto& v : s) v = float(int(rng() % 201) - 100) * 0.07f;
  for (auto& v : t) v = float(int(rng() % 201) - 100) * 0.31f;
  {
    zp_test::LogCapture cap(1);
    // scale per channel, bias per row
    auto r = runner.run("Batchnorm@t*4", {floats(dims, x), floats({1, 1, 1, 5}, s), floats({1, 3, 1, 1}, t)},
                        floats(dims, {}));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(cap.contains("batchnorm:41:WARNING:Batchnorm pad execute reference code! w=1x1x1x5"));
    auto got = as<float>(r.elements);
    for (unsigned i = 0; i < 60; ++i) {
      // Elements are stored with depth fastest, then width, height and batch. One row holds 2 * 5
      // = 10 values, so i = 37 is channel 2 of row 0 in the second image.
      const unsigned d = i % 5, h = (i / 10) % 3;
      // The comparison is exact because both sides round once. A separate multiply and add would
      // round twice and could differ in the last bit.
      ASSERT_EQ(got[i], std::fmaf(x[i], s[d], t[h])) << i;
    }
  }
  // Scalar parameters as scale and bias: every element uses their value.
  {
    OpTensor sc = quant("nf", {1, 1, 1, 1}, 0, 1), bi = sc;
    const float two = 2.0f, half = 0.5f;
    sc.elements.resize(4);
    bi.elements.resize(4);
    std::memcpy(sc.elements.data(), &two, 4);
    std::memcpy(bi.elements.data(), &half, 4);
    // The generic signature takes four tensors of any kind, so the same op runs here with "nf"
    // scalars and below with "fH" data.
    auto r = runner.run("Batchnorm@t*4", {floats(dims, x), sc, bi}, floats(dims, {}));
    ASSERT_EQ(r.status, 0);
    auto got = as<float>(r.elements);
    for (unsigned i = 0; i < 60; ++i) ASSERT_EQ(got[i], std::fmaf(x[i], 2.0f, 0.5f)) << i;
  }
  // A 16-bit quantized input and output: values through their interfaces.
  OpTensor in = quant("fH", dims, 1000, 0.01f);
  std::vector<uint16_t> q(60);
  for (auto& v : q) v = uint16_t(rng() % 3000);
  in.elements = bytes_of(q);
  auto r = runner.run("Batchnorm@t*4", {in, floats({1, 1, 1, 5}, s), floats({1, 1, 1, 1}, {0.5f})},
                      quant("fH", dims, 30000, 0.004f));
  ASSERT_EQ(r.status, 0);
  auto got = as<uint16_t>(r.elements);
  for (unsigned i = 0; i < 60; ++i) {
    const float xr = float(int(q[i]) - 1000) * 0.01f;
    // The step goes in as the reciprocal 1.0f / 0.004f, rounded to float before use. Dividing by
    // the step instead could round differently near a half and break the exact match.
    ASSERT_EQ(got[i], fused_quantize(std::fmaf(xr, s[i % 5], 0.5f), 1.0f / 0.004f, 30000, 0, 65535)) << i;
  }
}

TEST(BatchnormFloatOpt, FlatAndCroutonAgainstTheModelWithClampsAndNaN) {
  OpRunner runner;
  // 9 rows, 5 columns and 37 channels do not fill whole 8x8x32 blocks, so the crouton forms also
  // meet partly filled blocks in each of the three directions.
  const std::vector<uint32_t> dims = {2, 9, 5, 37};
  const uint32_t n = 2 * 9 * 5 * 37;
  std::mt19937 rng(5);
  std::vector<uint8_t> x(n), s(37);
  std::vector<int32_t> b(37);
  for (auto& v : x) v = uint8_t(rng());
  for (auto& v : s) v = uint8_t(rng());
  for (auto& v : b) v = int32_t(rng() % 4001) - 2000;
  const float si = 0.05f, ss = 0.02f, sb = 0.01f, so = 0.03f;
  const int32_t xi = 120, xs = 128, zo = 100;
  const std::pair<std::string, std::string> forms[] = {{"fB", "fB"}, {"FB", "fB"}, {"fB", "FB"}, {"FB", "FB"},
                                                       {"cB", "fB"}, {"CB", "fB"}, {"cB", "FB"}, {"CB", "FB"}};
  for (auto const& [io, st] : forms) {
    // Equal neighbouring operand types are written as one run in a signature. Input and scale both
    // "fB" give "Batchnorm.opt@fB*3.fs", while a "cB" input with an "fB" scale gives
    // "Batchnorm.opt@cB*2.fB.fs".
    const std::string sig = "Batchnorm.opt@" + io + (io == st ? "*3.fs" : "*2." + st + ".fs");
    zp_test::LogCapture cap(1);
    auto r = runner.run(sig, {quant(io, dims, xi, si, x), quant(st, {1, 1, 1, 37}, xs, ss, s), quant("fs", {1, 1, 1, 37}, 0, sb, bytes_of(b))},
                        quant(io, dims, zo, so));
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_TRUE(cap.contains("batchnorm:41:WARNING:Batchnorm pad execute reference code! w=1x1x1x37")) << sig;
    // These count results at either end of the range. Both must be above zero at the end, or the
    // data would not have exercised the clamps.
    unsigned low = 0, high = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const unsigned d = i % 37;
      const float xr = si * float(int(x[i]) - xi);
      // Scale and bias are turned into real floats before the fused step, and the bias has offset
      // 0. This order of float operations matters, since the result must match exactly.
      const float y = std::fmaf(xr, float(int(s[d]) - xs) * ss, float(b[d]) * sb);
      const int64_t want = fused_quantize(y, 1.0f / so, zo, 0, 255);
      low += want == 0;
      high += want == 255;
      ASSERT_EQ(r.elements[i], want) << sig << " " << i;
    }
    EXPECT_GT(low, 0u);
    EXPECT_GT(high, 0u);
  }
  // Leading pads of the crouton input: the same result.
  {
    const std::vector<uint8_t> sv(s), bb = bytes_of(b);
    auto plain = runner.run("Batchnorm.opt@cB*2.fB.fs", {quant("cB", dims, xi, si, x), quant("fB", {1, 1, 1, 37}, xs, ss, sv), quant("fs", {1, 1, 1, 37}, 0, sb, bb)},
                            quant("cB", dims, zo, so));
    OpTensor padded = quant("cB", dims, xi, si, x);
    // Pads are listed as batch, height, width, depth. None of the last three is a whole block, yet
    // this float form accepts them, unlike the fixed-point forms, which answer 7. The fill byte
    // would change the result if padding were read as data.
    padded.pad = {1, 3, 2, 5};
    padded.pad_fill = 0xC3;
    auto r = runner.run("Batchnorm.opt@cB*2.fB.fs", {padded, quant("fB", {1, 1, 1, 37}, xs, ss, sv), quant("fs", {1, 1, 1, 37}, 0, sb, bb)},
                        quant("cB", dims, zo, so));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, plain.elements);
  }
  // A NaN result gives 0.
  auto r = runner.run("Batchnorm.opt@fB*3.fs",
                      {quant("fB", {1, 1, 1, 3}, 0, 1.0f, {1, 2, 3}), quant("fB", {1, 1, 1, 3}, 0, 1.0f, {1, 1, 1}),
                       quant("fs", {1, 1, 1, 3}, 0, std::numeric_limits<float>::quiet_NaN(), bytes_of(std::vector<int32_t>{1, 2, 3}))},
                      quant("fB", {1, 1, 1, 3}, 7, 1.0f));
  ASSERT_EQ(r.status, 0);
  // A NaN bias step makes each sum NaN. The output offset is 7, so the zeros show that NaN is not
  // mapped to the raw value for real zero.
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(BatchnormFloatOpt, AnEmptyScaleOrBiasIsRefusedAnEmptyInputComputesNothing) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 2, 3});
  auto& out = ts.make<QuantUint8Tensor>({1, 2, 2, 3});
  auto& scale = ts.make<QuantUint8Tensor>({1, 1, 1, 3});
  auto& bias = ts.make<QuantInt32Tensor>({1, 1, 1, 3});
  // A zero in any dimension leaves a tensor without elements. The bias is empty in depth and the
  // scale in height, so both kinds of empty parameter are covered.
  auto& empty_bias = ts.make<QuantInt32Tensor>({1, 1, 1, 0});
  auto& empty_scale = ts.make<QuantUint8Tensor>({1, 0, 1, 3});
  auto& no_rows = ts.make<QuantUint8Tensor>({1, 0, 2, 3});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(batchnorm_opt_impl(out, in, scale, empty_bias), -1);
  EXPECT_EQ(batchnorm_opt_impl(out, in, empty_scale, bias), -1);
  // The casts to Tensor pass the operands through the general interface, so the reference is held
  // to the same refusal as the typed form.
  EXPECT_EQ(batchnorm_impl(static_cast<Tensor&>(out), static_cast<Tensor const&>(in), static_cast<Tensor const&>(scale),
                           static_cast<Tensor const&>(empty_bias)),
            -1);
  EXPECT_TRUE(cap.contains("operand 1x1x1x0 without its elements"));
  // 12 bytes are the whole 1x2x2x3 output. Finding the canary in each shows that the refusals came
  // before any write.
  for (unsigned k = 0; k < 12; ++k) ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[k], kCanary);
  // An input without elements wins over the empty scale and bias: with nothing to compute the call
  // returns 0, although the same empty parameters are refused above.
  EXPECT_EQ(batchnorm_opt_impl(out, no_rows, empty_scale, empty_bias), 0);
}

// The fixed-point forms against the integer model: random raw inputs, one
// parameter row per image (each channel's weight twice, then the biases).
struct FixedCase {
  std::vector<uint32_t> dims;
  // Steps of the input, the weights and the output. Together they give the multiplier M = si * sw
  // / so, which is what the cases vary.
  float si, sw, so;
};

// Builds random data for one tag and one shape, runs the op and compares each raw output with
// fixed_model, using the word that word_model derives from the steps.
void check_fixed(std::string const& tag, FixedCase const& c, unsigned seed) {
  OpRunner runner;
  const bool eight = tag[1] == 'B';
  const uint32_t B = c.dims[0], D = c.dims[3], n = c.dims[0] * c.dims[1] * c.dims[2] * c.dims[3];
  std::mt19937 rng(seed);
  // Written as a product with the reciprocal, in float. Another order of operations could round
  // differently and move the 14-bit mantissa by one.
  const float m = c.si * c.sw * (1.0f / c.so);
  // Weights and biases that put most results inside the output range.
  const double top = eight ? 255.0 : 65535.0, xmax = top;
  // Keeps m * x * w within about a quarter of the output range where the limits allow it. This
  // comes down to 1 / (4 m): for M = 2^-10 that is 256, cut to 127, and for M = 1 it is 0.25,
  // raised to 1.
  const int wmax = int(std::clamp(top / (4 * double(m) * xmax), 1.0, 127.0));
  // The bias alone should land near the middle of the output range. The cap of 1e9 leaves room for
  // the factor below, which stays under 1.5, so the result still fits in int32.
  const double bmid = std::min(top / 2 / double(m), 1e9);
  std::vector<uint16_t> x(n);
  for (auto& v : x) v = uint16_t(eight ? rng() % 256 : rng() % 65536);
  std::vector<int16_t> w(B * 2 * D);
  std::vector<int32_t> b(B * D);
  for (uint32_t i = 0; i < B * D; ++i) {
    // Both halves of a pair must hold the same weight, which makes a row 2 * D halfwords long. The
    // range is symmetric, -wmax to wmax.
    w[2 * i] = w[2 * i + 1] = int16_t(int(rng() % (2 * wmax + 1)) - wmax);
    b[i] = int32_t(bmid * (0.5 + double(rng() % 1000) / 1000.0));
  }
  std::vector<uint8_t> xb;
  if (eight) {
    for (auto v : x) xb.push_back(uint8_t(v));
  } else {
    xb = bytes_of(x);
  }
  const std::string sig = "Batchnorm.w1x1x1xd.opt@" + tag + "*2.fh.fs";
  // The offsets 17 and 9 are set on purpose although fixed_model has no place for them. The op
  // works on raw values, and offsets take effect only when they have been folded into the biases.
  auto r = runner.run(sig, {quant(tag, c.dims, 17, c.si, xb), quant("fh", {B, 1, 1, 2 * D}, 0, c.sw, bytes_of(w)),
                            quant("fs", {B, 1, 1, D}, 0, 1.0f, bytes_of(b))},
                      quant(tag, c.dims, 9, c.so));
  ASSERT_EQ(r.load, 0) << sig;
  ASSERT_EQ(r.status, 0) << sig;
  const uint32_t word = word_model(m, eight ? 5 : 3);
  unsigned clamped = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // n / B is the element count of one image. It picks the parameter row, so images with
    // different weights would show a mixed-up row.
    const uint32_t img = i / (n / B), d = i % D;
    const int64_t want = fixed_model(x[i], w[img * 2 * D + 2 * d], b[img * D + d], word & 0xFFFF, (word >> 16) & 0xFF,
                                     word >> 24, eight);
    // 16-bit results come back as bytes, low byte first.
    const uint32_t got = eight ? r.elements[i] : uint32_t(r.elements[2 * i]) | uint32_t(r.elements[2 * i + 1]) << 8;
    clamped += want == 0 || want == (eight ? 255 : 65535);
    ASSERT_EQ(got, want) << sig << " m=" << m << " " << i;
  }
  // For the tiny multipliers nearly everything rounds to 0, so requiring values inside the range
  // would fail there without telling anything.
  if (m > 0x1p-20f) {
    EXPECT_LT(clamped, n) << "some values inside the range";
  }
}

TEST(BatchnormFixedPoint, BitExactAgainstTheIntegerModel) {
  const FixedCase cases[] = {
      {{2, 9, 6, 40}, 1.0f, 1.0f, 1.0f},        // M = 1: L 1, R 0
      {{1, 8, 4, 64}, 0x1p-5f, 0x1p-5f, 1.0f},  // M = 2^-10
      {{3, 3, 5, 33}, 0.0123f, 0.0071f, 0.31f},
      {{1, 2, 9, 32}, 0.5f, 6.0f, 1.0f},  // M = 3: L 2
      {{1, 1, 1, 1}, 1e-6f, 1e-6f, 1.0f},  // e below 95
      {{1, 2, 3, 32}, 1e-20f, 1e-20f, 1.0f},  // e 0: R 126
  };
  // The seed moves on with each run, so tags and cases get different data while the whole test
  // stays repeatable.
  unsigned seed = 1;
  for (auto const& c : cases) {
    for (std::string tag : {"cH", "CH", "cB", "CB"}) {
      SCOPED_TRACE(tag);
      check_fixed(tag, c, seed++);
    }
  }
}

TEST(BatchnormFixedPoint, UnalignedInputPadsGiveSevenWholeBlockPadsRun) {
  OpRunner runner;
  // A pad has to cover whole blocks: 8 rows by 4 columns by 32 channels for 16 bits, 8 by 8 by 32
  // for 8 bits. A width pad of 4 therefore passes for "cH" and gives 7 for "cB". A batch pad of 1
  // is accepted.
  struct Case {
    std::string tag;
    std::vector<uint32_t> pad;
    int status;
  } cases[] = {
      {"cH", {0, 4, 0, 0}, 7}, {"cH", {0, 0, 2, 0}, 7}, {"cH", {0, 0, 0, 16}, 7}, {"cB", {0, 0, 4, 0}, 7},
      {"cH", {0, 8, 4, 32}, 0}, {"cB", {1, 8, 8, 0}, 0},
  };
  for (auto const& c : cases) {
    const bool eight = c.tag == "cB";
    const std::vector<uint32_t> dims = {1, 3, 5, 6};
    std::vector<uint8_t> x(90 * (eight ? 1 : 2));
    for (size_t i = 0; i < x.size(); ++i) x[i] = uint8_t(i * 7);
    OpTensor in = quant(c.tag, dims, 0, 1.0f, x);
    in.pad = c.pad;
    // Constant parameters keep the expected value simple: 12 halfwords are 6 channels times the
    // pair, all 2, with each bias 5.
    std::vector<int16_t> w(12, 2);
    std::vector<int32_t> b(6, 5);
    auto r = runner.run("Batchnorm.w1x1x1xd.opt@" + c.tag + "*2.fh.fs",
                        {in, quant("fh", {1, 1, 1, 12}, 0, 1.0f, bytes_of(w)), quant("fs", {1, 1, 1, 6}, 0, 1.0f, bytes_of(b))},
                        quant(c.tag, dims, 0, 0.5f));
    ASSERT_EQ(r.load, 0);
    EXPECT_EQ(r.status, c.status) << c.tag << " pad " << c.pad[1] << "," << c.pad[2] << "," << c.pad[3];
    // After a refusal there are no values to compare, so the rest is for the accepted pads.
    if (c.status != 0) continue;
    for (unsigned i = 0; i < 90; ++i) {
      const uint32_t xi = eight ? x[i] : uint32_t(x[2 * i]) | uint32_t(x[2 * i + 1]) << 8;
      const uint32_t got = eight ? r.elements[i] : uint32_t(r.elements[2 * i]) | uint32_t(r.elements[2 * i + 1]) << 8;
      ASSERT_EQ(got, std::min<uint32_t>(4 * xi + 10, eight ? 255 : 65535)) << i;  // M = 2: (2x + 5) 2
    }
  }
}


// Reads whole 2048-byte blocks through the block table, so a stray write into the unused part of a
// block is found as well as one into a visible element.
template <class T>
bool blocks_untouched(T& t) {
  for (unsigned i = 0; i < t.blocktab_len(); ++i) {
    auto const* p = static_cast<uint8_t const*>(*t.blocktab_at(i));
    for (unsigned k = 0; k < 2048; ++k)
      if (p[k] != kCanary) return false;
  }
  return true;
}

TEST(BatchnormFixedPoint, HeightPadFourGivesSevenWithTheOutputUntouched) {
  Tensors ts;
  Shape<4> padded{};
  // Allocated with 12 rows so that 4 leading pad rows leave the 8 rows of the output. The shapes
  // then agree, and the pad is the one reason left for refusing.
  auto& in = ts.make<QUint16CroutonTensor>({1, 12, 4, 32});
  set_leading_pads(in, padded, {0, 4, 0, 0});
  ASSERT_EQ(dims_of_for_test(in), (std::vector<uint32_t>{1, 8, 4, 32}));
  auto& out = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
  auto& w = ts.make<QuantInt16Tensor>({1, 1, 1, 64});
  auto& b = ts.make<QuantInt32Tensor>({1, 1, 1, 32});
  auto& rq = ts.make<Int32Tensor>({1, 1, 1, 32});
  auto& shift = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // A shift inside 0..31, so the per-channel form cannot fail on it and its 7 comes from the pad.
  at(shift, 0, 0, 0, 0) = 3.0f;
  EXPECT_EQ(batchnorm_w1x1x1xd_impl(out, in, w, b), 7);
  // rq serves both as bias and as multiplier words. Its contents do not matter, since the call
  // ends with 7 before producing output.
  EXPECT_EQ(batchnorm_pcq_w1x1x1xd_impl(out, in, w, static_cast<Int32Tensor const&>(rq), rq, shift), 7);
  EXPECT_TRUE(blocks_untouched(out));
  auto& in8 = ts.make<QUint8CroutonTensor>({1, 8, 12, 32});
  Shape<4> padded8{};
  set_leading_pads(in8, padded8, {0, 0, 4, 0});
  auto& out8 = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
  EXPECT_EQ(batchnorm_w1x1x1xd_impl(out8, in8, w, b), 7) << "8-bit width pad 4";
  EXPECT_TRUE(blocks_untouched(out8));
}

// Each image needs its own row of weights, biases and multiplier words. A single row is not
// broadcast over the batch here: each call has one operand that is too small, and the others fit.
TEST(BatchnormFixedPoint, FewerParameterRowsThanImagesGiveMinusOneAndWriteNothing) {
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({3, 8, 4, 32});
  auto& out = ts.make<QUint16CroutonTensor>({3, 8, 4, 32});
  auto& w3 = ts.make<QuantInt16Tensor>({3, 1, 1, 64});
  auto& b3 = ts.make<QuantInt32Tensor>({3, 1, 1, 32});
  auto& w2 = ts.make<QuantInt16Tensor>({2, 1, 1, 64});
  auto& b2 = ts.make<QuantInt32Tensor>({2, 1, 1, 32});
  // The pair layout needs 2 * 32 = 64 halfwords per row, so 63 is one short although there are
  // enough rows.
  auto& wshort = ts.make<QuantInt16Tensor>({3, 1, 1, 63});
  auto& rq = ts.make<Int32Tensor>({3, 1, 1, 32});
  auto& rq2 = ts.make<Int32Tensor>({2, 1, 1, 32});
  auto& shift = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(shift, 0, 0, 0, 0) = 3.0f;
  zp_test::LogCapture cap(0);
  EXPECT_EQ(batchnorm_w1x1x1xd_impl(out, in, w2, b3), -1);
  EXPECT_EQ(batchnorm_w1x1x1xd_impl(out, in, w3, b2), -1);
  EXPECT_EQ(batchnorm_w1x1x1xd_impl(out, in, wshort, b3), -1) << "a row of 63 halfwords for 32 channels";
  EXPECT_EQ(batchnorm_pcq_w1x1x1xd_impl(out, in, w3, static_cast<Int32Tensor const&>(rq), rq2, shift), -1);
  EXPECT_TRUE(cap.contains("scale has 2 rows of 64 elements, 3 rows of 64 needed"));
  for (unsigned i = 0; i < out.blocktab_len(); ++i) {
    auto const* p = static_cast<uint8_t const*>(*out.blocktab_at(i));
    for (unsigned k = 0; k < 2048; ++k) ASSERT_EQ(p[k], kCanary);
  }
}

TEST(BatchnormPerChannel, BitExactAndBadShiftsRefused) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {2, 9, 5, 40};
  const uint32_t n = 2 * 9 * 5 * 40, D = 40;
  std::mt19937 rng(21);
  std::vector<uint16_t> x(n);
  for (auto& v : x) v = uint16_t(rng());
  std::vector<int16_t> w(2 * 2 * D);
  std::vector<int32_t> b(2 * D), rq(2 * D);
  for (uint32_t i = 0; i < 2 * D; ++i) {
    w[2 * i] = w[2 * i + 1] = int16_t(int(rng() % 255) - 127);
    b[i] = int32_t(rng() % 200001) - 100000;
    // The multiplier word differs from the one parameter_word builds: mantissa 0x4000..0x7FFF in
    // the high half, left shift 0..3 in the low byte. The right shift is not in it, as one scalar
    // operand serves all channels.
    rq[i] = int32_t((0x4000 + rng() % 0x4000) << 16 | rng() % 4);
  }
  auto inputs = [&](std::string const& tag, float shift) {
    return std::vector<OpTensor>{quant(tag, dims, 0, 1.0f, bytes_of(x)), quant("fh", {2, 1, 1, 2 * D}, 0, 1.0f, bytes_of(w)),
                                 quant("fi", {2, 1, 1, D}, 0, 1.0f, bytes_of(b)), quant("fi", {2, 1, 1, D}, 0, 1.0f, bytes_of(rq)),
                                 scalar(shift)};
  };
  for (std::string tag : {"cH", "CH"}) {
    const std::string sig = "Batchnorm.pcq.w1x1x1xd.opt@" + tag + "*2.fh.fi*2.t";
    // 12.7 must act like 12, because the expected value truncates the shift. 0 and 31 are the two
    // ends of the accepted range.
    for (float shift : {12.0f, 12.7f, 0.0f, 31.0f}) {
      auto r = runner.run(sig, inputs(tag, shift), quant(tag, dims, 0, 1.0f));
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0) << shift;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t img = i / (n / 2), d = i % D, q = uint32_t(rq[img * D + d]);
        const int64_t want = fixed_model(x[i], w[img * 2 * D + 2 * d], b[img * D + d], q >> 16, uint32_t(shift), q & 0xFF, false);
        ASSERT_EQ(uint32_t(r.elements[2 * i]) | uint32_t(r.elements[2 * i + 1]) << 8, want) << shift << " " << i;
      }
    }
    // The range has to be tested while the shift is still a float. Converting NaN, -1 or 2^32 to a
    // 32-bit unsigned integer is undefined in C++, so a test after the conversion could let them
    // through.
    for (float shift : {std::numeric_limits<float>::quiet_NaN(), -1.0f, 32.0f, 4294967296.0f}) {
      zp_test::LogCapture cap(0);
      auto r = runner.run(sig, inputs(tag, shift), quant(tag, dims, 0, 1.0f));
      ASSERT_EQ(r.load, 0);
      EXPECT_EQ(r.status, -1) << shift;
      EXPECT_TRUE(cap.contains("outside 0..31")) << shift;
    }
  }
}

TEST(BatchnormPreparation, WeightPairsBiasFoldingAndTheRoundingOfK) {
  OpRunner runner;
  {
    auto r = runner.run("bn.preprocess_batchnorm_weight@fh.fB", {quant("fB", {1, 1, 1, 3}, 128, 0.1f, {0, 255, 128})},
                        quant("fh", {1, 1, 1, 6}, 0, 0.1f));
    ASSERT_EQ(r.status, 0);
    // The offset 128 is subtracted, and each result is written twice: 0 gives -128, 255 gives 127
    // and 128 gives 0. This is the pair layout the fixed-point op reads.
    EXPECT_EQ(as<int16_t>(r.elements), (std::vector<int16_t>{-128, -128, 127, 127, 0, 0}));
  }
  // out = Q + (WO - q_w) A + K; Q the bias requantized (scale 0.5, offset 3).
  struct Case {
    // A is a truncated to an integer and K is z / p3 rounded: 7 / 0.25 = 28 and 3 / 2 = 1.5
    // becomes 2. Division by zero saturates to the int32 limit of its sign, while 0 / 0 gives 0.
    float a, z, p3;
    int32_t k;
  } cases[] = {
      {0, 0, 1.0f, 0}, {0, 3, 2.0f, 2}, {0, -3, 2.0f, -2}, {5.9f, 7, 0.25f, 28}, {-2.5f, 1, 3.0f, 0},
      {0, 3, 0.0f, INT32_MAX}, {0, -3, 0.0f, INT32_MIN}, {0, 0, 0.0f, 0}, {std::nanf(""), 0, 1.0f, 0},
  };
  const std::vector<int32_t> bias = {-100, 0, 37, 1000};
  const std::vector<uint8_t> qw = {10, 20, 30, 40};
  for (auto const& c : cases) {
    for (std::string btag : {"fs", "Fs"}) {
      auto r = runner.run(btag == "fs" ? "bn.preprocess_batchnorm_bias@fs*2.fB.t*3" : "bn.preprocess_batchnorm_bias@fs.Fs.fB.t*3",
                          {quant(btag, {1, 1, 1, 4}, 0, 0.25f, bytes_of(bias)), quant("fB", {1, 1, 1, 4}, 25, 1.0f, qw),
                           scalar(c.a), scalar(c.z), scalar(c.p3)},
                          quant("fs", {1, 1, 1, 4}, 3, 0.5f));
      ASSERT_EQ(r.status, 0);
      auto got = as<int32_t>(r.elements);
      // Truncation toward zero turns 5.9 into 5 and -2.5 into -2. NaN counts as 0, and it is
      // caught before the conversion, which would be undefined.
      const int32_t A = std::isnan(c.a) ? 0 : int32_t(c.a);
      for (unsigned i = 0; i < 4; ++i) {
        // From step 0.25 to step 0.5 with offset 3: bias 37 becomes 21.5 and rounds to 22, as
        // nearbyint takes halves to even in the default rounding mode.
        const uint32_t Q = uint32_t(int32_t(std::nearbyint(float(bias[i]) * 0.25f * 2.0f + 3.0f)));
        // The sum wraps in 32 bits, which the saturated K needs: Q = 3 plus INT32_MAX ends up
        // negative. In the row with a = 5.9 the first channel gives -47 + 15 * 5 + 28 = 56.
        EXPECT_EQ(got[i], int32_t(Q + uint32_t((25 - qw[i]) * A) + uint32_t(c.k))) << c.z << "/" << c.p3 << " " << i;
      }
    }
  }
  // 8-bit biases through their interface, a weight vector broadcast over the rows.
  for (std::string btag : {"fb", "Fb", "fB", "FB"}) {
    const bool is_signed = btag[1] == 'b';
    const std::string sig = "bn.preprocess_batchnorm_bias@fs." + (btag == "fB" ? std::string("fB*2") : btag + ".fB") + ".t*3";
    // The first byte has its top bit set, so signed and unsigned bias types must read it
    // differently: as -10 or as 250.
    const std::vector<uint8_t> raw = {uint8_t(is_signed ? -10 : 250), 5, 0, 127};
    auto r = runner.run(sig, {quant(btag, {1, 2, 1, 2}, -4, 2.0f, raw), quant("fB", {1, 1, 1, 2}, 0, 1.0f, {1, 2}), scalar(3),
                              scalar(0), scalar(1)},
                        quant("fs", {1, 2, 1, 2}, 0, 1.0f));
    ASSERT_EQ(r.status, 0) << sig;
    const int32_t first = is_signed ? -10 : 250;
    // With offset -4 and step 2, the raw 5 is (5 + 4) * 2 = 18. The weight 2 with A = 3 takes off
    // 6, which leaves 12. The weights 1 and 2 are used again for the second row.
    EXPECT_EQ(as<int32_t>(r.elements), (std::vector<int32_t>{(first + 4) * 2 - 3, (5 + 4) * 2 - 6, 4 * 2 - 3, (127 + 4) * 2 - 6}))
        << sig;
  }
}

TEST(BatchnormPreparation, AnOutputDeeperThanTheBiasKeepsItsContent) {
  Tensors ts;
  auto& out = ts.make<QuantInt32Tensor>({1, 1, 1, 4}, 0, 1.0f);
  auto& bias = ts.make<QuantInt32Tensor>({1, 1, 1, 2}, 0, 1.0f);
  auto& w = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 0, 1.0f);
  auto& p = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& one = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(p, 0, 0, 0, 0) = 0.0f;
  at(one, 0, 0, 0, 0) = 1.0f;
  // Distinct starting values show which channels were written. Weights, offsets and K are 0 below,
  // so the first two channels become the plain biases 7 and 8.
  for (unsigned i = 0; i < 4; ++i) at(out, 0, 0, 0, i) = int32_t(100 + i);
  at(bias, 0, 0, 0, 0) = 7;
  at(bias, 0, 0, 0, 1) = 8;
  at(w, 0, 0, 0, 0) = at(w, 0, 0, 0, 1) = 0;
  EXPECT_EQ(preprocess_batchnorm_bias(out, bias, w, p, p, one), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 7);
  EXPECT_EQ(at(out, 0, 0, 0, 1), 8);
  EXPECT_EQ(at(out, 0, 0, 0, 2), 102);
  EXPECT_EQ(at(out, 0, 0, 0, 3), 103);
}

TEST(BatchnormPreparation, DiagonalConvWeightsAcrossTheVectorBoundary) {
  OpRunner runner;
  // 64 halfwords fill a 128-byte vector, so channel 64 is the first one past it.
  const uint32_t D = 65;
  std::vector<uint16_t> in(2 * D);
  for (uint32_t i = 0; i < 2 * D; ++i) in[i] = uint16_t(1000 + i);
  // Each row of D weights becomes a D by D matrix with the weights on the diagonal, so the two
  // rows give two matrices. The other entries hold the offset 77, which is real zero for this
  // tensor; a raw 0 there would act as a weight of -77.
  auto r = runner.run("BatchNorm.opt.conv_weights@fH*2", {quant("fH", {1, 1, 2, D}, 77, 1.0f, bytes_of(in))},
                      quant("fH", {2, 1, D, D}, 77, 1.0f));
  ASSERT_EQ(r.status, 0);
  auto got = as<uint16_t>(r.elements);
  for (uint32_t s = 0; s < 2; ++s)
    for (uint32_t row = 0; row < D; ++row)
      for (uint32_t col = 0; col < D; ++col)
        ASSERT_EQ(got[(s * D + row) * D + col], row == col ? in[s * D + row] : 77) << s << " " << row << " " << col;
  EXPECT_EQ(got[(64) * D + 64], 1064);
}

TEST(BatchnormPreparation, ShapesCheckedBeforeWriting) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 4});
  // 4 weights need 8 halfwords in the pair layout, so a depth of 7 is one short. other_rows below
  // has the right depth but one row too many.
  auto& shallow = ts.make<QuantInt16Tensor>({1, 1, 1, 7});
  auto& other_rows = ts.make<QuantInt16Tensor>({1, 2, 1, 8});
  auto& u16 = ts.make<QuantUint16Tensor>({1, 1, 1, 4});
  auto& not_square = ts.make<QuantUint16Tensor>({1, 1, 4, 5});
  auto& too_many = ts.make<QuantUint16Tensor>({2, 1, 4, 4});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(preprocess_batchnorm_weight(shallow, in), -1);
  EXPECT_EQ(preprocess_batchnorm_weight(other_rows, in), -1);
  EXPECT_EQ(batchnorm_weights_to_convweights(not_square, u16), -1);
  EXPECT_EQ(batchnorm_weights_to_convweights(too_many, u16), -1) << "8 weights needed, 4 there";
  EXPECT_TRUE(cap.contains("weights 1x1x1x4 need an output of 1x1x1x8"));
  for (Tensor* t : {static_cast<Tensor*>(&shallow), static_cast<Tensor*>(&other_rows), static_cast<Tensor*>(&not_square),
                    static_cast<Tensor*>(&too_many)}) {
    auto const* p = static_cast<uint8_t const*>(t->raw_data());
    // Compares the whole storage, not just the visible elements, so a partial write before the
    // refusal would show.
    for (unsigned k = 0; k < t->total_storage_bytes(); ++k) ASSERT_EQ(p[k], kCanary);
  }
}

// The fold: the preparation ops turn raw 8-bit scales, a bias and the offsets
// into the fixed-point op's parameters; its result stays within 1 of the
// float reference op over the same quantized tensors below 2^15. Above, the
// multiplier's 15-bit mantissa (relative error up to 2^-15) adds up to
// out / 2^15 more.
TEST(BatchnormFold, PreparedFixedPointWithinOneOfTheFloatReference) {
  // The fields are the steps and offsets of input (si, x0), weights (sw, wo) and output (so, z),
  // then the step of the bias, whose offset is 0.
  struct Case {
    std::string tag;
    float si;
    int32_t x0;
    float sw;
    int32_t wo;
    float so;
    int32_t z;
    float sb;
  } cases[] = {
      {"cH", 0.001f, 32768, 0.01f, 128, 0.0013f, 32768, 0.0001f}, {"cH", 0.0007f, 1000, 0.02f, 100, 0.01f, 5000, 0.001f},
      {"cH", 0.01f, 30000, 0.003f, 140, 0.05f, 40000, 0.01f},     {"cH", 1.0f / 512, 0, 1.0f / 128, 128, 1.0f / 64, 100, 1.0f / 4096},
      {"cH", 0.0031f, 12345, 0.0173f, 77, 0.0029f, 20000, 0.0005f}, {"cB", 0.05f, 128, 0.01f, 128, 0.05f, 128, 0.00001f},
      {"cB", 0.013f, 30, 0.021f, 100, 0.011f, 60, 0.00005f},        {"CB", 1.0f / 16, 200, 1.0f / 32, 128, 1.0f / 8, 10, 1.0f / 8192},
  };
  OpRunner runner;
  unsigned seed = 40, worst = 0;
  for (uint32_t D : {32u, 64u}) {
    for (auto const& c : cases) {
      const bool eight = c.tag[1] == 'B';
      const uint32_t top = eight ? 255 : 65535;
      std::mt19937 rng(seed++);
      const std::vector<uint32_t> dims = {1, 3, 5, D};
      const uint32_t n = 15 * D;
      std::vector<uint8_t> xb;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = rng();
        xb.push_back(uint8_t(v));
        if (!eight) xb.push_back(uint8_t(v >> 8));
      }
      std::vector<uint8_t> qw(D);
      std::vector<int32_t> qb(D);
      for (auto& v : qw) v = uint8_t(rng());
      for (auto& v : qb) v = int32_t(rng() % 20001) - 10000;
      const OpTensor weights = quant("fB", {1, 1, 1, D}, c.wo, c.sw, qw);
      const OpTensor bias = quant("fs", {1, 1, 1, D}, 0, c.sb, bytes_of(qb));
      const OpTensor in = quant(c.tag, dims, c.x0, c.si, xb);
      const OpTensor out = quant(c.tag, dims, c.z, c.so);
      // The fold rests on out = M * (x * (w - wo) + (wo - w) * x0 + b * sb / (si * sw) + z / M).
      // The terms without x go into the prepared bias, so the op needs only the raw x. With M =
      // 2^-10 and z = 100, the offset adds 102400 to the bias.
      const float m = c.si * c.sw * (1.0f / c.so);

      auto w = runner.run("bn.preprocess_batchnorm_weight@fh.fB", {weights}, quant("fh", {1, 1, 1, 2 * D}, 0, c.sw));
      ASSERT_EQ(w.status, 0);
      // The output step si * sw is that of the accumulator, so biases and products can be added
      // directly. The three scalars are the input offset, the output offset and the multiplier.
      auto b = runner.run("bn.preprocess_batchnorm_bias@fs*2.fB.t*3",
                          {bias, weights, scalar(float(c.x0)), scalar(float(c.z)), scalar(m)},
                          quant("fs", {1, 1, 1, D}, 0, c.si * c.sw));
      ASSERT_EQ(b.status, 0);
      auto fixed = runner.run("Batchnorm.w1x1x1xd.opt@" + c.tag + "*2.fh.fs",
                              {in, quant("fh", {1, 1, 1, 2 * D}, 0, c.sw, w.elements), quant("fs", {1, 1, 1, D}, 0, c.si * c.sw, b.elements)},
                              out);
      ASSERT_EQ(fixed.status, 0);
      // The reference gets the original weights and bias, not the prepared ones, so an error in
      // the preparation ops shows up here too.
      auto ref = runner.run("Batchnorm@t*4", {in, weights, bias}, out);
      ASSERT_EQ(ref.status, 0);
      auto value = [&](std::vector<uint8_t> const& e, uint32_t i) {
        return eight ? uint32_t(e[i]) : uint32_t(e[2 * i]) | uint32_t(e[2 * i + 1]) << 8;
      };
      unsigned inside = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t got = value(fixed.elements, i), want = value(ref.elements, i);
        const unsigned e = unsigned(std::abs(int(got) - int(want)));
        // From 32768 the bound is 2. The extra 0.05 lets values close to 2^16 count as two full
        // steps: 65535 gives 1 + 2 = 3, while 60000 still gives 2.
        const unsigned tol = want < 32768 ? 1u : 1u + unsigned(want / 32768.0 + 0.05);
        if (want < 32768) worst = std::max(worst, e);
        // Counts results strictly between the ends of the range. Two clamped results agree
        // whatever the parameters are, so more than a third must lie inside for the comparison to
        // mean something.
        inside += want != 0 && want != top;
        ASSERT_LE(e, tol) << c.tag << " D " << D << " si " << c.si << " at " << i << ": " << got << " vs " << want;
      }
      EXPECT_GT(inside, n / 3) << c.tag << " " << c.si;  // not a comparison of clamped ends
    }
  }
  EXPECT_LE(worst, 1u);
}

}  // namespace
}  // namespace batchnorm_test
}  // namespace ops_int_test

// The batch filter through the exported interface: the float reference on
// float and crouton tensors against a fused model with its warning line, the
// two preparation ops' examples, the fixed-point form bit-exact against an
// integer model for K = 1..5 in both widths, and the shape and shift-field
// refusals (-1, a line, nothing written).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/norm/batchfilter.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/references.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace batchfilter_test {
namespace {

// Common builder for the operands of the op runner. An output is described by the same call with
// the elements left empty; its offset and step still count, because the float layer quantizes with
// them.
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

OpTensor floats(std::vector<uint32_t> dims, std::vector<float> v) { return quant("ff", std::move(dims), 0, 1, bytes_of(v)); }

// One-element operand: the float's four bytes are copied in as they stand, with no quantization.
OpTensor scalar(float v) {
  OpTensor t = quant("nf", {1, 1, 1, 1}, 0, 1);
  t.elements.resize(4);
  std::memcpy(t.elements.data(), &v, 4);
  return t;
}

// Views a byte result as elements of T by copying, which avoids alignment and aliasing trouble.
// Bytes beyond the last whole element are dropped.
template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  // data() of an empty vector may be null, and memcpy must not be given null even for zero bytes.
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// Flat row-major index; d[0] plays no part. With dims {6, 2, 3, 5} the element (1, 1, 2, 4) is ((1
// * 2 + 1) * 3 + 2) * 5 + 4 = 59, the last of image 1. Widening b first keeps the whole sum in
// size_t.
size_t at4(std::vector<uint32_t> const& d, uint32_t b, uint32_t h, uint32_t w, uint32_t c) {
  return ((size_t{b} * d[1] + h) * d[2] + w) * d[3] + c;
}

TEST(BatchFilterReference, FloatTapsAlongTheBatchWithTheWarning) {
  OpRunner runner;
  // The filter slides along the batch without padding: B output images of a K-tap filter need B +
  // K - 1 = 6 input images.
  const uint32_t K = 3, B = 4, D = 5;
  const std::vector<uint32_t> in_dims = {B + K - 1, 2, 3, D}, out_dims = {B, 2, 3, D};
  std::mt19937 rng(6);
  // Whole numbers from -1000 to 1000 times s. The generator is captured by reference, so the order
  // of the calls below fixes which values each operand gets.
  auto rnd = [&](size_t n, float s) {
    std::vector<float> v(n);
    for (auto& x : v) x = float(int(rng() % 2001) - 1000) * s;
    return v;
  };
  const auto x = rnd((B + K - 1) * 6 * D, 0.01f), f = rnd(K * D, 0.003f), bias = rnd(D, 0.1f), scale = rnd(D, 0.02f);
  zp_test::LogCapture cap(1);
  auto r = runner.run("BatchFilterLayer@ff*3.t*2",
                      {floats(in_dims, x), floats({K, 1, 1, D}, f), floats({1, 1, 1, D}, bias), floats({1, 1, 1, D}, scale)},
                      floats(out_dims, {}));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // The text holds the shapes and the function's own signature, so renaming the function or a
  // parameter type changes what has to be expected here.
  EXPECT_TRUE(cap.contains(
      "batchfilter:302:WARNING:Batch Filter out=4x2x3x5 filt=3x1x1x5  GraphStatus batch_filter_ref(TType &, const TType "
      "&, const FiltType &, const Tensor &, const Tensor &) [TType = ConcreteTensor<Tdefs::PlainFloat>, FiltType = "
      "ConcreteTensor<Tdefs::PlainFloat>]"));
  auto got = as<float>(r.elements);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t w = 0; w < 3; ++w)
        for (uint32_t c = 0; c < D; ++c) {
          float acc = 0;
          // Fused steps, starting at tap 0. The comparison below is exact, so a separate multiply
          // and add, or another tap order, could differ in the last bit.
          for (uint32_t k = 0; k < K; ++k) acc = std::fmaf(x[at4(in_dims, b + k, h, w, c)], f[k * D + c], acc);
          // The bias joins after all taps and the scale multiplies the whole sum; adding the bias
          // first would round differently.
          ASSERT_EQ(got[at4(out_dims, b, h, w, c)], scale[c] * (bias[c] + acc)) << b << h << w << c;
        }
  // K = 1, weight 1, bias 0: the input times the scale.
  auto one = runner.run("BatchFilterLayer@ff*3.t*2",
                        {floats({2, 1, 1, 2}, {1, 2, 3, 4}), floats({1, 1, 1, 2}, {1, 1}), floats({1, 1, 1, 2}, {0, 0}),
                         floats({1, 1, 1, 2}, {0.5f, -2})},
                        floats({2, 1, 1, 2}, {}));
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(as<float>(one.elements), (std::vector<float>{0.5f, -4, 1.5f, -8}));
}

TEST(BatchFilterReference, CroutonsThroughTheirQuantization) {
  OpRunner runner;
  const uint32_t K = 2, B = 3, D = 40;
  // Height 9, width 5 and depth 40 leave partly filled blocks in each direction, so the reference
  // has to address elements through the crouton layout and not as one flat run.
  const std::vector<uint32_t> in_dims = {B + K - 1, 9, 5, D}, out_dims = {B, 9, 5, D};
  std::mt19937 rng(9);
  std::vector<float> bias(D), scale(D);
  for (auto& v : bias) v = float(int(rng() % 201) - 100) * 0.5f;
  for (auto& v : scale) v = float(int(rng() % 100) + 1) * 0.01f;
  std::vector<uint8_t> f(K * D);
  for (auto& v : f) v = uint8_t(rng());
  for (std::string tag : {"cB", "CB", "cH", "CH"}) {
    // The second letter of the tag gives the width, B for 8 bits and H for 16. The first letter,
    // when upper case, selects the .tcm op name.
    const bool eight = tag[1] == 'B';
    const uint32_t n = (B + K - 1) * 45 * D;
    std::vector<uint16_t> x(n);
    for (auto& v : x) v = uint16_t(eight ? rng() % 256 : rng() % 65536);
    std::vector<uint8_t> xb;
    if (eight) {
      for (auto v : x) xb.push_back(uint8_t(v));
    } else {
      xb = bytes_of(x);
    }
    // Steps and zero offsets differ between input and output, so mixing up the two quantizations
    // shows in the results.
    const float si = eight ? 0.1f : 0.001f, so = eight ? 0.2f : 0.002f, sf = 0.01f;
    const int32_t xi = eight ? 100 : 30000, zo = eight ? 120 : 33000, fo = 128;
    const std::string sig = std::string(tag[0] == 'C' ? "BatchFilterLayer.tcm@" : "BatchFilterLayer@") + tag + "*2.fB.t*2";
    zp_test::LogCapture cap(1);
    auto r = runner.run(sig, {quant(tag, in_dims, xi, si, xb), quant("fB", {K, 1, 1, D}, fo, sf, f),
                              floats({1, 1, 1, D}, bias), floats({1, 1, 1, D}, scale)},
                        quant(tag, out_dims, zo, so));
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_TRUE(cap.contains(eight ? "[TType = ConcreteTensor<Tdefs::QUint8Crouton>, FiltType = "
                                     "ConcreteTensor<Tdefs::QuantUint8>]"
                                   : "[TType = ConcreteTensor<Tdefs::QUint16Crouton>, FiltType = "
                                     "ConcreteTensor<Tdefs::QuantUint8>]"));
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t h = 0; h < 9; ++h)
        for (uint32_t w = 0; w < 5; ++w)
          for (uint32_t c = 0; c < D; ++c) {
            float acc = 0;
            for (uint32_t k = 0; k < K; ++k)
              acc = std::fmaf(si * float(int(x[at4(in_dims, b + k, h, w, c)]) - xi), sf * float(int(f[k * D + c]) - fo), acc);
            const float y = scale[c] * (bias[c] + acc);
            const size_t o = at4(out_dims, b, h, w, c);
            // Takes the reciprocal of the step, not the step. Multiplying by 1 / so can round
            // differently from dividing by so, and the match has to be exact. The result is held
            // to the element's range.
            const int64_t want = fused_quantize(y, 1.0f / so, zo, 0, eight ? 255 : 65535);
            // A 16-bit result arrives as two bytes, low byte first.
            const uint32_t got = eight ? r.elements[o] : uint32_t(r.elements[2 * o]) | uint32_t(r.elements[2 * o + 1]) << 8;
            ASSERT_EQ(got, want) << sig << " " << o;
          }
  }
}

TEST(BatchFilterPreparation, WeightPairsWithTheLastPairZero) {
  OpRunner runner;
  // Output depth 2 D + 2 for input depth D = 3.
  auto r = runner.run("BatchFilter.weight_prepare@fh.fB", {quant("fB", {2, 1, 1, 3}, 100, 1.0f, {0, 100, 255, 1, 2, 3})},
                      quant("fh", {2, 1, 1, 8}, 0, 1.0f));
  ASSERT_EQ(r.status, 0);
  // Each weight has its zero offset 100 taken off and is stored twice: 0 gives -100, -100 and 255
  // gives 155, 155. The range -255..255 is why 16-bit elements are needed. Every tap ends in its
  // own zero pair.
  EXPECT_EQ(as<int16_t>(r.elements),
            (std::vector<int16_t>{-100, -100, 0, 0, 155, 155, 0, 0, -99, -99, -98, -98, -97, -97, 0, 0}));
}

// t1 bias, t2 scale (per channel), t3 multiplier, t4 X0, t5 the K0 numerator,
// t6 the shift base T, t7 the 16-bit flag.
std::vector<OpTensor> bias_inputs(OpTensor const& w, std::vector<float> const& t1, std::vector<float> const& t2, float t3,
                                  float t4, float t5, float t6, float t7) {
  // The depth comes from t1, so t2 must have as many entries. The list order is the op's input
  // order: weights, two per-channel tensors, then five scalars.
  const uint32_t D = uint32_t(t1.size());
  return {w, floats({1, 1, 1, D}, t1), floats({1, 1, 1, D}, t2), scalar(t3), scalar(t4), scalar(t5), scalar(t6), scalar(t7)};
}

TEST(BatchFilterPreparation, BiasesAndRequantizationWords) {
  OpRunner runner;
  // Two taps per channel, zero offset 10: S = (12 - 10) + (7 - 10) = -1, then 2 + 3 = 5.
  const OpTensor w = quant("fB", {2, 1, 1, 2}, 10, 1.0f, {12, 13, 7, 12});
  for (float flag : {0.0f, 1.0f}) {
    // M = t3 t2: 1.0 (e 127: L 1, R 0), 0.25 (R 1); Q = round(t1 / 0.5 + 4); K0 = 5 / 0.5.
    auto r = runner.run("BatchFilter.bias_scale_prepare@fs.fB.t*7", bias_inputs(w, {1.25f, -3.0f}, {2.0f, 0.5f}, 0.5f, 6, 5, 4, flag),
                        quant("fs", {2, 1, 1, 2}, 4, 0.5f));
    ASSERT_EQ(r.status, 0);
    auto got = as<uint32_t>(r.elements);
    // The rounding case matters: 1.25 / 0.5 + 4 = 6.5 becomes 6, where rounding half up would give
    // 7. The other one is -3 / 0.5 + 4 = -2.
    const int32_t Q0 = 6 /* 2.5 + 4, ties to even */, Q1 = -2, S0 = -1, S1 = 5;
    // The 16-bit filter works on x - 32768, so the prepared bias has to give back 32768 times the
    // sum of the channel's weights.
    const int32_t wide = flag != 0 ? 32768 : 0;
    // Traced for channel 0: 6 + 6 + 10 = 22 for 8 bits, and 22 - 32768 = -32746 with the flag set.
    // The 10 is K0, which divides by the multiplier t3; the output step happens to be 0.5 too.
    EXPECT_EQ(int32_t(got[0]), Q0 - S0 * 6 + wide * S0 + 10) << flag;
    EXPECT_EQ(int32_t(got[1]), Q1 - S1 * 6 + wide * S1 + 10) << flag;
    // Upper half the 15-bit mantissa, lower half the left shift L + T - R. M = 1.0 is 0.5 * 2,
    // hence 0x4000 (0.5 * 32768) and 1 + 4 - 0 = 5. For M = 0.25 the shift is 3.
    EXPECT_EQ(got[2], 0x4000u << 16 | (1 + 4 - 0));
    EXPECT_EQ(got[3], 0x4000u << 16 | (0 + 4 - 1));
  }
  // M = 0.5 (e 126): L = R = 0; a mantissa of its own (0.75 = 0x6000).
  auto r = runner.run("BatchFilter.bias_scale_prepare@fs.fB.t*7", bias_inputs(w, {0, 0}, {1.0f, 1.5f}, 0.5f, 0, 0, 9, 0),
                      quant("fs", {2, 1, 1, 2}, 0, 1.0f));
  ASSERT_EQ(r.status, 0);
  auto got = as<uint32_t>(r.elements);
  EXPECT_EQ(got[2], 0x4000u << 16 | 9);
  // M = 0.5 * 1.5 = 0.75 needs no exponent, so the shift stays at the base 9 and the mantissa is
  // 0.75 * 32768 = 0x6000.
  EXPECT_EQ(got[3], 0x6000u << 16 | 9);
}

TEST(BatchFilterPreparation, AShiftFieldOutsideItsRangeOrAShortOutputWritesNothing) {
  Tensors ts;
  auto& out = ts.make<QuantInt32Tensor>({2, 1, 1, 2}, 0, 1.0f);
  auto& small = ts.make<QuantInt32Tensor>({1, 1, 1, 2}, 0, 1.0f);
  auto& w = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 0, 1.0f);
  auto& per = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  at(per, 0, 0, 0, 0) = 1.0f;
  // The tensor serves as bias and as scale. This second channel is the one that fails with base 5:
  // 0 + 5 - 9 = -4, while channel 0 gives a valid 6.
  at(per, 0, 0, 0, 1) = 0x1p-10f;  // e 117: R = 9
  at(w, 0, 0, 0, 0) = at(w, 0, 0, 0, 1) = 1;
  auto scalar_of = [&](float v) -> PlainFloatTensor& {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(t, 0, 0, 0, 0) = v;
    return t;
  };
  auto& one = scalar_of(1.0f);
  auto& zero = scalar_of(0.0f);
  auto& base5 = scalar_of(5.0f);
  auto& base_big = scalar_of(65535.0f);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(batch_filter_bias_scale_shift(out, w, per, per, one, zero, zero, base5, zero), -1) << "1 + 5 - 0, 0 + 5 - 9";
  // The upper end: 1 + 65535 = 65536 no longer fits the 16-bit field and would spill into the
  // mantissa.
  EXPECT_EQ(batch_filter_bias_scale_shift(out, w, per, per, one, zero, zero, base_big, zero), -1) << "1 + 65535 - 0";
  EXPECT_TRUE(cap.contains("channel 1: shift field outside 0..65535 for base 5"));
  // Two channels need four words, two biases and two requantization words, and this output has
  // two.
  EXPECT_EQ(batch_filter_bias_scale_shift(small, w, per, per, one, zero, zero, base5, zero), -1) << "room for 2 D words";
  // Has to run before the next call, which does write to out. Channel 0 was in range for base 5,
  // so its untouched words show that the shifts of all channels are checked before the first
  // store.
  for (Tensor* t : {static_cast<Tensor*>(&out), static_cast<Tensor*>(&small)}) {
    auto const* p = static_cast<uint8_t const*>(t->raw_data());
    for (unsigned k = 0; k < t->total_storage_bytes(); ++k) ASSERT_EQ(p[k], kCanary);
  }
  // Zero divisors and NaN in the converted values: no undefined conversion.
  auto& nan = scalar_of(std::nanf(""));
  auto& base126 = scalar_of(126.0f);
  auto& five = scalar_of(5.0f);
  // M = 0: e 0, R 126.
  EXPECT_EQ(batch_filter_bias_scale_shift(out, w, per, per, zero, nan, five, base126, nan), 0);
  // K0 saturates at 2147483647, and adding Q = 1 wraps to INT32_MIN. X0 and the flag must
  // therefore contribute nothing when they are NaN.
  EXPECT_EQ(at(out, 0, 0, 0, 0), INT32_MIN) << "Q 1 + S 1 - 0 + K0 = 5 / 0 saturated, in 32 bits";
  EXPECT_EQ(at(out, 1, 0, 0, 0), int32_t(0x4000u << 16)) << "the zero multiplier's word";
}

// The fixed-point form as the text states it, per element: acc = bias +
// sum of x w (x - 32768 for 16 bits) in 32 bits, shifted left by the
// channel's count, (acc m 2) >> 16 saturated without rounding, then the
// scalar right shift with rounding, saturated (8 bits through 16 signed).
int64_t opt_model(std::vector<int32_t> const& x, std::vector<int32_t> const& w, int32_t bias, uint32_t word, uint32_t rsh,
                  bool eight) {
  // Held unsigned so that an overflowing sum wraps as 32-bit arithmetic does; signed overflow
  // would be undefined.
  uint32_t acc = uint32_t(bias);
  for (size_t k = 0; k < x.size(); ++k) acc += uint32_t((eight ? x[k] : x[k] - 32768) * w[k]);
  // The bits shifted out at the top are lost and the rest is read as signed again. The shift count
  // must stay below 32, which the callers ensure through their choice of multipliers and base.
  const int64_t v = int32_t(acc << (word & 0xFFFF));
  // Equals v * m / 32768 rounded down: with m = 0x4000, v = 3 gives 1 and v = -3 gives -2. The
  // product is formed in 64 bits, so it cannot overflow before the clamp.
  const int64_t p = std::clamp<int64_t>((v * (word >> 16) * 2) >> 16, INT32_MIN, INT32_MAX);
  // Adds half of the divisor before shifting: p = 10 with a shift of 2 gives (10 + 2) >> 2 = 3.
  // Zero is handled apart because the shift by rsh - 1 would be negative.
  const int64_t q = rsh == 0 ? p : (p + (int64_t{1} << (rsh - 1))) >> rsh;
  if (eight) return std::clamp<int64_t>(std::clamp<int64_t>(q, -32768, 32767), 0, 255);
  return std::clamp<int64_t>(q, 0, 65535);
}

TEST(BatchFilterOpt, PreparedParametersBitExactForOneToFiveTaps) {
  OpRunner runner;
  unsigned seed = 70;
  for (std::string tag : {"cH", "CH", "cB", "CB"}) {
    const bool eight = tag[1] == 'B';
    for (uint32_t K = 1; K <= 5; ++K) {
      // A new seed for each tag and tap count keeps the data of the cases different yet
      // repeatable.
      std::mt19937 rng(seed++);
      const uint32_t B = 2, D = 64;
      const std::vector<uint32_t> in_dims = {B + K - 1, 3, 5, D}, out_dims = {B, 3, 5, D};
      const uint32_t n_in = (B + K - 1) * 15 * D;
      std::vector<uint16_t> x(n_in);
      for (auto& v : x) v = uint16_t(eight ? rng() % 256 : rng() % 65536);
      std::vector<uint8_t> xb;
      if (eight) {
        for (auto v : x) xb.push_back(uint8_t(v));
      } else {
        xb = bytes_of(x);
      }
      std::vector<uint8_t> f(K * D);
      for (auto& v : f) v = uint8_t(rng());
      std::vector<float> bias(D), scale(D);
      for (auto& v : bias) v = float(int(rng() % 2001) - 1000);
      // Multipliers whose shifts keep acc << (L + T - R) inside 32 bits.
      for (auto& v : scale) v = eight ? 0.001f + float(rng() % 1000) * 1e-3f : 0.01f + float(rng() % 1000) * 9e-5f;
      const OpTensor filt = quant("fB", {K, 1, 1, D}, 128, 0.01f, f);
      // T is used twice, as the base of the prepared left shift and as the op's scalar right
      // shift. The two must agree, since they cancel and leave the multiplier alone.
      const float X0 = eight ? 110.0f : 31000.0f, T = eight ? 12.0f : 8.0f;
      // The depth asked for is exactly 2 D, with no room for a closing zero pair.
      auto wp = runner.run("BatchFilter.weight_prepare@fh.fB", {filt}, quant("fh", {K, 1, 1, 2 * D}, 0, 1.0f));
      ASSERT_EQ(wp.status, 0);
      auto bp = runner.run("BatchFilter.bias_scale_prepare@fs.fB.t*7",
                           bias_inputs(filt, bias, scale, 0.37f, X0, 50.0f, T, eight ? 0.0f : 1.0f),
                           quant("fs", {2, 1, 1, D}, 0, 1.0f));
      ASSERT_EQ(bp.status, 0);
      const std::string sig =
          std::string(tag[0] == 'C' ? "BatchFilterLayer.tcm.opt@" : "BatchFilterLayer.opt@") + tag + "*2.fh.fs.t";
      zp_test::LogCapture cap(11);
      auto r = runner.run(sig, {quant(tag, in_dims, 0, 1.0f, xb), quant("fh", {K, 1, 1, 2 * D}, 0, 1.0f, wp.elements),
                                quant("fs", {2, 1, 1, D}, 0, 1.0f, bp.elements), scalar(T)},
                          quant(tag, out_dims, 0, 1.0f));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      // The number after the file name differs between the widths, so the match also tells that
      // the 8-bit or the 16-bit routine ran as intended.
      const std::string hello = std::string(eight ? "batchfilter:201" : "batchfilter:121") +
                                ":Hello from Batch Filter Opt out=2x3x5x64 filt=" + std::to_string(K) + "x1x1x128";
      EXPECT_TRUE(cap.contains(hello)) << hello;
      auto words = as<int32_t>(bp.elements);
      auto taps = as<int16_t>(wp.elements);
      unsigned inside = 0;
      for (uint32_t b = 0; b < B; ++b)
        for (uint32_t h = 0; h < 3; ++h)
          for (uint32_t w = 0; w < 5; ++w)
            for (uint32_t c = 0; c < D; ++c) {
              std::vector<int32_t> xs, ws;
              for (uint32_t k = 0; k < K; ++k) {
                xs.push_back(x[at4(in_dims, b + k, h, w, c)]);
                ws.push_back(taps[k * 2 * D + 2 * c]);
                // Checks the prepared weight against the raw one before it enters the model.
                // Otherwise the model would repeat an error of the preparation and still agree
                // with the op.
                ASSERT_EQ(ws.back(), int(f[k * D + c]) - 128);
              }
              // The first D words are the biases, the next D the multiplier and shift words.
              const int64_t want = opt_model(xs, ws, words[c], uint32_t(words[D + c]), uint32_t(T), eight);
              // Counts results that were not clamped to an end of the range. If all were 0 or the
              // maximum, the exact match would say little about the arithmetic.
              inside += want != 0 && want != (eight ? 255 : 65535);
              const size_t o = at4(out_dims, b, h, w, c);
              const uint32_t got = eight ? r.elements[o] : uint32_t(r.elements[2 * o]) | uint32_t(r.elements[2 * o + 1]) << 8;
              ASSERT_EQ(got, want) << sig << " K " << K << " at " << o;
            }
      EXPECT_GT(inside, 0u) << sig << " K " << K;
    }
  }
}

// Leading pads that are not whole chunks split the channels into runs: the
// result is the same as without pads.
TEST(BatchFilterOpt, PaddedInputsGiveTheUnpaddedResult) {
  OpRunner runner;
  const uint32_t K = 2, B = 2, D = 48;
  const std::vector<uint32_t> in_dims = {B + K - 1, 9, 6, D}, out_dims = {B, 9, 6, D};
  std::mt19937 rng(90);
  std::vector<uint16_t> x((B + K - 1) * 54 * D);
  for (auto& v : x) v = uint16_t(rng());
  std::vector<int16_t> taps(K * 2 * D);
  // Both halves of a pair get the same weight, as the weight preparation would produce, since the
  // op is fed directly here.
  for (uint32_t i = 0; i < K * D; ++i) taps[2 * i] = taps[2 * i + 1] = int16_t(int(rng() % 255) - 127);
  std::vector<uint32_t> words(2 * D);
  for (uint32_t c = 0; c < D; ++c) {
    words[c] = uint32_t(int32_t(rng() % 200001) - 100000);
    // Mantissas from 0x4000 to 0x7FFF with a fixed left shift of 2. Together with the right shift
    // of 10 the outputs are scaled down by another 256.
    words[D + c] = (0x4000u + rng() % 0x4000) << 16 | 2;
  }
  std::vector<uint8_t> first;
  // The unpadded run has to come first, as it supplies the reference. A depth pad of 16 splits 48
  // channels into 16 + 32, a pad of 7 into 25 + 23.
  for (std::vector<uint32_t> pad : {std::vector<uint32_t>{}, {0, 8, 4, 16}, {1, 3, 2, 7}}) {
    OpTensor in = quant("cH", in_dims, 0, 1.0f, bytes_of(x));
    in.pad = pad;
    // A nonzero fill makes a read from the pad area show up in the sums.
    in.pad_fill = 0x77;
    auto r = runner.run("BatchFilterLayer.opt@cH*2.fh.fs.t",
                        {in, quant("fh", {K, 1, 1, 2 * D}, 0, 1.0f, bytes_of(taps)),
                         quant("fs", {2, 1, 1, D}, 0, 1.0f, bytes_of(words)), scalar(10)},
                        quant("cH", out_dims, 0, 1.0f));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    if (first.empty()) {
      first = r.elements;
    } else {
      // pad is indexed here and not above, because the first round's pad list is empty.
      EXPECT_EQ(r.elements, first) << "pads " << pad[1] << "," << pad[2] << "," << pad[3];
    }
  }
}

// Parameters folded from the float layer's (bias, scale, offsets) give the
// fixed-point form the float reference's results within 1 below 2^15 (the
// 15-bit mantissa adds up to out / 2^15 above).
TEST(BatchFilterOpt, PreparedFromTheFloatParametersWithinOneOfTheReference) {
  OpRunner runner;
  struct Case {
    std::string tag;
    float si;
    int32_t xi;
    float so;
    int32_t zo;
    bool uniform;  // one scale for all channels: the output offset folds into K0
  } cases[] = {
      {"cH", 0.001f, 30000, 0.004f, 0, false}, {"cH", 0.0013f, 20000, 0.005f, 12000, true},
      {"cB", 0.05f, 100, 0.1f, 0, false},      {"cB", 0.03f, 128, 0.07f, 90, true},
  };
  unsigned seed = 120;
  for (auto const& c : cases) {
    const bool eight = c.tag == "cB";
    const uint32_t K = 3, B = 2, D = 40;
    const std::vector<uint32_t> in_dims = {B + K - 1, 3, 5, D}, out_dims = {B, 3, 5, D};
    std::mt19937 rng(seed++);
    std::vector<uint16_t> x((B + K - 1) * 15 * D);
    for (auto& v : x) v = uint16_t(eight ? rng() % 256 : rng() % 65536);
    std::vector<uint8_t> xb;
    if (eight) {
      for (auto v : x) xb.push_back(uint8_t(v));
    } else {
      xb = bytes_of(x);
    }
    std::vector<uint8_t> f(K * D);
    for (auto& v : f) v = uint8_t(rng());
    const float sf = 0.01f;
    const int32_t fo = 128;
    std::vector<float> bias(D), scale(D);
    for (auto& v : bias) v = float(int(rng() % 201) - 100) * 0.05f;
    // A common scale is needed where the output offset is nonzero, because one scalar t5 has to
    // serve all channels.
    for (auto& v : scale) v = c.uniform ? 0.8f : 0.5f + float(rng() % 100) * 0.01f;
    const OpTensor in = quant(c.tag, in_dims, c.xi, c.si, xb), filt = quant("fB", {K, 1, 1, D}, fo, sf, f);
    const OpTensor out = quant(c.tag, out_dims, c.zo, c.so);
    auto ref = runner.run("BatchFilterLayer@" + c.tag + "*2.fB.t*2",
                          {in, filt, floats({1, 1, 1, D}, bias), floats({1, 1, 1, D}, scale)}, out);
    ASSERT_EQ(ref.status, 0);
    // y/so + zo = (si sf / so) scale_c (x - xi)(f - fo) + ... : t3 = si sf / so, t2 = scale, the
    // biases in units of si sf, K0 = t5 / t3 with t5 = zo / scale.
    const float t3 = c.si * sf / c.so, T = 12.0f;  // acc << (T - R) stays inside 32 bits
    auto wp = runner.run("BatchFilter.weight_prepare@fh.fB", {filt}, quant("fh", {K, 1, 1, 2 * D}, 0, 1.0f));
    ASSERT_EQ(wp.status, 0);
    auto bp = runner.run("BatchFilter.bias_scale_prepare@fs.fB.t*7",
                         bias_inputs(filt, bias, scale, t3, float(c.xi), float(c.zo) / scale[0], T, eight ? 0.0f : 1.0f),
                         quant("fs", {2, 1, 1, D}, 0, c.si * sf));
    ASSERT_EQ(bp.status, 0);
    auto r = runner.run("BatchFilterLayer.opt@" + c.tag + "*2.fh.fs.t",
                        {quant(c.tag, in_dims, 0, 1.0f, xb), quant("fh", {K, 1, 1, 2 * D}, 0, 1.0f, wp.elements),
                         quant("fs", {2, 1, 1, D}, 0, 1.0f, bp.elements), scalar(T)},
                        out);
    ASSERT_EQ(r.status, 0);
    const size_t n = size_t(B) * 15 * D;
    unsigned inside = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t got = eight ? r.elements[i] : uint32_t(r.elements[2 * i]) | uint32_t(r.elements[2 * i + 1]) << 8;
      const uint32_t want = eight ? ref.elements[i] : uint32_t(ref.elements[2 * i]) | uint32_t(ref.elements[2 * i + 1]) << 8;
      inside += want != 0 && want != (eight ? 255u : 65535u);
      // Below 32768 a difference of 1 is allowed. For 40000 it is 1 + int(1.27) = 2 and for 65535
      // it is 1 + int(2.05) = 3; the 0.05 gives slack close to a whole multiple. 8-bit results
      // always fall under the first case.
      const unsigned tol = want < 32768 ? 1u : 1u + unsigned(want / 32768.0 + 0.05);
      ASSERT_LE(unsigned(std::abs(int(got) - int(want))), tol) << c.tag << " zo " << c.zo << " at " << i;
    }
    // More than half of the results must lie strictly inside the range, since values clamped at
    // the same end would match whatever the error.
    EXPECT_GT(inside, n / 2) << c.tag << " zo " << c.zo;
  }
}

TEST(BatchFilterOpt, ShapesCheckedBeforeWriting) {
  // Each row spoils one operand for an output of 3 images and depth 32, where a 2-tap filter needs
  // 4 input images, 64 weights per tap and 64 words. In the last row the input is 16 channels deep
  // instead of 32.
  struct Case {
    std::vector<uint32_t> in, filt, bias;
    char const* line;
  } cases[] = {
      {{5, 1, 4, 32}, {2, 1, 1, 64}, {2, 1, 1, 32}, "input has 5 images, 3 output images of a 2-tap filter need 4"},
      {{4, 1, 4, 32}, {2, 1, 1, 62}, {2, 1, 1, 32}, "holds no 64 values per tap"},
      {{4, 1, 4, 32}, {2, 1, 1, 64}, {1, 1, 1, 32}, "prepared bias holds 32 words, 64 needed"},
      {{4, 1, 4, 16}, {2, 1, 1, 64}, {2, 1, 1, 32}, "does not cover the output"},
  };
  for (auto const& c : cases) {
    Tensors ts;
    auto& out = ts.make<QUint16CroutonTensor>({3, 1, 4, 32});
    auto& in = ts.make<QUint16CroutonTensor>(c.in);
    auto& filt = ts.make<QuantInt16Tensor>(c.filt);
    auto& bias = ts.make<QuantInt32Tensor>(c.bias);
    auto& shift = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(shift, 0, 0, 0, 0) = 4.0f;
    zp_test::LogCapture cap(0);
    EXPECT_EQ(batch_filter_opt_16b(out, in, filt, bias, shift), -1) << c.line;
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
    for (unsigned i = 0; i < out.blocktab_len(); ++i) {
      auto const* p = static_cast<uint8_t const*>(*out.blocktab_at(i));
      // Scans whole 2048-byte blocks, so a partial write into the output before the refusal would
      // be found.
      for (unsigned k = 0; k < 2048; ++k) ASSERT_EQ(p[k], kCanary);
    }
  }
}

TEST(BatchFilterWeights, TwoPartsAndTheCentreTap) {
  OpRunner runner;
  auto r = runner.run("SS_53_weights@t*3", {floats({3, 1, 1, 2}, {1, 2, 3, 4, 5, 6}), floats({3, 1, 1, 1}, {7, 8, 9})},
                      floats({3, 1, 1, 5}, {}));
  ASSERT_EQ(r.status, 0);
  // Per tap the two inputs are joined along the depth, 2 + 1 values, and the remaining 5 - 3 = 2
  // are filled with 1 for the middle tap and 0 for the others. The second tap thus reads 3, 4, 8,
  // 1, 1.
  EXPECT_EQ(as<float>(r.elements), (std::vector<float>{1, 2, 7, 0, 0, 3, 4, 8, 1, 1, 5, 6, 9, 0, 0}));
}

}  // namespace
}  // namespace batchfilter_test
}  // namespace ops_int_test

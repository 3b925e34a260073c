// The output-stage table ops of the float16 convolutions: every op's words
// against the table of words written here (float16 values and sums from an
// exact double model), the rows and channels they leave alone, the
// broadcasting and refusal rules, and the polynomial nibbles against the
// stored coefficient columns.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/conv_prep/fp16_conv_tables.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_conv_tables_test {
namespace {

using fp16_values::round16;
using fp16_values::value16;

constexpr uint32_t kCanary = 0xA5A5A5A5u;
// Packs two halves into a table word: W(0x3800, 0x3155) is 0x38003155. lo must fit in 16 bits, or
// it would spill into hi.
constexpr uint32_t W(uint32_t hi, uint32_t lo) { return hi << 16 | lo; }

// Finite float16 patterns of either sign.
std::vector<uint16_t> finite_halves(uint32_t n, uint32_t seed) {
  // A fixed seed makes the patterns the same on every run.
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) {
    // Draws again while the exponent field is all ones, which drops infinities and NaNs. Zeros and
    // subnormals stay in.
    do h = uint16_t(rng());
    while ((h & 0x7C00) == 0x7C00);
  }
  return v;
}

// The expected words of a table: (row, channel) -> word.
using Words = std::map<std::pair<uint32_t, uint32_t>, uint32_t>;

// A table tensor of rows x d words, every word the canary.
Int32Tensor& table(Tensors& t, uint32_t rows, uint32_t d) {
  // Rows go in the third dimension and channels in the fourth, so word r * d + c belongs to row r,
  // channel c. Tests often ask for spare rows or channels to see that they are left alone.
  auto& o = t.make<Int32Tensor>({1, 1, rows, d});
  auto* w = static_cast<uint32_t*>(o.raw_data());
  for (uint32_t i = 0; i < rows * d; ++i) w[i] = kCanary;
  return o;
}

// Checks the whole table, not just the listed words: a place without an entry in want must still
// hold the canary, so a stray write fails too.
void expect_table(Int32Tensor& o, Words const& want, std::string const& what) {
  auto const* w = static_cast<uint32_t const*>(o.raw_data());
  const uint32_t rows = o.dim(2), d = o.dim(3);
  size_t bad = 0;
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < d; ++c) {
      auto it = want.find({r, c});
      const uint32_t e = it == want.end() ? kCanary : it->second;
      // bad counts mismatches and stops the reports after four. The first one already fails the
      // test, so the cap just limits the output.
      if (w[r * d + c] != e && bad++ < 4)
        ADD_FAILURE() << what << " row " << r << " channel " << c << std::hex << " got " << w[r * d + c] << " want " << e;
    }
}

// With no expected words, each word in the table has to be the canary.
void expect_untouched(Int32Tensor& o, std::string const& what) { expect_table(o, {}, what); }

// Copies raw 16-bit patterns, so the same bits can serve as float16 or bfloat16 depending on T.
// v.size() must be a multiple of rows, since the whole of v is copied.
template <class T>
T& halves_tensor(Tensors& t, std::vector<uint16_t> const& v, uint32_t rows = 1) {
  auto& x = t.make<T>({1, 1, rows, uint32_t(v.size()) / rows});
  std::memcpy(x.raw_data(), v.data(), 2 * v.size());
  return x;
}

PlainFloatTensor& floats(Tensors& t, std::vector<float> const& v) {
  auto& x = t.make<PlainFloatTensor>({1, 1, 1, uint32_t(v.size())});
  std::memcpy(x.raw_data(), v.data(), 4 * v.size());
  return x;
}

// The float16 and bfloat16 of a single-precision value, computed apart from
// the library: nearest even from an exact double, and the bfloat16 rounding
// on the pattern.
uint16_t h_of(float x) {
  const uint32_t u = std::bit_cast<uint32_t>(x);
  // NaN branch: keeps the sign, sets the quiet bit and carries over the upper payload bits.
  // 0xFFC41235 becomes 0xFE20.
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return uint16_t((u >> 16 & 0x8000u) | 0x7E00u | (u >> 13 & 0x1FFu));
  // Other values go through one nearest-even rounding. 65520 is the midpoint above the largest
  // half, so 65519 gives 65504 and 70000 gives infinity.
  return round16(double(x));
}
uint16_t bf_of(float x) {
  const uint32_t u = std::bit_cast<uint32_t>(x);
  // A NaN with a nonzero low half becomes the fixed pattern 0x7FA0, losing sign and payload.
  // Infinities, and NaNs with a zero low half, fall through and keep their upper half, since the
  // rounding cannot carry there.
  if ((u & 0x7F800000u) == 0x7F800000u && (u & 0xFFFFu) != 0 && (u & 0x7FFFFFu) != 0) return 0x7FA0;
  // Adding 0x7FFF plus the lowest kept bit rounds ties to even. 1.00390625 is 0x3F808000, a tie on
  // an even pattern, so it stays 0x3F80; 70000 is 0x4788B800 and goes up to 0x4789.
  return uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// The engine's float16 sum of two finite halves: the exact sum rounded once,
// except that an operand whose exponent field lies more than 11 below the
// other's leaves the larger unchanged (the engine's gap rule).
uint16_t sum16(uint16_t a, uint16_t b) {
  const uint32_t ma = a & 0x7FFF, mb = b & 0x7FFF;
  // big keeps its sign because it may be returned as it is; small is a magnitude, needed just for
  // the exponent gap. Ordering them first keeps the unsigned subtraction below from wrapping.
  const uint32_t big = ma >= mb ? a : b, small = ma >= mb ? mb : ma;
  // The gap rule can differ from exact rounding. 0x3C00 (1.0) and 0x8E00 (-1.5 * 2^-12) have
  // exponent fields 15 and 3, a gap of 12, so the result is 1.0, while the rounded exact sum would
  // be 0x3BFF.
  if (small != 0 && ((big & 0x7FFF) >> 10) - (small >> 10) > 11) return uint16_t(big);
  return round16(value16(a) + value16(b));
}

// ---- the piecewise-linear tables ----

TEST(Fp16ConvTables, SingleRowTablesForTwentyAndSixtyFourChannels) {
  for (uint32_t n : {20u, 64u}) {
    Tensors t;
    const std::vector<uint16_t> b = fp16_values::noise(n, n), s2 = fp16_values::noise(n, n + 1),
                                s3 = fp16_values::noise(n, n + 2);
    auto& bias = halves_tensor<PlainFloat16Tensor>(t, b);
    // The same bits as the float16 bias. The bias words of the two Nop forms must therefore agree,
    // and the scale word alone differs: 1.0 is 0x3C00 in float16 and 0x3F80 in bfloat16.
    auto& bbias = halves_tensor<PlainBFloat16Tensor>(t, b);
    Words relu0, relu1, nop0, nop1, nopb1, bn1, bnb;
    for (uint32_t c = 0; c < n; ++c) {
      relu0[{0, c}] = W(b[c], 0x0200);
      relu1[{0, c}] = W(0, 0x3C00);
      nop0[{0, c}] = W(b[c], 0);
      nop1[{0, c}] = W(0, 0x3C00);
      nopb1[{0, c}] = W(0, 0x3F80);
      // The third input goes to the high half and the second to the low half; the arguments of the
      // call below follow that order.
      bn1[{0, c}] = W(s3[c], s2[c]);
    }
    {
      // One spare row and three spare channels. They have no entry in the expected words, so they
      // must come back as canaries.
      auto &o0 = table(t, 2, n + 3), &o1 = table(t, 2, n + 3);
      ASSERT_EQ(genReluParamsFP16(o0, o1, bias), 0);
      expect_table(o0, relu0, "relu bias"), expect_table(o1, relu1, "relu scale");
    }
    {
      auto &o0 = table(t, 2, n), &o1 = table(t, 1, n);
      ASSERT_EQ(genNopParamsFP16(o0, o1, bias), 0);
      expect_table(o0, nop0, "nop bias"), expect_table(o1, nop1, "nop scale");
      auto &p0 = table(t, 1, n), &p1 = table(t, 1, n);
      ASSERT_EQ(genNopParamsFP16(p0, p1, bbias), 0);
      expect_table(p0, nop0, "nop bf bias"), expect_table(p1, nopb1, "nop bf scale");
    }
    {
      auto &o0 = table(t, 1, n), &o1 = table(t, 1, n);
      auto& second = halves_tensor<PlainFloat16Tensor>(t, s2);
      auto& third = halves_tensor<PlainFloat16Tensor>(t, s3);
      ASSERT_EQ(genBatchNormReluParamsFP16(o0, o1, bias, second, third), 0);
      expect_table(o0, nop0, "bn bias"), expect_table(o1, bn1, "bn scale");
    }
  }
}

TEST(Fp16ConvTables, TwoRowTablesPreluHardSwishHardSigmoid) {
  for (uint32_t n : {20u, 64u}) {
    Tensors t;
    const std::vector<uint16_t> b = fp16_values::noise(n, 100 + n);
    auto& bias = halves_tensor<PlainFloat16Tensor>(t, b);
    std::vector<float> alpha(n);
    for (uint32_t c = 0; c < n; ++c) alpha[c] = 0.1f * float(c) - 1.3f;
    // Conversion edges: overflow to infinity, the largest value that still rounds down to 65504, a
    // negative zero that keeps its sign, and a value far below the smallest half that becomes 0.
    alpha[1] = 70000.0f, alpha[2] = 65519.0f, alpha[3] = -0.0f, alpha[4] = 1e-9f;
    // A slope tensor with a single value applies to every channel. The value used is alpha[5],
    // about -0.8, so none of the edge values takes part in that pass.
    for (bool broadcast : {false, true}) {
      auto &o0 = table(t, 3, n + 1), &o1 = table(t, 2, n);
      auto& a = floats(t, broadcast ? std::vector<float>{alpha[5]} : alpha);
      ASSERT_EQ(genPreluParamsFP16(o0, o1, a, bias), 0);
      Words w0, w1;
      for (uint32_t c = 0; c < n; ++c) {
        // Both rows repeat the bias in the high half and differ in the low half. The third table
        // row and the extra channel stay canary.
        w0[{0, c}] = W(b[c], 0x0100), w0[{1, c}] = W(b[c], 0x0200);
        w1[{0, c}] = W(0, h_of(broadcast ? alpha[5] : alpha[c])), w1[{1, c}] = W(0x7BFF, 0x3C00);
      }
      // Pins the two overflow edges as literals, independent of h_of, when the slopes are per
      // channel. In the broadcast pass the word is compared with itself, since the edge slopes are
      // not used there.
      EXPECT_EQ(w1[std::pair(0u, 1u)] & 0xFFFF, broadcast ? w1[std::pair(0u, 1u)] & 0xFFFF : 0x7C00u);
      EXPECT_EQ(w1[std::pair(0u, 2u)] & 0xFFFF, broadcast ? w1[std::pair(0u, 2u)] & 0xFFFF : 0x7BFFu);
      expect_table(o0, w0, "prelu bias"), expect_table(o1, w1, "prelu scale");
    }
    {
      auto &o0 = table(t, 2, n), &o1 = table(t, 2, n);
      ASSERT_EQ(genHardSwishParamsFP16(o0, o1, bias), 0);
      Words w0, w1;
      for (uint32_t c = 0; c < n; ++c) {
        w0[{0, c}] = W(b[c], 0x0050), w0[{1, c}] = W(b[c], 0);
        w1[{0, c}] = W(0x3800, 0x3155), w1[{1, c}] = W(0, 0x3C00);
      }
      // Ties the literal 0x3155 in the expected words to its value, 1/6 rounded to float16.
      EXPECT_EQ(round16(1.0 / 6.0), 0x3155);
      expect_table(o0, w0, "hswish bias"), expect_table(o1, w1, "hswish scale");
    }
    {
      auto &o0 = table(t, 2, n), &o1 = table(t, 2, n);
      ASSERT_EQ(genHardSigmoidParamsFP16(o0, o1, bias, floats(t, {0.2f}), floats(t, {0.5f})), 0);
      Words w0, w1;
      for (uint32_t c = 0; c < n; ++c) {
        // The second bias row is expected as a written zero. Without an entry the check would want
        // the canary there instead.
        w0[{0, c}] = W(b[c], 0), w0[{1, c}] = 0;
        // The first float, 0.2, lands in the low half of row 0 and the second, 0.5, in the high
        // half. Row 1 has 1.0 in its high half.
        w1[{0, c}] = W(h_of(0.5f), h_of(0.2f)), w1[{1, c}] = W(0x3C00, 0);
      }
      expect_table(o0, w0, "hsig bias"), expect_table(o1, w1, "hsig scale");
    }
  }
}

TEST(Fp16ConvTables, ReluMinMaxFoldsTheLowBoundIntoTheBias) {
  struct B {
    // The bounds need not be in order: 70000 with 1 is a case too, and each bound still goes to
    // its own word unchanged by the other.
    float lo, hi;
  };
  for (uint32_t n : {20u, 64u})
    for (B bd : {B{-0.0f, 6.0f}, B{0.5f, 70000.0f}, B{-3.25f, 65519.0f}, B{70000.0f, 1.0f}, B{-65519.0f, 2.0f}}) {
      Tensors t;
      // Finite patterns, because this op adds to the bias and sum16 models the sum for finite bias
      // values. The ops that merely copy the bias are tested with raw noise.
      const std::vector<uint16_t> b = finite_halves(n, n + uint32_t(bd.hi));
      auto& bias = halves_tensor<PlainFloat16Tensor>(t, b);
      auto &o0 = table(t, 3, n + 2), &o1 = table(t, 2, n);
      ASSERT_EQ(genReluMinMaxParamsFP16<0>(o0, o1, floats(t, {bd.lo}), floats(t, {bd.hi}), bias), 0);
      const uint16_t m = h_of(bd.lo), M = h_of(bd.hi);
      Words w0, w1;
      for (uint32_t c = 0; c < n; ++c) {
        // Flipping the sign bit of m turns the sum into b - m. With lo = 0.5, m is 0x3800, its
        // negation is 0xB800, and a bias of 1.0 becomes 0.5.
        w0[{0, c}] = W(sum16(b[c], uint16_t(m ^ 0x8000)), 0x0200), w0[{1, c}] = 0;
        // The low bound itself goes unnegated into the high half of row 0, and the high bound into
        // the high half of row 1.
        w1[{0, c}] = W(m, 0x3C00), w1[{1, c}] = W(M, 0);
      }
      expect_table(o0, w0, "relumm bias " + std::to_string(bd.lo));
      expect_table(o1, w1, "relumm scale " + std::to_string(bd.lo));
    }
  // The named edges: min -0.0 gives 0x8000 and b + 0.0; bounds of 70000 and
  // 65519 give infinity and 65504.
  Tensors t;
  auto& bias = halves_tensor<PlainFloat16Tensor>(t, {0x8000, 0x3C00});
  auto &o0 = table(t, 2, 2), &o1 = table(t, 2, 2);
  ASSERT_EQ(genReluMinMaxParamsFP16<0>(o0, o1, floats(t, {-0.0f}), floats(t, {70000.0f}), bias), 0);
  // A minimum of -0.0 is negated to +0. The bias -0.0 plus +0 gives +0, hence 0x0000 in channel 0,
  // and 1.0 stays 0x3C00 in channel 1.
  expect_table(o0, {{{0, 0}, W(0x0000, 0x200)}, {{0, 1}, W(0x3C00, 0x200)}, {{1, 0}, 0}, {{1, 1}, 0}}, "edges");
  expect_table(o1, {{{0, 0}, W(0x8000, 0x3C00)}, {{0, 1}, W(0x8000, 0x3C00)}, {{1, 0}, W(0x7C00, 0)},
                    {{1, 1}, W(0x7C00, 0)}},
               "edges scale");
  auto &p0 = table(t, 2, 2), &p1 = table(t, 2, 2);
  ASSERT_EQ(genReluMinMaxParamsFP16<0>(p0, p1, floats(t, {0.0f}), floats(t, {65519.0f}), bias), 0);
  // The table is two channels wide, so word 2 is row 1, channel 0, the upper bound: 65519 rounds
  // down to 65504, which is 0x7BFF.
  EXPECT_EQ(static_cast<uint32_t*>(p1.raw_data())[2], W(0x7BFF, 0));
}

TEST(Fp16ConvTables, ReluMinMaxFlagOneByTheBiasTablesWidth) {
  struct C {
    // Row count of both tables. Exactly 3 selects the three-row form; 2 and 4 both give the
    // two-row form, and with 4 the last two rows must stay canary.
    uint32_t rows;
    float lo;
  };
  for (uint32_t n : {20u, 64u})
    for (C k : {C{3, 0.5f}, C{3, -0.0f}, C{2, 0.0f}, C{2, -0.0f}, C{2, 0.5f}, C{2, NAN}, C{4, 0.5f}}) {
      Tensors t;
      // Raw noise works here because this form copies the bias and leaves the minimum out of it.
      const std::vector<uint16_t> b = fp16_values::noise(n, 7 * n);
      auto& bias = halves_tensor<PlainFloat16Tensor>(t, b);
      auto &o0 = table(t, k.rows, n), &o1 = table(t, k.rows, n);
      ASSERT_EQ(genReluMinMaxParamsFP16<1>(o0, o1, floats(t, {k.lo}), floats(t, {6.0f}), bias), 0);
      const uint16_t m = h_of(k.lo);
      Words w0, w1;
      const bool three = k.rows == 3;
      // The comparison is a numeric one: -0.0 equals 0.0 and takes 0x0200, while NaN equals
      // nothing and takes 0x0100 just as 0.5 does. The three-row form has zero in this place
      // whatever the minimum.
      const uint32_t mode = k.lo == 0.0f ? 0x0200 : 0x0100;
      for (uint32_t c = 0; c < n; ++c) {
        w0[{0, c}] = W(b[c], three ? 0 : mode), w0[{1, c}] = 0;
        w1[{0, c}] = W(0, 0x3C00);
        if (three) {
          // The three-row form keeps the bounds apart: the minimum in scale row 1, the maximum 6.0
          // (0x4600) in scale row 2, and zero words in the bias rows beside them.
          w0[{2, c}] = 0, w1[{1, c}] = W(m, 0), w1[{2, c}] = W(0x4600, 0);
        } else {
          w1[{1, c}] = W(0x4600, 0);  // 6.0; the minimum is written nowhere
        }
      }
      const std::string what = "rows " + std::to_string(k.rows) + " min " + std::to_string(k.lo);
      expect_table(o0, w0, what), expect_table(o1, w1, what);
    }
}

TEST(Fp16ConvTables, NopWithScaleBroadcastsPerChannelOrRefuses) {
  const uint32_t n = 20;
  const std::vector<uint16_t> b = fp16_values::noise(n, 5);
  std::vector<float> sc(n);
  for (uint32_t c = 0; c < n; ++c) sc[c] = 0.37f * float(c) - 2.0f;
  // Edges that separate the two formats: 70000 and 3.0e38 overflow float16 but not bfloat16, the
  // second is a signed NaN with a payload, and 1.00390625 is a bfloat16 tie that float16 holds
  // exactly as 0x3C04.
  sc[0] = 70000.0f, sc[1] = std::bit_cast<float>(0xFFC41235u), sc[2] = 1.00390625f, sc[3] = 3.0e38f;
  for (bool bf : {false, true})
    for (uint32_t depth : {1u, n, 3u}) {
      Tensors t;
      auto &o0 = table(t, 1, n), &o1 = table(t, 1, n);
      // The short tensors start at sc[2], so the broadcast case uses 1.00390625 for all channels.
      // That is why the expected value below reads sc[2] when depth is 1.
      auto& s = floats(t, depth == n ? sc : std::vector<float>(sc.begin() + 2, sc.begin() + 2 + depth));
      // Has to exist before the call, so that the refusal's message is captured.
      zp_test::LogCapture log;
      const GraphStatus st = bf ? genNopWithScaleParamsFP16(o0, o1, halves_tensor<PlainBFloat16Tensor>(t, b), s)
                                : genNopWithScaleParamsFP16(o0, o1, halves_tensor<PlainFloat16Tensor>(t, b), s);
      // Three values are neither one per channel nor a single one to broadcast, so the op must
      // refuse, name both sizes and leave the two tables as they were.
      if (depth == 3) {
        EXPECT_EQ(st, 2);
        EXPECT_TRUE(log.contains("genNopWithScaleParamsFP16/BF16 mismatched scale and bias dimensions: bias dim 20 "
                                 "scale dim 3 do not match and cannot broadcast"));
        expect_untouched(o0, "refused"), expect_untouched(o1, "refused");
        continue;
      }
      ASSERT_EQ(st, 0);
      Words w0, w1;
      for (uint32_t c = 0; c < n; ++c) {
        const float v = depth == 1 ? sc[2] : sc[c];
        w0[{0, c}] = W(b[c], 0), w1[{0, c}] = W(0, bf ? bf_of(v) : h_of(v));
      }
      if (depth == n) {
        // Literal checks that do not rest on h_of and bf_of. 70000 survives in bfloat16 as 0x4789
        // and is infinity in float16; the NaN becomes 0x7FA0 in one and 0xFE20 in the other.
        EXPECT_EQ(w1[std::pair(0u, 0u)], bf ? 0x4789u : 0x7C00u);  // 70000
        EXPECT_EQ(w1[std::pair(0u, 1u)], bf ? 0x7FA0u : 0xFE00u | (0xFFC41235u >> 13 & 0x1FF));
      }
      expect_table(o0, w0, "nws bias"), expect_table(o1, w1, "nws scale");
    }
  // The dimension test comes before the empty-bias exit.
  Tensors t;
  auto &o0 = table(t, 1, 4), &o1 = table(t, 1, 4);
  auto& empty = t.make<PlainFloat16Tensor>({1, 1, 1, 0});
  EXPECT_EQ(genNopWithScaleParamsFP16(o0, o1, empty, floats(t, {1, 2, 3})), 2);
  // A single value broadcasts to zero channels, so this call succeeds and still writes nothing.
  EXPECT_EQ(genNopWithScaleParamsFP16(o0, o1, empty, floats(t, {1})), 0);
  expect_untouched(o0, "empty"), expect_untouched(o1, "empty");
}

TEST(Fp16ConvTables, SarnCopiesRawPatternsAlikeOnBlockAndScalarPaths) {
  std::vector<uint16_t> b = fp16_values::noise(64, 9), s = fp16_values::noise(64, 10);
  std::map<uint32_t, std::vector<uint32_t>> words;
  for (uint32_t n : {63u, 64u, 100u, 128u, 31u}) {
    Tensors t;
    std::vector<uint16_t> bn = fp16_values::noise(n, 11), sn = fp16_values::noise(n, 12);
    // Every length starts with the same patterns, up to 64 of them, which makes the leading words
    // comparable between runs. Beyond 64 the length's own noise remains.
    std::copy(b.begin(), b.begin() + std::min(n, 64u), bn.begin());
    std::copy(s.begin(), s.begin() + std::min(n, 64u), sn.begin());
    for (bool bf : {false, true}) {
      auto &o0 = table(t, 1, n + 1), &o1 = table(t, 1, n + 1);
      const GraphStatus st =
          bf ? genNopWithScaleParamsFP16Sarn(o0, o1, halves_tensor<PlainBFloat16Tensor>(t, bn),
                                             halves_tensor<PlainBFloat16Tensor>(t, sn))
             : genNopWithScaleParamsFP16Sarn(o0, o1, halves_tensor<PlainFloat16Tensor>(t, bn),
                                             halves_tensor<PlainFloat16Tensor>(t, sn));
      ASSERT_EQ(st, 0);
      Words w0, w1;
      // Both inputs are copied bit for bit into separate tables, bias in the high half and scale
      // in the low half. NaN patterns must come through unchanged, so no conversion may happen on
      // the way.
      for (uint32_t c = 0; c < n; ++c) w0[{0, c}] = W(bn[c], 0), w1[{0, c}] = W(0, sn[c]);
      expect_table(o0, w0, "sarn bias " + std::to_string(n)), expect_table(o1, w1, "sarn scale " + std::to_string(n));
      auto const* w = static_cast<uint32_t const*>(o1.raw_data());
      // Keeps at most the first 63 scale words, the part that lengths 63 and 64 have in common.
      // The bfloat16 pass runs second and overwrites the float16 one, so its words are the ones
      // compared afterwards.
      words[n].assign(w, w + std::min(n, 63u));
    }
  }
  EXPECT_EQ(words[63], words[64]);
  // A scale shorter than the bias is refused.
  Tensors t;
  auto &o0 = table(t, 1, 8), &o1 = table(t, 1, 8);
  EXPECT_EQ(genNopWithScaleParamsFP16Sarn(o0, o1, halves_tensor<PlainFloat16Tensor>(t, fp16_values::noise(8, 1)),
                                          halves_tensor<PlainFloat16Tensor>(t, fp16_values::noise(7, 1))),
            2);
  expect_untouched(o0, "short scale"), expect_untouched(o1, "short scale");
}

// For these ops the bias gives the channel count, so an empty bias means success with no writes,
// even though the tables have room for three rows of four channels.
TEST(Fp16ConvTables, NoChannelsWriteNothing) {
  Tensors t;
  auto& empty = t.make<PlainFloat16Tensor>({1, 1, 1, 0});
  auto &o0 = table(t, 3, 4), &o1 = table(t, 3, 4);
  EXPECT_EQ(genReluParamsFP16(o0, o1, empty), 0);
  EXPECT_EQ(genPreluParamsFP16(o0, o1, floats(t, {1}), empty), 0);
  EXPECT_EQ(genReluMinMaxParamsFP16<0>(o0, o1, floats(t, {1}), floats(t, {2}), empty), 0);
  EXPECT_EQ(genReluMinMaxParamsFP16<1>(o0, o1, floats(t, {1}), floats(t, {2}), empty), 0);
  EXPECT_EQ(genHardSwishParamsFP16(o0, o1, empty), 0);
  EXPECT_EQ(genHardSigmoidParamsFP16(o0, o1, empty, floats(t, {1}), floats(t, {2})), 0);
  EXPECT_EQ(genBatchNormReluParamsFP16(o0, o1, empty, empty, empty), 0);
  // The polynomial ops take their channel count from the table instead, so the table has to be
  // empty as well; an empty bias against a wider table would count as too short.
  auto& none = t.make<Int32Tensor>({1, 1, 6, 0});
  EXPECT_EQ(genTanhBiasFP16(none, empty), 0);
  expect_untouched(o0, "empty"), expect_untouched(o1, "empty");
}

// Tables too small for the rows or channels, and per-channel inputs shorter
// than the bias, are refused before anything is written.
TEST(Fp16ConvTables, ShortTablesAndInputsAreRefusedUntouched) {
  const uint32_t n = 20;
  Tensors t;
  auto& bias = halves_tensor<PlainFloat16Tensor>(t, fp16_values::noise(n, 3));
  struct K {
    uint32_t r0, d0, r1, d1;
  };
  // Each case is short in one respect: one bias row, one scale row, one bias channel too few, one
  // scale channel too few. The ops called first write two rows to both tables, so all four cases
  // must fail.
  for (K k : {K{1, n, 2, n}, K{2, n, 1, n}, K{2, n - 1, 2, n}, K{2, n, 2, n - 1}}) {
    auto &o0 = table(t, k.r0, k.d0), &o1 = table(t, k.r1, k.d1);
    zp_test::LogCapture log;
    EXPECT_EQ(genPreluParamsFP16(o0, o1, floats(t, {1}), bias), 2);
    EXPECT_EQ(genReluMinMaxParamsFP16<0>(o0, o1, floats(t, {1}), floats(t, {2}), bias), 2);
    EXPECT_EQ(genHardSwishParamsFP16(o0, o1, bias), 2);
    EXPECT_EQ(genHardSigmoidParamsFP16(o0, o1, bias, floats(t, {1}), floats(t, {2})), 2);
    EXPECT_TRUE(log.contains("a table holds fewer rows or channels than the op writes"));
    // These two ops write a single row per table, so one-row tables are large enough for them.
    // They are called just where a table lacks a channel; elsewhere they would succeed and disturb
    // the canaries.
    if (k.d0 < n || k.d1 < n) {
      EXPECT_EQ(genReluParamsFP16(o0, o1, bias), 2);
      EXPECT_EQ(genNopParamsFP16(o0, o1, bias), 2);
    }
    // One check after all the calls is enough, because a write by any of them would leave a word
    // that is not the canary.
    expect_untouched(o0, "short"), expect_untouched(o1, "short");
  }
  {
    // The three-row form needs three scale rows too.
    auto &o0 = table(t, 3, n), &o1 = table(t, 2, n);
    // The bias table's three rows select the three-row form, and the two scale rows are then too
    // few.
    EXPECT_EQ(genReluMinMaxParamsFP16<1>(o0, o1, floats(t, {1}), floats(t, {2}), bias), 2);
    expect_untouched(o0, "three"), expect_untouched(o1, "three");
  }
  auto &o0 = table(t, 1, n), &o1 = table(t, 1, n);
  auto& short_s = halves_tensor<PlainFloat16Tensor>(t, fp16_values::noise(n - 1, 4));
  EXPECT_EQ(genBatchNormReluParamsFP16(o0, o1, bias, short_s, bias), 2);
  EXPECT_EQ(genBatchNormReluParamsFP16(o0, o1, bias, bias, short_s), 2);
  auto &p0 = table(t, 2, n), &p1 = table(t, 2, n);
  // 19 slopes for 20 channels: neither one per channel nor a single value, so nothing can be
  // broadcast.
  EXPECT_EQ(genPreluParamsFP16(p0, p1, floats(t, std::vector<float>(n - 1, 1.0f)), bias), 2);
  expect_untouched(o0, "bn"), expect_untouched(o1, "bn"), expect_untouched(p0, "prelu"), expect_untouched(p1, "prelu");
}

// ---- the polynomial tables ----

struct PolyCase {
  char const* name;
  // The four polynomial ops share this signature, which lets one loop run them all.
  GraphStatus (*fn)(Int32Tensor&, PlainFloat16Tensor const&);
  // One coefficient pair per table row, so a, b and low must have the same length. The nibble of a
  // goes to bits 3..0 of the low half and that of b to bits 7..4.
  std::vector<double> a, b;
  std::vector<uint32_t> low;  // the words' low halves as listed for the stage
};

std::vector<PolyCase> poly_cases() {
  // Sigmoid and swish share these four rows and differ in the last pair, (1, 0) against (0, 1).
  // Both 1.0 and 0 have a zero nibble, so the two ops still end up with identical low halves.
  const std::vector<double> sa = {0.00068977851, 0.046268549, 0.27669725, 0.49999987};
  const std::vector<double> sb = {0.00028309370, 0.0, 0.24942455, 0.23845704};
  // Takes the vector by value, so appending the last coefficient leaves sa and sb intact for the
  // other case.
  auto with = [](std::vector<double> v, double x) {
    v.push_back(x);
    return v;
  };
  return {
      {"tanh", &genTanhBiasFP16, {0.011023052, 0.36914322, 1.1057557, 0, 1.0, -1.0},
       {0.0089717578, 0, 1.0836381, 0.96342372, 0, 0}, {0x03FD, 0x0700, 0x07A4, 0x0010, 0, 0}},
      {"gelu", &genGeluBiasFP16, {-0.0079827395, 0.10689884, 0.45310730, 0.50000038, 0},
       {0.0039346869, 0.71464715, 0.54956689, 0.38743296, 1.0}, {0x0375, 0x0796, 0x078E, 0x00E0, 0}},
      {"sigmoid", &genSigmoidBiasFP16, with(sa, 1.0), with(sb, 0), {0x0369, 0x0702, 0x0745, 0x007F, 0}},
      {"swish", &genSwishBiasFP16, with(sa, 0), with(sb, 1.0), {0x0369, 0x0702, 0x0745, 0x007F, 0}},
  };
}

// Bits 12..9 of a single-precision value, by scaling its mantissa.
uint32_t nib(double x) {
  const float f = float(x);
  // Zero has no leading mantissa bit to scale, so it is answered directly.
  if (f == 0.0f) return 0;
  int e = 0;
  const double m = std::frexp(std::fabs(double(f)), &e);  // [0.5, 1): 24 significant bits
  // The scaled mantissa is a 24-bit integer, and the mask drops its leading one to leave the
  // stored 23 bits. For 0.49999987 that is 0x7FFFFC, whose bits 12..9 are F, the last digit of
  // sigmoid's 0x007F. The sign plays no part.
  const uint64_t q = uint64_t(std::ldexp(m, 24)) & 0x7FFFFF;
  return uint32_t(q >> 9) & 0xF;
}

TEST(Fp16ConvTables, PolynomialRowsCarryTheCoefficientNibbles) {
  // The bits above the two nibbles, by row. They are the same for all four ops, and rows from the
  // fourth on have none.
  const uint32_t mode[6] = {0x0300, 0x0700, 0x0700, 0, 0, 0};
  for (PolyCase const& p : poly_cases()) {
    // Checks the listed words against the coefficients before any op runs. In gelu's first row,
    // 0x0375 is 0x0300 with b's nibble 7 and a's nibble 5.
    for (size_t r = 0; r < p.low.size(); ++r)
      EXPECT_EQ(mode[r] | nib(p.a[r]) | nib(p.b[r]) << 4, p.low[r]) << p.name << " row " << r;
    for (uint32_t d : {20u, 64u}) {
      Tensors t;
      const uint32_t rows = uint32_t(p.low.size());
      // The bias is longer than the table: D values are read.
      const std::vector<uint16_t> b = fp16_values::noise(d + 5, d);
      auto& bias = halves_tensor<PlainFloat16Tensor>(t, b);
      // The extra row must stay canary, which shows that the op stops at its own row count and
      // does not fill the table.
      auto& o = table(t, rows + 1, d);
      ASSERT_EQ(p.fn(o, bias), 0) << p.name;
      Words w;
      for (uint32_t c = 0; c < d; ++c)
        for (uint32_t r = 0; r < rows; ++r) w[{r, c}] = W(b[c], p.low[r]);
      expect_table(o, w, p.name);
    }
  }
}

TEST(Fp16ConvTables, PolynomialTablesRefuseAShortBiasOrTable) {
  for (PolyCase const& p : poly_cases()) {
    Tensors t;
    const uint32_t rows = uint32_t(p.low.size());
    auto& bias = halves_tensor<PlainFloat16Tensor>(t, fp16_values::noise(19, 2));
    // Enough rows but one channel more than the bias has values, so the bias is what falls short.
    auto& o = table(t, rows, 20);
    zp_test::LogCapture log;
    EXPECT_EQ(p.fn(o, bias), 2) << p.name;
    EXPECT_TRUE(log.contains("the bias holds fewer values than the table's channels")) << p.name;
    // Here the 19 channels match the bias exactly, which leaves the missing row as the sole reason
    // to refuse.
    auto& low = table(t, rows - 1, 19);
    EXPECT_EQ(p.fn(low, bias), 2) << p.name;
    expect_untouched(o, p.name), expect_untouched(low, p.name);
  }
}

// ---- through the exported interface ----

TEST(Fp16ConvTablesGraph, TanhAndReluMinMaxRunAsGraphOps) {
  OpRunner runner;
  // Finite because the same bias also feeds the folded min/max form below, whose expected words
  // come from sum16.
  const std::vector<uint16_t> b = finite_halves(40, 77);
  const OpTensor bias = fp16_values::halves_t("fe", {1, 1, 1, 40}, b);
  auto r = runner.run("genTanhBiasFP16@fi.fe", {bias}, fp16_values::out_t("fi", {1, 1, 6, 40}));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // The byte count is asserted before the loop, which copies words from computed offsets.
  ASSERT_EQ(r.elements.size(), 6u * 40 * 4);
  const uint32_t low[6] = {0x03FD, 0x0700, 0x07A4, 0x0010, 0, 0};
  for (uint32_t row = 0; row < 6; ++row)
    for (uint32_t c = 0; c < 40; ++c) {
      uint32_t w;
      std::memcpy(&w, &r.elements[4 * (row * 40 + c)], 4);
      ASSERT_EQ(w, W(b[c], low[row])) << row << " " << c;
    }
  // The scale table of the folded form (the second output).
  const std::vector<OpTensor> outs = {fp16_values::out_t("fi", {1, 1, 2, 40}), fp16_values::out_t("fi", {1, 1, 2, 40})};
  for (unsigned k : {0u, 1u}) {
    r = runner.run("genReluMinMaxParamsFP16@fi*2.t*2.fe", {fp16_values::float_t(-1.5f), fp16_values::float_t(6.0f), bias},
                   outs, k);
    ASSERT_EQ(r.status, 0);
    for (uint32_t c = 0; c < 40; ++c) {
      uint32_t w0, w1;
      std::memcpy(&w0, &r.elements[4 * c], 4);
      // Row 1 begins after the 40 words of row 0.
      std::memcpy(&w1, &r.elements[4 * (40 + c)], 4);
      if (k == 0) {
        // The minimum -1.5 is 0xBE00, so the value added to the bias is its negation 0x3E00, or
        // +1.5.
        EXPECT_EQ(w0, W(sum16(b[c], 0x3E00), 0x0200)) << c;
        EXPECT_EQ(w1, 0u);
      } else {
        // Here the minimum appears with its own sign, 0xBE00, next to the 1.0 in the low half; the
        // next row has the maximum 6.0 as 0x4600.
        EXPECT_EQ(w0, W(0xBE00, 0x3C00)) << c;
        EXPECT_EQ(w1, W(0x4600, 0)) << c;
      }
    }
  }
}

TEST(Fp16ConvTablesSignatures, TheNineteenSignatures) {
  // Each entry is the op's name, a space and the full signature. The two names can differ: the
  // _sarn rows are registered under the plain genNopWithScaleParamsFP16 and told apart by their
  // operand types.
  const char* const rows[] = {
      "q::genPreluParamsFP16 genPreluParamsFP16@fi*2.t.fe",
      "q::genReluMinMaxParamsFP16 genReluMinMaxParamsFP16@fi*2.t*2.fe",
      "q::genReluMinMaxParamsFP16^010 genReluMinMaxParamsFP16^010@fi*2.t*2.fe",
      "q::genHardSwishParamsFP16 genHardSwishParamsFP16@fi*2.fe",
      "q::genReluParamsFP16 genReluParamsFP16@fi*2.fe",
      "q::genNopParamsFP16 genNopParamsFP16@fi*2.fe",
      "q::genNopParamsFP16 genNopParamsFP16@fi*2.fg",
      "q::genNopWithScaleParamsFP16 genNopWithScaleParamsFP16@fi*2.fe.t",
      "q::genNopWithScaleParamsFP16 genNopWithScaleParamsFP16@fi*2.fg.t",
      "q::genNopWithScaleParamsFP16 genNopWithScaleParamsFP16_sarn@fi*2.fe*2",
      "q::genNopWithScaleParamsFP16 genNopWithScaleParamsFP16_sarn@fi*2.fg*2",
      "q::genNopWithScaleParamsFP16 genNopWithScaleParamsFP16_sarn@fi*2.Fe*2",
      "q::genNopWithScaleParamsFP16 genNopWithScaleParamsFP16_sarn@fi*2.Fg*2",
      "q::genBatchNormReluParamsFP16 genBatchNormReluParamsFP16@fi*2.fe*3",
      "q::genHardSigmoidParamsFP16 genHardSigmoidParamsFP16@fi*2.fe.t*2",
      "q::genTanhBiasFP16 genTanhBiasFP16@fi.fe",
      "q::genGeluBiasFP16 genGeluBiasFP16@fi.fe",
      "q::genSwishBiasFP16 genSwishBiasFP16@fi.fe",
      "q::genSigmoidBiasFP16 genSigmoidBiasFP16@fi.fe",
  };
  // Equality of sets: a signature added to or dropped from the implementation fails until this
  // list follows it, and the order of the list does not matter.
  EXPECT_EQ(registered_in("conv_prep/fp16_conv_tables.cpp"), row_set(rows));
}

}  // namespace
}  // namespace fp16_conv_tables_test
}  // namespace ops_int_test

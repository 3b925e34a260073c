// Float16 sine, cosine, arcsine and arctangent: every code against the
// test's model of the integer and float16 steps (written here from the
// method's description), the accuracy against double precision, the worked
// values, the mended domain inputs, and every signature as a one-op graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ops/unary/fp16_trig.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/ops/unary/fp16_method_models.h"
#include "tests/ops/unary/fp16_trig_model.h"

namespace ops_int_test {
namespace fp16_trig_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch
using fp16_models::add16;
using fp16_models::bitsf;
using fp16_models::mul16;
using namespace fp16_trig_model;

// Non-NaN codes must agree bit for bit, so +0 and -0 count as different. For a NaN in a, b must be
// a NaN too and a must have the quiet bit 0x200; sign and payload are left out of the comparison.
bool same16(uint16_t a, uint16_t b) { return nan16(a) ? nan16(b) && (a & 0x200) : a == b; }

// Linear interpolation over 32 equal segments of [0, 1]: A holds the arcsine at each left node and
// S the rise to the next one, each rounded to float16 on its own. The work is done on the
// magnitude, and the sign bit is put back at the end, so the result is odd in x.
uint16_t asin_model(uint16_t x) {
  uint16_t A[32], S[32];
  for (int i = 0; i < 32; ++i) {
    A[i] = round16(std::asin(i / 32.0));
    S[i] = round16(std::asin((i + 1) / 32.0) - std::asin(i / 32.0));
  }
  const uint16_t s = x & 0x8000, a = x & 0x7FFF;
  if (a > 0x7C00) return x | 0x200;
  if (a > 0x3C00) return 0x7E00;
  // For 0x3A10, which is 0.7578125, v is 24.25: segment 24 and fraction 0.25, giving A[24] + 0.25
  // S[24].
  const double v = value16(round16(32 * value16(a)));
  // An argument of exactly 1 gives v = 32, one past the last segment. The clamp keeps i at 31, f
  // becomes 1 and the sum A[31] + S[31] ends at the arcsine of 1.
  const int i = std::min(31, int(v));
  const uint16_t f = round16(v - i);
  return s | add16(A[i], mul16(f, S[i]));
}

// Magnitudes below 1 go straight into a quadratic. From 1 on, a reciprocal z is built first and
// the quadratic's value is subtracted from pi/2, by atan(a) = pi/2 - atan(1/a).
uint16_t atan_model(uint16_t x) {
  if (nan16(x)) return x | 0x200;
  const uint16_t a = x & 0x7FFF;
  const bool neg = (x & 0x8000) != 0;
  uint16_t z = a;
  if (a >= 0x3C00) {
    const uint32_t b = fp16_models::fbits(float(value16(a)));
    // The biased float32 exponent and the top 16 fraction bits of a. A float16 has only ten
    // fraction bits, so the shift by 7 drops nothing but zeros.
    const int e8 = (b >> 23) & 0xFF;
    const uint32_t u = (b >> 7) & 0xFFFF;
    const uint32_t y = uint32_t(cubic(kRecT, kRecS, u)) & 0xFFFF;
    // Counts the leading zeros of the 16-bit y; the bound of 16 ends the loop when y is zero.
    int zc = 0;
    while (zc < 16 && !(y & (0x8000u >> zc))) ++zc;
    const uint32_t n = (y << zc) & 0xFFFF;
    // F is the exponent field of the float16 reciprocal. For a from 2 up to 4, e8 is 128, so zc =
    // 2 gives F = 13, a z from 0.25 up to 0.5.
    const int F = 143 - e8 - zc;
    // A result below the normal range becomes zero rather than a subnormal, and infinity ends here
    // as well. Otherwise the leading one of n is dropped and ten bits are kept by truncation, not
    // rounding.
    z = F < 1 ? 0 : uint16_t((F << 10) | ((n >> 5) & 0x3FF));
  }
  // z is never negative, so comparing codes as integers orders the values. 0x3400 is 0.25, and
  // 0.25 itself still takes the lower quadratic.
  const bool hi = z > 0x3400;
  const uint16_t a2 = hi ? 0xB4E9 : 0xB005, a1 = hi ? 0x3C6A : 0x3C0C, a0 = hi ? 0xA204 : 0x8665;
  // Horner's scheme with a rounding to float16 after each product and each sum; evaluating it in
  // double would give other last bits.
  const uint16_t p = add16(mul16(add16(mul16(a2, z), a1), z), a0);
  const uint16_t r = a >= 0x3C00 ? round16(value16(0x3E48) - value16(p)) : p;
  // The sign is set, not flipped. For -0 the quadratic already yields the negative a0, 0x8665, so
  // both zeros end at the same code.
  return neg ? r | 0x8000 : r;
}

std::vector<uint16_t> all_codes() {
  std::vector<uint16_t> v(65536);
  for (uint32_t c = 0; c < 65536; ++c) v[c] = uint16_t(c);
  return v;
}

// ---- every code ------------------------------------------------------------------

TEST(Fp16Trig, EveryCodeOnBothLayoutsEqualsTheModel) {
  // The shape holds 8 x 64 x 128 = 65536 elements, so the element at index k carries code k and
  // the loops below can use k as index and input at once.
  const auto codes = all_codes();
  Tensors ts;
  auto& cx = ts.make<F16CroutonTensor>({1, 8, 64, 128});
  auto& co = ts.make<F16CroutonTensor>({1, 8, 64, 128});
  auto& fx = ts.make<PlainFloat16Tensor>({1, 8, 64, 128});
  auto& fo = ts.make<PlainFloat16Tensor>({1, 8, 64, 128});
  fill_blocks(cx, codes);
  std::memcpy(fx.raw_data(), codes.data(), 131072);
  struct Op {
    const char* name;
    std::function<int(F16CroutonTensor&, F16CroutonTensor const&)> crouton;
    std::function<int(PlainFloat16Tensor&, PlainFloat16Tensor const&)> flat;
    uint16_t (*model)(uint16_t);
  } ops[] = {
      {"sin", sin_cos_fp16_sarn<F16CroutonTensor, 0>, sin_cos_fp16_sarn<PlainFloat16Tensor, 0>, sin_model},
      {"cos", sin_cos_fp16_sarn<F16CroutonTensor, 1>, sin_cos_fp16_sarn<PlainFloat16Tensor, 1>, cos_model},
      {"asin", asin_fp16_opt<F16CroutonTensor>, nullptr, asin_model},
      {"atan", atan_fp16_opt<F16CroutonTensor>, atan_fp16_opt<PlainFloat16Tensor>, atan_model},
  };
  for (auto const& op : ops) {
    ASSERT_EQ(op.crouton(co, cx), 0) << op.name;
    const auto got = read_blocks(co);
    for (uint32_t k = 0; k < 65536; ++k)
      ASSERT_TRUE(same16(got[k], op.model(uint16_t(k))))
          << op.name << " " << std::hex << k << " got " << got[k] << " want " << op.model(uint16_t(k));
    // The arcsine has no flat form in the table; its null entry makes an empty function object,
    // which must not be called.
    if (!op.flat) continue;
    ASSERT_EQ(op.flat(fo, fx), 0) << op.name;
    auto const* po = static_cast<uint16_t const*>(fo.raw_data());
    // Flat results are held to the crouton results exactly, NaN sign and payload included, where
    // the comparison with the model leaves those bits open.
    for (uint32_t k = 0; k < 65536; ++k) ASSERT_EQ(po[k], got[k]) << op.name << " flat " << std::hex << k;
  }
}

TEST(Fp16Trig, TheStatedAccuracyAgainstDoublePrecision) {
  double worst_sin = 0, worst_cos = 0, worst_atan = 0;
  for (uint32_t k = 0; k < 65536; ++k) {
    const uint16_t x = uint16_t(k);
    if (nan16(x) || (x & 0x7FFF) == 0x7C00) continue;
    const double v = value16(x);
    // The sine and cosine bounds are claimed only up to pi; the largest code admitted is 0x4248,
    // 3.140625. Larger arguments leave fewer bits for the phase.
    if (std::fabs(v) <= M_PI) {
      worst_sin = std::max(worst_sin, std::fabs(value16(trisk::fp16_trig::sin_lane(x)) - std::sin(v)));
      worst_cos = std::max(worst_cos, std::fabs(value16(trisk::fp16_trig::cos_lane(x)) - std::cos(v)));
    }
    if (std::fabs(v) <= 32768) worst_atan = std::max(worst_atan, std::fabs(value16(trisk::fp16_trig::atan_lane(x)) - std::atan(v)));
  }
  EXPECT_LE(worst_sin, 0.0016);
  EXPECT_LE(worst_cos, 0.0016);
  // The method's own bound is 0.0013; each qf16 step rounded to float16 here
  // (fp16_arith.h) adds up to a unit more near atan(3.127), where pi/2 as
  // 1.5703125 already lies 0.0005 below.
  EXPECT_LE(worst_atan, 0.0016);
}

// ---- worked values and mended inputs ------------------------------------------

TEST(Fp16Trig, TheWorkedValuesAsStated) {
  using namespace trisk::fp16_trig;
  EXPECT_EQ(sin_lane(0x0000), 0x0800);  // 1/8192 from the final +1
  EXPECT_EQ(sin_lane(0x3E48), 0x3C00);  // sin(pi/2 as float16)
  EXPECT_NEAR(value16(sin_lane(0xBC00)), -0.8418, 0.0005);
  EXPECT_EQ(cos_lane(0x0000), 0x3C00);
  EXPECT_EQ(cos_lane(0x4248), 0xBC00);  // cos(pi as float16)
  // Cosine must be even in its bits, not just within a tolerance. The range ends at 0x7C00, so
  // both infinities are covered too.
  for (uint32_t k = 0; k <= 0x7C00; ++k) ASSERT_EQ(cos_lane(uint16_t(k | 0x8000)), cos_lane(uint16_t(k))) << k;
  // The phase of 1000 has few bits: about 0.7075 where sin is 0.8269.
  EXPECT_NEAR(value16(sin_lane(0x63D0)), 0.7075, 0.0005);
  EXPECT_EQ(asin_lane(0x0000), 0x0000);
  EXPECT_NEAR(value16(asin_lane(0x3C00)), 1.571, 0.0005);
  EXPECT_EQ(asin_lane(0xB800), 0xB830);  // -(A[16] + 0 S[16]) = -0.5234
  EXPECT_EQ(asin_lane(0x3A00), 0x3AC9);  // 32 x 0.75 = 24: A[24] + 0 S[24]
  EXPECT_GT(value16(asin_lane(0x3A10)), value16(0x3AC9));  // 0.7578: between A[24] and A[25]
  EXPECT_LT(value16(asin_lane(0x3A10)), value16(0x3B2C));
  EXPECT_EQ(atan_lane(0x0000), 0x8665);  // the lower quadratic's a0: -0.0000976
  EXPECT_EQ(atan_lane(0x8000), 0x8665);
  EXPECT_NEAR(value16(atan_lane(0x3C00)), 0.7856, 0.0005);
  EXPECT_NEAR(value16(atan_lane(0xC000)), -1.1074, 0.0005);
  EXPECT_NEAR(value16(atan_lane(0x63D0)), 1.5693, 0.0005);
}

TEST(Fp16Trig, ArgumentsOutsideTheDomainsGiveIeeeResults) {
  using namespace trisk::fp16_trig;
  // These are exact codes. A NaN argument keeps its sign and payload and gains the quiet bit, as
  // in 0xFD00 to 0xFF00, while an infinity or an arcsine argument beyond 1 gives the positive
  // 0x7E00 whatever its sign.
  struct Case {
    uint16_t (*fn)(uint16_t);
    uint16_t x, want;
  } cases[] = {
      {sin_lane, 0x7C00, 0x7E00}, {sin_lane, 0xFC00, 0x7E00}, {sin_lane, 0x7C01, 0x7E01}, {sin_lane, 0xFD00, 0xFF00},
      {cos_lane, 0x7C00, 0x7E00}, {cos_lane, 0xFC00, 0x7E00}, {cos_lane, 0x7E00, 0x7E00},
      {asin_lane, 0x3C01, 0x7E00}, {asin_lane, 0xBC01, 0x7E00}, {asin_lane, 0x7C00, 0x7E00},
      {asin_lane, 0xFC00, 0x7E00}, {asin_lane, 0x7C01, 0x7E01}, {asin_lane, 0x4000, 0x7E00},
      {atan_lane, 0x7C00, 0x3E48}, {atan_lane, 0xFC00, 0xBE48}, {atan_lane, 0x7C01, 0x7E01},
      {atan_lane, 0x7BFF, 0x3E48}, {atan_lane, 0xFBFF, 0xBE48},
  };
  for (auto const& c : cases) EXPECT_EQ(c.fn(c.x), c.want) << std::hex << c.x;
  // Every finite in-domain code keeps the method: nothing else became NaN.
  for (uint32_t k = 0; k < 65536; ++k) {
    const uint16_t x = uint16_t(k);
    if ((x & 0x7FFF) >= 0x7C00) continue;
    ASSERT_FALSE(nan16(sin_lane(x))) << k;
    ASSERT_FALSE(nan16(cos_lane(x))) << k;
    ASSERT_FALSE(nan16(atan_lane(x))) << k;
    // Above magnitude 1 the arcsine is meant to be NaN, so only codes up to 0x3C00 are asked for a
    // number.
    if ((x & 0x7FFF) <= 0x3C00) {
      ASSERT_FALSE(nan16(asin_lane(x))) << k;
    }
  }
}

// ---- registration and graphs ----------------------------------------------------

std::set<std::string> derived_rows() {
  // Each row is an operator name, a space and the signature. The arcsine has crouton rows only; it
  // and the arctangent use a separate .tcm name for the capitalised tags, while sine and cosine
  // keep one name for all four.
  return {"q::Sin_fp16 Sin_fp16@fe*2",           "q::Sin_fp16 Sin_fp16@Fe*2",
          "q::Sin_fp16 Sin_fp16@ce*2",           "q::Sin_fp16 Sin_fp16@Ce*2",
          "q::Cos_fp16 Cos_fp16@fe*2",           "q::Cos_fp16 Cos_fp16@Fe*2",
          "q::Cos_fp16 Cos_fp16@ce*2",           "q::Cos_fp16 Cos_fp16@Ce*2",
          "q::Asin.fp16 Asin.fp16@ce*2",         "q::Asin.fp16.tcm Asin.fp16.tcm@Ce*2",
          "q::Atan_fp16 Atan_fp16@fe*2",         "q::Atan_fp16.tcm Atan_fp16.tcm@Fe*2",
          "q::Atan_fp16 Atan_fp16@ce*2",         "q::Atan_fp16.tcm Atan_fp16.tcm@Ce*2"};
}

TEST(Fp16TrigSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  // The sets must be equal, so an extra registration fails as surely as a missing one.
  EXPECT_EQ(registered_in("unary/fp16_trig.cpp"), derived_rows());
}

TEST(Fp16TrigGraphs, EverySignatureRunsAndMatchesItsModel) {
  OpRunner runner;
  // Three rows: the min-rows walks take 3-row tiles, the arctangent 8-row ones.
  for (Dims d : {Dims{1, 5, 7, 40}, Dims{2, 3, 5, 33}}) {
    const auto x = noise(count(d), 71 + d[1]);
    for (auto const& row : derived_rows()) {
      const std::string sig = row.substr(row.find(' ') + 1);
      const std::string name = sig.substr(0, sig.find('@'));
      const auto tags = tags_of(sig);
      // Matching by prefix lets the .tcm names share a model. The last arm takes every other name,
      // so an operator added to the rows needs its own arm before it.
      uint16_t (*model)(uint16_t) = name.rfind("Sin", 0) == 0   ? sin_model
                                    : name.rfind("Cos", 0) == 0 ? cos_model
                                    : name.rfind("Asin", 0) == 0 ? asin_model
                                                                 : atan_model;
      // The first tag of a signature belongs to the output and the second to the input.
      const auto r = runner.run(sig, {halves_t(tags[1], d, x, is_crouton(tags[1]) ? std::vector<uint32_t>{0, 3, 1, 0} : std::vector<uint32_t>{})},
                                out_t(tags[0], d));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      const auto got = decode(r.elements);
      ASSERT_EQ(got.size(), x.size()) << sig;
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_TRUE(same16(got[i], model(x[i]))) << sig << " " << std::hex << x[i] << " got " << got[i] << " at " << std::dec << i << " d" << d[1];
    }
  }
}

}  // namespace
}  // namespace fp16_trig_test
}  // namespace ops_int_test

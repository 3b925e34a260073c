// Float16 exponential, logarithm, logit and activations: every code against
// the test's integer/single models of the methods (fp16_method_models.h) and
// per-lane models of the activations, the bounds against double precision,
// the edge lists, the mended inputs, the block forms' refusal of an output of
// other blocks, the crouton logarithm's tile fallback, the flat masked tail,
// and every signature as a one-op graph.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ops/common/fp16_exp_log.h"
#include "ops/unary/fp16_activations.h"
#include "ops/unary/fp16_exp_log.h"
#include "ops/unary/fp16_unary.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/ops/unary/fp16_method_models.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_exp_log_act_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch
using namespace fp16_models;

// Element k holds code k, so a test can use the index as the input. The counter is 32 bits wide
// because a 16-bit one would never reach 65536.
std::vector<uint16_t> all_codes() {
  std::vector<uint16_t> v(65536);
  for (uint32_t c = 0; c < 65536; ++c) v[c] = uint16_t(c);
  return v;
}
// Any NaN matches any other, whatever its payload. All else is compared by bits, so +0 and -0
// count as different.
bool same16(uint16_t a, uint16_t b) { return nan16(a) ? nan16(b) : a == b; }

// The activations lane by lane, on the models' float16 steps.
uint16_t max16(uint16_t x, uint16_t y) { return value16(x) > value16(y) ? x : y; }
// In max16 and min16 a NaN operand makes the comparison false and y is returned, as it is for
// equal values. The order of arguments therefore matters: max16(0, x) passes a NaN x on, while
// max16(x, 0) turns it into 0.
uint16_t min16(uint16_t x, uint16_t y) { return value16(x) < value16(y) ? x : y; }

uint16_t elu_model(uint16_t x, float a) {
  // One of the two parts is a zero for an ordinary x, so the sum at the end picks the branch. A
  // NaN lands in both, and the return line tests for it in pos.
  const uint16_t pos = max16(0, x), neg = min16(0, x);
  // The floor is -16.59375, where e^x is about 6e-8 and e - 1 already rounds to -1 in float16.
  // exp_single(0) is slightly below 1, so n is about -0.000037 · a and not 0 for a positive x,
  // which lowers small positive results.
  const float e = exp_single(max16(neg, 0xCC26));
  const uint16_t n = round16(float((e - 1.0f) * a));
  return nan16(pos) ? pos | 0x200 : add16(pos, n);
}
uint16_t gelu_model(uint16_t x) {
  if (nan16(x)) return x | 0x200;
  const float v = float(value16(x));
  // The grouping is part of the model: each product and sum rounds in single precision, and
  // another order could change the last bit of u.
  const float u = ((v * v) * (v * float(value16(0x29B9))) + v) * bitsf(0x3F4C422A);
  const uint16_t t = tanh16(round16(u));
  // 1 + t is rounded to float16, but the product with v / 2 is exact in double, so it is rounded
  // only once. Where 1 + t is 0 and v is -inf the product is NaN, which the next line maps to
  // 0x7E00.
  const double r = value16(add16(0x3C00, t)) * v * 0.5;
  return std::isnan(r) ? 0x7E00 : round16(r);
}
uint16_t hardsigmoid_model(uint16_t x, float alpha, float beta) {
  // alpha is rounded to float16 first while beta stays single: 0.2 becomes 0.19995117.
  const float y = float(value16(x)) * float(value16(round16(alpha))) + beta;
  const uint16_t q = std::isnan(y) ? 0x7E00 : round16(y);
  // With q as the first argument a NaN falls to 0, so unlike elu_model and gelu_model a NaN input
  // does not come out as NaN.
  return min16(max16(q, 0), 0x3C00);
}
uint16_t hardswish_model(uint16_t x) {
  if (nan16(x)) return x | 0x200;
  // The gate is x + 3 held between 0 and 6. It is 0 for -inf, and the product of -inf and 0 is why
  // the result is tested for NaN.
  const uint16_t gate = min16(max16(add16(x, 0x4200), 0), 0x4600);
  const double r = value16(mul16(x, 0x3155)) * value16(gate);
  return std::isnan(r) ? 0x7E00 : round16(r);
}
uint16_t prelu_model(uint16_t x, uint16_t s, bool general) {
  // The forms differ at zero and NaN. The general one multiplies only what is below 0 and hands on
  // -0 and NaN unchanged; the other multiplies whatever is not above 0, so zeros and NaN go
  // through mul16.
  const bool neg = general ? value16(x) < 0 : !(value16(x) > 0);
  return neg ? mul16(x, s) : x;
}

// ---- methods ------------------------------------------------------------------

TEST(Fp16ExpLog, EveryCodeThroughExpLogAndLogitEqualsTheModels) {
  const auto codes = all_codes();
  Tensors ts;
  // 8 · 64 · 128 is 65536, one element for each code. The same output tensor serves exp and then
  // log, so it is read back before the next call.
  auto& cx = ts.make<F16CroutonTensor>({1, 8, 64, 128});
  auto& co = ts.make<F16CroutonTensor>({1, 8, 64, 128});
  fill_blocks(cx, codes);
  ASSERT_EQ((fp16_exp<F16CroutonTensor, F16CroutonTensor>(co, cx)), 0);
  auto got = read_blocks(co);
  for (uint32_t k = 0; k < 65536; ++k) ASSERT_EQ(got[k], exp16(uint16_t(k))) << "exp " << std::hex << k;
  ASSERT_EQ(fp16_log(co, cx), 0);
  got = read_blocks(co);
  for (uint32_t k = 0; k < 65536; ++k) ASSERT_EQ(got[k], ln16(uint16_t(k))) << "ln " << std::hex << k;
  auto& fx = ts.make<PlainFloat16Tensor>({1, 8, 64, 128});
  auto& fo = ts.make<PlainFloat16Tensor>({1, 8, 64, 128});
  std::memcpy(fx.raw_data(), codes.data(), 131072);
  ASSERT_EQ(fp16_log(fo, fx), 0);
  auto const* po = static_cast<uint16_t const*>(fo.raw_data());
  for (uint32_t k = 0; k < 65536; ++k) ASSERT_EQ(po[k], ln16(uint16_t(k))) << "flat ln " << std::hex << k;
  auto& eps = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // At 1e-6 the upper limit 1 - e rounds to 1.0, since float16 steps just below 1 are 2^-11. A
  // code of 1 or more then gives q = 0, ln16(q) = -inf and a logit of +inf.
  for (float e : {0.01f, 0.25f, 1e-6f}) {
    *static_cast<float*>(eps.raw_data()) = e;
    ASSERT_EQ(fp16_logit(fo, fx, eps), 0);
    const uint16_t lo = round16(e), hi = round16(1.0f - e);
    for (uint32_t k = 0; k < 65536; ++k) {
      // A NaN code fails the first comparison and becomes lo, so its expected logit is the one of
      // the lower limit.
      const uint16_t p = min16(max16(uint16_t(k), lo), hi);
      const uint16_t q = round16(1.0 - value16(p));
      // Both logarithms are already rounded to float16 before they are subtracted, and the
      // difference is rounded again.
      const uint16_t want = round16(value16(ln16(p)) - value16(ln16(q)));
      ASSERT_EQ(po[k], want) << "logit " << e << " " << std::hex << k;
    }
  }
}

TEST(Fp16ExpLog, TheBoundsAgainstDoublePrecision) {
  for (uint32_t k = 0; k < 65536; ++k) {
    const uint16_t x = uint16_t(k);
    if (nan16(x)) continue;
    const double v = value16(x);
    // e^11 is about 59874 and still fits float16, whose largest finite value is 65504.
    if (std::fabs(v) <= 11) {
      // The true value is rounded to float16 as well, so the bound measures the method and not the
      // format.
      const double want = value16(round16(std::exp(v)));
      const double got = value16(exp16(x));
      // 0.2 %, or one unit of a subnormal result.
      EXPECT_LE(std::fabs(got - want), std::max(0.002 * want, std::ldexp(1.0, -24))) << std::hex << k;
    }
    if (v > 0 && std::isfinite(v)) {
      const double want = std::log(v), got = value16(ln16(x));
      const double ulp = std::ldexp(1.0, std::max(std::ilogb(want == 0 ? 1e-8 : want), -14) - 10);
      EXPECT_LE(std::fabs(got - want), 2 * ulp + 1e-12) << std::hex << k;
    }
  }
}

TEST(Fp16ExpLog, TheEdgeListsAndTheMendedInputs) {
  struct E {
    uint16_t x, want;
  };
  // The list brackets both ends of the range: 11 still gives a finite code, while 11.1015625 gives
  // about 66275 and so infinity. At -16 the result is 1.9 units of 2^-24, rounded to 0x0002, and
  // at -17.40625 it is under half a unit and becomes 0.
  const E exps[] = {{0x0000, 0x3C00}, {0x8000, 0x3C00}, {0x3C00, round16(2.71875)}, {0xBC00, round16(0.36792)},
                    {0x4900, round16(22032)}, {0x4980, round16(59872)}, {0x498D, 0x7C00}, {0xCC00, 0x0002},
                    {0xCC5A, 0x0000}, {0x7C00, 0x7C00}, {0xFC00, 0x0000}, {0x7BFF, 0x7C00}, {0xFBFF, 0x0000}};
  for (auto const& e : exps) EXPECT_EQ(exp16(e.x), e.want) << std::hex << e.x;
  // Below 1.0 a single-precision step is 2^-24, and 626 of them are 0.0000373. That is far less
  // than half a float16 step, so exp16(0) is still 0x3C00.
  EXPECT_EQ(exp_single(0), bitsf(0x3F800000 - 626));  // 0.99996269
  const E lns[] = {{0x3C00, 0x0000}, {0x4000, 0x398C}, {0x0001, round16(-16.640625)}, {0x0000, 0xFC00},
                   {0x8000, 0xFC00}, {0xBC00, 0x7E00}, {0xFC00, 0x7E00}, {0x7C00, 0x7C00}};
  for (auto const& e : lns) EXPECT_EQ(ln16(e.x), e.want) << std::hex << e.x;
  // NaN stays NaN, quiet, through both ops.
  Tensors ts;
  auto& x = ts.make<F16CroutonTensor>({1, 1, 2, 8});
  auto& out = ts.make<F16CroutonTensor>({1, 1, 2, 8});
  // Sixteen codes for the sixteen elements of 1x1x2x8; the indices checked below refer to this
  // order.
  const std::vector<uint16_t> v = {0x7C01, 0xFE00, 0x0000, 0x8000, 0xBC00, 0x7C00, 0xFC00, 0x4000,
                                   0x5A00, 0xD5A0, 0x558C, 0xD58C, 0x7E55, 0x3C00, 0x0001, 0xCC00};
  fill_blocks(x, v);
  ASSERT_EQ((fp16_exp<F16CroutonTensor, F16CroutonTensor>(out, x)), 0);
  auto got = read_blocks(out);
  // The quiet bit 0x200 is set and the payload bit kept: 0x7C01 becomes 0x7E01.
  EXPECT_EQ(got[0], 0x7E01);
  EXPECT_EQ(got[1], 0xFE00);
  EXPECT_EQ(got[8], 0x7C00);   // exp(200)
  EXPECT_EQ(got[9], 0x0000);   // exp(-90)
  // The ninety and the two 88.75 cases lie beyond the single range as well, whose largest finite
  // value is about e^88.72, so the step before the rounding to float16 has to saturate too.
  EXPECT_EQ(got[10], 0x7C00);  // exp(88.75)
  EXPECT_EQ(got[11], 0x0000);  // exp(-88.75)
  ASSERT_EQ(fp16_log(out, x), 0);
  got = read_blocks(out);
  EXPECT_EQ(got[0], 0x7E01);
  EXPECT_EQ(got[2], 0xFC00);
  EXPECT_EQ(got[3], 0xFC00);
  EXPECT_EQ(got[4], 0x7E00);
  EXPECT_EQ(got[5], 0x7C00);
  EXPECT_EQ(got[6], 0x7E00);
  // Logit with eps 0.01 at 0, 1 and 0.5.
  auto& fx = ts.make<PlainFloat16Tensor>({1, 1, 1, 3});
  auto& fo = ts.make<PlainFloat16Tensor>({1, 1, 1, 3});
  auto& eps = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(eps.raw_data()) = 0.01f;
  const uint16_t lx[] = {0x0000, 0x3C00, 0x3800};
  std::memcpy(fx.raw_data(), lx, 6);
  ASSERT_EQ(fp16_logit(fo, fx, eps), 0);
  auto const* lo = static_cast<uint16_t const*>(fo.raw_data());
  EXPECT_NEAR(value16(lo[0]), -4.595, 0.01);
  // 0.99023 gives ln(0.99023 / 0.00977), about 4.619, which is why this tolerance is wider than
  // the one for the lower limit.
  EXPECT_NEAR(value16(lo[1]), 4.595, 0.03);  // hi = float16(0.99) = 0.99023
  // At 0.5 both logarithms have the same argument, so they cancel to an exact +0.
  EXPECT_EQ(lo[2], 0);
}

// The method on single-precision arguments (the later float16 ops' road):
// within 0.2 % of e^x in the single range, what e^x is beyond it.
TEST(Fp16ExpMethod, SingleArgumentsInAndBeyondTheRange) {
  for (float d : {-87.0f, -60.5f, -20.0f, -1.0f, 0.0f, 0.75f, 30.0f, 88.0f}) {
    const double want = std::exp(double(d));
    EXPECT_NEAR(trisk::fp16_methods::exp_of_single(d), want, 0.002 * want) << d;
  }
  for (float d : {88.75f, 100.0f, 1e30f, INFINITY}) EXPECT_EQ(trisk::fp16_methods::exp_of_single(d), INFINITY) << d;
  // The bits are compared so that -0 would fail. e^-88.5 is about 3.7e-39, which single precision
  // could hold as a subnormal, yet +0 is expected.
  for (float d : {-88.5f, -88.75f, -100.0f, -1e30f, -INFINITY})
    EXPECT_EQ(fbits(trisk::fp16_methods::exp_of_single(d)), 0u) << d;
  EXPECT_TRUE(std::isnan(trisk::fp16_methods::exp_of_single(NAN)));
}

TEST(Fp16Exp, AnOddWidthWritesZeroIntoThePartnerColumn) {
  Tensors ts;
  auto& x = ts.make<F16CroutonTensor>({1, 2, 3, 40});
  auto& out = ts.make<F16CroutonTensor>({1, 2, 3, 40});
  const auto v = noise(240, 9);
  fill_blocks(x, v);
  // A pattern other than 0 goes in first, so a partner column that was never written shows up as
  // 0x5B5B.
  for (unsigned i = 0; i < out.blocktab_len(); ++i) std::memset(*out.blocktab_at(i), 0x5B, 2048);
  ASSERT_EQ((fp16_exp<F16CroutonTensor, F16CroutonTensor>(out, x)), 0);
  const auto got = read_blocks(out);
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], exp16(v[i])) << i;
  for (unsigned blk = 0; blk < 2; ++blk) {  // both depth groups
    auto const* b = static_cast<uint16_t const*>(*out.blocktab_at(blk));
    // A row is 128 halves and a pair of columns 64 with the two interleaved. Offset 64 is the pair
    // of columns 2 and 3, and the odd places 2 · c + 1 belong to column 3, which lies outside
    // width 3.
    for (unsigned h = 0; h < 2; ++h)
      for (unsigned c = 0; c < 32; ++c) EXPECT_EQ(b[128 * h + 64 + 2 * c + 1], 0) << blk << " " << h << " " << c;
  }
}

TEST(Fp16Log, UnequalStartOffsetsTakeTheTilesWithTheDebugLine) {
  OpRunner runner;
  const Dims d = {1, 5, 7, 40};
  const auto x = noise(count(d), 21);
  std::vector<uint16_t> want;
  for (auto h : x) want.push_back(ln16(h));
  for (std::string sig : {"fp16_log@ce*2", "fp16_log@Ce*2"}) {
    for (int padded = 0; padded < 2; ++padded) {
      // A fresh capture for each run, so the line of a padded run can't be counted for an unpadded
      // one.
      zp_test::LogCapture log(11);
      OpTensor out;
      out.tag = sig.substr(sig.find('@') + 1, 2);
      out.dims = d;
      // Only the input gets the padding {0, 3, 1, 0}, which makes its start differ from the
      // output's. The values must be the same on both roads; the debug line alone tells which one
      // ran.
      const auto r = runner.run(sig, {halves_t(out.tag, d, x, padded ? std::vector<uint32_t>{0, 3, 1, 0} : std::vector<uint32_t>{})}, out);
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(decode(r.elements), want) << sig << " " << padded;
      EXPECT_EQ(log.contains("crouton mismatch! fall back to tile impl"), padded == 1) << sig;
    }
  }
}

TEST(Fp16Log, AFlatLogOfAHundredElementsLeavesByte200On) {
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 1, 1, 100});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 100});
  const auto v = noise(100, 4);
  std::memcpy(x.raw_data(), v.data(), 200);
  // 200 bytes are one 128-byte vector and 72 bytes of a second, so the last store has to be a
  // partial one.
  ASSERT_EQ(fp16_log(out, x), 0);
  auto const* po = static_cast<uint16_t const*>(out.raw_data());
  for (unsigned i = 0; i < 100; ++i) EXPECT_EQ(po[i], ln16(v[i])) << i;
  auto const* after = after_storage(out);
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after[k], kCanary) << k;
}

TEST(Fp16BlockForms, AnOutputOfOtherBlocksOrCountIsRefused) {
  Tensors ts;
  auto& x = ts.make<F16CroutonTensor>({1, 8, 8, 32});
  auto& small = ts.make<F16CroutonTensor>({1, 8, 4, 32});
  auto& slope = ts.make<PlainFloat16Tensor>({1, 1, 1, 32});
  // t is given no value, as the refusal must not depend on the scalar operands.
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  zp_test::LogCapture log(1);
  EXPECT_EQ(fp16_log(small, x), 2);
  EXPECT_EQ((fp16_exp<F16CroutonTensor, F16CroutonTensor>(small, x)), 2);
  EXPECT_EQ(fp16_gelu(small, x), 2);
  EXPECT_EQ(hardswish_fp16(small, x), 2);
  EXPECT_EQ(relu_minmax_fp16(small, x, t, t), 2);
  EXPECT_EQ(Hardsigmoid_fp16_impl(small, x, t, t), 2);
  EXPECT_EQ(prelu_crouton_scalar(small, x, slope), 2);
  EXPECT_EQ((prelu_crouton_depth<F16CroutonTensor, PlainFloat16Tensor, true>(small, x, slope)), 2);
  // One look after all eight calls is enough, because they share the same output and none may have
  // written to it.
  EXPECT_TRUE(blocks_untouched(small));
  EXPECT_TRUE(log.contains("fp16_log: output blocks 1x8x4x32 are not the input's 1x8x8x32"));
  auto& fx = ts.make<PlainFloat16Tensor>({1, 1, 1, 100});
  // One element short of the input is enough for a refusal by the flat forms.
  auto& fo = ts.make<PlainFloat16Tensor>({1, 1, 1, 99});
  EXPECT_EQ(fp16_log(fo, fx), 2);
  EXPECT_EQ(fp16_logit(fo, fx, t), 2);
  EXPECT_EQ(Hardsigmoid_fp16_impl(fo, fx, t, t), 2);
  EXPECT_EQ(relu_minmax_fp16_flat(fo, fx, t, t), 2);
  EXPECT_TRUE(untouched(fo));
}

// ---- activations ------------------------------------------------------------

TEST(Fp16Activations, EveryCodeThroughTheActivationsEqualsTheModels) {
  const auto codes = all_codes();
  Tensors ts;
  auto& x = ts.make<F16CroutonTensor>({1, 8, 64, 128});
  auto& out = ts.make<F16CroutonTensor>({1, 8, 64, 128});
  fill_blocks(x, codes);
  // Reads whatever out holds at the moment, so it has to be called straight after the op it checks
  // and before the next op overwrites the blocks.
  auto check = [&](const char* what, std::function<uint16_t(uint16_t)> const& model) {
    const auto got = read_blocks(out);
    // same16 lets a NaN differ in its payload here, unlike the bit-for-bit checks of exp, log and
    // logit above.
    for (uint32_t k = 0; k < 65536; ++k) ASSERT_TRUE(same16(got[k], model(uint16_t(k)))) << what << " " << std::hex << k << " got " << got[k] << " want " << model(uint16_t(k));
  };
  auto& alpha = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  for (float a : {1.0f, 0.3f}) {
    *static_cast<float*>(alpha.raw_data()) = a;
    ASSERT_EQ(fp16_elu(out, x, alpha), 0);
    check("elu", [a](uint16_t v) { return elu_model(v, a); });
  }
  ASSERT_EQ(fp16_gelu(out, x), 0);
  check("gelu", gelu_model);
  auto& al = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& be = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(al.raw_data()) = 0.2f;
  *static_cast<float*>(be.raw_data()) = 0.5f;
  ASSERT_EQ(Hardsigmoid_fp16_impl(out, x, al, be), 0);
  check("hardsigmoid", [](uint16_t v) { return hardsigmoid_model(v, 0.2f, 0.5f); });
  ASSERT_EQ(hardswish_fp16(out, x), 0);
  check("hardswish", hardswish_model);
  *static_cast<float*>(al.raw_data()) = 0.0f;
  *static_cast<float*>(be.raw_data()) = 6.0f;
  ASSERT_EQ(relu_minmax_fp16(out, x, al, be), 0);
  // The limits are 0 and 6, and a NaN comes out as 0 because it stands first in max16.
  check("relu", [](uint16_t v) { return min16(max16(v, 0), 0x4600); });
  auto& s = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  *static_cast<uint16_t*>(s.raw_data()) = 0x3266;  // 0.2
  ASSERT_EQ(prelu_crouton_scalar(out, x, s), 0);
  check("prelu scalar", [](uint16_t v) { return prelu_model(v, 0x3266, false); });
}

// These lines test the models and not the ops. The ops are compared with the models code by code,
// so the real numbers here keep the models themselves tied to the functions.
TEST(Fp16Activations, TheEdgeLists) {
  EXPECT_NEAR(value16(elu_model(0xBC00, 1)), -0.6323, 5e-4);
  EXPECT_EQ(elu_model(0xCD00, 1), 0xBC00);  // -20: the clamp
  EXPECT_EQ(elu_model(0x3C00, 1), 0x3C00);
  // 0.001 (0x1419, 0.0010004) comes out low: 0.00096321.
  EXPECT_NEAR(value16(elu_model(0x1419, 1)), 0.00096273, 1e-6);
  EXPECT_NEAR(value16(elu_model(0x2E66, 1)), 0.09998, 1e-4);
  EXPECT_EQ(gelu_model(0), 0);
  EXPECT_EQ(gelu_model(0x5640), 0x5640);  // 100
  // For -100 the factor 1 + t is 0 and the product is -0. Comparing values accepts that, where
  // comparing codes with 0 would not.
  EXPECT_EQ(value16(gelu_model(0xD640)), 0.0);
  // 3 · 0.19995117 is 0.59985, so -3 gives -0.09985 before the clamp and 3 gives 1.09985, one
  // beyond each limit.
  EXPECT_EQ(hardsigmoid_model(0xC200, 0.2f, 0.5f), 0);
  EXPECT_EQ(hardsigmoid_model(0, 0.2f, 0.5f), 0x3800);
  EXPECT_EQ(hardsigmoid_model(0x4200, 0.2f, 0.5f), 0x3C00);
  EXPECT_EQ(value16(hardswish_model(0xC200)), 0.0);
  // 3 · 0.16662598 is 0.49987793, midway between 0.49975586 and 0.5, and rounds to 0.5; times the
  // gate 6 that is exactly 3.
  EXPECT_EQ(hardswish_model(0x4200), 0x4200);
  EXPECT_EQ(hardswish_model(0x4600), 0x4600);
  // The two tanh forms meet at |u| = 0.25.
  EXPECT_NEAR(value16(tanh16(0x33FF)), std::tanh(value16(0x33FF)), 2e-3);
  EXPECT_NEAR(value16(tanh16(0x3400)), std::tanh(0.25), 2e-3);
  // Every seventh code from 0 up to the last finite one, so subnormals and both tanh forms are
  // sampled.
  for (uint32_t k = 0; k < 0x7C00; k += 7) EXPECT_NEAR(value16(tanh16(uint16_t(k))), std::tanh(value16(uint16_t(k))), 2e-3) << k;
}

TEST(Fp16PRelu, TheGeneralFormBroadcastsItsSlopeAndKeepsMinusZero) {
  Tensors ts;
  const Dims d = {1, 5, 7, 40};
  const auto v = noise(count(d), 31);
  // One slope for everything, one for each channel, one for each element, and one for each row.
  for (Dims sd : {Dims{1, 1, 1, 1}, Dims{1, 1, 1, 40}, Dims{1, 5, 7, 40}, Dims{1, 5, 1, 1}}) {
    auto& x = ts.make<F16CroutonTensor>(d);
    auto& out = ts.make<F16CroutonTensor>(d);
    auto& slope = ts.make<F16CroutonTensor>(sd);
    auto sv = noise(count(sd), 32);
    fill_blocks(x, v);
    fill_blocks(slope, sv);
    ASSERT_EQ(prelu_crouton_fp16_impl_glue(out, x, slope), 0);
    const auto got = read_blocks(out);
    uint32_t i = 0;
    for (uint32_t h = 0; h < 5; ++h)
      for (uint32_t w = 0; w < 7; ++w)
        for (uint32_t c = 0; c < 40; ++c, ++i) {
          // The row-major index into the slope, with a dimension of size 1 held at 0. For 1x5x1x1
          // it reduces to h, and for 1x1x1x40 to c.
          const uint32_t j = ((sd[1] == 1 ? 0 : h) * sd[2] + (sd[2] == 1 ? 0 : w)) * sd[3] + (sd[3] == 1 ? 0 : c);
          ASSERT_TRUE(same16(got[i], prelu_model(v[i], sv[j], true)))
              << sd[1] << "x" << sd[2] << "x" << sd[3] << " " << i << std::hex << " x " << v[i] << " s " << sv[j] << " got " << got[i];
        }
  }
  EXPECT_EQ(prelu_model(0x8000, 0x3C00, true), 0x8000);
  auto& x = ts.make<F16CroutonTensor>(d);
  auto& out = ts.make<F16CroutonTensor>(d);
  // Height 2 is neither 1 nor the input's 5, so it can't be broadcast.
  auto& bad = ts.make<F16CroutonTensor>({1, 2, 1, 1});
  EXPECT_EQ(prelu_crouton_fp16_impl_glue(out, x, bad), 2);
}

TEST(Fp16PRelu, ThePerChannelFormOverBatches) {
  Tensors ts;
  // Two batches of nine rows, so the walk crosses an eight-row block and then a batch, and the 40
  // channels cross a depth group of 32.
  const Dims d = {2, 9, 5, 40};
  const auto v = noise(count(d), 41);
  auto& x = ts.make<F16CroutonTensor>(d);
  auto& out = ts.make<F16CroutonTensor>(d);
  auto& slope = ts.make<PlainFloat16Tensor>({1, 1, 1, 40});
  const auto sv = noise(40, 42);
  std::memcpy(slope.raw_data(), sv.data(), 80);
  fill_blocks(x, v);
  ASSERT_EQ((prelu_crouton_depth<F16CroutonTensor, PlainFloat16Tensor, true>(out, x, slope)), 0);
  const auto got = read_blocks(out);
  // Depth is the innermost dimension, so i % 40 is the channel in any batch, row or column.
  for (size_t i = 0; i < v.size(); ++i)
    ASSERT_TRUE(same16(got[i], prelu_model(v[i], sv[i % 40], false)))
        << i << std::hex << " x " << v[i] << " s " << sv[i % 40] << " got " << got[i];
  EXPECT_EQ(prelu_model(0x8000, 0x3C00, false), 0x8000);  // -0 x s
}

TEST(Fp16Gelu, TheFallbackInDoubleWarnsAtEveryRun) {
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 2, 3, 50});
  auto& out = ts.make<PlainFloat16Tensor>({1, 2, 3, 50});
  const auto v = noise(300, 51);
  std::memcpy(x.raw_data(), v.data(), 600);
  for (int run = 0; run < 2; ++run) {
    // Made anew inside the loop: the second run has to log the warning itself and can't pass on
    // the first one's.
    zp_test::LogCapture log(1);
    ASSERT_EQ(fp16_gelu_fallback<Tensor>(out, x), 0);
    EXPECT_TRUE(log.contains("FP16 gelu using slow path!!"));
  }
  auto const* po = static_cast<uint16_t const*>(out.raw_data());
  for (unsigned i = 0; i < 300; ++i) {
    const double xv = value16(v[i]);
    // The exact erf form, not the tanh form of gelu_model. The check rounds it to single and then
    // to float16, and for -inf it is NaN, since the factor 1 + erf is 0.
    const double y = xv * 0.5 * (1 + std::erf(xv / std::sqrt(2.0)));
    ASSERT_TRUE(std::isnan(y) ? nan16(po[i]) : po[i] == round16(float(y))) << std::hex << v[i];
  }
}

TEST(Fp16Activations, TheDebugLinesAtLevelEleven) {
  Tensors ts;
  auto& x = ts.make<F16CroutonTensor>({1, 3, 5, 40});
  auto& out = ts.make<F16CroutonTensor>({1, 3, 5, 40});
  auto& fx = ts.make<PlainFloat16Tensor>({1, 3, 5, 40});
  auto& fo = ts.make<PlainFloat16Tensor>({1, 3, 5, 40});
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(t.raw_data()) = 0.1f;
  {
    // The capture at level 10 ends with its block, so it is gone before the one at level 11
    // starts.
    zp_test::LogCapture quiet(10);
    ASSERT_EQ(fp16_gelu(out, x), 0);
    ASSERT_EQ(fp16_logit(fo, fx, t), 0);
    EXPECT_FALSE(quiet.contains("execute..."));
    EXPECT_FALSE(quiet.contains("optimized fp16 logit impl"));
  }
  zp_test::LogCapture log(11);
  ASSERT_EQ(fp16_gelu(out, x), 0);
  ASSERT_EQ(hardswish_fp16(out, x), 0);
  ASSERT_EQ(relu_minmax_fp16(out, x, t, t), 0);
  ASSERT_EQ(Hardsigmoid_fp16_impl(fo, fx, t, t), 0);
  ASSERT_EQ(fp16_logit(fo, fx, t), 0);
  EXPECT_TRUE(log.contains("gelu execute... dims=(1x3x5x40)"));
  EXPECT_TRUE(log.contains("hardswish execute... dims=(1x3x5x40)"));
  EXPECT_TRUE(log.contains("reluxy execute... dims=(1x3x5x40)"));
  // The line spells out the function with its parameter and tensor types, so a change to that
  // signature changes the text expected here.
  EXPECT_TRUE(log.contains("int Hardsigmoid_fp16_impl(Ttype &, const Ttype &, const Tensor &, const Tensor &) [Ttype = "
                           "ConcreteTensor<Tdefs::PlainFloat16>], dims=1x3x5x40"));
  EXPECT_TRUE(log.contains("optimized fp16 logit impl (int fp16_logit(Ttype &, const Ttype &, const Tensor &) [Ttype = "
                           "ConcreteTensor<Tdefs::PlainFloat16>])"));
}

TEST(Fp16IsInfForms, AnInputThatDoesNotCoverTheOutputIsRefused) {
  Tensors ts;
  auto& x = ts.make<F16CroutonTensor>({1, 2, 3, 32});
  // The output has three rows and the input two, so the third would have no source.
  auto& out = ts.make<QUint8CroutonTensor>({1, 3, 3, 32}, 0, 1.0f);
  auto& f = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(f.raw_data()) = 1.0f;
  // The blocks are filled before the calls so that blocks_untouched has a known pattern to look
  // for.
  for (unsigned i = 0; i < out.blocktab_len(); ++i) std::memset(*out.blocktab_at(i), kCanary, 2048);
  zp_test::LogCapture log(1);
  EXPECT_EQ(isinf_impl(out, x, f, f), 2);
  EXPECT_EQ(isinf_opt(out, x, f, f), 2);
  EXPECT_TRUE(log.contains("IsInf.ref: the input 1x2x3x32 does not cover the output's 1x3x3x32"));
  EXPECT_TRUE(log.contains("IsInf.opt: the input 1x2x3x32 does not cover the output's 1x3x3x32"));
  EXPECT_TRUE(blocks_untouched(out));
}

// ---- graphs -------------------------------------------------------------------

std::set<std::string> derived_rows() {
  // Each entry is the name, one space and the signature. The graph test cuts at that space, so the
  // format has to hold for new rows too.
  return {"q::ElementWiseExp.fp16 ElementWiseExp.fp16@ce*2",
          "q::ElementWiseExp.fp16.tcm ElementWiseExp.fp16.tcm@Ce*2",
          "q::fp16_log fp16_log@ce*2",
          "q::fp16_log fp16_log@Ce*2",
          "q::fp16_log fp16_log@fe*2",
          "q::fp16_log fp16_log@Fe*2",
          "q::Logit_fp16 Logit_fp16@fe*2.t",
          "q::Elu.fp16 Elu.fp16@fe*2.ff",
          "q::Elu.fp16.tcm Elu.fp16.tcm@Fe*2.ff",
          "q::Elu.fp16 Elu.fp16@ce*2.ff",
          "q::Elu.fp16.tcm Elu.fp16.tcm@Ce*2.ff",
          "q::Gelu.fp16 Gelu.fp16@ce*2",
          "q::Gelu.fp16.tcm Gelu.fp16.tcm@Ce*2",
          "q::Gelu.fp16 Gelu.fp16@t*2",
          "q::Gelu.fp16.tcm Gelu.fp16.tcm@t*2",
          "q::Hardsigmoid_fp16 Hardsigmoid_fp16@ce*2.t*2",
          "q::Hardsigmoid_fp16 Hardsigmoid_fp16@Ce*2.t*2",
          "q::Hardsigmoid_fp16 Hardsigmoid_fp16@fe*2.t*2",
          "q::Hardsigmoid_fp16 Hardsigmoid_fp16@Fe*2.t*2",
          "q::Hardswish.fp16 Hardswish.fp16@ce*2",
          "q::Hardswish.fp16.tcm Hardswish.fp16.tcm@Ce*2",
          "q::ReluMinMax.fp16 ReluMinMax.fp16@ce*2.t*2",
          "q::ReluMinMax.fp16.tcm ReluMinMax.fp16.tcm@Ce*2.t*2",
          "q::ReluMinMax.fp16 ReluMinMax.fp16@fe*2.t*2",
          "q::ReluMinMax.fp16.tcm ReluMinMax.fp16.tcm@Fe*2.t*2",
          "q::PRelu PRelu@ce*3",
          "q::PRelu.tcm PRelu.tcm@Ce*3",
          "q::PRelu.opt.tcm PRelu.opt.tcm@Ce*3",
          "q::PRelu_depth_fp16 PRelu_depth_fp16@ce*2.fe",
          "q::PRelu_depth_fp16.tcm PRelu_depth_fp16.tcm@Ce*2.Fe",
          "q::prelu_crouton_scalar.fp16 prelu_crouton_scalar.fp16@ce*2.fe",
          "q::prelu_crouton_scalar.fp16 prelu_crouton_scalar.fp16@Ce*2.fe",
          "q::prelu_crouton_scalar.fp16.tcm prelu_crouton_scalar.fp16.tcm@Ce*2.fe"};
}

TEST(Fp16ExpLogActSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  // The rows come from two sources and are compared as one set, so moving an op from one to the
  // other does not fail the test.
  std::set<std::string> got = registered_in("unary/fp16_exp_log.cpp");
  for (auto const& r : registered_in("unary/fp16_activations.cpp")) got.insert(r);
  EXPECT_EQ(got, derived_rows());
}

TEST(Fp16ExpLogActGraphs, EverySignatureRunsAndMatchesItsModel) {
  OpRunner runner;
  const Dims d = {1, 5, 7, 40};
  const auto x = noise(count(d), 61);
  const auto slope = noise(count(d), 62);
  // The per-channel slope is the first 40 values of the same noise that serves as the full-size
  // slope.
  const std::vector<uint16_t> depth_slope(slope.begin(), slope.begin() + 40);
  for (auto const& row : derived_rows()) {
    const std::string sig = row.substr(row.find(' ') + 1);
    const std::string name = sig.substr(0, sig.find('@'));
    if (sig.find("@t*2") != std::string::npos) continue;  // the fallback of any type: called directly above
    const auto tags = tags_of(sig);
    OpTensor out;
    out.tag = tags[0];
    out.dims = d;
    std::vector<OpTensor> in = {halves_t(tags[1], d, x)};
    // The models capture by reference, which holds because they are called in the same pass of the
    // loop, while x, slope and depth_slope live outside it.
    std::function<uint16_t(size_t)> model;
    // rfind with position 0 tests for a prefix, so the .tcm names share the branch of the plain
    // ones.
    if (name.rfind("ElementWiseExp", 0) == 0) {
      model = [&](size_t i) { return exp16(x[i]); };
    } else if (name == "fp16_log") {
      model = [&](size_t i) { return ln16(x[i]); };
    } else if (name == "Logit_fp16") {
      in.push_back(float_t(0.01f));
      model = [&](size_t i) {
        const uint16_t p = min16(max16(x[i], round16(0.01f)), round16(0.99f));
        return round16(value16(ln16(p)) - value16(ln16(round16(1.0 - value16(p)))));
      };
    } else if (name.rfind("Elu", 0) == 0) {
      in.push_back(float_t(0.7f));
      model = [&](size_t i) { return elu_model(x[i], 0.7f); };
    } else if (name.rfind("Gelu", 0) == 0) {
      model = [&](size_t i) { return gelu_model(x[i]); };
    } else if (name.rfind("Hardsigmoid", 0) == 0) {
      in.push_back(float_t(0.2f));
      in.push_back(float_t(0.5f));
      model = [&](size_t i) { return hardsigmoid_model(x[i], 0.2f, 0.5f); };
    } else if (name.rfind("Hardswish", 0) == 0) {
      model = [&](size_t i) { return hardswish_model(x[i]); };
    } else if (name.rfind("ReluMinMax", 0) == 0) {
      in.push_back(float_t(-1.0f));
      in.push_back(float_t(6.0f));
      // The limits are -1 and 6, so a NaN input is expected as -1.
      model = [&](size_t i) { return min16(max16(x[i], 0xBC00), 0x4600); };
    } else if (name.rfind("PRelu_depth", 0) == 0) {
      in.push_back(halves_t(tags[2], {1, 1, 1, 40}, depth_slope));
      model = [&](size_t i) { return prelu_model(x[i], depth_slope[i % 40], false); };
    } else if (name.rfind("PRelu", 0) == 0) {
      in.push_back(halves_t(tags[2], d, slope));
      model = [&](size_t i) { return prelu_model(x[i], slope[i], true); };
    } else {
      // What is left are the prelu_crouton_scalar rows, whose lower-case name misses the PRelu
      // prefix. They take a single slope of about 0.2.
      in.push_back(halves_t(tags[2], {1, 1, 1, 1}, {0x3266}));
      model = [&](size_t i) { return prelu_model(x[i], 0x3266, false); };
    }
    const auto r = runner.run(sig, in, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = decode(r.elements);
    // The sizes are compared first because the loop below indexes both vectors by x's length.
    ASSERT_EQ(got.size(), x.size()) << sig;
    for (size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(same16(got[i], model(i))) << sig << " " << std::hex << x[i] << " got " << got[i] << " want " << model(i);
  }
}

}  // namespace
}  // namespace fp16_exp_log_act_test
}  // namespace ops_int_test

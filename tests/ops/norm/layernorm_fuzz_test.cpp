// Layer normalization bodies on random shapes, row tensors of random length
// around what they need, and table words and channel counts from the
// boundary dictionary: every call gives 0 or 255 and writes nothing past a
// flat tensor's storage. ZP_FUZZ_SEED and ZP_FUZZ_ITERATIONS override the
// defaults.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ops/norm/layernorm.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace layernorm_fuzz_test {
namespace {

// A quarter of the draws are one of the first five boundary values, a quarter lie below 70000 and
// so fall on both sides of 65535, and the rest are 32 random bits, negative about half the time
// once cast to int32_t.
uint32_t word(std::mt19937& rng) {
  const unsigned k = rng() % 4;
  if (k == 0) return uint32_t(zp_test::kBoundaryValues[rng() % 5]);
  if (k == 1) return rng() % 70000;
  return rng();
}

// Works on raw 32-bit words whatever the element type, so in an int16 tensor one word covers two
// elements. The count rounds down: 122 bytes take 30 words and the last two bytes keep their
// contents.
template <class T>
void fill_words(T& t, std::mt19937& rng) {
  auto* b = static_cast<uint8_t*>(t.raw_data());
  const unsigned n = t.total_storage_bytes() / 4;
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t w = word(rng);
    std::memcpy(b + 4 * i, &w, 4);
  }
}

// Relies on the 256 bytes from after_storage(t) having held kCanary before the op ran; one changed
// byte fails the check.
template <class T>
bool canaries_hold(T& t) {
  uint8_t const* p = after_storage(t);
  for (unsigned k = 0; k < 256; ++k)
    if (p[k] != kCanary) return false;
  return true;
}

TEST(LayernormFuzz, RandomShapesShortTablesAndBoundaryWordsNeverWritePastTheStorage) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(82, 400);
  // One generator feeds all iterations, so a failing iteration is replayed by running the same
  // seed from iteration 0. An added or removed draw changes the cases after it.
  std::mt19937 rng(plan.seed);
  zp_test::LogCapture cap;  // the refusals' lines stay out of the output
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE("seed " + std::to_string(plan.seed) + " iteration " + std::to_string(it));
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    // D up to 70 spans one to three groups of 32 channels and W up to 20 one to three groups of 8
    // columns, with partly filled last groups common.
    const uint32_t H = 1 + rng() % 9, W = 1 + rng() % 20, D = 1 + rng() % 70;
    // Gives need - 4 to need + 4, but at least 1. The sum is signed so that a small need cannot
    // wrap: need 2 with a draw of 0 is -2, which becomes 1.
    auto len = [&](uint32_t need) { return std::max<int64_t>(1, int64_t(need) + int64_t(rng() % 9) - 4); };
    // Half the runs pass the real channel count; the others pass a table word, which may be huge
    // or negative.
    const int32_t N = int32_t(rng() % 2 ? word(rng) : D);
    LnScalarI n(nullptr, N), off(nullptr, int32_t(word(rng)));
    LnScalarF f1(nullptr, 0.05f), f2(nullptr, rng() % 2 ? 0.0f : 0.04f), f3(nullptr, 0.01f);
    auto& eps = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(eps.raw_data()) = rng() % 3 ? 1e-3f : 0.0f;
    // 64 slots for each started group of 8 columns, so W = 11 gives 128.
    const uint32_t tokens = 64 * ((W + 7) / 8);
    auto& m = ts.make<Int32Tensor>({1, 1, 3, uint32_t(len(tokens))});
    auto& m2 = ts.make<Int32Tensor>({1, 1, 3, uint32_t(len(tokens))});
    fill_words(m, rng);
    fill_words(m2, rng);
    Tensor const* more_list[] = {&m2};
    // The second argument is the element count, 0 or 1, so the ops run both with and without the
    // extra moments tensor m2.
    Vector<Int32Tensor const*> more(more_list, rng() % 2);
    // The longer form leaves room for 32 words per token slot, the shorter for one.
    auto& nv = ts.make<Int32Tensor>({1, 1, 3, uint32_t(len(rng() % 2 ? 32 * tokens : tokens))});
    // ASSERT_TRUE returns from this lambda only, so after a failure the remaining calls of the
    // iteration still run. The op has finished before the canaries are read, because its status is
    // an argument.
    auto check = [&](GraphStatus r, auto& t) {
      ASSERT_TRUE(r == 0 || r == 255) << r;
      ASSERT_TRUE(canaries_hold(t));
    };
    switch (rng() % 6) {
      case 0:
        check(layernorm_2d_quant_va_normvals_fixedpoint(nv, eps, n, f1, f2, f3, m, more), nv);
        // Overwrites the nv written by the call above. That is fine here, as no values are
        // compared, only the status and the canaries.
        check(layernorm_q16_va_normvals_fixedpoint(nv, eps, n, f1, f2, f3, m, more), nv);
        break;
      case 1:
        check(rmsnorm_quant_16_normval(nv, eps, n, f1, m, more), nv);
        check(layernorm_2d_quant_va_normvals(nv, eps, n, f1, f2, m, more), nv);
        check(layernorm_q16_2d_va_normvals_reshaped_sarn(nv, eps, n, f1, f2, m, more), nv);
        break;
      case 2: {
        auto& in = ts.make<QUint8CroutonTensor>({1, H, W, D});
        auto& out = ts.make<QUint8CroutonTensor>({1, H, W, D});
        auto& mo = ts.make<Int32Tensor>({1, 1, 2, uint32_t(len(tokens))});
        check(layernorm_2d_moments_sarn_impl(mo, in), mo);
        check(layernorm_2d_reshaped_moments_sarn_impl(mo, in), mo);
        // Nothing in this case has written nv yet; the normalize calls below read it as their
        // table of A, M and e words.
        fill_words(nv, rng);
        auto& g = ts.make<QuantInt16Tensor>({1, 1, 2, uint32_t(len(64 * ((D + 31) / 32)))});
        auto& b = ts.make<Int32Tensor>({1, 1, 4, uint32_t(len(32 * ((D + 31) / 32)))});
        fill_words(g, rng);
        fill_words(b, rng);
        // The output is a crouton tensor, so the canaries looked at are those of nv, the flat
        // table.
        check(layernorm_2d_qu8_normalize_fixedpoint(out, in, nv, g, b), nv);
        check(layernorm_2d_qu8_normalize_reshaped_fixedpoint(out, in, nv, g, b), nv);
        break;
      }
      case 3: {
        auto& in = ts.make<QUint16CroutonTensor>({1, H, W, D});
        auto& out = ts.make<QUint16CroutonTensor>({1, H, W, D});
        auto& mo = ts.make<Int32Tensor>({1, 1, 3, uint32_t(len(32 * ((W + 3) / 4)))});
        check(layernorm_q16_2d_moments_sarn_impl(mo, in), mo);
        check(layernorm_q16_2d_reshaped_moments_sarn_impl(mo, in), mo);
        fill_words(nv, rng);
        auto& g = ts.make<QuantInt16Tensor>({1, 1, 1, uint32_t(len(64 * ((D + 31) / 32)))});
        auto& b = ts.make<Int32Tensor>({1, 1, 1, uint32_t(len(32 * ((D + 31) / 32)))});
        fill_words(g, rng);
        fill_words(b, rng);
        check(layernorm_q16_normalize_fixedpoint(out, in, nv, g, b), nv);
        // These two forms take 32-bit words for gamma as well as beta, so b serves as both.
        check(layernorm_q16_2d_normalize(out, in, nv, b, b), nv);
        check(layernorm_q16_2d_normalize_reshaped(out, in, nv, b, b), nv);
        break;
      }
      case 4: {
        auto& gamma = ts.make<QuantUint8Tensor>({1, 1, 1, D}, int32_t(word(rng)), 0.1f);
        auto& beta = ts.make<PlainFloatTensor>({1, 1, 1, D});
        fill_words(beta, rng);
        auto& g = ts.make<QuantInt16Tensor>({1, 1, 2, uint32_t(len(64 * ((D + 31) / 32)))});
        auto& b = ts.make<Int32Tensor>({1, 1, 4, uint32_t(len(32 * ((D + 31) / 32)))});
        check(layernorm_2d_adjust_gamma_fixedpoint(g, gamma), g);
        check(layernorm_2d_adjust_beta_fixedpoint(b, beta, off, f2), b);
        auto& p = ts.make<QuantInt16Tensor>({1, 1, 1, uint32_t(len(2 * D))});
        check(layernorm_2d_adjust_gamma_q16(p, gamma), p);
        auto& q = ts.make<Int32Tensor>({1, 1, 1, uint32_t(len(D))});
        check(layernorm_2d_adjust_beta_q16(q, gamma, off, f2), q);
        // q is only an output here and is reused by both calls, while beta stands in as the float
        // input of the gamma step.
        check(layernorm_2d_adjust_gamma(q, beta, f2), q);
        check(layernorm_2d_adjust_beta(q, beta, off, f2), q);
        break;
      }
      default:
        check(rmsnorm_quant_16_normval(nv, eps, n, f1, m, more), nv);
        check(layernorm_q16_va_normvals_fixedpoint(nv, eps, n, f1, f2, f3, m, more), nv);
        break;
    }
  }
}

}  // namespace
}  // namespace layernorm_fuzz_test
}  // namespace ops_int_test

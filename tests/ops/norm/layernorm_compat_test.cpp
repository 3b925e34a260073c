// Layer normalization compat ops: qf32 gamma' and beta', the float
// normalization values (8-bit qf32 with 24-bit sums and the cubic step,
// 16-bit double and vector methods), and the normalizes rounded once at the
// end, the 16-bit reshaped one through the normalize kernel.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/norm/layernorm.h"
#include "ops/common/norm_rsqrt.h"
#include "tests/ops/norm/layernorm_model.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace layernorm_compat_test {
namespace {

using trisk::ops_int::qf32_decode;
using trisk::ops_int::qf32_encode;


// Copies the bytes out instead of casting the pointer, so alignment and aliasing don't matter. The
// division drops a trailing partial element: 10 bytes read as uint32_t give 2 values.
template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// The same value in a non-normalized encoding: the mantissa shifted down by
// as many zero bits as it has (at most 6), the exponent up by as much.
uint32_t denormalized(uint32_t w) {
  // The word holds a signed mantissa in its upper 24 bits and the exponent in the low 8. The
  // arithmetic shift keeps the sign, so negative values take the same path.
  int32_t m = int32_t(w) >> 8;
  uint32_t e = w & 0xFF;
  // A shift happens only while the low bit is zero, so no precision is lost: mantissa 0x400000
  // becomes 0x010000 with the exponent up by 6. Zero is returned unchanged, and the limit on e
  // keeps the exponent from carrying into the mantissa.
  for (int k = 0; k < 6 && m != 0 && (m & 1) == 0 && e < 255; ++k) {
    m >>= 1;
    ++e;
  }
  return (uint32_t(m) << 8) | e;
}

// Models a conversion that keeps the top 24 significant bits and truncates the rest, where a plain
// cast would round. 16777219 has 25 bits, so the lowest is cleared and 16777218 comes back, while
// float(x) would round the tie to 16777220. Below 2^24 the cast is exact.
float keep24(uint32_t x) {
  if (x < (1u << 24)) return float(x);
  // x is at least 2^24 here, so the search for its top set bit ends with n between 25 and 32, and
  // the mask below clears between 1 and 8 bits.
  int n = 32;
  while (!(x >> (n - 1))) --n;
  return float(x & ~((1u << (n - 24)) - 1));
}

// DERIVED from the operand types; the implementation names of the reshaped
// reference twins ("_ref" after the op name) are this build's choice.
TEST(LayernormCompatSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  // Keyed by signature, so the order of the implementations in the record doesn't matter.
  // Comparing whole maps makes an extra signature fail as well as a missing one.
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from its stored length, so the comparison doesn't rely on a terminator.
    if (std::string(rec->short_path, rec->short_path_len) != "norm/layernorm_compat.cpp") continue;
    // sig_off is an offset into the record's shared signature text, and only the low byte of the
    // size code is compared with the table.
    for (uint32_t i = 0; i < rec->n_impls; ++i) got[rec->sigs + rec->impls[i].sig_off] = rec->impls[i].size_align_code & 0xFF;
  }
  const std::map<std::string, uint32_t> want = {
      {"layernorm_2d_adjust_gamma@fi.ff.nf", 0x52},
      {"layernorm_2d_adjust_beta@fi.ff.ni.nf", 0x62},
      {"layernorm_2d_quant_va_normvals@fi.t.ni.nf*2.fi*2", 0x52},
      {"layernorm_2d_quant_va_normvals.tcm@Fi.t.ni.nf*2.Fi*2", 0x52},
      {"layernorm_2d_quant_va_normvals_reshaped@fi.t.ni.nf*2.fi*2", 0x52},
      {"layernorm_2d_quant_va_normvals_reshaped.tcm@Fi.t.ni.nf*2.Fi*2", 0x52},
      {"layernorm_q16_2d_va_normvals@fi.t.ni.nf*2.fi*2", 0x52},
      {"layernorm_q16_2d_va_normvals.tcm@Fi.t.ni.nf*2.Fi*2", 0x52},
      {"layernorm_q16_2d_va_normvals_reshaped_ref@fi.t.ni.nf*2.fi*2", 0x52},
      {"layernorm_q16_2d_va_normvals_reshaped@fi.t.ni.nf*2.fi*2", 0x52},
      {"layernorm_q16_2d_va_normvals_reshaped.tcm_ref@Fi.t.ni.nf*2.Fi*2", 0x52},
      {"layernorm_q16_2d_va_normvals_reshaped.tcm@Fi.t.ni.nf*2.Fi*2", 0x52},
      {"layernorm_2d_normalize@cB*2.fi*3", 0x72},
      {"layernorm_2d_normalize.tcm@CB*2.Fi*3", 0x72},
      {"layernorm_2d_normalize_reshaped@cB*2.fi*3", 0x72},
      {"layernorm_2d_normalize_reshaped.tcm@CB*2.Fi*3", 0x72},
      {"layernorm_q16_2d_normalize@cH*2.fi*3", 0x72},
      {"layernorm_q16_2d_normalize.tcm@CH*2.Fi*3", 0x72},
      {"layernorm_q16_2d_normalize_reshaped@cH*2.fi*3", 0x72},
      {"layernorm_q16_2d_normalize_reshaped.tcm@CH*2.Fi*3", 0x72},
  };
  EXPECT_EQ(got, want);
}

TEST(LayernormCompatParams, GammaAndBetaAreQf32OfTheScaledValuesNegativeOffsetsAdded) {
  // A scale of 0.25 has the exact reciprocal 4, so the expected words are the same whether the op
  // divides or multiplies by the reciprocal. The inputs cover zero, both signs and very small and
  // large magnitudes.
  OpRunner runner;
  std::vector<float> v = {0.0f, 1.0f, -0.375f, 3.1f, -1e-3f, 12345.678f, 1e-30f};
  for (int32_t off : {0, 7, -128}) {
    auto r = runner.run("layernorm_2d_adjust_gamma@fi.ff.nf", {konst("ff", {1, 1, 1, 7}, bytes_of(v)), nf(0.25f)},
                        result("fi", {1, 1, 1, 7}));
    ASSERT_EQ(r.status, 0);
    auto g = as<uint32_t>(r.elements);
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(g[i], qf32_encode(v[i] * 4.0f)) << i;
    }
    r = runner.run("layernorm_2d_adjust_beta@fi.ff.ni.nf", {konst("ff", {1, 1, 1, 7}, bytes_of(v)), ni(off), nf(0.25f)},
                   result("fi", {1, 1, 1, 7}));
    ASSERT_EQ(r.status, 0);
    auto b = as<uint32_t>(r.elements);
    for (size_t i = 0; i < v.size(); ++i) {
      // The offset joins in float before the one encoding: 3.1 with offset 7 gives about 19.4, and
      // that sum is encoded. Encoding the product first and adding later could differ in the last
      // bits, which this exact comparison would show.
      EXPECT_EQ(b[i], qf32_encode(v[i] * 4.0f + float(off))) << i;
      // Checks the decoded value too, so a mistake shared with qf32_encode can't hide in the word
      // comparison. The 1e-30 term leaves some tolerance when the expected value is zero.
      EXPECT_NEAR(qf32_decode(b[i]), v[i] * 4.0f + float(off), std::fabs(v[i] * 4.0f + off) * 1e-6 + 1e-30) << i;
    }
  }
}

TEST(LayernormCompatNormvals, EightBitQf32FromTwentyFourBitSumsAndTheCubicStep) {
  OpRunner runner;
  // The signature ends in a list of moments tensors. This test passes one; the pipeline test
  // passes two, one per channel slice.
  runner.variadic = true;
  const uint32_t R = 32;
  // Equal codes (var 0), a spread, sums past 2^24 (bits dropped), Q below mean S.
  std::vector<uint32_t> S = {37 * 100, 37 * 100, 40000000, 10, 0}, Q = {37 * 10000, 37 * 12000, 2000000000, 1, 0};
  // Row 0 holds the code sums and row 1 the sums of squares, one word per token. Tokens beyond the
  // five listed stay zero and are not compared.
  std::vector<uint32_t> m(2 * R, 0);
  for (size_t t = 0; t < S.size(); ++t) {
    m[t] = S[t];
    m[R + t] = Q[t];
  }
  const float eps = 0.01f, s_in = 0.1f;
  for (bool reshaped : {false, true}) {
    // The reshaped op writes one word per token, while the plain op repeats the value across a
    // 32-word slot. In both layouts the means fill the first half of the output and the inverse
    // deviations the second.
    const uint32_t per = reshaped ? 1 : 32;
    auto r = runner.run(std::string(reshaped ? "layernorm_2d_quant_va_normvals_reshaped" : "layernorm_2d_quant_va_normvals") +
                            "@fi.t.ni.nf*2.fi*2",
                        {nf(eps), ni(37), nf(s_in), nf(123.0f), konst("fi", {1, 1, 2, R}, bytes_of(m))},
                        result("fi", {1, 1, 2, per * R}));
    ASSERT_EQ(r.status, 0);
    auto w = as<uint32_t>(r.elements);
    for (size_t t = 0; t < S.size(); ++t) {
      // The results are compared bit for bit, so this model must keep the order of float
      // operations, including the multiplication by a rounded 1/37. Token 1 has S = 3700 and Q =
      // 444000: mean 100, var (444000 - 370000) / 37 = 2000, eps_q about 1, so y comes out near
      // 0.0224.
      const float inv = 1.0f / 37.0f, eps_q = eps / (s_in * s_in);
      const float fs = keep24(S[t]), fq = keep24(Q[t]);
      const float mean = fs * inv;
      // The clamp covers sums whose Q lies below mean * S. For S = 10 and Q = 1 the difference is
      // about -1.7, so var becomes 0 and vv is just eps_q, which is positive and keeps the inverse
      // root finite.
      const float var = std::max(fq - mean * fs, 0.0f) * inv;
      const float vv = var + eps_q;
      // Starts from an integer estimate taken from the bits of vv, then refines it with two Newton
      // steps. At y = 1/sqrt(vv) a step gives 1.5y - 0.5y = y, so the root is its fixed point. The
      // grouping of the products decides the last bits and must stay as it is.
      float y = from_bits(0x5f375a86u - (bits(vv) >> 1));
      for (int i = 0; i < 2; ++i) y = 1.5f * y - (0.5f * vv) * ((y * y) * y);
      for (uint32_t k = 0; k < per; ++k) {
        EXPECT_EQ(w[per * t + k], qf32_encode(mean)) << t;
        EXPECT_EQ(w[per * R + per * t + k], qf32_encode(y)) << t;
      }
      // Compares with a double square root, independent of the recipe above, which on its own
      // would only show that op and model agree.
      EXPECT_NEAR(qf32_decode(w[per * R + per * t]) * std::sqrt(double(vv)), 1.0, 1e-4) << t;
    }
  }
}

// The double method's r = 0 for var <= 0; the vector method near it below
// 65536 channels and equal to it from 65536 on.
TEST(LayernormCompatNormvals, SixteenBitDoubleAndVectorMethods) {
  Tensors ts;
  const uint32_t R = 32;
  // eps / s_in^2 is 0.5 / 0.25 = 2, the term added to the variance in squared code units. The
  // third scalar doesn't enter the reference.
  LnScalarF eps(nullptr, 0.5f), s_in(nullptr, 0.5f), unused(nullptr, 9.0f);
  Vector<Int32Tensor const*> none(nullptr, 0);
  // The channel counts sit on both sides of the switch between the methods, with 65535 and 65536
  // as the adjacent pair.
  for (int32_t N : {37, 65535, 65536, 100000}) {
    auto& m = ts.make<Int32Tensor>({1, 1, 3, R});
    auto* w = static_cast<uint32_t*>(m.raw_data());
    std::mt19937 rng(N);
    for (uint32_t t = 0; t < R; ++t) {
      // Even tokens model n equal codes. Odd ones add an excess e of 0 to n to the sum, and 2 *
      // base * e + 3 * e to the sum of squares, so the variance is 3e/n - (e/n)^2, which can't be
      // negative because e/n is at most 1.
      const uint64_t base = rng() % 60000, n = uint64_t(N);
      const uint64_t S = base * n + (t % 2 ? rng() % (n + 1) : 0);
      const uint64_t Q = t % 2 ? base * base * n + 2 * base * (S - base * n) + (S - base * n) * 3 : base * base * n;
      // The sum occupies a single word and saturates. Up to N = 65536 it is at most 60000 * 65536
      // = 3932160000 and fits; at N = 100000 a base of 42950 already exceeds 32 bits. The
      // reference below reads the stored word, so it follows the saturated sum.
      w[t] = uint32_t(std::min<uint64_t>(S, 0xFFFFFFFFu));
      // The sum of squares needs 64 bits and is split, low word in row 1 and high word in row 2.
      w[R + t] = uint32_t(Q);
      w[2 * R + t] = uint32_t(Q >> 32);
    }
    LnScalarI n(nullptr, N);
    auto& vec = ts.make<Int32Tensor>({1, 1, 2, R});
    ASSERT_EQ(layernorm_q16_2d_va_normvals_reshaped_sarn(vec, eps, n, s_in, unused, m, none), 0);
    // The reference: double precision of the same sums.
    auto const* v = static_cast<uint32_t const*>(vec.raw_data());
    for (uint32_t t = 0; t < R; ++t) {
      const uint64_t Q = (uint64_t(w[2 * R + t]) << 32) | w[R + t];
      const double mean = double(w[t]) / N, var = double(Q) / N - mean * mean;
      // For unsaturated equal codes both divisions are exact in double, so var is exactly 0 and
      // takes the r = 0 branch, not 1/sqrt(2).
      const float r = var > 0 ? float(1.0 / std::sqrt(var + double(0.5f / 0.25f))) : 0.0f;
      if (N > 65535) {
        EXPECT_EQ(v[t], bits(float(mean))) << N << " " << t;
        EXPECT_EQ(v[R + t], bits(r)) << N << " " << t;
      } else {
        EXPECT_NEAR(from_bits(v[t]), mean, std::fabs(mean) * 1e-6) << N << " " << t;
        // When r is 0 the relative tolerance vanishes, so even tokens get a tiny absolute one, and
        // the check below then demands exactly zero.
        EXPECT_NEAR(from_bits(v[R + t]), r, r * 2e-5 + (t % 2 ? 0 : 1e-30)) << N << " " << t;
        if (t % 2 == 0) {
          EXPECT_EQ(from_bits(v[R + t]), 0.0f) << "equal codes: D = 0 gives r = 0";
        }
      }
    }
  }
}

// ---- normalizes ----

struct Token {
  float mean, r;
};

// v is in row, column, channel order with the channel running fastest, and must hold H * W * D
// values. at() hides the block layout of the tensor, so the tests can index their plain arrays the
// same way.
template <class T>
void fill_crouton(T& t, uint32_t H, uint32_t W, uint32_t D, std::vector<typename T::element_type> const& v) {
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t w = 0; w < W; ++w)
      for (uint32_t d = 0; d < D; ++d) at(t, 0, h, w, d) = v[(size_t(h) * W + w) * D + d];
}

TEST(LayernormCompatNormalize, ReshapedSixteenBitEqualsThePlainPerTokenAndTheModel) {
  std::mt19937 rng(3);
  // The widths give a partly filled block of 4 columns, three full blocks, and one full block
  // followed by a single column.
  for (uint32_t W : {2u, 12u, 5u})
    for (uint32_t H : {1u, 3u}) {
      SCOPED_TRACE("H " + std::to_string(H) + " W " + std::to_string(W));
      const uint32_t D = 40, chunks = 2;
      Tensors ts;
      auto& in = ts.make<QUint16CroutonTensor>({1, H, W, D});
      std::vector<uint16_t> x(size_t(H) * W * D);
      for (auto& q : x) q = uint16_t(20000 + rng() % 20000);
      fill_crouton(in, H, W, D, x);
      std::vector<Token> tok(size_t(H) * W);
      for (auto& t : tok) t = {float(25000 + rng() % 10000) + 0.25f, 1.0f / float(3000 + rng() % 3000)};
      std::vector<uint32_t> gq(D), bq(D);
      for (uint32_t d = 0; d < D; ++d) {
        // The cast to int comes before the subtraction; in the generator's unsigned type a draw
        // below 8000 would wrap to a huge value instead of giving a negative gamma'.
        gq[d] = qf32_encode(float(int(rng() % 20000) - 8000));
        bq[d] = qf32_encode(float(30000 + rng() % 5000) + 0.5f);
      }
      auto& gamma = ts.make<Int32Tensor>({1, 1, 1, D});
      auto& beta = ts.make<Int32Tensor>({1, 1, 1, D});
      for (uint32_t d = 0; d < D; ++d) {
        at(gamma, 0, 0, 0, d) = int32_t(denormalized(gq[d]));  // any encoding of the value
        at(beta, 0, 0, 0, d) = int32_t(bq[d]);
      }
      // Rounds up to whole blocks of 4 columns: W = 5 needs 2. Each block takes 32 words for the
      // means and 32 for the inverse deviations.
      const uint32_t blocks = (W + 3) / 4;
      auto& nvr = ts.make<Int32Tensor>({1, 1, 2, 32 * blocks});
      auto* nr = static_cast<uint32_t*>(nvr.raw_data());
      std::fill(nr, nr + 64 * blocks, 0u);
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t w = 0; w < W; ++w) {
          // A block is 8 rows of 4 words, so h = 2, w = 5 lands at 32 + 8 + 1 = 41. The formula
          // holds for h below 8. Words with no token keep the zero from the fill.
          const uint32_t word = 32 * (w / 4) + 4 * h + w % 4;
          nr[word] = bits(tok[h * W + w].mean);
          nr[32 * blocks + word] = bits(tok[h * W + w].r);
        }
      auto& outr = ts.make<QUint16CroutonTensor>({1, H, W, D});
      ASSERT_EQ(layernorm_q16_2d_normalize_reshaped(outr, in, nvr, gamma, beta), 0);
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t w = 0; w < W; ++w)
          for (uint32_t d = 0; d < D; ++d) {
            const Token t = tok[h * W + w];
            const float q = float(x[(size_t(h) * W + w) * D + d]);
            // gamma' * r is formed first, and the only rounding to an integer comes at the end.
            // With q - mean = 14000, gamma' = 9000, r = 1/3000 and beta' = 30000.5, v is about
            // 72000.5 and saturates to 65535. Adding 0.5 in double avoids another float rounding
            // close to a half.
            const float v = (q - t.mean) * (qf32_decode(gq[d]) * t.r) + qf32_decode(bq[d]);
            const auto want = uint16_t(std::clamp<double>(std::floor(double(v) + 0.5), 0, 65535));
            ASSERT_EQ(at(outr, 0, h, w, d), want) << h << " " << w << " " << d;
          }
      if (H != 1) continue;
      // The plain op: one 32-word slot per token, column order.
      auto& nvp = ts.make<Int32Tensor>({1, 1, 2, 32 * (W + 1)});
      auto* np = static_cast<uint32_t*>(nvp.raw_data());
      for (uint32_t w = 0; w < W + 1; ++w)
        for (uint32_t k = 0; k < 32; ++k) {
          np[32 * w + k] = w < W ? bits(tok[w].mean) : 0;
          np[32 * (W + 1) + 32 * w + k] = w < W ? bits(tok[w].r) : 0;
        }
      auto& outp = ts.make<QUint16CroutonTensor>({1, 1, W, D});
      ASSERT_EQ(layernorm_q16_2d_normalize(outp, in, nvp, gamma, beta), 0);
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t d = 0; d < D; ++d) {
          // The reshaped output has already matched the model, so equality here ties the plain op
          // to it as well.
          ASSERT_EQ(at(outp, 0, 0, w, d), at(outr, 0, 0, w, d)) << w << " " << d;
        }
      (void)chunks;
    }
}

// The 8-bit normalize through the interface: the conversion rounds exact
// halves up, qf32 inputs in any encoding give the same codes, and a token of
// zero deviation gives the rounded beta'.
TEST(LayernormCompatNormalize, EightBitHalvesAnyEncodingAndZeroDeviation) {
  OpRunner runner;
  const uint32_t W = 5, D = 37, H = 3;
  std::mt19937 rng(8);
  std::vector<uint8_t> x(size_t(H) * W * D);
  for (auto& q : x) q = uint8_t(rng());
  std::vector<float> mean(64, 0.0f), r(64, 0.0f);
  for (uint32_t t = 0; t < 64; ++t) {
    mean[t] = float(rng() % 256) + 0.5f;
    // A zero r stands for a token of zero deviation. Tokens 0, 10 and 20 are the ones reached in
    // the reshaped layout with 3 rows of 5 columns; the plain run reaches token 0.
    r[t] = t % 5 == 0 ? 0.0f : 1.0f / float(20 + rng() % 60);
  }
  std::vector<float> g(D), b(D);
  for (uint32_t d = 0; d < D; ++d) {
    g[d] = float(int(rng() % 200) - 100) / 4.0f;
    b[d] = float(rng() % 250) + (d % 2 ? 0.5f : 0.25f);  // halves round up
  }
  for (bool reshaped : {false, true})
    for (bool any_encoding : {false, true}) {
      SCOPED_TRACE(std::string(reshaped ? "reshaped" : "plain") + (any_encoding ? " denormalized" : ""));
      // Applied to the normalization values, gamma' and beta' alike. The expected codes below
      // don't depend on it, so both passes must give the same output.
      auto enc = [&](float f) { return any_encoding ? denormalized(qf32_encode(f)) : qf32_encode(f); };
      const uint32_t per = reshaped ? 1 : 32, tokens = reshaped ? 64 : 32;
      std::vector<uint32_t> nv(2 * per * tokens);
      for (uint32_t t = 0; t < tokens; ++t)
        for (uint32_t k = 0; k < per; ++k) {
          nv[per * t + k] = enc(mean[t]);
          nv[per * tokens + per * t + k] = enc(r[t]);
        }
      std::vector<uint32_t> gw(D), bw(D);
      for (uint32_t d = 0; d < D; ++d) {
        gw[d] = enc(g[d]);
        bw[d] = enc(b[d]);
      }
      // The plain run uses just the first row, so its input is the leading W * D codes of x.
      const uint32_t h_used = reshaped ? H : 1;
      std::vector<uint8_t> xin(x.begin(), x.begin() + size_t(h_used) * W * D);
      OpTensor in = konst("cB", {1, h_used, W, D}, xin);
      auto res = runner.run(std::string(reshaped ? "layernorm_2d_normalize_reshaped" : "layernorm_2d_normalize") +
                                "@cB*2.fi*3",
                            {in, konst("fi", {1, 1, 2, per * tokens}, bytes_of(nv)),
                             konst("fi", {1, 1, 1, D}, bytes_of(gw)), konst("fi", {1, 1, 1, D}, bytes_of(bw))},
                            result("cB", {1, h_used, W, D}));
      ASSERT_EQ(res.status, 0);
      for (uint32_t h = 0; h < h_used; ++h)
        for (uint32_t w = 0; w < W; ++w) {
          // Reshaped values are packed 8 rows by 8 columns to a block: h = 2, w = 3 reads word 19.
          // The plain layout has one slot per column.
          const uint32_t t = reshaped ? 64 * (w / 8) + 8 * h + w % 8 : w;
          for (uint32_t d = 0; d < D; ++d) {
            const float q = float(x[(size_t(h) * W + w) * D + d]);
            const float v = (q - qf32_decode(qf32_encode(mean[t]))) * (qf32_decode(qf32_encode(g[d])) * qf32_decode(qf32_encode(r[t]))) +
                            qf32_decode(qf32_encode(b[d]));
            // The float result makes one trip through qf32 before it is rounded, and the model
            // repeats it, since a changed last bit could move a value across a half.
            const int64_t want = std::clamp<int64_t>(int64_t(std::floor(double(qf32_decode(qf32_encode(v))) + 0.5)), 0, 255);
            const uint8_t got = res.elements[(size_t(h) * W + w) * D + d];
            ASSERT_EQ(got, want) << h << " " << w << " " << d;
            if (r[t] == 0.0f) {
              // With r = 0 the code q drops out: beta' = 41.5 gives 42 and 41.25 gives 41,
              // whatever the input.
              ASSERT_EQ(got, std::clamp<int64_t>(int64_t(std::floor(b[d] + 0.5f)), 0, 255));
            }
          }
        }
    }
}

// The 16-bit compat pipeline in one graph: plain moments of two channel slices
// (W = 6: the last block's columns 6 and 7 masked), the double-precision
// values in 32-word slots, qf32 gamma' and beta', the plain normalize; a
// token of equal codes (var 0) gives the rounded beta'.
TEST(LayernormCompatPipeline16, PlainMomentsDoubleValuesQf32ParamsAndNormalizeInOneGraph) {
  OpRunner runner;
  std::mt19937 rng(19);
  // The 37 channels are split into slices of 20 and 17, while the normalize reads the unsplit
  // tensor. The values op must therefore add both sets of moments to get sums over D.
  const uint32_t W = 6, D = 37, D1 = 20, D2 = D - D1;
  const float s_in = 0.001f, s_out = 0.0005f, eps = 1e-4f;
  const int32_t off = 32768;
  std::vector<uint16_t> x(W * D), x1(W * D1), x2(W * D2);
  for (uint32_t w = 0; w < W; ++w) {
    const uint32_t base = 20000 + rng() % 5000;
    for (uint32_t d = 0; d < D; ++d) {
      const uint16_t q = uint16_t(w == 4 ? base : base + rng() % 4000);  // token 4: equal codes
      x[w * D + d] = q;
      if (d < D1) {
        x1[w * D1 + d] = q;
      } else {
        x2[w * D2 + d - D1] = q;
      }
    }
  }
  std::vector<float> gamma(D), beta(D);
  for (uint32_t d = 0; d < D; ++d) {
    gamma[d] = float(int(rng() % 140) - 70) / 100.0f;
    // beta is built as a multiple of s_out, so beta' falls on or near whole and half codes around
    // the offset 32768, where the rounding is most sensitive.
    beta[d] = s_out * (float(int(rng() % 200) - 100) + (d % 2 ? 0.5f : 0.0f));
  }
  auto c = [](std::string tag, std::vector<uint32_t> dims, std::vector<uint8_t> b) { return konst(tag, dims, b); };
  // The operations below name these operands by index: 0 is the full input, 1 and 2 its slices, 3
  // to 6 eps, D, s_in and s_out, 7 and 8 gamma and beta, 9 the offset. Inserting an entry shifts
  // the indices used after it.
  std::vector<OpTensor> k = {
      c("cH", {1, 1, W, D}, bytes_of(x)),  c("cH", {1, 1, W, D1}, bytes_of(x1)), c("cH", {1, 1, W, D2}, bytes_of(x2)),
      c("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{eps})), ni(int32_t(D)), nf(s_in), nf(s_out),
      c("ff", {1, 1, 1, D}, bytes_of(gamma)), c("ff", {1, 1, 1, D}, bytes_of(beta)), ni(off)};
  for (auto i : {0, 1, 2}) k[i].step = s_in;
  // output_of(i) refers to the result of operation i, so the producers stand before their
  // consumers. The last argument of run_chain selects operation 5, the normalize, as the output.
  std::vector<ChainOp> ops = {
      {"layernorm_q16_2d_moments@fi.cH", {1}, result("fi", {1, 1, 3, 32})},
      {"layernorm_q16_2d_moments@fi.cH", {2}, result("fi", {1, 1, 3, 32})},
      {"layernorm_q16_2d_va_normvals@fi.t.ni.nf*2.fi*2", {3, 4, 5, 6, output_of(0), output_of(1)},
       result("fi", {1, 1, 2, 1024}), {}, true},
      {"layernorm_2d_adjust_gamma@fi.ff.nf", {7, 6}, result("fi", {1, 1, 1, D})},
      {"layernorm_2d_adjust_beta@fi.ff.ni.nf", {8, 9, 6}, result("fi", {1, 1, 1, D})},
      {"layernorm_q16_2d_normalize@cH*2.fi*3", {0, output_of(2), output_of(3), output_of(4)},
       result("cH", {1, 1, W, D})},
  };
  ops[5].output.offset = off;
  ops[5].output.step = s_out;
  auto r = runner.run_chain(as_constants(k), ops, 5);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  auto got = as<uint16_t>(r.elements);
  const float eps_q = eps / (s_in * s_in);
  for (uint32_t w = 0; w < W; ++w) {
    uint64_t S = 0, Q = 0;
    for (uint32_t d = 0; d < D; ++d) {
      S += x[w * D + d];
      // The cast makes the product 64-bit. Two uint16_t values would otherwise multiply as int,
      // which overflows from 46341 squared.
      Q += uint64_t(x[w * D + d]) * x[w * D + d];
    }
    const double mean = double(S) / D, var = double(Q) / D - mean * mean;
    const float mf = float(mean), rf = var > 0 ? float(1.0 / std::sqrt(var + double(eps_q))) : 0.0f;
    for (uint32_t d = 0; d < D; ++d) {
      // Multiplies by the float reciprocal of s_out instead of dividing, because 1 / 0.0005 isn't
      // exact in binary and the two can differ in the last bit.
      const float g = qf32_decode(qf32_encode(gamma[d] * (1.0f / s_out)));
      const float b = qf32_decode(qf32_encode(beta[d] * (1.0f / s_out) + float(off)));
      const float t = (float(x[w * D + d]) - mf) * (g * rf) + b;
      const auto want = uint16_t(std::clamp<double>(std::floor(double(t) + 0.5), 0, 65535));
      ASSERT_EQ(got[w * D + d], want) << "w " << w << " d " << d;
      if (w == 4) {
        ASSERT_EQ(want, uint16_t(std::floor(double(b) + 0.5)));
      }
      // The same normalization in real units, computed in double from the unscaled parameters. It
      // shares none of the qf32 steps, and the quantized result must stay within one output code
      // of it.
      const double real = gamma[d] * (x[w * D + d] - mean) * s_in / std::sqrt(var * s_in * s_in + eps) + beta[d];
      ASSERT_LE(std::fabs(want - std::clamp(real / s_out + off, 0.0, 65535.0)), 1.0) << "w " << w << " d " << d;
    }
  }
}

TEST(LayernormCompatRefusals, ShortTensorsAreRefused) {
  // Declared before the calls so that it is active when they log their refusals.
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, 2, 6, 40});
  auto& out = ts.make<QUint16CroutonTensor>({1, 2, 6, 40});
  // W = 6 rounds up to two blocks of 4 columns, so 64 words per row suffice and 63 is one too few.
  // Likewise the 40 channels need 40 parameters, not 39.
  auto& nv = ts.make<Int32Tensor>({1, 1, 2, 64});
  auto& nv_short = ts.make<Int32Tensor>({1, 1, 2, 63});
  auto& g = ts.make<Int32Tensor>({1, 1, 1, 40});
  auto& g_short = ts.make<Int32Tensor>({1, 1, 1, 39});
  EXPECT_EQ(layernorm_q16_2d_normalize_reshaped(out, in, nv_short, g, g), 255);
  EXPECT_EQ(layernorm_q16_2d_normalize_reshaped(out, in, nv, g_short, g), 255);
  EXPECT_EQ(layernorm_q16_2d_normalize_reshaped(out, in, nv, g, g_short), 255);
  auto& nvp_short = ts.make<Int32Tensor>({1, 1, 2, 191});  // three pairs of slots: 192
  EXPECT_EQ(layernorm_q16_2d_normalize(out, in, nvp_short, g, g), 255);
  // The refused normalizes share this output, so one scan at the end shows that none of them wrote
  // to it: a refusal must come before the first store.
  for (unsigned i = 0; i < out.blocktab_len(); ++i) {
    auto const* blk = static_cast<uint8_t const*>(*out.blocktab_at(i));
    for (unsigned k = 0; k < 2048; ++k) {
      ASSERT_EQ(blk[k], kCanary);
    }
  }
  auto& pf = ts.make<PlainFloatTensor>({1, 1, 1, 40});
  LnScalarF s(nullptr, 0.5f);
  // Here the output is the short tensor, 39 words for 40 inputs, and its 156 bytes must also stay
  // untouched.
  EXPECT_EQ(layernorm_2d_adjust_gamma(g_short, pf, s), 255);
  auto const* gb = static_cast<uint8_t const*>(g_short.raw_data());
  for (unsigned k = 0; k < 39 * 4; ++k) {
    ASSERT_EQ(gb[k], kCanary);
  }
  EXPECT_TRUE(cap.contains("layernorm_compat:"));
}

}  // namespace
}  // namespace layernorm_compat_test
}  // namespace ops_int_test

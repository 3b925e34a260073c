// The shared statistics steps (ops/common/welford.h) against the test's
// bit-level model, the qf32 words against their definition, and the walks'
// refusals called directly on tensors with canaries: status 2, an error line,
// nothing written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ops/common/welford.h"
#include "ops/norm/fp16_layernorm.h"
#include "ops/norm/fp16_layernorm_walks.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/norm/fp16_layernorm_model.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_layernorm_steps_test {
namespace {

namespace wf = trisk::ops_int::welford;
using namespace ln_model;
using ln_model::bits;  // hides the same helper of layernorm_model.h in a unity batch

// Each input is checked twice: bit for bit against the scalar model, which pins the order of the
// roundings, and then by relative error against the true root, which would expose a mistake shared
// by the model and the step.
TEST(Fp16LayernormSteps, InverseRootsOverATableOfInputsMatchTheBitModel) {
  struct Case {
    uint32_t x;
    double want;  // 1/sqrt(x), or 0 where only finiteness is asked
  };
  // The inputs sit on both sides of 2^-126, where the three-step form starts to renormalize. For
  // 0x00000001 the model counts 30 leading zeros below the sign, so the exponent field becomes 2
  // and the shifted mantissa bits mask to 0. That word is 2^-125, its inverse root is 2^62.5, and
  // the final factor 4096 gives 2^74.5.
  const Case cases[] = {
      {0x00000001, std::pow(2.0, 74.5)},  // the smallest subnormal, 2^-149
      {0x00012345, 1.0 / std::sqrt(double(0x12345) * std::pow(2.0, -149))},
      {0x007FFFFF, 1.0 / std::sqrt(double(0x7FFFFF) * std::pow(2.0, -149))},
      {0x00000000, 0},  // zero
      {0x80000000, 0},  // negative zero
      {0xBF800000, 0},  // -1
      {0x00800000, std::pow(2.0, 63)},  // 2^-126, not rescued
      {0x3F800000, 1.0},
      {0x40800000, 0.5},
      {0x71800000, std::pow(2.0, -50)},  // 2^100
  };
  for (auto const& c : cases) {
    const float x = real(c.x);
    const float y3 = wf::rsqrt_three_step(x), y2 = wf::rsqrt_two_step(x);
    // Comparing words rather than floats keeps the check exact and would still work on a NaN,
    // which never equals itself as a float.
    EXPECT_EQ(bits(y3), bits(rsqrt(x, true))) << std::hex << c.x;
    EXPECT_EQ(bits(y2), bits(rsqrt(x, false))) << std::hex << c.x;
    EXPECT_TRUE(std::isfinite(y3) && y3 > 0) << std::hex << c.x;
    if (c.want != 0) {
      EXPECT_NEAR(y3, c.want, 1e-6 * c.want) << std::hex << c.x;
    }
    // The two-step form has no renormalization, so its accuracy is asked for only from the
    // smallest normal pattern up. The negative patterns also pass this unsigned comparison, but
    // their want of 0 has already excluded them. The bound is ten times looser because one Newton
    // step fewer is taken.
    if (c.want != 0 && c.x >= 0x00800000) {
      EXPECT_NEAR(y2, c.want, 1e-5 * c.want) << std::hex << c.x;
    }
  }
  // Zero: the renormalized word is 2^-126, so 2^63 scaled by 2^12.
  EXPECT_NEAR(wf::rsqrt_three_step(0.0f), std::pow(2.0, 75), 1e-6 * std::pow(2.0, 75));
  // -1: the renormalized word is 2^-95.
  EXPECT_NEAR(wf::rsqrt_three_step(-1.0f), std::pow(2.0, 47.5 + 12), 1e-6 * std::pow(2.0, 59.5));
  // The two-step form on zero keeps the estimate's bit trick: 1.5^2 times it.
  EXPECT_EQ(wf::rsqrt_two_step(0.0f), real(0x5f375a86u) * 1.5f * 1.5f);
}

TEST(Fp16LayernormSteps, NormalizationAmountsAndThePairMerge) {
  // The expected amount is the number of bits directly below bit 31 that equal it. 0x00800000 has
  // zeros in bits 30 to 24, hence 7; 0xFFFF0000 has ones in bits 30 to 16, hence 15; 0 and
  // 0xFFFFFFFF run through all 31.
  const std::pair<uint32_t, int> amounts[] = {{0, 31}, {1, 30}, {0xFFFFFFFF, 31}, {0x80000000, 0},
                                              {0x40000000, 0}, {0x00800000, 7}, {0xFFFF0000, 15}};
  for (auto const& [w, n] : amounts) EXPECT_EQ(wf::norm_amount(w), n) << std::hex << w;
  // Merging {1, 2, 3} with {10}: mean 4, M2 2 + 8^2 3/4 = 50.
  float m = 2.0f, q = 2.0f;
  // The weights follow from the counts 3 and 1: the mean weight is 1/(3+1) = 0.25 and the M2
  // weight is 3*1/(3+1) = 0.75. The first two arguments are updated in place, and the difference
  // of the means must be taken before the first mean moves.
  wf::merge(m, q, 10.0f, 0.0f, 0.25f, 0.75f);
  EXPECT_EQ(m, 4.0f);
  EXPECT_EQ(q, 50.0f);
  // Welford over 1, 2, 4, 8: mean 3.75, M2 28.75.
  float mean = 0, m2 = 0;
  const float xs[] = {1, 2, 4, 8};
  // The reciprocal is that of the count including the new sample, so the first step sets the mean
  // to the sample and leaves M2 at 0. The means then run 1, 1.5, 2.333, 3.75 and M2 runs 0, 0.5,
  // 4.667, 28.75.
  for (int k = 0; k < 4; ++k) wf::step(mean, m2, xs[k], 1.0f / float(k + 1));
  EXPECT_EQ(mean, 3.75f);
  // 1/3 is not exact in single precision, so M2 gets a small tolerance.
  EXPECT_NEAR(m2, 28.75f, 1e-5);
}

TEST(Fp16LayernormSteps, Qf32WordsRoundTrip) {
  // The list mixes exact powers of two, both signs, quotients that must round, and large and small
  // magnitudes; the last two are exact mantissa ties.
  const float values[] = {1.0f, 0.5f, -1.0f, 3.0f, 1.0f / 3.0f, -1.0f / 112.0f, 1e-5f, 123456.789f, -7.25e-20f,
                          real(0x3F800001), real(0x3F800003)};
  for (float f : values) {
    const uint32_t w = q_enc(f);
    EXPECT_EQ(wf::qf32_words::store(f), w) << f;
    EXPECT_EQ(wf::qf32_words::load(w), q_dec(w)) << f;
    // Rounding moves the mantissa by at most half a unit, and the mantissa is at least 2^22 in
    // size, so the relative error is at most 2^-23.
    EXPECT_NEAR(q_dec(w), f, std::fabs(f) * std::ldexp(1.0, -23)) << f;
    // A stored mantissa has no more than 23 significant bits, which a float holds exactly, so a
    // second store must not round again.
    EXPECT_EQ(wf::qf32_words::store(wf::qf32_words::load(w)), w) << f;
  }
  // 1.0 is 0.5 * 2^1, so the mantissa is 0.5 * 2^23 = 0x400000 and the exponent byte is 1 + 126 =
  // 0x7F. Halving the value lowers only that byte.
  EXPECT_EQ(q_enc(1.0f), 0x4000007Fu);
  EXPECT_EQ(q_enc(0.5f), 0x4000007Eu);
  // Mantissa ties go to even: 1 + 2^-23 to 1, 1 + 3 2^-23 to 1 + 2^-21.
  EXPECT_EQ(q_dec(q_enc(real(0x3F800001))), 1.0f);
  // Here the scaled mantissa is 4194305.5, which goes to the even 4194306, and 4194306 * 2^-22 is
  // 1 + 2^-21.
  EXPECT_EQ(q_dec(q_enc(real(0x3F800003))), real(0x3F800004));
}

// The walks' branch-free widening of every half.
TEST(Fp16LayernormSteps, BranchFreeWideningOfEveryHalf) {
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 before reaching 65536 and
  // the loop would not end.
  for (uint32_t h = 0; h < 65536; ++h) {
    const float w = trisk::fp16_ln::widen(uint16_t(h));
    const double want = fp16_values::value16(uint16_t(h));
    // A NaN is unequal to itself, so only its being a NaN is checked, not its payload. Every other
    // half is exactly representable as a float, which is why the comparison below needs no
    // tolerance.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(w)) << h;
    } else {
      EXPECT_EQ(double(w), want) << h;
    }
  }
}

// ---- refusals, called on the bodies ----

template <class T>
void put_words(T& t, std::vector<uint32_t> const& w) {
  // The words are copied as raw bits with no conversion, so the same pattern can fill an integer
  // or a float tensor. The tensor must already hold at least that many words, as no size is
  // checked here.
  std::memcpy(t.raw_data(), w.data(), 4 * w.size());
}
template <class T>
T& words_of(Tensors& ts, std::vector<uint32_t> const& w) {
  T& t = ts.make<T>({1, 1, 1, uint32_t(w.size())});
  put_words(t, w);
  return t;
}
template <class T>
T& image_of(Tensors& ts, Dims d) {
  // The fixed seed gives the same contents on every run.
  T& t = ts.make<T>(d);
  fp16_values::fill_blocks(t, halves(fp16_values::count(d), 1));
  return t;
}

// A case builds its operands in the Tensors it is given, makes one call and returns that call's
// status. The output check has to happen inside the function too, since the output's type differs
// from case to case and is not visible outside.
struct Refusal {
  std::string what;
  std::function<GraphStatus(Tensors&, bool&)> run;  // sets the flag when the output stayed as it was
};

using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
using I = Int32Tensor;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;

// The cases turn on sizes, so the contents can be plain ones; the count is in words, 32 to a
// vector.
std::vector<uint32_t> ones(unsigned n) { return std::vector<uint32_t>(n, bits(1.0f)); }

// Each entry breaks one size rule. The table is built on the first call and shared afterwards; the
// tensors are made only when an entry runs.
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> v = {
      {"Welford statistics shorter than 40 positions rounded up", [](Tensors& ts, bool& kept) {
         // Width 5 is padded to 8 columns, so 5 rows give 40 positions, which round up to 64 words
         // per row where this tensor has 32.
         auto& st = ts.make<I>({1, 1, 2, 32});
         auto r = compute_welford_partial_sums_depth_sf(st, image_of<CE>(ts, {1, 5, 5, 32}), words_of<F>(ts, ones(32)),
                                                        words_of<F>(ts, ones(160)), words_of<F>(ts, ones(160)));
         kept = untouched(st);
         return r;
       }},
      {"a reciprocal table of one vector for 33 channels", [](Tensors& ts, bool& kept) {
         // 33 channels take (33 + 31) / 32 = 2 chunks, so 64 reciprocals are needed.
         auto& st = ts.make<I>({1, 1, 2, 32});
         auto r = compute_welford_partial_sums_depth(st, image_of<CE>(ts, {1, 1, 5, 33}), words_of<F>(ts, ones(32)),
                                                     words_of<F>(ts, ones(160)), words_of<F>(ts, ones(160)));
         kept = untouched(st);
         return r;
       }},
      {"a mean-weight table of four vectors", [](Tensors& ts, bool& kept) {
         auto& st = ts.make<F>({1, 1, 2, 32});
         // The five merge levels use one vector of 32 weights each, 160 words in all; 128 words
         // would run out at the last level.
         auto r = compute_welford_partial_sums_depth_sf(st, image_of<CE>(ts, {1, 1, 5, 20}), words_of<F>(ts, ones(32)),
                                                        words_of<F>(ts, ones(160)), words_of<F>(ts, ones(128)));
         kept = untouched(st);
         return r;
       }},
      {"a one-shot depth of 48", [](Tensors& ts, bool& kept) {
         // The model's one-shot form merges means with a fixed weight of 0.5, which needs equal
         // counts on both sides. With 48 channels, lanes 0 to 15 hold two samples and lanes 16 to
         // 31 one, so the last merge would need 16/48 instead.
         auto& st = ts.make<I>({1, 1, 2, 32});
         auto r = compute_depth_moments_full_sf(st, image_of<CE>(ts, {1, 1, 5, 48}), words_of<F>(ts, ones(64)),
                                                words_of<F>(ts, ones(160)), words_of<F>(ts, ones(1)));
         kept = untouched(st);
         return r;
       }},
      {"a compat one-shot M2 table of one vector", [](Tensors& ts, bool& kept) {
         auto& st = ts.make<I>({1, 1, 2, 32});
         auto r = compute_depth_moments_full(st, image_of<CE>(ts, {1, 1, 5, 32}), words_of<F>(ts, ones(32)),
                                             words_of<F>(ts, ones(32)), words_of<F>(ts, ones(1)));
         kept = untouched(st);
         return r;
       }},
      {"an hwd depth of 32", [](Tensors& ts, bool& kept) {
         // The hwd walk in the model merges two chunks of 32 channels, so it needs 64; the tables
         // here are large enough for the 2 * 3 samples and the single batch.
         auto& st = ts.make<F>({1, 1, 2, 32});
         auto r = compute_welford_partial_sums_hwd_sf(st, image_of<CE>(ts, {1, 2, 3, 32}), words_of<F>(ts, ones(192)),
                                                      words_of<F>(ts, ones(192)), words_of<F>(ts, ones(32)));
         kept = untouched(st);
         return r;
       }},
      {"hwd statistics of one vector for two batches", [](Tensors& ts, bool& kept) {
         auto& st = ts.make<F>({1, 1, 2, 32});
         auto r = compute_welford_partial_sums_hwd_sf(st, image_of<CE>(ts, {2, 2, 3, 64}), words_of<F>(ts, ones(192)),
                                                      words_of<F>(ts, ones(384)), words_of<F>(ts, ones(32)));
         kept = untouched(st);
         return r;
       }},
      {"an hwd M2 table of one batch's six vectors for two", [](Tensors& ts, bool& kept) {
         // The statistics now fit both batches, leaving the M2 table as the short operand: six
         // vectors per batch make 384 words, not 192.
         auto& st = ts.make<F>({1, 1, 2, 64});
         auto r = compute_welford_partial_sums_hwd_sf(st, image_of<CE>(ts, {2, 2, 3, 64}), words_of<F>(ts, ones(192)),
                                                      words_of<F>(ts, ones(192)), words_of<F>(ts, ones(32)));
         kept = untouched(st);
         return r;
       }},
      {"hwd reciprocals for five of six samples", [](Tensors& ts, bool& kept) {
         auto& st = ts.make<F>({1, 1, 2, 32});
         auto r = compute_welford_partial_sums_hwd_sf(st, image_of<CE>(ts, {1, 2, 3, 64}), words_of<F>(ts, ones(160)),
                                                      words_of<F>(ts, ones(192)), words_of<F>(ts, ones(32)));
         kept = untouched(st);
         return r;
       }},
      {"normalize statistics shorter than the positions", [](Tensors& ts, bool& kept) {
         // The last real position is 4 * 8 + 4 = 36, past the 32 words of a statistics row.
         auto& out = ts.make<CE>({1, 5, 5, 32});
         auto r = layernorm_depth_normalize_full_sf(out, image_of<CE>(ts, {1, 5, 5, 32}), words_of<I>(ts, ones(32)),
                                                    words_of<F>(ts, ones(32)), ts.make<I>({1, 1, 2, 32}));
         // Crouton outputs are checked through their blocks, unlike the flat statistics tensors
         // above.
         kept = blocks_untouched(out);
         return r;
       }},
      {"a compat normalize gamma of one vector for 33 channels", [](Tensors& ts, bool& kept) {
         auto& out = ts.make<CE>({1, 1, 5, 33});
         auto r = layernorm_depth_normalize_full(out, image_of<CE>(ts, {1, 1, 5, 33}), words_of<I>(ts, ones(32)),
                                                 words_of<F>(ts, ones(64)), ts.make<I>({1, 1, 2, 32}));
         kept = blocks_untouched(out);
         return r;
       }},
      {"hwd normalize statistics of one batch for two", [](Tensors& ts, bool& kept) {
         // Batch 1 takes its statistics from words 32 to 63 of a row, and only 32 exist.
         auto& out = ts.make<CE>({2, 2, 3, 64});
         auto r = layernorm_hwd_normalize_full_sf(out, image_of<CE>(ts, {2, 2, 3, 64}), words_of<F>(ts, ones(384)),
                                                  words_of<F>(ts, ones(384)), ts.make<F>({1, 1, 2, 32}));
         kept = blocks_untouched(out);
         return r;
       }},
      {"hwd gamma short of the last row", [](Tensors& ts, bool& kept) {
         // Gamma covers 2 * 3 * 64 = 384 elements; 320 words end after five of the six positions.
         auto& out = ts.make<CE>({1, 2, 3, 64});
         auto r = layernorm_hwd_normalize_full_sf(out, image_of<CE>(ts, {1, 2, 3, 64}), words_of<F>(ts, ones(320)),
                                                  words_of<F>(ts, ones(384)), ts.make<F>({1, 1, 2, 32}));
         kept = blocks_untouched(out);
         return r;
       }},
      {"a reduce partial shorter than the first", [](Tensors& ts, bool& kept) {
         auto& out = ts.make<I>({1, 1, 2, 64});
         // The list passed to the reduce points into this local array, so the array has to live
         // until the call returns.
         Tensor const* more[1] = {&ts.make<I>({1, 1, 2, 32})};
         auto r = qf32_va_parallel_welford_reduce_sf<I>(out, words_of<F>(ts, ones(1)), words_of<F>(ts, ones(1)),
                                                        words_of<I>(ts, ones(32)), words_of<I>(ts, ones(32)),
                                                        ts.make<I>({1, 1, 2, 64}), Vector<I const*>(more, 1));
         kept = untouched(out);
         return r;
       }},
      {"a first partial of 40 positions", [](Tensors& ts, bool& kept) {
         // 40 is not a whole number of 32-word vectors. The output is large enough and there are
         // no further partials, so this length alone is at issue.
         auto& out = ts.make<I>({1, 1, 2, 64});
         auto r = qf32_va_parallel_welford_reduce<I>(out, words_of<F>(ts, ones(1)), words_of<F>(ts, ones(1)),
                                                     words_of<I>(ts, ones(32)), words_of<I>(ts, ones(32)),
                                                     ts.make<I>({1, 1, 2, 40}), Vector<I const*>(nullptr, 0));
         kept = untouched(out);
         return r;
       }},
      {"reduce tables of one vector for two further partials", [](Tensors& ts, bool& kept) {
         // Every partial after the first uses one vector from each weight table, so two of them
         // need 64 words; one table has that and the other has 32.
         auto& out = ts.make<F>({1, 1, 2, 32});
         Tensor const* more[2] = {&ts.make<F>({1, 1, 2, 32}), &ts.make<F>({1, 1, 2, 32})};
         auto r = qf32_va_parallel_welford_reduce_sf<F>(out, words_of<F>(ts, ones(1)), words_of<F>(ts, ones(1)),
                                                        words_of<F>(ts, ones(32)), words_of<F>(ts, ones(64)),
                                                        ts.make<F>({1, 1, 2, 32}), Vector<F const*>(more, 2));
         kept = untouched(out);
         return r;
       }},
      {"a short-depth input of 8 channels to the depth-4 op", [](Tensors& ts, bool& kept) {
         // Gamma and beta have 32 words, more than the 8 channels, so the depth is what gets
         // refused.
         auto& out = ts.make<CT>({1, 2, 3, 8});
         auto r = fp16_layernorm_short_depth<2>(out, image_of<CT>(ts, {1, 2, 3, 8}), words_of<FT>(ts, ones(32)),
                                                words_of<FT>(ts, ones(32)), words_of<F>(ts, ones(1)));
         kept = blocks_untouched(out);
         return r;
       }},
      {"a gamma copy into fewer words", [](Tensors& ts, bool& kept) {
         auto& out = ts.make<I>({1, 1, 1, 20});
         auto r = layernorm_2d_fp16_preprocess_gamma_sf(out, words_of<F>(ts, ones(37)));
         kept = untouched(out);
         return r;
       }},
  };
  return v;
}

TEST(Fp16LayernormRefusals, EachShortOperandIsRefusedWithNothingWritten) {
  for (auto const& c : refusals()) {
    // Tensors and log capture are new for each case, so an error line from an earlier case cannot
    // satisfy a later one. The flag starts false, so a case that forgets to set it fails.
    Tensors ts;
    zp_test::LogCapture cap(0);
    bool kept = false;
    EXPECT_EQ(c.run(ts, kept), 2) << c.what;
    EXPECT_TRUE(kept) << c.what;
    EXPECT_TRUE(cap.contains("ERROR")) << c.what;
  }
}

// The gamma preprocessing writes the input's words and no word after them.
TEST(Fp16LayernormRefusals, TheGammaCopyLeavesTheWordsAfterIt) {
  Tensors ts;
  std::vector<float> g(37);
  // The values run from -3 to 6 in quarters, which both formats hold exactly, and i = 12 gives the
  // zero that qf32 encodes as word 0.
  for (unsigned i = 0; i < 37; ++i) g[i] = 0.25f * float(i) - 3.0f;
  std::vector<uint32_t> gw(37);
  for (unsigned i = 0; i < 37; ++i) gw[i] = bits(g[i]);
  auto& in = words_of<F>(ts, gw);
  for (bool q : {false, true}) {
    // A new output for each pass brings back the canaries and keeps the first pass's words from
    // hiding a missing write in the second.
    auto& out = ts.make<I>({1, 1, 1, 64});
    EXPECT_EQ(q ? layernorm_2d_fp16_preprocess_gamma(out, in) : layernorm_2d_fp16_preprocess_gamma_sf(out, in), 0);
    auto const* w = static_cast<uint32_t const*>(out.raw_data());
    for (unsigned i = 0; i < 37; ++i) EXPECT_EQ(w[i], q ? q_enc(g[i]) : gw[i]) << i;
    auto const* b = reinterpret_cast<uint8_t const*>(w + 37);
    // The output has 64 - 37 = 27 words beyond the copy, and checking them byte by byte also
    // catches a partly overwritten word.
    for (unsigned i = 0; i < 4 * 27; ++i) EXPECT_EQ(b[i], kCanary) << i;
  }
}

}  // namespace
}  // namespace fp16_layernorm_steps_test
}  // namespace ops_int_test

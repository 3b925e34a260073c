// Split layer normalization, 8-bit fixed point and the normalization values:
// the bit-level rsqrt and qf32 words against a model, (A, M, e) at the
// multiplier's edges, the 16-bit values' two methods and carries, gamma and
// beta lanes, refusals of short tensors, and the whole 8-bit pipeline in one
// serialized graph against a model of its integer and single-precision steps
// and against a float layer norm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/norm/layernorm.h"
#include "ops/common/norm_rsqrt.h"
#include "tests/ops/norm/layernorm_model.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace layernorm_fixedpoint_test {
namespace {

template <class T>
std::vector<uint8_t> le_bytes(std::vector<T> const& v) {
  return bytes_of(v);
}
// Builds a 1x1x1x1 constant operand with the tag nf, which the tests feed to the signatures' nf
// positions and also to their t position.
OpTensor scalar_f(float f) {
  OpTensor t;
  t.tag = "nf";
  t.dims = {1, 1, 1, 1};
  t.elements = le_bytes(std::vector<float>{f});
  t.constant = true;
  return t;
}
OpTensor scalar_i(int32_t v) {
  OpTensor t;
  t.tag = "ni";
  t.dims = {1, 1, 1, 1};
  t.elements = le_bytes(std::vector<int32_t>{v});
  t.constant = true;
  return t;
}
// Starts from whatever bytes the caller gives and resizes them to the element count of dims, so an
// empty list becomes an all-zero tensor and a list that is too long is cut. Callers that want an
// output build it here and then clear constant.
OpTensor flat(std::string tag, std::vector<uint32_t> dims, std::vector<uint8_t> bytes = {}, int32_t off = 0,
              float step = 1.0f) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  t.offset = off;
  t.step = step;
  t.elements = std::move(bytes);
  // The element size is looked up through t.tag because the parameter tag has already been moved
  // from; dims must likewise be set before count() is used.
  t.elements.resize(size_t(t.count()) * element_bytes(t.tag));
  t.constant = true;
  return t;
}

// Copies through memcpy, so the byte buffer needs no alignment for T. Bytes beyond a whole number
// of elements are dropped, and an empty buffer skips the copy.
template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// ---- the helpers ----

TEST(NormRsqrt, EstimateAndStepsAreTheModelsAcrossBinadesAndBelowTheNormals) {
  using trisk::ops_int::rsqrt_refined;
  using trisk::ops_int::rsqrt_rescued;
  std::vector<float> vs;
  // At the low end ldexp rounds into the subnormals (1.5 * 2^-149 becomes 2 units of 2^-149); at
  // the top, 1.99999988 * 2^127 is the largest finite float, so the sweep covers both limits of
  // the range.
  for (int e = -149; e <= 127; ++e)
    for (float f : {1.0f, 1.2345f, 1.5f, 1.99999988f}) vs.push_back(std::ldexp(f, e));
  for (uint32_t b : {1u, 2u, 0x7FFFFFu, 0x400000u, 0x12345u}) vs.push_back(from_bits(b));  // subnormals
  for (float v : vs) {
    if (!(v > 0) || std::isinf(v)) continue;
    // Compared as bit patterns for each step count, so a change in operation order or rounding
    // fails here even when the result stays accurate.
    for (int steps : {0, 1, 2, 3}) {
      ASSERT_EQ(bits(rsqrt_refined(v, steps)), bits(model_rsqrt(v, steps))) << v;
    }
    // Expected rescue for inputs below 2^-126: scale by 2^24 = 16777216 to make them normal, take
    // the root, then multiply by 2^12 = 4096, because 1 / sqrt(v * 2^24) is 2^-12 / sqrt(v).
    const float want =
        v < 0x1p-126f ? model_rsqrt(v * 16777216.0f, 3) * 4096.0f : model_rsqrt(v, 3);
    ASSERT_EQ(bits(rsqrt_rescued(v, 3)), bits(want)) << v;
    // Three steps are accurate to a few ulps everywhere, subnormals included.
    const double exact = 1.0 / std::sqrt(double(v));
    ASSERT_NEAR(rsqrt_rescued(v, 3) / exact, 1.0, 1e-6) << v;
    // Two steps get a wider bound, and only for normal inputs, since rsqrt_refined does no
    // rescaling.
    if (v >= 0x1p-126f) {
      ASSERT_NEAR(rsqrt_refined(v, 2) / exact, 1.0, 5e-6) << v;
    }
  }
  // Without the rescue a subnormal's estimate is far off.
  const float sub = from_bits(0x1234u);
  // An exact reciprocal root times sqrt(v) is 1, so the expression is the relative error; it has
  // to exceed one percent even after three steps. This shows that rsqrt_rescued is needed for such
  // inputs.
  EXPECT_GT(std::fabs(rsqrt_refined(sub, 3) * std::sqrt(double(sub)) - 1.0), 1e-2);
}

TEST(NormQf32, AnyEncodingOfAValueDecodesToItAndFloatsEncodeNormalized) {
  using trisk::ops_int::qf32_decode;
  using trisk::ops_int::qf32_encode;
  // The word keeps a signed 24-bit mantissa m above an 8-bit exponent E, with value m * 2^(E -
  // 149). For 1.0 that is 2^22 * 2^(127 - 149).
  EXPECT_EQ(qf32_encode(1.0f), (0x400000u << 8) | 127u);
  EXPECT_EQ(qf32_decode((0x400000u << 8) | 127u), 1.0f);
  struct Case {
    int32_t m;
    int E;
  };
  // The cases include the most negative 24-bit mantissa, the smallest subnormal (m = 1, E = 0) and
  // a zero that carries a nonzero exponent.
  for (Case c : {Case{3, 150}, {0x400000, 127}, {-5, 140}, {0x7FFFFF, 100}, {-0x800000, 160}, {1, 0}, {0, 77}}) {
    const float v = std::ldexp(float(c.m), c.E - 149);
    // The same value with the mantissa shifted down (as long as no bit drops).
    for (int k = 0; k < 8; ++k) {
      // Stops once a set bit would be shifted out or the exponent would leave its 8 bits. For
      // example 0x400000 with E = 127 and 0x200000 with E = 128 both stand for 1.0, while m = 3
      // allows k = 0 only.
      if ((c.m & ((1 << k) - 1)) != 0 || c.E + k > 255) break;
      // Converting to unsigned before the left shift lets the sign-extension bits of a negative
      // mantissa fall off the top, leaving its 24-bit two's complement form.
      const uint32_t w = (uint32_t(c.m >> k) << 8) | uint32_t(c.E + k);
      ASSERT_EQ(bits(qf32_decode(w)), bits(v)) << c.m << " " << c.E << " " << k;
    }
    ASSERT_EQ(bits(qf32_decode(qf32_encode(v))), bits(v)) << v;
    // The signed right shift drops the exponent and sign-extends the mantissa.
    const int32_t m = int32_t(qf32_encode(v)) >> 8;
    if (v != 0 && std::fabs(v) >= 0x1p-126f) {
      // Normalized means a magnitude from 2^22 to 2^23; the upper end is included because -2^23
      // still fits a signed 24-bit field. Zero and subnormals are exempt from this check.
      ASSERT_TRUE(std::abs(m) >= 0x400000 && std::abs(m) <= 0x800000) << v;
    }
  }
  // A float with 24 significant bits keeps 23 (ties to even).
  EXPECT_EQ(qf32_decode(qf32_encode(from_bits(0x3F800001u))), 1.0f);
  // The 24-bit significand 0x800003 halves to 0x400001.5, a tie that goes to the even 0x400002 and
  // so decodes one unit higher. In the line above, 0x800001 halves to 0x400000.5 and goes down to
  // 1.0.
  EXPECT_EQ(qf32_decode(qf32_encode(from_bits(0x3F800003u))), from_bits(0x3F800004u));
  // floor(value + 0.5) at halves, either sign.
  for (float v : {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, 254.5f, 3.25f, -3.75f, 100000.0f})
    ASSERT_EQ(trisk::ops_int::qf32_round_half_up(qf32_encode(v)), int64_t(std::floor(v + 0.5f))) << v;
}

// ---- (A, M, e) ----

TEST(NormvalsFixed8, TheMultiplierAtOneAndBelowAndAboveAndTheMean) {
  using trisk::ops_int::fixed_normval_8;
  // All codes equal: D = 0 and m = g / sqrt(eps_q).
  const int32_t N = 37;
  // 37 codes of 200 give S = 7400 and Q = 1480000, so N * Q - S * S is exactly 0 and epsilon alone
  // sets the root.
  const uint32_t S = 37 * 200, Q = 37 * 200 * 200;
  float f[4];
  // The factors are derived from the same reciprocal of N that is passed beside them to
  // fixed_normval_8; here and below the two are built as a pair.
  trisk::ops_int::piece_factors(1.0f / N, f);
  const float eps_q = 0.7f;
  // Two refinement steps here, where the 16-bit and rms models further down take three.
  const float y = model_rsqrt(eps_q, 2);
  // g such that y g rounds to exactly 1.0.
  float g1 = 1.0f / y;
  while (y * g1 > 1.0f) g1 = std::nextafter(g1, 0.0f);
  while (y * g1 < 1.0f) g1 = std::nextafter(g1, 2.0f);
  // The search moves g1 one float at a time, and a product could jump over 1.0, so the exact hit
  // is confirmed before the cases rely on it.
  ASSERT_EQ(y * g1, 1.0f);
  struct Case {
    float g;
    uint32_t M, e;
  };
  // The multiplier is about M * 2^(e - 16). With m = 1.5, e = 1 and M = 1.5 * 32768 = 49152; with
  // m = 2, e = 2 and M = 32768. Exactly 1.0 stays at e = 0 with M held to 65535, and values below
  // one half keep e = 0 and lose bits of M instead: 0.25 gives 16384.
  for (Case c : {Case{g1, 65535, 0}, {0.5f * g1, 32768, 0}, {0.25f * g1, 16384, 0}, {2.0f * g1, 32768, 2},
                 {1.5f * g1, 49152, 1}}) {
    const auto v = fixed_normval_8(S, Q, N, 1.0f / N, f, eps_q, c.g);
    const Nv w = model_nv8(S, Q, N, eps_q, c.g);
    EXPECT_EQ(v.m_word, w.M);
    EXPECT_EQ(v.e_word, w.e);
    EXPECT_EQ(v.a_word, w.A);
    // One unit of slack against the hand-worked M, because y * g is rounded; the comparison with
    // the model above is exact.
    EXPECT_NEAR(double(v.m_word), double(c.M), 1.0) << c.g;
    EXPECT_EQ(v.e_word, c.e) << c.g;
    // mean 200: A = -12800 in both halves.
    EXPECT_EQ(v.a_word, (uint32_t(uint16_t(-12800)) << 16) | uint16_t(-12800));
  }
  // A table of sums against the model, N on both sides of 65536.
  std::mt19937 rng(5);
  for (int32_t n : {1, 2, 37, 64, 1000, 65535, 65536, 70000, 1 << 20}) {
    float fn[4];
    trisk::ops_int::piece_factors(1.0f / n, fn);
    for (int i = 0; i < 200; ++i) {
      // Capping n at 16000 keeps s at 4080000 or less, so s * 255 stays within 32 bits even for
      // the largest channel counts.
      const uint32_t s = rng() % (255u * std::min(n, 16000) + 1);
      const uint32_t q = std::min<uint64_t>(uint64_t(s) * 255, 0xFFFFFFFFu) - rng() % 1000;
      for (float g : {0.01f, 0.3f, 3.0f, 300.0f}) {
        const auto v = fixed_normval_8(s, q, n, 1.0f / n, fn, 0.01f, g);
        const Nv w = model_nv8(s, q, n, 0.01f, g);
        ASSERT_EQ(v.m_word, w.M) << n << " " << s << " " << q;
        ASSERT_EQ(v.e_word, w.e);
        ASSERT_EQ(v.a_word, w.A);
      }
    }
  }
}

// N = 65536 codes of which half are 0 and half 2: variance 1, mean 1. The
// low 16 bits of N would be 0; the double method gives m = g / sqrt(1 + eps).
TEST(NormvalsFixed8, SixtyFiveThousandFiveHundredThirtySixChannelsTakeTheDoubleMethod) {
  const int32_t N = 65536;
  // 32768 codes of 2 give S = 65536 and Q = 131072. Then N * Q - S * S = 2^33 - 2^32 = 2^32, and
  // dividing by N * N = 2^32 leaves a variance of 1.
  const uint32_t S = 65536, Q = 2 * 65536;
  float f[4];
  trisk::ops_int::piece_factors(1.0f / N, f);
  const auto v = trisk::ops_int::fixed_normval_8(S, Q, N, 1.0f / N, f, 0.0f, 0.5f);
  EXPECT_EQ(v.e_word, 0u);
  EXPECT_EQ(v.m_word, 32768u);  // m = 0.5
  // The word holds -64 times the mean, as a 16-bit value repeated in both halves, so a mean of 1
  // gives -64.
  EXPECT_EQ(v.a_word, (uint32_t(uint16_t(-64)) << 16) | uint16_t(-64));
}

// ---- normalization values through the exported interface ----

OpTensor moments_tensor(unsigned rows, uint32_t R, std::vector<std::vector<uint32_t>> const& row_words) {
  // Each entry of row_words starts at a multiple of R and the rest of its row stays zero. An entry
  // must not be longer than R, or its words would run into the next row or past the end.
  std::vector<uint32_t> w(size_t(rows) * R, 0);
  for (unsigned r = 0; r < rows && r < row_words.size(); ++r)
    for (size_t t = 0; t < row_words[r].size(); ++t) w[r * R + t] = row_words[r][t];
  return flat("fi", {1, 1, rows, R}, le_bytes(w));
}

TEST(NormvalsFixed16, VectorAndDoubleMethodsCarriesAndTheClampedShift) {
  OpRunner runner;
  // The moments operand is a first tensor followed by a list of further ones, so the runner is
  // told that the operand count is open.
  runner.variadic = true;
  // Token 0: codes 1000 and 3000 alternate; token 1: all equal (D = 0);
  // token 2: a spread that needs e = -15 with a tiny g; the two tensors'
  // sq-low words overflow when added, so the carry must reach the high word.
  const uint64_t q0 = 1000ull * 1000 * 32768 + 3000ull * 3000 * 32768;  // N = 65536 split in two
  struct Case {
    int32_t N;
    float s_gamma;
  };
  // 65535 is the last channel count for the vector method and 65536 the first for the double
  // method. The third case repeats 65536 with a tiny gamma step to push the shift to its lower
  // limit.
  for (Case c : {Case{65535, 0.05f}, {65536, 0.05f}, {65536, 1e-9f}, {40, 0.05f}}) {
    const uint32_t R = 32;
    const uint32_t n = uint32_t(c.N);
    // Split each token's sums over two tensors.
    std::vector<uint32_t> S = {2000u * (n / 2), 5u * n, 1000u * n + 7}, QL, QH;
    // Token 2 stands for n - 1 codes of 1000 and one of 1007: 1007 * 1007 exceeds 1000 * 1000 by 2
    // * 7 * 1000 + 49 = 14049. Token 1 has n * 25n equal to (5n)^2, hence D = 0.
    std::vector<uint64_t> Q = {q0 * n / 65536, 25ull * n, 1000ull * 1000 * n + 7 * 2000 + 49};
    std::vector<uint32_t> aS(3), aL(3), aH(3), bS(3), bL(3), bH(3);
    for (int t = 0; t < 3; ++t) {
      aS[t] = S[t] / 2;
      bS[t] = S[t] - aS[t];
      // For token 2 at N = 65536 the low words are 2703235936 and 2703235969; their sum passes
      // 2^32 and leaves 1111504609, and the high words 8 and 6 plus the carry give 15. For a small
      // total, such as 1000 for token 1 at N = 40, qa is larger than Q and qb wraps, so bH is
      // 0xFFFFFFFF; the halves still add up to Q modulo 2^64.
      const uint64_t qa = Q[t] / 2 + 0xFFFFFFF0ull, qb = Q[t] - qa;  // low words carry when added
      aL[t] = uint32_t(qa);
      aH[t] = uint32_t(qa >> 32);
      bL[t] = uint32_t(qb);
      bH[t] = uint32_t(qb >> 32);
    }
    const OpTensor ma = moments_tensor(3, R, {aS, aL, aH}), mb = moments_tensor(3, R, {bS, bL, bH});
    const float s_in = 0.5f, s_out = 0.1f, eps = 0.25f;
    OpTensor out = flat("fi", {1, 1, 3, R});
    // flat marks its result constant; an output operand has to clear that.
    out.constant = false;
    auto r = runner.run("layernorm_q16_va_normvals_fixedpoint@fi.t.ni.nf*3.fi*2",
                        {scalar_f(eps), scalar_i(c.N), scalar_f(s_in), scalar_f(s_out), scalar_f(c.s_gamma), ma, mb},
                        out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    auto w = as<int32_t>(r.elements);
    // Epsilon is moved from real units to squared input codes, here 0.25 / 0.25 = 1, and g carries
    // gamma codes to output codes. Both methods below work in codes only.
    const float eps_q = eps / (s_in * s_in), g = c.s_gamma / s_out;
    for (int t = 0; t < 3; ++t) {
      // The model: the double method above 65535, else the vector method.
      double mean, m;
      if (c.N > 65535) {
        // D is n * n times the variance, kept as an exact integer so that no precision is lost in
        // the subtraction. It is scaled back by inv * inv only afterwards.
        const uint64_t D = n * Q[t] - uint64_t(S[t]) * S[t];
        const double inv = 1.0 / double(n);
        mean = float(S[t] * inv);
        // Computed in double and rounded to float once, unlike the vector method, which works in
        // float throughout.
        m = float(double(g) / std::sqrt(double(D) * (inv * inv) + double(eps_q)));
      } else {
        const float inv = 1.0f / float(c.N), n2 = inv * inv;
        // Rebuilds n * Q from the low 32 bits and the next 16 bits of Q. The upper product is
        // taken in 32 bits, which holds 65535 * 65535 but not a larger n, so this method ends at
        // 65535.
        const uint64_t D = (uint64_t(uint32_t(Q[t])) * n + (uint64_t(uint32_t((Q[t] >> 32) & 0xFFFF) * n) << 32)) -
                           uint64_t(S[t]) * S[t];
        // D is split into four 16-bit pieces, each exact as a float, weighted by 1, 2^16, 2^32 and
        // 2^48 times n2. The pieces are added from the lowest up, and that order matters because
        // the results are compared exactly.
        float var = float(D & 0xFFFF) * n2;
        var = var + float((D >> 16) & 0xFFFF) * (n2 * 65536.0f);
        var = var + float((D >> 32) & 0xFFFF) * (n2 * 4294967296.0f);
        var = var + float(D >> 48) * (n2 * 281474976710656.0f);
        mean = float(S[t] & 0xFFFF) * inv + float(S[t] >> 16) * (65536.0f * inv);
        const float v = var + eps_q;
        // The vector method turns D = 0 into y = 0 whatever epsilon is. The double method has no
        // such case and gives g / sqrt(eps_q) for equal codes, so the two differ on constant
        // tokens.
        const float y = D == 0 ? 0.0f : (v < 0x1p-126f ? model_rsqrt(v * 16777216.0f, 3) * 4096.0f : model_rsqrt(v, 3));
        m = y * g;
      }
      const float mf = float(m);
      // The biased exponent minus 126 puts m in [0.5, 1) at e = 0 and m = 1.0 at e = 1. Unlike in
      // the 8-bit values, e may be negative here, and m = 0 ends up at -15 through the clamp.
      const int e = std::clamp(int((bits(mf) >> 23) & 0xFF) - 126, -15, 15);
      // Scaling by 2^(16 - e) brings an unclamped m to between 32768 and 65536. Rounding can reach
      // 65536, so M is limited to 65535.
      const int32_t M =
          std::clamp(to_i32(mf * std::ldexp(1.0f, 16 - e) + (mf > 0 ? 0.5f : mf < 0 ? -0.5f : 0.0f)), 0, 65535);
      const float a = -32768.0f * float(mean);
      // The lower limit is -65535 * 32768, the value for the largest 16-bit mean, and keeps the
      // conversion within int32. A zero mean gives -0.0, which the first test maps to 0.
      const int32_t A = a >= 0 ? 0 : a <= -2147450880.0f ? -2147450880 : to_i32(a);
      // The output has three rows of R words, A, M and e, with one word per token.
      EXPECT_EQ(w[t], A) << c.N << " token " << t;
      EXPECT_EQ(w[R + t], M) << c.N << " token " << t;
      EXPECT_EQ(w[2 * R + t], e) << c.N << " token " << t;
    }
    if (c.N == 65535) {
      EXPECT_EQ(w[R + 1], 0) << "D = 0 gives M = 0";
    }
    if (c.s_gamma < 1e-6f) {
      EXPECT_EQ(w[2 * R], -15);
    }
    // Tokens past the sums: zero moments give mean 0 (A = 0).
    EXPECT_EQ(w[5], 0);
  }
}

TEST(NormvalsFixed8, PlainSlotsAndReshapedWordsFromTwoMomentsTensors) {
  OpRunner runner;
  runner.variadic = true;
  std::mt19937 rng(11);
  const uint32_t R = 64;
  std::vector<uint32_t> s1(R), q1(R), s2(R), q2(R);
  for (uint32_t t = 0; t < R; ++t) {
    // Sums of up to 20 and 17 channels of 8-bit codes, matching the 37 channels passed as N when
    // the two tensors are added.
    s1[t] = rng() % (20 * 255);
    q1[t] = s1[t] * (rng() % 255);
    s2[t] = rng() % (17 * 255);
    q2[t] = s2[t] * (rng() % 255);
  }
  s1[3] = 0xFFFFFFF0u;  // saturates when added
  const OpTensor ma = moments_tensor(2, R, {s1, q1}), mb = moments_tensor(2, R, {s2, q2});
  const float eps = 1e-3f, s_in = 0.05f, s_out = 0.04f, s_gamma = 0.01f;
  for (bool reshaped : {false, true}) {
    // The plain form repeats each token's word over a slot of 32, so 64 tokens need rows of 2048;
    // the reshaped form stores a single word per token.
    const uint32_t Ro = reshaped ? R : 32 * R;
    OpTensor out = flat("fi", {1, 1, 3, Ro});
    out.constant = false;
    const std::string sig = std::string(reshaped ? "layernorm_2d_quant_va_normvals_reshaped.fixed"
                                                 : "layernorm_2d_quant_va_normvals.fixed") +
                            "@fi.t.ni.nf*3.fi*2";
    auto r = runner.run(sig, {scalar_f(eps), scalar_i(37), scalar_f(s_in), scalar_f(s_out), scalar_f(s_gamma), ma, mb},
                        out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    auto w = as<uint32_t>(r.elements);
    for (uint32_t t = 0; t < R; ++t) {
      // An unsigned sum smaller than one of its addends has wrapped, and the expected value is
      // then the largest uint32. The square sums are small enough here to be added directly.
      const uint32_t S = s1[t] + s2[t] < s1[t] ? 0xFFFFFFFFu : s1[t] + s2[t];
      const Nv v = model_nv8(S, q1[t] + q2[t], 37, eps / (s_in * s_in), s_gamma / s_out);
      for (uint32_t k = 0; k < (reshaped ? 1u : 32u); ++k) {
        const uint32_t at = reshaped ? t : 32 * t + k;
        ASSERT_EQ(w[at], v.A) << t;
        ASSERT_EQ(w[Ro + at], v.M) << t;
        ASSERT_EQ(w[2 * Ro + at], v.e) << t;
      }
    }
  }
}

TEST(NormvalsRms, SixteenAndEightBitValuesFromTheirRows) {
  OpRunner runner;
  runner.variadic = true;
  const uint32_t R = 32;
  std::vector<uint32_t> lo = {0xFFFFFFFFu, 1000, 0, 5}, hi = {2, 0, 0, 0};
  // The same tensor is passed twice, which doubles every sum. Token 0 becomes 0x2FFFFFFFF * 2 =
  // 0x5FFFFFFFE, so its low words carry into the high word.
  const OpTensor m16 = moments_tensor(2, R, {lo, hi});
  OpTensor sin_t = flat("ff", {1, 1, 1, 1}, le_bytes(std::vector<float>{0.25f}));
  OpTensor out = flat("fi", {1, 1, 1, R});
  out.constant = false;
  // Divided by 0.25 * 0.25 this is about 1.6e-39, under the smallest normal of about 1.18e-38, so
  // a token with a zero sum takes the rescued path.
  const float eps = 1e-40f;  // eps_q below the smallest normal
  auto r = runner.run("rmsnorm_q16_normvals@fi.t.ni.ff.fi*2", {scalar_f(eps), scalar_i(64), sin_t, m16, m16}, out);
  ASSERT_EQ(r.status, 0);
  auto w = as<uint32_t>(r.elements);
  const float inv = 1.0f / 64.0f, eps_q = eps / (0.25f * 0.25f);
  for (int t = 0; t < 4; ++t) {
    uint64_t q = ((uint64_t(hi[t]) << 32) | lo[t]) * 2;
    // The mean square is built from 16-bit pieces as in the vector method above, but no mean is
    // subtracted, so only Q is needed.
    float ms = float(q & 0xFFFF) * inv;
    ms = ms + float((q >> 16) & 0xFFFF) * (65536.0f * inv);
    ms = ms + float((q >> 32) & 0xFFFF) * (4294967296.0f * inv);
    ms = ms + float(q >> 48) * (281474976710656.0f * inv);
    const float v = ms + eps_q;
    const float y = v < 0x1p-126f ? model_rsqrt(v * 16777216.0f, 3) * 4096.0f : model_rsqrt(v, 3);
    // The output tensor is int32, yet its words are the bit patterns of floats, so the expected
    // value is compared through bits().
    EXPECT_EQ(w[t], bits(y)) << t;
  }
  // Token 2 has no sum: rsqrt of a subnormal eps_q, finite and accurate.
  EXPECT_NEAR(double(from_bits(w[2])) * std::sqrt(double(eps_q)), 1.0, 1e-5);

  // The capture has to exist before the run, because the message it is asked for at the end is
  // logged during that run.
  zp_test::LogCapture cap(11);
  // One row of square sums and no further tensor. The second sum has a nonzero upper half, so both
  // terms of the expected value take part.
  const OpTensor m8 = moments_tensor(1, R, {{1000, 65536 * 3 + 7}});
  OpTensor out8 = flat("ff", {1, 1, 1, R});
  out8.constant = false;
  r = runner.run("rmsnorm_quant_8_normvals@ff.t.ni.ff.fi*2", {scalar_f(0.5f), scalar_i(10), sin_t, m8}, out8);
  ASSERT_EQ(r.status, 0);
  auto f8 = as<float>(r.elements);
  for (int t = 0; t < 2; ++t) {
    const uint32_t q = t == 0 ? 1000 : 65536 * 3 + 7;
    // Epsilon becomes 0.5 / 0.0625 = 8. Token 0 gives 100 + 8 = 108; token 1 gives about 0.7 + 3 *
    // 6553.6 + 8 = 19669.5.
    const float v = float(q & 0xFFFF) * 0.1f + float(q >> 16) * (65536.0f * 0.1f) + 0.5f / 0.0625f;
    EXPECT_EQ(bits(f8[t]), bits(model_rsqrt(v, 3))) << t;
  }
  EXPECT_TRUE(cap.contains("layernorm_va_moments:461:rmsnorm_quant_8_normval first dims [1,1,1,32]"));
}

// ---- gamma and beta ----

TEST(LayernormParams8, GammaAndBetaLanesAtTheirPositions) {
  OpRunner runner;
  // 37 leaves the second chunk partly filled, 64 fills two chunks exactly, and 100 leaves four
  // channels in the fourth.
  for (uint32_t D : {37u, 64u, 100u}) {
    const uint32_t chunks = (D + 31) / 32;
    std::vector<uint8_t> gq(D);
    for (uint32_t i = 0; i < D; ++i) gq[i] = uint8_t(7 * i + 3);
    OpTensor gamma = flat("fB", {1, 1, 1, D}, gq, 100, 0.01f);
    OpTensor gout = flat("fh", {1, 1, 2, 64 * chunks});
    gout.constant = false;
    auto r = runner.run("layernorm_2d_adjust_gamma_fixedpoint@fh.fB", {gamma}, gout);
    ASSERT_EQ(r.status, 0);
    auto g = as<int16_t>(r.elements);
    const uint32_t R = 64 * chunks;
    std::vector<int> seen(g.size(), 0);
    for (uint32_t d = 0; d < D; ++d)
      for (uint32_t c = 0; c < 4; ++c) {
        // Even channels go to row 0 and odd ones to row 1. A chunk of 32 channels takes 64 lanes
        // per row: 16 channels, repeated four times at a stride of 16. For D = 37, channel 37 - 1
        // = 36 is even and lands at 64 + 2 = 66, then 82, 98 and 114.
        const uint32_t at = (d % 2) * R + 64 * (d / 32) + (d % 32) / 2 + 16 * c;
        EXPECT_EQ(g[at], int16_t(gq[d] - 100)) << D << " channel " << d;
        seen[at] = 1;
      }
    // Lanes with no channel behind them must be zero, which checks the padding of a partly filled
    // last chunk.
    for (size_t k = 0; k < g.size(); ++k)
      if (!seen[k]) {
        ASSERT_EQ(g[k], 0) << k;
      }

    std::vector<float> bv(D);
    for (uint32_t i = 0; i < D; ++i) bv[i] = 0.01f * float(int(i) - 50) + (i % 3 == 0 ? 0.02f : 0.0f);
    bv[1] = 0.06f;   // 1.5 codes: away from zero
    bv[2] = -0.06f;  // -1.5 codes
    for (int32_t off : {0, 17, -1}) {
      OpTensor beta = flat("ff", {1, 1, 1, D}, le_bytes(bv));
      OpTensor bout = flat("fi", {1, 1, 4, 32 * chunks});
      bout.constant = false;
      r = runner.run("layernorm_2d_adjust_beta_fixedpoint@fi.t.ni.nf", {beta, scalar_i(off), scalar_f(0.04f)}, bout);
      ASSERT_EQ(r.status, 0);
      auto b = as<int32_t>(r.elements);
      const uint32_t RB = 32 * chunks;
      std::vector<int> bseen(b.size(), 0);
      // Channels 0, 1, 2 and 3 of each group of four go to rows 0, 2, 1 and 3, so the middle two
      // are swapped.
      const unsigned row_of[4] = {0, 2, 1, 3};
      for (uint32_t d = 0; d < D; ++d)
        for (uint32_t k = 0; k < 4; ++k) {
          // Each row keeps 8 of a chunk's 32 channels, repeated four times at a stride of 8. For D
          // = 37, channel 33 goes to row 2 at 2 * 64 + 32 = 160, then 168, 176 and 184.
          const uint32_t at = row_of[d % 4] * RB + 32 * (d / 32) + (d % 32) / 4 + 8 * k;
          EXPECT_EQ(b[at], model_beta(bv[d], 0.04f, off)) << D << " channel " << d << " offset " << off;
          bseen[at] = 1;
        }
      for (size_t k = 0; k < b.size(); ++k)
        if (!bseen[k]) {
          ASSERT_EQ(b[k], 0) << k;
        }
      if (off == 0) {
        EXPECT_EQ(b[2 * RB], 2);   // channel 1: 1.5 rounds away from zero
        EXPECT_EQ(b[1 * RB], -2);  // channel 2
      }
      if (off < 0) {
        // Channel 0 has a beta of -0.48, or -12 codes; with the offset at -1 the expected word is
        // nevertheless the largest int32.
        EXPECT_EQ(b[0], 0x7FFFFFFF);
      }
    }
  }
}

// ---- short tensors are refused, nothing written ----

template <class T>
bool untouched(T& t) {
  // Scans the full storage, padding included, for the canary byte. It is meaningful only for a
  // tensor that no earlier successful call has written.
  auto const* p = static_cast<uint8_t const*>(t.raw_data());
  for (unsigned k = 0; k < t.total_storage_bytes(); ++k)
    if (p[k] != kCanary) return false;
  return true;
}

TEST(LayernormRefusals, TensorsTooShortForTheTokensOrChannelsAreRefused) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 3, 40, 37});
  // Moments: 40 tokens need rows of 64 (plain) and 64 (reshaped).
  auto& m_short = ts.make<Int32Tensor>({1, 1, 2, 32});
  EXPECT_EQ(layernorm_2d_moments_sarn_impl(m_short, in), 255);
  EXPECT_TRUE(untouched(m_short));
  EXPECT_EQ(layernorm_2d_reshaped_moments_sarn_impl(m_short, in), 255);
  EXPECT_TRUE(untouched(m_short));
  auto& m_ok = ts.make<Int32Tensor>({1, 1, 2, 64});
  EXPECT_EQ(layernorm_2d_moments_sarn_impl(m_ok, in), 0);
  EXPECT_TRUE(cap.contains("layernorm_fixedpoint:"));

  // Normalization values: 64 tokens in 32-word slots need rows of 2048.
  LnScalarF one(nullptr, 1.0f);
  // The scalar values play no part in the refusals below, which turn on tensor sizes, so one float
  // scalar stands in for epsilon and the three steps.
  LnScalarI n37(nullptr, 37);
  auto& nv_short = ts.make<Int32Tensor>({1, 1, 3, 2047});
  Vector<Int32Tensor const*> none(nullptr, 0);
  EXPECT_EQ(layernorm_2d_quant_va_normvals_fixedpoint(nv_short, one, n37, one, one, one, m_ok, none), 255);
  EXPECT_TRUE(untouched(nv_short));
  // The smallest row that is accepted. This tensor is used again further down as the valid values
  // operand of normalize.
  auto& nv_ok = ts.make<Int32Tensor>({1, 1, 3, 2048});
  EXPECT_EQ(layernorm_2d_quant_va_normvals_fixedpoint(nv_ok, one, n37, one, one, one, m_ok, none), 0);
  // A further moments tensor shorter than the first's tokens.
  auto& m_more = ts.make<Int32Tensor>({1, 1, 2, 40});
  Tensor const* more_list[] = {&m_more};
  Vector<Int32Tensor const*> more(more_list, 1);
  // A new output is made because nv_ok has been written and can no longer show that a refused call
  // left it alone.
  auto& nv2 = ts.make<Int32Tensor>({1, 1, 3, 2048});
  EXPECT_EQ(layernorm_2d_quant_va_normvals_fixedpoint(nv2, one, n37, one, one, one, m_ok, more), 255);
  EXPECT_TRUE(untouched(nv2));
  // The 16-bit values take one word per token, so 63 is a single word short of the 64 tokens in
  // m16.
  auto& nv16 = ts.make<Int32Tensor>({1, 1, 3, 63});
  auto& m16 = ts.make<Int32Tensor>({1, 1, 3, 64});
  EXPECT_EQ(layernorm_q16_va_normvals_fixedpoint(nv16, one, n37, one, one, one, m16, none), 255);
  EXPECT_TRUE(untouched(nv16));

  // Gamma and beta: 37 channels need two chunks.
  auto& gamma = ts.make<QuantUint8Tensor>({1, 1, 1, 37}, 3, 0.1f);
  auto& g_short = ts.make<QuantInt16Tensor>({1, 1, 2, 64});
  EXPECT_EQ(layernorm_2d_adjust_gamma_fixedpoint(g_short, gamma), 255);
  EXPECT_TRUE(untouched(g_short));
  auto& beta = ts.make<PlainFloatTensor>({1, 1, 1, 37});
  auto& b_short = ts.make<Int32Tensor>({1, 1, 4, 63});
  LnScalarI zero(nullptr, 0);
  EXPECT_EQ(layernorm_2d_adjust_beta_fixedpoint(b_short, beta, zero, one), 255);
  EXPECT_TRUE(untouched(b_short));

  // Normalize: values, gamma, beta and output each too short in turn.
  auto& g_ok = ts.make<QuantInt16Tensor>({1, 1, 2, 128});
  // With 37 channels in two chunks, gamma needs rows of 2 * 64 = 128 and beta rows of 2 * 32 = 64.
  auto& b_ok = ts.make<Int32Tensor>({1, 1, 4, 64});
  auto& out = ts.make<QUint8CroutonTensor>({1, 3, 40, 37});
  auto& out_small = ts.make<QUint8CroutonTensor>({1, 3, 40, 36});
  auto& nv_r = ts.make<Int32Tensor>({1, 1, 3, 320});  // five 8-column blocks
  // A crouton tensor is reached through its block table, so the canary is checked block by block,
  // 2048 bytes each, instead of over one flat range as in untouched.
  auto blocks_untouched = [](QUint8CroutonTensor& t) {
    for (unsigned i = 0; i < t.blocktab_len(); ++i) {
      auto const* b = static_cast<uint8_t const*>(*t.blocktab_at(i));
      for (unsigned k = 0; k < 2048; ++k)
        if (b[k] != kCanary) return false;
    }
    return true;
  };
  auto& nv_p_short = ts.make<Int32Tensor>({1, 1, 3, 1279});  // 40 tokens in slots: 1280
  EXPECT_EQ(layernorm_2d_qu8_normalize_fixedpoint(out, in, nv_p_short, g_ok, b_ok), 255);
  EXPECT_EQ(layernorm_2d_qu8_normalize_fixedpoint(out, in, nv_ok, g_short, b_ok), 255);
  EXPECT_EQ(layernorm_2d_qu8_normalize_fixedpoint(out, in, nv_ok, g_ok, b_short), 255);
  EXPECT_EQ(layernorm_2d_qu8_normalize_fixedpoint(out_small, in, nv_ok, g_ok, b_ok), 255);
  auto& nv_r_short = ts.make<Int32Tensor>({1, 1, 3, 319});
  EXPECT_EQ(layernorm_2d_qu8_normalize_reshaped_fixedpoint(out, in, nv_r_short, g_ok, b_ok), 255);
  // One check covers the refused calls that were given this output. It has to come before the two
  // accepted calls below, which write to it.
  EXPECT_TRUE(blocks_untouched(out));
  EXPECT_TRUE(blocks_untouched(out_small));
  EXPECT_EQ(layernorm_2d_qu8_normalize_reshaped_fixedpoint(out, in, nv_r, g_ok, b_ok), 0);
  EXPECT_EQ(layernorm_2d_qu8_normalize_fixedpoint(out, in, nv_ok, g_ok, b_ok), 0);
}

// ---- signatures ----

// DERIVED from the operand types of the functions: what a graph producer writes.
TEST(LayernormSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> code;
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string p(rec->short_path, rec->short_path_len);
    // Records from other source files are skipped, so the comparison at the end is about these two
    // only.
    if (p != "norm/layernorm_fixedpoint.cpp" && p != "norm/layernorm_va_moments.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      got.insert(sig);
      // Only the low byte of the code is compared; the bits above it are not checked here.
      code[sig] = rec->impls[i].size_align_code & 0xFF;
      // The operator name must be q:: followed by the signature up to its @, with suffixes such as
      // .tcm kept.
      EXPECT_EQ("q::" + sig.substr(0, sig.find('@')), std::string(rec->names + rec->impls[i].name_off));
    }
  }
  const std::map<std::string, uint32_t> want = {
      {"layernorm_2d_moments@fi.cB", 0x42},
      {"layernorm_2d_moments.tcm@Fi.CB", 0x42},
      {"layernorm_2d_moments_reshaped@fi.cB", 0x42},
      {"layernorm_2d_moments_reshaped.tcm@Fi.CB", 0x42},
      {"layernorm_2d_adjust_gamma_fixedpoint@fh.fB", 0x42},
      {"layernorm_2d_adjust_beta_fixedpoint@fi.t.ni.nf", 0x62},
      {"layernorm_2d_normalize_fixedpoint@cB*2.fi.fh.fi", 0x72},
      {"layernorm_2d_normalize_fixedpoint.tcm@CB*2.Fi.Fh.Fi", 0x72},
      {"layernorm_2d_normalize_reshaped_fixedpoint@cB*2.fi.fh.fi", 0x72},
      {"layernorm_2d_normalize_reshaped_fixedpoint.tcm@CB*2.Fi.Fh.Fi", 0x72},
      {"layernorm_2d_quant_va_normvals.fixed@fi.t.ni.nf*3.fi*2", 0x52},
      {"layernorm_2d_quant_va_normvals.fixed.tcm@Fi.t.ni.nf*3.Fi*2", 0x52},
      {"layernorm_2d_quant_va_normvals_reshaped.fixed@fi.t.ni.nf*3.fi*2", 0x52},
      {"layernorm_2d_quant_va_normvals_reshaped.fixed.tcm@Fi.t.ni.nf*3.Fi*2", 0x52},
      {"layernorm_q16_va_normvals_fixedpoint@fi.t.ni.nf*3.fi*2", 0x52},
      {"layernorm_q16_va_normvals_fixedpoint@fi.t.ni.ff*3.fi*2", 0x52},
      {"layernorm_q16_va_normvals_fixedpoint.tcm@Fi.t.ni.nf*3.Fi*2", 0x52},
      {"layernorm_q16_va_normvals_fixedpoint.tcm@Fi.t.ni.Ff*3.Fi*2", 0x52},
      {"rmsnorm_q16_normvals@fi.t.ni.ff.fi*2", 0x52},
      {"rmsnorm_q16_normvals@fi.t.ni.nf.fi*2", 0x52},
      {"rmsnorm_q16_normvals.tcm@Fi.t.ni.Ff.Fi*2", 0x52},
      {"rmsnorm_q16_normvals.tcm@Fi.t.ni.nf.Fi*2", 0x52},
      {"rmsnorm_quant_8_normvals@ff.t.ni.ff.fi*2", 0x52},
      {"rmsnorm_quant_8_normvals.tcm@Ff.t.ni.Ff.Fi*2", 0x52},
  };
  std::set<std::string> want_sigs;
  for (auto const& [s, c] : want) {
    want_sigs.insert(s);
    // Looking up a missing signature with operator[] would insert it, so absent ones are passed
    // over here and reported by the set comparison below, which also catches extra ones.
    if (code.count(s)) {
      EXPECT_EQ(code[s], c) << s;
    }
  }
  EXPECT_EQ(got, want_sigs);
}

// ---- the 8-bit pipeline in one graph ----

struct Pipeline8 {
  // Each of the H * W positions is a token that is normalized on its own over D channels.
  uint32_t H, W, D;
  bool reshaped;
  float s_in, s_gamma, s_out, eps;
  int32_t off_out;
  uint32_t spread;  // codes vary by up to this around each token's base
  uint32_t gspread = 40;  // gamma codes within this of their offset
};

TEST(LayernormPipeline8, MomentsOfTwoSlicesNormvalsParamsAndNormalizeInOneGraph) {
  OpRunner runner;
  std::mt19937 rng(29);
  std::vector<Pipeline8> cases;
  for (uint32_t W : {3u, 5u, 70u})
    for (uint32_t D : {37u, 64u}) {
      cases.push_back({1, W, D, false, 0.05f, 0.01f, 0.04f, 1e-3f, 120, 120});
      // The reshaped form is run with several rows, up to the 8 that one block holds, and the
      // plain form with a single row.
      for (uint32_t H : {3u, 8u}) cases.push_back({H, W, D, true, 0.05f, 0.01f, 0.04f, 1e-3f, 120, 120});
    }
  // Narrow tokens and a fine output step: m above 1, e of 1 and more (the
  // gamma codes near their offset keep the gain per input code small).
  cases.push_back({1, 5, 37, false, 0.02f, 0.004f, 0.001f, 1e-4f, 128, 6, 3});
  cases.push_back({8, 12, 64, true, 0.02f, 0.004f, 0.001f, 1e-4f, 128, 6, 3});
  for (auto const& c : cases) {
    SCOPED_TRACE("H " + std::to_string(c.H) + " W " + std::to_string(c.W) + " D " + std::to_string(c.D) +
                 (c.reshaped ? " reshaped" : " plain") + " spread " + std::to_string(c.spread));
    // The slices are uneven on purpose of the arithmetic: 37 channels split into 19 and 18, and 64
    // into 33 and 31, so neither slice boundary falls on a multiple of 32.
    const uint32_t H = c.H, W = c.W, D = c.D, D1 = D / 2 + 1, D2 = D - D1;
    std::vector<uint8_t> x(size_t(H) * W * D), x1(size_t(H) * W * D1), x2(size_t(H) * W * D2);
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w) {
        // Leaves room for the spread: with 120 the base is at most 135, so base plus spread ends
        // at 255 and the cast to uint8 does not wrap.
        const uint32_t base = rng() % (256 - c.spread);
        for (uint32_t d = 0; d < D; ++d) {
          const uint8_t q = uint8_t(base + rng() % (c.spread + 1));
          x[(size_t(h) * W + w) * D + d] = q;
          if (d < D1) {
            x1[(size_t(h) * W + w) * D1 + d] = q;
          } else {
            x2[(size_t(h) * W + w) * D2 + d - D1] = q;
          }
        }
      }
    std::vector<uint8_t> gq(D);
    std::vector<float> bv(D);
    for (uint32_t d = 0; d < D; ++d) {
      // Codes run from gspread below the offset to twice gspread above it: 60 to 180 for 40, and
      // 97 to 106 for 3.
      gq[d] = uint8_t(100 + int(rng() % (3 * c.gspread + 1)) - int(c.gspread));
      // Betas on whole output codes keep the rounding of beta out of the error against the float
      // layer norm.
      bv[d] = c.s_out * float(int(rng() % 41) - 20);  // whole output codes
    }
    const std::string lt = "cB";
    // The chain refers to these constants by position, so the order of the pushes must match the
    // numbers used in ops.
    std::vector<OpTensor> k;
    OpTensor X = flat(lt, {1, H, W, D}, x, 128, c.s_in), X1 = flat(lt, {1, H, W, D1}, x1, 128, c.s_in),
             X2 = flat(lt, {1, H, W, D2}, x2, 128, c.s_in);
    k.push_back(X);                                                                 // 0
    k.push_back(X1);                                                                // 1
    k.push_back(X2);                                                                // 2
    k.push_back(flat("ff", {1, 1, 1, 1}, le_bytes(std::vector<float>{c.eps})));    // 3 epsilon
    k.push_back(scalar_i(int32_t(D)));                                              // 4
    k.push_back(scalar_f(c.s_in));                                                  // 5
    k.push_back(scalar_f(c.s_out));                                                 // 6
    k.push_back(scalar_f(c.s_gamma));                                               // 7
    k.push_back(flat("fB", {1, 1, 1, D}, gq, 100, c.s_gamma));                     // 8 gamma
    k.push_back(flat("ff", {1, 1, 1, D}, le_bytes(bv)));                           // 9 beta
    k.push_back(scalar_i(c.off_out));                                               // 10
    // Plain rows round W up to a multiple of 32, reshaped rows take 64 words for each block of 8
    // columns: a width of 70 gives 96 and 9 * 64 = 576. The reshaped size holds for up to 8 rows
    // of tokens.
    const uint32_t blocks = (W + 7) / 8, R = c.reshaped ? 64 * blocks : (W + 31) / 32 * 32;
    const uint32_t Rn = c.reshaped ? R : 32 * R, chunks = (D + 31) / 32;
    auto out_t = [](std::string tag, std::vector<uint32_t> dims, int32_t off = 0, float step = 1.0f) {
      OpTensor t = flat(std::move(tag), std::move(dims), {}, off, step);
      t.constant = false;
      return t;
    };
    const std::string mom = c.reshaped ? "layernorm_2d_moments_reshaped@fi.cB" : "layernorm_2d_moments@fi.cB";
    const std::string nvs = std::string(c.reshaped ? "layernorm_2d_quant_va_normvals_reshaped.fixed"
                                                   : "layernorm_2d_quant_va_normvals.fixed") +
                            "@fi.t.ni.nf*3.fi*2";
    const std::string nrm = std::string(c.reshaped ? "layernorm_2d_normalize_reshaped_fixedpoint"
                                                   : "layernorm_2d_normalize_fixedpoint") +
                            "@cB*2.fi.fh.fi";
    // The moments of the two slices meet in the values step, which adds them; normalize then reads
    // the unsplit input X. The sums must therefore equal those over the full depth, and the values
    // step is given D as its channel count, not a slice's.
    std::vector<ChainOp> ops = {
        {mom, {1}, out_t("fi", {1, 1, 2, R})},
        {mom, {2}, out_t("fi", {1, 1, 2, R})},
        {nvs, {3, 4, 5, 6, 7, output_of(0), output_of(1)}, out_t("fi", {1, 1, 3, Rn}), {}, true},
        {"layernorm_2d_adjust_gamma_fixedpoint@fh.fB", {8}, out_t("fh", {1, 1, 2, 64 * chunks})},
        {"layernorm_2d_adjust_beta_fixedpoint@fi.t.ni.nf", {9, 10, 6}, out_t("fi", {1, 1, 4, 32 * chunks})},
        {nrm, {0, output_of(2), output_of(3), output_of(4)}, out_t(lt, {1, H, W, D}, c.off_out, c.s_out)},
    };
    auto r = runner.run_chain(as_constants(k), ops, 5);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.elements.size(), x.size());
    const float eps_q = c.eps / (c.s_in * c.s_in), g = c.s_gamma / c.s_out;
    unsigned big_e = 0;
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w) {
        // At most 64 channels of 255 * 255 add up to 4161600, so 32 bits are ample for the model's
        // sums.
        uint32_t S = 0, Q = 0;
        double fs = 0, fq = 0;
        for (uint32_t d = 0; d < D; ++d) {
          const uint32_t q = x[(size_t(h) * W + w) * D + d];
          S += q;
          Q += q * q;
          fs += q;
          fq += double(q) * q;
        }
        const Nv v = model_nv8(S, Q, int32_t(D), eps_q, g);
        big_e += v.e > 0 ? 1 : 0;
        const double mean = fs / D, var = fq / D - mean * mean;
        for (uint32_t d = 0; d < D; ++d) {
          const uint8_t q = x[(size_t(h) * W + w) * D + d];
          const uint8_t got = r.elements[(size_t(h) * W + w) * D + d];
          // The exact check: the integer model is fed the signed gamma, the code minus its offset
          // of 100, and beta with the output offset already included.
          const uint8_t want = model_code(q, v, int16_t(gq[d] - 100), model_beta(bv[d], c.s_out, c.off_out));
          ASSERT_EQ(got, want) << "h " << h << " w " << w << " d " << d;
          // A float layer norm of the real values.
          const double xr = (q - 128) * double(c.s_in), mr = (mean - 128) * c.s_in, vr = var * c.s_in * c.s_in;
          const double real = (gq[d] - 100) * double(c.s_gamma) * (xr - mr) / std::sqrt(vr + c.eps) + bv[d];
          // The reference is clamped but not rounded, so rounding to a code alone can account for
          // half a unit of the error allowed below.
          const double code = std::clamp(real / c.s_out + c.off_out, 0.0, 255.0);
          const double err = std::fabs(got - code);
          ASSERT_LE(err, 1.0) << "h " << h << " w " << w << " d " << d << " real code " << code;
        }
      }
    if (c.spread < 10) {
      // For these cases g = 4 and eps_q = 0.25. Codes within a range of 6 have a variance of at
      // most 9, so m is at least 4 / sqrt(9.25), about 1.3, and e should be above 0.
      EXPECT_GT(big_e, 0u) << "the case meant to reach e > 0 does not";
    }
  }
}

}  // namespace
}  // namespace layernorm_fixedpoint_test
}  // namespace ops_int_test

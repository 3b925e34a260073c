/*
 * Runs softmax kernels on random and hand-picked inputs and compares them with scalar models that
 * repeat the arithmetic step by step, so that mismatches show up in single bits, and with a
 * double-precision softmax that bounds the error. In the models a row passes through the same
 * stages: the maximum, a power of two for the distance of a value from it, the sum, a reciprocal
 * and a product. Row kernels take a float scale; the quantized crouton kernels take integer
 * multipliers and shifts from fold(), and their models are built on model_position(). Rounding and
 * the order of additions are part of what is checked, so a model and its kernel must change
 * together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "softmax.h"
#include "tests/kernels/canary.h"
#include "tests/kernels/crouton_tensor_fixture.h"

namespace softmax_test {
namespace {

using kernels_test::CroutonTensor;

// Comparing these bits instead of the floats makes the checks exact: 0.0 and -0.0 count as
// different, and a failure prints the two encodings.
uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float bfloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
// Shift by a signed amount: positive s shifts right and rounds toward minus infinity, negative s
// shifts left. sh(-5, 1) is -3 and sh(3, -2) is 12. Right shifts past 63 settle at 0 or -1, and
// left shifts go through uint64_t so that negative values do not overflow a signed type; -s must
// stay below 64.
int64_t sh(int64_t v, int s) { return s >= 0 ? (s > 63 ? (v < 0 ? -1 : 0) : v >> s) : int64_t(uint64_t(v) << -s); }
// Rounded fractional product of two values with bits - 1 fraction bits: with bits = 16, 16384
// stands for 0.5 and qmul(16384, 16384, 16) is 8192, or 0.25. Nothing saturates here, so callers
// must keep the result inside 32 bits.
int32_t qmul(int64_t a, int64_t b, int bits) { return int32_t((2 * a * b + (int64_t(1) << (bits - 1))) >> bits); }

// Reference in double precision. Exponents are taken relative to the maximum, so the largest term
// is exactly 1, the sum is at least 1 and nothing overflows for a positive scale. x must not be
// empty, because the maximum is dereferenced.
std::vector<double> exact_softmax(const std::vector<uint32_t>& x, double scale) {
  const uint32_t mx = *std::max_element(x.begin(), x.end());
  std::vector<double> p(x.size());
  double s = 0;
  for (size_t i = 0; i < x.size(); ++i) s += p[i] = std::exp(-scale * double(mx - x[i]));
  for (double& v : p) v /= s;
  return p;
}

// ---- Row kernels: models of E1 and E2 -----------------------------------------

float model_e1(uint32_t D, float k) {
  // Computes 2^(-D * |k|). The sign bit of k is masked away and the negation is put into m, so
  // callers may pass k divided by plus or minus ln 2 and get the same result.
  const uint32_t b = fbits(k);
  // The 24-bit significand is halved with rounding, so |m| is at most 2^23. A byte difference of
  // 255 then gives a product below 2^31, which fits z.
  const int32_t m = -int32_t(((b & 0x7FFFFF) + 0x800000 + 1) / 2);
  const int t = std::clamp(int((b >> 23) & 255) - 134, -17, 31);
  const int32_t z = int32_t(D * uint32_t(m));
  // q is the exponent with 15 fraction bits and n its floor. For D = 3 and |k| = 0.5 the exponent
  // is -1.5: q is -49152, n is -2 and the fraction left in f is 16384, or 0.5. Flooring keeps f
  // non-negative, as the polynomial needs.
  const int32_t q = int32_t(sh(z, -t));
  const int64_t n = std::clamp<int64_t>(sh(z, 15 - t), INT16_MIN, INT16_MAX);
  const int32_t f = (q & 0xFFFF) & 0x7FFE;
  // Cubic for 2^f - 1 in 15-bit fractions. The coefficients add up to nearly 1, so the mantissa
  // runs almost continuously into the next power of two. D = 0 gives f = 0 and n = 0, hence
  // exactly 1.0.
  const int32_t p = qmul(f, 22627 + qmul(f, 7797 + qmul(f, 2344, 16), 16), 16);
  const uint32_t mant = uint32_t(((p + 32768) % 65536) * 2 % 65536);
  return bfloat(uint32_t(std::clamp<int64_t>(n + 127, 0, 255)) << 23 | mant << 7);
}

float model_e2(uint32_t D, float k) {
  // Same split as model_e1 with more bits, for 16-bit differences: the significand is scaled to
  // 2^30 and the product shifted down by 16, so even D = 65535 leaves z within 32 bits. The
  // exponent equals z * 2^(e - 141).
  const uint32_t b = fbits(k);
  const int e = int((b >> 23) & 255);
  const int64_t sig = -((int64_t(1) << 30) + int64_t(b & 0x7FFFFF) * 128);
  const int32_t z = int32_t((int64_t(D) * sig) >> 16);
  // Below e = 117 the exponent cannot pass -64, so no cut is needed. From there on, the threshold
  // shifts along with the scale of z. Once it is over 31 places the threshold is -1, and any
  // non-zero difference gives 0.0. Surviving values have n >= -127, which keeps the exponent byte
  // from going negative.
  if (e > 116) {
    const int32_t cut = e - 117 > 31 ? -1 : int32_t(0x80FFFFFF) >> (e - 117);
    if (z <= cut) return 0.0f;
  }
  // The fraction keeps 31 bits and the integer part comes from the same z, so both describe one
  // floored exponent. The cubic is that of model_e1 with wider coefficients.
  const int32_t f = int32_t(uint32_t(sh(z, 110 - e)) & 0x7FFFFFFF);
  const int32_t n = int32_t(sh(z, 141 - e));
  const int32_t p = qmul(f, 0x5862D2C9 + qmul(f, 0x1E74B4C8 + qmul(f, 0x0928786F, 32), 32), 32);
  return bfloat((uint32_t(n + 127) << 23) + (uint32_t(p) >> 8));
}

// Float addition is not associative, so the order decides the last bits. Values are first added
// into 32 lanes by index modulo 32, then the upper half of the lanes is folded onto the lower
// half, 16, 8, 4, 2 and 1 apart.
float model_lane_sum(const std::vector<float>& x) {
  float lanes[32] = {};
  for (size_t i = 0; i < x.size(); ++i) lanes[i % 32] += x[i];
  for (int w = 16; w; w >>= 1)
    for (int j = 0; j < w; ++j) lanes[j] += lanes[j + w];
  return lanes[0];
}

// Cubic approximations of 1 / m, one row for each sixteenth of [1, 2), constant term first. Row 0
// at m = 1 adds up to about 1, and row 15 at m = 2 to about 0.5.
const float kTable[16][4] = {
    {3.882602f, -5.652135f, 3.656412f, -0.8868796f},   {3.662542f, -5.02965f, 3.069386f, -0.7023246f},
    {3.464452f, -4.500359f, 2.597911f, -0.5623148f},   {3.28697f, -4.051125f, 2.21884f, -0.4556806f},
    {3.126105f, -3.664328f, 1.908792f, -0.3728293f},   {2.979765f, -3.329325f, 1.653136f, -0.3077892f},
    {2.846288f, -3.03775f, 1.440807f, -0.2562443f},    {2.724727f, -2.783845f, 1.264016f, -0.2152084f},
    {2.614283f, -2.562751f, 1.116473f, -0.1823858f},   {2.511945f, -2.366048f, 0.9904366f, -0.1554652f},
    {2.416824f, -2.190258f, 0.8821388f, -0.1332244f},  {2.328772f, -2.03358f, 0.789204f, -0.1148484f},
    {2.247005f, -1.893288f, 0.7089645f, -0.09954996f}, {2.17051f, -1.766582f, 0.6390021f, -0.08667245f},
    {2.099323f, -1.652611f, 0.5781761f, -0.07585107f}, {2.032425f, -1.548965f, 0.5246475f, -0.06663557f},
};

// Reciprocal of a positive normal float. For x = 3, e is 128, m is 1.5, segment 8 gives about
// 0.6667, and the final factor of 0.5 brings it to about 0.3333.
float model_recip(float x) {
  const int e = int((fbits(x) >> 23) & 255);
  const float m = std::ldexp(x, 127 - e);
  // The argument lies in [16, 32), where the top four mantissa bits are the integer part minus 16,
  // so they can be read directly as the table row.
  const int i = int((fbits(16.0f + 15.999998f * (m - 1.0f)) >> 19) & 15);
  const float r = ((kTable[i][3] * m + kTable[i][2]) * m + kTable[i][1]) * m + kTable[i][0];
  return r * std::ldexp(1.0f, 127 - e);
}

// Model of one row. wide picks the power used for 16-bit input. short_form picks the shallow
// kernels' arithmetic: a plain left-to-right sum and the table reciprocal, where the other form
// uses the lane sum and a real division. The two can differ in the last bits, so the flags must
// match the kernel under test.
template <typename T>
std::vector<float> model_row(const T* in, int d, float k, bool wide, bool short_form) {
  uint32_t mx = 0;
  for (int i = 0; i < d; ++i) mx = std::max<uint32_t>(mx, in[i]);
  std::vector<float> e(d);
  for (int i = 0; i < d; ++i) e[i] = wide ? model_e2(mx - in[i], k) : model_e1(mx - in[i], k);
  if (short_form) {
    float s = 0;
    for (float v : e) s += v;
    const float r = model_recip(s);
    for (float& v : e) v *= r;
  } else {
    const float r = 1.0f / model_lane_sum(e);
    for (float& v : e) v *= r;
  }
  return e;
}

TEST(SoftmaxRows, FloatKernelsMatchModelsAndExactSoftmax) {
  std::mt19937 rng(3);
  // Depths sit on both sides of 32, the lane count of the sum, and of 256, so that full and partly
  // filled vectors are both met.
  for (int d : {1, 2, 3, 31, 32, 33, 100, 256, 257}) {
    for (float beta : {0.02f, 0.1f, 0.7f}) {
      std::vector<uint8_t> b(d);
      std::vector<uint16_t> h(d);
      // Halfwords span 4096 values at a sixteenth of the byte scale, so both kernels see about the
      // same range of exponents.
      for (int i = 0; i < d; ++i) b[i] = uint8_t(rng()), h[i] = uint16_t(rng() % 4096);
      // One extra element holds -1.0, a value softmax cannot produce, and shows a write past the
      // depth.
      std::vector<float> ob(d + 1, -1.0f), oh(d + 1, -1.0f);
      softmax_approx(ob.data(), b.data(), beta, d);
      softmax_h_approx(oh.data(), h.data(), beta / 16, d);
      // The divisor is a float here, while the shallow kernels are modelled with a division in
      // double precision. The quotients may differ in the last bit, which a bitwise comparison
      // would notice.
      const auto mb = model_row(b.data(), d, beta / -0.6931472f, false, false);
      const auto mh = model_row(h.data(), d, (beta / 16) / -0.6931472f, true, false);
      std::vector<uint32_t> xb(b.begin(), b.end()), xh(h.begin(), h.end());
      const auto pb = exact_softmax(xb, beta), ph = exact_softmax(xh, beta / 16);
      for (int i = 0; i < d; ++i) {
        ASSERT_EQ(fbits(ob[i]), fbits(mb[i])) << "u8 d " << d << " i " << i;
        ASSERT_EQ(fbits(oh[i]), fbits(mh[i])) << "u16 d " << d << " i " << i;
        EXPECT_NEAR(ob[i], pb[i], 1e-6 + 1e-3 * pb[i]);
        EXPECT_NEAR(oh[i], ph[i], 1e-6 + 1e-3 * ph[i]);
      }
      EXPECT_EQ(ob[d], -1.0f);
      EXPECT_EQ(oh[d], -1.0f);
    }
  }
}

TEST(SoftmaxRows, HalfwordPowersBelowTwoToMinus127AreZero) {
  // Differences large enough that the power passes 2^-127: the cut gives 0.0.
  std::vector<uint16_t> h = {0, 65535, 100, 60000, 64000, 1000, 20000, 30000};
  const int d = int(h.size());
  for (float beta : {0.01f, 0.05f, 1.0f}) {
    std::vector<float> o(d);
    softmax_h_approx(o.data(), h.data(), beta, d);
    const auto m = model_row(h.data(), d, beta / -0.6931472f, true, false);
    int zeros = 0;
    for (int i = 0; i < d; ++i) {
      ASSERT_EQ(fbits(o[i]), fbits(m[i])) << "beta " << beta << " i " << i;
      zeros += o[i] == 0.0f;
    }
    // At beta 0.01 the cut falls at a difference of about 8,803, so against the maximum of 65535
    // the inputs 0, 100, 1000, 20000 and 30000 become zero, while 60000 and 64000 stay above it.
    // Larger betas cut more.
    EXPECT_GE(zeros, 3) << "beta " << beta;
    EXPECT_NEAR(o[1], 1.0f, 1e-3);
  }
}

// The cut is "at or below": for k = 2^-6 (1 + 2399779 / 2^23) (beta
// 0x3C643568 through either division) a difference of 6320 gives z equal to
// 0x80FFFFFF >> 4 exactly, whose power is 0.0; past the cut the integer part
// would be -128 and the exponent byte would wrap.
TEST(SoftmaxRows, HalfwordPowerExactlyAtTheCutIsZero) {
  const float beta = bfloat(0x3C643568);
  // Exponent byte 121 means 2^-6 and puts the threshold shift at 121 - 117 = 4. Both divisions are
  // pinned to the same k, since the two kernels called below are modelled with different ones. The
  // mask drops the sign of the negative quotient.
  ASSERT_EQ(fbits(beta / -0.6931472f) & 0x7FFFFFFF, 121u << 23 | 2399779u);
  ASSERT_EQ(fbits(float(double(beta) / 0.69314718055994530942)), 121u << 23 | 2399779u);
  const int64_t sig = -((int64_t(1) << 30) + int64_t(2399779) * 128);
  ASSERT_EQ((int64_t(6320) * sig) >> 16, int32_t(0x80FFFFFF) >> 4);
  ASSERT_GT((int64_t(6319) * sig) >> 16, int32_t(0x80FFFFFF) >> 4);
  // The maximum 6320 occurs twice, so the sum is 2 plus a negligible term and those outputs are
  // about 0.5. Inputs 0 and 1 have the differences 6320 and 6319, one at the cut and one just
  // inside it.
  const std::vector<uint16_t> h = {0, 6320, 6320, 1};
  std::vector<float> o(4, -1.0f), s(4, -1.0f);
  softmax_h_approx(o.data(), h.data(), beta, 4);
  softmax_h_approx_shortd(s.data(), h.data(), beta, 4, 1);
  for (const auto* out : {&o, &s}) {
    EXPECT_EQ(fbits((*out)[0]), 0u);
    EXPECT_GT((*out)[1], 0.49f);
    EXPECT_LT((*out)[1], 0.51f);
    EXPECT_EQ((*out)[1], (*out)[2]);
    // One less: not cut, the exponent byte 0 (a subnormal power).
    EXPECT_GT((*out)[3], 0.0f);
    // A positive result below FLT_MIN requires subnormals to be kept; flushing them to zero would
    // fail the check before this one.
    EXPECT_LT((*out)[3], FLT_MIN);
  }
  const auto m = model_row(h.data(), 4, beta / -0.6931472f, true, false);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fbits(o[i]), fbits(m[i])) << i;
}

// Sums whose mantissa lies on a sixteenth 1 + j / 16 of [1, 2): the segment
// is the top mantissa bits of 16 + 15.999998 (m - 1) in single precision,
// which round to 16 + j up to j = 11 and to just below it from j = 12 on
// (segment j - 1 there). Equal values give exponentials of 1.0 and a sum of d.
TEST(SoftmaxRows, ShortDepthSumsOnSegmentEdges) {
  const struct {
    int d, segment;
  } cases[] = {{3, 8}, {25, 9}, {13, 10}, {27, 11}, {7, 11}, {14, 11}, {28, 11}, {29, 12}, {15, 13}, {30, 13}, {31, 14}};
  for (const auto& c : cases) {
    const int d = c.d;
    // Scales d into [1, 2) by a power of two: 25 becomes 25 / 16 = 1.5625, whose fraction is nine
    // sixteenths, hence segment 9.
    const float m = std::ldexp(float(d), -int(std::floor(std::log2(double(d)))));
    const float* t = kTable[c.segment];
    // m / d is exactly the power of two that undoes the scaling, so r repeats model_recip() with
    // the row named in the case instead of a computed one. A wrong segment choice in the model or
    // in a kernel then shows up as different bits.
    const float r = (((t[3] * m + t[2]) * m + t[1]) * m + t[0]) * (m / float(d));
    EXPECT_EQ(fbits(model_recip(float(d))), fbits(r)) << d;
    const int rows = 3;
    // The value itself does not matter, since equal inputs differ by 0 from their maximum. Each
    // output is 1.0 * r, which makes the reciprocal visible directly.
    std::vector<uint8_t> b(size_t(d) * rows, 17);
    std::vector<uint16_t> h(size_t(d) * rows, 1700);
    std::vector<float> ob(b.size() + 1, -1.0f), oh(h.size() + 1, -1.0f);
    softmax_approx_shortd(ob.data(), b.data(), 0.2f, d, rows);
    softmax_h_approx_shortd(oh.data(), h.data(), 0.01f, d, rows);
    for (size_t i = 0; i < b.size(); ++i) {
      ASSERT_EQ(fbits(ob[i]), fbits(r)) << "u8 d " << d << " segment " << c.segment;
      ASSERT_EQ(fbits(oh[i]), fbits(r)) << "u16 d " << d << " segment " << c.segment;
    }
    EXPECT_NEAR(r, 1.0 / d, 1e-6);
    EXPECT_EQ(ob[b.size()], -1.0f);
    EXPECT_EQ(oh[h.size()], -1.0f);
  }
}

TEST(SoftmaxRows, ShortDepthAndDepthTwo) {
  std::mt19937 rng(4);
  for (int d = 2; d <= 32; ++d) {
    const int rows = 7;
    std::vector<uint8_t> b(d * rows);
    std::vector<uint16_t> h(d * rows);
    for (auto& x : b) x = uint8_t(rng());
    // At an eighth of the byte scale, differences below 2000 reach about the same exponents as
    // byte differences up to 255.
    for (auto& x : h) x = uint16_t(rng() % 2000);
    const float beta = 0.05f;
    std::vector<float> ob(d * rows + 1, -1.0f), oh(d * rows + 1, -1.0f);
    // Depth 2 has a halfword kernel of its own, which takes no depth argument but must still match
    // the short model. The byte side starts at depth 3 in this test, so its comparison is skipped
    // for depth 2.
    if (d >= 3) softmax_approx_shortd(ob.data(), b.data(), beta, d, rows);
    if (d >= 3)
      softmax_h_approx_shortd(oh.data(), h.data(), beta / 8, d, rows);
    else
      softmax_h_d2_approx(oh.data(), h.data(), beta / 8, rows);
    const float kb = float(double(beta) / 0.69314718055994530942), kh = float(double(beta / 8) / 0.69314718055994530942);
    // Rows are packed without padding: row r starts at r * d, and its maximum and sum are
    // independent of the other rows.
    for (int r = 0; r < rows; ++r) {
      const auto mh = model_row(h.data() + r * d, d, kh, true, true);
      std::vector<uint32_t> xh(h.begin() + r * d, h.begin() + (r + 1) * d);
      const auto ph = exact_softmax(xh, beta / 8);
      for (int i = 0; i < d; ++i) {
        ASSERT_EQ(fbits(oh[r * d + i]), fbits(mh[i])) << "u16 d " << d;
        EXPECT_NEAR(oh[r * d + i], ph[i], 1e-6 + 1e-3 * ph[i]);
      }
      if (d < 3) continue;
      const auto mb = model_row(b.data() + r * d, d, kb, false, true);
      std::vector<uint32_t> xb(b.begin() + r * d, b.begin() + (r + 1) * d);
      const auto pb = exact_softmax(xb, beta);
      for (int i = 0; i < d; ++i) {
        ASSERT_EQ(fbits(ob[r * d + i]), fbits(mb[i])) << "u8 d " << d;
        EXPECT_NEAR(ob[r * d + i], pb[i], 3e-4);
      }
    }
    EXPECT_EQ(oh[d * rows], -1.0f);
  }
}

TEST(SoftmaxRows, EqualValuesGiveOneOverD) {
  for (int d : {3, 10, 32, 33, 256}) {
    std::vector<uint8_t> b(d, 99);
    std::vector<float> o(d);
    softmax_approx(o.data(), b.data(), 0.3f, d);
    for (float v : o) EXPECT_NEAR(v, 1.0 / d, 1e-6);
    // The shallow kernel is run only up to depth 32, with the same values and the same expected 1
    // / d.
    if (d <= 32) {
      softmax_approx_shortd(o.data(), b.data(), 0.3f, d, 1);
      for (float v : o) EXPECT_NEAR(v, 1.0 / d, 1e-6);
    }
  }
}

TEST(SoftmaxRows, DepthTwoTableTiesAndExactTail) {
  uint8_t table[256];
  // Entry i is the output of the larger value at a distance of i, from 128 for a tie up to 255.
  // The other value of the pair gets 255 minus that, so a pair adds up to 255.
  for (int i = 0; i < 256; ++i) table[i] = uint8_t(128 + i / 2);
  // n counts bytes, two per pair, and is therefore even. The sizes lie on and around 256 and 512
  // so that short, full and leftover stretches are all covered.
  for (int32_t n : {2, 6, 254, 256, 258, 300, 512, 514}) {
    kernels_test::CanaryBuffer out(1024, n);
    std::mt19937 rng(n);
    std::vector<uint8_t> in(n);
    // Roughly one byte in eight is set to 50, which makes further ties likely beyond the forced
    // one at the start.
    for (auto& x : in) x = uint8_t(rng() % 8 == 0 ? 50 : rng());
    in[0] = in[1] = 50;  // a tie
    for (int i = 0; i < n; i += 2) {
      const uint8_t x0 = in[i], x1 = in[i + 1], t = table[std::abs(int(x0) - int(x1))];
      // Only x0 > x1 gives the first output the larger share. On a tie the second gets table[0] =
      // 128 and the first 127, so the comparison must stay strict.
      out.expected()[128 + i] = x0 > x1 ? t : uint8_t(255 - t);
      out.expected()[129 + i] = x0 > x1 ? uint8_t(255 - t) : t;
    }
    softmax_b_d2_approx(out.data() + 128, in.data(), table, n);
    EXPECT_MATCHES_REFERENCE(out, "n " << n);
    EXPECT_EQ(out.data()[129], table[0]);
    EXPECT_EQ(out.data()[128], 255 - table[0]);
  }
}

// ---- Crouton quantized kernels: models of E3 and the five-step reciprocal ----

struct Fold {
  // m * 2^-s_k is the input scale as an exponent of two per input unit, and M * 2^-s_o is the
  // output step.
  int32_t m, s_k, M, s_o;
};

// The op's parameter fold: 8 (or 16) significant bits of k, 16 of the step.
// The scale and step the folded words stand for.
double folded_scale(const Fold& f) { return std::ldexp(double(f.m), -f.s_k) * 0.69314718055994530942; }
// Output levels per unit of probability. A step of 1 / 255 folds to M = 32896 and s_o = 23, which
// gives about 255.004 because the low bits of the step are dropped.
double folded_levels(const Fold& f) { return 1.0 / std::ldexp(double(f.M), -f.s_o); }

Fold fold(double in_step_beta, double out_step, bool wide) {
  // 1.442695 turns a scale for e into one for 2. For 0.3 in the byte form the product is about
  // 0.4328, so ek is 125, m is 221 and s_k is 9: 221 / 512 is about 0.4316.
  const uint32_t kb = fbits(float(in_step_beta * 1.442695)), ob = fbits(float(out_step));
  const int ek = int(kb >> 23 & 255), eo = int(ob >> 23 & 255);
  Fold f{};
  if (!wide) {
    f.m = int32_t(0x80 | (kb >> 16 & 0x7F));
    f.s_k = std::min(134 - ek, 14);
    if (134 - ek > 14) f.m >>= 120 - ek;
  } else {
    f.m = int32_t(0x8000 | (kb >> 8 & 0x7FFF));
    f.s_k = std::min(142 - ek, 22);
    // When the shift would pass its limit, m loses the excess bits so that m * 2^-s_k stays the
    // same apart from truncation. A scale of 0.002 would need shift 24 with m = 48408 and becomes
    // shift 22 with m = 12102.
    if (142 - ek > 22) f.m >>= 120 - ek;
  }
  f.M = int32_t(0x8000 | (ob >> 8 & 0x7FFF));
  f.s_o = 142 - eo;
  return f;
}

uint32_t model_e3(uint32_t t, int s_k) {
  static const int64_t c2[] = {4300, 5119, 6087, 7230}, c1[] = {22652, 21816, 19857, 16404},
                       c0[] = {32769, 32876, 33371, 34675};
  // t is a non-negative exponent with s_k fraction bits, and the result is 2^-t with 32767
  // standing for 1. The integer part becomes a right shift; capping it at 15 is harmless, as a
  // value of at most 32767 is already 0 after that shift.
  const uint32_t n = std::min<uint32_t>(15, t >> s_k);
  const uint32_t frac_bits = t & ((1u << s_k) - 1);
  const uint32_t aligned = s_k >= 16 ? frac_bits >> (s_k - 16) : frac_bits << (16 - s_k);
  // The polynomial runs in one minus the fraction, so it rises with g, and the top two bits of g
  // choose one of four coefficient sets.
  const int64_t g = 65535 - int64_t(aligned);
  const int s = int(g >> 14);
  const int64_t acc = std::clamp<int64_t>((c2[s] * g + c1[s] * 32768) >> 16, -32768, 32767);
  // The clamp matters at t = 0, where the polynomial reaches 32768, one more than a signed 16-bit
  // value holds; the result is 32767.
  const int64_t e = std::clamp<int64_t>((acc * g + c0[s] * 32768) >> 16, -32768, 32767);
  return uint32_t(e) >> n;
}

// Outputs of one position from its exponentials.
std::vector<uint32_t> model_outputs(const std::vector<uint32_t>& e, const Fold& f, int d, bool wide) {
  uint64_t S = 0;
  for (uint32_t x : e) S += x;
  std::vector<uint32_t> out(e.size(), 0);
  int64_t M = f.M;
  int c;
  if (!wide && f.s_o > 19 && d <= 4096) {
    // The extra four bits keep precision in small sums. The depth limit bounds them: 4,096
    // exponentials of 32767 times 16 stay below 2^31. With s_o = 23, M goes from 32896 to 257 and
    // then 4112, and the constant shift of 7 replaces 31 - s_o because the product is now scaled
    // as if s_o were 24.
    S <<= 4;
    M = (M >> (f.s_o - 16)) << 4;
    c = 7;
  } else {
    c = wide ? 48 - f.s_o : 31 - f.s_o;
  }
  const uint32_t Sp = uint32_t((S * uint64_t(M)) >> 16);
  // With no participants, or a sum that rounds to nothing, the outputs are all zero. The return
  // must come before the search for the leading bit, which would not end for Sp = 0.
  if (Sp == 0) return out;
  int lz = 0;
  while (!(Sp & (0x80000000u >> lz))) ++lz;
  const int eS = 15 - lz;
  // Newton steps toward y = 2^(32 + eS) / Sp, which lies between 32768 and 65536. Starting at the
  // lower end, the relative error is at most 1/2 and squares with every step, so five steps bring
  // it below 16-bit precision. A lone channel with step 1 / 255 has Sp = 32894 and eS = -1, and y
  // settles near 65285.
  int64_t y = 32768;
  for (int i = 0; i < 5; ++i) y = y + sh((((int64_t(1) << (16 + eS)) - ((int64_t(Sp) * y) >> 16)) * y) >> 16, eS);
  for (size_t i = 0; i < e.size(); ++i) {
    if (wide) {
      // The wide form truncates, whereas the byte form below keeps one extra bit and rounds with
      // it. Both clamp to their output range.
      out[i] = uint32_t(std::clamp<int64_t>(sh(int64_t(e[i]) * y, eS + c), 0, 65535));
    } else {
      const int64_t v = (sh((int64_t(e[i]) * y) >> 16, std::min(eS + c, 15)) + 1) >> 1;
      out[i] = uint32_t(std::clamp<int64_t>(v, 0, 255));
    }
  }
  return out;
}

// One position of 8-bit or 16-bit crouton data: inputs per channel (d) ->
// outputs per lane of every chunk (padding lanes 0).
std::vector<uint32_t> model_position(const std::vector<uint32_t>& x, const std::vector<bool>& takes_part,
                                     const std::vector<bool>& in_max, const Fold& f, bool wide) {
  // Channels are padded to whole chunks of 32 lanes: d = 33 gives 64 lanes, and the 31 unused ones
  // keep an exponential of 0.
  const int d = int(x.size()), lanes = (d + 31) / 32 * 32;
  uint32_t mx = 0;
  for (int i = 0; i < d; ++i)
    if (in_max[i]) mx = std::max(mx, x[i]);
  std::vector<uint32_t> e(lanes, 0);
  // A participating channel must not exceed the maximum, or the unsigned difference wraps; callers
  // therefore let in_max cover at least takes_part. For bytes, 255 * 255 = 65025 fits the 16-bit
  // mask, so the mask changes nothing for differences that have not wrapped.
  for (int i = 0; i < d; ++i)
    if (takes_part[i]) e[i] = model_e3(wide ? (mx - x[i]) * uint32_t(f.m) : ((mx - x[i]) * uint32_t(f.m)) & 0xFFFF, f.s_k);
  return model_outputs(e, f, d, wide);
}

TEST(SoftmaxCrouton, BytesMatchModelAndExactSoftmax) {
  std::mt19937 rng(8);
  for (uint32_t d : {1u, 3u, 17u, 32u, 33u, 64u, 256u, 257u}) {
    for (const double in_beta : {0.05, 0.3}) {
      const Fold f = fold(in_beta, 1.0 / 255, false);
      CroutonTensor in(1, 1, 8, 8, d, d), out(1, 1, 8, 8, d, d + 1);
      // The repeated value 200 gives ties among otherwise random inputs.
      for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t c = 0; c < 8; ++c)
          for (uint32_t k = 0; k < d; ++k) in.set(0, r, c, k, rng() % 5 == 0 ? 200 : rng() % 256);
      std::vector<uint8_t> scratch(512 * in.chunks());
      // The first two forms handle one row per call and take twice the row index. The other two
      // cover all rows in one call and take twice the row count, within their depth limits.
      for (int form = 0; form < 4; ++form) {
        const int32_t rows = 7;
        if (form == 0)
          for (int32_t r = 0; r < rows; ++r)
            softmax_b_approx_crouton(out.table_ptrs(), in.table_ptrs(), f.m, f.s_k, f.M, f.s_o, int(d), 2 * r, scratch.data());
        if (form == 1)
          for (int32_t r = 0; r < rows; ++r)
            softmax_b_approx_crouton_v79(out.table_ptrs(), in.table_ptrs(), f.m, f.s_k, f.M, f.s_o, int(d), 2 * r, scratch.data());
        if (form == 2 && d <= 32)
          softmax_b_approx_crouton_dLE32(out.table_ptrs(), in.table_ptrs(), f.m, f.s_k, f.M, f.s_o, int(d), 2 * rows, scratch.data());
        if (form == 3 && d <= 256)
          softmax_b_crouton_dLE256(out.table_ptrs(), in.table_ptrs(), f.m, f.s_k, f.M, f.s_o, int(d), 2 * rows, scratch.data());
        // A form that was not called for this depth has produced nothing to compare.
        if ((form == 2 && d > 32) || (form == 3 && d > 256)) continue;
        for (uint32_t r = 0; r < uint32_t(rows); ++r)
          for (uint32_t c = 0; c < 8; ++c) {
            std::vector<uint32_t> x(d);
            for (uint32_t k = 0; k < d; ++k) x[k] = in.get(0, r, c, k);
            const auto want = model_position(x, std::vector<bool>(d, true), std::vector<bool>(d, true), f, false);
            // The reference uses the scale that the folded words really represent, so the bound of
            // about one level measures the kernel arithmetic and not the rounding of the
            // parameters.
            const auto p = exact_softmax(x, folded_scale(f));
            for (uint32_t k = 0; k < want.size(); ++k) {
              ASSERT_EQ(*out.at(0, r, c, k), want[k]) << "form " << form << " d " << d << " lane " << k;
              if (k < d) {
                EXPECT_NEAR(want[k], p[k] * folded_levels(f), 1.01) << "d " << d;
              }
            }
          }
      }
    }
  }
}

// The 8-bit reciprocal widens the sum by 2^4 only for output shifts past 19
// and depths up to 4,096; coarser steps (s_o <= 19) and deeper rows take the
// plain output shift c = 31 - s_o, which the 1/255 step above never reaches.
TEST(SoftmaxCrouton, BytesWithoutTheWideningOfTheSum) {
  struct Case {
    uint32_t d;
    double out_step;
    int rows;
  };
  for (const Case c : {Case{5, 1.0 / 16, 8}, Case{40, 0.1, 8}, Case{300, 1.0 / 8, 2}, Case{4097, 1.0 / 255, 1},
                       Case{4130, 1.0 / 255, 1}}) {
    const Fold f = fold(0.3, c.out_step, false);
    // Confirms that the case takes the intended branch: steps 1/16, 0.1 and 1/8 fold to shifts of
    // at most 19, while the deep cases keep a larger shift and avoid the widening by depth alone.
    if (c.d <= 4096) {
      ASSERT_LE(f.s_o, 19) << c.d;
    } else {
      ASSERT_GT(f.s_o, 19) << c.d;
    }
    std::mt19937 rng(c.d);
    CroutonTensor in(1, 1, 8, 8, c.d, c.d), out(1, 1, 8, 8, c.d, c.d + 1);
    for (uint32_t r = 0; r < uint32_t(c.rows); ++r)
      for (uint32_t col = 0; col < 8; ++col)
        for (uint32_t k = 0; k < c.d; ++k) {
          // Deep rows: a few near the maximum, so that sums and outputs vary.
          const uint32_t v = c.d > 4096 ? (rng() % 200 == 0 ? 250 + rng() % 6 : rng() % 200) : rng() % 256;
          in.set(0, r, col, k, v);
        }
    std::vector<uint8_t> scratch(512 * in.chunks());
    for (int form = 0; form < 2; ++form) {
      for (int32_t r = 0; r < c.rows; ++r) {
        if (form == 0)
          softmax_b_approx_crouton(out.table_ptrs(), in.table_ptrs(), f.m, f.s_k, f.M, f.s_o, int(c.d), 2 * r, scratch.data());
        else
          softmax_b_approx_crouton_v79(out.table_ptrs(), in.table_ptrs(), f.m, f.s_k, f.M, f.s_o, int(c.d), 2 * r, scratch.data());
      }
      for (uint32_t r = 0; r < uint32_t(c.rows); ++r)
        for (uint32_t col = 0; col < 8; ++col) {
          std::vector<uint32_t> x(c.d);
          for (uint32_t k = 0; k < c.d; ++k) x[k] = in.get(0, r, col, k);
          const auto want = model_position(x, std::vector<bool>(c.d, true), std::vector<bool>(c.d, true), f, false);
          const auto p = exact_softmax(x, folded_scale(f));
          for (uint32_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(*out.at(0, r, col, k), want[k]) << "form " << form << " d " << c.d << " row " << r << " lane " << k;
            // The deep rows are held to the model alone; the bound against the exact softmax
            // applies up to depth 4,096.
            if (k < c.d && c.d <= 4096) {
              EXPECT_NEAR(want[k], p[k] * folded_levels(f), 1.01) << "d " << c.d;
            }
          }
        }
    }
  }
}

TEST(SoftmaxCrouton, BytesEdgeCases) {
  const Fold f = fold(0.5, 1.0 / 255, false);
  for (uint32_t d : {3u, 33u}) {
    CroutonTensor in(1, 1, 8, 8, d, 1), out(1, 1, 8, 8, d, 2);
    // Column 0 is constant, while the other columns have one channel at 255 among zeros. With m =
    // 184 and s_k = 8 that difference is an exponent of 183, capped to 15, so the remaining
    // exponentials are exactly 0 and the single channel gets the full 255.
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t k = 0; k < d; ++k) in.set(0, 0, c, k, c == 0 ? 77 : (k == 2 ? 255 : 0));
    std::vector<uint8_t> scratch(512 * in.chunks());
    softmax_b_approx_crouton(out.table_ptrs(), in.table_ptrs(), f.m, f.s_k, f.M, f.s_o, int(d), 0, scratch.data());
    for (uint32_t k = 0; k < d; ++k) EXPECT_NEAR(*out.at(0, 0, 0, k), 255.0 / d, 1.01) << "equal values, d " << d;
    for (uint32_t k = 0; k < 32 * in.chunks(); ++k)
      EXPECT_EQ(*out.at(0, 0, 1, k), k == 2 ? 255 : 0) << "one far larger channel, d " << d << " lane " << k;
  }
}

TEST(SoftmaxCrouton, HalfwordsMatchModelAndExactSoftmax) {
  std::mt19937 rng(9);
  for (uint32_t d : {3u, 32u, 33u, 256u, 257u}) {
    const double in_beta = 0.002;
    const Fold f = fold(in_beta, 1.0 / 65536, true);
    const uint32_t width = 6;  // two column blocks, the second half used
    CroutonTensor in(2, 1, 8, width, d, d), out(2, 1, 8, width, d, d + 5);
    for (uint32_t r = 0; r < 8; ++r)
      for (uint32_t c = 0; c < width; ++c)
        for (uint32_t k = 0; k < d; ++k) in.set(0, r, c, k, rng() % 4000);
    for (int form = 0; form < 3; ++form) {
      // The range is given in steps of 256 per row, so this one covers rows 1 to 6. Starting past
      // row 0 checks that the start offset is honoured.
      const int32_t start = 256, end = 256 * 7;
      if (form == 0)
        softmax_h_approx_crouton(reinterpret_cast<uint16_t* const*>(out.table_ptrs()),
                                 reinterpret_cast<uint16_t* const*>(in.table_ptrs()), f.m, f.s_k, f.M, f.s_o, int(d),
                                 int(width), start, end);
      if (form == 1)
        softmax_h_approx_crouton_wrapper(reinterpret_cast<uint16_t* const*>(out.table_ptrs()),
                                         reinterpret_cast<uint16_t* const*>(in.table_ptrs()), f.m, f.s_k, f.M, f.s_o,
                                         int(d), int(width), start, end);
      if (form == 2)
        softmax_h_approx_crouton_sarn(reinterpret_cast<uint16_t* const*>(out.table_ptrs()),
                                      reinterpret_cast<uint16_t* const*>(in.table_ptrs()), f.m, f.s_k, f.M, f.s_o,
                                      int(d), int(width), start, end, int(in.chunks()));
      for (uint32_t r = 1; r < 7; ++r)
        for (uint32_t c = 0; c < width; ++c) {
          std::vector<uint32_t> x(d);
          for (uint32_t k = 0; k < d; ++k) x[k] = in.get(0, r, c, k);
          const auto want = model_position(x, std::vector<bool>(d, true), std::vector<bool>(d, true), f, true);
          const auto p = exact_softmax(x, folded_scale(f));
          for (uint32_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(out.get(0, r, c, k), want[k]) << "form " << form << " d " << d << " lane " << k;
            if (k < d) {
              // Outputs are truncated and have 65536 levels, so the bound is wider in levels than
              // for bytes: about 13 for the approximation plus 2.
              EXPECT_NEAR(want[k], p[k] * folded_levels(f), 2e-4 * folded_levels(f) + 2);
            }
          }
        }
    }
  }
}

// Index blocks of 16-bit halfword pairs: vector v holds the exponential runs,
// v + 1 the maximum runs, 32 pairs each, continued in the next block.
struct RunLists {
  // The spare 128 bytes let the first block start on a 128-byte boundary. table points into mem,
  // so a copied object would still refer to the source's storage, and mem must not be resized.
  explicit RunLists(uint32_t blocks) : mem(blocks * 2048 + 128) {
    uint8_t* base = mem.data() + (128 - reinterpret_cast<uintptr_t>(mem.data()) % 128) % 128;
    for (uint32_t b = 0; b < blocks; ++b) table.push_back(base + 2048 * b);
  }
  void set(uint32_t v, std::vector<std::pair<uint16_t, uint16_t>> runs) {
    // A run whose first index is greater than its last ends the list, so an empty list consists of
    // this pair alone. Runs plus terminator must fit in 32 pairs per block.
    runs.push_back({1, 0});
    for (size_t j = 0; j < runs.size(); ++j) {
      // Run 32 of a list continues at the same vector in the next block: with 33 runs, the last
      // one lies at the start of vector v in block 1 and the terminator right behind it.
      uint8_t* p = table[j / 32] + 128 * v + 4 * (j % 32);
      std::memcpy(p, &runs[j].first, 2);
      std::memcpy(p + 2, &runs[j].second, 2);
    }
  }
  std::vector<uint8_t> mem;
  std::vector<uint8_t*> table;
};

TEST(SoftmaxCrouton, MaskedBytesRunsAndFullyMaskedRows) {
  std::mt19937 rng(12);
  const uint32_t d = 2080;  // 65 chunks: 33 runs reach the second index block
  const Fold f = fold(0.1, 1.0 / 255, false);
  CroutonTensor in(1, 1, 8, 8, d, 21), out(1, 1, 8, 8, d, 22), mask(1, 1, 8, 8, d, 23);
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t k = 0; k < d; ++k) {
        in.set(0, r, c, k, rng() % 256);
        // Only 255 counts as valid in the model, so 7 checks that a non-zero mask byte still
        // excludes its channel. Row 2 is masked out completely although its runs are listed.
        mask.set(0, r, c, k, r == 2 ? 0 : rng() % 3 ? 255 : 7);
      }
  RunLists idx(2);
  std::vector<std::pair<uint16_t, uint16_t>> every_other, max_runs = {{0, 64}};
  for (uint16_t k = 0; k < 65; k += 2) every_other.push_back({k, k});  // 33 runs
  idx.set(0, every_other);
  // The maximum runs cover all chunks while the exponential runs take every other one, so the
  // maximum of row 0 can come from a channel that is not in the sum.
  idx.set(1, max_runs);
  idx.set(2, {{3, 5}});
  idx.set(3, {{3, 5}});
  idx.set(4, every_other);  // the mask clears all of row 2
  idx.set(5, max_runs);
  std::vector<uint8_t> scratch(512 * in.chunks());
  for (uint32_t r = 0; r < 3; ++r)
    masked_softmax_b_approx_crouton(out.table_ptrs(), in.table_ptrs(), mask.table_ptrs(),
                                    const_cast<const uint8_t* const*>(idx.table.data()), f.m, f.s_k, f.M, f.s_o, int(d),
                                    int(2 * r), scratch.data());
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 8; ++c) {
      std::vector<uint32_t> x(d);
      std::vector<bool> part(d), in_max(d);
      for (uint32_t k = 0; k < d; ++k) {
        x[k] = in.get(0, r, c, k);
        const uint32_t chunk = k / 32;
        const bool listed = r == 1 ? (chunk >= 3 && chunk <= 5) : chunk % 2 == 0;
        part[k] = listed && mask.get(0, r, c, k) == 255;
        // The maximum ignores the mask and follows its own run list, unlike the exponentials.
        in_max[k] = r == 1 ? (chunk >= 3 && chunk <= 5) : true;
      }
      const auto want = model_position(x, part, in_max, f, false);
      for (uint32_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(*out.at(0, r, c, k), want[k]) << "row " << r << " col " << c << " lane " << k;
        if (r == 2) {
          ASSERT_EQ(want[k], 0u);
        }
      }
    }
  // Empty lists give zeros too.
  idx.set(0, {});
  masked_softmax_b_approx_crouton(out.table_ptrs(), in.table_ptrs(), mask.table_ptrs(),
                                  const_cast<const uint8_t* const*>(idx.table.data()), f.m, f.s_k, f.M, f.s_o, int(d), 0,
                                  scratch.data());
  for (uint32_t c = 0; c < 8; ++c)
    for (uint32_t k = 0; k < d; ++k) ASSERT_EQ(*out.at(0, 0, c, k), 0);
}

// ---- Float16 ---------------------------------------------------------------

// Round to nearest even, by bits; handles the normal and subnormal halves.
uint16_t to_half(float f) {
  const uint32_t b = fbits(f);
  const uint32_t sign = b >> 16 & 0x8000;
  const int e = int(b >> 23 & 255) - 127 + 15;
  uint32_t m = b & 0x7FFFFF;
  if ((b & 0x7FFFFFFF) == 0) return uint16_t(sign);
  if (e >= 31) return uint16_t(sign | 0x7C00);
  if (e <= 0) {
    // Anything below 2^-25, half the smallest subnormal, rounds to a signed zero. At e = -10 the
    // code goes on: exactly 2^-25 is a tie and goes to the even 0, and anything larger becomes 1.
    if (e < -10) return uint16_t(sign);
    m |= 0x800000;
    const int s = 14 - e;
    uint32_t h = m >> s;
    const uint32_t rem = m & ((1u << s) - 1), half = 1u << (s - 1);
    if (rem > half || (rem == half && (h & 1))) ++h;
    return uint16_t(sign | h);
  }
  uint32_t h = uint32_t(e) << 10 | m >> 13;
  const uint32_t rem = m & 0x1FFF;
  // A carry out of the mantissa moves into the exponent and is still correct: 65520 is a tie above
  // 0x7BFF and becomes 0x7C00, infinity.
  if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;
  return uint16_t(sign | h);
}
// Inverse for finite halves; subnormals count in units of 2^-24, and exponent 15 with mantissa 0
// gives 1024 * 2^-10 = 1. Exponent 31 gets no special treatment, so infinities must not be passed
// in.
float from_half(uint16_t h) {
  const int e = h >> 10 & 31, m = h & 1023;
  const float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 1024), e - 25);
  return h & 0x8000 ? -v : v;
}

TEST(SoftmaxCrouton, Float16MatchesModelAndExactSoftmax) {
  std::mt19937 rng(13);
  for (uint32_t d : {1u, 4u, 33u, 65u}) {
    CroutonTensor in(2, 1, 8, 4, d, d), out(2, 1, 8, 4, d, d + 1);
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    for (uint32_t r = 0; r < 8; ++r)
      for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t k = 0; k < d; ++k) in.set(0, r, c, k, to_half(u(rng)));
    const float k = 1.442695f;
    softmax_hf_crouton(reinterpret_cast<uint16_t* const*>(out.table_ptrs()),
                       reinterpret_cast<uint16_t* const*>(in.table_ptrs()), k, int(d), 6);
    for (uint32_t c = 0; c < 4; ++c) {
      float mx = from_half(uint16_t(in.get(0, 3, c, 0)));
      for (uint32_t ch = 1; ch < d; ++ch) mx = std::max(mx, from_half(uint16_t(in.get(0, 3, c, ch))));
      std::vector<uint16_t> e(d);
      float S = 0;
      double exact_sum = 0;
      for (uint32_t ch = 0; ch < d; ++ch) {
        const float x = from_half(uint16_t(in.get(0, 3, c, ch)));
        const uint32_t yb = fbits((x - mx) * k);
        // Turns |y| into a fixed-point number with 23 fraction bits, the layout of a float's
        // exponent and mantissa. For y = 0 the shift is clamped to 31, which also removes the
        // implied bit added to mant.
        const int shift = std::clamp(127 - int(yb >> 23 & 255), -5, 31);
        const int64_t mant = (yb & 0x7FFFFF) | 0x800000;
        // Subtracting from the bits of 1.0 lowers exponent and mantissa together and gives 2^n *
        // (1 + u), a straight line between powers of two. For y = -1 this is the encoding of 0.5,
        // less the small bias of 626.
        int64_t r = 0x3F800000 - (shift >= 0 ? mant >> shift : mant << -shift) - 626;
        const int64_t uu = (r >> 7) & 0xFFFF;
        const int64_t a = (((uu * 1277) >> 7) + 1897600) * uu >> 16;
        // The cubic correction bends 1 + u down to 2^u. It nearly vanishes at both ends of the
        // interval, so neighbouring powers of two still join up.
        r += ((a - 2551968) * uu) >> 16;
        const float ev = bfloat(uint32_t(r));
        // The sum takes the single-precision exponentials, whereas the products below use the
        // halves rounded from them. Using the same values for both would change result bits.
        S += ev;
        e[ch] = to_half(ev);
        exact_sum += std::exp(double(x - mx));
      }
      const float s2 = S * S;
      // 1 / S is computed as the inverse square root of S squared: an estimate from the bits and
      // one Newton step. The remaining error of up to about 0.2 percent is why the tolerance below
      // is looser than for the float kernels.
      const float y0 = bfloat(0x5F3759DF - (fbits(s2) >> 1));
      const float inv = y0 * (1.5f - 0.5f * s2 * y0 * y0);
      for (uint32_t ch = 0; ch < 32 * in.chunks(); ++ch) {
        const uint16_t want = ch < d ? to_half(from_half(e[ch]) * inv) : 0;
        ASSERT_EQ(out.get(0, 3, c, ch), want) << "d " << d << " col " << c << " ch " << ch;
        if (ch < d) {
          const double p = std::exp(double(from_half(uint16_t(in.get(0, 3, c, ch))) - mx)) / exact_sum;
          EXPECT_NEAR(from_half(want), p, 3e-3 * p + 1e-3);
        }
      }
    }
  }
}

}  // namespace
}  // namespace softmax_test

namespace softmax_test {
namespace {

// Processed lists of a 16-bit masked softmax: per row, the partly valid runs in
// the row's first vector and the fully valid ones in its second, 32 entries per
// table entry.
struct ProcessedLists {
  ProcessedLists(uint32_t col_blocks, uint32_t per_block) : per(per_block), mem(col_blocks * per_block * 2048 + 128) {
    uint8_t* base = mem.data() + (128 - reinterpret_cast<uintptr_t>(mem.data()) % 128) % 128;
    for (uint32_t b = 0; b < col_blocks * per_block; ++b) table.push_back(base + 2048 * b);
    // Unwritten entries hold 0xAB bytes and not zeros, so a reader that runs past the end of a
    // list meets meaningless runs.
    std::memset(base, 0xAB, col_blocks * per_block * 2048);
  }
  void set(uint32_t cb, uint32_t row, uint32_t which, std::vector<std::pair<uint16_t, uint16_t>> runs) {
    runs.push_back({0xFFFF, 0});
    // The terminator is stored only if a slot is left: a list filling all 32 * per entries has
    // none. Entries past the first 32 go to the next table entry of the same column block.
    for (size_t j = 0; j < runs.size() && j < 32 * per; ++j) {
      uint8_t* p = table[cb * per + j / 32] + 256 * row + 128 * which + 4 * (j % 32);
      std::memcpy(p, &runs[j].first, 2);
      std::memcpy(p + 2, &runs[j].second, 2);
    }
  }
  uint32_t per;
  std::vector<uint8_t> mem;
  std::vector<uint8_t*> table;
};

TEST(SoftmaxCrouton, MaskedHalfwordsPartlyAndFullyValidRuns) {
  const uint32_t d = 3168, chunks = 99, width = 8;  // 33 runs per list: a second list entry
  const double in_beta = 0.003;
  const Fold f = fold(in_beta, 1.0 / 65536, true);
  CroutonTensor in(2, 1, 8, width, d, 31), out(2, 1, 8, width, d, 32), mask(2, 1, 8, width, d, 33);
  std::mt19937 rng(34);
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < width; ++c)
      for (uint32_t k = 0; k < d; ++k) {
        in.set(0, r, c, k, rng() % 3000);
        mask.set(0, r, c, k, rng() % 3 ? 0xFFFF : 0);
      }
  // Runs that cannot be merged have a gap between them, so 99 chunks allow at most 50. Rounded up
  // to lists of 32, that takes two table entries per column block.
  const uint32_t per = (((chunks + 1) / 2) + 31) / 32;
  ProcessedLists proc(2, per);
  std::vector<std::pair<uint16_t, uint16_t>> partly, fully;
  for (uint16_t k = 0; k < chunks; ++k) {
    // A third of the chunks goes to the partly valid list, a third to the fully valid one, and the
    // rest to neither. With 33 runs in each list, the last run spills into the second table entry.
    if (k % 3 == 0) partly.push_back({k, k});
    if (k % 3 == 1) fully.push_back({k, k});
  }
  for (uint32_t cb = 0; cb < 2; ++cb) {
    proc.set(cb, 0, 0, partly);
    proc.set(cb, 0, 1, fully);
    proc.set(cb, 1, 0, {});  // nothing takes part
    proc.set(cb, 1, 1, {});
    proc.set(cb, 2, 0, {});
    proc.set(cb, 2, 1, {{0, uint16_t(chunks - 1)}});
    proc.set(cb, 3, 0, {{0, uint16_t(chunks - 1)}});
    proc.set(cb, 3, 1, {});
  }
  const auto t16 = [](const auto& t) { return reinterpret_cast<const uint16_t* const*>(t.table_ptrs()); };
  masked_softmax_h_approx_crouton_wrapper(reinterpret_cast<uint16_t* const*>(out.table_ptrs()), t16(in), t16(mask),
                                          reinterpret_cast<const uint16_t* const*>(proc.table.data()), 0, nullptr, 0,
                                          f.m, f.s_k, f.M, f.s_o, int(d), int(width), 0, 256 * 4);
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < width; ++c) {
      std::vector<uint32_t> x(d);
      std::vector<bool> part(d);
      for (uint32_t k = 0; k < d; ++k) {
        x[k] = in.get(0, r, c, k);
        const uint32_t ch = k / 32;
        const bool valid = mask.get(0, r, c, k) == 0xFFFF;
        // For fully valid runs the mask is not consulted, although it holds random zeros there
        // too; for partly valid runs it decides per channel. Rows 2 and 3 put the whole depth in
        // one list or the other.
        part[k] = r == 0 ? (ch % 3 == 1 || (ch % 3 == 0 && valid)) : r == 2 ? true : r == 3 ? valid : false;
      }
      // Participation also defines the maximum here, unlike the masked byte kernel, whose maximum
      // has a run list of its own. In row 1 nothing takes part, so the sum is 0 and every output
      // is 0.
      const auto want = model_position(x, part, part, f, true);
      for (uint32_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(out.get(0, r, c, k), want[k]) << "row " << r << " col " << c << " lane " << k;
        if (r == 1) {
          ASSERT_EQ(want[k], 0u);
        }
      }
    }
}

}  // namespace
}  // namespace softmax_test

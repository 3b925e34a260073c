// The LSTM stage functions: the table activation against tanh over every
// magnitude, both encodings and the one's complement below the centre, the
// unsigned magnitude product, the Q31 products and rescale, the shift-word
// check, layer-norm statistics on both paths, the cell update with its clip
// and the hidden byte's rounding shift.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ops/rnn/monolithic_lstm_opt.h"

namespace monolithic_lstm_stage_test {
namespace {

using namespace trisk::lstm_stage;

double tanh_ref(uint32_t mag) { return std::tanh(16.0 * mag / (3.0 * 65536.0)) * 32768.0; }

// The activation table by its four coefficient columns, and the steps of the
// activation written out from them with plain integer arithmetic.
// The magnitude |q - z| M >> s: the 32-bit product read as signed, so one of
// 2^31 or more is negative and saturates to 0.
inline uint32_t mag_of(uint64_t d, uint32_t M, uint32_t s) {
  const int64_t prod = static_cast<int32_t>(static_cast<uint32_t>(d * M));
  return static_cast<uint32_t>(std::clamp<int64_t>(prod >> s, 0, 65535));
}

struct TableModel {
  static constexpr int64_t c0[16] = {-1125, -742, -1192, -1725, -2424, -3266, -4178, -5006,
                                     -5405, -4952, -3158, 262,   4941,  9594,  12789, 13087};
  static constexpr int64_t c1[16] = {-36,   -390,  -672,   -1115,  -1760,  -2667,  -3894, -5465,
                                     -7354, -9406, -11296, -12509, -12443, -10586, -6953, -2101};
  static constexpr int64_t c2[16] = {-58,   -117,  -250,  -475,   -837,   -1392,  -2214,  -3385,
                                     -4987, -7078, -9658, -12622, -15726, -18595, -20788, -21927};
  static constexpr int64_t c3[16] = {32766, 32746, 32702, 32613, 32453, 32179, 31735, 31044,
                                     30007, 28509, 26426, 23647, 20101, 15800, 10858, 5494};
  static int64_t sat16(int64_t x) { return std::clamp<int64_t>(x, -32768, 32767); }
  static int64_t mq(int64_t a, int64_t b) { return sat16((2 * a * b + 32768) >> 16); }
  // The range reduction, the segment and fraction, and the product chain.
  static int64_t poly(uint32_t mag) {
    const int64_t v = 65535 - int64_t{mag}, w = (v * v) >> 16, k = w >> 12, f = w & 0xFFF;
    return sat16(c3[k] + mq(sat16(c2[k] + mq(sat16(c1[k] + mq(c0[k], f)), f)), 2 * f));
  }
  // The same coefficients in exact arithmetic on the unrounded reduction
  // w = v² / 65536: y = c3 + 2x·(c2 + x·(c1 + x·c0)), x = (w − 4096·k) / 32768.
  static double exact_poly(uint32_t mag) {
    const double v = 65535.0 - mag, w = v * v / 65536.0;
    const int k = static_cast<int>(w) >> 12;
    const double x = (w - 4096.0 * k) / 32768.0;
    return c3[k] + 2 * x * (c2[k] + x * (c1[k] + x * c0[k]));
  }
  // The whole activation: magnitude, polynomial, one's complement below the
  // centre, then the sigmoid or the tanh code.
  static uint16_t activate(uint16_t q, ActParams const& p) {
    const bool neg = q < p.z;
    const uint64_t d = neg ? p.z - q : q - p.z;
    const uint32_t mag = mag_of(d, p.M, p.s);
    const int64_t y = poly(mag);
    const int64_t sy = neg ? -y - 1 : y;
    if (p.kind != 0) return static_cast<uint16_t>(2 * ((sy + 32768) / 2));
    return static_cast<uint16_t>(sy + 32768);
  }
};

// The activation is the table's polynomial as its steps give it, at every
// magnitude: the range reduction w = v²/2^16 with v = 65535 − mag, segment
// w >> 12, fraction w & 0xFFF, three rounding halfword products.
TEST(LstmActivation, ThePolynomialIsTheTablesAtEveryMagnitude) {
  for (uint32_t m = 0; m < 65536; ++m) ASSERT_EQ(tanh_poly(m), TableModel::poly(m)) << "magnitude " << m;
  EXPECT_EQ(tanh_poly(0), 0);
  EXPECT_EQ(tanh_poly(65535), 32766);
}

// Against tanh(16·mag / (3·65536)) · 32768 at every magnitude: the table's
// coefficients in exact arithmetic on the exact reduction stay within 1.2
// units (0.96 at worst). What the steps lose besides is the reduction's
// truncation of w (1.54 units at worst, near magnitude 254, where one unit of
// w is 1.33 units of tanh) and the products' rounding (together 1.94 at
// magnitude 359, 280 magnitudes above 1.2): no choice of table entries makes
// up for those, so the steps stay as they are.
TEST(LstmActivation, TheTablesCoefficientsMeetTheirBoundOnTheExactReduction) {
  double worst_exact = 0, worst_steps = 0;
  uint32_t at_steps = 0;
  for (uint32_t m = 0; m < 65536; ++m) {
    const double ref = tanh_ref(m);
    const double e = std::fabs(TableModel::exact_poly(m) - ref);
    ASSERT_LE(e, 1.2) << "magnitude " << m;
    worst_exact = std::max(worst_exact, e);
    const double s = std::fabs(tanh_poly(m) - ref);
    if (s > worst_steps) worst_steps = s, at_steps = m;
  }
  RecordProperty("worst_exact_reduction", std::to_string(worst_exact));
  RecordProperty("worst_steps", std::to_string(worst_steps) + " at " + std::to_string(at_steps));
}

// Every 16-bit input of both encodings, for centres and multipliers that
// reach the whole magnitude range: the steps of the model bit for bit, and
// against the exact tanh and sigmoid of the magnitude at most one step of the
// code beyond the polynomial's own deviation there (tanh: the one's
// complement's unit; sigmoid: even codes, a step of 2).
TEST(LstmActivation, EveryInputOfBothEncodingsAgainstTheExactFunctions) {
  const ActParams sets[] = {{1, 0, 32768, 0}, {3, 1, 1000, 0}, {40000, 15, 60000, 0},
                            {1, 0, 32768, 1}, {3, 1, 1000, 1}, {40000, 15, 60000, 1}};
  for (ActParams const& p : sets) {
    for (uint32_t q = 0; q < 65536; ++q) {
      const uint16_t out = activate(static_cast<uint16_t>(q), p);
      ASSERT_EQ(out, TableModel::activate(static_cast<uint16_t>(q), p)) << q << " z " << p.z << " kind " << p.kind;
      const bool neg = q < p.z;
      const uint64_t d = neg ? p.z - q : q - p.z;
      const uint32_t mag = mag_of(d, p.M, p.s);
      const double t = (neg ? -1 : 1) * std::tanh(16.0 * mag / (3.0 * 65536.0));
      const double poly_err = std::fabs(tanh_poly(mag) - tanh_ref(mag)) / 32768.0;
      if (p.kind == 0) {
        ASSERT_LE(std::fabs((out - 32768.0) / 32768.0 - t), poly_err + 1.0 / 32768 + 1e-12) << q;
      } else {
        ASSERT_LE(std::fabs(out / 65536.0 - (1 + t) / 2), poly_err / 2 + 2.0 / 65536 + 1e-12) << q;
      }
    }
  }
}

TEST(LstmActivation, TheTableIsStoredAsC0C2ThenC1C3Pairs) {
  const int16_t c0[16] = {-1125, -742, -1192, -1725, -2424, -3266, -4178, -5006,
                          -5405, -4952, -3158, 262, 4941, 9594, 12789, 13087};
  const int16_t c3[16] = {32766, 32746, 32702, 32613, 32453, 32179, 31735, 31044,
                          30007, 28509, 26426, 23647, 20101, 15800, 10858, 5494};
  for (unsigned k = 0; k < 16; ++k) {
    EXPECT_EQ(kActivationTable[2 * k], c0[k]);
    EXPECT_EQ(kActivationTable[32 + 2 * k + 1], c3[k]);
    EXPECT_EQ(coeff(0, k), c0[k]);
    EXPECT_EQ(coeff(3, k), c3[k]);
  }
  EXPECT_EQ(coeff(1, 0), -36);
  EXPECT_EQ(coeff(2, 15), -21927);
}

// Real values of the two encodings against the functions of the magnitude's
// argument x = 16·mag / (3·65536): tanh(x), and (1 + tanh(x)) / 2 for the
// sigmoid code (the host folds the halving into M).
TEST(LstmActivation, BothEncodingsMirrorBelowTheCentre) {
  std::mt19937 rng(11);
  for (int it = 0; it < 20000; ++it) {
    const ActParams p{rng() & 0xFFFF, rng() % 20, rng() & 0xFFFF, it & 1u};
    const uint16_t q = static_cast<uint16_t>(rng());
    const bool neg = q < p.z;
    const uint64_t d = neg ? p.z - q : q - p.z;
    const uint64_t mag = mag_of(d, p.M, p.s);
    const double t = (neg ? -1 : 1) * tanh_ref(static_cast<uint32_t>(mag)) / 32768.0;
    const uint16_t out = activate(q, p);
    if (p.kind == 0) {
      ASSERT_NEAR((out - 32768.0) / 32768.0, t, 3.0 / 32768) << q << " " << p.z;
    } else {
      ASSERT_NEAR(out / 65536.0, (1 + t) / 2, 4.0 / 65536) << q << " " << p.z;
      ASSERT_EQ(out % 2, 0);
    }
  }
  // At the centre: tanh 0 and sigmoid one half.
  EXPECT_EQ(activate(1000, {300, 2, 1000, 0}), 32768);
  EXPECT_EQ(activate(1000, {300, 2, 1000, 1}), 32768);
  // One's complement: q = z − d gives the complement of q = z + d.
  const uint16_t up = activate(1500, {4000, 8, 1000, 0}), down = activate(500, {4000, 8, 1000, 0});
  EXPECT_EQ(static_cast<uint16_t>(up ^ 0x8000), static_cast<uint16_t>((down ^ 0x8000) ^ 0xFFFF));
}

TEST(LstmActivation, AMagnitudeProductOfTwoToThe31OrMoreReadsNegativeAndGivesZero) {
  // d·M = 65535 · 65535, past 2^31: read as negative, the magnitude
  // saturates to 0 and the activation sits at its centre.
  EXPECT_EQ(activate(65535, {0xFFFF, 0, 0, 0}), static_cast<uint16_t>(tanh_poly(0) ^ 0x8000));
  EXPECT_EQ(activate(0, {0xFFFF, 0, 65535, 0}), static_cast<uint16_t>((tanh_poly(0) ^ 0xFFFF) ^ 0x8000));
  EXPECT_EQ(activate(65535, {0xFFFF, 16, 0, 0}), static_cast<uint16_t>(tanh_poly(0) ^ 0x8000));
  // 46341 · 46341 = 2147488281, just past 2^31: 0 as well.
  EXPECT_EQ(activate(46341, {46341, 16, 0, 0}), static_cast<uint16_t>(tanh_poly(0) ^ 0x8000));
  // Just below 2^31 the unsigned value: 46341 · 46340 = 2147441940.
  EXPECT_EQ(activate(46341, {46340, 16, 0, 0}), static_cast<uint16_t>(tanh_poly(32767) ^ 0x8000));
}

TEST(LstmQ31, ProductsRoundTiesUpAndSaturate) {
  struct Case {
    int32_t x, m, r, t;
  } cases[] = {
      {1, 1 << 30, 1, 0},       {-1, 1 << 30, 0, -1},  {3, 1 << 30, 2, 1},
      {-3, 1 << 30, -1, -2},    {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
      {INT32_MAX, INT32_MAX, INT32_MAX - 1, INT32_MAX - 1}, {1000, 0, 0, 0},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(mul31r(c.x, c.m), c.r) << c.x << " " << c.m;
    EXPECT_EQ(mul31t(c.x, c.m), c.t) << c.x << " " << c.m;
  }
}

TEST(LstmQ31, ARatioOfOneGivesShiftZeroAndTheLargestMultiplier) {
  const Rescale one = rescale_of(0.125f, 0.125f);
  EXPECT_EQ(one.k, 0);
  EXPECT_EQ(one.m, 0x7FFFFFFFu);
  const Rescale four = rescale_of(4.0f, 1.0f);
  EXPECT_EQ(four.k, 3);
  EXPECT_EQ(four.m, 1u << 30);
  EXPECT_EQ(rescale(100, four), 400);
  // X << k wraps in 32 bits: 2^30 << 3 is 0, and 0x3000'0001 << 3 is
  // 0x8000'0008 = -2^31 + 8, times 2^30 / 2^31 is -2^30 + 4.
  EXPECT_EQ(rescale(1 << 30, four), 0);
  EXPECT_EQ(rescale(-(1 << 30), four), 0);
  EXPECT_EQ(rescale(0x30000001, four), -(1 << 30) + 4);
  // 0x1000'0000 << 3 = 2^31 wraps to -2^31: -2^30 exactly.
  EXPECT_EQ(rescale(0x10000000, four), -(1 << 30));
  const Rescale half = rescale_of(1.0f, 2.0f);
  EXPECT_EQ(half.k, 0);
  EXPECT_EQ(rescale(3, half), 2);  // 1.5 up
  EXPECT_EQ(rescale(-3, half), -1);
}

TEST(LstmWords, ShiftWordsOutsideZeroTo31AreRefused) {
  std::vector<int32_t> w(66, 0);
  EXPECT_TRUE(shift_words_ok(w.data()));
  for (unsigned i : {16u, 20u, 24u, 28u, 32u, 65u}) {
    for (uint32_t bad : {32u, 0x80000000u, 0xFFFFFFFFu, 33u}) {
      w[i] = static_cast<int32_t>(bad);
      EXPECT_FALSE(shift_words_ok(w.data())) << i << " " << bad;
    }
    w[i] = 31;
    EXPECT_TRUE(shift_words_ok(w.data())) << i;
    w[i] = 0;
  }
  // Words not used as shifts may hold anything.
  w[15] = w[17] = w[64] = -1;
  EXPECT_TRUE(shift_words_ok(w.data()));
}

TEST(LstmNorm, TheInverseDeviationEstimateHoldsForNormalAndSubnormalValues) {
  for (float v : {1e-8f, 0.37f, 1.0f, 2.0f, 1234.5f, 3e30f, 1e-38f, 0x1p-130f, 1e-44f}) {
    const double want = 1.0 / std::sqrt(static_cast<double>(v));
    EXPECT_NEAR(rsqrt_rescued(v, 3) / want, 1.0, 2e-6) << v;
  }
}

double ref_u(uint16_t q, int16_t g, int32_t b, double mean, double var, float sg) {
  return 4096.0 * sg * g * (q - mean) / std::sqrt(var + 1e-8) + b;
}

TEST(LstmNorm, RowsOnBothPathsMatchTheRealValuedNormalization) {
  std::mt19937 rng(5);
  for (uint32_t n : {64u, 96u, 1000u, 65535u, 70000u}) {
    std::vector<uint16_t> q(n);
    for (auto& v : q) v = static_cast<uint16_t>(30000 + rng() % 5000);
    double s = 0, s2 = 0;
    for (auto v : q) s += v, s2 += static_cast<double>(v) * v;
    const double mean = s / n, var = s2 / n - mean * mean;
    const float sg = 0x1p-14f;
    const NormRow r = norm_row(q.data(), n, sg);
    EXPECT_NEAR(r.mean, mean, mean * 1e-6) << n;
    EXPECT_NEAR(r.F, 4096.0 * sg / std::sqrt(var + 1e-8), r.F * 1e-3) << n;
    for (uint32_t j = 0; j < n; j += 7) {
      const int16_t g = static_cast<int16_t>(static_cast<int32_t>(rng() % 8000) - 4000);
      const int32_t b = 20000;
      const double want = std::min(65535.0, std::max(0.0, ref_u(q[j], g, b, mean, var, sg)));
      ASSERT_NEAR(norm_element(q[j], g, b, r), want, 2.0 + std::fabs(want - b) * 2e-3) << n << " " << j;
    }
  }
}

TEST(LstmNorm, AConstantRowGivesFZeroAndTheBias) {
  std::vector<uint16_t> q(128, 41000);
  const NormRow r = norm_row(q.data(), 128, 1.0f);
  EXPECT_EQ(r.F, 0.0f);
  EXPECT_EQ(r.Mn, 0u);
  EXPECT_EQ(norm_element(41000, 1234, 777, r), 777);
  EXPECT_EQ(norm_element(41000, -1234, -5, r), 0);
  EXPECT_EQ(norm_element(41000, 1, 70000, r), 65535);
}

TEST(LstmNorm, TheMeanTermIsBoundedByTheHalfwordPattern) {
  NormRow r;
  r.mean = 65535.0f;
  r.F = 1.0f;
  norm_constants(r);
  EXPECT_EQ(r.Mt, -2147450880);
  EXPECT_EQ(r.E, 1);
  EXPECT_EQ(r.Mn, 32768u);
  r.mean = 0.5f;
  r.F = 1e30f;
  norm_constants(r);
  EXPECT_EQ(r.Mt, -16384);
  EXPECT_EQ(r.E, 15);
  EXPECT_EQ(r.Mn, 65535u);
}

std::vector<int32_t> cell_params(float clip, int32_t hi, int32_t lo) {
  std::vector<int32_t> w(66, 0);
  w[3] = std::bit_cast<int32_t>(clip);
  w[4] = hi;
  w[5] = lo;
  // Both products by 2^-13 before the final 2^-3: c_t ≈ (f·(c − zc) + i·(g − 32768)) / 2^16.
  w[55] = 1 << 18;
  w[59] = 1 << 18;
  w[62] = 0;
  return w;
}

TEST(LstmCell, TheUpdateAndItsClip) {
  for (float clip : {0.0f, 1e-6f, -1e-6f, 3.0f}) {
    auto w = cell_params(clip, 20000, 1000);
    const CellWords cw = cell_words(w.data());
    EXPECT_EQ(cw.clip, clip == 3.0f) << clip;
    // f = 1/2, i = 0: half the old cell; f = 0, i = 1: the candidate's excess.
    const uint16_t half = cell_update(32768, 0, 0, 60000, 0, cw);
    EXPECT_EQ(half, cw.clip ? 20000 : 30000);
    EXPECT_EQ(cell_update(32768, 0, 0, 60000, 20000, cw), cw.clip ? 20000 : 20000);
    const uint16_t big = cell_update(32768, 0, 0, 65535, 0, cw);
    EXPECT_EQ(big, cw.clip ? 20000 : 32768);
    const uint16_t low = cell_update(0, 0, 0, 100, 0, cw);
    EXPECT_EQ(low, cw.clip ? 1000 : 0);
    EXPECT_EQ(cell_update(0, 65535, 65535, 0, 0, cw), cw.clip ? 20000 : 32767);
  }
  // The f·c product past 2^31 wraps in 32 bits, as the vector lanes do.
  auto w = cell_params(0.0f, 0, 0);
  w[59] = 1 << 30;
  const CellWords cw = cell_words(w.data());
  const int32_t F1 = static_cast<int32_t>(65535u * 65535u);
  EXPECT_EQ(cell_update(65535, 0, 0, 65535, 0, cw), sarn::saturate<uint16_t>((int64_t{mul31r(F1, 1 << 30)} + 4) >> 3));
}

TEST(LstmHidden, TheOutputShiftRoundsOnlyAboveZero) {
  std::vector<int32_t> w(66, 0);
  w[51] = 0x7FFFFFFF;
  w[64] = 0x7FFF;
  // o·tc / 2^3 → u; v = u ^ 0x7FFF; w = mq(v, 0x7FFF) ≈ v.
  for (int32_t s : {0, 1, 4, 31}) {
    w[65] = s;
    const uint8_t h = hidden_byte(0, 0, w.data());
    const int32_t x = mq(0x7FFF, 0x7FFF);
    const int64_t want = s == 0 ? x : (int64_t{x} + (int64_t{1} << (s - 1))) >> s;
    EXPECT_EQ(h, sarn::saturate<uint8_t>(want)) << s;
  }
  w[65] = 8;
  w[63] = static_cast<int32_t>(0xFFFF8000u);  // −32768 in the low half
  EXPECT_EQ(hidden_byte(0, 0, w.data()), 0);
  w[63] = 200;
  w[65] = 1;
  // u = 0 gives v = 32767; mq(32767, 32767) = 32766, + 200 saturates.
  EXPECT_EQ(hidden_byte(0, 0, w.data()), 255);
}

}  // namespace
}  // namespace monolithic_lstm_stage_test

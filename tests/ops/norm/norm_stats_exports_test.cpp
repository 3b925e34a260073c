// The normalization statistics routines under their exported C names: both
// against a double model of P = a / sigma and B = mean P - c within the seed
// table's precision, exact 64-bit sums of squares, equal codes with and
// without eps, partial vectors, the channel blocks and what is left unwritten.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ops/norm/norm_precalc.h"
#include "ops/norm/norm_stats_exports.h"

namespace ops_int_test {
namespace norm_stats_exports_test {
namespace {

// Decodes a 16-bit mantissa and shift pair as m x 2^-(15 + s), both read as signed: m = 16384 with
// s = 0 is 0.5, with s = -1 it is 1.0.
double value(uint16_t m, uint16_t s) { return std::ldexp(double(int16_t(m)), -(15 + int16_t(s))); }

struct Model {
  double P, B, mean;
};
// Uses the population variance, dividing by n. B is defined so that x P - B = (x - mean) P + beta.
// Codes that are all equal give variance 0 and an infinite P, so the equal-code test states its
// expected values by hand.
Model model(std::vector<uint8_t> const& codes, double gamma, double beta) {
  double s = 0, q = 0;
  for (uint8_t c : codes) {
    s += c;
    q += double(c) * c;
  }
  const double n = double(codes.size()), mean = s / n, var = q / n - mean * mean;
  const double P = gamma / std::sqrt(var);
  return {P, mean * P - beta, mean};
}

// The seed table is unrefined: about 3.2 % of 1/sigma.
void expect_near_model(Model const& m, double P, double B, double beta, std::string const& what) {
  EXPECT_NEAR(P, m.P, 0.034 * std::fabs(m.P) + 1e-9) << what;
  // An error in P reaches B multiplied by the mean, so the margin scales with mean x P and not
  // with B, which can be close to 0 when beta cancels the product. The beta term covers its
  // rounding to a 16-bit mantissa.
  EXPECT_NEAR(B, m.B, 0.034 * std::fabs(m.mean * m.P) + 2 * std::fabs(beta) / 16384 + 1e-9) << what;
}

struct Params {
  std::vector<uint16_t> a, b, c, d;
  explicit Params(size_t n) : a(n), b(n), c(n), d(n) {}
  // Gamma goes to a (mantissa) and b (shift), beta to c and d. The casts keep the bit pattern of
  // negative numbers, in the same form that value() turns back to signed.
  void set(size_t i, float gamma, float beta) {
    const auto g = trisk::ops_int::ms_from_float(gamma), e = trisk::ops_int::ms_from_float(beta);
    a[i] = uint16_t(g.m), b[i] = uint16_t(g.s), c[i] = uint16_t(e.m), d[i] = uint16_t(e.s);
  }
};

struct Outs {
  std::vector<uint16_t> o[4];
  explicit Outs(size_t n) {
    // The fill pattern marks words no routine has written; the tests look for it past the last
    // result and after calls with a zero extent.
    for (auto& v : o) v.assign(n, 0xA5A5);
  }
};

TEST(NormStatsContig, GroupsOfRunsAgainstTheModel) {
  std::mt19937 rng(125);
  // (p0, p1, p2, p3): runs of 200 (a whole vector and 72 bytes), 256, 1 and 129.
  const int32_t shapes[][4] = {{2, 3, 2, 200}, {1, 2, 3, 256}, {3, 5, 4, 1}, {1, 1, 1, 129}, {2, 4, 3, 37}};
  for (auto const& sh : shapes) {
    const int32_t p0 = sh[0], p1 = sh[1], p2 = sh[2], p3 = sh[3];
    const size_t total = size_t(p0) * p1 * p2 * p3;
    std::vector<uint8_t> x(total);
    for (auto& v : x) v = uint8_t(rng() % 200 + 20);
    Params prm(total);
    std::vector<float> gam(total), bet(total);
    for (size_t i = 0; i < total; ++i) {
      gam[i] = float(rng() % 1000) / 400 + 0.1f;
      bet[i] = float(int(rng() % 1000) - 500) / 100;
      // Each element gets its own gamma and beta, so reading the parameters at a wrong index gives
      // a result that disagrees with the model.
      prm.set(i, gam[i], bet[i]);
    }
    const size_t groups = size_t(p0) * p2;
    Outs out(groups + 4);
    ASSERT_EQ(precalc_norm_stats_contig(out.o[0].data(), out.o[1].data(), out.o[2].data(), out.o[3].data(), x.data(),
                                        prm.a.data(), prm.b.data(), prm.c.data(), prm.d.data(), 0.0f, p0, p1, p2, p3),
              0);
    for (int32_t t = 0; t < p0; ++t)
      for (int32_t g = 0; g < p2; ++g) {
        std::vector<uint8_t> codes;
        // Start of the group's first run, and also the index of its parameters. For shape {2, 3,
        // 2, 200}, t = 1 and g = 1 give 1200 + 200 = 1400; the three runs start at 1400, 1800 and
        // 2200, and the result goes to word 3.
        const size_t at = size_t(t) * p1 * p2 * p3 + size_t(g) * p3;
        for (int32_t i = 0; i < p1; ++i)
          for (int32_t j = 0; j < p3; ++j) codes.push_back(x[at + size_t(i) * p2 * p3 + j]);
        const size_t o = size_t(t) * p2 + g;
        expect_near_model(model(codes, gam[at], bet[at]), value(out.o[2][o], out.o[3][o]),
                          value(out.o[0][o], out.o[1][o]), bet[at],
                          "p3 " + std::to_string(p3) + " group " + std::to_string(o));
      }
    for (auto const& v : out.o) EXPECT_EQ(v[groups], 0xA5A5);
  }
}

TEST(NormStatsContig, SumsOfSquaresAbove32BitsStayExact) {
  // 140,000 codes alternating 255 and 0: Q = 70,000 x 65,025 > 2^32; sigma 127.5.
  std::vector<uint8_t> x(140000);
  // Q is 4,551,750,000. Cut to 32 bits it would be 256,782,704, a mean square of about 1834, far
  // below the squared mean of 16256.25, and the variance would turn negative.
  for (size_t i = 0; i < x.size(); i += 2) x[i] = 255;
  Params prm(x.size());
  prm.set(0, 2.0f, 1.0f);
  Outs out(1);
  ASSERT_EQ(precalc_norm_stats_contig(out.o[0].data(), out.o[1].data(), out.o[2].data(), out.o[3].data(), x.data(),
                                      prm.a.data(), prm.b.data(), prm.c.data(), prm.d.data(), 0.0f, 1, 1, 1, 140000),
            0);
  // The expected B is 127.5 x 2 / 127.5 - 1 = 1.
  expect_near_model({2.0 / 127.5, 1.0, 127.5}, value(out.o[2][0], out.o[3][0]), value(out.o[0][0], out.o[1][0]), 1.0,
                    "Q above 2^32");
}

TEST(NormStatsContig, EqualCodesWithAndWithoutEps) {
  std::vector<uint8_t> x(300, 77);
  Params prm(300);
  prm.set(0, 1.5f, -0.8125f);
  for (float eps : {1.0f, 0.0f}) {
    Outs out(1);
    ASSERT_EQ(precalc_norm_stats_contig(out.o[0].data(), out.o[1].data(), out.o[2].data(), out.o[3].data(), x.data(),
                                        prm.a.data(), prm.b.data(), prm.c.data(), prm.d.data(), eps, 1, 3, 1, 100),
              0);
    if (eps == 1.0f) {
      // eps^2 above 2^-30: P = 0, B = -c, so x P - B gives c.
      EXPECT_EQ(out.o[2][0], 0);
      EXPECT_NEAR(value(out.o[0][0], out.o[1][0]), 0.8125, 0.8125 / 16384);
    } else {
      // No eps: 1/sqrt(2^-30) n from the table, no forcing to 0.
      EXPECT_NEAR(value(out.o[2][0], out.o[3][0]), 1.5 * 32768.0 * 300, 1.5 * 32768.0 * 300 * 0.002);
    }
  }
  // p0 <= 0 writes nothing.
  Outs none(1);
  ASSERT_EQ(precalc_norm_stats_contig(none.o[0].data(), none.o[1].data(), none.o[2].data(), none.o[3].data(),
                                      x.data(), prm.a.data(), prm.b.data(), prm.c.data(), prm.d.data(), 0.0f, 0, 3, 1,
                                      100),
            0);
  for (auto const& v : none.o) EXPECT_EQ(v[0], 0xA5A5);
}

TEST(NormStatsLanes, SeventyChannelsInBlocksOf32And6) {
  std::mt19937 rng(70);
  const int32_t p1 = 3, p2 = 2, p3 = 5, p4 = 70;
  const size_t total = size_t(p1) * p2 * p3 * p4;
  // The 128 bytes after the last code are random as well, so counting them in a channel would
  // disturb its sums.
  std::vector<uint8_t> x(total + 128);
  for (auto& v : x) v = uint8_t(rng());
  Params prm(total);
  std::vector<float> gam(total), bet(total);
  for (size_t i = 0; i < total; ++i) {
    gam[i] = float(rng() % 1000) / 300 + 0.2f;
    bet[i] = float(int(rng() % 2000) - 1000) / 250;
    prm.set(i, gam[i], bet[i]);
  }
  Outs out(size_t(p2) * p4 + 8);
  ASSERT_EQ(precalc_norm_stats_lanes(out.o[0].data(), out.o[1].data(), out.o[2].data(), out.o[3].data(), x.data(),
                                     prm.a.data(), prm.b.data(), prm.c.data(), prm.d.data(), 0.0f, p1, p2, p3, p4),
            0);
  for (int32_t g = 0; g < p2; ++g)
    for (int32_t j = 0; j < p4; ++j) {
      std::vector<uint8_t> codes;
      for (int32_t i = 0; i < p1; ++i)
        for (int32_t r = 0; r < p3; ++r) codes.push_back(x[((size_t(i) * p2 + g) * p3 + r) * p4 + j]);
      // Unlike the contiguous routine, the parameters come from the last outer step, at the
      // group's first row there. For g = 1 and j = 3 that is 3 + 350 x (1 + 4) = 1753, while the
      // result goes to word 73.
      const size_t q = j + size_t(p4) * p3 * (g + size_t(p1 - 1) * p2), o = size_t(g) * p4 + j;
      expect_near_model(model(codes, gam[q], bet[q]), value(out.o[2][o], out.o[3][o]), value(out.o[0][o], out.o[1][o]),
                        bet[q], "channel " + std::to_string(o));
    }
  for (auto const& v : out.o)
    for (size_t i = size_t(p2) * p4; i < v.size(); ++i) EXPECT_EQ(v[i], 0xA5A5);
  // p1 <= 0 writes nothing.
  Outs none(4);
  ASSERT_EQ(precalc_norm_stats_lanes(none.o[0].data(), none.o[1].data(), none.o[2].data(), none.o[3].data(), x.data(),
                                     prm.a.data(), prm.b.data(), prm.c.data(), prm.d.data(), 0.0f, 0, 1, 1, 2),
            0);
  for (auto const& v : none.o) EXPECT_EQ(v[0], 0xA5A5);
}

}  // namespace
}  // namespace norm_stats_exports_test
}  // namespace ops_int_test

// Float16 +, * and / against an exact reference: IEEE rounding to nearest even,
// with the engine's deliberate departures (exponent gap over 11 in addition,
// positive zero for an exact zero sum, the NaN rules) stated on their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "float16.h"
#include "fp_reference.h"

namespace float16_arith_test {
namespace {

using fpref::kHalf;

enum class Op { Add, Mul, Div };

Float16 h(uint16_t bits) { return Float16::from_bits(bits); }

uint16_t run(Op op, uint16_t a, uint16_t b) {
  switch (op) {
    case Op::Add: return (h(a) + h(b)).bits();
    case Op::Mul: return (h(a) * h(b)).bits();
    case Op::Div: return (h(a) / h(b)).bits();
  }
  return 0;
}

constexpr uint16_t kInf = 0x7C00;
bool nan16(uint16_t x) { return (x & 0x7FFF) > kInf; }
uint16_t mag(uint16_t x) { return x & 0x7FFF; }
uint16_t sign(uint16_t x) { return x & 0x8000; }
fpref::Exact ex(uint16_t x) { return fpref::decode(kHalf, x); }

// The correctly rounded IEEE sum of two finite values (x + (-x) is +0).
uint16_t ieee_sum(uint16_t a, uint16_t b) {
  if (mag(a) == 0 && mag(b) == 0) return sign(a) & sign(b);
  auto s = fpref::exact_sum(ex(a), ex(b));
  return s ? uint16_t(fpref::round_exact(kHalf, *s)) : 0;
}

// A NaN operand comes back quieted; of two NaNs, the larger magnitude.
uint16_t nan_result(uint16_t s, uint16_t a, uint16_t b) { return s | std::max(mag(a), mag(b)) | 0x0200; }

uint16_t expected_add(uint16_t a, uint16_t b) {
  uint16_t big = mag(b) > mag(a) ? b : a;
  if (nan16(a) || nan16(b)) return nan_result(sign(big), a, b);
  if (mag(a) == kInf && mag(b) == kInf) return sign(a) != sign(b) ? sign(a) | 0x7C01 : a;
  if (mag(a) == kInf || mag(b) == kInf) return big;
  // Departure: exponent fields more than 11 apart give the larger operand.
  if (mag(a) != 0 && mag(b) != 0 && std::abs((mag(a) >> 10) - (mag(b) >> 10)) > 11) return big;
  // Departure: an exact zero sum is +0, also for (-0) + (-0).
  if (!fpref::exact_sum(ex(a), ex(b))) return 0;
  return ieee_sum(a, b);
}

uint16_t expected_mul(uint16_t a, uint16_t b) {
  uint16_t s = sign(a) ^ sign(b);
  if (nan16(a) || nan16(b)) return nan_result(s, a, b);
  if (mag(a) == kInf || mag(b) == kInf) return s | ((mag(a) == 0 || mag(b) == 0) ? 0x7C01 : kInf);
  if (mag(a) == 0 || mag(b) == 0) return s;
  return uint16_t(fpref::round_product(kHalf, ex(a), ex(b)));
}

uint16_t expected_div(uint16_t a, uint16_t b) {
  uint16_t s = sign(a) ^ sign(b);
  if (nan16(a) || nan16(b)) return nan_result(s, a, b);
  if (mag(a) == kInf) return s | (mag(b) == kInf ? 0x7C01 : kInf);
  if (mag(b) == kInf) return s;
  if (mag(b) == 0) return s | (mag(a) == 0 ? 0x7C01 : kInf);
  if (mag(a) == 0) return s;
  return uint16_t(fpref::round_quotient(kHalf, ex(a), ex(b)));
}

uint16_t expected(Op op, uint16_t a, uint16_t b) {
  switch (op) {
    case Op::Add: return expected_add(a, b);
    case Op::Mul: return expected_mul(a, b);
    case Op::Div: return expected_div(a, b);
  }
  return 0;
}

const char* op_name(Op op) { return op == Op::Add ? "+" : op == Op::Mul ? "*" : "/"; }

using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;

// Checks every pair; reports the count and the first few mismatches.
void check(Op op, const Pairs& pairs) {
  size_t bad = 0;
  std::string first;
  for (auto [a, b] : pairs) {
    uint16_t got = run(op, a, b), want = expected(op, a, b);
    if (got != want && ++bad <= 8) {
      char line[96];
      std::snprintf(line, sizeof line, "  %04X %s %04X = %04X, expected %04X\n", a, op_name(op), b, got, want);
      first += line;
    }
  }
  EXPECT_EQ(bad, 0u) << "of " << pairs.size() << " pairs:\n" << first;
}

// Values of every class, positive; both signs are added.
const std::vector<uint16_t> kClassValues = {
    0x0000, 0x0001, 0x0002, 0x0155, 0x0200, 0x03FF,  // zero, subnormals
    0x0400, 0x0401, 0x07FF, 0x0800, 0x0C00, 0x0C01,  // smallest normals
    0x0FFF, 0x1000, 0x1001, 0x2000, 0x3000, 0x3555,
    0x3BFF, 0x3C00, 0x3C01, 0x3E00, 0x3FFF, 0x4000,  // around 1 and 2
    0x4B00, 0x4C00, 0x5640, 0x6400, 0x77FF, 0x7800,
    0x7BFE, 0x7BFF,                                  // largest finite
    0x7C00,                                          // infinity
    0x7C01, 0x7D55, 0x7DFF, 0x7E00, 0x7E01, 0x7FFF,  // NaNs
};

std::vector<uint16_t> signed_class_values() {
  std::vector<uint16_t> v;
  for (uint16_t x : kClassValues) {
    v.push_back(x);
    v.push_back(x | 0x8000);
  }
  return v;
}

Pairs class_pairs() {
  Pairs p;
  auto v = signed_class_values();
  for (uint16_t a : v)
    for (uint16_t b : v) p.emplace_back(a, b);
  return p;
}

// Every Float16 against a set of partners of every class.
Pairs all_against_partners() {
  std::vector<uint16_t> partners = {0x0000, 0x8000, 0x0001, 0x83FF, 0x0400, 0x8401, 0x0C01, 0x8C01,
                                    0x1400, 0x9400, 0x3BFF, 0x3C00, 0xBC00, 0x3C01, 0xBE00, 0x4000,
                                    0x5640, 0xE400, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7C01, 0xFE00};
  std::mt19937 rng(11);
  for (int i = 0; i < 8; ++i) partners.push_back(uint16_t(rng()));
  Pairs p;
  for (uint16_t b : partners)
    for (uint32_t a = 0; a < 0x10000; ++a) {
      p.emplace_back(uint16_t(a), b);
      p.emplace_back(b, uint16_t(a));
    }
  return p;
}

Pairs random_pairs(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  Pairs p;
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = rng();
    p.emplace_back(uint16_t(r), uint16_t(r >> 16));
  }
  return p;
}

// Random pairs whose exponent fields differ by exactly d (d = 0..30).
Pairs gap_pairs(unsigned seed, int d, size_t n) {
  std::mt19937 rng(seed);
  Pairs p;
  while (p.size() < n) {
    uint32_t r = rng();
    int lo = int(r % uint32_t(31 - d));
    uint16_t big = uint16_t(((lo + d) << 10) | ((r >> 8) & 0x3FF));
    uint16_t small = uint16_t((lo << 10) | ((r >> 18) & 0x3FF));
    if (small == 0) continue;
    if (r & 0x10000000) big |= 0x8000;
    if (r & 0x20000000) small |= 0x8000;
    if (r & 0x40000000) std::swap(big, small);
    p.emplace_back(big, small);
  }
  return p;
}

TEST(Float16Arith, PartEdgeCases) {
  struct Case {
    Op op;
    uint16_t a, b, want;
  };
  const Case cases[] = {
      {Op::Add, 0x3C00, 0x8C01, 0x3C00},  // exponent gap 12: the larger operand
      {Op::Add, 0x8000, 0x8000, 0x0000},  // (-0) + (-0) = +0
      {Op::Add, 0x3C00, 0xBC00, 0x0000},  // 1 + (-1) = +0
      {Op::Mul, 0x0000, 0xBC00, 0x8000},  // 0 * (-1) = -0
      {Op::Add, 0x7C00, 0xFC00, 0x7C01},  // inf + (-inf)
      {Op::Add, 0xFC00, 0x7C00, 0xFC01},  // (-inf) + inf
      {Op::Mul, 0x7C00, 0x0000, 0x7C01},  // inf * 0
      {Op::Div, 0x0000, 0x0000, 0x7C01},  // 0 / 0
      {Op::Div, 0x3C00, 0x0000, 0x7C00},  // 1 / 0
      {Op::Div, 0xBC00, 0x0000, 0xFC00},  // -1 / 0
      {Op::Add, 0x7C01, 0x3C00, 0x7E01},  // NaN + 1: quiet bit set
      {Op::Mul, 0xBC00, 0x7C01, 0xFE01},  // -1 * NaN
      {Op::Add, 0x7BFF, 0x4C00, 0x7C00},  // 65504 + 16: tie to even is infinity
      {Op::Add, 0x7BFF, 0x4B00, 0x7BFF},  // 65504 + 14
      {Op::Mul, 0x7BFF, 0x4000, 0x7C00},  // 65504 * 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << op_name(c.op) << c.b);
    EXPECT_EQ(run(c.op, c.a, c.b), c.want);
    EXPECT_EQ(expected(c.op, c.a, c.b), c.want);  // the reference agrees
  }
}

TEST(Float16Arith, MoreSpecialResults) {
  EXPECT_EQ(run(Op::Div, 0x7C00, 0x7C00), 0x7C01);  // inf / inf
  EXPECT_EQ(run(Op::Div, 0xFC00, 0x7C00), 0xFC01);
  EXPECT_EQ(run(Op::Div, 0x7C00, 0x0000), 0x7C00);  // inf / 0
  EXPECT_EQ(run(Op::Div, 0x3C00, 0xFC00), 0x8000);  // 1 / -inf
  EXPECT_EQ(run(Op::Mul, 0x8000, 0xFC00), 0x7C01);  // -0 * -inf
  EXPECT_EQ(run(Op::Add, 0x7C00, 0xFE00), 0xFE00);  // NaN wins over inf, keeps its sign
  EXPECT_EQ(run(Op::Add, 0x7C05, 0xFD00), 0xFF00);  // larger NaN magnitude
  EXPECT_EQ(run(Op::Div, 0x7C05, 0xBC00), 0xFE05);  // NaN / -1: sign of the quotient
  EXPECT_EQ(run(Op::Add, 0x03FF, 0x0001), 0x0400);  // subnormals carry into the normals
  EXPECT_EQ(run(Op::Add, 0x8001, 0x0001), 0x0000);
  EXPECT_EQ(run(Op::Add, 0x0400, 0x8401), 0x8001);  // cancellation to a subnormal
  EXPECT_EQ(run(Op::Mul, 0x0001, 0x3800), 0x0000);  // 2^-25: tie to even zero
  EXPECT_EQ(run(Op::Mul, 0x0001, 0x3801), 0x0001);
  EXPECT_EQ(run(Op::Div, 0x0001, 0x4000), 0x0000);  // 2^-25 again
  EXPECT_EQ(run(Op::Div, 0x0003, 0x4000), 0x0002);  // 1.5 units: to even
}

TEST(Float16Arith, ClassesAgainstClasses) {
  Pairs p = class_pairs();
  check(Op::Add, p);
  check(Op::Mul, p);
  check(Op::Div, p);
}

TEST(Float16Arith, EveryValueAgainstPartners) {
  Pairs p = all_against_partners();
  check(Op::Add, p);
  check(Op::Mul, p);
  check(Op::Div, p);
}

TEST(Float16Arith, RandomPairs) {
  check(Op::Add, random_pairs(1, 1 << 20));
  check(Op::Mul, random_pairs(2, 1 << 20));
  check(Op::Div, random_pairs(3, 1 << 20));
}

TEST(Float16Arith, AdditionAcrossExponentGaps) {
  for (int d = 0; d <= 16; ++d) {
    SCOPED_TRACE(d);
    check(Op::Add, gap_pairs(100 + d, d, 40000));
  }
}

// Every pair of significands at fixed exponents: all rounding outcomes and
// ties of the significand product and quotient, for normal and subnormal results.
TEST(Float16Arith, EverySignificandPairMultipliesAndDivides) {
  const std::pair<uint16_t, uint16_t> exponents[] = {{15, 15}, {1, 14}, {3, 4}, {30, 15}, {9, 22}};
  for (auto [ea, eb] : exponents) {
    SCOPED_TRACE(testing::Message() << ea << "," << eb);
    Pairs p;
    p.reserve(1 << 20);
    for (uint32_t fa = 0; fa < 1024; ++fa)
      for (uint32_t fb = 0; fb < 1024; ++fb) p.emplace_back(uint16_t((ea << 10) | fa), uint16_t((eb << 10) | fb));
    check(Op::Mul, p);
    check(Op::Div, p);
  }
}

// Where the gap rule departs from correct rounding: only for a difference of
// opposite signs, a larger operand whose fraction is zero, and fields 12
// apart; correct rounding then lies one unit below it.
TEST(Float16Arith, GapRuleDepartsOnlyBelowPowersOfTwo) {
  size_t departures = 0;
  for (uint32_t field = 12; field <= 30; ++field) {
    for (uint32_t frac : {0u, 1u, 0x155u, 0x3FFu}) {
      uint16_t big = uint16_t((field << 10) | frac);
      for (uint32_t small = 1; small < ((field - 11) << 10); ++small) {
        for (uint16_t s : {uint16_t(0), uint16_t(0x8000)}) {
          uint16_t got = run(Op::Add, big, uint16_t(small | s));
          ASSERT_EQ(got, big);
          uint16_t ieee = ieee_sum(big, uint16_t(small | s));
          if (ieee == got) continue;
          ++departures;
          ASSERT_EQ(s, 0x8000) << std::hex << big << " " << small;
          ASSERT_EQ(frac, 0u) << std::hex << big << " " << small;
          ASSERT_EQ(field - (small >> 10), 12u) << std::hex << big << " " << small;
          ASSERT_EQ(ieee, big - 1) << std::hex << big << " " << small;
        }
      }
    }
  }
  EXPECT_GT(departures, 0u);
  EXPECT_EQ(ieee_sum(0x3C00, 0x8C01), 0x3BFF);  // the documented example
}

TEST(Float16Arith, CompoundAssignmentUsesTheOperators) {
  Float16 x = h(0x3C00);
  x += h(0x3C00);
  EXPECT_EQ(x.bits(), 0x4000);
  x *= h(0x4200);
  EXPECT_EQ(x.bits(), 0x4600);
  x /= h(0x4000);
  EXPECT_EQ(x.bits(), 0x4200);
}

}  // namespace
}  // namespace float16_arith_test

// BFloat16 narrowing, conversions, arithmetic and math functions against the
// exact reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "float16.h"
#include "fp_reference.h"

namespace bfloat16_test {
namespace {

using fpref::kBrain;
using fpref::kSingle;
using BMath = ormnn_fp_priv::cmath_funcs<BFloat16>;

BFloat16 bf(uint32_t bits) { return BFloat16::from_bits(uint16_t(bits)); }
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
float ffrom(uint32_t b) { return std::bit_cast<float>(b); }

// Reference narrowing of a finite or infinite single-precision pattern.
uint16_t ref_narrow(uint32_t f) {
  if (fpref::is_inf(kSingle, f)) return uint16_t(f >> 16);
  return uint16_t(fpref::round_exact(kBrain, fpref::decode(kSingle, f)));
}

TEST(BFloat16Convert, PartNarrowingCases) {
  EXPECT_EQ(BFloat16::from_float_bits(0x7F800001), 0x7FA0);
  EXPECT_EQ(BFloat16::from_float_bits(0xFFC00001), 0x7FA0);  // sign dropped too
  EXPECT_EQ(BFloat16::from_float_bits(0x7FC00000), 0x7FC0);  // default quiet NaN kept
  EXPECT_EQ(BFloat16::from_float_bits(0xFF810000), 0xFF81);  // a NaN with a zero lower half stays
  EXPECT_EQ(BFloat16::from_float_bits(0x7F800000), 0x7F80);
  EXPECT_EQ(BFloat16(1.00390625f).bits(), 0x3F80);  // lower half 0x8000: tie to even
  EXPECT_EQ(BFloat16(1.01171875f).bits(), 0x3F82);
  EXPECT_EQ(BFloat16::from_float_bits(0x7F7F8000), 0x7F80);  // past the largest finite
  EXPECT_EQ(BFloat16::from_float_bits(0x7F7F7FFF), 0x7F7F);
}

TEST(BFloat16Convert, NarrowingAgainstReference) {
  size_t bad = 0;
  std::string first;
  std::mt19937 rng(7);
  auto try_bits = [&](uint32_t f) {
    if (fpref::is_nan(kSingle, f)) return;
    uint16_t got = BFloat16::from_float_bits(f);
    if (got != ref_narrow(f) && ++bad <= 8) first += std::to_string(f) + " ";
    if (BFloat16(ffrom(f)).bits() != got) ++bad;
  };
  for (uint32_t hi = 0; hi < 0x10000; ++hi)
    for (uint32_t lo : {0x0000u, 0x0001u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu}) try_bits((hi << 16) | lo);
  for (int i = 0; i < (1 << 20); ++i) try_bits(rng());
  EXPECT_EQ(bad, 0u) << first;
}

TEST(BFloat16Convert, WideningPlacesTheUpperHalf) {
  for (uint32_t x = 0; x < 0x10000; ++x) {
    uint32_t got = fbits(float(bf(x)));
    // This image returns floats in x87 registers, which quiet a signaling NaN
    // on the way out of an unoptimised call; the NaN keeps sign and payload.
    if (fpref::is_nan(kBrain, x)) got &= ~0x00400000u | (x << 16);
    ASSERT_EQ(got, x << 16) << std::hex << x;
  }
}

TEST(BFloat16Convert, FromDoubleRoundsOnce) {
  std::mt19937_64 rng(3);
  size_t bad = 0;
  std::string first;
  auto try_double = [&](uint64_t bits) {
    double d = std::bit_cast<double>(bits);
    if (std::isnan(d)) return;
    uint16_t got = BFloat16(d).bits();
    uint16_t want = std::isinf(d) ? uint16_t((bits >> 48) & 0xFF80)
                                  : uint16_t(fpref::round_exact(kBrain, fpref::decode_double(d)));
    if (got != want && ++bad <= 8) first += std::to_string(bits) + " ";
  };
  for (int i = 0; i < (1 << 20); ++i) {
    uint64_t r = rng();
    try_double(r);
    // Exponents in and next to the single-precision range.
    uint64_t e = 1023 - 160 + (r >> 52) % 300;
    try_double((r & 0x800FFFFFFFFFFFFFull) | (e << 52));
  }
  // Ties and near-ties: an upper part with a half in bit 44, then sticky bits anywhere below.
  for (uint64_t top = 0; top < 0x10000; top += 7) {
    uint64_t base = ((1023ull - 126 + (top % 253)) << 52) | ((top & 0x7F) << 45) | (1ull << 44);
    for (uint64_t low : {0ull, 1ull, 1ull << 20, 1ull << 39, 1ull << 40, 1ull << 43})
      for (int dir : {0, 1}) try_double(dir ? base - low : base + low);
  }
  EXPECT_EQ(bad, 0u) << first;
}

TEST(BFloat16Convert, FromDoubleSpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(BFloat16(nan).bits(), 0x7FA0);
  EXPECT_EQ(BFloat16(-nan).bits(), 0x7FA0);
  EXPECT_EQ(BFloat16(std::numeric_limits<double>::signaling_NaN()).bits(), 0x7FA0);
  EXPECT_EQ(BFloat16(std::bit_cast<double>(0x7FF8000000000000ull)).bits(), 0x7FA0);  // payload in the top bits only
  EXPECT_EQ(BFloat16(std::bit_cast<double>(0xFFF0000000000001ull)).bits(), 0x7FA0);
  EXPECT_EQ(BFloat16(std::numeric_limits<double>::infinity()).bits(), 0x7F80);
  EXPECT_EQ(BFloat16(-std::numeric_limits<double>::infinity()).bits(), 0xFF80);
  EXPECT_EQ(BFloat16(1e300).bits(), 0x7F80);
  EXPECT_EQ(BFloat16(-1e-300).bits(), 0x8000);
  EXPECT_EQ(BFloat16(1.00390625).bits(), 0x3F80);                        // tie to even
  EXPECT_EQ(BFloat16(1.00390625 + std::ldexp(1.0, -50)).bits(), 0x3F81);  // a sticky bit far below
  EXPECT_EQ(BFloat16(-0.0).bits(), 0x8000);
}

TEST(BFloat16Convert, FromBigIntegers) {
  EXPECT_EQ(BFloat16::from_big_int((1ll << 24) + (1ll << 16) + 1).bits(), 0x4B81);
  EXPECT_EQ(BFloat16::from_big_int(-(1ll << 40)).bits(), 0xD380);
  EXPECT_EQ(BFloat16::from_big_int(std::numeric_limits<long long>::min()).bits(), 0xDF00);  // -2^63
  EXPECT_EQ(BFloat16::from_big_int(std::numeric_limits<long long>::max()).bits(), 0x5F00);  // rounds up to 2^63
  EXPECT_EQ(BFloat16::from_big_uint(~0ull, false).bits(), 0x5F80);                          // 2^64
  EXPECT_EQ(BFloat16::from_big_uint(~0ull, true).bits(), 0xDF80);
  EXPECT_EQ(BFloat16::from_big_int((1ll << 24) + (1ll << 16)).bits(), 0x4B80);  // a tie: to even
  EXPECT_EQ(BFloat16::from_big_int((3ll << 23) + (1ll << 16)).bits(), 0x4BC0);  // a tie: to even
  EXPECT_EQ(BFloat16::from_big_int((3ll << 23) + (3ll << 16)).bits(), 0x4BC2);  // a tie: to even, up
  // Small magnitudes convert exactly as well.
  EXPECT_EQ(BFloat16::from_big_int(0).bits(), 0x0000);
  EXPECT_EQ(BFloat16::from_big_int(5).bits(), 0x40A0);
  EXPECT_EQ(BFloat16::from_big_int(-114688).bits(), 0xC7E0);
  EXPECT_EQ(BFloat16::from_big_int(1ll << 24).bits(), 0x4B80);

  // Random magnitudes of every width against the exact reference.
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200000; ++i) {
    int width = 1 + int(rng() % 64);
    unsigned long long m = width == 64 ? rng() : rng() & ((1ull << width) - 1);
    if (m == 0) continue;
    bool neg = (rng() & 1) != 0;
    // A 64-bit magnitude as m_hi * 2^32 + m_lo: round the exact value.
    uint16_t want;
    if (m >> 53) {
      int sh = 64 - __builtin_clzll(m) - 53;
      uint64_t top = m >> sh;
      uint64_t rest = m & ((1ull << sh) - 1);
      // Sticky: the dropped bits only matter as non-zero, one more bit below the 53.
      want = uint16_t(fpref::round_to(kBrain, neg, (top << 1) | (rest != 0), 1, sh - 1));
    } else {
      want = uint16_t(fpref::round_to(kBrain, neg, m, 1, 0));
    }
    ASSERT_EQ(BFloat16::from_big_uint(m, neg).bits(), want) << m << " " << neg;
    if (m <= (1ull << 63) && (neg || m < (1ull << 63))) {
      long long x = neg ? static_cast<long long>(0 - m) : static_cast<long long>(m);
      ASSERT_EQ(BFloat16::from_big_int(x).bits(), want) << x;
    }
  }
}

enum class Op { Add, Mul, Div };

uint16_t run(Op op, uint16_t a, uint16_t b) {
  switch (op) {
    case Op::Add: return (bf(a) + bf(b)).bits();
    case Op::Mul: return (bf(a) * bf(b)).bits();
    case Op::Div: return (bf(a) / bf(b)).bits();
  }
  return 0;
}

// The exact result rounded to single precision, then narrowed; nullopt for
// a NaN result. `once` receives the result of a single rounding.
std::optional<uint16_t> expected(Op op, uint16_t a, uint16_t b, uint16_t* once) {
  float fa = float(bf(a)), fb = float(bf(b));
  if (std::isnan(fa) || std::isnan(fb)) return std::nullopt;
  if (std::isinf(fa) || std::isinf(fb) || fa == 0 || fb == 0) {
    // Infinities and zeros: IEEE single precision has no rounding to do here.
    float r = op == Op::Add ? fa + fb : op == Op::Mul ? fa * fb : fa / fb;
    if (std::isnan(r)) return std::nullopt;
    *once = uint16_t(fbits(r) >> 16);
    return *once;
  }
  fpref::Exact x = fpref::decode(kBrain, a), y = fpref::decode(kBrain, b);
  uint32_t single;
  if (op == Op::Add) {
    auto s = fpref::exact_sum(x, y);
    if (!s) {
      *once = 0;
      return 0;  // x + (-x) is +0 in round to nearest
    }
    single = fpref::round_exact(kSingle, *s);
    *once = uint16_t(fpref::round_exact(kBrain, *s));
  } else if (op == Op::Mul) {
    single = fpref::round_product(kSingle, x, y);
    *once = uint16_t(fpref::round_product(kBrain, x, y));
  } else {
    single = fpref::round_quotient(kSingle, x, y);
    *once = uint16_t(fpref::round_quotient(kBrain, x, y));
  }
  return ref_narrow(single);
}

void check(Op op, const std::vector<std::pair<uint16_t, uint16_t>>& pairs) {
  size_t bad = 0, twice = 0;
  std::string first;
  for (auto [a, b] : pairs) {
    uint16_t got = run(op, a, b), once = 0;
    auto want = expected(op, a, b, &once);
    if (!want) {
      if (!fpref::is_nan(kBrain, got) && ++bad <= 8) first += "NaN expected ";
      continue;
    }
    if (got != *want && ++bad <= 8) first += std::to_string(a) + "," + std::to_string(b) + " ";
    // In the normal single-precision range the two roundings are one.
    float magnitude = std::fabs(float(bf(*want)));
    if (once != *want && magnitude >= 0x1p-126f) ++twice;
  }
  EXPECT_EQ(bad, 0u) << "of " << pairs.size() << ": " << first;
  EXPECT_EQ(twice, 0u);
}

std::vector<std::pair<uint16_t, uint16_t>> mixed_pairs(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::vector<std::pair<uint16_t, uint16_t>> p;
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = rng();
    uint16_t a = uint16_t(r), b = uint16_t(r >> 16);
    if (i & 1) {  // exponents near each other, for sums and quotients that stay finite
      uint32_t e = 1 + (rng() % 254);
      a = uint16_t((a & 0x807F) | (e << 7));
      b = uint16_t((b & 0x807F) | (((e + rng() % 21 - 10) & 0xFF) << 7));
    }
    p.emplace_back(a, b);
  }
  return p;
}

TEST(BFloat16Arith, RandomPairs) {
  check(Op::Add, mixed_pairs(21, 1 << 20));
  check(Op::Mul, mixed_pairs(22, 1 << 20));
  check(Op::Div, mixed_pairs(23, 1 << 20));
}

// Every pair of significands, for normal and single-precision subnormal results.
TEST(BFloat16Arith, EverySignificandPair) {
  const std::pair<uint32_t, uint32_t> exponents[] = {{127, 127}, {127, 131}, {1, 120}, {3, 200}, {254, 254}, {2, 1}};
  for (auto [ea, eb] : exponents) {
    SCOPED_TRACE(testing::Message() << ea << "," << eb);
    std::vector<std::pair<uint16_t, uint16_t>> p;
    for (uint32_t fa = 0; fa < 128; ++fa)
      for (uint32_t fb = 0; fb < 128; ++fb)
        for (uint32_t s : {0u, 0x8000u}) p.emplace_back(uint16_t((ea << 7) | fa), uint16_t(s | (eb << 7) | fb));
    check(Op::Add, p);
    check(Op::Mul, p);
    check(Op::Div, p);
  }
}

TEST(BFloat16Arith, SpecialOperands) {
  EXPECT_EQ(run(Op::Add, 0x3F80, 0xBF80), 0x0000);
  EXPECT_EQ(run(Op::Mul, 0x0000, 0xBF80), 0x8000);
  EXPECT_EQ(run(Op::Div, 0x3F80, 0x0000), 0x7F80);
  EXPECT_EQ(run(Op::Div, 0xBF80, 0x0000), 0xFF80);
  EXPECT_EQ(run(Op::Mul, 0x7F7F, 0x4000), 0x7F80);  // overflow
  EXPECT_EQ(run(Op::Mul, 0x0001, 0x3F00), 0x0000);  // half the smallest subnormal: to even
  EXPECT_TRUE(fpref::is_nan(kBrain, run(Op::Add, 0x7F80, 0xFF80)));
  EXPECT_TRUE(fpref::is_nan(kBrain, run(Op::Mul, 0x7F80, 0x0000)));
  EXPECT_TRUE(fpref::is_nan(kBrain, run(Op::Div, 0x0000, 0x8000)));
  EXPECT_TRUE(fpref::is_nan(kBrain, run(Op::Add, 0x7FC1, 0x3F80)));
  EXPECT_TRUE(fpref::is_nan(kBrain, run(Op::Add, 0x7F81, 0x3F80)));  // signaling in, NaN out
  BFloat16 x = bf(0x3F80);
  x += bf(0x3F80);
  x *= bf(0x4040);
  x /= bf(0x4000);
  EXPECT_EQ(x.bits(), 0x4040);
}

TEST(BFloat16Math, PartFloorTruncCeilCases) {
  EXPECT_EQ(BMath::fl_tr_ce_inner<-1>(bf(0xBF00)).bits(), 0xBF80);  // floor(-0.5) = -1
  EXPECT_EQ(BMath::fl_tr_ce_inner<1>(bf(0x3F00)).bits(), 0x3F80);   // ceil(0.5) = 1
  EXPECT_EQ(BMath::fl_tr_ce_inner<1>(bf(0xBF00)).bits(), 0x8000);   // ceil(-0.5) = -0
  EXPECT_EQ(BMath::fl_tr_ce_inner<0>(bf(0x4301)).bits(), 0x4301);   // trunc(129) = 129
  EXPECT_EQ(BMath::fl_tr_ce_inner<-1>(bf(0xBFC0)).bits(), 0xC000);  // floor(-1.5) = -2
}

TEST(BFloat16Math, FloorTruncCeilOfEveryValue) { fpref::check_floor_trunc_ceil<BFloat16>(kBrain); }

TEST(BFloat16Math, FrexpAndLdexp) {
  for (uint32_t x = 1; x < 0x7F80; ++x) {
    int e = 0, want_e = 0;
    uint16_t got = BMath::frexp(bf(x), &e).bits();
    double m = std::frexp(fpref::to_double(fpref::decode(kBrain, x)), &want_e);
    ASSERT_EQ(e, want_e) << std::hex << x;
    ASSERT_EQ(got, uint16_t(fpref::round_exact(kBrain, fpref::decode_double(m)))) << std::hex << x;
    for (int n : {-140, -20, -1, 1, 20, 140}) {
      fpref::Exact v = fpref::decode(kBrain, x | 0x8000);
      v.e += n;
      ASSERT_EQ(BMath::ldexp(bf(x | 0x8000), n).bits(), uint16_t(fpref::round_exact(kBrain, v)))
          << std::hex << x << " " << std::dec << n;
    }
  }
}

}  // namespace
}  // namespace bfloat16_test

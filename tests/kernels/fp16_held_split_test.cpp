// The float16 add/subtract's scaled forms (b held and widened once, lanes,
// crouton blocks) against their previous form, kept here: the scaled sum's
// bits rounded to the half's last place by integer steps. The kernels now
// round by the split c - (c - r) where the unit rounds to nearest; both must
// give the same bits for every pattern, in place and not, on runs with an odd
// number of 16-half groups, and in every MXCSR mode (flushes and the four
// rounding modes).
#include <gtest/gtest.h>
#include <xmmintrin.h>
#include <emmintrin.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "fp16_elementwise.h"
#include "tests/support/graph_fuzz.h"

namespace fp16_held_split_test {
namespace {

bool is_nan(uint16_t h) { return (h & 0x7FFF) > 0x7C00; }

// A finite half as a single of 2^-112 times its value: bits moved up 13, the
// sign on top (subnormal halves become subnormal singles).
float scaled(uint16_t h) {
  return std::bit_cast<float>(uint32_t(h & 0x8000u) << 16 | uint32_t(h & 0x7FFFu) << 13);
}

// The previous held form of one lane, b below exponent 30: a of exponent 31
// gives a (a NaN quieted); otherwise the scaled sum (single precision, the
// unit's default modes) has its bits rounded to a multiple of 2^13, nearest
// even on the bits, clamped at infinity, the sign put back.
uint16_t previous_lane(uint16_t a, uint16_t b, bool add, bool relu) {
  uint16_t r;
  if ((a & 0x7C00) == 0x7C00) {
    r = is_nan(a) ? uint16_t(a | 0x0200) : a;
  } else {
    const float s = add ? scaled(a) + scaled(b) : scaled(a) - scaled(b);
    const uint32_t y = std::bit_cast<uint32_t>(s), u = y & 0x7FFFFFFFu;
    uint32_t m = (u + 0xFFFu + ((u >> 13) & 1u)) >> 13;
    if (m > 0x7C00u) m = 0x7C00u;
    r = uint16_t((y >> 16 & 0x8000u) | m);
  }
  if (relu) return (r & 0x8000) == 0 && r != 0 && r <= 0x7C00 ? r : 0;
  return r;
}

// The previous scaled form of one lane for any a and b (the unit without
// flushes, in its current rounding mode): the scaled sum with its bits
// rounded by integer steps and clamped at infinity; then a lane with an
// operand of exponent 31 takes b (negated for a difference), else a, else
// 0x7E00 for infinities of opposite signs, and the first NaN quieted.
uint16_t previous_any_lane(uint16_t a, uint16_t b, bool add, bool relu) {
  const bool a31 = (a & 0x7C00) == 0x7C00, b31 = (b & 0x7C00) == 0x7C00;
  uint16_t r;
  if (!a31 && !b31) {
    const float s = add ? scaled(a) + scaled(b) : scaled(a) - scaled(b);
    const uint32_t y = std::bit_cast<uint32_t>(s), u = y & 0x7FFFFFFFu;
    uint32_t m = (u + 0xFFFu + ((u >> 13) & 1u)) >> 13;
    if (m > 0x7C00u) m = 0x7C00u;
    r = uint16_t((y >> 16 & 0x8000u) | m);
  } else {
    const uint16_t bs = add ? b : uint16_t(b ^ 0x8000);
    r = a31 ? a : bs;
    if (a31 && b31 && a != bs) r = 0x7E00;
    if (is_nan(b)) r = uint16_t(b | 0x0200);
    if (is_nan(a)) r = uint16_t(a | 0x0200);
  }
  if (relu) return (r & 0x8000) == 0 && r != 0 && r <= 0x7C00 ? r : 0;
  return r;
}

uint16_t random_sign(std::mt19937& rng) { return rng() % 2 ? 0x8000 : 0; }

// A half of biased exponent in [lo, hi], any fraction and sign.
uint16_t of_exponent(std::mt19937& rng, uint32_t lo, uint32_t hi) {
  return uint16_t(random_sign(rng) | (lo + rng() % (hi - lo + 1)) << 10 | rng() % 1024);
}

// y beside x: half of x's last place (a tie), that exponent with fraction
// bits, one step either side of them, x negated (a zero sum), zeros,
// subnormals, exponent 28 and 29 (sums at the top of the range), or any half
// below exponent 30.
uint16_t partner(std::mt19937& rng, uint16_t x) {
  const int ex = int((x >> 10) & 0x1F);
  switch (rng() % 8) {
    case 0:
    case 1: {
      // Half of x's last place is 2^(ex - 26): exponent ex - 11, or a
      // subnormal step below that.
      const int e = ex - 11;
      uint16_t y = e >= 1 ? uint16_t(e << 10 | (rng() % 2 ? 0 : (rng() % 512) << 1))
                          : uint16_t(1u << (e + 9 > 0 ? e + 9 : 0));
      if (rng() % 3 == 0) y = uint16_t(y + int(rng() % 3) - 1);
      return uint16_t(y | random_sign(rng));
    }
    case 2:
      return uint16_t(x ^ 0x8000);
    case 3:
      return random_sign(rng);
    case 4:
      return uint16_t(random_sign(rng) | rng() % 0x0400);
    case 5:
      return of_exponent(rng, 28, 29);
    default:
      return of_exponent(rng, 0, 29);
  }
}

// a's lanes: exponent 30 and 31 now and then (infinities, NaNs of every
// payload), else finite halves of every size.
uint16_t operand(std::mt19937& rng) {
  switch (rng() % 12) {
    case 0:
      return uint16_t(random_sign(rng) | 0x7800 | rng() % 0x0800);
    case 1:
      return uint16_t(rng());
    case 2:
      return uint16_t(random_sign(rng) | rng() % 0x0800);
    default:
      return of_exponent(rng, 0, 29);
  }
}

TEST(Fp16HeldSplit, HeldSumsMatchThePreviousFormInEveryMode) {
  const uint32_t seed = zp_test::fuzz_plan(20261231u, 1).seed;
  const int iterations = static_cast<int>(zp_test::fuzz_plan(20261231u, 400).iterations);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  const unsigned csr = _mm_getcsr();
  // Default modes most of the time; flushes; each rounding mode.
  const unsigned modes[] = {0u, 0u, 0u, 0u, 0x8000u, 0x0040u, 0x8040u, 0x2000u, 0x4000u, 0x6000u};
  alignas(16) static uint32_t store[64 * 16 + 8];
  for (int it = 0; it < iterations; ++it) {
    // 16 to 1024 halves, often an odd number of 16-half groups.
    const size_t n = 16 * (1 + rng() % 64);
    std::vector<uint16_t> b(n);
    const bool some_big = rng() % 6 == 0;
    for (auto& y : b) y = some_big && rng() % 16 == 0 ? uint16_t(rng()) : of_exponent(rng, 0, 29);
    if (rng() % 8 == 0)
      for (auto& y : b) y = uint16_t(random_sign(rng) | rng() % 0x0400);  // all subnormal or zero
    uint32_t* const wide = store + 4 * (rng() % 2) + rng() % 2;
    const uint32_t big = widen_fp16_held(wide, b.data(), uint32_t(n));
    bool any_big = false;
    for (uint16_t y : b) any_big = any_big || (y & 0x7FFF) > 0x77FF;
    ASSERT_EQ(big != 0, any_big);
    for (int use = 0; use < 3; ++use) {
      std::vector<uint16_t> a(n);
      for (size_t i = 0; i < n; ++i) a[i] = rng() % 2 ? partner(rng, b[i]) : operand(rng);
      const bool relu = rng() % 3 == 0;
      const bool add = rng() % 2 != 0;
      const uint32_t k = add ? 0xBC00u : (rng() % 2 ? 0x3C00u : uint32_t(rng() % 0xBC00));
      const unsigned mode = modes[rng() % 10];
      // The previous form: the lane rule above in the default modes with b
      // below exponent 30, else the kernel without a held b (the form the
      // held one has always fallen back to) in the same mode.
      std::vector<uint16_t> want(n);
      if (!any_big && mode == 0) {
        for (size_t i = 0; i < n; ++i) want[i] = previous_lane(a[i], b[i], add, relu);
      } else {
        _mm_setcsr(csr | mode);
        (relu ? addsub_relu_fp16_lanes : addsub_fp16_lanes)(want.data(), a.data(), b.data(), uint32_t(n), k);
        _mm_setcsr(csr);
      }
      const std::vector<uint16_t> x = a;
      std::vector<uint16_t> fresh(n, 0x5A5A);
      uint16_t* out = rng() % 3 == 0 ? a.data() : fresh.data();
      _mm_setcsr(csr | mode);
      (relu ? addsub_relu_fp16_lanes_held : addsub_fp16_lanes_held)(out, a.data(), b.data(), wide, big, uint32_t(n),
                                                                     k);
      _mm_setcsr(csr);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(out[i], want[i]) << std::hex << x[i] << (add ? " + " : " - ") << b[i] << " relu " << relu
                                   << " mxcsr " << mode << " lane " << std::dec << i << " of " << n << " iteration "
                                   << it;
    }
  }
}

// The add and subtract without a held b (lanes and crouton blocks) against
// the previous scaled form in each of the four rounding modes: the nearest
// one now narrows by the split, the others as before. Both operands of every
// kind; groups of 16 halves all below exponent 30 take the plain form.
TEST(Fp16HeldSplit, LanesAndBlocksMatchThePreviousFormInEachRoundingMode) {
  const uint32_t seed = zp_test::fuzz_plan(20261232u, 1).seed;
  const int iterations = static_cast<int>(zp_test::fuzz_plan(20261232u, 200).iterations);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  const unsigned csr = _mm_getcsr();
  const unsigned modes[] = {0u, 0u, 0u, 0x2000u, 0x4000u, 0x6000u};
  for (int it = 0; it < iterations; ++it) {
    const bool blocks = rng() % 3 == 0;
    const size_t n = blocks ? 1024 * (1 + rng() % 3) : 16 * (1 + rng() % 64);
    std::vector<uint16_t> a(n), b(n);
    for (size_t g = 0; g < n; g += 16) {
      const bool plain = rng() % 4 != 0;  // the whole group below exponent 30
      for (size_t i = g; i < g + 16; ++i) {
        b[i] = plain || rng() % 2 ? of_exponent(rng, 0, 29) : operand(rng);
        a[i] = rng() % 2 ? partner(rng, b[i]) : plain ? of_exponent(rng, 0, 29) : operand(rng);
      }
    }
    const bool relu = rng() % 3 == 0;
    const bool add = rng() % 2 != 0;
    const uint32_t k = add ? 0xBC00u : 0x3C00u;
    const unsigned mode = modes[rng() % 6];
    std::vector<uint16_t> want(n), out(n, 0x5A5A);
    _mm_setcsr(csr | mode);
    for (size_t i = 0; i < n; ++i) want[i] = previous_any_lane(a[i], b[i], add, relu);
    if (blocks) {
      std::vector<uint16_t*> to;
      std::vector<const uint16_t*> ta, tb;
      for (size_t e = 0; e < n; e += 1024)
        to.push_back(out.data() + e), ta.push_back(a.data() + e), tb.push_back(b.data() + e);
      (relu ? addsub_relu_fp16_crouton_v81 : addsub_fp16_crouton)(to.data(), ta.data(), tb.data(),
                                                                  int32_t(to.size()), k);
    } else {
      (relu ? addsub_relu_fp16_lanes : addsub_fp16_lanes)(out.data(), a.data(), b.data(), uint32_t(n), k);
    }
    _mm_setcsr(csr);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(out[i], want[i]) << std::hex << a[i] << (add ? " + " : " - ") << b[i] << " relu " << relu
                                 << " mxcsr " << mode << (blocks ? " blocks" : " lanes") << " lane " << std::dec << i
                                 << " iteration " << it;
  }
}

// The named cases of the rounding: ties to even at either parity, a tie in
// the subnormal range's last place, sums to zero of both signs, the top of
// the range, a carry into the exponent.
TEST(Fp16HeldSplit, TiesZerosAndCarriesAsThePreviousForm) {
  struct Case {
    uint16_t a, b;
  };
  const Case cases[] = {{0x3C00, 0x1000}, {0x3C01, 0x1000}, {0x3C00, 0x1600}, {0x3C00, 0x9000}, {0x3BFF, 0x0C00},
                        {0x3BFF, 0x1000}, {0x8000, 0x8000}, {0x0000, 0x8000}, {0x8000, 0x0000}, {0x3555, 0xB555},
                        {0x0001, 0x8001}, {0x03FF, 0x0001}, {0x0400, 0x8001}, {0x77FF, 0x77FF}, {0xF7FF, 0xF7FF},
                        {0x77FF, 0x5BFF}, {0x7BFF, 0x3C00}, {0x7BFF, 0x5000}, {0x7C00, 0x3C00}, {0x7E01, 0x0001},
                        {0xFC00, 0x77FF}, {0x7801, 0x77FF}};
  std::vector<uint16_t> a, b;
  for (int rep = 0; rep < 2; ++rep)  // 44 lanes: padded to 48 below
    for (auto c : cases) a.push_back(c.a), b.push_back(c.b);
  while (a.size() % 16 != 0) a.push_back(0x3C00), b.push_back(0x3C00);
  const size_t n = a.size();
  alignas(16) static uint32_t wide[64];
  const uint32_t big = widen_fp16_held(wide, b.data(), uint32_t(n));
  ASSERT_EQ(big, 0u);
  for (bool add : {true, false})
    for (bool relu : {false, true}) {
      std::vector<uint16_t> out(n);
      (relu ? addsub_relu_fp16_lanes_held : addsub_fp16_lanes_held)(out.data(), a.data(), b.data(), wide, big,
                                                                     uint32_t(n), add ? 0xBC00u : 0x3C00u);
      for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(out[i], previous_lane(a[i], b[i], add, relu))
            << std::hex << a[i] << (add ? " + " : " - ") << b[i] << " relu " << relu;
    }
  // The previous form's own rounding on named cases.
  EXPECT_EQ(previous_lane(0x3C00, 0x1000, true, false), 0x3C00);  // 1 + 2^-11: a tie, to even
  EXPECT_EQ(previous_lane(0x3C01, 0x1000, true, false), 0x3C02);  // a tie, up to even
  EXPECT_EQ(previous_lane(0x8000, 0x8000, true, false), 0x8000);
  EXPECT_EQ(previous_lane(0x0000, 0x8000, true, false), 0x0000);
  EXPECT_EQ(previous_lane(0x8000, 0x0000, false, false), 0x8000);
  EXPECT_EQ(previous_lane(0x77FF, 0x77FF, true, false), 0x7BFF);
  EXPECT_EQ(previous_lane(0x7BFF, 0x5000, true, false), 0x7C00);
}

// The split's premise over every single below 2^-96 (the scaled sums of two
// halves below exponent 30), both signs: c - (c - r), c = r (2^13 + 1), is r's
// bits rounded to a multiple of 2^13, nearest even. Subnormal singles with
// bits below 2^13 are left out: no sum of two halves gives one.
TEST(Fp16HeldSplit, TheSplitRoundsEveryScaledSumAsTheIntegerSteps) {
  const __m128 k = _mm_set1_ps(8193.0f);
  uint64_t bad = 0;
  for (uint32_t base = 0; base < 0x10000000u; base += 4) {
    const __m128i y = _mm_add_epi32(_mm_set1_epi32(int(base)), _mm_setr_epi32(0, 1, 2, 3));
    for (uint32_t sign : {0u, 0x80000000u}) {
      const __m128 r = _mm_castsi128_ps(_mm_or_si128(y, _mm_set1_epi32(int(sign))));
      const __m128 c = _mm_mul_ps(r, k);
      alignas(16) uint32_t got[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(got), _mm_castps_si128(_mm_sub_ps(c, _mm_sub_ps(c, r))));
      for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t u = base + i;
        if (u < 0x00800000u && (u & 0x1FFFu) != 0) continue;
        const uint32_t want = ((u + 0xFFFu + ((u >> 13) & 1u)) >> 13) << 13 | sign;
        if (got[i] != want && ++bad <= 5)
          ADD_FAILURE() << std::hex << (u | sign) << " -> " << got[i] << ", not " << want;
      }
    }
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace fp16_held_split_test

// Float16 power and random normal values: the power method against the
// test's model of its bit steps (written from the description), the worked
// values on the block, tile and reference paths, a negative base with
// integer exponents, the mended special operands, the random op against a
// reference generator written here, and every signature as a one-op graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ops/unary/fp16_power_random.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/ops/unary/fp16_method_models.h"
#include "tests/ops/unary/fp16_trig_model.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_power_random_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch
using fp16_models::add16;
using fp16_models::bitsf;
using fp16_models::fbits;
using fp16_models::mul16;

// Every NaN counts as equal to every other NaN, whatever its payload. All else is compared by
// bits, so +0 and -0 differ.
bool same16(uint16_t a, uint16_t b) { return nan16(a) ? nan16(b) : a == b; }

// ---- the power model -----------------------------------------------------------

float ln_model(uint32_t A) {
  // Splits A into a power of two and a rest near 1 by whole-word subtraction: K takes the exponent
  // bits of the difference, so A - K lands in 0x3F2AAAAB..0x3FAAAAAA, about 0.667 to 1.333. For
  // 3.0, d = 0x40400000 - 0x3F2AAAAB = 0x01155555, so e = 2, A - K is 0.75 and v = -0.25. Below
  // the constant d wraps and e is negative: 0.5 gives e = -1, v = 0.
  const uint32_t d = A - 0x3F2AAAABu, K = d & 0xFF800000u;
  // A set sign bit is read as part of the exponent and lowers e by 256: 2.0 gives e = 1, -2.0
  // gives e = -255 with the same v. pow_model relies on this for negative bases.
  const int e = int32_t(K) / (1 << 23);  // K's low 23 bits are 0: exact
  const float v = bitsf(A - K) - 1.0f;
  const float c0 = bitsf(0xBEFF712D), c1 = bitsf(0x3EA9E519), c2 = bitsf(0xBE8EF46D), c3 = bitsf(0x3E6C6089);
  // The grouping by v2 and the order of the single-precision steps fix the rounding. The lanes are
  // compared bit for bit, so regrouping this into an ordinary Horner chain could change results.
  const float v2 = v * v;
  const float inner1 = c3 * v + c2, inner2 = c1 * v + c0;
  const float P = v + v2 * (inner1 * v2 + inner2);
  return float(e) * bitsf(0x3F317215) + P;
}

// t ~ |y| log2(e) 2^23 before wrapping (64 bits, no bit lost below 2^62).
int64_t linear_part(float y) {
  // The sign of y is ignored here; callers add or subtract the result. For y = 1.0, m = 0x800000
  // gives t = 0x5C551E, k is -1, and the result is 0xB8AA3C = 12102204, which is log2(e) in units
  // of 2^-23.
  const uint32_t b = fbits(y);
  const int E = (b >> 23) & 0xFF;
  const uint64_t m = (b & 0x7FFFFF) | 0x800000;
  const int64_t t = int64_t((m * 0x5C551D80ull + (1ull << 30)) >> 31);
  // t stays below 2^24, so a right shift of 31 already clears it; the cap keeps tiny y, and y = 0
  // with its forced leading bit, from shifting by more than 63. On the left side t << 38 still
  // fits below 2^62, and anything larger becomes 2^62, whose low 32 bits are zero.
  const int k = std::min(126 - E, 31);
  return k >= 0 ? t >> k : (-k > 38 ? int64_t{1} << 62 : t << -k);
}
// Adding t to the pattern of 1.0 makes the fraction grow linearly where 2^f curves; this cubic in
// the top 16 fraction bits bends it back. For y = 0x3FC00000 (1.5), f = 0x8000, a becomes 1112256,
// b becomes -719856 and the result is -720482, moving 1.5 to about 1.41411, close to sqrt(2). The
// right shifts of negative products round down.
int64_t correction(uint32_t y) {
  const int64_t f = (y >> 7) & 0xFFFF;
  int64_t a = 0x1CF480 + ((f * 1277) >> 7);
  a = (a * f) >> 16;
  int64_t b = a - 0x26F0A0;
  b = (b * f) >> 16;
  return b - 626;
}
// The wrapped integer steps may end on a NaN pattern, which becomes the one quiet NaN 0x7E00.
// Other patterns are rounded twice, first to 23 bits and then to float16, and that can differ from
// a single rounding.
uint16_t from_pattern(uint32_t y) {
  const float f = bitsf(y);
  return std::isnan(f) ? 0x7E00 : round16(fp16_models::through_qf32(f));
}

uint16_t pow_model(uint16_t a, uint16_t b) {
  // This comes before the IEEE branch, so +0 to any exponent is +0, even for an exponent of 0, a
  // negative one or NaN. -0 does not match and goes to std::pow below.
  if (a == 0) return 0;
  const double va = value16(a), vb = value16(b);
  if (a == 0x8000 || !std::isfinite(va) || !std::isfinite(vb)) {
    const double r = std::pow(va, vb);
    // A NaN result carries the first NaN operand with its quiet bit set, as in 2 ^ 0x7D00 =
    // 0x7F00. NaN ^ 0 and 1 ^ NaN do not get here as NaN, since std::pow gives 1 for both.
    return std::isnan(r) ? (nan16(a) ? a | 0x200 : nan16(b) ? b | 0x200 : 0x7E00) : round16(r);
  }
  const bool neg = (a & 0x8000) != 0;
  if (neg && std::floor(vb) != vb) return 0x7E00;
  // |a|^b first: out of the single range it is infinity or zero.
  const float yabs = float(vb) * ln_model(fbits(float(std::fabs(va))));
  // Kept in 64 bits so that overflow and underflow show as values outside 0..0x7F7FFFFF instead of
  // wrapping. 2^17 gives about 0x48000000, still a finite single, and turns into infinity later,
  // in round16.
  const int64_t f = (fbits(yabs) >> 31) ? 0x3F800000 - linear_part(yabs) : 0x3F800000 + linear_part(yabs);
  // The remainder is taken on exact doubles, so large exponents are classified correctly; from
  // 2048 up every float16 is even.
  const bool odd = neg && std::fmod(std::fabs(vb), 2.0) == 1.0;
  if (f < 0) return odd ? 0x8000 : 0;
  if (f >= 0x7F800000) return odd ? 0xFC00 : 0x7C00;
  // For a negative base ln_model is about 256 ln 2 = 177.4 too low, and multiplying by b magnifies
  // that. At |b| = 8, y is near -1420 for a = -1, where neighbouring singles lie 2^-13 apart, so
  // beyond this few bits remain for the fraction.
  if (!neg || std::fabs(vb) > 8) {
    // A positive base, or a negative one whose |b| leaves the sign trick too
    // few bits: |a|^b with the sign of (-1)^b.
    const int64_t g = f + correction(uint32_t(f));
    // The correction can push a small f below zero, and casting that to unsigned would give a
    // large pattern with the sign bit set.
    const uint16_t r = g < 0 ? 0 : from_pattern(uint32_t(g));
    // Setting the sign bit also covers the ends: an odd power that vanishes is -0 and one that
    // overflows is -inf.
    return odd ? r | 0x8000 : r;
  }
  // The negative base: 32-bit wrapping steps on y of the signed bits.
  const float y = float(vb) * ln_model(fbits(float(va)));
  // The 256 that the sign took from e becomes b * 256 * 2^23 = b * 2^31 here. Modulo 2^32 that is
  // nothing for even b and exactly the sign bit for odd b. For (-2)^3, y is -765 ln 2, t is about
  // 0x7E800000 after wrapping, and 0x3F800000 - t is about 0xC1000000, which is -8.
  const uint32_t t = uint32_t(uint64_t(linear_part(y)) & 0xFFFFFFFFu);
  uint32_t p = (fbits(y) >> 31) ? 0x3F800000u - t : 0x3F800000u + t;
  // The correction reads bits 7 to 22, so a sign bit already present in p does not disturb it; a
  // negative correction is added modulo 2^32.
  p += uint32_t(correction(p));
  return from_pattern(p);
}

uint16_t h(double v) { return round16(v); }

// ---- the power lanes ------------------------------------------------------------

TEST(Fp16Power, EveryBaseAgainstExponentsEqualsTheModel) {
  auto bs = noise(97, 5);
  // The range runs past 8 on both sides, so negative bases take both the wrapping steps and the
  // |a|^b route of the model.
  for (int k = -20; k <= 20; ++k) bs.push_back(h(k));  // the integers, where negative bases have powers
  for (double v : {0.5, -0.5, 1.5, 100.0, -2047.0, 2049.0, 65504.0}) bs.push_back(h(v));
  // The counter is wider than the operand because a 16-bit one would wrap before reaching 65536.
  for (uint32_t a = 0; a < 65536; ++a)
    for (uint16_t b : bs) {
      const uint16_t got = trisk::fp16_power::pow_lane(uint16_t(a), b), want = pow_model(uint16_t(a), b);
      ASSERT_TRUE(same16(got, want)) << std::hex << a << " ^ " << b << " got " << got << " want " << want;
    }
}

TEST(Fp16Power, TheWorkedValuesAndTheStatedAccuracy) {
  using trisk::fp16_power::pow_lane;
  EXPECT_EQ(pow_lane(h(2), h(3)), h(8));
  EXPECT_EQ(pow_lane(h(10), h(2)), h(100));
  EXPECT_EQ(pow_lane(h(0.5), h(0.5)), h(0.70703125));
  // This is the method's own value, 1821/16384, not the float16 nearest to 1/9, which is
  // 1820/16384. A change in rounding shows up here first.
  EXPECT_EQ(pow_lane(h(3), h(-2)), h(0.11114502));
  EXPECT_EQ(pow_lane(h(-2), h(2)), h(4));
  EXPECT_EQ(pow_lane(h(-2), h(3)), h(-8));
  // (-1.5)^5 = -7.59375 within the unit's conversion rounding: one unit.
  EXPECT_LE(std::abs(int(pow_lane(h(-1.5), h(5))) - int(h(-7.59375))), 1);
  EXPECT_EQ(pow_lane(h(-3), h(2)), h(9));
  EXPECT_EQ(pow_lane(h(-3), h(3)), h(-27));
  EXPECT_EQ(pow_lane(h(-0.5), h(-3)), h(-8));
  EXPECT_EQ(pow_lane(h(2), h(17)), 0x7C00);
  // 2^-30 is less than half of 2^-24, the smallest float16 subnormal, so it rounds to zero.
  EXPECT_EQ(pow_lane(h(2), h(-30)), 0x0000);
  for (uint32_t k = 0; k < 65536; ++k) {
    const uint16_t b = uint16_t(k);
    if ((b & 0x7FFF) >= 0x7C00) continue;
    ASSERT_EQ(pow_lane(0x3C00, b), 0x3C00) << k;  // 1^b
    ASSERT_EQ(pow_lane(0x0000, b), 0x0000) << k;  // +0^b
    // The base +0 is the one exception to a^0 = 1, because its zero result is chosen before the
    // exponent is looked at.
    ASSERT_EQ(pow_lane(b, 0x0000), b == 0 ? 0 : b == 0x8000 ? 0x3C00 : 0x3C00) << k;  // a^0
  }
  // a^b within 0.12 % where it lies in [1e-4, 6e4], a > 0.
  const auto bs = noise(61, 8);
  // Starts at the smallest normal float16 and stops before infinity; the step of 7 keeps the
  // product with the exponents small.
  for (uint32_t a = 0x0400; a < 0x7C00; a += 7)
    for (uint16_t b : bs) {
      if (nan16(b) || (b & 0x7FFF) >= 0x7C00) continue;
      const double want = std::pow(value16(uint16_t(a)), value16(b));
      // Below 1e-4 float16 nears its subnormals, where a relative bound loses meaning, and above
      // 6e4 it nears overflow. The negated form would also skip a NaN.
      if (!(want >= 1e-4 && want <= 6e4)) continue;
      ASSERT_NEAR(value16(trisk::fp16_power::pow_lane(uint16_t(a), b)), want, 0.0012 * want)
          << std::hex << a << " ^ " << b;
    }
}

TEST(Fp16Power, TheSpecialOperandsFollowIeeePow) {
  using trisk::fp16_power::pow_lane;
  struct Case {
    uint16_t a, b, want;
  } cases[] = {
      {0x8000, h(-1), 0xFC00}, {0x8000, h(-2), 0x7C00}, {0x8000, h(3), 0x8000}, {0x8000, h(2), 0x0000},
      {0x8000, 0x0000, 0x3C00}, {0x7C00, h(2), 0x7C00}, {0x7C00, h(-1), 0x0000}, {0xFC00, h(3), 0xFC00},
      {0xFC00, h(2), 0x7C00},   {h(2), 0x7C00, 0x7C00}, {h(0.5), 0x7C00, 0x0000}, {h(2), 0xFC00, 0x0000},
      {0x7E00, 0x0000, 0x3C00}, {0x3C00, 0x7E01, 0x3C00}, {h(2), 0x7D00, 0x7F00}, {0x7D00, h(2), 0x7F00},
      {h(-2), h(0.5), 0x7E00},  {h(-2), h(-2.5), 0x7E00}, {h(2), h(200), 0x7C00}, {h(0.5), h(200), 0x0000},
      {h(-2), h(201), 0xFC00},  {h(-2), h(200), 0x7C00}, {h(-2), h(-201), 0x8000}, {h(-2), h(-200), 0x0000},
      {h(100), h(1000), 0x7C00}, {h(0.01), h(1000), 0x0000}, {h(1000), h(-1000), 0x0000},
      {0xBC30, 0xE781, 0x8000},  // (-1.047)^-1921: -6e-39 is -0 in float16, not the wrapped NaN
  };
  for (auto const& c : cases) EXPECT_EQ(pow_lane(c.a, c.b), c.want) << std::hex << c.a << " ^ " << c.b;
  // A negative base with any integer exponent: (-1)^b |a|^b within the
  // method's 0.12 %, also where |b| is large (there L's 2e-5 grows b-fold).
  for (int b : {2, 3, 5, 8, 9, 16, 17, 33, 101, -7, -9, -64, -101})
    for (double a : {-1.01, -1.047, -1.5, -2.0, -0.9, -0.5}) {
      // The expected value uses the rounded base h(a), because the error of rounding -1.01 would
      // otherwise be magnified about b times.
      const double want = std::pow(value16(h(a)), double(b));
      if (!(std::fabs(want) >= 1e-4 && std::fabs(want) <= 6e4)) continue;
      // The bound grows with the exponent: for |b| = 101 it is 0.0012 + 0.00202 = 0.00322 of the
      // value.
      EXPECT_NEAR(value16(pow_lane(h(a), h(b))), want, (0.0012 + 2e-5 * std::abs(b)) * std::fabs(want)) << a << " ^ " << b;
    }
}

// ---- the power ops ---------------------------------------------------------------

std::vector<uint16_t> positive_noise(uint32_t n, uint32_t seed, double lo, double hi) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  // The range may include negative numbers: with lo = -3 and hi = 3, a draw of 2500 gives -3 + 6 *
  // 0.25 = -1.5.
  for (auto& x : v) x = h(lo + (hi - lo) * (rng() % 10000) / 10000.0);
  return v;
}

TEST(Fp16PowerOps, EachPathThroughItsGraph) {
  OpRunner runner;
  const Dims d = {1, 5, 7, 40}, dd = {1, 1, 1, 40};
  auto a = noise(count(d), 31);
  const auto b = noise(count(d), 32);
  auto bd = positive_noise(40, 33, -3, 3);
  // A few negative bases with integer exponents on the vector paths.
  a[0] = h(-2), a[1] = h(-1.5);
  auto bi = b;
  bi[0] = h(3), bi[1] = h(5);
  // reference selects powf instead of pow_model for the expected values and also demands the
  // reference log line. warns_blocks marks the ce row whose b has a single row and column: it
  // falls back to reference code after a warning.
  struct Case {
    std::string sig;
    Dims db;
    bool reference, warns_blocks;
  } cases[] = {
      {"Pow.fp16@fe*3", d, true, false},       {"Pow.fp16@ce*3", d, false, false},
      {"Pow.fp16.tcm@Ce*3", d, false, false},  {"Pow.fp16.tcm.tile@Ce*3", d, false, false},
      {"Pow.fp16.tcm.tile@Ce*3", dd, false, false}, {"Pow.fp16@ce*3", dd, true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.sig + " b " + std::to_string(c.db[3]) + "x" + std::to_string(c.db[1]));
    zp_test::LogCapture log(1);
    const auto tags = tags_of(c.sig);
    const auto& bv = c.db == d ? bi : bd;
    const auto r = runner.run(c.sig, {halves_t(tags[1], d, a), halves_t(tags[2], c.db, bv)}, out_t(tags[0], d));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    const auto got = decode(r.elements);
    ASSERT_EQ(got.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      // A b of 1x1x1x40 is broadcast over height and width; depth varies fastest, so element 85 of
      // a meets b[5].
      const uint16_t bb = c.db == d ? bv[i] : bv[i % 40];
      const float ref = std::pow(float(value16(a[i])), float(value16(bb)));
      const uint16_t want = !c.reference ? pow_model(a[i], bb) : std::isnan(ref) ? 0x7E00 : round16(double(ref));
      ASSERT_TRUE(same16(got[i], want)) << i << " " << std::hex << a[i] << " ^ " << bb << " got " << got[i];
    }
    // Checked in both directions: a vector path that quietly fell back to reference code would
    // fail here even if its values were close.
    EXPECT_EQ(log.contains("Power using reference code in(b x h x w x d)=1x5x7x40"), c.reference);
    EXPECT_EQ(log.contains("Oops: bad blocks, trying to bail..."), c.warns_blocks);
  }
  // The flat reference follows powf: 0^0 = 1, 0^-1 = +inf, (-2)^0.5 = NaN.
  const Dims one = {1, 1, 1, 3};
  const auto r = runner.run("Pow.fp16@fe*3", {halves_t("fe", one, {0x0000, 0x0000, h(-2)}), halves_t("fe", one, {0x0000, h(-1), h(0.5)})},
                            out_t("fe", one));
  ASSERT_EQ(r.status, 0);
  const auto got = decode(r.elements);
  EXPECT_EQ(got[0], 0x3C00);
  EXPECT_EQ(got[1], 0x7C00);
  EXPECT_TRUE(nan16(got[2]) && (got[2] & 0x200));
}

TEST(Fp16PowerOps, TheWorkedValuesOnTheBlockTileAndReferencePaths) {
  OpRunner runner;
  const std::vector<uint16_t> a = {h(2), h(10), h(0.5), h(3), h(-2), h(-2), h(-1.5), h(1), h(7), 0x0000, 0x0000, h(2)};
  const std::vector<uint16_t> b = {h(3), h(2), h(0.5), h(-2), h(2), h(3), h(5), h(-13.5), 0x0000, 0x0000, h(-1), h(17)};
  // Expected on the block and tile paths. Entries 9 and 10, the bases of +0, are 0 here, whereas
  // powf gives 1 and +inf for them.
  const std::vector<uint16_t> vec = {h(8), h(100), h(0.70703125), h(0.11114502), h(4), h(-8), h(-7.59375), h(1), h(1),
                                     0x0000, 0x0000, 0x7C00};
  const Dims d = {1, 1, 1, uint32_t(a.size())};
  for (std::string sig : {"Pow.fp16@ce*3", "Pow.fp16.tcm@Ce*3", "Pow.fp16.tcm.tile@Ce*3", "Pow.fp16@fe*3"}) {
    const auto tags = tags_of(sig);
    const auto r = runner.run(sig, {halves_t(tags[1], d, a), halves_t(tags[2], d, b)}, out_t(tags[0], d));
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = decode(r.elements);
    for (size_t i = 0; i < a.size(); ++i) {
      if (sig == "Pow.fp16@fe*3") {
        // powf: the exact powers, and 0^0 = 1, 0^-1 = +inf.
        const uint16_t want = i == 9 ? 0x3C00 : i == 10 ? 0x7C00 : i == 11 ? 0x7C00 : round16(std::pow(value16(a[i]), value16(b[i])));
        EXPECT_EQ(got[i], want) << sig << " " << i;
      } else {
        EXPECT_LE(std::abs(int(got[i]) - int(vec[i])), i == 6 ? 1 : 0) << sig << " " << i;  // (-1.5)^5 within one unit
      }
    }
  }
}

TEST(Fp16PowerOps, EqualBlockCountsRunTheKernelOnNvVectorsFromA) {
  Tensors ts;
  auto& a = ts.make<F16CroutonTensor>({1, 1, 3, 32});
  auto& b = ts.make<F16CroutonTensor>({1, 2, 4, 32});
  auto& out = ts.make<F16CroutonTensor>({1, 2, 4, 32});
  auto* pa = static_cast<uint16_t*>(*a.blocktab_at(0));
  auto* pb = static_cast<uint16_t*>(*b.blocktab_at(0));
  for (unsigned k = 0; k < 1024; ++k) {
    // Periods 7 and 5 have no common factor, so 35 lanes pass before a pair repeats. The bases run
    // from 1 to 2.5 and the exponents from -2 to 2.
    pa[k] = h(1 + (k % 7) * 0.25);
    pb[k] = h(-2 + (k % 5));
  }
  ASSERT_EQ((power_sarn_impl<F16CroutonTensor, F16CroutonTensor>(out, a, b)), 0);
  auto const* po = static_cast<uint8_t const*>(*out.blocktab_at(0));
  for (unsigned k = 0; k < 128; ++k) {
    uint16_t v;
    std::memcpy(&v, po + 2 * k, 2);
    ASSERT_EQ(v, pow_model(pa[k], pb[k])) << k;  // a one-row a of width 3: two vectors
  }
  // Two vectors are 128 halves or 256 bytes; the rest of the 2048-byte block must keep its fill,
  // although out's own dims are larger than a's.
  for (unsigned k = 256; k < 2048; ++k) ASSERT_EQ(po[k], kCanary) << k;
}

TEST(Fp16PowerOps, BlockTablesWithoutTheirBlocksAreRefused) {
  Tensors ts;
  auto& a = ts.make<F16CroutonTensor>({1, 8, 4, 32});
  auto& b = ts.make<F16CroutonTensor>({1, 8, 4, 32});
  auto& out = ts.make<F16CroutonTensor>({1, 8, 4, 32});
  for (auto* t : {&a, &b}) std::memset(*t->blocktab_at(0), 0, 2048);
  // The entry is put back before the block is inspected. The last call then succeeds on the same
  // tensors, which shows that the null entry alone caused the refusal.
  void* keep = *out.blocktab_at(0);
  *out.blocktab_at(0) = nullptr;
  zp_test::LogCapture log(0);
  EXPECT_EQ((power_sarn_impl<F16CroutonTensor, F16CroutonTensor>(out, a, b)), 2);
  EXPECT_TRUE(log.contains("block tables shorter than the 1 blocks of the padded dims"));
  *out.blocktab_at(0) = keep;
  EXPECT_TRUE(blocks_untouched(out));
  EXPECT_EQ((power_sarn_impl<F16CroutonTensor, F16CroutonTensor>(out, a, b)), 0);
}

// ---- random normal values ----------------------------------------------------

// The reference generator: xoshiro128** per lane, the state words stored
// back reversed after each step, seeded by xorshift chains.
struct RefGen {
  uint32_t m[32][4];
  // A 32-bit xorshift step. It maps different inputs to different outputs and leaves 0 at 0.
  static uint32_t xs(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  // k must lie in 1..31, since 0 would shift right by the full width; the calls use 7 and 11.
  static uint32_t rotl(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
  explicit RefGen(uint32_t seed) {
    for (uint32_t i = 0; i < 32; ++i) {
      uint32_t a[5];
      a[0] = seed;
      // Adding the lane index separates the lanes: all start from the same seed, yet a[1] already
      // differs in each of them.
      for (int k = 1; k <= 4; ++k) a[k] = i + xs(a[k - 1]);
      m[i][0] = a[4], m[i][1] = a[3], m[i][2] = a[2], m[i][3] = a[1];
    }
  }
  uint32_t step(uint32_t i) {
    uint32_t s0 = m[i][0], s1 = m[i][1], s2 = m[i][2], s3 = m[i][3];
    // The output comes from the state before the update; s1 = 1 gives (5 << 7) * 9 = 5760. u must
    // likewise be taken before s1 changes.
    const uint32_t out = rotl(s1 * 5, 7) * 9;
    const uint32_t u = s1 << 9;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= u;
    s3 = rotl(s3, 11);
    // Because of the reversed store, the next step reads this s3 as its s0, so the sequence
    // departs from plain xoshiro128** after the first output.
    m[i][0] = s3, m[i][1] = s2, m[i][2] = s1, m[i][3] = s0;
    return out;
  }
};

uint16_t max16(uint16_t x, uint16_t y) { return value16(x) > value16(y) ? x : y; }

// A Box-Muller step: the radius sqrt(-2 ln U1) times the cosine and sine of the angle 2 pi U2.
// Each of the 32 generator lanes advances twice, and each word supplies two 16-bit uniforms,
// giving 64 values in v0 and 64 in v1.
void ref_pair(RefGen& g, uint16_t mean, uint16_t scale, uint16_t* v0, uint16_t* v1) {
  uint32_t r1[32], r2[32];
  for (uint32_t i = 0; i < 32; ++i) r1[i] = g.step(i);
  for (uint32_t i = 0; i < 32; ++i) r2[i] = g.step(i);
  for (unsigned l = 0; l < 64; ++l) {
    // Even lanes take the upper half of the word, odd lanes the lower. Rounding to float16 can
    // lift a value such as 65535/65536 to exactly 1.
    auto half = [l](uint32_t r) { return round16(((l & 1) ? (r & 0xFFFF) : (r >> 16)) / 65536.0); };
    const uint16_t U1 = half(r1[l / 2]), U2 = half(r2[l / 2]);
    // The floor of 2^-14 keeps the logarithm finite when U1 is 0. It also caps the radius at
    // sqrt(2 * 14 ln 2), about 4.4055, the bound tested further down.
    const uint16_t L = fp16_models::ln16(max16(U1, 0x0400));
    const uint16_t s = mul16(L, 0xC000);
    // A subnormal or zero s is scaled by 1024 before the root estimate; since sqrt(1024) = 32, the
    // factor f restores the scale in the product below.
    const bool sub = (s & 0x7C00) == 0;
    const uint16_t sp = sub ? round16(value16(s) * 1024) : s;
    const float f = sub ? 32.0f : 1.0f;
    // Subtracting half the pattern negates and halves the exponent, a first guess at 1/sqrt that
    // two Newton steps refine. For s = 4 the pattern is 0x5994 - 0x2200 = 0x3794, or 0.4736; then
    // y1 = 0.49795, y2 = 0.49999, and y2 * s rounds to 2.
    const float y0 = float(value16(uint16_t(0x5994 - (sp >> 1))));
    const float hs = 0.5f * float(value16(sp));
    const float y1 = y0 * (1.5f - hs * (y0 * y0));
    const float y2 = y1 * (1.5f - hs * (y1 * y1));
    const uint16_t r = round16(y2 * (float(value16(s)) * f));
    const uint16_t th = mul16(U2, 0x4648);
    // Each product and the sum round to float16 separately, so scaling before adding the mean is
    // part of the bit-exact result.
    v0[l] = add16(mul16(mul16(r, fp16_trig_model::cos_model(th)), scale), mean);
    v1[l] = add16(mul16(mul16(r, fp16_trig_model::sin_model(th)), scale), mean);
  }
}

std::vector<uint16_t> ref_random(uint32_t seed, uint16_t mean, uint16_t scale, uint32_t count) {
  RefGen g(seed);
  std::vector<uint16_t> out;
  uint16_t v0[64], v1[64];
  // Full vectors are used in pairs, v0 then v1. An odd last vector and the tail each draw a fresh
  // pair and drop v1: 100 values are one vector and a tail of 36, so two pairs are drawn and the
  // second half of both is discarded.
  const uint32_t full = count / 64, tail = count % 64;
  for (uint32_t k = 0; k < full / 2; ++k) {
    ref_pair(g, mean, scale, v0, v1);
    out.insert(out.end(), v0, v0 + 64);
    out.insert(out.end(), v1, v1 + 64);
  }
  if (full % 2) {
    ref_pair(g, mean, scale, v0, v1);
    out.insert(out.end(), v0, v0 + 64);
  }
  if (tail) {
    ref_pair(g, mean, scale, v0, v1);
    out.insert(out.end(), v0, v0 + tail);
  }
  return out;
}

struct RandomRun {
  int status;
  std::vector<uint16_t> v;
  bool tail_untouched;
};
RandomRun run_random(uint32_t count, std::vector<int32_t> control, float seed, float mean, float scale) {
  Tensors ts;
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, count});
  auto& like = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& ctl = ts.make<Int32Tensor>({1, 1, 1, uint32_t(control.size())});
  // The control length comes from the caller, so the same helper can present a tensor that is too
  // short.
  std::memcpy(ctl.raw_data(), control.data(), 4 * control.size());
  auto& sd = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& mn = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& sc = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(sd.raw_data()) = seed;
  *static_cast<float*>(mn.raw_data()) = mean;
  *static_cast<float*>(sc.raw_data()) = scale;
  RandomRun r;
  r.status = fp16_rnl_sarn_impl<Int32Tensor, PlainFloat16Tensor>(out, like, sd, mn, sc, ctl);
  r.v.resize(count);
  if (count) std::memcpy(r.v.data(), out.raw_data(), 2 * count);
  r.tail_untouched = true;
  // Looks at the 256 bytes behind the output, so a vector store that runs past a partial tail is
  // noticed.
  for (unsigned k = 0; k < 256; ++k) r.tail_untouched &= after_storage(out)[k] == kCanary;
  return r;
}

TEST(Fp16RandomNormal, ReproducesTheReferenceGenerator) {
  struct Ctl {
    std::vector<int32_t> c;
    float seed;
  } ctls[] = {{{7, 0, 11}, 0.0f}, {{0x12345678, 0, 0}, 0.0f}, {{-5, 0, 3}, 9.0f}, {{5, 1, 0}, 2.5f},
              {{-1, 3, 0}, -7.25f}};
  for (auto const& c : ctls)
    for (uint32_t count : {0u, 1u, 64u, 100u, 128u, 261u, 389u, 4096u}) {
      SCOPED_TRACE(std::to_string(c.c[0]) + "," + std::to_string(c.c[1]) + " count " + std::to_string(count));
      // With c1 = 0 the words add modulo 2^32 and the float seed is ignored: {-5, 0, 3} gives
      // 0xFFFFFFFE. Otherwise the seed is the bit pattern of a float sum: 2.5 + 5 = 7.5 gives
      // 0x40F00000.
      const uint32_t seed = c.c[1] == 0 ? uint32_t(c.c[0]) + uint32_t(c.c[2])
                                        : fbits(c.seed + float(uint32_t(c.c[0])));
      const auto r = run_random(count, c.c, c.seed, 0.5f, 2.0f);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.v, ref_random(seed, h(0.5), h(2.0), count));
      EXPECT_TRUE(r.tail_untouched);
      EXPECT_EQ(run_random(count, c.c, c.seed, 0.5f, 2.0f).v, r.v);  // equal inputs, equal outputs
    }
}

TEST(Fp16RandomNormal, SeedsBoundsAndScaleZero) {
  // With c1 = 0: (c0, 0, c2) and (c0 + c2, 0, 0) are one seed; with c1 set
  // the seed input enters.
  EXPECT_EQ(run_random(300, {10, 0, 32}, 0, 0, 1).v, run_random(300, {42, 0, 0}, 0, 0, 1).v);
  EXPECT_NE(run_random(300, {10, 1, 0}, 1.0f, 0, 1).v, run_random(300, {10, 1, 0}, 2.0f, 0, 1).v);
  const auto r = run_random(8192, {99, 0, 1}, 0, 1.5f, -0.75f);
  for (uint16_t v : r.v) {
    ASSERT_FALSE(nan16(v));
    // The largest radius times |scale|, 4.4055 * 0.75, plus a little for float16 rounding. The
    // negative scale mirrors the values without widening the range.
    ASSERT_LE(std::fabs(value16(v) - 1.5), 4.4055 * 0.75 + 0.002) << std::hex << v;
  }
  // With a scale of zero each finite product is a zero, so the sum is exactly the mean.
  for (uint16_t v : run_random(200, {3, 0, 4}, 0, 0.25f, 0.0f).v) ASSERT_EQ(v, h(0.25));
  // Words from a long run average near the mean with unit deviation.
  const auto n = run_random(65536, {1234, 0, 0}, 0, 0, 1).v;
  double s = 0, s2 = 0;
  for (uint16_t v : n) s += value16(v), s2 += value16(v) * value16(v);
  // For 65536 independent draws the standard error of the mean is 1/256, about 0.004, and that of
  // the mean square about 0.0055, so both limits are some five deviations wide. The seed is fixed,
  // so the outcome does not vary between runs.
  EXPECT_NEAR(s / n.size(), 0.0, 0.02);
  EXPECT_NEAR(s2 / n.size(), 1.0, 0.03);
}

TEST(Fp16RandomNormal, AShortControlOrAnOutputWithoutStorageIsRefused) {
  {
    zp_test::LogCapture log(0);
    const auto r = run_random(64, {1, 0}, 0, 0, 1);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(log.contains("the control tensor holds fewer than three words"));
    // Refusal must come before the first store: the output still holds its fill pattern.
    EXPECT_EQ(r.v, std::vector<uint16_t>(64, 0xA5A5));
  }
  Tensors ts;
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 100});
  auto& like = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& ctl = ts.make<Int32Tensor>({1, 1, 1, 3});
  std::memset(ctl.raw_data(), 0, 12);
  // One tensor serves as seed, mean and scale, since the call is expected to fail before their
  // values matter.
  auto& v = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(v.raw_data()) = 1.0f;
  void* keep = out.raw_data();
  out.set_raw_data_despite_danger(nullptr);
  zp_test::LogCapture log(0);
  EXPECT_EQ((fp16_rnl_sarn_impl<Int32Tensor, PlainFloat16Tensor>(out, like, v, v, v, ctl)), 2);
  EXPECT_TRUE(log.contains("RandomNormalLike.fp16: output storage"));
  out.set_raw_data_despite_danger(keep);
}

// ---- registration and graphs -------------------------------------------------

std::set<std::string> derived_rows() {
  return {"q::Pow.fp16 Pow.fp16@fe*3",
          "q::Pow.fp16 Pow.fp16@ce*3",
          "q::Pow.fp16.tcm Pow.fp16.tcm@Ce*3",
          "q::Pow.fp16.tcm.tile Pow.fp16.tcm.tile@Ce*3",
          "q::RandomNormalLike.fp16 RandomNormalLike.fp16@fe.fi.t*3.fi",
          // Candidates for the damaged second row (its VTCM twin).
          "q::RandomNormalLike.fp16 RandomNormalLike.fp16@Fe.Fi.t*3.fi",
          "q::RandomNormalLike.fp16 RandomNormalLike.fp16@Fe.fi.t*3.fi",
          "q::RandomNormalLike.fp16 RandomNormalLike.fp16@fe.Fi.t*3.fi"};
}

TEST(Fp16PowerRandomSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  // Compares whole sets, so an additional registration fails the test just as a lost one does.
  EXPECT_EQ(registered_in("unary/fp16_power_random.cpp"), derived_rows());
}

TEST(Fp16PowerRandomGraphs, EveryRandomSignatureRunsAndMatchesTheReference) {
  OpRunner runner;
  for (std::string sig : {"RandomNormalLike.fp16@fe.fi.t*3.fi", "RandomNormalLike.fp16@Fe.Fi.t*3.fi",
                          "RandomNormalLike.fp16@Fe.fi.t*3.fi", "RandomNormalLike.fp16@fe.Fi.t*3.fi"}) {
    const auto tags = tags_of(sig);
    OpTensor like;
    like.tag = tags[1];
    like.dims = {1, 1, 1, 1};
    like.elements = bytes_of(std::vector<int32_t>{0});
    like.constant = true;
    // mask_t supplies the tensor's tag; its dims and contents are replaced by the three control
    // words.
    OpTensor ctl = mask_t(0);
    ctl.dims = {1, 1, 1, 3};
    ctl.elements = bytes_of(std::vector<int32_t>{77, 1, 0});
    // 3 * 5 * 21 = 315 values make four full vectors and a tail of 59. The second control word is
    // 1, so the seed input 3.0 takes part and the reference starts from the bits of 80.0.
    const auto r = runner.run(sig, {like, float_t(3.0f), float_t(-1.0f), float_t(0.5f), ctl}, out_t(tags[0], {1, 3, 5, 21}));
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(decode(r.elements), ref_random(fbits(3.0f + 77.0f), h(-1), h(0.5), 315)) << sig;
  }
}

}  // namespace
}  // namespace fp16_power_random_test
}  // namespace ops_int_test

/*
 * Checks integer activation kernels and a clipping requantizer bit for bit against scalar models
 * that compute in 64-bit integers. A typical test fills inputs with random codes, plants edge
 * values such as the zero point, writes the model's results into the expected copy of a guarded
 * output buffer, runs the kernel, then compares the whole buffer. Elements without an expected
 * value must therefore keep their contents. Flat kernels run over many lengths to reach the tails,
 * while block kernels go through pointer tables. A few tests compare with fixed values or with a
 * sigmoid in floating point, so an error shared by model and kernel can still show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "quant_activation.h"
#include "tests/kernels/canary.h"
#include "tests/kernels/crouton_fixture.h"

namespace quant_activation_test {
namespace {

using kernels_test::CanaryBuffer;
using kernels_test::Crouton;
using kernels_test::FlatOut;

// ---- Scalar models, 64-bit throughout ---------------------------------------------

int64_t cl(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }
// These clamps mark the points where a model saturates. Moving or merging one changes results near
// the limits, so they stay at their exact place in each expression.
int64_t s16(int64_t v) { return cl(v, -32768, 32767); }
int64_t s32(int64_t v) { return cl(v, INT32_MIN, INT32_MAX); }
int64_t u16(int64_t v) { return cl(v, 0, 65535); }
int64_t u8(int64_t v) { return cl(v, 0, 255); }
// Rounding right shift with halves going up: rsh(5, 1) = 3 and rsh(-5, 1) = -2. Zero needs its own
// branch because the rounding term would otherwise shift by -1.
int64_t rsh(int64_t v, int64_t s) { return s == 0 ? v : (v + (int64_t(1) << (s - 1))) >> s; }
// Keeps the low 32 bits as a signed value, so 0x80000000 becomes -2^31. This is deliberate
// wraparound, in contrast to s32, which saturates.
int64_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }
int64_t lsh(int64_t v, int64_t k) { return wrap(int64_t(uint64_t(v) << k)); }
// a * b / 2^15 rounded with halves up: a = 3, b = 0x4000 is 1.5 and gives 2. The result is not
// saturated: -32768 times itself gives 32768, one past a halfword, so callers that need a halfword
// clamp it.
int64_t fm15(int64_t a, int64_t b) { return (2 * a * b + 32768) >> 16; }
int64_t fm31(int64_t a, int64_t b) { return (2 * a * b + (int64_t(1) << 31)) >> 32; }

// Packs a signed multiplier in bits 0 to 15, a right shift in 16 to 23 and a left shift in 24 to
// 31. sw(-0x4000, 3, 5) is 0x0503C000; the uint16_t cast stops the sign of m from spilling over
// the two shifts.
uint32_t sw(int m, int s, int k) { return uint32_t(uint16_t(int16_t(m))) | uint32_t(s) << 16 | uint32_t(k) << 24; }
int wm(uint32_t w) { return int16_t(w & 0xFFFF); }
int ws(uint32_t w) { return int(w >> 16 & 0xFF); }
int wk(uint32_t w) { return int(w >> 24); }

// Multiplies the scaled difference v by a gate g in Q15, where d = 0 gives g = 16384, one half.
// With z = o = 0, mo = 0x4000, mg = 0x2AAB and no shifts, x = 32768 gives g1 = 10923, g3 = 43691,
// g = 21846, v = 16384 and the output 10923.
uint16_t model_hardswish(int x, int z, int o, uint32_t mo, uint32_t mg) {
  const int64_t d = x - z;
  const int64_t g1 = s32(fm15(lsh(d, wk(mg)), wm(mg)));
  const int64_t g3 = s32((g1 >> ws(mg)) + 32768);
  // The upper clamp holds the gate just under 1 (32767), and the max with 0 closes it for strongly
  // negative inputs, which leaves only the offset.
  const int64_t g = std::max<int64_t>(s16(rsh(g3, 1)), 0);
  const int64_t v = s32(fm15(lsh(d, wk(mo)), wm(mo)));
  // The offset is shifted up by the same amount as the final rounding shift, so it comes back
  // exact while the product keeps its fraction bits until the one rounding.
  return uint16_t(u16(rsh(s32(s32(fm15(v, g)) + lsh(o, ws(mo))), ws(mo))));
}

uint8_t model_prelu(int x, int slope, uint32_t zeros, int32_t mn, int32_t mp, uint32_t shifts) {
  // Three zero points share one word: 0x0080F480 unpacks to z = 128, za = -12 (signed byte) and o
  // = 128 (signed halfword).
  const int z = zeros & 255, za = int8_t(zeros >> 8), o = int16_t(zeros >> 16);
  const int64_t d = x - z;
  int64_t y;
  // Below the zero the per-channel slope enters the product and the low half of shifts applies;
  // otherwise the slope is ignored and the high half applies. Each side has its own multiplier.
  if (d < 0)
    y = s32(fm31(lsh(d * (slope - za), shifts & 0xFFFF), mn));
  else
    y = s32(fm31(lsh(d, shifts >> 16), mp));
  return uint8_t(u8(s16(s16(y) + o)));
}

uint8_t model_prelu_scaled(int x, int mneg, uint32_t packed, int mp, int s) {
  const int z = packed & 255, o = int16_t(packed >> 16);
  // Scaling by 128 before the Q15 product uses nearly the full halfword: the largest difference,
  // 255, becomes 32640. The net factor is m / 256, so x = 2, z = 0, m = 0x4000 gives d = 256 and p
  // = 128.
  const int64_t d = int64_t(x) * 128 - int64_t(z) * 128;
  const int64_t p = s16(fm15(d, d < 0 ? mneg : int16_t(mp)));
  return uint8_t(u8(rsh(s16(p + lsh(o, s)), s)));
}

uint16_t model_prelu_h(int x, int p, int n, int s, int z, int o) {
  // At most one of the two terms is nonzero. neg is a magnitude, so a positive n raises the output
  // above o for inputs below z.
  const int64_t pos = std::max(x - z, 0), neg = std::max(z - x, 0);
  // The sum wraps to 32 bits before the shift instead of saturating. With o = 0 and s = 0, pos = p
  // = 65535 wraps to -131071 and the output is 0, not 65535.
  return uint16_t(u16(rsh(wrap(pos * p + neg * n + lsh(o, s)), s)));
}

uint8_t model_clip(int x, int m, int s, int off, uint32_t clip) {
  // 32767 - x maps the 16-bit code onto the signed halfword range in reverse: 0 becomes 32767 and
  // 65535 becomes -32768. A negative m thus makes the output rise with x. For m = 0x4000, x =
  // 32757 gives 10 and then 5.
  const int64_t y = s16(s16(fm15(32767 - x, int16_t(m))) + off);
  // The upper bound sits in the low byte of clip and the lower bound in bits 16 to 23. Applying
  // the lower bound first lets the upper one win when they cross.
  return uint8_t(std::min<int64_t>(std::max<int64_t>(u8(rsh(y, s)), (clip >> 16) & 255), clip & 255));
}

// The table's rows (a3, a2, a1, a0), laid out as the op passes them.
const int kRows[16][4] = {
    {-1125, -36, -58, 32766},     {-742, -390, -117, 32746},     {-1192, -672, -250, 32702},
    {-1725, -1115, -475, 32613},  {-2424, -1760, -837, 32453},   {-3266, -2667, -1392, 32179},
    {-4178, -3894, -2214, 31735}, {-5006, -5465, -3385, 31044},  {-5405, -7354, -4987, 30007},
    {-4952, -9406, -7078, 28509}, {-3158, -11296, -9658, 26426}, {262, -12509, -12622, 23647},
    {4941, -12443, -15726, 20101}, {9594, -10586, -18595, 15800}, {12789, -6953, -20788, 10858},
    {13087, -2101, -21927, 5494}};

// Interleaves a3 with a1 in the first 32 entries and a2 with a0 in the last 32. Row 0 puts -1125
// and -58 at 0 and 1, and -36 and 32766 at 32 and 33.
std::vector<int16_t> test_table() {
  std::vector<int16_t> t(64);
  for (int i = 0; i < 16; ++i) {
    t[2 * i] = int16_t(kRows[i][0]);
    t[2 * i + 1] = int16_t(kRows[i][2]);
    t[32 + 2 * i] = int16_t(kRows[i][1]);
    t[33 + 2 * i] = int16_t(kRows[i][3]);
  }
  return t;
}

// Gives 2 * sigmoid - 1 in Q15 for u in 0 to 65535. Squaring the reversed input packs the rows
// more densely where the curve bends; the top 4 bits of w pick the row and the low 12 are the
// fraction. u = 65535 lands on row 0 with f = 0 and gives 32766, while u = 0 lands on row 15 with
// f = 4094 and gives 0.
int64_t model_sigmoid_q(int64_t u) {
  const int64_t v = 65535 - u, w = (v * v) >> 16, i = w >> 12, f = w & 0xFFF;
  auto rmul = [](int64_t a, int64_t b) { return s16((2 * a * b + 32768) >> 16); };
  int64_t acc = kRows[i][0];
  acc = s16(rmul(acc, f) + kRows[i][1]);
  acc = s16(rmul(acc, f) + kRows[i][2]);
  // The last Horner step doubles f, unlike the two before it, so a1 is stored at half the scale
  // the other steps would imply.
  return s16(rmul(acc, 2 * f) + kRows[i][3]);
}

uint16_t model_swish(int x, int z, int m_in, int s_in, int bias, int m_out, int o) {
  const int64_t u = u16((int64_t(std::abs(x - z)) * m_in) >> s_in);
  const int64_t q = model_sigmoid_q(u);
  // -q - 1 is the bitwise complement of q. With q = 0 the negative side yields -1, which the next
  // line turns into 32766, whereas the positive side yields 32768, exactly one half in Q16.
  const int64_t sg = x < z ? -q - 1 : q;
  const int64_t sp = (2 * ((sg + 32768) >> 1)) % 65536;
  const int64_t t = wrap(int64_t(x) * sp - int64_t(z) * sp + bias);
  // The sum carries three fraction bits, so o is given in eighths of an output code: o = 80000
  // adds 10000.
  return uint16_t(u16(rsh(s32(s32(fm31(t, m_out)) + o), 3)));
}

uint16_t model_swish16b(int x, uint32_t me, int z, uint32_t mo, int o, int s7) {
  const bool neg = x < z;
  const uint64_t d = uint64_t(std::abs(x - z));
  // The shift is a 7-bit two's complement number: 0x7F is -1 and 0x78 is -8. Negative values shift
  // left.
  const int s = s7 >= 64 ? s7 - 128 : s7;
  auto prod = [&](uint32_t m) -> uint32_t {
    // Computes (m * d) >> 16 from the two halves of m and keeps the low 32 bits.
    const uint32_t t = uint32_t(uint64_t(m >> 16) * d + ((uint64_t(m & 0xFFFF) * d) >> 16));
    const int c = std::abs(s);
    // Shifting a 32-bit value by 32 or more is undefined in C++, so this range is defined as 0
    // here. Both products then vanish and the output is just o.
    if (c >= 32) return 0;
    return s < 0 ? uint32_t(uint64_t(t) << c) : t >> c;
  };
  const uint32_t t = prod(me);
  const int64_t f = t & 0xFFFF;
  // t is an exponent in Q16, split into integer part n and fraction f. The cap keeps the later
  // shift in range: me = 0x00800000, d = 65535 and s = 2 reach 31 before it.
  const int64_t n = std::min<int64_t>(t >> 16, 16);
  const int64_t p1 = (f * 3591 - 1828805663) >> 20;
  const int64_t p2 = (f * p1 + 514242896) >> 16;
  const int64_t p3 = (f * p2 - 1488285871) >> 16;
  // The cubic approximates 2^-f in Q16; f = 0 gives 65535, so the value stays in 16 bits.
  const int64_t P = (f * p3 + 2147479190) >> 15;
  const int64_t e = ((P + (n > 0 ? int64_t(1) << (n - 1) : 0)) >> n) % 65536;
  // A quadratic first estimate of 1 / (1 + e) in Q16, refined on the next line by one Newton step,
  // r0 * (2 - r0 * (1 + e)). The xor computes 131071 - r0. At d = 0, e = 65535 gives r0 = 32685
  // and r1 = 32767, about one half.
  const int64_t r0 = (e * ((e * ((1473799775 - 7716 * e) >> 16) - 2041813469) >> 16) + 2144772109) >> 15;
  const int64_t r1 = (((r0 ^ 131071) - ((r0 * e) >> 16)) * r0) >> 16;
  // The exponent was built from the magnitude of x - z, so the negative side uses sigmoid(-a) = 1
  // - sigmoid(a), here 65535 - r1.
  const int64_t sig = neg ? (65535 ^ r1) : r1;
  const int32_t v = neg ? int32_t(0u - prod(mo)) : int32_t(prod(mo));
  const int64_t hi = v >> 16, lo = uint32_t(v) & 0xFFFF;
  // Splitting v into halves evaluates (v * sig + c) >> 16, where c is 32767 on the positive side
  // and 0 on the negative side, which therefore rounds down.
  return uint16_t(cl(o + hi * sig + (((neg ? 0 : 32767) + lo * sig) >> 16), 0, 65535));
}

// ---- Parameter tables ---------------------------------------------------------------

struct Blocks {
  CanaryBuffer buf;
  std::vector<uint8_t*> table;
  Blocks(uint32_t n, uint32_t seed) : buf(size_t(n) * 2176, seed) {
    // Stepping by 7 reorders the blocks for some sizes: n = 8 gives 0, 7, 6, 5 and so on, while n
    // = 3 or 6 keeps the order. n must not be a multiple of 7, or entries would share a block.
    for (uint32_t i = 0; i < n; ++i) table.push_back(buf.data() + 2176 * ((i * 7) % n) + 128);
  }
  template <typename T>
  T* at(uint32_t b) {
    return reinterpret_cast<T*>(table[b]);
  }
  template <typename T>
  T get(uint32_t b, uint32_t e) {
    T v;
    std::memcpy(&v, table[b] + sizeof(T) * e, sizeof v);
    return v;
  }
  template <typename T>
  void expect(uint32_t b, uint32_t e, T v) {
    // Writes into the expected copy at the block's own offset in the real buffer, so the
    // comparison follows the table order.
    std::memcpy(buf.expected() + (table[b] - buf.data()) + sizeof(T) * e, &v, sizeof v);
  }
  template <typename T>
  std::vector<const T*> ctab() {
    std::vector<const T*> v;
    for (auto* p : table) v.push_back(reinterpret_cast<const T*>(p));
    return v;
  }
  template <typename T>
  std::vector<T*> mtab() {
    std::vector<T*> v;
    for (auto* p : table) v.push_back(reinterpret_cast<T*>(p));
    return v;
  }
};

struct HsParams {
  int z, o;
  uint32_t mo, mg;
};
const HsParams kHs[] = {
    {0, 0, sw(0x4000, 0, 0), sw(0x2AAB, 0, 0)},
    {65535, 65535, sw(0x7FFF, 15, 3), sw(-0x4000, 3, 5)},
    {32768, 1000, sw(-0x7FFF, 7, 15), sw(0x5555, 15, 0)},
    {12345, 40000, sw(0x1234, 1, 1), sw(0x7FFF, 0, 15)},
    {100, 0, sw(-32768, 4, 2), sw(-32768, 9, 7)},
};

// Counts 0 to 130 (every tail of both vector widths) and a longer run.
std::vector<int32_t> counts() {
  std::vector<int32_t> v;
  for (int32_t n = 0; n <= 130; ++n) v.push_back(n);
  v.push_back(700);
  return v;
}

TEST(QuantActivation, HardSwishFlatTailsAndModel) {
  std::mt19937 rng(5);
  for (const HsParams& p : kHs)
    for (int32_t n : counts()) {
      std::vector<uint16_t> in(size_t(n) + 1);
      for (auto& x : in) x = uint16_t(rng());
      // Plants the zero point, which random codes would rarely hit. The extra element of the input
      // keeps its pointer usable at n = 0.
      if (n > 0) in[0] = uint16_t(p.z);
      FlatOut out(2 * size_t(n), 2 * (n % 7), uint32_t(n));
      for (int32_t i = 0; i < n; ++i) {
        const uint16_t v = model_hardswish(in[i], p.z, p.o, p.mo, p.mg);
        std::memcpy(out.expected() + 2 * i, &v, 2);
      }
      sarn_hardswish_flat_u16(in.data(), reinterpret_cast<uint16_t*>(out.data()), n, p.z, p.o, p.mo, p.mg);
      EXPECT_EQ(out.diff(), -1) << "n=" << n << " z=" << p.z;
    }
}

TEST(QuantActivation, HardSwishAtTheZeroGivesTheOffset) {
  for (const HsParams& p : kHs) {
    uint16_t x = uint16_t(p.z), y = 0;
    sarn_hardswish_flat_u16(&x, &y, 1, p.z, p.o, p.mo, p.mg);
    EXPECT_EQ(y, std::min(p.o, 65535)) << p.z;
  }
}

TEST(QuantActivation, HardSwishCroutonProcessesNvecVectors) {
  for (const HsParams& p : kHs)
    for (int32_t nvec : {16, 3, 1}) {
      Blocks in(3, 1), out(3, 2);
      // A vector is 64 halfwords, so nvec = 16 covers the 1024 of a block. For 3 and 1 the rest
      // gets no expected value and must be left untouched.
      for (uint32_t b = 0; b < 3; ++b)
        for (uint32_t e = 0; e < uint32_t(nvec) * 64; ++e)
          out.expect<uint16_t>(b, e, model_hardswish(in.get<uint16_t>(b, e), p.z, p.o, p.mo, p.mg));
      auto it = in.ctab<uint16_t>();
      auto ot = out.mtab<uint16_t>();
      sarn_hardswish_crouton_u16(it.data(), ot.data(), 3, p.z, p.o, p.mo, p.mg, nvec);
      EXPECT_MATCHES_REFERENCE(out.buf, "nvec " << nvec);
    }
}

TEST(QuantActivation, PreluU8MatchesTheModel) {
  const struct {
    uint32_t zeros;
    int32_t mn, mp;
    uint32_t shifts;
  } cases[] = {
      {0x00000000, 0x40000000, 0x40000000, 0},
      {0x00FF80FFu, -0x7FFFFFFF, 0x7FFFFFFF, 15u << 16 | 15},
      {0x0080F480u, 0x12345678, -0x23456789, 3u << 16 | 9},
      {0x00401020u, INT32_MIN, INT32_MIN, 0x00070001},
      // o = -32768 and y = 256 d past the halfword: y saturates before o is added
      // (d = 129 gives 0, not 255).
      {0x80000000u, 0x40000000, 0x40000000, 9u << 16 | 9},
  };
  std::mt19937 rng(9);
  for (const auto& c : cases) {
    const int32_t nspatial = 3, nd32 = 2;
    Blocks in(6, 3), out(6, 4);
    std::vector<uint8_t> slopes(64);
    for (auto& s : slopes) s = uint8_t(rng());
    for (int32_t ch = 0; ch < nd32; ++ch)
      for (int32_t i = 0; i < nspatial; ++i) {
        // The channel group runs fastest in the table: with nd32 = 2, i = 1 and ch = 1 is block 3.
        // The 32 slopes of a group repeat along the block, one for each byte position modulo 32.
        const uint32_t b = uint32_t(i * nd32 + ch);
        in.at<uint8_t>(b)[5] = uint8_t(c.zeros);  // d = 0 takes the positive side
        for (uint32_t j = 0; j < 2048; ++j)
          out.expect<uint8_t>(b, j, model_prelu(in.get<uint8_t>(b, j), slopes[32 * ch + j % 32], c.zeros, c.mn, c.mp,
                                                c.shifts));
      }
    in.buf.resync();
    auto it = in.ctab<uint8_t>();
    auto ot = out.mtab<uint8_t>();
    sarn_prelu_u8(ot.data(), it.data(), slopes.data(), nspatial, nd32, c.zeros, c.mn, c.mp, c.shifts);
    EXPECT_MATCHES_REFERENCE(out.buf, "zeros " << std::hex << c.zeros);
  }
}

TEST(QuantActivation, PreluU8ZeroDifferenceTakesThePositiveSide) {
  // Negative side would give 0 through a zero multiplier; positive side gives o + 0.
  Blocks in(1, 5), out(1, 6);
  std::memset(in.at<uint8_t>(0), 77, 2048);
  std::vector<uint8_t> slopes(32, 200);
  auto it = in.ctab<uint8_t>();
  auto ot = out.mtab<uint8_t>();
  sarn_prelu_u8(ot.data(), it.data(), slopes.data(), 1, 1, 77u | 50u << 16, 0, 0x40000000, 0);
  EXPECT_EQ(out.get<uint8_t>(0, 0), 50);
}

TEST(QuantActivation, PreluScaledMatchesTheModel) {
  const struct {
    uint32_t packed;
    int mp, s;
  } cases[] = {{0, 0x4000, 0}, {0x00FF00FFu, -0x8000, 15}, {0x00800080u, 0x7FFF, 7}, {0x0010003Cu, -1234, 3}};
  std::mt19937 rng(10);
  for (const auto& c : cases) {
    const int32_t nspatial = 2, nd32 = 3;
    Blocks in(6, 7), out(6, 8);
    std::vector<int16_t> mult(96);
    for (auto& m : mult) m = int16_t(rng());
    for (int32_t ch = 0; ch < nd32; ++ch)
      for (int32_t i = 0; i < nspatial; ++i) {
        const uint32_t b = uint32_t(i * nd32 + ch);
        for (uint32_t j = 0; j < 2048; ++j)
          out.expect<uint8_t>(b, j, model_prelu_scaled(in.get<uint8_t>(b, j), mult[32 * ch + j % 32], c.packed, c.mp, c.s));
      }
    auto it = in.ctab<uint8_t>();
    auto ot = out.mtab<uint8_t>();
    sarn_prelu_u8_scaled(ot.data(), it.data(), mult.data(), nspatial, nd32, c.packed, c.mp, c.s);
    EXPECT_MATCHES_REFERENCE(out.buf, "packed " << std::hex << c.packed);
  }
}

TEST(QuantActivation, PreluHalfwordPairsPerChannel) {
  std::mt19937 rng(11);
  for (int depth : {1, 32, 33, 70}) {
    for (int s : {0, 1, 15}) {
      // The input stride is one larger than the output stride, so a kernel that confused the two
      // would read the wrong blocks. depth = 33 needs 2 chunks and 70 needs 3.
      const int chunks = (depth + 31) / 32, nspatial = 2, in_stride = chunks + 1, out_stride = chunks;
      Blocks in(uint32_t(chunks + in_stride * (nspatial - 1) + 1), 12), out(uint32_t(chunks * nspatial), 13);
      std::vector<uint16_t> params(64 * size_t(chunks));
      for (auto& p : params) p = uint16_t(rng());
      // With s = 15 the offset 65535 becomes 2147450880, just inside 32 bits. A product of 32768
      // or more then wraps the sum, which exercises the wraparound of the model.
      const int z = int(rng() % 65536), o = s == 15 ? 65535 : int(rng() % 30000);
      for (int c = 0; c < chunks; ++c)
        for (int i = 0; i < nspatial; ++i)
          for (uint32_t e = 0; e < 1024; ++e) {
            // Two neighbouring halfwords share a channel, so e = 67 belongs to channel 1. Its
            // parameters are a pair, first the unsigned positive multiplier, then the signed
            // negative one.
            const uint32_t ch = (e % 64) / 2;
            out.expect<uint16_t>(uint32_t(c + i * out_stride), e,
                                 model_prelu_h(in.get<uint16_t>(uint32_t(c + i * in_stride), e), params[64 * c + 2 * ch],
                                               int16_t(params[64 * c + 2 * ch + 1]), s, z, o));
          }
      auto it = in.ctab<uint16_t>();
      auto ot = out.mtab<uint16_t>();
      prelu_h_111d(ot.data(), it.data(), params.data(), s, depth, nspatial, z, o, in_stride, out_stride);
      EXPECT_MATCHES_REFERENCE(out.buf, "depth " << depth << " s " << s);
    }
  }
}

struct ClipParams {
  int m, s, off;
  uint32_t clip;
};
const ClipParams kClip[] = {
    {0x4000, 0, 0, 0x000000FF},       {-0x8000, 15, 32767, 0x001000F0}, {0x7FFF, 7, -32768, 0x00FF00FF},
    {-1000, 3, 1234, 0x00000080},     {0x1234, 1, -5, 0x00C80064},  // lower 200 > upper 100: upper everywhere
};

TEST(QuantActivation, LinearClipFlatTailsAndModel) {
  std::mt19937 rng(14);
  for (const ClipParams& p : kClip)
    for (int32_t n : counts()) {
      std::vector<uint16_t> in(size_t(n) + 1);
      for (auto& x : in) x = uint16_t(rng());
      // These codes become 32767, -32768 and 0 after the reversal, the two ends and the zero of
      // the multiplier's input.
      if (n > 2) in[0] = 0, in[1] = 65535, in[2] = 32767;
      FlatOut out(size_t(n), uint32_t(n % 5), uint32_t(n + 1));
      for (int32_t i = 0; i < n; ++i) out.expected()[i] = model_clip(in[i], p.m, p.s, p.off, p.clip);
      linearclip_u16tou8_flat(out.data(), in.data(), p.m, p.s, p.off, p.clip, n);
      EXPECT_EQ(out.diff(), -1) << "n=" << n;
    }
}

TEST(QuantActivation, LinearClipLowerAboveUpperGivesUpper) {
  std::vector<uint16_t> in(256);
  // Steps of 257 spread 256 codes evenly over the full range, from 0 to 255 * 257 = 65535.
  for (int i = 0; i < 256; ++i) in[i] = uint16_t(i * 257);
  std::vector<uint8_t> out(256);
  linearclip_u16tou8_flat(out.data(), in.data(), 0x7FFF, 0, 0, 0x00C80064, 256);
  for (uint8_t v : out) ASSERT_EQ(v, 100);
}

TEST(QuantActivation, LinearClipCroutonWholeBlocks) {
  for (const ClipParams& p : kClip)
    for (uint32_t w : {3u, 4u, 5u, 8u, 13u}) {
      const uint32_t h = 10, d = 40;
      Crouton in(2, 1, h, w, d, 30 + w), out(1, 1, h, w, d, 31 + w);
      // Sizes are rounded up to whole input blocks of 8 rows, 4 columns and 32 channels. w = 5
      // gives icb = 2, so columns 5 to 7 are padding but still get expected values.
      const uint32_t rb = (h + 7) / 8, ch = (d + 31) / 32, icb = (w + 3) / 4;
      // Every position of every input block lands in its output block.
      for (uint32_t r = 0; r < rb * 8; ++r)
        for (uint32_t c = 0; c < icb * 4; ++c)
          for (uint32_t k = 0; k < ch * 32; ++k) {
            const size_t io = in.off(0, r, c, k), oo = out.off(0, r, c, k);
            uint16_t x;
            std::memcpy(&x, in.data() + io, 2);
            out.expected()[oo] = model_clip(x, p.m, p.s, p.off, p.clip);
          }
      const CroutonBatchDesc od = out.desc(), id = in.desc();
      linearclip_u16tou8_crouton(&od, &id, p.m, p.s, p.off, p.clip, 0);
      EXPECT_CROUTON_OK(out, "w=" << w);
    }
}

TEST(QuantActivation, SwishTableIsThePolynomialOfTheSigmoid) {
  const auto t = test_table();
  EXPECT_TRUE(std::equal(t.begin(), t.end(), sarn_swish_sigmoid_table));
  for (int64_t u = 0; u < 65536; u += 7) {
    // The reference is 2 * sigmoid(u / 6144) - 1 scaled to 32767; the polynomial may be off by up
    // to 40 of those units.
    const double want = 32767 * (2 / (1 + std::exp(-double(u) / 6144)) - 1);
    ASSERT_NEAR(double(model_sigmoid_q(u)), want, 40) << u;
  }
}

TEST(QuantActivation, SwishCroutonMatchesTheModel) {
  const auto table = test_table();
  const struct {
    int z, m_in, s_in, bias, m_out, o, height;
  } cases[] = {
      {32768, 0x4000, 14, 0, 0x40000000, 0, 8},       {0, 0x7FFF, 0, -1000000, 0x7FFFFFFF, 65535, 1},
      {65535, 1, 3, 123456789, -0x40000000, 500, 2}, {1000, 0xFFFF, 15, 77, INT32_MIN, -7, 5},
      {40000, 0x1234, 9, 0, 0x12345678, 80000, 0},
  };
  for (const auto& c : cases) {
    Blocks in(3, uint32_t(c.z + 1)), out(3, uint32_t(c.o + 2));
    in.at<uint16_t>(0)[0] = uint16_t(c.z);
    in.buf.resync();
    // The height counts two vectors a step, with a floor of 3 and a ceiling of 16: heights 0 and 1
    // give 3, 5 gives 10 and 8 gives 16.
    const uint32_t vectors = uint32_t(std::max(3, std::min(16, 2 * c.height)));
    for (uint32_t b = 0; b < 3; ++b)
      for (uint32_t e = 0; e < vectors * 64; ++e)
        out.expect<uint16_t>(b, e, model_swish(in.get<uint16_t>(b, e), c.z, c.m_in, c.s_in, c.bias, c.m_out, c.o));
    auto it = in.ctab<uint16_t>();
    auto ot = out.mtab<uint16_t>();
    swish_u16_crouton(ot.data(), it.data(), table.data(), 3, c.height, c.z, c.m_in, c.s_in, c.bias, c.m_out, c.o);
    EXPECT_MATCHES_REFERENCE(out.buf, "z " << c.z << " height " << c.height);
  }
}

TEST(QuantActivation, ScalarSwishMatchesTheModelAndNothingForNoElements) {
  std::mt19937 rng(15);
  const struct {
    uint32_t me, mo;
    int z, o, s;
  } cases[] = {
      {0x00010000, 0x00010000, 32768, 32768, 0}, {0x12345678, 0x00008000, 0, 0, 3},
      {0x00001234, 0xFFFFFFFF, 65535, 100, 0x7F},  // s = -1
      {0x7FFFFFFF, 0x00020000, 1000, 65535, 0x78}, // s = -8
      {0x0000FFFF, 0x00010000, 20000, 5, 40},      {0x00030000, 0x00010000, 20000, 5, 32},
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> in(130);
    for (auto& x : in) x = uint16_t(rng());
    in[0] = uint16_t(c.z);
    for (int32_t n : {0, 1, 130}) {
      FlatOut out(2 * size_t(n), 2, uint32_t(n) + 3);
      for (int32_t i = 0; i < n; ++i) {
        const uint16_t v = model_swish16b(in[i], c.me, c.z, c.mo, c.o, c.s);
        std::memcpy(out.expected() + 2 * i, &v, 2);
      }
      swish16b_h(reinterpret_cast<uint16_t*>(out.data()), in.data(), n, c.me, c.z, c.mo, c.o, c.s);
      EXPECT_EQ(out.diff(), -1) << "n=" << n << " me " << std::hex << c.me;
    }
  }
}

// Every code through the scalar swish, with exponent scales whose integer
// part n runs from 0 to 16: the power 2^-n is taken with its rounding term
// (P + 2^(n-1)) >> n, the fraction polynomial and the Newton step per code.
TEST(QuantActivation, ScalarSwishEveryCodeAgainstTheModel) {
  const struct {
    uint32_t me, mo;
    int z, o, s;
  } cases[] = {
      {0x00100000, 0x00010000, 30000, 30000, 0},  // t = 16 d: n = d / 4096
      {0x00034567, 0x00012345, 1000, 20000, 0},
      {0x00001000, 0x00008000, 40000, 5000, 0x7C},  // s = -4
      {0x00800000, 0x00030000, 65535, 65535, 2},
  };
  // One run covers the full 16-bit input range, so any mismatch names the exact code.
  std::vector<uint16_t> in(65536), out(65536);
  for (uint32_t i = 0; i < 65536; ++i) in[i] = uint16_t(i);
  for (const auto& c : cases) {
    swish16b_h(out.data(), in.data(), 65536, c.me, c.z, c.mo, c.o, c.s);
    for (uint32_t i = 0; i < 65536; ++i)
      ASSERT_EQ(out[i], model_swish16b(int(i), c.me, c.z, c.mo, c.o, c.s)) << "x " << i << " me " << std::hex << c.me;
  }
}

TEST(QuantActivation, ScalarSwishFollowsTheSigmoid) {
  // M_exp 2^20: t = 16 d, so e = 2^-(d / 4096) in Q16; M_out 2^16: v = d, and
  // the output is o + d sigma.
  const int z = 30000, o = 30000;
  for (int d : {-20000, -4096, -100, 0, 100, 4096, 20000}) {
    const uint16_t x = uint16_t(z + d);
    uint16_t y;
    swish16b_h(&y, &x, 1, 0x00100000, z, 0x00010000, o, 0);
    const double sig = 1 / (1 + std::exp2(-std::abs(d) / 4096.0));
    // For d = 4096 the power is 1/2 and sig is 2/3, so about 32730.67 is wanted.
    const double want = o + d * (d >= 0 ? sig : 1 - sig);
    // The tolerance grows with the distance because an error in sigma is multiplied by d: 2 codes
    // at d = 0 and 6 at 20000.
    EXPECT_NEAR(y, want, 2 + std::abs(d) * 2e-4) << d;
  }
}

}  // namespace
}  // namespace quant_activation_test

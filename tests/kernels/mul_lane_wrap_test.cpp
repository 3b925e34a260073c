// The 8- and 16-bit multiply kernels form t as their lanes hold it: 8-bit
// t = kc + a b - (a byte0 + b byte1) modulo 2^16, 16-bit t = a b + kc -
// (b wb + a wa) modulo 2^32, both read as signed, with the kc passed in (the
// record's, for the depth-1 broadcast). Models written here from those
// formulas, over tables of codes and zero points whose offset products leave
// the lane both ways (zero points 0 and codes 255, zero points 255 and code
// 0), kc the zero points' product and kc not, and every tail length of the
// flat kernels; each output buffer is a canary, so stray writes show.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "canary.h"
#include "elementwise_kernels.h"

namespace kernels_test {
namespace mul_lane_wrap_test {
namespace {

int64_t floor_div(int64_t x, int64_t d) { return x >= 0 ? x / d : -((-x + d - 1) / d); }
int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
int64_t low_signed(int64_t v, unsigned bits) {
  const int64_t m = int64_t{1} << bits;
  v = ((v % m) + m) % m;
  return v >= m / 2 ? v - m : v;
}

// ---- models ----

struct P8 {
  int32_t M;
  uint32_t za, zb;  // byte1 (multiplies b) and byte0 (multiplies a)
  int32_t kc, off, s;
  uint32_t offsets() const { return (zb | za << 8) * 0x10001u; }
};
uint8_t model8(unsigned a, unsigned b, P8 const& p, bool rsh0) {
  const int64_t t = low_signed(int64_t{p.kc} + int64_t{a} * b - int64_t{a} * p.zb - int64_t{b} * p.za, 16);
  const int64_t m = low_signed(p.M, 16), off = low_signed(p.off, 16);
  const unsigned s = p.s > 0 ? unsigned(p.s) : 0u;
  const int64_t y = clamp(floor_div(2 * t * m + (rsh0 ? 32768 : 0), 65536), -32768, 32767);
  const int64_t x = clamp(y + off, -32768, 32767);
  const int64_t r = rsh0 || s == 0 ? floor_div(x, int64_t{1} << s) : floor_div(x + (int64_t{1} << (s - 1)), int64_t{1} << s);
  return uint8_t(clamp(r, 0, 255));
}

struct P16 {
  int32_t M;
  uint32_t wb, wa;  // wb multiplies b, wa multiplies a
  int32_t kc, off;
};
uint16_t model16(unsigned a, unsigned b, P16 const& p) {
  const int64_t t = low_signed(int64_t{a} * b + p.kc - int64_t{b} * p.wb - int64_t{a} * p.wa, 32);
  const int64_t y = clamp(floor_div(t * p.M, int64_t{1} << 31), INT32_MIN, INT32_MAX);
  const int64_t x = clamp(y + p.off, INT32_MIN, INT32_MAX);
  return uint16_t(clamp(floor_div(x + 4, 8), 0, 65535));
}

// ---- worked rows ----

// Zero points 0 and codes 255 (kc 0): the offset product 65,025 is held as
// -511. M = 2^14 (one half), off = 300, shift 0 (the rounding-in-multiply
// form): y = floor((-511 2^15 + 2^15) / 2^16) = -255, x = 45. Formed exactly
// it would be 32,512 + 300, saturated to 255.
TEST(MulLaneWrap, EightBitWorkedRows) {
  struct Row {
    uint32_t za, zb;
    int32_t kc;
    uint8_t a, b;
    int32_t M, off, s;
    uint8_t want;
  } rows[] = {
      {0, 0, 0, 255, 255, 0x4000, 300, 0, 45},        // 65,025 held as -511
      {255, 0, 0, 0, 255, 0x4000, 300, 0, 255},       // -65,025 held as 511: 256 + 300 saturates
      {255, 0, 0, 0, 255, 0x4000, -200, 0, 56},       // 256 - 200
      {0, 0, 0, 200, 200, 0x4000, 0, 0, 0},           // 40,000 held as -25,536
      {0, 0, 0, 100, 100, 0x4000, 0, 4, 255},         // 10,000 fits: 5,000 >> 4 saturates
      {0, 0, 0, 10, 10, 0x4000, 0, 0, 50},            // fits
      {128, 128, 16384 + 7, 128, 128, 0x4000, 0, 0, 4},  // kc honoured: t = 7, y = round(3.5) = 4
      {128, 128, 16384 - 8, 130, 130, 0x4000, 10, 1, 4},  // t = -4: y = -2, x = 8, rshift(8, 1) = 4
  };
  for (auto const& r : rows) {
    const P8 p{r.M, r.za, r.zb, r.kc, r.off, r.s};
    const bool rsh0 = r.s <= 0;
    ASSERT_EQ(model8(r.a, r.b, p, rsh0), r.want) << "model, row a " << int(r.a) << " b " << int(r.b);
    uint8_t a[1] = {r.a}, b[1] = {r.b}, o[1] = {0x5A};
    elementwise_mul_flat_u8(o, a, b, 1, p.M, p.offsets(), p.kc, p.off, p.s);
    EXPECT_EQ(int(o[0]), int(r.want)) << "za " << r.za << " zb " << r.zb << " kc " << r.kc << " a " << int(r.a)
                                      << " b " << int(r.b);
  }
}

// 16-bit: zero points 0 and codes 65535 (kc 0): 65535^2 = 2^32 - 2^17 + 1 is
// held as -131,071. M = 2^30 (one half), off = 0: y = floor(-131,071 / 2) =
// -65,536, out = floor((-65,536 + 4) / 8) < 0, so 0; formed exactly it would
// saturate to 65535.
TEST(MulLaneWrap, SixteenBitWorkedRows) {
  struct Row {
    uint32_t wa, wb;
    int32_t kc;
    uint16_t a, b;
    int32_t M, off;
    uint16_t want;
  } rows[] = {
      {0, 0, 0, 65535, 65535, 1 << 30, 0, 0},                // 2^32 - 131,071 held as -131,071
      {0, 0, 0, 65535, 65535, 1 << 30, 65536 + 800, 100},    // x = 800: 804 / 8
      {0, 0, 0, 46341, 46341, 1 << 30, 0, 0},                // 2,147,488,281 held as -2,147,479,015
      {0, 0, 0, 46340, 46340, 1 << 29, 0, 65535},            // 2,147,395,600 fits: y = 536,848,900
      {0, 65535, 0, 0, 65535, -(1 << 30), 65616, 10},        // -(65535^2) held as 131,071: y = -65,536, x = 80
      {0x8000, 0x8000, 0x40000000 + 64, 0x8000, 0x8000, 1 << 30, 0, 4},  // kc honoured: t = 64, y = 32, out 4
  };
  for (auto const& r : rows) {
    const P16 p{r.M, r.wb, r.wa, r.kc, r.off};
    const uint16_t want = r.want;
    ASSERT_EQ(model16(r.a, r.b, p), want) << "model, row a " << r.a << " b " << r.b;
    uint16_t a[1] = {r.a}, b[1] = {r.b}, o[1] = {0x5A5A};
    elementwise_mul_flat_u16(o, a, b, 1, p.M, p.wb, p.wa, p.kc, p.off);
    EXPECT_EQ(o[0], want) << "wa " << r.wa << " wb " << r.wb << " kc " << r.kc << " a " << r.a << " b " << r.b;
  }
}

// ---- tables ----

const uint8_t kCodes8[] = {0, 1, 2, 127, 128, 129, 200, 254, 255};
const uint32_t kZero8[] = {0, 1, 127, 128, 200, 255};
struct Q8 {
  int32_t M, off, s;
};
const Q8 kQ8[] = {{0x4000, 0, 0}, {-0x4000, 100, 1}, {32767, -300, 3}, {-32768, 32767, 7}, {0x1234, 5, 0},
                  {1, 0, 2}, {-1, -5, 0}, {0x7000, 1000, 8}};

// kc: the zero points' product (the ops'), one more and less, 0, the lane's
// ends, and a word whose high half is not read.
std::vector<int32_t> kcs8(uint32_t za, uint32_t zb) {
  const int32_t k = int32_t(za * zb);
  return {k, k + 1, k - 1, k - 12345, 0, 0x7FFF, -0x8000, int32_t(0x5A5A0000u | uint32_t(k & 0xFFFF))};
}

// n operands cycling over every pair of codes (a slower than b), from the
// pair number shift on.
template <class T, size_t N>
void pairs(std::vector<T>& a, std::vector<T>& b, size_t n, size_t shift, T const (&codes)[N]) {
  a.resize(n), b.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t j = (i + shift) % (N * N);
    a[i] = codes[j / N], b[i] = codes[j % N];
  }
}
void pairs8(std::vector<uint8_t>& a, std::vector<uint8_t>& b, size_t n, size_t shift) {
  pairs(a, b, n, shift, kCodes8);
}

template <class F>
void each_p8(F f) {
  for (uint32_t za : kZero8)
    for (uint32_t zb : kZero8)
      for (int32_t kc : kcs8(za, zb))
        for (Q8 const& q : kQ8) f(P8{q.M, za, zb, kc, q.off, q.s});
}

// Flat 8-bit: every tail length up to three vectors for the first records of
// each zero-point pair, and a long run for all; nothing past n is written.
TEST(MulLaneWrap, EightBitFlatEveryLength) {
  std::vector<uint8_t> a, b;
  unsigned k = 0;
  each_p8([&](P8 const& p) {
    const bool all_lengths = k++ % 16 == 0;
    for (int32_t n = all_lengths ? 0 : 3 * 128 + 17; n <= 3 * 128 + 17; ++n) {
      pairs8(a, b, size_t(n), size_t(n));
      CanaryBuffer out(size_t(n) + 256, uint32_t(n) + k);
      for (int32_t i = 0; i < n; ++i) out.expected()[i] = model8(a[size_t(i)], b[size_t(i)], p, p.s <= 0);
      elementwise_mul_flat_u8(out.data(), a.data(), b.data(), n, p.M, p.offsets(), p.kc, p.off, p.s);
      EXPECT_MATCHES_REFERENCE(out, "flat u8 n=" << n << " za " << p.za << " zb " << p.zb << " kc " << p.kc
                                                  << " M " << p.M << " s " << p.s);
      if (::testing::Test::HasFailure()) return;
    }
  });
}

// Blocks of 2048 bytes: a table over an input vector, or over a canary.
std::vector<const void*> table_of(std::vector<uint8_t> const& v, size_t nblocks) {
  std::vector<const void*> t(nblocks);
  for (size_t k = 0; k < nblocks; ++k) t[k] = v.data() + 2048 * k;
  return t;
}
std::vector<void*> table_of(CanaryBuffer& c, size_t nblocks) {
  std::vector<void*> t(nblocks);
  for (size_t k = 0; k < nblocks; ++k) t[k] = c.data() + 2048 * k;
  return t;
}

// The crouton 8-bit multiplies, both twins, and the depth-vector forms with
// whole and short vector counts.
TEST(MulLaneWrap, EightBitCroutonForms) {
  constexpr size_t kNd = 2, kSp = 2, kNb = kNd * kSp;
  std::vector<uint8_t> a, b, v(kNd * 2048);
  pairs8(a, b, kNb * 2048, 0);
  for (size_t i = 0; i < v.size(); ++i) v[i] = kCodes8[(i / 2048 * 5 + i) % sizeof kCodes8];
  const auto at = table_of(a, kNb), bt = table_of(b, kNb), vt = table_of(v, kNd);
  each_p8([&](P8 const& p) {
    for (bool rsh0 : {false, true}) {
      CanaryBuffer out(kNb * 2048, 7);
      for (size_t i = 0; i < kNb * 2048; ++i) out.expected()[i] = model8(a[i], b[i], p, rsh0);
      auto ot = table_of(out, kNb);
      (rsh0 ? elementwise_mul_crouton_u8_rsh0 : elementwise_mul_crouton_u8)(ot.data(), at.data(), bt.data(),
                                                                            int32_t(kNb), p.M, p.offsets(), p.kc,
                                                                            p.off, p.s);
      EXPECT_MATCHES_REFERENCE(out, "crouton u8 rsh0 " << rsh0 << " za " << p.za << " zb " << p.zb << " kc "
                                                       << p.kc << " M " << p.M << " s " << p.s);
      for (int32_t nvec : {16, 5, 1}) {
        CanaryBuffer o2(kNb * 2048, 9);
        for (size_t k = 0; k < kNb; ++k)
          for (size_t i = 0; i < size_t(nvec) * 128; ++i)
            o2.expected()[2048 * k + i] = model8(a[2048 * k + i], v[2048 * (k % kNd) + (i & 31)], p, rsh0);
        auto ot2 = table_of(o2, kNb);
        (rsh0 ? elementwise_mul111d_crouton_u8_rsh0 : elementwise_mul111d_crouton_u8)(
            ot2.data(), at.data(), vt.data(), int32_t(kSp), p.M, p.offsets(), p.kc, p.off, p.s, int32_t(kNd), nvec);
        EXPECT_MATCHES_REFERENCE(o2, "111d u8 rsh0 " << rsh0 << " nvec " << nvec << " za " << p.za << " zb "
                                                     << p.zb << " kc " << p.kc << " M " << p.M);
      }
      if (::testing::Test::HasFailure()) return;
    }
  });
}

const uint16_t kCodes16[] = {0, 1, 2, 300, 0x7FFF, 0x8000, 0x8001, 40000, 0xFFFD, 0xFFFE, 0xFFFF};
const uint32_t kZero16[] = {0, 1, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
struct Q16 {
  int32_t M, off;
};
// Multipliers of each lane form (small, mid, near the product clamp, INT_MIN)
// with offsets inside and past their limits.
const Q16 kQ16[] = {{1 << 30, 0},    {-(1 << 30), 1000},  {INT_MAX, -4},       {INT_MIN, 524283},
                    {0x1234, 7},     {-0x1234, 1 << 20},  {20000, 65536 * 8},  {-20001, -3},
                    {(1 << 30) + 3, 1 << 29}, {300000, (1 << 29) + 1}, {0x7FFF, INT_MIN + 100}, {0, 44}};

std::vector<int32_t> kcs16(uint32_t wa, uint32_t wb) {
  const int32_t k = int32_t(wa * wb);
  return {k, int32_t(uint32_t(k) + 1u), int32_t(uint32_t(k) - 0x40000000u), 0, INT_MAX, INT_MIN};
}

void pairs16(std::vector<uint16_t>& a, std::vector<uint16_t>& b, size_t n, size_t shift) {
  pairs(a, b, n, shift, kCodes16);
}

template <class F>
void each_p16(F f) {
  for (uint32_t wa : kZero16)
    for (uint32_t wb : kZero16)
      for (int32_t kc : kcs16(wa, wb))
        for (Q16 const& q : kQ16) f(P16{q.M, wb, wa, kc, q.off});
}

uint16_t get16(void const* p, size_t i) {
  uint16_t v;
  std::memcpy(&v, static_cast<uint8_t const*>(p) + 2 * i, 2);
  return v;
}
void put16(uint8_t* p, size_t i, uint16_t v) { std::memcpy(p + 2 * i, &v, 2); }

// Flat 16-bit, both operands and a scalar second operand: every tail length
// up to three vectors for some records, a long run for all.
TEST(MulLaneWrap, SixteenBitFlatEveryLength) {
  std::vector<uint16_t> a, b;
  unsigned k = 0;
  each_p16([&](P16 const& p) {
    const bool all_lengths = k++ % 24 == 0;
    for (int32_t n = all_lengths ? 0 : 3 * 64 + 9; n <= 3 * 64 + 9; ++n) {
      pairs16(a, b, size_t(n), size_t(n));
      CanaryBuffer out(2 * size_t(n) + 256, uint32_t(n) + k);
      for (int32_t i = 0; i < n; ++i) put16(out.expected(), size_t(i), model16(a[size_t(i)], b[size_t(i)], p));
      elementwise_mul_flat_u16(reinterpret_cast<uint16_t*>(out.data()), a.data(), b.data(), n, p.M, p.wb, p.wa, p.kc,
                               p.off);
      EXPECT_MATCHES_REFERENCE(out, "flat u16 n=" << n << " wa " << p.wa << " wb " << p.wb << " kc " << p.kc
                                                   << " M " << p.M);
      const uint16_t sb = kCodes16[size_t(n) % (sizeof kCodes16 / sizeof kCodes16[0])];
      CanaryBuffer o1(2 * size_t(n) + 256, uint32_t(n) + k + 1);
      for (int32_t i = 0; i < n; ++i) put16(o1.expected(), size_t(i), model16(a[size_t(i)], sb, p));
      elementwise_mul1111_flat_u16(reinterpret_cast<uint16_t*>(o1.data()), a.data(), 0xABCD0000u | sb, n, p.M, p.wb,
                                   p.wa, p.kc, p.off);
      EXPECT_MATCHES_REFERENCE(o1, "flat 1111 u16 n=" << n << " b " << sb << " wa " << p.wa << " wb " << p.wb
                                                      << " kc " << p.kc << " M " << p.M);
      if (::testing::Test::HasFailure()) return;
    }
  });
}

// The crouton 16-bit multiplies: same shape (vector counts and a start),
// depth vector, scalar, depth-1 crouton and depth-1 flat rows from a record.
TEST(MulLaneWrap, SixteenBitCroutonForms) {
  constexpr size_t kNd = 2, kSp = 2, kNb = kNd * kSp, kEl = 1024;
  std::vector<uint16_t> a16, b16;
  pairs16(a16, b16, kNb * kEl, 0);
  std::vector<uint8_t> a(kNb * 2048), b(kNb * 2048);
  std::memcpy(a.data(), a16.data(), a.size());
  std::memcpy(b.data(), b16.data(), b.size());
  // The depth-1 flat rows: 8 rows of 4 values, every code.
  std::vector<uint16_t> rows(8 * 4 + 8);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = kCodes16[(i * 7 + 3) % (sizeof kCodes16 / sizeof kCodes16[0])];
  const auto at = table_of(a, kNb), bt = table_of(b, kNb);
  each_p16([&](P16 const& p) {
    auto check = [&](char const* what, auto fill, auto run) {
      CanaryBuffer out(kNb * 2048, 5);
      fill(out.expected());
      auto ot = table_of(out, kNb);
      run(ot.data());
      EXPECT_MATCHES_REFERENCE(out, what << " wa " << p.wa << " wb " << p.wb << " kc " << p.kc << " M " << p.M
                                         << " off " << p.off);
    };
    for (auto [nvec, start] : {std::pair<int32_t, int32_t>{16, 0}, {5, 0}, {2, 0}, {8, 2}}) {
      const size_t v0 = size_t(start) * 4, v1 = std::min<size_t>(16, v0 + size_t((nvec + 1) & ~1));
      check(
          "crouton u16",
          [&](uint8_t* e) {
            for (size_t k = 0; k < kNb; ++k)
              for (size_t i = v0 * 64; i < v1 * 64; ++i)
                put16(e + 2048 * k, i, model16(a16[k * kEl + i], b16[k * kEl + i], p));
          },
          [&](void* const* ot) {
            elementwise_mul_crouton_u16(ot, at.data(), bt.data(), int32_t(kNb), p.M, p.wb, p.wa, p.kc, p.off, nvec,
                                        start);
          });
    }
    check(
        "111d u16",
        [&](uint8_t* e) {
          for (size_t k = 0; k < kNb; ++k)
            for (size_t i = 0; i < 7 * 64; ++i)
              put16(e + 2048 * k, i, model16(a16[k * kEl + i], get16(bt[k % kNd], (i % 64) & ~size_t{1}), p));
        },
        [&](void* const* ot) {
          elementwise_mul111d_crouton_u16(ot, at.data(), bt.data(), int32_t(kSp), p.M, p.wb, p.wa, p.kc, p.off,
                                          int32_t(kNd), 7);
        });
    const uint16_t sb = 0xFFFF;
    check(
        "1111 u16",
        [&](uint8_t* e) {
          for (size_t k = 0; k < kNb; ++k)
            for (size_t i = 0; i < kEl; ++i) put16(e + 2048 * k, i, model16(a16[k * kEl + i], sb, p));
        },
        [&](void* const* ot) {
          elementwise_mul1111_crouton_u16(ot, at.data(), 0x12340000u | sb, int32_t(kNb), p.M, p.wb, p.wa, p.kc,
                                          p.off);
        });
    check(
        "bcd1 u16",
        [&](uint8_t* e) {
          for (size_t sp = 0; sp < kSp; ++sp)
            for (size_t c = 0; c < kNd; ++c) {
              const size_t k = sp * kNd + c;
              for (size_t i = 0; i < 2 * 5 * 64; ++i)
                put16(e + 2048 * k, i, model16(a16[k * kEl + i], get16(bt[sp], (i / 64) * 64 + (i & 1)), p));
            }
        },
        [&](void* const* ot) {
          elementwise_mulbcd1_crouton_u16(ot, at.data(), bt.data(), int32_t(kNb), p.M, p.wb, p.wa, p.kc, p.off,
                                          int32_t(kNd), 5);
        });
    // One spatial block of two chunks, b rows 4 values apart: the record
    // carries M, the zero points, kc and the offset.
    const MulBcastDRecord rec{0, 0, p.M, uint16_t(p.wb), uint16_t(p.wa), p.kc, p.off};
    check(
        "bcast_d u16",
        [&](uint8_t* e) {
          for (size_t c = 0; c < kNd; ++c)
            for (size_t i = 0; i < kEl; ++i) {
              const size_t v = i / 64, r = v / 2, w = 2 * (v & 1) + (i & 1);
              put16(e + 2048 * c, i, model16(a16[c * kEl + i], rows[r * 4 + w], p));
            }
        },
        [&](void* const* ot) {
          EXPECT_EQ(mul_op_bcast_d_impl_asm(ot, at.data(), rows.data(), &rec, int32_t(kNd), 1, 1, 4, 32, 4, 28, 0, 0,
                                            0),
                    0);
        });
    if (::testing::Test::HasFailure()) return;
  });
}

}  // namespace
}  // namespace mul_lane_wrap_test
}  // namespace kernels_test

// The 8-bit crouton multiply in SSE lanes against its former per-byte form
// (kept here as the model): every pair of input bytes, in the same-shape and
// the depth-vector kernels, both rounding forms, multipliers, zero points,
// offsets and shifts at their ends (products that saturate the 16-bit lane
// both ways and bytes that clamp at 0 and 255).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "elementwise_kernels.h"

namespace kernels_test {
namespace mul_u8_lanes_test {
namespace {

template <typename T>
T sat(int64_t v) {
  return static_cast<T>(v < std::numeric_limits<T>::min()   ? std::numeric_limits<T>::min()
                        : v > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max()
                                                            : v);
}

// t as the lane holds it: kc + a b - (a byte0 + b byte1) modulo 2^16, read
// as signed.
uint8_t model(uint8_t a, uint8_t b, int32_t m, uint32_t offsets, int32_t kc, int32_t off_, int32_t s_, bool rsh0) {
  const int16_t M = static_cast<int16_t>(m), off = static_cast<int16_t>(off_);
  const uint8_t wa = static_cast<uint8_t>(offsets), wb = static_cast<uint8_t>(offsets >> 8);
  const uint32_t s = s_ > 0 ? static_cast<uint32_t>(s_) & 31u : 0u;
  const int64_t full = int64_t{kc} + int64_t{a} * b - int64_t{a} * wa - int64_t{b} * wb;
  const int64_t low = full & 0xFFFF;
  const int32_t t = static_cast<int32_t>(low >= 0x8000 ? low - 0x10000 : low);
  const int64_t p = 2 * int64_t{t} * M;
  const int16_t y = sat<int16_t>(rsh0 ? (p + 0x8000) >> 16 : p >> 16);
  const int16_t x = sat<int16_t>(int64_t{y} + off);
  const int64_t r = s == 0 ? x : (int64_t{x} + (int64_t{1} << (s - 1))) >> s;
  return sat<uint8_t>(rsh0 ? (int64_t{x} >> s) : r);
}

struct Params {
  int32_t m;
  uint32_t offsets;
  int32_t off, s;
};
const Params kParams[] = {{0x4000, 0x8080, 0, 0},      {32767, 0x0000, 32767, 1},   {-32768, 0xFFFF, -32768, 7},
                          {1, 0x1234, 100, 15},        {-1234, 0x00FF, -77, 16},    {0x5A5A, 0xFF00, 3, 31},
                          {32767, 0x7F80, -32768, -1}, {-32768, 0x0101, 32767, 3}, {0x7000, 0x4020, 1000, 8}};

// 32 blocks of 2048 bytes that hold every (a, b) byte pair once, and their
// block tables (o is the output).
struct EveryBytePair {
  static constexpr uint32_t kBlocks = 32;
  std::vector<uint8_t> a = std::vector<uint8_t>(kBlocks * 2048), b = a, o = a;
  std::vector<void*> ot = std::vector<void*>(kBlocks);
  std::vector<const void*> at = std::vector<const void*>(kBlocks), bt = at;
  EveryBytePair() {
    for (uint32_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<uint8_t>(i >> 8);
      b[i] = static_cast<uint8_t>(i);
    }
    for (uint32_t k = 0; k < kBlocks; ++k) {
      ot[k] = o.data() + 2048 * k;
      at[k] = a.data() + 2048 * k;
      bt[k] = b.data() + 2048 * k;
    }
  }
  // Both same-shape kernels on every pair, each byte against the model (the
  // output poisoned first); stops at the first wrong byte. kc 0, and kc the
  // zero points' product (as the ops set it).
  void expect_same_shape(int32_t m, uint32_t offsets, int32_t off, int32_t s) {
    for (const int32_t kc : {0, int32_t((offsets & 0xFF) * ((offsets >> 8) & 0xFF))})
      for (bool rsh0 : {false, true}) {
        std::memset(o.data(), 0xA5, o.size());
        (rsh0 ? elementwise_mul_crouton_u8_rsh0 : elementwise_mul_crouton_u8)(ot.data(), at.data(), bt.data(),
                                                                              kBlocks, m, offsets, kc, off, s);
        for (uint32_t i = 0; i < a.size(); ++i)
          ASSERT_EQ(o[i], model(a[i], b[i], m, offsets, kc, off, s, rsh0))
              << "a " << int(a[i]) << " b " << int(b[i]) << " m " << m << " offsets " << offsets << " kc " << kc
              << " off " << off << " s " << s << " rsh0 " << rsh0;
      }
  }
};

// A xorshift generator: the random tests' words, the same on every run.
struct XorShift {
  uint32_t x;
  uint32_t operator()() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

TEST(MulU8Lanes, EveryBytePairEqualsThePerByteForm) {
  EveryBytePair pairs;
  for (auto const& p : kParams) {
    pairs.expect_same_shape(p.m, p.offsets, p.off, p.s);
    if (HasFatalFailure()) return;
  }
}

// Random words (multiplier, zero points, offset, shift), every byte pair:
// products on both sides of each 2^15 step of the 16-bit split.
TEST(MulU8Lanes, RandomWordsEveryBytePair) {
  EveryBytePair pairs;
  XorShift next{0x9E3779B9u};
  for (int round = 0; round < 60; ++round) {
    const int32_t m = int32_t(int16_t(next())), off = int32_t(int16_t(next()));
    const uint32_t offsets = next() & 0xFFFF;
    const int32_t s = int32_t(next() % 34) - 1;
    pairs.expect_same_shape(m, offsets, off, s);
    if (HasFatalFailure()) return;
  }
}

// Words around the edges of the one-floor lane form: sums t M + C at the
// 32-bit ends (the offset one step either side of where the largest or least
// product leaves 32 bits), offsets that put the 16-bit saturations just
// inside or outside the bytes' range, and every shift; every byte pair.
TEST(MulU8Lanes, OneFloorEdgesEveryBytePair) {
  EveryBytePair pairs;
  struct Case {
    int32_t m;
    uint32_t offsets;
    int32_t off, s;
  };
  std::vector<Case> cases;
  const int32_t ms[] = {32767, -32768, 0x5A5A, -23130, 16383, -16385, 1, -1, 0, 255};
  const uint32_t zps[] = {0x0000, 0xFFFF, 0x1E11, 0x8080, 0x00FF, 0xFF00};
  for (int32_t m : ms)
    for (uint32_t zp : zps)
      for (int32_t s : {0, 1, 3, 7, 8, 16, 31}) {
        // Ends of (a - wb)(b - wa) over all bytes, from its four corners.
        const int64_t x0 = -int64_t(zp >> 8), x1 = 255 + x0, z0 = -int64_t(zp & 0xFF), z1 = 255 + z0;
        int64_t lo = x0 * z0, hi = lo;
        for (int64_t c : {x0 * z1, x1 * z0, x1 * z1}) {
          lo = c < lo ? c : lo;
          hi = c > hi ? c : hi;
        }
        const int64_t big = (m >= 0 ? hi : lo) * m, small = (m >= 0 ? lo : hi) * m;
        // off * 2^15 beside the room left to each 32-bit end.
        const int64_t edges[] = {(int64_t{INT32_MAX} - big) >> 15, (int64_t{INT32_MIN} - small) >> 15};
        std::vector<int32_t> offs = {-32768, -1, 0, 720, 32767, 255 << (s & 7), -(255 << (s & 7))};
        for (int64_t e : edges)
          for (int64_t d = -2; d <= 2; ++d) {
            const int64_t v = e + d - (s > 0 ? (int64_t{1} << (s - 1)) >> 15 : 0);
            if (v >= -32768 && v <= 32767) offs.push_back(int32_t(v));
          }
        for (int32_t off : offs) cases.push_back({m, zp, off, s});
      }
  for (size_t c = 0; c < cases.size(); c += 3) {  // every third: a spread over all the words, in a second
    Case const& p = cases[c];
    pairs.expect_same_shape(p.m, p.offsets, p.off, p.s);
    if (HasFatalFailure()) return;
  }
}

// Words where the product's floor can be split at a rounded high half (zero
// points near the middle or with room in t's range, multipliers of every
// power-of-two factor, shifts 0 to 31, offsets up to both 16-bit ends), in
// the same-shape and the depth-vector kernels; every byte pair.
TEST(MulU8Lanes, RoundedHalfWordsEveryBytePair) {
  EveryBytePair pairs;
  constexpr uint32_t kBlocks = EveryBytePair::kBlocks;
  auto &a = pairs.a, &o = pairs.o;
  auto& ot = pairs.ot;
  auto& at = pairs.at;
  // The depth vector: one chunk whose 32 channels take every b in 8 rounds.
  std::vector<uint8_t> v(2048);
  std::vector<const void*> vt = {v.data()};
  XorShift next{0x2545F491u};
  for (int round = 0; round < 80; ++round) {
    int32_t m = int32_t(int16_t(next()));
    if (round % 4 == 1) m = int32_t(next() % 4096) - 2048;
    if (round % 4 == 2) m = int32_t(int16_t(next() << (next() % 12)));
    if (round % 8 == 3) m = round % 16 == 3 ? 0x5A5A : -32768;
    const uint32_t wa = round % 3 == 0 ? 128 + next() % 9 - 4 : next() & 0xFF;
    const uint32_t wb = round % 3 == 0 ? 128 + next() % 9 - 4 : round % 3 == 1 ? next() % 48 : next() & 0xFF;
    const int32_t off = round % 5 == 4 ? int32_t(int16_t(next())) : int32_t(next() % 2048) - 1024;
    const int32_t s = round % 6 == 5 ? int32_t(next() % 34) - 1 : int32_t(next() % 12);
    const uint32_t offsets = wa | wb << 8;
    pairs.expect_same_shape(m, offsets, off, s);
    if (HasFatalFailure()) return;
    if (round % 4 != 0) continue;
    for (bool rsh0 : {false, true}) {
      for (uint32_t part = 0; part < 8; ++part) {
        for (uint32_t i = 0; i < 2048; ++i) v[i] = static_cast<uint8_t>(part * 32 + (i & 31));
        std::memset(o.data(), 0xA5, o.size());
        (rsh0 ? elementwise_mul111d_crouton_u8_rsh0 : elementwise_mul111d_crouton_u8)(
            ot.data(), at.data(), vt.data(), kBlocks, m, offsets, 0, off, s, 1, 16);
        for (uint32_t i = 0; i < a.size(); ++i)
          ASSERT_EQ(o[i], model(a[i], v[i & 2047], m, offsets, 0, off, s, rsh0))
              << "depth vector a " << int(a[i]) << " b " << int(v[i & 2047]) << " m " << m << " offsets "
              << offsets << " off " << off << " s " << s << " rsh0 " << rsh0;
      }
    }
  }
}

TEST(MulU8Lanes, DepthVectorEqualsThePerByteForm) {
  // Two chunks of depth and 128 positions of blocks; the vector's block holds
  // every byte in its first 32 (each chunk's channel values).
  constexpr int32_t kNd = 2, kSpatial = 64;
  std::vector<uint8_t> a(size_t(kNd) * kSpatial * 2048), o(a.size()), v(kNd * 2048);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
  std::vector<void*> ot(size_t(kNd) * kSpatial);
  std::vector<const void*> at(ot.size()), vt(kNd);
  for (size_t k = 0; k < ot.size(); ++k) {
    ot[k] = o.data() + 2048 * k;
    at[k] = a.data() + 2048 * k;
  }
  for (int32_t c = 0; c < kNd; ++c) vt[size_t(c)] = v.data() + 2048 * size_t(c);
  for (auto const& p : kParams)
    for (bool rsh0 : {false, true})
      for (int32_t nvec : {16, 5, 1}) {
        std::memset(o.data(), 0xA5, o.size());
        (rsh0 ? elementwise_mul111d_crouton_u8_rsh0 : elementwise_mul111d_crouton_u8)(
            ot.data(), at.data(), vt.data(), kSpatial, p.m, p.offsets, 0, p.off, p.s, kNd, nvec);
        for (size_t k = 0; k < ot.size(); ++k) {
          const size_t c = k % kNd;
          for (uint32_t i = 0; i < 2048; ++i) {
            const size_t at_i = 2048 * k + i;
            const uint8_t want = i < uint32_t(nvec) * 128
                                     ? model(a[at_i], v[2048 * c + (i & 31)], p.m, p.offsets, 0, p.off, p.s, rsh0)
                                     : uint8_t(0xA5);
            ASSERT_EQ(o[at_i], want) << "block " << k << " byte " << i << " m " << p.m << " rsh0 " << rsh0;
          }
        }
      }
}

}  // namespace
}  // namespace mul_u8_lanes_test
}  // namespace kernels_test

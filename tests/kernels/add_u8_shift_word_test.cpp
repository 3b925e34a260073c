// The 8-bit weighted adds take their shift word whole: out = sat8u((x +
// 2^(s-1)) >> s) for every s, so a word of 16 and more leaves 0 of the signed
// 16-bit x, where a shift taken modulo 32 would leave codes again from 32 on.
// Every entry point (flat, crouton, depth vector from blocks and from a flat
// row), against a model of the formula in exact integers: t = floor((a A + b
// B) / 256), x = sat16(t + bias).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "elementwise_kernels.h"

namespace kernels_test {
namespace add_u8_shift_word_test {
namespace {

// The rounding shift of x by the word read unsigned. For s >= 32 the
// rounding term 2^(s-1) alone exceeds |x| <= 2^15, so 0 <= x + 2^(s-1) < 2^s
// and the floor is 0.
int64_t rounding_shift(int64_t x, uint32_t s) {
  if (s == 0) return x;
  if (s >= 32) return 0;
  const int64_t num = x + (int64_t{1} << (s - 1));
  // Floor division by 2^s, written without shifts of negative values.
  const int64_t d = int64_t{1} << s;
  return num >= 0 ? num / d : -((-num + d - 1) / d);
}

uint8_t model(uint8_t a, uint8_t b, int32_t A, int32_t B, int32_t s, int32_t bias) {
  const int64_t p = int64_t{a} * A + int64_t{b} * B;
  const int64_t t = p >= 0 ? p / 256 : -((-p + 255) / 256);
  int64_t x = t + int16_t(uint16_t(bias));
  x = x < -32768 ? -32768 : x > 32767 ? 32767 : x;
  const int64_t q = rounding_shift(x, static_cast<uint32_t>(s));
  return static_cast<uint8_t>(q < 0 ? 0 : q > 255 ? 255 : q);
}

const int32_t kShifts[] = {0,  1,  5,  7,  15, 16, 17,     18,         31,        32,         33,
                           40, 63, 64, 65, 255, 256, 0x10000, 0x7FFFFFFF, -1, -2, -31, -32, INT32_MIN};
// (A, B) with |A| + |B| below 2^14 and neither below -2^14.
const int32_t kMultipliers[][2] = {{256, 256}, {5000, -3000}, {-4000, 12000}, {127, 1}, {16383, 0}, {-200, 129}};
const int32_t kBiases[] = {0, 1000, -20000, 32767, -32768};

// The packed words of the depth-vector kernels: byte 0 a's, byte 1 b's, repeated.
uint32_t packed(uint32_t x, uint32_t y) {
  const uint32_t h = (x & 0xFF) | (y & 0xFF) << 8;
  return h | h << 16;
}
uint32_t lo_word(int32_t A, int32_t B) { return packed(uint32_t(A) & 127, uint32_t(B) & 127); }
uint32_t hi_word(int32_t A, int32_t B) { return packed(uint32_t(A >> 7), uint32_t(B >> 7)); }

TEST(AddU8ShiftWord, EveryEntryPointTakesTheWordWhole) {
  // Flat: every (a, b) pair.
  std::vector<uint8_t> fa(65536), fb(65536), fo(65536 + 1);
  for (uint32_t i = 0; i < 65536; ++i) fa[i] = uint8_t(i >> 8), fb[i] = uint8_t(i);
  // Croutons: 2 chunks x 2 positions of random bytes; b per channel as blocks
  // (its first 32 bytes count) and as a flat row (128-byte aligned).
  constexpr int32_t kNd32 = 2, kBlocks = 4;
  std::mt19937 rng(77);
  std::vector<uint8_t> ca(kBlocks * 2048), cb(kBlocks * 2048), co(kBlocks * 2048), vb(kNd32 * 2048);
  for (auto* v : {&ca, &cb, &vb})
    for (uint8_t& x : *v) x = uint8_t(rng());
  alignas(128) uint8_t row[32 * kNd32];
  for (int32_t c = 0; c < kNd32; ++c)
    for (int32_t i = 0; i < 32; ++i) row[32 * c + i] = vb[size_t(c) * 2048 + i];
  std::vector<void*> ot;
  std::vector<const void*> at, bt, vt;
  for (int32_t k = 0; k < kBlocks; ++k) {
    ot.push_back(co.data() + 2048 * k);
    at.push_back(ca.data() + 2048 * k);
    bt.push_back(cb.data() + 2048 * k);
  }
  for (int32_t c = 0; c < kNd32; ++c) vt.push_back(vb.data() + 2048 * c);

  for (int32_t s : kShifts)
    for (auto const& m : kMultipliers)
      for (int32_t bias : kBiases) {
        const int32_t A = m[0], B = m[1];
        SCOPED_TRACE(::testing::Message() << "s " << s << " A " << A << " B " << B << " bias " << bias);
        fo.assign(fo.size(), 0x5A);
        elementwise_add_flat_u8(fo.data(), fa.data(), fb.data(), 65536, A, B, s, bias);
        for (uint32_t i = 0; i < 65536; ++i)
          ASSERT_EQ(fo[i], model(fa[i], fb[i], A, B, s, bias)) << "flat, a " << (i >> 8) << " b " << (i & 255);
        ASSERT_EQ(fo[65536], 0x5A) << "flat: a byte past n";

        co.assign(co.size(), 0x5A);
        elementwise_add_crouton_u8(ot.data(), at.data(), bt.data(), kBlocks, A, B, s, bias, 8);
        for (size_t i = 0; i < co.size(); ++i) ASSERT_EQ(co[i], model(ca[i], cb[i], A, B, s, bias)) << "crouton " << i;

        const uint32_t lo = lo_word(A, B), hi = hi_word(A, B);
        auto expect_depth_vector = [&](char const* what) {
          for (int32_t k = 0; k < kBlocks; ++k)
            for (int32_t i = 0; i < 2048; ++i) {
              const size_t at_i = size_t(k) * 2048 + size_t(i);
              ASSERT_EQ(co[at_i], model(ca[at_i], vb[size_t(k % kNd32) * 2048 + size_t(i % 32)], A, B, s, bias))
                  << what << " block " << k << " byte " << i;
            }
        };
        co.assign(co.size(), 0x5A);
        elementwise_add111d_crouton_u8(ot.data(), at.data(), vt.data(), kBlocks, kNd32, bias, s, lo, hi, 16);
        ASSERT_NO_FATAL_FAILURE(expect_depth_vector("depth vector"));
        co.assign(co.size(), 0x5A);
        elementwise_addflat111d_crouton_u8(ot.data(), at.data(), row, kBlocks, kNd32, bias, s, lo, hi, 8, 8);
        ASSERT_NO_FATAL_FAILURE(expect_depth_vector("flat depth vector"));
      }
}

}  // namespace
}  // namespace add_u8_shift_word_test
}  // namespace kernels_test

/*
 * Checks the im2col and integer matmul kernels against plain scalar references on random data. On
 * the im2col side a Conv describes a shape, expect_patch records the values it should give in a
 * Crouton fixture, the kernel fills that fixture through its descriptor, and the two are then
 * compared. On the matmul side pack lays a weight matrix out in the order the kernels read it, and
 * the tests recompute the columns in 64-bit arithmetic and look for writes past the last one.
 */
#include "im2col_matmul.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/kernels/crouton_fixture.h"

namespace im2col_matmul_test {
namespace {

using kernels_test::Crouton;
using kernels_test::random_bytes;
using kernels_test::round_up;

// Cases fill this by position: input size, filter size, strides, output size. out_w must satisfy
// (out_w - 1) sw + fw <= in_w, because the reference does not bound columns; out_h may run past
// the input.
struct Conv {
  uint32_t in_h, in_w, cin, fh, fw, sh, sw, out_h, out_w;
};

// Reference patch: channel (i fw + j) cin + c of (oh, ow) = input (oh sh + i, ow sw
// + j, c), 0 for rows at or past the input height and channels past the patch.
template <typename T>
void expect_patch(Crouton& t, const T* in, const Conv& v) {
  const uint32_t p = v.fh * v.fw * v.cin;
  // Channels run to the next multiple of 32, so a 3x3x3 patch of 27 also expects zeros in channels
  // 27 to 31.
  for (uint32_t oh = 0; oh < v.out_h; ++oh)
    for (uint32_t ow = 0; ow < v.out_w; ++ow)
      for (uint32_t ch = 0; ch < round_up(p, 32); ++ch) {
        T want = 0;
        if (ch < p) {
          // With fw 3 and cin 5, channel 23 splits into i = 23 / 15 = 1, j = 4 % 3 = 1 and c = 3;
          // going back, (1 * 3 + 1) * 5 + 3 = 23.
          const uint32_t i = ch / (v.fw * v.cin), j = (ch / v.cin) % v.fw, c = ch % v.cin;
          const uint32_t ih = oh * v.sh + i, iw = ow * v.sw + j;
          // Only the row is tested. With in_h 8, sh 2 and fh 2, output row 4 covers input rows 8
          // and 9, so its patches are all 0. A column too far right would pick up pixels of the
          // next row instead.
          if (ih < v.in_h) want = in[(ih * v.in_w + iw) * v.cin + c];
        }
        t.expect<T>(0, oh, ow, ch, want);
      }
}

TEST(Im2col, GeneralKernelsAgainstReferencePatch) {
  // Patch sizes fall on both sides of 32 channels, from 1 to 132, so both 8-bit kernels below are
  // reached.
  const Conv convs[] = {{9, 9, 3, 3, 3, 1, 1, 7, 7},  {9, 9, 3, 3, 3, 2, 2, 4, 4}, {8, 10, 5, 2, 3, 2, 1, 5, 8},
                        {6, 6, 1, 1, 1, 1, 1, 6, 6},  {7, 12, 17, 1, 2, 1, 2, 7, 6}, {10, 10, 4, 3, 3, 2, 2, 6, 4},
                        {5, 9, 11, 2, 2, 1, 3, 6, 3},
                        // A window taller than the kernels' row table.
                        {70, 4, 1, 66, 2, 1, 1, 6, 3}};
  uint32_t seed = 1;
  for (const Conv& v : convs) {
    ++seed;
    // Rows past the input height: out_h is allowed to reach them.
    const auto src8 = random_bytes(size_t(v.in_h) * v.in_w * v.cin, seed);
    const uint32_t p = v.fh * v.fw * v.cin;
    Crouton t(1, 1, v.out_h, v.out_w, round_up(p, 32), seed);
    const CroutonBatchDesc td = t.desc();
    expect_patch<uint8_t>(t, src8.data(), v);
    (p > 32 ? im2col_u8_och_gt_32 : im2col_u8)(&td, 8, src8.data(), int32_t(v.in_h), int32_t(v.in_w),
                                               int32_t(v.cin), int32_t(v.fh), int32_t(v.fw), int32_t(v.sh),
                                               int32_t(v.sw));
    EXPECT_CROUTON_OK(t, "u8 patch " << v.fh << "x" << v.fw << "x" << v.cin);

    const auto src16 = random_bytes(size_t(v.in_h) * v.in_w * v.cin * 2, seed + 50);
    Crouton u(2, 1, v.out_h, v.out_w, round_up(p, 32), seed + 50);
    const CroutonBatchDesc ud = u.desc();
    const auto* in16 = reinterpret_cast<const uint16_t*>(src16.data());
    expect_patch<uint16_t>(u, in16, v);
    // This kernel takes fw before fh, the reverse of the 8-bit calls above; the non-square cases,
    // such as 2x3, would expose a swap.
    im2col_u16(&ud, in16, int32_t(v.in_h), int32_t(v.in_w), int32_t(v.cin), int32_t(v.fw), int32_t(v.fh),
               int32_t(v.sh), int32_t(v.sw));
    EXPECT_CROUTON_OK(u, "u16 patch " << v.fh << "x" << v.fw << "x" << v.cin);
  }
}

TEST(Im2col, ThreeByThreeByThreeLeavesChannels27To31Zero) {
  const auto src = random_bytes(9 * 9 * 3, 4);
  Crouton t(1, 1, 4, 4, 32, 4);
  const CroutonBatchDesc td = t.desc();
  // The fixed kernels take the row length in elements, 9 pixels of 3 channels = 27, and then the
  // number of rows. The output is (9 - 3) / 2 + 1 = 4 on a side.
  im2col_b_3x3x3_stride2(&td, src.data(), 27, 9, 0);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      for (uint32_t c = 27; c < 32; ++c) EXPECT_EQ(t.get(0, y, x, c), 0);
}

TEST(Im2col, FixedKernels) {
  using F8 = void (*)(const CroutonBatchDesc*, const uint8_t*, int32_t, int32_t, int32_t);
  using F16 = void (*)(const CroutonBatchDesc*, const uint16_t*, int32_t, int32_t, int32_t);
  const struct {
    F8 fn;
    uint32_t fh, fw, cin, s;
  } b[] = {{im2col_b_3x3x3_stride2, 3, 3, 3, 2}, {im2col_b_3x3x3_stride1, 3, 3, 3, 1},
           {im2col_b_3x3x1_stride2, 3, 3, 1, 2}, {im2col_b_2x2x3_stride2, 2, 2, 3, 2},
           {im2col_b_4x4xn_stride4, 4, 4, 5, 4}, {im2col_b_8x8x1_stride8, 8, 8, 1, 8}};
  const struct {
    F16 fn;
    uint32_t fh, fw, cin, s;
  } h[] = {{im2col_h_3x3x3_stride2, 3, 3, 3, 2}, {im2col_h_3x3x3_stride1, 3, 3, 3, 1},
           {im2col_h_3x3x1_stride1, 3, 3, 1, 1}, {im2col_h_2x2x1_stride2, 2, 2, 1, 2},
           {im2col_h_4x4x1_stride4, 4, 4, 1, 4}};
  for (const auto& k : b) {
    // Three output rows are asked of each filter, so the largest one runs off the 17 input rows:
    // at 8x8 stride 8, output row 2 covers input rows 16 to 23 and just row 16 holds data. out_w
    // keeps to whole windows, there (17 - 8) / 8 + 1 = 2.
    const Conv v{17, 17, k.cin, k.fh, k.fw, k.s, k.s, 3, (17 - k.fw) / k.s + 1};
    const auto src = random_bytes(size_t(17) * 17 * k.cin, k.fh * 10 + k.cin);
    Crouton t(1, 1, v.out_h, v.out_w, round_up(k.fh * k.fw * k.cin, 32), k.s);
    const CroutonBatchDesc td = t.desc();
    expect_patch<uint8_t>(t, src.data(), v);
    k.fn(&td, src.data(), int32_t(17 * k.cin), 17, int32_t(k.cin));
    EXPECT_CROUTON_OK(t, "fixed b " << k.fh << "x" << k.fw << "x" << k.cin << " stride " << k.s);
  }
  for (const auto& k : h) {
    const Conv v{17, 17, k.cin, k.fh, k.fw, k.s, k.s, 3, (17 - k.fw) / k.s + 1};
    const auto src = random_bytes(size_t(17) * 17 * k.cin * 2, k.fh * 10 + k.cin + 1);
    const auto* in = reinterpret_cast<const uint16_t*>(src.data());
    Crouton t(2, 1, v.out_h, v.out_w, round_up(k.fh * k.fw * k.cin, 32), k.s + 1);
    const CroutonBatchDesc td = t.desc();
    expect_patch<uint16_t>(t, in, v);
    k.fn(&td, in, int32_t(17 * k.cin), 17, 0);
    EXPECT_CROUTON_OK(t, "fixed h " << k.fh << "x" << k.fw << "x" << k.cin << " stride " << k.s);
  }
  // The 16-bit 8x8 filter at stride 8 comes in the weights' strips: output
  // (y, x) holds the 2 x 8 patch at input (2y, 8x), one output row per two
  // input rows (the last rows past the input read as 0).
  {
    // Stated as a 2 x 8 filter with strides 2 and 8, so that expect_patch can describe the strips.
    // Output row 8 covers input rows 16 and 17; row 17 does not exist, so channels 8 to 15 are 0
    // there.
    const Conv v{17, 17, 1, 2, 8, 2, 8, 9, 2};
    const auto src = random_bytes(size_t(17) * 17 * 2, 81);
    const auto* in = reinterpret_cast<const uint16_t*>(src.data());
    Crouton t(2, 1, v.out_h, v.out_w, 32, 9);
    const CroutonBatchDesc td = t.desc();
    expect_patch<uint16_t>(t, in, v);
    im2col_h_8x8x1_stride8(&td, in, 17, 17, 0);
    EXPECT_CROUTON_OK(t, "fixed h 8x8x1 stride 8 strips");
  }
}

// Packed weights: per group of 32 columns, per 4 k, 128 bytes of B[k..k+3][j].
template <typename W>
std::vector<W> pack(const std::vector<std::vector<int>>& b, uint32_t k, uint32_t groups, uint32_t seed) {
  // k is rounded up to whole fours, so k = 5 takes two 128-byte steps per group. Row 4, column 33
  // then lands at (1 * 2 + 1) * 128 + 4 * 1 + 0 = 388.
  const uint32_t kg = (k + 3) / 4;
  std::vector<W> out(size_t(groups) * kg * 128);
  std::mt19937 rng(seed);
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t q = 0; q < kg; ++q)
      for (uint32_t j = 0; j < 32; ++j)
        for (uint32_t i = 0; i < 4; ++i) {
          const uint32_t kk = 4 * q + i;
          // Weights past K may hold anything.
          out[(size_t(g) * kg + q) * 128 + 4 * j + i] = kk < k ? W(b[kk][32 * g + j]) : W(rng());
        }
  return out;
}

TEST(Matmul, Qu8xQi8Exact) {
  std::mt19937 rng(3);
  for (uint32_t kb : {0u, 1u, 2u})
    for (uint32_t kg4 : {0u, 1u, 7u}) {
      // kb counts runs of 128 rows and kg4 the fours left over: 2 and 7 give k = 284. With both 0
      // the sum is empty and each output must equal its init.
      const uint32_t k = 128 * kb + 4 * kg4, groups = 3;
      std::vector<uint8_t> a(k + 4);
      for (auto& x : a) x = uint8_t(rng());
      std::vector<std::vector<int>> b(k, std::vector<int>(32 * groups));
      for (auto& row : b)
        for (auto& x : row) x = int8_t(rng());
      const auto w = pack<int8_t>(b, k, groups, 9);
      // Four extra words follow the last column to catch a write past it.
      std::vector<int32_t> init(32 * groups), out(32 * groups + 4, 0x5A5A5A5A);
      for (auto& x : init) x = int32_t(rng());
      matmul_qu8xqi8_32(out.data(), a.data(), w.data(), init.data(), int32_t(groups), int32_t(kb), int32_t(kg4));
      for (uint32_t n = 0; n < 32 * groups; ++n) {
        int64_t s = init[n];
        for (uint32_t i = 0; i < k; ++i) s += int64_t(a[i]) * b[i][n];
        // init covers the whole 32-bit range, so the true sum may overflow; both sides are
        // compared modulo 2^32, as a wrapping accumulator would give.
        ASSERT_EQ(out[n], int32_t(uint32_t(uint64_t(s)))) << "k " << k << " column " << n;
      }
      EXPECT_EQ(out[32 * groups], 0x5A5A5A5A);
    }
  // Zero groups return at once.
  std::vector<int32_t> out(32, 7);
  // The pointers to inputs are null, so with no groups nothing may be read through them.
  matmul_qu8xqi8_32(out.data(), nullptr, nullptr, nullptr, 0, 1, 0);
  EXPECT_EQ(out[0], 7);
}

TEST(Matmul, Qu8xQu8WithPartialLastGroup) {
  std::mt19937 rng(4);
  for (uint32_t k : {1u, 4u, 5u, 7u, 130u})
    for (uint32_t za : {0u, 3u, 255u})
      for (uint32_t zb : {0u, 128u, 255u}) {
        const uint32_t groups = 2;
        // Activations past K hold garbage: the kernel must read them as 0.
        std::vector<uint8_t> a(k + 4);
        for (auto& x : a) x = uint8_t(rng());
        std::vector<std::vector<int>> b(k, std::vector<int>(32 * groups));
        for (auto& row : b)
          for (auto& x : row) x = uint8_t(rng());
        const auto w = pack<uint8_t>(b, k, groups, k);
        std::vector<int32_t> bias(32 * groups), out(32 * groups + 1, -1);
        for (auto& x : bias) x = int32_t(rng());
        // The order here is zb, za, k, groups, whereas the signed kernel above takes its group
        // count before its row counts.
        matmul_qu8xqu8_32(out.data(), a.data(), w.data(), bias.data(), int32_t(zb), int32_t(za), int32_t(k),
                          int32_t(groups));
        int64_t asum = 0;
        for (uint32_t i = 0; i < k; ++i) asum += a[i];
        for (uint32_t n = 0; n < 32 * groups; ++n) {
          // Expanding the sum of (a - za)(b - zb) gives these terms and also -za times the column
          // sum of b. That last term is not part of the expected result, so a caller who wants the
          // full product has to put it in bias. asum stops at k, so garbage after the activations
          // would show up as a mismatch.
          int64_t s = int64_t(bias[n]) + int64_t(k) * za * zb - int64_t(zb) * asum;
          for (uint32_t i = 0; i < k; ++i) s += int64_t(a[i]) * b[i][n];
          ASSERT_EQ(out[n], int32_t(uint32_t(uint64_t(s)))) << "k " << k << " za " << za << " zb " << zb;
        }
        EXPECT_EQ(out[32 * groups], -1);
      }
}

TEST(Matmul, Qu16xQu8SixtyFourBit) {
  std::mt19937 rng(5);
  for (uint32_t k : {128u, 256u, 384u, 640u})
    for (uint32_t zb : {0u, 7u, 255u}) {
      const uint32_t groups = 2, za = 40000;
      std::vector<uint16_t> a(k);
      for (auto& x : a) x = uint16_t(rng());
      std::vector<std::vector<int>> b(k, std::vector<int>(32 * groups));
      for (auto& row : b)
        for (auto& x : row) x = uint8_t(rng());
      const auto w = pack<uint8_t>(b, k, groups, 1);
      // Each group of 32 columns uses 64 words, the 32 low halves first and then the 32 high
      // halves; bias and out share this layout.
      std::vector<uint32_t> bias(64 * groups), out(64 * groups + 1, 0xDEADBEEF);
      for (auto& x : bias) x = rng();
      matmul_qu16xqu8_64(out.data(), a.data(), w.data(), bias.data(), int32_t(groups), int32_t(k), int32_t(zb),
                         int32_t(za));
      for (uint32_t g = 0; g < groups; ++g)
        for (uint32_t n = 0; n < 32; ++n) {
          const uint32_t col = 32 * g + n;
          // The offset product needs 64 bits: k 640, za 40000 and zb 255 give 6528000000.
          int64_t acc = int64_t(uint64_t(bias[64 * g + n]) | uint64_t(bias[64 * g + 32 + n]) << 32) +
                        int64_t(k) * za * zb;
          // Rows are summed in runs of up to 256, so k = 384 gives runs of 256 and 128. Each run
          // is cut to 32 bits before it is added, so the run length affects the result once a
          // run's sum leaves the signed 32-bit range.
          for (uint32_t k0 = 0; k0 < k; k0 += 256) {
            int64_t lo = 0, hi = 0;
            for (uint32_t i = k0; i < k0 + 256 && i < k; ++i) {
              // Since a = 256 * high + low, lo + hi * 256 is the run's sum of a (b - zb).
              lo += int64_t(a[i] & 0xFF) * (b[i][col] - int64_t(zb));
              hi += int64_t(a[i] >> 8) * (b[i][col] - int64_t(zb));
            }
            // The pair's partial sum enters as a signed 32-bit value.
            acc += int64_t(int32_t(uint32_t(uint64_t(lo + hi * 256))));
          }
          const uint64_t got = uint64_t(out[64 * g + n]) | uint64_t(out[64 * g + 32 + n]) << 32;
          ASSERT_EQ(got, uint64_t(acc)) << "k " << k << " zb " << zb << " column " << col;
        }
      EXPECT_EQ(out[64 * groups], 0xDEADBEEFu);
    }
}

}  // namespace
}  // namespace im2col_matmul_test

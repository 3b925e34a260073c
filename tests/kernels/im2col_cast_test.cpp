// The narrowing im2col kernels against their scalar form (each element
// narrowed by Float16::from_float_bits, patches assembled lane by lane), bit
// for bit: the fixed shapes and the general one at several strides and odd
// widths, and the narrowing of a sweep of single-precision patterns (every
// exponent, the rounding boundaries, subnormals, infinities, NaN payloads).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/include/float16.h"
#include "im2col_cast.h"

namespace im2col_cast_test {
namespace {

// Output blocks of a crouton of one batch, 32 channels: table and memory.
struct Out {
  Out(uint32_t h, uint32_t w) : oh(h), ow(w), rows((h + 7) / 8), cols((w + 3) / 4) {
    mem = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(rows) * cols * 2048));
    std::memset(mem, 0x5A, size_t(rows) * cols * 2048);
    for (size_t i = 0; i < size_t(rows) * cols; ++i) table.push_back(uint32_t(reinterpret_cast<uintptr_t>(mem + 2048 * i)));
    desc = {uint32_t(reinterpret_cast<uintptr_t>(table.data())), 1, cols, ow, oh, 32};
  }
  ~Out() { std::free(mem); }
  Out(Out const&) = delete;
  uint16_t* lane(uint32_t y, uint32_t x, uint32_t k) {
    return reinterpret_cast<uint16_t*>(mem + 2048 * (size_t(y / 8) * cols + x / 4) + 256 * (y % 8) + 128 * ((x % 4) / 2)) +
           2 * k + x % 2;
  }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(mem, mem + size_t(rows) * cols * 2048); }
  uint32_t oh, ow, rows, cols;
  uint8_t* mem;
  std::vector<uint32_t> table;
  CroutonBatchDesc desc;
};

uint16_t narrow(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return Float16::from_float_bits(b);
}

// The scalar form: every lane of every position, 0 past the image and the
// patch; positions of the descriptor only, the rest of the blocks as they
// were.
void scalar_im2col(Out& o, std::vector<float> const& in, uint32_t H, uint32_t W, uint32_t D, uint32_t ph, uint32_t pw,
                   uint32_t sh, uint32_t sw) {
  for (uint32_t y = 0; y < o.oh; ++y)
    for (uint32_t x = 0; x < o.ow; ++x)
      for (uint32_t k = 0; k < 32; ++k) {
        uint16_t v = 0;
        if (k < ph * pw * D) {
          const uint64_t iy = uint64_t{y} * sh + k / (pw * D), ix = uint64_t{x} * sw + k / D % pw;
          if (iy < H && ix < W) v = narrow(in[(iy * W + ix) * D + k % D]);
        }
        *o.lane(y, x, k) = v;
      }
}

std::vector<float> image(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (auto& f : v) {
    const uint32_t k = rng() % 8;
    uint32_t b = rng();
    if (k == 0) b = (b & 0x807FFFFF) | (uint32_t(103 + rng() % 12) << 23);  // around the subnormal range
    else if (k == 1) b = (b & 0x80000000) | 0x7F800000 | (rng() % 3 == 0 ? 0 : (b & 0x7FFFFF));  // inf, NaN
    else if (k < 5) b = (b & 0x807FFFFF) | (uint32_t(112 + rng() % 32) << 23);  // the float16 range
    std::memcpy(&f, &b, 4);
  }
  return v;
}

void expect_general(uint32_t H, uint32_t W, uint32_t D, uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw, uint32_t oh,
                    uint32_t ow, uint32_t seed) {
  const std::vector<float> in = image(H * W * D, seed);
  Out got(oh, ow), want(oh, ow);
  im2col_cast_general(&got.desc, in.data(), int32_t(H), int32_t(W), int32_t(D), int32_t(ph), int32_t(pw), int32_t(sh),
                      int32_t(sw));
  scalar_im2col(want, in, H, W, D, ph, pw, sh, sw);
  EXPECT_EQ(got.bytes(), want.bytes()) << H << "x" << W << "x" << D << " patch " << ph << "x" << pw << " stride " << sh
                                       << "," << sw << " out " << oh << "x" << ow;
}

TEST(Im2colCastVector, GeneralShapesEqualTheScalarForm) {
  struct S {
    uint32_t H, W, D, ph, pw, sh, sw;
  };
  uint32_t seed = 1;
  for (S s : {S{9, 11, 3, 3, 3, 1, 1}, S{10, 13, 3, 3, 3, 2, 2}, S{7, 7, 1, 3, 3, 1, 1}, S{8, 9, 3, 2, 2, 2, 1},
              S{5, 17, 3, 2, 5, 1, 2}, S{6, 6, 32, 1, 1, 1, 1}, S{4, 21, 5, 1, 6, 3, 3}, S{3, 3, 2, 4, 4, 1, 1}})
    for (uint32_t extra : {0u, 1u, 3u}) {
      // Output positions up to, and past, the image.
      const uint32_t oh = (s.H >= s.ph ? (s.H - s.ph) / s.sh + 1 : 1) + extra;
      const uint32_t ow = (s.W >= s.pw ? (s.W - s.pw) / s.sw + 1 : 1) + extra;
      expect_general(s.H, s.W, s.D, s.ph, s.pw, s.sh, s.sw, oh, ow, seed++);
    }
}

TEST(Im2colCastVector, FixedShapesEqualTheScalarForm) {
  for (uint32_t W : {7u, 8u, 9u, 30u})
    for (uint32_t H : {3u, 9u, 12u}) {
      struct F {
        void (*k)(const CroutonBatchDesc*, const float*, int32_t, int32_t);
        uint32_t D, s;
      };
      for (F f : {F{&im2col_cast_3x3x3_stride1, 3, 1}, F{&im2col_cast_3x3x3_stride2, 3, 2},
                  F{&im2col_cast_3x3x1_stride1, 1, 1}}) {
        const std::vector<float> in = image(H * W * f.D, H * 100 + W);
        const uint32_t oh = (H - 3) / f.s + 1, ow = (W - 3) / f.s + 1;
        Out got(oh, ow), want(oh, ow);
        f.k(&got.desc, in.data(), int32_t(W * f.D), int32_t(H));
        scalar_im2col(want, in, H, W, f.D, 3, 3, f.s, f.s);
        EXPECT_EQ(got.bytes(), want.bytes()) << H << "x" << W << "x" << f.D << " stride " << f.s;
      }
    }
}

// 1x1 patches of 32 channels: every lane is one input element narrowed.
TEST(Im2colCastVector, NarrowingOfASweepOfPatterns) {
  std::vector<uint32_t> bits;
  for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 4099) bits.push_back(uint32_t(b));
  // Around every float16 rounding boundary of the normal and subnormal
  // ranges, both signs; the range ends.
  for (uint32_t e = 100; e < 145; ++e)
    for (uint32_t m : {0x000000u, 0x000FFFu, 0x001000u, 0x001001u, 0x002FFFu, 0x003000u, 0x7FEFFFu, 0x7FF000u,
                       0x7FFFFFu, 0x400000u, 0x3FFFFFu, 0x401000u})
      for (uint32_t s : {0u, 0x80000000u}) bits.push_back(s | e << 23 | m);
  for (uint32_t b : {0x7F800000u, 0xFF800000u, 0x7F800001u, 0x7FC00000u, 0xFFFFFFFFu, 0x7FBFE000u, 0x7F802000u,
                     0x477FEFFFu, 0x477FF000u, 0x47800000u, 0x33000000u, 0x33000001u, 0x387FFFFFu, 0x38800000u, 1u,
                     0x80000001u, 0x007FFFFFu})
    bits.push_back(b);
  while (bits.size() % 32 != 0) bits.push_back(0);
  std::vector<float> in(bits.size());
  std::memcpy(in.data(), bits.data(), 4 * bits.size());
  const uint32_t positions = uint32_t(bits.size() / 32), W = 1024, H = (positions + W - 1) / W;
  in.resize(size_t(H) * W * 32, 0.0f);
  Out got(H, W);
  im2col_cast_general(&got.desc, in.data(), int32_t(H), int32_t(W), 32, 1, 1, 1, 1);
  size_t bad = 0;
  for (size_t i = 0; i < bits.size(); ++i) {
    const uint32_t p = uint32_t(i / 32), y = p / W, x = p % W;
    const uint16_t g = *got.lane(y, x, uint32_t(i % 32));
    if (g != Float16::from_float_bits(bits[i]) && bad++ < 5)
      ADD_FAILURE() << std::hex << bits[i] << " -> " << g << " want " << Float16::from_float_bits(bits[i]);
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace im2col_cast_test

// Sliced bilinear resize: the requantization words, the float path against a
// float model, the 8- and 16-bit tile paths bit-exact against a model of
// their integer steps (flat and crouton, DDR and VTCM), their fallbacks, and
// every signature from a serialized graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "kernels/include/conversion_kernels.h"
#include "ops/resize/resize_bilinear_general.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace resize_bilinear_test {
namespace {

using ops_int_test::at;
using trisk::resize_bilinear::requant_params;
using trisk::resize_bilinear::scale_word;

// ---- records ----

// An axis: out positions, scale and offset in 32.32 fixed point, in_needed.
struct Axis {
  uint32_t out;
  int64_t scale, offset;
  // The count of input columns or rows that the slice claims to read. On the width axis the op
  // compares it with its work area and may switch to the float path because of it, whatever the
  // input's real width.
  int32_t in_needed;
};
// Rounds to the nearest multiple of 2^-32 and takes negative values as well: 0.5 gives 0x80000000
// and -0.25 gives -0x40000000.
int64_t fix(double v) { return static_cast<int64_t>(std::llround(v * 4294967296.0)); }
// in -> out positions; half-pixel centres when `half`.
Axis axis(uint32_t in, uint32_t out, bool half = false) {
  // Enlarging 5 to 10 gives s = 0.5 and, with half-pixel centres, a first position of 0.25 - 0.5 =
  // -0.25, which lies before the first input element. Reducing 7 to 3 gives s = 2.333 and a first
  // position of 0.667.
  const double s = double(in) / double(out);
  return {out, fix(s), half ? fix(s / 2 - 0.5) : 0, int32_t(in)};
}
// Word 6 carries in_needed. The same eight words feed both the record tensors and the raw arrays
// given to resize_bilinear_general, so the two paths compute from identical positions.
std::vector<int32_t> words(Axis const& a) {
  const uint64_t s = uint64_t(a.scale), o = uint64_t(a.offset);
  return {0, int32_t(a.out), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32)), int32_t(uint32_t(o)),
          int32_t(uint32_t(o >> 32)), a.in_needed, 0};
}

// Floor of the position, also below zero: -0.25 gives -1. The edge tests in int_tap rely on it.
int32_t hi(int64_t p) { return int32_t(uint64_t(p) >> 32); }
uint32_t lo(int64_t p) { return uint32_t(p); }
// Input position of output k, computed in uint64_t so that wrapping is defined for negative
// offsets. It multiplies rather than accumulates, so k can be taken in any order. The bias is half
// of the smallest weight step of the path being modelled, which turns the later truncation of the
// fraction into rounding to nearest.
int64_t pos(Axis const& a, int64_t bias, uint32_t k) {
  return int64_t(uint64_t(a.offset) + uint64_t(bias) + uint64_t(k) * uint64_t(a.scale));
}

// ---- models ----

using Source = std::function<int32_t(unsigned b, unsigned h, unsigned w, unsigned d)>;

struct Tap {
  unsigned i0, i1;
  uint32_t frac;  // the lower word, 0 at the edges
};
// Positions before the first element or at or past the last one collapse to a single tap with
// fraction 0. With size 5, -0.25 gives {0, 0, 0}, 1.5 gives {1, 2, 0x80000000} and 4.5 gives {4,
// 4, 0}. A non-zero fraction thus implies that i0 + 1 exists.
Tap int_tap(int64_t p, unsigned size) {
  const int32_t u = hi(p);
  const unsigned i = unsigned(std::clamp<int32_t>(u, 0, int32_t(size) - 1));
  const uint32_t f = (u >= int32_t(size) - 1 || u < 0) ? 0 : lo(p);
  return {i, f == 0 ? i : i + 1, f};
}

// The 8-bit steps: rows in 1/240, columns in 1/34,952, two rounding stages.
std::vector<uint8_t> model8(Source const& v, unsigned B, unsigned H, unsigned W, unsigned D, Axis const& h,
                            Axis const& w) {
  std::vector<uint8_t> r;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned y = 0; y < h.out; ++y) {
      // 0x888888 x 240 is just under 2^31, so the bias is half of a 1/240 weight step.
      const Tap th = int_tap(pos(h, 0x888888, y), H);
      // The two weights sum to 240 by construction. At a fraction of one half both are 120.
      const uint32_t w1 = uint32_t((uint64_t{th.frac} * 240) >> 32), w0 = 240 - w1;
      // A small non-zero fraction can still round to weight 0, so the second row is chosen from
      // the weight and not from the tap's i1. Where the weight is non-zero, the fraction is too,
      // and row i0 + 1 is in range.
      const unsigned r1 = w1 == 0 ? th.i0 : th.i0 + 1;
      for (unsigned x = 0; x < w.out; ++x) {
        // The same rounding for columns: 0xF000 x 34952 is again just under 2^31, half of a
        // 1/34952 step.
        const Tap tw = int_tap(pos(w, 0xF000, x), W);
        const uint32_t wr = uint32_t((uint64_t{tw.frac} * 34952) >> 32), wl = 34952 - wr;
        const unsigned c1 = wr == 0 ? tw.i0 : tw.i0 + 1;
        for (unsigned d = 0; d < D; ++d) {
          // Row blend at full precision, at most 255 x 240 = 61200, so it still fits 16 unsigned
          // bits.
          const uint32_t u0 = v(b, th.i0, tw.i0, d) * w0 + v(b, r1, tw.i0, d) * w1;
          const uint32_t u1 = v(b, th.i0, c1, d) * w0 + v(b, r1, c1, d) * w1;
          // The weights multiply to 240 x 34952 = 8388480, slightly less than 2^23, and the
          // largest sum is 2139062400, which fits 32 bits.
          const uint32_t s = u0 * wl + u1 * wr;
          // First rounding stage, by 16 bits; the second, by 7, completes the division by 2^23.
          // Codes 10 and 20 blended halfway across columns give u0 = 2400, u1 = 4800, s =
          // 125827200, t = 1920 and (1920 + 64) >> 7 = 15. Merging the stages into one shift could
          // round differently and break the bit-exact match.
          const int32_t t = std::min<int32_t>(int32_t((uint64_t{s} + 32768) >> 16), 32767);
          r.push_back(uint8_t(std::clamp((t + 64) >> 7, 0, 255)));
        }
      }
    }
  return r;
}

// The 16-bit steps: Q15 rows and columns.
std::vector<uint16_t> model16(Source const& v, unsigned B, unsigned H, unsigned W, unsigned D, Axis const& h,
                              Axis const& w) {
  std::vector<uint16_t> r;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned y = 0; y < h.out; ++y) {
      // 0x10000 is half of 2^17, the part of the fraction that the shift below drops, so the
      // 15-bit weight is rounded to nearest.
      const Tap th = int_tap(pos(h, 0x10000, y), H);
      const uint32_t w1 = th.frac >> 17, w0 = 32768 - w1;
      // The second row is read where its weight is non-zero, which keeps the index in range at the
      // last row.
      const unsigned r1 = w1 == 0 ? th.i0 : th.i0 + 1;
      for (unsigned x = 0; x < w.out; ++x) {
        const Tap tw = int_tap(pos(w, 0x10000, x), W);
        const int64_t q = tw.frac >> 17;
        const unsigned c1 = q == 0 ? tw.i0 : tw.i0 + 1;
        for (unsigned d = 0; d < D; ++d) {
          // Each product pair is at most 65535 x 32768 = 2147450880, so the unsigned sum can't
          // overflow. The result is the row blend scaled by 2^15.
          const int64_t v0 = int64_t(uint32_t(v(b, th.i0, tw.i0, d)) * w0 + uint32_t(v(b, r1, tw.i0, d)) * w1);
          const int64_t v1 = int64_t(uint32_t(v(b, th.i0, c1, d)) * w0 + uint32_t(v(b, r1, c1, d)) * w1);
          // The difference can be negative and the product needs about 46 bits, hence int64_t. The
          // right shift of a negative product rounds toward minus infinity, so the added 16384
          // gives round-half-up for both signs.
          const int64_t t = ((v1 - v0) * q + 16384) >> 15;
          // Removes one of the 15 scale bits with rounding, and the next line removes the other
          // 14. Codes 100 and 200 at one half: v0 = 3276800, t = 1638400, m = 2457600, and
          // (2457600 + 8192) >> 14 = 150.
          const int64_t m = (v0 + t + 1) >> 1;
          r.push_back(uint16_t(std::clamp<int64_t>((m + 8192) >> 14, 0, 65535)));
        }
      }
    }
  return r;
}

// The float path: bias 128, 24 fraction bits, fused lerps, real values.
std::vector<float> model_float(std::function<float(unsigned, unsigned, unsigned, unsigned)> const& v, unsigned H,
                               unsigned W, unsigned D, Axis const& h, Axis const& w) {
  // Picks two neighbours and a fraction. Before the first element and from the last one on, the
  // fraction is 0, so the result is the edge value.
  auto tap = [](int64_t p, unsigned size, unsigned& i0, unsigned& i1, float& f) {
    if (p < 0) {
      i0 = 0, i1 = size > 1 ? 1 : 0, f = 0;
      return;
    }
    const int64_t i = hi(p);
    // Dropping 8 of the 32 fraction bits leaves 24, which a float holds exactly. The bias of 128
    // is half of the dropped range, so the fraction is rounded to nearest.
    f = float(lo(p) >> 8) * 0x1p-24f;
    if (i + 1 < int64_t(size)) {
      i0 = unsigned(i), i1 = unsigned(i + 1);
    } else {
      i0 = i1 = size - 1, f = 0;
    }
  };
  // One fused operation with a single rounding. Writing a + f * (b - a) with separate rounding
  // could change the last bit and, near a tie, the final code.
  auto lerp = [](float a, float b, float f) { return std::fma(f, b - a, a); };
  std::vector<float> r;
  for (unsigned y = 0; y < h.out; ++y) {
    unsigned h0, h1, w0, w1;
    float fh, fw;
    tap(pos(h, 128, y), H, h0, h1, fh);
    for (unsigned x = 0; x < w.out; ++x) {
      tap(pos(w, 128, x), W, w0, w1, fw);
      for (unsigned d = 0; d < D; ++d) {
        // Columns are blended first and rows second, the reverse of the integer models. The model
        // reads batch 0 alone, which fits the batch records the tests pass beside it.
        float a = lerp(v(0, h0, w0, d), v(0, h0, w1, d), fw);
        // With a row fraction of 0 the second row would have no effect, so it isn't read.
        if (fh != 0) a = lerp(a, lerp(v(0, h1, w0, d), v(0, h1, w1, d), fw), fh);
        r.push_back(a);
      }
    }
  }
  return r;
}

// The requantize kernel over a list of codes (elementwise: any block order).
std::vector<uint8_t> requantized8(std::vector<uint8_t> v, uint32_t sw, uint32_t ow) {
  ops_int_test::AlignedBytes blk(2048);
  // Works in blocks of 2048 codes. A short last block keeps older bytes behind its n codes; the
  // kernel converts them too, but just n codes are copied back, so they don't reach the result.
  for (size_t i = 0; i < v.size(); i += 2048) {
    const size_t n = std::min<size_t>(2048, v.size() - i);
    std::memcpy(blk.data(), v.data() + i, n);
    // A single pointer serves as a block table with one entry, given as both source and
    // destination for an in-place pass.
    void* p = blk.data();
    requantize_crouton_u8(&p, &p, 1, sw, ow);
    std::memcpy(v.data() + i, blk.data(), n);
  }
  return v;
}
std::vector<uint16_t> requantized16(std::vector<uint16_t> v, uint32_t sw, uint32_t ow) {
  ops_int_test::AlignedBytes blk(2048);
  // A 2048-byte block holds 1024 codes of two bytes, hence the smaller step and the doubled byte
  // counts in both copies.
  for (size_t i = 0; i < v.size(); i += 1024) {
    const size_t n = std::min<size_t>(1024, v.size() - i);
    std::memcpy(blk.data(), v.data() + i, 2 * n);
    void* p = blk.data();
    requantize_crouton_u16(&p, &p, 1, sw, ow, 1);
    std::memcpy(v.data() + i, blk.data(), 2 * n);
  }
  return v;
}

int32_t value8(unsigned b, unsigned h, unsigned w, unsigned d) {
  // The two modulo terms make the data uneven along rows and columns, so a wrong neighbour or
  // weight shows up. For b, h, w, d = 0, 1, 2, 3: 37 + 26 + 15 + 2 x 19 + 4 x 23 = 208.
  return int32_t((b * 71 + h * 37 + w * 13 + d * 5 + (h * w % 7) * 19 + (w * w % 11) * 23) % 256);
}
int32_t value16(unsigned b, unsigned h, unsigned w, unsigned d) {
  // The larger factors spread the codes over the 16-bit range, so errors in the upper and lower
  // bytes both show.
  return int32_t((b * 7919u + h * 4099u + w * 1543u + d * 211u + (h * w % 7) * 9001u + (w * w % 11) * 3001u) %
                 65536u);
}

// ---- words ----

// The scale word from the ratio's bits, as the Overview steps it.
uint32_t word_by_steps(float r) {
  uint32_t bits;
  std::memcpy(&bits, &r, 4);
  // Half of the nine mantissa bits that are dropped below, so the ratio is rounded to 14 fraction
  // bits. A carry out of the mantissa runs into the exponent, which is the correct result.
  bits += 256;
  const int e = int(bits >> 23 & 0xFF);
  // The upper 14 mantissa bits plus the implicit leading one, so m lies between 0x4000 and 0x7FFF.
  const uint32_t m = (bits >> 9 & 0x3FFF) | 0x4000;
  int left = 0, right = 0;
  if (e > 126) left = e - 126;
  else if (e < 126) left = std::min(6, std::max(e - 119, 0)), right = left + 126 - e;
  return m | uint32_t(right) << 16 | uint32_t(left) << 24;
}

TEST(ResizeBilinearWords, ScaleWordsForTheRatios) {
  struct Case {
    float r;
    uint32_t word;
  };
  // m x 2^(left - right - 15) is the ratio to 14 fraction bits.
  const Case cases[] = {{1.0f, 0x01004000}, {0.5f, 0x00004000}, {2.0f, 0x02004000},
                        {1.0f / 3, 0x06075555}, {63.9f, 0x06007FCD}, {1.0f / 256, 0x00074000}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(scale_word(c.r), c.word);
    EXPECT_EQ(scale_word(c.r), word_by_steps(c.r));
    const uint32_t w = scale_word(c.r);
    // Turns the word back into a number. For 1.0, the word 0x01004000 gives 16384 x 2^(1 - 0 - 15)
    // = 1.
    const double v = double(w & 0xFFFF) * std::ldexp(1.0, int(w >> 24) - int(w >> 16 & 0xFF) - 15);
    // The tolerance is relative. Rounding to 14 fraction bits costs at most about 3e-5 of the
    // value, so 1e-4 leaves some room yet still catches a shift that is wrong by one.
    EXPECT_NEAR(v, c.r, c.r * 1e-4);
  }
}

TEST(ResizeBilinearWords, NeedFlagWindowAndOffsetsWord) {
  struct Case {
    int32_t in_off;
    float in_step;
    int32_t out_off;
    float out_inv;
    bool need;
  };
  // The two ratios on either side of 1 bracket both ends of the window. An offset mismatch alone
  // sets the flag, and steps of 0.25 and 1/4.0 that cancel to a ratio of 1 don't.
  const Case cases[] = {
      {3, 1.004f, 3, 1.0f, false}, {3, 1.005f, 3, 1.0f, true},  {3, 0.996f, 3, 1.0f, false},
      {3, 0.995f, 3, 1.0f, true},  {3, 1.0f, 4, 1.0f, true},    {0, 0.25f, 0, 4.0f, false},
      {-7, 2.0f, -7, 0.25f, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in_step);
    const auto q = requant_params(c.in_off, c.in_step, c.out_off, c.out_inv);
    EXPECT_EQ(q.need, c.need);
    EXPECT_EQ(q.ratio, c.in_step * c.out_inv);
    EXPECT_EQ(q.scale_word, word_by_steps(c.in_step * c.out_inv));
    // The output offset fills the upper half and the input offset is masked to 16 bits. Without
    // the mask a negative input offset would spread ones over the upper half; -7 for both gives
    // 0xFFF9FFF9.
    EXPECT_EQ(q.offsets_word, uint32_t(c.out_off) << 16 | (uint32_t(c.in_off) & 0xFFFF));
  }
}

// ---- direct calls ----

struct ResizeBilinear : ::testing::Test {
  // Holds the tensors of a test. The references that the helpers return are used together, so
  // making another tensor must not move an earlier one.
  ops_int_test::Tensors ts;

  Int32Tensor& record(Axis const& a) {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, 8});
    const auto w = words(a);
    // Copies the eight words of an axis. The specialised op's test uses ten-word records, so the
    // two record helpers are not interchangeable.
    for (unsigned i = 0; i < 8; ++i) at(t, 0, 0, 0, i) = w[i];
    return t;
  }
  template <class T>
  T& filled(unsigned B, unsigned H, unsigned W, unsigned D, Source const& v, int32_t off = 0, float step = 1.0f) {
    // Codes come from a function of the logical position, so tensors of different layouts get the
    // same content and the models can call that function instead of reading a tensor.
    auto& t = ts.make<T>({B, H, W, D}, off, step);
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) at(t, b, h, w, d) = typename T::element_type(v(b, h, w, d));
    return t;
  }
  template <class T>
  static auto elements(T& t) {
    // Collects codes in batch, row, column, channel order, the order in which the models push
    // theirs.
    std::vector<typename T::element_type> r;
    const auto e = t.get_dims_4d();
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w)
          for (unsigned d = 0; d < e[3]; ++d) r.push_back(at(t, b, h, w, d));
    return r;
  }
};

struct Geometry {
  const char* name;
  unsigned B, H, W, D;
  Axis h, w;
};
// x2, /2, half-pixel x2 (first positions below 0), 3/7 and 7/3, a slice that
// starts inside the input, batch 2 and two channel groups.
std::vector<Geometry> geometries() {
  // Scale 9/14 from position 2.25 for nine outputs: the last one lies at 2.25 + 8 x 0.643 = 7.39,
  // so the slice starts and ends inside the nine input positions.
  Axis sl = axis(9, 14);
  sl.offset = fix(2.25);
  sl.out = 9;
  return {
      {"x2", 1, 5, 6, 32, axis(5, 10), axis(6, 12)},
      {"half2", 2, 5, 6, 40, axis(5, 10, true), axis(6, 12, true)},
      {"div2", 1, 12, 16, 32, axis(12, 6), axis(16, 8)},
      {"3to7", 1, 3, 3, 8, axis(3, 7), axis(3, 7, true)},
      {"7to3", 2, 7, 7, 33, axis(7, 3, true), axis(7, 3)},
      {"slice", 1, 9, 9, 32, sl, sl},
      {"tall", 1, 20, 4, 32, axis(20, 23), axis(4, 5)},
  };
}

template <class T>
void run_u8(ResizeBilinear& f, Geometry const& g) {
  // Input and output share offset and step, so codes can be compared directly and the
  // requantization flag passed below is false.
  auto& in = f.filled<T>(g.B, g.H, g.W, g.D, value8, 5, 0.5f);
  auto& out = f.ts.make<T>({g.B, g.h.out, g.w.out, g.D}, 5, 0.5f);
  auto& hr = f.record(g.h);
  auto& wr = f.record(g.w);
  zp_test::LogCapture quiet(0);
  ASSERT_EQ(resize_bilinear_slice_qu8_impl(out, in, hr, wr, false, 0, 0), 0);
  EXPECT_EQ(ResizeBilinear::elements(out), model8(value8, g.B, g.H, g.W, g.D, g.h, g.w));
  // Within one code of the float path.
  auto& gen = f.ts.make<T>({1, g.h.out, g.w.out, g.D}, 5, 0.5f);
  // One output batch at position 0, so the general path yields input batch 0 alone.
  const int32_t batch[8] = {1, 1, 0, 0, 0, 0, 1, 0};
  const auto hw = words(g.h), ww = words(g.w);
  ASSERT_EQ(resize_bilinear_general(gen, in, batch, hw.data(), ww.data()), 0);
  const auto a = ResizeBilinear::elements(out), b = ResizeBilinear::elements(gen);
  // The bound is gen's size, which covers one batch. That batch comes first in the tile output as
  // well, so equal indices mean equal positions.
  for (size_t i = 0; i < b.size(); ++i) ASSERT_LE(std::abs(int(a[i]) - int(b[i])), 1) << i;
}

template <class T>
void run_u16(ResizeBilinear& f, Geometry const& g) {
  // The 16-bit counterpart of run_u8, again with equal coding on both sides so that the output
  // must equal the integer model directly.
  auto& in = f.filled<T>(g.B, g.H, g.W, g.D, value16, 300, 0.01f);
  auto& out = f.ts.make<T>({g.B, g.h.out, g.w.out, g.D}, 300, 0.01f);
  auto& hr = f.record(g.h);
  auto& wr = f.record(g.w);
  zp_test::LogCapture quiet(0);
  ASSERT_EQ(resize_bilinear_slice_qu16_impl(out, in, hr, wr, false, 0, 0), 0);
  EXPECT_EQ(ResizeBilinear::elements(out), model16(value16, g.B, g.H, g.W, g.D, g.h, g.w));
  auto& gen = f.ts.make<T>({1, g.h.out, g.w.out, g.D}, 300, 0.01f);
  const int32_t batch[8] = {1, 1, 0, 0, 0, 0, 1, 0};
  const auto hw = words(g.h), ww = words(g.w);
  ASSERT_EQ(resize_bilinear_general(gen, in, batch, hw.data(), ww.data()), 0);
  const auto a = ResizeBilinear::elements(out), b = ResizeBilinear::elements(gen);
  // The integer steps and the float steps round at different places, so one code of difference is
  // allowed here while the model comparison above is exact.
  for (size_t i = 0; i < b.size(); ++i) ASSERT_LE(std::abs(int(a[i]) - int(b[i])), 1) << i;
}

TEST_F(ResizeBilinear, EightBitTilePathEqualsItsIntegerModelOnEveryLayout) {
  // Both the flat and the crouton layout, with and without TCM, must give the same codes, because
  // the model knows nothing of the layout.
  for (auto const& g : geometries()) {
    SCOPED_TRACE(g.name);
    run_u8<QuantUint8Tensor>(*this, g);
    run_u8<QUint8CroutonTensor>(*this, g);
    run_u8<QuantUint8Tensor_TCM>(*this, g);
    run_u8<QUint8CroutonTensor_TCM>(*this, g);
  }
}

// Random slices of the 8-bit tile path (its row and column blends on lanes)
// against the per-element integer steps, columns clamped to the ones the
// slice reads: depths off the 32-channel chunks, up and down scales with and
// without half-pixel offsets, slices starting inside the input, codes at both
// ends. Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS.
TEST_F(ResizeBilinear, EightBitTilePathEqualsItsIntegerStepsOnRandomSlices) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x7E1B8, 150);
  std::mt19937 rng(plan.seed);
  // Both ends are included. The parameters lo and hi hide the word helpers of the same names
  // inside this lambda.
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + uint32_t(rng() % (hi - lo + 1)); };
  zp_test::LogCapture quiet(0);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    const unsigned B = pick(1, 2), H = pick(1, 12), W = pick(1, 40), D = pick(1, 70);
    const bool half = rng() % 2 != 0;
    // At most 32 output columns, because 33 would send the 8-bit op to the general path, whose
    // codes may differ by one from the integer model.
    Axis h = axis(H, pick(1, 20), half), w = axis(W, pick(1, 32), half);
    // In a quarter of the cases the slice starts at a multiple of 1/8 somewhere in the input, so
    // later positions can run past the last column and exercise the right edge.
    if (rng() % 4 == 0) w.offset = fix(double(pick(0, W - 1)) + double(pick(0, 7)) / 8);
    std::vector<uint8_t> codes(size_t{B} * H * W * D);
    for (auto& c : codes) {
      const uint32_t r = rng();
      // About a quarter of the codes become 0 or 255, which drives the sums to both ends of their
      // range.
      c = uint8_t(r % 4 == 0 ? (r & 16 ? 255 : 0) : r);
    }
    const Source v = [&](unsigned b, unsigned y, unsigned x, unsigned d) {
      return int32_t(codes[((size_t{b} * H + y) * W + x) * D + d]);
    };
    // The columns the slice reads.
    const int64_t last = hi(pos(w, 0, w.out - 1));
    // The whole part of the last position plus its right neighbour, as a count: last = 7 gives 9
    // columns. The clamp keeps at least one column when the positions are negative and stops at
    // the input's width.
    const unsigned w_in = unsigned(std::clamp<int64_t>(last + 2, 1, W));
    std::vector<uint8_t> want;
    for (unsigned b = 0; b < B; ++b)
      for (unsigned y = 0; y < h.out; ++y) {
        const Tap th = int_tap(pos(h, 0x888888, y), H);
        const uint32_t w1 = uint32_t((uint64_t{th.frac} * 240) >> 32), w0 = 240 - w1;
        const unsigned r1 = w1 == 0 ? th.i0 : th.i0 + 1;
        for (unsigned x = 0; x < w.out; ++x) {
          const Tap tw = int_tap(pos(w, 0xF000, x), W);
          const uint32_t wr = uint32_t((uint64_t{tw.frac} * 34952) >> 32), wl = 34952 - wr;
          // The position used here includes the rounding bias, which last does not. Both taps are
          // limited to the columns counted in w_in, as the slice is expected to read no further.
          const unsigned c0 = std::min(tw.i0, w_in - 1), c1 = std::min(wr == 0 ? tw.i0 : tw.i0 + 1, w_in - 1);
          for (unsigned d = 0; d < D; ++d) {
            const uint32_t u0 = v(b, th.i0, c0, d) * w0 + v(b, r1, c0, d) * w1;
            const uint32_t u1 = v(b, th.i0, c1, d) * w0 + v(b, r1, c1, d) * w1;
            const uint32_t sum = u0 * wl + u1 * wr;
            const int32_t t = std::min<int32_t>(int32_t((uint64_t{sum} + 32768) >> 16), 32767);
            want.push_back(uint8_t(std::clamp((t + 64) >> 7, 0, 255)));
          }
        }
      }
    SCOPED_TRACE(::testing::Message() << "iteration " << it << " ZP_FUZZ_SEED=" << plan.seed << " in " << B << "x"
                                      << H << "x" << W << "x" << D << " out " << h.out << "x" << w.out);
    // A lambda with a type parameter has to be called through template operator(), as below. An
    // ASSERT in it returns from the lambda alone.
    auto run = [&]<class T>() {
      auto& in = filled<T>(B, H, W, D, v, 3, 0.5f);
      auto& out = ts.make<T>({B, h.out, w.out, D}, 3, 0.5f);
      ASSERT_EQ(resize_bilinear_slice_qu8_impl(out, in, record(h), record(w), false, 0, 0), 0);
      ASSERT_EQ(ResizeBilinear::elements(out), want);
    };
    // Alternates between a crouton and a flat TCM tensor, so both layouts are covered without
    // doubling the run time.
    if (it % 2 == 0) run.template operator()<QUint8CroutonTensor>();
    else run.template operator()<QuantUint8Tensor_TCM>();
    // Stops at the first failing slice, since the ASSERTs left just the lambda; otherwise later
    // iterations would bury the seed and shape needed to repeat it.
    if (HasFatalFailure()) return;
  }
}

// The same for the 16-bit tile path (Q15 row and column blends on lanes):
// wider output slices, codes at both ends of 16 bits.
TEST_F(ResizeBilinear, SixteenBitTilePathEqualsItsIntegerStepsOnRandomSlices) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x7E1B9, 150);
  std::mt19937 rng(plan.seed);
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + uint32_t(rng() % (hi - lo + 1)); };
  zp_test::LogCapture quiet(0);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    const unsigned B = pick(1, 2), H = pick(1, 12), W = pick(1, 60), D = pick(1, 70);
    const bool half = rng() % 2 != 0;
    // Up to 96 output columns, the widest slice the 16-bit tile path takes; 97 would run the
    // general path.
    Axis h = axis(H, pick(1, 20), half), w = axis(W, pick(1, 96), half);
    if (rng() % 4 == 0) w.offset = fix(double(pick(0, W - 1)) + double(pick(0, 7)) / 8);
    std::vector<uint16_t> codes(size_t{B} * H * W * D);
    for (auto& c : codes) {
      const uint32_t r = rng();
      c = uint16_t(r % 4 == 0 ? (r & 16 ? 65535 : 0) : r);
    }
    const Source v = [&](unsigned b, unsigned y, unsigned x, unsigned d) {
      return int32_t(codes[((size_t{b} * H + y) * W + x) * D + d]);
    };
    const int64_t last = hi(pos(w, 0, w.out - 1));
    // The same column count as in the 8-bit test, again from the unbiased last position.
    const unsigned w_in = unsigned(std::clamp<int64_t>(last + 2, 1, W));
    std::vector<uint16_t> want;
    for (unsigned b = 0; b < B; ++b)
      for (unsigned y = 0; y < h.out; ++y) {
        const Tap th = int_tap(pos(h, 0x10000, y), H);
        const uint32_t w1 = th.frac >> 17, w0 = 32768 - w1;
        const unsigned r1 = w1 == 0 ? th.i0 : th.i0 + 1;
        for (unsigned x = 0; x < w.out; ++x) {
          const Tap tw = int_tap(pos(w, 0x10000, x), W);
          const int64_t q = tw.frac >> 17;
          // The column weight q decides whether the right neighbour is used, and both indices are
          // held inside w_in.
          const unsigned c0 = std::min(tw.i0, w_in - 1), c1 = std::min(q == 0 ? tw.i0 : tw.i0 + 1, w_in - 1);
          for (unsigned d = 0; d < D; ++d) {
            const int64_t v0 = int64_t(uint32_t(v(b, th.i0, c0, d)) * w0 + uint32_t(v(b, r1, c0, d)) * w1);
            const int64_t v1 = int64_t(uint32_t(v(b, th.i0, c1, d)) * w0 + uint32_t(v(b, r1, c1, d)) * w1);
            // The difference of v0 and v1 is at most 2147450880 in size and q is below 32768, so
            // for 16-bit codes this clamp changes nothing; it just states the 32-bit range.
            const int64_t t = std::clamp<int64_t>(((v1 - v0) * q + 16384) >> 15, INT32_MIN, INT32_MAX);
            const int64_t m = (v0 + t + 1) >> 1;
            want.push_back(uint16_t(std::clamp<int64_t>((m + 8192) >> 14, 0, 65535)));
          }
        }
      }
    SCOPED_TRACE(::testing::Message() << "iteration " << it << " ZP_FUZZ_SEED=" << plan.seed << " in " << B << "x"
                                      << H << "x" << W << "x" << D << " out " << h.out << "x" << w.out);
    auto run = [&]<class T>() {
      auto& in = filled<T>(B, H, W, D, v, 300, 0.01f);
      auto& out = ts.make<T>({B, h.out, w.out, D}, 300, 0.01f);
      ASSERT_EQ(resize_bilinear_slice_qu16_impl(out, in, record(h), record(w), false, 0, 0), 0);
      ASSERT_EQ(ResizeBilinear::elements(out), want);
    };
    // Here the flat case is a tensor without TCM, unlike the 8-bit test.
    if (it % 2 == 0) run.template operator()<QUint16CroutonTensor>();
    else run.template operator()<QuantUint16Tensor>();
    if (HasFatalFailure()) return;
  }
}

TEST_F(ResizeBilinear, SixteenBitTilePathEqualsItsIntegerModelOnEveryLayout) {
  for (auto const& g : geometries()) {
    SCOPED_TRACE(g.name);
    run_u16<QuantUint16Tensor>(*this, g);
    run_u16<QUint16CroutonTensor>(*this, g);
    run_u16<QuantUint16Tensor_TCM>(*this, g);
    run_u16<QUint16CroutonTensor_TCM>(*this, g);
  }
}

TEST_F(ResizeBilinear, GeneralPathEqualsAFloatModelWithFusedLerps) {
  for (auto const& g : geometries()) {
    SCOPED_TRACE(g.name);
    auto& in = filled<QuantUint8Tensor>(g.B, g.H, g.W, g.D, value8, 5, 0.5f);
    // The output has another offset and step than the input. The general path takes real values
    // and codes them by the output's parameters, so no separate requantization is involved.
    auto& out = ts.make<QuantUint8Tensor>({1, g.h.out, g.w.out, g.D}, 9, 0.75f);
    const int32_t batch[8] = {1, 1, 0, 0, 0, 0, 1, 0};
    const auto hw = words(g.h), ww = words(g.w);
    zp_test::LogCapture quiet(0);
    ASSERT_EQ(resize_bilinear_general(out, in, batch, hw.data(), ww.data()), 0);
    EXPECT_EQ(out.get_dims_4d(), (std::array<unsigned, 4>{1, g.h.out, g.w.out, g.D}));
    auto real = [](unsigned b, unsigned h, unsigned w, unsigned d) { return float(value8(b, h, w, d) - 5) * 0.5f; };
    const auto want = model_float(real, g.H, g.W, g.D, g.h, g.w);
    const auto got = elements(out);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // Coding in the output's terms: the real value 50 becomes 50 / 0.75 + 9 = 75.67, hence 76.
      // nearbyint rounds ties to even in the default mode, and the fused step must match the op's
      // for values close to a tie.
      const float q = std::clamp(std::nearbyint(std::fma(want[i], 1 / 0.75f, 9.0f)), 0.0f, 255.0f);
      ASSERT_EQ(int(got[i]), int(q)) << i;
    }
  }
}

TEST_F(ResizeBilinear, BatchRecordBlendsTwoBatchesAndZeroBatchesLeaveTheOutput) {
  auto& in = filled<QuantUint8Tensor>(2, 2, 2, 4, value8);
  auto& out = ts.make<QuantUint8Tensor>({1, 2, 2, 4});
  // One output batch at position 0.5, halfway between input batches 0 and 1. The batch axis is
  // thus a resized axis like the others, with two input batches needed.
  const Axis b = {1, 0, fix(0.5), 2}, h = axis(2, 2), w = axis(2, 2);
  const auto bw = words(b), hw = words(h), ww = words(w);
  ASSERT_EQ(resize_bilinear_general(out, in, bw.data(), hw.data(), ww.data()), 0);
  for (unsigned y = 0; y < 2; ++y)
    for (unsigned x = 0; x < 2; ++x)
      for (unsigned d = 0; d < 4; ++d) {
        // The tensors are made without explicit coding and the expectation treats codes as real
        // values. Ties from odd sums go to the even code.
        const float m = std::fma(0.5f, float(value8(1, y, x, d) - value8(0, y, x, d)), float(value8(0, y, x, d)));
        EXPECT_EQ(int(at(out, 0, y, x, d)), int(std::nearbyint(m)));
      }
  auto& untouched = ts.make<QuantUint8Tensor>({1, 2, 2, 4});
  // 2 x 2 x 4 channels in one batch are 16 bytes.
  std::memset(untouched.raw_data(), 0x3C, 16);
  const Axis none = {0, 0, 0, 0};
  const auto nw = words(none);
  // A batch count of 0 is accepted with status 0, as an empty piece of work and not as an error.
  ASSERT_EQ(resize_bilinear_general(untouched, in, nw.data(), hw.data(), ww.data()), 0);
  EXPECT_EQ(static_cast<uint8_t*>(untouched.raw_data())[0], 0x3C);
}

// in_needed past the work area runs the float path; at the limit the tile path.
TEST_F(ResizeBilinear, InNeededPastTheLimitGivesTheGeneralResult) {
  struct Case {
    bool b8;
    int32_t in_needed;
    bool general;
  };
  // The limits are 128 columns for 8 bits and 96 for 16 bits, both still taken by the tile path.
  const Case cases[] = {{true, 128, false}, {true, 129, true}, {false, 96, false}, {false, 97, true}};
  const Geometry g = geometries()[1];
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in_needed);
    Axis w = g.w;
    // The input has just 6 columns, so the stated number by itself causes the switch; a valid but
    // overstated record costs speed and possibly one code of difference, not a refusal.
    w.in_needed = c.in_needed;
    const int32_t batch[8] = {1, 1, 0, 0, 0, 0, 1, 0};
    const auto hw = words(g.h), ww = words(w);
    zp_test::LogCapture log(11);
    if (c.b8) {
      auto& in = filled<QUint8CroutonTensor>(1, g.H, g.W, g.D, value8);
      auto& out = ts.make<QUint8CroutonTensor>({1, g.h.out, g.w.out, g.D});
      auto& gen = ts.make<QUint8CroutonTensor>({1, g.h.out, g.w.out, g.D});
      ASSERT_EQ(resize_bilinear_slice_qu8_impl(out, in, record(g.h), record(w), false, 0, 0), 0);
      ASSERT_EQ(resize_bilinear_general(gen, in, batch, hw.data(), ww.data()), 0);
      if (c.general) EXPECT_EQ(elements(out), elements(gen));
      else EXPECT_EQ(elements(out), model8(value8, 1, g.H, g.W, g.D, g.h, w));
    } else {
      auto& in = filled<QUint16CroutonTensor>(1, g.H, g.W, g.D, value16);
      auto& out = ts.make<QUint16CroutonTensor>({1, g.h.out, g.w.out, g.D});
      auto& gen = ts.make<QUint16CroutonTensor>({1, g.h.out, g.w.out, g.D});
      ASSERT_EQ(resize_bilinear_slice_qu16_impl(out, in, record(g.h), record(w), false, 0, 0), 0);
      ASSERT_EQ(resize_bilinear_general(gen, in, batch, hw.data(), ww.data()), 0);
      if (c.general) EXPECT_EQ(elements(out), elements(gen));
      else EXPECT_EQ(elements(out), model16(value16, 1, g.H, g.W, g.D, g.h, w));
    }
    // The number between the colons is part of the text being matched, so the logged number has to
    // stay the same for the test to pass.
    const std::string line = std::string(c.b8 ? ":1146:" : ":1300:") + "use slow implementation, since w_in_needed = " +
                             std::to_string(c.in_needed);
    EXPECT_EQ(log.contains(line), c.general);
    // The trace lines of the path that ran.
    const char* tile_lines[] = {c.b8 ? ":1154:qu8 resize_bilinear_slice: execute... input dims=1x5x6x40 out_dims=1x10x12x40"
                                     : ":1315:qu16 resize_bilinear_slice: execute... input dims=1x5x6x40 out_dims=1x10x12x40",
                                c.b8 ? ":1157:qu8 resize_bilinear_slice: hscale = 0x80000000 offset 0xFFFFFFFFC0000000"
                                     : ":1319:qu16 resize_bilinear_slice: output h,w: 10,12 ; hscale = 0x80000000 @offset",
                                c.b8 ? ":1241:qu8 resize_bilinear_slice: output row 8 of 10 (chunk 1 of 2)"
                                     : ":1403:qu16 resize_bilinear_slice: output row 8 of 10 (chunk 1 of 2)"};
    // Exactly one path may leave its trace: the tile lines are expected where the slow line is
    // absent, and the reverse.
    for (const char* l : tile_lines) EXPECT_EQ(log.contains(l), !c.general) << l;
    // Present in both kinds of case, because the test itself calls the general path for
    // comparison. The offset 0xFFFFFFFFC0000000 in the next line is -0.25 as 64 bits.
    EXPECT_TRUE(log.contains(":40:resize_bilinear_general execute... input dims=1x5x6x40"));
    EXPECT_TRUE(log.contains(":48:output bxhxw: 1x10x12 , hscale=0x80000000 offset=0xFFFFFFFFC0000000 , wscale=0x80000000"));
  }
}

// Columns past the band or output columns past the staging area: the error
// line, then the float path's columns rather than wrong ones.
TEST_F(ResizeBilinear, SlicesWiderThanTheWorkAreasRunTheGeneralPath) {
  struct Case {
    bool b8;
    unsigned in_w, out_w;
    bool line;
  };
  // 200 to 20 has step 10, so its last position is 190 and 192 columns are needed, over 128. 150
  // to 20 ends at 142.5 and needs 144, over 96. The other two read few enough columns but produce
  // one output column too many.
  const Case cases[] = {{true, 200, 20, true}, {true, 40, 33, false}, {false, 150, 20, true}, {false, 60, 97, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in_w);
    Axis w = axis(c.in_w, c.out_w);
    w.in_needed = 10;  // understated: the op computes what it reads itself
    const Axis h = axis(3, 5);
    const int32_t batch[8] = {1, 1, 0, 0, 0, 0, 1, 0};
    const auto hw = words(h), ww = words(w);
    zp_test::LogCapture log(1);
    // Codes are widened to int so that one comparison serves both element types.
    std::vector<int> got, want;
    if (c.b8) {
      auto& in = filled<QUint8CroutonTensor>(1, 3, c.in_w, 32, value8);
      auto& out = ts.make<QUint8CroutonTensor>({1, 5, c.out_w, 32});
      auto& gen = ts.make<QUint8CroutonTensor>({1, 5, c.out_w, 32});
      ASSERT_EQ(resize_bilinear_slice_qu8_impl(out, in, record(h), record(w), false, 0, 0), 0);
      ASSERT_EQ(resize_bilinear_general(gen, in, batch, hw.data(), ww.data()), 0);
      for (auto v : elements(out)) got.push_back(v);
      for (auto v : elements(gen)) want.push_back(v);
    } else {
      auto& in = filled<QUint16CroutonTensor>(1, 3, c.in_w, 32, value16);
      auto& out = ts.make<QUint16CroutonTensor>({1, 5, c.out_w, 32});
      auto& gen = ts.make<QUint16CroutonTensor>({1, 5, c.out_w, 32});
      ASSERT_EQ(resize_bilinear_slice_qu16_impl(out, in, record(h), record(w), false, 0, 0), 0);
      ASSERT_EQ(resize_bilinear_general(gen, in, batch, hw.data(), ww.data()), 0);
      for (auto v : elements(out)) got.push_back(v);
      for (auto v : elements(gen)) want.push_back(v);
    }
    EXPECT_EQ(got, want);
    const std::string line = std::string(c.b8 ? ":1168" : ":1325") +
                             "::ERROR:!! unsupported resize_bilinear- input slice width is > " + (c.b8 ? "128" : "96") +
                             " columns";
    // The error line belongs to input slices that are too wide. Too many output columns lead to
    // the same fallback without it.
    EXPECT_EQ(log.contains(line), c.line);
  }
}

TEST_F(ResizeBilinear, RequantizationIsSkippedInsideTheWindowOnly) {
  const Geometry g = geometries()[0];
  for (float step : {1.004f, 1.005f}) {
    SCOPED_TRACE(step);
    auto& in = filled<QUint8CroutonTensor>(1, g.H, g.W, g.D, value8, 4, step);
    auto& out = ts.make<QUint8CroutonTensor>({1, g.h.out, g.w.out, g.D}, 4, 1.0f);
    const auto q = requant_params(4, step, 4, 1.0f);
    // 1.0045 merely separates the two steps of the loop; the window's real end lies somewhere
    // between them.
    EXPECT_EQ(q.need, step > 1.0045f);
    // The caller decides about requantization: the op gets the flag together with both words, and
    // with the flag false the plain resized codes are expected although the words are set.
    ASSERT_EQ(resize_bilinear_slice_qu8_impl(out, in, record(g.h), record(g.w), q.need, q.scale_word,
                                             q.offsets_word),
              0);
    const auto plain = model8(value8, 1, g.H, g.W, g.D, g.h, g.w);
    // The order is resize first, requantize second. Requantizing the input before blending would
    // round at another point and give other codes.
    const auto want = q.need ? requantized8(plain, q.scale_word, q.offsets_word) : plain;
    EXPECT_EQ(elements(out), want);
    // Confirms that the step changes at least one code, so the comparison above can really detect
    // a missing requantization.
    EXPECT_EQ(want != plain, q.need);
  }
  // The 16-bit case changes both offset and ratio: code 300 becomes (300 - 100) x 0.5 + 90 = 190.
  auto& in = filled<QUint16CroutonTensor>(1, g.H, g.W, g.D, value16, 100, 0.5f);
  auto& out = ts.make<QUint16CroutonTensor>({1, g.h.out, g.w.out, g.D}, 90, 1.0f);
  const auto q = requant_params(100, 0.5f, 90, 1.0f);
  ASSERT_TRUE(q.need);
  ASSERT_EQ(resize_bilinear_slice_qu16_impl(out, in, record(g.h), record(g.w), true, q.scale_word, q.offsets_word), 0);
  EXPECT_EQ(elements(out), requantized16(model16(value16, 1, g.H, g.W, g.D, g.h, g.w), q.scale_word, q.offsets_word));
}

TEST_F(ResizeBilinear, AllMaximalCodesStayMaximal) {
  // The column and row weights multiply to a little less than 2^23, so a maximal code survives
  // through rounding alone: 255 x 8388480 gives 32640 after the first stage, and (32640 + 64) >> 7
  // is 255.
  auto& in = filled<QUint8CroutonTensor>(2, 5, 7, 32, [](unsigned, unsigned, unsigned, unsigned) { return 255; });
  auto& out = ts.make<QUint8CroutonTensor>({2, 9, 13, 32});
  ASSERT_EQ(resize_bilinear_slice_qu8_impl(out, in, record(axis(5, 9, true)), record(axis(7, 13, true)), false, 0, 0),
            0);
  for (auto v : elements(out)) ASSERT_EQ(v, 255);
}

// An output smaller than the slice or a record too short: 1, nothing written.
TEST_F(ResizeBilinear, WrongOutputsAndShortRecordsAreRefused) {
  struct Case {
    const char* name;
    unsigned oh, ow, words;
  };
  // The slice is 5 rows by 12 columns, so the first two outputs lack one column and one row. The
  // third output fits, but its width record ends before in_needed.
  const Case cases[] = {{"short output", 5, 11, 8}, {"short rows", 4, 12, 8}, {"width record of 6", 5, 12, 6}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled<QUint8CroutonTensor>(1, 3, 6, 32, value8);
    auto& out = ts.make<QUint8CroutonTensor>({1, c.oh, c.ow, 32});
    for (unsigned y = 0; y < c.oh; ++y)
      for (unsigned x = 0; x < c.ow; ++x)
        for (unsigned d = 0; d < 32; ++d) at(out, 0, y, x, d) = 0x3C;
    auto& wr = ts.make<Int32Tensor>({1, 1, 1, c.words});
    const auto w = words(axis(6, 12));
    // Copies as many words as the record has room for, which leaves out words 6 and 7 in the short
    // case.
    for (unsigned i = 0; i < c.words; ++i) at(wr, 0, 0, 0, i) = w[i];
    zp_test::LogCapture log(1);
    EXPECT_EQ(resize_bilinear_slice_qu8_impl(out, in, record(axis(3, 5)), wr, false, 0, 0), 1);
    EXPECT_TRUE(log.contains("::ERROR:resize_bilinear: "));
    for (auto v : elements(out)) ASSERT_EQ(v, 0x3C);
  }
}

// A prepared output keeps its shape: one larger than the slice on some axis
// takes the slice at its own addressing (the integer steps of each tile
// path, the float steps of the reference) and keeps every other element.
TEST_F(ResizeBilinear, OutputsLargerThanTheSliceTakeItAtTheirOwnAddressing) {
  struct Case {
    const char* name;
    unsigned B, H, W, D;
    Axis h, w;
    unsigned ob, oh, ow, od;  // the output's shape, at least the slice's
  };
  Axis sl = axis(9, 14);
  sl.offset = fix(2.25);
  sl.out = 9;
  // The first three cases enlarge one axis each and the last enlarges four, so a mistake in
  // stepping over the output's own rows, columns, channels or batches can be told apart.
  const Case cases[] = {
      {"taller", 1, 5, 6, 32, axis(5, 10), axis(6, 12), 1, 13, 12, 32},
      {"wider", 2, 5, 6, 40, axis(5, 10, true), axis(6, 12, true), 2, 10, 17, 40},
      {"deeper", 1, 7, 7, 33, axis(7, 3, true), axis(7, 3), 1, 3, 3, 70},
      {"every axis", 1, 9, 9, 32, sl, sl, 3, 12, 11, 36},
  };
  // ob is the number of batches that should be written: the input's batch count for the tile paths
  // and 1 for the general path.
  auto check = [](auto& out, Case const& c, unsigned ob, auto const& want, uint32_t paint) {
    const auto e = out.get_dims_4d();
    ASSERT_EQ((std::vector<unsigned>{e[0], e[1], e[2], e[3]}), (std::vector<unsigned>{c.ob, c.oh, c.ow, c.od}));
    size_t k = 0;
    for (unsigned b = 0; b < c.ob; ++b)
      for (unsigned y = 0; y < c.oh; ++y)
        for (unsigned x = 0; x < c.ow; ++x)
          for (unsigned d = 0; d < c.od; ++d) {
            const uint32_t got = uint32_t(at(out, b, y, x, d));
            if (b < ob && y < c.h.out && x < c.w.out && d < c.D) {
              // k advances inside the slice alone, so want must be in batch, row, column, channel
              // order and hold just the slice's elements.
              ASSERT_EQ(got, uint32_t(want[k++])) << b << "," << y << "," << x << "," << d;
            } else {
              ASSERT_EQ(got, paint) << b << "," << y << "," << x << "," << d;
            }
          }
  };
  // The return type is spelled out because a lambda would otherwise return the tensor by value,
  // and the op would then write to a copy.
  auto painted = [&]<class T>(Case const& c, uint32_t paint, int32_t off, float step) -> T& {
    auto& t = ts.make<T>({c.ob, c.oh, c.ow, c.od}, off, step);
    for (unsigned b = 0; b < c.ob; ++b)
      for (unsigned y = 0; y < c.oh; ++y)
        for (unsigned x = 0; x < c.ow; ++x)
          for (unsigned d = 0; d < c.od; ++d) at(t, b, y, x, d) = typename T::element_type(paint);
    return t;
  };
  zp_test::LogCapture log(0);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want8 = model8(value8, c.B, c.H, c.W, c.D, c.h, c.w);
    const auto want16 = model16(value16, c.B, c.H, c.W, c.D, c.h, c.w);
    // One tile path on one layout: codes from `value`, the output painted.
    auto run = [&]<class T>(const char* what, bool b8, uint32_t paint) {
      SCOPED_TRACE(what);
      auto& in = filled<T>(c.B, c.H, c.W, c.D, b8 ? value8 : value16, b8 ? 5 : 300, b8 ? 0.5f : 0.01f);
      auto& out = painted.template operator()<T>(c, paint, b8 ? 5 : 300, b8 ? 0.5f : 0.01f);
      // Both implementations have the same signature, which lets one pointer choose between them
      // at run time.
      auto* impl = b8 ? &resize_bilinear_slice_qu8_impl : &resize_bilinear_slice_qu16_impl;
      ASSERT_EQ(impl(out, in, record(c.h), record(c.w), false, 0, 0), 0);
      if (b8) check(out, c, c.B, want8, paint);
      else check(out, c, c.B, want16, paint);
    };
    run.template operator()<QuantUint8Tensor>("8-bit flat", true, 0x3C);
    run.template operator()<QUint8CroutonTensor>("8-bit crouton", true, 0x3C);
    // The 16-bit paint has two different bytes, so an element of which just one byte was
    // overwritten is noticed as well.
    run.template operator()<QuantUint16Tensor_TCM>("16-bit flat", false, 0xA55A);
    run.template operator()<QUint16CroutonTensor>("16-bit crouton", false, 0xA55A);
    // The reference: batch 0 by the float steps, coded by the output.
    auto& in = filled<QUint8CroutonTensor>(c.B, c.H, c.W, c.D, value8, 5, 0.5f);
    auto& out = painted.template operator()<QUint8CroutonTensor>(c, 0x3C, 9, 0.75f);
    const int32_t batch[8] = {1, 1, 0, 0, 0, 0, 1, 0};
    const auto hw = words(c.h), ww = words(c.w);
    ASSERT_EQ(resize_bilinear_general(out, in, batch, hw.data(), ww.data()), 0);
    auto real = [](unsigned b, unsigned h, unsigned w, unsigned d) { return float(value8(b, h, w, d) - 5) * 0.5f; };
    std::vector<int> want;
    for (float f : model_float(real, c.H, c.W, c.D, c.h, c.w))
      want.push_back(int(std::clamp(std::nearbyint(std::fma(f, 1 / 0.75f, 9.0f)), 0.0f, 255.0f)));
    // The last argument but two is 1 because the reference fills one batch; in the cases with more
    // output batches the rest must keep the paint.
    check(out, c, 1, want, 0x3C);
  }
  // Checked once after the loop, over the log of all the cases: an output larger than the slice
  // must not be reported as unfit.
  EXPECT_FALSE(log.contains("cannot take"));
}

// ---- registrations and graphs ----

TEST(ResizeBilinearRegistration, TheSignaturesAndTheirCodes) {
  // The map is read right afterwards, so the registration has to happen first.
  trisk::register_builtin_ops();
  auto& ops = trisk::op_deserializer_map();
  for (std::string sig :
       {"ResizeBilinear_slice@t*2.fi*2", "ResizeBilinear_slice@fB*2.fi*2", "ResizeBilinear_slice.tcm@FB*2.fi*2",
        "ResizeBilinear_slice@cB*2.fi*2", "ResizeBilinear_slice.tcm@CB*2.fi*2", "ResizeBilinear_slice@fH*2.fi*2",
        "ResizeBilinear_slice.tcm@FH*2.fi*2", "ResizeBilinear_slice@cH*2.fi*2", "ResizeBilinear_slice.tcm@CH*2.fi*2"}) {
    auto it = ops.find(sig);
    // Stops the test on a missing signature, since the next line dereferences the iterator.
    ASSERT_NE(it, ops.end()) << sig;
    EXPECT_EQ(it->second.fn.code, 0x62u) << sig;
  }
}

ops_int_test::OpTensor record_const(Axis const& a) {
  // The graph counterpart of the fixture's record method: the same eight words as bytes of a
  // constant tensor.
  const auto w = words(a);
  ops_int_test::OpTensor t = ops_int_test::tensor("fi", {1, 1, 1, 8}, ops_int_test::bytes_of(w));
  t.constant = true;
  return t;
}

TEST(ResizeBilinearInterface, EverySignatureRunsFromASerializedGraph) {
  ops_int_test::OpRunner runner;
  // Enlarging 3 to 6 with half-pixel centres starts at -0.25 and covers the clamped first row,
  // while 5 to 9 gives column fractions that aren't simple halves.
  const Axis h = axis(3, 6, true), w = axis(5, 9);
  const std::vector<std::pair<std::string, std::string>> sigs = {
      {"ResizeBilinear_slice@t*2.fi*2", "fB"},      {"ResizeBilinear_slice@fB*2.fi*2", "fB"},
      {"ResizeBilinear_slice.tcm@FB*2.fi*2", "FB"}, {"ResizeBilinear_slice@cB*2.fi*2", "cB"},
      {"ResizeBilinear_slice.tcm@CB*2.fi*2", "CB"}, {"ResizeBilinear_slice@fH*2.fi*2", "fH"},
      {"ResizeBilinear_slice.tcm@FH*2.fi*2", "FH"}, {"ResizeBilinear_slice@cH*2.fi*2", "cH"},
      {"ResizeBilinear_slice.tcm@CH*2.fi*2", "CH"},
  };
  for (auto const& [sig, tag] : sigs) {
    SCOPED_TRACE(sig);
    const bool b16 = tag.back() == 'H';
    // The signature with @t is checked against the float model and the others against the integer
    // ones, so the expected path depends on the signature and not on the tensor tag. The .tcm
    // names don't match, as their t comes before the @ sign.
    const bool ref = sig.find("@t") != std::string::npos;
    std::vector<uint8_t> in_bytes, want;
    auto put = [&](std::vector<uint8_t>& v, int32_t x) {
      v.push_back(uint8_t(x));
      if (b16) v.push_back(uint8_t(x >> 8));
    };
    for (uint32_t y = 0; y < 3; ++y)
      for (uint32_t x = 0; x < 5; ++x)
        for (uint32_t d = 0; d < 32; ++d) put(in_bytes, b16 ? value16(0, y, x, d) : value8(0, y, x, d));
    if (ref) {
      auto real = [](unsigned b, unsigned y, unsigned x, unsigned d) { return float(value8(b, y, x, d) - 7) * 0.25f; };
      for (float f : model_float(real, 3, 5, 32, h, w))
        put(want, int32_t(std::clamp(std::nearbyint(std::fma(f, 4.0f, 7.0f)), 0.0f, 255.0f)));
    } else if (b16) {
      for (uint16_t v : model16(value16, 1, 3, 5, 32, h, w)) put(want, v);
    } else {
      for (uint8_t v : model8(value8, 1, 3, 5, 32, h, w)) put(want, v);
    }
    // Input and output use the same offset and step, so the op has nothing to requantize and the
    // plain model codes are expected.
    auto in = ops_int_test::tensor(tag, {1, 3, 5, 32}, in_bytes, 7, 0.25f);
    auto r = runner.run(sig, {in, record_const(h), record_const(w)}, ops_int_test::out_of(tag, {1, 6, 9, 32}, 7, 0.25f));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    // Compared after a successful load and run, so a failure in either isn't followed by a
    // meaningless list of differences.
    if (r.load == 0 && r.status == 0) {
      EXPECT_EQ(r.elements, want);
    }
  }
}

}  // namespace
}  // namespace resize_bilinear_test

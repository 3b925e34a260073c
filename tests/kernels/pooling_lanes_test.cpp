// The windowed max and average kernels on whole slots against their former
// element-by-element form (kept here as the model, on the same block walk):
// 8 and 16 bits, window shapes, strides, paddings, origin codes and slices,
// depths with partial chunks, extents off the block grid, inputs of few
// values (ties) and words whose requantization saturates at both ends. Every
// byte of every output block must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <random>
#include <vector>

#include "kernels/crouton_walk.h"
#include "pooling_kernels.h"
#include "tests/kernels/crouton_fixture.h"
#include "tests/support/graph_fuzz.h"

namespace kernels_test {
namespace pooling_lanes_test {
namespace {

namespace model {

using sarn::kDepthChunk;

// A view of a tensor in logical rows and columns. R0 and C0 say how far into the block table
// logical (0, 0) lies, and row_min is below zero when real rows sit above it. at() passes a
// negative row as a wrapped uint32_t and relies on R0 to bring it back: row -1 with R0 = 8 is row
// 7.
struct Plane {
  CroutonBatchDesc d;
  sarn::CroutonGeom g;
  uint32_t R0 = 0, C0 = 0;
  int32_t row_min = 0;
  int32_t H = 0, W = 0;
  uint8_t* at(int32_t r, int32_t c, uint32_t ch) const {
    return sarn::CroutonRegion{&d, g, R0, C0}.at(uint32_t(r), uint32_t(c), ch);
  }
  // Rows may go as low as row_min but columns no lower than 0, so left padding never contributes,
  // while top padding can when a slice has rows above it.
  bool inside(int32_t r, int32_t c) const { return r >= row_min && r < H && c >= 0 && c < W; }
};

Plane plane_of(const CroutonBatchDesc* d, uint32_t elem) {
  Plane p{*d, sarn::CroutonGeom::of(elem), 0, 0, 0, 0, 0};
  p.H = int32_t(d->height);
  p.W = int32_t(d->width);
  return p;
}

// For a slice with top padding, steps back one block row, 4 * row_blocks table entries, and sets
// R0 to make up for it, so logical row 0 stays put and rows -pt to -1 become readable. The caller
// must have real blocks there. The caller's descriptor is unchanged, since p holds a copy.
Plane padded_input(const CroutonBatchDesc* d, uint32_t elem, int32_t pt, int32_t first_row) {
  Plane p = plane_of(d, elem);
  if (first_row != 0 && pt > 0) {
    p.d.blocks -= 4 * d->row_blocks;
    p.R0 = sarn::kBlockRows;
    p.row_min = -pt;
  }
  return p;
}

// Window height and width, strides down and across, then top and left padding. Position (i, j) of
// output (y, x) is input row y * sh - pt + i, column x * sw - pl + j.
struct Window {
  int32_t wh, ww, sh, sw, pt, pl;
};

// The code packs an origin within a block: three row bits above three column bits for bytes, above
// two for 16-bit elements. A nonzero row origin r0 becomes top padding 8 - r0 and moves the view
// one block down, and columns work alike. Code 63 on bytes gives r0 = 7 and pt = 1; code 18 on
// 16-bit elements gives r0 = 4 and pt = 4. The padding in w is overwritten.
Plane coded_input(const CroutonBatchDesc* d, uint32_t elem, uint32_t code, Window& w) {
  Plane p = plane_of(d, elem);
  const uint32_t cols = sarn::crouton_block_columns(elem);
  const int32_t r0 = int32_t(elem == 1 ? (code >> 3) & 7 : (code >> 2) & 7);
  const int32_t c0 = int32_t(elem == 1 ? code & 7 : code & 3);
  w.pt = r0 ? 8 - r0 : 0;
  w.pl = c0 ? int32_t(cols) - c0 : 0;
  p.R0 = r0 ? 8 : 0;
  p.C0 = c0 ? cols : 0;
  return p;
}

uint32_t chunks_of(const CroutonBatchDesc* d) { return (d->depth + kDepthChunk - 1) / kDepthChunk; }

// Visits the valid elements of chunks c_first up to c_end and hands f the address with y, x and
// the channel. Depth 37 gives chunk 1 five lanes, since min(32, 37 - 32) = 5; the other 27 are not
// touched. c_end must not pass the depth's chunk count, or the unsigned subtraction wraps.
template <typename F>
void for_each_output(const CroutonBatchDesc* out, uint32_t elem, uint32_t c_first, uint32_t c_end, F&& f) {
  const Plane o = plane_of(out, elem);
  for (uint32_t chunk = c_first; chunk < c_end; ++chunk) {
    const uint32_t lanes = std::min<uint32_t>(kDepthChunk, out->depth - chunk * kDepthChunk);
    for (int32_t y = 0; y < o.H; ++y)
      for (int32_t x = 0; x < o.W; ++x)
        for (uint32_t k = 0; k < lanes; ++k) f(o.at(y, x, chunk * kDepthChunk + k), y, x, chunk * kDepthChunk + k);
  }
}

template <typename T>
T load(const uint8_t* p) {
  return sarn::load_scalar<T>(p);
}

// Rescales m, which is meant for a window of smallest positions, to one of count positions. The
// ratio is a 16-bit fraction rounded half up, and the product rounds half to even. For m = 0x4000,
// smallest 4, count 9: r = 524297 / 18 = 29127, m * r / 65536 = 7281.75, result 7282. A count
// below smallest gives more than m, which can pass 16 bits, hence the wide return type.
int64_t count_multiplier(uint32_t m, uint32_t smallest, uint32_t count) {
  // Zero for smallest means one multiplier serves every window size. An empty window has a sum of
  // 0 and must not reach the division by count.
  if (smallest == 0 || count == smallest || count == 0) return m;
  const uint64_t r = (uint64_t{65536} * smallest * 2 + count) / (uint64_t{2} * count);
  const uint64_t p = uint64_t{m} * r;
  uint64_t q = p >> 16;
  const uint64_t rem = p & 0xFFFF;
  if (rem > 0x8000 || (rem == 0x8000 && (q & 1))) ++q;
  return int64_t(q);
}

// The offset is scaled by 2^s and added before the final shift, so that shift rounds the combined
// value. Bytes go through 16-bit intermediates and 16-bit elements through 32-bit ones, and each
// intermediate saturates, so folding the steps together would change results at the ends.
template <typename T>
void store_average(uint8_t* dst, int32_t sum, int64_t m, uint32_t s, int64_t o) {
  if constexpr (sizeof(T) == 1) {
    const int16_t y16 = sarn::q15_product<int16_t>(sum, m);
    const int16_t x16 = sarn::saturate<int16_t>(int64_t{y16} + o * (int64_t{1} << s));
    *dst = sarn::rounding_shift<uint8_t>(x16, s);
  } else {
    // 0x4000 is half of 2^15, so ties go up: sum = 3, m = 0x4000 gives 65536 >> 15 = 2, and sum =
    // -3 gives -1.
    const int32_t y32 = sarn::saturate<int32_t>((int64_t{sum} * m + 0x4000) >> 15);
    const int32_t x32 = sarn::saturate<int32_t>(int64_t{y32} + o * (int64_t{1} << s));
    sarn::store_scalar<uint16_t>(dst, sarn::rounding_shift<uint16_t>(x32, s));
  }
}

// Sums the window positions that lie inside the input, each less the input offset and shifted left
// by the preshift, and counts them. The count then sets the multiplier, so a border window is
// averaged over the positions it really covers.
template <typename T>
void avg_windowed(const CroutonBatchDesc* out, const Plane& in, Window w, uint32_t zw, uint32_t mw, uint32_t smallest,
                  uint32_t c_first, uint32_t c_end) {
  const int32_t z = sizeof(T) == 1 ? int32_t(zw & 0xFF) : sarn::offset_word_input(zw);
  const int64_t o = sarn::offset_word_output(zw);
  const uint32_t m = sarn::scale_word_multiplier(mw), s = sarn::scale_word_shift(mw), k = sarn::scale_word_preshift(mw);
  for_each_output(out, sizeof(T), c_first, c_end, [&](uint8_t* dst, int32_t y, int32_t x, uint32_t ch) {
    int32_t sum = 0;
    uint32_t count = 0;
    for (int32_t i = 0; i < w.wh; ++i) {
      const int32_t r = y * w.sh - w.pt + i;
      for (int32_t j = 0; j < w.ww; ++j) {
        const int32_t c = x * w.sw - w.pl + j;
        if (!in.inside(r, c)) continue;
        // Two's complement, as the kernel always summed (large preshifts wrap).
        sum = int32_t(uint32_t(sum) + (uint32_t(int32_t(load<T>(in.at(r, c, ch))) - z) << k));
        ++count;
      }
    }
    // For bytes the 32-bit sum is cut to its low 16 bits first, wrapping and not saturating: 40000
    // goes on as -25536.
    store_average<T>(dst, sizeof(T) == 1 ? int16_t(sum) : sum, count_multiplier(m, smallest, count), s, o);
  });
}

// Runs the model for a kernel with a built-in window. With one_chunk set just the first 32
// channels are computed, and min(1u, chunks) keeps a depth of 0 at no chunks.
template <typename T>
void avg_fixed(const CroutonBatchDesc* out, const CroutonBatchDesc* in, Window w, uint32_t zw, uint32_t mw,
               uint32_t smallest, int32_t first_row, bool one_chunk) {
  const Plane p = padded_input(in, sizeof(T), w.pt, first_row);
  avg_windowed<T>(out, p, w, zw, mw, smallest, 0, one_chunk ? std::min(1u, chunks_of(out)) : chunks_of(out));
}

// Takes the maximum over the inside positions and requantizes it unless plain is set. mx starts at
// 0, the lowest unsigned code, so a window with no inside position yields 0 before requantization.
template <typename T>
void max_windowed(const CroutonBatchDesc* out, const Plane& in, Window w, uint32_t zw, uint32_t mw, bool plain,
                  uint32_t c_first, uint32_t c_end) {
  // For bytes the input offset is the low 8 bits of zw, so 0x1234 counts as 0x34; the output
  // offset still comes from the high half.
  const uint32_t zword = sizeof(T) == 1 ? sarn::pack_offset_word(zw & 0xFF, zw >> 16) : zw;
  for_each_output(out, sizeof(T), c_first, c_end, [&](uint8_t* dst, int32_t y, int32_t x, uint32_t ch) {
    T mx = 0;
    for (int32_t i = 0; i < w.wh; ++i) {
      const int32_t r = y * w.sh - w.pt + i;
      for (int32_t j = 0; j < w.ww; ++j) {
        const int32_t c = x * w.sw - w.pl + j;
        if (in.inside(r, c)) mx = std::max(mx, load<T>(in.at(r, c, ch)));
      }
    }
    T v = mx;
    if (!plain) {
      if constexpr (sizeof(T) == 1) v = sarn::requantize<uint8_t, int16_t>(mx, mw, zword);
      else v = sarn::requantize<uint16_t, int32_t>(mx, mw, zword);
    }
    sarn::store_scalar<T>(dst, v);
  });
}

// w is this function's own copy, so coded_input can fill in its padding from the code; padding
// passed by the caller has no effect.
template <typename T>
void max_all(const CroutonBatchDesc* out, const CroutonBatchDesc* in, Window w, uint32_t zw, uint32_t mw, uint32_t code,
             bool plain) {
  const Plane p = coded_input(in, sizeof(T), code, w);
  max_windowed<T>(out, p, w, zw, mw, plain, 0, chunks_of(out));
}

}  // namespace model

// Every byte of every block of two outputs of one shape.
void expect_same_blocks(Crouton const& got, Crouton const& want, uint32_t n, const char* what) {
  // Whole 2048-byte blocks are compared, lanes past the depth and rows past the height included,
  // so got and want must start with the same contents; the tests build each pair with the same
  // last constructor argument. ASSERT_EQ returns from this helper alone, which is why callers
  // check HasFatalFailure.
  for (uint32_t i = 0; i < n; ++i) {
    const auto* a = reinterpret_cast<const uint8_t*>(uintptr_t(got.table()[i]));
    const auto* b = reinterpret_cast<const uint8_t*>(uintptr_t(want.table()[i]));
    ASSERT_EQ(std::memcmp(a, b, 2048), 0) << what << ": block " << i;
  }
}

// Few input values (many ties), or any.
void fill(Crouton& t, std::mt19937& rng, bool few) {
  for (uint32_t i = 0; i < t.batch_entries(); ++i) {
    uint8_t* blk = reinterpret_cast<uint8_t*>(uintptr_t(t.table()[i]));
    // The few bytes are 0x00, 0x7F and 0xFE. Bytes beyond the valid extents are filled too, so a
    // kernel that reads there can be caught by its result.
    for (uint32_t k = 0; k < 2048; ++k) blk[k] = uint8_t(few ? (rng() % 3) * 0x7F : rng());
  }
}

// zw holds the input offset in its low half and the output offset in its high half; mw holds the
// multiplier in its low half, the final shift in bits 16 to 23 and the preshift in bits 24 to 31.
struct WordsCase {
  uint32_t zw, mw;
};
// Ordinary words; a large multiplier, preshift and output offset (saturates
// high); a large input offset with no output offset (saturates low).
const WordsCase kWords[] = {{17u | 90u << 16, 0x5A5Au | 3u << 16 | 1u << 24},
                            {3u | 250u << 16, 0x7FFFu | 0u << 16 | 6u << 24},
                            {240u | 0u << 16, 0x4000u | 1u << 16 | 2u << 24},
                            {0x1234u | 0x8000u << 16, 0x6000u | 9u << 16 | 3u << 24},
                            {0xFFFFu | 0xFFFFu << 16, 0xFFFFu | 47u << 16 | 15u << 24},
                            {5u | 40000u << 16, 0x4000u | 20u << 16 | 0u << 24},
                            {0x7777u | 0x7777u << 16, 0x7FFFu | 0u << 16 | 4u << 24},
                            {200u | 0u << 16, 0x5000u | 50u << 16 | 2u << 24}};

TEST(PoolingLanes, MaxEqualsTheElementForm) {
  std::mt19937 rng(1174);
  struct Shape {
    uint32_t h, w, d, n, m, sh, sw, code;
  } const shapes[] = {{9, 11, 37, 3, 3, 2, 2, 0},  {16, 16, 64, 3, 3, 1, 1, 63}, {7, 13, 1, 2, 2, 2, 2, 0},
                      {12, 10, 100, 5, 5, 2, 2, 9}, {20, 9, 33, 7, 7, 3, 3, 0},   {5, 5, 31, 1, 4, 1, 2, 1},
                      {8, 24, 96, 2, 3, 4, 1, 18}};
  for (auto const& s : shapes)
    for (uint32_t elem : {1u, 2u})
      for (auto const& wc : kWords)
        for (bool plain : {false, true})
          for (bool few : {false, true}) {
            // Sixteen-bit codes have five bits: 63 becomes 31, which still means row origin 7,
            // with column origin 3.
            const uint32_t code = elem == 1 ? s.code & 63 : s.code & 31;
            // The tensor is 8 larger each way than the descriptor will claim below, because a
            // nonzero code starts reading one block further on.
            Crouton in(elem, 1, s.h + 8, s.w + 8, s.d, 3);
            fill(in, rng, few);
            // One output for each stride start inside the input: 9 rows with stride 2 give 5, and
            // the last 3-row window covers row 8 alone.
            const uint32_t oh = (s.h - 1) / s.sh + 1, ow = (s.w - 1) / s.sw + 1;
            Crouton got(elem, 1, oh, ow, s.d, 5), want(elem, 1, oh, ow, s.d, 5);
            CroutonBatchDesc di = in.desc(), dg = got.desc(), dw = want.desc();
            di.height = s.h;
            di.width = s.w;
            const model::Window w{int32_t(s.n), int32_t(s.m), int32_t(s.sh), int32_t(s.sw), 0, 0};
            if (plain && elem == 1) {
              maxpoolb2x2t_slice_stride4n_00(&dg, &di, int32_t(s.sh), int32_t(s.sw));
              model::max_all<uint8_t>(&dw, &di, {2, 2, int32_t(s.sh), int32_t(s.sw), 0, 0}, 0, 0, 0, true);
            } else if (plain) {
              // This kernel's window and stride are fixed while the output extents come from s, so
              // some outputs lie past the input: with height 5 and a stride of 1 in s, output row
              // 4 starts at input row 8 and its maximum is 0.
              maxpoolh2x1t_slice_stride2x1_00(&dg, &di);
              model::max_all<uint16_t>(&dw, &di, {2, 1, 2, 1, 0, 0}, 0, 0, 0, true);
            } else if (elem == 1) {
              maxpool_b_general(&dg, &di, 0, int32_t(s.n), int32_t(s.m), int32_t(s.sh), int32_t(s.sw), wc.zw, wc.mw,
                                code, nullptr);
              model::max_all<uint8_t>(&dw, &di, w, wc.zw, wc.mw, code, false);
            } else {
              maxpool_h_general(&dg, &di, 0, int32_t(s.n), int32_t(s.m), int32_t(s.sh), int32_t(s.sw), wc.zw, wc.mw,
                                code, nullptr);
              model::max_all<uint16_t>(&dw, &di, w, wc.zw, wc.mw, code, false);
            }
            expect_same_blocks(got, want, got.batch_entries(), "max");
            if (HasFatalFailure()) return;
          }
}

TEST(PoolingLanes, AverageEqualsTheElementForm) {
  std::mt19937 rng(1175);
  struct Shape {
    uint32_t h, w, d;
  } const shapes[] = {{9, 11, 37}, {16, 16, 64}, {7, 13, 1}, {12, 10, 100}, {5, 20, 33}};
  using K = void (*)(const CroutonBatchDesc*, const CroutonBatchDesc*, uint32_t, uint32_t, int32_t);
  // Pairs a kernel with the window the model has to use. smallest is the position count at which
  // the multiplier applies unscaled, and one_chunk marks kernels expected to write the first 32
  // channels alone.
  struct Kernel {
    uint32_t elem;
    K run;
    model::Window w;
    uint32_t smallest;
    bool one_chunk;
  };
  // Here smallest is the count of a padded corner window: padding 1 leaves 2 x 2 = 4 of a 3x3
  // window, padding 0 above and 1 left leaves 3 x 2 = 6, and padding 2 leaves 3 x 3 = 9 of a 5x5
  // one.
  const Kernel kernels[] = {
      {1, avgpoolb3x3t_stride2_11, {3, 3, 2, 2, 1, 1}, 4, false},
      {1, avgpoolb3x3t_stride2_01, {3, 3, 2, 2, 0, 1}, 6, false},
      {1, avgpoolb5x5t_stride1_22, {5, 5, 1, 1, 2, 2}, 9, false},
      {1, avgpoolb5x5t_stride2_22, {5, 5, 2, 2, 2, 2}, 9, false},
      {1, avgpoolb3x3t_slice_stride1x1_11, {3, 3, 1, 1, 1, 1}, 4, true},
      {2, avgpoolh3x3t_slice_stride1x1_11, {3, 3, 1, 1, 1, 1}, 4, true},
  };
  for (auto const& s : shapes)
    for (auto const& kr : kernels)
      for (auto const& wc : kWords)
        for (bool few : {false, true})
          for (int32_t first_row : {0, 1}) {
            // A slice reads the block row above the descriptor's first.
            Crouton in(kr.elem, 1, s.h + 16, s.w + 8, s.d, 7);
            fill(in, rng, few);
            CroutonBatchDesc di = in.desc();
            // Moves the descriptor one block row down so that real rows exist above it;
            // padded_input steps back by the same amount. With first_row set, the top left 3x3
            // window with padding 1 covers 3 x 2 = 6 positions instead of 4.
            if (first_row) di.blocks += 4 * di.row_blocks;
            di.height = s.h;
            di.width = s.w;
            const uint32_t oh = (s.h - 1) / uint32_t(kr.w.sh) + 1, ow = (s.w - 1) / uint32_t(kr.w.sw) + 1;
            Crouton got(kr.elem, 1, oh, ow, s.d, 9), want(kr.elem, 1, oh, ow, s.d, 9);
            CroutonBatchDesc dg = got.desc(), dw = want.desc();
            kr.run(&dg, &di, wc.zw, wc.mw, first_row);
            if (kr.elem == 1) model::avg_fixed<uint8_t>(&dw, &di, kr.w, wc.zw, wc.mw, kr.smallest, first_row, kr.one_chunk);
            else model::avg_fixed<uint16_t>(&dw, &di, kr.w, wc.zw, wc.mw, kr.smallest, first_row, kr.one_chunk);
            expect_same_blocks(got, want, got.batch_entries(), "average");
            if (HasFatalFailure()) return;
          }
  // The fixed 16-bit and unpadded 8-bit forms without a slice.
  for (auto const& s : shapes)
    for (auto const& wc : kWords) {
      // Without padding the short windows are at the bottom and right: for 9x11 the last one
      // covers a single position, and count 1 against smallest 4 makes the multiplier 4 m.
      for (uint32_t elem : {1u, 2u}) {
        Crouton in(elem, 1, s.h + 8, s.w + 8, s.d, 11);
        fill(in, rng, false);
        CroutonBatchDesc di = in.desc();
        di.height = s.h;
        di.width = s.w;
        const uint32_t oh = (s.h - 1) / 2 + 1, ow = (s.w - 1) / 2 + 1;
        Crouton got(elem, 1, oh, ow, s.d, 13), want(elem, 1, oh, ow, s.d, 13);
        CroutonBatchDesc dg = got.desc(), dw = want.desc();
        if (elem == 1) {
          avgpoolb3x3t_stride2x2_00(&dg, &di, wc.zw, wc.mw);
          model::avg_fixed<uint8_t>(&dw, &di, {3, 3, 2, 2, 0, 0}, wc.zw, wc.mw, 4, 0, false);
        } else {
          avgpoolh3x3t_stride2x2_00(&dg, &di, wc.zw, wc.mw);
          model::avg_fixed<uint16_t>(&dw, &di, {3, 3, 2, 2, 0, 0}, wc.zw, wc.mw, 4, 0, false);
        }
        expect_same_blocks(got, want, got.batch_entries(), "average 3x3/2");
        if (HasFatalFailure()) return;
      }
    }
}

// The 16-bit stores at the ends of their double-lane form: shifts 0, 1, 31,
// 32, 45 and 46 (the last in lanes) and 47 (the scalar form), output offsets
// whose shifted term saturates, multipliers giving exact halves at the Q15
// and rounding steps, and both saturations; odd depths and the 2x2 form
// (one multiplier for every window) besides the 3x3 ones.
TEST(PoolingLanes, SixteenBitAverageStoresEqualTheElementForm) {
  std::mt19937 rng(1176);
  const WordsCase words[] = {{0x8000u | 0xFFFFu << 16, 0x7FFFu | 46u << 16 | 0u << 24},
                             {0xFFFFu | 0u << 16, 0xFFFFu | 46u << 16 | 15u << 24},
                             {0x0000u | 1u << 16, 0x0001u | 1u << 16 | 0u << 24},
                             {0x7FFFu | 0x10u << 16, 0x4000u | 0u << 16 | 0u << 24},
                             {12345u | 777u << 16, 0x5A5Au | 31u << 16 | 7u << 24},
                             {100u | 65535u << 16, 0x6000u | 32u << 16 | 2u << 24},
                             {0x8000u | 0x8000u << 16, 0x7FFFu | 45u << 16 | 15u << 24},
                             {0x0001u | 2u << 16, 0x1234u | 47u << 16 | 1u << 24},
                             {0x4000u | 3u << 16, 0x4000u | 2u << 16 | 1u << 24},
                             {0x0000u | 0u << 16, 0x8000u | 15u << 16 | 15u << 24}};
  struct Shape {
    uint32_t h, w, d;
  } const shapes[] = {{9, 11, 37}, {8, 8, 31}, {7, 13, 1}, {6, 10, 33}};
  for (auto const& s : shapes)
    for (auto const& wc : words)
      for (bool few : {false, true})
        for (int form = 0; form < 3; ++form) {
          Crouton in(2, 1, s.h + 16, s.w + 8, s.d, 15);
          fill(in, rng, few);
          CroutonBatchDesc di = in.desc();
          di.height = s.h;
          di.width = s.w;
          const uint32_t st = form == 2 ? 1 : 2;
          const uint32_t oh = (s.h - 1) / st + 1, ow = (s.w - 1) / st + 1;
          Crouton got(2, 1, oh, ow, s.d, 17), want(2, 1, oh, ow, s.d, 17);
          CroutonBatchDesc dg = got.desc(), dw = want.desc();
          if (form == 0) {
            avgpoolh3x3t_stride2x2_00(&dg, &di, wc.zw, wc.mw);
            model::avg_fixed<uint16_t>(&dw, &di, {3, 3, 2, 2, 0, 0}, wc.zw, wc.mw, 4, 0, false);
          } else if (form == 1) {
            avgpoolh2x2t_stride2_00(&dg, &di, wc.zw, wc.mw);
            // Smallest 0 leaves m unscaled even where an odd extent cuts the window short.
            model::avg_fixed<uint16_t>(&dw, &di, {2, 2, 2, 2, 0, 0}, wc.zw, wc.mw, 0, 0, false);
          } else {
            // first_row is 0, so rows above count as padding. The model computes one chunk here,
            // so at depths 37 and 33 the channels from 32 on must keep their starting bytes.
            avgpoolh3x3t_slice_stride1x1_11(&dg, &di, wc.zw, wc.mw, 0);
            model::avg_fixed<uint16_t>(&dw, &di, {3, 3, 1, 1, 1, 1}, wc.zw, wc.mw, 4, 0, true);
          }
          expect_same_blocks(got, want, got.batch_entries(), "16-bit average");
          if (HasFatalFailure()) return;
        }
}

// Every windowed average kernel, 8 and 16 bits, on random planes against the
// element form: heights and widths off the block grid, depths with partial
// chunks, output extents past the input (windows with few or no positions),
// slices, inputs of few values (ties at the rounding steps) and words drawn
// from their boundaries (multipliers at 2^14, 2^15 and 2^16 - 1, shifts of
// 0, 15, 16, 46 and up to 63, offsets at both ends), so both saturations and
// every multiplier size show up. Seed and iteration count: ZP_FUZZ_SEED,
// ZP_FUZZ_ITERATIONS (graph_fuzz.h).
TEST(PoolingLanes, FuzzAveragesAgainstTheElementForm) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1177u, 300);
  std::mt19937 rng(plan.seed);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  using K = void (*)(const CroutonBatchDesc*, const CroutonBatchDesc*, uint32_t, uint32_t, int32_t);
  // Adds a name for the trace, and sliced for kernels that take first_row. The four-argument
  // kernels are wrapped in lambdas that drop the last argument to fit K.
  struct Kernel {
    const char* name;
    uint32_t elem;
    K run;
    model::Window w;
    uint32_t smallest;
    bool sliced, one_chunk;
  };
  const Kernel kernels[] = {
      {"avgpoolb2x2t_stride2_00", 1, [](auto o, auto i, uint32_t z, uint32_t m, int32_t) { avgpoolb2x2t_stride2_00(o, i, z, m); },
       {2, 2, 2, 2, 0, 0}, 0, false, false},
      {"avgpoolb3x3t_stride2_11", 1, avgpoolb3x3t_stride2_11, {3, 3, 2, 2, 1, 1}, 4, true, false},
      {"avgpoolb3x3t_stride2_01", 1, avgpoolb3x3t_stride2_01, {3, 3, 2, 2, 0, 1}, 6, true, false},
      {"avgpoolb3x3t_stride2x2_00", 1, [](auto o, auto i, uint32_t z, uint32_t m, int32_t) { avgpoolb3x3t_stride2x2_00(o, i, z, m); },
       {3, 3, 2, 2, 0, 0}, 4, false, false},
      {"avgpoolb3x3t_slice_stride1x1_11", 1, avgpoolb3x3t_slice_stride1x1_11, {3, 3, 1, 1, 1, 1}, 4, true, true},
      {"avgpoolb3x3wt_slice_stride1_11", 1, avgpoolb3x3wt_slice_stride1_11, {3, 3, 1, 1, 1, 1}, 4, true, true},
      {"avgpoolb3x3wt_stride2_00", 1, [](auto o, auto i, uint32_t z, uint32_t m, int32_t) { avgpoolb3x3wt_stride2_00(o, i, z, m); },
       {3, 3, 2, 2, 0, 0}, 4, false, false},
      {"avgpoolb5x5t_stride1_22", 1, avgpoolb5x5t_stride1_22, {5, 5, 1, 1, 2, 2}, 9, true, false},
      {"avgpoolb5x5t_stride2_11", 1, avgpoolb5x5t_stride2_11, {5, 5, 2, 2, 1, 1}, 9, true, false},
      {"avgpoolb5x5t_stride2_22", 1, avgpoolb5x5t_stride2_22, {5, 5, 2, 2, 2, 2}, 9, true, false},
      {"avgpoolb8x8t_stride1_00", 1, [](auto o, auto i, uint32_t z, uint32_t m, int32_t) { avgpoolb8x8t_stride1_00(o, i, z, m); },
       {8, 8, 1, 1, 0, 0}, 0, false, false},
      {"avgpoolh2x2t_stride2_00", 2, [](auto o, auto i, uint32_t z, uint32_t m, int32_t) { avgpoolh2x2t_stride2_00(o, i, z, m); },
       {2, 2, 2, 2, 0, 0}, 0, false, false},
      {"avgpoolh3x3t_stride2x2_00", 2, [](auto o, auto i, uint32_t z, uint32_t m, int32_t) { avgpoolh3x3t_stride2x2_00(o, i, z, m); },
       {3, 3, 2, 2, 0, 0}, 4, false, false},
      {"avgpoolh3x3t_slice_stride1x1_11", 2, avgpoolh3x3t_slice_stride1x1_11, {3, 3, 1, 1, 1, 1}, 4, true, true},
  };
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto one_of = [&](std::initializer_list<uint32_t> v) { return v.begin()[pick(uint32_t(v.size()))]; };
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    const Kernel& kr = kernels[pick(std::size(kernels))];
    const uint32_t h = 1 + pick(19), w = 1 + pick(21), d = pick(4) == 0 ? one_of({1, 31, 32, 33, 64}) : 1 + pick(100);
    const int32_t first_row = kr.sliced && pick(2) ? 1 : 0;
    // Input offsets of the element width; output offsets 0, 1, the middle
    // and the top of the 16-bit field, any, or (mostly) one that leaves
    // 8-bit codes inside their range, where a rounding step shows.
    const uint32_t z_top = kr.elem == 1 ? 0xFF : 0xFFFF;
    const uint32_t z = pick(3) ? pick(z_top + 1) : one_of({0, 1, z_top});
    const uint32_t o_pick = pick(4);
    uint32_t o = o_pick == 0 ? one_of({0, 1, 0x7F, 0xFF, 0x8000, 0xFFFF})
                 : o_pick == 1 ? pick(0x10000)
                               : pick(kr.elem == 1 ? 300 : 0x10000);
    // Multipliers with many low zero bits make exact halves at the Q15 step,
    // small shifts let them reach the codes.
    const uint32_t m_pick = pick(3), s_pick = pick(3);
    // The last choice shifts an odd number left by 10 to 14, so the ten lowest bits are zero: 3 <<
    // 13 = 0x6000, and a sum of 2 then gives 2 * 0x6000 / 2^15 = 1.5, a tie.
    const uint32_t m = m_pick == 0   ? pick(0x10000)
                       : m_pick == 1 ? one_of({0, 1, 0x3FFF, 0x4000, 0x7FFF, 0x8000, 0x8001, 0xFFFF})
                                     : ((pick(64) | 1) << (10 + pick(5))) & 0xFFFF;
    uint32_t s = s_pick == 0   ? pick(4)
                 : s_pick == 1 ? pick(47)
                               : one_of({0, 1, 2, 7, 14, 15, 16, 17, 30, 31, 32, 45, 46, 47, 62, 63});
    // The element form's offset term o 2^s holds in 64 bits up to 46; past
    // that only o = 0 is in its range.
    if (s > 46) o = 0;
    // 31 is the ceiling, as the model shifts a uint32_t by k and a shift of 32 would be undefined.
    // Large values make the sums wrap.
    const uint32_t k = pick(3) ? pick(7) : one_of({0, 6, 7, 15, 16, 31});
    const uint32_t zw = z | o << 16, mw = m | s << 16 | k << 24;
    const bool few = pick(2);
    SCOPED_TRACE(::testing::Message() << "iteration " << it << ": " << kr.name << " " << h << "x" << w << "x" << d
                                      << " zw " << zw << " mw " << mw << " first_row " << first_row << " few " << few);
    // A slice reads the block row above the descriptor's first.
    Crouton in(kr.elem, 1, h + 16, w + 8, d, 19 + uint32_t(it));
    fill(in, rng, few);
    CroutonBatchDesc di = in.desc();
    if (first_row) di.blocks += 4 * di.row_blocks;
    di.height = h;
    di.width = w;
    // Output extents from one position to past the input's last window.
    const uint32_t oh = 1 + pick((h - 1) / uint32_t(kr.w.sh) + 2), ow = 1 + pick((w - 1) / uint32_t(kr.w.sw) + 2);
    // The extents go at most one output past the last stride start inside the input: h = 9 with
    // stride 2 allows 1 to 6 rows, and output row 5 starts at input row 10. An unpadded window
    // there is empty, so its result comes from the output offset alone.
    Crouton got(kr.elem, 1, oh, ow, d, 21), want(kr.elem, 1, oh, ow, d, 21);
    CroutonBatchDesc dg = got.desc(), dw = want.desc();
    kr.run(&dg, &di, zw, mw, first_row);
    if (kr.elem == 1) model::avg_fixed<uint8_t>(&dw, &di, kr.w, zw, mw, kr.smallest, first_row, kr.one_chunk);
    else model::avg_fixed<uint16_t>(&dw, &di, kr.w, zw, mw, kr.smallest, first_row, kr.one_chunk);
    expect_same_blocks(got, want, got.batch_entries(), "fuzzed average");
    if (HasFatalFailure()) return;
  }
}

// The max kernels on random planes against the element form: general
// windows and strides, every origin code, the fixed shapes, plain maxima,
// depths with partial chunks, output extents past the input (windows with
// few or no positions), inputs of few values, and words from their
// boundaries (shifts up to 47 and past it, preshifts up to 15 and past it).
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS.
TEST(PoolingLanes, FuzzMaximaAgainstTheElementForm) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1178u, 300);
  std::mt19937 rng(plan.seed);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto one_of = [&](std::initializer_list<uint32_t> v) { return v.begin()[pick(uint32_t(v.size()))]; };
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    const uint32_t elem = pick(3) ? 2 : 1;
    const uint32_t kind = pick(5);  // general, stride 1, fixed shape, 7x7/3, plain
    const uint32_t h = 1 + pick(19), w = 1 + pick(21), d = pick(4) == 0 ? one_of({1, 31, 32, 33, 64}) : 1 + pick(100);
    const uint32_t z_top = elem == 1 ? 0xFF : 0xFFFF;
    const uint32_t z = pick(3) ? pick(z_top + 1) : one_of({0, 1, z_top});
    const uint32_t o = pick(3) ? pick(0x10000) : one_of({0, 1, 0x7F, 0xFF, 0x8000, 0xFFFF});
    const uint32_t m = pick(2) ? pick(0x10000) : one_of({0, 1, 0x3FFF, 0x4000, 0x7FFF, 0x8000, 0xFFFF});
    const uint32_t s = pick(3) ? pick(20) : one_of({0, 1, 15, 16, 31, 46, 47, 48, 63});
    const uint32_t k = pick(3) ? pick(8) : one_of({0, 7, 15, 16, 31});
    const uint32_t zw = z | o << 16, mw = m | s << 16 | k << 24;
    const bool few = pick(2);
    // Braces evaluate their draws left to right, so a seed replays the same window. Padding is
    // left at 0, since max_all derives it from the code.
    model::Window win{int32_t(1 + pick(7)), int32_t(1 + pick(7)), int32_t(1 + pick(4)), int32_t(1 + pick(4)), 0, 0};
    uint32_t code = pick(elem == 1 ? 64 : 32);
    bool plain = false;
    if (kind == 1) win.sh = win.sw = 1;
    if (kind == 2) {
      // maxpool_*_special's shapes with the codes they take.
      const uint32_t f = pick(3);
      // f picks 3x3 with stride 2, 2x2 with stride 2, or the large shape, which is 5x5 with stride
      // 1 for bytes and 7x7 with stride 3 for 16 bits.
      const int32_t n = f == 0 ? 3 : f == 1 ? 2 : elem == 1 ? 5 : 7, st = f == 0 ? 2 : f == 1 ? 2 : elem == 1 ? 1 : 3;
      win = {n, n, st, st, 0, 0};
      // The all-ones code means top padding 1 for the 3x3 shape. Code 54 is 6 << 3 | 6, so the top
      // padding is 8 - 6 = 2, which centres the 5x5 window on its output row.
      code = f == 0 ? one_of({0, elem == 1 ? 63u : 31u}) : f == 2 && elem == 1 ? 54 : 0;
    }
    if (kind == 3) {
      // The byte form strides 1 down and 2 across, and its code 63 stands for top padding 1; the
      // 16-bit form has no padding.
      win = elem == 1 ? model::Window{3, 3, 1, 2, 0, 0} : model::Window{7, 7, 3, 3, 0, 0};
      code = elem == 1 ? 63 : 0;
    }
    if (kind == 4) {
      win = elem == 1 ? model::Window{2, 2, int32_t(1 + pick(4)), int32_t(1 + pick(4)), 0, 0} : model::Window{2, 1, 2, 1, 0, 0};
      code = 0;
      plain = true;
    }
    SCOPED_TRACE(::testing::Message() << "iteration " << it << ": elem " << elem << " kind " << kind << " " << h << "x"
                                      << w << "x" << d << " window " << win.wh << "x" << win.ww << "/" << win.sh << "x"
                                      << win.sw << " code " << code << " zw " << zw << " mw " << mw << " few " << few);
    Crouton in(elem, 1, h + 8, w + 8, d, 23 + uint32_t(it));
    fill(in, rng, few);
    CroutonBatchDesc di = in.desc();
    di.height = h;
    di.width = w;
    const uint32_t oh = 1 + pick((h - 1) / uint32_t(win.sh) + 2), ow = 1 + pick((w - 1) / uint32_t(win.sw) + 2);
    Crouton got(elem, 1, oh, ow, d, 25), want(elem, 1, oh, ow, d, 25);
    CroutonBatchDesc dg = got.desc(), dw = want.desc();
    // Several of these kernels take no window, stride or code, so the overrides above must already
    // describe their built-in shape in win and code for the model. The special kernels take one
    // size and one stride, which is why kind 2 draws square windows.
    if (kind == 4 && elem == 1) maxpoolb2x2t_slice_stride4n_00(&dg, &di, win.sh, win.sw);
    else if (kind == 4) maxpoolh2x1t_slice_stride2x1_00(&dg, &di);
    else if (kind == 3 && elem == 1) maxpoolb3x3t_stride1x2_11(&dg, &di, zw, mw);
    else if (kind == 3) maxpoolh7x7t_slice_stride3x3_00(&dg, &di, zw, mw);
    else if (kind == 2 && elem == 1) maxpool_b_special(&dg, &di, win.wh, win.sh, zw, mw, code);
    else if (kind == 2) maxpool_h_special(&dg, &di, win.wh, win.sh, zw, mw, code);
    else if (kind == 1 && elem == 1) maxpoolNxM_b_stride1(&dg, &di, 0, win.wh, win.ww, zw, mw, code, nullptr);
    else if (kind == 1) maxpoolNxM_h_stride1(&dg, &di, 0, win.wh, win.ww, zw, mw, code, nullptr);
    else if (elem == 1) maxpool_b_general(&dg, &di, 0, win.wh, win.ww, win.sh, win.sw, zw, mw, code, nullptr);
    else maxpool_h_general(&dg, &di, 0, win.wh, win.ww, win.sh, win.sw, zw, mw, code, nullptr);
    if (elem == 1) model::max_all<uint8_t>(&dw, &di, win, zw, mw, code, plain);
    else model::max_all<uint16_t>(&dw, &di, win, zw, mw, code, plain);
    expect_same_blocks(got, want, got.batch_entries(), "fuzzed maximum");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace pooling_lanes_test
}  // namespace kernels_test

/*
 * Checks the space-to-batch, batch-to-space, space-to-depth and depth-to-space kernels element by
 * element against plain loops. Each helper builds a source and a destination, records in the
 * destination what every position should hold by reading the source with the index formula, runs
 * the kernel on the two descriptors, destination first, and then compares. The kernel is passed in
 * as a callable, so one helper serves several element widths, block sizes and origin codes. The
 * short-depth kernels that read or write flat arrays are compared with a flat reference instead.
 * Some sizes are there because the kernel must leave the output alone; for these no expected
 * values are recorded.
 */
#include "space_depth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/kernels/crouton_fixture.h"

namespace space_depth_test {
namespace {

using kernels_test::Crouton;
using kernels_test::FlatOut;
using kernels_test::random_bytes;
using kernels_test::round_up;

// Value of element (h, w, c) of a source with valid extents, 0 outside them.
template <typename T>
T src_or_zero(const Crouton& s, int32_t h, int32_t w, uint32_t c, uint32_t sh, uint32_t sw) {
  // The indices are signed because a shifted column can fall left of the source: column 1 moved
  // two to the left is -1. The sign is tested first, since the casts below would turn -1 into a
  // huge unsigned value.
  if (h < 0 || w < 0 || uint32_t(h) >= sh || uint32_t(w) >= sw) return 0;
  return s.get<T>(0, uint32_t(h), uint32_t(w), c);
}

// Expects batch i * bw + j to hold the source elements at rows bh * h + i and columns bw * w + j.
// With 2x3 blocks, batch 5 is i = 1, j = 2, and its element (1, 1) comes from source row 3, column
// 5.
template <typename T>
void check_space_to_batch(uint32_t bh, uint32_t bw, uint32_t code, uint32_t oh, uint32_t ow, uint32_t d,
                          const std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*, int32_t)>& run) {
  const uint32_t e = sizeof(T);
  // The code packs the source origin as row and column, with three column bits for 8-bit elements
  // and two for 16-bit ones. Code 10 is row 1, column 2 for bytes; code 5 is row 1, column 1 for
  // halfwords. The lambda must hand the kernel the same code, or it reads from another origin.
  const uint32_t r0 = e == 1 ? code >> 3 : code >> 2, c0 = e == 1 ? code & 7 : code & 3;
  // The source is an exact multiple of the block, so every output position has a source element
  // and no zero fill is needed here.
  const uint32_t ih = oh * bh, iw = ow * bw;
  Crouton s(e, 1, ih, iw, d, bh * 100 + bw + code, r0, c0), t(e, bh * bw, oh, ow, d, bh * 7 + bw + code);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  // Channels run to the padded depth, so the padding channels are expected to be carried over from
  // the source and not cleared: depth 40 compares 64 channels.
  for (uint32_t i = 0; i < bh; ++i)
    for (uint32_t j = 0; j < bw; ++j)
      for (uint32_t h = 0; h < oh; ++h)
        for (uint32_t w = 0; w < ow; ++w)
          for (uint32_t c = 0; c < round_up(d, 32); ++c)
            t.expect<T>(i * bw + j, h, w, c, s.get<T>(0, bh * h + i, bw * w + j, c));
  // The distance argument is the batch size of t, because t is the side with several batches. The
  // way back below passes the same number although t is then the input.
  run(&td, &sd, int32_t(t.batch_entries()));
  EXPECT_CROUTON_OK(t, "space to batch " << bh << "x" << bw << " code " << code << " out " << oh << "x" << ow);

  // Batch to space restores the source (8-bit 2x2 and general, 16-bit 2x2).
  if (code == 0 && (e == 1 || (bh == 2 && bw == 2))) {
    // This destination has no origin, which is why only code 0 gets here. The input is the t just
    // written by the forward kernel, while the expected values come from s, so the pair together
    // must be the identity.
    Crouton back(e, 1, ih, iw, d, 4242 + bh);
    const CroutonBatchDesc bd = back.desc();
    for (uint32_t h = 0; h < ih; ++h)
      for (uint32_t w = 0; w < iw; ++w)
        for (uint32_t c = 0; c < round_up(d, 32); ++c) back.expect<T>(0, h, w, c, s.get<T>(0, h, w, c));
    // The order of the tests matters: 2x2 bytes have their own kernel, a width of 3 goes to the
    // Nx3 form, and the rest, such as 3x2 or 8x8, use the general one. Halfwords reach this line
    // only as 2x2.
    if (e == 2) batch2space2x2_h(&bd, &td, int32_t(t.batch_entries()));
    else if (bh == 2 && bw == 2) batch2space2x2_b(&bd, &td, int32_t(t.batch_entries()));
    else if (bw == 3) batch2spaceNx3_b(&bd, &td, 8, int32_t(t.batch_entries()), int32_t(bh), 3, 0);
    else batch2space_b(&bd, &td, 8, int32_t(t.batch_entries()), int32_t(bh), int32_t(bw), 0);
    EXPECT_CROUTON_OK(back, "batch to space " << bh << "x" << bw);
  }
}

TEST(SpaceToBatch, TwoByTwoWithAndWithoutOrigin) {
  // As row and column these origins are (0,0), (0,1), (0,4), (1,1) and (7,7).
  for (uint32_t code : {0u, 1u, 4u, 9u, 63u})
    check_space_to_batch<uint8_t>(2, 2, code, 5, 7, 40, [code](auto d, auto s, int32_t dist) {
      space2x2tobatch_b(d, s, dist, code);
    });
  // With two column bits these are (0,0), (0,1), (0,3), (1,2) and (7,3).
  for (uint32_t code : {0u, 1u, 3u, 6u, 31u})
    check_space_to_batch<uint16_t>(2, 2, code, 5, 3, 40, [code](auto d, auto s, int32_t dist) {
      space2x2tobatch_h(d, s, dist, code);
    });
}

TEST(SpaceToBatch, SquareSixteenBitBlocks) {
  using Fn = void (*)(const CroutonBatchDesc*, const CroutonBatchDesc*, int32_t);
  // Each block size is paired with its own fixed-origin kernel, so the code passed to the helper
  // must stay 0. The largest case reads a 48x72 source for a 2x3 output.
  const struct {
    uint32_t b;
    Fn fn;
  } cases[] = {{2, space2x2tobatch_h_00}, {4, space4x4tobatch_h_00}, {8, space8x8tobatch_h_00},
               {16, space16x16tobatch_h_00}, {24, space24x24tobatch_h_00}};
  // Depth 33 needs a second group of 32 channels with a single real channel in it.
  for (const auto& k : cases)
    check_space_to_batch<uint16_t>(k.b, k.b, 0, 2, 3, 33, [&](auto d, auto s, int32_t dist) { k.fn(d, s, dist); });
}

TEST(SpaceToBatch, GeneralBlocksAndBatchToSpaceRestores) {
  // The sizes include blocks of one row or one column and both width-3 blocks, which take the Nx3
  // kernel on the way back. The way back runs only for the byte cases with code 0.
  const uint32_t sizes[][2] = {{2, 3}, {3, 3}, {3, 2}, {4, 4}, {1, 2}, {2, 1}, {8, 8}};
  for (const auto& b : sizes) {
    for (uint32_t code : {0u, 10u})
      check_space_to_batch<uint8_t>(b[0], b[1], code, 3, 5, 33, [&](auto d, auto s, int32_t dist) {
        spaceTobatch_b(d, s, 8, dist, code, int32_t(b[0]), int32_t(b[1]));
      });
    check_space_to_batch<uint16_t>(b[0], b[1], 5, 3, 5, 33, [&](auto d, auto s, int32_t dist) {
      spacetobatch_h(d, s, dist, 5, int32_t(b[0]), int32_t(b[1]));
    });
  }
}

TEST(SpaceToBatch, FourByFourSourceGivesFourCornerBatches) {
  // A check with literal indices that doesn't depend on the helper's formula. Batch number is 2 *
  // row + column inside the block, so batch 1 starts at source column 1 and batch 2 at source row
  // 1.
  Crouton s(1, 1, 4, 4, 32, 1), t(1, 4, 2, 2, 32, 2);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  space2x2tobatch_b_00(&td, &sd, int32_t(t.batch_entries()));
  EXPECT_EQ(t.get(0, 0, 0, 0), s.get(0, 0, 0, 0));
  EXPECT_EQ(t.get(1, 0, 0, 0), s.get(0, 0, 1, 0));
  EXPECT_EQ(t.get(2, 0, 0, 0), s.get(0, 1, 0, 0));
  EXPECT_EQ(t.get(3, 0, 0, 0), s.get(0, 1, 1, 0));
}

// Here the origin belongs to the destination, the side with one batch. Code 17 places it at row 2,
// column 1 and code 45 at row 5, column 5.
TEST(BatchToSpace, DestinationOriginCode) {
  for (uint32_t code : {0u, 3u, 17u, 45u}) {
    const uint32_t r0 = code >> 3, c0 = code & 7;
    Crouton s(1, 6, 3, 4, 20, code + 1), t(1, 1, 6, 12, 20, code + 2, r0, c0);
    const CroutonBatchDesc sd = s.desc(), td = t.desc();
    for (uint32_t i = 0; i < 2; ++i)
      for (uint32_t j = 0; j < 3; ++j)
        for (uint32_t h = 0; h < 3; ++h)
          for (uint32_t w = 0; w < 4; ++w)
            for (uint32_t c = 0; c < 32; ++c) t.expect(0, 2 * h + i, 3 * w + j, c, s.get(i * 3 + j, h, w, c));
    // The distance comes from s this time, since the six batches are in the source.
    batch2space_b(&td, &sd, 8, int32_t(s.batch_entries()), 2, 3, code);
    EXPECT_CROUTON_OK(t, "code " << code);
  }
}

// Space to depth: chunk n k + order[p] of (h, w) from source chunk k at (sh h +
// di, sw w + dj), odd-column phases two columns left with the shift flag.
struct S2d {
  // The number of source positions gathered for one output position, and the row and column steps
  // between output positions.
  uint32_t n, sh, sw;
  // Indexed by phase from 0 to n - 1, so each needs n entries. An order of 1, 0, 3, 2 puts phase 0
  // in chunk 1 and phase 1 in chunk 0.
  std::vector<uint32_t> di, dj, order;
  bool shift;
};

template <typename T>
void check_s2d(const S2d& p, uint32_t code, uint32_t oh, uint32_t ow, uint32_t d,
               const std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*)>& run, const char* what) {
  const uint32_t e = sizeof(T);
  const uint32_t r0 = e == 1 ? code >> 3 : code >> 2, c0 = e == 1 ? code & 7 : code & 3;
  // With a step of 4 only offsets 0 to 2 are read, so the last source row and column can be left
  // out. Three output rows give 11 source rows, and the last one read is 4 * 2 + 2 = 10.
  const uint32_t ih = oh * p.sh - (p.sh == 4 ? 1 : 0), iw = ow * p.sw - (p.sw == 4 ? 1 : 0);
  // Each phase takes whole chunks of 32 channels, so the output depth is built from the padded
  // source depth: depth 40 with four phases gives 256 channels.
  Crouton s(e, 1, ih, iw, d, code + oh * 31 + d, r0, c0), t(e, 1, oh, ow, p.n * round_up(d, 32), code + ow * 17);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  for (uint32_t h = 0; h < oh; ++h)
    for (uint32_t w = 0; w < ow; ++w)
      for (uint32_t k = 0; k < round_up(d, 32) / 32; ++k)
        for (uint32_t q = 0; q < p.n; ++q) {
          int32_t col = int32_t(p.sw * w + p.dj[q]);
          // With the shift, output column 0 reads source column 1 - 2 = -1, which is expected as
          // zero, and output column 3 reads 7 - 2 = 5.
          if (p.shift && (p.dj[q] & 1)) col -= 2;
          for (uint32_t c = 0; c < 32; ++c)
            t.expect<T>(0, h, w, (p.n * k + p.order[q]) * 32 + c,
                        src_or_zero<T>(s, int32_t(p.sh * h + p.di[q]), col, 32 * k + c, ih, iw));
        }
  run(&td, &sd);
  EXPECT_CROUTON_OK(t, what << " code " << code << " shift " << p.shift << " out " << oh << "x" << ow);
}

TEST(SpaceToDepth, StrideTwoAndVariants) {
  for (bool shift : {false, true})
    for (uint32_t code : {0u, 5u, 18u}) {
      const int32_t f = shift;
      const S2d two{4, 2, 2, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1, 2, 3}, shift};
      check_s2d<uint8_t>(two, code, 5, 6, 64, [&](auto d, auto s) { space2x2todepth_b_stride2(d, s, code, f); },
                         "2x2 b");
      // The mask is applied for both the source layout and the kernel, which must agree. Code 18
      // becomes 2, that is row 0, column 2 for halfwords.
      check_s2d<uint16_t>(two, code & 15, 5, 3, 40,
                          [&](auto d, auto s) { space2x2todepth_h_stride2(d, s, code & 15, f); }, "2x2 h");
      // The row step is still 2 though both phases lie in row 0, so odd source rows are skipped.
      const S2d one_two{2, 2, 2, {0, 0}, {0, 1}, {0, 1}, shift};
      check_s2d<uint8_t>(one_two, code, 4, 5, 33,
                         [&](auto d, auto s) { space1x2wtTodepth_b_stride2(d, s, code, f, 8); }, "1x2 b");
      check_s2d<uint16_t>(one_two, code & 15, 4, 5, 33,
                          [&](auto d, auto s) { space1x2todepth_h_stride2(d, s, code & 15, f); }, "1x2 h");
      // Both phases are in even columns, so the expected output is the same with or without the
      // shift flag, which the kernels below still receive.
      const S2d two_one{2, 2, 2, {0, 1}, {0, 0}, {0, 1}, false};
      check_s2d<uint8_t>(two_one, code, 4, 5, 33,
                         [&](auto d, auto s) { space2x1wtTodepth_b_stride2(d, s, code, f, 8); }, "2x1 b");
      check_s2d<uint16_t>(two_one, code & 15, 4, 5, 33,
                          [&](auto d, auto s) { space2x1todepth_h_stride2(d, s, code & 15, f); }, "2x1 h");
    }
  const S2d two{4, 2, 2, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1, 2, 3}, false};
  check_s2d<uint16_t>(two, 0, 3, 7, 32, [](auto d, auto s) { space2x2todepth_h_stride2_align(d, s, 0, 0); },
                      "2x2 h align");
  // The same four phases as above, but the two columns of each row swap their chunks.
  const S2d wtile{4, 2, 2, {0, 0, 1, 1}, {0, 1, 0, 1}, {1, 0, 3, 2}, false};
  check_s2d<uint8_t>(wtile, 9, 5, 6, 40, [](auto d, auto s) { space2x2todepth_b_stride2_wtile(d, s, 9, 0); },
                     "wtile b");
  check_s2d<uint16_t>(wtile, 6, 5, 6, 40, [](auto d, auto s) { space2x2todepth_h_stride2_wtile(d, s, 6, 0); },
                      "wtile h");
  const S2d nine{9, 4, 4, {0, 0, 0, 1, 1, 1, 2, 2, 2}, {0, 1, 2, 0, 1, 2, 0, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false};
  // Code 11 for bytes and code 7 for halfwords both mean row 1, column 3.
  check_s2d<uint8_t>(nine, 11, 3, 5, 8, [](auto d, auto s) { space3x3todepth_b_stride4(d, s, 11); }, "3x3/4 b");
  check_s2d<uint16_t>(nine, 7, 3, 5, 8, [](auto d, auto s) { space3x3todepth_h_stride4(d, s, 7); }, "3x3/4 h");
}

TEST(SpaceToDepth, SixtyFourChannelsGive256InPhaseOrder) {
  Crouton s(1, 1, 2, 2, 64, 3), t(1, 1, 1, 1, 256, 4);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  // Output chunk is 4 * k + phase. Channel 32 is phase 1 of the first source chunk, channel 128 is
  // phase 0 of the second, and channel 255 is the last channel of phase 3 of the second, hence
  // source (1, 1, 63).
  space2x2todepth_b_stride2(&td, &sd, 0, 0);
  EXPECT_EQ(t.get(0, 0, 0, 0), s.get(0, 0, 0, 0));
  EXPECT_EQ(t.get(0, 0, 0, 32), s.get(0, 0, 1, 0));
  EXPECT_EQ(t.get(0, 0, 0, 128), s.get(0, 0, 0, 32));
  EXPECT_EQ(t.get(0, 0, 0, 255), s.get(0, 1, 1, 63));
}

template <typename T>
void check_d2s(bool crd, uint32_t oh, uint32_t ow, uint32_t od,
               const std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*)>& run) {
  const uint32_t e = sizeof(T);
  // Source extents round up, so an odd output size uses only part of the last block: 7 output rows
  // need 4 source rows, and the lower half of the last is dropped.
  Crouton s(e, 1, (oh + 1) / 2, (ow + 1) / 2, 4 * od, oh + od), t(e, 1, oh, ow, od, ow + od * 3);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  for (uint32_t h = 0; h < oh; ++h)
    for (uint32_t w = 0; w < ow; ++w)
      for (uint32_t c = 0; c < round_up(od, 32); ++c) {
        const uint32_t i = h % 2, j = w % 2;
        // With od = 5, c = 3 and position (1, 0) in the block, the crd order reads channel 12 + 2
        // = 14 and the dcr order reads 2 * 5 + 3 = 13.
        const uint32_t sc = crd ? 4 * c + 2 * i + j : (2 * i + j) * od + c;
        // Padding channels are expected as zero, unlike in space to batch. The test on c also
        // keeps sc inside the source depth.
        t.expect<T>(0, h, w, c, c < od ? s.get<T>(0, h / 2, w / 2, sc) : T(0));
      }
  run(&td, &sd);
  EXPECT_CROUTON_OK(t, (crd ? "crd" : "dcr") << " e " << e << " out " << oh << "x" << ow << "x" << od);
}

TEST(DepthToSpace, CrdAndDcr) {
  // Depths below one group of 32 channels, exactly one group, and one that spills into a second.
  for (uint32_t od : {1u, 5u, 32u, 40u}) {
    check_d2s<uint8_t>(true, 6, 10, od, [](auto d, auto s) { depth2space2x2_crd_b(d, s); });
    check_d2s<uint16_t>(true, 7, 6, od, [](auto d, auto s) { depth2space2x2_crd_h(d, s); });
    check_d2s<uint16_t>(false, 6, 5, od, [](auto d, auto s) { depth2space2x2_dcr_h(d, s); });
  }
  // 128 source channels: destination channel 0 of (0..1, 0..1) from channels 0-3.
  Crouton s(1, 1, 1, 1, 128, 8), t(1, 1, 2, 2, 32, 9);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  depth2space2x2_crd_b(&td, &sd);
  EXPECT_EQ(t.get(0, 0, 0, 0), s.get(0, 0, 0, 0));
  EXPECT_EQ(t.get(0, 0, 1, 0), s.get(0, 0, 0, 1));
  EXPECT_EQ(t.get(0, 1, 0, 0), s.get(0, 0, 0, 2));
  EXPECT_EQ(t.get(0, 1, 1, 0), s.get(0, 0, 0, 3));
}

// Flat short-depth depth to space: out (h, w, c) = in (h / k, w / k, map).
template <typename T>
std::vector<uint8_t> d2s_flat_reference(const Crouton& s, uint32_t oh, uint32_t ow, uint32_t od, uint32_t k, bool crd,
                                        uint32_t row_lo, uint32_t row_hi) {
  // Starts as zeros and is filled only for output rows row_lo up to but not including row_hi.
  // Callers must copy just that range into their expected bytes.
  std::vector<uint8_t> out(size_t(oh) * ow * od * sizeof(T));
  for (uint32_t h = row_lo; h < row_hi; ++h)
    for (uint32_t w = 0; w < ow; ++w)
      for (uint32_t c = 0; c < od; ++c) {
        // The crd branch has the block size 2 built in and is valid only for k = 2; the other
        // branch works for every k.
        const uint32_t sc = crd ? 4 * c + 2 * (h % 2) + w % 2 : ((h % k) * k + w % k) * od + c;
        const T v = s.get<T>(0, h / k, w / k, sc);
        std::memcpy(&out[((h * ow + w) * od + c) * sizeof(T)], &v, sizeof(T));
      }
  return out;
}

TEST(DepthToSpaceShortDepth, FlatOutU8ServedSizesAndRowRanges) {
  struct Case {
    uint32_t k, od, ow;
    bool served;
  };
  // The last four cases are sizes the kernel is expected to decline, so their output must stay
  // unchanged.
  const Case cases[] = {{2, 1, 6, true},  {2, 4, 10, true}, {3, 2, 9, true},  {3, 4, 6, true},   {4, 1, 8, true},
                        {4, 4, 8, true},  {8, 1, 64, true}, {2, 5, 6, false}, {8, 1, 32, false}, {5, 1, 10, false},
                        {8, 2, 64, false}};
  for (const Case& c : cases) {
    const uint32_t ih = 3, oh = ih * c.k, iw = (c.ow + c.k - 1) / c.k;
    Crouton s(1, 1, ih, iw, c.k * c.k * c.od, c.k * 10 + c.od);
    const CroutonBatchDesc sd = s.desc();
    FlatOut out(size_t(oh) * c.ow * c.od, 3, c.k);
    if (c.served) {
      // The kernel gets source rows 1 to 3, end excluded, which are output rows k to 3k. For k = 2
      // that is rows 2 to 5, and rows 0 and 1 must stay as they were.
      const auto want = d2s_flat_reference<uint8_t>(s, oh, c.ow, c.od, c.k, false, c.k, 3 * c.k);
      std::memcpy(out.expected() + c.k * c.ow * c.od, want.data() + c.k * c.ow * c.od, 2 * c.k * c.ow * c.od);
    }
    d2s_shortd_flatout_u8(out.data(), &sd, 8, int32_t(oh), int32_t(c.ow), int32_t(c.od), int32_t(c.k), 1, 3);
    EXPECT_EQ(out.diff(), -1) << "k " << c.k << " od " << c.od << " ow " << c.ow;
  }
}

TEST(DepthToSpaceShortDepth, FlatOutU16AndCrdForms) {
  for (uint32_t k : {2u, 3u, 4u, 8u}) {
    // Seven columns don't divide by the block, so the last source column is used only in part,
    // while block 8 is tried with 64 full columns.
    const uint32_t od = k == 8 ? 1 : 2, ow = k == 8 ? 64 : 7, ih = 2, oh = ih * k, iw = (ow + k - 1) / k;
    Crouton s(2, 1, ih, iw, k * k * od, k);
    const CroutonBatchDesc sd = s.desc();
    FlatOut out(size_t(oh) * ow * od * 2, 2, k);
    // The halfword form is expected to write nothing for block 3, though the byte form above
    // serves it.
    if (k != 3) {
      const auto want = d2s_flat_reference<uint16_t>(s, oh, ow, od, k, false, 0, oh);
      std::memcpy(out.expected(), want.data(), want.size());
    }
    d2s_shortd_flatout_u16(reinterpret_cast<uint16_t*>(out.data()), &sd, 8, int32_t(oh), int32_t(ow), int32_t(od),
                           int32_t(k));
    EXPECT_EQ(out.diff(), -1) << "u16 k " << k;
  }
  for (uint32_t od : {1u, 2u, 5u, 8u, 9u})
    for (uint32_t oh : {4u, 5u}) {
      const uint32_t ow = 9;
      Crouton s8(1, 1, (oh + 1) / 2, (ow + 1) / 2, 4 * od, od), s16(2, 1, (oh + 1) / 2, (ow + 1) / 2, 4 * od, od + 1);
      const CroutonBatchDesc d8 = s8.desc(), d16 = s16.desc();
      FlatOut o8(size_t(oh) * ow * od, 1, od), o16(size_t(oh) * ow * od * 2, 2, od);
      // Only whole pairs of rows are expected: with oh = 5 rows 0 to 3 are written and row 4 stays
      // untouched. The odd width is still filled to its ninth column.
      if (od <= 8) {
        const auto want = d2s_flat_reference<uint8_t>(s8, oh, ow, od, 2, true, 0, oh / 2 * 2);
        std::memcpy(o8.expected(), want.data(), size_t(oh / 2 * 2) * ow * od);
      }
      // The halfword form also declines depth 1, which the byte form accepts.
      if (od >= 2 && od <= 8) {
        const auto want = d2s_flat_reference<uint16_t>(s16, oh, ow, od, 2, true, 0, oh / 2 * 2);
        std::memcpy(o16.expected(), want.data(), size_t(oh / 2 * 2) * ow * od * 2);
      }
      d2s_crd_shortd_flatout_u8(o8.data(), &d8, 8, int32_t(oh), int32_t(ow), int32_t(od), 2);
      d2s_crd_shortd_flatout_u16(reinterpret_cast<uint16_t*>(o16.data()), &d16, 8, int32_t(oh), int32_t(ow),
                                 int32_t(od), 2);
      EXPECT_EQ(o8.diff(), -1) << "crd u8 od " << od << " oh " << oh;
      EXPECT_EQ(o16.diff(), -1) << "crd u16 od " << od << " oh " << oh;
    }
  // Any other block size writes nothing.
  Crouton s(1, 1, 2, 2, 16, 1);
  const CroutonBatchDesc sd = s.desc();
  FlatOut o(64, 0, 1);
  d2s_crd_shortd_flatout_u8(o.data(), &sd, 8, 4, 4, 4, 3);
  EXPECT_EQ(o.diff(), -1);
}

TEST(DepthToSpaceShortDepth, CroutonOutBlocksTwoThreeFour) {
  struct Case {
    uint32_t k, od;
    bool served;
  };
  for (const Case c : {Case{2, 3, true}, Case{2, 8, true}, Case{3, 3, true}, Case{4, 2, true}, Case{4, 3, false},
                       Case{5, 1, false}}) {
    // Unserved cases record no expected values, so the whole destination must be left alone. For
    // served ones, channels from od to 31 must be zero.
    const uint32_t ih = 3, iw = 2, oh = ih * c.k, ow = iw * c.k;
    Crouton s(1, 1, ih, iw, c.k * c.k * c.od, c.k + c.od), t(1, 1, oh, ow, c.od, c.k * c.od);
    const CroutonBatchDesc sd = s.desc(), td = t.desc();
    if (c.served)
      for (uint32_t h = 0; h < oh; ++h)
        for (uint32_t w = 0; w < ow; ++w)
          for (uint32_t ch = 0; ch < 32; ++ch)
            t.expect<uint8_t>(0, h, w, ch,
                              ch < c.od ? s.get(0, h / c.k, w / c.k, ((h % c.k) * c.k + w % c.k) * c.od + ch) : 0);
    d2s_shortd_crouton_u8(&td, &sd, 8, int32_t(c.k), 0, 0);
    EXPECT_CROUTON_OK(t, "k " << c.k << " od " << c.od);
  }
}

template <typename T>
void check_s2d_short(uint32_t dd, uint32_t row_begin, uint32_t row_end, bool served) {
  // The flat input has four rows and columns for each output one. row_begin and row_end choose
  // only which rows are expected; they aren't passed to the kernel.
  const uint32_t oh = 5, ow = 3, ih = 4 * oh, iw = 4 * ow, e = sizeof(T);
  const auto src = random_bytes(size_t(ih) * iw * dd * e, dd + e);
  const T* in = reinterpret_cast<const T*>(src.data());
  Crouton t(e, 1, oh, ow, 16 * dd, dd * 3 + e);
  const CroutonBatchDesc td = t.desc();
  if (served)
    for (uint32_t h = row_begin; h < row_end; ++h)
      for (uint32_t w = 0; w < ow; ++w)
        for (uint32_t c = 0; c < round_up(16 * dd, 32); ++c) {
          // p is the place in the 4x4 block and x the source channel. With dd = 3, channel 20
          // gives p = 6 and x = 2, so row offset 1 and column offset 2. Channels 48 to 63 are
          // padding and must be zero.
          const uint32_t p = c / dd, x = c % dd;
          t.expect<T>(0, h, w, c, c < 16 * dd ? in[((4 * h + p / 4) * iw + 4 * w + p % 4) * dd + x] : T(0));
        }
  // The byte form takes a row range, fixed here at 1 to 3, and the halfword form takes none.
  if (e == 1) s2d_shortd_crtout_u8(&td, src.data(), 8, 4, 1, 3);
  else s2d_shortd_crtout_u16(&td, reinterpret_cast<const uint16_t*>(src.data()), 8, 4);
  EXPECT_CROUTON_OK(t, "s2d short e " << e << " D " << dd);
}

TEST(SpaceToDepthShortDepth, CroutonOutServedDepths) {
  // Depths 1 and 2 are expected to fill all five rows despite the range in the call, while depths
  // 3 and 4 fill just rows 1 and 2.
  check_s2d_short<uint8_t>(1, 0, 5, true);
  check_s2d_short<uint8_t>(2, 0, 5, true);
  check_s2d_short<uint8_t>(3, 1, 3, true);
  check_s2d_short<uint8_t>(4, 1, 3, true);
  check_s2d_short<uint8_t>(5, 0, 0, false);
  for (uint32_t dd = 1; dd <= 4; ++dd) check_s2d_short<uint16_t>(dd, 0, 5, true);
  check_s2d_short<uint16_t>(5, 0, 0, false);
  // Block sizes other than 4 write nothing.
  Crouton t(1, 1, 2, 2, 32, 1);
  const CroutonBatchDesc td = t.desc();
  const auto src = random_bytes(256, 1);
  s2d_shortd_crtout_u8(&td, src.data(), 8, 2, 0, 2);
  EXPECT_CROUTON_OK(t, "block 2");
}

}  // namespace
}  // namespace space_depth_test

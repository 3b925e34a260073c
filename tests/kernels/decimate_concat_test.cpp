/*
 * Runs the decimation, depth concat and height concat kernels on randomly filled tensors and
 * compares the results with plain scalar loops. A test usually builds a source and a target with
 * the fixture, marks in the target what each written element must become, calls the kernel on the
 * two descriptors, and then lets the fixture check the target. Helpers hold the reference:
 * requant_ref for the arithmetic, expect_decimation for 8-bit row and column selection. Elements
 * with no expectation matter too, since they show writes outside the kernel's region. The last
 * test applies the same idea to entries that must leave their buffer alone.
 */
#include "decimate_concat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "tests/kernels/crouton_fixture.h"
#include "tests/support/graph_fuzz.h"

namespace decimate_concat_test {
namespace {

using kernels_test::CanaryBuffer;
using kernels_test::Crouton;
using kernels_test::round_up;

// Requantization written out: t = (x - in) 2^s2; p = sat32((2 t m + 0x8000) >> 16);
// q = sat32(p + out 2^s1); rounding shift of q by s1, clamped to 0..255.
uint8_t requant_ref(uint8_t x, uint32_t scale, uint32_t offset) {
  // The scale word holds the multiplier in bits 0-15, s1 in bits 16-23 and s2 above them; the
  // offset word holds the input offset low and the output offset high. With scale 0x4000 and
  // offset 0, x = 5 gives t = 5, p = (5 x 0x8000 + 0x8000) >> 16 = 3 and a result of 3, which is x
  // / 2 with halves rounded up.
  const int64_t m = scale & 0xFFFF, s1 = (scale >> 16) & 0xFF, s2 = scale >> 24;
  const int64_t in = offset & 0xFFFF, out = offset >> 16;
  auto sat32 = [](int64_t v) { return v > INT32_MAX ? int64_t(INT32_MAX) : v < INT32_MIN ? int64_t(INT32_MIN) : v; };
  // x - in can be negative, so the scaling is a multiplication by a power of two instead of a left
  // shift. The 64-bit type keeps the steps from wrapping before sat32 applies the 32-bit limits.
  const int64_t t = (int64_t(x) - in) * (int64_t(1) << s2);
  const int64_t p = sat32((2 * t * m + 0x8000) >> 16);
  const int64_t q = sat32(p + out * (int64_t(1) << s1));
  // Half of the divisor is added before the shift. A shift of 0 needs its own case, because s1 - 1
  // would be a negative shift count.
  const int64_t r = s1 == 0 ? q : (q + (int64_t(1) << (s1 - 1))) >> s1;
  return uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
}

// Output (y, x) = input (sh y, sw x) for the valid rows and the columns of every
// output column block holding valid columns; a source column block past the
// row's end reads as its last block.
void expect_decimation(Crouton& t, const Crouton& s, uint32_t oh, uint32_t ow, uint32_t d, uint32_t sh, uint32_t sw,
                       uint32_t scale, uint32_t offset, uint32_t src_w, uint32_t c0 = 0) {
  // Column blocks are counted from the block edge, not from the first valid column, so the origin
  // c0 is part of the sum: c0 = 7 with 10 columns ends at 17 and makes block 2 the last.
  const uint32_t last_cb = (round_up(c0 + src_w, 8) / 8) - 1;
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < round_up(ow, 8); ++x)
      for (uint32_t c = 0; c < round_up(d, 32); ++c) {
        uint32_t col = sw * x + c0;
        // Only the block index is clamped and the position inside the block stays. At source width
        // 8 and step 2, output column 5 asks for column 10, which lies in block 1 past last_cb =
        // 0, so it reads column 2.
        if (col / 8 > last_cb) col = last_cb * 8 + col % 8;
        // get counts from the valid region while col counts from the block edge, hence the
        // subtraction. The result may lie past the valid width, in the padding of the last block,
        // which the kernels carry over as well.
        const uint8_t v = s.get(0, sh * y, col - c0, c);
        // A scale word of 0 selects the plain copy, whatever the offset word holds.
        t.expect(0, y, x, c, scale ? requant_ref(v, scale, offset) : v);
      }
}

using Entry = std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*, uint32_t, uint32_t)>;

TEST(Decimation, EntriesCopyingAndRequantizing) {
  const uint32_t scale = sarn::pack_scale_word(0x5A3C, 9, 3), offset = sarn::pack_offset_word(17, 130);
  struct Case {
    const char* name;
    uint32_t sh, sw;
    Entry run;
  };
  // The lambdas bring differing trailing arguments to one signature: the hx2 form takes its row
  // step 3, the wt forms take 8 rows per block, and the general form takes both steps and an
  // origin code of 0.
  const Case cases[] = {
      {"2x2", 2, 2, [](auto d, auto s, uint32_t o, uint32_t k) { decimate2x2_b_00(d, s, o, k, 0, 0); }},
      {"2x1", 2, 1, [](auto d, auto s, uint32_t o, uint32_t k) { decimate2x1_b_00(d, s, o, k, 0, 0); }},
      {"1x2", 1, 2, [](auto d, auto s, uint32_t o, uint32_t k) { decimate1x2_b_00(d, s, o, k, 0, 0); }},
      {"3x2", 3, 2, [](auto d, auto s, uint32_t o, uint32_t k) { decimate_hx2_b_00(d, s, o, k, 3, 0); }},
      {"2x2wt", 2, 2, [](auto d, auto s, uint32_t o, uint32_t k) { decimate2x2wt_b_00(d, s, o, k, 8, 0); }},
      {"2x1wt", 2, 1, [](auto d, auto s, uint32_t o, uint32_t k) { decimate2x1wt_b_00(d, s, o, k, 8, 0); }},
      {"1x2wt", 1, 2, [](auto d, auto s, uint32_t o, uint32_t k) { decimate1x2wt_b_00(d, s, o, k, 8, 0); }},
      {"general 3x3", 3, 3, [](auto d, auto s, uint32_t o, uint32_t k) { decimate_general_b(d, s, o, k, 3, 3, 0); }},
  };
  for (const Case& c : cases)
    for (uint32_t sc : {0u, scale})
      // Widths 9 and 11 (2x2: 5 and 6 output columns) need the clamped block.
      for (uint32_t iw : {8u, 9u, 11u, 16u, 20u}) {
        // Output sizes round up, so the last row read still exists: 13 rows at step 3 give 5
        // output rows, the last from row 12.
        const uint32_t ih = 13, d = 40, oh = (ih + c.sh - 1) / c.sh, ow = (iw + c.sw - 1) / c.sw;
        Crouton s(1, 1, ih, iw, d, iw + c.sh * 10), t(1, 1, oh, ow, d, iw * 3 + c.sw);
        const CroutonBatchDesc sd = s.desc(), td = t.desc();
        expect_decimation(t, s, oh, ow, d, c.sh, c.sw, sc, offset, iw);
        // The entries take the offset word before the scale word, the reverse of
        // expect_decimation's order.
        c.run(&td, &sd, offset, sc);
        EXPECT_CROUTON_OK(t, c.name << " scale " << sc << " width " << iw);
      }
}

TEST(Decimation, GeneralWithSourceOrigin) {
  const uint32_t scale = sarn::pack_scale_word(0x7000, 7, 1), offset = sarn::pack_offset_word(3, 250);
  for (uint32_t code : {1u, 9u, 22u, 63u})
    for (uint32_t sc : {0u, scale}) {
      // The origin code packs the first valid row and column within a block as 8 x row + column;
      // 22 means row 2, column 6. The steps of 3 over 10 rows give the 4 output rows, read from
      // rows 0, 3, 6 and 9.
      const uint32_t r0 = code >> 3, c0 = code & 7, ih = 10, iw = 10, d = 20;
      Crouton s(1, 1, ih, iw, d, code, r0, c0), t(1, 1, 4, 4, d, code + 1);
      const CroutonBatchDesc sd = s.desc(), td = t.desc();
      expect_decimation(t, s, 4, 4, d, 3, 3, sc, offset, iw, c0);
      decimate_general_b(&td, &sd, offset, sc, 3, 3, code);
      EXPECT_CROUTON_OK(t, "code " << code << " scale " << sc);
    }
}

TEST(Decimation, KeepsEvenRowsAndColumnsOfAnEightByEightBlock) {
  Crouton s(1, 1, 8, 8, 32, 1), t(1, 1, 4, 4, 32, 2);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  // Offset and scale are 0, so this is a copy and both sides can be compared directly, without the
  // reference helpers.
  decimate2x2_b_00(&td, &sd, 0, 0, 0, 0);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(t.get(0, y, x, 5), s.get(0, 2 * y, 2 * x, 5));
}

TEST(Decimation, WorkersWithCallerBlockRows) {
  // Blocks of 4 rows of 256 bytes, seen over the fixture's 8-row blocks: row y of
  // the 4-row view is fixture row (y / 4) * 8 + y % 4 (same entries per row block).
  auto fixture_row = [](uint32_t y) { return (y / 4) * 8 + y % 4; };
  for (int worker = 0; worker < 2; ++worker) {
    // The source has 8 rows in the 4-row view, thus two block rows, and the fixture needs 16 rows
    // to supply as many table entries. Output row 3 comes from source row 6, which is fixture row
    // (6 / 4) x 8 + 2 = 10.
    const uint32_t ih = 8, iw = 16, ow = worker == 0 ? iw : iw / 2;
    Crouton s(1, 1, 16, iw, 32, 5 + worker), t(1, 1, 8, ow, 32, 6 + worker);
    CroutonBatchDesc sd = s.desc(), td = t.desc();
    // The descriptors still carry the fixture's heights, so they are replaced by the heights of
    // the 4-row view; otherwise the kernels would walk twice the intended rows.
    sd.height = ih;
    td.height = ih / 2;
    for (uint32_t y = 0; y < ih / 2; ++y)
      for (uint32_t x = 0; x < ow; ++x)
        for (uint32_t c = 0; c < 32; ++c)
          t.expect(0, fixture_row(y), x, c, s.get(0, fixture_row(2 * y), worker == 0 ? x : 2 * x, c));
    if (worker == 0) decimate2x1wt_b_00(&td, &sd, 0, 0, 4, 0);
    else decimate2x2wt_b_00(&td, &sd, 0, 0, 4, 0);
    EXPECT_CROUTON_OK(t, (worker == 0 ? "rows2" : "cols2") << ", 4-row blocks");
  }
}

TEST(Decimation, ZeroOutputDepthReturnsAtOnce) {
  Crouton s(1, 1, 8, 8, 32, 1), t(1, 1, 4, 4, 32, 2);
  const CroutonBatchDesc sd = s.desc();
  CroutonBatchDesc td = t.desc();
  // Only the depth changes; the rest of the descriptor still describes a real 4x4x32 output. No
  // expectation is set, so a worker that ignores the zero depth shows up as a changed target.
  td.depth = 0;
  decimate_cols2_b(&td, &sd, 8, 2);
  decimate_cols2_requant_b(&td, &sd, 0, 0x4000, 8, 2);
  decimate_rows2_b(&td, &sd, 8);
  decimate_rows2_requant_b(&td, &sd, 0, 0x4000, 8);
  EXPECT_CROUTON_OK(t, "depth 0");
}

TEST(Decimation, SixteenBitSteps) {
  using Fn = void (*)(const CroutonBatchDesc*, const CroutonBatchDesc*, uint32_t, uint32_t);
  const struct {
    uint32_t sh, sw;
    Fn fn;
  } cases[] = {{2, 2, decimate_h_stride2x2_00}, {2, 1, decimate_h_stride2x1_00}, {1, 2, decimate_h_stride1x2_00},
               {3, 3, decimate_h_stride3x3_00}};
  for (const auto& c : cases)
    for (uint32_t iw : {4u, 7u, 9u, 12u}) {
      const uint32_t ih = 11, d = 33, oh = (ih + c.sh - 1) / c.sh, ow = (iw + c.sw - 1) / c.sw;
      Crouton s(2, 1, ih, iw, d, iw + c.sh), t(2, 1, oh, ow, d, iw * 7 + c.sw);
      const CroutonBatchDesc sd = s.desc(), td = t.desc();
      // Blocks of 16-bit elements are 4 columns wide, so the clamp works in fours here. At width 4
      // and step 3, output column 3 asks for column 9 in block 2, past last block 0, and reads
      // column 1.
      const uint32_t last_cb = round_up(iw, 4) / 4 - 1;
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < round_up(ow, 4); ++x)
          for (uint32_t ch = 0; ch < 64; ++ch) {
            uint32_t col = c.sw * x;
            if (col / 4 > last_cb) col = last_cb * 4 + col % 4;
            t.expect<uint16_t>(0, y, x, ch, s.get<uint16_t>(0, c.sh * y, col, ch));
          }
      c.fn(&td, &sd, 0, 0);
      EXPECT_CROUTON_OK(t, "16-bit " << c.sh << "x" << c.sw << " width " << iw);
    }
}

template <typename T>
void check_concat_depth(uint32_t offset, uint32_t sdepth, uint32_t ddepth) {
  const uint32_t e = sizeof(T), h = 10, w = 6;
  Crouton s(e, 1, h, w, sdepth, offset + sdepth), t(e, 1, h, w, ddepth, offset * 3 + 1);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  // Source channels are copied in whole chunks of 32, but not past the target's last chunk. Offset
  // 40, source depth 5 and target depth 52 give a limit of 64: channels 40-44 are checked, and
  // 45-63 may hold anything.
  const uint32_t limit = round_up(ddepth, 32);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < round_up(w, 4); ++x)
      for (uint32_t c = 0; c < round_up(sdepth, 32) && offset + c < limit; ++c)
        if (c < sdepth) t.expect<T>(0, y, x, offset + c, s.get<T>(0, y, x, c));
        else t.dont_care(0, y, x, offset + c);  // the source chunk's padding channels
  (e == 1 ? concat_depth_crouton_b : concat_depth_crouton_h)(&td, &sd, int32_t(offset));
  EXPECT_CROUTON_OK(t, "concat e " << e << " offset " << offset << " depth " << sdepth);
}

TEST(ConcatDepth, AtAnyOffset) {
  // Offsets 0 and 64 start on a chunk edge and the others inside a chunk. At 31 only the first
  // source channel fits into the starting chunk, and the rest goes to the next one.
  for (uint32_t offset : {0u, 8u, 31u, 40u, 64u})
    for (uint32_t sdepth : {5u, 32u, 40u}) {
      check_concat_depth<uint8_t>(offset, sdepth, offset + sdepth + 7);
      check_concat_depth<uint16_t>(offset, sdepth, offset + sdepth + 7);
    }
}

TEST(ConcatDepth, OffsetFortyPlacesChannelsAcrossChunks) {
  Crouton s(1, 1, 1, 1, 32, 1), t(1, 1, 1, 1, 72, 2);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  concat_depth_crouton_b(&td, &sd, 40);
  // Channel 40 is position 8 of chunk 1, which leaves room for 24 source channels; source channel
  // 24 therefore opens chunk 2 at channel 64.
  EXPECT_EQ(t.data()[t.off(0, 0, 0, 32 + 8)], s.get(0, 0, 0, 0));
  EXPECT_EQ(t.data()[t.off(0, 0, 0, 64)], s.get(0, 0, 0, 24));
}

template <typename T>
void check_boundary_chunk(uint32_t s_mod) {
  const uint32_t e = sizeof(T), h = 9, w = 5;
  // The one output chunk takes its first s_mod channels from a and the rest from the start of b.
  // With s_mod = 17, positions 17-31 hold b's channels 0-14, and b's last 17 channels are not
  // used.
  Crouton a(e, 1, h, w, s_mod, s_mod), b(e, 1, h, w, 32, s_mod + 1), t(e, 1, h, w, 32, s_mod + 2);
  const CroutonBatchDesc ad = a.desc(), bd = b.desc(), td = t.desc();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < round_up(w, 4); ++x)
      for (uint32_t p = 0; p < 32; ++p)
        t.expect<T>(0, y, x, p, p < s_mod ? a.get<T>(0, y, x, p) : b.get<T>(0, y, x, p - s_mod));
  (e == 1 ? concat_depth_crouton_n2_b : concat_depth_crouton_n2_h)(&td, &ad, &bd);
  EXPECT_CROUTON_OK(t, "boundary chunk e " << e << " s " << s_mod);
}

TEST(ConcatDepth, TwoInputBoundaryChunk) {
  for (uint32_t s : {1u, 8u, 17u, 31u}) {
    check_boundary_chunk<uint8_t>(s);
    check_boundary_chunk<uint16_t>(s);
  }
}

TEST(ConcatDepth, TileForms) {
  for (uint32_t offset : {0u, 8u, 31u, 40u})
    for (int e : {1, 2}) {
      // Only the position inside a chunk counts for the tile forms, so offsets 8 and 40 expect the
      // same shift.
      const uint32_t count = 16, s = offset % 32;
      // The target has one 128-byte vector more than count asks for; it gets no expected change
      // and so catches a write past the end.
      CanaryBuffer src(count * 128, offset + 1), dst(count * 128 + 128, offset + 2);
      for (uint32_t v = 0; v < count; ++v)
        for (uint32_t l = 0; l < 128; ++l) {
          const uint32_t p = e == 1 ? l % 32 : l / 4;  // channel position of the lane
          // A 16-bit vector keeps 4 bytes per channel position, so moving by s channels moves 4 x
          // s bytes. With s = 8, lane 40 reads lane 32 for bytes and lane 8 for 16-bit elements.
          // Below position s the unsigned subtraction can wrap, but the value is then not used and
          // the target keeps its old byte.
          const uint32_t from = e == 1 ? l - s : l - 4 * s;
          if (p >= s) dst.expected()[v * 128 + l] = src.data()[v * 128 + from];
        }
      (e == 1 ? concat_depth_tile_b : concat_depth_tile_h)(dst.data(), src.data(), int32_t(offset), int32_t(count));
      EXPECT_MATCHES_REFERENCE(dst, "tile e " << e << " offset " << offset);
    }
}

TEST(ConcatHeight, RowOffsetsAndSourceOrigins) {
  for (uint32_t code : {0u, 3u, 8u, 21u, 61u})
    for (uint32_t row_offset : {0u, 3u, 8u, 11u}) {
      const uint32_t r0 = code >> 3, c0 = code & 7, h = 6, w = 11, d = 40;
      Crouton s(1, 1, h, w, d, code + row_offset, r0, c0), t(1, 1, row_offset + h, w, d, code * 2 + row_offset);
      const CroutonBatchDesc sd = s.desc(), td = t.desc();
      // From column origin 0 whole column blocks are copied, so width 11 becomes 16 columns with
      // the padding; from another origin only the valid columns move.
      const uint32_t cols = c0 == 0 ? round_up(w, 8) : w;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < cols; ++x)
          for (uint32_t c = 0; c < 64; ++c) t.expect(0, row_offset + y, x, c, s.get(0, y, x, c));
      concat_height_crouton_b(&td, &sd, int32_t(row_offset), code);
      EXPECT_CROUTON_OK(t, "code " << code << " row offset " << row_offset);
    }
}

// Random source origins, row offsets and sizes (tails in every dimension,
// several block rows and columns, output rows above and below the copy)
// against the former slot by slot walk: every slot of the source's columns
// (whole column blocks from a column origin of 0) and chunks goes to the
// output row at the offset; no other byte changes.
TEST(ConcatHeight, RandomShapesEqualTheSlotWalk) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(117u, 150);
  const int count = static_cast<int>(plan.iterations);
  const uint32_t seed = plan.seed;
  std::mt19937 rng(seed);
  // Both bounds are included. Each call draws from the shared generator, so adding, removing or
  // reordering draws changes the later cases that a given seed produces.
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + uint32_t(rng() % (hi - lo + 1)); };
  for (int it = 0; it < count; ++it) {
    // Column origin 0 is forced about half the time, because it takes the whole-block route and
    // would otherwise come up in only one case of eight.
    const uint32_t r0 = pick(0, 7), c0 = rng() % 2 ? 0 : pick(0, 7), code = 8 * r0 + c0;
    const uint32_t h = pick(1, 30), w = pick(1, 27), d = rng() % 4 ? pick(1, 100) : 32 * pick(1, 3);
    const uint32_t row_offset = pick(0, 21), below = pick(0, 9);
    // The two tensors get different seeds, which also differ from one iteration to the next. The
    // extra rows below the copy must keep their contents.
    Crouton s(1, 1, h, w, d, seed + 2 * it, r0, c0), t(1, 1, row_offset + h + below, w, d, seed + 2 * it + 1);
    const CroutonBatchDesc sd = s.desc(), td = t.desc();
    const uint32_t cols = c0 == 0 ? round_up(w, 8) : w;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < cols; ++x)
        for (uint32_t c = 0; c < round_up(d, 32); ++c) t.expect(0, row_offset + y, x, c, s.get(0, y, x, c));
    concat_height_crouton_b(&td, &sd, int32_t(row_offset), code);
    EXPECT_CROUTON_OK(t, "seed " << seed << " case " << it << ": code " << code << " row offset " << row_offset
                                 << " source " << h << "x" << w << "x" << d);
    // Stops at the first failing case, whose seed and number are in the message above, so that
    // later cases don't bury it.
    if (HasFailure()) break;
  }
}

TEST(DrebEntries, TouchNothing) {
  // The expected bytes are left as they were created, so a single store by one of the calls below
  // into this buffer fails the comparison.
  CanaryBuffer buf(4096, 3);
  uint8_t* p = buf.data();
  dreb_maskedsoftmax_b_approx_crouton(p, p + 128, 1, 2, 3);
  dreb_softmax_b_approx_crouton(p, p + 256, 7);
  dreb_instancenorm_q16_normalize(p, p, p, 0);
  dreb_layernorm_q16_normalize(p + 1024);
  dreb_swiglu_u16_crouton(p, p + 2048, p + 3072, 9, 9);
  dreb_swish_u16_crouton();
  EXPECT_MATCHES_REFERENCE(buf, "dreb");
}

}  // namespace
}  // namespace decimate_concat_test

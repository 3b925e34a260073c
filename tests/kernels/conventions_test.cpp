/*
 * Pins down the layout and arithmetic helpers that kernels and their models rely on, using exact
 * numbers in place of a second implementation. The geometry tests go from bytes within a block to
 * the order of blocks in a table. The packing tests then fix the bit fields of the scale and
 * offset words, and the numeric tests build up from rounding shift to Q15 product to the full
 * requantize step, which takes those packed words.
 */
#include <gtest/gtest.h>

#include <set>

#include "sarn_conventions.h"

namespace conventions_test {
namespace {

using namespace sarn;

TEST(CroutonGeometry, EveryBlockPositionHasItsOwnBytes) {
  for (uint32_t e : {1u, 2u, 4u}) {
    std::vector<int> owner(kBlockBytes, -1);
    const uint32_t cols = crouton_block_columns(e);
    // The element slots add up to exactly one block, so with no byte claimed twice and none out of
    // range, the mapping leaves no gaps either.
    EXPECT_EQ(8 * cols * 32 * e, kBlockBytes);
    for (uint32_t r = 0; r < 8; ++r)
      for (uint32_t c = 0; c < cols; ++c)
        for (uint32_t k = 0; k < 32; ++k) {
          const uint32_t at = crouton_byte_offset(e, r, c, k);
          for (uint32_t b = 0; b < e; ++b) {
            ASSERT_LT(at + b, kBlockBytes);
            EXPECT_EQ(owner[at + b], -1) << "element size " << e << " (" << r << "," << c << "," << k << ")";
            // The label is unique per position and appears in a failed check as the earlier
            // claimant: 3207 is row 3, column 2, channel 7.
            owner[at + b] = int(r * 1000 + c * 100 + k);
          }
          EXPECT_EQ(at / 256, r);  // one row of a block is two vectors
        }
  }
}

TEST(CroutonGeometry, SixteenBitColumnsInterleavePerChannel) {
  EXPECT_EQ(crouton_byte_offset(2, 0, 0, 0), 0u);
  EXPECT_EQ(crouton_byte_offset(2, 0, 1, 0), 2u);
  EXPECT_EQ(crouton_byte_offset(2, 0, 0, 1), 4u);
  EXPECT_EQ(crouton_byte_offset(2, 0, 2, 0), 128u);
  EXPECT_EQ(crouton_byte_offset(2, 3, 3, 31), 3 * 256u + 128 + 124 + 2);
  EXPECT_EQ(crouton_byte_offset(1, 7, 7, 31), 7 * 256u + 7 * 32 + 31);
  EXPECT_EQ(crouton_byte_offset(4, 1, 1, 5), 256u + 128 + 20);
  // Position 31 falls in column pair 15, and the element ends on the block's last byte, 2046 + 1.
  EXPECT_EQ(h1wide_byte_offset(31, 31), 15 * 128u + 124 + 2);
}

TEST(CroutonGeometry, BlockTableOrderIsBatchRowColumnDepth) {
  // Padded 2 x 16 x 24 x 96, 8-bit: 2 row blocks, 3 column blocks, 3 depth chunks.
  EXPECT_EQ(crouton_block_index(1, 16, 24, 96, 0, 0, 0, 0), 0u);
  EXPECT_EQ(crouton_block_index(1, 16, 24, 96, 0, 0, 0, 32), 1u);
  EXPECT_EQ(crouton_block_index(1, 16, 24, 96, 0, 0, 8, 0), 3u);
  EXPECT_EQ(crouton_block_index(1, 16, 24, 96, 0, 8, 0, 0), 9u);
  // The last block: ((1 * 2 + 1) * 3 + 2) * 3 + 2 = 35, the end of a 36-entry table.
  EXPECT_EQ(crouton_block_index(1, 16, 24, 96, 1, 15, 23, 95), 35u);
  // 16-bit blocks hold 4 columns: 6 column blocks.
  EXPECT_EQ(crouton_block_index(2, 16, 24, 96, 0, 0, 4, 0), 3u);
  EXPECT_EQ(crouton_block_index(2, 16, 24, 96, 0, 8, 0, 0), 18u);
  EXPECT_EQ(crouton_valid_vectors(3), 6u);
  EXPECT_EQ(crouton_valid_vectors(8), 16u);
  // Rows beyond the 8 of one block do not count, so 20 rows give the same 16 vectors as 8.
  EXPECT_EQ(crouton_valid_vectors(20), 16u);
  EXPECT_EQ(crouton_origin_code(2, 5), 21u);
}

TEST(PackedWords, FieldsRoundTrip) {
  const uint32_t s = pack_scale_word(0x5A5A, 17, 6);
  EXPECT_EQ(s, 0x06115A5Au);
  EXPECT_EQ(scale_word_multiplier(s), 0x5A5Au);
  EXPECT_EQ(scale_word_shift(s), 17u);
  EXPECT_EQ(scale_word_preshift(s), 6u);
  // 60000 does not fit a signed 16-bit field, so reading it back unchanged shows that the output
  // offset is unsigned.
  const uint32_t o = pack_offset_word(128, 60000);
  EXPECT_EQ(offset_word_input(o), 128);
  EXPECT_EQ(offset_word_output(o), 60000);
}

TEST(NumericIdioms, RoundingShiftsRoundHalvesUpAndSaturate) {
  EXPECT_EQ((rounding_shift<int32_t>(5, 1)), 3);
  EXPECT_EQ((rounding_shift<int32_t>(-5, 1)), -2);
  // Half the divisor is added before an arithmetic shift: (-6 + 2) >> 2 = -1, so -1.5 goes up.
  EXPECT_EQ((rounding_shift<int32_t>(-6, 2)), -1);
  EXPECT_EQ((rounding_shift<int32_t>(7, 0)), 7);
  EXPECT_EQ((rounding_shift<uint8_t>(1000, 2)), 250);
  EXPECT_EQ((rounding_shift<uint8_t>(1024, 2)), 255);
  EXPECT_EQ((rounding_shift<uint8_t>(-3, 1)), 0);
  // The shifted value is 2^32, so saturation has to come after a 64-bit shift; narrowing to 32
  // bits first would give 0.
  EXPECT_EQ((rounding_shift<int16_t>(int64_t{1} << 40, 8)), 32767);
}

TEST(NumericIdioms, Q15ProductRoundsAndSaturatesToTheWorkingWidth) {
  EXPECT_EQ((q15_product<int32_t>(100, 0x4000)), 50);
  EXPECT_EQ((q15_product<int32_t>(3, 0x4000)), 2);    // 1.5 rounds up
  EXPECT_EQ((q15_product<int32_t>(-3, 0x4000)), -1);  // -1.5 rounds up
  EXPECT_EQ((q15_product<int16_t>(-32768, -32768)), 32767);
  EXPECT_EQ((q15_product<int16_t>(40000, 0x7FFF)), 32767);
  EXPECT_EQ((q15_product<int32_t>(40000, 0x7FFF)), 39999);
}

TEST(NumericIdioms, RequantizeWithThePackedWords) {
  // x = 200, input offset 128: t = 72; x 0.5 = 36; + output offset 10 = 46.
  EXPECT_EQ((requantize<uint8_t>(200, pack_scale_word(0x4000, 0, 0), pack_offset_word(128, 10))), 46);
  // Factor 0x6000 x 2^(2 - 4) / 32768 = 0.1875: (1000 - 0) x 0.1875 = 187.5 -> 188, + 3.
  EXPECT_EQ((requantize<uint8_t>(1000, pack_scale_word(0x6000, 4, 2), pack_offset_word(0, 3))), 191);
  // (0 - 200) * 0.5 + 10 = -90, which clamps to 0.
  EXPECT_EQ((requantize<uint8_t>(0, pack_scale_word(0x4000, 0, 0), pack_offset_word(200, 10))), 0);
  EXPECT_EQ((requantize<uint8_t>(255, pack_scale_word(0x7FFF, 0, 6), pack_offset_word(0, 100))), 255);
  // 16-bit working width saturates the product before the offset is added.
  EXPECT_EQ((requantize<int16_t, int16_t>(1000, pack_scale_word(0x7FFF, 0, 6), pack_offset_word(0, 0))), 32767);
  // The preshift makes 1000 * 64 = 64000, and the factor just under 1 gives 63998, which a 32-bit
  // working width keeps.
  EXPECT_EQ((requantize<uint16_t, int32_t>(1000, pack_scale_word(0x7FFF, 0, 6), pack_offset_word(0, 0))), 63998);
}

}  // namespace
}  // namespace conventions_test

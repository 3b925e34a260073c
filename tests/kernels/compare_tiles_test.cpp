// The comparison tile functions against a scalar model of one element: the
// fixed-point operands, the Q31 products only for differing multipliers, and
// the placement of the 16-bit form's output rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "compare_tiles.h"

namespace compare_tiles_test {
namespace {

using TileB = void (*)(uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, uint32_t, int32_t, uint32_t);
using TileH = void (*)(uint8_t*, const uint16_t*, const uint16_t*, int32_t, int32_t, uint32_t, int32_t, uint32_t);

// One comparison: its 8-bit and 16-bit kernels, and the predicate the scalar model applies to the
// two operands.
struct Op {
  char const* name;
  TileB b;
  TileH h;
  bool (*holds)(int64_t, int64_t);
};
const Op kOps[] = {
    {"Equal", Equal_tile_func_b, Equal_tile_func_h, [](int64_t a, int64_t b) { return a == b; }},
    {"NotEqual", NotEqual_tile_func_b, NotEqual_tile_func_h, [](int64_t a, int64_t b) { return a != b; }},
    {"Less", Less_tile_func_b, Less_tile_func_h, [](int64_t a, int64_t b) { return a < b; }},
    {"LessEqual", LessEqual_tile_func_b, LessEqual_tile_func_h, [](int64_t a, int64_t b) { return a <= b; }},
    {"Greater", Greater_tile_func_b, Greater_tile_func_h, [](int64_t a, int64_t b) { return a > b; }},
    {"GreaterEqual", GreaterEqual_tile_func_b, GreaterEqual_tile_func_h, [](int64_t a, int64_t b) { return a >= b; }},
};

// The operand of one element, from the definition.
int64_t operand(int64_t q, uint32_t z, int32_t m, bool multiply) {
  // The mask drops all but the low 16 bits of the zero point. With 16-bit q the magnitude stays
  // within 127 * 65535, so the later product with a 32-bit multiplier fits in 64 bits.
  const int64_t v = 127 * (q - int64_t(z & 0xFFFF));
  if (!multiply) return v;
  const int64_t p = (v * m) >> 31;  // arithmetic: floor
  return p > INT32_MAX ? INT32_MAX : p < INT32_MIN ? INT32_MIN : p;
}

struct Multipliers {
  int32_t ma, mb;
};
// Equal pairs must skip the product: multiplying by 5 and shifting by 31 would shrink every
// operand to 0 or -1 and lose the order. The unequal pairs put the larger multiplier on either
// side, and INT32_MIN in the last pair negates its operand, which reverses the order on that side.
const Multipliers kMultipliers[] = {{1, 1}, {2147451392, 1073725696}, {2147451392, 2147483647}, {1073725696, 2147451392},
                                    {5, 5}, {-2147483647 - 1, 2147451392}};

TEST(CompareTiles, BytesFormMatchesTheScalarModelForEveryVectorCount) {
  std::mt19937 rng(3);
  alignas(128) uint8_t a[2048], b[2048], out[2048];
  for (auto const& op : kOps)
    for (auto const& m : kMultipliers)
      for (int32_t vectors : {16, 6, 2}) {
        // Every third byte of b copies a, so equal raw values come up far more often than chance
        // would give.
        for (int i = 0; i < 2048; ++i) a[i] = uint8_t(rng()), b[i] = uint8_t(i % 3 == 0 ? a[i] : rng());
        const uint32_t za = 0x10000 | (rng() % 256), zb = rng() % 256;  // only the low 16 bits count
        std::memset(out, 0xEE, sizeof out);
        op.b(out, a, b, vectors, m.ma, za, m.mb, zb);
        const bool mul = m.ma != m.mb;
        for (int i = 0; i < 2048; ++i) {
          // With 6 vectors the results end at byte 768. The rest must still hold 0xEE, which is
          // neither 0 nor 1, so a result written there shows.
          if (i >= 128 * vectors) {
            ASSERT_EQ(out[i], 0xEE) << "past the vectors";
            continue;
          }
          const bool want = op.holds(operand(a[i], za, m.ma, mul), operand(b[i], zb, m.mb, mul));
          ASSERT_EQ(out[i], want ? 1 : 0) << op.name << " " << m.ma << "/" << m.mb << " at " << i;
        }
      }
}

TEST(CompareTiles, HalvesFormWritesFourColumnsInTheByteOrderIntoHalfRows) {
  std::mt19937 rng(4);
  alignas(128) uint16_t a[1024], b[1024];
  alignas(128) uint8_t out[2048];
  for (auto const& op : kOps)
    for (auto const& m : kMultipliers)
      for (int32_t rows : {8, 3}) {
        for (int i = 0; i < 1024; ++i) a[i] = uint16_t(rng()), b[i] = uint16_t(i % 4 == 0 ? a[i] : rng());
        const uint32_t za = rng() % 65536, zb = rng() % 65536;
        std::memset(out, 0xEE, sizeof out);
        // A row of 4 columns by 32 channels of 16-bit values takes 256 bytes, which is two
        // vectors, hence twice the rows as the count.
        op.h(out, a, b, 2 * rows, m.ma, za, m.mb, zb);
        const bool mul = m.ma != m.mb;
        for (int r = 0; r < 8; ++r)
          for (int byte = 0; byte < 256; ++byte) {
            const uint8_t got = out[256 * r + byte];
            // Results are half as wide as the inputs, so four columns fill just the first 128
            // bytes of each 256-byte output row.
            if (r >= rows || byte >= 128) {
              ASSERT_EQ(got, 0xEE) << "row " << r << " byte " << byte << " is not written";
              continue;
            }
            const int c = byte / 32, k = byte % 32;
            // For example, output byte 100 is column 3, channel 4, and its inputs are element 64 +
            // 8 + 1 = 73 of the row.
            const int at = 128 * r + 64 * (c / 2) + 2 * k + c % 2;  // interleaved column pairs
            const bool want = op.holds(operand(a[at], za, m.ma, mul), operand(b[at], zb, m.mb, mul));
            ASSERT_EQ(got, want ? 1 : 0) << op.name << " row " << r << " column " << c << " channel " << k;
          }
      }
}

TEST(CompareTiles, TheWorkedExamples) {
  alignas(128) uint8_t a[128] = {}, b[128] = {}, out[128];
  // Equal steps: 130 - 2 against 128 - 0.
  a[0] = 130, b[0] = 128;
  Equal_tile_func_b(out, a, b, 1, 1, 2, 1, 0);
  EXPECT_EQ(out[0], 1);
  // Steps 0.5 and 0.25: q - z of 1/2 equal (126/126), 1/3 less (126/190), -1/-2 equal (-127/-127).
  EXPECT_EQ(operand(11, 10, 2147451392, true), 126);
  EXPECT_EQ(operand(22, 20, 1073725696, true), 126);
  EXPECT_EQ(operand(23, 20, 1073725696, true), 190);
  // The scaled value is about -126.998 and the floor takes it to -127; truncation towards zero
  // would give -126 and break the match with the other side.
  EXPECT_EQ(operand(9, 10, 2147451392, true), -127);
  EXPECT_EQ(operand(18, 20, 1073725696, true), -127);
  a[0] = 11, b[0] = 22, a[1] = 11, b[1] = 23, a[2] = 9, b[2] = 18;
  // Only the middle pair, 126 against 190, is strictly less. The outer two reach equal operands
  // from different raw values, so Equal must give the opposite pattern below.
  Less_tile_func_b(out, a, b, 1, 2147451392, 10, 1073725696, 20);
  EXPECT_EQ((std::vector<uint8_t>(out, out + 3)), (std::vector<uint8_t>{0, 1, 0}));
  Equal_tile_func_b(out, a, b, 1, 2147451392, 10, 1073725696, 20);
  EXPECT_EQ((std::vector<uint8_t>(out, out + 3)), (std::vector<uint8_t>{1, 0, 1}));
}

}  // namespace
}  // namespace compare_tiles_test

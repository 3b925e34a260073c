/*
 * Checks two routines that work with tables of 32-bit block addresses: one fills a table with
 * evenly stepped addresses, the other overwrites chosen bytes in the 256-byte rows of the listed
 * blocks. The fill tests compare the return value and the entries with plain arithmetic. The zap
 * tests write the wanted bytes into the canary buffer's twin first and then run the kernel on the
 * live bytes, so a stray write between blocks fails the comparison too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "exec_continuation.h"
#include "tests/kernels/canary.h"

namespace block_table_test {
namespace {

using kernels_test::CanaryBuffer;

uint32_t word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(BlocktableRunFill, EvenlySpacedAddressesForBothTableAlignments) {
  for (size_t start : {size_t{2}, size_t{3}}) {  // table address 0 and 4 modulo 8
    alignas(8) const void* table[16];
    for (auto& t : table) t = reinterpret_cast<const void*>(0x5A5A5A5A);
    ASSERT_EQ(word(&table[start]) % 8, start % 2 == 0 ? 0u : 4u);
    // The first entry is already one step past the start, 1000 + 2048 = 3048, and the return value
    // equals the last address written, 1000 + 9 * 2048 = 19432.
    EXPECT_EQ(blocktable_run_fill_asm(&table[start], 9, 1000, 2048), 19432u);
    for (size_t k = 0; k < 16; ++k) {
      const uint32_t want = k >= start && k < start + 9 ? 1000 + 2048 * uint32_t(k - start + 1) : 0x5A5A5A5A;
      EXPECT_EQ(word(table[k]), want) << "entry " << k;
    }
  }
}

TEST(BlocktableRunFill, NegativeStepsAndWrapping) {
  std::vector<const void*> table(40);
  EXPECT_EQ(blocktable_run_fill_asm(table.data(), 40, 0x1000, -256), 0x1000u - 40 * 256);
  EXPECT_EQ(word(table[39]), 0x1000u - 40 * 256);
  EXPECT_EQ(blocktable_run_fill_asm(table.data(), 12, 0xFFFFF000u, 0x800), 0x5000u);  // wraps as 32-bit adds do
  EXPECT_EQ(word(table[0]), 0xFFFFF800u);
}

// Blocks of 2048 bytes spread through a canary buffer, not contiguous.
struct ZapFixture {
  static constexpr int kBlocks = 3;
  CanaryBuffer buf{kBlocks * 4096 + 256, 42};
  // The starts are 128, 6144 and 8320: unevenly spaced, so the kernel has to follow the table, yet
  // multiples of 128 with no overlap.
  uint8_t* block(int i) { return buf.data() + 128 + 4096 * i + (i == 1 ? 1920 : 0); }
  size_t offset(int i) { return block(i) - buf.data(); }
};

TEST(BlockZap, PredicatedHalvesAndWholeHalves) {
  std::mt19937 rng(3);
  SarnVector select, fill;
  for (int j = 0; j < 128; ++j) {
    select.bytes[j] = static_cast<uint8_t>(rng());
    fill.bytes[j] = static_cast<uint8_t>(rng());
  }
  const uint32_t lane_select = 0x80200401;  // byte j mod 4 of this word against byte j of the pattern
  for (uint32_t full : {0u, 128u}) {
    ZapFixture z;
    uint32_t table[ZapFixture::kBlocks];
    for (int i = 0; i < ZapFixture::kBlocks; ++i) table[i] = word(z.block(i));
    // A full offset of 0 means no half is filled whole, so the masked half moves to 128 in that
    // case.
    const uint32_t masked = full == 0 ? 128 : 0;
    for (int i = 0; i < ZapFixture::kBlocks; ++i)
      for (int r = 0; r < 8; ++r) {
        uint8_t* e = z.buf.expected() + z.offset(i) + 256 * r;
        for (int j = 0; j < 128; ++j) {
          if (select.bytes[j] & (lane_select >> (8 * (j % 4)) & 0xFF)) e[masked + j] = fill.bytes[j];
          if (full != 0) e[full + j] = fill.bytes[j];
        }
      }
    blockzap_normal_inplace_LR(table, ZapFixture::kBlocks, lane_select, masked, full, select, fill);
    EXPECT_MATCHES_REFERENCE(z.buf, "full offset " << full);
  }
}

TEST(BlockZap, TableOfOffsetsWithTheBaseInTheOffsets) {
  ZapFixture z;
  SarnVector select{}, fill;
  for (int j = 0; j < 128; ++j) {
    select.bytes[j] = j < 32 ? 0x10 : 0;  // the first column of each left half
    fill.bytes[j] = 0xEE;
  }
  const uint32_t base = word(z.buf.data());
  uint32_t table[2] = {uint32_t(z.offset(0)), uint32_t(z.offset(2))};
  for (int i : {0, 2})
    for (int r = 0; r < 8; ++r) std::memset(z.buf.expected() + z.offset(i) + 256 * r, 0xEE, 32);
  // The base can travel as the masked offset because entry and offset are summed; block 1 is not
  // listed and must keep its canaries.
  blockzap_normal_inplace_LR(table, 2, 0x10101010, base, 0, select, fill);
  EXPECT_MATCHES_REFERENCE(z.buf, "offsets table");
  blockzap_normal_inplace_LR(table, 0, 0x10101010, base, base + 128, select, fill);
  EXPECT_MATCHES_REFERENCE(z.buf, "no blocks");
}

}  // namespace
}  // namespace block_table_test

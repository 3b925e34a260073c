// Far address tokens and the I/O range table.
#include <gtest/gtest.h>

#include "engine/graph/memory/far_tokens.h"
#include "tests/support/log_capture.h"

namespace far_tokens_test {
namespace {

using T = far_address_translator_t;

// A token is the index plus 17. Index 15 would give 32, a multiple of 16, so it is skipped, as are
// 31, 47 and so on up to 111. Of the indices 0 to 126 that leaves 127 - 7 = 120 tokens, the
// largest being 143.
TEST(FarTokens, IndicesSkipFifteenModuloSixteen) {
  T t;
  std::vector<uint32_t> tokens;
  for (;;) {
    // Each address is a different multiple of 4 GiB, so a table slot can be traced back to the
    // call that filled it. A return of 0 means the table is full and ends the loop.
    uint32_t k = t.add_mapping(0x100000000ull * (tokens.size() + 1));
    if (k == 0) break;
    tokens.push_back(k);
  }
  ASSERT_EQ(tokens.size(), 120u);
  EXPECT_EQ(tokens[0], 17u);
  EXPECT_EQ(tokens[14], 31u);
  // The sixteenth mapping gets index 16 and token 33.
  EXPECT_EQ(tokens[15], 33u);
  EXPECT_EQ(t.top_tab[16].ptr, 0x100000000ull * 16);
  EXPECT_EQ(t.top_tab[16].flags, 33u);
  // A skipped slot stays empty, so an index cannot be found by counting mappings.
  EXPECT_EQ(t.top_tab[15].ptr, 0u);
  EXPECT_EQ(tokens.back(), 17u + 126);
  for (uint32_t k : tokens) {
    EXPECT_NE(k % 16, 0u);
    EXPECT_LE(k, 143u);
  }
  EXPECT_EQ(t.last_index, 126);
}

// The I/O table occupies one slot of top_tab like any mapping. With one mapping already at index 0
// it gets index 1 and token 18, and the next mapping gets 19. A second creation is refused.
TEST(IoTable, CreatedOnceWithItsOwnEntry) {
  T t;
  t.add_mapping(0x500000000ull);
  zp_test::LogCapture logs(4);
  ASSERT_TRUE(t.create_io_tensor_table(4));
  EXPECT_TRUE(logs.contains("4 entries to translate I/O tensors"));
  EXPECT_EQ(t.io_tab_index, 1);
  EXPECT_EQ(t.io_used, 0);
  // The highest usable index, not a count: four entries are numbered 0 to 3.
  EXPECT_EQ(t.io_max_index, 3);
  EXPECT_EQ(t.top_tab[1].ptr, 0xF00BADu);
  // For an ordinary mapping this field equals the token. Here it is 4, and not because four
  // entries were asked for: a table of two shows the same value in the dump test.
  EXPECT_EQ(t.top_tab[1].flags, 4u);
  EXPECT_EQ(t.io_table_token(), 18u);
  EXPECT_EQ(t.add_mapping(0x600000000ull), 19u);
  EXPECT_FALSE(t.create_io_tensor_table(4));
  EXPECT_TRUE(logs.contains("I/O tensors table already allocated!"));
}

TEST(IoTable, SizeLimits) {
  T t;
  zp_test::LogCapture logs;
  EXPECT_FALSE(t.create_io_tensor_table(65535));
  EXPECT_TRUE(logs.contains("I/O tensor table is limited to 65534 entries! 65535 was requested"));
  // The refused request left nothing behind, so the same translator can still create its table.
  EXPECT_TRUE(t.create_io_tensor_table(65534));
  T full;
  // The same address is added over and over. Each call takes a new slot, as mappings are not
  // merged; otherwise this loop would not end.
  while (full.add_mapping(1ull << 33) != 0) {
  }
  EXPECT_FALSE(full.create_io_tensor_table(2));
  EXPECT_TRUE(logs.contains("failed to allocate translation entry!"));
  EXPECT_EQ(full.find_io_tensor_entry(0x1000, 16), T::kNone);
}

// A lookup returns the slot of an identical range or adds the range to a free slot. Any partial
// overlap is refused, because one slot describes exactly one buffer.
TEST(IoTable, RangesAreFoundExactlyOrAdded) {
  T t;
  EXPECT_EQ(t.find_io_tensor_entry(0x1000, 0x100), T::kNone);  // no table
  ASSERT_TRUE(t.create_io_tensor_table(3));
  EXPECT_EQ(t.find_io_tensor_entry(0x1000, 0x100), 0);
  EXPECT_EQ(t.find_io_tensor_entry(0x2000, 0x100), 1);
  EXPECT_EQ(t.find_io_tensor_entry(0x1000, 0x100), 0);
  EXPECT_EQ(t.io_tensor_tab[1].first, 0x2000u);
  // last is inclusive: 0x2000 + 0x100 - 1 = 0x20FF. That is why 0x10FF clashes with the first
  // range further down and 0x1100 does not.
  EXPECT_EQ(t.io_tensor_tab[1].last, 0x20FFu);
  zp_test::LogCapture logs;
  EXPECT_EQ(t.find_io_tensor_entry(0x1080, 0x100), T::kNone);
  EXPECT_TRUE(logs.contains(
      "I/O tensor translation entry[0]={0x000000001000 .. 0x0000000010ff} partially intersects {0x000000001080 .. "
      "0x00000000117f}"));
  EXPECT_EQ(t.find_io_tensor_entry(0x1000, 0x80), T::kNone);  // inside, not equal
  EXPECT_EQ(t.find_io_tensor_entry(0x10FF, 1), T::kNone);     // touches the last byte
  EXPECT_EQ(t.find_io_tensor_entry(0x1100, 0x100), 2);         // adjacent is fine
  EXPECT_EQ(t.find_io_tensor_entry(0x9000, 0x100), T::kNone);  // full
  // Refused lookups take no slot, so three are used after all the failures above.
  EXPECT_EQ(t.io_used, 3);
  // Empty and wrapping ranges name no buffer.
  EXPECT_EQ(t.find_io_tensor_entry(0x1000, 0), T::kNone);
  // Sixteen bytes from here would run past the top of the 64-bit address space.
  EXPECT_EQ(t.find_io_tensor_entry(~0ull - 4, 16), T::kNone);
}

TEST(IoTable, RangesOfEarlierRequestsAreReleased) {
  T t;
  ASSERT_TRUE(t.create_io_tensor_table(3));
  // Registered while the graph is built: kept for the graph's life.
  EXPECT_EQ(t.find_io_tensor_entry(0x100000, 0x1000), 0);
  // Request 1 uses two buffers and fills the table.
  t.begin_io_request();
  EXPECT_EQ(t.find_io_tensor_entry(0x1000, 0x100), 1);
  EXPECT_EQ(t.find_io_tensor_entry(0x2000, 0x100), 2);
  EXPECT_EQ(t.find_io_tensor_entry(0x3000, 0x100), T::kNone);
  // Request 2 reuses one buffer and brings a new one: the unused range gives way.
  t.begin_io_request();
  EXPECT_EQ(t.find_io_tensor_entry(0x1000, 0x100), 1);
  // Slot 2 held 0x2000, which this request has not used, so it can be taken over. Slot 1 was
  // looked up again just above and is therefore kept.
  EXPECT_EQ(t.find_io_tensor_entry(0x3000, 0x100), 2);
  EXPECT_EQ(t.io_tensor_tab[2].first, 0x3000u);
  // Within one request ranges in use still hold their slots.
  EXPECT_EQ(t.find_io_tensor_entry(0x4000, 0x100), T::kNone);
  // Request 3: a buffer overlapping a released range of an earlier request.
  t.begin_io_request();
  // 0x1080 overlaps 0x1000..0x10FF, but that range belongs to an earlier request, so it is
  // replaced in its slot instead of causing a refusal.
  EXPECT_EQ(t.find_io_tensor_entry(0x1080, 0x100), 1);
  EXPECT_EQ(t.io_tensor_tab[1].first, 0x1080u);
  // The graph's own range never gives way.
  zp_test::LogCapture logs;
  EXPECT_EQ(t.find_io_tensor_entry(0x100800, 0x1000), T::kNone);
  EXPECT_TRUE(logs.contains("partially intersects"));
  // Two new buffers per request need both free slots every time, so a slot that was not released
  // would show up at once. The two series end at 0x730FF and 0xE30FF and so touch neither each
  // other nor the graph's range at 0x100000.
  for (int i = 0; i < 100; ++i) {
    t.begin_io_request();
    EXPECT_NE(t.find_io_tensor_entry(0x10000 + 0x1000 * i, 0x100), T::kNone) << i;
    EXPECT_NE(t.find_io_tensor_entry(0x80000 + 0x1000 * i, 0x100), T::kNone) << i;
  }
  EXPECT_EQ(t.find_io_tensor_entry(0x100000, 0x1000), 0);
}

TEST(IoTable, ATableForNoRangesAcceptsNone) {
  T t;
  ASSERT_TRUE(t.create_io_tensor_table(0));
  // The highest index is 0 here too, as for a table of one, so it does not show that the table
  // accepts nothing. The lookup has to refuse by itself.
  EXPECT_EQ(t.io_max_index, 0);
  EXPECT_EQ(t.io_tensor_tab[0].first, 0u);
  EXPECT_EQ(t.find_io_tensor_entry(0x1000, 16), T::kNone);
}

TEST(FarTokens, DumpListsBothTables) {
  T t;
  t.add_mapping(0x1234500000ull);
  ASSERT_TRUE(t.create_io_tensor_table(2));
  t.find_io_tensor_entry(0xABC000, 0x40);
  {
    // The dump appears from level 11 on; at level 10 it must log nothing.
    zp_test::LogCapture quiet(10);
    t.dump();
    EXPECT_TRUE(quiet.messages().empty());
  }
  zp_test::LogCapture logs(11);
  t.dump();
  EXPECT_TRUE(logs.contains("far_address_translator_t @ 0x"));
  EXPECT_TRUE(logs.contains("top_tab[0].ptr = 0x1234500000, .flags=0x11"));
  EXPECT_TRUE(logs.contains("top_tab[1].ptr = 0xf00bad, .flags=0x4"));
  EXPECT_TRUE(logs.contains("top_tab[127].ptr = 0x0, .flags=0x0"));
  EXPECT_TRUE(logs.contains("io_tensor_tab[0] = {0x000000abc000 .. 0x000000abc03f}"));
  // One header, all 128 top_tab slots including empty ones, and one I/O range. The second I/O slot
  // is unused and gets no line.
  EXPECT_EQ(logs.messages().size(), 1u + 128 + 1);
}

}  // namespace
}  // namespace far_tokens_test

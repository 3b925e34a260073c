// The MoE VA table, demand-paged addresses and the graph's small maps.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/graph/memory/minimap.h"
#include "tests/engine/graph/graph_fixtures.h"
#include "tests/support/log_capture.h"

namespace graph_test {
namespace special_pools_test {
namespace {

// One 13-word entry record.
std::vector<unsigned long> entry(uint64_t offset, uint16_t a, uint16_t b, uint64_t size, uint32_t pool,
                                 uint32_t kind = 0, uint32_t blob = 0) {
  // The 64-bit offset and size go in as two words, low half first. The four fixed words pair up
  // the same way: 0x11 and 0x22 read back as field1 = 0x2200000011.
  return {static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32), a, b,
          static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32), 0x11, 0x22, 0x33, 0x44, pool, kind, blob};
}

std::vector<unsigned long> payload(std::vector<std::vector<unsigned long>> blobs,
                                   std::vector<std::vector<unsigned long>> entries) {
  // The first word counts the blobs alone. Entries have no count, so their number follows from the
  // words left after the blobs, 13 to an entry.
  std::vector<unsigned long> p{static_cast<unsigned long>(blobs.size())};
  for (auto const& b : blobs) p.insert(p.end(), b.begin(), b.end());
  for (auto const& e : entries) p.insert(p.end(), e.begin(), e.end());
  return p;
}

TEST(MoeVaTable, LoadsEntriesAndBlobs) {
  MoeVaTableRuntime t;
  std::vector<unsigned long> blob(13);
  for (unsigned i = 0; i < 13; ++i) blob[i] = 100 + i;
  ASSERT_EQ(t.load(payload({blob}, {entry(0x1000, 1, 2, 0x800, 5, 1, 1), entry(0x4000, 3, 0xFFFF, 0x100, 6),
                                     entry(0x200, 1, 2, 0x40, 7)})),
            0);
  ASSERT_EQ(t.entries().size(), 3u);
  ASSERT_EQ(t.blobs().size(), 1u);
  EXPECT_EQ(t.blobs()[0].words[12], 112u);
  // The required size is the largest end of an entry, not the last one's or the sum: 0x1000 +
  // 0x800 = 0x1800, 0x4000 + 0x100 = 0x4100, 0x200 + 0x40 = 0x240.
  EXPECT_EQ(t.required_size(), 0x4100u);
  auto const* e = t.lookup_pool(5);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset, 0x1000u);
  EXPECT_EQ(e->size, 0x800u);
  EXPECT_EQ(e->field1, 0x2200000011ull);
  EXPECT_EQ(e->field2, 0x4400000033ull);
  EXPECT_EQ(e->blob_index, 1u);
  EXPECT_EQ(t.lookup_pool(6)->blob_index, 0u);
  EXPECT_EQ(t.lookup_pool(8), nullptr);
  // A repeated key keeps its first entry; the key's second part is 16 bits.
  EXPECT_EQ(t.lookup_entry(1, 2)->pool_id, 5u);
  EXPECT_EQ(t.lookup_entry(3, 0x1FFFF)->pool_id, 6u);
  EXPECT_EQ(t.lookup_entry(2, 1), nullptr);
  t.set_pool_address(6, 0xABC00);
  // Pool 9 has no entry, so there is nothing to update; pool 6 must still hold its own address
  // afterwards.
  t.set_pool_address(9, 1);
  EXPECT_EQ(t.lookup_pool(6)->address, 0xABC00u);
}

TEST(MoeVaTable, MalformedPayloadsLeaveAnEmptyTable) {
  // In the second case two blobs need 26 words after the prefix and 3 are there. The last two
  // cases show that an entry of kind 1 must name a blob that exists: index 2 of 1, then index 0 of
  // none.
  std::vector<unsigned long> blob(13, 0);
  struct Case {
    std::vector<unsigned long> payload;
    char const* log;
  } cases[] = {
      {{}, "MoeVaTableRuntime: empty payload (missing num_blobs prefix word)"},
      {{2, 0, 0, 0}, "MoeVaTableRuntime: payload too small for blob-table (num_blobs=2, size=4)"},
      {{0xFFFFFFFFul}, "MoeVaTableRuntime: payload too small for blob-table (num_blobs=4294967295, size=1)"},
      {payload({}, {std::vector<unsigned long>(14, 0)}), "MoeVaTableRuntime: entry region (14 words) not a multiple of 13"},
      {payload({blob}, {entry(0, 1, 1, 1, 4, 1, 2)}),
       "MoeVaTableRuntime: pool_id=4 has bad blob table_idx=2 (num_blobs=1)"},
      {payload({}, {entry(0, 1, 1, 1, 4), entry(0, 1, 1, 1, 9, 1, 0)}),
       "MoeVaTableRuntime: pool_id=9 has bad blob table_idx=0 (num_blobs=0)"},
  };
  for (auto const& c : cases) {
    MoeVaTableRuntime t;
    // A good table goes in first, so the empty table checked below proves that a failed load also
    // drops the old entries.
    ASSERT_EQ(t.load(payload({}, {entry(0, 1, 1, 8, 3)})), 0);
    zp_test::LogCapture logs;
    EXPECT_EQ(t.load(c.payload), 95) << c.log;
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    EXPECT_TRUE(t.entries().empty());
    EXPECT_EQ(t.lookup_pool(3), nullptr);
    EXPECT_EQ(t.required_size(), 0u);
  }
  MoeVaTableRuntime t;
  // A lone zero is a valid payload: no blobs and an entry region of 0 words, which is a multiple
  // of 13.
  EXPECT_EQ(t.load({0}), 0);
  EXPECT_TRUE(t.entries().empty());
}

TEST(MoeVaTable, AnOverflowingEntryNeedsMoreThanAnyBuffer) {
  MoeVaTableRuntime t;
  // The end wraps in 64 bits: 0xFFFFFFFFFFFFF000 + 0x2000 = 0x1000. Without saturation a 4096-byte
  // buffer would seem long enough.
  ASSERT_EQ(t.load(payload({}, {entry(0xFFFFFFFFFFFFF000ull, 1, 1, 0x2000, 2)})), 0);
  EXPECT_EQ(t.required_size(), UINT64_MAX);
}

TEST(DemandPagedAddress, NeedsTableEntryAndALongEnoughBuffer) {
  Graph g(5);
  std::vector<uint8_t> bytes(16);
  trisk::Deserializer d(reinterpret_cast<char const*>(bytes.data()), 16, &g);
  EXPECT_EQ(get_demand_paged_pool_address(g, d, 2), 0u);  // no table
  g.moe_va_table = std::make_unique<MoeVaTableRuntime>();
  ASSERT_EQ(g.moe_va_table->load(payload({}, {entry(0x100, 1, 1, 0x100, 2), entry(0x300, 1, 2, 0x100, 3)})), 0);
  EXPECT_EQ(get_demand_paged_pool_address(g, d, 2), 0u);  // no buffer
  d.named_weight_bufs[trisk::kDemandPagedWeightsKey] = {0, 0x1000};
  EXPECT_EQ(get_demand_paged_pool_address(g, d, 2), 0u);  // at address 0
  // The table needs 0x300 + 0x100 = 0x400 bytes. Pool 2 ends at 0x200, yet it is refused too: the
  // length is checked against the whole table, not against the one entry.
  d.named_weight_bufs[trisk::kDemandPagedWeightsKey] = {0x50000, 0x3FF};
  EXPECT_EQ(get_demand_paged_pool_address(g, d, 2), 0u);  // one byte short
  d.named_weight_bufs[trisk::kDemandPagedWeightsKey] = {0x50000, 0x400};
  EXPECT_EQ(get_demand_paged_pool_address(g, d, 2), 0x50100u);
  EXPECT_EQ(get_demand_paged_pool_address(g, d, 3), 0x50300u);
  EXPECT_EQ(get_demand_paged_pool_address(g, d, 4), 0u);  // no entry
}

TEST(Minimap, InsertsFindsAndGrows) {
  trisk::minimap<uint16_t, uint32_t> m;
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_EQ(m.find(3), nullptr);
  m.find_or_insert(3) = 30;
  EXPECT_EQ(m.capacity(), 64u);
  EXPECT_EQ(m.capacity_exponent(), 6u);
  EXPECT_EQ(m.at(3), 30u);
  EXPECT_EQ(m.find(0), nullptr);
  EXPECT_THROW(m.at(4), std::out_of_range);
  try {
    m.at(4);
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "minimap::at");
  }
  // Key 3 already holds 30, so adding 3 gives 33 and the size ends at 40. The new keys count up
  // from zero, so an inserted value must start zeroed.
  for (uint16_t k = 1; k <= 40; ++k) m.find_or_insert(k) += k;
  EXPECT_EQ(m.size(), 40u);
  // More than half full: grown to 4 x 64.
  EXPECT_EQ(m.capacity(), 256u);
  EXPECT_EQ(m.at(3), 33u);
  for (uint16_t k = 1; k <= 40; ++k) EXPECT_EQ(*m.find(k), k == 3 ? 33u : k);
  EXPECT_EQ(m.find(41), nullptr);
}

TEST(Minimap, AFullTableWithoutTheKeyFailsTheLookup) {
  struct Slot {
    uint16_t key;
    uint32_t value;
  };
  // Keys 100 to 163 fill all 64 slots. With no empty slot to end the probe, the search for 7 must
  // stop by itself.
  std::vector<Slot> slots(64);
  for (uint16_t i = 0; i < 64; ++i) slots[i] = {static_cast<uint16_t>(i + 100), i};
  try {
    trisk::minimap_find_slot(slots.data(), 64, 7);
    ADD_FAILURE() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "hash lookup failed");
  }
  // A present key is found wherever it sits.
  for (uint16_t k = 100; k < 164; ++k) EXPECT_EQ(slots[trisk::minimap_find_slot(slots.data(), 64, k)].key, k);
}

TEST(Minimap, ProbeStartsWhereTheHashSays) {
  // h = 5 x 0x740F1DE9 = 0x2_444B_958D: f = 0x444B958D ^ 2 = 0x444B958F.
  trisk::minimap_probe_start p = trisk::minimap_probe(5, 64);
  // The slot is the low six bits of f for a capacity of 64: 0x8F & 0x3F = 15.
  EXPECT_EQ(p.slot, 15u);
  // The step is 0x8897, not yet reduced to the capacity. The low bit keeps it odd, and an odd step
  // through a power-of-two table reaches every slot before it repeats.
  EXPECT_EQ(p.step, 1u | (0x444B958Fu >> 15));
}

}  // namespace
}  // namespace special_pools_test
}  // namespace graph_test

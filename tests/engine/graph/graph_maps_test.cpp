// The graph's maps keyed by op ids and op addresses: growth, probing, key 0,
// state bytes, release and clearing.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/graph/graph_maps.h"
#include "tests/support/error_text.h"

namespace graph_maps_test {
namespace {

using trisk::ExtraInfoMap;
using trisk::PersistentOpInitMap;

// The check for growth comes before an insertion and uses the size so far. The 33rd key sees 32 *
// 2 = 64, which is not above 64, and fits; the 34th sees 33 * 2 = 66 and takes the capacity from
// 64 to 256, exponent 6 to 8.
TEST(PersistentOpInitMap, GrowsOnTheFirstKeyAndWhenHalfFull) {
  PersistentOpInitMap m;
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_EQ(m.find(5), nullptr);
  m.set(1, {0x100, 16});
  EXPECT_EQ(m.capacity(), 64u);
  EXPECT_EQ(m.capacity_exponent(), 6u);
  for (uint64_t k = 2; k <= 33; ++k) m.set(k << 40 | k, {k, k * 2});
  EXPECT_EQ(m.size(), 33u);
  EXPECT_EQ(m.capacity(), 64u) << "33 keys: 66 > 64 only when the next new key arrives";
  m.set(34, {34, 68});
  EXPECT_EQ(m.capacity(), 256u);
  EXPECT_EQ(m.capacity_exponent(), 8u);
  // Growth places the keys anew, so each must still lead to its own value.
  for (uint64_t k = 2; k <= 33; ++k) {
    ASSERT_NE(m.find(k << 40 | k), nullptr) << k;
    EXPECT_EQ(m.find(k << 40 | k)->size, k * 2);
  }
  ASSERT_NE(m.find(1), nullptr);
  EXPECT_EQ(m.find(1)->address, 0x100u);
}

TEST(PersistentOpInitMap, ALaterValueReplacesAndCountsOnce) {
  PersistentOpInitMap m;
  m.set(7, {1, 2});
  m.set(7, {3, 4});
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.find(7)->address, 3u);
}

TEST(PersistentOpInitMap, KeysWithAZeroLowWordHashLikeOthers) {
  PersistentOpInitMap m;
  m.set(0x500000000ull, {1, 1});
  m.set(0x600000000ull, {2, 2});
  EXPECT_EQ(m.find(0x500000000ull)->address, 1u);
  EXPECT_EQ(m.find(0x600000000ull)->address, 2u);
  EXPECT_EQ(m.find(0x700000000ull), nullptr);
  // The high word alone must reach the hash: here it is 5, which gives 5 times the multiplier.
  EXPECT_EQ(trisk::minimap_key_hash()(uint64_t{0x500000000ull}), 5u * 0x192E2101u);
  EXPECT_NE(m.lookup(0x500000000ull), 0u);
}

// A key is set first so that the map has slots; on an empty map lookup throws instead.
TEST(PersistentOpInitMap, KeyZeroIsSlotZeroAndHasNoValue) {
  PersistentOpInitMap m;
  m.set(3, {1, 1});
  EXPECT_EQ(m.lookup(0), 0u);
  EXPECT_EQ(m.find(0), nullptr);
}

TEST(PersistentOpInitMap, AnEmptyMapHasNoSlotForALookup) {
  PersistentOpInitMap m;
  EXPECT_EQ(zp_test::runtime_error_text([&] { m.lookup(9); }), "hash lookup failed");
}

TEST(ExtraInfoMap, FindInsertReleaseClear) {
  ExtraInfoMap m;
  EXPECT_EQ(m.find(0x1000), nullptr);
  trisk::OpExtraInfo& a = m.find_or_insert(0x1000);
  EXPECT_EQ(a.valid, 1u);
  EXPECT_EQ(a.gate, -1);
  EXPECT_EQ(a.done, -1);
  a.op_id = 42;
  a.owned = {1, 2, 3};
  EXPECT_EQ(m.capacity(), 64u);
  // No growth lies between the two calls, so the reference a is still valid for comparing
  // addresses.
  EXPECT_EQ(&m.find_or_insert(0x1000), &a) << "an existing key keeps its record";
  EXPECT_EQ(m.at(0x1000).op_id, 42u);
  EXPECT_THROW(m.at(0x2000), std::out_of_range);
  try {
    m.at(0x2000);
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "minimap::at");
  }

  // Released slots are empty again.
  uint32_t index = 0;
  // Release takes a slot index, not a key, so the one occupied slot is searched for by its state.
  for (; index < m.capacity(); ++index)
    if (m.slots()[index].state == 1) break;
  ASSERT_LT(index, m.capacity());
  m.release(index);
  EXPECT_EQ(m.find(0x1000), nullptr);
  EXPECT_EQ(m.size(), 0u);
  // The record's own vector must be emptied with the slot, or the next key placed there would
  // inherit it.
  EXPECT_TRUE(m.slots()[index].info.owned.empty());

  // Forty keys are more than half of 64, so the table grows on the way and the records must
  // survive the move.
  for (uint32_t k = 1; k <= 40; ++k) m.find_or_insert(k * 16).op_id = k;
  EXPECT_EQ(m.capacity(), 256u);
  for (uint32_t k = 1; k <= 40; ++k) ASSERT_EQ(m.at(k * 16).op_id, k);
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_EQ(m.find(16), nullptr);
}

// Occupancy is told by the slot's state and not by the key, so 0 can be stored here, unlike in
// PersistentOpInitMap.
TEST(ExtraInfoMap, KeyZeroIsAnOrdinaryKey) {
  ExtraInfoMap m;
  m.find_or_insert(0).op_id = 5;
  EXPECT_EQ(m.at(0).op_id, 5u);
}

}  // namespace
}  // namespace graph_maps_test

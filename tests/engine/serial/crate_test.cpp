/*
 * Exercises the crate, an arena that places objects in chunks, records them for destruction and
 * destroys them together. Objects fill a chunk from the front while 8-byte entries grow down from
 * its end, and a chunk is full when the two would meet. Slots are reserved first, then
 * constructed, then given a destroy function; clear runs those functions backwards and sets the
 * emptied chunks aside for reuse. Raw mode drops the entries, which leaves nothing to undo or
 * destroy but allows bulk areas.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/serial/crate.h"
#include "engine/serial/deserializer.h"
#include "tests/engine/serial/serial_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace crate_test {
namespace {

using trisk::Crate;

uintptr_t addr(void* p) { return reinterpret_cast<uintptr_t>(p); }

// Destroy functions are plain function pointers with no room for test state, so they report
// through this global. SetUp empties it to keep one test's order out of the next.
std::vector<int> g_order;
void record_destroy(Graph*, void* obj) { g_order.push_back(*static_cast<int*>(obj)); }

struct CrateTest : ::testing::Test {
  void SetUp() override { g_order.clear(); }
  void TearDown() override { crate.clear(nullptr); }
  Crate crate;
};

// The low four bits hold the log2 of the alignment and the rest the size in multiples of it. 50 is
// 0x32: alignment 1 << 2 = 4, size 3 * 4 = 12. 0x44 is alignment 16 and size 4 * 16 = 64.
TEST(SizeAlignCode, PacksSizeAndAlignment) {
  EXPECT_EQ(trisk::size_align_code_size(50), 12u);
  EXPECT_EQ(trisk::size_align_code_align(50), 4u);
  EXPECT_EQ(trisk::size_align_code_size(98), 24u);
  EXPECT_EQ(trisk::size_align_code_align(98), 4u);
  EXPECT_EQ(trisk::size_align_code_size(0x42), 16u);
  EXPECT_EQ(trisk::make_size_align_code(12, 4), 50u);
  EXPECT_EQ(trisk::make_size_align_code(64, 16), 0x44u);
}

TEST_F(CrateTest, FirstObjectOpensA64KiBChunkWithItsEntryAtTheEnd) {
  Crate::recposn p = crate.add_record_slot(12, 4);
  ASSERT_EQ(crate.chunk_count(), 1u);
  Crate::chunkhdr* c = crate.chunk(0);
  EXPECT_EQ(c->capacity, 65536u);
  EXPECT_EQ(c->nentries, 1u);
  EXPECT_EQ(c->used, 12u);
  EXPECT_EQ(p.index, 0);
  EXPECT_EQ(p.address, c->data());
  auto* e = reinterpret_cast<Crate::chunkhdr::entry*>(c->data() + 65536 - 8);
  EXPECT_EQ(e, c->entry_at(0));
  EXPECT_EQ(e->offset, 0u);
  // A value of 1 marks a slot that has no destroy function yet.
  EXPECT_EQ(e->destroy, 1u);
  EXPECT_EQ(crate.record_count(), 1u);
}

// The address itself is aligned, not the offset in the chunk, so the gap after the first 12 bytes
// can be anything from 0 to 15 bytes. A request for 3 bytes at alignment 1 is raised to 4 at 4,
// which keeps later objects on word boundaries.
TEST_F(CrateTest, AlignmentIsOfTheAddressAndSmallSizesRoundToWords) {
  crate.add_record_slot(12, 4);
  Crate::recposn p16 = crate.add_record_slot(8, 16);
  EXPECT_EQ(addr(p16.address) % 16, 0u);
  EXPECT_GE(addr(p16.address), addr(crate.chunk(0)->data()) + 12);
  EXPECT_LT(addr(p16.address), addr(crate.chunk(0)->data()) + 12 + 16);
  Crate::recposn p1 = crate.add_record_slot(3, 1);
  EXPECT_EQ(addr(p1.address) % 4, 0u);
  Crate::recposn next = crate.add_record_slot(4, 4);
  EXPECT_EQ(addr(next.address), addr(p1.address) + 4);
}

TEST_F(CrateTest, ObjectLargerThanAChunkGetsItsOwnChunk) {
  crate.add_record_slot(16, 4);
  Crate::recposn big = crate.add_record_slot(100000, 8);
  ASSERT_EQ(crate.chunk_count(), 2u);
  // Size plus alignment and entry room (8 + 100000 + 4), rounded up to 8.
  EXPECT_EQ(crate.chunk(1)->capacity, 100016u);
  EXPECT_EQ(big.chunk, crate.chunk(1));
  EXPECT_EQ(big.index, 0);
  // The big chunk has 8 bytes left: the next object opens another chunk.
  EXPECT_EQ(crate.chunk(1)->free_bytes(), 8u);
  // The first chunk still has plenty of room, but the crate does not go back to it: placement
  // moves forward through the chunks.
  Crate::recposn small = crate.add_record_slot(16, 4);
  EXPECT_EQ(crate.chunk_count(), 3u);
  EXPECT_EQ(small.chunk, crate.chunk(2));
}

// An object takes 20 bytes plus an 8-byte entry, so about 2,340 fit in 65,536 bytes. The bounds
// are checked after the last object is added, because later entries could still have grown down
// over earlier objects.
TEST_F(CrateTest, FullChunkMovesOnAndEveryObjectStaysInsideItsChunk) {
  std::vector<Crate::recposn> pos;
  for (int i = 0; i < 20000; ++i) pos.push_back(crate.add_record_slot(20, 4));
  EXPECT_GT(crate.chunk_count(), 1u);
  for (auto const& p : pos) {
    char* data = p.chunk->data();
    ASSERT_GE(addr(p.address), addr(data));
    ASSERT_LE(addr(p.address) + 20, addr(data) + p.chunk->capacity - 8u * p.chunk->nentries);
  }
  EXPECT_EQ(crate.record_count(), 20000u);
}

// The failed slot is the newest one, so it can be taken back whole: bytes used return to 12, and
// the next object gets the same place and index 1. The exception must still reach the caller.
TEST_F(CrateTest, FailedConstructionUndoesItsSlotAndPassesTheExceptionOn) {
  Graph g;
  serial_test::Reader r({}, &g);
  crate.add_record_slot(12, 4);
  auto thrower = [](void*, trisk::Deserz&) -> void* { throw std::runtime_error("ctor failed"); };
  EXPECT_THROW(crate.emplace_explicit(r.d, thrower, nullptr, 50), std::runtime_error);
  Crate::chunkhdr* c = crate.chunk(0);
  EXPECT_EQ(c->nentries, 1u);
  EXPECT_EQ(c->used, 12u);
  EXPECT_EQ(crate.record_count(), 1u);
  Crate::recposn next = crate.add_record_slot(12, 4);
  EXPECT_EQ(next.address, c->data() + 12);
  EXPECT_EQ(next.index, 1);
}

// With a newer slot behind it, the failed one cannot be removed without disturbing its neighbour.
// Its entry and bytes stay, and destroy becomes 0 so that clear passes over it.
TEST_F(CrateTest, FailedConstructionThatIsNotLastOnlyLosesItsDestroy) {
  Crate::recposn a = crate.add_record_slot(4, 4);
  crate.add_record_slot(4, 4);
  crate.recover_ctor_throw(a);
  EXPECT_EQ(crate.chunk(0)->nentries, 2u);
  EXPECT_EQ(crate.chunk(0)->entry_at(0)->destroy, 0u);
  EXPECT_EQ(crate.chunk(0)->used, 8u);
}

TEST_F(CrateTest, ClearDestroysInReverseOrderOnceAndKeepsTheChunks) {
  Graph g;
  serial_test::Reader r({}, &g);
  for (int v : {1, 2, 3}) {
    // The constructor is passed as a lambda without captures, so the value reaches it through a
    // static that is set just before the call. Code 0x12 means 4 bytes at alignment 4.
    static int next_value;
    next_value = v;
    crate.emplace_explicit(
        r.d, [](void* at, trisk::Deserz&) -> void* { return new (at) int(next_value); }, &record_destroy, 0x12);
  }
  // An object with no destroy function is skipped; one given one later is destroyed.
  Crate::recposn late = crate.add_record_slot(4, 4);
  *static_cast<int*>(late.address) = 4;
  crate.install_dtor(late, &record_destroy);
  crate.add_record_slot(4, 4);
  EXPECT_EQ(crate.constructed_count(), 4u);
  crate.clear(&g);
  EXPECT_EQ(g_order, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(crate.chunk_count(), 0u);
  EXPECT_EQ(crate.free_chunk_count(), 1u);
  EXPECT_EQ(crate.record_count(), 0u);
  EXPECT_EQ(crate.constructed_count(), 0u);
  crate.clear(&g);
  EXPECT_EQ(g_order.size(), 4u);
  // The emptied chunk is reused.
  Crate::recposn p = crate.add_record_slot(12, 4);
  EXPECT_EQ(crate.free_chunk_count(), 0u);
  EXPECT_EQ(p.chunk->used, 12u);
  EXPECT_EQ(p.chunk->nentries, 1u);
}

// After 40,000 bytes and an entry, 25,528 bytes are left, too few for a second object, so the
// three land in three chunks.
TEST_F(CrateTest, ClearAcrossChunksGoesFromTheLastChunkBack) {
  std::vector<int> expected;
  for (int i = 0; i < 3; ++i) {
    Crate::recposn p = crate.add_record_slot(40000, 4);  // one per chunk
    *static_cast<int*>(p.address) = i;
    crate.install_dtor(p, &record_destroy);
  }
  ASSERT_EQ(crate.chunk_count(), 3u);
  crate.clear(nullptr);
  EXPECT_EQ(g_order, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(crate.free_chunk_count(), 3u);
}

Crate* g_reentered;
void reenter(Graph*, void*) { g_reentered->clear(nullptr); }

// The inner clear throws from within a destroy function, and the exception leaves through the
// outer one. The second clear must find the reentry guard released and must not run that function
// again, or it would throw once more.
TEST_F(CrateTest, ClearThatReentersThrows) {
  g_reentered = &crate;
  Crate::recposn p = crate.add_record_slot(4, 4);
  crate.install_dtor(p, &reenter);
  try {
    crate.clear(nullptr);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Crate::clear reenters!");
  }
  // The crate can be cleared again afterwards.
  EXPECT_NO_THROW(crate.clear(nullptr));
}

// Index -1 means that no entry exists. recover_ctor_throw cannot roll such a slot back, so the 12
// bytes stay used.
TEST_F(CrateTest, RawModeSizesItsChunkAndPlacesWithoutRecords) {
  Crate::chunkhdr* c = crate.enable_raw_mode(1000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->capacity, 1088u);
  EXPECT_TRUE(crate.raw_mode());
  Crate::recposn p = crate.add_record_slot(12, 4);
  EXPECT_EQ(p.index, -1);
  EXPECT_EQ(c->nentries, 0u);
  EXPECT_EQ(crate.record_count(), 0u);
  // A failed construction in raw mode leaves the chunk alone.
  crate.recover_ctor_throw(p);
  EXPECT_EQ(c->used, 12u);
  // Past the raw chunk a new chunk is made, still without records.
  Crate::recposn big = crate.add_record_slot(2000, 4);
  EXPECT_EQ(big.index, -1);
  EXPECT_EQ(crate.chunk_count(), 2u);
}

TEST_F(CrateTest, RawModeUsesTheCurrentChunkWhenItHasRoom) {
  crate.add_record_slot(12, 4);
  Crate::chunkhdr* c = crate.enable_raw_mode(1000);
  EXPECT_EQ(crate.chunk_count(), 1u);
  EXPECT_EQ(c->capacity, 65536u);
  Crate other;
  // Without a size and without a chunk there is nothing to switch over, so the call has no effect
  // until a first slot has opened a chunk.
  other.enable_raw_mode();
  EXPECT_FALSE(other.raw_mode());
  other.add_record_slot(4, 4);
  other.enable_raw_mode();
  EXPECT_TRUE(other.raw_mode());
  other.clear(nullptr);
}

// The arguments are begin and end offsets in the chunk. The begin may not fall below the 12 bytes
// used, nor the end pass 65536 - 8 = 65528, where the existing entry starts. On success, bytes
// used jump to the end offset.
TEST_F(CrateTest, BulkAreasOnlyInRawModeAndInsideTheChunk) {
  EXPECT_EQ(crate.allocate_bulk(0, 64), nullptr);  // no chunk
  crate.add_record_slot(12, 4);
  EXPECT_EQ(crate.allocate_bulk(64, 128), nullptr);  // not raw
  Crate::chunkhdr* c = crate.enable_raw_mode(1000);
  EXPECT_EQ(crate.allocate_bulk(8, 64), nullptr);  // below bytes used
  // Up to the chunk's one record entry, not over it.
  EXPECT_EQ(crate.allocate_bulk(64, 65536), nullptr);
  EXPECT_EQ(crate.allocate_bulk(128, 64), nullptr);
  void* area = crate.allocate_bulk(64, 65528);
  EXPECT_EQ(area, c->data() + 64);
  EXPECT_EQ(c->used, 65528u);
  EXPECT_EQ(c->entry_at(0)->destroy, 1u);
}

// EXPECT_DEATH runs its statement in a child process, so the test itself goes on. A disabled
// deleter can hold an object it must not free, shown here with one on the stack.
TEST(CrateObjects, DeletingACrateObjectOneByOneStopsTheProgram) {
  EXPECT_DEATH(trisk::crate_object_deleted(), "");
  EXPECT_DEATH(
      {
        trisk::DeleterWithDisable<serial_test::TestOp> del;
        del(new serial_test::TestOp{1});  // no deleting function installed for this type
      },
      "");
  // A disabled deleter never touches its object.
  serial_test::TestOp on_stack{2};
  trisk::DeleterWithDisable<serial_test::TestOp>(true)(&on_stack);
  EXPECT_EQ(on_stack.value, 2u);
}

TEST(CrateObjects, SegmentOverflowHasItsText) {
  try {
    trisk::throw_dcrate_seg_overflow_error();
    FAIL();
  } catch (trisk::dcrate_seg_overflow_error const& e) {
    EXPECT_STREQ(e.what(), "Segment memory overflow");
  }
}

// The crate pointer comes from the graph, at construction or later through set_graph; until then
// it is null, so objects cannot be placed in a crate before a graph is set.
TEST(CrateObjects, GraphLinkGivesTheGraphsCrate) {
  Graph g;
  EXPECT_EQ(trisk::graph_crate(g), &g.crate);
  EXPECT_EQ(trisk::graph_id(&g), 7u);
  EXPECT_EQ(trisk::graph_id(nullptr), 0u);
  trisk::Deserializer d(nullptr, 0, &g);
  EXPECT_EQ(d.dcrate.crate, &g.crate);
  trisk::Deserializer later(nullptr, 0, nullptr);
  EXPECT_EQ(later.dcrate.crate, nullptr);
  later.set_graph(g);
  EXPECT_EQ(later.dcrate.crate, &g.crate);
  EXPECT_EQ(later.graph, &g);
}

}  // namespace
}  // namespace crate_test

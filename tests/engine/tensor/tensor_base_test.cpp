/*
 * Checks how Tensor reads block references and block tables, how links between tables are resolved
 * or deferred, and what the base class answers by default. The reading tests write words with a
 * GraphWriter, wrap them in a Reader set to linked or plain mode, and compare the pointers with
 * those of the test allocator's pools. Tables go to the crate or to an open segment; linked ones
 * are also entered in the cursor's blocktable_list, which has to be sized before the first linked
 * read. The remaining tests pin checksum steps, record layouts and virtual-table slots that other
 * code may rely on bit for bit.
 */
#include <gtest/gtest.h>

#include <new>
#include <random>

#include "engine/tensor/tensor.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace tensor_base_test {
namespace {

using zp_test::runtime_error_text;
using tensor_test::Pool;
using tensor_test::Reader;
using tensor_test::TestAllocator;
using zp_test::BlockRef;
using zp_test::GraphWriter;
using zp_test::RefForm;

// Three pools of 64 KiB at known bases; pool 3 is of kind 17 (a coded pointer).
struct Pools {
  // Static storage gives every Pools object the same two buffers, so tests compare addresses and
  // never depend on the contents.
  alignas(256) static inline char mem[2][65536];
  TestAllocator alloc;
  // Pool numbers start at 1: pool 1 is mem[0], pool 2 is mem[1], and number 0 is left for the null
  // reference.
  Pools() {
    alloc.pools.push_back({reinterpret_cast<uintptr_t>(mem[0]), 65536, 0});
    alloc.pools.push_back({reinterpret_cast<uintptr_t>(mem[1]), 65536, 0});
    alloc.pools.push_back({0, 0x100000, 17});
  }
  void* at(unsigned pool, unsigned offset) {
    return pool == 0 ? nullptr : alloc.map_block_reference(pool, offset);
  }
};

// A one-word reference has the pool in its upper half and the offset in units of 64 bytes in its
// lower half: 0x00020003 is pool 2, offset 3 * 64 = 192. With bit 30 set, the next word is a byte
// offset, which need not be a multiple of 64, as 0x1234 shows.
TEST(BlockReferences, LinkedModeWords) {
  Pools p;
  Graph g;
  GraphWriter w;
  w.word(0);
  w.word(0x00020003);
  w.words({0x40000001, 0x1234});
  w.words({0x40000003, 0x20});  // kind 17: offset OR kind, no base
  w.word(0x0001FFFF);           // offset 0xFFFF * 64 lies beyond the pool
  Reader r(w.bytes(), &g, &p.alloc, true);
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), nullptr);
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), p.mem[1] + 192);
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), p.mem[0] + 0x1234);
  // 0x20 | 17 is 0x31, a coded value and not an address to read through.
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), reinterpret_cast<void*>(0x20 | 17));
  // An offset outside its pool yields null and no exception, so a caller cannot tell it from a
  // null reference.
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), nullptr);
  EXPECT_EQ(r.d.bytes_left(), 0u);
}

// Each plain reference ends in one more word that is consumed but does not show in the pointer;
// skipping it would put all later reads out of step. In the form with an offset word the pool
// number starts at bit 3: 0x0A is 8 + 2 for pool 1, 0x12 is 16 + 2 for pool 2.
TEST(BlockReferences, PlainModeWords) {
  Pools p;
  Graph g;
  GraphWriter w;
  w.words({1, 0xAAAAAAAA});
  w.words({0x00400004, 0xBBBBBBBB});
  w.words({0x0000000A, 0x80, 0xCCCCCCCC});
  w.words({0x00000012, 0x44, 0});  // pool 2, offset 0x44
  w.words({0, 0});                 // pool 0
  Reader r(w.bytes(), &g, &p.alloc, false);
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), nullptr);
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), p.mem[0] + 256);
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), p.mem[0] + 0x80);
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), p.mem[1] + 0x44);
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), nullptr);
  EXPECT_EQ(r.d.bytes_left(), 0u);
}

TEST(BlockReferences, EveryFormTheWriterMakesReadsBack) {
  std::mt19937 rng(77);
  std::uniform_int_distribution<unsigned> pool(0, 2), block(0, 1023), form(0, 2);
  for (bool linked : {false, true}) {
    Pools p;
    Graph g;
    GraphWriter w;
    std::vector<void*> expect;
    for (int i = 0; i < 500; ++i) {
      // Offsets reach 1023 * 64 = 65472, still inside a 64 KiB pool. Pool 0 must read as null
      // whatever offset was drawn with it.
      BlockRef ref{pool(rng), block(rng) * 64};
      RefForm f = static_cast<RefForm>(form(rng));
      unsigned quantum = linked ? 64 : 256;
      // The one-word form can only hold multiples of the mode's unit. Offset 320 is 5 * 64 and
      // fits in linked mode, but is no multiple of 256, so plain mode writes it with an offset
      // word.
      if (f == RefForm::one_word && ref.offset % quantum != 0) f = RefForm::two_words;
      if (linked) {
        zp_test::block_ref_linked(w, ref, f);
      } else {
        zp_test::block_ref_plain(w, ref, f);
      }
      expect.push_back(p.at(ref.pool, ref.offset));
    }
    Reader r(w.bytes(), &g, &p.alloc, linked);
    // ASSERT stops at the first difference, since after a misread reference the cursor no longer
    // stands at the start of the next one.
    for (void* e : expect) ASSERT_EQ(Tensor::deserialize_block_pointer(r.d), e);
    EXPECT_EQ(r.d.bytes_left(), 0u);
  }
}

// A null reference is answered before the allocator is needed; the second word names pool 1 and so
// needs one.
TEST(BlockReferences, NeedAnAllocatorUnlessNull) {
  Graph g;
  GraphWriter w;
  w.word(0).word(0x00010001);
  Reader r(w.bytes(), &g, nullptr, true);
  EXPECT_EQ(Tensor::deserialize_block_pointer(r.d), nullptr);
  EXPECT_EQ(runtime_error_text([&] { Tensor::deserialize_block_pointer(r.d); }), "block reference read without an allocator");
}

// Makes n references that alternate between pools 1 and 2. Offsets stay at or below 999 * 64 =
// 63936, inside either pool. With seed 1 the first two are pool 2 at 64 and pool 1 at 8 * 64 =
// 512.
std::vector<BlockRef> some_refs(unsigned n, unsigned seed) {
  std::vector<BlockRef> refs;
  for (unsigned i = 0; i < n; ++i) refs.push_back({1 + (i + seed) % 2, ((i * 7 + seed) % 1000) * 64});
  return refs;
}

void expect_table(void** t, std::vector<BlockRef> const& refs, Pools& p) {
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(t[i], p.at(refs[i].pool, refs[i].offset)) << i;
}

// In plain mode the number of entries comes from the argument, so it has to match what was written
// or the cursor ends in the wrong place.
TEST(BlockTables, PlainModeUsesTheLayoutsCount) {
  Pools p;
  Graph g;
  GraphWriter w;
  auto refs = some_refs(5, 1);
  zp_test::blocktable_plain(w, refs);
  zp_test::blocktable_plain(w, {});
  Reader r(w.bytes(), &g, &p.alloc, false);
  // Tables are taken through dcrate, so pointing it at the graph's crate lets record_count see
  // them.
  r.d.dcrate.crate = &g.crate;
  void** t = nullptr;
  Tensor::deserialize_blocktable_generic(r.d, &t, 5);
  expect_table(t, refs, p);
  EXPECT_EQ(g.crate.record_count(), 1u);
  // The non-null start value shows that a count of zero writes null to the field instead of
  // leaving it alone.
  void** empty = reinterpret_cast<void**>(1);
  Tensor::deserialize_blocktable_generic(r.d, &empty, 0);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(r.d.bytes_left(), 0u);
}

TEST(BlockTables, LinkedModeHeaderForms) {
  Pools p;
  Graph g;
  GraphWriter w;
  auto a = some_refs(3, 2), b = some_refs(4, 3), c = some_refs(2, 4);
  zp_test::blocktable_linked(w, a);
  // The same table can carry its count in the header or in a word of its own; the reader has to
  // accept both and leave the cursor at the next table.
  zp_test::blocktable_linked(w, b, {}, {.count_word = true});
  zp_test::blocktable_linked(w, c, {}, {.count_word = true, .e_word = true});
  zp_test::blocktable_linked(w, c, {}, {.e_word = true});
  Reader r(w.bytes(), &g, &p.alloc, true);
  r.d.dcrate.crate = &g.crate;
  void** t = nullptr;
  // The stream's count is read; the layout's count only has to fit in it.
  Tensor::deserialize_blocktable_generic(r.d, &t, 3);
  expect_table(t, a, p);
  Tensor::deserialize_blocktable_generic(r.d, &t, 4);
  expect_table(t, b, p);
  // The stream holds two references and the layout asks for one, then none. Both entries are still
  // read, otherwise the next header would be taken from the middle of the table.
  Tensor::deserialize_blocktable_generic(r.d, &t, 1);
  expect_table(t, c, p);
  Tensor::deserialize_blocktable_generic(r.d, &t, 0);
  expect_table(t, c, p);
  EXPECT_EQ(r.d.bytes_left(), 0u);
}

TEST(BlockTables, CountsBeyondTheStreamAreRejectedBeforeAnyAllocation) {
  Pools p;
  Graph g;
  GraphWriter w;
  // A 14-bit count field of all ones sends the reader to the next word for the real count.
  w.words({0x3FFFu << 14, 0xFFFFFFFF});  // a count word of 2^32 - 1 and no references
  Reader r(w.bytes(), &g, &p.alloc, true);
  r.d.dcrate.crate = &g.crate;
  void** t = nullptr;
  EXPECT_EQ(runtime_error_text([&] { Tensor::deserialize_blocktable_generic(r.d, &t, 0); }),
            "block table longer than the serialized data");
  EXPECT_EQ(g.crate.record_count(), 0u);
  GraphWriter w2;
  zp_test::blocktable_plain(w2, some_refs(2, 0));
  Reader r2(w2.bytes(), &g, &p.alloc, false);
  r2.d.dcrate.crate = &g.crate;
  // 0x40000000 entries of 4 bytes are 2^32 bytes, which is 0 in 32 bits, so the count has to be
  // held against the remaining data before it is multiplied.
  EXPECT_THROW(Tensor::deserialize_blocktable_generic(r2.d, &t, 0x40000000), trisk::deser_error);
  EXPECT_EQ(g.crate.record_count(), 0u);
}

// The first table brings its references and fills slot 3. The later ones have none and become
// pointers into that table, k entries from its start, so they live exactly as long as it does.
TEST(BlockTables, LinkedSlotsAreSharedAsViews) {
  Pools p;
  Graph g;
  GraphWriter w;
  auto refs = some_refs(6, 5);
  zp_test::blocktable_linked(w, refs, zp_test::TableLink{3, 0});
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{3, 2});
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{3, 5, true});
  // Bit 30 of the header announces a link; the next word has the slot in its upper half and k in
  // its lower half.
  w.words({0x40000000, 0x00030002});  // the worked words: count 0, slot 3, k 2
  Reader r(w.bytes(), &g, &p.alloc, true);
  r.d.dcrate.crate = &g.crate;
  r.d.blocktable_list.resize(4, nullptr);
  void **t0 = nullptr, **t1 = nullptr, **t2 = nullptr, **t3 = nullptr;
  Tensor::deserialize_blocktable_generic(r.d, &t0, 0);
  expect_table(t0, refs, p);
  EXPECT_EQ(r.d.blocktable_list[3], t0);
  Tensor::deserialize_blocktable_generic(r.d, &t1, 0);
  Tensor::deserialize_blocktable_generic(r.d, &t2, 0);
  Tensor::deserialize_blocktable_generic(r.d, &t3, 0);
  EXPECT_EQ(t1, t0 + 2);
  EXPECT_EQ(t2, t0 + 5);
  EXPECT_EQ(t3, t0 + 2);
  EXPECT_EQ(r.d.bytes_left(), 0u);
  // Four tables were read, but only the first took memory.
  EXPECT_EQ(g.crate.record_count(), 1u);
}

// A view must leave enough entries behind its start: length - k >= the tensor's blocks. Six
// entries with k = 2 leave 4 and pass, with k = 3 they leave 3 and fail.
TEST(BlockTables, LinkedCountsAndViewsMustCoverTheTensorsBlocks) {
  Pools p;
  Graph g;
  auto refs = some_refs(6, 5);
  void** t = nullptr;
  // Tables of their own, before anything of them is taken from the crate.
  for (auto link : {std::optional<zp_test::TableLink>{}, std::optional<zp_test::TableLink>{{2, 3}}}) {
    GraphWriter w;
    zp_test::blocktable_linked(w, link ? refs : some_refs(3, 1), link);
    Reader r(w.bytes(), &g, &p.alloc, true);
    r.d.dcrate.crate = &g.crate;
    r.d.blocktable_list.resize(4, nullptr);
    EXPECT_EQ(runtime_error_text([&] { Tensor::deserialize_blocktable_generic(r.d, &t, 4); }),
              link ? "block table view beyond the linked table" : "block table shorter than the tensor's blocks");
    EXPECT_EQ(g.crate.record_count(), 0u);
    EXPECT_EQ(r.d.blocktable_list[2], nullptr);
  }
  // Views of a slot's table of 6 entries, for 4 blocks.
  GraphWriter w;
  zp_test::blocktable_linked(w, refs, zp_test::TableLink{1, 2});
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{1, 2});       // to the end
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{1, 3});       // one past it
  // With no blocks asked for, the start alone must still lie within the table. An unsigned 6 -
  // 0x9000 would wrap to a huge length, so k has to be compared with the length first.
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{1, 0x9000});  // far beyond, no blocks asked
  Reader r(w.bytes(), &g, &p.alloc, true);
  r.d.dcrate.crate = &g.crate;
  r.d.blocktable_list.resize(4, nullptr);
  Tensor::deserialize_blocktable_generic(r.d, &t, 4);
  ASSERT_NE(r.d.blocktable_list[1], nullptr);
  EXPECT_EQ(r.d.blocktable_list.length(1), 6u);
  // The table that fills the slot is itself seen from k on, while the slot keeps the start of the
  // whole table.
  EXPECT_EQ(t, r.d.blocktable_list[1] + 2);
  Tensor::deserialize_blocktable_generic(r.d, &t, 4);
  EXPECT_EQ(t, r.d.blocktable_list[1] + 2);
  EXPECT_EQ(runtime_error_text([&] { Tensor::deserialize_blocktable_generic(r.d, &t, 4); }),
            "block table view beyond the linked table");
  EXPECT_THROW(Tensor::deserialize_blocktable_generic(r.d, &t, 0), trisk::deser_error);
  EXPECT_EQ(r.d.bytes_left(), 0u);
}

// The list has slots 0 to 3, so slot 4 is just out of range. Slot 1 is in range but still empty,
// which is a different error: its table should have come earlier in the stream.
TEST(BlockTables, LinkErrors) {
  Pools p;
  Graph g;
  GraphWriter w;
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{4, 0});
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{0x12345, 0});
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{1, 0});
  Reader r(w.bytes(), &g, &p.alloc, true);
  r.d.blocktable_list.resize(4, nullptr);
  void** t = nullptr;
  EXPECT_EQ(runtime_error_text([&] { Tensor::deserialize_blocktable_generic(r.d, &t, 0); }), "link index");
  EXPECT_EQ(runtime_error_text([&] { Tensor::deserialize_blocktable_generic(r.d, &t, 0); }), "link index");
  // An empty slot, and no segment to defer the link in.
  EXPECT_EQ(runtime_error_text([&] { Tensor::deserialize_blocktable_generic(r.d, &t, 0); }), "link sequence");
  EXPECT_EQ(t, nullptr);
}

// A cursor reading segment `index` whose block tables start at `first_table`.
struct SegmentCursor {
  // The fixup record points at members of this same object, so a SegmentCursor must not be copied
  // or moved once built.
  SegmentCursor(trisk::Deserializer& d, uint32_t index, uint32_t first_table) : c(d) {
    c.fixup = {index, nullptr, &record, 1, first_table, 1, nullptr, &supplemental};
  }
  trisk::runlist_auxdata_seg_desc record{};
  trisk::SupplementalFixupTable supplemental;
  // Declared last and so destroyed first, before the record and table its fixup points to.
  trisk::Deserz c;
};

// A segment may refer to a table that an earlier segment has not delivered yet. The field then
// holds a placeholder instead of a pointer: bit 31, k from bit 23, first table minus slot from bit
// 12, and in the low 12 bits the distance in words from the previous placeholder. These chain the
// open fields together so that they can be found again.
TEST(DeferredLinks, PlaceholdersForTablesOfEarlierSegments) {
  Pools p;
  Graph g;
  GraphWriter w;
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{7, 0});    // L - i = 1, k = 0: short form
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{5, 9});    // short form, near distance
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{2, 300});  // k > 252: long form, one pair word
  zp_test::blocktable_linked(w, {}, zp_test::TableLink{3, 0x10000});  // k beyond 16 bits: three words
  Reader r(w.bytes(), &g, &p.alloc, true);
  r.d.blocktable_list.resize(10, nullptr);
  SegmentCursor s(r.d, 2, 8);
  s.c.allocator = &p.alloc;
  void** fields[8] = {};
  Tensor::deserialize_blocktable_generic(s.c, &fields[0], 0);
  // First table 8 minus slot 7 is 1, which gives 1 << 12. Distance and k are 0, as no placeholder
  // came before.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fields[0]), 0x80001000u);
  EXPECT_EQ(s.supplemental.contents(), std::vector<uint32_t>({0}));
  Tensor::deserialize_blocktable_generic(s.c, &fields[3], 0);
  // Slot 5 gives 8 - 5 = 3, and fields[3] lies 3 words after fields[0].
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fields[3]), 0x80000000u | (9u << 23) | (3u << 12) | 3u);
  Tensor::deserialize_blocktable_generic(s.c, &fields[4], 0);
  // The long form moves slot and k into the fixup table, closed by a tag word whose low bits hold
  // the distance, here 1. The field keeps the index of that tag word, 2, shifted by 12.
  EXPECT_EQ(s.supplemental.contents(), std::vector<uint32_t>({0, 2u | (300u << 16), 0xC0000001u}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fields[4]), 2u << 12);
  Tensor::deserialize_blocktable_generic(s.c, &fields[7], 0);
  // A k of 0x10000 no longer shares a word with the slot, so k and slot take one word each before
  // the tag, which now stands at index 5.
  EXPECT_EQ(s.supplemental.contents(),
            std::vector<uint32_t>({0, 2u | (300u << 16), 0xC0000001u, 0x10000, 3, 0xE0000003u}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fields[7]), 5u << 12);
  // The next distance is measured from this address, so it has to move with each deferred link.
  EXPECT_EQ(s.c.fixup.last_placeholder, static_cast<void const**>(static_cast<void*>(&fields[7])));
  // Slots of this segment or later cannot be deferred.
  GraphWriter w2;
  // Slot 8 is the first table of this very segment, so no earlier segment could fill it.
  zp_test::blocktable_linked(w2, {}, zp_test::TableLink{8, 0});
  Reader r2(w2.bytes(), &g, &p.alloc, true);
  r2.d.blocktable_list.resize(10, nullptr);
  SegmentCursor s2(r2.d, 2, 8);
  void** f = nullptr;
  EXPECT_EQ(runtime_error_text([&] { Tensor::deserialize_blocktable_generic(s2.c, &f, 0); }), "link sequence");
}

TEST(DeferredLinks, FarPlaceholderDistancesGoToTheFixupTable) {
  Graph g;
  GraphWriter w;
  Reader r(w.bytes(), &g, nullptr, true);
  SegmentCursor s(r.d, 1, 3000);
  // Only the addresses matter here: one contiguous vector gives the fields known distances.
  std::vector<void**> fields(5000);
  ASSERT_TRUE(trisk::record_deferred_link(s.c, 2999, 1, &fields[0]));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fields[0]), 0x80000000u | (1u << 23) | (1u << 12));
  // 4096 words on: beyond the near distance, so the distance word is appended.
  ASSERT_TRUE(trisk::record_deferred_link(s.c, 2990, 2, &fields[4096]));
  // The low 12 bits end at 4095, so they stay 0 for a distance of 4096 and the fixup table carries
  // it. The rest is 3000 - 2990 = 10 and k = 2.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fields[4096]), 0x80000000u | (2u << 23) | (10u << 12));
  EXPECT_EQ(s.supplemental.contents(), std::vector<uint32_t>({0, 4096}));
  // L - i above 2047: long form.
  ASSERT_TRUE(trisk::record_deferred_link(s.c, 1, 0, &fields[4100]));
  // 3000 - 1 = 2999 does not fit the 11 bits from bit 12 on. The pair word is slot 1 with k 0, and
  // the tag holds the distance 4100 - 4096 = 4.
  EXPECT_EQ(s.supplemental.contents(), std::vector<uint32_t>({0, 4096, 1, 0xC0000004u}));
  // Not a segment cursor.
  Reader whole(w.bytes(), &g, nullptr, true);
  EXPECT_FALSE(trisk::record_deferred_link(whole.d, 0, 0, &fields[0]));
}

TEST(BlockTables, MadeInTheOpenSegmentOrTheCrate) {
  Graph g;
  trisk::DCrate dc;
  dc.crate = &g.crate;
  // Without an open segment, zero entries give null and take no record.
  EXPECT_EQ(indirect_layout_mem::make_blocktab_for_overwrite(0, &dc), nullptr);
  void** t = indirect_layout_mem::make_blocktab_for_overwrite(3, &dc);
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % 4, 0u);
  EXPECT_EQ(g.crate.record_count(), 1u);
  // 4 * n bytes beyond 32 bits: refused, not a table of the truncated size.
  EXPECT_THROW(indirect_layout_mem::make_blocktab_for_overwrite(0x40000001u, &dc), std::bad_alloc);
  EXPECT_EQ(g.crate.record_count(), 1u);
  alignas(4) char region[16];
  dc.next = region;
  dc.end = region + sizeof region;
  EXPECT_EQ(static_cast<void*>(indirect_layout_mem::make_blocktab_for_overwrite(3, &dc)), region);
  // In an open segment zero entries return the current position, not null, so null is no general
  // sign of an empty table.
  EXPECT_EQ(static_cast<void*>(indirect_layout_mem::make_blocktab_for_overwrite(0, &dc)), region + 12);
  EXPECT_THROW(indirect_layout_mem::make_blocktab_for_overwrite(2, &dc), trisk::dcrate_seg_overflow_error);
  // After 12 of 16 bytes exactly 4 are left, just what the truncated size would ask for, so only a
  // check on the full size can refuse this.
  EXPECT_THROW(indirect_layout_mem::make_blocktab_for_overwrite(0x40000001u, &dc), trisk::dcrate_seg_overflow_error);
  EXPECT_STREQ(trisk::dcrate_seg_overflow_error().what(), "Segment memory overflow");
  // A full segment throws and never turns to the crate, although dc still has one.
  EXPECT_EQ(g.crate.record_count(), 1u);
}

// The checksum step written out as the two single steps.
uint64_t reference_checksum(uint64_t s, std::vector<uint8_t> const& bytes) {
  for (uint8_t b : bytes) {
    for (int i = 0; i < 2; ++i) {
      uint64_t taps = s & 0x1B;
      uint64_t parity = 0;
      for (int k = 0; k < 64; ++k) parity ^= (taps >> k) & 1;
      s = (s >> 1) | (parity << 63);
    }
    s ^= b;
  }
  return s;
}

TEST(Checksum, ByteChecksumSteps) {
  uint8_t one = 1, zero = 0;
  EXPECT_EQ(trisk::checksum_bytes(0x123456789ABCDEFull, &one, 0), 0x123456789ABCDEFull);
  EXPECT_EQ(trisk::checksum_bytes(0, &one, 1), 1u);
  // Traced from state 1: the parity is 1, so the first step gives 1 << 63; the second has parity 0
  // and shifts that to 1 << 62; XOR with 0 changes nothing.
  EXPECT_EQ(trisk::checksum_bytes(1, &zero, 1), uint64_t{1} << 62);
  std::mt19937 rng(5);
  for (int i = 0; i < 50; ++i) {
    // Lengths run from 0 to 299, so empty input can occur too and must return the seed.
    std::vector<uint8_t> bytes(rng() % 300);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    uint64_t seed = (uint64_t{rng()} << 32) | rng();
    EXPECT_EQ(trisk::checksum_bytes(seed, bytes.data(), static_cast<unsigned>(bytes.size())),
              reference_checksum(seed, bytes));
  }
}

// A tensor that answers only the slots Tensor leaves pure.
struct BareTensor final : Tensor {
  trisk::InterfaceRef interface() const override { return PlainInterface<float>::get_refobj(); }
  unsigned rank() const override { return 5; }
  unsigned dim(unsigned i) const override { return dims[i]; }
  dims_ref get_dims() const override { return {dims, 5}; }
  void* element_addr(unsigned, long const*, trisk::InterfaceRef*) const override { return nullptr; }
  // Distinct values for type, step and offset, so that the output definition test below can tell
  // the three apart.
  DTypeScaleOff get_dtype_intfc() const override { return {DType::QInt16, 0.5f, -3}; }
  bool set_dims(unsigned const*) override { return false; }
  bool set_dims(Tensor const&) override { return false; }
  void* raw_data() override { return nullptr; }
  unsigned total_storage_elements() const override { return 0; }
  unsigned total_storage_bytes() const override { return 0; }
  void enum_memory_blocks(trisk::MemBlockEnumerator&) const override {}
  void allocate_func(trisk::Allocator&, unsigned) override {}
  int compare_sametype(Tensor const*) const override { return 0; }
  void* clone_util(trisk::Allocator*, std::unique_ptr<Tensor>*, tensor_blockinfo*, OutputDef const*) const override {
    return nullptr;
  }
  unsigned dims[5] = {1, 2, 3, 4, 5};
};

// Pins what a tensor class inherits when it overrides none of these. Rank 5 is what makes
// get_dims_4d throw.
TEST(TensorBase, DefaultsOfTheBaseClass) {
  BareTensor t;
  EXPECT_EQ(t.find_content_hash(), 0u);
  EXPECT_EQ(t.get_tensor_info(), 0u);
  EXPECT_EQ(t.get_tensor_format_code(), 0u);
  EXPECT_EQ(t.get_checksum(), 0u);
  EXPECT_EQ(t.tile_support_bits(), 0u);
  t.set_raw_data_despite_danger(&t);
  EXPECT_EQ(t.raw_data(), nullptr);
  // The name is searched for and not compared whole, because its exact spelling depends on the
  // compiler.
  EXPECT_NE(std::string(t.true_name()).find("BareTensor"), std::string::npos);
  EXPECT_EQ(runtime_error_text([&] { t.get_dims_4d(); }), "rank not 4");
  EXPECT_TRUE(t.get_memory_blocks(0).empty());
  EXPECT_EQ(t.persistent_clone(nullptr, false), nullptr);
  EXPECT_EQ(t.shallow_clone_Op(nullptr), nullptr);
  EXPECT_EQ(t.reallocate_clone(nullptr, false, nullptr), nullptr);
  unsigned w[2] = {1, 2};
  // build_hash and content_hash_data_indirect hand back the hash passed in, whereas
  // content_hash_data returns 0.
  EXPECT_EQ(Tensor::build_hash(w, 2, 77), 77u);
  EXPECT_EQ(Tensor::content_hash_data(w, 8, true), 0u);
  EXPECT_EQ(Tensor::content_hash_data_indirect(55, nullptr, 0, 0, false), 55u);
  trisk::Allocator a;
  void* slot = &t;
  a.allocate_n(&slot, 1, 64, 4, MemoryClass::TCM, 0, DType::QUInt8);
  // The base allocator's allocate_n leaves the pointer it is given untouched.
  EXPECT_EQ(slot, &t);
}

TEST(TensorBase, TilesWithoutSupportReportTheTypeAndThrow) {
  BareTensor t;
  char buf[16];
  // Capture has to be started anew for each call, as fetching the text ends it. The type's name
  // goes to stderr only; the exception just says "error".
  testing::internal::CaptureStderr();
  EXPECT_EQ(runtime_error_text([&] { t.read_tile(0, buf, 0, 0, 0, 0); }), "error");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, std::string("unsupported: read tile on tensor type: ") + t.true_name() + "\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(runtime_error_text([&] { t.write_tile(0, buf, 0, 0, 0, 0); }), "error");
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, std::string("unsupported: write tile on tensor type: ") + t.true_name() + "\n");
}

TEST(TensorBase, OutputDefinitionOfATensor) {
  BareTensor t;
  OutputDef d = t.gen_output_def();
  EXPECT_EQ(d.rank, 5u);
  EXPECT_EQ(d.dtype, DType::QInt16);
  // The definition has room for 8 sizes; those past the rank must be zero.
  const uint32_t want[8] = {1, 2, 3, 4, 5, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d.max_sizes[i], want[i]);
  EXPECT_EQ(d.zero_offset, -3);
  EXPECT_EQ(d.stepsize, 0.5f);
}

TEST(TensorBase, CroutonOptionsComeFromTheGraph) {
  Graph g;
  EXPECT_TRUE(trisk::tensor_wide_crouton_disabled(g));
  EXPECT_FALSE(trisk::tensor_tall_crouton_disabled(g));
  g.options.disable_wide_croutons = false;
  g.options.disable_tall_croutons = true;
  EXPECT_FALSE(trisk::tensor_wide_crouton_disabled(g));
  EXPECT_TRUE(trisk::tensor_tall_crouton_disabled(g));
  // With an empty link the answers return to the defaults although g's own options still say
  // otherwise, so the link decides where options are read from. It is shared state: the saved link
  // must go back or later tests in the process would see the empty one.
  trisk::GraphLink saved = trisk::set_graph_link({});
  EXPECT_TRUE(trisk::tensor_wide_crouton_disabled(g));
  EXPECT_FALSE(trisk::tensor_tall_crouton_disabled(g));
  trisk::set_graph_link(saved);
}

TEST(TensorBase, RecordLayouts) {
  static_assert(sizeof(OutputDef) == 48);
  static_assert(sizeof(Tensor::tensor_blockinfo) == 32);
  static_assert(sizeof(trisk::InterfaceRef) == 8);
  Tensor::tensor_blockinfo bi{};
  bi.nblocks = 0x11111111;
  bi.memclass = MemoryClass::TCM;
  bi.is_indirect = 1;
  uint32_t words[8];
  // Copying to words shows the offsets: nblocks at byte 12, memclass at byte 24, is_indirect in
  // the byte at 28. The mask leaves the rest of the last word unchecked.
  std::memcpy(words, &bi, 32);
  EXPECT_EQ(words[3], 0x11111111u);
  EXPECT_EQ(words[6], 1u);
  EXPECT_EQ(words[7] & 0xFF, 1u);
}

}  // namespace
}  // namespace tensor_base_test

namespace tensor_base_test {
namespace {

// The virtual-table slot of a virtual member function, from the ABI's
// pointer-to-member form: {1 + byte offset in the table, adjustment}.
template <class F>
unsigned slot_of(F f) {
  // Mirrors the two words of the pointer so that they can be copied out and read. With 4-byte
  // pointers slot 3 is stored as 1 + 12 = 13, and (13 - 1) / 4 gives 3 again. The remainder check
  // fails for an ABI that marks virtual functions elsewhere.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } r;
  static_assert(sizeof(f) == sizeof(r));
  std::memcpy(&r, &f, sizeof r);
  EXPECT_EQ(r.ptr % sizeof(void*), 1u);
  return static_cast<unsigned>((r.ptr - 1) / sizeof(void*));
}

// Slots follow the order of declaration, so inserting, removing or moving a virtual function
// shifts those after it and breaks code built against the old table. This test makes such a change
// visible.
TEST(TensorBase, VirtualOperationsKeepTheirSlots) {
  EXPECT_EQ(slot_of(&Tensor::interface), 0u);
  EXPECT_EQ(slot_of(&Tensor::true_name), 1u);
  // 2 and 3: the destructor and the deleting destructor.
  EXPECT_EQ(slot_of(&Tensor::rank), 4u);
  EXPECT_EQ(slot_of(&Tensor::dim), 5u);
  EXPECT_EQ(slot_of(&Tensor::get_dims), 6u);
  EXPECT_EQ(slot_of(&Tensor::find_content_hash), 7u);
  EXPECT_EQ(slot_of(&Tensor::element_addr), 8u);
  EXPECT_EQ(slot_of(&Tensor::get_dtype_intfc), 9u);
  EXPECT_EQ(slot_of(&Tensor::get_tensor_info), 10u);
  EXPECT_EQ(slot_of(&Tensor::get_tensor_format_code), 11u);
  // set_dims is overloaded, so the cast picks one by its signature; each overload has its own
  // slot.
  EXPECT_EQ(slot_of(static_cast<bool (Tensor::*)(unsigned const*)>(&Tensor::set_dims)), 12u);
  EXPECT_EQ(slot_of(static_cast<bool (Tensor::*)(Tensor const&)>(&Tensor::set_dims)), 13u);
  EXPECT_EQ(slot_of(&Tensor::raw_data), 14u);
  EXPECT_EQ(slot_of(&Tensor::set_raw_data_despite_danger), 15u);
  EXPECT_EQ(slot_of(&Tensor::total_storage_elements), 16u);
  EXPECT_EQ(slot_of(&Tensor::total_storage_bytes), 17u);
  EXPECT_EQ(slot_of(&Tensor::enum_memory_blocks), 18u);
  EXPECT_EQ(slot_of(&Tensor::get_checksum), 19u);
  EXPECT_EQ(slot_of(&Tensor::read_tile), 20u);
  EXPECT_EQ(slot_of(&Tensor::write_tile), 21u);
  EXPECT_EQ(slot_of(&Tensor::tile_support_bits), 22u);
  EXPECT_EQ(slot_of(&Tensor::allocate_func), 23u);
  EXPECT_EQ(slot_of(&Tensor::compare_sametype), 24u);
  EXPECT_EQ(slot_of(&Tensor::clone_util), 25u);
  // The layouts' answers take the base's slots.
  EXPECT_EQ(slot_of(&LayoutTensor<Ldefs::Flat_8>::tile_support_bits), 22u);
  EXPECT_EQ(slot_of(&LayoutTensor<Ldefs::R4Singular_16>::get_checksum), 19u);
  // Allocators and enumerators: the request and the callback in slot 2.
  EXPECT_EQ(slot_of(&trisk::Allocator::allocate_n), 2u);
  EXPECT_EQ(slot_of(&trisk::MemBlockEnumerator::supply_blocks), 2u);
  // The memory plan's operations follow.
  using A = trisk::Allocator;
  using short_form = int (A::*)(OrmandNNEnv&, trisk::Deserializer&, uint64_t, unsigned, ormand_nn_wide_iovec_t const&);
  using long_form = int (A::*)(OrmandNNEnv&, trisk::Deserializer&, uint64_t, unsigned, ormand_nn_wide_iovec_t const&,
                               ormand_nn_wide_iovec_t const&, ormand_nn_wide_iovec_t const&);
  EXPECT_EQ(slot_of(&A::allocate_persistent_blocks), 3u);
  EXPECT_EQ(slot_of(&A::set_mode), 4u);
  EXPECT_EQ(slot_of(&A::set_tcm_pool), 5u);
  EXPECT_EQ(slot_of(&A::set_largest_memory_alloc_size), 6u);
  EXPECT_EQ(slot_of(&A::serialize), 7u);
  // The two deserialize overloads differ only in the number of iovec arguments, one or three, so
  // the aliases must match the declarations exactly for the casts to compile.
  EXPECT_EQ(slot_of(static_cast<short_form>(&A::deserialize)), 8u);
  EXPECT_EQ(slot_of(static_cast<long_form>(&A::deserialize)), 9u);
  EXPECT_EQ(slot_of(&A::find_replaceable_mempool), 10u);
}

}  // namespace
}  // namespace tensor_base_test

/*
 * Builds small blobs in memory, damages chosen words and checks what the framing readers make of
 * them. GpeBlobTools is the bounded cursor beneath readBarrelRecords, which collects offsets and
 * sizes from program tables. ZELTO_getWeightOffset finds the weights in a pickle, bare or inside a
 * barrel, and can also list the chunks of replaceable pools, which collectReplaceableChunks takes
 * from the extent descriptor at the start of the weights. Most blobs come from the zp_test writers
 * and are patched by byte position, so the tests depend on the writers' layout and on
 * little-endian words.
 */
#include "engine/os/blob_framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/graph_writer.h"

namespace blob_framing_test {
namespace {

using zp_test::GpeEntry;
using zp_test::GpeSection;
using Bytes = std::vector<uint8_t>;

Bytes wordsToBytes(const std::vector<uint32_t>& w) {
  Bytes b(4 * w.size());
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}

// A pickle with a const extent: weights are a descriptor listing the mempools.
Bytes extentPickle(std::vector<zp_test::AllocPool> pools, const zp_test::CeDescriptor& d, size_t weightBytes = 0) {
  zp_test::PickleSpec s;
  // The aux record has no payload; its presence alone makes the difference between result 0 and
  // result 1 in the tests below.
  s.aux = {{kAuxConstExtentTag, {}}};
  s.pools = std::move(pools);
  s.weights = wordsToBytes(zp_test::const_extent_words(d));
  // Only ever grows the weights, with zeros after the descriptor, so a small weightBytes can't cut
  // the descriptor short.
  if (weightBytes > s.weights.size()) s.weights.resize(weightBytes, 0);
  return zp_test::pickle(s);
}

TEST(GpeBlobTools, ReadsPastTheEndYieldZeroAndStay) {
  const uint32_t w[3] = {7, 0x1FF, 9};
  // The end lies 10 bytes in, in the middle of the third word, so that word can't be read whole.
  trisk::gpe::GpeBlobTools r(w, reinterpret_cast<const uint8_t*>(w) + 10);
  EXPECT_EQ(r.readWord(), 7u);
  // A flag takes up a full word but yields just its low byte: 0x1FF reads as 0xFF and the cursor
  // moves on by 4.
  EXPECT_EQ(r.readFlag(), 0xFF);
  const uint8_t* at = r.cursor();
  EXPECT_EQ(r.readWord(), 0u);  // two bytes left
  EXPECT_EQ(r.cursor(), at);
  r.skipWord();
  EXPECT_EQ(r.cursor(), at);
  r.seek(11);  // beyond the end: ignored
  EXPECT_EQ(r.cursor(), at);
  // Offsets count from the start of the blob, not from the cursor, so 4 leads back to the second
  // word.
  r.seek(4);
  EXPECT_EQ(r.readWord(), 0x1FFu);
}

struct TableCase {
  const char* name;
  std::vector<GpeSection> sections;
  uint32_t version;
  uint8_t result;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> sizes;
};

// Versions 1 and 2 are read and version 3 is refused before anything is listed. A section with
// flag 1 adds no entries, and the walk goes on with the next section.
TEST(ReadBarrelRecords, ProgramTables) {
  const std::vector<TableCase> cases = {
      {"two entries", {{0, {{-1, 0x100, 0x40}, {-1, 0x200000000ull, 0x80, 2, {1, 2}, {3}}}}}, 1, 0,
       {0x100, 0x200000000ull}, {0x40, 0x80}},
      {"version 2", {{0, {{-1, 0x10, 0x20}}}}, 2, 0, {0x10}, {0x20}},
      {"version 3", {{0, {{-1, 0x10, 0x20}}}}, 3, 0xff, {}, {}},
      {"flagged section passed over", {{1, {{-1, 0x10, 0x20}}}, {0, {{-1, 0x30, 0x40}}}}, 1, 0, {0x30}, {0x40}},
      {"kind 0 fails", {{0, {{-1, 0x10, 0x20, 0}}}}, 1, 0xff, {0x10}, {0x20}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = zp_test::gpe_program(c.sections, {}, c.version);
    trisk::gpe::GpeBlobTools r(p.data(), p.data() + p.size());
    std::vector<uint64_t> offsets, sizes;
    EXPECT_EQ(readBarrelRecords(r, offsets, &sizes), c.result);
    // Compared after failures too. In the kind 0 case the entry's offset and size are already
    // listed when the result becomes 0xff, so a caller can't take filled lists as a sign of
    // success.
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(ReadBarrelRecords, ASectionOffsetBeyondTheEndReadsOnFromWhereTheCursorIs) {
  // The only section's offset lies past the end: the cursor stays after the
  // table, so its flag and count are the words that follow.
  Bytes p = zp_test::gpe_program({{0, {}, 0x10000}}, {}, 1);
  // Each value is below 256, so its low byte followed by three zero bytes writes it as a
  // little-endian word.
  for (uint32_t w : {0u, 1u, 0u, 0x30u, 0u, 0u, 0u, 0u, 0u, 1u, 0u}) p.insert(p.end(), {uint8_t(w), 0, 0, 0});
  trisk::gpe::GpeBlobTools r(p.data(), p.data() + p.size());
  std::vector<uint64_t> offsets, sizes;
  // The words after the table: section flag 0, count 0 (written by the writer).
  EXPECT_EQ(readBarrelRecords(r, offsets, &sizes), 0);
  // The count of 0 ends the section at once, so the words appended above are never taken for an
  // entry.
  EXPECT_TRUE(offsets.empty());
}

TEST(ReadBarrelRecords, ACountBeyondTheEndStopsWithoutWalkingIt) {
  Bytes p = zp_test::gpe_program({{0, {{-1, 0x10, 0x20}}}}, {}, 1);
  // The section's entry count becomes 2^32 - 1.
  const size_t count_at = 4 * 6;  // magic, version, root id, S, one offset, the flag
  std::memset(p.data() + count_at, 0xFF, 4);
  trisk::gpe::GpeBlobTools r(p.data(), p.data() + p.size());
  std::vector<uint64_t> offsets;
  EXPECT_EQ(readBarrelRecords(r, offsets, nullptr), 0xff);
  // The first offset is the real entry. The second is listed before its kind, read as 0, fails the
  // walk, just as in the kind 0 case above, so the huge count costs one extra step.
  EXPECT_EQ(offsets.size(), 2u);
}

// Result 0 means the weights were found, 1 that the pickle is well formed but has no extent
// record, and 2 that the blob can't be read as expected.
TEST(WeightOffset, PickleCases) {
  zp_test::CeDescriptor d;
  d.extents = {{0, 0, 0, 4}};
  const Bytes withExtent = extentPickle({{256, 256, 0x80f}, {512, 256, 0}}, d, 128);
  zp_test::PickleSpec plain;
  plain.pools = {{256, 256, 0}};
  const Bytes noExtent = zp_test::pickle(plain);
  struct Case {
    const char* name;
    Bytes blob;
    uint32_t result;
  };
  Bytes shortHeader = withExtent;
  // Byte 4 is the low byte of word 1, which holds the header length in its lower half.
  shortHeader[4] = 6;  // header length 6
  Bytes wrongItem = withExtent;
  wrongItem[10] = 0x55;  // item tag 0x7a55
  const std::vector<Case> cases = {
      {"extent", withExtent, 0}, {"no 0x414b record", noExtent, 1}, {"header below 7", shortHeader, 2},
      {"not the extent item", wrongItem, 2}, {"not a blob", Bytes(64, 0), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t off = 0, size = 0;
    std::vector<uint64_t> co, cs;
    EXPECT_EQ(ZELTO_getWeightOffset(off, size, c.blob.data(), c.blob.size(), co, cs), c.result);
  }
  uint32_t off = 0, size = 0;
  std::vector<uint64_t> co, cs;
  ASSERT_EQ(ZELTO_getWeightOffset(off, size, withExtent.data(), withExtent.size(), co, cs), 0u);
  // The weights are the last part of the pickle, so their offset and size must add up to the whole
  // blob. The size is the padded 128 bytes, not the descriptor's own length.
  EXPECT_EQ(off + size, withExtent.size());
  EXPECT_EQ(size, 128u);
  // The unbounded form reads the same words.
  uint32_t off2 = 0, size2 = 0;
  std::vector<uint64_t> co2, cs2;
  EXPECT_EQ(ZELTO_getWeightOffset(off2, size2, withExtent.data(), co2, cs2), 0u);
  EXPECT_EQ(off2, off);
}

TEST(WeightOffset, LeadingItemOfLengthThreePutsTheExtentItemAtWordFive) {
  zp_test::GraphWriter w;
  w.words({kPickleMagic, 0, (kPickleIdentityTag << 16) | 3, 0, 0, (kPickleSizeTag << 16) | 6, 100, 0, 0, 0, 2, 0});
  // Set while just the 12 header words have been written, since the length must not include the
  // aux records that follow.
  w.set_word(1, static_cast<uint32_t>(w.word_count()));
  w.aux_record(kAuxConstExtentTag, {});
  w.aux_end();
  w.allocator_section(0, {}, false);
  Bytes b = w.bytes();
  // Offset and size come from the header: word 6 gives 100 x 4 = 400 bytes and word 10 gives 2 x
  // 64 = 128. The blob must therefore reach 528 bytes for the weights to lie inside it.
  b.resize(528, 0);
  uint32_t off = 0, size = 0;
  std::vector<uint64_t> co, cs;
  ASSERT_EQ(ZELTO_getWeightOffset(off, size, b.data(), b.size(), co, cs), 0u);
  EXPECT_EQ(off, 400u);
  EXPECT_EQ(size, 128u);
}

TEST(WeightOffset, BoundedFormsRefuseWordsOutsideAndSizesBeyond32Bits) {
  zp_test::CeDescriptor d;
  d.extents = {{0, 0, 0, 1}};
  const Bytes b = extentPickle({{256, 256, 0x80f}}, d);
  uint32_t off = 0, size = 0;
  std::vector<uint64_t> co, cs;
  // Cut inside the allocation section: its pool words lie outside.
  for (size_t cut : {size_t{8}, size_t{40}, b.size() - 80}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(ZELTO_getWeightOffset(off, size, b.data(), cut, co, cs), 2u);
  }
  // A pool count of 2^32 - 1 has its descriptors outside.
  zp_test::PickleSpec s;
  s.aux = {{kAuxConstExtentTag, {}}};
  Bytes many = zp_test::pickle(s);
  // The length is put together from bytes 4 and 5. Adding the 2 words of the empty aux record
  // gives the index from which the pool count is 3 words on.
  const size_t e = (many[4] | many[5] << 8) + 2;  // header, then the aux record
  std::memset(many.data() + 4 * (e + 3), 0xFF, 4);
  EXPECT_EQ(ZELTO_getWeightOffset(off, size, many.data(), many.size(), co, cs), 2u);
  // Weights size word 2^26 units: 2^32 bytes.
  Bytes big = b;
  const uint32_t units = 1u << 26;
  // Word 7 holds the weights size in units of 64 bytes. 2^26 x 64 is 2^32, one more than the
  // 32-bit size output can hold, so the call must refuse and not return 0.
  std::memcpy(big.data() + 4 * 7, &units, 4);
  EXPECT_EQ(ZELTO_getWeightOffset(off, size, big.data(), big.size(), co, cs), 2u);
  // An aux payload length that jumps past the end.
  zp_test::PickleSpec j;
  j.aux = {{0x1234, {}}, {kAuxConstExtentTag, {}}};
  Bytes jump = zp_test::pickle(j);
  // The header length is also the index of the first aux record; the word after it is that
  // record's payload length.
  const size_t h = jump[4] | jump[5] << 8;
  const uint32_t huge = 0x7FFFFFF0u;
  std::memcpy(jump.data() + 4 * (h + 1), &huge, 4);
  // The result is 2 and not 1: the walk left the blob before it could tell whether an extent
  // record exists.
  EXPECT_EQ(ZELTO_getWeightOffset(off, size, jump.data(), jump.size(), co, cs), 2u);
}

TEST(WeightOffset, BarrelContentPickle) {
  zp_test::CeDescriptor d;
  d.extents = {{0, 0, 0, 1}};
  const Bytes p = extentPickle({{256, 256, 0}}, d);
  const Bytes barrel = zp_test::barrel({{1, p}});
  uint32_t off = 0, size = 0;
  std::vector<uint64_t> co, cs;
  ASSERT_EQ(ZELTO_getWeightOffset(off, size, barrel.data(), barrel.size(), co, cs), 0u);
  uint32_t poff = 0, psize = 0;
  ASSERT_EQ(ZELTO_getWeightOffset(poff, psize, p.data(), p.size(), co, cs), 0u);
  const uint32_t base = barrel[4 * 4] | barrel[4 * 4 + 1] << 8;
  // The pickle is the first record, so it begins at the table's start word, counted in 16-byte
  // units. The offset returned is from the start of the barrel, not of the pickle.
  EXPECT_EQ(off, 16 * base + poff);
  EXPECT_EQ(size, psize);
  // A header of 2 to 7 words has no room for a content record.
  Bytes small = barrel;
  small[4] = 7;
  EXPECT_THROW(ZELTO_getWeightOffset(off, size, small.data(), small.size(), co, cs), std::runtime_error);
  // The two short lengths end differently: 7 throws, while 1 comes back as result 2, so a caller
  // has to handle both.
  small[4] = 1;
  EXPECT_EQ(ZELTO_getWeightOffset(off, size, small.data(), small.size(), co, cs), 2u);
}

TEST(ReplaceableChunks, OnlyReplaceablePoolsWithAValidExtent) {
  zp_test::CeDescriptor d;
  d.extents = {{0, 0, 10, 100}, {0, 0, 0xFFFFFFF0u, 100}};
  // Each row names a pool, an extent counted from 1, an offset and a size in 64-byte units. Row 1
  // gives 64 x (10 + 2) and 64 x 3. Row 2 belongs to a pool not in the list {1}, and rows 3 and 4
  // name extents 0 and 3, where only 1 and 2 exist.
  d.mempools = {{1, 1, 2, 3}, {2, 1, 5, 6}, {1, 0, 1, 1}, {1, 3, 1, 1}, {1, 2, 0x20, 1}};
  const std::vector<uint32_t> w = zp_test::const_extent_words(d);
  std::vector<uint64_t> offs, sizes;
  ASSERT_TRUE(collectReplaceableChunks(w.data(), 4 * w.size(), {1}, offs, sizes));
  // Extent 2's base plus 0x20 passes 2^32 units: kept exact in 64 bits.
  EXPECT_EQ(offs, (std::vector<uint64_t>{64 * 12, 64 * (0xFFFFFFF0ull + 0x20)}));
  EXPECT_EQ(sizes, (std::vector<uint64_t>{64 * 3, 64}));
  offs.clear();
  sizes.clear();
  // A descriptor cut 16 bytes short is refused as a whole, and none of the rows still inside it
  // are listed.
  EXPECT_FALSE(collectReplaceableChunks(w.data(), 4 * w.size() - 16, {1}, offs, sizes));
  EXPECT_TRUE(offs.empty());
  std::vector<uint32_t> bad = w;
  bad[0] ^= 1;
  EXPECT_FALSE(collectReplaceableChunks(bad.data(), 4 * bad.size(), {1}, offs, sizes));
}

TEST(WeightOffset, ChunksOfReplaceablePoolsAreListedOnlyIntoAnEmptyList) {
  zp_test::CeDescriptor d;
  d.extents = {{0, 0, 0, 4}};
  d.mempools = {{1, 1, 1, 2}, {2, 1, 3, 1}};
  const Bytes b = extentPickle({{256, 256, 0x80f}, {256, 256, 0}}, d, 256);
  uint32_t off = 0, size = 0;
  std::vector<uint64_t> co, cs;
  ASSERT_EQ(ZELTO_getWeightOffset(off, size, b.data(), b.size(), co, cs), 0u);
  // The chunk offset is 64 x (0 + 1), counted from the start of the weights; off is not added to
  // it. The second pool has no 0x80f flags and is left out.
  EXPECT_EQ(co, (std::vector<uint64_t>{64}));
  EXPECT_EQ(cs, (std::vector<uint64_t>{128}));
  // One offset already in the list is enough to suppress the listing. The call still succeeds, and
  // the empty size list stays empty too, so the two never get out of step.
  std::vector<uint64_t> pre{7}, ps;
  ASSERT_EQ(ZELTO_getWeightOffset(off, size, b.data(), b.size(), pre, ps), 0u);
  EXPECT_EQ(pre, (std::vector<uint64_t>{7}));
  EXPECT_TRUE(ps.empty());
}

}  // namespace
}  // namespace blob_framing_test

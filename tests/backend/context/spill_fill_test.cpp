/*
 * Checks how the spill-fill sizes of a graph are gathered from its blob and how the metadata blob
 * inside a barrel is found and logged. Sizes are stored in units of 256 bytes: each core pickle
 * gives one entry, the barrel's multi record gives a shared part, and the total is their sum. The
 * metadata blob travels in the same barrel but is not a core. Failures come in three kinds, a
 * status, an exception for a missing barrel record, or a zero location, and the last test drives
 * the same calls with mutated barrels.
 */
#include "backend/context/spill_fill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "backend/context/blob_framing.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/graph_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace spill_fill_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A pickle whose memory-size item has `fields` fields: field 10 (when there)
// is `spill` units, field 2 (when there) `f2`.
Bytes corePickle(uint32_t spill, size_t fields = 11, uint32_t f2 = 0) {
  zp_test::PickleSpec s;
  s.header.mem_sizes_256.assign(fields, 0);
  // The bounds allow short items to be built: with fields = 10 the indexes end at 9, and spill is
  // dropped.
  if (fields > 10) s.header.mem_sizes_256[10] = spill;
  if (fields > 2) s.header.mem_sizes_256[2] = f2;
  return zp_test::pickle(s);
}

// The result is 16 bytes long, which the test that locates the blob relies on.
Bytes metadata() { return zp_test::mc_metadata_blob({{'B', {0, 64}}}); }

// The cores give 16 * 256 = 4096 and 8 * 256 = 2048, the multi record 4 * 256 = 1024, together
// 7168. The barrel holds three blobs but two cores, because the metadata is skipped. A core count
// of 0 accepts however many cores the barrel has.
TEST(SpillFill, BarrelCoresAndMultiShare) {
  zp_test::OrmandLogCapture log(5);
  const Bytes barrel = zp_test::barrel({{kMcMetadataBlobId, metadata()}, {1, corePickle(16, 11, 1)}, {2, corePickle(8)}},
                                       {zp_test::barrel_multi_record(4)});
  GraphSpillFillSizes s;
  ASSERT_EQ(getGraphSpillFillBufferSizes(barrel.data(), barrel.size(), 0, s), 0u);
  EXPECT_EQ(s.coreSpillFillSizes, (std::vector<uint64_t>{4096, 2048}));
  EXPECT_EQ(s.coreHasField2, (std::vector<bool>{true, false}));
  EXPECT_EQ(s.multiCoreSpillFillSize, 1024u);
  EXPECT_EQ(s.totalSpillFillBufferSize, 7168u);
  EXPECT_TRUE(log.contains(" <V> Spill-fill parse: barrel has 3 blobs, graphNumCores=0"));
  EXPECT_TRUE(log.contains("blobIdx=0 blobId=16777200 blobOffset="));
  EXPECT_TRUE(log.contains("parsedCoreCount=2 totalSpillFillBufferSize=7168"));
}

// Asking for fewer cores than there are is allowed and keeps the first ones. Asking for more is an
// error that returns no sizes, since nothing in the barrel describes the missing cores.
TEST(SpillFill, CoreCountAgainstPickles) {
  const Bytes barrel = zp_test::barrel({{kMcMetadataBlobId, metadata()}, {1, corePickle(16)}, {2, corePickle(8)}},
                                       {zp_test::barrel_multi_record(0)});
  struct Case {
    uint32_t cores;
    uint64_t result;
    std::vector<uint64_t> sizes;
    const char* line;
  };
  const Case cases[] = {
      {1, 0, {4096},
       " <V> Spill-fill parse: graphNumCores=1 is less than barrel core pickle count=2; parsing only 1 cores.\n"},
      {2, 0, {4096, 2048}, nullptr},
      {3, 5007, {},
       " <E> Spill-fill parse: graphNumCores=3 exceeds barrel core pickle count=2. Cannot extrapolate spill-fill "
       "sizes for missing cores.\n"},
  };
  for (const Case& c : cases) {
    zp_test::OrmandLogCapture log(5);
    // A fresh result for each case, so the empty list expected after the failure is not mixed with
    // sizes from the case before.
    GraphSpillFillSizes s;
    EXPECT_EQ(getGraphSpillFillBufferSizes(barrel.data(), barrel.size(), c.cores, s), c.result) << c.cores;
    EXPECT_EQ(s.coreSpillFillSizes, c.sizes) << c.cores;
    if (c.line) {
      EXPECT_EQ(log.count(c.line), 1u) << c.cores;
    }
  }
}

TEST(SpillFill, ShortItemContributesNothing) {
  // The first pickle has 10 fields, so field 10, the spill, does not exist. Its core still gets an
  // entry of 0, which keeps list positions equal to core positions.
  const Bytes barrel = zp_test::barrel({{1, corePickle(0, 10)}, {2, corePickle(8)}}, {zp_test::barrel_multi_record(1)});
  GraphSpillFillSizes s;
  ASSERT_EQ(getGraphSpillFillBufferSizes(barrel.data(), barrel.size(), 0, s), 0u);
  EXPECT_EQ(s.coreSpillFillSizes, (std::vector<uint64_t>{0, 2048}));
  EXPECT_EQ(s.totalSpillFillBufferSize, 256u + 2048u);
}

TEST(SpillFill, BarrelWithoutRecordsThrows) {
  // This barrel has a content table but no multi record; the second half of the test turns that
  // round. The two messages tell which lookup failed.
  const Bytes noMulti = zp_test::barrel({{1, corePickle(8)}});
  GraphSpillFillSizes s;
  try {
    getGraphSpillFillBufferSizes(noMulti.data(), noMulti.size(), 0, s);
    // Reached only if the call returns normally. Without it a missing exception would pass
    // unnoticed.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to get multi record from barrel.");
  }
  // The multi record alone, the content table's header word broken.
  Bytes noContent = zp_test::barrel({{1, corePickle(8)}}, {zp_test::barrel_multi_record(1)});
  uint32_t w;
  std::memcpy(&w, &noContent[4 * 5], 4);
  // The patch relies on where the barrel builder puts the content table. If that layout changes,
  // this stops the test before a wrong word is overwritten.
  ASSERT_EQ(w >> 16, 0x6354u);
  // Only the tag in the upper half changes. The lower half stays as it was, so the table is missed
  // for its tag alone.
  w = (0x1111u << 16) | (w & 0xFFFF);
  std::memcpy(&noContent[4 * 5], &w, 4);
  try {
    getGraphSpillFillBufferSizes(noContent.data(), noContent.size(), 0, s);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to get content record from barrel.");
  }
}

TEST(SpillFill, BadArgumentsAndOtherForms) {
  zp_test::OrmandLogCapture log(5);
  GraphSpillFillSizes s;
  // Taken in bytes, 0x1000000 units are 2^32, whose low 32 bits are 0. The flag for field 2 is
  // accordingly expected to be false below, though the stored word is not 0.
  const Bytes p = corePickle(3, 11, 0x1000000);  // field 2: only bit 24
  EXPECT_EQ(getGraphSpillFillBufferSizes(nullptr, 10, 1, s), 5000u);
  EXPECT_EQ(getGraphSpillFillBufferSizes(p.data(), 0, 1, s), 5000u);
  EXPECT_TRUE(log.contains(" <E> Invalid graph blob buffer parameters\n"));
  // One more than the largest 32-bit size. The pickle is far smaller than that, so the refusal has
  // to come before the blob is read.
  EXPECT_EQ(getGraphSpillFillBufferSizes(p.data(), 1ull << 32, 1, s), 5000u);
  EXPECT_TRUE(log.contains("graphBlobBufferSize 4294967296 exceeds 32-bit size_t max"));

  // s was passed to three refused calls before this one, and must now hold exactly one core of 3 *
  // 256 = 768 bytes.
  ASSERT_EQ(getGraphSpillFillBufferSizes(p.data(), p.size(), 1, s), 0u);
  EXPECT_EQ(s.coreSpillFillSizes, (std::vector<uint64_t>{768}));
  EXPECT_EQ(s.coreHasField2, (std::vector<bool>{false}));
  EXPECT_EQ(s.totalSpillFillBufferSize, 768u);

  GraphSpillFillSizes bare;
  // A pickle with no memory-size item is still a valid graph: the call succeeds with one core of
  // size 0.
  const Bytes plain = zp_test::pickle({});
  ASSERT_EQ(getGraphSpillFillBufferSizes(plain.data(), plain.size(), 1, bare), 0u);
  EXPECT_EQ(bare.coreSpillFillSizes, (std::vector<uint64_t>{0}));
  EXPECT_EQ(bare.totalSpillFillBufferSize, 0u);

  GraphSpillFillSizes gpe;
  // Two subgraphs do not make two entries: for a program whose pickles have no sizes the answer is
  // a single 0.
  const Bytes program = zp_test::gpe_program({{0, {{0}, {1}}}}, {zp_test::pickle({}), zp_test::pickle({})});
  ASSERT_EQ(getGraphSpillFillBufferSizes(program.data(), program.size(), 1, gpe), 0u);
  EXPECT_EQ(gpe.coreSpillFillSizes, (std::vector<uint64_t>{0}));
  EXPECT_EQ(gpe.coreHasField2, (std::vector<bool>{false}));

  // Only a metadata blob: no core pickle.
  const Bytes onlyMeta = zp_test::barrel({{kMcMetadataBlobId, metadata()}}, {zp_test::barrel_multi_record(1)});
  GraphSpillFillSizes none;
  EXPECT_EQ(getGraphSpillFillBufferSizes(onlyMeta.data(), onlyMeta.size(), 0, none), 5007u);
  EXPECT_TRUE(log.contains(" <E> No core pickle blobs found while reading spill-fill buffer sizes\n"));
}

TEST(McMetadata, LocateAndRefuse) {
  const Bytes meta = metadata();
  // The metadata comes second here and first in the other barrels, so it has to be found by its id
  // and not by its place.
  const Bytes barrel = zp_test::barrel({{1, corePickle(8)}, {kMcMetadataBlobId, meta}}, {zp_test::barrel_multi_record(1)});
  const McMetadataLocation at = getMcMetadataBlob(barrel.data(), barrel.size());
  // Offset 0 stands for "not found". It cannot be a real answer, because the barrel starts with
  // its own header words.
  ASSERT_NE(at.offset, 0u);
  EXPECT_EQ(at.size, 16u);
  EXPECT_EQ(std::memcmp(barrel.data() + at.offset, meta.data(), meta.size()), 0);

  struct Case {
    const char* name;
    Bytes blob;
    uint64_t size;
  };
  const Bytes without = zp_test::barrel({{1, corePickle(8)}});
  // The metadata entry's size word claims far more than the barrel holds.
  Bytes outside = barrel;
  uint32_t pos = 0, words = 0;
  ASSERT_TRUE(find_header_record(outside.data(), outside.size(), kBarrelContentTableTag, &pos, &words));
  const uint32_t huge = 0x10000000;
  // find_header_record counts in words, hence the factor 4. Word pos + 6 is right only while the
  // metadata is the second entry; another blob order would move it.
  std::memcpy(&outside[4 * (pos + 6)], &huge, 4);
  // Two cases pass a size that is not the blob's own: 11 is too small, and 1 << 32 is far more
  // than the blob holds, so it must be refused unread. Each refusal gives a zero location and
  // exactly one error line.
  const Case cases[] = {
      {"no metadata entry", without, without.size()},
      {"too short", barrel, 11},
      {"beyond 32 bits", barrel, 1ull << 32},
      {"outside the barrel", outside, outside.size()},
  };
  for (const Case& c : cases) {
    zp_test::OrmandLogCapture log(5);
    const McMetadataLocation r = getMcMetadataBlob(c.blob.data(), c.size);
    EXPECT_EQ(r.offset, 0u) << c.name;
    EXPECT_EQ(r.size, 0u) << c.name;
    EXPECT_EQ(log.count(" <E> "), 1u) << c.name;
  }
}

TEST(McMetadata, LogsEntries) {
  zp_test::OrmandLogCapture log(5);
  // Three entries are written but the count says 2, so the 'D' entry gets no line: five lines in
  // all, of which the last two are entries.
  const Bytes blob = zp_test::mc_metadata_blob({{'B', {1, 4096}}, {'S', {2, 3, 4, 5, 6}}, {'D', {7, 8, 9}}}, 2);
  logMcMetadataBlob(blob.data(), blob.size());
  const std::vector<std::string> t = log.texts();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[1], " <V> Magic start:0x4d430000\n");
  EXPECT_EQ(t[2], " <V> Num entries:2\n");
  EXPECT_EQ(t[3], " <V> Shared buffer entry, teskId:1, memSize:4096\n\n");
  EXPECT_EQ(t[4], " <V> Slave entry, teskId:2, mcId:3, addrSpace:4, size:5, offset:6\n");

  // A count beyond the blob stops at its end; an unknown tag takes three words.
  log.clear();
  // 'Z' takes its tag and two words, after which 'S' is found but has two of its five values. The
  // log stops there, so the line for 'Z' is the last of four.
  const Bytes odd = zp_test::mc_metadata_blob({{'Z', {0, 0}}, {'S', {1, 2}}}, 9);
  logMcMetadataBlob(odd.data(), odd.size());
  const std::vector<std::string> u = log.texts();
  ASSERT_EQ(u.size(), 4u);
  EXPECT_EQ(u[3], " <V> Unknown tag:0x5a\n");
}

}  // namespace
}  // namespace spill_fill_test

namespace spill_fill_test {
namespace {

// Seeded mutations of barrel words with boundary values: every reader refuses,
// throws its runtime_error or answers, reading only inside the blob.
TEST(SpillFill, MutatedBarrelsRunClean) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(103, 3000);
  const uint64_t seed = plan.seed, iterations = plan.iterations;
  std::mt19937_64 rng(seed);
  const Bytes base = zp_test::barrel({{kMcMetadataBlobId, zp_test::mc_metadata_blob({{'B', {1, 2}}, {'S', {1, 2, 3, 4, 5}}})},
                                      {1, corePickle(16, 11, 1)}, {2, corePickle(8)}},
                                     {zp_test::barrel_multi_record(4)});
  // 0xFFFFF0 is 16777200, the id under which the metadata blob is logged above, so an edit can
  // make another entry pass for metadata.
  const uint32_t boundary[] = {0, 1, 2, 0x80000000u, 0xFFFFFFFFu, 0xFFFF, 0x10000, 0xFFFFF0};
  for (uint64_t i = 0; i < iterations; ++i) {
    zp_test::FuzzInputScope bound("the barrel", i);
    Bytes b = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t word = rng() % (b.size() / 4);
      uint32_t w = boundary[rng() % 8];
      // A third of the edits keep only the lower half of the boundary value: 0xFFFFFFFF becomes,
      // for example, 0x6354FFFF, a content table tag with an extreme lower half. Without this most
      // edited headers would be rejected by their tag alone.
      if (rng() % 3 == 0) w = (w & 0xFFFF) | (rng() % 2 ? 0x63540000u : 0x754D0000u);  // keep a known tag
      std::memcpy(&b[4 * word], &w, 4);
    }
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    // Storage made of words gives the readers aligned data. The count rounds up and adds one, so 5
    // bytes get 3 words, and a blob cut to nothing still has a valid address.
    std::vector<uint32_t> storage((b.size() + 3) / 4 + 1);
    std::memcpy(storage.data(), b.data(), b.size());
    const void* p = storage.data();
    GraphSpillFillSizes s;
    try {
      // The core count runs from 0 to 3, which for the two cores of the base covers taking all,
      // fewer, the exact number and too many.
      if (getGraphSpillFillBufferSizes(p, b.size(), static_cast<uint32_t>(rng() % 4), s) == 0) {
        ASSERT_EQ(s.coreSpillFillSizes.size(), s.coreHasField2.size());
      }
    } catch (const std::runtime_error&) {
    }
    // This call stands outside the try block: a bad barrel must give offset 0 here, not an
    // exception.
    const McMetadataLocation at = getMcMetadataBlob(p, b.size());
    if (at.offset != 0) {
      // The sum is taken in 64 bits, so a large offset and size cannot wrap round to a small
      // number and pass. Only a range that passed is handed to the logger, which trusts its size.
      ASSERT_LE(uint64_t{at.offset} + at.size, b.size());
      logMcMetadataBlob(static_cast<const uint8_t*>(p) + at.offset, at.size);
    }
  }
}

}  // namespace
}  // namespace spill_fill_test

/*
 * Checks how a blob's format is recognised, how the n-th pickle is found in a barrel, how a blob
 * divides into metadata and weights, and how a shared weight is tested and named. The zp_test
 * writers lay out the bytes, and setWord then overwrites chosen words to provoke a refusal.
 * Failures come back as numeric codes, except that an unreachable content record throws. Where one
 * code covers several causes, the captured log text tells them apart.
 */
#include "backend/context/blob_framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/graph_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace blob_framing_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The tag is both the record's tag, cut to 16 bits, and its payload word, so pickles from
// different tags differ under memcmp.
Bytes pickleWith(uint32_t tag) {
  zp_test::PickleSpec s;
  s.aux = {{static_cast<uint16_t>(tag), {tag}}};
  return zp_test::pickle(s);
}

// The index counts 32-bit words: i = 3 is bytes 12 to 15. Nothing checks bounds, so 4 * i + 4 must
// stay within b.
void setWord(Bytes& b, size_t i, uint32_t w) { std::memcpy(&b[4 * i], &w, 4); }
uint32_t wordAt(const Bytes& b, size_t i) {
  uint32_t w;
  std::memcpy(&w, &b[4 * i], 4);
  return w;
}

TEST(BlobFormat, ByMagic) {
  const Bytes p = pickleWith(1), b = zp_test::barrel({{1, p}}), g = zp_test::gpe_program({}, {});
  EXPECT_EQ(detectBlobFormat(p.data(), p.size()), BLOB_PICKLE);
  EXPECT_EQ(detectBlobFormat(b.data(), b.size()), BLOB_BARREL);
  EXPECT_EQ(detectBlobFormat(g.data(), g.size()), BLOB_GPE);
  EXPECT_EQ(detectBlobFormat(p.data(), 3), BLOB_UNKNOWN);
  EXPECT_EQ(detectBlobFormat(nullptr, 100), BLOB_UNKNOWN);
  const uint32_t other = kConstExtentMagic;
  EXPECT_EQ(detectBlobFormat(&other, 4), BLOB_UNKNOWN);
}

TEST(CoreBlob, MetadataAndTwoPickles) {
  zp_test::OrmandLogCapture log(5);
  const Bytes a = pickleWith(0xA), b = pickleWith(0xB);
  // The metadata entry comes first in the barrel, yet index 0 below yields a: the index counts
  // pickles, not barrel entries.
  const Bytes barrel = zp_test::barrel({{kMcMetadataBlobId, Bytes(32, 7)}, {1, a}, {2, b}});
  const void* blob = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(getCoreBlobFromBarrel(barrel.data(), barrel.size(), 0, &blob, &size), 0u);
  EXPECT_EQ(std::memcmp(blob, a.data(), a.size()), 0);
  // The size reported is the pickle's length rounded up to 16 bytes: 100 would give 112.
  EXPECT_EQ(size, (a.size() + 15) / 16 * 16);
  ASSERT_EQ(getCoreBlobFromBarrel(barrel.data(), barrel.size(), 1, &blob, &size), 0u);
  EXPECT_EQ(std::memcmp(blob, b.data(), b.size()), 0);
  // The address of size cannot be a lookup result, so it shows that index 2, past both pickles,
  // leaves the output pointer alone.
  const void* untouched = &size;
  blob = untouched;
  EXPECT_EQ(getCoreBlobFromBarrel(barrel.data(), barrel.size(), 2, &blob, &size), 5000u);
  EXPECT_EQ(blob, untouched);
}

TEST(CoreBlob, Cases) {
  const Bytes a = pickleWith(0xA);
  const Bytes one = zp_test::barrel({{1, a}});
  struct Case {
    const char* name;
    Bytes barrel;
    uint64_t size;  // 0: the barrel's
    uint32_t result;
    const char* text;
  };
  // Barrel words as used here: 0 magic, 1 header length, 2 record tag and length, 3 entry count N,
  // then offset, id and size of entry 0 in words 4 to 6. Offsets count 16 bytes, so the 48 logged
  // below is a stored 3.
  Bytes notBarrel = one;
  setWord(notBarrel, 0, kPickleMagic);
  Bytes noEntries = one;
  setWord(noEntries, 3, 0);  // N = 0
  Bytes zeroSize = one;
  setWord(zeroSize, 6, 0);  // entry 0 size 0
  Bytes bigId = one;
  setWord(bigId, 5, 0x1000000);
  Bytes shortRecord = zp_test::barrel({{1, a}});
  // Length 5 covers the record word, N and the three words of entry 0. Entries 1 and 2 lie beyond
  // it and are logged as zeros, while entry 0 is still found.
  setWord(shortRecord, 3, 3);             // N = 3
  setWord(shortRecord, 2, 0x63540000 | 5);  // length 5: entry 0 only
  const std::vector<Case> cases = {
      {"one pickle", one, 0, 0, nullptr},
      {"not a barrel", notBarrel, 0, 5000, "Provided blob is not a barrel"},
      {"beyond 32 bits", one, 1ull << 32, 5000, "exceeds 32-bit size_t max"},
      {"no entries", noEntries, 0, 5007, "No pickle blobs found in barrel"},
      {"size 0 is skipped", zeroSize, 0, 5007, "skipping blobIdx=0 blobId=1: blobOffset=48 blobSize=0"},
      {"id 0x1000000 points at the barrel", bigId, 0, 5007, "No pickle blobs found in barrel"},
      {"count beyond the record", shortRecord, 0, 0, "skipping blobIdx=2 blobId=0: blobOffset=0 blobSize=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zp_test::OrmandLogCapture log(5);
    const void* blob = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(getCoreBlobFromBarrel(c.barrel.data(), c.size ? c.size : c.barrel.size(), 0, &blob, &size), c.result);
    if (c.text) {
      EXPECT_TRUE(log.contains(c.text));
    }
  }
  EXPECT_EQ(getCoreBlobFromBarrel(nullptr, 100, 0, nullptr, nullptr), 5000u);
}

TEST(CoreBlob, ContentRecordMustBeReachable) {
  // A 32-byte barrel with a content record passes the size test; 31 bytes throw.
  std::vector<uint32_t> w = {kBarrelMagic, 8, (0x6354u << 16) | 5, 1, 2, 1, 0, 0};
  // Eight words fill the 32 bytes exactly. Entry 0 has size 0, so a lookup that passes the size
  // test ends in 5007.
  Bytes b(32);
  std::memcpy(b.data(), w.data(), 32);
  const void* blob;
  uint64_t size;
  EXPECT_EQ(getCoreBlobFromBarrel(b.data(), 32, 0, &blob, &size), 5007u);
  EXPECT_THROW(getCoreBlobFromBarrel(b.data(), 31, 0, &blob, &size), std::runtime_error);
  // A header record of length 0 ends the walk before the content record.
  Bytes z = zp_test::barrel({{1, pickleWith(1)}});
  const uint32_t hl = wordAt(z, 1);
  Bytes moved(z.size() + 4);
  std::memcpy(moved.data(), z.data(), 8);
  setWord(moved, 2, 0x11110000);  // length 0
  // The rest moves up one word to make room for the zero-length record, and the header length
  // grows by one to match.
  std::memcpy(moved.data() + 12, z.data() + 8, z.size() - 8);
  setWord(moved, 1, hl + 1);
  EXPECT_THROW(getCoreBlobFromBarrel(moved.data(), moved.size(), 0, &blob, &size), std::runtime_error);
}

// The example pickle: weights offset 100 words, weights size 2 units.
Bytes examplePickle(uint32_t total) {
  zp_test::GraphWriter w;
  // 100 words are 400 bytes and 2 units are 128, so pickle and weights end at 528. Word 1 is a
  // placeholder until the nine header words are in and can be counted.
  w.words({kPickleMagic, 0, (kPickleSizeTag << 16) | 6, 100, 0, 0, 0, 2, 0});
  w.set_word(1, static_cast<uint32_t>(w.word_count()));
  w.aux_record(kAuxConstExtentTag, {});
  w.aux_end();
  w.allocator_section(0, {}, false);
  Bytes b = w.bytes();
  b.resize(total, 0);
  return b;
}

TEST(SplitBlobSizes, Cases) {
  struct Case {
    const char* name;
    Bytes blob;
    uint64_t total;
    uint32_t result;
    uint64_t meta, weights;
  };
  const Bytes p528 = examplePickle(528);
  const Bytes b = zp_test::barrel({{1, p528}});
  // Word 4 holds the first entry's offset in 16-byte units. Metadata counts from the barrel's
  // start, hence base + 400.
  const uint64_t base = 16 * uint64_t{wordAt(b, 4)};
  zp_test::PickleSpec plain;
  const Bytes noExtent = zp_test::pickle(plain);
  // A lone pickle must match its total to the byte, as 527 and 529 are refused, while a barrel
  // accepts 64 bytes more. Without a constant extent the whole blob is metadata.
  const std::vector<Case> cases = {
      {"pickle of exactly 528", p528, 528, 0, 400, 128},
      {"pickle of 529", examplePickle(529), 529, 1100, 400, 128},
      {"pickle of 527", p528, 527, 1100, 400, 128},
      {"barrel", b, b.size(), 0, base + 400, 128},
      {"barrel of more", b, b.size() + 64, 0, base + 400, 128},
      {"no const extent", noExtent, noExtent.size(), 0, noExtent.size(), 0},
      {"unknown", Bytes(64, 1), 64, 1100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = c.blob;
    // Grown to the claimed total, so that a larger claim still describes memory the test owns.
    blob.resize(std::max<uint64_t>(blob.size(), c.total), 0);
    const void* p = blob.data();
    uint64_t meta = 0, weights = 0;
    std::vector<uint64_t> co, cs;
    EXPECT_EQ(splitBlobSizes(c.total, p, meta, weights, co, cs), c.result);
    if (c.result == 0) {
      EXPECT_EQ(meta, c.meta);
      EXPECT_EQ(weights, c.weights);
    }
  }
}

TEST(SplitBlobSizes, GpeProgram) {
  zp_test::OrmandLogCapture log(5);
  zp_test::PickleSpec plain;
  const Bytes first = zp_test::pickle(plain);
  const Bytes second = examplePickle(528);
  const Bytes g = zp_test::gpe_program({{0, {{0}, {1}}}}, {first, second});
  const void* p = g.data();
  uint64_t meta = 0, weights = 0;
  std::vector<uint64_t> co, cs;
  ASSERT_EQ(splitBlobSizes(g.size(), p, meta, weights, co, cs), 0u);
  // The offset of the second subgraph, computed as the writer lays it out.
  const uint64_t secondAt = g.size() - 528;
  // The first pickle has no constant extent, so metadata runs from the program's start to the
  // weights of the second.
  EXPECT_EQ(meta, secondAt + 400);
  EXPECT_EQ(weights, 128u);
  EXPECT_TRUE(log.contains("GPE blob detected : (total, first_meta, total_weights)"));
  // A subgraph outside its program.
  const Bytes out = zp_test::gpe_program({{0, {{-1, 0x100000, 64}}}}, {});
  p = out.data();
  EXPECT_EQ(splitBlobSizes(out.size(), p, meta, weights, co, cs), 1100u);
  EXPECT_TRUE(log.contains("Issue reading GPE subgraph weight offset"));
  const Bytes empty = zp_test::gpe_program({}, {});
  p = empty.data();
  EXPECT_EQ(splitBlobSizes(empty.size(), p, meta, weights, co, cs), 0u);
  EXPECT_EQ(meta, 0u);
  EXPECT_EQ(weights, 0u);
}

TEST(SharedWeightBlob, Checks) {
  zp_test::OrmandLogCapture log(5);
  zp_test::CeDescriptor d;
  d.name = zp_test::const_extent_name("weights");
  std::vector<uint32_t> w = zp_test::const_extent_words(d);
  w[2] |= 1u << 20;
  bool mappable = false;
  EXPECT_EQ(checkSharedWeightBlobMappability(w.data(), 4 * w.size(), mappable), 0u);
  EXPECT_TRUE(mappable);
  // 15 bytes are too few and are logged as err 2; 16 are enough to reach the check of word 0,
  // which gives err 3 below.
  EXPECT_EQ(checkSharedWeightBlobMappability(w.data(), 15, mappable), 5000u);
  EXPECT_TRUE(log.contains("NEAR/FAR mappability, err: 2"));
  std::vector<uint32_t> bad = w;
  bad[0] = 0;
  EXPECT_EQ(checkSharedWeightBlobMappability(bad.data(), 16, mappable), 5000u);
  EXPECT_TRUE(log.contains("NEAR/FAR mappability, err: 3"));
  EXPECT_EQ(checkSharedWeightBlobMappability(nullptr, 16, mappable), 5000u);
  EXPECT_EQ(checkSharedWeightBlobMappability(w.data(), 0, mappable), 5000u);

  std::string name = "kept";
  ASSERT_EQ(getSharedWeightBlobName(w.data(), static_cast<uint32_t>(4 * w.size()), name), 0u);
  EXPECT_EQ(name.size(), 45u);
  EXPECT_EQ(name.substr(0, 8), "<weights");
  name = "kept";
  // A descriptor length beyond the size given.
  EXPECT_EQ(getSharedWeightBlobName(w.data(), static_cast<uint32_t>(4 * w.size() - 4), name), 5000u);
  EXPECT_EQ(name, "kept");
  EXPECT_TRUE(log.contains("Error in getting shared weight blob name from trisk"));
  std::vector<uint32_t> noTrailer = w;
  noTrailer.back() = 0;
  EXPECT_EQ(getSharedWeightBlobName(noTrailer.data(), static_cast<uint32_t>(4 * w.size()), name), 5000u);
}

}  // namespace
}  // namespace blob_framing_test

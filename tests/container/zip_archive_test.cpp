// The archive reader over archives laid down by the test from the format
// tables: the golden one-record archive from memory and from a real file, and
// the edge table of damaged archives (refused or ignored, never read outside
// the buffer, the caller's bytes unchanged).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "container/zip_archive.h"
#include "tests/container/archive_builder.h"

namespace zip_archive_test {
namespace {

using container_test::Bytes;
using container_test::classicArchive;
using container_test::Entry;
using container_test::ExactBuffer;
using container_test::Layout;
using container_test::pattern;
using container_test::put;
using container_test::TempDir;
using container_test::torbArchive;
using mmapped::DataBuffer;
using mmapped::MmappedReader;
using mmapped::ZipArchive;
using mmapped::ZipIndex;
using Names = std::vector<std::string>;

// The data of the "model" record. In the golden archive the local header takes 128 bytes, so these
// 100 bytes lie at 128 to 227 and the central directory starts at 228.
const std::vector<uint8_t> kModel = pattern(100, 1);

// Builds the archive afresh for every call, so a test may damage its copy. A non-null l receives
// the offsets of the parts, which tests use to aim their damage.
std::vector<uint8_t> golden(Layout* l = nullptr) { return torbArchive({{"model", kModel, 64}}, l).b; }

// "model" (100 bytes, alignment 64) and "b" (10 bytes, alignment 8).
std::vector<uint8_t> twoRecords(Layout& l) { return torbArchive({{"model", kModel, 64}, {"b", pattern(10, 50), 8}}, &l).b; }

// Reads every byte of every listed entry, so that the sanitizer sees any
// range outside the buffer.
void readEveryEntry(ZipArchive& a, const ExactBuffer& buf, const std::string& what) {
  // A name that occurs twice is looked up twice by the same name, so this loop checks what the
  // lookup returns, not each central header separately.
  for (const std::string& name : a.fileNames()) {
    auto f = a.getFile(name);
    // A failed ASSERT leaves only this helper. The caller runs on and still compares the buffer
    // with the original bytes.
    ASSERT_NE(f, nullptr) << what << ": " << name;
    ASSERT_LE(f->offset, buf.n) << what;
    // Subtracting is sound because the line before has shown that offset <= n. Testing offset +
    // size <= n instead could wrap around for a huge size such as 2^62 or more and let it pass.
    ASSERT_LE(f->size, buf.n - f->offset) << what;
    unsigned sum = 0;
    const uint8_t* p = f->buffer->data() + f->offset;
    for (uint64_t i = 0; i < f->size; ++i) sum += p[i];
    (void)sum;
  }
}

// Checks the index positions first, then the entry object and its lifetime. The order matters: the
// reader and index are used while the archive is open, and the archive is replaced last to show
// that g does not depend on it.
TEST(ZipArchive, GoldenArchiveFromMemory) {
  Layout l;
  const std::vector<uint8_t> bytes = golden(&l);
  const ExactBuffer buf(bytes);
  ZipArchive a;
  a.open(buf.data(), buf.n);
  EXPECT_TRUE(a.isValid());
  EXPECT_EQ(a.fileNames(), Names{"model"});
  EXPECT_EQ(a.path(), "");
  // 128 bytes of local header plus 100 bytes of data. The same value appears as the position of
  // the one central header below.
  EXPECT_EQ(a.index.centralDirectoryOffset, 228);
  EXPECT_EQ(a.index.eocd.position, l.eocd);
  // The ZIP64 locator has a fixed size of 20 bytes and sits directly before the end record: 399 -
  // 20 = 379 here.
  EXPECT_EQ(a.index.eocd64Locator.position, l.eocd - 20);
  EXPECT_EQ(a.index.eocd64.position, l.eocd64);
  ASSERT_EQ(a.index.centralHeaders.size(), 1u);
  EXPECT_EQ(a.index.centralHeaders[0].position, 228u);
  EXPECT_EQ(a.index.localHeaders.at("model").position, 0u);

  auto f = a.getFile("model");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "model");
  EXPECT_EQ(f->offset, 128u);
  EXPECT_EQ(f->size, 100u);
  EXPECT_EQ(f->alignment, 64u);
  EXPECT_EQ(std::vector<uint8_t>(f->buffer->data() + f->offset, f->buffer->data() + f->offset + f->size), kModel);
  EXPECT_EQ(a.getFile("model"), f);  // one object while held
  EXPECT_EQ(a.findFile("model"), f);
  // Names are matched by exact case, and an unknown name gives a null pointer instead of an
  // exception.
  EXPECT_EQ(a.getFile("Model"), nullptr);
  EXPECT_EQ(a.index.readLocalHeader(*a.reader, "model").dataOffset, 128u);
  // For a name that is not in the index the result is a header without a position, so callers have
  // to test position before they use dataOffset.
  EXPECT_EQ(a.index.readLocalHeader(*a.reader, "none").position, mmapped::Header::kNoPosition);

  const mmapped::Header::ZippedFile* first = f.get();
  // Lets go of the test's reference, so that the next lookup has to work without an entry held by
  // the caller. It must describe the same range again.
  f.reset();
  auto g = a.getFile("model");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->offset, 128u);
  EXPECT_EQ(g->size, 100u);
  (void)first;

  // Finds local headers by going through the archive itself, apart from the directory parse. It
  // must arrive at the same single header at offset 0.
  EXPECT_TRUE(a.scanLocalHeaders());
  ASSERT_EQ(a.scannedLocalHeaders.size(), 1u);
  EXPECT_EQ(a.scannedLocalHeaders[0].position, 0u);

  // Entries outlive the archive on their own buffer reference.
  a = ZipArchive();
  EXPECT_EQ(g->size, 100u);
  // Byte 99 of the data is at 128 + 99 = 227, the last one before the central directory, so the
  // whole range is still reachable.
  EXPECT_EQ(g->buffer->data()[g->offset + 99], kModel[99]);
  EXPECT_TRUE(buf.unchanged(bytes));
}

// Same archive through a file on disk. Counting the open descriptors of the path shows when the
// file is really released.
TEST(ZipArchive, GoldenArchiveFromARealFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.write("model.torb", golden());
  // Declared outside the block so that the entry outlives the archive. After the block f alone
  // keeps the mapping alive.
  std::shared_ptr<mmapped::Header::ZippedFile> f;
  {
    ZipArchive a;
    a.open(path);
    EXPECT_TRUE(a.isValid());
    EXPECT_EQ(a.path(), path);
    EXPECT_EQ(a.fileNames(), Names{"model"});
    f = a.getFile("model");
    ASSERT_NE(f, nullptr);
    // The archive and the entry share one open file; handing out an entry does not open it a
    // second time.
    EXPECT_EQ(container_test::openDescriptorsOf(path), 1);
  }
  EXPECT_EQ(f->offset, 128u);
  EXPECT_EQ(f->size, 100u);
  EXPECT_EQ(f->alignment, 64u);
  EXPECT_EQ(std::vector<uint8_t>(f->buffer->data() + 128, f->buffer->data() + 228), kModel);
  f.reset();  // the last holder: the file is unmapped and closed
  EXPECT_EQ(container_test::openDescriptorsOf(path), 0);

  // With true as second argument the constructor has parsed already, so the directory offset is
  // set before any query.
  ZipArchive parsed(path, true);
  EXPECT_GE(parsed.index.centralDirectoryOffset, 0);
  ZipArchive literal(dir.file("model.torb").c_str(), false);  // a path, not bytes
  EXPECT_EQ(literal.path(), path);
  // -1 means that no parse has run yet: the constructor took the path but left the index empty.
  EXPECT_EQ(literal.index.centralDirectoryOffset, -1);
  ZipArchive missing;
  // Opening a file that does not exist does not throw. The failure shows in isValid, and the
  // queries answer with null and an empty list.
  missing.open(dir.file("missing.torb"));
  EXPECT_FALSE(missing.isValid());
  EXPECT_EQ(missing.getFile("model"), nullptr);
  EXPECT_TRUE(missing.fileNames().empty());
}

// Contrasts three ways to leave an archive: close empties the entries handed out, while open and
// reset leave them readable.
TEST(ZipArchive, CloseEmptiesHeldEntriesAndResetDropsEverything) {
  // The archive refers to the caller's memory, so bytes is declared before it and is destroyed
  // after it.
  const std::vector<uint8_t> bytes = golden();
  ZipArchive a;
  a.open(bytes.data(), bytes.size());
  auto f = a.getFile("model");
  ASSERT_NE(f, nullptr);
  a.close();
  // After close a held entry has no buffer and an empty range, but keeps its name and alignment.
  // Code that holds entries across a close must check buffer before it reads.
  EXPECT_EQ(f->buffer, nullptr);
  EXPECT_EQ(f->offset, 0u);
  EXPECT_EQ(f->size, 0u);
  EXPECT_EQ(f->name, "model");
  EXPECT_EQ(f->alignment, 64u);
  EXPECT_EQ(a.fileNames(), Names{"model"});  // the index is kept
  // The name is still listed, yet there is no data to hand out. A listed name therefore does not
  // promise a non-null entry once the archive is closed.
  EXPECT_EQ(a.getFile("model"), nullptr);

  // open again: entries handed out before are not touched
  a.open(bytes.data(), bytes.size());
  auto g = a.getFile("model");
  // Opening over an open archive is not the same as close followed by open: g keeps its 100 bytes.
  a.open(bytes.data(), bytes.size());
  EXPECT_EQ(g->size, 100u);
  a.reset();
  EXPECT_TRUE(a.fileNames().empty());
  EXPECT_EQ(a.path(), "");
  EXPECT_TRUE(a.index.fileNames.empty());
  EXPECT_EQ(g->size, 100u);
  EXPECT_THROW(a.verifyCrc32(), std::runtime_error);
  // EXPECT_THROW has fixed the exception's type; this second call is for the message. On its own
  // the try block would also pass if nothing were thrown.
  try {
    a.verifyCrc32();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "crc32 check is not yet implemented");
  }
}

// The end record here carries real 32-bit values, so the directory is found without a ZIP64
// locator or ZIP64 end record.
TEST(ZipArchive, AClassicArchiveIsReadThroughItsEndRecord) {
  Layout l;
  const std::vector<uint8_t> bytes =
      classicArchive({{"a", pattern(3, 2), 1}, {"bc", pattern(5, 9), 1}}, "a comment", &l).b;
  ZipArchive a;
  a.open(bytes.data(), bytes.size());
  EXPECT_EQ(a.fileNames(), (Names{"a", "bc"}));
  auto bc = a.getFile("bc");
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->offset, l.dataOffset[1]);
  EXPECT_EQ(bc->size, 5u);
  // Without the ZIP64 extra field that stores an alignment, the value stays 0, even though the
  // entry was built with alignment 1.
  EXPECT_EQ(bc->alignment, 0u);
  EXPECT_EQ(a.index.eocd.comment, "a comment");
  EXPECT_EQ(a.index.eocd64.position, mmapped::Header::kNoPosition);  // no ZIP64 records read
}

// The first two central headers are read and the third fails. No local header has been read by
// then, so the list of names is empty although two central headers are kept.
TEST(ZipArchive, ALateFailureCountsAsParsedAndIsNotRepeated) {
  Layout l;
  std::vector<uint8_t> bytes =
      torbArchive({{"a", pattern(4, 1), 8}, {"b", pattern(4, 2), 8}, {"c", pattern(4, 3), 8}}, &l).b;
  put(bytes, l.centralHeader[2] + 28, 0xFFFF, 2);  // the third name runs past the end
  ZipArchive a(bytes.data(), bytes.size());
  EXPECT_FALSE(a.parse());
  // The offset is no longer -1, and that marks the index as parsed. Later queries answer from it
  // instead of running into the same failure again.
  EXPECT_GE(a.index.centralDirectoryOffset, 0);
  EXPECT_EQ(a.index.centralHeaders.size(), 2u);
  EXPECT_TRUE(a.fileNames().empty());
  EXPECT_EQ(a.getFile("a"), nullptr);
  // A second parse that appended to the index would have changed this count, so 2 shows that
  // getFile did not start one.
  EXPECT_EQ(a.index.centralHeaders.size(), 2u);  // not parsed again
}

// The two halves come from separate reads of the same bytes: error from ZipIndex, which throws,
// and names from ZipArchive, which does not let the exception out and lists the entries read
// before the failure.
struct Outcome {
  std::string error;  // the parse's message, empty when it went through
  Names names;
};

// Runs the bare index parse and then the whole archive over one exactly sized buffer, and checks
// at the end that neither wrote to it.
Outcome parseBytes(const std::vector<uint8_t>& bytes, const std::string& what) {
  const ExactBuffer buf(bytes);
  Outcome out;
  {
    MmappedReader r(std::make_shared<DataBuffer>(buf.data(), buf.n));
    ZipIndex index;
    // Only std::runtime_error counts as a refusal. Anything else leaves this function and fails
    // the test.
    try {
      index.parse(r);
    } catch (const std::runtime_error& e) {
      out.error = e.what();
    }
    // Holds after a failed parse too: a refused length must not leave the position beyond the end.
    EXPECT_LE(r.position, buf.n) << what;
  }
  // The archive opens the buffer by itself, so the position and fail flag of the reader above have
  // no influence on it.
  ZipArchive a;
  a.open(buf.data(), buf.n);
  out.names = a.fileNames();
  readEveryEntry(a, buf, what);
  EXPECT_TRUE(buf.unchanged(bytes)) << what;
  return out;
}

// Each row gives the bytes, the parse error and the names still listed. Most damage goes to the
// second record "b", so a surviving "model" shows that entries before the bad one are kept.
TEST(ZipArchive, EdgeTable) {
  const std::string kFiles = "Failed to parse files from Central Directory";
  Layout l;
  const std::vector<uint8_t> g = golden(&l);
  Layout t;
  const std::vector<uint8_t> two = twoRecords(t);
  const size_t bLocal = t.localHeader[1], bCentral = t.centralHeader[1];
  // Start of the ZIP64 extra element: fixed header (30 local, 46 central) plus the one-byte name.
  // From there +4 is the uncompressed size, +12 the compressed size, +20 the local header offset
  // and +32 the padding length.
  const size_t bLocalZip64 = bLocal + 30 + 1, bCentralZip64 = bCentral + 46 + 1;
  Layout c;
  const std::vector<uint8_t> classic = classicArchive({{"a", pattern(3, 2), 1}, {"bc", pattern(5, 9), 1}}, "", &c).b;

  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string error;
    Names names;
  };
  std::vector<Case> cases;
  // Takes the bytes by value, so each case damages its own copy. The value is written at offset at
  // in width bytes.
  auto damaged = [](std::vector<uint8_t> b, size_t at, uint64_t v, unsigned width) {
    put(b, at, v, width);
    return b;
  };
  cases.push_back({"golden", g, "", {"model"}});
  // One byte less than the 22 bytes of the smallest end record.
  cases.push_back({"21 bytes", std::vector<uint8_t>(g.end() - 21, g.end()), "Failed to find eocd", {}});
  cases.push_back({"nothing", {}, "Failed to find eocd", {}});
  cases.push_back({"22 zero bytes", std::vector<uint8_t>(22, 0), "Failed to find eocd", {}});
  cases.push_back({"classic", classic, "", {"a", "bc"}});
  // A directory the end record does not describe is no directory: the
  // parse fails (it used to succeed with no entries).
  const std::string kMismatch = "Central Directory does not match the end record";
  cases.push_back({"classic, directory past the end", damaged(classic, c.eocd + 16, classic.size() + 10, 4),
                   kMismatch, {}});
  cases.push_back({"ZIP64 directory past the end", damaged(g, l.eocd64 + 48, uint64_t{1} << 62, 8), kMismatch, {}});
  // Read as a signed 64-bit number this offset is negative, so a test against the upper end alone
  // would let it through.
  cases.push_back({"ZIP64 directory at 2^63", damaged(g, l.eocd64 + 48, uint64_t{1} << 63, 8), kMismatch, {}});
  cases.push_back({"two central headers on one local header", damaged(two, bCentralZip64 + 20, 0, 8),
                   "Central Directory entries share a local header", {}});
  // Offset 3 is not the start of another header but lies within the 128 bytes of the first one.
  // Overlap is refused like an equal offset, and the list stays empty.
  cases.push_back({"central header inside the first local header", damaged(two, bCentralZip64 + 20, 3, 8),
                   "Central Directory entries share a local header", {}});
  cases.push_back({"central name other than the local one", damaged(two, bCentral + 46, 'c', 1), kFiles, {"model"}});
  // Names are listed once per central header, so a duplicate appears twice and is no error.
  cases.push_back({"duplicate a",
                   torbArchive({{"a", pattern(4, 1), 8}, {"a", pattern(6, 2), 8}}).b, "", {"a", "a"}});
  cases.push_back({"two records", two, "", {"model", "b"}});
  {
    // The largest size that fits: from the data of "b" to the end of the buffer. It covers the
    // directory as well and is accepted; one byte more is refused.
    const uint64_t room = two.size() - t.dataOffset[1];
    std::vector<uint8_t> fits = damaged(two, bLocalZip64 + 4, room, 8);
    put(fits, bLocalZip64 + 12, room, 8);
    cases.push_back({"data up to the end", fits, "", {"model", "b"}});
    std::vector<uint8_t> past = damaged(two, bLocalZip64 + 4, room + 1, 8);
    put(past, bLocalZip64 + 12, room + 1, 8);
    cases.push_back({"data one byte past the end", past, kFiles, {"model"}});
    // The low 32 bits are 10, the true size, so a size cut to 32 bits would wrongly be accepted.
    std::vector<uint8_t> wide = damaged(two, bLocalZip64 + 12, (uint64_t{1} << 32) + 10, 8);
    cases.push_back({"size 2^32 + 10", wide, kFiles, {"model"}});
    cases.push_back({"size 2^62", damaged(two, bLocalZip64 + 12, uint64_t{1} << 62, 8), kFiles, {"model"}});
  }
  cases.push_back({"local header at 2^32", damaged(two, bCentralZip64 + 20, uint64_t{1} << 32, 8), kFiles, {"model"}});
  // Equals 2^64 - 22. Adding the 30 bytes of a local header would wrap to 8, and as a signed
  // number it is -22, which seek takes as a distance from the end.
  cases.push_back({"local header at 2^64 - 22", damaged(two, bCentralZip64 + 20, ~uint64_t{0} - 21, 8), kFiles,
                   {"model"}});
  cases.push_back({"local header on the data", damaged(two, bCentralZip64 + 20, t.dataOffset[0], 8), kFiles,
                   {"model"}});
  cases.push_back({"method 8", damaged(two, bLocal + 8, 8, 2), kFiles, {"model"}});
  cases.push_back({"bad local signature", damaged(two, bLocal, 0x04034b51, 4), kFiles, {"model"}});
  cases.push_back({"local name past the end", damaged(two, bLocal + 26, 0xFFFF, 2), kFiles, {"model"}});
  // A ZIP64 element without padding needs 4 + 40 = 44 bytes, so a list of 43 cannot hold it.
  cases.push_back({"local extra length short", damaged(two, bLocal + 28, 43, 2), kFiles, {"model"}});
  cases.push_back({"local ZIP64 padding wrong", damaged(two, bLocalZip64 + 32, 1000, 4), kFiles, {"model"}});
  {
    // A comment holding an end signature whose length field does not end at the end.
    Bytes comment;
    // The fake record ends after 22 bytes and 8 more follow, but its length field says 3. The
    // search therefore goes on to the real end record.
    comment.u32(0x06054b50).zeros(16).u16(3).zeros(8);
    const std::vector<uint8_t> fake = classicArchive({{"a", pattern(3, 2), 1}, {"bc", pattern(5, 9), 1}},
                                                     std::string(comment.b.begin(), comment.b.end()))
                                          .b;
    cases.push_back({"fake end signature in the comment", fake, "", {"a", "bc"}});
  }
  cases.push_back({"locator missing", damaged(g, l.locator, 0, 4), "failed to find 64 locator", {}});
  // Just the golden end record: its directory offset of 0xFFFFFFFF calls for a locator, but there
  // are no 20 bytes in front of it.
  cases.push_back({"end record too early for a locator",
                   std::vector<uint8_t>(g.end() - 22, g.end()), "BAD offset for 64 locator", {}});
  cases.push_back({"ZIP64 end record past the end", damaged(g, l.locator + 8, g.size() + 1, 8),
                   "seeking for eocd64 failed", {}});
  cases.push_back({"ZIP64 end record signature", damaged(g, l.eocd64, 0, 4), "eocd64 seeksig failed", {}});
  // The search for the ZIP64 end record goes back from where the locator points.
  cases.push_back({"ZIP64 end record inside the locator", damaged(g, l.locator + 8, g.size() - 30, 8), "", {"model"}});
  cases.push_back({"third central header truncated",
                   [] {
                     Layout x;
                     auto b = torbArchive({{"a", pattern(4, 1), 8}, {"b", pattern(4, 2), 8}, {"c", pattern(4, 3), 8}},
                                          &x)
                                  .b;
                     // Offset 30 of a central header is the extra field length. Unlike a bad local
                     // header, this failure leaves no names at all.
                     put(b, x.centralHeader[2] + 30, 0xFFFF, 2);
                     return b;
                   }(),
                   "Failed to read FileHeader", {}});

  for (const Case& k : cases) {
    const Outcome out = parseBytes(k.bytes, k.what);
    EXPECT_EQ(out.error, k.error) << k.what;
    EXPECT_EQ(out.names, k.names) << k.what;
  }
}

}  // namespace
}  // namespace zip_archive_test

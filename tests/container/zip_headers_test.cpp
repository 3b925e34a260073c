// The archive records: written records against bytes laid down from the format
// tables, header reads of the golden archive, the ZIP64 extra field's sizes,
// extra-field lists and the backward signature search.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "container/zip_headers.h"
#include "tests/container/archive_builder.h"

namespace zip_headers_test {
namespace {

using container_test::Bytes;
using container_test::Entry;
using container_test::Layout;
using container_test::torbArchive;
namespace H = mmapped::Header;
using mmapped::DataBuffer;
using mmapped::MmappedReader;

// Collects what the record's stream operator writes. The string is copied by its length, so zero
// bytes inside a record are kept.
template <typename Record>
std::vector<uint8_t> written(const Record& r) {
  std::ostringstream out;
  out << r;
  const std::string s = out.str();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Takes the half-open range from..to. Both must lie within b and from must not exceed to; nothing
// is checked here.
std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t from, size_t to) {
  return std::vector<uint8_t>(b.begin() + from, b.begin() + to);
}

struct Golden {
  Golden() : bytes(torbArchive({{"model", container_test::pattern(100, 1), 64}}, &layout).b) {}
  // Must stay declared before bytes. Members are initialized in this order, and building bytes
  // fills layout; the other way round, layout would be initialized after it had been written.
  Layout layout;
  std::vector<uint8_t> bytes;
};

TEST(ZipRecords, GoldenOneRecordArchiveLayout) {
  const Golden g;
  // From the tables: 74 + 5 + 49 = 128 bytes of header, extra field 93.
  EXPECT_EQ(g.layout.dataOffset[0], 128u);
  // Little-endian length of the local extra list: 4 bytes of element header plus 89 bytes of data.
  EXPECT_EQ(g.bytes[28] | (g.bytes[29] << 8), 93);
  // The extra list starts at 30 + 5 = 35 with the two-byte id, so the element's data size is at
  // 37.
  EXPECT_EQ(g.bytes[37] | (g.bytes[38] << 8), 89);  // ZIP64 data size 40 + 49
  EXPECT_EQ(g.layout.centralDirectory, 228u);
  // The central header takes 46 + 5 + 44 = 95 bytes. Its ZIP64 element has no padding: 4 + 40 =
  // 44.
  EXPECT_EQ(g.layout.eocd64, 228u + 95u);
  EXPECT_EQ(g.layout.locator, g.layout.eocd64 + 56);
  EXPECT_EQ(g.layout.eocd, g.layout.locator + 20);
  EXPECT_EQ(g.bytes.size(), g.layout.eocd + 22);
}

// Compares the writers with bytes built independently of them, so an error shared by the writer
// and the reader cannot hide here.
TEST(ZipRecords, WrittenRecordsEqualTheFormatTables) {
  const Golden g;
  const Layout& l = g.layout;
  // Padding 49 and alignment 64 are passed in: 79 bytes without padding plus 49 make 128, a
  // multiple of 64.
  EXPECT_EQ(written(H::LFHRecord("model", 100, 49, 64)), slice(g.bytes, 0, 128));
  EXPECT_EQ(written(H::FileHeaderRecord("model", 100, 0)), slice(g.bytes, l.centralDirectory, l.eocd64));
  EXPECT_EQ(written(H::EOCD64Record(1, 95, 228)), slice(g.bytes, l.eocd64, l.locator));
  EXPECT_EQ(written(H::EOCD64LocatorRecord(l.eocd64)), slice(g.bytes, l.locator, l.eocd));
  // The end record gets no directory offset as an argument; it writes 0xFFFFFFFF there, and the
  // real offset 228 is in the ZIP64 end record.
  EXPECT_EQ(written(H::EOCDRecord(1, 95)), slice(g.bytes, l.eocd, g.bytes.size()));
  // The same 93 bytes that end the local header, from 35 up to the data at 128.
  EXPECT_EQ(written(H::Zip64ExtraRecord(100, 0, 49, 64)), slice(g.bytes, 35, 128));

  std::ostringstream u32;
  H::writeU32LE(u32, 0x06054b50);
  EXPECT_EQ(u32.str(), std::string("PK\x05\x06", 4));

  // 70,000 records: the end record's counts are the low 16 bits (70,000 mod
  // 65,536 = 4464), the ZIP64 one holds them all.
  const std::vector<uint8_t> eocd = written(H::EOCDRecord(70000, 5));
  EXPECT_EQ(eocd[8] | (eocd[9] << 8), 70000 % 65536);
  EXPECT_EQ(eocd[10] | (eocd[11] << 8), 4464);
  // 0xFFFF is the largest count that is stored as it is. The next one wraps to 0 and is not held
  // at 0xFFFF, so a reader cannot tell the true count from this record alone.
  const std::vector<uint8_t> edge = written(H::EOCDRecord(0xFFFF, 5));
  EXPECT_EQ(edge[8] | (edge[9] << 8), 0xFFFF);
  const std::vector<uint8_t> wrapped = written(H::EOCDRecord(0x10000, 5));
  EXPECT_EQ(wrapped[8] | (wrapped[9] << 8), 0);
  EXPECT_EQ(wrapped[10] | (wrapped[11] << 8), 0);
  EXPECT_EQ(slice(eocd, 16, 20), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  const std::vector<uint8_t> e64 = written(H::EOCD64Record(70000, 5, 9));
  // 70,000 is 0x11170, low byte first: 70 11 01, then zeros up to eight bytes.
  EXPECT_EQ(slice(e64, 24, 32), (std::vector<uint8_t>{0x70, 0x11, 0x01, 0, 0, 0, 0, 0}));
}

// Each read leaves the position directly behind its record. After the one seek to the directory,
// the central header, ZIP64 end record, locator and end record are read in a row, so the order of
// these reads must match the archive.
TEST(ZipHeaders, GoldenHeadersReadBack) {
  const Golden g;
  auto r = std::make_shared<MmappedReader>(std::make_shared<DataBuffer>(g.bytes.data(), g.bytes.size()));
  H::LFH lfh;
  ASSERT_TRUE(lfh.read(*r));
  EXPECT_EQ(lfh.name, "model");
  EXPECT_EQ(lfh.dataOffset, 128u);
  EXPECT_EQ(lfh.compressedSize64, 100u);
  EXPECT_EQ(lfh.uncompressedSize64, 100u);
  EXPECT_EQ(lfh.alignment, 64u);
  EXPECT_EQ(lfh.extraFieldLength, 93);
  EXPECT_EQ(lfh.position, H::kNoPosition);  // set by the archive, not by read

  ASSERT_TRUE(r->seek(g.layout.centralDirectory));
  H::FileHeader ch;
  ASSERT_TRUE(ch.read(*r));
  EXPECT_EQ(ch.name, "model");
  EXPECT_EQ(ch.localHeaderOffset, 0xFFFFFFFFu);
  // The 32-bit field holds the all-ones marker; the real offset 0 comes from the ZIP64 element.
  EXPECT_EQ(ch.localHeaderOffset64, 0u);
  EXPECT_EQ(ch.compressedSize64, 100u);
  EXPECT_EQ(ch.extraFieldLength, 44);
  ASSERT_EQ(ch.extraFields.size(), 1u);
  // An element's size counts its data without the 4-byte header, hence 40 here against a list
  // length of 44.
  EXPECT_EQ(ch.extraFields[0]->size, 40);
  EXPECT_EQ(r->position, g.layout.eocd64);

  H::EOCD64 e64;
  ASSERT_TRUE(e64.read(*r));
  EXPECT_EQ(e64.totalEntries, 1u);
  EXPECT_EQ(e64.centralDirectoryOffset, 228u);
  EXPECT_EQ(e64.centralDirectorySize, 95u);
  H::EOCD64Locator loc;
  ASSERT_TRUE(loc.read(*r));
  EXPECT_EQ(loc.eocd64Offset, g.layout.eocd64);
  EXPECT_EQ(loc.totalDisks, 1u);
  H::EOCD eocd;
  ASSERT_TRUE(eocd.read(*r));
  EXPECT_EQ(eocd.centralDirectoryOffset, 0xFFFFFFFFu);
  EXPECT_EQ(r->position, g.bytes.size());
  EXPECT_FALSE(eocd.read(*r));  // nothing left
}

TEST(ZipHeaders, CompressedLocalHeaderStopsAfterTheMethod) {
  Golden g;
  // The method is the two-byte field at offset 8, after the signature, version and flags.
  container_test::put(g.bytes, 8, 8, 2);
  MmappedReader r(std::make_shared<DataBuffer>(g.bytes.data(), g.bytes.size()));
  H::LFH lfh;
  EXPECT_FALSE(lfh.read(r));
  EXPECT_EQ(lfh.compressionMethod, 8);
  EXPECT_EQ(lfh.name, "");
  EXPECT_EQ(lfh.nameLength, 0);
  EXPECT_EQ(lfh.compressedSize64, 0u);
  // Reading stops right behind the method (4 + 2 + 2 + 2 = 10). The method is available to the
  // caller, while the later fields keep their initial values.
  EXPECT_EQ(r.position, 10u);
}

// A central header whose ZIP64 field has only the uncompressed size.
TEST(ZipHeaders, CentralHeaderTakesOnlyTheValuesItsZip64FieldHolds) {
  Bytes b;
  b.u32(0x02014b50).u16(45).u16(45).u16(0).u16(0).u16(0).u16(0).u32(0).u32(0xFFFFFFFF).u32(0xFFFFFFFF);
  b.u16(1).u16(12).u16(0).u16(0).u16(0).u32(0).u32(0xFFFFFFFF).text("x");
  // An element with 8 data bytes, so the extra length above is 4 + 8 = 12. ZIP64 values come in a
  // fixed order, which makes the single value the uncompressed size.
  b.u16(1).u16(8).u64(1234);
  MmappedReader r(std::make_shared<DataBuffer>(b.b.data(), b.size()));
  H::FileHeader ch;
  ASSERT_TRUE(ch.read(r));
  EXPECT_EQ(ch.uncompressedSize64, 1234u);
  // Values missing from the element keep what the 32-bit fields said, here the marker itself; it
  // is not replaced by 0.
  EXPECT_EQ(ch.compressedSize64, 0xFFFFFFFFu);
  EXPECT_EQ(ch.localHeaderOffset64, 0xFFFFFFFFu);
}

// One extra field list: id, data size, then the data.
struct ExtraCase {
  uint16_t size;
  uint32_t padding;  // the padding length written at data offset 28 (sizes >= 32)
  bool accepted;
  uint32_t paddingLength;
  // Expected only for data of 40 bytes or more, where eight bytes of alignment follow the first
  // 32; otherwise it is 0.
  uint64_t alignment;
};

// Below 32 bytes only 8, 16, 24 and 28 pass. From 32 on, the padding length must equal what is
// left: size - 32 below 40 and size - 40 from 40 on. So 39 needs 7, and 41 needs 1. A padding of
// 0xFFFFFFFF is refused with size 40, although the sum wraps to 39 in 32 bits.
TEST(ZipHeaders, Zip64ExtraFieldSizes) {
  const ExtraCase cases[] = {
      {8, 0, true, 0, 0},   {16, 0, true, 0, 0},  {24, 0, true, 0, 0},  {28, 0, true, 0, 0},
      {30, 0, false, 0, 0}, {0, 0, false, 0, 0},  {31, 0, false, 0, 0}, {32, 0, true, 0, 0},
      {33, 1, true, 1, 0},  {33, 0, false, 0, 0}, {40, 0, true, 0, 77}, {41, 0, false, 0, 0},
      {41, 1, true, 1, 77}, {39, 7, true, 7, 0},  {40, 0xFFFFFFFF, false, 0, 0},
  };
  for (const ExtraCase& c : cases) {
    Bytes b;
    b.u16(1).u16(c.size);
    if (c.size < 32) {
      // Bytes count up from 1, so the first eight read as 0x0807060504030201 and a wrong byte
      // order or offset shows at once.
      for (uint16_t i = 0; i < c.size; ++i) b.b.push_back(static_cast<uint8_t>(i + 1));
    } else {
      // Three 8-byte values and two 4-byte ones make 32 bytes, with the padding length in the last
      // four.
      b.u64(11).u64(22).u64(33).u32(4).u32(c.padding);
      if (c.size >= 40) b.u64(77);
      b.zeros(c.size - (c.size >= 40 ? 40 : 32));
    }
    MmappedReader r(std::make_shared<DataBuffer>(b.b.data(), b.size()));
    H::ExtraFields fields;
    const bool ok = H::readExtraFields(r, fields, b.size());
    EXPECT_EQ(ok, c.accepted) << "size " << c.size << " padding " << c.padding;
    // A refused element still takes a place in the list, as a null pointer. Code that walks the
    // list after a failure has to allow for that.
    ASSERT_EQ(fields.size(), 1u);
    if (!c.accepted) {
      EXPECT_EQ(fields[0], nullptr) << c.size;
      continue;
    }
    auto* z = dynamic_cast<H::ExtraFieldZip64*>(fields[0].get());
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->size, c.size);
    EXPECT_EQ(z->paddingLength, c.paddingLength) << c.size;
    EXPECT_EQ(z->alignment, c.alignment) << c.size;
    if (c.size < 32) {
      EXPECT_EQ(z->uncompressedSize, 0x0807060504030201u);
      EXPECT_EQ(z->compressedSize, c.size >= 16 ? 0x100F0E0D0C0B0A09u : 0u);
    } else {
      EXPECT_EQ(z->localHeaderOffset, 33u);
      EXPECT_EQ(z->diskStart, 4u);
    }
    // The whole element is consumed, padding included, so a following element would start at the
    // right place.
    EXPECT_EQ(r.position, b.size());
  }
}

TEST(ZipHeaders, ExtraFieldLists) {
  // An unknown id is kept as its raw bytes.
  Bytes b;
  b.u16(10).u16(5).text("abcde");
  MmappedReader r(std::make_shared<DataBuffer>(b.b.data(), b.size()));
  H::ExtraFields fields;
  // The list length is 4 + 5 = 9 bytes and includes the element header.
  ASSERT_TRUE(H::readExtraFields(r, fields, 9));
  ASSERT_EQ(fields.size(), 1u);
  auto* u = dynamic_cast<H::ExtraFieldUnsupported*>(fields[0].get());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->id, 10);
  EXPECT_EQ(u->bytes, (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(H::findExtraField(fields, 10).get(), u);
  // An id that is not in the list gives null.
  EXPECT_EQ(H::findExtraField(fields, 1), nullptr);

  // A list of 3 bytes cannot hold an element header.
  r.position = 0;
  // Emptied so that the size checked below comes from this call alone.
  fields.clear();
  EXPECT_FALSE(H::readExtraFields(r, fields, 3));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0], nullptr);

  // Data that would run past the list (by up to the 4 header bytes) is refused
  // before anything of it is read.
  Bytes c;
  c.u16(10).u16(7).text("1234567890");
  // The element needs 4 + 7 = 11 bytes. Its 7 data bytes alone would fit in 8 or 10, so the header
  // must be counted too. The source itself has 14 bytes, so it is the list length that causes the
  // refusal.
  for (uint64_t length : {uint64_t{8}, uint64_t{10}}) {
    MmappedReader cr(std::make_shared<DataBuffer>(c.b.data(), c.size()));
    H::ExtraFields f;
    EXPECT_FALSE(H::readExtraFields(cr, f, length)) << length;
    EXPECT_EQ(cr.position, 4u) << length;
  }
  // Two elements filling the list exactly.
  Bytes d;
  d.u16(10).u16(1).text("x").u16(1).u16(8).u64(5);
  MmappedReader dr(std::make_shared<DataBuffer>(d.b.data(), d.size()));
  H::ExtraFields two;
  // 5 bytes for the first element and 12 for the second add up to the 17 of the list. The loop
  // must end there without asking for another header.
  ASSERT_TRUE(H::readExtraFields(dr, two, d.size()));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(H::findExtraField(two, 1).get(), two[1].get());
}

TEST(ZipHeaders, BackwardSignatureSearch) {
  const std::vector<uint8_t> front = {0x50, 0x4B, 0x05, 0x06, 1, 2, 3, 4, 5, 6};
  MmappedReader r(std::make_shared<DataBuffer>(front.data(), front.size()));
  // The search goes towards the front from the current position and, on success, leaves the
  // position on the first byte of the signature.
  r.position = 6;
  EXPECT_TRUE(H::HeaderBase<H::kEocdSignature>::findSignature(r));
  EXPECT_EQ(r.position, 0u);

  // Every byte equals the first signature byte, so the search meets a partial match at every step
  // and must still end at the front.
  const std::vector<uint8_t> none(30, 0x50);
  MmappedReader n(std::make_shared<DataBuffer>(none.data(), none.size()));
  n.position = 20;
  EXPECT_FALSE(H::HeaderBase<H::kEocdSignature>::findSignature(n));
  EXPECT_TRUE(n.fail);
  EXPECT_FALSE(H::HeaderBase<H::kEocdSignature>::findSignature(n));  // a set flag: no search

  // The end record's search passes over signature bytes whose comment length
  // does not end at the end of the source.
  Bytes b;
  // The real end record takes 22 bytes and declares a comment of 30, which ends at 52, the end of
  // the source.
  b.u32(0x06054b50).u16(0).u16(0).u16(0).u16(0).u32(0).u32(0).u16(30);
  b.u32(0x06054b50).zeros(16).u16(9).zeros(8);  // a fake at 22, its length field at 42
  ASSERT_EQ(b.size(), 52u);
  MmappedReader e(std::make_shared<DataBuffer>(b.b.data(), b.size()));
  // A negative value counts from the end: 52 - 22 = 30, the last place where an end record would
  // fit. The fake at 22 is met first on the way back; its comment would end at 44 + 9 = 53, so it
  // is passed over.
  e.seek(-22);
  ASSERT_TRUE(H::EOCD::findSignature(e));
  EXPECT_EQ(e.position, 0u);
  H::EOCD eocd;
  ASSERT_TRUE(eocd.read(e));
  EXPECT_EQ(eocd.comment.size(), 30u);
  // With the fake's length field pointing at the end, the fake is taken.
  container_test::put(b.b, 42, 8, 2);
  // Same bytes but for the length field: 44 + 8 = 52 is now the end, and the search stops at the
  // first candidate it meets. A comment built this way therefore hides the record at 0.
  MmappedReader f(std::make_shared<DataBuffer>(b.b.data(), b.size()));
  f.seek(-22);
  ASSERT_TRUE(H::EOCD::findSignature(f));
  EXPECT_EQ(f.position, 22u);
}

}  // namespace
}  // namespace zip_headers_test

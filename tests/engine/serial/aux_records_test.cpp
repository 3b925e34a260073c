/*
 * Feeds hand-built word streams and in-memory descriptors to the deserializer's auxiliary-record
 * readers and checks what they store, return and log. GraphWriter lays out the words, Reader wraps
 * the bytes with an optional graph, and the deserializer it holds as d keeps the cursor and the
 * maps that the tests then inspect. Some readers advance that cursor, some take an offset counted
 * from stream_base, and others take a plain memory address and need no stream, so their tests pass
 * an empty one. Bad input surfaces as -1, an exception, or an empty or false result, depending on
 * the reader.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/serial/deserializer.h"
#include "tests/engine/serial/serial_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace aux_records_test {
namespace {

using serial_test::runtime_error_text;
using serial_test::Reader;
using zp_test::CeDescriptor;
using zp_test::GraphWriter;

// Two extents with one mempool apiece, at four words a record: 1 header + 2 extents + 2 mempools =
// 5 records, 20 words or 80 bytes, with the name after them. Offsets and sizes count 64-byte
// units, so the first extent is 8 * 64 = 512 bytes. The flags go on the first extent alone. Many
// numbers in the tests below depend on this shape.
CeDescriptor named(std::string const& tag, uint32_t flags = 0) {
  CeDescriptor d;
  d.extents = {{4, flags, 0, 8}, {6, 0, 8, 4}};
  d.mempools = {{1, 1, 0, 8}, {2, 2, 0, 4}};
  d.name = zp_test::const_extent_name(tag);
  return d;
}

uint64_t address_of(void const* p) { return reinterpret_cast<uintptr_t>(p); }

// The leading word puts the record at byte 4 instead of 0, and the 0xFEED after it proves that a
// successful read leaves the cursor exactly at the record's end. Without the demand-paged flag, no
// second entry appears under kDemandPagedWeightsKey.
TEST(KsRecords, ADescriptorIsStoredUnderItsName) {
  zp_test::LogCapture log(4);
  Graph g;
  GraphWriter w;
  std::vector<uint32_t> desc = zp_test::const_extent_words(named("weights-a"));
  w.word(0x1111).words(desc).word(0xFEED);
  Reader r(w.bytes(), &g);
  r.d.deserialize_uint32();
  ASSERT_EQ(r.d.auxdata_read_const_extent_descriptor(static_cast<unsigned>(desc.size())), 0);
  std::string name = zp_test::const_extent_name("weights-a");
  ASSERT_EQ(r.d.const_extent_descs.count(name), 1u);
  trisk::ConstExtentDesc const& d = r.d.const_extent_descs.at(name);
  EXPECT_EQ(d.name(), name);
  EXPECT_EQ(d.num_extents(), 2u);
  EXPECT_EQ(d.total_bytes(), desc.size() * 4);
  EXPECT_EQ(r.d.const_extent_descs.count(trisk::kDemandPagedWeightsKey), 0u);
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
  EXPECT_TRUE(log.contains(":g[7] " + name));
}

// The first descriptor carries the flag, so it goes in under its own name and under
// kDemandPagedWeightsKey. The second has the same name but no flag: it replaces the named entry (9
// * 64 = 576 bytes) and leaves the demand-paged one at 8 * 64 = 512, so two entries remain.
TEST(KsRecords, DemandPagedWeightsAreStoredTwiceAndALaterNameReplaces) {
  GraphWriter w;
  std::vector<uint32_t> a = zp_test::const_extent_words(named("dp", trisk::kExtentDemandPaged));
  CeDescriptor again = named("dp");
  again.extents[0].size_units = 9;
  std::vector<uint32_t> b = zp_test::const_extent_words(again);
  w.words(a).words(b);
  Reader r(w.bytes(), nullptr);
  ASSERT_EQ(r.d.auxdata_read_const_extent_descriptor(static_cast<unsigned>(a.size())), 0);
  ASSERT_EQ(r.d.auxdata_read_const_extent_descriptor(static_cast<unsigned>(b.size())), 0);
  EXPECT_EQ(r.d.const_extent_descs.size(), 2u);
  EXPECT_EQ(r.d.const_extent_descs.at(zp_test::const_extent_name("dp")).extent(1).size, 9u * 64);
  EXPECT_EQ(r.d.const_extent_descs.at(trisk::kDemandPagedWeightsKey).extent(1).size, 8u * 64);
}

// A rejected record must have no side effects: the cursor stays at 4, just past the first word,
// and the map stays empty. A caller can therefore still tell where the bad record began.
TEST(KsRecords, MalformedRecordsFailWithTheCursorUnchanged) {
  struct Case {
    const char* what;
    std::vector<uint32_t> body;
    unsigned nwords;  // 0: the body's length
    const char* log;
  };
  std::vector<uint32_t> good = zp_test::const_extent_words(named("x"));
  CeDescriptor unnamed = named("x");
  unnamed.name.clear();
  // Two units are 128 bytes, which leaves room after the 80 bytes of records. The case thus fails
  // for the absent name, not for a descriptor that is too short.
  unnamed.length_units = 2;
  std::vector<uint32_t> no_trailer = zp_test::const_extent_words(unnamed);
  std::vector<uint32_t> bad_ids = good;
  bad_ids[4 * 3 + 1] = 2;  // mempool 1 in extent 2,
  bad_ids[4 * 4 + 1] = 1;  // mempool 2 back in extent 1
  std::vector<uint32_t> bad_magic = good;
  bad_magic[0] = 0;
  // The explicit word counts test both directions: 1000 words reach past the stream, while 16
  // words are fewer than the 20 that the records alone take up.
  std::vector<Case> cases = {
      {"no trailer", no_trailer, 0, "check const_extent_descriptor format, no hash present, posn 4"},
      {"descending mempool extents", bad_ids, 0, "check const_extent_descriptor format, posn 4"},
      {"bad magic", bad_magic, 0, "check const_extent_descriptor format, posn 4"},
      {"record beyond the buffer", good, 1000, "check const_extent_descriptor format, posn 4"},
      {"descriptor longer than its record", good, 16, "check const_extent_descriptor format, posn 4"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    zp_test::LogCapture log;
    GraphWriter w;
    w.word(0).words(c.body);
    Reader r(w.bytes(), nullptr);
    r.d.deserialize_uint32();
    unsigned n = c.nwords != 0 ? c.nwords : static_cast<unsigned>(c.body.size());
    EXPECT_EQ(r.d.auxdata_read_const_extent_descriptor(n), -1);
    EXPECT_EQ(r.d.offset(), 4u);
    EXPECT_TRUE(r.d.const_extent_descs.empty());
    EXPECT_TRUE(log.contains(std::string("::ERROR:KS deserialization failed, ") + c.log)) << c.log;
  }
}

// The third size, 7, is below the stream's word count and is used as it stands, while the first,
// 100, is cut to a bound taken from the stream. The block table entries start out null. The 0xFEED
// read shows that the whole ten-word body was consumed, including the words that set no size.
TEST(TemparrSizes, TenWordsAreReadAndTheFirstThreeUsed) {
  GraphWriter w;
  uint32_t n = w.temparr_sizes_body({100, 50, 7, 1, 2, 3, 4, 5, 6, 7});
  w.word(0xFEED);
  Reader r(w.bytes(), nullptr);
  r.d.auxdata_temparr_sizes(n);
  EXPECT_GE(r.d.tensor_list.capacity(), 11u);  // at most the stream's 11 words
  EXPECT_EQ(r.d.blocktable_list.size(), 7u);
  for (void** p : r.d.blocktable_list) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
  r.d.auxdata_temparr_sizes(0);  // reads nothing
  EXPECT_EQ(r.d.bytes_left(), 0u);
}

// A size word comes from the input, so it must not drive an allocation unchecked. Here the stream
// holds 3 words and 0xFFFFFFFF becomes 3; uncut, the block table would ask for about 32 GiB of
// 8-byte pointers.
TEST(TemparrSizes, SizesBeyondTheStreamAreCutToIt) {
  GraphWriter w;
  uint32_t n = w.temparr_sizes_body({0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu});
  Reader r(w.bytes(), nullptr);
  r.d.auxdata_temparr_sizes(n);
  EXPECT_EQ(r.d.blocktable_list.size(), 3u);
}

// The name is found through the descriptor's own length field, so 100 extra bytes in the stated
// buffer size do not change it. load_header borrows the caller's words here (owned is false and
// the pointer is the same), so the buffer must outlive the header.
TEST(DescriptorNames, TheTrailerNamesADescriptor) {
  std::vector<uint32_t> desc = zp_test::const_extent_words(named("blob-1"));
  Reader r({}, nullptr);
  EXPECT_EQ(r.d.get_name(address_of(desc.data()), desc.size() * 4), zp_test::const_extent_name("blob-1"));
  EXPECT_EQ(r.d.name_from_weight_data(address_of(desc.data()), desc.size() * 4 + 100),
            zp_test::const_extent_name("blob-1"));
  trisk::LoadedDescHeader h = r.d.load_header(address_of(desc.data()));
  EXPECT_FALSE(h.owned);
  EXPECT_EQ(h.words, desc.data());
}

// Two outcomes are kept apart. A buffer that cannot be read as a descriptor throws, while a
// readable one without a name yields "<no-hash>": with a warning when the trailer is absent, and
// also when the length field is 0.
TEST(DescriptorNames, BadBuffersThrowAndAMissingTrailerGivesNoHash) {
  Reader r({}, nullptr);
  std::vector<uint32_t> good = zp_test::const_extent_words(named("n"));
  std::vector<uint32_t> bad_magic = good;
  bad_magic[0] = 0x12345678;
  CeDescriptor unnamed = named("n");
  unnamed.name.clear();
  std::vector<uint32_t> no_trailer = zp_test::const_extent_words(unnamed);
  std::vector<uint32_t> tiny = {trisk::CONST_EXTENT_DESC_MAGIC, (1u << 24) | 0u, 0, 0};  // L = 0

  zp_test::LogCapture log(1);
  EXPECT_EQ(runtime_error_text([&] { r.d.get_name(0, 64); }), "can't read hash from buffer");
  EXPECT_TRUE(log.contains("::ERROR:nullptr passed to locate_name_offset"));
  EXPECT_EQ(runtime_error_text([&] { r.d.get_name(address_of(bad_magic.data()), 256); }),
            "can't read hash from buffer");
  EXPECT_TRUE(log.contains(
      "::ERROR:buffer in locate_name_offset does not start with CONST_EXTENT_DESC_MAGIC; bad buffer."));
  // Four bytes hold the magic but not word 1, where the length is. With 100 bytes the length can
  // be read, but it says 128, more than the buffer has.
  EXPECT_EQ(runtime_error_text([&] { r.d.get_name(address_of(good.data()), 4); }), "can't read hash from buffer");
  EXPECT_EQ(runtime_error_text([&] { r.d.get_name(address_of(good.data()), 100); }),
            "can't read hash from buffer");
  EXPECT_TRUE(log.contains("::ERROR:invalid description length 128, longer than buffer size 100; no name extracted"));
  // Drops the errors logged so far, so that the next check sees what the nameless descriptor logs.
  log.clear();
  EXPECT_EQ(r.d.get_name(address_of(no_trailer.data()), no_trailer.size() * 4), "<no-hash>");
  EXPECT_TRUE(log.contains(
      ":WARNING:No hash present at the end of the descriptor (position 128); using name <no-hash>"));
  EXPECT_EQ(r.d.get_name(address_of(tiny.data()), tiny.size() * 4), "<no-hash>");  // no room for a name
}

// Entries keep the caller's address and length, null pointers in the list are skipped, and a later
// buffer with the same name wins. The first buffer is given 64 bytes more than the third, so the
// length check as well as the address check shows which of the two was kept.
TEST(NamedWeightBuffers, EachBufferIsStoredUnderItsDescriptorsName) {
  zp_test::LogCapture log(4);
  Graph g;
  std::vector<uint32_t> a = zp_test::const_extent_words(named("A"));
  std::vector<uint32_t> a2 = zp_test::const_extent_words(named("A"));
  std::vector<uint32_t> b = zp_test::const_extent_words(named("B"));
  ormand_nn_wide_iovec_t va{address_of(a.data()), a.size() * 4 + 64};
  ormand_nn_wide_iovec_t vb{address_of(b.data()), b.size() * 4};
  ormand_nn_wide_iovec_t va2{address_of(a2.data()), a2.size() * 4};
  Reader r({}, &g);
  r.d.store_named_weight_bufs({&va, &vb, nullptr, &va2});
  ASSERT_EQ(r.d.named_weight_bufs.size(), 2u);
  trisk::NamedWeightBuf const& got = r.d.named_weight_bufs.at(zp_test::const_extent_name("A"));
  EXPECT_EQ(got.address, va2.address);
  EXPECT_EQ(got.length, va2.length);
  EXPECT_EQ(r.d.named_weight_bufs.at(zp_test::const_extent_name("B")).length, vb.length);
  EXPECT_TRUE(log.contains(":g[7] named_weight_bufs[" + zp_test::const_extent_name("B") + "] = {"));
}

// The index counts words of the whole serialized graph, so stream_base / 4 = 4 is subtracted
// first: index 6 is buffer word 2, just after the two 9s. The result is the 20 record words
// without the name. Index 4 lands on a 9, which is not a descriptor's magic, and 4 + word_count()
// is the first word past the end.
TEST(ConstExtentTables, FromTheStreamByWordIndex) {
  GraphWriter w;
  std::vector<uint32_t> desc = zp_test::const_extent_words(named("t"));
  size_t w_records = 4 * (1 + 2 + 2);
  w.words({9, 9}).words(desc);
  Reader r(w.bytes(), nullptr);
  r.d.stream_base = 16;  // the buffer starts at word 4 of the serialized graph
  std::vector<uint32_t> t = r.d.extract_const_extent_table(4 + 2);
  ASSERT_EQ(t.size(), w_records);
  EXPECT_TRUE(std::equal(t.begin(), t.end(), desc.begin()));
  EXPECT_TRUE(r.d.extract_const_extent_table(3).empty());   // below the stream base
  EXPECT_TRUE(r.d.extract_const_extent_table(4).empty());   // no table there
  EXPECT_TRUE(r.d.extract_const_extent_table(4 + static_cast<unsigned>(w.word_count())).empty());
  EXPECT_TRUE(r.d.extract_const_extent_table(0xFFFFFFFFu).empty());

  // A table whose records run past the buffer's end.
  GraphWriter cut;
  // Twelve words keep the header and both extents but cut off the two mempool records, so the
  // counts in the header promise more than the buffer holds.
  cut.words(std::vector<uint32_t>(desc.begin(), desc.begin() + 12));
  Reader rc(cut.bytes(), nullptr);
  EXPECT_TRUE(rc.d.extract_const_extent_table(0).empty());
}

// The records alone decide how many bytes are needed: 80 suffice although the descriptor with its
// name is longer. One word less, 76 bytes, gives an empty table and not a shortened one.
TEST(ConstExtentTables, FromACallerAddress) {
  std::vector<uint32_t> desc = zp_test::const_extent_words(named("addr"));
  Reader r({}, nullptr);
  EXPECT_EQ(r.d.extract_const_extent_table(address_of(desc.data()), desc.size() * 4).size(), 20u);
  EXPECT_TRUE(r.d.extract_const_extent_table(address_of(desc.data()), 31).empty());
  EXPECT_TRUE(r.d.extract_const_extent_table(address_of(desc.data()), 76).empty());  // 19 words: too few
  EXPECT_EQ(r.d.extract_const_extent_table(address_of(desc.data()), 80).size(), 20u);
}

// The stream covers offsets 400 to 3404, with the payload starting at 404. The read at 404 + 2992
// ends exactly at 3404 and passes; one byte later it ends at 3405 and fails. For the wrapping
// case, 2^64 - 16 + 3000 comes out as 2984, which lies inside the stream, so comparing the end
// alone would accept it.
TEST(ConstExtentData, CopiesOnlyBytesThatAreThere) {
  GraphWriter w;
  std::string payload(3000, '\0');
  // Neighbouring bytes differ, and the pattern repeats after 256 bytes, so a copy that is off by a
  // few bytes fails the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
  w.word(0).block(payload);
  Reader r(w.bytes(), nullptr);
  r.d.stream_base = 400;
  std::string out(payload.size(), '\0');
  EXPECT_TRUE(r.d.extract_const_extent_data(404, 3000, out.data(), nullptr));
  EXPECT_EQ(out, payload);
  char small[8];
  EXPECT_TRUE(r.d.extract_const_extent_data(404 + 2992, 8, small, nullptr));
  EXPECT_EQ(std::memcmp(small, payload.data() + 2992, 8), 0);
  EXPECT_FALSE(r.d.extract_const_extent_data(404 + 2993, 8, small, nullptr));
  EXPECT_FALSE(r.d.extract_const_extent_data(399, 1, small, nullptr));
  EXPECT_FALSE(r.d.extract_const_extent_data(0xFFFFFFFFFFFFFFF0ull, 8, small, nullptr));
  // An offset whose end wraps past 2^64 back into the buffer.
  EXPECT_FALSE(r.d.extract_const_extent_data(0xFFFFFFFFFFFFFFF0ull, 3000, out.data(), nullptr));

  // The same bounds hold for a caller's buffer of 108 bytes: 100 + 8 just fits and 101 + 8 does
  // not. The last offset plus 2 wraps round to 1, which must not pass for a small end.
  uint64_t base = address_of(payload.data());
  EXPECT_TRUE(r.d.extract_const_extent_data(100, 8, small, base, 108));
  EXPECT_EQ(std::memcmp(small, payload.data() + 100, 8), 0);
  EXPECT_FALSE(r.d.extract_const_extent_data(101, 8, small, base, 108));
  EXPECT_FALSE(r.d.extract_const_extent_data(0xFFFFFFFFFFFFFFFFull, 2, small, base, 108));
}

}  // namespace
}  // namespace aux_records_test

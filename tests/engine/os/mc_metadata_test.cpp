// The multi-core metadata reader.
#include "engine/os/mc_metadata.h"

#include <gtest/gtest.h>

#include "engine/serial/deserializer.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace mc_metadata_test {
namespace {

using namespace trisk;
using Entry = zp_test::GraphWriter::McMetaEntry;

// Each entry is a kind letter followed by its words. The 0x1FF in the S entry is wider than the
// byte it is read into, and O appears twice so that counting has something to find.
const std::vector<Entry> kAllKinds = {
    {'M', {0, 2, 0x11}},          {'S', {1, 2, 0x1FF, 8192, 64}}, {'D', {1, 5, 3}},
    {'O', {7, 8}},                {'B', {9, 10}},                 {'O', {11, 12}},
};

// A count other than -1 is announced in the stream instead of the real number of entries.
zp_test::GraphWriter stream(const std::vector<Entry>& e, int count = -1) {
  zp_test::GraphWriter w;
  w.mc_metadata(e, count);
  return w;
}

TEST(McMetadata, ReadsEveryKindIntoItsAlternative) {
  auto w = stream(kAllKinds);
  McEntryList list;
  ASSERT_EQ(mc_metadata_load(list, w.data(), w.size()), 0);
  ASSERT_EQ(list.size(), 6u);
  // The kind decides the variant's alternative: M gives index 0 and O gives index 3.
  ASSERT_EQ(list[0].index(), 0u);
  EXPECT_EQ(std::get<MasterEntry>(list[0]).mcid, 2u);
  EXPECT_EQ(std::get<MasterEntry>(list[0]).pm, 0x11u);
  const auto& s = std::get<SlaveEntry>(list[1]);
  EXPECT_EQ(s.core_id, 1u);
  // 0x1FF is cut to 0xFF when it is stored.
  EXPECT_EQ(s.flag, 0xFF) << "the low byte of its word";
  EXPECT_EQ(s.size, 8192u);
  EXPECT_EQ(s.offset, 64u);
  const auto& d = std::get<DoorbellEntry>(list[2]);
  EXPECT_EQ(d.doorbell, 5u);
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(list[3].index(), 3u);
  EXPECT_EQ(std::get<SharedBufEntry>(list[4]).b, 10u);
  EXPECT_EQ(mc_metadata_count_kind3(list), 2u);
}

TEST(McMetadata, NoEntriesGiveAnEmptyList) {
  auto w = stream({});
  // The list starts with an entry in it, so an empty result proves that loading clears what was
  // there before.
  McEntryList list{MasterEntry{1, 1, 1}};
  EXPECT_EQ(mc_metadata_load(list, w.data(), w.size()), 0);
  EXPECT_TRUE(list.empty());
}

TEST(McMetadata, BadTokensAndKindsEndReadingWith95AndAnEmptyList) {
  struct Case {
    const char* what;
    std::function<void(zp_test::GraphWriter&)> edit;
    const char* message;
  } cases[] = {
      {"start token", [](zp_test::GraphWriter& w) { w.set_word(0, 0x12340002); },
       "mc_metadata:68::ERROR:bad starting token for multi-core metadata:  0x12340002"},
      {"ID token", [](zp_test::GraphWriter& w) { w.set_word(5, 0xA798ED53); },
       "mc_metadata:79::ERROR:bad ID token for multi-core metadata:  0xa798ed53"},
      {"kind 88", [](zp_test::GraphWriter& w) { w.set_word(5, 0xA798EC58); },
       "mc_metadata:112::ERROR:unknown metadata config tag: 88"},
  };
  // Word 0 is the start token, words 1 to 4 are the M entry and word 5 is the header of the S
  // entry. The two edits of word 5 therefore fail after a good entry has been read, and the list
  // must still come back empty. 0xA798EC58 passes the ID check and fails on its low byte, 0x58 =
  // 88.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = stream({{'M', {0, 1, 2}}, {'S', {0, 1, 0, 4, 0}}});
    c.edit(w);
    zp_test::LogCapture cap;
    McEntryList list;
    EXPECT_EQ(mc_metadata_load(list, w.data(), w.size()), 95);
    EXPECT_TRUE(cap.contains(c.message));
    EXPECT_TRUE(list.empty());
  }
}

// The lengths run through every byte count below the full size, so cuts in the middle of a word
// are covered as well as cuts between entries.
TEST(McMetadata, EveryTruncationIsRefusedWithoutReadingPastTheBuffer) {
  auto w = stream(kAllKinds);
  for (size_t len = 0; len < w.size(); ++len) {
    SCOPED_TRACE(len);
    // The copy owns exactly len bytes, so a memory checker can notice a read beyond them, which
    // would go unseen in the full stream.
    std::vector<uint8_t> cut(w.bytes().begin(), w.bytes().begin() + len);  // exactly len bytes
    zp_test::LogCapture cap;
    McEntryList list;
    EXPECT_EQ(mc_metadata_load(list, cut.data(), static_cast<uint32_t>(len)), 95);
    EXPECT_TRUE(list.empty());
  }
  McEntryList list;
  zp_test::LogCapture cap;
  EXPECT_EQ(mc_metadata_load(list, nullptr, 0), 95);
}

// The announced count is not believed: reading ends with an error when the bytes run out, and the
// one good entry is discarded.
TEST(McMetadata, MoreEntriesAnnouncedThanPresentIsRefused) {
  auto w = stream({{'O', {1, 2}}}, 0xFFFF);
  zp_test::LogCapture cap;
  McEntryList list;
  EXPECT_EQ(mc_metadata_load(list, w.data(), w.size()), 95);
  EXPECT_TRUE(cap.contains("mc_metadata:118::ERROR:multi-core metadata ends inside an entry"));
  EXPECT_TRUE(list.empty());
}

TEST(McMetadata, ReadsThroughTheGraphCursor) {
  auto w = stream(kAllKinds);
  // A marker word right after the metadata shows where the cursor stands once reading is done.
  w.word(0xDEADBEEF);
  trisk::Deserializer d(w.data(), w.size(), nullptr);
  McEntryList list;
  ASSERT_EQ(mc_metadata_read(d, list), 0);
  EXPECT_EQ(list.size(), 6u);
  EXPECT_EQ(d.deserialize_uint32(), 0xDEADBEEFu) << "the cursor stops after the metadata";

  auto cut = stream(kAllKinds);
  zp_test::LogCapture cap;
  // Four bytes less cuts off the last word of the last entry. The list still holds the six entries
  // of the first read, and the failed read has to empty it.
  trisk::Deserializer short_d(cut.data(), cut.size() - 4, nullptr);
  EXPECT_EQ(mc_metadata_read(short_d, list), 95);
  EXPECT_TRUE(list.empty());
}

TEST(McMetadata, FindsTheMetadataRecordOfABarrel) {
  auto meta = stream(kAllKinds);
  // A barrel with a content table listing kind 5 and the metadata kind, each
  // record in 16-byte units right behind the table.
  const uint32_t meta_units = static_cast<uint32_t>((meta.size() + 15) / 16);
  std::vector<uint32_t> b = {0x3790FA5Cu, 0, 0x6354u << 16 | 9, 1, 1, 5, 1, 0xFFFFF0, meta_units, 0, 0};
  while (b.size() % 4) b.push_back(0);
  // The table's 11 words were padded to 12, so the first record starts at unit 12 / 4 = 3.
  b[4] = static_cast<uint32_t>(b.size() / 4);
  // Four words make one 16-byte unit, the size the table gives for this record. It lies in front
  // of the metadata, so the search has to step over it to reach the right address.
  b.resize(b.size() + 4, 0x55);  // the kind-5 record
  const size_t at = b.size();
  b.resize(at + 4 * meta_units, 0);
  std::memcpy(&b[at], meta.data(), meta.size());
  // The total length in words can be filled in only after both records have been appended.
  b[1] = static_cast<uint32_t>(b.size());
  const void* found = nullptr;
  const uint32_t size = mc_metadata_find_config(b.data(), static_cast<uint32_t>(4 * b.size()), &found);
  // The size is that of the record in whole units, padding included, so the load below also shows
  // that zero bytes after the last entry do no harm.
  EXPECT_EQ(size, 16 * meta_units);
  ASSERT_EQ(found, &b[at]);
  McEntryList list;
  EXPECT_EQ(mc_metadata_load(list, found, size), 0);
  EXPECT_EQ(list.size(), 6u);
  // 16 bytes end inside the content table. The search then returns 0 and also resets found, which
  // still held the earlier address.
  EXPECT_EQ(mc_metadata_find_config(b.data(), 16, &found), 0u);
  EXPECT_EQ(found, nullptr);
}

}  // namespace
}  // namespace mc_metadata_test

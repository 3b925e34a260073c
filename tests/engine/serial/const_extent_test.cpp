/*
 * Checks how a const extent descriptor is validated and how its packed records turn into byte
 * offsets and sizes. Word lists are built by the test writer, some are then damaged by hand, and a
 * ConstExtentDesc is made from them. validate() has to run first, since the accessors give zeroed
 * results for a descriptor that failed it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/serial/const_extent.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace const_extent_test {
namespace {

using zp_test::CeDescriptor;
using zp_test::CeExtent;
using zp_test::CeMempool;

std::vector<uint32_t> words_of(std::vector<CeExtent> extents, std::vector<CeMempool> mempools) {
  CeDescriptor d;
  d.extents = std::move(extents);
  d.mempools = std::move(mempools);
  return zp_test::const_extent_words(d);
}

// A mempool's extent id must lie between the id before it (1 for the first) and the extent count
// E. With ids 2, 1 and E = 2, the second mempool may only be in [2, 2], so 1 is refused. Repeats
// such as 1, 1, 2 are fine.
TEST(ConstExtentDesc, ValidationCases) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool valid;
    const char* log;
  };
  std::vector<uint32_t> good = words_of({{3, 0, 1, 2}, {4, 0, 8, 1}}, {{1, 1, 0, 1}, {2, 1, 1, 1}, {3, 2, 0, 1}});
  std::vector<uint32_t> bad_magic = good;
  bad_magic[0] ^= 1;
  std::vector<uint32_t> no_header = good;
  // Word 1 has the number of header records in its top byte and the length in 64-byte units below
  // it. This clears the count and keeps the length.
  no_header[1] &= 0xFFFFFFu;
  std::vector<uint32_t> short_length = good;
  short_length[1] = (1u << 24) | 1u;  // 16 words cannot hold 4 + 8 + 12
  std::vector<uint32_t> cut = good;
  // Keeps the header and the two extents, 4 + 8 words, while the header still announces three
  // mempools.
  cut.resize(12);
  std::vector<Case> cases = {
      {"extent ids 1, 1, 2 for E = 2", good, true, nullptr},
      {"E = 0, M = 0", words_of({}, {}), true, nullptr},
      {"fewer than 4 words", {0x71C43C9Bu, 1u << 24, 0}, false, "CEDesc bad format"},
      {"bad magic", bad_magic, false, "CEDesc bad format"},
      {"no header record", no_header, false, "CEDesc bad sizes"},
      {"E = 2, M = 0", words_of({{0, 0, 0, 1}, {0, 0, 1, 1}}, {}), false, "CEDesc bad sizes"},
      {"records beyond L", short_length, false, "CEDesc bad sizes"},
      {"records beyond the words", cut, false, "CEDesc bad sizes"},
      {"extent ids 2, 1", words_of({{0, 0, 0, 1}, {0, 0, 1, 1}}, {{1, 2, 0, 1}, {2, 1, 0, 1}}), false,
       "CEDesc: bad mempool[2].extent_id = 1. Expected [2, 2]"},
      {"extent id 0", words_of({{0, 0, 0, 1}}, {{1, 0, 0, 1}}), false,
       "CEDesc: bad mempool[1].extent_id = 0. Expected [1, 1]"},
      {"extent id beyond E", words_of({{0, 0, 0, 1}}, {{1, 2, 0, 1}}), false,
       "CEDesc: bad mempool[1].extent_id = 2. Expected [1, 1]"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    zp_test::LogCapture log;
    trisk::ConstExtentDesc d(c.words);
    EXPECT_EQ(d.validate(), c.valid);
    EXPECT_EQ(d.valid(), c.valid);
    if (c.valid) {
      // The low 24 bits of word 1 times 64; a rejected descriptor reports 0 instead, whatever its
      // length field says.
      EXPECT_EQ(d.total_bytes(), (c.words[1] & 0xFFFFFFu) * 64);
      EXPECT_TRUE(log.messages().empty());
    } else {
      EXPECT_EQ(d.total_bytes(), 0u);
      EXPECT_TRUE(log.contains(std::string("::ERROR:") + c.log));
    }
  }
}

// Two header records move the extents four words further on, so the header count must be honoured.
// Extents and mempools are numbered from 1, and numbers outside the range give zeroes. The
// alignment byte is a power of two, 5 giving 32, but it is capped at 20, so 25 gives 1 << 20.
TEST(ConstExtentDesc, ExtentsAndMempoolsInBytes) {
  CeDescriptor desc;
  desc.header_records = 2;
  desc.extents = {{5, 0x20, 10, 20}, {25, 0x10, 100, 3}};
  desc.mempools = {{0x123456, 1, 2, 4}, {7, 2, 1, 1}};
  trisk::ConstExtentDesc d(zp_test::const_extent_words(desc));
  ASSERT_TRUE(d.validate());
  trisk::ConstExtent e1 = d.extent(1);
  EXPECT_EQ(e1.flags, 0x20u);
  EXPECT_EQ(e1.alignment, 32u);
  EXPECT_EQ(e1.offset, 640u);
  EXPECT_EQ(e1.size, 1280u);
  trisk::ConstExtent e2 = d.extent(2);
  EXPECT_EQ(e2.alignment, 1u << 20);  // alignment byte 25
  EXPECT_EQ(e2.flags, 0x10u);
  trisk::ConstExtent none = d.extent(3);
  EXPECT_EQ(none.size, 0u);
  EXPECT_EQ(d.extent(0).offset, 0u);

  trisk::ConstExtentMempool m1 = d.mempool(1, 0);
  EXPECT_EQ(m1.pool_id, 0x123456u);
  EXPECT_EQ(m1.extent_id, 1u);
  EXPECT_EQ(m1.offset, 128u);
  EXPECT_EQ(m1.size, 256u);
  // The second argument adds the extent's own offset: 2 * 64 within extent 1, which starts at 10 *
  // 64, gives 768.
  EXPECT_EQ(d.mempool(1, 1).offset, 128u + 640u);  // relative to the weight buffer
  EXPECT_EQ(d.mempool(2, 1).offset, 64u + 6400u);
  EXPECT_EQ(d.mempool(3, 1).pool_id, 0u);
  EXPECT_EQ(d.mempool(0, 0).size, 0u);
}

TEST(ConstExtentDesc, AnInvalidDescriptorHasNoExtents) {
  zp_test::LogCapture log;
  trisk::ConstExtentDesc d({1, 2, 3, 4});
  EXPECT_FALSE(d.validate());
  EXPECT_EQ(d.extent(1).size, 0u);
  EXPECT_EQ(d.mempool(1, 1).size, 0u);
}

}  // namespace
}  // namespace const_extent_test

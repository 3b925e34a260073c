// The serialized-graph header read through the graph engine's own cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/os/pickle_header.h"
#include "engine/serial/deserializer.h"
#include "tests/support/log_capture.h"

namespace barrel_header_cursor_test {
namespace {

std::vector<uint32_t> header_words() {
  // L = 16: identity (2 words), size (7), version "v2.1" (2), three words skipped.
  std::vector<uint32_t> w = {kPickleMagic, 1u << 16 | 16, kPickleIdentityTag << 16 | 2, 0,
                             kPickleSizeTag << 16 | 7, 0x10, 0x20, 3, 4, 5, 0x60,
                             kPickleVersionTag << 16 | 2, 0, 0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A,
                             0xDEADBEEFu};  // the stream goes on after the header
  std::memcpy(&w[12], "v2.1", 4);
  return w;
}

TEST(PickleHeaderCursor, ReadsThroughTheGraphCursorAndLeavesItAfterTheHeader) {
  std::vector<uint32_t> w = header_words();
  trisk::Deserializer d(reinterpret_cast<const char*>(w.data()), 4 * w.size(), nullptr);
  PickleHeader h;
  ASSERT_EQ(read_pickle_header(d, h), 0);
  EXPECT_EQ(h.content_type, 1u);
  EXPECT_EQ(h.const_extent_pos, 0x10u);
  EXPECT_EQ(h.vtcm_size_256, 0x20u);
  EXPECT_EQ(h.crate_size_16, 0x60u);
  EXPECT_STREQ(h.version, "v2.1");
  EXPECT_EQ(d.deserialize_uint32(), 0xDEADBEEFu);
}

TEST(PickleHeaderCursor, StreamEndingInsideTheHeaderIsABadHeader) {
  std::vector<uint32_t> w = header_words();
  zp_test::LogCapture cap;  // the cursor logs its over-read
  trisk::Deserializer d(reinterpret_cast<const char*>(w.data()), 4 * 10, nullptr);
  PickleHeader h;
  EXPECT_EQ(read_pickle_header(d, h), -1);
}

}  // namespace
}  // namespace barrel_header_cursor_test

/*
 * Sends memory messages 43 to 46 through TransportDspCallBack and checks the status, the reply
 * bytes and the log lines. The fixture installs a provider start function that returns a non-null
 * address, because the dispatcher refuses messages without one. Expected values come from the same
 * process: the faked heap figure, the mapped byte count and the mapping calls the tests make
 * themselves. Reply buffers start as 0xEE, so a byte that was not written can be told from a zero.
 */
#include "backend/transport/memory_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <vector>

#include "backend/transport/message_dispatch.h"
#include "backend/transport/shared_memory.h"
#include "platform/sedu_mem.h"
#include "platform/test_sedu_mem.h"
#include "platform/zapcall.h"
#include "tests/support/flat_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace memory_messages_test {
namespace {

using zp_test::FlatWriter;

uint8_t g_bundle[128];
void* start() { return g_bundle; }

class MemoryMessages : public testing::Test {
 protected:
  void SetUp() override { setProviderStart(&start); }
  // The provider start and the faked heap state are global and would otherwise carry over into the
  // next test.
  void TearDown() override {
    setProviderStart(nullptr);
    zp_platform::sedu_mem_heap_stats_reset();
  }
  static uint64_t send(const std::vector<uint8_t>& msg, std::vector<uint8_t>* out) {
    // An absent or an empty out both become a null pointer with length 0, since data() of an empty
    // vector need not be null.
    return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0,
                                out && !out->empty() ? out->data() : nullptr,
                                out ? static_cast<uint32_t>(out->size()) : 0);
  }
  // Reads the first eight reply bytes, so out must hold at least eight.
  static uint64_t field(const std::vector<uint8_t>& out) {
    uint64_t v;
    std::memcpy(&v, out.data(), 8);
    return v;
  }
};

TEST_F(MemoryMessages, UsageIsTheHeapPlusTheLowerHalfMappings) {
  zp_platform::sedu_mem_fix_heap_used(1000);
  std::vector<uint8_t> out(8, 0xEE);
  ASSERT_EQ(send(FlatWriter(43).bytes(), &out), 0u);
  // The first reply serves as the baseline, so mappings that already exist do not disturb the
  // differences checked below.
  const uint64_t base = field(out);
  EXPECT_EQ(base, 1000 + getMappedSharedMemoryBytes());

  int32_t fd = -1;
  void* host = nullptr;
  ASSERT_EQ(zapcall_shared_alloc(4096, &fd, &host), 0u);
  uint64_t slot = 0;
  // Operation 1 adds the 4096 bytes to the mapped total and operation 3 below takes them off
  // again, so the reply goes from base to base + 4096 and back.
  ASSERT_EQ(sharedMemoryMod(1, fd, 4096, 0, {&slot}, false), 0);
  ASSERT_EQ(send(FlatWriter(43).bytes(), &out), 0u);
  EXPECT_EQ(field(out), base + 4096);
  ASSERT_EQ(sharedMemoryMod(3, fd, 4096, 0, {&slot}, false), 0);
  ASSERT_EQ(send(FlatWriter(43).bytes(), &out), 0u);
  EXPECT_EQ(field(out), base);
  zapcall_shared_free(fd);
}

TEST_F(MemoryMessages, AFailingHeapQueryCountsNothing) {
  zp_platform::sedu_mem_fail_heap_stats(true);
  zp_test::OrmandLogCapture log(5);
  std::vector<uint8_t> out(16, 0xEE);
  // The failed query does not fail the message: the status is 0 and the reply holds the mapped
  // bytes alone.
  ASSERT_EQ(send(FlatWriter(43).bytes(), &out), 0u);
  EXPECT_EQ(field(out), getMappedSharedMemoryBytes());
  // The reply is eight bytes long even when the buffer has room for sixteen.
  EXPECT_EQ(out[8], 0xEE);
  EXPECT_TRUE(log.contains(" <E> Memory profiling pre prepare failed\n"));
  EXPECT_EQ(getDspHeapUsage(), 0u);
}

TEST_F(MemoryMessages, RepliesThatDoNotFitAre1002) {
  struct Case {
    uint32_t type;
    size_t outLen;
    const char* line;
  };
  const Case cases[] = {{43, 0, " <E> Failed to write DSP heap usage\n"},
                        {43, 7, " <E> Failed to write DSP heap usage\n"},
                        {46, 0, " <E> Failed to write physical addr to bufferOut\n"},
                        {46, 4, " <E> Failed to write physical addr to bufferOut\n"}};
  for (const Case& c : cases) {
    zp_test::OrmandLogCapture log(5);
    std::vector<uint8_t> out(c.outLen, 0xEE);
    FlatWriter msg(c.type);
    // Type 46 needs its fd to get past the read, so that the reply is what fails and not the
    // request.
    if (c.type == 46) msg.i32(3);
    EXPECT_EQ(send(msg.bytes(), &out), 1002u) << c.type << " " << c.outLen;
    auto texts = log.texts();
    auto line = std::find(texts.begin(), texts.end(), c.line);
    ASSERT_NE(line, texts.end()) << c.type;
    if (c.outLen > 0) {
      // After the buffer's own overflow line.
      ASSERT_NE(line, texts.begin());
      EXPECT_NE(std::prev(line)->find("BinaryBuffer Overflow occurred!"), std::string::npos);
    }
    // A reply that does not fit is not written in part, not even the 7 or 4 bytes there is room
    // for.
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
  }
}

TEST_F(MemoryMessages, MemoryCheckMarkersAreNotSupported) {
  std::vector<uint8_t> out(8, 0xEE);
  EXPECT_EQ(send(FlatWriter(44).bytes(), &out), 1000u);
  EXPECT_EQ(field(out), 0xEEEEEEEEEEEEEEEEull);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(FlatWriter(45).bytes(), &out), 1004u);
  EXPECT_TRUE(log.contains(" <E> Failed to read Tavrik handle\n"));
  EXPECT_EQ(send(FlatWriter(45).u16(7).bytes(), &out), 1000u);
  EXPECT_TRUE(log.contains(" <V> RPC FlatDataType_t::FLAT_DATA_TYPE_END_TAVRIK_MARKER exits with 1000\n"));
  // Non-default values, so that the checks show both members being overwritten.
  MemoryCheckMarkerResult r{5, 9};
  startMemoryCheckMarker(r);
  EXPECT_EQ(r.status, 1000u);
  EXPECT_EQ(r.handle, 0u);
}

TEST_F(MemoryMessages, PhysicalAddressOfAnFdTakesAndGivesBackItsReference) {
  int32_t fd = -1;
  void* host = nullptr;
  ASSERT_EQ(zapcall_shared_alloc(4096, &fd, &host), 0u);
  uint64_t expected = 0;
  ASSERT_EQ(Sedu_mmap_get(fd, nullptr, &expected), 0);  // held across the messages
  ASSERT_NE(expected, 0u);
  std::vector<uint8_t> out(8, 0xEE);
  ASSERT_EQ(send(FlatWriter(46).i32(fd).bytes(), &out), 0u);
  EXPECT_EQ(field(out), expected);
  // The one reference left is the test's own; the message has dropped the one it took.
  EXPECT_EQ(zp_platform::sedu_mmap_references(fd), 1u);
  for (int32_t unknown : {-1, 0, 9999, INT32_MAX, INT32_MIN}) {
    // An unknown fd is answered with success and address 0. The buffer still holds the previous
    // address at first, so the zero must have been written.
    ASSERT_EQ(send(FlatWriter(46).i32(unknown).bytes(), &out), 0u) << unknown;
    EXPECT_EQ(field(out), 0u) << unknown;
  }
  EXPECT_EQ(zp_platform::sedu_mmap_references(fd), 1u);
  ASSERT_EQ(Sedu_mmap_put(fd), 0);
  zapcall_shared_free(fd);

  zp_test::OrmandLogCapture log(5);
  std::vector<uint8_t> cut = FlatWriter(46).bytes();
  cut.insert(cut.end(), {1, 0, 0, 0});  // 4 payload bytes: the padded field does not fit
  EXPECT_EQ(send(cut, &out), 1004u);
  EXPECT_EQ(send(FlatWriter(46).bytes(), &out), 1004u);
  EXPECT_EQ(log.count(" <E> Failed to read fd from buffer in\n"), 2u);
}

}  // namespace
}  // namespace memory_messages_test

// The multi-core synchronisation meta ops' payloads and execute bodies.
#include "engine/os/mc_sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/os/vtcm_req.h"
#include "platform/fenro_mem.h"
#include "platform/test_mem.h"
#include "platform/test_crm.h"
#include "tests/engine/os/stress_util.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace mc_sync_test {
namespace {

using namespace trisk;

// A payload as the serialized graph holds it: the length word, then the words.
struct Payload {
  zp_test::GraphWriter w;
  // A length of -1 keeps the byte count the writer stored; any other value replaces it while the
  // words stay, so a test can announce fewer bytes than it wrote.
  explicit Payload(const std::vector<uint32_t>& words, int length = -1) {
    w.counted_block(words.data(), 4 * words.size());
    if (length >= 0) w.set_word(0, static_cast<uint32_t>(length));
  }
  const uint32_t* data() const { return reinterpret_cast<const uint32_t*>(w.data()); }
};

// A group header. (As the first header, block 1 with one pair would read as the
// whole-cache marker 1; the cases below name other blocks first.)
uint32_t group(uint32_t block, uint32_t pairs) { return (pairs - 1) << 24 | block; }

class McSyncTest : public ::testing::Test {
 protected:
  // The device's L2TCM, two cores' doorbell areas of it.
  uint32_t* l2tcm = static_cast<uint32_t*>(zp_platform::crm_l2tcm_base());
  static constexpr uint32_t kL2tcmUsed = 2 * kMcDoorbellAreaBytes;
  alignas(128) uint32_t mailbox0[kMcDoorbellsPerCore] = {};
  alignas(128) uint8_t data_a[256] = {};
  alignas(128) uint8_t data_b[512] = {};
  // Groups number the blocks from 1, so block n is blocks[n - 1]: block 1 has 256 bytes, block 2
  // has a size but no address, and block 3 has 512 bytes.
  McMemBlock blocks[3] = {{0, data_a, sizeof data_a}, {3, nullptr, 4096}, {15, data_b, sizeof data_b}};
  McBlockTable table{blocks, 3};
  McData mc;

  // The core under test is core 1 of 2, so its own doorbells begin at word 128, while its posts go
  // to mailbox0.
  void SetUp() override {
    zp_platform::crm_reset();  // a zeroed L2TCM
    mc.core_id = 1;
    mc.num_cores = 2;
    mc.set_l2tcm(l2tcm, kL2tcmUsed);
    mc.set_mcid_ptr(0, reinterpret_cast<uintptr_t>(mailbox0), sizeof mailbox0);
    zp_platform::cache_stats_reset();
  }
  void TearDown() override { zp_platform::crm_reset(); }
  uint32_t* own(uint32_t i) { return &l2tcm[kMcDoorbellsPerCore + i]; }
};

// The payload is the value 3, doorbell 6, then groups of offset and size pairs, ended by a 0
// header. Two pairs in block 1 and one in block 3 make three cache calls, the last one for 8 bytes
// at data_b + 8.
TEST_F(McSyncTest, PostCleansTheListedRangesThenPostsTheValue) {
  Payload p({3, 6, group(1, 2), 0, 64, 128, 32, group(3, 1), 8, 8, 0});
  EXPECT_EQ(mc_sync_post(mc, p.data(), table), 0);
  EXPECT_EQ(mailbox0[6], 3u);
  const auto s = zp_platform::cache_stats();
  EXPECT_EQ(s.calls, 3u);
  EXPECT_FALSE(s.last.physical);
  EXPECT_EQ(s.last.addr, reinterpret_cast<uintptr_t>(data_b + 8));
  EXPECT_EQ(s.last.size, 8u);
  EXPECT_EQ(s.last.op, FENRO_CACHE_CLEAN_INVALIDATE);
}

TEST_F(McSyncTest, PostOfZeroMaintainsTheCachesButRingsNothing) {
  Payload p({0, 6, group(3, 1), 0, 16, 0});
  EXPECT_EQ(mc_sync_post(mc, p.data(), table), 0);
  EXPECT_EQ(mailbox0[6], 0u);
  EXPECT_EQ(zp_platform::cache_stats().calls, 1u);
}

TEST_F(McSyncTest, FirstHeaderOneCleansTheWholeCache) {
  // The third word is the marker 1, so no pairs and no closing 0 follow it, and the one cache call
  // covers no particular block.
  Payload p({1, 2, 1});
  EXPECT_EQ(mc_sync_post(mc, p.data(), table), 0);
  const auto s = zp_platform::cache_stats();
  EXPECT_EQ(s.calls, 1u);
  EXPECT_TRUE(s.last.physical);
  EXPECT_EQ(mailbox0[2], 1u);
}

TEST_F(McSyncTest, BlocksWithoutAnAddressAreNotMaintained) {
  // The range fits the 4096 bytes of block 2, so the payload is valid and the call succeeds; there
  // is just no memory to maintain.
  Payload p({0, 0, group(2, 1), 0, 4096, 0});
  EXPECT_EQ(mc_sync_post(mc, p.data(), table), 0);
  EXPECT_EQ(zp_platform::cache_stats().calls, 0u);
}

TEST_F(McSyncTest, WaitReturnsOnceEveryDoorbellReachedItsValue) {
  *own(1) = 2;
  *own(4) = 5;
  // The doorbells come as value and index pairs, 2 on doorbell 1 and 5 on doorbell 4, ended by a
  // 0. The cache list follows and is worked through once the waits are over.
  Payload p({2, 1, 5, 4, 0, group(3, 1), 0, 512, 0});
  EXPECT_EQ(mc_sync_wait(mc, p.data(), nullptr, table), 0);
  EXPECT_EQ(zp_platform::cache_stats().calls, 1u);
}

TEST_F(McSyncTest, WaitReleasedByAnotherCoresPost) {
  McData other;
  other.core_id = 0;
  other.num_cores = 2;
  other.set_l2tcm(l2tcm, kL2tcmUsed);
  // The other core's mailbox for mcid 0 is this core's doorbell area.
  other.set_mcid_ptr(0, reinterpret_cast<uintptr_t>(own(0)), kMcDoorbellAreaBytes);
  zp_test::run_with_deadline("sync", 20, [&] {
    std::atomic<int> rc{1};
    // Value 1 on doorbell 9, then the 0 that ends the doorbells and the 0 that ends the empty
    // cache list.
    Payload wait({1, 9, 0, 0});
    std::thread t([&] { rc = mc_sync_wait(mc, wait.data(), nullptr, table); });
    Payload post({1, 9, 0});
    EXPECT_EQ(mc_sync_post(other, post.data(), table), 0);
    t.join();
    EXPECT_EQ(rc.load(), 0);
  });
}

// The abort of a multi-core wait is a failure of the op, not a success.
TEST_F(McSyncTest, AbortedWaitFailsAndSkipsItsCacheList) {
  uint32_t stop = kStopAbort;
  Payload p({1, 3, 0, group(3, 1), 0, 64, 0});
  // Doorbell 3 is still 0 and the abort bit is set, so the wait returns -1 before the cache list
  // is reached.
  EXPECT_EQ(mc_sync_wait(mc, p.data(), &stop, table), -1);
  EXPECT_EQ(zp_platform::cache_stats().calls, 0u);
}

// The length counts bytes; the payload is padded to whole words, and a last
// word that is only partly payload still belongs to it.
TEST_F(McSyncTest, APayloadLengthThatIsNoMultipleOfFourKeepsItsLastWord) {
  // Lengths 9 to 12 all round up to three words, so the closing 0 of the cache list stays in the
  // payload. The wait payload has one word more, hence length + 4.
  for (int length : {9, 10, 11, 12}) {
    SCOPED_TRACE(length);
    mailbox0[6] = 0;
    Payload post({3, 6, 0}, length);
    EXPECT_EQ(mc_sync_post(mc, post.data(), table), 0);
    EXPECT_EQ(mailbox0[6], 3u);
    *own(2) = 1;
    Payload wait({1, 2, 0, 0}, length + 4);
    EXPECT_EQ(mc_sync_wait(mc, wait.data(), nullptr, table), 0);
  }
  zp_test::LogCapture cap;
  Payload cut({3, 6, 0}, 8);
  EXPECT_EQ(mc_sync_post(mc, cut.data(), table), -1) << "8 bytes end before the cache list";
  EXPECT_TRUE(cap.contains("cache list without end"));
}

// A payload is checked as a whole before it takes effect. In "range past its block", 200 + 57 =
// 257 exceeds the 256 bytes of block 1. In the wrapping case 0xFFFFFFF0 + 0x20 comes to 0x10 in 32
// bits, which would look as if it fitted.
TEST_F(McSyncTest, MalformedPayloadsFailBeforeAnythingIsDone) {
  struct Case {
    const char* what;
    bool post;
    std::vector<uint32_t> words;
    int length;  // -1: as the words
  } cases[] = {
      {"post without its two words", true, {5}, -1},
      {"post list without end", true, {5, 1, group(3, 1), 0, 8}, -1},
      {"length cuts the list", true, {5, 1, group(3, 1), 0, 8, 0}, 16},
      {"block 0", true, {5, 1, group(0, 2), 0, 8, 0, 8, 0}, -1},
      {"block past the table", true, {5, 1, group(4, 1), 0, 8, 0}, -1},
      {"pairs past the payload", true, {5, 1, group(3, 3), 0, 8, 0}, -1},
      {"range past its block", true, {5, 1, group(1, 2), 0, 8, 200, 57, 0}, -1},
      {"range wrapping 32 bits", true, {5, 1, group(3, 1), 0xFFFFFFF0u, 0x20, 0}, -1},
      {"second group bad", true, {5, 1, group(3, 1), 0, 8, group(9, 1), 0, 8, 0}, -1},
      {"post doorbell 128", true, {5, 128, 0}, -1},
      {"wait doorbell 128", false, {1, 128, 0, 0}, -1},
      {"wait list without end", false, {1, 2, 3, 4}, -1},
      {"wait value without index", false, {1}, -1},
      {"wait with a bad cache list", false, {1, 2, 0, group(5, 1), 0, 1, 0}, -1},
      {"no payload words", false, {}, -1},
  };
  *own(2) = 1;  // the wait cases would pass their doorbells
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zp_platform::cache_stats_reset();
    Payload p(c.words, c.length);
    zp_test::LogCapture cap;
    const int rc = c.post ? mc_sync_post(mc, p.data(), table) : mc_sync_wait(mc, p.data(), nullptr, table);
    EXPECT_EQ(rc, -1);
    // In "second group bad" the first group is valid, so a count of 0 shows that no range is
    // maintained until the entire list has been accepted.
    EXPECT_EQ(zp_platform::cache_stats().calls, 0u);
    for (uint32_t w : mailbox0) EXPECT_EQ(w, 0u);
    EXPECT_FALSE(cap.messages().empty());
  }
  zp_test::LogCapture cap;
  EXPECT_EQ(mc_sync_post(mc, nullptr, table), -1);
  // This core never had an address registered for mcid 0, so even a well-formed payload has
  // nowhere to post.
  McData no_mailbox;
  Payload p({5, 1, 0});
  EXPECT_EQ(mc_sync_post(no_mailbox, p.data(), table), -1) << "nothing registered for mcid 0";
}

}  // namespace
}  // namespace mc_sync_test

// One core's multi-core state: mcid addresses and doorbells between cores.
#include "engine/os/mc_data.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/os/vtcm_req.h"
#include "os_api.h"
#include "platform/test_dma.h"
#include "platform/test_crm.h"
#include "tests/engine/os/stress_util.h"
#include "tests/support/log_capture.h"

namespace mc_data_test {
namespace {

using trisk::McData;

TEST(McData, McidTableGrowsOnDemandAndChecksItsIndex) {
  McData mc;
  // Setting index 5 in an empty table grows it to six entries, and the five below it are filled
  // with 0.
  mc.set_mcid_ptr(5, 0x123456789ull);
  ASSERT_EQ(mc.mcid_addrs.size(), 6u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(mc.mcid_addrs[i], 0u);
  EXPECT_EQ(mc.get_mcid_addr(5), 0x23456789u) << "the low 32 bits";
  EXPECT_EQ(mc.get_mcid_addr64(5), 0x123456789ull);
  zp_test::LogCapture cap;
  // Index 6 is one past the last entry. The lookup logs an error and returns 0, the same value an
  // entry that was never set gives.
  EXPECT_EQ(mc.get_mcid_addr(6), 0u);
  EXPECT_TRUE(cap.contains("mc_common:20::ERROR:Invalid MCID specified:  6, valid range: 0-6"));
  EXPECT_EQ(mc.get_mcid_addr64(100), 0u);
  EXPECT_TRUE(cap.contains("mc_common:30::ERROR:Invalid MCID specified:  100, valid range: 0-6"));
  // The index is checked against a fixed limit before the table grows; the message prints
  // 0xFFFFFFFF as a signed -1.
  mc.set_mcid_ptr(0xFFFFFFFFu, 1);
  EXPECT_EQ(mc.mcid_addrs.size(), 6u) << "an mcid from the metadata cannot grow the table without bound";
  EXPECT_TRUE(cap.contains("mc_common:39::ERROR:Invalid MCID specified:  -1, valid range: 0-4095"));
}

// Two simulated cores sharing one L2TCM: core c's doorbells at base + 512 c.
class McDoorbellTest : public ::testing::Test {
 protected:
  // The device's L2TCM, two cores' doorbell areas of it.
  uint32_t* l2tcm = static_cast<uint32_t*>(zp_platform::crm_l2tcm_base());
  static constexpr uint32_t kL2tcmUsed = 2 * trisk::kMcDoorbellAreaBytes;
  alignas(128) uint32_t mailbox0[trisk::kMcDoorbellsPerCore] = {};  // the region of mcid 0
  McData core[2];

  // Both cores get the same L2TCM base and length, and core_id alone decides which area is a
  // core's own. Both also share mailbox0 as the region of mcid 0.
  void SetUp() override {
    zp_platform::crm_reset();  // a zeroed L2TCM
    zp_test_dma_reset();
    for (uint32_t c = 0; c < 2; ++c) {
      core[c].core_id = c;
      core[c].num_cores = 2;
      core[c].set_l2tcm(l2tcm, kL2tcmUsed);
      core[c].set_mcid_ptr(0, reinterpret_cast<uintptr_t>(mailbox0), sizeof mailbox0);
    }
  }
  void TearDown() override {
    zp_test_dma_reset();
    zp_platform::crm_reset();
  }
};

// get_mbox_addr() looks in the core's own area, and get_doorbell() in that of the core it is
// given. Core 1's word 3 is word 128 + 3 = 131 of the L2TCM. Core 2's area would start at byte
// 1024, exactly where the usable length ends.
TEST_F(McDoorbellTest, EachCoreHasItsOwnDoorbellArea) {
  EXPECT_EQ(core[0].get_mbox_addr(0), &l2tcm[0]);
  EXPECT_EQ(core[1].get_mbox_addr(3), &l2tcm[128 + 3]);
  EXPECT_EQ(core[0].get_doorbell(1, 127), &l2tcm[255]);
  zp_test::LogCapture cap;
  EXPECT_EQ(core[1].get_mbox_addr(128), nullptr) << "128 doorbells per core";
  EXPECT_EQ(core[0].get_doorbell(2, 0), nullptr) << "the L2TCM holds two cores' areas";
  EXPECT_TRUE(cap.contains("mc_common:190::ERROR:core0: no doorbell 0 of core 2"));
  McData none;
  EXPECT_EQ(none.get_mbox_addr(0), nullptr) << "no L2TCM yet";
}

// Doorbell memory shorter than a whole area (a multi-VXU graph's own, sized
// to its highest doorbell + 1 words): the words it holds, and none past them.
TEST(McDoorbellLength, LookupsAreBoundedByTheMemorysLength) {
  // These 130 words are 520 bytes: the whole area of core 0 and the first two words of core 1's.
  std::vector<uint32_t> words(130, 0);
  struct Case {
    uint32_t bytes, core, index;
    bool found;
  };
  // A word counts only if all its bytes fit: word 3 covers bytes 12 to 15, so it is refused at 13
  // bytes and found at 16. Index 128 of core 0 is refused even at 520 bytes, because that word is
  // core 1's doorbell 0.
  const Case cases[] = {
      {12, 0, 0, true},   {12, 0, 2, true},    {12, 0, 3, false},  {13, 0, 3, false}, {16, 0, 3, true},
      {4, 0, 0, true},    {3, 0, 0, false},    {0, 0, 0, false},   {520, 1, 1, true}, {520, 1, 2, false},
      {520, 0, 127, true}, {520, 0, 128, false}, {512, 1, 0, false}, {16, 1, 0, false},
  };
  for (Case const& c : cases) {
    McData mc;
    zp_test::LogCapture quiet;
    mc.set_l2tcm(words.data(), c.bytes);
    // The address is formed only for the cases that find a word, since some of the others would
    // point beyond the vector.
    uint32_t* want = c.found ? words.data() + 128 * c.core + c.index : nullptr;
    EXPECT_EQ(mc.get_doorbell(c.core, c.index), want) << c.bytes << " bytes, core " << c.core << ", " << c.index;
  }
}

TEST_F(McDoorbellTest, DoorbellRungByDmaReleasesTheOtherCoresWait) {
  zp_test::run_with_deadline("doorbell", 20, [&] {
    // Starts at 1, a value that stands for neither success (0) nor abort (-1), so reading 1 means
    // the wait has not returned yet.
    std::atomic<int> rc{1};
    std::thread waiter([&] { rc = core[1].wait_doorbell(3, 2, nullptr); });
    trisk::DMA_Manager dma(nullptr);
    const uint32_t one = 1;
    trisk::dma_id_t id = core[0].ring_doorbell_dma(dma, 3, &one);
    // The transfer must be complete before the doorbell word is read.
    EXPECT_EQ(dma.wait_for(id), 0);
    EXPECT_EQ(l2tcm[128 + 3], 1u);
    EXPECT_EQ(l2tcm[3], 0u) << "not this core's own doorbell";
    EXPECT_EQ(rc.load(), 1) << "1 is below the value waited for";
    const uint32_t two = 2;
    id = core[0].ring_doorbell_dma(dma, 3, &two);
    EXPECT_EQ(dma.wait_for(id), 0);
    waiter.join();
    EXPECT_EQ(rc.load(), 0);
  });
}

// A return of 0 means that nothing was queued. With three cores the third area would start at word
// 256, beyond the L2TCM, and the whole ring is refused before core 1 gets its value.
TEST_F(McDoorbellTest, RingingNeedsAnotherCoreAndAGoodIndex) {
  trisk::DMA_Manager dma(nullptr);
  const uint32_t v = 9;
  zp_test::LogCapture cap;
  EXPECT_EQ(core[0].ring_doorbell_dma(dma, 128, &v), 0u);
  core[0].num_cores = 3;  // the third core's area lies outside the L2TCM
  EXPECT_EQ(core[0].ring_doorbell_dma(dma, 0, &v), 0u);
  EXPECT_EQ(dma.next, 0u) << "nothing was queued";
  EXPECT_EQ(l2tcm[128], 0u) << "not even for the core that exists";
  McData alone;
  alone.set_l2tcm(l2tcm, kL2tcmUsed);
  EXPECT_EQ(alone.ring_doorbell_dma(dma, 0, &v), 0u);
}

// Posting value n first waits until the core's own doorbell has reached n - 1. For value 1 that is
// 0, which the zeroed L2TCM already holds, so the first call returns at once; for value 3 the
// thread waits until the doorbell holds 2.
TEST_F(McDoorbellTest, CheckDoorbellWaitsForThePreviousStepThenPostsToTheMailboxAndItself) {
  zp_test::LogCapture cap(4);
  EXPECT_EQ(core[0].check_doorbell(7, 4, 1, nullptr), 0);
  EXPECT_EQ(mailbox0[4], 1u) << "the mailbox of mcid 0, whatever mcid the caller names";
  EXPECT_EQ(l2tcm[4], 1u);
  EXPECT_TRUE(cap.contains("mc_common:262:core0: mc_make_mbox_addr(..., mcid=7, index=4) = "));
  zp_test::run_with_deadline("check", 20, [&] {
    std::atomic<int> rc{1};
    std::thread t([&] { rc = core[1].check_doorbell(7, 5, 3, nullptr); });
    // The pause only gives the thread time to enter its wait. The check after it holds even if the
    // thread has not started, because rc is still 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(rc.load(), 1) << "waits for its own doorbell to reach 2";
    nn_os_store_u32(&l2tcm[128 + 5], 2u);
    t.join();
    EXPECT_EQ(rc.load(), 0);
  });
  EXPECT_EQ(mailbox0[5], 3u);
  EXPECT_EQ(l2tcm[128 + 5], 3u);
}

TEST_F(McDoorbellTest, CheckDoorbellRefusesWhatItCannotAddress) {
  zp_test::LogCapture cap;
  EXPECT_EQ(core[0].check_doorbell(0, 128, 1, nullptr), -1);
  // Registering mcid 0 again replaces its length: 16 bytes hold words 0 to 3, so index 4 now has
  // no mailbox word, although the array behind it is larger.
  core[0].set_mcid_ptr(0, reinterpret_cast<uintptr_t>(mailbox0), 16);  // a region of four words
  EXPECT_EQ(core[0].check_doorbell(0, 4, 1, nullptr), -1);
  EXPECT_EQ(mailbox0[4], 0u);
  EXPECT_TRUE(cap.contains("mc_common:258::ERROR:core0: no mailbox word 4 for mcid 0"));
  McData no_mailbox;
  no_mailbox.set_l2tcm(l2tcm, kL2tcmUsed);
  EXPECT_EQ(no_mailbox.check_doorbell(0, 1, 1, nullptr), -1) << "no address for mcid 0";
  // The call is refused before the core's own doorbell is written, too.
  EXPECT_EQ(l2tcm[1], 0u);
}

// Doorbell 2 holds 0 and the abort bit is already set, so the wait looks once, logs one [LOOP]
// message and returns -1.
TEST_F(McDoorbellTest, AbortBitEndsAWaitAfterOneCheck) {
  zp_test::LogCapture cap(11);
  uint32_t stop = kStopAbort;
  EXPECT_EQ(core[0].wait_doorbell(2, 1, &stop), -1);
  int loops = 0;
  for (const auto& m : cap.messages()) loops += m.text.find("[LOOP]") != std::string::npos;
  EXPECT_EQ(loops, 1);
  EXPECT_TRUE(cap.contains("mailbox:164:[ABORT] core0: Doorbell 2 wait: "));
  stop = kStopYieldRequested;
  // The doorbell already has the value waited for, so the wait succeeds with the yield bit set.
  l2tcm[2] = 1;
  EXPECT_EQ(core[0].wait_doorbell(2, 1, &stop), 0) << "a yield request does not end a wait";
  int check_rc = 1;
  l2tcm[2] = 0;
  stop = kStopAbort;
  check_rc = core[0].check_doorbell(0, 2, 2, &stop);
  EXPECT_EQ(check_rc, -1) << "the abort is passed on";
  EXPECT_EQ(mailbox0[2], 0u) << "nothing posted";
}

TEST_F(McDoorbellTest, AbortSetFromAnotherThreadEndsAWait) {
  zp_test::run_with_deadline("abort", 20, [&] {
    VtcmReq req;
    std::atomic<int> rc{1};
    // The thread reads the stop word inside req through a pointer, so it has to be joined before
    // req goes out of scope.
    std::thread t([&] { rc = core[1].wait_doorbell(0, 1, &req.stop_word); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    req.request_abort();
    t.join();
    EXPECT_EQ(rc.load(), -1);
  });
}

}  // namespace
}  // namespace mc_data_test

// The user status register stand-in: one word per thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/pmu.h"
#include "platform/test_pmu.h"

namespace pmu_usr_test {
namespace {

TEST(UserStatusRegister, EachThreadReadsOnlyWhatItWrote) {
  zp_platform::pmu_reset();
  fenro_usr_set(0x00100400u);
  std::atomic<int> stage{0};
  uint32_t seen_a = 1, seen_b = 1, after_a = 0, after_b = 0;
  // Two threads write their own values in turn and each reads its own back
  // after the other has written.
  std::thread a([&] {
    seen_a = fenro_usr_get();  // a new thread starts from 0
    fenro_usr_set(0x00200800u);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    after_a = fenro_usr_get();
    stage = 3;
  });
  std::thread b([&] {
    while (stage.load() != 1) std::this_thread::yield();
    seen_b = fenro_usr_get();
    fenro_usr_set(0xFFFFFFFFu);
    stage = 2;
    while (stage.load() != 3) std::this_thread::yield();
    after_b = fenro_usr_get();
  });
  a.join();
  b.join();
  EXPECT_EQ(seen_a, 0u);
  EXPECT_EQ(seen_b, 0u) << "b does not see a's word";
  EXPECT_EQ(after_a, 0x00200800u) << "a keeps its word after b wrote";
  EXPECT_EQ(after_b, 0xFFFFFFFFu);
  EXPECT_EQ(fenro_usr_get(), 0x00100400u) << "the calling thread's word is its own";
  zp_platform::pmu_reset();
  EXPECT_EQ(fenro_usr_get(), 0u);
}

TEST(UserStatusRegister, AResetClearsOnlyTheCallingThreadsWord) {
  fenro_usr_set(0x1C00u);
  std::thread t([] { zp_platform::pmu_reset(); fenro_usr_set(7); });
  t.join();
  EXPECT_EQ(fenro_usr_get(), 0x1C00u);
  zp_platform::pmu_reset();
}

}  // namespace
}  // namespace pmu_usr_test

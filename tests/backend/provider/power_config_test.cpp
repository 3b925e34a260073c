// The builders of perf messages, delivered to the real handlers and voted
// through the power stand-in.
#include "backend/objects/perf_settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/test_control.h"
#include "platform/test_power.h"
#include "platform/test_sedu_mem.h"
#include "tests/support/ormand_log_capture.h"

namespace power_config_test {
namespace {

using zelto::PexilDeviceKey;
using zelto::pexil::PowerConfig;

// Copies the words from the left and leaves the rest zero, so rec({2, 0, 5}) is 2, 0, 5 followed
// by zeros. The length is not checked here, so a list must fit in a record. Word 0 selects the
// option in the tests below.
PowerConfig::PowerRecord rec(std::initializer_list<uint32_t> words) {
  PowerConfig::PowerRecord r{};
  size_t k = 0;
  for (uint32_t w : words) r[k++] = w;
  return r;
}

class PowerConfigBuilders : public ::testing::Test {
 protected:
  // Reset before and after each test, so that recorded requests and armed failures cannot leak
  // from one test into another.
  void SetUp() override { zp_platform::power_reset(); }
  void TearDown() override {
    zp_test_restore_optionals();
    zp_platform::power_reset();
  }
};

TEST_F(PowerConfigBuilders, RpcOnlyRecordsSendNothing) {
  // A key that is not the one being configured, so any write to it would show.
  PexilDeviceKey failed{9, 9, 9};
  // Options 2 and 3 succeed without a power request, and so does an empty list.
  EXPECT_EQ(PowerConfig::setPowerConfig({0, 0}, {rec({2, 0, 5}), rec({3, 0, 7})}, &failed), 0u);
  EXPECT_EQ(PowerConfig::setPowerConfig({0, 0}, {}, &failed), 0u);
  EXPECT_TRUE(zp_platform::power_requests().empty());
  EXPECT_EQ(failed, (PexilDeviceKey{9, 9, 9}));
}

TEST_F(PowerConfigBuilders, TolmTimeoutRange) {
  zp_test::OrmandLogCapture log(5);
  // Both limits are inclusive: 100 and 1000000 pass, while 99 and 1000001 are refused with 13001.
  const struct {
    uint32_t us;
    uint64_t result;
  } cases[] = {{99, 13001}, {100, 0}, {1000000, 0}, {1000001, 13001}, {0, 13001}, {0xFFFFFFFF, 13001}};
  for (const auto& c : cases) EXPECT_EQ(PowerConfig::setPowerConfig({0, 0}, {rec({4, 0, c.us})}, nullptr), c.result);
  EXPECT_TRUE(log.contains(
      " <E> TOLM timeout interval must be in the range of 100 microseconds and 1000000 microseconds\n"));
  // A bad option has its own codes, apart from the range error: 6 gives 13002 and 9 gives 13004.
  EXPECT_EQ(PowerConfig::setPowerConfig({0, 0}, {rec({6, 0})}, nullptr), 13002u);
  EXPECT_TRUE(log.contains(" <E> Unsupported perf infra power config option\n"));
  EXPECT_EQ(PowerConfig::setPowerConfig({0, 0}, {rec({9, 0, 4})}, nullptr), 13004u);
}

TEST_F(PowerConfigBuilders, RecordsBecomeVotesInOrder) {
  auto dcvs = rec({1, 0xDEAD, 12, 1, 1, 8, 0, 0, 0, 0, 1, 0x40, 0x50, 0x60, 0, 0, 0, 0});
  auto tolm = rec({5, 0xBEEF, 12, 1, 3, 4, 5, 1});
  // Three records go in but only two requests come out, because option 2 sends none.
  EXPECT_EQ(PowerConfig::setPowerConfig({1, 0}, {tolm, rec({2, 0}), dcvs}, nullptr), 0u);
  auto r = zp_platform::power_requests();
  // Stops here on a wrong count, since the lines below index both requests.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].bytes[0], 12);
  EXPECT_EQ(r[0].bytes[10], 8);
  EXPECT_EQ(r[0].bytes[40], 3);
  EXPECT_EQ(r[1].bytes[0], 14);
  EXPECT_EQ(r[1].bytes[11], 1);
  EXPECT_EQ(r[1].bytes[12], 4);
  EXPECT_EQ(r[1].bytes[18], 1);
  // Word 2 of both records is 12, and it comes back as the context pointer of each request.
  for (const auto& x : r) EXPECT_EQ(x.context, reinterpret_cast<void*>(uintptr_t{12}));
}

TEST_F(PowerConfigBuilders, MemoryAndDestroy) {
  zp_test::OrmandLogCapture log(5);
  zp_platform::sedu_mem_stats_reset();
  // The third word, 65536, arrives as the minimum growth size.
  EXPECT_EQ(PowerConfig::setMemoryConfig({0, 0}, {{1, 0, 65536, 0}}, nullptr), 0u);
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_min, 65536u);
  // One unsupported entry is enough to fail the list, even after a supported one.
  EXPECT_EQ(PowerConfig::setMemoryConfig({0, 0}, {{1, 0, 1, 0}, {2, 0, 1, 0}}, nullptr), 13002u);
  EXPECT_TRUE(log.contains(" <E> Unsupported perf infra memory config option\n"));
  EXPECT_EQ(PowerConfig::setMemoryConfig({0, 0}, {}, nullptr), 0u);

  // The numeric id itself is used as the client pointer, so id 31 is destroyed as pointer value
  // 31.
  EXPECT_EQ(PowerConfig::destroyPowerConfigId({0, 0}, 31), 0u);
  EXPECT_EQ(zp_platform::power_destroyed_clients(), std::vector<void*>{reinterpret_cast<void*>(uintptr_t{31})});
  zp_platform::power_fail_next_destroy(-1);
  // The platform's -1 is not passed on; the caller sees 13006.
  EXPECT_EQ(PowerConfig::destroyPowerConfigId({0, 0}, 32), 13006u);
  EXPECT_TRUE(log.contains(" <E> Failed to destroy perf power config id 32\n"));
  // A failed destroy logs its own message and not the one for failed settings.
  EXPECT_TRUE(log.contains(" <E> Failed to set perf settings for device id") == false);
}

TEST_F(PowerConfigBuilders, FailedDeliveryNamesItsKey) {
  zp_test::OrmandLogCapture log(5);
  zp_platform::power_fail_next_set(-3);
  PexilDeviceKey failed{7, 7, 7};
  // The platform's -3 becomes 13003. The log names device 4 and core 2 from the call, with process
  // domain 0 filled in.
  EXPECT_EQ(PowerConfig::setPowerConfig({4, 2}, {rec({8, 0, 1, 0x10, 0x10, 0x10, 0})}, &failed), 13003u);
  EXPECT_TRUE(log.contains(" <E> Failed to set perf settings for device id 4 core id 2 processDomain id 0\n"));
  // Only 1003 and 1007 report the key.
  EXPECT_EQ(failed, (PexilDeviceKey{7, 7, 7}));
}

TEST_F(PowerConfigBuilders, RpcSettingsAreUnsupportedButSucceed) {
  zp_test::OrmandLogCapture log(5);
  // The setting is not applied on this platform, so a result of 0 here does not mean that the
  // latency changed.
  EXPECT_EQ(PowerConfig::setRpcControlLatency({0, 0}, 100, nullptr), 0u);
  EXPECT_EQ(PowerConfig::setRpcPollingTime({0, 0}, 250, nullptr), 0u);
  EXPECT_TRUE(log.contains(" <V> set power settings rpc polling time 250\n"));
  EXPECT_EQ(log.count(" <V> unsupport feature on this platform\n"), 2u);
}

}  // namespace
}  // namespace power_config_test

// The compute-engine device and the Trevo driver methods, against the driver
// client stand-in.
#include "engine/os/trevo_driver.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/test_u2g.h"
#include "tests/support/log_capture.h"

namespace trevo_driver_test {
namespace {

using zp_platform::ComputeEngineDescription;

class TrevoDriver : public ::testing::Test {
 protected:
  TrevoDriver() { zp_platform::u2g_reset(); }
  ~TrevoDriver() override { zp_platform::u2g_reset(); }

  static void with_engine(ComputeEngineDescription d = {}) {
    d.present = true;
    zp_platform::u2g_set_compute_engine(d);
  }
  static unsigned calls_of(uint32_t method) {
    unsigned n = 0;
    for (auto const& c : zp_platform::u2g_calls()) n += c.method == method;
    return n;
  }
};

TEST_F(TrevoDriver, OpenPrefersTheResourceManagerNode) {
  with_engine();
  const int h = nn_os_srm_open();
  EXPECT_GT(h, 0);
  EXPECT_EQ(zp_platform::u2g_open_clients(), std::vector<std::string>{"/dev/ceng_srm"});
  EXPECT_EQ(nn_os_srm_close(h), 0);
  EXPECT_TRUE(zp_platform::u2g_open_clients().empty());
}

TEST_F(TrevoDriver, OpenFallsBackToThePlainNode) {
  ComputeEngineDescription d;
  d.selectors[4] = 0;  // the resource-manager node without its capability
  with_engine(d);
  const int h = nn_os_srm_open();
  EXPECT_GT(h, 0);
  EXPECT_EQ(zp_platform::u2g_open_clients(), std::vector<std::string>{"/dev/ceng"})
      << "no client of the resource-manager node stays open";

  zp_platform::u2g_reset();
  d.selectors[4] = 1;
  d.srm_node = false;
  with_engine(d);
  EXPECT_GT(nn_os_srm_open(), 0);
  EXPECT_EQ(zp_platform::u2g_open_clients(), std::vector<std::string>{"/dev/ceng"});
  EXPECT_EQ(calls_of(263), 0u) << "a node that did not open is not asked";

  zp_platform::u2g_reset();
  with_engine();
  zp_platform::u2g_fail_next(263);
  EXPECT_GT(nn_os_srm_open(), 0);
  EXPECT_EQ(zp_platform::u2g_open_clients(), std::vector<std::string>{"/dev/ceng"});
}

TEST_F(TrevoDriver, OpenWithoutTheComputeEngine) {
  EXPECT_LT(nn_os_srm_open(), 0);
  EXPECT_TRUE(zp_platform::u2g_open_clients().empty());
  // A first result of 0 is returned as it is.
  with_engine();
  zp_platform::u2g_force_next_open(0);
  EXPECT_EQ(nn_os_srm_open(), 0);
  EXPECT_TRUE(zp_platform::u2g_open_clients().empty());
}

TEST_F(TrevoDriver, QueryFoldsFailuresAndSmallVersionsInto30) {
  EXPECT_EQ(nn_os_trevo_query(0), 30);
  EXPECT_EQ(nn_os_trevo_query(-19), 30) << "no device";
  EXPECT_EQ(calls_of(320), 1u) << "the version record is asked after a failed query";

  struct Case {
    uint32_t selector_value;
    bool fail_selector;
    uint32_t record_value;
    bool fail_record;
    int want;
  };
  const Case cases[] = {
      {40, false, 0, false, 40}, {11, false, 0, false, 11},  {10, false, 99, false, 30},
      {0, true, 39, false, 39},  {0, true, 10, false, 30},   {0, true, 55, true, 30},
  };
  for (const Case& c : cases) {
    zp_platform::u2g_reset();
    ComputeEngineDescription d;
    d.selectors[1] = c.selector_value;
    d.version_record = c.record_value;
    with_engine(d);
    const int h = nn_os_srm_open();
    if (c.fail_selector) zp_platform::u2g_fail_next(263);
    if (c.fail_record) zp_platform::u2g_fail_next(320);
    EXPECT_EQ(nn_os_trevo_query(h), c.want) << c.selector_value << " " << c.record_value;
  }
}

TEST_F(TrevoDriver, ExtendedCapabilityIsForcedOffByEarlyFirmware) {
  struct Case {
    uint32_t rev1, rev2;
    uint32_t want;
  };
  const Case cases[] = {{4, 6, 0}, {4, 7, 1}, {3, 6, 1}, {9, 0, 0}};
  for (const Case& c : cases) {
    zp_platform::u2g_reset();
    ComputeEngineDescription d;
    d.revision[1] = c.rev1;
    d.revision[2] = c.rev2;
    with_engine(d);
    const int h = nn_os_srm_open();
    uint32_t v = 77;
    EXPECT_EQ(nn_os_trevo_query_selector(h, 4, &v), 0);
    EXPECT_EQ(v, c.want) << c.rev1 << "." << c.rev2;
  }
  // Other selectors never ask the revision.
  zp_platform::u2g_reset();
  ComputeEngineDescription d;
  d.selectors[7] = 5;
  d.revision[1] = 4;
  d.revision[2] = 0;
  with_engine(d);
  const int h = nn_os_srm_open();
  uint32_t v = 0;
  EXPECT_EQ(nn_os_trevo_query_selector(h, 7, &v), 0);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(calls_of(259), 0u) << "the open checks the capability without the revision";
}

TrevoRegionList regions(uint32_t n) {
  TrevoRegionList l;
  std::memset(&l, 0, sizeof l);
  l.count = n;
  for (uint32_t i = 0; i < n && i < kTrevoMaxRegions; ++i) {
    TrevoRegion& r = l.regions[i];
    r.kind = static_cast<uint8_t>(i + 1);
    r.param = 512;
    r.first = 0x100000000ull * (i + 1) + 0x1000;
    r.second = 0x2000 + i;
    r.third = 0x30000 + i;
    r.attr1 = static_cast<uint8_t>(10 + i);
    r.attr2 = 3;
  }
  return l;
}

TEST_F(TrevoDriver, EightRegionsFillTheRequestExactly) {
  with_engine();
  const int h = nn_os_srm_open();
  const TrevoRegionList l = regions(8);
  uint32_t ids[8] = {};
  EXPECT_EQ(nn_os_trevo_configure(h, &l, ids), 0);
  const std::vector<uint8_t> req = zp_platform::u2g_last_request();
  ASSERT_EQ(req.size(), 1096u);
  auto u32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, &req[off], 4);
    return v;
  };
  auto u64 = [&](size_t off) {
    uint64_t v;
    std::memcpy(&v, &req[off], 8);
    return v;
  };
  EXPECT_EQ(u32(0), 8u);
  EXPECT_EQ(u32(4), 0u);
  for (uint32_t i = 0; i < 8; ++i) {
    const size_t r = 8 + 136 * i;
    EXPECT_EQ(req[r], i + 1) << "kind as the flag";
    for (size_t b = r + 1; b < r + 8; ++b) EXPECT_EQ(req[b], 0) << "the parameter is not sent";
    EXPECT_EQ(u64(r + 8), l.regions[i].first);
    EXPECT_EQ(u64(r + 16), l.regions[i].second);
    EXPECT_EQ(u64(r + 24), l.regions[i].third);
    EXPECT_EQ(u32(r + 32), 1u);
    EXPECT_EQ(u64(r + 40), l.regions[i].first);
    EXPECT_EQ(u64(r + 48), l.regions[i].second);
    EXPECT_EQ(req[r + 56], 10 + i) << "the first attribute as the mode";
    for (size_t b = r + 57; b < r + 136; ++b) ASSERT_EQ(req[b], 0) << "zero fill at " << b - r;
    EXPECT_NE(ids[i], 0u);
  }
  EXPECT_EQ(zp_platform::u2g_regions().size(), 8u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(nn_os_trevo_disable(h, ids[i]), 0);
  EXPECT_TRUE(zp_platform::u2g_regions().empty());
  EXPECT_LT(nn_os_trevo_disable(h, ids[0]), 0) << "the driver's failure";
}

TEST_F(TrevoDriver, MoreThanEightRegionsAreRefusedWithoutACall) {
  with_engine();
  const int h = nn_os_srm_open();
  TrevoRegionList l = regions(8);
  l.count = 9;
  uint32_t ids[9] = {};
  zp_test::LogCapture log;
  EXPECT_EQ(nn_os_trevo_configure(h, &l, ids), -1);
  EXPECT_EQ(calls_of(262), 0u);
  EXPECT_TRUE(log.contains("9 regions do not fit one request"));
  for (uint32_t id : ids) EXPECT_EQ(id, 0u);
}

TEST_F(TrevoDriver, ConfigureReturnsTheDriversResult) {
  with_engine();
  const int h = nn_os_srm_open();
  const TrevoRegionList l = regions(2);
  uint32_t ids[2] = {};
  zp_platform::u2g_fail_next(262, -5);
  EXPECT_EQ(nn_os_trevo_configure(h, &l, ids), -5);
  EXPECT_LT(nn_os_trevo_configure(-19, &l, ids), 0);
}

TEST_F(TrevoDriver, ClearStatsLogsOnlyItsFailure) {
  with_engine();
  const int h = nn_os_srm_open();
  zp_test::LogCapture log(11);
  EXPECT_EQ(nn_os_trevo_clear_stats(h), 0);
  EXPECT_EQ(zp_platform::u2g_stats_cleared(), 1u);
  EXPECT_TRUE(log.messages().empty());
  zp_platform::u2g_fail_next(261);
  EXPECT_EQ(nn_os_trevo_clear_stats(h), U2G_ERR_INJECTED);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].format, "%s:1566:CENG: failed to clear stats\n");
  EXPECT_EQ(log.messages()[0].level, 11);
}

TEST_F(TrevoDriver, Method264FallsBackTo260) {
  with_engine();
  const int h = nn_os_srm_open();
  EXPECT_EQ(nn_os_trevo_method264(h, 0x44), 0);
  EXPECT_EQ(calls_of(260), 0u);
  zp_platform::u2g_fail_next(264);
  zp_platform::u2g_fail_next(260, -7);
  EXPECT_EQ(nn_os_trevo_method264(h, 0x44), -7);
  const auto calls = zp_platform::u2g_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back().method, 260u);
  EXPECT_EQ(calls.back().a, 0x44u);
}

}  // namespace
}  // namespace trevo_driver_test

// A graph's Trevo context against the driver client stand-in.
#include "engine/graph/trevo_context.h"

#include <gtest/gtest.h>

#include "platform/test_u2g.h"

namespace trevo_context_test {
namespace {

using zp_platform::ComputeEngineDescription;

class TrevoContextTest : public ::testing::Test {
 protected:
  TrevoContextTest() { zp_platform::u2g_reset(); }
  ~TrevoContextTest() override { zp_platform::u2g_reset(); }

  static void with_engine(uint32_t version = 40, uint32_t extended = 1) {
    ComputeEngineDescription d;
    d.present = true;
    d.selectors[1] = version;
    d.selectors[4] = extended;
    zp_platform::u2g_set_compute_engine(d);
  }
  static TrevoRegionDesc desc(uint8_t kind, uint8_t attr1, uint8_t attr2, int param = -1) {
    TrevoRegionDesc d{};
    d.kind = kind;
    d.attr1 = attr1;
    d.attr2 = attr2;
    if (param >= 0) {
      d.param = static_cast<uint16_t>(param);
      d.param_given = 1;
    }
    return d;
  }
};

TEST_F(TrevoContextTest, OpenClearsAndMarksStatisticsUncollected) {
  with_engine();
  TrevoContext t;
  t.n_with_param = 5;
  t.ids[3] = 9;
  t.open();
  EXPECT_GT(t.handle, 0);
  EXPECT_EQ(t.n_with_param, 0u);
  EXPECT_EQ(t.ids[3], 0u);
  EXPECT_EQ(t.stats.rate, -2.0f);
  EXPECT_EQ(zp_platform::u2g_open_clients().size(), 1u);
  t.close();
  EXPECT_TRUE(zp_platform::u2g_open_clients().empty());
}

TEST_F(TrevoContextTest, DefaultParameterFollowsTheHardwareVersion) {
  struct Case {
    uint32_t version;
    uint16_t param;
  };
  for (Case c : {Case{39, 0}, Case{40, 512}, Case{8, 0}}) {
    zp_platform::u2g_reset();
    with_engine(c.version);
    TrevoContext t;
    t.open();
    t.query(0x1234);
    EXPECT_EQ(t.word, 0x1234u);
    EXPECT_EQ(t.hw_version, c.version > 10 ? static_cast<int>(c.version) : 30);
    EXPECT_EQ(t.default_param, c.param) << c.version;
    ASSERT_EQ(t.add_region(1, 2, 3, desc(2, 1, 0)), 0);
    EXPECT_EQ(t.list.regions[0].param, c.param);
    t.close();
  }
}

TEST_F(TrevoContextTest, ExtendedCapability) {
  with_engine(40, 1);
  TrevoContext t;
  t.open();
  t.query(0);
  EXPECT_EQ(t.extended, 1);
  t.close();
  zp_platform::u2g_reset();
  with_engine(40, 2);
  t.open();
  t.query(0);
  EXPECT_EQ(t.extended, 0) << "only an answer of 1 counts";
  t.close();
}

TEST_F(TrevoContextTest, RegionsAreCountedByParameterAndRefusedBeyondEight) {
  with_engine();
  TrevoContext t;
  t.open();
  t.query(0);
  EXPECT_EQ(t.add_region(0x10, 0x20, 0x30, desc(5, 1, 7, 768)), 0);
  const TrevoRegion& r = t.list.regions[0];
  EXPECT_EQ(r.kind, 5);
  EXPECT_EQ(r.param, 768);
  EXPECT_EQ(r.first, 0x10u);
  EXPECT_EQ(r.second, 0x20u);
  EXPECT_EQ(r.third, 0x30u);
  EXPECT_EQ(r.attr1, 1);
  EXPECT_EQ(r.attr2, 7);
  for (int i = 1; i < 8; ++i) ASSERT_EQ(t.add_region(i, i, i, desc(2, 2, 0)), 0);
  EXPECT_EQ(t.add_region(9, 9, 9, desc(2, 2, 0)), -1);
  EXPECT_EQ(t.region_count(), 8u);
  EXPECT_EQ(t.n_with_param, 1u);
  EXPECT_EQ(t.n_without_param, 7u);
  EXPECT_EQ(t.region_counts(), (uint64_t{1} << 32) | 7u);
  t.close();
}

TEST_F(TrevoContextTest, ConfigureAndReleaseTheRegions) {
  with_engine();
  TrevoContext t;
  t.open();
  t.query(0);
  EXPECT_EQ(t.configure(), 0) << "nothing to send";
  EXPECT_TRUE(zp_platform::u2g_last_request().empty());
  t.add_region(0x1000, 0x100, 0x8000, desc(2, 1, 0));
  t.add_region(0x2000, 0x200, 0x9000, desc(3, 2, 1, 256));
  EXPECT_EQ(t.configure(), 0);
  EXPECT_NE(t.ids[0], 0u);
  EXPECT_NE(t.ids[1], 0u);
  ASSERT_EQ(zp_platform::u2g_regions().size(), 2u);
  EXPECT_EQ(zp_platform::u2g_regions()[1].mode, 2);
  t.release_regions();
  EXPECT_TRUE(zp_platform::u2g_regions().empty());
  EXPECT_EQ(t.ids[0], 0u);
  EXPECT_EQ(t.region_count(), 0u);
  EXPECT_EQ(t.region_counts(), 0u);
  t.close();
}

TEST_F(TrevoContextTest, ReleasingWithoutRegionsOnlyZeroesTheCounters) {
  with_engine();
  TrevoContext t;
  t.open();
  t.n_without_param = 2;
  t.release_regions();
  EXPECT_EQ(t.region_counts(), 0u);
  for (auto const& c : zp_platform::u2g_calls()) EXPECT_NE(c.method, 258u);
  t.close();
}

TEST_F(TrevoContextTest, WithoutTheComputeEngineConfigureFails) {
  TrevoContext t;
  t.open();
  EXPECT_LT(t.handle, 0);
  t.query(0);
  EXPECT_EQ(t.hw_version, 30);
  EXPECT_EQ(t.default_param, 0);
  t.add_region(1, 2, 3, desc(2, 1, 0));
  EXPECT_LT(t.configure(), 0);
  t.release_regions();
  t.close();
}

TEST_F(TrevoContextTest, ClearStatsNeedsCollectedStatisticsAndARegion) {
  with_engine();
  TrevoContext t;
  t.open();
  EXPECT_EQ(t.clear_stats(), 0);
  EXPECT_EQ(zp_platform::u2g_stats_cleared(), 0u) << "no region counted";
  t.add_region(1, 2, 3, desc(2, 1, 0));
  t.stats.counter0 = 5;
  EXPECT_EQ(t.clear_stats(), 0);
  EXPECT_EQ(zp_platform::u2g_stats_cleared(), 1u);
  EXPECT_EQ(t.stats.counter0, 0u);
  EXPECT_EQ(t.stats.rate, -1.0f);
  EXPECT_EQ(t.clear_stats(), 0);
  EXPECT_EQ(zp_platform::u2g_stats_cleared(), 1u) << "statistics are not collected now";
  t.close();
}

}  // namespace
}  // namespace trevo_context_test

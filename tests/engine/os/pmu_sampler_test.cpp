// PMU register images and the sampler thread over the PMU stand-in.
#include "engine/os/pmu_sampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/pmu.h"
#include "platform/test_counters.h"
#include "platform/test_pmu.h"
#include "tests/support/log_capture.h"

namespace pmu_sampler_test {
namespace {

class Pmu : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::pmu_reset(); }
  void TearDown() override {
    zp_platform::cycles_use_counting(false);
    zp_platform::pmu_reset();
  }
};

TEST_F(Pmu, EventFieldsOfEveryCounter) {
  PmuRegs r(true);
  EXPECT_EQ(r.pmucfg, 0u);
  const uint32_t events[8] = {0x003, 0x1A5, 0x3FF, 0x100, 0x2AB, 0x001, 0x0FE, 0x3C3};
  for (uint32_t i = 0; i < 8; ++i) r.set_event(i, events[i]);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(r.get_event(i), static_cast<int32_t>(events[i])) << i;
  EXPECT_EQ(r.pmuevtcfg, 0x00FFA503u);
  EXPECT_EQ(r.pmuevtcfg1, 0xC3FE01ABu);
  // Overwriting one counter leaves its neighbours alone.
  r.set_event(2, 0x011);
  EXPECT_EQ(r.get_event(1), 0x1A5);
  EXPECT_EQ(r.get_event(2), 0x011);
  EXPECT_EQ(r.get_event(3), 0x100);
  EXPECT_EQ(r.get_event(8), -1);
  r.write_regs();
  PmuRegs back(true);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(back.get_event(i), r.get_event(i)) << i;
  // Not extended: register 10 is neither read nor written.
  PmuRegs plain(false);
  EXPECT_EQ(plain.pmuevtcfg1, 0u);
  plain.set_event(4, 0x55);
  plain.write_regs();
  EXPECT_EQ(fenro_pmu_get(FENRO_PMU_REG_EVTCFG1), 0xC3FE01ABu);
}

TEST_F(Pmu, StandInCountersCountTheirEventAndKeepAPreload) {
  zp_platform::cycles_use_counting(true, 100);
  PmuRegs r(true);
  r.set_event(0, FENRO_PMU_EVENT_CYCLES);
  r.write_regs();
  zp_platform::pmu_set_counter(0, 5000);
  const uint32_t a = fenro_pmu_counter_read(0);
  const uint32_t b = fenro_pmu_counter_read(0);
  EXPECT_GE(a, 5000u);
  EXPECT_GT(b, a) << "the cycle event counts cycles";
  // A counter of an event the stand-in does not count stays where it was put.
  zp_platform::pmu_set_counter(3, 77);
  EXPECT_EQ(fenro_pmu_counter_read(3), 77u);
  // Changing its event keeps the value: counter 0 stops counting cycles.
  r.set_event(0, 0x2AB);
  r.write_regs();
  const uint32_t c = fenro_pmu_counter_read(0);
  EXPECT_EQ(fenro_pmu_counter_read(0), c);
  EXPECT_GE(c, b);
  EXPECT_EQ(fenro_pmu_counter_read(8), 0u);
}

TEST_F(Pmu, AddEventRefusals) {
  zp_test::LogCapture cap(0);
  PmuSampler s(nullptr);
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(s.add_event(0x10 + i, i), 1) << i;
  EXPECT_FALSE(cap.contains("Exceeded maximum allowed number of PMU events (8)"));
  // Special events do not count against the eight.
  EXPECT_EQ(s.add_event(1024, 0), 1);
  EXPECT_EQ(s.add_event(1029, 0), 1);
  EXPECT_EQ(s.add_event(0x20, 7), 0) << "a ninth counter event";
  EXPECT_TRUE(cap.contains("pmu_sampler:27::ERROR:Exceeded maximum allowed number of PMU events (8)"));
  EXPECT_EQ(s.add_event(1030, 0), 0) << "beyond the special events";
  EXPECT_EQ(s.configured().size(), 10u);
  EXPECT_EQ(s.counter_mask, 0xFFu);
  EXPECT_EQ(s.special_mask, 0x21u);
  EXPECT_EQ(s.slot_map, (std::vector<uint32_t>{0, 1, 8, 9, 10, 11, 12, 13, 14, 15, 2, 7}));

  PmuSampler t(nullptr);
  cap.clear();
  EXPECT_EQ(t.add_event(0x10, 8), 0) << "counter index 8 would read past the sample";
  EXPECT_TRUE(cap.contains("Exceeded maximum allowed number of PMU events"));
  EXPECT_EQ(t.add_event(0x10, 0xFFFFFFFFu), 0);
  EXPECT_TRUE(t.configured().empty());
  EXPECT_TRUE(t.slot_map.empty());
}

TEST_F(Pmu, NoEventsNoThread) {
  PmuSampler s(nullptr);
  s.resize(4);
  s.start();
  EXPECT_FALSE(s.running());
  s.wait_start();  // returns at once
  s.stop();
  EXPECT_EQ(s.samples_taken(), 0u);
}

uint64_t special_value(Graph*, uint32_t code) { return 0x1000 + code; }

// The sampler thread under the counting cycle counter: the stamps are the
// start count plus multiples of the period, and the rows hold the events in
// the order they were configured.
TEST_F(Pmu, SamplerThreadRecordsRowsSpacedByThePeriod) {
  zp_platform::cycles_use_counting(true, 1000);
  PmuRegs r(true);
  r.set_event(2, FENRO_PMU_EVENT_CYCLES);
  r.write_regs();
  zp_platform::pmu_set_counter(5, 424242);
  PmuSampler s(nullptr, &special_value);
  ASSERT_EQ(s.add_event(0x2AB, 5), 1);
  ASSERT_EQ(s.add_event(1027, 0), 1);
  ASSERT_EQ(s.add_event(FENRO_PMU_EVENT_CYCLES, 2), 1);
  s.period = 50;
  s.resize(6);
  zp_test::LogCapture cap(3);
  s.start();
  ASSERT_TRUE(s.running());
  s.wait_start();
  // Three periods of reads have passed: at least two samples are in.
  while (zp_platform::cycles_reads() < 3 * 50) {
  }
  s.stop();
  EXPECT_FALSE(s.running());
  EXPECT_TRUE(cap.contains("pmu_sampler:112:Sampler started"));
  EXPECT_TRUE(cap.contains("pmu_sampler:146:Sampler stopped (96 items)"));
  ASSERT_GE(s.samples_taken(), 2u);
  const uint32_t rows = s.samples_taken();
  std::vector<uint32_t> out(rows * 5 + 3, 0xEEEEEEEEu);
  ASSERT_EQ(s.get_samples(out.data(), static_cast<uint32_t>(out.size())), rows * 5);
  for (uint32_t k = 0; k < rows; ++k) {
    const uint32_t* row = &out[k * 5];
    EXPECT_EQ(row[0] - out[0], 50u * k) << k;
    EXPECT_EQ(row[2], 424242u) << "the preloaded counter of an uncounted event";
    EXPECT_EQ(row[3], 0x1000u + 0x403) << "special event 1027";
    if (k > 0) {
      EXPECT_GT(row[4], out[(k - 1) * 5 + 4]) << "the cycle counter counts";
    }
  }
  EXPECT_EQ(out[rows * 5], 0xEEEEEEEEu);
  // A maximum below one row copies the first words of the first row only.
  uint32_t few[3] = {0, 0, 0};
  EXPECT_EQ(s.get_samples(few, 2), 2u);
  EXPECT_EQ(few[0], out[0]);
  EXPECT_EQ(few[1], out[1]);
  EXPECT_EQ(few[2], 0u);
}

// A run that ends before it meets the sampler does not leave it waiting.
TEST_F(Pmu, StopBeforeTheBarrierReleasesTheThread) {
  PmuSampler s(nullptr);
  ASSERT_EQ(s.add_event(FENRO_PMU_EVENT_CYCLES, 0), 1);
  s.period = 1000;
  s.resize(3);
  for (int run = 0; run < 3; ++run) {
    s.start();
    ASSERT_TRUE(s.running());
    s.stop();
    EXPECT_FALSE(s.running());
  }
}

}  // namespace
}  // namespace pmu_sampler_test

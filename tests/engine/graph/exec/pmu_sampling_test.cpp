// A graph's PMU sampler, configured by its options, around its executions.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/pmu.h"
#include "platform/test_pmu.h"
#include "tests/engine/graph/construct_fixtures.h"
#include "tests/support/log_capture.h"

namespace pmu_sampling_test {
namespace {

using namespace construct_test;

// On a loaded host the sampler thread may not be scheduled within a short run
// for hundreds of runs in a row: beyond the first few hundred, keep running
// until a deadline rather than a run count.
std::chrono::steady_clock::time_point give_up() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

class PmuSamplingTest : public ConstructTest {
 protected:
  PmuSamplingTest() { zp_platform::pmu_reset(); }
  ~PmuSamplingTest() override { zp_platform::pmu_reset(); }
};

TEST_F(PmuSamplingTest, RunsRecordRowsSpacedByThePeriodInConfiguredOrder) {
  zp_test::LogCapture cap(3);
  auto r = load(SmallGraph{}, 0,
                {{"pmu_sample_evt", 0, "0x1A5,1026,3", 0}, {"pmu_sample_cyc", 0, "200", 0},
                 {"pmu_sample_cnt", 0, "64", 0}});
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  PmuSampler* s = g->pmu_sampler();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(cap.contains("PMU sampler:  evt=421, ctr=0"));
  EXPECT_TRUE(cap.contains("PMU sampler:  evt=1026, ctr=-1"));
  EXPECT_TRUE(cap.contains("PMU sampler:  evt=3, ctr=1"));
  // The counter events were programmed into the next free counters.
  PmuRegs regs(true);
  EXPECT_EQ(regs.get_event(0), FENRO_PMU_EVENT_DMA_DONE);
  EXPECT_EQ(regs.get_event(1), FENRO_PMU_EVENT_CYCLES);
  zp_platform::pmu_set_counter(0, 0xFFFFFFF0u);

  // A run can end before the sampler thread took a sample: run until one had two.
  uint32_t rows = 0, runs = 0;
  for (const auto until = give_up(); rows < 2 && (runs < 200 || std::chrono::steady_clock::now() < until); ++runs) {
    ASSERT_EQ(g->execute(*env), 0) << runs;
    EXPECT_FALSE(s->running()) << "stopped with the run";
    rows = s->samples_taken();
  }
  ASSERT_GE(rows, 2u);
  EXPECT_TRUE(cap.contains("Sampler started"));
  EXPECT_TRUE(cap.contains("Sampler stopped (1024 items)"));
  std::vector<uint32_t> out(rows * 5);
  ASSERT_EQ(s->get_samples(out.data(), static_cast<uint32_t>(out.size())), rows * 5);
  for (uint32_t k = 1; k < rows; ++k) {
    EXPECT_EQ(out[k * 5] - out[0], 200u * k) << k;
    // The perf manager's run count: the runs stopped before the sampled one,
    // or with it once its stop came before the sampler's.
    EXPECT_TRUE(out[k * 5 + 3] == runs - 1 || out[k * 5 + 3] == runs) << "special counter 0x402: " << out[k * 5 + 3];
    EXPECT_GE(out[k * 5 + 4] - out[(k - 1) * 5 + 4], 1u) << "cycles counted";
    EXPECT_GE(out[k * 5 + 2] - 0xFFFFFFF0u, out[(k - 1) * 5 + 2] - 0xFFFFFFF0u) << "DMA count never falls";
  }
}

// The six special counters are what the graph's perf manager counts while
// the run goes: 1024 and 1026 the runs stopped before, 1025 the word each run
// starts at 0, 1027-1029 the Trevo counts and statistics (no regions: 0).
TEST_F(PmuSamplingTest, SpecialCountersReadThePerfManager) {
  auto r = load(SmallGraph{}, 0,
                {{"pmu_sample_evt", 0, "1029,1024,1025,1026,1027,1028", 0}, {"pmu_sample_cyc", 0, "100", 0},
                 {"pmu_sample_cnt", 0, "32", 0}});
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  PmuSampler* s = g->pmu_sampler();
  ASSERT_NE(s, nullptr);
  constexpr uint32_t kRow = 2 + 6;
  uint32_t runs = 0;
  for (const auto until = give_up();
       runs < 3 || (s->samples_taken() == 0 && (runs < 300 || std::chrono::steady_clock::now() < until)); ++runs)
    ASSERT_EQ(g->execute(*env), 0) << runs;
  const uint32_t rows = s->samples_taken();
  ASSERT_GE(rows, 1u);
  std::vector<uint32_t> out(rows * kRow);
  ASSERT_EQ(s->get_samples(out.data(), static_cast<uint32_t>(out.size())), rows * kRow);
  // The sampler samples until the run has stopped it, which comes after the
  // perf manager's own stop: the last rows may count the sampled run too.
  uint32_t before = runs - 1;
  for (uint32_t k = 0; k < rows; ++k) {
    uint32_t const* row = &out[k * kRow];
    EXPECT_EQ(row[2], 0u) << "1029";
    EXPECT_TRUE(row[3] == runs - 1 || row[3] == runs) << "1024: " << row[3];
    EXPECT_GE(row[3], before) << "1024 never falls";
    before = row[3];
    EXPECT_EQ(row[4], 0u) << "1025";
    EXPECT_TRUE(row[5] == row[3] || row[5] == runs) << "1026: " << row[5];
    EXPECT_EQ(row[6], 0u) << "1027";
    EXPECT_EQ(row[7], 0u) << "1028";
  }
  // The graph's own read of the same counters after the runs.
  EXPECT_EQ(g->read_perf_counter(0x400), runs);
  EXPECT_EQ(g->read_perf_counter(0x402), runs);
  EXPECT_EQ(g->read_perf_counter(0x401), 0u);
}

TEST_F(PmuSamplingTest, NoEventsNoSamplerAndRefusedListsRemoveIt) {
  auto r = load(SmallGraph{});
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  EXPECT_EQ(g->pmu_sampler(), nullptr);
  EXPECT_EQ(g->execute(*env), 0);

  ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", "3"), 0);
  ASSERT_NE(g->pmu_sampler(), nullptr);
  EXPECT_EQ(g->execute(*env), 0);
  EXPECT_FALSE(g->pmu_sampler()->running());

  zp_test::LogCapture cap(0);
  ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", "1,2,3,4,5,6,7,8,9"), 0);
  EXPECT_TRUE(cap.contains("Exceeded maximum allowed number of PMU events (8)"));
  EXPECT_EQ(g->pmu_sampler(), nullptr);
  ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", "1030"), 0);
  EXPECT_EQ(g->pmu_sampler(), nullptr);
  ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", "1024,1029,1,2,3,4,5,6,7,8"), 0);
  EXPECT_NE(g->pmu_sampler(), nullptr) << "special events do not use counters";
  ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", ""), 0);
  EXPECT_EQ(g->pmu_sampler(), nullptr);
  EXPECT_EQ(g->execute(*env), 0);
}

// A run refused before its workers start does not leave the sampler waiting.
TEST_F(PmuSamplingTest, ARefusedRunStopsTheSampler) {
  SmallGraph s;
  s.pools = {{4096, 256, 2 | fa::kPoolMcShared, {}}};
  auto r = load(s, 0, {{"pmu_sample_evt", 0, "3", 0}});
  ASSERT_EQ(r.status, 0);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(r.graph->execute(*env), 255);
  EXPECT_FALSE(r.graph->pmu_sampler()->running());
  EXPECT_EQ(r.graph->pmu_sampler()->samples_taken(), 0u);
}

}  // namespace
}  // namespace pmu_sampling_test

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

  // The perf manager's event list, as the host sets it (16-byte records).
  static int set_events(Graph* g, std::vector<uint32_t> const& ids) {
    std::vector<trisk::PerfEventSpec> spec;
    for (uint32_t id : ids) spec.push_back({id, {}});
    return g->set_perfinfo(spec.data(), static_cast<unsigned>(spec.size()));
  }
};

TEST_F(PmuSamplingTest, RunsRecordRowsSpacedByThePeriodInConfiguredOrder) {
  zp_test::LogCapture cap(3);
  auto r = load(SmallGraph{}, 0,
                {{"pmu_sample_evt", 0, "0x1A5,1026,3", 0}, {"pmu_sample_cyc", 0, "200", 0},
                 {"pmu_sample_cnt", 0, "64", 0}});
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  EXPECT_EQ(g->pmu_sampler(), nullptr) << "the options alone make no sampler";
  ASSERT_EQ(set_events(g, {0x1A5, 1026, 3}), 0);
  PmuSampler* s = g->pmu_sampler();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(cap.contains("PMU sampler:  evt=421, ctr=0"));
  EXPECT_TRUE(cap.contains("PMU sampler:  evt=1026, ctr=-1"));
  EXPECT_TRUE(cap.contains("PMU sampler:  evt=3, ctr=1"));
  // The perf manager programmed the counter events into the next free counters.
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
  ASSERT_EQ(set_events(g, {1024, 1025, 1026, 1027, 1028, 1029}), 0);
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
  EXPECT_EQ(g->pmu_sampler(), nullptr) << "an option alone makes no sampler";
  ASSERT_EQ(set_events(g, {3}), 0);
  ASSERT_NE(g->pmu_sampler(), nullptr);
  EXPECT_EQ(g->execute(*env), 0);
  EXPECT_FALSE(g->pmu_sampler()->running());

  zp_test::LogCapture cap(0);
  // Nine counter events: the perf manager refuses them, the sampler stays.
  ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", "16,17,18,19,20,21,22,23,24"), 0);
  EXPECT_EQ(set_events(g, {16, 17, 18, 19, 20, 21, 22, 23, 24}), 27);
  EXPECT_TRUE(cap.contains("Unable to set PMU (index=8,counter=8)"));
  EXPECT_NE(g->pmu_sampler(), nullptr);
  // 1030 takes a counter of the perf manager, but is no event the sampler has.
  ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", "1030"), 0);
  ASSERT_EQ(set_events(g, {1030}), 0);
  EXPECT_EQ(g->pmu_sampler(), nullptr);
  ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", "1024,1029,16,17,18,19,20,21,22,23"), 0);
  ASSERT_EQ(set_events(g, {1024, 1029, 16, 17, 18, 19, 20, 21, 22, 23}), 0);
  EXPECT_NE(g->pmu_sampler(), nullptr) << "special events do not use counters";
  ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", ""), 0);
  EXPECT_NE(g->pmu_sampler(), nullptr) << "checked only when the perf manager takes a list";
  ASSERT_EQ(set_events(g, {1024}), 0);
  EXPECT_EQ(g->pmu_sampler(), nullptr);
  EXPECT_EQ(g->execute(*env), 0);
}

// The sampler is made when the perf manager takes an event list, and each of
// its events reads the counter slot the perf manager gave that event.
TEST_F(PmuSamplingTest, TheSamplerTakesThePerfManagersCounters) {
  auto r = load(SmallGraph{}, 0,
                {{"pmu_sample_evt", 0, "0x1A5,3,1026", 0}, {"pmu_sample_cyc", 0, "300", 0},
                 {"pmu_sample_cnt", 0, "7", 0}});
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  ASSERT_EQ(g->pmu_sampler(), nullptr);
  zp_test::LogCapture cap(3);
  // Another order: 3 in slot 0, 1026 on no counter, 0x1A5 in slot 1.
  ASSERT_EQ(set_events(g, {3, 1026, 0x1A5}), 0);
  PmuSampler* s = g->pmu_sampler();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(cap.contains("PMU sampler:  evt=421, ctr=1"));
  EXPECT_TRUE(cap.contains("PMU sampler:  evt=3, ctr=0"));
  EXPECT_TRUE(cap.contains("PMU sampler:  evt=1026, ctr=-1"));
  using Pair = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(s->configured(), (std::vector<Pair>{{421, 1}, {3, 0}, {1026, 0xFFFFFFFFu}}));
  // Row words: the two stamps, then counter 1 (word 9), counter 0 (word 8)
  // and special 1026 (word 1026 - 1022).
  EXPECT_EQ(s->slot_map, (std::vector<uint32_t>{0, 1, 9, 8, 4}));
  EXPECT_EQ(s->counter_mask, 3u);
  EXPECT_EQ(s->special_mask, 1u << 2);
  EXPECT_EQ(s->period, 300u);
  EXPECT_EQ(s->capacity, 7u);
  EXPECT_EQ(s->samples.size(), 7u * 16u);
  PmuRegs regs(true);
  EXPECT_EQ(regs.get_event(0), 3);
  EXPECT_EQ(regs.get_event(1), 0x1A5);

  ASSERT_EQ(g->execute(*env), 0);
  std::vector<trisk::PerfEventValue> v = {{3, 0, 0}, {1026, 0, 0}, {0x1A5, 0, 0}};
  EXPECT_EQ(g->get_perfinfo(v.data(), 3), 0) << "no counter taken over";
}

// A sampler list set after the perf manager's leaves its counters alone: the
// sampler is checked again only when the perf manager takes a list.
TEST_F(PmuSamplingTest, ASamplerListSetLaterLeavesThePerfManagersCountersAlone) {
  auto r = load(SmallGraph{});
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  ASSERT_EQ(set_events(g, {3, 0x1A5}), 0);
  ASSERT_EQ(g->pmu_sampler(), nullptr);
  ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", "0x1A5,3"), 0);
  EXPECT_EQ(g->pmu_sampler(), nullptr);
  {
    PmuRegs regs(true);
    EXPECT_EQ(regs.get_event(0), 3);
    EXPECT_EQ(regs.get_event(1), 0x1A5);
  }
  ASSERT_EQ(g->execute(*env), 0);
  std::vector<trisk::PerfEventValue> v = {{3, 0, 0}, {0x1A5, 0, 0}};
  zp_test::LogCapture cap(1);
  EXPECT_EQ(g->get_perfinfo(v.data(), 2), 0);
  EXPECT_FALSE(cap.contains("Mismatch for counter"));

  ASSERT_EQ(set_events(g, {3, 0x1A5}), 0);
  ASSERT_NE(g->pmu_sampler(), nullptr);
  using Pair = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(g->pmu_sampler()->configured(), (std::vector<Pair>{{421, 1}, {3, 0}}));
}

// An event the perf manager does not collect, or a negative id, removes the
// sampler (also one made before) and the check answers false; so does an
// event the sampler cannot place.
TEST_F(PmuSamplingTest, EventsMissingFromThePerfManagersListRemoveTheSampler) {
  auto r = load(SmallGraph{});
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  struct Case {
    char const* list;
    std::vector<uint32_t> perf;
    bool made;
  };
  const Case cases[] = {
      {"3,16", {16, 3}, true},
      {"3,16", {3}, false},
      {"1026", {1026}, true},
      {"1025", {1024, 1026}, false},
      {"1024,1029", {1029, 1024}, true},
      {"0xFFFFFFFF", {0xFFFFFFFFu}, false},
      {"0x80000000", {0x80000000u}, false},
      {"0x7FFFFFFF", {7}, false},
      // The cycle and packet counters are on no PMU counter the sampler reads.
      {"0", {0}, false},
      {"3,2", {3, 2}, false},
  };
  for (Case const& c : cases) {
    // Start from a sampler, so that a refusal is seen to remove it.
    ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", "3"), 0);
    ASSERT_EQ(set_events(g, {3}), 0);
    ASSERT_NE(g->pmu_sampler(), nullptr);
    ASSERT_EQ(g->set_option_item(*env, "pmu_sample_evt", c.list), 0) << c.list;
    ASSERT_EQ(set_events(g, c.perf), 0) << c.list;
    EXPECT_EQ(g->pmu_sampler() != nullptr, c.made) << c.list;
    EXPECT_EQ(g->check_valid_pmu_sampler_event(), c.made) << c.list;
    EXPECT_EQ(g->pmu_sampler() != nullptr, c.made) << c.list;
  }
}

// A run refused before its workers start does not leave the sampler waiting.
TEST_F(PmuSamplingTest, ARefusedRunStopsTheSampler) {
  SmallGraph s;
  s.pools = {{4096, 256, 2 | fa::kPoolMcShared, {}}};
  auto r = load(s, 0, {{"pmu_sample_evt", 0, "3", 0}});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(set_events(r.graph, {3}), 0);
  ASSERT_NE(r.graph->pmu_sampler(), nullptr);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(r.graph->execute(*env), 255);
  EXPECT_FALSE(r.graph->pmu_sampler()->running());
  EXPECT_EQ(r.graph->pmu_sampler()->samples_taken(), 0u);
}

}  // namespace
}  // namespace pmu_sampling_test

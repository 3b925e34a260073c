// Performance events of a graph's runs on the PMU stand-in: the event reads
// and the widening of a 32-bit counter, the event list with its hardware
// counter slots, values collected around runs, a counter taken over during a
// run, and the elapsed-time counter.
#include <gtest/gtest.h>

#include <vector>

#include "engine/graph/exec/perf_manager.h"
#include "engine/os/pmu_sampler.h"
#include "platform/pmu.h"
#include "platform/test_pmu.h"
#include "tests/engine/graph/exec/exec_fixtures.h"
#include "tests/support/log_capture.h"

namespace exec_test {
namespace perf_manager_test {
namespace {

using trisk::PerfEventSpec;
using trisk::PerfEventValue;
using trisk::PerfManager;
using trisk::PerfRecord;

// Hardware events the stand-in does not count: their counters hold what a test loads.
constexpr uint32_t kQuiet1 = 0x101, kQuiet2 = 0x102;

TEST(PerfEvents, AReadingWidensAgainstThePreviousLowWord) {
  struct Case {
    uint64_t previous;
    uint32_t reading;
    uint64_t widened;
  } const cases[] = {
      {0x00000001'0FFFFFF0ull, 0x10, 0x00000002'00000010ull},
      {0x00000001'00000010ull, 0x20, 0x00000001'00000020ull},
      // A wrap with the top nibble set: a 28-bit comparison would miss it.
      {0x00000000'F0000010ull, 0x10000000, 0x00000001'10000000ull},
      {0x00000003'FFFFFFFFull, 0xFFFFFFFF, 0x00000003'FFFFFFFFull},
      {0x00000003'FFFFFFFFull, 0, 0x00000004'00000000ull},
  };
  for (Case const& c : cases) EXPECT_EQ(trisk::widen_counter(c.previous, c.reading), c.widened) << std::hex << c.previous;
}

TEST(PerfEvents, TheGeneralReadByKindAndType) {
  zp_platform::pmu_reset();
  PerfRecord r;
  r.stored = 0x123456789ull;
  r.first_word = 7;
  r.sw_count = 9;
  r.last = 0x55;
  EXPECT_EQ(trisk::perf_read_event(r, 1024, 0, 0, false), 0x123456789ull);
  EXPECT_EQ(trisk::perf_read_event(r, 1025, 0, 0, false), 7u);
  EXPECT_EQ(trisk::perf_read_event(r, 1026, 0, 0, true), 9u) << "kind 4 ignores the use-stored flag";
  EXPECT_EQ(trisk::perf_read_event(r, 0, 0, 0, true), 0x55u) << "kind 0 with the flag: the last value";
  EXPECT_EQ(trisk::perf_read_event(r, 1027, 0, 0, false), 0u) << "no Trevo context";
  zp_platform::pmu_set_counter(3, 0x20);
  EXPECT_EQ(trisk::perf_read_event(r, kQuiet1, 3, 0x00000001'00000010ull, false), 0x00000001'00000020ull);
  EXPECT_EQ(trisk::perf_read_event(r, kQuiet1, 8, 0, false), 0u) << "counter number 8";
  const uint64_t a = trisk::perf_read_event(r, 0, 0, 0, false);
  EXPECT_GT(trisk::perf_read_event(r, 2, 0, 0, false), a) << "the packet counter runs with the cycles";
  // The elapsed-time read: kind 4 types 1 and 2 give 0, other kind-4 types PMU counter 0.
  zp_platform::pmu_set_counter(0, 77);
  r.selector = 1025;
  EXPECT_EQ(trisk::perf_read_elapsed(r, 0), 0u);
  r.selector = 1024;
  EXPECT_EQ(trisk::perf_read_elapsed(r, 0), 77u);
  r.selector = kQuiet1;
  EXPECT_EQ(trisk::perf_read_elapsed(r, 0x00000002'FFFFFF00ull), 0x00000003'0000004Dull);
}

std::vector<PerfEventSpec> specs(std::vector<uint32_t> const& ids) {
  std::vector<PerfEventSpec> s;
  for (uint32_t id : ids) s.push_back({id, {0, 0, 0}});
  return s;
}

std::vector<PerfEventValue> asking(std::vector<uint32_t> const& ids) {
  std::vector<PerfEventValue> v;
  for (uint32_t id : ids) v.push_back({id, 0, ~0ull});
  return v;
}

TEST(PerfEvents, HardwareEventsTakeTheCounterSlotsInOrderAndANinthFails) {
  zp_platform::pmu_reset();
  bool disabled = false;
  PerfRecord r;
  PerfManager m(disabled, r);
  // Software and core events take no slot.
  std::vector<uint32_t> ids = {1024, 0x101, 0, 0x102, 2, 0x103, 1029, 0x104, 0x105, 0x106, 0x107, 0x108};
  auto s = specs(ids);
  zp_test::LogCapture log(11);
  ASSERT_EQ(m.set_events(s.data(), static_cast<unsigned>(s.size())), 0);
  EXPECT_TRUE(log.contains("Setting event: evt=1024, ctr=-1"));
  EXPECT_TRUE(log.contains("PMU event type: 264 with counter_index : 7"));
  PmuRegs regs(true);
  for (uint32_t c = 0; c < 8; ++c) EXPECT_EQ(regs.get_event(c), static_cast<int32_t>(0x101 + c)) << c;
  EXPECT_EQ(fenro_usr_get() & FENRO_USR_PACKET_MODE_MASK, 0x400u) << "packet event 2";

  s.push_back({0x109, {0, 0, 0}});
  EXPECT_EQ(m.set_events(s.data(), static_cast<unsigned>(s.size())), 27);
  EXPECT_TRUE(log.contains(":ERROR:Unable to set PMU (index=12,counter=8)"));
  EXPECT_TRUE(m.events().empty());

  // Packet modes 5 and 6.
  for (auto [id, mode] : {std::pair{5u, 0x800u}, std::pair{6u, 0x1000u}}) {
    auto one = specs({id});
    ASSERT_EQ(m.set_events(one.data(), 1), 0);
    EXPECT_EQ(fenro_usr_get() & FENRO_USR_PACKET_MODE_MASK, mode);
  }
}

struct PerfRuns : ExecTest {
  PerfRuns() { zp_platform::pmu_reset(); }
  ~PerfRuns() override { zp_platform::pmu_reset(); }
};

TEST_F(PerfRuns, ValuesAreTheStandInsCountsOverEachRun) {
  Graph* g = make({{0, kNone, kNone, [](Graph*) {
                      // What the counters count during the run.
                      zp_platform::pmu_set_counter(0, 1000);
                      zp_platform::pmu_set_counter(1, 0x10);  // wrapped from 0xFFFFFFF0
                      return 0;
                    }}});
  const std::vector<uint32_t> ids = {kQuiet1, 1024, kQuiet2, 0};
  auto s = specs(ids);
  ASSERT_EQ(g->set_perfinfo(s.data(), static_cast<unsigned>(s.size())), 0);
  zp_platform::pmu_set_counter(0, 400);
  zp_platform::pmu_set_counter(1, 0xFFFFFFF0u);
  ASSERT_EQ(g->execute(env()), 0);
  auto v = asking(ids);
  ASSERT_EQ(g->get_perfinfo(v.data(), static_cast<unsigned>(v.size())), 0);
  EXPECT_EQ(v[0].value, 600u);
  EXPECT_EQ(v[1].value, 1u) << "one run";
  EXPECT_EQ(v[2].value, 0x20u) << "the wrap widened";
  EXPECT_GT(v[3].value, 0u) << "cycles";

  // The next run starts where this one stopped.
  ASSERT_EQ(g->execute(env()), 0);
  ASSERT_EQ(g->get_perfinfo(v.data(), static_cast<unsigned>(v.size())), 0);
  EXPECT_EQ(v[0].value, 0u);
  EXPECT_EQ(v[2].value, 0u);

  // Counts other than the events set; an order that differs is only logged.
  zp_test::LogCapture log;
  EXPECT_EQ(g->get_perfinfo(v.data(), 3), 27);
  EXPECT_TRUE(log.contains(":ERROR:Number of captured PMUs does not match size of retrieval array."));
  std::swap(v[0].event, v[2].event);
  EXPECT_EQ(g->get_perfinfo(v.data(), 4), 0);
  EXPECT_TRUE(log.contains(":ERROR:Mismatch at 0:  Expected event 258 does not match captured event 257"));
}

TEST_F(PerfRuns, ACounterTakenOverDuringARunIsInvalidAndTheRestStillCount) {
  Graph* g = make({{0, kNone, kNone, [](Graph*) {
                      PmuRegs regs(true);
                      regs.set_event(0, 0x1F0);  // someone else's event now
                      regs.write_regs();
                      zp_platform::pmu_set_counter(1, 50);
                      return 0;
                    }}});
  const std::vector<uint32_t> ids = {kQuiet1, kQuiet2, 1024};
  auto s = specs(ids);
  ASSERT_EQ(g->set_perfinfo(s.data(), 3), 0);
  zp_test::LogCapture log(1);
  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_TRUE(log.contains("WARNING:Mismatch for counter 0:  Expected 257 but hardware is using 496"));
  ASSERT_EQ(g->perf.events()[0].counter, PerfManager::kInvalid);
  EXPECT_EQ(g->perf.events()[1].value, 50u);
  EXPECT_EQ(g->perf.events()[2].value, 1u);
  auto v = asking(ids);
  EXPECT_EQ(g->get_perfinfo(v.data(), 3), 29);
}

// With the PMU off limits the hardware records are reset, and every record
// after them is still taken.
TEST_F(PerfRuns, ADisabledPmuResetsTheHardwareRecordsAndTakesTheOthers) {
  Graph* g = make({{0, kNone, kNone, {}}});
  g->options.skip_pmus = true;
  const std::vector<uint32_t> ids = {kQuiet1, 1024, kQuiet2, 1026};
  auto s = specs(ids);
  ASSERT_EQ(g->set_perfinfo(s.data(), 4), 0);
  EXPECT_EQ(PmuRegs(true).get_event(0), 0) << "the configuration is not written";
  ASSERT_EQ(g->execute(env()), 0);
  ASSERT_EQ(g->execute(env()), 0);
  auto v = asking(ids);
  ASSERT_EQ(g->get_perfinfo(v.data(), 4), 0);
  EXPECT_EQ(v[0].value, 0u);
  EXPECT_EQ(v[1].value, 1u) << "after the first hardware record";
  EXPECT_EQ(v[2].value, 0u);
  EXPECT_EQ(v[3].value, 1u);
  EXPECT_EQ(g->perf.events()[0].start, 0u);
}

TEST_F(PerfRuns, TheTimeEventGivesTheElapsedValueOfTheRun) {
  Graph* g = make({{0, kNone, kNone, [](Graph*) {
                      zp_platform::pmu_set_counter(0, 9000);
                      return 0;
                    }}});
  zp_test::LogCapture log(3);
  ASSERT_EQ(g->set_perf_item(0x1A0), 0);
  EXPECT_TRUE(log.contains("PMU event type: 416 with counter_index : 0"));
  EXPECT_EQ(PmuRegs(true).get_event(0), 0x1A0) << "a hardware time event takes counter 0";
  zp_platform::pmu_set_counter(0, 1000);
  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_EQ(g->get_perf_item(), 8000u);
  // The default, the cycle count.
  ASSERT_EQ(g->set_perf_item(0), 0);
  EXPECT_EQ(g->get_perf_item(), 0u);
  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_GT(g->get_perf_item(), 0u);
  // A packet time event sets the packet mode.
  ASSERT_EQ(g->set_perf_item(6), 0);
  EXPECT_EQ(fenro_usr_get() & FENRO_USR_PACKET_MODE_MASK, 0x1000u);
}

}  // namespace
}  // namespace perf_manager_test
}  // namespace exec_test

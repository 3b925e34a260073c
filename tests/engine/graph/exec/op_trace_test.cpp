// Per-op trace records and the cycle counter: with tracing on, each entry's
// record holds the counter read just before and just after its call; with it
// off, a run reads the counter as often whatever the number of ops.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "platform/test_counters.h"
#include "tests/engine/graph/exec/exec_fixtures.h"

namespace op_trace_test {
namespace {

using namespace exec_test;

// The counting stand-in for the span of a test.
struct CountingCycles {
  explicit CountingCycles(uint64_t start) { zp_platform::cycles_use_counting(true, start); }
  ~CountingCycles() { zp_platform::cycles_use_counting(false); }
};

// n trivial main-list ops, then a main op that opens c2 for n vector ops, which
// count c3 down, and a last main op that waits for c3.
Spec two_lists(unsigned n) {
  Spec s;
  for (unsigned i = 0; i < n; ++i) s.entries.push_back({0, kNone, kNone, {}});
  s.entries.push_back({0, kNone, 2, {}});
  for (unsigned i = 0; i < n; ++i) s.entries.push_back({1, 2, 3, {}});
  s.entries.push_back({0, 3, kNone, {}});
  s.checkpoints = {0, 0, 1, n};
  return s;
}

TEST_F(ExecTest, TracedRecordsHoldTheCounterAroundEachCall) {
  Graph* g = make({{0, kNone, kNone, {}}, {0, kNone, kNone, {}}, {0, kNone, kNone, {}}, {0, kNone, kNone, {}}});
  ASSERT_TRUE(g->op_tracing());
  {
    CountingCycles counting(1000);
    ASSERT_EQ(g->execute(env()), 0);
  }
  Graph::trace_buffer const& t = g->trace_buffers[0];
  ASSERT_EQ(t.end - t.cursor, 6) << "four entries and the two trailing ones";
  ExecListEntry const* base = reinterpret_cast<ExecListEntry const*>(g->list_cursors[0].base);
  const uint32_t first = t.cursor[0].start_cycles;
  EXPECT_GT(first, 1000u);
  for (uint32_t k = 0; k < 4; ++k) {
    trisk::Event const& r = t.cursor[k];
    // Start and end of one call are consecutive reads, and nothing else reads
    // the counter between one entry's end and the next one's start.
    EXPECT_EQ(r.start_cycles, first + 2 * k) << k;
    EXPECT_EQ(r.end_cycles, first + 2 * k + 1) << k;
    EXPECT_EQ(r.start_packets, r.start_cycles) << k;
    EXPECT_EQ(r.end_packets, r.end_cycles) << k;
    EXPECT_EQ(r.tag, 0x100u) << k;
    EXPECT_EQ(reinterpret_cast<ExecListEntry const*>(r.entry), base + k) << k;
  }
  EXPECT_EQ(t.cursor[4].entry, nullptr) << "the end-of-run entry is not run by the loop";
}

using R = trisk::RunRecord;
// The run record's stamps in the order of the run.
constexpr unsigned kRunOrder[] = {R::kRunStart,  R::kPrioritySet, R::kVtcmAcquired, R::kTolmPowerRequested,
                                  R::kTolmLocked, R::kListStart,   R::kListEnd,      R::kRunEnd};

// The graph's last run record, having checked that its Tolm-power stamp is the
// run's setup reading (in cycles and in time).
trisk::RunRecord last_record_with_setup_stamp(Graph* g) {
  trisk::RunRecord r;
  std::memcpy(&r, g->run_trace.records[g->run_trace.last].data(), sizeof r);
  const uint64_t setup =
      (uint64_t{g->run_start_check.start_cycles} << 32) | uint64_t{g->run_start_check.end_cycles};
  EXPECT_EQ(uint64_t{r.cycles[R::kTolmPowerRequested]}, setup);
  EXPECT_EQ(static_cast<uint32_t>(r.usecs[R::kTolmPowerRequested]), g->run_start_check.tag);
  return r;
}

// The run record's stamps are readings of their own, in the order of the run,
// except the Tolm-power-requested stamp, which directly follows the setup
// reading and is that reading (the run's first time check holds it too).
TEST_F(ExecTest, TheTolmPowerStampIsTheSetupReading) {
  Graph* g = make({{0, kNone, kNone, {}}, {0, kNone, kNone, {}}});
  {
    CountingCycles counting(5000);
    ASSERT_EQ(g->execute(env()), 0);
  }
  ASSERT_GE(g->run_trace.last, 0);
  const trisk::RunRecord r = last_record_with_setup_stamp(g);
  const auto& order = kRunOrder;
  for (size_t i = 1; i < std::size(order); ++i)
    EXPECT_LT(uint64_t{r.cycles[order[i - 1]]}, uint64_t{r.cycles[order[i]]}) << "stamp " << order[i];
  EXPECT_EQ(uint64_t{r.cycles[R::kRunStart]}, 5000u) << "the run's first reading";
}

// With the real counters a stamp's time and cycles are one reading, the user
// timer first: in the run's order neither steps back, and the Tolm-power
// stamp is still the setup reading in both.
TEST_F(ExecTest, RealCounterStampsKeepTheRunsOrderInTimeAndCycles) {
  Graph* g = make({{0, kNone, kNone, {}}, {0, kNone, kNone, {}}});
  ASSERT_EQ(g->execute(env()), 0);
  ASSERT_GE(g->run_trace.last, 0);
  const trisk::RunRecord r = last_record_with_setup_stamp(g);
  const auto& order = kRunOrder;
  for (size_t i = 1; i < std::size(order); ++i) {
    EXPECT_LE(uint64_t{r.usecs[order[i - 1]]}, uint64_t{r.usecs[order[i]]}) << "stamp " << order[i];
    EXPECT_LE(uint64_t{r.cycles[order[i - 1]]}, uint64_t{r.cycles[order[i]]}) << "stamp " << order[i];
  }
}

TEST_F(ExecTest, TracedBackgroundRecordsGoToTheirEntrysSlot) {
  Graph* g = make(two_lists(6));
  ASSERT_EQ(g->execute(env()), 0);
  Graph::trace_buffer const& t = g->trace_buffers[1];
  ExecListEntry const* base = reinterpret_cast<ExecListEntry const*>(g->list_cursors[1].base);
  for (uint32_t k = 0; k < g->list_cursors[1].count; ++k) {
    EXPECT_EQ(reinterpret_cast<ExecListEntry const*>(t.cursor[k].entry), base + k) << k;
    EXPECT_EQ(t.cursor[k].tag & ~0xFFu, 0x200u) << k;
    EXPECT_LE(t.cursor[k].start_cycles, t.cursor[k].end_cycles) << k;
  }
}

TEST_F(ExecTest, UntracedRunsReadTheCounterAsOftenForAnyNumberOfOps) {
  auto reads_of_a_run = [&](unsigned n) {
    Graph* g = make(two_lists(n));
    g->set_op_tracing(false);
    for (auto const& b : g->trace_buffers) EXPECT_EQ(b.cursor, nullptr);
    CountingCycles counting(0);
    EXPECT_EQ(g->execute(env()), 0);
    EXPECT_EQ(g->list_cursors[0].index, n + 2);
    return zp_platform::cycles_reads();
  };
  const uint64_t few = reads_of_a_run(4);
  const uint64_t many = reads_of_a_run(300);
  // The main list's last entry may or may not have to wait for the vector
  // list: a wait is timed with two reads.
  EXPECT_LE(many, few + 2);
  EXPECT_LE(few, many + 2);
}

TEST_F(ExecTest, TracingCanBeTurnedOffAndOnAgain) {
  Graph* g = make({{0, kNone, kNone, {}}, {0, kNone, kNone, {}}});
  g->set_op_tracing(false);
  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_EQ(g->optrace_size(), 2u + 2) << "the entries run and the two time checks";
  g->set_op_tracing(true);
  Graph::trace_buffer const& t = g->trace_buffers[0];
  ASSERT_EQ(t.end - t.cursor, 4);
  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_EQ(t.cursor[1].tag, 0x100u);
  EXPECT_LT(t.cursor[1].start_cycles - t.cursor[0].start_cycles, 0x80000000u) << "in execution order";
}

// Trace buffers start as zero records: before a graph's first run, and again
// when tracing is turned on anew after runs wrote records (the block may then
// be one the heap hands back). 40,000 entries make a buffer beyond the size
// the heap maps afresh; 3 one the heap reuses.
TEST_F(ExecTest, TraceRecordsReadZeroUntilARunWritesThem) {
  for (unsigned n : {3u, 40000u}) {
    Spec s;
    for (unsigned i = 0; i < n; ++i) s.entries.push_back({0, kNone, kNone, {}});
    Graph* g = make(s);
    ASSERT_TRUE(g->op_tracing());
    auto all_zero = [&](char const* when) {
      Graph::trace_buffer const& t = g->trace_buffers[0];
      ASSERT_EQ(t.end - t.cursor, static_cast<ptrdiff_t>(n + 2)) << when;
      unsigned nonzero = 0;
      for (trisk::Event const* r = t.cursor; r != t.end; ++r) {
        nonzero += r->start_cycles != 0 || r->tag != 0 || r->end_cycles != 0 || r->entry != nullptr ||
                   r->start_packets != 0 || r->end_packets != 0;
      }
      EXPECT_EQ(nonzero, 0u) << when << ", " << n << " entries";
    };
    all_zero("after the load");
    ASSERT_EQ(g->execute(env()), 0);
    EXPECT_EQ(g->trace_buffers[0].cursor[0].tag, 0x100u) << "the run wrote its records";
    g->set_op_tracing(false);
    g->set_op_tracing(true);
    all_zero("tracing on again");
  }
}

}  // namespace
}  // namespace op_trace_test

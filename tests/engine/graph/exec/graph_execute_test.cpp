// Runs of prepared graphs: the main list on the calling thread, the vector and
// matrix lists on the environment's workers, gates and done counters between
// them, failures, aborts, empty runs and what a run gives back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/graph/graph_registry.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/os/tolm_power.h"
#include "platform/test_crm.h"
#include "platform/test_dma.h"
#include "tests/engine/graph/exec/exec_fixtures.h"
#include "tests/support/log_capture.h"

namespace graph_execute_test {
namespace {

using namespace exec_test;

// The status execute() gives for an aborted run; the ops in these tests fail with other numbers
// (7, 9, 13), so the two outcomes can't be confused.
constexpr GraphStatus kAbort = 102;

// Reads a live counter with an atomic acquire load because background workers count these down
// concurrently. The cast gives the builtin a plain int32_t to load.
int32_t counter(Graph* g, unsigned k) {
  return __atomic_load_n(reinterpret_cast<int32_t*>(&g->checkpoint_table.live[k]), __ATOMIC_ACQUIRE);
}

TEST_F(ExecTest, MainVectorAndMatrixListsRunToZeroWithTheirGatesHonoured) {
  // c2: the main list's first entry opens the background lists; c3 counts the
  // 8 vector entries down; c4 the two matrix entries (one worker: in order).
  Journal j;
  // Atomic because several vector workers add to it at once while the main list's second entry
  // reads it on the calling thread.
  std::atomic<int> vector_done{0};
  std::vector<Entry> e;
  // An entry is the list (0 main, 1 vector, 2 matrix), the counter it waits on, the counter it
  // counts down when done, and its body. This one waits on nothing and takes c2 from 1 to 0, which
  // lets the vector entries and the first matrix entry start.
  e.push_back({0, kNone, 2, [&](Graph*) {
                 j.add(0);
                 return 0;
               }});
  for (int i = 0; i < 8; ++i) {
    e.push_back({1, 2, 3, [&, i](Graph*) {
                   j.add(100 + i);
                   vector_done.fetch_add(1);
                   return 0;
                 }});
  }
  e.push_back({2, 2, kNone, [&](Graph*) {
                 j.add(200);
                 return 0;
               }});
  // Names no gate of its own, so only the list order keeps it behind the entry that logs 200. It
  // alone counts c4 down, which is why c4 starts at 1 although the list has two entries.
  e.push_back({2, kNone, 4, [&](Graph*) {
                 j.add(201);
                 return 0;
               }});
  e.push_back({0, 3, kNone, [&](Graph*) {
                 EXPECT_EQ(vector_done.load(), 8) << "the gate opened before every vector entry ran";
                 j.add(1);
                 return 0;
               }});
  e.push_back({0, 4, kNone, [&](Graph*) {
                 j.add(2);
                 return 0;
               }});
  // The starting values are indexed by counter number: c2 = 1, c3 = 8 and c4 = 1 match the number
  // of entries that count each one down. A larger value would leave its gate shut, a smaller one
  // would open it early.
  Graph* g = make(e, {0, 0, 1, 8, 1});

  // The counters end each run at 0, so a repeat only works if execute() loads the starting values
  // again; one run alone would not show that.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    j.clear();
    vector_done = 0;
    ASSERT_EQ(g->execute(env()), 0);
    const auto order = j.get();
    // 1 opening entry + 8 vector + 2 matrix + 2 closing main entries = 13. A missing or doubled
    // entry changes the size, so this is asserted before positions are compared.
    ASSERT_EQ(order.size(), 13u);
    EXPECT_EQ(order.front(), 0);
    EXPECT_EQ(order.back(), 2);
    auto pos = [&](int v) { return std::find(order.begin(), order.end(), v) - order.begin(); };
    EXPECT_LT(pos(200), pos(201)) << "one matrix worker runs its list in order";
    EXPECT_LT(pos(201), pos(2));
    for (int i = 0; i < 8; ++i) EXPECT_LT(pos(100 + i), pos(1));
    for (unsigned k = 2; k < 5; ++k) EXPECT_EQ(counter(g, k), 0) << k;
    EXPECT_EQ(g->active_bkgrnd_workers(), 0u);
    EXPECT_FALSE(zp_platform::crm_tolm_locked(ctx(g))) << "the matrix worker gave the lock back";
  }
  EXPECT_EQ(g->thread_counts[1], 4u);
  EXPECT_EQ(g->thread_counts[2], 1u);
  EXPECT_EQ(g->stop_bits(), 0u);
  EXPECT_EQ(trisk::perf_hysteresis().votes(), 0u) << "each run's Tolm vote was taken back";
}

TEST_F(ExecTest, TraceRecordsCarryTheThreadTags) {
  std::vector<Entry> e = {{0, kNone, 2, {}}, {1, 2, 3, {}},     {1, 2, 3, {}},
                          {2, 2, 4, {}},     {0, 3, kNone, {}}, {0, 4, kNone, {}}};
  Graph* g = make(e, {0, 0, 1, 2, 1});
  ASSERT_EQ(g->execute(env()), 0);
  // Collects the tags of one list's trace records, one per entry in that list.
  auto tags = [&](unsigned l) {
    std::vector<uint32_t> t;
    for (uint32_t i = 0; i < g->list_cursors[l].count; ++i) t.push_back(g->trace_buffers[l].cursor[i].tag);
    return t;
  };
  EXPECT_EQ(tags(0), (std::vector<uint32_t>{0x100, 0x100, 0x100}));
  // The low byte is masked off, so the check holds whichever vector worker took the entry.
  for (uint32_t t : tags(1)) EXPECT_EQ(t & ~0xFFu, 0x200u);
  EXPECT_EQ(tags(2), std::vector<uint32_t>{0x300});
  EXPECT_EQ(g->get_exec_tid(), 0x100u);
}

TEST_F(ExecTest, AFailingMainOpStopsTheListAndEveryCopyHasLandedOnReturn) {
  static uint8_t src[4096], dst[4096];
  std::memset(src, 0x5C, sizeof src);
  std::memset(dst, 0, sizeof dst);
  std::atomic<int> after{0};
  Graph* g = make({{0, kNone, kNone,
                    [](Graph* gr) {
                      // A 20 ms delay keeps the copy in flight after its op has returned 0 and the
                      // next op has failed, so a run that didn't wait would return with dst still
                      // zero.
                      zp_test_dma_set_delay_us(20000);
                      runtime_graph2::dma_memcpy(gr, dst, src, sizeof dst, 0);
                      return 0;
                    }},
                   {0, kNone, kNone, [](Graph*) { return 7; }},
                   {0, kNone, kNone, [&](Graph*) { return after.fetch_add(1), 0; }}});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g->execute(env()), 7);
  EXPECT_EQ(after.load(), 0);
  // dst was cleared beforehand, so 0x5C in the last byte can only have come from the copy.
  EXPECT_EQ(dst[4095], 0x5C) << "returned before the op's copy completed";
  EXPECT_EQ(zp_test_dma_queued(), 0u);
  EXPECT_TRUE(g->stop_bits() & Graph::kStopError);
  EXPECT_TRUE(cap.contains("do_execute_inner() failed: 7"));
  zp_test_dma_set_delay_us(0);
}

TEST_F(ExecTest, ACopyTheDmaEngineFailedFailsTheRun) {
  static uint8_t src[256], dst[256];
  Graph* g = make({{0, kNone, kNone, [](Graph* gr) {
                     // The op itself reports success, so the 255 below can only come from the
                     // run's own look at the DMA outcome.
                     zp_test_dma_fail_after(0);
                     runtime_graph2::dma_memcpy(gr, dst, src, sizeof dst, 0);
                     return 0;  // the op never waits for its copy
                   }}});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g->execute(env()), 255);
  EXPECT_TRUE(cap.contains("DMA failed during execution"));
  zp_test_dma_reset();
  // The body is emptied so the second run doesn't arm the failure again; only state left over from
  // the first run could make it fail.
  ops[0]->body = {};
  EXPECT_EQ(g->execute(env()), 0) << "the next run starts with a clean ring";
}

TEST_F(ExecTest, AbortEndsTheRunWith102AndTheNextRunStartsClear) {
  std::atomic<int> last{0};
  // Captured by reference, so the same graph can run once with the abort and once without it. The
  // aborting op returns 0, which means the 102 comes from the stop bit and not from an op status.
  bool abort = true;
  zp_test::LogCapture quiet(0);
  Graph* g = make({{0, kNone, kNone, {}},
                   {0, kNone, kNone,
                    [&](Graph* gr) {
                      if (abort) gr->trigger_abort();
                      return 0;
                    }},
                   {0, kNone, kNone, [&](Graph*) { return last.fetch_add(1), 0; }}});
  EXPECT_EQ(g->execute(env()), kAbort);
  EXPECT_EQ(last.load(), 0);
  EXPECT_EQ(g->stop_bits() & kStopAbort, 0u) << "the run took its abort";
  abort = false;
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_EQ(last.load(), 1);
}

TEST_F(ExecTest, AnAbortAskedForJustBeforeARunIsNotLost) {
  std::atomic<int> runs{0};
  Graph* g = make({{0, kNone, kNone, [&](Graph*) { return runs.fetch_add(1), 0; }}});
  zp_test::LogCapture quiet(0);
  g->trigger_abort();
  EXPECT_EQ(g->execute(env()), kAbort);
  EXPECT_EQ(runs.load(), 0) << "no entry runs once an abort is asked for";
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_EQ(runs.load(), 1);
}

// A run that ends before its lists run (here: not prepared, nothing to run)
// still answers the abort it saw: the bit is not left for the next run.
TEST_F(ExecTest, AnAbortSeenByARunThatEndsEarlyIsNotLeftForTheNextRun) {
  zp_test::LogCapture quiet(0);
  Graph* g = make({{0, kNone, kNone, {}}});
  // Puts the graph outside the prepared state, so execute() refuses it. The refusal's 8 wins over
  // the abort's 102, yet the abort bit must still be cleared.
  g->state = GRAPH_STATE_EXCEPTION;
  g->trigger_abort();
  EXPECT_EQ(g->execute(env()), 8);
  EXPECT_EQ(g->stop_bits() & kStopAbort, 0u);
  EXPECT_EQ(ops[0]->runs.load(), 0);
  // A lone matrix entry counts as nothing to run, which gives 21 and exercises a second early way
  // out.
  Graph* empty = make({{2, kNone, kNone, {}}});
  empty->trigger_abort();
  EXPECT_EQ(empty->execute(env()), 21);
  EXPECT_EQ(empty->stop_bits() & kStopAbort, 0u);
}

// Unlike an abort, a pending yield does not end the run: it is handled, the bit is cleared, and
// the entry still runs once with status 0.
TEST_F(ExecTest, AYieldAskedForJustBeforeARunIsAnsweredFirst) {
  std::atomic<int> runs{0};
  Graph* g = make({{0, kNone, kNone, [&](Graph*) { return runs.fetch_add(1), 0; }}});
  g->request_yield();
  zp_test::LogCapture cap(3);
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(cap.contains("Yield initiated."));
  EXPECT_TRUE(cap.contains("Looks like we don't need to yield."));
  EXPECT_EQ(g->stop_bits(), 0u);
}

TEST_F(ExecTest, NothingToRunGives21) {
  Graph* g = make({{2, kNone, kNone, {}}});
  zp_test::LogCapture cap(1);
  EXPECT_EQ(g->execute(env()), 21);
  EXPECT_TRUE(cap.contains("No ops to execute?"));
  EXPECT_EQ(ops[0]->runs.load(), 0);
  EXPECT_EQ(trisk::perf_hysteresis().votes(), 0u);
}

TEST_F(ExecTest, AVectorListWithAnEmptyMainListRuns) {
  // c2 starts at 2 and both entries count it down, but no main entry waits on it. The run's own
  // wait for its workers is what makes the active count 0 on return.
  Graph* g = make({{1, kNone, 2, {}}, {1, kNone, 2, {}}}, {0, 0, 2});
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_TRUE(eventually([&] { return ops[0]->runs.load() == 1 && ops[1]->runs.load() == 1; }));
  EXPECT_EQ(g->active_bkgrnd_workers(), 0u) << "the run waited for its workers";
}

TEST_F(ExecTest, AGraphNotPreparedIsRefusedWith8) {
  Graph* g = make({{0, kNone, kNone, {}}});
  g->state = GRAPH_STATE_EXCEPTION;
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g->execute(env()), 8);
  EXPECT_TRUE(cap.contains("execute() when not in PREPARED state. state = 5"));
  EXPECT_EQ(zp_platform::crm_tolm_locked(ctx(g)), false);
  EXPECT_EQ(trisk::perf_hysteresis().votes(), 0u);
}

TEST_F(ExecTest, AnExceptionAnOpWrapperCaughtLeavesTheGraphInState5) {
  // The explicit return type is needed because a body that only throws would otherwise be deduced
  // as returning void.
  Graph* g = make({{0, kNone, kNone, [](Graph*) -> GraphStatus { throw std::runtime_error("boom"); }}});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g->execute(env()), 99);
  EXPECT_EQ(g->state, GRAPH_STATE_EXCEPTION);
  EXPECT_TRUE(cap.contains("Exception during execution with boom"));
  // The state stays at exception after the 99, so a second run is refused before any op starts.
  EXPECT_EQ(g->execute(env()), 8);
}

TEST_F(ExecTest, ABackgroundFailureStopsTheMainListAndIsTheRunsStatus) {
  // The main list waits on c3, which nothing counts down: the error stop ends the wait.
  Graph* g = make({{0, kNone, 2, {}}, {1, 2, kNone, [](Graph*) { return 9; }}, {0, 3, kNone, {}}}, {0, 0, 1, 1});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g->execute(env()), 9);
  EXPECT_EQ(ops[2]->runs.load(), 0);
  EXPECT_TRUE(cap.contains("Thread: 20"));
  EXPECT_TRUE(cap.contains("Got error 9"));
  EXPECT_EQ(g->bkgrnd_error_status(), 9);
  EXPECT_EQ(g->active_bkgrnd_workers(), 0u);
}

TEST_F(ExecTest, AFailingMatrixOpIsTheStatusEvenWhenTheUnlockSucceeds) {
  // The matrix op fails while its worker holds the Tolm lock. The release that follows succeeds,
  // and that success must not overwrite the 13.
  Graph* g = make({{0, kNone, 2, {}}, {2, 2, 3, [](Graph*) { return 13; }}, {0, 3, kNone, {}}}, {0, 0, 1, 1});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g->execute(env()), 13);
  EXPECT_FALSE(zp_platform::crm_tolm_locked(ctx(g)));
  EXPECT_FALSE(cap.contains("failed to tolm release"));
}

TEST_F(ExecTest, AfterAnAbortNoWorkerRunsOrHoldsTheTolmLock) {
  // A vector worker and the matrix worker wait on a gate that never opens;
  // the main list waits for them and is aborted from another thread.
  std::atomic<bool> matrix_started{false};
  // c2 and c3 both start at 1 and no entry counts either down, so this run can only end through
  // the abort. The ungated matrix entry is the one that runs in the background, and it signals
  // that the matrix worker has started.
  Graph* g = make({{0, kNone, kNone, {}},
                   {1, 3, kNone, {}},
                   {2, kNone, kNone, [&](Graph*) { return matrix_started = true, 0; }},
                   {2, 3, kNone, {}},
                   {0, 2, kNone, {}}},
                  {0, 0, 1, 1});
  zp_test::LogCapture quiet(0);
  std::thread aborter([&] {
    // Waiting for the matrix entry makes the abort hit a run in progress instead of one about to
    // start; the short sleep gives the workers time to reach their closed gates.
    EXPECT_TRUE(eventually([&] { return matrix_started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g->trigger_abort();
  });
  EXPECT_EQ(g->execute(env()), kAbort);
  aborter.join();
  EXPECT_EQ(g->active_bkgrnd_workers(), 0u) << "a worker still ran when the run returned";
  EXPECT_FALSE(zp_platform::crm_tolm_locked(ctx(g))) << "a worker kept the Tolm lock";
  EXPECT_EQ(ops[1]->runs.load(), 0);
  EXPECT_EQ(ops[3]->runs.load(), 0);
  // The next run syncs nothing stale: the same graph runs through once the gate opens.
  g->checkpoint_table.starting_values[3] = 0;
  // A gate whose counter starts at 0 is open from the beginning, so with c2 and c3 both at 0 every
  // entry can run.
  g->checkpoint_table.starting_values[2] = 0;
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_EQ(ops[1]->runs.load(), 1);
  EXPECT_EQ(ops[3]->runs.load(), 1);
}

TEST_F(ExecTest, AGoodRunWaitsForBackgroundOpsThatUseVtcmBeforeReleasingIt) {
  // Nothing in the main list waits for the vector entry; it still ends before the run does.
  std::atomic<bool> finished{false};
  // The vector entry has no gate and no done counter, so nothing in the graph orders it against
  // the main list. Its 30 ms sleep outlasts the main entry, and its VTCM write then needs the
  // memory to be held still.
  Graph* g = make({{0, kNone, kNone, {}}, {1, kNone, kNone, [&](Graph* gr) {
                                             std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                             vtcm(gr)[100] = 1;
                                             finished = true;
                                             return 0;
                                           }}});
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(g->active_bkgrnd_workers(), 0u);
}

TEST_F(ExecTest, CheckpointCheckCatchesACounterLeftNonZero) {
  // The last counter (the park word) is outside the compile-time accounting.
  Graph* g = make(Spec{{{0, 0, kNone, {}}}, {0, 0, 1}, 64 * 1024, {{"chkpt_check", "1"}}});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g->execute(env()), 255);
  EXPECT_TRUE(cap.contains("There is a non-zero checkpoint. This may indicate a race condition in the graph."));
  EXPECT_EQ(trisk::perf_hysteresis().votes(), 0u) << "Tolm power voted off";
  EXPECT_FALSE(zp_platform::crm_tolm_locked(ctx(g)));
}

TEST_F(ExecTest, TheRequestTimeoutOfARun) {
  struct {
    const char* option;
    uint32_t want;
  } cases[] = {{"0", 10000000}, {"20000000", 10000000}, {"5000", 5000}, {"-1", 0xFFFFFFFFu}};
  Graph* g = make({{0, kNone, kNone, {}}});
  for (auto const& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_EQ(g->options.set_option("vtcm_request_timeout", c.option), 0);
    EXPECT_EQ(g->execute(env()), 0);
    EXPECT_EQ(g->vtcm_wrapper.vtcm.timeout_us, c.want);
  }
}

TEST_F(ExecTest, ImplicitPowerControlOffVotesNothing) {
  Graph* g = make({{0, kNone, kNone, [](Graph*) {
                      // Checked inside the op because the vote count is back at 0 after a run
                      // either way; only during the run do the two settings differ.
                      EXPECT_EQ(trisk::perf_hysteresis().votes(), 0u);
                      return 0;
                    }}});
  // The setter returns the previous setting: true here because control starts on, false at the
  // later call that turns it on again. With control off, both toggles still report success.
  EXPECT_TRUE(g->set_tolm_implicit_pwr_ctrl(false));
  EXPECT_TRUE(g->toggle_tolm_power(true));
  EXPECT_TRUE(g->toggle_tolm_power(false));
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_FALSE(g->set_tolm_implicit_pwr_ctrl(true));
  ops[0]->body = [](Graph*) {
    EXPECT_EQ(trisk::perf_hysteresis().votes(), 1u);
    return 0;
  };
  EXPECT_EQ(g->execute(env()), 0);
}

TEST_F(ExecTest, RepeatedRunsGiveTheSameResults) {
  // Each run: the main list writes a pattern into VTCM, the vector workers
  // transform slices of it, the matrix worker sums them, the main list checks.
  constexpr int kSlices = 8;
  uint32_t sum = 0;
  std::vector<Entry> e;
  e.push_back({0, kNone, 2, [](Graph* g) {
                 // The cast wraps the product to a byte, for example i = 86 gives 258, stored as
                 // 2. The pattern must be rewritten each run because the vector entries XOR it in
                 // place, and a second XOR would undo the first.
                 for (int i = 0; i < 1024; ++i) vtcm(g)[i] = static_cast<uint8_t>(i * 3);
                 return 0;
               }});
  for (int s = 0; s < kSlices; ++s) {
    e.push_back({1, 2, 3, [s](Graph* g) {
                   // Slice s covers bytes s * 128 to s * 128 + 127, and 8 slices fill the 1024
                   // bytes exactly. No two entries touch the same byte, so the workers need no
                   // lock.
                   for (int i = 0; i < 128; ++i) vtcm(g)[s * 128 + i] ^= 0xA5;
                   return 0;
                 }});
  }
  // Waits on c3, which reaches 0 only after all 8 slices are done, so the sum never sees a
  // half-transformed buffer. The plain sum variable is read by the test only after execute()
  // returns.
  e.push_back({2, 3, 4, [&](Graph* g) {
                 sum = 0;
                 for (int i = 0; i < 1024; ++i) sum += vtcm(g)[i];
                 return 0;
               }});
  e.push_back({0, 4, kNone, {}});
  Graph* g = make(e, {0, 0, 1, kSlices, 1});
  uint32_t want = 0;
  // The same transform computed without the graph: the cast binds before the XOR, so i = 0 adds
  // 0xA5 = 165.
  for (int i = 0; i < 1024; ++i) want += static_cast<uint8_t>(i * 3) ^ 0xA5;
  for (int run = 0; run < 2000; ++run) {
    // Cleared so a run that skipped the matrix entry can't pass on the previous run's sum.
    sum = 0;
    ASSERT_EQ(g->execute(env()), 0) << run;
    ASSERT_EQ(sum, want) << run;
  }
  // Still 128 after 2000 runs, so the run trace does not grow with the number of runs.
  EXPECT_EQ(g->run_trace.in_use(), 128u);
}

}  // namespace
}  // namespace graph_execute_test

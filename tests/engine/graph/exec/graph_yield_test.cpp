// Yields in the middle of a run (with and without another client waiting for
// the VTCM), the release of a retained reservation, subgraphs, and the
// elementwise workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/graph/graph_registry.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "platform/test_crm.h"
#include "platform/test_device.h"
#include "tests/engine/graph/exec/exec_fixtures.h"
#include "tests/engine/os/vtcm_test_util.h"
#include "tests/support/log_capture.h"

namespace graph_yield_test {
namespace {

using namespace exec_test;

constexpr uint32_t kWindow = 16 * 1024;

void fill(uint8_t* p, uint32_t n, uint8_t seed) {
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
}
bool same(uint8_t const* p, uint32_t n, uint8_t seed) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  return true;
}

class YieldTest : public ExecTest {
 protected:
  // A graph that writes VTCM, then waits in its second entry until asked to
  // yield, then checks VTCM; with background entries around the yield when
  // `background` is set (vector entries, and a matrix entry: matrix list on
  // its worker).
  Graph* yielding_graph(bool background, Graph* root = nullptr) {
    std::vector<Entry> e;
    e.push_back({0, kNone, 2, [](Graph* g) { return fill(vtcm(g), kWindow, 31), 0; }});
    e.push_back({0, kNone, kNone, [this](Graph* g) {
                   ready = true;
                   EXPECT_TRUE(eventually([&] { return (g->stop_bits() & kStopYieldRequested) != 0; }));
                   return 0;
                 }});
    e.push_back({0, kNone, kNone, [this](Graph* g) { return intact = same(vtcm(g), kWindow, 31), 0; }});
    if (background) {
      for (int i = 0; i < 4; ++i) e.push_back({1, 2, 3, [this](Graph*) { return vec_runs.fetch_add(1), 0; }});
      e.push_back({2, 2, 4, [this](Graph*) { return mtx_runs.fetch_add(1), 0; }});
      e.push_back({0, 3, kNone, {}});
      e.push_back({0, 4, kNone, {}});
    }
    Spec spec{e, {0, 0, 1, 4, 1}, kWindow};
    spec.parent = root;
    return make(spec);
  }

  // Runs g on another thread; once its second entry waits, another client
  // asks for the VTCM and gives it back as soon as it had it.
  GraphStatus run_with_second_client(Graph* g, uint32_t client_timeout_us = 0) {
    GraphStatus status = -1;
    std::thread runner([&] { status = g->execute(env()); });
    EXPECT_TRUE(eventually([&] { return ready.load(); }));
    {
      vtcm_test::SecondClient other(4096, client_timeout_us);
      other.release();
      EXPECT_TRUE(other.wait_done());
      runner.join();
    }
    return status;
  }

  std::atomic<bool> ready{false};
  std::atomic<bool> intact{false};
  std::atomic<int> vec_runs{0}, mtx_runs{0};
};

TEST_F(YieldTest, AYieldWithAPendingReleaseKeepsTheVtcmContentsAndResumesInPlace) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "with background lists" : "main list only");
    ready = false;
    intact = false;
    Graph* g = yielding_graph(background);
    zp_test::LogCapture cap(3);
    EXPECT_EQ(run_with_second_client(g), 0);
    EXPECT_TRUE(intact.load()) << "VTCM after the yield differs from VTCM before it";
    EXPECT_TRUE(cap.contains("Releasing VTCM"));
    EXPECT_TRUE(cap.contains("Releasing and Re-Acquiring VTCM"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ops[i]->runs.load(), 1) << "main entry " << i;
    EXPECT_EQ(g->yield_stats.in_use(), 1u);
    trisk::RunRecord r;
    std::memcpy(&r, g->run_trace.records[g->run_trace.last].data(), sizeof r);
    EXPECT_EQ(r.yields, 1u);
    if (background) {
      EXPECT_EQ(vec_runs.load(), 4) << "every vector entry ran once across the yield";
      EXPECT_EQ(mtx_runs.load(), 1);
    }
    EXPECT_EQ(g->stop_bits(), 0u);
    EXPECT_FALSE(zp_platform::crm_tolm_locked(ctx(g)));
    EXPECT_EQ(zp_platform::crm_holder(), 0u) << "the run gave the VTCM back";
    EXPECT_EQ(g->active_bkgrnd_workers(), 0u);
    trisk::graph_registry_delete_all();
    ops.clear();
    vec_runs = 0;
    mtx_runs = 0;
  }
}

TEST_F(YieldTest, AYieldWithoutAPendingReleaseOnlyRestartsTheWorkers) {
  Journal j;
  Graph* g = make({{0, kNone, 2, [&](Graph*) { return j.add(0), 0; }},
                   {0, kNone, kNone,
                    [&](Graph* gr) {
                      j.add(1);
                      gr->request_yield();
                      return 0;
                    }},
                   {1, 2, 3, [&](Graph*) { return j.add(10), 0; }},
                   {0, 3, kNone, [&](Graph*) { return j.add(2), 0; }}},
                  {0, 0, 1, 1});
  zp_test::LogCapture cap(3);
  EXPECT_EQ(g->execute(env()), 0);
  const auto order = j.get();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), 0);
  EXPECT_EQ(order.back(), 2) << "the entry after the yield ran once, after it";
  EXPECT_TRUE(cap.contains("Looks like we don't need to yield."));
  EXPECT_TRUE(cap.contains("Vec workers synced."));
  EXPECT_FALSE(cap.contains("Releasing VTCM"));
  EXPECT_EQ(g->yield_stats.in_use(), 0u);
}

TEST_F(YieldTest, AFailedReacquireEndsTheRunWith35AndDisablesTheCachedRelease) {
  Graph* g = yielding_graph(false);
  g->set_retention_mode(true);
  zp_platform::crm_fail_next("compute_resource_yield_cached");
  zp_test::LogCapture cap(0);
  // The failed yield leaves the VTCM to nobody: the other client gives up.
  EXPECT_EQ(run_with_second_client(g, 200000), 35);
  EXPECT_TRUE(cap.contains("VTCM cached release & re-acquire failed"));
  EXPECT_TRUE(cap.contains("Graph did not yield and re-aquire resource successfully. Graph execution failure."));
  EXPECT_FALSE(intact.load()) << "nothing ran after the failed yield";
  g->request_yield();
  EXPECT_EQ(g->check_yield_cached_release(env()), 0) << "cached release stays disabled";
  EXPECT_FALSE(zp_platform::crm_tolm_locked(ctx(g)));
}

// A child graph borrows its root's yield buffer and unit information: deleting
// the root first must leave both alive for the child's runs and yields.
TEST_F(YieldTest, AChildWhoseRootWasDeletedStillYieldsAndRuns) {
  Graph* root = make({{0, kNone, kNone, {}}});
  Graph* child = yielding_graph(false, root);
  ASSERT_EQ(child->vtcm_wrapper.req, root->vtcm_wrapper.req);
  std::weak_ptr<Graph> root_alive = trisk::graph_registry_hold(root);
  ASSERT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(root->graph_id)), 0);
  EXPECT_FALSE(root_alive.expired()) << "the child holds its root";
  EXPECT_EQ(run_with_second_client(child), 0);
  EXPECT_TRUE(intact.load()) << "VTCM after the yield differs from VTCM before it";
  EXPECT_EQ(child->yield_stats.in_use(), 1u);
  ready = false;
  EXPECT_EQ(run_with_second_client(child), 0) << "and again";
  EXPECT_TRUE(intact.load());
  ASSERT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(child->graph_id)), 0);
  EXPECT_TRUE(root_alive.expired()) << "the root goes with its last child";
}

// ---- retention ----

// Two graphs of one context group share a reservation and, at offset 0, the
// same window. In retention mode the grant stays held between runs; still only
// one of them may be inside a run at a time.
TEST_F(YieldTest, TwoGraphsOfAContextGroupInRetentionModeNeverRunAtOnce) {
  constexpr int kRuns = 150;
  std::atomic<int> inside{0}, overlaps{0}, damaged{0};
  auto body = [&](uint8_t seed) {
    return [&, seed](Graph* g) {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      fill(vtcm(g), 512, seed);
      for (int i = 0; i < 50; ++i) std::this_thread::yield();
      if (!same(vtcm(g), 512, seed)) damaged.fetch_add(1);
      inside.fetch_sub(1);
      return 0;
    };
  };
  const std::vector<std::pair<std::string, std::string>> group = {{"vtcm_ctx_grp", "3"}};
  Graph* a = make(Spec{{{0, kNone, kNone, body(11)}}, {0, 0}, kWindow, group});
  Graph* b = make(Spec{{{0, kNone, kNone, body(97)}}, {0, 0}, kWindow, group});
  ASSERT_EQ(a->vtcm_wrapper.req, b->vtcm_wrapper.req);
  ASSERT_EQ(vtcm(a), vtcm(b));
  a->set_retention_mode(true);
  b->set_retention_mode(true);
  std::atomic<int> failed{0};
  auto runs = [&](Graph* g) {
    for (int i = 0; i < kRuns; ++i)
      if (g->execute(env()) != 0) failed.fetch_add(1);
  };
  std::thread ta(runs, a), tb(runs, b);
  ta.join();
  tb.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(overlaps.load(), 0) << "both graphs were inside a run at once";
  EXPECT_EQ(damaged.load(), 0) << "a run found its window overwritten by the other graph";
  EXPECT_EQ(ops[0]->runs.load() + ops[1]->runs.load(), 2 * kRuns);
  EXPECT_EQ(a->explicit_cached_release(env()), 0);
  EXPECT_EQ(zp_platform::crm_holder(), 0u);
}

TEST_F(YieldTest, ARetainedReservationStaysHeldUntilReleased) {
  Graph* g = make({{0, kNone, kNone, {}}});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g->explicit_cached_release(env()), 24);
  EXPECT_TRUE(cap.contains("Not in resource retention mode."));

  g->set_retention_mode(true);
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_EQ(zp_platform::crm_holder(), ctx(g)) << "kept between runs";
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_EQ(g->check_yield_cached_release(env()), 0) << "no yield asked for: nothing happens";
  EXPECT_EQ(zp_platform::crm_holder(), ctx(g));
  EXPECT_EQ(g->explicit_cached_release(env()), 0);
  EXPECT_EQ(zp_platform::crm_holder(), 0u);

  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_EQ(zp_platform::crm_holder(), ctx(g));
  g->request_yield();
  EXPECT_EQ(g->check_yield_cached_release(env()), 101);
  EXPECT_EQ(zp_platform::crm_holder(), 0u);
  EXPECT_EQ(g->stop_bits(), 0u);
}

TEST_F(YieldTest, AReleaseAskedForDuringARunHappensWhenTheRunEnds) {
  std::atomic<bool> released_during{true};
  Graph* g = make({{0, kNone, kNone, [&](Graph* gr) {
                      // The interface's call comes from another thread.
                      std::thread t([&] { EXPECT_EQ(gr->explicit_cached_release(env()), 0); });
                      t.join();
                      released_during = zp_platform::crm_holder() != ctx(gr);
                      vtcm(gr)[0] = 1;  // still ours
                      return 0;
                    }}});
  g->set_retention_mode(true);
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_FALSE(released_during.load()) << "the reservation went while the run used it";
  EXPECT_EQ(zp_platform::crm_holder(), 0u) << "given back at the run's end";
}

// A yield asked for before a pass is answered after the pass's first entry:
// that entry still sees the request, the next one sees it answered.
TEST_F(YieldTest, AYieldAskedForBeforeAPassIsAnsweredAfterItsFirstEntry) {
  std::vector<int> saw(3, -1);
  std::vector<Entry> e;
  for (int i = 0; i < 3; ++i)
    e.push_back({0, kNone, kNone, [&saw, i](Graph* g) {
                   saw[i] = (g->stop_bits() & kStopYieldRequested) != 0;
                   return 0;
                 }});
  Graph* g = make(e);
  g->request_yield();
  zp_test::LogCapture cap(3);
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_EQ(saw, (std::vector<int>{1, 0, 0})) << "1: the entry ran while the request was pending";
  EXPECT_TRUE(cap.contains("Looks like we don't need to yield."));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ops[i]->runs.load(), 1) << "entry " << i;
}

// A request at the run's start and again at the end of every yield (the hook
// runs where the workers start): each pass still runs an entry, and once the
// list has ended the run ends instead of yielding on.
TEST_F(YieldTest, RequestsAfterEveryYieldStillLetTheRunEnd) {
  use_dreb(0);
  constexpr int kCap = 50;  // bounds the requests, so that a fault shows as a count
  int starts = 0;
  Graph* g = nullptr;
  dreb_->on_worker_start = [&] {
    if (++starts <= kCap) g->request_yield();
  };
  Journal j;
  g = make({{0, kNone, kNone, [&](Graph*) { return j.add(0), 0; }},
            {0, kNone, kNone, [&](Graph*) { return j.add(1), 0; }}});
  zp_test::LogCapture quiet(0);
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_EQ(j.get(), (std::vector<int>{0, 1}));
  // The start of the run, then one yield after each entry; none after the
  // list ended.
  EXPECT_EQ(starts, 3);
  dreb_->on_worker_start = nullptr;
}

// A graph that yields with a release pending after its last entry, and is
// asked again as it gets the VTCM back, ends its run and gives the VTCM up
// rather than saving and releasing it once more.
TEST_F(YieldTest, AGraphAskedAgainAfterItsLastEntrysYieldEndsTheRun) {
  use_dreb(0);
  int starts = 0;
  Graph* g = nullptr;
  dreb_->on_worker_start = [&] {
    if (++starts == 2) g->request_yield();  // the end of the first yield
  };
  g = make({{0, kNone, kNone, [](Graph* gr) { return fill(vtcm(gr), kWindow, 53), 0; }},
            {0, kNone, kNone, [this](Graph* gr) {
               ready = true;
               EXPECT_TRUE(eventually([&] { return (gr->stop_bits() & kStopYieldRequested) != 0; }));
               return 0;
             }}},
           {0, 0});
  zp_test::LogCapture quiet(0);
  EXPECT_EQ(run_with_second_client(g), 0);
  EXPECT_EQ(starts, 2) << "no second yield";
  EXPECT_EQ(g->yield_stats.in_use(), 1u);
  trisk::RunRecord r;
  std::memcpy(&r, g->run_trace.records[g->run_trace.last].data(), sizeof r);
  EXPECT_EQ(r.yields, 1u);
  EXPECT_EQ(ops[0]->runs.load(), 1);
  EXPECT_EQ(ops[1]->runs.load(), 1);
  EXPECT_EQ(zp_platform::crm_holder(), 0u) << "the run gave the VTCM back";
  dreb_->on_worker_start = nullptr;
}

// ---- subgraphs ----

class SubgraphTest : public ExecTest {
 protected:
  Graph* root(std::vector<Graph::SubGraphInfo> pushes, std::vector<std::pair<std::string, std::string>> options = {}) {
    Spec s{{{0, kNone, kNone,
             [this, pushes](Graph* g) {
               j.add(0);
               for (auto p : pushes) g->enqueue_subgraph(p);
               return 0;
             }},
            {0, kNone, kNone, [this](Graph*) { return j.add(1), 0; }}},
           {0, 0},
           kWindow,
           options};
    return make(s);
  }
  Graph* sub(Graph* parent, unsigned offset, int mark, GraphStatus status = 0) {
    Spec s{{{0, kNone, 2, [this, mark, status](Graph*) { return j.add(mark), status; }},
            {1, 2, kNone, [this, mark](Graph*) { return j.add(mark + 1), 0; }}},
           {0, 0, 1},
           kWindow};
    s.parent = parent;
    s.id = static_cast<unsigned>(parent->graph_id + offset);
    return make(s);
  }
  Journal j;
};

TEST_F(SubgraphTest, PushedSubgraphsRunLastPushedFirstOnTheRootsVtcm) {
  Graph* r = root({{1, 0}, {2, 0}, {1, 0}});
  Graph* s1 = sub(r, 1, 100);
  Graph* s2 = sub(r, 2, 200);
  ASSERT_EQ(s1->vtcm_wrapper.req, r->vtcm_wrapper.req) << "a subgraph runs in its root's reservation";
  zp_test::LogCapture cap(4);
  ASSERT_EQ(r->execute(env()), 0);
  const std::vector<int> want = {0, 1, 100, 101, 200, 201, 100, 101};
  EXPECT_EQ(j.get(), want);
  EXPECT_TRUE(r->subgraph_stack.empty());
  EXPECT_TRUE(cap.contains("with 3 subgraph(s)"));
  EXPECT_EQ(s1->active_bkgrnd_workers(), 0u);
  EXPECT_EQ(s2->active_bkgrnd_workers(), 0u);
  EXPECT_FALSE(zp_platform::crm_tolm_locked(ctx(r)));
  // The next run pushes again.
  j.clear();
  ASSERT_EQ(r->execute(env()), 0);
  EXPECT_EQ(j.get(), want);
}

TEST_F(SubgraphTest, AnUnregisteredSubgraphFailsTheRunWith255) {
  Graph* r = root({{7, 0}});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(r->execute(env()), 255);
  EXPECT_TRUE(cap.contains("Invalid subgraph pointer in execution stack. Aborting"));
  EXPECT_FALSE(zp_platform::crm_tolm_locked(ctx(r)));
}

TEST_F(SubgraphTest, AFailingSubgraphFailsTheRunAndClearsTheRestOfTheStack) {
  Graph* r = root({{1, 0}, {2, 0}});
  sub(r, 1, 100);
  sub(r, 2, 200, 5);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(r->execute(env()), 5);
  EXPECT_TRUE(cap.contains("Failure executing conditional subgraph"));
  EXPECT_TRUE(r->subgraph_stack.empty()) << "nothing stale for the next run";
  // Subgraph 2's background entry may or may not run after its main entry failed.
  const std::vector<int> ran = j.get();
  ASSERT_GE(ran.size(), 3u);
  EXPECT_EQ(std::vector<int>(ran.begin(), ran.begin() + 3), (std::vector<int>{0, 1, 200}));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), 100), 0) << "subgraph 1 never ran";
}

TEST_F(SubgraphTest, AGraphAlreadyRunningInTheDrainIsRefused) {
  // Offset 0 names the root itself; the subgraph's own offset 0 names itself.
  for (Graph::SubGraphInfo e : {Graph::SubGraphInfo{0, 1}, Graph::SubGraphInfo{1, 1}}) {
    Graph* r = root({e});
    Graph* s1 = sub(r, 1, 100);
    if (e.id_offset == 1) s1->enqueue_subgraph({static_cast<uint32_t>(-1), 1});  // back to the root
    j.clear();
    zp_test::LogCapture cap(0);
    EXPECT_EQ(r->execute(env()), 255);
    EXPECT_TRUE(cap.contains("Invalid subgraph pointer in execution stack. Aborting"));
    EXPECT_TRUE(r->subgraph_stack.empty());
    EXPECT_TRUE(s1->subgraph_stack.empty());
    EXPECT_EQ(s1->drain_caller, nullptr);
  }
}

TEST_F(SubgraphTest, TracedSubgraphStartsGoAfterTheMainRecordsAndNeverBeyond) {
  Graph* r = root({{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {{"enable_pexilcore_optrace", "1"}});
  Graph* s1 = sub(r, 1, 100);
  ASSERT_EQ(r->execute(env()), 0);
  Graph::trace_buffer const& t = r->trace_buffers[0];
  ASSERT_EQ(t.end - t.cursor, 4) << "two main entries and the two trailing ones";
  for (int k = 2; k < 4; ++k) {
    EXPECT_EQ(t.cursor[k].tag, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.cursor[k].entry), s1->graph_id);
  }
  EXPECT_TRUE(r->subgraph_trace);
}

// With core optrace on and a subgraph start traced, the op trace counts four
// records beyond the lists' and takes the main records up to one past the
// main list's own: the first subgraph start.
TEST_F(SubgraphTest, TheOpTraceOfATracedRunEndsOneRecordAfterTheMainList) {
  Graph* r = root({{1, 1}, {1, 1}}, {{"enable_pexilcore_optrace", "1"}});
  Graph* s1 = sub(r, 1, 100);
  ASSERT_EQ(r->execute(env()), 0);
  ASSERT_TRUE(r->subgraph_trace);
  EXPECT_EQ(r->optrace_size(), 2u + 4);
  const auto own = listed_ops_for(r);
  std::vector<traceevent> ev(8);
  ASSERT_EQ(r->optrace_get(ev.data(), 8), 1u + 2 + 1 + 1);
  EXPECT_EQ(ev[1].tag, 0x100u);
  EXPECT_EQ(ev[2].tag, 0x100u);
  EXPECT_EQ(ev[3].tag, 0u) << "the subgraph start";
  EXPECT_EQ(ev[3].exec_address, 2u);
  EXPECT_EQ(ev[3].type_name, 2u);
  EXPECT_EQ(ev[3].start_packets, 0u);
  EXPECT_EQ(ev[3].op_id, s1->graph_id);
  EXPECT_EQ(ev[4].op_id, 1u) << "the end time check";
  EXPECT_EQ(ev[4].tag, r->run_end_check.tag);
  trisk::graph_registry_delete_all();  // before the ops its lists name go
}

// ---- elementwise workers ----

TEST_F(ExecTest, ElementwiseWorkersHelpTheVectorListWhenTheirsIsEmpty) {
  use_dreb(2);
  std::vector<Entry> e = {{0, kNone, 2, {}}};
  for (int i = 0; i < 24; ++i) {
    e.push_back({1, 2, 3, [](Graph*) {
                   std::this_thread::sleep_for(std::chrono::milliseconds(2));
                   return 0;
                 }});
  }
  e.push_back({0, 3, kNone, {}});
  // Two vector workers, so that the elementwise ones find Sarn contexts free.
  Graph* g = make(Spec{e, {0, 0, 1, 24}, 64 * 1024, {{"sarn_threads", "2"}, {"dreb_threads", "2"}}});
  zp_test::LogCapture cap(3);
  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_TRUE(cap.contains("Starting vector list exec on eltwise threads."));
  int by_elt = 0;
  for (uint32_t i = 0; i < g->list_cursors[1].count; ++i) {
    const uint32_t tag = g->trace_buffers[1].cursor[i].tag;
    EXPECT_TRUE((tag & ~0xFFu) == 0x200 || (tag & ~0xFFu) == 0x400) << std::hex << tag;
    by_elt += (tag & ~0xFFu) == 0x400;
  }
  EXPECT_GT(by_elt, 0);
  EXPECT_EQ(g->thread_counts[3], 0u) << "the elementwise list is empty";
}

TEST_F(ExecTest, AnElementwiseListFailsWhereTheDrebUnitCannotBeReserved) {
  use_dreb(1);
  Graph* g = make(
      Spec{{{0, kNone, 2, {}}, {3, 2, 3, {}}, {0, 3, kNone, {}}}, {0, 0, 1, 1}, 64 * 1024, {{"dreb_threads", "1"}}});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g->execute(env()), 255);
  EXPECT_TRUE(cap.contains("No support for DREB acquisition"));
  EXPECT_TRUE(cap.contains("Thread: 400:  Got error 255"));
  EXPECT_EQ(ops[1]->runs.load(), 0);
  EXPECT_EQ(g->active_bkgrnd_workers(), 0u);
}

TEST_F(ExecTest, VectorWorkersLeaveRoomForTheElementwiseWorkers) {
  // A device of 8 Sarn units: "sarn_threads" 8 with "dreb_threads" 2 gives 6.
  trisk::graph_registry_delete_all();
  env_.reset();
  zp_platform::DeviceDescription d;
  d.sarn_units = 8;
  d.hw_threads = 12;
  zp_platform::device_set(d);
  nn_env_load_unit_counts();
  env_ = std::make_unique<OrmandEnvImpl>(true, 0);
  use_dreb(2);
  Graph* g = make(Spec{{{1, kNone, kNone, {}}, {3, kNone, kNone, {}}},
                       {0, 0},
                       64 * 1024,
                       {{"sarn_threads", "8"}, {"dreb_threads", "2"}}});
  g->init_active_thread_counts(env());
  EXPECT_EQ(g->thread_counts[1], 6u);
  EXPECT_EQ(g->thread_counts[2], 0u) << "no matrix list";
  EXPECT_EQ(g->thread_counts[3], 2u);
}

// ---- cached weights ----

TEST_F(ExecTest, CachedWeightsAreTrustedOnlyWhileTheGuardWordSurvives) {
  // Per run: can the weights below 4096 be trusted, is 4096 beyond them, and
  // does the word the guard covers hold what the previous run left there.
  std::vector<int> seen;
  Graph* g = make({{0, kNone, kNone, [&](Graph* gr) {
                      uint8_t* base = vtcm(gr);
                      seen.push_back(runtime_graph2::can_skip_copy_to_tcm_at(gr, base + 100) * 4 +
                                     runtime_graph2::can_skip_copy_to_tcm_at(gr, base + 4096) * 2 + (base[3] == 0x77));
                      return 0;
                    }}});
  g->cached_weights.size = 4096;
  g->cached_weights.graph_id = g->graph_id;
  g->set_retention_mode(true);
  vtcm(g)[3] = 0x77;
  for (int run = 0; run < 3; ++run) ASSERT_EQ(g->execute(env()), 0);
  uint64_t w;
  std::memcpy(&w, vtcm(g), 8);
  w ^= 1;  // another client changed it
  std::memcpy(vtcm(g), &w, 8);
  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_EQ(seen, (std::vector<int>{1, 5, 5, 0}));
}

}  // namespace
}  // namespace graph_yield_test

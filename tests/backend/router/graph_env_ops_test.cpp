/*
 * Exercises the table that lets graphs share core environments by priority, from opening and
 * joining to the last release. A priority picks a slot; the slot holds the core handle, a count of
 * all references and a count of those held by loaded graphs. The tests reach it through the direct
 * join, switch and leave functions and through the handlers of messages 52 and 53. Failed opens
 * are provoked by making the next thread creation fail, and outcomes are read from the slot's
 * counts, the core itself and the captured log.
 */
#include "backend/router/graph_env_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/router/router.h"
#include "engine/api/c_interface.h"
#include "ormand_nn.h"
#include "platform/test_thread.h"
#include "tests/support/ormand_log_capture.h"

namespace graph_env_ops_test {
namespace {

using zelto::pexil::GraphEnvConfig;
using zelto::pexil::GraphEnvironmentTable;

// Only the priority differs from the config's defaults, so the tests choose a slot by this number
// alone: 500, 400, 300 and 50 lead to slots 1, 2, 3 and 6, while 100 and 250 lead to slot 0.
GraphEnvConfig request(uint32_t priority) {
  GraphEnvConfig r;
  r.priority = priority;
  return r;
}

// Each test gets its own router and table. The destructor body runs before the members are
// destroyed, so both are still usable when the leftover handles are closed; a handle left open
// would outlive the table that knows it.
struct GraphEnvOps : ::testing::Test {
  ~GraphEnvOps() override {
    // Close whatever the test left open.
    for (uint32_t i = 0; i < GraphEnvironmentTable::kSlots; ++i)
      if (uint64_t h = table.slot(i).handle) router.destroyGraphEnvironment(h);
  }
  // Declared first, so it is built before the router and the table and destroyed after them.
  zp_test::OrmandLogCapture log{5};
  RouterOrmand router;
  GraphEnvironmentTable table;
};

TEST_F(GraphEnvOps, DefaultEnvironmentOpensOnceAndCloses) {
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  const uint64_t h = table.getDefaultGraphEnvHandle();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(trisk::api::env_of(h)->thread_priority(), 192u);
  // A repeated open succeeds without opening anything: the handle must be the same one.
  EXPECT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  EXPECT_EQ(table.getDefaultGraphEnvHandle(), h);
  zelto::pexil::closeDefaultGraphEnv(router, table);
  EXPECT_EQ(table.getDefaultGraphEnvHandle(), 0u);
  // Closing removes the slot's registration as well as its handle, which is why the next open has
  // to register slot 0 anew.
  EXPECT_EQ(table.defaultSlot(), GraphEnvironmentTable::kNoSlot);
  EXPECT_TRUE(log.contains(" <V> Destroyed default graph env\n"));
  // A later open registers the default slot again.
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  EXPECT_EQ(table.defaultSlot(), 0u);
  EXPECT_NE(table.getDefaultGraphEnvHandle(), 0u);
}

TEST_F(GraphEnvOps, FailedDefaultOpenReportsTheCoreStatus) {
  // Opening a core environment needs a thread, so a failed thread creation is enough to make the
  // open fail.
  zp_platform::thread_fail_next_create(1);
  EXPECT_NE(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  EXPECT_EQ(table.getDefaultGraphEnvHandle(), 0u);
  EXPECT_TRUE(log.contains(" <E> Failed to created graph environment\n"));
}

// Priority 300 belongs to slot 3 and becomes thread priority 182 in the core. The second add finds
// the slot open and only raises its count.
TEST_F(GraphEnvOps, AddSharesOneEnvironmentPerPriority) {
  auto first = zelto::pexil::addToGraphEnvironment(router, table, request(300));
  ASSERT_EQ(first.status, 0u);
  EXPECT_EQ(first.slot, 3u);
  const uint64_t h = table.slot(3).handle;
  EXPECT_EQ(trisk::api::env_of(h)->thread_priority(), 182u);
  auto second = zelto::pexil::addToGraphEnvironment(router, table, request(300));
  EXPECT_EQ(second.slot, 3u);
  EXPECT_EQ(table.slot(3).handle, h);
  EXPECT_EQ(table.slot(3).refCount.load(), 2u);
  // The count goes from 2 to 1 here and the handle stays for the other user. The next close takes
  // it to 0, which closes the core environment and clears the handle.
  zelto::pexil::closeGraphEnvironment(router, table, 3);
  EXPECT_EQ(table.slot(3).handle, h);
  zelto::pexil::closeGraphEnvironment(router, table, 3);
  EXPECT_EQ(table.slot(3).refCount.load(), 0u);
  EXPECT_EQ(table.slot(3).handle, 0u);
  EXPECT_TRUE(log.contains(" <V> Closed graph env, envId 3\n"));
}

TEST_F(GraphEnvOps, UpdateMovesAGraphBetweenEnvironments) {
  GraphPexilSettings graph;
  // Setting 2 holds the index of the slot the graph is in; this graph starts out in slot 0.
  graph.set(2, 0ul, DEFAULT, 2);
  auto moved = zelto::pexil::updateGraphEnvironment(router, table, graph, request(500));
  ASSERT_EQ(moved.status, 0u);
  EXPECT_EQ(moved.slot, 1u);
  // The switch writes the new slot back into the graph and marks it OVERRIDE. Later switches and
  // the graph's removal depend on this index to know which reference to give back.
  EXPECT_EQ(graph.get<unsigned long>(2), 1ul);
  EXPECT_EQ(graph.getStatus(2), OVERRIDE);
  EXPECT_TRUE(log.contains(" <V> Switched from graph env id 0 to id 1\n"));
  EXPECT_EQ(table.slot(1).graphCount.load(), 1u) << "a switch moves a graph's use";
  log.clear();
  // A request that leads to the graph's present slot changes nothing: the count stays at 1 instead
  // of growing with every call.
  auto same = zelto::pexil::updateGraphEnvironment(router, table, graph, request(500));
  EXPECT_EQ(same.status, 0u);
  EXPECT_EQ(same.slot, 1u);
  EXPECT_FALSE(log.contains("Switched"));
  EXPECT_EQ(table.slot(1).refCount.load(), 1u);

  // Opening the next environment fails: the graph is left in none. (Index 0
  // would claim a reference of slot 0 that its removal would give back
  // without having taken it.)
  zp_platform::thread_fail_next_create(1);
  // Priority 50 leads to slot 6, which has no environment yet, so the armed failure hits its open.
  // By then slot 1 has lost the graph's reference, and the graph ends up with kNoSlot rather than
  // its old index.
  auto failed = zelto::pexil::updateGraphEnvironment(router, table, graph, request(50));
  EXPECT_NE(failed.status, 0u);
  EXPECT_EQ(failed.slot, GraphEnvironmentTable::kNoSlot);
  EXPECT_EQ(graph.get<unsigned long>(2), static_cast<unsigned long>(GraphEnvironmentTable::kNoSlot));
  EXPECT_EQ(table.slot(1).graphCount.load(), 0u);
  EXPECT_EQ(table.slot(6).graphCount.load(), 0u);
  EXPECT_EQ(table.slot(6).refCount.load(), 0u);
  EXPECT_EQ(table.slot(1).refCount.load(), 0u);  // the old one was given back
  EXPECT_TRUE(log.contains(" <E> Failed to open graph env during switch graph env\n"));
  // Its removal then gives back nothing.
  const uint32_t defaultRefs = table.slot(0).refCount.load();
  // The setting is stored as unsigned long, so it is narrowed back to the slot type, where it
  // equals kNoSlot again. A leave with that index must not touch slot 0, hence the count read just
  // before.
  zelto::pexil::leaveGraphEnvironment(router, table, static_cast<uint32_t>(graph.get<unsigned long>(2)));
  EXPECT_EQ(table.slot(0).refCount.load(), defaultRefs);
  // A later switch joins again.
  auto again = zelto::pexil::updateGraphEnvironment(router, table, graph, request(500));
  ASSERT_EQ(again.status, 0u);
  EXPECT_EQ(again.slot, 1u);
  EXPECT_EQ(table.slot(1).graphCount.load(), 1u);
  zelto::pexil::leaveGraphEnvironment(router, table, 1);
  EXPECT_EQ(table.slot(1).refCount.load(), 0u);
}

// Here the router builds the request itself from the graph's settings. Setting 28 carries the
// priority, so 400 must land in slot 2.
TEST_F(GraphEnvOps, SwitchReadsTheGraphSettings) {
  GraphPexilSettings graph;
  graph.set(2, 0ul, DEFAULT, 2);
  graph.set(28, 400ul, OVERRIDE, 1);
  graph.set(38, 4194304ul, DEFAULT, 0);
  graph.set(46, 0ull, DEFAULT, 1);
  graph.set(47, 1001ull, DEFAULT, 0);
  EXPECT_EQ(router.switchGraphEnvironment(graph, table), 0u);
  EXPECT_EQ(graph.get<unsigned long>(2), 2ul);
  EXPECT_EQ(table.slot(2).priority, 400u);
  zp_platform::thread_fail_next_create(1);
  // Priority 0 needs an environment that is not open yet, so the armed failure takes effect. The
  // log shows the error as -1, while the caller gets 1100.
  graph.set(28, 0ul, OVERRIDE, 1);
  EXPECT_EQ(router.switchGraphEnvironment(graph, table), 1100u);
  EXPECT_TRUE(log.contains(" <E> Failed to switch graph environment with error -1\n"));
}

}  // namespace
}  // namespace graph_env_ops_test

namespace graph_env_ops_test {
namespace {

// Lays out a 16-byte message: its length at offset 0, the type at 4 and the priority at 8, each as
// four bytes in the machine's own order. The last four bytes stay zero.
std::vector<uint8_t> envMessage(uint32_t type, uint32_t priority) {
  std::vector<uint8_t> m(16, 0);
  uint32_t len = 16;
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 4, &type, 4);
  std::memcpy(m.data() + 8, &priority, 4);
  return m;
}

// If the query fails, the expectation is recorded and the test goes on with a count of 0.
uint32_t threadCount(uint64_t env, uint32_t kind) {
  uint32_t n = 0;
  EXPECT_EQ(ormand_nn_get_thread_count(env, kind, &n), 0);
  return n;
}

TEST_F(GraphEnvOps, CreateAndDestroyMessagesCountReferences) {
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  // Both messages carry the same priority, because the destroy finds its slot by priority as the
  // create does.
  auto m52 = envMessage(52, 300), m53 = envMessage(53, 300);
  ASSERT_EQ(zelto::pexil::createEnvHandler(&router, &table, m52.data(), 16), 0u);
  const uint64_t h = table.slot(3).handle;
  ASSERT_NE(h, 0u);
  // The counts a core environment takes for 1001, as a test-opened one shows.
  uint64_t ref = 0;
  // 182 is the thread priority that belongs to 300. Comparing with a second environment set up by
  // hand spares the test from knowing which counts the core makes of 1001.
  ASSERT_EQ(ormand_nn_open("&ormnn_env_priority=182", &ref), 0);
  ASSERT_EQ(ormand_nn_set_thread_count(ref, 0, 1001), 0);
  ASSERT_EQ(ormand_nn_set_thread_count(ref, 1, 1001), 0);
  EXPECT_EQ(threadCount(h, 0), threadCount(ref, 0));
  EXPECT_EQ(threadCount(h, 1), threadCount(ref, 1));
  // This environment is in no slot, so the fixture would not close it.
  ormand_nn_close(ref);
  ASSERT_EQ(zelto::pexil::createEnvHandler(&router, &table, m52.data(), 16), 0u);
  EXPECT_EQ(table.slot(3).refCount.load(), 2u);
  EXPECT_EQ(table.slot(3).handle, h);
  // Two creates have left the count at 2. The first destroy takes it to 1 and keeps the handle;
  // the second takes it to 0 and closes the environment.
  EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 0u);
  EXPECT_EQ(table.slot(3).handle, h);
  EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 0u);
  EXPECT_EQ(table.slot(3).refCount.load(), 0u);
  EXPECT_EQ(table.slot(3).handle, 0u);
  EXPECT_TRUE(log.contains(" <V> Closed graph env, envId 3\n"));
  // The slot is free now: a miss, and no close of anything.
  log.clear();
  EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 1004u);
  EXPECT_TRUE(log.contains(" <E> [MC_ENV][TESK][DESTROY][MISS] priority=300 graphEnvId=0\n"));
  // The handler must answer the miss itself, before the step that would log a failed
  // deregistration.
  EXPECT_FALSE(log.contains("Could not find graph env"));
}

// Priorities without a slot of their own share the default one, which a
// destroy brings back down but never frees.
TEST_F(GraphEnvOps, DefaultSlotJoinsAndLeavesLikeAnyOther) {
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  const uint64_t h = table.getDefaultGraphEnvHandle();
  // 250 has no slot of its own. The count starts at 1 from the open above, rises to 2 with the
  // create and falls back to 1 with the first destroy.
  auto m52 = envMessage(52, 250), m53 = envMessage(53, 250);
  ASSERT_EQ(zelto::pexil::createEnvHandler(&router, &table, m52.data(), 16), 0u);
  EXPECT_EQ(table.slot(0).refCount.load(), 2u);
  EXPECT_EQ(table.slot(0).handle, h);
  EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 0u);
  EXPECT_EQ(table.slot(0).refCount.load(), 1u);
  // The last reference is the default's own. The destroy still answers 0 but takes nothing, so the
  // count stays at 1 and the handle stays open.
  EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 0u);
  EXPECT_EQ(table.slot(0).refCount.load(), 1u);
  EXPECT_EQ(table.getDefaultGraphEnvHandle(), h);
}

// Whether the core still has the environment open.
bool coreOpen(uint64_t env) {
  // The count is thrown away; only the status matters, since the query fails for a handle that is
  // closed.
  uint32_t n = 0;
  return ormand_nn_get_thread_count(env, 0, &n) == 0;
}

// The host gives back only what it took with message 52: a destroy that
// would take a loaded graph's reference is refused, and nothing changes.
TEST_F(GraphEnvOps, ADestroyCannotTakeALoadedGraphsReference) {
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  // 300 has its own slot, while 100 and 250 both use slot 0. Each pass gives back all it took, so
  // the third finds slot 0 with the single reference the second found.
  for (uint32_t priority : {300u, 100u, 250u}) {
    SCOPED_TRACE(priority);
    const uint32_t slot = GraphEnvironmentTable::slotOfPriority(priority);
    // The default slot already has one reference from being opened. After two joins the count is
    // therefore 3 in slot 0 but 2 in slot 3.
    const uint32_t base = slot == 0 ? 1 : 0;  // the default's own
    auto m52 = envMessage(52, priority), m53 = envMessage(53, priority);
    // A join counts twice: in refCount like any user, and in graphCount as a loaded graph. The
    // difference between the two is what lets a destroy tell the host's references from those of
    // graphs.
    ASSERT_EQ(zelto::pexil::joinGraphEnvironment(router, table, request(priority)).slot, slot);
    ASSERT_EQ(zelto::pexil::joinGraphEnvironment(router, table, request(priority)).slot, slot);
    const uint64_t h = table.slot(slot).handle;
    EXPECT_EQ(table.slot(slot).refCount.load(), base + 2);
    EXPECT_EQ(table.slot(slot).graphCount.load(), 2u);
    log.clear();
    // In slot 3 both references belong to graphs; in slot 0 the third is the default's own.
    // Neither leaves one for the host to give back, so the answer is 1100 and not the 1004 of a
    // miss.
    EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 1100u);
    EXPECT_TRUE(log.contains(" <E> Graph env " + std::to_string(slot) +
                             " is in use by 2 loaded graph(s): not closed\n"));
    EXPECT_EQ(table.slot(slot).refCount.load(), base + 2);
    EXPECT_EQ(table.slot(slot).handle, h);
    EXPECT_TRUE(coreOpen(h));
    // A reference of the host's own goes as before.
    ASSERT_EQ(zelto::pexil::createEnvHandler(&router, &table, m52.data(), 16), 0u);
    EXPECT_EQ(table.slot(slot).refCount.load(), base + 3);
    // With the host's create the count is one above what the graphs and the default hold, so
    // exactly one destroy succeeds. The next one is refused again.
    EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 0u);
    EXPECT_EQ(table.slot(slot).refCount.load(), base + 2);
    EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 1100u);
    zelto::pexil::leaveGraphEnvironment(router, table, slot);
    // One graph is enough to refuse the destroy, and the message now counts 1 instead of 2.
    EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 1100u);
    EXPECT_TRUE(log.contains(" is in use by 1 loaded graph(s): not closed\n"));
    zelto::pexil::leaveGraphEnvironment(router, table, slot);
    EXPECT_EQ(table.slot(slot).graphCount.load(), 0u);
    EXPECT_EQ(table.slot(slot).refCount.load(), base);
    // No graph left: the destroy is the plain one again.
    if (slot == 0) {
      // The last leave does not close the default, because its own reference remains. Slot 3 has
      // no such reference, so there the last leave closes the environment and the destroy becomes
      // a miss.
      EXPECT_TRUE(coreOpen(h));
      EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 0u);
      EXPECT_EQ(table.slot(0).refCount.load(), 1u);
    } else {
      EXPECT_FALSE(coreOpen(h));
      EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 1004u);
    }
  }
}

// Message 33's close of the default environment while graphs use it: it
// keeps its handle for them, takes nobody new and closes after the last.
TEST_F(GraphEnvOps, TheDefaultClosesAfterItsLastGraphWhenClosedUnderGraphs) {
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  // Without graphs it closes at once.
  const uint64_t first = table.getDefaultGraphEnvHandle();
  zelto::pexil::closeDefaultGraphEnvWhenUnused(router, table);
  EXPECT_FALSE(coreOpen(first));
  EXPECT_EQ(table.defaultSlot(), GraphEnvironmentTable::kNoSlot);
  EXPECT_TRUE(log.contains(" <V> Destroyed default graph env\n"));
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  const uint64_t h = table.getDefaultGraphEnvHandle();

  // The references add up to 5: one from the open, three from graphs joining and one from the
  // host's create further down. Priorities 100 and 250 both end in slot 0.
  ASSERT_EQ(zelto::pexil::joinGraphEnvironment(router, table, request(100)).slot, 0u);
  ASSERT_EQ(zelto::pexil::joinGraphEnvironment(router, table, request(250)).slot, 0u);
  // A third graph joins and moves on to priority 300.
  ASSERT_EQ(zelto::pexil::joinGraphEnvironment(router, table, request(100)).slot, 0u);
  // These settings stand for the third graph. Their slot index 0 matches its join, so the switch
  // to 300 gives back that reference: slot 0 falls to 4 references, 2 of them held by graphs.
  GraphPexilSettings moving;
  moving.set(2, 0ul, OVERRIDE, 2);
  auto m52 = envMessage(52, 100), m53 = envMessage(53, 100);
  ASSERT_EQ(zelto::pexil::createEnvHandler(&router, &table, m52.data(), 16), 0u);
  EXPECT_EQ(table.slot(0).refCount.load(), 5u);
  ASSERT_EQ(zelto::pexil::updateGraphEnvironment(router, table, moving, request(300)).slot, 3u);
  EXPECT_EQ(table.slot(0).refCount.load(), 4u);
  EXPECT_EQ(table.slot(0).graphCount.load(), 2u);
  log.clear();
  // The close drops the references that are not held by graphs, 4 down to 2, and only marks the
  // slot as closing. The handle must stay valid for the two graphs still using it.
  zelto::pexil::closeDefaultGraphEnvWhenUnused(router, table);
  EXPECT_TRUE(log.contains(" <W> Default graph env " + std::to_string(h) +
                           " is in use by 2 loaded graph(s): it closes when the last is freed\n"));
  EXPECT_FALSE(log.contains("Destroyed default graph env"));
  EXPECT_EQ(table.slot(0).refCount.load(), 2u) << "the provider's and the host's references are gone";
  EXPECT_EQ(table.getDefaultGraphEnvHandle(), h);
  EXPECT_TRUE(coreOpen(h));
  // Asking again must not take another reference, or the environment would close under a graph.
  zelto::pexil::closeDefaultGraphEnvWhenUnused(router, table);
  EXPECT_EQ(table.slot(0).refCount.load(), 2u);

  // Nobody joins it: no graph, no host, no switch.
  log.clear();
  auto load = zelto::pexil::joinGraphEnvironment(router, table, request(100));
  EXPECT_EQ(load.status, 1100u);
  EXPECT_EQ(load.slot, GraphEnvironmentTable::kNoSlot);
  EXPECT_TRUE(log.contains(" <E> Graph env 0 is closing, 2 loaded graph(s) still use it: nothing joins it\n"));
  EXPECT_EQ(zelto::pexil::createEnvHandler(&router, &table, m52.data(), 16), 1100u);
  // The refusal comes before the graph gives up slot 3, so it keeps its index and its reference
  // there. This differs from a failed open, after which the graph is in no slot at all.
  auto back = zelto::pexil::updateGraphEnvironment(router, table, moving, request(100));
  EXPECT_EQ(back.status, 1100u);
  EXPECT_EQ(moving.get<unsigned long>(2), 3ul) << "the refused switch leaves the graph where it is";
  EXPECT_EQ(table.slot(3).refCount.load(), 1u);
  // The two references left both belong to graphs, so the host has nothing to give back here
  // either.
  EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m53.data(), 16), 1100u);
  EXPECT_EQ(table.slot(0).refCount.load(), 2u);

  zelto::pexil::leaveGraphEnvironment(router, table, 0);
  EXPECT_TRUE(coreOpen(h));
  EXPECT_EQ(table.getDefaultGraphEnvHandle(), h);
  log.clear();
  // The second leave takes the count from 1 to 0, and this time nothing of the default's own holds
  // the slot: the environment closes and its registration goes too.
  zelto::pexil::leaveGraphEnvironment(router, table, 0);
  EXPECT_FALSE(coreOpen(h));
  EXPECT_TRUE(log.contains(" <V> Closed graph env, envId 0\n"));
  EXPECT_EQ(table.slot(0).refCount.load(), 0u);
  EXPECT_EQ(table.slot(0).handle, 0u);
  // The mark has to go with the environment. If it stayed, slot 0 would go on refusing the join
  // below.
  EXPECT_FALSE(table.slot(0).closing);
  EXPECT_EQ(table.defaultSlot(), GraphEnvironmentTable::kNoSlot);
  EXPECT_EQ(table.getDefaultGraphEnvHandle(), 0u);
  // Slot 0 is an ordinary free slot now: a join registers and opens it.
  auto later = zelto::pexil::joinGraphEnvironment(router, table, request(100));
  ASSERT_EQ(later.status, 0u);
  EXPECT_EQ(later.slot, 0u);
  EXPECT_NE(table.slot(0).handle, 0u);
  // Opened by a join and not as the default, slot 0 has no reference of its own, so a single leave
  // empties it.
  zelto::pexil::leaveGraphEnvironment(router, table, 0);
  EXPECT_EQ(table.slot(0).handle, 0u);
  // Gives back the reference of the graph that moved to priority 300, the last one in the table.
  zelto::pexil::leaveGraphEnvironment(router, table, 3);
  EXPECT_EQ(table.slotsInUse(), 0u);
}

// The provider's termination closes the default at once, closing or not; the
// graphs' later leaves find nothing to give back.
TEST_F(GraphEnvOps, TerminationClosesAClosingDefaultAtOnce) {
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  const uint64_t h = table.getDefaultGraphEnvHandle();
  ASSERT_EQ(zelto::pexil::joinGraphEnvironment(router, table, request(100)).slot, 0u);
  // One graph still holds the slot, so this call only marks it as closing. That is the state the
  // termination below has to cope with.
  zelto::pexil::closeDefaultGraphEnvWhenUnused(router, table);
  EXPECT_TRUE(coreOpen(h));
  zelto::pexil::closeDefaultGraphEnv(router, table);
  EXPECT_FALSE(coreOpen(h));
  // Both counts go to 0 although the graph has not left yet.
  EXPECT_EQ(table.slot(0).refCount.load(), 0u);
  EXPECT_EQ(table.slot(0).graphCount.load(), 0u);
  EXPECT_FALSE(table.slot(0).closing);
  log.clear();
  // The graph's own leave arrives late and finds no registered slot. It must log that and stop,
  // since counting down from 0 would wrap around.
  zelto::pexil::leaveGraphEnvironment(router, table, 0);
  EXPECT_TRUE(log.contains(" <V> Could not find graph env 0 when trying to deregister\n"));
  EXPECT_FALSE(log.contains("Closed graph env"));
}

// Twelve bytes are what the handlers need: the priority takes up bytes 8 to 11, so a length of 11
// cuts off its last byte. The four bytes after it may be absent.
TEST_F(GraphEnvOps, EnvMessagesShorterThanTwelveBytesAre1004) {
  auto m52 = envMessage(52, 300);
  for (uint32_t len : {0u, 8u, 11u}) {
    EXPECT_EQ(zelto::pexil::createEnvHandler(&router, &table, m52.data(), len), 1004u) << len;
    EXPECT_EQ(zelto::pexil::destroyEnvHandler(&router, &table, m52.data(), len), 1004u) << len;
  }
  // A null buffer is answered like a short message even though the length given is enough, whereas
  // a null router gives 1100.
  EXPECT_EQ(zelto::pexil::createEnvHandler(&router, &table, nullptr, 16), 1004u);
  EXPECT_EQ(table.slotsInUse(), 1u);  // the default slot of the constructor only
  EXPECT_EQ(zelto::pexil::createEnvHandler(nullptr, &table, m52.data(), 16), 1100u);
  EXPECT_TRUE(log.contains(" <E> Provider initialization failed on skel\n"));
}

TEST_F(GraphEnvOps, AFailedCoreEnvironmentAnswers1100AndFreesTheSlot) {
  auto m52 = envMessage(52, 500);
  zp_platform::thread_fail_next_create(1);
  EXPECT_EQ(zelto::pexil::createEnvHandler(&router, &table, m52.data(), 16), 1100u);
  EXPECT_TRUE(log.contains("[MC_ENV][DSP][CREATE][FAIL] priority=500 err="));
  // A failed open must not leave a reference behind, or slot 1 would count a user without having
  // an environment.
  EXPECT_EQ(table.slot(1).refCount.load(), 0u);
}

TEST_F(GraphEnvOps, OpenExistingOpensOnlySlotsWithoutAHandle) {
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u);
  const uint64_t def = table.getDefaultGraphEnvHandle();
  // Acquiring only registers slot 3 and takes the reference; no core environment is opened, so the
  // handle is still 0. That is the state the next call looks for.
  zelto::pexil::acquireGraphEnvironment(table, request(300));
  EXPECT_EQ(table.slot(3).handle, 0u);
  EXPECT_EQ(zelto::pexil::openExistingGraphEnvironments(router, table), 0u);
  EXPECT_NE(table.slot(3).handle, 0u);
  // The default already had a handle and must keep it: a second open would replace it and lose the
  // first environment.
  EXPECT_EQ(table.getDefaultGraphEnvHandle(), def);
  EXPECT_TRUE(log.contains(" <V> Successfully opened graph environment, envId 3\n"));
}

}  // namespace
}  // namespace graph_env_ops_test

// The graph registry: ids, reservation, creation, lookup, deletion, init
// abort, references held while a graph runs, parents of multi-VXU graphs, and
// locating this core's serialized graph in a barrel.
#include "engine/graph/graph_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/graph/ops/package_names.h"
#include "tests/engine/graph/construct_fixtures.h"
#include "tests/support/log_capture.h"

namespace graph_registry_test {
namespace {

using construct_test::ConstructTest;
using construct_test::SmallGraph;
using construct_test::write_small_graph;

// The registry is shared by the whole process, so the tests work out the ids they expect from one
// just handed out instead of using fixed numbers. The environment and load() come from
// ConstructTest.
class Registry : public ConstructTest {
 protected:
  // graph_registry_locate_pickle over b: its result; the pickle, its length
  // and the metadata entries in the members.
  int locate(std::vector<uint8_t> const& b, MultiVxuInfo const& mvi = {}, ormand_nn_wide_iovec_t meta = {0, 0}) {
    return trisk::graph_registry_locate_pickle(*env, b.data(), static_cast<unsigned>(b.size()), meta, mvi, &pickle,
                                               &len, entries);
  }
  trisk::McEntryList entries;
  // For a plain serialized graph this is the address of the caller's own buffer, so the vector
  // given to locate must stay alive while the pickle is read.
  void const* pickle = nullptr;
  unsigned len = 0;
};

// If first is 256, ids 256 to 258 are reserved, the next automatic id is 259 and the one after it
// 260.
TEST_F(Registry, ReservedRangesAreSkippedOneByOne) {
  const unsigned first = trisk::graph_registry_reserve_ids(3);
  EXPECT_GE(first, 256u);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_TRUE(trisk::graph_registry_contains(first + i));
    // A reservation is an entry without a graph: contains sees it, while find_graph answers null.
    EXPECT_EQ(trisk::graph_registry_find_graph(first + i), nullptr) << "reserved";
  }
  EXPECT_EQ(trisk::graph_registry_get_avail_id(1), first + 3);
  // n = 0 enters nothing and still hands out an id.
  const unsigned none = trisk::graph_registry_get_avail_id(0);
  EXPECT_EQ(none, first + 4);
  EXPECT_FALSE(trisk::graph_registry_contains(none));
}

TEST_F(Registry, CreatedIdsAreSkippedByAutomaticIds) {
  // The id after the one just handed out is the next candidate. If 300 was handed out, next is 301
  // and the graph is put at 302, so the two calls below must give 301 and then 303.
  const unsigned next = trisk::graph_registry_get_avail_id(1) + 1;
  GraphPrepare* g = trisk::graph_registry_create_graph(*env, next + 1, nullptr, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->get_id(), next + 1);
  EXPECT_EQ(trisk::graph_registry_find_graph(next + 1), g);
  EXPECT_EQ(trisk::graph_registry_get_avail_id(1), next);
  EXPECT_EQ(trisk::graph_registry_get_avail_id(1), next + 2) << "the graph's id is skipped";
}

TEST_F(Registry, ReservingNeverOverwritesARegisteredGraph) {
  const unsigned base = trisk::graph_registry_get_avail_id(1) + 1;
  GraphPrepare* g = trisk::graph_registry_create_graph(*env, base + 1, nullptr, 0);
  // base, base + 1, base + 2 would cover the graph: the range starts after it.
  const unsigned first = trisk::graph_registry_reserve_ids(3);
  EXPECT_GT(first, base + 1);
  // The entry must still lead to the same graph object, not to a bare reservation.
  EXPECT_EQ(trisk::graph_registry_find_graph(base + 1), g);
}

TEST_F(Registry, CreationAppliesOptionsAndReplacesTheGraphOfItsId) {
  // The value is given as text and must arrive both in the parsed option and in the size of the
  // record buffer made from it.
  std::vector<optionpair> opts = {{"yield_stats_size", 0, "200", 0}};
  GraphPrepare* a = trisk::graph_registry_create_graph(*env, 0, opts.data(), 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state, GRAPH_STATE_CONSTRUCTED);
  EXPECT_EQ(a->options.yield_stats_size, 200);
  EXPECT_EQ(a->yield_stats.records.size(), 200u);
  EXPECT_TRUE(a->extra.empty());
  EXPECT_TRUE(trisk::is_package_name_recorded("q", 1)) << "the first creation records the built-in package";
  // The graph is asked for its id because creation was called with 0; the second creation needs
  // the real one to hit the same entry.
  const unsigned id = static_cast<unsigned>(a->get_id());
  // The strong reference that hold_graph returns is a temporary and ends with this statement, so
  // old observes the graph without keeping it alive.
  std::weak_ptr<Graph> old = trisk::graph_registry_hold_graph(id);
  GraphPrepare* b = trisk::graph_registry_create_graph(*env, id, nullptr, 0);
  // The addresses of a and b are not compared, since a new graph may be placed where a freed one
  // was. The expired weak pointer below is what proves the replacement.
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(trisk::graph_registry_find_graph(id), b);
  EXPECT_TRUE(old.expired()) << "the graph it replaced is gone";
}

TEST_F(Registry, BuildingIsRefusedOnAnEmptyGraph) {
  GraphPrepare* g = trisk::graph_registry_create_graph(*env, 0, nullptr, 0);
  zp_test::LogCapture log;
  // A graph fresh from the registry is already in execute mode, so these calls are refused with
  // 255. The exceptions are removed_method, which answers 7, and get_ormtimate_output, which
  // answers 0 and leaves a log line.
  EXPECT_EQ(g->append_node("q::X", 1, nullptr, 0, nullptr, 0, nullptr), 255);
  EXPECT_EQ(g->prepare(*env), 255);
  EXPECT_EQ(g->set_file_io(nullptr, 0), 255);
  EXPECT_EQ(g->set_file_io(nullptr, 3), 255);
  EXPECT_EQ(g->removed_method(), 7);
  EXPECT_EQ(g->get_ormtimate_output(), 0);
  EXPECT_TRUE(log.contains("Oops, append_node() is called in execute mode."));
  EXPECT_TRUE(log.contains("Oops, prepare() is called in execute mode."));
  EXPECT_TRUE(log.contains("Ormtimate is not enabled in execute mode."));
  EXPECT_TRUE(log.contains("Unknown OrmandNNFileType 3"));
  EXPECT_TRUE(log.contains("method removed"));
}

TEST_F(Registry, EveryBuildingOperationIsRefusedWithItsOwnLine) {
  GraphPrepare* g = trisk::graph_registry_create_graph(*env, 0, nullptr, 0);
  ASSERT_NE(g, nullptr);
  // Empty definitions and null data are enough, because the calls are refused whatever they are
  // given.
  const OutputDef out{};
  const InputDef in{};
  const uint32_t dims[4] = {1, 1, 1, 1};
  struct Case {
    const char* line;
    int result;
  };
  // The capture must exist before the array below: the calls are made while its initializers are
  // evaluated, so their lines are logged there and not in the loop.
  zp_test::LogCapture log;
  const Case cases[] = {
      {"Oops, append_const_node() is called in execute mode.", g->append_const_node(2, out, nullptr, 0)},
      {"Oops, set_node_ids() is called in execute mode.", g->set_node_ids(1, 2, 3)},
      {"Oops, fixup_axis_const_node() is called in execute mode.", g->fixup_axis_const_node(1, 2, 3)},
      {"Oops, fixup_node_shape() is called in execute mode.", g->fixup_node_shape(in, dims, 4)},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(c.result, 255) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

// The first deletion answers 0 and the second -1, as the entry is gone by then. Ids reserved in
// the same call are separate entries, so the neighbour stays.
TEST_F(Registry, DeletingAReservedIdFreesItOnce) {
  const unsigned first = trisk::graph_registry_reserve_ids(3);
  EXPECT_EQ(trisk::graph_registry_delete_graph(first + 1), 0);
  EXPECT_FALSE(trisk::graph_registry_contains(first + 1));
  EXPECT_EQ(trisk::graph_registry_delete_graph(first + 1), -1);
  EXPECT_TRUE(trisk::graph_registry_contains(first));
  // Reservations without a graph are dropped too, which brings the size to 0.
  EXPECT_EQ(trisk::graph_registry_delete_all(), 0);
  EXPECT_EQ(trisk::graph_registry_size(), 0u);
}

TEST_F(Registry, LookupOfAnUnknownIdLogsAtDetailLevel) {
  // The line is looked for at capture level 11; the lookup itself just answers null.
  zp_test::LogCapture log(11);
  EXPECT_EQ(trisk::graph_registry_find_graph(123456), nullptr);
  EXPECT_TRUE(log.contains("graph 123456 not found"));
}

TEST_F(Registry, InitAbortFlags) {
  zp_test::LogCapture log(3);
  // No graph has id 777. The flag is kept by id, so an abort can be requested before a graph is
  // there.
  trisk::graph_registry_trigger_init_abort(777);
  EXPECT_TRUE(log.contains("[InitAbort] Init Abort triggered for 777"));
  EXPECT_TRUE(trisk::graph_registry_init_abort_requested(777));
  EXPECT_FALSE(trisk::graph_registry_init_abort_requested(778));
  // Deleting an id removes its flag, even when no graph has it.
  EXPECT_EQ(trisk::graph_registry_delete_graph(777), -1);
  EXPECT_FALSE(trisk::graph_registry_init_abort_requested(777));
  // An id handed out by allocation starts cleared.
  const unsigned id = trisk::graph_registry_get_avail_id(1);
  EXPECT_TRUE(log.contains("[DefaultInitStatus] Graph " + std::to_string(id) + " set to default init state"));
  EXPECT_FALSE(trisk::graph_registry_init_abort_requested(id));
}

// Two flags fix the order of the threads: the runner takes its reference, this thread deletes the
// graph, and then the runner executes it and lets go.
TEST_F(Registry, AGraphDeletedWhileItRunsLivesUntilTheRunLetsGo) {
  trisk::GraphDeserializeResult r = load(SmallGraph{});
  ASSERT_EQ(r.status, 0);
  const unsigned id = static_cast<unsigned>(r.graph->get_id());
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  // Starts at -1 so that a run that never took place cannot pass for status 0.
  std::atomic<int> ran{-1};
  std::thread runner([&] {
    trisk::GraphRef g = trisk::graph_registry_hold_graph(id);
    holding = true;
    while (!release) std::this_thread::yield();
    // The graph is no longer registered, but still whole.
    ran = run_main(*g);
  });
  while (!holding) std::this_thread::yield();
  // Taken before the deletion, since the registry gives out no reference to this graph afterwards.
  // Being weak, it leaves the runner's reference as the one that keeps the graph alive.
  std::weak_ptr<Graph> watch = trisk::graph_registry_hold(r.graph);
  ASSERT_FALSE(watch.expired());
  // Deletion answers at once and does not wait for the runner; it gives up the registry's share of
  // the graph.
  EXPECT_EQ(trisk::graph_registry_delete_graph(id), 0);
  EXPECT_EQ(trisk::graph_registry_find_graph(id), nullptr);
  EXPECT_EQ(trisk::graph_registry_hold(r.graph), nullptr) << "no new references once deleted";
  EXPECT_FALSE(watch.expired());
  release = true;
  // The runner's reference ends with its function, so the check that the graph is destroyed has to
  // come after the join.
  runner.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(watch.expired()) << "destroyed when the run let go";
}

TEST_F(Registry, HandlesAreHeldOnlyWhileTheirGraphIsStored) {
  trisk::GraphDeserializeResult a = load(SmallGraph{});
  ASSERT_EQ(a.status, 0);
  const unsigned id = static_cast<unsigned>(a.graph->get_id());
  trisk::GraphDeserializeResult b = load(SmallGraph{});
  ASSERT_EQ(b.status, 0);
  // A graph can be held by its address, as here, or by its id with hold_graph; both lookups must
  // agree on what is stored.
  EXPECT_EQ(trisk::graph_registry_hold(a.graph).get(), a.graph);
  EXPECT_EQ(trisk::graph_registry_hold(b.graph).get(), b.graph);
  // A graph stored under a's id replaces it: a's address is no longer a handle.
  std::weak_ptr<Graph> old = trisk::graph_registry_hold(a.graph);
  trisk::GraphDeserializeResult c = load(SmallGraph{}, id);
  ASSERT_EQ(c.status, 0);
  ASSERT_TRUE(old.expired());
  // The address of a is not looked up again here, because c may have been placed at it and would
  // then rightly be found.
  EXPECT_EQ(trisk::graph_registry_hold(c.graph).get(), c.graph);
  EXPECT_EQ(trisk::graph_registry_hold_graph(id).get(), c.graph);
  EXPECT_EQ(trisk::graph_registry_delete_all(), 0);
  // The pointer no longer leads to a live graph, so hold has to answer from the address alone and
  // must not read through it.
  EXPECT_EQ(trisk::graph_registry_hold(b.graph), nullptr);
  EXPECT_EQ(trisk::graph_registry_hold(c.graph), nullptr);
}

// A handle held again (as an execution holds it for its release) is answered
// as the first hold was, until its entry goes whichever way: deleted, replaced
// under its id, or all deleted; a graph made afterwards, wherever it lies, is
// found as itself.
TEST_F(Registry, AHandleHeldAgainIsFoundUntilItsEntryGoes) {
  trisk::GraphDeserializeResult a = load(SmallGraph{});
  trisk::GraphDeserializeResult b = load(SmallGraph{});
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  // The order a, a, b covers a repeated hold of one handle as well as a switch between handles,
  // and the next round switches back.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(trisk::graph_registry_hold(a.graph).get(), a.graph) << i;
    EXPECT_EQ(trisk::graph_registry_hold(a.graph).get(), a.graph) << i;
    EXPECT_EQ(trisk::graph_registry_hold(b.graph).get(), b.graph) << i;
  }
  // Kept as a bare address for comparison; the graph behind it is destroyed by the next statement.
  Graph const* const gone = a.graph;
  EXPECT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(a.graph->get_id())), 0);
  // The last hold before the deletion was of b, but a was held several times. An answer remembered
  // from those holds must not come back, neither at the first lookup nor at the second.
  EXPECT_EQ(trisk::graph_registry_hold(gone), nullptr) << "deleted right after its holds";
  EXPECT_EQ(trisk::graph_registry_hold(gone), nullptr);
  EXPECT_EQ(trisk::graph_registry_hold(b.graph).get(), b.graph);
  trisk::GraphDeserializeResult c = load(SmallGraph{});
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(trisk::graph_registry_hold(c.graph).get(), c.graph);
  // Replaced under its id right after a hold.
  const unsigned id = static_cast<unsigned>(b.graph->get_id());
  Graph const* const replaced = b.graph;
  std::weak_ptr<Graph> wb = trisk::graph_registry_hold(b.graph);
  trisk::GraphDeserializeResult d = load(SmallGraph{}, id);
  ASSERT_EQ(d.status, 0);
  EXPECT_TRUE(wb.expired());
  // The new graph may have been given the address of the one it replaced. In that case the address
  // is a valid handle again and finds d, so a null answer is expected just when the two differ.
  if (d.graph != replaced) {
    EXPECT_EQ(trisk::graph_registry_hold(replaced), nullptr);
  }
  EXPECT_EQ(trisk::graph_registry_hold(d.graph).get(), d.graph);
  EXPECT_EQ(trisk::graph_registry_hold(d.graph).get(), d.graph);
  EXPECT_EQ(trisk::graph_registry_hold(c.graph).get(), c.graph);
  EXPECT_EQ(trisk::graph_registry_delete_all(), 0);
  EXPECT_EQ(trisk::graph_registry_hold(c.graph), nullptr) << "all deleted right after its hold";
  EXPECT_EQ(trisk::graph_registry_hold(d.graph), nullptr);
  // After everything was deleted the tables must still take new entries, even if this graph lies
  // at an address that was held before.
  trisk::GraphDeserializeResult e = load(SmallGraph{});
  ASSERT_EQ(e.status, 0);
  EXPECT_EQ(trisk::graph_registry_hold(e.graph).get(), e.graph);
  EXPECT_EQ(trisk::graph_registry_hold(e.graph).get(), e.graph);
}

// The address table holds the graphs it finds: what it holds goes with each
// graph's entry, whichever way the entry goes.
TEST_F(Registry, NoGraphOutlivesItsEntryThroughItsHandle) {
  trisk::GraphDeserializeResult a = load(SmallGraph{});
  trisk::GraphDeserializeResult b = load(SmallGraph{});
  trisk::GraphDeserializeResult c = load(SmallGraph{});
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  ASSERT_EQ(c.status, 0);
  // These holds put the graphs through the address lookup and leave weak pointers behind. If the
  // table kept its reference past a graph's entry, the pointers below would not expire.
  std::weak_ptr<Graph> wa = trisk::graph_registry_hold(a.graph);
  std::weak_ptr<Graph> wb = trisk::graph_registry_hold(b.graph);
  std::weak_ptr<Graph> wc = trisk::graph_registry_hold(c.graph);
  ASSERT_FALSE(wa.expired());
  EXPECT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(a.graph->get_id())), 0);
  EXPECT_TRUE(wa.expired()) << "deleted with no run holding it";
  // Deleting a must release a alone; b is still registered and can be held.
  EXPECT_FALSE(wb.expired());
  EXPECT_EQ(trisk::graph_registry_hold(b.graph).get(), b.graph);
  EXPECT_EQ(trisk::graph_registry_delete_all(), 0);
  EXPECT_TRUE(wb.expired());
  EXPECT_TRUE(wc.expired());
  // A graph loaded after all were deleted is found as itself.
  trisk::GraphDeserializeResult d = load(SmallGraph{});
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(trisk::graph_registry_hold(d.graph).get(), d.graph);
  std::weak_ptr<Graph> wd = trisk::graph_registry_hold(d.graph);
  // The id is read from the graph while the call's arguments are evaluated, before the deletion
  // destroys it.
  EXPECT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(d.graph->get_id())), 0);
  EXPECT_TRUE(wd.expired()) << "the last graph: both tables start afresh";
  EXPECT_EQ(trisk::graph_registry_hold(d.graph), nullptr);
}

TEST_F(Registry, FindParentWalksTheRegisteredGraphs) {
  trisk::GraphDeserializeResult p = load(SmallGraph{});
  trisk::GraphDeserializeResult c = load(SmallGraph{});
  ASSERT_EQ(p.status, 0);
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(trisk::graph_registry_find_parent(c.graph), nullptr);
  // The child takes index 1 of a group of two, with p as its parent; p itself is given index 0
  // below.
  MultiVxuInfo mvi{1, 2, p.graph};
  p.graph->vxu_index = 0;
  env->set_mc_info(false, 0, 1, 0);
  // Setup fails because a group of two does not fit the single VXU set above, but the link to the
  // parent is made before that failure is answered.
  EXPECT_FALSE(c.graph->setup_vxu(*env, mvi)) << "the environment has one VXU";
  EXPECT_EQ(trisk::graph_registry_find_parent(c.graph), p.graph) << "linked all the same";
  // The link shows on both graphs, so each knows its role without a search of the registry.
  EXPECT_TRUE(c.graph->is_child());
  EXPECT_TRUE(p.graph->is_parent());
}

// ---- locating this core's serialized graph ----

std::vector<uint8_t> metadata(unsigned items) {
  // Each item becomes one entry that carries its index, so metadata(2) holds the entries {0, 0}
  // and {1, 0}. The number of entries is what locating compares with the number of cores.
  zp_test::GraphWriter w;
  std::vector<zp_test::GraphWriter::McMetaEntry> e;
  for (unsigned i = 0; i < items; ++i) e.push_back({'O', {i, 0}});
  w.mc_metadata(e);
  return w.bytes();
}

TEST_F(Registry, SeveralBlobsAreReadByCore) {
  std::vector<uint8_t> g0 = write_small_graph(SmallGraph{}).bytes();
  SmallGraph s1;
  // Other inputs make the bytes of g1 differ from those of g0; with equal blobs the comparisons
  // below could not tell which one was chosen.
  s1.inputs = {21, 22, 23};
  std::vector<uint8_t> g1 = write_small_graph(s1).bytes();
  // The metadata blob has its own id, 0xFFFFF0. The graph blobs follow the core number: core 0
  // reads 0x10000 and core 1 reads 0x20000.
  std::vector<uint8_t> b = zp_test::barrel({{0xFFFFF0, metadata(2)}, {0x10000, g0}, {0x20000, g1}});
  env->set_mc_info(true, 1, 2, 0);
  ASSERT_EQ(locate(b),
            0);
  EXPECT_EQ(entries.size(), 2u);
  // The located length may be larger than the graph itself, and this check keeps the comparison
  // inside the located bytes.
  ASSERT_GE(len, g1.size());
  EXPECT_EQ(std::memcmp(pickle, g1.data(), g1.size()), 0) << "core 1 reads blob 0x20000";

  // A VXU index of a multi-VXU group takes the place of the core.
  MultiVxuInfo mvi{0, 2, nullptr};
  ASSERT_EQ(locate(b, mvi),
            0);
  EXPECT_EQ(std::memcmp(pickle, g0.data(), g0.size()), 0);

  struct Case {
    const char* name;
    unsigned items;
    uint32_t core, cores;
    int want;
    const char* text;
  };
  // Three items for two cores are an error, 255. One item with core 1 is no error: the barrel has
  // nothing for this core, so the answer is 1 and loading is skipped.
  const Case cases[] = {
      {"more items than cores", 3, 0, 2, 255, "number of items greater than available number of cores/VXUs"},
      {"core beyond the items", 1, 1, 2, 1, "Skipping deserialization as number of cores/VXUs in barrel"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bc = zp_test::barrel({{0xFFFFF0, metadata(c.items)}, {0x10000, g0}, {0x20000, g1}});
    env->set_mc_info(true, c.core, c.cores, 0);
    zp_test::LogCapture log(1);
    EXPECT_EQ(locate(bc), c.want);
    EXPECT_TRUE(log.contains(c.text));
  }
}

TEST_F(Registry, BadMultiCoreMetadataGives93) {
  std::vector<uint8_t> g0 = write_small_graph(SmallGraph{}).bytes();
  {
    // Two graph blobs without a metadata blob leave no way to match blobs to cores, so locating
    // fails before a pickle is chosen.
    std::vector<uint8_t> b = zp_test::barrel({{0x10000, g0}, {0x20000, g0}});
    zp_test::LogCapture log;
    EXPECT_EQ(locate(b),
              93);
    EXPECT_TRUE(log.contains("cannot locate multicore metadata blob"));
    EXPECT_TRUE(log.contains("Failed loading multicore metadata during deserialization"));
  }
  {
    // Here the metadata blob is present under its id but its content does not parse, which gives
    // the same 93 with a different log line.
    std::vector<uint8_t> bad(16, 0x11);
    std::vector<uint8_t> b = zp_test::barrel({{0xFFFFF0, bad}, {0x10000, g0}});
    zp_test::LogCapture log;
    EXPECT_EQ(locate(b),
              93);
    EXPECT_TRUE(log.contains("Failed loading multicore metadata from barrel during deserialization"));
  }
  {
    // A plain serialized graph with its metadata apart.
    std::vector<uint8_t> bad(16, 0x11);
    // Metadata passed apart is described by address and length, so the vector must live until
    // locate returns.
    ormand_nn_wide_iovec_t meta{reinterpret_cast<uintptr_t>(bad.data()), bad.size()};
    zp_test::LogCapture log;
    EXPECT_EQ(locate(g0, {}, meta),
              93);
    std::vector<uint8_t> good = metadata(1);
    // The descriptor has to be pointed at the new vector; it would otherwise still describe the
    // bad bytes.
    meta = {reinterpret_cast<uintptr_t>(good.data()), good.size()};
    EXPECT_EQ(locate(g0, {}, meta),
              0);
    // The graph is found in place and not copied, while its one entry comes from the separate
    // metadata.
    EXPECT_EQ(pickle, g0.data());
    EXPECT_EQ(entries.size(), 1u);
  }
}

}  // namespace
}  // namespace graph_registry_test

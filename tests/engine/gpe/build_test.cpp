// The build side of programs: gpe_init and its cached options, the node
// records, the two fix-ups and the strided preparation on worker threads.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/gpe/gpe_build.h"
#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/sample_graph.h"

namespace gpe_test {
namespace build_test {
namespace {

using namespace trisk::gpe;
using zp_test::OrmandLogCapture;

// Builds programs through the gpe_ calls and checks the returned status, the fields of the program
// behind the handle and the captured log lines. The fixture's init makes a program and notes it
// for deletion; chain adds linked nodes whose subgraph handles are only addresses into the
// fixture's tokens array. For the prepare tests record_prepare takes the place of the real
// preparer and notes each call in the global g_record, which outlives a single test, so leftovers
// have to be cleared before a run. The later Partition tests reuse the same fixture for cached
// options and for the graphs made from them.
optionpair opt(const char* name, const char* value) {
  return {name, static_cast<uint32_t>(std::strlen(name)), value, static_cast<uint32_t>(std::strlen(value))};
}

// All eight sizes are filled with 1 to 8 whatever the rank, so a rank 4 output logs as [1,2,3,4]
// while entry 4 still holds 5, which the shape fix-up test uses to see that it is left alone.
ormand_nn_output def(uint32_t type, uint32_t rank = 4) {
  ormand_nn_output o{};
  o.rank = rank;
  for (uint32_t i = 0; i < 8; ++i) o.max_sizes[i] = i + 1;
  o.elementType = type;
  return o;
}

// Programs are deleted by id when the test ends. A test that deletes one of them itself has to
// take it out of `made` as well.
class Build : public GpeTest {
 protected:
  ~Build() override {
    for (GPEProgram* p : made) GpeRegistry::instance().delete_program(p->id);
  }
  // Returns null when the handle belongs to no program, and only a program is noted for deletion.
  // An empty option list is passed as a null pointer with count 0.
  GPEProgram* init(std::vector<optionpair> const& options = {}, uint8_t bypass = 0, uint32_t threads = 1) {
    OrmandNNGraph* h = nullptr;
    EXPECT_EQ(gpe_init(env, &h, 0, options.empty() ? nullptr : options.data(), static_cast<uint32_t>(options.size()),
                       bypass, threads),
              0);
    GPEProgram* p = program_of(h);
    if (p) made.push_back(p);
    return p;
  }
  // A program of `n` chained nodes (ids 1..n) whose subgraphs are stand-in
  // handles: the stand-in preparer below never follows them.
  GPEProgram* chain(size_t n, uint32_t threads) {
    // `tokens` has 16 entries, so n may be at most 16. Node i has id i + 1 and the handle
    // &tokens[i]: the node with id 4 is the one at index 3.
    GPEProgram* p = init({}, 0, threads);
    for (size_t i = 0; i < n; ++i) {
      p->nodes.push_back(std::make_unique<CFG::BasicNode>(static_cast<uint32_t>(i + 1), kUnlinkedNextId));
      p->nodes.back()->subgraph = reinterpret_cast<OrmandNNGraph*>(&tokens[i]);
      if (i) p->nodes[i - 1]->set_next(p->nodes[i].get());
    }
    return p;
  }
  std::vector<GPEProgram*> made;
  // Only the addresses matter, never the values. Being one array, they let a handle be turned back
  // into a node index by pointer subtraction.
  int tokens[16] = {};
};

TEST_F(Build, InitMakesAProgramUnlessBypassIs1) {
  GPEProgram* p = init({}, 2, 3);
  ASSERT_NE(p, nullptr) << "bypass 2 makes a program";
  EXPECT_EQ(p->num_prepare_threads, 3u);
  EXPECT_EQ(p->cached_option("seq_sf_algo_selector"), "off");
  EXPECT_EQ(p->cached_option("seq_sf_algo"), "dp");

  // The capture starts after the first init, which had to default both options, so the absence
  // check on seq_sf_algo below concerns the second init alone.
  OrmandLogCapture log;
  GPEProgram* q = init({opt("seq_sf_algo", "greedy"), opt("x", "1"), opt("x", "2")});
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->cached_option("seq_sf_algo"), "greedy") << "a given value is kept";
  EXPECT_EQ(q->cached_option("seq_sf_algo_selector"), "off");
  EXPECT_EQ(q->cached_option("x"), "2") << "later duplicates replace earlier ones";
  EXPECT_TRUE(log.contains("Applying default option \"seq_sf_algo_selector\":\"off\""));
  EXPECT_FALSE(log.contains("Applying default option \"seq_sf_algo\":"));
  EXPECT_TRUE(log.contains("Cached option 'x' = '2' for program "));

  OrmandNNGraph* g = nullptr;
  // With bypass 1 the handle is a plain graph that `made` knows nothing of, so the test deletes it
  // itself through ormand_nn_delete.
  ASSERT_EQ(gpe_init(env, &g, 0, nullptr, 0, 1, 1), 0);
  EXPECT_TRUE(log.contains("gpe_init: bypass=true, falling back to ormand_nn_init"));
  EXPECT_EQ(program_of(g), nullptr);
  EXPECT_NE(dynamic_cast<Graph*>(g), nullptr) << "a graph of the graph interface";
  EXPECT_EQ(ormand_nn_delete(env, g), 0);
}

TEST_F(Build, NodeRecordsKeepTheConsumersOfSourcesAppendedLater) {
  GPEProgram* p = init();
  // Node 5 reads output 0 of node 3 and output 1 of node 4 before either has been appended, so the
  // append has to create a record for node 3 just to hold its consumer.
  const ormand_nn_input in[2] = {{3, 0}, {4, 1}};
  const ormand_nn_output out[1] = {def(4)};
  OrmandLogCapture log;
  ASSERT_EQ(gpe_append_node(env, handle_of(p), 5, "q::Add", in, 2, out, 1), 0);
  EXPECT_TRUE(log.contains("add_node 0x5 'q::Add' inputs=[(0x3,0), (0x4,1)] outputs=[[1,2,3,4]]"));
  // count comes before the first use of [], which would itself insert an empty record for node 3
  // and hide a missing one.
  ASSERT_EQ(p->build_nodes.count(3), 1u);
  EXPECT_EQ(p->build_nodes[3].consumers, std::vector<uint32_t>{5});
  // Appending node 3 now has to fill in the record that already exists. Replacing it would lose
  // consumer 5.
  ASSERT_EQ(gpe_append_node(env, handle_of(p), 3, "*Input", nullptr, 0, out, 1), 0);
  EXPECT_EQ(p->build_nodes[3].consumers, std::vector<uint32_t>{5}) << "the consumer list stays";
  EXPECT_EQ(p->build_nodes[3].op_name, "*Input");
  EXPECT_EQ(p->build_nodes[3].special, 1);
  EXPECT_EQ(p->build_nodes[5].special, 0);
  EXPECT_EQ(p->build_nodes[5].inputs.size(), 2u);
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(gpe_append_const_node(env, handle_of(p), 7, out, data, 4), 0);
  // Null data of length 0 turns the constant into a "$Shape" record, while node 7 with its four
  // bytes becomes "$Const".
  ASSERT_EQ(gpe_append_const_node(env, handle_of(p), 8, out, nullptr, 0), 0);
  EXPECT_EQ(p->build_nodes[7].op_name, "$Const");
  EXPECT_EQ(p->build_nodes[8].op_name, "$Shape");
  EXPECT_EQ(p->build_nodes[7].is_const, 1);
  EXPECT_EQ(p->build_nodes[7].data, std::vector<uint8_t>(data, data + 4));
  EXPECT_EQ(gpe_append_multi_quant_node(env, handle_of(p)), -1);
  EXPECT_TRUE(log.contains("gpe_append_multi_quant_node is unsupported for GPE program handles"));
}

TEST_F(Build, FixupNodeShapeRefusals) {
  GPEProgram* p = init();
  // Output 1 has rank 3, so it can be found by its index and still be refused as incompatible with
  // a shape of four sizes.
  const ormand_nn_output outs[2] = {def(4), def(4, 3)};
  ASSERT_EQ(gpe_append_node(env, handle_of(p), 9, "q::Op", nullptr, 0, outs, 2), 0);
  const uint32_t shape[4] = {5, 6, 7, 8};
  struct Case {
    ormand_nn_input at;
    const uint32_t* shape;
    uint32_t rank;
    const char* line;
  };
  // Each row departs from the accepted call at the end in one respect: the rank, the node id, an
  // output index past the two outputs, an output of the wrong rank, or a null shape.
  for (Case c : {Case{{9, 0}, shape, 3, "fixup_node_shape, rank 3 is not supported"},
                 Case{{10, 0}, shape, 4, "fixup_node_shape, did not find node 10"},
                 Case{{9, 2}, shape, 4, "fixup_node_shape, output_idx 2 out of range for node 9"},
                 Case{{9, 1}, shape, 4, "fixup_node_shape, incompatible node 9 of rank 3"},
                 Case{{9, 0}, nullptr, 4, "fixup_node_shape, new_shape is null"}}) {
    OrmandLogCapture log;
    EXPECT_EQ(gpe_fixup_node_shape(env, handle_of(p), &c.at, c.shape, c.rank), -1) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    if (c.rank == 3) {
      EXPECT_FALSE(log.contains("did not find")) << "the rank is checked before any lookup";
    }
  }
  // The accepted call turns sizes 1,2,3,4 into 5,6,7,8. Entry 4 held 5 from the start and must
  // still do so.
  const ormand_nn_input at{9, 0};
  EXPECT_EQ(gpe_fixup_node_shape(env, handle_of(p), &at, shape, 4), 0);
  EXPECT_EQ(p->build_nodes[9].outputs[0].max_sizes[0], 5u);
  EXPECT_EQ(p->build_nodes[9].outputs[0].max_sizes[3], 8u);
  EXPECT_EQ(p->build_nodes[9].outputs[0].max_sizes[4], 5u) << "only the first four";
}

template <class T>
std::vector<uint8_t> bytes_of(std::vector<T> const& v) {
  // Copies the elements as they lie in memory, so the bytes are in the host's order and T has to
  // be a trivially copyable type.
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST_F(Build, FixupAxisConstNodeBackfillsEachType) {
  struct Case {
    uint32_t type, backfill;
    std::vector<uint8_t> in, want;
  };
  // Float results computed here: truncate toward zero to an unsigned word, add, round back.
  auto f32 = [](std::vector<float> const& v, uint32_t add) {
    // With 1 added, 2.7 is cut to 2 and gives 3, -5 becomes 0 and gives 1, and both NaN and 1e10
    // saturate to 4294967295 and wrap to 0. 16777216 + 1 has no float of its own and rounds back
    // to 16777216.
    std::vector<float> out;
    for (float f : v) {
      // NaN is tested by itself because each comparison with it is false, which would let it
      // through to trunc.
      const double t = std::isnan(f) || f >= 4294967296.0 ? 4294967295.0 : f <= 0 ? 0.0 : std::trunc(double(f));
      // The sum is taken in double, which holds every 32-bit value and its sum with a small
      // backfill exactly, so the only rounding is the final cast to float.
      out.push_back(static_cast<float>(std::fmod(t + add, 4294967296.0)));
    }
    return bytes_of(out);
  };
  const float nan = std::nanf("");
  // Integer rows wrap at the width of their type: 255 + 1 gives 0 and 254 + 3 gives 1 in a byte,
  // 0xFFFF + 2 gives 1 in 16 bits. In the last row a half-precision NaN saturates to 4294967295,
  // and with nothing added that is too large for the format and comes back as infinity, 0x7C00.
  std::vector<Case> cases = {
      {1, 1, {255, 0, 7}, {0, 1, 8}},
      {7, 3, {254, 253}, {1, 0}},
      {2, 2, bytes_of(std::vector<uint16_t>{0xFFFF, 5}), bytes_of(std::vector<uint16_t>{1, 7})},
      {3, 1, bytes_of(std::vector<uint16_t>{0x7FFF}), bytes_of(std::vector<uint16_t>{0x8000})},
      {5, 3, bytes_of(std::vector<uint32_t>{0xFFFFFFFE, 9}), bytes_of(std::vector<uint32_t>{1, 12})},
      {6, 0, bytes_of(std::vector<uint32_t>{42}), bytes_of(std::vector<uint32_t>{42})},
      {4, 1, bytes_of(std::vector<float>{2.7f, -5.0f, nan, 1e10f, 16777216.0f}),
       f32({2.7f, -5.0f, nan, 1e10f, 16777216.0f}, 1)},
      // Half-precision bit patterns worked out by hand: 1 + 2 = 3; 65504 + 3
      // rounds back to 65504; 2048 + 1 ties to even 2048, 2048 + 3 to 2052;
      // -1 gives 0 + 2; infinity saturates to all ones and wraps to 1.
      {8, 2, bytes_of(std::vector<uint16_t>{0x3C00, 0xBC00, 0x7C00}),
       bytes_of(std::vector<uint16_t>{0x4200, 0x4000, 0x3C00})},
      {8, 3, bytes_of(std::vector<uint16_t>{0x7BFF, 0x6800}), bytes_of(std::vector<uint16_t>{0x7BFF, 0x6802})},
      {8, 1, bytes_of(std::vector<uint16_t>{0x6800}), bytes_of(std::vector<uint16_t>{0x6800})},
      {8, 0, bytes_of(std::vector<uint16_t>{0x7E00}), bytes_of(std::vector<uint16_t>{0x7C00})},
  };
  uint32_t id = 100;
  for (Case const& c : cases) {
    GPEProgram* p = init();
    const ormand_nn_output out = def(c.type);
    ASSERT_EQ(gpe_append_const_node(env, handle_of(p), id, &out, c.in.data(), static_cast<uint32_t>(c.in.size())), 0);
    // The result goes into a record of its own under id + 1, so the source constant has to come
    // through byte for byte unchanged.
    ASSERT_EQ(gpe_fixup_axis_const_node(env, handle_of(p), id, id + 1, c.backfill), 0) << c.type;
    EXPECT_EQ(p->build_nodes[id + 1].data, c.want) << "type " << c.type << " backfill " << c.backfill;
    EXPECT_EQ(p->build_nodes[id].data, c.in) << "the old node stays";
    EXPECT_EQ(p->build_nodes[id + 1].outputs[0].elementType, c.type);
    id += 2;
  }
}

TEST_F(Build, FixupAxisConstNodeRefusals) {
  GPEProgram* p = init();
  // `bad` gets data but an element type that is refused; `none` has an accepted type and gets no
  // data. Each therefore meets a different check.
  const ormand_nn_output f = def(4), bad = def(9), none = def(1);
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(gpe_append_const_node(env, handle_of(p), 1, &f, data, 4), 0);
  ASSERT_EQ(gpe_append_const_node(env, handle_of(p), 2, &bad, data, 4), 0);
  ASSERT_EQ(gpe_append_const_node(env, handle_of(p), 3, &none, nullptr, 0), 0);
  ASSERT_EQ(gpe_append_node(env, handle_of(p), 4, "q::Op", nullptr, 0, &f, 1), 0);
  struct Case {
    uint32_t old_id, backfill;
    const char* line;
  };
  // Backfills 0 to 3 are taken in the test above, and 4 is the first one refused. 0xFFFFFFFF is
  // printed as a signed -1. An id without a record is reported as dtype 0 len 0, and node 4, which
  // is no constant, as length 0 with its output's type.
  for (Case c : {Case{1, 4, "fixup_axis_const_node, invalid backfill amount 4"},
                 Case{1, 0xFFFFFFFFu, "fixup_axis_const_node, invalid backfill amount -1"},
                 Case{9, 1, "fixup_axis_const_node, invalid node 9 dtype 0 len 0"},
                 Case{3, 1, "fixup_axis_const_node, invalid node 3 dtype 1 len 0"},
                 Case{4, 1, "fixup_axis_const_node, invalid node 4 dtype 4 len 0"},
                 Case{2, 1, "fixup_axis_const_node, node id 2 invalid dtype 9"}}) {
    OrmandLogCapture log;
    EXPECT_EQ(gpe_fixup_axis_const_node(env, handle_of(p), c.old_id, 50, c.backfill), -1) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    // A refusal must not leave a half-made record under the new id. count looks for it without
    // inserting one, as [] would.
    EXPECT_EQ(p->build_nodes.count(50), 0u);
  }
}

// The stand-in preparer: records which thread took which node, and fails the
// nodes whose handles are in `failing`.
struct Record {
  // Guards by_thread while workers run. The tests read the map without it, but only once
  // prepare_program has returned and its workers are joined.
  std::mutex m;
  // Each thread's node indices in the order it took them; the stride check compares neighbours in
  // these lists.
  std::map<std::thread::id, std::vector<size_t>> by_thread;
  // Filled before a run and only read by the workers during it.
  std::set<int const*> failing;
  int const* base = nullptr;
} g_record;

// With `base` at the fixture's tokens, a handle &tokens[3] is recorded as index 3. A failing node
// is recorded too, before its -1 is returned.
int record_prepare(uint64_t, OrmandNNGraph* g) {
  auto const* token = reinterpret_cast<int const*>(g);
  std::lock_guard<std::mutex> lock(g_record.m);
  g_record.by_thread[std::this_thread::get_id()].push_back(static_cast<size_t>(token - g_record.base));
  return g_record.failing.count(token) ? -1 : 0;
}

TEST_F(Build, PrepareSplitsTheNodesStridedOverTheWorkers) {
  struct Case {
    uint32_t requested;
    size_t workers;
  };
  // A request for 0 threads still gives one worker, and 8 are cut to 5, one for each node.
  for (Case c : {Case{2, 2}, Case{0, 1}, Case{1, 1}, Case{8, 5}}) {
    GPEProgram* p = chain(5, c.requested);
    g_record.by_thread.clear();
    g_record.failing.clear();
    g_record.base = tokens;
    OrmandLogCapture log;
    EXPECT_EQ(prepare_program(env, handle_of(p), &record_prepare), 0);
    EXPECT_TRUE(log.contains("prepare using " + std::to_string(c.workers) + " thread(s) for " +
                             std::to_string(c.workers) + " split(s)"));
    EXPECT_TRUE(log.contains("pre_process: program already has CFG, skipping partitioner"));
    EXPECT_TRUE(log.contains("gpe_prepare: all prepare workers joined; has_error=0 failed_node_id=0"));
    size_t total = 0;
    for (auto const& [tid, nodes] : g_record.by_thread) {
      total += nodes.size();
      // Worker w of W takes indices w, w + W, w + 2W and so on. Two workers over five nodes get
      // 0,2,4 and 1,3; with five workers each list has a single entry and there is nothing to
      // compare.
      for (size_t k = 1; k < nodes.size(); ++k) EXPECT_EQ(nodes[k], nodes[k - 1] + c.workers) << "strided";
    }
    EXPECT_EQ(total, 5u);
    if (c.workers == 2) {
      EXPECT_EQ(g_record.by_thread[std::this_thread::get_id()], (std::vector<size_t>{0, 2, 4}))
          << "worker 0 is the caller";
      ASSERT_EQ(g_record.by_thread.size(), 2u);
      for (auto const& [tid, nodes] : g_record.by_thread)
        if (tid != std::this_thread::get_id()) {
          EXPECT_EQ(nodes, (std::vector<size_t>{1, 3}));
        }
    }
    if (c.workers == 1) {
      EXPECT_EQ(g_record.by_thread.size(), 1u);
    }
  }
  // A request of all ones yields the hardware thread count, limited by the five nodes: 2 hardware
  // threads give 2 workers, 16 give 5. hardware_concurrency may return 0 when the count is
  // unknown, hence the lower bound of 1.
  EXPECT_EQ(prepare_worker_count(5, 0xFFFFFFFFu),
            std::min<uint32_t>(5, std::max(1u, std::thread::hardware_concurrency())));
}

TEST_F(Build, RacingFailuresReportExactlyOneNode) {
  // Which worker fails first is up to the scheduler, so the race is run many times.
  for (int round = 0; round < 50; ++round) {
    GPEProgram* p = chain(5, 2);
    g_record.by_thread.clear();
    g_record.base = tokens;
    // With two workers index 3 belongs to worker 1 and index 4 to worker 0, so the two failures
    // happen on different threads and compete for the one report.
    g_record.failing = {&tokens[3], &tokens[4]};
    OrmandLogCapture log;
    EXPECT_EQ(prepare_program(env, handle_of(p), &record_prepare), -1);
    const bool three = log.contains("Error preparing CFG node 4"), four = log.contains("Error preparing CFG node 5");
    EXPECT_NE(three, four) << "exactly one failed id (node ids are 4 and 5)";
    EXPECT_EQ(log.count("has_error=1 failed_node_id="), 1u);
    GpeRegistry::instance().delete_program(p->id);
    // The program is already gone from the registry, so its pointer must leave `made` or the
    // destructor would read its id through a dangling pointer.
    made.pop_back();
  }
}

TEST(PrepareWork, OneCompareAndSwapWinsTheErrorFlag) {
  for (int round = 0; round < 20; ++round) {
    PrepareWork w;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run. `w` and
    // `winners` can be shared by reference since the threads are joined before either goes out of
    // scope.
    for (uint32_t t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        if (w.fail(100 + t)) winners.fetch_add(1);
      });
    // Joining first makes the winner's write to failed_node_id visible here. Which id won is left
    // open; it has to be one of 100 to 107.
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(w.has_error());
    EXPECT_GE(w.failed_node_id, 100u);
    EXPECT_LT(w.failed_node_id, 108u);
  }
}

TEST_F(Build, PrepareFailsWithoutARootOrASubgraph) {
  // Without any node the prepare turns to the partitioner, which supplies no graph, and then stops
  // for lack of a root.
  GPEProgram* empty = init();
  OrmandLogCapture log;
  EXPECT_EQ(gpe_prepare(env, handle_of(empty)), -1);
  EXPECT_TRUE(log.contains("GPEPartitioner::partition called in execute-only build"));
  EXPECT_TRUE(log.contains("No CFG root found in program " + std::to_string(empty->id)));

  GPEProgram* p = chain(3, 1);
  // Index 1 is the node with id 2, the number both log lines have to name.
  p->nodes[1]->subgraph = nullptr;
  // The set is global and may still hold token addresses from an earlier test, which this
  // fixture's array could happen to share.
  g_record.failing.clear();
  log.clear();
  EXPECT_EQ(prepare_program(env, handle_of(p), &record_prepare), -1);
  EXPECT_TRUE(log.contains("Node 2 does not have a graph attached for preparation"));
  EXPECT_TRUE(log.contains("Error preparing CFG node 2"));
}

TEST_F(Build, PrepareInTeeModePutsThePreTeeHandlesBack) {
  GPEProgram* p = chain(2, 1);
  p->tee_flag = 1;
  int original = 0;
  // The map is keyed by node id, so key 1 belongs to nodes[0]. Node 2 gets no entry: it keeps its
  // present handle, and that is a warning, not a failure of the prepare.
  p->pre_tee_handles[1] = reinterpret_cast<OrmandNNGraph*>(&original);
  g_record.failing.clear();
  OrmandLogCapture log;
  EXPECT_EQ(prepare_program(env, handle_of(p), &record_prepare), 0);
  EXPECT_EQ(p->nodes[0]->subgraph, reinterpret_cast<OrmandNNGraph*>(&original));
  EXPECT_EQ(p->nodes[1]->subgraph, reinterpret_cast<OrmandNNGraph*>(&tokens[1]));
  EXPECT_TRUE(log.contains("WARNING: No original handle found for node 2"));
}

TEST_F(Build, ALoadedProgramsSubgraphsRefuseToPrepare) {
  zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  OrmandNNGraph* h = nullptr;
  // The handle comes from a load and not from init, so the test has to delete it itself at the
  // end.
  ASSERT_EQ(load(chain.blob, &h), 0);
  OrmandLogCapture log;
  EXPECT_EQ(gpe_prepare(env, h), -1) << "the graph interface refuses prepare in this runtime";
  EXPECT_TRUE(log.contains("Error preparing subgraph in node "));
  EXPECT_EQ(gpe_delete(env, h), 0);
}

}  // namespace
}  // namespace build_test
}  // namespace gpe_test

namespace gpe_test {
namespace build_test {
namespace {

// Adds nothing to Build except a suite name; the helpers and the deletion of programs are
// inherited.
class Partition : public Build {};

TEST_F(Partition, CachedOptionsAsRecordsAndOnAGraph) {
  GPEProgram* p = init({opt("seq_sf_algo", "greedy")});
  // Records come out sorted by name, so seq_sf_algo stands before the longer name that begins with
  // it. Their texts are read by the stored lengths.
  const std::vector<optionpair> recs = cached_option_records(*p);
  ASSERT_EQ(recs.size(), 2u) << "the given seq_sf_algo and the defaulted selector";
  EXPECT_EQ(std::string(recs[0].name, recs[0].name_len), "seq_sf_algo") << "name order";
  EXPECT_EQ(std::string(recs[0].value, recs[0].value_len), "greedy");
  EXPECT_EQ(std::string(recs[1].name, recs[1].name_len), "seq_sf_algo_selector");

  OrmandNNGraph* g = nullptr;
  ASSERT_EQ(ormand_nn_init(env, &g, 0, nullptr, 0), 0);
  EXPECT_EQ(apply_cached_options(*p, env, g), 0);
  char v[16] = {};
  ASSERT_EQ(ormand_nn_get_option(env, g, "seq_sf_algo", v, sizeof v), 0);
  EXPECT_STREQ(v, "greedy");
  // A name the graph does not know can be cached without complaint; it is refused only when the
  // options are applied, and the whole call then returns -1.
  p->cache_option("a_no_such_option", "1");
  OrmandLogCapture log;
  EXPECT_EQ(apply_cached_options(*p, env, g), -1);
  EXPECT_TRUE(log.contains("Failed to apply cached option 'a_no_such_option' to graph, error: -1"));
  EXPECT_EQ(ormand_nn_delete(env, g), 0);
}

TEST_F(Partition, ASubgraphGetsTheSharedOptionsAndItsOwnPythonOut) {
  GPEProgram* p = init({opt("seq_sf_algo", "greedy"), opt("python_out", "/run/out/model.py"),
                        opt("const_tracking_enable", "1"), opt("graph_patch_prepare", "1")});
  OrmandLogCapture log;
  CreatedSubgraph s = create_subgraph_for(*p, env, "part", 3);
  ASSERT_NE(s.graph, nullptr);
  EXPECT_TRUE(log.contains("create_subgraph_for: part (index 3)"));
  EXPECT_TRUE(log.contains("Created subgraph with id: "));
  // The two options that must be held back are looked up with count, since [] would add them to
  // the map.
  std::map<std::string, std::string> used(s.options.begin(), s.options.end());
  EXPECT_EQ(used.count("const_tracking_enable"), 0u);
  EXPECT_EQ(used.count("graph_patch_prepare"), 0u);
  EXPECT_EQ(used["python_out"], "/run/out/model_sg_3.py");
  char v[64] = {};
  // Asking the graph itself shows that the options were really applied and not merely listed in
  // the result.
  ASSERT_EQ(ormand_nn_get_option(env, s.graph, "python_out", v, sizeof v), 0);
  EXPECT_STREQ(v, "/run/out/model_sg_3.py");
  ASSERT_EQ(ormand_nn_get_option(env, s.graph, "seq_sf_algo", v, sizeof v), 0);
  EXPECT_STREQ(v, "greedy");
  // `s` is assigned again below, so the graph is deleted while its handle is still at hand.
  EXPECT_EQ(ormand_nn_delete(env, s.graph), 0);

  // A path ending in .py gets _sg_3 in front of the extension. "py" has no extension to split off,
  // so the whole of _sg_0.py is appended.
  p->cache_option("python_out", "py");
  s = create_subgraph_for(*p, env, "x", 0);
  used = std::map<std::string, std::string>(s.options.begin(), s.options.end());
  EXPECT_EQ(used["python_out"], "py_sg_0.py");
  EXPECT_EQ(ormand_nn_delete(env, s.graph), 0);

  // In tee mode the graph interface refuses the tee: no subgraph, nothing recorded.
  p->tee_flag = 1;
  p->apirec_template = "/tmp/tee";
  s = create_subgraph_for(*p, env, "t", 1);
  EXPECT_EQ(s.graph, nullptr);
  EXPECT_TRUE(log.contains("Failed to create tee for subgraph 1 (file: /tmp/tee_subgraph_1), error: -1"));
  EXPECT_TRUE(p->pre_tee_handles.empty());
  // The flag is cleared before the fixture deletes the program.
  p->tee_flag = 0;
}

}  // namespace
}  // namespace build_test
}  // namespace gpe_test

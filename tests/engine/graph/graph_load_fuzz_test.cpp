// Damaged serialized graphs with background lists: mutations of the small
// graphs the test writer makes (one whose main list waits on vector-list
// checkpoints, the plain three-op graph, one with DDR and weight pools) are
// loaded through the registry, run and deleted. Every load ends in a graph or
// a status, every run in a status, and the sanitizer build checks that no
// access leaves the stream, the pools or the graph's own memory.
//
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/graph/memory/runtime_allocator.h"
#include "tests/engine/graph/construct_fixtures.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"

// (The heap refuses absurd sizes in this executable: see fuzz_test.cpp.)

namespace graph_load_fuzz_test {
namespace {

using namespace construct_test;
using Cp = zp_test::GraphWriter::Checkpoints;

// The main list's first op (input 1) opens checkpoint 2 for the three vector
// ops (no operands: they run on several workers at once), which count
// checkpoint 3 down; the main list's second op (input 2) waits for that.
SmallGraph background_graph() {
  SmallGraph s;
  s.checkpoints = {0, 0, 1, 3, 0};
  s.entries = {{.id = 0x101, .input = 1, .form = Cp::done_only, .done = 2},
               {.list = 1, .id = 0x102, .form = Cp::gate_and_done, .gate = 2, .done = 3},
               {.list = 1, .id = 0x103, .form = Cp::gate_and_done, .gate = 2, .done = 3},
               {.list = 1, .id = 0x104, .form = Cp::gate_and_done, .gate = 2, .done = 3},
               {.id = 0x105, .input = 2, .form = Cp::gate_only, .gate = 3}};
  return s;
}

constexpr unsigned kFuzzId = 0x6100;  // a refused load leaves the registry empty

struct Kind {
  char const* name;
  zp_test::GraphWriter w;
};

// A section of the aux records whose words size lists, tables and pools
// (pool 1 is the VTCM pool, 2 a DDR pool, 3 a switchable weights pool):
// the run-list sizes, persistent-state words, extra capacities, apertures,
// a switchable pool's position (which sizes the bundle table), a MoE table
// of one blob and one entry, a const-extent descriptor, the temporary-array
// sizes, the kernel version and cached weights. Their words are the fields.
Kind aux_kind() {
  auto tag = [](char a, char b, bool optional = false) { return zp_test::GraphWriter::aux_tag(a, b, optional); };
  std::vector<uint32_t> moe = {1};
  for (uint32_t w = 0; w < 13; ++w) moe.push_back(w == 0 ? 0x1000 : 0);  // the blob record
  // The entry: offset 0, keys (1, 2), size 512, pool 3, kind 1 (blob 1).
  const std::vector<uint32_t> entry = {0, 0, 1, 2, 512, 0, 0, 0, 0, 0, 3, 1, 1};
  moe.insert(moe.end(), entry.begin(), entry.end());
  // A const-extent descriptor: one extent, one mempool record for pool 3.
  zp_test::CeDescriptor ks;
  ks.extents.push_back(zp_test::CeExtent{8, 0, 2, 8});
  ks.mempools.push_back(zp_test::CeMempool{3, 1, 0, 4});
  ks.name = zp_test::const_extent_name("fz");
  SmallGraph s;
  s.aux = {aux(tag('H', 'R'), {0}),
           aux(tag('L', 'R'), {0}),
           aux(tag('P', 'S'), {0, 0, 0}),
           aux(tag('S', 's'), {1, 0}),
           aux(tag('M', 'o', true), {0}),
           aux(tag('A', 'S', true), {0x1000, 0, 0x200}),
           aux(tag('S', 'P'), {3, 0x00010001, 0}),
           aux(tag('D', 'P'), moe),
           aux(tag('N', 't', true), {0, 0, 1}),
           aux(tag('G', 'V'), {0, 5}),
           aux(tag('C', 'w', true), {0x400, 5}),
           aux(tag('K', 'S'), zp_test::const_extent_words(ks)),
           aux(tag('K', 'M'), {1}),
           aux(tag('W', 'C'), {0})};
  s.pools = {{4096, 256, 0, {}},
             {512, 256, 15 | fa::kPoolFarMapped | fa::kPoolSwitchable, std::vector<uint8_t>(512, 7)}};
  s.checkpoints = {0, 0, 0, 0};
  zp_test::GraphWriter w = write_small_graph(s);
  zp_test::GraphWriter head;
  head.pickle_header(s.header);
  size_t words = 0;
  for (auto const& r : s.aux) words += r.size();
  w.mark_fields(head.word_count(), words);
  return {"aux records", w};
}

std::vector<Kind> graph_kinds() {
  SmallGraph pools;
  pools.pools = {{4096, 256, 0, {}}, {512, 256, 15, std::vector<uint8_t>(512, 7)}};
  pools.checkpoints = {0, 0, 0, 0};
  return {{"background lists", write_small_graph(background_graph())},
          {"three main-list ops", write_small_graph(SmallGraph{})},
          {"DDR and weight pools", write_small_graph(pools)},
          aux_kind()};
}

class GraphLoadFuzz : public ConstructTest {
 protected:
  // The vector list runs on the environment's workers.
  GraphLoadFuzz() { env = std::make_unique<OrmandEnvImpl>(true, 0); }

  // A damaged graph may wait on a checkpoint that nothing counts down; as on
  // the device, an abort ends such a run. Its workers spin until then, so the
  // abort comes well inside the input's processor-time limit even on a loaded
  // machine (at 250 ms two runs' spinning came near it).
  int execute_watched(Graph& g) {
    return zp_test::run_with_abort_after([&] { return g.execute(*env); }, [&] { g.trigger_abort(); },
                                         std::chrono::milliseconds(100));
  }
};

TEST_F(GraphLoadFuzz, TheUndamagedGraphRunsItsListsInGateOrder) {
  auto r = load(background_graph());
  ASSERT_EQ(r.status, 0);
  for (int run = 0; run < 3; ++run) {
    recorded().clear();
    ASSERT_EQ(r.graph->execute(*env), 0);  // no watchdog: a busy machine must not abort it
    EXPECT_EQ(recorded(), (std::vector<uint32_t>{11, 12}));
    for (unsigned k = 2; k < 4; ++k) EXPECT_EQ(r.graph->checkpoint_table.live[k], 0u) << k;
  }
}

// The main list ends while the vector ops wait on a gate nothing opens: an
// abort stops those workers, the run answers the abort (not success), and the
// graph runs (and is aborted) again.
TEST_F(GraphLoadFuzz, AnAbortEndsARunWhoseBackgroundListWaitsOnAGateNothingOpens) {
  SmallGraph s;
  s.checkpoints = {0, 0, 1, 0, 0};
  // The one op that would open checkpoint 2 is the vector op waiting on it.
  s.entries = {{.id = 0x101, .input = 1, .form = Cp::none},
               {.list = 1, .id = 0x102, .form = Cp::gate_and_done, .gate = 2, .done = 2}};
  auto r = load(s);
  ASSERT_EQ(r.status, 0);
  for (int run = 0; run < 2; ++run) {
    recorded().clear();
    EXPECT_EQ(execute_watched(*r.graph), trisk::graph_status::aborted) << "run " << run;
    EXPECT_EQ(recorded(), (std::vector<uint32_t>{11})) << "run " << run;
  }
}

TEST_F(GraphLoadFuzz, DamagedGraphsLoadAndRunOrAreRefused) {
  zp_test::LogCapture log;
  const std::vector<Kind> kinds = graph_kinds();
  for (Kind const& k : kinds) {
    auto r = load(k.w.bytes(), kFuzzId);
    ASSERT_EQ(r.status, 0) << k.name;
    // The aux records reach their readers: the switchable pool has its table.
    if (std::string(k.name) == "aux records") {
      EXPECT_TRUE(r.graph->switchable_tensor_table.initialized);
      EXPECT_EQ(r.graph->switchable_tensor_table.rows, 2);
      ASSERT_NE(r.graph->moe_va_table, nullptr);
    }
    ASSERT_EQ(trisk::graph_registry_delete_graph(kFuzzId), 0);
  }
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(7177, 900);
  std::mt19937 rng(plan.seed);
  int loaded = 0, refused = 0, ran = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the load and run", i);
    Kind const& k = kinds[i % kinds.size()];
    auto r = load(zp_test::mutate_graph(k.w.bytes(), k.w.fields(), rng), kFuzzId);
    log.clear();
    if (r.status != 0) {
      ASSERT_EQ(r.graph, nullptr) << "seed " << plan.seed << ", iteration " << i;
      ASSERT_EQ(trisk::graph_registry_size(), 0u) << "seed " << plan.seed << ", iteration " << i;
      ++refused;
      continue;
    }
    ASSERT_NE(r.graph, nullptr);
    ++loaded;
    // A second run starts from what the first left: its counters, its workers.
    for (int run = 0; run < 2; ++run) {
      const int status = execute_watched(*r.graph);
      ran += status == 0;
      if (status == 102) break;
    }
    ASSERT_EQ(trisk::graph_registry_delete_graph(kFuzzId), 0);
    log.clear();
  }
  EXPECT_GT(refused, static_cast<int>(plan.scaled(100)));
  EXPECT_GT(loaded, static_cast<int>(plan.scaled(60)));
  EXPECT_GT(ran, static_cast<int>(plan.scaled(60)));
  EXPECT_EQ(trisk::graph_registry_size(), 0u);
}

// The barrel framing: its magic, section length and content table, damaged
// around a valid graph blob.
TEST_F(GraphLoadFuzz, DamagedBarrelsLoadTheirGraphOrAreRefused) {
  zp_test::LogCapture log;
  const std::vector<uint8_t> pickle = write_small_graph(SmallGraph{}).bytes();
  const std::vector<uint8_t> good = zp_test::barrel({{0x10001, pickle}});
  const size_t framing = good.size() - pickle.size();
  {
    auto r = load(good);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(r.graph->get_id())), 0);
  }
  // The framing's words are the fields: its magic, section length, content table.
  std::vector<size_t> fields;
  for (size_t w = 0; w < framing / 4; ++w) fields.push_back(w);
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(9091, 3000);
  std::mt19937 rng(plan.seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int loaded = 0, refused = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the load and run", i);
    std::vector<uint8_t> b = zp_test::mutate_graph(good, fields, rng);
    // And words that mean something to the barrel reader.
    if (pick(2) == 0 && b.size() >= framing) {
      static constexpr uint32_t kWords[] = {3, 4, 5, 0x10, 0xFF, 0x6354, 0x10001, 0xFFFFF0, 0x7FFFFFFF};
      const uint32_t v = kWords[pick(std::size(kWords))];
      const size_t w = pick(framing / 4) * 4;
      for (int k = 0; k < 4; ++k) b[w + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    auto r = load(b, kFuzzId);
    log.clear();
    if (r.status != 0) {
      ASSERT_EQ(r.graph, nullptr) << "seed " << plan.seed << ", iteration " << i;
      ASSERT_EQ(trisk::graph_registry_size(), 0u) << "seed " << plan.seed << ", iteration " << i;
      ++refused;
      continue;
    }
    ++loaded;
    recorded().clear();
    execute_watched(*r.graph);
    ASSERT_EQ(trisk::graph_registry_delete_graph(kFuzzId), 0);
    log.clear();
  }
  EXPECT_GT(refused, static_cast<int>(plan.scaled(300)));
  EXPECT_GT(loaded, static_cast<int>(plan.scaled(30)));
  EXPECT_EQ(trisk::graph_registry_size(), 0u);
}

}  // namespace
}  // namespace graph_load_fuzz_test

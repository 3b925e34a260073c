// Damaged serialized graphs with background lists: random mutations of a
// graph whose main list waits on vector- and matrix-list checkpoints are
// loaded through the registry, run and deleted. Every load ends in a graph or
// a status, every run in a status, and the sanitizer build checks that no
// access leaves the stream, the pools or the graph's own memory.
#include <gtest/gtest.h>

#include <random>

#include "tests/engine/graph/construct_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"

// (The heap refuses absurd sizes in this executable: see fuzz_test.cpp.)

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

class GraphLoadFuzz : public ConstructTest {
 protected:
  // The vector list runs on the environment's workers.
  GraphLoadFuzz() { env = std::make_unique<OrmandEnvImpl>(true, 0); }

  // A damaged graph may wait on a checkpoint that nothing counts down; as on
  // the device, an abort ends such a run.
  int execute_watched(Graph& g) {
    return zp_test::run_with_abort_after([&] { return g.execute(*env); }, [&] { g.trigger_abort(); },
                                         std::chrono::milliseconds(250));
  }

  static std::vector<uint8_t> mutate(std::vector<uint8_t> m, std::mt19937& rng) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    static constexpr uint32_t kWords[] = {0, 1, 2, 3, 4, 5, 0xFF, 0x100, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const unsigned edits = 1 + static_cast<unsigned>(pick(3));
    for (unsigned e = 0; e < edits; ++e) {
      const size_t w = pick(m.size() / 4) * 4;
      if (pick(2) == 0) {
        m[pick(m.size())] ^= static_cast<uint8_t>(1u << pick(8));
      } else {
        const uint32_t v = kWords[pick(std::size(kWords))];
        for (int k = 0; k < 4; ++k) m[w + k] = static_cast<uint8_t>(v >> (8 * k));
      }
    }
    return m;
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

TEST_F(GraphLoadFuzz, DamagedGraphsLoadAndRunOrAreRefused) {
  zp_test::LogCapture log;
  const std::vector<uint8_t> good = write_small_graph(background_graph()).bytes();
  std::mt19937 rng(7177);
  int loaded = 0, refused = 0, ran = 0;
  for (int i = 0; i < 800; ++i) {
    auto r = load(mutate(good, rng));
    log.clear();
    if (r.status != 0) {
      ASSERT_EQ(r.graph, nullptr);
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
    ASSERT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(r.graph->get_id())), 0);
    log.clear();
  }
  EXPECT_GT(refused, 100);
  EXPECT_GT(loaded, 100);
  EXPECT_GT(ran, 100);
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
  std::mt19937 rng(9091);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int loaded = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> b = good;
    // Mostly the framing; now and then anywhere.
    const size_t span = pick(8) == 0 ? b.size() : std::min(b.size(), framing + 16);
    for (unsigned e = 0, n = 1 + static_cast<unsigned>(pick(3)); e < n; ++e) {
      const size_t w = pick(span / 4) * 4;
      static constexpr uint32_t kWords[] = {0, 1, 3, 4, 5, 0x10, 0xFF, 0x6354, 0x10001, 0xFFFFF0, 0x7FFFFFFF, 0xFFFFFFFF};
      const uint32_t v = pick(2) ? kWords[pick(std::size(kWords))] : static_cast<uint32_t>(rng());
      for (int k = 0; k < 4; ++k) b[w + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    if (pick(6) == 0) b.resize(pick(b.size()));
    auto r = load(b);
    log.clear();
    if (r.status != 0) {
      ASSERT_EQ(r.graph, nullptr);
      ++refused;
      continue;
    }
    ++loaded;
    recorded().clear();
    execute_watched(*r.graph);
    ASSERT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(r.graph->get_id())), 0);
    log.clear();
  }
  EXPECT_GT(refused, 300);
  EXPECT_GT(loaded, 30);
  EXPECT_EQ(trisk::graph_registry_size(), 0u);
}

}  // namespace

// Message 15 refused over and over, at the context blob's header and at the
// graph's pools, ops and tensors: every refusal leaves the tables and the
// graph registry as they were and hands back every byte it took from the
// process heap (glibc's own counters, the real allocator), and a sound
// context loads after them. N comes from ZP_REFUSED_LOADS (default 2000).
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "tests/backend/loading/context_bin_fixture.h"
#include "tests/support/refused_graphs.h"
#include "tests/support/sample_graph.h"

namespace refused_context_memory_test {
namespace {

using namespace load_test;

using zp_test::live_heap_bytes;

uint64_t refusedLoads() { return zp_test::count_from_env("ZP_REFUSED_LOADS", 2000); }

struct RefusalCase {
  std::string name;
  std::vector<uint8_t> message;
  // Refused inside the graph's construction after its pools or ops were
  // made (its heap is checked by the test below).
  bool keepsBytes = false;
};

std::vector<uint8_t> withPickle(std::vector<uint8_t> pickle) {
  ContextMessage m;
  m.graphs = {ContextGraph{"only", 1}};
  m.graphs[0].pickle = std::move(pickle);
  return m.bytes();
}

std::vector<RefusalCase> refusalCases() {
  std::vector<RefusalCase> cases;
  {
    // The record stream's header word damaged.
    ContextMessage m;
    m.graphs = {ContextGraph{"only", 1}};
    m.blob = recordStreamBlob(m.graphs);
    m.blob[0] ^= 0xFF;
    cases.push_back({"context blob header", m.bytes()});
  }
  // Refused after the graph's pools or ops were made: the DDR pool's size word
  // past the heap's bound, the add's op type one no package registers, a
  // checkpoint no op brings back to zero.
  cases.push_back({"pool size", withPickle(zp_test::sample_with_huge_ddr_pool()), true});
  cases.push_back({"op type", withPickle(zp_test::sample_with_unregistered_op()), true});
  cases.push_back({"op checkpoints", withPickle(zp_test::sample_with_stuck_checkpoint()), true});
  {
    // The sum's storage in pool 0 (none).
    zp_test::SampleGraph g;
    g.sum_pool = 0;
    cases.push_back({"tensor storage", withPickle(zp_test::write_sample_graph(g))});
  }
  {
    // The pickle cut short.
    std::vector<uint8_t> p = zp_test::write_sample_graph();
    p.resize(p.size() / 2);
    cases.push_back({"cut pickle", withPickle(p)});
  }
  return cases;
}

// Refuses the case n times, after 50 to warm the caches and tables up: the
// tables and the registry as before, and the heap too when `heap`, up to
// kChunkSlack: a freed chunk the thread's cache holds counts as in use, so
// the counters may differ by a chunk or so whatever n is, where one byte kept
// per load would show as n. The heap is read over two runs of n loads and
// the smaller growth counts: a block another thread of the process takes
// once (its first allocation, a table it grows) lands in one run or the
// other, while bytes kept per load show in both.
constexpr size_t kChunkSlack = 64;
void refuseOften(const RefusalCase& c, bool heap) {
  SCOPED_TRACE(c.name);
  const uint64_t n = refusedLoads();
  for (int i = 0; i < 50; ++i) {
    ASSERT_NE(send(c.message), 0u);
  }
  const TableSizes tables = tableSizes();
  const size_t registry = trisk::graph_registry_size();
  size_t growth[2];
  for (size_t& g : growth) {
    const size_t bytes = live_heap_bytes();
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_NE(send(c.message), 0u) << "load " << i;
    }
    const size_t after = live_heap_bytes();
    g = after > bytes ? after - bytes : 0;
  }
  EXPECT_EQ(tableSizes(), tables);
  EXPECT_EQ(trisk::graph_registry_size(), registry) << "no id left reserved";
  if (heap) {
    EXPECT_LE(std::min(growth[0], growth[1]), kChunkSlack)
        << "bytes kept over " << n << " refused loads (" << growth[0] << " and " << growth[1] << " in two runs)";
  }
}

// The registry's size grew by one reserved id per refused load (the id the
// load took for its graph), and the heap with it.
TEST(RefusedContextMemory, RefusedLoadsKeepNothingAndTheNextLoadRuns) {
  bundle();
  for (const RefusalCase& c : refusalCases()) refuseOften(c, !c.keepsBytes);
  // A sound context loads, and its graph is destroyed again.
  ContextMessage m;
  m.graphs = {ContextGraph{"only", 1}};
  const TableSizes tables = tableSizes();
  const size_t registry = trisk::graph_registry_size();
  ASSERT_EQ(send(m.bytes()), 0u);
  EXPECT_EQ(tableSizes().loaded, tables.loaded + 1);
  EXPECT_EQ(trisk::graph_registry_size(), registry + 1);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, m.contextId), 0u);
  EXPECT_EQ(tableSizes().loaded, tables.loaded);
  EXPECT_EQ(trisk::graph_registry_size(), registry);
}

// A graph refused after its pools or ops were made keeps no bytes either (the
// driver stand-in's call record, which every load's driver query added to,
// is bounded).
TEST(RefusedContextMemory, RefusalsInsideTheGraphKeepNoBytes) {
  bundle();
  for (const RefusalCase& c : refusalCases()) {
    if (c.keepsBytes) refuseOften(c, true);
  }
}

}  // namespace
}  // namespace refused_context_memory_test

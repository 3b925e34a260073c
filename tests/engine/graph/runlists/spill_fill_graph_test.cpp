// Graphs with spill, fill and DMA checkpoint ops, read through the graph
// registry and run: the bytes that arrive in the DDR pools and back in VTCM,
// a checkpoint wait that really waits for a slowed DMA engine, the ops'
// registrations, and blocks the load refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>
#include <vector>

#include "engine/graph/memory/runtime_allocator.h"
#include "engine/graph/ops/meta_op.h"
#include "engine/graph/runlists/dma_meta_ops.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserz.h"
#include "platform/test_dma.h"
#include "tests/engine/graph/construct_fixtures.h"
#include "tests/support/log_capture.h"

namespace spill_fill_graph_test {
namespace {

using construct_test::ConstructTest;
using construct_test::Entry;
using construct_test::SmallGraph;

constexpr uint32_t kBytes = 4096;  // of VTCM the test op touches, and of each pool

// What the probe op saw, in the order it ran.
struct Seen {
  std::vector<uint8_t> vtcm;
  std::vector<uint8_t> spill, ddr;
};
std::vector<Seen>& seen() {
  static std::vector<Seen> v;
  return v;
}

// A test op over the run's VTCM: mode 0 writes a pattern into the first 4096
// bytes, 1 clears them, 2 records them with the two DDR pools' bytes, 3
// records them and then lets the held DMA engine go.
class ProbeOp final : public trisk::MetaOpBase {
 public:
  explicit ProbeOp(trisk::Deserz& d) : mode(d.deserialize_uint32()) {}
  GraphStatus execute(Graph* g, trisk::OsS oss) const override { return run(this, g, oss); }
  trisk::exec_pair compile(Graph&) const override { return {&run, this}; }
  static GraphStatus run(void const* self, Graph* g, trisk::OsS) {
    auto const* op = static_cast<ProbeOp const*>(static_cast<trisk::Executable const*>(self));
    uint8_t* v = g->run_vtcm_base();
    if (v == nullptr || g->run_vtcm_size() < kBytes) return 77;
    if (op->mode == 0) {
      for (uint32_t i = 0; i < kBytes; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 256 + 1);
    } else if (op->mode == 1) {
      std::memset(v, 0, kBytes);
    } else {
      auto const& pools = g->runtime_allocator()->mempools();
      auto bytes = [](uint64_t a) {
        auto* p = reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(a));
        return std::vector<uint8_t>(p, p + kBytes);
      };
      seen().push_back({std::vector<uint8_t>(v, v + kBytes), bytes(pools[1].address), bytes(pools[2].address)});
      if (op->mode == 3) zp_test_dma_resume();
    }
    return 0;
  }
  uint32_t mode;
};

const trisk::OpClassRegistrar g_probe(&typeid(ProbeOp), "@TestProbe",
                                      {&trisk::destroy_op_in_place, &trisk::construct_op<ProbeOp>, 0, 0, 34},
                                      "spill_fill_graph_test");
const bool g_probe_info = [] {
  trisk::register_op_info(typeid(ProbeOp), {&trisk::constant_cost, 256.0f}, 0, nullptr, false, "@TestProbe");
  return true;
}();

Entry op(uint64_t id, char const* name, std::vector<uint32_t> payload) {
  return Entry{.id = id, .op = name, .payload = std::move(payload)};
}

// A spill or fill payload: B and the block {slot, count, records}.
std::vector<uint32_t> block(uint32_t slot, std::vector<std::vector<uint32_t>> const& records) {
  std::vector<uint32_t> w{slot, static_cast<uint32_t>(records.size())};
  for (auto const& r : records) w.insert(w.end(), r.begin(), r.end());
  w.insert(w.begin(), static_cast<uint32_t>(4 * w.size()));
  return w;
}

// Pool 2: spill/fill (class 2), pool 3: DDR data (class 0).
SmallGraph spill_fill_graph(std::vector<Entry> entries) {
  SmallGraph s;
  s.pools = {{kBytes, 256, 2, {}}, {kBytes, 256, 0, {}}};
  s.entries = std::move(entries);
  return s;
}

// Spill: pool 0 at 0x100 with entries of 16 and 80 bytes (the second 64 bytes
// on), an empty group of pool 3, pool 3 at 0x200 with 256 bytes.
const std::vector<uint32_t> kSpill = block(0, {{0x00000002, 0x100, 0x40, 0x10, 0x400, 0x50},
                                               {0x00030000, 0x0},
                                               {0x00030001, 0x200, 0x800, 0x100}});
// Fill: the same far ranges into other VTCM places.
const std::vector<uint32_t> kFill =
    block(1, {{0x00000002, 0x100, 0xC00, 0x10, 0xC40, 0x50}, {0x00030001, 0x200, 0xD00, 0x100}});

std::vector<uint8_t> pattern() {
  std::vector<uint8_t> v(kBytes);
  for (uint32_t i = 0; i < kBytes; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 256 + 1);
  return v;
}

class SpillFillGraph : public ConstructTest {
 protected:
  SpillFillGraph() {
    seen().clear();
    zp_test_dma_reset();
  }
  ~SpillFillGraph() override {
    zp_test_dma_reset();
    seen().clear();
  }
};

TEST_F(SpillFillGraph, SpillAndFillMoveTheBytesAndTheWaitsOrderThem) {
  auto r = load(spill_fill_graph({op(1, "@TestProbe", {0}), op(2, "@Spill", kSpill), op(3, "@DmaCheckpointWait", {0}),
                                  op(4, "@TestProbe", {2}), op(5, "@TestProbe", {1}), op(6, "@Fill", kFill),
                                  op(7, "@DmaCheckpointSet", {2}), op(8, "@DmaCheckpointWait", {2}),
                                  op(9, "@TestProbe", {2})}));
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  EXPECT_EQ(g->dma_tag_slots.load(), 3u) << "raised by the spill, the fill and the setter";
  EXPECT_EQ(g->dma_tags.size(), 3u);
  auto const* sp = reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(g->runtime_allocator()->mempools()[1].address));
  auto const* dp = reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(g->runtime_allocator()->mempools()[2].address));
  std::vector<uint8_t> spill_ref(sp, sp + kBytes), ddr_ref(dp, dp + kBytes);
  const std::vector<uint8_t> v = pattern();
  std::memcpy(&spill_ref[0x100], &v[0x40], 16);
  std::memcpy(&spill_ref[0x140], &v[0x400], 80);
  std::memcpy(&ddr_ref[0x200], &v[0x800], 256);
  std::vector<uint8_t> vtcm_ref(kBytes, 0);
  std::memcpy(&vtcm_ref[0xC00], &v[0x40], 16);
  std::memcpy(&vtcm_ref[0xC40], &v[0x400], 80);
  std::memcpy(&vtcm_ref[0xD00], &v[0x800], 256);

  // Slowed so that every copy is still queued when its op returns.
  zp_test_dma_set_delay_us(5000);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    seen().clear();
    ASSERT_EQ(g->execute(*env), 0);
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].vtcm, v);
    EXPECT_EQ(seen()[0].spill, spill_ref) << "the wait returned before its spill was done";
    EXPECT_EQ(seen()[0].ddr, ddr_ref);
    EXPECT_EQ(seen()[1].vtcm, vtcm_ref) << "the wait returned before the fill was done";
  }
}

// The engine held, not slowed, until the probe has read the pool (the run's
// end waits for every copy): the engine's thread touches no byte of the pool
// before that, so the read races with nothing, and a loaded machine cannot
// stretch a delay past it.
TEST_F(SpillFillGraph, WithoutTheWaitTheHeldSpillIsNotThereYet) {
  auto r = load(spill_fill_graph({op(1, "@TestProbe", {0}), op(2, "@Spill", kSpill), op(4, "@TestProbe", {3})}));
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  auto* dp = reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(g->runtime_allocator()->mempools()[2].address));
  const std::vector<uint8_t> before(dp, dp + kBytes);
  zp_test_dma_pause();
  ASSERT_EQ(g->execute(*env), 0);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].ddr, before) << "the copies are only queued";
  std::vector<uint8_t> after = before;
  std::memcpy(&after[0x200], &pattern()[0x800], 256);
  EXPECT_EQ(std::vector<uint8_t>(dp, dp + kBytes), after) << "the run's end waited for the spill";
}

TEST_F(SpillFillGraph, TheOpsAreRegisteredWithTheirCodesAndCost) {
  auto& m = trisk::op_deserializer_map();
  for (char const* name : {"@Spill", "@Fill", "@DmaCheckpointSet", "@DmaCheckpointWait"}) {
    SCOPED_TRACE(name);
    auto it = m.find(name);
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->second.fn.code, 50u);
    EXPECT_FALSE(it->second.package_op);
  }
  for (std::type_info const* ti : {&typeid(trisk::SpillOp), &typeid(trisk::FillOp), &typeid(trisk::DmaCheckpointSet),
                                   &typeid(trisk::DmaCheckpointWait)}) {
    trisk::op_info_t const* info = trisk::op_info_map_lookup(*ti);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->cost.param, 256.0f);
    EXPECT_EQ(info->cost.fn, &trisk::constant_cost);
    EXPECT_EQ(info->flags, 0u);
  }
}

TEST_F(SpillFillGraph, BadBlocksAndUnsetSlotsFailTheLoad) {
  struct Case {
    char const* name;
    std::vector<Entry> entries;
    char const* text;
  } cases[] = {
      {"records past the block", {op(2, "@Spill", {12, 0, 2, 0x00000000, 0})}, "spill/fill records run past the block"},
      {"B beyond the stream", {op(2, "@Fill", {0x7FFFFFFF, 0, 0})}, "spill/fill block beyond the stream"},
      {"B of 2^32 - 1", {op(2, "@Fill", {0xFFFFFFFF, 0, 0})}, "spill/fill block beyond the stream"},
      {"pool of another class", {op(2, "@Spill", block(0, {{0x00010001, 0, 0, 0x10}}))},
       "spill/fill pool 1 is not a DDR pool"},
      {"pool beyond the table", {op(2, "@Spill", block(0, {{0x00040001, 0, 0, 0x10}}))},
       "spill/fill pool 4 is not a DDR pool"},
      {"mailbox index 128", {op(2, "@Spill", block(0, {{0x81000080, 1}}))}, "progress mailbox index 128"},
      {"unknown record", {op(2, "@Spill", block(0, {{0xF0000000}}))}, "bad SCFD record"},
      {"tag slot 2^31", {op(2, "@DmaCheckpointSet", {0x80000000})}, "DMA checkpoint tag slot beyond the tag table"},
      {"a wait on a slot nothing sets", {op(2, "@DmaCheckpointSet", {0}), op(3, "@DmaCheckpointWait", {1})},
       "DmaCheckpointWait on tag slot 1 that nothing sets"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    zp_test::LogCapture log;
    const unsigned id = trisk::graph_registry_get_avail_id(1);
    const size_t before = trisk::graph_registry_size();
    auto r = load(spill_fill_graph(c.entries), id);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.graph, nullptr);
    EXPECT_EQ(trisk::graph_registry_size(), before) << "the registry as it was";
    EXPECT_EQ(trisk::graph_registry_find_graph(id), nullptr);
    EXPECT_TRUE(log.contains(c.text)) << "no line with " << c.text;
  }
}

TEST_F(SpillFillGraph, ARunGeometryFailureEndsTheRunWithAFailure) {
  // A sound copy, then one 64 bytes past the spill/fill pool's end.
  auto r = load(spill_fill_graph(
      {op(2, "@Spill", block(0, {{0x00000001, 0, 0, 0x40}, {0x00000001, kBytes - 0x100, 0, 0x140}}))}));
  ASSERT_EQ(r.status, 0);
  auto const* sp = reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(r.graph->runtime_allocator()->mempools()[1].address));
  const std::vector<uint8_t> before(sp, sp + kBytes);
  zp_test::LogCapture log;
  EXPECT_NE(r.graph->execute(*env), 0);
  EXPECT_TRUE(log.contains("bad spill program: far range at 3840 of 320 bytes beyond pool 0 (4096 bytes)"));
  EXPECT_EQ(std::vector<uint8_t>(sp, sp + kBytes), before) << "nothing queued";
}

}  // namespace
}  // namespace spill_fill_graph_test

// What a graph sets up to run: its VTCM window from the options, option
// finalisation, shared doorbells, multi-VXU links and the Trevo apertures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "platform/test_crm.h"
#include "platform/test_device.h"
#include "platform/test_u2g.h"
#include "tests/engine/graph/construct_fixtures.h"
#include "tests/support/log_capture.h"

namespace exec_resources_test {
namespace {

using construct_test::aux;
using construct_test::ConstructTest;
using construct_test::SmallGraph;

constexpr uint32_t kMiB = 1u << 20;

class ExecResources : public ConstructTest {
 protected:
  // The registry owns the graph, so the reference holds until the graph is deleted there, at the
  // latest by the fixture's destructor. Options passed here are already finalised when the call
  // returns.
  GraphPrepare& fresh(std::vector<optionpair> const& opts = {}) {
    return *trisk::graph_registry_create_graph(*env, 0, opts.empty() ? nullptr : opts.data(),
                                               static_cast<unsigned>(opts.size()));
  }
  static MultiVxuInfo single() { return MultiVxuInfo{}; }
  // Two loaded graphs, to become a multi-VXU parent and its child.
  void load_pair(Graph** parent, Graph** child) {
    trisk::GraphDeserializeResult p = load(SmallGraph{});
    trisk::GraphDeserializeResult c = load(SmallGraph{});
    // A fatal assertion leaves just this helper, with both outputs unwritten. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE before they use the pointers.
    ASSERT_EQ(p.status, 0);
    ASSERT_EQ(c.status, 0);
    *parent = p.graph;
    *child = c.graph;
  }
};

// ---- VTCM ----

struct VtcmCase {
  const char* name;
  std::vector<optionpair> opts;
  // Bytes the graph itself uses, and so the expected size of its window, whatever the total is.
  uint32_t need;
  bool ok;
  // Expected size of the whole reservation; the window lies inside it, offset bytes from its
  // start. Both stay 0 and go unread when ok is false.
  uint32_t total;
  uint32_t offset;
  // Text the log must hold. Empty means that the log isn't looked at, and a case may expect text
  // although it succeeds, as the unknown whence does.
  const char* text;
};

TEST_F(ExecResources, VtcmWindowFromTheOptions) {
  // Sample sums: 8 MiB in total with a 2 MiB window and offset 0 from the end puts the window at 8
  // - 0 - 2 = 6 MiB. 16 KiB from the start plus 8 KiB ends at 24 KiB, within the 64. An offset of
  // 12 KiB plus 8 KiB ends at 20 KiB, past a total of 16, and is refused.
  const VtcmCase cases[] = {
      {"defaults: the total is the need", {}, 64 * 1024, true, 64 * 1024, 0, ""},
      {"total -1, kb -1, mb 0 keeps the need",
       {{"vtcm_total_size", 0, "-1", 0}, {"vtcm_total_kb", 0, "-1", 0}, {"vtcm_total_mb", 0, "0", 0}},
       8192,
       true,
       8192,
       0,
       ""},
      {"total in KiB", {{"vtcm_total_kb", 0, "256", 0}}, 8192, true, 256 * 1024, 0, ""},
      {"total in MiB", {{"vtcm_total_mb", 0, "2", 0}}, 8192, true, 2 * kMiB, 0, ""},
      {"total in bytes", {{"vtcm_total_size", 0, "131072", 0}}, 8192, true, 131072, 0, ""},
      {"total below the need",
       {{"vtcm_total_size", 0, "4096", 0}},
       8192,
       false,
       0,
       0,
       "Total VTCM size (4096) must be greater than or equal to the amount used by the graph (8192)."},
      {"page below the need",
       {{"vtcm_page_mb", 0, "1", 0}},
       2 * kMiB,
       false,
       0,
       0,
       "Requesting VTCM page size 1MB smaller than used space 2097152MB is not supported"},
      {"offset from the end",
       {{"vtcm_total_mb", 0, "8", 0}, {"vtcm_offset", 0, "0", 0}, {"vtcm_off_whence", 0, "end", 0}},
       2 * kMiB,
       true,
       8 * kMiB,
       6 * kMiB,
       ""},
      {"offset in KiB from the start",
       {{"vtcm_total_kb", 0, "64", 0}, {"vtcm_off_kb", 0, "16", 0}, {"vtcm_off_whence", 0, "begin", 0}},
       8192,
       true,
       64 * 1024,
       16 * 1024,
       ""},
      {"unknown whence",
       {{"vtcm_total_kb", 0, "64", 0}, {"vtcm_off_mb", 0, "0", 0}, {"vtcm_off_whence", 0, "middle", 0}},
       8192,
       true,
       64 * 1024,
       0,
       "Unknown VTCM whence option middle.  Expected 'begin' or 'end'."},
      {"a window beyond the total",
       {{"vtcm_total_kb", 0, "16", 0}, {"vtcm_off_kb", 0, "12", 0}},
       8192,
       false,
       0,
       0,
       "Requested graph VTCM size + offset is larger than total VTCM size."},
  };
  for (VtcmCase const& c : cases) {
    SCOPED_TRACE(c.name);
    // A graph of its own for each case, so that options and a window from the case before can't
    // carry over.
    GraphPrepare& g = fresh(c.opts);
    zp_test::LogCapture log(1);
    EXPECT_EQ(g.setup_vtcm(*env, c.need, single(), {}, {0, 0}, nullptr), c.ok);
    if (*c.text) {
      EXPECT_TRUE(log.contains(c.text)) << c.text;
    }
    // A refused set-up leaves no window to measure.
    if (!c.ok) continue;
    ASSERT_NE(g.vtcm_wrapper.req, nullptr);
    EXPECT_EQ(g.vtcm_wrapper.req->size, c.total);
    EXPECT_EQ(g.vtcm_wrapper.vtcm.size, c.need);
    // The offset isn't read from a field but measured, as the distance from the reservation's
    // start to the window's start.
    EXPECT_EQ(static_cast<uint8_t*>(g.vtcm_wrapper.vtcm.vtcm_ptr) -
                  static_cast<uint8_t*>(g.vtcm_wrapper.req->vtcm_ptr),
              static_cast<ptrdiff_t>(c.offset));
  }
}

TEST_F(ExecResources, RequestTimeoutOption) {
  struct Case {
    const char* value;
    uint32_t want;
  };
  // 10000000 is both the ceiling and what 0 turns into: 20000000 is cut to it, while 9999999 and 1
  // pass unchanged. -1 is not cut and arrives as 0xFFFFFFFF.
  for (Case c : {Case{"10000000", 10000000}, Case{"9999999", 9999999}, Case{"-1", 0xFFFFFFFFu}, Case{"0", 10000000},
                 Case{"1", 1}, Case{"20000000", 10000000}}) {
    SCOPED_TRACE(c.value);
    GraphPrepare& g = fresh({{"vtcm_request_timeout", 0, c.value, 0}});
    ASSERT_TRUE(g.setup_vtcm(*env, 4096, single(), {}, {0, 0}, nullptr));
    EXPECT_EQ(g.vtcm_wrapper.vtcm.timeout_us, c.want);
  }
}

// ---- options ----

TEST_F(ExecResources, FinalisationChecksWorkerCountsAndGrowsTheRings) {
  GraphPrepare& g = fresh({{"sarn_threads", 0, "1001", 0}, {"enable_const_memgroups", 0, "1", 0}});
  EXPECT_EQ(g.options.sarn_threads, static_cast<int32_t>(env->max_sarn_threads())) << "1001 is the maximum";
  // Asked for as 1 above, and switched off again by the time creation returns.
  EXPECT_FALSE(g.options.enable_const_memgroups);

  zp_test::LogCapture log(3);
  EXPECT_EQ(g.set_option_item(*env, "run_trace_size", "300"), 0);
  EXPECT_EQ(g.run_trace.records.size(), 300u);
  EXPECT_TRUE(log.contains("New run trace capacity: 300"));
  // Rings only grow.
  EXPECT_EQ(g.set_option_item(*env, "run_trace_size", "50"), 0);
  EXPECT_EQ(g.run_trace.records.size(), 300u);
  // Once records were written, a size within them changes nothing and says nothing.
  g.yield_stats.last = 99;
  log.clear();
  EXPECT_EQ(g.set_option_item(*env, "yield_stats_size", "64"), 0);
  EXPECT_FALSE(log.contains("New yield stats capacity"));
  // 400 lies above the last record written and above the present capacity, so this time the ring
  // grows and the log says so.
  EXPECT_EQ(g.set_option_item(*env, "yield_stats_size", "400"), 0);
  EXPECT_EQ(g.yield_stats.records.size(), 400u);
  EXPECT_TRUE(log.contains("New yield stats capacity: 400"));

  EXPECT_EQ(g.op_delay, nullptr);
  EXPECT_EQ(g.set_option_item(*env, "op_delay_seed", "7"), 0);
  ASSERT_NE(g.op_delay, nullptr);
  // The raw pointer is kept to compare identity: a second seed must leave the same object in
  // place.
  auto* made = g.op_delay.get();
  EXPECT_EQ(g.set_option_item(*env, "op_delay_seed", "8"), 0);
  EXPECT_EQ(g.op_delay.get(), made) << "made once";

  std::string v;
  // The option and the ring's capacity are separate. The option reports the last value set, 50,
  // although the ring still has its 300 records.
  EXPECT_EQ(g.get_option_item("run_trace_size", v), 0);
  EXPECT_EQ(v, "50");
  EXPECT_EQ(g.set_option_item(*env, "no_such_option", "1"), -1);
  EXPECT_EQ(g.get_option_item("no_such_option", v), -1);
}

// A value from the host must not decide how much memory a ring commits.
TEST_F(ExecResources, RingSizesAboveTheirBoundAreRefusedAndNothingIsAllocated) {
  GraphPrepare& g = fresh({{"run_trace_size", 0, "9999999", 0}, {"yield_stats_size", 0, "2147483647", 0}});
  // Creation goes on despite the refused sizes: the rings have 128 records, and the option reads 0
  // and not the value that was asked for.
  EXPECT_EQ(g.run_trace.records.size(), 128u);
  EXPECT_EQ(g.yield_stats.records.size(), 128u);
  EXPECT_EQ(g.options.run_trace_size, 0);
  zp_test::LogCapture log;
  EXPECT_EQ(g.set_option_item(*env, "run_trace_size", "9999999"), -1);
  EXPECT_TRUE(log.contains("Option run_trace_size value 9999999 is above its bound of 16384; not set"));
  // One above the bound of 16384, so this and the accepted 16384 below test both sides of the
  // limit.
  EXPECT_EQ(g.set_option_item(*env, "yield_stats_size", "16385"), -1);
  EXPECT_EQ(g.run_trace.records.size(), 128u);
  EXPECT_EQ(g.yield_stats.records.size(), 128u);
  EXPECT_EQ(g.set_option_item(*env, "run_trace_size", "16384"), 0) << "the bound itself is accepted";
  EXPECT_EQ(g.run_trace.records.size(), 16384u);
}

TEST_F(ExecResources, ARefusedWorkerCountFailsTheGraph) {
  struct Case {
    const char* name;
    const char* value;
  };
  for (Case c : {Case{"sarn_threads", "5"}, Case{"dreb_threads", "1"}, Case{"tolm_bg_threads", "2"}}) {
    SCOPED_TRACE(c.name);
    GraphPrepare& g = fresh();
    // The refusal shows in two places: the setter returns -1 and the graph itself goes to the
    // exception state. A new graph per case keeps one refusal from standing in for the next.
    EXPECT_EQ(g.set_option_item(*env, c.name, c.value), -1);
    EXPECT_EQ(g.state, GRAPH_STATE_EXCEPTION);
  }
}

// Sarn's checked count is the vector budget the Tolm count is checked against;
// a refused count stops the checks at once. A device of 6 hardware threads and
// 4 Sarn units has no Tolm unit, so Tolm threads share the 4 vector threads.
TEST_F(ExecResources, TolmCountIsCheckedAgainstTheSarnCountJustSet) {
  // The order matters. The unit counts are loaded from the device and the environment is made
  // after them; made earlier, it would not have the maxima asserted below.
  zp_platform::device_set({6, 4});
  nn_env_load_unit_counts();
  env = std::make_unique<OrmandEnvImpl>(false, 0);
  ASSERT_EQ(env->max_sarn_threads(), 4u);
  ASSERT_EQ(env->max_tolm_threads(), 0u);

  struct Case {
    const char* sarn;  // nullptr: the option keeps its default (not set)
    const char* tolm;
    bool ok;
    // The option's value after its own check, which differs from the text for 1001, since that is
    // replaced by the maximum of 4.
    int32_t sarn_after;
  };
  // 1 Tolm + s Sarn must stay within 4; 1001 stands for the 4 Sarn units.
  for (Case c : {Case{"3", "1", true, 3}, Case{"4", "1", false, 4}, Case{"1001", "1", false, 4},
                 Case{"2", "1", true, 2}, Case{"4", "0", true, 4}}) {
    SCOPED_TRACE(std::string(c.sarn) + " / " + c.tolm);
    GraphPrepare& g = fresh();
    // Sarn has to be set first, because its result is the budget for the next check. With 3 the
    // sum is 3 + 1 = 4 and fits; with 4, or 1001 replaced by 4, it is 5 and the Tolm count is
    // refused.
    ASSERT_EQ(g.set_option_item(*env, "sarn_threads", c.sarn), 0);
    EXPECT_EQ(g.options.sarn_threads, c.sarn_after);
    EXPECT_EQ(g.set_option_item(*env, "tolm_bg_threads", c.tolm), c.ok ? 0 : -1);
    EXPECT_EQ(g.state, c.ok ? 1u : static_cast<uint32_t>(GRAPH_STATE_EXCEPTION));
  }

  // Without a Sarn option the budget is the environment's current vector count.
  ASSERT_TRUE(env->set_sarn_threads(3));
  GraphPrepare& three = fresh();
  // Neither graph sets a Sarn option, so the change of the environment between them decides: 3 + 1
  // fits in the 4 threads, 4 + 1 does not.
  EXPECT_EQ(three.set_option_item(*env, "tolm_bg_threads", "1"), 0);
  ASSERT_TRUE(env->set_sarn_threads(4));
  GraphPrepare& four = fresh();
  EXPECT_EQ(four.set_option_item(*env, "tolm_bg_threads", "1"), -1);
}

TEST_F(ExecResources, ARefusedSarnCountLeavesTheLaterCountsUnchecked) {
  // sarn_threads stands last in this list and is still checked first, so the order of the options
  // given does not set the order of the checks.
  GraphPrepare& g = fresh({{"dreb_threads", 0, "1001", 0}, {"tolm_bg_threads", 0, "1001", 0},
                           {"sarn_threads", 0, "5", 0}});
  EXPECT_EQ(g.state, static_cast<uint32_t>(GRAPH_STATE_EXCEPTION));
  // Unlike a refused ring size, a refused worker count stays in the option. The exception state is
  // what marks it as unusable.
  EXPECT_EQ(g.options.sarn_threads, 5);
  EXPECT_EQ(g.options.dreb_threads, 1001) << "not replaced by the unit's maximum";
  EXPECT_EQ(g.options.tolm_bg_threads, 1001);
  // Accepted counts are replaced by the environment's answer (1001: the maximum).
  GraphPrepare& h = fresh({{"dreb_threads", 0, "1001", 0}, {"tolm_bg_threads", 0, "1001", 0}});
  EXPECT_EQ(h.state, 1u);
  EXPECT_EQ(h.options.dreb_threads, static_cast<int32_t>(env->max_dreb_threads()));
  EXPECT_EQ(h.options.tolm_bg_threads, static_cast<int32_t>(env->max_tolm_threads()));
}

// ---- shared doorbells ----

TEST_F(ExecResources, SharedDoorbells) {
  GraphPrepare& g = fresh();
  // The address needs 33 bits and gives 7. The next call, on the same graph with an address that
  // fits, gets as far as the complaint that no doorbells are expected, so the address is checked
  // first.
  EXPECT_EQ(g.set_shared_doorbells({0x100000000ull}, 4096), 7);
  zp_test::LogCapture log;
  EXPECT_EQ(g.set_shared_doorbells({0x1000}, 4096), -1);
  EXPECT_TRUE(log.contains("shared doorbells not expected!"));

  g.options.spill_fill_instead_of_multicast = true;
  g.vtcm_wrapper.mc.num_cores = 2;
  // 1032 bytes are 8 for the barrier and 128 words of 4 bytes for each of two cores: 8 + 2 * 512.
  // The fill pattern makes half-words that were not written stand out.
  std::vector<uint32_t> block(1032 / 4, 0xAAAAAAAAu);
  const trisk::far_vm_ptr_tmpl_t at{reinterpret_cast<uintptr_t>(block.data())};
  log.clear();
  EXPECT_EQ(g.set_shared_doorbells(at, 1031), -1);
  EXPECT_TRUE(log.contains("insufficient shared doorbell memory! expected=1032 actual=1031"));

  // Core 1 only marks the barrier's spin half-word.
  g.vtcm_wrapper.mc.core_id = 1;
  EXPECT_EQ(g.set_shared_doorbells(at, 1032), 0);
  // The barrier's 8 bytes are looked at as four half-words, copied out because the block is an
  // array of 32-bit words.
  uint16_t h[4];
  std::memcpy(h, block.data(), 8);
  EXPECT_EQ(h[0], 0xAAAA);
  EXPECT_EQ(h[3], 1);

  g.vtcm_wrapper.mc.core_id = 0;
  EXPECT_EQ(g.set_shared_doorbells(at, 1032), 0);
  std::memcpy(h, block.data(), 8);
  // Core 0 fills in the half-words that core 1 left alone. The last one was already 1 from core
  // 1's call, so it doesn't show by itself that core 0 wrote it.
  EXPECT_EQ(h[0], 2);
  EXPECT_EQ(h[1], 0);
  EXPECT_EQ(h[2], 2);
  EXPECT_EQ(h[3], 1);
  EXPECT_EQ(g.doorbell_barrier.state, reinterpret_cast<nn_barrier_state*>(block.data()));
  // Core 0's area starts right after the 8 bytes of the barrier.
  EXPECT_EQ(g.vtcm_wrapper.mc.get_mcid_addr(0), static_cast<uint32_t>(at.address + 8));
  // Two words of barrier, then the 128 words of core 0.
  EXPECT_EQ(g.vtcm_wrapper.mc.get_doorbell(1, 0), block.data() + 2 + 128) << "core 1's area";

  // The aux record's flag serves as well as the option.
  GraphPrepare& h2 = fresh();
  h2.shared_doorbells = true;
  EXPECT_EQ(h2.set_shared_doorbells(at, 1032), 0);
}

// ---- multi-VXU ----

TEST_F(ExecResources, MultiVxuPairExchangesAddresses) {
  Graph* pg = nullptr;
  Graph* cg = nullptr;
  ASSERT_NO_FATAL_FAILURE(load_pair(&pg, &cg));
  Graph& parent = *pg;
  Graph& child = *cg;
  zp_test::LogCapture log(4);
  EXPECT_FALSE(child.setup_multi_vxu({-1, 2, nullptr}, {}));
  EXPECT_TRUE(log.contains("Attempting to setup a multi-VXU graph but the Graph's VXU was not set."));

  // How the checks below read these entries: DoorbellEntry {0, 0, 3} gives VXU 0 a highest
  // doorbell of 3, so 3 + 1 = 4 words. SlaveEntry {1, 5, 0, ...} points the parent's id 5 at the
  // child's doorbells, and {0, 6, 1, ...} points the child's id 6 at the parent's VTCM window.
  trisk::McEntryList entries = {
      trisk::DoorbellEntry{0, 0, 3},  trisk::DoorbellEntry{1, 0, 1},     trisk::SlaveEntry{1, 5, 0, 0, 0},
      trisk::SlaveEntry{0, 6, 1, 0, 0}, trisk::MasterEntry{0, 9, 1u << 1}, trisk::MasterEntry{1, 9, 1u << 0},
  };
  parent.vxu_index = 0;
  log.clear();
  EXPECT_TRUE(parent.setup_multi_vxu({0, 2, nullptr}, entries)) << "the first graph of the group only sizes";
  char line[96];
  // The line holds a run-time pointer, so it has to be put together here. Its size of 4 counts
  // words, while mc.l2tcm_size below counts bytes: 4 * 4 = 16.
  std::snprintf(line, sizeof line, "core%u: l2tcm_ptr=%p l2tcm_size=4", parent.vtcm_wrapper.mc.core_id,
                static_cast<void*>(parent.doorbells.data()));
  EXPECT_TRUE(log.contains(line)) << line;
  EXPECT_EQ(parent.doorbells.size(), 4u);
  // No addresses yet: those that the parent needs lie in the child's memory, which gets its size
  // in the child's own call.
  EXPECT_EQ(parent.vtcm_wrapper.mc.mcid_addrs.size(), 0u);
  EXPECT_EQ(parent.vtcm_wrapper.mc.l2tcm_base, reinterpret_cast<uint8_t*>(parent.doorbells.data()));
  EXPECT_EQ(parent.vtcm_wrapper.mc.l2tcm_size, 16u) << "the doorbell words' bytes";

  // The environment has one VXU, so the link is made and reported as refused.
  EXPECT_FALSE(child.setup_vxu(*env, {1, 2, &parent}));
  EXPECT_EQ(child.vxu_index, 1);
  log.clear();
  // This one call fills in both sides, the parent's id 5 as well as the child's id 6, which is why
  // the parent has to be set up before it.
  ASSERT_TRUE(child.setup_multi_vxu({1, 2, &parent}, entries));
  EXPECT_EQ(child.doorbells.size(), 2u);
  EXPECT_EQ(parent.vtcm_wrapper.mc.get_mcid_addr64(5), reinterpret_cast<uintptr_t>(child.doorbells.data()));
  EXPECT_EQ(child.vtcm_wrapper.mc.get_mcid_addr64(6), reinterpret_cast<uintptr_t>(parent.vtcm_wrapper.vtcm.vtcm_ptr));

  // A port mask that names another VXU fails, after all entries were seen.
  entries.push_back(trisk::MasterEntry{1, 9, 1u << 2});
  // 1 << 2 is 4, a bit for VXU 2, while the group has just VXUs 0 and 1.
  EXPECT_FALSE(child.setup_multi_vxu({1, 2, &parent}, entries));
  EXPECT_TRUE(log.contains("Unknown port mask 4"));
  // A doorbell beyond a VXU's 128 is refused before anything is sized.
  EXPECT_FALSE(child.setup_multi_vxu({1, 2, &parent}, {trisk::DoorbellEntry{1, 0, 128}}));
}

// A pair's doorbells live in each graph's own doorbell memory, sized to the
// highest doorbell number + 1 words: every doorbell below that is reached,
// the posts land in the peer's memory, and nothing past it is.
TEST_F(ExecResources, MultiVxuDoorbellsAreLookedUpInTheGraphsOwnMemory) {
  Graph* pg = nullptr;
  Graph* cg = nullptr;
  ASSERT_NO_FATAL_FAILURE(load_pair(&pg, &cg));
  Graph& parent = *pg;
  Graph& child = *cg;
  // Both graphs are core 0 of their own memory, so the lookups with core 0 below reach each
  // graph's own words.
  ASSERT_EQ(parent.vtcm_wrapper.mc.core_id, 0u);
  ASSERT_EQ(child.vtcm_wrapper.mc.core_id, 0u);
  // Parent (VXU 0) doorbells 0-3, child (VXU 1) doorbells 0-1 (the highest
  // number is the entries' third word); each posts
  // through mcid 0 into the other's doorbell memory.
  const trisk::McEntryList entries = {
      trisk::DoorbellEntry{0, 0, 3}, trisk::DoorbellEntry{1, 0, 1}, trisk::SlaveEntry{1, 0, 0, 0, 0},
      trisk::SlaveEntry{0, 0, 0, 0, 0},
  };
  parent.vxu_index = 0;
  ASSERT_TRUE(parent.setup_multi_vxu({0, 2, nullptr}, entries));
  EXPECT_FALSE(child.setup_vxu(*env, {1, 2, &parent})) << "one VXU in the environment; the link is made";
  ASSERT_TRUE(child.setup_multi_vxu({1, 2, &parent}, entries));
  ASSERT_EQ(parent.doorbells.size(), 4u);
  ASSERT_EQ(child.doorbells.size(), 2u);
  trisk::McData& pm = parent.vtcm_wrapper.mc;
  trisk::McData& cm = child.vtcm_wrapper.mc;

  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pm.get_mbox_addr(i), parent.doorbells.data() + i) << i;
    EXPECT_EQ(pm.get_doorbell(0, i), parent.doorbells.data() + i) << i;
  }
  for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(cm.get_mbox_addr(i), child.doorbells.data() + i) << i;
  {
    zp_test::LogCapture cap;
    // Doorbell numbers start at 0, so 4 is the first one past the parent's four words and 2 the
    // first past the child's two. A lookup out of range gives a null pointer and a log line, not
    // an address past the memory.
    EXPECT_EQ(pm.get_mbox_addr(4), nullptr) << "past the parent's four words";
    EXPECT_EQ(cm.get_mbox_addr(2), nullptr) << "past the child's two words";
    EXPECT_EQ(pm.get_doorbell(1, 0), nullptr) << "no second core's area";
    EXPECT_TRUE(cap.contains("no doorbell 4 of core 0"));
  }

  // The parent posts step 1 on doorbell 1, the child sees it and posts step 2
  // back.
  EXPECT_EQ(pm.check_doorbell(0, 1, 1, nullptr), 0);
  EXPECT_EQ(child.doorbells[1], 1u);
  EXPECT_EQ(parent.doorbells[1], 1u);
  EXPECT_EQ(cm.wait_doorbell(1, 1, nullptr), 0);
  EXPECT_EQ(cm.check_doorbell(0, 1, 2, nullptr), 0) << "the child's own doorbell 1 holds step 1";
  EXPECT_EQ(parent.doorbells[1], 2u);
  EXPECT_EQ(pm.wait_doorbell(1, 2, nullptr), 0);
  // The parent's highest doorbell.
  parent.doorbells[3] = 7;
  // The word was set by hand, so the wait finds its value at once. 3 is the last of the parent's
  // four words.
  EXPECT_EQ(pm.wait_doorbell(3, 7, nullptr), 0);
}

TEST_F(ExecResources, VxuSetUpLinksOnlyAChildOfAGroup) {
  // The checks below rely on this count: index 1 is already too high for a linked child.
  ASSERT_EQ(env->num_vxus(), 1u);
  GraphPrepare& g = fresh();
  ASSERT_EQ(g.vxu_index, -1);
  EXPECT_TRUE(g.setup_vxu(*env, {-1, 1, nullptr}));
  EXPECT_EQ(g.vxu_index, -1) << "a negative index keeps the graph's";
  // A single graph, or a group member without a parent: the index only.
  EXPECT_TRUE(g.setup_vxu(*env, {2, 1, nullptr}));
  EXPECT_EQ(g.vxu_index, 2);
  GraphPrepare& p = fresh();
  // A link needs both a group larger than one and a parent. This call has just the parent and the
  // next just the group, so neither makes one.
  EXPECT_TRUE(g.setup_vxu(*env, {3, 1, &p}));
  EXPECT_TRUE(g.setup_vxu(*env, {3, 2, nullptr}));
  EXPECT_EQ(g.vxu_index, 3);
  EXPECT_EQ(g.multi_vxu, nullptr);
  EXPECT_EQ(p.multi_vxu, nullptr);

  // The link is made and shared before the index is checked.
  p.vxu_index = 0;
  GraphPrepare& c = fresh();
  zp_test::LogCapture log;
  EXPECT_FALSE(c.setup_vxu(*env, {0, 2, &p}));
  EXPECT_TRUE(log.contains("VXU of child graph must be different from parent's."));
  EXPECT_FALSE(log.contains("VXU assignment exceeds"));
  // The call returned false and the link is there all the same, so callers can't take a failed
  // set-up as one that changed nothing.
  ASSERT_NE(c.multi_vxu, nullptr);
  EXPECT_EQ(p.multi_vxu, c.multi_vxu);
  // One reference in the child and one in the parent.
  EXPECT_EQ(c.multi_vxu.use_count(), 2);
  EXPECT_TRUE(c.is_child());
  EXPECT_FALSE(c.is_parent());
  EXPECT_TRUE(p.is_parent());
  EXPECT_EQ(p.get_child(), &c);

  // A second set-up replaces the link in both; the old one and its thread go.
  std::weak_ptr<trisk::ChildGraphHandler> first = c.multi_vxu;
  log.clear();
  EXPECT_FALSE(c.setup_vxu(*env, {1, 2, &p}));
  EXPECT_TRUE(log.contains("VXU assignment exceeds number of VXUs available."));
  EXPECT_TRUE(first.expired());
  std::weak_ptr<trisk::ChildGraphHandler> second = c.multi_vxu;
  ASSERT_FALSE(second.expired());
  EXPECT_EQ(p.multi_vxu, c.multi_vxu);

  // The link lives while either graph holds it.
  ASSERT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(p.graph_id)), 0);
  EXPECT_FALSE(second.expired());
  ASSERT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(c.graph_id)), 0);
  EXPECT_TRUE(second.expired());
}

TEST_F(ExecResources, MultiVxuChildWithoutRegisteredParent) {
  trisk::GraphDeserializeResult c = load(SmallGraph{});
  ASSERT_EQ(c.status, 0);
  // Set by hand so that the call gets past the check for an unset index and reaches the search for
  // a parent.
  c.graph->vxu_index = 1;
  zp_test::LogCapture log;
  EXPECT_FALSE(c.graph->setup_multi_vxu({1, 2, nullptr}, {}));
  EXPECT_TRUE(log.contains("Could not find parent of multi-VXU graph."));
}

// ---- Trevo ----

class Trevo : public ExecResources {
 protected:
  static void with_engine() {
    zp_platform::ComputeEngineDescription d;
    d.present = true;
    zp_platform::u2g_set_compute_engine(d);
  }
  // A graph that loaded although its Trevo set-up failed.
  Graph* loaded_without_trevo(SmallGraph const& s) {
    // Gives null when the load made no graph, so callers check the result. The clear set-up flag
    // matters to them: with it set, their own trevo_setup would return at once.
    trisk::GraphDeserializeResult r = load(s);
    EXPECT_EQ(r.status, 0) << "the set-up's result does not fail the load";
    if (r.graph != nullptr) {
      EXPECT_EQ(r.graph->trevo.setup, 0);
    }
    return r.graph;
  }
};

TEST_F(Trevo, SpillFillAperturesBecomeRegions) {
  with_engine();
  SmallGraph s;
  s.pools = {{0x10000, 256, 2, {}}};  // a spill/fill pool
  trisk::GraphDeserializeResult r = load(s, 0, {{"enable_trevo", 0, "1", 0}});
  ASSERT_EQ(r.status, 0);
  Graph& g = *r.graph;
  EXPECT_EQ(g.trevo.setup, 1) << "set up when loading ended, with no apertures";
  EXPECT_EQ(g.trevo_setup(), 0) << "a second set-up returns at once";

  // The apertures follow one another from the spill/fill pool on.
  const uint64_t base = g.runtime_allocator()->shared_spillfill_address();
  ASSERT_GT(base, 1u);
  g.runtime_allocator()->set_aperture_sizes(16, 2, 4);
  // Finalising clears the set-up flag. Without this call the next trevo_setup would return at once
  // and the new sizes would have no effect.
  g.trevo_finalize();
  ASSERT_EQ(g.trevo_setup(), 0);
  // The sizes given above count 256 bytes each: 16 makes 4096 and 2 makes 512. A gap of 65536
  // follows each aperture, so they start at base, base + 69632 and base + 135680.
  EXPECT_EQ(g.trevo.aperture_address[0], base);
  EXPECT_EQ(g.trevo.aperture_size[0], 4096u);
  EXPECT_EQ(g.trevo.aperture_address[1], base + 4096 + 65536);
  EXPECT_EQ(g.trevo.aperture_address[2], base + 4096 + 65536 + 512 + 65536);
  // Three apertures in use set bits 0, 1 and 2, which makes 7.
  EXPECT_EQ(g.trevo.region_mask, 7u);
  auto regions = zp_platform::u2g_regions();
  ASSERT_EQ(regions.size(), 3u);
  const uint8_t kinds[3] = {0, 2, 0};  // the format table; kind 3 is sent as 0
  for (unsigned k = 0; k < 3; ++k) {
    EXPECT_EQ(regions[k].flag, kinds[k]) << k;
    EXPECT_EQ(regions[k].mode, 1);
    EXPECT_EQ(regions[k].first, g.trevo.aperture_address[k]);
    EXPECT_EQ(regions[k].second, g.trevo.aperture_size[k]);
    // The region's third value is the buffer made for that aperture, which must start on a
    // multiple of 4096.
    EXPECT_EQ(regions[k].third, g.trevo.spill_fill_buffer[k]);
    EXPECT_EQ(g.trevo.spill_fill_buffer[k] % 4096, 0u);
  }
  // Finalising undoes the whole set-up: the driver's regions, the buffers and the flag, so that
  // trevo_setup could run again.
  EXPECT_EQ(g.trevo_finalize(), 0);
  EXPECT_TRUE(zp_platform::u2g_regions().empty());
  EXPECT_EQ(g.trevo.spill_fill_buffer[0], 0u);
  EXPECT_EQ(g.trevo.setup, 0);
  EXPECT_FALSE(trisk::TrackedAllocError.load());
}

TEST_F(Trevo, WithoutTheComputeEngineSpillFillRegionsAreDroppedAndLoadingGoesOn) {
  SmallGraph s;
  s.pools = {{0x10000, 256, 2, {}}};
  trisk::GraphDeserializeResult r = load(s, 0, {{"enable_trevo", 0, "1", 0}});
  ASSERT_EQ(r.status, 0);
  Graph& g = *r.graph;
  g.runtime_allocator()->set_aperture_sizes(16, 0, 0);
  g.trevo_finalize();
  zp_test::LogCapture log;
  // For spill/fill regions alone a refusal by the driver is not an error: it is logged, the
  // regions and mask bits go, and the set-up still returns 0 and counts as done. With compressed
  // weights the same refusal gives 30.
  EXPECT_EQ(g.trevo_setup(), 0);
  EXPECT_TRUE(log.contains("acquire_aperture failed ret = "));
  EXPECT_EQ(g.trevo.region_mask, 0u);
  EXPECT_EQ(g.trevo.setup, 1);
  EXPECT_EQ(g.trevo.context.region_count(), 0u);
}

TEST_F(Trevo, WeightPairsBecomeRegionsWithTheirFormat) {
  with_engine();
  SmallGraph s;
  // The CF value 5 comes back as the region's flag and the CS value 2 as its parameter of 512.
  s.aux = {aux(0x4357, {1}), aux(0x4643, {5}), aux(0x5343, {2})};  // WC, CF, CS
  std::vector<uint8_t> w1(1024, 1), w2(512, 2);
  // The two pools form one pair. The first gives the region its address and size, the second just
  // an address.
  s.pools = {{1024, 256, 15 | fa::kPoolPairFirst, w1}, {512, 256, 15 | fa::kPoolPairSecond, w2}};
  // No Trevo option is passed: the records and pools of the graph are enough for the set-up to run
  // during the load.
  trisk::GraphDeserializeResult r = load(s);
  ASSERT_EQ(r.status, 0);
  Graph& g = *r.graph;
  EXPECT_EQ(g.trevo.setup, 1);
  ASSERT_EQ(g.trevo.weight_pairs.size(), 1u);
  auto regions = zp_platform::u2g_regions();
  ASSERT_EQ(regions.size(), 1u);
  fa::WeightPair const& p = g.trevo.weight_pairs[0];
  EXPECT_EQ(regions[0].flag, 5) << "format code 5's kind";
  EXPECT_EQ(regions[0].mode, 2) << "not coalesced";
  EXPECT_EQ(regions[0].first, p.first_address);
  EXPECT_EQ(regions[0].second, p.first_size);
  EXPECT_EQ(regions[0].third, p.second_address);
  // Selector 2 gives 512 here and selector 4 gives 1024 in the combined case below, so 256 for
  // each step.
  EXPECT_EQ(g.trevo.context.list.regions[0].param, 512) << "selector 2";
  EXPECT_EQ(g.trevo.context.n_with_param, 1u);
}

TEST_F(Trevo, CompressedWeightsWithoutPairsFailTheSetUp) {
  with_engine();
  SmallGraph s;
  s.aux = {aux(0x4357, {1})};
  Graph* loaded = loaded_without_trevo(s);
  ASSERT_NE(loaded, nullptr);
  Graph& g = *loaded;
  zp_test::LogCapture log;
  // The attempt during the load failed and left the flag clear, so this call does the work again,
  // now with its result and log in reach of the test.
  EXPECT_EQ(g.trevo_setup(), 30);
  EXPECT_TRUE(log.contains("trevo_weight_setup failed"));
}

// Combined apertures with compressed weights: no spill/fill regions, the
// weight regions are marked coalesced and the first aperture in use takes the
// mask bit.
TEST_F(Trevo, CombinedAperturesCoalesceTheWeightRegionsIntoTheFirstAperture) {
  with_engine();
  SmallGraph s;
  s.aux = {aux(0x4357, {1}), aux(0x4643, {5}), aux(0x5343, {4})};  // WC, CF, CS
  std::vector<uint8_t> w1(1024, 1), w2(512, 2);
  s.pools = {{0x10000, 256, 2, {}},
             {1024, 256, 15 | fa::kPoolPairFirst, w1},
             {512, 256, 15 | fa::kPoolPairSecond, w2}};
  trisk::GraphDeserializeResult r = load(s, 0, {{"combine_weight_spill_fill_trevo_apertures", 0, "1", 0}});
  ASSERT_EQ(r.status, 0);
  Graph& g = *r.graph;
  // The first aperture is left empty on purpose: its address stays 0 and aperture 1 becomes the
  // first in use.
  g.runtime_allocator()->set_aperture_sizes(0, 16, 4);
  g.trevo_finalize();
  zp_test::LogCapture log(11);
  ASSERT_EQ(g.trevo_setup(), 0);
  EXPECT_TRUE(log.contains("Multiple compression formats detected, but coalesced apertures enabled. Defaulting to "
                           "coalesced apertures"));
  EXPECT_EQ(g.trevo.aperture_address[0], 0u);
  EXPECT_NE(g.trevo.aperture_address[1], 0u);
  // Aperture 1 is the first in use; aperture 2 takes no bit. (Bit 0 may stay
  // from the load's set-up: finalisation leaves the mask.)
  EXPECT_EQ(g.trevo.region_mask & 6u, 1u << 1);
  for (uint32_t b : g.trevo.spill_fill_buffer) EXPECT_EQ(b, 0u) << "no spill/fill set-up";
  auto regions = zp_platform::u2g_regions();
  // Two apertures have sizes, yet the driver sees one region, that of the weight pair.
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].flag, 5);
  EXPECT_EQ(regions[0].mode, 1) << "coalesced";
  EXPECT_EQ(g.trevo.context.list.regions[0].param, 1024) << "selector 4";
  EXPECT_EQ(g.trevo.setup, 1);
}

// The driver refusing the regions of compressed weights fails the set-up: the
// regions go back and the flag stays clear, so a later set-up tries again.
TEST_F(Trevo, RefusedWeightRegionsFailTheSetUpWith30) {
  // with_engine is not called here, and that is what makes the driver refuse the regions.
  SmallGraph s;
  s.aux = {aux(0x4357, {1}), aux(0x4643, {5})};
  std::vector<uint8_t> w1(1024, 1), w2(512, 2);
  s.pools = {{1024, 256, 15 | fa::kPoolPairFirst, w1}, {512, 256, 15 | fa::kPoolPairSecond, w2}};
  Graph* loaded = loaded_without_trevo(s);
  ASSERT_NE(loaded, nullptr);
  Graph& g = *loaded;
  zp_test::LogCapture log;
  EXPECT_EQ(g.trevo_setup(), 30);
  EXPECT_TRUE(log.contains("acquire_aperture failed ret = "));
  // Both ways to fail return 30, so the log has to tell them apart: the pair was found, and the
  // driver turned down its region.
  EXPECT_FALSE(log.contains("trevo_weight_setup failed"));
  EXPECT_EQ(g.trevo.setup, 0);
  EXPECT_EQ(g.trevo.region_mask, 0u);
  EXPECT_EQ(g.trevo.context.region_count(), 0u);
  EXPECT_TRUE(zp_platform::u2g_regions().empty());
}

// Destroying a graph, after a good load and a run or after a refused load,
// gives back its Trevo regions and driver client, its VTCM reservation and its
// spill/fill buffers.
TEST_F(Trevo, DestroyingAGraphGivesBackItsRegionsClientVtcmAndBuffers) {
  with_engine();
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> trailer;
    uint8_t status;
  };
  for (Case const& c : {Case{"loaded and run", {}, 0}, Case{"bad trailer record", {aux(0x5647, {1, 5})}, 95}}) {
    SCOPED_TRACE(c.name);
    // Clears out the graph of the case before, so that the counts taken next are a baseline
    // without it.
    trisk::graph_registry_delete_all();
    const size_t contexts = zp_platform::crm_contexts();
    const size_t clients = zp_platform::u2g_open_clients().size();
    SmallGraph s;
    s.pools = {{0x10000, 256, 2, {}}};
    s.trailer = c.trailer;
    zp_test::LogCapture quiet(-1);
    trisk::GraphDeserializeResult r = load(s, 0, {{"enable_trevo", 0, "1", 0}});
    ASSERT_EQ(r.status, c.status);
    // A load that gives no graph skips to the checks below, which then show that the failed load
    // itself left nothing behind.
    if (r.graph != nullptr) {
      Graph& g = *r.graph;
      EXPECT_EQ(zp_platform::u2g_open_clients().size(), clients + 1);
      g.runtime_allocator()->set_aperture_sizes(16, 2, 0);
      g.trevo_finalize();
      ASSERT_EQ(g.trevo_setup(), 0);
      // The third size is 0, so two apertures become regions.
      ASSERT_EQ(zp_platform::u2g_regions().size(), 2u);
      ASSERT_EQ(g.execute(*env), 0);
      // Shows that a reservation was held. Without this, the equal counts after deletion could
      // also come from a graph that never took one.
      EXPECT_GT(zp_platform::crm_contexts(), contexts);
      trisk::graph_registry_delete_all();
    }
    // Checked for both cases against the counts from before the load, so it makes no difference
    // whether the graph went by deletion or by a refused load.
    EXPECT_TRUE(zp_platform::u2g_regions().empty());
    EXPECT_EQ(zp_platform::u2g_open_clients().size(), clients);
    EXPECT_EQ(zp_platform::crm_contexts(), contexts);
    EXPECT_EQ(zp_platform::crm_holder(), 0u);
    EXPECT_FALSE(trisk::TrackedAllocError.load());
  }
}

}  // namespace
}  // namespace exec_resources_test

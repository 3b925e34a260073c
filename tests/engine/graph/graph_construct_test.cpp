// Graph construction through the registry: complete small graphs written by
// the test writer, as a plain buffer and as a one-blob barrel, and each way
// loading can end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/graph/graph_registry.h"
#include "engine/os/vtcm_acquire.h"
#include "platform/test_device.h"
#include "tests/engine/graph/construct_fixtures.h"
#include "tests/engine/graph/op_test_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/log_capture.h"

namespace graph_construct_test {
namespace {

using construct_test::aux;
using construct_test::ConstructTest;
using construct_test::Entry;
using construct_test::recorded;
using construct_test::SmallGraph;
using construct_test::write_small_graph;
using Cp = zp_test::GraphWriter::Checkpoints;
using ExecType = trisk::Executable::ExecType;

// Packs two letters into one aux tag with the first letter in the low byte: 'Z', 'z' gives 0x7A5A,
// the value the bad-record case below looks for in the log.
uint16_t tag(char a, char b, bool optional = false) { return zp_test::GraphWriter::aux_tag(a, b, optional); }

// Checks everything a finished load of an unchanged SmallGraph leaves in the graph. It holds only
// for that shape: three inputs, one output, three main-list ops, no vector ops and no op_debug,
// since debugging puts hook records where this function expects the ops themselves.
void expect_prepared(Graph& g) {
  EXPECT_EQ(g.state, GRAPH_STATE_PREPARED);
  EXPECT_EQ(g.get_status(), 0);
  EXPECT_EQ(g.loaded, 1);
  EXPECT_EQ(g.num_inputs(), 3u);
  EXPECT_EQ(g.num_outputs(), 1u);
  EXPECT_EQ(static_cast<op_test::ValueTensor*>(g.get_input_output_tensor(0, true))->value, 11u);
  // Inputs are numbered from 0, so 3 is the first index past the three inputs. Both it and a
  // negative index must answer null.
  EXPECT_EQ(g.get_input_output_tensor(3, true), nullptr);
  EXPECT_EQ(g.get_input_output_tensor(-1, false), nullptr);
  // Three inputs and one output make the 4.
  EXPECT_EQ(g.graph_crate.constructed_count(), 4u) << "the I/O tensors are in the graph crate";
  EXPECT_EQ(g.crate_flag, 0);

  // One exec entry per main-list op (the three ops and the chunk preload op
  // the plain reader put before them), then the two trailing entries, which
  // the count leaves out.
  auto const& ops = g.run_lists->lists[0].ops;
  auto const& ex = g.run_lists->lists[0].exec_list;
  ASSERT_EQ(ops.size(), 4u);
  ASSERT_EQ(ex.size(), ops.size() + 2);
  // The cursor points straight into the vector's storage, so the exec list must not grow or move
  // once the cursors are set.
  EXPECT_EQ(g.list_cursors[0].base, ex.data());
  EXPECT_EQ(g.list_cursors[0].count, ops.size());
  // Gates and done counters are compared by address, not by value. The last slot of the live table
  // is the gate of the trailing entries, and slot 0 is the gate of ops that wait for nothing, so
  // neither slot is free for a graph's own checkpoints.
  int32_t volatile* park = reinterpret_cast<int32_t volatile*>(&g.checkpoint_table.live.back());
  int32_t volatile* zero = reinterpret_cast<int32_t volatile*>(&g.checkpoint_table.live[0]);
  const size_t n = ops.size();
  EXPECT_EQ(ex[n].function, &Graph::end_of_run);
  EXPECT_EQ(ex[n + 1].function, &Graph::error_execute);
  for (size_t i : {n, n + 1}) {
    EXPECT_EQ(ex[i].op, nullptr);
    EXPECT_TRUE(ex[i].gate == park);
    EXPECT_TRUE(ex[i].done == zero);
  }
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(ex[i].op, ops[i]) << "an op passes itself";
  // With n = 4 this covers entries 1 to 3, the ops written by the test. Entry 0 is the chunk
  // preload op, whose words the reader chose, so it is left out.
  for (size_t i = n - 3; i < n; ++i) {
    // Records without checkpoint words: gate 0, no done counter.
    EXPECT_TRUE(ex[i].gate == zero);
    EXPECT_TRUE(ex[i].done == nullptr);
  }
  // Nothing on the background lists: no guard entries, cursors untouched.
  for (unsigned l = 1; l < 4; ++l) {
    EXPECT_TRUE(g.run_lists->lists[l].exec_list.empty());
    EXPECT_EQ(g.list_cursors[l].base, nullptr);
  }
  // The main trace buffer has room for one record per exec entry, trailing ones included: 4 ops +
  // 2 = 6.
  EXPECT_EQ(g.trace_buffers[0].end - g.trace_buffers[0].cursor, static_cast<ptrdiff_t>(ex.size()));
}

class Construction : public ConstructTest {};

TEST_F(Construction, PlainBufferBecomesARegisteredPreparedGraph) {
  // The id is reserved first and then filled by the load, so the lookup by that id must find the
  // same graph the result carries.
  const unsigned id = trisk::graph_registry_get_avail_id(1);
  trisk::GraphDeserializeResult r = load(SmallGraph{}, id);
  ASSERT_EQ(r.status, 0);
  ASSERT_NE(r.graph, nullptr);
  EXPECT_EQ(trisk::graph_registry_find_graph(id), r.graph);
  EXPECT_EQ(r.graph->get_id(), id);
  expect_prepared(*r.graph);

  // The exec list is what the executor's loop runs: the ops in list order.
  uint32_t cursor = 99;
  // The cursor starts at 99, a value the run cannot end on, so a match with the count shows that
  // the run wrote it.
  EXPECT_EQ(run_main(*r.graph, &cursor), 0);
  EXPECT_EQ(cursor, r.graph->list_cursors[0].count);
  // An op records the value of the input it reads. References count from 1 and input k holds 10 +
  // k, so ops reading inputs 3, 1 and 2 give 13, 11, 12. The preload op records nothing.
  EXPECT_EQ(recorded(), (std::vector<uint32_t>{13, 11, 12}));
}

// Counters that start at what their entries count down load, with and
// without "chkpt_check", and run back to zero.
TEST_F(Construction, ABalancedCheckpointTableLoads) {
  SmallGraph s;
  // Checkpoint 2 starts at 2 and the first two entries each take one off it, 2 to 1 to 0, which
  // opens the gate of the third. Changing the start value or the number of done entries alone
  // would unbalance the table.
  s.checkpoints = {0, 0, 2, 0};
  s.entries = {{.id = 0x101, .input = 3, .form = Cp::done_only, .done = 2},
               {.id = 0x102, .input = 1, .form = Cp::done_only, .done = 2},
               {.id = 0x103, .input = 2, .form = Cp::gate_only, .gate = 2}};
  for (char const* check : {"0", "1"}) {
    SCOPED_TRACE(check);
    trisk::GraphDeserializeResult r = load(s, 0, {{"chkpt_check", 0, check, 0}});
    ASSERT_EQ(r.status, 0);
    // The record outlives a graph, so without this the second pass would compare six values with
    // three.
    recorded().clear();
    EXPECT_EQ(run_main(*r.graph), 0);
    EXPECT_EQ(recorded(), (std::vector<uint32_t>{13, 11, 12}));
    // Deletes the graph behind r.graph, so nothing may use the pointer after this. The next pass
    // then starts with an empty registry.
    trisk::graph_registry_delete_all();
  }
}

TEST_F(Construction, OneBlobBarrelIsReadFromItsFirstBlob) {
  std::vector<uint8_t> pickle = write_small_graph(SmallGraph{}).bytes();
  // 0x10001 is the blob id the loader looks up here. BarrelWithoutThisCoresBlob below stores the
  // same pickle under 0x10002 and is refused.
  std::vector<uint8_t> b = zp_test::barrel({{0x10001, pickle}});
  trisk::GraphDeserializeResult r = load(b);
  ASSERT_EQ(r.status, 0);
  ASSERT_NE(r.graph, nullptr);
  EXPECT_GE(r.graph->get_id(), 256u) << "an automatic id";
  EXPECT_EQ(trisk::graph_registry_find_graph(static_cast<unsigned>(r.graph->get_id())), r.graph);
  expect_prepared(*r.graph);
  EXPECT_EQ(run_main(*r.graph), 0);
  EXPECT_EQ(recorded(), (std::vector<uint32_t>{13, 11, 12}));
}

TEST_F(Construction, OptionsFromTheCallerAreAppliedByName) {
  // Two of the five pairs cannot be applied, the unknown name and the null name. They stand
  // between valid ones to show that the rest of the list is still read. The log numbers pairs from
  // 0, so the null name is pair 2.
  std::vector<optionpair> opts = {{"run_trace_size", 0, "300", 0},
                                  {"no_such_option", 0, "1", 0},
                                  {nullptr, 0, "1", 0},
                                  {"vtcm_request_timeout", 0, "4000", 0},
                                  {"deferred_compiles", 0, "1", 0}};
  zp_test::LogCapture log;
  trisk::GraphDeserializeResult r = load(SmallGraph{}, 0, opts);
  ASSERT_EQ(r.status, 0);
  Graph& g = *r.graph;
  EXPECT_EQ(g.options.run_trace_size, 300);
  EXPECT_EQ(g.run_trace.records.size(), 300u);
  std::string v;
  EXPECT_EQ(g.get_option_item("run_trace_size", v), 0);
  EXPECT_EQ(v, "300");
  EXPECT_TRUE(log.contains("Option no_such_option not found")) << "an unknown name is reported and skipped";
  EXPECT_TRUE(log.contains("option pair 2 has no name or no value; ignored"));
  // Only deferred_compiles makes the load stop in this state instead of the prepared one; the load
  // still returns status 0.
  EXPECT_EQ(g.state, GRAPH_STATE_COMPILE_DEFERRED);
  EXPECT_EQ(g.vtcm_wrapper.vtcm.timeout_us, 10000000u) << "the load's time-out is reset at the end";
}

TEST_F(Construction, WithOpDebugTheGraphCompilesWithoutTheInitWorkerAndWrapsEveryEntry) {
  std::vector<optionpair> opts = {{"op_debug", 0, "1", 0}};
  trisk::GraphDeserializeResult r = load(SmallGraph{}, 0, opts);
  ASSERT_EQ(r.status, 0);
  Graph& g = *r.graph;
  auto const& ex = g.run_lists->lists[0].exec_list;
  ASSERT_EQ(ex.size(), g.run_lists->lists[0].ops.size() + 2);
  // Written as i + 2 < size so that the two trailing entries are skipped without an unsigned
  // subtraction. Those two are not wrapped in hook records.
  for (size_t i = 0; i + 2 < ex.size(); ++i) {
    EXPECT_EQ(ex[i].function, &Graph::debug_op_hook);
    // In this mode the entry's op pointer leads to a hook record, not to an op. Code that walks
    // exec lists has to look at the function before it casts this pointer.
    auto const* rec = static_cast<GraphData::DebugHookRecord const*>(ex[i].op);
    EXPECT_EQ(rec->op, g.run_lists->lists[0].ops[i]);
    EXPECT_EQ(rec->list, trisk::ListType::main);
    EXPECT_EQ(rec->object, g.run_lists->lists[0].ops[i]);
  }
  EXPECT_FALSE(g.extra_info.empty()) << "kept for the hooks";
  // The hooks must still run the ops they wrap, in the same order, so the recorded values equal
  // those of a run without op_debug.
  EXPECT_EQ(run_main(g), 0);
  EXPECT_EQ(recorded(), (std::vector<uint32_t>{13, 11, 12}));
}

TEST_F(Construction, AuxBlocksAndTrailerRecordsAreRead) {
  SmallGraph s;
  s.aux = {aux(tag('M', 'o', true), {0x4})};
  s.aux2 = {aux(tag('G', 'c', true), {0xC0FFEE})};
  s.trailer = {aux(tag('S', 'T'), {1, 2})};
  // The value 3 sets bits 0 and 1. Bit 0 alone turns on the first bypass flag; the second also
  // needs the 0x4 that the Mo record above puts in the modes word.
  std::vector<optionpair> opts = {{"io_dma_bypass", 0, "3", 0}};
  trisk::GraphDeserializeResult r = load(s, 0, opts);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.graph->modes_word, 4u);
  EXPECT_EQ(r.graph->graph_checksum, 0xC0FFEEu);
  EXPECT_EQ(r.graph->io_dma_bypass[0], 1);
  EXPECT_EQ(r.graph->io_dma_bypass[1], 1) << "bit 1 with bit 2 of the modes word";
}

TEST_F(Construction, ZeroInputsAndOutputsAndNoOpsAreValid) {
  SmallGraph s;
  s.inputs = {};
  s.outputs = {};
  s.entries = {};
  trisk::GraphDeserializeResult r = load(s);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.graph->num_inputs(), 0u);
  // An empty main list gets no chunk preload op either, so the count is 0 and not 1.
  EXPECT_EQ(r.graph->list_cursors[0].count, 0u);
  EXPECT_EQ(r.graph->run_lists->lists[0].exec_list.size(), 2u) << "only the trailing entries";
}

TEST_F(Construction, VectorListGetsOneGuardEntryPerWorker) {
  SmallGraph s;
  // One main op, then two ops on list 1 that both count down checkpoint 1.
  s.entries = {{.id = 1, .input = 1},
               {.list = 1, .id = 2, .input = 2, .form = Cp::done_only, .done = 1},
               {.list = 1, .id = 3, .input = 3, .form = Cp::done_only, .done = 1}};
  trisk::GraphDeserializeResult r = load(s);
  ASSERT_EQ(r.status, 0);
  Graph& g = *r.graph;
  auto const& vec = g.run_lists->lists[1].exec_list;
  const unsigned workers = env->sarn_threads();
  // The count covers only the two ops. The guards follow it: with 4 workers the list has 6
  // entries, and entries 2 to 5 are guards.
  ASSERT_EQ(vec.size(), 2u + workers);
  EXPECT_EQ(g.list_cursors[1].base, vec.data());
  EXPECT_EQ(g.list_cursors[1].count, 2u);
  EXPECT_TRUE(vec[0].done == reinterpret_cast<int32_t volatile*>(&g.checkpoint_table.live[1]));
  // Each guard waits on the table's last slot, like the main list's trailing entries, but names
  // checkpoint 1 as its done counter where those name slot 0.
  for (size_t i = 2; i < vec.size(); ++i) {
    EXPECT_EQ(vec[i].function, &Graph::error_execute);
    EXPECT_TRUE(vec[i].gate == reinterpret_cast<int32_t volatile*>(&g.checkpoint_table.live.back()));
    EXPECT_TRUE(vec[i].done == reinterpret_cast<int32_t volatile*>(&g.checkpoint_table.live[1]));
  }
}

// ---- failures: each leaves a state, gives its status, and the registry as it was ----

struct FailCase {
  const char* name;
  // Gets a fresh SmallGraph and an empty option list for each case, so cases cannot affect one
  // another. Option pairs keep bare character pointers, so a case should add string literals,
  // which stay valid through the load.
  std::function<void(SmallGraph&, std::vector<optionpair>&)> change;
  uint8_t status;     // the registry's: 95 for states 5 (with a reader error) and 10, 97 for 6, 255 for 5 and 11
  const char* text;   // a log line the failure writes
};

class ConstructionFailures : public ConstructTest {};

TEST_F(ConstructionFailures, EachFailureGivesItsStatusAndLeavesTheRegistryAsItWas) {
  // Each case changes as little as it can, so that the named check is the one that fails. The
  // numbers in the texts follow from the change: 32769 units of 256 bytes are 8388864, one unit
  // above the 8388608 of the hardware, and the range [0, 4) counts the preload op beside the three
  // written ones. The checkpoint cases at the end set no option, so they also show that
  // chkpt_check is on by default.
  const FailCase cases[] = {
      {"header length 6", [](SmallGraph& s, auto&) { s.header.length = 6; }, 95, "bad header, code = -1"},
      {"no version record", [](SmallGraph& s, auto&) { s.header.version = ""; s.header.length = 8; }, 95,
       "bad header, code = -4"},
      {"content type 2", [](SmallGraph& s, auto&) { s.header.content_type = 2; }, 95,
       "Expected content type 1, got 2"},
      {"VTCM above the hardware's", [](SmallGraph& s, auto&) { s.header.vtcm_256 = (8u << 20) / 256 + 1; }, 97,
       "Deserialize VTCM check failed. Hardware size 8388608, pickle needs 8388864"},
      {"total VTCM option below need",
       [](SmallGraph&, std::vector<optionpair>& o) { o.push_back({"vtcm_total_size", 0, "4096", 0}); }, 255,
       "Total VTCM size (4096) must be greater than or equal to the amount used by the graph (8192)."},
      {"bad aux record", [](SmallGraph& s, auto&) { s.aux = {aux(tag('Z', 'z'), {1})}; }, 95,
       "unrecognized aux data tag 0x7A5A"},
      {"bad aux in the second block", [](SmallGraph& s, auto&) { s.aux2 = {aux(tag('S', 's'), {0, 0})}; }, 95,
       "invalid payload for AuxData Ss"},
      {"bad trailer record", [](SmallGraph& s, auto&) { s.trailer = {aux(tag('G', 'V'), {1, 5})}; }, 95,
       "Unsupported Global Kernel Version"},
      {"refused worker count",
       [](SmallGraph&, std::vector<optionpair>& o) { o.push_back({"sarn_threads", 0, "9", 0}); }, 255,
       "Invalid number of SARN thread config: 9"},
      {"checkpoint beyond the table",
       [](SmallGraph& s, auto&) { s.entries[1] = {.id = 7, .input = 1, .form = Cp::done_only, .done = 40}; }, 95,
       "compile of list 0 [0, 4) failed: checkpoint index beyond the table"},
      {"run-list counts beyond the total", [](SmallGraph& s, auto&) { s.main_count = 5; }, 95,
       "bad runlist header: 3 entries, main 5, vector 0"},
      {"tensor reference beyond the tensors", [](SmallGraph& s, auto&) { s.entries[2].input = 9; }, 95,
       "Exception during Deserialize Graph with tensor reference out of range"},
      {"Kompra-D surfaces of a 32-bit input",
       [](SmallGraph&, std::vector<optionpair>& o) {
         // Both options are needed: the first enables the feature, the second marks input 0 alone
         // out of the three. That input has 32-bit elements, so setting it up fails.
         o.push_back({"enable_komprad", 0, "1", 0});
         o.push_back({"komprad_buffer_input_types", 0, "1,0,0", 0});
       },
       255, "Error setting up KOMPRA-D Hardware for Input Tensor 0"},
      // Counters nothing brings to zero before an entry waits on them: a run
      // would wait for ever. (The first main entry, a chunk preload op, waits on
      // checkpoint 0.)
      {"the first checkpoint starting at 0x100", [](SmallGraph& s, auto&) { s.checkpoints = {0x100, 0, 0}; }, 95,
       "chkpt_check: main[0] waits on checkpoint 0 (init=256), which nothing that can run first brings to zero"},
      {"a gate only a vector op counts down, starting at 0x100",
       [](SmallGraph& s, auto&) {
         // The counter starts at 256 and the single vector op takes off one, leaving 255, so the
         // main op's gate would never open. The same layout with a start value of 1 would balance.
         s.checkpoints = {0, 0, 0x100, 0};
         s.entries = {{.list = 1, .id = 0x101, .form = Cp::done_only, .done = 2},
                      {.id = 0x102, .input = 1, .form = Cp::gate_only, .gate = 2}};
       },
       95, "waits on checkpoint 2 (init=256)"},
  };
  for (FailCase const& c : cases) {
    SCOPED_TRACE(c.name);
    SmallGraph s;
    std::vector<optionpair> opts;
    c.change(s, opts);
    // A registered graph and a reserved id that the failed load must leave alone.
    trisk::GraphDeserializeResult keep = load(SmallGraph{});
    ASSERT_EQ(keep.status, 0);
    const unsigned id = trisk::graph_registry_get_avail_id(1);
    // Taken after both the kept graph and the reserved id are in place, so equality later means
    // the failed load neither added nor removed anything.
    const size_t before = trisk::graph_registry_size();
    // Starts after the good load, so the text can only come from the load under test.
    zp_test::LogCapture log;
    trisk::GraphDeserializeResult r = load(s, id, opts);
    EXPECT_EQ(r.graph, nullptr);
    EXPECT_EQ(r.status, c.status);
    if (*c.text) {
      EXPECT_TRUE(log.contains(c.text)) << "no line with " << c.text;
    }
    EXPECT_EQ(trisk::graph_registry_size(), before);
    EXPECT_TRUE(trisk::graph_registry_contains(id)) << "the id stays reserved";
    // A reserved id is known to the registry but has no graph, which is why contains is true while
    // find gives null.
    EXPECT_EQ(trisk::graph_registry_find_graph(id), nullptr);
    EXPECT_EQ(trisk::graph_registry_find_graph(static_cast<unsigned>(keep.graph->get_id())), keep.graph);
    // Also removes the kept graph and the reservation, so the next case counts from a clean
    // registry.
    trisk::graph_registry_delete_all();
  }
}

TEST_F(ConstructionFailures, AVtcmNeedOfExactlyTheHardwareSizeLoads) {
  SmallGraph s;
  // 32768 units, the upper bound itself and one less than the refused case above. The TCM pool is
  // raised to the same 8 MiB so that the section agrees with the header.
  s.header.vtcm_256 = (8u << 20) / 256;
  s.tcm_pool = 8u << 20;
  EXPECT_EQ(load(s).status, 0);
}

TEST_F(ConstructionFailures, VersionMismatchOnlyWarns) {
  SmallGraph s;
  // Differs from the software's version in the last digit only, which is enough for the warning
  // while the status stays 0.
  s.header.version = "v2.51.0.260929181846.";
  zp_test::LogCapture log(1);
  trisk::GraphDeserializeResult r = load(s);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(log.contains("Pickle and software version mismatch v2.51.0.260929181846. vs v2.51.0.260929181845."));
}

TEST_F(ConstructionFailures, InitAbortBeforeLoadingReadsNothing) {
  // This id is not taken from get_avail_id: the abort is requested for an id the registry has not
  // handed out, and the refused load must not leave it registered.
  const unsigned id = 4000;
  trisk::graph_registry_trigger_init_abort(id);
  zp_test::LogCapture log(3);
  trisk::GraphDeserializeResult r = load(SmallGraph{}, id);
  EXPECT_EQ(r.graph, nullptr);
  // The same number get_status gives for state 12 in the table of StatusOfEveryState.
  EXPECT_EQ(r.status, 102);
  EXPECT_TRUE(log.contains("[InitAbort] Init abort triggered"));
  EXPECT_FALSE(log.contains("bad header")) << "nothing read";
  EXPECT_FALSE(trisk::graph_registry_contains(id));
}

TEST_F(ConstructionFailures, InitAbortOfAnIdHandedOutByAllocationStartsCleared) {
  // Handing out an id clears an abort request on it, so an abort meant for a load has to be
  // triggered after the id is reserved, not before.
  const unsigned id = trisk::graph_registry_get_avail_id(1);
  EXPECT_FALSE(trisk::graph_registry_init_abort_requested(id));
  EXPECT_EQ(load(SmallGraph{}, id).status, 0);
}

TEST_F(ConstructionFailures, ShortAndNullBuffers) {
  // Eight zero bytes reach the reader and fail there, giving 95. The null pointer below is refused
  // before anything is read, whatever length comes with it, and gives 255.
  EXPECT_EQ(load(std::vector<uint8_t>(8, 0)).status, 95);
  zp_test::LogCapture log;
  trisk::GraphDeserializeArgs a;
  trisk::GraphDeserializeResult r = trisk::graph_registry_deserialize_graph(*env, 0, nullptr, 100, a);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(log.contains("The barrel/pickle data buffer is null."));
  EXPECT_TRUE(log.contains("Error while deserializing multicore barrel/pickle."));
}

TEST_F(ConstructionFailures, BarrelWithoutContentTableGives95) {
  // Enough words to be taken for a barrel, but with no content record to find. That is a different
  // end from a barrel that has its table and lacks the wanted blob, which gives 255 in the next
  // test.
  std::vector<uint32_t> w = {0x3790FA5Cu, 8, (0x1234u << 16) | 6, 0, 0, 0, 0, 0};
  std::vector<uint8_t> b(w.size() * 4);
  std::memcpy(b.data(), w.data(), b.size());
  zp_test::LogCapture log;
  EXPECT_EQ(load(b).status, 95);
  EXPECT_TRUE(log.contains("Unable to get content record from barrel."));
}

TEST_F(ConstructionFailures, BarrelWithoutThisCoresBlob) {
  std::vector<uint8_t> pickle = write_small_graph(SmallGraph{}).bytes();
  zp_test::LogCapture log;
  EXPECT_EQ(load(zp_test::barrel({{0x10002, pickle}})).status, 255);
  EXPECT_TRUE(log.contains("Cannot locate subpickle blob_id = 0x10001"));
}

TEST_F(ConstructionFailures, WeightsInBlobBeyondTheGraphAreRefused) {
  SmallGraph s;
  // The position counts 32-bit words, so this is byte 262144, far past the end of the small graph.
  s.header.const_extent_pos = 0x10000;
  trisk::GraphDeserializeArgs a;
  a.weights_in_blob = true;
  std::vector<uint8_t> bytes = write_small_graph(s).bytes();
  EXPECT_EQ(trisk::graph_registry_deserialize_graph(*env, 0, bytes.data(), static_cast<unsigned>(bytes.size()), a)
                .status,
            95);
}

}  // namespace
}  // namespace graph_construct_test

namespace graph_construct_test {
namespace {

// The deserializing constructor itself, with the reader kept for inspection.
class DirectConstruction : public ConstructTest {
 protected:
  // Builds a graph with id 900 without the registry, so the caller owns it and sees it even when
  // loading failed, where the registry would return a null graph. The reader holds a bare pointer
  // into the stream, so the bytes are copied to a member first. A second call replaces both, which
  // ends the use of the earlier reader.
  std::unique_ptr<Graph> build(std::vector<uint8_t> const& bytes, trisk::GraphDeserializeArgs const& a) {
    stream = bytes;
    // Asks for an allocation of just the stream's size, so that a read past the end leaves the
    // buffer instead of landing in spare capacity.
    stream.shrink_to_fit();
    reader = std::make_unique<trisk::Deserializer>(reinterpret_cast<char const*>(stream.data()),
                                                   static_cast<unsigned>(stream.size()), nullptr);
    return std::make_unique<Graph>(*env, 900, a.mvi, *reader, trisk::McEntryList{}, a.options, a.n_options,
                                   a.weights, a.weights_len, a.weights_buffer, a.weights_in_blob, a.vtcm_backup,
                                   a.named_weight_buffers, a.placeholder_buffer, a.mc_tensor_buffer, a.placeholders,
                                   a.n_placeholders, a.parent);
  }
  std::vector<uint8_t> stream;
  // Declared after the stream so that it is destroyed first, while the bytes it points to still
  // exist.
  std::unique_ptr<trisk::Deserializer> reader;
};

TEST_F(DirectConstruction, WeightsInTheBlobAreItsTail) {
  SmallGraph s;
  s.aux = {aux(0x414B, {})};  // the graph carries const extents
  // Counted in 32-bit words: 20 words are the 80 bytes used in the checks below.
  s.header.const_extent_pos = 20;
  trisk::GraphDeserializeArgs a;
  a.weights_in_blob = true;
  // A caller's address and length are set on purpose; the checks below show that the tail of the
  // blob wins over them.
  a.weights = {0x12345000};  // ignored
  a.weights_len = 64;
  std::unique_ptr<Graph> g = build(write_small_graph(s).bytes(), a);
  ASSERT_EQ(g->state, GRAPH_STATE_PREPARED);
  auto it = reader->named_weight_bufs.find("<default>");
  ASSERT_NE(it, reader->named_weight_bufs.end());
  EXPECT_EQ(it->second.address, reinterpret_cast<uintptr_t>(stream.data()) + 80);
  EXPECT_EQ(it->second.length, stream.size() - 80);
  EXPECT_TRUE(reader->object_table.empty()) << "taken over by the graph";
}

TEST_F(DirectConstruction, AnOverflowingCrateEstimateLeavesTheCrateWithoutRawMode) {
  SmallGraph s;
  // The estimate counts 16-byte units: 0x10000000 * 16 is 2^32, one past what 32 bits hold. The
  // load goes on without the estimate instead of failing.
  s.header.crate_16 = 0x10000000;
  zp_test::LogCapture log(1);
  std::unique_ptr<Graph> g = build(write_small_graph(s).bytes(), {});
  EXPECT_EQ(g->state, GRAPH_STATE_PREPARED);
  EXPECT_TRUE(log.contains("overflow in crate_size 268435456"));
  EXPECT_FALSE(g->run_lists->crate.raw_mode());
  EXPECT_EQ(g->run_lists->lists[0].ops.size(), 4u) << "the plain reader, with its chunk preload op";
}

// An estimate below the header's limit may still be far more than the
// stream's records can place (each byte of a record places at most 256 crate
// bytes, and 1 MiB covers the fixed part): such an estimate is treated as
// the overflowing one, before the crate asks for it. One at that bound is
// taken; 16 bytes more are not.
TEST_F(DirectConstruction, ACrateEstimateBeyondWhatTheStreamCanPlaceLeavesTheCrateWithoutRawMode) {
  SmallGraph s;
  s.header.crate_16 = 1;  // the header's size words as with any estimate
  const uint64_t bytes = write_small_graph(s).bytes().size();
  // In 16-byte units this is bytes * 16 + 65536, with no remainder, so one more unit is truly over
  // the bound. A stream of 1000 bytes would give 81536.
  const uint64_t bound_16 = (bytes * 256 + (1u << 20)) / 16;
  struct Case {
    uint32_t crate_16;
    bool raw;
  } const cases[] = {
      {static_cast<uint32_t>(bound_16), true},
      {static_cast<uint32_t>(bound_16 + 1), false},
      {0x01000000u, false},  // 256 MiB
      {0x0FFFFFFFu, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.crate_16);
    s.header.crate_16 = c.crate_16;
    const std::vector<uint8_t> stream = write_small_graph(s).bytes();
    // The bound depends on the stream's length, so the estimate written in each case must not
    // change that length.
    ASSERT_EQ(stream.size(), bytes);
    zp_test::LogCapture log(1);
    // Created before the build so that the load falls under its limits; an estimate refused only
    // after the crate had asked for the memory would show here.
    zp_test::FuzzInput input;
    // Copies the local stream into the fixture's member of the same name, which is the one the
    // reader uses.
    std::unique_ptr<Graph> g = build(stream, {});
    EXPECT_TRUE(input.within("the load"));
    EXPECT_EQ(g->state, GRAPH_STATE_PREPARED);
    // Compares two booleans, so it demands the warning for a refused estimate and its absence for
    // an accepted one.
    EXPECT_EQ(log.contains("overflow in crate_size " + std::to_string(c.crate_16)), !c.raw);
    EXPECT_EQ(g->run_lists->crate.raw_mode(), c.raw);
  }
}

TEST_F(DirectConstruction, AKnownCrateSizeReadsTheRunListsInAttributedMode) {
  SmallGraph s;
  // 4096 units are 64 KiB, below the 1 MiB part of the bound, so the estimate is accepted whatever
  // the stream's length.
  s.header.crate_16 = 4096;
  std::unique_ptr<Graph> g = build(write_small_graph(s).bytes(), {});
  EXPECT_EQ(g->state, GRAPH_STATE_PREPARED);
  EXPECT_TRUE(g->run_lists->crate.raw_mode());
  EXPECT_EQ(g->run_lists->lists[0].ops.size(), 3u) << "no preload point asked for";
}

TEST_F(DirectConstruction, PlaceholderEntriesOfOneKeyKeepTheLaterValue) {
  // Key 5 comes twice: three entries leave two, and key 5 ends with address 0x3000 and size 48.
  // The arguments hold only a pointer to this array, so it has to live until the build returns.
  ormand_nn_placeholder_init_entry_t p[3] = {{5, 0x1000, 16}, {6, 0x2000, 32}, {5, 0x3000, 48}};
  trisk::GraphDeserializeArgs a;
  a.placeholders = p;
  a.n_placeholders = 3;
  zp_test::LogCapture log(4);
  std::unique_ptr<Graph> g = build(write_small_graph(SmallGraph{}).bytes(), a);
  EXPECT_EQ(g->state, GRAPH_STATE_PREPARED);
  EXPECT_EQ(g->persistent_op_init.size(), 2u);
  ASSERT_NE(g->persistent_op_init.find(5), nullptr);
  EXPECT_EQ(g->persistent_op_init.find(5)->address, 0x3000u);
  EXPECT_EQ(g->persistent_op_init.find(5)->size, 48u);
  EXPECT_TRUE(log.contains("setting persistent_ops_init_data[0x6] = { 0x2000, 32"));
}

TEST_F(DirectConstruction, RefusedCreationOptionsStopTheLoad) {
  std::vector<optionpair> opts = {{"dreb_threads", 0, "2", 0}};
  trisk::GraphDeserializeArgs a;
  a.options = opts.data();
  a.n_options = 1;
  std::unique_ptr<Graph> g = build(write_small_graph(SmallGraph{}).bytes(), a);
  // The constructor reports the refusal through the state and does not throw, so a caller has to
  // check the state before using the graph.
  EXPECT_EQ(g->state, GRAPH_STATE_EXCEPTION);
  EXPECT_EQ(g->get_status(), 255);
  EXPECT_EQ(g->vtcm_wrapper.req, nullptr) << "nothing read, no VTCM";
  EXPECT_TRUE(g->inputs.empty());
}

TEST_F(DirectConstruction, StatusOfEveryState) {
  std::unique_ptr<Graph> g = build(write_small_graph(SmallGraph{}).bytes(), {});
  // Indexed by state number: 1, 2, 3 and 14 give 0, the rest an error status. State 5 gives 255
  // here, while the registry reports 95 for it when the reader has an error, so the two must not
  // be assumed equal.
  const GraphStatus want[16] = {255, 0, 0, 0, 255, 255, 97, 96, 24, 107, 95, 255, 102, 255, 0, 255};
  for (uint32_t s = 0; s < 16; ++s) {
    // The state is set by hand, with nothing else about the loaded graph changed, so the answers
    // come from the state alone.
    g->state = s;
    EXPECT_EQ(g->get_status(), want[s]) << s;
  }
  // A number past the sixteen states must give the general error 255 and not read beyond a table.
  g->state = 20;
  EXPECT_EQ(g->get_status(), 255);
}

}  // namespace
}  // namespace graph_construct_test

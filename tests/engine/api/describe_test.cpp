// What a loaded graph tells about itself (the option listing, its input and
// output descriptions and tensors), the building calls it refuses, the
// performance readers and the control calls that run nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/c_interface_defs.h"
#include "engine/graph/graph_registry.h"
#include "engine/graph/ops/op_package_registry.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/log_capture.h"

namespace api_test {
namespace describe_test {
namespace {

class Describe : public ApiTest {
 protected:
  void SetUp() override { ASSERT_EQ(load(zp_test::SampleGraph{}, &graph), 0); }
  Graph& g() { return *as_graph(graph); }
  OrmandNNGraph* graph = nullptr;
};

std::string listing_of(Graph const& g) {
  std::string text;
  for (auto const& [name, value] : g.options.get_all_options()) text += name + "=" + value + "\n";
  return text;
}

TEST_F(Describe, TheOptionListingIsTheOptionTableInOrder) {
  ASSERT_EQ(graph_option_count, 524u);
  ASSERT_EQ(ormand_nn_set_option(env, graph, "seq_sf_algo", "greedy"), 0);
  uint32_t size = 0;
  ASSERT_EQ(ormand_nn_get_all_options_size(env, graph, &size), 0);
  const std::string expected = listing_of(g());
  size_t rule = 1;
  for (auto const& [name, value] : g().options.get_all_options()) rule += name.size() + value.size() + 2;
  EXPECT_EQ(size, rule);
  EXPECT_EQ(size, expected.size() + 1);
  std::vector<char> buf(size + 8, '#');
  ASSERT_EQ(ormand_nn_get_all_options(env, graph, buf.data(), size), 0);
  EXPECT_EQ(std::string(buf.data()), expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 524);
  EXPECT_NE(expected.find("\nseq_sf_algo=greedy\n"), std::string::npos);
  EXPECT_EQ(buf[size], '#');
}

TEST_F(Describe, AShortBufferGetsTheListingCutWithAWarning) {
  const std::string text = listing_of(g());
  const uint32_t len = static_cast<uint32_t>(text.size());
  struct Case {
    uint32_t size;
    bool warned;
  };
  for (Case c : {Case{len + 1, false}, Case{len, true}, Case{1, true}, Case{0, true}}) {
    std::vector<char> buf(len + 16, '#');
    zp_test::LogCapture cap(1);
    EXPECT_EQ(ormand_nn_get_all_options(env, graph, buf.data(), c.size), 0) << c.size;
    EXPECT_EQ(cap.contains("c_interface:926:WARNING:Truncation in ormand_nn_get_all_options\n"), c.warned) << c.size;
    if (c.size > 0) {
      EXPECT_EQ(std::string(buf.data()), text.substr(0, c.size - 1)) << c.size;
    }
    for (size_t i = c.size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << c.size << " byte " << i;
  }
}

TEST_F(Describe, NullGraphsAreRefusedWithTheirLines) {
  zp_test::LogCapture cap(0);
  uint32_t n = 7;
  char c = '#';
  struct Case {
    int rc;
    const char* line;
  };
  ormand_nn_output rec{};
  for (Case x :
       {Case{ormand_nn_get_all_options_size(env, nullptr, &n), "c_interface:907::ERROR:No graph specified."},
        Case{ormand_nn_get_all_options(env, nullptr, &c, 1), "c_interface:920::ERROR:No graph specified."},
        Case{ormand_nn_get_defs_for_inputs(env, nullptr, &rec), "c_interface:540::ERROR:No graph specified."},
        Case{ormand_nn_get_defs_for_outputs(env, nullptr, &rec), "c_interface:554::ERROR:No graph specified."},
        Case{ormand_nn_append_node(env, nullptr, 1, "q::Add", nullptr, 0, nullptr, 0),
             "c_interface:690::ERROR:No graph specified."},
        Case{ormand_nn_append_const_node(env, nullptr, 1, &rec, nullptr, 0),
             "c_interface:773::ERROR:No graph specified."},
        Case{ormand_nn_set_node_ids(env, nullptr, 1, 2, 3), "c_interface:788::ERROR:No graph specified."},
        Case{ormand_nn_fixup_node_shape(env, nullptr, nullptr, nullptr, 4),
             "c_interface:800::ERROR:No graph specified."},
        Case{ormand_nn_fixup_axis_const_node(env, nullptr, 1, 2, 1), "c_interface:825::ERROR:No graph specified."},
        Case{ormand_nn_prepare(env, nullptr), "c_interface:836::ERROR:No graph specified."},
        Case{ormand_nn_set_perf_item(env, nullptr, 0), "c_interface:1561::ERROR:No graph specified."},
        Case{ormand_nn_get_pmu_samples_size(env, nullptr, &n), "c_interface:1835::ERROR:No graph specified."},
        Case{ormand_nn_get_info_log_size(env, nullptr, &n), "c_interface:1867::ERROR:No graph specified."},
        Case{ormand_nn_trigger_recompile(env, nullptr), "No graph specified."},
        Case{ormand_nn_run_deferred_compiles(env, nullptr), "No graph specified."},
        Case{ormand_nn_set_shared_spillfill(env, nullptr, &c, 1), "No graph specified."}}) {
    EXPECT_EQ(x.rc, -1) << x.line;
    EXPECT_TRUE(cap.contains(x.line)) << x.line;
  }
  EXPECT_EQ(n, 7u) << "nothing written";
  EXPECT_EQ(ormand_nn_get_input_tensor(0, 0), nullptr);
  EXPECT_TRUE(cap.contains("c_interface:498::ERROR:No graph specified."));
  EXPECT_EQ(ormand_nn_get_output_tensor(0, 0), nullptr);
  EXPECT_TRUE(cap.contains("c_interface:509::ERROR:No graph specified."));
}

TEST_F(Describe, DefinitionsOfInputsAndOutputsAndTheirTensors) {
  std::vector<OutputDef> ins, outs;
  g().get_defs_for_inputs(ins);
  g().get_defs_for_outputs(outs);
  ASSERT_EQ(ins.size(), 2u);
  ASSERT_EQ(outs.size(), 2u);
  std::vector<ormand_nn_output> got(3);
  std::memset(got.data(), 0x5A, got.size() * sizeof got[0]);
  ASSERT_EQ(ormand_nn_get_defs_for_outputs(env, graph, got.data()), 0);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].rank, outs[i].rank);
    EXPECT_EQ(got[i].elementType, static_cast<uint32_t>(outs[i].dtype));
    EXPECT_EQ(std::memcmp(got[i].max_sizes, outs[i].max_sizes, sizeof got[i].max_sizes), 0);
    EXPECT_EQ(got[i].zero_offset, outs[i].zero_offset);
    EXPECT_EQ(got[i].stepsize, outs[i].stepsize);
  }
  EXPECT_EQ(got[2].rank, 0x5A5A5A5Au) << "one record per output";
  ASSERT_EQ(ormand_nn_get_defs_for_inputs(env, graph, got.data()), 0);
  EXPECT_EQ(got[1].elementType, static_cast<uint32_t>(ins[1].dtype));

  const uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(graph));
  EXPECT_EQ(ormand_nn_get_input_tensor(h, 1), g().get_input_output_tensor(1, true));
  EXPECT_EQ(ormand_nn_get_output_tensor(h, 0), g().get_input_output_tensor(0, false));
  EXPECT_NE(ormand_nn_get_input_tensor(h, 0), nullptr);
  EXPECT_EQ(ormand_nn_get_output_tensor(h, 9), nullptr);
}

TEST(DefConversion, AnElementTypeAbove10StopsAtThatRecord) {
  struct Case {
    std::vector<uint32_t> types;
    size_t converted;
  };
  for (Case c : {Case{{0, 4, 10}, 3}, Case{{1, 11, 2}, 1}, Case{{11}, 0}, Case{{8, 9, 0xFFFFFFFFu}, 2}}) {
    std::vector<OutputDef> defs(c.types.size());
    for (size_t i = 0; i < defs.size(); ++i) {
      defs[i].rank = static_cast<uint32_t>(i + 1);
      defs[i].dtype = static_cast<DType>(c.types[i]);
      defs[i].max_sizes[0] = 7;
      defs[i].zero_offset = -3;
      defs[i].stepsize = 0.5f;
    }
    std::vector<ormand_nn_output> out(defs.size());
    std::memset(out.data(), 0x5A, out.size() * sizeof out[0]);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(trisk::api::def_to_output(defs.data(), out.data(), defs.size()), c.converted);
    EXPECT_EQ(cap.contains("c_interface:522::ERROR:Invalid element type "), c.converted < defs.size());
    for (size_t i = 0; i < out.size(); ++i) {
      if (i < c.converted) {
        EXPECT_EQ(out[i].elementType, c.types[i]);
        EXPECT_EQ(out[i].rank, i + 1);
        EXPECT_EQ(out[i].max_sizes[0], 7u);
        EXPECT_EQ(out[i].zero_offset, -3);
        EXPECT_EQ(out[i].stepsize, 0.5f);
      } else {
        EXPECT_EQ(out[i].rank, 0x5A5A5A5Au) << "record " << i << " not written";
      }
    }
    // And back: the same stop, line 623.
    std::vector<ormand_nn_output> in(c.types.size());
    for (size_t i = 0; i < in.size(); ++i) in[i].elementType = c.types[i];
    std::vector<OutputDef> back(in.size());
    cap.clear();
    EXPECT_EQ(trisk::api::output_to_def(in.data(), back.data(), in.size()), c.converted);
    EXPECT_EQ(cap.contains("c_interface:623::ERROR:Invalid element type "), c.converted < in.size());
  }
}

TEST_F(Describe, BuildingCallsAreRefusedByTheLoadedGraph) {
  ormand_nn_output out{};
  out.rank = 4;
  out.elementType = 4;
  ormand_nn_input in{1, 0};
  const uint32_t shape[4] = {1, 2, 3, 4};
  zp_test::LogCapture cap(0);
  struct Case {
    int rc;
    const char* what;
  };
  for (Case c : {Case{ormand_nn_append_node(env, graph, 5, "q::Add", &in, 1, &out, 1), "append_node"},
                 Case{ormand_nn_append_const_node(env, graph, 6, &out, shape, sizeof shape), "append_const_node"},
                 Case{ormand_nn_set_node_ids(env, graph, 1, 2, 3), "set_node_ids"},
                 Case{ormand_nn_fixup_node_shape(env, graph, &in, shape, 4), "fixup_node_shape"},
                 Case{ormand_nn_fixup_axis_const_node(env, graph, 6, 7, 1), "fixup_axis_const_node"}}) {
    EXPECT_EQ(c.rc, -1) << c.what;
    EXPECT_TRUE(cap.contains(std::string("Oops, ") + c.what + "() is called in execute mode.")) << c.what;
  }
  cap.clear();
  out.elementType = 11;
  EXPECT_EQ(ormand_nn_append_node(env, graph, 5, "q::Add", &in, 1, &out, 1), -1);
  EXPECT_TRUE(cap.contains("c_interface:623::ERROR:Invalid element type 11"));
  EXPECT_FALSE(cap.contains("is called in execute mode")) << "a bad description stops before the graph";
  EXPECT_EQ(ormand_nn_append_multi_quant_node(env, graph, 1, 2), -1);
  EXPECT_TRUE(cap.contains("c_interface:764::ERROR:Execute side multi quant node support not configured\n"));
}

TEST_F(Describe, PrepareEmptiesTheThirdRingAndIsRefused) {
  g().third_ring.last = 3;
  g().third_ring.second = 1;
  g().third_ring.wrapped = 1;
  g().run_trace.last = 2;
  zp_test::LogCapture cap(0);
  EXPECT_EQ(ormand_nn_prepare(env, graph), -1);
  EXPECT_TRUE(cap.contains("Oops, prepare() is called in execute mode."));
  EXPECT_EQ(g().third_ring.last, -1);
  EXPECT_EQ(g().third_ring.second, -1);
  EXPECT_EQ(g().third_ring.wrapped, 0);
  EXPECT_EQ(g().run_trace.last, 2) << "only ring c";
}

TEST_F(Describe, PerformanceItemsAndEvents) {
  EXPECT_EQ(ormand_nn_set_perf_item(env, graph, 0), 0);
  uint64_t item = 77;
  EXPECT_EQ(ormand_nn_get_perf_item(env, graph, &item), 0);
  EXPECT_EQ(item, g().get_perf_item());

  trisk::PerfEventSpec spec[9] = {};
  for (uint32_t i = 0; i < 9; ++i) spec[i].event = 0x10 + i;
  zp_test::LogCapture cap(0);
  EXPECT_EQ(ormand_nn_set_perfinfo(env, graph, 0, spec, 2), 0);
  trisk::PerfEventValue values[2] = {{0x10, 0, 5}, {0x11, 0, 5}};
  EXPECT_EQ(ormand_nn_get_perfinfo(env, graph, values, 2), 0);
  EXPECT_EQ(ormand_nn_get_perfinfo(env, graph, values, 1), -27) << "a count that is not the events'";
  EXPECT_TRUE(cap.contains("c_interface:1614::ERROR:Failed to get all performance events.\n"));
  EXPECT_EQ(ormand_nn_set_perfinfo(env, graph, 0, spec, 9), -1) << "more hardware events than counters";
  EXPECT_TRUE(cap.contains("c_interface:1589::ERROR:Failed to set all performance events.\n"));
}

// Runs the sample graph once on 24-element float buffers.
void run_once(uint64_t env, OrmandNNGraph* graph) {
  std::vector<float> a(24, 1.0f), b(24, 2.0f), y(24), z(24);
  auto rec = [](std::vector<float>& v, uint32_t rank) {
    ormand_nn_tensordef t{};
    t.rank = rank;
    t.data = v.data();
    t.dataLen = static_cast<uint32_t>(v.size() * 4);
    return t;
  };
  ormand_nn_tensordef in[2] = {rec(a, 4), rec(b, 4)}, out[2] = {rec(y, 0), rec(z, 0)};
  ASSERT_EQ(ormand_nn_execute(env, graph, in, 2, out, 2), 0);
}

TEST_F(Describe, EventsClobberedByAnotherUserOfTheCountersGiveMinus29) {
  trisk::PerfEventSpec spec[1] = {{0x10, {}}};
  ASSERT_EQ(ormand_nn_set_perfinfo(env, graph, 0, spec, 1), 0);
  PmuRegs other(true);
  other.set_event(0, 0x20);
  other.write_regs();
  run_once(env, graph);
  trisk::PerfEventValue v[1] = {{0x10, 0, 0}};
  zp_test::LogCapture cap(1);
  EXPECT_EQ(ormand_nn_get_perfinfo(env, graph, v, 1), -29);
  EXPECT_TRUE(cap.contains("c_interface:1611:WARNING:"));
  EXPECT_FALSE(cap.contains("Failed to get all performance events."));
}

TEST_F(Describe, PmuSamplesOfAGraphWithASampler) {
  ASSERT_EQ(ormand_nn_set_option(env, graph, "pmu_sample_evt", "16,17"), 0);
  // The sampler reads the counters of the perf manager's events.
  trisk::PerfEventSpec spec[2] = {{16, {}}, {17, {}}};
  ASSERT_EQ(ormand_nn_set_perfinfo(env, graph, 0, spec, 2), 0);
  ASSERT_TRUE(g().check_valid_pmu_sampler_event());
  PmuSampler* s = g().pmu_sampler();
  ASSERT_NE(s, nullptr);
  s->resize(3);
  for (size_t i = 0; i < s->samples.size(); ++i) s->samples[i] = static_cast<uint32_t>(i);
  s->taken = 3;
  uint32_t words = 0;
  ASSERT_EQ(ormand_nn_get_pmu_samples_size(env, graph, &words), 0);
  EXPECT_EQ(words, (2u + 2u) * 3u);
  std::vector<uint32_t> mine(words + 2, 0xEEEEEEEEu), direct(words, 0);
  zp_test::LogCapture cap(3);
  ASSERT_EQ(ormand_nn_get_pmu_samples(env, graph, mine.data(), words), 0);
  EXPECT_TRUE(cap.contains("c_interface:1856:num sample items: 3, sample size: 4\n\n"));
  EXPECT_EQ(s->get_samples(direct.data(), words), words);
  EXPECT_EQ(std::vector<uint32_t>(mine.begin(), mine.begin() + words), direct);
  EXPECT_EQ(mine[words], 0xEEEEEEEEu) << "nothing past the words asked for";
  ASSERT_EQ(ormand_nn_get_pmu_samples(env, graph, mine.data(), 5), 0);
}

TEST_F(Describe, PmuSamplesOfAGraphWithoutASampler) {
  ASSERT_EQ(g().pmu_sampler(), nullptr);
  uint32_t words = 5;
  EXPECT_EQ(ormand_nn_get_pmu_samples_size(env, graph, &words), 0);
  EXPECT_EQ(words, 0u);
  uint32_t buf[2] = {9, 9};
  EXPECT_EQ(ormand_nn_get_pmu_samples(env, graph, buf, 2), 0);
  EXPECT_EQ(buf[0], 9u);
}

TEST_F(Describe, ProfilingAndTheInfoLogAreNotConfigured) {
  uint32_t n = 0;
  zp_test::LogCapture cap(0);
  EXPECT_EQ(ormand_nn_get_profiling_info_size(env, graph, &n), -1);
  EXPECT_EQ(ormand_nn_get_profiling_info(env, graph, nullptr, 0), -1);
  EXPECT_EQ(ormand_nn_clear_profiling_info(env, graph), -1);
  EXPECT_EQ(ormand_nn_get_info_log_size(env, graph, &n), -1);
  EXPECT_EQ(ormand_nn_get_info_log(env, graph, nullptr, 0), -1);
  for (const char* line :
       {"c_interface:1637::ERROR:not configured\n", "c_interface:1652::ERROR:not configured\n",
        "c_interface:1667::ERROR:not configured\n", "c_interface:1876::ERROR:Only implemented during prepare time\n",
        "c_interface:1901::ERROR:Only implemented during prepare time\n"})
    EXPECT_TRUE(cap.contains(line)) << line;
}

TEST(OpPackageTrace, RecordsCutThePathAndAMaximumOf0WritesNothing) {
  // A path longer than a record holds: a chain of long directory names with a
  // link to the package at its end.
  std::string dir = testing::TempDir() + "/oppkg_trace";
  mkdir(dir.c_str(), 0700);
  while (dir.size() < 600) {
    dir += "/" + std::string(100, 'd');
    mkdir(dir.c_str(), 0700);
  }
  const std::string link = dir + "/core_op_pkg_named.so";
  unlink(link.c_str());
  ASSERT_EQ(symlink((std::string(CORE_OP_PKG_DIR) + "/core_op_pkg_named.so").c_str(), link.c_str()), 0);
  char name[64] = {};
  void* h = nullptr;
  ASSERT_EQ(ormand_nn_load_op_pkg_handle_out(name, sizeof name, link.c_str(), &h), 0);
  uint32_t count = 0;
  EXPECT_EQ(ormand_nn_get_trace_oppkg_info_size(&count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ormand_nn_get_trace_oppkg_info_size(nullptr), 0);

  std::vector<ormand_nn_oppkg_trace> recs(2);
  std::memset(recs.data(), '#', recs.size() * sizeof recs[0]);
  EXPECT_EQ(ormand_nn_get_trace_oppkg_info(recs.data(), 0), 0);
  EXPECT_EQ(recs[0].init_address, 0x23232323u) << "maximum 0 writes nothing";
  EXPECT_EQ(ormand_nn_get_trace_oppkg_info(recs.data(), 2), 0);
  auto trace = trisk::get_op_package_registry().get_trace_info();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(recs[0].init_address, trace[0].init_address);
  EXPECT_EQ(recs[0].name_address, trace[0].name_address);
  EXPECT_EQ(std::string(recs[0].path), trace[0].path.substr(0, 511));
  EXPECT_EQ(std::strlen(recs[0].path), 511u);
  EXPECT_STREQ(recs[0].name, "core.pkg");
  EXPECT_EQ(recs[1].init_address, 0x23232323u) << "one record per package";
  ormand_nn_unload_op_pkg(0, "core.pkg");
  unlink(link.c_str());
}

TEST_F(Describe, ControlCallsOfTheGraph) {
  zp_test::LogCapture cap(0);
  EXPECT_EQ(ormand_nn_trigger_recompile(env, graph), 0);
  EXPECT_EQ(ormand_nn_run_deferred_compiles(env, graph), -1);
  EXPECT_TRUE(cap.contains(
      "c_interface:3040::ERROR:ormand_nn_run_deferred_compiles called but deferred_compiles option is not set\n"));
  ASSERT_EQ(ormand_nn_set_option(env, graph, "deferred_compiles", "1"), 0);
  EXPECT_EQ(ormand_nn_run_deferred_compiles(env, graph), -1);
  EXPECT_TRUE(cap.contains(
      "c_interface:3043::ERROR:ormand_nn_run_deferred_compiles called but no deferred compiles are pending\n"));

  const uint8_t junk[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(ormand_nn_apply_graph_patch(env, graph, junk, sizeof junk), -1);
  EXPECT_TRUE(cap.contains("c_interface:2864::ERROR:Failed to apply graph patch.\n"));

  EXPECT_EQ(ormand_nn_trigger_graph_abort(env, graph), 0) << "an idle graph";
  EXPECT_NE(*g().stop_word_address() & 0x4u, 0u) << "the abort bit";

  std::vector<uint8_t> spill(256);
  EXPECT_EQ(ormand_nn_set_shared_spillfill(env, graph, spill.data(), static_cast<uint32_t>(spill.size())), 0);
}

TEST_F(Describe, PlatformCalls) {
  zp_test::LogCapture cap(1);
  EXPECT_EQ(ormand_nn_set_clk_level(env, 3), 10);
  EXPECT_EQ(ormand_nn_set_clk_tolm(env, 3), 10);
  EXPECT_TRUE(cap.contains("Voting for clocks is not enabled by default"));
  EXPECT_EQ(ormand_nn_get_core_id(env, nullptr), -1);
  EXPECT_TRUE(cap.contains("c_interface:2813::ERROR:invalid core_id pointer passed\n"));
  ASSERT_EQ(ormand_nn_set_mc_info(env, 1, 3, 4, 0), 0);
  uint32_t core = 0;
  EXPECT_EQ(ormand_nn_get_core_id(env, &core), 0);
  EXPECT_EQ(core, 3u);
  EXPECT_EQ(ormand_nn_set_mc_info(env, 0, 0, 1, 0), 0);
  EXPECT_EQ(ormand_nn_trigger_graph_init_abort(env, 4321), 0);
  EXPECT_TRUE(trisk::graph_registry_init_abort_requested(4321));
  uint8_t buf[64];
  EXPECT_EQ(ormand_nn_os_dcache_inv(buf, sizeof buf), 0);
  ormand_nn_set_vtcm_pointer(buf, sizeof buf);
  ormand_nn_set_l2tcm_pointer(buf, sizeof buf);
  ormand_nn_set_mcaddrs_pointer(buf);
  ormand_nn_set_dlsym_func(nullptr);
}

TEST_F(Describe, RefusedEntryPoints) {
  zp_test::LogCapture cap(0);
  uint64_t hash = 5;
  EXPECT_EQ(ormand_nn_get_ormtimate_output(env, graph, nullptr, 0), -1);
  EXPECT_EQ(ormand_nn_set_file_io(env, graph, nullptr, 0), -1);
  EXPECT_EQ(ormand_nn_get_patched_apirec(nullptr, 0, nullptr), -1);
  EXPECT_EQ(ormand_nn_load_replacement_plan(graph, nullptr, 0), -1);
  EXPECT_EQ(ormand_nn_get_quant_params_hash(graph, &hash), -1);
  EXPECT_EQ(hash, 5u);
  for (const char* line :
       {"c_interface:2261::ERROR:Ormtimate not configured\n",
        "c_interface:2277::ERROR:Ormtimate set file io is not configured\n", "c_interface:2953::ERROR:not configured\n",
        "c_interface:2970::ERROR:not configured\n", "c_interface:2986::ERROR:not configured\n"})
    EXPECT_TRUE(cap.contains(line)) << line;
}

}  // namespace
}  // namespace describe_test
}  // namespace api_test

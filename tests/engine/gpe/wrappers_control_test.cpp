// The performance, profiling, abort, tee and patch wrappers of a program, and
// the buffer size read from a serialized program's header.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/ormand_log_capture.h"

namespace gpe_test {
namespace wrappers_control_test {
namespace {

using namespace trisk::gpe;
using zp_test::OrmandLogCapture;

class Control : public GpeTest {
 protected:
  void SetUp() override {
    chain = zp_test::gpe_chain_sample();
    ASSERT_EQ(load(chain.blob, &h), 0);
    p = as_program(h);
    ASSERT_NE(p, nullptr);
    subs = p->subgraph_handles();
    ASSERT_EQ(subs.size(), 3u);
  }
  void TearDown() override {
    for (size_t i = 0; i < subs.size(); ++i) p->nodes[i]->subgraph = subs[i];
    EXPECT_EQ(gpe_delete(env, h), 0);
  }
  Graph& graph(size_t i) { return *dynamic_cast<Graph*>(subs[i]); }
  void run() {
    ChainBuffers io(30);
    auto in = io.inputs();
    auto out = io.outputs();
    ASSERT_EQ(gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), 0);
  }
  zp_test::GpeChainSample chain;
  OrmandNNGraph* h = nullptr;
  GPEProgram* p = nullptr;
  std::vector<OrmandNNGraph*> subs;
};

TEST_F(Control, PerformanceItemsAndCountsAreSummedOverTheSubgraphs) {
  ASSERT_EQ(gpe_set_perf_item(env, h, 0), 0);
  trisk::PerfEventSpec spec[2] = {{0x400, {}}, {0x401, {}}};
  ASSERT_EQ(gpe_set_perfinfo(env, h, 0, spec, 2), 0);
  run();
  uint64_t total = 99, want = 0;
  ASSERT_EQ(gpe_get_perf_item(env, h, &total), 0);
  for (OrmandNNGraph* g : subs) {
    uint64_t v = 0;
    ASSERT_EQ(ormand_nn_get_perf_item(env, g, &v), 0);
    want += v;
  }
  EXPECT_EQ(total, want);

  trisk::PerfEventValue got[2] = {{0x400, 0xAAAAAAAAu, 123}, {0x401, 0xBBBBBBBBu, 456}};
  ASSERT_EQ(gpe_get_perfinfo(env, h, got, 2), 0);
  uint64_t sums[2] = {0, 0};
  for (OrmandNNGraph* g : subs) {
    trisk::PerfEventValue one[2] = {{0x400, 0, 0}, {0x401, 0, 0}};
    ASSERT_EQ(ormand_nn_get_perfinfo(env, g, one, 2), 0);
    sums[0] += one[0].value;
    sums[1] += one[1].value;
  }
  EXPECT_EQ(uint64_t{got[0].value}, sums[0]);
  EXPECT_EQ(uint64_t{got[1].value}, sums[1]);
  EXPECT_EQ(got[0].event, 0x400u);
  EXPECT_EQ(got[0].pad, 0xAAAAAAAAu) << "bytes 4 to 7 are not touched";

  OrmandLogCapture log;
  EXPECT_EQ(gpe_get_perfinfo(env, h, got, 1), -27) << "the first subgraph's failure";
  EXPECT_TRUE(log.contains("gpe_get_perfinfo: subgraph[0] failed with result=-27"));
}

TEST_F(Control, ProfilingAndTheInfoLogPassTheFirstFailureOn) {
  uint32_t n = 7;
  OrmandLogCapture log;
  EXPECT_EQ(gpe_get_profiling_info_size(env, h, &n), -1);
  EXPECT_TRUE(log.contains("gpe_get_profiling_info_size: subgraph[0] failed with result=-1"));
  EXPECT_EQ(gpe_get_info_log_size(env, h, &n), -1);
  EXPECT_TRUE(log.contains("gpe_get_info_log_size: subgraph[0] failed with result=-1"));
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(gpe_clear_profiling_info(env, h), -1);
  EXPECT_EQ(gpe_get_profiling_info(env, h, nullptr, 2), -1);
  EXPECT_TRUE(log.contains("gpe_get_profiling_info: null buffer with num_timepoints=2"));
  uint8_t entries[528];
  EXPECT_EQ(gpe_get_info_log(env, h, entries, 1), -1);
  EXPECT_TRUE(log.contains("gpe_get_info_log: subgraph[0] get_size failed with result=-1"));
}

TEST_F(Control, AbortAsksEverySubgraphAfterAFailure) {
  int bogus = 0;
  p->nodes[1]->subgraph = reinterpret_cast<OrmandNNGraph*>(&bogus);
  OrmandLogCapture log;
  EXPECT_EQ(gpe_trigger_graph_abort(env, h), -1) << "the second subgraph's code";
  EXPECT_TRUE(log.contains("gpe_trigger_graph_abort: ormand_nn_trigger_graph_abort failed for subgraph "));
  EXPECT_NE(*graph(0).stop_word_address() & 0x4u, 0u);
  EXPECT_NE(*graph(2).stop_word_address() & 0x4u, 0u) << "the third was still asked";
  p->nodes[1]->subgraph = subs[1];
}

TEST_F(Control, AbortOfAGraphHandleFallsBack) {
  OrmandLogCapture log;
  EXPECT_EQ(gpe_trigger_graph_abort(env, subs[0]), 0);
  EXPECT_TRUE(log.contains("gpe_trigger_graph_abort: not a GPE program, falling back to orm-nn"));
  EXPECT_NE(*graph(0).stop_word_address() & 0x4u, 0u);
  int bogus = 0;
  EXPECT_EQ(gpe_trigger_graph_abort(env, reinterpret_cast<OrmandNNGraph*>(&bogus)), -1);
  EXPECT_TRUE(log.contains("gpe_trigger_graph_abort: ormand_nn_trigger_graph_abort failed for graph "));
}

TEST_F(Control, TeeCreationMakesTheProgramItsOwnTee) {
  OrmandNNGraph* in = h;
  OrmandNNGraph* out = nullptr;
  int32_t fd = 5;
  EXPECT_EQ(gpe_create_graph_tee_with_options(env, &in, &out, &fd, "/tmp/tee_base", 7), 0);
  EXPECT_EQ(out, h);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(p->tee_flag, 1);
  EXPECT_EQ(p->apirec_template, "/tmp/tee_base");
  EXPECT_EQ(p->tee_option, 7u);
  p->tee_flag = 0;
}

TEST_F(Control, PatchBarrelsAreCheckedBeforeAnyPatchIsApplied) {
  auto barrel = [](uint32_t count, std::vector<std::pair<uint32_t, uint32_t>> const& parts) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &count, 4);
    for (auto [declared, actual] : parts) {
      const size_t at = b.size();
      b.resize(at + 8 + actual, 0x11);
      std::memset(&b[at], 0, 8);
      std::memcpy(&b[at], &declared, 4);
    }
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t length;
    const char* line;
  };
  const std::vector<uint8_t> three = {3, 0, 0};
  std::vector<Case> cases = {
      {three, 3, "gpe_apply_graph_patch: buffer too small for program "},
      {barrel(2, {{4, 4}, {4, 4}}), 0, "barrel subgraph count 2 does not match program node count 3"},
      {barrel(3, {{4, 4}, {4, 4}}), 0, "gpe_apply_graph_patch: subgraph 2: buffer too small to read patch size"},
      {barrel(3, {{4, 4}, {100, 4}}), 0,
       "gpe_apply_graph_patch: subgraph 1: patch out of bounds (size=100, remaining=4)"},
      {barrel(3, {{0xFFFFFFFFu, 4}}), 0, "gpe_apply_graph_patch: subgraph 0: patch out of bounds"},
  };
  for (Case& c : cases) {
    if (c.length == 0) c.length = c.bytes.size();
    OrmandLogCapture log;
    zp_test::LogCapture engine_log(0);
    EXPECT_EQ(gpe_apply_graph_patch(env, h, c.bytes.data(), c.length), -1) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_FALSE(engine_log.contains("Failed to apply graph patch")) << "no patch reached a subgraph: " << c.line;
  }
  OrmandLogCapture log;
  zp_test::LogCapture engine_log(0);
  const std::vector<uint8_t> junk = barrel(3, {{4, 4}, {4, 4}, {4, 4}});
  EXPECT_EQ(gpe_apply_graph_patch(env, h, junk.data(), junk.size()), -1);
  uint32_t id = 0;
  ASSERT_EQ(ormand_nn_get_id_from_graph(env, &id, subs[0]), 0);
  EXPECT_TRUE(
      log.contains("gpe_apply_graph_patch: failed to apply patch to subgraph 0 (graph " + std::to_string(id) + ")"));
  EXPECT_EQ(log.count("gpe_apply_graph_patch: failed to apply patch"), 1u) << "the walk stops at the first failure";
  EXPECT_TRUE(engine_log.contains("Failed to apply graph patch."));

  GPEProgram* empty = GpeRegistry::instance().create_program(0);
  EXPECT_EQ(gpe_apply_graph_patch(env, handle_of(empty), junk.data(), junk.size()), -1);
  EXPECT_TRUE(log.contains("No CFG root found in program"));
  GpeRegistry::instance().delete_program(empty->id);
}

TEST_F(Control, PatchProfilingSumsTheSubgraphsMeasurements) {
  for (size_t i = 0; i < 3; ++i) {
    graph(i).patch_quant_usecs = 10 * (i + 1);
    graph(i).patch_recompile_usecs = i + 1;
  }
  uint8_t a[16], b[16];
  std::memset(a, '#', sizeof a);
  std::memset(b, '#', sizeof b);
  ASSERT_EQ(gpe_get_apply_graph_patch_profiling(env, h, a, b), 0);
  uint64_t qa, rb;
  std::memcpy(&qa, a + 8, 8);
  std::memcpy(&rb, b + 8, 8);
  EXPECT_EQ(qa, 60u);
  EXPECT_EQ(rb, 6u);
  EXPECT_EQ(a[0], '#') << "bytes 0 to 7 are not written";
  int bogus = 0;
  p->nodes[2]->subgraph = reinterpret_cast<OrmandNNGraph*>(&bogus);
  std::memset(a, '#', sizeof a);
  OrmandLogCapture log;
  EXPECT_EQ(gpe_get_apply_graph_patch_profiling(env, h, a, b), -1);
  EXPECT_EQ(a[8], '#') << "nothing written on a failure";
  EXPECT_TRUE(log.contains("Failed to get profiling for graph 0"));
}

TEST_F(Control, TheBufferSizeOfASerializedProgram) {
  uint64_t size = 1;
  EXPECT_EQ(gpe_deserialize_get_buffer_size(chain.blob.data(), &size), 0);
  EXPECT_EQ(size, chain.buffer_bytes);
  std::vector<uint8_t> other = chain.blob;
  other[4] = 3;  // version 3
  EXPECT_EQ(gpe_deserialize_get_buffer_size(other.data(), &size), 1);
  other = chain.blob;
  other[1] = 0;  // no magic
  EXPECT_EQ(gpe_deserialize_get_buffer_size(other.data(), &size), 1);
  EXPECT_EQ(gpe_deserialize_get_buffer_size(nullptr, &size), 1);

  zp_test::GpeBlobSpec spec = chain.spec;
  spec.sections.erase(std::remove_if(spec.sections.begin(), spec.sections.end(),
                                     [](zp_test::GpeSectionSpec const& s) { return s.type_slot == 2; }),
                      spec.sections.end());
  const std::vector<uint8_t> none = zp_test::write_gpe_blob(spec);
  size = 9;
  EXPECT_EQ(gpe_deserialize_get_buffer_size(none.data(), &size), 0);
  EXPECT_EQ(size, 0u) << "no buffer-description section";

  trisk::gpe::GpeBlobTools reader(chain.blob.data(), chain.blob.data() + 3);
  uint32_t result[2];
  EXPECT_EQ(trisk::gpe::gpe_read_buffer_size(reader, result), 255) << "a bounded reader of 3 bytes";
}

}  // namespace
}  // namespace wrappers_control_test
}  // namespace gpe_test

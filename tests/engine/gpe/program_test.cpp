// Programs through the exported interface over the real graph engine:
// loading, chain-order execution, deletion, the weights-apart walk, and
// plain graphs through every wrapper.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <algorithm>

#include "engine/api/c_interface.h"
#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/sample_graph.h"

namespace gpe_test {
namespace program_test {
namespace {

using namespace trisk::gpe;
using zp_test::OrmandLogCapture;

constexpr unsigned kElems = 30;

class Program : public GpeTest {
 protected:
  void SetUp() override {
    chain = zp_test::gpe_chain_sample();
    ASSERT_EQ(chain.tensor_bytes, 4 * kElems);
  }
  GPEProgram* loaded() {
    OrmandNNGraph* h = nullptr;
    EXPECT_EQ(load(chain.blob, &h), 0);
    return as_program(h);
  }
  zp_test::GpeChainSample chain;
};

TEST_F(Program, LoadsTheChainWithTheRootGraphOnTheLaterSubgraphs) {
  const size_t graphs_before = trisk::graph_registry_size();
  OrmandLogCapture log;
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain.blob, &h), 0);
  uint32_t tag;
  std::memcpy(&tag, h, 4);
  EXPECT_EQ(tag, kGpeProgramTag);
  GPEProgram* p = as_program(h);
  ASSERT_NE(p, nullptr);
  std::vector<uint32_t> order;
  for (CFG::Node* n : chain_of(*p)) order.push_back(n->id);
  EXPECT_EQ(order, (std::vector<uint32_t>{10, 20, 30}));
  EXPECT_EQ(p->subgraph_handles().size(), 3u);
  EXPECT_EQ(trisk::graph_registry_size(), graphs_before + 3);
  // Intermediates point into the caller's buffer.
  EXPECT_EQ(p->cfg_root()->output_tdefs[1].data, intermediate.data() + chain.tensor_bytes);
  EXPECT_TRUE(log.contains("gpe_deserialize_graph: GPE program found for id_in=0"));
  uint32_t id = 0;
  EXPECT_EQ(gpe_get_id_from_graph(env, &id, h), 0);
  EXPECT_EQ(id, p->id);
  uint32_t size = 0;
  EXPECT_EQ(gpe_get_buffer_size(h, &size), 0);
  EXPECT_EQ(size, chain.buffer_bytes);

  EXPECT_EQ(gpe_delete(env, h), 0);
  EXPECT_EQ(trisk::graph_registry_size(), graphs_before) << "the subgraphs went with the program";
}

TEST_F(Program, RunsInChainOrderTwice) {
  GPEProgram* p = loaded();
  ASSERT_NE(p, nullptr);
  OrmandNNGraph* h = handle_of(p);
  for (float seed : {1.0f, -2.5f}) {
    ChainBuffers io(kElems, seed);
    auto in = io.inputs();
    auto out = io.outputs();
    ASSERT_EQ(gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), 0);
    EXPECT_TRUE(io.right()) << "seed " << seed;
    for (auto const& o : out) EXPECT_EQ(o.data_valid_len, 4 * kElems);
  }
  EXPECT_EQ(gpe_cached_release_explicit(env, h), -1) << "not in retention mode: the first subgraph's refusal";
  EXPECT_EQ(gpe_set_retention_mode(env, h, 1), 0);
  for (OrmandNNGraph* g : p->subgraph_handles()) EXPECT_TRUE(dynamic_cast<Graph*>(g)->in_retention_mode());
  EXPECT_EQ(gpe_cached_release_explicit(env, h), 0);
  EXPECT_EQ(gpe_delete(env, h), 0);
}

TEST_F(Program, AFailedEnqueueLeavesNothingQueued) {
  GPEProgram* p = loaded();
  ASSERT_NE(p, nullptr);
  OrmandNNGraph* h = handle_of(p);
  ChainBuffers io(kElems);
  auto in = io.inputs();
  auto out = io.outputs();
  out[2].dataLen = 4;  // node 30's second output: refused when it is queued, after nothing
  out[1].dataLen = 4;
  OrmandLogCapture log;
  EXPECT_EQ(gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), 6);
  EXPECT_TRUE(log.contains("Error enqueuing subgraph, error code: 6"));
  // Node 30 is queued first, then node 20, whose intermediate input is made
  // too short: node 30 stood queued when node 20 failed.
  CFG::Node* n20 = p->cfg_root()->next;
  ASSERT_EQ(n20->id, 20u);
  n20->input_tdefs[0].dataLen = 4;
  out = io.outputs();
  log.clear();
  EXPECT_EQ(gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), 6);
  EXPECT_TRUE(log.contains("Error enqueuing subgraph, error code: 6"));
  n20->input_tdefs[0].dataLen = 4 * kElems;
  trisk::GraphRef root = trisk::api::hold_graph(p->cfg_root()->subgraph, 0);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->subgraph_stack.empty()) << "node 30, queued before the failure, was dropped";
  out = io.outputs();
  ASSERT_EQ(gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), 0);
  EXPECT_TRUE(io.right());
  EXPECT_EQ(gpe_delete(env, h), 0);
}

TEST_F(Program, MapEntriesPastTheCallersCountsArePassedOver) {
  // Two output records for three program outputs: node 30's second output
  // keeps its loaded record (no buffer) and is refused; nothing past the two
  // records is read or written (the sanitizer build checks).
  ChainBuffers io(kElems);
  auto in = io.inputs();
  auto all = io.outputs();
  std::vector<ormand_nn_tensordef> two(all.begin(), all.begin() + 2);
  GPEProgram* p = loaded();
  ASSERT_NE(p, nullptr);
  EXPECT_NE(gpe_execute_novalidate(env, handle_of(p), in.data(), 2, two.data(), 2), 0);
  EXPECT_EQ(gpe_delete(env, handle_of(p)), 0);
  p = loaded();
  EXPECT_NE(gpe_execute_novalidate(env, handle_of(p), nullptr, 5, nullptr, 5), 0) << "null arrays give no records";
  EXPECT_EQ(gpe_delete(env, handle_of(p)), 0);
}

// A program input or output whose user index is past the caller's records
// kept its loaded record, whose data word the blob chooses: the subgraph read
// or wrote there. The execution is refused before anything is bound or run:
// the decoy the data words name and the caller's outputs stay as they were,
// and the next sound execution runs.
TEST_F(Program, AUserIndexPastTheCallersRecordsIsRefusedBeforeAnythingMoves) {
  struct Case {
    char const* name;
    size_t igt;  // the record made to name a missing user
    uint32_t user;
  } const cases[] = {
      {"program input 2 of 2", 1, 2},
      {"program output 3 of 3", 7, 3},
      {"an output read back by a later node", 4, 3},
      {"index 2^31", 6, 0x80000000u},
  };
  std::vector<float> decoy(kElems + 16, -7.0f);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    zp_test::GpeBlobSpec spec = chain.spec;
    spec.sections[1].igts[c.igt].user_index = c.user;
    spec.sections[1].igts[c.igt].data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(decoy.data()));
    OrmandNNGraph* h = nullptr;
    ASSERT_EQ(load(zp_test::write_gpe_blob(spec), &h), 0);
    ChainBuffers io(kElems);
    auto in = io.inputs();
    auto out = io.outputs();
    OrmandLogCapture log;
    EXPECT_EQ(gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), -1);
    EXPECT_TRUE(log.contains("execute_cfg: node "));
    EXPECT_TRUE(std::all_of(decoy.begin(), decoy.end(), [](float v) { return v == -7.0f; }));
    for (auto const* o : {&io.o0, &io.o1, &io.o2})
      EXPECT_TRUE(std::all_of(o->begin(), o->end(), [](float v) { return v == -3.0f; })) << "an output was written";
    EXPECT_EQ(gpe_delete(env, h), 0);
  }
  GPEProgram* p = loaded();
  ASSERT_NE(p, nullptr);
  ChainBuffers io(kElems);
  auto in = io.inputs();
  auto out = io.outputs();
  ASSERT_EQ(gpe_execute_novalidate(env, handle_of(p), in.data(), 2, out.data(), 3), 0);
  EXPECT_TRUE(io.right());
  EXPECT_EQ(gpe_delete(env, handle_of(p)), 0);
}

// The load keeps every intermediate record inside the buffer; should one
// still lie across its end (as a reader fault would leave it), the run's DMA
// rings, handed the buffer and the caller's records, refuse the copy into it
// before it moves: nothing past the buffer is written, the run fails, and
// the next sound run is right.
TEST_F(Program, ACopyRunningPastTheIntermediateBufferIsRefused) {
  GPEProgram* p = loaded();
  ASSERT_NE(p, nullptr);
  OrmandNNGraph* h = handle_of(p);
  ormand_nn_tensordef& i0 = p->cfg_root()->output_tdefs[0];
  ASSERT_EQ(i0.data, intermediate.data());
  ASSERT_EQ(i0.dataLen, chain.tensor_bytes);
  for (uint32_t back : {8u, 4u, chain.tensor_bytes - 1}) {
    SCOPED_TRACE(back);
    std::fill(intermediate.begin(), intermediate.end(), uint8_t{0x5C});
    i0.data = intermediate.data() + chain.buffer_bytes - back;
    ChainBuffers io(kElems);
    auto in = io.inputs();
    auto out = io.outputs();
    zp_test::LogCapture log;
    EXPECT_NE(gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), 0);
    EXPECT_TRUE(log.contains("out of the buffers it was given: refused"));
    EXPECT_TRUE(std::all_of(intermediate.begin() + chain.buffer_bytes, intermediate.end(),
                            [](uint8_t v) { return v == 0x5C; }))
        << "written past the intermediate buffer";
  }
  i0.data = intermediate.data();
  for (float seed : {1.0f, 3.5f}) {
    ChainBuffers io(kElems, seed);
    auto in = io.inputs();
    auto out = io.outputs();
    zp_test::LogCapture log;
    ASSERT_EQ(gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), 0);
    EXPECT_TRUE(io.right());
    EXPECT_FALSE(log.contains("refused"));
  }
  // The rings hold nothing of the runs after them: a copy past the buffer
  // goes as it always went outside a run.
  Graph* root = dynamic_cast<Graph*>(p->cfg_root()->subgraph);
  ASSERT_NE(root, nullptr);
  root->dma_manager.reset();
  std::vector<uint8_t> src(chain.buffer_bytes + 8, 1);
  EXPECT_EQ(root->dma_manager.wait_for(root->dma_manager.enqueue_memcpy(intermediate.data(), src.data(),
                                                                          chain.buffer_bytes + 8, 0)),
            0);
  EXPECT_EQ(gpe_delete(env, h), 0);
}

TEST_F(Program, ARereadDeletesTheOldSubgraphs) {
  const size_t before = trisk::graph_registry_size();
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain.blob, &h, {}, 7), 0);
  OrmandNNGraph* again = nullptr;
  ASSERT_EQ(load(chain.blob, &again, {}, 7), 0);
  EXPECT_EQ(again, h) << "the same program";
  EXPECT_EQ(trisk::graph_registry_size(), before + 3) << "the first reading's subgraphs are gone";
  EXPECT_EQ(gpe_delete(env, h), 0);
  EXPECT_EQ(trisk::graph_registry_size(), before);
}

TEST_F(Program, TolmTypeAgreement) {
  GPEProgram* p = loaded();
  ASSERT_NE(p, nullptr);
  const std::vector<OrmandNNGraph*> subs = p->subgraph_handles();
  auto value = [&](OrmandNNGraph* g) {
    char t[4] = {};
    EXPECT_EQ(ormand_nn_get_option(env, g, "tolm_type", t, 4), 0);
    return std::string(t);
  };
  {
    OrmandLogCapture log;
    agree_on_tolm_type(*p, env);
    EXPECT_FALSE(log.contains("Propagating")) << "none runs in the background: nothing is set";
  }
  ASSERT_EQ(ormand_nn_set_option(env, subs[1], "tolm_type", "bg"), 0);
  OrmandLogCapture log;
  agree_on_tolm_type(*p, env);
  for (OrmandNNGraph* g : subs) EXPECT_EQ(value(g), "bg");
  EXPECT_EQ(log.count("Propagating tolm_type=bg to graph "), 2u);
  ASSERT_EQ(gpe_delete(env, handle_of(p)), 0);
}

// The loader's calls, observed on their way to the graph interface.
struct LoadCall {
  uint32_t length;
  uintptr_t at;
  std::vector<ormand_nn_tagged_arg> args;
};
std::vector<LoadCall> g_calls;
int recording_loader(uint64_t env, OrmandNNGraph** out, uint32_t id, const void* buffer, uint32_t length,
                     const optionpair* options, uint32_t n_options, const ormand_nn_tagged_arg* args, int32_t n_args) {
  g_calls.push_back({length, reinterpret_cast<uintptr_t>(buffer),
                     std::vector<ormand_nn_tagged_arg>(args, args + std::max<int32_t>(n_args, 0))});
  return ormand_nn_deserialize_graph(env, out, id, buffer, length, options, n_options, args, n_args);
}

TEST_F(Program, WholePicklesGoInChainOrderTheLaterOnesWithTheRootGraph) {
  GPEProgram scratch(1);
  GpeDeserializer r(chain.blob.data(), chain.blob.data() + chain.blob.size());
  ASSERT_EQ(r.deserialize(scratch), 0);
  g_calls.clear();
  ASSERT_EQ(deserialize_graphs(scratch, env, chain.blob.data(), chain.blob.size(), nullptr, 0, nullptr, 0,
                               scratch.cfg_root()->pickle_offset, &recording_loader),
            0);
  ASSERT_EQ(g_calls.size(), 3u);
  const std::vector<CFG::Node*> nodes = chain_of(scratch);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g_calls[i].at, reinterpret_cast<uintptr_t>(chain.blob.data() + nodes[i]->pickle_offset));
    EXPECT_EQ(g_calls[i].length, nodes[i]->pickle_length);
    ASSERT_EQ(g_calls[i].args.size(), i == 0 ? 0u : 1u);
    if (i == 0) continue;
    EXPECT_EQ(g_calls[i].args[0].tag, uint32_t{ORMAND_NN_ARG_TAG_ROOT_GRAPH});
    EXPECT_EQ(g_calls[i].args[0].iov.address, reinterpret_cast<uintptr_t>(scratch.cfg_root()->subgraph));
    EXPECT_EQ(g_calls[i].args[0].iov.length, 4u);
  }
  for (CFG::Node* n : nodes) EXPECT_EQ(ormand_nn_delete(env, n->subgraph), 0);
}

}  // namespace
}  // namespace program_test
}  // namespace gpe_test

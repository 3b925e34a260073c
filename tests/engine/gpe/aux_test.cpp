// Auxiliary graphs: preparation from aux apirec files, the blob, the virtual
// program read back from it, its one execution and its deletion. The calls
// this runtime does not configure (the API reader, serialization) are stood
// in for; the graphs themselves are real.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/gpe/gpe_aux.h"
#include "engine/graph/graph_registry.h"
#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/sample_graph.h"

namespace gpe_test {
namespace aux_test {
namespace {

using namespace trisk::gpe;
using zp_test::OrmandLogCapture;

struct AuxRecorder {
  std::vector<uint8_t> blob;  // the graph every init_apirec makes
  std::vector<std::vector<std::string>> options;
  int prepare_result = 0;
  uint32_t pickle_bytes = 100;
  std::vector<uint32_t> deserialized_lengths;
  // The records are shallow copies whose data pointers lead into the caller's buffers, so the
  // input bytes are kept separately in chunk.
  struct Run {
    ormand_nn_tensordef in, out;
    std::vector<uint8_t> chunk;
  };
  std::vector<Run> runs;
  int exec_result = 0;  // what every run answers
} g_aux;

// Stands in for the API reader: it ignores the record it is given and loads the sample blob
// instead. Names and values are built from their explicit lengths, so they need no terminator.
int aux_init(uint64_t env, OrmandNNGraph** out, uint32_t, const uint8_t*, uint64_t, const optionpair* o, uint32_t n) {
  std::vector<std::string> list;
  for (uint32_t i = 0; i < n; ++i)
    list.push_back(std::string(o[i].name, o[i].name_len) + "=" + std::string(o[i].value, o[i].value_len));
  g_aux.options.push_back(list);
  return ormand_nn_deserialize_graph(env, out, 0, g_aux.blob.data(), static_cast<uint32_t>(g_aux.blob.size()), nullptr,
                                     0, nullptr, 0);
}
int aux_prepare(uint64_t, OrmandNNGraph*) { return g_aux.prepare_result; }
// A null buffer is a size query. The fill is cut to the buffer size, so a short buffer is not
// overrun, yet the full size is reported and 0 returned in that case too.
int aux_serialize(uint64_t, OrmandNNGraph* g, void* buffer, uint32_t size, uint64_t* out) {
  if (!g) return -1;
  if (buffer) std::memset(buffer, 0xAB, std::min(size, g_aux.pickle_bytes));
  *out = g_aux.pickle_bytes;
  return 0;
}
int aux_deserialize(uint64_t env, OrmandNNGraph** out, const void* buffer, uint32_t length) {
  // Recorded before the real call, so that an attempt that fails is seen as well.
  g_aux.deserialized_lengths.push_back(length);
  return ormand_nn_deserialize_graph(env, out, 0, buffer, length, nullptr, 0, nullptr, 0);
}
// The run is recorded before the output is filled, so the fill byte tells the runs apart: 0x41 for
// the first, 0x42 for the second. A run that is set to fail is recorded and writes its output too.
int aux_execute(uint64_t, OrmandNNGraph*, const ormand_nn_tensordef* in, uint32_t, ormand_nn_tensordef* out, uint32_t) {
  const auto* c = static_cast<const uint8_t*>(in->data);
  g_aux.runs.push_back({*in, *out, std::vector<uint8_t>(c, c + in->dataLen)});
  std::memset(out->data, 0x40 + static_cast<int>(g_aux.runs.size()), out->dataLen);
  return g_aux.exec_result;
}

// Retention mode and deletion are the real functions, so the graphs are truly registered and
// removed.
const AuxCalls kCalls{&aux_init,    &aux_prepare,     &aux_serialize, &aux_deserialize, &ormand_nn_set_retention_mode,
                      &aux_execute, &ormand_nn_delete};

class Aux : public GpeTest {
 protected:
  void SetUp() override {
    // g_aux is global, so without this reset the runs, options and forced results of one test
    // would reach the next.
    g_aux = AuxRecorder{};
    zp_test::SampleGraph s;
    s.dims = {2, 3, 5};
    g_aux.blob = zp_test::write_sample_graph(s);
    // The process id keeps test processes that run side by side from sharing files.
    base = testing::TempDir() + "/aux_" + std::to_string(getpid());
  }
  void TearDown() override {
    // Unlinking a file that is already gone just fails, so tests need not track which ones were
    // consumed.
    for (uint32_t id : {10, 20, 30}) unlink(path(id).c_str());
  }
  std::string path(uint32_t id) const { return base + "_subgraph_" + std::to_string(id); }
  void write(uint32_t id) { std::ofstream(path(id), std::ios::binary) << "aux record"; }
  bool exists(uint32_t id) const { return access(path(id).c_str(), F_OK) == 0; }
  // Counts live graphs by probing the ids 1 to 4095. Tests compare two counts, since the absolute
  // number includes the graphs of the loaded program.
  size_t graphs() const {
    size_t n = 0;
    for (unsigned id = 1; id < 4096; ++id) n += trisk::graph_registry_find_graph(id) != nullptr;
    return n;
  }
  // Returns a newly loaded graph that the caller must delete or hand to a program whose run or
  // deletion consumes it. A failed load is reported and gives null.
  OrmandNNGraph* graph() {
    OrmandNNGraph* g = nullptr;
    EXPECT_EQ(ormand_nn_deserialize_graph(env, &g, 0, g_aux.blob.data(), static_cast<uint32_t>(g_aux.blob.size()),
                                          nullptr, 0, nullptr, 0),
              0);
    return g;
  }
  // Gives both views of the loaded chain, the handle for the interface and the program behind it.
  // The test has to end it with gpe_delete.
  OrmandNNGraph* load_chain(GPEProgram*& p) {
    chain = zp_test::gpe_chain_sample();
    OrmandNNGraph* h = nullptr;
    EXPECT_EQ(load(chain.blob, &h), 0);
    p = as_program(h);
    return h;
  }
  zp_test::GpeChainSample chain;
  std::string base;
};

TEST_F(Aux, PrepareBuildsOneGraphPerNodeWithASubgraph) {
  GPEProgram* p = nullptr;
  OrmandNNGraph* h = load_chain(p);
  OrmandNNGraph* middle = p->nodes[1]->subgraph;
  // A node without a subgraph is skipped, so files 10 and 30 are enough and two handles are
  // expected. The pointer is put back before gpe_delete, since nothing else in the program would
  // still lead to that graph.
  p->nodes[1]->subgraph = nullptr;
  // The ids are read as hex: 1a becomes 26, and -1 becomes 0xFFFFFFFF.
  p->const_tracking_configs[30] = "1a, -1";
  write(10);
  write(30);
  // A junk value, so that the check for null proves the call has written to it.
  OrmandNNGraph* out = reinterpret_cast<OrmandNNGraph*>(0x1234);
  ASSERT_EQ(prepare_aux_graphs(env, h, base.c_str(), 4096, &out, kCalls), 0);
  EXPECT_EQ(out, nullptr) << "set to 0, written only for a graph handle";
  ASSERT_EQ(p->aux_handles.size(), 2u);
  EXPECT_NE(p->aux_handles[0], nullptr);
  EXPECT_NE(p->aux_handles[1], nullptr);
  EXPECT_EQ(p->aux_tensor_ids[1], (std::vector<uint32_t>{0x1a, 0xFFFFFFFFu}));
  EXPECT_TRUE(p->aux_tensor_ids[0].empty());
  EXPECT_FALSE(exists(10));
  EXPECT_FALSE(exists(30));
  ASSERT_EQ(g_aux.options.size(), 2u);
  EXPECT_EQ(g_aux.options[0], (std::vector<std::string>{"prepare_aux_graph=1", "vtcm_size=4096", "O=3"}));

  // A second preparation deletes the graphs of the first.
  const size_t before = graphs();
  // A successful preparation removes its files, so they have to be written again before each new
  // one.
  write(10);
  write(30);
  ASSERT_EQ(prepare_aux_graphs(env, h, base.c_str(), 1, &out, kCalls), 0);
  EXPECT_EQ(graphs(), before);

  // A missing file deletes what was made and empties the list.
  write(10);
  OrmandLogCapture log;
  EXPECT_EQ(prepare_aux_graphs(env, h, base.c_str(), 1, &out, kCalls), -1);
  EXPECT_TRUE(log.contains("gpe_prepare_aux_graphs: file not found " + path(30)));
  EXPECT_TRUE(p->aux_handles.empty());
  // File 30 is missing, so the graphs of the previous preparation and the one just made for node
  // 10 are all gone: two fewer than before.
  EXPECT_EQ(graphs(), before - 2);

  write(10);
  // The code of a failed prepare step is passed on unchanged. The graph count stays at before - 2,
  // so the graph made for node 10 does not leak.
  g_aux.prepare_result = 7;
  EXPECT_EQ(prepare_aux_graphs(env, h, base.c_str(), 1, &out, kCalls), 7);
  EXPECT_TRUE(log.contains("gpe_prepare_aux_graphs: ormand_nn_prepare failed for node_id=10 ret=7"));
  EXPECT_EQ(graphs(), before - 2);

  p->nodes[1]->subgraph = middle;
  EXPECT_EQ(gpe_delete(env, h), 0);
}

TEST_F(Aux, TheGraphInterfaceRefusesTheApiReader) {
  GPEProgram* p = nullptr;
  OrmandNNGraph* h = load_chain(p);
  // All three nodes still have their subgraphs here, so each gets a file and a missing file cannot
  // be what causes the refusal.
  for (uint32_t id : {10, 20, 30}) write(id);
  OrmandNNGraph* out = nullptr;
  EXPECT_EQ(gpe_prepare_aux_graphs(env, h, base.c_str(), 1, &out), -1);
  EXPECT_TRUE(p->aux_handles.empty());
  EXPECT_TRUE(exists(10)) << "the file stays when no graph was made";
  uint64_t size = 0;
  EXPECT_EQ(gpe_serialize_aux_to_mem(env, h, nullptr, nullptr, 0, &size), -1) << "serialization is refused";
  EXPECT_EQ(gpe_delete(env, h), 0);
}

TEST_F(Aux, AGraphHandleMakesOneGraphFromTheBasePath) {
  // Without a program handle the base path is itself the file name, with no _subgraph_ suffix, and
  // the graph comes back through out.
  std::ofstream(base, std::ios::binary) << "one";
  OrmandNNGraph* out = nullptr;
  ASSERT_EQ(prepare_aux_graphs(env, nullptr, base.c_str(), 2, &out, kCalls), 0);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(access(base.c_str(), F_OK), 0) << "the file is not removed";
  EXPECT_EQ(delete_aux_graphs(env, nullptr, out, kCalls), 0);
  unlink(base.c_str());
  OrmandLogCapture log;
  EXPECT_EQ(prepare_aux_graphs(env, nullptr, base.c_str(), 2, &out, kCalls), -1);
  EXPECT_TRUE(log.contains("gpe_prepare_aux_graphs: file not found " + base));
}

TEST_F(Aux, TheBlobOfOneNodeAndOfAProgramWithoutARoot) {
  GPEProgram* p = GpeRegistry::instance().create_program(0);
  p->nodes.push_back(std::make_unique<CFG::BasicNode>(7, kUnlinkedNextId));
  OrmandNNGraph* sub = graph();
  p->nodes[0]->subgraph = sub;
  p->aux_handles = {graph()};
  p->aux_tensor_ids = {{0x11, 0x22}};
  uint64_t size = 0;
  ASSERT_EQ(serialize_aux_to_mem(env, handle_of(p), nullptr, nullptr, 0, &size, kCalls), 0);
  // The blob is 8 bytes of tag and count, then for the node 4 for its id, 4 for the number of
  // tensor ids, 8 for the two ids, 8 for the length and 100 for the graph: 132.
  EXPECT_EQ(size, 132u);
  std::vector<uint8_t> buf(140, 0xEE);
  ASSERT_EQ(serialize_aux_to_mem(env, handle_of(p), nullptr, buf.data(), 132, &size, kCalls), 0);
  EXPECT_EQ(size, 132u);
  const uint32_t head[6] = {0x47504550u, 1, 7, 2, 0x11, 0x22};
  EXPECT_EQ(std::memcmp(buf.data(), head, sizeof head), 0);
  // The length sits right behind the six head words, at byte 24, and the graph fills bytes 32 to
  // 131. Byte 132 shows that nothing is written past the end.
  uint64_t len;
  std::memcpy(&len, &buf[24], 8);
  EXPECT_EQ(len, 100u);
  EXPECT_EQ(buf[32], 0xAB);
  EXPECT_EQ(buf[131], 0xAB);
  EXPECT_EQ(buf[132], 0xEE);

  // Every part is checked against the buffer size.
  for (uint64_t short_size : {0ull, 7ull, 20ull, 31ull, 131ull}) {
    std::vector<uint8_t> b(140, 0xEE);
    OrmandLogCapture log;
    // The sizes cut the blob at different parts: 0 and 7 in the header, 20 in the tensor ids, 31
    // in the last byte of the length and 131 in the last byte of the graph. A size of 0 with a
    // real buffer is an error, not a size query.
    EXPECT_EQ(serialize_aux_to_mem(env, handle_of(p), nullptr, b.data(), short_size, &size, kCalls), -1) << short_size;
    EXPECT_TRUE(log.contains("gpe_serialize_aux_to_mem: buffer too small at node")) << short_size;
    for (size_t i = short_size; i < b.size(); ++i) ASSERT_EQ(b[i], 0xEE) << short_size << " at " << i;
  }
  // The graphs are reached through p, so they are deleted before the program is dropped from the
  // registry.
  ormand_nn_delete(env, p->aux_handles[0]);
  ormand_nn_delete(env, sub);
  GpeRegistry::instance().delete_program(p->id);

  GPEProgram* bare = GpeRegistry::instance().create_program(0);
  size = 0;
  ASSERT_EQ(serialize_aux_to_mem(env, handle_of(bare), nullptr, nullptr, 0, &size, kCalls), 0);
  EXPECT_EQ(size, 8u);
  uint8_t eight[12];
  std::memset(eight, 0xEE, sizeof eight);
  ASSERT_EQ(serialize_aux_to_mem(env, handle_of(bare), nullptr, eight, 8, &size, kCalls), 0);
  // A program without nodes still gives a valid blob, the tag and a count of 0.
  const uint32_t want[2] = {0x47504550u, 0};
  EXPECT_EQ(std::memcmp(eight, want, 8), 0);
  EXPECT_EQ(eight[8], 0xEE);
  GpeRegistry::instance().delete_program(bare->id);
}

// Builds a blob by hand, with node ids counted up from 1. The count is a separate argument, so
// that a test can announce more entries than it supplies.
std::vector<uint8_t> aux_blob(std::vector<std::pair<std::vector<uint32_t>, std::vector<uint8_t>>> const& entries,
                              uint32_t count) {
  std::vector<uint8_t> b(8);
  const uint32_t tag = 0x47504550u;
  std::memcpy(b.data(), &tag, 4);
  std::memcpy(b.data() + 4, &count, 4);
  uint32_t node = 1;
  for (auto const& [ids, pickle] : entries) {
    const uint32_t n = static_cast<uint32_t>(ids.size());
    const uint64_t len = pickle.size();
    // Appends raw bytes in the machine's own byte order and without padding, so the 8-byte length
    // need not be aligned.
    auto put = [&](const void* p, size_t k) {
      b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + k);
    };
    put(&node, 4);
    put(&n, 4);
    put(ids.data(), 4 * ids.size());
    put(&len, 8);
    put(pickle.data(), pickle.size());
    ++node;
  }
  return b;
}

TEST_F(Aux, DeserializeMakesAVirtualProgramOrFallsBack) {
  const std::vector<uint8_t> blob = aux_blob({{{5, 6}, g_aux.blob}, {{}, g_aux.blob}}, 2);
  OrmandNNGraph* v = nullptr;
  ASSERT_EQ(aux_graph_deserialize(env, blob.data(), blob.size(), &v, kCalls), 0);
  GPEProgram* p = program_of(v);
  ASSERT_NE(p, nullptr);
  // Having no control flow root is what makes the program virtual and lets an execution consume
  // it.
  EXPECT_EQ(p->cfg_root(), nullptr);
  ASSERT_EQ(p->aux_handles.size(), 2u);
  EXPECT_TRUE(dynamic_cast<Graph*>(p->aux_handles[1])->in_retention_mode() == false);
  EXPECT_EQ(p->aux_tensor_ids[0], (std::vector<uint32_t>{5, 6}));
  // The id is copied first, because p must not be read once the program has been discarded.
  const uint32_t id = p->id;
  EXPECT_EQ(delete_aux_graphs(env, nullptr, v, kCalls), 0) << "a virtual program not executed is discarded";
  EXPECT_EQ(GpeRegistry::instance().find(id), nullptr);

  // The count says 2 but one entry is there: the whole buffer is one graph.
  const std::vector<uint8_t> short_blob = aux_blob({{{}, g_aux.blob}}, 2);
  // Cleared because the first blob has already recorded two lengths. The single length expected
  // below shows that the one complete entry was not loaded by itself before the fallback.
  g_aux.deserialized_lengths.clear();
  EXPECT_NE(aux_graph_deserialize(env, short_blob.data(), short_blob.size(), &v, kCalls), 0);
  EXPECT_EQ(g_aux.deserialized_lengths, std::vector<uint32_t>{static_cast<uint32_t>(short_blob.size())});
  EXPECT_EQ(v, nullptr);

  const std::vector<uint8_t> empty = aux_blob({}, 0);
  ASSERT_EQ(aux_graph_deserialize(env, empty.data(), empty.size(), &v, kCalls), 0);
  GPEProgram* e = program_of(v);
  ASSERT_NE(e, nullptr);
  const std::vector<uint64_t> sizes;
  const uint32_t eid = e->id;
  // No slots means no work, but the size list is still passed, since a program is refused without
  // one.
  EXPECT_EQ(aux_graph_execute(env, v, nullptr, 0, nullptr, 0, &sizes, kCalls), 0);
  EXPECT_EQ(GpeRegistry::instance().find(eid), nullptr) << "executing removes it";

  OrmandLogCapture log;
  // Only the stated size is 2^32; the buffer is the small sample blob. The call must therefore
  // refuse before it reads by that size.
  EXPECT_EQ(aux_graph_deserialize(env, g_aux.blob.data(), 0x100000000ull, &v, kCalls), -1);
  EXPECT_TRUE(log.contains("gpe_aux_graph_deserialize: aux_buffer_size 4294967296 exceeds uint32_t max"));
}

TEST_F(Aux, ExecutionWritesEachRegionAndSkipsTheEmptySlots) {
  GPEProgram* p = GpeRegistry::instance().create_program(0);
  p->aux_handles = {graph(), nullptr, graph()};
  const size_t before = graphs();
  std::vector<uint8_t> input;
  for (uint64_t len : {3ull, 5ull}) {
    // Each input chunk is an 8-byte length followed by that many bytes: 0x30 to 0x32 for the chunk
    // of 3 and 0x50 to 0x54 for the chunk of 5. The empty slot has no chunk.
    input.insert(input.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 8);
    for (uint64_t i = 0; i < len; ++i) input.push_back(static_cast<uint8_t>(0x10 * len + i));
  }
  std::vector<uint8_t> output(32, 0xEE);
  // Sizes are listed for every slot, the empty one included: 8 + 4 + 16 = 28. The skipped region
  // still moves the output on by 4, so the second graph writes bytes 12 to 27.
  const std::vector<uint64_t> sizes = {8, 4, 16};
  const uint32_t id = p->id;
  ASSERT_EQ(aux_graph_execute(env, handle_of(p), input.data(), input.size(), output.data(), 28, &sizes, kCalls), 0);
  for (size_t i = 0; i < 32; ++i) {
    // 0x41 and 0x42 are the fill bytes of the first and second run. Bytes 8 to 11 and those from
    // 28 on keep their 0xEE.
    const uint8_t want = i < 8 ? 0x41 : i < 12 ? 0xEE : i < 28 ? 0x42 : 0xEE;
    EXPECT_EQ(output[i], want) << i;
  }
  ASSERT_EQ(g_aux.runs.size(), 2u);
  EXPECT_EQ(g_aux.runs[0].chunk, (std::vector<uint8_t>{0x30, 0x31, 0x32}));
  EXPECT_EQ(g_aux.runs[1].in.dims[3], 5u);
  EXPECT_EQ(g_aux.runs[1].in.data_type, 1u);
  EXPECT_EQ(g_aux.runs[1].out.dims[3], 4u) << "16 bytes as 4 words";
  EXPECT_EQ(g_aux.runs[1].out.rank, 4u);
  EXPECT_EQ(g_aux.runs[1].out.data_type, 5u);
  EXPECT_EQ(graphs(), before - 2) << "each graph is deleted after it ran";
  EXPECT_EQ(GpeRegistry::instance().find(id), nullptr);
}

TEST_F(Aux, AnExecutedRegionPastTheOutputFailsBeforeItRuns) {
  GPEProgram* p = GpeRegistry::instance().create_program(0);
  p->aux_handles = {graph(), graph()};
  const size_t before = graphs();
  // Sixteen zero bytes read as two chunks of length 0, so the input is valid and the output alone
  // can fail.
  std::vector<uint8_t> input(16, 0);
  const std::vector<uint64_t> sizes = {8, 16};
  std::vector<uint8_t> output(24, 0xEE);
  OrmandLogCapture log;
  const uint32_t id = p->id;
  // The first region takes 8 of the stated 20 bytes and leaves 12, too few for the 16 of the
  // second. The vector really holds 24, so a stray write would land in memory the test can
  // inspect.
  EXPECT_EQ(aux_graph_execute(env, handle_of(p), input.data(), input.size(), output.data(), 20, &sizes, kCalls), -1);
  EXPECT_TRUE(log.contains("gpe_aux_graph_execute: output buffer overrun for subgraph 1 (need 16, 12 remaining)"));
  EXPECT_EQ(g_aux.runs.size(), 1u);
  EXPECT_EQ(output[8], 0xEE);
  EXPECT_EQ(graphs(), before - 2) << "the graph that did not run is deleted too";
  EXPECT_EQ(GpeRegistry::instance().find(id), nullptr);

  GPEProgram* q = GpeRegistry::instance().create_program(0);
  q->aux_handles = {graph()};
  const uint32_t qid = q->id;
  // Without a size list the regions cannot be laid out. The program and its graph are consumed by
  // this refusal too.
  EXPECT_EQ(aux_graph_execute(env, handle_of(q), input.data(), input.size(), output.data(), 20, nullptr, kCalls), -1);
  EXPECT_TRUE(log.contains("gpe_aux_graph_execute: constpool_sizes is required for GPE execute"));
  EXPECT_EQ(GpeRegistry::instance().find(qid), nullptr);
  EXPECT_EQ(graphs(), before - 2);
}

// Every refusal of a program's run, slots [graph, none, graph]: its line and
// code, how many graphs ran, and that the graphs which did not run are deleted
// and the program is gone whatever the path.
TEST_F(Aux, EveryRefusedRunConsumesTheProgram) {
  // The announced length and the number of bytes appended are separate, so that a chunk can claim
  // more than it holds.
  auto chunk = [](std::vector<uint8_t>& in, uint64_t len, size_t bytes) {
    in.insert(in.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 8);
    in.insert(in.end(), bytes, 0x5A);
  };
  std::vector<uint8_t> two;  // chunks of 3 and 5 bytes
  chunk(two, 3, 3);
  chunk(two, 5, 5);
  std::vector<uint8_t> one;
  chunk(one, 3, 3);
  std::vector<uint8_t> long_chunk;
  chunk(long_chunk, 100, 3);
  // The first chunk is good, so the first graph runs before the second claims 6 bytes with 5 left.
  std::vector<uint8_t> second_long = one;
  chunk(second_long, 6, 5);
  std::vector<uint8_t> empty_chunk;
  chunk(empty_chunk, 0, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    bool with_output;
    uint64_t output_size;
    std::vector<uint64_t> sizes;
    int exec_result;
    int rc;
    // Null where no log line is expected, as when the graph's own code is returned or the run
    // succeeds.
    const char* line;
    size_t runs;
  };
  // The number of runs tells where each case stops. A skipped region of 40 after the first 8 of 28
  // leaves 20 and fails after one run. The 2^32 case uses an empty chunk, so the input is accepted
  // and the size check is reached. A size list shorter than the slots is no error, and both graphs
  // run.
  const std::vector<Case> cases = {
      {"null output with a size", two, false, 8, {8, 4, 16}, 0, -1,
       "gpe_aux_graph_execute: GPE path requires non-null output_buffer when output_buffer_size=8 > 0", 0},
      {"seven input bytes", std::vector<uint8_t>(7, 0), true, 28, {8, 4, 16}, 0, -1,
       "gpe_aux_graph_execute: input buffer underrun for subgraph 0", 0},
      {"a chunk past the input", long_chunk, true, 28, {8, 4, 16}, 0, -1,
       "gpe_aux_graph_execute: input_size 100 overruns buffer for subgraph 0", 0},
      {"an output size of 2^32", empty_chunk, true, 28, {uint64_t{1} << 32, 4, 16}, 0, -1,
       "gpe_aux_graph_execute: subgraph 0 sizes exceed uint32_t max (input=0 output=4294967296)", 0},
      {"a skipped region past the output", two, true, 28, {8, 40, 16}, 0, -1,
       "gpe_aux_graph_execute: output buffer overrun skipping subgraph 1 (need 40, 20 remaining)", 1},
      {"no second chunk", one, true, 28, {8, 4, 16}, 0, -1,
       "gpe_aux_graph_execute: input buffer underrun for subgraph 2", 1},
      {"a second chunk past the input", second_long, true, 28, {8, 4, 16}, 0, -1,
       "gpe_aux_graph_execute: input_size 6 overruns buffer for subgraph 2", 1},
      {"the first run fails", two, true, 28, {8, 4, 16}, 9, 9, nullptr, 1},
      {"sizes shorter than the slots", two, true, 28, {8}, 0, 0, nullptr, 2},
  };
  for (Case const& c : cases) {
    g_aux.runs.clear();
    g_aux.exec_result = c.exec_result;
    // Each case needs a new program, because the run before it has consumed the last one, even
    // when it failed.
    GPEProgram* p = GpeRegistry::instance().create_program(0);
    p->aux_handles = {graph(), nullptr, graph()};
    const uint32_t id = p->id;
    // Taken after the program's two graphs were made, so before - 2 means that both are gone,
    // whether they ran or not.
    const size_t before = graphs();
    std::vector<uint8_t> output(32, 0xEE);
    OrmandLogCapture log;
    EXPECT_EQ(aux_graph_execute(env, handle_of(p), c.input.data(), c.input.size(), c.with_output ? output.data() : nullptr,
                                c.output_size, &c.sizes, kCalls),
              c.rc)
        << c.name;
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
    EXPECT_EQ(g_aux.runs.size(), c.runs) << c.name;
    EXPECT_EQ(graphs(), before - 2) << c.name << ": every graph is gone";
    EXPECT_EQ(GpeRegistry::instance().find(id), nullptr) << c.name;
    for (size_t i = 28; i < 32; ++i) EXPECT_EQ(output[i], 0xEE) << c.name << ": nothing past the output";
  }
  g_aux.exec_result = 0;
  // Without an output buffer a skipped region moves the cursor only.
  GPEProgram* p = GpeRegistry::instance().create_program(0);
  p->aux_handles = {nullptr, nullptr};
  const uint32_t id = p->id;
  const std::vector<uint64_t> sizes = {4, 4};
  // Both slots are empty, so no chunk is read and a null input will do. The sizes add up to 8 with
  // an output size of 0, yet nothing is written and the call succeeds.
  EXPECT_EQ(aux_graph_execute(env, handle_of(p), nullptr, 0, nullptr, 0, &sizes, kCalls), 0);
  EXPECT_EQ(GpeRegistry::instance().find(id), nullptr);
}

TEST_F(Aux, AProgramWithAControlFlowGraphIsNotConsumed) {
  GPEProgram* p = nullptr;
  OrmandNNGraph* h = load_chain(p);
  const std::vector<uint64_t> sizes = {4};
  uint8_t out[4];
  EXPECT_EQ(aux_graph_execute(env, h, nullptr, 0, out, 4, &sizes, kCalls), -1);
  // This program has a root, so the refusal leaves it registered, unlike the virtual ones, and the
  // test must still delete it.
  EXPECT_EQ(GpeRegistry::instance().find(p->id), p);
  EXPECT_EQ(gpe_delete(env, h), 0);
}

TEST_F(Aux, GraphHandlesAndDeletion) {
  OrmandNNGraph* g = graph();
  const size_t before = graphs();
  EXPECT_EQ(aux_graph_execute(env, g, nullptr, 0, nullptr, 0, nullptr, kCalls), 0);
  EXPECT_EQ(graphs(), before) << "a null output leaves the graph alive";
  uint8_t in[4] = {1, 2, 3, 4}, out[8];
  // A plain graph handle takes its input as it is, with no length in front, and needs no size
  // list. The 8 output bytes are passed as 2 words.
  EXPECT_EQ(aux_graph_execute(env, g, in, 4, out, 8, nullptr, kCalls), 0);
  EXPECT_EQ(graphs(), before - 1);
  // One recorded run for two calls: the one with a null output did not execute anything.
  ASSERT_EQ(g_aux.runs.size(), 1u);
  EXPECT_EQ(g_aux.runs[0].out.dims[3], 2u);

  EXPECT_EQ(delete_aux_graphs(env, nullptr, nullptr, kCalls), 0);
  EXPECT_EQ(gpe_delete_aux_graphs(env, nullptr, nullptr), 0);
  GPEProgram* p = GpeRegistry::instance().create_program(0);
  p->aux_handles = {graph(), nullptr};
  // The id list is shorter than the handle list and one handle is null; deletion has to cope with
  // both and empty the two lists.
  p->aux_tensor_ids = {{1}};
  EXPECT_EQ(delete_aux_graphs(env, handle_of(p), nullptr, kCalls), 0);
  EXPECT_TRUE(p->aux_handles.empty());
  EXPECT_TRUE(p->aux_tensor_ids.empty());
  EXPECT_EQ(GpeRegistry::instance().find(p->id), p) << "the program stays";
  GpeRegistry::instance().delete_program(p->id);
  // The graph given to the program and the plain graph are both deleted; only the latter was part
  // of before.
  EXPECT_EQ(graphs(), before - 1);
}

}  // namespace
}  // namespace aux_test
}  // namespace gpe_test

// A serialized graph loaded, run and deleted through the library's exported
// symbols only, as the backend's callers do.
#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/api_host/skel_api.h"
#include "tests/support/sample_graph.h"

namespace graph_host_test {
namespace {

using zp_host::HostLog;
using zp_host::SkelApi;

// Runs a small serialized graph with two inputs and two outputs through the exported functions: y
// is expected to be a + b and z to be a * b. The fixture opens an environment, writes the graph
// blob and fills the inputs; each test then loads the graph itself, so that it can also pass bad
// arguments or none at all. Tensor records point straight at the fixture's arrays, which is how
// results come back. TearDown deletes a graph that is still set and then closes the environment it
// belongs to.
constexpr unsigned kElems = 2 * 3 * 5;
constexpr uint32_t kBytes = kElems * 4;

class HostGraph : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api.lib && api.missing.empty()) << dlerror();
    ASSERT_EQ(api.ormand_nn_open("&ormnn_workers=0", &env), 0);
    sample.dims = {2, 3, 5};
    blob = zp_test::write_sample_graph(sample);
    for (unsigned i = 0; i < kElems; ++i) {
      // These values and their sums and products are exact in float, so the tests can compare with
      // ==. For i = 29, a is 21.5, b is 105.125 and the product is 2260.1875.
      a[i] = static_cast<float>(i) - 7.5f;
      b[i] = 0.125f * static_cast<float>(i * i);
    }
  }
  void TearDown() override {
    // A test that deletes the graph itself must set the pointer back to null, or it would be
    // deleted twice.
    if (graph) api.ormand_nn_delete(env, graph);
    api.ormand_nn_close(env);
  }
  // The blob must be written before this call. An empty argument list is passed as a null pointer
  // with a count of 0.
  int load(std::vector<ormand_nn_tagged_arg> const& args = {}) {
    return api.ormand_nn_deserialize_graph(env, &graph, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr,
                                           0, args.empty() ? nullptr : args.data(),
                                           static_cast<int32_t>(args.size()));
  }
  static ormand_nn_tensordef record(void* p, uint32_t len, uint32_t rank) {
    ormand_nn_tensordef t{};
    t.data = p;
    t.dataLen = len;
    t.rank = rank;
    return t;
  }
  // The defaults match the sample graph; tests override the length or the rank to provoke one
  // particular refusal.
  std::vector<ormand_nn_tensordef> inputs(uint32_t len = kBytes, uint32_t rank = 4) {
    return {record(a, len, rank), record(b, len, rank)};
  }
  // Outputs offer their whole capacity, 34 floats or 136 bytes, and rank 0. The run has to fill in
  // the real rank, dimensions and valid length.
  std::vector<ormand_nn_tensordef> outputs() { return {record(y, sizeof y, 0), record(z, sizeof z, 0)}; }

  SkelApi& api = SkelApi::get();
  uint64_t env = 0;
  OrmandNNGraph* graph = nullptr;
  zp_test::SampleGraph sample;
  std::vector<uint8_t> blob;
  // The four extra zeroed floats at the end of y and z make a write past the 30 results visible.
  float a[kElems], b[kElems], y[kElems + 4] = {}, z[kElems + 4] = {};
};

TEST_F(HostGraph, LoadRunReadTheOutputsAndDelete) {
  ASSERT_EQ(load(), 0);
  ASSERT_NE(graph, nullptr);
  auto in = inputs();
  auto out = outputs();
  ASSERT_EQ(api.ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0);
  for (unsigned i = 0; i < kElems; ++i) {
    ASSERT_EQ(y[i], a[i] + b[i]) << i;
    ASSERT_EQ(z[i], a[i] * b[i]) << i;
  }
  EXPECT_EQ(y[kElems], 0.0f) << "nothing written past the output";
  for (auto const& o : out) {
    EXPECT_EQ(o.rank, 4u);
    // The sample's three dimensions come back padded in front to rank 4.
    EXPECT_EQ(std::vector<uint32_t>(o.dims, o.dims + 4), (std::vector<uint32_t>{1, 2, 3, 5}));
    EXPECT_EQ(o.data_valid_len, kBytes);
    EXPECT_EQ(o.data_type, 4u) << "Float32";
  }
  // The id is taken while the graph is alive, so that the lookup after the delete does not need
  // the dead pointer.
  uint32_t id = 0;
  ASSERT_EQ(api.ormand_nn_get_id_from_graph(env, &id, graph), 0);
  EXPECT_EQ(api.ormand_nn_delete(env, graph), 0);
  OrmandNNGraph* again = nullptr;
  EXPECT_EQ(api.ormand_nn_get_graph_from_id(env, &again, id), -1) << "deleted";
  graph = nullptr;
}

TEST_F(HostGraph, ASpanOf4GiBIsRejected) {
  HostLog log;
  // The span is judged by its end: 0xFFFFFF00 + 0x100 is 4294967296, one more than the limit. With
  // a length of 0xFF the end is 0xFFFFFFFF, which still passes.
  std::vector<ormand_nn_tagged_arg> args = {{ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, 0, {0xFFFFFF00, 0x100}}};
  EXPECT_EQ(load(args), -1);
  EXPECT_TRUE(log.contains("c_interface:3107::ERROR:IOVEC_PARAMS_WEIGHTS span is expected to be <= 4294967295\n"));
  args[0].iov.length = 0xFF;
  EXPECT_EQ(load(args), 0) << "a span of 0xFFFFFFFF is accepted";
}

TEST_F(HostGraph, AnInputOneByteShortGivesSix) {
  ASSERT_EQ(load(), 0);
  HostLog log;
  auto in = inputs(kBytes - 1);
  auto out = outputs();
  EXPECT_EQ(api.ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 6);
  EXPECT_EQ(api.ormand_nn_execute_novalidate(env, graph, in.data(), 2, out.data(), 2), 6)
      << "the non-validating form checks lengths too";
  EXPECT_TRUE(log.contains("Expected 120 bytes of data for input 0, but only found 119 bytes"));
  EXPECT_EQ(y[0], 0.0f) << "nothing ran";
}

TEST_F(HostGraph, ARankMismatchGivesMinusOne) {
  ASSERT_EQ(load(), 0);
  HostLog log;
  auto in = inputs(kBytes, 3);
  auto out = outputs();
  EXPECT_EQ(api.ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), -1);
  EXPECT_TRUE(log.contains("c_interface:1007::ERROR:Provided rank of 3 for Input[0] does not match expected rank of 4\n"));
}

TEST_F(HostGraph, ANullGraphIsRefused) {
  HostLog log;
  auto in = inputs();
  auto out = outputs();
  EXPECT_EQ(api.ormand_nn_execute(env, nullptr, in.data(), 2, out.data(), 2), -1);
  EXPECT_TRUE(log.contains("c_interface:1322::ERROR:No graph specified.\n"));
}

TEST_F(HostGraph, TheTaggedFormRunsOnWideRecords) {
  ASSERT_EQ(load(), 0);
  // The wide records hold addresses as integers, so pointers are cast to uintptr_t. Each tagged
  // argument then carries the address of a record array and its count of 2.
  ormand_nn_wide_tensordef in[2] = {}, out[2] = {};
  float* bufs[4] = {a, b, y, z};
  for (int i = 0; i < 2; ++i) {
    in[i].data = reinterpret_cast<uintptr_t>(bufs[i]);
    in[i].dataLen = kBytes;
    in[i].rank = 4;
    out[i].data = reinterpret_cast<uintptr_t>(bufs[2 + i]);
    out[i].dataLen = kBytes;
  }
  ormand_nn_tagged_arg args[2] = {{ORMAND_NN_ARG_TAG_IO_TENSORS_INPUT, 0, {reinterpret_cast<uintptr_t>(in), 2}},
                                  {ORMAND_NN_ARG_TAG_IO_TENSORS_OUTPUT, 0, {reinterpret_cast<uintptr_t>(out), 2}}};
  ASSERT_EQ(api.ormand_nn_execute_graph(env, graph, args, 2), 0);
  for (unsigned i = 0; i < kElems; ++i) ASSERT_EQ(z[i], a[i] * b[i]);
  EXPECT_EQ(out[0].data_valid_len, uint64_t{kBytes});
}

// The validation entry point is exported and answers through the library.
TEST_F(HostGraph, ValidatesASerializedGraphBeforeLoadingIt) {
  // The device, as the backend's eleven-word target: VTCM KiB, architecture,
  // hardware threads, Tolm threads, -, second thread count, cores.
  uint32_t target[11] = {8192, 0, 4, 0, 0, 0, 1};
  EXPECT_EQ(api.ormand_nn_validate_pickle(env, target, blob.data(), static_cast<uint32_t>(blob.size())), 0);
  // Two bytes cannot hold the graph, and the next case damages the first byte of a copy. Both give
  // 1, unlike the -1 of the other calls.
  EXPECT_EQ(api.ormand_nn_validate_pickle(env, target, blob.data(), 2), 1);
  std::vector<uint8_t> bad = blob;
  bad[0] ^= 0xFF;
  EXPECT_EQ(api.ormand_nn_validate_pickle(env, target, bad.data(), static_cast<uint32_t>(bad.size())), 1);
}

}  // namespace
}  // namespace graph_host_test

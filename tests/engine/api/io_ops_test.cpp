// The graph input and output ops through the interface: a graph of two
// inputs, one output and two persistent state tensors. Each run copies the
// selected source to output 0 and stores input 0 into the last state tensor
// for the next run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ormand_nn.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/tensor_writer.h"

namespace api_test {
namespace io_ops_test {
namespace {

using zp_test::BlockRef;
using zp_test::GraphWriter;
using zp_test::ShapeDim;

// Builds the bytes of a small graph by hand, loads them and runs the graph on one handle, so that
// what one run stores can be seen in the next. state_graph takes the selector of the first Input
// op, the one part of the graph that the tests vary, and run binds fresh inputs and the caller's
// output vector. A selector is a shape of four numbers: the third picks the inputs or outputs (0)
// or the states (1), and the fourth is the index.
constexpr uint32_t kInputs = 2, kStates = 2;
constexpr uint32_t kElems = 4, kBytes = kElems * 4;
constexpr uint32_t kDdr = 2, kPersistentPool = 3;
constexpr uint32_t kPersistent = 0x20000;  // pool flag: persistent state

// The first character goes into the low byte: tag('P', 'S') is 0x5350. The uint8_t casts keep a
// negative char from spreading its sign into the high byte.
constexpr uint16_t tag(char a, char b) { return static_cast<uint16_t>(uint8_t(a) | uint8_t(b) << 8); }

std::vector<uint8_t> state_graph(std::vector<uint32_t> const& select) {
  GraphWriter w;
  w.pickle_header({.vtcm_256 = 32});
  w.aux_record(tag('P', 'S'), {kStates, 0});
  w.word(0xFA0000FAu);
  w.allocator_section(0, {{4096, 2048, 1, {}}, {2 * 256, 256, 0, {}}, {kStates * 256, 256, kPersistent, {}}});
  uint32_t shape = 0;
  auto flat = [&](BlockRef storage) {
    uint32_t t = w.tensor_record("ff");
    // 0 means that no shape is written yet: the first tensor carries the shape of 1*1*2*2 = kElems
    // elements, and later ones refer back to it.
    if (shape == 0) {
      shape = zp_test::write_shape(w, {{1}, {1}, {2}, {2}});
    } else {
      w.object_ref(shape);
    }
    zp_test::block_ref_plain(w, storage);
    return t;
  };
  w.word(kInputs);
  for (uint32_t i = 0; i < kInputs; ++i) flat({});
  // The states are listed behind the one real output, so this list has 3 entries although run
  // binds a single output tensor.
  w.word(1 + kStates);
  for (uint32_t i = 0; i < 1 + kStates; ++i) flat({});
  w.checkpoint_section({0, 0, 0});

  // Four Const and four input or output ops. The count goes ahead of the list, so it has to change
  // with the op calls below.
  const uint32_t n_ops = 4 + 4;
  w.runlist_header(n_ops, n_ops, 0);
  uint64_t id = 0x2000;
  auto op = [&](const char* sig) {
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
  };
  op("Const");
  const uint32_t sel = w.shape_tensor(select);
  op("Const");
  const uint32_t in0 = w.shape_tensor({0, 0, 0, 0});
  op("Const");
  const uint32_t last_state = w.shape_tensor({0, 0, 1, kStates - 1});
  op("Const");
  const uint32_t unread = w.shape_tensor({1, 1, 1, 1});
  // This op reads the selected source before the last op overwrites the state; the other way round
  // a run would return its own input 0.
  op("*Input@ff.s4*3.");
  w.typical_op_inputs({sel, unread, unread});
  const uint32_t t = flat({kDdr, 0});
  op("*Output@ff.s4*2.");
  w.typical_op_inputs({t, unread, in0});
  op("*Input@ff.s4*3.");
  w.typical_op_inputs({in0, unread, unread});
  const uint32_t u = flat({kDdr, 256});
  op("*Output@ff.s4*2.");
  w.typical_op_inputs({u, unread, last_state});
  w.word(0);
  w.word(0xBEEFF00Du);
  return w.bytes();
}

ormand_nn_tensordef record(void* data, uint32_t len, uint32_t rank) {
  ormand_nn_tensordef t{};
  t.rank = rank;
  t.data = data;
  t.dataLen = len;
  return t;
}

struct IoOps : ApiTest {
  int run(OrmandNNGraph* g, float seed, std::vector<float>& out) {
    std::vector<float> a(kElems), b(kElems, 0.5f);
    for (uint32_t i = 0; i < kElems; ++i) a[i] = seed + float(i);
    ormand_nn_tensordef in[2] = {record(a.data(), kBytes, 4), record(b.data(), kBytes, 4)};
    ormand_nn_tensordef o[1] = {record(out.data(), kBytes, 0)};
    return ormand_nn_execute(env, g, in, 2, o, 1);
  }
};

TEST_F(IoOps, TheLastStateTensorCarriesInputZeroToTheNextRun) {
  OrmandNNGraph* g = nullptr;
  ASSERT_EQ(load(state_graph({0, 0, 1, kStates - 1}), &g), 0);
  std::vector<float> out(kElems, -7.0f);
  ASSERT_EQ(run(g, 10.0f, out), 0);
  EXPECT_EQ(out, std::vector<float>(kElems, 0.0f)) << "the state starts zeroed";
  ASSERT_EQ(run(g, 20.0f, out), 0);
  EXPECT_EQ(out, (std::vector<float>{10, 11, 12, 13})) << "input 0 of the first run";
  ASSERT_EQ(run(g, 30.0f, out), 0);
  EXPECT_EQ(out, (std::vector<float>{20, 21, 22, 23}));
}

TEST_F(IoOps, ASelectorBeyondTheStatesOrTheInputsFailsTheRunWithItsLines) {
  struct Case {
    std::vector<uint32_t> select;
    const char* line;
  } cases[] = {
      {{0, 0, 1, kStates}, "graph.cc:2796::ERROR:Bad index 2 for graph persistent state tensor\n"},
      {{0, 0, 0, kInputs}, "graph.h:1461::ERROR:Graph does not have 3 inputs\n"},
  };
  // Index 2 is the first one past the two states and past the two inputs; the message for the
  // inputs names the count needed, 2 + 1 = 3.
  for (auto const& c : cases) {
    OrmandNNGraph* g = nullptr;
    ASSERT_EQ(load(state_graph(c.select), &g), 0);
    std::vector<float> out(kElems, -7.0f);
    zp_test::LogCapture cap(0);
    EXPECT_NE(run(g, 1.0f, out), 0);
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
    EXPECT_TRUE(cap.contains("input.cc:44::ERROR:bad input to input_impl.\n"));
    // The first Input op fails, so no Output op gets to write and the -7 fill is still there.
    EXPECT_EQ(out, std::vector<float>(kElems, -7.0f)) << "the output untouched";
  }
}

}  // namespace
}  // namespace io_ops_test
}  // namespace api_test

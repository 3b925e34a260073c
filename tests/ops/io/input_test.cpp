// "q::*Input": the source selection and its lines, the whole-input copy
// through the element interfaces, the refusals.
#include "ops/io/input.h"

#include <gtest/gtest.h>

#include "tests/ops/common/io_fixture.h"
#include "tests/support/log_capture.h"

namespace input_test {
namespace {

using io_test::IoTest;

// Fixture that wires graph inputs, an ordinary output and state tensors over plain float buffers,
// then runs the op into one four-float output. The tensors hold raw pointers into data and result,
// so those buffers must outlive every run.
struct InputOp : IoTest {
  // n graph inputs then K state tensors behind one ordinary output, each of
  // four floats holding 10 i + j.
  void build(unsigned n, unsigned k) {
    // Buffer i backs tensor i in the order inputs, ordinary output, states. With build(2, 3),
    // buffers 0 and 1 are the inputs, 2 is the ordinary output and 3 to 5 are the states, so state
    // 0 starts at 30 and the last state at 50. A second call would append buffers but still index
    // from 0.
    for (unsigned i = 0; i < n + k + 1; ++i) {
      auto& v = data.emplace_back(4);
      for (unsigned j = 0; j < 4; ++j) v[j] = float(10 * i + j);
    }
    for (unsigned i = 0; i < n; ++i) add_input(&make<PlainFloatTensor>({1, 1, 2, 2}, data[i].data()));
    add_output(&make<PlainFloatTensor>({1, 1, 2, 2}, data[n].data()));
    for (unsigned i = 0; i < k; ++i) add_output(&make<PlainFloatTensor>({1, 1, 2, 2}, data[n + 1 + i].data()));
    // The count marks the last k outputs as state tensors, which is why the ordinary output is
    // added before them.
    g->persistent_state_count = k;
  }
  int run(TensorShape<4> const& select) {
    // The two shapes after select match no tensor here, so a passing copy also shows that they do
    // not limit it.
    return io_ops::input_impl<PlainFloatTensor>(out, select, shape(9, 9, 9, 9), shape(0, 0, 0, 0), Zunt::gX(g.get()));
  }
  std::vector<std::vector<float>> data;
  // No source in these tests yields -7, so a value left at -7 was not written.
  std::vector<float> result = std::vector<float>(4, -7.0f);
  // Must stay declared after result, since members are initialized in declaration order and this
  // takes result.data(). Tests refill result in place to keep that pointer valid.
  PlainFloatTensor& out = make<PlainFloatTensor>({1, 1, 2, 2}, result.data());
};

TEST_F(InputOp, SelectsAGraphInputOrAPersistentStateTensor) {
  build(2, 3);
  struct Case {
    const char* what;
    uint32_t d0, d1, kind, k;
    float first;
  } cases[] = {
      {"input 0", 0, 0, 0, 0, 0},         {"input 1", 0, 0, 0, 1, 10},
      {"kind 2 is an input", 0, 0, 2, 1, 10}, {"dims 0 and 1 are not read", 5, 6, 0, 1, 10},
      {"state 0", 0, 0, 1, 0, 30},        {"the last state", 0, 0, 1, 2, 50},
  };
  for (auto const& c : cases) {
    std::fill(result.begin(), result.end(), -7.0f);
    EXPECT_EQ(run(shape(c.d0, c.d1, c.kind, c.k)), 0) << c.what;
    EXPECT_EQ(result, (std::vector<float>{c.first, c.first + 1, c.first + 2, c.first + 3})) << c.what;
  }
}

TEST_F(InputOp, AMissingSourceLogsItsLinesAndLeavesTheOutput) {
  build(2, 3);
  // Index 0xFFFFFFFF is logged as a signed -1. For inputs the line gives the count that would be
  // needed: index 2 of two inputs asks for 3.
  struct Case {
    uint32_t kind, k;
    std::vector<std::string> lines;
  } cases[] = {
      {1, 3, {"graph.cc:2796::ERROR:Bad index 3 for graph persistent state tensor\n"}},
      {1, 0xFFFFFFFF, {"graph.cc:2796::ERROR:Bad index -1 for graph persistent state tensor\n"}},
      {0, 2, {"graph.h:1461::ERROR:Graph does not have 3 inputs\n"}},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture cap(0);
    EXPECT_EQ(run(sel(c.kind, c.k)), -1);
    auto m = cap.messages();
    ASSERT_EQ(m.size(), c.lines.size() + 1);
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(m[i].text, c.lines[i]);
    EXPECT_EQ(m.back().text, "input.cc:44::ERROR:bad input to input_impl.\n");
    EXPECT_EQ(result, std::vector<float>(4, -7.0f));
  }
  // An input entry without a tensor: only the op's own line.
  g->inputs[1].release();
  g->inputs[1] = nullptr;
  zp_test::LogCapture cap(0);
  // Index 1 is still within the two entries, so the graph logs no range line.
  EXPECT_EQ(run(sel(0, 1)), -1);
  ASSERT_EQ(cap.messages().size(), 1u);
}

TEST_F(InputOp, ASourceLargerThanTheOutputOrNotOfRankFourIsRefused) {
  std::vector<float> big(8, 1.0f);
  add_input(&make<PlainFloatTensor>({1, 2, 2, 2}, big.data()));
  // Four elements, as many as the output holds, so only the rank can cause this refusal.
  std::vector<float> five(4, 1.0f);
  add_input(&make<PlainFloat5DTensor>({1, 1, 1, 2, 2}, five.data()));
  for (uint32_t k : {0u, 1u}) {
    zp_test::LogCapture cap(0);
    EXPECT_EQ(run(sel(0, k)), -1);
    EXPECT_TRUE(cap.contains("input.cc:44::ERROR:bad input to input_impl.\n"));
    EXPECT_EQ(result, std::vector<float>(4, -7.0f)) << "nothing written past or into the output";
  }
}

TEST_F(InputOp, ConvertsToTheOutputTypeAndTracesAtLevelEleven) {
  uint8_t q[4] = {130, 128, 0, 255};
  add_input(&make<QuantUint8Tensor>({1, 1, 2, 2}, q, 128, 0.5f));
  zp_test::LogCapture cap(11);
  EXPECT_EQ(run(sel(0, 0)), 0);
  // Each value is (q - 128) * 0.5: 130 gives 1, 0 gives -64 and 255 gives 63.5.
  EXPECT_EQ(result, (std::vector<float>{1.0f, 0.0f, -64.0f, 63.5f}));
  auto m = cap.messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].format, "%s:45:(fake) input execute %s out=%p\n");
  // The match stops at "out=" because the pointer printed after it differs between runs.
  EXPECT_NE(m[0].text.find("input.cc:45:(fake) input execute int input_impl(Ttype &, const TensorShape<4> &, const "
                           "TensorShape<4> &, const TensorShape<4> &, trisk::GHandleX) [Ttype = "
                           "ConcreteTensor<Tdefs::PlainFloat>] out="),
            std::string::npos)
      << m[0].text;
  // Any output type through the generic instance.
  Tensor& any = out;
  EXPECT_EQ(io_ops::input_impl<Tensor>(any, sel(0, 0), shape(1, 1, 1, 1), shape(1, 1, 1, 1), Zunt::gX(g.get())), 0);
}

// Below 4 GiB, 0x20000000 appears when bypass meets a graph input, or when the source is
// compressed. The rows whose address needs more than 32 bits expect 0x30000000 whatever the other
// columns hold.
TEST_F(InputOp, TheDmaFlagTable) {
  struct Case {
    bool bypass, graph_input;
    uint64_t address;
    bool compressed;
    uint32_t flags;
  } cases[] = {
      {false, true, 0x1000, false, 0},
      {true, true, 0x1000, false, 0x20000000},
      {true, false, 0x1000, false, 0},  // a persistent state tensor
      {false, false, 0x1000, true, 0x20000000},
      {false, true, 0x1'0000'1000ull, false, 0x30000000},
      {false, false, 0x1'0000'1000ull, false, 0x30000000},
      {true, true, 0x1'0000'1000ull, true, 0x30000000},
  };
  for (auto const& c : cases) {
    g->io_dma_bypass[0] = c.bypass ? 1 : 0;
    EXPECT_EQ(io_ops::input_dma_flags(g.get(), c.graph_input, c.address, c.compressed), c.flags)
        << c.bypass << c.graph_input << " " << c.address << " " << c.compressed;
  }
}

}  // namespace
}  // namespace input_test

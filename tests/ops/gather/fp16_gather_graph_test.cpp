// The float16 gathers, input gathers, one-hot ops and one-hot matrix
// products as a serialized graph names them: the signatures their
// registrations compute, and each op built from its signature and run
// through the exported interface.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/include/float16.h"
#include "ormand_nn.h"
#include "platform/test_crm.h"
#include "platform/test_dma.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_gather_graph_test {
namespace {

// DERIVED: the rows whose signatures the text leaves damaged, from the
// operand types (outputs first, then inputs, the graph handle last). The
// two lost ".tcm.i" and ".tcm.o" gather rows are the mixed placements (input
// in VTCM, resp. output in VTCM): the only candidates the names and the
// one template leave once the row with both in VTCM is counted.
const std::set<std::string> kGatherRows = {
    "q::Gather.fp16 Gather.fp16@fe*2.fi*3",
    "q::Gather.fp16.tcm.io Gather.fp16.tcm.io@Fe*2.fi*3",
    "q::Gather.fp16.tcm.i Gather.fp16.tcm.i@fe.Fe.fi*3",  // candidate
    "q::Gather.fp16.tcm.o Gather.fp16.tcm.o@Fe.fe.fi*3",  // candidate
    "q::Gather.fp16.tcm.i Gather.fp16.tcm.i@Fe*2.fi*3",
    "q::InputGatherConcatWithInput InputGatherConcatWithInput@Ff.ff.s4*4.",
    "q::*InputGatherConcatWithInput *InputGatherConcatWithInput@Ff.ff.s4*4.",
    "q::InputGatherConcatWithInput.fp32 InputGatherConcatWithInput.fp32@Ff.ff.s4*4.",
    "q::*InputGatherConcatWithInput.fp32 *InputGatherConcatWithInput.fp32@Ff.ff.s4*4.",
    "q::*InputGatherConcatWithInput *InputGatherConcatWithInput@Ff.Fi.ff.s4*4.",
    "q::*InputGatherConcatWithInput.fp32 *InputGatherConcatWithInput.fp32@Ff*2.ff.s4*4.",
    "q::InputGather2DDMA InputGather2DDMA@Fe.fe.s4*2.",
    "q::*InputGather2DDMA *InputGather2DDMA@Fe.fe.s4*2.",
    "q::InputGather2DDMA.fp32 InputGather2DDMA.fp32@Fe.fe.s4*2.",
    "q::*InputGather2DDMA.fp32 *InputGather2DDMA.fp32@Fe.fe.s4*2.",
    "q::*InputGather2DDMA *InputGather2DDMA@Fe.Fi.fe.s4*2.",
    "q::*InputGather2DDMA.fp32 *InputGather2DDMA.fp32@Fe.Ff.fe.s4*2.",
    // Its output in DDR as listed, so its lost text puts the table in VTCM.
    "q::*InputGather2DDMAWorker *InputGather2DDMAWorker@fe.Fe.s4*4.",
};

// Tags after the @ give the output first, or the output and a scratch, and then the operands, with
// *n for a repeat. In fB.Fi.t*2.fB*2 the two t operands are the depth and the axis, followed by
// the on and off values. Being a set, the table ignores the order of registration.
const std::set<std::string> kOnehotRows = {
    "q::Onehot.fp16.tcm Onehot.fp16.tcm@ce.Fi.t*4",
    "q::Onehot.fp16.tcm Onehot.fp16.tcm@Fe.Fi.t*4",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@fB.Fi.t*2.fB*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@fB.fi.t*2.fB*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@FH.Fi.t*2.fH*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@FH.fi.t*2.fH*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@Fh.Fi.t*2.fh*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@Fh.fi.t*2.fh*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@Fe.Fi.t*2.fe*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@fH.Fi.t*2.fH*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@fH.fi.t*2.fH*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@fh.Fi.t*2.fh*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@fh.fi.t*2.fh*2",
    "q::Onehot.non.tcm.opt Onehot.non.tcm.opt@fe.Fi.t*2.fe*2",
    "q::Onehot.fp16.dsplit.tcm Onehot.fp16.dsplit.tcm@ce.Fi.t*5",
    "q::Onehot.fp16.dsplit.tcm Onehot.fp16.dsplit.tcm@Fe.Fi.t*5",
    "q::InputOneHotMatMul InputOneHotMatMul@Fe.fe.s4*2.",
    "q::*InputOneHotMatMul *InputOneHotMatMul@Fe.fe.s4*2.",
    "q::InputOneHotMatMulFloat InputOneHotMatMulFloat@Fe.fe.s4*2.",
    "q::*InputOneHotMatMulFloat *InputOneHotMatMulFloat@Fe.fe.s4*2.",
    "q::*InputOneHotMatMul *InputOneHotMatMul@Fe.Fi.fe.s4*2.",
    "q::*InputOneHotMatMulFloat *InputOneHotMatMulFloat@Fe.Ff.fe.s4*2.",
};

TEST(Fp16GatherRows, TheRegisteredSignatures) {
  // Set equality fails in both directions, on a row that was lost and on one that was added, so a
  // new registration needs its row above.
  EXPECT_EQ(registered_in("gather/fp16_input_gather.cpp"), kGatherRows);
  EXPECT_EQ(registered_in("gather/fp16_onehot.cpp"), kOnehotRows);
}

uint16_t h(float f) { return Float16(f).bits(); }

OpTensor i32(std::vector<int32_t> v, std::string tag = "fi") {
  return OpTensor{tag, {1, 1, 1, static_cast<uint32_t>(v.size())}, 0, 1.0f, bytes_of(v), true};
}
OpTensor f32(float v) { return OpTensor{"ff", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<float>{v}), true}; }

// A float16 table of R rows of L: row r column c holds r + c / 4.
std::vector<uint16_t> table_of(uint32_t R, uint32_t L) {
  // Each value is exact in float16 for the sizes used here: the largest, 15 + 63 / 4 = 30.75,
  // needs 7 significant bits. Neighbouring rows differ by 1 in every column, so a wrong row cannot
  // pass for the right one.
  std::vector<uint16_t> t(size_t(R) * L);
  for (uint32_t r = 0; r < R; ++r)
    for (uint32_t c = 0; c < L; ++c) t[r * L + c] = h(static_cast<float>(r) + static_cast<float>(c) / 4.0f);
  return t;
}
// Takes indices that are already wrapped and truncated: a negative one would step before the
// table. Repeated indices repeat their row.
std::vector<uint16_t> rows_of(std::vector<uint16_t> const& t, uint32_t L, std::vector<int> const& idx) {
  std::vector<uint16_t> r;
  for (int x : idx) r.insert(r.end(), t.begin() + x * L, t.begin() + (x + 1) * L);
  return r;
}
std::vector<uint16_t> halves(std::vector<uint8_t> const& b) {
  // The division drops an odd last byte, and the copy is sized from the result, so it never reads
  // past b.
  std::vector<uint16_t> r(b.size() / 2);
  std::memcpy(r.data(), b.data(), r.size() * 2);
  return r;
}

TEST(Fp16GatherGraphs, TheGatherByPlanFromEachSignature) {
  OpRunner runner;
  // data (1, 2, 4, 2) along dim 2: S = 4 bytes, T = 16, O = 2.
  std::vector<uint16_t> data(16);
  for (int i = 0; i < 16; ++i) data[i] = h(static_cast<float>(i) * 0.5f);
  const std::vector<int> idx = {3, -4, 1};
  std::vector<uint16_t> want;
  // The gather's walk in elements: T = 16 bytes is 8 elements and S = 4 bytes is 2. Index -4 wraps
  // to 0 because dim 2 has size 4. For o = 1 and x = 3 the slice is elements 14 and 15, the values
  // 7.0 and 7.5.
  for (int o = 0; o < 2; ++o)
    for (int x : {3, 0, 1}) {
      want.push_back(data[o * 8 + x * 2]);
      want.push_back(data[o * 8 + x * 2 + 1]);
    }
  for (auto sig : {"Gather.fp16@fe*2.fi*3", "Gather.fp16.tcm.io@Fe*2.fi*3", "Gather.fp16.tcm.i@fe.Fe.fi*3",
                   "Gather.fp16.tcm.o@Fe.fe.fi*3", "Gather.fp16.tcm.i@Fe*2.fi*3"}) {
    const std::string s = sig;
    // The first tag after the @ belongs to the output. A folded pair such as fe*2 gives the data
    // the same tag, while Fe.fe and fe.Fe place the two differently, so both tags are read from
    // the signature text.
    const std::string in_tag = s.find("@fe*2") != std::string::npos || s.find("@Fe.fe") != std::string::npos ? "fe" : "Fe";
    const std::string out_tag = s.find("@fe") != std::string::npos ? "fe" : "Fe";
    // The plan K = 3, S = 4, O = 2, T = 16 with a zero validity word writes 3 * 4 * 2 = 24 bytes,
    // the whole of the 12 element output.
    auto r = runner.run(s,
                        {OpTensor{in_tag, {1, 2, 4, 2}, 0, 1.0f, bytes_of(data), true}, i32({2}),
                         i32({3, -4, 1}), i32({3, 4, 2, 16, 0, 0})},
                        OpTensor{out_tag, {1, 1, 1, 12}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0) << s;
    ASSERT_EQ(r.status, 0) << s;
    EXPECT_EQ(halves(r.elements), want) << s;
    // A refused plan fails the run.
    zp_test::LogCapture cap(0);
    // Index 4 equals the size of dim 2 and is the first value out of range. The data and the plan
    // are those of the accepted run, so the index alone causes the refusal.
    auto bad = runner.run(s,
                          {OpTensor{in_tag, {1, 2, 4, 2}, 0, 1.0f, bytes_of(data), true}, i32({2}), i32({3, 4, 1}),
                           i32({3, 4, 2, 16, 0, 0})},
                          OpTensor{out_tag, {1, 1, 1, 12}, 0, 1.0f, {}, false});
    EXPECT_NE(bad.status, 0) << s;
    EXPECT_TRUE(cap.contains("Gather index: 4 is larger than input dim: 2 size: 4")) << s;
  }
}

// The index list: graph input 0, which the op finds by its selector.
OpTensor index_input(std::vector<uint32_t> words) {
  OpTensor t{"fi", {1, 1, static_cast<uint32_t>(words.size()), 1}, 0, 1.0f, bytes_of(words), false};
  t.operand = false;
  return t;
}

TEST(Fp16GatherGraphs, TheRowGathersFromEachSignature) {
  OpRunner runner;
  constexpr uint32_t R = 9, L = 4;
  const std::vector<uint16_t> table = table_of(R, L);
  const OpTensor tab{"fe", {1, 1, R, L}, 0, 1.0f, bytes_of(table), true};
  const std::vector<int> idx = {8, 0, 5};
  std::vector<uint32_t> iw(idx.begin(), idx.end());
  std::vector<uint32_t> fw;
  // Truncation toward zero turns these into 8, 0 and 5, the rows of idx, so the integer and float
  // forms share one expected result. The bits are copied because the list is stored as plain
  // words.
  for (float f : {8.7f, -0.9f, 5.0f}) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    fw.push_back(b);
  }
  const OpTensor out{"Fe", {1, 1, 3, L}, 0, 1.0f, {}, false};
  struct Case {
    std::string sig;
    bool fp, scratch;
  } const cases[] = {
      {"InputGather2DDMA@Fe.fe.s4*2.", false, false},        {"*InputGather2DDMA@Fe.fe.s4*2.", false, false},
      {"InputGather2DDMA.fp32@Fe.fe.s4*2.", true, false},    {"*InputGather2DDMA.fp32@Fe.fe.s4*2.", true, false},
      {"*InputGather2DDMA@Fe.Fi.fe.s4*2.", false, true},     {"*InputGather2DDMA.fp32@Fe.Ff.fe.s4*2.", true, true},
      {"InputOneHotMatMul@Fe.fe.s4*2.", false, false},       {"*InputOneHotMatMul@Fe.fe.s4*2.", false, false},
      {"InputOneHotMatMulFloat@Fe.fe.s4*2.", true, false},   {"*InputOneHotMatMulFloat@Fe.fe.s4*2.", true, false},
      {"*InputOneHotMatMul@Fe.Fi.fe.s4*2.", false, true},    {"*InputOneHotMatMulFloat@Fe.Ff.fe.s4*2.", true, true},
  };
  for (auto const& c : cases) {
    OpTensor list = index_input(c.fp ? fw : iw);
    if (c.fp) list.tag = "ff";
    // The list stands first to become graph input 0. The last value of the first shape is the
    // input number, and the last value of the second is the row count, 3.
    const std::vector<OpTensor> in = {list, tab, shape4({0, 0, 0, 0}), shape4({1, 1, 1, 3})};
    auto r = c.scratch ? runner.run(c.sig, in,
                                    {out, OpTensor{c.fp ? "Ff" : "Fi", {1, 1, 1, 3}, 0, 1.0f, {}, false}}, 0)
                       : runner.run(c.sig, in, out);
    ASSERT_EQ(r.load, 0) << c.sig;
    ASSERT_EQ(r.status, 0) << c.sig;
    EXPECT_EQ(halves(r.elements), rows_of(table, L, idx)) << c.sig;
  }
  // The worker: list positions 1 and 2 into rows 0 and 1.
  OpTensor tab_tcm = tab;
  // The worker's signature fe.Fe has the output and the table placed the other way round from the
  // row gathers above, so the table needs its own tag.
  tab_tcm.tag = "Fe";
  auto w = runner.run("*InputGather2DDMAWorker@fe.Fe.s4*4.",
                      {index_input(iw), tab_tcm, shape4({0, 0, 0, 0}), shape4({1, 1, 1, 1}), shape4({0, 0, 0, 1}),
                       shape4({1, 1, 1, 2})},
                      OpTensor{"fe", {1, 1, 2, L}, 0, 1.0f, {}, false});
  ASSERT_EQ(w.load, 0);
  ASSERT_EQ(w.status, 0);
  // Positions 1 and 2 of {8, 0, 5} hold 0 and 5; the 8 at position 0 is skipped, and the output
  // starts at its own row 0.
  EXPECT_EQ(halves(w.elements), rows_of(table, L, {0, 5}));
  // A bad index fails the run.
  zp_test::LogCapture cap(0);
  // The table has 9 rows, so 9 is one past the last. The good index 1 before it does not save the
  // run: a refusal part way still gives a nonzero status.
  auto bad = runner.run("InputOneHotMatMul@Fe.fe.s4*2.", {index_input({1, 9, 0}), tab, shape4({0, 0, 0, 0}),
                                                          shape4({1, 1, 1, 3})},
                        out);
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(cap.contains("bad input in InputOneHotMatMul; weight sel = 9; range is 0...8"));
}

TEST(Fp16GatherGraphs, TheConcatGathersFromEachSignature) {
  OpRunner runner;
  const std::vector<float> table = {0, 1, 10, 11, 20, 21, 30, 31};  // 4 rows of 2
  const OpTensor tab{"ff", {1, 1, 4, 2}, 0, 1.0f, bytes_of(table), true};
  OpTensor front{"ff", {1, 1, 1, 3}, 0, 1.0f, bytes_of(std::vector<float>{-1, -2, -3}), false};
  front.operand = false;
  const std::vector<float> want = {-1, -2, -3, 30, 31, 0, 1};
  const OpTensor out{"Ff", {1, 1, 1, 7}, 0, 1.0f, {}, false};
  for (std::string sig : {"InputGatherConcatWithInput@Ff.ff.s4*4.", "*InputGatherConcatWithInput@Ff.ff.s4*4.",
                          "*InputGatherConcatWithInput@Ff.Fi.ff.s4*4."}) {
    // The first two tensors become graph inputs 0 and 1, which the selectors ending in 0 and 1
    // name, so their order in this vector matters. Two rows of 2 after a front part of 3 fill the
    // 7 output floats.
    const std::vector<OpTensor> in = {index_input({3, 0}), front, tab, shape4({0, 0, 0, 0}), shape4({1, 1, 1, 2}),
                                      shape4({0, 0, 0, 1}), shape4({1, 1, 1, 3})};
    // A capital Fi appears just in the signature with a scratch output, which holds the 2 list
    // words.
    auto r = sig.find("Fi") != std::string::npos
                 ? runner.run(sig, in, {out, OpTensor{"Fi", {1, 1, 1, 2}, 0, 1.0f, {}, false}}, 0)
                 : runner.run(sig, in, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    std::vector<float> got(7);
    std::memcpy(got.data(), r.elements.data(), 28);
    EXPECT_EQ(got, want) << sig;
  }
}

TEST(Fp16GatherGraphs, OneHotOpsFromTheirSignatures) {
  OpRunner runner;
  // indices [1, 1, 1, 3] = {2, 0, 5}; depth 4, axis 4: out (1, 1, 3, 4).
  const std::vector<int32_t> idx = {2, 0, 5};
  // The output is 3 rows of 4, one per index. Index 2 sets element 2 of row 0, index 0 sets
  // element 4, and index 5 lies beyond the depth of 4, so row 2 stays at the off value.
  auto want16 = [&](uint16_t on, uint16_t off) {
    std::vector<uint16_t> r(12, off);
    r[0 * 4 + 2] = on;
    r[1 * 4 + 0] = on;
    return r;
  };
  {
    auto r = runner.run("Onehot.fp16.tcm@Fe.Fi.t*4",
                        {i32(idx, "Fi"), f32(4), f32(4), f32(1.5f), f32(-0.5f)},
                        OpTensor{"Fe", {1, 1, 3, 4}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(halves(r.elements), want16(h(1.5f), h(-0.5f)));
  }
  {
    auto r = runner.run("Onehot.fp16.tcm@ce.Fi.t*4", {i32(idx, "Fi"), f32(4), f32(4), f32(1.5f), f32(-0.5f)},
                        OpTensor{"ce", {1, 1, 3, 4}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(halves(r.elements), want16(h(1.5f), h(-0.5f)));
  }
  {
    // The sixth tensor, 2, is subtracted from each index before the depth check: 2 becomes 0, 0
    // becomes -2 and sets nothing, 5 becomes 3. The index that was out of range above now lands in
    // the last column.
    auto r = runner.run("Onehot.fp16.dsplit.tcm@Fe.Fi.t*5",
                        {i32(idx, "Fi"), f32(4), f32(4), f32(1.5f), f32(-0.5f), f32(2)},
                        OpTensor{"Fe", {1, 1, 3, 4}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<uint16_t> want(12, h(-0.5f));
    want[0 * 4 + 0] = h(1.5f);  // 2 - 2
    want[2 * 4 + 3] = h(1.5f);  // 5 - 2
    EXPECT_EQ(halves(r.elements), want);
  }
  {
    // Unsigned 8-bit: on code 9 of (1, 0.5) = 4.0 -> out (0, 0.25): 16; off
    // code 3 copied as it is.
    auto q = [](uint8_t c) { return OpTensor{"fB", {1, 1, 1, 1}, 1, 0.5f, {c}, true}; };
    auto r = runner.run("Onehot.non.tcm.opt@fB.fi.t*2.fB*2", {i32(idx), f32(4), f32(4), q(9), q(3)},
                        OpTensor{"fB", {1, 1, 3, 4}, 0, 0.25f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // Off code 3 means (3 - 1) * 0.5 = 1.0, which would be code 4 at the output scale, so the
    // expected 3 shows that it is not rescaled like the on value.
    std::vector<uint8_t> want(12, 3);
    want[2] = 16;
    want[4] = 16;
    EXPECT_EQ(r.elements, want);
  }
}

// The rows a gather leaves queued are complete when the next op reads them:
// two graphs on two threads, 1,000 runs each with new indices every run and
// a slow engine. The graphs take the VTCM from each other: every yield
// answers one request of a run that waited for the VTCM, so there are no more
// yields than runs' acquires (graphs that handed the VTCM back and forth at
// every entry, or without running one, made hundreds of thousands).
TEST(Fp16GatherGraphs, AReaderSeesFinishedRowsUnderManyRunsOnTwoThreads) {
  OpRunner runner;
  constexpr uint32_t R = 16, L = 64, N = 6;
  const std::vector<uint16_t> table = table_of(R, L);
  const OpTensor tab{"fe", {1, 1, R, L}, 0, 1.0f, bytes_of(table), true};
  // The zero list just gives the input its shape; each run passes its own words to the execute
  // call.
  const std::vector<uint8_t> blob =
      write_op_graph("InputGather2DDMA@Fe.fe.s4*2.",
                     {index_input(std::vector<uint32_t>(N, 0)), tab, shape4({0, 0, 0, 0}), shape4({1, 1, 1, N})},
                     OpTensor{"Fe", {1, 1, N, L}, 0, 1.0f, {}, false});
  OrmandNNGraph* graphs[2] = {};
  for (auto& gr : graphs)
    ASSERT_EQ(ormand_nn_deserialize_graph(runner.env(), &gr, 0, blob.data(), uint32_t(blob.size()), nullptr, 0,
                                          nullptr, 0),
              0);
  // The delay widens the time in which a reader that does not wait would see old rows. It is set
  // back to 0 after the threads have joined.
  zp_test_dma_set_delay_us(2);
  const int runs = std::getenv("ZP_GATHER_RUNS") ? std::atoi(std::getenv("ZP_GATHER_RUNS")) : 1000;
  // The checks below use differences, so calls made before the threads start do not count.
  const unsigned acquires_before = zp_platform::crm_calls("compute_resource_acquire_cached");
  const unsigned yields_before = zp_platform::crm_calls("compute_resource_yield_cached");
  std::atomic<int> wrong{0}, failed{0};
  auto body = [&](int t) {
    std::vector<uint32_t> words(N);
    std::vector<uint8_t> out(N * L * 2);
    for (int i = 0; i < runs; ++i) {
      // Run i + 1 moves each index by 5 modulo 16, so rows left over from the run before never
      // match. For i = 1 and t = 0 the words are 5, 8, 11, 14, 1, 4.
      for (uint32_t k = 0; k < N; ++k) words[k] = (i * 5 + k * 3 + t) % R;
      ormand_nn_tensordef a{}, y{};
      a.rank = 4;
      a.data = words.data();
      a.dataLen = N * 4;
      y.data = out.data();
      y.dataLen = static_cast<uint32_t>(out.size());
      if (ormand_nn_execute(runner.env(), graphs[t], &a, 1, &y, 1) != 0) {
        ++failed;
        // A failed run is not compared, so it counts in failed and not in wrong as well.
        continue;
      }
      std::vector<int> idx(words.begin(), words.end());
      if (halves(out) != rows_of(table, L, idx)) ++wrong;
    }
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  zp_test_dma_set_delay_us(0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  const unsigned acquires = zp_platform::crm_calls("compute_resource_acquire_cached") - acquires_before;
  const unsigned yields = zp_platform::crm_calls("compute_resource_yield_cached") - yields_before;
  EXPECT_EQ(acquires, 2u * static_cast<unsigned>(runs)) << "outside cached mode every run acquires";
  EXPECT_LE(yields, acquires);
}

}  // namespace
}  // namespace fp16_gather_graph_test
}  // namespace ops_int_test

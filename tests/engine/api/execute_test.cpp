// Execution through the interface: the sample graph on caller buffers, the
// size, rank and count checks of every form, the tagged forms, repeated runs
// and subgraphs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/c_interface.h"
#include "engine/os/ormand_env.h"
#include "tests/engine/api/api_fixture.h"
#include "platform/test_dma.h"
#include "tests/engine/os/stress_util.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

// Allocation failure on demand (the stack-growth test).
#include "tests/support/alloc_failure.h"

namespace api_test {
namespace execute_test {
namespace {

using zp_test::g_fail_countdown;
using zp_test::g_fail_size;
using zp_test::SampleGraph;

// Runs a sample graph, whose two outputs are the sum and the product of its two inputs, through
// the calls that execute, configure and queue graphs. Results are compared with values computed
// from the caller's own buffers; refusals are checked by return code, log line and the fill
// pattern left in the outputs. Every test starts from a graph loaded by the fixture. Queued
// subgraphs wait on the root graph's stack and run with the root's next execution, so buffers
// bound at queueing must live until then.
constexpr unsigned kElems = 24;  // the sample's [1, 2, 3, 4]
// 24 floats of 4 bytes make the 96 bytes quoted in the size messages below.
constexpr uint32_t kBytes = kElems * 4;

// Buffers of one execution, filled from a seed; outputs start as a pattern.
struct Buffers {
  // y and z hold 8 floats more than the tensor. The -7.0f there reveals a write past the end, and
  // a -7.0f still in y[0] shows that no run wrote the output.
  std::vector<float> a, b, y, z;
  explicit Buffers(float seed = 1.0f, unsigned n = kElems) : a(n), b(n), y(n + 8, -7.0f), z(n + 8, -7.0f) {
    for (unsigned i = 0; i < n; ++i) {
      a[i] = seed + 0.5f * static_cast<float>(i);
      // b depends on the seed too, so the products change with it. For seed 2 and i = 4, a is 4
      // and b is 1, giving a sum of 5 and a product of 4.
      b[i] = 3.0f - 0.25f * static_cast<float>(i) * seed;
    }
  }
  // len is the size claimed in the records, not the size of the vectors, so a test can claim 95
  // bytes for a 96-byte buffer. The records point into this object, which must outlive their use.
  std::vector<ormand_nn_tensordef> inputs(uint32_t len = kBytes) {
    return {record(a.data(), len, 4), record(b.data(), len, 4)};
  }
  // Outputs go in with rank 0; an execution writes rank, dimensions, type and valid length back
  // into the record.
  std::vector<ormand_nn_tensordef> outputs(uint32_t len = kBytes) {
    return {record(y.data(), len, 0), record(z.data(), len, 0)};
  }
  static ormand_nn_tensordef record(void* data, uint32_t len, uint32_t rank) {
    ormand_nn_tensordef t{};
    t.rank = rank;
    t.data = data;
    t.dataLen = len;
    return t;
  }
  // The comparison is exact, without a tolerance. It takes a.size() as the graph's element count,
  // so it does not suit buffers made larger than the tensor.
  bool sums_and_products_right() const {
    for (unsigned i = 0; i < a.size(); ++i) {
      if (y[i] != a[i] + b[i] || z[i] != a[i] * b[i]) return false;
    }
    return y[a.size()] == -7.0f && z[a.size()] == -7.0f;  // nothing past the tensor
  }
};

class Execute : public ApiTest {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
  // graph because of a failed load.
  void SetUp() override { ASSERT_EQ(load(SampleGraph{}, &graph), 0); }
  OrmandNNGraph* graph = nullptr;
};

TEST_F(Execute, RunsTheSampleAndReportsTheOutputs) {
  Buffers io;
  auto in = io.inputs();
  auto out = io.outputs();
  ASSERT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0);
  EXPECT_TRUE(io.sums_and_products_right());
  // These records were handed in with rank 0 and empty dimensions, so the values must come from
  // the execution.
  for (auto const& o : out) {
    EXPECT_EQ(o.rank, 4u);
    EXPECT_EQ(std::vector<uint32_t>(o.dims, o.dims + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(o.data_valid_len, kBytes);
    EXPECT_EQ(o.data_type, static_cast<uint32_t>(DType::Float32));
  }
}

TEST_F(Execute, RepeatedRunsOnNewBuffersGiveTheirOwnResults) {
  for (int n = 0; n < 200; ++n) {
    // The seed goes from 0 to 16 and round again, so neighbouring runs expect different numbers
    // and results left over from the run before would not match.
    Buffers io(static_cast<float>(n % 17));
    auto in = io.inputs();
    auto out = io.outputs();
    ASSERT_EQ(ormand_nn_execute_novalidate(env, graph, in.data(), 2, out.data(), 2), 0) << n;
    ASSERT_TRUE(io.sums_and_products_right()) << n;
  }
}

TEST_F(Execute, AnInputOneByteShortIsRefusedWithSixInEveryForm) {
  for (bool validate : {true, false}) {
    Buffers io;
    auto in = io.inputs();
    // 95 of 96 bytes are claimed, and for the second input, so the message must carry index 1 and
    // not just the first record's index.
    in[1].dataLen = kBytes - 1;
    auto out = io.outputs();
    zp_test::LogCapture cap;
    int rc = validate ? ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2)
                      : ormand_nn_execute_novalidate(env, graph, in.data(), 2, out.data(), 2);
    // Buffers that are too small give 6, while wrong ranks, wrong counts and null buffers give -1.
    EXPECT_EQ(rc, 6) << validate;
    EXPECT_TRUE(cap.contains("c_interface:968::ERROR:Expected 96 bytes of data for input 1, but only found 95 bytes\n"));
    EXPECT_TRUE(cap.contains("c_interface:1130::ERROR:Error with setting up inputs\n"));
    EXPECT_EQ(io.y[0], -7.0f) << "nothing ran";
  }
}

// Two threads executing one graph: each run binds its own buffers and reads
// its own results, the other thread's binding waiting for it.
TEST_F(Execute, TwoThreadsOnOneGraphEachGetTheirOwnResults) {
  constexpr int kRuns = 150;
  auto worker = [&](float base, int& wrong, int& failed) {
    for (int n = 0; n < kRuns; ++n) {
      // The bases 100 and -50 with offsets 0 to 12 give seeds 100 to 112 and -50 to -38. The
      // ranges do not meet, so a result that came from the other thread's buffers is counted as
      // wrong.
      Buffers io(base + static_cast<float>(n % 13));
      auto in = io.inputs();
      auto out = io.outputs();
      if (ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2) != 0) {
        ++failed;
      } else if (!io.sums_and_products_right()) {
        ++wrong;
      }
    }
  };
  int wrong[2] = {0, 0}, failed[2] = {0, 0};
  // std::thread copies its arguments, so the counters go in through std::ref. Each thread has its
  // own pair, and they are read after the join, which is why plain ints are enough.
  std::thread other(worker, 100.0f, std::ref(wrong[1]), std::ref(failed[1]));
  worker(-50.0f, wrong[0], failed[0]);
  other.join();
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(failed[t], 0) << "thread " << t;
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
}

// DMA-heavy runs from several host threads: four graphs of 2,048 elements
// (their inputs and outputs move by DMA descriptors, which a waiting thread
// may run itself), two of them shared by two threads, 10,000 runs in all;
// every output is checked and nothing is written past a tensor.
TEST_F(Execute, TenThousandDmaHeavyRunsFromSixThreadsAllRight) {
  // 2,048 floats make 8,192 bytes per tensor; the dimensions below must multiply to the same
  // count.
  constexpr unsigned kN = 4 * 8 * 64;
  SampleGraph big;
  big.dims = {1, 4, 8, 64};
  OrmandNNGraph* graphs[4] = {};
  for (auto& g : graphs) ASSERT_EQ(load(big, &g), 0);
  constexpr int kThreads = 6;
  // 10000 / 6 + 1 is 1,667 runs per thread, or 10,002 for the six, before scaled() adjusts the
  // figure.
  const int runs = zp_test::scaled(10000 / kThreads + 1, 20);
  std::atomic<int> wrong{0}, failed{0};
  // The counter may already be above zero here, so the check at the end uses the difference.
  const uint64_t moved_before = zp_test_dma_completed();
  auto worker = [&](int t) {
    OrmandNNGraph* g = graphs[t % 4];  // threads 4 and 5 share graphs 0 and 1
    for (int n = 0; n < runs; ++n) {
      // Seeds t * 100 + 0 to 16 keep the threads apart: on shared graph 0, thread 0 uses 0 to 16
      // and thread 4 uses 400 to 416, so mixed-up buffers show as wrong results.
      Buffers io(static_cast<float>(t * 100 + n % 17), kN);
      auto in = io.inputs(kN * 4);
      auto out = io.outputs(kN * 4);
      if (ormand_nn_execute(env, g, in.data(), 2, out.data(), 2) != 0) {
        ++failed;
      } else if (!io.sums_and_products_right()) {
        ++wrong;
      }
    }
  };
  // The threads are joined under a time limit, because a run that waited forever would otherwise
  // block the join as well.
  zp_test::run_with_deadline("dma-heavy runs", 120 * ZP_DEADLINE_FACTOR, [&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) ts.emplace_back(worker, t);
    for (auto& t : ts) t.join();
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // At least one descriptor per run really moved bytes.
  EXPECT_GE(zp_test_dma_completed() - moved_before, static_cast<uint64_t>(runs) * kThreads);
}

TEST_F(Execute, ALargerInputIsTakenWithAWarning) {
  // One float more than the tensor needs, so that the 97 bytes claimed below really exist.
  Buffers io(2.0f, kElems + 1);
  auto in = io.inputs(kBytes + 1);
  auto out = io.outputs();
  zp_test::LogCapture cap(11);
  ASSERT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0);
  EXPECT_TRUE(cap.contains("c_interface:972:Warning: Can only support 96 bytes of data for input 0, but got 97 bytes\n"));
  // The sums are compared by hand, since sums_and_products_right() would take 25 elements as the
  // tensor size while the graph writes 24.
  for (unsigned i = 0; i < kElems; ++i) ASSERT_EQ(io.y[i], io.a[i] + io.b[i]);
}

TEST_F(Execute, TwoOutputsTooSmallAreBothReportedInEveryForm) {
  for (bool validate : {true, false}) {
    Buffers io;
    auto in = io.inputs();
    auto out = io.outputs(kBytes - 4);
    zp_test::LogCapture cap;
    int rc = validate ? ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2)
                      : ormand_nn_execute_novalidate(env, graph, in.data(), 2, out.data(), 2);
    EXPECT_EQ(rc, 6);
    EXPECT_TRUE(cap.contains("c_interface:1057::ERROR:Need 96 bytes of data for output 0, but only found 92 bytes\n"));
    EXPECT_TRUE(cap.contains("c_interface:1057::ERROR:Need 96 bytes of data for output 1, but only found 92 bytes\n"));
    size_t lines = 0;
    // Two outputs fail with a line each, but the closing error line may come once per call.
    for (auto const& m : cap.messages()) lines += m.text == "c_interface:1136::ERROR:Error with setting up outputs\n";
    EXPECT_EQ(lines, 1u);
    // The record reports the 96 bytes needed although 92 were offered, so a caller can learn the
    // right size from a refused call.
    EXPECT_EQ(out[0].data_valid_len, kBytes) << "the size is written still";
    EXPECT_EQ(io.y[0], -7.0f);
  }
}

TEST_F(Execute, ARankMismatchIsRefusedByTheValidatingFormOnly) {
  Buffers io;
  auto in = io.inputs();
  in[0].rank = 3;
  auto out = io.outputs();
  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), -1);
  EXPECT_TRUE(cap.contains("c_interface:1007::ERROR:Provided rank of 3 for Input[0] does not match expected rank of 4\n"));
  // The same record with rank 3 runs here: this form does not compare the rank, and the sizes and
  // addresses are still right.
  EXPECT_EQ(ormand_nn_execute_novalidate(env, graph, in.data(), 2, out.data(), 2), 0);
  EXPECT_TRUE(io.sums_and_products_right());
}

TEST_F(Execute, ANullBufferIsRefusedInBothForms) {
  for (bool validate : {true, false}) {
    Buffers io;
    auto in = io.inputs();
    // The length stays at 96, so the size check is satisfied and the null address is what gets
    // refused.
    in[1].data = nullptr;
    auto out = io.outputs();
    zp_test::LogCapture cap;
    int rc = validate ? ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2)
                      : ormand_nn_execute_novalidate(env, graph, in.data(), 2, out.data(), 2);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(cap.contains("c_interface:997::ERROR:Invalid coded_addr=0x0 for input tensor[1]!\n"));
    in = io.inputs();
    out[0].data = nullptr;
    cap.clear();
    rc = validate ? ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2)
                  : ormand_nn_execute_novalidate(env, graph, in.data(), 2, out.data(), 2);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(cap.contains("c_interface:1083::ERROR:Invalid coded_addr=0x0 for output tensor[0]!\n"));
  }
}

TEST_F(Execute, CountsMustMatchTheGraph) {
  Buffers io;
  auto in = io.inputs();
  auto out = io.outputs();
  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_execute(env, graph, in.data(), 1, out.data(), 2), -1);
  EXPECT_TRUE(cap.contains("c_interface:1124::ERROR:Execute with 1 in, 2 out; graph expects 2 in and 2 out\n"));
  // The count says 3 while the vector holds 2, so the counts have to be compared before a third
  // record is touched.
  EXPECT_EQ(ormand_nn_execute_novalidate(env, graph, in.data(), 2, out.data(), 3), -1);
  EXPECT_EQ(ormand_nn_execute(env, graph, nullptr, 2, out.data(), 2), -1) << "records missing";
}

TEST_F(Execute, ANullGraphIsRefused) {
  Buffers io;
  auto in = io.inputs();
  auto out = io.outputs();
  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_execute(env, nullptr, in.data(), 2, out.data(), 2), -1);
  EXPECT_EQ(ormand_nn_execute_novalidate(env, nullptr, in.data(), 2, out.data(), 2), -1);
  size_t lines = 0;
  for (auto const& m : cap.messages()) lines += m.text == "c_interface:1322::ERROR:No graph specified.\n";
  EXPECT_EQ(lines, 2u);
  // Memory that was never loaded as a graph gets its own message, different from the one for a
  // null graph.
  int junk[8] = {};
  EXPECT_EQ(ormand_nn_execute(env, reinterpret_cast<OrmandNNGraph*>(junk), in.data(), 2, out.data(), 2), -1);
  EXPECT_TRUE(cap.contains("is not a loaded graph."));
}

TEST_F(Execute, AGraphWithoutOutputsTakesAnyOutputCountInMultiCoreUse) {
  OrmandNNGraph* none = nullptr;
  SampleGraph s;
  s.outputs = 0;
  ASSERT_EQ(load(s, &none), 0);
  Buffers io;
  auto in = io.inputs();
  auto out = io.outputs();
  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_execute(env, none, in.data(), 2, out.data(), 2), -1) << "a single core counts outputs";
  EXPECT_TRUE(cap.contains("graph expects 2 in and 0 out"));
  OrmandNNEnv* e = trisk::api::env_of(env);
  e->set_mc_info(true, 0, 1, 0);
  cap.clear();
  // The return value plays no part in this step; what counts is that the output count is no longer
  // a reason to refuse.
  ormand_nn_execute(env, none, in.data(), 2, out.data(), 2);
  EXPECT_FALSE(cap.contains("c_interface:1124")) << "the output count is taken as 0";
  // The setting belongs to the environment and not to the graph, so it is put back here.
  e->set_mc_info(false, 0, 1, 0);
}

// ---- tagged forms ----

struct WideBuffers {
  // io owns the memory, while in and out hold its addresses as plain numbers. Copying the struct
  // would give the copy new vectors but leave its records pointing at the first one's buffers.
  Buffers io;
  std::vector<ormand_nn_wide_tensordef> in, out;
  WideBuffers() {
    for (auto* v : {&io.a, &io.b}) in.push_back(wide(v->data(), kBytes, 4));
    for (auto* v : {&io.y, &io.z}) out.push_back(wide(v->data(), kBytes, 0));
  }
  static ormand_nn_wide_tensordef wide(void* p, uint64_t len, uint32_t rank) {
    ormand_nn_wide_tensordef t{};
    t.rank = rank;
    t.data = addr(p);
    t.dataLen = len;
    // This starts with all bits set. Had a run written just the low 32 bits, the value would read
    // 0xFFFFFFFF00000060 instead of 96.
    t.data_valid_len = 0xFFFFFFFFFFFFFFFFull;
    return t;
  }
  // The arguments carry the addresses of in and out, so a later change to a record is seen by the
  // next call without building them again. The two vectors must not grow in the meantime.
  std::vector<ormand_nn_tagged_arg> args() {
    return {arg(ORMAND_NN_ARG_TAG_IO_TENSORS_INPUT, addr(in.data()), in.size()),
            arg(ORMAND_NN_ARG_TAG_IO_TENSORS_OUTPUT, addr(out.data()), out.size())};
  }
};

TEST_F(Execute, TheTaggedFormsRunOnWideRecords) {
  for (bool validate : {true, false}) {
    WideBuffers w;
    auto a = w.args();
    int rc = validate ? ormand_nn_execute_graph(env, graph, a.data(), 2)
                      : ormand_nn_execute_graph_no_validate(env, graph, a.data(), 2);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(w.io.sums_and_products_right());
    EXPECT_EQ(w.out[1].data_valid_len, uint64_t{kBytes}) << "the high word is 0";
    EXPECT_EQ(w.out[1].rank, 4u);
    EXPECT_EQ(w.out[1].dims[3], 4u);
    EXPECT_EQ(w.out[1].data_type, 4u);
  }
}

TEST_F(Execute, TheTaggedFormsCheckTheirArguments) {
  WideBuffers w;
  auto a = w.args();
  zp_test::LogCapture cap;
  // Starting at the second record leaves out the inputs; a count of 1 further down leaves out the
  // outputs.
  EXPECT_EQ(ormand_nn_execute_graph(env, graph, a.data() + 1, 1), -1);
  EXPECT_TRUE(cap.contains("c_interface:1420::ERROR:targs.itensors is nullptr\n"));
  EXPECT_EQ(ormand_nn_execute_graph(env, graph, a.data(), 1), -1);
  EXPECT_TRUE(cap.contains("c_interface:1423::ERROR:targs.otensors is nullptr\n"));
  // In this form the missing output array shows up as an output count of 0, and the comparison
  // with the graph's two outputs refuses it.
  EXPECT_EQ(ormand_nn_execute_graph_no_validate(env, graph, a.data(), 1), -1) << "no outputs for a graph with two";
  EXPECT_TRUE(cap.contains("graph expects 2 in and 2 out"));
  EXPECT_EQ(ormand_nn_execute_graph(env, nullptr, a.data(), 2), -1);
  EXPECT_TRUE(cap.contains("c_interface:1322::ERROR:No graph specified.\n"));
  w.in[0].dataLen = kBytes - 1;
  EXPECT_EQ(ormand_nn_execute_graph_no_validate(env, graph, a.data(), 2), 6);
}

TEST_F(Execute, FarBuffersNeedAGraphThatTakesThem) {
  WideBuffers w;
  // The address lies above 32 bits, which makes the buffer far; the graph as loaded does not
  // accept that.
  w.in[1].data = 0x123400000000ull;
  auto a = w.args();
  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_execute_graph(env, graph, a.data(), 2), -1);
  EXPECT_TRUE(cap.contains(
      "c_interface:990::ERROR:far input tensor[1] at 0x123400000000 without pickle support is disallowed!\n"));
  WideBuffers v;
  v.out[0].data = 0x500000000ull;
  a = v.args();
  EXPECT_EQ(ormand_nn_execute_graph(env, graph, a.data(), 2), -1);
  EXPECT_TRUE(
      cap.contains("c_interface:1075::ERROR:far output tensor[0] at 0x500000000 without pickle support is disallowed!\n"));
}

// A graph that takes far buffers binds each to (translator tag + 17) | (range
// index << 16); without a range table there is no coded address, and the
// request is refused with the direction's invalid-address line.
TEST_F(Execute, FarBuffersOfAGraphThatTakesThemAreBoundByTheirCodedAddress) {
  Graph* g = as_graph(graph);
  // Far buffers are allowed by setting the graph's fields directly. The Kompra-D word is cleared
  // because a nonzero one would refuse them before any binding.
  g->farvm_io_tensor_addrs = true;
  g->options.enable_komprad = 0;
  // The refusals in this block depend on the range table being absent, so the table is created at
  // its end, after both have been checked.
  if (!g->far_address_table.io_tensor_tab) {
    WideBuffers w;
    w.in[1].data = 0x123400000000ull;
    auto a = w.args();
    zp_test::LogCapture cap;
    EXPECT_EQ(ormand_nn_execute_graph(env, graph, a.data(), 2), -1);
    EXPECT_TRUE(cap.contains("c_interface:997::ERROR:Invalid coded_addr=0x0 for input tensor[1]!\n"));
    EXPECT_TRUE(cap.contains("c_interface:1130::ERROR:Error with setting up inputs\n"));
    WideBuffers v;
    v.out[0].data = 0x123400000000ull;
    a = v.args();
    cap.clear();
    EXPECT_EQ(ormand_nn_execute_graph(env, graph, a.data(), 2), -1);
    EXPECT_TRUE(cap.contains("c_interface:1083::ERROR:Invalid coded_addr=0x0 for output tensor[0]!\n"));
    EXPECT_TRUE(cap.contains("c_interface:1136::ERROR:Error with setting up outputs\n"));
    ASSERT_TRUE(g->far_address_table.create_io_tensor_table(4));
  }
  const uint32_t tag = g->far_address_table.io_tab_index;
  WideBuffers w;
  // The two inputs lie in different ranges, so they should get range indexes 0 and 1.
  w.in[0].data = 0x123400000000ull;
  w.in[1].data = 0x567800000000ull;
  w.out[1].dataLen = kBytes - 1;  // refused after the inputs are bound: nothing runs
  auto a = w.args();
  zp_test::LogCapture cap(4);
  EXPECT_EQ(ormand_nn_execute_graph(env, graph, a.data(), 2), 6);
  char line[160];
  for (uint32_t k = 0; k < 2; ++k) {
    // The range index sits above bit 15: the first input is coded as tag + 17, the second as the
    // same value with 0x10000 added in.
    const uint32_t coded = (tag + 17) | (k << 16);
    std::snprintf(line, sizeof line, "c_interface:1000:tensors_in[%u] uncoded_addr=0x%012llx coded_addr=0x%x\n", k,
                  static_cast<unsigned long long>(w.in[k].data), coded);
    EXPECT_TRUE(cap.contains(line)) << line;
    // raw_data() holds the coded number here, which must not be followed as a pointer.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g->inputs[k]->raw_data()), uintptr_t{coded})
        << "a refused request leaves the inputs it bound";
  }
  EXPECT_TRUE(cap.contains("c_interface:1057::ERROR:Need 96 bytes of data for output 1, but only found 95 bytes\n"));
}

// A far buffer is refused whenever the graph's Kompra-D word is set, before
// the far-support test: surfaces are made from the tensors' bound addresses,
// and a far buffer is bound by a coded address, no address at all. Near
// buffers of such a graph are not affected by this check.
TEST_F(Execute, FarBuffersAndKompraDAreRefusedTogether) {
  Graph* g = as_graph(graph);
  struct Row {
    bool far_support;
    int32_t komprad_word;
    bool far_in;  // else the far buffer is output 1
    const char* line;
  };
  // The words 1, 2 and 0x100 lead to the same refusal, so any nonzero value counts and a test of
  // the lowest bit or byte would not do. With a word of 0, the far-support test decides.
  const Row rows[] = {
      {true, 1, true, "c_interface:982::ERROR:far input tensor and KompraD cannot be enabled together!\n"},
      {false, 2, true, "c_interface:982::ERROR:far input tensor and KompraD cannot be enabled together!\n"},
      {true, 0x100, false, "c_interface:1067::ERROR:far input tensor and KompraD cannot be enabled together!\n"},
      {false, 1, false, "c_interface:1067::ERROR:far input tensor and KompraD cannot be enabled together!\n"},
      {false, 0, true, "c_interface:990::ERROR:far input tensor[1] at 0x123400000000 without pickle support"},
      {false, 0, false, "c_interface:1075::ERROR:far output tensor[1] at 0x123400000000 without pickle support"},
  };
  // The rows change fields of the loaded graph, so both old values are kept and put back after the
  // loop.
  const bool support_was = g->farvm_io_tensor_addrs;
  const auto word_was = g->options.enable_komprad;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    g->farvm_io_tensor_addrs = r.far_support;
    g->options.enable_komprad = r.komprad_word;
    WideBuffers w;
    (r.far_in ? w.in[1] : w.out[1]).data = 0x123400000000ull;
    auto a = w.args();
    zp_test::LogCapture cap;
    EXPECT_EQ(ormand_nn_execute_graph(env, graph, a.data(), 2), -1);
    EXPECT_TRUE(cap.contains(r.line));
    EXPECT_TRUE(cap.contains(r.far_in ? "c_interface:1130::ERROR:Error with setting up inputs\n"
                                      : "c_interface:1136::ERROR:Error with setting up outputs\n"));
    // A refusal logs one reason and not both, so the two messages must exclude each other in each
    // row.
    const bool komprad_line = cap.contains("far input tensor and KompraD");
    EXPECT_EQ(komprad_line, r.komprad_word != 0);
    EXPECT_EQ(cap.contains("without pickle support"), r.komprad_word == 0) << "the Kompra-D test comes first";
  }
  g->farvm_io_tensor_addrs = support_was;
  g->options.enable_komprad = word_was;
}

TEST_F(Execute, IteratedRuns) {
  WideBuffers w;
  auto a = w.args();
  // iters works both ways: a nonzero value asks for that many runs, while 0 means run for the time
  // in usecs and get the number of runs back.
  uint32_t iters = 0;
  uint64_t usecs = 0, cycles = 0;
  EXPECT_EQ(ormand_nn_execute_graph_iters(env, graph, a.data(), 2, 0, 0, &iters, &usecs, &cycles), 0);
  EXPECT_EQ(iters, 0u) << "no time, no run";
  EXPECT_EQ(w.io.y[0], -7.0f);

  iters = 3;
  // The two flags ask for retention during the runs and for a release after them.
  EXPECT_EQ(ormand_nn_execute_graph_iters(env, graph, a.data(), 2, 1, 1, &iters, &usecs, &cycles), 0);
  EXPECT_EQ(iters, 3u);
  EXPECT_TRUE(w.io.sums_and_products_right());

  // New buffers are needed, because the outputs of w already hold the right results and could not
  // show that the timed call ran.
  WideBuffers t;
  a = t.args();
  iters = 0;
  // 20,000 microseconds are 20 milliseconds, and at least one run is expected whatever the
  // machine's speed.
  usecs = 20000;
  EXPECT_EQ(ormand_nn_execute_graph_iters(env, graph, a.data(), 2, 0, 0, &iters, &usecs, &cycles), 0);
  EXPECT_GE(iters, 1u);
  EXPECT_TRUE(t.io.sums_and_products_right());

  zp_test::LogCapture cap;
  iters = 2;
  t.in[0].dataLen = 1;
  EXPECT_EQ(ormand_nn_execute_graph_iters(env, graph, a.data(), 2, 0, 0, &iters, &usecs, &cycles), 6)
      << "stops at the first failure";
  EXPECT_EQ(ormand_nn_execute_graph_iters(env, graph, a.data(), 2, 0, 0, nullptr, &usecs, &cycles), -1);
}

// Without a graph every road ends in -1 with its lines; a counted run keeps the
// caller's count however early it stops; a release after the runs gives the
// retention up again.
TEST_F(Execute, IteratedRunsWithoutAGraphAndTheReleaseAfterThem) {
  // Counts messages that contain the text, so a test can tell one occurrence from two where
  // contains() cannot.
  auto count = [](zp_test::LogCapture const& c, const std::string& line) {
    size_t n = 0;
    for (auto const& m : c.messages()) n += m.text.find(line) != std::string::npos;
    return n;
  };
  WideBuffers w;
  auto a = w.args();
  uint32_t iters = 0;
  uint64_t usecs = 0, cycles = 0;
  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_execute_graph_iters(env, nullptr, a.data(), 2, 0, 0, &iters, &usecs, &cycles), -1)
      << "no time and no graph";
  EXPECT_EQ(iters, 0u);
  EXPECT_TRUE(cap.contains("c_interface:2118::ERROR:No graph specified.\n"));
  EXPECT_FALSE(cap.contains("c_interface:1322")) << "nothing ran";

  cap.clear();
  // Two runs are asked for, so the single 1322 line below proves that the second was not tried.
  iters = 2;
  EXPECT_EQ(ormand_nn_execute_graph_iters(env, nullptr, a.data(), 2, 0, 0, &iters, &usecs, &cycles), -1);
  EXPECT_EQ(iters, 2u);
  EXPECT_TRUE(cap.contains("c_interface:2118::ERROR:No graph specified.\n"));
  EXPECT_EQ(count(cap, "c_interface:1322::ERROR:No graph specified.\n"), 1u) << "stops at the first failure";

  cap.clear();
  // With both flags set, the failures at the start do not skip the release: it logs its own 2129
  // line and a second 2118 line when it turns retention off.
  iters = 1;
  EXPECT_EQ(ormand_nn_execute_graph_iters(env, nullptr, a.data(), 2, 1, 1, &iters, &usecs, &cycles), -1);
  EXPECT_TRUE(cap.contains("c_interface:2129::ERROR:No graph specified.\n"));
  EXPECT_EQ(count(cap, "c_interface:2118::ERROR:No graph specified.\n"), 2u) << "at the start and at the release";

  Graph* g = as_graph(graph);
  iters = 3;
  w.in[1].dataLen = kBytes - 1;
  EXPECT_EQ(ormand_nn_execute_graph_iters(env, graph, a.data(), 2, 1, 0, &iters, &usecs, &cycles), 6);
  EXPECT_EQ(iters, 3u) << "a counted run leaves the count";
  // The failed run does not end the retention; without the release flag the graph stays in that
  // mode.
  EXPECT_TRUE(g->in_retention_mode()) << "no release asked for";
  // The arguments in a still point at w.in, so restoring the length here is enough for the next
  // call.
  w.in[1].dataLen = kBytes;
  EXPECT_EQ(ormand_nn_execute_graph_iters(env, graph, a.data(), 2, 1, 1, &iters, &usecs, &cycles), 0);
  EXPECT_TRUE(w.io.sums_and_products_right());
  EXPECT_FALSE(g->in_retention_mode()) << "the release ends the retention";
  EXPECT_EQ(iters, 3u);
}

TEST_F(Execute, RetentionAndExplicitRelease) {
  EXPECT_EQ(ormand_nn_set_retention_mode(env, graph, 1), 0);
  Buffers io;
  auto in = io.inputs();
  auto out = io.outputs();
  ASSERT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0);
  EXPECT_EQ(ormand_nn_cached_release_explicit(env, graph), 0);
  EXPECT_EQ(ormand_nn_check_yield_cached_release(env, graph), 0) << "no yield was asked for";
  EXPECT_EQ(ormand_nn_set_retention_mode(env, graph, 0), 0);
  zp_test::LogCapture cap;
  // Each of the three calls has its own line for a missing graph: 2118 for the mode, 2129 for the
  // release and 2144 for the yield check.
  EXPECT_EQ(ormand_nn_set_retention_mode(env, nullptr, 1), -1);
  EXPECT_TRUE(cap.contains("c_interface:2118::ERROR:No graph specified.\n"));
  EXPECT_EQ(ormand_nn_cached_release_explicit(env, nullptr), -1);
  EXPECT_TRUE(cap.contains("c_interface:2129::ERROR:No graph specified.\n"));
  EXPECT_EQ(ormand_nn_check_yield_cached_release(env, nullptr), -1);
  EXPECT_TRUE(cap.contains("c_interface:2144::ERROR:No graph specified.\n"));
}

// ---- subgraphs ----

TEST_F(Execute, AnEnqueuedSubgraphRunsAfterItsRoot) {
  OrmandNNGraph* sub = nullptr;
  SampleGraph s;
  s.outputs = 1;
  // The subgraph is loaded with an id 5 above the root's; a queued record keeps this distance as
  // its id_offset.
  ASSERT_EQ(load(s, &sub, {}, {}, as_graph(graph)->get_id() + 5), 0);
  Buffers root_io(1.0f), sub_io(4.0f);
  auto sub_in = sub_io.inputs();
  auto sub_out = sub_io.outputs();
  // The subgraph's buffers are bound now but used during the root's execution, so sub_io must stay
  // alive until that returns.
  ASSERT_EQ(ormand_nn_enqueue_subgraph(env, graph, sub, 1, sub_in.data(), 2, sub_out.data(), 1), 0);
  EXPECT_EQ(sub_io.y[0], -7.0f) << "nothing runs yet";
  auto in = root_io.inputs();
  auto out = root_io.outputs();
  ASSERT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0);
  EXPECT_TRUE(root_io.sums_and_products_right());
  // The subgraph has one output, so just the sums are compared.
  for (unsigned i = 0; i < kElems; ++i) ASSERT_EQ(sub_io.y[i], sub_io.a[i] + sub_io.b[i]) << i;

  // Refused buffers queue nothing.
  Buffers again(9.0f);
  auto short_in = again.inputs(kBytes - 1);
  auto again_out = again.outputs();
  EXPECT_EQ(ormand_nn_enqueue_subgraph(env, graph, sub, 1, short_in.data(), 2, again_out.data(), 1), 6);
  // The root runs once more without the refused subgraph, so the buffers of again must keep their
  // pattern.
  ASSERT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0);
  EXPECT_EQ(again.y[0], -7.0f);
  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_enqueue_subgraph(env, nullptr, sub, 1, sub_in.data(), 2, sub_out.data(), 1), -1);
  EXPECT_TRUE(cap.contains("c_interface:1398::ERROR:Unable to enqueue subgraph to provided graph\n"));
}

TEST_F(Execute, ConfigureQueuesTheSubgraphOfItsArguments) {
  OrmandNNGraph* sub = nullptr;
  ASSERT_EQ(load(SampleGraph{}, &sub), 0);
  WideBuffers w;
  auto a = w.args();
  // In this record the address is the subgraph and the length is the number of iterations, here 2.
  a.push_back(arg(ORMAND_NN_ARG_TAG_SUBGRAPH_EXECUTE, addr(sub), 2));
  ASSERT_EQ(ormand_nn_configure_graph(env, graph, a.data(), 3), 0);
  Buffers root;
  auto in = root.inputs();
  auto out = root.outputs();
  ASSERT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0);
  EXPECT_TRUE(w.io.sums_and_products_right());

  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_configure_graph(env, graph, nullptr, 0), 0) << "nothing to configure";
  // A count of 2 cuts off the subgraph record, which was pushed last, and leaves tensor arrays
  // that belong to no subgraph.
  EXPECT_EQ(ormand_nn_configure_graph(env, graph, a.data(), 2), -1);
  EXPECT_TRUE(cap.contains("c_interface:1309::ERROR:I/O tensors MUST be accompanied with sub-graph execute info!\n"));
  EXPECT_EQ(ormand_nn_configure_graph(env, nullptr, a.data(), 3), -1);
  EXPECT_TRUE(cap.contains("c_interface:1281::ERROR:invalid graph to configure!\n"));
  ormand_nn_tagged_arg bad = arg(4, 0, 0);
  EXPECT_EQ(ormand_nn_configure_graph(env, graph, &bad, 1), -1);
  EXPECT_TRUE(cap.contains("c_interface:1288::ERROR:failed to configure graph "));
  // Configuring reports refused subgraph buffers as 1, while its other refusals above return -1.
  w.in[0].rank = 2;
  EXPECT_EQ(ormand_nn_configure_graph(env, graph, a.data(), 3), 1) << "the subgraph's buffers were refused";
}

// A first run (kind 1) queued by the interface records its start in the
// core trace when the option asks for it.
TEST_F(Execute, AQueuedSubgraphsFirstRunIsRecordedInTheCoreTrace) {
  OrmandNNGraph* sub = nullptr;
  SampleGraph s;
  s.outputs = 1;
  Graph* root = as_graph(graph);
  // The id differs from the root's, so the record searched for below cannot be mistaken for one of
  // the root's own.
  ASSERT_EQ(load(s, &sub, {}, {}, root->get_id() + 2), 0);
  ASSERT_EQ(ormand_nn_set_option(env, graph, "enable_pexilcore_optrace", "1"), 0);
  Buffers sub_io(4.0f), root_io;
  auto sub_in = sub_io.inputs();
  auto sub_out = sub_io.outputs();
  ASSERT_EQ(ormand_nn_enqueue_subgraph(env, graph, sub, 1, sub_in.data(), 2, sub_out.data(), 1), 0);
  auto in = root_io.inputs();
  auto out = root_io.outputs();
  ASSERT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0);
  uint32_t n = 0;
  // The first call gives the number of events, and the vector must have that size before the
  // second call fills it.
  ASSERT_EQ(ormand_nn_get_trace_info_size(env, graph, &n, nullptr, nullptr, nullptr), 0);
  std::vector<traceevent> events(n);
  ASSERT_EQ(ormand_nn_get_trace_info(env, graph, events.data(), n), 0);
  const unsigned long sub_id = as_graph(sub)->get_id();
  bool found = false;
  for (traceevent const& e : events) found = found || (e.exec_address == 2 && e.op_id == sub_id);
  EXPECT_TRUE(found) << "the subgraph's start record";
}

// The queueing holds the run locks of both graphs: while another thread
// holds either one, nothing is bound or queued.
TEST_F(Execute, QueueingWaitsForTheRunLocksOfRootAndSubgraph) {
  OrmandNNGraph* sub = nullptr;
  SampleGraph s;
  s.outputs = 1;
  Graph* root = as_graph(graph);
  ASSERT_EQ(load(s, &sub, {}, {}, root->get_id() + 4), 0);
  Buffers sub_io(4.0f);
  auto sub_in = sub_io.inputs();
  auto sub_out = sub_io.outputs();
  // Each lock is held alone in turn, so a call that took just one of the two would get through in
  // one of the rounds.
  for (Graph* held : {root, as_graph(sub)}) {
    auto hold = held->hold_run();
    // 99 is no return value of the call, so it means that the call has not finished.
    std::atomic<int> result{99};
    std::thread t([&] { result = ormand_nn_enqueue_subgraph(env, graph, sub, 1, sub_in.data(), 2, sub_out.data(), 1); });
    // A thread that starts late cannot spoil this check, since result stays 99 in that case too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), 99) << "queued while a run lock was held";
    EXPECT_TRUE(root->subgraph_stack.empty());
    // The lock must be given up before the join, or both threads would wait for each other.
    hold.unlock();
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(root->subgraph_stack.size(), 1u);
    // The second round expects an empty stack at first and one record at the end, so the first
    // round's record is removed.
    root->subgraph_stack.clear();
  }
}

// A stack that cannot grow: the call fails and takes back what it pushed.
TEST_F(Execute, AQueueThatCannotGrowFailsAndLeavesTheStackAsItWas) {
  OrmandNNGraph* sub = nullptr;
  SampleGraph s;
  s.outputs = 1;
  Graph* root = as_graph(graph);
  ASSERT_EQ(load(s, &sub, {}, {}, root->get_id() + 6), 0);
  Buffers sub_io(4.0f);
  auto sub_in = sub_io.inputs();
  auto sub_out = sub_io.outputs();
  ASSERT_EQ(ormand_nn_enqueue_subgraph(env, graph, sub, 1, sub_in.data(), 2, sub_out.data(), 1), 0);
  zp_test::LogCapture cap;
  // The stack's blocks hold 64 records (512 bytes): the fourth new block fails.
  g_fail_size = 512;
  g_fail_countdown = 3;
  // 1,024 records fill 16 blocks of 64, so the fourth allocation is surely reached while records
  // are already pushed.
  const int r = ormand_nn_enqueue_subgraph(env, graph, sub, 1024, sub_in.data(), 2, sub_out.data(), 1);
  // The countdown is read before it is reset, because its value of -1 is the proof that the
  // failure took place; the reset then keeps later allocations from failing.
  const int left = g_fail_countdown;
  g_fail_countdown = -1;
  EXPECT_EQ(left, -1) << "the allocation failed";
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(cap.contains("::ERROR:the subgraph stack cannot hold "));
  // One record is left, the one queued before the failure, so the records pushed by the failed
  // call were taken back.
  ASSERT_EQ(root->subgraph_stack.size(), 1u);
  EXPECT_EQ(root->subgraph_stack.back().kind, 1u);
  WideBuffers w;
  auto a = w.args();
  // The subgraph was loaded with one output, so the output array must be given with a length of 1.
  a[1].iov.length = 1;
  a.push_back(arg(ORMAND_NN_ARG_TAG_SUBGRAPH_EXECUTE, addr(sub), 1024));
  g_fail_size = 512;
  g_fail_countdown = 3;
  // The same failure on the configure path gives 1, not -1, and must leave the stack just as it
  // was. The buffers of w have been bound by then and stay bound.
  EXPECT_EQ(ormand_nn_configure_graph(env, graph, a.data(), 3), 1);
  g_fail_countdown = -1;
  EXPECT_EQ(root->subgraph_stack.size(), 1u);
  Buffers root_io;
  auto in = root_io.inputs();
  auto out = root_io.outputs();
  ASSERT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0);
  // The one record left runs, on the buffers bound last.
  for (unsigned i = 0; i < kElems; ++i) ASSERT_EQ(w.io.y[i], w.io.a[i] + w.io.b[i]) << i;
}

TEST_F(Execute, ASubgraphCountOfZeroIsRefusedAndLargerCountsQueueOneRecordEach) {
  OrmandNNGraph* sub = nullptr;
  SampleGraph s;
  s.outputs = 1;
  ASSERT_EQ(load(s, &sub, {}, {}, as_graph(graph)->get_id() + 3), 0);
  Buffers sub_io(4.0f);
  auto sub_in = sub_io.inputs();
  auto sub_out = sub_io.outputs();
  WideBuffers w;
  auto a = w.args();
  a[1].iov.length = 1;  // the subgraph's one output
  a.push_back(arg(ORMAND_NN_ARG_TAG_SUBGRAPH_EXECUTE, addr(sub), 0));
  Graph* root = as_graph(graph);
  {
    zp_test::LogCapture cap;
    // A count of 0 is refused by both ways of queueing, each with its own line, rather than
    // accepted as a call that does nothing.
    EXPECT_EQ(ormand_nn_configure_graph(env, graph, a.data(), 3), -1);
    EXPECT_TRUE(cap.contains("c_interface:1297::ERROR:subgraph iteration count 0: nothing would run\n"));
    EXPECT_EQ(ormand_nn_enqueue_subgraph(env, graph, sub, 0, sub_in.data(), 2, sub_out.data(), 1), -1);
    EXPECT_TRUE(cap.contains("c_interface:1402::ERROR:subgraph iteration count 0: nothing would run\n"));
    EXPECT_TRUE(root->subgraph_stack.empty());
  }
  a.back().iov.length = 3;
  ASSERT_EQ(ormand_nn_configure_graph(env, graph, a.data(), 3), 0);
  EXPECT_EQ(root->subgraph_stack.size(), 3u) << "one record per iteration";
  ASSERT_EQ(ormand_nn_enqueue_subgraph(env, graph, sub, 2, sub_in.data(), 2, sub_out.data(), 1), 0);
  EXPECT_EQ(root->subgraph_stack.size(), 5u);
  // Each record's kind is its run number; the stack gives the runs back in order.
  std::vector<uint32_t> kinds, offsets;
  for (Graph::SubGraphInfo const& e : root->subgraph_stack) {
    kinds.push_back(e.kind);
    offsets.push_back(e.id_offset);
  }
  // A call pushes its highest run number first: 3, 2, 1 from configure, then 2, 1 from enqueue.
  // Taken from the back, each call's runs therefore start with 1.
  EXPECT_EQ(kinds, (std::vector<uint32_t>{3, 2, 1, 2, 1}));
  // The subgraph's id is the root's plus 3, which gives the offset in all five records.
  EXPECT_EQ(offsets, std::vector<uint32_t>(5, 3u));
  Buffers root_io;
  auto in = root_io.inputs();
  auto out = root_io.outputs();
  ASSERT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0);
  EXPECT_TRUE(root->subgraph_stack.empty());
  // The enqueue call bound sub_io after configure had bound w, so the results are looked for in
  // sub_io.
  for (unsigned i = 0; i < kElems; ++i) ASSERT_EQ(sub_io.y[i], sub_io.a[i] + sub_io.b[i]) << i;
}

// ---- two callers ----

TEST_F(Execute, TheDualBarrierStartsTwoGraphsTogether) {
  OrmandNNGraph* second = nullptr;
  ASSERT_EQ(load(SampleGraph{}, &second), 0);
  ASSERT_EQ(ormand_nn_use_dual_barrier(env, 1), 0);
  Buffers x(1.0f), y(2.0f);
  // Neither call returns -5, so a leftover would show. Each variable is written by one thread and
  // read after both joins.
  int rx = -5, ry = -5;
  // Two threads are needed: with the barrier on, one execution may wait for the other to arrive.
  std::thread tx([&] {
    auto in = x.inputs();
    auto out = x.outputs();
    rx = ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2);
  });
  std::thread ty([&] {
    auto in = y.inputs();
    auto out = y.outputs();
    ry = ormand_nn_execute(env, second, in.data(), 2, out.data(), 2);
  });
  tx.join();
  ty.join();
  // The barrier is a setting of the environment, so it is switched off before anything else runs
  // there.
  ormand_nn_use_dual_barrier(env, 0);
  EXPECT_EQ(rx, 0);
  EXPECT_EQ(ry, 0);
  EXPECT_TRUE(x.sums_and_products_right());
  EXPECT_TRUE(y.sums_and_products_right());
}

// ---- environment handles ----

// Handles that ormand_nn_open did not give, or that were closed, are refused by
// every entry point that uses an environment: nothing is followed or freed.
TEST_F(Execute, HandlesThatAreNoOpenEnvironmentAreRefusedEverywhere) {
  uint64_t closed = 0;
  ASSERT_EQ(ormand_nn_open("&ormnn_workers=0", &closed), 0);
  ASSERT_EQ(ormand_nn_close(closed), 0);
  // This is readable, aligned memory, so following it would not crash by itself; the refusal has
  // to come from knowing which environments are open.
  alignas(8) static uint32_t made_up[64] = {};
  // The last handle keeps the low 32 bits of the open environment and sets bit 32, so a lookup
  // that cut the handle to 32 bits would wrongly accept it.
  struct Handle {
    const char* what;
    uint64_t h;
  } handles[] = {
      {"closed", closed},
      {"made up", addr(made_up)},
      {"a graph's address", addr(graph)},
      {"an open one with high bits", env | (uint64_t{1} << 32)},
  };
  Buffers io;
  auto in = io.inputs();
  auto out = io.outputs();
  WideBuffers w;
  auto wide = w.args();
  // Apart from the handle, the arguments are complete, with a subgraph record added for configure.
  auto with_sub = wide;
  with_sub.push_back(arg(ORMAND_NN_ARG_TAG_SUBGRAPH_EXECUTE, addr(graph), 1));
  std::vector<uint8_t> blob = last_bytes();
  for (Handle const& h : handles) {
    SCOPED_TRACE(h.what);
    zp_test::LogCapture cap;
    // n starts at 77 so that a refused query can be seen to leave the caller's variable alone.
    uint32_t n = 77, iters = 1;
    uint64_t usecs = 0, cycles = 0;
    // made starts as a known graph; finding the same pointer after both creating calls shows that
    // neither wrote its result.
    OrmandNNGraph* made = graph;
    EXPECT_EQ(ormand_nn_set_thread_count(h.h, 0, 1), -1);
    EXPECT_EQ(ormand_nn_get_thread_count(h.h, 0, &n), -1);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(ormand_nn_execute(h.h, graph, in.data(), 2, out.data(), 2), -1);
    EXPECT_EQ(ormand_nn_execute_novalidate(h.h, graph, in.data(), 2, out.data(), 2), -1);
    EXPECT_EQ(ormand_nn_execute_graph(h.h, graph, wide.data(), 2), -1);
    EXPECT_EQ(ormand_nn_execute_graph_no_validate(h.h, graph, wide.data(), 2), -1);
    EXPECT_EQ(ormand_nn_execute_graph_iters(h.h, graph, wide.data(), 2, 0, 0, &iters, &usecs, &cycles), -1);
    EXPECT_EQ(ormand_nn_configure_graph(h.h, graph, with_sub.data(), 3), -1);
    EXPECT_EQ(ormand_nn_enqueue_subgraph(h.h, graph, graph, 1, in.data(), 2, out.data(), 2), -1);
    EXPECT_EQ(ormand_nn_cached_release_explicit(h.h, graph), -1);
    EXPECT_EQ(ormand_nn_check_yield_cached_release(h.h, graph), -1);
    EXPECT_EQ(ormand_nn_deserialize_graph(h.h, &made, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                          nullptr, 0),
              -1);
    EXPECT_EQ(ormand_nn_init(h.h, &made, 0, nullptr, 0), -1);
    EXPECT_EQ(made, graph) << "no graph was made";
    EXPECT_EQ(ormand_nn_close(h.h), -1);
    char line[96];
    std::snprintf(line, sizeof line, "::ERROR:Environment 0x%llx is not an open environment.\n",
                  static_cast<unsigned long long>(h.h));
    EXPECT_TRUE(cap.contains(line));
    EXPECT_EQ(io.y[0], -7.0f) << "nothing ran";
  }
  // The configure and enqueue calls of every round were refused, so nothing may be waiting on the
  // graph.
  EXPECT_TRUE(as_graph(graph)->subgraph_stack.empty());
  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_close(closed), -1) << "a second close is refused, not a second delete";
  EXPECT_TRUE(cap.contains("c_interface:232::ERROR:Environment"));
  ASSERT_EQ(ormand_nn_execute(env, graph, in.data(), 2, out.data(), 2), 0) << "the open environment still works";
  EXPECT_TRUE(io.sums_and_products_right());
}

}  // namespace
}  // namespace execute_test
}  // namespace api_test

// Options by name, the graph name and the profiling readers of a loaded
// graph: the text copy rule and the ring copies, checked against the ring
// writer itself.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "tests/engine/api/api_fixture.h"
#include "tests/support/log_capture.h"

namespace api_test {
namespace info_test {
namespace {

class Info : public ApiTest {
 protected:
  void SetUp() override { ASSERT_EQ(load(zp_test::SampleGraph{}, &graph), 0); }
  Graph& g() { return *as_graph(graph); }
  OrmandNNGraph* graph = nullptr;
};

TEST_F(Info, OptionsAreCopiedWholeOrCutWithAWarning) {
  ASSERT_EQ(ormand_nn_set_option(env, graph, "seq_sf_algo", "greedy"), 0);
  struct Case {
    uint32_t size;
    const char* text;
    bool warned;
  };
  for (Case c : {Case{7, "greedy", false}, Case{6, "greed", true}, Case{1, "", true}}) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    zp_test::LogCapture cap(1);
    EXPECT_EQ(ormand_nn_get_option(env, graph, "seq_sf_algo", buf, c.size), 0) << c.size;
    EXPECT_STREQ(buf, c.text) << c.size;
    EXPECT_EQ(buf[c.size], '#') << "nothing past the buffer";
    EXPECT_EQ(cap.contains("c_interface:897:WARNING:Truncation occurred when copying value of option 'seq_sf_algo' to "
                           "buffer\n"),
              c.warned)
        << c.size;
  }
  char keep = '#';
  zp_test::LogCapture cap(1);
  EXPECT_EQ(ormand_nn_get_option(env, graph, "seq_sf_algo", &keep, 0), 0);
  EXPECT_EQ(keep, '#') << "size 0 writes nothing";
  EXPECT_TRUE(cap.contains("Truncation occurred"));
  EXPECT_EQ(ormand_nn_get_option(env, graph, "no_such_option", &keep, 1), -1);
  EXPECT_EQ(ormand_nn_set_option(env, graph, "no_such_option", "1"), -1);
  EXPECT_EQ(ormand_nn_get_option(env, nullptr, "seq_sf_algo", &keep, 1), -1);
  EXPECT_TRUE(cap.contains("c_interface:889::ERROR:No graph specified.\n"));
  EXPECT_EQ(ormand_nn_set_option(env, nullptr, "seq_sf_algo", "x"), -1);
  EXPECT_TRUE(cap.contains("c_interface:853::ERROR:No graph specified.\n"));
}

TEST_F(Info, TheGraphName) {
  EXPECT_EQ(ormand_nn_set_graph_name(graph, "first"), 0);
  EXPECT_STREQ(ormand_nn_get_graph_name(graph), "first");
  EXPECT_EQ(ormand_nn_set_graph_name(nullptr, "x"), -1);
  EXPECT_EQ(ormand_nn_get_graph_name(nullptr), nullptr);
}

TEST_F(Info, TraceSizesAndTheReadersAddress) {
  uint32_t size = 0, tid = 7;
  void* fn = nullptr;
  const char* ref = nullptr;
  ASSERT_EQ(ormand_nn_get_trace_info_size(env, graph, &size, &tid, &fn, &ref), 0);
  EXPECT_EQ(size, g().optrace_size());
  EXPECT_EQ(tid, g().get_exec_tid());
  EXPECT_EQ(fn, reinterpret_cast<void*>(&ormand_nn_get_trace_info));
  EXPECT_STREQ(ref, "ormand_nn_reference_string");
  fn = nullptr;
  ref = nullptr;
  EXPECT_EQ(ormand_nn_get_trace_addr_info(env, &fn, &ref), 0);
  EXPECT_EQ(fn, reinterpret_cast<void*>(&ormand_nn_get_trace_info));
  EXPECT_STREQ(ref, "ormand_nn_reference_string");
  EXPECT_EQ(ormand_nn_get_trace_addr_info(env, nullptr, nullptr), 0);
  std::vector<uint8_t> events(40 * size);
  EXPECT_EQ(ormand_nn_get_trace_info(env, graph, events.data(), size), 0);
  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_get_trace_info(env, graph, events.data(), 1), -1) << "too small for the two time checks";
  EXPECT_TRUE(cap.contains("c_interface:1730::ERROR:Error retrieving optrace information.\n"));
  EXPECT_EQ(ormand_nn_get_trace_info(env, graph, nullptr, 5), -1);
  EXPECT_EQ(ormand_nn_get_trace_info_size(env, nullptr, &size, &tid, nullptr, nullptr), -1);
}

// Records the ring writer stamped with their sequence number.
template <class Ring>
void write_records(Ring& ring, uint32_t n, uint32_t first_seq) {
  for (uint32_t i = 0; i < n; ++i) {
    auto* rec = ring.advance();
    std::memset(rec->data(), 0, rec->size());
    const uint32_t seq = first_seq + i;
    std::memcpy(rec->data(), &seq, 4);        // the run ring's copy starts at byte 0
    std::memcpy(rec->data() + 24, &seq, 4);   // the yield ring's at byte 24
  }
}

TEST_F(Info, RunInfoCopiesEveryRecordTheSizeQueryCounts) {
  auto& runs = g().run_trace;
  auto& yields = g().yield_stats;
  const uint32_t cap_runs = static_cast<uint32_t>(runs.records.size());
  const uint32_t cap_yields = static_cast<uint32_t>(yields.records.size());
  runs.reset();
  yields.reset();
  uint32_t a = 9, b = 9;
  ASSERT_EQ(ormand_nn_get_run_info_size(env, graph, &a, &b), 0);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  std::vector<uint8_t> ra(144 * (cap_runs + 1), 0xEE), rb(80 * (cap_yields + 1), 0xEE);
  ASSERT_EQ(ormand_nn_get_run_info(env, graph, ra.data(), cap_runs, rb.data(), cap_yields, 0), 0);
  EXPECT_EQ(ra[0], 0xEE) << "an empty ring copies nothing";

  // Partly filled: records 0..4 in storage order.
  write_records(runs, 5, 100);
  write_records(yields, 3, 200);
  ASSERT_EQ(ormand_nn_get_run_info_size(env, graph, &a, &b), 0);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 3u);
  ASSERT_EQ(ormand_nn_get_run_info(env, graph, ra.data(), cap_runs, rb.data(), cap_yields, 0), 0);
  for (uint32_t i = 0; i < 5; ++i) {
    uint32_t seq;
    std::memcpy(&seq, ra.data() + 144 * i, 4);
    EXPECT_EQ(seq, 100 + i);
  }
  EXPECT_EQ(ra[144 * 5], 0xEE);
  uint32_t seq;
  std::memcpy(&seq, rb.data() + 80 * 2, 4);
  EXPECT_EQ(seq, 202u) << "bytes 24 on of a yield record";

  // Wrapped past the end of the storage: the size query counts the whole
  // capacity, and the copy yields that many records, each once.
  write_records(runs, cap_runs + 7, 1000);
  ASSERT_TRUE(runs.wrapped);
  ASSERT_EQ(ormand_nn_get_run_info_size(env, graph, &a, &b), 0);
  ASSERT_EQ(a, cap_runs);
  std::fill(ra.begin(), ra.end(), 0xEE);
  ASSERT_EQ(ormand_nn_get_run_info(env, graph, ra.data(), a, nullptr, 0, 0), 0);
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < a; ++i) {
    std::memcpy(&seq, ra.data() + 144 * i, 4);
    seen.insert(seq);
  }
  EXPECT_EQ(seen.size(), cap_runs);
  EXPECT_EQ(*seen.begin(), 1007u) << "the oldest record still held";
  EXPECT_EQ(*seen.rbegin(), 1000u + cap_runs + 6) << "the newest";
  // The same with the first index the writer may move.
  runs.second = 3;
  std::fill(ra.begin(), ra.end(), 0xEE);
  ASSERT_EQ(ormand_nn_get_run_info(env, graph, ra.data(), a, nullptr, 0, 0), 0);
  seen.clear();
  for (uint32_t i = 0; i < a; ++i) {
    std::memcpy(&seq, ra.data() + 144 * i, 4);
    seen.insert(seq);
  }
  EXPECT_EQ(seen.size(), cap_runs) << "slots 0 to first are copied too";
  // A maximum smaller than the ring; then the reset.
  std::fill(ra.begin(), ra.end(), 0xEE);
  ASSERT_EQ(ormand_nn_get_run_info(env, graph, ra.data(), 2, nullptr, 0, 1), 0);
  EXPECT_EQ(ra[144 * 2], 0xEE);
  ASSERT_EQ(ormand_nn_get_run_info_size(env, graph, &a, &b), 0);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(ormand_nn_get_run_info(env, nullptr, nullptr, 0, nullptr, 0, 0), -1);
}

TEST_F(Info, OpInfo) {
  uint32_t n = 0;
  ASSERT_EQ(ormand_nn_get_op_info_size(env, graph, &n), 0);
  EXPECT_EQ(n, g().get_num_opinfos());
  ASSERT_GT(n, 1u);
  std::vector<uint8_t> items(24 * n + 24, 0xEE);
  ASSERT_EQ(ormand_nn_get_op_info(env, graph, items.data(), n - 1), 0);
  EXPECT_EQ(items[24 * (n - 1)], 0xEE) << "no more than asked";
  EXPECT_EQ(ormand_nn_get_op_info(env, graph, nullptr, 3), 0) << "a null array takes nothing";
  EXPECT_EQ(ormand_nn_get_op_info_size(env, nullptr, &n), -1);
}

}  // namespace
}  // namespace info_test
}  // namespace api_test

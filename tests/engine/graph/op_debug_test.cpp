// The op debug hook and its dump files, and the bandwidth statistics of a
// Trevo context: a rank-2 output of 3 x 5 floats written as a meta file and
// 15 values, the description lines at level 11, and the hook that only
// forwards the status when debugging is off or the op failed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/op_debug.h"
#include "engine/graph/ops/op.h"
#include "engine/graph/trevo_context.h"
#include "engine/tensor/interface.h"
#include "platform/test_u2g.h"
#include "tests/engine/graph/op_test_tensors.h"
#include "tests/support/log_capture.h"

namespace op_debug_test {
namespace {

// A rank-2 tensor of floats, dims 3 x 5, element (i, j) = 10 i + j + 0.5.
class Grid final : public op_test::ValueTensor {
 public:
  Grid() {
    // Index 7 is row 1, column 2 and holds 12.5. No two elements are equal and each is exact in a
    // float, so the dump can be compared with EXPECT_EQ and a misplaced value shows.
    for (unsigned i = 0; i < 15; ++i) v[i] = 10.0f * float(i / 5) + float(i % 5) + 0.5f;
  }
  trisk::InterfaceRef interface() const override {
    auto const* row = &trisk::ifc_method_table[static_cast<unsigned>(DType::Float32)];
    return {row, row};
  }
  unsigned rank() const override { return 2; }
  unsigned dim(unsigned i) const override { return i == 0 ? 3 : i == 1 ? 5 : 1; }
  // Row-major like the constructor: at = {1, 2} gives v[7]. The indices are not range-checked, so
  // the caller must keep them within 3 x 5; ref may be null when only the address is wanted.
  void* element_addr(unsigned rank, long const* at, trisk::InterfaceRef* ref) const override {
    if (rank != 2) return nullptr;
    if (ref) *ref = interface();
    return const_cast<float*>(&v[at[0] * 5 + at[1]]);
  }
  float v[15];
};

class OneOutputOp final : public Op {
 public:
  GraphStatus execute(Graph*, trisk::OsS) const override { return 0; }
  GraphStatus allocate(Graph&) override { return 0; }
  bool is_valid() const override { return true; }
  std::pair<unsigned, unsigned> num_inputs_outputs() const override { return {0, 1}; }
  void serialize(trisk::SerOpsInterface&) const override {}
  Tensor const* get_input_output(unsigned, bool is_input) const override { return is_input ? nullptr : &out; }
  Grid out;
};

int g_calls = 0;
// The object is the address of the fixture's status, which comes back unchanged. A test can thus
// choose what the op seems to return, and g_calls shows how often the hook ran it.
GraphStatus wrapped(void const* object, Graph*, trisk::OsS) {
  ++g_calls;
  return *static_cast<GraphStatus const*>(object);
}

std::string read_text(std::filesystem::path const& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct OpDebug : ::testing::Test {
  OpDebug() {
    // The process id keeps test processes running at the same time out of each other's directory,
    // and the removal clears what an earlier process of the same id may have left.
    dir = std::filesystem::temp_directory_path() / ("zp_op_debug_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    trisk::OpExtraInfo x;
    x.op_id = 0x12;
    x.gate = 4;
    x.done = 5;
    // The hook finds the op's id and checkpoints under this key; the id 0x12 also ends up in the
    // names of its dump files.
    g.extra_info.find_or_insert(trisk::extra_info_key(&op)) = x;
  }
  ~OpDebug() override { std::filesystem::remove_all(dir); }

  // The record points at the status member, which therefore has to be set before the call; the
  // record itself lasts only for that call.
  GraphStatus hook(GraphStatus wrapped_status, trisk::ListType list = trisk::ListType(0)) {
    status = wrapped_status;
    GraphData::DebugHookRecord r{&wrapped, &status, &op, list};
    return Graph::debug_op_hook(&r, &g, trisk::OsS(1));
  }
  size_t files() const {
    size_t n = 0;
    for (auto const& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  std::filesystem::path dir;
  Graph g{7};
  OneOutputOp op;
  GraphStatus status = 0;
};

TEST_F(OpDebug, TheDumpOfARankTwoOutput) {
  // The op id is written as 16 hex digits and the output index as two digits, hence names ending
  // in 0012_03. The tensor's two dims are filled up with 1s to four.
  ASSERT_EQ(trisk::write_op_debug_files(dir.c_str(), "", 0x12, 3, op.out), 0);
  EXPECT_EQ(read_text(dir / "meta_0000000000000012_03.py"),
            "{\t'id':0x0000000000000012, 'out_idx':3,\n\t'dims':[3,5,1,1],\n}\n");
  const std::string raw = read_text(dir / "data_0000000000000012_03.raw");
  ASSERT_EQ(raw.size(), 15 * sizeof(float));
  std::vector<float> v(15);
  std::memcpy(v.data(), raw.data(), raw.size());
  for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(v[i], op.out.v[i]) << i;

  // A name of 2,048 characters or more, or a directory that is not there: no files.
  EXPECT_EQ(trisk::write_op_debug_files(std::string(2040, 'd').c_str(), "", 1, 0, op.out), -1);
  EXPECT_EQ(trisk::write_op_debug_files((dir / "absent").c_str(), "", 1, 0, op.out), -1);
  EXPECT_EQ(files(), 2u);
}

TEST_F(OpDebug, TheHookDescribesTheOpAtLevelElevenAndDumpsItsOutputs) {
  g.options.op_debug = true;
  g.options.op_debug_data_hash = true;
  g.options.op_debug_dumpdir = dir.string();
  zp_test::LogCapture log(11);
  // The counter is a global that earlier tests may have raised, so it starts again here; one call
  // of the hook must run the op exactly once.
  g_calls = 0;
  EXPECT_EQ(hook(0), 0);
  EXPECT_EQ(g_calls, 1);
  char line[100];
  std::snprintf(line, sizeof line, "Debugging op @ %p", static_cast<void*>(&op));
  EXPECT_TRUE(log.contains(line));
  std::snprintf(line, sizeof line, "Contained in graph @ %p", static_cast<void*>(&g));
  EXPECT_TRUE(log.contains(line));
  EXPECT_TRUE(log.contains("ID 0x0000000000000012: list=main, gate=4, done=5"));
  EXPECT_TRUE(log.contains("ID 0x0000000000000012: cycle_count="));
  EXPECT_TRUE(log.contains("1 outputs:"));
  std::snprintf(line, sizeof line, "  0: %p", static_cast<void*>(&op.out));
  EXPECT_TRUE(log.contains(line));
  EXPECT_TRUE(std::filesystem::exists(dir / "meta_0000000000000012_00.py"));
  EXPECT_TRUE(std::filesystem::exists(dir / "data_0000000000000012_00.raw"));

  // Emptied so that the next match can only come from the following call. ListType 0 is logged as
  // main and 2 as mtx, while 3 has no name.
  log.clear();
  EXPECT_EQ(hook(0, trisk::ListType(3)), 0);
  EXPECT_TRUE(log.contains("list=<unknown>"));
  log.clear();
  EXPECT_EQ(hook(0, trisk::ListType(2)), 0);
  EXPECT_TRUE(log.contains("list=mtx"));
}

TEST_F(OpDebug, OffOrAFailingOpTheHookOnlyForwardsTheStatus) {
  // The directory is set even while debugging is off, so a missing dump cannot be put down to a
  // missing path.
  g.options.op_debug_dumpdir = dir.string();
  zp_test::LogCapture log(11);
  EXPECT_EQ(hook(0), 0);
  EXPECT_EQ(hook(101), 101);
  g.options.op_debug = true;
  // The low byte decides: 0x155 & 0xFF = 0x55 is a failure and comes back whole, while 0x100
  // further down has a low byte of 0 and comes back as 0.
  EXPECT_EQ(hook(0x155), 0x155) << "a non-zero low byte";
  EXPECT_FALSE(log.contains("Debugging op"));
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(hook(0x100), 0) << "a low byte of 0 is success: described";
  EXPECT_TRUE(log.contains("Debugging op"));
}

TEST(TrevoBandwidth, TheStatisticsAreFetchedOnceAndSelected) {
  zp_platform::u2g_reset();
  zp_platform::ComputeEngineDescription d;
  d.present = true;
  zp_platform::u2g_set_compute_engine(d);
  // Selectors 1 to 3 read the first three values; the last two are the read and write totals,
  // which appear in the log.
  const uint64_t stats[5] = {111, 222, 0, 4000, 5000};
  zp_platform::u2g_set_stats(stats);
  TrevoContext c;
  c.open();
  ASSERT_GT(c.handle, 0);
  EXPECT_EQ(c.bandwidth_stats(1), 0u) << "not in use: nothing fetched";
  ASSERT_EQ(c.add_region(0x1000, 0x2000, 0, TrevoRegionDesc{}), 0);
  c.clear_stats();
  auto fetches = [] {
    unsigned n = 0;
    for (auto const& call : zp_platform::u2g_calls()) n += call.method == 264 || call.method == 260;
    return n;
  };
  zp_test::LogCapture log(3);
  EXPECT_EQ(c.bandwidth_stats(2), 222u);
  EXPECT_TRUE(log.contains("BW total rd bytes = 4000"));
  EXPECT_TRUE(log.contains("BW total wr bytes = 5000"));
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(c.bandwidth_stats(1), 111u);
  EXPECT_EQ(c.bandwidth_stats(3), 0u);
  EXPECT_EQ(fetches(), 1u) << "a second query reads the stored values";

  // A failing driver: the record all zero.
  c.clear_stats();
  // Both methods are made to fail, so neither can supply the values; the 0 also shows that
  // clear_stats dropped the 111 stored before.
  zp_platform::u2g_fail_next(264, -5);
  zp_platform::u2g_fail_next(260, -5);
  EXPECT_EQ(c.bandwidth_stats(1), 0u);
  c.close();
  zp_platform::u2g_reset();
}

}  // namespace
}  // namespace op_debug_test

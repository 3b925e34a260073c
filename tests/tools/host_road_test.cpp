// The sample context binary through the remote-call stand-in in-process, the
// way the runner drives it: load (message 15), executions through method 7 on
// shared buffers, outputs against the integer reference, the detailed
// profile from the execute profile record, free (message 2); failed loads of
// cut and corrupted binaries; the op class keys and the op query.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ormand_nn.h"
#include "tests/support/flat_writer.h"
#include "tests/tools/broken_binaries.h"
#include "tests/support/sample_graph.h"
#include "tests/support/sample_pipeline.h"
#include "tools/host_run.h"
#include "tools/sample_context.h"

namespace host_road_test {
namespace {

using zp_tools::GraphInfo;
using zp_tools::HostSession;

const std::vector<uint32_t> kDims = {1, 4, 4, 32};
constexpr uint32_t kElements = 4 * 4 * 32;

std::vector<uint8_t> sampleBinary() { return zp_tools::write_sample_context(kDims); }

std::vector<GraphInfo> graphsOf(const std::vector<uint8_t>& binary) {
  std::vector<GraphInfo> graphs;
  std::string why;
  EXPECT_TRUE(zp_tools::readContextBinary(binary, graphs, why)) << why;
  return graphs;
}

// Fills the inputs from two seeds; the expected outputs.
void fillInputs(HostSession& s, uint32_t seed, std::vector<float>& y, std::vector<float>& z) {
  const std::vector<int32_t> a = zp_test::sample_input_steps(kElements, seed);
  const std::vector<int32_t> b = zp_test::sample_input_steps(kElements, seed + 1000);
  for (size_t i = 0; i < 2; ++i) {
    float* f = reinterpret_cast<float*>(s.input(i));
    for (uint32_t k = 0; k < kElements; ++k) f[k] = zp_test::sample_step_value((i == 0 ? a : b)[k]);
  }
  zp_test::sample_reference(a, b, y, z);
}

bool outputsMatch(HostSession& s, const std::vector<float>& y, const std::vector<float>& z) {
  return std::memcmp(s.output(0), y.data(), y.size() * 4) == 0 && std::memcmp(s.output(1), z.data(), z.size() * 4) == 0;
}

class HostRoad : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_EQ(session.start(ZP_SKEL_PATH, why), 0u) << why;
  }
  // The good binary loads, runs bit-exact and is freed.
  void theSampleRuns(const std::vector<uint8_t>& good, const std::vector<GraphInfo>& graphs) {
    ASSERT_EQ(session.loadContext(good, graphs, 9), 0u);
    ASSERT_EQ(session.prepare(graphs[0], 0), 0u);
    std::vector<float> y, z;
    fillInputs(session, 5, y, z);
    ASSERT_EQ(session.execute(), 0u);
    EXPECT_TRUE(outputsMatch(session, y, z));
    EXPECT_EQ(session.freeContext(), 0u);
  }
  HostSession session;
};

TEST_F(HostRoad, TwentyExecutionsAreBitExactAndASecondLoadWorksAfterTheFree) {
  const std::vector<uint8_t> binary = sampleBinary();
  const std::vector<GraphInfo> graphs = graphsOf(binary);
  ASSERT_EQ(graphs.size(), 1u);
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    ASSERT_EQ(session.loadContext(binary, graphs, 7), 0u);
    ASSERT_EQ(session.prepare(graphs[0], 0), 0u);
    for (uint32_t run = 0; run < 20; ++run) {
      std::vector<float> y, z;
      fillInputs(session, 2 * run + 1, y, z);
      ASSERT_EQ(session.execute(), 0u) << run;
      EXPECT_TRUE(outputsMatch(session, y, z)) << run;
    }
    EXPECT_EQ(session.freeContext(), 0u);
  }
  // Freed: the graph is gone, and an execution of it is refused.
  ASSERT_EQ(session.prepare(graphs[0], 0), 0u);
  EXPECT_EQ(session.execute(), 6002u);
}

TEST_F(HostRoad, TheDetailedProfileHasOneRowPerExecutedOp) {
  const std::vector<uint8_t> binary = sampleBinary();
  const std::vector<GraphInfo> graphs = graphsOf(binary);
  ASSERT_EQ(session.loadContext(binary, graphs, 8), 0u);
  ASSERT_EQ(session.prepare(graphs[0], 2), 0u);
  // Every op but the three constants runs.
  std::set<uint64_t> ran;
  for (const zp_test::SampleOp& op : zp_test::sample_pipeline_ops())
    if (op.name.rfind("select", 0) != 0 && op.name != "unread_shape") ran.insert(op.id);
  for (int run = 0; run < 3; ++run) {
    std::vector<float> y, z;
    fillInputs(session, 11, y, z);
    zp_tools::ExecuteProfile p;
    ASSERT_EQ(session.execute(&p), 0u);
    EXPECT_TRUE(outputsMatch(session, y, z));
    EXPECT_EQ(p.backend, 1u);
    std::set<uint64_t> ids;
    uint64_t sum = 0;
    for (const auto& row : p.ops) {
      EXPECT_TRUE(ids.insert(row.opId).second) << "one row per op: " << row.opId;
      EXPECT_GT(row.value, 0u) << row.opId;
      sum += row.value;
    }
    EXPECT_EQ(ids, ran);
    EXPECT_GT(p.total, 0u);
    EXPECT_LE(sum, p.total);
  }
  // Without a profile the record stays as the host wrote it.
  ASSERT_EQ(session.prepare(graphs[0], 0), 0u);
  zp_tools::ExecuteProfile none;
  ASSERT_EQ(session.execute(&none), 0u);
  EXPECT_TRUE(none.ops.empty());
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(session.freeContext(), 0u);
}

TEST_F(HostRoad, CutAndCorruptedBinariesGiveTheLoadsStatusAndTheNextLoadWorks) {
  const std::vector<uint8_t> good = sampleBinary();
  const std::vector<GraphInfo> graphs = graphsOf(good);
  const size_t pickleAt = static_cast<size_t>(graphs[0].pickle - good.data());
  struct Case {
    const char* name;
    size_t cut;       // 0: whole
    size_t at;        // a word to spoil, or SIZE_MAX
    uint32_t value;
    bool readable;    // the host's reader still finds the graphs
  } cases[] = {
      {"cut in half", good.size() / 2, SIZE_MAX, 0, false},
      {"cut to its root offset", 4, SIZE_MAX, 0, false},
      {"cut by one byte", good.size() - 1, SIZE_MAX, 0, false},
      {"root offset past the end", 0, 0, 0x7FFFFFF0u, false},
      {"pickle magic", 0, pickleAt, 0x12345678u, true},
      {"pickle header length", 0, pickleAt + 4, 0xFFFFu, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    if (c.cut) bad.resize(c.cut);
    if (c.at != SIZE_MAX) std::memcpy(bad.data() + c.at, &c.value, 4);
    std::vector<GraphInfo> seen;
    std::string why;
    EXPECT_EQ(zp_tools::readContextBinary(bad, seen, why), c.readable);
    const uint32_t status = session.loadContext(bad, seen, 9);
    // The blob's verification, or the pickle's validation against the target.
    EXPECT_EQ(status, 5005u);
    EXPECT_EQ(session.freeContext(), 0u);
    // The library answers the next request normally.
    theSampleRuns(good, graphs);
    if (HasFatalFailure()) return;
  }
}

// Broken binaries: the host's size checks refuse the ones whose tensors do not
// fit a 32-bit host before anything is mapped, the library refuses the ones
// whose graph count and lists differ or that are cut short, and a blob of no
// graph loads with nothing to run; after each the library runs the sample.
TEST_F(HostRoad, BrokenBinariesAreRefusedAndTheLibraryAnswersTheNextRequest) {
  const std::vector<uint8_t> good = sampleBinary();
  const std::vector<GraphInfo> graphs = graphsOf(good);
  using broken_binaries::Expect;
  for (const broken_binaries::Case& c : broken_binaries::cases(good)) {
    SCOPED_TRACE(c.name);
    std::vector<GraphInfo> seen;
    std::string why;
    const bool readable = zp_tools::readContextBinary(c.bytes, seen, why);
    switch (c.expect) {
      case Expect::kRefusedByHost:
        ASSERT_TRUE(readable) << why;
        EXPECT_FALSE(zp_tools::checkGraphSizes(seen, why));
        EXPECT_NE(why.find("32-bit host"), std::string::npos) << why;
        // The session itself maps nothing for such a graph.
        EXPECT_EQ(session.prepare(seen[0], 0), 1002u);
        break;
      case Expect::kRefusedByLibrary:
        EXPECT_FALSE(readable);
        EXPECT_EQ(session.loadContext(c.bytes, seen, 9), 5005u);
        EXPECT_EQ(session.freeContext(), 0u);
        break;
      case Expect::kNoGraph:
        ASSERT_TRUE(readable) << why;
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(session.loadContext(c.bytes, seen, 9), 0u);
        EXPECT_EQ(session.freeContext(), 0u);
        break;
    }
    theSampleRuns(good, graphs);
    if (HasFatalFailure()) return;
  }
}

uint32_t destroyEnv(HostSession& s, uint32_t priority) { return s.run(zp_test::FlatWriter(53).u32(priority).bytes()); }
uint32_t terminatePolling(HostSession& s) { return s.run(zp_test::FlatWriter(33).bytes()); }

bool runsBitExact(HostSession& s, uint32_t seed) {
  std::vector<float> y, z;
  fillInputs(s, seed, y, z);
  return s.execute() == 0 && outputsMatch(s, y, z);
}

// The sample runs in the default environment (priority 100). A destroy of
// it cannot take the graph's reference: refused, and the graph runs on; after
// the free it is no longer refused. (These tests and the ones below close the
// default environment for the process: they come last among the loads.)
TEST_F(HostRoad, ADestroyOfTheSamplesEnvironmentIsRefusedWhileTheSampleIsLoaded) {
  const std::vector<uint8_t> binary = sampleBinary();
  const std::vector<GraphInfo> graphs = graphsOf(binary);
  ASSERT_EQ(session.loadContext(binary, graphs, 21), 0u);
  ASSERT_EQ(session.prepare(graphs[0], 0), 0u);
  EXPECT_TRUE(runsBitExact(session, 1));
  EXPECT_EQ(destroyEnv(session, 100), 1100u);
  EXPECT_EQ(destroyEnv(session, 100), 1100u);
  for (uint32_t run = 0; run < 3; ++run) EXPECT_TRUE(runsBitExact(session, 3 + run)) << run;
  EXPECT_EQ(session.freeContext(), 0u);
  // The default environment's own reference (0), or no environment left (1004).
  const uint32_t after = destroyEnv(session, 100);
  EXPECT_TRUE(after == 0u || after == 1004u) << after;
}

// Message 33 closes the default environment: the loaded sample keeps it and
// runs on until it is freed, which closes it.
TEST_F(HostRoad, TerminatePollingLeavesTheLoadedSampleRunningUntilItsFree) {
  const std::vector<uint8_t> binary = sampleBinary();
  const std::vector<GraphInfo> graphs = graphsOf(binary);
  ASSERT_EQ(session.loadContext(binary, graphs, 22), 0u);
  ASSERT_EQ(session.prepare(graphs[0], 0), 0u);
  EXPECT_TRUE(runsBitExact(session, 2));
  EXPECT_EQ(terminatePolling(session), 0u);
  for (uint32_t run = 0; run < 3; ++run) EXPECT_TRUE(runsBitExact(session, 4 + run)) << run;
  EXPECT_EQ(destroyEnv(session, 100), 1100u);
  EXPECT_TRUE(runsBitExact(session, 9));
  EXPECT_EQ(session.freeContext(), 0u);
  EXPECT_EQ(destroyEnv(session, 100), 1004u) << "closed with the sample";
  // A new load opens an environment of its own.
  ASSERT_EQ(session.loadContext(binary, graphs, 23), 0u);
  ASSERT_EQ(session.prepare(graphs[0], 0), 0u);
  EXPECT_TRUE(runsBitExact(session, 11));
  EXPECT_EQ(session.freeContext(), 0u);
  EXPECT_EQ(destroyEnv(session, 100), 1004u);
}

// Executions on one host thread while another sends the destroy and the
// terminate-polling messages: none fails for them.
TEST_F(HostRoad, ExecutionsRunOnWhileAnotherThreadSendsTheCloseMessages) {
  const std::vector<uint8_t> binary = sampleBinary();
  const std::vector<GraphInfo> graphs = graphsOf(binary);
  ASSERT_EQ(session.loadContext(binary, graphs, 24), 0u);
  ASSERT_EQ(session.prepare(graphs[0], 0), 0u);
  std::atomic<bool> done{false};
  std::atomic<int> failed{0}, unexpected{0};
  std::thread executor([&] {
    for (uint32_t run = 0; run < 12; ++run)
      if (!runsBitExact(session, 20 + run)) ++failed;
    done = true;
  });
  std::thread closer([&] {
    for (int i = 0; !done.load() || i < 4; ++i) {
      if ((i % 2 ? terminatePolling(session) : destroyEnv(session, 100)) != (i % 2 ? 0u : 1100u)) ++unexpected;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  executor.join();
  closer.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(session.freeContext(), 0u);
  EXPECT_EQ(destroyEnv(session, 100), 1004u) << "nothing of the environment is left";
  ASSERT_EQ(session.prepare(graphs[0], 0), 0u);
  EXPECT_EQ(session.execute(), 6002u);
}

// Renames the first occurrence of `from` (a key with its terminating zero) in place.
bool rename(std::vector<uint8_t>& bytes, const std::string& from, const std::string& to) {
  const std::string needle = from + '\0';
  auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  if (it == bytes.end() || from.size() != to.size()) return false;
  std::copy(to.begin(), to.end(), it);
  return true;
}

TEST(OpClassKeys, TheCoRecordIsReadWithinThePickle) {
  std::vector<uint8_t> pickle = zp_test::write_sample_pipeline({.dims = kDims});
  std::vector<std::string> keys;
  ASSERT_EQ(zp_tools::readOpClassKeys(pickle.data(), pickle.size(), keys), 1);
  EXPECT_EQ(keys, zp_test::sample_pipeline_signatures());
  ASSERT_TRUE(rename(pickle, "Add@fH*3", "Add@fX*3"));
  ASSERT_EQ(zp_tools::readOpClassKeys(pickle.data(), pickle.size(), keys), 1);
  EXPECT_EQ(keys[3], "Add@fX*3");

  // A graph without class-index records.
  const std::vector<uint8_t> plain = zp_test::write_sample_graph();
  EXPECT_EQ(zp_tools::readOpClassKeys(plain.data(), plain.size(), keys), 0);
  EXPECT_TRUE(keys.empty());

  // Cut or spoiled framing: never a read outside, always -1.
  const std::vector<uint8_t> whole = zp_test::write_sample_pipeline({.dims = kDims});
  auto wordAt = [&](size_t i) {
    uint32_t v;
    std::memcpy(&v, whole.data() + 4 * i, 4);
    return v;
  };
  const uint32_t header = wordAt(1) & 0xFFFF;
  // "Ct" first, then "Co".
  const uint32_t co = header + 2 + wordAt(header + 1);
  ASSERT_EQ(wordAt(co) >> 16, 0x6F43u);
  struct Spoil {
    const char* name;
    size_t word;
    uint32_t value;
  } spoils[] = {
      {"magic", 0, 0},
      {"header length 0", 1, 0},
      {"header length past the end", 1, 0xFFFF},
      {"aux tag without its complement", header, 0x74430000u},
      {"aux length 2^31", header + 1, 0x80000000u},
      {"aux length 2^32-1", header + 1, 0xFFFFFFFFu},
      {"Co length past the end", co + 1, 0x40000000u},
      {"key count 2^31", co + 2, 0x80000000u},
      {"key count above its words", co + 2, 1000},
      {"key words past the record", co + 3, 0xFFFFFFFFu},
      {"key words 1", co + 3, 1},
      {"key words 0", co + 3, 0},
  };
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(s.name);
    std::vector<uint8_t> bad = whole;
    std::memcpy(bad.data() + 4 * s.word, &s.value, 4);
    EXPECT_EQ(zp_tools::readOpClassKeys(bad.data(), bad.size(), keys), -1);
  }
  for (size_t cut : {size_t{0}, size_t{4}, size_t{8}, size_t{4} * header + 4, size_t{4} * header + 12}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(zp_tools::readOpClassKeys(whole.data(), cut, keys), -1);
  }
  EXPECT_EQ(zp_tools::readOpClassKeys(nullptr, 100, keys), -1);
}

TEST(OpQuery, NamesAndSignaturesOfTheLibrary) {
  void* lib = dlopen(ZP_SKEL_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto query = reinterpret_cast<decltype(&ormand_nn_query_op)>(dlsym(lib, "ormand_nn_query_op"));
  ASSERT_NE(query, nullptr);
  const struct {
    const char* text;
    uint32_t has;
  } cases[] = {
      {"q::Add", 1},         {"q::Dequantize", 1}, {"Add@fH*3", 1},      {"Sub@t*3", 1},
      {"Quantize@fH.ff", 1}, {"Const", 1},         {"Shape", 1},         {"Add@fX*3", 0},
      {"Add@fH*4", 0},       {"q::NoSuchOp", 0},   {"Add", 0},           {"", 0},
      {"@", 0},              {"q::Add@fH*3", 0},
  };
  for (const auto& c : cases) {
    uint32_t has = 7;
    EXPECT_EQ(query(0, c.text, &has), 0) << c.text;
    EXPECT_EQ(has, c.has) << c.text;
  }
  uint32_t has = 0;
  EXPECT_EQ(query(0, nullptr, &has), -1);
  EXPECT_EQ(query(0, "q::Add", nullptr), -1);
  for (const std::string& k : zp_test::sample_pipeline_signatures()) {
    EXPECT_EQ(query(0, k.c_str(), &has), 0);
    EXPECT_EQ(has, 1u) << k;
  }
}

}  // namespace
}  // namespace host_road_test

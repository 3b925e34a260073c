// Context binaries that load and then broke the run (an out-of-bounds bias
// load, a pool far larger than its tensors, shifts past 31 bits, zero points
// near INT_MIN, an empty input walked for seconds, a shuffle over its own
// input): each, rebuilt by its byte edit of today's sample, and its copy kept
// in fixtures/ (the samples will change), goes through the runner as a
// program. Each is refused at load or its runs end cleanly (a status or an
// output), without a sanitizer's report, within a second a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fuzz_limits.h"
#include "tests/tools/runner_report.h"
#include "tools/host_run.h"
#include "tools/sample_context.h"

namespace loaded_graph_faults_test {
namespace {

using zp_tools_test::Report;

// One byte edit: at `at`, `from` (today's sample) becomes `to`.
struct Edit {
  size_t at;
  uint8_t from, to;
};

enum class Outcome {
  kRefusedAtLoad,  // the load answers 5005
  kRunRefused,     // it loads; the runs end with an error status
  kRuns,           // it loads and runs (its outputs are not the sample's)
};

struct Case {
  const char* fixture;  // in tests/tools/fixtures/, gzipped
  const char* model;    // "cnn", "add" (1x8x8x32) or "add235" (2,3,5)
  std::vector<Edit> edits;
  Outcome outcome;
  const char* line;  // a line the library or the runner gives for it
};

const Case kCases[] = {
    // The fully connected layer's control words taken from a tensor an earlier
    // op writes: its pass count is only there at run time.
    {"N1-ctx-cnn-conv-bias-past-vtcm.bin.gz", "cnn", {{95036, 0x35, 0x3c}}, Outcome::kRunRefused,
     "execution 1 failed: status "},
    // The DDR pool's size word: 1020 MiB where the tensors need a few KiB.
    {"N2-ctx-pool-1020MiB.bin.gz", "add", {{374, 0x01, 0xc0}, {375, 0x00, 0x3f}}, Outcome::kRefusedAtLoad,
     "context load (message 15) failed: status 5005"},
    // Scales of the pooled tensors: shifts of 124 and 129 bits.
    {"N3-ctx-cnn-avgpool-preshift.bin.gz", "cnn", {{94675, 0x3c, 0x00}}, Outcome::kRunRefused,
     "execution 1 failed: status "},
    {"N3-ctx-cnn-avgpool-shift.bin.gz", "cnn", {{94579, 0x3c, 0x01}}, Outcome::kRunRefused,
     "execution 1 failed: status "},
    // Zero points of 0x80000000 and up: the reference forms take them in 64
    // bits (ops read such offsets as their own rules say, so they load).
    {"N4-ctx-cnn-zero-point-relu.bin.gz", "cnn", {{94491, 0x00, 0x80}}, Outcome::kRuns, "median time: "},
    {"N4-ctx-cnn-zero-point.bin.gz", "cnn", {{92947, 0x00, 0x80}}, Outcome::kRuns, "median time: "},
    // An input of no elements whose other dims reach 0x7fffffff.
    {"N5-ctx-add-empty-input-walk.bin.gz",
     "add235",
     {{401, 0x11, 0x00}, {412, 0x05, 0x00}, {416, 0x00, 0xff}, {417, 0x00, 0xff}, {418, 0x00, 0xff}, {419, 0x00, 0x7f}},
     Outcome::kRuns,
     "median time: "},
    // The bias shuffle's output taken as its own input.
    {"N8-ctx-cnn-bias-shuffle-overlap.bin.gz", "cnn", {{94916, 0x20, 0x01}}, Outcome::kRunRefused,
     "execution 1 failed: status "},
};

std::vector<uint8_t> sample(const std::string& model) {
  if (model == "add") return zp_tools::write_sample_context({1, 8, 8, 32});
  if (model == "add235") return zp_tools::write_sample_context({2, 3, 5});
  return zp_tools::write_network_context(model);
}

std::vector<uint8_t> fixture(const std::string& name);

// The edited sample, or empty when today's sample is no longer the one the
// fixture was made from (the edits land elsewhere in a changed sample: the
// fixture's copy keeps the case).
std::vector<uint8_t> rebuilt(const Case& c) {
  std::vector<uint8_t> b = sample(c.model);
  for (const Edit& e : c.edits) {
    if (e.at >= b.size() || b[e.at] != e.from) return {};
    b[e.at] = e.to;
  }
  return b == fixture(c.fixture) ? b : std::vector<uint8_t>{};
}

std::vector<uint8_t> fixture(const std::string& name) {
  const std::string cmd = "gzip -dc '" + std::string(ZP_TOOLS_FIXTURES) + "/" + name + "'";
  std::vector<uint8_t> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  return pclose(p) == 0 ? out : std::vector<uint8_t>{};
}

constexpr int kRuns = 2;

void check(const Case& c, const std::vector<uint8_t>& bytes, const std::string& tag) {
  const std::string path = zp_tools_test::writeFile(std::string("fault_") + tag, bytes);
  const auto t0 = std::chrono::steady_clock::now();
  const Report r = zp_tools_test::runner("--graph " + path + " --num_runs " + std::to_string(kRuns) +
                                         " --warmup_runs 0");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(r.has("Sanitizer") || r.has("runtime error")) << r.out;
  EXPECT_TRUE(r.exit == 0 || r.exit == 1) << "the runner ended by a signal or a usage error\n" << r.out;
  EXPECT_TRUE(r.has(c.line)) << r.out;
  // The library answers the free after it, whatever happened before.
  EXPECT_TRUE(r.has("context free (message 2): status 0")) << r.out;
  switch (c.outcome) {
    case Outcome::kRefusedAtLoad:
      EXPECT_FALSE(r.has("context loaded")) << r.out;
      break;
    case Outcome::kRunRefused:
      EXPECT_TRUE(r.has("context loaded (message 15): 1 graph(s)")) << r.out;
      EXPECT_FALSE(r.has("outputs:")) << r.out;
      break;
    case Outcome::kRuns:
      EXPECT_TRUE(r.has("outputs:")) << r.out;
      break;
  }
  // The load and the runs within a second a run, beside the runner's own
  // start (the library's load takes most of a second under the sanitizers);
  // the walk of the empty input took seconds a run.
  EXPECT_LT(seconds, 1.0 * kRuns + 3.0) << r.out;
  if (const size_t at = r.out.find("median time: "); at != std::string::npos) {
    EXPECT_LT(std::stod(r.out.substr(at + 13)), 1e6) << r.out;
  }
}

TEST(LoadedGraphFaults, RebuiltFromTodaysSamples) {
  size_t rebuilt_cases = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const std::vector<uint8_t> b = rebuilt(c);
    if (b.empty()) continue;  // the sample moved on; the fixture below still runs
    ++rebuilt_cases;
    check(c, b, "rebuilt");
  }
  // The two-op sample the add cases were made from is today's still; the
  // classifier's layers have changed since its cases were made (their
  // fixtures keep them). A sample that changes moves its cases here.
  size_t add_cases = 0;
  for (const Case& c : kCases) add_cases += std::string(c.model).rfind("add", 0) == 0;
  EXPECT_EQ(rebuilt_cases, add_cases);
}

TEST(LoadedGraphFaults, FixtureCopies) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const std::vector<uint8_t> b = fixture(c.fixture);
    ASSERT_FALSE(b.empty()) << "fixture missing or not gzip";
    check(c, b, "fixture");
  }
}

// N2's DDR pool (1020 MiB, of which its tensors reach a few KiB) is refused
// before its memory is asked for: through the library in this process, no
// request passes the fuzzers' 256 MiB limit (this program's allocation hook
// refuses and counts one; the sanitizer build ends the run at one).
TEST(LoadedGraphFaults, AnOversizedPoolIsRefusedBeforeItsMemoryIsTaken) {
  const Case* n2 = nullptr;
  for (const Case& c : kCases)
    if (std::string(c.fixture).rfind("N2-", 0) == 0) n2 = &c;
  ASSERT_NE(n2, nullptr);
  std::vector<uint8_t> b = rebuilt(*n2);
  if (b.empty()) b = fixture(n2->fixture);
  ASSERT_FALSE(b.empty());
  std::vector<zp_tools::GraphInfo> graphs;
  std::string why;
  ASSERT_TRUE(zp_tools::readContextBinary(b, graphs, why)) << why;
  zp_tools::HostSession s;
  ASSERT_EQ(s.start(ZP_SKEL_PATH, why), 0u) << why;
  zp_test::take_fuzz_allocations();
  zp_test::FuzzInput load;
  EXPECT_EQ(s.loadContext(b, graphs, 0x9002), 5005u);
  EXPECT_TRUE(load.within("the load"));
  s.stop();
}

// A sample whose DDR pool is above the size reserved before its memory (its
// tensors reach all of it) loads, compiles after the check and runs
// bit-exact, as a small one does.
TEST(LoadedGraphFaults, ASampleWithAPoolAboveTheReserveSizeRuns) {
  const std::vector<uint8_t> b = zp_tools::write_sample_context({1, 64, 128, 384});
  uint32_t ddr = 0;
  for (size_t at = 0; ddr == 0 && at + 24 <= b.size(); at += 4) {
    uint32_t w[6];
    std::memcpy(w, b.data() + at, 24);
    if (w[1] == 2048 && w[2] == 1 && w[4] == 256 && w[5] == 0) ddr = w[3];
  }
  ASSERT_GT(ddr, 64u << 20) << "the DDR pool's size";
  const Report r = zp_tools_test::runner("--graph " + zp_tools_test::writeFile("fault_base_large", b) +
                                         " --num_runs 1 --warmup_runs 0");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(r.has("\nPASS")) << r.out;
}

// The unedited samples still load and run: none of the checks refuses them.
TEST(LoadedGraphFaults, TheSamplesThemselvesRun) {
  for (const char* model : {"cnn", "add", "add235"}) {
    SCOPED_TRACE(model);
    const Report r = zp_tools_test::runner("--graph " + zp_tools_test::writeFile(std::string("fault_base_") + model,
                                                                                  sample(model)) +
                                           " --num_runs 1 --warmup_runs 0");
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(r.has("\nPASS")) << r.out;
  }
}

}  // namespace
}  // namespace loaded_graph_faults_test

// The host runner as a program, on context binaries written here: the four
// sections of its report on the sample, unsupported signatures reported
// without a load, failed loads of cut and corrupted binaries, and its options.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/broken_binaries.h"
#include "tests/tools/runner_report.h"
#include "tools/sample_context.h"

namespace runner_cli_test {
namespace {

using zp_tools_test::Report;
using zp_tools_test::runner;
using zp_tools_test::writeFile;

const std::vector<uint8_t>& sample() {
  static const std::vector<uint8_t> s = zp_tools::write_sample_context({1, 8, 8, 32});
  return s;
}

bool rename(std::vector<uint8_t>& bytes, const std::string& from, const std::string& to) {
  const std::string needle = from + '\0';
  auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  if (it == bytes.end() || from.size() != to.size()) return false;
  std::copy(to.begin(), to.end(), it);
  return true;
}

// The lines of the report after `heading`, up to the next line that is not indented.
std::vector<std::string> section(const std::string& out, const std::string& heading) {
  std::vector<std::string> lines;
  size_t at = out.find("\n" + heading + "\n");
  if (at == std::string::npos) return lines;
  at += heading.size() + 2;
  while (at < out.size() && out.compare(at, 2, "  ") == 0) {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at + 2, end - at - 2));
    at = end + 1;
  }
  return lines;
}

TEST(Runner, TheSampleRunsEndToEndWithEveryOpProfiled) {
  const std::string path = writeFile("sample", sample());
  const Report r = runner("--graph " + path + " --num_runs 5 --warmup_runs 2 --enable_op_profiling");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(section(r.out, "unsupported op signatures:"), std::vector<std::string>{"none"});
  const std::vector<std::string> outputs = section(r.out, "outputs:");
  ASSERT_EQ(outputs.size(), 3u) << r.out;
  EXPECT_EQ(outputs[0].rfind("0 y: dims 1x8x8x32, float32, min ", 0), 0u) << outputs[0];
  EXPECT_EQ(outputs[1].rfind("1 z: dims 1x8x8x32, float32, min ", 0), 0u) << outputs[1];
  EXPECT_NE(outputs[2].find("matches the reference bit for bit"), std::string::npos);
  EXPECT_TRUE(r.has("\nmedian time: ")) << r.out;
  EXPECT_TRUE(r.has(" us over 5 runs (min ")) << r.out;
  // One row per executed op (all but the three constants), each above 0,
  // their sum at most the execute total.
  const std::vector<std::string> rows = section(r.out, "per-op profile:");
  ASSERT_EQ(rows.size(), 12u) << r.out;
  unsigned long long sum = 0;
  for (size_t i = 1; i + 1 < rows.size(); ++i) {
    char id[32], name[64], unit[16];
    unsigned long long value = 0;
    ASSERT_EQ(std::sscanf(rows[i].c_str(), "%31s %63s %llu %15s", id, name, &value, unit), 4) << rows[i];
    EXPECT_GT(value, 0u) << rows[i];
    EXPECT_STRNE(name, "-") << "the binary names every op";
    EXPECT_STREQ(unit, "cycles");
    sum += value;
  }
  unsigned long long total = 0, ops = 0, listed = 0;
  ASSERT_EQ(std::sscanf(rows.back().c_str(), "%llu ops, sum %llu cycles; execute total (event 3003) %llu", &ops,
                        &listed, &total),
            3)
      << rows.back();
  EXPECT_EQ(ops, 10u);
  EXPECT_EQ(listed, sum);
  EXPECT_LE(sum, total);
  EXPECT_TRUE(r.has("context free (message 2): status 0")) << r.out;
}

TEST(Runner, RenamedOpKeysAreReportedAndNothingIsLoaded) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> renames;
  } cases[] = {
      {"one", {{"Add@fH*3", "Add@fQ*3"}}},
      {"two", {{"Add@fH*3", "Add@fQ*3"}, {"Dequantize@ff.fH", "Dequantize@ff.fZ"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = sample();
    std::vector<std::string> want;
    for (const auto& [from, to] : c.renames) {
      ASSERT_TRUE(rename(bytes, from, to));
      want.push_back(to);
    }
    const Report r = runner("--graph " + writeFile(std::string("renamed_") + c.name, bytes) + " --num_runs 1");
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_EQ(section(r.out, "unsupported op signatures:"), want) << r.out;
    EXPECT_FALSE(r.has("context loaded")) << r.out;
    EXPECT_FALSE(r.has("outputs:")) << r.out;
  }
}

TEST(Runner, CutAndCorruptedBinariesReportTheLoadsStatus) {
  std::vector<uint8_t> cut = sample();
  cut.resize(cut.size() / 2);
  std::vector<uint8_t> corrupted = sample();
  // The pickle's magic word, found by its value.
  const uint8_t magic[4] = {0x2B, 0xF7, 0x09, 0x73};
  auto it = std::search(corrupted.begin(), corrupted.end(), magic, magic + 4);
  ASSERT_NE(it, corrupted.end());
  *it ^= 0xFF;
  for (const auto& [name, bytes] : {std::pair{"cut", cut}, std::pair{"corrupted", corrupted}}) {
    SCOPED_TRACE(name);
    const Report r = runner("--graph " + writeFile(name, bytes) + " --num_runs 1");
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_TRUE(r.has("context load (message 15) failed: status 5005")) << r.out;
    // The library answers the next request.
    EXPECT_TRUE(r.has("context free (message 2): status 0")) << r.out;
    EXPECT_FALSE(r.has("outputs:")) << r.out;
  }
}

// Every size the runner takes from a binary is checked before it maps or
// fills anything: the broken binaries end with a clear line and exit 1, never
// with a crash or a sanitizer's report; whatever reaches the library is
// answered, and the free that follows is too.
TEST(Runner, BrokenBinariesFailWithAClearMessage) {
  using broken_binaries::Expect;
  for (const broken_binaries::Case& c : broken_binaries::cases(sample())) {
    SCOPED_TRACE(c.name);
    const Report r = runner("--graph " + writeFile("broken", c.bytes) + " --num_runs 1 --warmup_runs 0");
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_FALSE(r.has("Sanitizer") || r.has("runtime error")) << r.out;
    EXPECT_FALSE(r.has("PASS")) << r.out;
    EXPECT_FALSE(r.has("outputs:")) << r.out;
    switch (c.expect) {
      case Expect::kRefusedByHost:
        EXPECT_TRUE(r.has("FAIL: tensor ")) << r.out;
        EXPECT_TRUE(r.has(" bytes a 32-bit host can share; it is not loaded\n")) << r.out;
        EXPECT_FALSE(r.has("context load")) << r.out;
        break;
      case Expect::kRefusedByLibrary:
        EXPECT_TRUE(r.has("context load (message 15) failed: status 5005\n")) << r.out;
        EXPECT_TRUE(r.has("context free (message 2): status 0\n")) << r.out;
        break;
      case Expect::kNoGraph:
        EXPECT_TRUE(r.has("context loaded (message 15): 0 graph(s)\n")) << r.out;
        EXPECT_TRUE(r.has("no graph of the context can be run here\n")) << r.out;
        EXPECT_TRUE(r.has("\nFAIL\n")) << r.out;
        break;
    }
  }
}

TEST(Runner, OptionsAndTheirUsage) {
  const std::string path = writeFile("options", sample());
  const struct {
    std::string args;
    int exit;
    bool usage;
  } cases[] = {
      {"--num_runs 0", 2, true},
      {"--num_runs -3", 2, true},
      {"--num_runs x", 2, true},
      {"--num_runs", 2, true},
      {"--warmup_runs -1", 2, true},
      {"--frobnicate", 2, true},
      {"--graph", 2, true},
      {"--help", 0, true},
      {"--graph " + path + " --num_runs 1 --warmup_runs 0", 0, false},
      {"--graph " + testing::TempDir() + "zp_no_such_file.bin", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Report r = runner(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.out;
    EXPECT_EQ(r.has("usage: "), c.usage) << r.out;
  }
  const Report once = runner("--graph " + path + " --num_runs 1 --warmup_runs 0");
  EXPECT_TRUE(once.has("median time: ")) << once.out;
  EXPECT_TRUE(once.has(" us over 1 runs")) << once.out;
  EXPECT_FALSE(once.has("per-op profile:")) << once.out;
}

}  // namespace
}  // namespace runner_cli_test

namespace runner_cli_test {
namespace {

// Another graph (the sample under another name) is run and reported, not
// checked against the sample's reference.
TEST(Runner, AnyOtherGraphIsReportedOnly) {
  std::vector<uint8_t> bytes = sample();
  ASSERT_TRUE(rename(bytes, zp_tools::kSampleGraphName, "sample_add_xyz"));
  const Report r = runner("--graph " + writeFile("other", bytes) + " --num_runs 2 --warmup_runs 0");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(r.has("graph sample_add_xyz (id 1): 2 inputs, 2 outputs, 13 op names")) << r.out;
  const std::vector<std::string> outputs = section(r.out, "outputs:");
  ASSERT_EQ(outputs.size(), 2u) << r.out;
  EXPECT_FALSE(r.has("reference")) << r.out;
  EXPECT_TRUE(r.has("\nPASS\n")) << r.out;
}

}  // namespace
}  // namespace runner_cli_test

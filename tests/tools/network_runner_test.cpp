// The sample networks through the runner as a program (two timed runs): every
// output clears its signal-to-noise threshold against the float reference,
// the classifier's top-1 class is the reference's, every op of the network is
// in the per-op profile; and one layer's output step written wrong (the
// writer's test option) makes the check fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/runner_report.h"
#include "tools/sample_context.h"

namespace network_runner_test {
namespace {

using zp_tools_test::Report;

Report run(const std::string& path) {
  return zp_tools_test::runner("--graph " + path + " --num_runs 2 --warmup_runs 1 --enable_op_profiling");
}

std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
  return zp_tools_test::writeFile("network_" + name, bytes);
}

// The SNR figures of the report's lines "  <name>: SNR <x> dB".
std::vector<double> snrs(const std::string& out) {
  std::vector<double> v;
  for (size_t at = out.find(": SNR "); at != std::string::npos; at = out.find(": SNR ", at + 1))
    v.push_back(std::stod(out.substr(at + 6)));
  return v;
}

// The op names of the per-op profile's rows.
std::set<std::string> profiled(const std::string& out) {
  std::set<std::string> names;
  size_t at = out.find("\nper-op profile:\n");
  if (at == std::string::npos) return names;
  at = out.find('\n', at + 1) + 1;
  at = out.find('\n', at) + 1;  // the heading row
  while (at < out.size() && out.compare(at, 4, "  0x") == 0) {
    char id[32], name[64];
    if (std::sscanf(out.c_str() + at, "%31s %63s", id, name) == 2) names.insert(name);
    at = out.find('\n', at) + 1;
  }
  return names;
}

// The ops that run: every op of the graph but the constants.
std::set<std::string> running_ops(const zp_tools::NetworkGraph& g) {
  std::set<std::string> names;
  for (const auto& [id, name] : g.opNames())
    if (name.rfind("select_", 0) != 0 && name != "unread_shape" && name.rfind("const_", 0) != 0) names.insert(name);
  return names;
}

struct Network {
  const char* model;
  size_t outputs;
  zp_tools::NetworkGraph (*graph)(const zp_tools::SampleOptions&);
};
const Network kNetworks[] = {{"cnn", 2, &zp_tools::cnn_graph}, {"transformer", 1, &zp_tools::transformer_graph}};

TEST(Networks, EachClearsItsThresholdWithEveryOpProfiled) {
  for (const Network& n : kNetworks) {
    SCOPED_TRACE(n.model);
    uint32_t status = 1;
    const std::vector<uint8_t> bytes = zp_tools::write_network_context(n.model, {}, &status);
    ASSERT_EQ(status, 0u);
    const Report r = run(write(n.model, bytes));
    EXPECT_EQ(r.exit, 0) << r.out;
    const std::vector<double> s = snrs(r.out);
    ASSERT_EQ(s.size(), n.outputs) << r.out;
    for (double v : s) EXPECT_GE(v, zp_tools::kSnrThresholdDb) << r.out;
    EXPECT_EQ(profiled(r.out), running_ops(n.graph({}))) << r.out;
    EXPECT_TRUE(r.has("\nPASS\n")) << r.out;
  }
}

TEST(Networks, TheClassifiersTopClassIsTheReferences) {
  const Report r = run(write("cnn_top1", zp_tools::write_network_context("cnn")));
  EXPECT_TRUE(r.has("  top-1 class ")) << r.out;
  EXPECT_FALSE(r.has("DIFFERENT")) << r.out;
}

TEST(Networks, AWrongOutputStepInOneLayerFailsTheCheck) {
  zp_tools::SampleOptions o;
  o.wrongStep = true;
  for (const Network& n : kNetworks) {
    SCOPED_TRACE(n.model);
    uint32_t status = 1;
    const std::vector<uint8_t> bytes = zp_tools::write_network_context(n.model, o, &status);
    ASSERT_EQ(status, 0u);
    const Report r = run(write(std::string(n.model) + "_wrong_step", bytes));
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_TRUE(r.has(" dB against the float reference (threshold 25 dB): BELOW")) << r.out;
    EXPECT_TRUE(r.has("\nFAIL\n")) << r.out;
  }
}

}  // namespace
}  // namespace network_runner_test

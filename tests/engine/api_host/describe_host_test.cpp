// The option listing and the edge cases of the readers and control calls,
// through the library's exported symbols only.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/api_host/skel_api.h"
#include "tests/support/sample_graph.h"

namespace describe_host_test {
namespace {

using zp_host::HostLog;
using zp_host::SkelApi;

#define ZP_DESCRIBE_FUNCTIONS(X)                                                                                      \
  X(ormand_nn_get_all_options_size)                                                                                   \
  X(ormand_nn_get_all_options) X(ormand_nn_get_option) X(ormand_nn_get_default_pkg_name)                              \
      X(ormand_nn_get_trace_oppkg_info) X(ormand_nn_get_core_id) X(ormand_nn_set_clk_level) X(ormand_nn_set_clk_tolm) \
          X(ormand_nn_trigger_graph_abort) X(ormand_nn_run_deferred_compiles) X(ormand_nn_apply_graph_patch)          \
              X(ormand_nn_append_node) X(ormand_nn_get_defs_for_outputs)

struct DescribeApi {
#define ZP_DESCRIBE_MEMBER(name) decltype(&::name) name = nullptr;
  ZP_DESCRIBE_FUNCTIONS(ZP_DESCRIBE_MEMBER)
#undef ZP_DESCRIBE_MEMBER
  std::vector<std::string> missing;
  DescribeApi() {
    void* lib = SkelApi::get().lib;
#define ZP_DESCRIBE_RESOLVE(name)                                                \
  name = lib ? reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)) : nullptr; \
  if (!name) missing.push_back(#name);
    ZP_DESCRIBE_FUNCTIONS(ZP_DESCRIBE_RESOLVE)
#undef ZP_DESCRIBE_RESOLVE
  }
};

class HostDescribe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api.lib && api.missing.empty()) << dlerror();
    ASSERT_TRUE(d.missing.empty()) << d.missing.front();
    ASSERT_EQ(api.ormand_nn_open("&ormnn_workers=0", &env), 0);
    blob = zp_test::write_sample_graph(zp_test::SampleGraph{});
    ASSERT_EQ(api.ormand_nn_deserialize_graph(env, &graph, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr,
                                              0, nullptr, 0),
              0);
  }
  void TearDown() override {
    if (graph) api.ormand_nn_delete(env, graph);
    api.ormand_nn_close(env);
  }
  std::string listing() {
    uint32_t size = 0;
    EXPECT_EQ(d.ormand_nn_get_all_options_size(env, graph, &size), 0);
    std::vector<char> buf(size);
    EXPECT_EQ(d.ormand_nn_get_all_options(env, graph, buf.data(), size), 0);
    return std::string(buf.data());
  }

  SkelApi& api = SkelApi::get();
  DescribeApi d;
  uint64_t env = 0;
  OrmandNNGraph* graph = nullptr;
  std::vector<uint8_t> blob;
};

TEST_F(HostDescribe, AFreshGraphListsEveryOptionOnceWithItsValue) {
  uint32_t size = 0;
  ASSERT_EQ(d.ormand_nn_get_all_options_size(env, graph, &size), 0);
  const std::string text = listing();
  EXPECT_EQ(size, text.size() + 1);
  std::set<std::string> names;
  size_t lines = 0, rule = 1, at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "every line ends in a newline";
    const std::string line = text.substr(at, nl - at);
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    EXPECT_TRUE(names.insert(name).second) << name;
    std::vector<char> one(value.size() + 2, '#');
    ASSERT_EQ(d.ormand_nn_get_option(env, graph, name.c_str(), one.data(), static_cast<uint32_t>(one.size())), 0)
        << name;
    EXPECT_EQ(std::string(one.data()), value) << name;
    rule += name.size() + value.size() + 2;
    ++lines;
    at = nl + 1;
  }
  EXPECT_EQ(lines, 524u);
  EXPECT_EQ(size, rule);
  EXPECT_EQ(names.count("seq_sf_algo"), 1u);
}

TEST_F(HostDescribe, TruncationLeavesTheGuardBytes) {
  const std::string text = listing();
  const uint32_t len = static_cast<uint32_t>(text.size());
  for (uint32_t size : {len + 1, len, 0u}) {
    std::vector<char> buf(len + 32, '#');
    HostLog log(1);
    ASSERT_EQ(d.ormand_nn_get_all_options(env, graph, buf.data(), size), 0) << size;
    EXPECT_EQ(log.contains("Truncation in ormand_nn_get_all_options"), size <= len) << size;
    if (size) {
      EXPECT_EQ(std::string(buf.data()), text.substr(0, size - 1)) << size;
    }
    for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << size << " at " << i;
  }
}

TEST_F(HostDescribe, EdgeCasesOfTheReadersAndControlCalls) {
  char name[4] = {'x', 'x', 'x', 'x'};
  struct Case {
    const char* what;
    int rc, want;
  };
  HostLog log(1);
  std::vector<Case> cases = {
      {"default package name in 2 bytes", d.ormand_nn_get_default_pkg_name(name, 2), 0},
  };
  EXPECT_STREQ(name, "q");
  cases.push_back({"default package name in 1 byte", d.ormand_nn_get_default_pkg_name(name, 1), -1});
  EXPECT_STREQ(name, "");
  ormand_nn_oppkg_trace rec;
  std::memset(&rec, '#', sizeof rec);
  cases.push_back({"op-package trace with maximum 0", d.ormand_nn_get_trace_oppkg_info(&rec, 0), 0});
  EXPECT_EQ(rec.path[0], '#');
  cases.push_back({"null core-id pointer", d.ormand_nn_get_core_id(env, nullptr), -1});
  cases.push_back({"clock level", d.ormand_nn_set_clk_level(env, 1), 10});
  cases.push_back({"Tolm clock", d.ormand_nn_set_clk_tolm(env, 1), 10});
  cases.push_back({"deferred compiles without the option", d.ormand_nn_run_deferred_compiles(env, graph), -1});
  const uint8_t patch[8] = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0};
  cases.push_back({"a rejected patch", d.ormand_nn_apply_graph_patch(env, graph, patch, sizeof patch), -1});
  cases.push_back(
      {"appending to a loaded graph", d.ormand_nn_append_node(env, graph, 3, "q::Add", nullptr, 0, nullptr, 0), -1});
  cases.push_back({"abort of an idle graph", d.ormand_nn_trigger_graph_abort(env, graph), 0});
  for (Case const& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  EXPECT_TRUE(log.contains("Failed to apply graph patch."));
  EXPECT_TRUE(log.contains("deferred_compiles option is not set"));
  EXPECT_TRUE(log.contains("append_node() is called in execute mode."));
}

TEST_F(HostDescribe, OutputDescriptionsOfTheSampleGraph) {
  std::vector<ormand_nn_output> out(3);
  std::memset(out.data(), 0x5A, out.size() * sizeof out[0]);
  ASSERT_EQ(d.ormand_nn_get_defs_for_outputs(env, graph, out.data()), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].rank, 4u);
    EXPECT_EQ(out[i].elementType, 4u) << "float outputs";
  }
  EXPECT_EQ(out[2].rank, 0x5A5A5A5Au);
}

}  // namespace
}  // namespace describe_host_test

#undef ZP_DESCRIBE_FUNCTIONS

// Building, control and auxiliary-graph entry points of GPE programs through
// the library's exported symbols only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpe_interface.h"
#include "tests/engine/api_host/skel_api.h"
#include "tests/support/gpe_writer.h"

namespace gpe_build_host_test {
namespace {

using zp_host::HostLog;
using zp_host::SkelApi;

// Looks up eleven gpe_* functions by name in the loaded library and calls them through pointers,
// so a symbol that is not exported fails the test at run time and not at link time. The list macro
// is expanded twice in GpeBuildApi, once to declare the pointers and once to fill them, which
// keeps the two in step. HostBuild opens an environment for each test and closes it afterwards.
// The tests build a program from nothing, then try the calls that need no loaded program.
#define ZP_GPE_BUILD_FUNCTIONS(X)                                                                                 \
  X(gpe_init) X(gpe_prepare) X(gpe_delete) X(gpe_get_option) X(gpe_fixup_axis_const_node)                         \
  X(gpe_append_const_node) X(gpe_deserialize_get_buffer_size) X(gpe_delete_aux_graphs) X(gpe_trigger_graph_abort) \
  X(gpe_get_quant_params_hash) X(gpe_aux_graph_deserialize)

struct GpeBuildApi {
// decltype(&::name) takes the pointer type from the header's declaration. The leading :: is needed
// because the member being declared has the same name as the function.
#define ZP_GPE_BUILD_MEMBER(name) decltype(&::name) name = nullptr;
  ZP_GPE_BUILD_FUNCTIONS(ZP_GPE_BUILD_MEMBER)
#undef ZP_GPE_BUILD_MEMBER
  std::vector<std::string> missing;
  GpeBuildApi() {
    void* lib = SkelApi::get().lib;
// Without a library every pointer stays null and every name lands in missing, so dlsym is not
// called with a null handle.
#define ZP_GPE_BUILD_RESOLVE(name)                                               \
  name = lib ? reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)) : nullptr; \
  if (!name) missing.push_back(#name);
    ZP_GPE_BUILD_FUNCTIONS(ZP_GPE_BUILD_RESOLVE)
#undef ZP_GPE_BUILD_RESOLVE
  }
};

class HostBuild : public testing::Test {
 protected:
  void SetUp() override {
    // Checked before the environment is opened: the calls below go through these pointers, and a
    // null one would crash instead of failing with a name.
    ASSERT_TRUE(api.lib && api.missing.empty()) << dlerror();
    ASSERT_TRUE(gpe.missing.empty()) << gpe.missing.front();
    ASSERT_EQ(api.ormand_nn_open("&ormnn_workers=0", &env), 0);
  }
  void TearDown() override { api.ormand_nn_close(env); }
  SkelApi& api = SkelApi::get();
  GpeBuildApi gpe;
  uint64_t env = 0;
};

TEST_F(HostBuild, AnInitProgramHasItsDefaultsAndCannotBePrepared) {
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(gpe.gpe_init(env, &h, 0, nullptr, 0, 2, 1), 0);
  ASSERT_NE(h, nullptr);
  char v[16];
  std::memcpy(v, "untouched", 10);
  EXPECT_EQ(gpe.gpe_get_option(env, h, "seq_sf_algo", v, sizeof v), 0) << "no subgraphs yet";
  EXPECT_STREQ(v, "untouched");
  ormand_nn_output out{};
  out.rank = 1;
  out.elementType = 1;
  const uint8_t data[2] = {255, 7};
  ASSERT_EQ(gpe.gpe_append_const_node(env, h, 1, &out, data, 2), 0);
  EXPECT_EQ(gpe.gpe_fixup_axis_const_node(env, h, 1, 2, 4), -1);
  EXPECT_EQ(gpe.gpe_fixup_axis_const_node(env, h, 1, 2, 1), 0);
  EXPECT_EQ(gpe.gpe_prepare(env, h), -1) << "no partitioner in this build";
  // Starts at 3 so that a refused query can be shown to leave the caller's value alone.
  uint64_t hash = 3;
  EXPECT_EQ(gpe.gpe_get_quant_params_hash(h, &hash), -1);
  EXPECT_EQ(hash, 3u);
  EXPECT_EQ(gpe.gpe_delete(env, h), 0);
}

TEST_F(HostBuild, BufferSizeAbortAndAuxDeletion) {
  const zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  uint64_t size = 0;
  EXPECT_EQ(gpe.gpe_deserialize_get_buffer_size(chain.blob.data(), &size), 0);
  EXPECT_EQ(size, chain.buffer_bytes);
  // A wrong first word gives 1 here, not the -1 that other refusals in these tests return; the
  // remaining seven words are zero.
  const uint32_t not_gpe[8] = {0x12345678u};
  EXPECT_EQ(gpe.gpe_deserialize_get_buffer_size(not_gpe, &size), 1);
  EXPECT_EQ(gpe.gpe_delete_aux_graphs(env, nullptr, nullptr), 0);
  EXPECT_EQ(gpe.gpe_trigger_graph_abort(env, nullptr), -1);

  // An aux blob with no entries: a virtual program, discarded again.
  const uint32_t empty[2] = {0x47504550u, 0};
  OrmandNNGraph* v = nullptr;
  ASSERT_EQ(gpe.gpe_aux_graph_deserialize(env, empty, sizeof empty, &v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(gpe.gpe_delete_aux_graphs(env, nullptr, v), 0);
}

}  // namespace
}  // namespace gpe_build_host_test

#undef ZP_GPE_BUILD_FUNCTIONS

// The request's VTCM timeout against another client of the resource manager
// that holds the VTCM: the execution gives up after the request's timeout
// (6033), its graph's resources are not released, and the graph's option is
// back to 0 afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "backend/loading/execute_request.h"
#include "backend/loading/graph_creation.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/transport/execute_request.h"
#include "ormand_nn.h"
#include "platform/crm.h"
#include "platform/test_crm.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace execute_vtcm_test {
namespace {

using namespace exec_test;

constexpr uint64_t kContext = 71, kGraph = 2;

// Each test gets a freshly loaded graph. The helpers are static and reach it only through kContext
// and kGraph.
class ExecuteVtcm : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(load_test::send(load_test::executeGraphMessage(kContext, kGraph, "vtcm")), 0u);
  }
  void TearDown() override {
    // The graph goes before its context, since destroyGraph still looks it up under kContext.
    EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    load_test::bundle()->contextRegistry->remove(kContext);
  }
  // Reads the option from the core graph itself, so it shows what a run left behind. Failures come
  // back as words, which makes a comparison with "0" fail with a readable reason.
  static std::string timeoutOption() {
    auto g = zelto::pexil::getLoadedGraphTable().find({kContext, kGraph, 0});
    if (!g) return "no graph";
    const uint64_t env = zelto::pexil::getDefaultGraphEnvHandle(
        zelto::pexil::PexilSingletonProviderInternal::getInstance()->graphEnvRegistry);
    char text[32] = {};
    auto* core = reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(g->coreGraphHandle));
    if (ormand_nn_get_option(env, core, "vtcm_request_timeout", text, sizeof text) != 0) return "unreadable";
    return text;
  }
  // Fields of b.rec must be set before this call, because build() runs first and the addresses and
  // sizes are taken from its result.
  static int32_t run(ExecBuffers& b) {
    b.build();
    uint64_t words[9] = {0, b.inAddr(), b.in.size, b.inoutAddr(), b.inout.size(), b.outAddr(), b.out.size, 0, 100};
    // -7 is none of the codes expected here, so a status left unwritten cannot pass for 0 or 6033.
    int32_t status = -7;
    transportExecuteDmaHandleCallback(words, 9, &status);
    return status;
  }
};

TEST_F(ExecuteVtcm, AnotherClientHoldingTheVtcmPastTheTimeoutGives6033AndNoRelease) {
  // The other client takes the whole VTCM first.
  compute_res_attr_t a;
  compute_resource_attr_init_v2(&a, 160, 768);
  compute_resource_attr_set_cache_mode(&a, 0);
  compute_resource_attr_set_vtcm_param_v2(&a, 8u << 20, 8u << 20, 8u << 20);
  compute_resource_attr_set_tolm_param(&a, 0);
  const unsigned other = compute_resource_acquire(&a, 1000);
  ASSERT_NE(other, 0u);
  // Confirms that the execution below will compete with this very client.
  ASSERT_EQ(zp_platform::crm_holder(), other);
  EXPECT_EQ(timeoutOption(), "0");
  {
    // This capture ends with the block, so a release logged by the later run cannot reach the
    // check for its absence.
    zp_test::OrmandLogCapture log(5);
    ExecBuffers b(kContext, kGraph);
    b.rec.vtcmTimeout = 3000;
    EXPECT_EQ(run(b), 6033);
    EXPECT_TRUE(b.cores[0]->untouched());
    EXPECT_TRUE(log.contains("Execute Aborted due to timeout, graph execute with error: 24"));
    EXPECT_FALSE(log.contains("gpe_cached_release_explicit called")) << "no release after 6033";
  }
  EXPECT_EQ(zp_platform::crm_holder(), other) << "the other client kept the VTCM";
  // The 3000 set for the failed run did not stay on the graph.
  EXPECT_EQ(timeoutOption(), "0");
  // Must succeed before the second run, which would otherwise wait on the same holder.
  ASSERT_EQ(compute_resource_release(other), 0);
  // With the VTCM free the same request runs, and the release follows it.
  zp_test::OrmandLogCapture log(5);
  ExecBuffers b(kContext, kGraph);
  b.rec.vtcmTimeout = 3000;
  EXPECT_EQ(run(b), 0);
  EXPECT_TRUE(b.cores[0]->ran());
  // Also proves that this line is captured at level 5, which gives its absence after 6033 a
  // meaning.
  EXPECT_TRUE(log.contains("gpe_cached_release_explicit called"));
  EXPECT_EQ(timeoutOption(), "0");
}

}  // namespace
}  // namespace execute_vtcm_test

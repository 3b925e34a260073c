// The load-context message through the skeleton's run method, written field
// by field as the host lays it out, around a test-writer graph.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/backend/loading_host/host_load_message.h"
#include "tests/support/skel_client.h"

namespace load_host_test {
namespace {

std::vector<uint8_t> loadMessage(uint64_t contextId, uint64_t graphId, size_t cutAt = 0) {
  std::vector<uint8_t> msg = load_host::loadMessage(contextId, graphId);
  if (cutAt) msg.resize(cutAt);
  return msg;
}

class LoadHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ = new zp_test::SkelClient;
    ASSERT_EQ(client_->load(ZP_SKEL_PATH), 0u);
  }
  static uint32_t run(const std::vector<uint8_t>& msg) { return load_host::run(*client_, msg); }
  static zp_test::SkelClient* client_;
};
zp_test::SkelClient* LoadHost::client_ = nullptr;

TEST_F(LoadHost, CreatesTheGraphOnceAndRefusesItAgain) {
  EXPECT_EQ(run(loadMessage(3, 1)), 0u);
  EXPECT_EQ(run(loadMessage(3, 1)), 6020u);
  EXPECT_EQ(run(loadMessage(3, 2)), 0u);
}

TEST_F(LoadHost, ACutMessageAnswers1003) {
  for (size_t cut : {16u, 40u, 64u, 200u}) EXPECT_EQ(run(loadMessage(4, 1, cut)), 1003u) << cut;
}

}  // namespace
}  // namespace load_host_test

// The load-context message through the skeleton's run method, written field
// by field as the host lays it out, around a test-writer graph.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/flat_writer.h"
#include "tests/support/sample_graph.h"
#include "tests/support/skel_client.h"

namespace load_host_test {
namespace {

using zp_test::FlatWriter;

// Weights regions (unused word, address, size) of 0, the graph record, the
// graph blob (tag, length, bytes) and its context id, the intermediate VA.
std::vector<uint8_t> loadMessage(uint64_t contextId, uint64_t graphId, size_t cutAt = 0) {
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  FlatWriter w(14);
  w.u64(0).u64(0).u64(0).u64(0).u64(0).u64(0);
  w.u64(contextId).u64(0xBE600012).u64(graphId).str("host");
  w.u32(100).u64(2).u64(1001).u32(0).u32(0);
  w.u8(0).u8(0).u8(0).u8(1).u32(0).u8(0).u8(0).u32(0).u32(0);
  w.u64(0xBE990032).u64(blob.size()).raw(blob.data(), blob.size()).u64(contextId);
  w.u64(0);
  std::vector<uint8_t> msg = w.bytes();
  if (cutAt) msg.resize(cutAt);
  return msg;
}

class LoadHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ = new zp_test::SkelClient;
    ASSERT_EQ(client_->load(ZP_SKEL_PATH), 0u);
  }
  // A load record of level 0 (no profiling) in the in-out buffer.
  static uint32_t run(const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> record(32, 0);
    const uint32_t words[3] = {32, 18, 0};
    std::memcpy(record.data(), words, sizeof words);
    zp_test::Marshalled m = client_->runCall(msg, record.data(), 32, 32, nullptr, 0, 0);
    zp_test::SkelReply r = client_->send(m);
    EXPECT_EQ(r.rc, 0u);
    return r.status;
  }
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

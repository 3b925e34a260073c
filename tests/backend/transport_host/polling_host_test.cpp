// The polling-control method as a host reaches it through the skeleton: a
// priority's DSP queue imported, packets answered on it, closed again; the
// auxiliary queue; refused requests. No engine code in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/dspqueue_host.h"
#include "platform/test_dspqueue.h"
#include "tests/support/skel_client.h"

namespace polling_host_test {
namespace {

using zp_test::Marshalled;
using zp_test::SkelClient;
using zp_test::SkelReply;

class SkelPolling : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ = new SkelClient;
    ASSERT_EQ(client_->load(ZP_SKEL_PATH), 0u);
  }
  static uint32_t polling(uint8_t request, uint64_t id, uint32_t priority) {
    Marshalled m = client_->pollingCall(request, 0, id, priority);
    SkelReply r = client_->send(m);
    EXPECT_EQ(r.rc, 0u);
    return r.status;
  }
  static SkelClient* client_;
};
SkelClient* SkelPolling::client_ = nullptr;

struct Packet {
  uint32_t type, idle, first, firstLen, second, secondLen, output, outputLen, cookie, unread;
};
static_assert(sizeof(Packet) == 40);

TEST_F(SkelPolling, AQueueIsImportedAnsweredAndClosed) {
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
  ASSERT_EQ(zp_dspq_host_create(0, &id, &host), 0);
  ASSERT_EQ(polling(2, id, 90), 0u);
  EXPECT_TRUE(zp_test_dspqueue_is_imported(id));
  EXPECT_EQ(polling(2, id, 90), 0u) << "a second import only warns";
  struct Case {
    Packet packet;
    uint32_t code;
  };
  // A handshake; an execute whose buffers are null; a graph that is not loaded.
  std::vector<uint8_t> input(16 + 88, 0), inout(64, 0), output(16, 0);
  const uint64_t graphId = 99;
  std::memcpy(input.data() + 16 + 8, &graphId, 8);
  auto a = [](const std::vector<uint8_t>& v) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v.data())); };
  const Case cases[] = {
      {{4, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0},
      {{2, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 1100},
      {{2, 0, a(input), uint32_t(input.size()), a(inout), uint32_t(inout.size()), a(output), uint32_t(output.size()), 3, 0},
       1100},
      {{4, 0, 0, 0, 0, 0, 0, 0, 4, 0}, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(zp_dspq_host_write(host, 0, 0, nullptr, sizeof c.packet, &c.packet, DSPQUEUE_TIMEOUT_NONE), 0);
    uint32_t reply[2] = {}, flags = 0, n = 0, len = 0;
    ASSERT_EQ(zp_dspq_host_read(host, &flags, 0, &n, nullptr, sizeof reply, &len, reply, 10'000'000), 0);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(reply[1], c.packet.cookie);
    EXPECT_EQ(reply[0], c.code) << c.packet.cookie;
  }
  EXPECT_EQ(polling(3, 0, 90), 0u);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(id));
  EXPECT_EQ(polling(3, 0, 90), 0u) << "closed already: a warning";
  zp_dspq_host_destroy(host);
}

TEST_F(SkelPolling, TheAuxiliaryQueueAndRefusedRequests) {
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
  ASSERT_EQ(zp_dspq_host_create(0, &id, &host), 0);
  EXPECT_EQ(polling(4, id, 0), 0u);
  EXPECT_TRUE(zp_test_dspqueue_is_imported(id));
  const uint32_t junk = 5;
  ASSERT_EQ(zp_dspq_host_write(host, 0, 0, nullptr, 4, &junk, DSPQUEUE_TIMEOUT_NONE), 0);
  EXPECT_EQ(polling(5, 0, 0), 0u);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(id));
  for (uint8_t request : {1, 6}) EXPECT_EQ(polling(request, 0, 0), 0xFFFFFFFFu) << int(request);
  zp_dspq_host_destroy(host);
}

}  // namespace
}  // namespace polling_host_test

// The dispatcher's rows that answer from the provider, through the dispatcher
// with the process-wide provider.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/provider/pexil_provider_internal.h"
#include "backend/router/graph_env_ops.h"
#include "backend/transport/message_dispatch.h"
#include "platform/test_sedu_mem.h"
#include "tests/support/flat_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace flat_rows_test {
namespace {

using zp_test::FlatWriter;
using zelto::pexil::Bundle;

// Tests look the provider up afresh and inspect the same process-wide objects that the messages
// act on, so whatever one test changes there is still changed for the next.
Bundle* bundle() { return zelto::pexil::PexilSingletonProviderInternal::getInstance()->getBundle(); }

// The size of `out` is the reply room the dispatcher is told about, so a test picks success or a
// failed write by sizing the vector. An empty vector announces 0 bytes.
uint64_t send(uint32_t type, std::vector<uint8_t>& out) {
  std::vector<uint8_t> msg = FlatWriter(type).bytes();
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, out.data(),
                              static_cast<uint32_t>(out.size()));
}

// memcpy allows any offset without an alignment requirement. The caller must leave at least 8
// bytes from `at` on.
uint64_t u64At(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

TEST(FlatRows, BuildIdIsALengthPrefixedString) {
  // The reply takes an 8-byte length and 20 characters, 28 bytes in all. 40 bytes hold that; the
  // 24 bytes of `small` stop four short, so the write is refused.
  std::vector<uint8_t> out(40, 0xEE);
  EXPECT_EQ(send(40, out), 0u);
  EXPECT_EQ(u64At(out, 0), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + 8), 20), "v2.51.0.260929181845");
  std::vector<uint8_t> small(24);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(40, small), 1002u);
  EXPECT_TRUE(log.contains(" <E> Failed to write skel build id\n"));
}

// The first connection sets the heap grow size; later ones only say so.
TEST(FlatRows, LoadStatusAnswersZeroThenOneAndSetsTheGrowSizeOnce) {
  // Expecting 0 first needs this to be the first type 41 message of the process; a test that sends
  // one earlier would turn the answer into 1.
  zp_platform::sedu_mem_stats_reset();
  std::vector<uint8_t> out(8, 0xEE);
  EXPECT_EQ(send(41, out), 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_min, 0x2000000u);
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_max, SIZE_MAX);
  // Clears the recorded sizes, so the 0 read after the second message shows that it set no grow
  // size.
  zp_platform::sedu_mem_stats_reset();
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(41, out), 0u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_min, 0u);
  EXPECT_TRUE(log.contains(" <E> ZELTO skel has an additional connection\n"));
  std::vector<uint8_t> none;
  EXPECT_EQ(send(41, none), 1002u);
  EXPECT_TRUE(log.contains(" <E> Failed to write skel load status\n"));
}

// A 32-bit reply field takes 8 bytes of the output.
TEST(FlatRows, L2tcmSizeNeedsAnEightByteOutput) {
  // Four bytes would hold the bare 32-bit value, yet the row refuses them.
  std::vector<uint8_t> four(4);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(63, four), 1002u);
  EXPECT_TRUE(log.contains(" <E> Failed to write l2tcm size\n"));
  std::vector<uint8_t> eight(8, 0xEE);
  EXPECT_EQ(send(63, eight), 0u);
  // The size depends on the device, so the reply is compared with the logged number instead of a
  // constant.
  uint32_t size;
  std::memcpy(&size, eight.data(), 4);
  EXPECT_TRUE(log.contains(" <V> Size of L2TCM on this device is " + std::to_string(size) + "\n"));
}

TEST(FlatRows, PreemptionSupportIsA32BitField) {
  std::vector<uint8_t> out(8, 0xEE);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(54, out), 0u);
  // The buffer starts as 0xEE, so zeros in bytes 1 and 3 show that the whole 32-bit field was
  // written and not just its first byte.
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[3], 0);
  std::vector<uint8_t> four(4);
  EXPECT_EQ(send(54, four), 1002u);
  EXPECT_TRUE(log.contains(" <E> Failed to write preemption support status\n"));
}

TEST(FlatRows, DeregisterAndTerminatePollingAnswerZero) {
  // Both rows answer 0 with no reply room at all.
  std::vector<uint8_t> out;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(13, out), 0u);
  EXPECT_TRUE(log.contains(" <V> RPC FlatDataType_t::FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER exits with 0\n"));
  EXPECT_EQ(send(33, out), 0u);
  Bundle* b = bundle();
  EXPECT_EQ(b->graphEnvRegistry->getDefaultGraphEnvHandle(), 0u);
  EXPECT_TRUE(log.contains(" <V> Destroyed default graph env\n"));
  // The default environment is already gone here; a second terminate still answers 0.
  EXPECT_EQ(send(33, out), 0u);
  EXPECT_TRUE(log.contains(" <V> RPC FlatDataType_t::FLAT_DATA_TYPE_PEXIL_TERMINATE_POLLING exits with 0\n"));
  // The provider's default environment again, for the tests after this one.
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(*b->router, *b->graphEnvRegistry), 0u);
}

// Types 52 and 53 share this form: one 32-bit priority as payload and no reply buffer.
uint64_t sendEnv(uint32_t type, uint32_t priority) {
  std::vector<uint8_t> msg = FlatWriter(type).u32(priority).bytes();
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, nullptr, 0);
}

TEST(FlatRows, EnvironmentMessagesReachTheProvidersTable) {
  zp_test::OrmandLogCapture log(5);
  // Priority 300 lands in slot 3 and 250, further down, in slot 0. The same priority has to be
  // sent to create and to destroy, since it selects the slot.
  ASSERT_EQ(sendEnv(52, 300), 0u);
  zelto::pexil::GraphEnvironmentTable& t = *bundle()->graphEnvRegistry;
  const uint64_t h = t.slot(3).handle;
  EXPECT_NE(h, 0u);
  // A second create shares the environment: the count goes to 2, the first destroy leaves the
  // handle as it was, the second clears it to 0, and a third finds nothing and gets 1004.
  ASSERT_EQ(sendEnv(52, 300), 0u);
  EXPECT_EQ(t.slot(3).refCount.load(), 2u);
  EXPECT_EQ(sendEnv(53, 300), 0u);
  EXPECT_EQ(t.slot(3).handle, h);
  EXPECT_EQ(sendEnv(53, 300), 0u);
  EXPECT_EQ(t.slot(3).handle, 0u);
  EXPECT_EQ(sendEnv(53, 300), 1004u);
  EXPECT_TRUE(log.contains(" <V> RPC FlatDataType_t::FLAT_DATA_TYPE_DESTROY_ENV exits with 1004\n"));
  // Slot 0 may already hold references, such as the provider's default environment, so the test
  // compares with the count it finds and leaves it unchanged.
  const uint32_t before = t.slot(0).refCount.load();
  ASSERT_EQ(sendEnv(52, 250), 0u);
  EXPECT_EQ(t.slot(0).refCount.load(), before + 1);
  EXPECT_EQ(sendEnv(53, 250), 0u);
  EXPECT_EQ(t.slot(0).refCount.load(), before);
  // No priority was written and just 8 bytes are announced, so the create is refused with 1004.
  std::vector<uint8_t> shortMsg = FlatWriter(52).bytes();
  EXPECT_EQ(TransportDspCallBack(0, shortMsg.data(), 8, nullptr, 0, nullptr, 0), 1004u);
}

}  // namespace
}  // namespace flat_rows_test

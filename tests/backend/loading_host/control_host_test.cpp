// The control messages as a host sends them, through the skeleton's run
// method: configuration of a loaded graph and of absent ones, the log level,
// the op count and the DSP architecture answers, op-package registration
// refusals, aborts and deferred compiles of unknown graphs, and cut messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/backend/loading_host/host_load_message.h"
#include "tests/support/flat_writer.h"
#include "tests/support/skel_client.h"

namespace control_host_test {
namespace {

using zp_test::FlatWriter;

using load_host::loadMessage;

std::vector<uint8_t> cut(std::vector<uint8_t> msg, size_t n) {
  msg.resize(n);
  const uint32_t len = uint32_t(n);
  std::memcpy(msg.data(), &len, 4);
  return msg;
}

class ControlHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ = new zp_test::SkelClient;
    ASSERT_EQ(client_->load(ZP_SKEL_PATH), 0u);
  }
  // A record of `type` and level 0 in the in-out buffer; the reply in `out`.
  static uint32_t run(const std::vector<uint8_t>& msg, std::vector<uint8_t>* out = nullptr, uint32_t recordType = 18) {
    return load_host::run(*client_, msg, out, recordType);
  }
  static zp_test::SkelClient* client_;
};
zp_test::SkelClient* ControlHost::client_ = nullptr;

TEST_F(ControlHost, ConfigurationOfALoadedGraphAndOfAbsentOnes) {
  ASSERT_EQ(run(loadMessage(21, 1)), 0u);
  const uint64_t magic = 0xBE600013u;
  // An absent graph is logged and passed over; only one left last fails the message.
  EXPECT_EQ(run(FlatWriter(3).u64(21).u32(500).u64(magic).u64(2).u64(9).u64(1).bytes()), 0u) << "{absent, loaded}";
  EXPECT_EQ(run(FlatWriter(3).u64(21).u32(500).u64(magic).u64(2).u64(1).u64(9).bytes()), 5000u) << "{loaded, absent}";
  EXPECT_EQ(run(FlatWriter(3).u64(21).u32(500).u64(magic).u64(1).u64(1).bytes()), 0u);
  const std::vector<uint8_t> four =
      FlatWriter(4).u64(21).u64(1).u32(100).u8(0).u64(2).u64(1001).u32(0).u32(0).u32(2).u8(0).u8(0).bytes();
  EXPECT_EQ(run(four), 0u);
  EXPECT_EQ(run(cut(four, 48)), 6000u);
  EXPECT_EQ(run(FlatWriter(4).u64(21).u64(9).u32(100).u8(0).u64(2).u64(1001).u32(0).u32(0).u32(0).u8(0).u8(0).bytes()),
            6000u);
  // Abort and deferred compiles: the loaded graph and an absent one.
  EXPECT_EQ(run(FlatWriter(39).u64(21).u64(9).bytes()), 6002u);
  EXPECT_EQ(run(FlatWriter(39).u64(21).u64(1).bytes()), 1100u) << "nothing was deferred";
  EXPECT_EQ(run(FlatWriter(42).u64(21).bytes()), 0u) << "a finished context";
  // The context free of message 2 takes it again; a second free finds nothing.
  const std::vector<uint8_t> freeMsg = FlatWriter(2).u64(21).u64(magic).u64(1).u64(1).u8(1).bytes();
  EXPECT_EQ(run(freeMsg, nullptr, 20), 0u);
  EXPECT_EQ(run(freeMsg, nullptr, 20), 0u);
  EXPECT_EQ(run(FlatWriter(39).u64(21).u64(1).bytes()), 6002u);
}

TEST_F(ControlHost, LogLevelQueriesAndRegistration) {
  EXPECT_EQ(run(FlatWriter(17).u32(3).u64(1).bytes()), 0u);
  EXPECT_EQ(run(cut(FlatWriter(17).u32(3).u64(1).bytes(), 16)), 1004u);
  std::vector<uint8_t> out(16, 0xAA);
  EXPECT_EQ(run(FlatWriter(30).bytes(), &out), 0u);
  uint32_t count = 0;
  std::memcpy(&count, out.data(), 4);
  EXPECT_GT(count, 0u) << "the built-in package's ops";
  std::vector<uint8_t> tooSmall(8 + 192 * count - 1, 0xAA);
  EXPECT_EQ(run(FlatWriter(31).bytes(), &tooSmall), 1002u);
  EXPECT_TRUE(std::all_of(tooSmall.begin(), tooSmall.end(), [](uint8_t b) { return b == 0xAA; }));
  std::vector<uint8_t> records(8 + 192 * count, 0);
  EXPECT_EQ(run(FlatWriter(31).bytes(), &records), 0u);
  EXPECT_NE(records[8], 0) << "the first record's key";
  std::fill(out.begin(), out.end(), 0);
  EXPECT_EQ(run(FlatWriter(32).bytes(), &out), 0u);
  uint64_t arch = 0;
  std::memcpy(&arch, out.data() + 8, 8);
  EXPECT_NE(uint32_t(arch), 0u) << "the VTCM size";
  EXPECT_EQ(run(FlatWriter(12).str("").str("x").bytes()), 4004u);
  EXPECT_EQ(run(FlatWriter(12).bytes()), 4004u);
  EXPECT_EQ(run(FlatWriter(42).bytes()), 1003u);
  EXPECT_EQ(run(FlatWriter(36).u64(5).bytes()), 1003u);
}

}  // namespace
}  // namespace control_host_test

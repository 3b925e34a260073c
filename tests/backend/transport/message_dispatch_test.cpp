/*
 * Tests how TransportDspCallBack routes a message: provider start, header decoding, row lookup,
 * handler call, and the status and log line that come out. Messages are built with FlatWriter and
 * sent through send(), and the start function here counts its calls and can be told to fail. The
 * statuses seen are 1100 for no provider, 1004 for a message too short to read, 1000 for an
 * unsupported type and 1002 for an exception. Handlers installed by a test stay in a global table,
 * so tests clear the rows they want back to normal.
 */
#include "backend/transport/message_dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tests/support/flat_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace message_dispatch_test {
namespace {

using zp_test::FlatWriter;

int g_starts = 0;
bool g_initialized = false;
uint8_t g_bundle[128];

// Counts the attempt even when it reports failure by returning null, so g_starts gives the calls
// and not the successes.
void* start() {
  ++g_starts;
  return g_initialized ? g_bundle : nullptr;
}

uint64_t send(const std::vector<uint8_t>& msg, std::vector<uint8_t>* out = nullptr) {
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0,
                              out ? out->data() : nullptr, out ? static_cast<uint32_t>(out->size()) : 0);
}

class Dispatch : public testing::Test {
 protected:
  void SetUp() override {
    // The provider test switches this flag itself, so the fixture sets it anew instead of relying
    // on test order.
    g_initialized = true;
    setProviderStart(&start);
  }
  void TearDown() override { setProviderStart(nullptr); }
};

// Every message first has the provider started; one that finds no Bundle is refused.
TEST(MessageDispatch, ProviderStartsBeforeEveryMessage) {
  zp_test::OrmandLogCapture log(5);
  setProviderStart(nullptr);
  // The provider is checked before the header: the same null message with a provider installed
  // would be answered 1004.
  EXPECT_EQ(TransportDspCallBack(0, nullptr, 0, nullptr, 0, nullptr, 0), 1100u);
  setProviderStart(&start);
  g_starts = 0;
  g_initialized = false;
  std::vector<uint8_t> msg = FlatWriter(49).bytes();
  EXPECT_EQ(send(msg), 1100u);
  EXPECT_TRUE(log.contains(" <E> Provider initialization failed on skel\n"));
  // A message refused for want of a provider leaves no exit line, unlike one refused later for its
  // type or header.
  EXPECT_FALSE(log.contains("exits with"));
  g_initialized = true;
  EXPECT_EQ(send(msg), 0u);
  // One start for the refused message and one for the accepted: a failed start is tried again with
  // the next message. The first call above had no start function to count.
  EXPECT_EQ(g_starts, 2);
  setProviderStart(nullptr);
}

TEST_F(Dispatch, TypesOutsideTheTableAndRefusedRowsAnswer1000) {
  for (uint32_t type : {0u, 1u, 5u, 11u, 16u, 22u, 29u, 58u, 62u, 64u, 0xFFFFFFFFu}) {
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(send(FlatWriter(type).bytes()), 1000u) << type;
    // Types 2 to 63 are inside the table. Type 5 is answered 1000 without the warning because its
    // row refuses, while 64 has no row and is warned about.
    bool outside = type < 2 || type > 63;
    EXPECT_EQ(log.contains(" <W> RPC cmd unsupported: " + std::to_string(type) + "\n"), outside) << type;
    EXPECT_TRUE(log.contains(" <V> RPC unknown exits with 1000\n")) << type;
  }
}

TEST_F(Dispatch, AHeaderShorterThanEightBytesIs1004) {
  zp_test::OrmandLogCapture log(5);
  // A null message is refused even though its stated length of 16 would be enough for a header.
  EXPECT_EQ(TransportDspCallBack(0, nullptr, 16, nullptr, 0, nullptr, 0), 1004u);
  std::vector<uint8_t> four = {8, 0, 0, 0};
  EXPECT_EQ(TransportDspCallBack(0, four.data(), 4, nullptr, 0, nullptr, 0), 1004u);
  // One byte short: the length word is whole but the type word has three of its four bytes.
  std::vector<uint8_t> seven = {8, 0, 0, 0, 49, 0, 0};
  EXPECT_EQ(TransportDspCallBack(0, seven.data(), 7, nullptr, 0, nullptr, 0), 1004u);
  EXPECT_EQ(log.count(" <E> Failed to properly decode RPC header\n"), 3u);
  EXPECT_TRUE(log.contains(" <V> RPC unknown exits with 1004\n"));
}

TEST_F(Dispatch, ConnectionCheckAnswersZero) {
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(FlatWriter(49).bytes()), 0u);
  EXPECT_TRUE(log.contains(" <V> Skel connection succeeded, VANTU alive for current device\n"));
  // Type 49 is handled and yet has no name, so the exit line calls it unknown.
  EXPECT_TRUE(log.contains(" <V> RPC unknown exits with 0\n"));
  EXPECT_TRUE(log.contains(" <D> TransportDspCallBack inout (0 B) input (8 B) output (0 B)\n"));
}

// One message with its expected status. 1004 means a read ran out of bytes; 1000 means the message
// was read whole, or had nothing to read, and the request is then refused.
struct ExtensionCase {
  const char* name;
  std::vector<uint8_t> message;
  uint64_t result;
  const char* line;  // expected, or null
};

// Counts reach 2^32-1 without their items: nothing is sized from them.
TEST_F(Dispatch, ExtensionAndCacheRowsCheckTheirReads) {
  std::vector<ExtensionCase> cases = {
      {"57 empty", FlatWriter(57).bytes(), 1004, " <E> Failed to read dspArch from PEXIL extension load buffer\n"},
      {"57 whole", FlatWriter(57).u32(0x73).bytes(), 1000, nullptr},
      {"59 no count", FlatWriter(59).u64(1).u64(2).bytes(), 1004,
       " <E> Failed to read contextId/graphId/numItems from extension zaduza buffer\n"},
      {"59 huge count", FlatWriter(59).u64(1).u64(2).u32(0xFFFFFFFFu).u64(7).bytes(), 1004,
       " <E> Failed to read dmaHandle item 1\n"},
      {"59 whole", FlatWriter(59).u64(1).u64(2).u32(2).u64(7).u64(8).bytes(), 1000, nullptr},
      {"60", FlatWriter(60).bytes(), 1000, nullptr},
      {"61 no count", FlatWriter(61).u64(0).bytes(), 1004, " <E> Failed to read device remove cache header\n"},
      {"61 short", FlatWriter(61).u64(0).u32(0x80000000u).bytes(), 1004,
       " <E> Failed to read contextId 0 in device remove cache\n"},
      {"61 whole", FlatWriter(61).u64(0).u32(1).u64(5).bytes(), 0, nullptr},
  };
  for (const ExtensionCase& c : cases) {
    // A capture for each case, so a line logged by an earlier case cannot satisfy this one.
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(send(c.message), c.result) << c.name;
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
  }
}

uint64_t g_seenLen = 0;
// Returns the first word it reads as the status, which makes the cursor position visible to the
// sender: a cursor still at the header would not give the payload value.
uint64_t peek(FlatCall& call) {
  uint32_t v = 0;
  g_seenLen = call.messageLen;
  if (!call.input->read(4, &v)) return 1004;
  return v;
}
uint64_t throwing(FlatCall&) { throw std::runtime_error("bad record"); }
// Throws an int, which a catch of std::exception does not match.
uint64_t throwingOther(FlatCall&) { throw 7; }

TEST_F(Dispatch, AnInstalledRowGetsTheCursorAfterTheHeader) {
  zp_test::OrmandLogCapture log(5);
  setFlatHandler(3, &peek);
  EXPECT_EQ(send(FlatWriter(3).u32(6020).bytes()), 6020u);
  // The length includes the header: 8 bytes plus a 4-byte value padded to 8.
  EXPECT_EQ(g_seenLen, 16u);
  EXPECT_TRUE(log.contains(" <V> RPC FlatDataType_t::FLAT_DATA_TYPE_CONTEXT_SET_CONFIG exits with 6020\n"));
  setFlatHandler(3, nullptr);
  EXPECT_EQ(send(FlatWriter(3).u32(6020).bytes()), 1000u);
  // Refused rows keep refusing.
  setFlatHandler(5, &peek);
  // Installing a handler on a refused row has no effect: peek would have answered 7.
  EXPECT_EQ(send(FlatWriter(5).u32(7).bytes()), 1000u);
}

TEST_F(Dispatch, AnEscapingExceptionIsLoggedWithTheTypeAndAnswered1002) {
  zp_test::OrmandLogCapture log(5);
  setFlatHandler(4, &throwing);
  EXPECT_EQ(send(FlatWriter(4).bytes()), 1002u);
  EXPECT_TRUE(log.contains(" <E> RPC FlatDataType_t::FLAT_DATA_TYPE_GRAPH_SET_CONFIG failed with exception: bad record\n"));
  setFlatHandler(4, &throwingOther);
  EXPECT_EQ(send(FlatWriter(4).bytes()), 1002u);
  // Clears the row, or later messages of type 4 would still throw.
  setFlatHandler(4, nullptr);
}

TEST(FlatMessage, HeaderWordsAndNames) {
  std::vector<uint8_t> mem(24, 0xEE);
  zelto::BinaryBuffer b(mem.size(), mem.data(), 8);
  FlatMessage::setHeader(b, 41);
  EXPECT_EQ(FlatMessage::getType(b), 41u);
  EXPECT_EQ(mem[0], 24);
  // The buffer was filled with 0xEE, so a zero here shows that the length is written as a full
  // word and not as a single byte.
  EXPECT_EQ(mem[3], 0);
  zelto::BinaryBuffer counting(8);
  FlatMessage::setHeader(counting, 41);
  // A buffer without memory has no header to read back, so the type comes out as all ones.
  EXPECT_EQ(FlatMessage::getType(counting), 0xFFFFFFFFu);
  EXPECT_STREQ(flatDataTypeName(2), "FlatDataType_t::FLAT_DATA_TYPE_CONTEXT_FREE");
  EXPECT_STREQ(flatDataTypeName(61), "FlatDataType_t::FLAT_DATA_TYPE_PEXIL_REMOVE_DEVICE_CACHE");
  EXPECT_STREQ(flatDataTypeName(63), "FlatDataType_t::FLAT_DATA_TYPE_QUERY_L2TCM_SIZE");
  for (uint32_t t : {47u, 48u, 49u, 51u, 57u, 58u, 59u, 62u, 64u}) EXPECT_STREQ(flatDataTypeName(t), "unknown") << t;
}

}  // namespace
}  // namespace message_dispatch_test

// The DSP-queue wrappers on the real queue stand-in: buffer descriptors in
// caller lists, the flag that says they travel, the transport's status values,
// the refusal of a null queue, and taking out a packet too large for a reader.
#include "backend/transport/dsp_queue_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/dspqueue_host.h"
#include "tests/support/ormand_log_capture.h"

namespace dsp_queue_io_test {
namespace {

// Imports with no callbacks, so a packet stays queued until a test reads it. The destructor closes
// the imported end before it destroys the host end, and skips the close if the import gave no
// queue.
struct Imported {
  Imported() {
    EXPECT_EQ(zp_dspq_host_create(0, &id, &host), 0);
    EXPECT_EQ(dspqueue_import(id, nullptr, nullptr, nullptr, &dsp), 0);
  }
  ~Imported() {
    if (dsp) dspqueue_close(dsp);
    zp_dspq_host_destroy(host);
  }
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
  dspqueue_t dsp = nullptr;
};

TEST(DspQueueIo, WritesCarryTheirDescriptorsAndSayThatTheyDo) {
  Imported q;
  const std::vector<dspqueue_buffer> buffers = {{3, 0, 16, 64, 0x1000}, {4, 1, 0, 32, 0x2000}};
  const uint8_t text[] = "reply";
  // The blocking and the non-blocking wrapper must behave alike, so both go through the same
  // checks on the same queue.
  for (bool block : {true, false}) {
    // The wrapper adds 0x2 to the caller's 0x10 and writes the result back through the pointer, so
    // the caller sees the same 0x12 that travels with the packet.
    uint32_t flags = 0x10;
    const uint32_t r = block ? dspQueueWrite(q.dsp, &flags, buffers, text, sizeof text)
                             : dspQueueWriteNoBlock(q.dsp, &flags, buffers, text, sizeof text);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(flags, 0x12u) << "the caller's flags keep their bits";
    uint32_t got = 0, n = 0, len = 0;
    // Room for four descriptors while two are sent, so n has to report the real number.
    dspqueue_buffer back[4];
    uint8_t msg[16];
    ASSERT_EQ(zp_dspq_host_read(q.host, &got, 4, &n, back, sizeof msg, &len, msg, 1'000'000), 0);
    EXPECT_EQ(got, 0x12u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(back[1].fd, 4);
    EXPECT_EQ(back[1].address, 0x2000u);
    EXPECT_EQ(std::memcmp(msg, text, sizeof text), 0);
  }
  uint32_t flags = 0;
  EXPECT_EQ(dspQueueWrite(q.dsp, &flags, {}, text, sizeof text), 0u);
  EXPECT_EQ(flags, 0u) << "no descriptors, no flag";
}

TEST(DspQueueIo, ReadsFillTheCallersListAndLength) {
  Imported q;
  // Filled with junk entries so that the failed read can be seen to empty the list, and so that
  // later contents must come from the packet.
  std::vector<dspqueue_buffer> list(5, dspqueue_buffer{9, 9, 9, 9, 9});
  // most limits the descriptors accepted; received starts at a stale 7 and is overwritten by the
  // successful read. length begins as the room in msg and ends as the packet's size, 4.
  uint32_t flags = 0, most = 2, received = 7, length = 16;
  uint8_t msg[16];
  EXPECT_EQ(dspQueueReadNoBlock(q.dsp, &flags, &most, &received, list, msg, &length), 1u) << "empty";
  EXPECT_TRUE(list.empty()) << "emptied first";
  const dspqueue_buffer sent[2] = {{7, 0, 0, 8, 0x3000}, {8, 0, 4, 8, 0x4000}};
  const uint32_t word = 0xABCD;
  ASSERT_EQ(zp_dspq_host_write(q.host, DSPQUEUE_FLAG_BUFFERS, 2, sent, 4, &word, 0), 0);
  EXPECT_EQ(dspQueueRead(q.dsp, &flags, &most, &received, list, msg, &length), 0u);
  EXPECT_EQ(received, 2u);
  // The list is sized to the two descriptors received, so callers can go by its size.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].address, 0x3000u);
  EXPECT_EQ(length, 4u);
  uint32_t v = 0;
  std::memcpy(&v, msg, 4);
  EXPECT_EQ(v, word);
}

TEST(DspQueueIo, ANullQueueIsRefusedByEveryWrapper) {
  zp_test::OrmandLogCapture log(5);
  std::vector<dspqueue_buffer> list;
  uint32_t flags = 0, most = 0, received = 0, length = 4;
  uint8_t msg[4] = {};
  EXPECT_EQ(dspQueueWrite(nullptr, &flags, list, msg, 4), 5u);
  EXPECT_EQ(dspQueueWriteNoBlock(nullptr, &flags, list, msg, 4), 5u);
  EXPECT_EQ(dspQueueRead(nullptr, &flags, &most, &received, list, msg, &length), 5u);
  EXPECT_EQ(dspQueueReadNoBlock(nullptr, &flags, &most, &received, list, msg, &length), 5u);
  EXPECT_EQ(dspQueueClose(nullptr), 5u);
  // The newline after the name matters: without it the message for dspQueueWriteNoBlock would also
  // satisfy the search for dspQueueWrite.
  for (const char* name : {"dspQueueWrite", "dspQueueWriteNoBlock", "dspQueueRead", "dspQueueReadNoBlock",
                           "dspQueueClose"})
    EXPECT_TRUE(log.contains(std::string(" <E> Invalid Queue passed to ") + name + "\n")) << name;
}

TEST(DspQueueIo, APacketTooLargeForItsReaderIsTakenOutWhole) {
  Imported q;
  std::vector<uint8_t> big(300);
  // Each byte holds its index modulo 256, so any position in the copied head can be checked by its
  // own number.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
  const dspqueue_buffer sent[1] = {{7, 0, 0, 8, 0x3000}};
  ASSERT_EQ(zp_dspq_host_write(q.host, DSPQUEUE_FLAG_BUFFERS, 1, sent, uint32_t(big.size()), big.data(), 0), 0);
  // A second, small packet shows that exactly one packet is removed below.
  const uint32_t small = 7;
  ASSERT_EQ(zp_dspq_host_write(q.host, 0, 0, nullptr, 4, &small, 0), 0);
  uint8_t head[40];
  uint32_t flags = 0, n = 0, len = 0;
  // The refused read leaves the packet at the front of the queue, where it would block the one
  // behind it until it is taken out.
  ASSERT_EQ(dspqueue_read_noblock(q.dsp, &flags, 0, &n, nullptr, sizeof head, &len, head),
            int(DSPQUEUE_ERR_TOO_BIG));
  // head receives the first 40 bytes while len reports the full 300, so the caller can tell that
  // the message was cut. The descriptor sent with the packet goes too.
  ASSERT_EQ(dspQueueTakeOversized(q.dsp, head, sizeof head, &len), 0);
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(head[39], 39);
  // The packet behind it is next.
  uint32_t v = 0;
  // Getting the 7 here shows that no rest of the large packet remained in the queue.
  ASSERT_EQ(dspqueue_read_noblock(q.dsp, &flags, 0, &n, nullptr, 4, &len, reinterpret_cast<uint8_t*>(&v)), 0);
  EXPECT_EQ(v, small);
}

}  // namespace
}  // namespace dsp_queue_io_test

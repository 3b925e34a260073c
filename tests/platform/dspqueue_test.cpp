/*
 * Runs both ends of a packet queue in one process, with the host end writing and reading through
 * its handle and the DSP end importing the same queue by its 64-bit id. A packet from the host is
 * either read by the DSP end or announced by a callback on the queue's own thread, whose effects
 * the tests poll for. Test hooks shrink a direction, raise an error or make a named call fail. A
 * queue is created, imported, used, closed on the DSP side and then usually destroyed on the host
 * side.
 */
#include "platform/dspqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/dspqueue_host.h"
#include "platform/test_dspqueue.h"

namespace dspqueue_test {
namespace {

// One host-created queue; closed and destroyed at the end.
struct HostQueue {
  // EXPECT is used because a fatal ASSERT returns from its function, which GoogleTest does not
  // allow in a constructor.
  explicit HostQueue(uint32_t capacity = 0) { EXPECT_EQ(zp_dspq_host_create(capacity, &id, &host), 0); }
  // Closes the DSP end before the host end goes. A test that closes the handle itself must set dsp
  // to null, or it would be closed a second time here.
  ~HostQueue() {
    if (dsp) dspqueue_close(dsp);
    zp_dspq_host_destroy(host);
  }
  // Returns the code unchecked so that a test can expect a failure. The one ctx goes to both the
  // packet and the error callback.
  int importWith(dspqueue_packet_callback cb, void* ctx, dspqueue_error_callback err = nullptr) {
    return dspqueue_import(id, cb, err, ctx, &dsp);
  }
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
  dspqueue_t dsp = nullptr;
};

int writeWord(zp_dspq_host* h, uint32_t v, uint32_t timeout = DSPQUEUE_TIMEOUT_NONE) {
  return zp_dspq_host_write(h, 0, 0, nullptr, 4, &v, timeout);
}

struct Counter {
  // Counts start at 0 and lastError at -1, so an error code of 0 can only come from a callback
  // that ran.
  std::atomic<int> calls{0};
  std::atomic<int> lastError{-1};
};
void countCall(dspqueue_t, int error, void* ctx) {
  static_cast<Counter*>(ctx)->calls++;
  static_cast<Counter*>(ctx)->lastError = error;
}

template <class F>
bool eventually(F f) {
  // At least 2000 ms of polling before giving up.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(DspQueue, ImportNeedsAQueueOfThatIdAndOnlyOnce) {
  HostQueue q;
  EXPECT_NE(q.id, 0u);
  // The id uses its upper 32 bits, so code that cuts it to 32 bits on the way would fail to find
  // the queue.
  EXPECT_NE(q.id >> 32, 0u);
  dspqueue_t other = nullptr;
  EXPECT_EQ(dspqueue_import(q.id + 1000, nullptr, nullptr, nullptr, &other), static_cast<int>(DSPQUEUE_ERR_NOT_FOUND));
  ASSERT_EQ(q.importWith(nullptr, nullptr), 0);
  EXPECT_TRUE(zp_test_dspqueue_is_imported(q.id));
  // A queue that is already imported gives the same answer as an id that does not exist, and other
  // stays null, which the close below refuses.
  EXPECT_EQ(dspqueue_import(q.id, nullptr, nullptr, nullptr, &other), static_cast<int>(DSPQUEUE_ERR_NOT_FOUND));
  ASSERT_EQ(dspqueue_close(q.dsp), 0);
  q.dsp = nullptr;
  EXPECT_FALSE(zp_test_dspqueue_is_imported(q.id));
  EXPECT_EQ(dspqueue_close(other), static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER));
}

TEST(DspQueue, PacketsTravelBothWaysWithTheirBuffers) {
  HostQueue q;
  ASSERT_EQ(q.importWith(nullptr, nullptr), 0);
  uint32_t flags = 0, n = 0, len = 0;
  uint8_t msg[64];
  dspqueue_buffer bufs[2];
  EXPECT_EQ(dspqueue_read_noblock(q.dsp, &flags, 2, &n, bufs, sizeof msg, &len, msg), DSPQUEUE_ERR_WOULD_BLOCK);
  // Two buffers and a message of 8 bytes, the text with its final zero. The two short reads below
  // each lack room for one part: 1 buffer of 2, then 4 bytes of 8.
  dspqueue_buffer sent[2] = {{7, 1, 16, 256, 0x1122334455667788ull}, {8, 0, 0, 64, 42}};
  const char text[] = "request";
  ASSERT_EQ(zp_dspq_host_write(q.host, DSPQUEUE_FLAG_BUFFERS, 2, sent, sizeof text, text, 0), 0);
  // Too little room: the packet stays.
  EXPECT_EQ(dspqueue_read_noblock(q.dsp, &flags, 1, &n, bufs, sizeof msg, &len, msg),
            static_cast<int>(DSPQUEUE_ERR_TOO_BIG));
  EXPECT_EQ(dspqueue_read_noblock(q.dsp, &flags, 2, &n, bufs, 4, &len, msg), static_cast<int>(DSPQUEUE_ERR_TOO_BIG));
  // Succeeds only if both refused reads left the packet whole in the queue. The read after it
  // times out, since this one removed the packet.
  ASSERT_EQ(dspqueue_read(q.dsp, &flags, 2, &n, bufs, sizeof msg, &len, msg, 1000), 0);
  EXPECT_EQ(flags, DSPQUEUE_FLAG_BUFFERS);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(bufs[0].address, 0x1122334455667788ull);
  EXPECT_EQ(bufs[1].fd, 8);
  EXPECT_EQ(len, sizeof text);
  EXPECT_STREQ(reinterpret_cast<char*>(msg), text);
  EXPECT_EQ(dspqueue_read(q.dsp, &flags, 2, &n, bufs, sizeof msg, &len, msg, 1000), DSPQUEUE_ERR_TIMEOUT);

  const uint8_t reply[16] = {1, 2, 3};
  ASSERT_EQ(dspqueue_write(q.dsp, 0, 0, nullptr, sizeof reply, reply, DSPQUEUE_TIMEOUT_NONE), 0);
  uint8_t got[16] = {};
  ASSERT_EQ(zp_dspq_host_read(q.host, &flags, 0, &n, nullptr, sizeof got, &len, got, 1000), 0);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(std::memcmp(got, reply, 16), 0);
  EXPECT_EQ(zp_dspq_host_read(q.host, &flags, 0, &n, nullptr, sizeof got, &len, got, 1000), DSPQUEUE_ERR_TIMEOUT);
}

TEST(DspQueue, TheCallbackRunsOnTheQueuesThreadAfterAHostWrite) {
  HostQueue q;
  Counter c;
  ASSERT_EQ(q.importWith(&countCall, &c), 0);
  // Importing an empty queue does not by itself trigger the callback.
  EXPECT_EQ(c.calls.load(), 0);
  ASSERT_EQ(writeWord(q.host, 1), 0);
  EXPECT_TRUE(eventually([&] { return c.calls.load() >= 1; }));
  EXPECT_EQ(c.lastError.load(), 0);
}

TEST(DspQueue, ErrorsReachTheErrorCallback) {
  HostQueue q;
  Counter packets, errors;
  ASSERT_EQ(dspqueue_import(q.id, &countCall, &countCall, &errors, &q.dsp), 0);
  ASSERT_EQ(zp_test_dspqueue_raise_error(q.id, 0x68), 0);
  EXPECT_TRUE(eventually([&] { return errors.calls.load() == 1; }));
  EXPECT_EQ(errors.lastError.load(), 0x68);
  EXPECT_EQ(zp_test_dspqueue_raise_error(q.id + 1000, 0x68), -1);
}

TEST(DspQueue, AShrunkQueueRefusesNonBlockingWritesAndTimesOutBlockingOnes) {
  HostQueue q(4);
  ASSERT_EQ(q.importWith(nullptr, nullptr), 0);
  // Direction 0 carries DSP writes and direction 1 host writes. Nobody reads here, so with room
  // for 1 the second write is refused; with room for 2 in the other direction the third one times
  // out.
  ASSERT_EQ(zp_test_dspqueue_set_capacity(q.id, 0, 1), 0);
  const uint8_t m[8] = {};
  EXPECT_EQ(dspqueue_write_noblock(q.dsp, 0, 0, nullptr, 8, m), 0);
  EXPECT_EQ(dspqueue_write_noblock(q.dsp, 0, 0, nullptr, 8, m), DSPQUEUE_ERR_WOULD_BLOCK);
  EXPECT_EQ(dspqueue_write(q.dsp, 0, 0, nullptr, 8, m, 1000), DSPQUEUE_ERR_TIMEOUT);
  ASSERT_EQ(zp_test_dspqueue_set_capacity(q.id, 1, 2), 0);
  EXPECT_EQ(writeWord(q.host, 1, 0), 0);
  EXPECT_EQ(writeWord(q.host, 2, 0), 0);
  EXPECT_EQ(writeWord(q.host, 3, 1000), DSPQUEUE_ERR_TIMEOUT);
  EXPECT_EQ(zp_test_dspqueue_set_capacity(q.id + 1000, 1, 2), -1);
}

TEST(DspQueue, InjectedFailuresHitTheNamedCallOnly) {
  HostQueue q;
  zp_test_dspqueue_fail("dspqueue_import", 0x2E, 1);
  EXPECT_EQ(q.importWith(nullptr, nullptr), 0x2E);
  EXPECT_EQ(q.dsp, nullptr);
  ASSERT_EQ(q.importWith(nullptr, nullptr), 0);
  // The last argument is how many calls fail. One failure is used up by the write below and one is
  // left, which the reset clears; the non-blocking write goes by another name and is not hit.
  zp_test_dspqueue_fail("dspqueue_write", 0x80000410, 2);
  const uint8_t m[4] = {};
  // The code has its top bit set, so as an int it is negative, -2147482608, and the unsigned
  // constant needs the cast to match.
  EXPECT_EQ(dspqueue_write(q.dsp, 0, 0, nullptr, 4, m, 0), static_cast<int>(0x80000410));
  EXPECT_EQ(dspqueue_write_noblock(q.dsp, 0, 0, nullptr, 4, m), 0);
  zp_test_dspqueue_reset();
  EXPECT_EQ(dspqueue_write(q.dsp, 0, 0, nullptr, 4, m, 0), 0);
}

// close returns only when no callback runs; a callback may close its own queue.
TEST(DspQueue, CloseWaitsForARunningCallback) {
  struct Slow {
    std::atomic<bool> inside{false}, done{false};
  } slow;
  // Declared after slow and so destroyed before it: the callback writes to slow, which must
  // outlive the queue.
  HostQueue q;
  ASSERT_EQ(q.importWith(
                [](dspqueue_t, int, void* ctx) {
                  auto* s = static_cast<Slow*>(ctx);
                  s->inside = true;
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  s->done = true;
                },
                &slow),
            0);
  ASSERT_EQ(writeWord(q.host, 1), 0);
  // Closing before the callback has started would prove nothing. Once it is inside, done can be
  // true after the close only if the close waited out the 50 ms sleep.
  ASSERT_TRUE(eventually([&] { return slow.inside.load(); }));
  ASSERT_EQ(dspqueue_close(q.dsp), 0);
  q.dsp = nullptr;
  EXPECT_TRUE(slow.done.load());

  // Static: the queue's thread may still be on its way out after the test.
  static std::atomic<int> closed{0};
  HostQueue self;
  ASSERT_EQ(self.importWith([](dspqueue_t queue, int, void* ctx) {
                              // Runs on the queue's own thread, where a close that waited for
                              // running callbacks would wait for itself. It stores 1 for success
                              // and 2 for failure, so 0 means not finished.
                              static_cast<std::atomic<int>*>(ctx)->store(dspqueue_close(queue) == 0 ? 1 : 2);
                            },
                            &closed),
            0);
  ASSERT_EQ(writeWord(self.host, 1), 0);
  EXPECT_TRUE(eventually([&] { return closed.load() != 0; }));
  EXPECT_EQ(closed.load(), 1);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(self.id));
  // The callback has already closed this handle, so the destructor must not close it again.
  self.dsp = nullptr;
}

TEST(DspQueue, ADestroyedHostQueueIsClosedForTheDspSide) {
  // Raw handles instead of HostQueue, because here the host end goes first, the reverse of that
  // destructor's order.
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
  ASSERT_EQ(zp_dspq_host_create(0, &id, &host), 0);
  dspqueue_t dsp = nullptr;
  ASSERT_EQ(dspqueue_import(id, nullptr, nullptr, nullptr, &dsp), 0);
  ASSERT_EQ(zp_dspq_host_destroy(host), 0);
  uint32_t flags, n, len;
  uint8_t m[8];
  EXPECT_EQ(dspqueue_read_noblock(dsp, &flags, 0, &n, nullptr, 8, &len, m), DSPQUEUE_ERR_CLOSED);
  // Even a write without a time limit returns at once with the closed error, since no reader could
  // ever make room. The DSP handle remains valid and still has to be closed.
  EXPECT_EQ(dspqueue_write(dsp, 0, 0, nullptr, 8, m, DSPQUEUE_TIMEOUT_NONE), DSPQUEUE_ERR_CLOSED);
  EXPECT_EQ(dspqueue_close(dsp), 0);
}

}  // namespace
}  // namespace dspqueue_test

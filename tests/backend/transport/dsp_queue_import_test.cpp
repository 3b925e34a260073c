/*
 * Follows a queue from the host side to the callbacks of the importing side. dspQueueImport is
 * given an id and a context with two entries, one for errors and one for messages; the platform
 * callbacks use that context to store a translated status in the entry's info object and then call
 * the entry's function with the raw one. The tests take this path in steps: the status table, the
 * callbacks called directly, a real import, and finally four writer threads against two queues.
 */
#include "backend/transport/dsp_queue_import.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dspqueue_host.h"
#include "platform/test_dspqueue.h"
#include "tests/support/ormand_log_capture.h"

namespace dsp_queue_import_test {
namespace {

// Calls f up to 5000 times with a sleep of at least 1 ms between tries, so a condition that stays
// false costs five seconds or more. Since f is repeated, it must not change what it tests.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(DspQueueStatus, PlatformStatusesTranslate) {
  struct Case {
    uint32_t platform, status;
  };
  // The match is on the whole value: 0x8000040E gives 6, but 0x0000040E without the top bit and
  // 0x8000050E with another middle digit both give 4, as do the other values that have no status
  // of their own.
  const Case cases[] = {{0, 0},           {0x204, 1},      {46, 2},          {104, 3},         {0x8000040E, 6},
                        {0x80000448, 7},  {0x80000410, 8}, {0x8000040D, 9},  {0x8000040C, 10}, {0x80000412, 4},
                        {5, 4},           {0x205, 4},      {0x8000050E, 4},  {0x0000040E, 4},  {0xFFFFFFFF, 4},
                        {0x80000400, 4},  {1u << 31, 4},   {0x800004FF, 4}};
  for (const Case& c : cases) EXPECT_EQ(dspQueueStatusFromPlatform(c.platform), c.status) << std::hex << c.platform;
}

// Records what a callback was told.
struct Recorder : zelto::IDspqueueCbInfo {
  // Atomic because a callback may come from another thread while the test polls.
  std::atomic<int> calls{0};
  std::atomic<uint32_t> raw{0xFFFFFFFF};
};
void record(zelto::IDspqueueCbInfo* info, uint32_t raw) {
  auto* r = static_cast<Recorder*>(info);
  // raw is stored before calls rises, so a thread that sees the new count also sees the raw value
  // belonging to it.
  r->raw = raw;
  r->calls++;
}

TEST(DspQueueCallbacks, NullContextsAndEntriesOnlyLog) {
  zp_test::OrmandLogCapture log(5);
  dspQueueMsgCallback(nullptr, 0, nullptr);
  dspQueueErrorCallback(nullptr, 0, nullptr);
  DspQueueCbContext empty{nullptr, nullptr};
  dspQueueMsgCallback(nullptr, 0, &empty);
  dspQueueErrorCallback(nullptr, 0, &empty);
  EXPECT_TRUE(log.contains(" <E> Null context passed in dspqueue msg callback\n"));
  EXPECT_TRUE(log.contains(" <E> Null context passed in dspqueue error callback\n"));
  EXPECT_TRUE(log.contains(" <E> Null error context passed in dspqueue msg callback\n"));
  EXPECT_TRUE(log.contains(" <E> Null error context passed in dspqueue error callback\n"));

  // An entry without an info object or without a function.
  Recorder r;
  DspQueueCbEntry noInfo{nullptr, &record}, noFn{&r, nullptr};
  DspQueueCbContext ctx{&noFn, &noInfo};
  // 0x68 is 104, which translates to 3. The status is stored even though the entry has no function
  // to call.
  dspQueueErrorCallback(nullptr, 0x68, &ctx);
  EXPECT_EQ(r.status, 3u);
  EXPECT_EQ(r.calls.load(), 0);
}

TEST(DspQueueCallbacks, EachCallbackTellsItsOwnEntryTheTranslatedAndRawStatus) {
  Recorder onError, onMessage;
  DspQueueCbEntry err{&onError, &record}, msg{&onMessage, &record};
  // The error entry comes first and the message entry second; swapping them would send each status
  // to the other recorder.
  DspQueueCbContext ctx{&err, &msg};
  dspQueueMsgCallback(nullptr, 0x8000040C, &ctx);
  EXPECT_EQ(onMessage.status, 10u);
  EXPECT_EQ(onMessage.raw.load(), 0x8000040Cu);
  EXPECT_EQ(onError.calls.load(), 0);
  dspQueueErrorCallback(nullptr, 46, &ctx);
  EXPECT_EQ(onError.status, 2u);
  EXPECT_EQ(onError.raw.load(), 46u);
  EXPECT_EQ(onMessage.calls.load(), 1);
}

// Owns both ends of one queue. The imported end is closed before the host end is destroyed, and a
// null queue, after a failed import or a close by the test itself, is skipped.
struct Imported {
  Imported() { EXPECT_EQ(zp_dspq_host_create(8, &id, &host), 0); }
  ~Imported() {
    if (q.queue) dspqueue_close(q.queue);
    zp_dspq_host_destroy(host);
  }
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
  ImportedDspQueue q;
};

TEST(DspQueueImport, SuccessFillsTheRecordFailureLeavesIt) {
  Imported a;
  // A marker value: import must fill queue and id but leave this field alone.
  a.q.reserved = 0x77;
  Recorder onMessage;
  DspQueueCbEntry msg{&onMessage, &record};
  DspQueueCbContext ctx{nullptr, &msg};
  ASSERT_EQ(dspQueueImport(a.id, a.q, &ctx), 0u);
  EXPECT_NE(a.q.queue, nullptr);
  EXPECT_EQ(a.q.id, a.id);
  EXPECT_EQ(a.q.reserved, 0x77u);
  uint32_t word = 5;
  ASSERT_EQ(zp_dspq_host_write(a.host, 0, 0, nullptr, 4, &word, 0), 0);
  // The callback is delivered some time after the write returns, so the test polls for it.
  EXPECT_TRUE(eventually([&] { return onMessage.calls.load() == 1; }));
  EXPECT_EQ(onMessage.status, 0u);

  // A second import of the same id, and an injected failure: the record stays.
  ImportedDspQueue again;
  again.id = 99;
  // The id is already imported by a. The preset 99 shows that a refused import does not overwrite
  // the record.
  EXPECT_EQ(dspQueueImport(a.id, again, &ctx), 8u);
  EXPECT_EQ(again.queue, nullptr);
  EXPECT_EQ(again.id, 99u);
  Imported b;
  // The injected platform status 104 must come back translated, as 3.
  zp_test_dspqueue_fail("dspqueue_import", 104, 1);
  EXPECT_EQ(dspQueueImport(b.id, b.q, &ctx), 3u);
  EXPECT_EQ(b.q.queue, nullptr);
  EXPECT_EQ(b.q.id, 0u);
}

// Without a context, or with entries without functions, no callback is handed
// to the platform: the packet waits in the queue.
TEST(DspQueueImport, WithoutAContextNoCallbackIsRegistered) {
  Recorder r;
  DspQueueCbEntry noFn{&r, nullptr};
  DspQueueCbContext ctx{&noFn, &noFn};
  // The cast gives both list elements the same type, which the braced list needs for its element
  // type to be deduced.
  for (DspQueueCbContext* context : {static_cast<DspQueueCbContext*>(nullptr), &ctx}) {
    Imported a;
    ASSERT_EQ(dspQueueImport(a.id, a.q, context), 0u);
    uint32_t word = 7, got = 0, flags, n, len;
    ASSERT_EQ(zp_dspq_host_write(a.host, 0, 0, nullptr, 4, &word, 0), 0);
    // A registered callback could have been told of the packet; here it is still queued and the
    // test reads it directly.
    ASSERT_EQ(dspqueue_read(a.q.queue, &flags, 0, &n, nullptr, 4, &len, reinterpret_cast<uint8_t*>(&got), 100000), 0);
    EXPECT_EQ(got, 7u);
  }
  EXPECT_EQ(r.calls.load(), 0);
  EXPECT_EQ(r.status, 0u);
}

// Four host threads write 1,000 packets into two small queues; each queue's
// message callback drains it. Every packet arrives once, each writer's packets
// in the order written.
struct Drain : zelto::IDspqueueCbInfo {
  ImportedDspQueue* queue = nullptr;
  // Guards seen, which the callback appends to while the test thread polls its size.
  std::mutex mutex;
  std::vector<uint32_t> seen;  // writer << 16 | sequence
};
void drain(zelto::IDspqueueCbInfo* info, uint32_t) {
  auto* d = static_cast<Drain*>(info);
  // Several packets may be waiting when a callback runs, so it reads until the queue reports a
  // nonzero status, as it does when empty. The lock covers just the append, not the read.
  for (;;) {
    uint32_t flags = 0, n = 0, len = 0, word = 0;
    int s = dspqueue_read_noblock(d->queue->queue, &flags, 0, &n, nullptr, 4, &len, reinterpret_cast<uint8_t*>(&word));
    if (s != 0) return;
    std::lock_guard<std::mutex> g(d->mutex);
    d->seen.push_back(word);
  }
}

TEST(DspQueueImport, FourHostThreadsThousandPacketsTwoQueues) {
  constexpr uint32_t kWriters = 4, kPackets = 1000, kPerWriter = kPackets / kWriters;
  Imported queues[2];
  Drain drains[2];
  DspQueueCbEntry entries[2] = {{&drains[0], &drain}, {&drains[1], &drain}};
  DspQueueCbContext contexts[2] = {{nullptr, &entries[0]}, {nullptr, &entries[1]}};
  for (int i = 0; i < 2; ++i) {
    // Set before the import, because drain follows this pointer once a callback can run.
    drains[i].queue = &queues[i].q;
    ASSERT_EQ(dspQueueImport(queues[i].id, queues[i].q, &contexts[i]), 0u);
  }
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (uint32_t s = 0; s < kPerWriter; ++s) {
        uint32_t word = w << 16 | s;
        // Each writer alternates between the queues: writer 1 sends sequence 3 as 0x10003 to queue
        // 0 and sequence 4 to queue 1.
        Imported& target = queues[(w + s) % 2];
        // With no timeout a writer facing a full queue waits until the callback has made room, so
        // packets are not dropped.
        ASSERT_EQ(zp_dspq_host_write(target.host, 0, 0, nullptr, 4, &word, DSPQUEUE_TIMEOUT_NONE), 0);
      }
    });
  for (auto& t : writers) t.join();
  ASSERT_TRUE(eventually([&] {
    // Both locks are needed for a consistent total. drain holds one lock at a time, so taking two
    // here cannot deadlock with it.
    std::lock_guard<std::mutex> g0(drains[0].mutex), g1(drains[1].mutex);
    return drains[0].seen.size() + drains[1].seen.size() >= kPackets;
  }));
  for (int i = 0; i < 2; ++i) {
    // Closed before the unlocked reads of seen below. The pointer is then cleared so that the
    // destructor does not close the queue again.
    ASSERT_EQ(dspqueue_close(queues[i].q.queue), 0);
    queues[i].q.queue = nullptr;
  }
  std::vector<int> count(kWriters * kPerWriter, 0);
  for (int i = 0; i < 2; ++i) {
    // -1 lets sequence 0 pass the greater-than test. A queue gets every second number of a writer,
    // so the check asks for rising numbers, not consecutive ones.
    int32_t last[kWriters] = {-1, -1, -1, -1};
    for (uint32_t word : drains[i].seen) {
      uint32_t w = word >> 16, s = word & 0xFFFF;
      ASSERT_LT(w, kWriters);
      ASSERT_LT(s, kPerWriter);
      EXPECT_EQ((w + s) % 2, static_cast<uint32_t>(i)) << "delivered to the queue it was written to";
      EXPECT_GT(static_cast<int32_t>(s), last[w]) << "in order per writer and queue";
      last[w] = static_cast<int32_t>(s);
      // Writer 2, sequence 10 lands at 2 * 250 + 10 = 510. The two asserts above keep the index in
      // range, and a final count of 1 rules out both loss and duplication.
      ++count[w * kPerWriter + s];
    }
  }
  for (int c : count) EXPECT_EQ(c, 1);
}

}  // namespace
}  // namespace dsp_queue_import_test

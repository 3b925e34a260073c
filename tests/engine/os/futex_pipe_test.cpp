#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/os/sync_atomic.h"
#include "nn_futex.h"
#include "tests/engine/os/stress_util.h"

namespace futex_pipe_test {
namespace {

using zp_test::eventually;
using zp_test::Progress;
using zp_test::run_with_deadline;
using zp_test::scaled;

struct Item {
  uint32_t producer;
  uint32_t seq;
  uint32_t check;  // a function of the other words: a torn item fails it
  uint32_t magic;
};
static_assert(sizeof(Item) == 16);

constexpr uint32_t kMagic = 0x5EED1234u;
constexpr uint32_t kStop = 0xFFFFFFFFu;

uint32_t check_of(uint32_t producer, uint32_t seq) { return (producer * 0x9E3779B9u) ^ (seq * 0x85EBCA6Bu) ^ 0xA5A5A5A5u; }
Item make_item(uint32_t producer, uint32_t seq) { return {producer, seq, check_of(producer, seq), kMagic}; }

// A pipe with its own ring, set up as a creator does: all words written directly.
struct TestPipe {
  nn_pipe p;
  std::vector<Item> ring;
  explicit TestPipe(int capacity) : ring(capacity) {
    std::memset(&p, 0, sizeof p);
    p.space = static_cast<uint32_t>(capacity);
    p.buffer = ring.data();
    p.capacity = capacity;
  }
};

uint32_t peek(const uint32_t& w) { return nn_sync::nn_word_load(&w); }

TEST(FutexPipe, LayoutIsEightWordsWithTheFastPathPairsEightAligned) {
  static_assert(sizeof(nn_pipe) == 32);
  static_assert(alignof(nn_pipe) == 8);
  static_assert(offsetof(nn_pipe, items) == 0 && offsetof(nn_pipe, read_idx) == 4);
  static_assert(offsetof(nn_pipe, space) == 8 && offsetof(nn_pipe, writer_lock) == 12);
  static_assert(offsetof(nn_pipe, write_idx) == 16 && offsetof(nn_pipe, buffer) == 24);
  static_assert(offsetof(nn_pipe, capacity) == 28);
}

TEST(FutexPipe, ItemsComeOutInOrderAcrossTheWrapAndTheWordsSettleBack) {
  TestPipe tp(3);
  uint32_t seq = 0, expect = 0;
  for (int round = 0; round < 10; ++round) {
    Item batch[2] = {make_item(1, seq), make_item(1, seq + 1)};
    seq += 2;
    nn_pipe_send_multi_fastpath(&tp.p, batch, 2);
    EXPECT_EQ(tp.p.items, 2u);
    EXPECT_EQ(tp.p.space, 1u);
    for (int k = 0; k < 2; ++k) {
      Item got;
      nn_pipe_recv_fastpath(&tp.p, &got);
      EXPECT_EQ(got.seq, expect++);
      EXPECT_EQ(got.check, check_of(1, got.seq));
    }
  }
  EXPECT_EQ(tp.p.items, 0u);
  EXPECT_EQ(tp.p.space, 3u);
  EXPECT_EQ(tp.p.writer_lock, 0u);
  EXPECT_EQ(tp.p.recv_lock, 0u);  // the receivers' word is back to zero at rest
  EXPECT_EQ(tp.p.read_idx, 20u % 3);
  EXPECT_EQ(tp.p.write_idx, 20u % 3);
}

TEST(FutexPipe, SendingNothingReturnsAtOnce) {
  TestPipe tp(1);
  tp.p.space = 0;  // even a full pipe
  nn_pipe_send_multi_fastpath(&tp.p, nullptr, 0);
  EXPECT_EQ(tp.p.items, 0u);
  EXPECT_EQ(tp.p.write_idx, 0u);
}

TEST(FutexPipe, AReceiveOnAnEmptyPipeSleepsUntilASendArrives) {
  TestPipe tp(4);
  Item got{};
  run_with_deadline("receive on empty pipe", 30, [&] {
    std::thread t([&] { nn_pipe_recv_fastpath(&tp.p, &got); });
    // After its spinning the receiver sleeps as a registered sleeper on items.
    ASSERT_TRUE(eventually([&] { return peek(tp.p.items) == 0x10000u; }));
    Item it = make_item(7, 42);
    nn_pipe_send_multi_fastpath(&tp.p, &it, 1);
    t.join();
  });
  EXPECT_EQ(got.producer, 7u);
  EXPECT_EQ(got.seq, 42u);
  EXPECT_EQ(tp.p.items, 0u);
  EXPECT_EQ(tp.p.space, 4u);
}

TEST(FutexPipe, ABatchLargerThanTheRingPassesInHalves) {
  TestPipe tp(128);
  std::vector<Item> batch;
  for (uint32_t i = 0; i < 200; ++i) batch.push_back(make_item(1, i));
  run_with_deadline("batch of 200", 30, [&] {
    std::thread sender([&] { nn_pipe_send_multi_fastpath(&tp.p, batch.data(), 200); });
    // Two chunks of 64 fill the ring; the third waits for 64 free slots.
    ASSERT_TRUE(eventually([&] { return (peek(tp.p.items) & 0xFFFF) == 128; }));
    uint32_t next = 0;
    auto recv_check = [&] {
      Item got;
      nn_pipe_recv_fastpath(&tp.p, &got);
      EXPECT_EQ(got.seq, next++);
    };
    for (int i = 0; i < 63; ++i) recv_check();
    std::this_thread::sleep_for(std::chrono::milliseconds(ZP_UNDER_VALGRIND ? 200 : 20));
    EXPECT_EQ(peek(tp.p.items) & 0xFFFF, 128u - 63) << "a chunk went in before 64 slots were free";
    recv_check();
    ASSERT_TRUE(eventually([&] { return (peek(tp.p.items) & 0xFFFF) == 128; }));
    while (next < 200) recv_check();
    sender.join();
  });
  EXPECT_EQ(tp.p.items, 0u);
  EXPECT_EQ(tp.p.space, 128u);
  EXPECT_EQ(tp.p.writer_lock, 0u);
}

TEST(FutexPipe, ASenderFindingTheWriterLockHeldWaitsForItInTheSlowPath) {
  TestPipe tp(8);
  tp.p.writer_lock = 1;  // another sender holds it
  run_with_deadline("send behind a held writer lock", 30, [&] {
    std::thread sender([&] {
      Item it = make_item(3, 9);
      nn_pipe_send_multi_fastpath(&tp.p, &it, 1);
    });
    ASSERT_TRUE(eventually([&] { return peek(tp.p.writer_lock) == 2u; }));
    EXPECT_EQ(peek(tp.p.items), 0u);
    nn_mutex_unlock_fastpath(&tp.p.writer_lock);
    Item got;
    nn_pipe_recv_fastpath(&tp.p, &got);
    EXPECT_EQ(got.seq, 9u);
    sender.join();
  });
  EXPECT_EQ(tp.p.writer_lock, 0u);
}

struct StressCase {
  const char* name;
  int capacity;
  int producers;
  int consumers;
  int batches;     // per producer
  int batch_min;   // items per batch, cycling from min to max
  int batch_max;
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class FutexPipeStress : public ::testing::TestWithParam<StressCase> {};

// Every item is delivered exactly once, intact, and each consumer sees each
// producer's items in the order sent.
TEST_P(FutexPipeStress, EveryItemExactlyOnceInOrderPerProducer) {
  const StressCase& c = GetParam();
  const int batches = scaled(c.batches, std::max(2, c.batches / 25));
  TestPipe tp(c.capacity);

  std::vector<uint32_t> sent(c.producers, 0);
  for (int pr = 0; pr < c.producers; ++pr)
    for (int b = 0; b < batches; ++b) sent[pr] += c.batch_min + (b + pr) % (c.batch_max - c.batch_min + 1);
  std::vector<std::vector<std::atomic<uint8_t>>> seen(c.producers);
  for (int pr = 0; pr < c.producers; ++pr) seen[pr] = std::vector<std::atomic<uint8_t>>(sent[pr]);
  std::atomic<int> torn{0}, out_of_order{0}, unknown{0};
  Progress received(c.consumers);  // the deadline counts from the last item received

  run_with_deadline(c.name, 30, [&] {
    std::vector<std::thread> consumers;
    for (int k = 0; k < c.consumers; ++k)
      consumers.emplace_back([&, k] {
        std::vector<int64_t> last(c.producers, -1);
        for (uint32_t n = 0;; ++n) {
          Item it;
          // Alternate the entry points so both receive paths take part.
          if ((n + k) % 5 == 0)
            nn_pipe_recv_slowpath(&tp.p, &it);
          else
            nn_pipe_recv_fastpath(&tp.p, &it);
          received.step(k);
          if (it.producer == kStop) return;
          if (it.magic != kMagic || it.check != check_of(it.producer, it.seq)) {
            torn.fetch_add(1);
            continue;
          }
          if (it.producer >= uint32_t(c.producers) || it.seq >= sent[it.producer]) {
            unknown.fetch_add(1);
            continue;
          }
          if (int64_t(it.seq) <= last[it.producer]) out_of_order.fetch_add(1);
          last[it.producer] = it.seq;
          seen[it.producer][it.seq].fetch_add(1);
        }
      });
    std::vector<std::thread> producers;
    for (int pr = 0; pr < c.producers; ++pr)
      producers.emplace_back([&, pr] {
        std::vector<Item> batch;
        uint32_t seq = 0;
        for (int b = 0; b < batches; ++b) {
          int n = c.batch_min + (b + pr) % (c.batch_max - c.batch_min + 1);
          batch.clear();
          for (int i = 0; i < n; ++i) batch.push_back(make_item(pr, seq++));
          if (b % 7 == 3)
            nn_pipe_send_multi_slowpath(&tp.p, batch.data(), n);
          else
            nn_pipe_send_multi_fastpath(&tp.p, batch.data(), n);
        }
      });
    for (auto& t : producers) t.join();
    for (int k = 0; k < c.consumers; ++k) {
      Item stop{kStop, 0, 0, 0};
      nn_pipe_send_multi_fastpath(&tp.p, &stop, 1);
    }
    for (auto& t : consumers) t.join();
  }, received.reader());

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(unknown.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  int missing = 0, duplicated = 0;
  for (int pr = 0; pr < c.producers; ++pr)
    for (auto& s : seen[pr]) {
      missing += s.load() == 0;
      duplicated += s.load() > 1;
    }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(tp.p.items, 0u);
  EXPECT_EQ(tp.p.space, uint32_t(c.capacity));
  EXPECT_EQ(tp.p.writer_lock, 0u);
  EXPECT_EQ(tp.p.recv_lock, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    FutexPipe, FutexPipeStress,
    ::testing::Values(
        // The engine's worker pipe, batches up to twice the ring.
        StressCase{"ring128", 128, 4, 4, 100, 1, 256},
        // One slot: the read index is always 0, where a copy-then-claim
        // receive would deliver a stale item twice.
        StressCase{"ring1", 1, 3, 3, 6000, 1, 3},
        StressCase{"ring2", 2, 4, 2, 3000, 1, 5},
        // More concurrent senders than the ring holds, each needing a chunk
        // of 2: senders holding part of a chunk each would wait for ever.
        StressCase{"ring4_senders8", 4, 8, 2, 400, 3, 3},
        // Three senders of 200 on the worker-sized ring.
        StressCase{"ring128_senders3_batch200", 128, 3, 1, 60, 200, 200}),
    [](const ::testing::TestParamInfo<StressCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace futex_pipe_test

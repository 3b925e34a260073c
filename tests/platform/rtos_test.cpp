/*
 * Checks futexes, threads and their priorities, address lookup, cache calls and device settings
 * against real host threads and memory. Priorities belong to a thread and are reached through its
 * id, while cache counts and device settings are shared by the whole process. Tests that change
 * any of these put them back or reset them at the end, because later tests run on the same main
 * thread. Where two threads must act in turn, atomics carry the order and the join makes plain
 * results readable.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/fenro_futex.h"
#include "platform/fenro_mem.h"
#include "platform/fenro_thread.h"
#include "platform/test_device.h"
#include "platform/test_mem.h"

namespace rtos_test {
namespace {

TEST(FenroFutex, WaitReturnsAtOnceWhenTheWordDiffers) {
  volatile int w = 5;
  // The word holds 5, not the expected 4, so the call must not sleep; nothing would wake it.
  EXPECT_EQ(fenro_futex_wait(&w, 4), 0);
  EXPECT_EQ(fenro_futex_wake(&w, 10), 0) << "nobody waits";
}

TEST(FenroFutex, WakeReleasesAWaiter) {
  volatile int w = 0;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    while (__atomic_load_n(&w, __ATOMIC_ACQUIRE) == 0) fenro_futex_wait(&w, 0);
    woke = true;
  });
  // Only makes it likely that the thread is already asleep; the outcome does not depend on it. The
  // word changes before the wake, so a late waiter sees 1 and either leaves its loop or returns
  // from the wait at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  __atomic_store_n(&w, 1, __ATOMIC_RELEASE);
  fenro_futex_wake(&w, 1);
  t.join();
  EXPECT_TRUE(woke.load());
}

// Thread body that reports its own name through arg, which must point to at least 16 bytes and
// live until the join. Linux limits a thread name to 16 bytes with the terminator. The function
// returns void, so the status 7 can reach the joiner only through the exit call.
void exit_with_7(void* arg) {
  auto* seen = static_cast<char*>(arg);
  pthread_getname_np(pthread_self(), seen, 16);
  fenro_thread_exit(7);
}

TEST(FenroThread, RunsNamedAndJoinsWithItsExitStatus) {
  fenro_thread_attr a;
  fenro_thread_attr_init(&a);
  EXPECT_EQ(a.priority, FENRO_THREAD_DEFAULT_PRIORITY);
  std::strcpy(a.name, "rtos_worker");
  a.priority = 120;
  char seen[16] = {};
  unsigned id = 0;
  ASSERT_EQ(fenro_thread_create(&id, &a, exit_with_7, seen), 0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(fenro_thread_get_priority(id), 120);
  int status = 0;
  ASSERT_EQ(fenro_thread_join(id, &status), 0);
  EXPECT_EQ(status, 7);
  EXPECT_STREQ(seen, "rtos_worker");
  // A join uses up the id: a second join finds no thread, and the priority lookup answers -1.
  EXPECT_EQ(fenro_thread_join(id, nullptr), FENRO_THREAD_NO_SUCH_THREAD) << "joined already";
  EXPECT_EQ(fenro_thread_get_priority(id), -1);
}

TEST(FenroThread, RefusesBadRequests) {
  fenro_thread_attr a;
  fenro_thread_attr_init(&a);
  unsigned id = 0;
  // One above 255, the highest priority a later test sets with success. The thread must not start,
  // as its body would write the name through a null pointer.
  a.priority = 256;
  EXPECT_NE(fenro_thread_create(&id, &a, exit_with_7, nullptr), 0);
  // Back in range, so that the null entry function is the only reason left to refuse.
  a.priority = 10;
  EXPECT_NE(fenro_thread_create(&id, &a, nullptr, nullptr), 0);
  EXPECT_EQ(fenro_thread_join(0, nullptr), FENRO_THREAD_NO_SUCH_THREAD);
  EXPECT_EQ(fenro_thread_join(fenro_thread_get_id(), nullptr), FENRO_THREAD_NO_SUCH_THREAD) << "not itself";
}

TEST(FenroThread, EveryThreadHasItsOwnPriority) {
  unsigned self = fenro_thread_get_id();
  EXPECT_NE(self, 0u);
  EXPECT_EQ(fenro_thread_get_id(), self);
  // The main thread outlives this test, so its priority is saved here and restored at the end.
  int saved = fenro_thread_get_priority(self);
  EXPECT_EQ(fenro_thread_set_priority(self, 99), 0);
  // -2 is neither a priority nor the -1 of a failed lookup, so it would reveal a thread that
  // stored nothing.
  int other = -2;
  std::thread([&] { other = fenro_thread_get_priority(fenro_thread_get_id()); }).join();
  EXPECT_EQ(fenro_thread_get_priority(self), 99);
  // A new thread starts from the default and does not inherit the 99 its creator has just set.
  EXPECT_EQ(other, FENRO_THREAD_DEFAULT_PRIORITY);
  EXPECT_EQ(fenro_thread_set_priority(self, 256), -1);
  fenro_thread_set_priority(self, static_cast<unsigned>(saved));
}


// A thread sets and reads its own priority as it sets and reads another's:
// each side sees what the other wrote, the refusals included.
TEST(FenroThread, APrioritySetByItsThreadOrAnotherIsSeenByBoth) {
  const unsigned main_id = fenro_thread_get_id();
  const int saved = fenro_thread_get_priority(main_id);
  std::atomic<unsigned> worker_id{0};
  // Passes the turn between the threads: the worker sets 1 after choosing 200, the main thread 2
  // after writing both priorities, the worker 3 after its reads, and the main thread 4 to let it
  // end. The worker stays alive until 4 because its id must still be valid for the main thread's
  // last lookup.
  std::atomic<int> step{0};
  int seen_by_worker[3] = {-2, -2, -2};
  std::thread t([&] {
    worker_id = fenro_thread_get_id();
    EXPECT_EQ(fenro_thread_set_priority(worker_id, 200), 0);  // its own
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    seen_by_worker[0] = fenro_thread_get_priority(worker_id);  // the main thread set it to 33
    seen_by_worker[1] = fenro_thread_get_priority(main_id);
    EXPECT_EQ(fenro_thread_set_priority(worker_id, 256), -1);
    seen_by_worker[2] = fenro_thread_get_priority(worker_id);
    step = 3;
    while (step.load() != 4) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_EQ(fenro_thread_get_priority(worker_id), 200);
  EXPECT_EQ(fenro_thread_set_priority(worker_id, 33), 0);
  EXPECT_EQ(fenro_thread_set_priority(main_id, 44), 0);
  step = 2;
  while (step.load() != 3) std::this_thread::yield();
  EXPECT_EQ(fenro_thread_get_priority(worker_id), 33) << "the refused 256 changed nothing";
  step = 4;
  t.join();
  EXPECT_EQ(seen_by_worker[0], 33);
  EXPECT_EQ(seen_by_worker[1], 44);
  EXPECT_EQ(seen_by_worker[2], 33);
  EXPECT_EQ(fenro_thread_get_priority(main_id), 44);
  // 0 and 255 are tried as the two ends of the accepted range.
  EXPECT_EQ(fenro_thread_set_priority(main_id, 0), 0);
  EXPECT_EQ(fenro_thread_get_priority(main_id), 0);
  EXPECT_EQ(fenro_thread_set_priority(main_id, 255), 0);
  EXPECT_EQ(fenro_thread_get_priority(main_id), 255);
  fenro_thread_set_priority(main_id, static_cast<unsigned>(saved));
}
TEST(FenroMem, PhysicalLookupKnowsWhatIsMapped) {
  long page = sysconf(_SC_PAGESIZE);
  void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // An address inside the page, to show that the lookup keeps the offset: a mapped address is its
  // own physical address, and an unmapped one gives 0.
  auto va = reinterpret_cast<uintptr_t>(p) + 12;
  EXPECT_EQ(fenro_lookup_physaddr_64(va), va);
  munmap(p, page);
  EXPECT_EQ(fenro_lookup_physaddr_64(va), 0u);
  EXPECT_EQ(fenro_lookup_physaddr_64(0), 0u);
}

TEST(FenroMem, CacheCallsRefuseUnknownOperations) {
  char buf[64];
  EXPECT_EQ(fenro_mem_cache_clean(buf, sizeof buf, FENRO_CACHE_CLEAN_INVALIDATE, FENRO_CACHE_DATA), 0);
  EXPECT_EQ(fenro_mem_cache_clean(buf, sizeof buf, 9, FENRO_CACHE_DATA), -1);
  EXPECT_EQ(fenro_mem_cache_clean(buf, sizeof buf, FENRO_CACHE_INVALIDATE, 5), -1);
  EXPECT_EQ(fenro_mem_cache_phys_clean(0, 0, FENRO_CACHE_CLEAN_INVALIDATE), 0);
}

// Threads cleaning at once are each counted, and a reader between their calls
// sees one whole call as the last: every field of it from the same call.
TEST(FenroMem, CallsFromSeveralThreadsAreCountedAndTheLastIsOneWholeCall) {
  constexpr int kThreads = 4, kCalls = 3000;
  // One 4096-byte window per thread. With 3000 calls, i stays below 4096, so the address alone
  // tells both thread and call.
  static char buf[kThreads * 4096];
  const int ops[3] = {FENRO_CACHE_CLEAN, FENRO_CACHE_INVALIDATE, FENRO_CACHE_CLEAN_INVALIDATE};
  const uintptr_t base = reinterpret_cast<uintptr_t>(buf);
  constexpr uint32_t kPhys = 0x10000000u;
  // Call i of thread t, virtual: base + 4096 t + i, 7 i + t bytes, ops[(i + t) % 3].
  // The physical thread's call i: kPhys + i, 3 i + 1 bytes, ops[i % 3].
  auto whole = [&](const zp_platform::CacheCall& c) {
    if (c.physical) {
      // The lower bound is tested first because the subtraction is unsigned and would wrap for a
      // smaller address.
      if (c.addr < kPhys || c.addr - kPhys >= uintptr_t{kCalls}) return false;
      const uintptr_t i = c.addr - kPhys;
      return c.size == 3 * i + 1 && c.op == ops[i % 3] && c.type == 0;
    }
    if (c.addr < base || c.addr - base >= uintptr_t{kThreads} * 4096) return false;
    const uintptr_t t = (c.addr - base) / 4096, i = (c.addr - base) % 4096;
    return i < uintptr_t{kCalls} && c.size == 7 * i + t && c.op == ops[(i + t) % 3] && c.type == FENRO_CACHE_DATA;
  };
  zp_platform::cache_stats_reset();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, backwards{0};
  std::thread reader([&] {
    unsigned seen = 0;
    while (!done.load()) {
      const zp_platform::CacheStats st = zp_platform::cache_stats();
      // The total may stand still between two reads but must not go down while the cleaners run.
      if (st.calls < seen) backwards.fetch_add(1);
      seen = st.calls;
      // With a count of 0 there is no last call to examine yet.
      if (st.calls != 0 && !whole(st.last)) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> cleaners;
  for (int t = 0; t < kThreads; ++t)
    cleaners.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i)
        ASSERT_EQ(fenro_mem_cache_clean(buf + 4096 * t + i, size_t(7 * i + t), ops[(i + t) % 3], FENRO_CACHE_DATA), 0);
    });
  cleaners.emplace_back([&] {
    for (uint32_t i = 0; i < uint32_t{kCalls}; ++i) ASSERT_EQ(fenro_mem_cache_phys_clean(kPhys + i, 3 * i + 1, ops[i % 3]), 0);
  });
  for (auto& c : cleaners) c.join();
  // Set after the cleaners are joined, so the reader is not told to stop while calls are still
  // being made.
  done.store(true);
  reader.join();
  const zp_platform::CacheStats st = zp_platform::cache_stats();
  // Four virtual cleaners and one physical one make 5 * 3000 = 15000 calls.
  EXPECT_EQ(st.calls, unsigned((kThreads + 1) * kCalls));
  EXPECT_TRUE(whole(st.last));
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  zp_platform::cache_stats_reset();
  EXPECT_EQ(zp_platform::cache_stats().calls, 0u);
}

TEST(Device, DefaultsAndTestChanges) {
  EXPECT_EQ(fenro_sysenv_get_max_hw_threads(), 8u);
  // Two numbers packed into one word: 4 in bits 8 to 15 and 2 in the low byte, 1026 in all. The
  // second value given to device_set below shows up in bits 8 to 15.
  EXPECT_EQ(fenro_sarn_get_units(), (4u << 8) | 2u);
  zp_platform::device_set({6, 2});
  EXPECT_EQ(fenro_sysenv_get_max_hw_threads(), 6u);
  EXPECT_EQ((fenro_sarn_get_units() >> 8) & 0xFF, 2u);
  zp_platform::device_reset();
  EXPECT_EQ(fenro_sysenv_get_max_hw_threads(), 8u);
}

}  // namespace
}  // namespace rtos_test

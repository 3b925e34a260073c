#include "platform/fenro_futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/test_futex.h"

namespace {

std::atomic<unsigned> g_waits{0};
std::atomic<unsigned> g_wakes{0};
std::atomic<int> g_last_wake_n{0};
std::atomic<const volatile int*> g_last_wake_word{nullptr};

long futex(volatile int* word, int op, int val) {
  return syscall(SYS_futex, const_cast<int*>(word), op, val, nullptr, nullptr, 0);
}

}  // namespace

extern "C" int fenro_futex_wait(volatile int* word, int expected) {
  g_waits.fetch_add(1, std::memory_order_relaxed);
  // EAGAIN (the word differed) and EINTR are early returns the caller handles.
  futex(word, FUTEX_WAIT_PRIVATE, expected);
  return 0;
}

extern "C" int fenro_futex_wake(volatile int* word, int n) {
  g_wakes.fetch_add(1, std::memory_order_relaxed);
  // Exchanges, not stores: valgrind's race checkers take locked instructions as atomic.
  g_last_wake_n.exchange(n, std::memory_order_relaxed);
  g_last_wake_word.exchange(word, std::memory_order_relaxed);
  long r = futex(word, FUTEX_WAKE_PRIVATE, n);
  return r < 0 ? 0 : static_cast<int>(r);
}

namespace zp_platform {

FutexStats futex_stats() {
  return {g_waits.load(), g_wakes.load(), g_last_wake_n.load(), g_last_wake_word.load()};
}

void futex_stats_reset() {
  g_waits = 0;
  g_wakes = 0;
  g_last_wake_n = 0;
  g_last_wake_word = nullptr;
}

}  // namespace zp_platform

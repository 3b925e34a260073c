#pragma once
// Helpers of the threaded tests.
#include <chrono>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ZP_UNDER_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define ZP_UNDER_VALGRIND false
#endif

// The sanitizer build runs the threaded tests several times slower, and a
// loaded machine slower again (spinning waiters starve a last arrival that
// shares their processor): a deadline there only has to tell a hang from a crawl.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZP_DEADLINE_FACTOR 5
#else
#define ZP_DEADLINE_FACTOR 1
#endif

namespace zp_test {

// Work sizes shrink under valgrind, which runs one thread at a time.
inline int scaled(int normal, int under_valgrind) { return ZP_UNDER_VALGRIND ? under_valgrind : normal; }

// Runs fn on its own thread. A primitive that loses a wake-up hangs, so when fn
// has not finished after `seconds` the process is ended with a message
// instead of waiting for the test runner's time-out. With `progress`, the
// seconds count from the last change of its value: on a loaded machine every
// hand-off of a one-slot pipe waits for the woken thread to be scheduled, and
// a run that keeps moving is a crawl, not a hang.
inline void run_with_deadline(const char* what, int seconds, const std::function<void()>& fn,
                              const std::function<uint64_t()>& progress = nullptr) {
  // Polled rather than waited for on a condition variable: valgrind's DRD
  // mistakes a std::condition_variable for the std::mutex an earlier test left
  // at the same stack address.
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done.store(true);
  });
  const auto limit = std::chrono::seconds(ZP_UNDER_VALGRIND ? seconds * 20 : seconds * ZP_DEADLINE_FACTOR);
  auto end = std::chrono::steady_clock::now() + limit;
  uint64_t seen = progress ? progress() : 0;
  while (!done.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (progress) {
      const uint64_t p = progress();
      if (p != seen) {
        seen = p;
        end = now + limit;
      }
    }
    if (now > end) {
      std::fprintf(stderr, "%s: %s after %d s: hung\n", what, progress ? "no progress" : "still running", seconds);
      std::fflush(stderr);
      std::_Exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
}

// Counts the work of a stress test's threads for run_with_deadline's progress:
// each thread its own slot, plain relaxed stores (no locked instruction, no
// fence that the primitive under test might lean on). Nothing under valgrind,
// whose race checkers take the slots' reads for races; its deadline is long.
class Progress {
 public:
  explicit Progress(unsigned threads) : slots_(threads) {}
  void step(unsigned t) {
    if (ZP_UNDER_VALGRIND) return;
    std::atomic<uint32_t>& v = slots_[t].v;
    v.store(v.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::function<uint64_t()> reader() {
    if (ZP_UNDER_VALGRIND) return {};
    return [this] {
      uint64_t sum = 0;
      for (const Slot& s : slots_) sum += s.v.load(std::memory_order_relaxed);
      return sum;
    };
  }

 private:
  struct alignas(64) Slot {
    std::atomic<uint32_t> v{0};
  };
  std::vector<Slot> slots_;
};

// Polls until pred() holds; false when it did not within `seconds`.
template <typename Pred>
bool eventually(Pred pred, int seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(ZP_UNDER_VALGRIND ? seconds * 20 : seconds * ZP_DEADLINE_FACTOR);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace zp_test

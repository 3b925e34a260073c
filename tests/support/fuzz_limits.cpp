/*
 * Keeps process-wide tallies of refused and failed allocations, and judges one input by them and
 * by the time it took. The allocation hook adds to the tallies from whichever thread allocates, so
 * they are atomics; building a FuzzInput clears them, and within() takes them and compares both
 * clocks with the limit.
 */
#include "tests/support/fuzz_limits.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace zp_test {
namespace {

std::atomic<uint64_t> g_over{0}, g_failed{0}, g_largest{0};
// A count rather than a flag: when two inputs overlap, the end of one leaves the other alive.
std::atomic<int> g_alive{0};

// The processor time of every thread of the process.
std::chrono::nanoseconds process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

void note_fuzz_allocation_failure(uint64_t bytes, bool over) {
  (over ? g_over : g_failed).fetch_add(1, std::memory_order_relaxed);
  uint64_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once this size is stored or another thread
  // has stored one at least as large.
  while (bytes > seen && !g_largest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

FuzzAllocations take_fuzz_allocations() {
  return {g_over.exchange(0), g_failed.exchange(0), g_largest.exchange(0)};
}

std::chrono::milliseconds fuzz_time_limit() {
  if (char const* v = std::getenv("ZP_FUZZ_TIME_LIMIT_MS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(v, &end, 10);
    // The whole value must be a number above zero: "250" gives 250 ms, while "250ms" or "0" falls
    // through to the default.
    if (end != nullptr && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
#if defined(__SANITIZE_ADDRESS__)
  return std::chrono::milliseconds(10000);
#else
  return std::chrono::milliseconds(1000);
#endif
}

bool fuzz_input_alive() { return g_alive.load(std::memory_order_relaxed) != 0; }

FuzzInput::FuzzInput() : start_(std::chrono::steady_clock::now()), cpu_(process_cpu()) {
  g_alive.fetch_add(1, std::memory_order_relaxed);
  take_fuzz_allocations();
}

FuzzInput::~FuzzInput() { g_alive.fetch_sub(1, std::memory_order_relaxed); }

testing::AssertionResult FuzzInput::within(const char* what, bool refusals_expected) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(process_cpu() - cpu_);
  const auto wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  // Taking resets the tallies, so a second call reports only later failures, while both times
  // still run from construction.
  const FuzzAllocations a = take_fuzz_allocations();
  if (!refusals_expected && (a.over_limit != 0 || a.failed != 0))
    return testing::AssertionFailure() << what << ": " << a.over_limit << " allocations over 256 MiB refused, "
                                       << a.failed << " failed by the heap (the largest " << a.largest << " bytes)";
  // Whole milliseconds are compared, so 1000.9 ms passes a limit of 1000.
  if (took > fuzz_time_limit())
    return testing::AssertionFailure() << what << " took " << took.count() << " ms of processor time (limit "
                                       << fuzz_time_limit().count() << " ms)";
  if (wall > 10 * fuzz_time_limit())
    return testing::AssertionFailure() << what << " waited " << wall.count() << " ms (limit "
                                       << 10 * fuzz_time_limit().count() << " ms)";
  return testing::AssertionSuccess();
}

}  // namespace zp_test

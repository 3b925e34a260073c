#pragma once
// The resource limits of one fuzzer input: an input that takes longer than
// the time limit to load or run, or that asks for more than 256 MiB in one
// allocation, is a finding like a crash.
//
// The allocation limit is kept by fuzz_alloc_hook.cpp, which a fuzzer program
// adds to its sources: in the normal build it stands in for the heap's entry
// points (every allocation of the process, the dlopened library's too) and
// refuses a request over the limit, counting it, and counts every request the
// heap itself fails; in the sanitizer build the sanitizer's allocator ends
// the run with a report at such a request. Programs without it check time only.
// A program built with ZP_FUZZ_HEAP_MAY_REFUSE holds a reader whose input
// names the sizes it allocates (an allocator section's pools): there the
// sanitizer's allocator refuses such a request (null) instead of ending the run.
// A program built with ZP_FUZZ_LIMIT_WHILE_FUZZING holds other tests that
// need more than the limit (a 272 MiB tensor): there the limit holds only
// while a FuzzInput lives, and in the sanitizer build a request over it is
// counted (the sanitizer's allocation hook) rather than refused.
//
// Time is the processor time of all the process's threads, so that a loaded
// machine does not stretch it; an input that waits (no processor time) ten
// times the limit by the clock fails too. ZP_FUZZ_TIME_LIMIT_MS replaces the
// limit (1000 ms; ten times that in the sanitizer build, whose code runs
// about that much slower).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace zp_test {

inline constexpr uint64_t kFuzzAllocationLimit = uint64_t{256} << 20;

// Requests refused over the limit and requests the heap failed since the last
// call, and the largest of them; the counts are reset.
struct FuzzAllocations {
  uint64_t over_limit = 0;
  uint64_t failed = 0;
  uint64_t largest = 0;
};
FuzzAllocations take_fuzz_allocations();
// Whether this program's allocations pass the hook (false in programs
// without it, and in the sanitizer and thread-checking builds).
bool fuzz_allocations_hooked();

// Called by the hook: a request of `bytes` that was refused over the limit
// (`over`) or failed by the heap.
void note_fuzz_allocation_failure(uint64_t bytes, bool over);
// Whether a FuzzInput lives (the limit's span in ZP_FUZZ_LIMIT_WHILE_FUZZING
// programs).
bool fuzz_input_alive();

std::chrono::milliseconds fuzz_time_limit();

// One input's clock and allocation counts, from construction on.
class FuzzInput {
 public:
  FuzzInput();
  ~FuzzInput();
  FuzzInput(const FuzzInput&) = delete;
  FuzzInput& operator=(const FuzzInput&) = delete;
  // Success while the input has taken no longer than the limit and no
  // allocation was refused or failed; else what went over, with `what`.
  // With `refusals_expected`, refused and failed allocations are the input's
  // own answer (a reader that allocates the sizes it reads, and ends in its
  // error when the heap refuses): the time is still checked.
  testing::AssertionResult within(const char* what, bool refusals_expected = false);

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds cpu_;
};

// One input's limits, checked when the scope ends, so that a loop body that
// ends early with `continue` or a failed ASSERT is checked too; a failure
// names `what` and the iteration.
class FuzzInputScope {
 public:
  FuzzInputScope(const char* what, uint64_t iteration, bool refusals_expected = false)
      : what_(what), iteration_(iteration), refusals_expected_(refusals_expected) {}
  ~FuzzInputScope() { EXPECT_TRUE(input_.within(what_, refusals_expected_)) << "iteration " << iteration_; }
  FuzzInputScope(const FuzzInputScope&) = delete;
  FuzzInputScope& operator=(const FuzzInputScope&) = delete;

 private:
  const char* what_;
  uint64_t iteration_;
  bool refusals_expected_;
  FuzzInput input_;
};

}  // namespace zp_test

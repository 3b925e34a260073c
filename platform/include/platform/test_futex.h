#pragma once
// Test-only: what the futex stand-in was asked.
namespace zp_platform {

struct FutexStats {
  unsigned waits;      // fenro_futex_wait calls
  unsigned wakes;      // fenro_futex_wake calls
  int last_wake_n;     // n of the last wake call
  const volatile int* last_wake_word;
};

FutexStats futex_stats();
void futex_stats_reset();

}  // namespace zp_platform

#pragma once
// Test-only control of the RTOS thread stand-in.
#include "platform/fenro_thread.h"

namespace zp_platform {

// The attribute record passed to the last fenro_thread_create call (zero before any).
fenro_thread_attr thread_last_attr();
// Number of fenro_thread_create calls so far (including refused ones).
unsigned thread_create_calls();
// Makes the next fenro_thread_create call fail with `result` (non-zero) without
// starting anything.
void thread_fail_next_create(int result);
// The same for the call after `n` more successful ones (0: the next call).
void thread_fail_create_after(unsigned n, int result);

}  // namespace zp_platform

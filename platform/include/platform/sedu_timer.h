#pragma once
// DSP access services: sleeping on the platform clock.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Suspends the calling thread for `us` microseconds of the platform clock: real
// time, or the virtual test clock while a test uses it (test_clock.h), in which
// case the sleep ends when the test has moved the clock far enough.
int Sedu_timer_sleep(uint64_t us);

#ifdef __cplusplus
}
#endif

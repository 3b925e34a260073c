#pragma once
// Test-only control of the platform clock. By default the user timer and the
// signal objects' timed waits follow real time; a test may switch them to a
// virtual clock that moves only when the test moves it, so timeouts of many
// seconds can be checked exactly and at once.
#include <cstdint>

namespace zp_platform {

// Switches to a virtual clock standing at `start_us` microseconds (on) or back
// to real time (off). Timed waits begun under one clock keep that clock.
void clock_use_virtual(bool on, uint64_t start_us = 0);
// True while the virtual clock is in use.
bool clock_is_virtual();
// Microseconds of the platform clock now (virtual or real).
uint64_t clock_now_us();
// Moves the virtual clock forward and wakes the timed waits, which then look at
// the clock again. Does nothing under real time.
void clock_advance_us(uint64_t us);
// True once the user timer counts by the processor's time-stamp counter (its
// rate measured against the monotonic clock); false while it reads that clock.
bool utimer_from_counter();

}  // namespace zp_platform

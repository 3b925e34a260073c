#pragma once
// Test-only view of the RTOS signal stand-in: lets a test wait until a thread
// under test sleeps in a signal wait, so that it can move the virtual clock
// (test_clock.h) or set a bit exactly then.
#include <cstdint>

namespace zp_platform {

// Number of signal waits begun so far (timed or not).
uint64_t signal_waits_begun();
// Blocks until at least `begun` waits have begun and at least `idle` threads
// sleep in a wait that only a set bit or a clock change can end. True when
// reached, false after ten seconds of real time.
bool signal_await_idle(uint64_t begun, unsigned idle = 1);
// Makes every wait look at its bits and clock again (the clock calls it).
void signal_clock_changed();

}  // namespace zp_platform

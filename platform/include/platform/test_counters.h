#pragma once
// Test-only control of the processor cycle counter: a counting stand-in whose
// reads return start, start + 1, ... and are counted, so a test can see how
// often and in which order the engine reads it.
#include <cstdint>

namespace zp_platform {

// On: reads return consecutive numbers from `start` and the read count starts
// at 0. Off: the real counter again.
void cycles_use_counting(bool on, uint64_t start = 0);
// Reads of the counting stand-in since it was switched on.
uint64_t cycles_reads();

}  // namespace zp_platform

#pragma once
// Process-wide settings of the backend layer and its one sleep primitive.
#include <cstdint>

// Suspends the calling thread for `us` microseconds.
void sleepMicroseconds(uint64_t us);

#pragma once
// Test-only control of the PMU stand-in (platform/pmu.h).
#include <cstdint>

namespace zp_platform {

// All registers (and the calling thread's user status register) 0 and every
// counter 0.
void pmu_reset();
// Preloads counter `index` (0-7); it counts on from `value`.
void pmu_set_counter(uint32_t index, uint32_t value);

}  // namespace zp_platform

#pragma once
// The skeleton's polling-control method: DSP-queue polling per priority.
#include <cstdint>

// Carries out one polling request; stores its result through `status` and
// returns it.
int32_t handleDspQueueRequest(uint8_t request, uint32_t value, uint64_t id, int32_t priority, int32_t* status);

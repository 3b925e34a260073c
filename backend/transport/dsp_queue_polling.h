#pragma once
// The skeleton's polling-control method: the polling thread and the DSP queue
// of a priority. The handler lives above the transport and installs itself
// when the library loads; without one every request answers 1000.
#include <cstdint>

using DspQueueRequestHandler = int32_t (*)(uint8_t request, uint32_t value, uint64_t id, int32_t priority,
                                           int32_t* status);
void setDspQueueRequestHandler(DspQueueRequestHandler handler);

// Carries out one polling request; stores its result through `status` and
// returns it.
int32_t handleDspQueueRequest(uint8_t request, uint32_t value, uint64_t id, int32_t priority, int32_t* status);

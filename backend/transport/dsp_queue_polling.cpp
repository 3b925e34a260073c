#include "backend/transport/dsp_queue_polling.h"

// No polling road exists yet: every request is not supported.
int32_t handleDspQueueRequest(uint8_t, uint32_t, uint64_t, int32_t, int32_t* status) {
  if (status) *status = 1000;
  return 1000;
}

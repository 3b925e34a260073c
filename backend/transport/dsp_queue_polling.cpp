/*
 * Forwards polling requests to one installed handler held in an atomic pointer.
 */
#include "backend/transport/dsp_queue_polling.h"

#include <atomic>

namespace {
std::atomic<DspQueueRequestHandler> g_handler{nullptr};
}  // namespace

void setDspQueueRequestHandler(DspQueueRequestHandler handler) { g_handler.store(handler); }

int32_t handleDspQueueRequest(uint8_t request, uint32_t value, uint64_t id, int32_t priority, int32_t* status) {
  // Loaded once, so the null test and the call use the same handler.
  if (DspQueueRequestHandler h = g_handler.load()) return h(request, value, id, priority, status);
  if (status) *status = 1000;
  return 1000;
}

#include "backend/transport/execute_request.h"

#include <atomic>

namespace {
std::atomic<ExecuteHandler> g_handler{nullptr};
}  // namespace

void setExecuteHandler(ExecuteHandler handler) { g_handler.store(handler); }

int32_t transportExecuteDmaHandleCallback(const uint64_t* words, uint32_t wordCount, int32_t* status) {
  if (ExecuteHandler h = g_handler.load()) return h(words, wordCount, status);
  if (status) *status = 1000;
  return 1000;
}

#include "backend/transport/execute_request.h"

// No execution road exists yet: every request is not supported.
int32_t transportExecuteDmaHandleCallback(const uint64_t*, uint32_t, int32_t* status) {
  if (status) *status = 1000;
  return 1000;
}

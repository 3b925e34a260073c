#include "backend/transport/message_dispatch.h"

#include <atomic>

#include "engine/os/ormand_log.h"

namespace {

std::atomic<ProviderStartFn> g_providerStart{nullptr};

}  // namespace

void setProviderStart(ProviderStartFn fn) { g_providerStart.store(fn); }

// No message type is handled yet: every message the provider lets through is not supported.
uint64_t TransportDspCallBack(uint64_t, const void*, uint32_t, void*, uint32_t, void*, uint32_t) {
  ProviderStartFn start = g_providerStart.load();
  if (start && !start()) {
    OrmandLog::log(1, " <%c> Provider initialization failed on skel\n", 'E');
    return 1100;
  }
  return 1000;
}

#include <atomic>
#include <cstring>

#include "backend/transport/dispatch_tables.h"
#include "backend/transport/multicore_context.h"
#include "engine/os/ormand_log.h"

namespace {
std::atomic<MulticorePacketHandler> g_handler{nullptr};
}  // namespace

void setMulticorePacketHandler(MulticorePacketHandler handler) { g_handler.store(handler); }

// Without the execute layer every packet is answered "not supported" (1000)
// with its job id and this core's id, so that the host never waits for a reply.
extern "C" void onMulticorePacket(dspqueue_t queue, int status, void* context) {
  if (MulticorePacketHandler h = g_handler.load()) {
    h(queue, status, context);
    return;
  }
  auto* record = static_cast<zelto::pexil::MulticoreContextRecord*>(context);
  if (!record) {
    OrmandLog::log(1, " <E> Multicore Context in callback is invalid\n");
    return;
  }
  constexpr uint32_t kNotSupported = 1000;
  for (;;) {
    uint8_t packet[256];
    uint32_t flags = 0, buffers = 0, length = 0;
    int err = dspqueue_read_noblock(queue, &flags, 0, &buffers, nullptr, sizeof packet, &length, packet);
    if (err != 0) {
      if (err != DSPQUEUE_ERR_WOULD_BLOCK)
        OrmandLog::log(1, " <E> DspQueue Read finish with err: 0x%x\n", static_cast<unsigned>(err));
      return;
    }
    uint32_t jobId = 0;
    if (length >= 12) std::memcpy(&jobId, packet + 8, 4);
    OrmandLog::log(1, " <E> Failed to execute multiCore graph with err %u logicCoreID %u.\n", kNotSupported,
                   record->coreId);
    uint8_t reply[16] = {};
    std::memcpy(reply, &jobId, 4);
    std::memcpy(reply + 4, &record->coreId, 4);
    std::memcpy(reply + 8, &kNotSupported, 4);
    err = dspqueue_write(queue, 0, 0, nullptr, sizeof reply, reply, DSPQUEUE_TIMEOUT_NONE);
    if (err != 0)
      OrmandLog::log(1, " <E> Failed to send packet back with jobId %u with error 0x%x\n", jobId,
                     static_cast<unsigned>(err));
  }
}

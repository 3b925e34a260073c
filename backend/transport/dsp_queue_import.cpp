/*
 * Imports a queue by its id and routes the platform's callbacks to the caller's entries.
 * dspQueueImport registers a callback only when the matching entry has a function, and hands the
 * caller's context to the platform as the callback argument. Each callback picks its own entry
 * from that context and passes it to deliver, which translates the status with the same function
 * that translates the import's result.
 */
#include "backend/transport/dsp_queue_import.h"

#include <cstddef>

#include "engine/os/ormand_log.h"

namespace {

// The info word is written before fn runs, so fn finds the translated status there while its
// second argument still carries the platform's own value.
void deliver(DspQueueCbEntry* entry, int status) {
  if (entry->info) entry->info->status = dspQueueStatusFromPlatform(static_cast<uint32_t>(status));
  if (entry->fn) entry->fn(entry->info, static_cast<uint32_t>(status));
}

}  // namespace

uint32_t dspQueueStatusFromPlatform(uint32_t s) {
  switch (s) {
    case 0: return 0;
    case 0x204: return 1;
    case 0x2E: return 2;
    case 0x68: return 3;
    default: break;
  }
  // Codes of the form 0x800004xx are told apart by their low byte: 0x8000040D gives 9, while
  // 0x80000401 matches no case and falls through to 4.
  if ((s >> 8) == 0x800004u) {
    switch (s & 0xFF) {
      case 0x0E: return 6;
      case 0x48: return 7;
      case 0x10: return 8;
      case 0x0D: return 9;
      case 0x0C: return 10;
      default: break;
    }
  }
  return 4;
}

uint32_t dspQueueImport(uint64_t id, ImportedDspQueue& queue, DspQueueCbContext* context) {
  dspqueue_packet_callback onMessage =
      context && context->message && context->message->fn ? &dspQueueMsgCallback : nullptr;
  dspqueue_error_callback onError = context && context->error && context->error->fn ? &dspQueueErrorCallback : nullptr;
  dspqueue_t handle = nullptr;
  int status = dspqueue_import(id, onMessage, onError, context, &handle);
  // A failed import leaves `queue` exactly as the caller had it.
  if (status == 0) {
    queue.queue = handle;
    queue.id = id;
  }
  return dspQueueStatusFromPlatform(static_cast<uint32_t>(status));
}

// An exception escaping a callback ends the process (noexcept).
extern "C" void dspQueueMsgCallback(dspqueue_t, int status, void* context) noexcept {
  if (!context) {
    OrmandLog::log(1, " <%c> Null context passed in dspqueue msg callback\n", 'E');
    return;
  }
  DspQueueCbEntry* entry = static_cast<DspQueueCbContext*>(context)->message;
  if (!entry) {
    OrmandLog::log(1, " <%c> Null error context passed in dspqueue msg callback\n", 'E');
    return;
  }
  deliver(entry, status);
}

extern "C" void dspQueueErrorCallback(dspqueue_t, int status, void* context) noexcept {
  if (!context) {
    OrmandLog::log(1, " <%c> Null context passed in dspqueue error callback\n", 'E');
    return;
  }
  DspQueueCbEntry* entry = static_cast<DspQueueCbContext*>(context)->error;
  if (!entry) {
    OrmandLog::log(1, " <%c> Null error context passed in dspqueue error callback\n", 'E');
    return;
  }
  deliver(entry, status);
}

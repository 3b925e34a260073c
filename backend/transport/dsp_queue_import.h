#pragma once
// Importing a DSP queue that the host created, the two callbacks handed to the
// platform for it, and the transport's queue status values.
#include <cstddef>
#include <cstdint>

#include "platform/dspqueue.h"
#include "zp/types64.h"

namespace zelto {

// What a queue callback is told: the translated status goes into the word
// after the object's vtable pointer.
class IDspqueueCbInfo {
 public:
  virtual ~IDspqueueCbInfo() = default;
  uint32_t status = 0;
};

// What a message callback is told.
class IDspQueueMsgCbInfo : public IDspqueueCbInfo {};

}  // namespace zelto

struct ImportedDspQueue {
  dspqueue_t queue = nullptr;
  uint32_t reserved = 0;  // left as the caller set it
  u64_a8 id = 0;
};
static_assert(sizeof(ImportedDspQueue) == 16);
static_assert(offsetof(ImportedDspQueue, id) == 8);

typedef void (*DspQueueCbFn)(zelto::IDspqueueCbInfo* info, uint32_t platformStatus);

struct DspQueueCbEntry {
  zelto::IDspqueueCbInfo* info;
  DspQueueCbFn fn;
};

// Owned by the caller; it must outlive the imported queue.
struct DspQueueCbContext {
  DspQueueCbEntry* error;
  DspQueueCbEntry* message;
};

// Imports `id`; on success `queue` receives the handle and the id. Returns the
// translated status.
uint32_t dspQueueImport(uint64_t id, ImportedDspQueue& queue, DspQueueCbContext* context);

extern "C" void dspQueueMsgCallback(dspqueue_t queue, int status, void* context) noexcept;
extern "C" void dspQueueErrorCallback(dspqueue_t queue, int status, void* context) noexcept;

// 0 success, 1 empty, 2-3 and 6-10 particular platform failures, 4 any other.
uint32_t dspQueueStatusFromPlatform(uint32_t status);

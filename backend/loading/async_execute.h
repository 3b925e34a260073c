#pragma once
// Asynchronous execution: request queues per priority served by the
// platform's queue callbacks, 48-byte responses on one response queue, and
// the abort bookkeeping of tracked inferences (messages 34, 35, 37, 38, 50).
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "backend/loading/async_workers.h"
#include "backend/objects/state_tables.h"
#include "backend/transport/binary_buffer.h"
#include "backend/transport/dsp_queue_import.h"
#include "backend/transport/dsp_sync.h"
#include "backend/transport/dsp_thread.h"
#include "zp/types64.h"

namespace zelto::pexil {

namespace async {
class DspQueueCbParams final : public zelto::IDspQueueMsgCbInfo {
 public:
  int32_t priority = 0x7FFFFFFF;
};
}  // namespace async

struct AsyncRequestPacket {
  uint32_t type;  // 1 run here, 2 hand to a worker, 3 stop draining
  uint32_t unused0;
  u64_a8 graphRegistryId;
  u64_a8 inferenceId;
  int32_t priority;
  uint32_t unused1;
  uint32_t input, inputLen;
  uint32_t inout, inoutLen;
  uint32_t output, outputLen;
  uint32_t vtcmTimeout;
  uint8_t uidSuffix;
  uint8_t flags;  // bit 0: tracked
  uint8_t unused2[2];
};
static_assert(sizeof(AsyncRequestPacket) == 64);

struct AsyncResponsePacket {
  uint32_t type = 4;
  uint32_t reserved0 = 0;
  u64_a8 graphRegistryId = 0;
  u64_a8 inferenceId = 0;
  u64_a8 reserved1 = 0;
  i64_a8 status = 0;
  u64_a8 elapsedUs = 0;
};
static_assert(sizeof(AsyncResponsePacket) == 48);

// One request queue; the platform holds a pointer to `context`, so an entry
// never moves (it lives in a node-based map).
struct AsyncQueueEntry {
  AsyncQueueEntry();
  AsyncQueueEntry(const AsyncQueueEntry&) = delete;
  AsyncQueueEntry& operator=(const AsyncQueueEntry&) = delete;
  DspQueueCbContext context;
  DspQueueCbEntry message;
  async::DspQueueCbParams params;
  ImportedDspQueue queue;
};

struct AsyncExecuteState {
  AsyncExecuteState();
  ~AsyncExecuteState();
  AsyncExecuteState(const AsyncExecuteState&) = delete;
  AsyncExecuteState& operator=(const AsyncExecuteState&) = delete;
  std::map<int32_t, AsyncQueueEntry> queues;
  zelto::DspMutex queuesMutex;
  ImportedDspQueue response;
  ThreadPoolManager pools;
  AsyncFeatureMap features;
  zelto::DspMutex setupMutex;
  // Set while a setup imports: a queue's callback can run at its import, before
  // the setup has stored its handle and the response queue's, so it waits.
  bool settingUp = false;
  zelto::DspMutex settingUpMutex;
  zelto::DspCondVar setupDone;
};
AsyncExecuteState& asyncExecuteState();

uint32_t asyncExecuteSetup(zelto::BinaryBuffer& payload);
// The caller holds the setup mutex.
uint32_t closeAsyncQueues();
uint32_t onAsyncQueuePacket(async::DspQueueCbParams* params);
uint32_t executeAsyncRequest(const AsyncRequestPacket& packet, const zelto::DspTimestamp& received);

// Abort bookkeeping; the caller holds the state's mutex.
bool lookupInferenceRecord(const std::unordered_map<uint64_t, InferenceRecord>& table, uint64_t inferenceId,
                           bool suffix);
void eraseInferenceRecord(std::unordered_map<uint64_t, InferenceRecord>& table, uint64_t inferenceId, bool suffix);
bool readUidSuffixes(zelto::BinaryBuffer& buffer, std::vector<bool>& bits);

uint32_t abortAsyncInference(const void* message, uint32_t length);
uint32_t abortAsyncInferencesForSsr(const void* message, uint32_t length);
uint32_t checkAsyncAbortStatus(const void* message, uint32_t length);

// Rows 34, 35, 37, 38 and 50 (also installed while the library loads).
void installAsyncRows();

}  // namespace zelto::pexil

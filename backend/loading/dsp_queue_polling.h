#pragma once
// The two low-latency execute roads of a priority, set up and taken down by
// the polling-control method: a polling thread over a control block that the
// host shares, and a DSP queue of small request packets with a callback that
// keeps polling for a while after each execution. Also the auxiliary queue,
// whose packets are dropped.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "backend/loading/execute_request.h"
#include "backend/transport/dispatch_tables.h"
#include "backend/transport/dsp_queue_import.h"
#include "backend/transport/dsp_sync.h"
#include "backend/transport/dsp_thread.h"
#include "platform/dspqueue.h"

namespace zelto::pexil {

// Byte offsets of the 56-byte control block.
namespace control_block {
constexpr uint32_t kSize = 56;
constexpr uint32_t kState = 4;
constexpr uint32_t kInput = 8, kInputLen = 12, kInout = 16, kInoutLen = 20, kOutput = 24, kOutputLen = 28;
constexpr uint32_t kStatus = 32, kElapsed = 40, kExecutionTime = 48;
}  // namespace control_block

enum PollingState : uint32_t { kIdle = 0, kWaiting = 1, kExecute = 3, kDone = 4, kExit = 5 };

class SkelPollingContext final : public PollingContext {
 public:
  SkelPollingContext();
  ~SkelPollingContext() override;
  SkelPollingContext(const SkelPollingContext&) = delete;
  SkelPollingContext& operator=(const SkelPollingContext&) = delete;

  int32_t start(int32_t fd, uint64_t completionQueueId, int32_t priority);
  // Wakes the thread and waits for its acknowledgement (at once when the
  // context never started or is stopping).
  void wake();
  void stop() override;

  zelto::DspSignal startSignal;
  zelto::DspSignal ackSignal;
  zelto::DspMutex mutex;
  std::unique_ptr<zelto::DspThread> thread;
  uint32_t controlBlock = 0;
  int32_t fd = 0;
  ImportedDspQueue completionQueue;
  std::atomic<uint8_t> started{0};
  int32_t priority = 100;
  // The graph-change state; under `mutex`.
  ExecuteRoadContext road;

  // The control block's fields, the cache cleaned around each access.
  uint32_t readField(uint32_t offset);
  void writeField(uint32_t offset, uint32_t value);
  void writeField64(uint32_t offset, uint64_t value);
  // The state; 5 once stop has begun, whatever the block says.
  uint32_t readState();
  // One posted execution (state 3), under the mutex.
  void executeOnce();

 private:
  std::atomic<bool> m_stopping{false};
  // One waker at a time, so that the stop's single acknowledgement reaches it.
  zelto::DspMutex m_wakeMutex;
};

// The polling thread's body.
void pollAndExecute(SkelPollingContext* context);

class DspQueuePollingCtx {
 public:
  DspQueuePollingCtx();
  ~DspQueuePollingCtx();
  DspQueuePollingCtx(const DspQueuePollingCtx&) = delete;
  DspQueuePollingCtx& operator=(const DspQueuePollingCtx&) = delete;

  uint64_t import(uint64_t queueId, int32_t priority);
  uint64_t close();

  int32_t priority = 100;
  std::atomic<uint8_t> stop{0};
  // Written by the queue's callback thread alone (relaxed); the close reads
  // the pending release after the queue's close has ended every callback.
  std::atomic<uint32_t> idleTime{0};
  std::atomic<uint64_t> lastError{0};
  std::atomic<uint64_t> pendingRelease{0};
  // The graph-change state; only the queue's callback thread uses it.
  ExecuteRoadContext road;
  zelto::DspMutex mutex;
  dspqueue_t queue = nullptr;
  uint64_t queueId = 0;
};

// A request packet of a polling queue (40 bytes) and its reply (8 bytes).
struct PollingPacket {
  uint32_t type;
  uint32_t idleTime;
  uint32_t first, firstLen;
  uint32_t second, secondLen;
  uint32_t output, outputLen;
  uint32_t cookie;
  uint32_t unread;
};
static_assert(sizeof(PollingPacket) == 40);
struct PollingReply {
  uint32_t code;
  uint32_t cookie;
};
static_assert(sizeof(PollingReply) == 8);

void onPollingQueuePacket(dspqueue_t queue, int status, void* context);
// One packet of the drain; the new last activity.
uint64_t dispatchPollingQueuePacket(dspqueue_t queue, DspQueuePollingCtx* context, const PollingPacket& packet,
                                    uint64_t lastActivity);
uint64_t dspqueueCbExecute(dspqueue_t queue, DspQueuePollingCtx* context, const PollingPacket& packet);
uint64_t dspqueueCbDeserializeContext(dspqueue_t queue, const PollingPacket& packet);
uint64_t dspqueueCbApplyPatch(dspqueue_t queue, const PollingPacket& packet);
void drainAuxQueue(dspqueue_t queue, int status, void* context);

// The method's handler (installed under the transport's name when the
// library loads).
int32_t handleDspQueueRequest(uint8_t request, uint32_t value, uint64_t id, int32_t priority, int32_t* status);

// The polling context of `priority`, else that of priority 100, else none.
std::shared_ptr<SkelPollingContext> findPollingContext(int32_t priority);

// Whether the queue of `priority` is imported (tests and the dispatcher).
bool hasDspQueuePollingCtx(int32_t priority);

}  // namespace zelto::pexil

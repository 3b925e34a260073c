#pragma once
// Per-priority worker threads for offloaded asynchronous requests: a worker's
// message queue (unbounded, or a ring of 10), the wrapper that runs its thread
// and dispatches on signal handlers, pools of three workers per priority with
// a key manager that keeps one graph on one worker, and the offload itself.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/transport/dsp_sync.h"
#include "backend/transport/dsp_thread.h"
#include "zp/types64.h"

namespace zelto::pexil {

struct AsyncRequestPacket;

enum ThreadMessageSignal : uint8_t {
  THREAD_MESSAGE_SIGNAL_DO_WORK = 1,
  THREAD_MESSAGE_SIGNAL_SSR = 2,
  THREAD_MESSAGE_SIGNAL_CONTEXT_FREE = 3,
  THREAD_MESSAGE_SIGNAL_DEVICE_FREE = 4,
  THREAD_MESSAGE_SIGNAL_EXIT_THREAD = 5,
};

struct ThreadMessage {
  uint8_t signal = 0;
  u64_a8 graphRegistryId = 0;
  u64_a8 inferenceId = 0;
  const void* request = nullptr;  // the packet copy of an InflightRequest
  u64_a8 zero = 0;
};
static_assert(sizeof(ThreadMessage) == 40);

constexpr uint64_t kThreadOk = 0, kThreadResource = 1002, kThreadInvalid = 1004, kThreadRefused = 1005,
                   kThreadSignalFailed = 1100, kThreadLimit = 6025;

class ThreadContextBase {
 public:
  virtual uint64_t sendExitMessage() = 0;
  virtual uint64_t sendMessage(const ThreadMessage& m) = 0;
  virtual uint64_t receiveMessageNoWait(ThreadMessage& out) = 0;
  virtual bool isQueueEmpty() = 0;
  virtual void setQueueCapacity(uint32_t n) = 0;
  // Blocks until a message is taken or the context is destructing (then `out`
  // is untouched).
  virtual void getMessage(ThreadMessage& out) = 0;
  virtual ~ThreadContextBase() = default;
};

// The bounded ring; every operation takes the ring's own mutex.
class PexilQueue {
 public:
  PexilQueue();
  uint64_t push(const ThreadMessage& m);
  std::optional<ThreadMessage> front();
  uint64_t pop();
  void setCapacity(uint32_t n);
  uint32_t count();
  uint32_t capacity();

 private:
  std::vector<ThreadMessage> m_storage;
  uint32_t m_capacity = 10;
  uint32_t m_count = 0;
  uint32_t m_head = 0;
  uint32_t m_tail = 0;
  DspMutex m_mutex;
};

class ThreadContext final : public ThreadContextBase {
 public:
  explicit ThreadContext(bool bounded);
  ~ThreadContext() override;
  uint64_t sendExitMessage() override;
  uint64_t sendMessage(const ThreadMessage& m) override;
  uint64_t receiveMessageNoWait(ThreadMessage& out) override;
  bool isQueueEmpty() override;
  void setQueueCapacity(uint32_t n) override;
  void getMessage(ThreadMessage& out) override;

 private:
  bool emptyLocked();
  DspMutex m_threadMutex;
  DspCondVar m_queueEmptyCondVar;
  DspCondVar m_queueFullCondVar;
  std::deque<ThreadMessage> m_threadQueue;
  const bool m_bounded;
  PexilQueue m_threadCircularQueue;
  bool m_isDestructing = false;
  // Threads inside a wait; the destructor lets them leave before it destroys
  // what they wait on.
  uint32_t m_waiters = 0;
};

using SignalHandler = void (*)(ThreadMessage*);

class ThreadConfig {
 public:
  ThreadConfig& registerSignalHandler(uint8_t signal, SignalHandler handler);
  void createThreadContext(bool bounded);
  void setThreadName(const std::string& name);

  std::unordered_map<uint8_t, SignalHandler> handlers;
  std::unique_ptr<ThreadContextBase> context;
  std::string name;
};

class ThreadContextWrapper {
 public:
  ~ThreadContextWrapper();
  uint64_t sendMessage(const ThreadMessage& m);
  void stopThread();
  void sendMessageAndJoin(const ThreadMessage& m);
  void setQueueCapacity(uint32_t n);

  static void runThreadLoop(void* wrapper);
  friend std::pair<uint64_t, std::unique_ptr<ThreadContextWrapper>> createThreadContextWrapper(ThreadConfig& config);

 private:
  ThreadContextWrapper() = default;
  void stopWith(const ThreadMessage* m);
  DspMutex m_mutex;
  std::unique_ptr<DspThread> m_thread;
  bool m_joined = false;
  std::unique_ptr<ThreadContextBase> m_context;
  std::atomic<bool> m_isThreadExit{false};
  std::unordered_map<uint8_t, SignalHandler> m_handlers;
};

std::pair<uint64_t, std::unique_ptr<ThreadContextWrapper>> createThreadContextWrapper(ThreadConfig& config);

struct ThreadIndex {
  uint64_t status;
  uint32_t index;
  bool ok;
};

class ThreadKeyManager {
 public:
  explicit ThreadKeyManager(uint32_t workers);
  ThreadIndex acquireThreadIndex(uint64_t graphRegistryId);
  void releaseThreadIndex(uint64_t graphRegistryId);
  // {index, count} when the graph is held.
  std::optional<std::pair<uint32_t, uint32_t>> findThreadIndex(uint64_t graphRegistryId);
  void setLimit(uint32_t limit);

 private:
  DspMutex m_mutex;
  uint32_t m_first = 0;
  uint32_t m_next = 0;
  uint32_t m_last;
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> m_graphs;
  uint32_t m_limit = 0xFFFFFFFFu;
};

constexpr uint32_t kWorkersPerPool = 3;

struct ThreadPool {
  std::unique_ptr<ThreadContextWrapper> workers[kWorkersPerPool];
  std::shared_ptr<ThreadKeyManager> keys;
};

struct InflightRequest {
  uint8_t packet[62] = {};
  zelto::DspTimestamp received;
  std::shared_ptr<ThreadKeyManager> keys;
};

class ThreadPoolManager {
 public:
  ThreadPoolManager();
  ~ThreadPoolManager();
  uint64_t setupThreadPool(const std::string& prefix, int32_t priority, SignalHandler handler);
  // The caller holds the manager mutex.
  void stopAllThreadPools();
  void cleanupThreadPools();
  uint64_t offloadAsyncRequest(const AsyncRequestPacket& packet, const zelto::DspTimestamp& received);
  // A finished offloaded request: its graph's thread index and its record go.
  void finishInflight(uint64_t graphRegistryId, uint64_t inferenceId);
  bool inflightReceived(uint64_t graphRegistryId, uint64_t inferenceId, zelto::DspTimestamp& out);
  size_t inflightCount();

 private:
  SignalHandler m_doWork = nullptr;
  std::unordered_map<int32_t, ThreadPool> m_pools;
  DspMutex m_poolsMutex;
  std::map<std::pair<uint64_t, uint64_t>, InflightRequest> m_inflight;
  // Taken alone by a worker that finished, after the manager mutex otherwise.
  DspMutex m_inflightMutex;
  DspMutex m_mutex;
};

// A DO_WORK handler for the pools: runs the stored packet and then retires
// the in-flight record through the process's manager.
void runOffloadedRequest(ThreadMessage* message);

}  // namespace zelto::pexil

#pragma once
// A signal the host attaches to one operation at a time (a context, a list of
// contexts, or a graph). A timed signal owns a worker thread that waits for
// work, then waits with the configured timeout on the signal's RTOS event.
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "backend/transport/dsp_sync.h"
#include "backend/transport/dsp_thread.h"

namespace zelto::pexil::object {

class PexilGraph;

// One configuration entry: an option and its value (8-aligned, as the host lays it out).
struct PexilSignalConfig {
  uint32_t option;
  uint32_t reserved;
  uint64_t value;
};
static_assert(sizeof(PexilSignalConfig) == 16);
static_assert(offsetof(PexilSignalConfig, value) == 8);

class PexilSignal {
 public:
  static constexpr uint32_t kNoConfig = 0x7FFFFFFF;
  static constexpr uint32_t kTriggerable = 1;
  static constexpr uint32_t kTimed = 2;

  // m_timedState values.
  static constexpr uint8_t kArmed = 0;
  static constexpr uint8_t kWaiting = 1;
  static constexpr uint8_t kWaitEnded = 2;
  static constexpr uint8_t kReleased = 3;

  explicit PexilSignal(uint32_t handle);
  ~PexilSignal();
  PexilSignal(const PexilSignal&) = delete;
  PexilSignal& operator=(const PexilSignal&) = delete;

  // The owner that creates the signal supplies its worker function and number;
  // the worker receives the number as its argument.
  void setWorker(DspThreadFunction fn, uint32_t number) {
    m_workerFn = fn;
    m_number = number;
  }
  uint32_t getNumber() const { return m_number; }

  uint64_t bindContext(uint32_t context);
  uint64_t bindContextList(const std::vector<uint32_t>& list);
  uint64_t releaseContextList(const std::vector<uint32_t>& list);
  std::vector<uint32_t> getContextList();
  bool isBoundToContextList() const { return m_listBound.load() != 0; }
  uint64_t bindGraph(PexilGraph* graph);
  uint64_t bindGraphAsync(PexilGraph* graph);
  uint64_t updateAbortSignalInfo(uint64_t first, uint64_t second);
  uint64_t setConfig(const PexilSignalConfig* const* configs);
  void getConfig(uint32_t& outType, uint32_t& outTimeout) const;
  uint64_t signalTryGetControl();
  uint64_t release();
  uint64_t signalFree();
  void clearBinding();

  // Worker side.
  uint64_t timedWait();
  uint64_t checkTrigger();
  uint64_t signalMainFromWorker();
  bool waitForWork();

  // Accessors, no locking.
  uint32_t getHandle() const { return m_handle; }
  PexilGraph* getAssociatedHandle() const { return m_boundGraph; }
  uint32_t getBoundContext() const { return m_boundContext; }
  void copyIdentity(uint32_t out[4]) const;
  uint32_t getTimeout() const { return m_timeout.load(); }
  uint32_t getConfigType() const { return m_configType.load(); }
  uint8_t getStateFlag() const { return m_stateFlag; }
  // The second identity word.
  uint64_t inferenceId() const { return m_identity[1]; }
  uint64_t getAbortInfoValue() const { return m_abortInfoValue; }
  void setAbortInfoValue(uint64_t v) { m_abortInfoValue = v; }
  uint8_t exchangeState(uint8_t value) { return m_exchangeState.exchange(value); }
  bool isAsyncBound() const { return m_asyncBound != 0; }
  bool isInUse() const { return m_inUse.load() != 0; }
  uint8_t timedState() const { return m_timedState.load(); }
  uint32_t getOptionValue() const { return m_optionValue; }
  bool hasWorker() const { return m_worker != nullptr; }

 private:
  // Results of the wake-up: true when the worker was signalled.
  bool wakeForWork();
  void stopTheWait();
  uint64_t createWorker();
  bool waitUntilReady();
  // Asks the worker to leave, joins and destroys it; false when the wake-up failed.
  bool stopWorker(const char* failLine, bool* signalled);

  // Fields the worker reads without m_stateMutex are atomic words.
  std::atomic<uint8_t> m_inUse{0};
  std::atomic<uint32_t> m_configType{kNoConfig};
  uint32_t m_handle;
  PexilGraph* m_boundGraph = nullptr;
  uint32_t m_boundContext = 0;
  std::unordered_set<uint32_t> m_contextList;
  std::atomic<uint8_t> m_listBound{0};
  std::atomic<uint32_t> m_timeout{0};
  uint32_t m_optionValue = 0;
  std::unique_ptr<DspThread> m_worker;
  DspSignal m_signal;
  uint64_t m_identity[2] = {0, 0};
  uint8_t m_stateFlag = 0;
  uint64_t m_abortInfoValue = 0x7FFFFFFF;
  std::atomic<uint8_t> m_exchangeState{0};
  uint32_t m_number = 0;
  uint8_t m_asyncBound = 0;
  DspThreadFunction m_workerFn = nullptr;
  uint8_t m_exitRequested = 0;
  uint8_t m_workPending = 0;
  uint8_t m_workerReady = 0;
  DspCondVar m_workCond;
  DspCondVar m_readyCond;
  std::atomic<uint8_t> m_timedState{kArmed};
  // Set by the worker around its timed wait.
  std::atomic<bool> m_waitRunning{false};
  DspMutex m_stateMutex;
  DspMutex m_readyMutex;
  DspMutex m_workerMutex;
  DspMutex m_listMutex;
};

}  // namespace zelto::pexil::object

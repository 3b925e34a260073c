#include "backend/objects/pexil_signal.h"

#include <new>
#include <string>

#include "backend/objects/pexil_graph.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil::object {

namespace {

class Locked {
 public:
  explicit Locked(DspMutex& m) : m_m(m) { m_m.lock(); }
  ~Locked() { m_m.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  DspMutex& m_m;
};

}  // namespace

#define SIG_LOG(level, fmt, ...) OrmandLog::log(level, fmt, static_cast<unsigned long long>(m_number), ##__VA_ARGS__)

PexilSignal::PexilSignal(uint32_t handle) : m_handle(handle) {
  m_signal.init();
  m_workCond.init();
  m_readyCond.init();
}

PexilSignal::~PexilSignal() {
  // A worker still running would use this object after it goes.
  if (m_worker) {
    {
      Locked l(m_workerMutex);
      m_exitRequested = 1;
      m_workCond.signal();
    }
    m_signal.set();
    m_worker->join();
    m_worker.reset();
  }
  m_workCond.destroy();
  m_readyCond.destroy();
  m_stateMutex.destroy();
  m_readyMutex.destroy();
  m_workerMutex.destroy();
  m_listMutex.destroy();
}

bool PexilSignal::wakeForWork() {
  Locked l(m_workerMutex);
  m_workPending = 1;
  return m_workCond.signal() == 0;
}

void PexilSignal::stopTheWait() {
  {
    Locked l(m_workerMutex);
    m_workPending = 0;
  }
  if (m_configType.load() != kTimed) return;
  uint8_t old = m_timedState.exchange(kReleased);
  if (old != kWaiting) return;
  // The worker's timed wait runs: keep setting the event until it has ended.
  // Another stopper may already have replaced the worker's 2 by its own 3, so
  // the end is read from the worker's running flag, not from the state word.
  while (m_waitRunning.load()) {
    m_signal.set();
    DspThreadBase::sleepMicroseconds(10);
  }
}

uint64_t PexilSignal::bindContext(uint32_t context) {
  m_stateMutex.lock();
  if (m_listBound.load()) {
    m_stateMutex.unlock();
    SIG_LOG(1, " <E> signal[%llu]: bound to a context list, cannot single-bind a context\n");
    return 9000;
  }
  if (m_inUse.load()) {
    m_stateMutex.unlock();
    SIG_LOG(1, " <E> signal[%llu] already in use, failed to bind context\n");
    return 9000;
  }
  m_inUse = 1;
  m_boundContext = context;
  if (m_configType.load() == kTimed && !m_workerFn) {
    m_inUse = 0;
    m_boundContext = 0;
    m_stateMutex.unlock();
    SIG_LOG(1, " <E> signal[%llu]: Invalid argument, timeout function pointer can't be null\n");
    return 9002;
  }
  m_stateMutex.unlock();
  SIG_LOG(4, " <V> signal[%llu]: binding context to signal done\n");
  m_timedState.store(kArmed);
  if (m_configType.load() != kTimed) return 0;
  if (!wakeForWork()) {
    {
      Locked l(m_workerMutex);
      m_workPending = 0;
    }
    SIG_LOG(1, " <E> signal[%llu]: failed to signal from bind context\n");
    Locked l(m_stateMutex);
    m_inUse = 0;
    m_boundGraph = nullptr;
    m_boundContext = 0;
    return 9002;
  }
  SIG_LOG(4, " <V> signal[%llu]: signaled after binding the context\n");
  return 0;
}

uint64_t PexilSignal::bindContextList(const std::vector<uint32_t>& list) {
  m_stateMutex.lock();
  if (m_inUse.load()) {
    m_stateMutex.unlock();
    SIG_LOG(1, " <E> signal[%llu] already in use, failed to bind context list\n");
    return 9000;
  }
  if (m_configType.load() == kTimed && !m_workerFn) {
    m_stateMutex.unlock();
    SIG_LOG(1, " <E> signal[%llu]: Invalid argument, timeout function pointer can't be null\n");
    return 9002;
  }
  m_inUse = 1;
  m_listBound = 1;
  {
    Locked l(m_listMutex);
    m_contextList.clear();
    m_contextList.max_load_factor(1.0f);
    m_contextList.insert(list.begin(), list.end());
  }
  m_stateMutex.unlock();
  SIG_LOG(4, " <V> signal[%llu]: binding context list (%zu contexts) to signal done\n", list.size());
  m_timedState.store(kArmed);
  if (m_configType.load() == kTimed) {
    wakeForWork();
    SIG_LOG(4, " <V> signal[%llu]: signaled after binding the context list\n");
  }
  return 0;
}

uint64_t PexilSignal::releaseContextList(const std::vector<uint32_t>& list) {
  {
    Locked l(m_listMutex);
    for (uint32_t h : list) m_contextList.erase(h);
    if (!m_contextList.empty()) return 0;
  }
  if (m_configType.load() == kTimed) stopTheWait();
  Locked l(m_stateMutex);
  // An emptied list ends the list binding even after a release, which leaves it.
  m_listBound = 0;
  if (m_inUse.load()) {
    m_inUse = 0;
    m_stateFlag = 0;
    m_identity[0] = m_identity[1] = 0;
    m_exchangeState.store(0);
    m_asyncBound = 0;
    SIG_LOG(4, " <V> signal[%llu]: list release done, signal now idle\n");
  }
  return 0;
}

std::vector<uint32_t> PexilSignal::getContextList() {
  Locked l(m_listMutex);
  return std::vector<uint32_t>(m_contextList.begin(), m_contextList.end());
}

uint64_t PexilSignal::bindGraph(PexilGraph* graph) {
  m_stateMutex.lock();
  if (m_inUse.load()) {
    m_stateMutex.unlock();
    SIG_LOG(1, " <E> Failed to bind graph, signal[%llu] already in use\n");
    return 9000;
  }
  m_inUse = 1;
  m_boundGraph = graph;
  if (graph) graph->setSignalMarker(0x7FFFFFFF);
  if (m_configType.load() == kTimed && !m_workerFn) {
    if (graph) graph->setSignalMarker(0);
    m_inUse = 0;
    m_boundGraph = nullptr;
    m_boundContext = 0;
    m_stateMutex.unlock();
    SIG_LOG(1, " <E> signal[%llu]: Invalid argument: timeout function pointer can't be null\n");
    return 9002;
  }
  m_stateMutex.unlock();
  SIG_LOG(4, " <V> signal[%llu]: binding graph-sync to signal done\n");
  m_timedState.store(kArmed);
  if (m_configType.load() == kTimed) {
    if (!wakeForWork()) {
      {
        Locked l(m_workerMutex);
        m_workPending = 0;
      }
      SIG_LOG(1, " <E> signal[%llu]: failed to signal from bind graph\n");
      Locked l(m_stateMutex);
      if (m_boundGraph) m_boundGraph->setSignalMarker(0);
      m_inUse = 0;
      m_boundGraph = nullptr;
      m_boundContext = 0;
      return 9002;
    }
    SIG_LOG(4, " <V> signal[%llu]: signaled after binding the graph\n");
  }
  return 0;
}

uint64_t PexilSignal::bindGraphAsync(PexilGraph* graph) {
  Locked l(m_stateMutex);
  if (m_inUse.load()) {
    SIG_LOG(1, " <E> signal[%llu]: Failed to bind graph(async), signal already in use\n");
    return 9000;
  }
  m_inUse = 1;
  m_boundGraph = graph;
  m_asyncBound = 1;
  if (m_configType.load() == kTimed && !m_workerFn) {
    m_asyncBound = 0;
    m_inUse = 0;
    m_boundGraph = nullptr;
    SIG_LOG(1, " <E> signal[%llu]: Invalid argument: timeout function pointer can't be null\n");
    return 9002;
  }
  SIG_LOG(4, " <V> signal[%llu]: binding to graph-async done\n");
  return 0;
}

uint64_t PexilSignal::updateAbortSignalInfo(uint64_t first, uint64_t second) {
  {
    Locked l(m_stateMutex);
    // The abort map is the attached graph's: without a graph there is nothing to update.
    if (!m_boundGraph) {
      SIG_LOG(1, " <E> signal[%llu]: no graph attached, cannot update abort signal info\n");
      return 9002;
    }
    m_identity[0] = first;
    m_identity[1] = second;
    auto& map = m_boundGraph->abortMap();
    if (map.find(second) == map.end()) {
      map.emplace(second, m_stateFlag != 0);
    } else {
      m_stateFlag ^= 1;
    }
    m_abortInfoValue = 0x7FFFFFFF;
  }
  m_timedState.store(kArmed);
  if (m_configType.load() == kTimed && !wakeForWork()) {
    SIG_LOG(1, " <E> signal[%llu]: failed to signal from updateAbortSignalInfo\n");
    return 9002;
  }
  return 0;
}

bool PexilSignal::stopWorker(const char* failLine, bool* signalled) {
  {
    Locked l(m_workerMutex);
    m_exitRequested = 1;
    *signalled = m_workCond.signal() == 0;
  }
  if (!*signalled) SIG_LOG(1, failLine);
  return *signalled;
}

uint64_t PexilSignal::setConfig(const PexilSignalConfig* const* configs) {
  Locked l(m_stateMutex);
  if (m_inUse.load()) {
    SIG_LOG(1, " <E> signal[%llu]: Failed to set signal config, already in use\n");
    return 9000;
  }
  if (!configs || !configs[0]) {
    SIG_LOG(1, " <E> signal[%llu]: config list is NULL\n");
    return 9002;
  }
  const uint32_t option = configs[0]->option;
  const uint64_t value = configs[0]->value;
  const uint32_t current = m_configType.load();
  if (current == kNoConfig || current == option) {
    m_configType = option;
    switch (option) {
      case 0: m_optionValue = static_cast<uint32_t>(value); break;
      case kTriggerable: break;
      case kTimed: m_timeout = static_cast<uint32_t>(value); break;
      default:
        SIG_LOG(1, " <E> signal[%llu]: Failed to set signal config, invalid config\n");
        return 9002;
    }
    return 0;
  }
  if (option == kTriggerable) {
    m_configType = kTriggerable;
    bool signalled = false;
    if (!stopWorker(" <E> signal[%llu]: failed to signal the wait in config\n", &signalled)) {
      m_configType = kTimed;
      return 9000;
    }
    if (m_worker) {
      m_worker->join();
    } else {
      SIG_LOG(4, " <V> signal[%llu]: no worker thread to join\n");
    }
    Locked w(m_workerMutex);
    m_exitRequested = 0;
    m_worker.reset();
    m_timeout = 0;
    return 0;
  }
  if (current == kTimed || option != kTimed) return 0;
  m_configType = kTimed;
  m_timeout = static_cast<uint32_t>(value);
  if (!m_workerFn) {
    SIG_LOG(1, " <E> signal[%llu]: timeoutWorkerPtr is null\n");
    m_configType = kTriggerable;
    return 9002;
  }
  if (createWorker() != 0) {
    m_configType = kTriggerable;
    SIG_LOG(1, " <E> signal[%llu]: Unable to create worker thread from config.\n");
    return 1002;
  }
  SIG_LOG(4, " <V> signal[%llu]: created worker from config, waiting for worker to signal back \n");
  if (waitUntilReady()) {
    SIG_LOG(4, " <V> signal[%llu]: config got signal from worker\n");
    return 0;
  }
  SIG_LOG(1, " <E> signal[%llu]: Error in wait of for worker\n");
  m_configType = kTriggerable;
  return 9004;
}

uint64_t PexilSignal::createWorker() {
  const std::string name = "pexil_signal_worker_" + std::to_string(m_number);
  DspThread* t = new (std::nothrow)
      DspThread(m_workerFn, reinterpret_cast<void*>(static_cast<uintptr_t>(m_number)), name);
  if (!t) {
    SIG_LOG(1, " <E> signal[%llu]: Unable to allocate memory for signal timeout thread\n");
    return 1002;
  }
  {
    Locked w(m_workerMutex);
    m_worker.reset(t);
  }
  if (uint32_t st = t->start()) {
    {
      Locked w(m_workerMutex);
      m_worker.reset();
    }
    SIG_LOG(1, " <E> signal[%llu]: Unable to start worker thread, err %d\n", static_cast<int>(st));
    return st;
  }
  return 0;
}

bool PexilSignal::waitUntilReady() {
  Locked l(m_readyMutex);
  if (m_workerReady) return true;
  return m_readyCond.wait(m_readyMutex) == 0;
}

void PexilSignal::getConfig(uint32_t& outType, uint32_t& outTimeout) const {
  outType = m_configType.load();
  outTimeout = m_timeout.load();
}

uint64_t PexilSignal::signalTryGetControl() {
  if (m_stateMutex.tryLock() != 0) {
    OrmandLog::log(1, " <E> Failed to signalTryGetControl, already in use\n");
    return 9000;
  }
  if (m_inUse.load()) {
    m_stateMutex.unlock();
    OrmandLog::log(1, " <E> Failed to signalTryGetControl, already in use\n");
    return 9000;
  }
  m_inUse = 1;
  m_stateMutex.unlock();
  return 0;
}

uint64_t PexilSignal::release() {
  stopTheWait();
  Locked l(m_stateMutex);
  if (!m_inUse.load()) {
    SIG_LOG(1, " <E> signal[%llu]: Failed to release signal, not in use\n");
    return 9001;
  }
  m_boundContext = 0;
  m_inUse = 0;
  if (m_boundGraph) {
    m_boundGraph->setSignalAttached(false);
    m_boundGraph = nullptr;
  }
  m_identity[0] = m_identity[1] = 0;
  m_stateFlag = 0;
  m_exchangeState.store(0);
  m_asyncBound = 0;
  SIG_LOG(4, " <V> signal[%llu]: release  done\n");
  return 0;
}

uint64_t PexilSignal::signalFree() {
  // Under the state mutex, so that no configuration change starts or joins the
  // same worker meanwhile.
  Locked s(m_stateMutex);
  if (m_configType.load() != kTimed) return 0;
  uint64_t result = 0;
  bool signalled = false;
  if (!stopWorker(" <E> signal[%llu]: failed to signal the wait\n", &signalled)) result = 1000;
  if (m_worker) {
    m_worker->join();
  } else {
    SIG_LOG(4, " <V> signal[%llu]: no worker thread to join\n");
  }
  Locked w(m_workerMutex);
  m_worker.reset();
  return result;
}

void PexilSignal::clearBinding() {
  m_inUse = 0;
  m_boundGraph = nullptr;
  m_boundContext = 0;
}

void PexilSignal::copyIdentity(uint32_t out[4]) const {
  out[0] = static_cast<uint32_t>(m_identity[0]);
  out[1] = static_cast<uint32_t>(m_identity[0] >> 32);
  out[2] = static_cast<uint32_t>(m_identity[1]);
  out[3] = static_cast<uint32_t>(m_identity[1] >> 32);
}

uint64_t PexilSignal::signalMainFromWorker() {
  bool ok;
  {
    Locked l(m_readyMutex);
    m_workerReady = 1;
    ok = m_readyCond.signal() == 0;
  }
  if (!ok) {
    SIG_LOG(1, " <E> signal[%llu]: Failed to signal the main thread\n");
    return 1;
  }
  SIG_LOG(4, " <V> signal[%llu]: signaled from worker\n");
  return 0;
}

bool PexilSignal::waitForWork() {
  Locked l(m_workerMutex);
  if (m_exitRequested) {
    SIG_LOG(4, " <V> signal[%llu]: Exiting the loop as we got signalFree\n");
    return false;
  }
  if (m_workPending) {
    m_workPending = 0;
    return true;
  }
  if (m_workCond.wait(m_workerMutex) != 0) {
    SIG_LOG(1, " <E> signal[%llu]: failed to signal the wait\n");
    return false;
  }
  SIG_LOG(4, " <V> signal[%llu]: worker got signaled from bind\n");
  if (m_exitRequested) {
    SIG_LOG(4, " <V> signal[%llu]: Exiting the loop as we got signalFree\n");
    return false;
  }
  m_workPending = 0;
  return true;
}

uint64_t PexilSignal::timedWait() {
  if (m_configType.load() != kTimed) {
    SIG_LOG(1, " <E> signal[%llu]: Invalid option for timed trigger\n");
    return 9005;
  }
  if (!m_inUse.load()) {
    SIG_LOG(1, " <E> signal[%llu]: Failed to trigger signal, not in use\n");
    return 9001;
  }
  m_waitRunning.store(true);
  if (m_timedState.exchange(kWaiting) == kArmed) m_signal.waitTimed(m_timeout.load());
  m_timedState.store(kWaitEnded);
  m_waitRunning.store(false);
  return 0;
}

uint64_t PexilSignal::checkTrigger() {
  if (m_configType.load() != kTriggerable) {
    OrmandLog::log(1, " <E> Failed to trigger signal. This config cannot be triggered\n");
    return 9005;
  }
  if (!m_inUse.load()) {
    OrmandLog::log(1, " <E> Failed to trigger signal, not in use\n");
    return 9001;
  }
  return 0;
}

}  // namespace zelto::pexil::object

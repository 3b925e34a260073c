/*
 * Moves asynchronous requests from the caller that receives them onto worker threads, with three
 * workers for each priority. A request is copied into an in-flight record, its graph is mapped to
 * a worker index, and a message pointing at the copy goes into that worker's queue. The worker's
 * loop takes the message, calls the handler registered for its signal, and the handler runs the
 * request and retires the record. The manager mutex covers setup, offload and teardown, while
 * workers finishing a request take only the in-flight mutex and the key manager's, so teardown can
 * join them while holding the manager mutex.
 */
#include "backend/loading/async_workers.h"

#include <cstring>

#include "backend/loading/async_execute.h"
#include "backend/objects/dsp_lock.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

using ul = unsigned long;

// The format must hold a %c for the level letter first and then one conversion for the 32-bit
// value, in that order.
void logE(const char* format, uint32_t value) { OrmandLog::log(1, format, 'E', value); }
void logD(const char* format) { OrmandLog::log(5, format, 'D'); }

}  // namespace

// ---- PexilQueue ----

PexilQueue::PexilQueue() { m_storage.resize(m_capacity); }

// Refuses instead of waiting when full; ThreadContext::sendMessage does the waiting before it
// calls this. The tail wraps by modulo: with a capacity of 10, a push into slot 9 moves the tail
// back to 0.
uint64_t PexilQueue::push(const ThreadMessage& m) {
  DspLock lock(m_mutex);
  // Head and tail are equal both when the ring is empty and when it is full, so the count is what
  // tells the two apart.
  if (m_count == m_capacity) {
    OrmandLog::log(1, " <E> PEXIL queue push failed - Queue is full\n");
    return kThreadResource;
  }
  m_storage[m_tail] = m;
  m_tail = (m_tail + 1) % m_capacity;
  ++m_count;
  return kThreadOk;
}

// Returns a copy and leaves the message in place; a reader takes it off with a following pop().
// The two calls lock separately, so ThreadContext keeps its own mutex across the pair.
std::optional<ThreadMessage> PexilQueue::front() {
  DspLock lock(m_mutex);
  if (m_count == 0) return std::nullopt;
  return m_storage[m_head];
}

uint64_t PexilQueue::pop() {
  DspLock lock(m_mutex);
  if (m_count == 0) {
    OrmandLog::log(1, " <E> PEXIL queue pop failed - Queue is empty\n");
    return kThreadRefused;
  }
  m_head = (m_head + 1) % m_capacity;
  --m_count;
  return kThreadOk;
}

// Drops whatever is queued: the slots are reset to blank messages and both ends go back to 0.
void PexilQueue::setCapacity(uint32_t n) {
  DspLock lock(m_mutex);
  // A ring of no room would divide by zero: one slot at least.
  m_capacity = n == 0 ? 1 : n;
  m_storage.assign(m_capacity, ThreadMessage{});
  m_count = m_head = m_tail = 0;
}

uint32_t PexilQueue::count() {
  DspLock lock(m_mutex);
  return m_count;
}

uint32_t PexilQueue::capacity() {
  DspLock lock(m_mutex);
  return m_capacity;
}

// ---- ThreadContext ----

ThreadContext::ThreadContext(bool bounded) : m_bounded(bounded) {
  // Despite its name, isValid() is read as an error code here: a nonzero value is a failure and
  // ends the setup before the condition variables are initialised.
  if (uint32_t r = m_threadMutex.isValid()) {
    logE(" <%c> Failed to init m_threadMutex, 0x%08x\n", r);
    return;
  }
  if (uint32_t r = m_queueEmptyCondVar.init()) {
    logE(" <%c> Failed to init m_queueEmptyCondVar, 0x%08x\n", r);
    return;
  }
  if (uint32_t r = m_queueFullCondVar.init()) logE(" <%c> Failed to init m_queueFullCondVar, 0x%08x\n", r);
}

// Raises the flag, wakes both kinds of waiter, and destroys the condition variables and mutex only
// after the last waiter has left.
ThreadContext::~ThreadContext() {
  m_threadMutex.lock();
  m_isDestructing = true;
  m_queueEmptyCondVar.broadcast();
  m_queueFullCondVar.broadcast();
  while (m_waiters != 0) {
    // A woken thread needs this mutex to return from its wait and lower m_waiters, so it is
    // released during each 50 microsecond sleep. Holding it throughout would keep the count from
    // reaching zero.
    m_threadMutex.unlock();
    DspThreadBase::sleepMicroseconds(50);
    m_threadMutex.lock();
  }
  m_threadMutex.unlock();
  if (uint32_t r = m_queueFullCondVar.destroy()) logE(" <%c> Failed to destroy m_queueFullCondVar, 0x%08x\n", r);
  if (uint32_t r = m_queueEmptyCondVar.destroy()) logE(" <%c> Failed to destroy m_queueEmptyCondVar, 0x%08x\n", r);
  if (uint32_t r = m_threadMutex.destroy()) logE(" <%c> Failed to destroy m_threadMutex, 0x%08x\n", r);
}

// The caller holds m_threadMutex, which guards the deque; the ring also takes its own mutex inside
// count().
bool ThreadContext::emptyLocked() { return m_bounded ? m_threadCircularQueue.count() == 0 : m_threadQueue.empty(); }

uint64_t ThreadContext::sendExitMessage() {
  ThreadMessage m;
  m.signal = THREAD_MESSAGE_SIGNAL_EXIT_THREAD;
  return sendMessage(m);
}

// Appends to the deque at once when unbounded; when bounded, blocks until a reader frees a slot or
// destruction begins. A nonzero status means the message was refused, except kThreadSignalFailed,
// where it is already queued.
uint64_t ThreadContext::sendMessage(const ThreadMessage& m) {
  DspLock lock(m_threadMutex);
  if (m_isDestructing) {
    OrmandLog::log(1, " <%c> Failed to send message since ThreadContext object is destructing.\n", 'E');
    return kThreadRefused;
  }
  if (!m_bounded) {
    m_threadQueue.push_back(m);
  } else {
    // The condition is tested again after each wake-up, since another sender may have taken the
    // freed slot first.
    while (m_threadCircularQueue.count() >= m_threadCircularQueue.capacity() && !m_isDestructing) {
      logD(" <%c> Queue is full, waiting for a space to open up.\n");
      ++m_waiters;
      m_queueFullCondVar.wait(m_threadMutex);
      --m_waiters;
    }
    // The loop also ends when destruction begins, so the flag is checked again before anything is
    // pushed.
    if (m_isDestructing) {
      OrmandLog::log(1,
                     " <%c> Failed to send message since ThreadContext object is destructing after while "
                     "condition.\n",
                     'E');
      return kThreadRefused;
    }
    if (uint64_t r = m_threadCircularQueue.push(m)) return r;
  }
  if (uint32_t r = m_queueEmptyCondVar.signal()) {
    logE(" <%c> Failed to signal m_queueEmptyCondVar, 0x%08x\n", r);
    return kThreadSignalFailed;
  }
  return kThreadOk;
}

// Destruction is tested before the queue, so messages still queued at that point are not handed
// out. The caller has to pass a message whose signal is 0, because an unchanged 0 is how
// runThreadLoop learns that nothing was delivered.
void ThreadContext::getMessage(ThreadMessage& out) {
  DspLock lock(m_threadMutex);
  for (;;) {
    if (m_isDestructing) return;
    if (!emptyLocked()) break;
    logD(" <%c> Queue is empty, waiting for a message.\n");
    ++m_waiters;
    m_queueEmptyCondVar.wait(m_threadMutex);
    --m_waiters;
  }
  if (!m_bounded) {
    out = m_threadQueue.front();
    m_threadQueue.pop_front();
    return;
  }
  std::optional<ThreadMessage> f = m_threadCircularQueue.front();
  if (!f) {
    OrmandLog::log(1, " <%c> m_threadCircularQueue front() returned empty optional in getMessage\n", 'E');
    return;
  }
  out = *f;
  m_threadCircularQueue.pop();
  // A slot has just been freed, so one sender blocked in sendMessage can go on.
  if (uint32_t r = m_queueFullCondVar.signal()) logE(" <%c> Failed to signal m_queueFullCondVar, 0x%08x\n", r);
}

// Fails with kThreadRefused on an empty or destructing queue instead of blocking. On
// kThreadSignalFailed the message has already been removed and written to the output.
uint64_t ThreadContext::receiveMessageNoWait(ThreadMessage& out) {
  DspLock lock(m_threadMutex);
  if (m_isDestructing) {
    OrmandLog::log(1, " <%c> Failed to receive message since ThreadContext object is destructing.\n", 'E');
    return kThreadRefused;
  }
  if (!m_bounded) {
    if (m_threadQueue.empty()) {
      OrmandLog::log(1, " <%c> m_threadQueue is empty, erroring out\n", 'E');
      return kThreadRefused;
    }
    logD(" <%c> Popping item from m_threadQueue\n");
    out = m_threadQueue.front();
    m_threadQueue.pop_front();
    return kThreadOk;
  }
  if (m_threadCircularQueue.count() == 0) {
    OrmandLog::log(1, " <%c> m_threadCircularQueue is empty, erroring out\n", 'E');
    return kThreadRefused;
  }
  logD(" <%c> Popping item from m_threadCircularQueue\n");
  std::optional<ThreadMessage> f = m_threadCircularQueue.front();
  if (!f) {
    OrmandLog::log(1, " <%c> m_threadCircularQueue front() returned empty optional\n", 'E');
    return kThreadRefused;
  }
  out = *f;
  m_threadCircularQueue.pop();
  if (uint32_t r = m_queueFullCondVar.signal()) {
    logE(" <%c> Failed to signal m_queueFullCondVar, 0x%08x\n", r);
    return kThreadSignalFailed;
  }
  return kThreadOk;
}

bool ThreadContext::isQueueEmpty() {
  DspLock lock(m_threadMutex);
  return emptyLocked();
}

// Has no effect on an unbounded context. On a bounded one it also discards the queued messages,
// because the ring is rebuilt.
void ThreadContext::setQueueCapacity(uint32_t n) {
  DspLock lock(m_threadMutex);
  if (m_bounded && !m_isDestructing) m_threadCircularQueue.setCapacity(n);
}

// ---- ThreadConfig and the wrapper ----

ThreadConfig& ThreadConfig::registerSignalHandler(uint8_t signal, SignalHandler handler) {
  handlers[signal] = handler;
  return *this;
}

void ThreadConfig::createThreadContext(bool bounded) { context = std::make_unique<ThreadContext>(bounded); }

void ThreadConfig::setThreadName(const std::string& n) { name = n; }

// Checks the configuration, then moves the context out of it, so the same config needs a new
// createThreadContext() before it can be used again. The thread receives a raw pointer to the
// wrapper, which therefore lives on the heap and keeps its address when the unique_ptr is moved.
std::pair<uint64_t, std::unique_ptr<ThreadContextWrapper>> createThreadContextWrapper(ThreadConfig& config) {
  static const char* const kNames[] = {"DO_WORK", "SSR", "CONTEXT_FREE", "DEVICE_FREE", "EXIT_THREAD"};
  for (uint8_t s = 1; s <= 5; ++s) {
    // Only the presence of an entry counts: a null handler passes, and the loop then accepts that
    // signal without calling anything.
    if (config.handlers.find(s) == config.handlers.end()) {
      OrmandLog::log(1, " <E> signalHandler for THREAD_MESSAGE_SIGNAL_%s not initialized\n", kNames[s - 1]);
      return {kThreadInvalid, nullptr};
    }
  }
  if (!config.context) {
    OrmandLog::log(1, " <E> threadContext not initialized\n");
    return {kThreadInvalid, nullptr};
  }
  std::unique_ptr<ThreadContextWrapper> w(new ThreadContextWrapper);
  w->m_context = std::move(config.context);
  w->m_handlers = config.handlers;
  w->m_thread = std::make_unique<DspThread>(&ThreadContextWrapper::runThreadLoop, w.get(), config.name);
  if (w->m_thread->start() != 0) {
    // The destructor joins any thread object that is still held, so one that did not start is
    // dropped here first.
    w->m_thread.reset();
    w->m_isThreadExit = true;
  }
  if (w->m_isThreadExit) {
    OrmandLog::log(1, " <E> Thread wrapper setup failed\n");
    return {kThreadInvalid, nullptr};
  }
  return {kThreadOk, std::move(w)};
}

// Runs on the worker thread until an exit signal arrives or the context is destructing. The exit
// signal's own handler, if not null, is called before the loop ends.
void ThreadContextWrapper::runThreadLoop(void* arg) {
  auto* w = static_cast<ThreadContextWrapper*>(arg);
  while (!w->m_isThreadExit.load()) {
    ThreadMessage m;
    w->m_context->getMessage(m);
    if (m.signal == 0) {
      // Nothing was delivered: the context is destructing.
      w->m_isThreadExit = true;
      break;
    }
    auto h = w->m_handlers.find(m.signal);
    if (h != w->m_handlers.end()) {
      OrmandLog::log(4, " <V> Got msg with %d signal\n", int(m.signal));
      if (h->second) h->second(&m);
    } else {
      OrmandLog::log(2, " <W> No handler for signal %d received\n", int(m.signal));
    }
    if (m.signal == THREAD_MESSAGE_SIGNAL_EXIT_THREAD) w->m_isThreadExit = true;
    m.signal = 0;
    m.graphRegistryId = 0;
    m.inferenceId = 0;
  }
  // Messages queued behind the exit message are discarded without reaching a handler.
  while (!w->m_context->isQueueEmpty()) {
    ThreadMessage dropped;
    if (w->m_context->receiveMessageNoWait(dropped) != 0) break;
  }
}

// Shares m_mutex with stopWith, so a sender arriving during a stop waits for the join and is then
// refused, the loop having set m_isThreadExit.
uint64_t ThreadContextWrapper::sendMessage(const ThreadMessage& m) {
  DspLock lock(m_mutex);
  if (m_isThreadExit.load()) {
    OrmandLog::log(1, " <%c> sendMessage failed as m_isThreadExit is true.\n", 'E');
    return kThreadRefused;
  }
  return m_context->sendMessage(m);
}

// Queues the given message, or an exit message for null, and waits for the thread to end. A given
// message has to carry the exit signal, since the join returns only once the loop has finished.
// Later calls do not join again.
void ThreadContextWrapper::stopWith(const ThreadMessage* m) {
  DspLock lock(m_mutex);
  if (!m_thread) return;
  if (m)
    m_context->sendMessage(*m);
  else
    m_context->sendExitMessage();
  if (!m_joined) {
    m_thread->join();
    m_joined = true;
  }
}

void ThreadContextWrapper::stopThread() { stopWith(nullptr); }

void ThreadContextWrapper::sendMessageAndJoin(const ThreadMessage& m) { stopWith(&m); }

void ThreadContextWrapper::setQueueCapacity(uint32_t n) {
  DspLock lock(m_mutex);
  m_context->setQueueCapacity(n);
}

// The join comes first because the loop still uses the context and the handlers. It waits for the
// loop to end by itself, so the thread must already have been told to exit, as stopThread() does.
ThreadContextWrapper::~ThreadContextWrapper() {
  if (m_thread && !m_joined) {
    m_thread->join();
    m_joined = true;
  }
  m_context.reset();
  m_isThreadExit = true;
  m_handlers.clear();
  m_thread.reset();
  m_mutex.destroy();
}

// ---- ThreadKeyManager ----

ThreadKeyManager::ThreadKeyManager(uint32_t workers) : m_last(workers == 0 ? 0 : workers - 1) {
  m_graphs.max_load_factor(1.0f);
}

// Gives a new graph the next index in turn and a known graph the index it already has, counting
// one more inference on it. With three workers m_last is 2, so new graphs get 0, 1, 2 and then 0
// again.
ThreadIndex ThreadKeyManager::acquireThreadIndex(uint64_t graph) {
  DspLock lock(m_mutex);
  auto it = m_graphs.find(graph);
  if (it == m_graphs.end()) {
    const uint32_t index = m_next <= m_last ? m_next : m_first;
    m_next = index + 1;
    it = m_graphs.emplace(graph, std::make_pair(index, 0u)).first;
  }
  if (it->second.second == m_limit) {
    OrmandLog::log(1,
                   " <E> Hit limit on number of inferences in ThreadKeyManager for graphId: %lu and thread index: "
                   "%u\n",
                   ul(graph), it->second.first);
    return {kThreadLimit, 0, false};
  }
  ++it->second.second;
  return {kThreadOk, it->second.first, true};
}

void ThreadKeyManager::releaseThreadIndex(uint64_t graph) {
  DspLock lock(m_mutex);
  auto it = m_graphs.find(graph);
  if (it == m_graphs.end()) {
    OrmandLog::log(1, " <E> Could not find graphId: %lu in ThreadKeyManager\n", ul(graph));
    return;
  }
  // The last release forgets the graph, so its next request may land on a different worker.
  if (it->second.second <= 1)
    m_graphs.erase(it);
  else
    --it->second.second;
}

std::optional<std::pair<uint32_t, uint32_t>> ThreadKeyManager::findThreadIndex(uint64_t graph) {
  DspLock lock(m_mutex);
  auto it = m_graphs.find(graph);
  if (it == m_graphs.end()) return std::nullopt;
  return it->second;
}

void ThreadKeyManager::setLimit(uint32_t limit) {
  DspLock lock(m_mutex);
  m_limit = limit;
}

// ---- ThreadPoolManager ----

ThreadPoolManager::ThreadPoolManager() { m_pools.max_load_factor(1.0f); }

ThreadPoolManager::~ThreadPoolManager() { cleanupThreadPools(); }

// Creates the workers of one priority, named prefix_0 to prefix_2. A priority that already has a
// pool returns success and keeps its existing workers and handler.
uint64_t ThreadPoolManager::setupThreadPool(const std::string& prefix, int32_t priority, SignalHandler handler) {
  DspLock lock(m_mutex);
  if (!handler) {
    OrmandLog::log(1, " <E> Invalid thread function pointer passed\n");
    return kThreadInvalid;
  }
  {
    DspLock pools(m_poolsMutex);
    if (m_pools.count(priority)) {
      OrmandLog::log(4, " <V> Threads already created for priority %d\n", int(priority));
      return kThreadOk;
    }
    OrmandLog::log(4, " <V> Adding entry for priority %d\n", int(priority));
    m_pools[priority].keys = std::make_shared<ThreadKeyManager>(kWorkersPerPool);
  }
  for (uint32_t k = 0; k < kWorkersPerPool; ++k) {
    ThreadConfig config;
    config.registerSignalHandler(THREAD_MESSAGE_SIGNAL_DO_WORK, handler)
        .registerSignalHandler(THREAD_MESSAGE_SIGNAL_SSR, nullptr)
        .registerSignalHandler(THREAD_MESSAGE_SIGNAL_CONTEXT_FREE, nullptr)
        .registerSignalHandler(THREAD_MESSAGE_SIGNAL_DEVICE_FREE, nullptr)
        .registerSignalHandler(THREAD_MESSAGE_SIGNAL_EXIT_THREAD, nullptr);
    // Unbounded, so an offload that holds the manager mutex never waits for room in a worker's
    // queue.
    config.createThreadContext(false);
    config.setThreadName(prefix + "_" + std::to_string(k));
    auto [status, wrapper] = createThreadContextWrapper(config);
    if (status != 0) {
      OrmandLog::log(1, " <E> Setting up threads for offloading execution on skel failed, err %lu\n", ul(status));
      // One failed worker takes down the pools of every priority, not just this one. The call
      // takes m_poolsMutex itself, which is why that lock is acquired only further down.
      stopAllThreadPools();
      return status;
    }
    DspLock pools(m_poolsMutex);
    m_pools[priority].workers[k] = std::move(wrapper);
    m_doWork = handler;
  }
  return kThreadOk;
}

void ThreadPoolManager::stopAllThreadPools() {
  std::unordered_map<int32_t, ThreadPool> pools;
  {
    DspLock lock(m_poolsMutex);
    // Swapping the pools out lets the joins below run without m_poolsMutex held.
    pools.swap(m_pools);
  }
  for (auto& [priority, pool] : pools) {
    for (auto& w : pool.workers) {
      if (!w) continue;
      // The exit message goes to the back of the queue, so requests queued earlier still run
      // before the join returns.
      w->stopThread();
      w.reset();
    }
  }
  DspLock lock(m_inflightMutex);
  // Cleared only after all the joins, because queued messages point at packet copies inside these
  // records.
  m_inflight.clear();
}

void ThreadPoolManager::cleanupThreadPools() {
  DspLock lock(m_mutex);
  stopAllThreadPools();
}

// Holds the manager mutex to the end, so the raw worker pointers collected below cannot be freed
// by a teardown before the message is sent.
uint64_t ThreadPoolManager::offloadAsyncRequest(const AsyncRequestPacket& packet, const zelto::DspTimestamp& received) {
  DspLock lock(m_mutex);
  ThreadContextWrapper* workers[kWorkersPerPool] = {};
  std::shared_ptr<ThreadKeyManager> keys;
  {
    DspLock pools(m_poolsMutex);
    auto it = m_pools.find(packet.priority);
    if (it == m_pools.end()) {
      OrmandLog::log(1, " <E> Unable to find thread pool context for priority %d\n", int(packet.priority));
      return kThreadResource;
    }
    for (uint32_t k = 0; k < kWorkersPerPool; ++k) workers[k] = it->second.workers[k].get();
    keys = it->second.keys;
  }
  const std::pair<uint64_t, uint64_t> uid{packet.graphRegistryId, packet.inferenceId};
  ThreadMessage message;
  {
    DspLock inflight(m_inflightMutex);
    // A queued message points at the record's packet copy: a second request
    // of the same UID must not overwrite it.
    auto [it, fresh] = m_inflight.try_emplace(uid);
    if (!fresh) {
      OrmandLog::log(1, " <E> Inference uid {%lu, %lu} is already in flight\n", ul(uid.first), ul(uid.second));
      return kThreadResource;
    }
    // Copies 62 of the packet's 64 bytes: flags is at offset 61, and only the two unused trailing
    // bytes are left out.
    std::memcpy(it->second.packet, &packet, sizeof it->second.packet);
    it->second.received = received;
    // The record shares ownership of the key manager, so a worker can still release its index
    // after teardown has swapped the pool out.
    it->second.keys = keys;
    // The map is node-based, so this address stays valid while other records come and go, until
    // finishInflight erases this one.
    message.request = it->second.packet;
  }
  message.signal = THREAD_MESSAGE_SIGNAL_DO_WORK;
  message.graphRegistryId = uid.first;
  message.inferenceId = uid.second;
  const ThreadIndex t = keys->acquireThreadIndex(uid.first);
  if (!t.ok || t.status != 0) {
    OrmandLog::log(1, " <E> Failed to add inference with uid {%lu, %lu}\n", ul(uid.first), ul(uid.second));
    return kThreadResource;
  }
  if (t.index > 2) {
    OrmandLog::log(1, " <E> Invalid idx %d received for thread access\n", int(t.index));
    return kThreadResource;
  }
  if (!workers[t.index]) {
    OrmandLog::log(1, " <E> Unable to find ThreadContextWrapper for idx %d\n", int(t.index));
    return kThreadResource;
  }
  OrmandLog::log(4, " <V> Added uid {%lu, %lu} with priorty %d to thread index %d\n", ul(uid.first), ul(uid.second),
                 int(packet.priority), int(t.index));
  // The record is complete before this point because the worker may start at once and look it up
  // by UID.
  return workers[t.index]->sendMessage(message);
}

// Releases the graph's index and erases the record, which also frees the packet copy and lets the
// same UID be offloaded again. An unknown UID is ignored.
void ThreadPoolManager::finishInflight(uint64_t graphRegistryId, uint64_t inferenceId) {
  DspLock lock(m_inflightMutex);
  auto it = m_inflight.find({graphRegistryId, inferenceId});
  if (it == m_inflight.end()) return;
  if (it->second.keys) it->second.keys->releaseThreadIndex(graphRegistryId);
  m_inflight.erase(it);
}

// Leaves the output untouched and returns false when the UID has no record.
bool ThreadPoolManager::inflightReceived(uint64_t graphRegistryId, uint64_t inferenceId, zelto::DspTimestamp& out) {
  DspLock lock(m_inflightMutex);
  auto it = m_inflight.find({graphRegistryId, inferenceId});
  if (it == m_inflight.end()) return false;
  out = it->second.received;
  return true;
}

size_t ThreadPoolManager::inflightCount() {
  DspLock lock(m_inflightMutex);
  return m_inflight.size();
}

// Runs on a worker thread. The stored bytes are copied into a real packet, as the record keeps
// them in a plain byte array with no alignment promise; the two bytes not stored stay zero.
void runOffloadedRequest(ThreadMessage* message) {
  if (!message || !message->request) return;
  AsyncRequestPacket packet{};
  std::memcpy(&packet, message->request, 62);
  zelto::DspTimestamp received;
  ThreadPoolManager& pools = asyncExecuteState().pools;
  pools.inflightReceived(message->graphRegistryId, message->inferenceId, received);
  executeAsyncRequest(packet, received);
  // Comes last: it frees the bytes that the message's request pointer refers to.
  pools.finishInflight(message->graphRegistryId, message->inferenceId);
}

}  // namespace zelto::pexil

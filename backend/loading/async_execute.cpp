// Asynchronous execution over DSP queues and the abort messages of tracked
// inferences.
#include "backend/loading/async_execute.h"

#include <cstddef>
#include <cstring>

#include "backend/loading/execute_request.h"
#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/transport/dsp_queue_io.h"
#include "backend/transport/message_dispatch.h"
#include "backend/transport/payload_codecs.h"
#include "engine/os/ormand_log.h"
#include "engine/os/sync_atomic.h"
#include "gpe_interface.h"
#include "ormand_nn.h"

namespace zelto::pexil {

namespace {

using ull = unsigned long long;
using ul = unsigned long;

constexpr uint32_t kUnreadable = 1003, kBadField = 1004, kFailed = 1100, kAborted = 6031, kSkipped = 6033,
                   kGraphNotLoaded = 6002, kNotFinished = 1100;
constexpr uint32_t kRequestBytes = 64;

void messageEntryFn(zelto::IDspqueueCbInfo* info, uint32_t) {
  onAsyncQueuePacket(static_cast<async::DspQueueCbParams*>(info));
}

PexilBinaryBuffer payloadOf(const void* message, uint32_t length) {
  if (!message || length < 8) return PexilBinaryBuffer(0, nullptr, 0);
  return PexilBinaryBuffer(length, const_cast<void*>(message), 8);
}

void* ptr(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

int32_t runExecute(const AsyncRequestPacket& p, const zelto::DspTimestamp& start) {
  ExecuteTimes times;
  return graphExecuteCall(p.input, p.inputLen, p.inout, p.inoutLen, p.output, p.outputLen, times, start, 0, 0,
                          nullptr, false, RequestBuffers::rawWords);
}

// The graph's execute environment and core graph, as the abort messages need them.
struct LoadedTarget {
  uint64_t env = 0;
  uint32_t coreGraph = 0;
};

bool findLoaded(uint64_t contextId, uint64_t graphId, LoadedTarget& t) {
  std::shared_ptr<LoadedGraph> g = getLoadedGraphTable().findFirst(contextId, graphId);
  if (!g) return false;
  t.env = g->envHandle;
  t.coreGraph = g->coreGraphHandle;
  return true;
}

// Queue handles are read by the callbacks without a lock while the setup and
// the terminate message write them; the valgrind build tells the race
// checkers what the release store and acquire load order.
dspqueue_t loadQueue(const ImportedDspQueue& q) {
  dspqueue_t h = __atomic_load_n(&q.queue, __ATOMIC_ACQUIRE);
  NN_HAPPENS_AFTER(&q.queue);
  return h;
}
void storeQueue(ImportedDspQueue& q, dspqueue_t handle) {
  NN_HAPPENS_BEFORE(&q.queue);
  __atomic_store_n(&q.queue, handle, __ATOMIC_RELEASE);
}

// Imports into a local record and publishes the handle whole.
uint32_t importQueue(uint64_t id, ImportedDspQueue& into, DspQueueCbContext* context) {
  ImportedDspQueue local;
  const uint32_t r = dspQueueImport(id, local, context);
  if (r == 0) {
    into.id = local.id;
    storeQueue(into, local.queue);
  }
  return r;
}

OrmandNNGraph* coreGraph(uint32_t h) { return reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(h)); }

// The record of a live graph; null when the graph is gone or going.
std::shared_ptr<AsyncInferenceState> inferenceState(uint64_t graphRegistryId) {
  return getAsyncGraphTimeoutMap().find(graphRegistryId);
}

}  // namespace

AsyncQueueEntry::AsyncQueueEntry() : context{nullptr, &message}, message{&params, &messageEntryFn} {}

AsyncExecuteState::AsyncExecuteState() {
  if (uint32_t r = setupDone.init()) OrmandLog::log(1, " <E> Failed to init the async setup's condvar: %d\n", int(r));
}

// The condition variable's RTOS object is released with the state.
AsyncExecuteState::~AsyncExecuteState() { setupDone.destroy(); }

AsyncExecuteState& asyncExecuteState() {
  static AsyncExecuteState state;
  return state;
}

// ---- setup and terminate ----

uint32_t closeAsyncQueues() {
  AsyncExecuteState& s = asyncExecuteState();
  uint32_t status = 0;
  std::vector<std::pair<int32_t, AsyncQueueEntry*>> entries;
  {
    DspLock lock(s.queuesMutex);
    for (auto& [priority, entry] : s.queues) entries.emplace_back(priority, &entry);
  }
  for (auto& [priority, entry] : entries) {
    dspqueue_t q = loadQueue(entry->queue);
    if (!q) continue;
    const uint32_t r = dspQueueClose(q);
    storeQueue(entry->queue, nullptr);
    if (r != 0) {
      OrmandLog::log(1, " <E> Dspqueue %d close failed: %d\n", int(priority), int(r));
      status = kFailed;
    }
  }
  const uint32_t r = dspQueueClose(loadQueue(s.response));
  storeQueue(s.response, nullptr);
  if (r != 0) {
    OrmandLog::log(1, " <E> Response dspqueue close failed: %d\n", int(r));
    status = kFailed;
  }
  return status;
}

namespace {

// Marks a setup as running until it ends, or until finish() before it closes
// queues: closing joins the queues' threads, which may be waiting for it.
class SettingUp {
 public:
  explicit SettingUp(AsyncExecuteState& s) : m_s(s) {
    DspLock lock(m_s.settingUpMutex);
    m_s.settingUp = true;
  }
  ~SettingUp() { finish(); }
  SettingUp(const SettingUp&) = delete;
  SettingUp& operator=(const SettingUp&) = delete;
  void finish() {
    DspLock lock(m_s.settingUpMutex);
    if (!m_s.settingUp) return;
    m_s.settingUp = false;
    m_s.setupDone.broadcast();
  }

 private:
  AsyncExecuteState& m_s;
};

void waitForSetup(AsyncExecuteState& s) {
  DspLock lock(s.settingUpMutex);
  s.setupDone.wait(s.settingUpMutex, [&] { return !s.settingUp; });
}

}  // namespace

uint32_t asyncExecuteSetup(zelto::BinaryBuffer& payload) {
  AsyncExecuteState& s = asyncExecuteState();
  DspLock setup(s.setupMutex);
  SettingUp running(s);
  uint32_t n = 0, m = 0;
  std::vector<uint64_t> ids;
  std::vector<int32_t> priorities;
  if (!payload.read(4, &n)) {
    OrmandLog::log(1, " <E> Failed to read DspQueue size\n");
    return kBadField;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t id = 0;
    if (!payload.read(8, &id)) {
      OrmandLog::log(1, " <E> Failed to read %u DspQueue Id\n", i);
      return kBadField;
    }
    ids.push_back(id);
  }
  if (!payload.read(4, &m)) {
    OrmandLog::log(1, " <E> Failed to read priority size\n");
    return kBadField;
  }
  for (uint32_t j = 0; j < m; ++j) {
    int32_t p = 0;
    if (!payload.read(4, &p)) {
      OrmandLog::log(1, " <E> Failed to read %u priority\n", j);
      return kBadField;
    }
    priorities.push_back(p);
  }
  uint64_t responseId = 0, features = 0;
  if (!payload.read(8, &responseId)) {
    OrmandLog::log(1, " <E> Failed to read response queue Id\n");
    return kBadField;
  }
  if (!payload.read(8, &features)) {
    OrmandLog::log(1, " <E> Failed to query num features\n");
    return kBadField;
  }
  for (uint64_t f = 0; f < features; ++f) {
    uint64_t id = 0;
    uint8_t value = 0;
    if (!payload.read(8, &id)) {
      OrmandLog::log(1, " <E> Failed to query feature name\n");
      return kBadField;
    }
    if (!payload.read(1, &value)) {
      OrmandLog::log(1, " <E> Failed to support for %lu\n", ul(id));
      return kBadField;
    }
    addAsyncFeature(s.features, static_cast<uint32_t>(id), value != 0);
  }
  if (n != m) {
    OrmandLog::log(1, " <E> Invalid arguments passed: %d, %d\n", int(n), int(m));
    return kBadField;
  }
  bool failed = false;
  for (uint32_t i = 0; i < n && !failed; ++i) {
    const int32_t p = priorities[i];
    AsyncQueueEntry* entry;
    {
      DspLock lock(s.queuesMutex);
      auto [it, fresh] = s.queues.try_emplace(p);
      if (!fresh) {
        OrmandLog::log(1, " <E> Dspqueue with priority %d already created\n", int(p));
        failed = true;
        break;
      }
      entry = &it->second;
      entry->params.priority = p;
    }
    if (uint32_t r = importQueue(ids[i], entry->queue, &entry->context)) {
      OrmandLog::log(1, " <E> Dspqueue %d import failed: %d\n", int(i), int(r));
      storeQueue(entry->queue, nullptr);
      failed = true;
    }
  }
  if (!failed) {
    if (responseId == 0) return 0;
    const uint32_t r = importQueue(responseId, s.response, nullptr);
    if (r == 0) return 0;
    OrmandLog::log(1, " <E> Response dspqueue import failed: %d\n", int(r));
    storeQueue(s.response, nullptr);
  }
  running.finish();
  if (uint32_t r = closeAsyncQueues()) OrmandLog::log(1, " <E> Failed to cleanup async execute setup: %d\n", int(r));
  return kBadField;
}

// ---- the queue callback ----

uint32_t onAsyncQueuePacket(async::DspQueueCbParams* params) {
  AsyncExecuteState& s = asyncExecuteState();
  AsyncQueueEntry* entry = nullptr;
  {
    DspLock lock(s.queuesMutex);
    auto it = s.queues.find(params->priority);
    if (it != s.queues.end()) entry = &it->second;
  }
  if (!entry) {
    OrmandLog::log(1, " <E> Dspqueue for priority %d not setup\n", int(params->priority));
    return kBadField;
  }
  // Packets written before the import call back before the setup has stored
  // this queue's handle and the response queue's: wait for the setup to end.
  waitForSetup(s);
  dspqueue_t queue = loadQueue(entry->queue);
  for (;;) {
    AsyncRequestPacket packet;
    // Cleared before every read: a short packet never runs on stale fields.
    std::memset(&packet, 0, sizeof packet);
    uint32_t flags = 0, length = kRequestBytes, maxBuffers = 0, received = 0;
    std::vector<dspqueue_buffer> buffers;
    uint32_t r = dspQueueReadNoBlock(queue, &flags, &maxBuffers, &received, buffers,
                                     reinterpret_cast<uint8_t*>(&packet), &length);
    zelto::DspTimestamp receipt;
    receipt.setNow();
    if (r == 1) return 0;
    if (r == 7) {
      // Larger than a request: taken out whole so that the queue moves on.
      uint32_t whole = 0;
      dspQueueTakeOversized(queue, reinterpret_cast<uint8_t*>(&packet), kRequestBytes, &whole);
      OrmandLog::log(1, " <E> Async request of %u bytes dropped, a request is %u bytes\n", whole, kRequestBytes);
      continue;
    }
    if (r != 0) {
      OrmandLog::log(1, " <E> dspQueueReadNoBlock failed %d\n", int(r));
      return kFailed;
    }
    if (length != kRequestBytes) {
      OrmandLog::log(1, " <E> Async request of %u bytes dropped, a request is %u bytes\n", length, kRequestBytes);
      continue;
    }
    switch (packet.type) {
      case 1:
        OrmandLog::log(4, " <V> Executing from callback thread\n");
        if (uint32_t st = executeAsyncRequest(packet, receipt))
          OrmandLog::log(1, " <E> Failed to execute async graph: %d\n", int(st));
        break;
      case 2:
        OrmandLog::log(4, " <V> Offloading execution to worker thread\n");
        if (uint64_t st = s.pools.offloadAsyncRequest(packet, receipt))
          OrmandLog::log(1, " <E> Failed to offload async graph execution: %d\n", int(st));
        break;
      case 3:
        OrmandLog::log(4, " <V> %d priority thread exit requested\n", int(params->priority));
        return 0;
      default:
        OrmandLog::log(1, " <E> Invalid message type received %d\n", int(packet.type));
        return kFailed;
    }
  }
}

uint32_t executeAsyncRequest(const AsyncRequestPacket& p, const zelto::DspTimestamp& received) {
  zelto::DspTimestamp start;
  start.setNow();
  const ull gid = p.graphRegistryId, iid = p.inferenceId;
  const bool suffix = p.uidSuffix != 0;
  int32_t status;
  if (!(p.flags & 1)) {
    status = runExecute(p, start);
  } else {
    if (p.input == 0) return kBadField;
    uint64_t at = 0;
    // The record is written below: its buffer stays mapped meanwhile.
    SharedMemoryPins used;
    if (!executeRecordOffset(p.input, p.inputLen, at, &used)) return kBadField;
    auto* record = static_cast<uint8_t*>(ptr(p.input)) + at;
    const uint64_t timeout = p.vtcmTimeout;
    std::memcpy(record + offsetof(ExecuteRecord, vtcmTimeout), &timeout, sizeof timeout);
    ExecuteRecord rec;
    std::memcpy(&rec, record, sizeof rec);
    Bundle* b = PexilSingletonProviderInternal::getInstance()->getBundle();
    if (!b) {
      OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
      return kFailed;
    }
    uint64_t handle = 0;
    bool found;
    {
      DspLock lock(PexilSingletonProviderInternal::getInstance()->graphIdTables.graphRegistryIdsMutex);
      auto it = b->graphRegistryIds->find({rec.contextId, rec.graphId, rec.multicoreContextId});
      found = it != b->graphRegistryIds->end();
      if (found) handle = it->second;
    }
    std::shared_ptr<AsyncInferenceState> state = found ? inferenceState(handle) : nullptr;
    if (!state) {
      OrmandLog::log(1, " <%c> Failed to acquire the async graph timeout map for ID #%llu\n", 'E',
                     ull(found ? handle : 0));
      status = kUnreadable;
    } else {
      bool skip = false;
      {
        DspLock lock(state->mutex);
        eraseInferenceRecord(state->finished, iid, suffix);
        state->currentInferenceId = iid;
        if (lookupInferenceRecord(state->abortRequests, iid, suffix)) {
          OrmandLog::log(4, " <V>  ASYNC INFERENCE UID[%llu:%llu]: EXECUTION TIMED OUT\n", gid, iid);
          eraseInferenceRecord(state->abortRequests, iid, suffix);
          state->currentInferenceId = 0;
          skip = true;
        }
      }
      if (skip) {
        status = kSkipped;
      } else {
        OrmandLog::log(4, " <V> Async Inference UID[%llu:%llu]: Execution started\n", gid, iid);
        status = runExecute(p, start);
        {
          DspLock lock(state->mutex);
          state->currentInferenceId = 0;
          state->recordFinished(iid, suffix, status == int32_t(kAborted));
        }
        if (status == int32_t(kAborted))
          OrmandLog::log(4, " <V> Async Inference UID[%llu:%llu]: Execution aborted\n", gid, iid);
        else if (status == 0)
          OrmandLog::log(4, " <V> Async Inference UID[%llu:%llu]: Execution completed successfully\n", gid, iid);
        else
          OrmandLog::log(4, " <V> Async Inference UID[%llu:%llu]: Execution failed\n", gid, iid);
      }
    }
  }
  AsyncResponsePacket response;
  response.graphRegistryId = p.graphRegistryId;
  response.inferenceId = p.inferenceId;
  response.status = int64_t(status);
  zelto::DspTimestamp now;
  now.setNow();
  response.elapsedUs = now.since(received);
  uint32_t flags = 0;
  if (uint32_t r = dspQueueWrite(loadQueue(asyncExecuteState().response), &flags, {},
                                 reinterpret_cast<const uint8_t*>(&response), sizeof response))
    OrmandLog::log(1, " <E> Dspqueue reponse failed: %d\n", int(r));
  return uint32_t(status);
}

// ---- abort bookkeeping ----

bool lookupInferenceRecord(const std::unordered_map<uint64_t, InferenceRecord>& table, uint64_t inferenceId,
                           bool suffix) {
  auto it = table.find(inferenceId);
  return it != table.end() && it->second.uidSuffix == suffix && it->second.flag;
}

void eraseInferenceRecord(std::unordered_map<uint64_t, InferenceRecord>& table, uint64_t inferenceId, bool suffix) {
  auto it = table.find(inferenceId);
  if (it != table.end() && it->second.uidSuffix == suffix) table.erase(it);
}

bool readUidSuffixes(zelto::BinaryBuffer& buffer, std::vector<bool>& bits) {
  size_t count = 0;
  if (!buffer.readSize(&count)) return false;
  for (size_t i = 0; i < count; ++i) {
    uint8_t v = 0;
    if (!buffer.read(1, &v)) return false;
    bits.push_back((v & 1) != 0);
  }
  return true;
}

namespace {

// The current inference is compared by id alone: while none runs the record
// holds 0, so an abort of id 0 then reaches the graph.
bool isCurrent(const AsyncInferenceState& s, uint64_t inferenceId) { return s.currentInferenceId == inferenceId; }

// One abort under the state's mutex: the running inference is stopped, a
// finished one left alone, any other recorded for when it starts. Message 38
// aborts through the GPE wrapper as 37 does: the core's own call knows no
// GPE program handle, so the abort would miss such a graph.
void abortOneLocked(AsyncInferenceState& s, const LoadedTarget& t, ull gid, ull iid, bool suffix) {
  if (isCurrent(s, iid)) {
    OrmandLog::log(4, " <%c> Async Inference UID[%llu:%llu]: Aborting current inference\n", 'V', gid, iid);
    gpe_trigger_graph_abort(t.env, coreGraph(t.coreGraph));
  } else if (lookupInferenceRecord(s.finished, iid, suffix)) {
    OrmandLog::log(4, " <%c> Async Inference UID[%llu:%llu]: Inference already finished or aborted\n", 'V', gid, iid);
  } else {
    OrmandLog::log(4, " <%c> Async Inference UID[%llu:%llu]: Updating abort request table\n", 'V', gid, iid);
    s.abortRequests.try_emplace(iid, InferenceRecord{suffix, true});
  }
}

}  // namespace

uint32_t abortAsyncInference(const void* message, uint32_t length) {
  PexilBinaryBuffer in = payloadOf(message, length);
  AbortPayload a;
  if (!readAbortPayload(in, a)) {
    OrmandLog::log(1, " <%c> Failed to read out the graph from the binary.\n", 'E');
    return kUnreadable;
  }
  const ull gid = a.graphRegistryId, iid = a.inferenceId;
  const bool suffix = (a.uidSuffix & 1) != 0;
  OrmandLog::log(4, " <%c> Async Inference UID[%llu:%llu]: Abort requested\n", 'V', gid, iid);
  LoadedTarget t;
  if (!findLoaded(a.contextId, a.graphId, t)) {
    OrmandLog::log(1, " <%c> Unable to find graph %llu for execution\n", 'E', ull(a.graphId));
    return kGraphNotLoaded;
  }
  std::shared_ptr<AsyncInferenceState> s = inferenceState(gid);
  if (!s) {
    OrmandLog::log(1, " <%c> Failed to acquire the async graph timeout map for ID #%llu\n", 'E', gid);
    return kUnreadable;
  }
  DspLock lock(s->mutex);
  abortOneLocked(*s, t, gid, iid, suffix);
  return 0;
}

uint32_t abortAsyncInferencesForSsr(const void* message, uint32_t length) {
  PexilBinaryBuffer in = payloadOf(message, length);
  AbortPayload a;
  if (!readAbortPayload(in, a)) {
    OrmandLog::log(1, " <%c> Failed to read graph info from binary for SSR abort.\n", 'E');
    return kUnreadable;
  }
  std::vector<uint64_t> ids;
  if (!readU64List(in, ids)) {
    OrmandLog::log(1, " <%c> Failed to read active inference IDs from binary for SSR abort.\n", 'E');
    return kUnreadable;
  }
  std::vector<bool> suffixes;
  if (!readUidSuffixes(in, suffixes)) {
    OrmandLog::log(1, " <%c> Failed to read signalUidSuffixes from binary for SSR abort.\n", 'E');
    return kUnreadable;
  }
  const ull gid = a.graphRegistryId;
  OrmandLog::log(4, " <%c> SSR Abort: graph registry ID %llu, %zu active inference IDs received\n", 'V', gid,
                 ids.size());
  LoadedTarget t;
  if (!findLoaded(a.contextId, a.graphId, t)) {
    OrmandLog::log(1, " <%c> Unable to find graph %llu for SSR abort execution\n", 'E', ull(a.graphId));
    return kGraphNotLoaded;
  }
  std::shared_ptr<AsyncInferenceState> s = inferenceState(gid);
  if (!s) {
    OrmandLog::log(1, " <%c> Failed to acquire async graph timeout map for ID #%llu\n", 'E', gid);
    return kUnreadable;
  }
  DspLock lock(s->mutex);
  for (size_t i = 0; i < ids.size(); ++i) {
    const ull id = ids[i];
    const bool suffix = i < suffixes.size() ? bool(suffixes[i]) : false;
    OrmandLog::log(4, " <%c> signalUidSuffix for activeId %llu is %s\n", 'V', id, suffix ? "true" : "false");
    abortOneLocked(*s, t, gid, id, suffix);
  }
  return 0;
}

uint32_t checkAsyncAbortStatus(const void* message, uint32_t length) {
  PexilBinaryBuffer in = payloadOf(message, length);
  AbortPayload a;
  if (!readAbortPayload(in, a)) {
    OrmandLog::log(1, " <%c> Failed to read out the graph from the binary.\n", 'E');
    return kUnreadable;
  }
  const ull gid = a.graphRegistryId, iid = a.inferenceId;
  OrmandLog::log(4, " <%c> Checking Async Inference UID[%llu:%llu]: Abortion status\n", 'V', gid, iid);
  std::shared_ptr<AsyncInferenceState> s = inferenceState(gid);
  if (!s) {
    OrmandLog::log(1, " <%c> Failed to acquire the async graph timeout map for ID #%llu\n", 'E', gid);
    return kUnreadable;
  }
  DspLock lock(s->mutex);
  const bool suffix = (a.uidSuffix & 1) != 0;
  // Any finish record answers 6031, whatever the run's own status: to the
  // host it means the inference no longer runs.
  if (lookupInferenceRecord(s->finished, iid, suffix)) {
    OrmandLog::log(4, " <%c> Async Inference UID[%llu:%llu]: Inference already aborted\n", 'V', gid, iid);
    return kAborted;
  }
  OrmandLog::log(4, " <%c> Async Inference UID[%llu:%llu]: Not found in finish table\n", 'V', gid, iid);
  return kNotFinished;
}

// ---- rows ----

namespace {

uint64_t setupRow(FlatCall& c) { return asyncExecuteSetup(*c.input); }
uint64_t terminateRow(FlatCall&) {
  DspLock lock(asyncExecuteState().setupMutex);
  return closeAsyncQueues();
}
uint64_t abortRow(FlatCall& c) {
  const uint32_t r = abortAsyncInference(c.message, c.messageLen);
  if (r != 0) OrmandLog::log(1, " <%c> Failed to Abort Async graph\n", 'E');
  return r;
}
uint64_t ssrAbortRow(FlatCall& c) {
  const uint32_t r = abortAsyncInferencesForSsr(c.message, c.messageLen);
  if (r != 0) OrmandLog::log(1, " <%c> Failed to Abort Async graph (SSR)\n", 'E');
  return r;
}
uint64_t abortStatusRow(FlatCall& c) { return checkAsyncAbortStatus(c.message, c.messageLen); }

const bool g_rowsInstalled = [] {
  installAsyncRows();
  return true;
}();

}  // namespace

void installAsyncRows() {
  setFlatHandler(34, &setupRow);
  setFlatHandler(35, &terminateRow);
  setFlatHandler(37, &abortRow);
  setFlatHandler(38, &ssrAbortRow);
  setFlatHandler(50, &abortStatusRow);
}

}  // namespace zelto::pexil

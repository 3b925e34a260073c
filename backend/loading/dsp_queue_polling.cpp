// The polling thread of a priority watches a control block the host shares
// and runs what is posted there; the DSP queue of a priority answers request
// packets and keeps spinning on its queue for the idle time the last execute
// packet named, so that back-to-back executions need no new wake-up.
#include "backend/loading/dsp_queue_polling.h"

#include "backend/loading/graph_patch.h"

#include <cstring>

#include "backend/loading/context_from_bin.h"
#include "backend/objects/backend_support.h"
#include "backend/objects/dsp_lock.h"
#include "backend/profiling/profile_flat_data.h"
#include "backend/transport/binary_buffer.h"
#include "backend/transport/dsp_queue_io.h"
#include "backend/transport/dsp_queue_polling.h"
#include "backend/transport/shared_memory.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

using ull = unsigned long long;

constexpr uint64_t kFailed = 1100;
constexpr uint32_t kPacketRoom = sizeof(PollingPacket);

void* ptr(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

uint64_t nowUs() {
  zelto::DspTimestamp t;
  t.setNow();
  return t.microseconds();
}

using DspQueuePollingTable = std::map<int32_t, std::shared_ptr<DspQueuePollingCtx>>;

struct QueueTable {
  zelto::DspMutex mutex;
  DspQueuePollingTable entries;
};
QueueTable& dspQueuePollingTable() {
  static QueueTable table;
  return table;
}

struct AuxQueue {
  zelto::DspMutex mutex;
  dspqueue_t handle = nullptr;
};
AuxQueue& auxQueue() {
  static AuxQueue aux;
  return aux;
}

// Reads one packet of at most 40 bytes; a shorter one leaves the rest zero, a
// longer one is taken out of the queue and reported as the platform's error.
int readPacket(dspqueue_t queue, PollingPacket& packet) {
  packet = PollingPacket{};
  uint32_t flags = 0, buffers = 0, length = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(&packet);
  int err = dspqueue_read_noblock(queue, &flags, 0, &buffers, nullptr, kPacketRoom, &length, bytes);
  if (err == static_cast<int>(DSPQUEUE_ERR_TOO_BIG)) {
    PollingPacket dropped{};
    dspQueueTakeOversized(queue, reinterpret_cast<uint8_t*>(&dropped), kPacketRoom, &length);
  }
  return err;
}

// Whether the packet's first and second buffers, where given, lie with
// their lengths in buffers mapped here. The load and patch packets carry raw
// address words as the execute packets do: one in no mapping is refused,
// never read as given. Their mappings stay until `used` is released: the
// packet's handling reads them.
bool givenBuffersMapped(const PollingPacket& p, SharedMemoryPins& used) {
  const SharedMemoryRooms rooms;
  uint64_t room = 0;
  const uint32_t buffers[2][2] = {{p.first, p.firstLen}, {p.second, p.secondLen}};
  for (const auto& b : buffers)
    if (b[0] != 0 && (!rooms.at(b[0], room, &used) || b[1] > room)) return false;
  return true;
}

void logUnmapped(const char* who, const PollingPacket& p) {
  OrmandLog::log(1, " <E> %s: buffers 0x%x (%u bytes) and 0x%x (%u bytes) do not lie in buffers mapped here\n", who,
                 p.first, p.firstLen, p.second, p.secondLen);
}

int writeReply(dspqueue_t queue, uint32_t code, uint32_t cookie) {
  const PollingReply reply{code, cookie};
  return dspqueue_write(queue, 0, 0, nullptr, sizeof reply, reinterpret_cast<const uint8_t*>(&reply),
                        DSPQUEUE_TIMEOUT_NONE);
}

}  // namespace

// ---- The polling thread ----------------------------------------------------

SkelPollingContext::SkelPollingContext() {
  if (mutex.isValid() != 0) OrmandLog::log(1, " <E> polling context mutex is not valid\n");
}

SkelPollingContext::~SkelPollingContext() {
  // A context dropped without the dispatcher's stop still ends its thread.
  if (thread) stop();
  startSignal.destroy();
  ackSignal.destroy();
}

uint32_t SkelPollingContext::readField(uint32_t offset) {
  uint8_t* block = static_cast<uint8_t*>(ptr(controlBlock));
  cleanDataCacheRange(block, control_block::kSize);
  return __atomic_load_n(reinterpret_cast<uint32_t*>(block + offset), __ATOMIC_ACQUIRE);
}

void SkelPollingContext::writeField(uint32_t offset, uint32_t value) {
  uint8_t* block = static_cast<uint8_t*>(ptr(controlBlock));
  __atomic_store_n(reinterpret_cast<uint32_t*>(block + offset), value, __ATOMIC_RELEASE);
  cleanDataCacheRange(block, control_block::kSize);
}

void SkelPollingContext::writeField64(uint32_t offset, uint64_t value) {
  uint8_t* block = static_cast<uint8_t*>(ptr(controlBlock));
  __atomic_store_n(reinterpret_cast<uint64_t*>(block + offset), value, __ATOMIC_RELEASE);
  cleanDataCacheRange(block, control_block::kSize);
}

uint32_t SkelPollingContext::readState() {
  if (m_stopping.load(std::memory_order_acquire)) return kExit;
  return readField(control_block::kState);
}

int32_t SkelPollingContext::start(int32_t descriptor, uint64_t completionQueueId, int32_t prio) {
  DspLock lock(mutex);
  if (started.load()) {
    OrmandLog::log(2, " <W> Duplicate init of device skel polling context\n");
    return 0;
  }
  priority = prio;
  uint64_t slot = 0;
  if (sharedMemoryMod(6, descriptor, control_block::kSize, 0, {&slot}, false) != 0 ||
      static_cast<uint32_t>(slot) == 0) {
    OrmandLog::log(1, " <E> Sedu mem mapping of shared memory failed \n\n");
    return -1;
  }
  const uint32_t imported = dspQueueImport(completionQueueId, completionQueue, nullptr);
  if (imported != 0) {
    OrmandLog::log(1, " <E> Queue import failed with 0x%08x\n", imported);
    if (sharedMemoryMod(5, descriptor, control_block::kSize, 0, {&slot}, false) != 0)
      OrmandLog::log(1, " <E> Dma Handle deregister failed\n");
    return static_cast<int32_t>(imported);
  }
  controlBlock = static_cast<uint32_t>(slot);
  fd = descriptor;
  bool ok = true;
  if (startSignal.init() != 0 || ackSignal.init() != 0) {
    OrmandLog::log(1, " <E> Unable to initialize signals\n");
    ok = false;
  }
  if (ok) {
    thread = std::make_unique<zelto::DspThread>(
        [](void* self) { pollAndExecute(static_cast<SkelPollingContext*>(self)); }, this, "pexil_skel_poll");
    if (thread->start() != 0) {
      thread.reset();
      ok = false;
    }
  }
  if (ok) {
    started.store(1);
    return 0;
  }
  if (completionQueue.queue) {
    if (uint32_t r = dspQueueClose(completionQueue.queue); r != 0)
      OrmandLog::log(1, " <E> Unable to close the dsp queue err %d\n", int(r));
    completionQueue = ImportedDspQueue{};
  }
  if (sharedMemoryMod(5, descriptor, control_block::kSize, 0, {&slot}, false) != 0)
    OrmandLog::log(1, " <E> Dma Handle deregister failed\n");
  controlBlock = 0;
  fd = 0;
  return -1;
}

void SkelPollingContext::wake() {
  DspLock lock(m_wakeMutex);
  if (!started.load() || m_stopping.load()) return;
  startSignal.set();
  ackSignal.wait();
}

void SkelPollingContext::stop() {
  std::unique_ptr<zelto::DspThread> ending;
  {
    DspLock lock(mutex);
    if (!started.load() || !thread) return;
    m_stopping.store(true, std::memory_order_release);
    writeField(control_block::kState, kExit);
    startSignal.set();
    ackSignal.set();
    ending = std::move(thread);
  }
  // Joined without the mutex: an execution that is waiting for it finishes,
  // then the thread sees the exit state.
  ending->join();
  DspLock lock(mutex);
  if (completionQueue.queue) {
    if (uint32_t r = dspQueueClose(completionQueue.queue); r != 0)
      OrmandLog::log(1, " <E> Unable to close the dsp queue err %d\n", int(r));
  }
  completionQueue = ImportedDspQueue{};
  // The control block's registration goes with the thread that used it: kept,
  // every start and stop would leave the platform's reference and a held
  // range behind, which a later mapping at the same address would meet.
  if (controlBlock != 0) {
    uint64_t slot = controlBlock;
    if (sharedMemoryMod(5, fd, control_block::kSize, 0, {&slot}, false) != 0)
      OrmandLog::log(1, " <E> Dma Handle deregister failed\n");
  }
  controlBlock = 0;
  fd = 0;
}

void SkelPollingContext::executeOnce() {
  DspLock lock(mutex);
  zelto::DspTimestamp pickup;
  pickup.setNow();
  using namespace control_block;
  const uint32_t in = readField(kInput), inLen = readField(kInputLen), io = readField(kInout),
                 ioLen = readField(kInoutLen), out = readField(kOutput), outLen = readField(kOutputLen);
  ExecuteTimes times;
  std::shared_ptr<LoadedGraph> graph;
  int32_t status = graphExecuteCall(in, inLen, io, ioLen, out, outLen, times, pickup, 0, 0, &graph, true,
                                    RequestBuffers::rawWords);
  if (graph) {
    graphChangeStep(status, *graph, &road, ExecuteRoad::polling);
    if (checkOrReleaseGraph(status, *graph, ExecuteRoad::polling) != 0) status = -1;
  }
  zelto::DspTimestamp done;
  done.setNow();
  writeField(kStatus, static_cast<uint32_t>(status));
  writeField64(kElapsed, done.since(pickup));
  writeField64(kExecutionTime, times.excludingWait);
  writeField(kState, kDone);
  const uint32_t one = 1;
  uint32_t flags = 0;
  dspQueueWrite(completionQueue.queue, &flags, {}, reinterpret_cast<const uint8_t*>(&one), sizeof one);
}

void pollAndExecute(SkelPollingContext* context) {
  if (!context) {
    OrmandLog::log(1, " <E> Error getting polling context\n");
    return;
  }
  if (context->readState() != kExit) {
    for (;;) {
      const uint32_t s = context->readState();
      if (s == kExecute) {
        context->executeOnce();
      } else if (s == kIdle) {
        context->writeField(control_block::kState, kWaiting);
        context->startSignal.wait();
        if (context->readState() != kExit) {
          context->writeField(control_block::kState, kDone);
          context->ackSignal.set();
        }
      }
      while (context->readState() == kDone) zelto::DspThreadBase::sleepMicroseconds(10);
      if (s == kExit) break;
    }
  }
  // The signals belong to the context, which outlives its joined thread.
  zelto::DspThreadBase::exitCurrent();
}

// ---- The DSP queue of a priority ------------------------------------------

DspQueuePollingCtx::DspQueuePollingCtx() = default;

DspQueuePollingCtx::~DspQueuePollingCtx() {
  if (queue) close();
}

uint64_t DspQueuePollingCtx::import(uint64_t id, int32_t prio) {
  DspLock lock(mutex);
  priority = prio;
  stop.store(0);
  dspqueue_t handle = nullptr;
  const int rc = dspqueue_import(id, &onPollingQueuePacket, nullptr, this, &handle);
  if (rc != 0) {
    OrmandLog::log(1, " <E> Failed to import DspQueue on DSP, %d\n", rc);
    return kFailed;
  }
  queue = handle;
  queueId = id;
  return 0;
}

uint64_t DspQueuePollingCtx::close() {
  DspLock lock(mutex);
  stop.store(1);
  uint64_t result = 0;
  if (queue) {
    if (int rc = dspqueue_close(queue); rc != 0) {
      OrmandLog::log(1, " <E> Failed to close DspQueue on DSP, %d\n", rc);
      result = kFailed;
    }
    queue = nullptr;
  }
  return result;
}

uint64_t dspqueueCbExecute(dspqueue_t queue, DspQueuePollingCtx* context, const PollingPacket& packet) {
  zelto::DspTimestamp pickup;
  pickup.setNow();
  context->idleTime.store(packet.idleTime, std::memory_order_relaxed);
  context->lastError.store(0, std::memory_order_relaxed);
  if (context->pendingRelease.load(std::memory_order_relaxed) != 0) {
    OrmandLog::log(1, " <E> Resource release failed for previous inference\n");
    context->pendingRelease.store(0, std::memory_order_relaxed);
    return writeReply(queue, 1100, packet.cookie) != 0 ? kFailed : 0;
  }
  ExecuteTimes times;
  std::shared_ptr<LoadedGraph> graph;
  const int32_t status = graphExecuteCall(packet.first, packet.firstLen, packet.second, packet.secondLen,
                                          packet.output, packet.outputLen, times, pickup, 0, 0, &graph, true,
                                          RequestBuffers::rawWords);
  uint32_t code = 0;
  if (status != 0) {
    OrmandLog::log(1, " <E> Graph execution failed, err: %d\n", status);
    code = status == 6031 ? 6031 : 1100;
  }
  if (graph) graphChangeStep(status, *graph, &context->road, ExecuteRoad::queuePacket);
  uint64_t result = 0;
  if (int rc = writeReply(queue, code, packet.cookie); rc != 0) {
    OrmandLog::log(1, " <E> DspQueue write failed, err: %d\n", rc);
    result = kFailed;
  }
  if (!graph) {
    // Nothing was found, so nothing is left to release: the next packet runs.
    OrmandLog::log(1, " <E> ormNNGraph is nullptr before releasing OrmNN resources\n");
    return kFailed;
  }
  if (checkOrReleaseGraph(status, *graph, ExecuteRoad::queuePacket) != 0) {
    context->pendingRelease.store(kFailed, std::memory_order_relaxed);
    return kFailed;
  }
  return result;
}

uint64_t dspqueueCbDeserializeContext(dspqueue_t queue, const PollingPacket& packet) {
  zelto::DspTimestamp start;
  start.setNow();
  LoadProfileData profile;
  makeProfileDataHolder(profile.holder);
  bool profiling = false;
  uint64_t result;
  SharedMemoryPins used;
  if (packet.first == 0 || packet.firstLen < 8) {
    // No flat-message header to step over.
    result = 1004;
  } else if (!givenBuffersMapped(packet, used)) {
    logUnmapped("dspqueueCbDeserializeContext", packet);
    result = 1004;
  } else {
    PexilBinaryBuffer reader(packet.firstLen, ptr(packet.first), 8);
    result = contextFromBin(reader, ptr(packet.second), packet.secondLen, &profiling, &profile);
  }
  zelto::DspTimestamp end;
  end.setNow();
  const uint64_t elapsed = end.since(start);
  OrmandLog::log(5, " <%c> %s time: %llu (ms)\n\n", 'D', getProfileEventName(1003), ull(elapsed / 1000));
  uint64_t ret = 0;
  if (result == 0 && profiling &&
      zeltoProfileSetEventValue(&profile, kLoadProfile, 1003, elapsed, 1, nullptr, ~0ull, -1, -1) != 0)
    result = 5009;
  if (result != 0) {
    OrmandLog::log(1, " <E> dspqueueCbDeserializeContext: contextFromBin failed with err %d\n", int(result));
    ret = kFailed;
  }
  // Handled (the profile record written): a host that unmaps once it has the
  // reply finds them free.
  used.release();
  if (int rc = writeReply(queue, static_cast<uint32_t>(result), packet.cookie); rc != 0) {
    OrmandLog::log(1, " <E> dspqueueCbDeserializeContext: dspqueue_write failed with err %d\n", rc);
    ret = kFailed;
  }
  destroyProfileDataHolder(profile.holder);
  return ret;
}

uint64_t dspqueueCbApplyPatch(dspqueue_t queue, const PollingPacket& packet) {
  uint64_t result = 1004;
  SharedMemoryPins used;
  if (givenBuffersMapped(packet, used))
    result = applyBinaryPatch(reinterpret_cast<const void*>(static_cast<uintptr_t>(packet.first)), packet.firstLen,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(packet.second)), packet.secondLen);
  else
    logUnmapped("dspqueueCbApplyPatch", packet);
  used.release();  // before the reply, as above
  uint64_t ret = 0;
  if (result != 0) {
    OrmandLog::log(1, " <E> dspqueueCbApplyPatch: graphApplyPatch failed with err %d\n", int(result));
    ret = kFailed;
  }
  if (int rc = writeReply(queue, static_cast<uint32_t>(result), packet.cookie); rc != 0) {
    OrmandLog::log(1, " <E> dspqueueCbApplyPatch: dspqueue_write failed with err %d\n", rc);
    ret = kFailed;
  }
  return ret;
}

uint64_t dispatchPollingQueuePacket(dspqueue_t queue, DspQueuePollingCtx* context, const PollingPacket& packet,
                                    uint64_t lastActivity) {
  switch (packet.type) {
    case 1:
    case 2: {
      const uint64_t r = dspqueueCbExecute(queue, context, packet);
      if (r == 0) return packet.type == 1 ? nowUs() : lastActivity;
      OrmandLog::log(1, " <E> dspqueueCbExecute failed with status %d\n", int(r));
      context->lastError.store(r, std::memory_order_relaxed);
      break;
    }
    case 3:
      context->idleTime.store(0, std::memory_order_relaxed);
      break;
    case 4:
      if (int rc = writeReply(queue, 0, packet.cookie); rc != 0) {
        OrmandLog::log(1, " <E> DspQueue write failed in handshake, err: %d\n", rc);
        context->lastError.store(kFailed, std::memory_order_relaxed);
      }
      break;
    case 5:
      if (uint64_t r = dspqueueCbDeserializeContext(queue, packet); r != 0) {
        OrmandLog::log(1, " <E> dspqueueCbDeserializeContext failed with status %d\n", int(r));
        context->lastError.store(r, std::memory_order_relaxed);
      }
      break;
    case 6:
      if (uint64_t r = dspqueueCbApplyPatch(queue, packet); r != 0) {
        OrmandLog::log(1, " <E> dspqueueCbApplyPatch failed with status %d\n", int(r));
        context->lastError.store(r, std::memory_order_relaxed);
      }
      break;
    default:
      OrmandLog::log(1, " <E> Invalid DspQueue message type received, type: %d\n", int(packet.type));
      break;
  }
  return lastActivity;
}

void onPollingQueuePacket(dspqueue_t queue, int, void* opaque) {
  auto* context = static_cast<DspQueuePollingCtx*>(opaque);
  if (!context) return;
  uint64_t lastActivity = nowUs();
  for (;;) {
    PollingPacket packet;
    const int err = readPacket(queue, packet);
    if (err == 0) {
      if (packet.type != 1) {
        dispatchPollingQueuePacket(queue, context, packet, lastActivity);
        break;
      }
      const uint64_t r = dspqueueCbExecute(queue, context, packet);
      if (r == 0) {
        lastActivity = nowUs();
        continue;
      }
      OrmandLog::log(1, " <E> dspqueueCbExecute failed with status %d\n", int(r));
      context->lastError.store(r, std::memory_order_relaxed);
      break;
    }
    if (err == DSPQUEUE_ERR_WOULD_BLOCK) {
      const uint64_t now = nowUs();
      if (context->idleTime.load(std::memory_order_relaxed) > now - lastActivity && context->stop.load() == 0) continue;
      break;
    }
    OrmandLog::log(1, " <E> dspqueue_read_noblock failed with err: %d\n", err);
    break;
  }
  for (;;) {
    PollingPacket packet;
    const int err = readPacket(queue, packet);
    if (err == DSPQUEUE_ERR_WOULD_BLOCK) break;
    if (err != 0) {
      OrmandLog::log(1, " <E> dspqueue_read_noblock failed during drain: %d\n", err);
      break;
    }
    OrmandLog::log(4, " <V> Found additional packet in queue during drain, processing before exit\n");
    lastActivity = dispatchPollingQueuePacket(queue, context, packet, lastActivity);
  }
}

void drainAuxQueue(dspqueue_t queue, int, void*) {
  for (;;) {
    uint8_t message[64];
    uint32_t flags = 0, buffers = 0, length = 0;
    int err = dspqueue_read_noblock(queue, &flags, 0, &buffers, nullptr, sizeof message, &length, message);
    if (err == static_cast<int>(DSPQUEUE_ERR_TOO_BIG)) err = dspQueueTakeOversized(queue, message, sizeof message, &length);
    if (err != 0) return;
  }
}

// ---- The method -------------------------------------------------------------

std::shared_ptr<SkelPollingContext> findPollingContext(int32_t priority) {
  PollingContextTable& table = pollingContextTable();
#if !defined(ZP_RACE_CHECK_MARKS)
  // No context filed: none to find. (The race checkers do not take a plain
  // acquire load as ordering: their build looks under the lock.)
  if (!table.filled()) return nullptr;
#endif
  LoadedGraphTable& lgt = getLoadedGraphTable();
  DspLock lock(lgt.mutex());
  const PollingContextTable::Map& m = table.entries();
  auto it = m.find(priority);
  if (it == m.end()) it = m.find(100);
  if (it == m.end()) return nullptr;
  return std::dynamic_pointer_cast<SkelPollingContext>(it->second);
}

bool hasDspQueuePollingCtx(int32_t priority) {
  QueueTable& table = dspQueuePollingTable();
  DspLock lock(table.mutex);
  return table.entries.count(priority) != 0;
}

namespace {

int32_t startPolling(uint32_t fd, uint64_t id, int32_t priority) {
  std::shared_ptr<SkelPollingContext> context;
  {
    LoadedGraphTable& lgt = getLoadedGraphTable();
    DspLock lock(lgt.mutex());
    PollingContextTable& table = pollingContextTable();
    if (table.entries().count(priority)) {
      OrmandLog::log(2, " <W> Duplicate call to init of device skel polling context with priority %d\n", priority);
      return 0;
    }
    context = std::make_shared<SkelPollingContext>();
    table.emplace(priority, context);
  }
  const int32_t r = context->start(static_cast<int32_t>(fd), id, priority);
  if (r != 0) {
    OrmandLog::log(1, " <E> Unable to init polling context on skel\n");
    // A failed start leaves no entry, so that a later request tries again.
    LoadedGraphTable& lgt = getLoadedGraphTable();
    DspLock lock(lgt.mutex());
    PollingContextTable& table = pollingContextTable();
    if (auto it = table.entries().find(priority); it != table.entries().end() && it->second == context)
      table.erase(priority);
  }
  return r;
}

int32_t importQueue(uint64_t id, int32_t priority) {
  QueueTable& table = dspQueuePollingTable();
  std::shared_ptr<DspQueuePollingCtx> context;
  {
    DspLock lock(table.mutex);
    if (table.entries.count(priority)) {
      OrmandLog::log(2, " <W> DspQueue import has already been called for this priority, %d\n", priority);
      return 0;
    }
    context = std::make_shared<DspQueuePollingCtx>();
    if (!table.entries.emplace(priority, context).second) {
      OrmandLog::log(1, " <E> Failed to emplace DspQueuePollingCtx in the map\n");
      return 1100;
    }
  }
  if (uint64_t r = context->import(id, priority); r != 0) {
    OrmandLog::log(1, " <E> Failed to import DspQueue for %d priority, err: %d\n", priority, int(r));
    // A failed import leaves no entry, so that a later request tries again.
    DspLock lock(table.mutex);
    if (auto it = table.entries.find(priority); it != table.entries.end() && it->second == context)
      table.entries.erase(it);
    return 1100;
  }
  return 0;
}

int32_t closeQueue(int32_t priority) {
  QueueTable& table = dspQueuePollingTable();
  std::shared_ptr<DspQueuePollingCtx> context;
  {
    DspLock lock(table.mutex);
    auto it = table.entries.find(priority);
    if (it == table.entries.end()) {
      OrmandLog::log(2, " <W> DspQueue has already been closed for this priority, %d\n", priority);
      return 0;
    }
    context = it->second;
  }
  int32_t status = 0;
  if (uint64_t r = context->close(); r != 0) {
    OrmandLog::log(1, " <E> Failed to close DspQueue on skel. err: %d\n", int(r));
    status = 1100;
  }
  // The queue is closed: no callback runs any more.
  if (context->pendingRelease.load(std::memory_order_relaxed) != 0) {
    OrmandLog::log(1, " <E> Resource was not successfully released by the dspqueue thread\n");
    status = 1100;
  }
  DspLock lock(table.mutex);
  if (auto it = table.entries.find(priority); it != table.entries.end() && it->second == context)
    table.entries.erase(it);
  return status;
}

int32_t importAux(uint64_t id) {
  AuxQueue& aux = auxQueue();
  DspLock lock(aux.mutex);
  if (aux.handle) {
    OrmandLog::log(2, " <W> Aux SDQ already imported; ignoring duplicate MOD_DSPQ_AUX_IMPORT\n");
    return 0;
  }
  dspqueue_t handle = nullptr;
  if (int rc = dspqueue_import(id, &drainAuxQueue, nullptr, nullptr, &handle); rc != 0) {
    OrmandLog::log(1, " <E> Aux SDQ dspqueue_import failed err %d\n", rc);
    aux.handle = nullptr;
    return 1100;
  }
  aux.handle = handle;
  OrmandLog::log(4, " <V> Aux SDQ imported on Tesk (queueId=%lu)\n", static_cast<unsigned long>(id));
  return 0;
}

int32_t closeAux() {
  AuxQueue& aux = auxQueue();
  DspLock lock(aux.mutex);
  if (!aux.handle) {
    OrmandLog::log(4, " <V> Aux SDQ already closed; ignoring MOD_DSPQ_AUX_CLOSE\n");
    return 0;
  }
  const int rc = dspqueue_close(aux.handle);
  aux.handle = nullptr;
  if (rc != 0) {
    OrmandLog::log(1, " <E> Aux SDQ dspqueue_close failed err %d\n", rc);
    return 1100;
  }
  OrmandLog::log(4, " <V> Aux SDQ closed on Tesk\n");
  return 0;
}

}  // namespace

int32_t handleDspQueueRequest(uint8_t request, uint32_t value, uint64_t id, int32_t priority, int32_t* status) {
  int32_t result;
  switch (request) {
    case 0:
      result = startPolling(value, id, priority);
      break;
    case 2:
      result = importQueue(id, priority);
      break;
    case 3:
      result = closeQueue(priority);
      break;
    case 4:
      result = importAux(id);
      break;
    case 5:
      result = closeAux();
      break;
    default:
      OrmandLog::log(1, " <E> DspQueueRequest not recognized\n");
      result = -1;
      break;
  }
  if (status) *status = result;
  return result;
}

namespace {

const bool g_pollingInstalled = [] {
  setDspQueueRequestHandler(&handleDspQueueRequest);
  return true;
}();

}  // namespace

}  // namespace zelto::pexil

// One callback serves every packet that is in the queue: this core's buffers
// picked out by its logical core id, the common execute handler, and, for a
// tracked inference, the abort and finish tables around it.
#include "backend/loading/multicore_execute.h"

#include <cstring>

#include "backend/loading/execute_request.h"
#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/transport/dispatch_tables.h"
#include "backend/transport/dsp_queue_io.h"
#include "backend/transport/multicore_context.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

using ull = unsigned long long;

constexpr uint32_t kMaxCores = 8;
constexpr uint32_t kRoom = 256;
constexpr uint32_t kBadPacket = 1004, kNoRecord = 1003, kNoProvider = 1010, kNotRegistered = 6002,
                   kAbortedBeforeStart = 6033;

uint64_t word(const uint8_t* packet, uint32_t index) {
  uint64_t v;
  std::memcpy(&v, packet + 8 * index, 8);
  return v;
}

// The tracked road: the abort and finish tables of the graph around the run.
uint32_t executeTracked(const ExecuteRecord& rec, uint32_t core, uint32_t profiling, const uint32_t addr[3],
                        const uint64_t len[3], const zelto::DspTimestamp& pickup) {
  auto* provider = PexilSingletonProviderInternal::getInstance();
  Bundle* bundle = provider->getBundle();
  if (!bundle) {
    OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
    return kNoProvider;
  }
  uint64_t handle;
  {
    DspLock lock(provider->graphIdTables.graphRegistryIdsMutex);
    const uint32_t* h = findRegisteredGraph(*bundle->graphRegistryIds, rec.contextId, rec.graphId,
                                            rec.multicoreContextId);
    if (!h) return kNotRegistered;
    handle = *h;
  }
  std::shared_ptr<AsyncInferenceState> state = getAsyncGraphTimeoutMap().find(handle);
  if (!state) {
    OrmandLog::log(1, " <%c> Failed to acquire the async graph timeout map for ID #%llu\n", 'E', ull(rec.graphId));
    return kNoRecord;
  }
  const uint64_t id = rec.inferenceId;
  const bool suffix = rec.uidSuffix != 0;
  {
    DspLock lock(state->mutex);
    if (state->removed()) {
      OrmandLog::log(1, " <%c> Failed to acquire the async graph timeout map for ID #%llu\n", 'E', ull(rec.graphId));
      return kNoRecord;
    }
    if (auto it = state->finished.find(id); it != state->finished.end() && it->second.uidSuffix == suffix)
      state->finished.erase(it);
    state->currentInferenceId = id;
    if (auto it = state->abortRequests.find(id);
        it != state->abortRequests.end() && it->second.uidSuffix == suffix && it->second.flag) {
      OrmandLog::log(4, " <V> async Inference UID[%llu:%llu]: Execution timed out\n", ull(handle), ull(id));
      state->abortRequests.erase(it);
      state->currentInferenceId = 0;
      return kAbortedBeforeStart;
    }
  }
  OrmandLog::log(4, " <V> Async Inference UID[%llu:%llu]: Execution started\n", ull(handle), ull(id));
  ExecuteTimes times;
  const int32_t status = graphExecuteCall(addr[0], len[0], addr[1], len[1], addr[2], len[2], times, pickup, core,
                                          profiling, nullptr, false, RequestBuffers::rawWords);
  {
    DspLock lock(state->mutex);
    state->currentInferenceId = 0;
    state->recordFinished(id, suffix, status == 6031);
  }
  if (status == 6031)
    OrmandLog::log(4, " <V> Async Inference UID[%llu:%llu]: Execution aborted\n", ull(handle), ull(id));
  else if (status == 0)
    OrmandLog::log(4, " <V> Async Inference UID[%llu:%llu]: Execution completed successfully\n", ull(handle), ull(id));
  else
    OrmandLog::log(4, " <V> Async Inference UID[%llu:%llu]: Execution failed\n", ull(handle), ull(id));
  return static_cast<uint32_t>(status);
}

// One packet of `length` bytes (at most kRoom of them in `packet`).
MulticoreReply handlePacket(const uint8_t* packet, uint32_t length, const MulticoreContextRecord& record) {
  zelto::DspTimestamp pickup;
  pickup.setNow();
  const uint32_t c = record.coreId;
  MulticoreReply reply{};
  reply.coreId = c;
  if (length < 16) {
    // Not even the core count and job id: refused like a length mismatch.
    if (length >= 12) std::memcpy(&reply.jobId, packet + 8, 4);
    OrmandLog::log(1, " <E> DmaHandle buffer size mismatch! Calculated size: %u, Passed-in size: %u\n\n", 0u,
                   length / 8);
    reply.status = kBadPacket;
    return reply;
  }
  const uint64_t n = word(packet, 0);
  reply.jobId = static_cast<uint32_t>(word(packet, 1));
  if (n > kMaxCores) {
    OrmandLog::log(1, " <E> Invalid numCores %u received, number of cores cannot be greater than 8.\n", unsigned(n));
    reply.status = kBadPacket;
    return reply;
  }
  const uint32_t words = 6 + 3 * static_cast<uint32_t>(n);
  // Exactly that many whole words.
  if (length != words * 8) {
    OrmandLog::log(1, " <E> DmaHandle buffer size mismatch! Calculated size: %u, Passed-in size: %u\n\n", words,
                   length / 8);
    reply.status = kBadPacket;
    return reply;
  }
  // A core id past the packet's address arrays names no buffers of this packet.
  if (c >= n) {
    OrmandLog::log(1, " <E> Logical core id %u is not below the packet's core count %u\n", c, unsigned(n));
    reply.status = kBadPacket;
    return reply;
  }
  const uint8_t execute = packet[(words - 1) * 8];
  if (execute != 1) {
    OrmandLog::log(4, " <V> Skipping execute as it is not execute packet\n");
    reply.executed = execute;
    return reply;
  }
  reply.executed = 1;
  const uint32_t cores = static_cast<uint32_t>(n);
  const uint32_t addr[3] = {static_cast<uint32_t>(word(packet, 2 + c)), static_cast<uint32_t>(word(packet, 3 + cores + c)),
                            static_cast<uint32_t>(word(packet, 4 + 2 * cores + c))};
  const uint64_t len[3] = {word(packet, 2 + cores), word(packet, 3 + 2 * cores), word(packet, 4 + 3 * cores)};
  ExecuteRecord rec{};
  uint32_t status;
  // An input buffer without a readable record is refused by the handler itself.
  if (!readExecuteRecord(addr[0], len[0], rec) || (rec.flags & 1) == 0) {
    OrmandLog::log(4, " <V> Async Inference UID[%llu:%llu]: Execution started without signal\n", ull(rec.graphId),
                   ull(rec.inferenceId));
    ExecuteTimes times;
    status = static_cast<uint32_t>(graphExecuteCall(addr[0], len[0], addr[1], len[1], addr[2], len[2], times, pickup,
                                                    c, record.profilingWord, nullptr, false,
                                                    RequestBuffers::rawWords));
  } else {
    status = executeTracked(rec, c, record.profilingWord, addr, len, pickup);
  }
  reply.status = status;
  return reply;
}

}  // namespace

const uint32_t* findRegisteredGraph(const std::map<GraphVariantKey, uint32_t>& ids, uint64_t contextId,
                                    uint64_t graphId, uint64_t multicoreContextId) {
  if (auto it = ids.find({contextId, graphId, multicoreContextId}); it != ids.end()) return &it->second;
  if (multicoreContextId != 0) return nullptr;
  auto it = ids.lower_bound({contextId, graphId, 0});
  if (it != ids.end() && it->first.contextId == contextId && it->first.graphId == graphId) return &it->second;
  return nullptr;
}

void onMulticorePacket(dspqueue_t queue, int, void* context) {
  auto* record = static_cast<MulticoreContextRecord*>(context);
  if (!record) {
    OrmandLog::log(1, " <E> Multicore Context in callback is invalid\n");
    return;
  }
  for (;;) {
    uint8_t packet[kRoom];
    uint32_t flags = 0, buffers = 0, length = 0;
    int err = dspqueue_read_noblock(queue, &flags, 0, &buffers, nullptr, kRoom, &length, packet);
    if (err == static_cast<int>(DSPQUEUE_ERR_TOO_BIG)) err = dspQueueTakeOversized(queue, packet, kRoom, &length);
    if (err != 0) {
      if (err != DSPQUEUE_ERR_WOULD_BLOCK)
        OrmandLog::log(1, " <E> DspQueue Read finish with err: 0x%x\n", static_cast<unsigned>(err));
      return;
    }
    const MulticoreReply reply = handlePacket(packet, length, *record);
    if (reply.status != 0)
      OrmandLog::log(1, " <E> Failed to execute multiCore graph with err %u logicCoreID %u.\n", reply.status,
                     reply.coreId);
    err = dspqueue_write(queue, 0, 0, nullptr, sizeof reply, reinterpret_cast<const uint8_t*>(&reply),
                         DSPQUEUE_TIMEOUT_NONE);
    if (err != 0)
      OrmandLog::log(1, " <E> Failed to send packet back with jobId %u with error 0x%x\n", reply.jobId,
                     static_cast<unsigned>(err));
  }
}

namespace {

const bool g_multicoreInstalled = [] {
  setMulticorePacketHandler(&onMulticorePacket);
  return true;
}();

}  // namespace

}  // namespace zelto::pexil

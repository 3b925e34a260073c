// The execute handler: finds the loaded graph, reads the tensor records of
// the host's input and output buffers into tensor definitions that point into
// those buffers, runs the batch sequences through the GPE layer, collects the
// profile the host asked for, and releases or hands back the graph.
#include "backend/loading/execute_request.h"

#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include "backend/loading/dsp_queue_polling.h"
#include "backend/loading/graph_creation.h"
#include "backend/loading/reserved_buffers.h"
#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/profiling/profile_flat_data.h"
#include "backend/profiling/execute_profile_data.h"
#include "backend/profiling/execute_profile_steps.h"
#include "backend/profiling/op_profile.h"
#include "backend/transport/execute_request.h"
#include "backend/transport/shared_memory.h"
#include "gpe_interface.h"
#include "engine/os/ormand_log.h"
#include "platform/fenro_mem.h"

namespace zelto::pexil {

namespace {

using ull = unsigned long long;

constexpr uint64_t kRecordsStart = 16;
constexpr uint32_t kProfileCleanFlag = 1120, kProfileSpaceAddr = 1128, kProfileSpaceSize = 1136;

void* ptr(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

template <class T>
T read_at(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// a + b, false when it passes 64 bits.
bool add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

OrmandNNGraph* coreGraph(const LoadedGraph& g) {
  return reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(g.coreGraphHandle));
}

uint64_t defaultEnvironment() {
  return getDefaultGraphEnvHandle(PexilSingletonProviderInternal::getInstance()->graphEnvRegistry);
}

struct RecordView {
  uint32_t kind, external, word8, address, length, word11, word12;
  const uint8_t* shape;
};

RecordView view(const uint8_t* r, bool form88) {
  RecordView v{};
  v.kind = read_at<uint32_t>(r);
  v.external = read_at<uint32_t>(r + 4);
  v.shape = r + 24;
  v.word8 = read_at<uint32_t>(r + 56);
  v.address = read_at<uint32_t>(r + (form88 ? 64 : 60));
  v.length = read_at<uint32_t>(r + (form88 ? 72 : 64));
  v.word11 = read_at<uint32_t>(r + (form88 ? 76 : 68));
  v.word12 = read_at<uint32_t>(r + (form88 ? 80 : 72));
  return v;
}

// The location of the execute record: after the descriptors, whose count and
// size are checked without overflow. 1004 when the buffer cannot hold them.
int32_t locateExecuteRecord(const uint8_t* in, uint64_t length, uint64_t& at, uint64_t& cores, uint32_t& descriptors) {
  if (length < kRecordsStart) return 1004;
  cores = read_at<uint64_t>(in);
  descriptors = read_at<uint32_t>(in + 8);
  const uint64_t k = cores < 2 ? 1 : cores;
  uint64_t per, all;
  if (!mul(k, 8, per) || !add(per, 40, per) || !mul(per, descriptors, all) || !add(all, kRecordsStart, at)) return 1004;
  uint64_t end;
  if (!add(at, sizeof(ExecuteRecord), end) || end > length) return 1004;
  // Every descriptor names as many per-core offsets as the buffer has cores.
  for (uint32_t i = 0; i < descriptors; ++i) {
    const uint32_t n = read_at<uint32_t>(in + kRecordsStart + i * per);
    if (n != k) return 1004;
  }
  return 0;
}

}  // namespace

bool readExecuteRecord(uint32_t input, uint64_t inputLen, ExecuteRecord& record) {
  if (!input) return false;
  // Read under the table's hold: the buffer cannot be unmapped meanwhile.
  const SharedMemoryRooms rooms;
  uint64_t room = 0;
  if (!rooms.at(input, room) || inputLen > room) return false;
  const auto* in = static_cast<const uint8_t*>(ptr(input));
  uint64_t at = 0, cores = 0;
  uint32_t descriptors = 0;
  if (locateExecuteRecord(in, inputLen, at, cores, descriptors) != 0) return false;
  record = read_at<ExecuteRecord>(in + at);
  return true;
}

bool executeRecordOffset(uint32_t input, uint64_t inputLen, uint64_t& offset, SharedMemoryPins* pins) {
  if (!input || !(pins ? sharedMemoryPinMapped(input, inputLen, *pins) : sharedMemoryHolds(input, inputLen)))
    return false;
  uint64_t cores = 0;
  uint32_t descriptors = 0;
  return locateExecuteRecord(static_cast<const uint8_t*>(ptr(input)), inputLen, offset, cores, descriptors) == 0;
}

namespace {

// The section's records, looking addresses up in the mapped-buffer table held
// in `rooms` (taken at the first look-up, let go before a line is logged): a
// request's two sections are read under one hold.
int32_t readTensorsHeld(bool isInput, const uint8_t* buffer, uint64_t length, uint64_t recordEnd,
                        std::vector<ormand_nn_tensordef>& defs, std::vector<uint32_t>& records, uint64_t sequences,
                        uint32_t coreIndex, bool form88, std::optional<SharedMemoryRooms>& rooms,
                        SharedMemoryPins* pins) {
  if (!buffer) {
    OrmandLog::log(1, " <E> Memory location is nullptr, returning\n");
    return 1002;
  }
  if (length < 8) return 1002;
  const uint64_t cores = read_at<uint64_t>(buffer);
  uint64_t at = isInput ? recordEnd : 8;
  const uint8_t* coreTable = nullptr;
  if (cores >= 2) {
    uint64_t skip;
    if (!mul(cores - 1, 8, skip) || !add(at, skip, skip) || skip > length) return 1002;
    if (coreIndex >= cores) return 1004;
    if (coreIndex >= 1) coreTable = static_cast<const uint8_t*>(ptr(uint32_t(read_at<uint64_t>(buffer + at + 8 * (coreIndex - 1)))));
    at = skip;
  } else if (coreIndex >= 1) {
    return 1004;
  }
  if (at + 8 > length) return 1002;
  const uint64_t T = read_at<uint64_t>(buffer + at);
  at += 8;
  // The count against the section's bytes and the graph's tensors, before
  // anything is sized by it.
  const uint64_t recordBytes = form88 ? sizeof(TensorRecord88) : sizeof(TensorRecord80);
  // The record-pointer list holds the graph's tensor count (sized when the
  // graph was created): no more records than that.
  if (T > records.size() || T > (length - at) / recordBytes) return 1002;
  // The mapped-buffer table, held from its first look-up on: one lock for the
  // sections, not one per tensor.
  // A buffer a tensor lies in stays mapped until the request lets `pins` go.
  auto roomAt = [&rooms, pins](uint64_t address, uint64_t& room) {
    if (!rooms) rooms.emplace();
    return rooms->at(address, room, pins);
  };
  if (coreTable) {
    // This side reads the core's address table itself: its T entries must lie
    // in the buffer being read or in a mapping held here, never at whatever
    // address the host wrote.
    const uint64_t table = reinterpret_cast<uintptr_t>(coreTable), base = reinterpret_cast<uintptr_t>(buffer);
    uint64_t room = 0;
    const bool inBuffer = table >= base && table - base <= length && T * 8 <= length - (table - base);
    if (!inBuffer && (!roomAt(table, room) || T * 8 > room)) {
      rooms.reset();
      OrmandLog::log(1, " <E> %s tensors: core %u's address table at 0x%llx of %llu entries lies outside the buffers mapped here\n",
                     isInput ? "Input" : "Output", coreIndex, ull(table), ull(T));
      return 1004;
    }
  }
  // A good read writes every field of every record, and only a good read's
  // records are run: a section of the count read before is not zeroed first.
  if (defs.size() != T) defs.assign(T, ormand_nn_tensordef{});
  for (uint64_t i = 0; i < T; ++i) {
    uint64_t end;
    if (!add(at, recordBytes, end) || end > length) return 1002;
    const RecordView r = view(buffer + at, form88);
    if (r.kind == 1) records[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer + at));
    ormand_nn_tensordef& d = defs[i];
    std::memcpy(d.dims, r.shape, 32);
    d.rank = r.word8;
    uint32_t address = r.address;
    at = end;
    if (r.external == 0) {
      // Inline data on the first 128-byte boundary from the buffer's start,
      // S lengths long, then 8-byte aligned.
      const uint64_t start = (at + 127) / 128 * 128;
      uint64_t bytes, stop;
      if (!mul(r.length, sequences, bytes) || !add(start, bytes, stop) || stop > length) return 1002;
      address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer + start));
      at = (stop + 7) / 8 * 8;
      if (at > length) at = length;
    }
    if (coreTable) address = uint32_t(read_at<uint64_t>(coreTable + 8 * i));
    if (r.external != 0 || coreTable) {
      // The record's data must lie in one buffer mapped for this side: an
      // address in no mapping held here (process memory, a guess, a range
      // running out of its mapping's end) is refused before any tensor byte
      // is read or written, never used as the host gives it.
      uint64_t bytes, room = 0;
      if (!roomAt(address, room) || r.length > room) {
        rooms.reset();
        OrmandLog::log(1, " <E> graphExecuteCall: %s tensor %llu at 0x%x of %llu bytes lies in no buffer mapped here\n",
                       isInput ? "input" : "output", ull(i), address, ull(r.length));
        return 1004;
      }
      // Sequence k reaches k lengths past the address: the whole run must fit
      // that buffer.
      if (!mul(r.length, sequences, bytes) || bytes > room) {
        rooms.reset();
        OrmandLog::log(1, " <E> %s tensor %llu: %llu sequences of %llu bytes at 0x%x run past its mapped buffer\n",
                       isInput ? "Input" : "Output", ull(i), ull(sequences), ull(r.length), address);
        return 1002;
      }
    }
    d.data = ptr(address);
    d.dataLen = r.length;
    d.data_valid_len = r.word11;
    d.data_type = r.word12;
  }
  return 0;
}

}  // namespace

int32_t readExecuteTensors(bool isInput, const uint8_t* buffer, uint64_t length, uint64_t recordEnd,
                           std::vector<ormand_nn_tensordef>& defs, std::vector<uint32_t>& records, uint32_t,
                           uint64_t sequences, uint32_t coreIndex, bool form88) {
  std::optional<SharedMemoryRooms> rooms;
  return readTensorsHeld(isInput, buffer, length, recordEnd, defs, records, sequences, coreIndex, form88, rooms,
                         nullptr);
}

int32_t executeGraphSequences(uint64_t environment, OrmandNNGraph* graph, std::vector<ormand_nn_tensordef>& inputs,
                              std::vector<ormand_nn_tensordef>& outputs, uint64_t sequences, uint64_t& timeUs,
                              bool timed, std::optional<bool> opTrace) {
  OrmandLog::log(4, " <%c> Batch sequences determined will need: %llu\n", 'V', ull(sequences));
  // No run to set it in: set on its own.
  if (opTrace && sequences == 0) trisk::gpe::set_op_tracing(graph, *opTrace);
  for (uint64_t i = 0; i < sequences; ++i) {
    if (i > 0) {
      for (auto& d : inputs) d.data = static_cast<uint8_t*>(d.data) + d.dataLen;
      for (auto& d : outputs) d.data = static_cast<uint8_t*>(d.data) + d.dataLen;
    }
    // The clock is read around the run only for a caller that reports the time.
    zelto::DspTimestamp t0;
    if (timed) t0.setNow();
    const int rc =
        opTrace ? trisk::gpe::execute_novalidate_traced(environment, graph, inputs.data(), uint32_t(inputs.size()),
                                                        outputs.data(), uint32_t(outputs.size()), *opTrace)
                : gpe_execute_novalidate(environment, graph, inputs.data(), uint32_t(inputs.size()), outputs.data(),
                                         uint32_t(outputs.size()));
    if (timed) {
      zelto::DspTimestamp t1;
      t1.setNow();
      timeUs += t1.since(t0);
    }
    if (rc != 0) {
      switch (rc) {
        case 102:
          OrmandLog::log(1, " <%c> Execute Aborted due to user triggered abort, graph execute with error: %d\n", 'E', rc);
          return 6031;
        case 35:
          OrmandLog::log(1, " <%c> Execute Aborted due to VTCM yield re-acquire failure, graph execute with error: %d\n",
                         'E', rc);
          return 6033;
        case 24:
          OrmandLog::log(1, " <%c> Execute Aborted due to timeout, graph execute with error: %d\n", 'E', rc);
          return 6033;
        default:
          OrmandLog::log(1, " <%c> Execute Aborted, graph execute with error: %d\n", 'E', rc);
          return 1100;
      }
    }
    if (sequences != 1)
      OrmandLog::log(4, " <%c> Graph finished dynamic execution [%u/%lu] with err %d\n", 'V', unsigned(i),
                     static_cast<unsigned long>(sequences), 0);
  }
  return 0;
}

namespace {

// Whether the request's execute profile reads per-op traces: the detailed and
// linting levels of an execute flat record (anything else: no trace).
bool profileReadsOpTrace(const uint8_t* io, uint64_t ioLen) {
  if (ioLen < 12 || read_at<uint32_t>(io + 4) != kExecuteFlatDataType) return false;
  const uint32_t level = read_at<uint32_t>(io + 8);
  return level == kProfilingDetailed || level == kProfilingLinting;
}

// Whether the request carries an execute profile record the execute time may
// go to (the attachment after the run finds a record for no other request):
// the time of a run is measured only then.
bool profileTakesExecuteTime(const uint8_t* io, uint64_t ioLen) {
  return ioLen >= 12 && read_at<uint32_t>(io + 4) == kExecuteFlatDataType && read_at<uint32_t>(io + 8) != 0;
}

// `rec` is the execute record the graph was found by, read once from `in`.
int32_t executeLoadedGraph(const uint8_t* in, uint64_t inLen, const uint8_t* out, uint64_t outLen, uint64_t recordAt,
                           const ExecuteRecord& rec, uint32_t descriptors, uint32_t coreIndex, LoadedGraph& g,
                           bool opTrace, bool timed, uint64_t& timeUs, SharedMemoryPins& requestUses) {
  ReservedBufferMapping mapping;
  // The buffers the tensors lie in are kept mapped over the run, with the
  // request's own buffers; with reserved buffers mapped for the run, apart, let
  // go before those are unmapped (a tensor may lie in one).
  SharedMemoryPins reservedRunUses;
  SharedMemoryPins* used = &requestUses;
  int32_t status = 0;
  // A context without reserved buffers to map is not looked up.
  if (!nothingReservedToMap(descriptors) && getReservedBufferContexts().find(rec.contextId)) {
    mapping.graphId = rec.graphId;
    mapping.contextId = rec.contextId;
    mapping.ioCount = descriptors;
    mapping.io = reinterpret_cast<const IoBufferDescriptor*>(in + kRecordsStart);
    mapping.ioBytes = recordAt - kRecordsStart;
    mapping.coreId = coreIndex;
    mapping.kind = 0;
    used = &reservedRunUses;
    // Each kind's flag is set on its success, so the release after the run
    // unmaps it and the next run can map it again.
    uint64_t r = mapGraphVaBuffers(mapping, true);
    mapping.nonSharedMapped = r == 0;
    if (r != 0) {
      OrmandLog::log(1,
                     " <E> Unable to map reserved buffer for non-shared weights during context from bin for context "
                     "%llu graph %llu, res = %d\n",
                     ull(rec.contextId), ull(rec.graphId), int(r));
    } else {
      r = mapIoBuffers(mapping, true);
      mapping.ioMapped = r == 0;
      if (r != 0) {
        OrmandLog::log(1, " <E> Unable to map reserved buffer for IO during execution for context %d, res = %d\n",
                       int(rec.contextId), int(r));
      } else {
        r = mapContextVaBuffers(mapping, true);
        mapping.sharedMapped = r == 0;
        if (r != 0)
          OrmandLog::log(1,
                         " <E> Unable to map reserved buffer for shared weights during context from bin for context "
                         "%d, res = %d\n",
                         int(rec.contextId), int(r));
      }
    }
    if (r != 0) {
      releaseReservedBufferMapping(mapping);
      return static_cast<int32_t>(r);
    }
  }
  {
    LoadedGraph::Use use(g);
    const bool form88 = rec.recordForm != 0;
    const uint64_t recordEnd = recordAt + sizeof(ExecuteRecord);
    const bool live = use.live();
    int32_t inputsRead = 0, outputsRead = 0;
    if (live) {
      // Both sections under one hold of the mapped-buffer table, let go here.
      std::optional<SharedMemoryRooms> rooms;
      inputsRead = readTensorsHeld(true, in, inLen, recordEnd, g.inputRecords, g.inputRecordWords, rec.sequences,
                                   coreIndex, form88, rooms, used);
      if (inputsRead == 0)
        outputsRead = readTensorsHeld(false, out, outLen, 0, g.outputRecords, g.outputRecordWords, rec.sequences,
                                      coreIndex, form88, rooms, used);
    }
    if (!live) {
      status = 6002;  // removed while the request waited for it
    } else if (inputsRead != 0) {
      status = inputsRead == 1004 ? 1004 : 1002;
    } else if (outputsRead != 0) {
      status = outputsRead == 1004 ? 1004 : 1002;
    } else if (!PexilSingletonProviderInternal::getInstance()->getBundle()) {
      OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
      status = 1100;
    } else if (g.envHandle == 0) {
      // Its environment was given up (a failed switch): nothing to run it in.
      OrmandLog::log(1, " <%c> Graph %llu of context %llu has no open graph environment\n", 'E', ull(rec.graphId),
                     ull(rec.contextId));
      status = 1100;
    } else {
      // The default environment is looked up only for the option it is set through.
      const bool timeout = rec.vtcmTimeout != 0;
      const uint64_t env = timeout ? defaultEnvironment() : 0;
      if (timeout && setGraphOptionNumber(env, coreGraph(g), "vtcm_request_timeout", uint32_t(rec.vtcmTimeout)) != 0) {
        OrmandLog::log(1, " <%c> Aborting, setting vtcm_request_timeout to %d failed\n", 'E', int(rec.vtcmTimeout));
        status = 6000;
      } else {
        // The tick is read only for the verbose line that prints it.
        if (OrmandLog::getLevel() >= 4) {
          zelto::DspTimestamp now;
          now.setNow();
          OrmandLog::log(4, " <%c> [Tick: %llu] Executing graph %llu for context %llu\n", 'V',
                         ull(now.microseconds() * 192 / 10), ull(rec.graphId), ull(rec.contextId));
        }
        // Traced only for a profile that reads the trace: set in the run's own
        // hold of the graph.
        status = executeGraphSequences(g.envHandle, coreGraph(g), g.inputRecords, g.outputRecords, rec.sequences,
                                       timeUs, timed, opTrace);
        if (timeout && setGraphOptionNumber(env, coreGraph(g), "vtcm_request_timeout", 0) != 0) {
          OrmandLog::log(1, " <%c> Aborting, setting vtcm_request_timeout to 0 failed\n", 'E');
          status = 6000;
        }
      }
    }
  }
  reservedRunUses.release();
  releaseReservedBufferMapping(mapping);
  return status;
}

}  // namespace

int32_t graphExecuteCall(uint32_t input, uint64_t inputLen, uint32_t inout, uint64_t inoutLen, uint32_t output,
                         uint64_t outputLen, ExecuteTimes& times, const zelto::DspTimestamp& start, uint32_t coreIndex,
                         uint32_t mcProfiling, std::shared_ptr<LoadedGraph>* graphOut, bool releaseOutside,
                         RequestBuffers from) {
  if (!input || !inout || !output) {
    OrmandLog::log(1, " <%c> dma handles were null, inputs=%p, inouts=%p, outputs=%p\n", 'E', ptr(input), ptr(inout),
                   ptr(output));
    return -1;
  }
  // A buffer mapped for this side holds no more than its mapping, whatever
  // length the host gives for it: checked before a byte of it is read. A
  // buffer given by raw words must lie in such a mapping: an address in none
  // (process memory, a guess) is refused, never read as given.
  const struct {
    const char* name;
    uint32_t address;
    uint64_t length;
  } buffers[3] = {{"input", input, inputLen}, {"inout", inout, inoutLen}, {"output", output, outputLen}};
  // The three under one hold of the mapped-buffer table; the line is logged
  // after it is let go.
  const auto* longBuffer = std::end(buffers);
  const auto* unmapped = std::end(buffers);
  uint64_t room = 0;
  // The mappings the request's buffers and tensors lie in stay mapped until it
  // returns: an unmap on another thread meanwhile is refused.
  SharedMemoryPins used;
  {
    const SharedMemoryRooms rooms;
    for (const auto& b : buffers) {
      if (!rooms.at(b.address, room, &used)) {
        if (from == RequestBuffers::remoteCall) continue;
        unmapped = &b;
        break;
      }
      if (b.length > room) {
        longBuffer = &b;
        break;
      }
    }
  }
  if (unmapped != std::end(buffers)) {
    OrmandLog::log(1, " <E> graphExecuteCall: %s buffer 0x%x of %llu bytes lies in no buffer mapped here\n",
                   unmapped->name, unmapped->address, ull(unmapped->length));
    return 1004;
  }
  if (longBuffer != std::end(buffers)) {
    OrmandLog::log(1, " <E> graphExecuteCall: %s buffer 0x%x of %llu bytes runs past its mapping of %llu bytes\n",
                   longBuffer->name, longBuffer->address, ull(longBuffer->length), ull(room));
    return 1004;
  }
  const auto* in = static_cast<const uint8_t*>(ptr(input));
  uint64_t recordAt = 0, cores = 0;
  uint32_t descriptors = 0;
  if (locateExecuteRecord(in, inputLen, recordAt, cores, descriptors) != 0) {
    OrmandLog::log(1, " <%c> graphExecuteCall: failed to parse RPC input buffer\n", 'E');
    return 1004;
  }
  const ExecuteRecord rec = read_at<ExecuteRecord>(in + recordAt);
  auto* io = static_cast<uint8_t*>(ptr(inout));
  if (inoutLen >= kProfileSpaceSize + 4 && read_at<uint64_t>(io + kProfileCleanFlag) == 1) {
    const uint32_t at = read_at<uint32_t>(io + kProfileSpaceAddr), size = read_at<uint32_t>(io + kProfileSpaceSize);
    if (int rc = fenro_mem_cache_clean(ptr(at), size, FENRO_CACHE_CLEAN_INVALIDATE, FENRO_CACHE_DATA); rc != 0)
      OrmandLog::log(1, " <E> cache cleanup for reserved space failed with err %d.\n", rc);
  }
  std::shared_ptr<LoadedGraph> graph;
  {
    LoadedGraphTable& table = getLoadedGraphTable();
    DspLock lock(table.mutex());
    graph = table.findLocked({rec.contextId, rec.graphId, rec.multicoreContextId});
    if (!graph && rec.multicoreContextId == 0) graph = table.findFirstLocked(rec.contextId, rec.graphId);
    if (!graph) {
      OrmandLog::log(1, " <E> Unable to find graph %llu (contextId=%llu, mcContextId=%llu) for execution\n",
                     ull(rec.graphId), ull(rec.contextId), ull(rec.multicoreContextId));
      return 6002;
    }
    if (releaseOutside) {
      if (!graphOut) {
        OrmandLog::log(1,
                       " <E> Need to release resource explicitly outside of graphExecuteCall but outOrmNNGraph is "
                       "null\n");
        return 1003;
      }
    }
  }
  uint64_t executionTime = 0;
  int32_t status = executeLoadedGraph(in, inputLen, static_cast<const uint8_t*>(ptr(output)), outputLen, recordAt, rec,
                                      descriptors, coreIndex, *graph, profileReadsOpTrace(io, inoutLen),
                                      profileTakesExecuteTime(io, inoutLen), executionTime, used);
  if (status != 0) OrmandLog::log(1, " <E> graph execution failed!\n");
  if (status == 0) {
    void* record = io;
    if (attachProfileToExecute(&record, static_cast<uint32_t>(inoutLen)) != 0) {
      OrmandLog::log(1, " <E> Fail to read execute flat data\n");
      status = -1;
    } else if (record) {
      ExecuteProfileData holder;
      makeProfileDataHolder(holder.holder);
      uint64_t r = collectExecuteProfile(graph->envHandle, record, static_cast<uint32_t>(inoutLen), &holder,
                                         coreGraph(*graph), times, executionTime, rec.contextId, rec.graphId,
                                         coreIndex, mcProfiling);
      if (r == 0) r = recordExecuteTime(&holder, start);
      status = static_cast<int32_t>(r);
      destroyProfileDataHolder(holder.holder);
    }
  }
  // Released outside, the caller takes the graph for its release itself: the
  // graph's lock is taken here only for a release made here.
  if (!releaseOutside && status != 6033) {
    LoadedGraph::Use use(*graph);
    // A graph without an environment has nothing cached to give back.
    if (use.live() && graph->envHandle != 0 && gpe_cached_release_explicit(graph->envHandle, coreGraph(*graph)) != 0) {
      OrmandLog::log(1, " <E> graph resource release inside graphExecuteCall failed!\n");
      status = 1003;
    }
  }
  if (int rc = fenro_mem_cache_clean(io, static_cast<size_t>(inoutLen), FENRO_CACHE_CLEAN_INVALIDATE, FENRO_CACHE_DATA);
      rc != 0) {
    OrmandLog::log(1, " <E> cache cleanup failed with err %d.\n", rc);
    status = 1003;
  }
  // Handed over, not copied: the caller's reference is the one left.
  if (releaseOutside) *graphOut = std::move(graph);
  return status;
}

namespace {

const char* graphChangeText(ExecuteRoad road) {
  return road == ExecuteRoad::dmaHandle
             ? " <W> Trigger 4 (Zapcall): graph-change VTCM release for previous graph failed (non-fatal)\n"
             : " <W> Trigger 4: graph-change VTCM release for previous graph failed (non-fatal)\n";
}

}  // namespace

void graphChangeStep(int32_t status, LoadedGraph& graph, ExecuteRoadContext* context, ExecuteRoad road) {
  if (status != 0 || (graph.vtcmRelease & 1) == 0 || !context) return;
  constexpr int32_t kKeep = 0x7fffffff;
  const int32_t priority = static_cast<int32_t>(graph.priority);
  const uint32_t last = context->lastGraph;
  if (last != 0 && last != graph.coreGraphHandle && priority != kKeep && !(context->lastPriority > priority)) {
    LoadedGraphTable& table = getLoadedGraphTable();
    DspLock lock(table.mutex());
    for (auto& [key, other] : table.entriesLocked()) {
      if (other->coreGraphHandle != last) continue;
      LoadedGraph::Use use(*other);
      if (use.live() && other->envHandle != 0 && gpe_cached_release_explicit(other->envHandle, coreGraph(*other)) != 0)
        OrmandLog::log(2, "%s", graphChangeText(road));
      break;
    }
  }
  context->lastGraph = graph.coreGraphHandle;
  if (priority != kKeep) context->lastPriority = priority;
}

int32_t checkOrReleaseGraph(int32_t status, LoadedGraph& graph, ExecuteRoad road) {
  const char* check = road == ExecuteRoad::dmaHandle
                          ? " <E> ormand_nn_check_yield_cached_release failed in transportExecuteDmaHandleCallback!\n"
                      : road == ExecuteRoad::polling
                          ? " <E> ormand_nn_check_yield_cached_release failed in pollAndExecute!\n"
                          : " <E> ormand_nn_check_yield_cached_release failed after graphExecuteCall!\n";
  const char* release =
      road == ExecuteRoad::dmaHandle
          ? " <E> graph resource release after graphExecuteCall failed in transportExecuteDmaHandleCallback!\n"
      : road == ExecuteRoad::polling ? " <E> graph resource release after graphExecuteCall failed in pollAndExecute!\n"
                                     : " <E> graph resource release after graphExecuteCall failed!\n";
  LoadedGraph::Use use(graph);
  // Removed meanwhile, or without an environment: nothing of it to release.
  if (!use.live() || graph.envHandle == 0) return 0;
  if (status == 0 && (graph.vtcmRelease & 1) != 0) {
    // 0 and 1 are success; a negative failure is a failure too.
    const int rc = ormand_nn_check_yield_cached_release(graph.envHandle, coreGraph(graph));
    if (rc != 0 && rc != 1) {
      OrmandLog::log(1, "%s", check);
      return -1;
    }
  } else if (status != 6033 && gpe_cached_release_explicit(graph.envHandle, coreGraph(graph)) != 0) {
    OrmandLog::log(1, "%s", release);
    return -1;
  }
  return 0;
}

int32_t postExecuteRelease(int32_t status, LoadedGraph& graph, ExecuteRoadContext* context, ExecuteRoad road) {
  graphChangeStep(status, graph, context, road);
  return checkOrReleaseGraph(status, graph, road) != 0 ? -1 : status;
}

int32_t executeDmaHandles(const uint64_t* words, uint32_t wordCount, int32_t* status) {
  zelto::DspTimestamp start;
  start.setNow();
  int32_t result;
  // Fewer than nine words: nothing past them is read.
  if (!words || wordCount < 9) {
    OrmandLog::log(1, " <E> execute request of %u words, expected at least 9\n", wordCount);
    result = 1004;
    if (status) *status = result;
    return result;
  }
  if (int rc = fenro_mem_cache_clean(const_cast<uint64_t*>(words), size_t(wordCount) * 8, FENRO_CACHE_INVALIDATE,
                                     FENRO_CACHE_DATA);
      rc != 0)
    OrmandLog::log(2, " <W> Cache flush invalidate for handle failed with err %d.\n", rc);
  ExecuteTimes times;
  std::shared_ptr<LoadedGraph> graph;
  result = graphExecuteCall(uint32_t(words[1]), words[2], uint32_t(words[3]), words[4], uint32_t(words[5]), words[6],
                            times, start, 0, 0, &graph, true);
  if (status) *status = result;
  if (graph) {
    // The graph-change state is the polling context's; its mutex orders this
    // road against that context's thread.
    std::shared_ptr<SkelPollingContext> context = findPollingContext(static_cast<int32_t>(words[8]));
    int32_t released;
    if (context) {
      DspLock lock(context->mutex);
      graphChangeStep(result, *graph, &context->road, ExecuteRoad::dmaHandle);
      released = checkOrReleaseGraph(result, *graph, ExecuteRoad::dmaHandle);
    } else {
      released = checkOrReleaseGraph(result, *graph, ExecuteRoad::dmaHandle);
    }
    if (released != 0) {
      if (status) *status = -1;
      return -1;
    }
  }
  if (words[7] != 0) {
    std::shared_ptr<SkelPollingContext> context = findPollingContext(static_cast<int32_t>(words[8]));
    if (!context) {
      OrmandLog::log(1, " <E> Unable to find polling context\n");
      if (status) *status = -1;
      return -1;
    }
    context->wake();
  }
  return status ? *status : result;
}

namespace {

// The remote call's execute method reaches this handler from the library's load on.
const bool g_executeInstalled = [] {
  setExecuteHandler(&executeDmaHandles);
  return true;
}();

}  // namespace

}  // namespace zelto::pexil

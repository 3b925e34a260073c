// Direct execution for callers in the backend's own process: the caller's
// interface tensors become the core's tensor records, the graph runs through
// the execute road's sequence executor, and the run's profiling data becomes
// profile events.
#include <algorithm>
#include <cstring>
#include <vector>

#include "backend/loading/direct_execute.h"

#include "backend/loading/execute_request.h"
#include "backend/objects/pexil_graph.h"
#include "backend/profiling/execute_profile_data.h"
#include "backend/profiling/execute_profile_steps.h"
#include "backend/profiling/optrace.h"
#include "backend/profiling/profile_objects.h"
#include "backend/router/router.h"
#include "backend/translate/datatype_map.h"
#include "engine/graph/host_records.h"
#include "engine/os/ormand_log.h"
#include "gpe_interface.h"

using namespace zelto::pexil;

namespace {

constexpr uint64_t kRefused = 1004, kProfileFailed = 6006;
constexpr uint32_t kMaxRank = 8;

}  // namespace

// A memory handle is no address and a rank past the record's eight
// dimensions cannot be held: both are refused.
bool zelto::pexil::makeDirectTensorRecords(const zelto::ZeltoTensor* tensors, uint32_t count, uint64_t sequences,
                   std::vector<ormand_nn_tensordef>& out, const char* side) {
  if (count && !tensors) {
    OrmandLog::log(1, " <E> executeGraphNonRpc: no %s tensors\n", side);
    return false;
  }
  out.assign(count, ormand_nn_tensordef{});
  for (uint32_t i = 0; i < count; ++i) {
    const zelto::ZeltoTensor& t = tensors[i];
    if (t.memType != 0) {
      OrmandLog::log(1, " <E> executeGraphNonRpc: %s tensor %u names a memory handle, not data\n", side, i);
      return false;
    }
    if (t.rank > kMaxRank || (t.rank && !t.dimensions)) {
      OrmandLog::log(1, " <E> executeGraphNonRpc: %s tensor %u has rank %u without dimensions the record can hold\n",
                     side, i, t.rank);
      return false;
    }
    ormand_nn_tensordef& r = out[i];
    const uint32_t lead = t.rank < 4 ? 4 - t.rank : 0;
    for (uint32_t d = 0; d < lead; ++d) r.dims[d] = 1;
    if (t.rank) std::memcpy(r.dims + lead, t.dimensions, sizeof(uint32_t) * t.rank);
    r.rank = t.rank < 4 ? 4 : t.rank;
    r.data = t.clientBufData;
    r.dataLen = static_cast<uint32_t>(t.clientBufDataSize / sequences);
    r.data_valid_len = 0;
    r.data_type = convertZeltoDataTypeToDType(t.dataType);
  }
  return true;
}

uint64_t RouterOrmand::executeGraphNonRpc(const object::PexilGraph& graph, uint64_t sequences,
                                          const zelto::ZeltoTensor* inputs, uint32_t numInputs,
                                          const zelto::ZeltoTensor* outputs, uint32_t numOutputs,
                                          ProfileObject* handle, ExecuteProfileData* profile, uint32_t level,
                                          uint64_t environment) {
  if (sequences == 0) {
    OrmandLog::log(1, " <E> executeGraphNonRpc: no batch sequences\n");
    return kRefused;
  }
  std::vector<ormand_nn_tensordef> in, out;
  if (!makeDirectTensorRecords(inputs, numInputs, sequences, in, "input") ||
      !makeDirectTensorRecords(outputs, numOutputs, sequences, out, "output"))
    return kRefused;

  OrmandNNGraph* core = reinterpret_cast<OrmandNNGraph*>(uintptr_t{graph.coreHandle()});
  const bool perOp = level == kProfilingDetailed || level == kProfilingLinting;
  // Traced only for a profile that reads the trace: set in the run's own hold
  // of the graph.
  uint64_t executeTime = 0;
  const int32_t executed =
      executeGraphSequences(environment, core, in, out, sequences, executeTime, handle != nullptr, handle && perOp);
  if (!handle || executed != 0) return static_cast<uint64_t>(static_cast<int64_t>(executed));

  const uint32_t sizing = (36 + 12 * graph.nodeCount()) / 10;
  uint64_t result = 0;
  FetchedProfileData data;
  RunInfo run = getRunInfo(core, environment);
  data.runs = std::move(run.runEvents);
  data.runEvents = std::move(run.yields);
  if (data.runs.empty()) {
    OrmandLog::log(1, " <E> Run events profiling data not found\n");
    result = kProfileFailed;
  } else if (data.runEvents.size() > data.runs.back().yieldCount()) {
    // The list holds every run's yields: keep the last run's.
    data.runEvents.erase(data.runEvents.begin(), data.runEvents.end() - data.runs.back().yieldCount());
  }
  OpTraceInfo trace;
  if (perOp) {
    trace = getOpTraceInfo(core, environment);
    if (trace.entries.empty()) {
      OrmandLog::log(1, " <E> Op trace events profiling data not found\n");
      result = kProfileFailed;
    }
    data.trace = trace.entries;
    data.mainThread = trace.coreValue;
  }
  if (level == kProfilingLinting) {
    data.opInfos = getOpInfo(core, environment);
    if (data.opInfos.empty()) {
      OrmandLog::log(1, " <E> Op info profiling data not found\n");
      result = kProfileFailed;
    }
  }
  // Every later step needs the earlier ones to have succeeded.
  // The sizing value counts the graph's backend nodes, which a loaded graph
  // has none of: the per-op objects are bounded by the record's op slots, as
  // on the execute road.
  uint32_t opSlots = 0;
  if (profile && profile->holder && profile->holder->record && profile->holder->length >= kExecOpSlots + 4)
    std::memcpy(&opSlots, profile->holder->record + kExecOpSlots, 4);
  if (result == 0 &&
      runExecuteProfileSteps(profile, &graph.nodeNames(), data, std::max(sizing, opSlots), -1, level) != 0)
    result = kProfileFailed;
  ProfileObject* object = nullptr;
  if (result == 0 && getProfileObject(&object, handle) == 0 && object && object->optraceFlag &&
      collectOpTraceProfile(object, data.trace, data.runEvents, data.runs, trace.coreValue, trace.traceFnAddress,
                            trace.referenceAddress, 0, graph.name().c_str(), sizing) != 0) {
    OrmandLog::log(1, " <E> Fail to populate non-RPC optrace profiling\n");
    result = kProfileFailed;
  }
  if (result == 0 &&
      zeltoProfileSetEventValue(profile, kExecuteProfile, 3004, executeTime, 1, nullptr, ~uint64_t{0}, -1, -1) != 0) {
    OrmandLog::log(1, " <%c> fail to set event value for execute accel time\n", 'E');
    result = kProfileFailed;
  }
  return result;
}

// After a successful execution with a profile: the run events, yields and (at
// the detailed levels) the op trace and op information are fetched from the
// GPE layer and turned into the profile's events, then the two execution times.
#include <cstring>
#include <vector>

#include "backend/loading/execute_request.h"
#include "backend/loading/multicore_execute.h"
#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/profiling/profile_flat_data.h"
#include "backend/profiling/execute_profile_data.h"
#include "backend/profiling/execute_profile_steps.h"
#include "backend/profiling/optrace.h"
#include "engine/graph/host_records.h"
#include "engine/os/ormand_log.h"
#include "gpe_interface.h"

namespace zelto::pexil {

namespace {

constexpr uint64_t kFetchFailed = 6006, kStoreFailed = 0x7fffffff;
constexpr uint32_t kDetailed = 2, kLinting = 7001;

struct Fetched {
  FetchedProfileData data;
  uint32_t traceWord = 0, ref1 = 0, ref2 = 0;
};

uint64_t retrieveProfileData(uint64_t env, OrmandNNGraph* graph, uint32_t level, Fetched& f) {
  uint32_t nRun = 0, nYield = 0;
  if (gpe_get_run_info_size(env, graph, &nRun, &nYield) != 0) return kFetchFailed;
  f.data.runs.resize(nRun);
  f.data.runEvents.resize(nYield);
  if (gpe_get_run_info(env, graph, f.data.runs.data(), nRun, f.data.runEvents.data(), nYield, 1) != 0)
    return kFetchFailed;
  if (f.data.runs.empty()) {
    OrmandLog::log(1, " <E> Run events profiling data not found\n");
    return kFetchFailed;
  }
  // The list holds the yields of every run since the last fetch, oldest
  // first: keep the last run's, which its run event counts.
  const uint32_t lastYields = f.data.runs.back().yieldCount();
  if (f.data.runEvents.size() > lastYields)
    f.data.runEvents.erase(f.data.runEvents.begin(), f.data.runEvents.end() - lastYields);
  if (level == kDetailed || level == kLinting) {
    uint32_t n = 0;
    void* fn = nullptr;
    const char* ref = nullptr;
    if (gpe_get_trace_info_size(env, graph, &n, &f.traceWord, &fn, &ref) != 0) return kFetchFailed;
    f.ref1 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
    f.ref2 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ref));
    f.data.mainThread = f.traceWord;
    f.data.trace.resize(n);
    if (gpe_get_trace_info(env, graph, f.data.trace.data(), n) != 0) return kFetchFailed;
    if (f.data.trace.empty()) {
      OrmandLog::log(1, " <E> Op trace events profiling data not found\n");
      return kFetchFailed;
    }
  }
  if (level == kLinting) {
    uint32_t n = 0;
    if (gpe_get_op_info_size(env, graph, &n) != 0) return kFetchFailed;
    f.data.opInfos.resize(n);
    if (gpe_get_op_info(env, graph, f.data.opInfos.data(), n) != 0) return kFetchFailed;
    if (f.data.opInfos.empty()) {
      OrmandLog::log(1, " <E> Op info profiling data not found\n");
      return kFetchFailed;
    }
  }
  return 0;
}

// Ticks of the 19.2 MHz timer to microseconds, in single precision as the
// host's figures are.
uint64_t tickMicros(uint64_t start, uint64_t end) {
  const float us = static_cast<float>(end - start) * 52.083332f / 1000.0f;
  return us > 0.0f ? static_cast<uint64_t>(us) : 0;
}

}  // namespace

uint64_t collectExecuteProfile(uint64_t environment, void* flatData, uint32_t flatLength, ExecuteProfileData* holder,
                               OrmandNNGraph* graph, ExecuteTimes& times, uint64_t executionTime, uint64_t contextId,
                               uint64_t graphId, uint32_t coreIndex, uint32_t mcProfiling) {
  uint64_t status = ExecuteProfileData::attach(holder, flatData, flatLength);
  const uint32_t level = status == 0 ? ExecuteProfileData::getProfilingLevel(holder) : 1;
  Fetched f;
  if (status == 0 && retrieveProfileData(environment, graph, level, f) != 0) {
    OrmandLog::log(1, " <E> Fail to retrieve profile data\n");
    status = kFetchFailed;
  }
  if (!f.data.runs.empty()) {
    const auto& last = f.data.runs.back();
    times.excludingWait = tickMicros(last.u64(48), last.u64(56));
    for (auto const& y : f.data.runEvents) times.yield += tickMicros(y.stamps[0], y.stamps[3]);
    if (times.excludingWait > times.yield) times.excludingWait -= times.yield;
  }
  if (status == 0) {
    uint32_t maxOps = 0;
    if (flatLength >= 16) std::memcpy(&maxOps, static_cast<uint8_t const*>(flatData) + 12, 4);
    if (runExecuteProfileSteps(holder, nullptr, f.data, maxOps, static_cast<int32_t>(coreIndex)) != 0) status = kFetchFailed;
  }
  if (status == 0 && (level == kDetailed || level == kLinting) && ExecuteProfileData::getOptionFlag(holder)) {
    auto* p = PexilSingletonProviderInternal::getInstance();
    if (!p->getBundle()) {
      OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
      status = 1100;
    } else {
      std::string name;
      bool found = false;
      {
        Bundle* b = p->getBundle();
        DspLock lock(p->graphIdTables.graphRegistryIdsMutex);
        if (const uint32_t* handle = findRegisteredGraph(*b->graphRegistryIds, contextId, graphId, 0)) {
          found = true;
          if (object::PexilGraph* g = b->graphRegistry->get(*handle)) name = g->name();
        }
      }
      if (!found) {
        status = 6002;
      } else if (buildProfileBuffers(flatData, flatLength, f.data.trace, f.data.runEvents, f.data.runs, f.traceWord,
                                     f.ref1, f.ref2, mcProfiling, name.c_str()) != 0) {
        OrmandLog::log(1, " <E> Fail to populate optrace profiling blob\n");
        status = kStoreFailed;
      }
    }
  }
  if (status == 0) {
    if (zeltoProfileSetEventValue(holder, kExecuteProfile, 3004, executionTime, 1, nullptr, ~0ull, -1, -1) != 0 ||
        zeltoProfileSetEventValue(holder, kExecuteProfile, 3012, times.excludingWait, 1, nullptr, ~0ull, -1, -1) != 0)
      status = kStoreFailed;
  }
  return status;
}

uint64_t recordExecuteTime(ExecuteProfileData* holder, const zelto::DspTimestamp& start) {
  zelto::DspTimestamp now;
  now.setNow();
  const uint64_t elapsed = now.since(start);
  const uint32_t rc = zeltoProfileSetEventValue(holder, kExecuteProfile, 3002, elapsed, 1, nullptr, ~0ull, -1, -1);
  zelto::DspTimestamp again;
  again.setNow();
  OrmandLog::log(5, " <%c> %s time: %llu (ms)\n\n", 'D', getProfileEventName(3002),
                 static_cast<unsigned long long>(again.since(start) / 1000));
  return rc != 0 ? kStoreFailed : 0;
}

}  // namespace zelto::pexil

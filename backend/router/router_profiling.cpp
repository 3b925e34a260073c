#include "backend/router/router_profiling.h"

#include <cstdarg>
#include <cstdio>

#include "backend/profiling/execute_profile_data.h"
#include "backend/profiling/profile_objects.h"
#include "backend/router/router.h"
#include "engine/graph/host_records.h"
#include "engine/os/ormand_log.h"
#include "platform/sedu_debug.h"

// The GPE layer may be absent from an image that links the router alone.
extern "C" {
int gpe_get_run_info_size(uint64_t env, OrmandNNGraph* handle, uint32_t* n_run, uint32_t* n_yield)
    __attribute__((weak));
int gpe_get_run_info(uint64_t env, OrmandNNGraph* handle, void* run_items, uint32_t num_run, void* yield_items,
                     uint32_t num_yield, uint32_t reset) __attribute__((weak));
int ormand_nn_get_info_log_size(uint64_t env, OrmandNNGraph* graph, uint32_t* count) __attribute__((weak));
int ormand_nn_get_info_log(uint64_t env, OrmandNNGraph* graph, void* entries, uint32_t count) __attribute__((weak));
}

RouterOrmand::RunInfo RouterOrmand::getRunInfo(OrmandNNGraph* graph, bool includeFlag, uint64_t environment) {
  RunInfo info;
  uint32_t runs = 0, yields = 0;
  if (!gpe_get_run_info_size || !gpe_get_run_info || gpe_get_run_info_size(environment, graph, &runs, &yields) != 0)
    return {};
  info.runEvents.assign(runs, zelto::pexil::RunInfoRecord{});
  info.yields.assign(yields, zelto::pexil::RunEventRecord{});
  if (gpe_get_run_info(environment, graph, info.runEvents.data(), runs, info.yields.data(), yields,
                       includeFlag ? 1 : 0) != 0)
    return {};
  return info;
}

RouterOrmand::OpTraceInfo RouterOrmand::getOpTraceInfo(OrmandNNGraph* graph, uint64_t environment) {
  OpTraceInfo info;
  uint32_t count = 0;
  void* fn = nullptr;
  const char* reference = nullptr;
  if (ormand_nn_get_trace_info_size(environment, graph, &count, &info.coreValue, &fn, &reference) != 0) return {};
  info.traceFnAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
  info.referenceAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reference));
  info.entries.assign(count, traceevent{});
  if (ormand_nn_get_trace_info(environment, graph, info.entries.data(), count) != 0) return {};
  return info;
}

std::vector<opinfo> RouterOrmand::getOpInfo(OrmandNNGraph* graph, uint64_t environment) {
  uint32_t count = 0;
  if (ormand_nn_get_op_info_size(environment, graph, &count) != 0) return {};
  std::vector<opinfo> infos(count, opinfo{});
  if (ormand_nn_get_op_info(environment, graph, infos.data(), count) != 0) return {};
  return infos;
}

std::vector<zelto::pexil::InfoLogEntry> RouterOrmand::getInfoLog(OrmandNNGraph* graph, uint64_t environment) {
  uint32_t count = 0;
  if (!ormand_nn_get_info_log_size || !ormand_nn_get_info_log ||
      ormand_nn_get_info_log_size(environment, graph, &count) != 0)
    return {};
  std::vector<zelto::pexil::InfoLogEntry> entries(count, zelto::pexil::InfoLogEntry{});
  if (ormand_nn_get_info_log(environment, graph, entries.data(), count) != 0) return {};
  return entries;
}

uint64_t RouterOrmand::prepareExecuteProfiling(zelto::pexil::ProfileObject* handle,
                                               zelto::pexil::ExecuteProfileData* holder, void* record,
                                               uint32_t recordLength, uint32_t& level) {
  using namespace zelto::pexil;
  level = 1;
  if (!handle) return 0;
  if (zeltoProfileReset(handle) != 0) {
    OrmandLog::log(1, " <%c> Fail to reset profile handle before execute.\n", 'E');
    return 6006;
  }
  if (ExecuteProfileData::attach(holder, record, recordLength) != 0) {
    OrmandLog::log(1, " <%c> Fail to set profile pointer\n", 'E');
    return 6000;
  }
  ProfileObject* object = nullptr;
  if (getProfileObject(&object, handle) == 0 && object &&
      (object->level == kProfilingLinting || object->level == kProfilingDetailed))
    level = object->level;
  return 0;
}

uint64_t RouterOrmand::recordExecuteEvent(zelto::pexil::ExecuteProfileData* profile, uint64_t value) {
  using namespace zelto::pexil;
  return zeltoProfileSetEventValue(profile, kExecuteProfile, 8001, value, 4, nullptr, ~uint64_t{0}, -1, -1) != 0 ? 6006
                                                                                                                 : 0;
}

namespace zelto::pexil {

void printInfoLog(const std::vector<InfoLogEntry>& entries, const std::map<uint32_t, std::string>& names) {
  for (const InfoLogEntry& original : entries) {
    InfoLogEntry e = original;
    e.bytes[sizeof e.bytes - 1] = 0;  // the text ends inside the entry
    if (e.code() == 1) {
      auto it = names.find(e.id());
      if (it != names.end() && !it->second.empty())
        OrmandLog::log(1, " <%c> \"%s\" generated: %s\n", 'E', it->second.c_str(),
                       reinterpret_cast<const char*>(e.bytes + 16));
    } else {
      OrmandLog::log(5, " <%c> Unknown info code in ormand_nn_get_info_log response.\n", 'D');
    }
  }
}

void printDebugLine(uint32_t value, const char* format, ...) {
  // "[%x] " then the text, cut at 256 bytes.
  char line[256];
  const int prefix = std::snprintf(line, sizeof line, "[%x] ", value);
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + prefix, sizeof line - prefix, format, args);
  va_end(args);
  Sedu_debug(line, 2, "OrmandLog", 33);
}

}  // namespace zelto::pexil

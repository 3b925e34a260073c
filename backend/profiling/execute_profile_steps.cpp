#include "backend/profiling/execute_profile_steps.h"

#include "engine/os/ormand_log.h"

namespace zelto::pexil {

uint32_t runExecuteProfileSteps(ExecuteProfileData* owner, const OpNameMap* map, const FetchedProfileData& data,
                                uint32_t maxOps, int32_t reserve) {
  return runExecuteProfileSteps(owner, map, data, maxOps, reserve, ExecuteProfileData::getProfilingLevel(owner));
}

uint32_t runExecuteProfileSteps(ExecuteProfileData* owner, const OpNameMap* map, const FetchedProfileData& data,
                                uint32_t maxOps, int32_t reserve, uint32_t level) {
  constexpr uint32_t kProfileFailed = 6006;
  const bool perOp = level == kProfilingDetailed || level == kProfilingLinting;
  const uint32_t yields = data.runs.empty() ? 0 : data.runs.back().yieldCount();
  if (setYieldEventValues(owner, yields, data.runEvents, perOp)) {
    OrmandLog::log(1, " <E> Fail to set event value for yield events\n");
    return kProfileFailed;
  }
  if (perOp) {
    if (data.runs.empty() || setResourcePowerOnEventValues(owner, data.runs.back())) {
      OrmandLog::log(1, " <E> Fail to set event value for resource power on events\n");
      return kProfileFailed;
    }
    OpProfileList objects;
    if (level == kProfilingDetailed) {
      if (processDetailedProfile(data.trace, objects, maxOps)) {
        OrmandLog::log(1, " <E> Fail to process Detailed Profile\n");
        return kProfileFailed;
      }
    } else if (processLintingProfile(data.trace, data.opInfos, objects, maxOps, data.mainThread)) {
      OrmandLog::log(1, " <E> Fail to process Linting Profile\n");
      return kProfileFailed;
    }
    if (setExecuteDetailEventValues(owner, map, objects, ExecuteProfileData::getProfilingLevel(owner), reserve)) {
      OrmandLog::log(1, " <E> Fail to set event value for execute details\n");
      return kProfileFailed;
    }
  }
  return returnZero() ? kProfileFailed : 0;
}

}  // namespace zelto::pexil

#pragma once
// The collection steps that follow the fetch of an execution's run, yield,
// trace and op records: yields, power-on events, the per-op objects of the
// level and their events, in that order. The execute road's collection and
// the direct path both run them.
#include <cstdint>
#include <vector>

#include "backend/profiling/linting_profile.h"

namespace zelto::pexil {

struct FetchedProfileData {
  std::vector<RunInfoRecord> runs;
  std::vector<RunEventRecord> runEvents;  // those of the last run
  std::vector<traceevent> trace;
  std::vector<opinfo> opInfos;
  uint32_t mainThread = 0;
};

// 0, or 6006 after the failing step's line. `maxOps` bounds the per-op objects.
uint32_t runExecuteProfileSteps(ExecuteProfileData* owner, const OpNameMap* map, const FetchedProfileData& data,
                                uint32_t maxOps, int32_t reserve);
// The same at the level the caller profiles at (the direct path's argument),
// which picks the steps; the per-op events still follow the owner's level.
uint32_t runExecuteProfileSteps(ExecuteProfileData* owner, const OpNameMap* map, const FetchedProfileData& data,
                                uint32_t maxOps, int32_t reserve, uint32_t level);

}  // namespace zelto::pexil

#pragma once
// Post-execute collection: the per-op profile objects, the yield and power-on
// events and the per-op events of the detailed and linting levels, written
// into the request's execute record in op id order.
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "backend/objects/profile_records.h"
#include "backend/profiling/execute_profile_data.h"

struct traceevent;

namespace zelto::pexil {

class ZeltoPexilOpProfileObj {
 public:
  virtual ~ZeltoPexilOpProfileObj() = default;
};

class ZeltoPexilOpDetailedProfileObj : public ZeltoPexilOpProfileObj {
 public:
  ~ZeltoPexilOpDetailedProfileObj() override {}
  uint64_t opId = 0;
  uint64_t cycles = 0;
};

class ZeltoPexilOpLintingProfileObj : public ZeltoPexilOpProfileObj {
 public:
  ZeltoPexilOpLintingProfileObj() {
    execBackgroundOps.max_load_factor(1.0f);
    waitBackgroundOps.max_load_factor(1.0f);
  }
  ~ZeltoPexilOpLintingProfileObj() override = default;
  uint64_t opId = 0;
  uint64_t cycles = 0;
  uint64_t waitCycles = 0;
  uint64_t overlapCycles = 0;
  uint64_t overlapWaitCycles = 0;
  uint8_t resources = 0;
  std::unordered_set<uint32_t> execBackgroundOps;
  std::unordered_set<uint32_t> waitBackgroundOps;
};

using OpProfileList = std::vector<std::unique_ptr<ZeltoPexilOpProfileObj>>;

// The op id of a detailed or linting object (0 for the bare base).
uint64_t opProfileId(const ZeltoPexilOpProfileObj& object);

// Whether a trace record belongs to an op.
bool isOpTraceEvent(const traceevent& e);

enum class BackgroundList { kWait, kExec };

uint32_t setYieldEventValues(ExecuteProfileData* owner, uint32_t yieldCount, const std::vector<RunEventRecord>& events,
                             bool collectAlways);
uint32_t setResourcePowerOnEventValues(ExecuteProfileData* owner, const RunInfoRecord& run);
uint32_t processDetailedProfile(const std::vector<traceevent>& trace, OpProfileList& list, uint32_t maxOps);
uint32_t setExecuteDetailEventValues(ExecuteProfileData* owner, const OpNameMap* map, const OpProfileList& list,
                                     uint32_t level, int32_t reserve);
uint32_t setOpProfileObjectEvents(ExecuteProfileData* owner, const OpNameMap* map, const ZeltoPexilOpProfileObj* object,
                                  uint32_t level, uint64_t* total, uint32_t* counter, int32_t reserve);
uint32_t setMissingOpProfileEvents(ExecuteProfileData* owner, const OpNameMap* map, uint32_t level, uint32_t opId,
                                   uint32_t* counter);
uint32_t setBackgroundOpProfileEvents(ExecuteProfileData* owner, const OpNameMap* map,
                                      const ZeltoPexilOpLintingProfileObj& object, BackgroundList which);
uint32_t setOpProfileEventValue(ExecuteProfileData* owner, uint64_t value, uint64_t opId, const std::string& label,
                                uint32_t* counter, uint32_t event, uint32_t unit, int32_t reserve);
uint32_t returnZero();

}  // namespace zelto::pexil

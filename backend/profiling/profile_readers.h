#pragma once
// Readers of a returned profile record: one labelled event per field, the
// meaning each field has for the receiving side. The DSP does not call them;
// they are the writers' inverse. Every count in the record is bounded by the
// record's bytes before it is used.
#include <cstdint>

#include "backend/profiling/execute_profile_data.h"

namespace zelto::pexil {

// The receiving side's profile (on the host it is the host's own).
class ReceivingProfile {
 public:
  virtual ~ReceivingProfile() = default;
  // 0 when recorded.
  virtual uint32_t setEventValue(uint32_t kind, uint32_t event, uint64_t value, uint32_t unit, const char* name,
                                 uint64_t opId, int32_t reserve, int32_t spare) = 0;
  virtual uint32_t setEventBuffer(uint32_t kind, uint32_t event, const void* buffer, uint64_t length) = 0;
  virtual uint32_t getProfilingLevel() = 0;
};

enum class BackgroundRecordList { kA, kB };

uint32_t emitLoadProfileEvents(const void* record, uint32_t length, ReceivingProfile* profile, int32_t reserve);
uint32_t emitFinalizeProfileEvents(const void* record, uint32_t length, ReceivingProfile* profile, int32_t reserve);
uint32_t emitFreeProfileEvents(const void* record, uint32_t length, ReceivingProfile* profile, int32_t reserve);
uint32_t emitExecuteProfileEvents(const void* record, uint32_t length, ReceivingProfile* profile, const OpNameMap* map,
                                  int32_t reserve);
uint32_t emitOpRecordEvents(ReceivingProfile* profile, const OpNameMap* map, const uint8_t* opRecord, uint32_t level,
                            uint32_t unit, int32_t reserve);
uint32_t emitMissingOpRecordEvents(ReceivingProfile* profile, const OpNameMap* map, uint32_t level, uint32_t opId,
                                   uint32_t unit);
uint32_t emitBackgroundOpEvents(ReceivingProfile* profile, const OpNameMap* map, const uint8_t* opRecord,
                                uint32_t unit, BackgroundRecordList which, int32_t reserve);
uint32_t setOpEventValue(ReceivingProfile* profile, uint64_t value, uint64_t opId, const std::string& label,
                         uint32_t event, uint32_t unit, int32_t reserve);

}  // namespace zelto::pexil

#pragma once
// The execute record (type 19): its layout, the holder object of an execute
// request, the writers that place one event value, the yield table and the
// initialisers; the op event labels shared with collection and the readers.
//
// Every op record ends inside the N op slots, inside the size word and inside
// the bytes the request carried: the count words of the record are the
// host's and collection raises them itself, so they are no bound.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "backend/profiling/profile_flat_data.h"

namespace zelto::pexil {

constexpr uint32_t kProfilingOff = 0;
constexpr uint32_t kProfilingDetailed = 2;
constexpr uint32_t kProfilingLinting = 7001;

// Byte offsets of the execute record.
constexpr uint32_t kExecSize = 0;
constexpr uint32_t kExecLevel = 8;
constexpr uint32_t kExecOpSlots = 12;
constexpr uint32_t kExecRecordCount = 16;
constexpr uint32_t kExecBackend = 20;
constexpr uint32_t kExecYieldCount = 80;
constexpr uint32_t kExecYieldTable = 88;
constexpr uint32_t kExecYieldSlots = 32;
constexpr uint32_t kExecYieldRecordBytes = 32;
constexpr uint32_t kExecOptraceFlag = 1112;
constexpr uint32_t kExecOpRecords = 1144;
constexpr uint32_t kOpRecordBytes = 16;
constexpr uint32_t kOpLintingRecordBytes = 208;
constexpr uint32_t kOptraceHeaderBytes = 24;

// Offsets inside a 208-byte linting op record.
constexpr uint32_t kLintNode = 0;
constexpr uint32_t kLintWait = 8;
constexpr uint32_t kLintOverlap = 16;
constexpr uint32_t kLintOverlapWait = 24;
constexpr uint32_t kLintOpId = 32;
constexpr uint32_t kLintListA = 40;
constexpr uint32_t kLintListB = 120;
constexpr uint32_t kLintResources = 200;
constexpr uint32_t kLintUsedA = 201;
constexpr uint32_t kLintUsedB = 202;
constexpr uint32_t kLintListEntries = 10;

using OpNameMap = std::map<uint32_t, std::string>;

// The execute request's profile; its address is the profile argument of the writers.
class ExecuteProfileData {
 public:
  std::unique_ptr<ProfileDataHolder> holder;

  // `length` is what the request carried at `record`; a layout that does not fit it is refused.
  static uint32_t attach(ExecuteProfileData* profile, void* record, uint32_t length);
  static uint32_t setEventValue(ExecuteProfileData* profile, uint32_t event, uint64_t value, uint32_t unit,
                                const char* name, uint64_t opId, int32_t reserve);
  static uint32_t setEventBuffer(ExecuteProfileData*) { return kProfileNotSupported; }
  static uint32_t getProfilingLevel(const ExecuteProfileData* profile);
  static uint8_t getOptionFlag(const ExecuteProfileData* profile);
  static uint32_t setRecordIndex(ExecuteProfileData* profile, uint32_t n);
  static uint32_t addYieldRecord(ExecuteProfileData* profile, uint64_t release, uint64_t wait, uint64_t restore);
  static uint32_t resetYieldRecords(ExecuteProfileData* profile, uint64_t n);
};

// Bytes of a record with N op slots before its op-trace header.
constexpr uint64_t executeRecordBytes(uint32_t opSlots) { return kExecOpRecords + uint64_t{opSlots} * kOpRecordBytes; }

// Whether an execute record of `length` received bytes carries its fixed part and N slots.
bool executeRecordFits(const void* record, uint32_t length);

// The buffer event of an execute or load profile (flat data carries none).
uint32_t zeltoProfileSetEventBuffer(void* profile, uint32_t kind, uint32_t event, const void* buffer, uint64_t length);

uint32_t initExecuteProfileFlatData(void* record, uint32_t size, uint32_t opSlots, uint8_t optraceFlag,
                                    uint32_t optraceCapacity);
uint32_t setProfileFlatDataLevel(void* record, uint32_t level);

// "Input OpId_2 ", "Output OpId_3 ", "name:OpId_7 " or "OpId_7 ", then the suffix.
void makeOpEventLabel(std::string& label, const OpNameMap* map, uint32_t opId, const char* suffix);

}  // namespace zelto::pexil

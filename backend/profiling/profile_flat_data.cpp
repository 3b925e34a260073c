/*
 * Decides which profiling events a level collects and writes them into the flat records of load,
 * execute and free requests. A record begins with a size, a type and a level word; the attach
 * functions check type and level and, for load and free, bind the record to a holder. Values then
 * arrive through zeltoProfileSetEventValue, which picks the writer by kind. The load and free
 * writers share one path that asks isProfileEventEnabled first, then overwrites a fixed slot or
 * appends to a per-graph array. A record has to be initialised before it is attached.
 */
#include "backend/profiling/profile_flat_data.h"

#include <cstring>

#include "backend/profiling/execute_profile_data.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

// Levels as they stand in the record's word at byte 8. Any other nonzero level is accepted too and
// collects just the kAll events.
constexpr uint32_t kLevelOff = 0;
constexpr uint32_t kLevelDetailed = 2;
constexpr uint32_t kLevelLinting = 7001;
// The size, type and level words, the least that checkRecord and the level test after it read.
constexpr uint32_t kHeaderBytes = 12;

// The levels at which an event is collected. kAll sets no condition, not even against level 0: an
// off record is dropped at attach, before its events could get here.
enum Gate : uint8_t { kAll, kDetailedOrLinting, kDetailedOnly, kLintingOnly };

struct EventRow {
  uint32_t code;
  const char* name;  // null: no display name
  Gate gate;
};

// A nonzero code without a row counts as disabled at every level, and the load and free writers
// then report success without storing anything, so a new event needs a row here. The search takes
// the first match and does not depend on the order.
constexpr EventRow kEvents[] = {
    {100, "ZELTO (load binary) time", kAll},
    {300, "ZELTO (finalize) time", kAll},
    {400, "ZELTO (execute) time", kAll},
    {404, "Node time", kDetailedOrLinting},
    {405, "Queue wait time", kAll},
    {500, "ZELTO (deinit) time", kAll},
    {600, nullptr, kDetailedOnly},
    {1002, "RPC (load binary) time", kAll},
    {1003, "ZELTO accelerator (load binary) time", kAll},
    {1004, "Accelerator (load binary) time", kAll},
    {2001, "RPC (finalize) time", kAll},
    {2002, "ZELTO accelerator (finalize) time", kAll},
    {2003, "Accelerator (finalize) time", kAll},
    {3001, "RPC (execute) time", kAll},
    {3002, "ZELTO accelerator (execute) time", kAll},
    {3003, "Accelerator (execute) time (cycles)", kDetailedOnly},
    {3004, "Accelerator (execute) time", kAll},
    {3005, "Misc accelerator time", kDetailedOrLinting},
    {3006, nullptr, kAll},
    {3007, nullptr, kAll},
    {3008, nullptr, kAll},
    {3009, "Num times yield occured", kAll},
    {3010, "Time for initial VTCM acquire", kAll},
    {3011, "Time for SARN + TOLM power on and acquire", kAll},
    {3012, "Accelerator (execute excluding wait) time", kAll},
    {4001, "RPC (deinit) time", kAll},
    {4002, "ZELTO Accelerator (deinit) time", kAll},
    {4003, "Accelerator (deinit) time", kAll},
    {5001, "Wait (Scheduler) time", kLintingOnly},
    {5002, "Overlap time", kLintingOnly},
    {5003, "Overlap (wait) time", kLintingOnly},
    {5004, "Resources", kLintingOnly},
    {5005, nullptr, kLintingOnly},
    {5006, nullptr, kLintingOnly},
    {6001, "Accelerator (critical path execute) time (cycles)", kLintingOnly},
    {8001, "Number of SARN threads used", kAll},
    {9001, "ZELTO (ApplyBinarySection) time", kAll},
    {9002, "RPC (ApplyBinarySection) time", kAll},
    {9003, "ZELTO accelerator (ApplyBinarySection) time", kAll},
    {9004, "Accelerator (ApplyBinarySection) time", kAll},
    {10001, "Update Binary Section", kAll},
    {10002, "Read Metadata From Binary Section", kAll},
    {10003, "Validate ZELTO tensors", kAll},
    {10004, "Initialize", kAll},
    {10005, "Finalize to Update Const", kAll},
    {10006, "Format and Serialize", kAll},
    {10007, "Free Resources", kAll},
    {11001, "ZELTO (finalizeAfterTensorUpdates) time", kAll},
};

const EventRow* findEvent(uint32_t code) {
  for (const EventRow& r : kEvents)
    if (r.code == code) return &r;
  return nullptr;
}

bool isExtendedProfileEventSupported(uint32_t) { return false; }

uint32_t u32At(const uint8_t* r, uint32_t at) {
  uint32_t v;
  std::memcpy(&v, r + at, 4);
  return v;
}
void putU32(uint8_t* r, uint32_t at, uint32_t v) { std::memcpy(r + at, &v, 4); }
void putU64(uint8_t* r, uint32_t at, uint64_t v) { std::memcpy(r + at, &v, 8); }

// Whether the holder's record has `bytes` writable bytes at `at`.
bool fits(const ProfileDataHolder& h, uint64_t at, uint64_t bytes) { return at + bytes <= h.length; }

// The common checks of the three attach operations.
uint32_t checkRecord(void** record, uint32_t length, bool needOwner, uint32_t type) {
  // `needOwner` tells whether the caller has a profile object to bind; execute, which binds none,
  // passes true.
  if (!needOwner || !record || !*record) {
    OrmandLog::log(1, " <E> Invalid profile flat data or profile pointer\n");
    return kProfileMissing;
  }
  if (length < kHeaderBytes) {
    // Too short to hold even the type word: the same as no record.
    OrmandLog::log(1, " <E> Invalid profile flat data or profile pointer\n");
    return kProfileMissing;
  }
  const uint8_t* r = static_cast<const uint8_t*>(*record);
  const uint32_t found = u32At(r, 4);
  // Compared before the record is bound, so that a free record cannot reach the load writer, which
  // would apply its own offsets to it.
  if (found != type) {
    OrmandLog::log(1, " <E> Invalid profile flat data type %u\n", found);
    return kProfileInvalid;
  }
  return 0;
}

uint32_t attachTo(std::unique_ptr<ProfileDataHolder>& holder, void* record, uint32_t length) {
  if (!record) {
    OrmandLog::log(1, " <E> invalide profile handle\n");
    return kProfileMissing;
  }
  // The holder is made on the first attach and reused afterwards. It keeps the pointer, not a
  // copy, so the record has to stay alive as long as values are written.
  if (!holder) makeProfileDataHolder(holder);
  holder->record = static_cast<uint8_t*>(record);
  holder->length = length;
  return 0;
}

// The shape both per-graph writers share.
struct PerGraphLayout {
  // Byte offset of the 64-bit value that is overwritten in place.
  uint32_t fixedSlot;
  // Byte offset of the 32-bit number of value slots.
  uint32_t capacity;
  // Byte offset of the 32-bit count of values written, kept for whoever reads the record.
  uint32_t count;
  // Byte offset of the first 64-bit per-graph value.
  uint32_t values;
};

uint32_t appendPerGraph(ProfileDataHolder& h, const PerGraphLayout& l, uint64_t value) {
  const uint32_t capacity = u32At(h.record, l.capacity);
  // The holder's own count picks the slot: with two values stored, the next goes 16 bytes past the
  // first. The 64-bit arithmetic keeps a large count from wrapping before the bounds test.
  const uint64_t at = l.values + uint64_t{h.count} * 8;
  // Both limits must hold: the capacity word is only a claim in the record, while the length is
  // what was attached.
  if (h.count >= capacity || !fits(h, at, 8)) {
    OrmandLog::log(1, " <E> number of graphs exceed the max number of graphs allocated for flat data\n");
    return kProfileInvalid;
  }
  putU64(h.record, static_cast<uint32_t>(at), value);
  // The value goes in before the count, and the record's count and the holder's move together.
  putU32(h.record, l.count, u32At(h.record, l.count) + 1);
  ++h.count;
  return 0;
}

// Start of every writer: the record, and whether its level collects the event.
ProfileDataHolder* recordOf(std::unique_ptr<ProfileDataHolder>* holder, uint32_t& result) {
  if (!holder || !*holder || !(*holder)->record) {
    OrmandLog::log(1, " <E> invalid profile handle\n");
    result = kProfileMissing;
    return nullptr;
  }
  result = 0;
  return holder->get();
}

// Sorts an event into one of four outcomes: accepted without storing, written to the fixed slot,
// appended per graph, or refused as invalid. A writer with fewer codes passes one twice, as free
// does with 4002 and 4003.
uint32_t setPerGraphEvent(ProfileDataHolder& h, const PerGraphLayout& l, uint32_t event, uint64_t value,
                          uint32_t accepted, uint32_t fixedA, uint32_t fixedB, uint32_t appendA, uint32_t appendB) {
  // An event the level does not collect is a success, so callers can report every event without
  // asking for the level first.
  if (!isProfileEventEnabled(u32At(h.record, 8), event)) return 0;
  if (event == accepted) return 0;
  if (event == fixedA || event == fixedB) {
    // A second write replaces the first. There is no length test here: the record must hold the 32
    // bytes that attachProfileToLoad and attachProfileToFree ask for.
    putU64(h.record, l.fixedSlot, value);
    return 0;
  }
  if (event == appendA || event == appendB) return appendPerGraph(h, l, value);
  OrmandLog::log(1, " <E> invalid event type\n");
  return kProfileInvalid;
}

constexpr PerGraphLayout kLoadLayout{kLoadFixedSlot, kLoadCapacity, kLoadCount, kLoadValues};
constexpr PerGraphLayout kFreeLayout{kFreeFixedSlot, kFreeCapacity, kFreeCount, kFreeValues};
// Bytes a record must hold before its fixed fields are written.
constexpr uint32_t kPerGraphHeaderBytes = 32;

}  // namespace

void makeProfileDataHolder(std::unique_ptr<ProfileDataHolder>& owner) {
  owner = std::make_unique<ProfileDataHolder>();
}

void destroyProfileDataHolder(std::unique_ptr<ProfileDataHolder>& owner) { owner.reset(); }

uint32_t LoadProfileData::attach(LoadProfileData* profile, void* record, uint32_t length) {
  if (!profile) {
    OrmandLog::log(1, " <E> invalide profile handle\n");
    return kProfileMissing;
  }
  return attachTo(profile->holder, record, length);
}

uint32_t LoadProfileData::setEventValue(LoadProfileData* profile, uint32_t event, uint64_t value) {
  uint32_t result;
  ProfileDataHolder* h = recordOf(profile ? &profile->holder : nullptr, result);
  if (!h) return result;
  // 100 is accepted but not stored; 1003 and 2002 share the fixed slot, so the later one stays;
  // 1004 and 2003 append one value per call.
  return setPerGraphEvent(*h, kLoadLayout, event, value, 100, 1003, 2002, 1004, 2003);
}

uint32_t LoadProfileData::getProfilingLevel(const LoadProfileData* profile) {
  // Without an attached record the answer is 0, the same as a record whose level is off.
  if (!profile || !profile->holder || !profile->holder->record) return 0;
  return u32At(profile->holder->record, 8);
}

uint32_t FreeProfileData::attach(FreeProfileData* profile, void* record, uint32_t length) {
  if (!profile) {
    OrmandLog::log(1, " <E> invalide profile handle\n");
    return kProfileMissing;
  }
  return attachTo(profile->holder, record, length);
}

uint32_t FreeProfileData::setEventValue(FreeProfileData* profile, uint32_t event, uint64_t value) {
  uint32_t result;
  ProfileDataHolder* h = recordOf(profile ? &profile->holder : nullptr, result);
  if (!h) return result;
  // 500 is accepted but not stored, 4002 fills the fixed slot and 4003 appends one value per call.
  return setPerGraphEvent(*h, kFreeLayout, event, value, 500, 4002, 4002, 4003, 4003);
}

uint32_t FreeProfileData::getProfilingLevel(const FreeProfileData* profile) {
  if (!profile || !profile->holder || !profile->holder->record) return 0;
  return u32At(profile->holder->record, 8);
}

uint32_t attachProfileToLoad(void** record, uint32_t length, LoadProfileData* profile) {
  if (uint32_t r = checkRecord(record, length, profile != nullptr, kLoadFlatDataType)) return r;
  // Level off is a success that clears the caller's pointer, which is why it comes in as void**.
  // It is tested before the 32-byte check, so an off record may be as short as 12 bytes.
  if (u32At(static_cast<const uint8_t*>(*record), 8) == kLevelOff) {
    *record = nullptr;
    return 0;
  }
  // The fixed fields are written in place: a record without them is refused.
  if (length < kPerGraphHeaderBytes) {
    OrmandLog::log(1, " <E> Invalid profile flat data or profile pointer\n");
    return kProfileMissing;
  }
  return LoadProfileData::attach(profile, *record, length);
}

uint32_t attachProfileToFree(void** record, uint32_t length, FreeProfileData* profile) {
  if (uint32_t r = checkRecord(record, length, profile != nullptr, kFreeFlatDataType)) return r;
  // As for load, an off record clears the caller's pointer and leaves the profile unbound.
  if (u32At(static_cast<const uint8_t*>(*record), 8) == kLevelOff) {
    *record = nullptr;
    return 0;
  }
  if (length < kPerGraphHeaderBytes) {
    OrmandLog::log(1, " <E> Invalid profile flat data or profile pointer\n");
    return kProfileMissing;
  }
  return FreeProfileData::attach(profile, *record, length);
}

// Checks type and level only; no holder is bound and nothing beyond the first 12 bytes is looked
// at.
uint32_t attachProfileToExecute(void** record, uint32_t length) {
  if (uint32_t r = checkRecord(record, length, true, kExecuteFlatDataType)) return r;
  if (u32At(static_cast<const uint8_t*>(*record), 8) == kLevelOff) *record = nullptr;
  return 0;
}

// `profile` is cast according to `kind` without a check, so the two must match. `unit`, `name`,
// `opId` and `reserve` reach the execute writer only.
uint32_t zeltoProfileSetEventValue(void* profile, uint32_t kind, uint32_t event, uint64_t value, uint32_t unit,
                                   const char* name, uint64_t opId, int32_t reserve, int32_t /*spare*/) {
  if (!profile) {
    OrmandLog::log(1, " <E> Invalid profile pointer\n");
    return kProfileMissing;
  }
  uint32_t r;
  switch (kind) {
    case kLoadProfile:
      r = LoadProfileData::setEventValue(static_cast<LoadProfileData*>(profile), event, value);
      break;
    case kExecuteProfile:
      r = ExecuteProfileData::setEventValue(static_cast<ExecuteProfileData*>(profile), event, value, unit, name, opId,
                                            reserve);
      break;
    case kFreeProfile:
      r = FreeProfileData::setEventValue(static_cast<FreeProfileData*>(profile), event, value);
      break;
    default:
      OrmandLog::log(1, " <E> Invalid profile type %d\n", static_cast<int>(kind));
      return kProfileInvalid;
  }
  // Any failure of a writer becomes kProfileInvalid, so a holder without a record looks the same
  // to the caller as a full one.
  if (r != 0) {
    OrmandLog::log(1, " <E> Fail to set event value for event type %u\n", event);
    return kProfileInvalid;
  }
  return 0;
}

const char* getProfileEventName(uint32_t event) {
  const EventRow* r = findEvent(event);
  // Never null, also for rows without a name such as 5005, so the result can be turned into a
  // std::string directly.
  return r && r->name ? r->name : "Unknown event type";
}

bool isProfileEventEnabled(uint32_t level, uint32_t event) {
  // Code 0 passes at every level without a row in the table.
  if (event == 0) return true;
  const EventRow* r = findEvent(event);
  if (!r) {
    if (isExtendedProfileEventSupported(event)) return true;
    return level == kLevelDetailed && event == 600;
  }
  // For example, 404 passes at levels 2 and 7001, 3003 only at 2 and 6001 only at 7001.
  switch (r->gate) {
    case kAll:
      return true;
    case kDetailedOrLinting:
      return level == kLevelDetailed || level == kLevelLinting;
    case kDetailedOnly:
      return level == kLevelDetailed;
    case kLintingOnly:
      return level == kLevelLinting;
  }
  return false;
}

// No length comes in, so the caller must provide room for the header fields and `graphCapacity`
// values of 8 bytes. The value slots are not cleared; the zero count marks them as unused.
uint32_t initLoadProfileFlatData(void* record, uint32_t level, uint32_t graphCapacity) {
  if (!record) {
    OrmandLog::log(1, " <%c> Invalid profile flat data\n", 'E');
    return kProfileMissing;
  }
  uint8_t* r = static_cast<uint8_t*>(record);
  // The size word is 32 whatever the capacity, so it does not cover the per-graph values.
  putU32(r, 0, 32);
  putU32(r, 4, kLoadFlatDataType);
  putU32(r, 8, level);
  putU32(r, kLoadCapacity, graphCapacity);
  putU32(r, kLoadCount, 0);
  return 0;
}

// Differs from the load version in that the caller supplies the size word; it is stored as given,
// without comparing it to the capacity.
uint32_t initFreeProfileFlatData(void* record, uint32_t level, uint32_t size, uint32_t graphCapacity) {
  if (!record) {
    OrmandLog::log(1, " <%c> Invalid profile flat data\n", 'E');
    return kProfileMissing;
  }
  uint8_t* r = static_cast<uint8_t*>(record);
  putU32(r, 0, size);
  putU32(r, 4, kFreeFlatDataType);
  putU32(r, 8, level);
  putU32(r, kFreeCapacity, graphCapacity);
  putU32(r, kFreeCount, 0);
  return 0;
}

}  // namespace zelto::pexil

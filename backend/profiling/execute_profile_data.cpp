#include "backend/profiling/execute_profile_data.h"

#include <algorithm>
#include <cstring>

#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

uint32_t u32At(const uint8_t* r, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, r + at, 4);
  return v;
}
uint64_t u64At(const uint8_t* r, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, r + at, 8);
  return v;
}
void putU32(uint8_t* r, uint64_t at, uint32_t v) { std::memcpy(r + at, &v, 4); }
void putU64(uint8_t* r, uint64_t at, uint64_t v) { std::memcpy(r + at, &v, 8); }

const char kTooManyOps[] = " <E> number of ops exceed the max number of ops allocated for flat data\n";

// Where the op records end: the N slots, the size word and the received bytes all bound them.
uint64_t opRecordLimit(const ProfileDataHolder& h) {
  const uint64_t slots = executeRecordBytes(u32At(h.record, kExecOpSlots));
  return std::min({slots, uint64_t{u32At(h.record, kExecSize)}, uint64_t{h.length}});
}

uint64_t opRecordAt(uint32_t index, bool linting) {
  return kExecOpRecords + uint64_t{index} * (linting ? kOpLintingRecordBytes : kOpRecordBytes);
}

bool opRecordFits(const ProfileDataHolder& h, uint32_t index, bool linting) {
  return opRecordAt(index, linting) + (linting ? kOpLintingRecordBytes : kOpRecordBytes) <= opRecordLimit(h);
}

void writeNode(ProfileDataHolder& h, uint32_t index, bool linting, uint64_t opId, uint64_t value) {
  const uint64_t at = opRecordAt(index, linting);
  if (linting) {
    putU64(h.record, at + kLintNode, value);
    putU64(h.record, at + kLintOpId, opId);
    h.record[at + kLintUsedA] = 0;
    h.record[at + kLintUsedB] = 0;
  } else {
    putU64(h.record, at, opId);
    putU64(h.record, at + 8, value);
  }
}

uint32_t setNodeValue(ProfileDataHolder& h, uint32_t level, uint64_t value, uint32_t unit, uint64_t opId) {
  if (static_cast<int64_t>(opId) < 0) {
    OrmandLog::log(1, " <E> valid op id required when adding op cycle profile.\n");
    return kProfileInvalid;
  }
  const uint32_t k = u32At(h.record, kExecRecordCount);
  const uint32_t c = h.count;
  if (unit == 1) {
    if (c >= k || !opRecordFits(h, c, false)) {
      OrmandLog::log(1, kTooManyOps);
      return kProfileInvalid;
    }
    writeNode(h, c, false, opId, value);
    ++h.count;
    return 0;
  }
  const bool linting = level == kProfilingLinting;
  uint32_t index;
  if (opId == 2 || opId == 3) {
    index = static_cast<uint32_t>(opId - 2);
  } else {
    // The reserve argument never places a record at K: K slots are all the host counted.
    if (uint64_t{c} + 2 >= k) {
      OrmandLog::log(1, kTooManyOps);
      return kProfileInvalid;
    }
    index = c + 2;
  }
  if (!opRecordFits(h, index, linting)) {
    OrmandLog::log(1, kTooManyOps);
    return kProfileInvalid;
  }
  writeNode(h, index, linting, opId, value);
  if (opId != 2 && opId != 3) ++h.count;
  return 0;
}

uint32_t setLintingDetail(ProfileDataHolder& h, uint32_t event, uint64_t value, uint64_t opId) {
  const uint32_t k = u32At(h.record, kExecRecordCount);
  const uint64_t target = opId == 2 ? 0 : opId == 3 ? 1 : uint64_t{h.count} + 1;
  if (target >= k || !opRecordFits(h, static_cast<uint32_t>(target), true)) {
    OrmandLog::log(1, kTooManyOps);
    return kProfileInvalid;
  }
  const uint64_t at = opRecordAt(static_cast<uint32_t>(target), true);
  if (u64At(h.record, at + kLintOpId) != opId) {
    OrmandLog::log(1, " <E> op id must match the latest node's op id when adding additional node data\n");
    return kProfileInvalid;
  }
  switch (event) {
    case 5001:
      putU64(h.record, at + kLintWait, value);
      return 0;
    case 5002:
      putU64(h.record, at + kLintOverlap, value);
      return 0;
    case 5003:
      putU64(h.record, at + kLintOverlapWait, value);
      return 0;
    case 5004:
      h.record[at + kLintResources] = static_cast<uint8_t>(value);
      return 0;
    default:
      break;
  }
  const uint32_t usedAt = event == 5005 ? kLintUsedA : kLintUsedB;
  const uint32_t listAt = event == 5005 ? kLintListA : kLintListB;
  const uint8_t used = h.record[at + usedAt];
  if (used >= kLintListEntries) {
    OrmandLog::log(2, " <W> ignoring as maximum number of background ops have been recorded\n");
    return 0;
  }
  putU64(h.record, at + listAt + uint64_t{used} * 8, value);
  h.record[at + usedAt] = used + 1;
  return 0;
}

ProfileDataHolder* recordOf(const ExecuteProfileData* profile) {
  if (!profile || !profile->holder || !profile->holder->record) return nullptr;
  return profile->holder.get();
}

}  // namespace

bool executeRecordFits(const void* record, uint32_t length) {
  if (!record || length < kExecOpRecords) return false;
  const uint8_t* r = static_cast<const uint8_t*>(record);
  const uint64_t need = executeRecordBytes(u32At(r, kExecOpSlots));
  return need <= length && need <= u32At(r, kExecSize);
}

uint32_t ExecuteProfileData::attach(ExecuteProfileData* profile, void* record, uint32_t length) {
  if (!profile || !record) {
    OrmandLog::log(1, " <E> invalide profile handle\n");
    return kProfileMissing;
  }
  if (!executeRecordFits(record, length)) {
    OrmandLog::log(1, " <E> execute profile flat data does not fit its buffer of %u bytes\n", length);
    return kProfileInvalid;
  }
  if (!profile->holder) makeProfileDataHolder(profile->holder);
  profile->holder->record = static_cast<uint8_t*>(record);
  profile->holder->length = length;
  return 0;
}

uint32_t ExecuteProfileData::setEventValue(ExecuteProfileData* profile, uint32_t event, uint64_t value,
                                           uint32_t unit, const char*, uint64_t opId, int32_t) {
  ProfileDataHolder* h = recordOf(profile);
  if (!h) {
    OrmandLog::log(1, " <E> invalid profile handle\n");
    return kProfileMissing;
  }
  const uint32_t level = u32At(h->record, kExecLevel);
  if (!isProfileEventEnabled(level, event)) return 0;
  uint32_t at = 0;
  switch (event) {
    case 3002: at = 24; break;
    case 3004: at = 32; break;
    case 3012: at = 40; break;
    case 3003:
    case 6001: at = 48; break;
    case 3005: at = 56; break;
    case 3010: at = 64; break;
    case 3011: at = 72; break;
    case 3009: at = kExecYieldCount; break;
    case 404: return setNodeValue(*h, level, value, unit, opId);
    case 5001:
    case 5002:
    case 5003:
    case 5004:
    case 5005:
    case 5006: return setLintingDetail(*h, event, value, opId);
    default:
      OrmandLog::log(1, " <E> invalid event type\n");
      return kProfileInvalid;
  }
  putU64(h->record, at, value);
  return 0;
}

uint32_t ExecuteProfileData::getProfilingLevel(const ExecuteProfileData* profile) {
  const ProfileDataHolder* h = recordOf(profile);
  return h ? u32At(h->record, kExecLevel) : 0;
}

uint8_t ExecuteProfileData::getOptionFlag(const ExecuteProfileData* profile) {
  const ProfileDataHolder* h = recordOf(profile);
  return h ? h->record[kExecOptraceFlag] : 0;
}

uint32_t ExecuteProfileData::setRecordIndex(ExecuteProfileData* profile, uint32_t n) {
  ProfileDataHolder* h = recordOf(profile);
  if (!h) {
    OrmandLog::log(1, " <E> invalid profile handle\n");
    return kProfileMissing;
  }
  putU32(h->record, kExecRecordCount, n);
  return 0;
}

uint32_t ExecuteProfileData::addYieldRecord(ExecuteProfileData* profile, uint64_t release, uint64_t wait,
                                            uint64_t restore) {
  ProfileDataHolder* h = recordOf(profile);
  if (!h) {
    OrmandLog::log(1, " <E> invalid profile handle\n");
    return kProfileMissing;
  }
  const uint64_t c = u64At(h->record, kExecYieldCount);
  putU64(h->record, kExecYieldCount, c + 1);
  if (c < kExecYieldSlots) {
    const uint64_t at = kExecYieldTable + c * kExecYieldRecordBytes;
    putU64(h->record, at, release);
    putU64(h->record, at + 8, wait);
    putU64(h->record, at + 16, restore);
  }
  return 0;
}

uint32_t ExecuteProfileData::resetYieldRecords(ExecuteProfileData* profile, uint64_t n) {
  ProfileDataHolder* h = recordOf(profile);
  if (!h) {
    OrmandLog::log(1, " <E> invalid profile handle\n");
    return kProfileMissing;
  }
  putU64(h->record, kExecYieldCount, 0);
  std::memset(h->record + kExecYieldTable, 0, std::min<uint64_t>(n, kExecYieldSlots) * kExecYieldRecordBytes);
  return 0;
}

uint32_t zeltoProfileSetEventBuffer(void* profile, uint32_t kind, uint32_t event, const void*, uint64_t) {
  if (!profile) {
    OrmandLog::log(1, " <E> Invalid profile pointer\n");
    return kProfileMissing;
  }
  uint32_t r;
  switch (kind) {
    case kLoadProfile:
      r = LoadProfileData::setEventBuffer(static_cast<LoadProfileData*>(profile));
      break;
    case kExecuteProfile:
      r = ExecuteProfileData::setEventBuffer(static_cast<ExecuteProfileData*>(profile));
      break;
    default:
      OrmandLog::log(1, " <E> Unsupported or invalid profile type %d\n", static_cast<int>(kind));
      return kProfileInvalid;
  }
  if (r != 0) {
    OrmandLog::log(1, " <E> Fail to set event value for event type %u\n", event);
    return kProfileInvalid;
  }
  return 0;
}

uint32_t initExecuteProfileFlatData(void* record, uint32_t size, uint32_t opSlots, uint8_t optraceFlag,
                                    uint32_t optraceCapacity) {
  if (!record) {
    OrmandLog::log(1, " <%c> Invalid profile flat data\n", 'E');
    return kProfileMissing;
  }
  // The header is written at the end of the slots: the record must reach it.
  const uint64_t need = executeRecordBytes(opSlots) + ((optraceFlag & 1) ? kOptraceHeaderBytes : 0);
  if (size < need) {
    OrmandLog::log(1, " <%c> Invalid profile flat data\n", 'E');
    return kProfileInvalid;
  }
  uint8_t* r = static_cast<uint8_t*>(record);
  putU32(r, kExecSize, size);
  putU32(r, 4, kExecuteFlatDataType);
  putU32(r, kExecOpSlots, opSlots);
  r[kExecOptraceFlag] = optraceFlag & 1;
  if (optraceFlag & 1) {
    uint8_t* header = r + executeRecordBytes(opSlots);
    OrmandLog::log(5, " <%c> Optrace buffer header addr, event buffer addr: %p, %p\n", 'D', static_cast<void*>(header),
                   static_cast<void*>(header + kOptraceHeaderBytes));
    putU32(header, 12, optraceCapacity);
  }
  return 0;
}

uint32_t setProfileFlatDataLevel(void* record, uint32_t level) {
  if (!record) {
    OrmandLog::log(1, " <%c> Invalid profile flat data\n", 'E');
    return kProfileMissing;
  }
  uint8_t* r = static_cast<uint8_t*>(record);
  putU32(r, kExecLevel, level);
  if (level == 0) {
    putU32(r, 12, 0);
    putU32(r, 16, 0);
  }
  return 0;
}

void makeOpEventLabel(std::string& label, const OpNameMap* map, uint32_t opId, const char* suffix) {
  if (opId == 3) {
    label = "Output OpId_3 ";
  } else if (opId == 2) {
    label = "Input OpId_2 ";
  } else {
    label.clear();
    if (map) {
      auto it = map->find(opId);
      if (it != map->end()) label = it->second + ":";
    }
    label += "OpId_" + std::to_string(opId) + " ";
  }
  if (suffix) label += suffix;
}

}  // namespace zelto::pexil

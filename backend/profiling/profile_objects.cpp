/*
 * Keeps the profiles and the tree of events gathered under them. Registering a profile stores a
 * key in the handle registry and in a key list here, and a handle counts as known while one of the
 * listed keys leads back to its address. Top-level events hang off a profile by id and sub-events
 * off their parent record, while the records themselves sit in the event registry. One lock guards
 * the key list and the adding and resetting of top-level events; the helpers ending in Locked
 * expect the caller to hold it.
 */
#include "backend/profiling/profile_objects.h"

#include <algorithm>
#include <new>

#include "backend/objects/dsp_lock.h"
#include "backend/profiling/profile_flat_data.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kNoMemory = 1002;
constexpr uint32_t kUnknown = 1004;
constexpr uint32_t kMissing = 12000;

// The registered handle keys in registration order, and the lock that guards them.
struct ProfileKeys {
  DspMutex mutex;
  std::vector<uint64_t> keys;
};

ProfileKeys& profileKeys() {
  static ProfileKeys keys;
  return keys;
}

// Under the profiles lock: the key whose entry holds `handle`, or 0.
uint64_t keyOfLocked(ProfileObject* handle) {
  // The handle is only compared, not dereferenced, so a stale address can be looked up. The result
  // 0 can mean "not found" because registerLocked lists no key of 0.
  for (uint64_t key : profileKeys().keys)
    if (getProfileHandleRegistry().find(key) == handle) return key;
  return 0;
}

// Under the profiles lock.
bool forgetLocked(ProfileObject* handle) {
  const uint64_t key = keyOfLocked(handle);
  if (key == 0) return false;
  getProfileHandleRegistry().remove(key);
  auto& keys = profileKeys().keys;
  // The find cannot miss: the key came from this same list under the same lock. Erasing end()
  // would be undefined.
  keys.erase(std::find(keys.begin(), keys.end(), key));
  return true;
}

void registerLocked(ProfileObject* object) {
  const uint64_t key = getProfileHandleRegistry().add(object);
  if (key != 0) profileKeys().keys.push_back(key);
}

// Clears the subtree before the event itself, recursing through removeSubEvents. If event 1 owns 2
// and 2 owns 3, the registry loses 3, then 2, then 1. The id stays in the owner's list, which the
// caller has to clear.
void removeEvent(uint64_t id) {
  ProfileRecord* record = nullptr;
  if (getProfileEventRegistry().find(id, &record) == 0) removeSubEvents(record);
  getProfileEventRegistry().remove(id);
}

}  // namespace

uint32_t createProfile(ProfileObject** handle, uint32_t ownerWord, uint32_t level) {
  if (!handle) return kMissing;
  ProfileObject* object = new (std::nothrow) ProfileObject;
  if (!object) {
    *handle = nullptr;
    return kNoMemory;
  }
  // Filled in before registration, so a thread that lists the handles under the lock finds the
  // fields set.
  object->ownerWord = ownerWord;
  object->level = level;
  {
    DspLock lock(profileKeys().mutex);
    registerLocked(object);
  }
  *handle = object;
  return 0;
}

uint32_t registerProfile(ProfileObject* object) {
  if (!object) return kMissing;
  DspLock lock(profileKeys().mutex);
  registerLocked(object);
  return 0;
}

// Tells whether a handle is still registered. On failure, which includes a null handle, *out keeps
// its old value.
uint32_t getProfileObject(ProfileObject** out, ProfileObject* handle) {
  DspLock lock(profileKeys().mutex);
  if (handle && keyOfLocked(handle) != 0) {
    if (out) *out = handle;
    return 0;
  }
  OrmandLog::log(2, " <%c> fail to find profile handle %p\n", 'W', static_cast<void*>(handle));
  return kMissing;
}

// Only unregisters: the object and its events stay as they are, unlike in freeProfile. An unknown
// handle is logged but still gives 0.
uint32_t removeProfile(ProfileObject* handle) {
  if (!handle) return kMissing;
  DspLock lock(profileKeys().mutex);
  if (!forgetLocked(handle)) OrmandLog::log(2, " <W> Profile handle not found during remove\n");
  return 0;
}

uint32_t removeAllProfiles() {
  DspLock lock(profileKeys().mutex);
  getProfileHandleRegistry().clear();
  profileKeys().keys.clear();
  return 0;
}

// Appends the handles in registration order. The vector must come in empty, otherwise nothing is
// added and 1004 is returned.
uint32_t getAllProfileHandles(std::vector<ProfileObject*>& out) {
  if (!out.empty()) {
    OrmandLog::log(1, " <E> output vector for getting all profile handles is not empty!\n");
    return kUnknown;
  }
  DspLock lock(profileKeys().mutex);
  for (uint64_t key : profileKeys().keys)
    out.push_back(static_cast<ProfileObject*>(getProfileHandleRegistry().find(key)));
  return 0;
}

uint32_t freeProfile(ProfileObject** slot) {
  if (!slot || !*slot) return kMissing;
  // Must run before the delete, since the event ids are stored in the object. It takes the
  // profiles lock itself, so it stays outside the block below.
  resetProfileEvents(slot);
  {
    DspLock lock(profileKeys().mutex);
    forgetLocked(*slot);
  }
  delete *slot;
  *slot = nullptr;
  return 0;
}

// Only the lowest bit counts: a flag of 3 turns the trace on, a flag of 2 turns it off.
uint32_t setProfileOptraceEnabled(ProfileObject** slot, uint8_t flag) {
  if (!slot || !*slot) return kMissing;
  (*slot)->optraceFlag = flag & 1;
  return 0;
}

// Hands out a pointer into the profile's own vector. Adding an event or resetting the profile
// invalidates it, so the caller should finish with the ids before either.
uint32_t getProfileEvents(ProfileObject** slot, const uint64_t** ids, uint64_t* count) {
  if (!slot || !*slot || !ids || !count) return kMissing;
  const auto& list = (*slot)->eventIds;
  *ids = list.empty() ? nullptr : list.data();
  *count = list.size();
  return 0;
}

// Drops the events but keeps the profile registered, with its level and flags. Null and unknown
// handles also return 0.
uint32_t zeltoProfileReset(ProfileObject* handle) {
  if (!handle) return 0;
  ProfileObject* found = nullptr;
  if (getProfileObject(&found, handle) == 0) resetProfileEvents(&found);
  OrmandLog::log(4, " <%c> zeltoProfileReset %p\n", 'V', static_cast<void*>(handle));
  return 0;
}

void makeProfileRecord(std::unique_ptr<ProfileRecord>& out, uint32_t event, const char* name) {
  out = std::make_unique<ProfileRecord>();
  // Only a null name falls back to the event's display name; an empty string is kept.
  out->name = name ? name : getProfileEventName(event);
  out->identifier = "DSP";
  out->eventCode = event;
}

uint32_t createProfileEvent(ProfileObject** slot, const char* name, uint32_t event, uint64_t* id) {
  if (!slot || !*slot) return kMissing;
  std::unique_ptr<ProfileRecord> record;
  makeProfileRecord(record, event, name);
  const uint64_t got = addProfileEvent(slot, record);
  // On failure the caller's id becomes 0, alongside the 1002 result.
  if (id) *id = got;
  return got ? 0 : kNoMemory;
}

uint64_t addProfileEvent(ProfileObject** slot, std::unique_ptr<ProfileRecord>& record) {
  if (!slot || !*slot || !record) return 0;
  DspLock lock(profileKeys().mutex);
  // Only top-level records get an owner here. getEventOwnerProfile relies on that to end its walk
  // up the parents.
  record->ownerProfile = *slot;
  ProfileRecord* raw = record.get();
  const uint64_t id = getProfileEventRegistry().add(std::move(record));
  if (id == 0) {
    record.reset(raw);
    return 0;
  }
  (*slot)->eventIds.push_back(id);
  return id;
}

uint64_t addProfileSubEvent(ProfileRecord** parent, std::unique_ptr<ProfileRecord>& record) {
  if (!parent || !*parent || !record) return 0;
  record->parent = *parent;
  ProfileRecord* raw = record.get();
  const uint64_t id = getProfileEventRegistry().add(std::move(record));
  if (id == 0) {
    record.reset(raw);
    return 0;
  }
  (*parent)->subEventIds.push_back(id);
  return id;
}

uint32_t getProfileEventRecord(uint64_t id, ProfileRecord** out) {
  ProfileRecord* record = nullptr;
  if (getProfileEventRegistry().find(id, &record) != 0) return kUnknown;
  if (out) *out = record;
  return 0;
}

uint32_t getProfileSubEvents(uint64_t id, const uint64_t** ids, uint64_t* count) {
  // Cleared first, so that an unknown id leaves null and 0 rather than old values.
  if (ids) *ids = nullptr;
  if (count) *count = 0;
  ProfileRecord* record = nullptr;
  if (getProfileEventRegistry().find(id, &record) != 0) return kUnknown;
  if (ids) *ids = record->subEventIds.empty() ? nullptr : record->subEventIds.data();
  if (count) *count = record->subEventIds.size();
  return 0;
}

void* getEventOwnerProfile(uint64_t id) {
  ProfileRecord* record = nullptr;
  if (getProfileEventRegistry().find(id, &record) != 0) return nullptr;
  // A sub-event has no owner set by addProfileSubEvent, so the search climbs to the nearest
  // ancestor that has one.
  for (; record; record = record->parent)
    if (record->ownerProfile) return record->ownerProfile;
  return nullptr;
}

void resetProfileEvents(ProfileObject** slot) {
  if (!slot || !*slot) return;
  DspLock lock(profileKeys().mutex);
  // removeEvent does not touch eventIds, so the loop can run over the list directly; it is cleared
  // afterwards.
  for (uint64_t id : (*slot)->eventIds) removeEvent(id);
  (*slot)->eventIds.clear();
}

void removeSubEvents(ProfileRecord* record) {
  if (!record) return;
  // Grandchildren first: a child's own sub-events would outlive it otherwise.
  const std::vector<uint64_t> ids = std::move(record->subEventIds);
  record->subEventIds.clear();
  for (uint64_t id : ids) removeEvent(id);
}

}  // namespace zelto::pexil

#pragma once
// DSP-side profile objects of the direct path: a profile identified by its
// address holds top-level event ids; each id names a record in the
// process-wide event registry, and a record may own sub-events.
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/objects/profiling_registries.h"

namespace zelto::pexil {

struct ProfileObject {
  uint32_t ownerWord = 0;
  std::vector<uint64_t> eventIds;
  uint32_t level = 0;
  uint8_t optraceFlag = 0;
};

uint32_t createProfile(ProfileObject** handle, uint32_t ownerWord, uint32_t level);
uint32_t registerProfile(ProfileObject* object);
uint32_t getProfileObject(ProfileObject** out, ProfileObject* handle);
uint32_t removeProfile(ProfileObject* handle);
uint32_t removeAllProfiles();
uint32_t getAllProfileHandles(std::vector<ProfileObject*>& out);
uint32_t freeProfile(ProfileObject** slot);
uint32_t setProfileOptraceEnabled(ProfileObject** slot, uint8_t flag);
uint32_t getProfileEvents(ProfileObject** slot, const uint64_t** ids, uint64_t* count);
uint32_t zeltoProfileReset(ProfileObject* handle);

void makeProfileRecord(std::unique_ptr<ProfileRecord>& out, uint32_t event, const char* name);
uint32_t createProfileEvent(ProfileObject** slot, const char* name, uint32_t event, uint64_t* id);
// The id the registry gave, or 0 with the record left to the caller.
uint64_t addProfileEvent(ProfileObject** slot, std::unique_ptr<ProfileRecord>& record);
uint64_t addProfileSubEvent(ProfileRecord** parent, std::unique_ptr<ProfileRecord>& record);
uint32_t getProfileEventRecord(uint64_t id, ProfileRecord** out);
uint32_t getProfileSubEvents(uint64_t id, const uint64_t** ids, uint64_t* count);
void* getEventOwnerProfile(uint64_t id);
void resetProfileEvents(ProfileObject** slot);
// Removes the record's sub-events and theirs, depth first.
void removeSubEvents(ProfileRecord* record);

}  // namespace zelto::pexil

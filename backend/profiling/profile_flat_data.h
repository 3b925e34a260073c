#pragma once
// Profile flat data: the host-laid records in which a request's profiling
// results travel back (type 18 load and finalize, 19 execute, 20 free), the
// holders through which the handlers write into them, the attach checks and
// the event names and gates.
//
// The record lies in the host's in-out buffer. A holder keeps the record's
// length beside its address, and every write is checked against it: the
// capacity words of a record are the host's, not a bound.
#include <cstdint>
#include <memory>

namespace zelto::pexil {

constexpr uint32_t kLoadFlatDataType = 18;
constexpr uint32_t kExecuteFlatDataType = 19;
constexpr uint32_t kFreeFlatDataType = 20;

constexpr uint32_t kProfileNotSupported = 1000;
constexpr uint32_t kProfileInvalid = 1004;
constexpr uint32_t kProfileMissing = 12000;

// Profile kinds of zeltoProfileSetEventValue.
constexpr uint32_t kLoadProfile = 0;
constexpr uint32_t kExecuteProfile = 1;
constexpr uint32_t kFreeProfile = 2;

// Byte offsets of the load record (type 18).
constexpr uint32_t kLoadFixedSlot = 16;
constexpr uint32_t kLoadCapacity = 24;
constexpr uint32_t kLoadCount = 28;
constexpr uint32_t kLoadValues = 32;
// Byte offsets of the free record (type 20).
constexpr uint32_t kFreeCapacity = 16;
constexpr uint32_t kFreeCount = 20;
constexpr uint32_t kFreeFixedSlot = 24;
constexpr uint32_t kFreeValues = 32;

struct ProfileDataHolder {
  uint8_t* record = nullptr;  // never owned: the record comes with the request
  uint32_t length = 0;        // bytes of the record that may be written
  uint32_t count = 0;         // graphs (or ops) appended through this holder
};

void makeProfileDataHolder(std::unique_ptr<ProfileDataHolder>& owner);
void destroyProfileDataHolder(std::unique_ptr<ProfileDataHolder>& owner);

// The context-load and finalize profile (events 1003, 1004, 2002, 2003).
class LoadProfileData {
 public:
  std::unique_ptr<ProfileDataHolder> holder;

  static uint32_t attach(LoadProfileData* profile, void* record, uint32_t length);
  static uint32_t setEventValue(LoadProfileData* profile, uint32_t event, uint64_t value);
  static uint32_t setEventBuffer(LoadProfileData*) { return kProfileNotSupported; }
  static uint32_t getProfilingLevel(const LoadProfileData* profile);
};

// The context-free profile (events 4002, 4003).
class FreeProfileData {
 public:
  std::unique_ptr<ProfileDataHolder> holder;

  static uint32_t attach(FreeProfileData* profile, void* record, uint32_t length);
  static uint32_t setEventValue(FreeProfileData* profile, uint32_t event, uint64_t value);
  static uint32_t getProfilingLevel(const FreeProfileData* profile);
};

// Check a request's record. `*record` is the record pointer of the request
// and `length` the bytes the request carries there. A record whose level is
// 0 is dropped (*record becomes null) and 0 returned.
uint32_t attachProfileToLoad(void** record, uint32_t length, LoadProfileData* profile);
uint32_t attachProfileToFree(void** record, uint32_t length, FreeProfileData* profile);
uint32_t attachProfileToExecute(void** record, uint32_t length);

// Writes one event value through the holder of `profile` (a LoadProfileData
// for kind 0, an ExecuteProfileData for kind 1, a FreeProfileData for kind 2).
uint32_t zeltoProfileSetEventValue(void* profile, uint32_t kind, uint32_t event, uint64_t value, uint32_t unit,
                                   const char* name, uint64_t opId, int32_t reserve, int32_t spare);

// The display name of an event, or "Unknown event type".
const char* getProfileEventName(uint32_t event);
// Whether a record of this level collects the event.
bool isProfileEventEnabled(uint32_t level, uint32_t event);

// The host's initialiser of a load record (tests and hosts lay records out with it).
uint32_t initLoadProfileFlatData(void* record, uint32_t level, uint32_t graphCapacity);
uint32_t initFreeProfileFlatData(void* record, uint32_t level, uint32_t size, uint32_t graphCapacity);

}  // namespace zelto::pexil

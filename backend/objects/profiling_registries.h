#pragma once
// Process-wide registries of the profiling services: profiling events by id and
// profile objects by 64-bit handle. Both are built on first use and live until
// process exit, independent of the provider.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/objects/handle_registry.h"
#include "backend/objects/key_manager.h"
#include "backend/transport/dsp_sync.h"

namespace zelto::pexil {

// One profiling event of a DSP-side profile object; the registry owns it.
struct ProfileRecord {
  std::string name;
  std::string text2;
  std::string identifier;
  uint32_t eventCode = 0;
  std::vector<uint64_t> subEventIds;
  uint32_t valueType = 0x0164;  // unsigned 64-bit
  uint32_t value = 0;
  std::shared_ptr<uint8_t[]> data;
  uint64_t dataLength = 0;
  std::string text3;
  uint32_t unit = 1;  // microseconds
  uint64_t opWord = ~uint64_t{0};
  void* ownerProfile = nullptr;     // not owned
  ProfileRecord* parent = nullptr;  // not owned
};

class ProfileEventRegistry {
 public:
  static constexpr uint64_t kEventNotFound = 1004;

  ProfileEventRegistry();
  ~ProfileEventRegistry();
  ProfileEventRegistry(const ProfileEventRegistry&) = delete;
  ProfileEventRegistry& operator=(const ProfileEventRegistry&) = delete;

  // Takes the record; returns its id (1, 2, ...; released ids come back smallest first).
  uint64_t add(std::unique_ptr<ProfileRecord> record);
  // 0 and the record, or 1004 after the not-found line.
  uint64_t find(uint64_t id, ProfileRecord** out);
  // Destroys the record and gives its id back; an unknown id is ignored.
  void remove(uint64_t id);
  size_t size();

 private:
  struct Holder {
    std::unique_ptr<ProfileRecord> record;
  };
  std::unordered_map<unsigned long long, std::unique_ptr<Holder>> m_map;
  RecyclingKeyManager<unsigned long long, void> m_keys;
  DspMutex m_mutex;
};

// Holder of the address of a profile object; the registry does not own the object.
struct ProfileHandleHolder {
  explicit ProfileHandleHolder(void* p) : object(p) {}
  void* object;
};

class ProfileHandleRegistry {
 public:
  // The key of the new entry, or 0 (after " <E> No key available\n") with nothing inserted.
  uint64_t add(void* profile) { return m_registry.add(profile); }
  // The stored address, or null for a foreign or unknown key.
  void* find(uint64_t key);
  void remove(uint64_t key) { m_registry.remove(key); }
  // Every entry goes; the keys start again at their first value.
  void clear() {
    for (unsigned long long key : m_registry.getHandles()) m_registry.remove(key);
  }
  HandleRegistry<ProfileHandleHolder, unsigned long long>& registry() { return m_registry; }

 private:
  HandleRegistry<ProfileHandleHolder, unsigned long long> m_registry;
};

ProfileEventRegistry& getProfileEventRegistry();
ProfileHandleRegistry& getProfileHandleRegistry();

}  // namespace zelto::pexil

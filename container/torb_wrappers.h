#pragma once
// The objects behind the container's flat interface: the registry that turns
// shared objects into 32-bit handles and back, the container wrapper (one per
// open container, with its updater and the record handles and arrays handed
// out for it) and the record wrapper (one per record handle).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "container/mutable_torb_container.h"
#include "container/torb_updater.h"
#include "zp/handle.h"

namespace zelto::system {

template <typename T>
class PointerHandleRegistry {
 public:
  // Says whether a value is still held outside the registry (in an array
  // handed out earlier), so it must not be issued yet.
  using Held = std::function<bool(uint32_t)>;

  PointerHandleRegistry() { entries.max_load_factor(1.0f); }

  // The object's handle: its address's value, or, when that value is live
  // or still held, the next free non-zero one. The same object keeps its
  // handle; an empty reference gives the value of address 0 and stores
  // nothing. `held` is asked under the registry's lock.
  uint32_t add(const std::shared_ptr<T>& object, const Held& held = {}) {
    if (!object) return zp::handleFromPointer(nullptr);
    const std::lock_guard<std::mutex> guard(lock);
    if (const auto it = byObject.find(object.get()); it != byObject.end()) return it->second;
    uint32_t h = zp::handleFromPointer(object.get());
    // A handle value in use is never issued twice: probe past it.
    while (h == 0 || entries.contains(h) || (held && held(h))) ++h;
    entries.emplace(h, object);
    byObject.emplace(object.get(), h);
    return h;
  }

  std::shared_ptr<T> get(uint32_t handle) const {
    const std::lock_guard<std::mutex> guard(lock);
    const auto it = entries.find(handle);
    return it == entries.end() ? nullptr : it->second;
  }

  bool remove(uint32_t handle) {
    std::shared_ptr<T> released;  // let go of outside the lock
    {
      const std::lock_guard<std::mutex> guard(lock);
      const auto it = entries.find(handle);
      if (it == entries.end()) return false;
      byObject.erase(it->second.get());
      released = std::move(it->second);
      entries.erase(it);
    }
    return true;
  }

  size_t size() const {
    const std::lock_guard<std::mutex> guard(lock);
    return entries.size();
  }

 private:
  mutable std::mutex lock;
  std::unordered_map<uint32_t, std::shared_ptr<T>> entries;
  std::unordered_map<const T*, uint32_t> byObject;
};

class TorbLiteWrapper {
 public:
  TorbLiteWrapper(uint32_t logHandle, const std::string& path);
  TorbLiteWrapper(uint32_t logHandle, const void* buffer, uint64_t size);
  TorbLiteWrapper(const TorbLiteWrapper&) = delete;
  TorbLiteWrapper& operator=(const TorbLiteWrapper&) = delete;

  bool takeContainer(std::unique_ptr<TorbContainer::MutableTorbContainer> c);
  uint32_t getLogHandle() const { return logHandle; }
  std::shared_ptr<TorbSerializationLite::TorbUpdater> getUpdater() const { return updater; }
  bool isValid() const { return valid; }

  bool cacheRecordHandle(const std::string& name, uint32_t handle);
  bool hasRecordHandle(const std::string& name) const { return recordHandlesByName.contains(name); }
  uint32_t getRecordHandle(const std::string& name) const;
  bool removeRecordHandle(const std::string& name) { return recordHandlesByName.erase(name) != 0; }
  std::vector<uint32_t> getRecordHandles() const;
  const uint32_t* collectRecordHandles();
  std::vector<std::string> getCachedRecordNames() const;

  bool setRecordNames(const std::set<std::string>& names);
  const char* const* getRecordNamePointers();
  void setRecordHandlesForType(int32_t type, bool selectCache, std::vector<uint32_t>&& handles);
  const uint32_t* getRecordHandlesForType(int32_t type, bool selectCache) const;
  void setChildRecordHandles(const std::string& parent, std::vector<uint32_t>&& handles);
  std::pair<const uint32_t*, size_t> getChildRecordHandles(const std::string& parent) const;
  // Whether an array handed out (by type or as children) still holds the value.
  bool holdsHandedOutHandle(uint32_t handle) const;

 private:
  // Declared first, destroyed last: the updater uses it by address.
  std::shared_ptr<TorbContainer::MutableTorbContainer> container;
  std::shared_ptr<TorbSerializationLite::TorbUpdater> updater;
  std::unordered_map<std::string, uint32_t> recordHandlesByName;
  uint32_t logHandle;
  bool valid = false;
  std::vector<uint32_t> handleList;
  std::vector<std::string> recordNames;
  std::vector<const char*> recordNamePointers;
  std::map<std::pair<int32_t, bool>, std::vector<uint32_t>> recordHandlesByType;
  std::unordered_map<std::string, std::vector<uint32_t>> childRecordHandles;
};

class TorbRecordWrapper {
 public:
  TorbRecordWrapper(int32_t recordType, const std::string& recordName, uint32_t torbHandle)
      : recordType(recordType), recordName(recordName), torbHandle(torbHandle) {
    attributes.max_load_factor(1.0f);
  }

  int32_t getRecordType() const { return recordType; }
  std::string getRecordName() const { return recordName; }
  const char* getRecordNameChars() const { return recordName.c_str(); }
  size_t getRecordNameLength() const { return recordName.size(); }
  uint32_t getTorbHandle() const { return torbHandle; }
  const char* getAttribute(const std::string& key) { return attributes[key].c_str(); }

 private:
  uint32_t tags[2] = {0x3967AE8E, 0x4D4B3DC8};
  int32_t recordType;
  std::string recordName;
  uint32_t torbHandle;
  std::unordered_map<std::string, std::string> attributes;
};

// The two process-wide registries and the guards the flat interface holds
// around their use.
PointerHandleRegistry<TorbLiteWrapper>& torbRegistry();
PointerHandleRegistry<TorbRecordWrapper>& recordRegistry();
std::mutex& torbRegistryMutex();
std::mutex& recordRegistryMutex();

}  // namespace zelto::system

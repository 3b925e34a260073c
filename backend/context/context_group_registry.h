#pragma once
// Context groups: contexts that share one spill-fill buffer, VTCM backup
// buffer, VTCM context or shared-weights blob. The four registrations take the
// registry's mutex themselves; every other operation expects the caller to
// hold it (lock() / unlock(), or a zelto::DspLock on mutex()) across a whole
// check-then-act sequence. The mutex is not recursive: code that holds it calls
// accessors only, never a registration.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "backend/transport/dsp_sync.h"

namespace zelto::pexil {

struct DevKey {
  uint32_t deviceId = 0;
  uint32_t coreId = 0;
  uint32_t pdId = 0;
  friend bool operator==(const DevKey&, const DevKey&) = default;
};

// pdId | coreId << 8; the device id does not enter the hash.
struct DevKeyHash {
  size_t operator()(const DevKey& k) const noexcept { return static_cast<uint32_t>(k.pdId | (k.coreId << 8)); }
};

struct DeviceEntry {
  uint64_t bufferAddress = 0;
  std::set<uint32_t> ctxList;
};

// The buffer a group owns, released through its own function.
using OwnedBuffer = std::unique_ptr<void, void (*)(void*)>;

struct ContextGroup {
  std::set<uint32_t> contexts;
  uint64_t bufferSize = 0;
  bool isSharedBufferAllocated = false;
  uint64_t sharedWeightsSize = 0;
  OwnedBuffer ownedBuffer{nullptr, [](void*) {}};
  void* sharedBuffer = nullptr;
  std::unordered_map<DevKey, DeviceEntry, DevKeyHash> devices;
  std::optional<uint32_t> groupPriority;
  std::vector<uint64_t> fwlSpillFillSizes;
};

struct SharedWeights {
  uint64_t size;
  uint64_t bufferAddress;
};

class ContextGroupRegistry {
 public:
  // A registration priority of this value gives the group none.
  static constexpr uint32_t kNoPriority = 0x7fffffff;

  ContextGroupRegistry() = default;
  ContextGroupRegistry(const ContextGroupRegistry&) = delete;
  ContextGroupRegistry& operator=(const ContextGroupRegistry&) = delete;

  // ---- registrations: each holds the mutex for its whole duration

  // 0, 5000 (priority mismatch) or 5010 (no such group, or a new group of size 0).
  uint64_t registerSpillFillBuffer(uint32_t groupId, uint32_t contextId, uint64_t bufferSize, uint32_t priority);
  void registerVtcmBackupBuffer(uint32_t groupId, uint32_t contextId, uint64_t bufferSize, uint32_t priority);
  void registerVtcmContext(uint32_t groupId, uint32_t contextId, uint64_t requestVtcmSize, uint32_t priority);
  void registerFwlGroupContext(uint32_t groupId, uint32_t contextId, const std::vector<uint64_t>& fwlSpillFillSizes);

  // ---- the caller holds the mutex around these

  uint32_t lock() { return m_mutex.lock(); }
  uint32_t unlock() { return m_mutex.unlock(); }
  zelto::DspMutex& mutex() { return m_mutex; }

  void insertContext(uint32_t groupId, uint32_t contextId, uint64_t bufferSize, uint32_t priority);
  // Created empty when absent.
  ContextGroup& getGroup(uint32_t groupId);
  bool hasGroup(uint32_t groupId) const;
  void removeGroup(uint32_t groupId);
  bool isGroupBufferAllocated(uint32_t groupId);
  uint64_t getGroupBufferSize(uint32_t groupId) const;
  std::optional<uint32_t> getGroupPriority(uint32_t groupId);
  bool isGroupEmpty(uint32_t groupId);
  void addContext(uint32_t groupId, uint32_t contextId);
  bool findGroupOfContext(uint32_t contextId, uint32_t& groupId) const;
  uint64_t getPhysAddrOffset(uint32_t contextId);

  bool hasDevice(uint32_t groupId, const DevKey& key) const;
  bool isDeviceEmpty(uint32_t groupId, const DevKey& key) const;
  bool hasDeviceBuffer(uint32_t groupId, const DevKey& key);
  bool isDeviceBufferAllocated(uint32_t groupId, const DevKey& key) const;
  uint64_t getDeviceBuffer(uint32_t groupId, const DevKey& key) const;
  void addDevice(uint32_t groupId, uint64_t bufferAddress, uint32_t contextId, const DevKey& key);
  void addContextToDevice(uint32_t groupId, uint32_t contextId, const DevKey& key);
  void removeContextFromDevice(uint32_t groupId, uint32_t contextId, const DevKey& key);
  void removeDevice(uint32_t groupId, const DevKey& key);
  void removeContext(uint32_t groupId, uint32_t contextId, const DevKey& key);

  void registerSharedWeightsGroup(uint32_t groupId, uint64_t bufferAddress, uint64_t size, const DevKey& key);
  void addSharedWeightsDevice(uint32_t groupId, uint64_t bufferAddress, const DevKey& key);
  uint64_t getSharedWeightsBuffer(uint32_t groupId, const DevKey& key);
  SharedWeights getSharedWeights(uint32_t groupId, const DevKey& key) const;

  size_t groupCount() const { return m_groups.size(); }

 private:
  const DeviceEntry* findDevice(uint32_t groupId, const DevKey& key) const;

  std::unordered_map<uint32_t, ContextGroup> m_groups;
  std::unordered_map<uint32_t, uint32_t> m_contextToGroup;
  zelto::DspMutex m_mutex;
  std::unordered_map<uint32_t, uint64_t> m_physAddrOffsets;
  std::unordered_map<uint32_t, uint64_t> m_groupContextCount;
};

}  // namespace zelto::pexil


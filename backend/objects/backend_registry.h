#pragma once
// Backends by handle, with the count of API calls in progress on each (so that
// freeing a backend waits for them), device removal across backends, and the
// cache of op packages registered with a backend by DSP architecture.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/objects/handle_registry.h"
#include "backend/transport/dsp_sync.h"

namespace zelto {

struct OpPackageCacheKey {
  std::string path;
  std::string interfaceProvider;
  bool operator==(const OpPackageCacheKey&) const = default;
};

struct OpPackageCacheKeyHash {
  size_t operator()(const OpPackageCacheKey& k) const noexcept {
    return std::hash<std::string>{}(k.path) ^ (std::hash<std::string>{}(k.interfaceProvider) << 1);
  }
};

using OpPackageBucket = std::unordered_set<OpPackageCacheKey, OpPackageCacheKeyHash>;
using OpPackageBuckets = std::unordered_map<uint32_t, OpPackageBucket>;

namespace pexil::object {

class PexilBackend {
 public:
  PexilBackend() {
    m_devices.max_load_factor(1.0f);
    m_opPackageBuckets.max_load_factor(1.0f);
    m_warnedArchitectures.max_load_factor(1.0f);
  }

  std::unordered_map<uint32_t, uint32_t> m_devices;
  OpPackageBuckets m_opPackageBuckets;
  std::mutex m_bucketMutex;
  std::unordered_set<uint32_t> m_warnedArchitectures;
  uint32_t m_activeApiCalls = 0;
  std::condition_variable m_freeCondition;
};

}  // namespace pexil::object

class BackendRegistry {
 public:
  BackendRegistry();
  // Wakes every thread waiting for a backend's calls and lets it leave before
  // the backends go.
  ~BackendRegistry();
  BackendRegistry(const BackendRegistry&) = delete;
  BackendRegistry& operator=(const BackendRegistry&) = delete;

  uint64_t enterApiCall(uint32_t backend);
  uint64_t leaveApiCall(uint32_t backend);
  uint64_t waitForApiCalls(uint32_t backend, bool processExit);
  pexil::object::PexilBackend* findBackend(uint32_t backend, bool& found);
  void unregisterDevice(uint32_t device);
  uint64_t cacheOpPackageInfo(pexil::object::PexilBackend& backend, const std::string& path,
                              const std::string& interfaceProvider);

  static OpPackageBucket& getOrCreateArchBucket(OpPackageBuckets& buckets, uint32_t arch);
  static OpPackageBucket* findOpPackageBucket(OpPackageBuckets& buckets, uint32_t arch);
  // Falls back to the no-architecture bucket, warning once per architecture.
  static const OpPackageBucket& getOpPackageBucket(pexil::object::PexilBackend& backend, uint32_t arch);
  static uint32_t decodeArchitectureFlags(uint32_t flags);

  HandleRegistry<pexil::object::PexilBackend>& backends() { return m_backends; }

 private:
  DspMutex m_mutex;
  std::mutex m_stateMutex;
  bool m_reserved = false;
  bool m_closing = false;
  std::vector<std::vector<std::string>> m_packageRecords;
  std::vector<uint32_t> m_values;
  HandleRegistry<pexil::object::PexilBackend> m_backends;
  // Threads inside waitForApiCalls; the destructor waits until none is left.
  uint32_t m_waiters = 0;
  std::condition_variable m_waitersLeft;
};

}  // namespace zelto

#pragma once
// Small routines other backend code calls: allocation with a checked free, a
// data-cache clean over a range, one-element key vectors, and the registry
// object that lives from load to exit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "backend/objects/pexil_device_key.h"
#include "backend/transport/dsp_sync.h"

namespace zelto::pexil {

void* allocateMemory(size_t size);
void* allocateAlignedMemory(size_t alignment, size_t size);
// Frees and answers false; a null pointer is logged and answers true.
bool freeMemory(void* pointer);
bool freeMemoryChecked(void* pointer);

// Cleans and invalidates the data cache over the range; the RTOS result.
int cleanDataCacheRange(void* address, uint32_t size);

// The one key {a, b, 0}.
std::vector<PexilDeviceKey> makeSingleEntryConfigVector(uint32_t a, uint32_t b);
// One copy of `key`, made under the registry object's mutex.
std::vector<PexilDeviceKey> makeSingleKeyVector(const PexilDeviceKey& key);
std::vector<uint32_t> makeZeroIdVector();
template <typename T>
void clearVectorHeader(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Called on the supported-features entry before its architecture is read; does nothing.
inline void emptyPointerHook(const void*) {}

// Weak references to backend objects by 32-bit key.
struct BackendObjectIndex {
  BackendObjectIndex();
  ~BackendObjectIndex();
  BackendObjectIndex(const BackendObjectIndex&) = delete;
  BackendObjectIndex& operator=(const BackendObjectIndex&) = delete;

  std::unordered_map<uint32_t, std::weak_ptr<void>> objects;
  DspMutex mutex;
};

// Built by a static initialiser when the library loads, destroyed at exit.
class BackendObjectRegistry {
 public:
  BackendObjectRegistry();
  ~BackendObjectRegistry();
  BackendObjectRegistry(const BackendObjectRegistry&) = delete;
  BackendObjectRegistry& operator=(const BackendObjectRegistry&) = delete;

  static BackendObjectRegistry& instance();

  BackendObjectIndex* index() { return m_index.get(); }
  DspMutex& mutex() { return m_mutex; }

 private:
  // Destroyed in reverse: the mutexes, the maps, then the index.
  std::unique_ptr<BackendObjectIndex> m_index;
  std::unordered_map<uint32_t, std::shared_ptr<void>> m_shared;
  std::unordered_map<uint32_t, uint32_t> m_values;
  DspMutex m_mutex;
  DspMutex m_secondMutex;
};

BackendObjectIndex* getBackendObjectIndex();

}  // namespace zelto::pexil

/*
 * Supplies heap and cache helpers, small vector builders and the process-wide registry object.
 * That registry is a file-level object owning a BackendObjectIndex through a unique_ptr, so the
 * pointer from getBackendObjectIndex stays valid until the registry is destroyed at exit. Copying
 * a key into a vector borrows the registry's mutex.
 */
#include "backend/objects/backend_support.h"

#include <malloc.h>

#include <cstdlib>

#include "backend/objects/dsp_lock.h"
#include "engine/os/ormand_log.h"
#include "platform/fenro_mem.h"

namespace zelto::pexil {

void* allocateMemory(size_t size) { return std::malloc(size); }

// Blocks from here and from allocateMemory both come from the C heap, so freeMemory can release
// either.
void* allocateAlignedMemory(size_t alignment, size_t size) { return memalign(alignment, size); }

bool freeMemory(void* pointer) {
  if (!pointer) {
    OrmandLog::log(1, " <E> exits with %u, invalid memory pointer\n", 1u);
    return true;
  }
  std::free(pointer);
  return false;
}

bool freeMemoryChecked(void* pointer) { return freeMemory(pointer); }

int cleanDataCacheRange(void* address, uint32_t size) {
  return fenro_mem_cache_clean(address, size, FENRO_CACHE_CLEAN_INVALIDATE, FENRO_CACHE_DATA);
}

std::vector<PexilDeviceKey> makeSingleEntryConfigVector(uint32_t a, uint32_t b) { return {PexilDeviceKey{a, b, 0}}; }

// The returned vector is built before the lock's destructor runs, so the key is copied while the
// mutex is held.
std::vector<PexilDeviceKey> makeSingleKeyVector(const PexilDeviceKey& key) {
  DspLock lock(BackendObjectRegistry::instance().mutex());
  return {key};
}

std::vector<uint32_t> makeZeroIdVector() { return {0u}; }

BackendObjectIndex::BackendObjectIndex() {
  objects.max_load_factor(1.0f);
  mutex.isValid();
}

BackendObjectIndex::~BackendObjectIndex() { mutex.destroy(); }

BackendObjectRegistry::BackendObjectRegistry() : m_index(std::make_unique<BackendObjectIndex>()) {
  m_shared.max_load_factor(1.0f);
  m_values.max_load_factor(1.0f);
}

BackendObjectRegistry::~BackendObjectRegistry() {
  m_secondMutex.destroy();
  m_mutex.destroy();
}

namespace {
BackendObjectRegistry g_backendObjectRegistry;
}  // namespace

BackendObjectRegistry& BackendObjectRegistry::instance() { return g_backendObjectRegistry; }

BackendObjectIndex* getBackendObjectIndex() { return g_backendObjectRegistry.index(); }

}  // namespace zelto::pexil

#include "backend/objects/backend_registry.h"

#include "backend/objects/dsp_lock.h"
#include "backend/objects/elf_header_reader.h"
#include "engine/os/ormand_log.h"

namespace zelto {

using pexil::object::PexilBackend;

BackendRegistry::BackendRegistry() { m_mutex.isValid(); }

BackendRegistry::~BackendRegistry() {
  {
    std::unique_lock<std::mutex> l(m_stateMutex);
    m_closing = true;
    m_backends.forEach([](uint64_t, PexilBackend& b) { b.m_freeCondition.notify_all(); });
    m_waitersLeft.wait(l, [&] { return m_waiters == 0; });
  }
  m_mutex.destroy();
  // m_backends and the vectors go with the members.
}

uint64_t BackendRegistry::enterApiCall(uint32_t backend) {
  std::lock_guard<std::mutex> l(m_stateMutex);
  if (m_closing) return 4011;
  PexilBackend* b = m_backends.get(backend);
  if (!b) {
    OrmandLog::log(1, " <E> Invalid Backend handle 0x%x\n", backend);
    return 4011;
  }
  ++b->m_activeApiCalls;
  return 0;
}

uint64_t BackendRegistry::leaveApiCall(uint32_t backend) {
  std::lock_guard<std::mutex> l(m_stateMutex);
  if (m_closing) return 4011;
  PexilBackend* b = m_backends.get(backend);
  if (!b) {
    OrmandLog::log(1, " <E> Invalid Backend handle 0x%x\n", backend);
    return 4011;
  }
  if (b->m_activeApiCalls == 0) {
    OrmandLog::log(1,
                   " <E> During API calls associate with backend %llu, active call count %d which is expected to be "
                   "> 0\n",
                   static_cast<unsigned long long>(backend), static_cast<int>(b->m_activeApiCalls));
    return 1100;
  }
  if (--b->m_activeApiCalls == 0) {
    OrmandLog::log(4, " <V> Wake up free backend (id: %llu)'s thread(s)\n", static_cast<unsigned long long>(backend));
    b->m_freeCondition.notify_all();
  }
  return 0;
}

uint64_t BackendRegistry::waitForApiCalls(uint32_t backend, bool processExit) {
  std::unique_lock<std::mutex> l(m_stateMutex);
  PexilBackend* b = m_backends.get(backend);
  if (!b) {
    OrmandLog::log(1, " <E> Invalid Backend handle 0x%x\n", backend);
    return 4011;
  }
  if (processExit) {
    b->m_activeApiCalls = 0;
    OrmandLog::log(2, " <W> Backend %llu free cleanup called during process exit\n",
                   static_cast<unsigned long long>(backend));
    return 0;
  }
  ++m_waiters;
  while (b->m_activeApiCalls != 0 && !m_closing) {
    OrmandLog::log(4, " <V> Waiting for %d active API call(s) to finish before free backend %llu\n",
                   static_cast<int>(b->m_activeApiCalls), static_cast<unsigned long long>(backend));
    b->m_freeCondition.wait(l);
  }
  const bool closing = m_closing;
  if (--m_waiters == 0 && closing) m_waitersLeft.notify_all();
  return closing ? 4011 : 0;
}

PexilBackend* BackendRegistry::findBackend(uint32_t backend, bool& found) {
  PexilBackend* b = m_backends.get(backend);
  found = b != nullptr;
  return b;
}

void BackendRegistry::unregisterDevice(uint32_t device) {
  DspLock lock(m_mutex);
  for (uint32_t h : m_backends.getHandles()) {
    const bool there = m_backends.visit(h, [&](PexilBackend& b) { b.m_devices.erase(device); });
    if (!there) {
      OrmandLog::log(2, " <W> Cannot unregister device 0x%x from backend 0x%x as this backend is already destroyed\n",
                     device, h);
    }
  }
}

uint64_t BackendRegistry::cacheOpPackageInfo(PexilBackend& backend, const std::string& path,
                                             const std::string& interfaceProvider) {
  DspLock lock(m_mutex);
  OrmandLog::log(5, " <%c> Caching op package info: packagePath %s, interfaceProvider %s\n", 'D', path.c_str(),
                 interfaceProvider.c_str());
  ElfHeaderReader reader;
  uint32_t flags = 0;
  if (reader.open(path)) {
    flags = reader.getFlags();
  } else {
    OrmandLog::log(2, " <W> Failed to open or parse ELF header for op package: %s\n", path.c_str());
  }
  if (flags == 0) OrmandLog::log(2, " <W> Op package ELF has no architecture flags (e_flags=0): %s\n", path.c_str());
  OrmandLog::log(4, " <V> ELF package flags: 0x%x\n", flags);
  OpPackageBucket& bucket = getOrCreateArchBucket(backend.m_opPackageBuckets, decodeArchitectureFlags(flags));
  if (!bucket.insert(OpPackageCacheKey{path, interfaceProvider}).second) {
    OrmandLog::log(1, " <%c> This op package packagePath %s, interfaceProvider %s was previously registered\n", 'E',
                   path.c_str(), interfaceProvider.c_str());
    return 4009;
  }
  return 0;
}

OpPackageBucket& BackendRegistry::getOrCreateArchBucket(OpPackageBuckets& buckets, uint32_t arch) {
  auto it = buckets.find(arch);
  if (it != buckets.end()) return it->second;
  OrmandLog::log(4, " <V> Creating a new architecture bucket for op package architecture %u\n", arch);
  OpPackageBucket& b = buckets[arch];
  b.max_load_factor(1.0f);
  return b;
}

OpPackageBucket* BackendRegistry::findOpPackageBucket(OpPackageBuckets& buckets, uint32_t arch) {
  auto it = buckets.find(arch);
  return it == buckets.end() ? nullptr : &it->second;
}

const OpPackageBucket& BackendRegistry::getOpPackageBucket(PexilBackend& backend, uint32_t arch) {
  if (auto* b = findOpPackageBucket(backend.m_opPackageBuckets, arch)) return *b;
  bool warn;
  {
    std::lock_guard<std::mutex> l(backend.m_bucketMutex);
    warn = backend.m_warnedArchitectures.insert(arch).second;
  }
  if (warn) OrmandLog::log(2, " <W> No op packages found for architecture %u; falling back to no-arch bucket\n", arch);
  if (auto* b = findOpPackageBucket(backend.m_opPackageBuckets, 0)) return *b;
  static const OpPackageBucket empty;
  return empty;
}

uint32_t BackendRegistry::decodeArchitectureFlags(uint32_t f) {
  if (f > 0xffff) {
    OrmandLog::log(1, " <E> Architecture flag 0x%x has non-zero upper bits; keeping original value\n", f);
    return f;
  }
  const uint32_t d0 = f & 0xf, d1 = (f >> 4) & 0xf, d2 = (f >> 8) & 0xf, d3 = (f >> 12) & 0xf;
  if (d0 <= 9 && d1 <= 9 && d2 <= 9 && f <= 0x9fff) return d0 + 10 * d1 + 100 * d2 + 1000 * d3;
  OrmandLog::log(1, " <E> Invalid architecture flag 0x%x for decimal-conversion path; keeping original value\n", f);
  return f;
}

}  // namespace zelto

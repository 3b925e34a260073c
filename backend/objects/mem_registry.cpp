#include "backend/objects/mem_registry.h"

#include <cstdio>
#include <limits>

#include "backend/objects/dsp_lock.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint64_t kMemInvalid = 8000;
constexpr uint64_t kMemNoRegistry = 8001;
constexpr uint64_t kMemNotFound = 8003;

uint64_t saturatingEnd(uint64_t start, uint64_t size) {
  return size > std::numeric_limits<uint64_t>::max() - start ? std::numeric_limits<uint64_t>::max() : start + size;
}

void* asPointer(uint32_t handle) { return reinterpret_cast<void*>(uintptr_t(handle)); }

}  // namespace

const char* pexilMemKindName(uint32_t kind) {
  switch (kind) {
    case kPexilMemFenro: return "fenro";
    case kPexilMemShared: return "shared";
    case kPexilMemWeights: return "weights";
    case kPexilMemSpillFill: return "spill-fill";
    case kPexilMemVtcmBackup: return "VTCM backup";
    default: return "undefined";
  }
}

ExternalBufferRegistry::~ExternalBufferRegistry() {
  m_map.clear();
  m_mutex.destroy();
}

uint64_t ExternalBufferRegistry::insert(const PexilContext* context, uint64_t key, uint32_t kind, uint64_t size,
                                        uint32_t priority) {
  DspLock lock(m_mutex);
  return insertLocked(context, key, kind, size, priority);
}

uint64_t ExternalBufferRegistry::insertLocked(const PexilContext* context, uint64_t key, uint32_t kind, uint64_t size,
                                              uint32_t priority, bool* joined) {
  if (joined) *joined = false;
  const char* name = pexilMemKindName(kind);
  auto it = m_map.find(key);
  if (it == m_map.end()) {
    m_map.emplace(key, ExternalBufferEntry{kind, {context}, priority, size});
    if (joined) *joined = true;
  } else {
    ExternalBufferEntry& e = it->second;
    if (priority != kUndefinedPriority && priority != e.priority) {
      OrmandLog::log(1, " <E> Priority mismatch for buffer key %lld! Expected: %lu Received: %lu\n", (long long)key,
                     (unsigned long)e.priority, (unsigned long)priority);
      return kMemInvalid;
    }
    if (kind != e.kind) {
      OrmandLog::log(1, " <E> Memory type mismatch for buffer key %lld! Expected: %lu, Received: %lu\n",
                     (long long)key, (unsigned long)e.kind, (unsigned long)kind);
      return kMemInvalid;
    }
    bool added = e.contexts.insert(context).second;
    if (joined) *joined = added;
    OrmandLog::log(4, " <V> Insert to external %s buffer key %lld. %lu contexts sharing this buffer.\n", name,
                   (long long)key, (unsigned long)e.contexts.size());
  }
  char prio[16];
  if (priority == kUndefinedPriority)
    std::snprintf(prio, sizeof prio, "UNDEFINED");
  else
    std::snprintf(prio, sizeof prio, "%lu", (unsigned long)priority);
  OrmandLog::log(4, " <V> Insert context %p with external %s buffer key %lld size %llu priority %s.\n",
                 static_cast<const void*>(context), name, (long long)key, (unsigned long long)size, prio);
  OrmandLog::log(4, " <V> In total, we have %lu external buffers\n", (unsigned long)m_map.size());
  return 0;
}

void ExternalBufferRegistry::remove(const PexilContext* context, uint64_t key) {
  DspLock lock(m_mutex);
  removeLocked(context, key);
}

void ExternalBufferRegistry::removeLocked(const PexilContext* context, uint64_t key) {
  auto it = m_map.find(key);
  if (it == m_map.end()) return;
  it->second.contexts.erase(context);
  OrmandLog::log(4, " <V> Removed context %p from external buffer key %lld. %lu remaining contexts.\n",
                 static_cast<const void*>(context), (long long)key, (unsigned long)it->second.contexts.size());
  if (it->second.contexts.empty()) {
    m_map.erase(it);
    OrmandLog::log(4, " <V> Removed external buffer key %lld. %lu remaining external buffers.\n", (long long)key,
                   (unsigned long)m_map.size());
  }
}

bool ExternalBufferRegistry::overlaps(uint64_t address, uint64_t size) {
  DspLock lock(m_mutex);
  return overlapsLocked(address, size);
}

bool ExternalBufferRegistry::overlapsLocked(uint64_t address, uint64_t size) const {
  // Ends are clamped rather than wrapped, so huge sizes cannot hide an overlap.
  const uint64_t end = saturatingEnd(address, size);
  for (auto it = m_map.begin(); it != m_map.end() && it->first < end; ++it) {
    const uint64_t entryEnd = saturatingEnd(it->first, it->second.size);
    if (entryEnd > address) {
      OrmandLog::log(1,
                     " <E> Buffer overlap detected! New buffer [0x%lx, 0x%lx) overlaps with existing buffer [0x%lx, "
                     "0x%lx)\n",
                     (unsigned long)address, (unsigned long)end, (unsigned long)it->first, (unsigned long)entryEnd);
      return true;
    }
  }
  return false;
}

size_t ExternalBufferRegistry::size() {
  DspLock lock(m_mutex);
  return m_map.size();
}

bool ExternalBufferRegistry::entry(uint64_t key, ExternalBufferEntry* out) {
  DspLock lock(m_mutex);
  auto it = m_map.find(key);
  if (it == m_map.end()) return false;
  if (out) *out = it->second;
  return true;
}

uint64_t PexilMemRegistry::registerMem(const ZeltoMemDescriptor* descriptor, uint32_t* handleOut,
                                       const PexilContext* context, uint32_t priority, MemRegistry* registry,
                                       ExternalBufferRegistry* external) {
  if (handleOut) *handleOut = 0;
  if (!registry || !external) {
    OrmandLog::log(1, " <E> Invalid registry pointers!\n");
    return kMemNoRegistry;
  }
  if (!descriptor) {
    OrmandLog::log(1, " <E> Invalid PEXIL Mem Descriptor!\n");
    return kMemInvalid;
  }
  MemDescriptorRecord record;
  bool joined = false;
  if (descriptor->memType == kZeltoMemTypeCustom) {
    const PexilMemDescriptor* custom = descriptor->custom;
    if (!custom) {
      OrmandLog::log(1, " <E> Invalid PEXIL Mem Descriptor!\n");
      return kMemInvalid;
    }
    if (custom->kind == kPexilMemUndefined) {
      OrmandLog::log(1, " <E> Invalid PEXIL custom memory type\n");
      return kMemInvalid;
    }
    record.descriptor = *descriptor;
    const uint64_t size64 = custom->size;
    record.size = uint32_t(size64);
    record.priority = priority;
    record.kind = custom->kind;
    record.context = context;
    const char* name = pexilMemKindName(custom->kind);
    if (custom->kind != kPexilMemSpillFill && custom->kind != kPexilMemVtcmBackup) {
      OrmandLog::log(1, " <E> Unsupported PEXIL Mem Type: %s\n", name);
      return kMemInvalid;
    }
    const bool spillFill = custom->kind == kPexilMemSpillFill;
    if (custom->address == 0) {
      OrmandLog::log(1, spillFill ? " <E> Invalid External Spill-Fill Buffer Fenro Address!\n"
                                  : " <E> Invalid External VTCM Backup Buffer Fenro Address!\n");
      return kMemInvalid;
    }
    OrmandLog::log(4,
                   spillFill ? " <V> Register External Spill-Fill Buffer VA %lu size %llu\n"
                             : " <V> Register External VTCM Backup Buffer VA %lu size %llu\n",
                   (unsigned long)custom->address, (unsigned long long)size64);
    record.address = custom->address;

    // Look-up, overlap check and insertion in one step.
    DspLock lock(external->mutex());
    if (!external->containsLocked(record.address) && external->overlapsLocked(record.address, size64)) {
      OrmandLog::log(1, " <E> Cannot add new %s buffer VA %lu size %lu due to buffer overlap\n", name,
                     (unsigned long)record.address, (unsigned long)record.size);
      return kMemInvalid;
    }
    uint64_t status = external->insertLocked(context, record.address, record.kind, size64, priority, &joined);
    if (status != 0) {
      OrmandLog::log(1, " <E> Failed to register %s buffer\n", name);
      return status;
    }
  }
  const uint32_t address = record.address;
  uint32_t handle = registry->add(std::move(record));
  if (handle == 0) {
    // No handle to name the memory by: take back the link made above.
    if (address != 0 && joined) external->remove(context, address);
    return kMemInvalid;
  }
  if (handleOut) *handleOut = handle;
  return 0;
}

uint64_t PexilMemRegistry::getDescriptor(uint32_t handle, MemDescriptorRecord* out, MemRegistry* registry) {
  if (!registry) {
    OrmandLog::log(1, " <E> PEXIL mem registry is not available\n");
    return kMemNoRegistry;
  }
  bool found = registry->visit(handle, [&](MemDescriptorRecord& r) {
    if (out) *out = r;
  });
  if (!found) {
    OrmandLog::log(1, " <E> Failed to find memHandle %p\n", asPointer(handle));
    return kMemNotFound;
  }
  return 0;
}

uint64_t PexilMemRegistry::deregisterMem(uint32_t handle, MemRegistry* registry, ExternalBufferRegistry* external) {
  OrmandLog::log(4, " <V> Platform deregister mem handle %p\n", asPointer(handle));
  if (!registry || !external) {
    OrmandLog::log(1, " <E> Invalid mem registry pointers!\n");
    return kMemNoRegistry;
  }
  MemDescriptorRecord record;
  if (getDescriptor(handle, &record, registry) != 0) {
    OrmandLog::log(1, " <E> Platform deregister get mem handle %p info failed\n", asPointer(handle));
    return kMemNoRegistry;
  }
  if (record.address != 0) external->remove(record.context, record.address);
  registry->remove(handle);
  return 0;
}

uint64_t PexilMemRegistry::cleanupMemHandle(uint32_t handle, MemRegistry* registry, ExternalBufferRegistry* external) {
  if (!external) {
    OrmandLog::log(1, " <E> Invalid registry pointers!\n");
    return kMemNoRegistry;
  }
  MemDescriptorRecord record;
  if (getDescriptor(handle, &record, registry) != 0) {
    OrmandLog::log(1, " <E> Platform deregister get mem handle %p info failed\n", asPointer(handle));
    return kMemNoRegistry;
  }
  external->remove(record.context, record.address);
  return 0;
}

uint64_t Platform_getHandlePexilInfo() {
  OrmandLog::log(1, " <E> Platform_getHandlePexilInfo NOT SUPPORTED\n");
  return 1000;
}

uint64_t PlatformMem_dspSideRegister() {
  OrmandLog::log(1, " <E> PlatformMem_dspSideRegister NOT SUPPORTED\n");
  return 1000;
}

uint64_t Platform_modifyBufferSize() {
  OrmandLog::log(1, " <E> Platform_modifyBufferSize NOT SUPPORTED\n");
  return 0;
}

uint64_t PlatformMem_invalidateHandlesForDevice() {
  OrmandLog::log(1, " <E> PlatformMem_invalidateHandlesForDevice NOT SUPPORTED\n");
  return 1000;
}

uint64_t PlatformMem_terminatePerDevice() {
  OrmandLog::log(1, " <E> PlatformMem_terminatePerDevice NOT SUPPORTED\n");
  return 1000;
}

uint64_t platformMemGetContext() {
  OrmandLog::log(1, " <E> platformMemGetContext NOT SUPPORTED\n");
  return 1000;
}

uint64_t Platform_getHandleVaMapInfo() {
  OrmandLog::log(1, " <E> Platform_getHandleVaMapInfo NOT SUPPORTED\n");
  return 1000;
}

uint64_t Platform_getUpdatedPexilVa() {
  OrmandLog::log(1, " <E> Platform_getUpdatedPexilVa NOT SUPPORTED\n");
  return 1000;
}

}  // namespace zelto::pexil

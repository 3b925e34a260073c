// Memory handles: the host's memory descriptors registered with a context,
// among them the external spill-fill and VTCM backup buffers.
#include "backend/objects/dsp_lock.h"
#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_registries.h"
#include "backend/router/router.h"
#include "engine/os/ormand_log.h"

using zelto::DspLock;
using zelto::pexil::ContextRegistry;
using zelto::pexil::MemDescriptorRecord;
using zelto::pexil::PexilMemDescriptor;
using zelto::pexil::PexilMemRegistry;
using zelto::pexil::ZeltoMemDescriptor;
using zelto::pexil::object::PexilContext;

namespace {

constexpr uint64_t kMemInvalid = 8000;
constexpr uint64_t kMemNoContext = 8001;

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
void* asPointer(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

const char* kindName(uint32_t kind) {
  switch (kind) {
    case 0: return "fenro";
    case 1: return "shared";
    case 2: return "weights";
    case 3: return "spill-fill";
    case 4: return "VTCM backup";
    default: return "undefined";
  }
}

}  // namespace

void zelto::pexil::destroyMemDescriptorRecord(MemDescriptorRecord& record) {
  record.words.clear();
  for (int i = 2; i >= 0; --i) record.shared[i].reset();
  record.values.clear();
}

uint64_t RouterOrmand::validateExternalMemDescriptor(const PexilMemDescriptor* info, PexilContext& context) {
  if (!info) {
    OrmandLog::log(1, " <E> Invalid mem descriptor!\n");
    return kMemInvalid;
  }
  if (info->kind > 4 || info->kind == 0 || info->kind == 1) {
    OrmandLog::log(1, " <E> %s mem type not supported!\n", kindName(info->kind));
    return 1000;
  }
  if (info->kind == 2) {
    OrmandLog::log(1, " <E> External Weight buffer is not supported!\n");
    return 1000;
  }
  const uint64_t required = info->kind == 3 ? context.requiredSpillFillSize() : maxVtcmPageBytes();
  const uint64_t received = info->size;
  OrmandLog::log(4, " <V> External %s buffer's required size: %llu, received %llu.\n", kindName(info->kind),
                 ull(required), ull(received));
  if (received < required) {
    OrmandLog::log(1, " <E> External %s buffer's received size is too small!\n", kindName(info->kind));
    return kMemInvalid;
  }
  return 0;
}

uint64_t RouterOrmand::registerMemHandles(const ZeltoMemDescriptor* descriptors, uint32_t count, uint32_t* handles,
                                          uint32_t, PexilContext& context) {
  if (!descriptors) {
    OrmandLog::log(1, " <E> Invalid memConfig!\n");
    return kMemInvalid;
  }
  if (!handles) {
    OrmandLog::log(1, " <E> Invalid memHandles!\n");
    return kMemInvalid;
  }
  // The priority accessor takes the context mutex itself: setting 6 is read
  // under it first and the mutex is free again before the priority is read.
  const bool sharing = context.getSetting<bool>(6);
  const uint32_t priority = sharing ? static_cast<uint32_t>(context.getPriority()) : zelto::pexil::kUndefinedPriority;
  OrmandLog::log(4, " <V> Platform register %d mem descriptors\n", int(count));
  if (count == 0) return 0;
  const uint64_t contextId = context.handle() & 0xFFFFFFFFu;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t r =
        PexilMemRegistry::registerMem(&descriptors[i], &handles[i], &context, priority, &m_memHandles, &m_bufferRanges);
    if (r != 0) {
      OrmandLog::log(1, " <E> Failed to register memHandles[%lu]\n", ul(i));
      return r;
    }
    MemDescriptorRecord record;
    PexilMemRegistry::getDescriptor(handles[i], &record, &m_memHandles);
    if (record.kind == zelto::pexil::kPexilMemVtcmBackup || record.kind == zelto::pexil::kPexilMemSpillFill) {
      // The first external buffer makes the context's record of them present.
      auto& external = context.externalSharedBuffers();
      if (!external) external.emplace();
      if (record.kind == zelto::pexil::kPexilMemVtcmBackup) {
        external->vtcmBackupMemHandle = handles[i];
        OrmandLog::log(4, " <V> Set context 0x%p with external VTCM backup external memHandle 0x%p\n",
                       asPointer(contextId), asPointer(handles[i]));
      } else {
        external->spillFillMemHandle = handles[i];
        OrmandLog::log(4, " <V> Set context 0x%p with external spill-fill external memHandle 0x%p\n",
                       asPointer(contextId), asPointer(handles[i]));
      }
    }
    zelto::pexil::destroyMemDescriptorRecord(record);
  }
  return 0;
}

uint64_t RouterOrmand::deregisterMemHandles(const uint32_t* handles, uint32_t count, uint32_t,
                                            ContextRegistry& contexts) {
  if (count == 0) return 0;
  if (!handles) {
    OrmandLog::log(1, " <E> Invalid memHandles!\n");
    return kMemInvalid;
  }
  uint64_t first = 0;
  auto remember = [&first](uint64_t code) {
    if (first == 0) first = code;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t handle = handles[i];
    MemDescriptorRecord record;
    if (const uint64_t r = PexilMemRegistry::getDescriptor(handle, &record, &m_memHandles)) {
      OrmandLog::log(1, " <E> Platform get mem handle %p info failed\n", asPointer(handle));
      remember(r);
      continue;
    }
    if (const uint64_t r = PexilMemRegistry::deregisterMem(handle, &m_memHandles, &m_bufferRanges)) {
      OrmandLog::log(1, " <E> Failed to deregister memHandle 0x%p\n", asPointer(handle));
      remember(r);
      continue;
    }
    // The record names its context by address: only a context the registry
    // still holds is touched.
    DspLock registryLock(contexts.registryMutex());
    PexilContext* context = nullptr;
    for (uint32_t h : contexts.getHandles()) {
      if (contexts.get(h) == record.context) {
        context = contexts.get(h);
        break;
      }
    }
    if (!context) {
      OrmandLog::log(1, " <E> Invalid context %zu associate with mem handle %p\n",
                     size_t(reinterpret_cast<uintptr_t>(record.context)), asPointer(handle));
      remember(kMemNoContext);
      continue;
    }
    const uint64_t contextId = context->handle() & 0xFFFFFFFFu;
    auto& external = context->externalSharedBuffers();
    if (record.kind == zelto::pexil::kPexilMemVtcmBackup) {
      OrmandLog::log(4, " <V> Remove external VTCM backup external memHandle 0x%p from context 0x%p\n",
                     asPointer(handle), asPointer(contextId));
      if (external) external->vtcmBackupMemHandle = 0;
    } else if (record.kind == zelto::pexil::kPexilMemSpillFill) {
      OrmandLog::log(4, " <V> Remove external spill-fill external memHandle 0x%p from context 0x%p\n",
                     asPointer(handle), asPointer(contextId));
      if (external) external->spillFillMemHandle = 0;
    }
    context->removeMemHandle(handle);
    zelto::pexil::destroyMemDescriptorRecord(record);
  }
  return first;
}

uint64_t RouterOrmand::cleanupMemHandles(const std::vector<uint32_t>& handles) {
  for (uint32_t handle : handles) {
    OrmandLog::log(4, " <V> Cleanup mem handle %p\n", asPointer(handle));
    PexilMemRegistry::cleanupMemHandle(handle, &m_memHandles, &m_bufferRanges);
  }
  return 0;
}

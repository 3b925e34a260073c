// Context groups: contexts that share one spill-fill buffer and one VTCM
// backup buffer, their registration and release, and the group buffers.
#include <cstring>
#include <limits>
#include <new>
#include <sstream>

#include "backend/objects/backend_support.h"
#include "backend/objects/dsp_lock.h"
#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_registries.h"
#include "backend/router/router.h"
#include "engine/os/ormand_log.h"

using zelto::DspLock;
using zelto::PexilDeviceKey;
using zelto::pexil::ContextGroup;
using zelto::pexil::ContextGroupRegistry;
using zelto::pexil::ContextRegistry;
using zelto::pexil::DevKey;
using zelto::pexil::PexilGraphRegistry;
using zelto::pexil::object::PexilContext;
using zelto::pexil::object::PexilDevice;
using zelto::pexil::object::PexilGraph;

namespace {

constexpr uint32_t kSharingConfigType = 12;
constexpr uint8_t kPreemptionSharing = 3;

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

DevKey devKey(const PexilDeviceKey& k) { return DevKey{k.deviceId, k.coreId, k.pdId}; }

}  // namespace

uint64_t RouterOrmand::applyConcurrentSharingConfig(PexilContext& context, PexilDevice& device, uint32_t flags,
                                                    const zelto::pexil::ConcurrentSharingConfig* config) {
  if (!config || config->option != kSharingConfigType) return 0;
  if (flags & 1) {
    OrmandLog::log(1, " <E> Concurrent resource sharing config is not supported by this API!\n");
    return 1000;
  }
  std::vector<PexilDeviceKey> keys;
  device.appendDeviceKeysTo(keys);
  if (keys.empty()) {
    OrmandLog::log(1, " <E> Could not find any HW device associated with this context %llu\n", ull(context.handle()));
    return 5000;
  }
  uint8_t type = 0;
  ormand_nn_device_preemption_support(0, &type);
  OrmandLog::log(4, " <V> The preemption type is %lu\n", ul(type));
  if (type != kPreemptionSharing) {
    OrmandLog::log(1, " <E> Concurrent resource sharing config is not supported on this device\n");
    return 1000;
  }
  OrmandLog::log(4, " <V> Concurrent resource sharing config is supported on this device\n");
  DspLock lock(context.mutex());
  context.settings().set<bool>(6, true, OVERRIDE, 2);
  context.setRequestedGroup(config->groupId, config->spillFillSize);
  return 0;
}

uint64_t RouterOrmand::queryPreemptionType(uint32_t& type) {
  uint8_t byte = 0;
  ormand_nn_device_preemption_support(0, &byte);
  type = byte;
  OrmandLog::log(4, " <V> The preemption type is %lu\n", ul(type));
  return 0;
}

uint64_t RouterOrmand::registerContextGroup(PexilContext& context, PexilGraphRegistry& graphs,
                                            ContextRegistry& contexts) {
  if (!context.getSetting<bool>(0)) return 1000;
  if (context.externalSharedBuffers()) return 0;

  uint64_t requested = 0, spillFillSize = 0;
  {
    DspLock lock(context.mutex());
    requested = context.requestedGroupId();
    spillFillSize = context.requestedSpillFillSize();
  }
  const uint64_t contextId = context.handle();
  const uint32_t context32 = static_cast<uint32_t>(contextId);
  // Both priorities are compared and registered as stored, not as validated.
  const unsigned long priority = context.getSetting<unsigned long>(17);

  for (uint32_t handle : context.snapshotGraphMap()) {
    PexilGraph* graph = graphs.get(handle);
    if (!graph) {
      OrmandLog::log(1, " <E> Failed to find graph %llu from registry\n", ull(handle));
      return 5002;
    }
    if (graph->settings().get<unsigned long>(28) != priority) {
      OrmandLog::log(1,
                     " <E> The priorities of graphs must match with the priorities of their context for concurrent "
                     "group registration use case!\n");
      return 5000;
    }
  }

  // A founder's group takes the founder's id; a joiner names a context that
  // founded its group, checked before anything is registered.
  const bool founder = static_cast<uint32_t>(requested) == 0;
  const uint32_t groupId = founder ? context32 : static_cast<uint32_t>(requested);
  uint64_t groupSize = spillFillSize;
  if (!founder) {
    DspLock registryLock(contexts.registryMutex());
    PexilContext* first = contexts.get(groupId);
    uint32_t firstGroup = 0;
    if (first && first != &context) {
      DspLock firstLock(first->mutex());
      firstGroup = first->contextGroupId();
    }
    if (firstGroup != groupId) {
      OrmandLog::log(1, " <E> ContextGroup %lu has no founding context\n", ul(groupId));
      return 5000;
    }
    groupSize = first->getSetting<unsigned long long>(7);
  }

  for (uint32_t handle : context.snapshotGraphMap())
    if (PexilGraph* graph = graphs.get(handle)) graph->settings().set<bool>(17, true, OVERRIDE, 2);

  OrmandLog::log(4, " <V> Register spill-fill buffer with size %llu priority %lu\n", ull(spillFillSize), priority);
  // A new group (id 0 here) is filed under the founder's context id.
  const uint64_t r =
      m_spillFillGroups.registerSpillFillBuffer(founder ? 0 : groupId, context32, spillFillSize, uint32_t(priority));
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to register concurrent spill-fill buffers. Err = %d\n", int(r));
    return r;
  }
  {
    DspLock lock(context.mutex());
    context.setContextGroupId(groupId);
  }
  context.setSettingU64(7, groupSize, OVERRIDE);
  // The key the context joins with is the one it leaves with, whatever its
  // device keys become when its graphs are loaded.
  const std::vector<PexilDeviceKey> keys = context.getDeviceKeys();
  if (!keys.empty()) context.setGroupJoinKey(keys.front());

  // The group buffer is allocated with the registered size, so the page size
  // goes in as bytes: its MiB count would give a buffer of a few bytes for a
  // VTCM backup of megabytes.
  OrmandLog::log(4, " <V> Register VTCM backup buffer with size %lu priority %lu\n", ul(maxVtcmPageBytes()), priority);
  m_vtcmBackupGroups.registerVtcmBackupBuffer(groupId, context32, maxVtcmPageBytes(), uint32_t(priority));

  for (const auto& record : context.getGraphRecords()) {
    const PexilGraph* graph = record.graph;
    OrmandLog::log(4,
                   " <V> Created spill-fill buffer group info: context %llu from ContextGroup %llu, ZELTO graph id "
                   "%llu, ormand graph id %llu in graph info, graph name: %s\n",
                   ull(contextId), ull(groupId), ull(record.graphHandle), ull(graph ? graph->pexilId() : 0),
                   graph ? graph->name().c_str() : "");
  }
  return 0;
}

uint64_t RouterOrmand::releaseContextGroupBuffers(uint64_t contextId, PexilContext& context) {
  if (!context.getSetting<bool>(6)) return 0;
  std::optional<PexilDeviceKey> key = context.groupJoinKey();
  if (!key) {
    const std::vector<PexilDeviceKey> keys = context.getDeviceKeys();
    if (keys.empty()) {
      OrmandLog::log(2, " <W> Context %llu delete: no device key associated, skipping group buffer cleanup\n",
                     ull(contextId));
      return 0;
    }
    key = keys.front();
  }
  const uint32_t groupId = context.contextGroupId();
  OrmandLog::log(4, " <V> Clean up spill-fill buffers for ContextGroup [%lu]\n", ul(groupId));
  removeContextFromGroup(m_spillFillGroups, groupId, *key, static_cast<uint32_t>(contextId));
  OrmandLog::log(4, " <V> Clean up VTCM Backup buffers for ContextGroup [%lu]\n", ul(groupId));
  removeContextFromGroup(m_vtcmBackupGroups, groupId, *key, static_cast<uint32_t>(contextId));
  return 0;
}

uint64_t RouterOrmand::removeContextFromGroup(ContextGroupRegistry& registry, uint32_t groupId,
                                              const PexilDeviceKey& key, uint32_t contextId) {
  DspLock lock(registry.mutex());
  OrmandLog::log(4, " <V> Remove context [%llu] from ContextGroup [%lu]\n", ull(contextId), ul(groupId));
  if (!registry.hasGroup(groupId)) return 0;
  registry.removeContext(groupId, contextId, devKey(key));
  if (!registry.isGroupEmpty(groupId)) return 0;
  ContextGroup& group = registry.getGroup(groupId);
  if (group.isSharedBufferAllocated && group.sharedBuffer) {
    OrmandLog::log(4, " <V> Free shared buffer 0x%p for ContextGroup %lu\n", group.sharedBuffer, ul(groupId));
    freeGroupBuffer(group.sharedBuffer);
    group.sharedBuffer = nullptr;
    group.isSharedBufferAllocated = false;
  }
  OrmandLog::log(4, " <V> Remove ContextGroup %lu as all contexts are freed\n", ul(groupId));
  registry.removeDevice(groupId, devKey(key));
  registry.removeGroup(groupId);
  return 0;
}

uint64_t RouterOrmand::queryMaxVtcmPageSize() {
  // Only the caller that ran the query answers its result; a query already
  // done, also a failed one, answers 0.
  uint64_t result = 0;
  std::call_once(m_vtcmQueryOnce, [this, &result] {
    uint32_t largest = 0;
    result = zelto::pexil::queryVtcmInfo(largest, m_vtcmQuery);
    // The query answers whole MiB, which the router keeps.
    m_maxSinglePageVtcm = result == 0 ? largest : 0;
  });
  return result;
}

// ---- group buffers ----

void* RouterOrmand::allocateGroupBuffer(size_t size) { return zelto::pexil::allocateMemory(size); }

void RouterOrmand::freeGroupBuffer(void* buffer) { zelto::pexil::freeMemory(buffer); }

zelto::pexil::OwnedInitOptionView zelto::pexil::makeGraphInitOptionView(const char* name, const char* value) {
  std::ostringstream text;
  text << value;
  const std::string v = text.str();
  OwnedInitOptionView out;
  const size_t nameSize = std::strlen(name) + 1;
  out.name.reset(new char[nameSize]);
  std::memcpy(out.name.get(), name, nameSize);
  out.nameSize = static_cast<uint32_t>(nameSize);
  out.value.reset(new char[v.size() + 1]);
  std::memcpy(out.value.get(), v.c_str(), v.size() + 1);
  out.valueSize = static_cast<uint32_t>(v.size() + 1);
  return out;
}

uint64_t RouterOrmand::acquireGroupBuffer(ContextGroupRegistry& registry, uint32_t groupId, const PexilDeviceKey& key,
                                          uint32_t contextId, uint32_t tag, PexilGraph& graph, const char* optionName,
                                          const char* optionValue, uint64_t alignmentMiB,
                                          std::vector<zelto::pexil::GraphDeserArg>& deserArgs) {
  using zelto::pexil::GraphDeserArg;
  using zelto::pexil::OwnedInitOptionView;
  DspLock lock(registry.mutex());
  ContextGroup& group = registry.getGroup(groupId);
  if (group.isSharedBufferAllocated) {
    OrmandLog::log(4, " <V> Shared buffer for ContextGroup %lu has already been allocated\n", ul(groupId));
    registry.addContext(groupId, contextId);
    if (registry.hasDevice(groupId, devKey(key)))
      registry.addContextToDevice(groupId, contextId, devKey(key));
    else
      registry.addDevice(groupId, reinterpret_cast<uintptr_t>(group.sharedBuffer), contextId, devKey(key));
  } else {
    OrmandLog::log(4, " <V> Allocate shared buffer for ContextGroup %lu\n", ul(groupId));
    uint64_t size = group.bufferSize;
    if (alignmentMiB != 0 && alignmentMiB < (uint64_t{1} << 44)) {
      const uint64_t unit = alignmentMiB << 20;
      if (size <= std::numeric_limits<uint64_t>::max() - unit) {
        size = (size + unit - 1) / unit * unit;
        group.bufferSize = size;
      }
    }
    // A size the 32-bit allocator cannot take is refused, not cut.
    void* buffer = size <= std::numeric_limits<size_t>::max() ? allocateGroupBuffer(static_cast<size_t>(size)) : nullptr;
    if (!buffer) {
      OrmandLog::log(1, " <E> Failed to allocate shared buffer of size %llu for ContextGroup %lu\n", ull(size),
                     ul(groupId));
      return 1002;
    }
    group.sharedBuffer = buffer;
    registry.addContext(groupId, contextId);
    registry.addDevice(groupId, reinterpret_cast<uintptr_t>(buffer), contextId, devKey(key));
    group.isSharedBufferAllocated = true;
  }
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(group.sharedBuffer));
  OrmandLog::log(4, " <V> Using allocated shared buffer 0x%p, uint64_t=%llu for ContextGroup %lu\n", group.sharedBuffer,
                 ull(address), ul(groupId));
  GraphDeserArg arg{};
  arg.tag = tag;
  arg.iov.address = address;
  arg.iov.length = group.bufferSize;
  try {
    if (optionName && optionValue) {
      OwnedInitOptionView option = zelto::pexil::makeGraphInitOptionView(optionName, optionValue);
      auto addressOf = [](const char* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
      // Room first, so that a view never outlives the texts it names.
      graph.initOptionTexts().reserve(graph.initOptionTexts().size() + 2);
      graph.initOptionViews().push_back(
          {addressOf(option.name.get()), option.nameSize, addressOf(option.value.get()), option.valueSize});
      graph.initOptionTexts().push_back(std::move(option.name));
      graph.initOptionTexts().push_back(std::move(option.value));
    }
    deserArgs.push_back(arg);
  } catch (const std::bad_alloc&) {
    OrmandLog::log(1, " <E> Failed to allocate shared buffer of size %llu for ContextGroup %lu\n", ull(group.bufferSize),
                   ul(groupId));
    return 1002;
  }
  return 0;
}

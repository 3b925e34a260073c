#include "backend/loading/reserved_buffers.h"

#include <cstring>
#include <string>
#include <vector>

#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/transport/shared_memory.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint64_t kNoProvider = 1100;
constexpr uint64_t kRefused = 5000;
constexpr int32_t kUnmapReserved = 13;

using ull = unsigned long long;

bool providerUp() { return PexilSingletonProviderInternal::getInstance()->getBundle() != nullptr; }

bool providerReady() {
  if (providerUp()) return true;
  OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
  return false;
}

uint64_t modOne(int32_t mode, int32_t fd, uint64_t size, uint64_t address) {
  uint64_t slot = address;
  return static_cast<uint64_t>(sharedMemoryMod(mode, fd, size, 0, {&slot}, false));
}

// A mapping made for a use stays until the use lets it go: the host's unmap
// of it (or release of its reservation) meanwhile is refused.
void keepForUse(uint64_t address, uint64_t size, SharedMemoryPins& inUse) {
  sharedMemoryPinInner(address, size, inUse);
}

// Maps the records in order and answers the first failure, after unmapping
// what this call mapped (the use's mappings let go first: it ends); unmapping
// goes through every record and answers the first failure. A record without
// an address is refused. Answering the last call's result instead would report
// a range that never mapped as success, and the caller's release skips a kind
// whose map failed, so what did map would stay mapped.
template <typename Record>
uint64_t mapRecords(const std::vector<Record>& records, bool map, SharedMemoryPins& inUse) {
  uint64_t first = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    uint64_t rc = r.addresses.empty() ? kRefused : modOne(map ? static_cast<int32_t>(r.mapMode) : kUnmapReserved,
                                                           r.fd, r.size, r.addresses.front());
    if (rc == 0) {
      if (map) keepForUse(r.addresses.front(), r.size, inUse);
      continue;
    }
    if (!map) {
      if (first == 0) first = rc;
      continue;
    }
    inUse.release();
    for (size_t j = 0; j < i; ++j) modOne(kUnmapReserved, records[j].fd, records[j].size, records[j].addresses.front());
    return rc;
  }
  return first;
}

}  // namespace

void addGraphVaRecord(const NswVaResBufMapInfo& record, uint64_t contextId, uint64_t graphId, uint8_t kind) {
  if (!providerReady()) return;
  GraphVaMap& m = getGraphVaMap();
  DspLock lock(m.mutex());
  m.recordsFor(GraphVaKey{contextId, graphId, kind}).push_back(record);
}

void addContextVaRecord(uint64_t contextId, const SwVaResBufMapInfo& record) {
  if (!providerReady()) return;
  ContextVaMap& m = getContextVaMap();
  DspLock lock(m.mutex());
  m.recordsFor(contextId).push_back(record);
}

void removeGraphVaRecords(uint64_t contextId, uint64_t graphId) {
  if (!providerReady()) return;
  GraphVaMap& m = getGraphVaMap();
  DspLock lock(m.mutex());
  m.erase(GraphVaKey{contextId, graphId, 1});
}

uint64_t mapGraphVaBuffers(ReservedBufferMapping& mapping, bool map) {
  if (!providerReady()) return kNoProvider;
  GraphVaMap& m = getGraphVaMap();
#if !defined(ZP_RACE_CHECK_MARKS)
  // Nothing filed: nothing to map. (The race checkers do not take a plain
  // acquire load as ordering: their build looks under the lock.)
  if (!m.filled()) return 0;
#endif
  DspLock lock(m.mutex());
  auto it = m.entries().find(GraphVaKey{mapping.contextId, mapping.graphId, mapping.kind});
  if (it == m.entries().end()) return 0;
  return mapRecords(it->second, map, mapping.inUse);
}

uint64_t mapContextVaBuffers(ReservedBufferMapping& mapping, bool map) {
  if (!providerReady()) return kNoProvider;
  ContextVaMap& m = getContextVaMap();
#if !defined(ZP_RACE_CHECK_MARKS)
  if (!m.filled()) return 0;
#endif
  DspLock lock(m.mutex());
  auto it = m.entries().find(mapping.contextId);
  if (it == m.entries().end()) return 0;
  return mapRecords(it->second, map, mapping.inUse);
}

bool nothingReservedToMap(uint32_t ioCount) {
#if !defined(ZP_RACE_CHECK_MARKS)
  return ioCount == 0 && !getGraphVaMap().filled() && !getContextVaMap().filled() && providerUp();
#else
  (void)ioCount;
  return false;
#endif
}

uint64_t mapIoBuffers(ReservedBufferMapping& mapping, bool map) {
  if (!mapping.io) return kRefused;
  if (mapping.ioCount == 0) return 0;
  struct Target {
    int32_t fd;
    uint64_t size, address;
    uint32_t mode;
  };
  // Every descriptor is read and checked before anything is mapped.
  std::vector<Target> targets;
  const uint8_t* at = reinterpret_cast<const uint8_t*>(mapping.io);
  uint64_t used = 0;
  for (uint32_t i = 0; i < mapping.ioCount; ++i) {
    IoBufferDescriptor d;
    if (mapping.ioBytes - used < sizeof d) return kRefused;
    std::memcpy(&d, at + used, sizeof d);
    const uint64_t bytes = sizeof d + 8ull * d.offsetCount;
    if (mapping.coreId >= d.offsetCount || mapping.ioBytes - used < bytes) return kRefused;
    uint64_t offset;
    std::memcpy(&offset, at + used + sizeof d + 8ull * mapping.coreId, 8);
    targets.push_back({d.fd, d.size, d.baseAddress + offset, d.mapMode});
    used += bytes;
  }
  // As for the records: a failed map undoes this call's earlier ones (the
  // release skips a kind whose map failed), and an unmap tries every one.
  uint64_t first = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    uint64_t rc = modOne(map ? static_cast<int32_t>(t.mode) : kUnmapReserved, t.fd, t.size, t.address);
    if (rc == 0) {
      if (map) keepForUse(t.address, t.size, mapping.inUse);
      continue;
    }
    if (!map) {
      if (first == 0) first = rc;
      continue;
    }
    mapping.inUse.release();
    for (size_t j = 0; j < i; ++j) modOne(kUnmapReserved, targets[j].fd, targets[j].size, targets[j].address);
    return rc;
  }
  return first;
}

uint64_t mapReservedNonSharedWeights(ReservedBufferMapping& mapping) {
  uint64_t rc = mapGraphVaBuffers(mapping, true);
  mapping.nonSharedMapped = rc == 0;
  if (rc != 0)
    OrmandLog::log(1,
                   " <E> Unable to map reserved buffer for non-shared weights during context from bin for context %llu "
                   "graph %llu, res = %d\n",
                   ull(mapping.contextId), ull(mapping.graphId), static_cast<int>(rc));
  return rc;
}

uint64_t mapReservedBuffers(ReservedBufferMapping& mapping) {
  if (uint64_t rc = mapReservedNonSharedWeights(mapping)) return rc;
  uint64_t rc = mapContextVaBuffers(mapping, true);
  mapping.sharedMapped = rc == 0;
  if (rc != 0) {
    OrmandLog::log(1,
                   " <E> Unable to map reserved buffer for shared weights during context from bin for context %d, res "
                   "= %d\n",
                   static_cast<int>(mapping.contextId), static_cast<int>(rc));
    return rc;
  }
  return 0;
}

void releaseReservedBufferMapping(ReservedBufferMapping& mapping) {
  // The use ends: its own unmaps below are not refused.
  mapping.inUse.release();
  if (mapping.nonSharedMapped & 1) {
    uint64_t rc = mapGraphVaBuffers(mapping, false);
    if (mapping.kind & 1) removeGraphVaRecords(mapping.contextId, mapping.graphId);
    mapping.nonSharedMapped = rc != 0;
  }
  if (mapping.ioMapped & 1) mapping.ioMapped = mapIoBuffers(mapping, false) != 0;
  if (mapping.sharedMapped & 1) mapping.sharedMapped = mapContextVaBuffers(mapping, false) != 0;
  if (!(mapping.nonSharedMapped & 1) && !(mapping.ioMapped & 1) && !(mapping.sharedMapped & 1)) return;
  std::string kinds;
  if (mapping.nonSharedMapped & 1) kinds += "non-shard weights buffer, ";
  if (mapping.ioMapped & 1) kinds += "io buffer, ";
  if (mapping.sharedMapped & 1) kinds += "shard weights buffer, ";
  OrmandLog::log(1, " <E> Failed to unmap %sfor context %llu, graph %llu\n", kinds.c_str(), ull(mapping.contextId),
                 ull(mapping.graphId));
}

}  // namespace zelto::pexil

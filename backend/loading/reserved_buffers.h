#pragma once
// Reserved buffers of contexts created from a context binary: filing their
// records in the Graph VA Map and the Context VA Map, and mapping them into
// their reserved addresses around a graph's work.
#include <cstdint>

#include "backend/objects/state_tables.h"
#include "backend/transport/shared_memory.h"
#include "zp/types64.h"

namespace zelto::pexil {

// One I/O buffer of an execute request: per-core offset count, size, fd, base
// address, map mode; the n per-core offsets follow at byte 40.
struct IoBufferDescriptor {
  uint32_t offsetCount;
  uint32_t pad0;
  u64_a8 size;
  int32_t fd;
  uint32_t pad1;
  u64_a8 baseAddress;
  uint32_t mapMode;
  uint32_t pad2;
};
static_assert(sizeof(IoBufferDescriptor) == 40);

// One use of a graph's reserved buffers, owned by the caller's frame.
struct ReservedBufferMapping {
  uint64_t graphId = 0;
  uint64_t contextId = 0;
  uint32_t ioCount = 0;
  const IoBufferDescriptor* io = nullptr;
  uint64_t ioBytes = 0;  // bytes from `io` that the descriptors may take
  uint32_t coreId = 0;
  uint8_t kind = 0;
  uint8_t ioMapped = 0;
  uint8_t sharedMapped = 0;
  uint8_t nonSharedMapped = 0;
  // The mappings made for this use: not unmapped by anyone else until it is released.
  SharedMemoryPins inUse;
};

void addGraphVaRecord(const NswVaResBufMapInfo& record, uint64_t contextId, uint64_t graphId, uint8_t kind);
void addContextVaRecord(uint64_t contextId, const SwVaResBufMapInfo& record);
void removeGraphVaRecords(uint64_t contextId, uint64_t graphId);

// 0, 1100 (no provider) or 8003 (a failed map; what the call mapped is unmapped).
uint64_t mapGraphVaBuffers(ReservedBufferMapping& mapping, bool map);
uint64_t mapContextVaBuffers(ReservedBufferMapping& mapping, bool map);
// 0, 5000 (no descriptors, or a descriptor that does not fit or has no offset
// for the core) or 8003.
uint64_t mapIoBuffers(ReservedBufferMapping& mapping, bool map);
// True when mapping a context's reserved buffers for an execution with
// `ioCount` I/O descriptors would map nothing and answer 0: the provider is
// up and neither VA map has a record filed. Read without the maps' locks (the
// race checkers' build always answers false).
bool nothingReservedToMap(uint32_t ioCount);
uint64_t mapReservedBuffers(ReservedBufferMapping& mapping);
uint64_t mapReservedNonSharedWeights(ReservedBufferMapping& mapping);
void releaseReservedBufferMapping(ReservedBufferMapping& mapping);

}  // namespace zelto::pexil

#pragma once
// What the host may ask about the DSP side's memory: bytes in use, the
// memory-check window (not supported here) and the physical address behind a
// shared buffer.
#include <cstdint>

#include "zp/types64.h"

struct MemoryCheckMarkerResult {
  u64_a8 status;
  uint16_t handle;
};

// The heap's bytes in use; 0 when the platform cannot say.
uint64_t getDspHeapUsage();
// Mapped shared memory at lower-half addresses.
uint64_t getMappedSharedMemoryBytes();
// 0 for an fd the platform has no mapping of.
uint64_t getPhysicalAddressFromFd(int32_t fd);
void startMemoryCheckMarker(MemoryCheckMarkerResult& result);
uint64_t endMemoryCheckMarker(uint16_t handle);

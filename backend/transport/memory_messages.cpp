#include "backend/transport/memory_messages.h"

#include "backend/transport/shared_memory.h"
#include "engine/os/ormand_log.h"
#include "platform/sedu_mem.h"

namespace {
constexpr uint64_t kNotSupported = 1000;
}

uint64_t getDspHeapUsage() {
  Sedu_mem_stats_t stats{};
  if (Sedu_mem_get_stats(&stats) != 0) {
    OrmandLog::log(1, " <E> Memory profiling pre prepare failed\n");
    return 0;
  }
  return stats.heap_used;
}

uint64_t getMappedSharedMemoryBytes() {
  return sharedMemoryMappedBytes.load(std::memory_order_relaxed) -
         sharedMemoryUpperMappedBytes.load(std::memory_order_relaxed);
}

uint64_t getPhysicalAddressFromFd(int32_t fd) {
  uint64_t physical = 0;
  // Only a reference this call took is given back.
  if (Sedu_mmap_get(fd, nullptr, &physical) != 0) return 0;
  Sedu_mmap_put(fd);
  return physical;
}

void startMemoryCheckMarker(MemoryCheckMarkerResult& result) {
  result.status = kNotSupported;
  result.handle = 0;
}

uint64_t endMemoryCheckMarker(uint16_t) { return kNotSupported; }

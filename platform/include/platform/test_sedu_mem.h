#pragma once
// Test-only: what the mapping stand-in was asked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sedu_mem.h"

namespace zp_platform {

struct MmapCall {
  std::string via;  // "Sedu_mmap" or "Sedu_mmap2"
  size_t length;
  int prot;
  int flags;
  int fd;
};

struct SeduMemStats {
  unsigned mmap_calls;
  MmapCall last_mmap;
  unsigned requests;
  Sedu_mem_request_t last_request;  // as passed in, before the platform wrote results
  size_t grow_min;
  size_t grow_max;
};

SeduMemStats sedu_mem_stats();
void sedu_mem_stats_reset();
// The next Sedu_mem_set_grow_size answers `result` and sets nothing.
void sedu_mem_fail_next_grow(int result);

// Live mappings (fd -1 for none) and reservations, by address.
struct SeduRange {
  uint64_t addr;
  uint64_t length;
  int fd;
};
std::vector<SeduRange> sedu_mem_live_mappings();
std::vector<SeduRange> sedu_mem_live_reservations();
// References Sedu_mmap_get holds on `fd`.
uint32_t sedu_mmap_references(int fd);

// Sedu_mem_get_stats: a fixed heap figure instead of the host heap's, a
// failing call, or (reset) the host heap again.
void sedu_mem_fix_heap_used(uint64_t used);
void sedu_mem_fail_heap_stats(bool fail);
void sedu_mem_heap_stats_reset();

}  // namespace zp_platform

#pragma once
// Test-only: what the mapping stand-in was asked.
#include <cstddef>
#include <string>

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

}  // namespace zp_platform

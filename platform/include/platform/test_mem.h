#pragma once
// Test-only: the cache maintenance the stand-in was asked for.
#include <cstddef>
#include <cstdint>

namespace zp_platform {

struct CacheCall {
  bool physical;   // fenro_mem_cache_phys_clean rather than fenro_mem_cache_clean
  uintptr_t addr;
  size_t size;
  int op;
  int type;        // cache type (0 for the physical call)
};

struct CacheStats {
  unsigned calls;
  CacheCall last;
};

CacheStats cache_stats();
void cache_stats_reset();

}  // namespace zp_platform

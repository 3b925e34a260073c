#pragma once
// RTOS memory services: data-cache maintenance and physical address lookup.
// The host's caches are coherent with everything the stand-ins do (the DMA
// engine stand-in is the processor itself), so maintenance changes no data; the
// calls are checked and recorded.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of heap the DSP process has for the memory a graph commits at load
// (its DDR, spill/fill and weights pools): 1024 MiB, the heap the SoC
// descriptions that give one list. The stand-in's malloc would hand out more
// in this 32-bit image, the device would not.
#define FENRO_MEM_HEAP_BYTES 0x40000000u

enum {
  FENRO_CACHE_CLEAN = 0,           // write back
  FENRO_CACHE_INVALIDATE = 1,      // discard
  FENRO_CACHE_CLEAN_INVALIDATE = 2 // write back, then discard
};
enum { FENRO_CACHE_DATA = 1 };

// Maintenance of `type` over [addr, addr + size); 0, or -1 for an unknown
// operation or cache type.
int fenro_mem_cache_clean(void* addr, size_t size, int op, int type);
// Maintenance by physical range; (0, 0, op) covers the whole data cache.
int fenro_mem_cache_phys_clean(uint32_t paddr, uint32_t size, int op);
// Physical address of a virtual one (the stand-in maps one to one); 0 when the
// address is not mapped.
uint64_t fenro_lookup_physaddr_64(uintptr_t va);

#ifdef __cplusplus
}
#endif

#pragma once
// DSP access services: mapping host buffers (shared-memory file descriptors)
// into the DSP's address space, reserving address space, and the heap's growth.
// Sedu_mmap2 and Sedu_munmap2 are optional symbols.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zp/types64.h"

#ifdef __cplusplus
extern "C" {
#endif

// Protection bits of the mapping calls: host access in bits 0-1, the DSP's
// cache policy in bits 4-5.
enum {
  SEDU_PROT_READ = 0x1,
  SEDU_PROT_WRITE = 0x2,
  SEDU_MAP_CACHED = 0x10,
  SEDU_MAP_COHERENT = 0x20,
};

// Maps `length` bytes of the buffer `fd` from `offset`; the address, or
// (void*)-1 on failure.
void* Sedu_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
// Second-generation form of the same call; (void*)-1 on failure.
void* Sedu_mmap2(void* addr, size_t length, int prot, int flags, int fd, int64_t offset);
// Undoes a Sedu_mmap2 mapping; 0 or -1.
int Sedu_munmap2(void* addr, size_t length);

// Memory requests: a type byte at offset 0 and the type's arguments from offset 8.
enum {
  SEDU_MEM_MAP = 3,
  SEDU_MEM_UNMAP = 4,
  SEDU_RESERVE_VA = 5,
  SEDU_UNRESERVE_VA = 6,
};

typedef struct Sedu_mem_map_args {
  u64_a8 addr;      // 0: anywhere
  u64_a8 length;
  uint32_t prot;    // SEDU_PROT_* | SEDU_MAP_*
  uint32_t flags;
  int32_t fd;
  uint32_t reserved;
  u64_a8 offset;
  u64_a8 out_addr;  // written by the platform
} Sedu_mem_map_args;

typedef struct Sedu_mem_unmap_args {
  u64_a8 addr;
  u64_a8 length;
} Sedu_mem_unmap_args;

typedef struct Sedu_mem_reserve_va_args {
  u64_a8 length;
  uint32_t alignment_kind;  // the engine asks with 1
  uint32_t region_kind;     // the engine asks with 2
  u64_a8 out_addr;          // written by the platform
} Sedu_mem_reserve_va_args;

typedef struct Sedu_mem_request_t {
  uint8_t type;  // SEDU_MEM_* / SEDU_*_VA
  uint8_t reserved[7];
  union {
    Sedu_mem_map_args map;
    Sedu_mem_unmap_args unmap;
    Sedu_mem_reserve_va_args reserve_va;
    Sedu_mem_unmap_args unreserve_va;
  };
} Sedu_mem_request_t;

// Carries out one request; 0, or a non-zero error code (the host errno). A map
// request with an address places the mapping there, which must lie inside a
// live reservation and overlap no mapping; unmapping inside a reservation
// leaves the range reserved; unmap and release name a live range exactly.
int Sedu_mem_request(Sedu_mem_request_t* req);

// Takes a reference on the host's mapping of the shared buffer `fd` and gives
// its DSP address (pointer-sized, when `va` is not null) and its physical
// address (when `pa` is not null); 0, or non-zero for an unknown fd.
int Sedu_mmap_get(int fd, void** va, uint64_t* pa);
// Drops a reference taken by Sedu_mmap_get; 0, or non-zero when none is held.
int Sedu_mmap_put(int fd);

// Heap statistics, in bytes.
typedef struct Sedu_mem_stats_t {
  u64_a8 heap_size;
  u64_a8 heap_used;
  u64_a8 largest_free;
} Sedu_mem_stats_t;
// 0, or non-zero when the heap cannot be asked.
int Sedu_mem_get_stats(Sedu_mem_stats_t* stats);

#define SEDU_MEM_GROW_NO_MAX ((size_t)-1)
// Sets the step by which the DSP heap grows, and its largest size.
int Sedu_mem_set_grow_size(size_t min_step, size_t max_size);

#ifdef __cplusplus
}
#endif

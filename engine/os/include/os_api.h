#pragma once
// The engine's OS layer: the only way the engine reaches the RTOS and the DSP
// access services. Threads with a start handshake, priorities, time stamps,
// data-cache maintenance, logged dynamic loading, DMA mappings of host buffers,
// the device's unit counts, a pseudo-random generator, and interface hooks that
// do nothing. Its messages carry the source file name "os_fenro".
#include <stddef.h>
#include <stdint.h>

#include "nn_futex.h"
#include "platform/fenro_thread.h"
#include "zp/export.h"

extern "C" {

// ---- threads ----

// Starts entry(arg) on a new RTOS thread made from a copy of `attr` with `name`
// (cut to 15 characters) in its name field, and returns once the thread has
// read its start record. 0 when the thread runs, -1 when the RTOS refused
// (logged), 1 when the name is empty (nothing created).
ZP_EXPORT int nn_os_thread_create(unsigned int* id, const fenro_thread_attr* attr, void (*entry)(void*), void* arg,
                                  const char* name);
// The calling thread's priority in *priority; 0.
ZP_EXPORT int nn_os_get_current_thread_priority(int32_t* priority);
// Sets the calling thread's priority to the low 16 bits of `priority`; the RTOS's result.
ZP_EXPORT int nn_os_set_current_thread_priority(unsigned int priority);

// ---- caches ----

// Clean and invalidate the data cache over the range (before DMA reads what the
// processor wrote).
ZP_EXPORT void os_dcache_cleaninv(void* address, size_t size);
// Invalidate the data cache over the range (before the processor reads what DMA wrote).
ZP_EXPORT void os_dcache_inv(void* address, size_t size);
// Clean the whole data cache.
ZP_EXPORT void os_cleang(void);

// ---- loading (failures are logged with the loader's reason; null handle) ----

ZP_EXPORT void* nn_os_dlopen(const char* name);
ZP_EXPORT void* nn_os_dlopenbuf(const char* name, const void* buffer, size_t size);
ZP_EXPORT void* nn_os_dlopen_komprad(const char* name);
ZP_EXPORT int nn_os_dlclose(void* handle);
ZP_EXPORT void* nn_os_dlsym(void* handle, const char* symbol);

// ---- DMA mappings of host buffers ----

// Maps the buffer `fd` for DMA. Modes 1 and 2 read-only, 3 read-write, 4 and 5
// (and any other) through a memory request with the coherent policy. The DSP
// virtual address, 0 on failure.
uint64_t nn_dma_mmap(int fd, uint64_t length, int32_t mode, bool combined_aperture);
void nn_dma_munmap(uint64_t dsp_va, uint64_t length);
// Reserves extended virtual address space; the address, 0 on failure.
uint64_t nn_dma_reserve_extended_va(uint64_t length);
void nn_dma_unreserve_va(uint64_t va, uint64_t length);

// ---- units ----

// Sarn, Tolm and Dreb thread counts of the device; sets the heap growth; 0.
ZP_EXPORT int nn_os_get_unit_counts(uint32_t* sarn, uint32_t* tolm, uint32_t* dreb);
// Number of Sarn units (0 when none).
uint32_t get_sarn_units(void);
ZP_EXPORT uint32_t nn_os_get_num_vxus(void);

// ---- the rest ----

// POSIX nrand48 over three 16-bit state words, least significant first: a
// 31-bit non-negative value.
int32_t nn_nrand48(uint16_t state[3]);
// Plain 32-bit store (mailbox doorbells).
ZP_EXPORT void nn_os_store_u32(uint32_t* address, uint32_t value);
// 32-bit load with acquire ordering (mailbox doorbells).
ZP_EXPORT uint32_t nn_os_load_u32_acquire(const uint32_t* address);
// Preassigned multi-core shared buffer query: always {address 0, length 0}.
ZP_EXPORT uint64_t nn_os_noop(void);

// Interface hooks that accept their arguments and do nothing.
ZP_EXPORT void os_set_mc_enabled(int enabled);
ZP_EXPORT void os_set_core_id(uint32_t core_id);
ZP_EXPORT void os_set_num_cores(uint32_t num_cores);
ZP_EXPORT void os_set_vtcm_pointer(void* vtcm, uint32_t size);
ZP_EXPORT void os_set_l2tcm_pointer(void* l2tcm, uint32_t size);
ZP_EXPORT void os_set_mcaddrs_pointer(void* mcaddrs);
ZP_EXPORT void os_set_mc_shared_buffer(void* buffer, uint32_t size);
ZP_EXPORT void os_set_dlsym_func(void* dlsym_func);
ZP_EXPORT void nn_os_set_prof_filename(const char* filename);
ZP_EXPORT void nn_os_set_error_injection(const char* name, int a, int b, int c, bool first);

// The Kompra-D forwarders belong here too; they are built with the Kompra-D
// loader, which resolves the wrapper library's functions they pass on to.

}  // extern "C"

// What an OS-layer call gives when the platform lacks the function it needs.
constexpr int kNnOsUnsupported = static_cast<int>(0x80000404u);

// ---- time ----

// Microseconds from the DSP's 19.2 MHz free-running user timer.
struct TimePoint {
  uint64_t usecs;
  TimePoint();
  // Microseconds from `earlier` to this point; 0 when `earlier` is later.
  uint64_t usec_after(const TimePoint& earlier) const;
};

// A processor-cycle measurement; both counts stay 0 until set.
struct PcyclePoint {
  uint64_t start_cycles = 0;
  uint64_t stop_cycles = 0;
  explicit PcyclePoint(bool start_now);
  // Takes the stop count when the point was started; returns the elapsed cycles
  // (0 for a point never started).
  uint64_t stop();
};

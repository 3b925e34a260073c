/*
 * Implements the engine's OS layer on the platform's threads, timers, caches and unit queries.
 * Thread creation hands a stack record to the new thread and waits on a semaphore until it has
 * been read. The time classes take a reading when constructed or stopped and return differences.
 * The 32-bit store and load form a release and acquire pair for passing data between threads. The
 * setters at the end ignore their arguments.
 */
#include <cstring>

#include "engine/os/sync_atomic.h"
#include "os_api.h"
#include "utimer_us.h"
#include "platform/device.h"
#include "platform/fenro_mem.h"
#include "platform/fenro_thread.h"
#include "platform/sedu_mem.h"
#include "platform/timer.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kFile = "os_fenro";

// Lives on the creator's stack until the new thread has read it.
struct ThreadStart {
  void (*entry)(void*);
  void* arg;
  nn_sem started;
};

// Runs on the new thread. Both fields are copied out before the post, because the post lets the
// creator return and its stack frame disappear.
void thread_trampoline(void* p) {
  auto* start = static_cast<ThreadStart*>(p);
  void (*entry)(void*) = start->entry;
  void* arg = start->arg;
  nn_sem_add_fastpath(&start->started, 1, 0, 0);  // from here on the record may be gone
  entry(arg);
  fenro_thread_exit(0);
}

}  // namespace

extern "C" int nn_os_thread_create(unsigned int* id, const fenro_thread_attr* attr, void (*entry)(void*), void* arg,
                                   const char* name) {
  // A missing or empty name gives 1, which callers can tell from the -1 of a failed creation.
  if (!name || !*name) return 1;
  // Works on a copy, so the caller's attributes keep their own name. A longer name is cut to the
  // field size less one, and the memset leaves the ending zero in place.
  fenro_thread_attr a = *attr;
  std::memset(a.name, 0, sizeof a.name);
  std::strncpy(a.name, name, sizeof a.name - 1);
  ThreadStart start{entry, arg, 0};
  int ret = fenro_thread_create(id, &a, thread_trampoline, &start);
  if (ret != 0) {
    ZLOG_ERROR(kFile, "%s:1066::ERROR:Can't create fenro thread ret=%x\n", ret);
    return -1;
  }
  // Blocks until the trampoline has posted. Returning earlier would leave it reading a dead
  // record. The failure path above must not wait, as no thread would ever post.
  nn_sem_sub_fastpath(&start.started, 1);
  return 0;
}

extern "C" int nn_os_get_current_thread_priority(int32_t* priority) {
  *priority = fenro_thread_get_priority(fenro_thread_get_id());
  return 0;
}

extern "C" int nn_os_set_current_thread_priority(unsigned int priority) {
  // Only the low 16 bits count: 0x10005 sets priority 5.
  return fenro_thread_set_priority(fenro_thread_get_id(), priority & 0xFFFF);
}

// ---- time ----

TimePoint::TimePoint() : usecs(nn_utimer_ticks_to_us(fenro_utimer_read())) {}

// Never wraps below zero: 800 after 500 gives 300, while 300 after 500 gives 500 - 500 = 0.
uint64_t TimePoint::usec_after(const TimePoint& earlier) const {
  return (usecs > earlier.usecs ? usecs : earlier.usecs) - earlier.usecs;
}

PcyclePoint::PcyclePoint(bool start_now) {
  if (start_now) start_cycles = fenro_pcycles_read();
}

uint64_t PcyclePoint::stop() {
  // A start of 0 means the count was never started. Otherwise start_cycles is kept, so a further
  // stop measures from the same start.
  if (start_cycles == 0) return 0;
  stop_cycles = fenro_pcycles_read();
  return stop_cycles - start_cycles;
}

// ---- caches ----

extern "C" void os_dcache_cleaninv(void* address, size_t size) {
  ZLOG_DEBUG(kFile, "%s:1021:Flushing %p\n", address);
  fenro_mem_cache_clean(address, size, FENRO_CACHE_CLEAN_INVALIDATE, FENRO_CACHE_DATA);
}

// Asks for no write-back, unlike os_dcache_cleaninv, so data written by the CPU but still only in
// the cache can be lost.
extern "C" void os_dcache_inv(void* address, size_t size) {
  fenro_mem_cache_clean(address, size, FENRO_CACHE_INVALIDATE, FENRO_CACHE_DATA);
}

extern "C" void os_cleang(void) { fenro_mem_cache_phys_clean(0, 0, FENRO_CACHE_CLEAN_INVALIDATE); }

// ---- units ----

extern "C" uint32_t get_sarn_units(void) { return (fenro_sarn_get_units() >> 8) & 0xFF; }

// With 8 hardware threads and 4 Sarn units, 4 remain and Tolm gets 1; with 6 only 2 remain and it
// gets 0. The total > *sarn test comes first because the unsigned subtraction would otherwise wrap
// to a huge count.
extern "C" int nn_os_get_unit_counts(uint32_t* sarn, uint32_t* tolm, uint32_t* dreb) {
  uint32_t total = fenro_sysenv_get_max_hw_threads();
  *sarn = get_sarn_units();
  // One Tolm thread when more than two hardware threads remain besides the Sarn ones.
  *tolm = total > *sarn && total - *sarn > 2 ? 1 : 0;
  *dreb = 0;
  // A side effect of the query: each call also sets the memory grow size to 4 MiB.
  Sedu_mem_set_grow_size(4u << 20, SEDU_MEM_GROW_NO_MAX);
  ZLOG_INFO(kFile, "%s:1349:Total threads: %d, sarn threads: %d, tolm threads: %d, dreb threads: %d\n",
            static_cast<int>(total), static_cast<int>(*sarn), static_cast<int>(*tolm), static_cast<int>(*dreb));
  ZLOG_WARN(kFile, "%s:1354:WARNING:Using cooperative preemption\n");
  return 0;
}

extern "C" uint32_t nn_os_get_num_vxus(void) { return 1; }

// ---- the rest ----

extern "C" int32_t nn_nrand48(uint16_t state[3]) {
  uint64_t x = static_cast<uint64_t>(state[0]) | static_cast<uint64_t>(state[1]) << 16 |
               static_cast<uint64_t>(state[2]) << 32;
  x = (x * 0x5DEECE66Dull + 11) & ((1ull << 48) - 1);
  state[0] = static_cast<uint16_t>(x);
  state[1] = static_cast<uint16_t>(x >> 16);
  state[2] = static_cast<uint16_t>(x >> 32);
  return static_cast<int32_t>(x >> 17);
}

extern "C" void nn_os_store_u32(uint32_t* address, uint32_t value) {
  // Release so that what the doorbell announces is written first (still one plain store).
  NN_HAPPENS_BEFORE(address);
  __atomic_store_n(address, value, __ATOMIC_RELEASE);
}

// A reader that sees a value stored by nn_os_store_u32 also sees everything the storing thread
// wrote before it.
extern "C" uint32_t nn_os_load_u32_acquire(const uint32_t* address) {
  const uint32_t v = __atomic_load_n(address, __ATOMIC_ACQUIRE);
  NN_HAPPENS_AFTER(address);
  return v;
}

extern "C" uint64_t nn_os_noop(void) { return 0; }

extern "C" void os_set_mc_enabled(int) {}
extern "C" void os_set_core_id(uint32_t) {}
extern "C" void os_set_num_cores(uint32_t) {}
extern "C" void os_set_vtcm_pointer(void*, uint32_t) {}
extern "C" void os_set_l2tcm_pointer(void*, uint32_t) {}
extern "C" void os_set_mcaddrs_pointer(void*) {}
extern "C" void os_set_mc_shared_buffer(void*, uint32_t) {}
extern "C" void os_set_dlsym_func(void*) {}
extern "C" void nn_os_set_prof_filename(const char*) {}
extern "C" void nn_os_set_error_injection(const char*, int, int, int, bool) {}

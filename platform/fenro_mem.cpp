#include "platform/fenro_mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/test_mem.h"

namespace {

#if !defined(ZP_RACE_CHECK_MARKS)
// Every cache operation of a run records itself, and the hold is a few
// stores: a flag spun on costs one exchange, a mutex two locked operations
// and its calls.
class StatsLock {
 public:
  void lock() {
    while (m_held.test_and_set(std::memory_order_acquire))
      while (m_held.test(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() { m_held.clear(std::memory_order_release); }

 private:
  std::atomic_flag m_held;
};
#else
// The race checkers see ordering only through the mutex.
using StatsLock = std::mutex;
#endif

StatsLock g_mutex;
zp_platform::CacheStats g_stats{};

bool known_op(int op) { return op == FENRO_CACHE_CLEAN || op == FENRO_CACHE_INVALIDATE || op == FENRO_CACHE_CLEAN_INVALIDATE; }

void record(const zp_platform::CacheCall& c) {
  std::lock_guard<StatsLock> g(g_mutex);
  ++g_stats.calls;
  g_stats.last = c;
}

}  // namespace

extern "C" int fenro_mem_cache_clean(void* addr, size_t size, int op, int type) {
  record({false, reinterpret_cast<uintptr_t>(addr), size, op, type});
  return known_op(op) && type == FENRO_CACHE_DATA ? 0 : -1;
}

extern "C" int fenro_mem_cache_phys_clean(uint32_t paddr, uint32_t size, int op) {
  record({true, paddr, size, op, 0});
  return known_op(op) ? 0 : -1;
}

extern "C" uint64_t fenro_lookup_physaddr_64(uintptr_t va) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident;
  // mincore fails with ENOMEM exactly when the page is not mapped.
  void* base = reinterpret_cast<void*>(va & ~(page - 1));
  if (va < page || (mincore(base, 1, &resident) != 0 && errno == ENOMEM)) return 0;
  return va;
}

namespace zp_platform {

CacheStats cache_stats() {
  std::lock_guard<StatsLock> g(g_mutex);
  return g_stats;
}

void cache_stats_reset() {
  std::lock_guard<StatsLock> g(g_mutex);
  g_stats = {};
}

}  // namespace zp_platform

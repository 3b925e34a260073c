#include "platform/sedu_mem.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/optional.h"
#include "platform/test_sedu_mem.h"

static_assert(sizeof(Sedu_mem_request_t) == 56);
static_assert(offsetof(Sedu_mem_request_t, map) == 8);
static_assert(offsetof(Sedu_mem_request_t, map.length) == 16);
static_assert(offsetof(Sedu_mem_request_t, map.prot) == 24);
static_assert(offsetof(Sedu_mem_request_t, map.fd) == 32);
static_assert(offsetof(Sedu_mem_request_t, map.offset) == 40);
static_assert(offsetof(Sedu_mem_request_t, map.out_addr) == 48);
static_assert(offsetof(Sedu_mem_request_t, reserve_va.alignment_kind) == 16);
static_assert(offsetof(Sedu_mem_request_t, reserve_va.region_kind) == 20);
static_assert(offsetof(Sedu_mem_request_t, reserve_va.out_addr) == 24);

// Mappings are real host mappings of the descriptor: the DSP and the host share
// one address space here, so the DSP address is the host address.

namespace {

std::mutex g_mutex;
zp_platform::SeduMemStats g_stats{};

int host_prot(uint32_t prot) {
  return ((prot & SEDU_PROT_READ) ? PROT_READ : 0) | ((prot & SEDU_PROT_WRITE) ? PROT_WRITE : 0);
}

void* map_fd(const char* via, void* addr, uint64_t length, int prot, int flags, int fd, int64_t offset) {
  {
    std::lock_guard<std::mutex> g(g_mutex);
    ++g_stats.mmap_calls;
    g_stats.last_mmap = {via, static_cast<size_t>(length), prot, flags, fd};
  }
  if (length == 0 || length > SIZE_MAX || offset < 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return mmap(addr, static_cast<size_t>(length), host_prot(prot), MAP_SHARED, fd, static_cast<off_t>(offset));
}

bool fits(uint64_t v) { return v != 0 && v <= SIZE_MAX; }

void* ptr(uint64_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

}  // namespace

extern "C" void* Sedu_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return map_fd("Sedu_mmap", addr, length, prot, flags, fd, offset);
}

extern "C" void* Sedu_mmap2(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) {
  return map_fd("Sedu_mmap2", addr, length, prot, flags, fd, offset);
}

extern "C" int Sedu_munmap2(void* addr, size_t length) { return munmap(addr, length) == 0 ? 0 : -1; }

ZP_PLATFORM_REGISTER_OPTIONAL(Sedu_mmap2);
ZP_PLATFORM_REGISTER_OPTIONAL(Sedu_munmap2);

extern "C" int Sedu_mem_request(Sedu_mem_request_t* req) {
  if (!req) return EINVAL;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    ++g_stats.requests;
    g_stats.last_request = *req;
  }
  switch (req->type) {
    case SEDU_MEM_MAP: {
      const Sedu_mem_map_args& a = req->map;
      if (!fits(a.length) || a.offset > INT64_MAX || a.addr > UINTPTR_MAX) return EINVAL;
      void* p = mmap(ptr(a.addr), static_cast<size_t>(a.length), host_prot(a.prot), MAP_SHARED, a.fd,
                     static_cast<off_t>(a.offset));
      if (p == MAP_FAILED) return errno ? errno : EINVAL;
      req->map.out_addr = reinterpret_cast<uintptr_t>(p);
      return 0;
    }
    case SEDU_MEM_UNMAP:
    case SEDU_UNRESERVE_VA: {
      const Sedu_mem_unmap_args& a = req->unmap;
      if (!fits(a.length) || a.addr == 0 || a.addr > UINTPTR_MAX) return EINVAL;
      return munmap(ptr(a.addr), static_cast<size_t>(a.length)) == 0 ? 0 : errno;
    }
    case SEDU_RESERVE_VA: {
      const Sedu_mem_reserve_va_args& a = req->reserve_va;
      if (!fits(a.length)) return EINVAL;
      void* p = mmap(nullptr, static_cast<size_t>(a.length), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
      if (p == MAP_FAILED) return errno ? errno : ENOMEM;
      req->reserve_va.out_addr = reinterpret_cast<uintptr_t>(p);
      return 0;
    }
    default:
      return EINVAL;
  }
}

extern "C" int Sedu_mem_set_grow_size(size_t min_step, size_t max_size) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_stats.grow_min = min_step;
  g_stats.grow_max = max_size;
  return 0;
}

// The host process's heap stands for the DSP heap.
extern "C" int Sedu_mem_get_stats(Sedu_mem_stats* stats) {
  if (!stats) return EINVAL;
  struct mallinfo2 m = mallinfo2();
  stats->bytes_total = m.arena + m.hblkhd;
  stats->bytes_in_use = m.uordblks + m.hblkhd;
  stats->bytes_free = m.fordblks;
  stats->reserved = 0;
  return 0;
}

namespace zp_platform {

SeduMemStats sedu_mem_stats() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_stats;
}

void sedu_mem_stats_reset() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_stats = {};
}

}  // namespace zp_platform

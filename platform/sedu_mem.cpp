/*
 * Serves mapping, address reservation, buffer reference and heap calls with the host's own memory
 * functions, and notes what was asked so that tests can check it. The mapping calls meet in
 * map_locked and unmap_locked, which keep g_maps in step with the host. Mapping at a chosen
 * address needs a reservation around it first, and releasing that reservation ends the mappings
 * inside. One mutex guards all of this state.
 */
#include "platform/sedu_mem.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <malloc.h>
#include <map>
#include <mutex>
#include <vector>

#include "platform/optional.h"
#include "platform/shared_buffers.h"
#include "platform/test_sedu_mem.h"

// Callers fill the request in as raw memory of a fixed layout, so a field that moves must stop the
// build.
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
// one address space here, so the DSP address is the host address. A
// reservation is an inaccessible anonymous mapping; mappings into it replace
// part of it, and unmapping puts the inaccessible pages back.

namespace {

using zp_platform::SeduRange;

std::mutex g_mutex;
zp_platform::SeduMemStats g_stats{};
int g_fail_grow = 0;  // the next grow-size call answers it
std::map<uint64_t, SeduRange> g_maps;          // by address
std::map<uint64_t, SeduRange> g_reservations;  // by address
// Open references by fd; an entry exists only while its count is above 0.
std::map<int, uint32_t> g_refs;
bool g_heap_fixed = false, g_heap_fail = false;
uint64_t g_heap_used = 0;

// Only read and write are carried over. With neither bit set the pages are inaccessible.
int host_prot(uint32_t prot) {
  return ((prot & SEDU_PROT_READ) ? PROT_READ : 0) | ((prot & SEDU_PROT_WRITE) ? PROT_WRITE : 0);
}

// Rejects a length of 0, which mmap refuses, and one that the cast to size_t would cut short where
// size_t has 32 bits.
bool fits(uint64_t v) { return v != 0 && v <= SIZE_MAX; }

void* ptr(uint64_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// [a, a + n) inside [b, b + m), without wrapping.
bool inside(uint64_t a, uint64_t n, uint64_t b, uint64_t m) { return a >= b && n <= m && a - b <= m - n; }

// The ranges exclude their ends, so neighbours do not overlap: 0x1000 bytes at 0x1000 and a range
// starting at 0x2000 are apart.
bool overlaps(uint64_t a, uint64_t n, uint64_t b, uint64_t m) { return a < b + m && b < a + n; }

// The reservation that holds [a, a + n), or null. Under g_mutex.
const SeduRange* reservation_of(uint64_t a, uint64_t n) {
  // Live reservations do not overlap, so only the last one starting at or below `a` can hold the
  // range. With reservations at 0x1000 and 0x5000 and `a` at 0x3000, upper_bound finds 0x5000 and
  // the step back gives 0x1000, whose length then decides.
  auto it = g_reservations.upper_bound(a);
  if (it == g_reservations.begin()) return nullptr;
  --it;
  return inside(a, n, it->second.addr, it->second.length) ? &it->second : nullptr;
}

bool mapping_overlaps(uint64_t a, uint64_t n) {
  for (auto& [addr, m] : g_maps)
    if (overlaps(a, n, m.addr, m.length)) return true;
  return false;
}

// Maps fd at `hint` (0: anywhere; else inside a reservation). Under g_mutex.
int map_locked(uint64_t hint, uint64_t length, int prot, int fd, int64_t offset, uint64_t* out) {
  if (!fits(length) || offset < 0) return EINVAL;
  int flags = MAP_SHARED;
  // MAP_FIXED silently replaces whatever lies at the address. The range must therefore be inside a
  // reservation and clear of live mappings before the flag is set, or unrelated host memory could
  // be overwritten.
  if (hint != 0) {
    if (hint > UINTPTR_MAX || !reservation_of(hint, length) || mapping_overlaps(hint, length)) return EINVAL;
    flags |= MAP_FIXED;
  }
  void* p = mmap(ptr(hint), static_cast<size_t>(length), prot, flags, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) return errno ? errno : EINVAL;
  uint64_t a = reinterpret_cast<uintptr_t>(p);
  g_maps[a] = {a, length, fd};
  *out = a;
  return 0;
}

// Undoes the live mapping [a, a + n) exactly. Under g_mutex.
int unmap_locked(uint64_t a, uint64_t n) {
  // Both address and length must match the record: a mapping of 0x2000 bytes cannot be undone by
  // 0x1000, which answers EINVAL.
  auto it = g_maps.find(a);
  if (!fits(n) || it == g_maps.end() || it->second.length != n) return EINVAL;
  int r;
  // Inside a reservation the pages are covered again instead of unmapped. A plain munmap would
  // leave a hole that a later host mapping could take while the reservation still claims it.
  if (reservation_of(a, n))
    r = mmap(ptr(a), static_cast<size_t>(n), PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
             0) == MAP_FAILED
            ? errno
            : 0;
  else
    r = munmap(ptr(a), static_cast<size_t>(n)) == 0 ? 0 : errno;
  // On failure the record stays, so the call can be repeated.
  if (r == 0) g_maps.erase(it);
  return r;
}

// Shared by the two mmap entries. The call is counted and noted before it is tried, so failed ones
// show in the statistics too. Errors follow mmap: MAP_FAILED, with the reason in errno.
void* map_fd(const char* via, uint64_t length, int prot, int fd, int64_t offset) {
  std::lock_guard<std::mutex> g(g_mutex);
  ++g_stats.mmap_calls;
  g_stats.last_mmap = {via, static_cast<size_t>(length), prot, 0, fd};
  uint64_t a = 0;
  int r = map_locked(0, length, host_prot(static_cast<uint32_t>(prot)), fd, offset, &a);
  if (r != 0) {
    errno = r;
    return MAP_FAILED;
  }
  return ptr(a);
}

}  // namespace

extern "C" void* Sedu_mmap(void*, size_t length, int prot, int flags, int fd, off_t offset) {
  void* p = map_fd("Sedu_mmap", length, prot, fd, offset);
  // map_fd has released the mutex by now, so it is taken again. The flags are only noted; the
  // mapping is shared whatever they say.
  std::lock_guard<std::mutex> g(g_mutex);
  g_stats.last_mmap.flags = flags;
  return p;
}

extern "C" void* Sedu_mmap2(void*, size_t length, int prot, int flags, int fd, int64_t offset) {
  void* p = map_fd("Sedu_mmap2", length, prot, fd, offset);
  std::lock_guard<std::mutex> g(g_mutex);
  g_stats.last_mmap.flags = flags;
  return p;
}

// Any error becomes -1 here, while Sedu_mem_request returns the error number itself.
extern "C" int Sedu_munmap2(void* addr, size_t length) {
  std::lock_guard<std::mutex> g(g_mutex);
  return unmap_locked(reinterpret_cast<uintptr_t>(addr), length) == 0 ? 0 : -1;
}

ZP_PLATFORM_REGISTER_OPTIONAL(Sedu_mmap2);
ZP_PLATFORM_REGISTER_OPTIONAL(Sedu_munmap2);

extern "C" int Sedu_mem_request(Sedu_mem_request_t* req) {
  if (!req) return EINVAL;
  std::lock_guard<std::mutex> g(g_mutex);
  ++g_stats.requests;
  // Copied before the request is carried out, so the copy holds the output fields as the caller
  // left them.
  g_stats.last_request = *req;
  switch (req->type) {
    case SEDU_MEM_MAP: {
      const Sedu_mem_map_args& a = req->map;
      // The offset is unsigned in the request but signed in mmap; a larger value would turn
      // negative in the cast.
      if (a.offset > INT64_MAX) return EINVAL;
      uint64_t out = 0;
      int r = map_locked(a.addr, a.length, host_prot(a.prot), a.fd, static_cast<int64_t>(a.offset), &out);
      // The caller's output field is written on success only.
      if (r == 0) req->map.out_addr = out;
      return r;
    }
    case SEDU_MEM_UNMAP:
      return unmap_locked(req->unmap.addr, req->unmap.length);
    case SEDU_RESERVE_VA: {
      const Sedu_mem_reserve_va_args& a = req->reserve_va;
      if (!fits(a.length)) return EINVAL;
      // Takes address space without access and without setting memory aside for it.
      void* p = mmap(nullptr, static_cast<size_t>(a.length), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
      if (p == MAP_FAILED) return errno ? errno : ENOMEM;
      uint64_t addr = reinterpret_cast<uintptr_t>(p);
      g_reservations[addr] = {addr, a.length, -1};
      req->reserve_va.out_addr = addr;
      return 0;
    }
    case SEDU_UNRESERVE_VA: {
      const Sedu_mem_unmap_args& a = req->unreserve_va;
      auto it = g_reservations.find(a.addr);
      if (!fits(a.length) || it == g_reservations.end() || it->second.length != a.length) return EINVAL;
      // The host range goes first: if that fails, both tables still describe what is there.
      if (munmap(ptr(a.addr), static_cast<size_t>(a.length)) != 0) return errno;
      // The release takes the mappings inside with it.
      for (auto m = g_maps.begin(); m != g_maps.end();)
        m = inside(m->second.addr, m->second.length, a.addr, a.length) ? g_maps.erase(m) : std::next(m);
      g_reservations.erase(it);
      return 0;
    }
    default:
      return EINVAL;
  }
}

extern "C" int Sedu_mmap_get(int fd, void** va, uint64_t* pa) {
  void* address = nullptr;
  uint64_t physical = 0;
  // Looked up before g_mutex is taken, so this file's lock is not held during the call.
  if (!zp_platform::shared_buffer_lookup(fd, &address, nullptr, &physical)) return EBADF;
  std::lock_guard<std::mutex> g(g_mutex);
  ++g_refs[fd];
  if (va) *va = address;
  if (pa) *pa = physical;
  return 0;
}

extern "C" int Sedu_mmap_put(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = g_refs.find(fd);
  if (it == g_refs.end()) return EBADF;
  // The entry goes with its last reference, so one put too many answers EBADF instead of counting
  // below 0.
  if (--it->second == 0) g_refs.erase(it);
  return 0;
}

extern "C" int Sedu_mem_get_stats(Sedu_mem_stats_t* stats) {
  if (!stats) return EINVAL;
  std::lock_guard<std::mutex> g(g_mutex);
  if (g_heap_fail) return ENOMEM;
  struct mallinfo2 mi = mallinfo2();
  // mallinfo2 reports separately mapped blocks in hblkhd, outside both arena and uordblks, so they
  // are added to the size and to the used bytes.
  stats->heap_size = mi.arena + mi.hblkhd;
  stats->heap_used = g_heap_fixed ? g_heap_used : mi.uordblks + mi.hblkhd;
  stats->largest_free = mi.fordblks;
  return 0;
}

extern "C" int Sedu_mem_set_grow_size(size_t min_step, size_t max_size) {
  std::lock_guard<std::mutex> g(g_mutex);
  // An armed failure is used up by one call and leaves the recorded sizes unchanged.
  if (int r = g_fail_grow) {
    g_fail_grow = 0;
    return r;
  }
  g_stats.grow_min = min_step;
  g_stats.grow_max = max_size;
  return 0;
}

namespace zp_platform {

SeduMemStats sedu_mem_stats() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_stats;
}

// Clears the counters and an armed grow failure; live mappings, reservations, references and the
// heap settings remain.
void sedu_mem_stats_reset() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_stats = {};
  g_fail_grow = 0;
}

void sedu_mem_fail_next_grow(int result) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_fail_grow = result;
}

std::vector<SeduRange> sedu_mem_live_mappings() {
  std::lock_guard<std::mutex> g(g_mutex);
  std::vector<SeduRange> v;
  for (auto& [a, r] : g_maps) v.push_back(r);
  return v;
}

std::vector<SeduRange> sedu_mem_live_reservations() {
  std::lock_guard<std::mutex> g(g_mutex);
  std::vector<SeduRange> v;
  for (auto& [a, r] : g_reservations) v.push_back(r);
  return v;
}

uint32_t sedu_mmap_references(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = g_refs.find(fd);
  return it == g_refs.end() ? 0 : it->second;
}

// Replaces only the used bytes in the answer; the other figures still come from the host heap.
void sedu_mem_fix_heap_used(uint64_t used) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_heap_fixed = true;
  g_heap_used = used;
}

// Holds until it is switched off or the heap settings are reset, not for one call.
void sedu_mem_fail_heap_stats(bool fail) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_heap_fail = fail;
}

void sedu_mem_heap_stats_reset() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_heap_fixed = g_heap_fail = false;
  g_heap_used = 0;
}

}  // namespace zp_platform

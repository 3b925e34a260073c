/*
 * Maps file descriptors into the DSP's address space and reserves or gives back ranges of extended
 * addresses. The mode of a mapping picks both its protection bits and its route: modes 4 and 5 go
 * through a memory request with a 64-bit length, the others through the mmap calls. Failures are
 * logged, and the calls that return an address then return 0. The one piece of shared state is the
 * flag that says whether the newer mmap call may be used, set at load and on each later probe.
 */
#include "engine/os/os_dma.h"

#include <atomic>
#include <cstring>

#include "os_api.h"
#include "platform/optional.h"
#include "platform/sedu_mem.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kFile = "os_fenro";

// Constant-initialised, so it already exists when the dynamic initialiser of g_probed stores to
// it.
std::atomic<bool> g_use_mmap2{false};

const bool g_probed = (nn_dma_probe_platform(), true);

// Modes outside 1 to 4, such as 0 or 5, get coherent read and write.
uint32_t protection_for(int32_t mode) {
  switch (mode) {
    case 1:
    case 2:
      return SEDU_MAP_CACHED | SEDU_PROT_READ;  // 0x11
    case 3:
      return SEDU_MAP_CACHED | SEDU_PROT_READ | SEDU_PROT_WRITE;  // 0x13
    case 4:
      return SEDU_MAP_COHERENT | SEDU_PROT_READ;  // 0x21
    default:
      return SEDU_MAP_COHERENT | SEDU_PROT_READ | SEDU_PROT_WRITE;  // 0x23
  }
}

// Zeroes the whole record first, so fields a caller leaves unset reach the platform as 0 and not
// as stack contents.
Sedu_mem_request_t request(uint8_t type) {
  Sedu_mem_request_t r;
  std::memset(&r, 0, sizeof r);
  r.type = type;
  return r;
}

// Unmapping and unreserving name a range the same way.
int range_request(uint8_t type, uint64_t addr, uint64_t length) {
  Sedu_mem_request_t r = request(type);
  r.unmap.addr = addr;
  r.unmap.length = length;
  return Sedu_mem_request(&r);
}

}  // namespace

void nn_dma_probe_platform() {
  (void)g_probed;
  g_use_mmap2.store(ZP_PLATFORM_OPTIONAL(Sedu_mmap2) && ZP_PLATFORM_OPTIONAL(Sedu_munmap2),
                    std::memory_order_relaxed);
}

extern "C" uint64_t nn_dma_mmap(int fd, uint64_t length, int32_t mode, bool combined_aperture) {
  if (combined_aperture) {
    ZLOG_ERROR(kFile, "%s:1642::ERROR:Combined aperture feature currently not supported on V79 and above\n");
    return 0;
  }
  const uint32_t prot = protection_for(mode);
  uint64_t va = 0;
  if (mode == 4 || mode == 5) {
    Sedu_mem_request_t r = request(SEDU_MEM_MAP);
    r.map.length = length;
    r.map.prot = prot;
    r.map.fd = fd;
    int ret = Sedu_mem_request(&r);
    if (ret != 0) {
      ZLOG_ERROR(kFile, "%s:1682::ERROR:Failed to mmap, retval=%d. fd=%d len=%llu prot=0x%lx\n", ret, fd,
                 static_cast<unsigned long long>(length), static_cast<unsigned long>(prot));
      return 0;
    }
    va = r.map.out_addr;
  } else {
    // Without this check a 32-bit size_t would cut the length: 0x100000000 would become 0.
    // 0xFFFFFFFF still passes.
    if (length > 0xFFFFFFFFull) {
      ZLOG_ERROR(kFile, "%s:1695::ERROR:Desired mmap length %llu exceeds supported maximum length %lu\n",
                 static_cast<unsigned long long>(length), 4294967295ul);
      return 0;
    }
    void* p = reinterpret_cast<void*>(-1);
    // The symbol is looked up again even when the flag is set, so a null result falls back to
    // Sedu_mmap.
    auto mmap2 = g_use_mmap2.load(std::memory_order_relaxed) ? ZP_PLATFORM_OPTIONAL(Sedu_mmap2) : nullptr;
    if (mmap2)
      p = mmap2(nullptr, static_cast<size_t>(length), static_cast<int>(prot), 0, fd, 0);
    else
      p = Sedu_mmap(nullptr, static_cast<size_t>(length), static_cast<int>(prot), 0, fd, 0);
    // The mmap calls report failure as -1; va then stays 0, the same failure value as on the
    // request route.
    if (p != reinterpret_cast<void*>(-1)) va = reinterpret_cast<uintptr_t>(p);
  }
  ZLOG_WARN(kFile, "%s:1716:WARNING:kelvo mmap for FD %d [%llu B] fenro_va 0x%llx\n", fd,
            static_cast<unsigned long long>(length), static_cast<unsigned long long>(va));
  return va;
}

// Takes ranges from either mapping route, since the request carries a 64-bit address and length.
// The caller learns of a failure only through the log.
extern "C" void nn_dma_munmap(uint64_t dsp_va, uint64_t length) {
  ZLOG_WARN(kFile, "%s:1722:WARNING:kelvo munmap for [%llu B] fenro_va 0x%llx\n",
            static_cast<unsigned long long>(length), static_cast<unsigned long long>(dsp_va));
  int ret = range_request(SEDU_MEM_UNMAP, dsp_va, length);
  if (ret != 0)
    ZLOG_ERROR(kFile, "%s:1732::ERROR:Failed to munmap, retval=%d. dsp_va=%llx len=%llu\n", ret,
               static_cast<unsigned long long>(dsp_va), static_cast<unsigned long long>(length));
}

extern "C" uint64_t nn_dma_reserve_extended_va(uint64_t length) {
  Sedu_mem_request_t r = request(SEDU_RESERVE_VA);
  r.reserve_va.length = length;
  r.reserve_va.alignment_kind = 1;
  r.reserve_va.region_kind = 2;
  int ret = Sedu_mem_request(&r);
  if (ret != 0) {
    ZLOG_ERROR(kFile, "%s:1771::ERROR:SEDU_RESERVE_VA failed: ret=%d len=%llu\n", ret,
               static_cast<unsigned long long>(length));
    return 0;
  }
  ZLOG_WARN(kFile, "%s:1774:WARNING:reserved extended VA: 0x%llx len=%llu\n",
            static_cast<unsigned long long>(r.reserve_va.out_addr), static_cast<unsigned long long>(length));
  return r.reserve_va.out_addr;
}

extern "C" void nn_dma_unreserve_va(uint64_t va, uint64_t length) {
  int ret = range_request(SEDU_UNRESERVE_VA, va, length);
  if (ret != 0)
    ZLOG_ERROR(kFile, "%s:1792::ERROR:SEDU_UNRESERVE_VA failed: ret=%d va=0x%llx len=%llu\n", ret,
               static_cast<unsigned long long>(va), static_cast<unsigned long long>(length));
}

// McData: the mcid address table, the L2TCM and the doorbell addresses.
#include "engine/os/mc_data.h"
#include "zeltodsp_log.h"

namespace trisk {
namespace {
constexpr const char* kFile = "mc_common";
}

// Gives the low 32 bits of the table entry, where get_mcid_addr64 gives all of it. A result of 0
// means either an mcid past the table's end, which is logged, or an entry that holds no address.
uint32_t McData::get_mcid_addr(uint32_t mcid) const {
  if (mcid >= mcid_addrs.size()) {
    ZLOG_ERROR(kFile, "%s:20::ERROR:Invalid MCID specified:  %d, valid range: 0-%zu\n", static_cast<int>(mcid),
               mcid_addrs.size());
    return 0;
  }
  ZLOG_DEBUG(kFile, "%s:23:core%u: McData::get_mcid_addr(mcid=%u) = 0x%llx\n", core_id, mcid,
             static_cast<unsigned long long>(mcid_addrs[mcid]));
  return static_cast<uint32_t>(mcid_addrs[mcid]);
}

uint64_t McData::get_mcid_addr64(uint32_t mcid) const {
  if (mcid >= mcid_addrs.size()) {
    ZLOG_ERROR(kFile, "%s:30::ERROR:Invalid MCID specified:  %d, valid range: 0-%zu\n", static_cast<int>(mcid),
               mcid_addrs.size());
    return 0;
  }
  return mcid_addrs[mcid];
}

// Stores an address and its size under mcid, growing both tables on demand; an mcid of kMcMaxMcid
// or more is logged and changes nothing. Setting mcid 3 in empty tables makes four entries, of
// which 0 to 2 hold address 0 and an unknown size until they are set.
void McData::set_mcid_ptr(uint32_t mcid, uint64_t addr, uint32_t size) {
  if (mcid >= kMcMaxMcid) {
    ZLOG_ERROR(kFile, "%s:39::ERROR:Invalid MCID specified:  %d, valid range: 0-%zu\n", static_cast<int>(mcid),
               static_cast<size_t>(kMcMaxMcid - 1));
    return;
  }
  if (mcid >= mcid_addrs.size()) mcid_addrs.resize(mcid + 1, 0);
  // Sizes follow the address table's length on every call, not just when it grew, so the write to
  // mcid_sizes[mcid] below is in range.
  mcid_sizes.resize(mcid_addrs.size(), kMcSizeUnknown);
  mcid_addrs[mcid] = addr;
  mcid_sizes[mcid] = size;
  ZLOG_VERBOSE(kFile, "%s:43:core%u: McData::set_mcid_ptr(mcid=%u, addr=0x%llx)\n", core_id, mcid,
               static_cast<unsigned long long>(addr));
}

// Both pointers name the same memory; mailbox views it as the 32-bit words that hold the
// doorbells. The size is in bytes and bounds what get_doorbell hands out, and a null base means no
// doorbells.
void McData::set_l2tcm(void* base, uint32_t size) {
  l2tcm_base = static_cast<uint8_t*>(base);
  mailbox = static_cast<uint32_t*>(base);
  l2tcm_size = size;
  ZLOG_VERBOSE(kFile, "%s:120:core%u: l2tcm_ptr=%p l2tcm_size=%u\n", core_id, base, size);
}

uint32_t* McData::get_doorbell(uint32_t core, uint32_t index) const {
  // Doorbell indices come from the serialized graph: every one is checked
  // against the 128 words of a core's area, and its word against the memory's
  // real length (a multi-VXU graph's own doorbells fill less than an area).
  const uint64_t word = static_cast<uint64_t>(core) * kMcDoorbellsPerCore + index;
  // The sum is done in 64 bits, so a huge core number cannot wrap back into range. Core 1, index 2
  // is word 1 * 128 + 2 = 130 and needs 4 * 131 = 524 bytes.
  if (!mailbox || index >= kMcDoorbellsPerCore || 4 * (word + 1) > l2tcm_size) {
    ZLOG_ERROR(kFile, "%s:190::ERROR:core%u: no doorbell %u of core %u (L2TCM %p, %u bytes)\n", core_id, index, core,
               static_cast<void*>(mailbox), l2tcm_size);
    return nullptr;
  }
  uint32_t* doorbells = mailbox + kMcDoorbellsPerCore * core;
  ZLOG_VERBOSE(kFile, "%s:184:core%u: get_doorbells(core_id=%u) = %p\n", core_id, core, static_cast<void*>(doorbells));
  uint32_t* d = doorbells + index;
  ZLOG_VERBOSE(kFile, "%s:198:core%u: get_doorbell(core_id=%u, index=%u) = %p\n", core_id, core, index,
               static_cast<void*>(d));
  return d;
}

// The calling core's own doorbell; null comes through from get_doorbell, so callers must test for
// it.
uint32_t* McData::get_mbox_addr(uint32_t index) const {
  uint32_t* d = get_doorbell(core_id, index);
  ZLOG_VERBOSE(kFile, "%s:106:core%u: McData::get_mbox_addr(index=%lu) = %p\n", core_id,
               static_cast<unsigned long>(index), static_cast<void*>(d));
  return d;
}

uint32_t* McData::make_mbox_addr(uint32_t mcid, uint32_t index) const {
  const uint64_t base = mcid_addrs.empty() ? 0 : mcid_addrs[0];
  const uint32_t size = mcid_sizes.empty() ? 0 : mcid_sizes[0];
  // An unknown size skips the byte check but not the index limit. With a size of 16 bytes, index 3
  // ends at 4 * 3 + 4 = 16 and passes, while index 4 needs 20 and gives null.
  if (base == 0 || index >= kMcDoorbellsPerCore || (size != kMcSizeUnknown && 4ull * index + 4 > size)) {
    ZLOG_ERROR(kFile, "%s:258::ERROR:core%u: no mailbox word %u for mcid %u\n", core_id, index, mcid);
    return nullptr;
  }
  auto* p = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(base)) + index;
  ZLOG_VERBOSE(kFile, "%s:262:core%u: mc_make_mbox_addr(..., mcid=%u, index=%u) = %p\n", core_id, mcid, index,
               static_cast<void*>(p));
  return p;
}

}  // namespace trisk

#pragma once
// One core's view of a graph split over several DSP cores: the address of each
// multi-core id (mcid), its L2TCM, and its doorbells.
//
// The cores synchronise through doorbells: 32-bit counters that a core raises
// to tell another that a step is done. Core c's 128 doorbells are the 512 bytes
// at L2TCM base + 512 x c; doorbell i is the word at its area + 4 x i. Reads use
// acquire ordering; local writes are plain stores, remote ones go by DMA.
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "engine/os/dma_manager.h"
#include "zp/types64.h"

namespace trisk {

// The platform's share of a core's multi-core state.
class McExtraData {
 public:
  virtual ~McExtraData() = default;
};

constexpr uint32_t kMcDoorbellsPerCore = 128;
constexpr uint32_t kMcDoorbellAreaBytes = 4 * kMcDoorbellsPerCore;
// mcids are small numbers naming shared regions; the table never grows past this.
constexpr uint32_t kMcMaxMcid = 4096;
constexpr uint32_t kMcSizeUnknown = 0xFFFFFFFFu;

struct McData {
  std::unique_ptr<McExtraData> extra;
  uint32_t core_id = 0;
  uint32_t num_cores = 1;
  std::vector<uint64_t> mcid_addrs;  // by mcid; 0 for none
  uint8_t* l2tcm_base = nullptr;
  uint32_t l2tcm_size = 0;
  uint32_t* mailbox = nullptr;  // doorbell words of the L2TCM (the L2TCM base)
  std::vector<uint32_t> mcid_sizes;  // by mcid, beside mcid_addrs

  // Low 32 bits of the mcid's address; 0 (logged) for an mcid beyond the table.
  uint32_t get_mcid_addr(uint32_t mcid) const;
  uint64_t get_mcid_addr64(uint32_t mcid) const;
  // Grows the table to mcid + 1 entries when needed. An mcid of kMcMaxMcid or
  // more is refused (logged). `size`, the region's bytes when known, bounds the
  // mailbox words placed in it.
  void set_mcid_ptr(uint32_t mcid, uint64_t addr, uint32_t size = kMcSizeUnknown);
  // The L2TCM base (also the mailbox base) and size, as the acquisition found them.
  void set_l2tcm(void* base, uint32_t size);

  // Doorbell `index` of core `core`; null (logged) when the index is not below
  // 128 or the doorbell word lies past the L2TCM's length.
  uint32_t* get_doorbell(uint32_t core, uint32_t index) const;
  // This core's doorbell `index` (get_doorbell of core_id).
  uint32_t* get_mbox_addr(uint32_t index) const;
  // Word `index` of the mailbox registered for mcid 0 (the mcid names the
  // transfer in the log only); null (logged) when mcid 0 has no address or the
  // word lies outside the 128 doorbells or outside the region.
  uint32_t* make_mbox_addr(uint32_t mcid, uint32_t index) const;

  // 0 once this core's doorbell `index` is at least minval; -1 when the abort
  // bit of the stop word (may be null) is seen first, or for a bad index.
  int wait_doorbell(uint32_t index, uint32_t minval, const uint32_t* stop) const;
  // Posts `value` into doorbell `index` of the mailbox registered for mcid 0,
  // after waiting for this core's doorbell to reach value - 1 (when value > 1),
  // then into this core's own doorbell. 0, or -1 (abort, bad index, no mailbox
  // registered for mcid 0). The mcid names the transfer in the log only.
  int check_doorbell(uint32_t mcid, uint32_t index, uint32_t value, const uint32_t* stop);
  // DMAs *value into doorbell `index` of every other core. The id of the last
  // transfer; 0 when there is no other core (or for a bad index, logged). The
  // value must stay in place until that transfer is done.
  dma_id_t ring_doorbell_dma(DMA_Manager& dma, uint32_t index, const uint32_t* value);
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(McData, core_id) == 4 && offsetof(McData, num_cores) == 8);
#pragma GCC diagnostic pop

// ---- multi-core metadata: the entries of a graph's multi-core configuration ----

struct MasterEntry {  // "M": this core provides the region of mcid
  uint32_t core_id;
  uint32_t mcid;
  uint32_t pm;
};
struct SlaveEntry {  // "S": a core uses the region of mcid
  uint32_t core_id;
  uint32_t mcid;
  uint8_t flag;
  uint32_t size;
  uint32_t offset;
};
struct DoorbellEntry {  // "D"
  uint32_t core_id;
  uint32_t doorbell;
  uint32_t count;
};
struct OpTraceEntry {  // "O"
  uint32_t a;
  uint32_t b;
};
struct SharedBufEntry {  // "B"
  uint32_t a;
  uint32_t b;
};

using McEntry = std::variant<MasterEntry, SlaveEntry, DoorbellEntry, OpTraceEntry, SharedBufEntry>;
using McEntryList = std::vector<McEntry>;

constexpr uint32_t kMcMetadataStartToken = 0x83AF;  // bits 16-31 of the first word
constexpr uint32_t kMcMetadataIdToken = 0xA798EC;   // bits 8-31 of each entry's first word
constexpr uint32_t kMcMetadataKind = 0xFFFFF0;      // its content-record kind in a barrel

}  // namespace trisk

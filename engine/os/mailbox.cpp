// Doorbells between the cores of a multi-core graph.
#include "engine/os/mc_data.h"
#include "engine/os/vtcm_req.h"
#include "os_api.h"
#include "zeltodsp_log.h"

namespace trisk {
namespace {
constexpr const char* kFile = "mailbox";
constexpr uint32_t kDoorbellDmaCtrl = 0x50000004;  // a 4-byte 1-D copy
}  // namespace

// Polls this core's doorbell until its value, compared unsigned, is at least minval. Returns 0
// then, and -1 for a bad index or an abort. With a null stop word nothing but the value ends the
// wait.
int McData::wait_doorbell(uint32_t index, uint32_t minval, const uint32_t* stop) const {
  const uint32_t* d = get_mbox_addr(index);
  if (!d) return -1;
  const auto idx = static_cast<unsigned long>(index);
  ZLOG_DEBUG(kFile, "%s:149:[ENTER] core%u: Doorbell %lu wait: %p (%d)\n", core_id, idx, static_cast<const void*>(d),
             static_cast<int>(minval));
  uint32_t v;
  // The value is tested before the stop word, so a doorbell that is already high enough gives 0
  // even while an abort is set.
  while ((v = nn_os_load_u32_acquire(d)) < minval) {
    ZLOG_DEBUG(kFile, "%s:160:[LOOP] core%u: Doorbell %lu wait: %p (minval=%u, val=%u)\n", core_id, idx,
               static_cast<const void*>(d), minval, v);
    if (stop && (vtcm_stop_bits(stop) & kStopAbort)) {
      ZLOG_VERBOSE(kFile, "%s:164:[ABORT] core%u: Doorbell %lu wait: %p (%d)\n", core_id, idx,
                   static_cast<const void*>(d), static_cast<int>(v));
      return -1;
    }
    nn_os_cpu_powernap();
  }
  ZLOG_DEBUG(kFile, "%s:156:[LEAVE] core%u: Doorbell %lu wait: %p (%d)\n", core_id, idx, static_cast<const void*>(d),
             static_cast<int>(v));
  return 0;
}

int McData::check_doorbell(uint32_t mcid, uint32_t index, uint32_t value, const uint32_t* stop) {
  // Both addresses are resolved before any wait or store, so a bad index leaves both words
  // unchanged.
  uint32_t* own = get_mbox_addr(index);
  if (!own) return -1;
  uint32_t* target = make_mbox_addr(mcid, index);
  if (!target) return -1;
  // For value 5 the own doorbell must have reached 4. For 1 there is no earlier value to wait for,
  // and for 0 the subtraction would wrap to 4294967295.
  if (value > 1) {
    ZLOG_DEBUG(kFile, "%s:78:core%u: Doorbell %lu chck: %p < %d\n", core_id, static_cast<unsigned long>(index),
               static_cast<void*>(own), static_cast<int>(value - 1));
    if (nn_os_load_u32_acquire(own) < value - 1 && wait_doorbell(index, value - 1, stop) != 0) return -1;
  }
  nn_os_store_u32(target, value);
  nn_os_store_u32(own, value);
  return 0;
}

// Posts *value to the same doorbell of the other cores, one DMA copy per core, and returns the id
// of the last copy, or 0 when a target is bad or there is no other core. The copies read value by
// address, so the word must stay in place until they have run.
dma_id_t McData::ring_doorbell_dma(DMA_Manager& dma, uint32_t index, const uint32_t* value) {
  // Every target first, so that a bad index posts to no core at all.
  for (uint32_t c = 0; c < num_cores; ++c)
    if (c != core_id && !get_doorbell(c, index)) return 0;
  dma_id_t id = 0;
  for (uint32_t c = 0; c < num_cores; ++c) {
    if (c == core_id) continue;
    uint32_t* target = get_doorbell(c, index);
    PortableDMA* d = dma.new_dma_desc();
    dma::fill_1d(d, dma::addr32(target), dma::addr32(value), kDoorbellDmaCtrl);
    // The descriptor has to reach memory before it is linked, since the DMA reads it from there.
    os_dcache_cleaninv(d, sizeof(PortableDMA2D));
    dma.link(d);
    id = dma.last;
    ZLOG_DEBUG(kFile, "%s:132:core%u: Doorbell %lu post for core%u %p=%d\n", core_id, static_cast<unsigned long>(index),
               c, static_cast<void*>(target), static_cast<int>(*value));
  }
  return id;
}

}  // namespace trisk

#pragma once
// A graph's VTCM: the reservation request it holds (its own, shared with the
// graphs of its context group, or its root graph's), its window inside the
// reserved range, the DDR buffer that keeps the window across a yield, and the
// guard through which one execution acquires the reservation in cached mode
// and releases it, now or at a later execution.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/os/dma_manager.h"
#include "engine/os/mc_data.h"
#include "engine/os/vtcm_acquire.h"
#include "engine/os/vtcm_req.h"
#include "zp/types64.h"

class Graph;
class OrmandNNEnv;

// Unit of the DDR yield buffers.
struct alignas(256) DmaAlignedBuf {
  uint8_t bytes[256];
};
static_assert(sizeof(DmaAlignedBuf) == 256);

// Frees a yield buffer of the wrapper's own (an array of 256-byte units); null does nothing.
void delete_vtcm_save_buffer(DmaAlignedBuf* buf);

// A backup buffer that the caller lends to all its graphs for their yields.
struct VtcmSharedBuffer {
  u64_a8 address;  // 0: none
  u64_a8 size;     // bytes
};
static_assert(sizeof(VtcmSharedBuffer) == 16);

// Given to the acquisition as the platform's release callback, with the request
// as its argument: another client wants the VTCM, so the graphs of the request
// are asked to yield (bit 0x2 of its stop word, set atomically). 0.
int vtcm_release_request_cb(unsigned int context, void* req);

class VtcmWrapper {
 public:
  static constexpr uint32_t kDefaultTimeoutUs = 10000000;
  static constexpr uint32_t kSaveFlags = 0x10000000;     // DMA flags of the copy to DDR
  static constexpr uint32_t kRestoreFlags = 0x20000000;  // and of the copy back

  VtcmWrapper();
  // Drops the request first (the last holder's drop releases the reservation),
  // then the unit info, the yield buffer and the multi-core data.
  ~VtcmWrapper();
  VtcmWrapper(const VtcmWrapper&) = delete;
  VtcmWrapper& operator=(const VtcmWrapper&) = delete;

  // Sets up the graph's window: `size` bytes at `offset` in a reservation of
  // `total_size` bytes on pages of `page_size` (0: the acquisition chooses),
  // shared with the graphs of `ctx_group` (negative: none) whose sizes match.
  // With `inherit_from` (the root graph's wrapper) the window lies in the
  // root's reservation instead. `shared` (may be null) lends a backup buffer.
  // Runs under the environment's VTCM mutex, which every return leaves
  // unlocked. 0, -1 (logged), or the acquisition's failure.
  int init(OrmandNNEnv& env, unsigned vxu, int ctx_group, unsigned total_size, unsigned size, unsigned offset,
           unsigned page_size, bool clear_on_release, const trisk::McEntryList& mc_entries,
           const VtcmSharedBuffer* shared, const VtcmWrapper* inherit_from);

  // The environment's core index, into the multi-core data (graph construction).
  void set_owner_word(unsigned core_id) { mc.core_id = core_id; }

  // The yield copies of the window, one DMA copy each on the graph's ring. 0
  // when copied (or when no window is set up); -1 (logged, nothing copied) when
  // there is no yield buffer or it is smaller than the window, or when the DMA
  // engine failed the copy.
  int save_to_ddr(trisk::DMA_Manager& dma);
  int restore_from_ddr(trisk::DMA_Manager& dma);

  // True when the resource manager asks for the VTCM back.
  bool release_status();
  int cached_acquire_cancel(int value);

  // Bytes of the yield buffer (0 without one).
  uint64_t save_buffer_bytes() const { return save_bytes; }

  std::shared_ptr<VtcmReq> req;
  VtcmData vtcm;
  trisk::McData mc;
  VtcmSaveBuffer save_buffer;
  std::unique_ptr<OsVxuInfo> vxu_info_owned;
  OsVxuInfo* vxu_info = nullptr;  // its own, or on inherited VTCM the root's

 private:
  int init_own(OrmandNNEnv& env, unsigned vxu, int ctx_group, unsigned total_size, unsigned size, unsigned offset,
               unsigned page_size, bool clear_on_release, const trisk::McEntryList& mc_entries,
               const VtcmSharedBuffer* shared);
  int init_inherited(OrmandNNEnv& env, unsigned size, unsigned offset, const VtcmWrapper& root);
  void borrow_save_buffer(void* buffer, uint64_t bytes);
  // The window is first the request's whole range, then `size` bytes at
  // `offset` in it (checked by the caller).
  void window_on_request();
  void narrow_window(OrmandNNEnv& env, unsigned size, unsigned offset);
  int copy(trisk::DMA_Manager& dma, bool save);

  uint64_t save_bytes = 0;
};

// One execution's hold on the reservation in cached mode (on its stack). The
// constructor takes the request's run lock (one execution at a time among the
// graphs that share it, until the guard ends), then acquires unless VTCM is
// still held from an earlier execution; the release is delayed to a later
// execution unless another graph waits for VTCM, the caller forces it, or the
// reservation is not in cached mode.
class VtcmCacheGuard {
 public:
  static constexpr int kReleaseFailed = 33;

  VtcmCacheGuard(VtcmWrapper& wrapper, OrmandNNEnv& env, Graph* graph);
  // Releases (or delays the release), then lets the next execution in.
  ~VtcmCacheGuard() { release(); }
  VtcmCacheGuard(const VtcmCacheGuard&) = delete;
  VtcmCacheGuard& operator=(const VtcmCacheGuard&) = delete;

  void release() { release_locked(false); }
  // 0 (released, delayed or nothing to release), or kReleaseFailed.
  int release_locked(bool force);
  // Releases and re-acquires through the environment's cached yield: 0, or the
  // failure (then nothing is held and the later release does nothing).
  int yield();

  VtcmData* vtcm;
  OrmandNNEnv* env;
  Graph* graph;
  VtcmReq* req;
  int32_t result = 0;  // of the acquire (0 = held)
  uint8_t released = 0;

 private:
  bool cached_mode() const { return req && (req->cached_mode & 1); }

  std::unique_lock<std::mutex> run_lock_;  // the request's run lock; given back after the release
};

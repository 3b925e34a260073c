#pragma once
// The engine's doorway to the compute resource manager: Sarn, Dreb and Tolm
// units, the VTCM size, the acquisition of a reservation (page size, cache
// mode, Tolm, release callback, multi-core weight sharing, L2TCM), its release
// and the cached operations that keep VTCM between executions.
//
// Every resource-manager function is optional; a missing one gives
// kNnOsUnsupported (0x80000404) or the fallback stated below.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/os/mc_data.h"
#include "engine/os/vtcm_req.h"
#include "platform/crm.h"

#include "os_api.h"

class OrmandNNEnv;

// The platform's per-reservation view of the VXU; the acquisition hands a new
// one to its caller every time it succeeds.
class OsVxuInfo {
 public:
  virtual ~OsVxuInfo() = default;
};

// One entry per Dreb worker thread: an address inside the granted VTCM (base +
// index x 2,048) and an owned 37,504-byte buffer aligned to 128 bytes.
class FenroVxuInfo : public OsVxuInfo {
 public:
  static constexpr uint32_t kVtcmStride = 2048;
  static constexpr uint32_t kSaveBytes = 37504;
  static constexpr uint32_t kSaveAlign = 128;

  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };
  using SaveBuffer = std::unique_ptr<uint8_t, AlignedFree>;

  FenroVxuInfo(void* vtcm, unsigned dreb_threads);

  std::vector<std::pair<uint8_t*, SaveBuffer>> entries;  // (VTCM address, DDR save buffer)
};

// The multi-core weight-sharing records of one core, handed to the platform.
class McFenroData : public trisk::McExtraData {
 public:
  std::vector<crm_mcwgt_master_t> masters;
  std::vector<crm_mcwgt_slave_t> slaves;
};

// Called by the platform (on its own thread) when another client wants the VTCM.
using VtcmReleaseCallback = int (*)(unsigned int, void*);

// ---- units ----

// Locks a Sarn vector context for the calling thread; 0.
int os_vector_acquire();
int os_vector_release();
// Dreb units cannot be acquired: -1 (logged).
int os_eltwise_acquire();
int os_eltwise_release();
// Tolm lock of the context *context / id: 1 when locked (unlocked), 0 on failure (logged).
int os_tolm_lock(void* owner, const uint32_t* context);
int os_tolm_unlock(void* owner, uint32_t id);

// ---- VTCM ----

// The largest page of the total VTCM layout, cached once known; 0 when the
// query is missing or fails.
uint32_t nn_os_vtcm_get_hardware_size();
// Forgets the cached size (the device changed; tests).
void nn_os_vtcm_forget_hardware_size();

// Acquires the reservation of `req`: 0 with req's ctx, vtcm_ptr and granted size
// set and a new FenroVxuInfo in vxu_info, or -1 (logged) holding nothing. A
// request that holds a context already gives 0 at once. `save_buffer` and
// `clear_on_release` are not used here. With multi-core entries the extra data
// of `mc` is replaced by this core's weight-sharing records, and once the
// reservation is granted the L2TCM and the masters' mcid addresses are
// published into `mc`. The release callback (may be null) is called with
// `cb_arg` when another client wants the VTCM.
int nn_os_vtcm_tolm_acquire(VtcmReq& req, trisk::McData& mc, OrmandNNEnv& env, VtcmSaveBuffer& save_buffer,
                            std::unique_ptr<OsVxuInfo>& vxu_info, bool clear_on_release,
                            const trisk::McEntryList& entries, VtcmReleaseCallback cb, void* cb_arg);
// Ends the reservation and clears the request; the platform's result.
int nn_os_vtcm_tolm_release(VtcmReq& req);

// Cached mode, on one graph's window: the platform's results.
int nn_os_vtcm_tolm_cached_acquire(VtcmData& vtcm, OrmandNNEnv& env);
int nn_os_vtcm_tolm_cached_acquire_cancel(VtcmData& vtcm, int value);
int nn_os_vtcm_cached_yield(VtcmData& vtcm);
int nn_os_vtcm_tolm_cached_release(VtcmData& vtcm);
// 1 when another client asks for the VTCM, else 0.
int nn_os_vtcm_tolm_release_status(VtcmData& vtcm);

// 1 when the platform yields in order (capability bit 30).
int nn_os_has_ordered_yield();
// *scheme = 3 with preemption (capability bit 30), else 0; 0, or -1 (logged)
// when the query fails with anything but the unsupported result.
int nn_os_device_preemption_support(uint8_t* scheme);
// *size = 131,072; 0, or -1 for a null pointer.
int nn_os_get_l2tcm_size(uint32_t* size);
int nn_os_add_tid(VtcmData& vtcm);
int nn_os_remove_tid(VtcmData& vtcm);
int nn_os_get_num_yields();

// Logs every (VTCM address, DDR save buffer) pair of the first n entries that is
// not mapped; an n beyond the entries throws std::out_of_range.
void check_all_elt_addr(const FenroVxuInfo& info, unsigned n);

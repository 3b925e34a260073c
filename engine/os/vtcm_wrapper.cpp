/*
 * Sets up a graph's window in a VTCM reservation, copies that window to DDR and back around a
 * yield, and holds the reservation for one execution. Set-up runs under the environment's VTCM
 * mutex: the wrapper obtains or inherits a request, points the window at the request's whole
 * range, then narrows it to the graph's part. The request is the shared state: wrappers hold it
 * through a shared pointer, the release callback marks it, and the guard serializes executions on
 * its run lock. Its cached_held flag carries a delayed release from one guard to the next.
 */
#include "engine/os/vtcm_wrapper.h"

#include <cstdint>
#include <mutex>

#include "engine/os/graph_os_link.h"
#include "engine/os/ormand_env.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kFile = "vtcm_wrapper";

// Deleter of a borrowed buffer (shared backup buffer, or the root graph's).
void keep_vtcm_save_buffer(DmaAlignedBuf*) {}

// Offsets are counted in bytes, and standard C++ has no arithmetic on void pointers.
uint8_t* bytes_of(void* p) { return static_cast<uint8_t*>(p); }

}  // namespace

// The array form matches the new[] in init_own; the element type carries the 256-byte alignment to
// the matching deallocation.
void delete_vtcm_save_buffer(DmaAlignedBuf* buf) { delete[] buf; }

// The argument is the raw pointer init_own passes, which holds no reference to the request. The
// result is 0 whether or not there was a request to mark.
int vtcm_release_request_cb(unsigned int, void* req) {
  if (req) {
    ZLOG_INFO(kFile, "%s:64:Yield request: %p\n", req);
    static_cast<VtcmReq*>(req)->request_yield();
  }
  return 0;
}

// The timeout has to be in place before init, because init_own copies it onto the request ahead of
// the acquisition.
VtcmWrapper::VtcmWrapper() : save_buffer(nullptr, delete_vtcm_save_buffer) { vtcm.timeout_us = kDefaultTimeoutUs; }

// Left to themselves, members would go in reverse order of declaration, with the request last. The
// explicit resets put it first.
VtcmWrapper::~VtcmWrapper() {
  req.reset();
  vxu_info_owned.reset();
  save_buffer.reset();
}

int VtcmWrapper::init(OrmandNNEnv& env, unsigned vxu, int ctx_group, unsigned total_size, unsigned size,
                      unsigned offset, unsigned page_size, bool clear_on_release,
                      const trisk::McEntryList& mc_entries, const VtcmSharedBuffer* shared,
                      const VtcmWrapper* inherit_from) {
  // Every return unlocks, the failures included, so a later set-up cannot deadlock.
  std::lock_guard<std::mutex> lock(env.vtcm_mutex());
  // An inheriting graph makes no reservation, so the unit, group, total size, page size, entry
  // list and shared buffer arguments have no effect on this path.
  if (inherit_from) return init_inherited(env, size, offset, *inherit_from);
  return init_own(env, vxu, ctx_group, total_size, size, offset, page_size, clear_on_release, mc_entries, shared);
}

// The no-op deleter leaves ownership with the lender, whose memory must outlive every copy this
// wrapper makes.
void VtcmWrapper::borrow_save_buffer(void* buffer, uint64_t bytes) {
  save_buffer = VtcmSaveBuffer(static_cast<DmaAlignedBuf*>(buffer), keep_vtcm_save_buffer);
  save_bytes = bytes;
}

int VtcmWrapper::init_own(OrmandNNEnv& env, unsigned vxu, int ctx_group, unsigned total_size, unsigned size,
                          unsigned offset, unsigned page_size, bool clear_on_release,
                          const trisk::McEntryList& mc_entries, const VtcmSharedBuffer* shared) {
  req = env.context_group_request(vxu, ctx_group, total_size, page_size);
  // Read before the acquisition, so that it tells whether the request already came with a context.
  const bool held_before = req->ctx != 0;

  // The buffer is measured against the whole reservation, not this graph's window; an exact fit is
  // accepted. A rejected buffer is no failure: save_buffer stays empty and set-up goes on.
  if (shared && shared->address != 0) {
    // The address is 64 bits wide even where pointers are 32, and the cast below would cut off its
    // upper half.
    if (shared->address > UINTPTR_MAX) {
      ZLOG_WARN(kFile, "%s:129:WARNING:VtcmWrapper init shared backup buffer address %llx is not addressable\n",
                static_cast<unsigned long long>(shared->address));
    } else if (total_size <= shared->size) {
      ZLOG_INFO(kFile, "%s:126:VtcmWrapper init shared backup buffer is enabled\n");
      borrow_save_buffer(reinterpret_cast<void*>(static_cast<uintptr_t>(shared->address)), shared->size);
    } else {
      ZLOG_WARN(kFile, "%s:132:WARNING:VtcmWrapper init shared backup buffer size %llu and totalsize %zu mismatch\n",
                static_cast<unsigned long long>(shared->size), static_cast<size_t>(total_size));
    }
  } else {
    ZLOG_INFO(kFile, "%s:135:VtcmWrapper init shared backup buffer is disabled\n");
  }

  req->timeout_us = vtcm.timeout_us;
  int r = nn_os_vtcm_tolm_acquire(*req, mc, env, save_buffer, vxu_info_owned, clear_on_release, mc_entries,
                                  vtcm_release_request_cb, req.get());
  if (r != 0) return r;
  vxu_info = vxu_info_owned.get();

  // The window spans the whole reservation from here until narrow_window, so the yield buffer
  // allocated below is sized for all of it.
  window_on_request();

  // No buffer is allocated when one is already present, or when a request without a group had its
  // context before this call.
  if (!save_buffer && !(ctx_group < 0 && held_before)) {
    // Whole 256-byte units of the reservation; a window that does not fit is never saved.
    const uint32_t bytes = vtcm.size & ~0xFFu;
    save_buffer = VtcmSaveBuffer(new DmaAlignedBuf[bytes / sizeof(DmaAlignedBuf)], delete_vtcm_save_buffer);
    save_bytes = bytes;
    ZLOG_INFO(kFile, "%s:160:Allocated %zu bit DDR yield buffer %p.  VTCM is at %p\n", static_cast<size_t>(bytes),
              static_cast<void*>(save_buffer.get()), vtcm.vtcm_ptr);
  }

  // The sum is taken in 64 bits: in 32, offset 0xFFFFF000 plus size 0x2000 would wrap to 0x1000
  // and pass.
  if (static_cast<uint64_t>(offset) + size > req->size) {
    ZLOG_ERROR(kFile, "%s:165::ERROR:Requested graph VTCM size + offset is larger than total VTCM size.\n");
    return -1;
  }
  // Registration waits until the acquisition and the range check have succeeded, so a failed
  // set-up does not register its request for the group.
  if (mc_entries.empty()) env.register_context_group(ctx_group, req);

  narrow_window(env, size, offset);
  ZLOG_INFO(kFile, "%s:180:VTCM: total_sz=%zu, sz=%zu, off=%zu, req=%p, ctx=%x (%p-%p)\n",
            static_cast<size_t>(total_size), static_cast<size_t>(size), static_cast<size_t>(offset),
            static_cast<void*>(req.get()), vtcm.ctx, vtcm.vtcm_ptr, static_cast<void*>(bytes_of(vtcm.vtcm_ptr) + size));
  return 0;
}

// Takes a share in the root's request, so the reservation outlasts the root's own reference. The
// yield buffer and unit info are only borrowed, and the root must outlive their use.
int VtcmWrapper::init_inherited(OrmandNNEnv& env, unsigned size, unsigned offset, const VtcmWrapper& root) {
  req = root.req;
  if (!req) {
    ZLOG_ERROR(kFile, "%s:76::ERROR:Inherited VTCM: root graph has no VtcmReq.\n");
    return -1;
  }
  // Starts again from the reservation's whole range, so the offset counts from its beginning and
  // not from the root's window. With the root at 4096, an offset of 1024 still means byte 1024 of
  // the reservation.
  window_on_request();
  if (static_cast<uint64_t>(offset) + size > req->size) {
    ZLOG_ERROR(kFile, "%s:85::ERROR:Inherited VTCM: requested size + offset exceeds total VTCM size.\n");
    return -1;
  }
  narrow_window(env, size, offset);
  if (root.save_buffer) borrow_save_buffer(root.save_buffer.get(), root.save_bytes);
  ZLOG_INFO(kFile, "%s:98:Inherited VTCM: sz=%zu, off=%zu, req=%p, ctx=%x\n", static_cast<size_t>(size),
            static_cast<size_t>(offset), static_cast<void*>(req.get()), vtcm.ctx);
  vxu_info = root.vxu_info_owned ? root.vxu_info_owned.get() : root.vxu_info;
  return 0;
}

// The mutex is taken by address, so the window is valid only while the request is held.
void VtcmWrapper::window_on_request() {
  vtcm.ctx_mutex = &req->ctx_mutex;
  vtcm.vtcm_ptr = req->vtcm_ptr;
  vtcm.ctx = req->ctx;
  vtcm.size = req->size;
}

// Adds to the pointer as it stands, so it must run once after each window_on_request; a second
// call would apply the offset twice.
void VtcmWrapper::narrow_window(OrmandNNEnv& env, unsigned size, unsigned offset) {
  vtcm.vtcm_ptr = bytes_of(vtcm.vtcm_ptr) + offset;
  vtcm.size = size;
  mc.num_cores = env.num_cores();
}

// The size check comes before the test for an empty window, so an empty window without a buffer
// still gives -1. A reservation of 1000 bytes gets a 768-byte buffer, and a window of all 1000 is
// refused here.
int VtcmWrapper::copy(trisk::DMA_Manager& dma, bool save) {
  if (!save_buffer || save_bytes < vtcm.size) {
    // Copying would write past the buffer (or through a null one) and lose the window.
    ZLOG_ERROR(kFile, "%s:205::ERROR:VTCM %p (%zu bytes) has no DDR yield buffer that holds it (%p, %llu bytes)\n",
               vtcm.vtcm_ptr, static_cast<size_t>(vtcm.size), static_cast<void*>(save_buffer.get()),
               static_cast<unsigned long long>(save_bytes));
    return -1;
  }
  if (vtcm.size == 0) return 0;
  void* ddr = save_buffer.get();
  trisk::dma_id_t id = save ? dma.enqueue_memcpy(ddr, vtcm.vtcm_ptr, vtcm.size, kSaveFlags)
                            : dma.enqueue_memcpy(vtcm.vtcm_ptr, ddr, vtcm.size, kRestoreFlags);
  // Waits for the transfer, so the window or the buffer may be reused on return.
  return dma.wait_for(id) == 0 ? 0 : -1;
}

int VtcmWrapper::save_to_ddr(trisk::DMA_Manager& dma) {
  if (!vtcm.vtcm_ptr) return 0;
  ZLOG_INFO(kFile, "%s:201:synctoDDR: %p -> %p (%zu)\n", vtcm.vtcm_ptr, static_cast<void*>(save_buffer.get()),
            static_cast<size_t>(vtcm.size));
  return copy(dma, true);
}

int VtcmWrapper::restore_from_ddr(trisk::DMA_Manager& dma) {
  if (!vtcm.vtcm_ptr) return 0;
  return copy(dma, false);
}

// Zero and negative statuses both read as no request.
bool VtcmWrapper::release_status() { return nn_os_vtcm_tolm_release_status(vtcm) > 0; }

int VtcmWrapper::cached_acquire_cancel(int value) { return nn_os_vtcm_tolm_cached_acquire_cancel(vtcm, value); }

// ---- one execution's cached acquire ----

VtcmCacheGuard::VtcmCacheGuard(VtcmWrapper& wrapper, OrmandNNEnv& e, Graph* g)
    : vtcm(&wrapper.vtcm), env(&e), graph(g), req(wrapper.req.get()) {
  const int mode = req ? req->cached_mode : 0;
  if (req && !graph && mode) {
    result = -1;
    ZLOG_ERROR(kFile, "%s:259::ERROR:%p No graph specified, err = 0x%x\n", static_cast<void*>(this), result);
    return;
  }
  // Another graph of the reservation may be inside an execution with the grant
  // still held: wait for it, whether or not the platform's acquire is needed.
  if (req) run_lock_ = std::unique_lock<std::mutex>(req->run_mutex);
  // Read only under the run lock, since the execution waited for may have just changed it.
  const int state = req ? req->cached_held : 0;
  ZLOG_DEBUG(kFile, "%s:264:Mode %d state %d vtcm cache acquire\n", mode, state);
  // The result is still 0 here, so the release and yield paths treat this guard as a holder.
  if (mode && state) return;  // still held from an earlier execution

  // The count covers just the acquire. While it is raised, release_locked in another execution
  // gives up the VTCM instead of keeping it; it must drop on failure too, or later releases would
  // never be delayed.
  env->add_vtcm_waiter();
  ZLOG_INFO(kFile, "%s:269:%p vtcm_waiters now %u, entering res_acquire\n", static_cast<void*>(this),
            env->vtcm_waiters());
  result = env->vtcm_cached_acquire(graph, *vtcm);
  env->remove_vtcm_waiter();
  if (result != 0) {
    ZLOG_ERROR(kFile, "%s:277::ERROR:%p Failed to acquire cache, ctx = 0x%x, err = 0x%x\n", static_cast<void*>(this),
               vtcm->ctx, result);
  } else {
    ZLOG_INFO(kFile, "%s:280:%p Acquired Cache, gr=%d, ctx=0x%x, ptr=%p\n", static_cast<void*>(this),
              trisk::graph_os_id(graph), vtcm->ctx, vtcm->vtcm_ptr);
  }
  if (cached_mode()) req->cached_held = result == 0 ? 1 : 0;
}

// May run more than once on a guard, as the destructor calls it after any explicit release. A
// delayed release leaves released at 0, so the next call decides afresh.
int VtcmCacheGuard::release_locked(bool force) {
  const int mode = req ? req->cached_mode : 0;
  const int state = req ? req->cached_held : 0;
  bool now = false;
  if (env && cached_mode()) {
    const uint32_t waiters = env->vtcm_waiters();
    // A client that yielded to this execution waits for the VTCM without
    // asking for it back, and is not counted among this environment's
    // waiters (it may belong to another one): keeping the VTCM for the next
    // execution would leave it waiting until its time-out.
    if (waiters != 0 || (!force && nn_os_vtcm_tolm_release_status(*vtcm) > 0)) {
      ZLOG_INFO(kFile, "%s:297:mode %d state %d vtcm_waiters=%u releasing now to unblock waiter\n", mode, state,
                waiters);
      now = true;
    }
  }
  if (!now && !force && cached_mode()) {
    ZLOG_DEBUG(kFile, "%s:302:Mode %d state %d vtcm cache release delayed\n", mode, state);
    return 0;  // VTCM and the request's lock stay held for the next execution
  }
  if (released || result != 0 || !env) return 0;
  ZLOG_INFO(kFile, "%s:309:%p Releasing Cache, ctx = 0x%x, ptr=%p\n", static_cast<void*>(this), vtcm->ctx,
            vtcm->vtcm_ptr);
  const int status = env->vtcm_cached_release(graph, *vtcm);
  // Cleared before the status is looked at, so after a failed release the next execution acquires
  // again instead of relying on the old grant.
  if (req) req->cached_held = 0;
  if (status != 0) {
    ZLOG_ERROR(kFile, "%s:312::ERROR:Failed to release cache for context %u, err = 0x%x\n", vtcm->ctx, status);
    return kReleaseFailed;
  }
  released = 1;
  return 0;
}

// Without a grant this does nothing and returns the stored result: 0 after a release, the error
// after a failed acquire.
int VtcmCacheGuard::yield() {
  if (released || result != 0 || !env) return result;
  ZLOG_INFO(kFile, "%s:338:%p Releasing and then Re-Acquire Cache\n", static_cast<void*>(this));
  result = env->vtcm_cached_yield(graph, *vtcm);
  // A failed yield holds nothing: the next execution must acquire again.
  if (result != 0 && cached_mode()) req->cached_held = 0;
  return result;
}

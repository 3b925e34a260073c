// Giving VTCM and the Tolm unit back in the middle of a run and taking them
// again at the same place (the yield), the requests other threads make through
// the stop word and the background stop flag, and the release of a retained
// reservation between runs.
#include <cstring>
#include <mutex>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/os/ormand_env.h"
#include "engine/os/sync_atomic.h"
#include "engine/os/vtcm_acquire.h"

namespace {

constexpr const char* kLogFile = "graph";

}  // namespace

GraphStatus Graph::do_yield(OrmandNNEnv& env, Graph& root) {
  GLOG_INFO("%lu: Yield initiated.", graph_id);
  trisk::YieldRecord y{};
  auto stamp_yield = [&y](unsigned k) {
    y.usecs[k] = trisk::wall_usecs();
    y.cycles[k] = trisk::cycles_now();
  };
  stamp_yield(trisk::YieldRecord::kStart);

  // No background op may run while VTCM is saved, released or restored.
  sync_bkgrnd_workers(env);
  clear_stop_bits(kStopYieldRequested);
  if (dma_manager.wait_all() != 0) {
    GLOG_ERROR("%lu: DMA failed before the yield", graph_id);
    return 255;
  }

  if (!vtcm_wrapper.release_status()) {
    GLOG_INFO("%lu: Looks like we don't need to yield.", graph_id);
    start_bkgrnd_workers(env);
    return 0;
  }

  GLOG_WARN("Releasing VTCM");
  if (vtcm_wrapper.save_to_ddr(dma_manager) != 0) {
    // Releasing now would lose the window's contents.
    GLOG_ERROR("%lu: VTCM could not be saved for the yield", graph_id);
    return 35;
  }
  trisk::TolmLockPtr* holder = is_tolm_threaded() ? nullptr : run_tolm_holder;
  if (holder != nullptr && holder->held) {
    if (!os_tolm_unlock(this, holder->word)) {
      GLOG_ERROR("failed to tolm release in yield");
      return 32;
    }
    holder->held = false;
  }
  stamp_yield(trisk::YieldRecord::kUnitsReleased);

  GLOG_WARN("Releasing and Re-Acquiring VTCM");
  if (run_vtcm == nullptr || run_vtcm->yield() != 0) {
    GLOG_ERROR("VTCM cached release & re-acquire failed");
    cached_release_enabled_ = false;
    return 35;
  }
  if (holder != nullptr) {
    // The re-acquired reservation's context holds the lock now.
    holder->word = run_vtcm->vtcm->ctx;
    holder->ctx = holder->word;
    if (!os_tolm_lock(this, &holder->word)) {
      GLOG_ERROR("failed to tolm acquire after yield, cannot execute");
      return 25;
    }
    holder->held = true;
  }
  tolm_lock_word_ = run_vtcm->vtcm->ctx;
  run_vtcm_base_ = run_vtcm->vtcm->vtcm_ptr;
  stamp_yield(trisk::YieldRecord::kReacquired);

  if (vtcm_wrapper.restore_from_ddr(dma_manager) != 0) {
    GLOG_ERROR("%lu: VTCM could not be restored after the yield", graph_id);
    return 35;
  }
  stamp_yield(trisk::YieldRecord::kRestored);

  y.release_us = y.usecs[trisk::YieldRecord::kUnitsReleased] - y.usecs[trisk::YieldRecord::kStart];
  y.reacquire_us = y.usecs[trisk::YieldRecord::kReacquired] - y.usecs[trisk::YieldRecord::kUnitsReleased];
  y.restore_us = y.usecs[trisk::YieldRecord::kRestored] - y.usecs[trisk::YieldRecord::kReacquired];
  stamp_yield(trisk::YieldRecord::kEnd);
  root.add_yield_record(y);
  root.count_run_yield();

  start_bkgrnd_workers(env);
  GLOG_INFO("%lu: yield stats: %zu, %lu", graph_id, root.yield_stats.in_use(),
            static_cast<unsigned long>(root.exec_accumulators[0]));
  return 0;
}

void Graph::add_yield_record(trisk::YieldRecord const& y) {
  if (auto* rec = yield_stats.advance()) std::memcpy(rec->data(), &y, sizeof y);
}

void Graph::request_yield() {
  set_stop_bits(kStopYieldRequested);
  GLOG_INFO("g%lu: Background yield requested.", graph_id);
}

void Graph::request_bkgrnd_yield(OrmandNNEnv& env) {
  if (uint32_t* flag = env.word_b(vxu())) nn_sync::nn_word_store(flag, 1);
  GLOG_INFO("%lu: Background yield requested.", graph_id);
}

void Graph::trigger_abort() {
  set_stop_bits(kStopAbort);
  GLOG_INFO("%lu: Abort triggered.", graph_id);
}

int Graph::trigger_cached_acquire_cancel() { return vtcm_wrapper.cached_acquire_cancel(0); }

void Graph::set_retention_mode(bool on) {
  if (vtcm_wrapper.req) vtcm_wrapper.req->cached_mode = on ? 1 : 0;
  cached_release_enabled_ = on;
}

bool Graph::in_retention_mode() const { return vtcm_wrapper.req && (vtcm_wrapper.req->cached_mode & 1); }

GraphStatus Graph::explicit_cached_release(OrmandNNEnv& env) {
  if (!in_retention_mode()) {
    GLOG_ERROR("Not in resource retention mode.");
    return 24;
  }
  if (!cached_release_enabled_) return 0;
  std::lock_guard<std::mutex> l(retention_mutex_);
  if (running_) {
    // The run holds the reservation; it gives it back when it ends.
    release_after_run_ = true;
    return 0;
  }
  VtcmCacheGuard g(vtcm_wrapper, env, this);
  return g.release_locked(true);
}

GraphStatus Graph::check_yield_cached_release(OrmandNNEnv& env) {
  if (!vtcm_wrapper.req || !cached_release_enabled_ || (stop_bits() & kStopYieldRequested) == 0) return 0;
  {
    // A running graph answers the request itself, between two entries.
    std::lock_guard<std::mutex> l(retention_mutex_);
    if (running_) return 0;
    clear_stop_bits(kStopYieldRequested);
  }
  const GraphStatus s = explicit_cached_release(env);
  return s != 0 ? s : trisk::graph_status::yield_requested;
}

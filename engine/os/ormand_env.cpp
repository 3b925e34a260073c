#include "engine/os/ormand_env.h"

#include <atomic>
#include <stdexcept>

#include "engine/os/graph_os_link.h"
#include "engine/os/sync_atomic.h"
#include "engine/os/vtcm_acquire.h"
#include "os_api.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kFile = "ormand_nn_env";

// Process-wide values, set when the library is loaded.
std::atomic<uint32_t> g_max[kWorkerKinds];
std::atomic<int32_t> g_num_vxus{-1};
const char* g_package_name = nullptr;
size_t g_package_name_len = 0;

struct LoadUnitCounts {
  LoadUnitCounts() { nn_env_load_unit_counts(); }
} g_load_unit_counts;

uint32_t process_num_vxus() {
  int32_t n = g_num_vxus.load(std::memory_order_acquire);
  if (n < 0) {
    n = static_cast<int32_t>(nn_os_get_num_vxus());
    g_num_vxus.store(n, std::memory_order_release);
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

void nn_env_load_unit_counts() {
  for (auto& m : g_max) m.store(0, std::memory_order_relaxed);
  uint32_t sarn = 0, tolm = 0, dreb = 0;
  nn_os_get_unit_counts(&sarn, &tolm, &dreb);
  g_max[kWorkerSarn].store(sarn, std::memory_order_release);
  g_max[kWorkerTolm].store(tolm, std::memory_order_release);
  g_max[kWorkerDreb].store(dreb, std::memory_order_release);
}

uint32_t max_worker_threads(WorkerKind kind) { return g_max[kind].load(std::memory_order_acquire); }

void set_op_package_name(const char* name, size_t length) {
  g_package_name = name;
  g_package_name_len = name ? length : 0;
}

std::string_view op_package_name() { return {g_package_name ? g_package_name : "", g_package_name_len}; }

// ---- construction ----

OrmandEnvImpl::OrmandEnvImpl(bool launch, unsigned prio)
    : launch_threads(launch ? 1 : 0),
      ordered_yield(nn_os_has_ordered_yield() ? 1 : 0),
      priority(static_cast<uint16_t>(prio)) {
  vxus.resize(process_num_vxus());
  for (size_t i = 0; i < vxus.size() && (launch || i == 0); ++i) {
    vxus[i] = std::make_unique<VxuEnv>(static_cast<int>(i), prio, launch);
    if (vxus[i]->index == -1) {
      vxus.clear();
      return;
    }
  }
}

OrmandEnvImpl::~OrmandEnvImpl() { vxus.clear(); }

OrmandNNEnv* ormand_nn_open_state_new(bool launch_threads, unsigned priority) {
  auto* env = new OrmandEnvImpl(launch_threads, priority);
  if (env->num_vxus() == 0) {
    delete env;
    return nullptr;
  }
  return env;
}

// ---- thread counts ----

uint32_t OrmandEnvImpl::max_sarn_threads() const { return max_worker_threads(kWorkerSarn); }
uint32_t OrmandEnvImpl::max_tolm_threads() const { return max_worker_threads(kWorkerTolm); }
uint32_t OrmandEnvImpl::max_dreb_threads() const { return max_worker_threads(kWorkerDreb); }

const VxuEnv& OrmandEnvImpl::at(unsigned index) const {
  const VxuEnv* v = vxu(index);
  if (!v) throw std::out_of_range("VXU index");
  return *v;
}

namespace {

// n against the platform's maximum: 1001 stands for it, more fails with `error`
// (given n and the maximum).
std::pair<bool, uint32_t> within_max(uint32_t n, uint32_t max, const char* error) {
  if (n == kThreadCountMax) return {true, max};
  if (n > max) {
    ZLOG_ERROR(kFile, error, static_cast<int>(n), static_cast<int>(max));
    return {false, 0};
  }
  return {true, n};
}

}  // namespace

std::pair<bool, uint32_t> OrmandEnvImpl::check_sarn_threads(uint32_t n) const {
  return within_max(n, max_sarn_threads(),
                    "%s:568::ERROR:Invalid number of SARN thread config: %d. Must be less or equal to %d.\n");
}

std::pair<bool, uint32_t> OrmandEnvImpl::check_tolm_threads(uint32_t n, uint32_t sarn) const {
  const uint32_t max = max_tolm_threads();
  if (max != 0)
    return within_max(n, max, "%s:597::ERROR:Invalid number of TOLM thread config: %d. Must be less or equal to %d\n");
  // Matrix work runs on vector threads: at most one, and within the Sarn budget.
  if (n == kThreadCountMax) return {true, 0};
  if (n > 1) {
    ZLOG_ERROR(kFile, "%s:608::ERROR:Invalid number of TOLM thread config: %d. Maximum of 1 is allowed.\n",
               static_cast<int>(n));
    return {false, 0};
  }
  const uint32_t sarn_max = max_sarn_threads();
  if (uint64_t{n} + sarn > sarn_max) {
    ZLOG_ERROR(kFile,
               "%s:613::ERROR:Invalid number of TOLM thread config: %d matrix, %d vector. Total threads must be less "
               "or equal to %d\n",
               static_cast<int>(n), static_cast<int>(sarn), static_cast<int>(sarn_max));
    return {false, 0};
  }
  return {true, n};
}

std::pair<bool, uint32_t> OrmandEnvImpl::check_dreb_threads(uint32_t n) const {
  return within_max(n, max_dreb_threads(),
                    "%s:639::ERROR:Invalid number of DREB thread config: %d. Must be less or equal to %d.\n");
}

bool OrmandEnvImpl::store_count(unsigned index, WorkerKind kind, std::pair<bool, uint32_t> checked) {
  if (!checked.first) return false;
  vxus[index]->counts[kind] = checked.second;
  return true;
}

bool OrmandEnvImpl::set_sarn_threads_on(unsigned index, uint32_t n) {
  if (!vxu(index)) {
    ZLOG_ERROR(kFile, "%s:1336::ERROR:Invalid VXU %d\n", static_cast<int>(index));
    return false;
  }
  return store_count(index, kWorkerSarn, check_sarn_threads(n));
}

bool OrmandEnvImpl::set_tolm_threads_on(unsigned index, uint32_t n) {
  if (!vxu(index)) {
    ZLOG_ERROR(kFile, "%s:1358::ERROR:Invalid VXU %d\n", static_cast<int>(index));
    return false;
  }
  return store_count(index, kWorkerTolm, check_tolm_threads(n, vxus[index]->counts[kWorkerSarn]));
}

bool OrmandEnvImpl::set_dreb_threads_on(unsigned index, uint32_t n) {
  if (!vxu(index)) {
    ZLOG_ERROR(kFile, "%s:1378::ERROR:Invalid VXU %d\n", static_cast<int>(index));
    return false;
  }
  return store_count(index, kWorkerDreb, check_dreb_threads(n));
}

// ---- multi-core settings ----

void OrmandEnvImpl::set_mc_info(bool enabled, uint32_t core, uint32_t cores, uint32_t extra) {
  mc_enabled_ = enabled ? 1 : 0;
  core_id_ = core;
  num_cores_ = cores;
  mc_extra_ = extra;
}

// ---- work ----

void OrmandEnvImpl::post_work(void* arg0, nn_worker_fn fn, void* arg1, uintptr_t tag) {
  VxuEnv* v = vxu(0);
  if (!v) return;
  WorkMessage m{arg0, fn, arg1, tag};
  nn_pipe_send_multi_fastpath(&v->pipe, &m, 1);
}

uint32_t OrmandEnvImpl::start_on(unsigned index, WorkerKind kind, nn_worker_fn fn, void* arg, int n) {
  VxuEnv* v = vxu(index);
  return v ? v->dispatch(kind, this, fn, arg, n) : 0;
}

uint32_t OrmandEnvImpl::num_thread_ids() const {
  const VxuEnv* v = vxu(0);
  return v ? static_cast<uint32_t>(v->thread_ids.size()) : 0;
}

uint32_t* OrmandEnvImpl::word_b(unsigned index) {
  VxuEnv* v = vxu(index);
  return v ? &v->word_b : nullptr;
}

uint32_t* OrmandEnvImpl::word_a(unsigned index) {
  VxuEnv* v = vxu(index);
  return v ? &v->word_a : nullptr;
}

void OrmandEnvImpl::copy_thread_ids(uint32_t* out) const {
  const VxuEnv* v = vxu(0);
  if (!v || !out) return;
  for (size_t i = 0; i < v->thread_ids.size(); ++i) out[i] = v->thread_ids[i];
}

// ---- VTCM context groups ----

std::shared_ptr<VtcmReq> OrmandEnvImpl::context_group_request(unsigned vxu_index, int group, uint32_t size,
                                                              uint32_t page_size) {
  ZLOG_INFO(kFile, "%s:1018:VTCM context group request: %d\n", group);
  if (group >= 0) {
    auto it = ctx_groups.find(group);
    if (it != ctx_groups.end()) {
      if (it->second->match(size, page_size)) {
        ZLOG_INFO(kFile, "%s:1023:VTCM compare for sharing: ok\n");
        return it->second;
      }
      ZLOG_WARN(kFile, "%s:1026:WARNING:Found a match for context group %d but VTCM size does not match.\n", group);
    }
  }
  auto req = std::make_shared<VtcmReq>();
  req->vxu = vxu_index;
  req->size = size;
  req->page_size = page_size;
  return req;
}

void OrmandEnvImpl::register_context_group(int group, const std::shared_ptr<VtcmReq>& req) {
  if (group >= 0 && req) ctx_groups.emplace(group, req);
}

// ---- cached VTCM operations ----

int OrmandEnvImpl::vtcm_cached_acquire(Graph*, VtcmData& vtcm) {
  if (!vtcm.ctx_mutex) return -1;  // a window that was never set up holds nothing
  vtcm.ctx_mutex->lock();
  const int status = nn_os_vtcm_tolm_cached_acquire(vtcm, *this);
  if (status != 0) vtcm.ctx_mutex->unlock();
  return status;
}

int OrmandEnvImpl::vtcm_cached_release(Graph* graph, VtcmData& vtcm) {
  if (graph && launch_threads) {
    trisk::graph_sync_bkgrnd_workers(*graph, *this);
    trisk::graph_record_profiling_data(*graph);
  }
  const int status = nn_os_vtcm_tolm_cached_release(vtcm);
  if (vtcm.ctx_mutex) vtcm.ctx_mutex->unlock();
  return status;
}

int OrmandEnvImpl::vtcm_cached_yield(Graph* graph, VtcmData& vtcm) {
  if (!ordered_yield) {
    ZLOG_INFO(kFile, "%s:1282:Releasing VTCM\n");
    vtcm_cached_release(graph, vtcm);
    ZLOG_INFO(kFile, "%s:1284:Re-Acquiring VTCM\n");
    return vtcm_cached_acquire(graph, vtcm);
  }
  if (graph && launch_threads) trisk::graph_sync_bkgrnd_workers(*graph, *this);
  trace_word_ = 0;
  yield_vtcm = nullptr;
  const int status = nn_os_vtcm_cached_yield(vtcm);
  if (status != 0) {
    ZLOG_ERROR(kFile, "%s:1299::ERROR:Failed to release and re-acquire vtcm\n");
    if (vtcm.ctx_mutex) vtcm.ctx_mutex->unlock();  // other graphs of the reservation must not block
  }
  yield_vtcm = &vtcm;
  return status;
}

uint32_t OrmandEnvImpl::vtcm_waiters() const {
  return nn_sync::nn_word_load(&vtcm_waiters_);
}

void OrmandEnvImpl::add_vtcm_waiter() { nn_sync::nn_word_add_fetch(&vtcm_waiters_, 1); }

void OrmandEnvImpl::remove_vtcm_waiter() { nn_sync::nn_word_add_fetch(&vtcm_waiters_, 0xFFFFFFFFu); }

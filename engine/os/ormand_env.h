#pragma once
// The environment: the engine's per-process view of the DSP's compute units,
// passed to nearly every graph operation. Per VXU it owns a bundle of worker
// threads (workers.h); it validates and stores the thread counts of each kind
// (1001 meaning the largest the platform allows), keeps the multi-core
// settings, the VTCM context groups with the request each shares, the cached
// VTCM operations and the count of graphs waiting for VTCM.
//
// Lock order where locks nest: vtcm_mutex(), then a request's ctx_mutex (held
// from a cached acquire to its cached release), then the Kompra-D locks. The
// waiter count and a request's stop word change only atomically.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/os/vtcm_req.h"
#include "engine/os/workers.h"

class Graph;

// Thread-count value that stands for the largest count the platform allows.
constexpr uint32_t kThreadCountMax = 1001;

class OrmandNNEnv {
 public:
  virtual ~OrmandNNEnv() = default;

  virtual uint32_t max_sarn_threads() const = 0;
  virtual uint32_t max_tolm_threads() const = 0;
  virtual uint32_t max_dreb_threads() const = 0;
  // VXU 0's counts.
  virtual uint32_t sarn_threads() const = 0;
  virtual uint32_t tolm_threads() const = 0;
  virtual uint32_t dreb_threads() const = 0;
  // A VXU's counts; std::out_of_range for a VXU without a bundle.
  virtual uint32_t sarn_threads_on(unsigned vxu) const = 0;
  virtual uint32_t tolm_threads_on(unsigned vxu) const = 0;
  virtual uint32_t dreb_threads_on(unsigned vxu) const = 0;
  virtual uint32_t num_vxus() const = 0;
  virtual uint16_t thread_priority() const = 0;
  // Validate and store (VXU 0, or the given one); false (logged) when invalid.
  virtual bool set_sarn_threads(uint32_t n) = 0;
  virtual bool set_tolm_threads(uint32_t n) = 0;
  virtual bool set_dreb_threads(uint32_t n) = 0;
  virtual bool set_sarn_threads_on(unsigned vxu, uint32_t n) = 0;
  virtual bool set_tolm_threads_on(unsigned vxu, uint32_t n) = 0;
  virtual bool set_dreb_threads_on(unsigned vxu, uint32_t n) = 0;
  // Validation without storing: (valid, the count it stands for).
  virtual std::pair<bool, uint32_t> check_sarn_threads(uint32_t n) const = 0;
  virtual std::pair<bool, uint32_t> check_tolm_threads(uint32_t n, uint32_t sarn) const = 0;
  virtual std::pair<bool, uint32_t> check_dreb_threads(uint32_t n) const = 0;
  // Multi-core settings; `extra` is the multi-core queue id of the reservations.
  virtual void set_mc_info(bool enabled, uint32_t core_id, uint32_t num_cores, uint32_t extra) = 0;
  virtual bool mc_enabled() const = 0;
  virtual uint32_t core_id() const = 0;
  virtual uint32_t num_cores() const = 0;
  virtual uint32_t mc_extra() const = 0;
  virtual bool has_ordered_yield() const = 0;
  // One message to VXU 0's workers.
  virtual void post_work(void* arg0, nn_worker_fn fn, void* arg1, uintptr_t tag) = 0;
  // fn(env, arg, (i << 16) | n, fn) on n workers (n < 0: the kind's count); the
  // number of messages sent. VXU 0, or the given one (0 for a VXU without workers).
  virtual uint32_t start_sarn_workers(nn_worker_fn fn, void* arg, int n) = 0;
  virtual uint32_t start_tolm_workers(nn_worker_fn fn, void* arg, int n) = 0;
  virtual uint32_t start_dreb_workers(nn_worker_fn fn, void* arg, int n) = 0;
  virtual uint32_t start_sarn_workers_on(unsigned vxu, nn_worker_fn fn, void* arg, int n) = 0;
  virtual uint32_t start_tolm_workers_on(unsigned vxu, nn_worker_fn fn, void* arg, int n) = 0;
  virtual uint32_t start_dreb_workers_on(unsigned vxu, nn_worker_fn fn, void* arg, int n) = 0;
  // Serialises the VTCM set-up of graphs; the context-group calls below are
  // made holding it.
  virtual std::mutex& vtcm_mutex() = 0;
  // The request of the group when one of equal size (and page size, or 0) is
  // registered, else a new one (not registered).
  virtual std::shared_ptr<VtcmReq> context_group_request(unsigned vxu, int group, uint32_t size,
                                                         uint32_t page_size) = 0;
  // Enters the request under the group (group >= 0); the first one stays.
  virtual void register_context_group(int group, const std::shared_ptr<VtcmReq>& req) = 0;
  // Cached VTCM operations on a graph's window (the graph may be null). A
  // successful acquire keeps the request's ctx_mutex until the release.
  virtual int vtcm_cached_acquire(Graph* graph, VtcmData& vtcm) = 0;
  virtual int vtcm_cached_release(Graph* graph, VtcmData& vtcm) = 0;
  virtual int vtcm_cached_yield(Graph* graph, VtcmData& vtcm) = 0;
  virtual uint32_t vtcm_waiters() const = 0;
  virtual void add_vtcm_waiter() = 0;
  virtual void remove_vtcm_waiter() = 0;
  // Words the graph engine and the graph API keep here.
  virtual uint32_t* trace_word() = 0;
  virtual void prepare_worker_start() = 0;  // does nothing
  virtual uint32_t* trace_item() = 0;
  virtual int unused_query() = 0;  // 0
  virtual uint32_t num_thread_ids() const = 0;
  virtual uint32_t* word_b(unsigned vxu) = 0;  // null for a VXU without a bundle
  virtual uint32_t* word_a(unsigned vxu) = 0;
  // VXU 0's thread ids in start order (num_thread_ids() of them).
  virtual void copy_thread_ids(uint32_t* out) const = 0;
  // The environment's own lock for the graph engine's worker bookkeeping.
  virtual std::mutex& worker_mutex() = 0;
};

class OrmandEnvImpl final : public OrmandNNEnv {
 public:
  OrmandEnvImpl(bool launch_threads, unsigned priority);
  ~OrmandEnvImpl() override;

  uint32_t max_sarn_threads() const override;
  uint32_t max_tolm_threads() const override;
  uint32_t max_dreb_threads() const override;
  uint32_t sarn_threads() const override { return sarn_threads_on(0); }
  uint32_t tolm_threads() const override { return tolm_threads_on(0); }
  uint32_t dreb_threads() const override { return dreb_threads_on(0); }
  uint32_t sarn_threads_on(unsigned vxu) const override { return at(vxu).counts[kWorkerSarn]; }
  uint32_t tolm_threads_on(unsigned vxu) const override { return at(vxu).counts[kWorkerTolm]; }
  uint32_t dreb_threads_on(unsigned vxu) const override { return at(vxu).counts[kWorkerDreb]; }
  uint32_t num_vxus() const override { return static_cast<uint32_t>(vxus.size()); }
  uint16_t thread_priority() const override { return priority; }
  bool set_sarn_threads(uint32_t n) override { return set_sarn_threads_on(0, n); }
  bool set_tolm_threads(uint32_t n) override { return set_tolm_threads_on(0, n); }
  bool set_dreb_threads(uint32_t n) override { return set_dreb_threads_on(0, n); }
  bool set_sarn_threads_on(unsigned vxu, uint32_t n) override;
  bool set_tolm_threads_on(unsigned vxu, uint32_t n) override;
  bool set_dreb_threads_on(unsigned vxu, uint32_t n) override;
  std::pair<bool, uint32_t> check_sarn_threads(uint32_t n) const override;
  std::pair<bool, uint32_t> check_tolm_threads(uint32_t n, uint32_t sarn) const override;
  std::pair<bool, uint32_t> check_dreb_threads(uint32_t n) const override;
  void set_mc_info(bool enabled, uint32_t core, uint32_t cores, uint32_t extra) override;
  bool mc_enabled() const override { return mc_enabled_ != 0; }
  uint32_t core_id() const override { return core_id_; }
  uint32_t num_cores() const override { return num_cores_; }
  uint32_t mc_extra() const override { return mc_extra_; }
  bool has_ordered_yield() const override { return ordered_yield != 0; }
  void post_work(void* arg0, nn_worker_fn fn, void* arg1, uintptr_t tag) override;
  uint32_t start_sarn_workers(nn_worker_fn fn, void* arg, int n) override { return start_on(0, kWorkerSarn, fn, arg, n); }
  uint32_t start_tolm_workers(nn_worker_fn fn, void* arg, int n) override { return start_on(0, kWorkerTolm, fn, arg, n); }
  uint32_t start_dreb_workers(nn_worker_fn fn, void* arg, int n) override { return start_on(0, kWorkerDreb, fn, arg, n); }
  uint32_t start_sarn_workers_on(unsigned vxu, nn_worker_fn fn, void* arg, int n) override {
    return start_on(vxu, kWorkerSarn, fn, arg, n);
  }
  uint32_t start_tolm_workers_on(unsigned vxu, nn_worker_fn fn, void* arg, int n) override {
    return start_on(vxu, kWorkerTolm, fn, arg, n);
  }
  uint32_t start_dreb_workers_on(unsigned vxu, nn_worker_fn fn, void* arg, int n) override {
    return start_on(vxu, kWorkerDreb, fn, arg, n);
  }
  std::mutex& vtcm_mutex() override { return vtcm_mutex_; }
  std::shared_ptr<VtcmReq> context_group_request(unsigned vxu, int group, uint32_t size, uint32_t page_size) override;
  void register_context_group(int group, const std::shared_ptr<VtcmReq>& req) override;
  int vtcm_cached_acquire(Graph* graph, VtcmData& vtcm) override;
  int vtcm_cached_release(Graph* graph, VtcmData& vtcm) override;
  int vtcm_cached_yield(Graph* graph, VtcmData& vtcm) override;
  uint32_t vtcm_waiters() const override;
  void add_vtcm_waiter() override;
  void remove_vtcm_waiter() override;
  uint32_t* trace_word() override { return &trace_word_; }
  void prepare_worker_start() override {}
  uint32_t* trace_item() override { return &trace_item_; }
  int unused_query() override { return 0; }
  uint32_t num_thread_ids() const override;
  uint32_t* word_b(unsigned vxu) override;
  uint32_t* word_a(unsigned vxu) override;
  void copy_thread_ids(uint32_t* out) const override;
  std::mutex& worker_mutex() override { return mutex_; }

  // The VXU's bundle; null for an index without one.
  VxuEnv* vxu(unsigned index) const { return index < vxus.size() ? vxus[index].get() : nullptr; }
  bool launches_threads() const { return launch_threads != 0; }
  // The record of the last ordered cached yield (null before one).
  VtcmData* last_yield() const { return yield_vtcm; }

 private:
  const VxuEnv& at(unsigned index) const;
  bool store_count(unsigned vxu, WorkerKind kind, std::pair<bool, uint32_t> checked);
  uint32_t start_on(unsigned vxu, WorkerKind kind, nn_worker_fn fn, void* arg, int n);

  uint32_t trace_item_ = 0;
  std::mutex vtcm_mutex_;
  std::vector<std::unique_ptr<VxuEnv>> vxus;
  uint8_t launch_threads;
  std::mutex mutex_;
  VtcmData* yield_vtcm = nullptr;
  std::map<int, std::shared_ptr<VtcmReq>> ctx_groups;
  uint32_t trace_word_ = 0;
  uint8_t mc_enabled_ = 0;
  uint32_t core_id_ = 0;
  uint32_t num_cores_ = 1;
  uint32_t mc_extra_ = 0;
  uint32_t vtcm_waiters_ = 0;
  uint8_t ordered_yield;
  uint16_t priority;
};

// Makes an environment; null when a VXU's workers could not be started.
OrmandNNEnv* ormand_nn_open_state_new(bool launch_threads, unsigned priority);

// Reads the device's unit counts into the process-wide maxima (done once at
// load; again after the device changed, with no environment alive).
void nn_env_load_unit_counts();

// The op-package name slot: set to a package's name just before its
// initialisation function is called.
void set_op_package_name(const char* name, size_t length);
std::string_view op_package_name();

namespace trisk {

// The init worker: one thread ("thr_init_worker") that runs deferred graph
// compiles in message order.
class OSInitWorkerThread {
 public:
  virtual ~OSInitWorkerThread() = default;
  // Queues Graph::compile(graph, list, a, b).
  virtual void enqueue_compile(Graph* graph, int list, int a, int b) = 0;
  // Returns once every compile queued before has run.
  virtual void sync() = 0;
};

// The init worker (owned by the caller), or null on a device without Sarn
// threads. Throws std::runtime_error when its thread cannot be started.
OSInitWorkerThread* create_init_worker_thread();
// The same without a thread: each queued compile runs at once on the caller's
// thread (for graphs too small to gain from compiling beside the reading).
// Null where create_init_worker_thread gives null.
OSInitWorkerThread* create_inline_init_worker();
// A load's init worker: the one an earlier load left idle, at the priority a
// new one would have (a thread start is most of a worker's cost for a large
// load), else a new one as create_init_worker_thread makes it.
OSInitWorkerThread* take_init_worker_thread();
// The load is done with w (any worker, or null): returns once every compile
// queued on it has run. A worker from take_init_worker_thread then waits idle
// for the next load when none waits yet; any other goes.
void finish_init_worker(OSInitWorkerThread* w) noexcept;
// Ends the thread of the worker waiting idle, if any.
void release_kept_init_worker() noexcept;

}  // namespace trisk

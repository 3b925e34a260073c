#pragma once
// Graphs to execute, built by hand: registered graphs whose run lists hold
// test ops with bodies of the test's own, gates and done counters on a
// checkpoint table of the test's own, compiled to exec lists, with VTCM from
// the resource manager stand-in and an environment whose worker threads run
// the background lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op.h"
#include "engine/os/ormand_env.h"

namespace exec_test {

constexpr uint32_t kNone = 0xFFFFFFFFu;  // no gate, no done counter

using Body = std::function<GraphStatus(Graph*)>;

// A run-list op that runs a body and counts its runs.
class TestOp final : public trisk::Executable {
 public:
  explicit TestOp(Body b) : body(std::move(b)) {}
  GraphStatus execute(Graph* g, trisk::OsS) const override {
    runs.fetch_add(1);
    return body ? body(g) : 0;
  }
  Body body;
  mutable std::atomic<int> runs{0};
};

// An op of the engine's own class that runs and does nothing: for what looks
// entries up as ops (the op trace), where TestOp, a bare Executable, would not do.
class ListedOp final : public Op {
 public:
  GraphStatus execute(Graph*, trisk::OsS) const override { return 0; }
  GraphStatus allocate(Graph&) override { return 0; }
  bool is_valid() const override { return true; }
  std::pair<unsigned, unsigned> num_inputs_outputs() const override { return {0, 0}; }
  void serialize(trisk::SerOpsInterface&) const override {}
  Tensor const* get_input_output(unsigned, bool) const override { return nullptr; }
};

// Puts a ListedOp in the place of every op of the graph's run lists (exec
// lists and op infos stay); the graph must go before the returned ops do.
std::vector<std::unique_ptr<ListedOp>> listed_ops_for(Graph* g);

struct Entry {
  unsigned list = 0;
  uint32_t gate = kNone;
  uint32_t done = kNone;
  Body body = {};
};

struct Spec {
  std::vector<Entry> entries;
  std::vector<uint32_t> checkpoints = {0, 0};  // starting values; at least two
  uint32_t vtcm = 64 * 1024;
  std::vector<std::pair<std::string, std::string>> options = {};
  Graph* parent = nullptr;  // inherits this root graph's VTCM (a subgraph)
  unsigned id = 0;          // 0: a new id
};

// The order in which bodies ran, for bodies on several threads.
class Journal {
 public:
  void add(int what) {
    std::lock_guard<std::mutex> l(m_);
    v_.push_back(what);
  }
  std::vector<int> get() const {
    std::lock_guard<std::mutex> l(m_);
    return v_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    v_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<int> v_;
};

// An environment with Dreb threads: the real one for everything else, and n
// threads of its own for the elementwise workers; with a hook where the
// workers start.
class DrebEnv final : public OrmandNNEnv {
 public:
  DrebEnv(OrmandNNEnv& inner, uint32_t dreb) : in_(inner), dreb_(dreb) {}
  ~DrebEnv() override { join(); }
  void join();

  uint32_t max_sarn_threads() const override { return in_.max_sarn_threads(); }
  uint32_t max_tolm_threads() const override { return in_.max_tolm_threads(); }
  uint32_t max_dreb_threads() const override { return dreb_; }
  uint32_t sarn_threads() const override { return in_.sarn_threads(); }
  uint32_t tolm_threads() const override { return in_.tolm_threads(); }
  uint32_t dreb_threads() const override { return dreb_; }
  uint32_t sarn_threads_on(unsigned v) const override { return in_.sarn_threads_on(v); }
  uint32_t tolm_threads_on(unsigned v) const override { return in_.tolm_threads_on(v); }
  uint32_t dreb_threads_on(unsigned) const override { return dreb_; }
  uint32_t num_vxus() const override { return in_.num_vxus(); }
  uint16_t thread_priority() const override { return in_.thread_priority(); }
  bool set_sarn_threads(uint32_t n) override { return in_.set_sarn_threads(n); }
  bool set_tolm_threads(uint32_t n) override { return in_.set_tolm_threads(n); }
  bool set_dreb_threads(uint32_t) override { return true; }
  bool set_sarn_threads_on(unsigned v, uint32_t n) override { return in_.set_sarn_threads_on(v, n); }
  bool set_tolm_threads_on(unsigned v, uint32_t n) override { return in_.set_tolm_threads_on(v, n); }
  bool set_dreb_threads_on(unsigned, uint32_t) override { return true; }
  std::pair<bool, uint32_t> check_sarn_threads(uint32_t n) const override { return in_.check_sarn_threads(n); }
  std::pair<bool, uint32_t> check_tolm_threads(uint32_t n, uint32_t s) const override {
    return in_.check_tolm_threads(n, s);
  }
  std::pair<bool, uint32_t> check_dreb_threads(uint32_t n) const override {
    return {n <= dreb_ || n == kThreadCountMax, n == kThreadCountMax ? dreb_ : n};
  }
  void set_mc_info(bool e, uint32_t c, uint32_t n, uint32_t x) override { in_.set_mc_info(e, c, n, x); }
  bool mc_enabled() const override { return in_.mc_enabled(); }
  uint32_t core_id() const override { return in_.core_id(); }
  uint32_t num_cores() const override { return in_.num_cores(); }
  uint32_t mc_extra() const override { return in_.mc_extra(); }
  bool has_ordered_yield() const override { return in_.has_ordered_yield(); }
  void post_work(void* a, nn_worker_fn f, void* b, uintptr_t t) override { in_.post_work(a, f, b, t); }
  uint32_t start_sarn_workers(nn_worker_fn f, void* a, int n) override { return start_sarn_workers_on(0, f, a, n); }
  uint32_t start_tolm_workers(nn_worker_fn f, void* a, int n) override { return start_tolm_workers_on(0, f, a, n); }
  uint32_t start_dreb_workers(nn_worker_fn f, void* a, int n) override { return start_dreb_workers_on(0, f, a, n); }
  uint32_t start_sarn_workers_on(unsigned v, nn_worker_fn f, void* a, int n) override {
    return in_.start_sarn_workers_on(v, f, a, n);
  }
  uint32_t start_tolm_workers_on(unsigned v, nn_worker_fn f, void* a, int n) override {
    return in_.start_tolm_workers_on(v, f, a, n);
  }
  // Threads of this environment's own, one per worker.
  uint32_t start_dreb_workers_on(unsigned v, nn_worker_fn f, void* a, int n) override;
  std::mutex& vtcm_mutex() override { return in_.vtcm_mutex(); }
  std::shared_ptr<VtcmReq> context_group_request(unsigned v, int g, uint32_t s, uint32_t p) override {
    return in_.context_group_request(v, g, s, p);
  }
  void register_context_group(int g, const std::shared_ptr<VtcmReq>& r) override { in_.register_context_group(g, r); }
  int vtcm_cached_acquire(Graph* g, VtcmData& d) override { return in_.vtcm_cached_acquire(g, d); }
  int vtcm_cached_release(Graph* g, VtcmData& d) override { return in_.vtcm_cached_release(g, d); }
  int vtcm_cached_yield(Graph* g, VtcmData& d) override { return in_.vtcm_cached_yield(g, d); }
  uint32_t vtcm_waiters() const override { return in_.vtcm_waiters(); }
  void add_vtcm_waiter() override { in_.add_vtcm_waiter(); }
  void remove_vtcm_waiter() override { in_.remove_vtcm_waiter(); }
  uint32_t* trace_word() override { return in_.trace_word(); }
  // Called on the run's thread where a graph starts its workers: at the run's
  // start and at the end of every yield.
  void prepare_worker_start() override {
    in_.prepare_worker_start();
    if (on_worker_start) on_worker_start();
  }
  std::function<void()> on_worker_start;
  uint32_t* trace_item() override { return in_.trace_item(); }
  int unused_query() override { return in_.unused_query(); }
  uint32_t num_thread_ids() const override { return in_.num_thread_ids(); }
  uint32_t* word_b(unsigned v) override { return in_.word_b(v); }
  uint32_t* word_a(unsigned v) override { return in_.word_a(v); }
  void copy_thread_ids(uint32_t* out) const override { in_.copy_thread_ids(out); }
  std::mutex& worker_mutex() override { return in_.worker_mutex(); }

 private:
  OrmandNNEnv& in_;
  uint32_t dreb_;
  std::mutex m_;
  std::vector<std::thread> threads_;
};

class ExecTest : public ::testing::Test {
 protected:
  ExecTest();
  ~ExecTest() override;

  // A registered, prepared graph of the given lists (compiled); its matrix
  // list runs on a background worker when it has entries.
  Graph* make(Spec const& spec);
  Graph* make(std::vector<Entry> entries, std::vector<uint32_t> checkpoints = {0, 0}) {
    return make(Spec{std::move(entries), std::move(checkpoints)});
  }
  // The environment the graphs run in (the Dreb one once use_dreb was called).
  OrmandNNEnv& env() { return dreb_ ? static_cast<OrmandNNEnv&>(*dreb_) : *env_; }
  void use_dreb(uint32_t threads) { dreb_ = std::make_unique<DrebEnv>(*env_, threads); }

  // The VTCM window of a graph.
  static uint8_t* vtcm(Graph* g) { return static_cast<uint8_t*>(g->vtcm_wrapper.vtcm.vtcm_ptr); }
  // Context id of the reservation a graph uses.
  static unsigned ctx(Graph* g) { return g->vtcm_wrapper.vtcm.ctx; }

  std::unique_ptr<OrmandEnvImpl> env_;
  std::unique_ptr<DrebEnv> dreb_;
  std::vector<std::unique_ptr<TestOp>> ops;
};

// Spins until pred holds or about 10 s passed.
bool eventually(std::function<bool()> const& pred);

}  // namespace exec_test

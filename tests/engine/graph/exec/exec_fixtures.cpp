/*
 * Builds registered, compiled graphs by hand and supplies the threads that run their background
 * lists. ExecTest::make takes a Spec through creation, VTCM set-up, filling the run lists and
 * compiling; the lists then point at TestOps owned by the fixture. DrebEnv starts one thread per
 * elementwise worker and keeps it until join.
 */
#include "tests/engine/graph/exec/exec_fixtures.h"

#include <chrono>

#include "engine/graph/graph_registry.h"
#include "platform/fenro_sarn.h"
#include "platform/test_dma.h"
#include "platform/timer.h"
#include "tests/engine/graph/construct_fixtures.h"

namespace exec_test {

namespace {

void reset_platform() {
  construct_test::reset_platform();
  zp_test_dma_reset();
}

}  // namespace

bool eventually(std::function<bool()> const& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

uint32_t DrebEnv::start_dreb_workers_on(unsigned, nn_worker_fn f, void* a, int n) {
  if (n < 0) n = static_cast<int>(dreb_);
  std::lock_guard<std::mutex> l(m_);
  for (int i = 0; i < n; ++i) {
    // The worker's index goes in the high half and the count in the low half: worker 1 of 2 gets
    // 0x00010002.
    const uint32_t value = static_cast<uint32_t>(i) << 16 | static_cast<uint32_t>(n);
    threads_.emplace_back([this, f, a, value] { f(this, a, value, reinterpret_cast<void*>(f)); });
  }
  return static_cast<uint32_t>(n);
}

void DrebEnv::join() {
  std::vector<std::thread> t;
  {
    std::lock_guard<std::mutex> l(m_);
    // The threads are joined outside the lock, so a worker that starts more workers meanwhile can
    // still take the mutex. A second join finds an empty list.
    t.swap(threads_);
  }
  for (auto& th : t) th.join();
}

ExecTest::ExecTest() {
  reset_platform();
  // The stand-ins' lazily made state, made here before any worker thread
  // exists (the race checkers do not see a local static's guard order).
  fenro_utimer_read();
  zp_platform::sarn_contexts_locked();
  trisk::graph_registry_delete_all();
  env_ = std::make_unique<OrmandEnvImpl>(true, 0);
}

ExecTest::~ExecTest() {
  // The order matters: graphs point at the ops and use the environment, and dreb_ refers to env_,
  // so graphs go first, then dreb_ with its threads joined, then env_ and the ops.
  trisk::graph_registry_delete_all();
  if (dreb_) dreb_->join();
  dreb_.reset();
  env_.reset();
  ops.clear();
  reset_platform();
}

std::vector<std::unique_ptr<ListedOp>> listed_ops_for(Graph* g) {
  std::vector<std::unique_ptr<ListedOp>> own;
  for (auto& list : g->run_lists->lists)
    for (auto& e : list.ops) {
      own.push_back(std::make_unique<ListedOp>());
      e = own.back().get();
    }
  return own;
}

Graph* ExecTest::make(Spec const& s) {
  std::vector<optionpair> pairs;
  // The pairs hold pointers into the strings of s.options. Binding by reference keeps those
  // pointers valid; a copied element would die at the end of its iteration.
  for (auto const& [name, value] : s.options) pairs.push_back({name.c_str(), 0, value.c_str(), 0});
  Graph* g = trisk::graph_registry_create_graph(env(), s.id, pairs.empty() ? nullptr : pairs.data(),
                                                static_cast<unsigned>(pairs.size()));
  EXPECT_NE(g, nullptr);
  if (g == nullptr) return nullptr;
  const ormand_nn_wide_iovec_t no_backup{0, 0};
  EXPECT_TRUE(g->setup_vtcm(env(), s.vtcm, MultiVxuInfo{}, {}, no_backup, s.parent));

  g->checkpoint_table.starting_values = s.checkpoints;
  g->checkpoint_table.live.assign(s.checkpoints.size(), 0);
  GraphData::RunLists& rl = *g->run_lists;
  uint64_t id = 0x1000;
  for (Entry const& e : s.entries) {
    ops.push_back(std::make_unique<TestOp>(e.body));
    rl.lists[e.list].ops.push_back(ops.back().get());
    rl.lists[e.list].op_infos.push_back(GraphData::OpInfo{id++, e.gate, e.done, "TestOp", 0, 0});
  }
  // List 2 is the matrix list: one entry there is enough to select "bg".
  g->options.tolm_type = FixedOptionText::of(rl.lists[2].ops.empty() ? "fg" : "bg");
  EXPECT_EQ(g->compile(env(), rl), 0);
  g->state = GRAPH_STATE_PREPARED;
  return g;
}

}  // namespace exec_test

// The vector, matrix and elementwise lists on the environment's workers. The
// workers of a list share its index; they meet the main list only at
// checkpoint words. The graph counts its workers so that it can stop them (the
// background stop flag of its VXU) or wait for them before it lets go of
// anything they use.
#include <algorithm>
#include <mutex>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/os/log_fmt.h"
#include "engine/os/ormand_env.h"
#include "engine/os/sync_atomic.h"
#include "engine/os/vtcm_acquire.h"

namespace {

constexpr const char* kLogFile = "graph";

// The environment calls a worker as fn(env, graph, value, fn).
template <GraphStatus (*Worker)(OrmandNNEnv*, Graph*, trisk::OsS)>
uint8_t worker_entry(void* env, void* graph, uint32_t value, void*) {
  return static_cast<uint8_t>(Worker(static_cast<OrmandNNEnv*>(env), static_cast<Graph*>(graph), trisk::OsS(value)));
}

// A requested count: negative stands for the environment's.
uint32_t requested(int32_t option, uint32_t env_count) {
  return option < 0 ? env_count : static_cast<uint32_t>(option);
}

}  // namespace

unsigned Graph::vxu() const { return vxu_index < 0 ? 0u : static_cast<unsigned>(vxu_index); }

void Graph::init_active_thread_counts(OrmandNNEnv& env) {
  // A list counts by its exec entries: one whose ops all compiled away gets
  // no workers. Options that were never set (negative) do not limit the counts.
  const auto sarn = static_cast<uint32_t>(options.sarn_threads);
  const auto dreb = static_cast<uint32_t>(options.dreb_threads);
  thread_counts[0] = 1;
  thread_counts[1] = list_cursors[1].count == 0 ? 0 : std::min(8u - dreb, std::min(env.sarn_threads(), sarn));
  thread_counts[2] = list_cursors[2].count != 0 && is_tolm_threaded() ? env.tolm_threads() : 0;
  thread_counts[3] = list_cursors[3].count == 0 ? 0 : requested(options.dreb_threads, env.dreb_threads());
  GLOG_INFO("%lu: Counts sarn %d mtx %d dreb %d.", graph_id, static_cast<int>(thread_counts[1]),
            static_cast<int>(thread_counts[2]), static_cast<int>(thread_counts[3]));
}

void Graph::start_bkgrnd_workers(OrmandNNEnv& env) {
  std::lock_guard<std::mutex> lock(env.worker_mutex());
  sync_bkgrnd_workers(env);
  env.prepare_worker_start();
  GLOG_INFO("%lu: Starting vec workers on VXU %d.", graph_id, static_cast<int>(vxu()));
  init_active_thread_counts(env);
  const uint32_t total = 1 + thread_counts[1] + thread_counts[2] + thread_counts[3];
  exclusive_state.init(total);
  GLOG_DEBUG("initialized %d", static_cast<int>(total));

  // The counts above are what starts, not the options themselves: the vector
  // workers leave room for the elementwise ones. Elementwise workers also
  // serve the vector list when theirs is empty.
  const uint32_t want[3] = {thread_counts[1], thread_counts[2], requested(options.dreb_threads, env.dreb_threads())};
  // Counted before they start, so that the count never runs below what still runs.
  nn_sync::nn_word_add_fetch(&active_workers_, want[0] + want[1] + want[2]);
  uint32_t got[3] = {0, 0, 0};
  const unsigned v = vxu();
  if (want[0]) got[0] = env.start_sarn_workers_on(v, &worker_entry<&Graph::exec_vec_worker>, this, want[0]);
  if (want[1]) got[1] = env.start_tolm_workers_on(v, &worker_entry<&Graph::exec_mtx_worker>, this, want[1]);
  if (want[2]) got[2] = env.start_dreb_workers_on(v, &worker_entry<&Graph::exec_elt_worker>, this, want[2]);
  const uint32_t missing = want[0] - got[0] + want[1] - got[1] + want[2] - got[2];
  if (missing) nn_sync::nn_word_add_fetch(&active_workers_, 0u - missing);
  if (ZLOG_ENABLED(ZLOG_LEVEL_INFO))
    log_fmt_message(ZLOG_LEVEL_INFO, kLogFile, __LINE__,
                    "{}: Started {} vec workers, {} matrix workers, {} eltwise workers\n", graph_id, got[0], got[1],
                    got[2]);
  wait_on_pmu_sampler();
}

void Graph::sync_bkgrnd_workers(OrmandNNEnv& env) {
  uint32_t* flag = env.word_b(vxu());
  if (flag) nn_sync::nn_word_store(flag, 1);
  wait_bkgrnd_workers();
  if (ZLOG_ENABLED(ZLOG_LEVEL_INFO))
    log_fmt_message(ZLOG_LEVEL_INFO, kLogFile, __LINE__, "{}: Vec workers synced.\n", graph_id);
  if (flag) nn_sync::nn_word_store(flag, 0);
}

void Graph::wait_bkgrnd_workers() {
  while (nn_sync::nn_word_load(&active_workers_) != 0) nn_sync::pause255();
  NN_HAPPENS_AFTER(&active_workers_);
}

bool Graph::settle_bkgrnd_workers(OrmandNNEnv& env, bool stop) {
  if (stop) {
    sync_bkgrnd_workers(env);
    return false;
  }
  // A background list may wait on a checkpoint nothing counts down (a damaged
  // graph): an abort asked for while the workers finish stops them as well.
  while (nn_sync::nn_word_load(&active_workers_) != 0) {
    if ((stop_bits() & kStopAbort) != 0) {
      sync_bkgrnd_workers(env);
      return true;
    }
    nn_sync::pause255();
  }
  NN_HAPPENS_AFTER(&active_workers_);
  return false;
}

void Graph::handle_bkgrnd_error(Graph* g, GraphStatus status) {
  if (g == nullptr) return;
  // Several failing workers may store; the last one stays.
  __atomic_store_n(&g->bkgrnd_error, static_cast<uint8_t>(status), __ATOMIC_RELAXED);
  g->set_stop_bits(kStopError);
}

GraphStatus Graph::run_bkgrnd_list(trisk::ListType type, uint32_t tag, uint32_t const* flag, bool in_order) {
  const unsigned t = static_cast<unsigned>(type);
  exec_list_cursor& l = list_cursors[t];
  if (l.count == 0 || l.count <= nn_sync::nn_word_load(&l.index)) return 0;
  if (in_order) {
    uint32_t waited = 0;
    return continue_execution_fast(this, trace_pair(t), entries_of(l), l.count, &l.index, flag, &waited, tag,
                                   run_vtcm_base_);
  }
  return continue_execution_bkgrnd_thread(this, trace_pair(t), entries_of(l), l.count, &l.index, flag, tag,
                                          run_vtcm_base_);
}

static void log_kernel_start(unsigned i, uint32_t tag, char const* kind) {
  if (ZLOG_ENABLED(ZLOG_LEVEL_INFO))
    log_fmt_message(ZLOG_LEVEL_INFO, kLogFile, __LINE__,
                    "Thread[{}]: {:x}:  Starting single-graph {} kernel (high priority)\n", i, tag, kind);
}

GraphStatus Graph::exec_bkgrnd_worker(OrmandNNEnv* env, Graph* g, trisk::ListType type, trisk::OsS os) {
  NN_HAPPENS_AFTER(&g->active_workers_);
  const unsigned i = os.word >> 16;
  const uint32_t ctx = g->run_vtcm ? g->run_vtcm->vtcm->ctx : 0;
  uint32_t const* flag = env->word_b(g->vxu());
  GraphStatus status = 0;
  uint32_t tag = 0;
  switch (type) {
    case trisk::ListType::main:
      status = 21;
      break;
    case trisk::ListType::vector:
      tag = 0x200 + i;
      os_vector_acquire();
      log_kernel_start(i, tag, "vector");
      status = g->run_bkgrnd_list(trisk::ListType::vector, tag, flag);
      os_vector_release();
      break;
    case trisk::ListType::elementwise:
      tag = 0x400 + i;
      os_vector_acquire();
      if (g->list_cursors[3].count == 0) {
        GLOG_INFO("g%d: Starting vector list exec on eltwise threads.", static_cast<int>(g->graph_id));
        status = g->run_bkgrnd_list(trisk::ListType::vector, tag, flag);
      } else if (os_eltwise_acquire() != 0) {
        status = 255;
      } else {
        GLOG_INFO("g%d: Starting eltwise list exec.", static_cast<int>(g->graph_id));
        log_kernel_start(i, tag, "eltwise");
        status = g->run_bkgrnd_list(trisk::ListType::elementwise, tag, flag);
        if (os_eltwise_release() != 0) status = 255;
      }
      os_vector_release();
      break;
    case trisk::ListType::matrix: {
      tag = 0x300 + i;
      status = g->do_tolm_lock(ctx, g->tolm_lock_word_, g->tolm_holder_);
      if (status != 0) break;
      GLOG_INFO("g%d: Starting matrix list exec.", static_cast<int>(g->graph_id));
      log_kernel_start(i, tag, "matrix");
      // One worker runs the list in strict order.
      const int r = g->run_bkgrnd_list(trisk::ListType::matrix, tag, flag, env->tolm_threads() == 1);
      GLOG_INFO("g%d: Matrix list err: %d", static_cast<int>(g->graph_id), r);
      const GraphStatus u = g->do_tolm_unlock(ctx, g->tolm_lock_word_, g->tolm_holder_);
      status = r != 0 ? r : u;
      break;
    }
  }
  if (status != 0) {
    GLOG_ERROR("Thread: %x:  Got error %d", tag, status);
    handle_bkgrnd_error(g, status);
  }
  GLOG_INFO("Thread[%d]: %x:  Done", static_cast<int>(i), tag);
  // The last touch of the graph: the run may end as soon as the count is 0.
  NN_HAPPENS_BEFORE(&g->active_workers_);
  nn_sync::nn_word_add_fetch(&g->active_workers_, 0xFFFFFFFFu);
  return status;
}

GraphStatus Graph::exec_vec_worker(OrmandNNEnv* env, Graph* g, trisk::OsS os) {
  return exec_bkgrnd_worker(env, g, trisk::ListType::vector, os);
}
GraphStatus Graph::exec_mtx_worker(OrmandNNEnv* env, Graph* g, trisk::OsS os) {
  return exec_bkgrnd_worker(env, g, trisk::ListType::matrix, os);
}
GraphStatus Graph::exec_elt_worker(OrmandNNEnv* env, Graph* g, trisk::OsS os) {
  return exec_bkgrnd_worker(env, g, trisk::ListType::elementwise, os);
}

// One inference: acquire VTCM and the Tolm unit, restore the checkpoints, start
// the background workers, walk the main exec list on the calling thread (with
// yields between passes), run the subgraphs ops pushed, and give everything
// back.
//
// Nothing this run holds is given back while one of its background workers
// may still run: a failed or aborted run stops its workers, a good one waits
// for them, before the Tolm lock and VTCM go.
#include <exception>
#include <mutex>
#include <new>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/graph/graph_registry.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/os/ormand_env.h"
#include "engine/os/sync_atomic.h"
#include "os_api.h"
#include "utimer_us.h"
#include "platform/timer.h"
#include "platform/timer_inline.h"

namespace {

constexpr const char* kLogFile = "graph";

// The VTCM request time-out of a run: the option when it holds, else 10 s.
uint32_t run_timeout_us(int32_t option) {
  const auto v = static_cast<uint32_t>(option);
  return Graph::vtcm_timeout_valid(v) ? v : Graph::kDefaultVtcmTimeoutUs;
}

// The guard word written at the start of VTCM after a good run, when the
// graph keeps cached weights there.
uint64_t cached_weights_word(Graph const& g) {
  return uint64_t{g.cached_weights.graph_id} << 32 | cached_weights_guard(g);
}

// The time-check record (as record_time_check fills it) of a wall-clock (us)
// and cycle reading already taken.
trisk::Event time_check_event(uint64_t usecs, uint64_t cycles) {
  return trisk::Event{static_cast<uint32_t>(cycles >> 32), static_cast<uint32_t>(usecs), static_cast<uint32_t>(cycles),
                      nullptr, 0, 0};
}

// The readings a run takes itself (its stamps, setup and end times, pass
// times), expanded where they are taken: a dozen calls a run otherwise.
[[gnu::always_inline]] inline uint64_t run_usecs() { return nn_utimer_ticks_to_us(zp_platform::utimer_read_inline()); }
[[gnu::always_inline]] inline uint64_t run_usecs_and_cycles(uint64_t& cycles) {
  return nn_utimer_ticks_to_us(zp_platform::utimer_read_with_pcycles_inline(&cycles));
}

static_assert(offsetof(Graph::trace_buffer, cursor) == offsetof(ExecTracePair, first) &&
              offsetof(Graph::trace_buffer, end) == offsetof(ExecTracePair, end));

}  // namespace

namespace trisk {

// Inline: a run takes a dozen of these readings.
uint64_t wall_usecs() { return run_usecs(); }
uint64_t cycles_now() { return zp_platform::pcycles_read_inline(); }
uint64_t wall_usecs_and_cycles(uint64_t& cycles) { return run_usecs_and_cycles(cycles); }

void ExclusiveState::init(uint32_t threads) {
  total = threads;
  barrier.own = nn_barrier_state{threads, static_cast<uint16_t>(threads), 0};
  barrier.state = &barrier.own;
}

}  // namespace trisk

// ---- the stop word ----

uint32_t Graph::stop_bits() const {
  return nn_sync::nn_word_load(vtcm_wrapper.req ? &vtcm_wrapper.req->stop_word : &own_stop_word);
}

void Graph::set_stop_bits(uint32_t bits) { nn_sync::nn_word_fetch_or(stop_word_address(), bits); }

void Graph::clear_stop_bits(uint32_t bits) { nn_sync::nn_word_fetch_and(stop_word_address(), ~bits); }

// ---- run records ----

void Graph::begin_run_record() {
  auto* rec = run_trace.advance();
  if (rec == nullptr) return;
  // The record's last three words start at zero; the stamps are overwritten.
  std::memset(rec->data() + offsetof(trisk::RunRecord, yields), 0,
              sizeof(trisk::RunRecord) - offsetof(trisk::RunRecord, yields));
  stamp(trisk::RunRecord::kRunStart);
}

void Graph::stamp(unsigned event) {
  auto& ring = run_trace;
  if (ring.last < 0 || ring.records.empty()) return;
  // The stamp's time and cycles are one reading (the wall clock first).
  uint64_t cycles;
  const uint64_t usecs = run_usecs_and_cycles(cycles);
  stamp(event, usecs, cycles);
}

void Graph::stamp(unsigned event, uint64_t usecs, uint64_t cycles) {
  auto& ring = run_trace;
  if (ring.last < 0 || ring.records.empty()) return;
  uint8_t* rec = ring.records[ring.last].data();
  const u64_a8 us = usecs, cy = cycles;
  std::memcpy(rec + offsetof(trisk::RunRecord, usecs) + 8 * event, &us, 8);
  std::memcpy(rec + offsetof(trisk::RunRecord, cycles) + 8 * event, &cy, 8);
}

void Graph::count_run_yield() {
  auto& ring = run_trace;
  if (ring.last < 0 || ring.records.empty()) return;
  uint8_t* rec = ring.records[ring.last].data() + offsetof(trisk::RunRecord, yields);
  uint32_t n;
  std::memcpy(&n, rec, 4);
  ++n;
  std::memcpy(rec, &n, 4);
}

void Graph::update_sched_info(unsigned a, unsigned b) {
  auto& ring = run_trace;
  if (ring.last < 0 || ring.records.empty()) return;
  uint8_t* rec = ring.records[ring.last].data() + offsetof(trisk::RunRecord, sched);
  const uint32_t words[2] = {b, a};
  std::memcpy(rec, words, sizeof words);
}

// ---- execute ----

GraphStatus Graph::execute(OrmandNNEnv& env) {
  // The whole run, its record and stop bits included, is one run's alone;
  // callers that bind buffers first hold the same lock across both.
  std::lock_guard<std::recursive_mutex> one_run(exec_mutex_);
  start_pmu_sampler();
  exec_tid_ = 0x100;
  subgraph_trace = false;
  begin_run_record();
  // End of run and error stop belong to the previous run; a yield or abort
  // asked for just before this one is kept for it.
  clear_stop_bits(kStopEndOfRun | kStopError);
  GraphStatus result;
  try {
    result = do_execute(env);
  } catch (std::exception const& e) {
    GLOG_ERROR("Exception during execution with %s", e.what());
    state = GRAPH_STATE_EXCEPTION;
    result = trisk::graph_status::escaped_exception;
  } catch (...) {
    stop_pmu_sampler();
    throw;
  }
  stop_pmu_sampler();
  // An exception an op wrapper caught leaves the graph as one caught here.
  if (result == trisk::graph_status::escaped_exception) state = GRAPH_STATE_EXCEPTION;
  // An abort this run saw is answered by it, however it ended.
  clear_stop_bits(kStopAbort);
  // This request's I/O ranges no longer hold their slots.
  far_address_table.begin_io_request();
  return result;
}

// What a run holds besides its VTCM guard, given back on every way out of
// do_execute (exceptions included), before the guard releases VTCM.
struct Graph::RunHold {
  Graph& g;
  OrmandNNEnv& env;
  bool workers_settled = false;

  RunHold(Graph& graph, OrmandNNEnv& e) : g(graph), env(e) {}
  ~RunHold() {
    if (!workers_settled) g.settle_bkgrnd_workers(env, true);
    if (g.tolm_holder_.held) g.do_tolm_unlock(g.tolm_holder_.ctx, g.tolm_holder_.word, g.tolm_holder_);
    if (g.tolm_power_voted_) g.toggle_tolm_power(false);
    g.clear_run_pointers();
  }
};

void Graph::clear_run_pointers() {
  run_vtcm = nullptr;
  run_tolm_holder = nullptr;
}

GraphStatus Graph::do_execute(OrmandNNEnv& env) {
  {
    std::lock_guard<std::mutex> l(retention_mutex_);
    running_ = true;
  }
  GraphStatus status;
  try {
    status = run_once(env);
  } catch (...) {
    end_retained_run(env);
    throw;
  }
  end_retained_run(env);
  return status;
}

// A release of the retained reservation asked for during the run happens now.
void Graph::end_retained_run(OrmandNNEnv& env) {
  std::lock_guard<std::mutex> l(retention_mutex_);
  running_ = false;
  if (!release_after_run_) return;
  release_after_run_ = false;
  VtcmCacheGuard g(vtcm_wrapper, env, this);
  g.release_locked(true);
}

GraphStatus Graph::run_once(OrmandNNEnv& env) {
  // Multi-core graphs meet their peers first.
  if (env.num_cores() > 1 && vtcm_wrapper.mc.num_cores > 1) {
    GLOG_DEBUG("core%u: entering barrier", env.core_id());
    nn_barrier_wait(&doorbell_barrier);
    GLOG_DEBUG("core%u: exiting barrier", env.core_id());
  }
  if (options.init_cache_clean != 0) os_cleang();
  vtcm_wrapper.vtcm.timeout_us = run_timeout_us(options.vtcm_request_timeout);

  if (!update_thread_priority()) {
    GLOG_ERROR("Failed to set execution thread priority, aborting execute");
    return 22;
  }
  stamp(trisk::RunRecord::kPrioritySet);

  VtcmCacheGuard guard(vtcm_wrapper, env, this);
  if (guard.result != 0) {
    GLOG_ERROR("failed to vtcm acquire, cannot execute: %d", guard.result);
    return 24;
  }
  run_vtcm = &guard;
  stamp(trisk::RunRecord::kVtcmAcquired);
  if (!is_tolm_threaded()) run_tolm_holder = &tolm_holder_;
  RunHold hold(*this, env);

  GraphStatus status = do_graph_env_setup(env, nullptr);
  if (status != 0) {
    GLOG_ERROR("Failed to setup graph execution environment!");
    return status;  // the hold gives back the Tolm lock and vote, the guard VTCM
  }

  // Weights cached in VTCM survive while its first word still carries this
  // graph's guard.
  uint8_t* const vtcm_base = static_cast<uint8_t*>(guard.vtcm->vtcm_ptr);
  cached_weights_end_ = nullptr;
  if (cached_weights.size != 0 && vtcm_base != nullptr && guard.vtcm->size >= 8) {
    uint64_t w;
    std::memcpy(&w, vtcm_base, 8);
    if (w == cached_weights_word(*this)) {
      std::memcpy(vtcm_base, &cached_weights_saved_, 8);
      cached_weights_end_ = vtcm_base + cached_weights.size;
    }
  }

  GLOG_INFO("c%d:%d g%lu: Start execution", static_cast<int>(env.core_id()), static_cast<int>(guard.vtcm->ctx),
            graph_id);
  status = do_execute_outer(env);
  GLOG_INFO("c%d:%d g%lu: Finish execution", static_cast<int>(env.core_id()), static_cast<int>(guard.vtcm->ctx),
            graph_id);
  // Workers an abort stopped left their lists unfinished: not a good run.
  if (settle_bkgrnd_workers(env, status != 0 || (stop_bits() & kStopError) != 0) && status == 0)
    status = trisk::graph_status::aborted;
  hold.workers_settled = true;

  clear_stop_bits(kStopAbort);

  if (status != 35 && vtcm_base != nullptr && guard.vtcm->size >= 8) {
    if (cached_weights.size != 0 && status == 0) {
      std::memcpy(&cached_weights_saved_, vtcm_base, 8);
      const uint64_t w = cached_weights_word(*this);
      std::memcpy(vtcm_base, &w, 8);
    } else {
      std::memset(vtcm_base, 0, 8);
    }
  }

  // The end time, in the graph and in its time-check record, is one reading.
  uint64_t end_cycles;
  end_usecs_ = run_usecs_and_cycles(end_cycles);
  run_end_check = time_check_event(end_usecs_, end_cycles);
  if (tolm_holder_.held) {
    const GraphStatus u = do_tolm_unlock(tolm_holder_.ctx, tolm_holder_.word, tolm_holder_);
    if (status == 0) status = u;
  }
  stamp(trisk::RunRecord::kRunEnd);
  ++run_count_;

  if (options.chkpt_check && !checkpoint_table.check_zero()) {
    GLOG_ERROR("There is a non-zero checkpoint. This may indicate a race condition in the graph.");
    return 255;  // the hold votes Tolm power off, the guard releases VTCM
  }

  if (status == 0) status = guard.release_locked(false);
  clear_run_pointers();
  const bool powered_off = toggle_tolm_power(false);
  if (bkgrnd_error != 0) return bkgrnd_error;
  if (status == 0 && !powered_off) return 26;
  return status;
}

GraphStatus Graph::do_graph_env_setup(OrmandNNEnv& env, Graph const* parent) {
  dma_manager.reset();
  if (state != GRAPH_STATE_PREPARED) {
    GLOG_ERROR("execute() when not in PREPARED state. state = %d", static_cast<int>(state));
    return 8;
  }
  checkpoint_table.restore_for_run(*this);
  for (auto& l : list_cursors) l.index = 0;
  bkgrnd_error = 0;
  // Failures from here on wait for the restore, which writes the counters.
  auto fail = [&](GraphStatus s) {
    checkpoint_table.wait_restored(*this);
    return s;
  };

  if (run_lists->lists[0].ops.empty() && run_lists->lists[1].ops.empty() && !env.mc_enabled()) {
    GLOG_WARN("No ops to execute?");
    return fail(21);
  }
  // The setup time, in the graph and in its time-check record, is one reading;
  // so is the Tolm-power-requested stamp that directly follows it.
  setup_usecs_ = run_usecs_and_cycles(setup_cycles_);
  run_start_check = time_check_event(setup_usecs_, setup_cycles_);

  if (parent != nullptr) {
    tolm_lock_word_ = parent->tolm_lock_word_;
  } else {
    stamp(trisk::RunRecord::kTolmPowerRequested, setup_usecs_, setup_cycles_);
    if (!toggle_tolm_power(true)) return fail(26);
    tolm_lock_word_ = run_vtcm ? run_vtcm->vtcm->ctx : 0;
    if (!is_tolm_threaded()) {
      const GraphStatus s = do_tolm_lock(tolm_lock_word_, tolm_lock_word_, tolm_holder_);
      if (s != 0) {
        toggle_tolm_power(false);
        return fail(s);
      }
    }
    stamp(trisk::RunRecord::kTolmLocked);
  }

  run_vtcm_base_ = run_vtcm ? run_vtcm->vtcm->vtcm_ptr : nullptr;
  if (fa::RuntimeAllocator* a = runtime_allocator()) {
    spill_pools = a->mempools().data();
    spill_pool_count = static_cast<uint32_t>(a->mempools().size());
    // A shared or multi-core spill/fill pool whose buffer never came.
    if (a->pool_awaiting_buffer() != 0 || a->shared_spillfill_address() == 1) {
      GLOG_ERROR("spill/fill mem-pool is not initialized!");
      return fail(255);
    }
  }
  if (const int t = trevo_setup(); t != 0) return fail(t);

  if (checkpoint_table.wait_restored(*this) != 0) {
    GLOG_ERROR("checkpoint restore failed: the DMA engine did not complete it");
    return 255;
  }
  if (initial_preload.lines != 0) {
    // What a chunk preload op of the first chunk would do.
    trisk::ChunkPreloadOp preload;
    preload.range = initial_preload;
    preload.execute(this, trisk::OsS(1));
  }
  if (options.op_delay_seed != 0) reseed_op_delay();
  return 0;
}

GraphStatus Graph::do_execute_outer(OrmandNNEnv& env) {
  perf.start();
  start_bkgrnd_workers(env);
  stamp(trisk::RunRecord::kListStart);
  const GraphStatus s = do_execute_graph_stack(env, *this);
  stamp(trisk::RunRecord::kListEnd);
  perf.stop();
  return s;
}

GraphStatus Graph::do_execute_graph_stack(OrmandNNEnv& env, Graph& root) {
  const uint64_t time_before = trisk::perf_read_elapsed(perf_record, perf_record.last);
  perf_record.last = time_before;
  // A failed drain leaves nothing for the next run to find.
  struct ClearOnFailure {
    std::deque<SubGraphInfo>& stack;
    bool ok = false;
    ~ClearOnFailure() {
      if (!ok) stack.clear();
    }
  } clear_on_failure{subgraph_stack};
  GraphStatus status = do_execute_inner(env, root);
  if (status != 0) {
    GLOG_ERROR("do_execute_inner() failed: %u", static_cast<unsigned>(status));
    return status;
  }
  // A subgraph runs on the same worker threads: this graph's lists end first.
  if (this == &root) {
    GLOG_VERBOSE("executing graph %lu with %zu subgraph(s)", graph_id, subgraph_stack.size());
    if (!subgraph_stack.empty()) settle_bkgrnd_workers(env, false);
  } else {
    GLOG_VERBOSE("executing subgraph %lu with root graph %lu", graph_id, root.graph_id);
    settle_bkgrnd_workers(env, false);
  }

  unsigned traced = 0;
  while (!subgraph_stack.empty()) {
    const SubGraphInfo info = subgraph_stack.back();
    const unsigned long sub_id = graph_id + info.id_offset;
    if (info.kind == 1) {
      std::string v;
      if (get_option_item("enable_pexilcore_optrace", v) != 0) {
        GLOG_ERROR("get_option_item 'enable_pexilcore_optrace' failed");
        return 255;
      }
      if (v == "1") write_subgraph_trace(list_cursors[0].count + traced++, sub_id);
    }
    // Held for the run: deleting it meanwhile does not free it under us.
    const trisk::GraphRef held = trisk::graph_registry_hold_graph(static_cast<unsigned>(sub_id));
    Graph* sub = held.get();
    // A graph that already runs in this drain (this one included) would run
    // inside itself without end; a graph of another environment is not this
    // run's to start.
    bool running = false;
    for (Graph const* g = this; g != nullptr && !running; g = g->drain_caller) running = g == sub;
    if (sub == nullptr || running || sub->owner_env != owner_env) {
      GLOG_ERROR("Invalid subgraph pointer in execution stack. Aborting");
      return 255;
    }
    sub->run_vtcm = run_vtcm;
    if (!is_tolm_threaded()) {
      if (sub->run_tolm_holder != nullptr) {
        GLOG_ERROR("Subgraph id=%lu 's tolm lock should not have been set!", sub_id);
        return 255;
      }
      sub->run_tolm_holder = root.run_tolm_holder;
    }
    const GraphStatus setup = sub->do_graph_env_setup(env, this);
    subgraph_stack.pop_back();
    // An empty subgraph (21) runs and does nothing; one that could not be set
    // up does not run.
    if (setup != 0 && setup != 21) {
      status = setup;
    } else {
      sub->start_bkgrnd_workers(env);
      sub->drain_caller = this;
      status = sub->do_execute_graph_stack(env, root);
      sub->drain_caller = nullptr;
      if (sub->settle_bkgrnd_workers(env, status != 0 || (sub->stop_bits() & kStopError) != 0) && status == 0)
        status = trisk::graph_status::aborted;
      if (status == 0) status = sub->bkgrnd_error;
    }
    sub->clear_run_pointers();
    if (status != 0) {
      GLOG_ERROR("Failure executing conditional subgraph %lu. Aborting", sub_id);
      return status;
    }
  }
  clear_on_failure.ok = true;
  perf_record.last = trisk::perf_read_elapsed(perf_record, perf_record.last);
  perf.elapsed = perf_record.last - time_before;
  return 0;
}

void Graph::write_subgraph_trace(unsigned long slot, unsigned long sub_id) {
  // Slots past the main list's own records; none beyond the buffer.
  trace_buffer& t = trace_buffers[0];
  if (t.cursor == nullptr || slot >= static_cast<unsigned long>(t.end - t.cursor)) return;
  const uint32_t c = static_cast<uint32_t>(trisk::cycles_now());
  // Tag 0 marks a subgraph start; its id stands where the entry would.
  t.cursor[slot] =
      trisk::Event{c, 0, c + 1, reinterpret_cast<ExecListEntry const*>(static_cast<uintptr_t>(sub_id)), 0, 0};
  subgraph_trace = true;
}

ExecTracePair const* Graph::trace_pair(unsigned list) const {
  // The loops read {first, end}: the buffer's first two words.
  trace_buffer const& t = trace_buffers[list];
  return t.cursor ? reinterpret_cast<ExecTracePair const*>(&t) : nullptr;
}

ExecListEntry const* Graph::entries_of(exec_list_cursor const& c) {
  return reinterpret_cast<ExecListEntry const*>(c.base);
}

GraphStatus Graph::do_execute_inner(OrmandNNEnv& env, Graph& root) {
  GLOG_INFO("%lu: Starting do_execute_inner", graph_id);
  exec_accumulators[0] = 0;
  GraphStatus status = do_continue();
  while (status == trisk::graph_status::yield_requested) {
    GLOG_INFO("%lu: Yielding!", graph_id);
    const uint64_t t0 = run_usecs();
    const GraphStatus y = do_yield(env, root);
    exec_accumulators[0] += run_usecs() - t0;
    if (y != 0) {
      GLOG_ERROR("Graph did not yield and re-aquire resource successfully. Graph execution failure.");
      set_stop_bits(kStopError);
      return y;
    }
    status = do_continue();
  }
  if (status != 0) set_stop_bits(kStopError);
  // Every copy of the run must have landed; a copy the engine failed fails the run.
  if (dma_manager.wait_all() != 0 && status == 0) {
    GLOG_ERROR("%lu: DMA failed during execution", graph_id);
    set_stop_bits(kStopError);
    status = 255;
  }
  GLOG_INFO("%lu: Exiting do_execute_inner: %d", graph_id, status);
  return status;
}

GraphStatus Graph::do_continue() {
  uint32_t* sw = stop_word_address();
  GLOG_INFO("Thread[%d]: %x:  Starting %s kernel (stop: %p)", 0, 0x100u, "main", static_cast<void*>(sw));
  const uint64_t t0 = run_usecs();
  int r = 0;
  exec_list_cursor& main = list_cursors[0];
  const bool list_ended = main.index >= main.count;
  // An abort or error stop made before this pass runs no entry. A yield request
  // does not stop it: the loop reads the stop word after each entry (and while
  // it waits at a gate), so a pass after a yield makes progress.
  if ((nn_sync::nn_word_load(sw) & (kStopAbort | kStopError)) == 0) {
    r = continue_execution_fast(this, trace_pair(0), entries_of(main), static_cast<uint32_t>(main.count), &main.index,
                                sw, &wait_cycles_, 0x100, run_vtcm_base_);
  }
  const uint32_t s = nn_sync::nn_word_load(sw);
  // A pass that found the list already ended (it yielded after its last entry)
  // does not yield again: the run's end gives the VTCM up. Yielding on would hand
  // it over with nothing run, and two finished graphs could do so for ever.
  if ((s & kStopYieldRequested) && !list_ended) return trisk::graph_status::yield_requested;
  if (s & kStopAbort) return trisk::graph_status::aborted;
  if (r != 0) return r;
  pass_usecs_ = run_usecs() - t0;
  return 0;
}

bool Graph::enqueue_subgraph(SubGraphInfo info) const {
  try {
    subgraph_stack.push_back(info);  // a failed push leaves the deque as it was
  } catch (std::bad_alloc const&) {
    return false;
  }
  return true;
}

void Graph::drop_subgraphs_above(size_t depth) const {
  if (subgraph_stack.size() > depth) subgraph_stack.resize(depth);
}

bool Graph::update_thread_priority() {
  const auto prio = static_cast<unsigned>(options.execution_priority);
  GLOG_INFO("%d: Setting execution priority %d", static_cast<int>(graph_id), static_cast<int>(prio));
  return nn_os_set_current_thread_priority(prio) == 0;
}

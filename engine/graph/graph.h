#pragma once
// A loaded graph: the ops and tensors read from a serialized graph, the memory
// plan that places them (the runtime allocator), the run lists and the exec
// lists compiled from them, and the resources running it needs (VTCM, the DMA
// ring, worker counts, multi-VXU links, Trevo). The graph registry owns
// graphs; ops reach their graph through the kernel-facing interface.
//
// A graph is built in one call of its deserializing constructor, which never
// throws for a bad serialized graph: how loading ended is its state word.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/graph/memory/allocator.h"
#include "engine/graph/runlists/checkpoints.h"
#include "engine/graph/runlists/chunk_preload.h"
#include "engine/graph/ops/executable.h"
#include "engine/graph/memory/far_tokens.h"
#include "engine/graph/exec/graph_exec.h"
#include "engine/graph/exec/perf_manager.h"
#include "engine/graph/graph_maps.h"
#include "engine/graph/host_records.h"
#include "engine/graph/komprad.h"
#include "engine/graph/memory/moe_va_table.h"
#include "engine/graph/runlists/run_lists.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/graph/memory/switchable_tensors.h"
#include "engine/graph/trevo_context.h"
#include "engine/os/dma_manager.h"
#include "engine/os/graph_options.h"
#include "engine/os/mc_child_graph.h"
#include "engine/os/mc_data.h"
#include "engine/os/pmu_sampler.h"
#include "engine/os/vtcm_wrapper.h"
#include "engine/serial/crate.h"
#include "engine/serial/uptr_dwd.h"
#include "engine/serial/wide_iovec.h"
#include "engine/tensor/tensor_defs.h"
#include "exec_continuation.h"
#include "nn_futex.h"

class Op;
class OrmandNNEnv;
class Tensor;

namespace fa {
class RuntimeAllocator;
}

namespace trisk {
class Deserializer;
class Deserz;
}  // namespace trisk

namespace trisk {
// A trace record of the continuation loops; also a time check {cycle count
// high word, microseconds, cycle count low word, 0, 0, 0}.
using Event = ExecTraceRecord;
}  // namespace trisk


// The creation options (optionpair) are records of the exported interface
// (ormand_nn_types.h); the graph reads their name and value as NUL-terminated
// texts.

class Graph;

// A graph's place in a group of VXUs that run one model.
struct MultiVxuInfo {
  int32_t vxu_index = -1;  // negative: keep the graph's own
  uint32_t vxu_count = 0;
  Graph* parent = nullptr;  // null for a parent or single graph
};


// The output of a node that feeds an input (graph building).
struct InputDef {
  uint32_t node_id;
  uint32_t output_index;
};

// Kinds of files of the preparer's file interface.
enum OrmandNNFileType : int { ORMAND_NN_FILE_ORMTIMATE = 0 };

// A ring of profiling records, made with 128 zeroed records.
template <size_t N>
struct RecordRing {
  static constexpr size_t kRecordBytes = N;
  static constexpr size_t kInitialRecords = 128;
  typedef std::array<uint8_t, N> record;

  std::vector<record> records = std::vector<record>(kInitialRecords);
  int32_t last = -1;  // the record written last; -1 when none
  int32_t second = -1;
  uint8_t wrapped = 0;

  // Forgets every record (their storage stays).
  void reset() {
    last = -1;
    second = -1;
    wrapped = 0;
  }
  // Records written and not overwritten.
  size_t in_use() const { return wrapped ? records.size() : static_cast<size_t>(last + 1); }
  // The next record becomes the last written (wrapping to the first, which
  // marks the ring full); null for a ring without records.
  record* advance() {
    if (records.empty()) return nullptr;
    int32_t next = last + 1;
    if (next >= static_cast<int32_t>(records.size())) {
      next = 0;
      wrapped = 1;
    }
    last = next;
    return &records[static_cast<size_t>(next)];
  }
};

// The state word.
enum GraphState : uint32_t {
  GRAPH_STATE_CONSTRUCTED = 1,
  GRAPH_STATE_PREPARED = 3,
  GRAPH_STATE_EXCEPTION = 5,  // also: VTCM set-up failed, a worker count was refused
  GRAPH_STATE_VTCM_TOO_SMALL = 6,
  GRAPH_STATE_NO_MEMORY = 9,
  GRAPH_STATE_BAD_PICKLE = 10,
  GRAPH_STATE_NO_KOMPRAD = 11,
  GRAPH_STATE_INIT_ABORTED = 12,
  GRAPH_STATE_COMPILE_DEFERRED = 14,
};

// The graph interface of the core graph API.
class OrmandNNGraph {
 public:
  virtual ~OrmandNNGraph();
  virtual unsigned long get_id() const = 0;
  virtual int append_node(char const* op_name, uint64_t node_id, InputDef const* inputs, unsigned n_inputs,
                          OutputDef const* outputs, unsigned n_outputs, void* extra) = 0;
  virtual int append_const_node(uint64_t node_id, OutputDef const& output, void const* data, unsigned length) = 0;
  virtual int set_node_ids(uint64_t a, uint64_t b, uint64_t c) = 0;
  virtual int prepare(OrmandNNEnv& env) = 0;
  virtual GraphStatus execute(OrmandNNEnv& env) = 0;
  virtual int get_ormtimate_output() = 0;
  virtual int set_file_io(void* stream, int file_type) = 0;
  virtual void trigger_abort() = 0;
  virtual int trigger_cached_acquire_cancel() = 0;
  virtual GraphStatus get_status() const = 0;
  virtual unsigned num_inputs() const = 0;
  virtual unsigned num_outputs() const = 0;
  virtual int fixup_axis_const_node(uint64_t old_id, uint64_t new_id, uint64_t backfill) = 0;
  // Left in the interface for old callers: "method removed", 7.
  virtual int removed_method();
  virtual int fixup_node_shape(InputDef node_output, uint32_t const* shape, unsigned rank) = 0;
  virtual uint64_t exec_accumulator_0() const = 0;
  virtual uint64_t exec_accumulator_1() const = 0;
  virtual int set_option_item(OrmandNNEnv& env, char const* name, std::string const& value) = 0;
  virtual int get_option_item(char const* name, std::string& value) const = 0;
  virtual int set_shared_spillfill(trisk::far_vm_ptr_tmpl_t address, unsigned length) = 0;
  virtual int set_mc_shared_buffer(trisk::far_vm_ptr_tmpl_t const& address, unsigned length) = 0;
  virtual int set_shared_doorbells(trisk::far_vm_ptr_tmpl_t const& address, unsigned long length) = 0;
  virtual int set_shared_tensors(trisk::far_vm_ptr_tmpl_t const& address, unsigned long length) = 0;
  virtual void set_graph_name(std::string const& name) = 0;
  virtual std::string& get_graph_name() = 0;
  virtual bool set_tolm_implicit_pwr_ctrl(bool on) = 0;
  virtual GraphStatus explicit_cached_release(OrmandNNEnv& env) = 0;
  virtual GraphStatus check_yield_cached_release(OrmandNNEnv& env) = 0;
  virtual unsigned get_exec_tid() const = 0;
  virtual Tensor* get_input_output_tensor(int k, bool input) const = 0;
};

class alignas(128) Graph : public OrmandNNGraph {
 public:
  // The base constructor's allocator: 1 for a graph read from a serialized
  // graph, 2 for a graph made empty; other values make none.
  enum alloc_sel : int { kNoAllocator = 0, kDeserializing = 1, kEmpty = 2 };

  static constexpr size_t kRunTraceRecordBytes = 144;
  static constexpr size_t kYieldStatsRecordBytes = 104;
  static constexpr size_t kThirdRecordBytes = 528;
  static constexpr uint32_t kDefaultVtcmTimeoutUs = 10000000;
  // A VTCM request time-out option that holds: 1 to 9,999,999 us, or all ones.
  static constexpr bool vtcm_timeout_valid(uint32_t us) { return us == 0xFFFFFFFFu || (us >= 1 && us <= 9999999); }
  static constexpr char const* kSoftwareVersion = "v2.51.0.260929181845.";
  static constexpr unsigned kRecompileLists = 6;

  // Once per process, unless skip: records the built-in package name "q".
  static void init_once(bool skip);

  Graph(OrmandNNEnv& env, unsigned long graph_id, alloc_sel sel, optionpair const* options, unsigned n_options);
  // An empty graph (allocator of an empty graph).
  Graph(OrmandNNEnv& env, unsigned long graph_id, optionpair const* options, unsigned n_options);
  // Builds and loads a graph from the reader's serialized graph (the reader
  // is made over it without a graph). `named_weight_buffers` may be null;
  // `parent` is the root graph whose VTCM this one inherits, or null.
  Graph(OrmandNNEnv& env, unsigned long graph_id, MultiVxuInfo const& mvi, trisk::Deserializer& reader,
        trisk::McEntryList const& entries, optionpair const* options, unsigned n_options,
        trisk::far_vm_ptr_tmpl_t const& weights, unsigned weights_len, ormand_nn_wide_iovec_t const& weights_buffer,
        bool weights_in_blob, ormand_nn_wide_iovec_t const& vtcm_backup,
        std::vector<ormand_nn_wide_iovec_t const*>* named_weight_buffers,
        ormand_nn_wide_iovec_t const& placeholder_buffer, ormand_nn_wide_iovec_t const& mc_tensor_buffer,
        ormand_nn_placeholder_init_entry_t const* placeholders, unsigned n_placeholders, Graph* parent);
  // A graph with its default options and an empty runtime allocator, without
  // an environment or a driver client (memory-plan and run-list tests).
  explicit Graph(unsigned long graph_id);
  ~Graph() override;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // The runtime allocator; null when the graph was made without one.
  fa::RuntimeAllocator* runtime_allocator() const;
  // The crate deserialized objects go to: the graph crate while the crate flag
  // is set (the I/O tensor records), else the run-list store's.
  trisk::Crate& current_crate() { return crate_flag != 0 ? graph_crate : run_lists->crate; }

  // ---- construction (graph.cpp, graph_construct.cpp) ----

  // Reads the serialized graph; the caller uses only the state it leaves.
  void create_optimized_graph(OrmandNNEnv& env, trisk::Deserializer& reader, MultiVxuInfo const& mvi,
                              trisk::McEntryList const& entries, trisk::far_vm_ptr_tmpl_t weights,
                              unsigned weights_len, ormand_nn_wide_iovec_t const& weights_buffer, bool weights_in_blob,
                              ormand_nn_wide_iovec_t const& vtcm_backup,
                              ormand_nn_wide_iovec_t const& placeholder_buffer,
                              ormand_nn_wide_iovec_t const& mc_tensor_buffer, Graph* parent);
  // Applies the pairs by name, in order, then finalizes: 0 or -1.
  int set_init_options(OrmandNNEnv& env, optionpair const* options, unsigned n);

  // ---- the graph interface (graph.cpp) ----

  unsigned long get_id() const override { return graph_id; }
  int append_node(char const*, uint64_t, InputDef const*, unsigned, OutputDef const*, unsigned, void*) override;
  int append_const_node(uint64_t, OutputDef const&, void const*, unsigned) override;
  int set_node_ids(uint64_t, uint64_t, uint64_t) override;
  int prepare(OrmandNNEnv& env) override;
  int get_ormtimate_output() override { return 0; }
  int set_file_io(void* stream, int file_type) override;
  GraphStatus get_status() const override;
  int fixup_axis_const_node(uint64_t, uint64_t, uint64_t) override;
  int fixup_node_shape(InputDef, uint32_t const*, unsigned) override;
  uint64_t exec_accumulator_0() const override { return exec_accumulators[0]; }
  uint64_t exec_accumulator_1() const override { return exec_accumulators[1]; }
  void set_graph_name(std::string const& name) override { graph_name = name; }
  std::string& get_graph_name() override { return graph_name; }

  // ---- execution resources (exec_resources.cpp) ----

  bool setup_vtcm(OrmandNNEnv& env, unsigned need, MultiVxuInfo const& mvi, trisk::McEntryList const& entries,
                  ormand_nn_wide_iovec_t const& vtcm_backup, Graph* parent);
  bool setup_vxu(OrmandNNEnv const& env, MultiVxuInfo const& mvi);
  bool setup_multi_vxu(MultiVxuInfo const& mvi, trisk::McEntryList const& entries);
  static bool parse_multi_vxu_data(Graph* self, Graph* peer, trisk::McEntryList const& entries);
  Graph* get_child() const { return multi_vxu ? multi_vxu->graph : nullptr; }
  bool is_child() const { return multi_vxu && multi_vxu->graph == this; }
  bool is_parent() const { return multi_vxu && multi_vxu->graph != this; }
  int set_option_item(OrmandNNEnv& env, char const* name, std::string const& value) override;
  int get_option_item(char const* name, std::string& value) const override;
  int set_option_finalize(OrmandNNEnv& env);
  bool update_bkgrnd_worker_counts(OrmandNNEnv& env);
  int set_shared_spillfill(trisk::far_vm_ptr_tmpl_t address, unsigned length) override;
  int set_mc_shared_buffer(trisk::far_vm_ptr_tmpl_t const& address, unsigned length) override;
  int set_shared_doorbells(trisk::far_vm_ptr_tmpl_t const& address, unsigned long length) override;
  int set_shared_tensors(trisk::far_vm_ptr_tmpl_t const& address, unsigned long length) override;
  // 0, or 30 when the weight regions could not be set up.
  int trevo_setup();
  int trevo_spill_fill_setup();
  int trevo_weight_setup();
  int trevo_finalize();

  // ---- compilation (compile.cpp) ----

  // Empties the exec lists and reserves room for the counts given.
  int compile_init(OrmandNNEnv& env, unsigned io_slots, unsigned main_ops, unsigned vec_ops, unsigned mtx_ops,
                   unsigned elt_ops);
  void compile_exec_list(GraphData::RunListSet& list, trisk::ListType type);
  // Appends run-list entries [first, last) to the exec list.
  void compile_exec_list(GraphData::RunListSet& list, trisk::ListType type, int first, int last);
  // A range of one of the graph's own lists; a type above 3 does nothing.
  int compile(int type, int first, int last);
  int compile_lists(GraphData::RunLists& lists);
  void finish_compile_bkgrnd_list(GraphData::RunListSet& list, unsigned workers, int32_t volatile* park,
                                  trisk::Executable::ExecType const*& base_out, uint32_t& count_out);
  // Appends the trailing entries and sets the list cursors: 0, or 255 when
  // "chkpt_check" is on and the checkpoint accounting fails.
  int compile_finish(OrmandNNEnv& env, GraphData::RunLists& lists);
  // Whether the compiled entries bring every checkpoint counter from its
  // starting value to exactly zero, and use the checkpoints as their lists
  // may: 0, or 255 (each fault logged).
  GraphStatus validate_checkpoint_accounting();
  // With whole = false, the check every load passes: no entry waits on a
  // counter that no entry able to run before it brings to zero.
  GraphStatus check_checkpoint_accounting(bool whole);
  int compile(OrmandNNEnv& env, GraphData::RunLists& lists);
  // Rebuilds the op infos from the extra info map, then compiles everything.
  int compile(OrmandNNEnv& env);
  void resize_optraces();
  // Recompilation of the ops marked for it, on six threads.
  using RecompileNode = trisk::RecompileNode;
  // Appends the node to the next recompile list (round robin); nothing while
  // a recompile runs.
  void add_for_recompile(RecompileNode* node);
  void compile_only_marked_for_recompile();
  static void compile_only_marked_for_recompile_thread(Graph& g, int t);
  bool run_deferred_compile_pass();
  void purge_recompile_list();
  bool debugging() const;
  // The trailing entries' functions and the debug op hook.
  static GraphStatus end_of_run(void const* object, Graph* g, trisk::OsS oss);
  static GraphStatus error_execute(void const* object, Graph* g, trisk::OsS oss);
  static GraphStatus debug_op_hook(void const* record, Graph* g, trisk::OsS oss);
  // The word of checkpoint `index`: null for a negative index; std::out_of_range beyond the table.
  int32_t volatile* checkpoint_word(uint32_t index);
  // The stop word: the one of the VTCM request when the graph has one.
  uint32_t* stop_word_address() { return vtcm_wrapper.req ? &vtcm_wrapper.req->stop_word : &own_stop_word; }

  // ---- execution (graph_execute.cpp, bkgrnd_workers.cpp, yield_abort.cpp, tolm_control.cpp) ----

  // Bits of the stop word besides the yield (0x2) and abort (0x4) requests.
  static constexpr uint32_t kStopEndOfRun = 0x1;
  static constexpr uint32_t kStopError = 0x8;

  // A subgraph an op asked for: the registered graph at this graph's id plus
  // the offset (signed, as two's complement). The kind is the entry's run
  // number (1 for a first or only run, k for a loop body's k-th); kind 1
  // records its start in the core trace.
  struct SubGraphInfo {
    uint32_t id_offset;
    uint32_t kind;
  };

  // One inference; the status (0, or the failure of Part of the run).
  GraphStatus execute(OrmandNNEnv& env) override;
  // The run lock: held by execute, and by a caller across binding the I/O
  // buffers, execute and reading the outputs back, so that runs from two
  // threads do not see each other's buffers.
  std::unique_lock<std::recursive_mutex> hold_run() { return std::unique_lock<std::recursive_mutex>(exec_mutex_); }
  // The same, not yet taken: for a caller that takes two graphs' with std::lock.
  std::unique_lock<std::recursive_mutex> hold_run(std::defer_lock_t) {
    return std::unique_lock<std::recursive_mutex>(exec_mutex_, std::defer_lock);
  }
  GraphStatus do_execute(OrmandNNEnv& env);
  // Per-run set-up; `parent` is the calling graph of a subgraph run, else null.
  GraphStatus do_graph_env_setup(OrmandNNEnv& env, Graph const* parent);
  GraphStatus do_execute_outer(OrmandNNEnv& env);
  // Runs this graph's main list, then the subgraphs it pushed, last pushed first.
  GraphStatus do_execute_graph_stack(OrmandNNEnv& env, Graph& root);
  GraphStatus do_execute_inner(OrmandNNEnv& env, Graph& root);
  // One pass of the main list: 0, 101 (yield asked for), 102 (abort) or the failure.
  GraphStatus do_continue();
  // Logically const: ops push while they run. False, with the stack as it
  // was, when the stack cannot grow.
  bool enqueue_subgraph(SubGraphInfo info) const;
  // The stack's depth, and the undoing of pushes above a depth: an op whose
  // later push fails takes back its earlier ones.
  size_t subgraph_stack_depth() const { return subgraph_stack.size(); }
  void drop_subgraphs_above(size_t depth) const;
  bool update_thread_priority();

  // ---- Kompra-D surfaces (memory/komprad_surfaces.cpp) ----

  int komprad_setup_hardware();
  int komprad_setup_surfaces(bool is_input);
  uint32_t komprad_get_expected_size(unsigned k, bool is_input);
  const komprad::SurfaceRecord* komprad_get_corresponding_surface(int id, bool is_input, void const* address) const;
  struct SurfaceBase {
    uint32_t base;
    uint16_t stride;
  };
  SurfaceBase komprad_get_corresponding_surface_base_ptr_and_stride(int id, bool is_input, void const* address) const;
  void komprad_teardown_surfaces();
  int komprad_vote_for_clock();
  // One request's surfaces, set up after its buffers are bound (under the run
  // lock) and torn down after its run: 0, or the failing status.
  int komprad_begin_request();
  void komprad_end_request();
  komprad::KompraDManager* komprad_manager() const { return komprad_.get(); }

  // ---- PMU sampling (exec/pmu_sampling.cpp) ----

  // Makes the sampler from "pmu_sample_evt", "pmu_sample_cyc" and
  // "pmu_sample_cnt" on the counters of the perf manager's event list (run
  // when that list is set); false (and no sampler) for an empty or refused list.
  bool check_valid_pmu_sampler_event();
  PmuSampler* pmu_sampler() const { return pmu_sampler_.get(); }
  void start_pmu_sampler();
  void wait_on_pmu_sampler();
  void stop_pmu_sampler();
  // The graph's counter `code`: the special counters 0x400-0x405 are the perf
  // manager's software counters and Trevo statistics.
  uint64_t read_perf_counter(uint32_t code) const;
  // Two schedule words of the current run record (b first).
  void update_sched_info(unsigned a, unsigned b);
  unsigned get_exec_tid() const override { return exec_tid_; }
  int record_profiling_data() { return 1; }

  uint32_t stop_bits() const;
  void set_stop_bits(uint32_t bits);
  void clear_stop_bits(uint32_t bits);

  // Background workers. The worker body and the functions handed to the
  // environment (a worker calls one once with its OsS: worker index << 16).
  static GraphStatus exec_bkgrnd_worker(OrmandNNEnv* env, Graph* g, trisk::ListType type, trisk::OsS os);
  static GraphStatus exec_vec_worker(OrmandNNEnv* env, Graph* g, trisk::OsS os);
  static GraphStatus exec_mtx_worker(OrmandNNEnv* env, Graph* g, trisk::OsS os);
  static GraphStatus exec_elt_worker(OrmandNNEnv* env, Graph* g, trisk::OsS os);
  // A failing background list: its status, and the error stop for the main list.
  static void handle_bkgrnd_error(Graph* g, GraphStatus status);
  void start_bkgrnd_workers(OrmandNNEnv& env);
  // Stops this graph's workers through the background stop flag of its VXU
  // and returns when none runs.
  void sync_bkgrnd_workers(OrmandNNEnv& env);
  // Returns when none of this graph's workers runs (they finish their lists).
  void wait_bkgrnd_workers();
  // stop: sync_bkgrnd_workers; else wait for the workers, or stop them once an
  // abort is asked for (true: the workers were stopped by that abort).
  bool settle_bkgrnd_workers(OrmandNNEnv& env, bool stop);
  void init_active_thread_counts(OrmandNNEnv& env);
  unsigned active_bkgrnd_workers() const { return __atomic_load_n(&active_workers_, __ATOMIC_ACQUIRE); }
  uint8_t bkgrnd_error_status() const { return bkgrnd_error; }

  // Yield and stop requests (any thread, any time).
  GraphStatus do_yield(OrmandNNEnv& env, Graph& root);
  void request_yield();
  void request_bkgrnd_yield(OrmandNNEnv& env);
  void trigger_abort() override;
  int trigger_cached_acquire_cancel() override;

  // Resource retention: the reservation stays held between runs until
  // released. A release asked for during a run happens when the run ends.
  void set_retention_mode(bool on);
  bool in_retention_mode() const;
  GraphStatus explicit_cached_release(OrmandNNEnv& env) override;
  GraphStatus check_yield_cached_release(OrmandNNEnv& env) override;

  // The Tolm unit: power votes (only under implicit power control, on by
  // default) and the lock.
  bool toggle_tolm_power(bool on);
  bool set_tolm_implicit_pwr_ctrl(bool on) override;
  GraphStatus do_tolm_lock(unsigned ctx, unsigned& lock_word, trisk::TolmLockPtr& holder);
  GraphStatus do_tolm_unlock(unsigned ctx, unsigned lock_word, trisk::TolmLockPtr& holder);
  GraphStatus exclusive_tolm_lock();
  GraphStatus exclusive_tolm_unlock();
  bool tolm_locked_by_run() const { return tolm_holder_.held; }
  // The lock word the run took the Tolm unit with (0 before).
  uint32_t tolm_lock_word() const { return tolm_lock_word_; }

  void record_time_check(trisk::Event& ev) const;
  void reseed_op_delay();
  void do_random_op_delay();

  // A switchable pool's address for cell (row, col) of a coded address.
  runtime_graph2::translated_address decode_dynamic_addr(void const* p, long row, long col) const;
  // The end of the cached weights that survived in VTCM since the previous
  // run; null when none did.
  uint8_t const* cached_weights_end() const { return cached_weights_end_; }

  // ---- patches (graph_patch.cpp) ----

  // Applies a patch barrel: 0, or 255 (logged) with the graph unchanged.
  // std::runtime_error "Unable to get content record from barrel." for a
  // malformed barrel.
  int apply_graph_patch(OrmandNNEnv& env, unsigned char const* patch, unsigned len);
  // 0 when the patch was made for this graph (or "validate_graph_patch" is off), else 255.
  int validate_graph_checksum(unsigned long checksum);
  // Triples {index and element type, offset, step} for the graph's
  // quantization interface objects: 0, or 255 with nothing written.
  GraphStatus apply_interface_patch_table(trisk::vector_view<unsigned long> table);
  // Durations (us) of the last patch's "Perform Quant Updates" and "Recompile Graph".
  uint64_t patch_quant_usecs = 0;
  uint64_t patch_recompile_usecs = 0;

  // ---- aux data (aux_data.cpp) ----

  // Reads one aux-data section: first_word is the word the caller has read
  // where the section begins, end_marker the word that closes it. 0, or a
  // non-zero status (95 for framing and payload errors) with the rest of the
  // section unread.
  int handle_auxdata_deser(trisk::Deserializer& d, unsigned first_word, unsigned end_marker);
  // The modes record: its first word becomes the modes word. 0.
  int decode_auxdata_modes(trisk::Deserializer& d, unsigned tag, unsigned n);
  // The cached-weights record: the words left unread (for the loop to skip).
  unsigned decode_auxdata_cached_weights(trisk::Deserializer& d, unsigned n);

  // ---- run lists (runlist.cpp) ----

  // Reads the three header words of the run-list section, checks the worker
  // threads the lists need and sizes the four lists. The main capacity
  // (non-zero), or 0 with the status set to 10 (logged).
  unsigned setup_runlists(OrmandNNEnv& env, trisk::Deserializer& d, RunlistCounts& counts);
  unsigned setup_runlists(RunlistEnvCounts const& env, trisk::Deserializer& d, RunlistCounts& counts);
  // Reads `count` entries in plain or attributed mode, the first `skip`
  // placed in no list. Errors: the reader's error text (reading stops) or
  // exceptions (std::runtime_error "runlist_overflow" and "runlist accounting",
  // trisk::deser_error, std::out_of_range for a checkpoint outside the table).
  // One segment of a concurrently read graph, on worker `worker`'s cursor:
  // 0, 106 after its crate area overflowed, 255 after bad parameters or an error.
  static int segmentjob_deserialize_ops(trisk::Deserializer& d, unsigned segment, unsigned worker);
  void deserialize_runlist(deser_runlist_mode mode, trisk::Deserializer& d, RunlistProgress& progress,
                           unsigned count, unsigned skip);
  // The concurrent path's matrix-list mode: false (status 10, logged) when the
  // graph has matrix ops but no Tolm worker thread.
  bool set_tolm_type_during_deser(RunlistEnvCounts const& env, unsigned matrix_ops);
  // "[InitAbort] Init abort triggered" and status 12.
  void set_init_aborted_state();
  // The per-unit thread counts of the lists that have ops.
  void init_arch_thread_counts(RunlistEnvCounts const& env, unsigned vec_ops, unsigned mtx_ops, unsigned elt_ops);
  bool is_tolm_threaded() const;

  // ---- persistent state and the I/O tensors (persistent_state.cpp) ----

  Tensor* get_persistent_state_tensor(int k) const;
  // Fills bytes of t's memory at addr with the zero point of a quantized t
  // (nothing for other types or a zero point of 0). 0.
  int zero_fill_persistent_state_tensor(Tensor* t, trisk::far_vm_ptr_tmpl_t addr, unsigned bytes);
  // Places the persistent state tensors in the persistent pool and fills them
  // with their zero points. False (logged) when the outputs cannot hold the
  // persistent state count or a far range cannot be registered.
  bool init_persistent_state_pool();
  // A persistent op's output: the caller's initial data when it gave some for
  // op_id, else its zero point.
  void init_persistent_op_data(Op* op, unsigned long long op_id);
  // The k-th input or output tensor; null when k is negative or out of range.
  Tensor* get_input_output_tensor(int index, bool input) const override;
  unsigned num_inputs() const override { return static_cast<unsigned>(inputs.size()); }
  // Without the persistent state tensors.
  unsigned num_outputs() const override;
  void get_defs_for_inputs(std::vector<OutputDef>& defs) const;
  void get_defs_for_outputs(std::vector<OutputDef>& defs) const;

  // ---- op info (op_info.cpp) ----

  void set_extra_info(Op const* op, trisk::OpExtraInfo const& info);
  // After loading: the extra info map is emptied unless an op debug option
  // ("op_debug", "op_debug_data_hash", "op_delay_seed") keeps it for the hooks.
  void release_load_records();
  // std::out_of_range "minimap::at" for an op without a record.
  trisk::OpExtraInfo& get_extra_info(Op const* op);
  trisk::OpExtraInfo const& get_extra_info(Op const* op) const;
  // Records every run-list entry's op info as its op's extra info.
  void update_extra_info_map();
  unsigned get_opinfo_size(std::vector<trisk::Executable*> const& ops) const;
  unsigned get_num_opinfos() const;
  // Up to n records of the listed ops of the four lists; the end of those written.
  opinfo* get_opinfo_data(opinfo* buf, unsigned n);
  // Op traces. The optrace decoder maps exec-entry addresses back to ops; it
  // is built from the exec lists on the first lookup.
  struct op_id_and_addr {
    u64_a8 op_id;
    uint32_t exec_address;
    uint32_t type_name;
  };
  Op* locate_op(void const* addr);
  op_id_and_addr get_op_id_and_addr(void const* addr);
  void update_optrace_decoder(std::vector<trisk::Executable::ExecType> const& exec_list,
                              std::vector<trisk::Executable*> const& ops);
  void copy_trace_info_item(traceevent& ev, trisk::Event const& rec);
  unsigned optrace_size() const;
  unsigned optrace_get(traceevent* buf, unsigned n);
  // A new zero-filled trace buffer of n records for a list (none for n = 0).
  void resize_optrace(unsigned list, unsigned n);
  // Per-op trace records, on from the start: off frees the trace buffers, so
  // the loops read no counter per op; on sizes them again. Not during a run.
  void set_op_tracing(bool on);
  bool op_tracing() const { return op_tracing_; }

  bool is_opname_registered(std::string const& name) const;
  unsigned long long new_id(unsigned long long x);
  unsigned get_vtcm_option_size() const;
  unsigned get_vtcm_size() const { return vtcm_size_needed; }

  // ---- small graph operations (chunk_preload.cpp) ----

  // This graph offers no full allocator: std::runtime_error "get_full_allocator".
  [[noreturn]] trisk::Allocator& get_full_allocator() const;
  Tensor const* get_input_param(Op const* op, unsigned k) const;
  // Demand-paged MoE weights with the given alignment.
  void enable_moe_demand_paging(unsigned alignment);

  // ---- members, in declaration order ----

  char marker[7] = {'G', 'S', 'T', 'A', 'R', 'T', '\0'};
  uint32_t marker_word = 0x4010;
  std::unique_ptr<GraphData::RunLists> run_lists;
  trisk::Crate graph_crate;
  CheckpointTable checkpoint_table;
  RecordRing<kRunTraceRecordBytes> run_trace;
  RecordRing<kYieldStatsRecordBytes> yield_stats;
  RecordRing<kThirdRecordBytes> third_ring;
  std::unique_ptr<trisk::Allocator> allocator;
  trisk::DMA_Manager dma_manager;
  uint32_t construction_words[2] = {1, 0};
  uint32_t modes_word = 0;  // the first word of the modes aux record
  uint8_t io_dma_bypass[3] = {0, 0, 0};
  std::unique_ptr<MoeVaTableRuntime> moe_va_table;  // demand-paged weights, at most one
  uint8_t loaded = 0;
  std::vector<void const*> object_table;  // the reader's, taken over after loading
  unsigned long graph_id;
  uint32_t state = GRAPH_STATE_CONSTRUCTED;
  std::string graph_name;
  far_address_translator_t far_address_table;
  switchable_address_translator_t switchable_tensor_table;
  std::vector<trisk::uptr_DWD<Tensor>> outputs;  // the persistent state tensors last
  std::vector<trisk::uptr_DWD<Tensor>> inputs;
  trisk::PersistentOpInitMap persistent_op_init;
  GraphOptions options;
  uint32_t persistent_state_count = 0;
  uint32_t preload_word = 1;
  trisk::preload_range initial_preload;  // preloaded before the first op
  uint64_t exec_accumulators[2] = {0, 0};  // the first: yield time of the last run
  trisk::ExtraInfoMap extra_info;
  uint32_t vtcm_size_needed = 0;  // bytes, from the header
  // The root graph whose reservation, yield buffer and unit information this
  // graph borrows (inherited VTCM): kept alive for as long as this graph, so
  // deleting the root first frees none of them. Goes after the wrapper.
  std::shared_ptr<Graph> vtcm_root;
  VtcmWrapper vtcm_wrapper;
  uint8_t crate_flag = 0;

  // Trevo: three apertures over the shared spill/fill area, their spill/fill
  // buffers, a copy of the allocator's weight pairs, and the driver context.
  struct TrevoState {
    u64_a8 aperture_address[3] = {0, 0, 0};
    uint32_t spill_fill_buffer[3] = {0, 0, 0};
    uint32_t aperture_size[3] = {0, 0, 0};
    uint8_t setup = 0;
    uint32_t region_mask = 0;  // bit k: aperture k was registered
    std::vector<fa::WeightPair> weight_pairs;
    TrevoContext context;
  } trevo;

  uint64_t load_cycles = 0;  // of create_optimized_graph
  std::unordered_map<uint32_t, uint32_t> id_map;

  // Made by option finalisation when "op_delay_seed" is set.
  // Reseeded at every run set-up from `seed`, which the reseed then draws
  // anew; draws come from any thread that runs entries, under the mutex.
  struct OpDelayRandom {
    explicit OpDelayRandom(uint32_t s) : seeded(s), seed(s) {}
    std::mt19937 seeded;
    std::mt19937 fixed;
    std::uniform_int_distribution<int> percent{0, 100};
    uint32_t seed;
    std::mutex mutex;
  };
  std::unique_ptr<OpDelayRandom> op_delay;
  std::unique_ptr<PmuSampler> pmu_sampler_;
  std::unique_ptr<komprad::KompraDManager> komprad_ = std::make_unique<komprad::KompraDManager>();
  bool komprad_loaded_ = false;  // holds a load of the wrapper library

  // Multi-VXU: this graph's VXU, the link shared with its peer (the child
  // graph handler), this VXU's doorbells and the shared doorbell barrier.
  int32_t vxu_index = -1;
  std::shared_ptr<trisk::ChildGraphHandler> multi_vxu;
  std::vector<uint32_t> doorbells;
  nn_barrier doorbell_barrier{};

  // Execution state the op traces read: each list's exec base, entry count
  // (trailing entries excluded) and next index (the execution loops write
  // them), its trace buffer, and the time checks of the last run's start and end.
  struct exec_list_cursor {
    trisk::Executable::ExecType const* base = nullptr;
    uint32_t count = 0;
    uint32_t index = 0;
  };
  // The records come zeroed from calloc: a large buffer's pages are then not
  // touched at load, only as a run writes its records.
  struct trace_free {
    void operator()(trisk::Event* p) const noexcept;
  };
  struct trace_buffer {
    trisk::Event* cursor = nullptr;
    trisk::Event* end = nullptr;
    std::unique_ptr<trisk::Event[], trace_free> storage;
  };
  exec_list_cursor list_cursors[4];
  trace_buffer trace_buffers[4];
  bool op_tracing_ = true;
  trisk::Event run_start_check{};
  trisk::Event run_end_check{};
  bool subgraph_trace = false;
  // A comparator of the library's own: the map's code stays inside the library
  // although Op is exported to op packages.
  struct optrace_less : std::less<uintptr_t> {};
  std::map<uintptr_t, Op*, optrace_less> optrace_decoder;

  // Recompilation.
  struct RecompileList {
    RecompileNode* head = nullptr;
    RecompileNode* tail = nullptr;
  };
  RecompileList recompile_lists[kRecompileLists];
  uint32_t recompile_rr = 0;
  uint8_t recompile_flags[2] = {0, 0};  // a recompile runs; a patch recompile is due
  std::mutex mutex;
  std::atomic<bool> compile_failed{false};  // a compile on the init worker threw
  uint32_t own_stop_word = 0;

  // From the aux data.
  uint32_t weights_compressed = 0;
  uint32_t weights_compression_format = 0;
  uint32_t weights_compression_swizzle = 0;  // the region parameter selector
  uint32_t graph_checksum = 0;
  uint32_t persistent_state_word2 = 0;
  uint32_t persistent_state_word3 = 0;  // I/O table room for the persistent state
  struct cached_weights_record {
    uint32_t size = 0;
    unsigned long graph_id = 0;
    uint32_t guard = 0;
  } cached_weights;
  bool shared_doorbells = false;
  bool farvm_io_tensor_addrs = false;
  bool pf_flag = false;  // the further graph flag of the "PF" record
  bool has_switchable_pools = false;
  std::vector<uint32_t> komprad_inputs;
  std::vector<uint32_t> komprad_outputs;
  uint32_t extra_vec_capacity = 0;  // run-list slack
  uint32_t extra_elt_capacity = 0;
  uint32_t all_units_ops = 0;  // K

  // Run-list reading.
  std::atomic<uint32_t> all_units_seen{0};
  uint32_t preload_count = 0;
  uint32_t thread_counts[4] = {1, 0, 0, 0};  // main, vector, matrix, elementwise
  uint32_t id_counter = 16400;

  // ---- execution state ----
  mutable std::deque<SubGraphInfo> subgraph_stack;
  // The graph whose drain runs this one as a subgraph, while it does: the
  // chain up to the root is what runs in the drain.
  Graph const* drain_caller = nullptr;
  OrmandNNEnv const* owner_env = nullptr;  // the environment the graph was made in
  trisk::ExclusiveState exclusive_state;
  uint8_t bkgrnd_error = 0;             // status of a failing background list of the run
  uint32_t elt_unit_ctx[2] = {0, 0};    // the Dreb context, and the one used when it is 0
  VtcmCacheGuard* run_vtcm = nullptr;   // the run's acquired reservation (the root's for a subgraph)
  trisk::TolmLockPtr* run_tolm_holder = nullptr;  // the run's Tolm holder (the root's for a subgraph)
  // The run's VTCM window (null and 0 outside a run), for the meta ops that
  // address VTCM by offset.
  uint8_t* run_vtcm_base() const { return static_cast<uint8_t*>(run_vtcm_base_); }
  uint32_t run_vtcm_size() const { return run_vtcm != nullptr && run_vtcm->vtcm != nullptr ? run_vtcm->vtcm->size : 0; }
  fa::PoolDesc const* spill_pools = nullptr;      // the pool table, for the spill/fill ops
  uint32_t spill_pool_count = 0;
  // DMA checkpoints: the tag of a transfer per tag slot. The op readers raise
  // the slot count (segments are read concurrently); compilation sizes the
  // table to it.
  std::atomic<uint32_t> dma_tag_slots{0};
  std::vector<trisk::dma_id_t> dma_tags;

  // Performance events of the runs (exec/perf_manager.cpp).
  trisk::PerfRecord perf_record{.trevo = &trevo.context};
  trisk::PerfManager perf{options.skip_pmus, perf_record};
  // The time event; the elapsed value of the last run is get_perf_item's.
  int set_perf_item(uint32_t event) { return perf.set_time_event(event); }
  uint64_t get_perf_item() const { return perf.elapsed; }
  // The events collected over each run (then the PMU sampler's events are
  // checked again): 0, or 27 for more than eight hardware events.
  int set_perfinfo(trisk::PerfEventSpec const* events, unsigned n);
  // 0, 27 (count mismatch) or 29 (a counter was taken over during the run).
  int get_perfinfo(trisk::PerfEventValue* out, unsigned n) const { return perf.retrieve(out, n); }

 private:
  struct RunHold;
  void begin_run_record();
  void stamp(unsigned event);
  void stamp(unsigned event, uint64_t usecs, uint64_t cycles);
  void count_run_yield();
  void add_yield_record(trisk::YieldRecord const& y);
  void clear_run_pointers();
  void write_subgraph_trace(unsigned long slot, unsigned long sub_id);
  ExecTracePair const* trace_pair(unsigned list) const;
  static ExecListEntry const* entries_of(exec_list_cursor const& c);
  // The rest of a background list: shared by its workers, or in_order by one.
  GraphStatus run_bkgrnd_list(trisk::ListType type, uint32_t tag, uint32_t const* flag, bool in_order = false);
  unsigned vxu() const;

  GraphStatus run_once(OrmandNNEnv& env);
  void end_retained_run(OrmandNNEnv& env);

  std::recursive_mutex exec_mutex_;  // one run of the graph, with its I/O binding, at a time
  std::mutex retention_mutex_;  // guards running_ and release_after_run_
  bool running_ = false;        // a run holds the reservation
  bool release_after_run_ = false;
  uint32_t exec_tid_ = 0;
  uint32_t active_workers_ = 0;  // started and not finished; changed only atomically
  uint32_t tolm_lock_word_ = 0;
  trisk::TolmLockPtr tolm_holder_;
  bool tolm_implicit_pwr_ctrl_ = true;
  bool tolm_power_voted_ = false;
  bool cached_release_enabled_ = false;
  void* run_vtcm_base_ = nullptr;
  uint8_t* cached_weights_end_ = nullptr;
  uint64_t cached_weights_saved_ = 0;  // the word the guard covers
  uint32_t wait_cycles_ = 0;
  uint64_t setup_usecs_ = 0, setup_cycles_ = 0, end_usecs_ = 0;
  uint64_t pass_usecs_ = 0, stack_usecs_ = 0;
  uint32_t run_count_ = 0;

  std::unordered_map<void const*, uint32_t> quant_interface_objects() const;
  GraphStatus check_interface_patch_table(trisk::vector_view<unsigned long const> table,
                                          std::unordered_map<void const*, uint32_t> const& objects) const;
  void write_interface_patch_table(trisk::vector_view<unsigned long const> table);

  void base_construct(OrmandNNEnv* env, alloc_sel sel, optionpair const* options, unsigned n_options);

  bool trevo_opened_ = false;
  bool perf_hysteresis_registered_ = false;
};

// A graph created empty, for building; building is refused in this runtime.
class GraphPrepare final : public Graph {
 public:
  GraphPrepare(OrmandNNEnv& env, unsigned long graph_id, optionpair const* options, unsigned n_options);
  ~GraphPrepare() override;

  std::unordered_map<uint64_t, uint64_t> extra;
};

// The guard word of a graph's cached-weights record.
uint32_t cached_weights_guard(Graph const& g);

// Installs the graph engine's functions for the layers below (crate, id,
// options; compile and id for the OS layer). Done at start-up; tests that
// replaced them call it again.
void install_graph_links();

#pragma once
// A loaded graph: the run-list store (run lists, the crate of the ops, the
// tracked heap arrays), the checkpoint table, the allocator, the DMA ring, the
// MoE VA table, the id, the far address and switchable tensor tables, the
// input and output tensors, the options, the words the aux data sets and the
// graph's small maps. The members of construction, compilation and execution
// (VTCM, exec lists, workers) come with the code that uses them.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/allocator.h"
#include "engine/graph/checkpoints.h"
#include "engine/graph/chunk_preload.h"
#include "engine/graph/far_tokens.h"
#include "engine/graph/graph_maps.h"
#include "engine/graph/moe_va_table.h"
#include "engine/graph/run_lists.h"
#include "engine/graph/switchable_tensors.h"
#include "engine/os/dma_manager.h"
#include "engine/os/graph_options.h"
#include "engine/serial/crate.h"
#include "engine/serial/uptr_dwd.h"
#include "engine/tensor/tensor_defs.h"
#include "exec_continuation.h"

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

// The 40-byte trace event handed to the host.
struct traceevent {
  uint32_t start_cycles;
  uint32_t end_cycles;
  uint32_t start_packets;
  uint32_t end_packets;
  uint32_t tag;
  uint32_t exec_address;  // the op's execute function (its type name for op id 0)
  uint32_t type_name;
  uint32_t unused;
  u64_a8 op_id;
};
static_assert(sizeof(traceevent) == 40);

// The 24-byte op listing record handed to the host.
struct opinfo {
  u64_a8 op_id;
  uint32_t gate;
  uint32_t done;
  uint32_t flags;  // the op's flag word
  uint32_t unused;
};
static_assert(sizeof(opinfo) == 24);

class alignas(128) Graph {
 public:
  // A graph with its default options and an empty runtime allocator.
  explicit Graph(unsigned long graph_id);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // The runtime allocator; null when the graph was made without one.
  fa::RuntimeAllocator* runtime_allocator() const;
  // The crate deserialized objects go to: the graph crate while the crate flag
  // is set (the I/O tensor records), else the run-list store's.
  trisk::Crate& current_crate() { return crate_flag != 0 ? graph_crate : run_lists->crate; }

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
  Tensor* get_input_output_tensor(int index, bool input) const;
  unsigned num_inputs() const { return static_cast<unsigned>(inputs.size()); }
  // Without the persistent state tensors.
  unsigned num_outputs() const;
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

  std::unique_ptr<GraphData::RunLists> run_lists;
  trisk::Crate graph_crate;
  CheckpointTable checkpoint_table;
  std::unique_ptr<trisk::Allocator> allocator;
  trisk::DMA_Manager dma_manager;
  uint32_t modes_word = 0;  // the first word of the modes aux record
  std::unique_ptr<MoeVaTableRuntime> moe_va_table;  // demand-paged weights, at most one
  unsigned long graph_id;
  uint32_t state = 1;
  far_address_translator_t far_address_table;
  switchable_address_translator_t switchable_tensor_table;
  std::vector<trisk::uptr_DWD<Tensor>> outputs;  // the persistent state tensors last
  std::vector<trisk::uptr_DWD<Tensor>> inputs;
  trisk::PersistentOpInitMap persistent_op_init;
  GraphOptions options;
  uint32_t persistent_state_count = 0;
  uint32_t preload_word = 1;
  trisk::preload_range initial_preload;  // preloaded before the first op
  trisk::ExtraInfoMap extra_info;
  uint32_t vtcm_size_needed = 0;  // bytes, from the header
  uint8_t crate_flag = 0;

  // From the aux data.
  uint32_t weights_compressed = 0;
  uint32_t weights_compression_format = 0;
  uint32_t weights_compression_swizzle = 0;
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

  // Execution state the op traces read: each list's exec base, entry count and
  // next index (the execution loops write them), its trace buffer, and the
  // time checks of the last run's start and end.
  struct exec_list_cursor {
    trisk::Executable::ExecType const* base = nullptr;
    uint32_t count = 0;
    uint32_t index = 0;
  };
  struct trace_buffer {
    trisk::Event* cursor = nullptr;
    trisk::Event* end = nullptr;
    std::unique_ptr<trisk::Event[]> storage;
  };
  exec_list_cursor list_cursors[4];
  trace_buffer trace_buffers[4];
  trisk::Event run_start_check{};
  trisk::Event run_end_check{};
  bool subgraph_trace = false;
  std::map<uintptr_t, Op*> optrace_decoder;

  // Run-list reading.
  std::atomic<uint32_t> all_units_seen{0};
  uint32_t preload_count = 0;
  uint32_t thread_counts[4] = {1, 0, 0, 0};  // main, vector, matrix, elementwise
  uint32_t id_counter = 16400;
};

// The guard word of a graph's cached-weights record.
uint32_t cached_weights_guard(Graph const& g);

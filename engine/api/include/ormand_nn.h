#pragma once
// The engine core's exported graph interface, as the backend layer and the GPE
// layer call it.
//
// The first parameter is the 64-bit environment handle from ormand_nn_open
// (its low 32 bits address the environment, its high 32 bits are zero); the
// few functions without one say so. Functions return 0 for success and -1 for
// an interface error (logged once, at level 0, from "c_interface"); a graph
// status passes through as a signed 8-bit value: 255 becomes -1, 6 means a
// caller buffer is too small, 101 a yield, 102 an abort.
#include <stdarg.h>
#include <stdint.h>

#include "ormand_nn_op_pkg.h"
#include "ormand_nn_types.h"
#include "zp/export.h"

#ifdef __cplusplus
class OrmandNNGraph;
#else
typedef struct OrmandNNGraph OrmandNNGraph;
#endif

#define ORMAND_NN_INTERFACE_VERSION 3

// ---- records ----

// A caller's input or output buffer of ormand_nn_execute and its kin.
typedef struct ormand_nn_tensordef {
  uint32_t dims[8];         // outputs: written after execution, the first rank entries
  uint32_t rank;            // inputs: checked (validating forms); outputs: written
  void* data;               // the buffer
  uint32_t dataLen;         // its capacity in bytes
  uint32_t data_valid_len;  // outputs: bytes that hold data
  uint32_t data_type;       // outputs: the element type code
} ormand_nn_tensordef;

// The same with 64-bit addresses and lengths (IO_TENSORS_INPUT/OUTPUT).
typedef struct ormand_nn_wide_tensordef {
  uint32_t dims[8];
  uint32_t rank;
  uint32_t reserved0;
  uint64_t data __attribute__((aligned(8)));
  uint64_t dataLen __attribute__((aligned(8)));
  uint64_t data_valid_len __attribute__((aligned(8)));  // written: the size, high word 0
  uint32_t data_type;
  uint32_t reserved1;
} ormand_nn_wide_tensordef;

// An output description.
typedef struct ormand_nn_output {
  uint32_t rank;
  uint32_t max_sizes[8];
  uint32_t elementType;  // a DType code, 0 to 10
  int32_t zero_offset;
  float stepsize;
} ormand_nn_output;

// Tags of the tagged arguments of deserialization (0-11, 14, 15, 17, 18, 20)
// and execution (12, 13, 16); 5, 10 and 19 are no one's.
typedef enum ormand_nn_arg_tag {
  ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS = 0,
  ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS = 1,
  ORMAND_NN_ARG_TAG_IOVEC_SPILL_FILL = 2,
  ORMAND_NN_ARG_TAG_IOVEC_MC_METADATA = 3,
  ORMAND_NN_ARG_TAG_IOVEC_SINGLE_BUF = 4,
  ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_REPLACEABLE = 6,
  ORMAND_NN_ARG_TAG_IOVEC_MC_SHARED_BUF = 7,
  ORMAND_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF = 8,
  ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED = 9,
  ORMAND_NN_ARG_TAG_IOVEC_DOORBELLS = 11,
  ORMAND_NN_ARG_TAG_IO_TENSORS_INPUT = 12,
  ORMAND_NN_ARG_TAG_IO_TENSORS_OUTPUT = 13,
  ORMAND_NN_ARG_TAG_ROOT_GRAPH = 14,
  ORMAND_NN_ARG_TAG_IOVEC_SHARED_TENSORS = 15,
  ORMAND_NN_ARG_TAG_SUBGRAPH_EXECUTE = 16,
  ORMAND_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER = 17,
  ORMAND_NN_ARG_TAG_PLACEHOLDER_INIT_DATA = 18,
  ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_DEMAND_PAGED = 20,
} ormand_nn_arg_tag;

// One tagged argument: the tag, a reserved word (spelled out: the i386 ABI
// would otherwise put the region at offset 4), and the region, or a value in
// its address field. Callees may keep pointers to the region for the call.
typedef struct ormand_nn_tagged_arg {
  uint32_t tag;
  uint32_t reserved;
  ormand_nn_wide_iovec_t iov;
} ormand_nn_tagged_arg;

typedef void (*ormand_nn_log_callback_t)(int level, const char* fmt, va_list args);

#ifdef __cplusplus
static_assert(sizeof(ormand_nn_tensordef) == 52, "ormand_nn_tensordef is 52 bytes");
static_assert(__builtin_offsetof(ormand_nn_tensordef, data) == 36, "tensordef data at 36");
static_assert(__builtin_offsetof(ormand_nn_tensordef, data_type) == 48, "tensordef type at 48");
static_assert(sizeof(ormand_nn_wide_tensordef) == 72, "ormand_nn_wide_tensordef is 72 bytes");
static_assert(__builtin_offsetof(ormand_nn_wide_tensordef, data) == 40, "wide tensordef data at 40");
static_assert(__builtin_offsetof(ormand_nn_wide_tensordef, data_type) == 64, "wide tensordef type at 64");
static_assert(sizeof(ormand_nn_output) == 48, "ormand_nn_output is 48 bytes");
static_assert(__builtin_offsetof(ormand_nn_output, elementType) == 36, "output type at 36");
static_assert(sizeof(ormand_nn_tagged_arg) == 24, "ormand_nn_tagged_arg is 24 bytes");
static_assert(__builtin_offsetof(ormand_nn_tagged_arg, iov) == 8, "tagged arg region at 8");
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- environments, version, threads, logging, platform queries ----

// Options: "&" (optionally "_"), a key, "=", a value, anywhere in the text:
// ormnn_workers=<n> (0: no worker threads), ormnn_env_priority=<n>,
// ormnn_prof_out=<file>, ormnn_ei=<name>,<a>,<b>,<c>. The handle is written
// only on success.
ZP_EXPORT int ormand_nn_open(const char* options, uint64_t* handle_out);
ZP_EXPORT int ormand_nn_close(uint64_t env);
ZP_EXPORT int ormand_nn_version(uint64_t env, int32_t* version);
// Kind 0 vector workers, 1 matrix workers, 2 the third kind.
ZP_EXPORT int ormand_nn_set_thread_count(uint64_t env, uint32_t kind, uint32_t count);
ZP_EXPORT int ormand_nn_get_thread_count(uint64_t env, uint32_t kind, uint32_t* count);
// Multi-core settings of the environment (enabled, core id, cores, a fourth
// value it keeps) and of the OS layer; 0, or -1 for an unknown environment.
ZP_EXPORT int ormand_nn_set_mc_info(uint64_t env, uint32_t enabled, uint32_t core_id, uint32_t num_cores,
                                    uint32_t extra);
ZP_EXPORT int ormand_nn_set_log_level(uint64_t env, int32_t level);
ZP_EXPORT int ormand_nn_get_log_level(uint64_t env, int32_t* level);
ZP_EXPORT int ormand_nn_set_log_callback(ormand_nn_log_callback_t callback);
ZP_EXPORT ormand_nn_log_callback_t ormand_nn_get_log_callback(void);
ZP_EXPORT int ormand_nn_set_prof_filename(uint64_t env, const char* filename);
ZP_EXPORT int ormand_nn_write_prof_data(uint64_t env);
ZP_EXPORT int ormand_nn_preemption_support(uint64_t env, uint32_t* support);
// 0, or 3 when the device preempts.
ZP_EXPORT int ormand_nn_device_preemption_support(uint64_t env, uint8_t* scheme);
ZP_EXPORT int ormand_nn_device_query_l2tcm_size(uint64_t env, uint32_t* size);
// With it set, every execution waits for a second one to start with it.
ZP_EXPORT int ormand_nn_use_dual_barrier(uint64_t env, uint32_t enable);
// Stores the Tolm acquire time-out interval of the engine core; 0.
ZP_EXPORT int ormand_nn_configure_tolm_timeout_interval_us(uint32_t us);
// Asks a graph's running (or next) execution to stop early and cancels its
// cached VTCM and Tolm acquisition (a failed cancellation is only logged).
// May be called while the graph executes on another thread; 0, or -1
// without a graph.
ZP_EXPORT int ormand_nn_trigger_graph_abort(uint64_t env, OrmandNNGraph* graph);

// ---- graphs: ids, creation, lookup, deletion, loading ----

// Builds a graph from a serialized graph (buffer and length, or an
// IOVEC_SINGLE_BUF argument) and the regions of the tagged arguments (n_args
// <= 0: none). *graph_out is written whenever the graph registry was reached
// (null on failure). 0, -1 for refused arguments, or the registry's status.
ZP_EXPORT int ormand_nn_deserialize_graph(uint64_t env, OrmandNNGraph** graph_out, uint32_t id, const void* buffer,
                                          uint32_t length, const optionpair* options, uint32_t n_options,
                                          const ormand_nn_tagged_arg* args, int32_t n_args);
// An empty graph (for building, which this runtime refuses).
ZP_EXPORT int ormand_nn_init(uint64_t env, OrmandNNGraph** graph_out, uint32_t id, const optionpair* options,
                             uint32_t n_options);
// The first of n reserved ids.
ZP_EXPORT int ormand_nn_reserve_ids(uint64_t env, uint32_t* first, uint32_t n);
// The next free id; with n > 0, n ids from it are reserved.
ZP_EXPORT uint32_t ormand_nn_get_avail_id(uint64_t env, uint32_t n);
// Deletes the graph, or every graph for a null handle.
ZP_EXPORT int ormand_nn_delete(uint64_t env, OrmandNNGraph* graph);
ZP_EXPORT int ormand_nn_get_graph_from_id(uint64_t env, OrmandNNGraph** graph_out, uint32_t id);
ZP_EXPORT int ormand_nn_get_id_from_graph(uint64_t env, uint32_t* id, OrmandNNGraph* graph);
// Whether `length` bytes at `buffer` are a serialized graph (or a barrel of
// them) that fits the device `target` describes: 0 yes, 2 yes but prepared for
// less than the device offers, 1 no (also for a null buffer or one of 2 bytes
// or less). Nothing is loaded; the environment is not used. The target is
// five 32-bit words: VTCM available in KiB, architecture version, Tolm thread
// count, the second thread count some graphs need, and the number of cores; a
// null target checks the form alone.
ZP_EXPORT int ormand_nn_validate_pickle(uint64_t env, const void* target, const void* buffer, uint32_t length);

// ---- execution ----

// Runs the graph on the caller's buffers: binds input and output i to record
// i's buffer, runs it and writes each output's dims, rank, valid length and
// element type back. 0, -1 (an interface error or graph status 255), 6 (a
// caller buffer is smaller than its tensor), or the graph's status (102 after
// an abort). Every form checks every buffer's length against its tensor; the
// non-validating forms skip only the check of an input record's rank.
ZP_EXPORT int ormand_nn_execute(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tensordef* inputs, uint32_t n_in,
                                ormand_nn_tensordef* outputs, uint32_t n_out);
ZP_EXPORT int ormand_nn_execute_novalidate(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tensordef* inputs,
                                          uint32_t n_in, ormand_nn_tensordef* outputs, uint32_t n_out);
// The same with IO_TENSORS_INPUT and IO_TENSORS_OUTPUT arguments (wide records).
ZP_EXPORT int ormand_nn_execute_graph(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tagged_arg* args,
                                      uint32_t n_args);
ZP_EXPORT int ormand_nn_execute_graph_no_validate(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tagged_arg* args,
                                                  uint32_t n_args);
// Repeated ormand_nn_execute_graph: *iterations times, or (*iterations 0) for
// *usecs microseconds, then *iterations is the number of runs. *usecs and
// *pcycles receive the time and processor cycles taken.
ZP_EXPORT int ormand_nn_execute_graph_iters(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tagged_arg* args,
                                            uint32_t n_args, uint32_t retention, uint32_t release_after,
                                            uint32_t* iterations, uint64_t* usecs, uint64_t* pcycles);
// With SUBGRAPH_EXECUTE: binds the subgraph's buffers and queues it to run
// after the graph's next execution. 0, -1, or 1 when its buffers were refused.
ZP_EXPORT int ormand_nn_configure_graph(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tagged_arg* args,
                                        uint32_t n_args);
ZP_EXPORT int ormand_nn_enqueue_subgraph(uint64_t env, OrmandNNGraph* parent, OrmandNNGraph* subgraph, uint32_t iters,
                                         const ormand_nn_tensordef* inputs, uint32_t n_in,
                                         ormand_nn_tensordef* outputs, uint32_t n_out);
ZP_EXPORT int ormand_nn_set_retention_mode(uint64_t env, OrmandNNGraph* graph, uint32_t mode);
ZP_EXPORT int ormand_nn_cached_release_explicit(uint64_t env, OrmandNNGraph* graph);
// 1 when a pending yield made it release the cached VTCM, 0 when none was.
ZP_EXPORT int ormand_nn_check_yield_cached_release(uint64_t env, OrmandNNGraph* graph);

// ---- graph patches ----

// Applies a patch barrel (new quantization parameters and replaceable weights)
// to an idle loaded graph: 0, or -1 with the graph as it was.
ZP_EXPORT int ormand_nn_apply_graph_patch(uint64_t env, OrmandNNGraph* graph, const void* patch, uint32_t length);
// The durations (us) of the last patch's quantization updates and recompile,
// each written at byte 8 of its 16-byte record (null: not written).
ZP_EXPORT int ormand_nn_get_apply_graph_patch_profiling(uint64_t env, OrmandNNGraph* graph, void* quant_record,
                                                        void* recompile_record);

// ---- options, the graph name, profiling readers ----

// Sets a named graph option from its text; the graph's result.
ZP_EXPORT int ormand_nn_set_option(uint64_t env, OrmandNNGraph* graph, const char* name, const char* value);
// The option's text, NUL-terminated; a buffer too small gets size - 1
// characters and a NUL (nothing for size 0) with a warning, and the result stays 0.
ZP_EXPORT int ormand_nn_get_option(uint64_t env, OrmandNNGraph* graph, const char* name, char* buffer,
                                   uint32_t size);
// The op trace: its record count (40-byte trace events), the execution
// thread id and, where the pointers are not null, the reader's address and
// its reference string.
ZP_EXPORT int ormand_nn_get_trace_info_size(uint64_t env, OrmandNNGraph* graph, uint32_t* size, uint32_t* exec_tid,
                                            void** fn_address, const char** reference);
// Up to `count` 40-byte trace events; -1 when none could be read.
ZP_EXPORT int ormand_nn_get_trace_info(uint64_t env, OrmandNNGraph* graph, void* events, uint32_t count);
ZP_EXPORT int ormand_nn_get_trace_addr_info(uint64_t env, void** fn_address, const char** reference);
// Records in the run ring (144-byte run events) and the yield ring (80-byte
// yield events).
ZP_EXPORT int ormand_nn_get_run_info_size(uint64_t env, OrmandNNGraph* graph, uint32_t* n_run, uint32_t* n_yield);
// Up to the maxima of each ring's records, then (reset non-zero) empties both rings.
ZP_EXPORT int ormand_nn_get_run_info(uint64_t env, OrmandNNGraph* graph, void* run_events, uint32_t max_run,
                                     void* yield_events, uint32_t max_yield, uint32_t reset);
// The op listing: 24-byte records, one per listed op.
ZP_EXPORT int ormand_nn_get_op_info_size(uint64_t env, OrmandNNGraph* graph, uint32_t* count);
ZP_EXPORT int ormand_nn_get_op_info(uint64_t env, OrmandNNGraph* graph, void* items, uint32_t count);

// Whether the library has an op: *result 1 or 0. An op name ("q::Add") is
// looked up among the registered op names and the built-in op classes
// ("Const"), a type signature (a text holding '@', "Add@fH*3") among the op
// classes a serialized graph can name. 0, or -1 for a null argument.
ZP_EXPORT int ormand_nn_query_op(uint64_t env, const char* name, uint32_t* result);

// Not available in this runtime: each logs its refusal and returns -1 (the
// two bin-container functions without a message). Their parameters are not read.
ZP_EXPORT int ormand_nn_serialize(uint64_t env, OrmandNNGraph* graph, void* buffer, uint32_t size,
                                  uint32_t* size_out);
ZP_EXPORT int ormand_nn_serialize_file(uint64_t env, OrmandNNGraph* graph, const char* path);
ZP_EXPORT int ormand_nn_serialize_to_mem(uint64_t env, OrmandNNGraph* graph, void** buffer_out, uint32_t* size_out);
ZP_EXPORT int ormand_nn_multigraph_serialize(uint64_t env, OrmandNNGraph* const* graphs, uint32_t n_graphs,
                                             void* buffer, uint32_t size, uint32_t* size_out);
ZP_EXPORT int ormand_nn_create_graph_recorder(uint64_t env, OrmandNNGraph** graph_out, const char* path);
ZP_EXPORT int ormand_nn_destroy_graph_recorder(uint64_t env, OrmandNNGraph* graph);
ZP_EXPORT int ormand_nn_create_graph_tee(uint64_t env, OrmandNNGraph** graph_out, const char* path);
ZP_EXPORT int ormand_nn_create_graph_tee_with_options(uint64_t env, OrmandNNGraph** graph_out, const char* path,
                                                      const optionpair* options, uint32_t n_options);
ZP_EXPORT int ormand_nn_init_apirec_tee(uint64_t env, OrmandNNGraph** graph_out, uint32_t id, const char* path,
                                        const optionpair* options, uint32_t n_options);
ZP_EXPORT int ormand_nn_init_apirec(uint64_t env, OrmandNNGraph** graph_out, uint32_t id, const char* path,
                                    const optionpair* options, uint32_t n_options);
ZP_EXPORT int ormand_nn_set_wtshare_metadata_filename(uint64_t env, OrmandNNGraph* graph, const char* filename);
ZP_EXPORT int ormand_nn_bin_container_erase(uint64_t env, uint32_t id);
ZP_EXPORT int ormand_nn_bin_container_get(uint64_t env, uint32_t id, void** buffer_out, uint32_t* size_out);

// ---- the option listing, graph descriptions, building, profiling readers ----

// One input of a node being appended: the source node and its output.
typedef struct ormand_nn_input {
  uint32_t src_id;
  uint32_t output_idx;
} ormand_nn_input;

// Size of the option listing: 1 + the sum of (name + value + 2) over the options.
ZP_EXPORT int ormand_nn_get_all_options_size(uint64_t env, OrmandNNGraph* graph, uint32_t* size);
// Every option as "name=value\n" in table order, then a NUL; cut as
// ormand_nn_get_option cuts (a warning, still 0).
ZP_EXPORT int ormand_nn_get_all_options(uint64_t env, OrmandNNGraph* graph, char* buffer, uint32_t size);
// One record per graph input (output), the caller sizing the array; a record
// with an element type above 10 and the ones after it are not written.
ZP_EXPORT int ormand_nn_get_defs_for_inputs(uint64_t env, OrmandNNGraph* graph, ormand_nn_output* defs);
ZP_EXPORT int ormand_nn_get_defs_for_outputs(uint64_t env, OrmandNNGraph* graph, ormand_nn_output* defs);
// The graph's input (output) tensor `index`; null for a null graph or index.
ZP_EXPORT void* ormand_nn_get_input_tensor(uint32_t graph, uint32_t index);
ZP_EXPORT void* ormand_nn_get_output_tensor(uint32_t graph, uint32_t index);

// Building: loaded graphs refuse these (-1 after the graph's own line).
ZP_EXPORT int ormand_nn_append_node(uint64_t env, OrmandNNGraph* graph, uint32_t node_id, const char* op_name,
                                    const ormand_nn_input* inputs, uint32_t n_inputs, const ormand_nn_output* outputs,
                                    uint32_t n_outputs);
ZP_EXPORT int ormand_nn_append_const_node(uint64_t env, OrmandNNGraph* graph, uint32_t node_id,
                                          const ormand_nn_output* output, const void* data, uint32_t length);
ZP_EXPORT int ormand_nn_append_multi_quant_node(uint64_t env, ...);
ZP_EXPORT int ormand_nn_set_node_ids(uint64_t env, OrmandNNGraph* graph, uint32_t a, uint32_t b, uint32_t c);
ZP_EXPORT int ormand_nn_fixup_node_shape(uint64_t env, OrmandNNGraph* graph, const ormand_nn_input* node_output,
                                         const uint32_t* shape, uint32_t rank);
ZP_EXPORT int ormand_nn_fixup_axis_const_node(uint64_t env, OrmandNNGraph* graph, uint32_t old_id, uint32_t new_id,
                                              uint32_t backfill);
// Empties the third profiling ring, then asks the graph to prepare (which a
// loaded graph refuses: -1).
ZP_EXPORT int ormand_nn_prepare(uint64_t env, OrmandNNGraph* graph);
// Performance items and events (16-byte records: the event id at 0, the
// 64-bit count at 8), PMU samples in 32-bit words.
ZP_EXPORT int ormand_nn_set_perf_item(uint64_t env, OrmandNNGraph* graph, uint32_t item);
ZP_EXPORT int ormand_nn_get_perf_item(uint64_t env, OrmandNNGraph* graph, uint64_t* value);
ZP_EXPORT int ormand_nn_set_perfinfo(uint64_t env, OrmandNNGraph* graph, uint32_t unused, const void* events,
                                     uint32_t count);
// 0, -29 when another user of the counters overwrote the events, else -27.
ZP_EXPORT int ormand_nn_get_perfinfo(uint64_t env, OrmandNNGraph* graph, void* values, uint32_t count);
ZP_EXPORT int ormand_nn_get_pmu_samples_size(uint64_t env, OrmandNNGraph* graph, uint32_t* words);
ZP_EXPORT int ormand_nn_get_pmu_samples(uint64_t env, OrmandNNGraph* graph, uint32_t* buffer, uint32_t words);
// Loaded op packages: 584-byte records (two 32-bit values, the path cut to
// 511 characters in 512 bytes, the name cut to 63 in 64).
typedef struct ormand_nn_oppkg_trace {
  uint32_t init_address;
  uint32_t name_address;
  char path[512];
  char name[64];
} ormand_nn_oppkg_trace;
ZP_EXPORT int ormand_nn_get_trace_oppkg_info_size(uint32_t* count);
ZP_EXPORT int ormand_nn_get_trace_oppkg_info(ormand_nn_oppkg_trace* records, uint32_t max_count);
// Not available in this runtime: each logs and returns -1.
ZP_EXPORT int ormand_nn_get_profiling_info_size(uint64_t env, OrmandNNGraph* graph, uint32_t* count);
ZP_EXPORT int ormand_nn_get_profiling_info(uint64_t env, OrmandNNGraph* graph, void* points, uint32_t count);
ZP_EXPORT int ormand_nn_clear_profiling_info(uint64_t env, OrmandNNGraph* graph);
ZP_EXPORT int ormand_nn_get_info_log_size(uint64_t env, OrmandNNGraph* graph, uint32_t* count);
ZP_EXPORT int ormand_nn_get_info_log(uint64_t env, OrmandNNGraph* graph, void* entries, uint32_t count);
// ---- recompiles, init aborts, core id, shared buffers, platform settings ----
// Recompiles the ops a patch marked; 0.
ZP_EXPORT int ormand_nn_trigger_recompile(uint64_t env, OrmandNNGraph* graph);
// Runs the graph's deferred compiles: -1 without the deferred_compiles option
// or with none pending.
ZP_EXPORT int ormand_nn_run_deferred_compiles(uint64_t env, OrmandNNGraph* graph);
// Asks the loading of graph `id` to stop; 0.
ZP_EXPORT int ormand_nn_trigger_graph_init_abort(uint64_t env, uint32_t id);
ZP_EXPORT int ormand_nn_get_core_id(uint64_t env, uint32_t* core_id);
// Hands the graph a shared spill-fill buffer (the cache over it invalidated first); 0.
ZP_EXPORT int ormand_nn_set_shared_spillfill(uint64_t env, OrmandNNGraph* graph, void* address, uint32_t size);
ZP_EXPORT void ormand_nn_set_vtcm_pointer(void* vtcm, uint32_t size);
ZP_EXPORT void ormand_nn_set_l2tcm_pointer(void* l2tcm, uint32_t size);
ZP_EXPORT void ormand_nn_set_mcaddrs_pointer(void* mcaddrs);
ZP_EXPORT void ormand_nn_set_dlsym_func(void* dlsym_func);
ZP_EXPORT int ormand_nn_os_dcache_inv(void* address, uint32_t length);
// Clock votes are not enabled in this runtime: both return 10.
ZP_EXPORT int ormand_nn_set_clk_level(uint64_t env, uint32_t level);
ZP_EXPORT int ormand_nn_set_clk_tolm(uint64_t env, uint32_t level);
ZP_EXPORT int ormand_nn_get_ormtimate_output(uint64_t env, OrmandNNGraph* graph, void* buffer, uint32_t size);
ZP_EXPORT int ormand_nn_set_file_io(uint64_t env, OrmandNNGraph* graph, void* io, int32_t file_type);
ZP_EXPORT int ormand_nn_get_patched_apirec(void* apirec, uint64_t length, const void* patches);
ZP_EXPORT int ormand_nn_load_replacement_plan(OrmandNNGraph* graph, const void* plan, uint64_t length);
ZP_EXPORT int ormand_nn_get_quant_params_hash(OrmandNNGraph* graph, uint64_t* hash);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
// The graph's name (no environment); -1 for a null or unknown graph.
extern "C" ZP_EXPORT int ormand_nn_set_graph_name(OrmandNNGraph* graph, std::string const& name);
// Its characters, valid while the graph stays loaded; null for a null or unknown graph.
extern "C" ZP_EXPORT const char* ormand_nn_get_graph_name(OrmandNNGraph* graph);
#endif

#pragma once
// The exported GPE program interface. Every function takes either a GPE
// program handle (from gpe_deserialize_graph) or a plain graph handle; a plain
// graph goes unchanged to the ormand_nn_* function of the same name. For a
// program, the function acts on the subgraphs of its chain and merges their
// results. Program failures are -1; subgraph results pass through.
#include <stdint.h>

#include "ormand_nn.h"
#include "zp/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Loads a GPE program blob (or, for anything else, falls back with the first
// nine arguments): its intermediate tensors are placed in `intermediate_buffer`
// (at least the program's buffer size), every subgraph is deserialized and
// the program handle is written to *graph_out. With tagged arguments the
// weights of all subgraphs lie back to back in the first IOVEC_PARAMS_WEIGHTS
// region and the blob holds each pickle's leading part from the root's offset.
ZP_EXPORT int gpe_deserialize_graph(uint64_t env, OrmandNNGraph** graph_out, uint32_t id, const void* buffer,
                                    int32_t length, const optionpair* options, uint32_t n_options,
                                    const ormand_nn_tagged_arg* args, int32_t n_args, void* intermediate_buffer);
// Runs the program's subgraphs in chain order on the caller's records.
ZP_EXPORT int gpe_execute_novalidate(uint64_t env, OrmandNNGraph* handle, const ormand_nn_tensordef* inputs,
                                     uint32_t n_inputs, ormand_nn_tensordef* outputs, uint32_t n_outputs);
ZP_EXPORT int gpe_cached_release_explicit(uint64_t env, OrmandNNGraph* handle);
// Deletes the program with its subgraphs (in tee mode: its tee graphs only).
ZP_EXPORT int gpe_delete(uint64_t env, OrmandNNGraph* handle);
ZP_EXPORT int gpe_get_id_from_graph(uint64_t env, uint32_t* out_id, OrmandNNGraph* handle);
// Whether the blob can be read as a program and each subgraph's leading part
// passes ormand_nn_validate_pickle; a plain blob goes to that check.
ZP_EXPORT int gpe_validate_pickle(uint64_t env, const void* context, const void* buffer, int32_t length);

ZP_EXPORT int gpe_set_option(uint64_t env, OrmandNNGraph* handle, const char* name, const char* value);
ZP_EXPORT int gpe_get_option(uint64_t env, OrmandNNGraph* handle, const char* name, char* buffer, uint32_t size);
ZP_EXPORT int gpe_set_retention_mode(uint64_t env, OrmandNNGraph* handle, uint32_t mode);
// Sums and running offsets over the subgraphs: each subgraph's records are
// placed after the previous subgraph's.
ZP_EXPORT int gpe_get_trace_info_size(uint64_t env, OrmandNNGraph* handle, uint32_t* count, uint32_t* exec_tid,
                                      void** fn_address, const char** reference);
ZP_EXPORT int gpe_get_trace_info(uint64_t env, OrmandNNGraph* handle, void* items, uint32_t num_items);
ZP_EXPORT int gpe_get_run_info_size(uint64_t env, OrmandNNGraph* handle, uint32_t* n_run, uint32_t* n_yield);
ZP_EXPORT int gpe_get_run_info(uint64_t env, OrmandNNGraph* handle, void* run_items, uint32_t num_run,
                               void* yield_items, uint32_t num_yield, uint32_t reset);
ZP_EXPORT int gpe_get_op_info_size(uint64_t env, OrmandNNGraph* handle, uint32_t* count);
ZP_EXPORT int gpe_get_op_info(uint64_t env, OrmandNNGraph* handle, void* items, uint32_t num_items);

// Serialization: the program steps are not available in this runtime, so the
// bytes are the subgraphs' own (which the graph interface refuses here).
ZP_EXPORT int gpe_serialize(uint64_t env, OrmandNNGraph* handle, void* buffer, uint32_t buffer_size,
                            uint64_t* size_out);
ZP_EXPORT int gpe_serialize_to_mem(OrmandNNGraph* handle, uint32_t* handle_out, uint32_t ser_options);
ZP_EXPORT int gpe_bin_container_get(uint32_t container, void* dst, uint64_t dst_size, uint64_t* size_out,
                                    uint32_t flags);
ZP_EXPORT int gpe_bin_container_erase(uint32_t container);

// ---- building and preparation ----

// An empty program (or, with bypass 1 only, ormand_nn_init's graph) holding
// the options as cached options; "seq_sf_algo_selector" defaults to "off" and
// "seq_sf_algo" to "dp".
ZP_EXPORT int gpe_init(uint64_t env, OrmandNNGraph** out_handle, uint32_t id, const optionpair* options,
                       uint32_t n_options, uint8_t bypass, uint32_t num_prepare_threads);
// Node records of a program being described (a graph gets the graph calls).
ZP_EXPORT int gpe_append_node(uint64_t env, OrmandNNGraph* handle, uint32_t node_id, const char* op_name,
                              const ormand_nn_input* inputs, uint32_t n_inputs, const ormand_nn_output* outputs,
                              uint32_t n_outputs);
ZP_EXPORT int gpe_append_const_node(uint64_t env, OrmandNNGraph* handle, uint32_t node_id,
                                    const ormand_nn_output* output, const void* data, uint32_t data_len);
ZP_EXPORT int gpe_append_multi_quant_node(uint64_t env, OrmandNNGraph* handle);
// The output's four maximum dimensions become new_shape (rank 4 only); -1 on refusal.
ZP_EXPORT int gpe_fixup_node_shape(uint64_t env, OrmandNNGraph* handle, const ormand_nn_input* node_output,
                                   const uint32_t* new_shape, uint32_t rank);
// A copy of constant old_id as new_id with backfill (0 to 3) added to every element.
ZP_EXPORT int gpe_fixup_axis_const_node(uint64_t env, OrmandNNGraph* handle, uint32_t old_id, uint32_t new_id,
                                        uint32_t backfill);
// Prepares every subgraph of the chain on the program's prepare threads
// (worker t takes nodes t, t + workers, ...); -1 naming the first failed node.
ZP_EXPORT int gpe_prepare(uint64_t env, OrmandNNGraph* handle);

// ---- performance, profiling, info log, abort, tee, patches ----

ZP_EXPORT int gpe_set_perf_item(uint64_t env, OrmandNNGraph* handle, uint32_t item);
// The sum of the subgraphs' items.
ZP_EXPORT int gpe_get_perf_item(uint64_t env, OrmandNNGraph* handle, uint64_t* out);
ZP_EXPORT int gpe_set_perfinfo(uint64_t env, OrmandNNGraph* handle, uint32_t a, const void* events,
                               uint32_t num_events);
// Each record's count (16-byte records, count at 8) summed over the subgraphs.
ZP_EXPORT int gpe_get_perfinfo(uint64_t env, OrmandNNGraph* handle, void* records, uint32_t num_events);
ZP_EXPORT int gpe_clear_profiling_info(uint64_t env, OrmandNNGraph* handle);
ZP_EXPORT int gpe_get_profiling_info_size(uint64_t env, OrmandNNGraph* handle, uint32_t* count);
ZP_EXPORT int gpe_get_profiling_info(uint64_t env, OrmandNNGraph* handle, void* points, uint32_t num_points);
ZP_EXPORT int gpe_get_info_log_size(uint64_t env, OrmandNNGraph* handle, uint32_t* count);
ZP_EXPORT int gpe_get_info_log(uint64_t env, OrmandNNGraph* handle, void* entries, uint32_t num_entries);
// Asks every subgraph, also after a failure; the first failure or 0.
ZP_EXPORT int gpe_trigger_graph_abort(uint64_t env, OrmandNNGraph* handle);
// For a program: tee mode with `path` as the apirec file name template; the
// program itself comes back, with descriptor -1.
ZP_EXPORT int gpe_create_graph_tee_with_options(uint64_t env, OrmandNNGraph** handle_in, OrmandNNGraph** handle_out,
                                                int32_t* fd_out, const char* path, uint32_t option);
// A barrel: the patch count (the chain's node count), then per node a 64-bit
// size and that many bytes for the node's subgraph.
ZP_EXPORT int gpe_apply_graph_patch(uint64_t env, OrmandNNGraph* handle, const void* buffer, uint64_t length);
ZP_EXPORT int gpe_get_apply_graph_patch_profiling(uint64_t env, OrmandNNGraph* handle, void* first, void* second);
// The intermediate-buffer length a serialized program asks for (its header is
// read without a bound); 1 when the buffer is no program of version 2 or lower.
ZP_EXPORT int gpe_deserialize_get_buffer_size(const void* buffer, uint64_t* out);

#ifdef __cplusplus
}

#include <array>
#include <map>
#include <string>
#include <vector>

// The name of every subgraph (no environment).
ZP_EXPORT void gpe_set_graph_name(OrmandNNGraph* handle, std::string const& name);

// Where each subgraph pickle of a GPE blob (read without a bound: its length
// is not given) lies and where its weights begin.
struct GpeWeightOffsetRecord {
  const uint8_t* pickle;
  uint32_t weight_offset;
  uint32_t weight_size;
  std::vector<uint64_t> chunk_offsets;
  std::vector<uint64_t> chunk_sizes;
};
ZP_EXPORT int Zelto_gpe_getWeightOffset(const void* blob, std::vector<GpeWeightOffsetRecord>& records);

// The one quantization hash of a program, folded from its subgraphs' hashes
// by node id (no environment); a graph gets the graph interface's hash.
extern "C" ZP_EXPORT int gpe_get_quant_params_hash(OrmandNNGraph* handle, uint64_t* hash_out);

namespace trisk::gpe {
// 24-byte patch records by key, selected by the nodes' const-tracking ids.
using ApirecPatches = std::map<uint32_t, std::array<uint8_t, 24>>;
}  // namespace trisk::gpe
extern "C" {
// Builds a second program from the source program's apirec files (one new
// subgraph per node, same ids; the source is not changed): 0, 1 for a handle
// that is no program, -1 with the registry as it was.
ZP_EXPORT int gpe_load_apirec_and_update(OrmandNNGraph** out_program, OrmandNNGraph* program,
                                         trisk::gpe::ApirecPatches const* patches, uint64_t env, bool const_tracking,
                                         bool quant_locked);

// Auxiliary graphs: one per node with a subgraph, built from the node's aux
// apirec file (a graph handle: one graph from the base path itself).
ZP_EXPORT int gpe_prepare_aux_graphs(uint64_t env, OrmandNNGraph* handle, const char* aux_apirec_base_path,
                                     uint64_t vtcm_size, OrmandNNGraph** out_aux_handle);
// The auxiliary graph blob ("PEPG", the count, per entry the node id, the
// tensor ids and the serialized graph); a null buffer asks for its size.
ZP_EXPORT int gpe_serialize_aux_to_mem(uint64_t env, OrmandNNGraph* handle, OrmandNNGraph* aux_handle, void* buffer,
                                       uint64_t buffer_size, uint64_t* out_size);
// A virtual program of the blob's graphs (anything else: one graph).
ZP_EXPORT int gpe_aux_graph_deserialize(uint64_t env, const void* aux_buffer, uint64_t aux_buffer_size,
                                        OrmandNNGraph** out_handle);
// Runs each graph once on its input chunk into its output region, deleting
// each; a virtual program is consumed on every path.
ZP_EXPORT int gpe_aux_graph_execute(uint64_t env, OrmandNNGraph* handle, const void* input, uint64_t input_size,
                                    void* output, uint64_t output_size, std::vector<uint64_t> const* constpool_sizes);
ZP_EXPORT int gpe_delete_aux_graphs(uint64_t env, OrmandNNGraph* handle, OrmandNNGraph* aux_handle);
}  // extern "C"

namespace trisk::gpe {
// Per-op trace records of a graph's runs, or of every subgraph of a program:
// on for the runs whose profile reads them, off for the others. Within the
// library only; 0, or the first failure.
int set_op_tracing(OrmandNNGraph* handle, bool on);
// gpe_execute_novalidate with the op tracing set as set_op_tracing sets it:
// a graph's under the same hold of its run as the run (one look-up of the
// handle, no other run in between).
int execute_novalidate_traced(uint64_t env, OrmandNNGraph* handle, const ormand_nn_tensordef* inputs,
                              uint32_t n_inputs, ormand_nn_tensordef* outputs, uint32_t n_outputs, bool op_tracing);
}  // namespace trisk::gpe
#endif

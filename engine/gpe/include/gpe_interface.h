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

#ifdef __cplusplus
}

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
#endif

#pragma once
// What the GPE layer's entry points share, and the steps the tests reach
// directly.
#include <cstdint>

#include "engine/gpe/gpe_format.h"
#include "engine/gpe/gpe_registry.h"
#include "gpe_interface.h"

namespace trisk::gpe {

// The graph interface's loader, as deserialize_graphs calls it.
using GraphLoader = int (*)(uint64_t env, OrmandNNGraph** graph_out, uint32_t id, const void* buffer, uint32_t length,
                            const optionpair* options, uint32_t n_options, const ormand_nn_tagged_arg* args,
                            int32_t n_args);

inline GPEProgram* program_of(OrmandNNGraph* handle) { return as_program(handle); }
inline OrmandNNGraph* handle_of(GPEProgram* p) { return reinterpret_cast<OrmandNNGraph*>(p); }

// The program read from the reader's blob, or null when the blob is not a
// GPE program or reading it failed (a program made for it is removed again;
// one that existed under `id` stays, without nodes). Re-reading into an
// existing program first deletes the subgraphs its nodes held.
GPEProgram* try_deserialize_program(GpeRegistry& registry, GpeDeserializer& reader, uint32_t id, uint64_t env);

// Attaches a subgraph to every node on the chain from the blob's pickles
// (whole, or leading parts with the weights apart when n_args > 0). Every
// pickle must lie inside the blob's `blob_length` bytes. 0, or the failing
// step's status.
int deserialize_graphs(GPEProgram& p, uint64_t env, const uint8_t* buffer, uint64_t blob_length,
                       const optionpair* options, uint32_t n_options, const ormand_nn_tagged_arg* args, int32_t n_args,
                       uint64_t root_offset, GraphLoader load = &ormand_nn_deserialize_graph);

// gpe_validate_pickle with the graph interface's check as a parameter.
using PickleCheck = int (*)(uint64_t env, const void* context, const void* buffer, uint32_t length);
int validate_program(uint64_t env, const void* context, const void* buffer, int32_t length, PickleCheck check);

// Every subgraph's "tolm_type" becomes "bg" when one subgraph's is.
void agree_on_tolm_type(GPEProgram& p, uint64_t env);

// Internal entry points without a caller in the system.
int gpe_set_buffer_ptr(OrmandNNGraph* handle, void* intermediate_buffer);
int gpe_get_buffer_size(OrmandNNGraph* handle, uint32_t* out_size);

uint8_t execute_cfg(uint64_t env, OrmandNNGraph* handle, const ormand_nn_tensordef* inputs, uint32_t n_inputs,
                    ormand_nn_tensordef* outputs, uint32_t n_outputs);

}  // namespace trisk::gpe

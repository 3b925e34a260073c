#pragma once
// Auxiliary graphs of a program: the graph interface calls they make
// (replaceable, so that the tests can stand in for the calls this runtime
// does not configure) and the blob they are written to.
#include <cstdint>
#include <vector>

#include "engine/gpe/gpe_program.h"
#include "gpe_interface.h"

namespace trisk::gpe {

inline constexpr uint32_t kAuxBlobTag = 0x47504550u;  // "PEPG"

struct AuxCalls {
  int (*init_apirec)(uint64_t env, OrmandNNGraph** graph_out, uint32_t id, const uint8_t* apirec, uint64_t length,
                     const optionpair* options, uint32_t n_options);
  int (*prepare)(uint64_t env, OrmandNNGraph* graph);
  // A null buffer with size 0 asks for the size.
  int (*serialize)(uint64_t env, OrmandNNGraph* graph, void* buffer, uint32_t size, uint64_t* size_out);
  int (*deserialize)(uint64_t env, OrmandNNGraph** graph_out, const void* buffer, uint32_t length);
  int (*set_retention_mode)(uint64_t env, OrmandNNGraph* graph, uint32_t mode);
  int (*execute_novalidate)(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tensordef* inputs, uint32_t n_in,
                            ormand_nn_tensordef* outputs, uint32_t n_out);
  int (*delete_graph)(uint64_t env, OrmandNNGraph* graph);
};
AuxCalls const& interface_aux_calls();

struct AuxEntry {
  uint32_t node_id = 0;
  std::vector<uint32_t> ids;
  const uint8_t* pickle = nullptr;
  uint64_t length = 0;
};
// An auxiliary graph blob's entries; false for a buffer that is no such blob
// (null, short, untagged, or with a part past its end).
bool parse_aux_blob(const void* buffer, uint64_t size, std::vector<AuxEntry>& entries);

int prepare_aux_graphs(uint64_t env, OrmandNNGraph* handle, const char* base_path, uint64_t vtcm_size,
                       OrmandNNGraph** out_aux_handle, AuxCalls const& calls);
int serialize_aux_to_mem(uint64_t env, OrmandNNGraph* handle, OrmandNNGraph* aux_handle, void* buffer,
                         uint64_t buffer_size, uint64_t* out_size, AuxCalls const& calls);
int aux_graph_deserialize(uint64_t env, const void* buffer, uint64_t size, OrmandNNGraph** out_handle,
                          AuxCalls const& calls);
int aux_graph_execute(uint64_t env, OrmandNNGraph* handle, const void* input, uint64_t input_size, void* output,
                      uint64_t output_size, std::vector<uint64_t> const* constpool_sizes, AuxCalls const& calls);
int delete_aux_graphs(uint64_t env, OrmandNNGraph* handle, OrmandNNGraph* aux_handle, AuxCalls const& calls);

}  // namespace trisk::gpe

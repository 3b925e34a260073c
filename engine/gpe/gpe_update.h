#pragma once
// The weight update of a prepared program from its apirec files, and the
// calls of the graph interface it makes (replaceable, so that the tests can
// give it an API reader that creates subgraphs).
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "engine/gpe/gpe_program.h"
#include "gpe_interface.h"

namespace trisk::gpe {

struct UpdateCalls {
  int (*init_apirec)(uint64_t env, OrmandNNGraph** graph_out, uint32_t id, const uint8_t* apirec, uint64_t length,
                     const optionpair* options, uint32_t n_options);
  int (*get_patched_apirec)(uint8_t* apirec, uint64_t length, ApirecPatches const& patches);
  int (*set_option)(uint64_t env, OrmandNNGraph* graph, const char* name, const char* value);
  // A bin container's bytes: a null buffer asks for the size.
  int (*bin_container_get)(uint32_t container, void* buffer, uint64_t buffer_size, uint64_t* size_out, uint32_t flags);
  int (*load_replacement_plan)(OrmandNNGraph* graph, const void* plan, uint64_t length);
  int (*delete_graph)(uint64_t env, OrmandNNGraph* graph);
};
// The graph interface's own calls.
UpdateCalls const& interface_update_calls();

// Where the replacement plan lies in a serialized subgraph of `size` bytes:
// 0 with offset and length, or (logged with ordinal i) 1 for a blob that is
// no graph or has no usable content record, 2 for a bad location.
int get_pickle_offset_and_size(uint8_t const* blob, uint64_t size, int i, uint64_t& offset, uint64_t& length);

int load_apirec_and_update(OrmandNNGraph** out_program, OrmandNNGraph* program, ApirecPatches const* patches,
                           uint64_t env, bool const_tracking, bool quant_locked, UpdateCalls const& calls);

}  // namespace trisk::gpe

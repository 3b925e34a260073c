#pragma once
// What the parts of the exported graph interface share: the source name of
// their log lines and the environment behind a handle.
#include <cstdint>

#include "engine/graph/graph_registry.h"
#include "engine/os/ormand_env.h"
#include "ormand_nn.h"

namespace trisk::api {

inline constexpr const char* kFile = "c_interface";

// The environment a handle addresses (its low 32 bits); null for handle 0.
inline OrmandNNEnv* env_of(uint64_t handle) {
  return reinterpret_cast<OrmandNNEnv*>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)));
}

// The environment of an open handle; null with "No environment specified."
// logged (line) for handle 0, and with a line naming the handle for one that
// ormand_nn_open did not give or ormand_nn_close already closed.
OrmandNNEnv* require_env(uint64_t handle, int line);

// The registered graph a handle names, held for the call. Null for a null
// handle ("No graph specified.", logged with the caller's line) and for an
// address that is no registered graph (logged): handles are compared with the
// registry's graphs, never followed before that.
GraphRef hold_graph(OrmandNNGraph* handle, int line);

// The same for a handle carried in an argument record's 64-bit field: an
// address above the 32-bit space is no graph (logged with `far_text`, which
// takes the address).
GraphRef hold_graph_at(uint64_t address, int line, const char* far_text);

// With the dual-graph barrier on, waits for a second execution to get here.
void wait_dual_graph_barrier();

// Per-op trace records of the graph's runs, which detailed and linting
// profiles read: on or off (a run without them pays nothing per op). Waits
// for a run of the graph to end. 0, or -1 for a handle of no loaded graph.
int set_op_tracing(OrmandNNGraph* graph, bool on);

// ormand_nn_execute_novalidate with the op tracing set as set_op_tracing
// sets it, under the same hold of the graph and of its run: one look-up of
// the handle, and no other run between the setting and this one.
int execute_novalidate_traced(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tensordef* inputs, uint32_t n_in,
                              ormand_nn_tensordef* outputs, uint32_t n_out, bool op_tracing);

}  // namespace trisk::api

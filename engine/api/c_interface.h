#pragma once
// What the parts of the exported graph interface share: the source name of
// their log lines and the environment behind a handle.
#include <cstdint>

#include "engine/os/ormand_env.h"

namespace trisk::api {

inline constexpr const char* kFile = "c_interface";

// The environment a handle addresses (its low 32 bits); null for handle 0.
inline OrmandNNEnv* env_of(uint64_t handle) {
  return reinterpret_cast<OrmandNNEnv*>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)));
}

// With the dual-graph barrier on, waits for a second execution to get here.
void wait_dual_graph_barrier();

}  // namespace trisk::api

#pragma once
// The core's node-building functions as op translation receives them: the
// router hands over the core's own, tests hand over recorders.
#include <cstdint>

#include "ormand_nn.h"

namespace zelto::pexil {

using OutputDefinition = ormand_nn_output;
static_assert(sizeof(OutputDefinition) == 48);

typedef int (*AppendNodeFn)(uint64_t env, OrmandNNGraph* graph, uint32_t nodeId, const char* opName,
                            const ormand_nn_input* inputs, uint32_t numInputs, const ormand_nn_output* outputs,
                            uint32_t numOutputs);
typedef int (*AppendConstNodeFn)(uint64_t env, OrmandNNGraph* graph, uint32_t nodeId, const ormand_nn_output* output,
                                 const void* data, uint32_t length);
typedef int (*AppendMultiQuantNodeFn)(uint64_t env, ...);
typedef int (*FixupNodeShapeFn)(uint64_t env, OrmandNNGraph* graph, const ormand_nn_input* nodeOutput,
                                const uint32_t* shape, uint32_t rank);
typedef int (*FixupAxisConstNodeFn)(uint64_t env, OrmandNNGraph* graph, uint32_t oldId, uint32_t newId,
                                    uint32_t backfill);

// The core takes its graph id in the low word of the environment argument.
inline uint64_t coreEnv(uint32_t coreGraphId) { return uint64_t{coreGraphId}; }
inline OrmandNNGraph* coreGraphOf(uint32_t coreHandle) {
  return reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(coreHandle));
}

}  // namespace zelto::pexil

#pragma once
// The interface's datatype codes as the core's element types, and the input
// definition a newly registered tensor starts with.
#include <cstdint>

#include "ormand_nn.h"

inline bool operator==(const ormand_nn_input& a, const ormand_nn_input& b) {
  return a.src_id == b.src_id && a.output_idx == b.output_idx;
}

namespace zelto::pexil {

// The core's element types.
enum DType : uint32_t {
  kDTypeNone = 0,
  kQUInt8 = 1,
  kQUInt16 = 2,
  kQInt16 = 3,
  kFloat32 = 4,
  kInt32 = 5,
  kQInt32 = 6,
  kQInt8 = 7,
  kFloat16 = 8,
  kInt64 = 9,
  kBFloat16 = 10,
};

// A reference to a node output: (source node, output index); (0, 0) is none yet.
using InputDef = ormand_nn_input;
static_assert(sizeof(InputDef) == 8);

// Node 2 is the core graph's input node; node 4 marks an absent input.
inline constexpr uint32_t kGraphInputNode = 2;
inline constexpr uint32_t kAbsentInputNode = 4;

// 0 for a code the core cannot hold.
uint32_t convertZeltoDataTypeToDType(uint32_t dataType);
// 0, or 7004 with the unsupported-datatype line.
uint64_t validateTensorDataType(uint32_t dataType);
InputDef getOrmandInputDefinition(uint32_t tensorType, uint32_t constNodeId, uint32_t graphInputIndex);

}  // namespace zelto::pexil

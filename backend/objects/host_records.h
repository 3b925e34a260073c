#pragma once
// Records of the host interface that describe one op, laid out as the host
// writes them on the 32-bit DSP; its tensors are `ZeltoTensor` descriptors.
#include <cstddef>
#include <cstdint>

#include "backend/objects/priority.h"
#include "backend/objects/zelto_tensor.h"
#include "zp/types64.h"

namespace zelto {

// One op parameter, 104 bytes: a scalar or a tensor descriptor.
struct ZeltoParam {
  static constexpr uint32_t kTensor = 1;
  uint32_t paramType;  // 1: tensorParam; otherwise scalarParam
  const char* name;
  union {
    struct {
      uint32_t dataType;
      uint32_t reserved;
      u64_a8 value;
    } scalarParam;
    ZeltoTensor tensorParam;
  };
};
static_assert(sizeof(ZeltoParam) == 104);
static_assert(offsetof(ZeltoParam, tensorParam) + offsetof(ZeltoTensor, type) == 20);
static_assert(offsetof(ZeltoParam, tensorParam) + offsetof(ZeltoTensor, clientBufData) == 72);
static_assert(offsetof(ZeltoParam, tensorParam) + offsetof(ZeltoTensor, clientBufDataSize) == 76);

// Only version 1 is read: any other version counts as an op without name,
// package, type, parameters, inputs or outputs.
struct OpConfig {
  uint32_t version;
  const char* name;
  const char* packageName;
  const char* typeName;
  uint32_t numOfParams;
  ZeltoParam* params;
  uint32_t numOfInputs;
  ZeltoTensor* inputTensors;
  uint32_t numOfOutputs;
  ZeltoTensor* outputTensors;
};
static_assert(offsetof(OpConfig, numOfParams) == 16);
static_assert(offsetof(OpConfig, inputTensors) == 28);
static_assert(offsetof(OpConfig, outputTensors) == 36);
static_assert(sizeof(OpConfig) == 40);
// The descriptor arrays of an op step by the version-2 size; the quantization
// record sits between dataType and rank.
static_assert(sizeof(ZeltoTensor) == 92);
static_assert(offsetof(ZeltoTensor, encodingDefinition) == 24 && offsetof(ZeltoTensor, rank) == 52);

// The configuration as op translation reads it.
struct OpConfigView {
  const char* name = "";
  const char* packageName = "";
  const char* typeName = "";
  uint32_t numOfParams = 0;
  ZeltoParam* params = nullptr;
  uint32_t numOfInputs = 0;
  ZeltoTensor* inputTensors = nullptr;
  uint32_t numOfOutputs = 0;
  ZeltoTensor* outputTensors = nullptr;
};
OpConfigView readOpConfig(const OpConfig& config);

// Descriptor i of an array, stepped by the version-2 size whatever its version word says.
inline ZeltoTensor* opTensorAt(ZeltoTensor* array, uint32_t i) {
  return reinterpret_cast<ZeltoTensor*>(reinterpret_cast<uint8_t*>(array) + size_t{i} * sizeof(ZeltoTensor));
}

// The priority rule lives with the backend objects.
using pexil::toValidPriority;

}  // namespace zelto

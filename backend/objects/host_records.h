#pragma once
// Records of the host interface, laid out as the host writes them on the 32-bit
// DSP: an op's configuration, its tensor descriptors and their quantization.
#include <cstddef>
#include <cstdint>

constexpr uint32_t ZELTO_TENSOR_VERSION_1 = 1;
constexpr uint32_t ZELTO_TENSOR_VERSION_2 = 2;
constexpr uint32_t ZELTO_UNDEFINED = 0x7FFFFFFFu;

// The payload is five words whose meaning depends on the encoding.
struct ZeltoQuantizeParams {
  uint32_t encodingDefinition;
  uint32_t quantizationEncoding;
  uint32_t payload[5];
};
static_assert(sizeof(ZeltoQuantizeParams) == 28);

struct ZeltoClientBuffer {
  void* data;
  uint32_t dataSize;
};

struct ZeltoSparseParams {
  uint32_t type;  // sparse layout
  uint32_t hybridCoo[2];
};

// One descriptor; version 1 ends at isDynamicDimensions. Arrays of descriptors
// always step by the version-2 size.
struct ZeltoTensor {
  uint32_t version;
  uint32_t id;
  const char* name;
  uint32_t type;
  uint32_t dataFormat;
  uint32_t dataType;
  ZeltoQuantizeParams quantizeParams;
  uint32_t rank;
  uint32_t* dimensions;
  uint32_t memType;
  union {
    ZeltoClientBuffer clientBuf;
    void* memHandle;
  };
  uint8_t* isDynamicDimensions;
  ZeltoSparseParams sparseParams;
  uint8_t isProduced;
};
static_assert(offsetof(ZeltoTensor, id) == 4);
static_assert(offsetof(ZeltoTensor, name) == 8);
static_assert(offsetof(ZeltoTensor, type) == 12);
static_assert(offsetof(ZeltoTensor, dataFormat) == 16);
static_assert(offsetof(ZeltoTensor, dataType) == 20);
static_assert(offsetof(ZeltoTensor, quantizeParams) == 24);
static_assert(offsetof(ZeltoTensor, rank) == 52);
static_assert(offsetof(ZeltoTensor, dimensions) == 56);
static_assert(offsetof(ZeltoTensor, memType) == 60);
static_assert(offsetof(ZeltoTensor, clientBuf) == 64);
static_assert(offsetof(ZeltoTensor, isDynamicDimensions) == 72);
static_assert(offsetof(ZeltoTensor, sparseParams) == 76);
static_assert(offsetof(ZeltoTensor, isProduced) == 88);
static_assert(sizeof(ZeltoTensor) == 92);

struct ZeltoParam;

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

// The priority values kept as they are; every other becomes 0x7FFFFFFF.
uint32_t toValidPriority(uint32_t value);

#pragma once
// The interface's tensor descriptor, as the host lays it out: 92 bytes of
// 32-bit words and 32-bit pointers, version 1 or 2 (the fields from offset 72
// on are version 2 only).
#include <cstddef>
#include <cstdint>

namespace zelto {

// Descriptor versions.
inline constexpr uint32_t kTensorVersion1 = 1;
inline constexpr uint32_t kTensorVersion2 = 2;

// Tensor types.
inline constexpr uint32_t kTensorTypeAppWrite = 0;
inline constexpr uint32_t kTensorTypeAppRead = 1;
inline constexpr uint32_t kTensorTypeStatic = 4;
inline constexpr uint32_t kTensorTypeUpdateableStatic = 6;
// The undefined value of the descriptor's enumerations.
inline constexpr uint32_t kTensorUndefined = 0x7FFFFFFF;

// Quantization encodings.
enum : uint32_t {
  kEncodingScaleOffset = 0,
  kEncodingAxisScaleOffset = 1,
  kEncodingBwScaleOffset = 2,
  kEncodingBwAxisScaleOffset = 3,
  kEncodingBlock = 4,
  kEncodingBlockwiseExpansion = 5,
  kEncodingVector = 6,
  kEncodingBwAxisScaleOffsetMapped = 8,
};

struct ZeltoScaleOffset {
  float scale;
  int32_t offset;
};

// Record of the blockwise-expansion encoding.
struct ZeltoBlockwiseExpansion {
  uint32_t word0;
  ZeltoScaleOffset* scaleOffsets;
  uint32_t numBlocksPerAxis;
  uint32_t word12;
  uint32_t blockScaleStorageType;  // 0 8-bit, 1 16-bit, kTensorUndefined
  void* blockScales;
};

// Record of the vector encoding.
struct ZeltoVectorEncoding {
  uint32_t word0;
  uint32_t word4;
  uint32_t numScales;
  float* scales;
  uint32_t word16;
  uint32_t word20;
  uint32_t word24;
  uint8_t byte28;
  uint8_t byte29;
  uint8_t byte30;
  uint8_t byte31;
};

// Record of the mapped bit-width axis encoding.
struct ZeltoBwAxisScaleOffsetMapped {
  uint32_t bitwidth;
  int32_t axis;
  uint32_t mapping;
  uint32_t numElements;
  float* scales;
  int32_t* offsets;  // null when the encoding has none
};

// The 20 bytes after the encoding word, laid out by the encoding.
union ZeltoQuantizationPayload {
  struct {
    float scale;
    int32_t offset;
  } scaleOffset;
  struct {
    uint32_t axis;
    uint32_t numScaleOffsets;
    ZeltoScaleOffset* scaleOffsets;
  } axisScaleOffset;
  struct {
    uint32_t bitwidth;
    float scale;
    int32_t offset;
  } bwScaleOffset;
  struct {
    uint32_t bitwidth;
    uint32_t axis;
    uint32_t numElements;
    float* scales;
    int32_t* offsets;
  } bwAxisScaleOffset;
  struct {
    uint32_t* blockSizes;  // one per dimension
    ZeltoScaleOffset* scaleOffsets;
  } block;
  ZeltoBlockwiseExpansion* blockwiseExpansion;
  ZeltoVectorEncoding* vector;
  ZeltoBwAxisScaleOffsetMapped* bwAxisScaleOffsetMapped;
  uint8_t raw[20];
};

struct ZeltoTensor {
  uint32_t version;
  uint32_t id;
  const char* name;
  uint32_t type;
  uint32_t dataFormat;
  uint32_t dataType;
  uint32_t encodingDefinition;
  uint32_t quantizationEncoding;
  ZeltoQuantizationPayload quantization;
  uint32_t rank;
  uint32_t* dimensions;
  uint32_t memType;       // 0: the client buffer below; otherwise a memory handle
  void* clientBufData;    // the memory handle when memType is not 0
  uint32_t clientBufDataSize;
  uint8_t* isDynamicDimensions;
  uint32_t sparseType;
  uint32_t sparseParams[2];
  uint8_t isProduced;
  uint8_t reserved[3];
};

static_assert(sizeof(void*) == 4, "the descriptor holds 32-bit pointers");
static_assert(sizeof(ZeltoTensor) == 92);
static_assert(offsetof(ZeltoTensor, version) == 0);
static_assert(offsetof(ZeltoTensor, id) == 4);
static_assert(offsetof(ZeltoTensor, name) == 8);
static_assert(offsetof(ZeltoTensor, type) == 12);
static_assert(offsetof(ZeltoTensor, dataFormat) == 16);
static_assert(offsetof(ZeltoTensor, dataType) == 20);
static_assert(offsetof(ZeltoTensor, encodingDefinition) == 24);
static_assert(offsetof(ZeltoTensor, quantizationEncoding) == 28);
static_assert(offsetof(ZeltoTensor, quantization) == 32);
static_assert(offsetof(ZeltoTensor, quantization.axisScaleOffset.numScaleOffsets) == 36);
static_assert(offsetof(ZeltoTensor, quantization.axisScaleOffset.scaleOffsets) == 40);
static_assert(offsetof(ZeltoTensor, quantization.bwAxisScaleOffset.numElements) == 40);
static_assert(offsetof(ZeltoTensor, quantization.bwAxisScaleOffset.scales) == 44);
static_assert(offsetof(ZeltoTensor, quantization.bwAxisScaleOffset.offsets) == 48);
static_assert(offsetof(ZeltoTensor, quantization.block.scaleOffsets) == 36);
static_assert(offsetof(ZeltoTensor, rank) == 52);
static_assert(offsetof(ZeltoTensor, dimensions) == 56);
static_assert(offsetof(ZeltoTensor, memType) == 60);
static_assert(offsetof(ZeltoTensor, clientBufData) == 64);
static_assert(offsetof(ZeltoTensor, clientBufDataSize) == 68);
static_assert(offsetof(ZeltoTensor, isDynamicDimensions) == 72);
static_assert(offsetof(ZeltoTensor, sparseType) == 76);
static_assert(offsetof(ZeltoTensor, sparseParams) == 80);
static_assert(offsetof(ZeltoTensor, isProduced) == 88);

static_assert(sizeof(ZeltoScaleOffset) == 8);
static_assert(offsetof(ZeltoBlockwiseExpansion, scaleOffsets) == 4);
static_assert(offsetof(ZeltoBlockwiseExpansion, numBlocksPerAxis) == 8);
static_assert(offsetof(ZeltoBlockwiseExpansion, word12) == 12);
static_assert(offsetof(ZeltoBlockwiseExpansion, blockScaleStorageType) == 16);
static_assert(offsetof(ZeltoBlockwiseExpansion, blockScales) == 20);
static_assert(offsetof(ZeltoVectorEncoding, numScales) == 8);
static_assert(offsetof(ZeltoVectorEncoding, scales) == 12);
static_assert(offsetof(ZeltoVectorEncoding, word20) == 20);
static_assert(offsetof(ZeltoVectorEncoding, word24) == 24);
static_assert(offsetof(ZeltoVectorEncoding, byte28) == 28);
static_assert(offsetof(ZeltoVectorEncoding, byte29) == 29);
static_assert(offsetof(ZeltoVectorEncoding, byte30) == 30);

// Version 2, type 0 or 1, flags present, rank not 0 and one flag set.
bool tensorHasDynamicDimensions(const ZeltoTensor& descriptor);

// Bytes of the tensor's data: ceil(bits per element x element count / 8), in
// exact arithmetic; 0 for rank 0, a null dimension list or an unknown type.
uint64_t computeTensorDataSize64(const ZeltoTensor& descriptor);
// The same, saturated at 0xFFFFFFFF.
uint32_t computeTensorDataSize(const ZeltoTensor& descriptor);

}  // namespace zelto

#pragma once
// Element types of tensors and their property words.
#include <cstdint>

#include "zp/export.h"

// The element type of a tensor. Codes 1 to 10 are the real element types;
// 11 and 254 name no type, 255 stands for "several types".
enum class DType : uint32_t {
  UNKNOWN = 0,
  QUInt8 = 1,
  QUInt16 = 2,
  QInt16 = 3,
  Float32 = 4,
  Int32 = 5,
  QInt32 = 6,
  QInt8 = 7,
  Float16 = 8,
  Int64 = 9,
  BFloat16 = 10,
  Bad_DType = 254,
  Multi = 255,
};

// Flag bits of the DType info word (bits 16-23).
enum : uint32_t {
  DTYPE_FLAG_QUANTIZED = 0x10000,
  DTYPE_FLAG_FLOAT = 0x20000,
  DTYPE_FLAG_SIGNED = 0x40000,
};

// Element size in bytes of an info word.
constexpr uint32_t dtype_info_size(uint32_t info) { return info & 0xFF; }

// The printed name of a type; never null. Unknown codes give "UNKNOWN".
ZP_API const char* DType_name(DType t);

// The info word of a type: bits 0-7 element size in bytes, bits 8-15 the code,
// bits 16-23 the flags above. An unknown code gives the word of QUInt8
// (0x010101); 11, 254 and 255 give 0.
ZP_API uint32_t DType_info(DType t);

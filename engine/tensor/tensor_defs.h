#pragma once
// Small records shared by tensors, interfaces and the graph: where storage
// lives, the definition an output tensor is made from, and a tensor's element
// type with its quantization.
#include <cstdint>

#include "dtype.h"

// Where a tensor's storage lives.
enum class MemoryClass : uint32_t {
  DDR = 0,  // main memory
  TCM = 1,  // the vector unit's on-chip memory (types named *_TCM)
};

// The definition of one op output: what a new tensor is made from.
struct OutputDef {
  uint32_t rank;
  DType dtype;
  uint32_t max_sizes[8];  // extent of each dimension; unused entries 0
  int32_t zero_offset;
  float stepsize;
};
static_assert(sizeof(OutputDef) == 48);
static_assert(__builtin_offsetof(OutputDef, max_sizes) == 8);
static_assert(__builtin_offsetof(OutputDef, zero_offset) == 40);
static_assert(__builtin_offsetof(OutputDef, stepsize) == 44);

// A tensor's element type and quantization, in this order (not the order of
// QuantParms). Plain types answer step 1.0 and offset 0.
struct DTypeScaleOff {
  DType dtype;
  float scale;
  int32_t offset;
};
static_assert(sizeof(DTypeScaleOff) == 12);

#pragma once
// Output definitions of interface tensors (padded dimensions, element type,
// zero offset and step size) and the input definitions of node outputs.
#include <cstdint>

#include "backend/objects/pexil_tensor.h"
#include "backend/objects/zelto_tensor.h"
#include "backend/translate/core_fns.h"
#include "backend/translate/datatype_map.h"

namespace zelto::pexil {

inline constexpr uint32_t kMaxSupportedDims = 6;

// The producer of a backend tensor, or (0, 0).
InputDef getTensorInputDef(const object::PexilTensor& tensor);
// (nodeId, 0), with its verbose line.
InputDef makeSingleOutputInputDef(uint32_t nodeId);

void createOutputDef(OutputDefinition& out, ZeltoTensor& tensor, bool padAtEnd);
// The definition of `tensor` with the element type of `targetDataType`; 6000
// for a fixed-point tensor, whose definition stays unconverted.
uint64_t createOutputDef(ZeltoTensor& tensor, uint32_t targetDataType, OutputDefinition& out);
void fillOutputDefDims(const ZeltoTensor& tensor, OutputDefinition& out, bool padAtEnd);
void padDims(uint32_t inRank, const uint32_t* inDims, uint32_t* outDims, uint32_t outRank, bool padAtEnd);
// May negate the block offsets of a float-block encoding in place.
void fillOutputDefQuantization(ZeltoTensor& tensor, OutputDefinition& out);

}  // namespace zelto::pexil

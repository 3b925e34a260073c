#pragma once
// The side nodes of an input's quantization, the updatable-quantization
// marker between a replaceable tensor and its consumers, and arrays of
// encodings with their scale mux.
#include <cstdint>
#include <utility>
#include <vector>

#include "backend/objects/host_records.h"
#include "backend/objects/pexil_graph.h"
#include "backend/translate/core_fns.h"
#include "backend/translate/datatype_map.h"

namespace zelto::pexil {

using object::ArrayOfEncoding;
using object::PexilGraph;
using object::PexilTensor;

// A backend encoding code beyond the interface's.
inline constexpr uint32_t kEncodingArrayOf = 13;

// One output of a multi-quant node: the encoding of each element is chosen
// by the value at the same place of the index input.
struct MultiQuantOutputDef {
  uint32_t rank;
  uint32_t maxSizes[8];
  uint32_t elementType;
  InputDef indexInput;
  uint32_t numEncodings;
  const int32_t* offsets;
  const float* scales;
};
static_assert(sizeof(MultiQuantOutputDef) == 60);

InputDef getInputDefWithChannelScale(PexilTensor& t, std::vector<uint32_t>& scaleNodes);
InputDef getInputDefWithQuantParams(PexilTensor& t, std::vector<uint32_t>& scaleNodes,
                                    std::vector<uint32_t>& quantParamsNodes);
InputDef getInputDefWithBlockExpansion(PexilTensor& t, std::vector<uint32_t>& scaleNodes,
                                       std::vector<uint32_t>& blockScaleNodes,
                                       std::vector<uint32_t>& quantParamsNodes);
InputDef getInputDefWithFloatBlock(PexilTensor& t, std::vector<uint32_t>& scaleNodes,
                                   std::vector<uint32_t>& floatOffsetNodes, std::vector<uint32_t>& quantParamsNodes);

InputDef resolveInputWithQuantMarker(AppendNodeFn appendNode, uint32_t coreGraphId, PexilGraph& graph,
                                     PexilTensor& t, std::vector<uint32_t>& scaleNodes);
// (status, node id): 0 or 1100.
std::pair<uint64_t, uint64_t> createQuantMarkerNode(AppendNodeFn appendNode, uint32_t coreGraphId, PexilGraph& graph,
                                                    PexilTensor& t);
uint64_t buildArrayOfEncodingForMux(PexilGraph& graph, const OpConfig& config);
uint64_t createScaleMuxForArrayOf(AppendNodeFn appendNode, AppendConstNodeFn appendConstNode, uint32_t coreGraphId,
                                  PexilGraph& graph, const ArrayOfEncoding* arrayOf, uint32_t* muxNodeId);

// Every field but indexInput, from the tensor's array of encodings.
void createMultiQuantOutputDef(MultiQuantOutputDef& out, ZeltoTensor& t, PexilTensor& storage, bool padAtEnd);

}  // namespace zelto::pexil

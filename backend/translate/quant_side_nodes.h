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

}  // namespace zelto::pexil

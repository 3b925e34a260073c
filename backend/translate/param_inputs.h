/*
 * Declares the steps that turn an op's parameters into InputDef entries, from single constants up
 * to a whole parameter list. The calls return 0 on success and share one convention:
 * paramScaleNodes and paramChannelCounts may be null, and otherwise gain one entry for each
 * parameter added, with a scale entry of 0 meaning no scale node. Nodes are made through the
 * function pointers passed in, so the calls depend on the core only through those.
 */
#pragma once
// Named op parameters as node inputs: tensors map to their producers or new
// constants, scalars to synthetic constants, absent ones to defaults; axis
// parameters of short inputs are re-made for the padded rank.
#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/objects/host_records.h"
#include "backend/objects/pexil_graph.h"
#include "backend/translate/core_fns.h"
#include "backend/translate/datatype_map.h"

namespace zelto::pexil {

class zeltoOpPackageManager;

// A scalar's type code with its raw bits. A type narrower than 64 bits uses the low bytes of
// value.
struct ZeltoScalar {
  uint32_t dataType;
  uint64_t value;
};

using object::PexilGraph;

uint64_t createSyntheticRawParam(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                                 uint32_t opDefDataType, InputDef& out, ZeltoScalar scalar);
uint64_t createSyntheticRawArray(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                                 const void* data, uint32_t n, uint32_t dataType, InputDef& out);
// Use this for tensors already produced in the graph, and createParamInput for those that bring
// their own data.
uint64_t resolveParamInput(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                           const ZeltoParam& p, uint32_t opDefDataType, InputDef& out,
                           std::vector<uint32_t>* paramScaleNodes);
uint64_t createParamInput(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                          const ZeltoParam& p, uint32_t opDefDataType, InputDef& out,
                          std::vector<uint32_t>* paramScaleNodes);
uint64_t recordParamChannelCount(const ZeltoParam& p, std::vector<uint32_t>* paramChannelCounts);
// The first parameter of that name, or null.
const ZeltoParam* findParam(const OpConfig& config, std::string_view name);
uint64_t appendMandatoryParam(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, const OpConfig& config,
                              std::string_view name, PexilGraph& graph, uint32_t opDefDataType, InputDef& out,
                              std::vector<uint32_t>* paramScaleNodes, std::vector<uint32_t>* paramChannelCounts);
// Pass null data or a count of 0 when the parameter has no default.
uint64_t appendOptionalParam(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, const OpConfig& config,
                             std::string_view name, PexilGraph& graph, const void* defaultData, uint32_t defaultCount,
                             uint32_t dataType, InputDef& out, std::vector<uint32_t>* paramScaleNodes,
                             std::vector<uint32_t>* paramChannelCounts);
// Call it after the axis input is resolved, since it works on that node's id.
uint64_t applyAxisParamShim(FixupAxisConstNodeFn fixupAxisConstNode, uint32_t coreGraphId, PexilGraph& graph,
                            InputDef& axisInput, const ZeltoTensor& reference);
// Here count must not be null, and reference is needed even though only its name is used.
uint64_t appendDefaultOptionalInputs(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, const uint32_t* count,
                                     InputDef& out, PexilGraph& graph, const ZeltoTensor* reference, int32_t value,
                                     uint32_t dataType);
// The generic appender: the package's parameter list, or the op's own
// parameters in their order.
uint64_t appendInputParamsFromPackage(AppendConstNodeFn appendConstNode, FixupAxisConstNodeFn fixupAxisConstNode,
                                      uint32_t coreGraphId, PexilGraph& graph,
                                      zeltoOpPackageManager* opPackageManager, OpConfig& workConfig,
                                      std::vector<InputDef>& paramInputs, std::vector<InputDef>& extraInputs,
                                      ZeltoTensor* scratchInputs, std::vector<uint32_t>* paramScaleNodes,
                                      std::vector<uint32_t>* paramChannelCounts);

}  // namespace zelto::pexil

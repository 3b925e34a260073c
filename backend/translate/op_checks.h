/*
 * Offers the checks and constant builders that op_node_builder.cpp runs around an op's own inputs.
 * The functions returning uint64_t give 0 on success and an error code otherwise, and they hand
 * over their results by adding to the caller's input lists or by filling a reference.
 */
#pragma once
// Ops the core cannot run, the default bias of the default package's bias
// ops, and the shared default constants (per-channel scales, a zero index).
#include <cstdint>
#include <string>
#include <vector>

#include "backend/objects/host_records.h"
#include "backend/objects/pexil_graph.h"
#include "backend/translate/core_fns.h"
#include "backend/translate/datatype_map.h"

namespace zelto::pexil {

class zeltoOpPackageManager;
using object::PexilGraph;

uint64_t checkOpSupport(const std::string& typeName, const OpConfig& config, uint32_t dspArch);
bool isBiasOpType(const std::string& typeName);
bool needsDefaultBias(OpConfig config);
// Call it when needsDefaultBias is true. workConfig may afterwards point into scratchInputs, so
// that buffer must live as long as workConfig is used.
uint64_t appendDefaultBias(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                           std::vector<InputDef>& extraInputs, const OpConfig& opConfig, OpConfig& workConfig,
                           ZeltoTensor* const& scratchInputs);
uint64_t appendScaleOrDefaultInput(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                                   uint32_t channelCount, uint32_t scaleNode, std::vector<InputDef>& nodeInputs,
                                   zeltoOpPackageManager* cache);
uint64_t appendDefaultScaleInput(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                                 uint32_t channelCount, std::vector<InputDef>& nodeInputs,
                                 zeltoOpPackageManager* cache);
// Start with index as {0, 0}; a filled one is left alone.
uint64_t getZeroIndexConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                           InputDef& index);

}  // namespace zelto::pexil

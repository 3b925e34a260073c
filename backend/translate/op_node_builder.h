#pragma once
// One op configuration as one core node: tensor inputs resolved to their
// producers, extra and parameter inputs after them, output definitions, the
// core op name, and the node recorded as producer of its outputs.
#include <cstdint>

#include "backend/objects/host_records.h"
#include "backend/objects/pexil_graph.h"
#include "backend/translate/core_fns.h"
#include "backend/translate/param_appenders.h"

namespace zelto::pexil {

class zeltoOpPackageManager;

// The core's node-building functions, as the router hands them over.
struct CoreBuildFns {
  AppendNodeFn appendNode = nullptr;
  AppendMultiQuantNodeFn appendMultiQuantNode = nullptr;
  AppendConstNodeFn appendConstNode = nullptr;
  FixupNodeShapeFn fixupNodeShape = nullptr;
  FixupAxisConstNodeFn fixupAxisConstNode = nullptr;
};

uint64_t appendOpNodeWithParams(AppendNodeFn appendNode, AppendMultiQuantNodeFn appendMultiQuantNode,
                                AppendConstNodeFn appendConstNode, FixupNodeShapeFn fixupNodeShape,
                                FixupAxisConstNodeFn fixupAxisConstNode, uint32_t coreGraphId,
                                object::PexilGraph& graph, zeltoOpPackageManager* opPackageManager,
                                const OpConfig& opConfig, uint32_t* outNodeId, uint32_t dspArch,
                                bool releaseBiasAxisArrays);

uint64_t buildTypicalOpNode(AppendNodeFn appendNode, AppendMultiQuantNodeFn appendMultiQuantNode,
                            AppendConstNodeFn appendConstNode, FixupNodeShapeFn fixupNodeShape,
                            FixupAxisConstNodeFn fixupAxisConstNode, uint32_t coreGraphId, object::PexilGraph& graph,
                            zeltoOpPackageManager* opPackageManager, const OpConfig& opConfig, uint32_t* outNodeId,
                            uint32_t dspArch, bool releaseBiasAxisArrays, AppendInputParamsFn paramAppender);

}  // namespace zelto::pexil

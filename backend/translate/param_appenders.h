#pragma once
// The input-parameter appender of an op: the default package's ops follow
// their own parameter rows, every other package its registered list.
#include <cstdint>
#include <vector>

#include "backend/objects/host_records.h"
#include "backend/objects/pexil_graph.h"
#include "backend/translate/core_fns.h"
#include "backend/translate/datatype_map.h"

namespace zelto::pexil {

class zeltoOpPackageManager;

typedef uint64_t (*AppendInputParamsFn)(AppendConstNodeFn appendConstNode, FixupAxisConstNodeFn fixupAxisConstNode,
                                        uint32_t coreGraphId, object::PexilGraph& graph,
                                        zeltoOpPackageManager* opPackageManager, OpConfig& workConfig,
                                        std::vector<InputDef>& paramInputs, std::vector<InputDef>& extraInputs,
                                        ZeltoTensor* scratchInputs, std::vector<uint32_t>* paramScaleNodes,
                                        std::vector<uint32_t>* paramChannelCounts);

// The generic appender for other packages, the default package's appender
// for a type that has one, or null.
AppendInputParamsFn appendInputParamsForOp(const OpConfig& opConfig);

// The default package's appender: runs the row of the op's type.
uint64_t appendInputParamsByRow(AppendConstNodeFn appendConstNode, FixupAxisConstNodeFn fixupAxisConstNode,
                                uint32_t coreGraphId, object::PexilGraph& graph,
                                zeltoOpPackageManager* opPackageManager, OpConfig& workConfig,
                                std::vector<InputDef>& paramInputs, std::vector<InputDef>& extraInputs,
                                ZeltoTensor* scratchInputs, std::vector<uint32_t>* paramScaleNodes,
                                std::vector<uint32_t>* paramChannelCounts);

// Whether the default package's type is one the core takes parameters for,
// and whether its row is built here.
bool isAppenderOpType(const char* typeName);
bool hasParamRow(const char* typeName);

}  // namespace zelto::pexil

#include "backend/translate/op_node_builder.h"

#include <string>
#include <vector>

#include "backend/oppackage/op_package_manager.h"
#include "backend/translate/const_nodes.h"
#include "backend/translate/op_checks.h"
#include "backend/translate/quant_side_nodes.h"
#include "backend/translate/tensor_defs.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kTensorTypeNull = 5;
constexpr size_t kChannelScaleNode = 0;
constexpr uint32_t kDefinitionImplGenerated = 0;

// Encodings whose narrow-weight and blocked paths this builder does not take.
bool needsNarrowPath(uint32_t dataType, uint32_t encoding) {
  if (dataType != 0x0308) return false;
  switch (encoding) {
    case kEncodingBwScaleOffset: case kEncodingBwAxisScaleOffset: case kEncodingBlock:
    case kEncodingBlockwiseExpansion: case kEncodingVector: case kEncodingBwAxisScaleOffsetMapped: case 11:
      return true;
    default:
      return false;
  }
}

uint64_t unsupported(const std::string& pkg, const std::string& type, const char* what) {
  OrmandLog::log(1, " <E> Op %s::%s needs %s, which this backend does not build\n", pkg.c_str(), type.c_str(), what);
  return 1000;
}

}  // namespace

uint64_t appendOpNodeWithParams(AppendNodeFn appendNode, AppendMultiQuantNodeFn appendMultiQuantNode,
                                AppendConstNodeFn appendConstNode, FixupNodeShapeFn fixupNodeShape,
                                FixupAxisConstNodeFn fixupAxisConstNode, uint32_t coreGraphId,
                                object::PexilGraph& graph, zeltoOpPackageManager* opPackageManager,
                                const OpConfig& opConfig, uint32_t* outNodeId, uint32_t dspArch,
                                bool releaseBiasAxisArrays) {
  return buildTypicalOpNode(appendNode, appendMultiQuantNode, appendConstNode, fixupNodeShape, fixupAxisConstNode,
                            coreGraphId, graph, opPackageManager, opConfig, outNodeId, dspArch, releaseBiasAxisArrays,
                            appendInputParamsForOp(opConfig));
}

uint64_t buildTypicalOpNode(AppendNodeFn appendNode, AppendMultiQuantNodeFn, AppendConstNodeFn appendConstNode,
                            FixupNodeShapeFn, FixupAxisConstNodeFn fixupAxisConstNode, uint32_t coreGraphId,
                            object::PexilGraph& graph, zeltoOpPackageManager* opPackageManager,
                            const OpConfig& opConfig, uint32_t* outNodeId, uint32_t dspArch, bool,
                            AppendInputParamsFn paramAppender) {
  const uint32_t nodeId = nextNodeId();
  if (outNodeId) *outNodeId = nodeId;
  const OpConfigView names = readOpConfig(opConfig);
  const std::string pkg = names.packageName ? names.packageName : "";
  std::string type = names.typeName ? names.typeName : "";
  OpConfig workConfig = opConfig;
  const bool v1 = workConfig.version == 1;

  // Counts must come with their arrays.
  if (v1 && ((workConfig.numOfInputs && !workConfig.inputTensors) ||
             (workConfig.numOfOutputs && !workConfig.outputTensors) ||
             (workConfig.numOfParams && !workConfig.params))) {
    OrmandLog::log(1, " <E> Op %s::%s has a tensor or parameter count without its array\n", pkg.c_str(),
                   type.c_str());
    return 6004;
  }
  if (uint64_t r = checkOpSupport(type, workConfig, dspArch); r != 0) return r;

  std::vector<ZeltoTensor> scratch(v1 ? workConfig.numOfInputs : 0);
  ZeltoTensor* scratchInputs = scratch.empty() ? nullptr : scratch.data();
  std::vector<InputDef> nodeInputs, extraInputs, paramInputs;
  std::vector<uint32_t> inputScaleNodes, outputScaleNodes, scaleNodes, paramScaleNodes, paramChannelCounts;
  if (needsDefaultBias(opConfig)) {
    if (uint64_t r = appendDefaultBias(appendConstNode, coreGraphId, graph, extraInputs, opConfig, workConfig,
                                       scratchInputs);
        r != 0) {
      return r;
    }
  }
  if (paramAppender) {
    OrmandLog::log(4, " <V> TypicalOp %s::%s appending params\n", pkg.c_str(), type.c_str());
    const uint64_t r = paramAppender(appendConstNode, fixupAxisConstNode, coreGraphId, graph, opPackageManager,
                                     workConfig, paramInputs, extraInputs, scratchInputs, &paramScaleNodes,
                                     &paramChannelCounts);
    OrmandLog::log(4, " <V> TypicalOp %s::%s appended params with result %d\n", pkg.c_str(), type.c_str(),
                   static_cast<int>(r));
    if (r != 0) {
      OrmandLog::log(1, " <E> Failed to set the params for the op: %s\n", type.c_str());
      return r;
    }
  }
  const uint32_t numIn = v1 ? workConfig.numOfInputs : 0;
  const uint32_t numOut = v1 ? workConfig.numOfOutputs : 0;
  OrmandLog::log(4, " <V> TypicalOp %s::%s being built with %d in, %d params, %d out\n", pkg.c_str(), type.c_str(),
                 numIn, v1 ? workConfig.numOfParams : 0, numOut);
  if (type == "MultiClassNms") return unsupported(pkg, type, "reshaped inputs and shape fix-ups");

  bool anyImplGenerated = false, anyChannelScale = false;
  for (uint32_t i = 0; i < numIn; ++i) {
    const ZeltoTensor& in = *opTensorAt(workConfig.inputTensors, i);
    OrmandLog::log(4, " <V> TypicalOp %s::%s appending input index %d (tensor %lu)\n", pkg.c_str(), type.c_str(), i,
                   static_cast<unsigned long>(in.id));
    if (in.type == kTensorTypeNull) {
      nodeInputs.push_back({kAbsentInputNode, 0});
      inputScaleNodes.push_back(0);
      continue;
    }
    PexilTensor* t = graph.findTensor(in.id);
    if (!t) {
      OrmandLog::log(1, " <E> Failed to find tensor %d in graph %d during constructing graph nodes\n", in.id,
                     graph.id);
      return 6000;
    }
    const uint32_t definition = t->descriptor().encodingDefinition;
    if (t->descriptor().quantizationEncoding == kEncodingArrayOf) {
      return unsupported(pkg, type, "a scale mux for an array of encodings");
    }
    if (needsNarrowPath(in.dataType, t->descriptor().quantizationEncoding)) {
      return unsupported(pkg, type, "narrow or blocked weight inputs");
    }
    nodeInputs.push_back(resolveInputWithQuantMarker(appendNode, coreGraphId, graph, *t, scaleNodes));
    const auto channelScale = static_cast<uint32_t>(t->settings().get<unsigned long>(kChannelScaleNode));
    inputScaleNodes.push_back(channelScale);
    anyImplGenerated = anyImplGenerated || definition == kDefinitionImplGenerated;
    anyChannelScale = anyChannelScale || channelScale != 0;
  }
  nodeInputs.insert(nodeInputs.end(), extraInputs.begin(), extraInputs.end());

  bool anyOutputChannelScale = false;
  for (uint32_t j = 0; j < numOut; ++j) {
    const ZeltoTensor& out = *opTensorAt(workConfig.outputTensors, j);
    PexilTensor* t = graph.findTensor(out.id);
    if (!t) {
      OrmandLog::log(1, " <E> Unable to find output tensor %d\n", out.id);
      return 6000;
    }
    t->setInputDef(nodeId, j);
    const auto channelScale = static_cast<uint32_t>(t->settings().get<unsigned long>(kChannelScaleNode));
    outputScaleNodes.push_back(channelScale);
    OrmandLog::log(4, " <V> Tensor %lu used as output with ormand_nn_input[%lu, %lu]\n",
                   static_cast<unsigned long>(out.id), static_cast<unsigned long>(nodeId),
                   static_cast<unsigned long>(j));
    anyOutputChannelScale = anyOutputChannelScale || channelScale != 0;
  }

  // Quantization side inputs and their op-name suffixes are not built here:
  // an op that would carry them is refused rather than built without them.
  const bool perChannelPackageOp =
      pkg != kDefaultOpPackageName && opPackageManager &&
      opPackageManager->isPerChannelQuantizedOp(pkg.c_str(), type.c_str());
  if (anyChannelScale || anyOutputChannelScale || !scaleNodes.empty() || perChannelPackageOp) {
    return unsupported(pkg, type, "quantization side inputs");
  }
  nodeInputs.insert(nodeInputs.end(), paramInputs.begin(), paramInputs.end());
  paramInputs.clear();

  std::vector<OutputDefinition> outputDefs;
  bool singleOutputImplGenerated = false;
  for (uint32_t j = 0; j < numOut; ++j) {
    ZeltoTensor& out = *opTensorAt(workConfig.outputTensors, j);
    if (out.quantizationEncoding == kEncodingArrayOf) return unsupported(pkg, type, "multi-quant outputs");
  }
  for (uint32_t j = 0; j < numOut; ++j) {
    ZeltoTensor& out = *opTensorAt(workConfig.outputTensors, j);
    OrmandLog::log(4, " <V> TypicalOp %s::%s appending output %d (tensor %lu)\n", pkg.c_str(), type.c_str(), j,
                   static_cast<unsigned long>(out.id));
    if (numOut == 1 && out.encodingDefinition == kDefinitionImplGenerated) singleOutputImplGenerated = true;
    OutputDefinition def{};
    createOutputDef(def, out, false);
    outputDefs.push_back(def);
  }
  if (anyImplGenerated || singleOutputImplGenerated) {
    return unsupported(pkg, type, "implementation-generated quantization");
  }

  const std::string opName = pkg == kDefaultOpPackageName ? "ZELTO_" + type : pkg + "::" + type;
  if (!appendNode) {
    OrmandLog::log(1, " <E> Invalid function ptr for constructing graph node\n");
    return 6000;
  }
  if (appendNode(coreEnv(coreGraphId), coreGraphOf(graph.coreHandle()), nodeId, opName.c_str(), nodeInputs.data(),
                 static_cast<uint32_t>(nodeInputs.size()), outputDefs.data(),
                 static_cast<uint32_t>(outputDefs.size())) != 0) {
    OrmandLog::log(1, " <E> Failed to append node %s::%s\n", pkg.c_str(), opName.c_str());
    return 6007;
  }
  return 0;
}

}  // namespace zelto::pexil

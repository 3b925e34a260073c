#include "backend/translate/op_node_builder.h"

#include <algorithm>
#include <cstring>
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

constexpr uint32_t kEncodingMicroscaling = 12;
constexpr size_t kMxBlockScalesNode = 3;
constexpr size_t kBiasQuantCleared = 6;

bool isBiasResetOp(const std::string& t) {
  return t == "Conv2d" || t == "Conv3d" || t == "DepthWiseConv2d" || t == "TransposeConv2d" ||
         t == "TransposeConv3d" || t == "FullyConnected";
}

bool isPerChannelOpType(const std::string& t) {
  for (const char* n : {"Conv2d", "DepthWiseConv2d", "TransposeConv2d", "MatMul", "FullyConnected", "Conv3d",
                        "TransposeConv3d", "Convert", "ElementWiseMux"}) {
    if (t == n) return true;
  }
  return false;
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
  uint32_t mxBlockScalesNode = 0;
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
    const uint32_t encoding = t->descriptor().quantizationEncoding;
    if (type == "Convert" && encoding == kEncodingMicroscaling) {
      if (const auto mx = static_cast<uint32_t>(t->settings().get<unsigned long>(kMxBlockScalesNode)); mx != 0) {
        OrmandLog::log(4, " <V> Convert: found MICROSCALING input with block scales node %u\n", mx);
        mxBlockScalesNode = mx;
      }
    }
    if (i == 2 && isBiasResetOp(type) &&
        (encoding == kEncodingAxisScaleOffset || encoding == kEncodingBlockwiseExpansion ||
         encoding == kEncodingVector)) {
      // The bias enters unquantized and brings no side input.
      ZeltoTensor& d = t->descriptor();
      d.encodingDefinition = kTensorUndefined;
      d.quantizationEncoding = kEncodingScaleOffset;
      std::memset(d.quantization.raw, 0, sizeof d.quantization.raw);
      t->settings().set<unsigned long>(kChannelScaleNode, 0, 2);
      t->settings().set<bool>(kBiasQuantCleared, true, 2);
    }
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

  const bool defaultPackage = pkg == kDefaultOpPackageName;
  if (defaultPackage) {
    if (scaleNodes.size() > 1 && type != "ElementWiseMux") {
      OrmandLog::log(1,
                     " <E> Support only one input having per-axis, block-wise or vector quantization encodings or  "
                     "%zu\n",
                     scaleNodes.size());
      return 1000;
    }
    if (!scaleNodes.empty()) {
      if (isPerChannelOpType(type)) {
        OrmandLog::log(4, " <V> per-channel quant tensor for op %s\n", type.c_str());
      } else if (type == "Reshape" || type == "Transpose" || type == "Gather") {
        OrmandLog::log(4, " <V> per-channel quant tensor for data mover op %s\n", type.c_str());
        // The scale travels with the output, unless the output has none.
        if (numOut > 0 && outputScaleNodes[0] == 0) {
          OrmandLog::log(2,
                         " <W> Op %s is expected to have per-channel quant output, but it doesn't, so we are not "
                         "going to clear the scale node\n",
                         type.c_str());
        } else {
          scaleNodes.clear();
        }
      } else {
        OrmandLog::log(1, " <E> Op %s does not support per-channel quant tensor\n", type.c_str());
        return 1000;
      }
    }
    if (type == "ElementWiseMux") {
      if (uint64_t r = buildArrayOfEncodingForMux(graph, workConfig); r != 0) return r;
    }
  }
  nodeInputs.insert(nodeInputs.end(), paramInputs.begin(), paramInputs.end());
  paramInputs.clear();

  if (defaultPackage) {
    if (mxBlockScalesNode != 0 && type == "Convert") {
      if (!v1 || numOut == 0) {
        OrmandLog::log(1, " <E> Convert with MICROSCALING input requires at least one output\n");
        return 6000;
      }
      PexilTensor* out = graph.findTensor(workConfig.outputTensors[0].id);
      if (!out) {
        OrmandLog::log(1, " <E> Failed to find output tensor %d in graph %d for Convert MXFP4->PCQ\n",
                       workConfig.outputTensors[0].id, graph.id);
        return 6000;
      }
      const uint32_t e = out->descriptor().quantizationEncoding;
      if (e != kEncodingAxisScaleOffset && e != kEncodingBwAxisScaleOffset) {
        OrmandLog::log(1,
                       " <E> Convert with MICROSCALING input only supports PCQ output (BW_AXIS_SCALE_OFFSET or "
                       "AXIS_SCALE_OFFSET), got encoding %d\n",
                       e);
        return 6005;
      }
      type += "_w_mxfp4_blk_pc_scales";
      OrmandLog::log(4, " <V> TypicalOp %s appending MXFP4 block scales input index %zu\n", type.c_str(),
                     nodeInputs.size());
      nodeInputs.push_back(makeSingleOutputInputDef(mxBlockScalesNode));
      if (const auto cs = static_cast<uint32_t>(out->settings().get<unsigned long>(kChannelScaleNode)); cs != 0) {
        OrmandLog::log(4, " <V> TypicalOp %s appending output per-channel scales input index %zu\n", type.c_str(),
                       nodeInputs.size());
        nodeInputs.push_back(makeSingleOutputInputDef(cs));
      }
    } else if (scaleNodes.size() == 1) {
      type += "_w_scale";
      OrmandLog::log(4, " <V> TypicalOp %s appending scales input index %d\n", type.c_str(),
                     static_cast<int>(nodeInputs.size()));
      nodeInputs.push_back(makeSingleOutputInputDef(scaleNodes[0]));
    }
  } else {
    bool anyParamScale = false;
    for (uint32_t p : paramScaleNodes) anyParamScale = anyParamScale || p != 0;
    if (anyChannelScale || anyOutputChannelScale || anyParamScale) {
      if (!opPackageManager) {
        OrmandLog::log(1, " <E> Invalid OpPackageManager! Cannot construct node for custom OpPackage\n");
        return 6000;
      }
      if (!opPackageManager->isPerChannelQuantizedOp(pkg.c_str(), type.c_str())) {
        OrmandLog::log(1, " <E> Op %s::%s does not support per-channel quant tensor\n", pkg.c_str(), type.c_str());
        return 1000;
      }
      auto scaleFor = [&](const ZeltoTensor& t, uint32_t node) -> uint64_t {
        if (node != 0) {
          nodeInputs.push_back(makeSingleOutputInputDef(node));
          return 0;
        }
        if (t.rank == 0 || !t.dimensions) return 6004;
        return appendDefaultScaleInput(appendConstNode, coreGraphId, graph, t.dimensions[t.rank - 1], nodeInputs,
                                       opPackageManager);
      };
      for (uint32_t j = 0; j < numOut; ++j) {
        if (uint64_t r = scaleFor(*opTensorAt(workConfig.outputTensors, j), outputScaleNodes[j]); r != 0) return r;
      }
      for (uint32_t i = 0; i < numIn; ++i) {
        if (uint64_t r = scaleFor(*opTensorAt(workConfig.inputTensors, i), inputScaleNodes[i]); r != 0) return r;
      }
      // One entry per parameter in both lists.
      const size_t params = std::min(paramScaleNodes.size(), paramChannelCounts.size());
      for (size_t k = 0; k < params; ++k) {
        if (uint64_t r = appendScaleOrDefaultInput(appendConstNode, coreGraphId, graph, paramChannelCounts[k],
                                                   paramScaleNodes[k], nodeInputs, opPackageManager);
            r != 0) {
          return r;
        }
      }
    }
  }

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

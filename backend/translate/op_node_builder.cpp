/*
 * Turns one op configuration into one core node plus the helper nodes it depends on.
 * buildTypicalOpNode checks the op, adds a default bias and the parameters, then resolves the
 * inputs one by one; resolveNarrowInput puts casts in front of narrow weights and collects the
 * side nodes of their encodings. The outputs are then bound to the new node id, side inputs are
 * added behind the ordinary ones, and the type name gains suffixes that say which side inputs
 * follow. The op node is appended last, because its inputs refer to the casts, reshapes and
 * constants made before it.
 */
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
// Settings slot holding the id of a tensor's channel scale node; 0 means the tensor has none.
constexpr size_t kChannelScaleNode = 0;
constexpr uint32_t kDefinitionImplGenerated = 0;

// Encodings whose narrow-weight and blocked paths this builder does not take.
bool needsNarrowPath(uint32_t dataType, uint32_t encoding) {
  // The declared type stays 0x0308, which the core holds as kQInt8, even when the values are
  // narrower; the real width comes from the encoding.
  if (dataType != 0x0308) return false;
  switch (encoding) {
    case kEncodingBwScaleOffset: case kEncodingBwAxisScaleOffset: case kEncodingBlock:
    // Encoding 11 has no named constant here. It is the one that reaches the default case of
    // resolveNarrowInput, so a value added to this list needs a case there too.
    case kEncodingBlockwiseExpansion: case kEncodingVector: case kEncodingBwAxisScaleOffsetMapped: case 11:
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kEncodingMicroscaling = 12;
// Settings slot with the node id of a microscaling tensor's block scales; 0 means none was
// recorded.
constexpr size_t kMxBlockScalesNode = 3;
constexpr size_t kBiasQuantCleared = 6;

// Ops whose input 2 is a bias that loses its encoding before use. This is a shorter list than the
// one for default biases, and it is matched by whole name.
bool isBiasResetOp(const std::string& t) {
  return t == "Conv2d" || t == "Conv3d" || t == "DepthWiseConv2d" || t == "TransposeConv2d" ||
         t == "TransposeConv3d" || t == "FullyConnected";
}

// Whole names are compared, so the test must run before a suffix is added: "Conv2d" matches,
// "Conv2d_w_scale" would not.
bool isPerChannelOpType(const std::string& t) {
  for (const char* n : {"Conv2d", "DepthWiseConv2d", "TransposeConv2d", "MatMul", "FullyConnected", "Conv3d",
                        "TransposeConv3d", "Convert", "ElementWiseMux"}) {
    if (t == n) return true;
  }
  return false;
}


// What resolveNarrowInput needs for one input. The four node lists are references to the builder's
// own, so side nodes add up over all inputs, whereas the flags start false for each input and are
// merged by the builder afterwards.
struct NarrowState {
  AppendNodeFn appendNode;
  AppendConstNodeFn appendConstNode;
  uint32_t coreGraphId;
  object::PexilGraph& graph;
  PexilTensor& tensor;
  ZeltoTensor& record;  // the input's record in the working configuration
  const std::string& type;
  std::vector<uint32_t>& scaleNodes;
  std::vector<uint32_t>& blockScaleNodes;
  std::vector<uint32_t>& floatOffsetNodes;
  std::vector<uint32_t>& quantParamsNodes;
  bool hasBlockQuant = false, hasVectorQuant = false, hasBlockExpansion = false, hasFloatBlock = false;
};

// Reads the k-th 32-bit word of the raw encoding, so k = 1 gives bytes 4 to 7. Copying the bytes
// avoids reading the storage through a pointer of another type.
uint32_t word(const ZeltoTensor& t, uint32_t k) {
  uint32_t w;
  std::memcpy(&w, t.quantization.raw + 4 * k, 4);
  return w;
}

// A cast in front of the weight, or the weight itself without one.
uint64_t castInput(NarrowState& s, const char* castName, uint32_t bits, InputDef scheme, InputDef& out) {
  // The tensor's own input definition is not replaced by the cast, so another op that reads the
  // same tensor still starts from the uncast source.
  const InputDef source = getTensorInputDef(s.tensor);
  if (!castName) {
    out = source;
    return 0;
  }
  if (!s.appendNode) {
    OrmandLog::log(1, " <E> Invalid function ptr for constructing graph node\n");
    return 6000;
  }
  const uint32_t id = nextNodeId();
  // The scheme is passed as second input only when its source id is not 0; callers without one
  // give an empty definition and the cast gets a single input.
  const InputDef inputs[2] = {source, scheme};
  OutputDefinition def{};
  createOutputDef(def, s.record, false);
  if (s.appendNode(coreEnv(s.coreGraphId), coreGraphOf(s.graph.coreHandle()), id, castName, inputs,
                   scheme.src_id ? 2u : 1u, &def, 1) != 0) {
    OrmandLog::log(1, " <E> Unable to create qint%u->qint8 cast op\n", bits);
    return 6020;
  }
  out = {id, 0};
  return 0;
}

// Any width other than 4 or 2 gives null, which castInput takes as "use the weight as it is";
// 8-bit weights go that way.
const char* castByWidth(uint32_t bits) {
  return bits == 4 ? "ZELTO_CastInt4ToInt8" : bits == 2 ? "ZELTO_CastInt2ToInt8" : nullptr;
}

// Handles one narrow weight in the same steps for each encoding: check the configuration, let a
// helper record the side nodes, then add the cast. The checks come first so that a refused input
// adds nothing to the shared lists. The encoding is read from the graph's tensor, while the cast's
// output is described from the working configuration's record.
uint64_t resolveNarrowInput(NarrowState& s, InputDef& out) {
  const ZeltoTensor& d = s.tensor.descriptor();
  const bool fc = s.type == "FullyConnected";
  switch (d.quantizationEncoding) {
    case kEncodingBwScaleOffset: {
      const uint32_t bits = d.quantization.bwScaleOffset.bitwidth;
      if (bits != 2 && bits != 4) {
        OrmandLog::log(1, " <E> Invalid %dbit configuration\n", bits);
        return 6005;
      }
      getInputDefWithChannelScale(s.tensor, s.scaleNodes);
      return castInput(s, castByWidth(bits), bits, {}, out);
    }
    case kEncodingBwAxisScaleOffset: {
      const uint32_t bits = d.quantization.bwAxisScaleOffset.bitwidth;
      if (d.quantization.bwAxisScaleOffset.axis != 3 && bits != 4 && bits != 2) {
        OrmandLog::log(1, " <E> Invalid %dbit Channel scales configuration\n", bits);
        return 6005;
      }
      getInputDefWithChannelScale(s.tensor, s.scaleNodes);
      // An array-of weight arrives here with its width set to 8, for which castByWidth gives null,
      // so no cast is added and only the scales are recorded.
      return castInput(s, castByWidth(bits), bits, {}, out);
    }
    case kEncodingBlock:
      getInputDefWithQuantParams(s.tensor, s.scaleNodes, s.quantParamsNodes);
      s.hasBlockQuant = true;
      return castInput(s, "ZELTO_CastInt4ToInt8", 4, {}, out);
    case kEncodingBlockwiseExpansion: {
      if (const ZeltoBlockwiseExpansion* e = d.quantization.blockwiseExpansion) {
        // FullyConnected is held to 0 here and the other ops to 3, the same pair of values the
        // vector case compares with word4.
        const bool axisOk = e->word0 == (fc ? 0u : 3u);
        if (!axisOk && e->word12 != 4 && e->word12 != 12) {
          OrmandLog::log(1, " <E> Invalid Block expansion scales configuration\n");
          return 6005;
        }
      }
      getInputDefWithBlockExpansion(s.tensor, s.scaleNodes, s.blockScaleNodes, s.quantParamsNodes);
      s.hasBlockExpansion = true;
      return castInput(s, "ZELTO_CastInt4ToInt8", 4, {}, out);
    }
    case kEncodingVector: {
      if (const ZeltoVectorEncoding* v = d.quantization.vector) {
        if (v->word4 != (fc ? 0u : 3u)) {
          OrmandLog::log(1, " <E> Invalid Vector encoding scales configuration\n");
          return 6005;
        }
      }
      getInputDefWithQuantParams(s.tensor, s.scaleNodes, s.quantParamsNodes);
      s.hasVectorQuant = true;
      return castInput(s, "ZELTO_CastInt4ToInt8", 4, {}, out);
    }
    case kEncodingBwAxisScaleOffsetMapped: {
      const ZeltoBwAxisScaleOffsetMapped* m = d.quantization.bwAxisScaleOffsetMapped;
      if (!m) {
        OrmandLog::log(1, " <E> bwAxisScaleOffsetMappedEncoding cannot be nullptr\n");
        return 6005;
      }
      const char* name = d.name ? d.name : "__unknown__";
      if (m->axis != 3 || m->bitwidth != 2) {
        OrmandLog::log(1,
                       " <E> For encoding ZELTO_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET_MAPPED, bitwidth 2 "
                       "expected at axis 3, but bitwidth %u provided for axis %d for node %s.\n",
                       m->bitwidth, m->axis, name);
        return 6005;
      }
      // The record below stores only a pointer to this text, so the string has to live until the
      // constant has been built.
      const std::string schemeName = std::string(name) + "__synthetic_2bit_encoding_scheme__";
      if (m->mapping != 2) {
        OrmandLog::log(1, " <E> Unsupported custom encoding mapping type: %d\n", m->mapping);
        return 6005;
      }
      ZeltoTensor scheme{};
      scheme.version = kTensorVersion2;
      scheme.name = schemeName.c_str();
      scheme.type = kTensorTypeStatic;
      scheme.dataType = 0x0032;
      scheme.encodingDefinition = 1;
      scheme.quantizationEncoding = kEncodingScaleOffset;
      uint32_t one[1] = {1};
      scheme.rank = 1;
      scheme.dimensions = one;
      scheme.sparseType = kTensorUndefined;
      // Mapping 2 is the only one that gets this far, and the cast receives it as a one-element
      // constant holding 0.
      const uint32_t content = 0;
      uint32_t schemeId = 0;
      if (uint64_t r = constructSubgraphConst(s.appendConstNode, s.coreGraphId, &schemeId, &s.graph, &scheme, &content);
          r != 0) {
        OrmandLog::log(1, " <E> Failed to allocate twoBitWeightsEncodingSchemeTensor\n");
        return r;
      }
      getInputDefWithChannelScale(s.tensor, s.scaleNodes);
      return castInput(s, "ZELTO_CastCustomInt2ToInt8", 2, {schemeId, 0}, out);
    }
    default: {  // the float-block encoding
      // The first word of this encoding is its width. With 8 the weight is used without a cast; 4
      // and 2 get theirs.
      const uint32_t bits = word(d, 0);
      if (bits != 2 && bits != 4 && bits != 8) {
        OrmandLog::log(1, " <E> Invalid %dbit configuration\n", bits);
        return 6005;
      }
      getInputDefWithFloatBlock(s.tensor, s.scaleNodes, s.floatOffsetNodes, s.quantParamsNodes);
      s.hasFloatBlock = true;
      // Set together with hasFloatBlock because the builder wires this form as a block-quantized
      // weight and only adds the float offsets to it.
      s.hasBlockQuant = true;
      return castInput(s, castByWidth(bits), bits, {}, out);
    }
  }
}


}  // namespace

// Looks up the parameter appender for the op and passes everything else through. Callers that have
// their own appender, or want none, can use buildTypicalOpNode directly.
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

uint64_t buildTypicalOpNode(AppendNodeFn appendNode, AppendMultiQuantNodeFn appendMultiQuantNode,
                            AppendConstNodeFn appendConstNode,
                            FixupNodeShapeFn fixupNodeShape, FixupAxisConstNodeFn fixupAxisConstNode, uint32_t coreGraphId,
                            object::PexilGraph& graph, zeltoOpPackageManager* opPackageManager,
                            const OpConfig& opConfig, uint32_t* outNodeId, uint32_t dspArch,
                            bool releaseBiasAxisArrays, AppendInputParamsFn paramAppender) {
  // The id is taken and reported before any check, so outNodeId is filled even when the call
  // fails. Casts and reshapes made below draw later ids although they are appended earlier.
  const uint32_t nodeId = nextNodeId();
  if (outNodeId) *outNodeId = nodeId;
  const OpConfigView names = readOpConfig(opConfig);
  const std::string pkg = names.packageName ? names.packageName : "";
  std::string type = names.typeName ? names.typeName : "";
  // A shallow copy: its tensor arrays are still the caller's until the default bias puts scratch
  // in place of the inputs. Writing through them would change opConfig's records as well.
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

  // One slot per original input, enough for the shortened list. workConfig may point into this
  // vector until the node is appended, so it must not be resized or moved to a narrower scope.
  std::vector<ZeltoTensor> scratch(v1 ? workConfig.numOfInputs : 0);
  ZeltoTensor* scratchInputs = scratch.empty() ? nullptr : scratch.data();
  std::vector<InputDef> nodeInputs, extraInputs, paramInputs;
  std::vector<uint32_t> inputScaleNodes, outputScaleNodes, scaleNodes, paramScaleNodes, paramChannelCounts;
  // Runs before the parameters, because the appender is given the working configuration and
  // extraInputs as the bias step left them.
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
  // Read only now, since the steps above can change the working configuration. A Conv2d whose
  // third input was a null placeholder now counts two inputs, and its bias waits in extraInputs.
  const uint32_t numIn = v1 ? workConfig.numOfInputs : 0;
  const uint32_t numOut = v1 ? workConfig.numOfOutputs : 0;
  OrmandLog::log(4, " <V> TypicalOp %s::%s being built with %d in, %d params, %d out\n", pkg.c_str(), type.c_str(),
                 numIn, v1 ? workConfig.numOfParams : 0, numOut);

  bool anyImplGenerated = false, anyChannelScale = false;
  uint32_t mxBlockScalesNode = 0, scaleMuxNode = 0;
  bool hasBlockQuant = false, hasVectorQuant = false, hasBlockExpansion = false, hasFloatBlock = false;
  std::vector<uint32_t> blockScaleNodes, floatOffsetNodes, quantParamsNodes;
  // Each input adds exactly one entry to nodeInputs and one to inputScaleNodes, null inputs
  // included. Later steps index both lists by the input's position, so a branch that skipped an
  // entry would shift the rest.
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
    // Taken before the bias reset below, so a reset bias still counts with the definition it came
    // with. The array-of branch replaces this value on purpose, as the weight then carries its
    // first element's encoding.
    uint32_t definition = t->descriptor().encodingDefinition;
    const uint32_t encoding = t->descriptor().quantizationEncoding;
    if (type == "Convert" && encoding == kEncodingMicroscaling) {
      // Only remembered here; the node goes in behind the ordinary inputs once all of them and the
      // parameters are placed.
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
      // Only the tensor's own copy is released: a static bias's pairs belong to the host.
      if (releaseBiasAxisArrays && encoding == kEncodingAxisScaleOffset && d.quantization.axisScaleOffset.scaleOffsets &&
          d.quantization.axisScaleOffset.scaleOffsets == t->scaleOffsets().data()) {
        t->releaseScaleOffsets();
      }
      d.encodingDefinition = kTensorUndefined;
      d.quantizationEncoding = kEncodingScaleOffset;
      // Comes after the release above, which still compares the encoding's pointer with the
      // tensor's own array. The reset is made on the graph's tensor, so it lasts beyond this op,
      // and the cleared scale slot makes the read at the end of the loop give 0.
      std::memset(d.quantization.raw, 0, sizeof d.quantization.raw);
      t->settings().set<unsigned long>(kChannelScaleNode, 0, 2);
      t->settings().set<bool>(kBiasQuantCleared, true, 2);
    }
    if (i == 1 && (type == "Conv2d" || type == "FullyConnected") &&
        t->descriptor().quantizationEncoding == kEncodingArrayOf) {
      OrmandLog::log(4, " <V> [MultiQuant] Conv2d weight input has ARRAY_OF encoding, creating scale mux\n\n");
      uint32_t address;
      // The encoding stores its pointer as a 32-bit word, so four bytes are copied out and widened
      // before the cast to a pointer.
      std::memcpy(&address, t->descriptor().quantization.raw, 4);
      const auto* arrayOf = reinterpret_cast<const ArrayOfEncoding*>(static_cast<uintptr_t>(address));
      uint32_t mux = 0;
      if (uint64_t r = createScaleMuxForArrayOf(appendNode, appendConstNode, coreGraphId, graph, arrayOf, &mux);
          r != 0) {
        return r;
      }
      OrmandLog::log(4, " <V> [MultiQuant] Scale mux created with node id %u\n\n", mux);
      scaleMuxNode = mux;
      if (arrayOf && arrayOf->numElements > 0 && arrayOf->elements && arrayOf->elements[0]) {
        // The weight takes over its first element's encoding so that the rest of the loop can
        // treat it like any other weight. Pointers inside the copied encoding are shared with that
        // element, not duplicated.
        const ZeltoTensor& first = *arrayOf->elements[0];
        ZeltoTensor& d = t->descriptor();
        d.encodingDefinition = first.encodingDefinition;
        d.quantizationEncoding = first.quantizationEncoding;
        d.quantization = first.quantization;
        // A width of 8 keeps the narrow path from adding a 4-bit or 2-bit cast.
        if (d.quantizationEncoding == kEncodingBwAxisScaleOffset) d.quantization.bwAxisScaleOffset.bitwidth = 8;
        OrmandLog::log(4, " <V> [MultiQuant] Restored weight encoding to type %d (from ARRAY_OF)\n\n",
                       d.quantizationEncoding);
        // The mux takes the place of a channel scale node, so the read at the end of the loop
        // reports the weight as per-channel.
        t->settings().set<unsigned long>(kChannelScaleNode, mux, 2);
        OrmandLog::log(4, " <V> [MultiQuant] Set CHANNEL_SCALE_NODE=%u on mux output tensor\n\n", mux);
        definition = d.encodingDefinition;
      }
    }
    // The encoding is read again instead of reusing the local copy, because the array-of branch
    // may just have replaced it.
    if (needsNarrowPath(in.dataType, t->descriptor().quantizationEncoding)) {
      NarrowState ns{appendNode, appendConstNode, coreGraphId, graph, *t, *opTensorAt(workConfig.inputTensors, i),
                     type, scaleNodes, blockScaleNodes, floatOffsetNodes, quantParamsNodes};
      InputDef resolved{};
      if (uint64_t r = resolveNarrowInput(ns, resolved); r != 0) return r;
      hasBlockQuant = hasBlockQuant || ns.hasBlockQuant;
      hasVectorQuant = hasVectorQuant || ns.hasVectorQuant;
      hasBlockExpansion = hasBlockExpansion || ns.hasBlockExpansion;
      hasFloatBlock = hasFloatBlock || ns.hasFloatBlock;
      nodeInputs.push_back(resolved);
    } else if (type == "MultiClassNms" && i >= 2 && in.rank <= 3) {
      // Low-rank inputs reach the op through a reshape to four dimensions.
      if (!appendNode) {
        OrmandLog::log(1, " <E> Invalid function ptr for constructing graph node\n");
        return 6000;
      }
      // The reshape gets its own node, and its output 0 stands in for the tensor in this op's
      // input list; the tensor's own definition is not touched.
      const uint32_t reshape = nextNodeId();
      const InputDef source = getTensorInputDef(*t);
      OutputDefinition def{};
      createOutputDef(def, *opTensorAt(workConfig.inputTensors, i), false);
      if (appendNode(coreEnv(coreGraphId), coreGraphOf(graph.coreHandle()), reshape, "ZELTO_Reshape", &source, 1,
                     &def, 1) != 0) {
        OrmandLog::log(1, " <E> Unable to create reshape op before multiclassNMS\n");
        return 6020;
      }
      nodeInputs.push_back({reshape, 0});
    } else {
      nodeInputs.push_back(resolveInputWithQuantMarker(appendNode, coreGraphId, graph, *t, scaleNodes));
    }
    // Read after the branches above, which can clear the slot for a bias or set it to the mux.
    const auto channelScale = static_cast<uint32_t>(t->settings().get<unsigned long>(kChannelScaleNode));
    inputScaleNodes.push_back(channelScale);
    anyImplGenerated = anyImplGenerated || definition == kDefinitionImplGenerated;
    anyChannelScale = anyChannelScale || channelScale != 0;
  }
  // Extra inputs follow the configured ones directly: for a Conv2d with two inputs the default
  // bias lands at index 2, where a configured one would be.
  nodeInputs.insert(nodeInputs.end(), extraInputs.begin(), extraInputs.end());

  bool anyOutputChannelScale = false;
  for (uint32_t j = 0; j < numOut; ++j) {
    const ZeltoTensor& out = *opTensorAt(workConfig.outputTensors, j);
    PexilTensor* t = graph.findTensor(out.id);
    if (!t) {
      OrmandLog::log(1, " <E> Unable to find output tensor %d\n", out.id);
      return 6000;
    }
    // From here on a reader of this tensor refers to output j of the new node, although the node
    // itself is appended only at the end.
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
    // One weight can put an entry in several lists, for example scale, block scale and parameters,
    // so the longest list is compared and not the sum. Two per-axis inputs make scaleNodes two
    // long and are refused with 1000, except for ElementWiseMux.
    const size_t most = std::max({scaleNodes.size(), blockScaleNodes.size(), floatOffsetNodes.size(),
                                  quantParamsNodes.size()});
    if (most > 1 && type != "ElementWiseMux") {
      OrmandLog::log(1,
                     " <E> Support only one input having per-axis, block-wise or vector quantization encodings or  "
                     "%zu\n",
                     scaleNodes.size());
      return 1000;
    }
    // The blocked and vector forms exist for these three ops only; a plain per-channel scale is
    // allowed for the longer list below.
    if (hasBlockQuant || hasVectorQuant || hasBlockExpansion) {
      if (type == "Conv2d" || type == "MatMul" || type == "FullyConnected") {
        OrmandLog::log(4, " <V> block (or vector) quant tensor for op %s\n", type.c_str());
      } else {
        OrmandLog::log(1, " <E> Op %s does not support block-quant or vector quant tensor\n", type.c_str());
        return 1000;
      }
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
  // The input order is fixed: configured inputs, extra inputs, parameters, then scales and other
  // side inputs. With two inputs, a default bias and three parameters, the first side input has
  // index 6.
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
      // The block scales are turned into per-channel output scales, so the output must have one of
      // the two per-axis encodings.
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
      // The output's scale node goes after the block scales and is left out when the output has
      // none.
      if (const auto cs = static_cast<uint32_t>(out->settings().get<unsigned long>(kChannelScaleNode)); cs != 0) {
        OrmandLog::log(4, " <V> TypicalOp %s appending output per-channel scales input index %zu\n", type.c_str(),
                       nodeInputs.size());
        nodeInputs.push_back(makeSingleOutputInputDef(cs));
      }
    } else if (scaleNodes.size() == 1) {
      // Logs the index the side input is about to take, then adds it, so the calls below must stay
      // in the order the suffixed op expects.
      auto side = [&](const char* text, uint32_t node) {
        OrmandLog::log(4, text, type.c_str(), static_cast<int>(nodeInputs.size()));
        nodeInputs.push_back(makeSingleOutputInputDef(node));
      };
      // The blocked forms need the parameter constants their weight recorded.
      const bool needsParams = hasBlockQuant || hasVectorQuant || hasBlockExpansion;
      // The branches below read element 0 of these lists, so an empty one has to be refused first.
      if (needsParams && (quantParamsNodes.empty() || (hasBlockExpansion && blockScaleNodes.empty()))) {
        OrmandLog::log(1, " <E> Op %s has a blocked weight without its parameter constants\n", type.c_str());
        return 6005;
      }
      if (hasBlockQuant && !hasVectorQuant && !hasBlockExpansion) {
        type += "_w_blk_scale";
        side(" <V> TypicalOp %s appending scale input index %d\n", scaleNodes[0]);
        // The float offsets go between scale and parameters, which moves the parameters one index
        // further than in the plain block form.
        if (hasFloatBlock && floatOffsetNodes.size() == 1) {
          side(" <V> TypicalOp %s appending block-quant float offset input index %d\n", floatOffsetNodes[0]);
        }
        side(" <V> TypicalOp %s appending params input index %d\n", quantParamsNodes[0]);
      } else if (hasBlockExpansion && !hasVectorQuant && !hasBlockQuant) {
        // Here the order is scales, block scales, parameters.
        type += "_w_blk_exp_scale";
        side(" <V> TypicalOp %s appending scales input index %d\n", scaleNodes[0]);
        side(" <V> TypicalOp %s appending block-quant scale input index %d\n", blockScaleNodes[0]);
        side(" <V> TypicalOp %s appending params input index %d\n", quantParamsNodes[0]);
      } else if (hasVectorQuant && !hasBlockQuant && !hasBlockExpansion) {
        type += "_w_vec_scale";
        side(" <V> TypicalOp %s appending scales input index %d\n", scaleNodes[0]);
        side(" <V> TypicalOp %s appending params input index %d\n", quantParamsNodes[0]);
      } else if (scaleMuxNode != 0) {
        type += "_w_scale";
        OrmandLog::log(4, " <V> [MultiQuant] %s: wiring scale mux node id %zu as scale input (index %zu)\n\n",
                       type.c_str(), size_t{scaleMuxNode}, nodeInputs.size());
        // The mux output is wired instead of scaleNodes[0], so the op reads whichever scales the
        // mux delivers.
        side(" <V> TypicalOp %s has array of encodings, appending scales with mux to input index %d\n", scaleMuxNode);
      } else {
        type += "_w_scale";
        side(" <V> TypicalOp %s appending scales input index %d\n", scaleNodes[0]);
      }
    }
  } else {
    bool anyParamScale = false;
    for (uint32_t p : paramScaleNodes) anyParamScale = anyParamScale || p != 0;
    // For other packages it is all or nothing: one tensor or parameter with a scale node makes
    // every output, input and parameter bring a scale input, in that order. With one output, two
    // inputs and one parameter, four are added, and those without scales get the default constant.
    // The type name gains no scale suffix here.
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
        // The default needs the channel count, taken from the last dimension: [1, 8, 8, 32] asks
        // for 32 scales. A tensor without dimensions cannot supply it.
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
  std::vector<MultiQuantOutputDef> multiQuantOutputDefs;
  bool singleOutputImplGenerated = false;
  bool multiQuant = false;
  // One array-of output switches the whole node to the multi-quant append function, which takes a
  // single kind of output definition. The other outputs are therefore wrapped in that form too.
  for (uint32_t j = 0; j < numOut; ++j) {
    multiQuant = multiQuant || opTensorAt(workConfig.outputTensors, j)->quantizationEncoding == kEncodingArrayOf;
  }
  // Kept outside the loop so that all outputs without an index tensor share one zero constant.
  InputDef zeroIndex{0, 0};
  for (uint32_t j = 0; j < numOut; ++j) {
    ZeltoTensor& out = *opTensorAt(workConfig.outputTensors, j);
    OrmandLog::log(4, " <V> TypicalOp %s::%s appending output %d (tensor %lu)\n", pkg.c_str(), type.c_str(), j,
                   static_cast<unsigned long>(out.id));
    // Only an op with a single output can get the output suffix.
    if (numOut == 1 && out.encodingDefinition == kDefinitionImplGenerated) singleOutputImplGenerated = true;
    if (type == "MultiClassNms" && j >= 4) {
      OutputDefinition def{};
      createOutputDef(def, out, true);
      outputDefs.push_back(def);
      continue;
    }
    if (!multiQuant) {
      OutputDefinition def{};
      createOutputDef(def, out, false);
      outputDefs.push_back(def);
      continue;
    }
    PexilTensor* t = graph.findTensor(out.id);
    if (!t) {
      OrmandLog::log(1, " <E> Failed to find output tensor %u for multi-quant output def\n", out.id);
      return 6000;
    }
    const char* outName = out.name ? out.name : "";
    MultiQuantOutputDef mq{};
    if (out.quantizationEncoding == kEncodingArrayOf) {
      uint32_t address;
      std::memcpy(&address, out.quantization.raw, 4);
      const auto* a = reinterpret_cast<const ArrayOfEncoding*>(static_cast<uintptr_t>(address));
      if (!a) {
        OrmandLog::log(1, " <E> Invalid output configuration for multi-quant output processing\n");
        return 6005;
      }
      if (a->indexTensor) {
        if (a->numElements == 0) {
          OrmandLog::log(1, " <E> Multi quant array_of encoding has zero quant params for output tensor %s\n",
                         outName);
          return 6000;
        }
        createMultiQuantOutputDef(mq, out, *t, false);
        const uint32_t indexId = a->indexTensor->descriptor().id;
        PexilTensor* index = graph.findTensor(indexId);
        if (!index) {
          OrmandLog::log(1, " <E> Failed to find multi quant index tensor %d for output tensor %s\n", indexId,
                         outName);
          return 6000;
        }
        mq.indexInput = getTensorInputDef(*index);
      } else {
        // Without an index tensor nothing can choose between encodings, so exactly one is allowed,
        // and the zero constant selects it.
        if (a->numElements != 1) {
          OrmandLog::log(1,
                         " <E> Multi quant index tensor is null for output tensor %s which has multiple "
                         "quantization encodings\n",
                         outName);
          return 6000;
        }
        if (uint64_t r = getZeroIndexConst(appendConstNode, coreGraphId, graph, zeroIndex); r != 0) {
          OrmandLog::log(1, " <E> Failed to allocate zero const index tensor for output tensor %s\n", outName);
          return r;
        }
        createMultiQuantOutputDef(mq, out, *t, false);
        mq.indexInput = zeroIndex;
      }
    } else {
      if (uint64_t r = getZeroIndexConst(appendConstNode, coreGraphId, graph, zeroIndex); r != 0) {
        OrmandLog::log(1, " <E> Failed to allocate zero const index tensor for output tensor %s\n", outName);
        return r;
      }
      OutputDefinition def{};
      createOutputDef(def, out, false);
      mq.rank = def.rank;
      std::memcpy(mq.maxSizes, def.max_sizes, sizeof mq.maxSizes);
      mq.elementType = def.elementType;
      mq.indexInput = zeroIndex;
      mq.numEncodings = 1;
      // The definition holds only pointers, so scale and offset are stored in the tensor's own
      // vectors, which outlast this iteration; the local def does not. The pointers are taken
      // after assign, which may reallocate.
      t->multiQuantScales().assign(1, def.stepsize);
      t->multiQuantOffsets().assign(1, def.zero_offset);
      mq.scales = t->multiQuantScales().data();
      mq.offsets = t->multiQuantOffsets().data();
    }
    multiQuantOutputDefs.push_back(mq);
  }
  // These suffixes come behind any scale suffix, for example
  // "Conv2d_w_scale_w_IMPL_GEN_INPUT_QUANT", and they apply to every package.
  if (anyImplGenerated && singleOutputImplGenerated) {
    type += "_w_IMPL_GEN_INPUT_OUTPUT_QUANT";
  } else if (anyImplGenerated) {
    type += "_w_IMPL_GEN_INPUT_QUANT";
  } else if (singleOutputImplGenerated) {
    type += "_w_IMPL_GEN_OUTPUT_QUANT";
  }
  if (type == "MultiClassNms" && v1 && numIn > 2) {
    for (uint32_t i = 2; i < numIn; ++i) {
      const ZeltoTensor& in = *opTensorAt(workConfig.inputTensors, i);
      uint32_t dims[kMaxSupportedDims] = {1, 1, 1, 1, 1, 1};
      padDims(in.rank, in.dimensions, dims, 4, true);
      if (!fixupNodeShape) {
        OrmandLog::log(1, " <E> Invalid function ptr for fixing node shape\n");
        return 6000;
      }
      // An input without dimensions has no shape to give.
      if (!in.dimensions) continue;
      // nodeInputs[i] still belongs to input i because later entries were only added at the end.
      // For an input of rank 3 or less it names the reshape made above.
      fixupNodeShape(coreEnv(coreGraphId), coreGraphOf(graph.coreHandle()), &nodeInputs[i], dims, 4);
    }
  }

  // A default-package Conv2d with scales becomes "ZELTO_Conv2d_w_scale"; another package's op
  // keeps its package name in front, as in "pkg::type".
  const std::string opName = pkg == kDefaultOpPackageName ? "ZELTO_" + type : pkg + "::" + type;
  if (multiQuant) {
    if (!appendMultiQuantNode) {
      OrmandLog::log(1, " <E> Invalid function ptr for constructing multi quant graph node\n");
      return 6000;
    }
    if (appendMultiQuantNode(coreEnv(coreGraphId), coreGraphOf(graph.coreHandle()), nodeId, opName.c_str(),
                             nodeInputs.data(), static_cast<uint32_t>(nodeInputs.size()),
                             multiQuantOutputDefs.data(), static_cast<uint32_t>(multiQuantOutputDefs.size())) != 0) {
      OrmandLog::log(1, " <E> Failed to append multi quant node %s::%s\n", pkg.c_str(), opName.c_str());
      return 6007;
    }
    return 0;
  }
  if (!appendNode) {
    OrmandLog::log(1, " <E> Invalid function ptr for constructing graph node\n");
    return 6000;
  }
  // Uses the id drawn at the start, the one the outputs were already bound to. A refusal by the
  // core is reported as 6007, apart from the 6000 for a null function pointer.
  if (appendNode(coreEnv(coreGraphId), coreGraphOf(graph.coreHandle()), nodeId, opName.c_str(), nodeInputs.data(),
                 static_cast<uint32_t>(nodeInputs.size()), outputDefs.data(),
                 static_cast<uint32_t>(outputDefs.size())) != 0) {
    OrmandLog::log(1, " <E> Failed to append node %s::%s\n", pkg.c_str(), opName.c_str());
    return 6007;
  }
  return 0;
}

}  // namespace zelto::pexil

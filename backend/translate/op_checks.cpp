/*
 * Refuses op configurations the core cannot run and supplies constants that a configuration leaves
 * out: a zero bias, default channel scales and a zero index. The node builder calls checkOpSupport
 * first, then asks needsDefaultBias before it calls appendDefaultBias, which may also shorten the
 * working input list. Default scales are shared through the package manager's cache, while the
 * zero index is shared through the InputDef the caller keeps. The append functions add to the
 * caller's input lists, so the order of calls decides the order of the node's inputs.
 */
#include "backend/translate/op_checks.h"

#include <cstring>

#include "backend/oppackage/op_package_manager.h"
#include "backend/translate/const_nodes.h"
#include "backend/translate/tensor_defs.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kTensorTypeNull = 5;

const char* const kBiasOps[] = {"Conv2d",       "Conv3d",        "TransposeConv2d", "TransposeConv3d",
                                "DepthWiseConv2d", "FullyConnected", "MatMul",       "Batchnorm",
                                "InstanceNorm", "BboxTransform", "LayerNorm"};
// Compared as whole names, unlike kBiasOps, whose entries are searched for inside the type name.
const char* const kA16W16Ops[] = {"Conv2d",          "MatMul",    "Batchnorm", "FullyConnected", "DepthWiseConv2d",
                                  "TransposeConv2d", "LayerNorm", "Conv3d",    "TransposeConv3d"};

// Only the quantized 16-bit codes count, the ones mapped to kQUInt16 and kQInt16 from 0x0416 and
// 0x0316; a float16 operand (0x0216) does not.
bool is16Bit(uint32_t dataType) { return dataType == 0x0416 || dataType == 0x0316; }

// The record keeps the name and dims pointers as given, so both must outlive its use. The encoding
// starts undefined, and callers fill in what they need.
ZeltoTensor staticTensor(const char* name, uint32_t dataType, uint32_t* dims) {
  ZeltoTensor t{};
  t.version = kTensorVersion2;
  t.name = name;
  t.type = kTensorTypeStatic;
  t.dataType = dataType;
  t.encodingDefinition = kTensorUndefined;
  t.quantizationEncoding = kTensorUndefined;
  t.rank = 1;
  t.dimensions = dims;
  t.memType = 0;
  t.sparseType = kTensorUndefined;
  return t;
}

}  // namespace

uint64_t checkOpSupport(const std::string& typeName, const OpConfig& config, uint32_t dspArch) {
  bool listed = false;
  for (const char* n : kA16W16Ops) listed = listed || typeName == n;
  // Above 72 the operand types are not looked at. For MatMul with inputs 0x0416 and 0x0316,
  // architecture 73 returns 0 here and 72 goes on to the refusal with 6005.
  if (!listed || dspArch > 72) return 0;
  // Both operands are read: an op with fewer than two inputs has no pair to refuse.
  if (config.version != 1 || !config.inputTensors || config.numOfInputs < 2) {
    OrmandLog::log(1, " <E> Missing inputs or unsupported version in op config for %s\n", typeName.c_str());
    return 6005;
  }
  if (is16Bit(config.inputTensors[0].dataType) && is16Bit(opTensorAt(config.inputTensors, 1)->dataType)) {
    OrmandLog::log(1, " <E> Op %s does not support A16W16 for dsp arch v%d\n", typeName.c_str(), dspArch);
    return 6005;
  }
  return 0;
}

bool isBiasOpType(const std::string& typeName) {
  for (const char* n : kBiasOps) {
    if (typeName.find(n) != std::string::npos) return true;
  }
  return false;
}

bool needsDefaultBias(OpConfig config) {
  const OpConfigView v = readOpConfig(config);
  const std::string pkg = v.packageName ? v.packageName : "";
  const std::string type = v.typeName ? v.typeName : "";
  if (!isBiasOpType(type) || pkg != kDefaultOpPackageName) return false;
  const uint32_t n = v.inputTensors ? v.numOfInputs : 0;
  // A null tensor in the last place is a placeholder for the bias, whatever the input count.
  if (n >= 1 && opTensorAt(v.inputTensors, n - 1)->type == kTensorTypeNull) return true;
  // Without a placeholder the count decides. Conv2d with two inputs lacks its bias and with three
  // has it; BboxTransform takes one input more, so three inputs mean the bias is missing there.
  if (n == 2 && type != "BboxTransform") return true;
  if (n == 3 && type.find("BboxTransform") != std::string::npos) return true;
  return false;
}

uint64_t appendDefaultBias(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                           std::vector<InputDef>& extraInputs, const OpConfig& opConfig, OpConfig& workConfig,
                           ZeltoTensor* const& scratchInputs) {
  constexpr const char* kMissing = " <E> OptionalInputOp input tensors doesn't exist\n";
  if (opConfig.version != 1 || !opConfig.inputTensors || opConfig.numOfInputs == 0) {
    OrmandLog::log(1, kMissing);
    return 6004;
  }
  const std::string type = opConfig.typeName ? opConfig.typeName : "";
  const uint32_t n = opConfig.numOfInputs;
  ZeltoTensor* inputs = opConfig.inputTensors;
  // The length comes from a tensor the op must have; one it lacks is refused.
  const ZeltoTensor* source = nullptr;
  bool last = false;
  // The bias has one entry per output channel or unit. A FullyConnected weight of [10, 64] gives
  // 10 from its first dimension; a Conv2d output of [1, 112, 112, 32] gives 32 from its last.
  if (type == "LayerNorm" || type == "FullyConnected") {
    source = n > 1 ? opTensorAt(inputs, 1) : nullptr;
  } else if (type == "BboxTransform") {
    source = inputs;
  } else {
    source = (opConfig.numOfOutputs > 0 && opConfig.outputTensors) ? opConfig.outputTensors : nullptr;
    last = true;
  }
  if (!source || source->rank == 0 || !source->dimensions) {
    OrmandLog::log(1, kMissing);
    return 6004;
  }
  const uint32_t length = source->dimensions[last ? source->rank - 1 : 0];
  // The core takes a constant's length as 32 bits, so the byte count must fit: 0x3FFFFFFF entries
  // of four bytes pass, 0x40000000 do not.
  if (uint64_t{length} * 4 > 0xFFFFFFFFull) {
    OrmandLog::log(1, kMissing);
    return 6004;
  }
  // The placeholder must leave the working list, because the new constant is added behind the
  // configured inputs; otherwise it would land one place too late. The remaining records are
  // copied to scratchInputs, which needs room for n - 1 of them, so the caller's own array stays
  // as it was.
  if (opTensorAt(inputs, n - 1)->type == kTensorTypeNull) {
    graph.eraseTensor(opTensorAt(inputs, n - 1)->id);
    if (scratchInputs) {
      for (uint32_t i = 0; i + 1 < n; ++i) scratchInputs[i] = *opTensorAt(inputs, i);
    }
    if (workConfig.version == 1 && scratchInputs) {
      workConfig.inputTensors = scratchInputs;
      workConfig.numOfInputs = n - 1;
    }
  }
  const uint32_t in0 = inputs[0].dataType;
  // A float input keeps its type for the bias; other inputs get 0x0332 with scale 1 and offset 0.
  const bool keep = in0 == 0x0216 || in0 == 0x0232 || in0 == 0x0226;
  const std::string name = type + "__synthetic_default_bias__";
  uint32_t dims[1] = {length};
  ZeltoTensor t = staticTensor(name.c_str(), keep ? in0 : 0x0332, dims);
  if (!keep) {
    t.encodingDefinition = 1;
    t.quantizationEncoding = kEncodingScaleOffset;
  }
  t.quantization.scaleOffset = {1.0f, 0};
  // Four bytes per entry cover the 16-bit float types as well, and all-zero bits mean 0 in each
  // type chosen above.
  const std::vector<uint32_t> zeros(length, 0);
  uint32_t id = 0;
  const uint64_t r = constructSubgraphConst(appendConstNode, coreGraphId, &id, &graph, &t,
                                            zeros.empty() ? nullptr : zeros.data());
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to allocate default bias tensor\n");
    return r;
  }
  extraInputs.push_back({id, 0});
  return 0;
}

uint64_t appendScaleOrDefaultInput(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                                   uint32_t channelCount, uint32_t scaleNode, std::vector<InputDef>& nodeInputs,
                                   zeltoOpPackageManager* cache) {
  if (scaleNode != 0) {
    nodeInputs.push_back(makeSingleOutputInputDef(scaleNode));
    return 0;
  }
  return appendDefaultScaleInput(appendConstNode, coreGraphId, graph, channelCount, nodeInputs, cache);
}

uint64_t appendDefaultScaleInput(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                                 uint32_t channelCount, std::vector<InputDef>& nodeInputs,
                                 zeltoOpPackageManager* cache) {
  // Without the manager there is no cache to share the constant through.
  if (!cache) {
    OrmandLog::log(1, " <E> Invalid OpPackage manager, cannot append input params\n");
    return 1002;
  }
  DefaultConstRef hit{};
  // The key is the graph id with the channel count, so two tensors of 32 channels in one graph
  // share a node. The entry is inserted only after the constant was built, and a failure leaves
  // nothing to find.
  if (cache->defaultConstCache().find(graph.id, channelCount, &hit)) {
    nodeInputs.push_back({hit.words[0], hit.words[1]});
    return 0;
  }
  uint32_t id = 0;
  const uint64_t r = constructDefaultScalesConst(appendConstNode, coreGraphId, &id, &graph, channelCount);
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to construct default const axis quantization\n");
    return r;
  }
  const InputDef def = makeSingleOutputInputDef(id);
  nodeInputs.push_back(def);
  cache->defaultConstCache().insert(graph.id, channelCount, DefaultConstRef{{def.src_id, def.output_idx}});
  return 0;
}

uint64_t getZeroIndexConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                           InputDef& index) {
  // A source id other than 0 means the constant exists already, so a caller that keeps the same
  // InputDef across calls gets one constant.
  if (index.src_id != 0) return 0;
  uint32_t dims[1] = {1};
  ZeltoTensor t = staticTensor(nullptr, 0x0032, dims);
  t.quantization.scaleOffset = {0.0f, 0};
  const uint32_t zero = 0;
  const uint64_t r = constructSubgraphConst(appendConstNode, coreGraphId, &index.src_id, &graph, &t, &zero);
  if (r != 0) OrmandLog::log(1, " <E> Failed to allocate zero const tensor\n");
  return r;
}

}  // namespace zelto::pexil

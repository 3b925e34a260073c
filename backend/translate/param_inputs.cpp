/*
 * Turns op parameters into core node inputs and, alongside them, fills two optional lists with
 * scale node ids and channel counts. A scalar becomes a one-element constant, while a tensor
 * either resolves to the producer it already has in the graph or becomes a new constant from its
 * client buffer. appendInputParamsFromPackage drives the work: it takes the order from the
 * package's list or from the op itself, resolves each parameter and then passes axis parameters
 * through the shim. Status 0 means success; after another status the entry and the lists may be
 * partly filled.
 */
#include "backend/translate/param_inputs.h"

#include <cstring>
#include <string>

#include "backend/oppackage/op_package_manager.h"
#include "backend/translate/const_nodes.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kFloat32Code = 0x0232;
constexpr uint32_t kFloat16Code = 0x0216;
constexpr uint32_t kBool8Code = 0x0508;
constexpr uint32_t kSFixed32Code = 0x0332;
constexpr uint32_t kTensorTypeNative = 3;
constexpr uint32_t kChannelScaleNode = 0;

// Shape shared by the one-element constants. It has static lifetime because the descriptor keeps
// only a pointer to it, and it is not const because that pointer is not.
uint32_t kOnes[4] = {1, 1, 1, 1};

// The common shape of the synthetic constants.
ZeltoTensor syntheticTensor(const char* name, uint32_t type, uint32_t dataType, uint32_t rank, uint32_t* dims) {
  // Value initialization zeroes every field not set below. The name and dims are borrowed, so the
  // caller keeps both alive until the constant has been appended.
  ZeltoTensor t{};
  t.version = kTensorVersion2;
  t.id = 0;
  t.name = name;
  t.type = type;
  t.dataFormat = 0;
  t.dataType = dataType;
  t.encodingDefinition = kTensorUndefined;
  t.quantizationEncoding = kTensorUndefined;
  t.quantization.scaleOffset = {1.0f, 0};
  t.rank = rank;
  t.dimensions = dims;
  t.memType = kTensorUndefined;
  t.sparseType = kTensorUndefined;
  return t;
}

ZeltoScalar scalarOf(const ZeltoParam& p) { return {p.scalarParam.dataType, p.scalarParam.value}; }

// Parameter and op names may be null, and printing a null through %s is undefined, so log calls go
// through here.
const char* nameOr(const char* s) { return s ? s : ""; }

// An op's names with nulls replaced by empty strings, for log lines only. The pointers still
// belong to the config.
struct OpNames {
  const char* name;
  const char* package;
  const char* type;
  uint32_t numOfParams;
};

OpNames namesOf(const OpConfig& c) {
  const OpConfigView v = readOpConfig(c);
  return {nameOr(v.name), nameOr(v.packageName), nameOr(v.typeName), v.numOfParams};
}

// Compares by length and bytes because a string_view need not end in a zero. The whole name has to
// match, so "axis" does not match "axis1", and a null name matches nothing.
bool sameName(const char* have, std::string_view want) {
  return have && std::strlen(have) == want.size() && std::memcmp(have, want.data(), want.size()) == 0;
}

}  // namespace

// Makes a {1,1,1,1} constant from the low bytes of the scalar's 64-bit value. A type that differs
// from the op definition is only logged: the constant keeps the scalar's own type, except for a
// bool, which takes the definition's. A type code outside the switch returns 6000 before a node is
// made.
uint64_t createSyntheticRawParam(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                                 uint32_t opDefDataType, InputDef& out, ZeltoScalar scalar) {
  if (scalar.dataType != opDefDataType) {
    OrmandLog::log(4, " <V> mismatch between scalar datatype and op definition %d vs %d\n", scalar.dataType,
                   opDefDataType);
  }
  // Zeroed so that the bytes a narrow scalar does not fill are defined. A one-byte value of 5
  // leaves 05 00 00 00.
  uint8_t buffer[4] = {};
  uint32_t dataType = scalar.dataType;
  switch (scalar.dataType) {
    case 0x0008: case 0x0108: case 0x0308: case 0x0408:
      // Copying from the start of the 64-bit value picks its low bytes, which relies on a
      // little-endian host.
      std::memcpy(buffer, &scalar.value, 1);
      break;
    case 0x0016: case 0x0116: case 0x0416:
      std::memcpy(buffer, &scalar.value, 2);
      break;
    case 0x0032: case 0x0132: case kFloat32Code:
      std::memcpy(buffer, &scalar.value, 4);
      break;
    case kBool8Code:
      // Only the low byte decides, and the result is exactly 0 or 1: a value of 0x0102 has the low
      // byte 2 and is stored as 1, while 0x0100 is stored as 0.
      buffer[0] = (scalar.value & 0xFF) != 0 ? 1 : 0;
      dataType = opDefDataType;
      break;
    default:
      return 6000;
  }
  ZeltoTensor t = syntheticTensor("__synthetic_raw_param__", kTensorTypeNative, dataType, 4, kOnes);
  out.output_idx = 0;
  return constructSubgraphConst(appendConstNode, coreGraphId, &out.src_id, &graph, &t, buffer);
}

// Makes a {1,1,1,n} constant. The data must hold n elements of the given type, since nothing here
// checks its length.
uint64_t createSyntheticRawArray(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                                 const void* data, uint32_t n, uint32_t dataType, InputDef& out) {
  uint32_t dims[4] = {1, 1, 1, n};
  ZeltoTensor t = syntheticTensor("__synthetic_raw_param__", kTensorTypeNative, dataType, 4, dims);
  out.output_idx = 0;
  return constructSubgraphConst(appendConstNode, coreGraphId, &out.src_id, &graph, &t, data);
}

namespace {

// The scalar path shared by resolveParamInput and createParamInput, so both treat scalars alike
// and differ only for tensors.
uint64_t scalarInput(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                     const ZeltoParam& p, uint32_t opDefDataType, InputDef& out,
                     std::vector<uint32_t>* paramScaleNodes) {
  const uint64_t r = createSyntheticRawParam(appendConstNode, coreGraphId, graph, opDefDataType, out, scalarOf(p));
  if (r != 0) {
    OrmandLog::log(1, " <E> Unable to add scalar param %s\n", nameOr(p.name));
    return r;
  }
  OrmandLog::log(4, " <V> Param %s is a scalar with InputDef [%lu, %lu]\n", nameOr(p.name),
                 static_cast<unsigned long>(out.src_id), static_cast<unsigned long>(out.output_idx));
  // A scalar has no scale node. The 0 is pushed anyway so that the list keeps one entry per
  // parameter, in step with the channel counts.
  if (paramScaleNodes) paramScaleNodes->push_back(0);
  return 0;
}

}  // namespace

// A tensor parameter must already be in the graph with an input def, so whatever produces it has
// to be translated first. An unknown id returns 6001, and a tensor without an input def returns
// 6000. No node is made for a tensor here, unlike in createParamInput.
uint64_t resolveParamInput(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                           const ZeltoParam& p, uint32_t opDefDataType, InputDef& out,
                           std::vector<uint32_t>* paramScaleNodes) {
  if (p.paramType != ZeltoParam::kTensor) {
    return scalarInput(appendConstNode, coreGraphId, graph, p, opDefDataType, out, paramScaleNodes);
  }
  const object::PexilTensor* t = graph.findTensor(p.tensorParam.id);
  if (!t) return 6001;
  if (!t->hasInputDef()) {
    OrmandLog::log(1, " <E> Tensor %lu was never assigned an InputDef, unable to map param %s\n",
                   static_cast<unsigned long>(p.tensorParam.id), nameOr(p.name));
    return 6000;
  }
  const object::InputDef d = t->getInputDef();
  out = {d.nodeId, d.outputIndex};
  OrmandLog::log(4, " <V> Param %s is a tensor with InputDef [%lu, %lu]\n", nameOr(p.name),
                 static_cast<unsigned long>(out.src_id), static_cast<unsigned long>(out.output_idx));
  if (paramScaleNodes) {
    // Pushed even when it is 0, which means the tensor has no channel scale node, so positions in
    // the list still match the parameters.
    paramScaleNodes->push_back(static_cast<uint32_t>(t->settings().get<unsigned long>(kChannelScaleNode)));
  }
  return 0;
}

// Builds a new constant from the tensor's own data instead of looking for a producer, so it also
// serves parameters that the graph does not know. Per-axis quantization adds a second constant for
// the scales.
uint64_t createParamInput(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, PexilGraph& graph,
                          const ZeltoParam& p, uint32_t opDefDataType, InputDef& out,
                          std::vector<uint32_t>* paramScaleNodes) {
  if (p.paramType != ZeltoParam::kTensor) {
    return scalarInput(appendConstNode, coreGraphId, graph, p, opDefDataType, out, paramScaleNodes);
  }
  const ZeltoTensor& t = p.tensorParam;
  // Only memory type 0 is accepted, because the data is read through clientBufData below.
  if (t.memType != 0) {
    OrmandLog::log(1, " <E> Memory type unsupported\n");
    return 6004;
  }
  // The constant reads the tensor's whole data from the client buffer.
  if (computeTensorDataSize64(t) > t.clientBufDataSize) {
    OrmandLog::log(1, " <E> Param %s data is larger than its buffer\n", nameOr(p.name));
    return 6004;
  }
  uint32_t id = 0;
  uint64_t r = constructSubgraphConst(appendConstNode, coreGraphId, &id, &graph, &t, t.clientBufData);
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to allocate a new static tensor\n");
    return r;
  }
  out = {id, 0};
  // Without a list nobody would receive the scale node's id, so the scale constant is not made at
  // all.
  if (!paramScaleNodes) return 0;
  uint32_t scaleId = 0;
  const ZeltoQuantizationPayload q = t.quantization;
  // Other encodings skip both branches. Then r is still 0 from the data constant and scaleId stays
  // 0, which is pushed below as "no scale node".
  if (t.quantizationEncoding == kEncodingAxisScaleOffset) {
    r = constructAxisQuantConst(appendConstNode, coreGraphId, &scaleId, &graph, &q);
  } else if (t.quantizationEncoding == kEncodingBwAxisScaleOffset) {
    r = constructBwAxisQuantConst(appendConstNode, coreGraphId, &scaleId, &graph, &q);
  }
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to create static tensor for per-axis quantization\n");
    return r;
  }
  paramScaleNodes->push_back(scaleId);
  return 0;
}

// Records the last dimension of a tensor and 1 for a scalar: dimensions {1, 1, 64} give 64. A
// tensor without dimensions returns 6004, but only when a list was passed, as a null list ends the
// call before any check.
uint64_t recordParamChannelCount(const ZeltoParam& p, std::vector<uint32_t>* paramChannelCounts) {
  if (!paramChannelCounts) return 0;
  if (p.paramType != ZeltoParam::kTensor) {
    paramChannelCounts->push_back(1);
    return 0;
  }
  if (p.tensorParam.rank == 0 || !p.tensorParam.dimensions) return 6004;
  paramChannelCounts->push_back(p.tensorParam.dimensions[p.tensorParam.rank - 1]);
  return 0;
}

// The result points into the config's parameter array and is valid only as long as that array.
// With duplicate names the first one wins.
const ZeltoParam* findParam(const OpConfig& config, std::string_view name) {
  const OpConfigView v = readOpConfig(config);
  // A count without an array is no parameter at all.
  if (!v.params) return nullptr;
  for (uint32_t i = 0; i < v.numOfParams; ++i) {
    if (sameName(v.params[i].name, name)) return &v.params[i];
  }
  return nullptr;
}

// Finds the parameter by name, resolves it and records its channel count. An absent parameter
// returns 6000 before the entry or either list is touched, which lets appendInputParamsFromPackage
// put a default in its place. A refused scalar also returns 6000, so a caller that needs to tell
// the two apart has to ask findParam.
uint64_t appendMandatoryParam(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, const OpConfig& config,
                              std::string_view name, PexilGraph& graph, uint32_t opDefDataType, InputDef& out,
                              std::vector<uint32_t>* paramScaleNodes, std::vector<uint32_t>* paramChannelCounts) {
  const OpNames n = namesOf(config);
  const std::string pname(name);
  const ZeltoParam* p = findParam(config, name);
  if (!p) {
    // Logged as verbose and not as an error, because the package appender also uses this call to
    // probe for optional parameters.
    OrmandLog::log(4, " <V> Op %s:%s has %d params: %s not found\n", n.name, n.type, n.numOfParams, pname.c_str());
    return 6000;
  }
  uint64_t r = resolveParamInput(appendConstNode, coreGraphId, graph, *p, opDefDataType, out, paramScaleNodes);
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to create InputDef for Op %s (%s::%s) param %s\n", n.name, n.package, n.type,
                   pname.c_str());
    return r;
  }
  r = recordParamChannelCount(*p, paramChannelCounts);
  if (r != 0) return r;
  OrmandLog::log(4, " <V> Op %s (%s::%s) param %s, found as input (id: %lu idx: %lu)\n", n.name, n.package, n.type,
                 pname.c_str(), static_cast<unsigned long>(out.src_id), static_cast<unsigned long>(out.output_idx));
  return 0;
}

// Has three outcomes: a parameter that is present is resolved, an absent one becomes a constant of
// the default data, and an absent one without a default returns 0 and leaves the entry as it was.
// A caller that starts with a src_id of 0 can recognize the last case by that 0. A parameter that
// is present but fails is reported and not replaced by the default.
uint64_t appendOptionalParam(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, const OpConfig& config,
                             std::string_view name, PexilGraph& graph, const void* defaultData, uint32_t defaultCount,
                             uint32_t dataType, InputDef& out, std::vector<uint32_t>* paramScaleNodes,
                             std::vector<uint32_t>* paramChannelCounts) {
  const OpNames n = namesOf(config);
  if (const ZeltoParam* p = findParam(config, name)) {
    const uint64_t r = resolveParamInput(appendConstNode, coreGraphId, graph, *p, dataType, out, paramScaleNodes);
    if (r == 0) {
      const uint64_t r2 = recordParamChannelCount(*p, paramChannelCounts);
      if (r2 != 0) return r2;
    }
    OrmandLog::log(4, " <V> Op %s (%s::%s) param found as input (id: %d idx: %d) err %d\n", n.name, n.package,
                   n.type, out.src_id, out.output_idx, static_cast<int>(r));
    return r;
  }
  if (!defaultData || defaultCount == 0) {
    OrmandLog::log(4, " <V> Op %s (%s::%s) param not found, Skip adding this node\n", n.name, n.package, n.type);
    return 0;
  }
  out.output_idx = 0;
  uint32_t dims[4] = {1, 1, 1, defaultCount};
  ZeltoTensor t = syntheticTensor("__synthetic_raw_param__", kTensorTypeNative, dataType, 4, dims);
  uint64_t r = constructSubgraphConst(appendConstNode, coreGraphId, &out.src_id, &graph, &t, defaultData);
  if (r == 0) {
    // The constant is recorded again under a name built from op type and parameter, keeping the
    // size the graph already holds for it, or 0 if it holds none. For a type T and a parameter
    // axis the name is "__T.axis__synthetic_default__".
    auto it = graph.constData().find(out.src_id);
    const uint32_t size = it == graph.constData().end() ? 0 : it->second.dataSize;
    const std::string record = "__" + std::string(n.type) + "." + std::string(name) + "__synthetic_default__";
    graph.recordConstData(out.src_id, size, 0, record.data(), static_cast<uint32_t>(record.size()));
    if (paramScaleNodes) paramScaleNodes->push_back(0);
    // The count is the last dimension of the {1,1,1,count} shape, the same rule that
    // recordParamChannelCount applies to tensors.
    if (paramChannelCounts) paramChannelCounts->push_back(defaultCount);
  }
  OrmandLog::log(4, " <V> Op %s (%s::%s) default value added for param as input (id: %d idx: %d) err %d\n", n.name,
                 n.package, n.type, out.src_id, out.output_idx, static_cast<int>(r));
  return r;
}

// Gives the axis parameter of an input with a rank below 4 a new constant node that accounts for
// the padding to rank 4. The entry receives the new id before the fixup runs, so after a failure
// it names a node that was not made and must not be used.
uint64_t applyAxisParamShim(FixupAxisConstNodeFn fixupAxisConstNode, uint32_t coreGraphId, PexilGraph& graph,
                            InputDef& axisInput, const ZeltoTensor& reference) {
  const uint32_t old = axisInput.src_id;
  // Node id 0 means there is no input, as for an optional parameter that was left out.
  if (old == 0) {
    OrmandLog::log(4, " <V> backfill axis not required for skipped param\n");
    return 0;
  }
  if (reference.rank > 3) {
    OrmandLog::log(4, " <V> backfill axis not required\n");
    return 0;
  }
  const uint32_t fresh = nextNodeId();
  // The number of dimensions that padding adds: a rank 3 input gives 1 and a rank 2 input gives 2.
  // The rank check above keeps the subtraction from wrapping.
  const uint32_t backfill = 4 - reference.rank;
  axisInput.src_id = fresh;
  if (!fixupAxisConstNode) {
    OrmandLog::log(1, " <E> Invalid function ptr for fixing const node axis\n");
    return 1002;
  }
  if (fixupAxisConstNode(coreEnv(coreGraphId), coreGraphOf(graph.coreHandle()), old, fresh, backfill) != 0) {
    OrmandLog::log(1, " <E> Failed to fixup axis node for %u with backfill %u\n", old, backfill);
    return 1002;
  }
  static constexpr char kShim[] = "__synthetic_axis_shim__";
  graph.recordConstData(fresh, 4, 0, kShim, sizeof kShim - 1);
  OrmandLog::log(4, " <V> Param shim applied to 'axis' id change from %u -> %u with backfill of %u. Result: %d\n", old,
                 fresh, backfill, 0);
  return 0;
}

// Makes a rank 1 constant of *count copies of value. Both float types are stored as float32, bool
// as one byte and every other type as a 32-bit integer: a count of 3, a value of -1 and float16
// give 12 bytes holding -1.0f three times. Only src_id is written to the entry, so the caller sets
// output_idx.
uint64_t appendDefaultOptionalInputs(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, const uint32_t* count,
                                     InputDef& out, PexilGraph& graph, const ZeltoTensor* reference, int32_t value,
                                     uint32_t dataType) {
  if (!count || !reference) {
    OrmandLog::log(1, " <E> Invalid data for creating optional tensors\n");
    return 6004;
  }
  uint32_t tensorType;
  uint32_t elementBytes;
  if (dataType == kFloat16Code || dataType == kFloat32Code) {
    tensorType = kFloat32Code;
    elementBytes = 4;
  } else if (dataType == kBool8Code) {
    tensorType = kBool8Code;
    elementBytes = 1;
  } else {
    tensorType = kSFixed32Code;
    elementBytes = 4;
  }
  const uint32_t n = *count;
  // The run's byte length has to fit the core's 32-bit length.
  if (uint64_t{n} * elementBytes > 0xFFFFFFFFull) {
    OrmandLog::log(1, " <E> Invalid data for creating optional tensors\n");
    return 6004;
  }
  // The check above also keeps this product within a 32-bit size_t. A count of 0 gives an empty
  // buffer, and the append call then receives null data.
  std::vector<uint8_t> buffer(size_t{n} * elementBytes);
  for (uint32_t i = 0; i < n; ++i) {
    if (tensorType == kFloat32Code) {
      const float f = static_cast<float>(value);
      std::memcpy(&buffer[size_t{i} * 4], &f, 4);
    } else if (tensorType == kBool8Code) {
      buffer[i] = static_cast<uint8_t>(value & 0xFF);
    } else {
      std::memcpy(&buffer[size_t{i} * 4], &value, 4);
    }
  }
  // The reference tensor supplies nothing but its name. The string has to outlive the append call,
  // because the descriptor holds only its pointer.
  const std::string name = std::string(reference->name ? reference->name : "__unknown__") + "__synthetic_optional__";
  uint32_t dims[1] = {n};
  ZeltoTensor t = syntheticTensor(name.c_str(), kTensorTypeStatic, tensorType, 1, dims);
  // Replaces the undefined markers from syntheticTensor. With the scale 1.0 and the offset 0 set
  // there, this is an encoding that leaves values unchanged.
  t.encodingDefinition = 1;
  t.quantizationEncoding = kEncodingScaleOffset;
  t.memType = 0;
  const uint64_t r = constructSubgraphConst(appendConstNode, coreGraphId, &out.src_id, &graph, &t,
                                            buffer.empty() ? nullptr : buffer.data());
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to create default optional tensor\n");
    OrmandLog::log(1, " <E> Failed to create default optional tensor\n");
  }
  return r;
}

namespace {

// A package default is a scalar record; it is read as a parameter.
bool paramFromDefault(const OpConfigParam* d, ZeltoParam& p) {
  // A tensor default has no scalar record to read, so it is refused, as is a null one.
  if (!d || d->paramType == ZeltoParam::kTensor) return false;
  p = ZeltoParam{};
  p.paramType = d->paramType;
  p.name = d->name;
  p.scalarParam.dataType = d->dataType;
  // Copies all 8 bytes without regard to the type. createSyntheticRawParam later takes as many of
  // them as the type needs.
  std::memcpy(&p.scalarParam.value, d->value.bytes, 8);
  return true;
}

// Runs the shim when the manager lists the parameter as an axis of this package, and otherwise
// returns 0 with the entry unchanged. The manager must not be null; appendInputParamsFromPackage
// checks that first.
uint64_t shimIfAxis(FixupAxisConstNodeFn fixup, uint32_t coreGraphId, PexilGraph& graph,
                    zeltoOpPackageManager* manager, const OpConfigView& v, const char* paramName, InputDef& entry) {
  if (!manager->isAxisParam(v.packageName, paramName)) return 0;
  OrmandLog::log(4, " <V> Op %s::%s shim added for param %s\n", v.packageName, nameOr(v.name), paramName);
  // The shim is sized by the first input; an op without one cannot take it.
  if (v.numOfInputs == 0 || !v.inputTensors) {
    OrmandLog::log(1, " <E> Op %s::%s has no input to size axis param %s\n", v.packageName, v.typeName, paramName);
    return 6004;
  }
  return applyAxisParamShim(fixup, coreGraphId, graph, entry, v.inputTensors[0]);
}

}  // namespace

// With a package list the inputs follow the list's order, and without one they follow the op's own
// parameters. A config whose version is not 1 appends nothing and returns 0. The two unnamed
// arguments are there only to fit the AppendInputParamsFn signature.
uint64_t appendInputParamsFromPackage(AppendConstNodeFn appendConstNode, FixupAxisConstNodeFn fixupAxisConstNode,
                                      uint32_t coreGraphId, PexilGraph& graph,
                                      zeltoOpPackageManager* opPackageManager, OpConfig& workConfig,
                                      std::vector<InputDef>& paramInputs, std::vector<InputDef>&, ZeltoTensor*,
                                      std::vector<uint32_t>* paramScaleNodes,
                                      std::vector<uint32_t>* paramChannelCounts) {
  if (!opPackageManager) {
    OrmandLog::log(1, " <E> Invalid OpPackage manager, cannot append input params\n");
    return 1002;
  }
  const bool v1 = workConfig.version == 1;
  const OpConfigView v = readOpConfig(workConfig);
  const auto* list = v1 ? opPackageManager->getParamList(v.packageName, v.typeName) : nullptr;
  if (!list) {
    if (!v1 || v.numOfParams == 0 || !v.params) return 0;
    for (uint32_t i = 0; i < v.numOfParams; ++i) {
      const ZeltoParam& p = v.params[i];
      // The slot is taken before the parameter is resolved and is written again after each step.
      // The second write is needed because the shim replaces the node id.
      paramInputs.push_back({0, 0});
      const size_t at = paramInputs.size() - 1;
      InputDef entry{0, 0};
      uint64_t r = resolveParamInput(appendConstNode, coreGraphId, graph, p, 0x0232, entry, paramScaleNodes);
      paramInputs[at] = entry;
      if (r != 0) return r;
      r = shimIfAxis(fixupAxisConstNode, coreGraphId, graph, opPackageManager, v, nameOr(p.name), entry);
      paramInputs[at] = entry;
      if (r != 0) return r;
      r = recordParamChannelCount(p, paramChannelCounts);
      if (r != 0) return r;
    }
    return 0;
  }
  // Mandatory parameters are checked in a pass of their own, so a missing one fails before any
  // node is made. It also means that a default on a mandatory entry is never used.
  for (const ParamOrderEntry& d : *list) {
    if (d.mandatory && !findParam(workConfig, d.name)) {
      OrmandLog::log(1, " <E> Op %s:%s parameter %s not found\n", v.packageName, v.typeName, d.name.c_str());
      return 6000;
    }
  }
  for (const ParamOrderEntry& d : *list) {
    InputDef entry{0, 0};
    // Called for optional entries too: its 6000 for an absent name is what leads to the default
    // below.
    uint64_t r = appendMandatoryParam(appendConstNode, coreGraphId, workConfig, d.name, graph, 0x0232, entry,
                                      paramScaleNodes, paramChannelCounts);
    // Only an absent parameter takes the default: one present but refused (its
    // scalar type, its tensor never produced) is not replaced behind the host's back.
    if (r == 6000 && !findParam(workConfig, d.name)) {
      // An absent optional parameter without a default adds no input, so later ones move up: for a
      // list a, b, c with b absent, the inputs are a, c.
      if (!d.defaultValue) continue;
      ZeltoParam def;
      // The converted default is always a scalar, so createParamInput takes its scalar path and
      // pushes a 0 scale entry. A tensor default ends in 6000.
      r = paramFromDefault(d.defaultValue, def)
              ? createParamInput(appendConstNode, coreGraphId, graph, def, 0x0232, entry, paramScaleNodes)
              : 6000;
      if (r != 0) {
        OrmandLog::log(1, " <E> Op %s:%s fails to be created using default param %s\n", v.packageName, v.typeName,
                       d.name.c_str());
        return r;
      }
      r = recordParamChannelCount(def, paramChannelCounts);
      if (r != 0) return r;
    } else if (r != 0) {
      return r;
    }
    // Runs for defaults as well, since an axis taken from a default needs the same adjustment as
    // one from the op. The entry joins the inputs only once this has succeeded.
    r = shimIfAxis(fixupAxisConstNode, coreGraphId, graph, opPackageManager, v, d.name.c_str(), entry);
    if (r != 0) return r;
    paramInputs.push_back(entry);
  }
  return 0;
}

}  // namespace zelto::pexil

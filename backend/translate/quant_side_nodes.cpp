/*
 * Handles the nodes and records that accompany a quantized tensor. The getInputDef functions
 * return a tensor's producer and collect the ids of its side nodes, which are kept in the tensor's
 * settings. For an elementwise mux, buildArrayOfEncodingForMux attaches the encodings of the
 * per-channel inputs to the output tensor, createScaleMuxForArrayOf builds a second mux that
 * selects among their scales, and createMultiQuantOutputDef lists the scales and offsets of such a
 * tensor. The array record and the lists live in the PexilTensor, and other structures only point
 * into them.
 */
#include "backend/translate/quant_side_nodes.h"

#include <cstring>

#include "backend/translate/const_nodes.h"
#include "backend/translate/flat_output_def.h"
#include "backend/translate/tensor_defs.h"
#include "engine/os/ormand_log.h"
#include "socinfo/api_enum_names.h"

namespace zelto::pexil {

namespace {

// Slots in a tensor's settings. The node slots hold a node id, with 0 for none, and the marker
// slot holds a flag.
enum : size_t { kChannelScaleNode = 0, kBlockScaleNode = 1, kFloatOffsetNode = 2, kQuantParamsNode = 4,
                kQuantMarkerDone = 7 };
// This slot belongs to the graph's settings, not to a tensor's.
constexpr size_t kGraphMarkersOn = 15;

// Skips a 0 id, so the list holds only real nodes and does not line up with the inputs: slots of
// 0, 17 and 0 across three tensors give just {17}.
void collect(PexilTensor& t, size_t index, std::vector<uint32_t>& into) {
  const auto v = static_cast<uint32_t>(t.settings().get<unsigned long>(index));
  if (v != 0) into.push_back(v);
}

bool isUpdateableForMarker(uint32_t type) { return type == 6 || type == 7 || type == 8; }

}  // namespace

InputDef getInputDefWithChannelScale(PexilTensor& t, std::vector<uint32_t>& scaleNodes) {
  collect(t, kChannelScaleNode, scaleNodes);
  return getTensorInputDef(t);
}

InputDef getInputDefWithQuantParams(PexilTensor& t, std::vector<uint32_t>& scaleNodes,
                                    std::vector<uint32_t>& quantParamsNodes) {
  collect(t, kChannelScaleNode, scaleNodes);
  collect(t, kQuantParamsNode, quantParamsNodes);
  return getTensorInputDef(t);
}

// Each kind of side node goes to its own list, and one call adds at most one id to each.
InputDef getInputDefWithBlockExpansion(PexilTensor& t, std::vector<uint32_t>& scaleNodes,
                                       std::vector<uint32_t>& blockScaleNodes,
                                       std::vector<uint32_t>& quantParamsNodes) {
  collect(t, kChannelScaleNode, scaleNodes);
  collect(t, kBlockScaleNode, blockScaleNodes);
  collect(t, kQuantParamsNode, quantParamsNodes);
  return getTensorInputDef(t);
}

InputDef getInputDefWithFloatBlock(PexilTensor& t, std::vector<uint32_t>& scaleNodes,
                                   std::vector<uint32_t>& floatOffsetNodes, std::vector<uint32_t>& quantParamsNodes) {
  collect(t, kChannelScaleNode, scaleNodes);
  collect(t, kFloatOffsetNode, floatOffsetNodes);
  collect(t, kQuantParamsNode, quantParamsNodes);
  return getTensorInputDef(t);
}

// Appends a node that takes the tensor's producer as its only input and has an output shaped like
// the tensor. Returns {status, node id}; each failure gives 1100 with the id 0. It does not store
// the marker on the tensor, which resolveInputWithQuantMarker does.
std::pair<uint64_t, uint64_t> createQuantMarkerNode(AppendNodeFn appendNode, uint32_t coreGraphId, PexilGraph& graph,
                                                    PexilTensor& t) {
  // A tensor nothing produced has nothing to mark.
  if (!t.hasInputDef()) return {1100, 0};
  const InputDef producer = getTensorInputDef(t);
  OutputDefinition def{};
  createOutputDef(def, t.descriptor(), false);
  if (!appendNode) {
    OrmandLog::log(1, " <E> Node creator function pointer cannot be Null\n");
    return {1100, 0};
  }
  const uint32_t id = nextNodeId();
  if (appendNode(coreEnv(coreGraphId), coreGraphOf(graph.coreHandle()), id, "Mark_Updatable_Quant", &producer, 1,
                 &def, 1) != 0) {
    OrmandLog::log(1, " <E> Failed to create quant marker node\n");
    return {1100, 0};
  }
  return {0, id};
}

// Returns the marker's output in place of the producer's when the graph has markers on and the
// tensor's type takes one. The scale node is collected first, so every path reports it.
InputDef resolveInputWithQuantMarker(AppendNodeFn appendNode, uint32_t coreGraphId, PexilGraph& graph,
                                     PexilTensor& t, std::vector<uint32_t>& scaleNodes) {
  collect(t, kChannelScaleNode, scaleNodes);
  if (!graph.settings().get<bool>(kGraphMarkersOn) || !isUpdateableForMarker(t.descriptor().type)) {
    return getTensorInputDef(t);
  }
  // One marker serves all readers of a tensor: the first call makes it and later calls reuse its
  // definition.
  if (t.settings().get<bool>(kQuantMarkerDone) && t.markerDef()) {
    return {t.markerDef()->nodeId, t.markerDef()->outputIndex};
  }
  const auto [status, id] = createQuantMarkerNode(appendNode, coreGraphId, graph, t);
  // A failed marker is not fatal, and the reader then connects straight to the producer. Nothing
  // is stored, so the next reader tries again.
  if (status != 0) return getTensorInputDef(t);
  t.settings().set<bool>(kQuantMarkerDone, true, 2, 2);
  t.setMarkerDef(static_cast<uint32_t>(id), 0);
  return {static_cast<uint32_t>(id), 0};
}

// Works on a mux whose input 0 is the index and whose other inputs are the data. When at least two
// data inputs are quantized per channel, the output's encoding becomes an array of theirs. With
// fewer it returns 0 and leaves the output as it was, so success does not mean that the output
// changed.
uint64_t buildArrayOfEncodingForMux(PexilGraph& graph, const OpConfig& config) {
  if (config.version != 1 || !config.inputTensors || !config.outputTensors || config.numOfOutputs == 0) {
    OrmandLog::log(1, " <E> buildArrayOfEncodingForMux: null inputs or outputs in op config\n");
    return 6005;
  }
  std::vector<const ZeltoTensor*> collected;
  // Starts at 1 to pass over the index. An input counts only if it has a scale node and one of the
  // two per-axis encodings; the others are passed over without an error.
  for (uint32_t i = 1; i < config.numOfInputs; ++i) {
    PexilTensor* t = graph.findTensor(opTensorAt(config.inputTensors, i)->id);
    if (!t || t->settings().get<unsigned long>(kChannelScaleNode) == 0) continue;
    const uint32_t e = t->descriptor().quantizationEncoding;
    if (e == kEncodingAxisScaleOffset || e == kEncodingBwAxisScaleOffset) collected.push_back(&t->descriptor());
  }
  if (collected.size() <= 1) {
    OrmandLog::log(4, " <V> buildArrayOfEncodingForMux: %zu per-channel inputs, skipping ARRAY_OF transform\n",
                   collected.size());
    return 0;
  }
  if (!collected[0]) {
    OrmandLog::log(1, " <E> buildArrayOfEncodingForMux: null quant params pointer at index 0\n");
    return 6000;
  }
  // The record has a single encoding field for all its elements, so a mix of the two per-axis
  // encodings is refused with 6005.
  const uint32_t encoding = collected[0]->quantizationEncoding;
  for (const ZeltoTensor* c : collected) {
    if (c->quantizationEncoding != encoding) {
      OrmandLog::log(1, " <E> ElementWiseMux inputs have inconsistent quantization encodings\n");
      return 6005;
    }
  }
  PexilTensor* out = graph.findTensor(config.outputTensors[0].id);
  if (!out) {
    OrmandLog::log(1, " <E> Output tensor not found\n");
    return 6004;
  }
  // The record lives in the output tensor. A missing index tensor can leave it partly filled, but
  // the descriptor is changed only after all checks have passed.
  ArrayOfEncoding& a = out->arrayOfEncoding();
  a.encoding = encoding;
  a.numElements = static_cast<uint32_t>(collected.size());
  PexilTensor* index = graph.findTensor(config.inputTensors[0].id);
  if (!index) {
    OrmandLog::log(1, " <E> Index tensor not found\n");
    return 6004;
  }
  a.indexTensor = index;
  // Copied into the tensor because the local list ends with this call. The elements pointer refers
  // to that stored list, so the list must not be resized while the record is in use, and the input
  // descriptors it points to have to stay in place.
  out->arrayOfElements() = collected;
  a.elements = out->arrayOfElements().data();
  ZeltoTensor& d = out->descriptor();
  d.encodingDefinition = 1;
  d.quantizationEncoding = kEncodingArrayOf;
  // The descriptor carries the record's address in the first four raw bytes of its quantization,
  // and createMultiQuantOutputDef reads it back the same way. This relies on addresses that fit in
  // 32 bits.
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&a));
  std::memcpy(d.quantization.raw, &address, 4);
  OrmandLog::log(4, " <V> Transformed ElementWiseMux output to ARRAY_OF with %u elements\n", a.numElements);
  return 0;
}

// Makes one scale constant per element and then a mux over them, driven by the same index as the
// data mux, so the selected scales follow the selected data. The id in muxNodeId is usable only
// when the status is 0, since it is set before the node is appended.
uint64_t createScaleMuxForArrayOf(AppendNodeFn appendNode, AppendConstNodeFn appendConstNode, uint32_t coreGraphId,
                                  PexilGraph& graph, const ArrayOfEncoding* arrayOf, uint32_t* muxNodeId) {
  if (!arrayOf || arrayOf->numElements == 0 || !arrayOf->indexTensor || !arrayOf->elements || !muxNodeId) {
    OrmandLog::log(1,
                   " <E> createScaleMuxForArrayOf: invalid arrayOf (null=%d, numElements=%u, indexTensor null=%d)\n",
                   arrayOf ? 0 : 1, arrayOf ? arrayOf->numElements : 0u,
                   (arrayOf && arrayOf->indexTensor) ? 0 : 1);
    return 6000;
  }
  // Checked before the loop so that an unsupported encoding makes no constants.
  if (arrayOf->encoding != kEncodingAxisScaleOffset && arrayOf->encoding != kEncodingBwAxisScaleOffset) {
    OrmandLog::log(1, " <E> createScaleMuxForArrayOf: unsupported encoding type %d\n", arrayOf->encoding);
    return 1000;
  }
  OrmandLog::log(4, " <V> createScaleMuxForArrayOf: numElements=%u encoding=%d\n", arrayOf->numElements,
                 arrayOf->encoding);
  std::vector<InputDef> scaleInputs;
  for (uint32_t i = 0; i < arrayOf->numElements; ++i) {
    const ZeltoTensor* e = arrayOf->elements[i];
    uint32_t scaleId = 0;
    uint64_t r;
    if (!e) {
      OrmandLog::log(1, " <E> createScaleMuxForArrayOf: failed to construct scale const node for element %u, err=%d\n",
                     i, 6000);
      return 6000;
    }
    if (arrayOf->encoding == kEncodingBwAxisScaleOffset) {
      OrmandLog::log(4, " <V> createScaleMuxForArrayOf: constructing BW_AXIS_SCALE_OFFSET const node for element %u\n",
                     i);
      r = constructBwAxisQuantConst(appendConstNode, coreGraphId, &scaleId, &graph, &e->quantization);
    } else if (arrayOf->encoding == kEncodingAxisScaleOffset) {
      OrmandLog::log(4, " <V> createScaleMuxForArrayOf: constructing AXIS_SCALE_OFFSET const node for element %u\n",
                     i);
      r = constructAxisQuantConst(appendConstNode, coreGraphId, &scaleId, &graph, &e->quantization);
    } else {
      OrmandLog::log(1, " <E> createScaleMuxForArrayOf: unexpected encoding type %d in loop\n", arrayOf->encoding);
      return 1000;
    }
    if (r != 0) {
      OrmandLog::log(1, " <E> createScaleMuxForArrayOf: failed to construct scale const node for element %u, err=%d\n",
                     i, static_cast<int>(r));
      return r;
    }
    OrmandLog::log(4, " <V> createScaleMuxForArrayOf: scale const node[%u] id=%u\n", i, scaleId);
    scaleInputs.push_back(makeSingleOutputInputDef(scaleId));
  }
  const uint32_t indexId = arrayOf->indexTensor->descriptor().id;
  // The index is looked up by id again, so it has to belong to the graph that was passed in.
  PexilTensor* index = graph.findTensor(indexId);
  if (!index) {
    OrmandLog::log(1, " <E> createScaleMuxForArrayOf: index tensor id=%u not found in graph\n", indexId);
    return 6004;
  }
  *muxNodeId = nextNodeId();
  // The index comes first and the scales follow in element order, so index i selects element i's
  // scales. Three elements give four inputs.
  std::vector<InputDef> inputs{getTensorInputDef(*index)};
  inputs.insert(inputs.end(), scaleInputs.begin(), scaleInputs.end());
  const ZeltoTensor& first = *arrayOf->elements[0];
  // The output length is taken from the first element alone, so the elements are expected to have
  // the same number of channels.
  const uint32_t numScales = arrayOf->encoding == kEncodingAxisScaleOffset
                                 ? first.quantization.axisScaleOffset.numScaleOffsets
                                 : first.quantization.bwAxisScaleOffset.numElements;
  OrmandLog::log(4, " <V> createScaleMuxForArrayOf: mux node id=%u numScales=%u numInputs=%zu\n", *muxNodeId,
                 numScales, inputs.size());
  const OutputDefinition out = flatOutputDef(numScales, kFloat32);
  if (!appendNode) {
    OrmandLog::log(1, " <E> Invalid function ptr for constructing graph node\n");
    return 6000;
  }
  if (appendNode(coreEnv(coreGraphId), coreGraphOf(graph.coreHandle()), *muxNodeId, "ZELTO_ElementWiseMux",
                 inputs.data(), static_cast<uint32_t>(inputs.size()), &out, 1) != 0) {
    OrmandLog::log(1, " <E> createScaleMuxForArrayOf: failed to append ElementWiseMux node id=%u\n", *muxNodeId);
    return 6020;
  }
  OrmandLog::log(4, " <V> createScaleMuxForArrayOf: scale mux node appended successfully\n");
  return 0;
}

// Fills the shape, the element type and one scale and offset per array element. The two lists are
// kept in storage and out only points to them, so they are valid until storage is destroyed or
// passed here again. There is no status: on bad data it logs a warning and returns with what has
// been filled so far.
void createMultiQuantOutputDef(MultiQuantOutputDef& out, ZeltoTensor& t, PexilTensor& storage, bool padAtEnd) {
  out = MultiQuantOutputDef{};
  OutputDefinition dims{};
  fillOutputDefDims(t, dims, padAtEnd);
  out.rank = dims.rank;
  std::memcpy(out.maxSizes, dims.max_sizes, sizeof out.maxSizes);
  out.elementType = convertZeltoDataTypeToDType(t.dataType);
  // The raw bytes are taken as the address that buildArrayOfEncodingForMux stored, so the tensor
  // must already have the array encoding.
  uint32_t address;
  std::memcpy(&address, t.quantization.raw, 4);
  const auto* a = reinterpret_cast<const ArrayOfEncoding*>(static_cast<uintptr_t>(address));
  if (!a) {
    OrmandLog::log(2, " <W> arrayOfEncoding is null\n");
    return;
  }
  const uint32_t n = a->numElements;
  // Elements must be there to be read.
  if (n > 0 && !a->elements) {
    OrmandLog::log(2, " <W> arrayOfEncoding is null\n");
    return;
  }
  out.numEncodings = n;
  std::vector<float>& scales = storage.multiQuantScales();
  std::vector<int32_t>& offsets = storage.multiQuantOffsets();
  // These are the values an element keeps when it is null, has another encoding or is not fixed
  // point. The lists are sized before their addresses are taken, because assign may move the
  // storage.
  scales.assign(n, 1.0f);
  offsets.assign(n, 0);
  out.scales = scales.data();
  out.offsets = offsets.data();
  const bool fixed = isFixedPointDatatype(t.dataType);
  // Replaces a scale of zero with 1.0, so no element is described with a zero step.
  auto step = [](float s) {
    if (s != 0.0f) return s;
    OrmandLog::log(4, " <V> Found zero scale. Filling with 1.0\n");
    return 1.0f;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const ZeltoTensor* e = a->elements[i];
    if (!e) continue;
    switch (a->encoding) {
      case kEncodingScaleOffset:
        if (fixed) {
          scales[i] = step(e->quantization.scaleOffset.scale);
          // The output wants the offset with its sign reversed: -128 becomes 128. The subtraction
          // is done unsigned because negating the smallest int32 would overflow.
          offsets[i] = static_cast<int32_t>(0u - static_cast<uint32_t>(e->quantization.scaleOffset.offset));
        }
        break;
      // Unlike the plain scale and offset case, this one is applied whatever the tensor's datatype
      // is.
      case kEncodingBwScaleOffset:
        scales[i] = step(e->quantization.bwScaleOffset.scale);
        offsets[i] = static_cast<int32_t>(0u - static_cast<uint32_t>(e->quantization.bwScaleOffset.offset));
        break;
      case 11: {  // float blocks: their offsets change sign in place
        // The rank, dimensions and encoding are set on a copy, which leaves the element's own
        // descriptor fields alone. The copy is shallow, so pointers inside its quantization still
        // lead to the element's data.
        ZeltoTensor copy = *e;
        OutputDefinition ignored{};
        uint32_t words[3];
        std::memcpy(words, copy.quantization.raw, sizeof words);
        if (!words[2]) {
          // Returns from the whole function, so this element and the later ones keep the scale 1.0
          // and the offset 0, and the steps after the loop do not run.
          OrmandLog::log(2, " <W> floatScaleOffset is null for quant element %u\n", i);
          return;
        }
        if (!words[1] || !t.dimensions) {
          OrmandLog::log(2, " <W> Invalid tensor dims or block size for quant element %u\n", i);
          return;
        }
        copy.rank = t.rank;
        copy.dimensions = t.dimensions;
        copy.encodingDefinition = 1;
        copy.quantizationEncoding = 11;
        ignored.elementType = kQUInt8;  // no datatype warning for the element
        fillOutputDefQuantization(copy, ignored);
        break;
      }
      default:
        break;
    }
  }
  // A tensor without a defined encoding gets the scale -1.0 and the offset 0 for every element.
  // This has to come after the loop, as it overrides what was computed there. Outputs set up by
  // buildArrayOfEncodingForMux have the definition 1 and are not affected.
  if (t.encodingDefinition == 0) {
    for (uint32_t i = 0; i < n; ++i) {
      offsets[i] = 0;
      scales[i] = -1.0f;
    }
  }
  // An element type that cannot be converted is worth a warning only if the tensor holds data, so
  // an empty tensor passes silently.
  if (out.elementType == kDTypeNone) {
    const uint32_t size = computeTensorDataSize(t);
    if (size != 0) {
      OrmandLog::log(2, " <W> Unsupported datatype %d passed for Scalar/Tensor of datalen %d\n", t.dataType, size);
    }
  }
}

}  // namespace zelto::pexil

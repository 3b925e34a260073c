#include "backend/translate/const_nodes.h"

#include <cstring>
#include <vector>

#include "backend/translate/datatype_map.h"
#include "backend/translate/flat_output_def.h"
#include "backend/translate/tensor_defs.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

std::atomic<uint32_t> nodeIdCounter{16};

namespace {

constexpr const char* kInvalidFn = " <E> Invalid function ptr for constructing const graph node\n";
constexpr const char* kInvalidArgs = " <E> Invalid arguments for constructing const graph node\n";
constexpr const char* kInvalidPerAxis = " <E> Invalid per-axis quantization passed\n";

int append(AppendConstNodeFn fn, uint32_t coreGraphId, PexilGraph* graph, uint32_t id, const OutputDefinition& def,
           const void* data, uint32_t length) {
  return fn(coreEnv(coreGraphId), coreGraphOf(graph->coreHandle()), id, &def, data, length);
}

void record(PexilGraph* graph, uint32_t id, uint32_t length) { graph->recordConstData(id, length, 0, "", 0); }

// A run of n 32-bit elements must have a byte length the core can be told.
bool fits32(uint64_t n, uint32_t elementBytes) { return n * elementBytes <= 0xFFFFFFFFull; }

// One node of n elements whose data the caller already laid out; the
// single-node form logs the added line whatever the result.
uint64_t appendRun(AppendConstNodeFn fn, uint32_t coreGraphId, uint32_t* id, PexilGraph* graph, uint32_t n,
                   uint32_t elementType, const void* data, uint32_t length, bool logOnFailure) {
  *id = nextNodeId();
  const OutputDefinition def = flatOutputDef(n, elementType);
  const int r = append(fn, coreGraphId, graph, *id, def, data, length);
  if (r == 0 || logOnFailure) {
    OrmandLog::log(4, " <V> Added data with id %d of size %lu bytes\n", *id, static_cast<unsigned long>(length));
  }
  if (r != 0) return 7004;
  record(graph, *id, length);
  return 0;
}

// The first checks every form makes: a core function to call (its own line
// when the form names itself), then what the caller must hand over.
uint64_t callFault(AppendConstNodeFn fn, bool argsPresent, const char* noFnLine = kInvalidFn) {
  if (!fn) {
    OrmandLog::log(1, noFnLine);
    return 6000;
  }
  if (!argsPresent) {
    OrmandLog::log(1, kInvalidArgs);
    return 6000;
  }
  return 0;
}

std::vector<float> scalesOf(const ZeltoScaleOffset* pairs, uint64_t n) {
  std::vector<float> s(n);
  for (uint64_t i = 0; i < n; ++i) s[i] = pairs[i].scale;
  return s;
}

// Blocks of a block encoding: the product of round-half-up quotients; 6000
// for a zero block size, 7001 for no block at all.
uint64_t blockCount(const uint32_t* blockSizes, const uint32_t* dims, uint32_t rank, uint64_t& blocks) {
  blocks = 1;
  for (uint32_t d = 0; d < rank; ++d) {
    const uint32_t b = blockSizes[d];
    if (b == 0) {
      OrmandLog::log(1, " <E> Invalid block size (= 0) passed\n");
      return 6000;
    }
    blocks *= (uint64_t{dims[d]} + b / 2) / b;
  }
  if (blocks == 0) {
    OrmandLog::log(1, " <E> Invalid block quantization passed\n");
    return 7001;
  }
  return 0;
}

uint64_t perAxis(AppendConstNodeFn fn, uint32_t coreGraphId, uint32_t* id, PexilGraph* graph, uint32_t n,
                 const float* scales, const ZeltoScaleOffset* pairs) {
  if (const uint64_t fault = callFault(fn, id && graph)) return fault;
  if (n == 0 || (!scales && !pairs) || !fits32(n, 4)) {
    OrmandLog::log(1, kInvalidPerAxis);
    return 7001;
  }
  const std::vector<float> s = pairs ? scalesOf(pairs, n) : std::vector<float>(scales, scales + n);
  return appendRun(fn, coreGraphId, id, graph, n, kFloat32, s.data(), n * 4, true);
}

// The two per-axis payload forms differ only in where the scales stand; a
// missing payload is the caller's fault only when there is a core to tell.
uint64_t perAxisPayload(AppendConstNodeFn fn, uint32_t coreGraphId, uint32_t* id, PexilGraph* graph,
                        const ZeltoQuantizationPayload* enc, bool bitwidth) {
  if (fn && !enc) {
    OrmandLog::log(1, kInvalidPerAxis);
    return 7001;
  }
  if (!enc) return perAxis(fn, coreGraphId, id, graph, 0, nullptr, nullptr);
  if (bitwidth) {
    return perAxis(fn, coreGraphId, id, graph, enc->bwAxisScaleOffset.numElements, enc->bwAxisScaleOffset.scales,
                   nullptr);
  }
  return perAxis(fn, coreGraphId, id, graph, enc->axisScaleOffset.numScaleOffsets, nullptr,
                 enc->axisScaleOffset.scaleOffsets);
}

}  // namespace

uint64_t constructSubgraphConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                PexilGraph* graph, const ZeltoTensor* tensor, const void* data) {
  if (const uint64_t fault = callFault(appendConstNode, id && graph && tensor)) return fault;
  *id = nextNodeId();
  ZeltoTensor t = *tensor;
  OutputDefinition def{};
  createOutputDef(def, t, false);
  const uint32_t length = computeTensorDataSize(t);
  if (length > 0 && def.elementType == kDTypeNone) {
    OrmandLog::log(1, " <E> Cannot append a node with %d data of invalid dtype\n", length);
    return 1000;
  }
  // Data the tensor claims must be there to be read.
  if (length > 0 && !data) {
    OrmandLog::log(1, kInvalidArgs);
    return 6000;
  }
  const int r = append(appendConstNode, coreGraphId, graph, *id, def, data, length);
  OrmandLog::log(4, " <V> constructSubgraphConst data with id %d of size %lu bytes\n", *id,
                 static_cast<unsigned long>(length));
  if (r != 0) return 7004;
  const char* name = tensor->name ? tensor->name : "";
  graph->recordConstData(*id, length, 0, name, static_cast<uint32_t>(std::strlen(name)));
  return 0;
}

uint64_t constructAxisQuantConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                 PexilGraph* graph, const ZeltoQuantizationPayload* axisEncoding) {
  return perAxisPayload(appendConstNode, coreGraphId, id, graph, axisEncoding, false);
}

uint64_t constructBwAxisQuantConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                   PexilGraph* graph, const ZeltoQuantizationPayload* bwAxisEncoding) {
  return perAxisPayload(appendConstNode, coreGraphId, id, graph, bwAxisEncoding, true);
}

uint64_t constructMappedAxisScalesConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                        PexilGraph* graph, const ZeltoBwAxisScaleOffsetMapped* encoding) {
  constexpr const char* kNoFn = " <E> Null ptr for constructing const graph node\n";
  if (const uint64_t fault = callFault(appendConstNode, id && graph, kNoFn)) return fault;
  if (!encoding || encoding->numElements == 0 || !fits32(encoding->numElements, 4)) {
    OrmandLog::log(1, kInvalidPerAxis);
    return 7001;
  }
  if (!encoding->scales) {
    OrmandLog::log(1, " <E> Invalid null scales pointer\n");
    return 7001;
  }
  const uint32_t n = encoding->numElements;
  return appendRun(appendConstNode, coreGraphId, id, graph, n, kFloat32, encoding->scales, n * 4, false);
}

uint64_t constructDefaultScalesConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                     PexilGraph* graph, uint32_t n) {
  if (const uint64_t fault = callFault(appendConstNode, id && graph)) return fault;
  if (n == 0 || !fits32(n, 4)) {
    OrmandLog::log(1, kInvalidPerAxis);
    return 7001;
  }
  const std::vector<float> ones(n, 1.0f);
  return appendRun(appendConstNode, coreGraphId, id, graph, n, kFloat32, ones.data(), n * 4, true);
}

namespace {

uint64_t blockQuant(AppendConstNodeFn fn, uint32_t coreGraphId, uint32_t* scaleId, uint32_t* offsetId,
                    uint32_t* blockSizeId, PexilGraph* graph, const ZeltoQuantizationPayload* enc,
                    const uint32_t* dims, uint32_t rank) {
  constexpr const char* kNoFn = " <E> Invalid function ptr for constructing const block-quant graph node\n";
  if (const uint64_t fault = callFault(fn, scaleId && blockSizeId && graph, kNoFn)) return fault;
  // The sizes, one per dimension, and the dimensions themselves must be there.
  if (!enc || !enc->block.scaleOffsets || (rank > 0 && (!enc->block.blockSizes || !dims)) || !fits32(rank, 4)) {
    OrmandLog::log(1, " <E> Invalid block quantization passed\n");
    return 7001;
  }
  uint64_t blocks = 0;
  if (uint64_t r = blockCount(enc->block.blockSizes, dims, rank, blocks); r != 0) return r;
  if (!fits32(blocks, 4)) {
    OrmandLog::log(1, " <E> Invalid block quantization passed\n");
    return 7001;
  }
  const uint32_t b = static_cast<uint32_t>(blocks);
  const ZeltoScaleOffset* pairs = enc->block.scaleOffsets;
  {
    const std::vector<float> s = scalesOf(pairs, b);
    if (appendRun(fn, coreGraphId, scaleId, graph, b, kFloat32, s.data(), b * 4, false) != 0) {
      OrmandLog::log(1, " <E> Failed to add scale node data\n");
      return 7004;
    }
  }
  if (offsetId) {
    std::vector<int32_t> o(b);
    for (uint32_t i = 0; i < b; ++i) o[i] = pairs[i].offset;
    if (appendRun(fn, coreGraphId, offsetId, graph, b, kFloat32, o.data(), b * 4, false) != 0) {
      OrmandLog::log(1, " <E> Failed to add offset node data\n");
      return 7004;
    }
  }
  const std::vector<uint32_t> sizes(enc->block.blockSizes, enc->block.blockSizes + rank);
  if (appendRun(fn, coreGraphId, blockSizeId, graph, rank, kQInt32, sizes.data(), rank * 4, false) != 0) {
    OrmandLog::log(1, " <E> Failed to add block-quant params node data\n");
    return 7004;
  }
  return 0;
}

}  // namespace

uint64_t constructBlockQuantConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* scaleId,
                                  uint32_t* blockSizeId, PexilGraph* graph, const ZeltoQuantizationPayload* blockEncoding,
                                  const uint32_t* dims, uint32_t rank) {
  return blockQuant(appendConstNode, coreGraphId, scaleId, nullptr, blockSizeId, graph, blockEncoding, dims, rank);
}

uint64_t constructBlockQuantWithOffsetsConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId,
                                             uint32_t* scaleId, uint32_t* offsetId, uint32_t* blockSizeId,
                                             PexilGraph* graph, const ZeltoQuantizationPayload* blockEncoding,
                                             const uint32_t* dims, uint32_t rank) {
  if (appendConstNode && !offsetId) {
    OrmandLog::log(1, kInvalidArgs);
    return 6000;
  }
  return blockQuant(appendConstNode, coreGraphId, scaleId, offsetId, blockSizeId, graph, blockEncoding, dims, rank);
}

uint64_t constructBlockExpansionQuantConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId,
                                           uint32_t* scaleId, uint32_t* blockScaleId, uint32_t* paramId,
                                           PexilGraph* graph, const ZeltoBlockwiseExpansion* enc,
                                           const uint32_t* dims, uint32_t axisIndex) {
  constexpr const char* kNoFn = " <E> Invalid function ptr for constructing const blockwise expansion graph node\n";
  const bool argsPresent = scaleId && blockScaleId && paramId && graph;
  if (const uint64_t fault = callFault(appendConstNode, argsPresent, kNoFn)) return fault;
  constexpr const char* kInvalidExpansion = " <E> Invalid blockwise expansion quantization passed\n";
  if (!enc || !dims || !enc->scaleOffsets || !enc->blockScales) {
    OrmandLog::log(1, kInvalidExpansion);
    return 7001;
  }
  const uint32_t p = dims[axisIndex];
  const bool wide = enc->blockScaleStorageType != 0;
  const uint64_t m = uint64_t{enc->numBlocksPerAxis} * p;
  if (!fits32(p, 4) || !fits32(m, wide ? 2 : 1)) {
    OrmandLog::log(1, kInvalidExpansion);
    return 7001;
  }
  {
    const std::vector<float> s = scalesOf(enc->scaleOffsets, p);
    if (appendRun(appendConstNode, coreGraphId, scaleId, graph, p, kFloat32, s.data(), p * 4, false) != 0) {
      OrmandLog::log(1, " <E> Failed to add scale node data\n");
      return 7004;
    }
  }
  {
    const uint32_t count = static_cast<uint32_t>(m);
    const uint32_t length = wide ? count * 2 : count;
    std::vector<uint8_t> bs(static_cast<const uint8_t*>(enc->blockScales),
                            static_cast<const uint8_t*>(enc->blockScales) + length);
    if (appendRun(appendConstNode, coreGraphId, blockScaleId, graph, count, wide ? kQUInt16 : kQUInt8, bs.data(),
                  length, false) != 0) {
      OrmandLog::log(1, " <E> Failed to add block-quant scale node data\n");
      return 7004;
    }
  }
  const uint32_t params[3] = {enc->numBlocksPerAxis, enc->word12, enc->blockScaleStorageType};
  if (appendRun(appendConstNode, coreGraphId, paramId, graph, 3, kQInt32, params, 12, false) != 0) {
    OrmandLog::log(1, " <E> Failed to add block-quant params node data\n");
    return 7004;
  }
  return 0;
}

uint64_t constructVectorQuantConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* scaleId,
                                   uint32_t* paramId, PexilGraph* graph, const ZeltoVectorEncoding* enc) {
  constexpr const char* kNoFn = " <E> Invalid function ptr for constructing const vector quant graph node\n";
  if (const uint64_t fault = callFault(appendConstNode, scaleId && paramId && graph, kNoFn)) return fault;
  if (!enc || (enc->numScales > 0 && !enc->scales) || !fits32(enc->numScales, 4)) {
    OrmandLog::log(1, " <E> Invalid vector quantization passed\n");
    return 7001;
  }
  const uint32_t n = enc->numScales;
  {
    const std::vector<float> s(enc->scales, enc->scales + n);
    if (appendRun(appendConstNode, coreGraphId, scaleId, graph, n, kFloat32, s.data(), n * 4, false) != 0) {
      OrmandLog::log(1, " <E> Failed to add vector-quant scale node data\n");
      return 7004;
    }
  }
  const uint32_t params[5] = {enc->word20, enc->word24, enc->byte28, enc->byte29, enc->byte30};
  if (appendRun(appendConstNode, coreGraphId, paramId, graph, 5, kQInt32, params, 20, false) != 0) {
    OrmandLog::log(1, " <E> Failed to add vector-quant params node data\n");
    return 7004;
  }
  return 0;
}

uint64_t constructMicroscalingBlockScalesConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                               PexilGraph* graph, const ZeltoMicroscalingEncoding* enc) {
  if (const uint64_t fault = callFault(appendConstNode, id && graph)) return fault;
  if (!enc || enc->numBlockScaleBytes == 0 || !enc->blockScales) {
    OrmandLog::log(1, " <E> Invalid microscaling block scales\n");
    return 7001;
  }
  const uint32_t k = enc->numBlockScaleBytes;
  *id = nextNodeId();
  const OutputDefinition def = flatOutputDef(k, kQUInt8, 0.0f);
  const int r = append(appendConstNode, coreGraphId, graph, *id, def, enc->blockScales, k);
  OrmandLog::log(4, " <V> Added microscaling block scales with id %d of size %u bytes\n", *id, k);
  return r != 0 ? 7004 : 0;
}

}  // namespace zelto::pexil

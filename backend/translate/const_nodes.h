/*
 * Declares builders that hand a tensor's bytes, or the scales, offsets and parameters of its
 * encoding, to the core as constant nodes through the appendConstNode function passed in. A new
 * node's id comes back through a pointer, so the caller can use it as an input of another node,
 * and an encoding that needs several constants has one pointer for each. The callers in
 * op_checks.cpp and op_node_builder.cpp take any result other than 0 as a failure and pass it on.
 */
#pragma once
// Constant nodes of a core graph: a tensor's data, and the side data of its
// quantization encoding, each laid out as a rank-4 run [1, 1, 1, n] and
// recorded with the backend graph.
#include <atomic>
#include <cstdint>

#include "backend/objects/pexil_graph.h"
#include "backend/objects/zelto_tensor.h"
#include "backend/translate/core_fns.h"

namespace zelto::pexil {

// Process-wide source of core node ids, starting at 16.
extern std::atomic<uint32_t> nodeIdCounter;
// Relaxed order is enough because only the uniqueness of the number matters; no other data is
// published through the counter. The start at 16 keeps new ids apart from the fixed nodes 2 and 4
// and from 0, which means "no node" in an input definition.
inline uint32_t nextNodeId() { return nodeIdCounter.fetch_add(1, std::memory_order_relaxed); }

// Record of the microscaling encoding, as far as its block scales go.
struct ZeltoMicroscalingEncoding {
  // The word fields are named by their byte offsets and hold the later fields in place:
  // numBlockScaleBytes at byte 12, and blockScales at byte 20 where pointers take four bytes.
  uint32_t word0;
  uint32_t word4;
  uint32_t word8;
  uint32_t numBlockScaleBytes;
  uint32_t word16;
  uint8_t* blockScales;
};

using object::PexilGraph;

uint64_t constructSubgraphConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                PexilGraph* graph, const ZeltoTensor* tensor, const void* data);
uint64_t constructAxisQuantConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                 PexilGraph* graph, const ZeltoQuantizationPayload* axisEncoding);
uint64_t constructBwAxisQuantConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                   PexilGraph* graph, const ZeltoQuantizationPayload* bwAxisEncoding);
uint64_t constructMappedAxisScalesConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                        PexilGraph* graph, const ZeltoBwAxisScaleOffsetMapped* encoding);
// Needs only a count, no tensor, which lets op_checks.cpp share one such constant per graph and
// channel count.
uint64_t constructDefaultScalesConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                     PexilGraph* graph, uint32_t n);
uint64_t constructBlockQuantConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* scaleId,
                                  uint32_t* blockSizeId, PexilGraph* graph, const ZeltoQuantizationPayload* blockEncoding,
                                  const uint32_t* dims, uint32_t rank);
uint64_t constructBlockQuantWithOffsetsConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId,
                                             uint32_t* scaleId, uint32_t* offsetId, uint32_t* blockSizeId,
                                             PexilGraph* graph, const ZeltoQuantizationPayload* blockEncoding,
                                             const uint32_t* dims, uint32_t rank);
uint64_t constructBlockExpansionQuantConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId,
                                           uint32_t* scaleId, uint32_t* blockScaleId, uint32_t* paramId,
                                           PexilGraph* graph, const ZeltoBlockwiseExpansion* expansionEncoding,
                                           const uint32_t* dims, uint32_t axisIndex);
uint64_t constructVectorQuantConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* scaleId,
                                   uint32_t* paramId, PexilGraph* graph, const ZeltoVectorEncoding* vectorEncoding);
uint64_t constructMicroscalingBlockScalesConst(AppendConstNodeFn appendConstNode, uint32_t coreGraphId, uint32_t* id,
                                               PexilGraph* graph, const ZeltoMicroscalingEncoding* microscalingEncoding);

}  // namespace zelto::pexil

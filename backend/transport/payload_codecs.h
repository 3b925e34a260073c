#pragma once
// Writers and readers of the payload records that several messages share.
// Every codec stops at the first field that fails and reports false; a writer
// over a size-counting buffer yields its record's size. Readers never size a
// list from the message's count before its elements are read.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backend/transport/binary_buffer.h"

namespace zelto::pexil {

constexpr uint64_t kGraphInfoTag = 0xBE600012;
constexpr uint64_t kContextPayloadTag = 0xBE600013;
constexpr uint64_t kBlobTag = 0xBE990032;
constexpr uint64_t kSegmentBlobTag = 0xBE990033;
constexpr uint32_t kIoDescriptorSectionTag = 0xBE990034;
constexpr uint32_t kRegistryHandleSectionTag = 0xBE990035;

struct GraphIoDescriptor {
  uint32_t values[4] = {0, 0, 0, 0};
  std::vector<uint32_t> list;
  bool operator==(const GraphIoDescriptor&) const = default;
};

// The per-graph load record of the load-context and graph-abort messages.
struct GraphInfo {
  uint64_t contextId = 0;
  uint64_t graphId = 0;
  std::string name;
  uint32_t priority = 100;
  uint64_t sarnThreads = 0;
  uint64_t tolmThreads = 0;
  uint32_t vtcmTotalSize = 0;
  uint32_t vtcmOffset = 0;
  uint8_t trevoCompression = 0;
  uint8_t unused1 = 0;
  uint8_t unused2 = 0;
  uint8_t ioDmaBypass = 0;
  uint32_t slcMode = 0;
  uint8_t vtcmRelease = 0;
  uint8_t fp16Clamp = 0;
  uint32_t numInputs = 0;
  uint32_t numOutputs = 0;
  std::vector<GraphIoDescriptor> inputs;
  std::vector<GraphIoDescriptor> outputs;
  uint64_t registryHandle = 0;
  // Graph config payload only.
  uint8_t trevoSwitch = 0;
  // Set by the context-binary message, not carried by the record.
  uint8_t trevoWeightCompression = 0;
  uint32_t kompraD = 0;
  uint8_t deferredCompiles = 0;
  uint32_t vtcmRequestTimeout = 0;
};

struct AbortPayload {
  uint64_t contextId = 0;
  uint64_t graphId = 0;
  uint64_t graphRegistryId = 0;
  uint64_t inferenceId = 0;
  uint8_t uidSuffix = 0;
};

struct U32Triple {
  uint32_t v[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  bool operator==(const U32Triple&) const = default;
};

// Lists.
bool writeU64List(zelto::BinaryBuffer& b, const std::vector<uint64_t>& list);
bool readU64List(zelto::BinaryBuffer& b, std::vector<uint64_t>& list);
bool writeU32List(zelto::BinaryBuffer& b, const std::vector<uint32_t>& list);
bool readU32List(zelto::BinaryBuffer& b, std::vector<uint32_t>& list);
bool writeU32TripleList(zelto::BinaryBuffer& b, const std::vector<U32Triple>& list);
bool readU32TripleList(zelto::BinaryBuffer& b, std::vector<U32Triple>& list);

bool writeGraphInfo(zelto::BinaryBuffer& b, const GraphInfo& g);
// A failure in the first eighteen fields leaves the priority at 100.
bool readGraphInfo(zelto::BinaryBuffer& b, GraphInfo& g);

bool writeAbortPayload(zelto::BinaryBuffer& b, const AbortPayload& p);
bool readAbortPayload(zelto::BinaryBuffer& b, AbortPayload& p);
bool writeContextIdPayload(zelto::BinaryBuffer& b, uint64_t contextId);
bool readContextIdPayload(zelto::BinaryBuffer& b, uint64_t& contextId);
bool writeContextGraphIdPayload(zelto::BinaryBuffer& b, uint64_t contextId, uint64_t graphId);
bool readContextGraphIdPayload(zelto::BinaryBuffer& b, uint64_t& contextId, uint64_t& graphId);
bool writeContextFreePayload(zelto::BinaryBuffer& b, uint64_t contextId, const std::vector<uint64_t>& graphIds,
                             bool signalMap);
bool readContextFreePayload(zelto::BinaryBuffer& b, uint64_t& contextId, std::vector<uint64_t>& graphIds,
                            bool& signalMap);
bool writeContextConfigPayload(zelto::BinaryBuffer& b, uint64_t contextId, uint32_t priority,
                               const std::vector<uint64_t>& graphIds);
bool readContextConfigPayload(zelto::BinaryBuffer& b, uint64_t& contextId, uint32_t& priority,
                              std::vector<uint64_t>& graphIds);
// Context id, graph id, priority, Trevo switch, thread counts, VTCM size and
// offset, SLC mode, VTCM release, fp16 clamp.
bool writeGraphConfigPayload(zelto::BinaryBuffer& b, const GraphInfo& g);
bool readGraphConfigPayload(zelto::BinaryBuffer& b, GraphInfo& g);

// Features by id (written in ascending order). Nothing is written, and the
// result is true, without priorities or when the counts differ.
bool writeAsyncSetupPayload(zelto::BinaryBuffer& b, const std::vector<uint64_t>& requestQueues,
                            const std::vector<uint32_t>* priorities, uint64_t responseQueue,
                            const std::map<uint32_t, uint8_t>& features);
bool writeAsyncSetupPayloadSingle(zelto::BinaryBuffer& b, uint64_t requestQueue, uint32_t priority,
                                  uint64_t responseQueue, const std::map<uint32_t, uint8_t>& features);

bool writeWeightsRegion(zelto::BinaryBuffer& b, uint64_t ignored, uint64_t address, uint64_t size);
bool readWeightsRegion(zelto::BinaryBuffer& b, uint64_t& ignored, uint64_t& address, uint64_t& size);
bool writeWeightsVaList(zelto::BinaryBuffer& b, uint64_t graphId,
                        const std::vector<std::pair<uint64_t, uint64_t>>& regions);
bool readWeightsVaList(zelto::BinaryBuffer& b, uint64_t& graphId, std::vector<std::pair<uint64_t, uint64_t>>& regions);

// Tagged blobs: the writer returns the region to fill through `region` (null
// when counting); the reader, the region inside the message and its length.
bool writeTaggedBlobWithId(zelto::BinaryBuffer& b, uint64_t length, void** region, uint64_t contextId);
bool readTaggedBlobWithId(zelto::BinaryBuffer& b, const void** region, uint64_t* length, uint64_t& contextId);
bool writeTaggedBlob(zelto::BinaryBuffer& b, uint64_t length, void** region);
bool readTaggedBlob(zelto::BinaryBuffer& b, const void** region, uint64_t* length);
// The second pair, whose writer also logs where the region went.
bool writeTaggedBlobLogged(zelto::BinaryBuffer& b, uint64_t length, void** region);
bool readTaggedBlobLogged(zelto::BinaryBuffer& b, const void** region, uint64_t* length);
bool writeSegmentBlob(zelto::BinaryBuffer& b, uint64_t length, void** region);
bool readSegmentBlob(zelto::BinaryBuffer& b, const void** region, uint64_t* length);

// Records with no user on this side. The reader of the first stores 100 as
// the priority when it fails.
bool writeIdPriorityListsRecord(zelto::BinaryBuffer& b, uint64_t id, uint32_t priority,
                                const std::vector<uint64_t>& list, const std::vector<U32Triple>& triples);
bool readIdPriorityListsRecord(zelto::BinaryBuffer& b, uint64_t& id, uint32_t& priority, std::vector<uint64_t>& list,
                               std::vector<U32Triple>& triples);
struct IdTripleRecord {
  uint64_t id = 0;
  std::vector<U32Triple> triples;
  uint32_t a = 0, b = 0, c = 0;
  uint8_t d = 0, e = 0;
};
bool writeIdTripleListRecord(zelto::BinaryBuffer& b, const IdTripleRecord& r);
bool readIdTripleListRecord(zelto::BinaryBuffer& b, IdTripleRecord& r);

}  // namespace zelto::pexil

#pragma once
// The context blob (a FlatBuffers buffer describing the graphs of a context):
// its reader, which works in place on the caller's buffer, and its writer.
//
// Readers given a size (every one but the two forms without it) verify the
// buffer first, so nothing is read outside it; every table, union member,
// vector and index is checked before use in any case.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/objects/pexil_graph.h"

namespace flatbuffers {
class FlatBufferBuilder;
}

using zelto::pexil::object::PexilGraph;
using zelto::pexil::object::PexilTensor;

// The load settings of one graph (the handler's graph record; only these
// members are filled from the blob).
struct GraphInfo {
  std::string name;
  uint64_t id = 0;
  uint32_t priority = 0;
  uint64_t sarnThreads = 0;
  uint64_t tolmBgThreads = 0;
  uint32_t settingValue40 = 0;
  uint32_t settingValue39 = 0;
  bool settingFlag11 = false;
  bool settingFlag12 = false;
  uint32_t settingValue16 = 0;
  uint32_t numInputs = 0;
  uint32_t numOutputs = 0;
};
using GraphLoadConfig = GraphInfo;

namespace zelto::context_blob {

// Codes kept by the blob; every other reads (and is written) as 0x7FFFFFFF.
uint32_t acceptTensorType(uint32_t type);
uint32_t acceptDataType(uint32_t dataType);
uint32_t acceptMemType(uint32_t memType);

}  // namespace zelto::context_blob

// ---- reader: 0 or 5005 for the entry points, true or false for the workers

uint32_t validateContextBlob(const void* blob, uint32_t size);
bool checkContextBlob(const void* blob, uint32_t size, uint64_t& computedSize);

uint32_t deserializeContextMetadata(const void* blob, uint32_t size, uint64_t& numGraphs, uint32_t& contextPriority,
                                    bool& metadataFlag1, bool& metadataFlag2);
bool readContextMetadata(const void* blob, uint32_t size, uint64_t& numGraphs, uint32_t& contextPriority,
                         bool& metadataFlag1, bool& metadataFlag2);

uint32_t deserializePexilFeatures(const void* blob, uint32_t size, std::vector<PexilFeatures>& primary,
                                  std::vector<PexilFeatures>& secondary);
bool readPexilFeatures(const void* blob, uint32_t size, std::vector<PexilFeatures>& primary,
                       std::vector<PexilFeatures>& secondary);

uint32_t fastDeserializeGraph(const void* blob, uint32_t size, uint64_t graphIndex, GraphLoadConfig& config);
bool readGraphLoadConfig(const void* blob, uint32_t size, uint64_t graphIndex, GraphLoadConfig& config);

// Tensors created are appended to `tensors` and owned by the caller from then
// on, also after a failure.
uint32_t deserializeGraph(const void* blob, uint32_t size, uint64_t graphIndex, PexilGraph& graph,
                          GraphLoadConfig& config, std::vector<PexilTensor*>& tensors);
bool readGraphInfo(const void* blob, uint32_t size, uint64_t graphIndex, GraphLoadConfig& config,
                   std::map<uint32_t, std::string>& idNames, std::vector<PexilTensor*>& tensors,
                   std::vector<PexilTensor*>& inputs, std::vector<PexilTensor*>& outputs, PexilGraphValues& values,
                   std::unordered_map<std::string, std::vector<uint32_t>>& namedIdLists);

// Without a size the blob is trusted (not verified).
bool readContextLists(const void* blob, std::vector<uint64_t>* listA, std::vector<uint64_t>* listB);
bool readContextLists(const void* blob, std::vector<uint64_t>* listA, std::vector<uint64_t>* listB, uint32_t size);
bool getGraphPickle(const void* blob, uint64_t graphIndex, uint64_t& pickleSize, const uint8_t*& pickle);
bool getGraphPickle(const void* blob, uint64_t graphIndex, uint64_t& pickleSize, const uint8_t*& pickle,
                    uint32_t size);

// ---- writer

class ContextBlobWriter {
 public:
  explicit ContextBlobWriter(size_t initialCapacity);
  ~ContextBlobWriter();
  ContextBlobWriter(const ContextBlobWriter&) = delete;
  ContextBlobWriter& operator=(const ContextBlobWriter&) = delete;

  flatbuffers::FlatBufferBuilder& builder() { return *m_builder; }
  bool packed = false;
  uint64_t packedSize = 0;
  // When set, one serialized graph per graph, in graph order, goes into the
  // blob's pickle list (a context binary that carries its graphs).
  const std::vector<std::vector<uint8_t>>* pickles = nullptr;

 private:
  std::unique_ptr<flatbuffers::FlatBufferBuilder> m_builder;
};

// 0, 5000 (graph count differs from numGraphs) or 5007 (not written).
uint32_t serializeContextMetadata(uint64_t numGraphs, uint32_t contextPriority, const std::vector<PexilGraph*>& graphs,
                                  bool metadataFlag1, bool metadataFlag2, uint64_t metadataValue,
                                  const std::vector<uint64_t>& metadataListA, const std::vector<uint64_t>& metadataListB,
                                  std::vector<uint8_t>& out);
bool writeContextBlob(ContextBlobWriter& writer, uint64_t numGraphs, uint32_t contextPriority,
                      const std::vector<PexilGraph*>& graphs, uint64_t metadataValue,
                      const std::vector<uint64_t>& metadataListA, const std::vector<uint64_t>& metadataListB,
                      bool metadataFlag1, uint64_t& packedSize, bool metadataFlag2);
bool copyContextBlob(ContextBlobWriter& writer, void* destination, uint64_t capacity);
bool getPackedSize(ContextBlobWriter& writer, uint64_t& size);

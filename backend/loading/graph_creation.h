#pragma once
// Creating a graph from a serialized graph and removing it again: the
// load-context message (type 14) and the routine that every context load
// shares. A created graph variant is filed in LoadedGraphTable, the
// provider's graphRegistryIds, the graph registry and AsyncGraphTimeoutMap,
// and holds one use of a graph environment.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/objects/state_tables.h"
#include "backend/profiling/profile_flat_data.h"
#include "backend/transport/binary_buffer.h"
#include "backend/transport/dsp_thread.h"
#include "backend/transport/payload_codecs.h"
#include "backend/transport/shared_memory.h"
#include "ormand_nn.h"

class RouterOrmand;

namespace zelto::pexil {

class GraphEnvironmentTable;

// One init graph option; the core receives views into these texts.
struct InitGraphOption {
  std::string name;
  std::string value;
  bool operator==(const InitGraphOption&) const = default;
};

// The core's tagged argument: u32 tag, four reserved bytes, u64 address, u64 length.
using DeserializationArg = ormand_nn_tagged_arg;
static_assert(sizeof(DeserializationArg) == 24);

// A weights range {address, size}.
struct AddressRange {
  uint64_t address = 0;
  uint64_t size = 0;
  bool operator==(const AddressRange&) const = default;
};
// A spill-fill or backup buffer {size, address}.
struct SizedBuffer {
  uint64_t size = 0;
  uint64_t address = 0;
};
// A blob inside the message {address, length}.
struct BlobRef {
  const void* address = nullptr;
  uint64_t length = 0;
};

// What createGraphFromBinary is given, in the order of its parameters.
struct GraphCreateRequest {
  uint64_t blobLength = 0;
  const void* blob = nullptr;
  GraphInfo* info = nullptr;
  bool profilingActive = false;
  LoadProfileData* profile = nullptr;
  uint32_t event = 2003;  // whose time is logged and recorded
  SizedBuffer multicoreSpillFill;
  SizedBuffer coreSpillFill;
  SizedBuffer vtcmBackup;
  int32_t vtcmContextGroup = -1;  // -1: none
  std::vector<AddressRange> weights;
  AddressRange replaceableWeights;
  uint32_t sharedWeightsCount = 0;  // entries at the head of `weights`
  bool abortable = false;
  bool concurrentSelected = false;
  bool nearMemory = false;
  uint32_t numCores = 1;
  uint32_t coreId = 0;
  uint64_t multicoreContextId = 0;
  BlobRef multicoreMetadata;
  uint64_t intermediateBuffer = 0;
  uint32_t extraSizeKb = 0;
  bool versionsMatch = false;
  std::string* patch = nullptr;  // read and written; may be absent
  // The uses namedRangesHeld took of those ranges; the graph keeps them.
  SharedMemoryPins kept;
  // The load message namedRangesHeld was given (null: none). What of the
  // pickle and the weights lies in it is copied into `messageBytes` before
  // the graph is made, and the graph keeps that copy.
  const void* message = nullptr;
  uint64_t messageLength = 0;
  std::unique_ptr<uint8_t[]> messageBytes;
};

// 0 on success; 1000, 1100, 5000, 5005, 5012 or 6020 (see the failure paths).
uint64_t createGraphFromBinary(GraphCreateRequest& request);

// Whether every host range the request names for the graph lies, with its
// size, in one buffer mapped here or in one DSP range reserved here (mapped
// around each use): its weights and replaceable weights (which may also lie
// inside the load message [message, message + length)), its spill-fill and
// VTCM backup buffers, and a GPE program's intermediate buffer. A range at
// address 0 names nothing. The first that does not is logged. Each mapping or
// reservation found is used in `request.kept` (checked and taken under one
// hold of the table, so it cannot be unmapped in between). The message's
// bounds are kept in the request for createGraphFromBinary.
bool namedRangesHeld(GraphCreateRequest& request, const void* message, uint64_t messageLength);

// Message 14.
uint64_t loadContext(zelto::BinaryBuffer& payload, void* profileFlatData, uint32_t profileLength,
                     bool* profilingActive, LoadProfileData* profile);

// Every variant of the graph of this context; 0, 6002 (none found) or 1100.
uint64_t destroyGraph(uint64_t graphId, uint64_t contextId);
void eraseAsyncGraphTimeoutEntry(uint64_t handle);

// 0, or 1100, 5000 (context not loading) and 5012 (abort requested).
uint64_t checkContextAbortBeforeGraph(uint64_t contextId, uint64_t coreGraphId);
int setGraphOptionNumber(uint64_t environment, OrmandNNGraph* coreGraph, const char* name, uint32_t value);

using ReservedRecordLists = std::unordered_map<uint64_t, std::vector<NswVaResBufMapInfo>>;
// Reads `count` {graph id, record} entries; the reads are not checked.
void readReservedBufferRecordLists(ReservedRecordLists& map, uint64_t count, zelto::BinaryBuffer& payload);

void logElapsedTime(const zelto::DspTimestamp& end, const zelto::DspTimestamp& start, const char* displayName);

uint64_t getDefaultGraphEnvHandle(GraphEnvironmentTable& table);
uint64_t getGraphEnvHandle(GraphEnvironmentTable& table, uint32_t index);

// The init option list of a graph (steps 1 to 3 of creation); 1000 after the
// log line of a VTCM-size conflict.
uint64_t buildInitGraphOptions(const GraphCreateRequest& request, std::vector<InitGraphOption>& options);
// The deserialization arguments of one core; 6020 after a wrong weights list
// (the environment released).
uint64_t buildSingleCoreArgs(const GraphCreateRequest& request, RouterOrmand& router, GraphEnvironmentTable& table,
                             uint32_t envIndex, std::vector<DeserializationArg>& args);
// Several cores: hands the multi-core settings to the environment first.
uint64_t addNNGraphMultiCore(const GraphCreateRequest& request, uint64_t envHandle, RouterOrmand& router,
                             GraphEnvironmentTable& table, uint32_t envIndex, std::vector<DeserializationArg>& args);

// The four attempts and the sequential fallback; the status of the last
// deserialization (0 with a core graph) and the graph in `coreGraph`.
uint64_t deserializeWithFallback(const GraphCreateRequest& request, uint64_t envHandle, uint32_t requestedId,
                                 std::vector<InitGraphOption>& options, const std::vector<DeserializationArg>& args,
                                 OrmandNNGraph*& coreGraph);

}  // namespace zelto::pexil

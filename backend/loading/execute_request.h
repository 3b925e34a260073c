#pragma once
// Executing a loaded graph on the host's shared buffers: the one execute
// handler every road ends in, the tensor readers, the batch sequences, the
// profile collection and the post-execute release.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "backend/objects/state_tables.h"
#include "backend/transport/dsp_thread.h"
#include "ormand_nn.h"

namespace zelto::pexil {

class ExecuteProfileData;

// The fixed part of the input buffer after the descriptors (88 bytes).
struct ExecuteRecord {
  uint64_t contextId;
  uint64_t graphId;
  uint64_t word2;
  uint64_t recordForm;  // non-zero: 88-byte tensor records
  uint64_t vtcmTimeout;
  uint64_t sequences;
  uint64_t word6, word7;
  uint64_t inferenceId;
  uint8_t uidSuffix;
  uint8_t flags;  // bit 0: tracked multi-core execution
  uint8_t pad[6];
  uint64_t multicoreContextId;
};
static_assert(sizeof(ExecuteRecord) == 88);

// The two tensor record forms.
struct TensorRecord88 {
  uint32_t kind, external;
  uint8_t unread[16];
  uint32_t shape[8];
  uint32_t word8, pad0;
  uint32_t address, pad1;
  uint32_t length, word11, word12, pad2;
};
static_assert(sizeof(TensorRecord88) == 88);
struct TensorRecord80 {
  uint32_t kind, external;
  uint8_t unread[16];
  uint32_t shape[8];
  uint32_t word8;
  uint32_t address, length, word11, word12, pad;
};
static_assert(sizeof(TensorRecord80) == 80);

struct ExecuteTimes {
  uint64_t excludingWait = 0;  // microseconds
  uint64_t yield = 0;
};

// Where a request's three buffer addresses come from.
enum class RequestBuffers {
  // The remote call's own arguments, mapped by the framework (this side's
  // table need not list them); one the table lists must fit its mapping.
  remoteCall,
  // Raw words the host wrote (queue packets, the polling control block,
  // asynchronous requests, multi-core packets): each must lie, with its
  // length, in a buffer mapped here, or the request is refused with 1004.
  rawWords,
};

// One execution. `releaseOutside`: the caller does the post-execute release
// with the graph stored in `graphOut` (which must then not be null).
int32_t graphExecuteCall(uint32_t input, uint64_t inputLen, uint32_t inout, uint64_t inoutLen, uint32_t output,
                         uint64_t outputLen, ExecuteTimes& times, const zelto::DspTimestamp& start, uint32_t coreIndex,
                         uint32_t mcProfiling, std::shared_ptr<LoadedGraph>* graphOut, bool releaseOutside,
                         RequestBuffers from = RequestBuffers::remoteCall);

// The execute record of an input buffer given by raw words; false when the
// buffer is null, does not lie with its length in a buffer mapped here, or
// cannot hold its descriptors and the record.
bool readExecuteRecord(uint32_t input, uint64_t inputLen, ExecuteRecord& record);
// Where that record starts in the input buffer; false as above. With `pins`,
// the input buffer stays mapped until they are released.
bool executeRecordOffset(uint32_t input, uint64_t inputLen, uint64_t& offset, SharedMemoryPins* pins = nullptr);

// Reads the tensor section of an input (after the execute record) or output
// buffer (from offset 8) into definitions and the kind-1 record positions.
// 0, 1002 (a section or record that does not fit), 1004 (a core index not
// below the buffer's core count).
int32_t readExecuteTensors(bool isInput, const uint8_t* buffer, uint64_t length, uint64_t recordEnd,
                           std::vector<ormand_nn_tensordef>& defs, std::vector<uint32_t>& records,
                           uint32_t expected, uint64_t sequences, uint32_t coreIndex, bool form88);

// Runs S sequences, the data addresses advanced by one data length each time;
// each run's time is added to timeUs unless the caller reports none (timed false).
// With opTrace, the graph's op tracing is set to it in the hold of each run.
int32_t executeGraphSequences(uint64_t environment, OrmandNNGraph* graph, std::vector<ormand_nn_tensordef>& inputs,
                              std::vector<ormand_nn_tensordef>& outputs, uint64_t sequences, uint64_t& timeUs,
                              bool timed = true, std::optional<bool> opTrace = std::nullopt);

// What the road remembers of the last graph it ran (its graph-change step).
struct ExecuteRoadContext {
  uint32_t lastGraph = 0;
  int32_t lastPriority = 100;
};
enum class ExecuteRoad { dmaHandle, polling, queuePacket };

// The release after an execution whose release was left outside: the
// graph-change step (with the road's context, if any), then the check or
// release of this graph; -1 when that failed, else the status.
int32_t postExecuteRelease(int32_t status, LoadedGraph& graph, ExecuteRoadContext* context, ExecuteRoad road);
// Its two steps, for the road that replies between them. The second answers
// 0 or -1.
void graphChangeStep(int32_t status, LoadedGraph& graph, ExecuteRoadContext* context, ExecuteRoad road);
int32_t checkOrReleaseGraph(int32_t status, LoadedGraph& graph, ExecuteRoad road);

// Profile collection (after a successful execution with a profile).
uint64_t collectExecuteProfile(uint64_t environment, void* flatData, uint32_t flatLength, ExecuteProfileData* holder,
                               OrmandNNGraph* graph, ExecuteTimes& times, uint64_t executionTime, uint64_t contextId,
                               uint64_t graphId, uint32_t coreIndex, uint32_t mcProfiling);
uint64_t recordExecuteTime(ExecuteProfileData* holder, const zelto::DspTimestamp& start);

// The remote call's execute method.
int32_t executeDmaHandles(const uint64_t* words, uint32_t wordCount, int32_t* status);

}  // namespace zelto::pexil

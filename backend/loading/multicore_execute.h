#pragma once
// Multi-core execute packets: each DSP runs its own core's share of a graph
// from one packet that names every core's buffers, and answers with 16 bytes.
#include <cstdint>
#include <map>

#include "backend/objects/state_tables.h"
#include "platform/dspqueue.h"

namespace zelto::pexil {

// 16-byte reply to a multi-core packet.
struct MulticoreReply {
  uint32_t jobId;
  uint32_t coreId;
  uint32_t status;
  uint8_t executed;  // 1 when it reached the handler; a skipped packet's execute byte
  uint8_t pad[3];
};
static_assert(sizeof(MulticoreReply) == 16);

// The exact key, or, for multi-core context id 0, the first variant of the
// graph. The caller holds the registry's mutex.
const uint32_t* findRegisteredGraph(const std::map<GraphVariantKey, uint32_t>& ids, uint64_t contextId,
                                    uint64_t graphId, uint64_t multicoreContextId);

// The packet callback of a multi-core context's queue (its record is the
// context's MulticoreContextRecord).
void onMulticorePacket(dspqueue_t queue, int status, void* record);

}  // namespace zelto::pexil

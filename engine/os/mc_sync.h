#pragma once
// The multi-core synchronisation meta ops "@MSyncPost" and "@MSyncWait": their
// payloads and their execute bodies. The graph engine registers the two ops
// (a constant cost of 256.0, no package) and calls these with the op's payload,
// the graph's memory block table and its stop word.
//
// Payload: a length word L, then L bytes padded to whole words.
//   post: value, doorbell index, cache list
//   wait: (value, doorbell index) pairs up to a lone value word 0, cache list
// Cache list: groups up to a header word 0. A first header of 1 cleans the
// whole data cache instead. Otherwise a header holds a block of the graph's
// memory block table in bits 0-15 (1-based) and the number of (offset, size)
// pairs minus one in bits 24-31; the pairs follow.
//
// Everything in a payload comes from the serialized graph: each op checks its
// whole payload (every word inside L, doorbell indices below 128, block indices
// inside the table, every range inside its block) before it does anything, and
// fails with -1 when any of it is wrong.
#include <cstdint>

#include "engine/os/mc_data.h"

namespace trisk {

constexpr float kMcSyncOpCost = 256.0f;
constexpr const char* kMcSyncPostOpName = "@MSyncPost";
constexpr const char* kMcSyncWaitOpName = "@MSyncWait";

// One entry of a graph's memory block table, as the cache lists see it.
struct McMemBlock {
  uint16_t kind;  // blocks of kinds 0, 2 and 15 have an address
  void* base;
  uint32_t size;  // bytes
};

struct McBlockTable {
  const McMemBlock* blocks = nullptr;
  uint32_t count = 0;
};

// Publishes what this core wrote (clean and invalidate over the cache list),
// then posts the value (when non-zero) into the doorbell of the mailbox
// registered for mcid 0. 0, or -1.
int mc_sync_post(McData& mc, const uint32_t* payload, const McBlockTable& blocks);
// Waits for each doorbell of this core to reach its value, then drops stale
// lines over the cache list (clean and invalidate). 0, or -1 for a bad payload
// or when the stop word's abort bit ended a wait.
int mc_sync_wait(McData& mc, const uint32_t* payload, const uint32_t* stop_word, const McBlockTable& blocks);

}  // namespace trisk

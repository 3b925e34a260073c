#pragma once
// The records a graph hands the host (op trace events, the op listing): their
// layouts alone, for readers that need nothing else of the graph.
#include <cstdint>

#include "zp/types64.h"

// The 40-byte trace event handed to the host.
struct traceevent {
  uint32_t start_cycles;
  uint32_t end_cycles;
  uint32_t start_packets;
  uint32_t end_packets;
  uint32_t tag;
  uint32_t exec_address;  // the op's execute function (its type name for op id 0)
  uint32_t type_name;
  uint32_t unused;
  u64_a8 op_id;
};
static_assert(sizeof(traceevent) == 40);

// The 24-byte op listing record handed to the host.
struct opinfo {
  u64_a8 op_id;
  uint32_t gate;
  uint32_t done;
  uint32_t flags;  // the op's flag word
  uint32_t unused;
};
static_assert(sizeof(opinfo) == 24);

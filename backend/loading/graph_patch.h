#pragma once
// Graph patches (message 47 and the polling queue's packet 6) and auxiliary
// graphs (messages 55 and 56).
#include <cstdint>

#include "backend/transport/binary_buffer.h"
#include "backend/transport/message_dispatch.h"

namespace zelto::pexil {

// Graph id, context id, patch address and size behind the header; four u64
// times into the output. 0 (also when output writes failed), 1004 (a field
// missing), 6000 (4 GiB or more), 6002 (not loaded), the mapping's code or the
// core's code widened. Waits for an execution of the same graph.
uint64_t applyBinaryPatch(const void* message, uint32_t length, void* output, uint32_t outputLength);
// Pickle size and address; the handle into the output. 0, 1000 (the core has
// no auxiliary graphs), 1002, 1004, 1010, 6020.
uint64_t deserializeAuxGraph(const void* message, uint32_t length, void* output, uint32_t outputLength);
// Handle, input and output address and size, optional constant-pool sizes.
// 0, 1000, 1004 (a field missing, or a handle message 55 did not hand out), 1010, 1100.
uint64_t executeAuxGraph(zelto::BinaryBuffer& in);

// Rows 47, 55 and 56 (also installed while the library loads).
void installGraphPatchRows();

}  // namespace zelto::pexil

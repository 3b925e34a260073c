#pragma once
// Small control messages of the dispatcher: log level (17), op and
// architecture queries (30, 31, 32), op-package registration (12), and the
// context-create abort, graph abort and deferred compiles (42, 36, 39).
#include <cstdint>

#include "backend/transport/binary_buffer.h"
#include "backend/transport/message_dispatch.h"

namespace zelto::pexil {

// The u32 level and the u64 log handle behind the header; 1004 when the
// message does not hold them. The backend level changes even without a
// provider (then 1100).
uint64_t setSkelLogLevel(const void* message, uint32_t length);
// u32 count at output offset 0: 0, 4005 or 1100.
uint64_t getPropertyOpNums(void* output, uint32_t outputLength);
// 192-byte records from output offset 8: 0, 1002 (the list does not fit the
// output; nothing written), 1010, 3101 or 4005.
uint64_t getPropertyOpInfo(void* output, uint32_t outputLength);
// VTCM size and largest page size as a u64 at output offset 8: 0, 1002, 1003.
uint64_t getDspArchInfo(void* output, uint32_t outputLength);
// Path and interface provider texts: 0, 4004 (empty path), 1100 or the router's.
uint64_t registerOpPackage(zelto::BinaryBuffer& payload);
// 0 (also when there is nothing to abort), 1003 or 1100.
uint64_t abortContextCreate(const void* message, uint32_t length);
// 0 whatever the core answers, 1003 or 6002.
uint64_t abortGraph(const void* message, uint32_t length);
// 0, 1003, 1100 (the core refused), 6002, or the reserved-buffer mapping's code.
uint64_t runDeferredCompiles(const void* message, uint32_t length);

// Rows 12, 17, 30, 31, 32, 36, 39 and 42 (also installed while the library loads).
void installControlRows();

}  // namespace zelto::pexil

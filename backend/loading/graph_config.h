#pragma once
// The context and graph configuration messages (types 3 and 4).
#include <cstdint>

#include "backend/transport/binary_buffer.h"
#include "backend/transport/message_dispatch.h"

namespace zelto::pexil {

// Every variant of the listed graphs gets the priority and its environment.
// 0; 5000 (unreadable, a variant not registered, the priority refused, or a
// listed graph without variants: the others are still configured); 1100.
uint64_t setContextConfig(zelto::BinaryBuffer& payload);
// One graph's options and environment. 0; 6000 (unreadable, an option
// refused, no variant, a variant not registered); 1100.
uint64_t setGraphConfig(zelto::BinaryBuffer& payload);

// Rows 3 and 4 (also installed while the library loads).
void installGraphConfigRows();

}  // namespace zelto::pexil

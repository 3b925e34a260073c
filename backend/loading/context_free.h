#pragma once
// The context-free message (type 2): the listed graphs of a context, every
// variant, and the context's per-context bookkeeping.
#include <cstdint>

#include "backend/transport/binary_buffer.h"

namespace zelto::pexil {

class FreeProfileData;

// 0, 1002 (payload unreadable, profile attach or a per-graph time not
// recorded) or 1100 (no provider). Graph ids without a variant only warn.
uint64_t freeContext(zelto::BinaryBuffer& payload, void* flatData, uint32_t flatDataLength, bool* profilingActive,
                     FreeProfileData* profile);

// Installs row 2 (also done once while the library loads).
void installContextFreeRow();

}  // namespace zelto::pexil

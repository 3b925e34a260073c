#pragma once
// Writers and readers of the reserved-buffer records of context binaries.
#include "backend/objects/state_tables.h"
#include "backend/transport/binary_buffer.h"

namespace zelto::pexil {

bool writeVaResBufMapInfo(zelto::BinaryBuffer& b, const VaResBufMapInfo& r);
bool readVaResBufMapInfo(zelto::BinaryBuffer& b, VaResBufMapInfo& r);
// The fields above, then the register flag (flags[0]).
bool writeSwVaResBufMapInfo(zelto::BinaryBuffer& b, const SwVaResBufMapInfo& r);
bool readSwVaResBufMapInfo(zelto::BinaryBuffer& b, SwVaResBufMapInfo& r);
// The fields above, then a byte (flags[1]), then the register flag (flags[0]).
bool writeNswVaResBufMapInfo(zelto::BinaryBuffer& b, const NswVaResBufMapInfo& r);
bool readNswVaResBufMapInfo(zelto::BinaryBuffer& b, NswVaResBufMapInfo& r);

}  // namespace zelto::pexil

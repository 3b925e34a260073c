#pragma once
// The context-binary message (type 15, and the queue's deserialize-context
// packet): every graph of one context, created from a context binary that
// the host placed in memory the DSP reads, then completed or rolled back.
#include <cstdint>
#include <vector>

#include "backend/transport/binary_buffer.h"

namespace zelto::pexil {

class LoadProfileData;

// The target description handed to pickle validation: eleven words; the
// byte at offset 42 is the I/O DMA bypass of every graph of the context.
struct PickleTargetInfo {
  uint32_t words[11] = {};
  uint8_t ioDmaBypass() const { return reinterpret_cast<const uint8_t*>(words)[42]; }
};
static_assert(sizeof(PickleTargetInfo) == 44);

// Word 2 from the RTOS (or word 4 + 2 without the query), word 5 for newer
// architectures, word 3 at least 1.
void completePickleTargetInfo(PickleTargetInfo& info);

// 0, or the code of the first failure (1002, 1100, 5004, 5005, 5011, 5012,
// the blob reader's code or the mapping's).
uint64_t contextFromBin(zelto::BinaryBuffer& payload, void* flatData, uint32_t flatDataLength, bool* profilingActive,
                        LoadProfileData* profile);

}  // namespace zelto::pexil

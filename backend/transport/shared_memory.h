#pragma once
// Mapping the host's shared buffers into the DSP's address space.
#include <cstdint>
#include <vector>

// One operation on the buffer `fd`, selected by `mode`. The first slot of the
// list is the 64-bit address word that the operation reads (release) or writes
// (mapping). 0, or 8003 on any failure.
int32_t sharedMemoryMod(int32_t mode, int32_t fd, uint64_t size, uint64_t offset, const std::vector<uint64_t*>& slots,
                        bool detachable);

#pragma once
// The core tensor records of a direct execution (RouterOrmand::executeGraphNonRpc).
#include <cstdint>
#include <vector>

#include "backend/objects/zelto_tensor.h"
#include "ormand_nn.h"

namespace zelto::pexil {

// One record per tensor: ranks below 4 get leading ones, data sizes are per
// batch sequence. False (with a line) for a memory handle, a rank past 8 or
// dimensions missing; `sequences` is not 0.
bool makeDirectTensorRecords(const zelto::ZeltoTensor* tensors, uint32_t count, uint64_t sequences,
                             std::vector<ormand_nn_tensordef>& out, const char* side);

}  // namespace zelto::pexil

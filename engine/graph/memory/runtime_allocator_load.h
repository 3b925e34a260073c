#pragma once
// The state of one allocator-section load, shared by the allocator's sources.
#include "engine/graph/memory/runtime_allocator.h"

namespace fa {

struct RuntimeAllocator::Load {
  OrmandNNEnv& env;
  trisk::Deserializer& d;
  uint64_t weights;
  unsigned weights_len;
  ormand_nn_wide_iovec_t weights_buffer;
  ormand_nn_wide_iovec_t placeholder_buffer;
  ormand_nn_wide_iovec_t mc_tensor_buffer;
  uint32_t n = 0;
  bool copyless = false;
};

}  // namespace fa

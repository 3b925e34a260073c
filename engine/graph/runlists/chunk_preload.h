#pragma once
// The chunk preload op: an entry of the main run list that warms the L2 cache
// with the crate memory of the ops about to run. The run-list reader places
// them and sets their ranges; a range of 0 lines preloads nothing.
//
// Also the graph helpers that go with it: the loader's throw of a wide
// crouton the block zapper cannot handle.
#include <cstdint>

#include "engine/graph/ops/meta_op.h"

namespace trisk {

// A preload range: start address and number of 512-byte lines.
struct preload_range {
  uint32_t start = 0;
  uint32_t lines = 0;
};

class ChunkPreloadOp final : public MetaOpBase {
 public:
  static constexpr uint32_t kFlags = 0x200000;  // the chunk-preload op flag

  ChunkPreloadOp() = default;
  ~ChunkPreloadOp() override = default;

  // Fetches the range into the L2 cache; 0.
  GraphStatus execute(Graph* g, OsS oss) const override;
  uint32_t op_flags(void const* unused) const override;

  // An op {class, 0, 0} in the reader's placement region, or a crate record
  // whose destroy function runs its destructor.
  static ChunkPreloadOp* make(Deserz& d);

  preload_range range;
};
static_assert(sizeof(ChunkPreloadOp) == 12);

// The block zapper's refusal of a wide crouton tensor: std::runtime_error
// "wide crouton not supported".
[[noreturn]] void throw_wide_crouton_not_supported();

}  // namespace trisk

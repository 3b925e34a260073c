#pragma once
// Tensors over storage the bench owns (2048-byte aligned), for op bodies called
// directly. Each allocation starts filled with byte k = seed + k * step, the
// steps chosen per bench for flat storage and for blocks.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/tensor.h"

namespace zp_bench {

class Tensors {
 public:
  explicit Tensors(uint8_t flat_step = 0, uint8_t block_step = 0) : flat_step_(flat_step), block_step_(block_step) {}
  ~Tensors() {
    owned_.clear();
    for (void* p : blocks_) std::free(p);
  }
  Tensors(Tensors const&) = delete;
  Tensors& operator=(Tensors const&) = delete;

  template <class T>
  T& make(std::vector<uint32_t> dims, uint8_t seed) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = dims[i];
    def.stepsize = 1.0f;
    auto t = std::make_unique<T>(nullptr, def, g_);
    if constexpr (T::layout::is_indirect) {
      for (unsigned i = 0; i < t->blocktab_len(); ++i) *t->blocktab_at(i) = storage(2048, seed, block_step_);
    } else {
      t->set_raw_data_despite_danger(storage((t->total_storage_bytes() + 2047) / 2048 * 2048, seed, flat_step_));
    }
    T& r = *t;
    owned_.push_back(std::move(t));
    return r;
  }

 private:
  void* storage(size_t n, uint8_t seed, uint8_t step) {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(2048, n));
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(seed + k * step);
    blocks_.push_back(p);
    return p;
  }

  Graph g_{7};
  uint8_t flat_step_, block_step_;
  std::vector<void*> blocks_;
  std::vector<std::unique_ptr<Tensor>> owned_;
};

}  // namespace zp_bench

#pragma once
// Tensors over storage the bench owns, for op bodies called directly. make()
// fills each allocation with byte k = seed + k * step (steps per bench for
// flat storage and for blocks); flat() and blocked() take the alignment and a
// fill of the bench's own for benches that need a particular pattern.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/tensor.h"

namespace zp_bench {

inline constexpr size_t kBlockBytes = 2048;

// Fills for flat(): fill(bytes, n) over the whole (rounded-up) allocation.
inline auto byte_fill(uint8_t v) {
  return [v](uint8_t* p, size_t n) { std::memset(p, v, n); };
}
inline auto byte_ramp(uint8_t mul, uint8_t add) {
  return [mul, add](uint8_t* p, size_t n) {
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(k * mul + add);
  };
}
// Fill for blocked(): every byte of block i is i * step.
inline auto block_index_fill(uint8_t step) {
  return [step](uint8_t* p, unsigned i) { std::memset(p, static_cast<uint8_t>(i * step), kBlockBytes); };
}
class Tensors {
 public:
  explicit Tensors(uint8_t flat_step = 0, uint8_t block_step = 0) : flat_step_(flat_step), block_step_(block_step) {}
  ~Tensors() {
    g_.dma_manager.wait_all();  // no copy may still land in storage freed below
    owned_.clear();
    for (void* p : blocks_) std::free(p);
  }
  Tensors(Tensors const&) = delete;
  Tensors& operator=(Tensors const&) = delete;

  Graph& graph() { return g_; }

  static OutputDef def(DType dt, uint32_t b, uint32_t h, uint32_t w, uint32_t d, int32_t off = 0,
                       float step = 1.0f) {
    OutputDef o{};
    o.rank = 4;
    o.dtype = dt;
    o.max_sizes[0] = b, o.max_sizes[1] = h, o.max_sizes[2] = w, o.max_sizes[3] = d;
    o.zero_offset = off;
    o.stepsize = step;
    return o;
  }

  template <class T>
  T& make(std::vector<uint32_t> dims, uint8_t seed) {
    OutputDef d = def(T::dtype, dims[0], dims[1], dims[2], dims[3]);
    if constexpr (T::layout::is_indirect) {
      return blocked<T>(d, [&](uint8_t* p, unsigned) { ramp(p, kBlockBytes, seed, block_step_); });
    } else {
      return flat<T>(d, 2048, [&](uint8_t* p, size_t n) { ramp(p, n, seed, flat_step_); });
    }
  }

  // n bytes rounded up to align, aligned to it, handed to fill(bytes, rounded n).
  template <class Fill>
  void* bytes(size_t n, size_t align, Fill&& fill) {
    const size_t r = (n + align - 1) / align * align;
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(align, r));
    fill(p, r);
    blocks_.push_back(p);
    return p;
  }

  // A tensor over one allocation of its storage size.
  template <class T, class Fill>
  T& flat(OutputDef const& d, size_t align, Fill&& fill) {
    auto t = std::make_unique<T>(nullptr, d, g_);
    t->set_raw_data_despite_danger(bytes(t->total_storage_bytes(), align, fill));
    return keep(std::move(t));
  }

  // A tensor over blocks of its own, block i handed to fill(bytes, i). The
  // blocks lie end to end in one allocation, as a graph's planner places a
  // tensor's blocks in its pool: one allocation each put every block at the
  // same offset of its own 4 KiB page, so the blocks used half the cache sets.
  template <class T, class Fill>
  T& blocked(OutputDef const& d, Fill&& fill) {
    auto t = std::make_unique<T>(nullptr, d, g_);
    const unsigned n = t->blocktab_len();
    auto* base = static_cast<uint8_t*>(bytes(size_t{n} * kBlockBytes, kBlockBytes, [](uint8_t*, size_t) {}));
    for (unsigned i = 0; i < n; ++i) {
      *t->blocktab_at(i) = base + size_t{i} * kBlockBytes;
      fill(base + size_t{i} * kBlockBytes, i);
    }
    return keep(std::move(t));
  }

  // A tensor without storage (shapes) or one whose storage came from bytes().
  template <class T>
  T& bare(OutputDef const& d) {
    return keep(std::make_unique<T>(nullptr, d, g_));
  }

 private:
  template <class T>
  T& keep(std::unique_ptr<T> t) {
    T& r = *t;
    owned_.push_back(std::move(t));
    return r;
  }
  static void ramp(uint8_t* p, size_t n, uint8_t seed, uint8_t step) {
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(seed + k * step);
  }

  Graph g_{7};
  uint8_t flat_step_, block_step_;
  std::vector<void*> blocks_;
  std::vector<std::unique_ptr<Tensor>> owned_;
};

}  // namespace zp_bench

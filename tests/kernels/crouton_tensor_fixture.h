#pragma once
// A crouton tensor for kernel tests: blocks of 2,048 bytes taken from a pool in
// shuffled order (so the block table is not contiguous), filled with noise, and
// a Shape<4>-like record and tensor object the kernels can read.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "sarn_conventions.h"
#include "sarn_tensor_view.h"

namespace kernels_test {

class CroutonTensor {
 public:
  // Valid dims b x h x w x d, front pads per axis, element size 1 or 2.
  CroutonTensor(uint32_t elem, uint32_t b, uint32_t h, uint32_t w, uint32_t d, uint32_t seed,
                std::array<uint8_t, 4> pad = {0, 0, 0, 0})
      : elem_(elem) {
    const uint32_t cols = sarn::crouton_block_columns(elem);
    shape_.flags = 0;
    const uint32_t dims[4] = {b, h, w, d};
    const uint32_t gran[4] = {1, 8, cols, 32};
    for (int i = 0; i < 4; ++i) {
      shape_.dims[i] = dims[i];
      shape_.pad[i] = pad[i];
      shape_.max_dims[i] = (dims[i] + pad[i] + gran[i] - 1) / gran[i] * gran[i];
    }
    nblocks_ = shape_.max_dims[0] * shape_.max_dims[1] / 8 * shape_.max_dims[2] / cols * shape_.max_dims[3] / 32;
    pool_.reset(static_cast<uint8_t*>(std::aligned_alloc(128, size_t(nblocks_) * 2048 + 128)));
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size_t(nblocks_) * 2048; ++i) pool_.get()[i] = static_cast<uint8_t>(rng());
    std::vector<uint32_t> order(nblocks_);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    table_.resize(nblocks_);
    for (uint32_t i = 0; i < nblocks_; ++i)
      table_[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pool_.get() + size_t(order[i]) * 2048));
    object_.head[0] = object_.head[1] = 0;
    object_.shape = &shape_;
    object_.data = table_.data();
  }

  // Address of element (b, r, c, d) of the valid region.
  uint8_t* at(uint32_t b, uint32_t r, uint32_t c, uint32_t d) {
    b += shape_.pad[0], r += shape_.pad[1], c += shape_.pad[2], d += shape_.pad[3];
    const uint32_t blk =
        sarn::crouton_block_index(elem_, shape_.max_dims[1], shape_.max_dims[2], shape_.max_dims[3], b, r, c, d);
    const uint32_t cols = sarn::crouton_block_columns(elem_);
    return block(blk) + sarn::crouton_byte_offset(elem_, r % 8, c % cols, d % 32);
  }
  uint32_t get(uint32_t b, uint32_t r, uint32_t c, uint32_t d) {
    const uint8_t* p = at(b, r, c, d);
    return elem_ == 1 ? *p : uint32_t(p[0]) | uint32_t(p[1]) << 8;
  }
  void set(uint32_t b, uint32_t r, uint32_t c, uint32_t d, uint32_t v) {
    uint8_t* p = at(b, r, c, d);
    p[0] = static_cast<uint8_t>(v);
    if (elem_ == 2) p[1] = static_cast<uint8_t>(v >> 8);
  }

  uint8_t* block(uint32_t i) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(table_[i])); }
  const uint32_t* table() const { return table_.data(); }
  uint8_t* const* table_ptrs() const { return reinterpret_cast<uint8_t* const*>(table_.data()); }
  uint32_t nblocks() const { return nblocks_; }
  uint32_t chunks() const { return shape_.max_dims[3] / 32; }
  uint32_t col_blocks() const { return shape_.max_dims[2] / sarn::crouton_block_columns(elem_); }
  const SarnShape4& shape() const { return shape_; }
  SarnTensorObject* object() { return &object_; }

  // The descriptor of batch element b (pads must be 0 on height and width).
  CroutonBatchDesc desc(uint32_t b) const {
    const uint32_t per_batch = shape_.max_dims[1] / 8 * col_blocks() * chunks();
    return CroutonBatchDesc{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table_.data() + b * per_batch)), chunks(),
                            col_blocks() * chunks(), shape_.dims[2], shape_.dims[1], shape_.dims[3]};
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  uint32_t elem_;
  SarnShape4 shape_{};
  uint32_t nblocks_ = 0;
  std::unique_ptr<uint8_t, Free> pool_;
  std::vector<uint32_t> table_;
  SarnTensorObject object_{};
};

// A flat tensor object over caller memory, dims b x h x w x d.
struct FlatTensor {
  FlatTensor(void* data, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    const uint32_t dims[4] = {b, h, w, d};
    for (int i = 0; i < 4; ++i) shape.dims[i] = shape.max_dims[i] = dims[i];
    object.shape = &shape;
    object.data = data;
  }
  SarnShape4 shape{};
  SarnTensorObject object{};
};

}  // namespace kernels_test

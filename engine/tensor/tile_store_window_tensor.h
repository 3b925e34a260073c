#pragma once
// TileStoreWindowTensor: a window of a dense destination that looks like a
// rank-4 output to the tile bodies (tile and element writes land in the
// destination at the window's position). It owns nothing.
#include <cstdint>

#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_generator.h"
#include "engine/tensor/tile_ext.h"

namespace tileExt {

// Elements of E bytes. The caller has checked that the window lies inside
// the destination.
template <unsigned E>
class TileStoreWindowTensor final : public FakeTensor {
 public:
  TileStoreWindowTensor(Tensor const& target, TileStoreWindow<E, 4> const& w) : target_(target), w_(w) {}

  trisk::InterfaceRef interface() const override { return target_.interface(); }
  unsigned rank() const override { return 4; }
  unsigned dim(unsigned i) const override { return i < 4 ? w_.window_dims[i] : 0; }
  dims_ref get_dims() const override { return {w_.window_dims, 4}; }
  DTypeScaleOff get_dtype_intfc() const override { return target_.get_dtype_intfc(); }
  // The window's extent is fixed.
  bool set_dims(unsigned const*) override { return true; }
  bool set_dims(Tensor const&) override { return true; }
  void* raw_data() override { return w_.window_base; }
  unsigned total_storage_elements() const override {
    return w_.window_dims[0] * w_.window_dims[1] * w_.window_dims[2] * w_.window_dims[3];
  }
  unsigned total_storage_bytes() const override { return total_storage_elements() * E; }
  void* element_addr(unsigned rank, long const* idx, trisk::InterfaceRef* ref) const override {
    if (ref != nullptr) *ref = target_.interface();
    uint64_t off = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const long k = i < rank ? idx[i] : 0;
      if (k < 0 || static_cast<uint64_t>(k) >= w_.window_dims[i]) return nullptr;
      off += static_cast<uint64_t>(k) * w_.strides[i];
    }
    return static_cast<uint8_t*>(w_.window_base) + off;
  }
  void* read_tile(unsigned, void* buf, unsigned, int, int, int) const override { return buf; }
  void write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d) override {
    w_.write_tile(flags, buf, b, h, w, d);
  }

 private:
  Tensor const& target_;
  TileStoreWindow<E, 4> w_;
};

}  // namespace tileExt

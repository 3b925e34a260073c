#pragma once
// Crouton tensors with leading pads in all four dimensions over test-owned
// blocks (the shape record is the test's), blocks filled with noise, for the
// block-moving op paths that read the pads.
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/layout_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {

// Float16 element (b, h, w, d) of a crouton, at its own addressing.
inline uint16_t& half_at(F16CroutonTensor const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  return *static_cast<uint16_t*>(trisk::ops_int::element_at(t, b, h, w, d, nullptr));
}

class PaddedCroutons {
 public:
  PaddedCroutons() : g_(std::make_unique<Graph>(7)) {}
  ~PaddedCroutons() {
    tensors_.clear();
    g_.reset();
  }

  // Dims (b, h, w, d), leading pads (b, h, w, d); the padded extents are the
  // dims plus pads rounded up to whole blocks, plus `extra` per dimension.
  template <class T>
  T& make(std::array<uint32_t, 4> dims, std::array<uint8_t, 4> pad = {0, 0, 0, 0}, int32_t offset = 0,
          float step = 1.0f, std::array<uint32_t, 4> extra = {0, 0, 0, 0}) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = dims[i];
    def.zero_offset = offset;
    def.stepsize = step;
    auto t = std::make_unique<T>(nullptr, def, *g_);
    auto shape = std::make_unique<Shape<4>>();
    const uint32_t ext[4] = {1, 8, T::element_size == 1 ? 8u : T::element_size == 2 ? 4u : 2u, 32};
    for (unsigned i = 0; i < 4; ++i) {
      shape->dims[i] = dims[i];
      shape->pad[i] = pad[i];
      shape->max_dims[i] = (dims[i] + pad[i] + extra[i] + ext[i] - 1) / ext[i] * ext[i];
    }
    const unsigned n =
        shape->max_dims[0] * (shape->max_dims[1] / 8) * (shape->max_dims[2] / ext[2]) * (shape->max_dims[3] / 32);
    tables_.push_back(std::vector<void*>(n));
    std::mt19937 rng(seed_++);
    for (unsigned i = 0; i < n; ++i) {
      blocks_.push_back(std::make_unique<AlignedBytes>(2048));
      for (unsigned k = 0; k < 2048; ++k) blocks_.back()->data()[k] = static_cast<uint8_t>(rng());
      tables_.back()[i] = blocks_.back()->data();
    }
    char* obj = reinterpret_cast<char*>(t.get());
    *reinterpret_cast<Shape<4> const**>(obj + trisk::layout_offsets::shape<T>) = shape.get();
    *reinterpret_cast<void***>(obj + trisk::layout_offsets::storage<T>) = tables_.back().data();
    shapes_.push_back(std::move(shape));
    T& r = *t;
    tensors_.push_back(std::move(t));
    return r;
  }

  // Marks the bytes of t's blocks that hold its elements (dims as logical
  // extents), so a check can ask that every other byte stays as it was.
  template <class T>
  static std::vector<bool> element_bytes(T const& t, std::array<uint32_t, 4> const& dims) {
    std::vector<bool> own(size_t{t.blocktab_len()} * 2048, false);
    for (unsigned b = 0; b < dims[0]; ++b)
      for (unsigned h = 0; h < dims[1]; ++h)
        for (unsigned w = 0; w < dims[2]; ++w)
          for (unsigned d = 0; d < dims[3]; ++d) {
            long idx[4] = {long(b), long(h), long(w), long(d)};
            auto const* p = reinterpret_cast<uint8_t const*>(const_cast<T&>(t).element_ptr(4, idx));
            for (unsigned k = 0; k < t.blocktab_len(); ++k) {
              auto const* blk = static_cast<uint8_t const*>(t.blocktab_ptr()[k]);
              if (p >= blk && p < blk + 2048)
                for (unsigned i = 0; i < T::element_size; ++i) own[size_t{k} * 2048 + size_t(p - blk) + i] = true;
            }
          }
    return own;
  }

  // Every byte of every block of t.
  template <class T>
  static std::vector<uint8_t> blocks_of(T const& t) {
    std::vector<uint8_t> r;
    for (unsigned k = 0; k < t.blocktab_len(); ++k) {
      auto const* p = static_cast<uint8_t const*>(t.blocktab_ptr()[k]);
      r.insert(r.end(), p, p + 2048);
    }
    return r;
  }

 private:
  std::unique_ptr<Graph> g_;
  std::vector<std::unique_ptr<Shape<4>>> shapes_;
  std::vector<std::vector<void*>> tables_;
  std::vector<std::unique_ptr<AlignedBytes>> blocks_;
  std::vector<std::unique_ptr<Tensor>> tensors_;
  uint32_t seed_ = 1;
};

}  // namespace ops_int_test

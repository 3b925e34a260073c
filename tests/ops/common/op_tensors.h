#pragma once
// Tensors of the concrete types over test-owned storage, for calling the op
// bodies directly: flat tensors over a buffer of their max extents plus
// canary bytes behind it, crouton tensors over separately placed blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/sarn_conventions.h"

namespace ops_int_test {

constexpr uint8_t kCanary = 0xA5;

// True while a flat tensor's storage holds only the canary (nothing written).
template <class T>
bool untouched(T& t) {
  auto const* p = static_cast<uint8_t const*>(t.raw_data());
  for (unsigned k = 0; k < t.total_storage_bytes(); ++k)
    if (p[k] != kCanary) return false;
  return true;
}
// The same for every 2048-byte block of a blocked tensor.
template <class T>
bool blocks_untouched(T& t) {
  for (unsigned i = 0; i < t.blocktab_len(); ++i) {
    auto const* blk = static_cast<uint8_t const*>(*t.blocktab_at(i));
    for (unsigned k = 0; k < 2048; ++k)
      if (blk[k] != kCanary) return false;
  }
  return true;
}

struct AlignedBytes {
  explicit AlignedBytes(size_t n) : size(n), p(static_cast<uint8_t*>(std::aligned_alloc(2048, (n + 2047) / 2048 * 2048))) {
    std::memset(p.get(), kCanary, (n + 2047) / 2048 * 2048);
  }
  size_t size;
  struct Free {
    void operator()(uint8_t* q) const { std::free(q); }
  };
  std::unique_ptr<uint8_t, Free> p;
  uint8_t* data() const { return p.get(); }
};

class Tensors {
 public:
  Tensors() : g_(std::make_unique<Graph>(7)) {}

  // A tensor of type T, dims b, h, w, d, with its storage (canaries after
  // `extra` bytes past the storage for flat types).
  template <class T>
  T& make(std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
    OutputDef def{};
    // Rank 4, or 5 for five dims.
    def.rank = dims.size() == 5 ? 5 : 4;
    def.dtype = T::dtype;
    for (unsigned i = 0; i < def.rank; ++i) def.max_sizes[i] = dims[i];
    def.zero_offset = offset;
    def.stepsize = step;
    auto t = std::make_unique<T>(nullptr, def, *g_);
    if constexpr (T::layout::is_indirect) {
      const unsigned n = t->blocktab_len();
      for (unsigned i = 0; i < n; ++i) {
        storage_.push_back(std::make_unique<AlignedBytes>(2048));
        *t->blocktab_at(i) = storage_.back()->data();
      }
    } else {
      storage_.push_back(std::make_unique<AlignedBytes>(t->total_storage_bytes() + 256));
      t->set_raw_data_despite_danger(storage_.back()->data());
    }
    T& r = *t;
    tensors_.push_back(std::move(t));
    return r;
  }

 private:
  std::unique_ptr<Graph> g_;
  std::vector<std::unique_ptr<AlignedBytes>> storage_;
  std::vector<std::unique_ptr<Tensor>> tensors_;

 public:
  ~Tensors() {
    tensors_.clear();
    g_.reset();
  }
};

// Element (b, h, w, d) of a typed tensor.
template <class T>
typename T::element_type& at(T& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  long idx[4] = {static_cast<long>(b), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d)};
  return *t.element_ptr(4, idx);
}

// The bytes behind a flat tensor's storage (canaries unless something wrote there).
template <class T>
uint8_t const* after_storage(T& t) {
  return static_cast<uint8_t const*>(t.raw_data()) + t.total_storage_bytes();
}

}  // namespace ops_int_test

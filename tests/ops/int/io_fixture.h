#pragma once
// A graph with inputs, outputs and persistent state tensors of the test's
// making, for the graph input and output ops: flat tensors over the test's
// bytes, selector shapes, the DMA engine stand-in as it was at start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "platform/test_dma.h"

namespace io_test {

inline OutputDef def_of(std::vector<uint32_t> const& dims, DType dt, int32_t offset = 0, float step = 1.0f) {
  OutputDef d{};
  d.rank = static_cast<uint32_t>(dims.size());
  d.dtype = dt;
  for (size_t i = 0; i < dims.size(); ++i) d.max_sizes[i] = dims[i];
  d.zero_offset = offset;
  d.stepsize = step;
  return d;
}

inline void* word(uint32_t w) { return reinterpret_cast<void*>(static_cast<uintptr_t>(w)); }

class IoTest : public ::testing::Test {
 public:
  IoTest() { zp_test_dma_reset(); }
  ~IoTest() override {
    g->dma_manager.wait_all();
    zp_test_dma_reset();
    g->inputs.clear();
    g->outputs.clear();
  }

  // A flat tensor of type T over data (may be a coded address word).
  template <class T>
  T& make(std::vector<uint32_t> const& dims, void* data, int32_t offset = 0, float step = 1.0f) {
    auto t = std::make_unique<T>(nullptr, def_of(dims, T::dtype, offset, step), *g,
                                 static_cast<typename T::element_type*>(data));
    T& r = *t;
    owned.push_back(std::move(t));
    return r;
  }
  void add_input(Tensor* t) { g->inputs.push_back(trisk::crate_owned<Tensor>(t)); }
  void add_output(Tensor* t) { g->outputs.push_back(trisk::crate_owned<Tensor>(t)); }

  TensorShape<4>& shape(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3) {
    auto s = std::make_unique<TensorShape<4>>(nullptr, def_of({d0, d1, d2, d3}, DType::Int32), *g);
    TensorShape<4>& r = *s;
    owned.push_back(std::move(s));
    return r;
  }
  TensorShape<4>& sel(uint32_t kind, uint32_t k) { return shape(0, 0, kind, k); }

  std::unique_ptr<Graph> g = std::make_unique<Graph>(7);
  std::vector<std::unique_ptr<Tensor>> owned;
};

}  // namespace io_test

#pragma once
// A graph with inputs, outputs and persistent state tensors of the test's
// making, for the graph input and output ops: flat tensors over the test's
// bytes, selector shapes, the DMA engine stand-in as it was at start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <dlfcn.h>

#include "engine/graph/graph.h"
#include "engine/graph/komprad.h"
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

// Words 1-7 of a descriptor the DMA engine stand-in started.
struct Desc {
  uint32_t w[7];
  bool two_d() const { return ((w[0] >> 24) & 3) == 1; }
  uint32_t flags() const { return w[0] & 0x70000000; }
  uint32_t src() const { return w[1]; }
  uint32_t dst() const { return w[2]; }
  uint32_t mode() const { return w[3] & 0xF; }
  // Row width of a 2-D descriptor, length of a 1-D one.
  uint32_t width() const { return two_d() ? w[4] & 0xFFFFFF : w[0] & 0xFFFFFF; }
  uint32_t rows() const { return (w[4] >> 24) | ((w[5] & 0xFF) << 8); }
  uint32_t src_stride() const { return w[5] >> 8; }
  uint32_t dst_stride() const { return w[0] & 0xFFFFFF; }
};

// The descriptors started since the stand-in's last reset, in order.
inline std::vector<Desc> started() {
  std::vector<uint32_t> words(7 * 4096);
  const uint32_t n = zp_test_dma_started(words.data(), 4096);
  std::vector<Desc> v(n);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(v[i].w, words.data() + 7 * i, 28);
  return v;
}

// The Kompra-D wrapper stand-in, loaded (from beside the test program) for
// the life of a fixture, with its surfaces' aperture stride under test control.
struct KompraDStandIn {
  KompraDStandIn() {
    lib = dlopen(komprad::KompraDWrapper::library_path().c_str(), RTLD_NOW);
    EXPECT_NE(lib, nullptr);
    reinterpret_cast<void (*)()>(dlsym(lib, "zp_komprad_test_reset"))();
    set_stride = reinterpret_cast<void (*)(int64_t)>(dlsym(lib, "zp_komprad_test_set_aperture_stride"));
    EXPECT_EQ(komprad::KompraDWrapper::load(), 0);
  }
  ~KompraDStandIn() {
    komprad::KompraDWrapper::unload();
    set_stride(-1);
    dlclose(lib);
  }
  void* lib;
  void (*set_stride)(int64_t);
};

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

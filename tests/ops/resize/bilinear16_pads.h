#pragma once
// Leading-pad layouts for the 16-bit crouton bilinear resizes (float16 and
// bfloat16), called directly (the graph writer gives outputs no pads): each
// layout's run against the test's model of the logical elements and against
// the same resize on unpadded croutons. An output that starts inside a block
// keeps every byte of its blocks that is not one of its elements; an output
// at block origins (input pads alone) has every byte of the unpadded run,
// whose input holds zeros past its elements. The input is never written.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ops/common/op_util.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"

namespace ops_int_test::bilinear16_pads {

using Dims = std::array<uint32_t, 4>;
using Pads = std::array<uint8_t, 4>;

struct Layout {
  const char* name;
  Pads in, out;  // leading pads (b, h, w, d)
};
inline constexpr Layout kLayouts[] = {
    {"input rows", {0, 3, 0, 0}, {0, 0, 0, 0}},
    {"input columns", {0, 0, 1, 0}, {0, 0, 0, 0}},
    {"input depth", {0, 0, 0, 5}, {0, 0, 0, 0}},
    {"input every axis, a block and more", {1, 9, 6, 37}, {0, 0, 0, 0}},
    {"output rows", {0, 0, 0, 0}, {0, 5, 0, 0}},
    {"output columns", {0, 0, 0, 0}, {0, 0, 3, 0}},
    {"output depth", {0, 0, 0, 0}, {0, 0, 0, 17}},
    {"output every axis, a block and more", {0, 0, 0, 0}, {1, 10, 5, 40}},
    {"both", {0, 1, 2, 3}, {0, 6, 1, 30}},
    {"both, rows and columns whole blocks, depth not", {0, 8, 4, 1}, {0, 8, 4, 31}},
};

template <class T>
uint16_t& half16(T const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  return *static_cast<uint16_t*>(trisk::ops_int::element_at(t, b, h, w, d, nullptr));
}

// Flat (b, h, w, d) values in and out of a crouton's elements.
template <class T>
void put(T& t, Dims const& e, std::vector<uint16_t> const& v) {
  size_t i = 0;
  trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) { half16(t, b, h, w, d) = v[i++]; });
}
template <class T>
std::vector<uint16_t> get(T const& t, Dims const& e) {
  std::vector<uint16_t> v;
  trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) { v.push_back(half16(t, b, h, w, d)); });
  return v;
}

// Every byte of every block set from (block, byte).
template <class T>
void paint(T& t, uint32_t seed) {
  for (unsigned k = 0; k < t.blocktab_len(); ++k) {
    auto* p = static_cast<uint8_t*>(t.blocktab_ptr()[k]);
    for (unsigned i = 0; i < 2048; ++i) p[i] = static_cast<uint8_t>(seed + 37 * k + 11 * i + (i >> 7));
  }
}
template <class T>
void clear(T& t) {
  for (unsigned k = 0; k < t.blocktab_len(); ++k) std::memset(t.blocktab_ptr()[k], 0, 2048);
}

// The six single-value parameter tensors of the resize (float).
class Params {
 public:
  explicit Params(std::array<float, 6> const& v) {
    for (int i = 0; i < 6; ++i) {
      auto& t = ts_.make<PlainFloatTensor>({1, 1, 1, 1});
      at(t, 0, 0, 0, 0) = v[i];
      p_[i] = &t;
    }
  }
  Tensor const& operator[](int i) const { return *p_[i]; }

 private:
  Tensors ts_;
  Tensor* p_[6] = {};
};

// op(out, in) returns the status; `want` is the model's flat output.
template <class T>
using Op = std::function<int(T&, T const&)>;

template <class T>
void check_layouts(std::vector<uint32_t> const& in_dims, std::vector<uint32_t> const& out_dims,
                   std::vector<uint16_t> const& v, std::vector<uint16_t> const& want, Op<T> const& op) {
  ASSERT_EQ(in_dims.size(), 4u);
  ASSERT_EQ(out_dims.size(), 4u);
  const Dims ind = {in_dims[0], in_dims[1], in_dims[2], in_dims[3]};
  const Dims outd = {out_dims[0], out_dims[1], out_dims[2], out_dims[3]};
  ASSERT_EQ(want.size(), size_t{outd[0]} * outd[1] * outd[2] * outd[3]);
  for (Layout const& L : kLayouts) {
    SCOPED_TRACE(L.name);
    PaddedCroutons pc;
    T& in = pc.make<T>(ind, L.in);
    T& out = pc.make<T>(outd, L.out);
    T& plain_in = pc.make<T>(ind);
    T& plain_out = pc.make<T>(outd);
    clear(plain_in);
    put(in, ind, v);
    put(plain_in, ind, v);
    paint(out, 5);
    paint(plain_out, 5);
    const std::vector<bool> own = PaddedCroutons::element_bytes(out, outd);
    const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out), in_before = PaddedCroutons::blocks_of(in);
    ASSERT_EQ(op(out, in), 0);
    ASSERT_EQ(op(plain_out, plain_in), 0);
    EXPECT_EQ(get(out, outd), want);
    EXPECT_EQ(get(plain_out, outd), want) << "unpadded";
    EXPECT_TRUE(PaddedCroutons::blocks_of(in) == in_before) << "the input was written";
    const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
    if (L.out == Pads{0, 0, 0, 0}) {
      EXPECT_TRUE(after == PaddedCroutons::blocks_of(plain_out)) << "not the unpadded run's bytes";
      continue;
    }
    for (size_t i = 0; i < after.size(); ++i)
      if (!own[i]) {
        ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks, not an element";
      }
  }
}

// The refusals that guard the kernels' reads and writes hold for padded
// croutons too: an output of fewer batches, a shallower one, and an input or
// output with a missing block are 7, every byte of the output as it was.
template <class T>
void check_refusals(Op<T> const& op) {
  struct R {
    const char* name;
    Dims in, out;
    int null_block;  // -1 none, 0 the input's first, 1 the output's first
  };
  const R rs[] = {
      {"fewer output batches", {2, 4, 4, 33}, {1, 8, 8, 33}, -1},
      {"a shallower output", {1, 4, 4, 33}, {1, 8, 8, 32}, -1},
      {"an input block missing", {1, 4, 4, 33}, {1, 8, 8, 33}, 0},
      {"an output block missing", {1, 4, 4, 33}, {1, 8, 8, 33}, 1},
  };
  for (R const& r : rs) {
    SCOPED_TRACE(r.name);
    PaddedCroutons pc;
    T& in = pc.make<T>(r.in, {0, 3, 1, 5});
    T& out = pc.make<T>(r.out, {0, 2, 3, 7});
    void** entry = const_cast<void**>(r.null_block == 0 ? in.blocktab_ptr() : out.blocktab_ptr());
    void* const kept = entry[0];
    const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
    if (r.null_block >= 0) entry[0] = nullptr;
    EXPECT_EQ(op(out, in), 7);
    entry[0] = kept;
    EXPECT_TRUE(PaddedCroutons::blocks_of(out) == before);
  }
}

}  // namespace ops_int_test::bilinear16_pads

// The shared one-input 16-bit tile walk against a model of its traversal:
// every valid element once through the element function, the tile count and
// size each rows rule gives, nothing written past a flat tensor's storage,
// on flat and crouton tensors of edge shapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/common/tile16_walk.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {
namespace {

using trisk::ops_int::TileRows;

uint16_t code_at(unsigned b, unsigned h, unsigned w, unsigned d) {
  return static_cast<uint16_t>(b * 7919 + h * 131 + w * 17 + d);
}

template <class T>
void check_walk(std::vector<uint32_t> const& dims, TileRows rule) {
  Tensors ts;
  auto& in = ts.make<T>(dims);
  auto& out = ts.make<T>(dims);
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d) at(in, b, h, w, d) = code_at(b, h, w, d);
  unsigned tiles = 0, size = 0;
  const trisk::ops_int::dims4 e{dims[0], dims[1], dims[2], dims[3]};
  trisk::ops_int::one_input_tiles<uint16_t>(out, in, e, rule, [&](uint16_t* dst, uint16_t const* src, unsigned n) {
    ++tiles;
    size = n;
    for (unsigned k = 0; k < n; ++k) dst[k] = static_cast<uint16_t>(src[k] ^ 0x5A5A);
  });
  const unsigned rows = rule == TileRows::eight || dims[1] >= 8 ? 8 : dims[1];
  const unsigned want_tiles = dims[0] * ((dims[1] + rows - 1) / rows) * ((dims[2] + 3) / 4) * ((dims[3] + 31) / 32);
  EXPECT_EQ(tiles, want_tiles);
  EXPECT_EQ(size, 128 * rows);
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d)
          ASSERT_EQ(at(out, b, h, w, d), code_at(b, h, w, d) ^ 0x5A5A) << b << "," << h << "," << w << "," << d;
  if constexpr (!T::layout::is_indirect) {
    auto const* tail = after_storage(out);
    for (unsigned k = 0; k < 64; ++k) ASSERT_EQ(tail[k], kCanary) << k;
  }
}

TEST(Tile16WalkShared, EveryElementOnceAtEdgeShapes) {
  const std::vector<std::vector<uint32_t>> shapes = {{1, 1, 1, 1},  {1, 3, 5, 7},   {2, 8, 4, 32},
                                                     {1, 9, 6, 33}, {2, 13, 9, 70}, {1, 7, 4, 64}};
  for (auto const& s : shapes) {
    for (TileRows r : {TileRows::eight, TileRows::min_height}) {
      SCOPED_TRACE(::testing::Message() << s[0] << "x" << s[1] << "x" << s[2] << "x" << s[3] << " rule "
                                        << (r == TileRows::eight ? "eight" : "min_height"));
      check_walk<QuantUint16Tensor>(s, r);
      check_walk<QUint16CroutonTensor>(s, r);
    }
  }
}

TEST(Tile16WalkShared, EmptyAndSmallOutputs) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 3, 5, 7});
  auto& small = ts.make<QuantUint16Tensor>({1, 2, 5, 7});
  unsigned calls = 0;
  EXPECT_EQ(trisk::ops_int::tile16_walk(small, in, "tile16_walk_test", [&](uint16_t*, uint16_t const*) { ++calls; }),
            -1);
  EXPECT_EQ(calls, 0u);
  EXPECT_TRUE(untouched(small));
  trisk::ops_int::one_input_tiles<uint16_t>(small, in, trisk::ops_int::dims4{1, 0, 5, 7}, TileRows::min_height,
                                            [&](uint16_t*, uint16_t const*, unsigned) { ++calls; });
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace ops_int_test

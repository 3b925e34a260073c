// In-place index copies on the shuffled and deep weight layouts, on the DMA
// engine stand-in: the tile transfers of each axis (start offsets, widths,
// rows, strides, their order), the whole storage against an element model
// that places elements through the tensors' own layout, tensors without the
// storage for their tiles refused; the five rows from their computed
// signatures through the exported interface.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/gather/index_copy_weights.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/support/log_capture.h"

namespace index_copy_weights_test {
namespace {

using io_test::started;
using trisk::ops_int::index_copy::index_copy_deep_impl;
using trisk::ops_int::index_copy::index_copy_op;
using trisk::ops_int::index_copy::index_copy_shfl_impl;

// Fill byte of the output before each run. The expected storage starts as a copy of this fill, so
// a stray write outside the selected elements fails the comparison, unless the stray byte is
// itself 0x5C.
constexpr uint8_t kOld = 0x5C;

// Transfers are compared by 32-bit address, so a host pointer is cut to its low 32 bits. Offsets
// added to the result wrap modulo 2^32.
uint32_t a32(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
// The first factor is widened, so the whole product is computed in 64 bits. The list must hold
// four extents.
uint64_t count(std::vector<uint32_t> const& d) { return uint64_t{d[0]} * d[1] * d[2] * d[3]; }

// Byte offset of element (x0, x1, x2, x3) in a tensor's storage, by the layout.
template <class T>
uint64_t offset_of(T& t, uint32_t a, uint32_t b, uint32_t c, uint32_t f) {
  trisk::InterfaceRef r;
  auto* p = static_cast<uint8_t*>(trisk::ops_int::element_at(t, a, b, c, f, &r));
  // The distance from the start of the storage serves as an index into the byte vectors of run(),
  // which works because the elements are one byte each.
  return uint64_t(p - static_cast<uint8_t*>(t.raw_data()));
}

// The buffers are members so that they outlive run(): the tensors point into them, and the tests
// afterwards compare the recorded transfer addresses with out.data() and src.data().
struct IndexCopyWeights : io_test::IoTest {
  // Runs the routine of layout T (source of type S) and checks the output's
  // whole storage: each selected element from the source, every other byte
  // as it was.
  template <class T, class S>
  void run(std::vector<uint32_t> const& d, std::vector<uint32_t> const& s, float axis, std::vector<int32_t> idx,
           int want_rc = 0) {
    // The storage has exactly one byte per element and no padding up to whole tiles. The refusal
    // test relies on this: {1, 1, 6, 32} gets only 192 bytes.
    out.assign(count(d), kOld);
    src = ops_int_test::noise(count(s), d[3] + s[2] + uint32_t(idx.size()));
    idx_store = idx;
    axis_store = axis;
    auto& o = make<T>(d, out.data());
    auto& in = make<S>(s, src.data());
    auto& dim = make<PlainFloatTensor>({1, 1, 1, 1}, &axis_store);
    // An empty index list becomes a tensor of extent 0 with a null data pointer.
    auto& ix = make<Int32Tensor>({1, 1, 1, uint32_t(idx.size())}, idx_store.empty() ? nullptr : idx_store.data());
    std::vector<uint8_t> want = out;
    // Any axis word outside 0 to 2 is expected to mean the last axis, so 3, 7 and -1 all give 3.
    // The range test comes first because converting a negative float to unsigned is undefined.
    const unsigned a = axis >= 0 && axis < 3 ? unsigned(axis) : 3;
    // For an expected refusal the model stays at the fill, so the final comparison demands an
    // untouched output. It also keeps offset_of away from tensors that lack storage for their
    // tiles.
    for (size_t k = 0; want_rc == 0 && k < idx.size(); ++k) {
      // A skipped index still uses up its source slice: with {1, -1, 0, 2}, slice 2 goes to
      // position 0. Duplicates are applied in list order, so with {0, 1, 2, 1} position 1 ends up
      // with slice 3.
      if (idx[k] < 0 || uint32_t(idx[k]) >= d[a]) continue;
      for (uint32_t x0 = 0; x0 < d[0]; ++x0)
        for (uint32_t x1 = 0; x1 < d[1]; ++x1)
          for (uint32_t x2 = 0; x2 < d[2]; ++x2)
            for (uint32_t x3 = 0; x3 < d[3]; ++x3) {
              uint32_t x[4] = {x0, x1, x2, x3};
              if (x[a] != uint32_t(idx[k])) continue;
              uint32_t y[4] = {x0, x1, x2, x3};
              // The source coordinate differs from the output's only along the copy axis, where it
              // is the position in the index list.
              y[a] = uint32_t(k);
              want[offset_of(o, x0, x1, x2, x3)] = src[offset_of(in, y[0], y[1], y[2], y[3])];
            }
    }
    constexpr bool deep = std::is_same_v<T, DpSWeightsTensor>;
    int rc;
    if constexpr (deep) {
      rc = index_copy_op<&index_copy_deep_impl<T, S>>(o, o, in, dim, ix, Zunt::gH(g.get()));
    } else {
      // The same tensor is passed as output and as self, which makes the copy in place.
      rc = index_copy_op<&index_copy_shfl_impl<T, S>>(o, o, in, dim, ix, Zunt::gH(g.get()));
    }
    // A fatal failure here leaves only run(); the calling test goes on with its own checks.
    ASSERT_EQ(rc, want_rc);
    EXPECT_TRUE(out == want) << "axis " << axis;
  }
  std::vector<uint8_t> out, src;
  std::vector<int32_t> idx_store;
  float axis_store = 0;
};

using Shfl = ShflSWeightsTensor;
using Deep = DpSWeightsTensor;

TEST_F(IndexCopyWeights, ShuffledHeightsAsOneCopyOfWholeTiles) {
  // Each index covers two 1024-byte tiles, 2048 bytes. The adjacent indices 1 and 2 merge into a
  // width of 4096 that starts 2048 into the output. The two rows are the extent of axis 1, and the
  // strides are 3 * 2048 in the output and 2 * 2048 in the source.
  run<Shfl, Shfl>({3, 2, 32, 64}, {2, 2, 32, 64}, 0, {1, 2});
  auto v = started();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].rows(), 2u);
  EXPECT_EQ(v[0].width(), 4096u);
  EXPECT_EQ(v[0].dst(), a32(out.data()) + 2048);
  EXPECT_EQ(v[0].src(), a32(src.data()));
  EXPECT_EQ(v[0].dst_stride(), 6144u);
  EXPECT_EQ(v[0].src_stride(), 4096u);
}

TEST_F(IndexCopyWeights, ShuffledInputChannelsCutAtGroupsOfFour) {
  run<Shfl, Shfl>({1, 1, 64, 32}, {1, 1, 32, 32}, 2, {5, 6, 7, 8, 9});
  auto v = started();
  ASSERT_EQ(v.size(), 3u);
  // A piece ends where either side crosses a multiple of four. Indices 5 to 7 start at 128 + 1 =
  // 129; index 8 opens the output group at 256; index 9 is adjacent to it, but its source position
  // 4 opens the source group at 128, so it needs a transfer of its own.
  const uint32_t width[3] = {3, 1, 1}, dst[3] = {129, 256, 257}, src_off[3] = {0, 3, 128};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(v[k].rows(), 32u) << k;
    EXPECT_EQ(v[k].width(), width[k]) << k;
    EXPECT_EQ(v[k].dst(), a32(out.data()) + dst[k]) << k;
    EXPECT_EQ(v[k].src(), a32(src.data()) + src_off[k]) << k;
    EXPECT_EQ(v[k].dst_stride(), 4u);
    EXPECT_EQ(v[k].src_stride(), 4u);
  }
}

TEST_F(IndexCopyWeights, OutputChannelsCutAtBlocksOfThirtyTwo) {
  // Shuffled: pieces [30, 31] and [32, 33] in different tiles, each over the
  // eight input groups.
  run<Shfl, Shfl>({1, 1, 32, 64}, {1, 1, 32, 64}, 3, {30, 31, 32, 33});
  auto v = started();
  ASSERT_EQ(v.size(), 16u);
  // Each output channel takes four bytes in a 128-byte group, so channel 30 lies at 120 and
  // channel 32 opens the next tile at 1024. In the source the second piece begins at position 2,
  // byte 8.
  for (uint32_t k = 0; k < 16; ++k) {
    const uint32_t piece = k / 8, gi = k % 8;
    EXPECT_EQ(v[k].rows(), 2u);
    EXPECT_EQ(v[k].width(), 4u);
    EXPECT_EQ(v[k].dst(), a32(out.data()) + (piece ? 1024 : 120) + 128 * gi) << k;
    EXPECT_EQ(v[k].src(), a32(src.data()) + (piece ? 8 : 0) + 128 * gi) << k;
  }
  // Deep: the first piece in the second half of the first tile.
  zp_test_dma_reset();
  // Here a tile spans 64 output channels in 2048 bytes. Channel 62 is number 30 of the second
  // half, 1024 + 120 = 1144, and channel 64 opens the next tile at 2048. Consecutive input groups
  // are again 128 bytes apart.
  run<Deep, Deep>({1, 1, 32, 128}, {1, 1, 32, 64}, 3, {62, 63, 64, 65});
  v = started();
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(v[0].dst(), a32(out.data()) + 1144);
  EXPECT_EQ(v[1].dst(), a32(out.data()) + 1272);
  EXPECT_EQ(v[8].dst(), a32(out.data()) + 2048);
  EXPECT_EQ(v[9].dst(), a32(out.data()) + 2176);
  EXPECT_EQ(v[8].src(), a32(src.data()) + 8);
}

TEST_F(IndexCopyWeights, EveryAxisOfBothLayoutsOverATableOfIndexLists) {
  struct Case {
    std::vector<uint32_t> d, s;
    float axis;
    std::vector<int32_t> idx;
  } cases[] = {
      {{2, 3, 32, 64}, {4, 3, 32, 64}, 0, {1, -1, 0, 2}},
      {{2, 3, 64, 32}, {2, 2, 64, 32}, 1, {2, 0}},
      {{2, 3, 64, 32}, {2, 4, 64, 32}, 1, {0, 1, 2, 1}},
      {{2, 1, 64, 64}, {2, 1, 32, 64}, 2, {30, 31, 32, 33, 34, 64, 3, 3}},
      {{1, 2, 32, 96}, {1, 2, 32, 64}, 3, {62, 63, 64, 65, 1, 96, -1, 0}},
      {{1, 2, 32, 96}, {1, 2, 32, 64}, 7, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {{1, 1, 32, 32}, {1, 1, 32, 32}, 2, {}},
  };
  for (auto const& c : cases) {
    zp_test_dma_reset();
    run<Shfl, Shfl>(c.d, c.s, c.axis, c.idx);
  }
  // The deep shapes keep the last extent at multiples of 64, where the shuffled table also uses 32
  // and 96.
  Case deep[] = {
      {{2, 3, 32, 64}, {4, 3, 32, 64}, 0, {1, -1, 0, 2}},
      {{2, 2, 64, 128}, {2, 1, 64, 128}, 1, {1}},
      {{1, 3, 32, 64}, {1, 4, 32, 64}, 1, {0, 1, 2, 1}},
      {{2, 1, 64, 64}, {2, 1, 32, 64}, 2, {30, 31, 32, 33, 34, 64, 3, 3}},
      {{1, 2, 32, 128}, {1, 2, 32, 64}, 3, {62, 63, 64, 65, 1, 128, -1, 0}},
      {{1, 2, 32, 64}, {1, 2, 32, 64}, -1, {31, 32, 33, 34, 35}},
  };
  for (auto const& c : deep) {
    zp_test_dma_reset();
    run<Deep, Deep>(c.d, c.s, c.axis, c.idx);
  }
}

TEST_F(IndexCopyWeights, VtcmSourcesAndAnIndexEqualToTheExtentCopyNothingForIt) {
  // Index 64 equals the extent and is skipped, so the single transfer carries source position 1 to
  // input channel 63.
  run<Shfl, ShflSWeightsTensor_TCM>({1, 1, 64, 32}, {1, 1, 32, 32}, 2, {64, 63});
  EXPECT_EQ(started().size(), 1u);
  zp_test_dma_reset();
  run<Deep, DpSWeightsTensor_TCM>({1, 1, 32, 64}, {1, 1, 32, 64}, 3, {64, 0});
  EXPECT_EQ(started().size(), 8u) << "one piece over eight groups";
}

TEST_F(IndexCopyWeights, TensorsWithoutTheStorageForTheirTilesOrUnlikeTheOutputAreRefused) {
  struct Bad {
    std::vector<uint32_t> d, s;
    float axis;
  } bad[] = {
      {{1, 1, 6, 32}, {1, 1, 6, 32}, 3},   // six input channels of a 32-channel tile
      {{1, 1, 32, 64}, {1, 1, 32, 40}, 3},  // a source with part of its second tile
      {{1, 1, 32, 32}, {1, 2, 32, 32}, 2},
      {{1, 1, 32, 32}, {1, 1, 32, 1}, 3},
  };
  for (auto const& b : bad) {
    zp_test_dma_reset();
    zp_test::LogCapture cap;
    // Both indices are in range, so the refusal comes from the shapes alone. In the last two cases
    // the source has two slices on axis 1 against one in the output, or a single output channel.
    run<Shfl, Shfl>(b.d, b.s, b.axis, {0, 1}, -1);
    EXPECT_TRUE(cap.contains("index_copy:")) << b.axis;
    EXPECT_TRUE(started().empty());
  }
}

}  // namespace
}  // namespace index_copy_weights_test

namespace ops_int_test {
namespace index_copy_weights_test {
namespace {

TEST(IndexCopyWeightRows, TheFiveRowsAsComputedRunThroughTheInterface) {
  trisk::register_builtin_ops();
  // A multiset keeps duplicates, so a signature registered twice fails the count of exactly one
  // below.
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "gather/index_copy.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  EXPECT_EQ(got.size(), 17u);
  struct Row {
    std::string sig, out, src, idx;
  } rows[] = {{"index_copy_@xsb*3.t.fi", "xsb", "xsb", "fi"},
              {"index_copy_@xsb*2.Xsb.t.Fi", "xsb", "Xsb", "Fi"},
              {"index_copy_@xdb*3.t.fi", "xdb", "xdb", "fi"},
              {"index_copy_@xdb*3.t.Fi", "xdb", "xdb", "Fi"},
              {"index_copy_@xdb*2.Xdb.t.Fi", "xdb", "Xdb", "Fi"}};
  OpRunner runner;
  for (auto const& r : rows) {
    EXPECT_EQ(got.count(r.sig), 1u) << r.sig;
    for (int32_t axis = 0; axis < 4; ++axis) {
      std::vector<uint32_t> dims = {2, 2, 32, 64};
      // Axes 0 and 1 get three slices, while 32 and 64 stay as they are to keep the tiles whole.
      dims[axis] = axis < 2 ? 3 : dims[axis];
      const uint32_t n = dims[axis];
      // A permutation of the whole axis: the output is determined everywhere.
      std::vector<int32_t> to(n);
      // The factor 5 shares no divisor with 3, 32 or 64, so each target occurs once. For n = 3 the
      // targets are 1, 0, 2.
      for (uint32_t k = 0; k < n; ++k) to[k] = int32_t((k * 5 + 1) % n);
      // The leading :: is needed because this namespace has the same name as the one that holds
      // count().
      std::vector<uint8_t> self_e = noise(::index_copy_weights_test::count(dims), 3),
                           src_e = noise(::index_copy_weights_test::count(dims), 4 + axis);
      OpTensor self{r.out, dims, 0, 1.0f, weight_storage(r.out, dims, self_e), false};
      OpTensor src{r.src, dims, 0, 1.0f, weight_storage(r.src, dims, src_e), false};
      OpTensor dim = tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{axis}));
      OpTensor idx = tensor(r.idx, {1, 1, 1, n}, bytes_of(to));
      auto res = runner.run(r.sig, {self, src, dim, idx}, OpTensor{r.out, dims, 0, 1.0f, {}, false});
      ASSERT_EQ(res.load, 0) << r.sig;
      ASSERT_EQ(res.status, 0) << r.sig << " axis " << axis;
      std::vector<uint8_t> want(src_e.size());
      for (uint32_t a = 0; a < dims[0]; ++a)
        for (uint32_t b = 0; b < dims[1]; ++b)
          for (uint32_t c = 0; c < dims[2]; ++c)
            for (uint32_t f = 0; f < dims[3]; ++f) {
              uint32_t x[4] = {a, b, c, f};
              // The loops walk the source coordinates, and the coordinate on the copy axis is
              // replaced by its target, the opposite direction to the model in run().
              x[axis] = uint32_t(to[x[axis]]);
              want[index_of(dims, x[0], x[1], x[2], x[3])] = src_e[index_of(dims, a, b, c, f)];
            }
      EXPECT_EQ(res.elements, want) << r.sig << " axis " << axis;
    }
  }
}

}  // namespace
}  // namespace index_copy_weights_test
}  // namespace ops_int_test

// The shared one-input tile walk against a model of its traversal: every
// valid element once through the element function, the tile count and size
// each rows rule gives (8-, 16- and 32-bit columns), runs of plane tiles that
// split the plane, nothing written past a flat tensor's storage, on flat and
// crouton tensors of edge shapes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/common/tile16_walk.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"

namespace ops_int_test {
namespace tile16_walk_test {
namespace {

using trisk::ops_int::TileRows;

uint32_t code_at(unsigned b, unsigned h, unsigned w, unsigned d) { return b * 7919 + h * 131 + w * 17 + d; }

// The rows a tile at row h computes under a rule: the model of the walk.
unsigned model_rows(TileRows rule, unsigned H, unsigned h) {
  if (rule == TileRows::eight) return 8;
  if (rule == TileRows::min_height) return H >= 8 ? 8 : H;
  return H - h < 8 ? H - h : 8;
}

// runs: the plane split into these shares (empty: the whole walk at once).
template <class T>
void check_walk(std::vector<uint32_t> const& dims, TileRows rule, std::vector<unsigned> const& cuts = {}) {
  using E = typename T::element_type;
  constexpr unsigned cols = 8 / sizeof(E);
  const E mask = static_cast<E>(0x5A5A5A5Au);
  Tensors ts;
  auto& in = ts.make<T>(dims);
  auto& out = ts.make<T>(dims);
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d) at(in, b, h, w, d) = static_cast<E>(code_at(b, h, w, d));
  unsigned tiles = 0;
  uint64_t elements = 0;
  auto fn = [&](E* dst, E const* src, unsigned n) {
    ++tiles;
    elements += n;
    for (unsigned k = 0; k < n; ++k) dst[k] = static_cast<E>(src[k] ^ mask);
  };
  const trisk::ops_int::dims4 e{dims[0], dims[1], dims[2], dims[3]};
  const unsigned wt = (dims[2] + cols - 1) / cols, plane = (dims[1] + 7) / 8 * wt;
  EXPECT_EQ(trisk::ops_int::plane_tiles(e, cols), plane);
  if (cuts.empty()) {
    trisk::ops_int::one_input_tiles<E>(out, in, e, rule, fn);
  } else {
    // Shares in reverse order, the last one reaching past the plane.
    for (size_t i = cuts.size() + 1; i-- > 0;) {
      const unsigned first = i == 0 ? 0 : cuts[i - 1];
      const unsigned last = i == cuts.size() ? plane + 5 : cuts[i];
      const trisk::ops_int::PlaneRun run{first, last - first};
      trisk::ops_int::one_input_tiles<E>(out, in, e, rule, fn, &run);
    }
  }
  const unsigned dt = (dims[3] + 31) / 32;
  uint64_t want_elements = 0;
  for (unsigned h = 0; h < dims[1]; h += 8) want_elements += uint64_t{32} * cols * model_rows(rule, dims[1], h);
  EXPECT_EQ(tiles, dims[0] * plane * dt);
  EXPECT_EQ(elements, want_elements * dims[0] * wt * dt);
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d)
          ASSERT_EQ(at(out, b, h, w, d), static_cast<E>(static_cast<E>(code_at(b, h, w, d)) ^ mask))
              << b << "," << h << "," << w << "," << d;
  if constexpr (!T::layout::is_indirect) {
    auto const* tail = after_storage(out);
    for (unsigned k = 0; k < 64; ++k) ASSERT_EQ(tail[k], kCanary) << k;
  }
}

char const* rule_name(TileRows r) {
  return r == TileRows::eight ? "eight" : r == TileRows::min_height ? "min_height" : "per_tile";
}

TEST(Tile16WalkShared, EveryElementOnceAtEdgeShapes) {
  const std::vector<std::vector<uint32_t>> shapes = {{1, 1, 1, 1},  {1, 3, 5, 7},   {2, 8, 4, 32},
                                                     {1, 9, 6, 33}, {2, 13, 9, 70}, {1, 7, 4, 64}};
  for (auto const& s : shapes) {
    for (TileRows r : {TileRows::eight, TileRows::min_height, TileRows::per_tile}) {
      SCOPED_TRACE(::testing::Message() << s[0] << "x" << s[1] << "x" << s[2] << "x" << s[3] << " rule "
                                        << rule_name(r));
      check_walk<QuantUint16Tensor>(s, r);
      check_walk<QUint16CroutonTensor>(s, r);
      check_walk<QuantUint8Tensor>(s, r);
      check_walk<QUint8CroutonTensor>(s, r);
      check_walk<Int32Tensor>(s, r);
      check_walk<Int32CroutonTensor>(s, r);
    }
  }
}

// A thread's share is a run of plane tiles: shares that split the plane
// (one empty, the last reaching past it) visit every tile once.
TEST(Tile16WalkShared, RunsOfPlaneTilesSplitTheWalk) {
  struct Case {
    std::vector<uint32_t> dims;
    std::vector<unsigned> cuts;
  } cases[] = {{{2, 13, 9, 70}, {1, 1, 4}}, {{1, 17, 5, 33}, {2, 3}}, {{1, 1, 1, 1}, {0}}, {{3, 8, 8, 32}, {1}}};
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dims[1] << "x" << c.dims[2]);
    check_walk<QUint16CroutonTensor>(c.dims, TileRows::eight, c.cuts);
    check_walk<QuantUint16Tensor>(c.dims, TileRows::eight, c.cuts);
    check_walk<Int32CroutonTensor>(c.dims, TileRows::eight, c.cuts);
    check_walk<QUint8CroutonTensor>(c.dims, TileRows::per_tile, c.cuts);
  }
  // A run that starts past the plane visits nothing.
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 3, 5, 7});
  auto& out = ts.make<QuantUint16Tensor>({1, 3, 5, 7});
  unsigned calls = 0;
  const trisk::ops_int::PlaneRun past{2, 4};
  trisk::ops_int::one_input_tiles<uint16_t>(out, in, trisk::ops_int::dims4{1, 3, 5, 7}, TileRows::eight,
                                            [&](uint16_t*, uint16_t const*, unsigned) { ++calls; }, &past);
  EXPECT_EQ(calls, 0u);
  EXPECT_TRUE(untouched(out));
}

// Croutons whose depth starts inside a 32-channel chunk (and pads in the
// other dims): every logical element is computed from its own input element,
// and, for an output starting inside a chunk, no byte of its blocks outside
// its elements changes (the channels before and after its own in a chunk
// belong to others).
template <class T>
void check_padded(std::array<uint32_t, 4> dims, std::array<uint8_t, 4> pin, std::array<uint8_t, 4> pout,
                  TileRows rule) {
  using E = typename T::element_type;
  const E mask = static_cast<E>(0x5A5A5A5Au);
  PaddedCroutons pc;
  auto& in = pc.make<T>(dims, pin);
  auto& out = pc.make<T>(dims, pout);
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d) at(in, b, h, w, d) = static_cast<E>(code_at(b, h, w, d));
  // The output's bytes that are not its elements, before the walk.
  std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
  std::vector<bool> own(before.size(), false);
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d) {
          auto const* p = reinterpret_cast<uint8_t const*>(&at(out, b, h, w, d));
          for (unsigned k = 0; k < out.blocktab_len(); ++k) {
            auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[k]);
            if (p >= blk && p < blk + 2048)
              for (unsigned i = 0; i < sizeof(E); ++i) own[k * 2048 + (p - blk) + i] = true;
          }
        }
  const trisk::ops_int::dims4 e{dims[0], dims[1], dims[2], dims[3]};
  trisk::ops_int::one_input_tiles<E>(out, in, e, rule, [&](E* dst, E const* src, unsigned n) {
    for (unsigned k = 0; k < n; ++k) dst[k] = static_cast<E>(src[k] ^ mask);
  });
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d)
          ASSERT_EQ(at(out, b, h, w, d), static_cast<E>(static_cast<E>(code_at(b, h, w, d)) ^ mask))
              << b << "," << h << "," << w << "," << d;
  // An output whose depth starts a chunk takes whole-tile writes (its
  // trailing channels and rows are its own padding); one that starts inside
  // a chunk gets its elements only.
  if (pout[3] % 32 == 0) return;
  const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
  for (size_t i = 0; i < after.size(); ++i) {
    if (!own[i]) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
    }
  }
}

TEST(Tile16WalkShared, DepthPadsInsideAChunk) {
  struct Case {
    std::array<uint32_t, 4> dims;
    std::array<uint8_t, 4> pin, pout;
  } cases[] = {
      {{1, 3, 5, 40}, {0, 1, 2, 5}, {0, 0, 1, 9}},   // both inside a chunk, two chunks of depth
      {{1, 9, 6, 20}, {0, 0, 0, 0}, {0, 2, 0, 17}},  // the output only
      {{2, 4, 3, 33}, {0, 3, 1, 30}, {0, 0, 0, 0}},  // the input only
      {{1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 64}},  // whole-chunk pads
      {{1, 11, 13, 40}, {0, 3, 1, 30}, {0, 0, 0, 0}},  // input tiles across rows, columns and chunks at once
  };
  for (auto const& c : cases)
    for (TileRows r : {TileRows::eight, TileRows::min_height, TileRows::per_tile}) {
      SCOPED_TRACE(::testing::Message() << "depth " << c.dims[3] << " pads " << int(c.pin[3]) << "/"
                                        << int(c.pout[3]) << " rule " << rule_name(r));
      check_padded<QUint16CroutonTensor>(c.dims, c.pin, c.pout, r);
      check_padded<QUint8CroutonTensor>(c.dims, c.pin, c.pout, r);
      check_padded<Int32CroutonTensor>(c.dims, c.pin, c.pout, r);
    }
}

// Input and output of different element sizes over padded croutons: each
// output element is computed from its own input element, found in the tile
// (or the tile of the array) the walk hands over, and an output starting
// inside a chunk keeps every byte that is not one of its elements.
template <class TO, class TI>
void check_mixed(std::array<uint32_t, 4> dims, std::array<uint8_t, 4> pin, std::array<uint8_t, 4> pout,
                 TileRows rule) {
  using EO = typename TO::element_type;
  using EI = typename TI::element_type;
  constexpr unsigned co = 8 / sizeof(EO), ci = 8 / sizeof(EI);
  PaddedCroutons pc;
  auto& in = pc.make<TI>(dims, pin);
  auto& out = pc.make<TO>(dims, pout);
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d) at(in, b, h, w, d) = static_cast<EI>(code_at(b, h, w, d));
  const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
  std::vector<bool> own(before.size(), false);
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d) {
          auto const* p = reinterpret_cast<uint8_t const*>(&at(out, b, h, w, d));
          for (unsigned k = 0; k < out.blocktab_len(); ++k) {
            auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[k]);
            if (p >= blk && p < blk + 2048)
              for (unsigned i = 0; i < sizeof(EO); ++i) own[k * 2048 + (p - blk) + i] = true;
          }
        }
  // The element at (r, c, k) of a tile of type E, by the tile formats.
  auto tile_at = [](auto const* t, unsigned r, unsigned c, unsigned k) {
    using E = std::remove_cv_t<std::remove_pointer_t<decltype(t)>>;
    return t[(256 * r + (sizeof(E) == 1   ? 32 * c + k
                         : sizeof(E) == 2 ? 128 * (c / 2) + 4 * k + 2 * (c % 2)
                                          : 128 * c + 4 * k)) /
             sizeof(E)];
  };
  auto put = [](EO* t, unsigned r, unsigned c, unsigned k, EI v) {
    t[(256 * r + (sizeof(EO) == 1   ? 32 * c + k
                  : sizeof(EO) == 2 ? 128 * (c / 2) + 4 * k + 2 * (c % 2)
                                    : 128 * c + 4 * k)) /
      sizeof(EO)] = static_cast<EO>(~v);
  };
  const trisk::ops_int::dims4 e{dims[0], dims[1], dims[2], dims[3]};
  unsigned calls = 0;
  if constexpr (ci < co) {
    trisk::ops_int::one_input_tiles<EO, EI>(out, in, e, rule, [&](EO* dst, auto const& src, unsigned n) {
      ++calls;
      const unsigned rows = n / (32 * co);
      for (unsigned j = 0; j < co / ci; ++j)
        if (src[j] != nullptr)
          for (unsigned r = 0; r < rows; ++r)
            for (unsigned c = 0; c < ci; ++c)
              for (unsigned k = 0; k < 32; ++k) put(dst, r, j * ci + c, k, tile_at(src[j], r, c, k));
    });
  } else {
    trisk::ops_int::one_input_tiles<EO, EI>(
        out, in, e, rule, [&](EO* dst, EI const* src, unsigned n, trisk::ops_int::TileAt const& at) {
          ++calls;
          const unsigned rows = n / (32 * co), c0 = at.w % ci;
          for (unsigned r = 0; r < rows; ++r)
            for (unsigned c = 0; c < co; ++c)
              for (unsigned k = 0; k < 32; ++k) put(dst, r, c, k, tile_at(src, r, c0 + c, k));
        });
  }
  EXPECT_EQ(calls, dims[0] * ((dims[1] + 7) / 8) * ((dims[2] + co - 1) / co) * ((dims[3] + 31) / 32));
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d)
          ASSERT_EQ(at(out, b, h, w, d), static_cast<EO>(~static_cast<EI>(code_at(b, h, w, d))))
              << b << "," << h << "," << w << "," << d;
  if (pout[3] % 32 == 0) return;
  const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
  for (size_t i = 0; i < after.size(); ++i) {
    if (!own[i]) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
    }
  }
}

TEST(Tile16WalkShared, MixedElementSizesTakeTheirOwnElements) {
  struct Case {
    std::array<uint32_t, 4> dims;
    std::array<uint8_t, 4> pin, pout;
  } cases[] = {
      {{1, 3, 5, 40}, {0, 1, 2, 5}, {0, 0, 1, 9}},    // widths 5: a partial last tile of every size
      {{1, 9, 13, 20}, {0, 0, 0, 0}, {0, 2, 0, 17}},  // 9 rows, 13 columns
      {{2, 4, 7, 33}, {0, 3, 1, 30}, {0, 0, 0, 0}},   // two batches, the input padded
      {{1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 64}},   // whole-chunk pads
      {{1, 8, 16, 32}, {0, 0, 0, 0}, {0, 0, 0, 0}},   // whole tiles
  };
  for (auto const& c : cases)
    for (TileRows r : {TileRows::eight, TileRows::min_height, TileRows::per_tile}) {
      SCOPED_TRACE(::testing::Message() << c.dims[1] << "x" << c.dims[2] << "x" << c.dims[3] << " pads "
                                        << int(c.pin[3]) << "/" << int(c.pout[3]) << " rule " << rule_name(r));
      check_mixed<QUint8CroutonTensor, QUint16CroutonTensor>(c.dims, c.pin, c.pout, r);
      check_mixed<QUint16CroutonTensor, QUint8CroutonTensor>(c.dims, c.pin, c.pout, r);
      check_mixed<QUint8CroutonTensor, Int32CroutonTensor>(c.dims, c.pin, c.pout, r);
      check_mixed<Int32CroutonTensor, QUint8CroutonTensor>(c.dims, c.pin, c.pout, r);
      check_mixed<QUint16CroutonTensor, Int32CroutonTensor>(c.dims, c.pin, c.pout, r);
    }
}

// The broadcast word: an input of size 1 in a dim is spread over the walk's
// extent there, read at its own pads.
TEST(Tile16WalkShared, TheBroadcastWordSpreadsASmallerInput) {
  struct Case {
    std::array<uint32_t, 4> in_dims;
    std::array<uint8_t, 4> pin;
  } cases[] = {
      {{1, 1, 1, 40}, {0, 0, 0, 5}},  // one vector of channels, inside a chunk
      {{1, 6, 9, 1}, {0, 2, 3, 9}},   // one channel
      {{1, 1, 9, 40}, {0, 3, 0, 0}},  // one row
      {{1, 1, 1, 1}, {0, 1, 1, 30}},  // one element
  };
  const std::array<uint32_t, 4> dims{1, 6, 9, 40};
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_dims[1] << "x" << c.in_dims[2] << "x" << c.in_dims[3]);
    PaddedCroutons pc;
    auto& in = pc.make<QUint8CroutonTensor>(c.in_dims, c.pin);
    auto& out = pc.make<QUint8CroutonTensor>(dims, {0, 0, 0, 0});
    for (unsigned h = 0; h < c.in_dims[1]; ++h)
      for (unsigned w = 0; w < c.in_dims[2]; ++w)
        for (unsigned d = 0; d < c.in_dims[3]; ++d) at(in, 0, h, w, d) = static_cast<uint8_t>(code_at(0, h, w, d));
    trisk::ops_int::one_input_tiles<uint8_t>(
        out, in, trisk::ops_int::dims4{dims[0], dims[1], dims[2], dims[3]}, TileRows::eight,
        [](uint8_t* dst, uint8_t const* src, unsigned n) {
          for (unsigned k = 0; k < n; ++k) dst[k] = static_cast<uint8_t>(src[k] + 1);
        },
        nullptr, trisk::ops_int::kTileBroadcast);
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d) {
          const unsigned hh = c.in_dims[1] == 1 ? 0 : h, ww = c.in_dims[2] == 1 ? 0 : w, dd = c.in_dims[3] == 1 ? 0 : d;
          ASSERT_EQ(at(out, 0, h, w, d), static_cast<uint8_t>(static_cast<uint8_t>(code_at(0, hh, ww, dd)) + 1))
              << h << "," << w << "," << d;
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
}  // namespace tile16_walk_test
}  // namespace ops_int_test

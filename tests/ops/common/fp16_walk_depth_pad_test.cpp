// The float16 tile walks (one-input, broadcasting two-input, the threaded
// activation share) on croutons whose depth starts inside a 32-channel chunk:
// every logical element is computed from its own input elements, and an
// output starting inside a chunk keeps every byte of its blocks that is not
// one of its elements (the channels before and after its own belong to
// others). The expected values are bit operations written here, and, for the
// logarithm, the same op on unpadded croutons (its whole-block path).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/activation_walk.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/unary/fp16_exp_log.h"
#include "ops/unary/fp16_unary.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/graph_fuzz.h"

namespace ops_int_test {
namespace fp16_walk_depth_pad_test {
namespace {

using T16 = F16CroutonTensor;
using Dims = std::array<uint32_t, 4>;
using Pads = std::array<uint8_t, 4>;

// Finite, positive float16 codes that differ per element (0x3000..0x47FF).
uint16_t code_at(unsigned b, unsigned h, unsigned w, unsigned d) {
  return static_cast<uint16_t>(0x3000 + (b * 7919 + h * 131 + w * 17 + d * 3) % 0x1800);
}

// The bits of element (b, h, w, d).
uint16_t& bits(T16 const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  return *static_cast<uint16_t*>(trisk::ops_int::element_at(t, b, h, w, d, nullptr));
}

void fill(T16& t, Dims const& dims, unsigned salt) {
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d) bits(t, b, h, w, d) = static_cast<uint16_t>(code_at(b, h, w, d) ^ salt);
}


// The output's bytes outside its elements are those before the walk.
void expect_neighbours_kept(T16& out, std::vector<uint8_t> const& before, std::vector<bool> const& own) {
  const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i)
    if (!own[i]) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
    }
}

struct Case {
  Dims dims;
  Pads pin, pout;
};
// Pads inside a chunk on the input, the output, both, and whole chunks.
const Case kCases[] = {
    {{1, 3, 5, 40}, {0, 1, 2, 5}, {0, 0, 1, 5}},   // both at 5, two chunks of depth
    {{1, 9, 6, 20}, {0, 0, 0, 0}, {0, 2, 0, 17}},  // the output only
    {{2, 4, 3, 33}, {0, 3, 1, 30}, {0, 0, 0, 0}},  // the input only
    {{1, 2, 7, 27}, {0, 0, 0, 9}, {0, 1, 3, 5}},   // different pads inside a chunk
    {{1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 64}},  // whole-chunk pads
};

std::string trace(Case const& c) {
  return ::testing::PrintToString(c.dims) + " pads in " + std::to_string(c.pin[3]) + " out " +
         std::to_string(c.pout[3]);
}

// A one-input op run on padded croutons, each element checked by expect(x).
template <class Run, class Expect>
void check_unary(Case const& c, Run const& run, Expect const& expect) {
  SCOPED_TRACE(trace(c));
  PaddedCroutons pc;
  auto& x = pc.make<T16>(c.dims, c.pin);
  auto& out = pc.make<T16>(c.dims, c.pout);
  fill(x, c.dims, 0);
  const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
  const std::vector<bool> own = PaddedCroutons::element_bytes(out, c.dims);
  ASSERT_EQ(run(out, x), 0);
  for (unsigned b = 0; b < c.dims[0]; ++b)
    for (unsigned h = 0; h < c.dims[1]; ++h)
      for (unsigned w = 0; w < c.dims[2]; ++w)
        for (unsigned d = 0; d < c.dims[3]; ++d)
          ASSERT_EQ(bits(out, b, h, w, d), expect(code_at(b, h, w, d), b, h, w, d))
              << b << "," << h << "," << w << "," << d;
  if (c.pout[3] % 32 != 0) expect_neighbours_kept(out, before, own);
}

// A two-input walk run on padded croutons with the given broadcast mask, each
// element checked against want(n, h, w, d), and the bytes beside an output
// starting inside a chunk kept.
template <class Op, class Want>
void check_binary_walk(T16& out, T16 const& a, T16 const& b, int32_t mask_value, Dims const& dims, Pads const& po,
                       Op const& op, Want const& want) {
  Tensors ts;
  auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
  at(mask, 0, 0, 0, 0) = mask_value;
  const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
  const std::vector<bool> own = PaddedCroutons::element_bytes(out, dims);
  ASSERT_EQ(trisk::fp16_walk::binary_by_tiles(out, a, b, mask, op), 0);
  for (unsigned n = 0; n < dims[0]; ++n)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d)
          ASSERT_EQ(bits(out, n, h, w, d), want(n, h, w, d)) << n << "," << h << "," << w << "," << d;
  if (po[3] % 32 != 0) expect_neighbours_kept(out, before, own);
}

TEST(Fp16WalkDepthPads, ElementwiseAbsThroughTheOp) {
  for (auto const& c : kCases)
    check_unary(
        c, [](T16& o, T16 const& x) { return int(elementwise_abs_fp16_sarn(o, x)); },
        [](uint16_t v, unsigned, unsigned, unsigned, unsigned) { return static_cast<uint16_t>(v & 0x7FFF); });
}

// The walk the trigonometric ops (Sin_fp16) and Abs share, both rows rules,
// with a lane that flips bits.
TEST(Fp16WalkDepthPads, UnaryWalkBothRowsRules) {
  namespace walk = trisk::fp16_walk;
  auto flip = [](uint16_t v) { return static_cast<uint16_t>(v ^ 0x5A5A); };
  for (auto rule : {walk::RowsRule::min_rows, walk::RowsRule::eight_rows, walk::RowsRule::short_height})
    for (auto const& c : kCases)
      check_unary(
          c, [&](T16& o, T16 const& x) { return walk::unary_tiles(o, x, rule, walk::lanes(flip)); },
          [](uint16_t v, unsigned, unsigned, unsigned, unsigned) { return static_cast<uint16_t>(v ^ 0x5A5A); });
}

// The logarithm takes the tile walk when the start positions differ: its
// results must be those of the whole-block path on unpadded croutons.
TEST(Fp16WalkDepthPads, LogThroughTheOpMatchesItsBlockPath) {
  for (auto const& c : kCases) {
    // Equal start positions take the whole-block path itself.
    if (c.pin[1] % 8 == c.pout[1] % 8 && c.pin[2] % 4 == c.pout[2] % 4 && c.pin[3] % 32 == c.pout[3] % 32) continue;
    PaddedCroutons pc;
    auto& x0 = pc.make<T16>(c.dims);
    auto& o0 = pc.make<T16>(c.dims);
    fill(x0, c.dims, 0);
    ASSERT_EQ(fp16_log(o0, x0), 0);
    check_unary(
        c, [](T16& o, T16 const& x) { return int(fp16_log(o, x)); },
        [&](uint16_t, unsigned b, unsigned h, unsigned w, unsigned d) { return bits(o0, b, h, w, d); });
  }
}

// The threaded share of the activation ops, split over three slices.
TEST(Fp16WalkDepthPads, ActivationTileShare) {
  auto flip = [](uint16_t v) { return static_cast<uint16_t>(v ^ 0x0F0F); };
  for (auto const& c : kCases)
    check_unary(
        c,
        [&](T16& o, T16 const& x) {
          for (uint32_t k = 0; k < 3; ++k)
            if (const int r = trisk::act_walk::tile_share(o, x, trisk::OsS(3u | (k << 16)), flip); r != 0) return r;
          return 0;
        },
        [](uint16_t v, unsigned, unsigned, unsigned, unsigned) { return static_cast<uint16_t>(v ^ 0x0F0F); });
}

// The broadcasting walk: a and b padded differently from the output; b
// broadcast over height and width (its depth kept), or a scalar.
TEST(Fp16WalkDepthPads, BinaryWalk) {
  auto op = [](uint16_t a, uint16_t b) { return static_cast<uint16_t>(a ^ (b << 1)); };
  struct BCase {
    Dims dims, bdims;
    Pads pa, pb, po;
    uint32_t mask;
  } cases[] = {
      {{1, 3, 5, 40}, {1, 3, 5, 40}, {0, 1, 2, 5}, {0, 0, 0, 9}, {0, 0, 1, 5}, 0},
      {{1, 9, 6, 20}, {1, 9, 6, 20}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 2, 0, 17}, 0},
      {{2, 4, 3, 33}, {2, 4, 3, 33}, {0, 3, 1, 30}, {0, 0, 0, 3}, {0, 0, 0, 0}, 0},
      {{1, 5, 6, 37}, {1, 1, 1, 37}, {0, 0, 0, 5}, {0, 0, 0, 5}, {0, 0, 0, 5}, 2},
      {{1, 5, 6, 37}, {1, 1, 1, 1}, {0, 0, 0, 5}, {0, 0, 0, 7}, {0, 0, 0, 9}, 0},
      {{1, 2, 2, 7}, {1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 32}, {0, 0, 0, 64}, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.dims) + " b " + ::testing::PrintToString(c.bdims) + " pads " +
                 std::to_string(c.pa[3]) + "/" + std::to_string(c.pb[3]) + "/" + std::to_string(c.po[3]));
    PaddedCroutons pc;
    auto& a = pc.make<T16>(c.dims, c.pa);
    auto& b = pc.make<T16>(c.bdims, c.pb);
    auto& out = pc.make<T16>(c.dims, c.po);
    fill(a, c.dims, 0);
    fill(b, c.bdims, 0x0101);
    check_binary_walk(out, a, b, static_cast<int32_t>(c.mask), c.dims, c.po, op,
                      [&](unsigned n, unsigned h, unsigned w, unsigned d) {
                        const unsigned bn = c.bdims[0] == 1 ? 0 : n, bh = c.bdims[1] == 1 ? 0 : h,
                                       bw = c.bdims[2] == 1 ? 0 : w, bd = c.bdims[3] == 1 ? 0 : d;
                        return op(code_at(n, h, w, d), static_cast<uint16_t>(code_at(bn, bh, bw, bd) ^ 0x0101));
                      });
    if (HasFailure()) return;
  }
}

// A depth vector (1x1x1xD) broadcast by either side over a full operand:
// its tiles are held per depth chunk, read once. Random shapes and pads,
// depths at and around the chunk edges and past the chunks held.
TEST(Fp16WalkDepthPads, DepthVectorEitherSideRandomized) {
  auto op = [](uint16_t a, uint16_t b) { return static_cast<uint16_t>(a ^ (b << 1)); };
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(117, 60);
  std::mt19937 rng(plan.seed);
  auto pick = [&rng](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };
  const unsigned depths[] = {1, 2, 31, 32, 33, 63, 64, 65, 100, 511, 512, 513, 544};
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    const bool first = pick(0, 1) == 1;
    const unsigned depth = pick(0, 3) == 0 ? pick(1, 600) : depths[pick(0, sizeof depths / sizeof depths[0] - 1)];
    const Dims full{pick(1, 2), pick(1, 12), pick(1, 9), depth}, vec{1, 1, 1, depth};
    auto pads = [&] {
      const unsigned k = pick(0, 3);
      return Pads{0, static_cast<uint8_t>(pick(0, 7)), static_cast<uint8_t>(pick(0, 3)),
                  static_cast<uint8_t>(k == 0 ? 0 : k == 1 ? pick(1, 31) : k == 2 ? 32 : pick(0, 63))};
    };
    const Pads pa = pads(), pb = pads(), po = pads();
    SCOPED_TRACE("seed " + std::to_string(plan.seed) + " iteration " + std::to_string(it) + " dims " +
                 ::testing::PrintToString(full) + (first ? " a" : " b") + " the vector, pads " +
                 ::testing::PrintToString(pa) + ::testing::PrintToString(pb) + ::testing::PrintToString(po));
    PaddedCroutons pc;
    auto& a = pc.make<T16>(first ? vec : full, pa);
    auto& b = pc.make<T16>(first ? full : vec, pb);
    auto& out = pc.make<T16>(full, po);
    fill(a, first ? vec : full, 0);
    fill(b, first ? full : vec, 0x0101);
    check_binary_walk(out, a, b, first ? 1 : 2, full, po, op, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      const uint16_t va = first ? code_at(0, 0, 0, d) : code_at(n, h, w, d);
      const uint16_t vb = static_cast<uint16_t>((first ? code_at(n, h, w, d) : code_at(0, 0, 0, d)) ^ 0x0101);
      return op(va, vb);
    });
    if (HasFailure()) return;
  }
}

// Same-shape walks on croutons whose pads lie on the block grid (8 rows, 4
// columns, 32 channels) or off it, padded extents with whole blocks to
// spare: tiles on the grid are taken from the blocks by the walk itself, the
// others through the tensor, the output's too. Every element, and the bytes
// beside an output starting inside a chunk.
TEST(Fp16WalkDepthPads, BlockGridPadsRandomized) {
  auto op = [](uint16_t a, uint16_t b) { return static_cast<uint16_t>(a ^ (b << 1)); };
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(118, 60);
  std::mt19937 rng(plan.seed);
  auto pick = [&rng](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    const Dims full{pick(1, 2), pick(1, 20), pick(1, 10), pick(1, 100)};
    auto pads = [&] {
      if (pick(0, 3) == 0)
        return Pads{static_cast<uint8_t>(pick(0, 1)), static_cast<uint8_t>(pick(0, 9)),
                    static_cast<uint8_t>(pick(0, 5)), static_cast<uint8_t>(pick(0, 40))};
      return Pads{static_cast<uint8_t>(pick(0, 1)), static_cast<uint8_t>(8 * pick(0, 1)),
                  static_cast<uint8_t>(4 * pick(0, 1)), static_cast<uint8_t>(32 * pick(0, 2))};
    };
    auto spare = [&] {
      return std::array<uint32_t, 4>{pick(0, 1), 8 * pick(0, 1), 4 * pick(0, 1), 32 * pick(0, 1)};
    };
    const Pads pa = pads(), pb = pads(), po = pads();
    SCOPED_TRACE("seed " + std::to_string(plan.seed) + " iteration " + std::to_string(it) + " dims " +
                 ::testing::PrintToString(full) + " pads " + ::testing::PrintToString(pa) +
                 ::testing::PrintToString(pb) + ::testing::PrintToString(po));
    PaddedCroutons pc;
    auto& a = pc.make<T16>(full, pa, 0, 1.0f, spare());
    auto& b = pc.make<T16>(full, pb, 0, 1.0f, spare());
    auto& out = pc.make<T16>(full, po, 0, 1.0f, spare());
    fill(a, full, 0);
    fill(b, full, 0x0101);
    check_binary_walk(out, a, b, 0, full, po, op, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      return op(code_at(n, h, w, d), static_cast<uint16_t>(code_at(n, h, w, d) ^ 0x0101));
    });
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace fp16_walk_depth_pad_test
}  // namespace ops_int_test

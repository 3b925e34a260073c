// The parameter words of the float16 lookup-table matmul, RoPE (flat and
// crouton) and the coefficient packers, fuzzed with boundary values over
// small tensors: every call returns one of its statuses, a refused call
// writes nothing, and nothing lands past a flat output's storage. Seed and
// iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ops/matmul/fp16_matmul.h"
#include "tests/ops/common/fuzz_words.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"

// These templates are only declared here, so the link needs instantiations for the exact types
// used below. They must stay in the global namespace with matching parameters: a declaration that
// differs names another function and fails only at link time.
template <class TIO, class TTab, int V>
GraphStatus rope_sarn_impl_fp16(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                                Int32Tensor const& flags, Int32Tensor const& rot);
template <class TC>
GraphStatus rope_crouton_impl_fp16(TC& out, TC const& x, TC const& cos, TC const& sin, Int32Tensor const&,
                                   Int32Tensor const& rot);
template <class TC>
GraphStatus rope_crouton_intrl_impl_fp16(TC& out, TC const& x, TC const& xrot, TC const& yrot, Int32Tensor const& rot);

namespace ops_int_test {
namespace fp16_transformer_fuzz_test {
namespace {

// Codes 0x3000 to 0x3FFF are the positive halves from 0.125 to just under 2, so no NaN or infinity
// gets in through the operands. A tensor with no elements is left alone.
template <class T>
void fill_halves(T& t, std::mt19937& rng) {
  auto* h = static_cast<uint16_t*>(t.raw_data());
  for (unsigned i = 0; i < t.total_storage_elements(); ++i) h[i] = uint16_t(0x3000 + rng() % 0x1000);
}

// Half the calls return the fuzzed word as a float, the others the sensible value. The word is
// drawn either way.
float fuzz_float(std::mt19937& rng, float sensible) {
  const int32_t w = fuzz_word(rng, int32_t(sensible));
  return rng() % 2 ? float(w) : sensible;
}

TEST(Fp16TransformerFuzz, LookupGroupSizesAndRowRanges) {
  const auto plan = zp_test::fuzz_plan(138, 400);
  // Puts the seed into each failure message. One generator runs through all iterations, so a
  // failing one is reached by replaying from the start, and adding or removing a draw changes
  // everything after it.
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    // N runs from 1 to 140, on both sides of the 128 columns a lookup writes. The three row counts
    // may be 0, which gives empty operands.
    const uint32_t N = 1 + rng() % 140, trows = rng() % 5, wrows = rng() % 20, srows = rng() % 5;
    const uint32_t wpitch = rng() % 4 ? 128 : 64 + rng() % 128;
    auto& out = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, N});
    auto& table = ts.make<PlainFloat16Tensor_TCM>({1, 1, trows, 64});
    auto& w = ts.make<QuantUint8Tensor_TCM>({1, 1, wrows, wpitch});
    auto& sc = ts.make<PlainFloat16Tensor_TCM>({1, 1, srows, N});
    auto& of = ts.make<PlainFloat16Tensor_TCM>({1, 1, srows, N});
    // Half the time the bias length is drawn apart from N, from 0 to 139, so it can be too short,
    // too long or empty.
    auto& bias = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, rng() % 2 ? N : rng() % 140});
    auto& params = ts.make<PlainFloatTensor>({1, 1, 1, rng() % 8 ? 3u : 2u});
    for (auto* t : {&table, &sc, &of, &bias}) fill_halves(*t, rng);
    std::memset(w.raw_data(), int(rng()), w.total_storage_bytes());
    // One run in eight has only two parameters, and writing element 2 there would overrun the
    // tensor. The sensible group sizes are 16, 32 and 64.
    if (params.total_storage_elements() >= 3)
      static_cast<float*>(params.raw_data())[2] = fuzz_float(rng, float(16u << (rng() % 3)));
    // Negative words turn into huge unsigned ones, so start + count can wrap: 4294967295 + 8 is 7
    // in 32 bits.
    const uint32_t start = uint32_t(fuzz_word(rng, 8)), count = uint32_t(fuzz_word(rng, 8));
    // The full lookup takes count as its number of rows and ignores start; the partial one takes
    // both but no bias.
    const GraphStatus st = rng() % 2
                               ? matmul_lut_w2_lookup_impl(out, table, w, sc, of, params, bias, count)
                               : matmul_lut_w2_lookup_partial_impl(out, table, w, sc, of, params, start, count);
    ASSERT_TRUE(st == 0 || st == 7) << st << " at " << it;
    if (st != 0) {
      EXPECT_TRUE(untouched(out)) << it;
    }
    EXPECT_TRUE(canaries_after(out.raw_data(), out.total_storage_bytes())) << it;
  }
}

TEST(Fp16TransformerFuzz, RopeRotaryDimensionsFlagsAndIds) {
  const auto plan = zp_test::fuzz_plan(139, 300);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    const uint32_t B = 1 + rng() % 2, H = 1 + rng() % 3, S = 1 + rng() % 4, D = 1 + rng() % 160;
    const uint32_t rows = rng() % 6, tw = 1 + rng() % 90;
    auto& out = ts.make<PlainFloat16Tensor>({B, H, S, D});
    auto& in = ts.make<PlainFloat16Tensor>({B, H, S, D});
    auto& cos = ts.make<PlainFloat16Tensor>({1, 1, rows, tw});
    // In half the runs the sine table gets a width of its own, so the two tables can disagree.
    auto& sin = ts.make<PlainFloat16Tensor>({1, 1, rows, rng() % 2 ? tw : 1 + rng() % 90});
    // Either extent can be 0, which leaves no ids to fill.
    auto& pos = ts.make<Int32Tensor>({rng() % 3, 1, rng() % 5, 1});
    auto& flags = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& rot = ts.make<Int32Tensor>({1, 1, 1, 1});
    for (auto* t : {&in, &cos, &sin}) fill_halves(*t, rng);
    auto* ids = static_cast<int32_t*>(pos.raw_data());
    // The sensible ids are 0 to 5 while the tables have 0 to 5 rows, so even these can point past
    // the last row.
    for (unsigned i = 0; i < pos.total_storage_elements(); ++i) ids[i] = fuzz_word(rng, int32_t(rng() % 6));
    *static_cast<int32_t*>(flags.raw_data()) = fuzz_word(rng, int32_t(rng() % 4));
    *static_cast<int32_t*>(rot.raw_data()) = fuzz_word(rng, int32_t(D - rng() % 3));
    const GraphStatus st =
        rng() % 2 ? rope_sarn_impl_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 0>(out, in, cos, sin, pos, flags, rot)
                  : rope_sarn_impl_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 1>(out, in, cos, sin, pos, flags, rot);
    ASSERT_TRUE(st == 0 || st == 2) << st << " at " << it;
    if (st != 0) {
      EXPECT_TRUE(untouched(out)) << it;
    }
    EXPECT_TRUE(canaries_after(out.raw_data(), out.total_storage_bytes())) << it;
  }
}

TEST(Fp16TransformerFuzz, CroutonRopeRotaryDimensionsAndCoefficientBlocks) {
  const auto plan = zp_test::fuzz_plan(140, 200);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    const uint32_t B = 1 + rng() % 2, H = 1 + rng() % 9, S = 1 + rng() % 6, D = 32 * (1 + rng() % 5);
    auto& out = ts.make<F16CroutonTensor>({B, H, S, D});
    auto& in = ts.make<F16CroutonTensor>({B, H, S, D});
    // The coefficient shapes are drawn apart from each other and from the input, so mismatches in
    // batch, rows and depth all turn up. Depths stay multiples of 32, as D does.
    auto& c1 = ts.make<F16CroutonTensor>({1 + rng() % 2, 1, 1 + rng() % 6, 32 * (1 + rng() % 5)});
    auto& c2 = ts.make<F16CroutonTensor>({1, 1, 1 + rng() % 6, 32 * (1 + rng() % 5)});
    auto& rot = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(rot.raw_data()) = fuzz_word(rng, int32_t(32 * (rng() % 6)));
    const bool split = rng() % 2;
    // rot also fills the fifth parameter, which the declaration above leaves unnamed.
    const GraphStatus st = split ? rope_crouton_impl_fp16(out, in, c1, c2, rot, rot)
                                 : rope_crouton_intrl_impl_fp16(out, in, c1, c2, rot);
    ASSERT_TRUE(st == 0 || st == 2) << st << " at " << it;
    if (st != 0) {
      // A crouton output is kept in blocks, so a refused call is checked through the blocks and
      // not as one flat range.
      EXPECT_TRUE(blocks_untouched(out)) << it;
    }
  }
}

}  // namespace
}  // namespace fp16_transformer_fuzz_test
}  // namespace ops_int_test

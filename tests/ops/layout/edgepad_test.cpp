// Edge padding: the strided copy, the four-pass reference and both crouton
// block algorithms against an element model of edge replication (corners
// included) and against each other; requantization, 16-bit float bits,
// amount conversion, the log lines, refusals, and every signature from a
// serialized graph through the exported interface.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

// These templates are declared here without a body, so the calls below link against instantiations
// made elsewhere. Using a tensor type that has no instantiation fails at link time, not at compile
// time.
template <class T>
int pad_edge_mode_flat_format_impl(T& out, T const& in, Tensor const& paddings);
template <class T>
int pad_edge_mode_impl(T& out, T const& in, Tensor const& paddings);
// The entry point that chooses a path by tensor type and operands: the strided copy for flat
// quantized types, a block algorithm for croutons where it applies, and otherwise the reference.
template <class T>
int pad_edge_impl(T& out, T const& in, Tensor const& paddings);

namespace edgepad_test {
namespace {

using ops_int_test::at;
using Amounts = std::array<float, 8>;  // b0, b1, h0, h1, w0, w1, d0, d1

// The paths should agree on the elements, so these lines are how a test knows which one ran. The
// line number is part of the text because the 8-bit crouton message is a prefix of the 16-bit one.
constexpr char kFlatLine[] = "edgepad:127:WARNING:using pad edge flat";
constexpr char kRefLine[] = "edgepad:20:WARNING:using pad edge reference code";
constexpr char kCrouton8Line[] = "edgepad:226:WARNING:using pad edge crouton";
constexpr char kCrouton16Line[] = "edgepad:686:WARNING:using pad edge crouton 16";

// Gives the elements as raw bits so that one comparison serves integers and 16-bit floats.
// Comparing floats by value would accept 0.0 for -0.0 and reject a NaN against itself.
template <class E>
uint32_t bits(E const& e) {
  if constexpr (std::is_integral_v<E>) {
    return static_cast<uint32_t>(e);
  } else {
    return e.bits();
  }
}
// The reverse of bits: integers keep what fits their width, the float types take the low 16 bits
// as their pattern without any conversion.
template <class E>
void set_bits(E& e, uint32_t v) {
  if constexpr (std::is_integral_v<E>) {
    e = static_cast<E>(v);
  } else {
    e = E::from_bits(static_cast<uint16_t>(v));
  }
}

// Maps an output coordinate to the input coordinate it must equal. With 3 before and an extent of
// 5, outputs 0 to 3 read 0, output 7 reads 4, and output 8 is past the end and also reads 4. The
// first test keeps the unsigned subtraction from wrapping; n must not be 0, or n - 1 wraps.
uint32_t clamp_src(uint32_t c, uint32_t before, uint32_t n) {
  if (c < before) return 0;
  return c - before < n ? c - before : n - 1;
}

struct EdgePad : ::testing::Test {
  ops_int_test::Tensors ts;
  ops_int_test::PaddedCroutons cs;
  zp_test::LogCapture log{1};

  // Stores the eight floats as a 1x1x4x2 table, one row per dimension with the amount before and
  // then the amount after. The tensor belongs to the fixture and lives until the test ends.
  Tensor& amounts(Amounts const& a) {
    auto& p = ts.make<PlainFloatTensor>({1, 1, 4, 2});
    std::memcpy(p.raw_data(), a.data(), 32);
    return p;
  }
  // The amounts must not be negative or NaN here, because casting such a float to an unsigned
  // integer is undefined. Tests that use such values write the output shape by hand.
  static std::array<uint32_t, 4> padded(std::array<uint32_t, 4> d, Amounts const& a) {
    for (unsigned i = 0; i < 4; ++i) d[i] += uint32_t(a[2 * i]) + uint32_t(a[2 * i + 1]);
    return d;
  }
  template <class T>
  static void fill(T& t, uint32_t seed) {
    // Fixed seed and 16 random bits for each element. For the 16-bit floats this also produces
    // NaN, infinity and negative zero patterns, which edge replication has to carry over
    // unchanged.
    std::mt19937 rng(seed);
    auto [d, n] = t.get_dims();
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned c = 0; c < d[3]; ++c) set_bits(at(t, b, h, w, c), rng() & 0xFFFF);
  }
  // Every output element is the input element nearest to it in each dimension.
  template <class T>
  static void expect_edges(T& out, T& in, Amounts const& a) {
    auto [o, n] = out.get_dims();
    auto [e, m] = in.get_dims();
    for (unsigned b = 0; b < o[0]; ++b)
      for (unsigned h = 0; h < o[1]; ++h)
        for (unsigned w = 0; w < o[2]; ++w)
          for (unsigned c = 0; c < o[3]; ++c)
            ASSERT_EQ(bits(at(out, b, h, w, c)),
                      bits(at(in, clamp_src(b, uint32_t(a[0]), e[0]), clamp_src(h, uint32_t(a[2]), e[1]),
                              clamp_src(w, uint32_t(a[4]), e[2]), clamp_src(c, uint32_t(a[6]), e[3]))))
                << b << "," << h << "," << w << "," << c;
  }
};

template <class T>
void flat_case(EdgePad& f, std::array<uint32_t, 4> dims, Amounts const& a, uint32_t seed) {
  auto& in = f.ts.make<T>({dims[0], dims[1], dims[2], dims[3]});
  const auto od = EdgePad::padded(dims, a);
  auto& out = f.ts.make<T>({od[0], od[1], od[2], od[3]});
  EdgePad::fill(in, seed);
  auto& p = f.amounts(a);
  f.log.clear();
  ASSERT_EQ(pad_edge_mode_flat_format_impl(out, in, p), 0);
  EXPECT_TRUE(f.log.contains(kFlatLine));
  EdgePad::expect_edges(out, in, a);
  // The canary right after the storage must survive; a strided copy that runs too far in the last
  // row would overwrite it.
  EXPECT_EQ(ops_int_test::after_storage(out)[0], ops_int_test::kCanary);
  // .opt: the strided copy for quantized types, the reference for 16-bit floats.
  auto& out2 = f.ts.make<T>({od[0], od[1], od[2], od[3]});
  f.log.clear();
  ASSERT_EQ(pad_edge_impl(out2, in, p), 0);
  // One input and one paddings table serve both calls, and the second output is a new tensor, so
  // nothing from the first run can hide an element that was left out.
  EXPECT_TRUE(f.log.contains(T::is_quantized ? kFlatLine : kRefLine));
  EdgePad::expect_edges(out2, in, a);
}

TEST_F(EdgePad, StridedCopyFillsEveryCornerForEveryFlatType) {
  // The cases cover padding on all eight sides, height and width alone, a single element that must
  // spread to every corner, no padding at all, and batches after with channels before. In the last
  // one 1x4x3x2 grows to 4x4x3x7.
  const std::vector<std::pair<std::array<uint32_t, 4>, Amounts>> cases = {
      {{2, 3, 4, 5}, {1, 2, 2, 1, 3, 2, 2, 3}},
      {{1, 20, 20, 64}, {0, 0, 3, 4, 5, 2, 0, 0}},
      {{1, 1, 1, 1}, {2, 1, 1, 2, 2, 1, 1, 2}},
      {{3, 2, 2, 3}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{1, 4, 3, 2}, {0, 3, 0, 0, 0, 0, 5, 0}}};
  for (auto const& [dims, a] : cases) {
    SCOPED_TRACE(::testing::Message() << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3]);
    flat_case<QuantUint8Tensor>(*this, dims, a, 1);
    flat_case<QuantInt8Tensor>(*this, dims, a, 2);
    flat_case<QuantUint16Tensor>(*this, dims, a, 3);
    flat_case<QuantInt16Tensor>(*this, dims, a, 4);
    flat_case<QuantInt32Tensor>(*this, dims, a, 5);
    flat_case<PlainFloat16Tensor>(*this, dims, a, 6);
    flat_case<PlainBFloat16Tensor>(*this, dims, a, 7);
  }
}

TEST_F(EdgePad, HalfFloatBitsOfTheEdgeChannelStayExact) {
  // -0.0 and 1.5 in the edge channels, depth padding on both sides.
  for (int opt = 0; opt < 2; ++opt) {
    auto& in = ts.make<PlainFloat16Tensor>({1, 1, 2, 3});
    auto& out = ts.make<PlainFloat16Tensor>({1, 1, 2, 7});
    const uint16_t v[6] = {0x8000, 0x1234, 0x3E00, 0x3E00, 0x4321, 0x8000};
    for (unsigned i = 0; i < 6; ++i) set_bits(at(in, 0, 0, i / 3, i % 3), v[i]);
    const Amounts a = {0, 0, 0, 0, 0, 0, 2, 2};
    ASSERT_EQ(opt ? pad_edge_impl(out, in, amounts(a)) : pad_edge_mode_flat_format_impl(out, in, amounts(a)), 0);
    // Row 0 has negative zero at its left edge and 1.5 at its right edge, row 1 the other way
    // round, so both patterns are replicated on both sides.
    const uint16_t want[2][7] = {{0x8000, 0x8000, 0x8000, 0x1234, 0x3E00, 0x3E00, 0x3E00},
                                 {0x3E00, 0x3E00, 0x3E00, 0x4321, 0x8000, 0x8000, 0x8000}};
    for (unsigned w = 0; w < 2; ++w)
      for (unsigned c = 0; c < 7; ++c) EXPECT_EQ(bits(at(out, 0, 0, w, c)), want[w][c]) << opt << " " << w << "," << c;
  }
}

TEST_F(EdgePad, AmountsAreTruncatedAndNegativesCountAsZero) {
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 2, 2});
  fill(in, 8);
  // 2.7 -> 2, -1.5 -> 0, 0.99 -> 0, NaN -> 0.
  auto& out = ts.make<QuantUint8Tensor>({1, 4, 3, 2});
  // In table order: batch -1.5 and 0.99, height 2.7 and NaN, width 1 and -0, depth -7 and 0.5.
  // Just two rows above and one column on the left remain, which turns 2x2 into 4x3.
  const Amounts a = {-1.5f, 0.99f, 2.7f, NAN, 1.0f, -0.0f, -7.0f, 0.5f};
  ASSERT_EQ(pad_edge_mode_flat_format_impl(out, in, amounts(a)), 0);
  expect_edges(out, in, {0, 0, 2, 0, 1, 0, 0, 0});
}

// Input and output get different leading pads, so the reference has to address each tensor by its
// own layout. Offset and step are equal, which lets the bit comparison of the model apply.
template <class T>
void reference_case(EdgePad& f, std::array<uint32_t, 4> dims, std::array<uint8_t, 4> in_pad,
                    std::array<uint8_t, 4> out_pad, Amounts const& a) {
  auto& in = f.cs.make<T>(dims, in_pad, 5, 0.5f);
  auto& out = f.cs.make<T>(EdgePad::padded(dims, a), out_pad, 5, 0.5f);
  EdgePad::fill(in, 3);  // 32-bit values inside the float's 24 bits: exact through the requantization
  f.log.clear();
  ASSERT_EQ(pad_edge_mode_impl(out, in, f.amounts(a)), 0);
  EXPECT_TRUE(f.log.contains(kRefLine));
  EXPECT_TRUE(f.log.contains("edgepad:21:WARNING:using pad_edge_mode_impl_4_loops"));
  EdgePad::expect_edges(out, in, a);
}

TEST_F(EdgePad, ReferenceReplicatesAllFourDimensionsOnCroutons) {
  // The input 2x5x9x35 becomes 5x10x15x70. The 33 channels added behind are more than one
  // 32-channel chunk, so the replicated depth crosses a chunk boundary.
  const Amounts a = {1, 2, 3, 2, 5, 1, 2, 33};
  for (auto pads : {std::array<uint8_t, 4>{0, 0, 0, 0}, std::array<uint8_t, 4>{1, 3, 1, 5}}) {
    reference_case<QUint8CroutonTensor>(*this, {2, 5, 9, 35}, pads, {0, 1, 2, 3}, a);
    reference_case<QUint16CroutonTensor>(*this, {2, 5, 9, 35}, pads, {0, 1, 2, 3}, a);
    reference_case<QInt32CroutonTensor>(*this, {2, 5, 9, 35}, pads, {0, 1, 2, 3}, a);
    reference_case<F16CroutonTensor>(*this, {2, 5, 9, 35}, pads, {0, 1, 2, 3}, a);
    reference_case<BFloat16CroutonTensor>(*this, {2, 5, 9, 35}, pads, {0, 1, 2, 3}, a);
  }
}

// The reference's requantization: t = (q - z_s) s_s, then fma(t, 1/s_o, z_o),
// ties to even, saturated.
template <class E>
int64_t requant(int64_t q, int32_t zs, float ss, int32_t zo, float so, int64_t lo, int64_t hi) {
  // Four-byte values are turned into floats before the subtraction and so lose bits beyond 24:
  // 16777217 becomes 16777216. Narrower types subtract as integers, which is exact.
  const float t = sizeof(E) == 4 ? (float(q) - float(zs)) * ss : float(q - zs) * ss;
  // fmaf rounds once for the product and sum together, where separate steps could round twice and
  // move a tie. For q = 14 with offset 10 and step 0.5 going to offset 3 and step 0.25, t is 2 and
  // the result is 2 * 4 + 3 = 11.
  const float f = std::nearbyint(std::fmaf(t, 1.0f / so, float(zo)));
  if (!(f == f)) return 0;
  if (f < float(lo)) return lo;
  if (f > float(hi)) return hi;
  return int64_t(f);
}

TEST_F(EdgePad, ReferenceRequantizesEveryElementAndSaturates) {
  const Amounts a = {0, 1, 2, 1, 1, 2, 0, 3};
  {
    auto& in = cs.make<QUint8CroutonTensor>({1, 3, 3, 4}, {0, 0, 0, 0}, 10, 0.5f);
    auto& out = cs.make<QUint8CroutonTensor>(padded({1, 3, 3, 4}, a), {0, 0, 0, 0}, 3, 0.25f);
    // These amounts leave out the extra batch and the three channels, so they ask for 1x6x6x4
    // while the output is 2x6x6x7.
    ASSERT_EQ(pad_edge_impl(out, in, amounts({0, 0, 2, 1, 1, 2, 0, 0})), -1);  // output dims differ: refused
    ASSERT_EQ(pad_edge_mode_impl(out, in, amounts(a)), 0);
    auto [o, n] = out.get_dims();
    for (unsigned b = 0; b < o[0]; ++b)
      for (unsigned h = 0; h < o[1]; ++h)
        for (unsigned w = 0; w < o[2]; ++w)
          for (unsigned c = 0; c < o[3]; ++c) {
            const int q = at(in, clamp_src(b, 0, 1), clamp_src(h, 2, 3), clamp_src(w, 1, 3), clamp_src(c, 0, 4));
            ASSERT_EQ(at(out, b, h, w, c), requant<uint8_t>(q, 10, 0.5f, 3, 0.25f, 0, 255)) << b << h << w << c;
          }
  }
  {
    auto& in = cs.make<QInt32CroutonTensor>({1, 2, 2, 2}, {0, 0, 0, 0}, -7, 3.0f);
    auto& out = cs.make<QInt32CroutonTensor>(padded({1, 2, 2, 2}, a), {0, 0, 0, 0}, 1, 0.5f);
    // The smallest value is written as a subtraction because 2147483648 does not fit an int
    // literal. The offset -7 is among the values too and must come out as exactly the output
    // offset 1.
    const int32_t v[8] = {2147483647, -2147483647 - 1, 0, 16777217, -5, 1000000000, 7, -7};
    for (unsigned i = 0; i < 8; ++i) at(in, 0, i / 4, i / 2 % 2, i % 2) = v[i];
    ASSERT_EQ(pad_edge_mode_impl(out, in, amounts(a)), 0);
    // Two rows and one column of padding come before the data, so output (2, 1) is input pixel (0,
    // 0). The scale is 3 / 0.5 = 6, which drives both extreme values out of range.
    EXPECT_EQ(at(out, 0, 2, 1, 0), 2147483647);           // saturated high
    EXPECT_EQ(at(out, 0, 2, 1, 1), -2147483647 - 1);      // saturated low
    auto [o, n] = out.get_dims();
    for (unsigned h = 0; h < o[1]; ++h)
      for (unsigned w = 0; w < o[2]; ++w)
        for (unsigned c = 0; c < o[3]; ++c) {
          const int32_t q = at(in, 0, clamp_src(h, 2, 2), clamp_src(w, 1, 2), clamp_src(c, 0, 2));
          ASSERT_EQ(at(out, 0, h, w, c), requant<int32_t>(q, -7, 3.0f, 1, 0.5f, -2147483647 - 1, 2147483647))
              << h << w << c;
        }
  }
}

// The block algorithms against the model and against the reference.
template <class T>
void block_case(EdgePad& f, std::array<uint32_t, 4> dims, Amounts const& a, std::array<uint8_t, 4> pad,
                char const* line) {
  ops_int_test::PaddedCroutons cs;  // freed after each case
  auto& in = cs.make<T>(dims, pad);
  const auto od = EdgePad::padded(dims, a);
  auto& out = cs.make<T>(od, pad);
  auto& ref = cs.make<T>(od, {0, 0, 0, 0});
  f.log.clear();
  ASSERT_EQ(pad_edge_impl(out, in, f.amounts(a)), 0);
  EXPECT_TRUE(f.log.contains(line));
  // Without this check a silent fall back to the reference would pass, since its elements are
  // right as well.
  EXPECT_FALSE(f.log.contains(kRefLine));
  EdgePad::expect_edges(out, in, a);
  ASSERT_EQ(pad_edge_mode_impl(ref, in, f.amounts(a)), 0);
  for (unsigned b = 0; b < od[0]; ++b)
    for (unsigned h = 0; h < od[1]; ++h)
      for (unsigned w = 0; w < od[2]; ++w)
        for (unsigned c = 0; c < od[3]; ++c) ASSERT_EQ(bits(at(out, b, h, w, c)), bits(at(ref, b, h, w, c)));
}

// Batch and depth amounts stay 0 throughout, because a call that pads those dimensions goes to the
// reference and would fail the log check in block_case.
std::vector<std::pair<std::array<uint32_t, 4>, Amounts>> block_cases() {
  std::vector<std::pair<std::array<uint32_t, 4>, Amounts>> r = {
      {{1, 20, 20, 64}, {0, 0, 3, 4, 5, 2, 0, 0}},     // all four interior parts
      {{2, 9, 10, 40}, {0, 0, 8, 3, 8, 4, 0, 0}},      // block-aligned shifts
      {{1, 5, 6, 32}, {0, 0, 3, 0, 4, 0, 0, 0}},       // (h0 + H) mod 8 = 0
      {{2, 7, 9, 70}, {0, 0, 13, 11, 13, 19, 0, 0}},   // w0 > 7 refills the ws pixels; long runs
      {{1, 1, 1, 1}, {0, 0, 9, 9, 7, 9, 0, 0}},
      {{1, 3, 3, 33}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{1, 8, 3, 32}, {0, 0, 1, 0, 3, 1, 0, 0}},
  };
  // Seed and count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(2026, 12);
  std::mt19937 rng(plan.seed);
  for (uint64_t i = 0; i < plan.iterations; ++i)
    r.push_back({{1 + rng() % 2, 1 + rng() % 17, 1 + rng() % 17, 1 + rng() % 70},
                 {0, 0, float(rng() % 12), float(rng() % 12), float(rng() % 12), float(rng() % 12), 0, 0}});
  return r;
}

TEST_F(EdgePad, EightBitBlocksEqualTheModelAndTheReference) {
  for (auto const& [dims, a] : block_cases()) {
    SCOPED_TRACE(::testing::Message() << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3] << " h " << a[2]
                                      << "," << a[3] << " w " << a[4] << "," << a[5]);
    block_case<QUint8CroutonTensor>(*this, dims, a, {0, 0, 0, 0}, kCrouton8Line);
    // The pads are whole blocks: 8 rows, two times 8 columns and one 32-channel chunk. The batch
    // pad has no such limit.
    block_case<QUint8CroutonTensor_TCM>(*this, dims, a, {1, 8, 16, 32}, kCrouton8Line);
  }
}

TEST_F(EdgePad, SixteenBitBlocksEqualTheModelAndTheReference) {
  for (auto const& [dims, a] : block_cases()) {
    SCOPED_TRACE(::testing::Message() << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3] << " h " << a[2]
                                      << "," << a[3] << " w " << a[4] << "," << a[5]);
    block_case<QUint16CroutonTensor>(*this, dims, a, {0, 0, 0, 0}, kCrouton16Line);
    // Blocks of 16-bit elements are 4 columns wide, so a width pad of 4 is already a whole block
    // here, while the 8-bit path would need 8.
    block_case<F16CroutonTensor_TCM>(*this, dims, a, {0, 8, 4, 0}, kCrouton16Line);
    block_case<BFloat16CroutonTensor>(*this, dims, a, {2, 0, 8, 32}, kCrouton16Line);
  }
}

TEST_F(EdgePad, BlockCallsTheBlocksCannotCarryGoToTheReference) {
  struct Case {
    // Each case changes one condition that the block algorithms depend on. The call must still
    // succeed and give right elements, only by way of the reference.
    Amounts a;
    std::array<uint8_t, 4> pad;
    int32_t out_off;
  };
  const std::vector<Case> cases = {
      {{1, 0, 1, 1, 1, 1, 0, 0}, {0, 0, 0, 0}, 0},  // batch amount
      {{0, 0, 1, 1, 1, 1, 0, 2}, {0, 0, 0, 0}, 0},  // depth amount
      {{0, 0, 1, 1, 1, 1, 0, 0}, {0, 3, 0, 0}, 0},  // row pad inside a block
      {{0, 0, 1, 1, 1, 1, 0, 0}, {0, 0, 2, 0}, 0},
      {{0, 0, 1, 1, 1, 1, 0, 0}, {0, 0, 0, 4}, 0},
      {{0, 0, 1, 1, 1, 1, 0, 0}, {0, 0, 0, 0}, 9},  // another quantization
  };
  for (auto const& k : cases) {
    auto& in = cs.make<QUint8CroutonTensor>({1, 4, 5, 20}, k.pad, 0, 1.0f);
    auto& out = cs.make<QUint8CroutonTensor>(padded({1, 4, 5, 20}, k.a), {0, 0, 0, 0}, k.out_off, 1.0f);
    auto& in16 = cs.make<F16CroutonTensor>({1, 4, 5, 20}, k.pad);
    auto& out16 = cs.make<F16CroutonTensor>(padded({1, 4, 5, 20}, k.a), {0, 0, 0, 0});
    log.clear();
    ASSERT_EQ(pad_edge_impl(out, in, amounts(k.a)), 0);
    EXPECT_TRUE(log.contains(kRefLine));
    EXPECT_FALSE(log.contains(kCrouton8Line));
    // With output offset 9 the stored bytes are shifted against the input, so the bit comparison
    // holds only for the cases with equal offsets.
    if (k.out_off == 0) expect_edges(out, in, k.a);
    log.clear();
    ASSERT_EQ(pad_edge_impl(out16, in16, amounts(k.a)), 0);
    // For the first five cases the 16-bit floats fall back like the bytes do. The sixth differs
    // only in an offset, which they do not have, so they stay on the block path.
    EXPECT_EQ(log.contains(kRefLine), k.out_off == 0);  // 16-bit floats carry no quantization
    expect_edges(out16, in16, k.a);
  }
}

TEST_F(EdgePad, WrongOutputDimsEmptyEdgesAndShortPaddingsAreRefusedAndWriteNothing) {
  zp_test::LogCapture errors(0);
  auto& in = ts.make<QuantUint8Tensor>({1, 3, 3, 2});
  fill(in, 9);
  auto& wrong = ts.make<QuantUint8Tensor>({1, 5, 4, 2});
  // The output is 4 columns wide where the amounts ask for 3 + 1 + 1 = 5. The fill pattern shows
  // afterwards that not one byte was written.
  std::memset(wrong.raw_data(), 0x3C, wrong.total_storage_bytes());
  const Amounts a = {0, 0, 1, 1, 1, 1, 0, 0};  // wants 1x5x5x2
  EXPECT_EQ(pad_edge_mode_flat_format_impl(wrong, in, amounts(a)), -1);
  EXPECT_EQ(pad_edge_impl(wrong, in, amounts(a)), -1);
  EXPECT_TRUE(errors.contains("is not the input 1x3x3x2"));
  for (unsigned i = 0; i < wrong.total_storage_bytes(); ++i) ASSERT_EQ(static_cast<uint8_t*>(wrong.raw_data())[i], 0x3C);
  // Amounts that wrap the output extent.
  EXPECT_EQ(pad_edge_mode_flat_format_impl(wrong, in, amounts({0, 0, 4294967296.0f, 2, 1, 0, 0, 0})), -1);
  // A zero input extent with padding on it: no edge to replicate.
  auto& empty = ts.make<QuantUint8Tensor>({1, 0, 3, 2});
  // The output shape is right for the amounts, 0 + 1 + 1 = 2 rows, so the refusal comes from the
  // missing edge and not from the dimension check.
  auto& out = ts.make<QuantUint8Tensor>({1, 2, 3, 2});
  std::memset(out.raw_data(), 0x3C, 12);
  errors.clear();
  EXPECT_EQ(pad_edge_mode_flat_format_impl(out, empty, amounts({0, 0, 1, 1, 0, 0, 0, 0})), -1);
  EXPECT_TRUE(errors.contains("has no edge to replicate"));
  for (unsigned i = 0; i < 12; ++i) ASSERT_EQ(static_cast<uint8_t*>(out.raw_data())[i], 0x3C);
  // ... unless the output is empty too.
  auto& none = ts.make<QuantUint8Tensor>({0, 2, 3, 2});
  auto& empty_b = ts.make<QuantUint8Tensor>({0, 0, 3, 2});
  EXPECT_EQ(pad_edge_mode_flat_format_impl(none, empty_b, amounts({0, 0, 1, 1, 0, 0, 0, 0})), 0);
  auto& cin = cs.make<QUint8CroutonTensor>({0, 4, 4, 32});
  auto& cout = cs.make<QUint8CroutonTensor>({0, 6, 6, 32});
  EXPECT_EQ(pad_edge_impl(cout, cin, amounts({0, 0, 1, 1, 1, 1, 0, 0})), 0);
  EXPECT_EQ(pad_edge_mode_impl(cout, cin, amounts({0, 0, 1, 1, 1, 1, 0, 0})), 0);
  // A paddings operand without a 4 x 2 table.
  auto& small = ts.make<PlainFloatTensor>({1, 1, 4, 1});
  errors.clear();
  EXPECT_EQ(pad_edge_mode_flat_format_impl(wrong, in, small), -1);
  EXPECT_TRUE(errors.contains("hold no 4x2 table"));
  auto& cin2 = cs.make<QUint16CroutonTensor>({1, 4, 4, 32});
  auto& cout2 = cs.make<QUint16CroutonTensor>({1, 6, 6, 32});
  // A copy of the blocks' content is taken first and compared after three refused calls: the short
  // table, and a width of 4 + 1 + 2 = 7 for an output of 6, through the dispatching entry and
  // through the reference.
  const auto before = ops_int_test::PaddedCroutons::blocks_of(cout2);
  EXPECT_EQ(pad_edge_impl(cout2, cin2, small), -1);
  EXPECT_EQ(pad_edge_impl(cout2, cin2, amounts({0, 0, 1, 1, 1, 2, 0, 0})), -1);
  EXPECT_EQ(pad_edge_mode_impl(cout2, cin2, amounts({0, 0, 1, 1, 1, 2, 0, 0})), -1);
  EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(cout2), before);
}

TEST_F(EdgePad, TraceLinesNameTheDelegateAndItsType) {
  zp_test::LogCapture trace(11);
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 3, 4});
  auto& out = ts.make<QuantUint8Tensor>({1, 3, 5, 4});
  ASSERT_EQ(pad_edge_impl(out, in, amounts({0, 0, 1, 0, 0, 2, 0, 0})), 0);
  // The line names the function that the dispatcher chose, not pad_edge_impl, and the tensor type
  // it was instantiated with.
  EXPECT_TRUE(trace.contains(
      "edgepad:128:Pad: int pad_edge_mode_flat_format_impl(Ttype &, const Ttype &, const Tensor &) [Ttype = "
      "ConcreteTensor<Tdefs::QuantUint8>]"));
  EXPECT_TRUE(trace.contains("edgepad:129:pad execute... dims=1x2x3x4"));
  EXPECT_TRUE(trace.contains("edgepad:130:pad execute... out dims=1x3x5x4"));
  EXPECT_TRUE(trace.contains("edgepad:131:in="));
  // Each pair is the amount before x the amount after, in the order batch, height, width, depth.
  EXPECT_TRUE(trace.contains("edgepad:142:paddings: (0x0), (1x0), (0x2), (0x0)"));
  auto& ci = cs.make<QUint8CroutonTensor_TCM>({1, 2, 3, 4});
  auto& co = cs.make<QUint8CroutonTensor_TCM>({1, 3, 5, 4});
  ASSERT_EQ(pad_edge_impl(co, ci, amounts({0, 0, 1, 0, 0, 2, 0, 0})), 0);
  // The operands are of the _TCM tensor type, yet the line must name the plain QUint8Crouton type.
  EXPECT_TRUE(trace.contains(
      "edgepad:227:Pad: int pad_edge_mode_crouton_impl_no_bd_8b(Ttype &, const Ttype &, const Tensor &) [Ttype = "
      "ConcreteTensor<Tdefs::QUint8Crouton>]"));
  EXPECT_TRUE(trace.contains("edgepad:241:paddings: (0x0), (1x0), (0x2), (0x0)"));
  auto& hi = cs.make<F16CroutonTensor>({1, 2, 3, 4});
  auto& ho = cs.make<F16CroutonTensor>({1, 3, 5, 4});
  ASSERT_EQ(pad_edge_mode_impl(ho, hi, amounts({0, 0, 1, 0, 0, 2, 0, 0})), 0);
  EXPECT_TRUE(trace.contains(
      "edgepad:22:Pad: int pad_edge_mode_impl(Ttype &, const Ttype &, const Tensor &) [Ttype = "
      "ConcreteTensor<Tdefs::F16Crouton>]"));
  EXPECT_TRUE(trace.contains("edgepad:36:paddings:"));
}

// Amounts from the boundary values (0, 1, 2^31, 2^32 - 1, 2^62) and small
// ones, negative and fractional too: every call either pads exactly like the
// model or is refused without writing, and nothing past the output changes.
TEST_F(EdgePad, FuzzedAmountsPadLikeTheModelOrAreRefused) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(611, 300);
  std::mt19937 rng(plan.seed);
  auto& in = ts.make<QuantUint8Tensor>({1, 3, 4, 5});
  auto& cin = cs.make<QUint8CroutonTensor>({1, 3, 4, 5});
  auto& hin = cs.make<F16CroutonTensor>({1, 3, 4, 5});
  fill(in, 12);
  log.clear();
  zp_test::LogCapture quiet(-1);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    // This input's tensors go with it: a long run keeps no more than one input's.
    ops_int_test::Tensors its;
    ops_int_test::PaddedCroutons ics;
    // Hides the fixture's amounts on purpose: the fixture would keep each table until the test
    // ends, this one puts it into the tensors of the current iteration.
    auto amounts = [&its](Amounts const& v) -> Tensor& {
      auto& p = its.make<PlainFloatTensor>({1, 1, 4, 2});
      std::memcpy(p.raw_data(), v.data(), 32);
      return p;
    };
    Amounts a;
    for (auto& v : a) {
      // Four kinds in equal shares: a boundary value, a negative fraction from -0.5 to -4.5, a
      // positive fraction of 0.7, 1.7 or 2.7, and zero. Having many small amounts leaves enough
      // calls that can succeed.
      switch (rng() % 4) {
        case 0: v = float(zp_test::kBoundaryValues[rng() % 5]); break;
        case 1: v = -float(rng() % 5) - 0.5f; break;
        case 2: v = float(rng() % 3) + 0.7f; break;
        default: v = 0.0f;
      }
    }
    // The output the amounts ask for, when small; else a fixed one (refused).
    std::array<uint32_t, 4> od = {1, 3, 4, 5};
    bool fits = true;
    for (unsigned i = 0; i < 4; ++i) {
      // Applies the conversion rule on its own: anything below 1 counts as 0, the rest is cut to a
      // whole number. The sums are doubles, so the large boundary values cannot wrap into
      // something small.
      const double lo = a[2 * i] >= 1.0f ? std::floor(a[2 * i]) : 0.0, hi = a[2 * i + 1] >= 1.0f ? std::floor(a[2 * i + 1]) : 0.0;
      if (lo + hi > 4) fits = false;
      else od[i] += uint32_t(lo + hi);
    }
    // A call that does not fit wants some dimension to grow by more than 4, and this shape grows
    // each by 1, so it can never be what the amounts ask for.
    if (!fits) od = {2, 4, 5, 6};
    Amounts trunc;
    // expect_edges casts its amounts to unsigned, so it gets this cleaned copy while the op gets
    // the raw values.
    for (unsigned i = 0; i < 8; ++i) trunc[i] = a[i] >= 1.0f ? std::floor(a[i]) : 0.0f;
    SCOPED_TRACE(::testing::Message() << "iteration " << it << " seed " << plan.seed);
    auto& out = its.make<QuantUint8Tensor>({od[0], od[1], od[2], od[3]});
    std::memset(out.raw_data(), 0x5A, out.total_storage_bytes());
    const int r = pad_edge_impl(out, in, amounts(a));
    ASSERT_EQ(r, fits ? 0 : -1);
    if (fits) {
      expect_edges(out, in, trunc);
    } else {
      for (unsigned i = 0; i < out.total_storage_bytes(); ++i) ASSERT_EQ(static_cast<uint8_t*>(out.raw_data())[i], 0x5A);
    }
    EXPECT_EQ(ops_int_test::after_storage(out)[0], ops_int_test::kCanary);
    auto& cout = ics.make<QUint8CroutonTensor>(od);
    auto& hout = ics.make<F16CroutonTensor>(od);
    const auto cbefore = ops_int_test::PaddedCroutons::blocks_of(cout);
    const auto hbefore = ops_int_test::PaddedCroutons::blocks_of(hout);
    // The crouton forms must accept and refuse exactly the same amounts as the flat one, whether
    // the blocks or the reference end up doing the work.
    ASSERT_EQ(pad_edge_impl(cout, cin, amounts(a)), fits ? 0 : -1);
    ASSERT_EQ(pad_edge_impl(hout, hin, amounts(a)), fits ? 0 : -1);
    if (fits) {
      expect_edges(cout, cin, trunc);
      expect_edges(hout, hin, trunc);
    } else {
      EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(cout), cbefore);
      EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(hout), hbefore);
    }
  }
}

// Twelve plain and fifteen .opt forms. Upper-case tags occur among the .opt forms alone, and cs
// has just the plain form.
const std::vector<std::string> kSignatures = {
    "Pad_edge@fB*2.t",     "Pad_edge@fb*2.t",     "Pad_edge@fH*2.t",     "Pad_edge@fh*2.t",
    "Pad_edge@fs*2.t",     "Pad_edge@fe*2.t",     "Pad_edge@fg*2.t",     "Pad_edge@cB*2.t",
    "Pad_edge@cH*2.t",     "Pad_edge@cs*2.t",     "Pad_edge@ce*2.t",     "Pad_edge@cg*2.t",
    "Pad_edge.opt@fB*2.t", "Pad_edge.opt@fb*2.t", "Pad_edge.opt@fH*2.t", "Pad_edge.opt@fh*2.t",
    "Pad_edge.opt@fs*2.t", "Pad_edge.opt@fe*2.t", "Pad_edge.opt@fg*2.t", "Pad_edge.opt@cB*2.t",
    "Pad_edge.opt@CB*2.t", "Pad_edge.opt@cH*2.t", "Pad_edge.opt@CH*2.t", "Pad_edge.opt@ce*2.t",
    "Pad_edge.opt@Ce*2.t", "Pad_edge.opt@cg*2.t", "Pad_edge.opt@Cg*2.t"};

TEST(EdgePadRegistration, TheTwentySevenSignatures) {
  trisk::register_builtin_ops();
  auto& ops = trisk::op_deserializer_map();
  EXPECT_EQ(kSignatures.size(), 27u);
  for (auto const& s : kSignatures) {
    auto it = ops.find(s);
    ASSERT_NE(it, ops.end()) << s;
    EXPECT_EQ(it->second.fn.code, 0x52u) << s;
  }
}

// Every signature in a serialized graph: a 2 x 5 x 6 x 35 input padded by
// (0, 0, 3, 2, 5, 1, 0, 0) (and in depth for the forms that pad it), crouton
// inputs also with leading pads, against the element model.
TEST(EdgePadInterface, EverySignatureRunsFromASerializedGraph) {
  ops_int_test::OpRunner runner;
  const std::vector<uint32_t> dims = {2, 5, 6, 35};
  for (auto const& sig : kSignatures) {
    // The tag is the text between @ and *, so Pad_edge.opt@cB*2.t gives cB.
    const std::string tag = sig.substr(sig.find('@') + 1, sig.find('*') - sig.find('@') - 1);
    // True for the .opt forms on croutons. They get amounts without batch or depth padding and
    // whole-block pads, so that the block algorithms can take them.
    const bool blocks = sig.find(".opt@c") != std::string::npos || sig.find(".opt@C") != std::string::npos;
    for (bool padded : {false, true}) {
      if (padded && !ops_int_test::is_crouton(tag)) continue;
      SCOPED_TRACE(sig + (padded ? " padded" : ""));
      const unsigned es = ops_int_test::element_bytes(tag);
      ops_int_test::OpTensor in;
      in.tag = tag;
      in.dims = dims;
      in.constant = ops_int_test::is_crouton(tag);
      // Leading pads for the block forms are whole blocks: 8 rows, then 8 columns for one-byte
      // elements or 4 for two-byte ones. The plain forms get a width pad of 1, which the reference
      // has to handle.
      if (padded) in.pad = {0, 8, blocks ? (es == 1 ? 8u : 4u) : 1u, 0};
      in.elements.resize(in.count() * es);
      std::mt19937 rng(44);
      for (auto& b : in.elements) b = static_cast<uint8_t>(rng());
      // The forms that are not bound to blocks also add one batch at the end, two channels in
      // front and one behind.
      const std::array<float, 8> a = {0, blocks ? 0.0f : 1.0f, 3, 2, 5, 1, blocks ? 0.0f : 2.0f, blocks ? 0.0f : 1.0f};
      ops_int_test::OpTensor p;
      p.tag = "ff";
      p.dims = {1, 1, 4, 2};
      p.constant = true;
      p.elements.resize(32);
      std::memcpy(p.elements.data(), a.data(), 32);
      ops_int_test::OpTensor out;
      out.tag = tag;
      for (unsigned i = 0; i < 4; ++i) out.dims.push_back(dims[i] + uint32_t(a[2 * i]) + uint32_t(a[2 * i + 1]));
      auto r = runner.run(sig, {in, p}, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      std::vector<uint8_t> want;
      for (uint32_t b = 0; b < out.dims[0]; ++b)
        for (uint32_t h = 0; h < out.dims[1]; ++h)
          for (uint32_t w = 0; w < out.dims[2]; ++w)
            for (uint32_t c = 0; c < out.dims[3]; ++c) {
              // Flat index into the 2x5x6x35 input. Batch 2, which exists only for forms with a
              // batch amount, reads batch 1; rows 0 to 3 read row 0, and columns 0 to 5 read
              // column 0.
              const uint32_t i = ((clamp_src(b, 0, 2) * 5 + clamp_src(h, 3, 5)) * 6 + clamp_src(w, 5, 6)) * 35 +
                                 clamp_src(c, uint32_t(a[6]), 35);
              if (tag == "cs") {
                // 32-bit elements pass through a float of their value.
                int32_t q;
                std::memcpy(&q, &in.elements[i * es], 4);
                const float f = float(q);
                // Values near the top of the range round up to 2^31 as floats, which an int32
                // cannot hold, so they are set to the maximum before the cast. The lower end needs
                // no such care, because -2^31 is exact in both types.
                const int32_t v = f >= 2147483648.0f ? 2147483647 : int32_t(f);
                want.insert(want.end(), reinterpret_cast<uint8_t const*>(&v), reinterpret_cast<uint8_t const*>(&v) + 4);
              } else {
                // The other types must arrive byte for byte, random float patterns included.
                want.insert(want.end(), &in.elements[i * es], &in.elements[i * es] + es);
              }
            }
      EXPECT_EQ(r.elements, want);
    }
  }
}

}  // namespace
}  // namespace edgepad_test

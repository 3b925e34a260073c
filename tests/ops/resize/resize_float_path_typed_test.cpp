// The bilinear float path's typed walk (one concrete quantized type in and
// out) against the element-interface walk it replaces, kept as the model:
// every element equal, for the eight 8- and 16-bit crouton and flat types,
// batch, row and column blends, outputs wider than 32 columns, depths off the
// 32-channel chunks (crouton pads), codes at both ends, and steps from tiny to
// past where the inline fused multiply-add is taken (infinite and NaN steps
// included, which the library form serves).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/resize/resize_bilinear_general.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/graph_fuzz.h"

namespace resize_float_path_typed_test {
namespace {

using ops_int_test::at;
using ops_int_test::PaddedCroutons;

int64_t fix(double v) { return static_cast<int64_t>(std::llround(v * 4294967296.0)); }

// Record words 0 to 7 of an axis: out positions, 32.32 scale and offset.
std::vector<int32_t> words(uint32_t out, int64_t scale, int64_t offset) {
  const uint64_t s = uint64_t(scale), o = uint64_t(offset);
  return {0, int32_t(out), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32)), int32_t(uint32_t(o)),
          int32_t(uint32_t(o >> 32)), 0, 0};
}

struct Geometry {
  uint32_t B, H, W, D, ob, oh, ow;
  bool half;  // half-pixel offsets (negative at the first positions)
};

struct Quant {
  int32_t offset;
  float step;
};

template <class T>
void check(std::mt19937& rng, Geometry const& g, Quant qi, Quant qo) {
  using E = typename T::element_type;
  const uint32_t top = sizeof(E) == 1 ? 255 : 65535;
  ops_int_test::Tensors ts;
  auto& in = ts.make<T>({g.B, g.H, g.W, g.D}, qi.offset, qi.step);
  for (uint32_t b = 0; b < g.B; ++b)
    for (uint32_t h = 0; h < g.H; ++h)
      for (uint32_t w = 0; w < g.W; ++w)
        for (uint32_t d = 0; d < g.D; ++d) {
          const uint32_t r = rng();
          at(in, b, h, w, d) = E(r % 4 == 0 ? (r & 16 ? top : 0) : r % (top + 1));
        }
  auto axis = [&](uint32_t in_n, uint32_t out_n) {
    const double s = double(in_n) / double(out_n);
    return words(out_n, fix(s), g.half ? fix(s / 2 - 0.5) : 0);
  };
  const auto bw = axis(g.B, g.ob), hw = axis(g.H, g.oh), ww = axis(g.W, g.ow);
  auto& got = ts.make<T>({g.ob, g.oh, g.ow, g.D}, qo.offset, qo.step);
  auto& want = ts.make<T>({g.ob, g.oh, g.ow, g.D}, qo.offset, qo.step);
  ASSERT_EQ(resize_bilinear_general(got, in, bw.data(), hw.data(), ww.data()), 0);
  ASSERT_EQ(resize_bilinear_general_walk(want, in, bw.data(), hw.data(), ww.data(), false), 0);
  for (uint32_t b = 0; b < g.ob; ++b)
    for (uint32_t y = 0; y < g.oh; ++y)
      for (uint32_t x = 0; x < g.ow; ++x)
        for (uint32_t d = 0; d < g.D; ++d)
          ASSERT_EQ(at(got, b, y, x, d), at(want, b, y, x, d))
              << "at " << b << "," << y << "," << x << "," << d << " in step " << qi.step << " offset " << qi.offset
              << " out step " << qo.step << " offset " << qo.offset;
  if constexpr (!T::layout::is_indirect) {
    ASSERT_EQ(std::memcmp(ops_int_test::after_storage(got), ops_int_test::after_storage(want), 256), 0);
  }
}

template <class T>
void check_all(uint32_t seed) {
  std::mt19937 rng(seed);
  const Geometry geometries[] = {
      {1, 4, 16, 33, 1, 8, 40, false},  // x2.5 columns past 32, depth off the chunks
      {2, 3, 5, 1, 3, 7, 9, true},      // batch blend, half-pixel, one channel
      {1, 6, 20, 37, 1, 3, 10, true},   // downscale
      {1, 1, 1, 32, 1, 2, 33, false},   // one pixel to many
      {2, 5, 7, 64, 2, 5, 35, false},
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const Quant quants[][2] = {{{0, 1.0f}, {0, 1.0f}},          {{3, 0.02f}, {-2, 0.017f}},
                             {{-5, 1e-3f}, {100, 3e-4f}},     {{200, 3.5f}, {0, 0.7f}},
                             {{-70000, 0.25f}, {65000, 2.0f}}, {{0, 0x1p89f}, {0, 0x1p80f}},
                             {{1, 0x1p91f}, {0, 0x1p100f}},   {{0, 1e38f}, {5, 1e37f}},
                             {{2, inf}, {0, 1.0f}},           {{0, nan}, {1, 0.5f}},
                             {{0, 0.0f}, {0, 1e-30f}}};
  for (auto const& g : geometries)
    for (auto const& q : quants) {
      SCOPED_TRACE(std::to_string(g.ob) + "x" + std::to_string(g.oh) + "x" + std::to_string(g.ow) + "x" +
                   std::to_string(g.D));
      check<T>(rng, g, q[0], q[1]);
      if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(ResizeFloatPathTyped, CroutonTypesEqualTheInterfaceWalk) {
  check_all<QUint8CroutonTensor>(1);
  check_all<QUint8CroutonTensor_TCM>(2);
  check_all<QUint16CroutonTensor>(3);
  check_all<QUint16CroutonTensor_TCM>(4);
}

TEST(ResizeFloatPathTyped, FlatTypesEqualTheInterfaceWalk) {
  check_all<QuantUint8Tensor>(5);
  check_all<QuantUint8Tensor_TCM>(6);
  check_all<QuantUint16Tensor>(7);
  check_all<QuantUint16Tensor_TCM>(8);
}

// Random slices for the typed walk's lane groups (fast multiply-adds by the
// weight's class, the exact form redone for groups at risk, one element
// pointer per depth run) against the interface walk: depths with tails past
// the last multiple of 4, crouton depth pads inside a chunk, fractions that
// are 0, powers of two or neither, values near 2^24 where the double sums
// fall on float ties, steps down to subnormals, codes saturating at both
// ends. Bytes of a crouton's blocks outside its elements stay as they were.
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS.
template <class T>
void fuzz_one(std::mt19937& rng, uint64_t iteration, uint32_t seed) {
  using E = typename T::element_type;
  const uint32_t top = sizeof(E) == 1 ? 255 : 65535;
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + uint32_t(rng() % (hi - lo + 1)); };
  const uint32_t B = pick(1, 2), H = pick(1, 6), W = pick(1, 12), D = pick(1, 70);
  const uint32_t ob = pick(1, 3), oh = pick(1, 9), ow = pick(1, 40);
  const bool half = rng() % 2 != 0;
  auto axis = [&](uint32_t in_n, uint32_t out_n) {
    const double sc = double(in_n) / double(out_n);
    return words(out_n, fix(sc), half ? fix(sc / 2 - 0.5) : 0);
  };
  const auto bw = axis(B, ob), hw = axis(H, oh), ww = axis(W, ow);
  // Input values: small steps, powers of two, steps with a full mantissa near
  // 2^24 in value (ties), subnormal steps.
  const Quant in_q[] = {{int32_t(pick(0, top)), 0.017f},
                        {0, 0x1p-3f},
                        {-16777000, 1.0f},
                        {-70000, 128.0f},
                        {int32_t(pick(0, top)), 1.0000001f},
                        {0, 1e-40f},
                        {int32_t(pick(0, 200)), 3.7e-3f}};
  const Quant qi = in_q[rng() % std::size(in_q)];
  // Output steps: the input's (codes back in range), powers of two, and
  // offsets far off either end (saturation at 0 and at the top).
  const int32_t far = int32_t(top) * 3;
  const Quant out_q[] = {qi, {qi.offset, qi.step * 0.5f}, {qi.offset + far, qi.step}, {qi.offset - far, qi.step},
                         {int32_t(pick(0, top)), qi.step * 1.37f}, {0, 0x1p20f}};
  const Quant qo = out_q[rng() % std::size(out_q)];
  auto fill = [&](T& in) {
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t w = 0; w < W; ++w)
          for (uint32_t d = 0; d < D; ++d) {
            const uint32_t r = rng();
            at(in, b, h, w, d) = E(r % 4 == 0 ? (r & 16 ? top : 0) : r % (top + 1));
          }
  };
  SCOPED_TRACE(::testing::Message() << "iteration " << iteration << " ZP_FUZZ_SEED=" << seed << " in " << B << "x"
                                    << H << "x" << W << "x" << D << " out " << ob << "x" << oh << "x" << ow
                                    << " step " << qi.step << " offset " << qi.offset << " out step " << qo.step
                                    << " offset " << qo.offset);
  if constexpr (T::layout::is_indirect) {
    PaddedCroutons pc;
    const std::array<uint8_t, 4> pin = {0, uint8_t(pick(0, 2)), uint8_t(pick(0, 3)), uint8_t(pick(0, 31))};
    const std::array<uint8_t, 4> pout = {0, uint8_t(pick(0, 2)), uint8_t(pick(0, 3)), uint8_t(pick(0, 31))};
    auto& in = pc.make<T>({B, H, W, D}, pin, qi.offset, qi.step);
    auto& got = pc.make<T>({ob, oh, ow, D}, pout, qo.offset, qo.step);
    auto& want = pc.make<T>({ob, oh, ow, D}, pout, qo.offset, qo.step);
    fill(in);
    const auto before = PaddedCroutons::blocks_of(got);
    const auto own = PaddedCroutons::element_bytes(got, {ob, oh, ow, D});
    ASSERT_EQ(resize_bilinear_general(got, in, bw.data(), hw.data(), ww.data()), 0);
    ASSERT_EQ(resize_bilinear_general_walk(want, in, bw.data(), hw.data(), ww.data(), false), 0);
    for (uint32_t b = 0; b < ob; ++b)
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x)
          for (uint32_t d = 0; d < D; ++d)
            ASSERT_EQ(at(got, b, y, x, d), at(want, b, y, x, d)) << "at " << b << "," << y << "," << x << "," << d;
    const auto after = PaddedCroutons::blocks_of(got);
    for (size_t k = 0; k < after.size(); ++k) {
      if (!own[k]) {
        ASSERT_EQ(after[k], before[k]) << "block byte " << k;
      }
    }
  } else {
    ops_int_test::Tensors ts;
    auto& in = ts.make<T>({B, H, W, D}, qi.offset, qi.step);
    fill(in);
    auto& got = ts.make<T>({ob, oh, ow, D}, qo.offset, qo.step);
    auto& want = ts.make<T>({ob, oh, ow, D}, qo.offset, qo.step);
    ASSERT_EQ(resize_bilinear_general(got, in, bw.data(), hw.data(), ww.data()), 0);
    ASSERT_EQ(resize_bilinear_general_walk(want, in, bw.data(), hw.data(), ww.data(), false), 0);
    for (uint32_t b = 0; b < ob; ++b)
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x)
          for (uint32_t d = 0; d < D; ++d)
            ASSERT_EQ(at(got, b, y, x, d), at(want, b, y, x, d)) << "at " << b << "," << y << "," << x << "," << d;
    ASSERT_EQ(std::memcmp(ops_int_test::after_storage(got), ops_int_test::after_storage(want), 256), 0);
  }
}

TEST(ResizeFloatPathTyped, RandomSlicesEqualTheInterfaceWalk) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x5E1A4, 400);
  std::mt19937 rng(plan.seed);
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    switch (i % 4) {
      case 0: fuzz_one<QUint8CroutonTensor>(rng, i, plan.seed); break;
      case 1: fuzz_one<QUint16CroutonTensor_TCM>(rng, i, plan.seed); break;
      case 2: fuzz_one<QuantUint8Tensor>(rng, i, plan.seed); break;
      default: fuzz_one<QuantUint16Tensor_TCM>(rng, i, plan.seed); break;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Halfway between subnormal values 2^21 - 1 and 2^21 + 2 units of 2^-149
// apart by 3: the fused lerp rounds 2^21 + 0.5 units once, to 2^21 (ties to
// even), code round(0.5) = 0 at step 2^-127; halving the difference first
// (1.5 units to 2) would give 2^21 + 1 units and code 1.
template <class T>
void subnormal_half_step() {
  ops_int_test::Tensors ts;
  auto& in = ts.make<T>({1, 1, 2, 8}, -2097151, 0x1p-149f);
  for (uint32_t d = 0; d < 8; ++d) {
    at(in, 0, 0, 0, d) = 0;
    at(in, 0, 0, 1, d) = 3;
  }
  const auto bw = words(1, 0, 0), hw = words(1, fix(1.0), 0), ww = words(4, fix(0.5), 0);
  auto& got = ts.make<T>({1, 1, 4, 8}, 0, 0x1p-127f);
  ASSERT_EQ(resize_bilinear_general(got, in, bw.data(), hw.data(), ww.data()), 0);
  const int want[4] = {0, 0, 1, 1};
  for (uint32_t x = 0; x < 4; ++x)
    for (uint32_t d = 0; d < 8; ++d) EXPECT_EQ(int(at(got, 0, 0, x, d)), want[x]) << "at " << x << "," << d;
}

TEST(ResizeFloatPathTyped, SubnormalHalfStepsRoundOnce) {
  subnormal_half_step<QUint8CroutonTensor>();
  subnormal_half_step<QuantUint16Tensor>();
}

// Mixed types keep the interface walk (the same function, either way).
TEST(ResizeFloatPathTyped, MixedTypesTakeTheInterfaceWalk) {
  ops_int_test::Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 2, 3, 5}, 4, 0.1f);
  for (uint32_t h = 0; h < 2; ++h)
    for (uint32_t w = 0; w < 3; ++w)
      for (uint32_t d = 0; d < 5; ++d) at(in, 0, h, w, d) = uint8_t(40 * h + 9 * w + d);
  const auto bw = words(1, 0, 0), hw = words(4, fix(0.5), 0), ww = words(6, fix(0.5), 0);
  auto& got = ts.make<QuantUint8Tensor>({1, 4, 6, 5}, 4, 0.1f);
  auto& want = ts.make<QuantUint8Tensor>({1, 4, 6, 5}, 4, 0.1f);
  ASSERT_EQ(resize_bilinear_general(got, in, bw.data(), hw.data(), ww.data()), 0);
  ASSERT_EQ(resize_bilinear_general_walk(want, in, bw.data(), hw.data(), ww.data(), false), 0);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 6; ++x)
      for (uint32_t d = 0; d < 5; ++d) EXPECT_EQ(at(got, 0, y, x, d), at(want, 0, y, x, d));
  // Row 1 of the output is halfway between input rows 0 and 1.
  EXPECT_EQ(at(got, 0, 1, 0, 0), 20);
}

}  // namespace
}  // namespace resize_float_path_typed_test

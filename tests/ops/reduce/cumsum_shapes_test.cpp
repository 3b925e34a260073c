// Batch-axis 5-D cumulative sums and the fixed-shape 16-bit crouton sums:
// the slab recurrence against a scalar model with odd slabs, misaligned
// storage and saturation; the wrong axis; the two versions' shifts; partial
// chunks and partner lanes; refused shapes; the registrations in graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/reduce/cumsum_shapes.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace cumsum_shapes_test {
namespace {

using trisk::cumsum_detail::requant_of;
using trisk::cumsum_detail::rounding_product;

// Both flags use offset 0 and step 1, so the code set() stores is the flag's real value. ts has to
// stay the first member: the reference members are initialised in declaration order, from tensors
// that it makes.
struct Params {
  Tensors ts;
  Int32Tensor& axis = ts.make<Int32Tensor>({1, 1, 1, 1});
  QuantUint8Tensor& ex = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 0, 1.0f);
  QuantUint8Tensor& rev = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 0, 1.0f);
  void set(int32_t a, uint8_t e, uint8_t r) {
    at(axis, 0, 0, 0, 0) = a;
    at(ex, 0, 0, 0, 0) = e;
    at(rev, 0, 0, 0, 0) = r;
  }
};

// Takes 64 bits so that the sum of two 32-bit values reaches the clamp before it can overflow.
int64_t sat32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v; }

// The model keeps one running value per lane of the slab. For 8 bits the clamped code is what the
// next slab adds to, so a lane that hits 0 or 255 continues from there; the 32-bit lanes start at
// 0 and clamp at the int32 limits instead.
TEST(CumSumBatch, SlabsAgainstTheModelAlignedAndNotByteAfterEachSlabKept) {
  std::mt19937 rng(111);
  // Against 128-byte vectors these widths give a full vector plus a tail of 72, exactly one
  // vector, a single byte, and a tail alone.
  for (uint32_t slab_w : {200u, 128u, 1u, 77u})
    for (unsigned shift : {0u, 1u, 5u})
      for (auto [zi, si, zo, so] : {std::tuple{128, 1.0f, 128, 1.0f}, {3, 0.02f, 200, 0.01f}, {0, 2.5f, 0, 1.0f}}) {
        Params p;
        p.set(0, 1, 1);  // exclusive and reverse are not read
        Tensors ts;
        const uint32_t B = 3;
        auto& in = ts.make<QuantUint8Tensor_5D>({B, 1, 1, 1, slab_w}, zi, si);
        auto& out = ts.make<QuantUint8Tensor_5D>({B, 1, 1, 1, slab_w}, zo, so);
        auto& o32 = ts.make<Int32Tensor_5D>({B, 1, 1, 1, slab_w});
        // Storage moved off the 128-byte boundary by `shift` bytes.
        auto* ib = static_cast<uint8_t*>(in.raw_data());
        auto* ob = static_cast<uint8_t*>(out.raw_data());
        in.set_raw_data_despite_danger(ib + shift);
        out.set_raw_data_despite_danger(ob + shift);
        // Fetched again after the pointer moved, so the random codes land where the op will read
        // them. The storage needs slack behind its elements: the data shifts by up to 5 bytes, and
        // the check at the end reads one byte further.
        auto* q = static_cast<uint8_t*>(in.raw_data());
        for (uint32_t i = 0; i < B * slab_w; ++i) q[i] = uint8_t(rng());
        ASSERT_EQ(sarn_cumsum_5d_batch_u8(out, in, p.axis, p.ex, p.rev), 0);
        ASSERT_EQ(sarn_cumsum_5d_batch_u8_i32(o32, in, p.axis, p.ex, p.rev), 0);
        // The 8-bit ratio is the input step times the rounded float reciprocal of the output step.
        // A direct division can differ in the last bit, which would change the multiplier and then
        // some sums. The 32-bit output has no step of its own, so its ratio is the input step.
        const auto r8 = requant_of(si * (1.0f / so)), r32 = requant_of(si);
        auto const* o = static_cast<uint8_t const*>(out.raw_data());
        auto const* w = static_cast<int32_t const*>(o32.raw_data());
        // An empty sum is real 0, which is code zo in the 8-bit output and plain 0 in the 32-bit
        // one.
        std::vector<int64_t> prev8(slab_w, zo), prev32(slab_w, 0);
        for (uint32_t b = 0; b < B; ++b)
          for (uint32_t i = 0; i < slab_w; ++i) {
            const int64_t y = prev8[i] + rounding_product(int32_t(q[b * slab_w + i]) - zi, r8);
            prev8[i] = y < 0 ? 0 : y > 255 ? 255 : y;
            ASSERT_EQ(o[b * slab_w + i], prev8[i]) << slab_w << " shift " << shift << " b " << b << " i " << i;
            prev32[i] = sat32(prev32[i] + rounding_product(int32_t(q[b * slab_w + i]) - zi, r32));
            ASSERT_EQ(w[b * slab_w + i], prev32[i]) << slab_w << " b " << b << " i " << i;
          }
        // The byte right after the last slab must still hold the fill value: a vector store for
        // the tail may not run past the B * slab_w elements. The next check does the same at four
        // bytes per element.
        EXPECT_EQ(o[B * slab_w], kCanary);
        EXPECT_EQ(reinterpret_cast<uint8_t const*>(w)[4 * B * slab_w], kCanary);
      }
}

TEST(CumSumBatch, TheEdgeCases) {
  Params p;
  p.set(0, 0, 0);
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor_5D>({3, 1, 1, 1, 1}, 128, 1.0f);
  auto& out = ts.make<QuantUint8Tensor_5D>({3, 1, 1, 1, 1}, 128, 1.0f);
  // With offset 128 and equal steps a code of 130 adds 2 per slab: 128 + 2, then 132, then 134.
  std::memset(in.raw_data(), 130, 3);
  ASSERT_EQ(sarn_cumsum_5d_batch_u8(out, in, p.axis, p.ex, p.rev), 0);
  auto const* o = static_cast<uint8_t const*>(out.raw_data());
  EXPECT_EQ(std::vector<int>(o, o + 3), (std::vector<int>{130, 132, 134}));
  // Saturation continues from 255.
  auto* q = static_cast<uint8_t*>(in.raw_data());
  // 250 is 122 above the offset: 128 + 122 = 250, then 250 + 122 = 372 clamps to 255, and 0 adds
  // -128 to give 127. A sum that remembered 372 would end at 244.
  q[0] = 250, q[1] = 250, q[2] = 0;
  ASSERT_EQ(sarn_cumsum_5d_batch_u8(out, in, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(std::vector<int>(o, o + 3), (std::vector<int>{250, 255, 127}));
  // The 32-bit sums saturate at the signed limits.
  auto& big = ts.make<QuantUint8Tensor_5D>({3, 1, 1, 1, 1}, 0, 0x1p22f);
  auto& o32 = ts.make<Int32Tensor_5D>({3, 1, 1, 1, 1});
  // One slab adds 255 * 2^22 = 1069547520. Two slabs make 2139095040, still below INT32_MAX, so
  // the third is the one that saturates.
  std::memset(big.raw_data(), 255, 3);
  ASSERT_EQ(sarn_cumsum_5d_batch_u8_i32(o32, big, p.axis, p.ex, p.rev), 0);
  auto const* w = static_cast<int32_t const*>(o32.raw_data());
  EXPECT_EQ(w[2], INT32_MAX);
  // d0 = 0 writes nothing.
  auto& e0 = ts.make<QuantUint8Tensor_5D>({0, 1, 1, 1, 4}, 0, 1.0f);
  auto& eo = ts.make<QuantUint8Tensor_5D>({0, 1, 1, 1, 4}, 0, 1.0f);
  EXPECT_EQ(sarn_cumsum_5d_batch_u8(eo, e0, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(static_cast<uint8_t const*>(eo.raw_data())[0], kCanary);
}

// The requantization rule from its steps, independent of the op's helpers:
// sigma from the exponent of rho, m = roundf(rho 2^(31 - sigma)) capped at
// 2^31 - 1, R(x) = round((x << sigma) m / 2^31) halves up, saturated. The
// batch op shows R directly: slab 0 is z_out + R(q - z_in), slab 1 adds R
// again to slab 0's codes.
int64_t requant_R(int32_t x, float rho) {
  uint32_t bits;
  std::memcpy(&bits, &rho, 4);
  // The exponent field minus 126 is the shift that brings rho into [0.5, 1). For 1.5 the field is
  // 127, so sigma is 1 and the fraction 0.75; for 5.0 it is 129, giving 3 and 0.625. Ratios up to
  // 1 are not shifted, so small ones simply get a smaller multiplier.
  const int sigma = rho <= 1.0f ? 0 : int((bits >> 23) & 0xFF) - 126;
  // The cap matters at rho = 1, where the unshifted multiplier would be 2^31 and no longer fit a
  // signed 32-bit word.
  const double m = std::min(std::round(std::ldexp(double(rho), 31 - sigma)), 2147483647.0);
  const int64_t v = int32_t(uint32_t(x) << sigma);  // a plain 32-bit left shift
  const int64_t num = v * int64_t(m) + (int64_t{1} << 30);
  // Floor division by 2^31, written without right-shifting a negative number. With x = -3 and rho
  // = 0.5, m is 2^30 and num is -3 * 2^30 + 2^30 = -2^31, so the result is -1: the half in -1.5
  // goes up, not away from zero.
  const int64_t r = num >= 0 ? num >> 31 : -((-num + (int64_t{1} << 31) - 1) >> 31);
  return sat32(r);
}

TEST(CumSumBatch, TheRequantizationRuleOverEveryCodeAndManyRatios) {
  struct Case {
    int32_t zi;
    float si;
    int32_t zo;
    float so;
  } cases[] = {{128, 1.0f, 128, 1.0f},   {0, 1.0f, 0, 0.999f},     {10, 0.75f, 5, 0.5f},    {200, 3.0f, 7, 0.25f},
               {77, 0.001f, 100, 1.0f},  {1, 0x1p-20f, 0, 1.0f},   {255, 0.3f, 250, 0.7f},  {128, 5.0f, 0, 0.01f},
               {0, 1.0f, 0, 1.0f / 3},   {33, 0x1p-9f, 3, 0x1p-2f}};
  Params p;
  p.set(0, 0, 0);
  for (auto const& c : cases) {
    Tensors ts;
    auto& in = ts.make<QuantUint8Tensor_5D>({2, 1, 1, 1, 256}, c.zi, c.si);
    auto& out = ts.make<QuantUint8Tensor_5D>({2, 1, 1, 1, 256}, c.zo, c.so);
    auto& o32 = ts.make<Int32Tensor_5D>({2, 1, 1, 1, 256});
    auto* q = static_cast<uint8_t*>(in.raw_data());
    // Slab 0 counts up and slab 1 counts down, so each slab holds all 256 codes and the second one
    // adds them to differing codes of the first.
    for (unsigned i = 0; i < 256; ++i) q[i] = uint8_t(i), q[256 + i] = uint8_t(255 - i);
    ASSERT_EQ(sarn_cumsum_5d_batch_u8(out, in, p.axis, p.ex, p.rev), 0);
    ASSERT_EQ(sarn_cumsum_5d_batch_u8_i32(o32, in, p.axis, p.ex, p.rev), 0);
    // Uses the reciprocal the output tensor itself reports, so that the model's ratio is formed
    // from the same factor.
    const float rho8 = c.si * out.interface_scale_recip();
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    auto const* w = static_cast<int32_t const*>(o32.raw_data());
    for (unsigned i = 0; i < 256; ++i) {
      const int64_t y0 = std::clamp<int64_t>(sat32(c.zo + requant_R(int32_t(q[i]) - c.zi, rho8)), 0, 255);
      // Starts from the clamped y0, not from the unclamped sum, because slab 1 continues from the
      // stored code.
      const int64_t y1 = std::clamp<int64_t>(sat32(y0 + requant_R(int32_t(q[256 + i]) - c.zi, rho8)), 0, 255);
      ASSERT_EQ(o[i], y0) << "rho " << rho8 << " q " << i;
      ASSERT_EQ(o[256 + i], y1) << "rho " << rho8 << " q " << i;
      const int64_t w0 = requant_R(int32_t(q[i]) - c.zi, c.si);
      ASSERT_EQ(w[i], w0) << "s_in " << c.si << " q " << i;
      ASSERT_EQ(w[256 + i], sat32(w0 + requant_R(int32_t(q[256 + i]) - c.zi, c.si))) << "s_in " << c.si << " q " << i;
    }
  }
  // Steps large enough that x << sigma leaves 32 bits: the shift wraps.
  for (float si : {0x1p22f, 0x1.8p24f, 0x1p26f}) {
    // At a step of 2^22 the shift is 23 and the largest difference, 155, still fits. At 2^26 the
    // shift is 27: 155 << 27 keeps its low 32 bits, -671088640, and halving by the multiplier
    // gives -335544320 for a positive input. The model has to wrap in the same way, not saturate.
    Tensors ts;
    auto& in = ts.make<QuantUint8Tensor_5D>({1, 1, 1, 1, 256}, 100, si);
    auto& o32 = ts.make<Int32Tensor_5D>({1, 1, 1, 1, 256});
    auto* q = static_cast<uint8_t*>(in.raw_data());
    for (unsigned i = 0; i < 256; ++i) q[i] = uint8_t(i);
    ASSERT_EQ(sarn_cumsum_5d_batch_u8_i32(o32, in, p.axis, p.ex, p.rev), 0);
    auto const* w = static_cast<int32_t const*>(o32.raw_data());
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(w[i], requant_R(int32_t(i) - 100, si)) << "s_in " << si << " q " << i;
  }
}

// The axis is refused for either value of the flags. The two entry points log different numbers,
// so one capture can tell their messages apart without being cleared between the calls.
TEST(CumSumBatch, AWrongAxisIsNinetyEightWithItsLineAndAnOtherShapeMinusOne) {
  zp_test::LogCapture cap;
  Params p;
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor_5D>({2, 1, 1, 2, 3}, 0, 1.0f);
  auto& out = ts.make<QuantUint8Tensor_5D>({2, 1, 1, 2, 3}, 0, 1.0f);
  auto& o32 = ts.make<Int32Tensor_5D>({2, 1, 1, 2, 3});
  for (uint8_t flags : {0, 1}) {
    p.set(1, flags, flags);
    cap.clear();
    EXPECT_EQ(sarn_cumsum_5d_batch_u8(out, in, p.axis, p.ex, p.rev), 98);
    EXPECT_TRUE(cap.contains("cumsum:711::ERROR:Axis should be 0 but it is 1\n"));
    EXPECT_EQ(sarn_cumsum_5d_batch_u8_i32(o32, in, p.axis, p.ex, p.rev), 98);
    EXPECT_TRUE(cap.contains("cumsum:823::ERROR:Axis should be 0 but it is 1\n"));
  }
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[0], kCanary);
  // Back to a valid axis, so that the shape of the output is the one thing left to refuse.
  p.set(0, 0, 0);
  auto& other = ts.make<QuantUint8Tensor_5D>({2, 1, 1, 2, 4}, 0, 1.0f);
  EXPECT_EQ(sarn_cumsum_5d_batch_u8(other, in, p.axis, p.ex, p.rev), -1);
  EXPECT_EQ(static_cast<uint8_t const*>(other.raw_data())[0], kCanary);
}

// Column 0 of the first vector of each block holds the channel values.
void put_depth(QUint16CroutonTensor& t, std::vector<uint16_t> const& v) {
  for (uint32_t d = 0; d < v.size(); ++d) at(t, 0, 0, 0, d) = v[d];
}

// Unlike the batch sums, nothing is fed back from the output: the sum stays an exact integer and
// each output is requantized from the whole of it, so a clamped output does not disturb later
// ones. The rounding comes from the op's own requantize_u16; the literal numbers in the next test
// pin that part down.
std::vector<int32_t> model_fixed(std::vector<uint16_t> const& v, int32_t zi, float si, int32_t zo, float so,
                                 int version) {
  const auto q = requant_of(si * (1.0f / so));
  std::vector<int32_t> r;
  int64_t s = 0;
  for (uint16_t x : v) {
    // 128 terms of at most 65535 in magnitude stay under 2^23, so the narrowing to 32 bits below
    // loses nothing.
    s += int32_t(x) - zi;
    r.push_back(trisk::cumsum_detail::requantize_u16(int32_t(s), q, zo, version));
  }
  return r;
}

// A ratio of 1.5 is a shift of 1 and a multiplier of 0.75. Version 1 shifts the sum first: 200 *
// 0.75 = 150. Version 0 multiplies first, 100 * 0.75 = 75, and then shifts right, dropping the
// half: 37. The output offset 7 is added to both.
TEST(CumSumFixed, VersionsShiftWhereTheyShouldARatioOfOneAndAHalf) {
  Params p;
  Tensors ts;
  for (int version : {0, 1}) {
    auto& in = ts.make<QUint16CroutonTensor>({1, 1, 1, 128}, 1000, 1.5f);
    auto& out = ts.make<QUint16CroutonTensor>({1, 1, 1, 128}, 7, 1.0f);
    std::vector<uint16_t> v(128, 1000);
    v[0] = 1100;  // an offset-corrected running sum of 100 everywhere
    put_depth(in, v);
    const int st = version == 0
                       ? cumsum_crouton_qu16_1x1x1x128<QUint16CroutonTensor, 0>(out, in, p.axis, p.ex, p.rev)
                       : cumsum_crouton_qu16_1x1x1x128<QUint16CroutonTensor, 1>(out, in, p.axis, p.ex, p.rev);
    ASSERT_EQ(st, 0);
    for (uint32_t d = 0; d < 128; ++d) ASSERT_EQ(at(out, 0, 0, 0, d), version == 0 ? 37 + 7 : 150 + 7) << d;
  }
}

// The depths cover one full chunk of 32 channels, a chunk plus one channel, four full chunks,
// three chunks plus four channels, and a single channel.
TEST(CumSumFixed, DepthSumsAgainstTheModelPartnerLanesZeroAndPartialChunks) {
  std::mt19937 rng(110);
  for (auto [zi, si, zo, so] : {std::tuple{0, 1.0f, 0, 1.0f}, {30000, 0.5f, 100, 0.7f}, {5, 3.0f, 60000, 1.0f},
                                {40000, 0.01f, 20, 0.003f}})
    for (uint32_t D : {32u, 33u, 128u, 100u, 1u})
      for (int version : {0, 1}) {
        Params p;
        Tensors ts;
        auto& in = ts.make<QUint16CroutonTensor>({1, 1, 1, D}, zi, si);
        auto& out = ts.make<QUint16CroutonTensor>({1, 1, 1, D}, zo, so);
        std::vector<uint16_t> v(D);
        for (auto& x : v) x = uint16_t(rng());
        put_depth(in, v);
        int st;
        // Depth 128 goes through the fixed-size entry point, the others through the one that takes
        // the depth from the tensor. The version is a template argument, hence the choice between
        // two instantiations.
        if (D == 128) {
          st = version == 0 ? cumsum_crouton_qu16_1x1x1x128<QUint16CroutonTensor, 0>(out, in, p.axis, p.ex, p.rev)
                            : cumsum_crouton_qu16_1x1x1x128<QUint16CroutonTensor, 1>(out, in, p.axis, p.ex, p.rev);
        } else {
          st = version == 0 ? cumsum_crouton_qu16_1x1x1xd_impl<QUint16CroutonTensor, 0>(out, in, p.axis, p.ex, p.rev)
                            : cumsum_crouton_qu16_1x1x1xd_impl<QUint16CroutonTensor, 1>(out, in, p.axis, p.ex, p.rev);
        }
        ASSERT_EQ(st, 0);
        const auto want = model_fixed(v, zi, si, zo, so, version);
        for (uint32_t d = 0; d < D; ++d) {
          ASSERT_EQ(at(out, 0, 0, 0, d), want[d]) << D << " v" << version << " d " << d;
          // Column 1 lies outside the tensor's width of 1 but shares the crouton with column 0;
          // the op writes it as zero.
          ASSERT_EQ(at(out, 0, 0, 1, d), 0) << "partner lane " << d;
        }
        // The bytes after the last chunk's channels keep what they held.
        const uint32_t r = D % 32;
        if (r != 0) {
          // A channel takes four bytes at the start of the block, two columns of 16 bits, so r
          // channels end at byte 4 * r. Depth 33 leaves r = 1: block 1 may change in bytes 0 to 3
          // and must keep bytes 4 to 2047.
          auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[D / 32]);
          for (uint32_t k = 4 * r; k < 2048; ++k) ASSERT_EQ(blk[k], kCanary) << D << " byte " << k;
        }
      }
}

TEST(CumSumFixed, WidthSumOfTheH1WideCroutonAndOnlyChannelZeroHoldsData) {
  std::mt19937 rng(1);
  Params p;
  Tensors ts;
  auto& in = ts.make<QUint16H1WideCroutonTensor>({1, 1, 128, 1}, 300, 0.25f);
  auto& out = ts.make<QUint16H1WideCroutonTensor>({1, 1, 128, 1}, 9000, 0.75f);
  std::vector<uint16_t> v(128);
  for (uint32_t c = 0; c < 128; ++c) at(in, 0, 0, c, 0) = v[c] = uint16_t(rng() % 2000);
  ASSERT_EQ(cumsum_wide_crouton_qu16_1x1x128x1(out, in, p.axis, p.ex, p.rev), 0);
  const auto want = model_fixed(v, 300, 0.25f, 9000, 0.75f, 1);
  for (uint32_t c = 0; c < 128; ++c) ASSERT_EQ(at(out, 0, 0, c, 0), want[c]) << c;
  // The 128 columns fill four blocks of 32. In each run of 64 halfwords the first two are channel
  // 0 of two columns, and the other 62 belong to channels the tensor does not have, which must
  // come out as zero.
  for (unsigned b = 0; b < 4; ++b) {
    auto const* h = static_cast<uint16_t const*>(out.blocktab_ptr()[b]);
    for (unsigned k = 0; k < 1024; ++k)
      if (k % 64 > 1) {
        ASSERT_EQ(h[k], 0) << b << " " << k;
      }
  }
  // The depth form on the H1 wide layout.
  auto& i2 = ts.make<QUint16H1WideCroutonTensor>({1, 1, 1, 128}, 0, 1.0f);
  auto& o2 = ts.make<QUint16H1WideCroutonTensor>({1, 1, 1, 128}, 0, 1.0f);
  for (uint32_t d = 0; d < 128; ++d) at(i2, 0, 0, 0, d) = 1;
  ASSERT_EQ((cumsum_crouton_qu16_1x1x1x128<QUint16H1WideCroutonTensor, 1>(o2, i2, p.axis, p.ex, p.rev)), 0);
  for (uint32_t d = 0; d < 128; ++d) ASSERT_EQ(at(o2, 0, 0, 0, d), d + 1);
  // Inputs at the offset give the output offset; sums past the top clamp.
  for (uint32_t c = 0; c < 128; ++c) at(in, 0, 0, c, 0) = 300;
  ASSERT_EQ(cumsum_wide_crouton_qu16_1x1x128x1(out, in, p.axis, p.ex, p.rev), 0);
  for (uint32_t c = 0; c < 128; ++c) ASSERT_EQ(at(out, 0, 0, c, 0), 9000);
  for (uint32_t c = 0; c < 128; ++c) at(in, 0, 0, c, 0) = 65535;
  // The last sum is 65235 * 128 = 8350080; a third of it is far above 16 bits, so the final column
  // must clamp at 65535.
  ASSERT_EQ(cumsum_wide_crouton_qu16_1x1x128x1(out, in, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(at(out, 0, 0, 127, 0), 65535);
}

// Besides wrong extents, this covers tensors of an accepted shape whose first element is not at
// the start of the first block. The entry points address whole blocks, so such tensors have to be
// turned away.
TEST(CumSumFixed, TensorsNotOfTheShapeOrNotAtABlockOriginAreRefused) {
  zp_test::LogCapture cap;
  Params p;
  Tensors ts;
  auto& a = ts.make<QUint16CroutonTensor>({1, 1, 2, 128}, 0, 1.0f);
  auto& b = ts.make<QUint16CroutonTensor>({1, 1, 1, 128}, 0, 1.0f);
  EXPECT_EQ((cumsum_crouton_qu16_1x1x1x128<QUint16CroutonTensor, 1>(b, a, p.axis, p.ex, p.rev)), -1);
  EXPECT_EQ((cumsum_crouton_qu16_1x1x1x128<QUint16CroutonTensor, 1>(a, b, p.axis, p.ex, p.rev)), -1);
  auto& c = ts.make<QUint16CroutonTensor>({1, 1, 1, 64}, 0, 1.0f);
  EXPECT_EQ((cumsum_crouton_qu16_1x1x1x128<QUint16CroutonTensor, 1>(c, c, p.axis, p.ex, p.rev)), -1);
  auto& d = ts.make<QUint16CroutonTensor>({1, 1, 1, 65}, 0, 1.0f);
  // Both depths are valid by themselves; the call fails because output and input differ.
  EXPECT_EQ((cumsum_crouton_qu16_1x1x1xd_impl<QUint16CroutonTensor, 1>(d, c, p.axis, p.ex, p.rev)), -1);
  auto const* blk = static_cast<uint8_t const*>(c.blocktab_ptr()[0]);
  EXPECT_EQ(blk[0], kCanary);
  PaddedCroutons pc;
  auto& off = pc.make<QUint16CroutonTensor>({1, 1, 1, 40}, {0, 1, 0, 0}, 0, 1.0f);
  EXPECT_EQ((cumsum_crouton_qu16_1x1x1xd_impl<QUint16CroutonTensor, 1>(off, off, p.axis, p.ex, p.rev)), -1);
  // A depth pad of exactly one chunk is still refused, although the data then starts on a chunk
  // boundary.
  auto& deep = pc.make<QUint16CroutonTensor>({1, 1, 1, 40}, {0, 0, 0, 32}, 0, 1.0f);
  EXPECT_EQ((cumsum_crouton_qu16_1x1x1xd_impl<QUint16CroutonTensor, 1>(deep, deep, p.axis, p.ex, p.rev)), -1);
  auto& w = ts.make<QUint16H1WideCroutonTensor>({1, 1, 96, 1}, 0, 1.0f);
  EXPECT_EQ(cumsum_wide_crouton_qu16_1x1x128x1(w, w, p.axis, p.ex, p.rev), -1);
  EXPECT_TRUE(cap.contains("cumsum:"));
}

// Returns the entries and appends their signatures to sigs in the same order, so with an empty
// sigs on entry index i means the same row in both. Registration has to run before the records are
// read.
std::vector<trisk::OpImplEntry const*> entries(char const* file, std::vector<std::string>* sigs) {
  trisk::register_builtin_ops();
  std::vector<trisk::OpImplEntry const*> r;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) r.push_back(&rec->impls[i]), sigs->push_back(rec->sigs + rec->impls[i].sig_off);
  }
  return r;
}

// The map is keyed by signature, so a duplicate row would vanish in it; the separate comparison of
// e.size() catches that.
TEST(CumSumShapesSignatures, SignaturesAlternateFlagsAndPackages) {
  std::vector<std::string> sigs;
  const auto e = entries("reduce/cumsum_shapes.cpp", &sigs);
  std::map<std::string, std::pair<int, std::string>> got;
  for (size_t i = 0; i < e.size(); ++i) got[sigs[i]] = {e[i]->flag, std::string(e[i]->tag, e[i]->tag_len)};
  const std::map<std::string, std::pair<int, std::string>> want = {
      {"CumSum_5d_batch_opt@f5B*2.fi.fB*2", {0, "core"}},
      {"CumSum_5d_batch_opt@f5i.f5B.fi.fB*2", {0, "core"}},
      {"cumsum_1x1x1x128_crouton@CH*2.fi.fB*2", {1, "core"}},
      {"cumsum_1x1x1x128_crouton^010@CH*2.fi.fB*2", {0, "core"}},
      {"cumsum_1x1x1x128_crouton^010@W1H*2.fi.fB*2", {0, "Qu16_h1w32d32"}},
      {"cumsum_1x1x128x1_crouton@W1H*2.t.fB*2", {0, "Qu16_h1w32d32"}},
      {"cumsum_1x1x1xd_crouton@CH*2.fi.fB*2", {1, "core"}},
      {"cumsum_1x1x1xd_crouton^010@CH*2.fi.fB*2", {0, "core"}}};
  EXPECT_EQ(e.size(), want.size());
  EXPECT_EQ(got, want);
}

TEST(CumSumShapesGraphs, EveryRowFromItsSignatureThroughTheInterface) {
  OpRunner runner;
  std::vector<std::string> sigs;
  entries("reduce/cumsum_shapes.cpp", &sigs);
  std::mt19937 rng(9);
  for (auto const& sig : sigs) {
    // The signature text decides the whole case. A missing ^010 means version 0, except for the
    // width row, which has no such mark and yet follows version 1; the model call below makes that
    // exception.
    const bool batch = sig.rfind("CumSum_5d", 0) == 0, wide = sig.find("W1H") != std::string::npos,
               width = sig.find("1x1x128x1") != std::string::npos, v0 = sig.find("^010") == std::string::npos;
    OpTensor in, out;
    OpTensor axis{"fi", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<int32_t>{0})};
    OpTensor flag{"fB", {1, 1, 1, 1}, 0, 1.0f, {0}};
    std::vector<int64_t> want;
    if (batch) {
      const bool i32 = sig.find("f5i") != std::string::npos;
      in = {"f5B", {2, 3, 1, 5, 1}, 10, 0.5f, {}, true};  // graph outputs count four dims
      out = {i32 ? "f5i" : "f5B", {2, 3, 1, 5, 1}, i32 ? 0 : 4, i32 ? 1.0f : 0.25f, {}};
      std::vector<uint8_t> q(30);
      for (auto& x : q) x = uint8_t(rng());
      in.elements = q;
      for (uint32_t i = 0; i < 30; ++i) {
        const int64_t r = rounding_product(int32_t(q[i]) - 10, requant_of(i32 ? 0.5f : 2.0f));
        // A slab is 3 * 1 * 5 * 1 = 15 elements, so want[i - 15] is the same lane one batch
        // earlier, already clamped for 8 bits. The first slab starts from the output offset 4, or
        // from 0 for 32 bits.
        int64_t y = (i < 15 ? (i32 ? 0 : 4) : want[i - 15]) + r;
        if (!i32) y = y < 0 ? 0 : y > 255 ? 255 : y;
        want.push_back(y);
      }
    } else {
      // Depth 45 is one full chunk of 32 channels plus a partial one of 13.
      const uint32_t D = width ? 1 : sig.find("1x1x1xd") != std::string::npos ? 45 : 128, W = width ? 128 : 1;
      const std::string tag = wide ? "W1H" : "CH";
      in = {tag, {1, 1, W, D}, 200, 1.5f, {}, true};
      out = {tag, {1, 1, W, D}, 50, 1.0f, {}};
      // This row declares its axis operand as t, so it is fed a float tensor here in place of the
      // int32 one.
      if (width) axis.tag = "ff", axis.elements = bytes_of(std::vector<float>{2.0f});
      std::vector<uint16_t> v(W * D);
      // Codes 190 to 219 lie on both sides of the offset 200. The largest possible sum, 19 * 128 =
      // 2432, becomes 3648 + 50, so nothing reaches the upper clamp and hides an error.
      for (auto& x : v) x = uint16_t(190 + rng() % 30);
      in.elements = bytes_of(v);
      for (auto y : model_fixed(v, 200, 1.5f, 50, 1.0f, width || !v0 ? 1 : 0)) want.push_back(y);
    }
    auto r = runner.run(sig, {in, axis, flag, flag}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const unsigned eb = element_bytes(out.tag);
    ASSERT_EQ(r.elements.size(), eb * want.size()) << sig;
    for (size_t i = 0; i < want.size(); ++i) {
      uint32_t g = 0;
      // g is zeroed first, so on a little-endian host one- and two-byte elements come out
      // zero-extended; four-byte ones are sign-extended in the comparison.
      std::memcpy(&g, &r.elements[eb * i], eb);
      ASSERT_EQ(eb == 4 ? int64_t(int32_t(g)) : int64_t(g), want[i]) << sig << " " << i;
    }
  }
}

}  // namespace
}  // namespace cumsum_shapes_test
}  // namespace ops_int_test

// Power: the vector path's tiles against its element rule on all 65,536 codes,
// the rule against the real power, its sign and zero rules, three slices on
// three threads, the handovers to the reference, the reference itself, and
// the registrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/elementwise/power.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/split14_model.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace power_test {
namespace {

using fH = QuantUint16Tensor;
using cH = QUint16CroutonTensor;
using ff = PlainFloatTensor;

// Operands for one 16-bit Power call: base x, exponent e, multiplier a and addend b. ts is
// declared first because members are initialized in declaration order and the references are bound
// to tensors it makes.
struct Power16 {
  Tensors ts;
  fH& x;
  fH& e;
  ff& a;
  ff& b;
  // The defaults, multiplier 1 and addend 0, keep a call on the vector path; other values make it
  // hand over to the reference.
  Power16(std::vector<uint32_t> dims, int32_t off_in, float step_in, float ev, float av = 1.0f, float bv = 0.0f)
      : x(ts.make<fH>(dims, off_in, step_in)), e(ts.make<fH>({1, 1, 1, 1}, 0, 1.0f / 1024)),
        a(ts.make<ff>({1, 1, 1, 1})), b(ts.make<ff>({1, 1, 1, 1})) {
    // The exponent is stored in steps of 1/1024 from offset 0, so it has to lie between 0 and just
    // under 64. 2.0 becomes 2048; 7.3 becomes 7475, which reads back as about 7.2998.
    at(e, 0, 0, 0, 0) = uint16_t(std::lround(ev * 1024));
    at(a, 0, 0, 0, 0) = av;
    at(b, 0, 0, 0, 0) = bv;
  }
  fH& out(std::vector<uint32_t> dims, int32_t off, float step) { return ts.make<fH>(dims, off, step); }
};

TEST(PowerVector, EveryCodeFollowsTheElementRuleAndTheRealPower) {
  for (float ev : {0.5f, 1.0f, 2.0f, 3.0f, 1.0f / 1024}) {
    SCOPED_TRACE(ev);
    // 4 * 128 * 128 = 65,536 elements, room for each 16-bit code exactly once.
    Power16 p({1, 4, 128, 128}, 30000, 0.001f, ev);
    auto& o = p.out({1, 4, 128, 128}, 1000, 0.002f);
    // Code i is stored at flat position i. Code 20000 goes to height 1, width 28, depth 32, since
    // 16384 + 28 * 128 + 32 = 20000.
    for (uint32_t i = 0; i < 65536; ++i) at(p.x, 0, i / 16384, (i / 128) % 128, i % 128) = uint16_t(i);
    ASSERT_EQ((trisk::power_16_sarn_impl<fH, ff, fH>(o, p.x, p.e, p.a, p.b, trisk::OsS(1))), 0);
    // The scales come from the tensors themselves, so the expected values start from the same
    // floats as the op and can be compared exactly.
    const trisk::power_fixed::Params pr =
        trisk::power_fixed::params(ev, p.x.interface_scale(), 30000, o.interface_scale_recip(), 1000);
    for (uint32_t i = 0; i < 65536; ++i) {
      const uint16_t got = at(o, 0, i / 16384, (i / 128) % 128, i % 128);
      ASSERT_EQ(got, trisk::power_fixed::element(pr, uint16_t(i))) << i;
      // Close to the real |x|^e (odd e keeps the sign) where the result is in range.
      const double xv = (double(i) - 30000) * 0.001;
      // The power is taken of |x|, so 0.5 gives a real result for negative x too.
      double y = std::pow(std::fabs(xv), double(ev));
      if ((ev == 3.0f || ev == 1.0f) && xv < 0) y = -y;  // odd exponents keep the sign
      const double q = 1000 + y / 0.002;
      // Leaves out results near either end of the 16-bit range, where clipping applies, and bases
      // close to zero, where the fixed-point input has few significant bits.
      if (q > 50 && q < 65000 && std::fabs(xv) > 0.05) {
        // The tolerance is 3 codes or 0.4 percent, whichever is larger. For code 32000 and
        // exponent 2, x is 2, the result 4 and q = 1000 + 2000 = 3000, so 12 codes are allowed.
        ASSERT_NEAR(got, q, std::max(3.0, q * 0.004)) << i << " x=" << xv;
      }
    }
    // The 256 bytes behind the output must keep their fill, which shows that whole-vector stores
    // stay inside the storage.
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(o)[i], kCanary);
  }
}

// Croutons whose depth starts inside a 32-channel chunk (or a whole chunk
// in): each output element follows the element rule on its own input
// element, and an output starting inside a chunk keeps every byte that is
// not one of its elements; two threads' shares together.
TEST(PowerVector, DepthPadsInsideAChunkTakeTheirOwnElements) {
  // pin and pout are the leading pads of input and output in the order batch, height, width,
  // depth. In the first case depth 23 is channel 28 of the input's first chunk but channel 0 of
  // the output's second, because 23 + 5 = 28 and 23 + 9 = 32.
  struct Case {
    std::array<uint32_t, 4> dims;
    std::array<uint8_t, 4> pin, pout;
  } cases[] = {
      {{1, 5, 9, 40}, {0, 1, 2, 5}, {0, 0, 1, 9}},
      {{1, 9, 6, 20}, {0, 0, 0, 0}, {0, 2, 0, 17}},
      {{2, 4, 3, 33}, {0, 3, 1, 30}, {0, 0, 0, 0}},
      {{1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 64}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pads " << int(c.pin[3]) << "/" << int(c.pout[3]));
    PaddedCroutons pc;
    Tensors ts;
    auto& x = pc.make<cH>(c.dims, c.pin, 30000, 0.001f);
    auto& o = pc.make<cH>(c.dims, c.pout, 1000, 0.002f);
    auto& e = ts.make<fH>({1, 1, 1, 1}, 0, 1.0f / 1024);
    auto& a = ts.make<ff>({1, 1, 1, 1});
    auto& b = ts.make<ff>({1, 1, 1, 1});
    at(e, 0, 0, 0, 0) = 2048;  // exponent 2
    at(a, 0, 0, 0, 0) = 1.0f;
    at(b, 0, 0, 0, 0) = 0.0f;
    std::mt19937 rng(41);
    for (unsigned n = 0; n < c.dims[0]; ++n)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d) at(x, n, h, w, d) = uint16_t(rng());
    // The snapshot has to be taken before the op runs; it is what the bytes outside the elements
    // are compared with.
    const std::vector<uint8_t> before = PaddedCroutons::blocks_of(o);
    // One flag per byte of the output's blocks, set where the byte belongs to an element.
    std::vector<bool> own(before.size(), false);
    for (unsigned n = 0; n < c.dims[0]; ++n)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d) {
            // The element's block is found by address: the one whose 2048 bytes contain it. Both
            // bytes of the 16-bit element are then marked. Offset 34 in block 1 marks bytes 2082
            // and 2083, matching the block order of the snapshot.
            auto const* q = reinterpret_cast<uint8_t const*>(&at(o, n, h, w, d));
            for (unsigned k = 0; k < o.blocktab_len(); ++k) {
              auto const* blk = static_cast<uint8_t const*>(o.blocktab_ptr()[k]);
              if (q >= blk && q < blk + 2048) own[size_t{k} * 2048 + size_t(q - blk)] = own[size_t{k} * 2048 + size_t(q - blk) + 1] = true;
            }
          }
    // The low half of the slice value is the number of slices and the upper half the index, so k =
    // 1 gives 0x10002. Both calls are needed before the output is complete.
    for (unsigned k = 0; k < 2; ++k)
      ASSERT_EQ((trisk::power_16_sarn_impl<cH, ff, fH>(o, x, e, a, b, trisk::OsS(2 | k << 16))), 0);
    const trisk::power_fixed::Params pr = trisk::power_fixed::params(2.0f, 0.001f, 30000, o.interface_scale_recip(), 1000);
    for (unsigned n = 0; n < c.dims[0]; ++n)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d)
            ASSERT_EQ(at(o, n, h, w, d), trisk::power_fixed::element(pr, at(x, n, h, w, d)))
                << n << "," << h << "," << w << "," << d;
    // The byte check is made for depth pads 9 and 17. Outputs with pad 0 or 64 start on a chunk
    // boundary, and their bytes outside the elements are not compared.
    if (c.pout[3] % 32 == 0) continue;
    const std::vector<uint8_t> after = PaddedCroutons::blocks_of(o);
    for (size_t i = 0; i < after.size(); ++i) {
      if (!own[i]) {
        ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
      }
    }
  }
}

// The fixed-point steps written out from their description, in plain 64-bit
// integers: the scale split (bits + 256, 14 mantissa bits, L and R with the
// pre-shift limit 1 from exponent 111), |x| in Q15, the normalized U, the
// logarithm and exponential polynomials on their segments, the Q10 product,
// the log2 split, the final shift and the sign and zero rules.
namespace steps {
int64_t sat(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
int64_t s16(int64_t v) { return sat(v, -32768, 32767); }
// Shifts right and rounds toward minus infinity for negative values as well. For v = -5 and n = 1
// it computes -((5 + 1) >> 1) = -3, the floor of -2.5.
int64_t floor_shift(int64_t v, int n) { return v >= 0 ? v >> n : -((-v + (int64_t{1} << n) - 1) >> n); }
// Subtracting 0x10000 reads a 16-bit pattern as negative: 0xEBA7 becomes -5209. In the coefficient
// tables the index is the segment, taken from the top two bits of the 16-bit argument.
const int64_t c5[4] = {0xEBA7 - 0x10000, 0xF6CF - 0x10000, 0xFB51 - 0x10000, 0xFD61 - 0x10000};
const int64_t c4[4] = {0x50DD, 0x3CA2, 0x2B68, 0x1F59}, c3[4] = {0x7FA2, 0x7864, 0x6BE5, 0x5E9A};
const int64_t c2[4] = {0xFFFF, 0xFEC8, 0xFAB3, 0xF426}, c1[4] = {0xB171, 0xB15D, 0xB0DB, 0xAFA4};
const int64_t d3[4] = {0x03DB, 0x049C, 0x0579, 0x068C}, d2[4] = {0x1EAA, 0x1D88, 0x1AEE, 0x1610};
const int64_t d1[4] = {0x58BB, 0x5907, 0x5A5A, 0x5E0C}, d0[4] = {0x0001, 0x0008, 0x0042, 0x0133};

// Computes one output code from one input code q. It uses nothing from power_fixed, so the
// comparison with the op does not check the implementation against itself.
uint16_t element(float e, float step_in, int64_t off_in, float inv_out, int64_t off_out, int64_t q) {
  // The exponent is rounded to a multiple of 1/256, and negative sums become 0 before the unsigned
  // conversion, which would be undefined for them. 1/1024 gives 0.25 + 0.5, so 0; 3.0 gives 768.
  const float t8 = e * 256.0f + 0.5f;
  const uint32_t u8 = t8 > 0.0f ? static_cast<uint32_t>(t8) : 0u;
  const int64_t E8 = static_cast<int16_t>(static_cast<uint16_t>(u8));
  // A split stands for m / 32768 * 2^(L - R). Multiplying by m * 2 and shifting right by 16
  // therefore applies the fraction m / 32768, leaving the power of two to the shifts.
  const Split14 in = split14(step_in * 32768.0f, 1), out = split14(inv_out, 1);
  // 1: |x| in Q15.
  const int64_t ad = q > off_in ? q - off_in : off_in - q;
  // The left shift comes before the multiply to keep precision, the right shift after it.
  // Saturating to 32 bits in between decides the result for large inputs, so the order matters.
  const int64_t X = sat(floor_shift((ad << in.L) * in.m * 2, 16), INT32_MIN, INT32_MAX) >> in.R;
  // 2: normalize.
  const int lz = X == 0 ? 32 : std::countl_zero(static_cast<uint32_t>(X));
  const int64_t k = 17 - lz;
  const uint64_t Xn = lz >= 32 ? 0 : (static_cast<uint64_t>(X) << lz) & 0xFFFFFFFFu;
  // U holds the 16 bits below the leading one. X = 49152, which is 1.5 in Q15, has lz = 16, so k =
  // 1 and U = 0x8000, the fraction one half.
  const int64_t U = static_cast<int64_t>((Xn >> 15) & 0xFFFF);
  // 3, 4: ln|x| in Q15.
  const unsigned s = static_cast<unsigned>(U >> 14);
  int64_t p = c5[s];
  // Each step multiplies by U and adds the next coefficient at half weight, then drops 16 bits.
  // Rounding down and saturating after every step is part of the result; one exact evaluation at
  // the end could differ by a code.
  p = s16(floor_shift(p * U + c4[s] * 32768, 16));
  p = s16(floor_shift(p * U - c3[s] * 32768, 16));
  p = s16(floor_shift(p * U + c2[s] * 32768, 16));
  p = s16(floor_shift(p * U - c1[s] * 32768, 16));
  // 22713 is ln 2 in Q15. The polynomial gives the logarithm of half the mantissa, which is why k
  // is one above the true exponent. For |x| = 2, k = 2 and p = -22713, so ln = 22713.
  const int64_t ln = k * 22713 + p;
  // 5: e ln|x| in Q10 from the low 32 bits of the product.
  const int64_t prod = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ln * E8)));
  // Q15 times Q8 is Q23, and dropping 13 bits leaves Q10. Saturation to 16 bits keeps y from -32
  // up to just under 32.
  const int64_t y = s16(floor_shift(prod, 13));
  // 6: log2 of the magnitude.
  const uint64_t z = static_cast<uint64_t>(y < 0 ? -y : y) * 23637u;
  const int64_t n = s16(static_cast<int64_t>(z >> 24));
  const int64_t f = static_cast<int64_t>((z >> 8) & 0xFFFF);
  // For negative y, 2^-(n + f) is rewritten as 2^-(n + 1) * 2^(1 - f) to keep the fraction
  // positive. With f = 0 this would be 65536, so it is capped to fit 16 bits.
  const int64_t fp = y < 0 ? std::min<int64_t>(65535, 65536 - f) : f;
  // 7: 2^f' in Q14.
  const unsigned s2 = static_cast<unsigned>(fp >> 14);
  int64_t r = d3[s2];
  r = s16(floor_shift(r * fp + d2[s2] * 32768, 16));
  r = s16(floor_shift(r * fp + d1[s2] * 32768, 16));
  r = s16(floor_shift(r * fp - d0[s2] * 32768, 16));
  // r is 2^f' - 1 in Q14, rounded down. At fp = 0 the last step gives -1, and the added 1 restores
  // exactly 16384, the Q14 one.
  const int64_t P = sat(r + 1 + 16384, 0, 65535);
  // 8, 9: scale and shift.
  const int64_t W = sat(floor_shift(P * out.m * 2, 16), INT32_MIN, INT32_MAX);
  // The 14 takes the Q14 format out again; negative y needs one shift more for the 2^-(n + 1)
  // above. For a power of 4 and inverse step 500, m = 32000 and L - R = 9. With P = 16384 and n =
  // 2, W = 16000 and t = -3, giving 2000 = 4 * 500.
  const int64_t t = s16(y >= 0 ? out.L - out.R - 14 + n : out.L - out.R - 15 - n);
  int64_t mag;
  // Shifts beyond 16 either way get fixed results, so the shift count below stays small enough for
  // 64-bit arithmetic.
  if (t > 16) {
    mag = 65535;
  } else if (t < -16) {
    mag = 0;
  } else {
    mag = sat(t >= 0 ? W * (int64_t{1} << t) : floor_shift(W, int(-t)), 0, 65535);
  }
  // 10, 11.
  int64_t o = std::min<int64_t>(65535, mag + off_out);
  // With E8 = 0 the power is 1 for any base, so neither the zero rule nor the sign rule may apply.
  if (E8 != 0) {
    // ln 0 has no finite value, so the result computed above is replaced by the output's zero
    // point.
    if (q == off_in) {
      o = off_out;
    } else if ((E8 & 511) == 256 && q < off_in) {
      // Mirrors the already clipped distance from the offset: with offset 20000, 20500 becomes
      // 19500. Results below 0 stop at 0.
      o = std::max<int64_t>(0, off_out - std::max<int64_t>(0, o - off_out));
    }
  }
  return static_cast<uint16_t>(o);
}
}  // namespace steps

// Compares the op with the written-out steps over a wide spread of scales and offsets, including
// input offsets at both ends of the range, where x has one sign only.
TEST(PowerVector, EveryCodeMatchesTheStepsWrittenOut) {
  struct Case {
    float e, step_in;
    int32_t off_in;
    float step_out;
    int32_t off_out;
  } cases[] = {
      {2.0f, 0.001f, 30000, 0.002f, 1000},    {3.0f, 0.01f, 32768, 0.05f, 20000},
      {0.5f, 1.0f / 3, 100, 0.25f, 0},        {1.5f, 1e-6f, 40000, 1e-7f, 7},
      {5.0f, 0.0004f, 32768, 100.0f, 30000},  {0.25f, 1.5f, 65535, 1e-5f, 65535},
      {7.3f, 0.00002f, 1, 0.01f, 12345},      {1.0f / 1024, 0.001f, 30000, 1.0f / 1024, 100},
      {1.0f, 0.001f, 0, 0.001f, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "e " << c.e << " step " << c.step_in << " out step " << c.step_out);
    Power16 p({1, 4, 128, 128}, c.off_in, c.step_in, c.e);
    auto& o = p.out({1, 4, 128, 128}, c.off_out, c.step_out);
    for (uint32_t i = 0; i < 65536; ++i) at(p.x, 0, i / 16384, (i / 128) % 128, i % 128) = uint16_t(i);
    ASSERT_EQ((trisk::power_16_sarn_impl<fH, ff, fH>(o, p.x, p.e, p.a, p.b, trisk::OsS(1))), 0);
    // The exponent as the op reads it: the quantized exponent tensor's real value.
    const float e = p.e.interface_scale() * static_cast<float>(int32_t{at(p.e, 0, 0, 0, 0)});
    for (uint32_t i = 0; i < 65536; ++i)
      ASSERT_EQ(at(o, 0, i / 16384, (i / 128) % 128, i % 128),
                steps::element(e, c.step_in, c.off_in, o.interface_scale_recip(), c.off_out, i))
          << i;
  }
}

TEST(PowerVector, SignAndZeroRules) {
  // Evaluates the element rule alone, with x = (q - 32768) * 0.01 and outputs in steps of 0.05
  // around 20000.
  const auto rule = [](float ev, uint16_t q) {
    return trisk::power_fixed::element(trisk::power_fixed::params(ev, 0.01f, 32768, 1.0f / 0.05f, 20000), q);
  };
  for (uint16_t d : {1, 7, 100, 500}) {
    EXPECT_EQ(rule(2.0f, uint16_t(32768 - d)), rule(2.0f, uint16_t(32768 + d))) << d;  // mirrored
    const int up = rule(3.0f, uint16_t(32768 + d)) - 20000, down = 20000 - rule(3.0f, uint16_t(32768 - d));
    EXPECT_EQ(up, down) << d;  // negated
    EXPECT_EQ(rule(0.5f, uint16_t(32768 - d)), rule(0.5f, uint16_t(32768 + d))) << d;  // |x|, not NaN
  }
  // Past the range the negation mirrors the clipped magnitude, floored at 0.
  EXPECT_EQ(rule(3.0f, 32768 + 3000), 65535);
  // The clipped magnitude is 65535 - 20000 = 45535, and 20000 - 45535 is below 0.
  EXPECT_EQ(rule(3.0f, 32768 - 3000), 0);
  EXPECT_EQ(rule(2.0f, 32768), 20000);                      // x = 0 gives the zero point
  EXPECT_EQ(rule(1.0f / 1024, 32768), rule(1.0f / 1024, 40000));  // E8 = 0: the quantized 1 everywhere
  EXPECT_EQ(trisk::power_fixed::params(1.0f / 1024, 1, 0, 1, 0).e8, 0);
  EXPECT_EQ(trisk::power_fixed::params(3.0f, 1, 0, 1, 0).e8, 768);
  const trisk::power_fixed::Split s = trisk::power_fixed::split(1.0f);
  // 16384 / 32768 * 2^1 is 1.
  EXPECT_EQ(s.M, 16384);
  EXPECT_EQ(s.L - s.R, 1);
}

// Three concurrent slices must leave the same bytes as a single call, so no tile may be skipped or
// touched by the wrong share.
TEST(PowerVector, ThreeSlicesOnThreeThreadsCoverEachTileOnce) {
  Power16 p({2, 21, 13, 70}, 30000, 0.001f, 2.0f);
  std::mt19937 rng(5);
  trisk::ops_int::for_each_element(trisk::ops_int::dims_of(p.x), [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    at(p.x, n, h, w, d) = uint16_t(rng());
  });
  auto& one = p.out({2, 21, 13, 70}, 1000, 0.01f);
  auto& three = p.out({2, 21, 13, 70}, 1000, 0.01f);
  ASSERT_EQ((trisk::power_16_sarn_impl<fH, ff, fH>(one, p.x, p.e, p.a, p.b, trisk::OsS(1))), 0);
  std::vector<std::thread> th;
  // k is captured by value because the loop changes it while earlier threads may still be
  // starting.
  for (unsigned k = 0; k < 3; ++k)
    th.emplace_back([&, k] {
      EXPECT_EQ((trisk::power_16_sarn_impl<fH, ff, fH>(three, p.x, p.e, p.a, p.b, trisk::OsS(3 | k << 16))), 0);
    });
  // The joins have to precede the comparison, which reads what the threads write.
  for (auto& t : th) t.join();
  EXPECT_EQ(std::memcmp(one.raw_data(), three.raw_data(), one.total_storage_bytes()), 0);
  // The shares: 3 x 4 = 12 positions, 4 each; 13 positions over 3: 5, 4, 4.
  unsigned next = 0;
  // Shares must follow on from each other without gap or overlap: for 13 positions they start at
  // 0, 5 and 9.
  for (unsigned k = 0; k < 3; ++k) {
    const auto s = trisk::power_fixed::share_of(13, trisk::OsS(3 | k << 16));
    EXPECT_EQ(s.first, next);
    next += s.count;
  }
  EXPECT_EQ(next, 13u);
}

// A multiplier other than 1, an addend other than 0 or an exponent with more than one element
// takes the call off the vector path. The first two are compared byte for byte with the reference,
// the last with the real power.
TEST(PowerVector, HandoversGiveTheReferencesBytes) {
  struct Case {
    char const* what;
    float e, a, b;
  } cases[] = {{"multiplier 2", 2.0f, 2.0f, 0.0f}, {"addend 0.5", 2.0f, 1.0f, 0.5f}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Power16 p({1, 3, 5, 40}, 30000, 0.001f, 0.0f, c.a, c.b);
    // The exponent tensor as a float step to reach negative values.
    auto& e = p.ts.make<fH>({1, 1, 1, 1}, 1024, 1.0f / 64);
    at(e, 0, 0, 0, 0) = uint16_t(1024 + std::lround(c.e * 64));
    std::mt19937 rng(8);
    trisk::ops_int::for_each_element({1, 3, 5, 40}, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      // Codes 25000 to 34999 around offset 30000 give bases of both signs, from -5 to just under
      // 5.
      at(p.x, n, h, w, d) = uint16_t(25000 + rng() % 10000);
    });
    auto& v = p.out({1, 3, 5, 40}, 1000, 0.01f);
    auto& r = p.out({1, 3, 5, 40}, 1000, 0.01f);
    ASSERT_EQ((trisk::power_16_sarn_impl<fH, ff, fH>(v, p.x, e, p.a, p.b, trisk::OsS(1))), 0);
    ASSERT_EQ((trisk::power_impl<fH, ff, fH>(r, p.x, e, p.a, p.b)), 0);
    EXPECT_EQ(std::memcmp(v.raw_data(), r.raw_data(), v.total_storage_bytes()), 0);
  }
  // An exponent of shape (1, 2, 1, 1): the reference.
  Power16 p({1, 2, 3, 4}, 0, 0.01f, 1.0f);
  auto& e2 = p.ts.make<fH>({1, 2, 1, 1}, 0, 1.0f / 1024);
  // Height 0 is squared and height 1 is raised to 1, so using a single exponent for the whole
  // tensor would show.
  at(e2, 0, 0, 0, 0) = 2048, at(e2, 0, 1, 0, 0) = 1024;
  trisk::ops_int::for_each_element({1, 2, 3, 4}, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    at(p.x, n, h, w, d) = uint16_t(100 + 10 * h + w + d);
  });
  auto& v = p.out({1, 2, 3, 4}, 0, 0.001f);
  ASSERT_EQ((trisk::power_16_sarn_impl<fH, ff, fH>(v, p.x, e2, p.a, p.b, trisk::OsS(1))), 0);
  for (unsigned w = 0; w < 3; ++w) {
    const double x0 = (100 + w) * 0.01, x1 = (110 + w) * 0.01;
    // For w = 0, height 0 holds 1.00 and gives 1 / 0.001 = 1000; height 1 holds 1.10 and gives
    // 1100.
    EXPECT_EQ(at(v, 0, 0, w, 0), uint16_t(std::nearbyint(x0 * x0 / 0.001)));
    EXPECT_EQ(at(v, 0, 1, w, 0), uint16_t(std::nearbyint(x1 / 0.001)));
  }
}

// A negative exponent stays on the vector path as E8 = 0: every element,
// the zero point too, is the quantized 1. Output step 1/1024: the inverse
// 1024 splits into M = 16384, L = 11, R = 0; 2^0 in Q14 is 16384, so
// W = 16384 * 16384 * 2 >> 16 = 8192, t = 11 - 0 - 14 = -3, 8192 >> 3 = 1024.
TEST(PowerVector, ANegativeExponentGivesTheQuantizedOneEverywhere) {
  for (float ev : {-1.0f, -0.5f, -100.0f}) {
    SCOPED_TRACE(ev);
    Power16 p({1, 3, 5, 40}, 30000, 0.001f, 0.0f);
    // Offset 8192 with step 1/64 reaches down to -128. The exponent -100 is stored as 8192 - 6400
    // = 1792.
    auto& e = p.ts.make<fH>({1, 1, 1, 1}, 8192, 1.0f / 64);
    at(e, 0, 0, 0, 0) = uint16_t(8192 + std::lround(ev * 64));
    std::mt19937 rng(8);
    trisk::ops_int::for_each_element({1, 3, 5, 40}, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      at(p.x, n, h, w, d) = uint16_t(25000 + rng() % 10000);
    });
    // Random codes may miss the zero point, so one element is set to it. It must also give 1,
    // since the zero rule is off when E8 is 0.
    at(p.x, 0, 1, 2, 3) = 30000;  // the zero point
    auto& v = p.out({1, 3, 5, 40}, 1000, 1.0f / 1024);
    zp_test::LogCapture cap(1);
    ASSERT_EQ((trisk::power_16_sarn_impl<fH, ff, fH>(v, p.x, e, p.a, p.b, trisk::OsS(1))), 0);
    EXPECT_TRUE(cap.contains("power:335:WARNING:=======Power SARN uint16 kernel fired=======\n"));
    // The result alone would not tell which path ran; the vector line present and the reference
    // line absent do.
    EXPECT_FALSE(cap.contains("power:120:"));
    trisk::ops_int::for_each_element({1, 3, 5, 40}, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      // The offset 1000 plus 1024, the code distance of a real 1 at step 1/1024.
      ASSERT_EQ(at(v, n, h, w, d), 2024) << n << h << w << d;
    });
  }
}

TEST(PowerReference, NaNStoresZeroAndOtherExtentsReadIndexZero) {
  Tensors ts;
  auto& x = ts.make<QuantUint8Tensor>({1, 1, 5, 1}, 100, 0.1f);
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 5, 1}, 10, 0.1f);
  auto& e = ts.make<ff>({1, 1, 3, 1});  // extent 3 against 5: index 0 only
  auto& a = ts.make<ff>({1, 1, 1, 1});
  auto& b = ts.make<ff>({1, 1, 1, 1});
  // The later exponents are 7 so that reading one of them would give visibly different results
  // from the square root.
  at(e, 0, 0, 0, 0) = 0.5f, at(e, 0, 0, 1, 0) = 7.0f, at(e, 0, 0, 2, 0) = 7.0f;
  at(a, 0, 0, 0, 0) = 1.0f, at(b, 0, 0, 0, 0) = 0.0f;
  const uint8_t xs[5] = {90, 104, 109, 100, 116};  // -1, 0.4, 0.9, 0, 1.6
  for (unsigned i = 0; i < 5; ++i) at(x, 0, 0, i, 0) = xs[i];
  ASSERT_EQ((trisk::power_impl<QuantUint8Tensor, ff, ff>(o, x, e, a, b)), 0);
  // NaN is stored as raw code 0, not as the output's zero point 10.
  EXPECT_EQ(at(o, 0, 0, 0, 0), 0);  // sqrt(-1): NaN
  for (unsigned i = 1; i < 5; ++i) {
    const double y = std::sqrt((xs[i] - 100) * 0.1);
    // Code 116 is 1.6, its root about 1.265, so 10 + 12.65 rounds to 23.
    EXPECT_EQ(at(o, 0, 0, i, 0), uint8_t(std::nearbyint(10 + y / 0.1))) << i;
  }
  // With a batch of 0 there is nothing to compute, and the call still has to report success.
  auto& z = ts.make<QuantUint8Tensor>({0, 1, 5, 1});
  EXPECT_EQ((trisk::power_impl<QuantUint8Tensor, ff, ff>(z, z, e, a, b)), 0);
}

// The reference announces itself with the output's dims above level 0, also
// when the vector path hands over to it; the fixed-point line is not logged then.
TEST(PowerReference, TheReferenceLineAboveLevelZero) {
  Power16 p({2, 3, 5, 7}, 0, 0.01f, 2.0f);
  // An exponent with two elements forces the vector entry point to hand over, so the same log line
  // can be checked from both entry points.
  auto& e2 = p.ts.make<fH>({1, 2, 1, 1}, 0, 1.0f / 1024);
  at(e2, 0, 0, 0, 0) = 2048, at(e2, 0, 1, 0, 0) = 1024;
  auto& v = p.out({2, 3, 5, 7}, 0, 0.001f);
  for (int level : {0, 1}) {
    zp_test::LogCapture cap(level);
    ASSERT_EQ((trisk::power_impl<fH, ff, fH>(v, p.x, p.e, p.a, p.b)), 0);
    EXPECT_EQ(cap.contains("power:120:WARNING:Power using reference code in(b x h x w x d)=2x3x5x7\n"), level > 0);
    // Drops the line of the direct call; otherwise the handover check could pass on it.
    cap.clear();
    ASSERT_EQ((trisk::power_16_sarn_impl<fH, ff, fH>(v, p.x, e2, p.a, p.b, trisk::OsS(1))), 0);
    EXPECT_EQ(cap.contains("power:120:WARNING:Power using reference code in(b x h x w x d)=2x3x5x7\n"), level > 0);
    EXPECT_FALSE(cap.contains("power:335:"));
  }
}

TEST(PowerSignatures, TheRegisteredSignatures) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is rebuilt from pointer and length, and records from other sources are skipped so
    // that the name and size checks apply to Power alone.
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/power.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::Power");
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x72u);
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  std::set<std::string> want;
  // The signatures run over five operands: output, base, exponent, multiplier and addend. In
  // fH*2.CH.ff*2 the output and base are fH, the exponent is CH and the last two are ff.
  for (char const* s : {"fB*2.ff*3", "fB*3.ff*2", "FB*2.ff*3", "FB*3.ff*2", "cB*2.ff*3", "cB*3.ff*2", "CB*2.ff*3",
                        "CB*3.ff*2", "fH*2.ff*3", "FH*2.ff*3", "cH*2.ff*3", "CH*2.ff*3", "CH*2.t*3", "FH*2.t.ff*2",
                        "FH*2.t*3", "t*5", "fH*2.CH.ff*2", "fH*2.FH.ff*2", "FH*2.CH.ff*2", "FH*3.ff*2",
                        "cH*2.CH.ff*2", "cH*2.FH.ff*2", "CH*3.ff*2", "CH*2.FH.ff*2", "fH*3.ff*2", "FH*2.fH.ff*2",
                        "cH*2.fH.ff*2", "CH*2.fH.ff*2"})
    want.insert(std::string("Power@") + s);
  EXPECT_EQ(got, want);
}


// Runs Power as a graph node picked by its signature, then checks the returned bytes with the same
// element rule as the direct calls.
TEST(PowerGraph, RunsFromItsSignatures) {
  OpRunner runner;
  std::vector<uint16_t> x(1 * 3 * 5 * 40);
  // The codes run from the input offset 30000 to 34999, so the bases are zero or positive.
  for (size_t i = 0; i < x.size(); ++i) x[i] = uint16_t(30000 + (i * 37) % 5000);
  const float one = 1.0f, zero = 0.0f;
  OpTensor in{"fH", {1, 3, 5, 40}, 30000, 0.001f, bytes_of(x), false};
  OpTensor e{"fH", {1, 1, 1, 1}, 0, 1.0f / 1024, bytes_of(std::vector<uint16_t>{2048}), true};
  OpTensor a{"ff", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<float>{one}), true};
  OpTensor b{"ff", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<float>{zero}), true};
  OpTensor out{"fH", {1, 3, 5, 40}, 100, 0.001f, {}};
  auto r = runner.run("Power@fH*3.ff*2", {in, e, a, b}, out);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // The runner returns bytes, and each 16-bit element takes two of them.
  std::vector<uint16_t> got(r.elements.size() / 2);
  std::memcpy(got.data(), r.elements.data(), r.elements.size());
  ASSERT_EQ(got.size(), x.size());
  const auto p = trisk::power_fixed::params(2.0f, 0.001f, 30000, 1.0f / 0.001f, 100);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(got[i], trisk::power_fixed::element(p, x[i])) << i;
}

}  // namespace
}  // namespace power_test
}  // namespace ops_int_test

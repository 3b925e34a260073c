// Fused deformable attention: the fast sums (D = 32, P = 4 and 8) and the
// general case bit-exact against a model of the stated steps and near a
// float model, locations wholly outside (the marker of the fast case), 16-bit
// weights, and the refusals of depths, constants and working tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ops/resize/grid_sample.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {
namespace deform_attn_test {
namespace {

OpTensor fi(std::vector<int32_t> v) { return tensor("fi", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }

// Positions are 8-bit codes centred on 128 and weights are plain integer codes, held in 32 bits so
// that one scene type serves both widths. Query n of point p in batch b sits at index (b * P + p)
// * Nq + n, doubled in loc for its (x, y) pair.
struct Attn {
  uint32_t B, H, W, D, P, Q1, Q2;
  bool wide;
  std::vector<uint8_t> value, loc;  // value [B, H, W, D]; loc per batch P x Nq (x, y) pairs
  std::vector<uint32_t> wts;        // [B, P, Nq]
  std::vector<int32_t> coef;
  int32_t zv = 20, zo = 10;
  // With these scales the value-to-output ratio is 0.05 / 0.04 = 1.25. sa stays 0 until scene()
  // sets it from the weight width, and run() and both models depend on it.
  float sv = 0.05f, so = 0.04f, sa = 0;
  uint32_t Nq() const { return Q1 * Q2; }
};

Attn scene(uint32_t B, uint32_t H, uint32_t W, uint32_t D, uint32_t P, uint32_t Q1, uint32_t Q2, bool wide,
           uint32_t seed) {
  // Aggregate initialization: the order must follow the field declarations, and zv, zo and the
  // scales keep their defaults.
  Attn a{B, H, W, D, P, Q1, Q2, wide, {}, {}, {}, {}};
  a.sa = wide ? 1.0f / 65535 : 1.0f / 255;
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < B * H * W * D; ++i) a.value.push_back(uint8_t(rng()));
  const uint32_t Nq = a.Nq();
  for (uint32_t i = 0; i < B * P * Nq * 2; ++i) a.loc.push_back(uint8_t(rng()));
  // Query 1 of each batch: every point wholly outside (codes (0, 0) map to column and row -1.5).
  for (uint32_t b = 0; b < B && Nq > 1; ++b)
    for (uint32_t p = 0; p < P; ++p) a.loc[((b * P + p) * Nq + 1) * 2] = a.loc[((b * P + p) * Nq + 1) * 2 + 1] = 0;
  // Weights of a query sum to the full code.
  const uint32_t full = wide ? 65535 : 255;
  a.wts.assign(B * P * Nq, 0);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t n = 0; n < Nq; ++n) {
      uint32_t left = full;
      for (uint32_t p = 0; p < P; ++p) {
        // A point other than the last takes at most half of what remains, and the last takes the
        // rest, so the sum is exact. With 255 and P = 4 the last point still gets at least 32.
        const uint32_t w = p + 1 == P ? left : rng() % (left / 2 + 1);
        a.wts[(b * P + p) * Nq + n] = w;
        left -= w;
      }
    }
  // 16.16 fixed-point slope and centre for x, then y. For W = 7 they are 2304 and 196608: code 128
  // gives column 3, the middle, and code 0 gives -294912 + 196608 = -98304, which is -1.5.
  a.coef = {int32_t((W + 2) * 65536.0 / 256.0), int32_t((W - 1) * 32768), int32_t((H + 2) * 65536.0 / 256.0),
            int32_t((H - 1) * 32768)};
  return a;
}

// The stated steps.
std::vector<uint8_t> model(Attn const& a) {
  // M is the output multiplier in fixed point. The default scales give 321.25, rounded to 321, for
  // 8-bit weights, and about 320.005, rounded to 320, for 16-bit ones, where the factor 256 makes
  // up for the larger shift s.
  const float m = a.wide ? 65536.0f * 256.0f * a.sv * a.sa / a.so : 65536.0f * a.sv * a.sa / a.so;
  // K takes out what the value's zero offset adds to the sum and puts the output's offset in:
  // roughly 0.05 * 20 / 0.04 - 10 = 15. It is one constant for the whole call, so it fits only
  // queries whose weights sum to the full code.
  const float k = a.wide ? a.sv * float(a.zv) * (256.0f * a.sa) * 255.0f / a.so - float(a.zo)
                         : a.sv * float(a.zv) * a.sa * 255.0f / a.so - float(a.zo);
  const uint32_t M = uint32_t(std::floor(double(m) + 0.5)), K = uint32_t(std::trunc(double(k)));
  const unsigned s = a.wide ? 15 : 7;
  const bool fast = a.D == 32 && (a.P == 4 || a.P == 8);
  const uint32_t Nq = a.Nq();
  std::vector<uint8_t> out;
  for (uint32_t b = 0; b < a.B; ++b)
    for (uint32_t n = 0; n < Nq; ++n) {
      std::vector<uint32_t> S(a.D, 0);
      bool any = false;
      for (uint32_t p = 0; p < a.P; ++p) {
        const size_t l = ((size_t(b) * a.P + p) * Nq + n) * 2;
        const int32_t x = a.coef[0] * (int32_t(a.loc[l]) - 128) + a.coef[1];
        const int32_t y = a.coef[2] * (int32_t(a.loc[l + 1]) - 128) + a.coef[3];
        // The low 16 bits with the arithmetic shift below act as a floor for negative positions
        // too: -98304 splits into column -2 and fraction 0x8000, so both columns, -2 and -1, are
        // outside.
        const uint32_t fx = uint32_t(x) & 0xFFFF, fy = uint32_t(y) & 0xFFFF;
        // The x weights drop to 15 bits, which keeps each product below 2^31. ax + bx is 32767 for
        // any fraction, so the halving loses no share between the two columns.
        const uint32_t ax = (65535 - fx) >> 1, bx = fx >> 1, ay = 65535 - fy, by = fy;
        const uint64_t bil[4] = {uint64_t(ay) * ax, uint64_t(ay) * bx, uint64_t(by) * ax, uint64_t(by) * bx};
        const int32_t cols[4] = {x >> 16, (x >> 16) + 1, x >> 16, (x >> 16) + 1};
        const int32_t rows[4] = {y >> 16, y >> 16, (y >> 16) + 1, (y >> 16) + 1};
        for (unsigned t = 0; t < 4; ++t) {
          const uint64_t pw = (bil[t] * a.wts[(size_t(b) * a.P + p) * Nq + n]) >> 16;
          // Rounds to a 16-bit weight. A tap exactly on a pixel with code 255 has pw = 8355457,
          // and (8355457 + 64) >> 7 = 65277, a little under 255 * 256.
          const uint32_t w = uint32_t(std::min<uint64_t>((pw + (1u << (s - 1))) >> s, 65535));
          const bool valid = cols[t] >= 0 && rows[t] >= 0 && cols[t] < int32_t(a.W) && rows[t] < int32_t(a.H);
          any = any || valid;
          // An outside tap contributes the zero offset, not 0. Skipping it would leave the sum
          // short of the share that K subtracts later.
          for (uint32_t c = 0; c < a.D; ++c)
            S[c] += w * (valid ? a.value[((size_t(b) * a.H + rows[t]) * a.W + cols[t]) * a.D + c] : uint32_t(a.zv));
        }
      }
      for (uint32_t c = 0; c < a.D; ++c) {
        // The shortcut needs every tap of all P points outside; a single valid one sends the query
        // through the arithmetic.
        if (fast && !any) {
          out.push_back(uint8_t(a.zo));
          continue;
        }
        const int64_t t = (((int64_t(int32_t(S[c])) * M) >> 16) + 128) >> 8;
        const uint32_t s16 = uint32_t(std::min<int64_t>(std::max<int64_t>(t, 0), 65535));
        // The subtraction stops at 0. Results from 256 to 32767 then saturate to 255, while those
        // with the top bit set become 0, as a negative signed word would.
        const uint32_t d = s16 > K ? s16 - K : 0;
        out.push_back(d >= 32768 ? 0 : uint8_t(std::min(d, 255u)));
      }
    }
  return out;
}

// Real arithmetic: the attention-weighted bilinear samples, an outside tap 0.
std::vector<float> real_model(Attn const& a) {
  std::vector<float> out;
  const uint32_t Nq = a.Nq();
  for (uint32_t b = 0; b < a.B; ++b)
    for (uint32_t n = 0; n < Nq; ++n)
      for (uint32_t c = 0; c < a.D; ++c) {
        double r = 0;
        for (uint32_t p = 0; p < a.P; ++p) {
          const size_t l = ((size_t(b) * a.P + p) * Nq + n) * 2;
          const double x = (a.coef[0] * (double(a.loc[l]) - 128) + a.coef[1]) / 65536.0;
          const double y = (a.coef[2] * (double(a.loc[l + 1]) - 128) + a.coef[3]) / 65536.0;
          const double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
          auto v = [&](double row, double col) {
            // Real 0 here matches the integer model's zero-offset code, since (zv - zv) * sv is 0.
            if (row < 0 || col < 0 || row >= a.H || col >= a.W) return 0.0;
            return (double(a.value[((size_t(b) * a.H + size_t(row)) * a.W + size_t(col)) * a.D + c]) - a.zv) * a.sv;
          };
          const double s = (1 - fy) * ((1 - fx) * v(y0, x0) + fx * v(y0, x0 + 1)) +
                           fy * ((1 - fx) * v(y0 + 1, x0) + fx * v(y0 + 1, x0 + 1));
          r += s * a.wts[(size_t(b) * a.P + p) * Nq + n] * a.sa;
        }
        // Left unclamped; the comparison in the test limits it to 0..255.
        out.push_back(float(r / a.so + a.zo));
      }
  return out;
}

// Two areas of two bytes per point and query, the first padded to a multiple of 64. For P = 6 and
// 75 queries that is 450 slots: 900 rounds up to 960, plus 900 makes 1860.
uint32_t work_size(Attn const& a) {
  const uint32_t slots = a.P * a.Nq();
  return (2 * slots + 63) / 64 * 64 + 2 * slots;
}

OpRunner::Result run(OpRunner& runner, Attn const& a, uint32_t work) {
  // Wide weights are laid out low byte first.
  std::vector<uint8_t> wb;
  for (uint32_t w : a.wts) {
    wb.push_back(uint8_t(w));
    if (a.wide) wb.push_back(uint8_t(w >> 8));
  }
  const std::string wt = a.wide ? "FH" : "FB";
  // The signature counts the two outputs before the inputs: output, working tensor, value and
  // locations make four FB, and the weights are the fifth operand, FB or FH.
  return runner.run(a.wide ? "fused_deform_attn@FB*4.FH.fi" : "fused_deform_attn@FB*5.fi",
                    {tensor("FB", {a.B, a.H, a.W, a.D}, a.value, a.zv, a.sv),
                     tensor("FB", {a.B, a.P, a.Nq(), 2}, a.loc, 128, 1.0f / 128),
                     tensor(wt, {a.B, a.P, a.Nq(), 1}, wb, 0, a.sa), fi(a.coef)},
                    {out_of("FB", {a.B, a.Q1, a.Q2, a.D}, a.zo, a.so), out_of("FB", {1, 1, 1, work})}, 0);
}

TEST(FusedDeformAttn, FastAndGeneralCasesAreTheModelAndNearTheRealValue) {
  OpRunner runner;
  struct Case {
    uint32_t D, P;
    bool wide;
  };
  // D = 32 with P = 6, and P = 4 or 8 with another depth, check that the fast case needs both
  // conditions.
  const std::vector<Case> cases = {{32, 4, false}, {32, 8, false}, {20, 6, false}, {32, 6, false},
                                   {20, 4, false}, {1, 8, false},  {32, 4, true},  {32, 8, true},
                                   {20, 6, true}};
  uint32_t seed = 1;
  for (auto const& c : cases) {
    const Attn a = scene(2, 5, 7, c.D, c.P, 3, 25, c.wide, seed++);
    auto r = run(runner, a, work_size(a));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0) << c.D << " " << c.P;
    const auto want = model(a);
    ASSERT_EQ(r.elements, want) << "D " << c.D << " P " << c.P << " wide " << c.wide;
    const auto real = real_model(a);
    const bool fast = c.D == 32 && (c.P == 4 || c.P == 8);
    for (size_t i = 0; i < want.size(); ++i) {
      // Drops the channel, then the batch: with D = 20, element 1530 is 1530 / 20 = 76, and 76 %
      // 75 = 1, query 1 of the second batch.
      const uint32_t n = uint32_t(i / c.D) % a.Nq();
      // Query 1 lies wholly outside: the zero offset in the fast case, the
      // offset term's rounding in the general one.
      if (n == 1) {
        if (fast) {
          EXPECT_EQ(want[i], a.zo) << i;
        } else {
          EXPECT_NEAR(want[i], a.zo, 1) << i;
        }
        continue;
      }
      EXPECT_NEAR(double(want[i]), std::min(std::max(double(real[i]), 0.0), 255.0), 2.0)
          << "D " << c.D << " P " << c.P << " wide " << c.wide << " at " << i;
    }
  }
}

TEST(FusedDeformAttn, TheStatedWordLimitsAndSmallWorkingTensorsGive2) {
  OpRunner runner;
  const Attn a = scene(1, 4, 4, 32, 4, 2, 8, false, 77);
  EXPECT_EQ(run(runner, a, work_size(a)).status, 0);
  // 4 points x 16 queries are 64 slots, so 128 + 128 = 256 bytes are needed and 255 are offered.
  EXPECT_EQ(low_byte(run(runner, a, work_size(a) - 1).status), 2u);  // short of the transposed layout
  Attn deep = scene(1, 4, 4, 33, 6, 2, 8, false, 78);               // general case past 32 channels
  EXPECT_EQ(low_byte(run(runner, deep, work_size(deep)).status), 2u);
  Attn bigm = a;
  bigm.so = 0.0001f;  // M = 65536 x 0.05 / 255 / 0.0001 > 65535
  EXPECT_EQ(low_byte(run(runner, bigm, work_size(a)).status), 2u);
  Attn negk = a;
  negk.zo = 200;  // K = 25 - 200
  EXPECT_EQ(low_byte(run(runner, negk, work_size(a)).status), 2u);
  // A value whose result reaches 32768 after the offset term: sat8 turns it into 0.
  Attn hot = scene(1, 2, 2, 32, 4, 1, 1, false, 79);
  std::fill(hot.value.begin(), hot.value.end(), 255);
  // Code 128 is position 0.5 on both axes of the 2 x 2 map, so all four taps are valid.
  hot.loc = {128, 128, 128, 128, 128, 128, 128, 128};
  hot.wts = {255, 255, 255, 255};  // four times the full weight
  hot.so = 0.0004f;                // M = 32125, K = 2500 - 10
  auto r = run(runner, hot, work_size(hot));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, model(hot));
  // The scaled sum, near 127,500, is capped at 65535; less K it is about 63045, still above 32767.
  EXPECT_EQ(r.elements.at(0), 0);
}

// Direct call: a refusal writes nothing.
TEST(FusedDeformAttn, RefusalsLeaveTheOutputUnchanged) {
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor_TCM>({1, 1, 4, 40}, 10, 0.04f);
  // Far more than the 64 + 16 bytes that 8 slots need, and the other shapes agree, which leaves
  // the depth of 40 as the ground for refusal.
  auto& work = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 4096});
  auto& value = ts.make<QuantUint8Tensor_TCM>({1, 2, 2, 40}, 20, 0.05f);
  auto& loc = ts.make<QuantUint8Tensor_TCM>({1, 2, 4, 2});
  auto& w = ts.make<QuantUint8Tensor_TCM>({1, 2, 4, 1}, 0, 1.0f / 255);
  auto& coef = ts.make<Int32Tensor>({1, 1, 1, 4});
  EXPECT_EQ((fused_deform_attn_ci_impl<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>(out, work, value, loc, w, coef)),
            2);
  EXPECT_TRUE(untouched(out));
}

}  // namespace
}  // namespace deform_attn_test
}  // namespace ops_int_test

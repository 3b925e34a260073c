// Cos and Sin on 16-bit tensors: a scalar model of the phase, fold, cubic
// and requantization over every code for a table of steps and offsets, the
// real functions within the scheme's error, the worked cases, the
// registered rows and graphs of all twelve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/cos_sin_16.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace cos_sin_16_test {
namespace {

int64_t s16(int64_t v) { return std::clamp<int64_t>(v, -32768, 32767); }

int64_t model(int64_t q, int32_t z_in, float s_in, int32_t z_out, float s_out, bool sgn, bool sine) {
  // The table is indexed by function, then by coefficient from the cubic term down to the
  // constant, then by the quarter of the folded range.
  static const int64_t K[2][4][4] = {
      {{1950, 5902, 8809, 10394}, {40985, 46801, 55430, 62432}, {24, 1526, 5846, 11029}, {32769, 32634, 31904, 30619}},
      {{-5197, -4405, -2951, -975}, {34, 1286, 5694, 14642}, {25738, 26082, 28334, 35125}, {1, 33, 421, 2148}}};
  // The phase step is scaled so that 65536 phase units make one full turn. With a step of 1/4096,
  // P is 166886, and 6434 codes from the offset give phase 16384, a quarter turn.
  const double P = std::round(double(s_in) / M_PI * 2147483648.0);
  const float f = static_cast<float>(0x1p-14 / double(s_out) * 0.9999899864196777);
  uint32_t b;
  std::memcpy(&b, &f, 4);
  // Adding half of bit 9 rounds the scale to 14 fraction bits, and a carry runs into the exponent
  // correctly. For s_out = 1/16384 the scale 0.99999 rounds up to 1.0: e becomes 127 and M 0x4000.
  b += 0x100;
  const int64_t e = (b >> 23) & 0xFF, M = 0x4000 | ((b >> 9) & 0x3FFF);
  const int64_t L = e > 126 ? e - 126 : 0, R = e < 126 ? 126 - e : 0;
  // The offsets are cut to 16 bits in the signedness of the codes, so 40000 becomes -25536 in the
  // signed form.
  const int64_t zi = sgn ? int16_t(z_in) : uint16_t(z_in), zo = sgn ? int16_t(z_out) : uint16_t(z_out);
  // The phase is taken from the distance to the offset, so codes on either side of it share one
  // magnitude; the side is kept in neg, which only the sine uses.
  const int64_t a = std::llabs(q - zi);
  const bool neg = q < zi;
  const int64_t p = static_cast<int64_t>(std::fmod(std::floor(P * double(a) / 65536.0), 65536.0));
  const int64_t h = p % 32768;
  const bool upper = p >= 32768, second = h >= 16384;
  // The second quarter turn is mirrored onto the first, and the result is stretched to 0 to 65532.
  // The top two bits of u then choose the column of the table.
  const int64_t u = ((second ? 32767 - h : h) * 4) % 65536;
  auto const& k = K[sine];
  const int64_t s = u / 16384;
  // The cubic is evaluated from the highest coefficient, with a floor and a 16-bit saturation
  // after each step. For cosine at u = 0 the last step is floor(32769 / 2) = 16384, which is 1.0
  // in units of 2^-14.
  int64_t y = k[0][s];
  y = s16(int64_t(std::floor((double(y) * u - double(k[1][s]) * 32768) / 65536)));
  y = s16(int64_t(std::floor((double(y) * u + double(k[2][s]) * 32768) / 65536)));
  y = s16(int64_t(std::floor((double(y) * u + (sine ? -1 : 1) * double(k[3][s]) * 32768) / 65536)));
  // The sine's cubic gives half the value less one unit, so it is put back here: at u = 0 the last
  // step is floor(-0.5) = -1, and m is 0.
  const int64_t m = sine ? 2 * (y + 1) : y;
  // Sine is negative in the second half turn, and a code below the offset flips that. Cosine is
  // negative in the middle two quarters, where exactly one of upper and second is true.
  const bool negative = sine ? (upper != neg) : (upper != second);
  // The left shift saturates at 32 bits before the right shift and the rounding, so a very fine
  // output step gives a large value and not a wrapped one.
  const double w = std::clamp(double(m * M) * std::ldexp(1.0, int(L)), -2147483648.0, 2147483647.0);
  const int64_t v0 = static_cast<int64_t>(std::floor(w / std::ldexp(1.0, int(R))));
  // The magnitude is rounded and clamped before the sign is applied. Results on both sides of
  // z_out are therefore mirror images, which the symmetry checks need to hold exactly.
  const int64_t v = std::clamp<int64_t>(static_cast<int64_t>(std::floor((double(v0) + 16384) / 32768)), 0, 65535);
  const int64_t r = negative ? zo - v : zo + v;
  return sgn ? std::clamp<int64_t>(r, -32768, 32767) : std::clamp<int64_t>(r, 0, 65535);
}

struct Quant {
  int32_t z_in;
  float s_in;
  int32_t z_out;
  float s_out;
};
std::vector<Quant> quants() {
  // The rows range from a step of 3.0, almost half a turn per code, to an output step of 1e-6 that
  // saturates most results. The offsets are unsigned codes; the signed runs reinterpret their low
  // 16 bits.
  return {{32768, 1.0f / 4096, 32768, 1.0f / 16384}, {0, 0.001f, 30000, 1.0f / 30000}, {1000, 0.0123f, 100, 0.001f},
          {32768, 3.0f, 40000, 1.0f / 8192},         {65535, 1e-4f, 5, 1.0f / 60000},   {20000, 0.5f, 32768, 1e-6f}};
}

int32_t run(Quant const& q, int32_t code, bool sgn, bool sine) {
  return trisk::cossin16::element(trisk::cossin16::params(q.z_in, q.s_in, q.z_out, q.s_out, sgn, sine), code);
}

TEST(CosSin16Rule, EveryCodeMatchesTheModel) {
  for (auto const& q : quants())
    for (bool sgn : {false, true})
      for (bool sine : {false, true}) {
        // The parameters depend only on the quantization and the two flags, so they are built once
        // and reused for all 65536 codes.
        const auto p = trisk::cossin16::params(q.z_in, q.s_in, q.z_out, q.s_out, sgn, sine);
        for (int c = 0; c < 65536; ++c) {
          const int32_t code = sgn ? c - 32768 : c;
          ASSERT_EQ(trisk::cossin16::element(p, code), model(code, q.z_in, q.s_in, q.z_out, q.s_out, sgn, sine))
              << "step " << q.s_in << " signed " << sgn << " sine " << sine << " code " << code;
        }
      }
}

// z_out ± 0.99999 |f(x)| / s_out, within the cubic's units of 2^-14 and
// the phase's rounding (|x| · 2^-16 of a turn per unit).
TEST(CosSin16Rule, TheRealFunctionsWithinTheSchemesError) {
  for (auto const& q : quants())
    for (bool sine : {false, true})
      for (int c = 0; c < 65536; c += 3) {
        const double x = (c - q.z_in) * double(q.s_in);
        const double want = q.z_out + 0.99999 * (sine ? std::sin(x) : std::cos(x)) / q.s_out;
        // Points whose true value lies outside the code range are skipped, because clamping there
        // would count as error.
        if (want < 0 || want > 65535) continue;
        // One phase unit is 2π / 65536 radians; the second factor allows for the rounded phase
        // step, whose error grows with the distance from the offset.
        const double phase_err = 2 * M_PI / 65536 * (1 + std::fabs(x) * 1e-6);
        // One output unit covers the final rounding, and the errors of the cubic and the phase are
        // divided by the output step to bring them into the same units.
        const double tol = 1.0 + (4 * 0x1p-14 + phase_err) / q.s_out;
        ASSERT_NEAR(run(q, c, false, sine), want, tol) << "step " << q.s_in << " sine " << sine << " code " << c;
      }
}

TEST(CosSin16Rule, TheWorkedCases) {
  const Quant q{32768, 1.0f / 4096, 32768, 1.0f / 8192};
  const double unit = 8192 * 0.99999;
  EXPECT_NEAR(run(q, 32768, false, false), 32768 + unit, 1);
  EXPECT_NEAR(run(q, 32768, false, true), 32768, 4 * 0x1p-14 * 8192);
  // x = π/2 (6434 steps of 1/4096 is 1.5708).
  EXPECT_NEAR(run(q, 32768 + 6434, false, true), 32768 + unit, 2);
  EXPECT_NEAR(run(q, 32768 + 6434, false, false), 32768, 4 * 0x1p-14 * 8192 + 1);
  for (int d = 1; d < 30000; d += 97) {
    // Equality is exact, not approximate, since both codes have the same distance from the offset.
    // The output stays within about 8192 of 32768, so no clamp disturbs the symmetry.
    EXPECT_EQ(run(q, 32768 + d, false, false), run(q, 32768 - d, false, false)) << d;
    EXPECT_EQ(run(q, 32768 + d, false, true) - 32768, 32768 - run(q, 32768 - d, false, true)) << d;
  }
  // x and x + 2π: 25736 steps is 2π to 0.3 ppm.
  for (int d = -5000; d < 5000; d += 37) EXPECT_NEAR(run(q, 32768 + d, false, true), run(q, 32768 + d + 25736, false, true), 2) << d;
  // Signed codes: -100 and 100 about z_in 0.
  const Quant qs{0, 0.01f, 0, 1.0f / 16384};
  EXPECT_EQ(run(qs, -100, true, false), run(qs, 100, true, false));
  EXPECT_EQ(run(qs, -100, true, true), -run(qs, 100, true, true));
  EXPECT_NEAR(run(qs, 100, true, true), 16384 * 0.99999 * std::sin(1.0), 4);
  // An output step too fine for |cos|: saturated.
  EXPECT_EQ(run({32768, 0.001f, 32768, 1e-6f}, 32768, false, false), 65535);
  EXPECT_EQ(run({0, 0.001f, 0, 1e-6f}, 0, true, false), 32767);
  EXPECT_EQ(run({0, 0.001f, 0, 1e-6f}, 1571, true, true), 32767);
  EXPECT_EQ(run({0, 0.001f, 0, 1e-6f}, -1571, true, true), -32768);
}

TEST(CosSin16Signatures, TheRegisteredRowsAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::pair<std::string, std::string>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "unary/cos_sin_16.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      got.insert({rec->names + rec->impls[i].name_off, rec->sigs + rec->impls[i].sig_off});
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u);
    }
  }
  std::set<std::pair<std::string, std::string>> want;
  // Two functions times six type pairs give the twelve rows. Name and signature are compared as a
  // pair, so a right signature under the wrong name fails.
  for (std::string f : {"Cos", "Sin"})
    for (std::string t : {"fh", "Fh", "cH", "CH", "FH", "fH"}) want.insert({"q::" + f, f + "_16@" + t + "*2"});
  EXPECT_EQ(got, want);
}

TEST(CosSin16Graphs, EveryRowAgreesWithTheModel) {
  OpRunner runner;
  for (auto const& dims : std::vector<std::vector<uint32_t>>{{1, 16, 32, 128}, {2, 3, 5, 33}, {1, 11, 6, 40}})
    for (std::string f : {"Cos", "Sin"})
      for (std::string tag : {"fh", "Fh", "cH", "CH", "FH", "fH"}) {
        // A lower-case h at the end of the tag marks signed codes, and upper-case H unsigned ones.
        const bool sgn = tag.back() == 'h';
        const Quant q = sgn ? Quant{-100, 0.002f, 200, 1.0f / 10000} : Quant{30000, 0.002f, 32768, 1.0f / 10000};
        OpTensor in = tensor_of(tag, dims, 5, q.z_in, q.s_in);
        if (dims[1] == 16)
          for (uint32_t i = 0; i < in.count(); ++i) std::memcpy(&in.elements[2 * i], &i, 2);
        const std::string sig = f + "_16@" + tag + "*2";
        auto r = runner.run(sig, {in}, out_of(tag, dims, q.z_out, q.s_out));
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        for (uint32_t i = 0; i < in.count(); ++i) {
          uint16_t xu, yu;
          std::memcpy(&xu, &in.elements[2 * i], 2);
          std::memcpy(&yu, &r.elements[2 * i], 2);
          const int64_t x = sgn ? int16_t(xu) : xu, y = sgn ? int16_t(yu) : yu;
          ASSERT_EQ(y, model(x, q.z_in, q.s_in, q.z_out, q.s_out, sgn, f == "Sin")) << sig << " element " << i;
        }
      }
}

TEST(CosSin16Bodies, WritesOnlyItsElementsAndRefusesSmallOutputs) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, 3, 4, 32}, 0, 0.01f);
  auto& out = ts.make<QUint16CroutonTensor>({1, 3, 4, 32}, 0, 0.001f);
  ASSERT_EQ((cos_sin_16<QUint16CroutonTensor, 0>(out, in)), 0);
  auto& fi = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  auto& fo = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  ASSERT_EQ((cos_sin_16<QuantUint16Tensor, 1>(fo, fi)), 0);
  auto const* t = static_cast<uint8_t const*>(fo.raw_data());
  // The output holds 3 x 5 x 7 = 105 elements of two bytes, so the 256 bytes from offset 210 on
  // must still be canary.
  for (unsigned k = 2 * 105; k < 2 * 105 + 256; ++k) ASSERT_EQ(t[k], kCanary) << k;
  auto& small = ts.make<QuantUint16Tensor>({1, 3, 5, 6}, 0, 0.5f);
  // With depth 6 the output has 90 elements for the input's 105; the body must return -1 and log
  // both shapes.
  EXPECT_EQ((cos_sin_16<QuantUint16Tensor, 1>(small, fi)), -1);
  EXPECT_TRUE(cap.contains("output 1x3x5x6 cannot hold the input's 1x3x5x7 elements"));
}

}  // namespace
}  // namespace cos_sin_16_test
}  // namespace ops_int_test

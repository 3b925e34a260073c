// Log_16, Logit and Logit_qu16_opt: the fixed-point logarithm and the
// optimized logit against scalar models of their steps over every code, the
// real functions within the schemes' error, the references through graphs,
// the registered rows and the debug lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/logit.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/references.h"
#include "tests/ops/common/split14_model.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace logit_test {
namespace {

using Split = Split14;
// Saturates to the signed 16-bit range, so 32768 becomes 32767. The polynomial models pass each
// intermediate sum through it, because a sum left unsaturated would carry a different value into
// the next step.
int64_t s16(int64_t v) { return std::clamp<int64_t>(v, -32768, 32767); }
double fl(double v) { return std::floor(v); }
// One Horner step on a 16-bit fraction u: floor(p * u / 65536 + sign * c / 2), then saturation.
// With u = 0 only the constant is left, so c = 32674 with sign -1 gives -16337, and c = 45425 with
// sign -1 gives floor(-22712.5) = -22713. Both terms stay near 2^31 in magnitude, so the double
// sum is exact and the floor is the only rounding before saturation.
int64_t step(int64_t p, int64_t u, int64_t c, int sign) {
  return s16(static_cast<int64_t>(fl((double(p) * u + sign * double(c) * 32768) / 65536)));
}

// ---- The logarithm's steps.
int64_t log_model(int64_t x, int32_t z_in, float s_in, int32_t z_out, float s_out) {
  // One row of coefficients for each quarter of the mantissa fraction, picked below by the top two
  // bits of f. Within a row the order is the order of use, from the leading coefficient down to
  // the constant.
  static const int64_t c[4][5] = {{-5209, 20701, 32674, 65535, 45425},
                                  {-2353, 15522, 30820, 65224, 45405},
                                  {-1199, 11112, 27621, 64179, 45275},
                                  {-671, 8025, 24218, 62502, 44964}};
  // The reciprocal is taken in single precision here just as log_of takes it. Forming it in double
  // could change the last bit of the multiplier and break the exact comparison over all codes.
  const Split A = split14(s_in * 32768.0f, 1), B = split14((1.0f / s_out) * 0x1p-15f * 0.99999f, 0);
  // The output offset is raised by R bits and half a unit, 2^(R-1), is added so that the final
  // division by 2^R rounds. With R = 0 there is no division to round, and the offset goes in
  // alone.
  const double O = B.R == 0 ? z_out : double(z_out) * std::ldexp(1.0, int(B.R)) + std::ldexp(1.0, int(B.R - 1));
  // Codes at or below the input offset all become 0, so the logarithm never sees a negative
  // argument.
  const int64_t d = std::max<int64_t>(x - z_in, 0);
  // Rescales d to the real input in Q15, with a floor after each of the two divisions. The cap at
  // 2^32 - 1 keeps the cast to uint32_t defined: with a step of 7.5, codes above 17476 stand for
  // 131072 or more and would need a 33rd bit.
  const double t = std::min(fl(fl(std::ldexp(double(d) * A.m, int(A.L)) / 32768) / std::ldexp(1.0, int(A.R))),
                            4294967295.0);
  const uint32_t tw = static_cast<uint32_t>(t);
  // Testing n > 0 first stops the loop before a shift by 32, which would be undefined. For tw = 0
  // the loop ends at once with n = 32; for tw = 1 it ends with n = 31.
  int n = 32;
  while (n > 0 && (tw >> (32 - n)) != 0) --n;  // leading zeros
  // The exponent is one more than floor(log2) of the real input, and the polynomial makes up for
  // it by starting at -22713. An input of 1 has tw = 32768 and n = 16, so E = 1, f = 0 and l =
  // 22713 - 22713 = 0.
  const int64_t E = 17 - n;
  // Shifts the leading one up to bit 16, where the mask drops it and keeps the 16 bits below as
  // the fraction. For tw = 3, n is 30 and the shifted value 0x18000 leaves f = 0x8000, which
  // selects row 2. The shift is done in 64 bits so that no bit is lost on the way.
  const int64_t f = tw == 0 ? 0 : static_cast<int64_t>((uint64_t{tw} << n) >> 15) & 0xFFFF;
  auto const& k = c[f >> 14];
  int64_t p = k[0];
  p = step(p, f, k[1], 1);
  p = step(p, f, k[2], -1);
  p = step(p, f, k[3], 1);
  p = step(p, f, k[4], -1);
  // Q15 sum of exponent and mantissa parts. For tw = 0 it is -15 * 22713 - 22713 = -363408, which
  // is -11.09 after division by 32768.
  const int64_t l = E * 22713 + p;
  const double r = std::ldexp(fl(double(l) * B.m / 32768), int(B.L));
  // The clamp comes before the cast, so an offset far out of range, such as -70000000, ends as 0
  // and not as a wrapped code.
  return static_cast<int64_t>(std::clamp(fl((r + O) / std::ldexp(1.0, int(B.R))), 0.0, 65535.0));
}

// Both steps are stored as steps, not reciprocals. The helpers log_of and logit_of invert s_out
// when they call the parameter builders, while the models take s_out itself and invert it inside.
struct Quant {
  int32_t z_in;
  float s_in;
  int32_t z_out;
  float s_out;
};
std::vector<Quant> log_quants() {
  // The rows reach the edges of the model. A negative z_in makes code 0 a positive input (5000 *
  // 1e-4 = 0.5), step 7.5 saturates the Q15 input, s_out = 1000 leaves nearly constant outputs,
  // and z_out = -70000000 puts every result at the lower clamp.
  return {{0, 1.0f / 4096, 45000, 1.0f / 4096}, {100, 0.01f, 32768, 0.001f}, {32768, 1.0f / 65536, 50000, 1.0f / 2048},
          {0, 1.0f, 0, 0.0002f},                 {0, 7.5f, 1000, 0.01f},      {1000, 0.37f, 2000, 0.5f},
          {-5000, 1e-4f, 40000, 1e-3f},         {0, 0.01f, 65000, 1000.0f},  {0, 0.01f, -70000000, 1e-3f}};
}

uint16_t log_of(Quant const& q, uint16_t x) {
  return trisk::log16::log_element(trisk::log16::log_params(q.z_in, q.s_in, q.z_out, 1.0f / q.s_out), x);
}

TEST(Log16Rule, EveryCodeMatchesTheModel) {
  for (auto const& q : log_quants())
    for (int x = 0; x < 65536; ++x)
      ASSERT_EQ(log_of(q, static_cast<uint16_t>(x)), log_model(x, q.z_in, q.s_in, q.z_out, q.s_out))
          << "step " << q.s_in << " x " << x;
}

// z_out + 0.99999 ln(v) / s_out, truncated, within the quartic's 3 units
// of Q15, the Q15 input's truncation and the mantissas' rounding.
TEST(Log16Rule, TheRealFunctionWithinTheSchemesError) {
  for (auto const& q : log_quants())
    for (int x = 0; x < 65536; x += 3) {
      // Computed in double from the code itself, so the reference shares none of the fixed-point
      // steps under test.
      const double v = (x - q.z_in) * double(q.s_in);
      // Below 1/32 the truncation of the Q15 input dominates, and the range ends at 65536 before
      // the 32-bit cap can act. The test on want below skips results that the output clamp would
      // change.
      if (v < 1.0 / 32 || v >= 65536.0) continue;
      const double want = q.z_out + 0.99999 * std::log(v) / q.s_out;
      if (want < 0 || want > 65535) continue;
      // The error in ln is divided by s_out to turn it into output codes. The 1 / (v * 32768) part
      // is one lost Q15 unit relative to v: at v = 1/32 it is 1/1024, about one code when s_out is
      // 0.001. The last term grows with the distance from z_out, as a relative error of the
      // multiplier does.
      const double tol = 1.0 + (4.0 / 32768 + 1.0 / (v * 32768) + 0x1p-14) / q.s_out + std::fabs(want - q.z_out) * 0x1p-14;
      ASSERT_NEAR(log_of(q, static_cast<uint16_t>(x)), want, tol) << "step " << q.s_in << " x " << x;
    }
  // At or below z_in: ln(2^-16) = -11.09 before the requantization.
  const Quant q{1000, 0.01f, 40000, 0.001f};
  EXPECT_NEAR(log_of(q, 1000), 40000 - 11.09 * 1000, 3);
  // Code 0 lies below z_in = 1000, so it is raised to a difference of 0 and gives the same code as
  // z_in itself.
  EXPECT_EQ(log_of(q, 0), log_of(q, 1000));
}

// ---- The optimized logit's steps.
int64_t logit_model(int64_t x, int32_t z_in, float s_in, int32_t z_out, float s_out, float eps) {
  // A7 serves inputs from 0.5 up to 0.75 and B7 those from 0.75 on. In both, the top two bits of
  // the segment's fraction u choose the row.
  static const int64_t A7[4][7] = {{70, 8906, 13361, 10785, 4919, 32769, 121},
                                   {421, 7369, 11995, 10144, 4751, 32746, 120},
                                   {1320, 1, 0, 0, 1, 31571, 0},
                                   {-871, 20918, 42507, 46882, 29478, 41552, 1417}};
  static const int64_t B7[4][7] = {{144, 5950, 22169, 17561, 7888, 13106, 17997},
                                   {664, 8151, 20253, 16675, 7659, 13075, 17999},
                                   {2344, 21088, 1, 1, 1, 11209, 18188},
                                   {376, 0, 47702, 57847, 39462, 25524, 16034}};
  // Rounds half up and turns anything at or below -0.5 into 0, so no bound or threshold is
  // negative.
  auto rnd = [](double v) { return v <= -0.5 ? int64_t{0} : static_cast<int64_t>(v + 0.5); };
  const float inv = 1.0f / s_out;
  // These bounds use single-precision arithmetic, unlike the thresholds below, which use double.
  // With eps = 0.2 and a step of 1/65536, lo is 13107.2 rounded to 13107 and hi is 52428.8 rounded
  // to 52429.
  const int64_t lo = rnd(eps / s_in + float(z_in)), hi = rnd(float(1.0f - eps) / s_in + float(z_in));
  const double s = s_in;
  // The breakpoints 0.5 and 0.75 and the segment offsets, in input codes. For a step of 1/65536
  // they are H = 32768, Q = 49152, T2 = 131072, T5 = 327680 and K = 43713.
  const int64_t H = rnd(0.5 / s), Q = rnd(0.75 / s), T2 = rnd(2 / s), T5 = rnd(5 / s), K = rnd(0.667 / s) & 0xFFFF;
  const Split SA = split14(inv * 0x1p-15f * 0.99999f, 0), SB = split14(inv * 0x1p-14f * 0.99999f, 0);
  const int64_t xc = std::clamp(x, lo, hi), d = std::max<int64_t>(xc - z_in, 0);
  // Inputs under one half are mirrored to 2H - d, so the polynomials only cover the upper half.
  // The comparison is strict: d = H takes the direct path and is not reflected back at the end.
  const bool below = d < H;
  const int64_t d2 = below ? 2 * H - d : d;
  int64_t p;
  Split S;
  if (d2 < Q) {
    // Stretches the range from 0.5 to 0.75 over a 16-bit fraction. With a step of 1/65536, d2 =
    // 32768 gives 0 and d2 = 49151 gives 65532.
    const int64_t u = (4 * d2 - T2) & 0xFFFF;
    auto const& a = A7[u >> 14];
    p = a[0];
    p = step(p, u, a[1], 1);
    p = s16(p - 4285);
    p = step(p, u, a[2], -1);
    p = s16(p + 6690);
    p = step(p, u, a[3], 1);
    p = s16(p - 4028);
    p = step(p, u, a[4], -1);
    p = s16(p + 2460);
    p = step(p, u, a[5], 1);
    p = step(p, u, a[6], -1);
    // Cancels the constant of the step before it exactly at the midpoint: u = 0 leaves floor(-121
    // / 2) = -61, and adding 61 gives 0, so an input of one half maps to z_out itself.
    p = s16(p + 61);
    S = SA;
  } else {
    // The multiplier 6.667 is split into 6 and a 16-bit fraction K. With a step of 1/65536, d2 =
    // 49152 gives 294912 + 32784 - 327680 = 16. Near 0.9 the fraction passes 16 bits: d2 = 58982
    // gives 65553, which the mask turns into 17.
    const int64_t u = (6 * d2 + ((d2 * K) >> 16) - T5) & 0xFFFF;
    auto const& b = B7[u >> 14];
    p = b[0];
    p = step(p, u, b[1], -1);
    p = s16(p + 3060);
    p = step(p, u, b[2], -1);
    p = s16(p + 11357);
    p = step(p, u, b[3], 1);
    p = s16(p - 8170);
    p = step(p, u, b[4], -1);
    p = s16(p + 5255);
    p = step(p, u, b[5], 1);
    p = step(p, u, b[6], 1);
    // This polynomial is held at half the scale of the other, hence the doubled factor in SB. At u
    // = 0 it ends at 17997 / 2 = 8998, and 2 * 8998 / 2^14 = 1.098, close to ln 3.
    S = SB;
  }
  const double O = S.R == 0 ? z_out : double(z_out) * std::ldexp(1.0, int(S.R)) + std::ldexp(1.0, int(S.R - 1));
  // The scaled value is saturated to 32 bits before the offset is added. Clamping after the
  // addition would give other results for very small output steps.
  const double sh = std::clamp(std::ldexp(fl(double(2 * p) * S.m / 32768), int(S.L)), -2147483648.0, 2147483647.0);
  int64_t y = static_cast<int64_t>(std::clamp(fl((sh + O) / std::ldexp(1.0, int(S.R))), 0.0, 65535.0));
  // Mirrors the output of a reflected input around H, giving 2H - y, with both differences stopped
  // at 0. The mirror uses H and not z_out, so it yields the negated logit only when the two are
  // equal.
  if (below) y = std::max<int64_t>(0, H - std::max<int64_t>(0, y - H));
  return y;
}

uint16_t logit_of(Quant const& q, float eps, uint16_t x) {
  return trisk::log16::logit_element(trisk::log16::logit_params(q.z_in, q.s_in, q.z_out, 1.0f / q.s_out, eps), x);
}

TEST(LogitOptRule, EveryCodeMatchesTheModel) {
  // In each row z_out equals H, the code of one half: 32768 for a step of 1/65536, 16384 for
  // 1/32768 and 30000 for 1/60000.
  for (auto const& q : {Quant{0, 1.0f / 65536, 32768, 1.0f / 4096}, Quant{0, 1.0f / 65536, 32768, 1.0f / 8192},
                        Quant{0, 1.0f / 32768, 16384, 1.0f / 2048}, Quant{100, 1.0f / 60000, 30000, 0.001f},
                        Quant{0, 1.0f / 65536, 32768, 1.0f}})
    for (float eps : {1e-4f, 0.01f, 0.2f}) {
      // The parameters depend only on the row and eps, so they are built once and reused for all
      // 65536 codes.
      const auto p = trisk::log16::logit_params(q.z_in, q.s_in, q.z_out, 1.0f / q.s_out, eps);
      for (int x = 0; x < 65536; ++x)
        ASSERT_EQ(trisk::log16::logit_element(p, static_cast<uint16_t>(x)),
                  logit_model(x, q.z_in, q.s_in, q.z_out, q.s_out, eps))
            << "step " << q.s_in << " eps " << eps << " x " << x;
    }
}

// Where the variant holds (s_in = 1/65536, z_out = H, p below 0.9 after the
// reflection; here up to 0.89): within the polynomials' error of the real logit.
TEST(LogitOptRule, TheRealFunctionAndTheSymmetry) {
  const Quant q{0, 1.0f / 65536, 32768, 1.0f / 4096};
  for (int x = 7209; x < 58327; ++x) {  // p in [0.11, 0.89)
    const double p = x / 65536.0;
    const double want = 32768 + 0.99999 * std::log(p / (1 - p)) * 4096;
    ASSERT_NEAR(logit_of(q, 1e-4f, static_cast<uint16_t>(x)), want, 8) << x;
  }
  EXPECT_EQ(logit_of(q, 1e-4f, 32768), 32768);
  // Codes 16384 and 49152 are 0.25 and 0.75. The first is mirrored to 2 * 32768 - 16384 = 49152,
  // so both run the same polynomial on the same u, and the equality below can be exact.
  const int a = logit_of(q, 1e-4f, 16384), b = logit_of(q, 1e-4f, 49152);
  EXPECT_EQ(a - 32768, 32768 - b);
  EXPECT_NEAR(b, 32768 + std::log(3.0) * 4096 * 0.99999, 8);
  // Inputs past ε and 1 − ε take the values at ε and 1 − ε.
  EXPECT_EQ(logit_of(q, 0.2f, 0), logit_of(q, 0.2f, 13107));
  EXPECT_EQ(logit_of(q, 0.2f, 65535), logit_of(q, 0.2f, 52429));
}

// Copies the bytes of the float into a one-element tensor, to serve as the epsilon operand of the
// Logit rows, and marks it constant.
OpTensor scalar_f(float v) {
  OpTensor t = tensor("nf", {1, 1, 1, 1}, std::vector<uint8_t>(4));
  std::memcpy(t.elements.data(), &v, 4);
  t.constant = true;
  return t;
}

TEST(Log16Signatures, TheRegisteredRowsAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::pair<std::string, std::string>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is stored with a length, so the string is built from both before it is compared.
    // Records of other source files are passed over.
    if (std::string(rec->short_path, rec->short_path_len) != "unary/logit.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // Names and signatures are found by offset into the string pools of the record. The set
      // merges equal pairs, so the comparison shows which rows exist, not how often one is
      // registered.
      got.insert({rec->names + rec->impls[i].name_off, rec->sigs + rec->impls[i].sig_off});
      EXPECT_EQ(rec->impls[i].flag, 0);
    }
  }
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {"q::Log_16", "Log_16@t*2"},
                     {"q::Log_16", "Log_16@fH*2"},
                     {"q::Log_16", "Log_16@FH*2"},
                     {"q::Log_16", "Log_16@cH*2"},
                     {"q::Log_16", "Log_16@CH*2"},
                     {"q::Logit", "Logit@fH*2.t"},
                     {"q::Logit", "Logit@fe*2.t"},
                     {"q::Logit_qu16_opt", "Logit_qu16_opt@fH*2.t"}}));
}

TEST(Log16Graphs, TheFixedPointRowsAgreeWithTheModel) {
  OpRunner runner;
  const Quant q{100, 0.01f, 32768, 0.001f};
  for (auto const& dims : std::vector<std::vector<uint32_t>>{{1, 16, 32, 128}, {2, 3, 5, 33}, {1, 11, 6, 40}})
    for (std::string tag : {"fH", "FH", "cH", "CH"}) {
      OpTensor in = tensor_of(tag, dims, 2, q.z_in, q.s_in);
      // The first shape holds 16 * 32 * 128 = 65536 elements, enough for each code once. The copy
      // takes the two low bytes of i, which relies on a little-endian host.
      if (dims[1] == 16)
        for (uint32_t i = 0; i < in.count(); ++i) std::memcpy(&in.elements[2 * i], &i, 2);
      const std::string sig = "Log_16@" + tag + "*2";
      auto r = runner.run(sig, {in}, out_of(tag, dims, q.z_out, q.s_out));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      for (uint32_t i = 0; i < in.count(); ++i) {
        uint16_t x, y;
        std::memcpy(&x, &in.elements[2 * i], 2);
        std::memcpy(&y, &r.elements[2 * i], 2);
        ASSERT_EQ(y, log_model(x, q.z_in, q.s_in, q.z_out, q.s_out)) << sig << " element " << i;
      }
    }
}

TEST(Log16Graphs, TheReferences) {
  OpRunner runner;
  // ln of floats: 0 and negatives give 0, 1 gives 0, NaN stays NaN.
  const std::vector<float> v = {0.0f, -1.0f, 1.0f, float(M_E), NAN, 2.0f, 1e-30f, 3.5f};
  OpTensor in = tensor("ff", {1, 1, 2, 4}, bytes_of(v));
  auto r = runner.run("Log_16@t*2", {in}, out_of("ff", {1, 1, 2, 4}));
  ASSERT_EQ(r.status, 0);
  std::vector<float> got(8);
  std::memcpy(got.data(), r.elements.data(), 32);
  for (int i = 0; i < 8; ++i) {
    // The test for a positive value is false for NaN as well, so NaN needs its own case. It also
    // needs its own check below, since NaN compares unequal to itself.
    const float want = v[i] > 0 ? std::log(v[i]) : std::isnan(v[i]) ? NAN : 0.0f;
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got[i])) << i;
    else
      EXPECT_EQ(got[i], want) << i;
  }
  // Quantized: through the values of both tensors.
  OpTensor q = tensor_of("fH", {1, 3, 5, 33}, 4, 100, 0.01f);
  auto rq = runner.run("Log_16@t*2", {q}, out_of("fH", {1, 3, 5, 33}, 30000, 0.001f));
  ASSERT_EQ(rq.status, 0);
  for (uint32_t i = 0; i < q.count(); ++i) {
    uint16_t x, y;
    std::memcpy(&x, &q.elements[2 * i], 2);
    std::memcpy(&y, &rq.elements[2 * i], 2);
    const float fv = 0.01f * float(int(x) - 100);
    // Codes at or below the offset of 100 take a logarithm of 0 here, where the fixed-point rows
    // go down to ln(2^-16).
    const float lv = fv > 0 ? std::log(fv) : 0.0f;
    ASSERT_EQ(y, fused_quantize(lv, 1.0f / 0.001f, 30000, 0, 65535)) << i;
  }
  // Logit: the clamped probability, the quotient in double, ln in single.
  for (float eps : {1e-3f, 0.1f}) {
    OpTensor p = tensor_of("fH", {1, 16, 32, 128}, 4, 0, 1.0f / 65536);
    for (uint32_t i = 0; i < p.count(); ++i) std::memcpy(&p.elements[2 * i], &i, 2);
    auto rl = runner.run("Logit@fH*2.t", {p, scalar_f(eps)}, out_of("fH", {1, 16, 32, 128}, 32768, 1.0f / 2048));
    ASSERT_EQ(rl.status, 0);
    for (uint32_t i = 0; i < p.count(); ++i) {
      uint16_t y;
      std::memcpy(&y, &rl.elements[2 * i], 2);
      // The clamp comes before the quotient, so code 0 does not reach ln(0). With eps = 0.1 it
      // becomes ln(1/9) = -2.197, about 4500 codes below 32768.
      const float c = std::min(std::max(float(i) / 65536.0f, eps), float(1.0 - double(eps)));
      const float l = std::log(static_cast<float>(double(c) / (1.0 - double(c))));
      ASSERT_EQ(y, fused_quantize(l, 2048.0f, 32768, 0, 65535)) << i;
    }
    std::vector<uint16_t> halves;
    // Each value is exact in half precision, the last being 1 - 2^-11, so the model can start from
    // the doubles. The values 0, 1 and -3 lie outside the clamp range for both epsilons.
    std::vector<double> vals = {0.0, 0.25, 0.5, 0.75, 1.0, -3.0, 0.0009765625, 0.99951171875};
    for (double h : vals) halves.push_back(half_bits(h));
    OpTensor he = tensor("fe", {1, 1, 1, 8}, bytes_of(halves));
    auto rh = runner.run("Logit@fe*2.t", {he, scalar_f(eps)}, out_of("fe", {1, 1, 1, 8}));
    ASSERT_EQ(rh.status, 0);
    for (int i = 0; i < 8; ++i) {
      uint16_t y;
      std::memcpy(&y, &rh.elements[2 * i], 2);
      const float c = std::min(std::max(float(vals[i]), eps), float(1.0 - double(eps)));
      const float l = std::log(static_cast<float>(double(c) / (1.0 - double(c))));
      EXPECT_EQ(y, half_bits(to_half(l))) << i;
    }
    auto ro = runner.run("Logit_qu16_opt@fH*2.t", {p, scalar_f(eps)}, out_of("fH", {1, 16, 32, 128}, 32768, 1.0f / 2048));
    ASSERT_EQ(ro.status, 0);
    for (uint32_t i = 0; i < p.count(); ++i) {
      uint16_t y;
      std::memcpy(&y, &ro.elements[2 * i], 2);
      ASSERT_EQ(y, logit_model(i, 0, 1.0f / 65536, 32768, 1.0f / 2048, eps)) << i;
    }
  }
}

TEST(Log16Bodies, DebugLinesAndRefusals) {
  zp_test::LogCapture cap(11);
  Tensors ts;
  // Code 1 with a step of 1e-3 and offset 0 makes epsilon 0.001.
  auto& eps = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0, 1e-3f);
  *static_cast<uint16_t*>(eps.raw_data()) = 1;
  auto& in = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 1.0f / 65536);
  auto& out = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 32768, 1.0f / 4096);
  ASSERT_EQ(logit_ref_impl(out, in, eps), 0);
  EXPECT_TRUE(cap.contains("logit:35:reference logit (int logit_ref_impl(Ttype &, const Ttype &, const Tensor &) "
                           "[Ttype = ConcreteTensor<Tdefs::QuantUint16>])"));
  ASSERT_EQ(logit_opt_qu16_impl(out, in, eps), 0);
  EXPECT_TRUE(cap.contains("logit:112:optimized qu16 logit impl (int logit_opt_qu16_impl(Ttype &, const Ttype &, "
                           "const Tensor &) [Ttype = ConcreteTensor<Tdefs::QuantUint16>])"));
  auto const* t = static_cast<uint8_t const*>(out.raw_data());
  // The output holds 3 * 5 * 7 = 105 two-byte elements, so byte 210 is the first past its data.
  // The 256 bytes from there must keep their fill after both implementations have run.
  for (unsigned k = 2 * 105; k < 2 * 105 + 256; ++k) ASSERT_EQ(t[k], kCanary) << k;
  // Depth 6 against the input's 7: each of the four implementations must return -1 for the
  // mismatch.
  auto& small = ts.make<QuantUint16Tensor>({1, 3, 5, 6}, 0, 0.5f);
  EXPECT_EQ(logit_opt_qu16_impl(small, in, eps), -1);
  EXPECT_EQ(logit_ref_impl(small, in, eps), -1);
  EXPECT_EQ(quant16_log(small, in), -1);
  EXPECT_EQ(log_ref_impl(small, in), -1);
  auto& none = ts.make<QuantUint16Tensor>({1, 1, 1, 0}, 0, 1.0f);
  // Output and input agree in shape here, so the empty epsilon tensor is what causes the refusal.
  EXPECT_EQ(logit_opt_qu16_impl(out, in, none), -1);
  EXPECT_TRUE(cap.contains("Logit: the epsilon operand holds no element"));
}

}  // namespace
}  // namespace logit_test
}  // namespace ops_int_test

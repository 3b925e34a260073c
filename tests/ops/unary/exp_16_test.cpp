// Exp, Exp2 and Elu on 16-bit tensors: a scalar model written from the
// fixed-point rules against every input code for a table of steps and
// offsets, the real functions within the scheme's error, the registered
// rows, graphs of every row, and the rows the block forms write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/runlists/op_record.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserializer.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/exp_16.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace exp_16_test {
namespace {

// ---- The model: plain 64-bit arithmetic, the steps in the rules' order.
struct M15 {
  // The value is M / 2^15 · 2^g with M from 0x4000 to 0x7FFF: 1.0 splits into M 0x4000 and g 1.
  int64_t M, g;
};
M15 split_model(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  // Adds half of the 2^9 that the shift drops, so M is rounded and not cut. It comes before either
  // field is taken because a carry out of the mantissa must reach the exponent. Both masks leave
  // the sign bit out, so a negative value splits like its magnitude, and 0 becomes M 0x4000 with g
  // -126, small enough to make R 0 for an alpha of 0.
  b += 0x100;
  return {0x4000 | ((b >> 9) & 0x3FFF), static_cast<int64_t>((b >> 23) & 0xFF) - 126};
}
int64_t s16(int64_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }
int64_t u16(int64_t v) { return v < 0 ? 0 : v > 65535 ? 65535 : v; }
// floor(v · 2^s), exact in double for the integers of the tests.
double times_pow2(double v, int64_t s) { return std::floor(std::ldexp(v, static_cast<int>(std::clamp<int64_t>(s, -2000, 2000)))); }
// The range tests come before the cast, since converting a double outside int64_t's range is
// undefined.
int64_t clampd(double v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : static_cast<int64_t>(v); }

// 2^(U / 65536) in units of 2^-14, by Horner's scheme with one row of coefficients for each
// quarter of the range. At U = 0 the steps give 987, 3925, 11357 and -1, and the closing + 1 turns
// that into exactly 16384, which is 1.0.
int64_t P(int64_t U) {
  static const int64_t c[4][4] = {{987, 7850, 22715, 1}, {1180, 7560, 22791, 8}, {1401, 6894, 23130, 66},
                                  {1676, 5648, 24076, 307}};
  auto const& k = c[U >> 14];
  int64_t p = k[0];
  p = s16(static_cast<int64_t>(std::floor((p * U + k[1] * 32768) / 65536.0)));
  p = s16(static_cast<int64_t>(std::floor((p * U + k[2] * 32768) / 65536.0)));
  // The sum can be negative here, so it needs a floor: integer division would take -0.5 to 0 at U
  // = 0 and the result would be 16385.
  p = s16(static_cast<int64_t>(std::floor((p * U - k[3] * 32768) / 65536.0)));
  return u16(s16(p + 1) + 16384);
}

// R of a distance d: MA, gA of the input scale, MB and the split exponent of
// the output factor.
int64_t R_model(int64_t d, bool neg, M15 a, M15 b, bool guard) {
  // As an exponent of 2 the distance is D · 2^(g - 15). With d at most 65535 and M below 2^15 the
  // product stays under 2^31, so the cut to 32 bits loses nothing.
  const uint32_t D = static_cast<uint32_t>(static_cast<uint64_t>(d) * static_cast<uint64_t>(a.M));
  // F is the exponent's fraction in 16 bits and k its floor. For Exp one real unit up at step
  // 1/16, d is 16, M 23637 and g -3: D is 378192, k is 1 and F is 94548 - 65536 = 29012, about
  // 0.4427.
  const int64_t F = static_cast<int64_t>(std::fmod(times_pow2(D, a.g + 1), 65536.0));
  int64_t k = clampd(times_pow2(D, a.g - 15), -32768, 32767);
  // From g = -18 down the shift is 33 places or more to the right, where a 32-bit D has no integer
  // part left. The steps 1.0e-6 and 2^-20 reach this case.
  if (guard && a.g <= -18) k = 0;
  // An exponent -(k + f) is taken as -(k + 1) + (1 - f), so P still gets a fraction and E drops by
  // one more. With F = 0 the complement would be 65536, which indexes past P's four rows, so it is
  // held at 65535.
  const int64_t u = neg ? std::min<int64_t>(65536 - F, 65535) : F;
  const int64_t V = P(u);
  // V counts units of 2^-14 and b is M / 2^15 · 2^g, so after the shift by 15 a shift by g - 14
  // remains.
  const int64_t gB = b.g + 126 - 140;
  const int64_t E = s16(neg ? gB - 1 - k : gB + k);
  // Both exits agree with the final clamp: the product is at least 2^13 and about 2^15 at most, so
  // 17 places up pass 65535 and 17 places down leave 0.
  if (E > 16) return 65535;
  if (E < -16) return 0;
  return clampd(times_pow2((V * b.M) >> 15, E), 0, 65535);
}

int64_t exp_model(int64_t x, int32_t off_in, float step_in, int32_t off_out, float step_out, bool base2) {
  // e^y is 2^(y / ln 2), so Exp needs only a scaled step. The division stays in single precision
  // because the bits of q decide M.
  const float q = base2 ? step_in : step_in / 0.693147182f;
  const int64_t d = std::llabs(x - off_in);
  // R alone may already be 65535, so the offset is added in 64 bits and the sum saturated again.
  return u16(R_model(d, x < off_in, split_model(q), split_model(1.0f / step_out), true) + off_out);
}

int64_t elu_model(int64_t x, int32_t off_in, float step_in, int32_t off_out, float step_out, float alpha) {
  const float inv = 1.0f / step_out;
  if (x >= off_in) {
    // The ratio uses the rounded reciprocal, whose product can differ in its last bit from step_in
    // / step_out; elu_params is handed that same reciprocal.
    const M15 r = split_model(step_in * inv);
    return u16(clampd(times_pow2(((x - off_in) * r.M) >> 15, r.g), 0, 65535) + off_out);
  }
  // alpha · (e^y - 1) is split into -alpha, which goes into z, and alpha · e^y, which is R.
  // split_model drops alpha's sign, so the return line subtracts R when alpha is negative.
  const int64_t z = off_out - static_cast<int64_t>(std::trunc(alpha * inv));
  const int64_t R = R_model(off_in - x, true, split_model(step_in / 0.693147182f), split_model(alpha * inv), true);
  return u16(alpha < 0 ? z - R : z + R);
}

// On either side the real value is (code - offset) · step.
struct Quant {
  int32_t off_in;
  float step_in;
  int32_t off_out;
  float step_out;
};
// Steps and offsets: unit and fine scales, both ends of the exponent, steps
// small enough for the integer part's guard, odd values.
std::vector<Quant> quants() {
  // Input offset 0 leaves no code below real zero and 65535 none above it, so these rows run one
  // side over the full distance. Output offset 65000 makes the last addition saturate early.
  return {{32768, 1.0f / 16, 0, 1.0f / 1024}, {0, 1.0f / 4096, 100, 1.0f / 8192}, {65535, 0.01f, 3, 1.0f / 30000},
          {30000, 0.37f, 0, 0.05f},           {1000, 1.0e-6f, 20, 1.0f / 20000},  {32768, 0x1p-20f, 0, 1.0f / 60000},
          {12345, 2.5f, 500, 7.0f},           {40000, 1.0f / 2048, 65000, 0.001f}};
}

uint16_t exp_of(Quant const& q, uint16_t x, bool base2) {
  return trisk::exp16::exp_element(
      trisk::exp16::exp_params(q.off_in, q.step_in, q.off_out, 1.0f / q.step_out, base2), x);
}

TEST(Exp16Rule, EveryCodeMatchesTheModel) {
  for (auto const& q : quants())
    for (bool base2 : {false, true}) {
      // The reciprocal is formed by the same single-precision expression as in exp_model. One
      // rounded differently could change the mantissa and break the exact match.
      const auto p = trisk::exp16::exp_params(q.off_in, q.step_in, q.off_out, 1.0f / q.step_out, base2);
      // The counter is an int because a uint16_t would wrap before 65536 and never end the loop.
      for (int x = 0; x < 65536; ++x)
        ASSERT_EQ(trisk::exp16::exp_element(p, static_cast<uint16_t>(x)),
                  exp_model(x, q.off_in, q.step_in, q.off_out, q.step_out, base2))
            << "step " << q.step_in << " base2 " << base2 << " x " << x;
    }
  // An alpha of 0 leaves the negative side at the output offset, and -0.5 takes the subtracting
  // path.
  for (auto const& q : quants())
    for (float alpha : {1.0f, 0.25f, 3.0f, -0.5f, 0.0f}) {
      const auto p = trisk::exp16::elu_params(q.off_in, q.step_in, q.off_out, 1.0f / q.step_out, alpha);
      for (int x = 0; x < 65536; ++x)
        ASSERT_EQ(trisk::exp16::elu_element(p, static_cast<uint16_t>(x)),
                  elu_model(x, q.off_in, q.step_in, q.off_out, q.step_out, alpha))
            << "step " << q.step_in << " alpha " << alpha << " x " << x;
    }
}

TEST(Exp16Rule, The2PowerCubicIsWithinTwoUnits) {
  for (int U = 0; U < 65536; ++U) {
    const double want = std::ldexp(std::exp2(U / 65536.0), 14);
    ASSERT_NEAR(trisk::exp16::pow2_q14(static_cast<uint16_t>(U)), want, 2.0) << U;
    ASSERT_EQ(trisk::exp16::pow2_q14(static_cast<uint16_t>(U)), P(U)) << U;
  }
}

// The real functions: the truncated code of offOut + f(real) / stepOut,
// within one unit plus the relative error of the 14-bit mantissas and the
// cubic (2^-11 of the value) wherever it is not saturated.
TEST(Exp16Rule, TheRealFunctionsWithinTheSchemesError) {
  for (auto const& q : quants())
    for (int kind = 0; kind < 3; ++kind)
      for (int x = 0; x < 65536; x += 7) {
        const double real = (x - q.off_in) * double(q.step_in);
        const double f = kind == 0 ? std::exp(real) : kind == 1 ? std::exp2(real) : (real >= 0 ? real : std::expm1(real));
        const double want = q.off_out + f / q.step_out;
        if (want > 65000 || want < 1) continue;
        const double got = kind < 2 ? exp_of(q, static_cast<uint16_t>(x), kind == 1)
                                    : trisk::exp16::elu_element(trisk::exp16::elu_params(q.off_in, q.step_in, q.off_out,
                                                                                         1.0f / q.step_out, 1.0f),
                                                                static_cast<uint16_t>(x));
        // The input scale's rounding moves the exponent by d·q·2^-14; Elu's
        // linear side truncates d·M / 2^15 before its shift, one input step
        // (r output steps) at most.
        const double r = double(q.step_in) / q.step_out;
        // For Exp at real 1 with output step 1/1024 the value is 2783.5, so the tolerance is 2 +
        // 2783.5 · (2^-11 + 2^-13), about 3.7.
        const double tol = 2.0 + std::fabs(f / q.step_out) * (0x1p-11 + std::fabs(real) * 0x1p-13) +
                           (kind == 2 && real >= 0 ? r : 0.0);
        ASSERT_NEAR(got, want, tol) << "kind " << kind << " step " << q.step_in << " x " << x;
      }
}

TEST(Exp16Rule, TheWorkedExamples) {
  const Quant q{32768, 1.0f / 16, 0, 1.0f / 1024};
  // Continuing the numbers in R_model: V is about 22268, b is M 0x4000 with g 11, so gB is -3 and
  // E is -2. Half of V is 11134, and two places down give 2783.
  EXPECT_NEAR(exp_of(q, 32784, false), 2783, 1);
  // The same distance downwards: u is 36524, V about 24109 and E -3 - 1 - 1 = -5, so 12054 / 32
  // gives 376.
  EXPECT_NEAR(exp_of(q, 32752, false), 376, 1);
  EXPECT_NEAR(exp_of(q, 32768, false), 1024, 1);
  EXPECT_EQ(exp_of(q, 65535, false), 65535);
  EXPECT_EQ(exp_of(q, 0, false), 0);
  // Exp2 with stepIn 1/8: eight steps up double the output's real value.
  const Quant q2{1000, 1.0f / 8, 40, 1.0f / 64};
  for (int x = 900; x < 1060; ++x) {
    // Only the part above the offset doubles, hence the - 40. Truncation can cost a nearly one
    // unit, which 2 · a turns into nearly two, so the tolerance has to exceed 2.
    const int a = exp_of(q2, static_cast<uint16_t>(x), true) - 40, b = exp_of(q2, static_cast<uint16_t>(x + 8), true) - 40;
    EXPECT_NEAR(b, 2 * a, 3) << x;
  }
  // Elu, alpha 1: far below the offset the code of -1.
  const auto e = trisk::exp16::elu_params(32768, 1.0f / 16, 30000, 1000.0f, 1.0f);
  // z is 30000 - 1000 and R has shrunk to 0.
  EXPECT_EQ(trisk::exp16::elu_element(e, 0), 29000);
  // The ratio 62.5 is M 32000 with g 6; 160 · 32000 >> 15 is 156, and 156 · 64 gives 9984, hence
  // 39984 and not 40000.
  EXPECT_NEAR(trisk::exp16::elu_element(e, 32768 + 160), 40000, 63);  // 10, r = 62.5
  // A negative alpha keeps its sign: -0.5 · (e^-1 - 1) = 0.316.
  const auto n = trisk::exp16::elu_params(32768, 1.0f / 16, 30000, 1000.0f, -0.5f);
  // z is 30000 + 500 and R is 500 · e^-1 cut to 183, so the code is 30317.
  EXPECT_NEAR(trisk::exp16::elu_element(n, 32752), 30000 + 316.06, 2);
  EXPECT_EQ(trisk::exp16::elu_element(n, 0), 30500);
  // Input steps below 2^-18 / ln 2: the integer part stays 0 for Elu too.
  const auto t = trisk::exp16::elu_params(40000, 1.0e-6f, 1000, 20000.0f, 1.0f);
  EXPECT_NEAR(trisk::exp16::elu_element(t, 0), 1000 + std::expm1(-0.04) * 20000, 3);
}

// DERIVED from the bodies' operand types, with the alternate flags.
TEST(Exp16Signatures, TheRegisteredRowsAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  using Row = std::tuple<std::string, std::string, int>;
  std::set<Row> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "unary/exp_16.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.flag});
      EXPECT_STREQ(e.tag, "core");
    }
  }
  std::set<Row> want;
  // The first entry names std::tuple, which fixes the element type that the braced entries convert
  // to.
  for (auto [op, codes, flag] : {std::tuple{"Exp", "fH*2", 0}, {"Exp", "cH*2", 1}, {"Exp^010", "cH*2", 0},
                                 {"Exp", "w1H*2", 0}, {"Exp2", "fH*2", 0}, {"Exp2", "cH*2", 0},
                                 {"Elu_16", "fH*2.t", 0}, {"Elu_16", "cH*2.t", 0}}) {
    const std::string c = codes;
    // Each row is expected twice, with its codes as written and in capitals, both with the same
    // flag.
    want.insert({std::string("q::") + op, std::string(op) + "@" + c, flag});
    want.insert({std::string("q::") + op, std::string(op) + "@" + upper(c), flag});
  }
  EXPECT_EQ(got, want);
}

// The op flag word of the op a signature makes.
uint32_t flags_of(std::string const& sig, unsigned n_in) {
  zp_test::GraphWriter w;
  for (unsigned i = 0; i < n_in; ++i) w.tensor_record("zX");
  w.op_record(sig.c_str(), 9).typical_op_inputs(n_in == 2 ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{1});
  w.tensor_record("zX");
  const std::vector<uint8_t> bytes = w.bytes();
  trisk::Crate crate;
  trisk::Deserializer d(reinterpret_cast<char const*>(bytes.data()), unsigned(bytes.size()), nullptr);
  d.dcrate.crate = &crate;
  // The reads follow the order of writing: the input tensors have to be consumed before the op
  // record comes up.
  for (unsigned i = 0; i < n_in; ++i) (void)trisk::deserialize_tensor(d).release();
  trisk::op_record_read rec = trisk::deserialize_op_record(d);
  // A failed read yields all ones, which matches no expected word, so the test fails instead of
  // calling through a null op.
  const uint32_t f = rec.op ? rec.op->op_flags(nullptr) : 0xFFFFFFFFu;
  // The op is destroyed while the crate is still filled; only then is the crate cleared.
  rec.op.reset();
  crate.clear(nullptr);
  return f;
}

TEST(Exp16Signatures, TheOpClassFlags) {
  trisk::register_builtin_ops();
  for (std::string sig : {"Exp@fH*2", "Exp@CH*2", "Exp^010@cH*2", "Exp2@FH*2", "Exp2@cH*2"}) EXPECT_EQ(flags_of(sig, 1), 0x4u) << sig;
  for (std::string sig : {"Exp@w1H*2", "Exp@W1H*2"}) EXPECT_EQ(flags_of(sig, 1), 0x400004u) << sig;
  for (std::string sig : {"Elu_16@fH*2.t", "Elu_16@CH*2.t"}) EXPECT_EQ(flags_of(sig, 2), 0x4u) << sig;
}

OpTensor alpha_scalar(float v) {
  OpTensor t = tensor("nf", {1, 1, 1, 1}, std::vector<uint8_t>(4));
  std::memcpy(t.elements.data(), &v, 4);
  t.constant = true;
  return t;
}

TEST(Exp16Graphs, EveryRowAgreesWithTheModel) {
  OpRunner runner;
  struct Case {
    std::string op, tag;
    int kind;  // 0 Exp, 1 Exp2, 2 Elu
  };
  const std::vector<Case> cases = {{"Exp", "fH", 0},   {"Exp", "cH", 0},    {"Exp^010", "cH", 0}, {"Exp", "w1H", 0},
                                   {"Exp2", "fH", 1},  {"Exp2", "cH", 1},   {"Elu_16", "fH", 2},  {"Elu_16", "cH", 2}};
  const Quant q{30000, 1.0f / 256, 200, 1.0f / 512};
  for (auto const& c : cases)
    for (auto const& dims : std::vector<std::vector<uint32_t>>{{1, 16, 32, 128}, {2, 3, 5, 33}})
      for (bool tcm : {false, true}) {
        const std::string tag = tcm ? upper(c.tag) : c.tag;
        OpTensor in = tensor_of(tag, dims, 9, q.off_in, q.step_in);
        // The first shape has 16 · 32 · 128 = 65536 elements, so it holds each code once. The low
        // two bytes of i are its code on a little-endian host.
        if (dims[1] == 16)
          for (uint32_t i = 0; i < in.count(); ++i) std::memcpy(&in.elements[2 * i], &i, 2);
        // The operand is a copy, so the codes must be in place by now; the check below reads its
        // inputs from the original.
        std::vector<OpTensor> ins = {in};
        std::string name = c.op + "@" + tag + "*2";
        if (c.kind == 2) {
          ins.push_back(alpha_scalar(0.75f));
          name += ".t";
        }
        auto r = runner.run(name, ins, out_of(tag, dims, q.off_out, q.step_out));
        ASSERT_EQ(r.load, 0) << name;
        ASSERT_EQ(r.status, 0) << name;
        for (uint32_t i = 0; i < in.count(); ++i) {
          uint16_t x, y;
          std::memcpy(&x, &in.elements[2 * i], 2);
          std::memcpy(&y, &r.elements[2 * i], 2);
          const int64_t want = c.kind == 2 ? elu_model(x, q.off_in, q.step_in, q.off_out, q.step_out, 0.75f)
                                           : exp_model(x, q.off_in, q.step_in, q.off_out, q.step_out, c.kind == 1);
          ASSERT_EQ(y, want) << name << " element " << i;
        }
      }
}

// Which part of each block the block forms write: all of it, the rows of
// the output's height (version 1), the vectors of the output's width (wide).
TEST(Exp16Bodies, TheBlockFormsWriteTheirRowsOrColumns) {
  Tensors ts;
  // One and three rows fill a block in part, eight fill it, and nine need a second block.
  for (unsigned h : {1u, 3u, 8u, 9u}) {
    auto& in = ts.make<QUint16CroutonTensor>({1, h, 4, 32}, 100, 0.01f);
    auto& o0 = ts.make<QUint16CroutonTensor>({1, h, 4, 32}, 7, 0.1f);
    auto& o1 = ts.make<QUint16CroutonTensor>({1, h, 4, 32}, 7, 0.1f);
    ASSERT_EQ((exp_impl_16_crt<QUint16CroutonTensor, 0, false>(o0, in)), 0);
    ASSERT_EQ((exp_impl_16_crt<QUint16CroutonTensor, 1, false>(o1, in)), 0);
    const auto p = trisk::exp16::exp_params(100, 0.01f, 7, 1.0f / 0.1f, false);
    for (unsigned b = 0; b < in.blocktab_len(); ++b) {
      auto const* src = static_cast<uint16_t const*>(in.blocktab_ptr()[b]);
      auto const* d0 = static_cast<uint16_t const*>(o0.blocktab_ptr()[b]);
      auto const* d1 = static_cast<uint8_t const*>(o1.blocktab_ptr()[b]);
      for (unsigned k = 0; k < 1024; ++k) ASSERT_EQ(d0[k], trisk::exp16::exp_element(p, src[k])) << h;
      // The row count comes from the whole height, not from what is left for a block: at height 9
      // the second block also gets all eight rows.
      const unsigned rows = std::min(8u, h);
      EXPECT_EQ(std::memcmp(d1, d0, 256 * rows), 0) << h;
      // A row is 256 bytes, so at height 3 bytes 768 to 2047 must keep the canary.
      for (unsigned k = 256 * rows; k < 2048; ++k) ASSERT_EQ(d1[k], kCanary) << "height " << h << " byte " << k;
    }
  }
  for (unsigned w : {1u, 5u, 32u}) {
    auto& in = ts.make<QUint16H1WideCroutonTensor>({1, 2, w, 40}, 100, 0.01f);
    auto& out = ts.make<QUint16H1WideCroutonTensor>({1, 2, w, 40}, 7, 0.1f);
    ASSERT_EQ((exp_impl_16_crt<QUint16H1WideCroutonTensor, 0, false>(out, in)), 0);
    // A 128-byte vector holds two columns: width 5 takes three vectors, 384 bytes, and width 32
    // all sixteen.
    const unsigned bytes = 128 * std::min(16u, (w + 1) / 2);
    for (unsigned b = 0; b < out.blocktab_len(); ++b) {
      auto const* d = static_cast<uint8_t const*>(out.blocktab_ptr()[b]);
      // The equality has effect from offset `bytes` on, where it demands the canary.
      for (unsigned k = 0; k < 2048; ++k) ASSERT_EQ(d[k] == kCanary && k >= bytes, k >= bytes) << w << " " << k;
    }
  }
}

TEST(Exp16Bodies, TooSmallOutputsAndMissingAlphaAreRefused) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  auto& small = ts.make<QuantUint16Tensor>({1, 3, 5, 6}, 0, 0.5f);
  EXPECT_EQ((exp_impl_16_flat<QuantUint16Tensor, false>(small, in)), -1);
  auto const* b = static_cast<uint8_t const*>(small.raw_data());
  // Covers the storage and the 256 bytes behind it, so a refused call may not have written even a
  // part of its result.
  for (unsigned k = 0; k < 2 * 3 * 5 * 6 + 256; ++k) ASSERT_EQ(b[k], kCanary);
  auto& ci = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 0, 0.5f);
  auto& co = ts.make<QUint16CroutonTensor>({1, 8, 5, 33}, 0, 0.5f);
  EXPECT_EQ((exp_impl_16_crt<QUint16CroutonTensor, 0, false>(co, ci)), -1);
  EXPECT_TRUE(cap.contains("output holds"));
  // A depth of 0 gives a tensor with no elements, so the refusal has to come before alpha is read.
  auto& alpha = ts.make<QuantUint16Tensor>({1, 1, 1, 0}, 0, 1.0f);
  auto& out = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  EXPECT_EQ(elu_impl_16_flat(out, in, alpha), -1);
  EXPECT_TRUE(cap.contains("Elu_16: the alpha operand holds no element"));
  // The flat walk writes exactly the input's elements.
  auto& a1 = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0, 1.0f);
  *static_cast<uint16_t*>(a1.raw_data()) = 1;
  // Here the output is larger than the input, which is accepted: 65 elements fill bytes 0 to 129
  // of 210.
  auto& big = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  auto& in2 = ts.make<QuantUint16Tensor>({1, 1, 1, 65}, 0, 0.5f);
  ASSERT_EQ(elu_impl_16_flat(big, in2, a1), 0);
  auto const* bb = static_cast<uint8_t const*>(big.raw_data());
  for (unsigned k = 130; k < 2 * 105 + 256; ++k) ASSERT_EQ(bb[k], kCanary) << k;
}

}  // namespace
}  // namespace exp_16_test
}  // namespace ops_int_test

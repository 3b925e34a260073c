// The precalculated normalization: the mantissa-and-shift rules case by case,
// the rsqrt table, the per-token A and B of both geometries against a model
// of their steps and against the float normalization, the D = 0 cases, the
// split and broadcast of gamma and beta, and the refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/norm/norm_precalc.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace norm_precalc_test {
namespace {

using trisk::ops_int::MsNumber;
namespace oi = trisk::ops_int;

// The byte count must be even, because the copy takes all of b while v holds only whole 16-bit
// words.
std::vector<uint16_t> halves(std::vector<uint8_t> const& b) {
  std::vector<uint16_t> v(b.size() / 2);
  if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
  return v;
}
// A number stands for m * 2^-(15 + s), so a larger shift means a smaller value. {16384, -1} is
// 16384 / 2^14 = 1.
double value(MsNumber a) { return std::ldexp(double(a.m), -(15 + a.s)); }
// The ops store mantissa and shift as unsigned words; the casts restore the sign, so a shift word
// of 0xFFFF reads as -1.
MsNumber from_words(uint16_t m, uint16_t s) { return {int16_t(m), int16_t(s)}; }

TEST(NormPrecalcSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "norm/norm_precalc.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      got[sig] = rec->impls[i].size_align_code & 0xFF;
      EXPECT_EQ("q::" + sig.substr(0, sig.find('@')), std::string(rec->names + rec->impls[i].name_off));
    }
  }
  const std::map<std::string, uint32_t> want = {
      {"Normalization.precalc@fH*4.fB.fH*4.ff.fi", 0x02},
      {"Preprocess_bg_for_norm@fH*4.ff*2", 0xB2},
      {"Broadcast_bg_for_norm@fH*2", 0x42},
  };
  EXPECT_EQ(got, want);
}

TEST(MsNumbers, EachRuleCaseByCase) {
  struct F {
    uint32_t bits;
    MsNumber want;
  };
  // Zero does not get a zero mantissa: it becomes {16384, 126}, a tiny positive number. The sign
  // also changes the carry. 0x3FFFFFFF rounds up to 2 and needs shift -2, while its negative fits
  // as -32768 with shift -1.
  for (F c : {F{std::bit_cast<uint32_t>(1.0f), {16384, -1}}, {std::bit_cast<uint32_t>(-2.0f), {-16384, -2}},
              {std::bit_cast<uint32_t>(0.0f), {16384, 126}}, {std::bit_cast<uint32_t>(0.75f), {24576, 0}},
              {0x3FFFFFFFu, {16384, -2}},  // rounds to 2.0: carried into the shift
              {0xBFFFFFFFu, {-32768, -1}}, {std::bit_cast<uint32_t>(3.0f), {24576, -2}}}) {
    EXPECT_EQ(oi::ms_from_float(std::bit_cast<float>(c.bits)), c.want) << std::hex << c.bits;
  }
  struct I {
    uint64_t x;
    MsNumber want;
  };
  // Integers are truncated to 15 bits and not rounded. 0x12345 is 74565, and 18641 * 4 = 74564 is
  // what remains. 100 is exact: 25600 / 2^8.
  for (I c : {I{1, {16384, -1}}, {100, {25600, -7}}, {0x7FFFFFFF, {32767, -31}}, {0x12345, {18641, -17}}}) {
    EXPECT_EQ(oi::ms_from_u32(uint32_t(c.x)), c.want) << c.x;
  }
  // The same truncation holds for 64 bits: the 1 added to 2^40 lies far below the kept bits and
  // disappears.
  for (I c : {I{1, {16384, -1}}, {(uint64_t(1) << 40) + 1, {16384, -41}}, {0x7FFFFFFFFFFFFFFFull, {32767, -63}},
              {0x123456789ull, {18641, -33}}}) {
    EXPECT_EQ(oi::ms_from_u64(c.x), c.want) << c.x;
  }
  struct U {
    MsNumber a, want;
  };
  // Negative mantissas are shifted one place further than positive ones: -16384 moves on to
  // -32768, while 16384 would already be normal. A zero mantissa comes back unchanged with its
  // shift.
  for (U c : {U{{1, 0}, {16384, 14}}, {{-1, 0}, {-32768, 15}}, {{-16384, 3}, {-32768, 4}}, {{0, 7}, {0, 7}},
              {{20000, 2}, {20000, 2}}, {{-20000, 2}, {-20000, 2}}}) {
    EXPECT_EQ(oi::ms_normalize(c.a), c.want) << c.a.m << " " << c.a.s;
  }
  struct B {
    MsNumber a, b, product, difference;
    bool less;
  };
  // The first row is 1 and 1, with product 1 and difference 0. The third is 0.5 - 1 = -0.5, stored
  // as {-32768, 1}. In the fourth, -1 * -1 would need a mantissa of 32768 and saturates at 32767.
  // Equal operands are not less than each other.
  for (B c : {B{{16384, -1}, {16384, -1}, {16384, -1}, {0, -2}, false},
              {{16384, -1}, {16384, 0}, {16384, 0}, {16384, 0}, false},
              {{16384, 0}, {16384, -1}, {16384, 0}, {-32768, 1}, true},
              {{-32768, 0}, {-32768, 0}, {32767, 0}, {0, -1}, false},
              {{0, -8}, {19661, 0}, {0, -8}, {-19662, 0}, true},  // a zero costs beta no bits
              {{24576, -2}, {-16384, -1}, {-24576, -2}, {16384, -3}, false}}) {
    EXPECT_EQ(oi::ms_product(c.a, c.b), c.product) << c.a.m << " " << c.b.m;
    EXPECT_EQ(oi::ms_difference(c.a, c.b), c.difference) << c.a.m << " " << c.b.m;
    EXPECT_EQ(oi::ms_less(c.a, c.b), c.less) << c.a.m << " " << c.b.m;
  }
  // Alignment stops at 15 places: a zero D against f = 0 is not below it.
  EXPECT_FALSE(oi::ms_less({0, 15}, oi::ms_from_float(0.0f)));
  // The same zero with shift 15 is still below 1, which is what lets an f of 1 suppress a token
  // whose codes are equal.
  EXPECT_TRUE(oi::ms_less({0, 15}, oi::ms_from_float(1.0f)));
}

TEST(MsNumbers, TheRsqrtTableAndItsLookup) {
  const uint16_t want[16] = {23170, 22479, 21845, 21263, 20724, 20225, 19760, 19325,
                             18919, 18536, 18176, 17837, 17515, 17211, 16921, 16646};
  for (unsigned k = 0; k < 16; ++k) {
    EXPECT_EQ(oi::kNormRsqrtTable[k], want[k]) << k;
    // Entry k is 16384 / sqrt(0.5 + k / 32) to within one unit. Entry 0 is 16384 / 0.7071 = 23170.
    EXPECT_LE(std::fabs(oi::kNormRsqrtTable[k] - 16384.0 / std::sqrt(0.5 + k / 32.0)), 1.0) << k;
  }
  // The four bits below the leading one choose the entry; lower bits do not.
  EXPECT_EQ(oi::ms_rsqrt({16384, 6}), oi::ms_rsqrt({16384 + 0x3FF, 6}));
  // Adding 0x400 changes the lowest of the four index bits, so the lookup moves from entry 0 to
  // entry 1.
  EXPECT_EQ(oi::ms_rsqrt({16384 + 0x400, 6}).m, 22479);
  // Even and odd shifts, against 1/sqrt.
  for (MsNumber d : {MsNumber{16384, 0}, {16384, 1}, {30000, -7}, {20000, 12}, {25000, -30}}) {
    const MsNumber r = oi::ms_rsqrt(d);
    // An entry is computed for the lower edge of its interval, so a mantissa near the upper edge
    // gets a result that is too large. The first interval is worst, with sqrt(0.5313 / 0.5) =
    // 1.031, or about 3.1 percent, which 0.035 covers.
    EXPECT_NEAR(value(r), 1.0 / std::sqrt(value(d)), 0.035 / std::sqrt(value(d))) << d.m << " " << d.s;
  }
  // A D that is not positive takes 16384, 29.
  EXPECT_EQ(oi::ms_rsqrt({0, 3}), oi::ms_rsqrt({16384, 29}));
  EXPECT_EQ(oi::ms_rsqrt({-5000, 3}), oi::ms_rsqrt({16384, 29}));
}

// ---- the op ----

struct Geometry {
  // With p[4] equal to 1 the codes are laid out p0 * p1 * p2 * p3 and a token is a pair (i0, i2).
  // Otherwise they are p1 * p2 * p3 * p4, a token is a pair (i2, i4), and p[0] takes no part. In
  // both layouts a token gathers p1 * p3 codes.
  int32_t p[5];
};

// The model of one token's steps, the sums gathered from the listed codes.
void model_token(std::vector<uint8_t> const& x, std::vector<uint64_t> const& idx, MsNumber g, MsNumber be,
                 int64_t n, float f, MsNumber& B, MsNumber& A) {
  // Both sums are exact integers; precision is first lost when they are converted to mantissa and
  // shift.
  uint64_t S = 0, Q = 0;
  for (uint64_t i : idx) {
    S += x[i];
    Q += uint64_t(x[i]) * x[i];
  }
  const MsNumber nm = oi::ms_from_float(float(n)), inv = oi::ms_from_float(1.0f / float(n)),
                 f2 = oi::ms_from_float(f * f);
  const MsNumber s = oi::ms_from_u32(uint32_t(S)), q = oi::ms_from_u64(Q);
  // D = n * Q - S * S is n^2 times the variance. Codes 1 and 3 give S = 4, Q = 10 and D = 20 - 16
  // = 4. The next step forms n / sqrt(D) = 1, the reciprocal of their deviation.
  const MsNumber D = oi::ms_difference(oi::ms_product(nm, q), oi::ms_product(s, s));
  MsNumber rs = oi::ms_product(oi::ms_rsqrt(D), nm);
  // D is compared with f * f directly, without dividing by n^2. A zero D is given shift 15 for
  // this comparison, since the shift left over from the subtraction says nothing about its size.
  if (oi::ms_less(D.m == 0 ? MsNumber{0, 15} : D, f2)) rs = {0, 0};
  A = oi::ms_product(g, rs);
  // B is mean * A - beta, so A * q - B equals gamma * (q - mean) / sd + beta. The order of the
  // products decides the truncation, and the op's words are compared exactly.
  B = oi::ms_difference(oi::ms_product(oi::ms_product(s, inv), A), be);
}

struct Outs {
  std::vector<uint16_t> out[4];  // B m, B s, A m, A s
};

// Calls the op without a graph. The vector lengths become the tensor sizes, which lets the refusal
// tests pass short tensors. The status is optional, and the returned words include those the op
// did not write.
Outs run_direct(Geometry const& geo, std::vector<uint8_t> const& x, std::vector<uint16_t> const& gm,
               std::vector<uint16_t> const& gs, std::vector<uint16_t> const& bm, std::vector<uint16_t> const& bs,
               float f, uint32_t out_words, int* status = nullptr) {
  Tensors ts;
  auto& codes = ts.make<QuantUint8Tensor>({1, 1, 1, uint32_t(x.size())});
  std::memcpy(codes.raw_data(), x.data(), x.size());
  auto mk16 = [&](std::vector<uint16_t> const& v) -> QuantUint16Tensor& {
    auto& t = ts.make<QuantUint16Tensor>({1, 1, 1, uint32_t(v.size())});
    std::memcpy(t.raw_data(), v.data(), v.size() * 2);
    return t;
  };
  auto& g1 = mk16(gm);
  auto& g2 = mk16(gs);
  auto& b1 = mk16(bm);
  auto& b2 = mk16(bs);
  auto& ft = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(ft.raw_data()) = f;
  auto& pt = ts.make<Int32Tensor>({1, 1, 1, 5});
  std::memcpy(pt.raw_data(), geo.p, 20);
  QuantUint16Tensor* o[4];
  // The outputs are not filled here. The tests rely on an untouched word reading 0xA5A5.
  for (auto& t : o) t = &ts.make<QuantUint16Tensor>({1, 1, 1, out_words});
  const int st = precalc_for_norm(*o[0], *o[1], *o[2], *o[3], codes, g1, g2, b1, b2, ft, pt);
  if (status != nullptr) *status = st;
  Outs r;
  for (int k = 0; k < 4; ++k) {
    auto const* p = static_cast<uint16_t const*>(o[k]->raw_data());
    r.out[k].assign(p, p + out_words);
  }
  return r;
}

TEST(NormPrecalc, BothGeometriesAgainstTheModelAndTheFloatNormalization) {
  std::mt19937 rng(120);
  OpRunner runner;
  // The second group sets p[0] to 0, which would leave nothing to do in the first layout but is
  // ignored in this one.
  for (Geometry geo : {Geometry{{2, 2, 3, 200, 1}}, {{2, 2, 3, 256, 1}}, {{1, 3, 2, 5, 1}}, {{0, 2, 2, 3, 40}},
                       {{0, 3, 2, 4, 7}}, {{0, 2, 1, 2, 64}}}) {
    const int32_t* p = geo.p;
    const bool single = p[4] == 1;
    SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
                 std::to_string(p[3]) + "," + std::to_string(p[4]));
    // The first factor is widened so that the product is taken in 64 bits. {2, 2, 3, 200, 1} holds
    // 2400 codes and {0, 2, 2, 3, 40} holds 480.
    const uint64_t total = single ? uint64_t(p[0]) * p[1] * p[2] * p[3] : uint64_t(p[1]) * p[2] * p[3] * p[4];
    std::vector<uint8_t> x(total);
    for (auto& v : x) v = uint8_t(rng());
    std::vector<float> gf(total), bf(total);
    std::vector<uint16_t> gm(total), gs(total), bm(total), bs(total);
    for (uint64_t i = 0; i < total; ++i) {
      gf[i] = 0.5f + float(rng() % 1000) / 1000.0f;
      bf[i] = (float(rng() % 2001) - 1000.0f) / 400.0f;
      // Gamma and beta are encoded by the same conversion the split op uses, one word for the
      // mantissa and one for the shift.
      const MsNumber g = oi::ms_from_float(gf[i]), b = oi::ms_from_float(bf[i]);
      gm[i] = uint16_t(g.m);
      gs[i] = uint16_t(g.s);
      bm[i] = uint16_t(b.m);
      bs[i] = uint16_t(b.s);
    }
    const uint32_t tokens = single ? uint32_t(p[0] * p[2]) : uint32_t(p[2] * p[4]);
    const uint32_t words = tokens + 16;  // words past the tokens stay as they were
    const float f = 0.001f;
    const Outs r = run_direct(geo, x, gm, gs, bm, bs, f, words);
    const int64_t n = int64_t(p[1]) * p[3];
    for (uint32_t t = 0; t < tokens; ++t) {
      std::vector<uint64_t> idx;
      uint64_t at;
      if (single) {
        const uint32_t i0 = t / p[2], i2 = t % p[2];
        // With {2, 2, 3, 200, 1}, token 4 is i0 = 1, i2 = 1 and starts at 1200 + 200 = 1400. Its
        // codes are 1400 to 1599 and 2000 to 2199. Gamma and beta are read at the first of them
        // only.
        at = uint64_t(i0) * p[1] * p[2] * p[3] + uint64_t(i2) * p[3];
        for (int32_t i1 = 0; i1 < p[1]; ++i1)
          for (int32_t i3 = 0; i3 < p[3]; ++i3) idx.push_back(at + uint64_t(i1) * p[2] * p[3] + i3);
      } else {
        const uint32_t i2 = t / p[4], i4 = t % p[4];
        for (int32_t i1 = 0; i1 < p[1]; ++i1)
          for (int32_t i3 = 0; i3 < p[3]; ++i3) idx.push_back(((uint64_t(i1) * p[2] + i2) * p[3] + i3) * p[4] + i4);
        // In this layout gamma and beta come from the last i1 and the first i3. With {0, 2, 2, 3,
        // 40}, token 41 is i2 = 1, i4 = 1: its codes start at 121 in steps of 40, but its
        // parameters are at (3 * 3) * 40 + 1 = 361.
        at = ((uint64_t(p[1] - 1) * p[2] + i2) * p[3]) * p[4] + i4;
      }
      MsNumber B, A;
      model_token(x, idx, from_words(gm[at], gs[at]), from_words(bm[at], bs[at]), n, f, B, A);
      ASSERT_EQ(from_words(r.out[0][t], r.out[1][t]), B) << t;
      ASSERT_EQ(from_words(r.out[2][t], r.out[3][t]), A) << t;
      // A · q - B against the float normalization of the token.
      double S = 0, Q = 0;
      for (uint64_t i : idx) {
        S += x[i];
        Q += double(x[i]) * x[i];
      }
      // The variance is held at 0 or above, because rounding could make the difference slightly
      // negative and the root would be NaN.
      const double mean = S / n, sd = std::sqrt(std::max(Q / n - mean * mean, 0.0));
      if (sd < 20) continue;  // spreads this small lose the difference's bits
      for (uint64_t i : idx) {
        const double want = gf[at] * (x[i] - mean) / sd + bf[at];
        const double got = value(A) * x[i] - value(B);
        // The first term allows for the coarse rsqrt table, the second for the limited bits of the
        // mean, which weigh more when the mean is large against the spread, and the last is an
        // absolute floor.
        ASSERT_NEAR(got, want, 0.035 * gf[at] * std::fabs(x[i] - mean) / sd + 0.002 * gf[at] * mean / sd + 1e-3)
            << t << " " << i;
      }
    }
    for (int k = 0; k < 4; ++k)
      for (uint32_t t = tokens; t < words; ++t) EXPECT_EQ(r.out[k][t], 0xA5A5) << k << " " << t;
    // The first geometry through a serialized graph, each output in turn.
    if (geo.p[3] == 200) {
      std::vector<OpTensor> in = {konst("fB", {1, 1, 1, uint32_t(total)}, x),
                                  konst("fH", {1, 1, 1, uint32_t(total)}, bytes_of(gm)),
                                  konst("fH", {1, 1, 1, uint32_t(total)}, bytes_of(gs)),
                                  konst("fH", {1, 1, 1, uint32_t(total)}, bytes_of(bm)),
                                  konst("fH", {1, 1, 1, uint32_t(total)}, bytes_of(bs)),
                                  konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{f})),
                                  konst("fi", {1, 1, 1, 5}, bytes_of(std::vector<int32_t>(p, p + 5)))};
      // The graph outputs hold just the tokens, without the 16 spare words of the direct call, so
      // the comparison below takes that many words.
      std::vector<OpTensor> outs(4, result("fH", {1, 1, 1, tokens}));
      for (unsigned k = 0; k < 4; ++k) {
        auto g = runner.run("Normalization.precalc@fH*4.fB.fH*4.ff.fi", in, outs, k);
        ASSERT_EQ(g.status, 0);
        EXPECT_EQ(halves(g.elements), std::vector<uint16_t>(r.out[k].begin(), r.out[k].begin() + tokens)) << k;
      }
    }
  }
}

// All codes equal (D = 0): f = 1 forces A to 0 and B to -beta; f = 0 and f
// below 2^-15 take the table value for 16384, 29.
TEST(NormPrecalc, EqualCodesWithFOneAndFZero) {
  // Two tokens of 16 codes. With code 77, S = 1232 and Q = 94864, and both n * Q and S * S are
  // 1517824. These values fit the 15-bit mantissas exactly, so D comes out as a true zero.
  const Geometry geo{{1, 2, 2, 8, 1}};
  std::vector<uint8_t> x(32, 77);
  const MsNumber g = oi::ms_from_float(1.25f);
  for (float beta : {0.3f, -1.7f, 0.0f, 100.0f}) {
    const MsNumber b = oi::ms_from_float(beta);
    std::vector<uint16_t> gm(32, uint16_t(g.m)), gs(32, uint16_t(g.s)), bm(32, uint16_t(b.m)), bs(32, uint16_t(b.s));
    for (float f : {1.0f, 0.0f, 0x1p-16f}) {
      SCOPED_TRACE(std::to_string(beta) + " f " + std::to_string(f));
      const Outs r = run_direct(geo, x, gm, gs, bm, bs, f, 2);
      for (unsigned t = 0; t < 2; ++t) {
        const MsNumber A = from_words(r.out[2][t], r.out[3][t]), B = from_words(r.out[0][t], r.out[1][t]);
        if (f == 1.0f) {
          EXPECT_EQ(A.m, 0);
          // With A at 0 the only thing left in B is -beta, and the subtraction may lose at most
          // one unit of B's mantissa, which is 2^-(15 + s).
          EXPECT_LE(std::fabs(value(B) + value(b)), std::ldexp(1.0, -(15 + B.s))) << value(B);
        } else {
          // The fixed entry for a D that is not positive is multiplied by n, which is 16 for this
          // geometry, before gamma is applied.
          const MsNumber rs = oi::ms_product(oi::ms_rsqrt({16384, 29}), oi::ms_from_float(16.0f));
          EXPECT_EQ(A, oi::ms_product(g, rs));
          EXPECT_NE(A.m, 0);
        }
      }
    }
  }
}

TEST(NormPrecalc, RefusalsLeaveTheOutputsAlone) {
  zp_test::LogCapture cap;
  std::vector<uint8_t> x(96, 5);
  std::vector<uint16_t> w(96, 0x4000);
  struct Case {
    Geometry geo;
    size_t codes, params;
    uint32_t out;
    int status;
  };
  // A status of 0 does not always mean work was done: p[0] = -1 in the first layout and p[1] = -2
  // in the second are accepted as empty. In the first layout p[1] = 0 is refused instead. The
  // extents of 65536 multiply to 2^32, which would wrap to 0 in 32 bits.
  for (Case c : {Case{{{2, 2, 3, 8, 1}}, 96, 96, 6, 0}, {{{2, 2, 3, 8, 1}}, 95, 96, 6, 255},
                 {{{2, 2, 3, 8, 1}}, 96, 65, 6, 0},  // the last token's gamma is word 48 + 16
                 {{{2, 2, 3, 8, 1}}, 96, 64, 6, 255}, {{{2, 2, 3, 8, 1}}, 96, 96, 5, 255},
                 {{{0, 2, 2, 3, 8}}, 96, 96, 16, 0}, {{{0, 2, 2, 3, 8}}, 96, 96, 15, 255},
                 {{{0, 2, 2, 3, 8}}, 96, 80, 16, 0}, {{{0, 2, 2, 3, 8}}, 96, 79, 16, 255},
                 {{{2, 0, 3, 8, 1}}, 96, 96, 6, 255}, {{{2, 2, 3, -1, 1}}, 96, 96, 6, 255},
                 {{{0, 2, 2, 3, -4}}, 96, 96, 16, 255}, {{{1, 65536, 1, 65536, 1}}, 96, 96, 6, 255},
                 {{{1, 8421505, 1, 1, 1}}, 96, 96, 6, 255}, {{{1, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 1}}, 96, 96, 6, 255},
                 {{{0, 2, 2, 3, 8}}, 96, 96, 16, 0}, {{{-1, 2, 3, 8, 1}}, 96, 96, 6, 0}, {{{0, -2, 2, 3, 8}}, 96, 96, 6, 0}}) {
    const int32_t* p = c.geo.p;
    SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
                 std::to_string(p[3]) + "," + std::to_string(p[4]) + " codes " + std::to_string(c.codes) +
                 " params " + std::to_string(c.params) + " out " + std::to_string(c.out));
    // Starting from -1, a status that was not reported could not pass for either expected value.
    int st = -1;
    std::vector<uint8_t> xs(x.begin(), x.begin() + c.codes);
    std::vector<uint16_t> ws(w.begin(), w.begin() + c.params);
    const Outs r = run_direct(c.geo, xs, ws, ws, ws, ws, 1e-3f, c.out, &st);
    EXPECT_EQ(st, c.status);
    // Empty geometries are checked like refusals: the outputs must keep their fill even though the
    // status is 0.
    const bool none = c.status != 0 || (p[0] <= 0 && p[4] == 1) || p[1] <= 0;
    if (none) {
      for (int k = 0; k < 4; ++k)
        for (uint16_t v : r.out[k]) EXPECT_EQ(v, 0xA5A5);
    }
  }
  // A parameter tensor of four words.
  Tensors ts;
  auto& q8 = ts.make<QuantUint8Tensor>({1, 1, 1, 8});
  auto& q16 = ts.make<QuantUint16Tensor>({1, 1, 1, 8});
  auto& o = ts.make<QuantUint16Tensor>({1, 1, 1, 8});
  auto& ft = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& p4 = ts.make<Int32Tensor>({1, 1, 1, 4});
  // One tensor serves as all four outputs, so a write to any of them before the parameter count is
  // checked would show below.
  EXPECT_EQ(precalc_for_norm(o, o, o, o, q8, q16, q16, q16, q16, ft, p4), 255);
  auto const* ow = static_cast<uint16_t const*>(o.raw_data());
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(ow[i], 0xA5A5);
  EXPECT_TRUE(cap.contains("norm_precalc:"));
}

TEST(NormPrecalc, SplitAndBroadcastOfGammaAndBeta) {
  OpRunner runner;
  const std::vector<float> x = {1.0f, -2.0f, 0.0f, 0.75f, 3.0f, std::bit_cast<float>(0x3FFFFFFFu)};
  const std::vector<float> y = {0.5f, 0.0f, -1.0f, 1e-9f, -3.0f, 65504.0f};
  for (unsigned k = 0; k < 4; ++k) {
    auto r = runner.run("Preprocess_bg_for_norm@fH*4.ff*2",
                        {konst("ff", {1, 1, 2, 3}, bytes_of(x)), konst("ff", {1, 1, 2, 3}, bytes_of(y))},
                        std::vector<OpTensor>(4, result("fH", {1, 1, 2, 3})), k);
    ASSERT_EQ(r.status, 0);
    auto got = halves(r.elements);
    ASSERT_EQ(got.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // Outputs 0 and 1 are the mantissas and shifts of the first source, 2 and 3 those of the
      // second. The inputs include zeros and a value whose rounding carries into the shift.
      const MsNumber w = oi::ms_from_float(k < 2 ? x[i] : y[i]);
      EXPECT_EQ(got[i], uint16_t(k % 2 == 0 ? w.m : w.s)) << k << " " << i;
    }
  }
  // Extents of 1 broadcast, the others are taken as they are.
  std::vector<uint16_t> a = {1, 2, 3, 4, 5};
  auto r = runner.run("Broadcast_bg_for_norm@fH*2", {konst("fH", {1, 1, 1, 5}, bytes_of(a))}, result("fH", {2, 3, 2, 5}));
  ASSERT_EQ(r.status, 0);
  auto got = halves(r.elements);
  ASSERT_EQ(got.size(), 60u);
  // Only the depth has an extent above 1 in the source, so its five words repeat along the 60
  // outputs.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], a[i % 5]) << i;
  // Height and depth are broadcast together here while batch and width are not. For b = 1, w = 0
  // the source word is 1 * 2 + 0, which holds 12, for all three heights and four depths.
  std::vector<uint16_t> bw = {10, 11, 12, 13};  // [2, 1, 2, 1]
  r = runner.run("Broadcast_bg_for_norm@fH*2", {konst("fH", {2, 1, 2, 1}, bytes_of(bw))}, result("fH", {2, 3, 2, 4}));
  ASSERT_EQ(r.status, 0);
  got = halves(r.elements);
  ASSERT_EQ(got.size(), 48u);
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t h = 0; h < 3; ++h)
      for (uint32_t w = 0; w < 2; ++w)
        for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(got[((b * 3 + h) * 2 + w) * 4 + d], bw[b * 2 + w]);
  // Refused: an extent that is neither 1 nor the output's; short sources and outputs.
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in3 = ts.make<QuantUint16Tensor>({1, 1, 1, 3});
  auto& out5 = ts.make<QuantUint16Tensor>({1, 1, 1, 5});
  EXPECT_EQ(broadcast_bg_for_norm(out5, in3), 255);
  auto const* ow = static_cast<uint16_t const*>(out5.raw_data());
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(ow[i], 0xA5A5);
  auto& f6 = ts.make<PlainFloatTensor>({1, 1, 2, 3});
  auto& f5 = ts.make<PlainFloatTensor>({1, 1, 1, 5});
  auto& h6 = ts.make<QuantUint16Tensor>({1, 1, 2, 3});
  auto& h3 = ts.make<QuantUint16Tensor>({1, 1, 1, 3});
  // The second source has five values for six outputs. In the next call the third output is too
  // short while the others fit, so the op has to check all sizes before its first write.
  EXPECT_EQ(preprocess_bg_for_norm(h6, h6, h6, h6, f6, f5), 255);
  EXPECT_EQ(preprocess_bg_for_norm(h6, h6, h3, h6, f6, f6), 255);
  auto const* hw = static_cast<uint16_t const*>(h6.raw_data());
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(hw[i], 0xA5A5);
  EXPECT_TRUE(cap.contains("norm_precalc:"));
}

}  // namespace
}  // namespace norm_precalc_test
}  // namespace ops_int_test

namespace ops_int_test {
namespace norm_precalc_test {
namespace {

// Parameter words from boundary values and small numbers: the op runs
// exactly when every word it reads and writes lies inside its tensors, and
// writes nothing otherwise. ZP_FUZZ_SEED and ZP_FUZZ_ITERATIONS steer it.
TEST(NormPrecalcFuzz, ParameterWordsRunOnlyInsideTheTensors) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1205u, 400);
  std::mt19937 rng(plan.seed);
  const int iters = int(plan.iterations);
  const int64_t boundary[] = {0, 1, 2, 3, 8, 40, int64_t(1) << 31, (int64_t(1) << 32) - 1, int64_t(1) << 62, -1};
  const uint32_t kCodes = 512, kParams = 512, kOut = 64;
  std::vector<uint8_t> x(kCodes);
  for (auto& v : x) v = uint8_t(rng());
  std::vector<uint16_t> w(kParams);
  // The words are arbitrary, so mantissas need not be normalized. This test checks what is touched
  // and does not look at the computed values.
  for (auto& v : w) v = uint16_t(rng());
  unsigned ran = 0;
  for (int i = 0; i < iters; ++i) {
    zp_test::FuzzInputScope bound("the op", i);
    Geometry geo;
    for (int32_t& p : geo.p) {
      const uint32_t pick = rng() % 3;
      // The narrowing is intended: 2^31 becomes the lowest int32, 2^32 - 1 becomes -1 and 2^62
      // becomes 0. The other picks stay below 5 or below 40, so that some geometries fit the
      // tensors.
      p = pick == 0 ? int32_t(uint32_t(uint64_t(boundary[rng() % 10]))) : int32_t(rng() % (pick == 1 ? 5 : 40));
    }
    // Random words seldom give exactly 1, so a third of the runs are set to the first layout.
    if (rng() % 3 == 0) geo.p[4] = 1;
    const int64_t p0 = geo.p[0], p1 = geo.p[1], p2 = geo.p[2], p3 = geo.p[3], p4 = geo.p[4];
    const bool single = p4 == 1;
    // What a run touches, in exact arithmetic.
    bool none = single ? (p0 <= 0 || p2 <= 0) : (p2 <= 0 || p1 <= 0);
    bool fits = false;
    // p1 * p3 is the number of codes in a token. At 255 each, 8421504 codes sum to 2147483520,
    // just below 2^31, and one more code would pass it. The product itself is taken in 64 bits.
    if (!none && p1 > 0 && p3 > 0 && (single || p4 > 0) && p1 * p3 <= 8421504) {
      // Doubles are used because four factors near 2^31 would overflow 64 bits. Rounding does no
      // harm, since products near the small limits are exact.
      const double codes = single ? double(p0) * p1 * p2 * p3 : double(p1) * p2 * p3 * p4;
      const double tokens = single ? double(p0) * p2 : double(p2) * p4;
      // The count is the last token's parameter index plus one, which can be less than the number
      // of codes. {2, 2, 3, 8, 1} needs 48 + 16 + 1 = 65 words, and {0, 2, 2, 3, 8} needs 48 + 24
      // + 8 = 80.
      const double params = single ? double(p0 - 1) * p1 * p2 * p3 + double(p2 - 1) * p3 + 1
                                   : double(p1 - 1) * p2 * p3 * p4 + double(p2 - 1) * p3 * p4 + p4;
      fits = codes <= kCodes && tokens <= kOut && params <= kParams;
    }
    int st = -1;
    const Outs r = run_direct(geo, x, w, w, w, w, 0.01f, kOut, &st);
    SCOPED_TRACE(std::to_string(p0) + "," + std::to_string(p1) + "," + std::to_string(p2) + "," +
                 std::to_string(p3) + "," + std::to_string(p4));
    // Empty geometries expect status 0 even when other words are out of range, so none is tested
    // alongside fits.
    ASSERT_EQ(st, none || fits ? 0 : 255);
    const uint64_t tokens = none ? 0 : single ? uint64_t(p0 * p2) : uint64_t(p2 * p4);
    for (int k = 0; k < 4; ++k)
      for (uint64_t t = st == 0 ? tokens : 0; t < kOut; ++t) ASSERT_EQ(r.out[k][t], 0xA5A5) << k << " " << t;
    ran += st == 0 && !none ? 1 : 0;
  }
  // Without this the loop could pass on refusals and empty geometries alone.
  EXPECT_GT(ran, 0u);
}

}  // namespace
}  // namespace norm_precalc_test
}  // namespace ops_int_test

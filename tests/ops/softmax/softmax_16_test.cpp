// Float16 and bfloat16 softmax: every signature through the exported
// interface against scalar models of both powers of two and the reciprocal
// written here, the path choice by depth, beta 0 and negative beta against a
// double-precision softmax, the zero channels of the small-depth path and of
// a padded crouton, and the registrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/softmax/softmax_16.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace softmax_16_test {
namespace {

uint32_t fb(float f) { return std::bit_cast<uint32_t>(f); }
float bf(uint32_t b) { return std::bit_cast<float>(b); }

// Bfloat16 narrowing: nearest even, NaN 0x7FA0.
uint16_t m_bf(float f) {
  const uint32_t F = fb(f);
  uint32_t M = F & 0x7FFFFFFF;
  if (M > 0x7F800000) return 0x7FA0;
  // An exact tie whose kept low bit is already even is pulled down so that the add below cannot
  // carry: 0x3F808000 stays 0x3F80, while 0x3F818000, a tie above an odd value, still rounds up to
  // 0x3F82.
  if ((M & 0x1FFFF) == 0x8000) M -= 0x8000;
  return uint16_t(std::min<uint32_t>((M + 0x8000) >> 16, 0xFFFF) | ((F >> 16) & 0x8000));
}
float w_bf(uint16_t h) { return bf(uint32_t{h} << 16); }
uint16_t m_h(float f) { return Float16(f).bits(); }
float w_h(uint16_t h) { return float(Float16::from_bits(h)); }

// 2^t: |y| < 1 from t's fraction, a cubic, then min(k, 6) squarings.
float m_poly(float t) {
  // Capping the exponent field at 126 divides t by 2^k, which keeps |y| below 1 for the cubic;
  // each squaring then doubles the exponent again. For t = -3, k is 2, y is -0.75, and two
  // squarings lead back to 2^-3. Zero gives y = 0 and exactly 1.
  const int e = int((fb(t) >> 23) & 0xFF);
  const int k = std::max(0, e - 126);
  const float y = bf((fb(t) & 0x807FFFFFu) | (uint32_t(std::min(e, 126)) << 23));
  float p = 1.0f + y * (bf(0x3F315EA3) + y * (bf(0x3E733465) + y * bf(0x3D3F7E6E)));
  // Past six squarings the result stops following 2^t: t = -100 has k = 7 and y = -0.78125, so it
  // ends near 2^-50. The cap has to stay for the bit comparison to hold at large negative beta.
  for (int i = 0; i < std::min(k, 6); ++i) p *= p;
  return p;
}
// 2^t from the bits, signed: 1.0's pattern plus or minus the shifted fraction.
float m_fast(float t) {
  const int e = int((fb(t) >> 23) & 0xFF);
  // The upper limit keeps the shift defined when t is zero (127 - 0 would exceed 63 bits) and
  // already shifts the 24-bit significand to nothing. The lower limit saturates from |t| = 32 on,
  // so fx stays below 2^29 and the pattern b cannot turn negative.
  const int s = std::clamp(127 - e, -5, 31);
  const int64_t m = (fb(t) & 0x7FFFFF) | 0x800000;
  const int64_t fx = s >= 0 ? m >> s : m << -s;
  // The integer part of t lands in the exponent field and its fraction in the mantissa, a
  // straight-line estimate of 2^t. For t = -1, fx is 0x800000 and b is 0x3F000000, the pattern of
  // 0.5.
  const int64_t b = t > 0 ? 0x3F800000 + fx : 0x3F800000 - fx;
  // The top 16 mantissa bits drive a polynomial that bends the straight line towards the real
  // curve. Where f is 0 the polynomial vanishes and only the -626 remains, so t = 0 gives a value
  // just under 1, not 1 itself.
  const int64_t f = (b >> 7) & 0xFFFF;
  int64_t c = ((0x1CF480 + ((f * 1277) >> 7)) * f) >> 16;
  c = ((c - 0x26F0A0) * f) >> 16;
  return bf(uint32_t(b + c - 626));
}
// Takes the reciprocal as the inverse square root of s squared: an estimate from the bit pattern,
// then one Newton step. This holds for positive s only, which sums of exponentials satisfy, and
// the result is approximate even for s = 1.
float m_recip(float s) {
  const float q = s * s;
  const float y0 = bf(0x5F3759DF - (fb(q) >> 1));
  return y0 * (1.5f - ((0.5f * q) * y0) * y0);
}
// Adds in a fixed order, because float addition is not associative and the tests compare bits.
// Element j goes to lane j % 32; then rotations by 1, 2, 4, 8 and 16 double the number of lanes
// covered each time, until lane 0 holds the whole sum.
float m_lanes(std::vector<float> const& e) {
  float v[32] = {};
  for (size_t j = 0; j < e.size(); ++j) v[j % 32] += e[j];
  for (int s = 1; s < 32; s *= 2) {
    float w[32];
    for (int i = 0; i < 32; ++i) w[i] = v[i] + v[(i + s) % 32];
    std::copy(w, w + 32, v);
  }
  return v[0];
}

// One flat row.
std::vector<uint16_t> m_flat_row(std::vector<uint16_t> const& x, float beta, bool is_bf) {
  // The flat model divides by its constant where the crouton model multiplies by another; the two
  // forms may round differently, so they are not interchangeable.
  const float scale = beta / bf(0x3F317218);
  // A negative scale takes the minimum as reference, otherwise the maximum. Either way (x - mx) *
  // scale is never above zero, so the powers stay at or below about 1 and cannot overflow.
  float mx = scale < 0 ? INFINITY : -INFINITY;
  for (uint16_t h : x) mx = scale < 0 ? std::min(mx, is_bf ? w_bf(h) : w_h(h)) : std::max(mx, is_bf ? w_bf(h) : w_h(h));
  std::vector<float> e;
  std::vector<uint16_t> st;
  for (uint16_t h : x) {
    // Float16 rounds the difference back to half precision before scaling, while bfloat16 scales
    // the full float difference.
    const float t = is_bf ? (w_bf(h) - mx) * scale : w_h(m_h(w_h(h) - mx)) * scale;
    e.push_back(m_poly(t));
    st.push_back(is_bf ? m_bf(e.back()) : m_h(e.back()));
  }
  const float r = 1.0f / m_lanes(e);
  // The normalisation starts from the already narrowed powers, so each output is rounded twice,
  // while the sum behind r was taken from the unrounded ones.
  for (auto& h : st) h = is_bf ? m_bf(w_bf(h) * r) : m_h(w_h(h) * r);
  return st;
}

// One position of a bfloat16 crouton (the row kernel), or of the small-depth path.
std::vector<uint16_t> m_crouton_pos(std::vector<uint16_t> const& x, float beta, bool is_bf) {
  const float scale = beta * bf(0x3FB8AA3B);
  float mx = scale < 0 ? INFINITY : -INFINITY;
  for (uint16_t h : x) mx = scale < 0 ? std::min(mx, is_bf ? w_bf(h) : w_h(h)) : std::max(mx, is_bf ? w_bf(h) : w_h(h));
  std::vector<float> e;
  std::vector<uint16_t> y;
  // Up to four channels are summed in plain channel order and keep their float powers until the
  // product with r, so they are narrowed once. Deeper rows are narrowed both before and after that
  // product.
  if (x.size() <= 4) {
    float sum = 0.0f;
    for (uint16_t h : x) {
      e.push_back(m_fast((is_bf ? w_bf(h) - mx : w_h(m_h(w_h(h) - mx))) * scale));
      sum += e.back();
    }
    const float r = m_recip(sum);
    for (float v : e) y.push_back(is_bf ? m_bf(v * r) : m_h(v * r));
    return y;
  }
  // From here on the input is read as bfloat16 whatever is_bf says, so callers may pass float16
  // rows only at depths up to 4.
  for (uint16_t h : x) {
    e.push_back(m_fast((w_bf(h) - mx) * scale));
    y.push_back(m_bf(e.back()));
  }
  // Sums per channel lane over the depth blocks, then across lanes.
  float v[32] = {};
  for (size_t j = 0; j < e.size(); ++j) v[j % 32] += e[j];
  std::vector<float> lanes(v, v + 32);
  const float r = m_recip(m_lanes(lanes));
  for (auto& h : y) h = m_bf(w_bf(h) * r);
  return y;
}

// An empty x describes an output, with tag and extents but no data, and such a tensor is never
// marked constant.
OpTensor tensor(std::string const& tag, std::vector<uint32_t> dims, std::vector<uint16_t> const& x) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  t.elements = bytes_of(x);
  // Crouton operands as constants (graph inputs are flat).
  t.constant = !x.empty() && (t.tag[0] == 'c' || t.tag[0] == 'C');
  return t;
}
OpTensor scalar_beta(float b) {
  OpTensor t;
  t.tag = "nf";
  t.dims = {1, 1, 1, 1};
  t.constant = true;
  t.elements = bytes_of(std::vector<float>{b});
  return t;
}
std::vector<uint16_t> halves_of(std::vector<uint8_t> const& b) {
  std::vector<uint16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), b.size());
  return v;
}

// The fixed seed makes a failing case repeatable, and the values are narrowed here so that model
// and kernel start from the same bits.
std::vector<uint16_t> random_row_data(uint32_t n, float spread, bool is_bf, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-spread, spread);
  std::vector<uint16_t> x(n);
  for (auto& h : x) h = is_bf ? m_bf(u(rng)) : m_h(u(rng));
  return x;
}

// One signature, spelled op@tag*2.t when run. The second letter of the tag picks the element type,
// the first whether the operand is a crouton.
struct Run {
  std::string op, tag;
};
const Run kFlat[] = {{"Softmax", "fe"}, {"Softmax", "Fe"}, {"Softmax.const", "fe"},
                     {"Softmax", "fg"}, {"Softmax", "Fg"}, {"Softmax.const", "fg"}};
const Run kCrouton[] = {{"Softmax", "ce"}, {"Softmax", "Ce"}, {"Softmax", "cg"}, {"Softmax", "Cg"}};

bool is_bf_tag(std::string const& t) { return t[1] == 'g'; }

TEST(Softmax16Graphs, FlatRowsEqualTheModelForEverySignature) {
  OpRunner runner;
  // The model sums in 32 lanes, so these depths cover a partly filled group, exact multiples and
  // leftovers: 130 is four full groups and two channels.
  const uint32_t depths[] = {1, 5, 64, 65, 130};
  const float betas[] = {1.0f, 0.0f, -1.0f, 2.5f, -40.0f};
  for (auto const& s : kFlat)
    for (uint32_t D : depths)
      for (float beta : betas) {
        const bool is_bf = is_bf_tag(s.tag);
        const uint32_t rows = 3;
        const auto x = random_row_data(rows * D, 6.0f, is_bf, D * 7 + rows);
        std::vector<uint16_t> want;
        for (uint32_t r = 0; r < rows; ++r) {
          auto y = m_flat_row({x.begin() + r * D, x.begin() + (r + 1) * D}, beta, is_bf);
          want.insert(want.end(), y.begin(), y.end());
        }
        zp_test::LogCapture log(11);
        OpTensor out = tensor(s.tag, {1, rows, 1, D}, {});
        const auto r = runner.run(s.op + "@" + s.tag + "*2.t", {tensor(s.tag, {1, rows, 1, D}, x), scalar_beta(beta)}, out);
        ASSERT_EQ(r.load, 0) << s.op << s.tag;
        ASSERT_EQ(r.status, 0) << s.op << s.tag;
        ASSERT_EQ(halves_of(r.elements), want) << s.op << " " << s.tag << " D " << D << " beta " << beta;
        EXPECT_TRUE(log.contains(std::string("fast softmax (int ") + (is_bf ? "softmax_bf_impl" : "softmax_fp_impl")));
        for (uint16_t h : want) ASSERT_FALSE(std::isnan(is_bf ? w_bf(h) : w_h(h)));
        // A single channel is its own reference, so t is 0, the power exactly 1 and the sum 1; the
        // flat path must therefore return 1.0 exactly in either format.
        if (D == 1) {
          for (uint16_t h : want) EXPECT_EQ(h, is_bf ? 0x3F80 : 0x3C00);
        }
        if (beta == 0.0f) {
          for (uint16_t h : want) EXPECT_NEAR(is_bf ? w_bf(h) : w_h(h), 1.0 / D, (is_bf ? 8e-3 : 1e-3) / D + 1e-7);
        }
      }
}

// Beta -1 is the softmax of -x: bit for bit the result of beta 1 on the
// negated row, and as close to a double-precision softmax of -x as the
// powers of two and reciprocals allow (ulps of the output type).
TEST(Softmax16Graphs, NegativeBetaIsTheSoftmaxOfTheNegatedRow) {
  OpRunner runner;
  struct Case {
    std::string tag;
    uint32_t D;
    double ulps;
  };
  // The flat cubic is good to about 0.4% on (-1, 0], and each squaring
  // doubles that: some 15 float16 ulps, 2 to 3 bfloat16 ones, at |t| < 3.
  const Case cases[] = {{"fe", 40, 16}, {"Fe", 65, 16}, {"fg", 40, 3},  {"Fg", 65, 3},  {"ce", 40, 4},
                        {"Ce", 4, 4},  {"cg", 40, 2}, {"Cg", 3, 2}, {"ce", 2, 4}, {"fe", 1, 0}};
  for (auto const& c : cases) {
    const bool is_bf = is_bf_tag(c.tag);
    const uint32_t D = c.D, H = 2, W = 3;
    const auto x = random_row_data(H * W * D, 1.0f, is_bf, 11 + D);
    std::vector<uint16_t> neg = x;
    // Both formats keep the sign in bit 15, so one flip negates either.
    for (auto& h : neg) h ^= 0x8000;
    OpTensor out = tensor(c.tag, {1, H, W, D}, {});
    const auto r = runner.run("Softmax@" + c.tag + "*2.t", {tensor(c.tag, {1, H, W, D}, x), scalar_beta(-1.0f)}, out);
    const auto rp = runner.run("Softmax@" + c.tag + "*2.t", {tensor(c.tag, {1, H, W, D}, neg), scalar_beta(1.0f)}, out);
    ASSERT_EQ(r.status, 0) << c.tag;
    ASSERT_EQ(rp.status, 0) << c.tag;
    const auto got = halves_of(r.elements);
    ASSERT_EQ(got, halves_of(rp.elements)) << c.tag << " D " << D;
    double worst = 0;
    for (uint32_t p = 0; p < H * W; ++p) {
      auto val = [&](uint32_t j) { return double(is_bf ? w_bf(x[p * D + j]) : w_h(x[p * D + j])); };
      double s = 0, mn = 1e9;
      for (uint32_t j = 0; j < D; ++j) mn = std::min(mn, val(j));
      // Shifting by the minimum keeps each term at or below 1, mirroring the reference the kernels
      // subtract for negative beta.
      for (uint32_t j = 0; j < D; ++j) s += std::exp(mn - val(j));
      for (uint32_t j = 0; j < D; ++j) {
        const double want = std::exp(mn - val(j)) / s;
        // The spacing of the output type at the exact value, with 7 or 10 fraction bits: for 0.3,
        // ilogb is -2, so one bfloat16 ulp is 2^-9. Inputs within 1 keep results above e^-2 / 65,
        // about 0.002, well inside the normal float16 range.
        const double ulp = std::ldexp(1.0, std::ilogb(want) - (is_bf ? 7 : 10));
        const double v = is_bf ? w_bf(got[p * D + j]) : w_h(got[p * D + j]);
        worst = std::max(worst, std::fabs(v - want) / ulp);
      }
    }
    EXPECT_LE(worst, c.ulps) << c.tag << " D " << D;
  }
}

TEST(Softmax16Graphs, CroutonsEqualTheModelAndTakeThePathOfTheirDepth) {
  OpRunner runner;
  const uint32_t depths[] = {5, 33, 1, 3, 4, 64, 70};
  for (auto const& s : kCrouton)
    for (uint32_t D : depths)
      for (float beta : {1.0f, 0.0f, -1.5f, 3.0f}) {
        const bool is_bf = is_bf_tag(s.tag);
        // Blocks hold 8 rows by 4 columns, so 9 by 6 makes the walk cross a block edge in both
        // directions and end in partly used blocks.
        const uint32_t H = 9, W = 6;
        const auto x = random_row_data(H * W * D, 5.0f, is_bf, D * 13 + 1);
        // A fresh capture for each case keeps an earlier depth's path message from satisfying the
        // check on this one.
        zp_test::LogCapture log(11);
        OpTensor out = tensor(s.tag, {1, H, W, D}, {});
        OpRunner::Result r;
        try {
          r = runner.run("Softmax@" + s.tag + "*2.t", {tensor(s.tag, {1, H, W, D}, x), scalar_beta(beta)}, out);
        } catch (std::exception const& ex) {
          FAIL() << s.tag << " D " << D << " " << ex.what();
        }
        ASSERT_EQ(r.load, 0) << s.tag;
        ASSERT_EQ(r.status, 0) << s.tag;
        const auto got = halves_of(r.elements);
        EXPECT_TRUE(log.contains(std::string("crouton softmax (int ") +
                                 (is_bf ? "softmax_bf_crouton_impl" : "softmax_fp_crouton_impl")));
        // Checks both ways: the message must appear up to depth 4 and must be absent above it.
        EXPECT_EQ(log.contains("fast d<=4 softmax ("), D <= 4) << D;
        for (uint32_t p = 0; p < H * W; ++p) {
          const std::vector<uint16_t> row(x.begin() + p * D, x.begin() + (p + 1) * D);
          const std::vector<uint16_t> g(got.begin() + p * D, got.begin() + (p + 1) * D);
          if (is_bf || D <= 4) {
            ASSERT_EQ(g, m_crouton_pos(row, beta, is_bf)) << s.tag << " D " << D << " beta " << beta << " pos " << p;
          } else {
            // The float16 row kernel: against the exact softmax, within the
            // approximations (4e-3 of the value) and one float16 subnormal
            // unit for the two roundings of values below 2^-14, so that the
            // small probabilities are checked too.
            double mx = -1e9, sum = 0;
            // The maximum is taken after multiplying by beta, so the same reference works for
            // either sign.
            for (uint16_t h : row) mx = std::max(mx, double(beta) * w_h(h));
            for (uint16_t h : row) sum += std::exp(double(beta) * w_h(h) - mx);
            for (uint32_t j = 0; j < D; ++j) {
              const double want = std::exp(double(beta) * w_h(row[j]) - mx) / sum;
              ASSERT_NEAR(w_h(g[j]), want, 4e-3 * want + 0x1p-24)
                  << s.tag << " D " << D << " beta " << beta << " channel " << j;
            }
          }
          if (D == 1) {
            // Only near 1, unlike the flat path, since both the power at 0 and the reciprocal are
            // approximations here.
            for (uint16_t h : g) EXPECT_NEAR(is_bf ? w_bf(h) : w_h(h), 1.0, 4e-3);
          }
          if (beta == 0.0f) {
            for (uint16_t h : g) EXPECT_NEAR(is_bf ? w_bf(h) : w_h(h), 1.0 / D, 8e-3 / D);
          }
        }
      }
}

// The stored blocks: the small-depth path writes zeros in every other
// channel; a crouton with more depth blocks than its depth needs has them
// zeroed, and the walk follows the record's own strides.
TEST(Softmax16Bodies, ChannelsOutsideTheDepthAreZero) {
  trisk::register_builtin_ops();
  for (uint32_t D : {1u, 3u, 40u}) {
    PaddedCroutons pc;
    Tensors ts;
    // Padded beyond the least: 3 row blocks, 3 column blocks, 2 or 3 spare depth blocks.
    auto& in = pc.make<BFloat16CroutonTensor>({1, 9, 5, D}, {0, 0, 0, 0}, 0, 1.0f, {0, 8, 4, 64});
    auto& out = pc.make<BFloat16CroutonTensor>({1, 9, 5, D}, {0, 0, 0, 0}, 0, 1.0f, {0, 8, 4, 64});
    auto& beta = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(beta.raw_data()) = 1.0f;
    // With the padding, D = 1 gives 3 depth blocks and D = 40 gives 4, two more than the channels
    // need. Five columns plus four make 3 column blocks.
    const uint32_t chunks = (D + 64 + 31) / 32, cols = 3, nblocks = 3 * cols * chunks;
    std::mt19937 rng(D);
    // Every input block is filled, spare ones included, so a kernel that read padding channels
    // into the maximum or the sum would miss the expected values.
    for (uint32_t i = 0; i < nblocks; ++i) {
      auto* b = static_cast<uint16_t*>(in.blocktab_ptr()[i]);
      for (int k = 0; k < 1024; ++k) b[k] = m_bf(float(rng() % 200) / 40.0f - 2.5f);
    }
    ASSERT_EQ((softmax_bf_crouton_impl<BFloat16CroutonTensor, BFloat16CroutonTensor>(out, in, beta)), 0);
    auto at = [&](BFloat16CroutonTensor& t, uint32_t h, uint32_t w, uint32_t d) {
      // Blocks are ordered by row block, column block, then depth block. With 4 depth blocks, h =
      // 8, w = 5, d = 33 is block (1 * 3 + 1) * 4 + 1 = 17.
      auto* b = static_cast<uint8_t*>(t.blocktab_ptr()[((h / 8) * cols + w / 4) * chunks + d / 32]);
      uint16_t v;
      // Inside a block a row takes 256 bytes and a pair of columns 128; the two columns of a pair
      // alternate per channel. So h = 1, w = 3, d = 5 lies at 256 + 128 + 20 + 2 = 406.
      std::memcpy(&v, b + 256 * (h % 8) + 128 * ((w % 4) / 2) + 4 * (d % 32) + 2 * (w % 2), 2);
      return v;
    };
    for (uint32_t h = 0; h < 9; ++h)
      for (uint32_t w = 0; w < 8; ++w) {  // the kernels take all four columns of a block
        std::vector<uint16_t> row;
        for (uint32_t d = 0; d < D; ++d) row.push_back(at(in, h, w, d));
        const auto want = m_crouton_pos(row, 1.0f, true);
        for (uint32_t d = 0; d < chunks * 32; ++d)
          ASSERT_EQ(at(out, h, w, d), d < D ? want[d] : 0) << "D " << D << " " << h << "," << w << "," << d;
      }
  }
}

TEST(Softmax16Bodies, AnOutputOfOtherExtentsIsRefused) {
  trisk::register_builtin_ops();
  Tensors ts;
  auto& in = ts.make<PlainFloat16Tensor>({1, 1, 1, 16});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 8});
  auto& cin = ts.make<F16CroutonTensor>({1, 2, 4, 40});
  // Depths 40 and 41 round up to the same number of 32-channel blocks, so the refusal has to come
  // from comparing the extents, not the storage.
  auto& cout_ = ts.make<F16CroutonTensor>({1, 2, 4, 41});
  auto& beta = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(beta.raw_data()) = 1.0f;
  zp_test::LogCapture log(0);
  EXPECT_EQ((softmax_fp_impl<PlainFloat16Tensor, PlainFloat16Tensor>(out, in, beta)), 255);
  EXPECT_EQ((softmax_fp_crouton_impl<F16CroutonTensor, F16CroutonTensor>(cout_, cin, beta)), 255);
  EXPECT_TRUE(log.contains("softmax: the output's extents"));
}

TEST(Softmax16Signatures, TheRegisteredSignaturesAreTheListedOnes) {
  std::set<std::string> want;
  for (auto const& s : kFlat) want.insert("q::" + s.op + " " + s.op + "@" + s.tag + "*2.t");
  for (auto const& s : kCrouton) want.insert("q::" + s.op + " " + s.op + "@" + s.tag + "*2.t");
  // Comparing whole sets fails on a missing registration as well as on an extra one, so a new
  // signature must also be added to kFlat or kCrouton, which puts it through the model tests too.
  EXPECT_EQ(registered_in("softmax/softmax_16.cpp"), want);
}

}  // namespace
}  // namespace softmax_16_test
}  // namespace ops_int_test

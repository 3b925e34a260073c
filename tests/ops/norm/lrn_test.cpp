// Local response normalization: the one-op form against a model in every
// region, the four pipeline steps each bit-exact against a model of its own
// through a chained graph, the whole pipeline within tolerance of the one-op
// form, the vector sum's reference fallback past radius 31, the rounding of
// the applies, the refusals and the registrations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/norm/l2norm_opt.h"
#include "ops/common/log_exp_bits.h"
#include "ops/norm/lrn.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace lrn_test {
namespace {

using D4 = std::vector<uint32_t>;

// e holds the extents in batch, height, width, depth order. e[0] is not needed for the offset, so
// a batch index past the end goes unnoticed here.
size_t idx(D4 const& e, uint32_t b, uint32_t h, uint32_t w, uint32_t c) {
  return ((size_t(b) * e[1] + h) * e[2] + w) * e[3] + c;
}

// The element count is not compared with dims here, so the caller has to pass matching sizes.
template <class T>
OpTensor constant(std::string const& tag, D4 dims, std::vector<T> const& v) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}
OpTensor one_float(float f) { return constant("ff", {1, 1, 1, 1}, std::vector<float>{f}); }
OpTensor scalar(float f) { return constant("nf", {1, 1, 1, 1}, std::vector<float>{f}); }
OpTensor radius(int32_t r) { return constant("fi", {1, 1, 1, 1}, std::vector<int32_t>{r}); }

// Codes are stored low byte first, with a second byte only when the tag's second letter is H. The
// code 300 becomes 0x2C, 0x01. The tag therefore needs at least two characters.
OpTensor codes(std::string const& tag, D4 dims, std::vector<int> const& q, int32_t zi, float step) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  t.offset = zi;
  t.step = step;
  for (int v : q) {
    t.elements.push_back(uint8_t(v));
    if (tag[1] == 'H') t.elements.push_back(uint8_t(v >> 8));
  }
  t.constant = true;
  return t;
}

OpTensor result(std::string const& tag, D4 dims, int32_t zo = 0, float step = 1.0f) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  t.offset = zo;
  t.step = step;
  return t;
}

template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// In 16-bit mode two bytes are joined low byte first, the reverse of codes(). The byte count must
// be even there, since b[i + 1] is read without a check.
std::vector<int> decode(std::vector<uint8_t> const& b, bool q8) {
  std::vector<int> v;
  for (size_t i = 0; i < b.size(); i += q8 ? 1 : 2) v.push_back(q8 ? b[i] : b[i] | (b[i + 1] << 8));
  return v;
}

// Values run from 0 to hi inclusive. The seed fixes the sequence, so a failing index can be
// reproduced.
std::vector<int> noise(size_t n, int hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int> q(n);
  for (auto& v : q) v = int(rng() % (hi + 1));
  return q;
}

// ---- the one-op form ----

struct Lrn {
  int32_t r;
  float bias, alpha, beta;
  int region;
};

// The windows are clipped at the tensor's borders and the sum is not divided by the number of
// values, so positions near an edge simply gather less.
std::vector<float> model_lrn(std::vector<float> const& x, D4 const& e, Lrn const& p) {
  // Region 0 spreads the window over depth and region 1 over height and width. With region 2 both
  // radii are 0 and the window is the value itself, whatever r is.
  const int64_t rc = p.region == 0 ? p.r : 0, rs = p.region == 1 ? p.r : 0;
  std::vector<float> y(x.size());
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t h = 0; h < e[1]; ++h)
      for (uint32_t w = 0; w < e[2]; ++w)
        for (uint32_t c = 0; c < e[3]; ++c) {
          float s = 0;
          for (int64_t h2 = std::max<int64_t>(0, h - rs); h2 < std::min<int64_t>(e[1], h + rs + 1); ++h2)
            for (int64_t w2 = std::max<int64_t>(0, w - rs); w2 < std::min<int64_t>(e[2], w + rs + 1); ++w2)
              for (int64_t c2 = std::max<int64_t>(0, c - rc); c2 < std::min<int64_t>(e[3], c + rc + 1); ++c2) {
                const float v = x[idx(e, b, uint32_t(h2), uint32_t(w2), uint32_t(c2))];
                // The fused form rounds once per step. The op's float output is compared for
                // equality, so a separate multiply and add could differ.
                s = std::fma(v, v, s);
              }
          // The power is taken as exp(-beta * log(base)), so the base has to be positive. The
          // parameter sets below pair a positive bias with a positive alpha, which holds even for
          // an empty window.
          y[idx(e, b, h, w, c)] = expf(logf(std::fma(p.alpha, s, p.bias)) * -p.beta) * x[idx(e, b, h, w, c)];
        }
  return y;
}

TEST(LrnOneOp, EveryRegionRadiusAndLayoutMatchesTheModel) {
  OpRunner runner;
  // The depth of 40 is smaller than the radius of 60 used below, so in that case a window covers
  // the whole depth from any position.
  const D4 e = {2, 5, 6, 40};
  const size_t n = 2 * 5 * 6 * 40;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = u(rng);
  const auto q = noise(n, 255, 4);
  const int32_t zi = 120, zo = 128;
  const float si = 0.02f, so = 0.01f;
  std::vector<float> xq(n);
  for (size_t i = 0; i < n; ++i) xq[i] = float(q[i] - zi) * si;
  for (Lrn p : {Lrn{0, 1.0f, 0.5f, 0.75f, 0}, Lrn{2, 2.0f, 1e-2f, 0.75f, 0}, Lrn{1, 1.0f, 0.3f, 0.5f, 1},
                Lrn{3, 0.5f, 0.1f, 0.6f, 2}, Lrn{60, 1.0f, 1e-3f, 0.75f, 0},
                // A negative radius leaves every window empty: S = 0.
                Lrn{-1, 2.0f, 0.5f, 0.75f, 0}, Lrn{-3, 1.0f, 0.3f, 0.5f, 1}, Lrn{INT32_MIN, 1.0f, 0.2f, 0.5f, 0}}) {
    // The region operand is a float. Adding 0.7 must leave the result unchanged, which shows that
    // the op drops the fraction: 0.7 still acts as region 0, where rounding would pick region 1.
    for (float region_value : {float(p.region), float(p.region) + 0.7f}) {
      const auto want = model_lrn(x, e, p);
      // This form takes bias before alpha. The pipeline's ReduceParams takes alpha before bias, so
      // the two operand lists cannot be swapped.
      const std::vector<OpTensor> params = {radius(p.r), one_float(p.bias), one_float(p.alpha), one_float(p.beta),
                                            one_float(region_value)};
      std::vector<OpTensor> in = {constant("ff", e, x)};
      in.insert(in.end(), params.begin(), params.end());
      const auto r = runner.run("LRN@t*2.fi.ff*3.t", in, result("ff", e));
      ASSERT_EQ(r.status, 0);
      ASSERT_EQ(as<float>(r.elements), want) << p.r << " region " << region_value;
      // The 8-bit crouton form: codes rounded to nearest even from fma(y, 1 / step, zo).
      const auto wq = model_lrn(xq, e, p);
      // Both layout tags are held to the same codes, because the layout changes where values are
      // stored and not what they are.
      for (std::string tag : {"cB", "CB"}) {
        std::vector<OpTensor> inq = {codes(tag, e, q, zi, si)};
        inq.insert(inq.end(), params.begin(), params.end());
        const auto rq = runner.run("LRN@" + tag + "*2.fi.ff*3.t", inq, result(tag, e, zo, so));
        ASSERT_EQ(rq.status, 0);
        const auto got = decode(rq.elements, true);
        for (size_t i = 0; i < n; ++i) {
          // A value of 0.5 at step 0.01 and offset 128 gives code 178. The multiplication uses 1 /
          // so, as the op does, since a division could round to another code near a tie.
          const float c = std::rint(std::fma(wq[i], 1.0f / so, float(zo)));
          ASSERT_EQ(got[i], int(std::clamp(c, 0.0f, 255.0f))) << tag << " " << i;
        }
      }
    }
  }
}

// ---- the pipeline ----

struct Pipe {
  int32_t zi, zo;
  float si, so;
  int32_t r;
  float alpha, bias, beta;
};

// The model returns unsigned 32-bit squares. The vector path squares integers exactly. The
// reference path goes through float, which keeps 24 bits: a difference of 32767 squares to
// 1073676289 but is stored as 1073676288.
std::vector<uint32_t> model_squares(std::vector<int> const& q, int32_t zi, bool q8, bool vector) {
  std::vector<uint32_t> s;
  for (int v : q) {
    // Only the 8-bit vector path narrows the offset to 16 bits and saturates the difference; the
    // other paths subtract in full width.
    const int64_t d = vector && q8 ? std::clamp<int64_t>(v - int16_t(zi), -32768, 32767) : int64_t(v) - zi;
    s.push_back(vector ? uint32_t(d * d) : uint32_t(std::rint(float(d * d))));
  }
  return s;
}

// A 64-bit sum as float with its 24 significant bits rounded half up.
float model_sum_to_float(uint64_t t) {
  // Zero has no set bit, so the search for the leading one below would run past bit 0.
  if (t == 0) return 0.0f;
  int top = 63;
  while (!((t >> top) & 1)) --top;
  if (top < 24) return float(t);  // exact
  const int drop = top - 23;
  uint64_t q = t >> drop;
  // Adding the first dropped bit rounds a half up. For 16777217 the leading bit is 24 and drop is
  // 1: q = 8388608 plus 1 gives 8388609, and scaling by 2 gives 16777218. The usual float
  // conversion would round that tie to 16777216. A carry to 2^24 is still exact in float.
  q += (t >> (drop - 1)) & 1;
  return std::ldexp(float(q), drop);
}

std::vector<float> model_sums(std::vector<uint32_t> const& sq, D4 const& e, int32_t r, bool vector) {
  std::vector<float> s(sq.size());
  const int64_t depth = e[3];
  for (size_t row = 0; row < sq.size() / depth; ++row)
    for (int64_t c = 0; c < depth; ++c) {
      // The sum needs 64 bits. With an offset of 32768 a single 16-bit square can reach 2^30, so
      // four of them already exceed 32 bits.
      uint64_t t = 0;
      for (int64_t c2 = std::max<int64_t>(0, c - r); c2 < std::min<int64_t>(depth, c + r + 1); ++c2) t += sq[row * depth + c2];
      // Up to radius 31 the vector sum uses its own rounding. Past that it takes the reference
      // path, whose plain conversion sends ties to even.
      s[row * depth + c] = vector && r <= 31 ? model_sum_to_float(t) : float(t);
    }
  return s;
}

// Computes the exponential in integers: t is scaled to a fixed-point offset on the bits of 1.0,
// then corrected by a quadratic in the fraction bits. For t = 0 the offset and u are 0 and c is
// -626, so the result lies slightly below 1. The test compares bits, so the shifts and their order
// matter.
float model_exp(float t) {
  const uint32_t y = std::bit_cast<uint32_t>(t);
  const uint64_t m = (y & 0x7FFFFF) | 0x800000;
  // The cap keeps the right shift in range for small t, whose exponent would otherwise ask for up
  // to 126 places. From |t| = 1 upward s is negative and the next shifts go left.
  const int s = std::min(126 - int((y >> 23) & 0xFF), 31);
  const uint64_t v = (m * 0x5c551d80ull + (1ull << 30)) >> 31;
  const int64_t a = int64_t(s >= 0 ? v >> s : v << -s);
  const int64_t f = (y >> 31) ? 0x3F800000 - a : 0x3F800000 + a;
  const int64_t u = (f >> 7) & 0xFFFF;
  const int64_t c = ((((((1897600 + ((1277 * u) >> 7)) * u) >> 16) - 2551968) * u) >> 16) - 626;
  // Negative total bits mean the result is too small to represent, and it becomes 0. An input of
  // -100 ends here.
  return f + c < 0 ? 0.0f : std::bit_cast<float>(uint32_t(f + c));
}

// ln v split at 2/3: e ln 2 + f + f^2 ((c2 + c3 f) + f^2 (c4 + c5 f)), in that grouping.
float model_ln(float v) {
  const uint32_t b = std::bit_cast<uint32_t>(v);
  // The subtraction and mask pick the power of two that leaves the rest in [2/3, 4/3). For v = 2
  // the difference 0x00D55555 masks to 0x00800000, so e = 1, the rest is 1.0 and f = 0.
  const uint32_t e_bits = (b - 0x3F2AAAABu) & ~0x7FFFFFu;
  // The signed cast matters below 2/3: v = 0.5 masks to 0xFF800000, which must read as -1 and not
  // as a large positive exponent.
  const float e = float(int32_t(e_bits) / (1 << 23));
  const float f = std::bit_cast<float>(b - e_bits) - 1.0f;
  auto c = [](uint32_t w) { return std::bit_cast<float>(w); };
  const float f2 = f * f;
  const float p = (c(0xbeff712d) + c(0x3ea9e519) * f) + f2 * (c(0xbe8ef46d) + c(0x3e6c6089) * f);
  return e * c(0x3f317215) + (f + f2 * p);
}

// Folds the constants of (bias + alpha * S)^-beta into one log term. With S = si^2 * sum, the
// factor alpha * si^2 comes out of the base and leaves sum + k, so kk carries si / so * (alpha *
// si^2)^-beta. The multiplier then turns an input code difference directly into an output code
// difference.
std::vector<float> model_multipliers(std::vector<float> const& s, Pipe const& p, bool vector) {
  // Alpha 1e-2, bias 1 and step 0.05 give k = 1 / 2.5e-5, about 40000. The 1e-7 is added in double
  // before narrowing and keeps the log's argument above zero when both bias and sum are 0.
  const float k = float(double(p.bias / (p.alpha * (p.si * p.si))) + 1e-7);
  std::vector<float> m;
  if (vector) {
    // The vector form works in natural logs with the two bit-level models above; the reference
    // form uses base 2 and the library functions. Each pairs its constant with its own base, so
    // the lines must not be mixed.
    const float kk = logf(p.si) + logf(1.0f / p.so) - p.beta * (logf(p.alpha) + 2.0f * logf(p.si));
    for (float v : s) m.push_back(model_exp(-p.beta * model_ln(v + k) + kk));
  } else {
    const float kk = log2f(p.si) + log2f(1.0f / p.so) - p.beta * (log2f(p.alpha) + 2.0f * log2f(p.si));
    for (float v : s) m.push_back(exp2f(kk - p.beta * log2f(v + k)));
  }
  return m;
}

std::vector<int> model_apply(std::vector<int> const& q, std::vector<float> const& m, Pipe const& p, bool q8,
                             bool vector) {
  std::vector<int> y;
  for (size_t i = 0; i < q.size(); ++i) {
    if (!vector) {
      const float t = float(double(q[i] - p.zi) * m[i] + p.zo);
      // The offset is added before rounding, so a half is judged on the final code: 102.5 becomes
      // 103 and 97.5 becomes 98.
      y.push_back(int(std::clamp(std::trunc(t + std::copysign(0.5f, t)), 0.0f, q8 ? 255.0f : 65535.0f)));
    } else if (q8) {
      // The two products are rounded separately before they are subtracted, which is not always
      // equal to (q - zi) * m in float.
      const float t = float(q[i]) * m[i] - float(p.zi) * m[i];
      y.push_back(int(std::clamp<int64_t>(int64_t(int32_t(t)) + p.zo, 0, 255)));
    } else {
      // The 16-bit form adds the offset and clamps at 0 before truncating, so -2.5 about an offset
      // of 100 gives 97. The 8-bit form truncates first and gives 98.
      const float t = std::max(float(q[i]) * m[i] - float(p.zi) * m[i] + float(p.zo), 0.0f);
      y.push_back(int(std::min<int64_t>(int32_t(t), 65535)));
    }
  }
  return y;
}

struct Names {
  std::string square, sum, params, apply;
};

TEST(LrnPipeline, EachStepMatchesItsModelAndTheWholeIsNearTheOneOpForm) {
  OpRunner runner;
  struct Case {
    D4 dims;
    int32_t r;
  };
  // Radii 31 and 32 sit on both sides of the vector sum's fallback, and radius 0 makes the sum the
  // square itself. Each shape runs at both code widths, in both implementations and with both tag
  // families.
  for (bool q8 : {true, false})
    for (auto c : {Case{{1, 9, 10, 45}, 2}, Case{{2, 3, 3, 70}, 0}, Case{{1, 2, 5, 100}, 32}, Case{{1, 1, 3, 33}, 31}})
      for (bool vector : {true, false})
        for (std::string pl : {"c", "C"}) {
          const std::string t = pl + (q8 ? "B" : "H"), fi = pl == "C" ? "Fi" : "fi", ff = pl == "C" ? "Ff" : "ff";
          const Pipe p = q8 ? Pipe{128, 128, 0.05f, 0.04f, c.r, 1e-2f, 1.0f, 0.75f}
                            : Pipe{32768, 32768, 1.0f / 4096, 1.0f / 4000, c.r, 1e-2f, 2.0f, 0.5f};
          const size_t n = size_t(c.dims[0]) * c.dims[1] * c.dims[2] * c.dims[3];
          const auto q = noise(n, q8 ? 255 : 65535, n + q8);
          // The TCM square and sum forms take their tensors in TCM; the
          // multipliers are DDR except for the TCM vector applies.
          const Names nm = vector ? Names{"LRN.Square@" + fi + "." + t, pl == "C" ? "LRN.Sum@Ff.Fi.fi" : "LRN.Sum@ff.fi*2",
                                          pl == "C" ? "LRN.ReduceParams@Ff*2.ff*3.nf*2" : "LRN.ReduceParams@ff*5.nf*2",
                                          std::string(q8 ? "LRN.Apply_q8@" : "LRN.Apply_q16@") + t + "*2." + ff}
                                  : Names{"LRN.Square_ref@" + fi + "." + t, pl == "C" ? "LRN.Sum_ref@Ff.Fi.fi" : "LRN.Sum_ref@ff.fi*2",
                                          "LRN.ReduceParams_ref@ff*5.nf*2", "LRN.Apply@" + t + "*2.ff"};
          // Only the vector ReduceParams with capital tags writes an Ff result; the other three
          // combinations write ff.
          const std::string mtag = vector && pl == "C" ? "Ff" : "ff";
          // The chain refers to these by position: 0 codes, 1 radius, 2 alpha, 3 bias, 4 beta, 5
          // output step, 6 input step. Reordering the list means renumbering the ops below.
          const std::vector<OpTensor> inputs = {codes(t, c.dims, q, p.zi, p.si), radius(p.r), one_float(p.alpha),
                                                one_float(p.bias), one_float(p.beta), scalar(p.so), scalar(p.si)};
          const std::vector<ChainOp> ops = {
              {nm.square, {0}, result(fi, c.dims)},
              {nm.sum, {output_of(0), 1}, result(ff, c.dims)},
              {nm.params, {output_of(1), 2, 3, 4, 5, 6}, result(mtag, c.dims)},
              {nm.apply, {0, output_of(2)}, result(t, c.dims, p.zo, p.so)},
          };
          // Each model takes the previous model's result, and each step of the graph is compared
          // exactly. The first assertion that fails therefore names the step that went wrong.
          const auto sq = model_squares(q, p.zi, q8, vector);
          const auto sums = model_sums(sq, c.dims, p.r, vector);
          const auto mult = model_multipliers(sums, p, vector);
          const auto want = model_apply(q, mult, p, q8, vector);
          const std::string what = nm.apply + " r " + std::to_string(c.r);
          // The TCM reference sums are in TCM and the reference multipliers
          // take DDR sums: that chain ends after the sums, and a second one
          // starts from the model's sums.
          const bool whole = vector || pl == "c";
          // The apply step reads the original codes as well as the multipliers, so the chain is
          // not a plain line from one op to the next.
          const std::vector<ChainOp> first(ops.begin(), ops.begin() + (whole ? 4 : 2));
          auto r0 = runner.run_chain(inputs, first, 0);
          ASSERT_EQ(r0.load, 0) << what;
          ASSERT_EQ(r0.status, 0) << what;
          ASSERT_EQ(as<uint32_t>(r0.elements), sq) << what;
          auto r1 = runner.run_chain(inputs, first, 1);
          ASSERT_EQ(as<float>(r1.elements), sums) << what;
          std::vector<OpTensor> in2 = inputs;
          std::vector<ChainOp> second = first;
          int base = 0;
          if (!whole) {
            in2.push_back(constant("ff", c.dims, sums));
            second = {{nm.params, {7, 2, 3, 4, 5, 6}, result(mtag, c.dims)},
                      {nm.apply, {0, output_of(0)}, result(t, c.dims, p.zo, p.so)}};
            // In the split case the model's sums become input 7 and the second chain holds only
            // the last two steps. The shift by -2 turns step 2 into its op 0 and step 3 into its
            // op 1.
            base = -2;
          }
          auto r2 = runner.run_chain(in2, second, 2 + base);
          ASSERT_EQ(r2.status, 0) << what;
          ASSERT_EQ(as<float>(r2.elements), mult) << what;
          auto r3 = runner.run_chain(in2, second, 3 + base);
          ASSERT_EQ(decode(r3.elements, q8), want) << what;
          // Against the one-op form in real values.
          std::vector<float> x(n);
          for (size_t i = 0; i < n; ++i) x[i] = float(q[i] - p.zi) * p.si;
          // This comparison is between the two models. It carries over to the ops because the
          // assertions above tie the pipeline to its model and LrnOneOp ties the one-op form to
          // the other.
          const auto y = model_lrn(x, c.dims, {p.r, p.bias, p.alpha, p.beta, 0});
          for (size_t i = 0; i < n; ++i) {
            const double exact = std::clamp(y[i] / p.so + p.zo, 0.0f, q8 ? 255.0f : 65535.0f);
            // Truncation costs up to a code; the multiplier's approximations a
            // relative 1e-4 or so.
            ASSERT_NEAR(want[i], exact, 1.0 + 1e-3 * std::fabs(exact - p.zo)) << what << " " << i;
          }
        }
}

TEST(LrnPipeline, ZeroSumsWithZeroBiasStayFinite) {
  const Pipe p{0, 0, 0.1f, 0.1f, 0, 0.5f, 0.0f, 0.75f};
  // With bias 0 the quotient vanishes and the small constant is what remains of k.
  EXPECT_EQ(trisk::lrn::k_of(p.alpha, p.bias, p.si), float(1e-7));
  for (bool vector : {true, false}) {
    const auto m = model_multipliers({0.0f}, p, vector);
    EXPECT_TRUE(std::isfinite(m[0])) << vector;
    EXPECT_GT(m[0], 0.0f) << vector;
  }
  OpRunner runner;
  for (std::string sig : {"LRN.ReduceParams@ff*5.nf*2", "LRN.ReduceParams_ref@ff*5.nf*2"}) {
    const auto r = runner.run(sig,
                              {constant("ff", {1, 1, 1, 3}, std::vector<float>{0, 0, 4}), one_float(p.alpha),
                               one_float(p.bias), one_float(p.beta), scalar(p.so), scalar(p.si)},
                              result("ff", {1, 1, 1, 3}));
    ASSERT_EQ(r.status, 0) << sig;
    const auto m = as<float>(r.elements);
    // The "_ref" in the signature selects the matching model, since the two forms take different
    // log functions and are compared for equality.
    EXPECT_EQ(m, model_multipliers({0, 0, 4}, p, sig.find("_ref") == std::string::npos)) << sig;
    for (float v : m) EXPECT_TRUE(std::isfinite(v) && v > 0.0f) << sig;
  }
  // The vector ln and exp against the definitions.
  for (float t : {0.0f, -1.0f, 3.5f, -87.0f, -100.0f, 20.0f, 0.125f})
    EXPECT_EQ(std::bit_cast<uint32_t>(trisk::lrn::exp_vec(t)), std::bit_cast<uint32_t>(model_exp(t))) << t;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> lg(-20.0f, 30.0f);
  // 0.6666666 and 0.6666667 fall on the two sides of the split at 2/3, where the exponent changes
  // by one; 1.3333333 lies at the other end of that range.
  std::vector<float> vs = {1e-7f, 0.6666666f, 0.6666667f, 1.0f, 1.3333333f, 2.0f, 1e6f, 0.7f, 4294967296.0f};
  for (int i = 0; i < 4000; ++i) vs.push_back(std::exp(lg(rng)));
  for (float v : vs) ASSERT_EQ(std::bit_cast<uint32_t>(trisk::lrn::ln_vec(v)), std::bit_cast<uint32_t>(model_ln(v))) << v;
  // The tolerance is relative once |ln v| exceeds 1 and absolute below it, because ln 1 = 0 leaves
  // nothing to be relative to.
  for (float v : {1e-7f, 1.0f, 2.0f, 1e6f, 0.7f})
    EXPECT_NEAR(trisk::lrn::ln_vec(v), std::log(double(v)), 1.5e-5 * std::max(1.0, std::fabs(std::log(double(v))))) << v;
}

TEST(LrnApply, TheReferenceRoundsHalvesAwayAndTheVectorFormsTruncate) {
  OpRunner runner;
  // d m = 2.5, -2.5 and 3.75 about the output offset: 102.5 and 97.5 round
  // up and down away from zero; the vector forms truncate.
  const std::vector<int> q = {11, 9, 13, 10};
  const std::vector<float> m = {2.5f, 2.5f, 1.25f, 7.0f};
  for (bool q8 : {true, false}) {
    const std::string t = q8 ? "cB" : "cH";
    const int zo = 100;
    const auto in = codes(t, {1, 1, 1, 4}, q, 10, 1.0f);
    const auto mt = constant("ff", {1, 1, 1, 4}, m);
    const auto ref = runner.run("LRN.Apply@" + t + "*2.ff", {in, mt}, result(t, {1, 1, 1, 4}, zo));
    EXPECT_EQ(decode(ref.elements, q8), (std::vector<int>{103, 98, 104, 100}));
    // The fourth value equals the input offset, so its multiplier of 7 has no effect and the
    // output offset comes back.
    const auto vec = runner.run(std::string(q8 ? "LRN.Apply_q8@" : "LRN.Apply_q16@") + t + "*2.ff", {in, mt},
                                result(t, {1, 1, 1, 4}, zo));
    // The 8-bit form truncates d m before adding the offset: -2.5 gives -2.
    EXPECT_EQ(decode(vec.elements, q8), (std::vector<int>{102, q8 ? 98 : 97, 103, 100}));
  }
}

TEST(LrnPipeline, ReferenceStepsWarn) {
  trisk::register_builtin_ops();
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 8}, 3);
  auto& sq = ts.make<Int32Tensor>({1, 1, 1, 8});
  auto& small = ts.make<Int32Tensor>({1, 1, 1, 4});
  std::memset(in.raw_data(), 5, 8);
  // The output that is too small gets a known pattern before the call, so a partial write by the
  // refused call would be visible.
  std::memset(small.raw_data(), 0x77, 16);
  zp_test::LogCapture log(1);
  EXPECT_EQ((lrn_ref_tile_reduce<Int32Tensor, QuantUint8Tensor>(sq, in)), 0);
  EXPECT_TRUE(log.contains("lrn:216:WARNING:LRN.SumAndSquares_Tile uses reference codes"));
  // A byte of 5 about the offset 3 gives (5 - 3)^2 = 4.
  EXPECT_EQ(static_cast<uint32_t*>(sq.raw_data())[7], 4u);
  EXPECT_EQ((lrn_ref_tile_reduce<Int32Tensor, QuantUint8Tensor>(small, in)), 255);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t*>(small.raw_data())[i], 0x77);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 8});
  auto& mult = ts.make<PlainFloatTensor>({1, 1, 1, 8});
  for (int i = 0; i < 8; ++i) static_cast<float*>(mult.raw_data())[i] = 1.0f;
  EXPECT_EQ(lrn_apply<QuantUint8Tensor>(out, in, mult), 0);
  EXPECT_TRUE(log.contains("lrn:752:WARNING:LRN.Apply using reference codes"));
}

TEST(LrnSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  struct Want {
    std::string key;
    uint32_t code;
  };
  std::vector<Want> want = {{"q::LRN LRN@t*2.fi.ff*3.t", 0x92}, {"q::LRN LRN@cB*2.fi.ff*3.t", 0x92},
                            {"q::LRN LRN@CB*2.fi.ff*3.t", 0x92}};
  for (std::string t : {"cB", "cH"}) {
    want.push_back({"q::LRN.Square LRN.Square@fi." + t, 0x42});
    want.push_back({"q::LRN.Square LRN.Square@Fi.C" + t.substr(1), 0x42});
  }
  for (std::string t : {"fB", "cB", "fH", "cH"}) {
    want.push_back({"q::LRN.Square LRN.Square_ref@fi." + t, 0x42});
    // The capital layouts are derived from the lower-case tags, so each reference square is
    // expected once with fi and once with Fi.
    std::string u = t;
    u[0] = char(std::toupper(u[0]));
    want.push_back({"q::LRN.Square LRN.Square_ref@Fi." + u, 0x42});
  }
  for (std::string n : {"LRN.Sum", "LRN.Sum_ref"}) {
    want.push_back({"q::LRN.Sum " + n + "@ff.fi*2", 0x52});
    want.push_back({"q::LRN.Sum " + n + "@Ff.Fi.fi", 0x52});
  }
  want.push_back({"q::LRN.ReduceParams LRN.ReduceParams@ff*5.nf*2", 0x92});
  want.push_back({"q::LRN.ReduceParams LRN.ReduceParams@Ff*2.ff*3.nf*2", 0x92});
  want.push_back({"q::LRN.ReduceParams LRN.ReduceParams_ref@ff*5.nf*2", 0x92});
  for (std::string t : {"fB", "FB", "CB", "cB", "fH", "FH", "CH", "cH"}) want.push_back({"q::LRN.Apply LRN.Apply@" + t + "*2.ff", 0x52});
  for (std::string n : {"LRN.Apply_q8@CB*2.Ff", "LRN.Apply_q8@cB*2.ff", "LRN.Apply_q16@CH*2.Ff", "LRN.Apply_q16@cH*2.ff"})
    want.push_back({"q::LRN.Apply " + n, 0x52});
  std::set<std::string> got, wanted;
  for (auto const& w : want) wanted.insert(w.key);
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "norm/lrn.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // The key joins name and signature because they differ here: LRN.Square_ref is registered
      // under q::LRN.Square.
      const std::string key = std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off);
      got.insert(key);
      for (auto const& w : want) {
        if (w.key == key) {
          // Size codes are compared for keys found in the wanted list only; an unexpected key is
          // caught by the set comparison after the loop.
          EXPECT_EQ(rec->impls[i].size_align_code & 0xFFF, w.code) << key;
        }
      }
    }
  }
  EXPECT_EQ(got, wanted);
}

}  // namespace
}  // namespace lrn_test
}  // namespace ops_int_test

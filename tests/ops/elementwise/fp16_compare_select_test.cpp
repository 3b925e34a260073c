// Float16 comparisons and selects: the registered rows against the rows
// derived from the implementations' types, every row run as a one-op graph
// through the exported interface against models written here (double
// comparisons, a per-element choice), the select's refusals, the mask
// preparation's bytes and the constant-mask select's refusal of a short mask.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/elementwise/fp16_compare_select.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_compare_select_test {
namespace {

using fp16_values::broadcast_model;
using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;
using fp16_values::mask_t;
using fp16_values::noise;
using fp16_values::tags_of;
using fp16_values::value16;

OpTensor bytes_t(std::string const& tag, Dims const& d, std::vector<uint8_t> const& v) {
  OpTensor t;
  t.tag = tag;
  t.dims = d;
  t.elements = v;
  t.constant = true;
  return t;
}

std::vector<uint8_t> bytes_noise(uint32_t n, uint32_t seed) {
  static const uint8_t pool[] = {0, 0, 0, 1, 2, 255, 128, 7};
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = pool[rng() % std::size(pool)];
  return v;
}

// Halves with many equal pairs and both zeros: a small pool and noise.
std::vector<uint16_t> halves_mix(uint32_t n, uint32_t seed) {
  static const uint16_t pool[] = {0x0000, 0x8000, 0x3C00, 0xBC00, 0x7E00, 0x7C00, 0xFC00, 0x3C01, 0x0001};
  std::mt19937 rng(seed);
  const auto nz = noise(n, seed + 1000);
  std::vector<uint16_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = rng() % 2 == 0 ? pool[rng() % std::size(pool)] : nz[i];
  return v;
}

struct Cmp {
  std::string name;
  std::function<bool(double, double)> model;  // double comparisons: NaN unordered, +0 == -0
};
const std::vector<Cmp> kCmps = {{"Equal", [](double a, double b) { return a == b; }},
                                {"NotEqual", [](double a, double b) { return !(a == b); }},
                                {"Less", [](double a, double b) { return a < b; }},
                                {"LessEqual", [](double a, double b) { return a <= b; }},
                                {"Greater", [](double a, double b) { return a > b; }},
                                {"GreaterEqual", [](double a, double b) { return a >= b; }}};

std::string byte_sig(std::string const& name, bool tcm) {
  return name + (tcm ? ".fp16.tcm@CB.Ce*2.fi" : ".fp16@cB.ce*2.fi");
}
const std::vector<std::string> kBool = {"NotEqual.fp16@ce*3.fi", "NotEqual.fp16.tcm@Ce*3.fi"};
const std::vector<std::string> kSelect = {"ElementwiseSelect.fp16@ce.cB.ce*2", "ElementwiseSelect.fp16.tcm@Ce.CB.Ce*2"};
const std::string kPrep = "ElementwiseSelect.fp16.constmask_constscalar.mask_prep@fB*2";
// CANDIDATE rows: the constant-mask select's signature is derived from its
// operand types (out and x the crouton, the mask the second template type,
// s a flat float16 of fixed type); no other reading of it exists.
const std::vector<std::string> kConst = {"ElementwiseSelect.fp16.constmask_constscalar@ce.fB.ce.fe",
                                         "ElementwiseSelect.fp16.constmask_constscalar.tcm@Ce.FB.Ce.fe"};

// DERIVED from the bodies' operand types: out 8-bit crouton (cB) or float16
// crouton (ce), inputs float16 croutons, the broadcast word flat int32; the
// VTCM twins in capitals under the ".tcm" names.
TEST(Fp16CompareSelectSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  std::set<std::string> want;
  for (auto const& c : kCmps)
    for (bool tcm : {false, true}) want.insert("q::" + c.name + (tcm ? ".fp16.tcm " : ".fp16 ") + byte_sig(c.name, tcm));
  want.insert("q::NotEqual.fp16 " + kBool[0]);
  want.insert("q::NotEqual.fp16.tcm " + kBool[1]);
  want.insert("q::ElementwiseSelect.fp16 " + kSelect[0]);
  want.insert("q::ElementwiseSelect.fp16.tcm " + kSelect[1]);
  want.insert("q::ElementwiseSelect.fp16.constmask_constscalar.mask_prep " + kPrep);
  want.insert("q::ElementwiseSelect.fp16.constmask_constscalar " + kConst[0]);
  want.insert("q::ElementwiseSelect.fp16.constmask_constscalar.tcm " + kConst[1]);
  EXPECT_EQ(registered_in("elementwise/fp16_compare_select.cpp"), want);
}

std::vector<uint8_t> run_cmp(OpRunner& runner, std::string const& sig, Dims const& da, std::vector<uint16_t> const& a,
                             Dims const& db, std::vector<uint16_t> const& b, int32_t word) {
  const auto tags = tags_of(sig);
  Dims e(4);
  for (int i = 0; i < 4; ++i) e[i] = std::max(da[i], db[i]);
  OpTensor out;
  out.tag = tags[0];
  out.dims = e;
  const auto r = runner.run(sig, {halves_t(tags[1], da, a), halves_t(tags[2], db, b), mask_t(word)}, out);
  EXPECT_EQ(r.load, 0) << sig;
  EXPECT_EQ(r.status, 0) << sig;
  return r.elements;
}

std::vector<uint8_t> cmp_model(Cmp const& c, Dims const& da, std::vector<uint16_t> const& a, Dims const& db,
                               std::vector<uint16_t> const& b) {
  const auto r = broadcast_model(da, a, db, b,
                                 [&c](uint16_t x, uint16_t y) { return uint16_t(c.model(value16(x), value16(y))); });
  return std::vector<uint8_t>(r.begin(), r.end());
}

TEST(Fp16CompareGraphs, TheIeeeTable) {
  OpRunner runner;
  // NaN against NaN (equal and different patterns), NaN against 1, +0
  // against -0, infinities, neighbours.
  const std::vector<std::pair<uint16_t, uint16_t>> pairs = {
      {0x7E00, 0x7E00}, {0x7E00, 0xFE01}, {0x7E00, 0x3C00}, {0x3C00, 0x7C01}, {0x0000, 0x8000}, {0x8000, 0x0000},
      {0x7C00, 0x7C00}, {0xFC00, 0x7C00}, {0x3C00, 0x3C01}, {0xBC00, 0xBC01}, {0x0001, 0x8001}, {0x3C00, 0x3C00}};
  // Rows: Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual.
  const std::vector<std::vector<uint8_t>> want = {{0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1}, {1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0},
                                                  {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1},
                                                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}, {0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1}};
  std::vector<uint16_t> a, b;
  for (auto [x, y] : pairs) a.push_back(x), b.push_back(y);
  const Dims d = {1, 1, 1, uint32_t(pairs.size())};
  for (size_t i = 0; i < kCmps.size(); ++i)
    for (bool tcm : {false, true})
      EXPECT_EQ(run_cmp(runner, byte_sig(kCmps[i].name, tcm), d, a, d, b, 0), want[i]) << kCmps[i].name << tcm;
  // Float16 output: 1.0 and +0.0 halves, not bytes.
  for (auto const& sig : kBool) {
    const auto got = decode(run_cmp(runner, sig, d, a, d, b, 0));
    std::vector<uint16_t> w;
    for (uint8_t v : want[1]) w.push_back(v ? 0x3C00 : 0x0000);
    EXPECT_EQ(got, w) << sig;
  }
}

TEST(Fp16CompareGraphs, ShapesAndBroadcastsMatchTheModel) {
  OpRunner runner;
  struct Case {
    Dims da, db;
    int32_t word;
  };
  // Height 3, heights 12 and 5 (partial tiles), widths off a multiple of 4,
  // depths 40 and 33; a (1,1,1,D) first input broadcast over (B,H,W,D)
  // (bit 0), second-input broadcasts, both bits, scalars.
  const std::vector<Case> cases = {{{1, 3, 5, 40}, {1, 3, 5, 40}, 0}, {{2, 12, 5, 33}, {2, 12, 5, 33}, 0},
                                   {{1, 1, 1, 40}, {2, 5, 6, 40}, 1}, {{1, 5, 7, 40}, {1, 1, 1, 40}, 2},
                                   {{2, 5, 6, 1}, {1, 5, 1, 65}, 3},  {{1, 1, 1, 1}, {1, 3, 9, 40}, 0}};
  uint32_t seed = 7;
  for (auto const& c : cases) {
    const auto a = halves_mix(count(c.da), seed++), b = halves_mix(count(c.db), seed++);
    for (auto const& k : kCmps)
      for (bool tcm : {false, true})
        ASSERT_EQ(run_cmp(runner, byte_sig(k.name, tcm), c.da, a, c.db, b, c.word), cmp_model(k, c.da, a, c.db, b))
            << k.name << " case " << seed;
    for (auto const& sig : kBool) {
      const auto got = decode(run_cmp(runner, sig, c.da, a, c.db, b, c.word));
      const auto m = cmp_model(kCmps[1], c.da, a, c.db, b);
      std::vector<uint16_t> w;
      for (uint8_t v : m) w.push_back(v ? 0x3C00 : 0x0000);
      ASSERT_EQ(got, w) << sig << " case " << seed;
    }
  }
  // Less with a's depth vector against every element of b.
  std::vector<uint16_t> a(32), b(2 * 3 * 5 * 32);
  for (uint32_t k = 0; k < 32; ++k) a[k] = uint16_t(0x3C00 + k);
  for (uint32_t i = 0; i < b.size(); ++i) b[i] = uint16_t(0x3C00 + (i % 32) + ((i / 32) % 3 == 0 ? 0 : 1));
  const auto r = run_cmp(runner, byte_sig("Less", false), {1, 1, 1, 32}, a, {2, 3, 5, 32}, b, 1);
  ASSERT_EQ(r.size(), b.size());
  for (uint32_t i = 0; i < b.size(); ++i) EXPECT_EQ(r[i], (i / 32) % 3 == 0 ? 0 : 1) << i;
}

// ---- select ----

struct SelOut {
  int status = -1;
  std::vector<uint16_t> out;
};

SelOut run_select(OpRunner& runner, std::string const& sig, Dims const& dc, std::vector<uint8_t> const& c,
                  Dims const& dx, std::vector<uint16_t> const& x, Dims const& dy, std::vector<uint16_t> const& y) {
  const auto tags = tags_of(sig);
  OpTensor out;
  out.tag = tags[0];
  out.dims = dc;
  const auto r = runner.run(sig, {bytes_t(tags[1], dc, c), halves_t(tags[2], dx, x), halves_t(tags[3], dy, y)}, out);
  EXPECT_EQ(r.load, 0) << sig;
  return {r.status, decode(r.elements)};
}

std::vector<uint16_t> select_model(Dims const& dc, std::vector<uint8_t> const& c, std::vector<uint16_t> const& x,
                                   std::vector<uint16_t> const& y) {
  std::vector<uint16_t> r(count(dc));
  for (uint32_t i = 0; i < r.size(); ++i) r[i] = c[i] != 0 ? x[x.size() == 1 ? 0 : i] : y[y.size() == 1 ? 0 : i];
  return r;
}

TEST(Fp16SelectGraphs, TensorAndScalarFormsMatchTheModel) {
  OpRunner runner;
  const Dims one = {1, 1, 1, 1};
  // W = 4 (the second half of each condition row skipped), 6 (processed in
  // part), 5 and 13; heights 5 and 12; depths 40 and 33; two batches.
  uint32_t seed = 30;
  for (Dims d : {Dims{1, 5, 6, 40}, Dims{2, 12, 4, 33}, Dims{1, 3, 5, 64}, Dims{1, 9, 13, 32}}) {
    const auto c = bytes_noise(count(d), seed++);
    const auto x = noise(count(d), seed++), y = noise(count(d), seed++);
    const std::vector<uint16_t> sx = {0x4200}, sy = {0xC500};
    for (auto const& sig : kSelect)
      for (int form = 0; form < 4; ++form) {
        const bool xs = form & 1, ys = form & 2;
        const SelOut r = run_select(runner, sig, d, c, xs ? one : d, xs ? sx : x, ys ? one : d, ys ? sy : y);
        ASSERT_EQ(r.status, 0) << sig << " form " << form;
        ASSERT_EQ(r.out, select_model(d, c, xs ? sx : x, ys ? sy : y)) << sig << " form " << form;
      }
  }
  // Condition bytes 1, 2 and 255 all take x, 0 takes y.
  const Dims d = {1, 1, 1, 4};
  const SelOut r = run_select(runner, kSelect[0], d, {0, 1, 2, 255}, d, {0x3C00, 0x3C00, 0x3C00, 0x3C00}, one, {0x8000});
  EXPECT_EQ(r.out, (std::vector<uint16_t>{0x8000, 0x3C00, 0x3C00, 0x3C00}));
}

TEST(Fp16SelectGraphs, ABatchOfOneAgainstTwoIsStatusTwo) {
  OpRunner runner;
  const Dims dc = {2, 3, 4, 32}, dx = {1, 3, 4, 32};
  zp_test::LogCapture log(0);
  const SelOut r = run_select(runner, kSelect[0], dc, bytes_noise(count(dc), 1), dx, noise(count(dx), 2), dc,
                              noise(count(dc), 3));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(log.contains("All input dims must match condition or be scalar. Found cond:[2,3,4,32], x:[1,3,4,32], "
                           "y:[2,3,4,32]\n"));
}

// ---- the constant mask ----

// The prepared bytes by their definition: group (w, c0) byte 2c + j is
// m[w + j][c0 + c], byte 64 + 2c + j is m[w + 2 + j][c0 + c]; 0 past W or D.
std::vector<uint8_t> prep_model(uint32_t W, uint32_t D, std::vector<uint8_t> const& m) {
  std::vector<uint8_t> r;
  for (uint32_t w = 0; w < W; w += 4)
    for (uint32_t c0 = 0; c0 < D; c0 += 32) {
      std::vector<uint8_t> g(128);
      for (uint32_t c = 0; c < 32; ++c)
        for (uint32_t j = 0; j < 4; ++j) {
          const uint32_t col = w + j, ch = c0 + c;
          g[64 * (j / 2) + 2 * c + j % 2] = col < W && ch < D ? m[col * D + ch] : 0;
        }
      r.insert(r.end(), g.begin(), g.end());
    }
  return r;
}

std::vector<uint8_t> run_prep(OpRunner& runner, uint32_t W, uint32_t D, std::vector<uint8_t> const& m, uint32_t n_out,
                              int* status) {
  OpTensor out;
  out.tag = "fB";
  out.dims = {1, 1, 1, n_out};
  const auto r = runner.run(kPrep, {bytes_t("fB", {1, 1, W, D}, m)}, out);
  EXPECT_EQ(r.load, 0);
  *status = r.status;
  return r.elements;
}

TEST(Fp16SelectMaskPrep, BytesInLaneOrder) {
  OpRunner runner;
  int st = -1;
  // W = 4, D = 32: exactly 128 bytes; bytes 0 and 1 are m[0][0] and m[1][0],
  // byte 64 is m[2][0].
  std::vector<uint8_t> m(4 * 32);
  for (uint32_t i = 0; i < m.size(); ++i) m[i] = uint8_t(i + 1);
  auto got = run_prep(runner, 4, 32, m, 128, &st);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(got[0], m[0]);
  EXPECT_EQ(got[1], m[32]);
  EXPECT_EQ(got[64], m[64]);
  EXPECT_EQ(got[65], m[96]);
  EXPECT_EQ(got, prep_model(4, 32, m));
  // W = 6, D = 40: four groups; the columns 6, 7 and channels 40..63 are 0.
  std::vector<uint8_t> m2(6 * 40);
  for (uint32_t i = 0; i < m2.size(); ++i) m2[i] = uint8_t(1 + i % 250);
  got = run_prep(runner, 6, 40, m2, 512, &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(got, prep_model(6, 40, m2));
  // An output short of the groups is refused.
  zp_test::LogCapture log(0);
  run_prep(runner, 6, 40, m2, 511, &st);
  EXPECT_EQ(st, 2);
}

struct ConstOut {
  int status = -1;
  std::vector<uint16_t> out;
};

ConstOut run_const(OpRunner& runner, std::string const& sig, std::vector<uint8_t> const& mask, Dims const& dx,
                   std::vector<uint16_t> const& x, uint16_t s) {
  const auto tags = tags_of(sig);
  OpTensor out;
  out.tag = tags[0];
  out.dims = dx;
  const auto r = runner.run(
      sig, {bytes_t(tags[1], {1, 1, 1, uint32_t(mask.size())}, mask), halves_t(tags[2], dx, x), halves_t(tags[3], {1, 1, 1, 2}, {s, 0x7E00})},
      out);
  EXPECT_EQ(r.load, 0) << sig;
  return {r.status, decode(r.elements)};
}

TEST(Fp16ConstMaskSelectGraphs, PreparedMaskSelectsPerElement) {
  OpRunner runner;
  // One batch of at most 8 rows (one row of blocks): out(h, w, d) =
  // m[w][d] ? x : s on every row.
  uint32_t seed = 50;
  for (Dims d : {Dims{1, 8, 4, 32}, Dims{1, 5, 6, 40}, Dims{1, 3, 9, 64}}) {
    const uint32_t W = d[2], D = d[3];
    const auto m = bytes_noise(W * D, seed++);
    const auto x = noise(count(d), seed++);
    const uint16_t s = 0xC100;
    std::vector<uint16_t> want(count(d));
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t c = 0; c < D; ++c) {
          const uint32_t i = (h * W + w) * D + c;
          want[i] = m[w * D + c] != 0 ? x[i] : s;
        }
    for (auto const& sig : kConst) {
      const ConstOut r = run_const(runner, sig, prep_model(W, D, m), d, x, s);
      ASSERT_EQ(r.status, 0) << sig;
      ASSERT_EQ(r.out, want) << sig;
    }
  }
}

TEST(Fp16ConstMaskSelectGraphs, AMaskShortOfTheBlocksIsRefused) {
  OpRunner runner;
  // Two batches have twice the blocks one batch's mask covers.
  const Dims d = {2, 4, 4, 32};
  const auto m = bytes_noise(4 * 32, 3);
  zp_test::LogCapture log(0);
  for (auto const& sig : kConst) {
    EXPECT_EQ(run_const(runner, sig, prep_model(4, 32, m), d, noise(count(d), 4), 0x3C00).status, 2) << sig;
    // One byte short for a single block.
    std::vector<uint8_t> shorter = prep_model(4, 32, m);
    shorter.pop_back();
    EXPECT_EQ(run_const(runner, sig, shorter, {1, 4, 4, 32}, noise(4 * 4 * 32, 5), 0x3C00).status, 2) << sig;
  }
  EXPECT_TRUE(log.contains("constmask select: a mask of 128 bytes"));
}

}  // namespace
}  // namespace fp16_compare_select_test
}  // namespace ops_int_test

namespace ops_int_test {
namespace fp16_compare_select_test {
namespace {

// On test-owned tensors: a mask of no rows (height 0) holds no bytes for its
// W x D columns and is refused, the output untouched.
TEST(Fp16SelectMaskPrep, AMaskOfNoRowsIsRefused) {
  Tensors ts;
  auto& m = ts.make<QuantUint8Tensor>({1, 0, 4, 32});
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 1, 128});
  zp_test::LogCapture log(0);
  EXPECT_EQ(elementwise_select_mask_prep(o, m), 2);
  EXPECT_TRUE(untouched(o));
}

}  // namespace
}  // namespace fp16_compare_select_test
}  // namespace ops_int_test

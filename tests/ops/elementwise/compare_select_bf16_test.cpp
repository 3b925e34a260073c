// Bfloat16 Equal and ElementwiseSelect: the registered rows against the
// rows derived from the implementations' types, every row run as a one-op
// graph through the exported interface against models written here (pattern
// equality, a byte-wise choice), the select's dims refusal and its start
// offsets inside blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/compare_select_bf16.h"
#include "ops/elementwise/select.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace compare_select_bf16_test {
namespace {

using fp16_values::broadcast_model;
using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;
using fp16_values::mask_t;
using fp16_values::tags_of;

// Bfloat16 patterns with repeats, so that equal pairs are common: a few
// values, zeros of both signs, NaNs of several patterns.
std::vector<uint16_t> patterns(uint32_t n, uint32_t seed) {
  static const uint16_t pool[] = {0x0000, 0x8000, 0x3F80, 0xBF80, 0x7FC0, 0x7FC1, 0xFFC0, 0x7F80, 0xFF80, 0x0001};
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = rng() % 3 == 0 ? uint16_t(rng()) : pool[rng() % std::size(pool)];
  return v;
}

std::vector<uint8_t> bytes_noise(uint32_t n, uint32_t seed) {
  static const uint8_t pool[] = {0, 0, 0, 1, 2, 255, 128, 7};
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = pool[rng() % std::size(pool)];
  return v;
}

OpTensor bytes_t(std::string const& tag, Dims const& d, std::vector<uint8_t> const& v) {
  OpTensor t;
  t.tag = tag;
  t.dims = d;
  t.elements = v;
  t.constant = true;
  return t;
}

const std::vector<std::string> kEqual = {"Equal.bf16@cB.cg*2.fi", "Equal.bf16@CB.Cg*2.fi"};
const std::vector<std::string> kSelect = {"ElementwiseSelect.bf16@cg.cB.cg*2",
                                          "ElementwiseSelect.bf16.tcm@Cg.CB.Cg*2"};

// The rows from the types: out 8-bit crouton (cB), a and b bfloat16
// croutons (cg), the word flat int32 (fi); the select's out, x and y
// bfloat16 croutons under an 8-bit crouton condition; the VTCM twins in
// capitals.
TEST(Bf16CompareSelectSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  std::set<std::string> want;
  for (auto const& s : kEqual) want.insert("q::Equal.bf16 " + s);
  want.insert("q::ElementwiseSelect.bf16 " + kSelect[0]);
  want.insert("q::ElementwiseSelect.bf16.tcm " + kSelect[1]);
  EXPECT_EQ(registered_in("elementwise/compare_select_bf16.cpp"), want);
}

std::vector<uint8_t> run_equal(OpRunner& runner, std::string const& sig, Dims const& da,
                               std::vector<uint16_t> const& a, Dims const& db, std::vector<uint16_t> const& b,
                               int32_t word, int* status = nullptr) {
  const auto tags = tags_of(sig);
  Dims e(4);
  for (int i = 0; i < 4; ++i) e[i] = std::max(da[i], db[i]);
  OpTensor out;
  out.tag = tags[0];
  out.dims = e;
  const auto r = runner.run(sig, {halves_t(tags[1], da, a), halves_t(tags[2], db, b), mask_t(word)}, out);
  EXPECT_EQ(r.load, 0) << sig;
  if (status != nullptr) *status = r.status;
  EXPECT_EQ(r.status, 0) << sig;
  return r.elements;
}

std::vector<uint8_t> equal_model(Dims const& da, std::vector<uint16_t> const& a, Dims const& db,
                                 std::vector<uint16_t> const& b) {
  const auto r = broadcast_model(da, a, db, b, [](uint16_t x, uint16_t y) { return uint16_t(x == y ? 1 : 0); });
  return std::vector<uint8_t>(r.begin(), r.end());
}

TEST(Bf16EqualGraphs, PatternsCompareBitForBit) {
  OpRunner runner;
  // +0 against -0, equal and unequal NaN patterns, infinities, equal values.
  const std::vector<std::pair<uint16_t, uint16_t>> pairs = {{0x0000, 0x8000}, {0x8000, 0x0000}, {0x7FC0, 0x7FC0},
                                                            {0x7FC0, 0x7FC1}, {0x7FC0, 0xFFC0}, {0x7F80, 0x7F80},
                                                            {0x7F80, 0xFF80}, {0x3F80, 0x3F80}, {0x3F80, 0x3F81},
                                                            {0x0000, 0x0000}};
  const std::vector<uint8_t> want = {0, 0, 1, 0, 0, 1, 0, 1, 0, 1};
  std::vector<uint16_t> a, b;
  for (auto [x, y] : pairs) a.push_back(x), b.push_back(y);
  const Dims d = {1, 1, 1, uint32_t(pairs.size())};
  for (auto const& sig : kEqual) EXPECT_EQ(run_equal(runner, sig, d, a, d, b, 0), want) << sig;
}

TEST(Bf16EqualGraphs, ShapesAndBroadcastsMatchTheModel) {
  OpRunner runner;
  struct Case {
    Dims da, db;
    int32_t word;
  };
  // Height 3 (tiles of 3 rows), heights 12 and 5 with partial tiles, widths
  // not a multiple of 4, depth 40 and 33; a 1x1x1x32 first input broadcast
  // over 1x8x4x32 (bit 0), second-input broadcasts, both bits, scalars.
  const std::vector<Case> cases = {{{1, 3, 5, 40}, {1, 3, 5, 40}, 0},   {{2, 12, 5, 33}, {2, 12, 5, 33}, 0},
                                   {{1, 1, 1, 32}, {1, 8, 4, 32}, 1},   {{1, 5, 7, 40}, {1, 1, 1, 40}, 2},
                                   {{2, 5, 6, 1}, {1, 5, 1, 65}, 3},    {{1, 1, 1, 1}, {1, 3, 9, 40}, 0},
                                   {{1, 3, 9, 40}, {1, 1, 1, 1}, 0xFFFC}};
  uint32_t seed = 1;
  for (auto const& c : cases) {
    const auto a = patterns(count(c.da), seed++), b = patterns(count(c.db), seed++);
    for (auto const& sig : kEqual)
      ASSERT_EQ(run_equal(runner, sig, c.da, a, c.db, b, c.word), equal_model(c.da, a, c.db, b))
          << sig << " case " << seed;
  }
  // The broadcast example by value: a's depth vector against every row and
  // column of b.
  std::vector<uint16_t> a(32), b(8 * 4 * 32);
  for (uint32_t k = 0; k < 32; ++k) a[k] = uint16_t(0x3F80 + k);
  for (uint32_t i = 0; i < b.size(); ++i) b[i] = uint16_t(0x3F80 + (i % 32) + ((i / 32) % 3 == 0 ? 0 : 1));
  const auto r = run_equal(runner, kEqual[0], {1, 1, 1, 32}, a, {1, 8, 4, 32}, b, 1);
  ASSERT_EQ(r.size(), b.size());
  for (uint32_t i = 0; i < b.size(); ++i) EXPECT_EQ(r[i], (i / 32) % 3 == 0 ? 1 : 0) << i;
}

// On test-owned blocks: an output smaller than the inputs' extent is
// written inside its own dims only (the blocks of a 1x3x4x32 output past
// its height keep the canary).
TEST(Bf16Equal, TheWalkStaysInsideTheOutput) {
  Tensors ts;
  auto& a = ts.make<BFloat16CroutonTensor>({1, 8, 8, 64});
  auto& b = ts.make<BFloat16CroutonTensor>({1, 8, 8, 64});
  auto& w = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& o = ts.make<QUint8CroutonTensor>({1, 3, 4, 32});
  *static_cast<int32_t*>(w.raw_data()) = 0;
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned x = 0; x < 8; ++x)
      for (unsigned k = 0; k < 64; ++k) {
        at(a, 0, h, x, k) = BFloat16::from_bits(uint16_t(k));
        at(b, 0, h, x, k) = BFloat16::from_bits(uint16_t(k % 2 == 0 ? k : 0));
      }
  ASSERT_EQ((compare_16_impl<QUint8CroutonTensor, BFloat16CroutonTensor, Equal_func, false>(o, a, b, w)), 0);
  ASSERT_EQ(o.blocktab_len(), 1u);
  auto const* blk = static_cast<uint8_t const*>(*o.blocktab_at(0));
  for (unsigned r = 0; r < 8; ++r)
    for (unsigned c = 0; c < 8; ++c)
      for (unsigned k = 0; k < 32; ++k) {
        const uint8_t got = blk[256 * r + 32 * c + k];
        if (r < 3 && c < 4)
          ASSERT_EQ(got, k % 2 == 0 ? 1 : 0) << r << c << k;
        else
          ASSERT_EQ(got, kCanary) << r << c << k;
      }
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

TEST(Bf16SelectGraphs, TensorAndScalarFormsMatchTheModel) {
  OpRunner runner;
  const Dims one = {1, 1, 1, 1};
  // Width 4 (one half of each condition block row), 5 and 6 (second halves
  // in part), height 5 and 12, depth 40 and 33, two batches.
  uint32_t seed = 30;
  for (Dims d : {Dims{1, 5, 6, 40}, Dims{2, 12, 4, 33}, Dims{1, 3, 5, 64}, Dims{1, 9, 13, 32}}) {
    const auto c = bytes_noise(count(d), seed++);
    const auto x = patterns(count(d), seed++), y = patterns(count(d), seed++);
    const std::vector<uint16_t> sx = {0x4040}, sy = {0xC0A0};
    for (auto const& sig : kSelect) {
      for (int form = 0; form < 4; ++form) {
        const bool xs = form & 1, ys = form & 2;
        const SelOut r = run_select(runner, sig, d, c, xs ? one : d, xs ? sx : x, ys ? one : d, ys ? sy : y);
        ASSERT_EQ(r.status, 0) << sig << " form " << form;
        ASSERT_EQ(r.out, select_model(d, c, xs ? sx : x, ys ? sy : y)) << sig << " form " << form;
      }
    }
  }
  // Condition bytes 1, 2 and 255 all take x, 0 takes y.
  const Dims d = {1, 1, 1, 4};
  const SelOut r = run_select(runner, kSelect[0], d, {0, 1, 2, 255}, d, {0x3F80, 0x3F80, 0x3F80, 0x3F80}, one, {0x8000});
  EXPECT_EQ(r.out, (std::vector<uint16_t>{0x8000, 0x3F80, 0x3F80, 0x3F80}));
}

TEST(Bf16SelectGraphs, ADimsMismatchIsStatusTwoWithTheTwelveDims) {
  OpRunner runner;
  const Dims dc = {1, 4, 4, 64}, dx = {1, 4, 4, 32};
  zp_test::LogCapture log(0);
  const SelOut r = run_select(runner, kSelect[0], dc, bytes_noise(count(dc), 1), dx, patterns(count(dx), 2), dc,
                              patterns(count(dc), 3));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(log.contains("elementwise_select_16:121::ERROR:All input dims must match condition or be scalar. Found "
                           "cond:[1,4,4,64], x:[1,4,4,32], y:[1,4,4,64]\n"));
}

// On test-owned blocks: the refusal leaves the output as it was.
TEST(Bf16Select, ADimsMismatchWritesNothing) {
  Tensors ts;
  auto& c = ts.make<QUint8CroutonTensor>({1, 4, 4, 64});
  auto& x = ts.make<BFloat16CroutonTensor>({1, 4, 4, 32});
  auto& y = ts.make<BFloat16CroutonTensor>({1, 4, 4, 64});
  auto& o = ts.make<BFloat16CroutonTensor>({1, 4, 4, 64});
  zp_test::LogCapture log(0);
  EXPECT_EQ(elementwise_select_16_sarn(o, c, x, y), 2);
  EXPECT_TRUE(log.contains("Found cond:[1,4,4,64], x:[1,4,4,32], y:[1,4,4,64]"));
  EXPECT_TRUE(blocks_untouched(o));
}

// Every operand starting 1 to 3 rows, columns and channels into its blocks
// (each its own start), and all at block origins: each element of the output
// is the choice between the elements at the same logical position.
TEST(Bf16Select, StartOffsetsInsideBlocksAreHonoured) {
  const std::array<uint32_t, 4> d = {1, 6, 7, 40};
  using P = std::array<uint8_t, 4>;
  const std::vector<std::array<P, 4>> starts = {
      {P{0, 0, 0, 0}, P{0, 0, 0, 0}, P{0, 0, 0, 0}, P{0, 0, 0, 0}},
      {P{0, 1, 1, 1}, P{0, 2, 2, 2}, P{0, 3, 3, 3}, P{0, 1, 2, 3}},
      {P{0, 3, 2, 1}, P{0, 0, 0, 0}, P{0, 0, 0, 0}, P{0, 0, 0, 0}},
      {P{0, 0, 0, 0}, P{0, 0, 0, 2}, P{0, 0, 0, 0}, P{0, 0, 0, 0}},
      {P{1, 0, 3, 0}, P{0, 1, 0, 0}, P{0, 0, 1, 0}, P{0, 0, 0, 3}}};
  for (auto const& s : starts) {
    for (int form = 0; form < 4; ++form) {
      PaddedCroutons pc;
      const bool xs = form & 1, ys = form & 2;
      auto& o = pc.make<BFloat16CroutonTensor>(d, s[0]);
      auto& c = pc.make<QUint8CroutonTensor>(d, s[1]);
      auto& x = pc.make<BFloat16CroutonTensor>(xs ? std::array<uint32_t, 4>{1, 1, 1, 1} : d, s[2]);
      auto& y = pc.make<BFloat16CroutonTensor>(ys ? std::array<uint32_t, 4>{1, 1, 1, 1} : d, s[3]);
      std::mt19937 rng(form);
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned k = 0; k < d[3]; ++k) at(c, 0, h, w, k) = rng() % 3 == 0 ? 0 : uint8_t(rng() | 1);
      ASSERT_EQ(elementwise_select_16_sarn(o, c, x, y), 0);
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned k = 0; k < d[3]; ++k) {
            const uint16_t vx = xs ? at(x, 0, 0, 0, 0).bits() : at(x, 0, h, w, k).bits();
            const uint16_t vy = ys ? at(y, 0, 0, 0, 0).bits() : at(y, 0, h, w, k).bits();
            ASSERT_EQ(at(o, 0, h, w, k).bits(), at(c, 0, h, w, k) != 0 ? vx : vy)
                << int(s[0][1]) << int(s[1][1]) << " form " << form << " at " << h << "," << w << "," << k;
          }
    }
  }
}

}  // namespace
}  // namespace compare_select_bf16_test
}  // namespace ops_int_test

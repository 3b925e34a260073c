// Float16 multiply and the zero fill, minimum and maximum: every signature of
// ops/elementwise/fp16_mul.cpp and fp16_recip_div.cpp run as a one-op graph
// through the exported interface against a model written here (exact
// products in double precision, rounded once to half by the test's own
// rounding), the special forms' rows and batch-0 factors on test-owned
// blocks with canaries, the flat product's exact extent and the refusals of
// operands that hold too little.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/elementwise/fp16_mul.h"
#include "ops/elementwise/fp16_recip_div.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_mul_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

constexpr char kFallback[] = "fp16/bf16 no_broadcast falling back to tile impl!";

// ---- the models ----

uint16_t mul_model(uint16_t a, uint16_t b) {
  if (nan16(a)) return a | 0x200;
  if (nan16(b)) return b | 0x200;
  const double p = value16(a) * value16(b);  // exact: 22 bits
  return std::isnan(p) ? 0x7E00 : round16(p);
}
// The unit's minimum and maximum: b unless a compares below (above) it.
uint16_t min_model(uint16_t a, uint16_t b) { return value16(a) < value16(b) ? a : b; }
uint16_t max_model(uint16_t a, uint16_t b) { return value16(a) > value16(b) ? a : b; }

uint16_t (*model_of(std::string const& sig))(uint16_t, uint16_t) {
  if (sig.rfind("Min", 0) == 0) return min_model;
  if (sig.rfind("Max", 0) == 0) return max_model;
  return mul_model;
}

struct Outcome {
  int status = -1;
  std::vector<uint16_t> out;
};

Outcome run2(OpRunner& runner, std::string const& sig, Dims const& da, std::vector<uint16_t> const& a, Dims const& db,
             std::vector<uint16_t> const& b, int32_t mask, Dims out_dims = {}) {
  const auto tags = tags_of(sig);
  Dims e(4);
  for (int i = 0; i < 4; ++i) e[i] = std::max(da[i], db[i]);
  OpTensor out;
  out.tag = tags[0];
  out.dims = out_dims.empty() ? e : out_dims;
  const auto r = runner.run(sig, {halves_t(tags[1], da, a), halves_t(tags[2], db, b), mask_t(mask)}, out);
  EXPECT_EQ(r.load, 0) << sig;
  return {r.status, decode(r.elements)};
}

// ---- the signatures ----

const char* const kWalks[] = {"ce*3",    "Ce.ce.Ce", "Ce*2.ce",  "Ce*3",     "ce*2.fe",  "Ce.ce.Fe",
                              "Ce*2.fe", "Ce*2.Fe",  "ce.fe.ce", "Ce.fe.Ce", "Ce.Fe.ce", "Ce.Fe.Ce",
                              "fe*3",    "Fe.fe.Fe", "Fe*2.fe",  "Fe*3"};

// The registered signatures rebuilt from the implementations' types (out, a,
// b, mask; lower case DDR). The damaged rows are those of their types.
std::vector<std::string> mul_signatures() {
  std::vector<std::string> v = {"Mul.fp16_no_bc@ce*3.fi",   "Mul.fp16_no_bc@Ce*3.fi",   "Mul.fp16_no_bc@Ce*2.ce.fi",
                                "Mul.fp16_no_bc@Ce.ce.Ce.fi", "Mul.fp16_special@ce*3.fi", "Mul.fp16_special@Ce*3.fi",
                                "Mul.fp16_flat@fe*3.fi",    "Mul.fp16_flat@Fe*3.fi"};
  for (const char* w : kWalks) v.push_back(std::string("Mul.fp16@") + w + ".fi");
  return v;
}
std::vector<std::string> minmax_signatures() {
  std::vector<std::string> v;
  for (const char* op : {"Min", "Max"})
    for (const char* w : kWalks) v.push_back(std::string(op) + ".fp16@" + w + ".fi");
  return v;
}

TEST(Fp16MulSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  std::set<std::string> want = {"q::ZeroMul ZeroMul@t"};
  for (auto const& s : mul_signatures()) want.insert("q::Mul.fp16 " + s);
  EXPECT_EQ(want.size(), 25u);
  EXPECT_EQ(registered_in("elementwise/fp16_mul.cpp"), want);
  std::set<std::string> mm;
  for (auto const& s : minmax_signatures()) mm.insert("q::" + s.substr(0, 3) + ".fp16 " + s);
  EXPECT_EQ(mm.size(), 32u);
  for (const char* f : {"q::ElementwiseFloorDiv.fp16 ElementwiseFloorDiv.fp16@fe*3",
                        "q::ElementwiseFloorDiv.fp16.tcm ElementwiseFloorDiv.fp16.tcm@Fe*3",
                        "q::ElementwiseFloorDiv.fp16 ElementwiseFloorDiv.fp16@ce*3",
                        "q::ElementwiseFloorDiv.fp16.tcm ElementwiseFloorDiv.fp16.tcm@Ce*3"})
    mm.insert(f);
  EXPECT_EQ(registered_in("elementwise/fp16_recip_div.cpp"), mm);
}

// Each two-input signature as a graph on a broadcast pair (b one row of
// channels): the no-broadcast forms through their walk, the special forms
// per channel, the walks; the flat forms on equal shapes.
TEST(Fp16MulGraphs, EverySignatureRunsAndMatchesTheModel) {
  OpRunner runner;
  const Dims da = {1, 5, 7, 40}, db = {1, 1, 1, 40};
  const auto a = noise(count(da), 1), b = noise(count(db), 2), b2 = noise(count(da), 3);
  auto sigs = mul_signatures();
  for (auto const& s : minmax_signatures()) sigs.push_back(s);
  for (auto const& sig : sigs) {
    zp_test::LogCapture log(1);
    const bool flat = sig.find("_flat") != std::string::npos;
    const Outcome r = flat ? run2(runner, sig, da, a, da, b2, 0) : run2(runner, sig, da, a, db, b, 2);
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.out, flat ? broadcast_model(da, a, da, b2, mul_model) : broadcast_model(da, a, db, b, model_of(sig)))
        << sig;
    EXPECT_EQ(log.contains(kFallback), sig.find("_no_bc") != std::string::npos) << sig;
  }
}

// The walk's four layout mixes with each mask bit and a scalar on either
// side (the scalar keeps its operand position: min and max show it).
TEST(Fp16MulGraphs, TheWalkOverMixesMasksAndScalarsMatchesTheModel) {
  OpRunner runner;
  struct Case {
    Dims da, db;
    int32_t mask;
  };
  const std::vector<Case> cases = {{{1, 1, 1, 1}, {1, 5, 7, 40}, 0}, {{1, 5, 7, 40}, {1, 1, 1, 1}, 0},
                                   {{1, 1, 6, 40}, {1, 5, 6, 40}, 1}, {{2, 5, 6, 1}, {1, 5, 1, 65}, 3},
                                   {{2, 9, 3, 33}, {2, 9, 3, 33}, 0}, {{1, 5, 3, 40}, {1, 5, 1, 40}, 2}};
  const char* mixes[] = {"ce*3", "ce*2.fe", "ce.fe.ce", "fe*3"};
  uint32_t seed = 10;
  for (auto const& c : cases) {
    const auto a = noise(count(c.da), seed++), b = noise(count(c.db), seed++);
    for (const char* m : mixes)
      for (const char* op : {"Mul", "Min", "Max"}) {
        const std::string sig = std::string(op) + ".fp16@" + m + ".fi";
        const Outcome r = run2(runner, sig, c.da, a, c.db, b, c.mask);
        ASSERT_EQ(r.status, 0) << sig;
        ASSERT_EQ(r.out, broadcast_model(c.da, a, c.db, b, model_of(sig)))
            << sig << " a " << c.da[1] << "x" << c.da[2] << "x" << c.da[3] << " b " << c.db[1] << "x" << c.db[2] << "x"
            << c.db[3];
      }
  }
}

// Ties, overflow, underflow into subnormals, 0 x inf, NaNs and signed zeros
// lane by lane, through the block kernel, the walk and the flat body alike;
// min and max of NaNs and of -0 / +0 keep the second operand.
TEST(Fp16MulGraphs, TiesOverflowUnderflowNaNsAndZerosLaneByLane) {
  OpRunner runner;
  const std::vector<std::pair<uint16_t, uint16_t>> pairs = {
      {0x3C01, 0x3C01}, {0x3C03, 0x3BFF}, {0x3E00, 0x3E00}, {0x7BFF, 0x4000}, {0x5BFF, 0x5BFF}, {0xDBFF, 0x5BFF},
      {0x0001, 0x3800}, {0x0003, 0x3800}, {0x0001, 0x0001}, {0x0400, 0x3800}, {0x0401, 0x3800}, {0x8000, 0x3C00},
      {0x8000, 0x8000}, {0x0000, 0x7C00}, {0xFC00, 0x8000}, {0x7C00, 0xBC00}, {0x7E00, 0x3C00}, {0x3C00, 0x7C05},
      {0xFC01, 0x7E11}, {0x3555, 0x3555}, {0x0000, 0x8000}, {0x8000, 0x0000}, {0x7E00, 0x0000}, {0x0000, 0x7E00}};
  std::vector<uint16_t> a, b;
  for (auto [x, y] : pairs) {
    a.push_back(x);
    b.push_back(y);
  }
  const Dims d = {1, 1, 1, uint32_t(pairs.size())};
  for (std::string sig : {"Mul.fp16_no_bc@ce*3.fi", "Mul.fp16_no_bc@Ce.ce.Ce.fi", "Mul.fp16@ce*2.fe.fi",
                          "Mul.fp16@Fe*3.fi", "Mul.fp16_flat@fe*3.fi", "Min.fp16@ce.fe.ce.fi", "Max.fp16@Fe*3.fi",
                          "Min.fp16@Ce*3.fi", "Max.fp16@ce*3.fi"}) {
    const Outcome r = run2(runner, sig, d, a, d, b, 0);
    ASSERT_EQ(r.status, 0) << sig;
    const auto want = broadcast_model(d, a, d, b, model_of(sig));
    for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(r.out[i], want[i]) << sig << " " << std::hex << a[i] << " " << b[i];
  }
  // The model's own rounding on named cases.
  EXPECT_EQ(mul_model(0x3C01, 0x3C01), 0x3C02);  // 1 + 2^-9 + 2^-20: nearest
  EXPECT_EQ(mul_model(0x3E00, 0x3E00), 0x4080);  // 2.25 exactly
  EXPECT_EQ(mul_model(0x7BFF, 0x4000), 0x7C00);  // overflow
  EXPECT_EQ(mul_model(0x0001, 0x3800), 0x0000);  // 2^-25: a tie, to even zero
  EXPECT_EQ(mul_model(0x0003, 0x3800), 0x0002);  // 1.5 x 2^-24: a tie, to even
  EXPECT_EQ(mul_model(0x0000, 0x7C00), 0x7E00);
  EXPECT_EQ(mul_model(0x8000, 0x3C00), 0x8000);
  EXPECT_EQ(max_model(0x8000, 0x0000), 0x0000);
  EXPECT_EQ(max_model(0x0000, 0x8000), 0x8000);
}

// Equal blocks take one kernel pass and no warning; a second operand of other
// dims takes the walk after the warning, with the walk's result.
TEST(Fp16MulBlockPath, TheBlockTestChoosesThePath) {
  OpRunner runner;
  const Dims d = {1, 9, 5, 40};
  const auto a = noise(count(d), 50), b = noise(count(d), 51);
  for (std::string sig : {"Mul.fp16_no_bc@ce*3.fi", "Mul.fp16_no_bc@Ce*3.fi", "Mul.fp16_no_bc@Ce*2.ce.fi",
                          "Mul.fp16_no_bc@Ce.ce.Ce.fi"}) {
    {
      zp_test::LogCapture log(1);
      const Outcome r = run2(runner, sig, d, a, d, b, 0);
      EXPECT_EQ(r.out, broadcast_model(d, a, d, b, mul_model)) << sig;
      EXPECT_FALSE(log.contains(kFallback)) << sig;
    }
    zp_test::LogCapture log(1);
    const Dims da = {1, 8, 4, 32}, db = {1, 1, 4, 32};
    const auto x = noise(count(da), 52), y = noise(count(db), 53);
    const Outcome r = run2(runner, sig, da, x, db, y, 2);
    EXPECT_EQ(r.out, broadcast_model(da, x, db, y, mul_model)) << sig;
    EXPECT_TRUE(log.contains(kFallback)) << sig;
  }
}

// ---- the special forms on test-owned blocks ----

template <class T>
void fill(T& t, Dims const& d, std::vector<uint16_t> const& v) {
  uint32_t i = 0;
  for (uint32_t n = 0; n < d[0]; ++n)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t c = 0; c < d[3]; ++c) at(t, n, h, w, c) = Float16::from_bits(v[i++]);
}

// Rows r and above of every block still hold the canary.
template <class T>
bool rows_untouched_from(T& t, unsigned r) {
  for (unsigned i = 0; i < t.blocktab_len(); ++i) {
    auto const* blk = static_cast<uint8_t const*>(*t.blocktab_at(i));
    for (unsigned k = r * 256; k < 2048; ++k)
      if (blk[k] != kCanary) return false;
  }
  return true;
}

struct SpecialCase {
  Dims d, db;
  bool per_channel;
};

// out(n, h, w, c) = a(n, h, w, c) x (per channel: b(0, 0, 0, c); per
// position: b(n, h, w, 0)), only the first min(h, 8) rows of each block
// written. Both placements.
template <class T>
void check_special(SpecialCase const& c, uint32_t seed) {
  Tensors ts;
  auto& a = ts.make<T>(c.d);
  auto& b = ts.make<T>(c.db);
  auto& out = ts.make<T>(c.d);
  auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(mask.raw_data()) = 0;
  const auto va = noise(count(c.d), seed), vb = noise(count(c.db), seed + 1);
  fill(a, c.d, va);
  fill(b, c.db, vb);
  ASSERT_EQ(fp16_mul_crouton_special(out, a, b, mask), 0);
  uint32_t i = 0;
  for (uint32_t n = 0; n < c.d[0]; ++n)
    for (uint32_t h = 0; h < c.d[1]; ++h)
      for (uint32_t w = 0; w < c.d[2]; ++w)
        for (uint32_t ch = 0; ch < c.d[3]; ++ch, ++i) {
          // Per channel b's batch 0 serves every batch.
          const uint16_t f = c.per_channel ? vb[ch] : vb[((n * c.db[1] + h) * c.db[2] + w) * c.db[3]];
          ASSERT_EQ(at(out, n, h, w, ch).bits(), mul_model(va[i], f))
              << n << " " << h << " " << w << " " << ch << (c.per_channel ? " per channel" : " per position");
        }
  if (c.d[1] < 8) {
    EXPECT_TRUE(rows_untouched_from(out, c.d[1]));
  }
}

TEST(Fp16MulSpecial, PerChannelAndPerPositionModesWriteTheirRowsOnly) {
  const std::vector<SpecialCase> cases = {
      {{1, 3, 5, 40}, {1, 1, 1, 40}, true},   // out.h = 3: rows 0-2 only
      {{1, 11, 6, 64}, {1, 1, 1, 64}, true},  // two row groups, two depth groups
      {{2, 3, 5, 40}, {2, 1, 1, 40}, true},   // b of two batches: batch 0 only
      {{2, 3, 5, 40}, {1, 1, 1, 40}, true},   // batch 1 broadcast to both
      {{1, 3, 6, 40}, {1, 3, 6, 1}, false},   // per position, h = 3
      {{2, 10, 5, 70}, {2, 10, 5, 1}, false},
  };
  uint32_t seed = 100;
  for (auto const& c : cases) {
    check_special<F16CroutonTensor>(c, seed++);
    check_special<F16CroutonTensor_TCM>(c, seed++);
  }
}

// b with fewer blocks than the mode reads is refused with an error line and
// nothing written: per position, b one block for two groups; per channel,
// an a short of the output's blocks.
TEST(Fp16MulSpecial, ABWithTooFewBlocksIsRefused) {
  Tensors ts;
  auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(mask.raw_data()) = 0;
  auto& a = ts.make<F16CroutonTensor>({1, 16, 4, 64});  // 2 row groups x 2 depth groups
  auto& out = ts.make<F16CroutonTensor>({1, 16, 4, 64});
  auto& b = ts.make<F16CroutonTensor>({1, 8, 4, 1});  // 1 block, the mode reads 2
  zp_test::LogCapture log(1);
  EXPECT_EQ(fp16_mul_crouton_special(out, a, b, mask), 2);
  EXPECT_TRUE(log.contains("Mul.fp16_special:"));
  EXPECT_TRUE(blocks_untouched(out));
  auto& small_a = ts.make<F16CroutonTensor>({1, 8, 4, 64});
  auto& bc = ts.make<F16CroutonTensor>({1, 1, 1, 64});
  EXPECT_EQ(fp16_mul_crouton_special(out, small_a, bc, mask), 2);
  EXPECT_TRUE(blocks_untouched(out));
  auto& none = ts.make<F16CroutonTensor>({1, 16, 4, 0});
  EXPECT_EQ(fp16_mul_crouton_special(none, a, bc, mask), 0);
}

// ---- the flat product and the zero fill ----

// 100 elements: one whole group of 64 and 36 more, nothing after them; an
// operand with fewer elements is refused and nothing written.
TEST(Fp16MulFlat, WritesExactlyItsElementsAndRefusesShortOperands) {
  Tensors ts;
  auto& a = ts.make<PlainFloat16Tensor>({1, 1, 1, 100});
  auto& b = ts.make<PlainFloat16Tensor>({1, 1, 1, 100});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 100});
  auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
  const auto va = noise(100, 70), vb = noise(100, 71);
  std::memcpy(a.raw_data(), va.data(), 200);
  std::memcpy(b.raw_data(), vb.data(), 200);
  ASSERT_EQ((fp16_mul_flat_impl<PlainFloat16Tensor, PlainFloat16Tensor, PlainFloat16Tensor>(out, a, b, mask)), 0);
  std::vector<uint16_t> got(100);
  std::memcpy(got.data(), out.raw_data(), 200);
  EXPECT_EQ(got, broadcast_model({1, 1, 1, 100}, va, {1, 1, 1, 100}, vb, mul_model));
  for (int k = 0; k < 256; ++k) ASSERT_EQ(after_storage(out)[k], kCanary) << k;

  auto& short_b = ts.make<PlainFloat16Tensor>({1, 1, 1, 99});
  auto& out2 = ts.make<PlainFloat16Tensor>({1, 1, 1, 100});
  zp_test::LogCapture log(1);
  EXPECT_EQ((fp16_mul_flat_impl<PlainFloat16Tensor, PlainFloat16Tensor, PlainFloat16Tensor>(out2, a, short_b, mask)), 2);
  EXPECT_EQ((fp16_mul_flat_impl<PlainFloat16Tensor, PlainFloat16Tensor, PlainFloat16Tensor>(out2, short_b, a, mask)), 2);
  EXPECT_TRUE(log.contains("Mul.fp16_flat: 100 elements to write"));
  EXPECT_TRUE(untouched(out2));
  // Equal counts of other shapes are the flat form's contract: element i by element i.
  auto& other = ts.make<PlainFloat16Tensor>({1, 10, 10, 1});
  std::memcpy(other.raw_data(), vb.data(), 200);
  EXPECT_EQ((fp16_mul_flat_impl<PlainFloat16Tensor, PlainFloat16Tensor, PlainFloat16Tensor>(out2, a, other, mask)), 0);
  std::memcpy(got.data(), out2.raw_data(), 200);
  EXPECT_EQ(got, broadcast_model({1, 1, 1, 100}, va, {1, 1, 1, 100}, vb, mul_model));
}

TEST(Fp16ZeroMul, WritesZerosThroughTheValueInterfaceOfAnyType) {
  Tensors ts;
  auto& h = ts.make<PlainFloat16Tensor>({2, 3, 4, 5});
  ASSERT_EQ(zero_mul(h), 0);
  auto const* p = static_cast<uint16_t const*>(h.raw_data());
  for (int i = 0; i < 120; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(after_storage(h)[0], kCanary);
  auto& q = ts.make<Int32Tensor>({1, 2, 3, 7});
  ASSERT_EQ(zero_mul(q), 0);
  auto const* pi = static_cast<int32_t const*>(q.raw_data());
  for (int i = 0; i < 42; ++i) ASSERT_EQ(pi[i], 0) << i;
  EXPECT_EQ(after_storage(q)[0], kCanary);
  auto& c = ts.make<F16CroutonTensor>({1, 3, 5, 40});
  ASSERT_EQ(zero_mul(c), 0);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x)
      for (uint32_t ch = 0; ch < 40; ++ch) ASSERT_EQ(at(c, 0, y, x, ch).bits(), 0);
  // A quantized tensor holds the code of 0, its offset.
  auto& u = ts.make<QuantUint8Tensor>({1, 1, 2, 3}, 17, 0.5f);
  ASSERT_EQ(zero_mul(u), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<uint8_t const*>(u.raw_data())[i], 17) << i;
  auto& none = ts.make<PlainFloat16Tensor>({0, 3, 4, 5});
  ASSERT_EQ(zero_mul(none), 0);
  EXPECT_TRUE(untouched(none));
}

// ZeroMul@t as a graph over a float16 and a crouton output.
TEST(Fp16ZeroMul, RunsAsAGraph) {
  OpRunner runner;
  for (const char* tag : {"fe", "ce"}) {
    OpTensor out;
    out.tag = tag;
    out.dims = {2, 3, 4, 5};
    const auto r = runner.run("ZeroMul@t", {}, out);
    ASSERT_EQ(r.load, 0) << tag;
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(decode(r.elements), std::vector<uint16_t>(120, 0)) << tag;
  }
}

}  // namespace
}  // namespace fp16_mul_test
}  // namespace ops_int_test

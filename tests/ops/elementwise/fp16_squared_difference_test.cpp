// Float16 squared difference: every signature run as a one-op graph through
// the exported interface against a model written here (a - b and its square
// in single precision, rounded to half by the test's own rounding), the block
// path against the tile walk and its warning, and the walk kept inside the
// output's dims.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/elementwise/fp16_squared_difference.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/ops/common/loaded_op.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_squared_difference_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

constexpr char kFallback[] = "fp16_no_broadcast falling back to tile impl!";

uint16_t sq_model(uint16_t a, uint16_t b) {
  if (nan16(a)) return a | 0x200;
  if (nan16(b)) return b | 0x200;
  const float d = static_cast<float>(value16(a)) - static_cast<float>(value16(b));
  const float r = d * d;
  return std::isnan(r) ? 0x7E00 : round16(static_cast<double>(r));
}

std::vector<uint16_t> model(Dims const& da, std::vector<uint16_t> const& a, Dims const& db,
                            std::vector<uint16_t> const& b) {
  return broadcast_model(da, a, db, b, sq_model);
}

// The walks' placements (out, a, b), rebuilt from the implementations' types.
const char* const kWalks[] = {"ce*3", "Ce.ce.Ce", "Ce*2.ce", "Ce*3", "ce*2.fe", "Ce.ce.Fe", "Ce*2.fe", "Ce*2.Fe",
                              "ce.fe.ce", "Ce.fe.Ce", "Ce.Fe.ce", "Ce.Fe.Ce", "fe*3", "Fe.fe.Fe", "Fe*2.fe", "Fe*3"};

std::vector<std::string> all_signatures() {
  std::vector<std::string> v = {"SquaredDifference.fp16_no_bc@ce*3.fi", "SquaredDifference.fp16_no_bc@Ce*3.fi"};
  for (const char* w : kWalks) v.push_back(std::string("SquaredDifference.fp16@") + w + ".fi");
  return v;
}

std::vector<uint16_t> run_sq(OpRunner& runner, std::string const& sig, Dims const& da, std::vector<uint16_t> const& a,
                             Dims const& db, std::vector<uint16_t> const& b, int32_t mask,
                             std::vector<uint32_t> pad_a = {}, std::vector<uint32_t> pad_b = {}) {
  const auto tags = tags_of(sig);
  OpTensor out;
  out.tag = tags[0];
  out.dims = Dims(4);
  for (int i = 0; i < 4; ++i) out.dims[i] = std::max(da[i], db[i]);
  const auto r = runner.run(sig, {halves_t(tags[1], da, a, pad_a), halves_t(tags[2], db, b, pad_b), mask_t(mask)}, out);
  EXPECT_EQ(r.load, 0) << sig;
  EXPECT_EQ(r.status, 0) << sig;
  return decode(r.elements);
}

TEST(Fp16SquaredDifferenceSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const std::set<std::string> got = registered_in("elementwise/fp16_squared_difference.cpp");
  std::set<std::string> want;
  for (auto const& s : all_signatures()) want.insert("q::SquaredDifference.fp16 " + s);
  EXPECT_EQ(want.size(), 18u);
  EXPECT_EQ(got, want);
}

// Each signature on a depth vector broadcast over rows and columns (the
// no-broadcast ones through their fallback, with its warning).
TEST(Fp16SquaredDifferenceGraphs, EverySignatureRunsAndMatchesTheModel) {
  OpRunner runner;
  const Dims da = {1, 5, 7, 40}, db = {1, 1, 1, 40};
  const auto a = noise(count(da), 1), b = noise(count(db), 2);
  for (auto const& sig : all_signatures()) {
    zp_test::LogCapture log(1);
    EXPECT_EQ(run_sq(runner, sig, da, a, db, b, 2), model(da, a, db, b)) << sig;
    EXPECT_EQ(log.contains(kFallback), sig.find("_no_bc") != std::string::npos) << sig;
  }
}

// Scalars either side (whatever the mask; both scalar), heights 1 to 12,
// widths 1 to 9, broadcasts in each dimension, several batches.
TEST(Fp16SquaredDifferenceGraphs, TheWalkOverScalarsHeightsAndBroadcastsMatchesTheModel) {
  OpRunner runner;
  struct Case {
    Dims da, db;
    int32_t mask;
  };
  std::vector<Case> cases = {{{1, 1, 1, 1}, {1, 5, 7, 40}, 0},  {{1, 5, 7, 40}, {1, 1, 1, 1}, 3},
                             {{1, 1, 1, 1}, {1, 1, 1, 1}, 3},   {{2, 9, 3, 33}, {1, 1, 1, 1}, 2},
                             {{1, 1, 6, 40}, {1, 5, 6, 40}, 1}, {{2, 5, 6, 1}, {1, 5, 1, 65}, 3},
                             {{1, 12, 5, 8}, {1, 12, 5, 8}, 0}, {{3, 2, 3, 4}, {1, 2, 3, 4}, 0x10002}};
  for (uint32_t h = 1; h <= 12; ++h) cases.push_back({{1, h, 3, 40}, {1, 1, 3, 40}, 2});
  for (uint32_t w = 1; w <= 9; ++w) cases.push_back({{1, 5, 1, 40}, {1, 5, w, 40}, 1});
  uint32_t seed = 10;
  for (auto const& c : cases) {
    const auto a = noise(count(c.da), seed++), b = noise(count(c.db), seed++);
    for (const char* w : {"ce*3", "ce*2.fe", "ce.fe.ce", "fe*3", "Ce*3", "Ce.Fe.ce", "Fe.fe.Fe"}) {
      const std::string sig = std::string("SquaredDifference.fp16@") + w + ".fi";
      ASSERT_EQ(run_sq(runner, sig, c.da, a, c.db, b, c.mask), model(c.da, a, c.db, b))
          << sig << " a " << c.da[0] << "x" << c.da[1] << "x" << c.da[2] << "x" << c.da[3] << " b " << c.db[0] << "x"
          << c.db[1] << "x" << c.db[2] << "x" << c.db[3];
    }
  }
}

// Equal operands, signed zeros, overflow, rounding, NaNs and infinities lane
// by lane, through the block path and the walk alike.
TEST(Fp16SquaredDifferenceGraphs, ZerosOverflowNaNsAndRoundingLaneByLane) {
  OpRunner runner;
  struct Pair {
    uint16_t a, b, want;
  };
  const std::vector<Pair> pairs = {
      {0x4200, 0x4200, 0x0000},  // equal: +0
      {0x8000, 0x0000, 0x0000},  // -0 - +0 = -0, squared +0
      {0x4000, 0x3C00, 0x3C00},  // (2 - 1)^2 = 1
      {0x3C00, 0x4000, 0x3C00},  // (1 - 2)^2 = 1
      {0x4200, 0x3C00, 0x4400},  // (3 - 1)^2 = 4
      {0x5C00, 0x0000, 0x7C00},  // 256^2 beyond the range: +inf
      {0xD800, 0x5800, 0x7C00},  // (-128 - 128)^2 = 65536: +inf
      {0x3C01, 0x0000, 0x3C02},  // (1 + 2^-10)^2 = 1 + 2^-9 + 2^-20: nearest
      {0x7E00, 0x3C00, 0x7E00},  {0x3C00, 0x7C05, 0x7E05}, {0xFC01, 0x7E11, 0xFE01},
      {0x7C00, 0x7C00, 0x7E00},  // inf - inf: invalid
      {0x7C00, 0xFC00, 0x7C00},  {0xFC00, 0x3C00, 0x7C00},
      {0x0001, 0x0000, 0x0000},  // 2^-48 underflows to +0
      {0x1400, 0x0000, 0x0010},  // (2^-10)^2 = 2^-20 = 16 x 2^-24, subnormal
  };
  std::vector<uint16_t> a, b;
  for (auto const& p : pairs) {
    a.push_back(p.a);
    b.push_back(p.b);
  }
  const Dims d = {1, 1, 1, uint32_t(pairs.size())};
  // The model's own values on the named cases.
  for (auto const& p : pairs) EXPECT_EQ(sq_model(p.a, p.b), p.want) << std::hex << p.a << " " << p.b;
  for (std::string sig : {"SquaredDifference.fp16_no_bc@ce*3.fi", "SquaredDifference.fp16_no_bc@Ce*3.fi",
                          "SquaredDifference.fp16@ce*2.fe.fi", "SquaredDifference.fp16@Fe*3.fi"}) {
    const auto got = run_sq(runner, sig, d, a, d, b, 0);
    const auto want = model(d, a, d, b);
    ASSERT_EQ(got.size(), want.size()) << sig;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << sig << " " << std::hex << a[i] << " " << b[i];
  }
}

int occurrences(zp_test::LogCapture const& log, std::string const& needle) {
  int n = 0;
  for (auto const& m : log.messages()) n += m.text.find(needle) != std::string::npos;
  return n;
}

// Equal blocks take the block path without the warning; start offsets that
// differ take the walk after one warning, with the walk's result (height and
// width offsets; the tile reads take depth coordinates without the offset).
TEST(Fp16SquaredDifferenceBlockPath, TheBlockTestChoosesThePath) {
  OpRunner runner;
  const Dims d = {1, 5, 7, 40};
  const auto a = noise(count(d), 50), b = noise(count(d), 51);
  for (std::string sig : {"SquaredDifference.fp16_no_bc@ce*3.fi", "SquaredDifference.fp16_no_bc@Ce*3.fi"}) {
    {
      zp_test::LogCapture log(1);
      EXPECT_EQ(run_sq(runner, sig, d, a, d, b, 0), model(d, a, d, b)) << sig;
      EXPECT_EQ(occurrences(log, kFallback), 0) << sig;
    }
    for (uint32_t k = 1; k < 8; ++k) {
      zp_test::LogCapture log(1);
      const std::vector<uint32_t> pad = {0, k, k % 4, 0};
      EXPECT_EQ(run_sq(runner, sig, d, a, d, b, 0, k % 2 ? pad : std::vector<uint32_t>{},
                       k % 2 ? std::vector<uint32_t>{} : pad),
                model(d, a, d, b))
          << sig << " offset " << k;
      EXPECT_EQ(occurrences(log, kFallback), 1) << sig << " offset " << k;
    }
    {
      // A depth start offset alone also fails the block test.
      zp_test::LogCapture log(1);
      (void)run_sq(runner, sig, d, a, d, b, 0, {0, 0, 0, 3});
      EXPECT_EQ(occurrences(log, kFallback), 1) << sig;
    }
  }
}

// An output lower than the inputs: the walk stops at the output's rows and
// leaves the rest of its block as it was.
TEST(Fp16SquaredDifferenceWalk, AnOutputSmallerThanTheInputsIsWrittenOnlyWithinItsDims) {
  PaddedCroutons pc;
  Tensors ts;
  auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(mask.raw_data()) = 0;
  auto& a = pc.make<F16CroutonTensor>({1, 8, 4, 32});
  auto& b = pc.make<F16CroutonTensor>({1, 8, 4, 32});
  auto& out = pc.make<F16CroutonTensor>({1, 2, 4, 32});
  const auto before = PaddedCroutons::blocks_of(out);
  ASSERT_EQ((elementwise_squarediff_by_tiles_fp16<F16CroutonTensor, F16CroutonTensor, F16CroutonTensor>(out, a, b, mask)),
            0);
  const auto after = PaddedCroutons::blocks_of(out);
  ASSERT_EQ(after.size(), 2048u);
  // Rows 0 and 1 (256 bytes each) are the output's; rows 2 to 7 untouched.
  EXPECT_TRUE(std::equal(after.begin() + 512, after.end(), before.begin() + 512));
  auto const* pa = static_cast<uint16_t const*>(a.blocktab_ptr()[0]);
  auto const* pb = static_cast<uint16_t const*>(b.blocktab_ptr()[0]);
  auto const* po = static_cast<uint16_t const*>(out.blocktab_ptr()[0]);
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(po[i], sq_model(pa[i], pb[i])) << i;
}

}  // namespace
}  // namespace fp16_squared_difference_test
}  // namespace ops_int_test

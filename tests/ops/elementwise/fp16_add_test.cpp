// Float16 add and subtract and the conditional add: every signature run as a
// one-op graph through the exported interface against a model written here
// (exact sums in double precision, rounded once to half by the test's own
// rounding), the block path against the tile walk and its warning, the
// compiled record, the conditional copy on the DMA engine, and the flat
// add's exact extent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/elementwise/fp16_add.h"
#include "platform/test_dma.h"
#include "tests/ops/common/loaded_op.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_add_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

constexpr char kFallback[] = "fp16/bf16 no_broadcast falling back to tile impl!";

// ---- the model ----

uint16_t model_op(uint16_t a, uint16_t b, bool add, bool relu) {
  uint16_t r;
  if (nan16(a) || nan16(b)) {
    r = nan16(a) ? (a | 0x200) : (b | 0x200);
  } else {
    const double s = add ? value16(a) + value16(b) : value16(a) - value16(b);
    r = std::isnan(s) ? 0x7E00 : round16(s);
  }
  if (relu) return (!nan16(r) && value16(r) > 0) ? r : 0;
  return r;
}

std::vector<uint16_t> model(Dims const& da, std::vector<uint16_t> const& a, Dims const& db,
                            std::vector<uint16_t> const& b, bool add, bool relu) {
  return broadcast_model(da, a, db, b, [add, relu](uint16_t x, uint16_t y) { return model_op(x, y, add, relu); });
}

// ---- graphs ----

struct Outcome {
  int status = -1;
  std::vector<uint16_t> out;
};

Outcome run_addsub(OpRunner& runner, std::string const& sig, Dims const& da, std::vector<uint16_t> const& a,
               Dims const& db, std::vector<uint16_t> const& b, int32_t mask, std::vector<uint32_t> pad_a = {},
               std::vector<uint32_t> pad_b = {}) {
  const auto tags = tags_of(sig);
  Dims e(4);
  for (int i = 0; i < 4; ++i) e[i] = std::max(da[i], db[i]);
  OpTensor out;
  out.tag = tags[0];
  out.dims = e;
  const auto r = runner.run(sig, {halves_t(tags[1], da, a, pad_a), halves_t(tags[2], db, b, pad_b), mask_t(mask)}, out);
  EXPECT_EQ(r.load, 0) << sig;
  return {r.status, decode(r.elements)};
}

// ---- the signatures ----

struct Sig {
  const char* op;
  std::string sig;
};

// The registered signatures: the walk's sixteen placements per operation
// rebuilt from the implementations' types (out, a, b; lower case DDR).
std::vector<Sig> all_signatures() {
  std::vector<Sig> v;
  for (std::string t : {"ce", "Ce"}) {
    const bool tcm = t == "Ce";
    for (const char* op : {"Add", "Sub"}) {
      const std::string o = op;
      v.push_back({tcm ? (o == "Add" ? "q::Add.fp16" : "q::Sub.fp16") : (o == "Add" ? "q::Add.fp16" : "q::Sub.fp16"),
                   o + ".fp16_no_bc@" + t + "*3.fi"});
      v.push_back({o == "Add" ? "q::Add.fp16.relu" : "q::Sub.fp16.relu", o + ".fp16.relu_no_bc@" + t + "*3.fi"});
      v.push_back({o == "Add" ? "q::Add.fp16.relu" : "q::Sub.fp16.relu", o + ".fp16.relu_no_bc^010@" + t + "*3.fi"});
    }
  }
  v.push_back({"q::Add.fp16.tcm", "Add.fp16.tcm_no_bc@Ce*3.fi"});
  v.push_back({"q::Sub.fp16.tcm", "Sub.fp16.tcm_no_bc@Ce*3.fi"});
  v.push_back({"q::Add.fp16", "Add.fp16_flat@fe*3.fi"});
  v.push_back({"q::Add.fp16", "Add.fp16_flat@Fe*3.fi"});
  const char* walks[] = {"ce*3",       "Ce.ce.Ce",    "Ce*2.ce",    "Ce*3",       "ce*2.fe",    "Ce.ce.Fe",
                         "Ce*2.fe",    "Ce*2.Fe",     "ce.fe.ce",   "Ce.fe.Ce",   "Ce.Fe.ce",   "Ce.Fe.Ce",
                         "fe*3",       "Fe.fe.Fe",    "Fe*2.fe",    "Fe*3"};
  for (const char* op : {"Add", "Sub"})
    for (const char* w : walks)
      v.push_back({std::string(op) == "Add" ? "q::Add.fp16" : "q::Sub.fp16", std::string(op) + ".fp16@" + w + ".fi"});
  for (std::string t : {"fe", "Fe"}) v.push_back({"q::ConditionalAdd", "ConditionalAdd@" + t + "*3.qB"});
  for (std::string t : {"ce", "Ce"}) v.push_back({"q::ConditionalAdd.crt", "ConditionalAdd.crt@" + t + "*3.qB"});
  return v;
}

bool is_add(std::string const& sig) { return sig.rfind("Sub", 0) != 0; }
bool is_relu(std::string const& sig) { return sig.find(".relu") != std::string::npos; }

TEST(Fp16AddSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const std::set<std::string> got = registered_in("elementwise/fp16_add.cpp");
  std::set<std::string> want;
  for (auto const& s : all_signatures()) want.insert(std::string(s.op) + " " + s.sig);
  EXPECT_EQ(want.size(), 52u);
  EXPECT_EQ(got, want);
}

// Each signature as a graph: the four add/subtract forms on a broadcast pair
// (the no-broadcast ones through their walk), the flat add, the conditional
// adds on a predicate of 1.0.
TEST(Fp16AddGraphs, EverySignatureRunsAndMatchesTheModel) {
  OpRunner runner;
  const Dims da = {1, 5, 7, 40}, db = {1, 1, 1, 40};
  const auto a = noise(count(da), 1), b = noise(count(db), 2);
  for (auto const& s : all_signatures()) {
    const auto tags = tags_of(s.sig);
    if (s.sig.rfind("ConditionalAdd", 0) == 0) {
      const auto y = noise(count(da), 3);
      OpTensor out;
      out.tag = tags[0];
      out.dims = da;
      const auto r = runner.run(s.sig, {halves_t(tags[1], da, a), halves_t(tags[2], da, y), predicate_t(12, 10, 0.5f)}, out);
      ASSERT_EQ(r.load, 0) << s.sig;
      ASSERT_EQ(r.status, 0) << s.sig;
      EXPECT_EQ(decode(r.elements), model(da, a, da, y, true, false)) << s.sig;
      continue;
    }
    zp_test::LogCapture log(1);
    const Outcome r = run_addsub(runner, s.sig, da, a, db, b, 2);
    ASSERT_EQ(r.status, 0) << s.sig;
    EXPECT_EQ(r.out, model(da, a, db, b, is_add(s.sig), is_relu(s.sig))) << s.sig;
    EXPECT_EQ(log.contains(kFallback), s.sig.find("_no_bc") != std::string::npos) << s.sig;
  }
}

// The walk's placements and mixes on the shapes that test its edges: a
// 1x1x1x1 scalar either side (whatever the mask), H = 5 and widths 1 to 13,
// broadcast in each dimension, several batches.
TEST(Fp16AddGraphs, TheWalkOverScalarsWidthsAndBroadcastsMatchesTheModel) {
  OpRunner runner;
  struct Case {
    Dims da, db;
    int32_t mask;
  };
  std::vector<Case> cases = {{{1, 1, 1, 1}, {1, 5, 7, 40}, 0},   {{1, 5, 7, 40}, {1, 1, 1, 1}, 0},
                             {{1, 1, 1, 1}, {1, 1, 1, 1}, 3},    {{2, 9, 3, 33}, {1, 1, 1, 1}, 2},
                             {{1, 1, 6, 40}, {1, 5, 6, 40}, 1},  {{2, 5, 6, 1}, {1, 5, 1, 65}, 3},
                             {{1, 12, 5, 8}, {1, 12, 5, 8}, 0},  {{3, 2, 3, 4}, {1, 2, 3, 4}, 0x10002}};
  for (uint32_t w = 1; w <= 13; ++w) cases.push_back({{1, 5, w, 40}, {1, 5, 1, 40}, 2});
  const char* walks[] = {"ce*3", "ce*2.fe", "ce.fe.ce", "fe*3", "Ce*3", "Ce*2.Fe", "Ce.Fe.ce", "Fe.fe.Fe"};
  uint32_t seed = 10;
  for (auto const& c : cases) {
    const auto a = noise(count(c.da), seed++), b = noise(count(c.db), seed++);
    for (const char* w : walks)
      for (bool add : {true, false}) {
        const std::string sig = std::string(add ? "Add" : "Sub") + ".fp16@" + w + ".fi";
        const Outcome r = run_addsub(runner, sig, c.da, a, c.db, b, c.mask);
        ASSERT_EQ(r.status, 0) << sig;
        ASSERT_EQ(r.out, model(c.da, a, c.db, b, add, false))
            << sig << " a " << c.da[0] << "x" << c.da[1] << "x" << c.da[2] << "x" << c.da[3] << " b " << c.db[1] << "x"
            << c.db[2] << "x" << c.db[3];
      }
  }
}

// Rounding ties, overflow to infinity, NaNs and signed zeros, lane by lane,
// through the block kernels and through the walk alike.
TEST(Fp16AddGraphs, TiesOverflowNaNsAndZerosLaneByLane) {
  OpRunner runner;
  const std::vector<std::pair<uint16_t, uint16_t>> pairs = {
      {0x3C00, 0x1000}, {0x3C00, 0x1600}, {0x3C00, 0x1200}, {0x3C01, 0x1000}, {0xBC00, 0x9000}, {0x7BFF, 0x7BFF}, {0xFBFF, 0xFBFF},
      {0x7BFF, 0x5000}, {0x7BFF, 0x4F80}, {0x8000, 0x0000}, {0x0000, 0x8000}, {0x8000, 0x8000}, {0x3C00, 0xBC00},
      {0x7E00, 0x3C00}, {0x3C00, 0x7C05}, {0xFC01, 0x7E11}, {0x7C00, 0xFC00}, {0x7C00, 0x7C00}, {0x0001, 0x8002},
      {0x03FF, 0x0001}, {0x0400, 0x8001}, {0x3555, 0xB554}, {0x1400, 0x0001}};
  std::vector<uint16_t> a, b;
  for (auto [x, y] : pairs) {
    a.push_back(x);
    b.push_back(y);
  }
  const Dims d = {1, 1, 1, uint32_t(pairs.size())};
  for (std::string op : {"Add", "Sub"})
    for (std::string sig : {op + ".fp16_no_bc@ce*3.fi", op + ".fp16.relu_no_bc@ce*3.fi", op + ".fp16.relu_no_bc^010@Ce*3.fi",
                            op + ".fp16@ce*2.fe.fi", op + ".fp16@Fe*3.fi"}) {
      const Outcome r = run_addsub(runner, sig, d, a, d, b, 0);
      ASSERT_EQ(r.status, 0) << sig;
      const auto want = model(d, a, d, b, op == "Add", is_relu(sig));
      for (size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(r.out[i], want[i]) << sig << " " << std::hex << a[i] << " " << b[i];
    }
  // The model's own rounding on the named cases.
  EXPECT_EQ(model_op(0x3C00, 0x1000, true, false), 0x3C00);  // 1 + 2^-11: a tie, to even
  EXPECT_EQ(model_op(0x3C00, 0x1600, true, false), 0x3C02);  // 1 + 3 2^-11: a tie, to even
  EXPECT_EQ(model_op(0x3C00, 0x1200, true, false), 0x3C01);  // 1 + 3 2^-12: nearest
  EXPECT_EQ(model_op(0x7BFF, 0x7BFF, true, false), 0x7C00);
  EXPECT_EQ(model_op(0xFBFF, 0xFBFF, true, false), 0xFC00);
  EXPECT_EQ(model_op(0x8000, 0x0000, true, false), 0x0000);
  EXPECT_EQ(model_op(0x8000, 0x0000, false, false), 0x8000);
}

// a + b and a - b, b a depth vector, on every layout the walk holds b's tiles
// in, against the model.
void held_depth_vector_matches_the_model(OpRunner& runner, Dims const& da, std::vector<uint16_t> const& a,
                                         std::vector<uint16_t> const& b) {
  const uint32_t depth = static_cast<uint32_t>(b.size());
  const Dims db = {1, 1, 1, depth};
  for (const char* w : {"ce*3", "Ce*3", "Ce.Fe.ce", "fe*3"})
    for (bool add : {true, false}) {
      const std::string sig = std::string(add ? "Add" : "Sub") + ".fp16@" + w + ".fi";
      const Outcome r = run_addsub(runner, sig, da, a, db, b, 2);
      ASSERT_EQ(r.status, 0) << sig;
      const auto want = model(da, a, db, b, add, false);
      ASSERT_EQ(r.out.size(), want.size()) << sig;
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(r.out[i], want[i]) << sig << " lane " << i << " " << std::hex << a[i] << " " << b[i % depth];
    }
}

// A depth vector broadcast over a full operand, its tiles held by the walk:
// chunks of the vector all below exponent 30 and chunks with larger halves,
// infinities and NaNs, against an operand of every kind of half (exponent 30,
// subnormals, ties to the vector's halves, infinities, NaNs, random bits).
TEST(Fp16AddGraphs, HeldDepthVectorOfEveryKindOfHalfMatchesTheModel) {
  OpRunner runner;
  std::mt19937 rng(20261234u);
  const uint16_t specials[] = {0x7C00, 0xFC00, 0x7C01, 0xFE00, 0x7E11, 0x7BFF, 0xFBFF, 0x7800, 0x77FF, 0x8000, 0x0000};
  auto finite = [&rng] { return uint16_t((rng() % 2 ? 0x8000 : 0) | (rng() % 30) << 10 | rng() % 1024); };
  for (uint32_t depth : {32u, 70u, 96u}) {
    const Dims da = {1, 9, 5, depth};
    std::vector<uint16_t> b(depth);
    for (uint32_t d = 0; d < depth; ++d) {
      const uint32_t chunk = d / 32;
      b[d] = chunk == 1 && rng() % 4 == 0 ? specials[rng() % 11] : rng() % 8 == 0 ? uint16_t(rng() % 0x0800) : finite();
    }
    std::vector<uint16_t> a(count(da));
    for (size_t i = 0; i < a.size(); ++i) {
      const uint16_t y = b[i % depth];
      switch (rng() % 6) {
        case 0: a[i] = specials[rng() % 11]; break;
        case 1: a[i] = uint16_t(rng()); break;
        case 2: a[i] = uint16_t(rng() % 0x0800 | (rng() % 2 ? 0x8000 : 0)); break;
        case 3: a[i] = uint16_t(y ^ 0x8000); break;  // differences to zero
        case 4: a[i] = uint16_t((y & 0x8000) | 0x7800 | rng() % 1024); break;
        default: a[i] = finite(); break;
      }
    }
    SCOPED_TRACE("depth " + std::to_string(depth));
    held_depth_vector_matches_the_model(runner, da, a, b);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The held depth vector on shapes with tails (odd heights and widths, depths
// off the 32-channel chunk), the operand's halves mostly ties, near ties and
// negations of the vector's, beside subnormals, zeros of both signs, sums
// that overflow and NaNs.
TEST(Fp16AddGraphs, HeldDepthVectorOnShapesWithTailsMatchesTheModel) {
  OpRunner runner;
  std::mt19937 rng(20261231u);
  auto sign = [&rng] { return uint16_t(rng() % 2 ? 0x8000 : 0); };
  auto finite = [&rng, &sign] { return uint16_t(sign() | (rng() % 30) << 10 | rng() % 1024); };
  // y beside x: half x's last place (a tie) or one step off it, -x, or the
  // top of the range.
  auto partner = [&](uint16_t x) {
    const int e = int((x >> 10) & 0x1F) - 11;
    switch (rng() % 5) {
      case 0:
      case 1: {
        uint16_t y = e >= 1 ? uint16_t(e << 10 | (rng() % 2 ? 0 : (rng() % 512) << 1))
                            : uint16_t(1u << (e + 9 > 0 ? e + 9 : 0));
        if (rng() % 3 == 0) y = uint16_t(y + int(rng() % 3) - 1);
        return uint16_t(y | sign());
      }
      case 2:
        return uint16_t(x ^ 0x8000);
      case 3:
        return uint16_t((x & 0x8000) | 0x7800 | rng() % 1024);  // overflows beside a large x
      default:
        return uint16_t(sign() | rng() % 0x0800);
    }
  };
  const uint16_t specials[] = {0x7C00, 0xFC00, 0x7C01, 0xFE00, 0x7E11, 0x8000, 0x0000};
  const uint32_t shapes[][3] = {{1, 1, 1}, {3, 5, 17}, {7, 3, 45}, {9, 1, 70}, {2, 7, 100}, {11, 5, 131}, {5, 9, 33}};
  for (auto const& s : shapes) {
    const uint32_t depth = s[2];
    const Dims da = {1, s[0], s[1], depth};
    std::vector<uint16_t> b(depth);
    for (auto& y : b) y = rng() % 8 == 0 ? uint16_t(sign() | rng() % 0x0800) : finite();
    if (depth > 64 && rng() % 2 == 0) b[depth - 1] = 0x7BFF;
    std::vector<uint16_t> a(count(da));
    for (size_t i = 0; i < a.size(); ++i) {
      const uint16_t y = b[i % depth];
      a[i] = rng() % 8 == 0 ? specials[rng() % 7] : rng() % 4 == 0 ? finite() : partner(y);
    }
    SCOPED_TRACE("shape " + std::to_string(s[0]) + "x" + std::to_string(s[1]) + "x" + std::to_string(depth));
    held_depth_vector_matches_the_model(runner, da, a, b);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Equal blocks take one kernel pass and no warning; start offsets that differ
// (any of h, w, d; the batch's does not count) take the walk after it, with
// the walk's result; equal block counts of different logical dims too.
TEST(Fp16AddBlockPath, TheBlockTestChoosesThePath) {
  OpRunner runner;
  const Dims d = {1, 5, 7, 40};
  const auto a = noise(count(d), 50), b = noise(count(d), 51);
  for (std::string sig : {"Add.fp16_no_bc@ce*3.fi", "Sub.fp16.relu_no_bc@Ce*3.fi", "Add.fp16.relu_no_bc^010@ce*3.fi",
                          "Sub.fp16.tcm_no_bc@Ce*3.fi"}) {
    const bool add = is_add(sig), relu = is_relu(sig);
    {
      zp_test::LogCapture log(1);
      const Outcome r = run_addsub(runner, sig, d, a, d, b, 0);
      EXPECT_EQ(r.out, model(d, a, d, b, add, relu)) << sig;
      EXPECT_FALSE(log.contains(kFallback)) << sig;
    }
    for (uint32_t k = 1; k < 8; ++k) {
      zp_test::LogCapture log(1);
      const std::vector<uint32_t> pad = {0, k, k % 4, 0};
      const Outcome r = run_addsub(runner, sig, d, a, d, b, 0, k % 2 ? pad : std::vector<uint32_t>{}, k % 2 ? std::vector<uint32_t>{} : pad);
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.out, model(d, a, d, b, add, relu)) << sig << " offset " << k;
      EXPECT_TRUE(log.contains(kFallback)) << sig << " offset " << k;
    }
    {
      // A depth start offset alone also fails the block test.
      zp_test::LogCapture log(1);
      (void)run_addsub(runner, sig, d, a, d, b, 0, {0, 0, 0, 3});
      EXPECT_TRUE(log.contains(kFallback)) << sig;
    }
    {
      // One block each, but b is one row broadcast over eight.
      zp_test::LogCapture log(1);
      const Dims da = {1, 8, 4, 32}, db = {1, 1, 4, 32};
      const auto x = noise(count(da), 52), y = noise(count(db), 53);
      const Outcome r = run_addsub(runner, sig, da, x, db, y, 2);
      EXPECT_EQ(r.out, model(da, x, db, y, add, relu)) << sig;
      EXPECT_TRUE(log.contains(kFallback)) << sig;
    }
  }
}

// ---- the bodies on test-owned tensors ----

// Start offsets that agree in h, w and d keep the block path; the batch's
// offset is not part of the start position.
TEST(Fp16AddBlockPath, EqualStartPositionsKeepTheBlockPath) {
  PaddedCroutons pc;
  Tensors ts;
  auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(mask.raw_data()) = 0;
  const std::array<uint32_t, 4> d = {1, 5, 7, 40};
  const Dims dv(d.begin(), d.end());
  auto& a = pc.make<F16CroutonTensor>(d, {1, 3, 2, 5});
  auto& b = pc.make<F16CroutonTensor>(d, {1, 3, 2, 5});
  auto& out = pc.make<F16CroutonTensor>(d, {1, 3, 2, 5});
  const auto va = noise(count(dv), 55), vb = noise(count(dv), 56);
  fill_blocks(a, va);
  fill_blocks(b, vb);
  for (bool relu : {false, true}) {
    zp_test::LogCapture log(1);
    ASSERT_EQ(relu ? (fp16_subrelu_no_broadcast<F16CroutonTensor, 1>(out, a, b, mask))
                   : fp16_add_no_broadcast<F16CroutonTensor>(out, a, b, mask),
              0);
    EXPECT_FALSE(log.contains(kFallback));
    EXPECT_EQ(read_blocks(out), model(dv, va, dv, vb, !relu, relu)) << relu;
  }
  // Batch offsets 0 and 1 over equal block counts: still one kernel pass.
  auto& a0 = pc.make<F16CroutonTensor>(d, {0, 3, 2, 5}, 0, 1.0f, {1, 0, 0, 0});
  zp_test::LogCapture log(1);
  ASSERT_EQ(fp16_add_no_broadcast<F16CroutonTensor>(out, a0, b, mask), 0);
  EXPECT_FALSE(log.contains(kFallback));
}

TEST(Fp16AddCompile, TheVtcmRecordHoldsItsFiveWordsAndRunsTheKernel) {
  trisk::register_builtin_ops();
  struct Case {
    const char* sig;
    bool add, relu;
  };
  for (auto c : {Case{"Add.fp16.tcm_no_bc@Ce*3.fi", true, false}, Case{"Sub.fp16_no_bc@Ce*3.fi", false, false},
                 Case{"Add.fp16.relu_no_bc@Ce*3.fi", true, true}, Case{"Sub.fp16.relu_no_bc^010@Ce*3.fi", false, true}}) {
    Tensors ts;
    const Dims d = {1, 9, 5, 40};
    auto& a = ts.make<F16CroutonTensor_TCM>(d);
    auto& b = ts.make<F16CroutonTensor_TCM>(d);
    auto& out = ts.make<F16CroutonTensor_TCM>(d);
    auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(mask.raw_data()) = 0;
    const auto va = noise(count(d), 60), vb = noise(count(d), 61);
    fill_blocks(a, va);
    fill_blocks(b, vb);
    LoadedOp l(c.sig, out, {&a, &b, &mask});
    Graph g(7);
    zp_test::LogCapture log(1);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << c.sig << ": compile declined";
    auto const* w = static_cast<uint32_t const*>(e.second);
    auto word = [](void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); };
    EXPECT_EQ(w[0], word(out.storage_word())) << c.sig;
    EXPECT_EQ(w[1], word(a.storage_word())) << c.sig;
    EXPECT_EQ(w[2], word(b.storage_word())) << c.sig;
    EXPECT_EQ(w[3], 2u * 2u * 2u) << c.sig;  // 16 rows, 8 columns, 64 channels of blocks
    EXPECT_EQ(w[4], c.add ? 0xBC00u : 0x3C00u) << c.sig;
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0) << c.sig;
    EXPECT_EQ(read_blocks(out), model(d, va, d, vb, c.add, c.relu)) << c.sig;
    EXPECT_FALSE(log.contains(kFallback));
  }
  // Equal block counts, different logical dims: compile declines and the
  // run takes the walk.
  Tensors ts;
  auto& a = ts.make<F16CroutonTensor_TCM>({1, 8, 4, 32});
  auto& b = ts.make<F16CroutonTensor_TCM>({1, 1, 4, 32});
  auto& out = ts.make<F16CroutonTensor_TCM>({1, 8, 4, 32});
  auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(mask.raw_data()) = 2;
  const auto va = noise(256 * 4, 62), vb = noise(128, 63);
  fill_blocks(a, va);
  fill_blocks(b, vb);
  LoadedOp l("Add.fp16_no_bc@Ce*3.fi", out, {&a, &b, &mask});
  Graph g(7);
  const trisk::exec_pair e = l.as<::Op>().compile(g);
  EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>()));
  zp_test::LogCapture log(1);
  ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
  EXPECT_TRUE(log.contains(kFallback));
  EXPECT_EQ(read_blocks(out), model({1, 8, 4, 32}, va, {1, 1, 4, 32}, vb, true, false));
}

TEST(Fp16AddBodies, OpFlagsAreThoseOfTheirFamilies) {
  trisk::register_builtin_ops();
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 1, 1, 4});
  auto& p = ts.make<PredicateTensor>({1, 1, 1, 1});
  auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
  {
    LoadedOp l("ConditionalAdd@fe*3.qB", x, {&x, &x, &p});
    EXPECT_EQ(l.as<::Op>().op_flags(nullptr), 0x400004u);
  }
  {
    LoadedOp l("Add.fp16_flat@fe*3.fi", x, {&x, &x, &mask});
    EXPECT_EQ(l.as<::Op>().op_flags(nullptr), 0x4u);
  }
  {
    LoadedOp l("Sub.fp16@fe*3.fi", x, {&x, &x, &mask});
    EXPECT_EQ(l.as<::Op>().op_flags(nullptr), 0x4u);
  }
}

// A flat add of 65 elements writes those 65 and nothing after them; inputs of
// other shapes go through the walk.
TEST(Fp16AddBodies, TheFlatAddWritesExactlyItsElements) {
  Tensors ts;
  auto& a = ts.make<PlainFloat16Tensor>({1, 1, 1, 65});
  auto& b = ts.make<PlainFloat16Tensor>({1, 1, 1, 65});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 65});
  auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(mask.raw_data()) = 0;
  const auto va = noise(65, 70), vb = noise(65, 71);
  std::memcpy(a.raw_data(), va.data(), 130);
  std::memcpy(b.raw_data(), vb.data(), 130);
  zp_test::LogCapture log(11);
  ASSERT_EQ(elementwise_add_flat_impl(out, a, b, mask), 0);
  std::vector<uint16_t> got(65);
  std::memcpy(got.data(), out.raw_data(), 130);
  EXPECT_EQ(got, model({1, 1, 1, 65}, va, {1, 1, 1, 65}, vb, true, false));
  for (int k = 0; k < 256; ++k) ASSERT_EQ(after_storage(out)[k], kCanary) << k;
  EXPECT_TRUE(log.contains("Add (flat) execute... dims=1x1x1x65"));

  OpRunner runner;
  const Dims da = {1, 3, 5, 40}, db = {1, 3, 5, 1};
  const auto x = noise(count(da), 72), y = noise(count(db), 73);
  for (const char* sig : {"Add.fp16_flat@fe*3.fi", "Add.fp16_flat@Fe*3.fi"}) {
    const Outcome r = run_addsub(runner, sig, da, x, db, y, 2);
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.out, model(da, x, db, y, true, false)) << sig;
  }
}

// Nothing is written for a walk of height 0 or a walked tensor of no batches.
TEST(Fp16AddBodies, EmptyExtentsWriteNothing) {
  Tensors ts;
  auto& out = ts.make<F16CroutonTensor>({1, 8, 4, 32});
  auto& a = ts.make<F16CroutonTensor>({1, 0, 4, 32});
  auto& b = ts.make<PlainFloat16Tensor>({1, 1, 4, 32});
  auto& s = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  auto& none = ts.make<PlainFloat16Tensor>({0, 8, 4, 32});
  auto& mask = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(mask.raw_data()) = 2;
  EXPECT_EQ((elementwise_addsub_by_tiles_fp16<F16CroutonTensor, F16CroutonTensor, PlainFloat16Tensor, true>(out, a, b, mask)), 0);
  auto& flat_out = ts.make<PlainFloat16Tensor>({1, 8, 4, 32});
  EXPECT_EQ((elementwise_addsub_by_tiles_fp16<PlainFloat16Tensor, PlainFloat16Tensor, PlainFloat16Tensor, false>(
                flat_out, s, none, mask)),
            0);
  EXPECT_TRUE(blocks_untouched(out));
  EXPECT_TRUE(untouched(flat_out));
}

// ---- the conditional add ----

class Fp16ConditionalAdd : public ::testing::Test {
 protected:
  void SetUp() override { zp_test_dma_reset(); }
  void TearDown() override { zp_test_dma_reset(); }
  static uint32_t addr(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
};

TEST_F(Fp16ConditionalAdd, OneAddsOtherValuesCopyByDmaAndOutEqualToXSkips) {
  Tensors ts;
  const Dims d = {1, 3, 5, 7};
  auto& x = ts.make<PlainFloat16Tensor>(d);
  auto& y = ts.make<PlainFloat16Tensor>(d);
  const auto vx = noise(count(d), 80), vy = noise(count(d), 81);
  std::memcpy(x.raw_data(), vx.data(), vx.size() * 2);
  std::memcpy(y.raw_data(), vy.data(), vy.size() * 2);
  // (q - offset) step: 1.0 adds; 0.0, 2.0 and NaN copy.
  struct Case {
    uint8_t q;
    int32_t offset;
    float step;
    bool adds;
  };
  for (auto c : {Case{3, 1, 0.5f, true}, Case{1, 1, 0.5f, false}, Case{5, 1, 0.5f, false}, Case{3, 1, NAN, false}}) {
    auto& out = ts.make<PlainFloat16Tensor>(d);
    auto& p = ts.make<PredicateTensor>({1, 1, 1, 1}, c.offset, c.step);
    *static_cast<uint8_t*>(p.raw_data()) = c.q;
    zp_test_dma_reset();
    ASSERT_EQ((conditional_add_flat_fp16<PredicateTensor, PlainFloat16Tensor>(out, x, y, p)), 0);
    std::vector<uint16_t> got(count(d));
    std::memcpy(got.data(), out.raw_data(), got.size() * 2);
    std::vector<uint32_t> w(7 * 16);
    const uint32_t started = zp_test_dma_started(w.data(), 16);
    if (c.adds) {
      EXPECT_EQ(got, model(d, vx, d, vy, true, false));
      EXPECT_EQ(started, 0u);
    } else {
      EXPECT_EQ(got, vx) << int(c.q);
      ASSERT_EQ(started, 1u);
      EXPECT_EQ(w[0] & 0xFFFFFF, count(d) * 2);
      EXPECT_EQ(w[1], addr(x.raw_data()));
      EXPECT_EQ(w[2], addr(out.raw_data()));
    }
    EXPECT_EQ(after_storage(out)[0], kCanary);
  }
  // out is x: no copy, the debug line.
  auto& p = ts.make<PredicateTensor>({1, 1, 1, 1}, 0, 1.0f);
  *static_cast<uint8_t*>(p.raw_data()) = 0;
  zp_test_dma_reset();
  zp_test::LogCapture log(11);
  ASSERT_EQ((conditional_add_flat_fp16<PredicateTensor, PlainFloat16Tensor>(x, x, y, p)), 0);
  EXPECT_EQ(zp_test_dma_started(nullptr, 0), 0u);
  EXPECT_TRUE(log.contains("ConditionalAdd op is src destructive. There's no need to copy the data."));
  EXPECT_TRUE(log.contains("ConditionalAdd, x dims: 1,3,5,7"));
}

TEST_F(Fp16ConditionalAdd, TheCroutonFormCopiesEveryBlockAndAddsEveryBlock) {
  Tensors ts;
  const Dims d = {1, 9, 5, 40};  // 2 x 2 x 2 blocks
  auto& x = ts.make<F16CroutonTensor>(d);
  auto& y = ts.make<F16CroutonTensor>(d);
  auto& out = ts.make<F16CroutonTensor>(d);
  const auto vx = noise(count(d), 90), vy = noise(count(d), 91);
  fill_blocks(x, vx);
  fill_blocks(y, vy);
  auto& p0 = ts.make<PredicateTensor>({1, 1, 1, 1}, 0, 1.0f);
  *static_cast<uint8_t*>(p0.raw_data()) = 0;
  ASSERT_EQ((conditional_add_crt_fp16<PredicateTensor, F16CroutonTensor>(out, x, y, p0)), 0);
  std::vector<uint32_t> w(7 * 16);
  ASSERT_EQ(zp_test_dma_started(w.data(), 16), 8u);
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(w[7 * i] & 0xFFFFFF, 2048u) << i;
    EXPECT_EQ(w[7 * i + 1], addr(*x.blocktab_at(i))) << i;
    EXPECT_EQ(w[7 * i + 2], addr(*out.blocktab_at(i))) << i;
    EXPECT_EQ(std::memcmp(*out.blocktab_at(i), *x.blocktab_at(i), 2048), 0) << i;
  }
  auto& p1 = ts.make<PredicateTensor>({1, 1, 1, 1}, 0, 1.0f);
  *static_cast<uint8_t*>(p1.raw_data()) = 1;
  zp_test_dma_reset();
  ASSERT_EQ((conditional_add_crt_fp16<PredicateTensor, F16CroutonTensor>(out, x, y, p1)), 0);
  EXPECT_EQ(read_blocks(out), model(d, vx, d, vy, true, false));
  EXPECT_EQ(zp_test_dma_started(nullptr, 0), 0u);
  zp_test::LogCapture log(11);
  ASSERT_EQ((conditional_add_crt_fp16<PredicateTensor, F16CroutonTensor>(x, x, y, p0)), 0);
  EXPECT_TRUE(log.contains("ConditionalAdd.crt op is src destructive. There's no need to copy the data."));
  EXPECT_EQ(read_blocks(x), vx);
}

}  // namespace
}  // namespace fp16_add_test
}  // namespace ops_int_test

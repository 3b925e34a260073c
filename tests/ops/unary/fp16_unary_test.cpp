// Float16 rounding, sign, absolute value, negation and the infinity test:
// every code against models written here (IEEE ceil, floor and ties-to-even
// rounding in double precision with the vector form's rounding of the odd
// integers from 1025 on; the math-library functions for the references), the
// edge lists, the rows rules of the unary tile walk in a trace of its tile
// requests, and every signature as a one-op graph.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ops/common/fp16_unary_walk.h"
#include "ops/unary/fp16_unary.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_unary_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

// Sets the quiet bit and keeps sign and payload. It is meant for NaN codes only: infinity, 0x7C00,
// would turn into the NaN 0x7E00, so callers test with nan16 first.
uint16_t quiet(uint16_t x) { return x | 0x200; }

// The vector forms: IEEE results on finite values, infinities and NaN bits
// unchanged (the rounding form quiets NaN through its additions).
uint16_t ceil_model(uint16_t x) { return nan16(x) ? x : round16(std::ceil(value16(x))); }
// The floor of a finite float16 is itself a float16 value, so the final conversion loses nothing.
// Minus zero stays minus zero, while the smallest negative subnormal, 0x8001, goes down to -1.
uint16_t floor_model(uint16_t x) { return nan16(x) ? x : round16(std::floor(value16(x))); }
// NaN comes back quiet here, unlike in the ceil and floor models, which return its bits untouched.
uint16_t round_model(uint16_t x) {
  if (nan16(x)) return quiet(x);
  // From 1024 to 2048 float16 values lie 1 apart, so 1025 + 0.5 is halfway between 1025 and 1026
  // and goes to the even 1026; likewise 2047 gives 2048. 1026 stays, as the tie falls back to it,
  // and 1023 stays because 1023.5 is still representable.
  const double v = value16(x), a = std::fabs(v);
  // x +- 0.5 falls on a tie of float16 there: the conversion's ties to even
  // take an odd integer one away from zero.
  if (a >= 1025 && a < 2048 && std::fmod(a, 2.0) == 1.0) return round16(v < 0 ? -(a + 1) : a + 1);
  // In the default rounding mode nearbyint sends ties to the even integer, so 2.5 gives 2 and 3.5
  // gives 4. It keeps the sign of a zero result: -0.5 gives -0.
  return round16(std::nearbyint(v));
}
// Minus zero and NaN fail both comparisons and come out as +0, so the result is one of three codes
// and never a NaN.
uint16_t sign_model(uint16_t x) {
  const double v = value16(x);
  return v > 0 ? 0x3C00 : v < 0 ? 0xBC00 : 0;
}

// One operator in both layouts with a single model, so flat and crouton forms are held to the same
// bits.
struct UnaryCase {
  std::string name;
  GraphStatus (*flat)(PlainFloat16Tensor&, PlainFloat16Tensor const&);
  GraphStatus (*crouton)(F16CroutonTensor&, F16CroutonTensor const&);
  std::function<uint16_t(uint16_t)> model;
};

std::vector<UnaryCase> vector_cases() {
  // Absolute value and negation work on the sign bit alone, so they apply to NaN codes as well and
  // do not quiet them. The other models go through double precision.
  return {{"ElementwiseAbs.fp16", elementwise_abs_fp16_sarn<PlainFloat16Tensor>,
           elementwise_abs_fp16_sarn<F16CroutonTensor>, [](uint16_t x) { return uint16_t(x & 0x7FFF); }},
          {"ElementwiseNeg.fp16", elementwise_neg_fp16_sarn<PlainFloat16Tensor>,
           elementwise_neg_fp16_sarn<F16CroutonTensor>, [](uint16_t x) { return uint16_t(x ^ 0x8000); }},
          {"ElementwiseCeil.fp16", elementwise_ceil_fp16_sarn<PlainFloat16Tensor>,
           elementwise_ceil_fp16_sarn<F16CroutonTensor>, ceil_model},
          {"ElementwiseFloor.fp16", elementwise_floor_fp16_sarn<PlainFloat16Tensor>,
           elementwise_floor_fp16_sarn<F16CroutonTensor>, floor_model},
          {"ElementwiseRound.fp16", elementwise_round_fp16_sarn<PlainFloat16Tensor>,
           elementwise_round_fp16_sarn<F16CroutonTensor>, round_model},
          {"ElementWiseSign_fp16", element_wise_sign_fp16_tiling<PlainFloat16Tensor>,
           element_wise_sign_fp16_tiling<F16CroutonTensor>, sign_model}};
}

std::vector<uint16_t> all_codes() {
  std::vector<uint16_t> v(65536);
  for (uint32_t c = 0; c < 65536; ++c) v[c] = uint16_t(c);
  return v;
}

TEST(Fp16UnaryVector, EveryCodeOnFlatAndCroutonEqualsTheModel) {
  // 8 x 64 x 128 makes 65536 lanes, one for each code, with the code equal to the lane's index.
  const Dims d = {1, 8, 64, 128};
  const auto codes = all_codes();
  for (auto const& c : vector_cases()) {
    Tensors ts;
    auto& x = ts.make<PlainFloat16Tensor>(d);
    auto& out = ts.make<PlainFloat16Tensor>(d);
    std::memcpy(x.raw_data(), codes.data(), 131072);
    ASSERT_EQ(c.flat(out, x), 0) << c.name;
    auto const* po = static_cast<uint16_t const*>(out.raw_data());
    // The comparison is on raw codes, so the NaN payload and the sign of zero have to match the
    // model too.
    for (uint32_t k = 0; k < 65536; ++k) ASSERT_EQ(po[k], c.model(uint16_t(k))) << c.name << " " << std::hex << k;
    // The word just past the output's storage must still hold its guard value, which shows that
    // the flat form wrote nothing there.
    EXPECT_EQ(after_storage(out)[0], kCanary);
    auto& cx = ts.make<F16CroutonTensor>({1, 3, 5, 4400});  // 66000 lanes: every code, some twice
    auto& co = ts.make<F16CroutonTensor>({1, 3, 5, 4400});
    std::vector<uint16_t> v(66000);
    // The multiplier is odd, so the first 65536 values of k give each 16-bit code exactly once, in
    // scattered order, and the last 464 lanes repeat the start of the sequence. Neighbouring lanes
    // thus hold unrelated values, and a lane swapped with another shows up.
    for (uint32_t k = 0; k < v.size(); ++k) v[k] = uint16_t(k * 40503u);
    fill_blocks(cx, v);
    ASSERT_EQ(c.crouton(co, cx), 0) << c.name;
    const auto got = read_blocks(co);
    for (uint32_t k = 0; k < v.size(); ++k) ASSERT_EQ(got[k], c.model(v[k])) << c.name << " " << std::hex << v[k];
  }
}

TEST(Fp16UnaryVector, TheEdgeLists) {
  struct E {
    const char* op;
    uint16_t x, want;
  };
  // The cases sit at the turning points. For rounding, 0.5 goes to 0, 1.5 to 2, 2.5 to 2 and 3.5
  // to 4, while 0x37D7 and 0x3814 lie just below and just above one half. For ceil, -0.3 must give
  // minus zero, 0x8000, and not plain zero.
  const E edges[] = {
      {"ceil", 0x34CD, 0x3C00}, {"ceil", 0xB4CD, 0x8000}, {"ceil", 0x0000, 0x0000}, {"ceil", 0x8000, 0x8000},
      {"ceil", 0x4100, 0x4200}, {"ceil", 0xC100, 0xC000}, {"ceil", 0x6401, 0x6401}, {"ceil", 0x7C00, 0x7C00},
      {"ceil", 0xFC00, 0xFC00}, {"ceil", 0x7C01, 0x7C01},  // a signalling NaN passes unchanged
      {"floor", 0x34CD, 0x0000}, {"floor", 0xB4CD, 0xBC00}, {"floor", 0x8000, 0x8000}, {"floor", 0xC100, 0xC200},
      {"floor", 0x8001, 0xBC00}, {"round", 0x3800, 0x0000}, {"round", 0xB800, 0x8000}, {"round", 0x3E00, 0x4000},
      {"round", 0x4100, 0x4000}, {"round", 0x4300, 0x4400}, {"round", 0xC100, 0xC000}, {"round", 0x37D7, 0x0000},
      {"round", 0x3814, 0x3C00}, {"sign", 0x8000, 0x0000}, {"sign", 0x7E00, 0x0000}, {"sign", 0x0001, 0x3C00},
      {"abs", 0x8000, 0x0000}, {"neg", 0x0000, 0x8000}, {"neg", 0x7E05, 0xFE05}};
  // A single element makes the operators work on a shape with one real lane. The same two tensors
  // serve all cases, each case overwriting the input.
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  for (auto const& e : edges) {
    *static_cast<uint16_t*>(x.raw_data()) = e.x;
    const std::string op = e.op;
    // The arms have one common function type, which is what lets the chain yield a single pointer.
    // The last arm takes any other name as negation, so a new operator string needs its own arm.
    auto fn = op == "ceil"    ? elementwise_ceil_fp16_sarn<PlainFloat16Tensor>
              : op == "floor" ? elementwise_floor_fp16_sarn<PlainFloat16Tensor>
              : op == "round" ? elementwise_round_fp16_sarn<PlainFloat16Tensor>
              : op == "sign"  ? element_wise_sign_fp16_tiling<PlainFloat16Tensor>
              : op == "abs"   ? elementwise_abs_fp16_sarn<PlainFloat16Tensor>
                              : elementwise_neg_fp16_sarn<PlainFloat16Tensor>;
    ASSERT_EQ(fn(out, x), 0);
    EXPECT_EQ(*static_cast<uint16_t*>(out.raw_data()), e.want) << op << " " << std::hex << e.x;
  }
}

// The references: the math-library function in single precision, NaN quiet
// with sign and payload; a warning at every execution.
TEST(Fp16UnaryReference, EveryCodeEqualsTheLibraryFunctionAndWarns) {
  // NaN has its own function because its expected bits are fixed by sign and payload, which a
  // computation in double precision need not carry through. For the other codes f is applied in
  // double and rounded to float16.
  struct R {
    GraphStatus (*fn)(PlainFloat16Tensor&, PlainFloat16Tensor const&);
    const char* warning;
    std::function<double(double)> f;
    uint16_t (*nan)(uint16_t);
  };
  // For NaN, absolute value and negation first quiet the code and then clear or flip its sign, so
  // 0x7C01 becomes 0x7E01 and 0xFE01. The other three only quiet it.
  const R refs[] = {
      {elementwise_abs_fp16_ref<PlainFloat16Tensor>, "Executing elementwise abs reference code!",
       [](double v) { return std::fabs(v); }, [](uint16_t x) { return uint16_t((x | 0x200) & 0x7FFF); }},
      {elementwise_neg_fp16_ref<PlainFloat16Tensor, PlainFloat16Tensor>, "Executing elementwise negative reference code!",
       [](double v) { return -v; }, [](uint16_t x) { return uint16_t((x | 0x200) ^ 0x8000); }},
      {elementwise_ceil_fp16_ref<PlainFloat16Tensor>, "Executing elementwise ceil reference code!",
       [](double v) { return std::ceil(v); }, quiet},
      {elementwise_floor_fp16_ref<PlainFloat16Tensor>, "Executing elementwise floor reference code!",
       [](double v) { return std::floor(v); }, quiet},
      {elementwise_round_fp16_ref<PlainFloat16Tensor>, "Executing elementwise round reference code!",
       [](double v) { return std::nearbyint(v); }, quiet}};
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 8, 64, 128});
  auto& out = ts.make<PlainFloat16Tensor>({1, 8, 64, 128});
  const auto codes = all_codes();
  std::memcpy(x.raw_data(), codes.data(), 131072);
  for (auto const& r : refs) {
    // Each run has a capture of its own, so the second run must log the warning again; a message
    // given only once per process would fail here.
    for (int run = 0; run < 2; ++run) {
      zp_test::LogCapture log(1);
      ASSERT_EQ(r.fn(out, x), 0);
      EXPECT_TRUE(log.contains(r.warning)) << r.warning << " run " << run;
    }
    auto const* po = static_cast<uint16_t const*>(out.raw_data());
    for (uint32_t k = 0; k < 65536; ++k) {
      const uint16_t want = nan16(uint16_t(k)) ? r.nan(uint16_t(k)) : round16(r.f(value16(uint16_t(k))));
      ASSERT_EQ(po[k], want) << r.warning << " " << std::hex << k;
    }
  }
  // 1025.0 stays 1025.0 in the reference.
  *static_cast<uint16_t*>(x.raw_data()) = 0x6401;
  // The vector form gives 1026 for this input, so this line pins down the one kind of finite input
  // on which the two rounding forms differ.
  ASSERT_EQ(elementwise_round_fp16_ref(out, x), 0);
  EXPECT_EQ(*static_cast<uint16_t*>(out.raw_data()), 0x6401);
}

TEST(Fp16UnaryReference, AnOutputOfAnotherCountIsRefused) {
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 2, 3, 40});
  auto& out = ts.make<PlainFloat16Tensor>({1, 2, 3, 39});
  zp_test::LogCapture log(1);
  // The counts are compared before anything is written: the call returns status 2 and the output
  // keeps its initial contents.
  EXPECT_EQ(elementwise_abs_fp16_ref(out, x), 2);
  EXPECT_TRUE(log.contains("ElementwiseAbs.fp16.ref: output holds 234 elements, the input 240"));
  EXPECT_TRUE(untouched(out));
}

// ---- the infinity test ------------------------------------------------------

bool inf_ref_model(uint16_t x, int fn, int fp) {
  // With the sign masked off, only 0x7C00 is an infinity; the largest finite code 0x7BFF and the
  // NaN codes from 0x7C01 on are refused. A flag counts here only when it equals 1, so with fn = 2
  // negative infinity is not reported.
  if ((x & 0x7FFF) != 0x7C00) return false;
  return (x & 0x8000) ? fn == 1 : fp == 1;
}
// Any nonzero flag counts, negative ones included. With fn = 2 this gives true for 0xFC00, where
// the reference model gives false.
bool inf_opt_model(uint16_t x, int fn, int fp) {
  if ((x & 0x7FFF) != 0x7C00) return false;
  return (x & 0x8000) ? fn != 0 : fp != 0;
}

// Wraps one float as a constant scalar operand for a graph, in the form the infinity test takes
// its two flags.
OpTensor flag_t(float v) {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<float>{v});
  t.constant = true;
  return t;
}

TEST(Fp16IsInf, EveryCodeAndFlagPairInBothForms) {
  // With flags of 0 and 1 the two forms agree. The pairs holding 2, 3 and -1 tell them apart,
  // since the reference wants exactly 1 and the optimized form anything but 0.
  const int flags[][2] = {{1, 1}, {1, 0}, {0, 1}, {2, 0}, {0, 0}, {0, 3}, {-1, 1}};
  Tensors ts;
  auto& x = ts.make<F16CroutonTensor>({1, 8, 64, 128});
  std::vector<uint16_t> v = all_codes();
  fill_blocks(x, v);
  auto& fneg = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& fpos = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  for (auto const& f : flags) {
    *static_cast<float*>(fneg.raw_data()) = float(f[0]);
    *static_cast<float*>(fpos.raw_data()) = float(f[1]);
    for (int opt = 0; opt < 2; ++opt) {
      // Offset 0 and scale 1 make the quantized value of true the byte 1, so one expected byte
      // fits both forms here; other parameters would separate them.
      auto& out = ts.make<QUint8CroutonTensor>({1, 8, 64, 128}, 0, 1.0f);
      ASSERT_EQ(opt ? isinf_opt(out, x, fneg, fpos) : isinf_impl(out, x, fneg, fpos), 0);
      // i follows height, width and depth in the order in which the codes were laid out, so v[i]
      // is the input of the element being read.
      uint32_t i = 0;
      for (uint32_t h = 0; h < 8; ++h)
        for (uint32_t w = 0; w < 64; ++w)
          for (uint32_t c = 0; c < 128; ++c, ++i) {
            const bool want = opt ? inf_opt_model(v[i], f[0], f[1]) : inf_ref_model(v[i], f[0], f[1]);
            ASSERT_EQ(at(out, 0, h, w, c), want ? 1 : 0) << opt << " " << std::hex << v[i] << " flags " << f[0] << f[1];
          }
    }
  }
}

TEST(Fp16IsInf, TheReferenceQuantizesTheOptimizedStoresRaw) {
  Tensors ts;
  auto& x = ts.make<F16CroutonTensor>({1, 1, 1, 4});
  // Positive and negative infinity, then the largest finite value and a NaN, the two nearest kinds
  // of code that must not be reported.
  fill_blocks(x, {0x7C00, 0xFC00, 0x7BFF, 0x7E00});
  auto& one = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(one.raw_data()) = 1.0f;
  auto& ref = ts.make<QUint8CroutonTensor>({1, 1, 1, 4}, 3, 0.5f);
  auto& opt = ts.make<QUint8CroutonTensor>({1, 1, 1, 4}, 3, 0.5f);
  ASSERT_EQ(isinf_impl(ref, x, one, one), 0);
  ASSERT_EQ(isinf_opt(opt, x, one, one), 0);
  // With offset 3 and scale 0.5 the reference stores true as 1 / 0.5 + 3 = 5 and false as 3. The
  // optimized form ignores both parameters and stores 1 and 0.
  const uint8_t want_ref[] = {5, 5, 3, 3}, want_opt[] = {1, 1, 0, 0};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(at(ref, 0, 0, 0, i), want_ref[i]) << i;
    EXPECT_EQ(at(opt, 0, 0, 0, i), want_opt[i]) << i;
  }
}

// ---- the rows rules ---------------------------------------------------------

// A tensor's tile interface with each request word recorded.
template <class T>
struct Traced {
  // The wrapper owns nothing: the tensor and both lists must outlive it. Holding the lists by
  // pointer also lets the const read_tile append to them.
  T& t;
  std::vector<unsigned>* reads;
  std::vector<unsigned>* writes;
  auto get_dims() const { return t.get_dims(); }
  // Passed through unchanged, so the walk sees the wrapped tensor's own abilities and chooses its
  // path as it would without the trace.
  unsigned tile_support_bits() const { return t.tile_support_bits(); }
  // On an output tensor this call records the walk's requests for a place to write to directly, so
  // reads there do not mean that old contents are used.
  void* read_tile(unsigned word, void* buf, unsigned b, int h, int w, int d) const {
    reads->push_back(word);
    return t.read_tile(word, buf, b, h, w, d);
  }
  void write_tile(unsigned word, void const* buf, unsigned b, int h, int w, int d) {
    writes->push_back(word);
    t.write_tile(word, buf, b, h, w, d);
  }
};

TEST(Fp16UnaryWalk, TheThreeRowsRulesAtHeightThreeAndNine) {
  using trisk::fp16_walk::RowsRule;
  // word is the row count expected in each tile request, with 0 standing for the full 8 rows. nvec
  // is the number of 128-byte vectors handed to the kernel, two per row: 3 rows give 6, 7 give 14
  // and 8 give 16.
  struct C {
    RowsRule rule;
    uint32_t H;
    unsigned word, nvec;
  };
  // The choice depends on the whole height, not on the rows left. At H = 9 the second step has one
  // real row, yet each rule still asks for the full 8 there, so both steps show word 0 and 16
  // vectors.
  const C cases[] = {{RowsRule::min_rows, 3, 3, 6},      {RowsRule::eight_rows, 3, 0, 16},
                     {RowsRule::short_height, 3, 3, 6},  {RowsRule::min_rows, 9, 0, 16},
                     {RowsRule::eight_rows, 9, 0, 16},   {RowsRule::short_height, 9, 0, 16},
                     {RowsRule::short_height, 7, 7, 14}, {RowsRule::min_rows, 8, 0, 16}};
  for (auto const& c : cases) {
    for (int crouton = 0; crouton < 2; ++crouton) {
      Tensors ts;
      const Dims d = {1, c.H, 5, 40};
      const auto v = noise(count(d), c.H);
      std::vector<unsigned> xr, xw, orr, ow, nv;
      // The kernel only copies, so the output must equal the input element by element, and a tile
      // put in the wrong place or cut short shows as a difference. Both tensors are wrapped, and
      // their requests go to separate lists.
      auto run = [&](auto& x, auto& out) {
        Traced<std::remove_reference_t<decltype(x)>> tx{x, &xr, &xw};
        Traced<std::remove_reference_t<decltype(out)>> to{out, &orr, &ow};
        EXPECT_EQ(trisk::fp16_walk::unary_tiles(to, tx, c.rule,
                                                [&](void* po, uint16_t const* px, unsigned n) {
                                                  nv.push_back(n);
                                                  // n counts vectors of 128 bytes, that is 64 float16
                                                  // lanes each.
                                                  std::memcpy(po, px, n * 128);
                                                }),
                  0);
      };
      std::vector<uint16_t> got;
      if (crouton) {
        auto& x = ts.make<F16CroutonTensor>(d);
        auto& out = ts.make<F16CroutonTensor>(d);
        fill_blocks(x, v);
        run(x, out);
        got = read_blocks(out);
      } else {
        auto& x = ts.make<PlainFloat16Tensor>(d);
        auto& out = ts.make<PlainFloat16Tensor>(d);
        std::memcpy(x.raw_data(), v.data(), v.size() * 2);
        run(x, out);
        got.assign(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t*>(out.raw_data()) + v.size());
        // The flat shape does not fill its tiles, so the guard word shows that padding lanes were
        // not stored past the end.
        EXPECT_EQ(after_storage(out)[0], kCanary);
      }
      EXPECT_EQ(got, v) << int(c.rule) << " H " << c.H;
      // Two column groups by two depth groups per step of 8 rows.
      ASSERT_EQ(xr.size(), 4u * ((c.H + 7) / 8)) << int(c.rule) << " H " << c.H;
      for (unsigned w : xr) EXPECT_EQ(w, c.word) << int(c.rule) << " H " << c.H;
      for (unsigned n : nv) EXPECT_EQ(n, c.nvec) << int(c.rule) << " H " << c.H;
      const bool direct = crouton != 0;  // croutons offer direct places, flat tensors do not
      // A request on the output carries 0x100 on top of the rows word. For croutons there is one
      // such request for each input tile; for flat tensors the list stays empty, so the loop
      // checks nothing and the size check below does the work.
      for (unsigned w : orr) EXPECT_EQ(w, c.word | 0x100);
      EXPECT_EQ(orr.size(), direct ? xr.size() : 0u);
      // Writes use the plain rows word without the extra bit, so output tiles cover the same rows
      // as input tiles.
      for (unsigned w : ow) EXPECT_EQ(w, c.word);
    }
  }
}

// The ops' walked bodies at H = 3 and 9: min-rows asks for 3 rows, sign for 8
// whatever H, the infinity test for H rows up to 7.
TEST(Fp16UnaryWalk, TheOpsRequestTheirRowsRulesWords) {
  for (uint32_t H : {3u, 9u}) {
    Tensors ts;
    const Dims d = {1, H, 5, 40};
    const auto v = noise(count(d), 70 + H);
    auto& x = ts.make<F16CroutonTensor>(d);
    auto& out = ts.make<F16CroutonTensor>(d);
    auto& bytes = ts.make<QUint8CroutonTensor>(d, 0, 1.0f);
    fill_blocks(x, v);
    // Returns the distinct words requested on the input. Comparing this set with a one-element set
    // proves both that requests were made and that all of them used that word; the other three
    // lists are dropped.
    auto words = [&](auto const& run) {
      std::vector<unsigned> xr, xw, orr, ow;
      run(xr, xw, orr, ow);
      std::set<unsigned> s(xr.begin(), xr.end());
      return s;
    };
    // Taking the tensor as auto& keeps its exact type, and the wrapper refers to the caller's
    // tensor and lists, not to copies.
    auto traced = [](auto& t, std::vector<unsigned>& r, std::vector<unsigned>& w) {
      return Traced<std::remove_reference_t<decltype(t)>>{t, &r, &w};
    };
    // ASSERT_EQ needs a function returning void, which this lambda is. A failure leaves only the
    // lambda, and the checks after it still run.
    const auto abs_words = words([&](auto& xr, auto& xw, auto& orr, auto& ow) {
      auto tx = traced(x, xr, xw);
      auto to = traced(out, orr, ow);
      ASSERT_EQ(trisk::fp16_unary::min_rows_tiles(to, tx, [](uint16_t h) { return uint16_t(h & 0x7FFF); }), 0);
    });
    // Height 3 gives the word 3; height 9 gives 0, the full tile.
    EXPECT_EQ(abs_words, std::set<unsigned>{H < 8 ? H : 0});
    // The output has to be read before the next walk, since the sign body writes to the same
    // tensor.
    auto got = read_blocks(out);
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], v[i] & 0x7FFF) << i;
    const auto sign_words = words([&](auto& xr, auto& xw, auto& orr, auto& ow) {
      auto tx = traced(x, xr, xw);
      auto to = traced(out, orr, ow);
      ASSERT_EQ(trisk::fp16_unary::sign_tiles(to, tx), 0);
    });
    // Even at height 3 the word is 0, so the sign kernel also works on the padding rows; the
    // values checked below are those of the real rows only.
    EXPECT_EQ(sign_words, std::set<unsigned>{0});
    got = read_blocks(out);
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], sign_model(v[i])) << i;
    const auto inf_words = words([&](auto& xr, auto& xw, auto& orr, auto& ow) {
      auto tx = traced(x, xr, xw);
      auto to = traced(bytes, orr, ow);
      // The pair is a mask and the code to compare with: 0x7FFF drops the sign, so both infinities
      // equal 0x7C00 and are reported.
      ASSERT_EQ(trisk::fp16_unary::isinf_tiles(to, tx, {0x7FFF, 0x7C00}), 0);
    });
    EXPECT_EQ(inf_words, std::set<unsigned>{H <= 7 ? H : 0});
    uint32_t i = 0;
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < 5; ++w)
        for (uint32_t c = 0; c < 40; ++c, ++i) ASSERT_EQ(at(bytes, 0, h, w, c), (v[i] & 0x7FFF) == 0x7C00 ? 1 : 0);
  }
}

// ---- graphs -----------------------------------------------------------------

std::set<std::string> derived_rows() {
  // Builds the table from its regularities. Absolute value, ceil, floor and round each give five
  // rows: one flat reference, and flat and crouton vector forms, each with a .tcm name for the
  // capitalised tags.
  std::set<std::string> s;
  for (std::string op : {"ElementwiseAbs", "ElementwiseCeil", "ElementwiseFloor", "ElementwiseRound"}) {
    s.insert("q::" + op + ".fp16.ref " + op + ".fp16.ref@fe*2");
    s.insert("q::" + op + ".fp16 " + op + ".fp16@fe*2");
    s.insert("q::" + op + ".fp16.tcm " + op + ".fp16.tcm@Fe*2");
    s.insert("q::" + op + ".fp16 " + op + ".fp16@ce*2");
    s.insert("q::" + op + ".fp16.tcm " + op + ".fp16.tcm@Ce*2");
  }
  // Negation departs from that pattern: its flat Fe row keeps the plain name, and only the Ce row
  // takes the .tcm one.
  s.insert("q::ElementwiseNeg.fp16.ref ElementwiseNeg.fp16.ref@fe*2");
  for (std::string t : {"fe", "Fe", "ce"}) s.insert("q::ElementwiseNeg.fp16 ElementwiseNeg.fp16@" + t + "*2");
  s.insert("q::ElementwiseNeg.fp16.tcm ElementwiseNeg.fp16.tcm@Ce*2");
  // The crouton row's two lost texts name output and input in different
  // memories (a same-memory pair keeps its "*2" text): both names, both mixes.
  for (std::string n : {"ElementwiseNeg.fp16", "ElementwiseNeg.fp16.tcm"})
    for (std::string t : {"ce.Ce", "Ce.ce"}) s.insert("q::" + n + " " + n + "@" + t);
  // Sign has no reference and no .tcm name; one name covers all four tags.
  for (std::string t : {"fe", "Fe", "ce", "Ce"}) s.insert("q::ElementWiseSign_fp16 ElementWiseSign_fp16@" + t + "*2");
  // The infinity test has crouton rows only. Its signature lists the byte output, the float16
  // input and then the two flags as t*2.
  for (std::string op : {"IsInf.ref", "IsInf.opt"}) {
    s.insert("q::" + op + " " + op + "@cB.ce.t*2");
    s.insert("q::" + op + " " + op + "@CB.Ce.t*2");
  }
  return s;
}

TEST(Fp16UnarySignatures, TheRegisteredRowsAreTheDerivedOnes) {
  // As the sets are compared whole, adding or removing a registration means changing the table
  // above too.
  EXPECT_EQ(registered_in("unary/fp16_unary.cpp"), derived_rows());
}

TEST(Fp16UnaryGraphs, EverySignatureRunsAndMatchesItsModel) {
  OpRunner runner;
  const Dims d = {2, 5, 7, 40};
  const auto x = noise(count(d), 3);
  for (auto const& row : derived_rows()) {
    const std::string sig = row.substr(row.find(' ') + 1);
    const auto tags = tags_of(sig);
    const std::string name = sig.substr(0, sig.find('@'));
    OpTensor out;
    out.tag = tags[0];
    out.dims = d;
    std::vector<OpTensor> in = {halves_t(tags[1], d, x)};
    // The flags follow the input in the order negative, positive, so 1 and 0 ask for negative
    // infinity alone.
    if (name.rfind("IsInf", 0) == 0) {
      in.push_back(flag_t(1));
      in.push_back(flag_t(0));
    }
    // The capture must exist before the graph runs, because the check at the end of the loop looks
    // for the reference warning in it.
    zp_test::LogCapture log(1);
    const auto r = runner.run(sig, in, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    std::function<uint16_t(uint16_t)> model;
    if (name.rfind("IsInf", 0) == 0) {
      ASSERT_EQ(r.elements.size(), x.size()) << sig;
      // The reference model can stand for both forms, because for flags of 1 and 0 the two models
      // agree.
      for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(r.elements[i], inf_ref_model(x[i], 1, 0) ? 1 : 0) << sig << i;
      // The output here is bytes, not float16, so these rows leave before the decoding and also
      // skip the warning check.
      continue;
    }
    // The name decides how NaN is expected: references quiet it, while the vector forms of
    // absolute value, negation, ceil and floor leave the quiet bit as it was. Rounding quiets it
    // in both forms and differs on the odd integers from 1025 on.
    const bool ref = name.find(".ref") != std::string::npos;
    if (name.rfind("ElementwiseAbs", 0) == 0)
      model = [ref](uint16_t v) { return uint16_t((ref && nan16(v) ? v | 0x200 : v) & 0x7FFF); };
    else if (name.rfind("ElementwiseNeg", 0) == 0)
      model = [ref](uint16_t v) { return uint16_t((ref && nan16(v) ? v | 0x200 : v) ^ 0x8000); };
    else if (name.rfind("ElementwiseCeil", 0) == 0)
      model = [ref](uint16_t v) { return ref && nan16(v) ? quiet(v) : ceil_model(v); };
    else if (name.rfind("ElementwiseFloor", 0) == 0)
      model = [ref](uint16_t v) { return ref && nan16(v) ? quiet(v) : floor_model(v); };
    else if (name.rfind("ElementwiseRound", 0) == 0)
      model = [ref](uint16_t v) { return ref ? (nan16(v) ? quiet(v) : round16(std::nearbyint(value16(v)))) : round_model(v); };
    else
      model = sign_model;
    const auto got = decode(r.elements);
    // The sizes are checked first, as the loop indexes the result by the input's length.
    ASSERT_EQ(got.size(), x.size()) << sig;
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(got[i], model(x[i])) << sig << " " << std::hex << x[i];
    // The warning must appear for the .ref names and must be absent for the others, which shows
    // that a signature did not end up in the wrong implementation.
    EXPECT_EQ(log.contains("reference code!"), ref) << sig;
  }
}

}  // namespace
}  // namespace fp16_unary_test
}  // namespace ops_int_test

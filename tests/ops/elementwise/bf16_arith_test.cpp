// Bfloat16 add, subtract and multiply: the narrowing against an integer model
// written here, the flat kernels' exact extents, and every signature run as a
// one-op graph through the exported interface against a model that forms each
// result in double precision (exact for these operands, or within 2^-53 of
// the exact value, never near a single-precision tie) and rounds it to single
// by the C conversion and then to bfloat16 by the test's own rounding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "ops/common/bf16_elementwise.h"
#include "ops/elementwise/bf16_add.h"
#include "ops/elementwise/bf16_mul.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace bf16_arith_test {
namespace {

using fp16_values::broadcast_model;
using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;
using fp16_values::mask_t;
using fp16_values::tags_of;

constexpr char kFallback[] = "fp16/bf16 no_broadcast falling back to tile impl!";

// ---- the models ----

// Single-precision bits to bfloat16: the upper half, plus one when the lower
// half is above a half or exactly a half with the upper half odd; NaNs 0x7FA0.
uint16_t narrow_model(uint32_t f) {
  if ((f & 0x7F800000u) == 0x7F800000u && (f & 0x007FFFFFu) != 0) return 0x7FA0;
  uint32_t hi = f >> 16;
  const uint32_t lo = f & 0xFFFF;
  if (lo > 0x8000 || (lo == 0x8000 && (hi & 1) != 0)) ++hi;
  return uint16_t(hi);
}

double value_bf16(uint16_t h) { return double(std::bit_cast<float>(uint32_t{h} << 16)); }

enum class Op { add, sub, mul };

uint16_t op_model(Op op, uint16_t a, uint16_t b) {
  const double x = value_bf16(a), y = value_bf16(b);
  const double r = op == Op::add ? x + y : op == Op::sub ? x - y : x * y;
  return narrow_model(std::bit_cast<uint32_t>(static_cast<float>(r)));
}

Op op_of(std::string const& sig) {
  if (sig.rfind("Add", 0) == 0) return Op::add;
  if (sig.rfind("Sub", 0) == 0) return Op::sub;
  return Op::mul;
}

// Bfloat16 values over the whole range, many near 1 and near 2^-8 so that
// sums land on ties.
std::vector<uint16_t> noise(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint16_t special[] = {0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0xFFA1, 0x7F81, 0x7F7F,
                              0xFF7F, 0x0001, 0x8001, 0x007F, 0x0080, 0x3F80, 0x3B80};
  std::vector<uint16_t> v(n);
  for (auto& h : v) {
    const uint32_t k = rng() % 100;
    const uint16_t sign = uint16_t((rng() & 1) << 15);
    if (k < 4)
      h = special[rng() % std::size(special)];
    else if (k < 45)
      h = sign | uint16_t(0x3F00 + rng() % 0x100);
    else if (k < 65)
      h = sign | uint16_t(0x3B00 + rng() % 0x100);
    else
      h = uint16_t(rng() & 0xFFFF);
  }
  return v;
}

auto model_for(Op op) {
  return [op](uint16_t a, uint16_t b) { return op_model(op, a, b); };
}

// ---- the narrowing ----

TEST(Bf16Narrowing, NamedCasesAreByteExact) {
  struct Row {
    uint32_t f;
    uint16_t want;
  };
  const Row rows[] = {
      {0x3F808000, 0x3F80},  // 1.00390625: a tie, even kept bit stays
      {0x3F818000, 0x3F82},  // 1.01171875: a tie, odd kept bit rounds up
      {0x3F808001, 0x3F81},  // just above a half
      {0x3F807FFF, 0x3F80},  // just below a half
      {0x7F7FFFFF, 0x7F80},  // beyond the largest bfloat16: infinity
      {0xFF7FFFFF, 0xFF80},
      {0x7F7F8000, 0x7F80},  // a tie above the largest, odd: infinity
      {0x7F7F7FFF, 0x7F7F},
      {0x7F800000, 0x7F80},  // infinities stay
      {0xFF800000, 0xFF80},
      {0x7FC00000, 0x7FA0},  // every NaN, either sign, any payload
      {0xFFC00000, 0x7FA0},
      {0x7F800001, 0x7FA0},
      {0xFF810000, 0x7FA0},
      {0x7FFFFFFF, 0x7FA0},
      {0x00008000, 0x0000},  // subnormals round, no flush: a tie to even zero
      {0x00018000, 0x0002},
      {0x00008001, 0x0001},
      {0x80000000, 0x8000},  // zeros keep their sign
      {0x807FFFFF, 0x8080},  // the largest negative subnormal rounds to the smallest normal
  };
  for (auto const& r : rows) {
    EXPECT_EQ(float_to_bf16_rne(r.f), r.want) << std::hex << r.f;
    EXPECT_EQ(trisk::bf16_ew::narrow(r.f), r.want) << std::hex << r.f;
    EXPECT_EQ(narrow_model(r.f), r.want) << std::hex << r.f;
  }
  // Unlike the general conversion, a NaN whose lower half is zero becomes
  // 0x7FA0 here.
  EXPECT_EQ(BFloat16::from_float_bits(0x7FC00000), 0x7FC0);
  EXPECT_EQ(float_to_bf16_rne(0x7FC00000), 0x7FA0);
}

TEST(Bf16Narrowing, AStridedSweepAndEveryTieMatchTheModel) {
  uint32_t bad = 0;
  for (uint64_t f = 0; f <= 0xFFFFFFFFull; f += 4099) {
    if (float_to_bf16_rne(uint32_t(f)) != narrow_model(uint32_t(f))) ++bad;
    if (trisk::bf16_ew::narrow(uint32_t(f)) != narrow_model(uint32_t(f))) ++bad;
  }
  // Every upper half with the lower halves that decide: ties and their
  // neighbours, zero and all ones.
  for (uint32_t hi = 0; hi <= 0xFFFF; ++hi)
    for (uint32_t lo : {0x0000u, 0x0001u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu}) {
      const uint32_t f = hi << 16 | lo;
      if (float_to_bf16_rne(f) != narrow_model(f) || trisk::bf16_ew::narrow(f) != narrow_model(f)) {
        ADD_FAILURE() << std::hex << f << " " << float_to_bf16_rne(f) << " " << narrow_model(f);
        if (++bad > 10) return;
      }
    }
  EXPECT_EQ(bad, 0u);
}

// The list of arithmetic edge cases, lane by lane.
TEST(Bf16Narrowing, TheArithmeticEdgeCases) {
  EXPECT_EQ(trisk::bf16_ew::lane<trisk::bf16_ew::Kind::add>{}(0x3F80, 0x3B80), 0x3F80);
  EXPECT_EQ(trisk::bf16_ew::lane<trisk::bf16_ew::Kind::add>{}(0x3F81, 0x3B80), 0x3F82);
  EXPECT_EQ(trisk::bf16_ew::lane<trisk::bf16_ew::Kind::add>{}(0x7F7F, 0x7F7F), 0x7F80);
  EXPECT_EQ(trisk::bf16_ew::lane<trisk::bf16_ew::Kind::add>{}(0xFF7F, 0xFF7F), 0xFF80);
  EXPECT_EQ(trisk::bf16_ew::lane<trisk::bf16_ew::Kind::mul>{}(0x3FC0, 0x3FC0), 0x4010);
  EXPECT_EQ(trisk::bf16_ew::lane<trisk::bf16_ew::Kind::sub>{}(0x7F80, 0x7F80), 0x7FA0);
  EXPECT_EQ(trisk::bf16_ew::lane<trisk::bf16_ew::Kind::mul>{}(0xFFC0, 0x3F80), 0x7FA0);
  EXPECT_EQ(trisk::bf16_ew::lane<trisk::bf16_ew::Kind::sub>{}(0x3F80, 0x4000), 0xBF80);  // 1 - 2, order kept
}

// ---- the flat kernels ----

using kernel_fn = void (*)(uint16_t*, uint16_t const*, uint16_t const*, uint32_t);

// n elements into an output of n + 80 halves filled with a canary: exactly the
// first n change, to the model's values. Inputs hold exactly n elements (a
// sanitizer build sees any read past them).
void check_kernel(kernel_fn k, Op op, uint32_t n, uint32_t out_offset = 0) {
  const auto a = noise(n, 7 + n), b = noise(n, 9 + n);
  std::vector<uint16_t> ain(a), bin(b);
  alignas(128) static uint16_t buf[64 * 16 + 256];
  const uint32_t room = n + 80;
  ASSERT_LE(out_offset + room, std::size(buf));
  for (auto& h : buf) h = 0xA5A5;
  k(buf + out_offset, ain.data(), bin.data(), n);
  for (uint32_t i = 0; i < out_offset; ++i) ASSERT_EQ(buf[i], 0xA5A5) << "before " << i;
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(buf[out_offset + i], op_model(op, a[i], b[i])) << "n " << n << " i " << i;
  for (uint32_t i = n; i < room; ++i) ASSERT_EQ(buf[out_offset + i], 0xA5A5) << "n " << n << " after " << i;
}

TEST(Bf16FlatKernel, WritesExactlyNElements) {
  for (uint32_t n : {0u, 1u, 2u, 63u, 64u, 65u, 127u, 128u, 600u, 264u}) {
    check_kernel(&bf16_add_flat_kernel, Op::add, n);
    check_kernel(&bf16_mul_flat_kernel, Op::mul, n);
  }
  // Two elements whose output straddles two 128-byte lines (starting 126
  // bytes into a line), and an odd start for the multiply kernel.
  check_kernel(&bf16_add_flat_kernel, Op::add, 2, 63);
  check_kernel(&bf16_add_flat_kernel, Op::add, 65, 63);
  check_kernel(&bf16_mul_flat_kernel, Op::mul, 70, 1);
}

// ---- the signatures ----

// The registered rows, derived from each implementation's types (out, a, b,
// word). The mixed Add row: output and second input in VTCM, first in DDR.
std::vector<std::string> all_signatures() {
  return {"Add.bf16_flat@fg*3.fi",   "Add.bf16_flat@Fg*3.fi",  "Add.bf16_no_bc@cg*3.fi", "Add.bf16_no_bc@Cg*3.fi",
          "Add.bf16@fg*3.fi",        "Add.bf16@Fg.fg.Fg.fi",   "Add.bf16@Fg*2.fg.fi",    "Add.bf16@Fg*3.fi",
          "Add.bf16@cg*3.fi",        "Add.bf16@Cg*3.fi",       "Sub.bf16_no_bc@cg*3.fi", "Sub.bf16_no_bc@Cg*3.fi",
          "Sub.bf16@fg*3.fi",        "Sub.bf16@Fg*3.fi",       "Sub.bf16@cg*3.fi",       "Sub.bf16@Cg*3.fi",
          "Mul.bf16_no_bc@cg*3.fi",  "Mul.bf16_no_bc@Cg*3.fi", "Mul.bf16_flat@Fg*3.fi",  "Mul.bf16_flat@fg*3.fi",
          "Mul.bf16@cg*3.fi",        "Mul.bf16@Cg*3.fi",       "Mul.bf16@fg*3.fi",       "Mul.bf16@Fg*3.fi"};
}

std::set<std::string> rows_of(std::string const& prefix) {
  std::set<std::string> r;
  for (auto const& s : all_signatures())
    if (s.rfind(prefix, 0) == 0) r.insert("q::" + s.substr(0, 8) + " " + s);
  return r;
}

TEST(Bf16Signatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  std::set<std::string> addsub = rows_of("Add");
  for (auto const& s : rows_of("Sub")) addsub.insert(s);
  EXPECT_EQ(addsub.size(), 16u);
  EXPECT_EQ(registered_in("elementwise/bf16_add.cpp"), addsub);
  EXPECT_EQ(rows_of("Mul").size(), 8u);
  EXPECT_EQ(registered_in("elementwise/bf16_mul.cpp"), rows_of("Mul"));
}

// ---- through the exported interface ----

struct Outcome {
  int status = -1;
  std::vector<uint16_t> out;
};

OpTensor operand(std::string const& tag, Dims const& d, std::vector<uint16_t> const& v, std::vector<uint32_t> pad = {}) {
  return halves_t(tag, d, v, is_crouton(tag) ? pad : std::vector<uint32_t>{});
}

Outcome run2(OpRunner& runner, std::string const& sig, Dims const& da, std::vector<uint16_t> const& a,
             Dims const& db, std::vector<uint16_t> const& b, int32_t word, std::vector<uint32_t> pad_a = {}) {
  const auto tags = tags_of(sig);
  Dims e(4);
  for (int i = 0; i < 4; ++i) e[i] = std::max(da[i], db[i]);
  OpTensor out;
  out.tag = tags[0];
  out.dims = e;
  const auto r = runner.run(sig, {operand(tags[1], da, a, pad_a), operand(tags[2], db, b), mask_t(word)}, out);
  EXPECT_EQ(r.load, 0) << sig;
  return {r.status, decode(r.elements)};
}

unsigned fallback_lines(zp_test::LogCapture const& log) {
  unsigned n = 0;
  for (auto const& m : log.messages()) n += m.text.find(kFallback) != std::string::npos;
  return n;
}

std::string shape_text(Dims const& d) {
  return std::to_string(d[0]) + "x" + std::to_string(d[1]) + "x" + std::to_string(d[2]) + "x" + std::to_string(d[3]);
}

// Every signature on three tensors of 1x2x3x100 (the flat forms: nine whole
// vectors and a tail of 24): no fallback, the model's elements.
TEST(Bf16Graphs, EverySignatureOnEqualShapesMatchesTheModel) {
  OpRunner runner;
  const Dims d = {1, 2, 3, 100};
  const auto a = noise(count(d), 1), b = noise(count(d), 2);
  for (auto const& sig : all_signatures()) {
    zp_test::LogCapture log(1);
    const Outcome r = run2(runner, sig, d, a, d, b, 0);
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.out, broadcast_model(d, a, d, b, model_for(op_of(sig)))) << sig;
    EXPECT_EQ(fallback_lines(log), 0u) << sig;
  }
}

// The flat multiply's case of 2x2x2x33 (four vectors and a tail of 8), the
// edge list through every form, and the flat add's debug line.
TEST(Bf16Graphs, TheEdgeListThroughEveryForm) {
  OpRunner runner;
  const std::vector<std::pair<uint16_t, uint16_t>> pairs = {
      {0x3F80, 0x3B80}, {0x3F81, 0x3B80}, {0x7F7F, 0x7F7F}, {0xFF7F, 0xFF7F}, {0x3FC0, 0x3FC0}, {0x7F80, 0xFF80},
      {0x7FC0, 0x3F80}, {0xFFC1, 0x3F80}, {0x0001, 0x0001}, {0x0080, 0x8001}, {0x8000, 0x0000}, {0x8000, 0x8000},
      {0x7F80, 0x0000}, {0x3F80, 0x4000}, {0x0001, 0x3F00}, {0x7F00, 0x4000}};
  std::vector<uint16_t> a, b;
  for (auto [x, y] : pairs) a.push_back(x), b.push_back(y);
  const Dims d = {1, 1, 1, uint32_t(pairs.size())};
  for (auto const& sig : all_signatures()) {
    const Outcome r = run2(runner, sig, d, a, d, b, 0);
    ASSERT_EQ(r.status, 0) << sig;
    const auto want = broadcast_model(d, a, d, b, model_for(op_of(sig)));
    for (size_t i = 0; i < pairs.size(); ++i)
      EXPECT_EQ(r.out[i], want[i]) << sig << std::hex << " " << a[i] << " " << b[i];
  }
  EXPECT_EQ(op_model(Op::add, 0x3F80, 0x3B80), 0x3F80);
  EXPECT_EQ(op_model(Op::add, 0x3F81, 0x3B80), 0x3F82);
  EXPECT_EQ(op_model(Op::add, 0x7F7F, 0x7F7F), 0x7F80);
  EXPECT_EQ(op_model(Op::add, 0xFF7F, 0xFF7F), 0xFF80);
  EXPECT_EQ(op_model(Op::mul, 0x3FC0, 0x3FC0), 0x4010);
  EXPECT_EQ(op_model(Op::add, 0x7F80, 0xFF80), 0x7FA0);

  const Dims m = {2, 2, 2, 33};
  const auto x = noise(count(m), 3), y = noise(count(m), 4);
  for (std::string sig : {"Mul.bf16_flat@fg*3.fi", "Mul.bf16_flat@Fg*3.fi"}) {
    const Outcome r = run2(runner, sig, m, x, m, y, 0);
    EXPECT_EQ(r.out, broadcast_model(m, x, m, y, model_for(Op::mul))) << sig;
  }
  zp_test::LogCapture log(11);
  run2(runner, "Add.bf16_flat@fg*3.fi", {1, 2, 3, 100}, noise(600, 5), {1, 2, 3, 100}, noise(600, 6), 0);
  EXPECT_TRUE(log.contains("BF16 Add (flat) execute... dims=1x2x3x100"));
}

// The tile walk's cases: a 1x1x1xD second input with its bit set on croutons
// and flat tensors, each bit on either side, rows of 5 and 12, and the
// no-broadcast forms on the same shapes (block counts differ: the warning
// once, then the walk's result).
TEST(Bf16Graphs, BroadcastShapesThroughTheWalk) {
  OpRunner runner;
  struct Case {
    Dims da, db;
    int32_t word;
  };
  const std::vector<Case> cases = {{{1, 5, 7, 40}, {1, 1, 1, 40}, 2},    {{2, 12, 5, 33}, {1, 1, 1, 33}, 2},
                                   {{1, 1, 1, 40}, {1, 5, 6, 40}, 1},    {{2, 5, 6, 1}, {1, 5, 1, 65}, 3},
                                   {{1, 12, 3, 70}, {1, 1, 3, 70}, 2},  {{1, 5, 3, 40}, {1, 5, 3, 40}, 0},
                                   {{2, 12, 5, 33}, {2, 12, 5, 33}, 0xFFFC}};
  uint32_t seed = 20;
  for (auto const& c : cases) {
    const auto a = noise(count(c.da), seed++), b = noise(count(c.db), seed++);
    for (auto const& sig : all_signatures()) {
      if (sig.find("_flat") != std::string::npos) continue;
      zp_test::LogCapture log(1);
      const Outcome r = run2(runner, sig, c.da, a, c.db, b, c.word);
      ASSERT_EQ(r.status, 0) << sig;
      ASSERT_EQ(r.out, broadcast_model(c.da, a, c.db, b, model_for(op_of(sig))))
          << sig << " a " << shape_text(c.da) << " b " << shape_text(c.db);
      const bool no_bc = sig.find("_no_bc") != std::string::npos;
      EXPECT_EQ(fallback_lines(log), no_bc && c.da != c.db ? 1u : 0u) << sig << " " << shape_text(c.da);
    }
  }
}

// A 1x1x1x1 input is a scalar in its own operand place: subtract keeps the
// order (1 - b[i], then b'[i] - 1 with the inputs exchanged); both scalar
// gives one element.
TEST(Bf16Graphs, ScalarInputsKeepTheirOperandPlace) {
  OpRunner runner;
  const Dims one = {1, 1, 1, 1};
  for (Dims big : {Dims{1, 4, 4, 8}, Dims{2, 3, 5, 40}, Dims{1, 12, 5, 33}}) {
    const auto t = noise(count(big), 40 + big[3]);
    for (auto const& sig : all_signatures()) {
      // The flat forms take equal shapes, the block walks equal block
      // geometry (one block each here: they would combine blocks).
      if (sig.find("_flat") != std::string::npos || sig.find("_no_bc") != std::string::npos) continue;
      for (uint16_t s : {uint16_t{0x3F80}, uint16_t{0x4000}, uint16_t{0xFF80}}) {
        for (int32_t word : {0, 3}) {
          const Outcome first = run2(runner, sig, one, {s}, big, t, word);
          ASSERT_EQ(first.out, broadcast_model(one, {s}, big, t, model_for(op_of(sig)))) << sig << " scalar first";
          const Outcome second = run2(runner, sig, big, t, one, {s}, word);
          ASSERT_EQ(second.out, broadcast_model(big, t, one, {s}, model_for(op_of(sig)))) << sig << " scalar second";
        }
      }
    }
  }
  // The order itself, by value: 1 - 2 and 2 - 1.
  const Outcome r1 = run2(runner, "Sub.bf16@fg*3.fi", one, {0x3F80}, {1, 1, 1, 2}, {0x4000, 0x4040}, 0);
  EXPECT_EQ(r1.out, (std::vector<uint16_t>{0xBF80, 0xC000}));
  const Outcome r2 = run2(runner, "Sub.bf16@cg*3.fi", {1, 1, 1, 2}, {0x4000, 0x4040}, one, {0x3F80}, 0);
  EXPECT_EQ(r2.out, (std::vector<uint16_t>{0x3F80, 0x4000}));
  for (auto const& sig : all_signatures()) {
    if (sig.find("_no_bc") != std::string::npos) continue;
    const Outcome r = run2(runner, sig, one, {0x3FC0}, one, {0x4000}, 0);
    ASSERT_EQ(r.out.size(), 1u) << sig;
    EXPECT_EQ(r.out[0], op_model(op_of(sig), 0x3FC0, 0x4000)) << sig;
  }
}

// Croutons whose in-block starts differ fail the block test: the warning
// once, then the walk, which still gives the correct result: with a first
// input starting 3 channels into its blocks, output channel c combines the
// first input's element c. (The walk once passed the logical depth where the
// tile interface takes the stored one, and combined the element c - 3, or
// the blocks' fill below 3; this test pinned that shift.) Equal starts take
// the blocks.
TEST(Bf16Graphs, UnequalStartsFallBackOnceToTheWalk) {
  OpRunner runner;
  const Dims d = {1, 5, 6, 40};
  const auto a = noise(count(d), 60), b = noise(count(d), 61);
  for (std::string sig : {"Add.bf16_no_bc@cg*3.fi", "Add.bf16_no_bc@Cg*3.fi", "Sub.bf16_no_bc@cg*3.fi",
                          "Sub.bf16_no_bc@Cg*3.fi", "Mul.bf16_no_bc@cg*3.fi", "Mul.bf16_no_bc@Cg*3.fi"}) {
    const auto model = model_for(op_of(sig));
    zp_test::LogCapture log(1);
    const Outcome r = run2(runner, sig, d, a, d, b, 0, {0, 0, 0, 3});
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.out, broadcast_model(d, a, d, b, model)) << sig;
    EXPECT_EQ(fallback_lines(log), 1u) << sig;
    // The tile walk of the same operation gives the same.
    std::string walk = sig;
    walk.erase(walk.find("_no_bc"), 6);
    EXPECT_EQ(run2(runner, walk, d, a, d, b, 0, {0, 0, 0, 3}).out, r.out) << walk;
    log.clear();
    for (std::vector<uint32_t> pad : {std::vector<uint32_t>{0, 3, 1, 0}, std::vector<uint32_t>{0, 0, 2, 0}}) {
      const Outcome hw = run2(runner, sig, d, a, d, b, 0, pad);
      EXPECT_EQ(hw.out, broadcast_model(d, a, d, b, model)) << sig << " h/w start";
    }
    EXPECT_EQ(fallback_lines(log), 2u) << sig;
    log.clear();
    const Outcome same = run2(runner, sig, d, a, d, b, 0, {0, 0, 0, 0});
    EXPECT_EQ(same.out, broadcast_model(d, a, d, b, model)) << sig;
    EXPECT_EQ(fallback_lines(log), 0u) << sig;
  }
  // Below the log level the warning is not written.
  zp_test::LogCapture quiet(0);
  run2(runner, "Sub.bf16_no_bc@cg*3.fi", d, a, d, b, 0, {0, 0, 0, 3});
  EXPECT_EQ(fallback_lines(quiet), 0u);
}

// ---- on test-owned tensors ----

template <class T>
void fill16(T& t, Dims const& d, std::vector<uint16_t> const& v) {
  uint32_t i = 0;
  for (uint32_t n = 0; n < d[0]; ++n)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t c = 0; c < d[3]; ++c) at(t, n, h, w, c) = BFloat16::from_bits(v[i++]);
}

template <class T>
std::vector<uint16_t> read16(T& t, Dims const& d) {
  std::vector<uint16_t> v;
  for (uint32_t n = 0; n < d[0]; ++n)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t c = 0; c < d[3]; ++c) v.push_back(at(t, n, h, w, c).bits());
  return v;
}

// The model over the output's own extent only.
std::vector<uint16_t> model_within(Dims const& dout, Dims const& da, std::vector<uint16_t> const& a, Dims const& db,
                                   std::vector<uint16_t> const& b, Op op) {
  const auto full = broadcast_model(da, a, db, b, model_for(op));
  Dims e(4);
  for (int i = 0; i < 4; ++i) e[i] = std::max(da[i], db[i]);
  std::vector<uint16_t> r;
  for (uint32_t n = 0; n < dout[0]; ++n)
    for (uint32_t h = 0; h < dout[1]; ++h)
      for (uint32_t w = 0; w < dout[2]; ++w)
        for (uint32_t c = 0; c < dout[3]; ++c) r.push_back(full[((n * e[1] + h) * e[2] + w) * e[3] + c]);
  return r;
}

// An output smaller than the inputs' extent (a wrong graph): nothing is
// written past its storage, and what it holds is the model's.
TEST(Bf16TileWalk, AnOutputSmallerThanTheExtentWritesNothingBeyondIt) {
  Tensors ts;
  auto& word = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(word.raw_data()) = 0;
  const Dims din = {1, 12, 6, 40}, dout = {1, 5, 3, 10};
  const auto va = noise(count(din), 70), vb = noise(count(din), 71);
  {
    auto& a = ts.make<PlainBFloat16Tensor>(din);
    auto& b = ts.make<PlainBFloat16Tensor>(din);
    fill16(a, din, va);
    fill16(b, din, vb);
    for (int k = 0; k < 3; ++k) {
      auto& out = ts.make<PlainBFloat16Tensor>(dout);
      const Op op = Op(k);
      const int s = k == 0   ? elementwise_addsub_by_tiles_bf16<PlainBFloat16Tensor, PlainBFloat16Tensor,
                                                                PlainBFloat16Tensor, true>(out, a, b, word)
                    : k == 1 ? elementwise_addsub_by_tiles_bf16<PlainBFloat16Tensor, PlainBFloat16Tensor,
                                                                PlainBFloat16Tensor, false>(out, a, b, word)
                             : elementwise_mul_by_tiles_bf16(out, a, b, word);
      ASSERT_EQ(s, 0);
      EXPECT_EQ(read16(out, dout), model_within(dout, din, va, din, vb, op)) << k;
      auto const* after = after_storage(out);
      for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after[i], kCanary) << k << " byte " << i;
    }
    // The flat forms take the walk when the shapes differ: the same.
    auto& out = ts.make<PlainBFloat16Tensor>(dout);
    ASSERT_EQ(elementwise_add_flat_no_broadcast_bf16_impl(out, a, b, word), 0);
    EXPECT_EQ(read16(out, dout), model_within(dout, din, va, din, vb, Op::add));
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(out)[i], kCanary) << i;
    auto& outm = ts.make<PlainBFloat16Tensor>(dout);
    ASSERT_EQ(bf16_mul_flat_impl(outm, a, b, word), 0);
    EXPECT_EQ(read16(outm, dout), model_within(dout, din, va, din, vb, Op::mul));
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(outm)[i], kCanary) << i;
  }
  {
    // One crouton block for an extent of four: only that block is reached.
    auto& a = ts.make<BFloat16CroutonTensor>({1, 16, 8, 64});
    auto& b = ts.make<BFloat16CroutonTensor>({1, 16, 8, 64});
    const Dims big = {1, 16, 8, 64}, small = {1, 8, 4, 32};
    const auto xa = noise(count(big), 72), xb = noise(count(big), 73);
    fill16(a, big, xa);
    fill16(b, big, xb);
    auto& out = ts.make<BFloat16CroutonTensor>(small);
    ASSERT_EQ(out.blocktab_len(), 1u);
    ASSERT_EQ(bf16_sub_no_broadcast(out, a, b, word), 0);
    EXPECT_EQ(read16(out, small), model_within(small, big, xa, big, xb, Op::sub));
  }
}

// A batch or height of 0 leaves the output untouched with status 0.
TEST(Bf16TileWalk, EmptyExtentsWriteNothing) {
  Tensors ts;
  auto& word = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(word.raw_data()) = 0;
  for (Dims d : {Dims{0, 4, 4, 32}, Dims{1, 0, 4, 32}}) {
    auto& a = ts.make<PlainBFloat16Tensor>(d);
    auto& b = ts.make<PlainBFloat16Tensor>(d);
    auto& out = ts.make<PlainBFloat16Tensor>({1, 4, 4, 32});
    EXPECT_EQ((elementwise_addsub_by_tiles_bf16<PlainBFloat16Tensor, PlainBFloat16Tensor, PlainBFloat16Tensor, false>(
                  out, a, b, word)),
              0);
    EXPECT_EQ(elementwise_mul_by_tiles_bf16(out, a, b, word), 0);
    EXPECT_TRUE(untouched(out));
    auto& one = ts.make<PlainBFloat16Tensor>({1, 1, 1, 1});
    EXPECT_EQ(elementwise_mul_by_tiles_bf16(out, one, b, word), 0);
    EXPECT_TRUE(untouched(out));
  }
}

// The broadcast word: bits 0 and 1 of the low half of element 0, nothing else.
TEST(Bf16TileWalk, TheBroadcastWordKeepsTwoBits) {
  Tensors ts;
  auto& word = ts.make<Int32Tensor>({1, 1, 1, 1});
  const std::pair<int32_t, uint32_t> rows[] = {{0, 0},      {1, 1},      {2, 2},          {3, 3},
                                               {0xFFFC, 0}, {0x10001, 1}, {0x7FFF0002, 2}, {-1, 3}};
  for (auto [w, want] : rows) {
    *static_cast<int32_t*>(word.raw_data()) = w;
    EXPECT_EQ(trisk::bf16_ew::broadcast_bits(word), want) << std::hex << w;
  }
}

}  // namespace
}  // namespace bf16_arith_test
}  // namespace ops_int_test

// The Cast ops: every signature in a one-op graph through the exported
// interface against an independent reference of the stored-value rules, the
// float conversions over whole pattern sets, the tails of the flat walks,
// the tile walks' shapes, and the inputs that do not cover their outputs.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/quant/cast.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace cast_test {
namespace {

// --- Reference rules, from real values in double precision. ---

int32_t ref_f32_to_i32(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  // NaN has to be caught first: it fails both range comparisons below and would reach the final
  // cast, which is undefined for it. The sign bit picks the end, so 0x7FC00000 gives INT32_MAX and
  // 0xFFC00000 gives INT32_MIN.
  if (std::isnan(f)) return (bits >> 31) ? INT32_MIN : INT32_MAX;
  const double t = std::trunc(static_cast<double>(f));
  // Both ends saturate before the cast, because converting an out-of-range double to int32_t is
  // undefined. A double holds both limits exactly, so 3.0e9 becomes INT32_MAX with no rounding in
  // the comparison.
  if (t >= 2147483647.0) return INT32_MAX;
  if (t <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(t);
}

uint8_t ref_f32_to_u8(uint32_t bits) {
  // Going through int32 first settles NaNs, infinities and huge values, and the clamp then sees an
  // ordinary integer: 1.0e10 becomes INT32_MAX and then 255, while -0.5 truncates to 0.
  const int32_t v = ref_f32_to_i32(bits);
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

uint8_t ref_f16_to_u8(uint16_t h) {
  const bool neg = h >> 15;
  const unsigned e = (h >> 10) & 31, m = h & 1023;
  if (e == 31) return neg ? 0 : 255;  // infinities and NaNs by their sign
  if (neg) return 0;
  // Exponent 0 is a subnormal, m * 2^-24, which is below 1 and truncates to 0. Otherwise the
  // implicit bit is added: 0x5A46 has e = 22 and m = 582, so 1606 * 2^-3 = 200.75, stored as 200.
  const double a = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, int(e) - 25);
  const double t = std::trunc(a);
  return static_cast<uint8_t>(t > 255 ? 255 : t);
}

uint32_t ref_i32_to_f32(int32_t v) {
  if (v == 0) return 0;
  // Widened before negating, since -INT32_MIN does not fit in 32 bits.
  int64_t a = v < 0 ? -int64_t{v} : int64_t{v};
  int len = 0;
  while ((a >> len) != 0) ++len;
  // A float significand holds 24 bits, so lower bits are cleared here and the cast below has
  // nothing left to round. INT32_MAX has 31 bits and loses 7, giving 2147483520, where rounding to
  // nearest would give 2147483648.
  if (len > 24) a = (a >> (len - 24)) << (len - 24);  // toward zero
  const float f = static_cast<float>(v < 0 ? -a : a);  // exact
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Elements sit in plain byte buffers, so values are read and written with memcpy, which needs no
// alignment and breaks no aliasing rule.
template <class T>
T ld(uint8_t const* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void st(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// One element of the output from the stored input element.
using Rule = std::function<void(uint8_t* out, uint8_t const* in)>;

// Flipping the top bit moves a value by 128 modulo 256: uint8 0 becomes 0x80, which is int8 -128.
// The flip is its own inverse, so one rule serves both directions.
const Rule kFlip8 = [](uint8_t* o, uint8_t const* i) { *o = *i ^ 0x80; };
const Rule kFlip16 = [](uint8_t* o, uint8_t const* i) { st<uint16_t>(o, ld<uint16_t>(i) ^ 0x8000); };
const Rule kI32ToU8 = [](uint8_t* o, uint8_t const* i) {
  const int32_t v = ld<int32_t>(i);
  *o = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
};
const Rule kI32ToU16 = [](uint8_t* o, uint8_t const* i) {
  const int32_t v = ld<int32_t>(i);
  st<uint16_t>(o, static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v));
};
// Zero extension of the stored byte with no offset subtracted: 200 stays 200.
const Rule kU8ToI32 = [](uint8_t* o, uint8_t const* i) { st<int32_t>(o, *i); };
const Rule kU16ToI32 = [](uint8_t* o, uint8_t const* i) { st<int32_t>(o, ld<uint16_t>(i)); };
// Reading as int16_t makes the widening sign-extend: 0x8000 becomes -32768 here and 32768 under
// kU16ToI32.
const Rule kI16ToI32 = [](uint8_t* o, uint8_t const* i) { st<int32_t>(o, ld<int16_t>(i)); };
const Rule kI32ToF = [](uint8_t* o, uint8_t const* i) { st<uint32_t>(o, ref_i32_to_f32(ld<int32_t>(i))); };
const Rule kF16ToU8 = [](uint8_t* o, uint8_t const* i) { *o = ref_f16_to_u8(ld<uint16_t>(i)); };
// Keeps the low word of a little-endian int64, so values wrap instead of saturating: 4294967301
// (2^32 + 5) becomes 5, and 2147483648 becomes INT32_MIN.
const Rule kI64ToI32 = [](uint8_t* o, uint8_t const* i) { std::memcpy(o, i, 4); };
const Rule kI32ToI64 = [](uint8_t* o, uint8_t const* i) { st<int64_t>(o, ld<int32_t>(i)); };
const Rule kF32ToI32 = [](uint8_t* o, uint8_t const* i) { st<int32_t>(o, ref_f32_to_i32(ld<uint32_t>(i))); };
const Rule kF32ToU8 = [](uint8_t* o, uint8_t const* i) { *o = ref_f32_to_u8(ld<uint32_t>(i)); };

// The op and signature are matched against the registry, and the graph tests pass the signature to
// the runner. expect_rule reads just the two tags and the rule, so its callers may leave the first
// two strings empty.
struct Sig {
  std::string op, signature, out, in;
  Rule rule;
};

// Changes the first letter alone, because the case of the second letter tells types apart: "fB"
// becomes "FB", while "fb" is a different type. The tag must not be empty.
std::string upper(std::string t) {
  t[0] = static_cast<char>(std::toupper(t[0]));
  return t;
}

// DERIVED from the execute functions' operand types (output, then input): the
// signatures a graph producer writes to name the Cast implementations.
std::vector<Sig> derived_signatures() {
  std::vector<Sig> v;
  auto one = [&](std::string op, std::string name, std::string o, std::string i, Rule r) {
    v.push_back({op, name + "@" + o + "." + i, o, i, r});
  };
  // Adds two rows per call, one with the tags as given and one with both first letters in upper
  // case. Pairs of mixed case cannot come from here and are listed in the loops below.
  auto twins = [&](std::string o, std::string i, Rule r) {
    one("q::Cast", "Cast", o, i, r);
    one("q::Cast", "Cast", upper(o), upper(i), r);
  };
  twins("fB", "fb", kFlip8);
  twins("fb", "fB", kFlip8);
  twins("cB", "cb", kFlip8);
  twins("cb", "cB", kFlip8);
  twins("fH", "fh", kFlip16);
  twins("fh", "fH", kFlip16);
  twins("cH", "ch", kFlip16);
  twins("ch", "cH", kFlip16);
  twins("fB", "fi", kI32ToU8);
  twins("fB", "fs", kI32ToU8);
  twins("fH", "fi", kI32ToU16);
  twins("fH", "fs", kI32ToU16);
  for (auto [o, i] : {std::pair{"fi", "fB"}, {"Fi", "FB"}}) {
    // The same conversion is listed under two op names, and each signature has to carry the name
    // that belongs to its op.
    one("q::Cast", "Cast_flat", o, i, kU8ToI32);
    one("q::Cast.scale1.off0", "Cast.scale1.off0_flat", o, i, kU8ToI32);
  }
  for (auto [o, i] : {std::pair{"Fi", "fB"}, {"fi", "FB"}, {"fs", "fB"}, {"Fs", "FB"}})
    one("q::Cast", "Cast_flat", o, i, kU8ToI32);
  for (auto [o, i] : {std::pair{"fi", "fH"}, {"Fi", "FH"}, {"Fi", "fH"}, {"fi", "FH"}})
    one("q::Cast.scale1.off0", "Cast.scale1.off0", o, i, kU16ToI32);
  for (auto [o, i] : {std::pair{"fi", "fh"}, {"Fi", "Fh"}})
    one("q::Cast.scale1.off0", "Cast.scale1.off0", o, i, kI16ToI32);
  twins("ff", "fi", kI32ToF);
  twins("ff", "fs", kI32ToF);
  twins("fB", "fe", kF16ToU8);
  twins("fi", "fl", kI64ToI32);
  twins("fl", "fi", kI32ToI64);
  twins("fi", "ff", kF32ToI32);
  twins("fs", "ff", kF32ToI32);
  twins("fB", "ff", kF32ToU8);
  twins("fi", "fB", kU8ToI32);
  twins("fs", "fB", kU8ToI32);
  twins("ci", "cB", kU8ToI32);
  return v;
}

TEST(CastSignatures, TheRegisteredSignaturesAreExactlyTheDerivedTable) {
  // Registration comes before the walk over builtin_op_files, whose records are what gets
  // compared.
  trisk::register_builtin_ops();
  std::set<std::pair<std::string, std::string>> expected, got;
  // A failed insert means the derived table names the same op and signature twice, which the set
  // would otherwise hide.
  for (auto const& s : derived_signatures()) EXPECT_TRUE(expected.insert({s.op, s.signature}).second) << s.signature;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "quant/cast.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      // Names and signatures are stored as offsets into the record's two string pools, so each
      // offset must be added to its own base.
      got.insert({rec->names + e.name_off, rec->sigs + e.sig_off});
      // The mask limits the comparison to the low byte, so a difference in the higher bits does
      // not fail the test.
      EXPECT_EQ(e.size_align_code & 0xFF, 0x42u) << rec->sigs + e.sig_off;
      EXPECT_EQ(e.flag, 0) << rec->sigs + e.sig_off;
    }
  }
  // 23 twins calls give 46 rows and the loops give 4 + 4 + 4 + 2 = 14. The fixed count makes
  // adding or dropping a signature a deliberate change here, even when table and registry still
  // agree.
  EXPECT_EQ(expected.size(), 60u);
  EXPECT_EQ(got, expected);
}

// --- Graphs ---

// Edge values of the input type first, then seeded random stored values.
std::vector<uint8_t> stored_values(std::string const& tag, uint32_t n, uint32_t seed) {
  const unsigned es = element_bytes(tag);
  std::vector<uint8_t> b(n * es);
  // The mt19937 sequence is fixed by the C++ standard, so a seed reproduces the same elements on
  // each run.
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  std::vector<uint64_t> edges;
  // Edges depend on the last letter alone, so "fB", "FB" and "cB" share one list.
  const char t = tag.back();
  if (t == 'B' || t == 'b') edges = {0, 1, 127, 128, 255};
  if (t == 'H' || t == 'h') edges = {0, 1, 0x7FFF, 0x8000, 0xFFFF};
  if (t == 'i' || t == 's')
    edges = {0, 1, uint32_t(-5), 300, uint32_t(-1), 70000, 0x80000000u, 0x7FFFFFFF, 16777217, uint32_t(-16777217)};
  if (t == 'l') edges = {4294967301ull, 2147483648ull, uint64_t(-1), 0x8000000000000000ull, 5};
  if (t == 'e') edges = {0x5A46 /* 200.75 */, 0x7BFF /* 65504 */, 0xC200 /* -3 */, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x8000};
  if (t == 'f') {
    for (float f : {2.9f, -2.9f, -0.0f, 3.0e9f, -3.0e9f, -INFINITY, INFINITY, NAN, -NAN, 255.9f, -0.5f, 1.0e10f}) {
      uint32_t u;
      std::memcpy(&u, &f, 4);
      edges.push_back(u);
    }
  }
  // Copies the low es bytes of each 64-bit edge, which relies on a little-endian host. The bound
  // on n matters for small tensors: a one-element tensor gets just the first edge.
  for (size_t k = 0; k < edges.size() && k < n; ++k) std::memcpy(&b[k * es], &edges[k], es);
  return b;
}

// Outputs are built without elements, since they only describe the tag, dims and quantization
// wanted from the runner.
OpTensor tensor(std::string tag, std::vector<uint32_t> dims, std::vector<uint8_t> elements = {}) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.elements = std::move(elements);
  t.constant = is_crouton(tag);
  // The nonzero offset lets a wrongly applied one show up: a stored 200 would come out as 197.
  t.offset = is_quantized(tag) ? 3 : 0;  // no rule reads it
  t.step = 0.25f;
  return t;
}

void expect_rule(Sig const& s, OpTensor const& in, std::vector<uint8_t> const& got, std::string const& what) {
  const unsigned eo = element_bytes(s.out), ei = element_bytes(s.in);
  // The size is checked first because the loop indexes the result without bounds checks.
  ASSERT_EQ(got.size(), in.count() * eo) << what;
  for (uint32_t i = 0; i < in.count(); ++i) {
    // Eight bytes hold the widest element, int64; narrower rules fill the first eo bytes, and
    // those are the ones compared.
    uint8_t want[8] = {};
    s.rule(want, &in.elements[i * ei]);
    if (std::memcmp(want, &got[i * eo], eo) != 0) {
      // Zeroed so that copying a narrow element leaves clean upper bytes and the hex in the
      // message is the element's value.
      uint64_t w = 0, g = 0, x = 0;
      std::memcpy(&w, want, eo);
      std::memcpy(&g, &got[i * eo], eo);
      std::memcpy(&x, &in.elements[i * ei], ei);
      ADD_FAILURE() << what << ": element " << i << " of 0x" << std::hex << x << " is 0x" << g << ", expected 0x" << w;
      // Stops at the first mismatch, so a broken conversion reports one element instead of
      // thousands.
      return;
    }
  }
}

TEST(CastGraphs, EverySignatureFromItsDerivedTextMatchesTheReference) {
  OpRunner runner;
  uint32_t seed = 1;
  for (auto const& s : derived_signatures()) {
    // The large shape has no extent that is a multiple of 8 or 32, which leaves partly filled
    // crouton blocks; the single element exercises a walk that is all tail.
    for (auto dims : {std::vector<uint32_t>{2, 9, 5, 37}, std::vector<uint32_t>{1, 1, 1, 1}}) {
      // The seed advances per run, so signatures sharing an input type still see different random
      // elements.
      OpTensor in = tensor(s.in, dims, stored_values(s.in, dims[0] * dims[1] * dims[2] * dims[3], seed++));
      auto r = runner.run(s.signature, {in}, tensor(s.out, dims));
      ASSERT_EQ(r.load, 0) << s.signature;
      ASSERT_EQ(r.status, 0) << s.signature;
      expect_rule(s, in, r.elements, s.signature);
    }
  }
}

TEST(CastGraphs, FloatConversionsOverWholePatternSets) {
  OpRunner runner;
  // Every half.
  std::vector<uint8_t> halves(2 * 65536);
  // Element h holds the pattern h, and 4 * 128 * 128 = 65536 covers them all, so a failing element
  // index is itself the failing half.
  for (uint32_t h = 0; h < 65536; ++h) st<uint16_t>(&halves[2 * h], static_cast<uint16_t>(h));
  OpTensor hin = tensor("fe", {1, 4, 128, 128}, halves);
  auto r = runner.run("Cast@fB.fe", {hin}, tensor("fB", {1, 4, 128, 128}));
  ASSERT_EQ(r.status, 0);
  expect_rule({"", "", "fB", "fe", kF16ToU8}, hin, r.elements, "every half");

  // Floats of every exponent and both signs: zero, smallest, middle, largest
  // significands (NaNs and infinities among them) and a few random ones.
  std::vector<uint8_t> floats;
  std::mt19937 rng(7);
  for (uint32_t sign = 0; sign < 2; ++sign)
    for (uint32_t e = 0; e < 256; ++e)
      for (uint32_t m : {0u, 1u, 0x400000u, 0x7FFFFFu, static_cast<uint32_t>(rng()) & 0x7FFFFF,
                         static_cast<uint32_t>(rng()) & 0x7FFFFF}) {
        floats.resize(floats.size() + 4);
        // Assembles the float from its fields. Exponent 255 gives infinity for m = 0 and NaNs for
        // the other significands.
        st<uint32_t>(&floats[floats.size() - 4], sign << 31 | e << 23 | m);
      }
  const uint32_t n = static_cast<uint32_t>(floats.size() / 4);  // 3072
  // 2 signs * 256 exponents * 6 significands = 3072 floats, so n / 96 = 32. Changing the list of
  // significands changes n, which must stay a multiple of 96 for the dims to cover it.
  OpTensor fin = tensor("ff", {1, 3, 32, n / 96}, floats);
  for (auto const& [sig, out, rule] : {std::tuple{"Cast@fi.ff", "fi", kF32ToI32}, {"Cast@fs.ff", "fs", kF32ToI32},
                                       {"Cast@fB.ff", "fB", kF32ToU8}, {"Cast@FB.Ff", "FB", kF32ToU8}}) {
    OpTensor in = fin;
    // An upper-case output pairs with the upper-case input in this table, so the tag must follow.
    // The element bytes are the same, which is why fin still serves as the reference input below.
    if (std::isupper(static_cast<unsigned char>(out[0]))) in.tag = "Ff";
    auto rf = runner.run(sig, {in}, tensor(out, fin.dims));
    ASSERT_EQ(rf.status, 0) << sig;
    expect_rule({"", "", out, "ff", rule}, fin, rf.elements, sig);
  }

  // Integers of every bit length, both signs, with the top bits set or clear.
  std::vector<uint8_t> ints;
  auto add = [&](int64_t v) {
    ints.resize(ints.size() + 4);
    st<int32_t>(&ints[ints.size() - 4], static_cast<int32_t>(v));
  };
  for (int len = 0; len <= 30; ++len)
    for (int64_t sign : {1, -1}) {
      const int64_t top = int64_t{1} << len;
      // For each length: the lone top bit, all ones, the top and lowest bits, and random lower
      // bits. At len 30 the largest is 2^31 - 1, so the int32 cast in add loses nothing.
      for (int64_t v : {top, 2 * top - 1, top + 1, top | (int64_t(rng()) & (top - 1))}) add(sign * v);
    }
  // The magnitude 2^31 needs one more bit than the loop reaches, so INT32_MIN is added by hand.
  add(INT32_MIN);
  add(INT32_MAX);
  add(-INT32_MAX);
  OpTensor iin = tensor("fi", {1, 1, 1, static_cast<uint32_t>(ints.size() / 4)}, ints);
  auto ri = runner.run("Cast@ff.fi", {iin}, tensor("ff", iin.dims));
  ASSERT_EQ(ri.status, 0);
  expect_rule({"", "", "ff", "fi", kI32ToF}, iin, ri.elements, "int32 to float");
}

TEST(CastRules, TheEdgeValuesOfEachConversion) {
  using namespace trisk::cast_rules;
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  EXPECT_EQ(i32_to_f32_bits(0), 0u);
  // -2^31 is a power of two and therefore exact: sign 1, exponent 127 + 31 = 158 and an empty
  // significand.
  EXPECT_EQ(i32_to_f32_bits(INT32_MIN), 0xCF000000u);
  EXPECT_EQ(i32_to_f32_bits(16777217), bits(16777216.0f));
  EXPECT_EQ(i32_to_f32_bits(-16777217), bits(-16777216.0f));
  // This case tells truncation from rounding to nearest, which would give 2147483648. 16777217
  // cannot, as it is a tie that also rounds to 16777216.
  EXPECT_EQ(i32_to_f32_bits(INT32_MAX), bits(2147483520.0f));
  EXPECT_EQ(f32_bits_to_i32(bits(2.9f)), 2);
  EXPECT_EQ(f32_bits_to_i32(bits(-2.9f)), -2);
  EXPECT_EQ(f32_bits_to_i32(bits(-0.0f)), 0);
  EXPECT_EQ(f32_bits_to_i32(bits(3.0e9f)), INT32_MAX);
  EXPECT_EQ(f32_bits_to_i32(bits(-3.0e9f)), INT32_MIN);
  EXPECT_EQ(f32_bits_to_i32(bits(-INFINITY)), INT32_MIN);
  EXPECT_EQ(f32_bits_to_i32(0x7FC00000u), INT32_MAX);
  EXPECT_EQ(f32_bits_to_i32(0xFFC00000u), INT32_MIN);
  EXPECT_EQ(f32_bits_to_u8(bits(255.9f)), 255);
  EXPECT_EQ(f32_bits_to_u8(bits(-0.5f)), 0);
  EXPECT_EQ(f32_bits_to_u8(bits(1.0e10f)), 255);
  EXPECT_EQ(f16_bits_to_u8(0x5A46), 200);  // 200.75
  EXPECT_EQ(f16_bits_to_u8(0x7BFF), 255);  // 65504
  EXPECT_EQ(f16_bits_to_u8(0xC200), 0);    // -3
}

TEST(CastGraphs, BothUint8ToInt32RoutesGiveTheSameValues) {
  OpRunner runner;
  for (auto dims : {std::vector<uint32_t>{1, 3, 7, 33}, std::vector<uint32_t>{2, 8, 8, 64}}) {
    OpTensor in = tensor("fB", dims, stored_values("fB", dims[0] * dims[1] * dims[2] * dims[3], 5));
    // Index 6 lies past the five edge values, so none is overwritten. 200 is above 127, so a
    // sign-extending route would give -56.
    in.elements[6] = 200;
    // Subtracting the offset would turn the 200 into 123.
    in.offset = 77;  // never subtracted
    auto a = runner.run("Cast_flat@fi.fB", {in}, tensor("fi", dims));
    auto b = runner.run("Cast@fi.fB", {in}, tensor("fi", dims));
    auto c = runner.run("Cast.scale1.off0_flat@fi.fB", {in}, tensor("fi", dims));
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    ASSERT_EQ(c.status, 0);
    // These comparisons only show that the routes agree; the literal check on element 6 ties them
    // to the right value.
    EXPECT_EQ(a.elements, b.elements);
    EXPECT_EQ(a.elements, c.elements);
    EXPECT_EQ(ld<int32_t>(&a.elements[4 * 6]), 200);
  }
}

// The tile walks over short heights, odd and single widths, partial depth
// blocks and two batches, flat and crouton.
TEST(CastGraphs, TileWalksOverEveryShortHeightAndWidth) {
  OpRunner runner;
  uint32_t seed = 100;
  for (uint32_t h : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 17u})
    for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 11u, 13u}) {
      // Depth 40 is one full run of 32 plus 8 left over, so each shape has a partial depth block.
      const std::vector<uint32_t> dims = {2, h, w, 40};
      const uint32_t n = 2 * h * w * 40;
      for (auto const& s : {Sig{"", "Cast@fB.ff", "fB", "ff", kF32ToU8}, Sig{"", "Cast@fi.fB", "fi", "fB", kU8ToI32},
                            Sig{"", "Cast@ci.cB", "ci", "cB", kU8ToI32}, Sig{"", "Cast@fi.ff", "fi", "ff", kF32ToI32}}) {
        OpTensor in = tensor(s.in, dims, stored_values(s.in, n, seed++));
        // 10 heights, 11 widths and 4 signatures make 440 graph runs, which is why the failure
        // text carries h and w.
        auto r = runner.run(s.signature, {in}, tensor(s.out, dims));
        ASSERT_EQ(r.status, 0) << s.signature << " h " << h << " w " << w;
        expect_rule(s, in, r.elements, s.signature + " h " + std::to_string(h) + " w " + std::to_string(w));
      }
    }
}

// --- Op bodies on test-owned storage: tails, storage flips, refusals. ---

template <class T>
uint8_t* bytes(T& t) {
  return static_cast<uint8_t*>(t.raw_data());
}

void fill_random(uint8_t* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

// Every element count up to past two groups, through each flat walk: the
// values by the rule and every byte after the last output element intact.
template <class TOut, class TIn>
void check_tails(GraphStatus (*fn)(TOut&, TIn const&), Rule const& rule, char const* what) {
  // Steps by one up to 136, then by 31 through 167, 198, 229, 260 and 291, which samples longer
  // walks with varied tails at less cost.
  for (uint32_t n = 1; n <= 300; n = n < 136 ? n + 1 : n + 31) {
    Tensors ts;
    auto& in = ts.make<TIn>({1, 1, 1, n});
    auto& out = ts.make<TOut>({1, 1, 1, n});
    fill_random(bytes(in), n * TIn::element_size, n);
    ASSERT_EQ(fn(out, in), 0) << what << " n " << n;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t want[8] = {};
      // The expected value comes from the input's raw bytes at i * element_size, which holds
      // because flat storage in a one-row tensor follows element order.
      rule(want, bytes(in) + i * TIn::element_size);
      ASSERT_EQ(std::memcmp(want, bytes(out) + i * TOut::element_size, TOut::element_size), 0)
          << what << " n " << n << " element " << i;
    }
    // The scan runs 256 bytes past the output's own storage, so it depends on make leaving at
    // least that many kCanary bytes behind each tensor.
    const size_t end = size_t{n} * TOut::element_size, cap = out.total_storage_bytes() + 256;
    for (size_t k = end; k < cap; ++k) ASSERT_EQ(bytes(out)[k], kCanary) << what << " n " << n << " byte " << k;
  }
}

TEST(CastBodies, FlatWalksConvertEveryTailAndWriteNothingPastTheLastElement) {
  check_tails(&cast_i32_to_qu8_flat<QuantUint8Tensor, Int32Tensor>, kI32ToU8, "i32 to u8");
  check_tails(&cast_i32_to_qu16_flat<QuantUint16Tensor, QuantInt32Tensor>, kI32ToU16, "i32 to u16");
  check_tails(&cast_qu8_to_i32_flat<Int32Tensor, QuantUint8Tensor>, kU8ToI32, "u8 to i32");
  check_tails(&cast_qu16_to_i32_flat_func<Int32Tensor, QuantUint16Tensor>, kU16ToI32, "u16 to i32");
  // The same template widens both 16-bit types, and the input tensor type decides between zero and
  // sign extension; hence the different rule from the line above.
  check_tails(&cast_qu16_to_i32_flat_func<Int32Tensor, QuantInt16Tensor>, kI16ToI32, "i16 to i32");
  check_tails(&cast_i32_to_f_flat<PlainFloatTensor, Int32Tensor>, kI32ToF, "i32 to f32");
  check_tails(&cast_f16_to_qu8<QuantUint8Tensor, PlainFloat16Tensor>, kF16ToU8, "f16 to u8");
  check_tails(&cast_i64_to_i32_flat<Int32Tensor, Int64Tensor>, kI64ToI32, "i64 to i32");
  check_tails(&cast_i32_to_i64_flat<Int64Tensor, Int32Tensor>, kI32ToI64, "i32 to i64");
}

TEST(CastBodies, FlatFlipsCoverTheWholeStorageAtAnyAlignment) {
  for (unsigned shift : {0u, 1u, 3u, 64u}) {
    Tensors ts;
    auto& in = ts.make<QuantInt16Tensor>({1, 3, 5, 7});  // 105 halfwords, 210 bytes
    auto& out = ts.make<QuantUint16Tensor>({1, 3, 5, 7});
    // Sized for the largest shift: the source holds 64 + 210 bytes, and the destination keeps at
    // least 136 canary bytes after the output.
    std::vector<uint8_t> src(210 + 64), dst(210 + 200, kCanary);
    fill_random(src.data(), src.size(), shift);
    // Points the tensors into the vectors, so shifts 1 and 3 put the halfwords at odd offsets
    // within the buffers. The vectors own this memory and must outlive the calls.
    in.set_raw_data_despite_danger(src.data() + shift);
    out.set_raw_data_despite_danger(dst.data() + shift);
    ASSERT_EQ(cast_qu16_tofrom_qi16(out, in), 0);
    for (unsigned k = 0; k < 210; ++k)
      ASSERT_EQ(dst[shift + k], src[shift + k] ^ (k % 2 ? 0x80 : 0)) << "shift " << shift << " byte " << k;
    for (size_t k = 0; k < dst.size(); ++k)
      if (k < shift || k >= shift + 210) {
        // Covers both sides of the output, so a walk that aligns itself by starting early is
        // caught as well as one that runs over.
        ASSERT_EQ(dst[k], kCanary) << "shift " << shift << " byte " << k;
      }
  }
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 3, 43});
  auto& out = ts.make<QuantInt8Tensor>({1, 1, 3, 43});
  // 3 * 43 = 129 elements, one more than 128. The doubled index runs from 0 to 254 and wraps to 0
  // for the last element.
  for (unsigned k = 0; k < 129; ++k) bytes(in)[k] = static_cast<uint8_t>(k * 2);
  ASSERT_EQ(cast_qu8_tofrom_qi8(out, in), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), -128);  // 0
  // Width 1, depth 21 is element 43 + 21 = 64, which holds 128.
  EXPECT_EQ(at(out, 0, 0, 1, 21), 0);    // 128
  EXPECT_EQ(at(out, 0, 0, 0, 1), -126);  // 2
  EXPECT_EQ(at(out, 0, 0, 1, 20), -2);   // 126
  EXPECT_EQ(bytes(out)[129], kCanary);
  // And back: uint8 255 from int8 127.
  auto& back = ts.make<QuantUint8Tensor>({1, 1, 3, 43});
  // The same function with the tensor types swapped must restore the input, since the flip undoes
  // itself.
  ASSERT_EQ(cast_qu8_tofrom_qi8(back, out), 0);
  for (unsigned k = 0; k < 129; ++k) ASSERT_EQ(bytes(back)[k], bytes(in)[k]);
}

TEST(CastBodies, CroutonFlipsWalkBlocksPaddingIncluded) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 3, 9, 33});  // 1 x 1 x 2 x 2 blocks
  auto& out = ts.make<QInt8CroutonTensor>({1, 3, 9, 33});
  ASSERT_EQ(in.blocktab_len(), 4u);
  // Fills whole 2048-byte blocks, 8 x 8 x 32 elements of one byte, so positions outside the dims
  // hold data as well.
  for (unsigned i = 0; i < 4; ++i) fill_random(static_cast<uint8_t*>(*in.blocktab_at(i)), 2048, i);
  ASSERT_EQ(cast_qu8_tofrom_qi8(out, in), 0);
  for (unsigned i = 0; i < 4; ++i) {
    auto const* s = static_cast<uint8_t const*>(*in.blocktab_at(i));
    auto const* d = static_cast<uint8_t const*>(*out.blocktab_at(i));
    for (unsigned k = 0; k < 2048; ++k) ASSERT_EQ(d[k], s[k] ^ 0x80) << "block " << i << " byte " << k;
  }
  auto& in16 = ts.make<QInt16CroutonTensor>({1, 1, 5, 3});
  auto& out16 = ts.make<QUint16CroutonTensor>({1, 1, 5, 3});
  ASSERT_EQ(in16.blocktab_len(), 2u);
  // Width index 4 falls in the second block, and 0x8000 flips to 0.
  at(in16, 0, 0, 4, 2) = -32768;
  ASSERT_EQ(cast_qu16_tofrom_qi16(out16, in16), 0);
  EXPECT_EQ(at(out16, 0, 0, 4, 2), 0);
  auto const* p = static_cast<uint16_t const*>(*out16.blocktab_at(1));
  // Block 1 holds three real elements, so halfword 1000 is padding that still had the 0xA5 fill
  // bytes: 0xA5A5 becomes 0x25A5.
  EXPECT_EQ(p[1000], 0xA5A5 ^ 0x8000) << "padding is flipped too";
}

TEST(CastBodies, AnInputThatDoesNotCoverTheOutputIsRefusedAndNothingIsWritten) {
  // Must exist before the refused calls, or the error line they log would be missed.
  zp_test::LogCapture cap;
  Tensors ts;
  {
    auto& in = ts.make<Int32Tensor>({1, 1, 1, 99});
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 100});
    // One element short is enough for refusal, and the untouched output shows that the check comes
    // before any write rather than after a partial walk.
    EXPECT_EQ(cast_i32_to_qu8_flat(out, in), -1);
    for (unsigned k = 0; k < 100; ++k) ASSERT_EQ(bytes(out)[k], kCanary);
    EXPECT_TRUE(cap.contains("cast:")) << "an error line";
  }
  {
    auto& in = ts.make<QuantInt8Tensor>({1, 1, 2, 50});
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 2, 51});
    EXPECT_EQ(cast_qu8_tofrom_qi8(out, in), -1);
    for (unsigned k = 0; k < 102; ++k) ASSERT_EQ(bytes(out)[k], kCanary);
  }
  {
    auto& in = ts.make<QInt8CroutonTensor>({1, 8, 8, 32});
    // Height 9 needs a second block where the input has one, so the scan goes through the output's
    // whole block table.
    auto& out = ts.make<QUint8CroutonTensor>({1, 9, 8, 32});
    EXPECT_EQ(cast_qu8_tofrom_qi8(out, in), -1);
    for (unsigned i = 0; i < out.blocktab_len(); ++i)
      for (unsigned k = 0; k < 2048; ++k) ASSERT_EQ(static_cast<uint8_t*>(*out.blocktab_at(i))[k], kCanary);
  }
  {
    auto& in = ts.make<PlainFloatTensor>({1, 4, 3, 32});
    auto& out = ts.make<QuantUint8Tensor>({1, 4, 4, 32});
    EXPECT_EQ((cast_x4_tile_impl<trisk::CastOper::F32ToU8>(out, in)), -1);
    for (unsigned k = 0; k < 512; ++k) ASSERT_EQ(bytes(out)[k], kCanary);
    auto& in8 = ts.make<QuantUint8Tensor>({1, 4, 3, 32});
    // Here the batch count differs while height, width and depth match.
    auto& o32 = ts.make<Int32Tensor>({2, 4, 3, 32});
    EXPECT_EQ((cast_tile_x4_impl<trisk::CastOper::U8ToI32>(o32, in8)), -1);
    auto& i32 = ts.make<Int32Tensor>({1, 4, 3, 32});
    // A matching shape is accepted, so the refusals around it come from the extents and not from
    // the operand types.
    EXPECT_EQ((cast_tile_impl<trisk::CastOper::F32ToI32>(i32, in)), 0);
    auto& i32b = ts.make<Int32Tensor>({1, 5, 3, 32});
    EXPECT_EQ((cast_tile_impl<trisk::CastOper::F32ToI32>(i32b, in)), -1);
  }
}

TEST(CastBodies, TileWalksWithAZeroExtentConvertNothing) {
  // Each of the four extents is zero in turn. An empty tensor is a success with status 0, unlike
  // the -1 for an input that does not cover its output.
  for (auto dims : {std::vector<uint32_t>{0, 4, 4, 32}, {1, 0, 4, 32}, {1, 4, 0, 32}, {1, 4, 4, 0}}) {
    Tensors ts;
    auto& f = ts.make<PlainFloatTensor>(dims);
    auto& u8 = ts.make<QuantUint8Tensor>(dims);
    auto& i32 = ts.make<Int32Tensor>(dims);
    EXPECT_EQ((cast_x4_tile_impl<trisk::CastOper::F32ToU8>(u8, f)), 0);
    EXPECT_EQ((cast_tile_x4_impl<trisk::CastOper::U8ToI32>(i32, u8)), 0);
    EXPECT_EQ((cast_tile_impl<trisk::CastOper::F32ToI32>(i32, f)), 0);
    // With no elements at all, these bytes lie outside the data, so one stray write near the start
    // of either output is caught.
    for (unsigned k = 0; k < 256; ++k) {
      ASSERT_EQ(bytes(u8)[k], kCanary);
      ASSERT_EQ(bytes(i32)[k], kCanary);
    }
  }
}

}  // namespace
}  // namespace cast_test
}  // namespace ops_int_test

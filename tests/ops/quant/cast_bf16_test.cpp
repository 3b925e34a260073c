// Bfloat16 casts through the exported interface: the rounding edge rows and
// a random spread against an integer model on every flat and crouton
// signature (heights 5 and 12, width 5, depth 40), exact widening of the same
// patterns, flat and crouton results equal, and the registered signatures.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"

// Narrows singles to bfloat16 and widens them back, comparing results bit for bit with what
// model_bf16 predicts. The model is itself pinned first, by kEdges and the hand-written kEdgeWant,
// because the later expectations rest on it. singles supplies reproducible inputs, and kSigs feeds
// both the graph runs and the registration check, so a changed registration has to be mirrored in
// that table. The graph tests go through OpRunner with signature strings, while the straddling
// test calls the templated cast directly, to place an output at an offset of its own choosing.
template <class TIn, class TOut>
GraphStatus cast_fp32_to_bf16_crouton(TOut&, TIn const&);

namespace ops_int_test {
namespace cast_bf16_test {
namespace {

// Round the magnitude to the upper 16 bits, ties to even, by integer
// comparison of the dropped half against 0x8000; NaN 0x7FA0.
uint16_t model_bf16(uint32_t x) {
  // The sign is set aside so that the comparisons below work on magnitudes alone; it comes back in
  // the last line, except for NaN, whose result has no sign: 0xFFC00001 gives 0x7FA0.
  const uint32_t m = x & 0x7FFFFFFFu;
  if (m > 0x7F800000u) return 0x7FA0;
  uint32_t hi = m >> 16;
  const uint32_t lo = m & 0xFFFFu;
  // Ties go to the even neighbour: 0x3F808000 has the even upper half 0x3F80 and stays there,
  // 0x3F818000 has the odd 0x3F81 and becomes 0x3F82. The carry may run into the exponent, which
  // is wanted: 0x7F7FFFFF becomes 0x7F80, infinity.
  if (lo > 0x8000u || (lo == 0x8000u && (hi & 1u))) ++hi;
  return static_cast<uint16_t>(hi | ((x >> 16) & 0x8000u));
}

OpTensor of(std::string const& tag, std::vector<uint32_t> dims, std::vector<uint8_t> elements) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  t.elements = std::move(elements);
  return t;
}

const std::vector<uint32_t> kEdges = {0x3F808000, 0x3F818000, 0x7F7FFFFF, 0xFF800000,
                                      0x80000000, 0xFFC00001, 0x7FC00000, 0x00008000,
                                      0x00018000, 0x00007FFF, 0xFF7FFFFF, 0x3F80FFFF};
// Paired by index with kEdges, so an entry added to one list needs its partner at the same place
// in the other. The values are written by hand, not computed, which makes them an independent
// check of the model.
const std::vector<uint16_t> kEdgeWant = {0x3F80, 0x3F82, 0x7F80, 0xFF80, 0x8000, 0x7FA0,
                                         0x7FA0, 0x0000, 0x0002, 0x0000, 0xFF80, 0x3F81};

// Repeats kEdges over n elements, then puts raw random bits at positions 0, 3, 6 and so on. The
// random words may be NaNs, infinities or subnormals as well as ordinary numbers. Equal arguments
// give equal data, so a failure can be reproduced.
std::vector<uint32_t> singles(uint32_t n, uint32_t seed) {
  std::vector<uint32_t> x;
  for (uint32_t i = 0; i < n; ++i) x.push_back(kEdges[i % kEdges.size()]);
  std::mt19937 g(seed);
  for (uint32_t i = 0; i < n; i += 3) x[i] = g();
  return x;
}

TEST(Bf16CastRules, TheModelHoldsTheListedEdges) {
  for (size_t i = 0; i < kEdges.size(); ++i) EXPECT_EQ(model_bf16(kEdges[i]), kEdgeWant[i]) << std::hex << kEdges[i];
}

struct Sig {
  const char* op;
  const char* codes;
};
// The codes read output first, then input: "cg.ff" takes a flat single and yields a bfloat16
// crouton. The second letter of each pair tells the element type, f for single and g for bfloat16.
// One op name may appear with several code pairs.
const Sig kSigs[] = {{"q::Cast_fp32_to_bf16_plain", "fg.ff"},  {"q::Cast_fp32_to_bf16.tcm", "Fg.Ff"},
                     {"q::Cast_fp32_to_bf16.tcm", "Fg.ff"},    {"q::Cast_fp32_to_bf16", "fg.ff"},
                     {"q::Cast_fp32_to_bf16", "Fg.Ff"},        {"q::Cast_fp32_to_bf16", "fg.Ff"},
                     {"q::Cast_bf16_to_fp32", "ff.fg"},        {"q::Cast_bf16_to_fp32", "Ff.Fg"},
                     {"q::Cast_fp32_to_bf16_crouton", "cg.ff"}, {"q::Cast_fp32_to_bf16_crouton", "cg.Ff"},
                     {"q::Cast_fp32_to_bf16_crouton", "Cg.ff"}, {"q::Cast_fp32_to_bf16_crouton.tcm", "Cg.Ff"},
                     {"q::Cast_bf16_to_fp32", "ff.cg"},        {"q::Cast_bf16_to_fp32", "ff.Cg"},
                     {"q::Cast_bf16_to_fp32", "Ff.cg"},        {"q::Cast_bf16_to_fp32", "Ff.Cg"},
                     {"q::Cast_bf16_to_fp32.tcm", "Ff.Cg"}};

bool crouton_tag(std::string const& t) { return t[0] == 'c' || t[0] == 'C'; }

TEST(Bf16CastGraphs, EverySignatureEqualsTheModelOnFlatAndCroutonShapes) {
  OpRunner runner;
  const std::vector<std::vector<uint32_t>> flat_shapes = {{1, 1, 1, 20}, {1, 1, 1, 100}, {2, 3, 5, 7}};
  const std::vector<std::vector<uint32_t>> crt_shapes = {{1, 5, 5, 40}, {1, 12, 5, 40}, {2, 3, 6, 33}, {1, 8, 4, 32}};
  for (auto const& s : kSigs) {
    const std::string codes = s.codes;
    const std::string out_tag = codes.substr(0, 2), in_tag = codes.substr(3, 2);
    const std::string sig = std::string(s.op).substr(3) + "@" + codes;
    // One crouton side is enough to switch to the crouton shapes, which include depths 33 and 40,
    // past a single 32-channel chunk, and a batch of 2.
    const bool crt = crouton_tag(out_tag) || crouton_tag(in_tag);
    for (auto const& dims : crt ? crt_shapes : flat_shapes) {
      uint32_t n = 1;
      for (uint32_t v : dims) n *= v;
      const std::vector<uint32_t> x = singles(n, n);
      std::vector<uint16_t> h;
      for (uint32_t v : x) h.push_back(model_bf16(v));
      OpTensor in, want_t;
      std::vector<uint8_t> want;
      if (in_tag[1] == 'f') {
        in = of(in_tag, dims, bytes_of(x));
        want = bytes_of(h);
      } else {
        // Widening needs no rounding: the code becomes the upper half of the single and the lower
        // half is zero, so 0x3F82 must come out as 0x3F820000. The inputs are the model's own
        // narrowed codes, so rounded values, infinities and the NaN code are widened too.
        std::vector<uint32_t> wide;
        for (uint16_t v : h) wide.push_back(uint32_t{v} << 16);
        in = of(in_tag, dims, bytes_of(h));
        in.constant = crouton_tag(in_tag);
        if (in.constant) in.pad_fill = 0xA5;
        want = bytes_of(wide);
      }
      const auto r = runner.run(sig, {in}, of(out_tag, dims, {}));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      // Whole byte vectors are compared, so the sign of a zero and the exact NaN code count, which
      // a comparison of floats would miss.
      EXPECT_EQ(r.elements, want) << sig << " " << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3];
    }
  }
}

TEST(Bf16CastGraphs, CroutonRoundTripEqualsTheFlatCast) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {1, 12, 5, 40};
  const std::vector<uint32_t> x = singles(12 * 5 * 40, 7);
  const auto flat = runner.run("Cast_fp32_to_bf16@fg.ff", {of("ff", dims, bytes_of(x))}, of("fg", dims, {}));
  ASSERT_EQ(flat.status, 0);
  const auto crt = runner.run_chain({of("ff", dims, bytes_of(x))},
                                    {{"Cast_fp32_to_bf16_crouton@cg.ff", {0}, of("cg", dims, {})},
                                     {"Cast_bf16_to_fp32@ff.cg", {output_of(0)}, of("ff", dims, {})}});
  ASSERT_EQ(crt.status, 0);
  std::vector<uint32_t> wide;
  // Joins each byte pair, low byte first, into its bfloat16 code and widens it by a shift: bytes
  // 0x80, 0x3F make 0x3F80 and then 0x3F800000. Testing i + 1 keeps the second read inside the
  // vector.
  for (size_t i = 0; i + 1 < flat.elements.size(); i += 2)
    wide.push_back(uint32_t(flat.elements[i] | flat.elements[i + 1] << 8) << 16);
  EXPECT_EQ(crt.elements, bytes_of(wide));
}

// An output crouton starting inside its blocks: its tiles straddle blocks,
// and every element still gets its value; the padding around it is zero.
TEST(Bf16CastBodies, TilesStraddlingBlocksAreStoredToo) {
  // Pads are in the order batch, height, width, depth. With {0, 3, 2, 0} the nine rows occupy 3 to
  // 11 and the five columns 2 to 6, so both cross a block edge, at row 8 and column 4. The second
  // entry shifts the columns only.
  for (auto pad : {std::array<uint8_t, 4>{0, 3, 2, 0}, std::array<uint8_t, 4>{0, 0, 1, 0}}) {
    const std::vector<uint32_t> dims = {1, 9, 5, 40};
    Tensors ts;
    auto& in = ts.make<PlainFloatTensor>(dims);
    const std::vector<uint32_t> x = singles(9 * 5 * 40, 3);
    std::memcpy(in.raw_data(), x.data(), 4 * x.size());
    PaddedCroutons pc;
    auto& out = pc.make<BFloat16CroutonTensor>({1, 9, 5, 40}, pad);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    ASSERT_EQ((cast_fp32_to_bf16_crouton<PlainFloatTensor, BFloat16CroutonTensor>(out, in)), 0);
    for (uint32_t h = 0; h < 9; ++h)
      for (uint32_t w = 0; w < 5; ++w)
        for (uint32_t d = 0; d < 40; ++d) {
          uint16_t v;
          std::memcpy(&v, static_cast<void const*>(&at(out, 0, h, w, d)), 2);
          ASSERT_EQ(v, model_bf16(x[(h * 5 + w) * 40 + d])) << h << "," << w << "," << d;
        }
  }
}

TEST(Bf16CastSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  // Comparing sets makes the check work both ways: a registration absent from kSigs fails it just
  // as a kSigs entry that is not registered does. Order plays no part.
  std::set<std::string> want;
  for (auto const& s : kSigs) want.insert(std::string(s.op) + " " + std::string(s.op).substr(3) + "@" + s.codes);
  EXPECT_EQ(registered_in("quant/cast_bf16.cpp"), want);
}

}  // namespace
}  // namespace cast_bf16_test
}  // namespace ops_int_test

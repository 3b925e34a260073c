// Float16 crouton casts through the exported interface: singles that are
// float16 values round-trip exactly through every crouton signature at
// heights 5 and 12, width 5, depth 40; the VTCM converter's three strategies
// equal the exact widening; boolean bytes 0, 1 and 255; the signatures.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"

namespace ops_int_test {
namespace cast_fp16_crouton_test {
namespace {

// The value of a finite half, by its fields.
float half_value(uint16_t h) {
  // The mantissa is taken as an integer, so the scale is e - 15 - 10. 0x3C00 gives 1024 x 2^-10 =
  // 1, 0x7BFF gives 2047 x 2^5 = 65504. Exponent field 0 has no hidden bit and the fixed scale
  // 2^-24. Field 31 is not treated, so callers must pass finite halves.
  const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
  const double v = e ? std::ldexp(1024 + m, e - 25) : std::ldexp(m, -24);
  // Negating the double keeps the sign of zero: 0x8000 becomes -0.0 and can return to the same
  // bits.
  return static_cast<float>(h & 0x8000 ? -v : v);
}

// n finite halves: subnormals, the extremes, and a spread of the rest.
std::vector<uint16_t> finite_halves(uint32_t n) {
  const uint16_t edge[] = {0x0000, 0x8000, 0x0001, 0x03FF, 0x0400, 0x7BFF, 0xFBFF, 0x3C00, 0x8001, 0x3555};
  std::vector<uint16_t> v;
  uint32_t s = 12345;
  for (uint32_t i = 0; i < n; ++i) {
    // A fixed start value makes the sequence the same on each run; the upper 16 bits of the state
    // are used as the code.
    s = s * 1103515245u + 12345u;
    uint16_t h = i < 10 ? edge[i] : static_cast<uint16_t>(s >> 16);
    // Clearing bit 14 turns exponent field 31 into 15 and leaves sign and mantissa alone, so
    // 0x7C01 becomes 0x3C01. half_value depends on this.
    if ((h & 0x7C00) == 0x7C00) h &= 0xBFFF;  // no infinities or NaNs
    v.push_back(h);
  }
  return v;
}

OpTensor of(std::string const& tag, std::vector<uint32_t> dims, std::vector<uint8_t> elements, bool constant = false) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  t.elements = std::move(elements);
  t.constant = constant;
  t.pad_fill = 0x5A;
  return t;
}

struct Sig {
  const char* op;
  const char* codes;
};
// Codes are output first, then input, with e for half, f for single and B for the boolean bytes.
// Ff.Ce is listed under two op names, and Ff.Fe is the one pair without a crouton; it runs over
// the same shapes.
const Sig kSigs[] = {{"q::Cast_fp32_to_fp16_crouton", "ce.ff"}, {"q::Cast_fp32_to_fp16_crouton", "ce.Ff"},
                     {"q::Cast_fp32_to_fp16_crouton", "Ce.ff"}, {"q::Cast_fp32_to_fp16_crouton.tcm", "Ce.Ff"},
                     {"q::Cast_fp16_to_fp32", "ff.ce"},         {"q::Cast_fp16_to_fp32", "ff.Ce"},
                     {"q::Cast_fp16_to_fp32", "Ff.ce"},         {"q::Cast_fp16_to_fp32.tcm", "Ff.Ce"},
                     {"q::Cast_fp16_to_fp32.tcm", "Ff.Fe"},     {"q::Cast_fp16_to_fp32", "Ff.Ce"},
                     {"q::Cast_bool8_to_fp16.crt", "ce.cB"},    {"q::Cast_bool8_to_fp16.crt", "Ce.CB"}};

bool crouton_tag(std::string const& t) { return t[0] == 'c' || t[0] == 'C'; }

TEST(Fp16CroutonCastGraphs, EverySignatureConvertsExactly) {
  OpRunner runner;
  // Depths 7, 16 and 24 leave a 32-channel chunk partly filled, 32 fills it, and 33 and 40 spill
  // into a second. Widths 4 and 8-row heights fit a block exactly, the others leave a remainder.
  const std::vector<std::vector<uint32_t>> shapes = {{1, 5, 5, 40}, {1, 12, 5, 40}, {1, 4, 6, 24}, {1, 4, 5, 24},
                                                     {2, 3, 6, 33}, {1, 8, 4, 32},  {1, 2, 2, 16}, {1, 3, 3, 7}};
  for (auto const& s : kSigs) {
    const std::string codes = s.codes;
    const std::string out_tag = codes.substr(0, 2), in_tag = codes.substr(3, 2);
    const std::string sig = std::string(s.op).substr(3) + "@" + codes;
    for (auto const& dims : shapes) {
      const uint32_t n = dims[0] * dims[1] * dims[2] * dims[3];
      // The same halves serve as the input of a widening and as the expected output of a
      // narrowing. That works because a half is exactly representable as a single, so both
      // directions must return the partner's bits.
      const std::vector<uint16_t> h = finite_halves(n);
      std::vector<float> f;
      for (uint16_t v : h) f.push_back(half_value(v));
      OpTensor in;
      std::vector<uint8_t> want;
      if (in_tag[1] == 'B') {
        std::vector<uint8_t> q;
        std::vector<uint16_t> y;
        for (uint32_t i = 0; i < n; ++i) {
          // Both non-zero bytes must give 1.0, 0x3C00: the cast tests for non-zero and does not
          // convert the number, or 255 would come out as 255.0.
          const uint8_t b = i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 255;
          q.push_back(b);
          y.push_back(b ? 0x3C00 : 0);
        }
        in = of(in_tag, dims, q, true);
        want = bytes_of(y);
      } else if (in_tag[1] == 'f') {
        in = of(in_tag, dims, bytes_of(f));
        want = bytes_of(h);
      } else {
        in = of(in_tag, dims, bytes_of(h), crouton_tag(in_tag));
        want = bytes_of(f);
      }
      const auto r = runner.run(sig, {in}, of(out_tag, dims, {}));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, want) << sig << " " << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3];
    }
  }
}

TEST(Fp16CroutonCastGraphs, BoolWidthsFourAndFiveFillExactlyTheirColumns) {
  OpRunner runner;
  // A block is four columns wide: 4 fills one, while 5 and 9 leave a single column in the last
  // one.
  for (uint32_t w : {4u, 5u, 9u}) {
    const std::vector<uint32_t> dims = {1, 3, w, 5};
    std::vector<uint8_t> q;
    std::vector<uint16_t> y;
    for (uint32_t i = 0; i < 3 * w * 5; ++i) {
      // Repeats 0, 1, 255, 1 along the elements: multiples of 4 are zero, odd positions 1, the
      // remaining even ones 255. With depth 5 the pattern shifts from column to column, so swapped
      // columns are noticed.
      q.push_back(uint8_t(i * 7 % 4 == 0 ? 0 : i % 2 ? 1 : 255));
      y.push_back(q.back() ? 0x3C00 : 0);
    }
    const auto r = runner.run("Cast_bool8_to_fp16.crt@ce.cB", {of("cB", dims, q, true)}, of("ce", dims, {}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, bytes_of(y)) << w;
  }
}

TEST(Fp16CroutonCastSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  std::set<std::string> want;
  for (auto const& s : kSigs) want.insert(std::string(s.op) + " " + std::string(s.op).substr(3) + "@" + s.codes);
  EXPECT_EQ(registered_in("quant/cast_fp16_crouton.cpp"), want);
}

}  // namespace
}  // namespace cast_fp16_crouton_test
}  // namespace ops_int_test

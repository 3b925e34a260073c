// Every layer normalization op from its computed signature through the
// exported interface, and each VTCM placement (".tcm" names: the VTCM type for
// every tensor operand but scalars and "t") with the results of its DDR twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/common/norm_rsqrt.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"

namespace ops_int_test {
namespace layernorm_placements_test {
namespace {


// The VTCM placement of a DDR tag ("fi" -> "Fi", "cB" -> "CB").
std::string tcm(std::string tag) {
  // Scalars and the "t" operand have no VTCM form, so their tags pass through. For tensor tags the
  // case of the first letter alone carries the placement and the second letter keeps the element
  // type: "cH" gives "CH" and "ff" gives "Ff".
  if (tag == "nf" || tag == "ni" || tag == "t") return tag;
  tag[0] = char(std::toupper(tag[0]));
  return tag;
}

// One table row, run once from DDR and, if tcm_codes is set, again from VTCM. Codes list the
// output first and then the inputs in order, with "*n" repeating a code: "cB*2.fi.fh.fi" is a cB
// output, a cB input, then fi, fh and fi inputs. A keep vector shorter than inputs means that the
// remaining inputs move to VTCM.
struct Op {
  std::string name;  // the op name without "q::"; the signature is name@codes
  std::string codes, tcm_codes;  // tcm_codes empty: no VTCM twin
  std::vector<OpTensor> inputs;
  OpTensor output;
  bool variadic;
  std::vector<bool> keep;  // inputs that stay in DDR in the twin (the "t" operand)
  std::string tcm_name = "";  // the twin's implementation name, when not name + ".tcm"
};

// Only agreement between placements and the fact that something was written are checked here, so
// the operands need plausible ranges but not mutually consistent values. A failed ASSERT ends the
// test, and the rows after it do not run.
TEST(LayernormPlacements, EveryOpRunsFromItsSignatureAndTheVtcmTwinsAgree) {
  OpRunner runner;
  std::mt19937 rng(5);
  // Neither W nor D fills its unit: 6 columns take two 4-column blocks with two columns spare, and
  // 40 channels take two 32-channel chunks with 24 spare. The sizes of the parameter tensors below
  // depend on these values.
  const uint32_t H = 3, W = 6, D = 40;
  std::vector<uint8_t> x8(H * W * D), x16(2 * H * W * D);
  for (auto& b : x8) b = uint8_t(rng());
  // Codes are written as whole halfwords in 20000..39999, away from both ends of the 16-bit range;
  // memcpy puts them into the byte buffer without an aliasing cast.
  for (size_t i = 0; i < x16.size(); i += 2) {
    const uint16_t q = uint16_t(20000 + rng() % 20000);
    std::memcpy(&x16[i], &q, 2);
  }
  const OpTensor in8 = konst("cB", {1, 1, W, D}, x8), in8r = konst("cB", {1, H, W, D}, x8);
  const OpTensor in16 = konst("cH", {1, 1, W, D}, x16), in16r = konst("cH", {1, H, W, D}, x16);
  // Yields words in lo..lo+span-1. Exactly four dims are read, and span must not be 0 because it
  // is the divisor.
  auto random_words = [&](std::vector<uint32_t> dims, uint32_t lo, uint32_t span) {
    std::vector<uint32_t> v(dims[0] * dims[1] * dims[2] * dims[3]);
    for (auto& w : v) w = lo + rng() % span;
    return konst("fi", dims, bytes_of(v));
  };
  // Moments are drawn at random rather than computed from x8 or x16. They scale with the element
  // count 40 passed as ni(40): a word of m2 lies in 4000..5999, which as a sum over 40 codes means
  // an average of 100 to 149.
  const OpTensor m2 = random_words({1, 1, 2, 64}, 40 * 100, 40 * 50);
  const OpTensor m3 = random_words({1, 1, 3, 32}, 40 * 20000, 40 * 1000);
  const OpTensor eps = konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{1e-3f}));
  const OpTensor sf = konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{0.05f}));
  // Both buffers hold three rows back to back, matching the {1, 1, 3, n} shapes below, so the row
  // stride in the loops must equal n: 1024 for the 8-bit form, 64 for the 16-bit one.
  std::vector<uint32_t> nv8(3 * 1024), nv16(3 * 64);
  for (uint32_t t = 0; t < 1024; ++t) {
    // Going through uint16_t keeps the sign bits out of the upper half: -7680 becomes 0xE200 and
    // the packed word is 0xE200E200. Without it, a | (a << 16) would leave the upper half at
    // 0xFFFF.
    const uint32_t a = uint16_t(-int32_t(64 * 120));
    nv8[t] = a | (a << 16);
    nv8[1024 + t] = 30000;
    nv8[2048 + t] = 1;
  }
  for (uint32_t t = 0; t < 64; ++t) {
    // The product -983040000 still fits a signed 32-bit int, so it is formed exactly before its
    // bit pattern is stored as unsigned.
    nv16[t] = uint32_t(-32768 * 30000);
    nv16[64 + t] = 40000;
    nv16[128 + t] = uint32_t(-3);
  }
  // Gamma is 128 halfwords per row, two for each of 64 channels, since 40 channels round up to two
  // chunks of 32. Beta has one word per channel, hence 64.
  std::vector<int16_t> g8(2 * 128), g16(128);
  for (auto& g : g8) g = int16_t(rng() % 64) - 32;
  for (auto& g : g16) g = int16_t(rng() % 200) - 100;
  std::vector<int32_t> b8(4 * 64, 120), b16(64, 30000);
  std::vector<uint32_t> fnv(2 * 1024), gq(64), bq(64);
  for (uint32_t t = 0; t < 1024; ++t) {
    fnv[t] = trisk::ops_int::qf32_encode(120.5f);
    fnv[1024 + t] = trisk::ops_int::qf32_encode(0.03f);
  }
  // The fi tag fixes just the word size, not the encoding: fnv holds qf32_encode words for the
  // 8-bit normalize ops, while fnv16 holds float_bits words for the 16-bit ones. The two must not
  // be swapped.
  std::vector<uint32_t> fnv16(2 * 192);
  for (uint32_t t = 0; t < 192; ++t) {
    fnv16[t] = trisk::ops_int::float_bits(30000.0f);
    fnv16[192 + t] = trisk::ops_int::float_bits(1.0f / 3000.0f);
  }
  for (uint32_t d = 0; d < 64; ++d) {
    // The cast to int comes before the subtraction because rng() is unsigned; 100 - 2000 would
    // otherwise wrap to a huge positive number instead of giving -1900.
    gq[d] = trisk::ops_int::qf32_encode(float(int(rng() % 4000) - 2000));
    bq[d] = trisk::ops_int::qf32_encode(30000.5f);
  }
  const OpTensor NV8 = konst("fi", {1, 1, 3, 1024}, bytes_of(nv8)), NV16 = konst("fi", {1, 1, 3, 64}, bytes_of(nv16));
  const OpTensor G8 = konst("fh", {1, 1, 2, 128}, bytes_of(g8)), B8 = konst("fi", {1, 1, 4, 64}, bytes_of(b8));
  const OpTensor G16 = konst("fh", {1, 1, 1, 128}, bytes_of(g16)), B16 = konst("fi", {1, 1, 1, 64}, bytes_of(b16));
  const OpTensor FNV = konst("fi", {1, 1, 2, 1024}, bytes_of(fnv)), FNV16 = konst("fi", {1, 1, 2, 192}, bytes_of(fnv16));
  const OpTensor GQ = konst("fi", {1, 1, 1, 64}, bytes_of(gq)), BQ = konst("fi", {1, 1, 1, 64}, bytes_of(bq));
  const OpTensor gamma16 = konst("fh", {1, 1, 1, D}, bytes_of(std::vector<int16_t>(D, 300)));
  // Describes an output: konst supplies the tag and dims with no data, and clearing the constant
  // flag stops it from standing for a constant operand.
  auto out = [](std::string tag, std::vector<uint32_t> dims) {
    OpTensor t = konst(std::move(tag), std::move(dims), {});
    t.constant = false;
    return t;
  };
  // Shared by the rows whose input 0 is eps, the "t" operand. That input keeps its "ff" tag in the
  // twin, while every later input goes through tcm().
  const std::vector<bool> eps_first = {true};
  std::vector<Op> ops = {
      {"layernorm_2d_moments", "fi.cB", "Fi.CB", {in8}, out("fi", {1, 1, 2, 32}), false, {}},
      {"layernorm_2d_moments_reshaped", "fi.cB", "Fi.CB", {in8r}, out("fi", {1, 1, 2, 64}), false, {}},
      {"layernorm_2d_normalize_fixedpoint", "cB*2.fi.fh.fi", "CB*2.Fi.Fh.Fi", {in8, NV8, G8, B8},
       out("cB", {1, 1, W, D}), false, {}},
      {"layernorm_2d_normalize_reshaped_fixedpoint", "cB*2.fi.fh.fi", "CB*2.Fi.Fh.Fi", {in8r, NV8, G8, B8},
       out("cB", {1, H, W, D}), false, {}},
      {"layernorm_2d_quant_va_normvals.fixed", "fi.t.ni.nf*3.fi*2", "Fi.t.ni.nf*3.Fi*2",
       {eps, ni(40), nf(0.05f), nf(0.04f), nf(0.01f), m2, m2}, out("fi", {1, 1, 3, 2048}), true, eps_first},
      {"layernorm_2d_quant_va_normvals_reshaped.fixed", "fi.t.ni.nf*3.fi*2", "Fi.t.ni.nf*3.Fi*2",
       {eps, ni(40), nf(0.05f), nf(0.04f), nf(0.01f), m2}, out("fi", {1, 1, 3, 64}), true, eps_first},
      {"layernorm_q16_2d_moments", "fi.cH", "Fi.CH", {in16}, out("fi", {1, 1, 3, 32}), false, {}},
      {"layernorm_q16_2d_moments_reshaped", "fi.cH", "Fi.CH", {in16r}, out("fi", {1, 1, 3, 64}), false, {}},
      {"layernorm_q16_2d_normalize_fixedpoint", "cH*2.fi.fh.fi", "CH*2.Fi.Fh.Fi", {in16r, NV16, G16, B16},
       out("cH", {1, H, W, D}), false, {}},
      {"layernorm_q16_va_normvals_fixedpoint", "fi.t.ni.nf*3.fi*2", "Fi.t.ni.nf*3.Fi*2",
       {eps, ni(40), nf(0.001f), nf(0.0005f), nf(0.01f), m3, m3}, out("fi", {1, 1, 3, 32}), true, eps_first},
      {"layernorm_q16_va_normvals_fixedpoint", "fi.t.ni.ff*3.fi*2", "Fi.t.ni.Ff*3.Fi*2",
       {eps, ni(40), sf, sf, sf, m3}, out("fi", {1, 1, 3, 32}), true, eps_first},
      {"rmsnorm_q16_normvals", "fi.t.ni.ff.fi*2", "Fi.t.ni.Ff.Fi*2", {eps, ni(40), sf, m2}, out("fi", {1, 1, 1, 64}),
       true, eps_first},
      {"rmsnorm_q16_normvals", "fi.t.ni.nf.fi*2", "Fi.t.ni.nf.Fi*2", {eps, ni(40), nf(0.05f), m2, m2},
       out("fi", {1, 1, 1, 64}), true, eps_first},
      {"rmsnorm_quant_8_normvals", "ff.t.ni.ff.fi*2", "Ff.t.ni.Ff.Fi*2", {eps, ni(40), sf, m2}, out("ff", {1, 1, 1, 64}),
       true, eps_first},
      {"layernorm_2d_adjust_gamma_q16", "fh*2", "", {gamma16}, out("fh", {1, 1, 1, 2 * D}), false, {}},
      {"layernorm_2d_adjust_gamma_q16.flat", "fh*2", "", {gamma16}, out("fh", {1, 1, 1, D}), false, {}},
      {"layernorm_2d_quant_va_normvals", "fi.t.ni.nf*2.fi*2", "Fi.t.ni.nf*2.Fi*2",
       {eps, ni(40), nf(0.05f), nf(1.0f), m2, m2}, out("fi", {1, 1, 2, 2048}), true, eps_first},
      {"layernorm_2d_quant_va_normvals_reshaped", "fi.t.ni.nf*2.fi*2", "Fi.t.ni.nf*2.Fi*2",
       {eps, ni(40), nf(0.05f), nf(1.0f), m2}, out("fi", {1, 1, 2, 64}), true, eps_first},
      {"layernorm_q16_2d_va_normvals", "fi.t.ni.nf*2.fi*2", "Fi.t.ni.nf*2.Fi*2",
       {eps, ni(40), nf(0.001f), nf(1.0f), m3}, out("fi", {1, 1, 2, 1024}), true, eps_first},
      {"layernorm_q16_2d_va_normvals_reshaped_ref", "fi.t.ni.nf*2.fi*2", "Fi.t.ni.nf*2.Fi*2",
       {eps, ni(40), nf(0.001f), nf(1.0f), m3, m3}, out("fi", {1, 1, 2, 32}), true, eps_first,
       "layernorm_q16_2d_va_normvals_reshaped.tcm_ref"},
      {"layernorm_q16_2d_va_normvals_reshaped", "fi.t.ni.nf*2.fi*2", "Fi.t.ni.nf*2.Fi*2",
       {eps, ni(40), nf(0.001f), nf(1.0f), m3, m3}, out("fi", {1, 1, 2, 32}), true, eps_first},
      {"layernorm_2d_normalize", "cB*2.fi*3", "CB*2.Fi*3", {in8, FNV, GQ, BQ}, out("cB", {1, 1, W, D}), false, {}},
      {"layernorm_2d_normalize_reshaped", "cB*2.fi*3", "CB*2.Fi*3", {in8r, FNV, GQ, BQ}, out("cB", {1, H, W, D}), false,
       {}},
      {"layernorm_q16_2d_normalize", "cH*2.fi*3", "CH*2.Fi*3", {in16, FNV16, GQ, BQ}, out("cH", {1, 1, W, D}), false,
       {}},
      {"layernorm_q16_2d_normalize_reshaped", "cH*2.fi*3", "CH*2.Fi*3", {in16r, FNV16, GQ, BQ}, out("cH", {1, H, W, D}),
       false, {}},
  };
  for (auto const& op : ops) {
    SCOPED_TRACE(op.name + "@" + op.codes);
    // The flag stays on the runner between runs, so it is set for every row, before the DDR run,
    // and also covers the twin. In the variadic rows the same "fi*2" signature is given one
    // moments tensor or two.
    runner.variadic = op.variadic;
    auto r = runner.run(op.name + "@" + op.codes, op.inputs, op.output);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // Something was computed: not every byte is the runner's fill.
    EXPECT_NE(std::count(r.elements.begin(), r.elements.end(), uint8_t(0xEE)), std::ptrdiff_t(r.elements.size()));
    if (op.tcm_codes.empty()) continue;
    // Works on a copy in which the tags alone change, so the twin sees the same bytes and shapes
    // as the DDR run.
    std::vector<OpTensor> ins = op.inputs;
    for (size_t i = 0; i < ins.size(); ++i)
      if (!(i < op.keep.size() && op.keep[i])) ins[i].tag = tcm(ins[i].tag);
    OpTensor o = op.output;
    o.tag = tcm(o.tag);
    // The suffix goes after the whole name, so "layernorm_2d_quant_va_normvals.fixed" becomes
    // "layernorm_2d_quant_va_normvals.fixed.tcm". The row with its own tcm_name is the exception,
    // as ".tcm" sits inside that name.
    auto t = runner.run((op.tcm_name.empty() ? op.name + ".tcm" : op.tcm_name) + "@" + op.tcm_codes, ins, o);
    ASSERT_EQ(t.load, 0);
    ASSERT_EQ(t.status, 0);
    // The whole output is compared byte for byte, so the two placements must also agree on which
    // bytes they leave unwritten.
    EXPECT_EQ(t.elements, r.elements);
  }
}

}  // namespace
}  // namespace layernorm_placements_test
}  // namespace ops_int_test

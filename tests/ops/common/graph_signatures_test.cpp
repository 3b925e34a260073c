// Every signature of the family, built from its derived signature into a
// serialized graph, run through the exported interface on tensors with
// partial blocks, and compared with the references.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <random>

#include "float16.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/references.h"

namespace ops_int_test {
namespace graph_signatures_test {
namespace {

// Inputs and outputs share these dims, 2160 elements, so each reference can work index by index.
const std::vector<uint32_t> kDims = {1, 9, 6, 40};

// The case of the last letter carries the sign: "fb" and "fh" are signed, "fB" and "fH" unsigned.
bool is_signed_tag(std::string const& t) { return t.back() == 'b' || t.back() == 'h'; }

// Codes or values of a tensor of the tag, from a seed.
OpTensor make(std::string tag, int32_t offset, float step, uint32_t seed) {
  OpTensor t;
  t.tag = tag;
  t.dims = kDims;
  t.offset = offset;
  t.step = step;
  t.constant = is_crouton(tag);
  std::mt19937 rng(seed);
  const unsigned es = element_bytes(tag);
  t.elements.resize(t.count() * es);
  for (uint32_t i = 0; i < t.count(); ++i) {
    uint8_t* p = &t.elements[i * es];
    if (tag.back() == 'f') {
      // Quarter steps (ties of the halves), some wide values.
      float v = static_cast<float>(static_cast<int>(rng() % 4001) - 2000) * 0.0625f;
      // Hits i = 3, 100, 197 and so on; 97 is odd, so the sign alternates: +1e6, then -1e6. These
      // lie far beyond the 125 either side of zero that the other values span, and drive quantized
      // outputs into both clamps.
      if (i % 97 == 3) v = 1e6f * (i % 2 ? 1 : -1);
      std::memcpy(p, &v, 4);
    } else {
      const uint32_t r = rng();
      std::memcpy(p, &r, es);
    }
  }
  return t;
}

OpTensor shape_of(std::string tag, int32_t offset = 0, float step = 1.0f) {
  OpTensor t;
  t.tag = tag;
  t.dims = kDims;
  t.offset = offset;
  t.step = step;
  return t;
}

int64_t code(OpTensor const& t, uint32_t i) {
  uint8_t const* p = &t.elements[i * element_bytes(t.tag)];
  switch (element_bytes(t.tag)) {
    case 1:
      return is_signed_tag(t.tag) ? int64_t{load<int8_t>(p)} : int64_t{load<uint8_t>(p)};
    case 2:
      return is_signed_tag(t.tag) ? int64_t{load<int16_t>(p)} : int64_t{load<uint16_t>(p)};
    default:
      return load<int32_t>(p);
  }
}

// The real value as the value interfaces read it.
float real(OpTensor const& t, uint32_t i) {
  if (t.tag.back() == 'f') return load<float>(&t.elements[4 * i]);
  if (t.tag.back() == 'e') return static_cast<float>(Float16::from_bits(load<uint16_t>(&t.elements[2 * i])));
  // The difference is taken in 64-bit integers, then rounded to float and multiplied in float.
  // Code 130 with offset 128 and step 0.5 reads as 1.0.
  return static_cast<float>(code(t, i) - t.offset) * t.step;
}

// Stores r as the output's interface write would, into bytes.
void store_real(std::vector<uint8_t>& out, OpTensor const& o, uint32_t i, float r) {
  const unsigned es = element_bytes(o.tag);
  if (o.tag.back() == 'f') {
    std::memcpy(&out[4 * i], &r, 4);
    return;
  }
  // The limits follow from width and sign: one signed byte gives -128 to 127, two unsigned bytes 0
  // to 65535.
  const int64_t lo = is_signed_tag(o.tag) ? -(int64_t{1} << (8 * es - 1)) : 0;
  const int64_t hi = is_signed_tag(o.tag) ? (int64_t{1} << (8 * es - 1)) - 1 : (int64_t{1} << (8 * es)) - 1;
  const int64_t q = fused_quantize(r, 1.0f / o.step, o.offset, lo, hi);
  std::memcpy(&out[es * i], &q, es);
}

// T sets the stride as well as the width, so it has to match the element size of the output tag.
template <class T>
void store(std::vector<uint8_t>& out, uint32_t i, T v) {
  std::memcpy(&out[sizeof(T) * i], &v, sizeof(T));
}

// `element` takes the case as an argument instead of capturing one, because cases are moved and
// copied into the vector and a captured reference would dangle.
struct Case {
  std::string signature;
  OpTensor out;
  std::vector<OpTensor> ins;
  std::function<void(Case const&, std::vector<uint8_t>&, uint32_t)> element;  // expected element i
};

// Only the first letter changes, "fH" to "FH"; uppercasing the last one would turn the signed "fh"
// into an unsigned tag.
std::string tcm(std::string tag) {
  tag[0] = static_cast<char>(std::toupper(tag[0]));
  return tag;
}

// Order matters: the input seeds in `both` derive from the number of cases so far, so inserting a
// case changes the random data of later ones built through `both`.
std::vector<Case> cases() {
  std::vector<Case> c;
  // Adds one case with the tags as given and, if with_tcm is set, a second with the first letter
  // of all tags uppercased. qin needs an offset and step pair for each input tag, since it is
  // indexed by input.
  auto both = [&](std::string impl, std::string out_tag, std::vector<std::string> in_tags, int32_t zo, float so,
                  std::vector<std::pair<int32_t, float>> qin, auto element, bool with_tcm = true) {
    for (int v = 0; v < (with_tcm ? 2 : 1); ++v) {
      Case k;
      std::string ot = v ? tcm(out_tag) : out_tag;
      std::string sig = impl + "@" + ot;
      std::vector<std::string> its;
      for (auto const& t : in_tags) its.push_back(v ? tcm(t) : t);
      k.out = shape_of(ot, zo, so);
      for (size_t j = 0; j < its.size(); ++j)
        k.ins.push_back(make(its[j], qin[j].first, qin[j].second, static_cast<uint32_t>(17 * c.size() + j)));
      // The signature's codes, run-compressed.
      std::vector<std::string> codes = {ot};
      codes.insert(codes.end(), its.begin(), its.end());
      std::string s = impl + "@";
      for (size_t j = 0; j < codes.size();) {
        size_t run = 1;
        while (j + run < codes.size() && codes[j + run] == codes[j]) ++run;
        if (j) s += ".";
        s += codes[j];
        if (run > 1) s += "*" + std::to_string(run);
        j += run;
      }
      k.signature = s;
      k.element = element;
      c.push_back(std::move(k));
    }
  };
  using V = std::vector<uint8_t>;
  // Quantize.
  auto fused8 = [](Case const& k, V& o, uint32_t i) {
    store<uint8_t>(o, i, static_cast<uint8_t>(fused_quantize(real(k.ins[0], i), 1.0f / k.out.step, k.out.offset, 0, 255)));
  };
  both("Quantize_uint8", "fB", {"ff"}, 100, 0.3f, {{0, 1}}, fused8, false);
  both("Quantize", "fB", {"fB"}, 7, 0.75f, {{128, 0.5f}}, fused8);
  both("Quantize", "fB", {"ff"}, 100, 0.3f, {{0, 1}}, [](Case const& k, V& o, uint32_t i) {
    store<uint8_t>(o, i, vector_u8(real(k.ins[0], i), 1.0f / k.out.step, k.out.offset));
  });
  both("Quantize", "fH", {"ff"}, 30000, 0.03f, {{0, 1}}, [](Case const& k, V& o, uint32_t i) {
    store<uint16_t>(o, i, vector_u16(real(k.ins[0], i), 1.0f / k.out.step, k.out.offset));
  });
  auto tile16 = [](Case const& k, V& o, uint32_t i) {
    const bool s = is_signed_tag(k.out.tag);
    // This reference takes the step itself, not its reciprocal. The steps used with it are powers
    // of two, so exact ties can occur: 0.125 at step 0.25 is half a code. The cast to uint16_t
    // below keeps the two's complement bits, -5 becoming 0xFFFB.
    const int64_t q = tile_quantize(real(k.ins[0], i), k.out.step, k.out.offset, s ? -32768 : 0, s ? 32767 : 65535);
    store<uint16_t>(o, i, static_cast<uint16_t>(q));
  };
  both("Quantize_tile", "fH", {"ff"}, 30000, 0.25f, {{0, 1}}, tile16);
  both("Quantize", "cH", {"ff"}, 1000, 0.125f, {{0, 1}}, tile16);
  both("Quantize.crt", "cH", {"ff"}, 65000, 0.5f, {{0, 1}}, tile16);
  both("Quantize", "fh", {"ff"}, -5, 0.0625f, {{0, 1}}, tile16);
  // Requantize and Cast.
  auto requant = [](Case const& k, V& o, uint32_t i) {
    const unsigned es = element_bytes(k.out.tag);
    // In the first case below, code 40600 gives 600 * 0.5 = 300, then 300 / 3 + 300 = 400; low
    // codes go negative and clamp to 0. The limits are unsigned because no signed tag is paired
    // with this reference.
    const float v = k.ins[0].step * static_cast<float>(code(k.ins[0], i) - k.ins[0].offset);
    const int64_t q = fused_quantize(v, 1.0f / k.out.step, k.out.offset, 0, es == 1 ? 255 : 65535);
    std::memcpy(&o[es * i], &q, es);
  };
  both("Requantize", "cH", {"cH"}, 300, 3.0f, {{40000, 0.5f}}, requant);
  both("Requantize", "fH", {"fH"}, 20, 0.01f, {{1000, 0.001f}}, requant);
  // With these parameters the cast multiplies the code by 256: 130 gives 2 * 256 + 32768 = 33280.
  // The 16-bit to 8-bit cast below takes 33280 back to 130.
  both("Cast", "fH", {"fB"}, 32768, 1.0f / 256, {{128, 1.0f}}, requant, false);
  both("Cast", "cH", {"cB"}, 32768, 1.0f / 256, {{128, 1.0f}}, requant, false);
  both("Cast", "cB", {"cH"}, 128, 256.0f, {{32768, 1.0f}}, requant, false);
  // The generic instance on a mixed pair: flat 16-bit from an 8-bit crouton.
  for (std::string impl : {"Requantize", "Cast"}) {
    // Written out by hand because `both` would spell the real tags into the signature instead of
    // t. The fixed seed gives both ops the same input.
    Case k{impl + "@t*2", shape_of("fH", 5, 0.1f), {make("cB", 9, 0.7f, 5)}, requant};
    c.push_back(k);
  }
  // Elementwise.
  auto ew = [](auto f) {
    // f is captured by value because the returned lambda outlives this call. f runs on real values
    // in float, and its result is quantized for an integer output or stored unchanged for a float
    // one.
    return [f](Case const& k, V& o, uint32_t i) { store_real(o, k.out, i, f(real(k.ins[0], i), real(k.ins[1], i))); };
  };
  auto add = ew([](float x, float y) { return x + y; });
  auto mul = ew([](float x, float y) { return x * y; });
  both("Add", "ff", {"ff", "ff"}, 0, 1, {{0, 1}, {0, 1}}, add);
  both("Add", "fH", {"fH", "fH"}, 30000, 0.05f, {{30000, 0.04f}, {1000, 0.03f}}, add);
  both("Mul", "ff", {"ff", "ff"}, 0, 1, {{0, 1}, {0, 1}}, mul, false);
  both("Mul", "FH", {"FH", "FH"}, 1000, 0.5f, {{32768, 0.001f}, {32768, 0.002f}}, mul, false);
  both("Mul", "CH", {"CH", "CH"}, 1000, 0.5f, {{32768, 0.001f}, {32768, 0.002f}}, mul, false);
  {
    // `both` uppercases all tags or none, so a mixed pairing has to be built directly.
    Case k{"Mul@FH*2.fH", shape_of("FH", 1000, 0.5f), {make("FH", 32768, 0.001f, 1), make("fH", 32768, 0.002f, 2)}, mul};
    c.push_back(k);
  }
  both("Sub", "ff", {"ff", "ff"}, 0, 1, {{0, 1}, {0, 1}}, ew([](float x, float y) { return x - y; }), false);
  both("Div", "ff", {"ff", "ff"}, 0, 1, {{0, 1}, {0, 1}}, ew([](float x, float y) { return y == 0 ? 255.0f : x / y; }),
       false);
  both("FloorDiv", "ff", {"ff", "ff"}, 0, 1, {{0, 1}, {0, 1}},
       ew([](float x, float y) { return y == 0 ? 255.0f : std::floor(x / y); }), false);
  both("Minimum", "ff", {"ff", "ff"}, 0, 1, {{0, 1}, {0, 1}}, ew([](float x, float y) { return std::min(x, y); }), false);
  both("Maximum", "ff", {"ff", "ff"}, 0, 1, {{0, 1}, {0, 1}}, ew([](float x, float y) { return std::max(x, y); }), false);
  both("Modulo", "ff", {"ff", "ff"}, 0, 1, {{0, 1}, {0, 1}}, ew([](float x, float y) {
         if (y == 0) return 255.0f;
         // The quotient is floored, but product and remainder are truncated: for 7.5 and 2, q = 3,
         // p = 6, and the remainder 1.5 becomes 1. The float casts round each intermediate to
         // single precision, and dropping one could change the result.
         const double q = std::floor(static_cast<double>(static_cast<float>(x / y)));
         const double p = std::trunc(static_cast<float>(y * static_cast<float>(q)));
         return static_cast<float>(std::trunc(static_cast<float>(x - static_cast<float>(p))) + 0.0);  // an integer has no -0
       }),
       false);
  both("SquaredDifference", "ff", {"ff", "ff"}, 0, 1, {{0, 1}, {0, 1}},
       ew([](float x, float y) { return (x - y) * (x - y); }), false);
  // The any-type instances: an 8-bit output from a float and a 16-bit input.
  for (std::string op : {"Add", "Sub", "Mul", "Div", "FloorDiv", "Minimum", "Maximum", "SquaredDifference"}) {
    std::function<float(float, float)> f = [op](float x, float y) -> float {
      if (op == "Add") return x + y;
      if (op == "Sub") return x - y;
      if (op == "Mul") return x * y;
      if (op == "Div") return y == 0 ? 255.0f : x / y;
      if (op == "FloorDiv") return y == 0 ? 255.0f : std::floor(x / y);
      if (op == "Minimum") return std::min(x, y);
      if (op == "Maximum") return std::max(x, y);
      return (x - y) * (x - y);
    };
    // The output covers -64 to 63.5, so larger results clamp: the 255 of a zero divisor would be
    // code 638 and ends up as 255. The seeds are fixed, so these ops all see the same inputs.
    Case k{op + "@t*3", shape_of("fB", 128, 0.5f), {make("ff", 0, 1, 3), make("fH", 32768, 0.01f, 4)}, ew(f)};
    c.push_back(k);
  }
  // Dequantize.
  auto exact = [](Case const& k, V& o, uint32_t i) {
    // Exact in double: a code difference of at most 17 bits times a 24-bit step. The one rounding
    // is the conversion to float, with ties away from zero.
    const double v = static_cast<double>(code(k.ins[0], i) - k.ins[0].offset) * k.ins[0].step;
    store<float>(o, i, to_float_ties_away(v));
  };
  auto half_step = [](Case const& k, V& o, uint32_t i) {
    // The step is rounded to half precision first, and it shows: 0.3 becomes about 0.30005, so a
    // code 10 above the offset gives about 3.0005, not 3.
    const double v = static_cast<double>(code(k.ins[0], i) - k.ins[0].offset) * to_half(k.ins[0].step);
    store<float>(o, i, static_cast<float>(v));
  };
  both("Dequantize", "ff", {"fH"}, 0, 1, {{31000, 1.7f}}, exact);
  both("Dequantize", "ff", {"cH"}, 0, 1, {{70, 0.0123f}}, exact);
  both("Dequantize", "ff", {"fB"}, 0, 1, {{100, 0.3f}}, exact);
  both("Dequantize", "ff", {"cB"}, 0, 1, {{100, 1.5f}}, exact);
  both("Dequantize", "ff", {"fb"}, 0, 1, {{-3, 0.3f}}, half_step);
  both("Dequantize", "ff", {"cb"}, 0, 1, {{5, 0.3f}}, half_step);
  {
    Case k{"Dequantize@ff.t", shape_of("ff"), {make("cB", 100, 0.3f, 9)},
           [](Case const& k, V& o, uint32_t i) { store<float>(o, i, real(k.ins[0], i)); }};
    c.push_back(k);
  }
  auto half16 = [](Case const& k, V& o, uint32_t i) {
    const double v = static_cast<double>(code(k.ins[0], i) - k.ins[0].offset) * k.ins[0].step;
    store<uint16_t>(o, i, half_bits(to_half(v)));
  };
  auto half8 = [](Case const& k, V& o, uint32_t i) {
    // Unlike half16, this rounds the step to half precision first and passes the offset through 16
    // signed bits; 128 is unaffected, but an offset above 32767 would wrap.
    const double v = static_cast<double>(code(k.ins[0], i) - static_cast<int16_t>(k.ins[0].offset)) *
                     to_half(k.ins[0].step);
    store<uint16_t>(o, i, half_bits(to_half(v)));
  };
  both("Dequantize", "fe", {"fH"}, 0, 1, {{30000, 0.01f}}, half16);
  both("Dequantize_good", "ce", {"cH"}, 0, 1, {{30000, 0.01f}}, half16);
  both("Dequantize_fallback", "ce", {"cH"}, 0, 1, {{30000, 0.01f}}, half16);
  both("Dequantize", "fe", {"fB"}, 0, 1, {{128, 0.37f}}, half8);
  both("Dequantize", "ce", {"cB"}, 0, 1, {{128, 0.37f}}, half8);
  auto fp32 = [](Case const& k, V& o, uint32_t i) {
    // The same product as in `exact`, but the plain cast rounds ties to even, so the two
    // references can differ in the last bit.
    store<float>(o, i, static_cast<float>(static_cast<double>(code(k.ins[0], i) - k.ins[0].offset) * k.ins[0].step));
  };
  both("Dequantize_better", "ff", {"fH"}, 0, 1, {{30000, 0.0007f}}, fp32);
  {
    Case k{"Dequantize_better@ff.FH", shape_of("ff"), {make("FH", 12, 3.3f, 11)}, fp32};
    c.push_back(k);
  }
  return c;
}

TEST(QuantizedFamilyGraphs, EverySignatureRunsThroughTheInterfaceWithTheReferenceResults) {
  OpRunner runner;
  std::set<std::string> seen;
  for (Case const& k : cases()) {
    seen.insert(k.signature);
    auto r = runner.run(k.signature, k.ins, k.out);
    ASSERT_EQ(r.load, 0) << k.signature;
    ASSERT_EQ(r.status, 0) << k.signature;
    std::vector<uint8_t> expected(r.elements.size());
    for (uint32_t i = 0; i < k.out.count(); ++i) k.element(k, expected, i);
    const unsigned es = element_bytes(k.out.tag);
    for (uint32_t i = 0; i < k.out.count(); ++i) {
      // Compared as bytes, not as numbers, so -0 against +0 counts as a mismatch.
      if (std::memcmp(&expected[es * i], &r.elements[es * i], es) != 0) {
        uint32_t e = 0, g = 0;
        std::memcpy(&e, &expected[es * i], es);
        std::memcpy(&g, &r.elements[es * i], es);
        ADD_FAILURE() << k.signature << ": element " << i << " is 0x" << std::hex << g << ", expected 0x" << e;
        // One report per signature, then on to the next; a failed load or status above ends the
        // whole test instead.
        break;
      }
    }
  }
  // The set holds distinct signatures, so a duplicate would lower the count. Adding or removing a
  // signature means changing this number.
  EXPECT_EQ(seen.size(), 73u) << "every signature of the derived table";
}

}  // namespace
}  // namespace graph_signatures_test
}  // namespace ops_int_test

// Per-channel scale preparation: every word against encoders written here
// from the field tables, the edge cases as tables, random scales across the
// exponent range, each op from its derived signature through the exported
// interface, and every refusal leaving the outputs as they were.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv_prep/conv_opt_scales.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv_opt_scales_test {
namespace {

// Bit casts keep the exact pattern, including signed zeros and NaN payloads, which comparing float
// values would lose.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float real(uint32_t b) { return std::bit_cast<float>(b); }

// value placed at bit `lo`, `width` bits of it.
uint32_t field(uint64_t value, unsigned lo, unsigned width) {
  // The mask drops every bit above the field, so an exponent sum wraps by itself: 1.0 has exponent
  // 127, and 127 + 25 = 152 lands in a 5-bit field as 152 - 128 = 24. Building the mask in 64 bits
  // also keeps a width of 32 well defined.
  return static_cast<uint32_t>((value & ((uint64_t{1} << width) - 1)) << lo);
}

// The biased exponent (0 to 255) and the 23-bit fraction, without the hidden leading one.
struct Fp {
  uint32_t e, m;
};
// Adds half of the lowest kept bit to the whole pattern, so a carry out of the fraction raises the
// exponent without a special case. For example 0x3FFFFFFF + 0x1000 = 0x40000FFF gives e = 128 and
// kept fraction bits of 0. Masking the exponent with 0xFF drops the sign. Zero, infinity and NaN
// patterns go through the same steps as any other.
Fp rounded(uint32_t x, uint32_t add) {
  const uint32_t b = x + add;
  return {(b >> 23) & 0xFF, b & 0x7FFFFF};
}
uint32_t bit(uint32_t v, unsigned i) { return (v >> i) & 1; }
// Both ends are inclusive. The range must span fewer than 32 bits, because the mask is built with
// a 32-bit shift of hi - lo + 1.
uint32_t bits_range(uint32_t v, unsigned lo, unsigned hi) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1); }

// The formats of the scale-word table.
uint32_t S1(uint32_t x) {
  // Ten fraction bits survive, 13 to 22, so the rounding constant is half of bit 13.
  const Fp f = rounded(x, 0x1000);
  return field(bits_range(f.m, 13, 22), 0, 10) | field(f.e + 25, 10, 5) | field(1, 22, 1);
}
// Keeps 21 fraction bits over two words: the top ten go to the second word, the next ten to the
// low end of the first, and the last one to bit 31 of the first. Adding 2 is half of that last
// bit. A g of 1 raises the exponent field by 8, again modulo 32.
std::pair<uint32_t, uint32_t> S2(uint32_t x, unsigned g) {
  const Fp f = rounded(x, 2);
  return {field(bits_range(f.m, 3, 12), 0, 10) | field(f.e + 25 + 8 * g, 10, 5) | field(1, 22, 1) |
              field(bit(f.m, 2), 31, 1),
          field(bits_range(f.m, 13, 22), 0, 10)};
}
// Splits a 22-bit significand, hidden one at bit 21, over two words. Bit 21 itself has no field,
// so a shifted value needs the flag at bit 16 of the second word to say that the leading one now
// sits among the stored bits. For 1.0 with off = -95, k is 32, the shift is 1 and q is 1 << 20,
// which sets the top fraction bit of the second word. The low byte of u goes to the first word and
// its next byte to the second.
std::pair<uint32_t, uint32_t> V2(uint32_t x, int off, uint32_t u) {
  const Fp f = rounded(x, 2);
  const int k = static_cast<int>(f.e) + off;
  int sh = k - 31;
  // A shift of 22 already turns the 22-bit significand into 0, so a larger one would add nothing
  // and could reach the undefined range of 32 and up.
  sh = sh < 0 ? 0 : sh > 22 ? 22 : sh;
  const uint32_t q = ((1u << 21) + (f.m >> 2)) >> sh;
  // Only the upper end is clamped. A negative k passes through and wraps in the field mask, with
  // no shift applied.
  const int fld = k > 31 ? 31 : k;
  return {field(bits_range(q, 1, 10), 0, 10) | field(static_cast<uint32_t>(fld), 10, 5) | field(1, 22, 1) |
              field(u, 23, 8) | field(bit(q, 0), 31, 1),
          field(bits_range(q, 11, 20), 0, 10) | field(sh != 0, 16, 1) | field(u >> 8, 23, 8)};
}
// One word with a 20-bit significand, hidden one at bit 19. The shift runs the other way from V2:
// a negative k moves the significand right and stores exponent 0, while a k above 31 wraps in its
// field. The low nine bits of q fill bits 23 to 31, which leaves no room for u.
uint32_t V1a(uint32_t x, int off) {
  const Fp f = rounded(x, 8);
  const int k = static_cast<int>(f.e) + off;
  // The cap at 31 keeps the shift defined for a 32-bit value, and it already clears all 20 bits of
  // q.
  const int sh = k >= 0 ? 0 : -k > 31 ? 31 : -k;
  const uint32_t q = ((1u << 19) + (f.m >> 4)) >> sh;
  return field(bits_range(q, 9, 18), 0, 10) | field(static_cast<uint32_t>(k < 0 ? 0 : k), 10, 5) |
         field(sh != 0, 16, 1) | field(1, 22, 1) | field(q, 23, 9);
}
// Like V1a but with a 12-bit significand, so that eight bits of u fit at bits 23 to 30. When bit19
// is set, bit 22 and the whole u field, nine bits together, stay 0, while bit 31 still carries the
// lowest bit of q.
uint32_t V1b(uint32_t x, int off, uint32_t u, bool bit19) {
  const Fp f = rounded(x, 0x800);
  const int k = static_cast<int>(f.e) + off;
  const int sh = k >= 0 ? 0 : -k > 31 ? 31 : -k;
  const uint32_t q = ((1u << 11) + (f.m >> 12)) >> sh;
  return field(bits_range(q, 1, 10), 0, 10) | field(static_cast<uint32_t>(k < 0 ? 0 : k), 10, 5) |
         field(sh != 0, 16, 1) | (bit19 ? 0 : field(1, 22, 1) | field(u, 23, 8)) | field(bit(q, 0), 31, 1);
}

// DERIVED from the op functions' operand types; the size codes from the op objects.
TEST(ConvScaleSignatures, TheRegisteredSignaturesAndSizeCodes) {
  trisk::register_builtin_ops();
  // The key joins name and signature because several implementations share one name, such as the
  // four weight types of conv_scale_from_weights.
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path comes with a length and is built into a string from both. The names and signatures
    // are read as terminated strings at offsets into their pools.
    if (std::string(rec->short_path, rec->short_path_len) != "conv_prep/conv_opt_scales.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off)] =
          rec->impls[i].size_align_code & 0xFF;
  }
  const std::string n = "q::ConvLayer.opt.";
  // In a signature the first type is the output, and "*3" repeats the type before it. In this
  // table the code rises by 0x10 with each input: 0x42 for one input up to 0x72 for four.
  const std::map<std::string, uint32_t> want = {
      {n + "conv_scale_from_weights ConvLayer.opt.conv_scale_from_weights@ff.fB", 0x42},
      {n + "conv_scale_from_weights ConvLayer.opt.conv_scale_from_weights@ff.FB", 0x42},
      {n + "conv_scale_from_weights ConvLayer.opt.conv_scale_from_weights@ff.fH", 0x42},
      {n + "conv_scale_from_weights ConvLayer.opt.conv_scale_from_weights@ff.FH", 0x42},
      {n + "combine_scales ConvLayer.opt.combine_scales@ff*3.t", 0x62},
      {n + "combine_scales_shape ConvLayer.opt.combine_scales_shape@ff*3.s4", 0x62},
      {n + "combine_scales_updateable ConvLayer.opt.combine_scales_updateable@fs.ff*2.t", 0x62},
      {"q::invscale_to_qi32 invscale_to_qi32@fs.ff", 0x42},
      {n + "scale_convert ConvLayer.opt.scale_convert@fi.ff.t", 0x52},
      {n + "scale_convert ConvLayer.opt.scale_convert@fi.ff.t*2.ni", 0x72},
      {n + "scale_convert_shape ConvLayer.opt.scale_convert_shape@fi.ff.s4.t.ni", 0x72},
      {n + "scale_convert_updateable ConvLayer.opt.scale_convert_updateable@fs.ff.t", 0x52},
      {n + "scale_convert_updateable ConvLayer.opt.scale_convert_updateable@fs.ff.t*2.ni", 0x72},
      {n + "scale_convert_v73 ConvLayer.opt.scale_convert_v73@fi.ff.t", 0x52},
  };
  // Comparing whole maps makes an additional op fail the test just as a missing or renamed one
  // does.
  EXPECT_EQ(got, want);
}

TEST(ConvScaleWords, TheKnownCasesAndFieldEdges) {
  using namespace conv_opt_scales;
  // S1 of 1.0: mantissa 0, exponent field 24, bit 22; of 0.5: field 23.
  EXPECT_EQ(s1_word(bits(1.0f)), (24u << 10) | (1u << 22));
  EXPECT_EQ(s1_word(bits(0.5f)), (23u << 10) | (1u << 22));
  EXPECT_EQ(s1_word(bits(-1.0f)), s1_word(bits(1.0f)));  // the sign is dropped
  // Zero gets no special case: exponent 0 gives the field 0 + 25, and bit 22 is set as usual.
  EXPECT_EQ(s1_word(0), (25u << 10) | (1u << 22));
  // Rounding carries into the exponent: all fraction bits set.
  const uint32_t near2 = 0x3FFFFFFFu;  // just below 2.0
  EXPECT_EQ(s1_word(near2), S1(near2));
  EXPECT_EQ(s1_word(near2) & 0x3FF, 0u);
  EXPECT_EQ((s1_word(near2) >> 10) & 31, 25u);  // 2.0
  // S1 and S2 wrap modulo 32: exponent 7 + 25 = 32 -> 0.
  EXPECT_EQ((s1_word(7u << 23) >> 10) & 31, 0u);
  uint32_t a, b;
  // The true argument adds 8 to the exponent field: 127 + 25 + 8 = 160, a multiple of 32, so the
  // field becomes 0 and only bit 22 remains.
  s2_words(bits(1.0f), true, &a, &b);
  EXPECT_EQ(a, ((152u + 8) % 32 << 10) | (1u << 22));
  EXPECT_EQ(b, 0u);
  // V2 caps the field at 31 and shifts; below 0 it wraps.
  struct V2Case {
    uint32_t x;
    int off;
    uint32_t shift;
  };
  // The values of k are 32, 31, 48, 131 and -68. They cover a shift of 1, the last exponent
  // without a shift, a shift of 17, the cap (131 - 31 = 100 becomes 22) and a negative k that
  // wraps.
  for (V2Case c : {V2Case{bits(1.0f), -95, 1}, V2Case{bits(1.0f), -96, 0}, V2Case{bits(65536.0f), -95, 17},
                   V2Case{bits(1e30f), -95, 22}, V2Case{bits(1e-30f), -95, 0}}) {
    uint32_t w0, w1;
    v2_words(c.x, c.off, 0xABCD, &w0, &w1);
    EXPECT_EQ(std::make_pair(w0, w1), V2(c.x, c.off, 0xABCD)) << c.x;
    // Only whether a shift took place is visible in the word. The amount itself is covered by the
    // comparison with V2 above.
    EXPECT_EQ((w1 >> 16) & 1, c.shift != 0 ? 1u : 0u);
  }
  uint32_t w0, w1;
  v2_words(bits(1.0f), -95, 0, &w0, &w1);  // k = 32: shifted by 1, field 31
  EXPECT_EQ((w0 >> 10) & 31, 31u);
  v2_words(bits(1e-30f), -95, 0, &w0, &w1);  // k < 0 wraps
  // The remainder in C++ takes the sign of the dividend, so 32 is added before the second
  // remainder: -68 % 32 is -4, which becomes 28.
  EXPECT_EQ((w0 >> 10) & 31, static_cast<uint32_t>(((int(rounded(bits(1e-30f), 2).e) - 95) % 32 + 32) % 32));
  // V1a / V1b shift below 0 and wrap above 31.
  EXPECT_EQ(v1a_word(bits(1.0f), -103), V1a(bits(1.0f), -103));
  // 127 - 103 = 24, which is in range and needs neither a shift nor a wrap.
  EXPECT_EQ((v1a_word(bits(1.0f), -103) >> 10) & 31, 24u);
  EXPECT_EQ((v1a_word(bits(1.0f), -95) >> 10) & 31, 0u);  // 32 wraps
  EXPECT_EQ((v1a_word(bits(1.0f), -130) >> 16) & 1, 1u);  // shifted by 3
  // k is 127 - 130 = -3, so the hidden one moves from bit 19 to bit 16, and taking bits 9 to 18
  // leaves 0x80.
  EXPECT_EQ(v1a_word(bits(1.0f), -130) & 0x3FF, (0x80000u >> 3 >> 9) & 0x3FF);
  EXPECT_EQ(v1b_word(bits(1.5f), -103, 0x12, false), V1b(bits(1.5f), -103, 0x12, false));
  EXPECT_EQ(v1b_word(bits(1.5f), -103, 0x12, true) & 0x7FC00000u, 0u);  // bit 19: the nine bits 0
  // k is -173 and the shift stops at 31. The significand and the exponent field are both 0, so bit
  // 16 is the one bit left among the low 17.
  EXPECT_EQ(v1b_word(bits(1.0f), -300, 0, false) & 0x1FFFF, 1u << 16);  // shifted by 31 -> 0
}

TEST(ConvScaleWords, RandomScalesAcrossTheExponentRange) {
  using namespace conv_opt_scales;
  // A fixed seed makes a failing value come back on every run.
  std::mt19937 rng(71);
  for (int i = 0; i < 20000; ++i) {
    // NaN, infinity and subnormal patterns occur too. They cause no trouble because both sides are
    // compared as integers.
    const uint32_t x = rng();  // any sign, exponent and fraction (rounding carries included)
    // Gives -95 down to -109, the span of the offsets in the path table below.
    const int off = -95 - static_cast<int>(rng() % 15);
    const uint32_t u = rng() & 0xFFFF;
    ASSERT_EQ(s1_word(x), S1(x)) << x;
    uint32_t a, b;
    // Bit 0 of i picks g and bit 1 picks the bit19 flag further down, so all four combinations
    // take turns.
    s2_words(x, i & 1, &a, &b);
    ASSERT_EQ(std::make_pair(a, b), S2(x, i & 1)) << x;
    v2_words(x, off, u, &a, &b);
    ASSERT_EQ(std::make_pair(a, b), V2(x, off, u)) << x;
    ASSERT_EQ(v1a_word(x, off), V1a(x, off)) << x;
    ASSERT_EQ(v1b_word(x, off, u, i & 2), V1b(x, off, u, i & 2)) << x;
  }
}

TEST(ConvScaleWords, TheV73PathAndOffsetTable) {
  using conv_opt_scales::V73Path;
  // The inputs of the choice, then the expected path and the offset that is added to the biased
  // exponent. With -103, a scale of 1.0 gets 127 - 103 = 24.
  struct Case {
    uint32_t n_in, n_out, f;
    int32_t s;
    V73Path path;
    int off;
  };
  // Neighbouring rows mostly differ in one input, so a failure points at one condition. With 32
  // channels on both sides, the B1 rows have s = 1 together with bit 5 or bit 18, and the rows
  // with s = 0 or s = 2 are B2. The offset varies within one path, so it is checked separately.
  const Case cases[] = {
      {32, 64, 0, 2, V73Path::A, -103},           // the documented case: path A
      {32, 32, 0, 2, V73Path::B2, -103},          // the same at 32: B2 (s != 1)
      {32, 64, 0x40, 2, V73Path::A, -95},         // bit 6
      {32, 64, 0x8010, 1, V73Path::A, -105},      //
      {32, 64, 0x1C010, 1, V73Path::A, -103},     //
      {32, 64, 0, 0, V73Path::B2, -103},          // s = 0 is never A
      {32, 32, 0x10, 0, V73Path::B2, -107},       // (f & 0x1C000) != 0x8000
      {32, 32, 0x10 | 0x8000, 0, V73Path::B2, -109},
      {32, 32, 0x10 | 0x8000 | 0x100000, 0, V73Path::B2, -108},
      {32, 32, 0x10 | 0x8000 | 0x300000, 0, V73Path::B2, -109},
      {32, 32, 0x10, 2, V73Path::B2, -103},       // s != 0 without bit 5
      {32, 32, 0x30, 1, V73Path::B1, -107},       // s = 1 and bit 5: B1
      {32, 32, 0x40000, 1, V73Path::B1, -103},    // s = 1 and bit 18: B1
      {32, 32, 0x40000, 2, V73Path::B2, -103},
  };
  for (Case const& c : cases) {
    const auto got = conv_opt_scales::v73_choice(c.n_in, c.n_out, c.f, c.s);
    EXPECT_EQ(got.path, c.path) << std::hex << c.f << " s " << c.s;
    EXPECT_EQ(got.offset, c.off) << std::hex << c.f << " s " << c.s;
  }
}

// The quotient of single precision, rounded half away from zero.
int64_t model_inverse(float x) {
  // The division stays in single precision because its rounding is part of the expected result.
  // The quotient is widened before adding 0.5, since in float a value just below 0.5 plus 0.5
  // would round up to 1.0. There is no saturation here, so the model suits only quotients that fit
  // 32 bits, as those of factors from 1 upwards do.
  const float q = 65536.0f / x;
  const double r = std::floor(std::fabs(double{q}) + 0.5);
  return q < 0 ? -static_cast<int64_t>(r) : static_cast<int64_t>(r);
}

TEST(ConvScaleMultipliers, FactorsOneToTwoToTheSixteenthWithExactHalves) {
  using conv_opt_scales::inverse_q16;
  EXPECT_EQ(inverse_q16(1.0f), 65536);
  EXPECT_EQ(inverse_q16(2.0f), 32768);
  EXPECT_EQ(inverse_q16(3.0f), 21845);
  EXPECT_EQ(inverse_q16(65536.0f), 1);
  EXPECT_EQ(inverse_q16(-3.0f), -21845);
  EXPECT_EQ(inverse_q16(131072.0f), 1);  // 0.5 rounds away
  EXPECT_EQ(inverse_q16(-131072.0f), -1);
  // Non-finite and out-of-range quotients: NaN 0, saturation.
  EXPECT_EQ(inverse_q16(0.0f), INT32_MAX);
  // 65536 / -0.0 is minus infinity, so the sign of zero decides which end the result saturates to.
  EXPECT_EQ(inverse_q16(-0.0f), INT32_MIN);
  EXPECT_EQ(inverse_q16(1e-30f), INT32_MAX);
  EXPECT_EQ(inverse_q16(std::nanf("")), 0);
  // 65536 divided by infinity is 0, an ordinary quotient that needs no special case.
  EXPECT_EQ(inverse_q16(INFINITY), 0);
  std::mt19937 rng(7);
  int halves = 0;
  for (int i = 0; i < 200000; ++i) {
    // The fraction is a multiple of 2^-23, so the sum is exact and every factor in [1, 65536) can
    // be drawn. The quotients then lie above 1 and up to 65536.
    const float x = std::ldexp(1.0f + static_cast<float>(rng() % (1u << 23)) / (1u << 23), static_cast<int>(rng() % 16));
    const float q = 65536.0f / x;
    halves += q - std::floor(q) == 0.5f;
    ASSERT_EQ(inverse_q16(x), model_inverse(x)) << x;
  }
  // Factors whose quotient is exactly k + 0.5: 65536 / (k + 0.5) for k + 0.5
  // with few significant bits.
  for (float h : {1.5f, 2.5f, 3.5f, 6.5f, 12.5f, 1024.5f, 32767.5f}) {
    const float x = 65536.0f / h;
    const float q = 65536.0f / x;
    // x is itself rounded, so dividing again may miss the exact half. Such a value does not test a
    // tie and is skipped.
    if (q - std::floor(q) != 0.5f) continue;
    ++halves;
    EXPECT_EQ(inverse_q16(x), static_cast<int32_t>(std::floor(q)) + 1) << x;
  }
  // Guards against an empty test: if no quotient hit an exact half, the loops above would pass
  // without trying the tie rule.
  EXPECT_GT(halves, 0);
}

// ---- the ops through the exported interface ----

OpTensor floats_const(std::vector<float> const& v, uint32_t dim) {
  // Resizing pads with 0.0 up to dim, and would cut the list if dim were smaller. The two numbers
  // after the dimensions are the tensor's offset and step.
  std::vector<float> all = v;
  all.resize(dim, 0.0f);
  return OpTensor{"ff", {1, 1, 1, dim}, 0, 1.0f, bytes_of(all), true};
}
// Takes a raw 32-bit pattern instead of a float, so that a signed value such as s reaches the op
// unconverted.
OpTensor scalar(std::string tag, uint32_t bits_value) {
  OpTensor t{std::move(tag), {1, 1, 1, 1}, 0, 1.0f, std::vector<uint8_t>(4), true};
  std::memcpy(t.elements.data(), &bits_value, 4);
  return t;
}
// Carries its value in the last dimension and has no element bytes. The tests use that dimension
// for an integer as well as for the bit pattern of a float.
OpTensor shape(uint32_t d3) { return OpTensor{"s4", {1, 1, 1, d3}, 0, 1.0f, {}, true}; }
std::vector<uint32_t> words_of(std::vector<uint8_t> const& b) {
  std::vector<uint32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

// The factor of one channel from the documented steps.
float model_factor(int64_t mn, int64_t mx, int64_t zp, bool wide) {
  const int64_t r64 = std::max((wide ? 32639 : 127) * (zp - mn), (wide ? 32768 : 128) * (mx - zp));
  const int32_t r = static_cast<int32_t>(r64);
  const int32_t limit = wide ? 1069514752 : 16256;
  if (r <= limit) return 1.0f;
  const float f = static_cast<float>(static_cast<uint32_t>(r)) / static_cast<float>(limit);
  // Rounds the factor to 11 fraction bits for 8-bit weights and 21 for 16-bit ones. V1b and V2
  // above keep those same numbers of bits.
  return real(wide ? (bits(f) + 2) & ~3u : (bits(f) + 0x800) & ~0xFFFu);
}

TEST(ConvScaleGraphs, RangeFactorsEightAndSixteenBit) {
  trisk::register_builtin_ops();
  OpRunner runner;
  std::mt19937 rng(3);
  for (bool wide : {false, true}) {
    for (bool tcm : {false, true}) {
      struct Case {
        uint32_t rows, dout;
        int32_t zp;
        bool ones;  // every channel within range
      };
      // The depths pad to 160, 64 and 64, so one case has no padding and two have some. The last
      // case stays within the limit in every channel, to bring out the marker.
      for (Case c : {Case{3, 160, 100, false}, Case{2, 40, 0, false}, Case{4, 33, 128, true}}) {
        std::vector<uint8_t> el(c.rows * c.dout * (wide ? 2 : 1));
        // The start values lie outside the 16-bit range, so the first row replaces both of them.
        std::vector<int64_t> mn(c.dout, 1 << 20), mx(c.dout, -1);
        for (uint32_t r = 0; r < c.rows; ++r)
          for (uint32_t o = 0; o < c.dout; ++o) {
            uint32_t v;
            if (c.ones) {
              v = wide ? 128 + rng() % 2 : (r == 0 ? 0 : 255);  // 8-bit: 0..255 around 128 gives 16256
            } else if (o == 0) {
              // Channel 0 gets a range too large for factor 1.0, which makes sure that these cases
              // do not produce the marker by chance.
              v = r == 0 ? 0 : (wide ? 65535 : 254);
            } else {
              v = wide ? rng() & 0xFFFF : rng() & 0xFF;
            }
            mn[o] = std::min<int64_t>(mn[o], v);
            mx[o] = std::max<int64_t>(mx[o], v);
            if (wide) {
              const uint16_t h = static_cast<uint16_t>(v);
              std::memcpy(&el[2 * (r * c.dout + o)], &h, 2);
            } else {
              el[r * c.dout + o] = static_cast<uint8_t>(v);
            }
          }
        const std::string tag = std::string(tcm ? "F" : "f") + (wide ? "H" : "B");
        OpTensor w{tag, {1, 1, c.rows, c.dout}, c.zp, 1.0f, el, true};
        // Rounds up to a multiple of 32, for example 33 to 64. The op must fill the padding
        // channels with 1.0.
        const uint32_t padded = (c.dout + 31) / 32 * 32;
        OpTensor out{"ff", {1, 1, 1, padded}, 0, 1.0f, {}, false};
        auto r = runner.run("ConvLayer.opt.conv_scale_from_weights@ff." + tag, {w}, out);
        ASSERT_EQ(r.load, 0);
        ASSERT_EQ(r.status, 0);
        const auto got = words_of(r.elements);
        bool all_one = true;
        for (uint32_t o = 0; o < padded; ++o) {
          const float f = o < c.dout ? model_factor(mn[o], mx[o], c.zp, wide) : 1.0f;
          all_one &= f == 1.0f;
          // Channel 0 is checked after the loop, because the marker takes its place when all
          // factors are 1.0.
          if (o > 0) {
            EXPECT_EQ(got[o], bits(f)) << tag << " channel " << o;
          }
        }
        // Checks the test data itself: the chosen weights must lead to the case that the table row
        // announces.
        EXPECT_EQ(all_one, c.ones) << tag;
        EXPECT_EQ(got[0], all_one ? conv_opt_scales::kAllOnesMarker : bits(model_factor(mn[0], mx[0], c.zp, wide)));
        if (!wide && !c.ones && c.zp == 0) {
          EXPECT_EQ(got[0], bits(2.0f));  // 0..254 around 0
        }
      }
    }
  }
}

TEST(ConvScaleGraphs, CombinedScalesAndMultipliers) {
  trisk::register_builtin_ops();
  OpRunner runner;
  const float nan = std::nanf("");
  // The first six channels pair ordinary values with a negative one, both zeros, infinity and NaN.
  // Channel 0 gives 2 * 4 * 0.5 = 4.0 and channel 2 gives 1 * 5 * 0.5 = 2.5.
  std::vector<float> a = {2.0f, -1.0f, 0.0f, 3.0f, INFINITY, 0.5f}, b = {4.0f, 3.0f, 5.0f, -0.0f, 2.0f, nan};
  a.resize(64, 1.5f);
  b.resize(40, 0.25f);
  // Tests the pattern as a signed integer: zeros and anything with the sign bit set become 1.0,
  // whereas infinity and a NaN without the sign bit pass through. A float comparison v > 0 would
  // turn that NaN into 1.0 as well.
  auto positive = [](float v) { return static_cast<int32_t>(bits(v)) > 0 ? v : 1.0f; };
  // Expected values are kept as words because a NaN never equals itself as a float. Channels from
  // 40 up have no second factor and use 1.0. The marker replaces the whole first operand by 1.0,
  // while the second still counts.
  auto expect = [&](std::vector<float> const& aa, bool marker, float s) {
    std::vector<uint32_t> w(64);
    for (uint32_t i = 0; i < 64; ++i)
      w[i] = bits((marker ? 1.0f : positive(aa[i])) * (i < 40 ? positive(b[i]) : 1.0f) * s);
    return w;
  };
  OpTensor A = floats_const(a, 64), B = floats_const(b, 40), out{"ff", {1, 1, 1, 64}, 0, 1.0f, {}, false};
  auto r = runner.run("ConvLayer.opt.combine_scales@ff*3.t", {A, B, floats_const({0.5f}, 1)}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(words_of(r.elements), expect(a, false, 0.5f));
  // Here the common scale travels as the bit pattern of 0.25 in a dimension.
  r = runner.run("ConvLayer.opt.combine_scales_shape@ff*3.s4", {A, B, shape(bits(0.25f))}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(words_of(r.elements), expect(a, false, 0.25f));
  OpTensor outq{"fs", {1, 1, 1, 64}, 0, 0.125f, {}, false};
  // The 99.0 is a decoy: if the op took the scale from this operand instead of the output's step,
  // every word would differ.
  r = runner.run("ConvLayer.opt.combine_scales_updateable@fs.ff*2.t", {A, B, floats_const({99.0f}, 1)}, outq);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(words_of(r.elements), expect(a, false, 0.125f));  // the output's own step
  // The marker: both factors of channel 1 (b = -1.0 there) become 1.0.
  std::vector<float> m = a;
  m[0] = real(conv_opt_scales::kAllOnesMarker);
  // expect captures b by reference, so this change reaches the next expected words too. The tensor
  // B copied the old values, which is why the next run builds a new one.
  b[1] = -1.0f;
  r = runner.run("ConvLayer.opt.combine_scales@ff*3.t", {floats_const(m, 64), floats_const(b, 40),
                                                         floats_const({0.5f}, 1)}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(words_of(r.elements), expect(m, true, 0.5f));
  EXPECT_EQ(words_of(r.elements)[1], bits(0.5f));
  // Multipliers: 40 factors, lanes 40..63 zero.
  std::vector<float> f = {1.0f, 2.0f, 3.0f, 65536.0f, 1.5f};
  f.resize(40, 7.0f);
  // 65536 / 1.5 = 43690.67 rounds up to 43691, and 65536 / 7 = 9362.29 rounds down to 9362.
  r = runner.run("invscale_to_qi32@fs.ff", {floats_const(f, 40)}, OpTensor{"fs", {1, 1, 1, 64}, 0, 1.0f, {}, false});
  ASSERT_EQ(r.status, 0);
  const auto q = words_of(r.elements);
  EXPECT_EQ(q[0], 65536u);
  EXPECT_EQ(q[1], 32768u);
  EXPECT_EQ(q[2], 21845u);
  EXPECT_EQ(q[3], 1u);
  EXPECT_EQ(q[4], 43691u);
  for (uint32_t i = 5; i < 40; ++i) EXPECT_EQ(q[i], 9362u);
  for (uint32_t i = 40; i < 64; ++i) EXPECT_EQ(q[i], 0u);
}

TEST(ConvScaleGraphs, ScaleWordOpsInEveryForm) {
  trisk::register_builtin_ops();
  OpRunner runner;
  std::mt19937 rng(11);
  std::vector<float> sc(64);
  // All scales are positive, from 2^-20 to just under 2^10. Their 12 fraction bits exceed the ten
  // of S1 and the eleven of V1b, so rounding takes part.
  for (auto& v : sc) v = std::ldexp(1.0f + static_cast<float>(rng() % 4096) / 4096.0f, -20 + static_cast<int>(rng() % 30));
  const OpTensor scales40 = floats_const(std::vector<float>(sc.begin(), sc.begin() + 40), 40);
  // S1, including the channels past the input's depth (bit pattern 0).
  for (std::string sig : {"ConvLayer.opt.scale_convert@fi.ff.t", "ConvLayer.opt.scale_convert_updateable@fs.ff.t"}) {
    const std::string otag = sig.find("@fs") != std::string::npos ? "fs" : "fi";
    auto r = runner.run(sig, {scales40, floats_const({0}, 1)}, OpTensor{otag, {1, 1, 1, 48}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.status, 0) << sig;
    const auto w = words_of(r.elements);
    for (uint32_t i = 0; i < 48; ++i) EXPECT_EQ(w[i], S1(i < 40 ? bits(sc[i]) : 0)) << sig << " " << i;
  }
  // S2: channel i's pair at 64 (i / 32) + 32 (i % 2) + 2 ((i % 32) / 2).
  for (uint32_t g : {0u, 1u}) {
    // Two words for each of the output's 64 channels.
    auto r = runner.run("ConvLayer.opt.scale_convert_v73@fi.ff.t", {scales40, floats_const({g ? 64.0f : 0.0f}, 1)},
                        OpTensor{"fi", {1, 1, 2, 64}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.status, 0);
    const auto w = words_of(r.elements);
    for (uint32_t i = 0; i < 64; ++i) {
      // Each block of 32 channels takes 64 words, even channels in the first half and odd ones in
      // the second. Channel 35 is at 64 + 32 + 2 = 98.
      const uint32_t at = 64 * (i / 32) + 32 * (i % 2) + 2 * ((i % 32) / 2);
      EXPECT_EQ(std::make_pair(w[at], w[at + 1]), S2(i < 40 ? bits(sc[i]) : 0, g)) << i;
    }
  }
  // v73: paths A, B1 and B2 from the three operand forms.
  const OpTensor scales64 = floats_const(sc, 64);
  struct Case {
    uint32_t n_out;
    uint32_t f;
    int32_t s;
    int off;
    char path;
  };
  // Path A writes a pair per channel, so its output has 128 words for 64 channels. The two B2 rows
  // differ in bit 19, so V1b is seen both with its nine bits cleared and with u stored.
  for (Case c : {Case{128, 0x40, 2, -95, 'A'}, Case{64, 0x30, 1, -107, '1'}, Case{64, 0x10 | 0x80000 | 0x8000, 0, -109, '2'},
                 Case{64, 0x20, 0, -103, '2'}}) {
    const uint32_t u = 0x1234;
    // The three forms hand over the same u as a float, as a dimension or as the output's offset,
    // and must give the same words.
    for (int form = 0; form < 3; ++form) {
      std::string sig;
      std::vector<OpTensor> in;
      OpTensor out{"fi", {1, 1, 1, c.n_out}, 0, 1.0f, {}, false};
      if (form == 0) {
        sig = "ConvLayer.opt.scale_convert@fi.ff.t*2.ni";
        in = {scales64, floats_const({static_cast<float>(u)}, 1)};
      } else if (form == 1) {
        sig = "ConvLayer.opt.scale_convert_shape@fi.ff.s4.t.ni";
        in = {scales64, shape(u)};
      } else {
        // The float operand is 0 in this form, so a nonzero u in the words can come only from the
        // output's offset.
        sig = "ConvLayer.opt.scale_convert_updateable@fs.ff.t*2.ni";
        in = {scales64, floats_const({0}, 1)};
        out.tag = "fs";
        out.offset = static_cast<int32_t>(u);
      }
      // The flags travel as a float, which is exact here because they all stay below 2^24.
      in.push_back(floats_const({static_cast<float>(c.f)}, 1));
      in.push_back(scalar("ni", static_cast<uint32_t>(c.s)));
      auto r = runner.run(sig, in, out);
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      const auto w = words_of(r.elements);
      for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t x = bits(sc[i]);
        if (c.path == 'A') {
          const uint32_t at = 64 * (i / 32) + 32 * (i % 2) + 2 * ((i % 32) / 2);
          EXPECT_EQ(std::make_pair(w[at], w[at + 1]), V2(x, c.off, u)) << sig << " " << i;
        } else if (c.path == '1') {
          // V1a has no field for u, so on this path the source of u makes no difference.
          EXPECT_EQ(w[i], V1a(x, c.off)) << sig << " " << i;
        } else {
          EXPECT_EQ(w[i], V1b(x, c.off, u, (c.f & 0x80000) != 0)) << sig << " " << i;
        }
      }
    }
  }
}

// ---- refusals and the empty cases, called directly ----

template <class T>
std::vector<uint8_t> snapshot(T& t) {
  auto const* p = static_cast<uint8_t const*>(t.raw_data());
  return std::vector<uint8_t>(p, p + t.total_storage_bytes() + 64);
}

TEST(ConvScaleRefusals, TooSmallTensorsAreRefusedAndNothingIsWritten) {
  // Must exist before the calls, since the test looks for their error lines in it at the end.
  zp_test::LogCapture log;
  Tensors ts;
  auto& small = ts.make<PlainFloatTensor>({1, 1, 1, 64});
  auto& small_i = ts.make<Int32Tensor>({1, 1, 1, 64});
  auto& small_q = ts.make<QuantInt32Tensor>({1, 1, 1, 64});
  auto& b96 = ts.make<PlainFloatTensor>({1, 1, 1, 96});
  auto& a64 = ts.make<PlainFloatTensor>({1, 1, 1, 64});
  auto& w = ts.make<QuantUint8Tensor>({1, 1, 2, 96});
  std::memset(b96.raw_data(), 0, 384);
  std::memset(a64.raw_data(), 0, 256);
  std::memset(w.raw_data(), 0, 192);
  auto& opt = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(opt.raw_data()) = 0.0f;
  TensorSclrDT<DType::Int32> s2(nullptr, 2), s0(nullptr, 0);
  // The outputs are not initialised, so their contents are recorded first. The comparison needs
  // only equality, not known values.
  const auto before = snapshot(small);
  const auto before_i = snapshot(small_i);
  const auto before_q = snapshot(small_q);
  EXPECT_EQ(conv_scale_from_weight_conversion(small, w), 255);  // 96 factors into 64
  EXPECT_EQ(conv_combine_scales(small, a64, b96, opt), 255);    // 96 outputs into 64
  EXPECT_EQ(conv_combine_scales(b96, a64, b96, opt), 255);      // 96 factors read from 64
  EXPECT_EQ(inverse_wtscale_to_qint32(small_q, b96), 255);
  EXPECT_EQ(conv_scale_precompute_v73(small_i, b96, opt), 255); // 64 pairs into 64 words
  EXPECT_EQ(conv_v73_scale_precompute(small_i, b96, opt, opt, s2), 255);  // path A: 192 words
  EXPECT_EQ(conv_v73_scale_precompute(small_i, b96, opt, opt, s0), 255);  // path B: 96 words
  EXPECT_EQ(snapshot(small), before);
  EXPECT_EQ(snapshot(small_q), before_q);
  EXPECT_TRUE(log.contains(":ERROR:"));
  EXPECT_EQ(snapshot(small_i), before_i);
}

TEST(ConvScaleRefusals, EmptyChannelCounts) {
  Tensors ts;
  auto& w = ts.make<QuantUint8Tensor>({1, 1, 2, 0});
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // Cleared first, so that the marker found afterwards must come from the call.
  std::memset(out.raw_data(), 0, 4);
  EXPECT_EQ(conv_scale_from_weight_conversion(out, w), 0);
  uint32_t b;
  std::memcpy(&b, out.raw_data(), 4);
  EXPECT_EQ(b, conv_opt_scales::kAllOnesMarker);  // Dout = 0: only the marker
  // Dout = 0 and an empty output: nothing written.
  auto& empty = ts.make<PlainFloatTensor>({1, 1, 1, 0});
  const auto before_empty = snapshot(empty);
  // The same empty weights succeed here too, but an output without elements has no place for the
  // marker.
  EXPECT_EQ(conv_scale_from_weight_conversion(empty, w), 0);
  EXPECT_EQ(snapshot(empty), before_empty);
  auto& scales = ts.make<PlainFloatTensor>({1, 1, 1, 0});
  auto& words = ts.make<Int32Tensor>({1, 1, 1, 32});
  auto& opt = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(opt.raw_data()) = 0.0f;
  const auto before = snapshot(words);
  TensorSclrDT<DType::Int32> s(nullptr, 0);
  EXPECT_EQ(conv_v73_scale_precompute(words, scales, opt, opt, s), 0);  // n_in = 0 writes nothing
  EXPECT_EQ(snapshot(words), before);
}

}  // namespace
}  // namespace conv_opt_scales_test
}  // namespace ops_int_test

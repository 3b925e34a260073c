// Output-stage tables: the converter and pre-shift cases as tables, one
// hand-worked channel, every Params op per mode through the exported
// interface against layouts written here from the field tables, every
// Controls table, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv_prep/conv_activations.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv_activations_test {
namespace {

using conv_activations::MantExp;
using conv_activations::scale_to_mant_exp;

// Cuts value to its low width bits before shifting, so a too-large or negative number cannot spill
// into the neighbouring fields. An exponent of -1 in a 5-bit field becomes 31, and a 16-bit z in
// an 8-bit field keeps its low byte. width must stay below 64.
uint32_t field(uint64_t value, unsigned lo, unsigned width) {
  return static_cast<uint32_t>((value & ((uint64_t{1} << width) - 1)) << lo);
}
uint32_t bit(uint64_t v, unsigned i) { return static_cast<uint32_t>((v >> i) & 1); }
// Both ends are inclusive: bits(m, 1, 10) yields ten bits.
uint32_t bits(uint64_t v, unsigned lo, unsigned hi) { return static_cast<uint32_t>((v >> lo) & ((1ull << (hi - lo + 1)) - 1)); }

// The layout tables.
uint32_t layout8(uint32_t m, int exp) {
  // The 12-bit mantissa is scattered: bits 1-10 go to 0-9, bit 0 to bit 31, and bit 11 goes
  // inverted to bit 16. For 1311 that gives 0x28F with bits 31 and 16 set; a zero mantissa still
  // sets bit 16.
  return field(bits(m, 1, 10), 0, 10) | field(static_cast<uint32_t>(exp), 10, 5) | field(!bit(m, 11), 16, 1) |
         field(bit(m, 0), 31, 1);
}
// A 22-bit mantissa over a pair of words. The first takes bits 0-10 and the exponent, the second
// bits 11-20 and the inverted top bit. Bits 23-30 stay clear in both so that callers can or in z
// or other constants.
std::pair<uint32_t, uint32_t> layout16(uint32_t m, int exp) {
  return {field(bits(m, 1, 10), 0, 10) | field(static_cast<uint32_t>(exp), 10, 5) | field(bit(m, 0), 31, 1),
          field(bits(m, 11, 20), 0, 10) | field(!bit(m, 21), 16, 1)};
}
// A 20-bit mantissa in a single word: the low nine bits fill 23-31, which leaves no room for z
// there. The 16-bit PReLU model therefore folds z into the bias when it uses this layout.
uint32_t layout20(uint32_t m, int exp) {
  return field(bits(m, 9, 18), 0, 10) | field(static_cast<uint32_t>(exp), 10, 5) | field(!bit(m, 19), 16, 1) |
         field(bits(m, 0, 8), 23, 9);
}
// Word index of a channel's pair. Each block of 32 channels takes 64 words, even channels in the
// first 32 and odd ones in the last 32. Channels 0, 1, 2 and 33 start at 0, 32, 2 and 96, so 40
// channels need two whole blocks, 128 words.
uint32_t idx(uint32_t c) { return 64 * (c / 32) + 32 * (c % 2) + 2 * ((c % 32) / 2); }

// Comparing whole maps makes an extra registration fail as well as a lacking one. Only the low
// byte of the code is kept; in the Params rows it rises by 0x10 with each further t input.
TEST(ConvActivationSignatures, TheRegisteredSignaturesAndSizeCodes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    if (path != "conv_prep/conv_activations.cpp" && path != "conv_prep/conv_activations_16.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off)] =
          rec->impls[i].size_align_code & 0xFF;
  }
  const std::map<std::string, uint32_t> want = {
      {"q::genTOLMReluParams genTOLMReluParams@fi*2.fs.t*3", 0x92},
      {"q::genTOLMReluParams genTOLMReluParams@fi*2.fs.t*4", 0xA2},
      {"q::genTOLMReluControls genTOLMReluControls@fi", 0x32},
      {"q::genTOLMHardSwishParams genTOLMHardSwishParams@fi*2.fs.t*3", 0x92},
      {"q::genTOLMHardSwishParams genTOLMHardSwishParams@fi*2.fs.t*4", 0xA2},
      {"q::genTOLMHardSwishControls genTOLMHardSwishControls@fi", 0x32},
      {"q::genTOLMPreluParams genTOLMPreluParams@fi*2.fs.t*4", 0xA2},
      {"q::genTOLMPreluParams genTOLMPreluParams@fi*2.fs.t*5", 0xB2},
      {"q::genTOLMPreluControls genTOLMPreluControls@fi", 0x32},
      {"q::genTOLMRelu16bParams genTOLMRelu16bParams@fi*2.fs.t*6", 0xC2},
      {"q::genTOLMRelu16bControls genTOLMRelu16bControls@fi", 0x32},
      {"q::genTOLMPrelu16bParams genTOLMPrelu16bParams@fi*2.fs.t*6", 0xC2},
      {"q::genTOLMPrelu16bParams genTOLMPrelu16bParams@fi*2.fs.t*7", 0xD2},
      {"q::genTOLMPrelu16bControls genTOLMPrelu16bControls@fi", 0x32},
      {"q::genTOLMHardSwish16bParams genTOLMHardSwish16bParams@fi*2.fs.t*3", 0x92},
      {"q::genTOLMHardSwish16bParams genTOLMHardSwish16bParams@fi*2.fs.t*4", 0xA2},
      {"q::genTOLMHardSwish16bControls genTOLMHardSwish16bControls@fi", 0x32},
      {"q::genTOLMHardSwish16bControls^010 genTOLMHardSwish16bControls^010@fi", 0x32},
  };
  EXPECT_EQ(got, want);
}

TEST(ConvActivationConverter, TheCasesOfEachBranch) {
  // Inputs x, m and M with the expected mantissa n and exponent p. The rows keep x close to n *
  // 2^(p - m): 3072 * 2^(2 - 12) = 3, and 3145728 * 2^(34 - 54) = 3. Halving n to fit M bits
  // therefore has to raise p by one each time.
  struct Case {
    float x;
    int m;
    unsigned M;
    uint32_t n;
    int p;
  };
  const Case cases[] = {
      {0.0f, 12, 12, 0, 0},                         // zero
      {3.0f, 12, 12, 3072, 2},                      // above 1: 0.75 * 2^12, truncated
      {3.0001f, 12, 12, 3072, 2},                   // no rounding above 1
      {1.0f, 12, 12, 2048, 1},                      // rounds to the bound: halved, exponent up
      {0.5f + 1.0f / 8192, 12, 12, 2049, 0},        // 2048.5 rounds half up
      {0.25f, 12, 12, 1024, 0},                     //
      {1.0f / 8192, 12, 12, 64, -7},                // below 2^-12: x 2^19
      {3.0f, 54, 22, 3145728, 34},                  // the quadratic term's 54: shifted into 22 bits
      {0.125f, 26, 22, 2097152, 2},                 // 2^23 exactly, then halved twice into 22 bits
      {0.3f, 26, 22, 2516582, 3},                   // 20132659.2 + 0.5, then halved three times
  };
  for (Case const& c : cases) {
    const MantExp r = scale_to_mant_exp(c.x, c.m, 7, c.M);
    EXPECT_EQ(r.n, c.n) << c.x << " m " << c.m;
    EXPECT_EQ(r.p, c.p) << c.x << " m " << c.m;
  }
  // Below 2^-(m + e): the extreme-value warning, at level 1 and above only.
  {
    // The braces end the level 0 capture before the level 1 capture begins, so the two message
    // lists stay separate.
    zp_test::LogCapture quiet(0);
    const MantExp r = scale_to_mant_exp(std::ldexp(1.0f, -20), 12, 7, 12);
    EXPECT_EQ(r.n, 2u);  // 2^-20 2^21 + 0.5
    EXPECT_EQ(r.p, -9);
    EXPECT_TRUE(quiet.messages().empty());
  }
  zp_test::LogCapture log(1);
  scale_to_mant_exp(std::ldexp(1.0f, -20), 12, 7, 12);
  ASSERT_EQ(log.messages().size(), 1u);
  // The raw format and the rendered text are checked apart: the first pins the wording, the second
  // the arguments, 2^-20 and the exponent -9.
  EXPECT_EQ(log.messages()[0].format, "%s:54:WARNING:extreme value: %e, used tolerance: %d, might not be integral!\n");
  EXPECT_EQ(log.messages()[0].text, "conv_activations:54:WARNING:extreme value: 9.536743e-07, used tolerance: -9, might "
                                    "not be integral!\n");
}

TEST(ConvActivationPreshift, CountsAndTheScalesThatWouldNotEnd) {
  using namespace conv_activations;
  // k is minus the number of doublings and adjusted is the scale after them, so adjusted * 2^k
  // gives s back. For a limit of 100 and s = 0.001 the quotient goes 100000, 50000, 25000, 12500:
  // three doublings, k = -3, scale 0.008.
  struct Case {
    int (*fn)(float, float*);
    float limit, s;
    int k;
    float adjusted;
  };
  const float inf = INFINITY, nan = std::nanf("");
  const Case cases[] = {
      {preshift_trunc_16384, 24.5f, 0.001f, -1, 0.002f},
      {preshift_float_16384, 100.0f, 0.001f, -3, 0.008f},
      {preshift_float_16384, 16.384f, 0.001f, 0, 0.001f},  // 16384 is not above
      {preshift_double_2p26, 65535.0f, std::ldexp(1.0f, -20), -10, std::ldexp(1.0f, -10)},
      {preshift_float_2p26, 65535.0f, std::ldexp(1.0f, -20), -10, std::ldexp(1.0f, -10)},
      // A channel scale of 0 leaves at once; infinite, NaN and negative ones too.
      {preshift_trunc_16384, 24.5f, 0.0f, 0, 0.0f},
      {preshift_float_16384, 24.5f, 0.0f, 0, 0.0f},
      {preshift_double_2p26, 24.5f, 0.0f, 0, 0.0f},
      {preshift_float_2p26, 24.5f, 0.0f, 0, 0.0f},
      {preshift_float_16384, 24.5f, inf, 0, inf},
      {preshift_float_16384, 24.5f, -1e-30f, 0, -1e-30f},
  };
  for (Case const& c : cases) {
    // The function changes the scale through its pointer, so each case works on a copy. Doubling
    // is exact in binary floating point, which allows the plain equality check on the result.
    float s = c.s;
    EXPECT_EQ(c.fn(c.limit, &s), c.k) << c.limit << " " << c.s;
    EXPECT_EQ(s, c.adjusted) << c.limit << " " << c.s;
  }
  // NaN is kept out of the table because it never equals itself, so the check of the adjusted
  // scale would fail; only the count is tested.
  float s = nan;
  EXPECT_EQ(preshift_double_2p26(1.0f, &s), 0);
  // An infinite limit ends when the scale reaches infinity.
  s = 1.0f;
  EXPECT_LT(preshift_double_2p26(inf, &s), -100);
  s = 1e-38f;
  // The quotient of about 1e76 does not fit a float, but the count is still finite: the scale has
  // to climb from 1e-38 to about 6.1e33, some 239 doublings.
  EXPECT_LT(preshift_float_16384(1e38f, &s), -100);
}

TEST(ConvActivationAdjust, FromTheFlagsWord) {
  using namespace conv_activations;
  // Expected A for a flags word g. With v the value in bits 14-16, the nonzero rows give 8 - v,
  // except that a8 is 4 whenever bit 4 is set, even beside v = 5. a16 ignores bit 4 and is 0 for v
  // = 2.
  struct Case {
    uint32_t g;
    int a8, a16;
  };
  for (Case c : {Case{0, 0, 0}, Case{0x10, 4, 0}, Case{1u << 14, 7, 7}, Case{2u << 14, 6, 0}, Case{5u << 14, 3, 3},
                 Case{(5u << 14) | 0x10, 4, 3}, Case{7u << 14, 1, 1}}) {
    EXPECT_EQ(adjust_8(c.g), c.a8) << c.g;
    EXPECT_EQ(adjust_16(c.g), c.a16) << c.g;
  }
}

// ---- the Params ops through the exported interface ----

OpTensor floats(std::vector<float> const& v) {
  return OpTensor{"ff", {1, 1, 1, static_cast<uint32_t>(v.size())}, 0, 1.0f, bytes_of(v), true};
}
// A one-element tensor holding the raw bytes of a float. The ops take step, offset and even the
// flags word in this form.
OpTensor nf(float v) {
  OpTensor t{"nf", {1, 1, 1, 1}, 0, 1.0f, std::vector<uint8_t>(4), true};
  std::memcpy(t.elements.data(), &v, 4);
  return t;
}
OpTensor bias_of(std::vector<int32_t> const& b) {
  return OpTensor{"fs", {1, 1, 1, static_cast<uint32_t>(b.size())}, 0, 1.0f, bytes_of(b), true};
}
// An output description without data. d is the total word count over all rows, so it must be a
// multiple of rows.
OpTensor words_out(uint32_t d, uint32_t rows = 1) { return OpTensor{"fi", {1, 1, rows, d / rows}, 0, 1.0f, {}, false}; }
// Copies the bytes rather than casting the pointer, which avoids alignment and aliasing trouble.
// Up to three trailing bytes that do not fill a word are dropped.
std::vector<uint32_t> words(std::vector<uint8_t> const& b) {
  std::vector<uint32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

struct Tables {
  std::vector<uint32_t> out0, out1;
};
// d0, d1: all words of each output; two-row tables are (1, 1, 2, d / 2), so
// row 1 starts at d / 2.
Tables run_params(OpRunner& runner, std::string const& sig, std::vector<OpTensor> const& in, uint32_t d0,
                  uint32_t d1, uint32_t rows = 2) {
  Tables t;
  // A run hands back the elements of one output, picked by k, so the op runs twice on the same
  // inputs to collect both tables.
  for (unsigned k = 0; k < 2; ++k) {
    auto r = runner.run(sig, in, {words_out(d0, rows), words_out(d1, rows)}, k);
    // The ASSERT macros need a void function, so a failed load or status is only recorded here and
    // the run goes on.
    EXPECT_EQ(r.load, 0) << sig;
    EXPECT_EQ(r.status, 0) << sig;
    (k == 0 ? t.out0 : t.out1) = words(r.elements);
  }
  return t;
}

TEST(ConvActivationParams, AHandWorkedReluChannel) {
  trisk::register_builtin_ops();
  // The offset is passed as 10.9 and must come out as z = 10, its fraction dropped. The exponent
  // field is k + p + 19 - A = -1 + 0 + 19 - 0 = 18, and 0x28F is bits 1-10 of 1311.
  OpRunner runner;
  // step 0.1, z 10: L+ = 24.5; 24.5 / 0.001 = 24500 > 16384, so s = 0.002 and
  // k = -1; r = 0.32, n = 1311, p = 0; field 18.
  const uint32_t want = 0x28F | (18u << 10) | (1u << 16) | (1u << 18) | (1u << 22) | (10u << 23) | (1u << 31);
  EXPECT_EQ(want, 0x85454A8Fu);
  auto t = run_params(runner, "genTOLMReluParams@fi*2.fs.t*3", {bias_of({-77}), floats({0.001f}), nf(0.1f), nf(10.9f)},
                      1, 1, 1);
  EXPECT_EQ(t.out0[0], want);
  // The bias passes through unchanged, as its two's complement bits.
  EXPECT_EQ(t.out1[0], static_cast<uint32_t>(-77));
  // The flags word's bit 4: A = 4, field 14.
  t = run_params(runner, "genTOLMReluParams@fi*2.fs.t*4",
                 {bias_of({-77}), floats({0.001f}), nf(0.1f), nf(10.0f), nf(16.0f)}, 1, 1, 1);
  // Only the exponent field may move, from 18 to 18 - 4 = 14; the mask keeps the rest of the word
  // as it was.
  EXPECT_EQ(t.out0[0], (want & ~(31u << 10)) | (14u << 10));
}

// One layout model per op from the documented steps (converter and pre-shift as tested above).
struct Model {
  // The number of scales sets the channel count, and bias needs as many entries.
  std::vector<float> scales;
  // Either one slope shared by all channels or one per channel; the PReLU models decide by whether
  // the size is 1.
  std::vector<float> alpha;
  std::vector<int32_t> bias;
  float step;
  int32_t z;
  // The flags word, from which the models take A and, for 16-bit PReLU, the mode in bit 18.
  uint32_t g;
  float p = 0, q = 0;  // 16-bit PReLU
};

Tables relu8(Model const& m, uint32_t d0, uint32_t d1) {
  using namespace conv_activations;
  // Words the model never assigns keep the marker and are skipped by expect_tables. The same fill
  // opens each model below.
  Tables t{std::vector<uint32_t>(d0, 0xEEEEEEEE), std::vector<uint32_t>(d1, 0xEEEEEEEE)};
  const int A = adjust_8(m.g);
  for (size_t c = 0; c < m.scales.size(); ++c) {
    float s = m.scales[c];
    // The limit is the largest real output above the zero point: step 0.0625 and z 17 give 0.0625
    // * 238 = 14.875. The call may double s, and k makes up for it in the exponent field.
    const int k = preshift_trunc_16384(m.step * static_cast<float>(255 - m.z), &s);
    const MantExp r = scale_to_mant_exp(16.0f * s / m.step, 12, 7, 12);
    t.out0[c] = layout8(r.n, k + r.p + 19 - A) | field(1, 18, 1) | field(1, 22, 1) | field(m.z, 23, 8);
    t.out1[c] = static_cast<uint32_t>(m.bias[c]);
  }
  return t;
}

Tables hardswish8(Model const& m, uint32_t d0, uint32_t d1) {
  using namespace conv_activations;
  Tables t{std::vector<uint32_t>(d0, 0xEEEEEEEE), std::vector<uint32_t>(d1, 0xEEEEEEEE)};
  const int A = adjust_8(m.g);
  const size_t D = m.scales.size();
  for (size_t c = 0; c < D; ++c) {
    float s = m.scales[c];
    int k = preshift_float_16384(m.step * static_cast<float>(255 - m.z), &s);
    // Here s is halved and k raised, the reverse of the pre-shift, so s * 2^k stays equal to the
    // channel's scale. At scale 0.25 and step 0.0625 the ratio starts at 64, and six halvings
    // leave s = 1/256 with k = 6.
    while (16.0f * s / m.step > 1.0f) {
      s = 0.5f * s;
      ++k;
    }
    // The words are compared bit for bit, so the grouping of these float operations matters:
    // another order can round differently and shift a mantissa by one.
    const float inv16 = (1.0f / m.step) * 16.0f;
    const float r = s * inv16;
    const MantExp n1 = scale_to_mant_exp(r, 12, 7, 12);
    // The quadratic coefficient, s * r / 6. It is converted with 24 fraction bits and then cut to
    // 12, since s * s can be very small.
    const MantExp n2 = scale_to_mant_exp((inv16 * (s * s)) * 0.16666667f, 24, 7, 12);
    const MantExp n3 = scale_to_mant_exp(0.5f * r, 12, 7, 12);
    // Row 0 carries the quadratic mantissa with its own exponent, and half of r as a plain 12-bit
    // number in bits 19-30. Row 1 carries r and z. Of the three converter exponents only n2.p
    // enters a field.
    t.out0[c] = layout8(n2.n, k + n2.p + 19 - A) | field(n3.n, 19, 12);
    t.out0[d0 / 2 + c] = layout8(n1.n, k + 19 - A) | field(1, 22, 1) | field(m.z, 23, 8);
    t.out1[c] = t.out1[d1 / 2 + c] = static_cast<uint32_t>(m.bias[c]);
  }
  return t;
}

Tables prelu8(Model const& m, uint32_t d0, uint32_t d1) {
  using namespace conv_activations;
  Tables t{std::vector<uint32_t>(d0, 0xEEEEEEEE), std::vector<uint32_t>(d1, 0xEEEEEEEE)};
  const int A = adjust_8(m.g);
  const float lp = m.step * static_cast<float>(255 - m.z), lm = m.step * static_cast<float>(0 - m.z);
  for (size_t c = 0; c < m.scales.size(); ++c) {
    const float al = m.alpha.size() == 1 ? m.alpha[0] : m.alpha[c];
    const bool neg = al < 0;
    // The input magnitude at which the sloped side reaches the end of the output range. A negative
    // slope turns negative inputs into positive outputs, hence lp: 14.875 / 0.5 = 29.75. A
    // positive slope runs down to lm: -1.0625 / 0.5 = -2.125, with the sign removed below.
    const float tt = neg ? lp / -al : lm / al;
    // Each row pre-shifts its own copy of the scale, because the two sides have different limits
    // and so may need different shifts.
    float s1 = m.scales[c], s2 = s1;
    const int k1 = preshift_float_16384(std::fabs(tt), &s1), k2 = preshift_float_16384(std::fabs(lp), &s2);
    const float r1 = 16.0f * std::fabs(al) * s1 / m.step, r2 = 16.0f * s2 / m.step;
    MantExp n1 = scale_to_mant_exp(r1, 12, 7, 12), n2 = scale_to_mant_exp(r2, 12, 7, 12);
    int f1 = static_cast<int16_t>(k1 + n1.p + 19), f2 = static_cast<int16_t>(k2 + n2.p + 19);
    // A negative exponent has no place in the field, so the shift moves into the mantissa: f1 = -3
    // divides r1 by 8, converts again and stores 0. This comes before A is taken off, and the
    // exponent of the second conversion is not used.
    if (f1 < 0) {
      n1.n = scale_to_mant_exp(static_cast<float>(r1 / std::ldexp(1.0, -f1)), 12, 7, 12).n;
      f1 = 0;
    }
    if (f2 < 0) {
      n2.n = scale_to_mant_exp(static_cast<float>(r2 / std::ldexp(1.0, -f2)), 12, 7, 12).n;
      f2 = 0;
    }
    // Row 0 describes the sloped side: bit 15 marks a negative slope. Row 1 has unit slope and
    // sets bits 18-30, which leaves no room for z, so z appears in row 0 alone.
    t.out0[c] = layout8(n1.n, f1 - A) | field(neg, 15, 1) | field(1, 17, 1) | field(1, 22, 1) | field(m.z, 23, 8);
    t.out0[d0 / 2 + c] = layout8(n2.n, f2 - A) | field(0x1FFF, 18, 13);
    t.out1[c] = t.out1[d1 / 2 + c] = static_cast<uint32_t>(m.bias[c]);
  }
  return t;
}

Tables relu16(Model const& m, uint32_t d0, uint32_t d1) {
  using namespace conv_activations;
  Tables t{std::vector<uint32_t>(d0, 0xEEEEEEEE), std::vector<uint32_t>(d1, 0xEEEEEEEE)};
  // This 16-bit model takes A from adjust_8, unlike the two below, so bit 4 of the flags changes
  // its exponents.
  const int A = adjust_8(m.g);
  for (uint32_t c = 0; c < m.scales.size(); ++c) {
    float s = m.scales[c];
    const int k = preshift_double_2p26(m.step * static_cast<float>(65535 - m.z), &s);
    // The ratio is formed in double and narrowed to float once, just before the conversion;
    // rounding at each step could change the low bits of a 22-bit mantissa.
    const MantExp r = scale_to_mant_exp(static_cast<float>(double{s} / m.step * 4096.0), 26, 7, 22);
    auto [lo, hi] = layout16(r.n, k + r.p + 7 - A);
    // z needs 16 bits, so its low byte goes in the first word and its high byte in the second:
    // 30000 = 0x7530 is stored as 0x30 and 0x75.
    t.out0[idx(c)] = lo | field(1, 18, 1) | field(m.z, 23, 8);
    t.out0[idx(c) + 1] = hi | field(m.z >> 8, 23, 8);
    // Biases stay in plain channel order; only the word pairs of out0 are interleaved by idx.
    t.out1[c] = static_cast<uint32_t>(m.bias[c]);
  }
  return t;
}

Tables hardswish16(Model const& m, uint32_t d0, uint32_t d1) {
  using namespace conv_activations;
  Tables t{std::vector<uint32_t>(d0, 0xEEEEEEEE), std::vector<uint32_t>(d1, 0xEEEEEEEE)};
  const int A = adjust_16(m.g);
  for (uint32_t c = 0; c < m.scales.size(); ++c) {
    float s = m.scales[c];
    int k = preshift_float_2p26(m.step * static_cast<float>(65535 - m.z), &s);
    // As in the 8-bit model, halving s and raising k keeps s * 2^k fixed while the ratio comes
    // down to 1 or less.
    while (65536.0f * s / m.step > 1.0f) {
      s = 0.5f * s;
      ++k;
    }
    const float r = s / m.step * 65536.0f;
    // The quadratic term is a product of two small numbers, so it gets 54 fraction bits before it
    // is reduced to 22.
    const MantExp nq = scale_to_mant_exp(static_cast<float>(double{s} / 6.0 * double{r}), 54, 7, 22);
    const MantExp nl = scale_to_mant_exp(0.5f * r, 20, 7, 20);
    const MantExp n1 = scale_to_mant_exp(r, 22, 7, 22);
    // The 20-bit half-of-r mantissa is split over the pair: its low 12 bits go in bits 19-30 here,
    // its upper 8 in bits 23-30 of the next word. layout16 is not used for this row because the
    // two mantissas share both words.
    t.out0[idx(c)] = field(bits(nq.n, 1, 10), 0, 10) | field(static_cast<uint32_t>(k + nq.p - A + 7), 10, 5) |
                     field(nl.n, 19, 12) | field(bit(nq.n, 0), 31, 1);
    t.out0[idx(c) + 1] = field(bits(nq.n, 11, 20), 0, 10) | field(!bit(nq.n, 21), 16, 1) | field(nl.n >> 12, 23, 8);
    // Row 1 takes k alone in its exponent, without n1.p.
    auto [lo, hi] = layout16(n1.n, k - A + 7);
    t.out0[d0 / 2 + idx(c)] = lo | field(m.z, 23, 8);
    t.out0[d0 / 2 + idx(c) + 1] = hi | field(m.z >> 8, 23, 8);
    t.out1[c] = t.out1[d1 / 2 + c] = static_cast<uint32_t>(m.bias[c]);
  }
  return t;
}

Tables prelu16(Model const& m, uint32_t d0, uint32_t d1) {
  using namespace conv_activations;
  Tables t{std::vector<uint32_t>(d0, 0xEEEEEEEE), std::vector<uint32_t>(d1, 0xEEEEEEEE)};
  const int A = adjust_16(m.g);
  const int32_t q = static_cast<int32_t>(m.q);
  // Real magnitudes of the two ends of the input range, from the input step p and offset q. With
  // 0.002 and 1234 they are about 128.6 and 2.47.
  const float pp = std::fabs(m.p * static_cast<float>(65535 - q)), pm = std::fabs(m.p * static_cast<float>(-q));
  const float lp = std::fabs(m.step * static_cast<float>(65535 - m.z));
  // Bit 18 selects the table shape: clear gives a pair of words per channel in idx order, set
  // gives a single word per channel in plain order.
  const bool mode_b = bit(m.g, 18);
  for (uint32_t c = 0; c < m.scales.size(); ++c) {
    const float al = m.alpha.size() == 1 ? m.alpha[0] : m.alpha[c];
    const bool neg = al < 0;
    const float a = std::fabs(al);
    float s1 = m.scales[c], s2 = s1;
    // The sloped row is limited by the lower end of the input, except for a negative slope steeper
    // than 1, where the upper end is taken.
    const int k1 = preshift_double_2p26(neg && a > 1 ? pp : pm, &s1), k2 = preshift_double_2p26(lp, &s2);
    // Multipliers of the sloped and unit sides after their own pre-shifts. Their true sizes are a1
    // * 2^k1 and a2 * 2^k2, so they cannot be subtracted before they are put on a common shift.
    const double a1 = double{a} * s1 / m.step * 4096, a2 = double{s2} / m.step * 4096;
    if (!mode_b) {
      const MantExp n1 = scale_to_mant_exp(static_cast<float>(a1), 26, 7, 22);
      const MantExp n2 = scale_to_mant_exp(static_cast<float>(a2), 26, 7, 22);
      auto [l0, h0] = layout16(n1.n, k1 + n1.p - A + 7);
      t.out0[idx(c)] = l0 | field(neg, 15, 1) | field(1, 17, 1) | field(m.z, 23, 8);
      t.out0[idx(c) + 1] = h0 | field(m.z >> 8, 23, 8);
      auto [l1, h1] = layout16(n2.n, k2 + n2.p - A + 7);
      t.out0[d0 / 2 + idx(c)] = l1 | field(0x1FFF, 18, 13);
      t.out0[d0 / 2 + idx(c) + 1] = h1 | field(0xFF, 23, 8);
      t.out1[c] = static_cast<uint32_t>(m.bias[c]);
    } else {
      // Half away from zero; a zero slope's infinite quotient saturates.
      auto R = [](double v) {
        const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
        // Clamped before the cast, since converting an out-of-range double to int32_t is
        // undefined. An infinite quotient ends here as INT32_MAX.
        return r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(r);
      };
      // Mode B puts the smaller multiplier in row 0 and the difference to the larger one in row 1.
      // The flag bits differ by branch and record which side was the smaller.
      if (a2 >= a1) {
        const MantExp r0 = scale_to_mant_exp(static_cast<float>(a1), 24, 7, 20);
        t.out0[c] = layout20(r0.n, k1 + r0.p - A + 7);
        // z is expressed in bias units by dividing by the row's multiplier with its pre-shift
        // undone. For channel 21 of the mode test, scale 2^-23, slope -0.5 and step 1/4096 give a1
        // = 1 and k1 = 0, so 16 * 30000 = 480000 is added. The sum is unsigned so that a saturated
        // term wraps instead of overflowing.
        t.out1[c] = static_cast<uint32_t>(m.bias[c]) + static_cast<uint32_t>(R(16.0 * m.z / (a1 * std::ldexp(1.0, k1))));
        // Brings a1 to row 1's shift before subtracting. In channel 21, k1 = 0 and k2 = -1, so a1
        // = 1 becomes 2, and a2 = 4 leaves a difference of 2.
        const double a1s = k1 == k2 ? a1 : a1 * std::ldexp(1.0, k1 - k2);
        const MantExp r1 = scale_to_mant_exp(static_cast<float>(a2 - a1s), 24, 7, 20);
        t.out0[d0 / 2 + c] = layout20(r1.n, k2 + r1.p - A + 7) | field(1, 18, 1);
      } else {
        const MantExp r0 = scale_to_mant_exp(static_cast<float>(a2), 24, 7, 20);
        t.out0[c] = layout20(r0.n, k2 + r0.p - A + 7) | field(1, 22, 1);
        // The z term follows row 0's multiplier, which is a2 in this branch.
        t.out1[c] = static_cast<uint32_t>(m.bias[c]) + static_cast<uint32_t>(R(16.0 * m.z / (a2 * std::ldexp(1.0, k2))));
        const double a2s = k1 == k2 ? a2 : a2 * std::ldexp(1.0, k2 - k1);
        const MantExp r1 = scale_to_mant_exp(static_cast<float>(a1 - a2s), 24, 7, 20);
        t.out0[d0 / 2 + c] = layout20(r1.n, k1 + r1.p - A + 7) | field(1, 17, 1) | field(1, 22, 1);
      }
    }
    // Row 1 gets the bare bias in both modes; the z term of mode B belongs to row 0 alone.
    t.out1[d1 / 2 + c] = static_cast<uint32_t>(m.bias[c]);
  }
  return t;
}

// Only the words the op writes are compared (0xEEEEEEEE marks the others).
void expect_tables(Tables const& got, Tables const& want, std::string const& what) {
  // Stops at a size mismatch, so the loop below cannot index past the end of got.out0.
  ASSERT_EQ(got.out0.size(), want.out0.size()) << what;
  for (size_t i = 0; i < want.out0.size(); ++i)
    if (want.out0[i] != 0xEEEEEEEE) {
      EXPECT_EQ(got.out0[i], want.out0[i]) << what << " out0 word " << i;
    }
  for (size_t i = 0; i < want.out1.size(); ++i)
    if (want.out1[i] != 0xEEEEEEEE) {
      EXPECT_EQ(got.out1[i], want.out1[i]) << what << " out1 word " << i;
    }
}

TEST(ConvActivationParams, EveryOpPerModeAgainstTheLayouts) {
  trisk::register_builtin_ops();
  OpRunner runner;
  // 40 channels: a whole block of 32 and part of the next; scales across the
  // pre-shift's range, a zero scale among them.
  Model m;
  for (uint32_t c = 0; c < 40; ++c) {
    // Exponents run from -2 to -24, so some channels need no pre-shift and others many doublings,
    // while the factor 1 + 0.37 * (c % 7) varies the mantissa.
    m.scales.push_back(std::ldexp(1.0f + 0.37f * static_cast<float>(c % 7), -static_cast<int>(c % 23) - 2));
    m.bias.push_back(static_cast<int32_t>(c * 1000003u) - 20000000);
    // Every third slope is negative, between -0.25 and -1.25. The others run from 0 to 0.3, so
    // channel 4, among others, has slope 0 and exercises the infinite quotients.
    m.alpha.push_back(c % 3 == 0 ? -0.25f * static_cast<float>(c % 5 + 1) : 0.1f * static_cast<float>(c % 4));
  }
  m.scales[5] = 0.0f;
  m.alpha[6] = -1.5f;  // |alpha| > 1 with a negative slope
  const auto scales = floats(m.scales);
  const auto bias = bias_of(m.bias);
  for (uint32_t g : {0u, 0x10u, 3u << 14}) {
    m.g = g;
    m.step = 0.0625f;
    m.z = 17;
    const std::vector<OpTensor> base = {bias, scales, nf(m.step), nf(17.0f)};
    auto with = [&](std::vector<OpTensor> extra) {
      std::vector<OpTensor> v = base;
      v.insert(v.end(), extra.begin(), extra.end());
      return v;
    };
    const std::string gs = std::to_string(g);
    // The flags travel as a float. The values used lie below 2^24, so the conversion is exact.
    const OpTensor flags = nf(static_cast<float>(g));
    // The signature without a flags input can only stand for g = 0, so it is compared once.
    if (g == 0) expect_tables(run_params(runner, "genTOLMReluParams@fi*2.fs.t*3", base, 40, 40, 1), relu8(m, 40, 40), "relu");
    expect_tables(run_params(runner, "genTOLMReluParams@fi*2.fs.t*4", with({flags}), 40, 40, 1), relu8(m, 40, 40),
                  "relu g " + gs);
    if (g == 0)
      expect_tables(run_params(runner, "genTOLMHardSwishParams@fi*2.fs.t*3", base, 80, 80), hardswish8(m, 80, 80),
                    "hardswish");
    expect_tables(run_params(runner, "genTOLMHardSwishParams@fi*2.fs.t*4", with({flags}), 80, 80),
                  hardswish8(m, 80, 80), "hardswish g " + gs);
    // The per-tensor pass replaces the slopes by a single one, which must then apply to all 40
    // channels.
    for (bool per_tensor : {false, true}) {
      Model pm = m;
      if (per_tensor) pm.alpha = {-0.5f};
      const OpTensor alpha = floats(pm.alpha);
      const std::string what = std::string(per_tensor ? "prelu per tensor g " : "prelu g ") + gs;
      if (g == 0)
        expect_tables(run_params(runner, "genTOLMPreluParams@fi*2.fs.t*4", with({alpha}), 80, 80),
                      prelu8(pm, 80, 80), what);
      expect_tables(run_params(runner, "genTOLMPreluParams@fi*2.fs.t*5", with({alpha, flags}), 80, 80),
                    prelu8(pm, 80, 80), what);
    }
    // 16-bit: a 16-bit output quantization.
    Model w = m;
    w.step = 1.0f / 4096;
    w.z = 30000;
    w.p = 0.002f;
    w.q = 1234;
    const std::vector<OpTensor> base16 = {bias, scales, nf(w.step), nf(30000.0f)};
    auto with16 = [&](std::vector<OpTensor> extra) {
      std::vector<OpTensor> v = base16;
      v.insert(v.end(), extra.begin(), extra.end());
      return v;
    };
    // The two 9.0 inputs have no counterpart in the model, so a match also shows that these values
    // leave the tables alone. 128 words are two blocks of 64 for 40 channels.
    expect_tables(run_params(runner, "genTOLMRelu16bParams@fi*2.fs.t*6", with16({nf(9.0f), nf(9.0f), flags}), 128, 40, 1),
                  relu16(w, 128, 40), "relu16 g " + gs);
    if (g == 0)
      expect_tables(run_params(runner, "genTOLMHardSwish16bParams@fi*2.fs.t*3", base16, 256, 80),
                    hardswish16(w, 256, 80), "hardswish16");
    expect_tables(run_params(runner, "genTOLMHardSwish16bParams@fi*2.fs.t*4", with16({flags}), 256, 80),
                  hardswish16(w, 256, 80), "hardswish16 g " + gs);
    for (uint32_t mode : {0u, 1u << 18}) {
      Model pw = w;
      pw.g = g | mode;
      const OpTensor alpha = floats(pw.alpha);
      // Two rows in either mode: 2 * 40 single words in mode B, 2 * 128 words of interleaved pairs
      // in mode A.
      const uint32_t d0 = mode ? 80 : 256;
      const std::string what = std::string(mode ? "prelu16 B g " : "prelu16 A g ") + gs;
      if (g == 0 && mode == 0)
        expect_tables(run_params(runner, "genTOLMPrelu16bParams@fi*2.fs.t*6",
                                 with16({nf(pw.p), nf(pw.q), alpha}), d0, 80),
                      prelu16(pw, d0, 80), what);
      expect_tables(run_params(runner, "genTOLMPrelu16bParams@fi*2.fs.t*7",
                               with16({nf(pw.p), nf(pw.q), alpha, nf(static_cast<float>(pw.g))}), d0, 80),
                    prelu16(pw, d0, 80), what);
    }
  }
}

TEST(ConvActivationParams, TheEdgeCases) {
  trisk::register_builtin_ops();
  OpRunner runner;
  // A zero scale ratio: mantissa 0, exponent 0, bit 16 set.
  auto t = run_params(runner, "genTOLMReluParams@fi*2.fs.t*3", {bias_of({5}), floats({0.0f}), nf(0.1f), nf(0.0f)}, 1, 1, 1);
  EXPECT_EQ(t.out0[0], (19u << 10) | (1u << 16) | (1u << 18) | (1u << 22));
  // A negative slope sets bit 15 of the 8-bit row-0 word; a positive one does not.
  for (float a : {-0.5f, 0.5f}) {
    t = run_params(runner, "genTOLMPreluParams@fi*2.fs.t*4", {bias_of({5}), floats({0.01f}), nf(0.1f), nf(3.0f), nf(a)},
                   2, 2);
    EXPECT_EQ(bit(t.out0[0], 15), a < 0 ? 1u : 0u);
    // The mask is bits 18-30, the thirteen ones that the unit-slope row sets whatever the sign of
    // the slope.
    EXPECT_EQ(t.out0[1] & 0x7FFC0000u, 0x7FFC0000u);
  }
  // 16-bit PReLU: v = 2 in bits 14-16 gives A = 0, as v = 0 does.
  std::vector<OpTensor> in = {bias_of({5}), floats({0.001f}), nf(1.0f / 4096), nf(100.0f), nf(0.01f), nf(3.0f), nf(0.5f)};
  auto plain = run_params(runner, "genTOLMPrelu16bParams@fi*2.fs.t*6", in, 128, 2);
  in.push_back(nf(static_cast<float>(2u << 14)));
  auto v2 = run_params(runner, "genTOLMPrelu16bParams@fi*2.fs.t*7", in, 128, 2);
  // Word 0 is channel 0 in row 0 and word 64 the same channel in row 1, since each row of the
  // 128-word table has 64 words.
  EXPECT_EQ(plain.out0[0], v2.out0[0]);
  EXPECT_EQ(plain.out0[64], v2.out0[64]);
}

TEST(ConvActivationControls, EveryTable) {
  trisk::register_builtin_ops();
  OpRunner runner;
  struct Case {
    std::string sig;
    // Output size in words. For genTOLMPrelu16bControls it also picks the table: 4 words give the
    // paired form, while 2 or 8 give {1, 4}.
    uint32_t d;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      {"genTOLMReluControls@fi", 1, {0}},
      {"genTOLMHardSwishControls@fi", 2, {1, 8}},
      {"genTOLMPreluControls@fi", 2, {1, 4}},
      {"genTOLMRelu16bControls@fi", 2, {0x401, 0x20C}},
      {"genTOLMPrelu16bControls@fi", 4, {0x401, 0x20D, 0x100405, 0x100204}},
      {"genTOLMPrelu16bControls@fi", 8, {1, 4}},
      {"genTOLMPrelu16bControls@fi", 2, {1, 4}},
      {"genTOLMHardSwish16bControls@fi", 4, {0x401, 0x20D, 0x409, 0x208}},
      {"genTOLMHardSwish16bControls^010@fi", 4, {0x401, 0x20D, 0x100409, 0x100208}},
  };
  for (Case const& c : cases) {
    auto r = runner.run(c.sig, {}, words_out(c.d));
    ASSERT_EQ(r.load, 0) << c.sig;
    ASSERT_EQ(r.status, 0) << c.sig;
    const auto w = words(r.elements);
    // Only the words listed in the case are compared, so the 8-word output is checked in its first
    // two.
    EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + static_cast<long>(c.words.size())), c.words)
        << c.sig << " " << c.d;
  }
}

// ---- refusals, called directly ----

template <class T>
std::vector<uint8_t> snapshot(T& t) {
  // Copies 64 bytes beyond the storage as well, so that a write just past the end shows up too.
  // Those bytes must be readable.
  auto const* p = static_cast<uint8_t const*>(t.raw_data());
  return std::vector<uint8_t>(p, p + t.total_storage_bytes() + 64);
}

TEST(ConvActivationRefusals, SmallOutputsBiasOrSlopesAreRefusedAndNothingIsWritten) {
  zp_test::LogCapture log;
  Tensors ts;
  // 64 channels set the sizes that the calls below fall short of: 64 biases, and 64 or more output
  // words depending on the op.
  auto& scales = ts.make<PlainFloatTensor>({1, 1, 1, 64});
  for (uint32_t i = 0; i < 64; ++i) static_cast<float*>(scales.raw_data())[i] = 0.01f;
  auto& step = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(step.raw_data()) = 0.1f;
  auto& off = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(off.raw_data()) = 3.0f;
  auto& alpha = ts.make<PlainFloatTensor>({1, 1, 1, 64});
  auto& short_alpha = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  auto& bias = ts.make<QuantInt32Tensor>({1, 1, 1, 64});
  auto& short_bias = ts.make<QuantInt32Tensor>({1, 1, 1, 16});
  auto& big = ts.make<Int32Tensor>({1, 1, 1, 128});
  auto& one_row = ts.make<Int32Tensor>({1, 1, 1, 64});  // no room for row 1
  auto& tiny = ts.make<Int32Tensor>({1, 1, 1, 1});
  std::memset(alpha.raw_data(), 0, 256);
  std::memset(bias.raw_data(), 0, 256);
  std::memset(short_bias.raw_data(), 0, 64);
  const auto b_big = snapshot(big), b_row = snapshot(one_row), b_tiny = snapshot(tiny);
  // Each call has one thing too small, and 255 is the refusal status. Here out0 has 1 word for 64
  // channels.
  EXPECT_EQ(genReluParams(tiny, big, bias, scales, step, off), 255);
  EXPECT_EQ(genReluParams(big, big, short_bias, scales, step, off), 255);
  EXPECT_EQ(genHardSwishParams(one_row, big, bias, scales, step, off), 255);
  // Two slopes are neither one for the whole tensor nor one per channel.
  EXPECT_EQ(genPreluParams(big, big, bias, scales, step, off, short_alpha), 255);
  EXPECT_EQ(genRelu16bParams(one_row, big, bias, scales, step, off, off, off, off), 255);  // 128 pair words
  // Two rows of 128 pair words make 256, twice what big holds; the PReLU call below fails for the
  // same reason.
  EXPECT_EQ(genHardSwish16bParams(big, big, bias, scales, step, off), 255);
  EXPECT_EQ(genPrelu16bParams(big, big, bias, scales, step, off, step, off, alpha), 255);
  EXPECT_EQ(genHardSwishControls(tiny), 255);
  EXPECT_EQ(genPrelu16bControls(tiny), 255);
  // One comparison after all the calls covers each of them, because the snapshots were taken
  // before the first.
  EXPECT_EQ(snapshot(big), b_big);
  EXPECT_EQ(snapshot(one_row), b_row);
  EXPECT_EQ(snapshot(tiny), b_tiny);
  EXPECT_TRUE(log.contains("conv_activations:"));
  EXPECT_TRUE(log.contains("conv_activations_16:"));
  // An empty channel-scale tensor writes nothing.
  auto& none = ts.make<PlainFloatTensor>({1, 1, 1, 0});
  // The one-word outputs and 16 biases refused above are enough here: with no channels the needed
  // size is zero, and the status is 0.
  EXPECT_EQ(genHardSwishParams(tiny, tiny, short_bias, none, step, off), 0);
  EXPECT_EQ(snapshot(tiny), b_tiny);
}

}  // namespace
}  // namespace conv_activations_test
}  // namespace ops_int_test

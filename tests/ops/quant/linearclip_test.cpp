// Linear clip: the four arithmetic forms against a model written from their
// formulas over every input code, the registered signatures, and graphs
// through the exported interface on flat, crouton and tile paths (also with
// a start offset inside the first block), simple requantization, short
// records and outputs without the input's blocks refused; the width
// conversions and the updateable clip.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/conversion_kernels.h"
#include "kernels/include/quant_activation.h"
#include "ops/quant/linearclip.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace linearclip_test {
namespace {

using trisk::linearclip::Record;

// The model: plain 64-bit arithmetic, the steps in the order of the rules.
int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }
// Adds half of the divisor and shifts arithmetically, so ties go upward: rnd(3, 1) is 2 and
// rnd(-3, 1) is -1. Zero needs its own case because n - 1 is unsigned and would wrap to an invalid
// shift count.
int64_t rnd(int64_t v, uint32_t n) { return n == 0 ? v : (v + (int64_t{1} << (n - 1))) >> n; }
// Sign-extends the low half and ignores the high one: 0xC000 gives -16384.
int64_t s16(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }

// The accumulator wraps at 16 bits, while the later steps saturate: 32000 + 1000 would become
// -32536, not 32767. Word 1 is a Q15 fraction, so 16384 halves the value with ties upward: 255
// gives 127.5 and then 128. The clamp of t matters for -32768 times -32768, whose result 32768
// does not fit.
int64_t model_b2b(Record const& r, int64_t x) {
  const int64_t g = static_cast<int8_t>(r.w[3] >> 16);
  int64_t acc = (s16(r.w[2]) + g * x) & 0xFFFF;
  if (acc >= 32768) acc -= 65536;
  const int64_t t = clamp((acc * s16(r.w[1]) * 2 + 0x8000) >> 16, -32768, 32767);
  const int64_t u = clamp(t + s16(r.w[3]), -32768, 32767);
  const int64_t y = clamp(rnd(u, r.w[4]), 0, 255);
  // The lower bound uses its low byte, but the upper bound is the whole high half capped at 255.
  // The minimum is applied last, so the upper bound wins if the two cross.
  return std::min(std::max<int64_t>(y, r.w[5] & 0xFF), std::min<int64_t>(r.w[5] >> 16, 255));
}
// The code is centred on 32768 before the product, and adding m afterwards cancels that centring,
// since -32768 * m >> 15 is -m. The value keeps three fraction bits, which the final rounding
// removes. With m = 262144 and no offset, p is 8 * (x - 32768), v is 8 * x, and the result is x.
// Words 3 and 4 play no part in this form.
int64_t model_h2h(Record const& r, int64_t x, bool odd, bool flag) {
  const int64_t m = static_cast<int32_t>(r.w[1]);
  // The rounding constant is left out for odd elements when the flag is clear, so their product is
  // floored while the others are rounded to nearest.
  const int64_t p = clamp(((x - 32768) * m + (odd && !flag ? 0 : 16384)) >> 15, INT32_MIN, INT32_MAX);
  const int64_t v = clamp(p + m + static_cast<int32_t>(r.w[2]), INT32_MIN, INT32_MAX);
  const int64_t y = clamp(rnd(v, 3), 0, 65535);
  return std::min<int64_t>(std::max<int64_t>(y, r.w[5] & 0xFFFF), r.w[5] >> 16);
}
// The multiplier is an unsigned half here, so 65535 is not -1; the sign comes from g. The sum is
// halved before the rounding shift, so m = 512 with g = 1 and no offset or shift multiplies by
// 256, and m = 256 by 128.
int64_t model_b2h(Record const& r, int64_t x) {
  const int64_t g = static_cast<int8_t>(r.w[3] >> 16);
  const int64_t p = x * g * (r.w[1] & 0xFFFF);
  const int64_t v = (p + static_cast<int32_t>(r.w[2])) >> 1;
  const int64_t y = clamp(rnd(v, r.w[4]), 0, 65535);
  return std::min<int64_t>(std::max<int64_t>(y, r.w[5] & 0xFFFF), r.w[5] >> 16);
}
// The product uses 32767 - x, so a rising mapping needs a negative multiplier. With m = -128,
// offset 128 and no shift, code 0 gives -128 + 128 = 0, code 32768 gives 0 + 128 = 128, and code
// 65535 gives 256, clipped to 255.
int64_t model_h2b(Record const& r, int64_t x) {
  const int64_t t = clamp(((32767 - x) * s16(r.w[1]) * 2 + 0x8000) >> 16, -32768, 32767);
  const int64_t u = clamp(t + s16(r.w[2]), -32768, 32767);
  const int64_t y = clamp(rnd(u, r.w[4]), 0, 255);
  // Both bounds are cut to their low byte here, unlike the 8-to-8 form: an upper bound of 9999
  // acts as 15.
  return std::min<int64_t>(std::max<int64_t>(y, r.w[5] & 0xFF), (r.w[5] >> 16) & 0xFF);
}

// Word 5 packs the lower bound in its low half and the upper bound in its high half. lo must fit
// 16 bits, or it would run into hi.
Record rec(uint32_t m, uint32_t b, uint32_t w3, uint32_t s, uint32_t lo, uint32_t hi) {
  Record r;
  r.words = 6;
  r.w[1] = m;
  r.w[2] = b;
  r.w[3] = w3;
  r.w[4] = s;
  r.w[5] = lo | hi << 16;
  return r;
}
// Both masks are needed for negative arguments, whose sign bits would otherwise spill into the
// neighbouring field: w3(-40, 3) is 0x0003FFD8.
uint32_t w3(int a, int g) { return (static_cast<uint32_t>(a) & 0xFFFF) | (static_cast<uint32_t>(g) & 0xFF) << 16; }

// Sample records of each form: identities, clips, saturations, negative
// multipliers and offsets, HI above 255.
std::vector<Record> records_8to8() {
  return {rec(16384, 0, w3(0, 1), 0, 0, 255),       rec(0x7FFF, 12, w3(-40, 3), 2, 10, 200),
          rec(0xC000, 0xFF80, w3(100, -2), 1, 0, 9000), rec(20000, 300, w3(-300, 127), 5, 3, 4000),
          rec(32767, 0, w3(0, -128), 0, 0, 65535)};
}
// The first record is the identity, and other tests take it by index 0, so it must stay first. The
// third mirrors the range: its multiplier is -262144, and x becomes 65536 - x, with code 0 clamped
// to 65535.
std::vector<Record> records_16to16() {
  return {rec(262144, 0, 0, 0, 0, 65535),     rec(100000, 5000, 0, 0, 100, 60000),
          rec(0xFFFC0000u, 0x80000u, 0, 0, 0, 65535), rec(0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 0, 65535),
          rec(0x80000000u, 0xF0000000u, 0, 0, 7, 65000), rec(131071, 0x40000, 0, 0, 0, 65535)};
}
std::vector<Record> records_8to16() {
  return {rec(256, 0, w3(0, 1), 0, 0, 65535), rec(65535, 1000, w3(0, 127), 7, 20, 60000),
          rec(300, 0xFFFFF000u, w3(0, -3), 2, 0, 65535), rec(40000, 0x7FFFFFFF, w3(0, -128), 31, 0, 65535)};
}
// A shift of 62 is far beyond the width of the value: what is left is smaller than half the
// divisor, so each code must round to 0.
std::vector<Record> records_16to8() {
  return {rec(0xFF80, 128, 0, 0, 0, 255), rec(0x8000, 0, 0, 8, 0, 255), rec(20000, 0xFF00, 0, 3, 16, 235),
          rec(0x7FFF, 0x7FFF, 0, 1, 0, 9999), rec(0x1234, 0x8000, 0, 62, 0, 255)};
}

TEST(LinearClipRule, EveryCodeOfEachFormMatchesTheModel) {
  for (auto const& r : records_8to8())
    for (int x = 0; x < 256; ++x) ASSERT_EQ(trisk::linearclip::b2b(r, x), model_b2b(r, x)) << r.w[1] << " x " << x;
  for (auto const& r : records_8to16())
    for (int x = 0; x < 256; ++x) ASSERT_EQ(trisk::linearclip::b2h(r, x), model_b2h(r, x)) << r.w[1] << " x " << x;
  for (auto const& r : records_16to8()) {
    std::vector<uint16_t> in(65536);
    std::vector<uint8_t> kern(65536);
    // Index and code agree, so kern[x] below is the kernel's result for code x. The kernel takes
    // its bounds in the opposite order to word 5: the lower one in the high half, the upper one in
    // the low half.
    for (int x = 0; x < 65536; ++x) in[x] = static_cast<uint16_t>(x);
    // The clip kernel of the flat path gives the same bytes.
    linearclip_u16tou8_flat(kern.data(), in.data(), s16(r.w[1]), r.w[4], s16(r.w[2]),
                            (r.w[5] & 0xFF) << 16 | ((r.w[5] >> 16) & 0xFF), 65536);
    for (int x = 0; x < 65536; ++x) {
      ASSERT_EQ(trisk::linearclip::h2b(r, x), model_h2b(r, x)) << r.w[1] << " x " << x;
      ASSERT_EQ(kern[x], model_h2b(r, x)) << r.w[1] << " x " << x;
    }
  }
  for (auto const& r : records_16to16())
    for (bool flag : {false, true})
      for (bool odd : {false, true})
        for (int x = 0; x < 65536; ++x)
          ASSERT_EQ(trisk::linearclip::h2h(r, x, odd, flag), model_h2h(r, x, odd, flag)) << r.w[1] << " x " << x;
}

TEST(LinearClipRule, TheIdentityFlagsAndBounds) {
  const Record id = records_16to16()[0];
  for (int x = 0; x < 65536; ++x)
    for (bool odd : {false, true}) ASSERT_EQ(trisk::linearclip::h2h(id, x, odd, false), x);
  // Flag 0: odd elements one step lower at most, even ones as with flag 1.
  const Record r = rec(0x5555, 3, 0, 0, 0, 65535);
  // Flooring lowers the product by at most 1, which shows only when it crosses a border of the
  // final 3-bit rounding. For x = 32786 the product is 11.9998: rounded to 12 the result is 2733,
  // floored to 11 it is 2732.
  int lower = 0;
  for (int x = 0; x < 65536; ++x) {
    ASSERT_EQ(trisk::linearclip::h2h(r, x, false, false), trisk::linearclip::h2h(r, x, false, true));
    const int d = trisk::linearclip::h2h(r, x, true, true) - trisk::linearclip::h2h(r, x, true, false);
    ASSERT_TRUE(d == 0 || d == 1) << x;
    lower += d;
  }
  // Without this count the loop would also pass if the flag had no effect at all.
  EXPECT_GT(lower, 0);
  // HI above 255 caps at 255 in the 8-to-8 form.
  // (255 + 10 saturates at 255; the low byte of 300 would clip to 44.)
  EXPECT_EQ(trisk::linearclip::b2b(rec(32767, 0, w3(10, 1), 0, 0, 300), 255), 255);
  // 32767 is just under 1 in Q15, and the rounding brings 200 back to 200; the offset makes 210.
  // The low byte of 9000 is 40, so a bound cut to a byte would show here.
  EXPECT_EQ(trisk::linearclip::b2b(rec(32767, 0, w3(10, 1), 0, 0, 9000), 200), 210);
  EXPECT_EQ(trisk::linearclip::b2b(rec(16384, 0, w3(0, 1), 0, 0, 300), 255), 128);
}

// DERIVED from the bodies' operand types: what a graph producer writes,
// with each row's alternate flag and package.
TEST(LinearClipSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  // Registration comes before the registry is read. Names and signatures in a file record are
  // offsets into its shared string tables, hence the additions below.
  trisk::register_builtin_ops();
  using Row = std::tuple<std::string, std::string, int, std::string>;
  std::set<Row> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "quant/linearclip.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.flag, std::string(e.tag, e.tag_len)});
    }
  }
  std::set<Row> want;
  // Each row twice: its codes and the VTCM twin's (every code upper case).
  auto add = [&](std::string op, std::string impl, std::string codes, int flag = 0, std::string pkg = "core") {
    want.insert({op, impl + "@" + codes + ".fi", flag, pkg});
    // Upper-cases the first letter and each letter after a dot, which covers both operands:
    // "cH.fH" becomes "CH.FH", and "w1H*2" becomes "W1H*2".
    codes[0] = static_cast<char>(std::toupper(codes[0]));
    for (size_t k = codes.find('.'); k != std::string::npos; k = codes.find('.', k + 1))
      codes[k + 1] = static_cast<char>(std::toupper(codes[k + 1]));
    want.insert({op, impl + "@" + codes + ".fi", flag, pkg});
  };
  for (std::string t : {"fB*2", "cB*2", "fH.fB", "cH.cB", "fB.fH", "cB.cH"}) add("q::linearclip", "linearclip", t);
  // Each 16-to-16 layout has two implementations: the plain one, registered with flag 1, and the
  // one with the ^010 suffix, registered with flag 0.
  for (std::string t : {"fH*2", "cH*2", "cH.fH", "fH.cH"}) {
    add("q::linearclip", "linearclip", t, 1);
    add("q::linearclip^010", "linearclip^010", t);
  }
  add("q::linearclip", "linearclip", "w1H*2", 0, "Qu16_h1w32d32");
  for (std::string t : {"cB*2", "cH*2"}) add("q::linearclip", "linearclip_simple_rq", t);
  add("q::linearclip_simple_rq", "linearclip_simple_rq", "w1H*2", 0, "Qu16_h1w32d32");
  for (std::string t : {"cH.cB", "cB.cH"}) {
    add("q::linearclip", "linearclip_same", t);
    add("q::linearclip", "linearclip_256", t);
  }
  add("q::linearclip_256", "linearclip_256", "cB.w1H", 0, "Qu16_h1w32d32");
  add("q::linearclip", "linearclip_256", "fH.fB");
  for (std::string t : {"cH*2", "fH*2"}) {
    add("q::linearclip_updateable", "linearclip_updateable", t, 1);
    add("q::linearclip_updateable^010", "linearclip_updateable^010", t);
  }
  for (std::string t : {"fB*2", "cB*2"}) add("q::linearclip_updateable", "linearclip_updateable", t);
  // The sets are compared in both directions, so a failure names the missing or extra row and not
  // just a wrong count.
  for (auto const& r : want) EXPECT_TRUE(got.count(r)) << "missing " << std::get<0>(r) << " " << std::get<1>(r);
  for (auto const& r : got) EXPECT_TRUE(want.count(r)) << "extra " << std::get<0>(r) << " " << std::get<1>(r);
  EXPECT_EQ(got.size(), want.size());
}

std::vector<uint8_t> record_bytes(Record const& r, unsigned words) {
  std::vector<uint8_t> b(4 * words);
  // Copies at most 13 words from the record; a longer tensor keeps zeros behind them.
  std::memcpy(b.data(), r.w, 4 * std::min(words, 13u));
  return b;
}
// The default of six words is what the clip itself reads. Simple requantization needs 12 or 13,
// and the updateable op needs 7 when the quantizations differ.
OpTensor record_tensor(Record const& r, unsigned words = 6) {
  OpTensor t = tensor("fi", {1, 1, 1, words}, record_bytes(r, words));
  t.constant = true;
  return t;
}

// The last letter gives the width, so this also works for the upper-case tags and for "w1H".
unsigned bytes_of_tag(std::string const& t) { return t.back() == 'B' ? 1 : 2; }

// The expected element of a graph run: the form of the widths; the
// 16-to-16 parity is the flat index on the one-pass flat path, else the
// column's (the block and tile order interleave column pairs).
int64_t expect(Record const& r, std::string const& ot, std::string const& it, bool flag, uint32_t flat_index,
               uint32_t w, int64_t x) {
  const unsigned ob = bytes_of_tag(ot), ib = bytes_of_tag(it);
  if (ob == 1 && ib == 1) return model_b2b(r, x);
  if (ob == 2 && ib == 1) return model_b2h(r, x);
  if (ob == 1 && ib == 2) return model_h2b(r, x);
  // The test looks for a lower-case f, so callers must pass the lower-case tags even when the run
  // uses the upper-case ones. The choice matters: with depth 7, element 1 has an odd flat index
  // but lies in column 0, so the two rules round it differently.
  const bool flat_pass = ot[0] == 'f' && it[0] == 'f';
  return model_h2h(r, x, (flat_pass ? flat_index : w) % 2 != 0, flag);
}

struct GraphCase {
  std::string impl, out_tag, in_tag;
  bool flag;
};

// Every path: flat one-pass, flat kernel, crouton block walks and the
// tile walks of mixed layouts, at odd extents and with a start offset.
TEST(LinearClipGraphs, EveryPathAgreesWithTheModelAlsoFromAStartOffset) {
  OpRunner runner;
  const std::vector<GraphCase> cases = {
      {"linearclip", "fB", "fB", false},     {"linearclip", "cB", "cB", false},     {"linearclip", "fH", "fH", false},
      {"linearclip^010", "fH", "fH", true},  {"linearclip", "cH", "cH", false},     {"linearclip^010", "cH", "cH", true},
      {"linearclip", "w1H", "w1H", true},    {"linearclip", "cH", "fH", false},     {"linearclip^010", "cH", "fH", true},
      {"linearclip", "fH", "cH", false},     {"linearclip^010", "fH", "cH", true},  {"linearclip", "fH", "fB", false},
      {"linearclip", "cH", "cB", false},     {"linearclip", "fB", "fH", false},     {"linearclip", "cB", "cH", false},
  };
  // The shapes are one small partial tensor, one with two batches whose extents cross block
  // borders in each dimension, and one that fills a 16-bit block exactly.
  const std::vector<std::vector<uint32_t>> shapes = {{1, 3, 5, 7}, {2, 11, 9, 45}, {1, 8, 4, 32}};
  for (auto const& c : cases)
    for (auto const& dims : shapes)
      for (bool offset : {false, true}) {
        if (offset && (c.in_tag[0] != 'c')) continue;
        const unsigned ib = bytes_of_tag(c.in_tag), ob = bytes_of_tag(c.out_tag);
        std::vector<Record> rs = ib == 1 ? (ob == 1 ? records_8to8() : records_8to16())
                                         : (ob == 1 ? records_16to8() : records_16to16());
        OpTensor in = tensor_of(c.in_tag, dims, 7 + dims[1]);
        // The data starts at row 3 and column 1 of the first block. Column w is then stored at
        // block column w + 1, while the expected rounding still follows the parity of w itself.
        if (offset) in.pad = {0, 3, 1, 0};
        for (auto const& r : rs) {
          const std::string name =
              c.impl + "@" + (c.out_tag == c.in_tag ? c.out_tag + "*2" : c.out_tag + "." + c.in_tag) + ".fi";
          auto res = runner.run(name, {in, record_tensor(r)}, out_of(c.out_tag, dims));
          ASSERT_EQ(res.load, 0) << name;
          ASSERT_EQ(res.status, 0) << name;
          const uint32_t n = in.count();
          for (uint32_t i = 0; i < n; ++i) {
            // Both values start at zero because memcpy fills just the low one or two bytes, which
            // also makes the codes unsigned.
            int64_t x = 0, y = 0;
            std::memcpy(&x, &in.elements[ib * i], ib);
            std::memcpy(&y, &res.elements[ob * i], ob);
            const uint32_t w = (i / dims[3]) % dims[2];
            ASSERT_EQ(y, expect(r, c.out_tag, c.in_tag, c.flag, i, w, x))
                << name << " dims " << dims[1] << "x" << dims[2] << "x" << dims[3] << " offset " << offset
                << " element " << i;
          }
        }
      }
}

// The simple requantization of one element, from the record's words as the
// op reads them: m a signed Q15 fraction, the 8-bit z_in the low byte and
// z_out signed, the 16-bit z_in and z_out unsigned halves; F multiplies the
// 16-bit z_out.
int64_t model_simple(bool bytes, int64_t x, uint32_t w10, uint32_t w11, int64_t F) {
  // Word 10 holds three fields: the multiplier in the low half, the right shift s in the next byte
  // and the left shift k in the top byte.
  const int64_t m = static_cast<int16_t>(w10 & 0xFFFF), s = (w10 >> 16) & 0xFF, k = w10 >> 24;
  const auto rnd = [](int64_t v, int64_t n) { return n == 0 ? v : (v + (int64_t{1} << (n - 1))) >> n; };
  if (bytes) {
    const int64_t zin = w11 & 0xFF, zout = static_cast<int16_t>(w11 >> 16);
    // The scaled difference wraps to 16 bits instead of saturating. It is multiplied by a power of
    // two because it can be negative.
    const int64_t h = static_cast<int16_t>(static_cast<uint16_t>((x - zin) * (int64_t{1} << k)));
    const int64_t t = std::clamp<int64_t>((h * m * 2 + 0x8000) >> 16, -32768, 32767);
    // The output offset is scaled by 2^s so that the final rounding shift brings it back to its
    // own size. It is added before that shift, so the sum is rounded once.
    const int64_t u = std::clamp<int64_t>(t + zout * (int64_t{1} << s), -32768, 32767);
    return std::clamp<int64_t>(rnd(u, s), 0, 255);
  }
  const int64_t zin = w11 & 0xFFFF, zout = w11 >> 16;
  // The wide form wraps its difference at 32 bits, and saturation comes only after the offset is
  // added.
  const int64_t w = static_cast<int32_t>(static_cast<uint32_t>((x - zin) * (int64_t{1} << k)));
  const int64_t t = (w * m + (1 << 14)) >> 15;
  const int64_t u = std::clamp<int64_t>(t + F * zout * (int64_t{1} << s), INT32_MIN, INT32_MAX);
  return std::clamp<int64_t>(rnd(u, s), 0, 65535);
}

// Simple requantization: the record's element rule on every element, the
// block path and the tile path from a start offset, word 12 when present;
// multipliers and 8-bit output offsets of both signs.
TEST(LinearClipGraphs, SimpleRequantizationOnBlocksAndTiles) {
  OpRunner runner;
  Record r;
  // In 0x00400310 just the low byte 0x10 is the input offset, and the 3 above it must be ignored.
  // The 13-word row sets word 12 to 3, so its output offset 32 counts as 96; with 12 words the
  // factor is 1. 0x80007FFF checks that a 16-bit output offset of 0x8000 is read as 32768.
  for (auto [tag, words, w10, w11, w12] :
       {std::tuple{"cB", 12u, 0x02031234u, 0xFFF00005u, 0u}, std::tuple{"cB", 12u, 0x0001C000u, 0x00640011u, 0u},
        std::tuple{"cB", 12u, 0x00004000u, 0xFFFB0000u, 0u}, std::tuple{"cB", 12u, 0x01025000u, 0x00400310u, 0u},
        std::tuple{"cH", 12u, 0x0104C000u, 0x12340100u, 0u}, std::tuple{"cH", 12u, 0x0000C000u, 0x75308000u, 0u},
        std::tuple{"cH", 13u, 0x01044000u, 0x00200100u, 3u}, std::tuple{"w1H", 12u, 0x00036000u, 0x80007FFFu, 0u},
        std::tuple{"w1H", 12u, 0x0002A000u, 0x40001000u, 0u}})
    for (bool offset : {false, true}) {
      if (offset && std::string(tag) == "w1H") continue;
      r.w[10] = w10;
      r.w[11] = w11;
      r.w[12] = w12;
      const std::vector<uint32_t> dims = {1, 9, 6, 40};
      OpTensor in = tensor_of(tag, dims, 5);
      // A start at column 3 makes the six columns reach into one more block than they would from
      // the origin, for both widths.
      if (offset) in.pad = {0, 2, 3, 0};
      const std::string name = std::string("linearclip_simple_rq@") + tag + "*2.fi";
      auto res = runner.run(name, {in, record_tensor(r, words)}, out_of(tag, dims));
      ASSERT_EQ(res.load, 0) << name;
      ASSERT_EQ(res.status, 0) << name;
      const unsigned eb = bytes_of_tag(tag);
      for (uint32_t i = 0; i < in.count(); ++i) {
        uint16_t x = 0, y = 0;
        std::memcpy(&x, &in.elements[eb * i], eb);
        std::memcpy(&y, &res.elements[eb * i], eb);
        const int64_t want = model_simple(eb == 1, x, w10, w11, words > 12 ? int32_t(w12) : 1);
        ASSERT_EQ(y, want) << name << " offset " << offset << " element " << i << " words " << std::hex << w10
                           << " " << w11;
      }
    }
}

// The worked values: a negative multiplier and a negative 8-bit output
// offset, both widths, against the values worked out by hand.
TEST(LinearClipGraphs, SimpleRequantizationSignedWordsWorkedValues) {
  OpRunner runner;
  struct Case {
    std::string tag;
    uint32_t w10, w11;
    std::vector<uint32_t> x, y;
  };
  // First row, x = 0: the difference -17 times -0.5 is 8.5, rounded to 9; adding 100 x 2 gives
  // 209, and the shift by 1 rounds that to 105. Third row, x = 0: -32768 times -0.5 is 16384, plus
  // 30000 gives 46384.
  const std::vector<Case> cases = {
      // m = -16384, s = 1, z_in = 17, z_out = 100.
      {"cB", 0x0001C000u, (100u << 16) | 17u, {0, 17, 255, 5}, {105, 100, 41, 103}},
      // m = 16384, s = 0, z_out = -5.
      {"cB", 0x00004000u, 0xFFFB0000u, {0, 20, 255, 1}, {0, 5, 123, 0}},
      // m = -16384 and 16384, z_in = 32768, z_out = 30000.
      {"cH", 0x0000C000u, (30000u << 16) | 32768u, {32268, 32768, 33768, 0}, {30250, 30000, 29500, 46384}},
      {"cH", 0x00004000u, (30000u << 16) | 32768u, {32268, 32768, 33768, 0}, {29750, 30000, 30500, 13616}},
  };
  for (auto const& c : cases) {
    Record r;
    r.w[10] = c.w10;
    r.w[11] = c.w11;
    const unsigned eb = bytes_of_tag(c.tag);
    std::vector<uint8_t> bytes;
    // The bytes are appended low byte first, the order in which the memcpy below reads them back.
    for (uint32_t v : c.x)
      for (unsigned b = 0; b < eb; ++b) bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    const std::vector<uint32_t> dims = {1, 1, 1, static_cast<uint32_t>(c.x.size())};
    auto res = runner.run("linearclip_simple_rq@" + c.tag + "*2.fi", {tensor(c.tag, dims, bytes), record_tensor(r, 12)},
                          out_of(c.tag, dims));
    ASSERT_EQ(res.load, 0);
    ASSERT_EQ(res.status, 0);
    for (size_t i = 0; i < c.x.size(); ++i) {
      uint32_t y = 0;
      std::memcpy(&y, &res.elements[eb * i], eb);
      EXPECT_EQ(y, c.y[i]) << c.tag << " " << std::hex << c.w10 << " x " << std::dec << c.x[i];
    }
  }
}

TEST(LinearClipBodies, ShortRecordsAndSmallOutputsAreRefused) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 3, 5, 7});
  auto& out = ts.make<QuantUint16Tensor>({1, 3, 5, 7});
  for (unsigned words : {1u, 5u}) {
    auto& r = ts.make<Int32Tensor>({1, 1, 1, words});
    EXPECT_EQ((linearclip_opt_impl<QuantUint16Tensor, QuantUint16Tensor, 0>(out, in, r)), -1) << words;
  }
  auto const* b = static_cast<uint8_t const*>(out.raw_data());
  // The refusals must come before the first write, so the whole output still holds the canary.
  for (unsigned k = 0; k < 2 * 3 * 5 * 7; ++k) ASSERT_EQ(b[k], kCanary);
  EXPECT_TRUE(cap.contains("linearclip record holds 5 words, the op reads 6"));
  auto& r6 = ts.make<Int32Tensor>({1, 1, 1, 6});
  // The record is cleared so that its words are defined; only the return value is checked, so
  // their meaning does not matter.
  std::memset(r6.raw_data(), 0, 24);
  EXPECT_EQ((linearclip_opt_impl<QuantUint16Tensor, QuantUint16Tensor, 0>(out, in, r6)), 0);
  // Simple requantization reads words 10 and 11.
  auto& ci = ts.make<QUint8CroutonTensor>({1, 9, 9, 33});
  auto& co = ts.make<QUint8CroutonTensor>({1, 9, 9, 33});
  // Eleven words end at word 10, so word 11 is the one missing; twelve are enough because word 12
  // is optional.
  auto& r11 = ts.make<Int32Tensor>({1, 1, 1, 11});
  EXPECT_EQ((linearclip_simple_requant_impl<QUint8CroutonTensor, QUint8CroutonTensor>(co, ci, r11)), -1);
  auto& r12 = ts.make<Int32Tensor>({1, 1, 1, 12});
  std::memset(r12.raw_data(), 0, 48);
  EXPECT_EQ((linearclip_simple_requant_impl<QUint8CroutonTensor, QUint8CroutonTensor>(co, ci, r12)), 0);
  // A crouton output with fewer blocks than the input's walk is refused.
  auto& small = ts.make<QUint8CroutonTensor>({1, 8, 9, 33});
  EXPECT_EQ((linearclip_opt_impl<QUint8CroutonTensor, QUint8CroutonTensor, 0>(small, ci, r6)), -1);
  EXPECT_EQ((linearclip_simple_requant_impl<QUint8CroutonTensor, QUint8CroutonTensor>(small, ci, r12)), -1);
  // Nine input columns need three 16-bit blocks of 4 columns, and an output of eight columns has
  // two.
  auto& h16 = ts.make<QUint16CroutonTensor>({1, 9, 8, 33});
  EXPECT_EQ((linearclip_opt_impl<QUint16CroutonTensor, QUint8CroutonTensor, 0>(h16, ci, r6)), -1);
  auto& fsmall = ts.make<QuantUint16Tensor>({1, 3, 5, 6});
  EXPECT_EQ((linearclip_opt_impl<QuantUint16Tensor, QuantUint16Tensor, 0>(fsmall, in, r6)), -1);
}

// The tile walk writes the rows a short tensor has and no others of the
// output's blocks, for in-place (crouton) and buffered (flat) output tiles.
TEST(LinearClipBodies, ATileWalkOfFewerThanEightRowsChangesOnlyThoseRows) {
  Tensors ts;
  auto& r6 = ts.make<Int32Tensor>({1, 1, 1, 6});
  const Record id = records_16to16()[0];
  std::memcpy(r6.raw_data(), id.w, 24);
  for (unsigned h : {1u, 3u, 7u}) {
    auto& in = ts.make<QuantUint16Tensor>({1, h, 4, 32});
    auto* src = static_cast<uint16_t*>(in.raw_data());
    // The largest value is 895 * 37 + 5 = 33120, so nothing wraps and the elements are all
    // different; a row or column out of place would show in the round trip.
    for (unsigned i = 0; i < h * 4 * 32; ++i) src[i] = static_cast<uint16_t>(i * 37 + 5);
    auto& out = ts.make<QUint16CroutonTensor>({1, h, 4, 32});
    ASSERT_EQ((linearclip_opt_impl<QUint16CroutonTensor, QuantUint16Tensor, 0>(out, in, r6)), 0);
    auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[0]);
    // A block row takes 4 columns x 32 depths x 2 bytes = 256 bytes, so the bytes from 256 * h to
    // the block's end at 2048 belong to rows the tensor does not have.
    for (unsigned k = 256 * h; k < 2048; ++k) ASSERT_EQ(blk[k], kCanary) << h << " byte " << k;
    auto& back = ts.make<QuantUint16Tensor>({1, h, 4, 32});
    // Reads the crouton result back into a flat tensor. The record is the identity for both
    // parities, so the bytes must equal the first input.
    ASSERT_EQ((linearclip_opt_impl<QuantUint16Tensor, QUint16CroutonTensor, 0>(back, out, r6)), 0);
    EXPECT_EQ(std::memcmp(back.raw_data(), in.raw_data(), 2 * h * 4 * 32), 0) << h;
    auto const* tail = static_cast<uint8_t const*>(back.raw_data()) + 2 * h * 4 * 32;
    for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(tail[k], kCanary) << h;
  }
}

// The element values of every code in the order of a tensor's elements.
OpTensor codes_of(std::string const& tag, std::vector<uint32_t> const& dims) {
  OpTensor t = tensor_of(tag, dims, 1);
  const unsigned eb = bytes_of_tag(tag);
  for (uint32_t i = 0; i < t.count(); ++i) {
    // With 16 x 32 x 128 = 65536 elements, each 16-bit code appears once and element i holds code
    // i; 8-bit codes repeat every 256 elements.
    const uint32_t v = eb == 1 ? i % 256 : i % 65536;
    std::memcpy(&t.elements[eb * i], &v, eb);
  }
  return t;
}

int64_t element(std::vector<uint8_t> const& e, unsigned eb, uint32_t i) {
  int64_t v = 0;
  std::memcpy(&v, &e[eb * i], eb);
  return v;
}

// The width conversions: the kernel's rule over every code at the block
// origin; from a start offset the general walk of the record, which here
// encodes the same mapping (the identity, or the factor 256 up to the
// 16-to-8 form's saturation at 32767).
TEST(LinearClipConversions, SameAndTimes256OnEveryCodeAndFromAStartOffset) {
  OpRunner runner;
  using Rule = int64_t (*)(int64_t);
  struct Case {
    std::string impl, out_tag, in_tag;
    Rule rule;
    Record r;
  };
  // With m = -32768 the product is exactly x - 32767, and the offset 32767 turns it back into x,
  // saturated at 32767. The first record then clips that to 255, and the second divides it by 256
  // with rounding.
  const Record same_hb = rec(0x8000, 0x7FFF, 0, 0, 0, 255), div_hb = rec(0x8000, 0x7FFF, 0, 8, 0, 255);
  // The 8-to-16 form halves its product, so the multipliers are twice the wanted factors: 2 for a
  // plain copy of the code and 512 for 256.
  const Record same_bh = rec(2, 0, w3(0, 1), 0, 0, 65535), x256_bh = rec(512, 0, w3(0, 1), 0, 0, 65535);
  const Rule clip = [](int64_t x) { return std::min<int64_t>(x, 255); };
  const Rule widen = [](int64_t x) { return x; };
  const Rule div = [](int64_t x) { return std::min<int64_t>((x + 128) >> 8, 255); };
  const Rule x256 = [](int64_t x) { return x * 256; };
  const std::vector<Case> cases = {
      {"linearclip_same", "cB", "cH", clip, same_hb}, {"linearclip_same", "cH", "cB", widen, same_bh},
      {"linearclip_256", "cB", "cH", div, div_hb},    {"linearclip_256", "cH", "cB", x256, x256_bh},
      {"linearclip_256", "cB", "w1H", div, div_hb},   {"linearclip_256", "fH", "fB", x256, x256_bh},
  };
  for (auto const& c : cases)
    for (auto const& dims : std::vector<std::vector<uint32_t>>{{1, 16, 32, 128}, {2, 5, 11, 45}})
      for (bool offset : {false, true}) {
        if (offset && c.in_tag != "cB" && c.in_tag != "cH") continue;
        OpTensor in = codes_of(c.in_tag, dims);
        if (offset) in.pad = {0, 3, 1, 0};
        for (bool tcm : {false, true}) {
          std::string ot = c.out_tag, it = c.in_tag;
          if (tcm) ot = upper(ot), it = upper(it);
          // Only the tag changes on this copy; the elements and the start offset stay, so both
          // memory variants must give the same results.
          OpTensor tin = in;
          tin.tag = it;
          const std::string name = c.impl + "@" + ot + "." + it + ".fi";
          auto res = runner.run(name, {tin, record_tensor(c.r)}, out_of(ot, dims));
          ASSERT_EQ(res.load, 0) << name;
          ASSERT_EQ(res.status, 0) << name;
          const unsigned ib = bytes_of_tag(c.in_tag), ob = bytes_of_tag(c.out_tag);
          for (uint32_t i = 0; i < in.count(); ++i) {
            const int64_t x = element(in.elements, ib, i);
            // At the block origin the fixed rule of the conversion applies. From a start offset
            // the record is evaluated, so the expectation comes from the model of the matching
            // form.
            const int64_t want = !offset ? c.rule(x) : ob == 1 ? model_h2b(c.r, x) : model_b2h(c.r, x);
            ASSERT_EQ(element(res.elements, ob, i), want) << name << " offset " << offset << " element " << i;
          }
          if (dims[1] == 16 && ib == 2) {
            // Element i holds code i.
            if (c.impl == "linearclip_same") {
              EXPECT_EQ(element(res.elements, 1, 300), 255) << name;
              EXPECT_EQ(element(res.elements, 1, 17), 17) << name;
            } else {
              EXPECT_EQ(element(res.elements, 1, 127), 0) << name;
              EXPECT_EQ(element(res.elements, 1, 128), 1) << name;
              // The two paths differ here. The rule gives (65535 + 128) >> 8 = 256, capped at 255,
              // while the record's walk saturates the code at 32767 first and ends at 128.
              if (!offset) {
                EXPECT_EQ(element(res.elements, 1, 65535), 255) << name;
              }
            }
          }
          if (ib == 1 && c.impl == "linearclip_256") {
            EXPECT_EQ(element(res.elements, 2, 1), 256) << name;
          }
        }
      }
}

uint32_t float_word(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

// The updateable op copies when the two quantizations agree or the record
// describes the identity (word 2 zero, word 6 within the width's
// threshold of 1), even where the record's bounds would clip; else it runs
// the clip of the record.
TEST(LinearClipUpdateable, CopiesOnIdentityElseClips) {
  zp_test::LogCapture cap;
  OpRunner runner;
  struct Case {
    std::string impl, tag;
    bool flag;
    Record r;
    float near, far;  // word 6: within and beyond the threshold
  };
  // The bounds 100 and 10 would change small codes, so a run that clips where it should copy gives
  // different elements.
  Record r16 = rec(100000, 0, 0, 0, 100, 60000), r8 = rec(0x7FFF, 0, w3(-40, 3), 2, 10, 200);
  const std::vector<Case> cases = {
      {"linearclip_updateable", "cH", false, r16, 1.00001f, 1.0001f},
      {"linearclip_updateable", "fH", false, r16, 1.00001f, 1.0001f},
      {"linearclip_updateable^010", "cH", true, r16, 1.00001f, 1.0001f},
      {"linearclip_updateable^010", "fH", true, r16, 1.00001f, 1.0001f},
      {"linearclip_updateable", "fB", false, r8, 1.003f, 1.004f},
      {"linearclip_updateable", "cB", false, r8, 1.003f, 1.004f},
  };
  const std::vector<uint32_t> dims = {1, 9, 10, 37};
  for (auto const& c : cases)
    for (bool tcm : {false, true}) {
      const std::string tag = tcm ? upper(c.tag) : c.tag;
      const std::string name = c.impl + "@" + tag + "*2.fi";
      const OpTensor in = tensor_of(tag, dims, 11, 5, 0.5f);
      const unsigned eb = bytes_of_tag(c.tag);
      struct Run {
        float out_step, ratio;
        uint32_t w2;
        bool copy;
      };
      // The runs in order: equal quantizations copy whatever the ratio is; a ratio near 1 copies;
      // a ratio too far from 1, a nonzero word 2, and a negative ratio each lead to the clip.
      for (auto const& k : {Run{0.5f, 2.0f, 0, true}, Run{0.25f, c.near, 0, true}, Run{0.25f, c.far, 0, false},
                            Run{0.25f, c.near, 1, false}, Run{0.25f, -c.near, 0, false}}) {
        Record r = c.r;
        r.w[2] = k.w2;
        r.w[6] = float_word(k.ratio);
        auto res = runner.run(name, {in, record_tensor(r, 7)}, out_of(tag, dims, 5, k.out_step));
        ASSERT_EQ(res.load, 0) << name;
        ASSERT_EQ(res.status, 0) << name;
        for (uint32_t i = 0; i < in.count(); ++i) {
          const int64_t x = element(in.elements, eb, i);
          const uint32_t w = (i / dims[3]) % dims[2];
          // The lower-case c.tag goes to expect even for the upper-case run, because expect
          // recognizes the flat path by a lower-case f.
          const int64_t want = k.copy ? x : expect(r, c.tag, c.tag, c.flag, i, w, x);
          ASSERT_EQ(element(res.elements, eb, i), want)
              << name << " ratio " << k.ratio << " w2 " << k.w2 << " element " << i;
        }
      }
      // Word 6 is read only when the quantizations differ: six words then
      // fail, and suffice when they agree.
      auto shortr = runner.run(name, {in, record_tensor(r16, 6)}, out_of(tag, dims, 5, 0.25f));
      EXPECT_NE(shortr.status, 0) << name;
      EXPECT_TRUE(cap.contains("linearclip record holds 6 words, the op reads 7")) << name;
      auto same = runner.run(name, {in, record_tensor(r16, 6)}, out_of(tag, dims, 5, 0.5f));
      EXPECT_EQ(same.status, 0) << name;
      // The record's bounds start at 100, so unchanged elements show that the data was copied and
      // not clipped.
      EXPECT_EQ(same.elements, in.elements) << name;
    }
}

// Read-only pages: an in-place identity must not write at all.
struct ReadOnlyPages {
  // The size is rounded up to whole 4096-byte pages because protection applies to pages. The
  // pattern has to be written before seal. The destructor unmaps the memory, so an object of this
  // type must not be copied.
  explicit ReadOnlyPages(size_t n) : size((n + 4095) / 4096 * 4096) {
    p = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  // After this call a write to the pages faults and ends the test program, even if it stores the
  // same value.
  void seal() { mprotect(p, size, PROT_READ); }
  ~ReadOnlyPages() { munmap(p, size); }
  size_t size;
  uint8_t* p;
};

TEST(LinearClipUpdateable, InPlaceIdentityWritesNothing) {
  Tensors ts;
  auto& r7 = ts.make<Int32Tensor>({1, 1, 1, 7});
  Record r = rec(100000, 0, 0, 0, 100, 200);
  r.w[6] = float_word(1.00001f);
  std::memcpy(r7.raw_data(), r.w, 28);
  // The first output step makes the quantizations equal. The second makes them differ, so the
  // identity has to be found through word 6, which is close to 1.
  for (float out_step : {0.5f, 0.25f}) {
    auto& in = ts.make<QuantUint16Tensor>({1, 5, 6, 40}, 3, 0.5f);
    auto& out = ts.make<QuantUint16Tensor>({1, 5, 6, 40}, 3, out_step);
    ReadOnlyPages flat(in.total_storage_bytes());
    // Input and output share the same memory, so the copy has nothing to move and must leave the
    // pages alone.
    in.set_raw_data_despite_danger(flat.p);
    out.set_raw_data_despite_danger(flat.p);
    flat.seal();
    EXPECT_EQ((linearclip_updateable<QuantUint16Tensor, 0>(out, in, r7)), 0);
    auto& ci = ts.make<QUint16CroutonTensor>({1, 9, 6, 40}, 3, 0.5f);
    auto& co = ts.make<QUint16CroutonTensor>({1, 9, 6, 40}, 3, out_step);
    ReadOnlyPages blocks(2048 * ci.blocktab_len());
    // Both block tables point to the same 2048-byte blocks, the crouton counterpart of the shared
    // flat storage.
    for (unsigned i = 0; i < ci.blocktab_len(); ++i) *ci.blocktab_at(i) = *co.blocktab_at(i) = blocks.p + 2048 * i;
    blocks.seal();
    EXPECT_EQ((linearclip_updateable<QUint16CroutonTensor, 1>(co, ci, r7)), 0);
  }
}

TEST(LinearClipUpdateable, AFailingClipIsReportedAs255) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& r7 = ts.make<Int32Tensor>({1, 1, 1, 7});
  // In a zeroed record word 6 is 0.0, far from 1, so with different steps the op runs the clip.
  // The clip refuses the output of depth 6, and the op reports that as 255.
  std::memset(r7.raw_data(), 0, 28);
  auto& in = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  auto& out = ts.make<QuantUint16Tensor>({1, 3, 5, 6}, 0, 0.25f);
  EXPECT_EQ((linearclip_updateable<QuantUint16Tensor, 0>(out, in, r7)), 255);
  EXPECT_TRUE(cap.contains("linearclip:1272::ERROR:Fatal error in linearclip_updateable function"));
  // The identity copy into too small an output is refused.
  auto& same = ts.make<QuantUint16Tensor>({1, 3, 5, 6}, 0, 0.5f);
  // With equal quantizations the copy path itself refuses the output: it returns -1, not 255, and
  // writes nothing.
  EXPECT_EQ((linearclip_updateable<QuantUint16Tensor, 0>(same, in, r7)), -1);
  auto const* b = static_cast<uint8_t const*>(same.raw_data());
  for (unsigned k = 0; k < 2 * 3 * 5 * 6; ++k) ASSERT_EQ(b[k], kCanary);
}

// The debug lines at level 11, as formats and as written: the general
// bodies, the tile walks, the conversions' block paths.
TEST(LinearClipBodies, TheDebugLines) {
  zp_test::LogCapture cap(11);
  Tensors ts;
  // Thirteen zeroed words are enough for each body called below, so one record serves them all.
  auto& r13 = ts.make<Int32Tensor>({1, 1, 1, 13});
  std::memset(r13.raw_data(), 0, 52);
  auto& fi = ts.make<QuantUint16Tensor>({1, 3, 5, 7});
  auto& fo = ts.make<QuantUint16Tensor>({1, 3, 5, 7});
  ASSERT_EQ((linearclip_opt_impl<QuantUint16Tensor, QuantUint16Tensor, 0>(fo, fi, r13)), 0);
  EXPECT_TRUE(cap.contains("linearclip:300:linearclip_exec execute... dims=1x3x5x7"));
  auto& cb = ts.make<QUint8CroutonTensor>({1, 3, 5, 7});
  auto& ch = ts.make<QUint16CroutonTensor>({1, 3, 5, 7});
  ASSERT_EQ((linearclip_opt_impl<QUint16CroutonTensor, QuantUint16Tensor, 0>(ch, fi, r13)), 0);
  EXPECT_TRUE(cap.contains("linearclip:111:linearclip_tile execute... dims=1x3x5x7"));
  ASSERT_EQ((convert_same_quant_impl<QUint16CroutonTensor, QUint8CroutonTensor>(ch, cb, r13)), 0);
  EXPECT_TRUE(cap.contains("linearclip:663:linearclip_same_quant_exec execute... dims=1x3x5x7"));
  ASSERT_EQ((convert_256_impl<QUint8CroutonTensor, QUint16CroutonTensor>(cb, ch, r13)), 0);
  EXPECT_TRUE(cap.contains("linearclip:738:linearclip_256_exec execute... dims=1x3x5x7"));
  // These lines print pointers, which change from run to run, so they are matched by their
  // unexpanded format and not by their text.
  std::set<std::string> formats;
  for (auto const& m : cap.messages()) formats.insert(m.format);
  for (char const* f : {"%s:302:ins=%p,%p out=%p\n", "%s:665:ins=%p,%p out=%p\n", "%s:740:ins=%p,%p out=%p\n"})
    EXPECT_TRUE(formats.count(f)) << f;
}

}  // namespace
}  // namespace linearclip_test
}  // namespace ops_int_test

// Bias conversion, bias shift and the bias/scale table: the documented cases as
// tables through the exported interface, the shifts past 63 and the
// non-finite quotients, the four table layouts against a model written from
// the row table, the dims line, and the refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv_prep/conv_opt_bias.h"
#include "ops/conv_prep/conv_opt_scales.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv_opt_bias_test {
namespace {

// Built with bit_cast because the marker is defined by its bit pattern; a numeric conversion of
// kAllOnesMarker would give a different float. The tests below place it in element 0 of a factor
// table and leave the other elements zero, and the wanted results then come out as if the factor
// were 1.0.
const float kMarker = std::bit_cast<float>(conv_opt_scales::kAllOnesMarker);

// Gathers the implementations registered for one source path and compares the two maps as wholes,
// so an extra signature fails as surely as a missing one or a changed size code.
TEST(ConvBiasSignatures, TheRegisteredSignaturesAndSizeCodes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is stored with its length, so the string is built from both; records of other
    // source paths are skipped.
    if (std::string(rec->short_path, rec->short_path_len) != "conv_prep/conv_opt_bias.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[std::string(rec->sigs + rec->impls[i].sig_off)] = rec->impls[i].size_align_code & 0xFF;
  }
  // Just the low byte of size_align_code is compared; the bits above it are masked off when the
  // map is filled.
  const std::map<std::string, uint32_t> want = {
      {"ConvLayer.opt.convert_bias@fs.t.ff*2.t.ni", 0x82},
      {"ConvLayer.opt.convert_bias_updateable@fs.t.ff*2.t.ni", 0x82},
      {"ConvLayer.v73.opt.convert_bias@fs.t.ff.ni", 0x62},
      {"ConvLayer.v73.opt.convert_bias@fs.t.ff.fi", 0x62},
      {"ConvLayer.opt.convert_bias.simple@fs.s4.ff*2.t.ni", 0x82},
      {"ConvLayer.opt.convert_bias.simple@Fs.s4.Ff*2.t.ni", 0x82},
      {"ConvLayer.opt.adjust_bias@fs*2.ni", 0x52},
      {"ConvLayer.opt.bias_scale_shuff@fi*2.fs", 0x52},
      {"ConvLayer.opt.bias_scale_shuff@fi*3", 0x52},
      {"ConvLayer.opt.bias_scale_shuff.a16w16@fi*2.fs", 0x52},
      {"ConvLayer.opt.bias_scale_shuff.a16w16@fi*3", 0x52},
      {"ConvLayer.opt.bias_scale_shuff@fi*2.fs.t", 0x62},
      {"ConvLayer.opt.bias_scale_shuff@fi*3.t", 0x62},
      {"ConvLayer.opt.bias_scale_shuff@Fi.fi.fs.t", 0x62},
  };
  EXPECT_EQ(got, want);
}

// These helpers give the graph tests their arithmetic, so their edge values are pinned first. A
// C++ shift of a 64-bit value by 64 or more is undefined, and so is converting NaN or infinity to
// an integer, which is why those inputs need results of their own.
TEST(ConvBiasRules, ShiftsAndQuotientsPastTheRange) {
  using namespace conv_opt_bias;
  struct Case {
    int64_t r;
    int32_t s;
    int64_t want;
  };
  // A positive s shifts right and floors, so -7 by 1 gives -4, not -3. From 63 upward just the
  // sign is left: -1 for negative values, 0 for the others. A negative s shifts left: 1 by -63
  // reaches the sign bit and gives INT64_MIN, and by -64 the bit is gone.
  for (Case c : {Case{8, 0, 8}, Case{8, 1, 4}, Case{8, -1, 16}, Case{-7, 1, -4}, Case{-7, 63, -1}, Case{-7, 64, -1},
                 Case{7, 64, 0}, Case{7, 1000, 0}, Case{1, -63, INT64_MIN}, Case{1, -64, 0}, Case{-1, -1000, 0}}) {
    EXPECT_EQ(shift_by(c.r, c.s), c.want) << c.r << " " << c.s;
  }
  // Ties go away from zero on both sides. NaN becomes 0 and the infinities saturate at the ends of
  // the int64 range.
  EXPECT_EQ(round_away_i64(2.5f), 3);
  EXPECT_EQ(round_away_i64(-2.5f), -3);
  EXPECT_EQ(round_away_i64(std::nanf("")), 0);
  EXPECT_EQ(round_away_i64(INFINITY), INT64_MAX);
  EXPECT_EQ(round_away_i64(-INFINITY), INT64_MIN);
  EXPECT_EQ(trunc_i64(1.99f), 1);
  EXPECT_EQ(trunc_i64(-1.99f), -1);
  // 16777217 is 2^24 + 1, which a float cannot hold; it rounds to the even neighbour 2^24.
  EXPECT_EQ(shift_of(16777217), 16777216);  // through single precision
}

// A dim of 0 means the length of v. A larger dim pads with 0.0, so floats({2.0f}, 32) is one
// factor followed by 31 zeros, not 32 equal factors.
OpTensor floats(std::vector<float> const& v, uint32_t dim = 0, std::string tag = "ff") {
  std::vector<float> all = v;
  if (dim == 0) dim = static_cast<uint32_t>(v.size());
  all.resize(dim, 0.0f);
  return OpTensor{std::move(tag), {1, 1, 1, dim}, 0, 1.0f, bytes_of(all), true};
}
// Takes raw bits so that the integer and float scalars share one builder; the caller chooses how
// the value is encoded.
OpTensor scalar(std::string tag, uint32_t bits) {
  OpTensor t{std::move(tag), {1, 1, 1, 1}, 0, 1.0f, std::vector<uint8_t>(4), true};
  std::memcpy(t.elements.data(), &bits, 4);
  return t;
}
OpTensor ni(int32_t v) { return scalar("ni", static_cast<uint32_t>(v)); }
OpTensor nf(float v) { return scalar("nf", std::bit_cast<uint32_t>(v)); }
std::vector<int32_t> ints(std::vector<uint8_t> const& b) {
  std::vector<int32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

// Expected value per channel: bias / (step * A) + v / B, rounded with ties away from zero and then
// shifted by s.
TEST(ConvBiasGraphs, ConvertBothTheShiftsTiesAndTail) {
  trisk::register_builtin_ops();
  OpRunner runner;
  // step 0.5, A the marker, B 2.0, bias 3.0, v 4: q = 6 + 2 = 8.
  struct Case {
    float bias;
    int32_t v, s;
    int32_t want;
  };
  // The quotients before the shift are 8, 8, 8, -2.5, 2.5, 2 and -2. The two ties round to -3 and
  // 3; 2 shifted left by 70 is 0, and -2 shifted right by 70 is -1.
  const Case cases[] = {{3.0f, 4, 0, 8}, {3.0f, 4, 1, 4}, {3.0f, 4, -1, 16}, {-1.25f, 0, 0, -3}, {1.25f, 0, 0, 3},
                        {1.0f, 0, -70, 0}, {-1.0f, 0, 70, -1}};
  for (Case const& c : cases) {
    // The bias has one channel and the output 32 words, so words 1 to 31 must hold the output's
    // zero offset. It is set to -9, which is no case's result.
    OpTensor out{"fs", {1, 1, 1, 32}, -9, 0.5f, {}, false};
    auto r = runner.run("ConvLayer.opt.convert_bias@fs.t.ff*2.t.ni",
                        {floats({c.bias}), floats({kMarker}, 32), floats({2.0f}, 32), nf(static_cast<float>(c.v)), ni(c.s)},
                        out);
    ASSERT_EQ(r.status, 0);
    const auto w = ints(r.elements);
    EXPECT_EQ(w[0], c.want) << c.bias << " s " << c.s;
    for (uint32_t i = 1; i < 32; ++i) EXPECT_EQ(w[i], -9);  // the zero-offset tail
  }
  // Per-channel A and B, 40 channels; the updateable form takes v from the
  // output's zero offset; a scalar bias is one channel.
  std::vector<float> bias(40), a(64, 1.0f), b(40);
  // The factors cycle with periods 5 and 3 and are never zero, so a value taken from the wrong
  // channel tends to show. Channel 0 gives -9 / 0.25 + 6 / 0.5 = -24. The bias covers 40 channels,
  // which leaves 40 to 63 as the tail.
  for (uint32_t i = 0; i < 40; ++i) {
    bias[i] = 0.75f * static_cast<float>(i) - 9.0f;
    a[i] = 1.0f + 0.125f * static_cast<float>(i % 5);
    b[i] = 0.5f + static_cast<float>(i % 3);
  }
  for (bool upd : {false, true}) {
    OpTensor out{"fs", {1, 1, 1, 64}, 6, 0.25f, {}, false};
    const std::string sig = upd ? "ConvLayer.opt.convert_bias_updateable@fs.t.ff*2.t.ni"
                                : "ConvLayer.opt.convert_bias@fs.t.ff*2.t.ni";
    // The updateable form is handed 999 as v while its output offset is 6. If the operand were
    // used, channel 0 would gain 999 / 0.5 = 1998 instead of 12.
    auto r = runner.run(sig, {floats(bias), floats(a), floats(b), nf(upd ? 999.0f : 6.0f), ni(0)}, out);
    ASSERT_EQ(r.status, 0) << sig;
    const auto w = ints(r.elements);
    for (uint32_t i = 0; i < 64; ++i) {
      const int32_t want =
          i < 40 ? static_cast<int32_t>(conv_opt_bias::round_away_i64(bias[i] / (0.25f * a[i]) + 6.0f / b[i])) : 6;
      EXPECT_EQ(w[i], want) << sig << " " << i;
    }
  }
  OpTensor out{"fs", {1, 1, 1, 32}, 2, 1.0f, {}, false};
  auto r = runner.run("ConvLayer.opt.convert_bias@fs.t.ff*2.t.ni",
                      {nf(5.0f), floats({1.0f}, 32), floats({1.0f}, 32), nf(0.0f), ni(0)}, out);
  ASSERT_EQ(r.status, 0);
  auto w = ints(r.elements);
  EXPECT_EQ(w[0], 5);
  for (uint32_t i = 1; i < 32; ++i) EXPECT_EQ(w[i], 2);
}

// Covers three conversions with different rounding and tail rules. The simple form takes its
// channel count from a shape operand, and adjust has no zero-offset tail at all.
TEST(ConvBiasGraphs, V73SimpleAndAdjust) {
  trisk::register_builtin_ops();
  OpRunner runner;
  const float step = 0.001f;
  // sh 16 rounds 1.5 to 2; sh 15 truncates 1.99 to 1 (divisor step x 32768).
  struct Case {
    float bias;
    int32_t sh;
    int32_t want;
  };
  // With sh 0 the divisor is the step itself, and 2.5 truncates to 2. The -3 case wants 2 as well:
  // a divisor made 8 times smaller would give 20, so negative shifts count as 0 here.
  for (Case c : {Case{1.5f * step * 65536.0f, 16, 2}, Case{1.99f * step * 32768.0f, 15, 1},
                 Case{-1.99f * step * 32768.0f, 15, -1}, Case{2.5f * step, 0, 2}, Case{2.5f * step, -3, 2}}) {
    // The shift comes once as a scalar and once as a one-element tensor; both signatures must give
    // the same words.
    for (bool tensor_shift : {false, true}) {
      OpTensor out{"fs", {1, 1, 1, 32}, 1, step, {}, false};
      OpTensor sh = tensor_shift ? OpTensor{"fi", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<int32_t>{c.sh}), true}
                                 : ni(c.sh);
      const std::string sig = tensor_shift ? "ConvLayer.v73.opt.convert_bias@fs.t.ff.fi"
                                           : "ConvLayer.v73.opt.convert_bias@fs.t.ff.ni";
      auto r = runner.run(sig, {floats({c.bias}), floats({kMarker}, 32), sh}, out);
      ASSERT_EQ(r.status, 0) << sig;
      const auto w = ints(r.elements);
      EXPECT_EQ(w[0], c.want) << c.bias << " sh " << c.sh;
      EXPECT_EQ(w[31], 1);
    }
  }
  // Simple: the marker writes c_0 to channels 0..39 and 0 to 40..63.
  std::vector<float> b(64, 3.0f);
  // Channel 0 has the quotient 10 / 4 = 2.5, channel 7 has 10 / 8 = 1.25 and the others 10 / 3.
  // They round to 3, 1 and 3, so channel 7 tells a broadcast of channel 0 apart from a per-channel
  // result.
  b[0] = 4.0f;
  b[7] = 8.0f;
  for (bool tcm : {false, true}) {
    const std::string sig = tcm ? "ConvLayer.opt.convert_bias.simple@Fs.s4.Ff*2.t.ni"
                                : "ConvLayer.opt.convert_bias.simple@fs.s4.ff*2.t.ni";
    const std::string ft = tcm ? "Ff" : "ff";
    // The shape operand carries no elements; its last dimension, 40, is the channel count.
    OpTensor shape{"s4", {1, 1, 1, 40}, 0, 1.0f, {}, true};
    OpTensor out{tcm ? "Fs" : "fs", {1, 1, 1, 64}, 5, 1.0f, {}, false};
    auto r = runner.run(sig, {shape, floats({kMarker}, 64, ft), floats(b, 64, ft), nf(10.0f), ni(0)}, out);
    ASSERT_EQ(r.status, 0) << sig;
    auto w = ints(r.elements);
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(w[i], i < 40 ? 3 : 0) << i;  // round(10 / 4) = 3
    // Element 0 of A is now 1.0 instead of the marker, which selects the per-channel path. The
    // rest of A is zero, yet the wanted values follow from v and B alone. Channels 40 to 63 now
    // get the zero offset 5, where the marker path wrote 0.
    r = runner.run(sig, {shape, floats({1.0f}, 64, ft), floats(b, 64, ft), nf(10.0f), ni(1)}, out);
    ASSERT_EQ(r.status, 0) << sig;
    w = ints(r.elements);
    for (uint32_t i = 0; i < 64; ++i) {
      const int32_t want = i >= 40 ? 5 : i == 0 ? 1 : i == 7 ? 0 : 1;  // (3, 1, 3) >> 1
      EXPECT_EQ(w[i], want) << sig << " " << i;
    }
  }
  // Adjust: left by (-s) mod 32 over whole groups.
  // Dimension 3 of 40 over storage that has the whole second group.
  std::vector<int32_t> in(80);
  // The unsigned product wraps modulo 2^32 and fills the high bits as well, so bits dropped by the
  // left shift affect the comparison.
  for (uint32_t i = 0; i < 80; ++i) in[i] = static_cast<int32_t>(i * 2654435761u);
  // The left counts are (-s) & 31: 0 for s = 0, 3 for -3, 29 for 3 and 0 again for 32.
  for (int32_t s : {0, -3, 3, 32}) {
    // The output is 64 wide although the source dimension is 40. Words 40 to 63 must therefore be
    // the shifted storage words in[40] to in[63], not a fill value.
    OpTensor src{"fs", {1, 1, 2, 40}, 0, 1.0f, bytes_of(in), true};
    OpTensor out{"fs", {1, 1, 1, 64}, 0, 1.0f, {}, false};
    auto r = runner.run("ConvLayer.opt.adjust_bias@fs*2.ni", {src, ni(s)}, out);
    ASSERT_EQ(r.status, 0);
    const auto w = ints(r.elements);
    for (uint32_t i = 0; i < 64; ++i)
      EXPECT_EQ(static_cast<uint32_t>(w[i]), static_cast<uint32_t>(in[i]) << ((-s) & 31)) << s << " " << i;
  }
}

// The table from the row layouts, row (c + g K) W.
std::vector<uint32_t> model_table(uint32_t G, uint32_t K, uint32_t W, int mode, std::vector<uint32_t> const& s,
                                  uint32_t s3, std::vector<uint32_t> const& b, uint32_t b3) {
  // s3 and b3 are the words in one row of the scales and of the bias. Row c supplies table row c
  // of each group g, and the group picks its 32 channels within that row.
  std::vector<uint32_t> t(G * K * W);
  for (uint32_t g = 0; g < G; ++g)
    for (uint32_t c = 0; c < K; ++c) {
      uint32_t* row = &t[(c + g * K) * W];
      auto bias = [&](uint32_t j) { return b[c * b3 + 32 * g + j]; };
      // A width of 64 overrides the mode: with 64 words there is room for 32 scales and 32 biases
      // and none for pairs.
      if (W == 64 || mode == 0) {
        auto sc = [&](uint32_t j) { return s[c * s3 + 32 * g + j]; };
        for (uint32_t j = 0; j < 32; ++j) {
          row[j] = sc(j);
          row[32 + j] = bias(j);
          if (W == 128) {
            // Bits 10 to 14 are taken as a 5-bit field and 24 is added modulo 32, so 5 becomes 29
            // and 10 becomes 2. The wrap must stay inside the field; a carry would change bit 15.
            const uint32_t e = (sc(j) >> 10) & 31;
            row[64 + j] = (sc(j) & ~(31u << 10)) | (((e + 24) % 32) << 10);
            row[96 + j] = bias(j);
          }
        }
      } else {
        // In pair mode a channel has two scale words and a group 64. Even channels lie in the
        // first 32 words and odd ones in the second: channel 3 reads words 34 and 35 of its group.
        auto pair = [&](uint32_t j, uint32_t k) { return s[c * s3 + 64 * g + (j % 2) * 32 + 2 * (j / 2) + k]; };
        // Channel 17 starts at word 64 + 2 * 1 = 66 in mode 2 and at 64 + 2 * 8 = 80 in the other
        // modes.
        for (uint32_t j = 0; j < 32; ++j) {
          // mode 2: channel order in halves; others: even channels, then odd.
          const uint32_t base = mode == 2 ? (j < 16 ? 0 : 64) + 2 * (j % 16) : (j % 2 ? 64 : 0) + 2 * (j / 2);
          row[base] = pair(j, 0);
          row[base + 1] = pair(j, 1);
          row[base + 32] = bias(j);
          // One bias word faces two scale words, so the second slot is zero. The largest base is
          // 94, and 94 + 33 = 127 ends the row.
          row[base + 33] = 0;
        }
      }
    }
  return t;
}

TEST(ConvBiasGraphs, TheTableLayoutsAndTheDimsLine) {
  trisk::register_builtin_ops();
  OpRunner runner;
  const uint32_t G = 2, K = 2;
  // A scale row has 128 words because pairs take 64 for each of the two groups; the unpaired
  // layout reads just the first 64. The bias takes 32 a group in both.
  std::vector<uint32_t> scales(K * 128), bias(K * 64);
  for (uint32_t i = 0; i < scales.size(); ++i) scales[i] = (i * 0x9E3779B9u) ^ (i % 32 << 10);
  // Consecutive values make each bias word unique, so a misplaced one is certain to show.
  for (uint32_t i = 0; i < bias.size(); ++i) bias[i] = 0x1000000u + i;
  scales[0] = 5u << 10;  // exponent field 5: 29 in the third quarter
  OpTensor S{"fi", {1, 1, K, 128}, 0, 1.0f, bytes_of(scales), true};
  for (std::string btag : {"fs", "fi"}) {
    OpTensor B{btag, {1, 1, K, 64}, 0, 1.0f, bytes_of(bias), true};
    struct Case {
      std::string sig;
      uint32_t W;
      int mode;
      bool operand;
      float mode_value;
    };
    const std::string b = btag == "fs" ? "fi*2.fs" : "fi*3";
    // The mode field is what the model gets and mode_value is what the operator gets. 2.9 must
    // truncate to mode 2, not round to 3, and NaN must land in the even/odd layout, which the
    // model gives for -1 as for 3.
    const Case cases[] = {
        {"ConvLayer.opt.bias_scale_shuff@" + b, 64, 0, false, 0},
        {"ConvLayer.opt.bias_scale_shuff@" + b, 128, 0, false, 0},
        {"ConvLayer.opt.bias_scale_shuff.a16w16@" + b, 128, 2, false, 0},
        {"ConvLayer.opt.bias_scale_shuff.a16w16@" + b, 64, 2, false, 0},
        {"ConvLayer.opt.bias_scale_shuff@" + b + ".t", 128, 0, true, 0.0f},
        {"ConvLayer.opt.bias_scale_shuff@" + b + ".t", 128, 2, true, 2.9f},
        {"ConvLayer.opt.bias_scale_shuff@" + b + ".t", 128, 3, true, 3.0f},
        {"ConvLayer.opt.bias_scale_shuff@" + b + ".t", 128, -1, true, std::nanf("")},
    };
    for (Case const& c : cases) {
      std::vector<OpTensor> in = {S, B};
      if (c.operand) in.push_back(floats({c.mode_value}));
      auto r = runner.run(c.sig, in, OpTensor{"fi", {1, G, K, c.W}, 0, 1.0f, {}, false});
      ASSERT_EQ(r.status, 0) << c.sig << " " << c.W;
      std::vector<uint32_t> got(r.elements.size() / 4);
      std::memcpy(got.data(), r.elements.data(), r.elements.size());
      EXPECT_EQ(got, model_table(G, K, c.W, c.mode, scales, 128, bias, 64)) << c.sig << " W " << c.W << " mode "
                                                                              << c.mode;
      // Word 64 opens the third quarter of row 0 and derives from scales[0]. This checks the field
      // change against a fixed number as well, apart from the model's own formula.
      if (c.W == 128 && c.mode == 0) {
        EXPECT_EQ((got[64] >> 10) & 31, 29u);
      }
    }
  }
  {
    OpTensor B{"fs", {1, 1, K, 64}, 0, 1.0f, bytes_of(bias), true};
    OpTensor out{"Fi", {1, G, K, 128}, 0, 1.0f, {}, false};
    auto r = runner.run("ConvLayer.opt.bias_scale_shuff@Fi.fi.fs.t", {S, B, floats({3.0f})}, out);
    ASSERT_EQ(r.status, 0);
    std::vector<uint32_t> got(r.elements.size() / 4);
    std::memcpy(got.data(), r.elements.data(), r.elements.size());
    EXPECT_EQ(got, model_table(G, K, 128, 3, scales, 128, bias, 64));
  }
  // Neither 64 nor 128 words: the dims line, 255 and nothing written.
  zp_test::LogCapture log;
  Tensors ts;
  auto& out = ts.make<Int32Tensor>({1, 1, 1, 96});
  auto& sc = ts.make<Int32Tensor>({1, 1, 1, 128});
  auto& bi = ts.make<QuantInt32Tensor>({1, 1, 1, 64});
  // 448 bytes are the 96 words (384 bytes) and the 64 bytes behind them, so a write past the end
  // would show too.
  const std::vector<uint8_t> before(static_cast<uint8_t*>(out.raw_data()), static_cast<uint8_t*>(out.raw_data()) + 448);
  EXPECT_EQ(conv_scale_bias_shuff(out, sc, bi), 255);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(out.raw_data()), static_cast<uint8_t*>(out.raw_data()) + 448),
            before);
  // Exactly one message is wanted, so the capture has to exist before the call and nothing else
  // may log in between.
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].text, "conv_opt_helpers:50::ERROR:Oops, old style bias scale dims\n");
  // G = 0 writes nothing and succeeds.
  auto& none = ts.make<Int32Tensor>({1, 0, 1, 64});
  EXPECT_EQ(conv_scale_bias_shuff(none, sc, bi), 0);
}

TEST(ConvBiasRefusals, TooSmallTensorsAreRefusedAndNothingIsWritten) {
  zp_test::LogCapture log;
  Tensors ts;
  auto& out = ts.make<QuantInt32Tensor>({1, 1, 1, 64});
  auto& bias96 = ts.make<PlainFloatTensor>({1, 1, 1, 96});
  auto& f96 = ts.make<PlainFloatTensor>({1, 1, 1, 96});
  auto& f16 = ts.make<PlainFloatTensor>({1, 1, 1, 16});
  std::memset(bias96.raw_data(), 0, 384);
  // 1.0 is not the marker, so a factor table has to cover each channel of the bias.
  for (uint32_t i = 0; i < 96; ++i) static_cast<float*>(f96.raw_data())[i] = 1.0f;
  for (uint32_t i = 0; i < 16; ++i) static_cast<float*>(f16.raw_data())[i] = 1.0f;
  auto& table = ts.make<Int32Tensor>({1, 2, 2, 128});
  auto& few_scales = ts.make<Int32Tensor>({1, 1, 2, 64});
  auto& bias_words = ts.make<QuantInt32Tensor>({1, 1, 2, 64});
  TensorSclrDT<DType::Int32> s0(nullptr, 0);
  // The simple form reads its channel count from a shape, and a shape is built from a definition
  // and a graph; the count of 96 exceeds the 64-word output.
  Graph g(7);
  OutputDef def{};
  def.rank = 4;
  def.max_sizes[0] = def.max_sizes[1] = def.max_sizes[2] = 1;
  def.max_sizes[3] = 96;
  TensorShape<4> shape96(nullptr, def, g);
  // Copies the storage and the 64 bytes after it, so overruns are caught as well as writes inside
  // the tensor.
  auto snap = [](auto& t) {
    auto const* p = static_cast<uint8_t const*>(t.raw_data());
    return std::vector<uint8_t>(p, p + t.total_storage_bytes() + 64);
  };
  // Both copies must be taken before the first call, as they are the reference for the checks at
  // the end.
  const auto b_out = snap(out), b_table = snap(table);
  EXPECT_EQ(bias_convert_both(out, bias96, f96, f96, f16, s0), 255);      // 96 channels into 64
  EXPECT_EQ(bias_convert_v73(out, bias96, f96, s0), 255);
  EXPECT_EQ(bias_convert_simple(out, shape96, f96, f96, f16, s0), 255);
  // This call succeeds and works in place, but its shift of 0 leaves the words as they were, so
  // the earlier copy of out stays valid.
  EXPECT_EQ(bias_adjust(out, out, s0), 0);                                 // same extent: fine
  auto& in96 = ts.make<QuantInt32Tensor>({1, 1, 1, 96});
  EXPECT_EQ(bias_adjust(out, in96, s0), 255);
  auto& out96 = ts.make<QuantInt32Tensor>({1, 1, 1, 96});
  // f16 is enough in the fifth slot, where it supplies v, but too short as A; the output is 96
  // wide here so that A is the operand at fault.
  EXPECT_EQ(bias_convert_both(out96, bias96, f16, f96, f16, s0), 255);    // A: 16 factors for 96 channels
  EXPECT_EQ(conv_scale_bias_shuff_a16w16(table, few_scales, bias_words), 255);  // pairs: 128 words a row
  EXPECT_EQ(snap(out), b_out);
  EXPECT_EQ(snap(table), b_table);
  EXPECT_TRUE(log.contains("conv_opt:"));
}

}  // namespace
}  // namespace conv_opt_bias_test
}  // namespace ops_int_test

// Bias update from weight sums: the signature table, the correction rule's
// thresholds, each layout walk and weight mode through the exported
// interface against sums taken here from the layout tables, the offset
// sources, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv_prep/conv_opt_bias_update.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv_opt_bias_update_test {
namespace {

using conv_opt_bias_update::correction;

// The key joins the operator name and the signature, because the base, _shape and _updateable
// families differ in both.
TEST(ConvBiasUpdateSignatures, AllTwentyNine) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "conv_prep/conv_opt_bias_update.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off)] =
          rec->impls[i].size_align_code & 0xFF;
  }
  std::map<std::string, uint32_t> want;
  const std::string op = "q::ConvLayer.opt.bias_weight_update", sig = "ConvLayer.opt.bias_weight_update";
  // Grows the wanted set from its pattern: 5 layouts times 2 offset sources here, then 2 times 2,
  // then 3 shape forms, then 6 times 2, which makes 29.
  for (std::string w : {"xwb", "Xwb", "xpb", "Xpb", "xsb"})
    for (std::string o : {"ni*2", "fi.ni"}) want[op + " " + sig + "@fs." + w + "." + o + ".t.fs"] = 0x82;
  for (std::string w : {"Xpb", "Xsb"})
    for (std::string o : {"ni*2", "fi.ni"}) want[op + " " + sig + "@Fs." + w + "." + o + ".t.fs"] = 0x82;
  for (std::string w : {"xsb", "xpb", "xwb"})
    want[op + "_shape " + sig + "_shape@fs." + w + ".s4.ni.t.fs"] = 0x82;
  for (std::string w : {"xwb", "Xwb", "xpb", "Xpb", "xsb", "Xsb"})
    for (std::string o : {"ni*2", "fi.ni"})
      want[op + "_updateable " + sig + "_updateable@fs." + w + "." + o + ".t.fs"] = 0x82;
  // Checks the generated list itself first. Two loops producing the same key would collapse in the
  // map and lower the count.
  ASSERT_EQ(want.size(), 29u);
  EXPECT_EQ(got, want);
}

// The correction is the weight sum times the low 16 bits of the offset, scaled down by an amount
// that depends on mode and option bits. The caller subtracts it from the bias, hence a negative
// sum raises the result.
TEST(ConvBiasUpdateRule, CorrectionThresholdsAndPlanes) {
  struct Case {
    int32_t sum, offset, mode;
    uint32_t opt;
    int32_t want;
  };
  // The low 16 bits count as unsigned: 65535 stays 65535. Modes 1 and 2 add half the divisor and
  // floor, with divisors 2^24 and 2^32; bit 5 lowers the one of mode 1 to 2^20. The last product,
  // 6000000000, keeps its low word, 1705032704.
  const Case cases[] = {
      {-5, 3, 0, 0, -15},                 // bias + 15
      {-5, 65537, 0, 0, -5},              // only the low 16 bits: 65537 acts as 1
      {7, 65536, 0, 0, 0},                //
      {256, 32768, 1, 0, 1},              // 2^23: rounds half up to 1
      {8388607, 1, 1, 0, 0},              // 2^23 - 1
      {524288, 1, 1, 0x20, 1},            // bit 5: 2^19
      {524287, 1, 1, 0x20, 0},            //
      {-256, 32768, 1, 0, 0},             // -2^23: -0.5 rounds half up to 0
      {65536, 65535, 2, 0, 1},            // mode 2: over 2^32, 0.99998 -> 1
      {-253, 65535, 2, 0, 0},             //
      {100000, 60000, -1, 0, static_cast<int32_t>(6000000000ll & 0xFFFFFFFF)},  // below 0: exact, low word
  };
  for (Case const& c : cases) EXPECT_EQ(correction(c.sum, c.offset, c.mode, c.opt), c.want) << c.sum << " " << c.offset;
  // 3 + 256 * -1 = -253: the second plane weighs 256 times the first.
  EXPECT_EQ(conv_opt_bias_update::plane_sum(3, -1), -253);
}

// Layout bytes of signed weights (1, 1, D, Dw), random; the lane sums from the tables.
struct Weights {
  std::string tag;
  // Dw counts weight channels, not output channels; mode 2 uses two of them for one output
  // channel.
  uint32_t D, Dw;
  std::vector<uint8_t> bytes;
};
Weights make_weights(std::string tag, uint32_t D, uint32_t Dw, uint32_t seed) {
  Weights w{tag, D, Dw, {}};
  const uint32_t groups = (Dw + 31) / 32;
  // Both dimensions round up to blocks of 32 by 32 bytes. For D = 64 and Dw = 96 that is 3 * 2 *
  // 1024 = 6144 bytes.
  w.bytes.resize(uint64_t{groups} * ((D + 31) / 32) * 1024);
  // A fixed seed makes the bytes the same on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  for (auto& b : w.bytes) b = static_cast<uint8_t>(rng());
  return w;
}
// Sum of weight channel ch (group ch / 32, lane ch % 32) times m.
int32_t channel_sum(Weights const& w, uint32_t ch, int m, bool one_by_one) {
  // A vector is 128 bytes: 32 lanes of 4 weights. Channel 37 is lane 5 of group 1 and so owns
  // bytes 20 to 23 of each vector in its group.
  const uint32_t g = ch / 32, j = ch % 32, gw = (w.Dw + 31) / 32;
  int32_t s = 0;
  auto add = [&](uint64_t vec) {
    for (unsigned b = 0; b < 4; ++b) s += static_cast<int8_t>(w.bytes[vec * 128 + 4 * j + b]) * m;
  };
  (void)one_by_one;
  // In the s layouts the depth block is the outer index and each block holds 8 vectors per group.
  // With D = 64 and two groups, group 1 is vectors 8 to 15 and 24 to 31.
  if (w.tag == "xsb" || w.tag == "Xsb") {
    for (uint32_t ib = 0; ib < (w.D + 31) / 32; ++ib)
      for (uint32_t v = 0; v < 8; ++v) add(uint64_t{ib} * gw * 8 + g * 8 + v);
  } else {
    // In the other layouts the group is the outer index and its vectors are contiguous: for the
    // same sizes, group 1 is vectors 16 to 31. D has to be a multiple of 4 for this count to hold.
    for (uint32_t v = 0; v < w.D / 4; ++v) add(uint64_t{g} * (w.D / 4) + v);
  }
  return s;
}

std::vector<int32_t> ints(std::vector<uint8_t> const& b) {
  std::vector<int32_t> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}
OpTensor ni(int32_t v) {
  OpTensor t{"ni", {1, 1, 1, 1}, 0, 1.0f, std::vector<uint8_t>(4), true};
  std::memcpy(t.elements.data(), &v, 4);
  return t;
}
// The option word travels as a numeric float, not as raw bits. The values used here are far below
// 2^24, so the conversion is exact.
OpTensor opts(uint32_t v) {
  const float f = static_cast<float>(v);
  OpTensor t{"ff", {1, 1, 1, 1}, 0, 1.0f, std::vector<uint8_t>(4), true};
  std::memcpy(t.elements.data(), &f, 4);
  return t;
}

// The expected words are worked out once per combination, and then up to four signatures that
// differ in where the offset comes from must all reproduce them.
TEST(ConvBiasUpdateGraphs, EveryLayoutModeAndOffsetSource) {
  trisk::register_builtin_ops();
  OpRunner runner;
  const uint32_t R = 2;
  for (std::string tag : {"xwb", "Xwb", "xpb", "Xpb", "xsb"}) {
    for (int32_t mode : {0, 1, 2}) {
      // Mode 2: 64 output channels over 96 weight channels (the second pair's
      // odd group missing); else 40 channels, the second group partial.
      const uint32_t K = mode == 2 ? 64 : 40, Dw = mode == 2 ? 96 : 64, D = 64;
      // The seed uses the second letter of the tag, so xwb and Xwb get the same bytes.
      const Weights w = make_weights(tag, D, Dw, static_cast<uint32_t>(tag[1]) * 7 + static_cast<uint32_t>(mode));
      std::vector<int32_t> bias(R * K);
      for (uint32_t i = 0; i < bias.size(); ++i) bias[i] = static_cast<int32_t>(i * 7919u) - 1000;
      for (uint32_t opt : {0u, 0x10u, 0x80u, 0x8010u | 0x20u}) {
        // 65537 + 200 acts as 201 once cut to 16 bits, and 0 takes the path that copies the bias.
        for (int32_t offset : {3, 65537 + 200, 0}) {
          // The multiplier applies when bit 4 of the options is set: 16 in mode 0; in the other
          // modes 4 if the masked bits equal 0x8010, else 1. So 0x10 in mode 1 gives 1 and 0x8030
          // gives 4.
          const int m = (opt & 0x10) == 0 ? 1 : mode == 0 ? 16 : (opt & 0x1C010) == 0x8010 ? 4 : 1;
          std::vector<int32_t> want(R * K);
          for (uint32_t c = 0; c < K; ++c) {
            int32_t S;
            if (mode == 2) {
              // Output channel 37 pairs weight channels 74 and 75. From output channel 48 on, the
              // pair starts at 96 or above, past Dw, and both planes count as 0.
              const uint32_t e = 64 * (c / 32) + 2 * (c % 32), o = e + 1;
              auto plane = [&](uint32_t ch) { return ch < Dw ? channel_sum(w, ch, m, true) : 0; };
              S = conv_opt_bias_update::plane_sum(plane(e), plane(o));
            } else {
              S = channel_sum(w, c, m, false);
            }
            const int32_t corr = correction(S, offset, mode, opt);
            for (uint32_t r = 0; r < R; ++r) {
              // Bit 7 makes the incoming bias count as zero, and this holds on the copy path too:
              // with offset 0 the wanted words are then all zero.
              const int32_t b = (opt & 0x80) ? 0 : bias[r * K + c];
              // Subtracting as unsigned gives the wrapped 32-bit result without signed overflow,
              // which C++ leaves undefined.
              want[r * K + c] = offset == 0 ? b : static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(corr));
            }
          }
          OpTensor weights{tag, {1, 1, D, Dw}, 0, 1.0f, w.bytes, true};
          OpTensor b{"fs", {1, 1, R, K}, 0, 1.0f, bytes_of(bias), true};
          for (int form = 0; form < 4; ++form) {
            std::string sig = "ConvLayer.opt.bias_weight_update@fs." + tag + ".ni*2.t.fs";
            OpTensor src = ni(offset);
            OpTensor out{"fs", {1, 1, R, K}, 0, 1.0f, {}, false};
            if (form == 1) {
              sig = "ConvLayer.opt.bias_weight_update@fs." + tag + ".fi.ni.t.fs";
              src = OpTensor{"fi", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<int32_t>{offset}), true};
            } else if (form == 2) {
              // The shape signature is registered for the three lowercase layouts alone, as the
              // signature test lists.
              if (tag != "xwb" && tag != "xpb" && tag != "xsb") continue;
              sig = "ConvLayer.opt.bias_weight_update_shape@fs." + tag + ".s4.ni.t.fs";
              // Here the offset is the last dimension of a shape without elements.
              src = OpTensor{"s4", {1, 1, 1, static_cast<uint32_t>(offset)}, 0, 1.0f, {}, true};
            } else if (form == 3) {
              sig = "ConvLayer.opt.bias_weight_update_updateable@fs." + tag + ".ni*2.t.fs";
              src = ni(12345);  // not read
              // The offset is the output's own zero offset; the 12345 operand would give other
              // sums if it were used.
              out.offset = offset;
            }
            auto r = runner.run(sig, {weights, src, ni(mode), opts(opt), b}, out);
            ASSERT_EQ(r.load, 0) << sig;
            ASSERT_EQ(r.status, 0) << sig;
            EXPECT_EQ(ints(r.elements), want) << sig << " mode " << mode << " opt " << opt << " offset " << offset;
          }
        }
      }
    }
  }
}

TEST(ConvBiasUpdateGraphs, TheTcmForms) {
  trisk::register_builtin_ops();
  OpRunner runner;
  const Weights w = make_weights("Xsb", 32, 32, 5);
  std::vector<int32_t> bias(32, 100);
  std::vector<int32_t> want(32);
  // Mode 0 with options 0 neither scales nor multiplies, so the wanted word is plainly 100 minus
  // three times the lane sum.
  for (uint32_t c = 0; c < 32; ++c) want[c] = 100 - channel_sum(w, c, 1, false) * 3;
  for (std::string sig : {"ConvLayer.opt.bias_weight_update@Fs.Xsb.ni*2.t.fs",
                          "ConvLayer.opt.bias_weight_update_updateable@fs.Xsb.fi.ni.t.fs"}) {
    const bool upd = sig.find("updateable") != std::string::npos;
    // The updateable form gets 3 through the output offset and a decoy 9 as its operand; the other
    // form gets 3 as the operand. One wanted vector therefore serves both.
    OpTensor out{sig.find("@Fs") != std::string::npos ? "Fs" : "fs", {1, 1, 1, 32}, upd ? 3 : 0, 1.0f, {}, false};
    OpTensor src = upd ? OpTensor{"fi", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<int32_t>{9}), true} : ni(3);
    auto r = runner.run(sig, {OpTensor{"Xsb", {1, 1, 32, 32}, 0, 1.0f, w.bytes, true}, src, ni(0), opts(0),
                              OpTensor{"fs", {1, 1, 1, 32}, 0, 1.0f, bytes_of(bias), true}},
                        out);
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(ints(r.elements), want) << sig;
  }
}

TEST(ConvBiasUpdateRefusals, WeightsOutputOrBiasTooSmall) {
  zp_test::LogCapture log;
  Tensors ts;
  // 64 weight channels are two groups of 32, enough for the 40-wide output but not for the 96-wide
  // one.
  auto& w = ts.make<PkSWeightsTensor>({1, 1, 32, 64});
  std::memset(w.raw_data(), 1, w.total_storage_bytes());
  auto& out96 = ts.make<QuantInt32Tensor>({1, 1, 1, 96});
  auto& out40 = ts.make<QuantInt32Tensor>({1, 1, 1, 40});
  auto& bias16 = ts.make<QuantInt32Tensor>({1, 1, 1, 16});
  auto& bias40 = ts.make<QuantInt32Tensor>({1, 1, 1, 40});
  auto& o = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(o.raw_data()) = 0.0f;
  TensorSclrDT<DType::Int32> off(nullptr, 3), zero(nullptr, 0), mode0(nullptr, 0);
  auto snap = [](auto& t) {
    auto const* p = static_cast<uint8_t const*>(t.raw_data());
    return std::vector<uint8_t>(p, p + t.total_storage_bytes() + 64);
  };
  // Taken before the first call; the bytes behind the storage are included.
  const auto b96 = snap(out96), b40 = snap(out40);
  EXPECT_EQ(sumweight_bias_update(out96, w, off, mode0, o, bias40), 255);   // three groups from two
  EXPECT_EQ(sumweight_bias_update(out40, w, off, mode0, o, bias16), 255);   // 40 bias words from 16
  EXPECT_EQ(sumweight_bias_update(out40, w, zero, mode0, o, bias16), 255);  // the copy too
  EXPECT_EQ(snap(out96), b96);
  EXPECT_EQ(snap(out40), b40);
  EXPECT_TRUE(log.contains("conv_opt:"));
  // Channels past K in the last group are not written.
  EXPECT_EQ(sumweight_bias_update(out40, w, off, mode0, o, bias40), 0);
  // Byte 160 is word 40, the first past the channel count. The old copy still serves as reference
  // because the refused calls were just shown to leave out40 unchanged.
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(out40.raw_data()) + 160, b40.data() + 160, 64), 0);
}

}  // namespace
}  // namespace conv_opt_bias_update_test
}  // namespace ops_int_test

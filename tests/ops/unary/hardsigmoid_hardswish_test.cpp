// Hard sigmoid and hard swish on 16-bit tensors: the hard sigmoid against a
// model of its constants and steps over every code, the hard swish kernels
// within one output step of the float reference over every code, the
// reference's fallback and warning, the registered rows, graphs of every
// row and the rows the block forms write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/hardsigmoid.h"
#include "ops/unary/hardswish.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace hardsigmoid_hardswish_test {
namespace {

// ---- Hard sigmoid model: sh and M from |v|, signs kept, the rounding product.
int64_t hsig_model(int64_t x, int32_t z_in, float s_in, float alpha, float beta) {
  // The output is in units of 1/65536, so this is the slope in output units per input code. It is
  // formed in float and only then widened: working in double from the start could change the low
  // bits of M, and the callers compare for equality.
  const float v = s_in * alpha * 65536.0f;
  const double mag = std::fabs(double(v));
  int64_t sh = 0;
  // Picks sh so that mag / 2^sh falls in [0.5, 1). A step of 1/4096 with alpha 1/6 gives mag
  // 2.667, ilogb 1 and sh 2, leaving 0.667. Magnitudes up to 1 keep sh at 0, as the shift only
  // ever goes left.
  if (mag > 1.0) sh = std::ilogb(mag) + 1;  // e − 126
  // M holds the scaled magnitude as a 31-bit fraction. The cap matters at mag exactly 1.0: sh
  // stays 0 and the fraction would be 2^31, one more than a signed 32-bit word can hold.
  const double m = std::min(std::round(std::ldexp(mag, int(31 - sh))), double(0x7fffffff));
  const double M = v < 0 ? -m : m;
  // Beta in the output's units, rounded on its own: 0.5 becomes 32768 and -0.1 becomes -6554.
  const double bq = std::round(double(beta) * 65536.0);
  // Only the low 16 bits of the input offset count, so 70000 acts as 4464.
  const double d = double(x - (z_in & 0xFFFF)) * std::ldexp(1.0, int(sh));
  // Adding 2^30 before the floor rounds to nearest, with ties going up for negative products too.
  // The product is held to 32 bits before beta is added, so steep slopes saturate instead of
  // wrapping. With M near 0.667 and sh 2, three codes above the offset give 12 * 0.667 = 8.
  const double t = std::clamp(std::floor((d * M + 1073741824.0) / 2147483648.0), -2147483648.0, 2147483647.0);
  return static_cast<int64_t>(std::clamp(t + bq, 0.0, 65535.0));
}

TEST(Hardsigmoid16Rule, EveryCodeMatchesTheModel) {
  struct Case {
    int32_t z;
    float s, a, b;
  };
  // Besides ordinary steps, the cases reach the corners of the constants: 1e-6 keeps sh at 0,
  // 1/65536 with alpha 1 makes the slope exactly 1.0 and needs the cap on M, 70000 is an offset
  // beyond 16 bits, and 0.5 with alpha 1000 pushes sh to 25. One case has a negative alpha,
  // another a negative beta.
  for (auto const& c : {Case{32768, 1.0f / 4096, 1.0f / 6, 0.5f}, Case{0, 0.001f, 0.2f, 0.5f},
                        Case{30000, 0.37f, 1.0f / 6, 0.5f}, Case{32768, 1e-6f, 1.0f, 0.25f},
                        Case{65535, 1.0f / 64, -0.25f, 0.75f}, Case{100, 0.01f, 0.2f, -0.1f},
                        Case{32768, 1.0f / 65536, 1.0f, 0.5f}, Case{70000, 0.1f, 3.0f, 0.0f},
                        Case{32768, 0.5f, 1000.0f, 0.5f}}) {
    const auto p = trisk::hardsigmoid16::params(c.z, c.s, c.a, c.b);
    for (int x = 0; x < 65536; ++x)
      ASSERT_EQ(trisk::hardsigmoid16::element(p, static_cast<uint16_t>(x)), hsig_model(x, c.z, c.s, c.a, c.b))
          << "step " << c.s << " alpha " << c.a << " x " << x;
    // Within one unit of Q16 (and the multiplier's rounding) of the real function.
    for (int x = 0; x < 65536; x += 5) {
      // The real result is clamped to [0, 1] before scaling, and 1.0 would be code 65536, hence
      // the further limit of 65535 below. The stride of 5 still visits both end codes, since 65535
      // = 5 * 13107.
      const double y = std::clamp(double(c.a) * (x - (c.z & 0xFFFF)) * c.s + c.b, 0.0, 1.0) * 65536.0;
      ASSERT_NEAR(trisk::hardsigmoid16::element(p, static_cast<uint16_t>(x)), std::min(y, 65535.0), 1.5)
          << "step " << c.s << " alpha " << c.a << " x " << x;
    }
  }
}

TEST(Hardsigmoid16Rule, TheWorkedExamples) {
  // The slope is 65536 / (4096 * 6), about 2.67 output codes per input code. The offset itself
  // gives beta, 32768, and either end of the input moves some 87000 codes away from that, well
  // past saturation.
  const auto p = trisk::hardsigmoid16::params(32768, 1.0f / 4096, 1.0f / 6, 0.5f);
  EXPECT_EQ(trisk::hardsigmoid16::element(p, 32768), 32768);
  EXPECT_EQ(trisk::hardsigmoid16::element(p, 65535), 65535);
  EXPECT_EQ(trisk::hardsigmoid16::element(p, 0), 0);
  // A negative alpha turns the slope over; a negative beta lowers it.
  const auto n = trisk::hardsigmoid16::params(32768, 1.0f / 4096, -1.0f / 6, 0.5f);
  EXPECT_EQ(trisk::hardsigmoid16::element(n, 65535), 0);
  EXPECT_EQ(trisk::hardsigmoid16::element(n, 0), 65535);
  const auto b = trisk::hardsigmoid16::params(32768, 1.0f / 4096, 1.0f / 6, -0.25f);
  EXPECT_EQ(trisk::hardsigmoid16::element(b, 32768), 0);
  // 12288 codes above the offset are a real 3.0, so 3 / 6 - 0.25 = 0.25, which is 16384 in units
  // of 1/65536. At the offset the result would be -0.25 and clamps to 0.
  EXPECT_NEAR(trisk::hardsigmoid16::element(b, 32768 + 4096 * 3), 16384, 1);
}

// ---- Hard swish: the float reference of the rule.
int64_t hswish_ref(int64_t x, int32_t z_in, float s_in, int32_t z_out, float s_out, bool sgn) {
  // Everything stays in float, because the reference path is compared with this function for
  // equality; double arithmetic could round differently near a half.
  const float v = static_cast<float>(x - z_in) * s_in;
  const float w = v * std::min(std::max(v + 3.0f, 0.0f), 6.0f) / 6.0f;
  // The fused multiply-add rounds once for scale and offset together, and nearbyint then sends
  // ties to the even code under the default rounding mode. Saturation comes last, so the offset is
  // already included.
  const float y = std::nearbyint(std::fma(w, 1.0f / s_out, static_cast<float>(z_out)));
  return static_cast<int64_t>(std::clamp(y, sgn ? -32768.0f : 0.0f, sgn ? 32767.0f : 65535.0f));
}

struct SwQuant {
  int32_t z_in;
  float s_in;
  int32_t z_out;
  float s_out;
};
// Offsets are written for unsigned codes; the signed runs subtract 32768 from both. The ratios
// s_in / s_out run from about 0.016 to 50, inside the range kernel_ratio accepts, so these cases
// exercise the kernels and not the fallback.
std::vector<SwQuant> swish_quants() {
  return {{32768, 1.0f / 4096, 16384, 1.0f / 4096}, {30000, 0.001f, 1000, 0.002f},  {0, 0.0005f, 0, 0.0004f},
          {32768, 1.0f / 2048, 2000, 0.03f},        {32768, 0.01f, 32768, 0.0002f}, {20000, 1e-4f, 200, 2e-4f}};
}

// The kernel paths over every code: within one output step of the reference
// (and the gate's last unit).
TEST(HardSwish16Rule, TheKernelsAreWithinOneStepOfTheReference) {
  Tensors ts;
  for (auto const& q : swish_quants())
    for (bool sgn : {false, true}) {
      // The shape 1x16x32x128 has exactly 65536 elements, one for each code. Results are kept by
      // position, and in the signed run position i holds code i - 32768.
      std::vector<int64_t> got(65536);
      if (sgn) {
        auto& in = ts.make<QuantInt16Tensor>({1, 16, 32, 128}, q.z_in - 32768, q.s_in);
        auto& out = ts.make<QuantInt16Tensor>({1, 16, 32, 128}, q.z_out - 32768, q.s_out);
        for (int i = 0; i < 65536; ++i) static_cast<int16_t*>(in.raw_data())[i] = static_cast<int16_t>(i - 32768);
        ASSERT_EQ(hardswish_16_impl(out, in), 0);
        for (int i = 0; i < 65536; ++i) got[i] = static_cast<int16_t*>(out.raw_data())[i];
      } else {
        auto& in = ts.make<QuantUint16Tensor>({1, 16, 32, 128}, q.z_in, q.s_in);
        auto& out = ts.make<QuantUint16Tensor>({1, 16, 32, 128}, q.z_out, q.s_out);
        for (int i = 0; i < 65536; ++i) static_cast<uint16_t*>(in.raw_data())[i] = static_cast<uint16_t>(i);
        ASSERT_EQ(hardswish_16_impl(out, in), 0);
        for (int i = 0; i < 65536; ++i) got[i] = static_cast<uint16_t*>(out.raw_data())[i];
      }
      for (int i = 0; i < 65536; ++i) {
        const int64_t x = sgn ? i - 32768 : i;
        const int64_t want = hswish_ref(x, sgn ? q.z_in - 32768 : q.z_in, q.s_in, sgn ? q.z_out - 32768 : q.z_out,
                                        q.s_out, sgn);
        // (The kernel's gate tops out at 32767 / 32768: one more step per 32768.)
        const double tol = 1.0 + std::fabs(double(want - (sgn ? q.z_out - 32768 : q.z_out))) / 32768.0;
        // The allowance grows with the distance from the output offset: a result 32768 codes away
        // may differ by 2, one close to the offset by 1.
        ASSERT_NEAR(got[i], want, tol) << "step " << q.s_in << " signed " << sgn << " x " << x;
      }
    }
}

TEST(HardSwish16Rule, TheReferenceOutsideTheKernelsRatios) {
  // The upper bound 64 is excluded, while the lower bound 2^-15, the first value but one of the
  // next line, is included. A NaN ratio has to be rejected as well.
  for (float r : {100.0f, 64.0f, 2e-5f, NAN}) EXPECT_FALSE(trisk::hardswish16::kernel_ratio(r)) << r;
  for (float r : {63.9f, 3.0517578e-05f, 1.0f}) EXPECT_TRUE(trisk::hardswish16::kernel_ratio(r)) << r;
  zp_test::LogCapture cap(1);
  Tensors ts;
  // The ratio is 0.01 / 0.0001 = 100, which is above the limit and forces the reference.
  auto& in = ts.make<QuantUint16Tensor>({1, 16, 32, 128}, 32768, 0.01f);
  auto& out = ts.make<QuantUint16Tensor>({1, 16, 32, 128}, 1000, 0.0001f);
  for (int i = 0; i < 65536; ++i) static_cast<uint16_t*>(in.raw_data())[i] = static_cast<uint16_t>(i);
  ASSERT_EQ(hardswish_16_impl(out, in), 0);
  // The text is matched literally, including the number after the op's name, so a change to either
  // in the op must be mirrored here.
  EXPECT_TRUE(cap.contains("hardswish:100:WARNING:Hardswish u16 using reference code"));
  size_t lines = 0;
  for (auto const& m : cap.messages()) lines += m.text.find("Hardswish u16 using reference code") != std::string::npos;
  // The warning is issued once for the call, not once per element or slice.
  EXPECT_EQ(lines, 1u);
  for (int i = 0; i < 65536; ++i)
    ASSERT_EQ(static_cast<uint16_t*>(out.raw_data())[i], hswish_ref(i, 32768, 0.01f, 1000, 0.0001f, false)) << i;
  // v at or below -3 gives z_out; at or above 3 the requantized v.
  const auto sw = [&](int x) { return static_cast<uint16_t*>(out.raw_data())[x]; };
  // 300 codes at a step of 0.01 land on the corners of the gate at -3 and 3. On the upper one the
  // gate is 1, so 3 / 0.0001 = 30000 is added to the offset 1000.
  EXPECT_EQ(sw(32768 - 300), 1000);
  EXPECT_EQ(sw(32768 - 1000), 1000);
  EXPECT_EQ(sw(32768 + 300), 1000 + 30000);
  EXPECT_EQ(sw(65535), 65535);
}

// A NaN input step takes the reference, where every real is a NaN: it
// converts to -1 before the saturation, as every code store does, so -1 in
// signed codes and 0 in unsigned ones (not the output offset).
TEST(HardSwish16Rule, ANanStepStoresMinusOneBeforeTheSaturation) {
  Tensors ts;
  auto& si = ts.make<QuantInt16Tensor>({1, 1, 1, 4}, 0, NAN);
  auto& so = ts.make<QuantInt16Tensor>({1, 1, 1, 4}, 100, 0.5f);
  auto& ui = ts.make<QuantUint16Tensor>({1, 1, 1, 4}, 32768, NAN);
  auto& uo = ts.make<QuantUint16Tensor>({1, 1, 1, 4}, 1000, 0.5f);
  // The codes include the one equal to the input offset: zero times NaN is still NaN, so it gets
  // no special result. Output offsets of 100 and 1000 keep the expected -1 and 0 distinct from a
  // plain z_out.
  const int16_t sc[4] = {-32768, -1, 0, 32767};
  const uint16_t uc[4] = {0, 32767, 32768, 65535};
  std::memcpy(si.raw_data(), sc, sizeof sc);
  std::memcpy(ui.raw_data(), uc, sizeof uc);
  ASSERT_EQ(hardswish_16_impl(so, si), 0);
  ASSERT_EQ(hardswish_16_impl(uo, ui), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<int16_t*>(so.raw_data())[i], -1) << i;
    EXPECT_EQ(static_cast<uint16_t*>(uo.raw_data())[i], 0) << i;
  }
}

TEST(Hardsigmoid16Signatures, TheRegisteredRowsAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::pair<std::string, std::string>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string f(rec->short_path, rec->short_path_len);
    if (f != "unary/hardsigmoid.cpp" && f != "unary/hardswish.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // Names and signatures are found by offset into the record's shared text. Collecting them in
      // a set makes the final comparison fail on a missing row and on an extra one, though a
      // repeated row would go unnoticed.
      got.insert({rec->names + rec->impls[i].name_off, rec->sigs + rec->impls[i].sig_off});
      EXPECT_EQ(rec->impls[i].flag, 0);
    }
  }
  std::set<std::pair<std::string, std::string>> want;
  // Hard sigmoid has only unsigned rows (H) and takes two more operands, alpha and beta; hard
  // swish also has signed flat rows (h).
  for (std::string t : {"CH", "cH", "fH", "FH"}) want.insert({"q::Hardsigmoid_16", "Hardsigmoid_16@" + t + "*2.t*2"});
  for (std::string t : {"fh", "Fh", "fH", "FH", "cH", "CH"}) want.insert({"q::HardSwish", "HardSwish@" + t + "*2"});
  EXPECT_EQ(got, want);
}

// Builds a one-element constant operand by copying the float's bytes unchanged; the graphs below
// pass alpha and beta this way.
OpTensor float_scalar(float v) {
  OpTensor t = tensor("nf", {1, 1, 1, 1}, std::vector<uint8_t>(4));
  std::memcpy(t.elements.data(), &v, 4);
  t.constant = true;
  return t;
}

TEST(Hardsigmoid16Graphs, EveryRowAgreesWithTheModelWhateverTheOutputsQuantization) {
  OpRunner runner;
  for (auto const& dims : std::vector<std::vector<uint32_t>>{{1, 16, 32, 128}, {2, 3, 5, 33}})
    for (std::string tag : {"fH", "FH", "cH", "CH"}) {
      OpTensor in = tensor_of(tag, dims, 8, 32768, 1.0f / 4096);
      // This shape has 65536 elements, so the low two bytes of i put each code in once. The
      // smaller shape keeps the fill of tensor_of and leaves blocks partly used in height, width
      // and depth.
      if (dims[1] == 16)
        for (uint32_t i = 0; i < in.count(); ++i) std::memcpy(&in.elements[2 * i], &i, 2);
      const std::string sig = "Hardsigmoid_16@" + tag + "*2.t*2";
      // The output's offset 1234 and step 0.3 are deliberately unlike the fixed 1/65536 scale. The
      // model takes neither, so a row that used them would fail.
      auto r = runner.run(sig, {in, float_scalar(0.2f), float_scalar(0.5f)}, out_of(tag, dims, 1234, 0.3f));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      for (uint32_t i = 0; i < in.count(); ++i) {
        uint16_t x, y;
        std::memcpy(&x, &in.elements[2 * i], 2);
        std::memcpy(&y, &r.elements[2 * i], 2);
        ASSERT_EQ(y, hsig_model(x, 32768, 1.0f / 4096, 0.2f, 0.5f)) << sig << " element " << i;
      }
    }
}

TEST(HardSwish16Graphs, EveryRowWithinOneStepOfTheReference) {
  OpRunner runner;
  for (auto const& dims : std::vector<std::vector<uint32_t>>{{1, 16, 32, 128}, {2, 3, 5, 33}})
    for (float s_out : {0.002f, 0.5f})  // ratios 1/2 (the kernels) and 200 (the reference)
      for (std::string tag : {"fh", "Fh", "fH", "FH", "cH", "CH"}) {
        const bool sgn = tag.back() == 'h';
        const int32_t z_in = sgn ? 0 : 32768, z_out = sgn ? -1000 : 1000;
        // The large input step goes with the large output step to reach 100 / 0.5 = 200; otherwise
        // the ratio is 0.001 / 0.002.
        const float s_in = s_out == 0.5f ? 100.0f : 0.001f;
        OpTensor in = tensor_of(tag, dims, 6, z_in, s_in);
        const std::string sig = "HardSwish@" + tag + "*2";
        auto r = runner.run(sig, {in}, out_of(tag, dims, z_out, s_out));
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        for (uint32_t i = 0; i < in.count(); ++i) {
          uint16_t xu, yu;
          std::memcpy(&xu, &in.elements[2 * i], 2);
          std::memcpy(&yu, &r.elements[2 * i], 2);
          const int64_t x = sgn ? int16_t(xu) : xu, y = sgn ? int16_t(yu) : yu;
          // The reference must agree exactly. For the kernels a flat tolerance of 1 is enough: at
          // ratio 1/2 results stay within about 16384 codes of the offset, so the gate's last unit
          // adds less than one step.
          ASSERT_NEAR(y, hswish_ref(x, z_in, s_in, z_out, s_out, sgn), s_out == 0.5f ? 0 : 1)
              << sig << " element " << i;
        }
      }
}

// The block forms write the first rows of each block: the input's height
// (hard sigmoid), two vectors per row of the output's (hard swish kernel).
TEST(Hardsigmoid16Bodies, TheBlockFormsWriteTheirRows) {
  zp_test::LogCapture cap;
  Tensors ts;
  // Alpha and beta are quantized here, not float: codes 64 and 32 at a step of 1/64 stand for 1.0
  // and 0.5.
  auto& a = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0, 1.0f / 64);
  auto& b = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0, 1.0f / 64);
  *static_cast<uint16_t*>(a.raw_data()) = 64;
  *static_cast<uint16_t*>(b.raw_data()) = 32;
  // A block is 2048 bytes and one of its rows takes 4 * 32 * 2 = 256, so height 2 must leave bytes
  // 512 onward untouched and height 5 those from 1280.
  for (unsigned h : {2u, 5u}) {
    auto& in = ts.make<QUint16CroutonTensor>({1, h, 4, 32}, 32768, 0.001f);
    auto& o1 = ts.make<QUint16CroutonTensor>({1, h, 4, 32}, 32768, 0.001f);
    auto& o2 = ts.make<QUint16CroutonTensor>({1, h, 4, 32}, 100, 0.002f);
    ASSERT_EQ(Hardsigmoid_16_impl(o1, in, a, b), 0);
    ASSERT_EQ(hardswish_16_impl(o2, in), 0);
    for (auto* o : {&o1, &o2}) {
      auto const* blk = static_cast<uint8_t const*>(o->blocktab_ptr()[0]);
      for (unsigned k = 256 * h; k < 2048; ++k) ASSERT_EQ(blk[k], kCanary) << h << " byte " << k;
    }
  }
  // Nine rows need a second layer of blocks, which an output of eight rows does not have, so both
  // ops must refuse.
  auto& ci = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 0, 0.5f);
  auto& co = ts.make<QUint16CroutonTensor>({1, 8, 5, 33}, 0, 0.5f);
  EXPECT_EQ(Hardsigmoid_16_impl(co, ci, a, b), -1);
  EXPECT_EQ(hardswish_16_impl(co, ci), -1);
  auto& empty = ts.make<QuantUint16Tensor>({1, 1, 1, 0}, 0, 1.0f);
  // The tensors are the pair already refused above, so -1 alone would not show which check fired.
  // The logged message does, and it also fixes that the operands are checked even when the output
  // is too small.
  EXPECT_EQ(Hardsigmoid_16_impl(co, ci, empty, b), -1);
  EXPECT_TRUE(cap.contains("Hardsigmoid_16: the alpha or beta operand holds no element"));
  // The flat form writes exactly its elements.
  auto& fi = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  auto& fo = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  ASSERT_EQ(Hardsigmoid_16_impl(fo, fi, a, b), 0);
  ASSERT_EQ(hardswish_16_impl(fo, fi), 0);
  // The tensor has 105 elements, or 210 bytes. Both ops wrote to the same output, so the one scan
  // of the 256 bytes after it covers them both.
  auto const* t = static_cast<uint8_t const*>(fo.raw_data());
  for (unsigned k = 2 * 105; k < 2 * 105 + 256; ++k) ASSERT_EQ(t[k], kCanary) << k;
}

TEST(Hardsigmoid16Bodies, TheDebugLineNamesTheInstance) {
  zp_test::LogCapture cap(11);
  Tensors ts;
  auto& a = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0, 1.0f);
  auto& in = ts.make<QUint16CroutonTensor>({1, 2, 3, 4}, 0, 0.5f);
  auto& out = ts.make<QUint16CroutonTensor>({1, 2, 3, 4}, 0, 0.5f);
  // Only the status and the log matter here, so one tensor serves as both alpha and beta and the
  // output is not examined.
  ASSERT_EQ(Hardsigmoid_16_impl(out, in, a, a), 0);
  EXPECT_TRUE(cap.contains("hardsigmoid:94:GraphStatus Hardsigmoid_16_impl(TType &, const TType &, const Tensor &, "
                           "const Tensor &) [TType = ConcreteTensor<Tdefs::QUint16Crouton>], dims=1x2x3x4"));
}

}  // namespace
}  // namespace hardsigmoid_hardswish_test
}  // namespace ops_int_test

// Relu and ReluMinMax: the float rules for NaN and -0, the code clip of
// same-quantization 8-bit tensors against its bound rule on every code,
// the reference paths and their warnings, the exact and the single-precision
// 32-bit paths, refused bounds, and each signature run through the interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/relu.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace relu_test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The scalar belongs to ts, so the reference is good only while ts lives. Each call makes a fresh
// tensor, so a lower and an upper bound made from the same ts never share storage.
PlainFloatTensor& bound(Tensors& ts, float v) {
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(t, 0, 0, 0, 0) = v;
  return t;
}

// Both wrappers fix the bound type to the Tensor interface, so the reference warnings checked
// below read TtypeX = Tensor even though bound() makes a PlainFloatTensor.
template <class T>
int clip(T& out, T const& in, Tensor const& lo, Tensor const& hi) {
  return relu_minmax_impl<T, Tensor>(out, in, lo, hi);
}
// The 32-bit integer form is a separate entry point with its own refusal value: 255, where clip
// gives -1.
template <class T>
int clip32(T& out, T const& in, Tensor const& lo, Tensor const& hi) {
  return relu_minmax_int32_impl<T, Tensor>(out, in, lo, hi);
}

TEST(ReluSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // short_path comes with a length, so the string is built from both and needs no terminator. If
    // no record matched this path, got would stay empty and the comparison at the end would fail.
    if (std::string(rec->short_path, rec->short_path_len) != "unary/relu.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // Names and signatures are offsets into the record's two character pools; each is read from
      // its offset up to its terminator.
      const std::string name = rec->names + rec->impls[i].name_off, sig = rec->sigs + rec->impls[i].sig_off;
      // Only the low byte is compared. Any name other than q::Relu is held to the ReluMinMax
      // value, so an op of another kind added to relu.cpp has to be given its own case here.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, name == "q::Relu" ? 0x42u : 0x62u) << sig;
      got.insert(sig);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"Relu@t*2", "Relu@ff*2", "Relu@Ff*2", "ReluMinMax@t*4",
                                        "ReluMinMax@ff*2.t*2", "ReluMinMax@Ff*2.t*2", "ReluMinMax@cB*2.t*2",
                                        "ReluMinMax@CB*2.t*2", "ReluMinMax@fB*2.t*2", "ReluMinMax@FB*2.t*2",
                                        "ReluMinMax@cH*2.t*2", "ReluMinMax@CH*2.t*2", "ReluMinMax@fi*2.t*2",
                                        "ReluMinMax@Fi*2.t*2", "ReluMinMax@ci*2.t*2", "ReluMinMax@Ci*2.t*2"}));
}

TEST(ReluFloat, NanGivesZeroNegativeZeroGivesPlusZeroAndTheClipOfNanIsLo) {
  Tensors ts;
  // The values reach each side of the rule: NaN, both zeros, negatives, a plain positive, both
  // infinities, and 1e-45f, the smallest subnormal, which would read 0 if subnormals were flushed.
  // Eight floats make the 32 bytes copied below.
  const std::vector<float> x = {std::nanf(""), -0.0f, 0.0f, -1.5f, 2.25f, -kInf, kInf, 1e-45f};
  auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 8});
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 8});
  std::memcpy(in.raw_data(), x.data(), 32);
  ASSERT_EQ(relu_impl(out, in), 0);
  const std::vector<float> want = {0.0f, 0.0f, 0.0f, 0.0f, 2.25f, 0.0f, kInf, 1e-45f};
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(at(out, 0, 0, 0, i), want[i]) << i;
    // -0.0f compares equal to 0.0f, so the check above cannot see the sign; signbit shows that -0
    // really became +0.
    EXPECT_FALSE(std::signbit(at(out, 0, 0, 0, i))) << i;
  }
  // The generic instance: the same rule through the interfaces.
  ASSERT_EQ(relu_impl<Tensor>(out, in), 0);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(at(out, 0, 0, 0, i), want[i]) << i;
  zp_test::LogCapture cap(1);
  ASSERT_EQ(clip(out, in, bound(ts, -1.0f), bound(ts, 2.0f)), 0);
  // -1.5 and -inf rise to the lower bound, 2.25 and +inf fall to 2, and the rest pass. This local
  // hides the clip function up to the end of the test, so it has to come after the call.
  const std::vector<float> clip = {-1.0f, -0.0f, 0.0f, -1.0f, 2.0f, -1.0f, 2.0f, 1e-45f};
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(at(out, 0, 0, 0, i), clip[i]) << i;
  // The full text is pinned: the number 166, the way the dims are printed, and the function's
  // signature with its template arguments. Changing the signature in relu.h changes the expected
  // string.
  EXPECT_TRUE(cap.contains(
      "relu:166:WARNING:Reluxy using reference.... in: (1, 1, 1 8) int relu_minmax_impl(TtypeI &, const TtypeI &, "
      "const TtypeX &, const TtypeX &) [TtypeI = ConcreteTensor<Tdefs::PlainFloat>, TtypeX = Tensor] \n"));
}

// The bound rule written out: -inf/NaN below and +inf/NaN above take the
// integer extremes, others lo / s + z rounded to even; then [0, 255].
int32_t rule(float v, float s, int32_t z, bool lower) {
  double q;
  if (std::isnan(v) || std::isinf(v)) {
    // The side decides, not the sign. After the clamp a NaN or infinite lower bound ends at code 0
    // and an upper one at 255, which leaves that side open.
    q = lower ? -2147483648.0 : 2147483647.0;
  } else {
    // Quotient and sum are single precision, then rounded with ties to even under the default
    // rounding mode: v = 1.0625, s = 0.125, z = 0 gives 8.5 and so 8, while v = 7.5 gives 60.
    q = std::nearbyint(v / s + static_cast<float>(z));
  }
  // The clamp has to come before the cast: -1e30 / 0.125 is far outside int32_t, where the
  // conversion is undefined.
  return static_cast<int32_t>(std::clamp(q, 0.0, 255.0));
}

TEST(ReluMinMaxCodes, EveryCodeAgainstTheBoundRuleFlatAndCrouton) {
  Tensors ts;
  zp_test::LogCapture cap(1);
  struct Bounds {
    float lo, hi;
  };
  // The rows cover open sides, bounds between two codes and bounds that meet on one code. With s =
  // 1 and z = 0 the pair 0.1 and 0.2 rounds to 0 and 0, so every code becomes 0 although lo < hi;
  // 50 and 100 with s = 0.125 give 400 and 800, both clamped to 255.
  const std::vector<Bounds> table = {{0.0f, kInf},    {-kInf, kInf},   {-kInf, 0.5f},   {-1e30f, 1e30f},
                                     {-3.0f, 2.0f},   {0.25f, 0.375f}, {1.0625f, 7.5f}, {-100.0f, -50.0f},
                                     {50.0f, 100.0f}, {-kInf, -1e9f},  {0.1f, 0.2f}};
  for (float s : {0.125f, 0.1f, 1.0f})
    for (int32_t z : {0, 100, 255})
      for (auto [lo, hi] : table) {
        // Input and output share z and s, which is the condition for clipping the codes directly;
        // the WARNING check below confirms that the reference was not taken.
        auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, z, s);
        auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, z, s);
        for (unsigned i = 0; i < 256; ++i) at(in, 0, 0, 0, i) = static_cast<uint8_t>(i);
        cap.clear();
        ASSERT_EQ(clip(out, in, bound(ts, lo), bound(ts, hi)), 0);
        EXPECT_FALSE(cap.contains("WARNING"));
        const int32_t qlo = rule(lo, s, z, true), qhi = rule(hi, s, z, false);
        EXPECT_EQ(trisk::relu_detail::code_bound(lo, s, z, true), qlo);
        // For s = 0.125, z = 0 and the bounds 1.0625 and 7.5 the limits are the codes 8 and 60:
        // code 3 becomes 8, 30 stays, 200 becomes 60.
        for (unsigned i = 0; i < 256; ++i)
          ASSERT_EQ(at(out, 0, 0, 0, i), std::min(std::max<int32_t>(i, qlo), qhi)) << lo << " " << hi << " " << i;
        // The byte right behind the 256 codes must still be the canary, so a store that runs past
        // the end is noticed.
        ASSERT_EQ(after_storage(out)[0], kCanary);
      }
  // lo = 0, hi = +inf: codes below z become z, the top stays.
  EXPECT_EQ(rule(0.0f, 0.5f, 37, true), 37);
  EXPECT_EQ(rule(kInf, 0.5f, 37, false), 255);
  // The crouton form clips every stored byte of every block, pads included.
  auto& cin = ts.make<QUint8CroutonTensor>({1, 9, 9, 33}, 10, 0.5f);
  auto& cout = ts.make<QUint8CroutonTensor>({1, 9, 9, 33}, 10, 0.5f);
  std::mt19937 rng(2);
  void** ti = cin.blocktab_ptr();
  for (unsigned b = 0; b < cin.blocktab_len(); ++b)
    for (unsigned k = 0; k < 2048; ++k) static_cast<uint8_t*>(ti[b])[k] = static_cast<uint8_t>(rng());
  ASSERT_EQ(clip(cout, cin, bound(ts, 0.0f), bound(ts, 60.0f)), 0);
  void** to = cout.blocktab_ptr();
  for (unsigned b = 0; b < cin.blocktab_len(); ++b)
    for (unsigned k = 0; k < 2048; ++k) {
      const uint8_t q = static_cast<uint8_t const*>(ti[b])[k];
      // With step 0.5 and zero point 10 the bounds 0 and 60 become the codes 10 and 60 / 0.5 + 10
      // = 130.
      ASSERT_EQ(static_cast<uint8_t const*>(to[b])[k], std::clamp<int>(q, 10, 130)) << b << " " << k;
    }
}

TEST(ReluMinMaxCodes, OtherQuantizationTakesTheReferenceAndWarnsOnce) {
  Tensors ts;
  zp_test::LogCapture cap(1);
  for (bool crouton : {false, true}) {
    cap.clear();
    std::vector<uint8_t> got(256);
    if (crouton) {
      auto& in = ts.make<QUint8CroutonTensor>({1, 2, 8, 16}, 20, 0.5f);
      auto& out = ts.make<QUint8CroutonTensor>({1, 2, 8, 16}, 5, 0.25f);
      // The 256 elements hold every code once: code 200 sits at height 1, width 4, depth 8 (128 +
      // 64 + 8). The loop that reads the result back uses the same mapping, so got is indexed by
      // input code.
      for (unsigned i = 0; i < 256; ++i) at(in, 0, i / 128, i / 16 % 8, i % 16) = static_cast<uint8_t>(i);
      ASSERT_EQ(clip(out, in, bound(ts, -4.0f), bound(ts, 40.0f)), 0);
      for (unsigned i = 0; i < 256; ++i) got[i] = at(out, 0, i / 128, i / 16 % 8, i % 16);
    } else {
      auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, 20, 0.5f);
      auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, 5, 0.25f);
      for (unsigned i = 0; i < 256; ++i) at(in, 0, 0, 0, i) = static_cast<uint8_t>(i);
      ASSERT_EQ(clip(out, in, bound(ts, -4.0f), bound(ts, 40.0f)), 0);
      for (unsigned i = 0; i < 256; ++i) got[i] = at(out, 0, 0, 0, i);
    }
    for (unsigned i = 0; i < 256; ++i) {
      const float v = std::clamp(0.5f * (float(i) - 20.0f), -4.0f, 40.0f);
      // The factor 4 is 1 / 0.25. Code 0 is -10, clipped to -4, and -4 * 4 + 5 = -11 saturates to
      // 0; code 20 is 0.0 and gives 5; code 100 is 40 and gives 165, the highest result.
      ASSERT_EQ(got[i], std::clamp(std::nearbyint(std::fmaf(v, 4.0f, 5.0f)), 0.0f, 255.0f)) << i;
    }
    unsigned warnings = 0;
    // The find result adds 0 or 1 per message. A total of 1 shows that the warning comes once per
    // call and not once per element.
    for (auto const& m : cap.messages()) warnings += m.text.find("Reluxy using reference") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(cap.contains(crouton ? "[TtypeI = ConcreteTensor<Tdefs::QUint8Crouton>, TtypeX = Tensor]"
                                     : "[TtypeI = ConcreteTensor<Tdefs::QuantUint8>, TtypeX = Tensor]"));
  }
  // 16-bit croutons always take the reference, saturating to 65535.
  auto& in = ts.make<QUint16CroutonTensor>({1, 1, 2, 2}, 0, 1.0f);
  auto& out = ts.make<QUint16CroutonTensor>({1, 1, 2, 2}, 0, 1.0f);
  const uint16_t v[4] = {0, 7, 40000, 65535};
  for (unsigned i = 0; i < 4; ++i) at(in, 0, 0, i / 2, i % 2) = v[i];
  cap.clear();
  // Both sides have the same quantization, yet the reference runs. The lower bound lifts code 0 to
  // 5; 1e9 lies beyond the 16-bit range, saturates at 65535 and cuts nothing.
  ASSERT_EQ(clip(out, in, bound(ts, 5.0f), bound(ts, 1e9f)), 0);
  EXPECT_TRUE(cap.contains("[TtypeI = ConcreteTensor<Tdefs::QUint16Crouton>, TtypeX = Tensor]"));
  const uint16_t want[4] = {5, 7, 40000, 65535};
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(at(out, 0, 0, i / 2, i % 2), want[i]);
}

// The requantizing clip of 8-bit codes on whole blocks (a crouton whose
// depth fills its blocks and has no leading pads) and element by element
// (a depth offset into shared blocks): every element equals the dequantize,
// clip, round-half-even, saturate of its code, and the lanes of the blocks
// that are not the output's keep their bytes.
TEST(ReluMinMaxCodes, OtherQuantizationOnWholeBlocksAndAtADepthOffset) {
  auto want = [](uint8_t c, int32_t zi, float si, int32_t zo, float so, float lo, float hi) {
    const float v = std::clamp(si * (float(c) - float(zi)), lo, hi);
    // The value is multiplied by the reciprocal step, and fmaf rounds product and offset only
    // once, which matters close to ties. In the third case code 4 gives 0.75 * 2 + 250 = 251.5 and
    // goes to 252, while code 6 gives 254.5 and goes to 254.
    return static_cast<uint8_t>(std::clamp(std::nearbyint(std::fmaf(v, 1.0f / so, float(zo))), 0.0f, 255.0f));
  };
  std::mt19937 rng(7);
  struct Case {
    std::array<uint32_t, 4> dims;
    // Leading pads, in the order of dims. The 8 in the last place of the third case moves its 16
    // depth elements to lanes 8 to 23 of a 32-lane block.
    std::array<uint8_t, 4> pad;
    int32_t zi, zo;
    float si, so;
  };
  // Steps of 0.5 and 0.25 put codes on ties; a fine output step saturates both ends.
  const Case cases[] = {{{1, 8, 8, 32}, {0, 0, 0, 0}, 20, 5, 0.5f, 0.25f},
                        {{2, 9, 10, 64}, {0, 0, 0, 0}, 128, 0, 1.0f, 0.05f},
                        {{1, 8, 8, 16}, {0, 0, 0, 8}, 3, 250, 0.75f, 0.5f}};
  for (auto const& c : cases) {
    PaddedCroutons pc;
    auto& in = pc.make<QUint8CroutonTensor>(c.dims, c.pad, c.zi, c.si);
    auto& out = pc.make<QUint8CroutonTensor>(c.dims, c.pad, c.zo, c.so);
    // Both tensors have the same dims and pads, so one index serves both block tables. The output
    // blocks are filled with 0x3C beforehand so that bytes the clip must leave alone can be
    // recognized afterwards.
    for (unsigned i = 0; i < in.blocktab_len(); ++i) {
      auto* b = static_cast<uint8_t*>(*in.blocktab_at(i));
      for (unsigned k = 0; k < 2048; ++k) b[k] = static_cast<uint8_t>(rng());
      std::memset(*out.blocktab_at(i), 0x3C, 2048);
    }
    Tensors ts;
    zp_test::LogCapture cap(1);
    ASSERT_EQ(clip(out, in, bound(ts, -6.0f), bound(ts, 50.0f)), 0);
    unsigned written = 0;
    for (uint32_t b = 0; b < c.dims[0]; ++b)
      for (uint32_t h = 0; h < c.dims[1]; ++h)
        for (uint32_t w = 0; w < c.dims[2]; ++w)
          for (uint32_t d = 0; d < c.dims[3]; ++d, ++written)
            ASSERT_EQ(at(out, b, h, w, d), want(at(in, b, h, w, d), c.zi, c.si, c.zo, c.so, -6.0f, 50.0f))
                << b << " " << h << " " << w << " " << d;
    if (c.pad[3] != 0) {
      // Lanes 0-7 and 24-31 of each block belong to no element of the output.
      unsigned kept = 0, total = 0;
      // Depth runs innermost in a block, so k % 32 is the lane. The output's own lanes are
      // skipped; the other 16 of every 32 bytes could belong to another tensor sharing the block
      // and must still hold 0x3C.
      for (unsigned i = 0; i < out.blocktab_len(); ++i) {
        auto const* o = static_cast<uint8_t const*>(*out.blocktab_at(i));
        for (unsigned k = 0; k < 2048; ++k) {
          const unsigned lane = k % 32;
          if (lane >= c.pad[3] && lane < c.pad[3] + c.dims[3]) continue;
          ++total;
          kept += o[k] == 0x3C;
        }
      }
      EXPECT_EQ(kept, total) << "bytes outside the output's lanes changed";
    }
    EXPECT_GT(written, 0u);
    EXPECT_TRUE(cap.contains("Reluxy using reference"));
  }
}

// A pair is accepted only when hi > lo. Equal bounds fail, and so does NaN on either side, because
// an ordered comparison with NaN is false.
TEST(ReluMinMaxBounds, BoundsNotRisingAreRefusedAndTheOutputIsUntouched) {
  zp_test::LogCapture cap;
  Tensors ts;
  struct Case {
    float lo, hi;
  };
  for (Case c : std::vector<Case>{{1.0f, 1.0f}, {2.0f, 1.0f}, {std::nanf(""), 1.0f}, {0.0f, std::nanf("")}}) {
    auto& in = ts.make<QuantUint8Tensor>({1, 2, 2, 2}, 0, 1.0f);
    auto& out = ts.make<QuantUint8Tensor>({1, 2, 2, 2}, 0, 1.0f);
    cap.clear();
    EXPECT_EQ(clip(out, in, bound(ts, c.lo), bound(ts, c.hi)), -1);
    EXPECT_TRUE(cap.contains("relu:62::ERROR:reluXY limit "));
    // The message names the upper bound first and the lower one second. The complete text is
    // checked for this pair only; the others are matched by their prefix.
    if (c.lo == 2.0f) {
      EXPECT_TRUE(cap.contains("relu:62::ERROR:reluXY limit 1.000000 not > 2.000000"));
    }
    auto& i32 = ts.make<Int32Tensor>({1, 2, 2, 2});
    auto& o32 = ts.make<Int32Tensor>({1, 2, 2, 2});
    EXPECT_EQ(clip32(o32, i32, bound(ts, c.lo), bound(ts, c.hi)), 255);
    EXPECT_TRUE(cap.contains("relu:202::ERROR:reluXY limit "));
    // Storage starts out filled with kCanary. Eight 1-byte codes and eight 4-byte integers that
    // still hold it show that nothing was written before the refusal.
    for (unsigned k = 0; k < 8; ++k) ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[k], kCanary);
    for (unsigned k = 0; k < 32; ++k) ASSERT_EQ(static_cast<uint8_t const*>(o32.raw_data())[k], kCanary);
  }
}

TEST(ReluMinMaxInt32, AlignedIsExactUnalignedGoesThroughSinglePrecision) {
  Tensors ts;
  zp_test::LogCapture cap(1);
  // 16777217 is 2^24 + 1, the first positive integer a float cannot hold, and 123456789 is not a
  // float value either, so a detour through single precision changes both.
  const std::vector<int32_t> x = {16777217, -16777217, INT32_MAX, INT32_MIN, 5, -5, 123456789, 0};
  auto& in = ts.make<Int32Tensor>({1, 1, 1, 8});
  auto& out = ts.make<Int32Tensor>({1, 1, 1, 8});
  std::memcpy(in.raw_data(), x.data(), 32);
  // Infinite bounds leave both sides open, so even INT32_MAX and INT32_MIN come back unchanged.
  ASSERT_EQ(clip32(out, in, bound(ts, -kInf), bound(ts, kInf)), 0);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(at(out, 0, 0, 0, i), x[i]);
  EXPECT_FALSE(cap.contains("WARNING"));
  // Bounds truncate toward zero; a huge bound clamps to the float below 2^31.
  ASSERT_EQ(clip32(out, in, bound(ts, -4.9f), bound(ts, 3e9f)), 0);
  // The finite bound 3e9 lowers INT32_MAX to 2147483520, which is 2^31 - 128, where the infinite
  // bound above left it alone. -4.9 becomes -4, so -5 and INT32_MIN both rise to -4.
  const std::vector<int32_t> w = {16777217, -4, 2147483520, -4, 5, -4, 123456789, 0};
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(at(out, 0, 0, 0, i), w[i]) << i;
  // Unaligned input data: the reference, through single precision.
  auto& uin = ts.make<Int32Tensor>({1, 1, 1, 8});
  // The data starts 4 bytes into the storage, so its last value lands just past the tensor's own
  // 32 bytes and needs the spare room kept behind it. The tensor is then pointed at p, which
  // breaks the alignment the exact path asks for.
  auto* p = static_cast<uint8_t*>(uin.raw_data()) + 4;
  std::memcpy(p, x.data(), 32);
  uin.set_raw_data_despite_danger(p);
  ASSERT_EQ(clip32(out, uin, bound(ts, -1e12f), bound(ts, 1e12f)), 0);
  // Floats near 123456789 are 8 apart, so it becomes 123456792; 16777217 is a tie and goes to the
  // even 16777216. INT32_MAX rounds up to 2^31 and saturates back to INT32_MAX.
  const std::vector<int32_t> r = {16777216, -16777216, INT32_MAX, INT32_MIN, 5, -5, 123456792, 0};
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(at(out, 0, 0, 0, i), r[i]) << i;
  EXPECT_TRUE(cap.contains(
      "relu:245:WARNING:Reluxy using reference.... in: (1, 1, 1 8) GraphStatus relu_minmax_int32_impl(TtypeI &, "
      "const TtypeI &, const TtypeX &, const TtypeX &) [TtypeI = ConcreteTensor<Tdefs::Int32>, TtypeX = Tensor] \n"));
  // Croutons always take the reference.
  cap.clear();
  auto& cin = ts.make<Int32CroutonTensor>({1, 1, 2, 2});
  auto& cout = ts.make<Int32CroutonTensor>({1, 1, 2, 2});
  for (unsigned i = 0; i < 4; ++i) at(cin, 0, 0, i / 2, i % 2) = x[i];
  // 16777217 lies inside the bounds but still leaves as 16777216, the mark of single precision.
  // INT32_MAX is cut to 16777218, which a float holds exactly.
  ASSERT_EQ(clip32(cout, cin, bound(ts, -3.0f), bound(ts, 16777218.0f)), 0);
  EXPECT_EQ(at(cout, 0, 0, 0, 0), 16777216);
  EXPECT_EQ(at(cout, 0, 0, 0, 1), -3);
  EXPECT_EQ(at(cout, 0, 0, 1, 0), 16777218);
  EXPECT_TRUE(cap.contains("[TtypeI = ConcreteTensor<Tdefs::Int32Crouton>, TtypeX = Tensor]"));
}

TEST(ReluGraphs, EachSignatureThroughTheInterface) {
  OpRunner runner;
  auto scalar = [](float v) {
    OpTensor t;
    t.tag = "nf";
    t.dims = {1, 1, 1, 1};
    t.elements.resize(4);
    std::memcpy(t.elements.data(), &v, 4);
    t.constant = true;
    return t;
  };
  for (std::string t : {"ff", "Ff"}) {
    OpTensor in = tensor_of("ff", {1, 3, 4, 5}, 1);
    // The elements are generated under ff and only then relabelled, so both tags are run on plain
    // float data.
    in.tag = t;
    auto r = runner.run("Relu@" + t + "*2", {in}, like(in));
    ASSERT_EQ(r.load, 0) << t;
    ASSERT_EQ(r.status, 0);
    for (uint32_t k = 0; k < in.count(); ++k) {
      float x, y;
      std::memcpy(&x, &in.elements[4 * k], 4);
      std::memcpy(&y, &r.elements[4 * k], 4);
      ASSERT_EQ(y, x > 0 ? x : 0.0f);
    }
    auto m = runner.run("ReluMinMax@" + t + "*2.t*2", {in, scalar(-10.0f), scalar(20.0f)}, like(in));
    ASSERT_EQ(m.status, 0) << t;
    for (uint32_t k = 0; k < in.count(); ++k) {
      float x, y;
      std::memcpy(&x, &in.elements[4 * k], 4);
      std::memcpy(&y, &m.elements[4 * k], 4);
      ASSERT_EQ(y, std::clamp(x, -10.0f, 20.0f));
    }
  }
  for (std::string t : {"fB", "FB", "cB", "CB"}) {
    OpTensor in = tensor_of(t, {1, 5, 9, 40}, 2, 50, 0.5f);
    // Zero point 50 is the code of 0.0 and +inf leaves the top open, so the clip reduces to
    // max(code, 50). This holds only because the output has the input's step and zero point.
    auto r = runner.run("ReluMinMax@" + t + "*2.t*2", {in, scalar(0.0f), scalar(kInf)}, like(in));
    ASSERT_EQ(r.load, 0) << t;
    ASSERT_EQ(r.status, 0);
    for (uint32_t k = 0; k < in.count(); ++k) ASSERT_EQ(r.elements[k], std::max<uint8_t>(in.elements[k], 50)) << t;
    // Equal bounds are refused by the body, and its -1 has to come back as the status of the run.
    auto bad = runner.run("ReluMinMax@" + t + "*2.t*2", {in, scalar(3.0f), scalar(3.0f)}, like(in));
    EXPECT_EQ(bad.status, -1);
  }
  for (std::string t : {"cH", "CH"}) {
    OpTensor in = tensor_of(t, {1, 3, 5, 7}, 3, 1000, 0.5f);
    auto r = runner.run("ReluMinMax@" + t + "*2.t*2", {in, scalar(0.0f), scalar(100.0f)}, like(in));
    ASSERT_EQ(r.status, 0) << t;
    for (uint32_t k = 0; k < in.count(); ++k) {
      uint16_t x, y;
      std::memcpy(&x, &in.elements[2 * k], 2);
      std::memcpy(&y, &r.elements[2 * k], 2);
      // Step 0.5 and zero point 1000 turn the bounds 0 and 100 into the codes 1000 and 1200.
      ASSERT_EQ(y, std::clamp<int>(x, 1000, 1200));
    }
  }
  for (std::string t : {"fi", "Fi", "ci", "Ci"}) {
    OpTensor in = tensor_of(t, {1, 2, 3, 33}, 4);
    // Both bounds and every integer between them are below 2^24 and so exact in a float. That lets
    // one integer clamp serve as the expectation for the flat tags and for the croutons, which go
    // through single precision.
    auto r = runner.run("ReluMinMax@" + t + "*2.t*2", {in, scalar(1000.0f), scalar(2000000.0f)}, like(in));
    ASSERT_EQ(r.load, 0) << t;
    ASSERT_EQ(r.status, 0);
    for (uint32_t k = 0; k < in.count(); ++k) {
      int32_t x, y;
      std::memcpy(&x, &in.elements[4 * k], 4);
      std::memcpy(&y, &r.elements[4 * k], 4);
      ASSERT_EQ(y, std::clamp(x, 1000, 2000000)) << t;
    }
  }
  {
    // Flat 16-bit tensors have no ReluMinMax signature of their own in the registered set, so fH
    // exercises the generic one. The bounds 0 and 10 become the codes 7 and 10 / 0.5 + 7 = 27.
    OpTensor in = tensor_of("fH", {1, 2, 2, 3}, 5, 7, 0.5f);
    auto r = runner.run("ReluMinMax@t*4", {in, scalar(0.0f), scalar(10.0f)}, like(in));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    for (uint32_t k = 0; k < in.count(); ++k) {
      uint16_t x, y;
      std::memcpy(&x, &in.elements[2 * k], 2);
      std::memcpy(&y, &r.elements[2 * k], 2);
      ASSERT_EQ(y, std::clamp<int>(x, 7, 27));
    }
    auto g = runner.run("Relu@t*2", {in}, like(in));
    ASSERT_EQ(g.status, 0);
    for (uint32_t k = 0; k < in.count(); ++k) {
      uint16_t x, y;
      std::memcpy(&x, &in.elements[2 * k], 2);
      std::memcpy(&y, &g.elements[2 * k], 2);
      // Real zero is code 7 here, so Relu on codes is a maximum with the zero point, not with 0.
      ASSERT_EQ(y, std::max<int>(x, 7));
    }
  }
}

}  // namespace
}  // namespace relu_test
}  // namespace ops_int_test

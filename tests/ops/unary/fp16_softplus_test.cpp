// The float16 softplus: its registered signatures; every code against a
// model of its three pieces written here (the exponent-field exponential,
// the quartic, the linear cut-off); the edge values; beta = 0 refused; the
// threshold's replacement; each signature as a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "engine/graph/ops/op_registry.h"
#include "ops/unary/fp16_softplus.h"
#include "tests/ops/common/float_bits.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_softplus_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch
using namespace float_bits;

const char* const kSignatures[] = {
    "q::Softplus_fp16 Softplus_fp16@ce*2.t*2",
    "q::Softplus_fp16 Softplus_fp16@Ce*2.t*2",
    "q::Softplus_fp16 Softplus_fp16@fe*2.t*2",
    "q::Softplus_fp16 Softplus_fp16@Fe*2.t*2",
};

// Scales |z| so that its powers of two line up with a float's exponent field, moves the bits of
// 1.0f by that amount, then corrects the fraction. For z = -4: P = 6051102, k = -3, t = 48408816,
// E = 1016944400, g = 15022, d = -477381, and the bits 1016466393 read as 0.018316, close to e^-4.
float exp_model(float z) {
  const uint32_t Bz = B(z);
  const int e = int((Bz >> 23) & 0xFF);
  const uint64_t sig = (Bz & 0x7FFFFF) | 0x800000;
  const int64_t P = int64_t((sig * 0x5C551D80ull + (1ull << 30)) >> 31);
  // A shift of 31 already clears P, so the cap keeps the shift of a tiny z defined. From |z| = 1
  // up k is negative and the scaling is done in double, where a huge z cannot overflow an integer.
  const int k = std::min(126 - e, 31);
  const double t = k >= 0 ? double(P >> k) : std::ldexp(double(P), -k);
  const double E = int32_t(Bz) >= 0 ? 1065353216.0 + t : 1065353216.0 - t;
  if (E < 0) return 0.0f;
  if (E >= 2139095040.0) return INFINITY;
  const int64_t Ei = int64_t(E), g = (Ei >> 7) & 0xFFFF;
  // The fraction bits hold 1 + f where 2^f is wanted. The cubic in g is zero at g = 0, negative
  // between and nearly zero again at 65535, so neighbouring exponents join closely.
  const int64_t a = 1897600 + ((g * 1277) >> 7), b = (a * g) >> 16, c = b - 2551968, d = (c * g) >> 16;
  const int64_t r = Ei + d - 626;
  return r < 0 ? 0.0f : F(uint32_t(r));
}
uint16_t h(float v) { return std::isnan(v) ? uint16_t(0x7E00) : round16(double(v)); }
uint16_t softplus_ref(uint16_t x, float beta, float thr) {
  // The product uses beta rounded to half, the final scaling the reciprocal of the unrounded beta;
  // swapping them would change codes for a beta that half cannot hold.
  const float bh = float(value16(h(beta))), rb = 1.0f / beta;
  // A NaN threshold fails both comparisons and so also becomes 5.
  const float T = (thr >= 0 && thr < 5) ? thr : 5.0f;
  const float y = float(value16(x)) * bh;
  float s;
  // Both cut-offs are strict, so y = -2 and y = T take the quartic. A NaN y gets there too and
  // stays a NaN.
  if (y < -2.0f) {
    s = exp_model(y);
  } else if (y > T) {
    s = y;
  } else {
    // Horner steps with each product and sum rounded to float separately; a fused step could
    // change the last bit.
    s = F(0xBA2EB406) * y;
    s = s + F(0xBB9715BC);
    s = s * y;
    s = s + F(0x3DDEE03F);
    s = s * y;
    s = s + F(0x3F034098);
    s = s * y;
    s = s + F(0x3F33FEEB);
  }
  return h(s * rb);
}

PlainFloatTensor& scalar(Tensors& ts, float v) {
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(t.raw_data()) = v;
  return t;
}

TEST(Fp16Softplus, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("unary/fp16_softplus.cpp"), row_set(kSignatures));
}

TEST(Fp16Softplus, EveryCodeFollowsTheModel) {
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 4, 128, 128});
  auto& out = ts.make<PlainFloat16Tensor>({1, 4, 128, 128});
  auto* px = static_cast<uint16_t*>(x.raw_data());
  // The index is the code, so po[c] is the result for code c.
  for (uint32_t c = 0; c < 65536; ++c) px[c] = uint16_t(c);
  auto const* po = static_cast<uint16_t const*>(out.raw_data());
  struct P {
    float beta, thr;
  };
  // The threshold is compared with beta * x, not x: beta 2 with threshold 3 turns linear above x =
  // 1.5. The last two pairs fall back to 5.
  for (P p : {P{1, 20}, P{2, 3}, P{-0.5f, 1}, P{0.25f, -1}, P{3, NAN}}) {
    ASSERT_EQ(softplus_fp16_impl(out, x, scalar(ts, p.beta), scalar(ts, p.thr)), 0);
    for (uint32_t c = 0; c < 65536; ++c) {
      const uint16_t v = uint16_t(c), want = softplus_ref(v, p.beta, p.thr);
      if (nan16(want)) {
        ASSERT_TRUE(nan16(po[c])) << std::hex << v;
      } else {
        ASSERT_EQ(po[c], want) << p.beta << " " << std::hex << v;
      }
    }
  }
  ASSERT_EQ(after_storage(out)[0], kCanary);
}

TEST(Fp16Softplus, EdgeValuesThresholdsAndBetaZero) {
  using trisk::fp16_softplus::softplus_lane;
  struct Case {
    uint16_t x, r;
  };
  // 6 is above the threshold and returns itself, -3 takes the exponential, and the others take the
  // quartic.
  for (auto c : {Case{0x0000, 0x39A0}, Case{0x3C00, 0x3D47}, Case{0xBC00, 0x34DA}, Case{0x4400, 0x4408},
                 Case{0x4600, 0x4600}, Case{0xC200, 0x2A5F}})
    EXPECT_EQ(softplus_lane(c.x, 0x3C00, 1.0f, 5.0f), c.r) << std::hex << c.x;
  EXPECT_EQ(softplus_lane(0x4900, 0x4000, 0.5f, 5.0f), 0x4900);  // beta 2, x 10
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 1, 1, 4});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 4});
  // Only 4.5 lies between thresholds 4 and 5: the quartic gives about 4.52 there, the linear piece
  // exactly 4.5.
  const uint16_t v[4] = {0x4480, 0x4000, 0x0000, 0xBC00};  // 4.5, 2, 0, -1
  std::memcpy(x.raw_data(), v, sizeof v);
  auto const* po = static_cast<uint16_t const*>(out.raw_data());
  std::vector<uint16_t> at5;
  ASSERT_EQ(softplus_fp16_impl(out, x, scalar(ts, 1), scalar(ts, 5)), 0);
  at5.assign(po, po + 4);
  for (float thr : {-1.0f, 7.0f, NAN}) {
    ASSERT_EQ(softplus_fp16_impl(out, x, scalar(ts, 1), scalar(ts, thr)), 0);
    EXPECT_EQ(std::vector<uint16_t>(po, po + 4), at5) << thr;
  }
  ASSERT_EQ(softplus_fp16_impl(out, x, scalar(ts, 1), scalar(ts, 4)), 0);
  EXPECT_EQ(po[0], 0x4480);  // above a threshold of 4: x
  // A known fill shows that the refused call leaves all four outputs unwritten.
  std::memset(out.raw_data(), 0x5B, 8);
  zp_test::LogCapture log(1);
  EXPECT_EQ(softplus_fp16_impl(out, x, scalar(ts, 0), scalar(ts, 20)), 7);
  EXPECT_TRUE(log.contains("Softplus_fp16: beta is 0"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(po[i], 0x5B5B);
}

TEST(Fp16Softplus, EverySignatureRunsAsAGraph) {
  OpRunner runner;
  const Dims d = {1, 5, 7, 40};
  const auto v = noise(count(d), 53);
  for (const char* full : kSignatures) {
    // Only the text after the first space is run; its first tag types the output, its second the
    // input.
    const std::string sig = std::string(full).substr(std::string(full).find(' ') + 1);
    const auto tags = tags_of(sig);
    OpTensor out;
    out.tag = tags[0];
    out.dims = d;
    const auto r = runner.run(sig, {halves_t(tags[1], d, v), float_t(1.5f), float_t(3.0f)}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = decode(r.elements);
    ASSERT_EQ(got.size(), v.size()) << sig;
    for (size_t i = 0; i < v.size(); ++i) {
      const uint16_t want = softplus_ref(v[i], 1.5f, 3.0f);
      if (nan16(want)) {
        ASSERT_TRUE(nan16(got[i])) << sig << i;
      } else {
        ASSERT_EQ(got[i], want) << sig << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace fp16_softplus_test
}  // namespace ops_int_test

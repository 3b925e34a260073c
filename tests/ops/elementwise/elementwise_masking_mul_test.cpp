// The masking multiply: the fixed-point path against the integer formula
// over every 8-bit code pair (and a 16-bit grid) for a grid of ratios, the
// reference for K = 0, depth 3, deeper inputs and large ratios with its debug
// line, exact float products, refused inputs and the graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/elementwise_masking_mul.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace elementwise_masking_mul_test {
namespace {

// The formula as written: 4r split (bits + 256), halved factors, rounding
// product, offset times 2^s, rounding shift, saturation.
int64_t formula(int64_t x, int64_t m, int64_t zi, int64_t zo, float r, unsigned bits) {
  // The 4 makes up for halving both factors below: a product of two halves is a quarter of the
  // full product. For r = 1/16, r4 is 0.25.
  float r4 = 4.0f * r;
  uint32_t b;
  // memcpy reads the float's bits without breaking aliasing rules.
  std::memcpy(&b, &r4, 4);
  // 256 is half of the lowest mantissa bit that M keeps, so this rounds the mantissa to 14 bits. A
  // carry moves into the exponent, which is why e is read afterwards.
  b += 256;
  const int e = int((b >> 23) & 0xFF);
  // M puts the implicit leading one back above the 14 kept bits, so it runs from 16384 to 32767.
  // For r4 = 0.25, e is 125, M is 16384 and s is 1.
  const int64_t M = (1 << 14) + ((b >> 9) & 0x3FFF);
  // s must not be negative, or the shifts below are undefined. That holds while the rounded 4r
  // stays below 1.
  const int s = 126 - e;
  const int64_t lim = bits == 8 ? (1 << 15) : (int64_t{1} << 31);
  auto sat = [&](int64_t v) { return std::max(-lim, std::min(lim - 1, v)); };
  // The floor makes an odd difference round down on both sides of zero: 3 gives 1 and -3 gives -2.
  // An integer division would give -1 for the latter.
  const int64_t hx = int64_t(std::floor(double(x - zi) / 2)), hm = int64_t(std::floor(double(m - zi) / 2));
  // C++ division truncates toward zero, so 1 is taken off when the remainder is negative to get a
  // floor. With x = 16, m = 64, zi = 0 and r = 1/16, the factors are 8 and 32 and t is 128.
  const int64_t t = sat((hx * hm * M * 2 + 32768) / 65536 - ((hx * hm * M * 2 + 32768) % 65536 < 0 ? 1 : 0));
  const int64_t v = sat(t + zo * (int64_t{1} << s));
  // s = 0 has its own branch because s - 1 would be a negative shift. Carrying on with t = 128, s
  // = 1 and zo = 5: v is 138, and (138 + 1) / 2 floors to 69, which is 1024 / 16 + 5.
  const int64_t o = s == 0 ? v : int64_t(std::floor((double(v) + double(int64_t{1} << (s - 1))) / double(int64_t{1} << s)));
  const int64_t top = bits == 8 ? 255 : 65535;
  return std::max<int64_t>(0, std::min(top, o));
}

struct Quant {
  int32_t zi;
  float si;
  int32_t zo;
  float so;
};

std::vector<Quant> ratio_grid() {
  // r = si^2 / so from 1/16 down to about 2^-20, odd offsets included.
  return {{0, 0.25f, 0, 1.0f},      {128, 0.25f, 7, 1.0f},   {255, 0.1f, 200, 0.1f}, {3, 0.02f, 0, 0.004f},
          {100, 0.35f, 50, 0.99f},  {77, 0.01f, 255, 1.0f},  {0, 0.001f, 128, 0.5f}, {200, 0.3f, 10, 0.75f}};
}

// A shape parameter whose fourth extent is K.
struct Shape4 {
  // The graph is declared before the shape built on it, so it is constructed first and destroyed
  // last.
  Graph g{7};
  std::unique_ptr<TensorShape<4>> t;
  explicit Shape4(unsigned k) {
    OutputDef def{};
    def.rank = 4;
    def.max_sizes[0] = def.max_sizes[1] = def.max_sizes[2] = 1;
    // K travels as an extent and not as a stored value, so K = 0 is a shape whose last extent is
    // 0.
    def.max_sizes[3] = k;
    t = std::make_unique<TensorShape<4>>(nullptr, def, g);
  }
};

TEST(MaskingMulFast, EveryEightBitCodePairForAGridOfRatios) {
  Shape4 k3(3);
  for (Quant q : ratio_grid()) {
    // formula() reads the bits of r, so the multiplication by a rounded reciprocal is kept: a
    // plain division may differ in the last bit and, at a rounding boundary, change M.
    const float r = q.si * q.si * (1.0f / q.so);
    // A ratio the fast path cannot take would go to the reference, and comparing with formula()
    // would then mean nothing.
    ASSERT_TRUE(trisk::masking_mul::fast_scale(r).usable) << r;
    // For each mask code, pixels whose first three channels run over all codes.
    const uint32_t per_mask = 86, px = 256 * per_mask;
    // 86 pixels of three channels give 258 places for the 256 codes. The last pixel would hold
    // 255, 256 and 257, so the fill below clips at 255.
    Tensors ts;
    auto& in = ts.make<QuantUint8Tensor>({1, 1, px, 4}, q.zi, q.si);
    auto& out = ts.make<QuantUint8Tensor>({1, 1, px, 4}, q.zo, q.so);
    auto* x = static_cast<uint8_t*>(in.raw_data());
    for (uint32_t m = 0; m < 256; ++m)
      for (uint32_t j = 0; j < per_mask; ++j) {
        uint8_t* p = x + 4 * (m * per_mask + j);
        for (unsigned c = 0; c < 3; ++c) p[c] = uint8_t(std::min(255u, 3 * j + c));
        p[3] = uint8_t(m);
      }
    // At level 11 the reference prints its debug line, as the reference tests below show. Without
    // that level the check for its absence would pass on either path.
    zp_test::LogCapture cap(11);
    ASSERT_EQ(fancymul_impl(out, in, *k3.t), 0);
    EXPECT_FALSE(cap.contains("reference Code")) << "the fast path";
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    for (uint32_t i = 0; i < 4 * px; ++i) {
      // Rounding i down to its pixel and adding 3 finds the mask: element 9 lies in the pixel that
      // starts at 8, so its mask is element 11. Channel 3 is checked too, as the mask times
      // itself.
      const uint32_t m = x[i / 4 * 4 + 3];
      ASSERT_EQ(o[i], formula(x[i], m, q.zi, q.zo, r, 8)) << "r " << r << " x " << int(x[i]) << " m " << m;
    }
    // The element just past the tensor still holds the fill value, so the op did not write on
    // beyond its last code.
    EXPECT_EQ(o[4 * px], kCanary);
  }
}

TEST(MaskingMulFast, SixteenBitCodeGridAndASmallTensor) {
  Shape4 k3(3);
  // The fixed seed repeats the same codes on each run, so a failing index can be reproduced.
  std::mt19937 rng(104);
  for (Quant q : {Quant{0, 0.25f, 0, 1.0f}, Quant{30000, 0.001f, 1000, 0.01f}, Quant{65535, 0.003f, 60000, 0.2f},
                  Quant{12345, 0.0001f, 7, 0.00002f}}) {
    const float r = q.si * q.si * (1.0f / q.so);
    ASSERT_TRUE(trisk::masking_mul::fast_scale(r).usable) << r;
    // px has to be a multiple of 4, because the shape 2x2x(px/4)x4 must hold the 4 * px codes
    // filled and checked below.
    const uint32_t px = 20000;
    Tensors ts;
    auto& in = ts.make<QuantUint16Tensor>({2, 2, px / 4, 4}, q.zi, q.si);
    auto& out = ts.make<QuantUint16Tensor>({2, 2, px / 4, 4}, q.zo, q.so);
    auto* x = static_cast<uint16_t*>(in.raw_data());
    // The edges are the ends and middle of the code range and the input offset with its successor,
    // where the difference is 0 or 1. For an offset of 65535 the successor wraps to 0.
    const uint16_t edges[] = {0, 1, 65535, 65534, 32767, 32768, uint16_t(q.zi), uint16_t(q.zi + 1)};
    // About one code in five is an edge. Random draws alone would rarely put an edge in both a
    // factor and its mask.
    for (uint32_t i = 0; i < 4 * px; ++i) x[i] = rng() % 5 == 0 ? edges[rng() % 8] : uint16_t(rng());
    ASSERT_EQ(fancymul_impl(out, in, *k3.t), 0);
    auto const* o = static_cast<uint16_t const*>(out.raw_data());
    for (uint32_t i = 0; i < 4 * px; ++i)
      ASSERT_EQ(o[i], formula(x[i], x[i / 4 * 4 + 3], q.zi, q.zo, r, 16)) << "r " << r << " i " << i;
  }
  // 1x2x2x4, offIn 0, r = 1/16: xc * x3 / 16 + offOut.
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 2, 4}, 0, 0.25f);
  auto& out = ts.make<QuantUint8Tensor>({1, 2, 2, 4}, 5, 1.0f);
  // Products that are whole multiples of 16 (the rounding steps then add nothing).
  const uint8_t v[16] = {16, 32, 48, 64, 4, 8, 12, 8, 100, 0, 200, 12, 80, 40, 20, 4};
  std::memcpy(in.raw_data(), v, 16);
  ASSERT_EQ(fancymul_impl(out, in, *k3.t), 0);
  auto const* o = static_cast<uint8_t const*>(out.raw_data());
  // The first pixel has mask 64: 16, 32 and 48 give 69, 133 and 197, while 64 gives 261 and is
  // clipped to 255.
  for (unsigned i = 0; i < 16; ++i)
    EXPECT_EQ(o[i], std::min(255.0, std::nearbyint(double(v[i]) * v[i / 4 * 4 + 3] / 16.0) + 5)) << i;
}

// The reference: real values multiplied in single precision, requantized.
template <class E>
E ref_code(E x, E m, Quant q) {
  // The codes are widened to signed integers before the offset is taken off, since a code below
  // the offset gives a negative value.
  const float xv = float(int32_t(x) - q.zi) * q.si, yv = float(int32_t(m) - q.zi) * q.si;
  // fma rounds once for the multiplication and addition together; separate steps could land on
  // another code. nearbyint takes ties to even in the default rounding mode.
  const float r = std::nearbyint(std::fma(xv * yv, 1.0f / q.so, float(q.zo)));
  const float top = sizeof(E) == 1 ? 255.0f : 65535.0f;
  // The clamp comes before the conversion, because converting a float outside the range of E is
  // undefined.
  return E(r < 0 ? 0 : r > top ? top : r);
}

TEST(MaskingMulReference, KZeroDepthThreeDeeperInputsAndLargeRatiosWithTheDebugLine) {
  struct Case {
    unsigned k, d_out, d_in;
    Quant q;
  };
  std::mt19937 rng(5);
  // The first three cases and the last vary K and the depths; in the second and the last, K lies
  // outside the output's depth and is read from the input alone. The fourth and fifth have ratios
  // 1 and 0.625, for which the shift in formula() would be negative.
  for (Case c : {Case{0, 4, 4, {10, 0.1f, 3, 0.05f}}, Case{3, 3, 4, {10, 0.1f, 3, 0.05f}},
                 Case{3, 4, 6, {10, 0.1f, 3, 0.05f}}, Case{3, 4, 4, {0, 1.0f, 0, 1.0f}},
                 Case{3, 4, 4, {128, 0.5f, 20, 0.4f}}, Case{5, 2, 6, {1, 0.2f, 9, 0.3f}}}) {
    Shape4 k(c.k);
    Tensors ts;
    auto& in = ts.make<QuantUint8Tensor>({2, 3, 5, c.d_in}, c.q.zi, c.q.si);
    auto& out = ts.make<QuantUint8Tensor>({2, 3, 5, c.d_out}, c.q.zo, c.q.so);
    auto* x = static_cast<uint8_t*>(in.raw_data());
    for (unsigned i = 0; i < 30 * c.d_in; ++i) x[i] = uint8_t(rng());
    zp_test::LogCapture cap(11);
    ASSERT_EQ(fancymul_impl(out, in, *k.t), 0);
    EXPECT_TRUE(cap.contains(
        "elementwise:1040:Masking Multiplication reference Code. GraphStatus fancymul_impl(TType &, const TType &, "
        "const TensorShape<4> &) [TType = ConcreteTensor<Tdefs::QuantUint8>]\n"));
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    for (unsigned p = 0; p < 30; ++p)
      for (unsigned d = 0; d < c.d_out; ++d)
        ASSERT_EQ(o[p * c.d_out + d], ref_code<uint8_t>(x[p * c.d_in + d], x[p * c.d_in + c.k], c.q))
            << c.k << " " << c.d_out << " " << c.d_in << " " << p << " " << d;
    // Input and output pixels have different strides here, so this also catches an op that steps
    // through the output by the input's depth.
    EXPECT_EQ(o[30 * c.d_out], kCanary);
  }
  // K = 0: channel 0 of the output is the square of the input's channel 0.
  Shape4 k0(0);
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 1, 4}, 0, 1.0f);
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 4}, 0, 1.0f);
  const uint16_t v[4] = {7, 2, 3, 4};
  std::memcpy(in.raw_data(), v, 8);
  zp_test::LogCapture cap(11);
  ASSERT_EQ(fancymul_impl(out, in, *k0.t), 0);
  EXPECT_TRUE(cap.contains("[TType = ConcreteTensor<Tdefs::QuantUint16>]\n"));
  auto const* o = static_cast<uint16_t const*>(out.raw_data());
  EXPECT_EQ(std::vector<int>(o, o + 4), (std::vector<int>{49, 14, 21, 28}));
}

TEST(MaskingMulReference, FloatProductsAreExact) {
  Shape4 k3(3);
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({1, 2, 1, 4});
  auto& out = ts.make<PlainFloatTensor>({1, 2, 1, 4});
  const float v[8] = {1.5f, -2.0f, 3.25f, 0.5f, 1e-3f, 7.0f, -0.0f, -3.0f};
  std::memcpy(in.raw_data(), v, 32);
  zp_test::LogCapture cap(11);
  // Tensor is named explicitly to get the any-type instance; deduction would pick the concrete
  // float type.
  ASSERT_EQ(fancymul_impl<Tensor>(out, in, *k3.t), 0);
  EXPECT_TRUE(cap.contains("[TType = Tensor]\n"));
  auto const* o = static_cast<float const*>(out.raw_data());
  // One float multiplication has one correct result, so equality is exact. It does not tell 0.0
  // from -0.0, which matters for element 6.
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(o[i], v[i] * v[i / 4 * 4 + 3]) << i;
}

TEST(MaskingMulBodies, AnInputThatCannotMaskTheOutputIsRefused) {
  zp_test::LogCapture cap;
  Shape4 k5(5);
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 2, 4});
  auto& out = ts.make<QuantUint8Tensor>({1, 2, 2, 4});
  EXPECT_EQ(fancymul_impl(out, in, *k5.t), -1);  // channel 5 of 4
  Shape4 k3(3);
  auto& small = ts.make<QuantUint8Tensor>({1, 2, 1, 4});
  // Here K is valid, but the input has two pixels against the output's four.
  EXPECT_EQ(fancymul_impl(out, small, *k3.t), -1);
  // Both refusals must come before the first write: all 16 codes still hold the fill.
  for (unsigned i = 0; i < 16; ++i) ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[i], kCanary);
  EXPECT_TRUE(cap.contains("elementwise:"));
}

TEST(MaskingMulGraphs, EveryRowFromItsSignatureThroughTheInterface) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from a pointer and a length, so the comparison does not depend on a
    // terminator.
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/elementwise_masking_mul.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  EXPECT_EQ(got, (std::set<std::string>{"MaskingMul@fB*2.s4", "MaskingMul@FB*2.s4", "MaskingMul@fH*2.s4",
                                        "MaskingMul@FH*2.s4", "MaskingMul@t*2.s4"}));
  OpRunner runner;
  std::mt19937 rng(8);
  for (auto const& sig : got) {
    // The two characters after the @ name the element type and layout: "MaskingMul@fB*2.s4" gives
    // fB. The any-type row has no type of its own and is run with fB.
    std::string tag = sig.substr(sig.find('@') + 1, 2);
    if (tag == "t*") tag = "fB";
    const unsigned eb = element_bytes(tag);
    OpTensor in{tag, {1, 3, 5, 4}, 100, 0.05f, {}};
    in.elements.resize(60 * eb);
    for (auto& b : in.elements) b = uint8_t(rng());
    OpTensor k{"s4", {1, 1, 1, 3}, 0, 1.0f, {}, true};
    OpTensor out{tag, {1, 3, 5, 4}, 9, 0.1f, {}};
    auto r = runner.run(sig, {in, k}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const float rr = 0.05f * 0.05f * (1.0f / 0.1f);
    for (unsigned i = 0; i < 60; ++i) {
      // The variables start at zero because memcpy fills eb bytes and leaves the rest. On a
      // little-endian machine those are the low bytes, so one loop serves both code widths.
      uint32_t x = 0, m = 0, g = 0;
      std::memcpy(&x, &in.elements[eb * i], eb);
      std::memcpy(&m, &in.elements[eb * (i / 4 * 4 + 3)], eb);
      std::memcpy(&g, &r.elements[eb * i], eb);
      // The any-type row takes the reference; the flat rows the fixed point.
      const int64_t want = sig == "MaskingMul@t*2.s4" ? ref_code<uint8_t>(uint8_t(x), uint8_t(m), {100, 0.05f, 9, 0.1f})
                                                       : formula(x, m, 100, 9, rr, 8 * eb);
      ASSERT_EQ(int64_t(g), want) << sig << " " << i;
    }
  }
}

}  // namespace
}  // namespace elementwise_masking_mul_test
}  // namespace ops_int_test

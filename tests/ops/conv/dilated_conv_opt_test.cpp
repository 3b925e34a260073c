// Dilated convolution weight preparation against models written from the
// layout offsets and the value rules: the reversed rows, both value widths
// (the 16-bit planes giving back v), the padding of the packed depth, the
// dilated filter expansion, the depthwise expansion, the refusals, and every
// signature through the exported interface.
#include "ops/conv/dilated_conv_opt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace dilated_test {
namespace dilated_conv_opt_test {
namespace {

using ops_int_test::kCanary;

template <class T>
uint8_t* bytes(T& t) {
  return static_cast<uint8_t*>(t.raw_data());
}

uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

uint32_t offset(bool packed, uint32_t H, uint32_t W, uint32_t D, uint32_t h, uint32_t w, uint32_t d, uint32_t o) {
  if (packed) return ((((o / 32) * H + h) * W + w) * (D / 4) + d / 4) * 128 + (o % 32) * 4 + d % 4;
  return ((((o / 32) * (D / 32) + d / 32) * H + h) * W + w) * 1024 + ((d % 32) / 4) * 128 + (o % 32) * 4 + d % 4;
}

struct Case {
  bool packed, wide;
  uint32_t H, W, Din, Dout;
  int32_t zp;
  std::vector<int32_t> m;
  std::vector<uint16_t> src;
};

Case make_case(bool packed, bool wide, uint32_t H, uint32_t W, uint32_t Din, uint32_t Dout, int32_t zp, uint32_t seed) {
  std::mt19937 rng(seed);
  Case c{packed, wide, H, W, Din, Dout, zp, std::vector<int32_t>(up(Dout, 32)), std::vector<uint16_t>(H * W * Din * Dout)};
  for (auto& x : c.m) x = rng() % 3 == 0 ? (1 << 24) : static_cast<int32_t>(rng() % 131072);
  for (auto& x : c.src) x = static_cast<uint16_t>(wide ? rng() : rng() & 0xFF);
  return c;
}

// The expected bytes of the whole output storage (untouched bytes keep kCanary).
std::vector<uint8_t> model(Case const& c, uint32_t D, uint32_t O, std::vector<uint8_t> start) {
  for (uint32_t h = 0; h < c.H; ++h)
    for (uint32_t w = 0; w < c.W; ++w)
      for (uint32_t d = 0; d < D; ++d)
        for (uint32_t o = 0; o < c.Dout; ++o) {
          const uint32_t sw = c.W - 1 - w;  // source column stored at slot w
          int64_t v = 0;
          if (d < c.Din) v = ((int64_t{c.src[((h * c.W + sw) * c.Din + d) * c.Dout + o]} - c.zp) * c.m[o] + 32768) >> 16;
          if (!c.wide) {
            start[offset(c.packed, c.H, c.W, D, h, w, d, o)] = static_cast<uint8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
          } else {
            // Bits 0-7 and 8-15 of v, unsaturated and unadjusted.
            const uint64_t u = static_cast<uint64_t>(v);
            start[offset(c.packed, c.H, c.W, D, h, w, d, 2 * o)] = static_cast<uint8_t>(u % 256);
            start[offset(c.packed, c.H, c.W, D, h, w, d, 2 * o + 1)] = static_cast<uint8_t>(u / 256 % 256);
          }
        }
  (void)O;
  return start;
}

template <class Out, class In>
void expect_dilated(Case const& c) {
  SCOPED_TRACE(::testing::Message() << (c.packed ? "xpb " : "xwb ") << (c.wide ? "16 " : "8 ") << c.H << "x" << c.W
                                    << " Din " << c.Din << " Dout " << c.Dout);
  ops_int_test::Tensors ts;
  const uint32_t D = up(c.Din, c.packed ? 4 : 32), O = up(c.wide ? 2 * c.Dout : c.Dout, 32);
  auto& out = ts.make<Out>({c.H, c.W, D, O});
  auto& in = ts.make<In>({c.H, c.W, c.Din, c.Dout}, c.zp);
  auto* p = static_cast<typename In::element_type*>(in.raw_data());
  for (size_t i = 0; i < c.src.size(); ++i) p[i] = static_cast<typename In::element_type>(c.src[i]);
  auto& m = ts.make<QuantInt32Tensor>({1, 1, 1, up(c.Dout, 32)});
  std::memcpy(m.raw_data(), c.m.data(), 4 * c.m.size());
  const uint32_t n = out.total_storage_bytes();
  // The kernel path pads whole blocks with 0; the loop paths leave output channels beyond Dout alone.
  std::vector<uint8_t> start(n, (c.wide || c.packed) ? kCanary : 0);
  const auto want = model(c, D, O, start);
  ASSERT_EQ(weights_dilatedconv(out, in, m), 0);
  size_t bad = 0;
  for (uint32_t i = 0; i < n; ++i) bad += bytes(out)[i] != want[i];
  EXPECT_EQ(bad, 0u);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(bytes(out)[n + i], kCanary);
}

TEST(DilatedConvert, ReversedRowsInBothLayoutsAndWidths) {
  for (uint32_t din : {3u, 6u, 36u})
    for (uint32_t dout : {32u, 40u}) {
      expect_dilated<SWeightsTensor, QuantUint8Tensor>(make_case(false, false, 3, 3, din, dout, 128, din + dout));
      expect_dilated<PkSWeightsTensor, QuantUint8Tensor>(make_case(true, false, 3, 3, din, dout, 7, din * dout));
      expect_dilated<SWeightsTensor, QuantUint16Tensor>(make_case(false, true, 2, 3, din, dout, 30000, din));
      expect_dilated<PkSWeightsTensor, QuantUint16Tensor>(make_case(true, true, 1, 5, din, dout, 129, dout));
    }
}

TEST(DilatedConvert, WorkedValuesPaddingAndRefusals) {
  ops_int_test::Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 10);
  bytes(in)[0] = 11;
  bytes(in)[1] = 11;
  auto& m = ts.make<QuantInt32Tensor>({1, 1, 1, 2});
  static_cast<int32_t*>(m.raw_data())[0] = 65536;
  static_cast<int32_t*>(m.raw_data())[1] = 1 << 24;
  auto& out = ts.make<PkSWeightsTensor>({1, 1, 4, 32});
  zp_test::LogCapture log(11);
  ASSERT_EQ(weights_dilatedconv(out, in, m), 0);
  EXPECT_TRUE(log.contains("dilated_conv_opt:103:Weights convert to signed and rearrange for dilated conv\n"));
  EXPECT_EQ(bytes(out)[0], 1);
  EXPECT_EQ(bytes(out)[4], 127);
  for (unsigned d = 1; d < 4; ++d) EXPECT_EQ(bytes(out)[d], 0);  // channels 1..3 padded
  // v = 200: low byte 0xC8, high byte 0x00, with no adjustment of the low
  // byte: read back as signed low + 256 high it is 200 - 256.
  auto& w = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0);
  static_cast<uint16_t*>(w.raw_data())[0] = 200;
  auto& o16 = ts.make<SWeightsTensor>({1, 1, 32, 32});
  ASSERT_EQ(weights_dilatedconv(o16, w, m), 0);
  EXPECT_EQ(bytes(o16)[0], 0xC8);
  EXPECT_EQ(bytes(o16)[4], 0x00);
  EXPECT_EQ(static_cast<int8_t>(bytes(o16)[0]) + 256 * static_cast<int8_t>(bytes(o16)[4]), 200 - 256);
  // No saturation: v = 65535 * 2 = 131070 keeps its low 16 bits 0xFFFE; a
  // negative v = -40000 its low 16 bits 0x63C0.
  {
    auto& w2 = ts.make<QuantUint16Tensor>({1, 1, 1, 2}, 0);
    static_cast<uint16_t*>(w2.raw_data())[0] = 65535;
    static_cast<uint16_t*>(w2.raw_data())[1] = 0;
    auto& m2 = ts.make<QuantInt32Tensor>({1, 1, 1, 2});
    static_cast<int32_t*>(m2.raw_data())[0] = 2 * 65536;
    static_cast<int32_t*>(m2.raw_data())[1] = 2 * 65536;
    auto& z2 = ts.make<QuantUint16Tensor>({1, 1, 1, 2}, 20000);
    static_cast<uint16_t*>(z2.raw_data())[0] = 0;
    static_cast<uint16_t*>(z2.raw_data())[1] = 0;
    auto& p2 = ts.make<SWeightsTensor>({1, 1, 32, 32});
    ASSERT_EQ(weights_dilatedconv(p2, w2, m2), 0);
    EXPECT_EQ(bytes(p2)[0], 0xFE);  // channel 0: its low plane (plane channel 0)
    EXPECT_EQ(bytes(p2)[4], 0xFF);  // and its high plane (plane channel 1)
    auto& q2 = ts.make<SWeightsTensor>({1, 1, 32, 32});
    ASSERT_EQ(weights_dilatedconv(q2, z2, m2), 0);
    // Channel 1 (plane channels 2 and 3): (0 - 20000) * 131072 = -40000 * 65536,
    // v = -40000, whose low 16 bits are 0x63C0.
    EXPECT_EQ(bytes(q2)[8], 0xC0);
    EXPECT_EQ(bytes(q2)[12], 0x63);
  }
  // Dout = 0 writes nothing; too small an output or too few multipliers are refused.
  auto& none = ts.make<QuantUint8Tensor>({3, 3, 4, 0});
  auto& o2 = ts.make<PkSWeightsTensor>({3, 3, 4, 32});
  ASSERT_EQ(weights_dilatedconv(o2, none, m), 0);
  EXPECT_EQ(bytes(o2)[0], kCanary);
  auto& big = ts.make<QuantUint8Tensor>({3, 3, 4, 32});
  EXPECT_EQ(weights_dilatedconv(o2, big, m), 255);
  auto& small = ts.make<PkSWeightsTensor>({3, 3, 4, 16});
  auto& m32 = ts.make<QuantInt32Tensor>({1, 1, 1, 32});
  EXPECT_EQ(weights_dilatedconv(small, big, m32), 255);
  EXPECT_EQ(bytes(o2)[0], kCanary);
  EXPECT_EQ(bytes(small)[0], kCanary);
}

TEST(GenDilatedWeights, TapsAtTheirDilatedPlacesZeroElsewhere) {
  ops_int_test::Tensors ts;
  auto& f = ts.make<QuantUint8Tensor>({2, 2, 1, 3}, 0, 0.5f);
  for (unsigned i = 0; i < 12; ++i) bytes(f)[i] = static_cast<uint8_t>(10 + i);
  auto& dil = ts.make<Int32Tensor>({1, 1, 1, 2});
  static_cast<int32_t*>(dil.raw_data())[0] = 2;
  static_cast<int32_t*>(dil.raw_data())[1] = 2;
  auto& out = ts.make<QuantUint8Tensor>({3, 3, 1, 3}, 7, 0.5f);
  ASSERT_EQ(gen_dilated_weights_impl(out, f, dil), 0);
  for (unsigned h = 0; h < 3; ++h)
    for (unsigned w = 0; w < 3; ++w)
      for (unsigned o = 0; o < 3; ++o) {
        const bool tap = h % 2 == 0 && w % 2 == 0;
        // The output's interface stores the real value: 0 is its offset 7, a
        // filter value (q) * 0.5 becomes q + 7.
        const uint8_t want = tap ? static_cast<uint8_t>(10 + ((h / 2) * 2 + w / 2) * 3 + o + 7) : 7;
        EXPECT_EQ(bytes(out)[(h * 3 + w) * 3 + o], want) << h << w << o;
      }
  EXPECT_EQ(bytes(out)[27], kCanary);
  zp_test::LogCapture log(0);
  auto& small = ts.make<QuantUint8Tensor>({3, 2, 1, 3});
  EXPECT_EQ(gen_dilated_weights_impl(small, f, dil), 255);
  EXPECT_EQ(bytes(small)[0], kCanary);
  static_cast<int32_t*>(dil.raw_data())[1] = -1;
  EXPECT_EQ(gen_dilated_weights_impl(out, f, dil), 255);
}

TEST(Dw2Full, TheDiagonalByChannelAndTheOffsetElsewhere) {
  ops_int_test::Tensors ts;
  const uint32_t D0 = 2, D1 = 3, D2 = 32;
  std::mt19937 rng(1);
  for (uint32_t D3 : {32u, 64u, 96u}) {
    auto& in = ts.make<QuantUint16Tensor>({D0, D1, 1, D3}, 1234);
    auto* s = static_cast<uint16_t*>(in.raw_data());
    for (uint32_t i = 0; i < D0 * D1 * D3; ++i) s[i] = static_cast<uint16_t>(rng());
    auto& out = ts.make<QuantUint16Tensor>({D0, D1, D2, D3});
    ASSERT_EQ(weights_dw2full(out, in), 0);
    auto const* o = static_cast<uint16_t const*>(out.raw_data());
    for (uint32_t a = 0; a < D0; ++a)
      for (uint32_t b = 0; b < D1; ++b)
        for (uint32_t c = 0; c < D2; ++c)
          for (uint32_t d = 0; d < D3; ++d)
            ASSERT_EQ(o[((a * D1 + b) * D2 + c) * D3 + d], d % 32 == c ? s[(a * D1 + b) * D3 + d] : 1234) << D3;
  }
  const uint32_t D3 = 64;
  auto& in = ts.make<QuantUint16Tensor>({D0, D1, 1, D3}, 1234);
  zp_test::LogCapture log(0);
  auto& bytes8 = ts.make<QuantUint8Tensor>({D0, D1, D2, D3});
  EXPECT_EQ(weights_dw2full(bytes8, in), 255);
  auto& short_in = ts.make<QuantUint16Tensor>({1, D1, 1, D3});
  auto& out2 = ts.make<QuantUint16Tensor>({D0, D1, D2, D3});
  EXPECT_EQ(weights_dw2full(out2, short_in), 255);
  EXPECT_EQ(bytes(out2)[0], kCanary);
}

TEST(DilatedGraphs, EverySignatureThroughTheInterface) {
  using ops_int_test::OpTensor;
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  auto order = [](Tensor& t) {
    const auto d = trisk::ops_int::dims_of(t);
    std::vector<uint8_t> v;
    for (uint32_t h = 0; h < d[0]; ++h)
      for (uint32_t w = 0; w < d[1]; ++w)
        for (uint32_t c = 0; c < d[2]; ++c)
          for (uint32_t o = 0; o < d[3]; ++o) {
            long idx[4] = {static_cast<long>(h), static_cast<long>(w), static_cast<long>(c), static_cast<long>(o)};
            v.push_back(*static_cast<uint8_t*>(t.element_addr(4, idx, nullptr)));
          }
    return v;
  };
  struct S {
    const char *sig, *out, *in;
  };
  for (S s : {S{"DilatedConvLayer.opt.convert_weights_to_signed@xwb.fB.fs", "xwb", "fB"},
              S{"DilatedConvLayer.opt.convert_weights_to_signed@xwb.fH.fs", "xwb", "fH"},
              S{"DilatedConvLayer.opt.convert_weights_to_signed.packed@xpb.fB.fs", "xpb", "fB"},
              S{"DilatedConvLayer.opt.convert_weights_to_signed.packed@xpb.fH.fs", "xpb", "fH"}}) {
    SCOPED_TRACE(s.sig);
    const bool wide = s.in[1] == 'H', packed = s.out[1] == 'p';
    const Case c = make_case(packed, wide, 3, 3, 32, 16, wide ? 1000 : 100, 3);
    ops_int_test::Tensors ts;
    auto& m = ts.make<QuantInt32Tensor>({1, 1, 1, 32});
    std::memcpy(m.raw_data(), c.m.data(), 128);
    std::vector<uint8_t> src;
    for (uint16_t v : c.src) {
      src.push_back(static_cast<uint8_t>(v));
      if (wide) src.push_back(static_cast<uint8_t>(v >> 8));
    }
    std::vector<uint8_t> want;
    if (packed) {
      auto& o = ts.make<PkSWeightsTensor>({3, 3, 32, 32});
      std::memset(o.raw_data(), 0, o.total_storage_bytes());
      if (wide) {
        auto& i = ts.make<QuantUint16Tensor>({3, 3, 32, 16}, c.zp);
        std::memcpy(i.raw_data(), src.data(), src.size());
        ASSERT_EQ(weights_dilatedconv(o, i, m), 0);
      } else {
        auto& i = ts.make<QuantUint8Tensor>({3, 3, 32, 16}, c.zp);
        std::memcpy(i.raw_data(), src.data(), src.size());
        ASSERT_EQ(weights_dilatedconv(o, i, m), 0);
      }
      want = order(o);
    } else {
      auto& o = ts.make<SWeightsTensor>({3, 3, 32, 32});
      std::memset(o.raw_data(), 0, o.total_storage_bytes());
      if (wide) {
        auto& i = ts.make<QuantUint16Tensor>({3, 3, 32, 16}, c.zp);
        std::memcpy(i.raw_data(), src.data(), src.size());
        ASSERT_EQ(weights_dilatedconv(o, i, m), 0);
      } else {
        auto& i = ts.make<QuantUint8Tensor>({3, 3, 32, 16}, c.zp);
        std::memcpy(i.raw_data(), src.data(), src.size());
        ASSERT_EQ(weights_dilatedconv(o, i, m), 0);
      }
      want = order(o);
    }
    auto r = runner.run(s.sig,
                        {OpTensor{s.in, {3, 3, 32, 16}, c.zp, 1.0f, src, true},
                         OpTensor{"fs", {1, 1, 1, 32}, 0, 1.0f, ops_int_test::bytes_of(c.m), true}},
                        OpTensor{s.out, {3, 3, 32, 32}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // Output channels beyond those written (8-bit: 16..31 of the loop path) are not compared.
    ASSERT_EQ(r.elements.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
      if (wide || !packed || k % 32 < 16) {
        ASSERT_EQ(r.elements[k], want[k]) << k;
      }
  }
  {
    std::vector<uint8_t> f(12);
    for (unsigned i = 0; i < 12; ++i) f[i] = static_cast<uint8_t>(10 + i);
    std::vector<int32_t> dil = {2, 2};
    auto r = runner.run("gen_dilated_weights@t*3",
                        {OpTensor{"fB", {2, 2, 1, 3}, 0, 0.5f, f, true},
                         OpTensor{"fi", {1, 1, 1, 2}, 0, 1.0f, ops_int_test::bytes_of(dil), true}},
                        OpTensor{"fB", {3, 3, 1, 3}, 7, 0.5f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.elements.size(), 27u);
    EXPECT_EQ(r.elements[0], 17);
    EXPECT_EQ(r.elements[3], 7);
    EXPECT_EQ(r.elements[(2 * 3 + 2) * 3 + 2], 10 + 11 + 7);
  }
  {
    std::vector<uint16_t> dw(2 * 32);
    for (unsigned i = 0; i < dw.size(); ++i) dw[i] = static_cast<uint16_t>(i * 100);
    auto r = runner.run("Weights_DW2Full@t*2", {OpTensor{"fH", {1, 2, 1, 32}, 5, 1.0f, ops_int_test::bytes_of(dw), true}},
                        OpTensor{"fH", {1, 2, 32, 32}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<uint16_t> want(2 * 32 * 32);
    for (uint32_t b = 0; b < 2; ++b)
      for (uint32_t c = 0; c < 32; ++c)
        for (uint32_t d = 0; d < 32; ++d) want[(b * 32 + c) * 32 + d] = d == c ? dw[b * 32 + d] : 5;
    EXPECT_EQ(r.elements, ops_int_test::bytes_of(want));
  }
}

}  // namespace
}  // namespace dilated_conv_opt_test
}  // namespace dilated_test

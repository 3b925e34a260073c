// MoE packing: the packed and shuffled byte offsets and the values stored
// there, the bias and scale groups in both modes with the scale split, outputs
// too small for K and N refused, and the three ops run from their computed
// signatures through the exported interface.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/moe/quant_moe_pack_ops.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace quant_moe_pack_test {
namespace {

using trisk::moe_pack::encode_scale;
using trisk::moe_pack::packed_offset;
using trisk::moe_pack::shuffled_offset;

uint8_t* bytes(Tensor& t) { return static_cast<uint8_t*>(t.raw_data()); }

TEST(MoePackSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  std::set<uint32_t> codes;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "moe/quant_moe_pack_ops.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off) + " " +
                 std::to_string(rec->impls[i].size_align_code & 0xFF));
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"q::pack_quant_pkweights pack_quant_pkweights@xpb.fB.t 82",
                                        "q::pack_quant_pkweights_int4 pack_quant_pkweights_int4@xsb.fB.t 82",
                                        "q::quant_bias_scale_shuff quant_bias_scale_shuff@fi.t*3 98"}));
}

TEST(MoePackWeights, EightBitRowsAndChannelsOfK5N33) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 5, 33}, 0, 1.0f);
  auto& out = ts.make<PkSWeightsTensor>({1, 1, 8, 64});
  std::mt19937 rng(5);
  std::vector<uint8_t> q(5 * 33);
  for (auto& v : q) v = static_cast<uint8_t>(rng());
  q[0] = 0;
  q[1] = 255;
  std::memcpy(bytes(in), q.data(), q.size());
  ASSERT_EQ(pack_quant_pkweights_impl(out, in, in), 0);
  EXPECT_EQ(bytes(out)[packed_offset(5, 0, 0)], 0x80);
  EXPECT_EQ(bytes(out)[packed_offset(5, 0, 1)], 0x7F);
  std::vector<uint8_t> want(2 * 2 * 128, 0);
  for (uint32_t k = 0; k < 5; ++k)
    for (uint32_t n = 0; n < 33; ++n) want.at(packed_offset(5, k, n)) = q[k * 33 + n] ^ 0x80;
  EXPECT_EQ(std::vector<uint8_t>(bytes(out), bytes(out) + 512), want);
  // The packed layout tensor reads the same bytes at (0, 0, k, n).
  trisk::InterfaceRef r;
  long idx[4] = {0, 0, 4, 32};
  EXPECT_EQ(*static_cast<uint8_t*>(out.element_addr(4, idx, &r)), q[4 * 33 + 32] ^ 0x80);
}

TEST(MoePackWeights, RealValuesAreTruncatedToUnsignedBeforeTheXor) {
  Tensors ts;
  // Step 0.75, offset 10: code c has real value 0.75 (c - 10).
  struct Case {
    uint8_t code, byte;
  } cases[] = {{10, 0x80}, {0, 0x80}, {11, 0x80}, {12, 0x81}, {13, 0x82}, {255, (183 & 0xFF) ^ 0x80}};
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 6}, 10, 0.75f);
  for (unsigned i = 0; i < 6; ++i) bytes(in)[i] = cases[i].code;
  auto& out = ts.make<PkSWeightsTensor>({1, 1, 4, 32});
  ASSERT_EQ(pack_quant_pkweights_impl(out, in, in), 0);
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(bytes(out)[packed_offset(1, 0, i)], cases[i].byte) << i;
  // A scale beyond 255 keeps the low byte of the truncated value: 2.5 * 200 = 500.
  auto& big = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 0, 2.5f);
  bytes(big)[0] = 200;
  ASSERT_EQ(pack_quant_pkweights_impl(out, big, big), 0);
  EXPECT_EQ(bytes(out)[0], (500 & 0xFF) ^ 0x80);
}

TEST(MoePackWeights, FourBitNibblePairsOfK20) {
  Tensors ts;
  for (auto [K, N] : {std::pair{20u, 33u}, {32u, 32u}, {45u, 7u}}) {
    auto& in = ts.make<QuantUint8Tensor>({1, 1, K, N}, 3, 0.5f);
    std::mt19937 rng(K * N);
    std::vector<uint8_t> q(K * N);
    for (auto& v : q) v = static_cast<uint8_t>(rng());
    std::memcpy(bytes(in), q.data(), q.size());
    const uint32_t kb = (K + 31) / 32, nb = (N + 31) / 32;
    auto& out = ts.make<ShflSWeightsTensor>({1, 1, 32 * kb, 32 * nb});
    ASSERT_EQ(pack_quant_pkweights_int4_impl(out, in, in), 0);
    std::vector<uint8_t> want(512 * kb * nb, 0);
    auto code = [&](uint32_t k, uint32_t n) { return k < K ? q[k * N + n] & 15 : 0; };
    for (uint32_t k = 0; k < 32 * kb; ++k) {
      if (k % 8 >= 4) continue;  // the high nibble of row k - 4
      for (uint32_t n = 0; n < N; ++n) want.at(shuffled_offset(N, k, n)) = code(k, n) | code(k + 4, n) << 4;
    }
    EXPECT_EQ(std::vector<uint8_t>(bytes(out), bytes(out) + want.size()), want) << K << "x" << N;
    if (K == 20) {
      EXPECT_EQ(bytes(out)[shuffled_offset(N, 0, 0)], code(0, 0) | code(4, 0) << 4);  // rows 0 and 4 share a byte
      EXPECT_EQ(bytes(out)[shuffled_offset(N, 16, 1)] >> 4, code(20, 1));             // row 20: 0
      EXPECT_EQ(code(20, 1), 0);
    }
  }
}

TEST(MoePackWeights, OutputsTooSmallAreRefusedUntouched) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 5, 33});
  auto& pk = ts.make<PkSWeightsTensor>({1, 1, 8, 32});  // one channel group short
  EXPECT_EQ(pack_quant_pkweights_impl(pk, in, in), -1);
  EXPECT_EQ(bytes(pk)[0], kCanary);
  auto& in4 = ts.make<QuantUint8Tensor>({1, 1, 33, 8});
  auto& sh = ts.make<ShflSWeightsTensor>({1, 1, 16, 32});  // one row block short
  EXPECT_EQ(pack_quant_pkweights_int4_impl(sh, in4, in4), -1);
  EXPECT_EQ(bytes(sh)[0], kCanary);
  EXPECT_TRUE(cap.contains("moe pack: output of"));
}

TEST(MoePackScales, TheScaleSplitPairs) {
  struct Case {
    float f;
    uint32_t w0, w1;
  } cases[] = {
      {1.0f, 0x00406000, 0},
      {0.5f, 0x00405C00, 0},  // E = 23
      {1.5f, 0x00406000 | (0x100000 >> 1 & 0x3FF), 0x300000 >> 11 & 0x3FF},
  };
  for (auto const& c : cases) {
    uint32_t b;
    std::memcpy(&b, &c.f, 4);
    EXPECT_EQ(encode_scale(b).word0, c.w0) << c.f;
    EXPECT_EQ(encode_scale(b).word1, c.w1) << c.f;
  }
  // Exponents above 134 shift the significand and clear bit 21: bit 16 of word1.
  const uint32_t big = 0x43800000;  // 256.0: e = 135
  EXPECT_EQ(encode_scale(big).word0 >> 10 & 31, 31u);
  EXPECT_EQ(encode_scale(big).word1, (0x100000u >> 11 & 0x3FF) | 1u << 16);
  // The +2 rounds the two lowest mantissa bits away: 0x3F800002 is 1.0's pair + 1 ulp of 2^-21.
  EXPECT_EQ(encode_scale(0x3F800001).word0, encode_scale(0x3F800000).word0);
  EXPECT_EQ(encode_scale(0x3F800002).word0, encode_scale(0x3F800000).word0 | 1u << 31);
}

// The exponent rules at their ends, worked by hand: E = (e - 103) mod 32
// wraps below 103, e = 134 is the last unshifted exponent, the shift stops
// at 22 (the significand then 0), and the +2 can carry into the exponent.
TEST(MoePackScales, TheExponentRulesAtTheirEnds) {
  struct Case {
    uint32_t bits, w0, w1;
  } cases[] = {
      {0x33000000, 0x00407C00, 0},        // 2^-25, e 102: E 31
      {0x33800000, 0x00400000, 0},        // 2^-24, e 103: E 0
      {0x43000000, 0x00407C00, 0},        // 128, e 134: E 31, no shift
      {0x4D800000, 0x80407C00, 0x10000},  // 2^28, e 155: m 1 after 21 places
      {0x4E800000, 0x00407C00, 0x10000},  // 2^30, e 157: 22 places, m 0
      {0x3FFFFFFE, 0x00406400, 0},        // just under 2: the +2 carries, e 128, E 25
  };
  for (auto const& c : cases) {
    EXPECT_EQ(encode_scale(c.bits).word0, c.w0) << std::hex << c.bits;
    EXPECT_EQ(encode_scale(c.bits).word1, c.w1) << std::hex << c.bits;
  }
}

TEST(MoePackScales, GroupsInBothModes) {
  Tensors ts;
  const uint32_t N = 40;
  auto& scale = ts.make<PlainFloatTensor>({1, 1, 1, N});
  auto& bias = ts.make<Int32Tensor>({1, 1, 1, N});
  std::vector<float> sv(N);
  for (uint32_t c = 0; c < N; ++c) {
    sv[c] = 0.01f * (c + 1);
    reinterpret_cast<float*>(bytes(scale))[c] = sv[c];
    reinterpret_cast<int32_t*>(bytes(bias))[c] = 1000 + int32_t(c);
  }
  for (float m : {0.0f, 0.7f, -0.9f, 1.0f, -2.5f}) {
    auto& mode = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    reinterpret_cast<float*>(bytes(mode))[0] = m;
    const bool split = std::trunc(m) != 0.0f;
    auto& out = ts.make<Int32Tensor>({1, 1, 1, split ? 256u : 128u});
    ASSERT_EQ(quant_bias_scale_shuff_impl(out, scale, bias, mode), 0) << m;
    auto const* w = reinterpret_cast<uint32_t const*>(bytes(out));
    std::vector<uint32_t> want(split ? 256 : 128, 0);
    for (uint32_t c = 0; c < N; ++c) {
      uint32_t sb;
      std::memcpy(&sb, &sv[c], 4);
      const uint32_t g = c / 32, j = c % 32;
      if (!split) {
        want[64 * g + j] = 1000 + c;
        want[64 * g + 32 + j] = sb;
      } else {
        const auto p = encode_scale(sb);
        const uint32_t at = 128 * g + (j % 2 == 0 ? j : 64 + j - 1);
        want[at] = p.word0;
        want[at + 1] = p.word1;
        want[128 * g + (j % 2 == 0 ? 32 + j : 96 + j - 1)] = 1000 + c;
      }
    }
    EXPECT_EQ(std::vector<uint32_t>(w, w + want.size()), want) << m;
  }
  // A scale of another element type: its raw word, word1 0.
  auto& iscale = ts.make<Int32Tensor>({1, 1, 1, 2});
  reinterpret_cast<int32_t*>(bytes(iscale))[0] = 77;
  reinterpret_cast<int32_t*>(bytes(iscale))[1] = 78;
  auto& one = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  reinterpret_cast<float*>(bytes(one))[0] = 1.0f;
  auto& out = ts.make<Int32Tensor>({1, 1, 1, 128});
  ASSERT_EQ(quant_bias_scale_shuff_impl(out, iscale, bias, one), 0);
  auto const* w = reinterpret_cast<int32_t const*>(bytes(out));
  EXPECT_EQ(w[0], 77);
  EXPECT_EQ(w[1], 0);
  EXPECT_EQ(w[64], 78);
  EXPECT_EQ(w[65], 0);
  EXPECT_EQ(w[32], 1000);
  EXPECT_EQ(w[96], 1001);
  // Too small an output, or a scale shorter than N: -1, nothing written.
  zp_test::LogCapture cap;
  auto& small = ts.make<Int32Tensor>({1, 1, 1, 127});
  EXPECT_EQ(quant_bias_scale_shuff_impl(small, iscale, bias, one), -1);
  EXPECT_EQ(bytes(small)[0], kCanary);
  EXPECT_TRUE(cap.contains("quant_bias_scale_shuff:"));
}

TEST(MoePackGraphs, TheOpsRunThroughTheInterface) {
  OpRunner runner;
  // A scalar scale: N = 1, one channel and the rest of its group 0.
  OpTensor scale;
  scale.tag = "nf";
  scale.dims = {1, 1, 1, 1};
  scale.constant = true;
  scale.elements = bytes_of(std::vector<float>{1.0f});
  OpTensor bias;
  bias.tag = "fi";
  bias.dims = {1, 1, 1, 1};
  bias.elements = bytes_of(std::vector<int32_t>{-5});
  OpTensor mode;
  mode.tag = "nf";
  mode.dims = {1, 1, 1, 1};
  mode.constant = true;
  mode.elements = bytes_of(std::vector<float>{1.0f});
  OpTensor out;
  out.tag = "fi";
  out.dims = {1, 1, 1, 128};
  auto r = runner.run("quant_bias_scale_shuff@fi.t*3", {scale, bias, mode}, out);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  std::vector<uint32_t> want(128, 0);
  want[0] = 0x00406000;
  want[32] = static_cast<uint32_t>(-5);
  EXPECT_EQ(r.elements, bytes_of(want));

  OpTensor w;
  w.tag = "fB";
  w.dims = {1, 1, 5, 33};
  std::mt19937 rng(8);
  for (unsigned i = 0; i < 5 * 33; ++i) w.elements.push_back(static_cast<uint8_t>(rng()));
  OpTensor pk;
  pk.tag = "xpb";
  pk.dims = {1, 1, 8, 64};
  r = runner.run("pack_quant_pkweights@xpb.fB.t", {w, w}, pk);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.elements.size(), 512u);
  // The graph output holds the elements in (0, 0, k, n) order.
  for (uint32_t k = 0; k < 8; ++k)
    for (uint32_t n = 0; n < 64; ++n)
      ASSERT_EQ(r.elements[k * 64 + n], k < 5 && n < 33 ? w.elements[k * 33 + n] ^ 0x80 : 0) << k << " " << n;

  OpTensor sh;
  sh.tag = "xsb";
  sh.dims = {1, 1, 32, 32};
  w.dims = {1, 1, 20, 8};
  w.elements.resize(160);
  r = runner.run("pack_quant_pkweights_int4@xsb.fB.t", {w, w}, sh);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.elements.size(), 1024u);
  // The same bytes as a direct call, read back in element order through the layout.
  Tensors ts;
  auto& din = ts.make<QuantUint8Tensor>({1, 1, 20, 8});
  std::memcpy(bytes(din), w.elements.data(), 160);
  auto& dout = ts.make<ShflSWeightsTensor>({1, 1, 32, 32});
  ASSERT_EQ(pack_quant_pkweights_int4_impl(dout, din, din), 0);
  std::vector<uint8_t> want4;
  for (long c = 0; c < 32; ++c)
    for (long k = 0; k < 32; ++k) {
      trisk::InterfaceRef ref;
      long idx[4] = {0, 0, c, k};
      want4.push_back(*static_cast<uint8_t*>(dout.element_addr(4, idx, &ref)));
    }
  EXPECT_EQ(r.elements, want4);
}

}  // namespace
}  // namespace quant_moe_pack_test
}  // namespace ops_int_test

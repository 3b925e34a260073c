// PReLU with generated scale tables: the table words, the kernel path against
// an integer model of its formula and next to the reference, the conditions
// that send FastPRelu to the reference (shift 16, a start inside a block,
// differing block counts), the reference's broadcasting and NaN rule, and each
// signature through the interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/prelu.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"

namespace ops_int_test {
namespace prelu_test {
namespace {

// Wraps one float in a (1, 1, 1, 1) tensor owned by ts, since the ops take their steps and shift
// as tensors. The returned reference is good for as long as ts keeps the tensor.
PlainFloatTensor& real(Tensors& ts, float v) {
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(t, 0, 0, 0, 0) = v;
  return t;
}

// The kernel's formula for one element of channel c.
uint16_t kernel_model(uint16_t q, uint32_t word, int32_t in_off, int32_t out_off, int sh) {
  // The low half of a table word is the unsigned slope for inputs above the zero point. The high
  // half is signed and holds the negated slope, because it multiplies in_off - q, which is
  // positive below the zero point.
  const int64_t sp = word & 0xFFFF, sn = static_cast<int16_t>(word >> 16);
  // At most one of the two products is nonzero. With slope 0.25 and equal steps the high half is
  // -8192, so an input 4 below the zero point adds -32768, which is -1 output step once shifted
  // right by 15.
  const int64_t acc = sp * std::max<int64_t>(q - in_off, 0) + sn * std::max<int64_t>(in_off - q, 0) +
                      (int64_t{out_off} << sh);
  // The kernel forms the sum in 32 bits.
  const int64_t a32 = static_cast<int32_t>(static_cast<uint32_t>(acc));
  // Adding half before the shift rounds ties upward, unlike the ties to even in reference_model. A
  // shift of 0 needs its own branch, as the half would otherwise be 1 shifted by -1.
  const int64_t o = sh == 0 ? a32 : (a32 + (int64_t{1} << (sh - 1))) >> sh;
  return static_cast<uint16_t>(std::clamp<int64_t>(o, 0, 65535));
}
// The reference formula: real values, one fused multiply-add, ties to even.
uint16_t reference_model(uint16_t q, float alpha, int32_t in_off, float s_in, int32_t out_off, float s_out) {
  const float x = s_in * static_cast<float>(int32_t{q} - in_off);
  const float y = 0.0f > x ? alpha * x : x;
  // nearbyint follows the current rounding mode, which is ties to even by default: 19998.5 becomes
  // 19998 here, while kernel_model gives 19999. The single rounding of fmaf matters because
  // FastPRelu's reference path is compared for exact equality.
  const float r = std::nearbyint(std::fmaf(y, 1.0f / s_out, static_cast<float>(out_off)));
  return static_cast<uint16_t>(std::clamp(r, 0.0f, 65535.0f));
}

TEST(PReluSignatures, TheRegisteredSignaturesAreTheListedOnes) {
  trisk::register_builtin_ops();
  // Pairs of name and signature are collected because several signatures share one name, such as
  // q::FastPRelu. Comparing whole sets reports both a missing and an additional signature,
  // whatever the registration order.
  std::set<std::pair<std::string, std::string>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "unary/prelu.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // The prefix test separates the two families: "FastPRelu" does not start with "PRelu", so
      // the fast ops and ScaleGen fall in the second group. Only the low byte of the code is
      // compared.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, sig.starts_with("PRelu") ? 0x52u : 0x72u) << sig;
      got.insert({rec->names + rec->impls[i].name_off, sig});
    }
  }
  const std::set<std::pair<std::string, std::string>> want = {
      {"q::FastPRelu_ScaleGen", "FastPRelu_ScaleGen@fi.t*4"}, {"q::FastPRelu", "FastPRelu@cH*2.fi*2.t"},
      {"q::FastPRelu.tcm", "FastPRelu.tcm@CH*2.fi*2.t"},      {"q::FastPRelu", "FastPRelu@fH*2.fi*2.t"},
      {"q::FastPRelu", "FastPRelu@FH*2.fi*2.t"},              {"q::FastPRelu.tcm", "FastPRelu.tcm@FH*2.fi*2.t"},
      {"q::PRelu.tcm", "PRelu.tcm@CH*2.t"},                   {"q::PRelu", "PRelu@cH*2.ff"},
      {"q::PRelu", "PRelu@ff*3"},                             {"q::PRelu", "PRelu@t*3"}};
  EXPECT_EQ(got, want);
}

TEST(PReluScaleGen, TheTableWords) {
  Tensors ts;
  struct Case {
    float s_in, s_out, shift;
    std::vector<float> alpha;
    uint32_t s_pos;
  };
  // The cases cover an exact slope, a shift of 1 that halves it, a fractional shift and
  // saturation. In the third, 1.9 counts as 1, so 0.1 / (0.3 * 2) * 32768 = 5461.3 is cut to 5461.
  // In the last, 4 * 32768 = 131072 is held at 65535.
  for (Case c : std::vector<Case>{{0.5f, 0.5f, 0.0f, {0.25f, -0.5f, 1.0f, 2.0f, -2.0f}, 32768},
                                  {0.5f, 0.5f, 1.0f, {0.25f, -0.5f, 1.0f}, 16384},
                                  {0.1f, 0.3f, 1.9f, {0.7f}, 5461},
                                  {4.0f, 1.0f, 0.0f, {0.01f}, 65535}}) {
    const unsigned D = 40;
    auto& alpha = ts.make<PlainFloatTensor>({1, 1, 1, static_cast<uint32_t>(c.alpha.size())});
    for (unsigned i = 0; i < c.alpha.size(); ++i) at(alpha, 0, 0, 0, i) = c.alpha[i];
    // A single slope is spread over a table of 40 channels, so every word must come out the same.
    // With several slopes the table has one word for each.
    auto& table = ts.make<Int32Tensor>({1, 1, 1, c.alpha.size() == 1 ? D : static_cast<uint32_t>(c.alpha.size())});
    ASSERT_EQ(fastprelu_scalegen(table, alpha, real(ts, c.s_in), real(ts, c.s_out), real(ts, c.shift)), 0);
    const float S = c.s_in / (c.s_out * float(1 << int(c.shift))) * 32768.0f;
    for (unsigned k = 0; k < table.dim(3); ++k) {
      const uint32_t w = static_cast<uint32_t>(at(table, 0, 0, 0, k));
      EXPECT_EQ(w & 0xFFFF, c.s_pos) << k;
      const float a = c.alpha[c.alpha.size() == 1 ? 0 : k];
      // The negated slope is truncated toward zero and then held in the int16 range. In the first
      // case slope 2 gives -65536, stored as -32768, and slope -2 gives 65536, stored as 32767. In
      // the last case slope 0.01 gives -1310.72, stored as -1310.
      const int32_t want_neg = static_cast<int32_t>(std::clamp(std::trunc(-a * S), -32768.0f, 32767.0f));
      EXPECT_EQ(static_cast<int16_t>(w >> 16), want_neg) << k << " alpha " << a;
    }
  }
  // A table of no channels: nothing written.
  auto& empty = ts.make<Int32Tensor>({1, 1, 1, 0});
  auto& alpha = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  EXPECT_EQ(fastprelu_scalegen(empty, alpha, real(ts, 1.0f), real(ts, 1.0f), real(ts, 0.0f)), 0);
}

// One layout to run: dims and pad are in b, h, w, channel order, shift goes to the op unchanged,
// and kernel says which model the output must match.
struct FastCase {
  std::array<uint32_t, 4> dims;
  std::array<uint8_t, 4> pad;
  int32_t shift;
  bool kernel;
};

TEST(FastPRelu, KernelWhereBlocksLineUpReferenceOtherwise) {
  // A block is 8 rows by 4 columns by 32 channels. Leading padding of 8 rows or 4 columns skips
  // whole blocks and keeps the kernel, while 3 rows start the data inside a block. The extents
  // themselves need not be multiples: 9 rows and 40 channels still use the kernel.
  for (FastCase fc : std::vector<FastCase>{{{1, 9, 6, 40}, {0, 0, 0, 0}, 0, true},
                                           {{2, 8, 4, 64}, {0, 8, 0, 0}, 15, true},
                                           {{1, 5, 5, 33}, {0, 0, 4, 0}, 3, true},
                                           {{1, 9, 6, 40}, {0, 3, 0, 0}, 0, false},
                                           {{1, 9, 6, 40}, {0, 0, 0, 0}, 16, false},
                                           {{1, 9, 6, 40}, {0, 0, 0, 0}, -1, false}}) {
    PaddedCroutons pc;
    Tensors ts;
    // Equal steps: the 32-bit sums of the kernel do not overflow.
    const float s_in = 0.25f, s_out = 0.25f;
    const int32_t zi = 30000, zo = 20000;
    auto& in = pc.make<QUint16CroutonTensor>(fc.dims, fc.pad, zi, s_in);
    auto& out = pc.make<QUint16CroutonTensor>(fc.dims, fc.pad, zo, s_out);
    const uint32_t D = fc.dims[3];
    auto& alpha = ts.make<PlainFloatTensor>({1, 1, 1, D});
    for (unsigned c = 0; c < D; ++c) at(alpha, 0, 0, 0, c) = 0.125f * float(int(c % 9) - 4);
    auto& table = ts.make<Int32Tensor>({1, 1, 1, D});
    // A shift outside 0 to 15 cannot scale the table, so the table is built for 0 in those cases.
    // The op still receives the original value, and the expected reference result does not depend
    // on the table.
    const int32_t n = fc.shift < 0 || fc.shift > 15 ? 0 : fc.shift;
    ASSERT_EQ(fastprelu_scalegen(table, alpha, real(ts, s_in), real(ts, s_out), real(ts, float(n))), 0);
    auto& shift = ts.make<Int32Tensor>({1, 1, 1, 1});
    at(shift, 0, 0, 0, 0) = fc.shift;
    // The input at the zero point in one place.
    at(in, 0, 0, 0, 0) = static_cast<uint16_t>(zi);
    // The input blocks are copied before the call, so the check over whole blocks below works from
    // the bytes the op was given.
    std::vector<std::vector<uint8_t>> before;
    for (unsigned j = 0; j < in.blocktab_len(); ++j) {
      auto const* p = static_cast<uint8_t const*>(in.blocktab_ptr()[j]);
      before.emplace_back(p, p + 2048);
    }
    // The status is 0 on both paths, so only the output values show which one ran.
    ASSERT_EQ(fastprelu16_impl(out, in, shift, table, alpha), 0);
    // The table slopes are scaled by 2^(15 - n), so the sum is shifted back by the same amount.
    const int sh = 15 - n;
    for (unsigned b = 0; b < fc.dims[0]; ++b)
      for (unsigned h = 0; h < fc.dims[1]; ++h)
        for (unsigned w = 0; w < fc.dims[2]; ++w)
          for (unsigned c = 0; c < D; ++c) {
            const uint16_t q = at(in, b, h, w, c);
            const uint16_t ref = reference_model(q, at(alpha, 0, 0, 0, c), zi, s_in, zo, s_out);
            const uint16_t got = at(out, b, h, w, c);
            if (fc.kernel) {
              ASSERT_EQ(got, kernel_model(q, static_cast<uint32_t>(at(table, 0, 0, 0, c)), zi, zo, sh))
                  << b << " " << h << " " << w << " " << c;
              // The bound grows with the shift because the table loses precision. At shift 15 the
              // scale is 1, so every slope here, at most 0.5 in size, truncates to 0 and inputs
              // below the zero point all give zo. The reference can then be 15000 steps away,
              // still within 32768.
              ASSERT_LE(std::abs(int(got) - int(ref)), 1 << n) << c;  // the same PReLU within the rounding
            } else {
              ASSERT_EQ(got, ref) << b << " " << h << " " << w << " " << c;
            }
          }
    // An input at the zero point is real 0, which both paths must map to the output's zero point
    // whatever the slope.
    EXPECT_EQ(at(out, 0, 0, 0, 0), zo);
    if (fc.kernel) {
      // Every block, padding positions included, goes through the kernel.
      for (unsigned j = 0; j < in.blocktab_len(); ++j) {
        auto const* o = static_cast<uint16_t const*>(out.blocktab_ptr()[j]);
        for (unsigned e = 0; e < 1024; ++e) {
          uint16_t q;
          std::memcpy(&q, before[j].data() + 2 * e, 2);
          // Depth blocks are adjacent in the block table, and inside a block two neighbouring
          // elements share a channel. Element 67 of the second depth block is therefore channel 32
          // + 3 / 2 = 33.
          const unsigned ch = (j % (in.shape_ptr()->max_dims[3] / 32)) * 32 + (e % 64) / 2;
          // Padding channels past D have a zero table word, so their expected output is zo for any
          // input. With D = 40 this applies to channels 40 to 63.
          const uint32_t word = ch < D ? static_cast<uint32_t>(at(table, 0, 0, 0, ch)) : 0u;
          ASSERT_EQ(o[e], kernel_model(q, word, zi, zo, sh)) << j << " " << e;
        }
      }
    }
  }
}

TEST(FastPRelu, DifferingBlockCountsTakeTheReference) {
  PaddedCroutons pc;
  Tensors ts;
  auto& in = pc.make<QUint16CroutonTensor>({1, 8, 4, 32}, {0, 0, 0, 0}, 0, 1.0f);
  auto& out = pc.make<QUint16CroutonTensor>({1, 8, 4, 32}, {0, 0, 0, 0}, 0, 1.0f, {0, 8, 0, 0});
  auto& alpha = real(ts, 0.5f);
  auto& table = ts.make<Int32Tensor>({1, 1, 1, 32});
  for (unsigned c = 0; c < 32; ++c) at(table, 0, 0, 0, c) = 0;  // a kernel run would give 0 everywhere
  auto& shift = ts.make<Int32Tensor>({1, 1, 1, 1});
  at(shift, 0, 0, 0, 0) = 0;
  ASSERT_EQ(fastprelu16_impl(out, in, shift, table, alpha), 0);
  // With zero point 0 no input is negative, so the slope is never applied, and equal steps make
  // the reference an identity. Any nonzero input therefore tells it apart from a kernel run on the
  // zero table.
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned c = 0; c < 32; ++c) ASSERT_EQ(at(out, 0, h, 0, c), at(in, 0, h, 0, c));
}

// Naming the template arguments forces the instantiation on the base Tensor. Deduction from the
// callers' PlainFloatTensor arguments would choose the concrete type instead.
int generic_prelu(Tensor& out, Tensor const& in, Tensor const& alpha) { return prelu_impl<Tensor, Tensor>(out, in, alpha); }

TEST(PReluReference, BroadcastsSlopesKeepsNanAndStoresQuantized) {
  Tensors ts;
  // A slope tensor of extent 3 in h only, read as a generic tensor: alpha[0, h].
  auto& in = ts.make<PlainFloatTensor>({1, 3, 4, 5});
  auto& out = ts.make<PlainFloatTensor>({1, 3, 4, 5});
  std::mt19937 rng(4);
  for (unsigned k = 0; k < 60; ++k) static_cast<float*>(in.raw_data())[k] = float(int(rng() % 21) - 10);
  static_cast<float*>(in.raw_data())[7] = std::nanf("");
  auto& alpha2 = ts.make<PlainFloatTensor>({1, 3, 1, 1});
  const std::vector<float> av = {0.5f, -1.0f, 2.0f};
  // Each row gets a different slope, so reading the slope by the wrong index changes the result.
  for (unsigned h = 0; h < 3; ++h) at(alpha2, 0, h, 0, 0) = av[h];
  ASSERT_EQ(generic_prelu(out, in, alpha2), 0);
  for (unsigned h = 0; h < 3; ++h)
    for (unsigned w = 0; w < 4; ++w)
      for (unsigned d = 0; d < 5; ++d) {
        const float x = at(in, 0, h, w, d), y = at(out, 0, h, w, d);
        if (std::isnan(x)) {
          EXPECT_TRUE(std::isnan(y));
        } else {
          EXPECT_EQ(y, x < 0 ? av[h] * x : x) << h << w << d;
        }
      }
  // Float tensors and a (1, 1, 1, 5) slope broadcast over rows and columns.
  auto& a5 = ts.make<PlainFloatTensor>({1, 1, 1, 5});
  for (unsigned d = 0; d < 5; ++d) at(a5, 0, 0, 0, d) = 0.1f * float(d);
  ASSERT_EQ(prelu_impl(out, in, a5), 0);
  for (unsigned k = 0; k < 60; ++k) {
    const float x = static_cast<float*>(in.raw_data())[k], y = static_cast<float*>(out.raw_data())[k];
    if (!std::isnan(x)) {
      // Channels are innermost in memory, so k % 5 is the channel of flat element k. The NaN input
      // is skipped because it never compares equal.
      ASSERT_EQ(y, x < 0 ? 0.1f * float(k % 5) * x : x) << k;
    }
  }
  // A quantized output stores a NaN as 0.
  auto& qi = ts.make<QUint16CroutonTensor>({1, 1, 1, 2}, 100, 0.5f);
  auto& qo = ts.make<QUint16CroutonTensor>({1, 1, 1, 2}, 7, 0.5f);
  at(qi, 0, 0, 0, 0) = 90;  // -5 -> -2.5 with slope 0.5 -> 7 - 5 = 2
  at(qi, 0, 0, 0, 1) = 101;
  ASSERT_EQ(prelu_impl(qo, qi, real(ts, 0.5f)), 0);
  EXPECT_EQ(at(qo, 0, 0, 0, 0), 2);
  EXPECT_EQ(at(qo, 0, 0, 0, 1), 8);
  // A NaN slope reaches only the negative input: 90 turns into NaN and is stored as 0, while 101
  // lies above the zero point, bypasses the slope and stays 8.
  ASSERT_EQ(prelu_impl(qo, qi, real(ts, std::nanf(""))), 0);
  EXPECT_EQ(at(qo, 0, 0, 0, 0), 0);
  EXPECT_EQ(at(qo, 0, 0, 0, 1), 8);
}

TEST(PReluGraphs, EachSignatureThroughTheInterface) {
  OpRunner runner;
  OpTensor alpha = tensor_of("ff", {1, 1, 1, 37}, 1);
  for (uint32_t c = 0; c < 37; ++c) {
    // Slopes run from -0.5 to 0.5 in steps of 0.25, repeating every 5 channels. They are exact in
    // binary and cover both signs and zero.
    const float a = 0.25f * float(int(c % 5) - 2);
    std::memcpy(&alpha.elements[4 * c], &a, 4);
  }
  alpha.constant = true;
  auto scalar = [](std::string tag, float v) {
    OpTensor t;
    t.tag = tag;
    t.dims = {1, 1, 1, 1};
    t.elements.resize(4);
    std::memcpy(t.elements.data(), &v, 4);
    t.constant = true;
    return t;
  };
  // ScaleGen into a table.
  auto table = runner.run("FastPRelu_ScaleGen@fi.t*4", {alpha, scalar("nf", 0.5f), scalar("nf", 0.25f), scalar("nf", 1.0f)},
                          out_of("fi", {1, 1, 1, 37}));
  ASSERT_EQ(table.load, 0);
  ASSERT_EQ(table.status, 0);
  OpTensor tab = tensor_of("fi", {1, 1, 1, 37}, 0);
  // The generated table becomes a constant input of the fast ops below. The kernel model reads the
  // same words, so that comparison tests the kernel apart from the table's own values.
  tab.elements = table.elements;
  tab.constant = true;
  OpTensor shift = tensor_of("fi", {1, 1, 1, 1}, 0);
  const int32_t one = 1;
  std::memcpy(shift.elements.data(), &one, 4);
  shift.constant = true;
  for (std::string sig : {"FastPRelu@cH*2.fi*2.t", "FastPRelu.tcm@CH*2.fi*2.t", "FastPRelu@fH*2.fi*2.t",
                          "FastPRelu@FH*2.fi*2.t", "FastPRelu.tcm@FH*2.fi*2.t", "PRelu.tcm@CH*2.t", "PRelu@cH*2.ff"}) {
    // The two characters after '@' name the tensor type of output and input:
    // "FastPRelu@cH*2.fi*2.t" gives "cH".
    const std::string tag = sig.substr(sig.find('@') + 1, 2);
    OpTensor in = tensor_of(tag, {1, 9, 5, 37}, 2, 30000, 0.5f);
    OpTensor out = out_of(tag, in.dims, 20000, 0.25f);
    const bool fast = sig.starts_with("FastPRelu");
    auto r = fast ? runner.run(sig, {in, shift, tab, alpha}, out) : runner.run(sig, {in, alpha}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    // Only a fast op on a crouton type is held to the kernel model. Fast ops on the other types
    // must match the reference exactly, as the plain PRelu signatures do.
    const bool kernel = fast && is_crouton(tag);
    for (uint32_t k = 0; k < in.count(); ++k) {
      uint16_t q, y;
      std::memcpy(&q, &in.elements[2 * k], 2);
      std::memcpy(&y, &r.elements[2 * k], 2);
      float a;
      std::memcpy(&a, &alpha.elements[4 * (k % 37)], 4);
      uint32_t word;
      std::memcpy(&word, &tab.elements[4 * (k % 37)], 4);
      // Both models agree where the table is exact. An input of 30010 is 10 steps of 0.5, or 20
      // steps of 0.25, so each gives 20020.
      const uint16_t want = kernel ? kernel_model(q, word, 30000, 20000, 14) : reference_model(q, a, 30000, 0.5f, 20000, 0.25f);
      ASSERT_EQ(y, want) << sig << " " << k;
    }
  }
  for (std::string sig : {"PRelu@ff*3", "PRelu@t*3"}) {
    OpTensor in = tensor_of("ff", {1, 2, 3, 37}, 5);
    auto r = runner.run(sig, {in, alpha}, like(in));
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0);
    for (uint32_t k = 0; k < in.count(); ++k) {
      float x, a, y;
      std::memcpy(&x, &in.elements[4 * k], 4);
      std::memcpy(&a, &alpha.elements[4 * (k % 37)], 4);
      std::memcpy(&y, &r.elements[4 * k], 4);
      // No quantization is involved here, so the result must equal the single float product
      // exactly, with the slope picked by channel k % 37.
      ASSERT_EQ(y, x < 0 ? a * x : x);
    }
  }
}

}  // namespace
}  // namespace prelu_test
}  // namespace ops_int_test

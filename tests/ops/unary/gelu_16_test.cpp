// GELU on 16-bit tensors: a scalar model of the seven steps against every
// input code for a table of steps and offsets, the block kernel on every
// code, the real function within the scheme's error, the registered rows,
// graphs of every row, the rows each body writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/lookup_transform.h"
#include "ops/unary/gelu_16.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/split14_model.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace gelu_16_test {
namespace {

using Split = Split14;
int64_t s16(int64_t v) { return std::clamp<int64_t>(v, -32768, 32767); }
int64_t rnd(double t, int64_t n) { return n == 0 ? int64_t(t) : int64_t(std::floor((t + std::ldexp(1.0, int(n - 1))) / std::ldexp(1.0, int(n)))); }
// ((a << L) · m) >> 15 then round(· / 2^n), at most 65535 (in double: exact here).
int64_t scaled(int64_t a, Split s, int64_t extra) {
  const double t = std::floor(std::ldexp(double(a) * double(s.m), int(s.L) - 15));
  return std::min<int64_t>(65535, t > 1e18 ? 65535 : rnd(t, s.R + extra));
}

int64_t gelu_model(int64_t x, int32_t z_in, float s_in, int32_t z_out, float s_out) {
  static const int64_t c[4][4] = {{-19971, 10826, 18990, 555}, {19199, 55737, 27537, 1}, {808, 3460, 2475, 4061},
                                  {8, 44, 42, 4638}};
  const Split A = split14(s_in * (1.0f / s_out), 1);
  const Split B = split14(static_cast<float>(double(s_in) / 1.41421356237 * 32768.0), 1);
  const int64_t a = std::llabs(x - z_in);
  const bool neg = z_in > x;
  const int64_t u = scaled(a, B, 1);
  auto const& k = c[u >> 14];
  int64_t p = k[0];
  p = s16(int64_t(std::floor((double(p) * u - double(k[1]) * 32768) / 65536)));
  p = s16(int64_t(std::floor((double(p) * u + double(k[2]) * 32768) / 65536)));
  p = s16(int64_t(std::floor((double(p) * u + double(k[3]) * 32768) / 65536)));
  const int64_t q = s16(p - 277);
  const int64_t phi = neg ? std::max<int64_t>(0, 2048 - q) : 2048 + q;
  const int64_t g = std::min<int64_t>(65535, rnd(double(a * phi), 12));
  const int64_t mag = scaled(g, A, 0);
  // The stored code: also for offsets outside the codes' range.
  return std::clamp<int64_t>(neg ? std::max<int64_t>(0, z_out - mag) : std::min<int64_t>(65535, z_out + mag), 0, 65535);
}

struct Quant {
  int32_t z_in;
  float s_in;
  int32_t z_out;
  float s_out;
};
std::vector<Quant> quants() {
  return {{32768, 1.0f / 4096, 32768, 1.0f / 4096}, {30000, 0.001f, 1000, 0.0005f}, {0, 0.01f, 0, 0.02f},
          {65535, 1.0f / 1024, 60000, 1.0f / 512},  {20000, 0.37f, 100, 2.0f},      {40000, 1e-6f, 5, 1e-5f},
          {32768, 2.0f, 32768, 0.001f},             {1000, 0.05f, 70000, 0.05f},    {12345, 3e-4f, -300, 1e-4f}};
}

trisk::gelu16::GeluParams params(Quant const& q) {
  return trisk::gelu16::gelu_params(q.z_in, q.s_in, q.z_out, 1.0f / q.s_out);
}

TEST(Gelu16Rule, EveryCodeMatchesTheModelAndTheKernel) {
  std::vector<uint16_t> codes(65536), kern(65536);
  for (int x = 0; x < 65536; ++x) codes[x] = static_cast<uint16_t>(x);
  std::vector<uint16_t const*> in_tab(64);
  std::vector<uint16_t*> out_tab(64);
  for (int b = 0; b < 64; ++b) in_tab[b] = codes.data() + 1024 * b, out_tab[b] = kern.data() + 1024 * b;
  for (auto const& q : quants()) {
    const auto p = params(q);
    gelu_u16_crouton(out_tab.data(), in_tab.data(), 64, 8, p.A, p.B, q.z_in, q.z_out);
    for (int x = 0; x < 65536; ++x) {
      const uint16_t got = trisk::gelu16::gelu_element(p, static_cast<uint16_t>(x));
      ASSERT_EQ(got, gelu_model(x, q.z_in, q.s_in, q.z_out, q.s_out)) << "step " << q.s_in << " x " << x;
      ASSERT_EQ(kern[x], got) << "step " << q.s_in << " x " << x;
    }
  }
}

// The real function: z_out + GELU(v) / s_out within the erf cubic's four
// units of 2048 (|v| / 512 in output units), the mantissas' rounding and
// half an input step, where step 5 rounds to input units.
TEST(Gelu16Rule, TheRealFunctionWithinTheSchemesError) {
  for (auto const& q : quants()) {
    if (q.s_in < 1e-5f) continue;  // |v| / √2 below one unit of Q14: Φ is its value at 0
    for (int x = 0; x < 65536; x += 3) {
      const double v = (x - q.z_in) * double(q.s_in);
      const double want = q.z_out + v * 0.5 * std::erfc(-v / std::sqrt(2.0)) / q.s_out;
      // (The magnitude itself saturates at 65535 in step 6.)
      if (want < 0 || want > 65535 || std::fabs(want - q.z_out) > 65000) continue;
      const double tol = 2.0 + std::fabs(v / q.s_out) * (1.0 / 400) + 0.5 * q.s_in / q.s_out;
      ASSERT_NEAR(trisk::gelu16::gelu_element(params(q), static_cast<uint16_t>(x)), want, tol)
          << "step " << q.s_in << " x " << x;
    }
  }
}

TEST(Gelu16Rule, TheEdgeCases) {
  for (auto const& q : quants()) {
    EXPECT_EQ(trisk::gelu16::gelu_element(params(q), static_cast<uint16_t>(std::clamp(q.z_in, 0, 65535))),
              q.z_in >= 0 && q.z_in <= 65535 ? std::clamp(q.z_out, 0, 65535) : trisk::gelu16::gelu_element(params(q), 0));
  }
  // Large positive v: z_out + v / s_out; large negative: z_out.
  const Quant q{32768, 0.001f, 10000, 0.001f};
  EXPECT_NEAR(trisk::gelu16::gelu_element(params(q), 32768 + 8000), 18000, 8);
  // (Φ's error of one unit of 4096 is two input steps at v = -8.)
  EXPECT_NEAR(trisk::gelu16::gelu_element(params(q), 32768 - 8000), 10000, 2);
  EXPECT_NEAR(trisk::gelu16::gelu_element(params(q), 32768 - 60), 10000 - 28.57, 2);  // v · Φ(v), v = -0.06
  // Saturation at both ends.
  EXPECT_EQ(trisk::gelu16::gelu_element(params({32768, 0.01f, 60000, 0.001f}), 65535), 65535);
  EXPECT_EQ(trisk::gelu16::gelu_element(params({32768, 0.01f, 10, 0.001f}), 32768 - 100), 0);
}

TEST(Gelu16Signatures, TheRegisteredRowsAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::pair<std::string, std::string>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "unary/gelu_16.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      got.insert({rec->names + rec->impls[i].name_off, rec->sigs + rec->impls[i].sig_off});
      EXPECT_EQ(rec->impls[i].flag, 0);
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u);
    }
  }
  std::set<std::pair<std::string, std::string>> want;
  for (std::string s : {"gelu_16@fH*2", "gelu_16@FH*2", "gelu_16_crt@cH*2", "gelu_16_crt@CH*2", "gelu_16_tile@cH*2",
                        "gelu_16tile@CH*2"})
    want.insert({"q::gelu_16", s});
  EXPECT_EQ(got, want);
}

TEST(Gelu16Graphs, EveryRowAgreesWithTheModel) {
  OpRunner runner;
  for (auto const& q : {Quant{30000, 0.001f, 1000, 0.0005f}, Quant{32768, 1.0f / 4096, 32768, 1.0f / 4096}})
    for (auto const& dims : std::vector<std::vector<uint32_t>>{{1, 16, 32, 128}, {2, 3, 5, 33}, {1, 11, 6, 40}})
      for (std::string sig : {"gelu_16@fH*2", "gelu_16@FH*2", "gelu_16_crt@cH*2", "gelu_16_crt@CH*2",
                              "gelu_16_tile@cH*2", "gelu_16tile@CH*2"}) {
        const std::string tag = sig.substr(sig.find('@') + 1, 2);
        OpTensor in = tensor_of(tag, dims, 4, q.z_in, q.s_in);
        if (dims[1] == 16)
          for (uint32_t i = 0; i < in.count(); ++i) std::memcpy(&in.elements[2 * i], &i, 2);
        auto r = runner.run(sig, {in}, out_of(tag, dims, q.z_out, q.s_out));
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        for (uint32_t i = 0; i < in.count(); ++i) {
          uint16_t x, y;
          std::memcpy(&x, &in.elements[2 * i], 2);
          std::memcpy(&y, &r.elements[2 * i], 2);
          ASSERT_EQ(y, gelu_model(x, q.z_in, q.s_in, q.z_out, q.s_out)) << sig << " element " << i;
        }
      }
}

// The kernel path writes the rows of the input's height (at least the
// kernel's three vectors), the tile path whole tiles of its blocks in place;
// the flat path exactly its elements.
TEST(Gelu16Bodies, WhatEachBodyWrites) {
  zp_test::LogCapture cap;
  Tensors ts;
  for (unsigned h : {2u, 3u, 8u}) {
    auto& in = ts.make<QUint16CroutonTensor>({1, h, 4, 32}, 100, 0.01f);
    auto& out = ts.make<QUint16CroutonTensor>({1, h, 4, 32}, 7, 0.1f);
    ASSERT_EQ(gelu_impl_crt(out, in), 0);
    auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[0]);
    for (unsigned k = 256 * h; k < 2048; ++k) ASSERT_EQ(blk[k], kCanary) << h << " byte " << k;
    EXPECT_NE(blk[256 * h - 1], kCanary);
  }
  auto& fi = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  auto& fo = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  ASSERT_EQ(gelu_impl_flat(fo, fi), 0);
  auto const* b = static_cast<uint8_t const*>(fo.raw_data());
  for (unsigned k = 2 * 105; k < 2 * 105 + 256; ++k) ASSERT_EQ(b[k], kCanary) << k;
  auto& small = ts.make<QuantUint16Tensor>({1, 3, 5, 6}, 0, 0.5f);
  EXPECT_EQ(gelu_impl_flat(small, fi), -1);
  auto& ci = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 0, 0.5f);
  auto& co = ts.make<QUint16CroutonTensor>({1, 8, 5, 33}, 0, 0.5f);
  EXPECT_EQ(gelu_impl_crt(co, ci), -1);
  EXPECT_EQ(gelu_impl(co, ci), -1);
  EXPECT_TRUE(cap.contains("gelu_16: the output holds"));
  // An offset past the kernel's lanes takes the tile walk: the same rule.
  auto& wi = ts.make<QUint16CroutonTensor>({1, 3, 4, 32}, 3000000, 1e-6f);
  auto& wo = ts.make<QUint16CroutonTensor>({1, 3, 4, 32}, 5, 1e-6f);
  for (unsigned k = 0; k < 1024; ++k) static_cast<uint16_t*>(wi.blocktab_ptr()[0])[k] = static_cast<uint16_t>(k * 61);
  ASSERT_EQ(gelu_impl_crt(wo, wi), 0);
  const auto p = trisk::gelu16::gelu_params(3000000, 1e-6f, 5, 1e6f);
  for (unsigned k = 0; k < 3 * 128; ++k)
    ASSERT_EQ(static_cast<uint16_t*>(wo.blocktab_ptr()[0])[k],
              trisk::gelu16::gelu_element(p, static_cast<uint16_t>(k * 61)));
}

}  // namespace
}  // namespace gelu_16_test
}  // namespace ops_int_test

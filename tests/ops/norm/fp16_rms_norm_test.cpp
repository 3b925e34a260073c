// Float16 RMS normalization: one-op graphs through the exported interface
// against a model written here (per-lane squares times 1/D in single
// precision, the rotate-and-add lane sums, epsilon, the bit-trick inverse
// root with two Newton steps, products with the duplicated weights, the
// test's own rounding to half); the padding channels of the blocks; refused
// weights and outputs.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

template <class TC, class TW>
GraphStatus rmsnorm_fp16(TC& out, TC const& in, TW const& weight, Tensor const& eps);

namespace ops_int_test {
namespace fp16_rms_norm_test {
namespace {

using namespace fp16_values;

float inv_root(float v) {
  float y = std::bit_cast<float>(0x5f375a86u - (std::bit_cast<uint32_t>(v) >> 1));
  for (int i = 0; i < 2; ++i) y = y * (1.5f - ((0.5f * v) * y) * y);
  return y;
}

// The 32 per-lane roots of one column: x(c) for the channels of the column.
void column_roots(std::vector<float> const& x, uint32_t D, float eps, float* root) {
  float lane[32] = {};
  const float inv_d = 1.0f / float(D);
  for (uint32_t c = 0; c < D; ++c) lane[c % 32] = lane[c % 32] + (x[c] * x[c]) * inv_d;
  for (uint32_t r = 1; r < 32; r *= 2) {
    float t[32];
    for (uint32_t i = 0; i < 32; ++i) t[i] = lane[i] + lane[(i + r) % 32];
    std::memcpy(lane, t, sizeof t);
  }
  for (uint32_t i = 0; i < 32; ++i) root[i] = inv_root(lane[i] + eps);
}

uint16_t out_value(float x, uint16_t w, float root) { return round16(double((x * float(value16(w))) * root)); }

std::vector<uint16_t> model(Dims const& d, std::vector<uint16_t> const& in, std::vector<uint16_t> const& wt,
                            float eps) {
  std::vector<uint16_t> out(in.size());
  const uint32_t D = d[3];
  for (uint32_t p = 0; p < d[0] * d[1] * d[2]; ++p) {
    const uint32_t w = p % d[2];
    std::vector<float> x(D);
    for (uint32_t c = 0; c < D; ++c) x[c] = float(value16(in[p * D + c]));
    float root[32];
    column_roots(x, D, eps, root);
    for (uint32_t c = 0; c < D; ++c) out[p * D + c] = out_value(x[c], wt[64 * (c / 32) + 2 * (c % 32) + w % 2], root[c % 32]);
  }
  return out;
}

std::vector<uint16_t> moderate(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = uint16_t(0x2000 + rng() % 0x2800) | uint16_t((rng() & 1) << 15);
  return v;
}

TEST(Fp16RmsNormSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const char* const rows[] = {"q::rmsnorm_fp16.tcm rmsnorm_fp16.tcm@Ce*2.Fe.t", "q::rmsnorm_fp16 rmsnorm_fp16@ce*2.fe.t"};
  EXPECT_EQ(registered_in("norm/fp16_rms_norm.cpp"), row_set(rows));
}

TEST(Fp16RmsNormGraphs, DepthsWidthsAndBatchesMatchTheModel) {
  OpRunner runner;
  // D = 16 masks half a chunk, D = 64 has two whole ones; W = 5 reaches into
  // the second column group.
  const Dims shapes[] = {{1, 3, 4, 16}, {1, 2, 4, 64}, {1, 3, 5, 64}, {2, 9, 5, 40}, {1, 1, 1, 1}, {1, 2, 7, 100}};
  uint32_t seed = 1;
  for (auto const& d : shapes) {
    const uint32_t chunks = (d[3] + 31) / 32;
    const auto x = moderate(count(d), seed++), w = moderate(64 * chunks, seed++);
    for (const char* sig : {"rmsnorm_fp16@ce*2.fe.t", "rmsnorm_fp16.tcm@Ce*2.Fe.t"}) {
      const bool tcm = std::string(sig).find(".tcm") != std::string::npos;
      const float eps = 1.0f / 1024;
      auto r = runner.run(sig, {halves_t(tcm ? "Ce" : "ce", d, x), halves_t(tcm ? "Fe" : "fe", {1, 1, 1, 64 * chunks}, w),
                                float_t(eps)},
                          out_t(tcm ? "Ce" : "ce", d));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(decode(r.elements), model(d, x, w, eps)) << sig << " " << d[0] << "x" << d[1] << "x" << d[2] << "x" << d[3];
    }
  }
}

// Epsilon through the value interface of an integer or a float16 tensor.
TEST(Fp16RmsNormGraphs, EpsilonOfAnyElementType) {
  OpRunner runner;
  const Dims d = {1, 2, 3, 32};
  const auto x = moderate(count(d), 7), w = moderate(64, 8);
  struct Case {
    OpTensor eps;
    float value;
  };
  const Case cases[] = {{mask_t(2), 2.0f}, {halves_t("fe", {1, 1, 1, 1}, {0x3800}), 0.5f}, {float_t(0.25f), 0.25f}};
  for (auto const& c : cases) {
    auto r = runner.run("rmsnorm_fp16@ce*2.fe.t", {halves_t("ce", d, x), halves_t("fe", {1, 1, 1, 64}, w), c.eps},
                        out_t("ce", d));
    ASSERT_EQ(r.status, 0) << c.eps.tag;
    EXPECT_EQ(decode(r.elements), model(d, x, w, c.value)) << c.eps.tag;
  }
}

// All 32 channels of a block are written, the padding channels and columns
// from the values the blocks hold there; no row past H is written.
TEST(Fp16RmsNormBody, PaddingChannelsAndColumnsAreNormalizedToo) {
  Tensors ts;
  auto& in = ts.make<F16CroutonTensor>({1, 2, 5, 16});
  auto& out = ts.make<F16CroutonTensor>({1, 2, 5, 16});
  auto& wt = ts.make<PlainFloat16Tensor>({1, 1, 1, 64});
  auto& eps = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(eps.raw_data()) = 0.125f;
  const auto wv = moderate(64, 3);
  std::memcpy(wt.raw_data(), wv.data(), 128);
  // The blocks' contents as the op sees them, padding included.
  std::vector<uint16_t> blk[2];
  std::mt19937 rng(5);
  for (unsigned i = 0; i < 2; ++i) {
    auto* b = static_cast<uint16_t*>(*in.blocktab_at(i));
    for (unsigned k = 0; k < 1024; ++k) b[k] = uint16_t(0x2000 + rng() % 0x2800);
    blk[i].assign(b, b + 1024);
  }
  ASSERT_EQ(rmsnorm_fp16(out, in, wt, eps), 0);
  // Element (h, w, c) of a block: row h, vector w / 2, lane 2c + w % 2.
  auto elem = [](uint32_t h, uint32_t w, uint32_t c) { return h * 128 + (w % 4 / 2) * 64 + 2 * c + w % 2; };
  for (uint32_t h = 0; h < 8; ++h)
    for (uint32_t w = 0; w < 8; ++w) {
      auto const* ob = static_cast<uint16_t const*>(*out.blocktab_at(w / 4));
      if (h >= 2) {
        for (uint32_t c = 0; c < 32; ++c) EXPECT_EQ(ob[elem(h, w, c)], 0xA5A5) << h << " " << w << " " << c;
        continue;
      }
      std::vector<float> x(16);
      for (uint32_t c = 0; c < 16; ++c) x[c] = float(value16(blk[w / 4][elem(h, w, c)]));
      float root[32];
      column_roots(x, 16, 0.125f, root);
      for (uint32_t c = 0; c < 32; ++c) {
        const float xv = float(value16(blk[w / 4][elem(h, w, c)]));
        EXPECT_EQ(ob[elem(h, w, c)], out_value(xv, wv[2 * c + w % 2], root[c])) << h << " " << w << " " << c;
      }
    }
}

TEST(Fp16RmsNormBody, UnfitWeightsAndOutputsAreRefused) {
  struct Case {
    const char* what;
    Dims out;
    uint32_t weight;
  };
  const Case cases[] = {{"a weight of one vector for two chunks", {1, 2, 5, 40}, 64},
                        {"an output of another width", {1, 2, 4, 40}, 128},
                        {"an output of another depth", {1, 2, 5, 64}, 128},
                        {"an output of another height", {1, 9, 5, 40}, 128}};
  for (auto const& c : cases) {
    Tensors ts;
    auto& in = ts.make<F16CroutonTensor>({1, 2, 5, 40});
    auto& out = ts.make<F16CroutonTensor>(c.out);
    auto& wt = ts.make<PlainFloat16Tensor>({1, 1, 1, c.weight});
    auto& eps = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    zp_test::LogCapture log(0);
    EXPECT_EQ(rmsnorm_fp16(out, in, wt, eps), 2) << c.what;
    EXPECT_TRUE(log.contains("rmsnorm_fp16: ")) << c.what;
    EXPECT_TRUE(blocks_untouched(out)) << c.what;
  }
}

}  // namespace
}  // namespace fp16_rms_norm_test
}  // namespace ops_int_test

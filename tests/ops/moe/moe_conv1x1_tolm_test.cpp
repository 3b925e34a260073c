// The 4-bit matrix-unit per-expert 1x1 convolution: the records, tolm_params
// and chunk addresses it hands the kernel (a recorder in the kernel's place),
// the results on the Tolm unit stand-in against a direct sum and the unit's
// conversion, the refusals, and the op from its signature in a graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "kernels/include/tolm_params.h"
#include "ops/common/crouton_grid.h"
#include "ops/moe/moe_conv1x1_tolm.h"
#include "ops/common/op_util.h"
#include "ops/moe/quant_moe_pack_ops.h"
#include "platform/test_tolm.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace moe_conv1x1_tolm_test {
namespace {

struct Call {
  uint32_t out[8], in[6];
  uintptr_t weights, bias;
  tolm_params params;
  uint32_t conv[3];
};
std::vector<Call> g_calls;

void recorder(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const void* w, const void* b,
              const tolm_params* p, const uint32_t* conv) {
  Call c;
  std::memcpy(c.out, out, sizeof c.out);
  std::memcpy(c.in, in, sizeof c.in);
  c.weights = reinterpret_cast<uintptr_t>(w);
  c.bias = reinterpret_cast<uintptr_t>(b);
  c.params = *p;
  std::memcpy(c.conv, conv, sizeof c.conv);
  g_calls.push_back(c);
}

struct Recording {
  Recording() {
    g_calls.clear();
    trisk::moe::exchange_moe_conv1x1_kernel(recorder);
  }
  ~Recording() { trisk::moe::exchange_moe_conv1x1_kernel(nullptr); }
};

uint32_t addr(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct Geo {
  uint32_t H, W, Cin, K, filt_n;
  float gc;
};

// The bias and scale table of "q::quant_bias_scale_shuff" in mode 1, written
// by its implementation.
std::vector<uint32_t> shuffled_table(std::vector<float> const& scales, std::vector<int32_t> const& biases) {
  Tensors ts;
  const uint32_t n = uint32_t(scales.size());
  auto& sc = ts.make<PlainFloatTensor>({1, 1, 1, n});
  auto& bi = ts.make<Int32Tensor>({1, 1, 1, n});
  auto& mode = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  std::memcpy(sc.raw_data(), scales.data(), 4 * n);
  std::memcpy(bi.raw_data(), biases.data(), 4 * n);
  *static_cast<float*>(mode.raw_data()) = 1.0f;
  const uint32_t words = 4 * ((n + 31) / 32 * 32);
  auto& out = ts.make<Int32Tensor>({1, 1, 1, words});
  EXPECT_EQ(quant_bias_scale_shuff_impl(out, sc, bi, mode), 0);
  std::vector<uint32_t> t(words);
  std::memcpy(t.data(), out.raw_data(), 4 * words);
  return t;
}

struct Conv {
  Tensors ts;
  Geo s;
  QUint16CroutonTensor_TCM *in, *out;
  ShflSWeightsTensor_TCM* weights;
  Int32Tensor_TCM* bias;
  PlainFloatTensor* count;
  Conv(Geo const& c, uint32_t seed) : s(c) {
    std::mt19937 rng(seed);
    in = &ts.make<QUint16CroutonTensor_TCM>({1, s.H, s.W, s.Cin}, 0, 1.0f);
    out = &ts.make<QUint16CroutonTensor_TCM>({1, s.H, s.W, s.K}, 0, 1.0f);
    for (uint32_t i = 0; i < in->blocktab_len(); ++i)
      for (uint32_t b = 0; b < 2048; ++b) static_cast<uint8_t*>(*in->blocktab_at(i))[b] = uint8_t(rng());
    for (uint32_t h = 0; h < s.H; ++h)
      for (uint32_t w = 0; w < s.W; ++w)
        for (uint32_t d = 0; d < s.Cin; ++d) at(*in, 0, h, w, d) = uint16_t(rng() % 1000);
    for (uint32_t i = 0; i < out->blocktab_len(); ++i) std::memset(*out->blocktab_at(i), 0x5A, 2048);
    // A last group of fewer than 32 channels is still a whole group: a second
    // filter row gives the storage for it (the op reads dims 2 and 3 only).
    weights = &ts.make<ShflSWeightsTensor_TCM>({1, s.filt_n % 32 ? 2u : 1u, s.Cin / 2, s.filt_n});
    for (uint32_t i = 0; i < weights->total_storage_bytes(); ++i)
      static_cast<uint8_t*>(weights->raw_data())[i] = uint8_t(rng());
    const uint32_t Kp = (s.filt_n + 31) / 32 * 32;
    // The table as the preparation op writes it (mode 1: scale pairs), from
    // float scales of eleven significant bits (which the pairs hold exactly)
    // and integer biases.
    scales.resize(Kp);
    biases.resize(Kp);
    for (uint32_t k = 0; k < Kp; ++k) {
      scales[k] = std::ldexp(1.0f + float(rng() % 1024) / 1024.0f, int(rng() % 3) - 2);
      biases[k] = int32_t(rng() % 40000) - 4000;
    }
    bias = &ts.make<Int32Tensor_TCM>({1, 1, 1, 4 * Kp});
    const std::vector<uint32_t> table = shuffled_table(scales, biases);
    std::memcpy(bias->raw_data(), table.data(), 4 * table.size());
    count = &ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(count->raw_data()) = s.gc;
  }
  GraphStatus run() { return moe_conv1x1_qu16_v73_4bit(*out, *in, *weights, *bias, *count); }

  // The weight the kernel reads for (c, k): per call of 256 channels the runs
  // of 512 bytes by input chunk, then output chunk (one chunk: by input chunk
  // alone); inside a run row pairs, channel c % 8 < 4 in the low nibble.
  int32_t wt(uint32_t c, uint32_t k) const {
    const uint32_t Kp = (s.filt_n + 31) / 32 * 32, din = (s.Cin + 31) / 32;
    const uint32_t call = k / 256, g = (k % 256) / 32, nch = std::min<uint32_t>(Kp - 256 * call, 256) / 32;
    const uint32_t ic = c / 32, j = c % 32;
    const size_t run = s.K > 32 ? size_t(ic) * nch + g : size_t(g) * din + ic;
    const size_t off = size_t(call) * 8 * 512 * din + run * 512 + 128 * (j / 8) + 4 * (k % 32) + j % 4;
    const uint8_t b = static_cast<uint8_t const*>(const_cast<ShflSWeightsTensor_TCM*>(weights)->raw_data())[off];
    const int n = (j & 4) ? b >> 4 : b & 15;
    return n >= 8 ? n - 16 : n;
  }
  // (sum + bias) x scale of channel k, rounded half up, saturated.
  uint16_t expected(uint32_t r, uint32_t w, uint32_t k) const {
    int64_t S = 0;
    for (uint32_t c = 0; c < s.Cin; ++c)
      S += int64_t(at(*const_cast<QUint16CroutonTensor_TCM*>(in), 0, r, w, c)) * wt(c, k);
    const double v = std::floor(double(S + biases[k]) * double(scales[k]) + 0.5);
    return uint16_t(std::clamp(v, 0.0, 65535.0));
  }
  std::vector<float> scales;
  std::vector<int32_t> biases;
};

class MoeConv1x1Tolm : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override { zp_platform::tolm_reset(); }
};

// Two gather counts, and 300 output channels in two calls.
TEST_F(MoeConv1x1Tolm, RecordsParamsAndChunkAddresses) {
  struct {
    Geo s;
    uint32_t width, calls;
  } cases[] = {{{8, 8, 64, 64, 64, 5}, 4, 1},
               {{8, 8, 64, 64, 64, 40}, 8, 1},
               {{8, 16, 64, 320, 300, 40}, 8, 2},
               {{8, 8, 32, 32, 32, 1}, 4, 1}};
  for (auto const& c : cases) {
    Conv x(c.s, 7);
    Recording rec;
    ASSERT_EQ(x.run(), 0);
    ASSERT_EQ(g_calls.size(), c.calls);
    const trisk::ops_int::CroutonGrid<QUint16CroutonTensor_TCM> gi(*x.in), go(*x.out);
    const uint32_t din = c.s.Cin / 32, dout = (c.s.K + 31) / 32, Kp = (c.s.filt_n + 31) / 32 * 32;
    const uint32_t cb_in = (c.s.W + 3) / 4;
    tolm_params want{};
    set_tolm_params_convw4b1x1(&want, 1803, c.s.Cin / 2, 0, 0, 0, 0x80u | (c.s.K > 32 ? 0x20u : 0u));
    for (uint32_t i = 0; i < c.calls; ++i) {
      Call const& k = g_calls[i];
      const uint32_t c0 = 256 * i;
      const uint32_t in_rec[6] = {addr(gi.table), din, din * cb_in, c.width, 8, c.s.Cin};
      EXPECT_EQ(std::vector<uint32_t>(k.in, k.in + 6), std::vector<uint32_t>(in_rec, in_rec + 6)) << c.s.gc;
      const uint32_t out_rec[8] = {addr(go.table + c0 / 32), dout, dout * cb_in, std::min(c.s.W, c.width), 8,
                                   std::min<uint32_t>(Kp - c0, 256), din * cb_in, dout * cb_in};
      EXPECT_EQ(std::vector<uint32_t>(k.out, k.out + 8), std::vector<uint32_t>(out_rec, out_rec + 8)) << c.s.gc;
      EXPECT_EQ(k.weights, reinterpret_cast<uintptr_t>(x.weights->raw_data()) + (c0 / 32) * 16 * c.s.Cin);
      EXPECT_EQ(k.bias, reinterpret_cast<uintptr_t>(x.bias->raw_data()) + 16 * c0);
      EXPECT_EQ(std::memcmp(&k.params, &want, sizeof want), 0);
      EXPECT_EQ(k.params.flags, 0x80u | (c.s.K > 32 ? 0x20u : 0u));
      EXPECT_EQ(k.params.wt_range_a, c.s.K > 32 ? 1023u : 511u);
      EXPECT_EQ(std::vector<uint32_t>(k.conv, k.conv + 3), (std::vector<uint32_t>{1, 1025, 524}));
    }
  }
}

TEST_F(MoeConv1x1Tolm, CoveredPositionsEqualTheDirectSum) {
  struct {
    Geo s;
    uint32_t width;
  } cases[] = {{{8, 8, 64, 64, 64, 5}, 4},      // deep pair, one column of blocks
               {{8, 8, 64, 64, 64, 40}, 8},     // both columns
               {{8, 4, 32, 32, 32, 3}, 4},      // one chunk, plain walk
               {{16, 12, 64, 96, 96, 33}, 8},   // an odd chunk after the pair; rows past 8 untouched
               {{8, 16, 32, 320, 300, 100}, 16}};  // two calls
  for (auto const& c : cases) {
    Conv x(c.s, c.s.W + c.s.K);
    ASSERT_EQ(x.run(), 0);
    const uint32_t Kp = (c.s.filt_n + 31) / 32 * 32;
    std::set<uint16_t> seen;
    for (uint32_t r = 0; r < c.s.H; ++r)
      for (uint32_t w = 0; w < c.s.W; ++w)
        for (uint32_t k = 0; k < c.s.K; ++k) {
          const uint16_t got = at(*x.out, 0, r, w, k);
          if (r < 8 && w < c.width && k < Kp) {
            const uint16_t want = x.expected(r, w, k);
            ASSERT_EQ(got, want) << c.s.W << "x" << c.s.K << " at " << r << "," << w << "," << k;
            seen.insert(want);
          } else if (r >= 8 || w >= (c.width + 3) / 4 * 4) {
            ASSERT_EQ(got, 0x5A5A) << "untouched block at " << r << "," << w << "," << k;
          }
        }
    EXPECT_GT(seen.size(), 64u) << "not all saturated";
  }
}

TEST_F(MoeConv1x1Tolm, CountZeroLeavesTheOutputAndRefusalsWriteNothing) {
  zp_test::LogCapture log;
  {
    Conv x({8, 8, 64, 64, 64, 0}, 3);
    Recording rec;
    EXPECT_EQ(x.run(), 0);
    EXPECT_TRUE(g_calls.empty());
  }
  struct {
    const char* what;
    Geo s;
    uint32_t filt_n_w, fdh, bias_words;
  } bad[] = {{"bias short", {8, 8, 64, 64, 64, 5}, 64, 32, 255},
             {"weights short", {8, 8, 64, 64, 64, 5}, 63, 32, 256},
             {"weights of fewer input chunks", {8, 8, 64, 64, 64, 5}, 64, 16, 256},
             {"output shallower than the weights", {8, 8, 64, 32, 64, 5}, 64, 32, 256}};
  for (auto const& b : bad) {
    Conv x(b.s, 9);
    x.weights = &x.ts.make<ShflSWeightsTensor_TCM>({1, 1, b.fdh, b.filt_n_w});
    x.bias = &x.ts.make<Int32Tensor_TCM>({1, 1, 1, b.bias_words});
    Recording rec;
    log.clear();
    EXPECT_EQ(x.run(), 255) << b.what;
    EXPECT_TRUE(g_calls.empty()) << b.what;
    EXPECT_TRUE(log.contains("moe_conv1x1.cpp:0::ERROR:MoeConv1x1_4bit:")) << b.what;
  }
}

// The op from its signature in a serialized graph equals the direct call.
TEST_F(MoeConv1x1Tolm, ThroughTheInterface) {
  OpRunner runner;
  for (float gc : {5.0f, 40.0f}) {
    Conv x({8, 8, 64, 64, 64, gc}, 31);
    std::vector<uint16_t> act;
    for (uint32_t h = 0; h < 8; ++h)
      for (uint32_t w = 0; w < 8; ++w)
        for (uint32_t d = 0; d < 64; ++d) act.push_back(at(*x.in, 0, h, w, d));
    // A weight constant's bytes are its storage.
    std::vector<uint8_t> wel(static_cast<uint8_t*>(x.weights->raw_data()),
                             static_cast<uint8_t*>(x.weights->raw_data()) + x.weights->total_storage_bytes());
    std::vector<uint8_t> bias(static_cast<uint8_t*>(x.bias->raw_data()),
                              static_cast<uint8_t*>(x.bias->raw_data()) + x.bias->total_storage_bytes());
    ASSERT_EQ(x.run(), 0);
    std::vector<uint16_t> want;
    const uint32_t width = gc > 32 ? 8 : 4;
    for (uint32_t h = 0; h < 8; ++h)
      for (uint32_t w = 0; w < 8; ++w)
        for (uint32_t d = 0; d < 64; ++d) want.push_back(w < width ? at(*x.out, 0, h, w, d) : 0);
    const OpRunner::Result r = runner.run(
        "MoeConv1x1.qu16.v73.4bit.tcm@CH*2.Xsb.Fi.t",
        {konst("CH", {1, 8, 8, 64}, bytes_of(act), 0, 1.0f), konst("Xsb", {1, 1, 32, 64}, wel),
         konst("Fi", {1, 1, 1, uint32_t(bias.size() / 4)}, bias), nf(gc)},
        result("CH", {1, 8, 8, 64}, 0, 1.0f));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<uint16_t> got(r.elements.size() / 2);
    std::memcpy(got.data(), r.elements.data(), r.elements.size());
    for (uint32_t h = 0; h < 8; ++h)
      for (uint32_t w = width; w < 8; ++w)
        for (uint32_t d = 0; d < 64; ++d) got[(h * 8 + w) * 64 + d] = 0;
    EXPECT_EQ(got, want) << gc;
  }
}

// Zero weights, unit scales and biases 10 (c + 1), the table written by the
// preparation op in its own graph: every channel takes its own bias (the
// scale pairs and biases of even channels in the low block of each group,
// of odd channels in the high block).
TEST_F(MoeConv1x1Tolm, EachChannelReadsItsOwnWordsOfThePreparedTable) {
  OpRunner runner;
  const uint32_t K = 64;
  std::vector<float> sc(K, 1.0f);
  std::vector<int32_t> bi(K);
  for (uint32_t c = 0; c < K; ++c) bi[c] = int32_t(10 * (c + 1));
  const OpRunner::Result table =
      runner.run("quant_bias_scale_shuff@fi.t*3",
                 {konst("ff", {1, 1, 1, K}, bytes_of(sc)), konst("fi", {1, 1, 1, K}, bytes_of(bi)),
                  konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{1.0f}))},
                 result("fi", {1, 1, 1, 4 * K}));
  ASSERT_EQ(table.load, 0);
  ASSERT_EQ(table.status, 0);
  Tensors ts;
  const uint32_t wbytes = uint32_t(ts.make<ShflSWeightsTensor_TCM>({1, 1, 32, K}).total_storage_bytes());
  std::vector<uint16_t> act(8 * 8 * 64);
  for (size_t i = 0; i < act.size(); ++i) act[i] = uint16_t(100 + i % 700);
  const OpRunner::Result r = runner.run(
      "MoeConv1x1.qu16.v73.4bit.tcm@CH*2.Xsb.Fi.t",
      {konst("CH", {1, 8, 8, 64}, bytes_of(act), 0, 1.0f), konst("Xsb", {1, 1, 32, K}, std::vector<uint8_t>(wbytes, 0)),
       konst("Fi", {1, 1, 1, 4 * K}, table.elements), nf(40)},
      result("CH", {1, 8, 8, K}, 0, 1.0f));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  std::vector<uint16_t> got(r.elements.size() / 2);
  std::memcpy(got.data(), r.elements.data(), r.elements.size());
  for (uint32_t h = 0; h < 8; ++h)
    for (uint32_t w = 0; w < 8; ++w)
      for (uint32_t d = 0; d < K; ++d)
        ASSERT_EQ(got[(h * 8 + w) * K + d], 10 * (d + 1)) << h << "," << w << "," << d;
}

// An input starting inside its first block (leading pads) has no kernel walk
// here: the op refuses it through the interface too.
TEST_F(MoeConv1x1Tolm, PaddedInputsAreRefused) {
  zp_test::LogCapture log;
  OpRunner runner;
  Conv x({8, 8, 64, 64, 64, 40}, 33);
  std::vector<uint16_t> act(8 * 8 * 64, 7);
  std::vector<uint8_t> wel(static_cast<uint8_t*>(x.weights->raw_data()),
                           static_cast<uint8_t*>(x.weights->raw_data()) + x.weights->total_storage_bytes());
  std::vector<uint8_t> bias(static_cast<uint8_t*>(x.bias->raw_data()),
                            static_cast<uint8_t*>(x.bias->raw_data()) + x.bias->total_storage_bytes());
  for (auto pad : std::vector<std::vector<uint32_t>>{{0, 3, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}}) {
    OpTensor in = konst("CH", {1, 8, 8, 64}, bytes_of(act), 0, 1.0f);
    in.pad = pad;
    const OpRunner::Result r = runner.run("MoeConv1x1.qu16.v73.4bit.tcm@CH*2.Xsb.Fi.t",
                                          {in, konst("Xsb", {1, 1, 32, 64}, wel),
                                           konst("Fi", {1, 1, 1, uint32_t(bias.size() / 4)}, bias), nf(40)},
                                          result("CH", {1, 8, 8, 64}, 0, 1.0f));
    ASSERT_EQ(r.load, 0);
    const bool padded = pad[1] || pad[2];
    EXPECT_EQ(r.status != 0, padded) << pad[1] << "," << pad[2] << " status " << r.status;
    EXPECT_EQ(log.contains("moe_conv1x1.cpp:0::ERROR:MoeConv1x1_4bit: input 8x8x64 (pads"), padded);
    log.clear();
  }
}

}  // namespace
}  // namespace moe_conv1x1_tolm_test
}  // namespace ops_int_test

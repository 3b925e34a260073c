// The scalar per-expert 1x1 convolution against the formula as written (the
// input dequantized twice, fused multiply-adds in ascending channel order,
// the bias's low halfword, the clamps): covered positions along the width
// and along the height, the zero code elsewhere, 4-bit nibbles, flat and
// crouton and VTCM forms alike, the refusals and the signatures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/moe/moe_token_map.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace moe_conv1x1_test {
namespace {

struct Setup {
  uint32_t H, W, Cin, K, fd, fn;  // fd: the weights' dims[2] (4-bit: half the input channels)
  float gc;
  bool four;
};

template <class T>
struct Conv {
  Tensors ts;
  Setup c;
  T *in, *out;
  QuantInt8Tensor* weights;
  Int32Tensor* bias;
  PlainFloatTensor* count;
  std::vector<uint16_t> before;
  Conv(Setup const& s, uint32_t seed) : c(s) {
    std::mt19937 rng(seed);
    in = &ts.make<T>({1, c.H, c.W, c.Cin}, 100, 0.05f);
    out = &ts.make<T>({1, c.H, c.W, c.K}, 1000, 0.5f);
    for (uint32_t h = 0; h < c.H; ++h)
      for (uint32_t w = 0; w < c.W; ++w) {
        for (uint32_t d = 0; d < c.Cin; ++d) at(*in, 0, h, w, d) = uint16_t(rng() % 400);
        for (uint32_t d = 0; d < c.K; ++d) {
          at(*out, 0, h, w, d) = uint16_t(rng());
          before.push_back(at(*out, 0, h, w, d));
        }
      }
    weights = &ts.make<QuantInt8Tensor>({1, 1, c.fd, c.fn});
    for (uint32_t i = 0; i < weights->total_storage_bytes(); ++i)
      static_cast<uint8_t*>(weights->raw_data())[i] = uint8_t(rng());
    bias = &ts.make<Int32Tensor>({1, 1, 1, c.fn});
    for (uint32_t i = 0; i < c.fn; ++i) static_cast<int32_t*>(bias->raw_data())[i] = int32_t(rng());
    count = &ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(count->raw_data()) = c.gc;
  }
  float wt(uint32_t ch, uint32_t k) const {
    auto const* b = static_cast<uint8_t const*>(const_cast<QuantInt8Tensor*>(weights)->raw_data());
    const uint32_t g = (c.fd + 3) / 4;
    if (!c.four) return float(int8_t(b[128 * ((k >> 5) * g + (ch >> 2)) + 4 * (k & 31) + (ch & 3)]));
    const uint8_t byte = b[128 * ((k >> 5) * g + (ch >> 3)) + 4 * (k & 31) + (ch & 3)];
    const int n = (ch & 4) ? byte >> 4 : byte & 15;
    return float(n >= 8 ? n - 16 : n);
  }
  std::vector<uint16_t> model(uint32_t rows, uint32_t cols) {
    std::vector<uint16_t> v;
    const uint32_t fdin = c.four ? 2 * c.fd : c.fd;
    const uint32_t Cu = std::min(c.Cin, fdin), Ku = std::min(c.fn, c.K);
    for (uint32_t h = 0; h < c.H; ++h)
      for (uint32_t w = 0; w < c.W; ++w)
        for (uint32_t k = 0; k < c.K; ++k) {
          if (h >= rows || w >= cols || k >= Ku) {
            v.push_back(1000);
            continue;
          }
          float acc = 0;
          for (uint32_t ch = 0; ch < Cu; ++ch)
            acc = std::fmaf(0.05f * (0.05f * float(int(at(*in, 0, h, w, ch)) - 100) - 100.0f), wt(ch, k), acc);
          const float b = float(int16_t(static_cast<int32_t*>(bias->raw_data())[k] & 0xFFFF));
          const float val = std::clamp(std::roundf(acc + b), 0.0f, 65535.0f);
          v.push_back(uint16_t(std::clamp(std::nearbyintf(std::fmaf(val, 2.0f, 1000.0f)), 0.0f, 65535.0f)));
        }
    return v;
  }
  std::vector<uint16_t> codes() {
    std::vector<uint16_t> v;
    for (uint32_t h = 0; h < c.H; ++h)
      for (uint32_t w = 0; w < c.W; ++w)
        for (uint32_t k = 0; k < c.K; ++k) v.push_back(at(*out, 0, h, w, k));
    return v;
  }
};

template <class T>
GraphStatus run(Conv<T>& x) {
  if constexpr (std::is_same_v<T, QUint16CroutonTensor>)
    return x.c.four ? moe_conv1x1_scalar_crouton_qu16_4bit(*x.out, *x.in, *x.weights, *x.bias, *x.count)
                    : moe_conv1x1_scalar_crouton_qu16(*x.out, *x.in, *x.weights, *x.bias, *x.count);
  else if constexpr (std::is_same_v<T, QUint16CroutonTensor_TCM>)
    return x.c.four ? moe_conv1x1_scalar_crouton_qu16_4bit_tcm(*x.out, *x.in, *x.weights, *x.bias, *x.count)
                    : moe_conv1x1_scalar_crouton_qu16_tcm(*x.out, *x.in, *x.weights, *x.bias, *x.count);
  else if constexpr (std::is_same_v<T, QuantUint16Tensor>)
    return moe_conv1x1_scalar_qu16(*x.out, *x.in, *x.weights, *x.bias, *x.count);
  else
    return moe_conv1x1_scalar_qu16_tcm(*x.out, *x.in, *x.weights, *x.bias, *x.count);
}

template <class T>
void covered_case(bool four) {
  struct {
    Setup s;
    uint32_t rows, cols;
  } cases[] = {
      {{8, 16, 36, 64, four ? 20u : 36u, 64, 20, four}, 8, 3},   // along the width: columns 0-2
      {{64, 1, 32, 32, four ? 16u : 32u, 32, 10, four}, 10, 1},  // along the height: rows 0-9
      {{8, 16, 32, 40, four ? 16u : 32u, 32, 100, four}, 8, 13}, // K past filt_n: the zero code
      {{8, 4, 40, 32, four ? 8u : 16u, 32, 4, four}, 8, 1},      // filt_din under Cin
  };
  for (auto const& cs : cases) {
    Conv<T> x(cs.s, cs.s.H + cs.s.W);
    ASSERT_EQ(run(x), 0);
    const std::vector<uint16_t> got = x.codes();
    EXPECT_EQ(got, x.model(cs.rows, cs.cols)) << cs.s.H << "x" << cs.s.W;
    EXPECT_GT(std::count_if(got.begin(), got.end(), [](uint16_t v) { return v != 1000; }), 8);
  }
  for (float gc : {0.0f, -2.0f}) {
    Conv<T> x({8, 16, 32, 32, 32, 32, gc, four}, 1);
    ASSERT_EQ(run(x), 0);
    EXPECT_EQ(x.codes(), x.before);
  }
}

TEST(MoeConv1x1Scalar, CoveredPositionsCrouton) { covered_case<QUint16CroutonTensor>(false); }
TEST(MoeConv1x1Scalar, CoveredPositionsCroutonVtcm) { covered_case<QUint16CroutonTensor_TCM>(false); }
TEST(MoeConv1x1Scalar, CoveredPositionsFlat) { covered_case<QuantUint16Tensor>(false); }
TEST(MoeConv1x1Scalar, CoveredPositionsFlatVtcm) { covered_case<QuantUint16Tensor_TCM>(false); }
TEST(MoeConv1x1Scalar, FourBitCrouton) { covered_case<QUint16CroutonTensor>(true); }
TEST(MoeConv1x1Scalar, FourBitCroutonVtcm) { covered_case<QUint16CroutonTensor_TCM>(true); }

TEST(MoeConv1x1Scalar, NibblesAreSigned) {
  Conv<QUint16CroutonTensor> x({1, 1, 8, 32, 4, 32, 1, true}, 3);
  std::memset(x.weights->raw_data(), 0, x.weights->total_storage_bytes());
  static_cast<uint8_t*>(x.weights->raw_data())[0] = 0xF7;  // (c 0, k 0) = 7, (c 4, k 0) = -1
  EXPECT_EQ(x.wt(0, 0), 7.0f);
  EXPECT_EQ(x.wt(4, 0), -1.0f);
  ASSERT_EQ(run(x), 0);
  EXPECT_EQ(x.codes(), x.model(1, 1));
}

// The two rounding points: the biased sum rounds halves away from zero, the
// output code rounds halves to even. Input step 0.5 and offset 0 make the sum
// 0.25 x w = 0.5 exactly (x = 2, w = 1), the bias k + 3 makes it k + 3.5,
// which gives k + 4; at output step 2 the code is (k + 4) / 2, an odd k + 4
// a half that goes to the even neighbour.
TEST(MoeConv1x1Scalar, HalvesAwayFromZeroThenHalvesToEven) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 1, 4}, 0, 0.5f);
  auto* x = static_cast<uint16_t*>(in.raw_data());
  x[0] = 2, x[1] = x[2] = x[3] = 0;
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 32}, 0, 2.0f);
  auto& w = ts.make<QuantInt8Tensor>({1, 1, 4, 32});
  std::memset(w.raw_data(), 0, w.total_storage_bytes());
  for (uint32_t k = 0; k < 32; ++k) static_cast<uint8_t*>(w.raw_data())[4 * k] = 1;  // (c 0, k) = 1
  auto& bias = ts.make<Int32Tensor>({1, 1, 1, 32});
  for (uint32_t k = 0; k < 32; ++k) static_cast<int32_t*>(bias.raw_data())[k] = int32_t(k + 3);
  auto& count = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(count.raw_data()) = 1;
  ASSERT_EQ(moe_conv1x1_scalar_qu16(out, in, w, bias, count), 0);
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t v = k + 4, half = v / 2;
    const uint32_t want = v % 2 == 0 ? half : half % 2 == 0 ? half : half + 1;
    EXPECT_EQ(static_cast<uint16_t*>(out.raw_data())[k], want) << k;
  }
}

// A NaN input step makes every covered sum a NaN: its code is 0 (the
// unsigned store of a NaN), not the conversion of a NaN to an integer.
TEST(MoeConv1x1Scalar, ANanStepStoresZero) {
  Conv<QuantUint16Tensor> x({1, 2, 32, 32, 32, 32, 2, false}, 5);
  auto& nan_in = x.ts.make<QuantUint16Tensor>({1, 1, 2, 32}, 100, NAN);
  std::memcpy(nan_in.raw_data(), x.in->raw_data(), 2 * 32 * sizeof(uint16_t));
  x.in = &nan_in;
  ASSERT_EQ(run(x), 0);
  // Two tokens cover column 0; column 1 keeps the code of real zero.
  std::vector<uint16_t> want(2 * 32, 0);
  std::fill(want.begin() + 32, want.end(), uint16_t{1000});
  EXPECT_EQ(x.codes(), want);
}

TEST(MoeConv1x1Scalar, ShortWeightsOrBiasAreRefusedUntouched) {
  zp_test::LogCapture log;
  {
    Conv<QUint16CroutonTensor> x({8, 16, 32, 32, 32, 32, 20, false}, 4);
    x.bias = &x.ts.make<Int32Tensor>({1, 1, 1, 31});
    EXPECT_EQ(run(x), 255);
    EXPECT_EQ(x.codes(), x.before);
    EXPECT_TRUE(log.contains("moe_conv1x1.cpp:0::ERROR:MoeConv1x1_scalar: weights"));
  }
  {
    // Weights of 33 output channels need two groups of 32.
    Conv<QuantUint16Tensor> x({8, 16, 32, 64, 32, 32, 20, false}, 5);
    x.weights = &x.ts.make<QuantInt8Tensor>({1, 1, 32, 33});
    x.bias = &x.ts.make<Int32Tensor>({1, 1, 1, 64});
    EXPECT_EQ(run(x), 255);
    EXPECT_EQ(x.codes(), x.before);
  }
}

TEST(MoeConv1x1V73, TheEightBitFormFailsInsteadOfLeavingTheOutputUnwritten) {
  zp_test::LogCapture log;
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor_TCM>({1, 8, 8, 32});
  auto& out = ts.make<QUint16CroutonTensor_TCM>({1, 8, 8, 32});
  auto& w = ts.make<PkSWeightsTensor_TCM>({1, 1, 32, 32});
  auto& b = ts.make<Int32Tensor_TCM>({1, 1, 1, 128});
  for (uint32_t i = 0; i < out.blocktab_len(); ++i) std::memset(*out.blocktab_at(i), 0x3C, 2048);
  for (float gc : {0.0f, 5.0f, 40.0f, -1.0f}) {
    PlainFloatTensor& c = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(c.raw_data()) = gc;
    log.clear();
    EXPECT_EQ(moe_conv1x1_qu16_v73(out, in, w, b, c), gc == 0 ? 0 : 255) << gc;
    EXPECT_EQ(log.contains("moe_conv1x1.cpp:0::ERROR:MoeConv1x1: the 8-bit v73 1x1 kernel computes nothing"), gc != 0);
    for (uint32_t i = 0; i < out.blocktab_len(); ++i)
      EXPECT_EQ(static_cast<uint8_t*>(*out.blocktab_at(i))[100], 0x3C);
  }
}

// Each scalar registration from its signature, against the direct call.
TEST(MoeConv1x1Scalar, ThroughTheInterface) {
  OpRunner runner;
  struct {
    std::string sig, tag;
    bool four;
  } cases[] = {{"MoeConv1x1.qu16@cH*2.t*3", "cH", false},          {"zMoeConv1x1.qu16.tcm@CH*2.t*3", "CH", false},
               {"MoeConv1x1.qu16@fH*2.t*3", "fH", false},          {"zMoeConv1x1.qu16.tcm@FH*2.t*3", "FH", false},
               {"MoeConv1x1.qu16.4bit@cH*2.t*3", "cH", true},      {"zMoeConv1x1.qu16.4bit.tcm@CH*2.t*3", "CH", true}};
  for (auto const& c : cases) {
    Conv<QUint16CroutonTensor> x({8, 8, 32, 32, c.four ? 16u : 32u, 32, 20, c.four}, 21);
    std::vector<uint16_t> act;
    for (uint32_t h = 0; h < 8; ++h)
      for (uint32_t w = 0; w < 8; ++w)
        for (uint32_t d = 0; d < 32; ++d) act.push_back(at(*x.in, 0, h, w, d));
    std::vector<uint8_t> wb(static_cast<uint8_t*>(x.weights->raw_data()),
                            static_cast<uint8_t*>(x.weights->raw_data()) + x.weights->total_storage_bytes());
    std::vector<int32_t> bias(static_cast<int32_t*>(x.bias->raw_data()), static_cast<int32_t*>(x.bias->raw_data()) + 32);
    ASSERT_EQ(run(x), 0);
    const OpRunner::Result r =
        runner.run(c.sig,
                   {konst(c.tag, {1, 8, 8, 32}, bytes_of(act), 100, 0.05f), konst("fb", {1, 1, x.c.fd, 32}, wb),
                    konst("fi", {1, 1, 1, 32}, bytes_of(bias)), nf(20)},
                   result(c.tag, {1, 8, 8, 32}, 1000, 0.5f));
    ASSERT_EQ(r.load, 0) << c.sig;
    ASSERT_EQ(r.status, 0) << c.sig;
    EXPECT_EQ(r.elements, bytes_of(x.codes())) << c.sig;
  }
}

TEST(MoeConv1x1Scalar, TheRegisteredSignatures) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "moe/moe_conv1x1.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off) + " " +
                 std::to_string(rec->impls[i].size_align_code & 0xFF));
  }
  EXPECT_EQ(got, (std::set<std::string>{"q::MoeConv1x1.qu16.v73.tcm MoeConv1x1.qu16.v73.tcm@CH*2.Xpb.Fi.t 114",
                                        "q::MoeConv1x1.qu16.v73.4bit.tcm MoeConv1x1.qu16.v73.4bit.tcm@CH*2.Xsb.Fi.t 114",
                                        "q::MoeConv1x1.qu16 MoeConv1x1.qu16@cH*2.t*3 114",
                                        "q::zMoeConv1x1.qu16.tcm zMoeConv1x1.qu16.tcm@CH*2.t*3 114",
                                        "q::MoeConv1x1.qu16 MoeConv1x1.qu16@fH*2.t*3 114",
                                        "q::zMoeConv1x1.qu16.tcm zMoeConv1x1.qu16.tcm@FH*2.t*3 114",
                                        "q::MoeConv1x1.qu16.4bit MoeConv1x1.qu16.4bit@cH*2.t*3 114",
                                        "q::zMoeConv1x1.qu16.4bit.tcm zMoeConv1x1.qu16.4bit.tcm@CH*2.t*3 114"}));
}

}  // namespace
}  // namespace moe_conv1x1_test
}  // namespace ops_int_test

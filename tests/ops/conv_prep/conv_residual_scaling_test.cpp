// Bias requantization and dynamic dequantization, and residual scaling in its
// three forms through the exported interface against the value rule written
// here, with the documented cases and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv_prep/conv_residual_scaling.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv_residual_scaling_test {
namespace {

TEST(ConvResidualSignatures, TheRegisteredSignatures) {
  trisk::register_builtin_ops();
  // Keyed by signature alone, since each signature here already contains the op's name.
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "conv_prep/conv_residual_scaling.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[std::string(rec->sigs + rec->impls[i].sig_off)] = rec->impls[i].size_align_code & 0xFF;
  }
  // The batch forms accept their input in two storage types, while the output and the scales stay
  // cH. The masked ones take one more input, which raises the code from 0x62 to 0x72.
  const std::map<std::string, uint32_t> want = {
      {"requant_bias@fs.ff*2", 0x52},
      {"dequantize_bias_dynamic@ff.fs.ff*2", 0x62},
      {"ConvLayer.opt.apply_residual_scaling@CH*3.fi", 0x62},
      {"ConvLayer.opt.apply_residual_scaling@cH*3.fi", 0x62},
      {"ConvLayer.opt.convert_from_batch_and_scale@cH.cHB.cH.fi", 0x62},
      {"ConvLayer.opt.convert_from_batch_and_scale@cH.CHB.cH.fi", 0x62},
      {"ConvLayer.opt.convert_from_batch_and_scale.mask@cH.cHB.cH.cB.fi", 0x72},
      {"ConvLayer.opt.convert_from_batch_and_scale.mask@cH.CHB.cH.cB.fi", 0x72},
  };
  EXPECT_EQ(got, want);
}

// The rounding 32x16 fractional multiply, then the rounding shift.
uint16_t model(uint16_t x, int8_t m, int16_t s, int32_t r) {
  // The product stays below 2^53, so the double arithmetic is exact. Doubling, adding 32768 and
  // taking the floor rounds halves towards plus infinity, for negative products too.
  const double t0 = std::floor((static_cast<double>(x) * m * s * 2 + 32768.0) / 65536.0);
  // The largest magnitude is 65535 * 128, about 8.4 million, so this clamp states the 32-bit range
  // without changing a value.
  const double t = std::fmin(std::fmax(t0, -2147483648.0), 2147483647.0);
  // A shift of 0 must skip the rounding term, which would otherwise be 2^-1. Working in doubles
  // keeps the model defined for shifts of 32 and more, where an integer shift would not be.
  const double y = r > 0 ? std::floor((t + std::ldexp(1.0, r - 1)) / std::ldexp(1.0, r)) : t;
  return static_cast<uint16_t>(std::fmin(std::fmax(y, 0.0), 65535.0));
}

TEST(ConvResidualRule, TheValueRule) {
  using conv_residual::scale_value;
  // 1000 * 16384 * 2 / 65536 = 500, then (500 + 1) / 2 = 250.5, whose floor is 250.
  EXPECT_EQ(scale_value(1000, 1, 16384, 1), 250);  // 500 after the multiply, then a rounded halving
  EXPECT_EQ(scale_value(65535, 127, 32767, 0), 65535);
  // A negative multiplier gives a negative product, which clamps to 0 in the unsigned result.
  EXPECT_EQ(scale_value(65535, -128, 32767, 0), 0);
  // The multiply gives 2, and a shift by 64, wider than the value, must still yield 0.
  EXPECT_EQ(scale_value(3, 1, 16384, 64), 0);
  std::mt19937 rng(1);
  for (int i = 0; i < 100000; ++i) {
    const uint16_t x = static_cast<uint16_t>(rng());
    const int8_t m = static_cast<int8_t>(rng());
    const int16_t s = static_cast<int16_t>(rng());
    // Covers 0 to 39, so it includes no shift at all and shifts beyond 31.
    const int32_t r = static_cast<int32_t>(rng() % 40);
    ASSERT_EQ(scale_value(x, m, s, r), model(x, m, s, r)) << x << " " << int{m} << " " << s << " " << r;
  }
}

OpTensor floats(std::vector<float> const& v) {
  return OpTensor{"ff", {1, 1, 1, static_cast<uint32_t>(v.size())}, 0, 1.0f, bytes_of(v), true};
}

TEST(ConvResidualGraphs, RequantizeAndDequantizeBias) {
  trisk::register_builtin_ops();
  OpRunner runner;
  auto r = runner.run("requant_bias@fs.ff*2", {floats({2.5f, 3.5f, 3e9f, -3e9f, std::nanf(""), -2.5f}), floats({0})},
                      OpTensor{"fs", {1, 1, 1, 6}, 0, 1.0f, {}, false});
  ASSERT_EQ(r.status, 0);
  std::vector<int32_t> w(6);
  std::memcpy(w.data(), r.elements.data(), 24);
  // Halves go to the even neighbour: 2.5 to 2, 3.5 to 4 and -2.5 to -2. This differs from the
  // multipliers of the scale ops, which round halves away from zero. Values outside the range
  // saturate and NaN becomes 0.
  EXPECT_EQ(w, (std::vector<int32_t>{2, 4, INT32_MAX, INT32_MIN, 0, -2}));
  r = runner.run("requant_bias@fs.ff*2", {floats({1.0f, -0.3f}), floats({0})},
                 OpTensor{"fs", {1, 1, 1, 2}, 7, 0.25f, {}, false});
  ASSERT_EQ(r.status, 0);
  std::memcpy(w.data(), r.elements.data(), 8);
  // 1.0 / 0.25 = 4, plus the offset 7.
  EXPECT_EQ(w[0], 11);
  EXPECT_EQ(w[1], 6);  // -1.2 + 7 = 5.8
  // With offset 3 and step 0.25 the integers 7, -1 and 3 stand for 1.0, -1.0 and 0.0.
  OpTensor q{"fs", {1, 1, 1, 3}, 3, 0.25f, bytes_of(std::vector<int32_t>{7, -1, 3}), true};
  // A zero in this operand must give plain zeros for every element, not infinities or NaN.
  for (float a : {0.0f, 2.0f}) {
    r = runner.run("dequantize_bias_dynamic@ff.fs.ff*2", {q, floats({a}), floats({0.5f})},
                   OpTensor{"ff", {1, 1, 1, 3}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.status, 0);
    std::vector<float> f(3);
    std::memcpy(f.data(), r.elements.data(), 12);
    const std::vector<float> want = a == 0 ? std::vector<float>{0, 0, 0} : std::vector<float>{1.0f, -1.0f, 0.0f};
    EXPECT_EQ(f, want);
  }
}

TEST(ConvResidualGraphs, EveryFormAgainstTheRule) {
  trisk::register_builtin_ops();
  OpRunner runner;
  // A depth of 40 fills one block of 32 channels and part of a second, so both blocks of the scale
  // tensor are read.
  const uint32_t N = 1, H = 3, W = 5, D = 40;
  std::mt19937 rng(9);
  std::vector<uint16_t> x(N * H * W * D);
  for (auto& v : x) v = static_cast<uint16_t>(rng());
  // Together with s[0] = 16384 below, this makes element 0 the worked case with the result 250.
  x[0] = 1000;
  // The scale of channel 32g + k is halfword k of block g: element (w = k % 2, d = 32g + k / 2).
  std::vector<int16_t> s(64);
  for (auto& v : s) v = static_cast<int16_t>(rng() % 32768);
  s[0] = 16384;
  std::vector<uint16_t> sc(2 * 64, 0);
  for (uint32_t c = 0; c < 64; ++c) {
    const uint32_t g = c / 32, k = c % 32;
    // Neighbouring channels alternate between the two width positions. Channel 35 has g = 1 and k
    // = 3, so it goes to index 64 + 32 + 1 = 97.
    sc[(k % 2) * 64 + 32 * g + k / 2] = static_cast<uint16_t>(s[c]);
  }
  const OpTensor scales{"cH", {1, 1, 2, 64}, 0, 1.0f, bytes_of(sc), true};
  // The value 0x101 has a bit above the low byte, so reading the whole word as m would give 257
  // and fail.
  const std::vector<int32_t> params = {0, 0x101, 1};  // m = 1 (low byte), r = 1
  const OpTensor P{"fi", {1, 1, 1, 3}, 0, 1.0f, bytes_of(params), true};
  std::vector<uint8_t> mask(x.size());
  // Every seventh element is masked out. The others run from 1 to 200, so any nonzero byte,
  // including those above 127, must count as on.
  for (uint32_t i = 0; i < mask.size(); ++i) mask[i] = i % 7 == 3 ? 0 : static_cast<uint8_t>(1 + i % 200);
  std::vector<uint16_t> want(x.size()), want_masked(x.size());
  for (uint32_t i = 0; i < x.size(); ++i) {
    // Depth is the innermost dimension, so i % D is the channel of element i.
    want[i] = model(x[i], 1, s[i % D], 1);
    want_masked[i] = mask[i] == 0 ? 0 : want[i];
  }
  // Checks the model and the data against the hand-worked value before any op runs.
  EXPECT_EQ(want[0], 250);
  // The batched storage: image 0 the low bytes, image 1 the high bytes.
  std::vector<uint8_t> batched(2 * x.size());
  for (uint32_t i = 0; i < x.size(); ++i) {
    // For x[0] = 1000 = 0x3E8, image 0 holds 0xE8 and image 1 holds 0x03.
    batched[i] = static_cast<uint8_t>(x[i]);
    batched[x.size() + i] = static_cast<uint8_t>(x[i] >> 8);
  }
  for (std::string t : {"cH", "CH"}) {
    auto r = runner.run("ConvLayer.opt.apply_residual_scaling@" + t + "*3.fi",
                        {OpTensor{t, {N, H, W, D}, 0, 1.0f, bytes_of(x), true}, OpTensor{t, {1, 1, 2, 64}, 0, 1.0f, bytes_of(sc), true}, P},
                        OpTensor{t, {N, H, W, D}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.status, 0) << t;
    std::vector<uint16_t> got(x.size());
    std::memcpy(got.data(), r.elements.data(), 2 * got.size());
    EXPECT_EQ(got, want) << t;
  }
  for (std::string t : {"cHB", "CHB"}) {
    // The batch is twice that of the output, because each 16-bit element is split over two images.
    const OpTensor in{t, {2 * N, H, W, D}, 0, 1.0f, batched, true};
    auto r = runner.run("ConvLayer.opt.convert_from_batch_and_scale@cH." + t + ".cH.fi", {in, scales, P},
                        OpTensor{"cH", {N, H, W, D}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.status, 0) << t;
    std::vector<uint16_t> got(x.size());
    std::memcpy(got.data(), r.elements.data(), 2 * got.size());
    EXPECT_EQ(got, want) << t;
    r = runner.run("ConvLayer.opt.convert_from_batch_and_scale.mask@cH." + t + ".cH.cB.fi",
                   {in, scales, OpTensor{"cB", {N, H, W, D}, 0, 1.0f, mask, true}, P},
                   OpTensor{"cH", {N, H, W, D}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.status, 0) << t;
    std::memcpy(got.data(), r.elements.data(), 2 * got.size());
    EXPECT_EQ(got, want_masked) << t;
  }
}

TEST(ConvResidualRefusals, ShortParametersOddBatchesAndSmallOutputs) {
  zp_test::LogCapture log;
  Tensors ts;
  auto& out = ts.make<QUint16CroutonTensor>({1, 2, 4, 32});
  auto& small = ts.make<QUint16CroutonTensor>({1, 1, 4, 32});
  auto& in = ts.make<QUint16CroutonTensor>({1, 2, 4, 32});
  auto& sc = ts.make<QUint16CroutonTensor>({1, 1, 2, 32});
  // A batch of 3 cannot be split into pairs of low and high images.
  auto& odd = ts.make<BatchedQUint16CroutonTensor>({3, 2, 4, 32});
  // One element short: the rule takes its shift from the third. The values are left unset, as the
  // refusal must depend on the length.
  auto& p2 = ts.make<Int32Tensor>({1, 1, 1, 2});
  auto& p3 = ts.make<Int32Tensor>({1, 1, 1, 3});
  std::memset(p3.raw_data(), 0, 12);
  // Reads through coordinates rather than raw storage, so the comparison covers the elements
  // themselves. The fixed bounds 4 and 32 match the width and depth of out.
  auto snap = [](QUint16CroutonTensor& t) {
    std::vector<uint16_t> v;
    for (uint32_t h = 0; h < t.dim(1); ++h)
      for (uint32_t w = 0; w < 4; ++w)
        for (uint32_t d = 0; d < 32; ++d) v.push_back(at(t, 0, h, w, d));
    return v;
  };
  const auto before = snap(out);
  EXPECT_EQ(apply_residual_conv_scale(out, in, sc, p2), 255);
  EXPECT_EQ(apply_residual_conv_scale(small, in, sc, p3), 255);
  EXPECT_EQ(apply_residual_conv_scale_u16_from_batch(out, odd, sc, p3), 255);
  // One comparison covers the first and third calls, which both had out as their destination.
  EXPECT_EQ(snap(out), before);
  EXPECT_TRUE(log.contains("conv_residual_scaling:"));
  // Two elements against the 96 values of f96, so the output is too small.
  auto& out96 = ts.make<QuantInt32Tensor>({1, 1, 1, 2});
  auto& f96 = ts.make<PlainFloatTensor>({1, 1, 1, 96});
  EXPECT_EQ(requantize_bias(out96, f96, f96), 255);
}

}  // namespace
}  // namespace conv_residual_scaling_test
}  // namespace ops_int_test

// The copy requantizer of ScatterNDInverse_Add (the whole-data list -1)
// through one-op graphs of the exported interface, against the requantizer's
// formula in exact integer arithmetic: the parameter words from the ratio's
// float bits, then y = clamp(round_rs(round(((x - z_d) 2^ls) m / 2^15) +
// z_o 2^rs)), the final shift taken whole. Ratios below 2^-8 (8-bit) and
// 2^-16 (16-bit) give right shifts of the lane width and more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"

namespace ops_int_test {
namespace scatternd_copy_requant_test {
namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct CopyWords {
  int64_t m, ls, rs;
};

// The copy requantizer's words from ratio = s_d (1 / s_o) in single precision.
CopyWords words_of(float s_d, float s_o) {
  const float ratio = s_d * (1.0f / s_o);
  uint32_t bits;
  std::memcpy(&bits, &ratio, 4);
  bits += 0x100;
  const int64_t e = (bits >> 23) & 0xFF;
  CopyWords w{0x4000 | ((bits >> 9) & 0x3FFF), 0, 0};
  if (e > 126) {
    w.ls = e - 126;
  } else if (e < 126) {
    w.ls = std::min<int64_t>(6, std::max<int64_t>(e - 119, 0));
    w.rs = w.ls + 126 - e;
  }
  return w;
}

// One code by the formula; `lane` is the working width the cases stay inside
// (16 bits for 8-bit codes, 32 for 16-bit ones), checked so that no
// saturation of the kernel's intermediates can enter.
int64_t model(int64_t x, int64_t z_d, int64_t z_o, CopyWords w, int64_t hi, int lane) {
  const int64_t lim = int64_t{1} << (lane - 1);
  const int64_t t = (x - z_d) * (int64_t{1} << w.ls);
  const int64_t p = floor_div(t * w.m + (1 << 14), 1 << 15);
  const int64_t q = p + z_o * (int64_t{1} << w.rs);
  EXPECT_TRUE(t >= -lim && t < lim && q >= -lim && q < lim) << "case outside the working width";
  const int64_t y = w.rs == 0 ? q : floor_div(q + (int64_t{1} << (w.rs - 1)), int64_t{1} << w.rs);
  return std::clamp<int64_t>(y, 0, hi);
}

struct Case {
  float s_d;
  int32_t z_d;
  float s_o;
  int32_t z_o;
};

template <class C>
std::vector<C> run_copy(std::string const& sig, std::vector<C> const& data, Case c) {
  const std::string tag = sizeof(C) == 1 ? "fB" : "fH";
  const uint32_t n = uint32_t(data.size());
  std::vector<uint8_t> bytes(n * sizeof(C));
  std::memcpy(bytes.data(), data.data(), bytes.size());
  std::vector<OpTensor> in = {tensor(tag, {1, 1, 1, n}, bytes, c.z_d, c.s_d),
                              tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{-1})),
                              tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{7})),
                              tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{int32_t(n)})),
                              tensor(tag, {1, 1, 1, n}, std::vector<uint8_t>(n * sizeof(C), 0))};
  for (auto& t : in) t.constant = true;
  OpRunner runner;
  auto r = runner.run(sig, in, out_of(tag, {1, 1, 1, n}, c.z_o, c.s_o));
  EXPECT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 0);
  std::vector<C> out(n);
  if (r.elements.size() == n * sizeof(C)) std::memcpy(out.data(), r.elements.data(), r.elements.size());
  return out;
}

TEST(ScatterNDInverseAddCopy, EightBitStepRatiosBelowTwoToTheMinusEight) {
  const std::string sig = "ScatterNDInverse_Add@fB*2.fi*3.fB";
  // The worked case: ratio 0.002, a right shift of 8.
  EXPECT_EQ(run_copy<uint8_t>(sig, {0, 10, 100, 255}, {0.002f, 0, 1.0f, 10}), (std::vector<uint8_t>{10, 10, 10, 11}));
  std::vector<uint8_t> x;
  for (unsigned v = 0; v < 256; v += 3) x.push_back(uint8_t(v));
  x.push_back(255);
  for (Case c : {Case{0.002f, 0, 1.0f, 10}, Case{0.0009f, 5, 0.5f, 3}, Case{0.0001f, 0, 1.0f, 1},
                 Case{1e-5f, 200, 1.0f, 0}, Case{0.004f, 17, 1.0f, 100}, Case{0.3f, 7, 2.0f, 50},
                 Case{1.7f, 100, 1.0f, 20}}) {
    SCOPED_TRACE(::testing::Message() << "s_d " << c.s_d << " z_d " << c.z_d << " s_o " << c.s_o << " z_o " << c.z_o);
    const CopyWords w = words_of(c.s_d, c.s_o);
    const auto got = run_copy<uint8_t>(sig, x, c);
    for (size_t i = 0; i < x.size(); ++i)
      EXPECT_EQ(int64_t(got[i]), model(x[i], c.z_d, c.z_o, w, 255, 16)) << "x " << int(x[i]) << " rs " << w.rs;
  }
}

TEST(ScatterNDInverseAddCopy, SixteenBitStepRatiosBelowTwoToTheMinusSixteen) {
  const std::string sig = "ScatterNDInverse_Add@fH*2.fi*3.fH";
  // The worked case: ratio 1e-5, a right shift of 16.
  EXPECT_EQ(run_copy<uint16_t>(sig, {0, 100, 30000, 65535}, {1e-5f, 0, 1.0f, 10}),
            (std::vector<uint16_t>{10, 10, 10, 11}));
  std::vector<uint16_t> x = {0, 1, 2, 255, 256, 32767, 32768, 65534, 65535};
  for (uint32_t v = 3; v < 65535; v = v * 7 + 11) x.push_back(uint16_t(v));
  for (Case c : {Case{1e-5f, 0, 1.0f, 10}, Case{3e-6f, 40000, 1.0f, 7}, Case{1e-7f, 0, 1.0f, 2},
                 Case{1e-10f, 0, 1.0f, 0}, Case{2e-5f, 9, 0.5f, 1000}, Case{0.01f, 300, 0.03f, 30000},
                 Case{3.0f, 65000, 1.0f, 5}}) {
    SCOPED_TRACE(::testing::Message() << "s_d " << c.s_d << " z_d " << c.z_d << " s_o " << c.s_o << " z_o " << c.z_o);
    const CopyWords w = words_of(c.s_d, c.s_o);
    const auto got = run_copy<uint16_t>(sig, x, c);
    for (size_t i = 0; i < x.size(); ++i)
      EXPECT_EQ(int64_t(got[i]), model(x[i], c.z_d, c.z_o, w, 65535, 32)) << "x " << x[i] << " rs " << w.rs;
  }
}

}  // namespace
}  // namespace scatternd_copy_requant_test
}  // namespace ops_int_test

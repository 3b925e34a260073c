// Whole-tensor nearest-neighbour resize: the index rules of the three flag
// settings, the batch resampled alike, requantization on write, the refusals,
// and the signature from a serialized graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

template <class T>
int resizenear_shape(T& out, T const& in, T const& align_corners, T const& half_pixel_centers);

namespace resizenear_test {
namespace {

using ops_int_test::at;

uint8_t code(unsigned b, unsigned h, unsigned w, unsigned d) { return uint8_t(b * 64 + h * 16 + w * 4 + d); }

struct ResizeNearest : ::testing::Test {
  ops_int_test::Tensors ts;
  QuantUint8Tensor& filled(unsigned B, unsigned H, unsigned W, unsigned D) {
    auto& t = ts.make<QuantUint8Tensor>({B, H, W, D});
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) at(t, b, h, w, d) = code(b, h, w, d);
    return t;
  }
  PlainFloatTensor& flag(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(t, 0, 0, 0, 0) = v;
    return t;
  }
  int run(Tensor& out, Tensor const& in, float align, float half) {
    return resizenear_shape<Tensor>(out, in, flag(align), flag(half));
  }
};

// 2 -> 4 on every axis, each flag setting: the input index of output 0..3.
TEST_F(ResizeNearest, TwoToFourMapsByTheFlagRules) {
  struct Case {
    const char* name;
    float align, half;
    unsigned map[4];
  };
  const Case cases[] = {{"none", 0, 0, {0, 0, 1, 1}},
                        {"half", 0, 1, {0, 0, 1, 1}},
                        {"align", 1, 0, {0, 0, 1, 1}},
                        {"align by NaN", NAN, 0, {0, 0, 1, 1}}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled(2, 2, 2, 3);
    auto& out = ts.make<QuantUint8Tensor>({4, 4, 4, 3});
    ASSERT_EQ(run(out, in, c.align, c.half), 0);
    for (unsigned b = 0; b < 4; ++b)
      for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 4; ++x)
          for (unsigned d = 0; d < 3; ++d)
            ASSERT_EQ(at(out, b, y, x, d), code(c.map[b], c.map[y], c.map[x], d)) << b << y << x << d;
  }
}

// Where the rules part: 3 -> 5 (scale 0.6, align 0.5) and 4 -> 3.
TEST_F(ResizeNearest, TheRulesPartOnOddRatios) {
  struct Case {
    const char* name;
    unsigned in, out;
    float align, half;
    std::vector<unsigned> map;
  };
  const Case cases[] = {
      {"3to5 none", 3, 5, 0, 0, {0, 0, 1, 1, 2}},    // floor(o * 0.6)
      {"3to5 half", 3, 5, 0, 1, {0, 0, 1, 2, 2}},    // floor((o + .5) * 0.6)
      {"3to5 align", 3, 5, 1, 0, {0, 1, 1, 2, 2}},   // round(o * 0.5), halves up
      {"4to3 none", 4, 3, 0, 0, {0, 1, 2}},          // 1.333
      {"4to3 half", 4, 3, 0, 1, {0, 2, 3}},          // 0.667, 2, 3.33
      {"4to3 align", 4, 3, 1, 0, {0, 2, 3}},         // 1.5 rounds to 2
      {"align out 1", 4, 1, 1, 0, {0}},              // in / out as the scale
      {"to 4 from 1", 1, 4, 0, 1, {0, 0, 0, 0}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled(1, c.in, c.in, 1);
    auto& out = ts.make<QuantUint8Tensor>({1, c.out, c.out, 1});
    ASSERT_EQ(run(out, in, c.align, c.half), 0);
    for (unsigned y = 0; y < c.out; ++y)
      for (unsigned x = 0; x < c.out; ++x) ASSERT_EQ(at(out, 0, y, x, 0), code(0, c.map[y], c.map[x], 0)) << y << x;
  }
}

TEST_F(ResizeNearest, AlignThirdsAndAnOutputSizeOfOne) {
  // Rows 2 -> 4 by 1/3: output 1 -> 0.333 -> 0, 2 -> 0.667 -> 1; columns 2 -> 1 by in / out.
  auto& in = filled(1, 2, 2, 1);
  auto& out = ts.make<QuantUint8Tensor>({1, 4, 1, 1});
  ASSERT_EQ(run(out, in, 1, 0), 0);
  const unsigned want[4] = {0, 0, 1, 1};
  for (unsigned y = 0; y < 4; ++y) EXPECT_EQ(at(out, 0, y, 0, 0), code(0, want[y], 0, 0));
}

TEST_F(ResizeNearest, TheOutputQuantizesOnWrite) {
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 2, 1}, 10, 0.5f);
  at(in, 0, 0, 0, 0) = 30;  // 10.0
  at(in, 0, 0, 1, 0) = 11;  // 0.5
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 4, 1}, 0, 0.25f);
  ASSERT_EQ(run(out, in, 0, 0), 0);
  const uint8_t want[4] = {40, 40, 2, 2};
  for (unsigned x = 0; x < 4; ++x) EXPECT_EQ(at(out, 0, 0, x, 0), want[x]);
}

// Both flags, or an output that cannot take the input's depth: -1, untouched.
TEST_F(ResizeNearest, RefusalsLeaveTheOutput) {
  struct Case {
    const char* name;
    float align, half;
    unsigned out_d;
    const char* line;
  };
  const Case cases[] = {
      {"both flags", 1, 1, 3,
       "resizenear:59::ERROR:Only one of align corners or half pixel centers may be true simultaneously"},
      {"shallow output", 0, 0, 2, "resizenear:0::ERROR:resizenear: cannot resize 1x2x2x3 into 1x4x4x2"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled(1, 2, 2, 3);
    auto& out = ts.make<QuantUint8Tensor>({1, 4, 4, c.out_d});
    std::memset(out.raw_data(), 0x5A, out.total_storage_bytes());
    zp_test::LogCapture log(1);
    EXPECT_EQ(run(out, in, c.align, c.half), -1);
    EXPECT_TRUE(log.contains(c.line));
    auto const* p = static_cast<uint8_t const*>(out.raw_data());
    for (size_t i = 0; i < out.total_storage_bytes(); ++i) ASSERT_EQ(p[i], 0x5A) << i;
  }
}

TEST(ResizeNearestInterface, FromItsSignatureInASerializedGraph) {
  trisk::register_builtin_ops();
  ASSERT_NE(trisk::op_deserializer_map().find("ResizeNearestNeighbor@t*4"), trisk::op_deserializer_map().end());
  ops_int_test::OpRunner runner;
  for (std::string tag : {"fB", "cB", "FB", "CB"}) {
    SCOPED_TRACE(tag);
    std::vector<uint8_t> in_bytes, want;
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 3; ++x)
          for (unsigned d = 0; d < 32; ++d) in_bytes.push_back(code(b, y, x, d));
    // Half-pixel 2x3 -> 4x6: rows 0,0,1,1; columns 0,0,1,1,2,2.
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 6; ++x)
          for (unsigned d = 0; d < 32; ++d) want.push_back(code(b, y / 2, x / 2, d));
    const float zero = 0.0f, one = 1.0f;
    auto flag = [](float v) {
      ops_int_test::OpTensor t = ops_int_test::tensor("ff", {1, 1, 1, 1}, ops_int_test::bytes_of(std::vector<float>{v}));
      t.constant = true;
      return t;
    };
    auto in = ops_int_test::tensor(tag, {2, 2, 3, 32}, in_bytes, 3, 0.5f);
    auto r = runner.run("ResizeNearestNeighbor@t*4", {in, flag(zero), flag(one)},
                        ops_int_test::out_of(tag, {2, 4, 6, 32}, 3, 0.5f));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, want);
  }
}

}  // namespace
}  // namespace resizenear_test

// The transposed trivial conversion against the shuffled layout's offsets:
// direct calls with canaries behind the output, the refusals, and both
// signatures through the exported interface.
#include "ops/int/conv_convert_transpose.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/int/op_graph.h"
#include "tests/ops/int/op_tensors.h"
#include "tests/support/log_capture.h"

namespace {

using ops_int_test::kCanary;

// A tile holds 32 x 32 elements in 1024 bytes, as eight 128-byte vectors that each take four
// depths for 32 output lanes. For O 64, d 33, o 34 the tile is 1 * 2 + 1 = 3 and the offset 3072 +
// 0 + 8 + 1 = 3081. O must be a multiple of 32, or O / 32 drops the partial tile and offsets
// collide.
uint32_t shuffled_offset(uint32_t O, uint32_t d, uint32_t o) {
  return ((d / 32) * (O / 32) + o / 32) * 1024 + ((d % 32) / 4) * 128 + (o % 32) * 4 + d % 4;
}

// Output (0, 0, d, o) = input (0, 0, o, d) - 128, in storage order.
std::vector<uint8_t> transposed(std::vector<uint8_t> const& src, uint32_t R, uint32_t C) {
  std::vector<uint8_t> r(size_t{R} * C);
  // The subtraction is done in int and cut back to a byte, so it wraps: 200 becomes 72, and 0
  // becomes 128, which reads as -128 when signed.
  for (uint32_t o = 0; o < R; ++o)
    for (uint32_t d = 0; d < C; ++d) r[shuffled_offset(R, d, o)] = static_cast<uint8_t>(src[o * C + d] - 128);
  return r;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(ConvertTranspose, BlocksOfTheShuffledLayout) {
  struct Dims {
    uint32_t R, C;
  };
  // R is a multiple of 32 and C of 128 in each pair; 96 and 384 add tile counts that are not
  // powers of two.
  for (Dims s : {Dims{32, 128}, Dims{64, 256}, Dims{96, 128}, Dims{32, 384}}) {
    SCOPED_TRACE(::testing::Message() << s.R << "x" << s.C);
    ops_int_test::Tensors ts;
    auto& in = ts.make<QuantUint8Tensor>({1, 1, s.R, s.C}, 77);  // the offset is taken as 128 regardless
    auto& out = ts.make<ShflSWeightsTensor>({1, 1, s.C, s.R});
    const auto src = random_bytes(size_t{s.R} * s.C, s.R + s.C);
    std::memcpy(in.raw_data(), src.data(), src.size());
    ASSERT_EQ(weights_rearrange_convert2signed_trivially_1x1_transpose(out, in, in, in), 0);
    const auto want = transposed(src, s.R, s.C);
    auto const* got = static_cast<uint8_t const*>(out.raw_data());
    EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0);
    // The 256 bytes behind the R * C written ones must still hold the canary, which catches a
    // store that runs over the end.
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(got[want.size() + i], kCanary) << i;
    // Element addressing of the type agrees: (0, 0, d, o).
    long idx[4] = {0, 0, static_cast<long>(130 % s.C), static_cast<long>(33 % s.R)};
    EXPECT_EQ(*static_cast<uint8_t const*>(out.element_addr(4, idx, nullptr)),
              static_cast<uint8_t>(src[(33 % s.R) * s.C + 130 % s.C] - 128));
  }
}

TEST(ConvertTranspose, RaggedOrTooSmallIsRefused) {
  zp_test::LogCapture log(0);
  struct Bad {
    uint32_t R, C, outD, outO;
  };
  // In turn: 40 rows are not a multiple of 32, 96 columns are not a multiple of 128, and a 128x32
  // output holds 4096 bytes where 64 * 128 = 8192 are needed.
  for (Bad b : {Bad{40, 128, 128, 64}, Bad{32, 96, 128, 32}, Bad{64, 128, 128, 32}}) {
    ops_int_test::Tensors ts;
    auto& in = ts.make<QuantUint8Tensor>({1, 1, b.R, b.C});
    auto& out = ts.make<ShflSWeightsTensor>({1, 1, b.outD, b.outO});
    EXPECT_EQ(weights_rearrange_convert2signed_trivially_1x1_transpose(out, in, in, in), 255);
    auto const* got = static_cast<uint8_t const*>(out.raw_data());
    // The whole output is checked as well as the canaries behind it, so a refusal that came after
    // a partial write would fail here.
    for (unsigned i = 0; i < out.total_storage_bytes() + 256; ++i) ASSERT_EQ(got[i], kCanary);
  }
  EXPECT_TRUE(log.contains(":ERROR:transposed weights 40x128 are not whole 32x128 blocks\n"));
  EXPECT_TRUE(log.contains(":ERROR:weights output holds 4096 bytes, the conversion writes 8192\n"));
}

TEST(ConvertTransposeGraphs, BothSignaturesThroughTheInterface) {
  using ops_int_test::OpTensor;
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  const char* base = "ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.transpose@";
  struct Sig {
    const char* out;
    const char* in;
  };
  for (Sig s : {Sig{"xsb", "fB"}, Sig{"Xsb", "FB"}}) {
    // The output tag comes first in the signature, then the input's, and t*2 covers the two scalar
    // operands, for which the same tensor t is passed twice below.
    const std::string sig = std::string(base) + s.out + "." + s.in + ".t*2";
    SCOPED_TRACE(sig);
    const uint32_t R = 64, C = 128;
    const auto src = random_bytes(size_t{R} * C, 5);
    OpTensor in{s.in, {1, 1, R, C}, 128, 1.0f, src, true};
    OpTensor t{"s4", {1, 1, 1, 1}, 0, 1.0f, {}, true};
    OpTensor out{s.out, {1, 1, C, R}, 0, 1.0f, {}, false};
    auto r = runner.run(sig, {in, t, t}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // The store reads elements in (h, w, d, o) order.
    const auto want = transposed(src, R, C);
    // The expected bytes are in storage order while the runner returns elements in logical order,
    // so they are read back through the offset formula before comparing.
    std::vector<uint8_t> order;
    for (uint32_t d = 0; d < C; ++d)
      for (uint32_t o = 0; o < R; ++o) order.push_back(want[shuffled_offset(R, d, o)]);
    EXPECT_EQ(r.elements, order);
  }
}

}  // namespace

// Windows from the graph, fuzzed: begin and stride words of the strided
// slice and start extents of the reference batch slice take boundary values,
// neighbours of sensible ones and random words. Each run either equals the
// element model (every source coordinate inside the input) or is refused
// with the output unchanged; no byte past an output's storage changes.
// ZP_FUZZ_SEED and ZP_FUZZ_ITERATIONS replace the defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/graph/graph.h"
#include "ops/layout/slice.h"
#include "ops/layout/stridedslice.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/fuzz_words.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace slice_windows_fuzz_test {
namespace {

// Draws small random tensors and window words, works out in 64-bit arithmetic whether the window
// stays inside, and then requires either the exact copy or the matching refusal. Both tests follow
// the same path: a plan gives the seed and iteration count, one generator feeds all draws, and
// each iteration makes new tensors. The model is evaluated before the op's result is looked at,
// and elements are compared only once it has found the window non-empty and inside. Empty windows
// must succeed without writing.
TEST(SliceWindowsFuzz, StridedWindowsCopyTheModelOrAreRefused) {
  zp_test::LogCapture quiet;
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x55, 400);
  // One generator runs through all iterations, so a case depends on the seed and on every draw
  // before it. Adding, removing or reordering a draw changes all later cases for a given seed.
  std::mt19937 rng(plan.seed);
  unsigned copied = 0, refused = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE(::testing::Message() << "iteration " << it << " seed " << plan.seed);
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    std::vector<uint32_t> di(4), dout(4);
    for (unsigned j = 0; j < 4; ++j) {
      di[j] = 1 + rng() % 5;
      // Each extent is 0 about one time in eight, so roughly four runs in ten have an empty
      // output.
      dout[j] = rng() % 8 == 0 ? 0 : 1 + rng() % 3;
    }
    auto& in = ts.make<QuantUint8Tensor>(di);
    auto& out = ts.make<QuantUint8Tensor>(dout);
    auto& begin = ts.make<Int32Tensor>({1, 1, 1, 4});
    auto& strides = ts.make<Int32Tensor>({1, 1, 1, 4});
    const auto fill = noise(in.total_storage_bytes(), uint32_t(it));
    std::memcpy(in.raw_data(), fill.data(), fill.size());
    int32_t b[4], s[4];
    for (unsigned j = 0; j < 4; ++j) {
      // Mostly sensible words: a window inside the input, stepping 0 or 1.
      const int32_t sb = int32_t(rng() % di[j]), ss = int32_t(rng() % 2);
      // Each word has one chance in three of being replaced. Were all of them fuzzed, few windows
      // would stay inside and the copy would hardly be exercised.
      b[j] = rng() % 3 == 0 ? fuzz_word(rng, sb) : sb;
      s[j] = rng() % 3 == 0 ? fuzz_word(rng, ss) : ss;
      at(begin, 0, 0, 0, j) = b[j];
      at(strides, 0, 0, 0, j) = s[j];
    }
    // The model: every source coordinate of every output element.
    bool inside = true, empty = false;
    for (unsigned j = 0; j < 4; ++j) {
      empty = empty || dout[j] == 0;
      for (uint32_t i = 0; i < dout[j]; ++i) {
        // Widened before the arithmetic: a begin near the 32-bit limit plus a stride would
        // overflow int32_t. An axis of extent 0 contributes no coordinates here.
        const int64_t c = int64_t{b[j]} + int64_t{i} * s[j];
        inside = inside && c >= 0 && c < int64_t{di[j]};
      }
    }
    // begin also fills the operand between begin and strides; the model takes nothing from it.
    const int r = stridedslice_4D_impl(out, in, begin, begin, strides);
    EXPECT_TRUE(canaries_after(out.raw_data(), out.total_storage_bytes()));
    if (empty || !inside) {
      // An empty output must return 0 even when another axis points outside; a non-empty window
      // outside must return non-zero.
      EXPECT_EQ(r != 0, !empty);
      EXPECT_TRUE(untouched(out));
      refused += empty ? 0 : 1;
      continue;
    }
    ASSERT_EQ(r, 0);
    ++copied;
    // i0 * s[0] is unsigned, so a negative stride works modulo 2^32: begin 2, stride -1 and index
    // 1 give 2 + 0xFFFFFFFF = 1. The inside check has already established that the true coordinate
    // is in range.
    for (uint32_t i0 = 0; i0 < dout[0]; ++i0)
      for (uint32_t i1 = 0; i1 < dout[1]; ++i1)
        for (uint32_t i2 = 0; i2 < dout[2]; ++i2)
          for (uint32_t i3 = 0; i3 < dout[3]; ++i3)
            ASSERT_EQ(at(out, i0, i1, i2, i3),
                      fill[index_of(di, uint32_t(b[0] + i0 * s[0]), uint32_t(b[1] + i1 * s[1]),
                                    uint32_t(b[2] + i2 * s[2]), uint32_t(b[3] + i3 * s[3]))]);
  }
  // Both outcomes are reached by the default plan.
  if (plan.iterations == plan.default_iterations) {
    EXPECT_GT(copied, 20u);
    EXPECT_GT(refused, 20u);
  }
}

TEST(SliceWindowsFuzz, BatchWindowsCopyTheModelOrAreRefused) {
  zp_test::LogCapture quiet;
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x56, 300);
  std::mt19937 rng(plan.seed);
  auto g = std::make_unique<Graph>(7);
  auto shape = [&](unsigned n, std::vector<uint32_t> const& d) {
    OutputDef def{};
    def.rank = n;
    for (unsigned i = 0; i < n; ++i) def.max_sizes[i] = d[i];
    return def;
  };
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE(::testing::Message() << "iteration " << it << " seed " << plan.seed);
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    std::vector<uint32_t> D(5), z(4), st(5);
    for (unsigned j = 0; j < 5; ++j) D[j] = 1 + rng() % 4;
    // Words are signed when drawn and reinterpreted as extents, so -1 becomes 0xFFFFFFFF.
    for (unsigned j = 0; j < 5; ++j) st[j] = uint32_t(fuzz_word(rng, int32_t(rng() % D[j])));
    for (unsigned j = 0; j < 4; ++j) z[j] = uint32_t(fuzz_word(rng, int32_t(1 + rng() % D[j + 1])));
    auto& in = ts.make<Int32Tensor_5D>(D);
    // The output's extents are drawn apart from the window's, so it may be larger or smaller than
    // the window on any axis.
    auto& out = ts.make<Int32Tensor>({1 + rng() % 4, 1 + rng() % 4, 1 + rng() % 4, 1 + rng() % 4});
    const auto fill = noise(in.total_storage_bytes(), uint32_t(it) + 7);
    std::memcpy(in.raw_data(), fill.data(), fill.size());
    // Both shapes live for one iteration, while the graph they refer to is created outside the
    // loop and outlives them.
    const TensorShape<5u> start(nullptr, shape(5, st), *g);
    const TensorShape<4u> size(nullptr, shape(4, z), *g);
    uint32_t const* d = out.shape_ptr()->dims;
    // The batch has a start but no extent, so being below D[0] is its whole condition.
    bool inside = st[0] < D[0];
    bool empty = false;
    for (unsigned j = 0; j < 4; ++j) {
      empty = empty || z[j] == 0;
      // The sum is 64-bit so that 3 + 0xFFFFFFFF can't wrap to 2 and pass. The window must also
      // fit the output on each axis.
      inside = inside && uint64_t{st[j + 1]} + z[j] <= D[j + 1] && z[j] <= d[j];
    }
    const int r = slice_shape_reduce_batch_impl_ref(out, in, start, size);
    EXPECT_TRUE(canaries_after(out.raw_data(), out.total_storage_bytes()));
    if (empty || !inside) {
      EXPECT_EQ(r != 0, !empty);
      EXPECT_TRUE(untouched(out));
      continue;
    }
    ASSERT_EQ(r, 0);
    auto const* src = reinterpret_cast<int32_t const*>(fill.data());
    // The loops cover the window, not the output; elements of a larger output beyond the window
    // aren't compared.
    for (uint32_t i0 = 0; i0 < z[0]; ++i0)
      for (uint32_t i1 = 0; i1 < z[1]; ++i1)
        for (uint32_t i2 = 0; i2 < z[2]; ++i2)
          for (uint32_t i3 = 0; i3 < z[3]; ++i3) {
            // No step can overflow, as the coordinates are known to be inside an input of at most
            // 4^5 = 1024 elements.
            const uint32_t x = (((st[0] * D[1] + st[1] + i0) * D[2] + st[2] + i1) * D[3] + st[3] + i2) * D[4] + st[4] + i3;
            ASSERT_EQ(at(out, i0, i1, i2, i3), src[x]);
          }
  }
}

}  // namespace
}  // namespace slice_windows_fuzz_test
}  // namespace ops_int_test

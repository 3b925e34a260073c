// index_copy_ over random shapes, axes and index lists with boundary values
// (0, 1, 2^31, 2^32 - 1, 2^62 as words and as the dim value), sources that
// sometimes do not fit: every call either refuses with nothing queued and the
// output as it was, or leaves exactly the element model's bytes.
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ops/gather/index_copy_weights.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"

namespace index_copy_fuzz_test {
namespace {

using trisk::ops_int::index_copy::index_copy_deep_impl;
using trisk::ops_int::index_copy::index_copy_flat_impl;
using trisk::ops_int::index_copy::index_copy_op;
using trisk::ops_int::index_copy::index_copy_shfl_impl;

struct IndexCopyFuzz : io_test::IoTest {};

uint64_t count(std::vector<uint32_t> const& d) { return uint64_t{d[0]} * d[1] * d[2] * d[3]; }

template <class T>
uint64_t offset_of(T& t, uint32_t a, uint32_t b, uint32_t c, uint32_t f) {
  trisk::InterfaceRef r;
  auto* p = static_cast<uint8_t*>(trisk::ops_int::element_at(t, a, b, c, f, &r));
  return uint64_t(p - static_cast<uint8_t*>(t.raw_data()));
}

// The dim values: plain axes, near misses and the boundary words as floats.
float axis_value(std::mt19937& rng) {
  static const float v[] = {0, 1, 2, 3, -1, 4, 7, 2.75f, -0.5f, 2147483648.0f, 4294967295.0f, 4611686018427387904.0f};
  return v[rng() % (sizeof v / sizeof v[0])];
}

std::vector<int32_t> index_list(std::mt19937& rng, uint32_t n, uint32_t bound) {
  std::vector<int32_t> idx(n);
  int32_t run = int32_t(rng() % (bound + 1));
  for (auto& x : idx) {
    switch (rng() % 4) {
      case 0:
        x = int32_t(uint32_t(zp_test::kBoundaryValues[rng() % 5]));
        break;
      case 1:
        x = run++;  // runs of consecutive indices, past the bound now and then
        break;
      default:
        x = int32_t(rng() % (bound + 2)) - 1;
    }
  }
  return idx;
}

// One call on tensors of types T (output) and S (source); `place` is the
// model's element-to-byte map.
template <class T, class S, auto Impl>
void one(IndexCopyFuzz& f, std::mt19937& rng, std::vector<uint32_t> d, std::vector<uint32_t> s) {
  const float axis_f = axis_value(rng);
  // Truncated toward zero: -0.5 names axis 0.
  const float t = std::trunc(axis_f);
  const unsigned axis = t >= 0 && t <= 2 ? unsigned(t) : 3;
  const uint32_t n = rng() % (s[axis] + 2);
  std::vector<int32_t> idx = index_list(rng, n, d[axis]);
  std::vector<uint8_t> out(count(d) * T::element_size), src(count(s) * T::element_size);
  for (auto& b : out) b = uint8_t(rng());
  for (auto& b : src) b = uint8_t(rng());
  float axis_store = axis_f;
  auto& o = f.make<T>(d, out.data());
  auto& in = f.make<S>(s, src.data());
  auto& dim = f.make<PlainFloatTensor>({1, 1, 1, 1}, &axis_store);
  auto& ix = f.make<Int32Tensor>({1, 1, 1, n}, idx.empty() ? nullptr : idx.data());
  bool fits = s[axis] >= n;
  for (unsigned i = 0; i < 4; ++i) fits = fits && (i == axis || s[i] == d[i]);
  std::vector<uint8_t> want = out;
  constexpr unsigned e = T::element_size;
  for (uint32_t k = 0; fits && k < n; ++k) {
    if (idx[k] < 0 || uint32_t(idx[k]) >= d[axis]) continue;
    for (uint32_t x0 = 0; x0 < d[0]; ++x0)
      for (uint32_t x1 = 0; x1 < d[1]; ++x1)
        for (uint32_t x2 = 0; x2 < d[2]; ++x2)
          for (uint32_t x3 = 0; x3 < d[3]; ++x3) {
            uint32_t x[4] = {x0, x1, x2, x3}, y[4] = {x0, x1, x2, x3};
            if (x[axis] != uint32_t(idx[k])) continue;
            y[axis] = k;
            std::memcpy(&want[offset_of(o, x0, x1, x2, x3)], &src[offset_of(in, y[0], y[1], y[2], y[3])], e);
          }
  }
  zp_test_dma_reset();
  const int rc = index_copy_op<Impl>(o, o, in, dim, ix, Zunt::gH(f.g.get()));
  EXPECT_EQ(rc, fits ? 0 : -1) << "axis " << axis_f << " n " << n;
  if (!fits) {
    EXPECT_TRUE(io_test::started().empty());
  }
  EXPECT_TRUE(out == want) << "axis " << axis_f << " n " << n;
}

TEST_F(IndexCopyFuzz, RandomShapesAxesAndIndexListsAgainstTheModel) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x1DC0, 300);
  std::mt19937 rng(plan.seed);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE(::testing::Message() << "iteration " << it);
    zp_test::FuzzInputScope bound("the op", it);
    std::vector<uint32_t> d(4), s(4);
    for (auto& x : d) x = 1 + rng() % 4;
    s = d;
    // The source's extent on some axis differs: along the axis it may hold
    // more, elsewhere the call is refused.
    if (rng() % 3 == 0) s[rng() % 4] = 1 + rng() % 5;
    switch (it % 3) {
      case 0:
        one<QuantUint8Tensor, QuantUint8Tensor, &index_copy_flat_impl<QuantUint8Tensor, QuantUint8Tensor>>(*this, rng,
                                                                                                          d, s);
        break;
      case 1:
        one<PlainFloat16Tensor, PlainFloat16Tensor_TCM,
            &index_copy_flat_impl<PlainFloat16Tensor, PlainFloat16Tensor_TCM>>(*this, rng, d, s);
        break;
      default: {
        // Whole tiles of the weight layouts.
        std::vector<uint32_t> wd = {1 + rng() % 2, 1 + rng() % 2, 32u * (1 + rng() % 2), 64u};
        std::vector<uint32_t> ws = wd;
        if (rng() % 3 == 0) ws[rng() % 2] = 1 + rng() % 3;
        if (rng() % 2) {
          one<ShflSWeightsTensor, ShflSWeightsTensor, &index_copy_shfl_impl<ShflSWeightsTensor, ShflSWeightsTensor>>(
              *this, rng, wd, ws);
        } else {
          one<DpSWeightsTensor, DpSWeightsTensor, &index_copy_deep_impl<DpSWeightsTensor, DpSWeightsTensor>>(
              *this, rng, wd, ws);
        }
      }
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace index_copy_fuzz_test

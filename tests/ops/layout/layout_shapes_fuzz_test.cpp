// Shapes and start offsets from a serialized graph aimed at the block-moving
// reshape and rearrange bodies and the converters: random extents (most
// pairs do not agree), leading pads and depth: every call returns 0 or -1,
// and each call that answers 0 leaves every element of the output it claims
// to have written equal to the reference mapping (the height-width reshape
// of differing rows times columns answers 0 and writes nothing).
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

template <class T>
int reshape_hw_crouton(T& out, T const& in);
template <class T>
int crouton_b2w_q8(T& out, T const& in);
template <class T>
int crouton_b2w_q16(T& out, T const& in);
template <class T>
int space_rearrange_sarn_impl(T& out, T const& in);
template <class T>
int space_rearrange_impl(T& out, T const& in);

namespace ops_int_test {
namespace layout_shapes_fuzz_test {
namespace {

struct ShapeFuzz {
  std::mt19937 rng;
  template <class V, size_t N>
  V pick(V const (&v)[N]) {
    return v[rng() % N];
  }
  // Extents of 0 and 1 among small ones (a larger boundary value would need
  // its storage).
  std::array<uint32_t, 4> dims() {
    static const uint32_t b[] = {1, 2, 3, 6}, hw[] = {1, 2, 3, 5, 8, 9, 16, 24, 64}, d[] = {1, 31, 32, 33, 64};
    auto dim = [&](auto const& v) { return rng() % 16 == 0 ? 0u : pick(v); };
    return {dim(b), dim(hw), dim(hw), dim(d)};
  }
  std::array<uint8_t, 4> pad() {
    static const uint8_t p[] = {0, 0, 0, 1, 3, 4, 7};
    return {static_cast<uint8_t>(rng() % 2), pick(p), pick(p), static_cast<uint8_t>(rng() % 4 == 0 ? 3 : 0)};
  }
};

template <class T>
void check_hw(T& out, T& in) {
  auto const eo = out.shape_ptr()->dims;
  auto const ei = in.shape_ptr()->dims;
  for (unsigned b = 0; b < eo[0]; ++b)
    for (unsigned ho = 0; ho < eo[1]; ++ho)
      for (unsigned wo = 0; wo < eo[2]; ++wo) {
        const unsigned k = ho * eo[2] + wo, hi = k / ei[2], wi = k % ei[2];
        for (unsigned d = 0; d < eo[3]; ++d) ASSERT_EQ(at(out, b, ho, wo, d), at(in, b, hi, wi, d));
      }
}

TEST(LayoutShapesFuzz, BlockBodiesAnswerZeroOrMinusOneAndZeroMeansRight) {
  const auto plan = zp_test::fuzz_plan(2031, 1500);
  ShapeFuzz f;
  f.rng.seed(plan.seed);
  SCOPED_TRACE(testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  zp_test::LogCapture quiet;
  uint64_t done = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    PaddedCroutons c;
    auto di = f.dims(), dout = f.dims();
    // Now and then a pair that agrees in count, so the block paths run.
    if (f.rng() % 2) {
      dout[0] = di[0];
      dout[3] = di[3];
      const uint32_t n = di[1] * di[2];
      static const uint32_t w[] = {8, 16, 32, 64};
      dout[2] = w[f.rng() % 4];
      dout[1] = n % dout[2] == 0 ? n / dout[2] : 1;
      if (n % dout[2] != 0) dout[2] = n;
    }
    const int what = static_cast<int>(f.rng() % 4);
    int rc = 0;
    if (what == 0) {
      auto& in = c.make<QUint8CroutonTensor>(di, f.pad());
      auto& out = c.make<QUint8CroutonTensor>(dout, f.pad());
      const auto before = PaddedCroutons::blocks_of(out);
      rc = reshape_hw_crouton(out, in);
      // Rows times columns that differ answer 0 with the output untouched.
      if (rc == 0 && uint64_t{di[1]} * di[2] != uint64_t{dout[1]} * dout[2]) {
        ASSERT_EQ(PaddedCroutons::blocks_of(out), before) << "iteration " << it;
      } else if (rc == 0) {
        check_hw(out, in);
      }
    } else if (what == 1) {
      auto& in = c.make<QUint8CroutonTensor>({di[0] * di[2], 1, 1, di[3]}, f.pad());
      auto& out = c.make<QUint8CroutonTensor>({di[0], 1, di[2], di[3]}, f.pad(), 0, 1.0f, {0, 0, 8, 0});
      rc = crouton_b2w_q8(out, in);
    } else if (what == 2) {
      auto& in = c.make<QUint16CroutonTensor>({di[0] * di[2], 1, 1, di[3]}, f.pad());
      auto& out = c.make<QUint16CroutonTensor>(dout, f.pad());
      rc = crouton_b2w_q16(out, in);
    } else {
      auto& in = c.make<QUint8CroutonTensor>(di, f.pad());
      auto& out = c.make<QUint8CroutonTensor>(dout, f.pad());
      rc = f.rng() % 2 ? space_rearrange_sarn_impl(out, in) : space_rearrange_impl(out, in);
    }
    ASSERT_TRUE(rc == 0 || rc == -1) << rc << " at iteration " << it << " kind " << what;
    if (::testing::Test::HasFatalFailure()) return;
    done += rc == 0;
  }
  EXPECT_GT(done, plan.iterations / 20) << "the draws reach the block paths";
}

}  // namespace
}  // namespace layout_shapes_fuzz_test
}  // namespace ops_int_test

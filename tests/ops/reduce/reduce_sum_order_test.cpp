// The float reference sum adds in one fixed order, p outer and q inner, from
// +0.0: values where a pairwise or vector sum rounds differently tell them apart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ops/reduce/reduce.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {
namespace reduce_sum_order_test {
namespace {

TEST(ReduceSumOrder, TheSameOrderSumNotAPairwiseOne) {
  // [P=2][K1=1][Q=2][K2=1]: ((1e8 + 1) + -1e8) + 1 = 1, pairwise (1e8 + 1) + (-1e8 + 1) = 0.
  Tensors ts;
  const std::vector<float> v = {1e8f, 1.0f, -1e8f, 1.0f};
  auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  std::memcpy(in.raw_data(), v.data(), 16);
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  const int32_t dims[5] = {1, 2, 1, 2, 1};
  ASSERT_EQ(reduce_sum_ref_float(out, in, dims, 2, 1, 2, 1), 0);
  EXPECT_EQ(*static_cast<float*>(out.raw_data()), 1.0f);
  const float pairwise = (v[0] + v[1]) + (v[2] + v[3]);
  EXPECT_EQ(pairwise, 0.0f);
  // -0.0 alone sums to +0.0 from the +0.0 start.
  const float nz = -0.0f;
  std::memcpy(in.raw_data(), &nz, 4);
  ASSERT_EQ(reduce_sum_ref_float(out, in, dims, 1, 1, 1, 1), 0);
  EXPECT_FALSE(std::signbit(*static_cast<float*>(out.raw_data())));
}

}  // namespace
}  // namespace reduce_sum_order_test
}  // namespace ops_int_test

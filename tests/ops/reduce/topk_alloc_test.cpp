// The reference top-k when its pair array cannot be had: the missing-buffer
// line and status 22, nothing written.
#include <gtest/gtest.h>

#include <cstring>

#include "ops/reduce/topk.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace topk_alloc_test {
namespace {

TEST(TopKHeapAllocation, AFailedPairAllocationIsTheMissingBuffer) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 1, 40});
  std::memset(in.raw_data(), 7, in.total_storage_bytes());
  auto& v = ts.make<QuantUint8Tensor>({1, 2, 1, 37});
  auto& ix = ts.make<Int32Tensor>({1, 2, 1, 37});
  auto& k = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(k.raw_data()) = 37;
  zp_test::LogCapture cap(0);
  // 37 pairs of 8 bytes: the first allocation of that size fails.
  zp_test::g_fail_size = 37 * 8;
  zp_test::g_fail_countdown = 0;
  const int s = topk_heap_impl<true, Tensor>(v, ix, in, k);
  const int left = zp_test::g_fail_countdown;
  zp_test::g_fail_countdown = -1;
  EXPECT_EQ(left, -1) << "the allocation failed";
  EXPECT_EQ(s, 22);
  EXPECT_TRUE(cap.contains("topk:1845::ERROR:Error: Did not proveded valid buffer pointer\n"));
  EXPECT_TRUE(untouched(v));
  EXPECT_TRUE(untouched(ix));
  // The next execution has its pairs.
  EXPECT_EQ((topk_heap_impl<true, Tensor>(v, ix, in, k)), 0);
  EXPECT_EQ(static_cast<int32_t const*>(ix.raw_data())[0], 39);
}

}  // namespace
}  // namespace topk_alloc_test
}  // namespace ops_int_test

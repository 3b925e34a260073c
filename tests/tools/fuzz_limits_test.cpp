// The fuzzers' allocation limit as this program keeps it (fuzz_limits.h): in
// the normal build a request over 256 MiB is refused and counted, whichever
// entry point asks; smaller ones pass. The sanitizer build keeps the limit in
// its own allocator, which ends the run instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "tests/support/fuzz_limits.h"

namespace fuzz_limits_test {
namespace {

constexpr size_t kOver = (size_t{256} << 20) + 1;

TEST(FuzzLimits, AnAllocationOverTheLimitIsRefusedAndCounted) {
  if (!zp_test::fuzz_allocations_hooked()) GTEST_SKIP() << "the limit is the sanitizer allocator's here";
  {
    zp_test::FuzzInput input;
    void* p = std::malloc(kOver);
    EXPECT_EQ(p, nullptr);
    std::free(p);
    EXPECT_FALSE(input.within("malloc"));
  }
  {
    zp_test::FuzzInput input;
    void* p = nullptr;
    EXPECT_NE(posix_memalign(&p, 4096, kOver), 0);
    EXPECT_EQ(std::aligned_alloc(4096, kOver), nullptr);
    EXPECT_EQ(std::calloc(kOver, 1), nullptr);
    const zp_test::FuzzAllocations a = zp_test::take_fuzz_allocations();
    EXPECT_EQ(a.over_limit, 3u);
    EXPECT_EQ(a.largest, uint64_t{kOver});
  }
  {
    zp_test::FuzzInput input;
    EXPECT_THROW(
        {
          char* p = new char[kOver];
          delete[] p;
        },
        std::bad_alloc);
    EXPECT_FALSE(input.within("new"));
  }
  zp_test::FuzzInput input;
  void* p = std::malloc(size_t{256} << 20);  // the limit itself
  EXPECT_NE(p, nullptr);
  std::free(p);
  EXPECT_TRUE(input.within("256 MiB"));
}

}  // namespace
}  // namespace fuzz_limits_test

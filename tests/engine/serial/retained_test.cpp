/*
 * Checks the pools that keep freed buffers for reuse and the byte count they share. give() moves a
 * buffer into a pool and leaves the caller an empty one, or leaves it with the caller when it is
 * refused; take() hands a kept buffer back for a need it fits. The tests follow g_retained_bytes,
 * to which every pool adds, so the fixture releases the pools before and after each test.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "engine/serial/crate.h"
#include "engine/serial/retained.h"

namespace retained_test {
namespace {

using Buffer = std::vector<char>;
using Pool = trisk::Retained<Buffer>;

// The tests treat the requested size as the capacity. The standard promises only that reserve()
// gives at least that much, so the exact comparisons rely on the library not rounding up.
Buffer buffer_of(size_t bytes) {
  Buffer b;
  b.reserve(bytes);
  return b;
}

struct RetainedTest : ::testing::Test {
  // The loader's own pools start empty: the shared count is this test's alone.
  void SetUp() override { trisk::release_retained_buffers(); }
  void TearDown() override { trisk::release_retained_buffers(); }
  Pool pool;
};

TEST_F(RetainedTest, AGivenBufferComesBackForANeedItCovers) {
  Buffer b = buffer_of(65536);
  char const* data = b.data();
  pool.give(b, 65536);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(trisk::g_retained_bytes.load(), 65536u);
  Buffer out;
  ASSERT_TRUE(pool.take(40000, out));
  // The same address shows that the storage itself went through the pool, without a copy.
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(trisk::g_retained_bytes.load(), 0u);
  EXPECT_FALSE(pool.take(40000, out));
}

TEST_F(RetainedTest, TakeGivesTheSmallestBufferNotBeyondTwiceTheNeedAnd64KiB) {
  Buffer small = buffer_of(8192);
  Buffer mid = buffer_of(100000);
  Buffer large = buffer_of(300000);
  char const* mid_data = mid.data();
  pool.give(large, 300000);
  pool.give(small, 8192);
  pool.give(mid, 100000);
  Buffer out;
  // 100,000 bytes is beyond 2 * 10,000 + 65,536 = 85,536; 8,192 is too few.
  EXPECT_FALSE(pool.take(10000, out));
  // 17,232 * 2 + 65,536 = 100,000: the limit itself is taken.
  ASSERT_TRUE(pool.take(17232, out));
  EXPECT_EQ(out.data(), mid_data);
  EXPECT_EQ(trisk::g_retained_bytes.load(), 308192u);
}

TEST_F(RetainedTest, BuffersBelow4KiBAreNotKept) {
  Buffer b = buffer_of(4095);
  pool.give(b, 4095);
  EXPECT_EQ(b.capacity(), 4095u);
  EXPECT_EQ(trisk::g_retained_bytes.load(), 0u);
  Buffer out;
  EXPECT_FALSE(pool.take(4095, out));
}

TEST_F(RetainedTest, AFifthBufferPutsOutTheOldest) {
  Buffer first = buffer_of(100000);
  pool.give(first, 100000);
  for (size_t k = 1; k < Pool::kSlots; ++k) {
    Buffer b = buffer_of(300000);
    pool.give(b, 300000);
  }
  Buffer last = buffer_of(300000);
  pool.give(last, 300000);
  EXPECT_EQ(trisk::g_retained_bytes.load(), 300000u * Pool::kSlots);
  // For 90,000 bytes the limit is 2 * 90,000 + 65,536 = 245,536, so the 300,000-byte buffers are
  // refused as too large.
  Buffer out;
  // Only the first buffer was close enough to 90,000 bytes, and it is gone.
  EXPECT_FALSE(pool.take(90000, out));
  EXPECT_TRUE(pool.take(300000, out));
}

TEST_F(RetainedTest, TheSharedBudgetBoundsEveryPoolTogether) {
  Pool other;
  const size_t most = trisk::kRetainedBudget;
  Buffer a = buffer_of(most - 8192);
  other.give(a, most - 8192);
  ASSERT_EQ(trisk::g_retained_bytes.load(), most - 8192);
  // No room left, and this pool has nothing of its own to put out: kept by the caller.
  Buffer b = buffer_of(16384);
  pool.give(b, 16384);
  EXPECT_EQ(b.capacity(), 16384u);
  Buffer c = buffer_of(8192);
  pool.give(c, 8192);
  EXPECT_EQ(c.capacity(), 0u);
  EXPECT_EQ(trisk::g_retained_bytes.load(), most);
  // The same pool makes room from its own oldest.
  Buffer d = buffer_of(4096);
  // Putting out the big buffer gives back most - 8,192 bytes, which leaves the 8,192 of the first
  // pool and the new 4,096.
  other.give(d, 4096);
  EXPECT_EQ(d.capacity(), 0u);
  EXPECT_EQ(trisk::g_retained_bytes.load(), 8192u + 4096u);
}

TEST_F(RetainedTest, ReleaseFreesEveryPoolAndADestroyedPoolIsNoLongerReleased) {
  {
    Pool gone;
    Buffer b = buffer_of(8192);
    gone.give(b, 8192);
    EXPECT_EQ(trisk::g_retained_bytes.load(), 8192u);
  }
  // The destructor takes the pool's bytes off the shared count, and the release below must no
  // longer reach a pool that is gone.
  EXPECT_EQ(trisk::g_retained_bytes.load(), 0u);
  Buffer b = buffer_of(8192);
  pool.give(b, 8192);
  trisk::release_retained_buffers();
  EXPECT_EQ(trisk::g_retained_bytes.load(), 0u);
  Buffer out;
  EXPECT_FALSE(pool.take(8192, out));
}

TEST_F(RetainedTest, AFreedCrateChunkIsTheNextCratesChunk) {
  void const* first = nullptr;
  {
    trisk::Crate crate;
    // Kept as an address to compare with; nothing reads through it after clear().
    first = crate.enable_raw_mode(1 << 20);
    crate.clear(nullptr);
  }
  trisk::Crate crate;
  EXPECT_EQ(static_cast<void const*>(crate.enable_raw_mode(1 << 20)), first);
  EXPECT_EQ(crate.current_chunk()->capacity, (1u << 20) + 64u);
  // The reused chunk must start over at 0, or it would still look filled by the crate before.
  EXPECT_EQ(crate.current_chunk()->used, 0u);
  EXPECT_EQ(crate.current_chunk()->nentries, 0u);
  crate.clear(nullptr);
}

}  // namespace
}  // namespace retained_test

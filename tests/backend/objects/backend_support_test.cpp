#include "backend/objects/backend_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/test_mem.h"
#include "tests/support/ormand_log_capture.h"

namespace backend_support_test {
namespace {

using namespace zelto::pexil;
using zelto::PexilDeviceKey;

TEST(BackendSupport, FreeChecksForNull) {
  zp_test::OrmandLogCapture log(5);
  for (auto release : {&freeMemory, &freeMemoryChecked}) {
    log.clear();
    EXPECT_TRUE(release(nullptr));
    EXPECT_EQ(log.texts(), std::vector<std::string>{" <E> exits with 1, invalid memory pointer\n"});
    log.clear();
    void* p = allocateMemory(24);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xA5, 24);
    EXPECT_FALSE(release(p));
    void* q = allocateAlignedMemory(256, 100);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 256, 0u);
    EXPECT_FALSE(release(q));
    EXPECT_TRUE(log.texts().empty());
  }
}

TEST(BackendSupport, CleanDataCacheRange) {
  zp_platform::cache_stats_reset();
  alignas(64) static uint8_t buffer[56];
  EXPECT_EQ(cleanDataCacheRange(buffer, sizeof buffer), 0);
  const auto stats = zp_platform::cache_stats();
  EXPECT_EQ(stats.calls, 1u);
  EXPECT_FALSE(stats.last.physical);
  EXPECT_EQ(stats.last.addr, reinterpret_cast<uintptr_t>(buffer));
  EXPECT_EQ(stats.last.size, 56u);
  EXPECT_EQ(stats.last.op, 2) << "clean and invalidate";
  EXPECT_EQ(stats.last.type, 1) << "the data cache";
}

TEST(BackendSupport, KeyVectors) {
  EXPECT_EQ(makeSingleEntryConfigVector(3, 1), (std::vector<PexilDeviceKey>{{3, 1, 0}}));
  const PexilDeviceKey key{7, 0x10001, 2};
  EXPECT_EQ(makeSingleKeyVector(key), std::vector<PexilDeviceKey>{key});
  EXPECT_EQ(makeZeroIdVector(), std::vector<uint32_t>{0});
  std::vector<PexilDeviceKey> keys(5, key);
  clearVectorHeader(keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(keys.capacity(), 0u);
}

TEST(BackendSupport, TheRegistryObjectExistsFromLoad) {
  BackendObjectIndex* index = getBackendObjectIndex();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index, BackendObjectRegistry::instance().index());
  EXPECT_EQ(index->mutex.isValid(), 0u);
  EXPECT_EQ(BackendObjectRegistry::instance().mutex().isValid(), 0u);
  EXPECT_EQ(index->objects.max_load_factor(), 1.0f);
}

}  // namespace
}  // namespace backend_support_test

#include "backend/objects/profiling_registries.h"

#include <gtest/gtest.h>

#include "tests/support/ormand_log_capture.h"

namespace profiling_registries_test {
namespace {

using namespace zelto::pexil;

TEST(ProfilingRegistries, EventIdsComeBackAfterRemoval) {
  zp_test::OrmandLogCapture log(1);
  auto& r = getProfileEventRegistry();
  EXPECT_EQ(&r, &getProfileEventRegistry());
  auto rec = std::make_unique<ProfileRecord>();
  rec->name = "first";
  uint64_t id = r.add(std::move(rec));
  EXPECT_EQ(id, 1u);
  ProfileRecord* found = nullptr;
  EXPECT_EQ(r.find(1, &found), 0u);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "first");
  r.remove(1);
  EXPECT_EQ(r.add(std::make_unique<ProfileRecord>()), 1u);
  EXPECT_EQ(r.add(std::make_unique<ProfileRecord>()), 2u);
  EXPECT_EQ(r.find(0, &found), 1004u);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(log.count(" <E> eventId 0 not found in registry\n"), 1u);
  EXPECT_EQ(r.find(3, &found), 1004u);
  r.remove(1);
  r.remove(2);
  EXPECT_EQ(r.size(), 0u);
}

TEST(ProfilingRegistries, ProfileHandlesWithBits56To59AreNotFound) {
  auto& r = getProfileHandleRegistry();
  int profile = 0;
  uint64_t key = r.add(&profile);
  ASSERT_EQ(key, 1u);
  EXPECT_EQ(r.find(key), &profile);
  for (uint64_t bits : {1ull << 56, 2ull << 56, 0xFull << 56}) EXPECT_EQ(r.find(key | bits), nullptr);
  EXPECT_EQ(r.find(0), nullptr);
  r.remove(key | (1ull << 56));
  EXPECT_EQ(r.find(key), &profile);
  r.remove(key);
  EXPECT_EQ(r.find(key), nullptr);
  EXPECT_EQ(r.add(&profile), 1u) << "an emptied registry starts again at 1";
  r.remove(1);
}

}  // namespace
}  // namespace profiling_registries_test

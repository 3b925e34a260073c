// Optional platform functions through a call site's cached table entry: the
// site answers the function while it is present and null while a test has
// made it absent, at every call; a name never registered is absent.
#include <gtest/gtest.h>

#include "platform/crm.h"
#include "platform/optional.h"
#include "platform/test_control.h"

extern "C" int zp_optional_test_never_registered(int);  // declared only: no stand-in registers it

namespace optional_test {
namespace {

TEST(OptionalSite, FollowsThePresenceATestSetsAtEveryCall) {
  auto lock_site = [] { return ZP_PLATFORM_OPTIONAL(compute_resource_tolm_lock); };
  EXPECT_NE(zp_platform::OptionalSite<"compute_resource_tolm_lock">::entry, nullptr) << "found at load";
  EXPECT_EQ(lock_site(), &compute_resource_tolm_lock);
  ASSERT_EQ(zp_test_set_optional_present("compute_resource_tolm_lock", 0), 0);
  EXPECT_EQ(lock_site(), nullptr);
  EXPECT_EQ(ZP_PLATFORM_OPTIONAL(compute_resource_tolm_lock), nullptr) << "another site of the same name";
  EXPECT_EQ(ZP_PLATFORM_OPTIONAL(compute_resource_tolm_unlock), &compute_resource_tolm_unlock);
  ASSERT_EQ(zp_test_set_optional_present("compute_resource_tolm_lock", 1), 0);
  EXPECT_EQ(lock_site(), &compute_resource_tolm_lock);
  ASSERT_EQ(zp_test_set_optional_present("compute_resource_tolm_unlock", 0), 0);
  zp_test_restore_optionals();
  EXPECT_EQ(ZP_PLATFORM_OPTIONAL(compute_resource_tolm_unlock), &compute_resource_tolm_unlock);
}

TEST(OptionalSite, ANameNeverRegisteredIsAbsent) {
  EXPECT_EQ(zp_platform::OptionalSite<"zp_optional_test_never_registered">::entry, nullptr);
  EXPECT_EQ(ZP_PLATFORM_OPTIONAL(zp_optional_test_never_registered), nullptr);
  EXPECT_EQ(zp_test_set_optional_present("zp_optional_test_never_registered", 1), -1);
}

}  // namespace
}  // namespace optional_test

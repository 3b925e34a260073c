// The driver-client stand-in's call record: every call since the last reset,
// oldest first, up to its most recent 4096 (a longer run drops the oldest),
// so the record holds a bounded amount of memory however long a process runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/test_u2g.h"
#include "platform/u2g.h"

namespace u2g_call_log_test {
namespace {

TEST(U2gCallLog, KeepsTheCallsSinceTheResetInOrder) {
  zp_platform::u2g_reset();
  // No client is open: each call is refused and still recorded.
  for (uintptr_t i = 0; i < 10; ++i) fenro_driver_invoke2(0, 7, 300 + static_cast<uint32_t>(i), i, 2 * i);
  const std::vector<zp_platform::U2gCall> calls = zp_platform::u2g_calls();
  ASSERT_EQ(calls.size(), 10u);
  for (uintptr_t i = 0; i < 10; ++i) {
    EXPECT_EQ(calls[i].handle, 7);
    EXPECT_EQ(calls[i].method, 300 + i);
    EXPECT_EQ(calls[i].nargs, 2u);
    EXPECT_EQ(calls[i].a, i);
    EXPECT_EQ(calls[i].b, 2 * i);
  }
  zp_platform::u2g_reset();
  EXPECT_TRUE(zp_platform::u2g_calls().empty());
}

TEST(U2gCallLog, ALongRunKeepsTheMostRecent4096) {
  zp_platform::u2g_reset();
  constexpr uintptr_t kRun = 4096 * 3 + 17;
  for (uintptr_t i = 0; i < kRun; ++i) fenro_driver_invoke1(0, 5, 400, i);
  const std::vector<zp_platform::U2gCall> calls = zp_platform::u2g_calls();
  ASSERT_EQ(calls.size(), 4096u);
  for (size_t k = 0; k < calls.size(); ++k) {
    ASSERT_EQ(calls[k].a, kRun - 4096 + k) << k;
    ASSERT_EQ(calls[k].nargs, 1u);
  }
  zp_platform::u2g_reset();
}

}  // namespace
}  // namespace u2g_call_log_test

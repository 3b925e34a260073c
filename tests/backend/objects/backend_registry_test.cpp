#include "backend/objects/backend_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ormand_log_capture.h"

namespace backend_registry_test {
namespace {

using zelto::BackendRegistry;
using zelto::pexil::object::PexilBackend;

TEST(BackendRegistry, EnterAndLeaveCountCalls) {
  zp_test::OrmandLogCapture log;
  BackendRegistry r;
  uint32_t h = r.backends().add();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(r.enterApiCall(h), 0u);
  EXPECT_EQ(r.enterApiCall(h), 0u);
  EXPECT_EQ(r.leaveApiCall(h), 0u);
  EXPECT_FALSE(log.contains(" <V> Wake up free backend (id: " + std::to_string(h) + ")'s thread(s)\n"));
  EXPECT_EQ(r.leaveApiCall(h), 0u);
  EXPECT_TRUE(log.contains(" <V> Wake up free backend (id: " + std::to_string(h) + ")'s thread(s)\n"));
  EXPECT_EQ(r.leaveApiCall(h), 1100u);
  EXPECT_TRUE(log.contains(" <E> During API calls associate with backend " + std::to_string(h) +
                           ", active call count 0 which is expected to be > 0\n"));
  log.clear();
  EXPECT_EQ(r.enterApiCall(h + 1), 4011u);
  char line[80];
  std::snprintf(line, sizeof line, " <E> Invalid Backend handle 0x%x\n", h + 1);
  EXPECT_TRUE(log.contains(line));
  EXPECT_EQ(r.leaveApiCall(h + 1), 4011u);
  EXPECT_EQ(r.waitForApiCalls(h + 1, false), 4011u);
}

TEST(BackendRegistry, WaitForApiCalls) {
  zp_test::OrmandLogCapture log;
  BackendRegistry r;
  uint32_t h = r.backends().add();
  EXPECT_EQ(r.waitForApiCalls(h, false), 0u);
  EXPECT_TRUE(log.texts().empty());
  for (int i = 0; i < 3; ++i) r.enterApiCall(h);
  EXPECT_EQ(r.waitForApiCalls(h, true), 0u);
  EXPECT_TRUE(log.contains(" <W> Backend " + std::to_string(h) + " free cleanup called during process exit\n"));
  EXPECT_EQ(r.leaveApiCall(h), 1100u);  // the count was set to 0
}

TEST(BackendRegistryThreads, LastLeaveReleasesTheWaiter) {
  zp_test::OrmandLogCapture log;
  BackendRegistry r;
  uint32_t h = r.backends().add();
  ASSERT_EQ(r.enterApiCall(h), 0u);
  std::atomic<bool> returned{false};
  std::atomic<uint64_t> result{99};
  std::thread waiter([&] {
    result = r.waitForApiCalls(h, false);
    returned = true;
  });
  while (!log.contains(" <V> Waiting for 1 active API call(s) to finish before free backend " + std::to_string(h) +
                       "\n"))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(r.leaveApiCall(h), 0u);
  waiter.join();
  EXPECT_EQ(result.load(), 0u);
}

TEST(BackendRegistryThreads, DestructionWhileAThreadWaits) {
  zp_test::OrmandLogCapture log;
  auto r = std::make_unique<BackendRegistry>();
  uint32_t h = r->backends().add();
  ASSERT_EQ(r->enterApiCall(h), 0u);
  std::atomic<uint64_t> result{99};
  std::thread waiter([&] { result = r->waitForApiCalls(h, false); });
  while (!log.contains(" <V> Waiting for 1 active API call(s)"))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The waiter leaves before the backend it sleeps on is destroyed.
  r.reset();
  waiter.join();
  EXPECT_EQ(result.load(), 4011u);
}

TEST(BackendRegistry, FindBackend) {
  BackendRegistry r;
  uint32_t h = r.backends().add();
  bool found = false;
  EXPECT_NE(r.findBackend(h, found), nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(r.findBackend(h + 1, found), nullptr);
  EXPECT_FALSE(found);
}

TEST(BackendRegistry, DecodeArchitectureFlags) {
  struct Case {
    uint32_t flags, expected;
    const char* line;
  };
  const Case cases[] = {
      {0x73, 73, nullptr},
      {0x81, 81, nullptr},
      {0x1234, 1234, nullptr},
      {0, 0, nullptr},
      {0x9999, 9999, nullptr},
      {0x7a, 0x7a, " <E> Invalid architecture flag 0x7a for decimal-conversion path; keeping original value\n"},
      {0xa000, 0xa000, " <E> Invalid architecture flag 0xa000 for decimal-conversion path; keeping original value\n"},
      {0x10073, 0x10073, " <E> Architecture flag 0x10073 has non-zero upper bits; keeping original value\n"},
  };
  for (const auto& c : cases) {
    zp_test::OrmandLogCapture log;
    EXPECT_EQ(BackendRegistry::decodeArchitectureFlags(c.flags), c.expected) << std::hex << c.flags;
    if (c.line) {
      EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(log.texts().empty());
    }
  }
}

// Copies of this test program's own ELF header with the flags word replaced:
// shared objects as the loader sees them, built for other architectures.
std::string elfWithFlags(uint32_t flags, const std::string& tag) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::vector<char> head(64);
  self.read(head.data(), head.size());
  std::memcpy(head.data() + 36, &flags, 4);  // e_flags of a 32-bit header
  std::string path = ::testing::TempDir() + "op_pkg_" + tag + "_" + std::to_string(::getpid()) + ".so";
  std::ofstream out(path, std::ios::binary);
  out.write(head.data(), head.size());
  return path;
}

TEST(BackendRegistry, OpPackagesCachedByArchitecture) {
  zp_test::OrmandLogCapture log;
  BackendRegistry r;
  uint32_t h = r.backends().add();
  bool found;
  PexilBackend& b = *r.findBackend(h, found);
  const std::string p73 = elfWithFlags(0x73, "v73"), p81 = elfWithFlags(0x81, "v81"), p0 = elfWithFlags(0, "none");
  EXPECT_EQ(r.cacheOpPackageInfo(b, p73, "provider"), 0u);
  EXPECT_EQ(r.cacheOpPackageInfo(b, p81, "provider"), 0u);
  EXPECT_EQ(r.cacheOpPackageInfo(b, p0, "provider"), 0u);
  EXPECT_TRUE(log.contains(" <W> Op package ELF has no architecture flags (e_flags=0): " + p0 + "\n"));
  EXPECT_TRUE(log.contains(" <V> ELF package flags: 0x73\n"));
  EXPECT_TRUE(log.contains(" <V> Creating a new architecture bucket for op package architecture 81\n"));
  ASSERT_NE(BackendRegistry::findOpPackageBucket(b.m_opPackageBuckets, 73), nullptr);
  EXPECT_EQ(BackendRegistry::findOpPackageBucket(b.m_opPackageBuckets, 73)->count({p73, "provider"}), 1u);
  EXPECT_EQ(BackendRegistry::findOpPackageBucket(b.m_opPackageBuckets, 81)->count({p81, "provider"}), 1u);
  EXPECT_EQ(BackendRegistry::findOpPackageBucket(b.m_opPackageBuckets, 0)->count({p0, "provider"}), 1u);
  // A repeat is 4009; another provider of the same path is a new key.
  log.clear();
  EXPECT_EQ(r.cacheOpPackageInfo(b, p73, "provider"), 4009u);
  EXPECT_TRUE(log.contains(" <E> This op package packagePath " + p73 +
                           ", interfaceProvider provider was previously registered\n"));
  EXPECT_EQ(r.cacheOpPackageInfo(b, p73, "other"), 0u);
  EXPECT_EQ(BackendRegistry::findOpPackageBucket(b.m_opPackageBuckets, 73)->size(), 2u);
  // An unreadable file goes to the no-architecture bucket after two warnings.
  log.clear();
  EXPECT_EQ(r.cacheOpPackageInfo(b, "/nonexistent/pkg.so", "provider"), 0u);
  EXPECT_TRUE(log.contains(" <W> Failed to open or parse ELF header for op package: /nonexistent/pkg.so\n"));
  EXPECT_EQ(BackendRegistry::findOpPackageBucket(b.m_opPackageBuckets, 0)->size(), 2u);
  for (const auto& p : {p73, p81, p0}) std::remove(p.c_str());
}

TEST(BackendRegistry, BucketFallbackWarnsOncePerArchitecture) {
  zp_test::OrmandLogCapture log;
  PexilBackend b;
  const auto& empty = BackendRegistry::getOpPackageBucket(b, 69);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(log.count(" <W> No op packages found for architecture 69; falling back to no-arch bucket\n"), 1u);
  BackendRegistry::getOpPackageBucket(b, 69);
  EXPECT_EQ(log.count(" <W> No op packages found for architecture 69; falling back to no-arch bucket\n"), 1u);
  BackendRegistry::getOrCreateArchBucket(b.m_opPackageBuckets, 0).insert({"a", "b"});
  EXPECT_EQ(BackendRegistry::getOpPackageBucket(b, 75).size(), 1u);
  BackendRegistry::getOrCreateArchBucket(b.m_opPackageBuckets, 75);
  EXPECT_TRUE(BackendRegistry::getOpPackageBucket(b, 75).empty());
}

TEST(BackendRegistry, UnregisterDeviceFromEveryBackend) {
  BackendRegistry r;
  uint32_t a = r.backends().add(), c = r.backends().add();
  bool found;
  r.findBackend(a, found)->m_devices[5] = 1;
  r.findBackend(c, found)->m_devices[5] = 1;
  r.findBackend(c, found)->m_devices[6] = 1;
  r.unregisterDevice(5);
  EXPECT_TRUE(r.findBackend(a, found)->m_devices.empty());
  EXPECT_EQ(r.findBackend(c, found)->m_devices.size(), 1u);
  r.unregisterDevice(42);  // registered nowhere: nothing changes
  EXPECT_EQ(r.findBackend(c, found)->m_devices.size(), 1u);
}

}  // namespace
}  // namespace backend_registry_test

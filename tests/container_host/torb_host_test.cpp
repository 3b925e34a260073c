// The container interface resolved by name from the built library, as a host
// program reaches it, run through the same table as the linked-in tests.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/container/archive_builder.h"
#include "tests/container/torb_interface_cases.h"

namespace torb_host_test {
namespace {

using namespace torb_cases;
using container_test::TempDir;

struct Loaded {
  void* lib = nullptr;
  TorbApi api;
  std::vector<std::string> missing;
};

// Loaded once and kept, as a host does.
const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded x;
    x.lib = dlopen(ZP_SKEL_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!x.lib) return x;
#define TORB_API_RESOLVE(op)                                                                                \
  x.api.op = reinterpret_cast<decltype(&::ZeltoSystemTorb_##op)>(dlsym(x.lib, "ZeltoSystemTorb_" #op)); \
  if (!x.api.op) x.missing.push_back(#op);
    TORB_API_OPS(TORB_API_RESOLVE)
#undef TORB_API_RESOLVE
    return x;
  }();
  return l;
}

TEST(TorbHost, TheLibraryExportsAllEighteenOperations) {
  ASSERT_NE(loaded().lib, nullptr) << dlerror();
  EXPECT_TRUE(loaded().missing.empty()) << loaded().missing.front();
}

class TorbHost : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_NE(loaded().lib, nullptr);
    ASSERT_TRUE(loaded().missing.empty());
    openSample(api, GetParam(), dir, c);
  }
  void TearDown() override {
    if (c.handle != 0) {
      EXPECT_EQ(api.free(c.handle), 0u);
    }
  }
  const TorbApi& api = loaded().api;
  TempDir dir;
  Opened c;
};

TORB_CASE_TESTS(TorbHost);

TEST(TorbHostCreate, EmptyAndUnreadableContainersDoNotOpen) {
  ASSERT_NE(loaded().lib, nullptr);
  ASSERT_TRUE(loaded().missing.empty());
  const TempDir dir;
  emptyAndUnreadable(loaded().api, dir);
}

}  // namespace
}  // namespace torb_host_test

#include "backend/oppackage/default_const_cache.h"

#include <gtest/gtest.h>

#include "backend/oppackage/op_package_manager.h"

namespace default_const_cache_test {
namespace {

using zelto::DefaultConstRef;
using zelto::pexil::zeltoOpPackageManager;

TEST(DefaultConstCache, InsertFindErase) {
  zeltoOpPackageManager m;
  auto& c = m.defaultConstCache();
  DefaultConstRef out{{11, 22}};
  EXPECT_FALSE(c.find(1, 64, &out));
  EXPECT_EQ(out.words[0], 11u);
  EXPECT_EQ(out.words[1], 22u);
  c.insert(1, 64, {{1, 2}});
  c.insert(1, 64, {{3, 4}});  // the later value stays
  c.insert(2, 64, {{5, 6}});  // same const key, other graph: its own entry
  c.insert(1, 32, {{7, 8}});
  ASSERT_TRUE(c.find(1, 64, &out));
  EXPECT_EQ(out.words[0], 3u);
  EXPECT_EQ(out.words[1], 4u);
  c.erase(9);  // not held: nothing changes
  c.erase(1);
  EXPECT_FALSE(c.find(1, 64, &out));
  EXPECT_FALSE(c.find(1, 32, &out));
  ASSERT_TRUE(c.find(2, 64, &out));
  EXPECT_EQ(out.words[0], 5u);
  // The manager's mutex is free after every operation.
  EXPECT_EQ(m.mutex().tryLock(), 0u);
  m.mutex().unlock();
}

}  // namespace
}  // namespace default_const_cache_test

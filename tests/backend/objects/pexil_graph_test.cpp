#include "backend/objects/pexil_graph.h"

#include <gtest/gtest.h>

#include <set>

#include "backend/objects/handle_registry.h"
#include "tests/support/ormand_log_capture.h"

namespace {

using zelto::pexil::object::PexilGraph;

const char kGrowth[] = " <W> StaticRecyclingKeyManager depth exceeded. Dynamic memory being allocated.\n";

TEST(PexilGraph, DepthZeroHasNoPoolAndNeverWarns) {
  zp_test::OrmandLogCapture log(5);
  PexilGraph g("conv_net", 0x1234, 0);
  EXPECT_EQ(g.name(), "conv_net");
  EXPECT_EQ(g.coreHandle(), 0x1234u);
  EXPECT_EQ(g.waitPool(), nullptr);
  EXPECT_FALSE(g.graphKeys().warnsOnGrowth());
  for (int i = 0; i < 64; ++i) g.graphKeys().releaseKey(i + 1);
  EXPECT_EQ(log.count(kGrowth), 0u);
  EXPECT_EQ(g.graphKeys().generateKey(), 64u) << "last released, first out";
}

TEST(PexilGraph, DepthFourWarnsOnceMoreThanFourKeysAreStacked) {
  zp_test::OrmandLogCapture log(2);
  PexilGraph g("g", 7, 4);
  ASSERT_NE(g.waitPool(), nullptr);
  EXPECT_EQ(g.waitPool()->capacity(), 4u);
  EXPECT_GE(g.waitPool()->reserved(), 4u);
  auto& keys = g.graphKeys();
  EXPECT_EQ(keys.depth(), 4u);
  EXPECT_GE(keys.stackCapacity(), 4u);
  EXPECT_EQ(keys.generateKey(), 1u);
  for (unsigned long long k = 1; k <= 5; ++k) keys.releaseKey(k);
  EXPECT_EQ(log.count(kGrowth), 0u) << "five pushes onto at most four stacked keys";
  keys.releaseKey(6);
  EXPECT_EQ(log.count(kGrowth), 1u);
  keys.releaseKey(7);
  EXPECT_EQ(log.count(kGrowth), 2u);
  keys.reset();
  EXPECT_TRUE(keys.warnsOnGrowth());
  EXPECT_EQ(keys.depth(), 4u);
  EXPECT_EQ(keys.generateKey(), 1u);
}

TEST(PexilGraph, SettingsAreDeclaredAndMutexesWork) {
  PexilGraph g("g", 0, 0);
  const std::set<size_t> undeclared = {22, 23, 26, 27, 29, 30, 31, 34, 35, 36, 41, 42, 43, 44, 45,
                                       51, 52, 53, 54, 57, 58, 59, 60, 61, 63, 64, 65, 66};
  for (size_t i = 0; i < 67; ++i)
    EXPECT_EQ(g.settings().getStatus(i), undeclared.count(i) ? 0u : 1u) << "entry " << i;
  EXPECT_EQ(g.mutex().isValid(), 0u);
  EXPECT_EQ(g.keyMutex().isValid(), 0u);
}

struct Probe : zelto::pexil::object::PexilGraphAttachment {
  explicit Probe(int* n) : n(n) {}
  ~Probe() override { ++*n; }
  int* n;
};

TEST(PexilGraph, RegistryRemovalDestroysTheGraphAndItsAttachment) {
  int released = 0;
  zelto::HandleRegistry<PexilGraph> r;
  unsigned h = r.add("a", 1u, 4u);
  ASSERT_EQ(h, 1u);
  r.get(h)->setAttachment(std::make_unique<Probe>(&released));
  r.remove(h);
  EXPECT_EQ(released, 1);
}

}  // namespace

#include "backend/objects/graph_env_table.h"

#include <gtest/gtest.h>

#include <memory>

#include "backend/objects/dsp_lock.h"
#include "tests/support/ormand_log_capture.h"

namespace graph_env_table_test {
namespace {

using zelto::DspLock;
using zelto::pexil::GraphEnvConfig;
using zelto::pexil::GraphEnvironmentTable;

uint32_t registerUnderSlotMutex(GraphEnvironmentTable& t, const GraphEnvConfig& c) {
  DspLock lock(t.slotMutex());
  return t.registerGraphEnvironment(c);
}

TEST(GraphEnvTable, FreshTable) {
  zp_test::OrmandLogCapture log(4);
  GraphEnvironmentTable t;
  EXPECT_EQ(log.count(" <V> Registered a new graph environment 0 with priority: 100, num sarn threads: 1001, num "
                      "tolm threads: 1001\n"),
            1u);
  EXPECT_EQ(t.defaultSlot(), 0u);
  EXPECT_EQ(t.slot(0).refCount.load(), 1u);
  EXPECT_EQ(t.slot(0).priority, 100u);
  EXPECT_EQ(t.slot(0).vtcmSize1, 4194304u);
  EXPECT_EQ(t.slot(0).vtcmSize2, 4194304u);
  EXPECT_EQ(t.slotsInUse(), 1u);
  for (uint32_t i = 1; i < 8; ++i) {
    EXPECT_EQ(t.slot(i).refCount.load(), 0u) << i;
    EXPECT_EQ(t.slot(i).handle, 0u) << i;
    EXPECT_EQ(t.slot(i).sarnThreads, 0u) << i;
    EXPECT_EQ(t.slot(i).tolmThreads, 1001u) << i;
  }
  EXPECT_EQ(t.tableMutex().isValid(), 0u);
  EXPECT_EQ(t.slotMutex().isValid(), 0u);
}

TEST(GraphEnvTable, PriorityMapAndForcedThreadCounts) {
  const struct {
    uint32_t priority, slot;
  } map[] = {{100, 0}, {500, 1}, {400, 2}, {300, 3}, {200, 4}, {150, 5}, {50, 6}, {0, 7},
             {250, 0}, {1, 0},   {501, 0}, {0xFFFFFFFF, 0}};
  for (auto m : map) EXPECT_EQ(GraphEnvironmentTable::slotOfPriority(m.priority), m.slot) << m.priority;

  GraphEnvironmentTable t;
  GraphEnvConfig c;
  c.handle = 0xABC;
  c.priority = 250;
  c.vtcmSize1 = 1024;
  c.vtcmSize2 = 2048;
  c.sarnThreads = 3;
  c.tolmThreads = 2;
  EXPECT_EQ(registerUnderSlotMutex(t, c), 0u) << "250 shares slot 0 and overwrites it";
  EXPECT_EQ(t.slot(0).priority, 250u);
  EXPECT_EQ(t.slot(0).handle, 0xABCu);
  EXPECT_EQ(t.slot(0).vtcmSize1, 1024u);
  EXPECT_EQ(t.slot(0).vtcmSize2, 2048u);
  EXPECT_EQ(t.slot(0).sarnThreads, 1001u);
  EXPECT_EQ(t.slot(0).tolmThreads, 1001u);
  c.priority = 0;
  EXPECT_EQ(registerUnderSlotMutex(t, c), 7u);
  c.priority = 500;
  EXPECT_EQ(registerUnderSlotMutex(t, c), 1u);
  EXPECT_EQ(t.slotsInUse(), 3u);
}

TEST(GraphEnvTable, DeregistrationAndTheDefaultSlot) {
  zp_test::OrmandLogCapture log(4);
  GraphEnvironmentTable t;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(t.deregisterGraphEnvironment(0));
    EXPECT_EQ(t.slot(0).refCount.load(), 1u) << "the default slot never drops below 1";
  }
  EXPECT_TRUE(log.contains(
      " <V> Decrementing ref counter for default graph env. 0 remaining in group. 1 in registry\n"));

  GraphEnvConfig c;
  c.priority = 300;
  c.handle = 77;
  ASSERT_EQ(registerUnderSlotMutex(t, c), 3u);
  t.slot(3).refCount.fetch_add(1);
  EXPECT_FALSE(t.deregisterGraphEnvironment(3));
  EXPECT_TRUE(
      log.contains(" <V> Decrementing ref counter for graph env id 3. 1 remaining in group, 2 in registry\n"));
  EXPECT_EQ(t.getGraphEnvHandle(3), 77u);
  EXPECT_TRUE(t.deregisterGraphEnvironment(3));
  EXPECT_TRUE(log.contains(" <V> Removed graph env 3 from registry. 1 remaining in registry\n"));
  EXPECT_EQ(t.slot(3).handle, 0u);
  EXPECT_FALSE(t.deregisterGraphEnvironment(3));
  EXPECT_FALSE(t.deregisterGraphEnvironment(8));
  EXPECT_EQ(log.count(" <V> Could not find graph env 3 when trying to deregister\n"), 1u);
  EXPECT_EQ(log.count(" <V> Could not find graph env 8 when trying to deregister\n"), 1u);
}

TEST(GraphEnvTable, HandleLookupsFallBackToTheDefault) {
  GraphEnvironmentTable t;
  t.slot(0).handle = 0x500;
  GraphEnvConfig c;
  c.priority = 400;
  c.handle = 0x400;
  registerUnderSlotMutex(t, c);
  EXPECT_EQ(t.getGraphEnvHandle(2), 0x400u);
  EXPECT_EQ(t.getGraphEnvHandle(4), 0x500u) << "a free slot reads the default's handle";
  EXPECT_EQ(t.getGraphEnvHandle(1001), 0x500u);
  EXPECT_EQ(t.getDefaultGraphEnvHandle(), 0x500u);
  t.unsetDefaultGraphEnvironment();
  EXPECT_EQ(t.defaultSlot(), 1001u);
  EXPECT_EQ(t.getDefaultGraphEnvHandle(), 0u);
  EXPECT_EQ(t.getGraphEnvHandle(4), 0u);
  EXPECT_EQ(t.getGraphEnvHandle(2), 0x400u);
}

TEST(GraphEnvTable, UnsetWithoutDefaultDoesNothing) {
  zp_test::OrmandLogCapture log(4);
  GraphEnvironmentTable t;
  t.unsetDefaultGraphEnvironment();
  EXPECT_EQ(log.count(" <V> Unset default graph environment 0\n"), 1u);
  log.clear();
  t.unsetDefaultGraphEnvironment();
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(t.slotsInUse(), 0u);
}

TEST(GraphEnvTable, DestructionLogsTheCountThenClears) {
  zp_test::OrmandLogCapture log(4);
  auto t = std::make_unique<GraphEnvironmentTable>();
  GraphEnvConfig c;
  c.priority = 50;
  registerUnderSlotMutex(*t, c);
  c.priority = 150;
  registerUnderSlotMutex(*t, c);
  t->slot(5).refCount.fetch_add(2);
  log.clear();
  t.reset();
  auto texts = log.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), " <W> Destroying graph env with 3 registered graph envs\n");
  EXPECT_TRUE(log.contains(" <V> Removed graph env 6 from registry. 2 remaining in registry\n"));
  EXPECT_TRUE(log.contains(" <V> Unset default graph environment 0\n"));
  EXPECT_EQ(texts.back(), " <V> Cleared graph environments registry\n");
}

TEST(GraphEnvTable, DestroyingAnEmptyTableDoesNotWarn) {
  zp_test::OrmandLogCapture log(4);
  auto t = std::make_unique<GraphEnvironmentTable>();
  t->clearGraphEnvironments();
  EXPECT_EQ(t->slotsInUse(), 0u);
  log.clear();
  t.reset();
  EXPECT_EQ(log.count(" <W> Destroying graph env with"), 0u);
}

}  // namespace
}  // namespace graph_env_table_test

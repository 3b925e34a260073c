// The shared buffer of a context group: allocated once, rounded to its
// alignment, handed to every graph of the group, freed with the last member.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_graph.h"
#include "backend/router/router.h"
#include "tests/support/ormand_log_capture.h"

namespace router_groups_test {
namespace {

using namespace zelto::pexil;

constexpr uint64_t MiB = uint64_t{1} << 20;
const zelto::PexilDeviceKey kKey{1, 2, 3};

struct GroupBuffer : ::testing::Test {
  // A group of `size` bytes with context 5 in it.
  uint32_t group(uint64_t size, uint32_t id = 5) {
    router.vtcmBackupGroups().registerVtcmBackupBuffer(id, id, size, ContextGroupRegistry::kNoPriority);
    return id;
  }
  uint64_t acquire(uint32_t id, const char* name, const char* value, uint64_t alignment, uint32_t context = 5) {
    return router.acquireGroupBuffer(router.vtcmBackupGroups(), id, kKey, context, 2, graph, name, value, alignment,
                                     args);
  }
  void leave(uint32_t id, uint32_t context = 5) { router.removeContextFromGroup(router.vtcmBackupGroups(), id, kKey, context); }

  zp_test::OrmandLogCapture log{5};
  RouterOrmand router;
  object::PexilGraph graph{"g", 0, 0};
  std::vector<GraphDeserArg> args;
};

TEST_F(GroupBuffer, SizeRoundsUpToTheAlignment) {
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t alignment;
    uint64_t allocated;
  };
  const Case cases[] = {
      {"3 MiB + 1 to 2 MiB", 3 * MiB + 1, 2, 4 * MiB},
      {"no alignment", 3 * MiB + 1, 0, 3 * MiB + 1},
      {"already aligned", 4 * MiB, 2, 4 * MiB},
      {"alignment of 3 MiB", 4 * MiB, 3, 6 * MiB},
      {"alignment 2^44 is ignored", 1000, uint64_t{1} << 44, 1000},
  };
  for (const Case& k : cases) {
    args.clear();
    const uint32_t id = group(k.size);
    ASSERT_EQ(acquire(id, nullptr, nullptr, k.alignment), 0u) << k.what;
    EXPECT_EQ(router.vtcmBackupGroups().getGroupBufferSize(id), k.allocated) << k.what;
    ASSERT_EQ(args.size(), 1u) << k.what;
    EXPECT_EQ(args[0].tag, 2u);
    EXPECT_EQ(args[0].iov.length, k.allocated) << k.what;
    EXPECT_NE(args[0].iov.address, 0u) << k.what;
    // The whole size is there to write.
    std::memset(reinterpret_cast<void*>(uintptr_t(args[0].iov.address)), 0xA5, size_t(k.allocated));
    leave(id);
    EXPECT_FALSE(router.vtcmBackupGroups().hasGroup(id)) << k.what;
  }
  EXPECT_EQ(log.count(" <V> Free shared buffer 0x"), std::size(cases));
}

TEST_F(GroupBuffer, SizesTheAllocatorCannotGiveAreRefused) {
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t alignment;
    uint64_t stored;
  };
  const Case cases[] = {
      {"2^32", uint64_t{1} << 32, 0, uint64_t{1} << 32},
      {"2^62", uint64_t{1} << 62, 2, uint64_t{1} << 62},
      {"rounding would wrap", ~uint64_t{0} - 1, 2, ~uint64_t{0} - 1},
  };
  for (const Case& k : cases) {
    log.clear();
    const uint32_t id = group(k.size);
    EXPECT_EQ(acquire(id, "deser_share_spill_fill", "1", k.alignment), 1002u) << k.what;
    EXPECT_TRUE(log.contains(" <E> Failed to allocate shared buffer of size " + std::to_string(k.stored) +
                             " for ContextGroup 5\n"))
        << k.what;
    EXPECT_TRUE(args.empty()) << k.what;
    EXPECT_TRUE(graph.initOptionViews().empty()) << k.what;
    EXPECT_FALSE(router.vtcmBackupGroups().isGroupBufferAllocated(id)) << k.what;
    leave(id);
  }
}

TEST_F(GroupBuffer, LaterGraphsReuseTheBuffer) {
  const uint32_t id = group(MiB);
  ASSERT_EQ(acquire(id, "deser_share_spill_fill", "1", 2), 0u);
  ASSERT_EQ(acquire(id, "deser_share_spill_fill", "1", 2, 6), 0u);
  EXPECT_EQ(log.count(" <V> Allocate shared buffer for ContextGroup 5\n"), 1u);
  EXPECT_EQ(log.count(" <V> Shared buffer for ContextGroup 5 has already been allocated\n"), 1u);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(std::memcmp(&args[0], &args[1], sizeof(GraphDeserArg)), 0);
  EXPECT_EQ(graph.initOptionViews().size(), 2u);
  // A member leaving keeps the buffer; the last one frees it.
  leave(id, 5);
  EXPECT_TRUE(router.vtcmBackupGroups().hasGroup(id));
  EXPECT_EQ(log.count(" <V> Free shared buffer 0x"), 0u);
  leave(id, 6);
  EXPECT_FALSE(router.vtcmBackupGroups().hasGroup(id));
  EXPECT_EQ(log.count(" <V> Free shared buffer 0x"), 1u);
  EXPECT_EQ(log.count(" <V> Remove ContextGroup 5 as all contexts are freed\n"), 1u);
}

TEST_F(GroupBuffer, ThreadsOfOneGroupAllocateOnce) {
  const uint32_t id = group(64 * 1024);
  constexpr int kThreads = 4;
  object::PexilGraph graphs[kThreads] = {{"a", 0, 0}, {"b", 0, 0}, {"c", 0, 0}, {"d", 0, 0}};
  std::vector<GraphDeserArg> lists[kThreads];
  uint64_t results[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      results[i] = router.acquireGroupBuffer(router.vtcmBackupGroups(), id, kKey, 10 + i, 8, graphs[i], nullptr,
                                             nullptr, 0, lists[i]);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.count(" <V> Allocate shared buffer for ContextGroup 5\n"), 1u);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], 0u);
    ASSERT_EQ(lists[i].size(), 1u);
    EXPECT_EQ(lists[i][0].iov.address, lists[0][0].iov.address);
  }
  leave(id, 5);
  for (int i = 0; i < kThreads; ++i) leave(id, 10 + i);
  EXPECT_EQ(log.count(" <V> Free shared buffer 0x"), 1u);
}

TEST_F(GroupBuffer, OptionNeedsBothNameAndValue) {
  struct Case {
    const char* name;
    const char* value;
    size_t views;
  };
  const Case cases[] = {{"deser_share_spill_fill", nullptr, 0}, {nullptr, "1", 0}, {"deser_share_spill_fill", "1", 1}};
  for (const Case& k : cases) {
    graph.initOptionViews().clear();
    args.clear();
    const uint32_t id = group(4096);
    ASSERT_EQ(acquire(id, k.name, k.value, 0), 0u);
    EXPECT_EQ(graph.initOptionViews().size(), k.views);
    EXPECT_EQ(args.size(), 1u);
    leave(id);
  }
}

TEST(GraphInitOptionView, CopiesBothTextsWithTheirTerminators) {
  std::string name = "deser_share_spill_fill", value = "1";
  OwnedInitOptionView v = makeGraphInitOptionView(name.c_str(), value.c_str());
  name[0] = 'X';
  value[0] = '9';
  EXPECT_STREQ(v.name.get(), "deser_share_spill_fill");
  EXPECT_STREQ(v.value.get(), "1");
  EXPECT_EQ(v.nameSize, 23u);
  EXPECT_EQ(v.valueSize, 2u);
  OwnedInitOptionView empty = makeGraphInitOptionView("", "");
  EXPECT_EQ(empty.nameSize, 1u);
  EXPECT_EQ(empty.valueSize, 1u);
}

TEST(ContextSettingU64, StoresWithTheGivenStatus) {
  zp_test::OrmandLogCapture log(5);
  object::PexilContext c;
  EXPECT_EQ(c.settings().getStatus(7), uint32_t(UNSET));
  c.setSettingU64(7, 5, DEFAULT);
  EXPECT_EQ(c.settings().getStatus(7), uint32_t(DEFAULT));
  c.setSettingU64(7, (uint64_t{1} << 62) + 3, OVERRIDE);
  EXPECT_EQ(c.getSetting<unsigned long long>(7), (uint64_t{1} << 62) + 3);
  EXPECT_EQ(c.settings().getStatus(7), uint32_t(OVERRIDE));
  // A default no longer replaces it.
  c.setSettingU64(7, 9, DEFAULT);
  EXPECT_EQ(c.getSetting<unsigned long long>(7), (uint64_t{1} << 62) + 3);
  EXPECT_TRUE(log.contains(" <W> Attempted to set a default value of type "));
}

}  // namespace
}  // namespace router_groups_test

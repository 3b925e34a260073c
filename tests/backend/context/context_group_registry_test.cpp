#include "backend/context/context_group_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "backend/objects/dsp_lock.h"
#include "tests/support/ormand_log_capture.h"

namespace context_group_registry_test {
namespace {

using zelto::pexil::ContextGroupRegistry;
using zelto::pexil::DevKey;
using zelto::pexil::ContextGroup;
using zelto::pexil::DevKeyHash;
constexpr uint32_t kNone = ContextGroupRegistry::kNoPriority;

// One registry per case; each case runs its steps and checks what it must.
struct Case {
  const char* name;
  std::function<void(ContextGroupRegistry&, zp_test::OrmandLogCapture&)> run;
};

TEST(ContextGroupRegistry, EdgeCases) {
  const DevKey dev{1, 2, 3};
  const std::vector<Case> cases = {
      {"join a group without priority",
       [](ContextGroupRegistry& r, zp_test::OrmandLogCapture&) {
         EXPECT_EQ(r.registerSpillFillBuffer(0, 7, 4096, kNone), 0u);
         EXPECT_TRUE(r.hasGroup(7));
         EXPECT_FALSE(r.getGroupPriority(7).has_value());
         EXPECT_EQ(r.registerSpillFillBuffer(7, 8, 4096, 2), 0u);
         EXPECT_EQ(r.registerSpillFillBuffer(7, 9, 4096, 2), 0u);
         EXPECT_EQ(r.getGroup(7).contexts, (std::set<uint32_t>{7, 8, 9}));
         // Slots in registration order.
         EXPECT_EQ(r.getPhysAddrOffset(7), 0u);
         EXPECT_EQ(r.getPhysAddrOffset(8), 1u);
         EXPECT_EQ(r.getPhysAddrOffset(9), 2u);
         uint32_t g = 0;
         EXPECT_TRUE(r.findGroupOfContext(9, g));
         EXPECT_EQ(g, 7u);
       }},
      {"priority mismatch leaves the registry unchanged",
       [](ContextGroupRegistry& r, zp_test::OrmandLogCapture& log) {
         ASSERT_EQ(r.registerSpillFillBuffer(0, 3, 4096, 1), 0u);
         EXPECT_EQ(r.registerSpillFillBuffer(3, 4, 4096, 2), 5000u);
         EXPECT_TRUE(log.contains(
             " <E> Context group priority mismatch! Expected priority 1, attempted priority 2\n"));
         EXPECT_EQ(r.getGroup(3).contexts, (std::set<uint32_t>{3}));
         uint32_t g = 0;
         EXPECT_FALSE(r.findGroupOfContext(4, g));
         EXPECT_EQ(r.registerSpillFillBuffer(3, 5, 4096, 1), 0u);
         EXPECT_EQ(r.getPhysAddrOffset(5), 1u);
       }},
      {"size mismatch warns and keeps the group's size",
       [](ContextGroupRegistry& r, zp_test::OrmandLogCapture& log) {
         ASSERT_EQ(r.registerSpillFillBuffer(0, 1, 4096, kNone), 0u);
         EXPECT_EQ(r.registerSpillFillBuffer(1, 2, 8192, kNone), 0u);
         EXPECT_EQ(log.count(" <W> Mismatch with passed spill-fill buffer size. Using size 4096\n"), 1u);
         EXPECT_EQ(r.registerSpillFillBuffer(1, 3, 0, kNone), 0u);
         EXPECT_EQ(log.count("Mismatch"), 1u);
         EXPECT_EQ(r.getGroupBufferSize(1), 4096u);
       }},
      {"refusals",
       [](ContextGroupRegistry& r, zp_test::OrmandLogCapture& log) {
         EXPECT_EQ(r.registerSpillFillBuffer(0, 5, 0, 1), 5010u);
         EXPECT_TRUE(log.contains("the spill-fill buffer size should not be 0"));
         EXPECT_EQ(r.registerSpillFillBuffer(42, 5, 16, 1), 5010u);
         EXPECT_TRUE(log.contains(" <E> Context group 42 does not exist!\n"));
         EXPECT_EQ(r.groupCount(), 0u);
       }},
      {"unknown context has offset 0",
       [](ContextGroupRegistry& r, zp_test::OrmandLogCapture& log) {
         EXPECT_EQ(r.getPhysAddrOffset(77), 0u);
         EXPECT_TRUE(log.contains(" <E> Context Id 77 has no physical address offset\n"));
         uint32_t g = 0;
         EXPECT_FALSE(r.findGroupOfContext(77, g));
         EXPECT_TRUE(log.contains(" <V> No groupId found for this context:0x4d\n"));
       }},
      {"device keys differing in device id only",
       [](ContextGroupRegistry& r, zp_test::OrmandLogCapture&) {
         const DevKey a{1, 2, 3}, b{9, 2, 3};
         EXPECT_EQ(DevKeyHash{}(a), DevKeyHash{}(b));
         EXPECT_EQ(DevKeyHash{}(a), 3u | (2u << 8));
         ASSERT_EQ(r.registerSpillFillBuffer(0, 1, 64, kNone), 0u);
         r.addDevice(1, 0x1000, 1, a);
         r.addDevice(1, 0x2000, 1, b);
         EXPECT_EQ(r.getGroup(1).devices.size(), 2u);
         EXPECT_EQ(r.getDeviceBuffer(1, a), 0x1000u);
         EXPECT_EQ(r.getDeviceBuffer(1, b), 0x2000u);
       }},
      {"removeContext for an unknown device",
       [dev](ContextGroupRegistry& r, zp_test::OrmandLogCapture& log) {
         ASSERT_EQ(r.registerSpillFillBuffer(0, 1, 64, kNone), 0u);
         ASSERT_EQ(r.registerSpillFillBuffer(1, 2, 64, kNone), 0u);
         r.addDevice(1, 0x1000, 2, dev);
         r.removeContext(1, 2, DevKey{5, 5, 5});
         EXPECT_EQ(r.getGroup(1).contexts, (std::set<uint32_t>{1}));
         EXPECT_EQ(r.getGroup(1).devices.at(dev).ctxList, (std::set<uint32_t>{2}));
         EXPECT_FALSE(log.contains("in device"));
         r.removeContext(1, 2, dev);
         EXPECT_TRUE(r.isDeviceEmpty(1, dev));
         EXPECT_TRUE(log.contains(
             " <V> Deleted context 2 info from ContextGroup 1 in device (deviceId 1, coreId 2, pdId 3)\n"));
         // The context keeps its group and slot entries.
         uint32_t g = 0;
         EXPECT_TRUE(r.findGroupOfContext(2, g));
         EXPECT_EQ(r.getPhysAddrOffset(2), 1u);
         r.removeContext(99, 1, dev);  // absent group: nothing
       }},
      {"VTCM registrations create groups without checks",
       [](ContextGroupRegistry& r, zp_test::OrmandLogCapture& log) {
         r.registerVtcmBackupBuffer(5, 5, 1024, 3);
         EXPECT_TRUE(log.contains(
             " <V> Register a new VTCM backup buffer for groupId 5, contextId 5, buffer size 1024, priority 3\n"));
         r.registerVtcmBackupBuffer(6, 4, 1024, 3);
         EXPECT_TRUE(log.contains(" <V> Register to an existing VTCM backup buffer for groupId 6, contextId 4"));
         EXPECT_TRUE(r.hasGroup(6));
         r.registerVtcmContext(6, 8, 2048, 9);
         EXPECT_TRUE(log.contains(" <V> Register to an existing VTCM context for groupId 6, contextId 8, request "
                                  "vtcm size 2048, priority 9\n"));
         EXPECT_EQ(r.getGroupPriority(6), std::optional<uint32_t>(3));
         EXPECT_EQ(r.getPhysAddrOffset(8), 1u);
       }},
      {"FWL groups",
       [](ContextGroupRegistry& r, zp_test::OrmandLogCapture& log) {
         r.registerFwlGroupContext(0, 11, {1, 2, 3});
         EXPECT_TRUE(log.contains(" <V> FWL: registered group context 11 with 3 fwlSpillFillSizes entries\n"));
         r.registerFwlGroupContext(11, 12, {9});
         EXPECT_TRUE(log.contains(" <V> FWL: added context 12 to group 11\n"));
         EXPECT_EQ(r.getGroup(11).fwlSpillFillSizes, (std::vector<uint64_t>{1, 2, 3}));
         EXPECT_FALSE(r.getGroupPriority(11).has_value());
       }},
      {"queries that insert and those that do not",
       [dev](ContextGroupRegistry& r, zp_test::OrmandLogCapture& log) {
         EXPECT_EQ(r.getGroupBufferSize(4), 0u);
         EXPECT_FALSE(r.hasGroup(4));
         EXPECT_FALSE(r.hasDevice(4, dev));
         EXPECT_EQ(r.getDeviceBuffer(4, dev), 0u);
         EXPECT_FALSE(r.isDeviceBufferAllocated(4, dev));
         EXPECT_TRUE(log.contains(" <E> The buffer is not allocated!\n"));
         EXPECT_FALSE(r.hasGroup(4));
         EXPECT_TRUE(r.isGroupEmpty(4));
         EXPECT_TRUE(r.hasGroup(4));
         EXPECT_FALSE(r.hasDeviceBuffer(4, dev));
         EXPECT_TRUE(r.hasDevice(4, dev));
       }},
      {"shared weights",
       [dev](ContextGroupRegistry& r, zp_test::OrmandLogCapture& log) {
         r.registerSharedWeightsGroup(20, 0xA000, 512, dev);
         r.registerSharedWeightsGroup(20, 0xB000, 1, dev);
         EXPECT_TRUE(log.contains(" <E> Group Id 20 for shared weights already exists\n"));
         EXPECT_EQ(r.getSharedWeights(20, dev).size, 512u);
         EXPECT_EQ(r.getSharedWeights(20, dev).bufferAddress, 0xA000u);
         const DevKey other{2, 0, 0};
         EXPECT_EQ(r.getSharedWeights(20, other).size, 0u);
         r.addSharedWeightsDevice(20, 0xC000, other);
         EXPECT_EQ(r.getSharedWeightsBuffer(20, other), 0xC000u);
         r.addSharedWeightsDevice(21, 0xC000, other);
         EXPECT_TRUE(log.contains(" <E> Group Id 21 for shared weights does not exist!\n"));
         EXPECT_EQ(r.getSharedWeightsBuffer(21, other), 0u);
         EXPECT_TRUE(log.contains(" <E> Group Id 21 for shared weights does not exists\n"));
         EXPECT_TRUE(r.getGroup(20).contexts.empty());
       }},
      {"removeGroup releases the owned buffer",
       [](ContextGroupRegistry& r, zp_test::OrmandLogCapture&) {
         static int released = 0;
         released = 0;
         ASSERT_EQ(r.registerSpillFillBuffer(0, 1, 64, kNone), 0u);
         r.getGroup(1).ownedBuffer = zelto::pexil::OwnedBuffer(&released, [](void* p) { ++*static_cast<int*>(p); });
         r.removeGroup(1);
         EXPECT_EQ(released, 1);
         EXPECT_FALSE(r.hasGroup(1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zp_test::OrmandLogCapture log(5);
    ContextGroupRegistry r;
    c.run(r, log);
  }
}

// Loader-like use from many threads: join a shared group (or create one when
// it is gone), allocate its buffer on first use, then release under one lock.
TEST(ContextGroupRegistry, ThreadsShareGroups) {
  ContextGroupRegistry r;
  constexpr int kThreads = 8, kRounds = 300, kSlots = 4;
  std::atomic<uint32_t> slots[kSlots] = {};
  std::atomic<int> failures{0};
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const DevKey dev{0, 0, static_cast<uint32_t>(t % 2)};
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t c = 1 + static_cast<uint32_t>(t * kRounds + i);
        std::atomic<uint32_t>& slot = slots[(t + i) % kSlots];
        uint32_t g = slot.load();
        if (g == 0 || r.registerSpillFillBuffer(g, c, 4096, kNone) != 0) {
          if (r.registerSpillFillBuffer(0, c, 4096, kNone) != 0) ++failures;
          g = c;
          slot.store(c);
        }
        {
          zelto::DspLock hold(r.mutex());
          uint32_t found = 0;
          if (!r.findGroupOfContext(c, found) || found != g || !r.hasGroup(g) || r.getGroupBufferSize(g) != 4096 ||
              !r.getGroup(g).contexts.count(c))
            ++failures;
          seen[t].emplace_back(g, r.getPhysAddrOffset(c));
          if (!r.isGroupBufferAllocated(g)) {
            ContextGroup& group = r.getGroup(g);
            auto* buffer = new uint8_t[64];
            group.ownedBuffer = zelto::pexil::OwnedBuffer(buffer, [](void* p) { delete[] static_cast<uint8_t*>(p); });
            group.sharedBuffer = buffer;
            group.isSharedBufferAllocated = true;
          }
          if (!r.hasDevice(g, dev))
            r.addDevice(g, reinterpret_cast<uintptr_t>(r.getGroup(g).sharedBuffer), c, dev);
          else
            r.addContextToDevice(g, c, dev);
          if (!r.isDeviceBufferAllocated(g, dev)) ++failures;
        }
        std::this_thread::yield();
        {
          zelto::DspLock hold(r.mutex());
          r.removeContextFromDevice(g, c, dev);
          r.removeContext(g, c, dev);
          if (r.isGroupEmpty(g)) {
            r.removeDevice(g, DevKey{0, 0, 0});
            r.removeDevice(g, DevKey{0, 0, 1});
            r.removeGroup(g);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::map<uint32_t, std::set<uint64_t>> slotsOf;
  size_t total = 0;
  for (const auto& v : seen)
    for (const auto& [g, s] : v) {
      EXPECT_TRUE(slotsOf[g].insert(s).second) << "group " << g << " slot " << s;
      ++total;
    }
  EXPECT_EQ(total, size_t{kThreads} * kRounds);
  EXPECT_EQ(r.groupCount(), 0u);
}

}  // namespace
}  // namespace context_group_registry_test

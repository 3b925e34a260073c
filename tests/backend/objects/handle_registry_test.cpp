/*
 * Checks a registry that owns objects and hands out integer handles for them. Counted raises and
 * lowers two global counters, which the fixture zeroes before a test, so the tests can check that
 * objects die exactly when they should as well as which handle comes back. Handle 0 stands for a
 * refused add throughout.
 */
#include "backend/objects/handle_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/ormand_log_capture.h"

namespace handle_registry_test {
namespace {

using zelto::HandleRegistry;

std::atomic<int> g_live{0};
std::atomic<int> g_destroyed{0};

// The implicit copy constructor leaves g_live alone while a copy's destructor still lowers it, so
// a stray copy made inside the registry shows up as a wrong count.
struct Counted {
  explicit Counted(int v = 0) : value(v) { ++g_live; }
  ~Counted() {
    --g_live;
    ++g_destroyed;
  }
  int value;
};

class HandleRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live = 0;
    g_destroyed = 0;
  }
};

TEST_F(HandleRegistryTest, ReusesTheSmallestHandleAndRestartsWhenEmptied) {
  HandleRegistry<Counted> r;
  EXPECT_EQ(r.add(10), 1u);
  EXPECT_EQ(r.add(20), 2u);
  r.remove(1);
  EXPECT_EQ(r.get(1), nullptr);
  // The released 1 is preferred to the unused 3; 3 comes up only once no released handle is left.
  EXPECT_EQ(r.add(30), 1u);
  EXPECT_EQ(r.get(1)->value, 30);
  EXPECT_EQ(r.add(40), 3u);
  EXPECT_EQ(r.add(50), 4u);
  r.remove(3);
  r.remove(4);
  r.remove(2);
  r.remove(1);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.add(60), 1u) << "an emptied registry forgets the released 2, 3 and 4";
  EXPECT_EQ(r.add(70), 2u);
}

TEST_F(HandleRegistryTest, ForeignTagBitsAreRefused) {
  HandleRegistry<Counted> r;
  ASSERT_EQ(r.add(1), 1u);
  // All three values hold 1 in their low 24 bits and differ in bits 24 to 27. A lookup that masked
  // those bits off would find handle 1, and remove would destroy its object.
  for (unsigned h : {0x01000001u, 0x08000001u, 0x0F000001u}) {
    EXPECT_FALSE(r.contains(h)) << std::hex << h;
    EXPECT_EQ(r.get(h), nullptr) << std::hex << h;
    r.remove(h);
    EXPECT_TRUE(r.contains(1)) << "remove of " << std::hex << h << " must not reach handle 1";
  }
  EXPECT_FALSE(r.contains(2));
  r.remove(2);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(g_destroyed.load(), 0);

  HandleRegistry<Counted, unsigned long long> r64;
  ASSERT_EQ(r64.add(1), 1u);
  EXPECT_TRUE(r64.contains(1));
  // With 64-bit handles the refused bits sit higher: here bit 56, then bit 59.
  EXPECT_FALSE(r64.contains(1 | (1ull << 56)));
  EXPECT_FALSE(r64.contains(1 | (8ull << 56)));
  EXPECT_TRUE(r64.contains(1) && r64.get(1 | (1ull << 24)) == nullptr) << "bit 24 is an ordinary bit of 64-bit handles";
}

TEST_F(HandleRegistryTest, AddWithHandleReservesItAndKeepsAnExistingObject) {
  HandleRegistry<Counted> r;
  EXPECT_EQ(r.addWithHandle(10, 1), 10u);
  // An imposed handle moves the counter past itself, so the next add continues at 11.
  EXPECT_EQ(r.add(2), 11u);
  EXPECT_EQ(r.addWithHandle(10, 3), 10u);
  // The second call returns 10 as if it had succeeded, but its value 3 is dropped: a caller can't
  // tell from the handle whether its object was kept.
  EXPECT_EQ(r.get(10)->value, 1);
  EXPECT_EQ(g_live.load(), 2);
  EXPECT_EQ(r.add(4), 12u);
}

TEST_F(HandleRegistryTest, AnExhaustedRegistryInsertsNothing) {
  zp_test::OrmandLogCapture log(1);
  HandleRegistry<Counted> r;
  // 16777215 is 2^24 - 1, the last key below the tag bits. The key after it would need bit 24, so
  // the following add has nothing to give.
  r.addWithHandle(16777215u, 1);
  EXPECT_EQ(r.add(2), 0u);
  EXPECT_EQ(log.count(" <E> No key available\n"), 1u);
  EXPECT_EQ(log.count(" <E> BoundedRecyclingKeyManager: m_nextKey exceeds usable key space due to reserved bits.\n"),
            1u);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(g_live.load(), 1);
}

// An imposed handle at the top of the range wraps the next key; the key that
// then comes up may name a registered object, and add must not return it.
TEST_F(HandleRegistryTest, AddNeverReturnsAnotherObjectsHandle) {
  zp_test::OrmandLogCapture log(1);
  HandleRegistry<Counted> r;
  ASSERT_EQ(r.addWithHandle(1, 11), 1u);
  // Only a rewound counter can collide now that imposed handles are checked.
  r.keyManager().presetNextKeyForTest(1);
  EXPECT_EQ(r.add(33), 0u) << "key 1 is taken";
  EXPECT_EQ(r.get(1)->value, 11);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(g_live.load(), 1) << "the refused object is destroyed";
  // The refused add still moved the counter on, so this one gets 2 rather than failing on key 1
  // again.
  EXPECT_EQ(r.add(55), 2u);
  EXPECT_EQ(g_live.load(), 2);
}

TEST_F(HandleRegistryTest, DestroyingARegistryDestroysEachObjectOnce) {
  {
    HandleRegistry<Counted> r;
    for (int i = 0; i < 5; ++i) r.add(i);
    r.remove(3);
    EXPECT_EQ(g_destroyed.load(), 1);
  }
  // Handle 3 died at its removal and the other four with the registry; a total of 6 would mean a
  // double destruction.
  EXPECT_EQ(g_destroyed.load(), 5);
  EXPECT_EQ(g_live.load(), 0);
}

TEST_F(HandleRegistryTest, HandlesAndVisitor) {
  HandleRegistry<Counted> r;
  for (int i = 1; i <= 4; ++i) r.add(i * 100);
  // Sorted before comparing, so the test asks nothing of the order getHandles returns.
  auto hs = r.getHandles();
  std::sort(hs.begin(), hs.end());
  EXPECT_EQ(hs, (std::vector<unsigned>{1, 2, 3, 4}));
  int sum = 0;
  uint64_t keys = 0;
  r.forEach([&](uint64_t k, Counted& c) {
    keys += k;
    sum += c.value;
  });
  EXPECT_EQ(sum, 1000);
  EXPECT_EQ(keys, 10u);
  EXPECT_THROW(r.forEach(std::function<void(uint64_t, Counted&)>()), std::bad_function_call);
  EXPECT_EQ(r.add(5), 5u) << "the registry is usable after the throw (its mutex was released)";
}

// Eight threads adding and removing: no two live objects share a handle, and
// every object is destroyed by the end.
TEST_F(HandleRegistryTest, ThreadsAddingAndRemoving) {
  std::set<unsigned> live;
  std::mutex liveMutex;
  std::atomic<int> duplicates{0};
  {
    HandleRegistry<Counted> r;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        std::vector<unsigned> mine;
        for (int i = 0; i < 200; ++i) {
          unsigned h = r.add(t);
          {
            std::lock_guard<std::mutex> g(liveMutex);
            if (h == 0 || !live.insert(h).second) ++duplicates;
          }
          mine.push_back(h);
          // Runs at i = 2, 5, ... 197, which is 66 removals per thread and leaves 134 handles for
          // the final loop.
          if (i % 3 == 2) {
            unsigned victim = mine.front();
            mine.erase(mine.begin());
            {
              std::lock_guard<std::mutex> g(liveMutex);
              // Must come before r.remove: once released, the handle may go to another thread at
              // once, and its insert would count a false duplicate if the old entry were still
              // there.
              live.erase(victim);
            }
            r.remove(victim);
          }
        }
        for (unsigned h : mine) {
          {
            std::lock_guard<std::mutex> g(liveMutex);
            live.erase(h);
          }
          r.remove(h);
        }
      });
    for (auto& th : ts) th.join();
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.add(0), 1u);
  }
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(g_live.load(), 0);
  // The extra one is the object added after the join to show that numbering restarts at 1.
  EXPECT_EQ(g_destroyed.load(), 8 * 200 + 1);
}

}  // namespace
}  // namespace handle_registry_test

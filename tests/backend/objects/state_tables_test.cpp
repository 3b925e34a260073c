#include "backend/objects/state_tables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backend/objects/dsp_lock.h"
#include "tests/support/ormand_log_capture.h"

namespace state_tables_test {
namespace {

using namespace zelto::pexil;

TEST(StateTables, AddAsyncFeature) {
  zp_test::OrmandLogCapture log(4);
  AsyncFeatureMap m;
  const struct {
    uint32_t id;
    bool value;
    uint64_t status;
  } calls[] = {{5, true, 1004}, {7, false, 1004}, {0, true, 1004}, {6, true, 0}, {6, false, 0}, {7, true, 1004}};
  for (auto c : calls) EXPECT_EQ(addAsyncFeature(m, c.id, c.value), c.status) << c.id;
  EXPECT_EQ(log.count(" <E> Feature not found in the supported list for async execute\n"), 4u);
  EXPECT_EQ(log.count(" <V> Adding feature 6 with value true\n"), 1u);
  EXPECT_EQ(log.count(" <V> Adding feature 6 with value false\n"), 0u);
  ASSERT_EQ(m.entries().size(), 1u);
  EXPECT_TRUE(m.entries().at(6)) << "the first flag stays";
}

TEST(StateTables, LoadedGraphArrays) {
  LoadedGraph g(0x10, 0x20, 3, 0);
  EXPECT_EQ(g.coreGraphHandle, 0x10u);
  EXPECT_EQ(g.envHandle, 0x20u);
  EXPECT_EQ(g.priority, 100u);
  EXPECT_EQ(g.vtcmRelease, 0u);
  EXPECT_EQ(g.coreId, 0u);
  EXPECT_EQ(g.multicoreContextId, 0u);
  EXPECT_EQ(g.inputRecordWords.size(), 3u);
  EXPECT_EQ(g.inputRecords.size(), 3u);
  EXPECT_TRUE(g.outputRecordWords.empty());
  EXPECT_TRUE(g.outputRecords.empty());
  for (auto& r : g.inputRecords) EXPECT_EQ(r.data, nullptr);
  EXPECT_FALSE(g.removed());
}

TEST(StateTables, LoadedGraphVariantsAreFoundInKeyOrder) {
  LoadedGraphTable t;
  EXPECT_TRUE(t.insert({1, 2, 9}, std::make_shared<LoadedGraph>(9, 0, 0, 0)));
  EXPECT_TRUE(t.insert({1, 2, 4}, std::make_shared<LoadedGraph>(4, 0, 0, 0)));
  EXPECT_TRUE(t.insert({1, 3, 0}, std::make_shared<LoadedGraph>(30, 0, 0, 0)));
  EXPECT_FALSE(t.insert({1, 2, 4}, std::make_shared<LoadedGraph>(5, 0, 0, 0)));
  GraphVariantKey k{};
  auto g = t.findFirst(1, 2, &k);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->coreGraphHandle, 4u);
  EXPECT_EQ(k, (GraphVariantKey{1, 2, 4}));
  EXPECT_EQ(t.findFirst(1, 4), nullptr);
  EXPECT_EQ(t.findFirst(0, 2), nullptr);
  EXPECT_EQ(t.find({1, 3, 0})->coreGraphHandle, 30u);
  EXPECT_FALSE(t.erase({7, 7, 7}));
  EXPECT_EQ(t.size(), 3u);
}

// A road that looked a graph up keeps it past its removal and sees the mark.
TEST(StateTables, AHeldLoadedGraphOutlivesItsErasedEntry) {
  LoadedGraphTable t;
  t.insert({5, 6, 0}, std::make_shared<LoadedGraph>(0x66, 0x77, 2, 1));
  std::shared_ptr<LoadedGraph> held = t.findFirst(5, 6);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(t.erase({5, 6, 0}));
  EXPECT_EQ(t.findFirst(5, 6), nullptr);
  {
    LoadedGraph::Use use(*held);
    EXPECT_FALSE(use.live());
  }
  EXPECT_EQ(held->coreGraphHandle, 0x66u);
  EXPECT_EQ(held->outputRecords.size(), 1u);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(StateTables, AHeldAsyncRecordOutlivesItsErasedEntry) {
  AsyncGraphTimeoutMap m;
  EXPECT_TRUE(m.insert(42));
  EXPECT_FALSE(m.insert(42));
  auto rec = m.find(42);
  ASSERT_NE(rec, nullptr);
  {
    zelto::DspLock lock(rec->mutex);
    rec->finished[9] = InferenceRecord{true, true};
  }
  EXPECT_EQ(m.find(42)->finished.size(), 1u) << "inserting again kept the record";
  EXPECT_TRUE(m.erase(42));
  EXPECT_EQ(m.find(42), nullptr);
  zelto::DspLock lock(rec->mutex);
  EXPECT_TRUE(rec->removed());
  EXPECT_EQ(rec->finished.at(9).flag, true);
}

// Users on four threads take graphs and use them under the graph mutex while
// another thread erases them: a user either sees a live graph or the mark,
// never freed memory (the sanitizer build checks that).
TEST(StateTables, LoadedGraphThreadsUseWhileErasing) {
  LoadedGraphTable t;
  constexpr int kGraphs = 64;
  // The test keeps a reference to every graph until the users are joined, so
  // that no graph is destroyed on a user thread: the ordering of that last
  // release comes from the shared count's atomics, which DRD cannot see, and
  // it would report the graph mutex's destruction as a conflict.
  std::vector<std::shared_ptr<LoadedGraph>> keep;
  for (int i = 0; i < kGraphs; ++i) {
    keep.push_back(std::make_shared<LoadedGraph>(uint32_t(i), 0, 4, 4));
    t.insert({1, uint64_t(i), 0}, keep.back());
  }
  std::atomic<bool> done{false};
  std::atomic<int> liveUses{0}, skipped{0};
  std::vector<std::thread> users;
  for (int u = 0; u < 4; ++u)
    users.emplace_back([&, u] {
      int i = u;
      while (!done.load()) {
        auto g = t.findFirst(1, uint64_t(i % kGraphs));
        i += 7;
        if (!g) continue;
        LoadedGraph::Use use(*g);
        if (!use.live()) {
          ++skipped;
          continue;
        }
        g->inputRecordWords[0] += 1;
        ++liveUses;
      }
    });
  std::thread remover([&] {
    for (int i = 0; i < kGraphs; ++i) {
      std::this_thread::yield();
      EXPECT_TRUE(t.erase({1, uint64_t(i), 0}));
    }
    done = true;
  });
  remover.join();
  for (auto& th : users) th.join();
  EXPECT_EQ(t.size(), 0u);
  for (const auto& g : keep) {
    EXPECT_TRUE(g->removed());
    EXPECT_EQ(g.use_count(), 1) << "no user kept a graph";
  }
}

TEST(StateTables, AccessorsReturnOneTableEach) {
  EXPECT_EQ(&getContextVaMap(), &getContextVaMap());
  EXPECT_EQ(&getGraphVaMap(), &getGraphVaMap());
  EXPECT_EQ(&getLoadedGraphTable(), &getLoadedGraphTable());
  EXPECT_EQ(&getAsyncGraphTimeoutMap(), &getAsyncGraphTimeoutMap());
  EXPECT_EQ(&getReservedBufferContexts(), &getReservedBufferContexts());
  GraphVaMap& g = getGraphVaMap();
  zelto::DspLock lock(g.mutex());
  auto& v = g.recordsFor(GraphVaKey{1, 2, 1});
  v.emplace_back();
  EXPECT_EQ(v.back().secondValue, 1u);
  EXPECT_EQ(v.back().fd, -1);
  EXPECT_EQ(v.back().mapMode, 255u);
  EXPECT_TRUE(GraphVaKey({1, 2, 0}) < GraphVaKey({1, 2, 1}));
  EXPECT_TRUE(GraphVaKey({1, 1, 9}) < GraphVaKey({1, 2, 0}));
  g.clear();
}

}  // namespace
}  // namespace state_tables_test

namespace state_tables_test {
namespace {

// A long-running host names ever new inference ids: the finish table keeps the
// last kFinishedKept, whose answers are still asked for, and forgets older ones.
// An execution reads filled() without the lock: every change of a VA map
// leaves it saying whether any key is filed.
TEST(StateTables, TheVaMapsSayWhetherAnyKeyIsFiled) {
  GraphVaMap g;
  ContextVaMap c;
  EXPECT_FALSE(g.filled());
  EXPECT_FALSE(c.filled());
  zelto::DspLock gl(g.mutex());
  zelto::DspLock cl(c.mutex());
  g.recordsFor(GraphVaKey{1, 2, 0}).emplace_back();
  g.recordsFor(GraphVaKey{1, 3, 1});  // filed with no record: still a key
  c.recordsFor(7).emplace_back();
  EXPECT_TRUE(g.filled());
  EXPECT_TRUE(c.filled());
  EXPECT_EQ(g.erase(GraphVaKey{1, 2, 0}), 1u);
  EXPECT_TRUE(g.filled()) << "one key left";
  EXPECT_EQ(g.erase(GraphVaKey{1, 2, 0}), 0u);
  EXPECT_EQ(g.eraseIf([](auto& e) { return e.first.graphId == 3; }), 1u);
  EXPECT_FALSE(g.filled());
  EXPECT_EQ(c.erase(8), 0u);
  EXPECT_TRUE(c.filled());
  EXPECT_EQ(c.erase(7), 1u);
  c.releaseStorageIfEmpty();
  EXPECT_FALSE(c.filled());
  EXPECT_TRUE(c.entries().empty());
  c.recordsFor(9).emplace_back();
  g.recordsFor(GraphVaKey{4, 4, 4}).emplace_back();
  c.clear();
  g.clear();
  EXPECT_FALSE(c.filled());
  EXPECT_FALSE(g.filled());
}

TEST(StateTables, TheFinishTableKeepsTheLastFinishesOfManyInferenceIds) {
  using zelto::pexil::AsyncInferenceState;
  constexpr uint64_t kKept = AsyncInferenceState::kFinishedKept;
  AsyncInferenceState s;
  auto lookupInferenceRecord = [](const auto& table, uint64_t id, bool suffix) {
    auto it = table.find(id);
    return it != table.end() && it->second.uidSuffix == suffix && it->second.flag;
  };
  zelto::DspLock lock(s.mutex);
  constexpr uint64_t kIds = 5 * kKept + 17;
  for (uint64_t id = 1; id <= kIds; ++id) {
    s.recordFinished(id, id % 2 == 0, id % 3 == 0);
    ASSERT_LE(s.finished.size(), kKept) << id;
  }
  EXPECT_EQ(s.finished.size(), kKept);
  for (uint64_t id = kIds - kKept + 1; id <= kIds; ++id) {
    ASSERT_TRUE(lookupInferenceRecord(s.finished, id, id % 2 == 0)) << id;
    EXPECT_EQ(s.finished.at(id).aborted, id % 3 == 0) << id;
  }
  EXPECT_FALSE(lookupInferenceRecord(s.finished, kIds - kKept, (kIds - kKept) % 2 == 0));
  EXPECT_FALSE(lookupInferenceRecord(s.finished, 1, false));

  // One id that starts and finishes again and again leaves no trail that
  // pushes the other records out early.
  for (int i = 0; i < 10 * int(kKept); ++i) {
    s.finished.erase(7);
    s.recordFinished(7, false, false);
  }
  EXPECT_LE(s.finished.size(), kKept);
  EXPECT_TRUE(lookupInferenceRecord(s.finished, 7, false));
  EXPECT_TRUE(lookupInferenceRecord(s.finished, kIds, kIds % 2 == 0));
  // A record already held stays as it is.
  s.recordFinished(kIds, kIds % 2 == 0, !(kIds % 3 == 0));
  EXPECT_EQ(s.finished.at(kIds).aborted, kIds % 3 == 0);
}

}  // namespace
}  // namespace state_tables_test

// Two threads loading graphs while a third removes them: every table holds
// the same graphs throughout, and all are gone at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/backend/loading/load_fixture.h"

namespace load_threads_test {
namespace {

using namespace load_test;

TEST(LoadThreads, TwoLoadersAndARemover) {
  bundle();
  const TableSizes before = tableSizes();
  constexpr uint64_t kPerThread = 6;
  std::vector<std::vector<uint8_t>> messages[2];
  for (uint64_t t = 0; t < 2; ++t)
    for (uint64_t i = 0; i < kPerThread; ++i) {
      LoadMessage m;
      // Ids run 100 to 105 for the first loader and 200 to 205 for the second, so no two loads
      // share a graph id.
      m.info.graphId = 100 * (t + 1) + i;
      m.info.name = "t";
      m.info.tolmThreads = 1001;
      m.info.ioDmaBypass = 1;
      m.info.sarnThreads = 2;
      m.contextId = 0;
      messages[t].push_back(m.bytes());
    }
  std::atomic<int> loaded{0}, failed{0};
  std::atomic<bool> done{false};
  auto loader = [&](int t) {
    for (auto& msg : messages[t]) (send(msg) == 0 ? loaded : failed)++;
  };
  std::atomic<int> removed{0};
  // Sweeps ids that may not be loaded yet; a non-zero status is just not counted, and a later pass
  // tries again.
  std::thread remover([&] {
    while (!done) {
      for (uint64_t t = 0; t < 2; ++t)
        for (uint64_t i = 0; i < kPerThread; ++i)
          if (zelto::pexil::destroyGraph(100 * (t + 1) + i, 0) == 0) ++removed;
      std::this_thread::yield();
    }
  });
  std::thread a(loader, 0), b(loader, 1);
  a.join();
  b.join();
  // Set only after both joins, so removals overlap the loading for as long as it lasts.
  done = true;
  remover.join();
  // A graph loaded after the remover last tried its id is still there; this single-threaded sweep
  // collects it.
  for (uint64_t t = 0; t < 2; ++t)
    for (uint64_t i = 0; i < kPerThread; ++i)
      if (zelto::pexil::destroyGraph(100 * (t + 1) + i, 0) == 0) ++removed;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(loaded.load(), 2 * static_cast<int>(kPerThread));
  // With 12 loads, a graph destroyed twice or lost would make this differ from 12.
  EXPECT_EQ(removed.load(), loaded.load());
  EXPECT_EQ(tableSizes(), before);
}

}  // namespace
}  // namespace load_threads_test

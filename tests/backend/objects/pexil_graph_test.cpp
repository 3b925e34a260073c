/*
 * Exercises PexilGraph mostly on its own: its key manager and wait pool, its settings, and the
 * checks that gate adding nodes, finalizing and executing. The third constructor argument is a
 * depth that sizes the pool and the stack of free keys, with 0 meaning no pool. The settings table
 * is the state that ties much of this together: setters write to it, and tests write entries such
 * as 0 directly to move a graph into the finalized state. Tests that compare handles or ids in
 * keys and messages call setup first, because a new graph has 0 for both.
 */
#include "backend/objects/pexil_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/objects/handle_registry.h"
#include "backend/objects/pexil_tensor.h"
#include "tests/support/ormand_log_capture.h"

namespace pexil_graph_test {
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
  // These keys were not handed out before; releasing them just pushes 1 to 64 onto the free stack.
  // With depth 0 there is no limit to exceed, so 64 pushes log nothing.
  for (int i = 0; i < 64; ++i) g.graphKeys().releaseKey(i + 1);
  EXPECT_EQ(log.count(kGrowth), 0u);
  EXPECT_EQ(g.graphKeys().generateKey(), 64u) << "last released, first out";
}

TEST(PexilGraph, DepthFourWarnsOnceMoreThanFourKeysAreStacked) {
  zp_test::OrmandLogCapture log(2);
  PexilGraph g("g", 7, 4);
  ASSERT_NE(g.waitPool(), nullptr);
  EXPECT_EQ(g.waitPool()->capacity(), 4u);
  // Reserving space may yield more than was asked for, so the allocated size is checked as a lower
  // bound while the depth itself must be exact.
  EXPECT_GE(g.waitPool()->reserved(), 4u);
  auto& keys = g.graphKeys();
  EXPECT_EQ(keys.depth(), 4u);
  EXPECT_GE(keys.stackCapacity(), 4u);
  EXPECT_EQ(keys.generateKey(), 1u);
  // The number of stacked keys is tested before each push. The fifth push sees four, which is not
  // more than the depth; the sixth sees five and warns, and the seventh sees six and warns again.
  for (unsigned long long k = 1; k <= 5; ++k) keys.releaseKey(k);
  EXPECT_EQ(log.count(kGrowth), 0u) << "five pushes onto at most four stacked keys";
  keys.releaseKey(6);
  EXPECT_EQ(log.count(kGrowth), 1u);
  keys.releaseKey(7);
  EXPECT_EQ(log.count(kGrowth), 2u);
  // Key 7 is on top of the stack here, yet the next key is 1: reset drops the stacked keys and
  // restarts the numbering, but keeps the depth and the growth warning.
  keys.reset();
  EXPECT_TRUE(keys.warnsOnGrowth());
  EXPECT_EQ(keys.depth(), 4u);
  EXPECT_EQ(keys.generateKey(), 1u);
}

TEST(PexilGraph, SettingsAreDeclaredAndMutexesWork) {
  PexilGraph g("g", 0, 0);
  const std::set<size_t> undeclared = {22, 23, 26, 27, 29, 30, 31, 34, 35, 36, 41, 42, 43, 44, 45,
                                       51, 52, 53, 54, 57, 58, 59, 60, 61, 63, 64, 65, 66};
  // Of the 67 entries 28 are undeclared with status 0. The other 39 have status 1, and their
  // default values are checked one by one in FreshGraphSettings.
  for (size_t i = 0; i < 67; ++i)
    EXPECT_EQ(g.settings().getStatus(i), undeclared.count(i) ? 0u : 1u) << "entry " << i;
  // The good answer from isValid is 0, so testing it as a boolean would read it backwards.
  EXPECT_EQ(g.mutex().isValid(), 0u);
  EXPECT_EQ(g.keyMutex().isValid(), 0u);
}

// Counts destructions through a pointer to the test's own variable, which therefore has to outlive
// the attachment.
struct Probe : zelto::pexil::object::PexilGraphAttachment {
  explicit Probe(int* n) : n(n) {}
  ~Probe() override { ++*n; }
  int* n;
};

TEST(PexilGraph, RegistryRemovalDestroysTheGraphAndItsAttachment) {
  // Declared before the registry so that it is destroyed after it; an attachment still held at
  // scope end could then write to it without harm.
  int released = 0;
  zelto::HandleRegistry<PexilGraph> r;
  unsigned h = r.add("a", 1u, 4u);
  ASSERT_EQ(h, 1u);
  r.get(h)->setAttachment(std::make_unique<Probe>(&released));
  r.remove(h);
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace pexil_graph_test

namespace pexil_graph_test {
namespace {

using zelto::pexil::object::GraphScopedKey;

TEST(PexilGraph, FreshGraphSettings) {
  PexilGraph g("g", 0, 0);
  const auto& s = g.settings();
  EXPECT_TRUE(g.isEnabled());
  EXPECT_FALSE(g.isLoadSet());
  EXPECT_TRUE(g.isNotFromBinary());
  EXPECT_EQ(g.getPriority(), 100u);
  // The level is what getScope returns. Entries 28, 55 and 56 have level 1, the other rows 0.
  struct Row { size_t entry; unsigned long long value; uint32_t level; };
  const Row numbers[] = {{2, 0, 0}, {8, 0, 0}, {9, 0, 0}, {16, 0, 0}, {28, 100, 1}, {38, 4194304, 0},
                         {39, 0, 0}, {40, 0, 0}, {48, 1, 0}, {55, 0, 1}, {56, 0, 1}};
  for (const Row& r : numbers) {
    EXPECT_EQ(s.get<unsigned long>(r.entry), r.value) << r.entry;
    EXPECT_EQ(s.getScope(r.entry), r.level) << r.entry;
  }
  EXPECT_EQ(s.get<unsigned long long>(46), 0u);
  EXPECT_EQ(s.getScope(46), 1u);
  EXPECT_EQ(s.get<unsigned long long>(47), 1001u);
  for (size_t e : {6u, 13u}) EXPECT_TRUE(s.get<bool>(e)) << e;
  for (size_t e : {0u, 1u, 3u, 4u, 5u, 7u, 10u, 11u, 12u, 14u, 15u, 17u, 18u, 19u, 20u, 21u, 24u, 25u, 32u, 33u,
                   37u, 49u, 50u, 62u})
    EXPECT_FALSE(s.get<bool>(e)) << e;
  for (size_t e : {24u, 25u, 37u, 62u}) EXPECT_EQ(s.getScope(e), 1u) << e;
  // None of these entries is declared, and reading one gives 0 instead of failing.
  for (size_t e : {22u, 23u, 29u, 45u, 66u}) EXPECT_EQ(s.get<unsigned long long>(e), 0u) << e;
  // Constructed members.
  EXPECT_EQ(g.graphHandle(), 0u);
  EXPECT_EQ(g.pexilId(), 0u);
  EXPECT_EQ(g.setupValue32(), -1);
  // The starting hash 2 is one of the values that hasQuantParamsHash treats as no hash, as the
  // QuantParamsHash test shows.
  EXPECT_EQ(g.quantParamsHash(), 2u);
  EXPECT_FALSE(g.isInvalid());
  EXPECT_EQ(g.nodeCount(), 0u);
  EXPECT_TRUE(g.firstList64A().empty());
  EXPECT_EQ(g.totalIoDataSize(), 0u);
}

TEST(PexilGraph, LoadNeedsAnEnabledGraph) {
  zp_test::OrmandLogCapture log(2);
  const char kWarn[] = " <W> Graph is not enabled. Unable to set load to true, setting it to false\n";
  PexilGraph g("g", 0, 0);
  g.setLoad(true);
  EXPECT_TRUE(g.isLoadSet());
  g.setEnabled(false);
  // Turning the load off is fine for a disabled graph; it is the request for true that warns and
  // ends up as false.
  g.setLoad(false);
  EXPECT_EQ(log.count(kWarn), 0u);
  g.setLoad(true);
  EXPECT_FALSE(g.isLoadSet());
  EXPECT_EQ(log.count(kWarn), 1u);
  EXPECT_EQ(g.settings().getStatus(7), uint32_t(OVERRIDE));
}

TEST(PexilGraph, PriorityPassesOnlyValidValues) {
  PexilGraph g("g", 0, 0);
  // Unacceptable values can be stored but read back as 0x7fffffff. The limit of 500 is inclusive,
  // and 120 shows that lying between 0 and 500 is not enough.
  const std::pair<unsigned long, unsigned long> cases[] = {{120, 0x7fffffff}, {0, 0}, {500, 500}, {50, 50},
                                                           {501, 0x7fffffff}, {0x7fffffff, 0x7fffffff}};
  for (auto [stored, read] : cases) {
    g.setPriority(stored);
    EXPECT_EQ(g.getPriority(), read) << stored;
  }
}

TEST(PexilGraph, ClientDefinedConstantsSkipTwoUnderscoreNames) {
  PexilGraph g("g", 0, 0);
  const std::pair<const char*, bool> names[] = {
      {"__synthetic_axis_shim__", false}, {"__", false}, {"", false}, {"_", true},
      {"_a_", true},                      {"a__", true}, {"w", true},
  };
  // Ids follow the table order from 1, so the tracked names get 4, 5, 6 and 7. "a__" is among
  // them, so a closing pair of underscores alone does not hide a name.
  uint32_t id = 1;
  std::set<uint32_t> want;
  for (auto [name, tracked] : names) {
    g.recordConstData(id, 4, 1, name, uint32_t(std::strlen(name)));
    if (tracked) want.insert(id);
    ++id;
  }
  // A second record of an id replaces the first.
  g.recordConstData(1, 9, 0, "mine", 4);
  // Id 1 was skipped under its first name and becomes tracked once "mine" replaces it, giving 1,
  // 4, 5, 6 and 7.
  want.insert(1);
  auto ids = g.getClientDefinedConstNodeIds();
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()), want);
  // Comparing sizes catches a repeated id, which the conversion to a set above would hide.
  EXPECT_EQ(ids.size(), want.size());
  EXPECT_EQ(g.constData().at(1).dataSize, 9u);
  EXPECT_EQ(g.constData().at(1).name, "mine");
  g.recordNodeName(3, "n3", 2);
  g.recordNodeName(3, "n3b", 3);
  // The constants recorded earlier do not count as nodes, and naming node 3 twice counts once.
  EXPECT_EQ(g.nodeCount(), 1u);
  EXPECT_EQ(g.nodeNames().at(3), "n3b");
}

TEST(PexilGraph, ScopedKeysAreLifo) {
  PexilGraph g("g", 0, 0);
  g.setup("g", 1, 0, 9, 0, 0, 0, 5, 0);
  GraphScopedKey k{};
  for (uint64_t want : {1u, 2u, 3u}) {
    g.generateKey(k);
    EXPECT_EQ(k.graphHandle, 9u);
    EXPECT_EQ(k.reserved, 0u);
    EXPECT_EQ(k.key, want);
  }
  // Key 2 is released from the middle while 1 and 3 stay live. The next draw takes it back instead
  // of moving on to 4.
  g.releaseKey({9, 0, 2});
  auto live = g.listKeys();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].key, 1u);
  EXPECT_EQ(live[1].key, 3u);
  g.generateKey(k);
  EXPECT_EQ(k.key, 2u);
}

TEST(PexilGraph, KeyThreadsNeverShareALiveKey) {
  PexilGraph g("g", 0, 16);
  constexpr int kThreads = 8, kRounds = 400;
  std::mutex m;
  std::set<uint64_t> live;
  std::atomic<int> clashes{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      std::vector<GraphScopedKey> mine;
      for (int r = 0; r < kRounds; ++r) {
        GraphScopedKey k{};
        g.generateKey(k);
        {
          std::lock_guard<std::mutex> l(m);
          // A failed insert means that another thread still holds the same key.
          if (!live.insert(k.key).second) ++clashes;
        }
        mine.push_back(k);
        // The two conditions vary the batch size: the rounds release 1 key, then 3, 2, 3, 2 and so
        // on, which mixes fresh and recycled keys. No thread holds more than three at a time.
        if (mine.size() == 3 || r % 5 == 0) {
          for (const auto& h : mine) {
            {
              std::lock_guard<std::mutex> l(m);
              // The key must leave the live set before it is released. In the other order another
              // thread could draw it at once and find it still listed, which would count as a
              // false clash.
              live.erase(h.key);
            }
            g.releaseKey(h);
          }
          mine.clear();
        }
      }
      // Round 398 releases a full batch, so the key drawn in round 399 is left over here. Without
      // this loop listKeys would not be empty at the end.
      for (const auto& h : mine) {
        {
          std::lock_guard<std::mutex> l(m);
          live.erase(h.key);
        }
        g.releaseKey(h);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_TRUE(g.listKeys().empty()) << "every key came back";
}

TEST(PexilGraph, CoreHandleSwapInvalidationAndSetup) {
  PexilGraph g("g", 11, 0);
  g.replaceSavingPrevious(22);
  EXPECT_EQ(g.coreHandle(), 22u);
  EXPECT_EQ(g.previousCoreHandle(), 11u);
  g.restorePrevious();
  EXPECT_EQ(g.coreHandle(), 11u);
  EXPECT_EQ(g.previousCoreHandle(), 0u);
  // Only one earlier handle is remembered. The first restore used it up and left 0, so a second
  // restore puts that 0 in place as the core handle.
  g.restorePrevious();
  EXPECT_EQ(g.coreHandle(), 0u);

  g.setup("net", 7, 70, 3, 1, 2, 4, 123, -5);
  EXPECT_EQ(g.pexilId(), 123u);
  // The second argument is the core handle. With 0 the new id 999 is ignored, while the handle,
  // the device key and the other values are still replaced.
  g.setup("net2", 0, 71, 4, 5, 6, 7, 999, 8);
  EXPECT_EQ(g.pexilId(), 123u) << "no core graph: the id stays";
  EXPECT_EQ(g.coreHandle(), 0u);
  EXPECT_EQ(g.graphHandle(), 4u);
  EXPECT_EQ(g.setupValue64(), 71u);
  EXPECT_EQ(g.setupValue32(), 8);
  EXPECT_EQ(g.deviceKey(), (zelto::PexilDeviceKey{5, 6, 7}));
  g.markInvalid();
  EXPECT_TRUE(g.isInvalid());
  EXPECT_EQ(g.name(), "");
}

TEST(PexilGraph, LifecycleChecks) {
  zp_test::OrmandLogCapture log(1);
  PexilGraph g("g", 1, 0);
  // The handle 6 and the id 60 differ on purpose-built lines below: checkExecute and the repeated
  // finalize report 60, while checkAddNode reports the 6 it is given.
  g.setup("g", 1, 0, 6, 0, 0, 0, 60, 0);
  int buf = 0;
  EXPECT_EQ(g.checkAddNode(6), 0u);
  EXPECT_EQ(g.checkFinalize(), 6022u);
  g.recordNodeName(1, "a", 1);
  EXPECT_EQ(g.checkFinalize(), 0u);
  EXPECT_EQ(g.checkExecute(nullptr, 0, &buf, 1), 6023u);
  // Entry 0 marks the graph as finalized. From here adding nodes and finalizing are refused, and
  // executing becomes possible.
  g.settings().set(0, true, OVERRIDE, 2);
  log.clear();
  EXPECT_EQ(g.checkAddNode(6), 1100u);
  EXPECT_EQ(g.checkFinalize(), 1000u);
  EXPECT_EQ(g.checkExecute(nullptr, 0, &buf, 1), 0u) << "a graph without inputs takes none";
  EXPECT_EQ(g.checkExecute(&buf, 1, nullptr, 1), 6000u);
  EXPECT_EQ(g.checkExecute(&buf, 1, &buf, 0), 6000u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             " <E> Unable to add node, a finalized graph cannot be modified\n",
                             " <E> Graph 60 was finalized already, skipping finalize\n",
                             " <E> No outputs provided. Unable to execute.\n",
                             " <E> No outputs provided. Unable to execute.\n"}));
  zelto::ZeltoTensor d{};
  uint32_t dims[2] = {3, 5};
  d.version = 2;
  d.dataType = 0x0232;  // float32
  d.rank = 2;
  d.dimensions = dims;
  zelto::pexil::object::PexilTensor in(d), out(d);
  g.inputTensors().push_back(&in);
  g.outputTensors().push_back(&out);
  g.outputTensors().push_back(&out);
  // The same call succeeded while the graph had no inputs. Now that it has one, a null input list
  // is refused.
  EXPECT_EQ(g.checkExecute(nullptr, 0, &buf, 1), 6000u);
  // Each tensor takes 3 * 5 * 4 = 60 bytes. One input and two outputs make 180, with the output
  // counted twice because it is listed twice.
  EXPECT_EQ(g.totalIoDataSize(), 3u * 60u);
  g.markInvalid();
  log.clear();
  // Invalid now wins over finalized, which gave 1100 for the same call before.
  EXPECT_EQ(g.checkAddNode(6), 1007u);
  EXPECT_EQ(g.checkExecute(&buf, 1, &buf, 1), 1007u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{" <E> graph 6 is invalid\n", " <E> Graph 60 is invalid\n"}));
}

TEST(PexilGraph, QuantParamsHash) {
  zp_test::OrmandLogCapture log(4);
  PexilGraph g("q", 0, 0);
  // The values 0, 2 and 8 count as no hash. The marker values 4 and 6 set further down do count as
  // one.
  for (auto [hash, has] : std::initializer_list<std::pair<uint64_t, bool>>{
           {0, false}, {2, false}, {8, false}, {4, true}, {6, true}, {1, true}, {7, true}, {13, true}}) {
    g.setQuantParamsHash(hash);
    EXPECT_EQ(g.hasQuantParamsHash(), has) << hash;
  }
  g.setQuantParamsHash(10);
  // Entry 18 is still false, so the call is refused and the hash stays at 10. Passing true
  // overrides this with a warning and stores 4.
  EXPECT_EQ(g.setNuqQuantParamsHash(false), 1100u);
  EXPECT_EQ(g.quantParamsHash(), 10u);
  EXPECT_TRUE(log.contains(" <E> Graph q - it's not NUQ graph but trying to set NUQ quant params hash!\n"));
  EXPECT_EQ(g.setNuqQuantParamsHash(true), 0u);
  EXPECT_EQ(g.quantParamsHash(), 4u);
  EXPECT_TRUE(log.contains(" <W> Graph q - it's not NUQ graph but force to set NUQ quant params hash.\n"));
  g.setNoneQuantParamsHash();
  EXPECT_EQ(g.quantParamsHash(), 6u);
  EXPECT_TRUE(log.contains(" <V> Setting Graph q quant params hash from 4 to none hash 6\n"));
  // With entry 18 set the graph passes as NUQ, so the same unforced call succeeds and logs
  // nothing.
  g.settings().set(18, true, OVERRIDE, 2);
  log.clear();
  EXPECT_EQ(g.setNuqQuantParamsHash(false), 0u);
  EXPECT_EQ(g.quantParamsHash(), 4u);
  EXPECT_TRUE(log.texts().empty());
  g.appendList64A(5);
  g.appendList64B(6);
  EXPECT_EQ(g.firstList64A(), std::vector<uint64_t>{5});
  g.clearList64A();
  EXPECT_TRUE(g.firstList64A().empty());
  EXPECT_EQ(g.firstList64B(), std::vector<uint64_t>{6});
}

}  // namespace
}  // namespace pexil_graph_test

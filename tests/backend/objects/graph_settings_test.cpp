#include "backend/objects/graph_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/support/ormand_log_capture.h"

namespace graph_settings_test {
namespace {

using namespace zelto::pexil;

struct Stores {
  GraphPexilSettings graph;
  ContextPexilSettings context;
  DevicePexilSettings device;
  zelto::DspMutex contextMutex;
  GraphSettingSources sources() { return {graph, context, contextMutex, device}; }
};

// One write into one of the three stores.
struct Write {
  char store;  // 'g', 'c', 'd'
  size_t index;
  char type;   // 'b' bool, 'm' unsigned long, 'y' unsigned long long
  unsigned long long value;
  uint32_t status;
};

void apply(Stores& s, const Write& w) {
  auto put = [&](auto& store) {
    switch (w.type) {
      case 'b': store.template set<bool>(w.index, w.value != 0, w.status); break;
      case 'm': store.template set<unsigned long>(w.index, (unsigned long)w.value, w.status); break;
      case 'y': store.template set<unsigned long long>(w.index, w.value, w.status); break;
    }
  };
  if (w.store == 'g') put(s.graph);
  if (w.store == 'c') put(s.context);
  if (w.store == 'd') put(s.device);
}

struct Case {
  const char* what;
  size_t option;
  std::vector<Write> writes;
  uint64_t status;
  bool found;
  SettingValue value;
  const char* line;
};

TEST(GraphSettingConsolidation, Precedence) {
  const Case cases[] = {
      {"context OVERRIDE beats the graph's DEFAULT", 28,
       {{'g', 28, 'm', 100, DEFAULT}, {'c', 17, 'm', 200, OVERRIDE}}, 0, true, 200ul, nullptr},
      {"a context DEFAULT does not beat the graph's", 28,
       {{'g', 28, 'm', 100, DEFAULT}, {'c', 17, 'm', 200, DEFAULT}}, 0, true, 100ul, nullptr},
      {"device OVERRIDE beats the graph's default VTCM size", 38,
       {{'g', 38, 'm', 4194304, DEFAULT}, {'d', 10, 'm', 8388608, OVERRIDE}}, 0, true, 8388608ul, nullptr},
      {"the VTCM offset reads the same device entry", 39,
       {{'g', 39, 'm', 0, DEFAULT}, {'d', 10, 'm', 1024, OVERRIDE}}, 0, true, 1024ul, nullptr},
      {"a graph OVERRIDE beats a context OVERRIDE", 28,
       {{'g', 28, 'm', 50, OVERRIDE}, {'c', 17, 'm', 200, OVERRIDE}}, 0, true, 50ul, nullptr},
      {"a bool from the context OVERRIDE; a device entry that is no counterpart is not read", 24,
       {{'g', 24, 'b', 0, DEFAULT}, {'c', 16, 'b', 1, OVERRIDE}, {'d', 3, 'b', 0, OVERRIDE}}, 0, true, true,
       nullptr},
      {"DEFAULT everywhere: the graph's, before its context", 28,
       {{'g', 28, 'm', 5, DEFAULT}, {'c', 17, 'm', 7, DEFAULT}}, 0, true, 5ul, nullptr},
      {"DEFAULT everywhere: the graph's, before its device", 26,
       {{'g', 26, 'm', 5, DEFAULT}, {'d', 6, 'm', 73, DEFAULT}}, 0, true, 5ul, nullptr},
      {"the context's DEFAULT when the graph has none", 28, {{'c', 17, 'm', 300, DEFAULT}}, 0, true, 300ul,
       nullptr},
      {"the device's DEFAULT when the graph has none", 26, {{'d', 6, 'm', 73, DEFAULT}}, 0, true, 73ul, nullptr},
      {"a context entry that is not the counterpart is not read", 28, {{'c', 16, 'm', 9, OVERRIDE}}, 0, false,
       false, nullptr},
      {"nothing anywhere", 23, {}, 0, false, false, nullptr},
      {"unsigned long long", 47, {{'g', 47, 'y', 1001, DEFAULT}}, 0, true, 1001ull, nullptr},
      {"bool", 54, {{'g', 54, 'b', 0, DEFAULT}, {'c', 27, 'b', 1, OVERRIDE}}, 0, true, true, nullptr},
      {"65 never has a value", 65, {{'g', 65, 'b', 1, OVERRIDE}}, 0, false, false, nullptr},
      {"12 is not a graph option", 12, {{'g', 12, 'b', 1, OVERRIDE}}, 6000, false, false,
       " <E> unexpected GraphPexilSettings option 12\n"},
      {"66 is not one either", 66, {}, 6000, false, false, " <E> unexpected GraphPexilSettings option 66\n"},
      {"nor is 2^32 - 1", 0xFFFFFFFFu, {}, 6000, false, false,
       " <E> unexpected GraphPexilSettings option 4294967295\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zp_test::OrmandLogCapture log(5);
    Stores s;
    for (const Write& w : c.writes) apply(s, w);
    log.clear();
    const ConsolidatedGraphSetting r = getConsolidatedGraphSetting(s.sources(), c.option);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.found, c.found);
    if (c.found) {
      EXPECT_EQ(r.value.index(), c.value.index()) << "the alternative of the option's type";
      EXPECT_EQ(r.value, c.value);
    }
    if (c.line)
      EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    else
      EXPECT_TRUE(log.texts().empty()) << log.texts().front();
  }
}

TEST(GraphSettingConsolidation, TypedConsolidationRefusesNonKeys) {
  zp_test::OrmandLogCapture log(5);
  Stores s;
  for (size_t option : {0u, 7u, 12u, 22u, 66u, 67u}) {
    log.clear();
    const ConsolidatedGraphSetting r = consolidateGraphSetting<bool>(s.sources(), option);
    EXPECT_EQ(r.status, 6000u) << option;
    EXPECT_FALSE(r.found);
    EXPECT_EQ(log.texts(), std::vector<std::string>{" <E> Unexpected GraphPexilSettings option when consolidate "
                                                    "graph setting " + std::to_string(option) + "\n"});
  }
}

TEST(GraphSettingConsolidation, TheCounterpartTable) {
  const auto& t = graphSettingCounterparts();
  std::set<size_t> keys;
  for (const auto& [option, cp] : t) keys.insert(option);
  std::set<size_t> want{8, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
                        44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65};
  EXPECT_EQ(want.size(), 44u);
  EXPECT_EQ(keys, want);
  const std::map<size_t, std::pair<uint32_t, uint32_t>> linked{
      {23, {36, 3}},  {24, {16, 13}}, {26, {36, 6}},  {27, {36, 5}},  {28, {17, 13}}, {29, {36, 4}},
      {34, {36, 7}},  {35, {36, 8}},  {36, {36, 9}},  {38, {36, 10}}, {39, {36, 10}}, {40, {36, 10}},
      {41, {18, 13}}, {54, {27, 13}}, {61, {32, 13}},
  };
  for (const auto& [option, cp] : t) {
    SCOPED_TRACE(option);
    auto it = linked.find(option);
    const std::pair<uint32_t, uint32_t> expected = it == linked.end() ? std::make_pair(36u, 13u) : it->second;
    EXPECT_EQ(cp.contextEntry, expected.first);
    EXPECT_EQ(cp.deviceEntry, expected.second);
  }
  EXPECT_EQ(&t, &graphSettingCounterparts()) << "one table";
}

TEST(GraphSettingConsolidation, ContextSettingLocked) {
  Stores s;
  s.context.set<bool>(6, true, OVERRIDE);
  EXPECT_TRUE(getContextSettingLocked(s.context, s.contextMutex, 6));
  EXPECT_FALSE(getContextSettingLocked(s.context, s.contextMutex, 9));
  EXPECT_EQ(s.contextMutex.tryLock(), 0u) << "the mutex is given back";
  s.contextMutex.unlock();
}

// The context's store is read only with the context mutex held: with the mutex
// taken elsewhere, an option with a context counterpart waits, one without
// does not.
TEST(GraphSettingConsolidationThreads, TheContextIsReadUnderItsMutex) {
  Stores s;
  s.context.set<unsigned long>(17, 200, OVERRIDE);
  s.device.set<unsigned long>(10, 64, OVERRIDE);
  s.contextMutex.lock();
  ConsolidatedGraphSetting vtcm;
  std::thread noContext([&] { vtcm = getConsolidatedGraphSetting(s.sources(), 38); });
  noContext.join();
  EXPECT_EQ(vtcm.value, SettingValue(64ul));
  std::atomic<bool> done{false};
  ConsolidatedGraphSetting priority;
  std::thread withContext([&] {
    priority = getConsolidatedGraphSetting(s.sources(), 28);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  s.contextMutex.unlock();
  withContext.join();
  EXPECT_EQ(priority.value, SettingValue(200ul));
}

}  // namespace
}  // namespace graph_settings_test

namespace graph_settings_test {
namespace {

// The real objects: a fresh graph's DEFAULT priority (100) comes first; a
// context OVERRIDE beats it, and a graph OVERRIDE beats the context's.
TEST(GraphSettingSources, RealObjectsConsolidateTheirDefaultsAndOverrides) {
  zelto::pexil::object::PexilGraph graph("g", 0, 0);
  zelto::pexil::object::PexilContext context;
  zelto::pexil::object::PexilDevice device;
  auto sources = zelto::pexil::graphSettingSources(graph, context, device);
  auto read = [&] { return std::get<unsigned long>(zelto::pexil::consolidateGraphSetting<unsigned long>(sources, 28).value); };
  EXPECT_EQ(read(), 100ul);
  context.setPriority(300);
  EXPECT_EQ(read(), 300ul);
  graph.setPriority(50);
  EXPECT_EQ(read(), 50ul);
  // Option 26 reads the device's entry 6 (a DEFAULT 0) below an undeclared graph entry.
  auto r = zelto::pexil::consolidateGraphSetting<unsigned long>(sources, 26);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(std::get<unsigned long>(r.value), 0ul);
}

}  // namespace
}  // namespace graph_settings_test

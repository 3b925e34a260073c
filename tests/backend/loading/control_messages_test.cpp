// The configuration messages (3, 4), the log-level and query messages (17,
// 30, 31, 32), op-package registration and removal (12, 13), the
// context-create abort, graph abort and deferred compiles (42, 36, 39; the
// last with reserved buffers), and the context free's second call and
// unregistered variants; all through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/loading/reserved_buffers.h"
#include "backend/objects/pexil_graph.h"
#include "backend/router/graph_env_ops.h"
#include "backend/router/router.h"
#include "engine/api/c_interface.h"
#include "gpe_interface.h"
#include "platform/crm.h"
#include "platform/test_control.h"
#include "platform/test_thread.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/context_bin_fixture.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/backend/oppackage/op_package_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace control_messages_test {
namespace {

using namespace load_test;
using zelto::pexil::ContextSignalMap;
using zelto::pexil::LoadedGraph;
using zp_test::FlatWriter;

// Messages 2 and 3 carry this value ahead of their graph count; message 3 is refused with 5000
// when it differs.
constexpr uint64_t kMagic = 0xBE600013u;

// Sends a message without a profile record: the fourth and fifth arguments, where the context free
// gets its record, stay null and 0. Queries pass their reply buffer as output.
uint64_t sendRaw(const std::vector<uint8_t>& msg, void* output = nullptr, uint32_t outputLen = 0) {
  bundle();
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, output, outputLen);
}

// Cuts a message to n bytes and stores n as its length, so the header stays true and the reader
// fails on the field that is gone. n must be at least 4 for the copy to fit.
std::vector<uint8_t> cut(std::vector<uint8_t> msg, size_t n) {
  msg.resize(n);
  const uint32_t len = static_cast<uint32_t>(n);
  std::memcpy(msg.data(), &len, 4);
  return msg;
}

std::shared_ptr<LoadedGraph> loaded(uint64_t contextId, uint64_t graphId) {
  return zelto::pexil::getLoadedGraphTable().findFirst(contextId, graphId);
}

// Asks the core itself for the option's text, so a test sees what was really set there and not
// what the loaded graph's entry records. The two texts in angle brackets match no expected value,
// and a failed comparison then tells an absent graph from a refused read.
std::string option(uint64_t contextId, uint64_t graphId, const char* name) {
  auto g = loaded(contextId, graphId);
  if (!g) return "<no graph>";
  char text[64] = {};
  OrmandNNGraph* core = reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(g->coreGraphHandle));
  if (gpe_get_option(g->envHandle, core, name, text, sizeof text) != 0) return "<refused>";
  return text;
}

uint64_t defaultEnv() { return zelto::pexil::getDefaultGraphEnvHandle(*bundle()->graphEnvRegistry); }

// Builds message 3: one priority for a list of graphs of one context. The id count comes from the
// list, so an empty list gives a count of 0 with nothing behind it.
std::vector<uint8_t> contextConfig(uint64_t contextId, uint32_t priority, const std::vector<uint64_t>& ids) {
  FlatWriter w(3);
  w.u64(contextId).u32(priority).u64(kMagic).u64(ids.size());
  for (uint64_t id : ids) w.u64(id);
  return w.bytes();
}

// Builds message 4 for one graph. Callers vary the ids, the priority and the last three fields;
// the values between them stay fixed. The tests read release back as vtcmRelease and clamp as
// fp16_clamp_overflow.
std::vector<uint8_t> graphConfig(uint64_t contextId, uint64_t graphId, uint32_t priority, uint32_t slc,
                                 uint8_t release, uint8_t clamp) {
  return FlatWriter(4)
      .u64(contextId).u64(graphId).u32(priority).u8(0).u64(2).u64(1001).u32(0).u32(0).u32(slc).u8(release)
      .u8(clamp)
      .bytes();
}

// Gives each test a newly loaded graph 3 in context 61. TearDown expects the destroy to succeed,
// so a test must leave the graph loaded and its registry id in place.
class Configured : public testing::Test {
 protected:
  static constexpr uint64_t kContext = 61, kGraph = 3;
  void SetUp() override { ASSERT_EQ(send(executeGraphMessage(kContext, kGraph, "configured")), 0u); }
  void TearDown() override {
    // destroyGraph takes the graph id first and the context id second, the reverse of loaded() and
    // option().
    EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    bundle()->contextRegistry->remove(kContext);
  }
};

// The core's execution_priority falls as the message's priority rises: the tests here see 100 give
// 192, 300 give 182 and 500 give 172. A fresh graph starts at 192 in the default environment.
TEST_F(Configured, ContextConfigMovesTheGraphToThePrioritysEnvironmentAndBack) {
  EXPECT_EQ(option(kContext, kGraph, "execution_priority"), "192");
  EXPECT_EQ(loaded(kContext, kGraph)->envHandle, defaultEnv());
  zp_test::OrmandLogCapture log(5);
  // An absent graph is logged and passed over: the loaded one after it is
  // configured and its success is the answer.
  EXPECT_EQ(sendRaw(contextConfig(kContext, 500, {99, kGraph})), 0u);
  EXPECT_TRUE(log.contains(" <E> Unable to find graph 99\n"));
  EXPECT_EQ(option(kContext, kGraph, "execution_priority"), "172");
  // Nonzero and different from the default: the graph has joined another environment, not merely
  // left its old one.
  const uint64_t moved = loaded(kContext, kGraph)->envHandle;
  EXPECT_NE(moved, 0u);
  EXPECT_NE(moved, defaultEnv());
  // An absent graph after the last configured one is the answer.
  EXPECT_EQ(sendRaw(contextConfig(kContext, 500, {kGraph, 98})), 5000u);
  EXPECT_TRUE(log.contains(" <E> Unable to find graph 98\n"));
  // The last id decides the answer: graph 3 succeeds after 96 and the reply is 0. In the next list
  // 94 comes after it and the reply is 5000, although graph 3 was configured twice.
  EXPECT_EQ(sendRaw(contextConfig(kContext, 500, {97, kGraph, 96, kGraph})), 0u);
  EXPECT_EQ(sendRaw(contextConfig(kContext, 500, {kGraph, 95, kGraph, 94})), 5000u);
  EXPECT_EQ(sendRaw(contextConfig(kContext, 500, {93})), 5000u);
  EXPECT_EQ(sendRaw(contextConfig(kContext, 500, {})), 0u) << "an empty list";

  // Message 4 brings it back to priority 100 and the default environment.
  EXPECT_EQ(sendRaw(graphConfig(kContext, kGraph, 100, 1, 1, 0)), 0u);
  EXPECT_EQ(option(kContext, kGraph, "execution_priority"), "192");
  EXPECT_EQ(loaded(kContext, kGraph)->envHandle, defaultEnv());
  // The release argument was 1, the second 1 in the call; the loaded graph keeps it as it came.
  EXPECT_EQ(loaded(kContext, kGraph)->vtcmRelease, 1u);
  EXPECT_EQ(option(kContext, kGraph, "slc_allocate"), "0") << "mode 1 sets nothing";
  // An absent graph answers 6000 here, where message 3 answers 5000.
  EXPECT_EQ(sendRaw(graphConfig(kContext, 77, 100, 0, 0, 0)), 6000u);
  EXPECT_TRUE(log.contains(" <E> Unable to find graph 77 to set graph config\n"));
}

// A switch whose next environment cannot be opened leaves the graph in none:
// its executions are refused with a status that says so (no release of
// anything cached, no -1), its removal gives back nothing, and a later switch
// brings it back.
TEST_F(Configured, AGraphAFailedSwitchLeftWithoutAnEnvironmentIsRefusedUntilASwitchSucceeds) {
  // A run before the switch shows that the graph could execute, so the refusals below come from
  // the failed switch.
  exec_test::ExecBuffers before(kContext, kGraph);
  ASSERT_EQ(before.runByRemoteCall(), 0);
  // Slot 0 is the default environment and slot 1 the one that priority 500 asks for. Comparing
  // with a saved count keeps the test independent of other graphs that hold slot 0.
  const uint32_t defaultRefs = bundle()->graphEnvRegistry->slot(0).refCount.load();
  zp_test::OrmandLogCapture log(5);
  // Opening the new environment needs a thread, so failing the next thread creation makes the
  // switch fail halfway.
  zp_platform::thread_fail_next_create(1);
  EXPECT_EQ(sendRaw(graphConfig(kContext, kGraph, 500, 0, 0, 0)), 1100u);
  EXPECT_EQ(loaded(kContext, kGraph)->envHandle, 0u);
  EXPECT_EQ(bundle()->graphEnvRegistry->slot(1).refCount.load(), 0u);
  // The old reference is already given up when the opening fails, and the new slot counts none.
  // That is how the graph ends in no environment.
  EXPECT_EQ(bundle()->graphEnvRegistry->slot(0).refCount.load(), defaultRefs - 1);
  // Two runs, since the first refusal must not change the state in a way that lets the second one
  // through or gives it another status.
  for (int i = 0; i < 2; ++i) {
    exec_test::ExecBuffers b(kContext, kGraph);
    EXPECT_EQ(b.runByRemoteCall(), 1100) << i;
    EXPECT_TRUE(b.cores[0]->untouched()) << i;
  }
  EXPECT_TRUE(log.contains(" <E> Graph 3 of context 61 has no open graph environment\n"));
  EXPECT_FALSE(log.contains("graph resource release"));
  // Message 3 with the same priority finds no environment to keep: it joins.
  EXPECT_EQ(sendRaw(contextConfig(kContext, 100, {kGraph})), 0u);
  EXPECT_EQ(loaded(kContext, kGraph)->envHandle, defaultEnv());
  // Back to the saved count: the join took exactly one reference, the one the failed switch had
  // dropped.
  EXPECT_EQ(bundle()->graphEnvRegistry->slot(0).refCount.load(), defaultRefs);
  exec_test::ExecBuffers after(kContext, kGraph);
  EXPECT_EQ(after.runByRemoteCall(), 0);
  EXPECT_TRUE(after.cores[0]->ran());
}

TEST_F(Configured, SlcMode2SetsItsThreeOptionsInOrder) {
  zp_test::OrmandLogCapture log(5);
  // Priority 300, slc mode 2, no release, clamp on.
  EXPECT_EQ(sendRaw(graphConfig(kContext, kGraph, 300, 2, 0, 1)), 0u);
  EXPECT_EQ(option(kContext, kGraph, "execution_priority"), "182");
  // The second set turns the first off again.
  EXPECT_EQ(option(kContext, kGraph, "slc_disable_spillfill_caching"), "0");
  EXPECT_EQ(option(kContext, kGraph, "slc_allocate"), "1");
  EXPECT_EQ(option(kContext, kGraph, "fp16_clamp_overflow"), "1");
  // Returns the graph to priority 100, the value that belongs to the default environment, before
  // TearDown destroys it.
  EXPECT_EQ(sendRaw(graphConfig(kContext, kGraph, 100, 0, 0, 0)), 0u);
}

TEST_F(Configured, AConfigurationWaitsForAnExecutionOfTheGraphWithoutHoldingTheTable) {
  auto g = loaded(kContext, kGraph);
  std::atomic<bool> done{false};
  // No reply checked here equals this value, so a sender that never stored its result would show.
  std::atomic<uint64_t> result{~0ull};
  g->mutex.lock();  // what an execution holds while it runs
  // The message needs its own thread because it blocks on the graph's mutex, which this thread
  // holds.
  std::thread sender([&] {
    result = sendRaw(graphConfig(kContext, kGraph, 500, 0, 0, 0));
    done = true;
  });
  // The pause gives the sender time to reach the mutex. However long it lasts, done must stay
  // false, since the configuration cannot finish while the graph is locked.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  {
    // The table stays free meanwhile (a VTCM holder's release needs it).
    auto& table = zelto::pexil::getLoadedGraphTable();
    // tryLock answers 0 when it got the lock, so the table must be unlocked again at once. A
    // configuration that waited for the graph with the table locked would make this fail.
    EXPECT_EQ(table.mutex().tryLock(), 0u);
    table.mutex().unlock();
  }
  // Unlock first, then join: the sender is waiting for this mutex, and joining earlier would never
  // return.
  g->mutex.unlock();
  sender.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(option(kContext, kGraph, "execution_priority"), "172");
  EXPECT_EQ(sendRaw(graphConfig(kContext, kGraph, 100, 0, 0, 0)), 0u);
}

// The messages ask for priority 500, and the second for release 1 too, so a field applied before
// the cut was noticed would show in the checks at the end.
TEST_F(Configured, CutConfigMessagesChangeNothing) {
  const std::vector<uint8_t> three = contextConfig(kContext, 500, {kGraph});
  const std::vector<uint8_t> four = graphConfig(kContext, kGraph, 500, 0, 1, 0);
  for (size_t n = 8; n < three.size(); n += 8) EXPECT_EQ(sendRaw(cut(three, n)), 5000u) << n;
  for (size_t n = 8; n < four.size(); n += 8) EXPECT_EQ(sendRaw(cut(four, n)), 6000u) << n;
  std::vector<uint8_t> wrongMagic = three;
  // Byte 24 lies inside the magic: the header and the context id fill the first 16 bytes and the
  // 4-byte priority comes next. One flipped bit is enough for the refusal.
  wrongMagic[24] ^= 1;
  EXPECT_EQ(sendRaw(wrongMagic), 5000u);
  EXPECT_EQ(option(kContext, kGraph, "execution_priority"), "192");
  EXPECT_EQ(loaded(kContext, kGraph)->envHandle, defaultEnv());
  EXPECT_EQ(loaded(kContext, kGraph)->vtcmRelease, 0u);
}

TEST_F(Configured, AVariantMissingFromTheRegistryIdsFailsBothMessages) {
  auto& provider = *zelto::pexil::PexilSingletonProviderInternal::getInstance();
  zelto::pexil::GraphVariantKey key{kContext, kGraph, 0};
  uint32_t handle;
  {
    zelto::DspLock lock(provider.graphIdTables.graphRegistryIdsMutex);
    // The handle is kept so that the entry can be put back. The lock's scope ends before the
    // messages are sent, as their handlers look in the same map.
    handle = bundle()->graphRegistryIds->at(key);
    bundle()->graphRegistryIds->erase(key);
  }
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(sendRaw(contextConfig(kContext, 500, {kGraph})), 5000u);
  EXPECT_EQ(sendRaw(graphConfig(kContext, kGraph, 500, 0, 0, 0)), 6000u);
  // The graph is still in the loaded table, yet neither message may move it when its registry id
  // is missing.
  EXPECT_EQ(loaded(kContext, kGraph)->envHandle, defaultEnv());
  // Restores the entry under the lock; TearDown's destroy has to find the graph as it was loaded.
  zelto::DspLock lock(provider.graphIdTables.graphRegistryIdsMutex);
  (*bundle()->graphRegistryIds)[key] = handle;
}

TEST(ContextConfigMulticore, TwoVariantsInOneEnvironmentReestablishItsMulticoreInformationOnce) {
  constexpr uint64_t kContext = 62, kGraph = 5;
  bundle();
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  // The two variants share context, graph id and blob and differ in the multicore context id,
  // which is the third part of their key.
  for (uint64_t mc : {0u, 1u}) {
    zelto::pexil::GraphInfo g;
    g.graphId = kGraph;
    g.contextId = kContext;
    g.name = "mc";
    g.tolmThreads = 1001;
    g.ioDmaBypass = 1;
    g.sarnThreads = 2;
    zelto::pexil::GraphCreateRequest r;
    r.blob = blob.data();
    r.blobLength = blob.size();
    r.info = &g;
    r.weights = {{0, 0}};
    r.multicoreContextId = mc;
    ASSERT_EQ(zelto::pexil::createGraphFromBinary(r), 0u) << mc;
    auto loadedVariant = zelto::pexil::getLoadedGraphTable().find({kContext, kGraph, mc});
    // Core ids 3 for variant 0 and 4 for variant 1, so the id found in the environment tells which
    // variant supplied it.
    loadedVariant->coreId = uint32_t(mc) + 3;
    auto& provider = *zelto::pexil::PexilSingletonProviderInternal::getInstance();
    zelto::DspLock lock(provider.graphIdTables.graphRegistryIdsMutex);
    const uint32_t handle = bundle()->graphRegistryIds->at({kContext, kGraph, mc});
    bundle()->graphRegistry->get(handle)->settings().set<unsigned long>(48, 2ul, OVERRIDE);
  }
  // The message names the graph once and no variant; both variants must follow it into the same
  // environment.
  EXPECT_EQ(sendRaw(contextConfig(kContext, 400, {kGraph})), 0u);
  auto first = zelto::pexil::getLoadedGraphTable().find({kContext, kGraph, 0});
  auto second = zelto::pexil::getLoadedGraphTable().find({kContext, kGraph, 1});
  ASSERT_EQ(first->envHandle, second->envHandle);
  OrmandNNEnv* env = trisk::api::env_of(first->envHandle);
  ASSERT_NE(env, nullptr);
  EXPECT_TRUE(env->mc_enabled());
  EXPECT_EQ(env->core_id(), 3u) << "the first variant's, set once for the environment";
  EXPECT_EQ(ormand_nn_set_mc_info(first->envHandle, 0, 0, 1, 0), 0);
  EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
  bundle()->contextRegistry->remove(kContext);
}

// ---- log level and queries ----

TEST(LogLevel, SetsTheBackendCoreAndPackageLevels) {
  bundle();
  // The level outlives this test, so the old one is saved and put back after the cases.
  const int32_t saved = OrmandLog::getLevel();
  // The backend keeps the sent level as it is, while the core gets a translated one: level 2 is 2
  // in the backend and 1 in the core, and levels 0 and 3 both become 3 there.
  struct Case {
    uint32_t level;
    int32_t core;
  } cases[] = {{0, 3}, {9, 4}, {1, 0}, {2, 1}, {3, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(sendRaw(FlatWriter(17).u32(c.level).u64(0x1234).bytes()), 0u) << c.level;
    EXPECT_EQ(OrmandLog::getLevel(), int32_t(c.level));
    // Reset for each case, so a read that stored nothing cannot pass with the level of the case
    // before.
    int32_t core = -1;
    EXPECT_EQ(ormand_nn_get_log_level(defaultEnv(), &core), 0);
    EXPECT_EQ(core, c.core) << c.level;
  }
  OrmandLog::setLevel(saved);
  // Cut short: nothing is set.
  EXPECT_EQ(sendRaw(cut(FlatWriter(17).u32(9).u64(1).bytes(), 16)), 1004u);
  EXPECT_EQ(OrmandLog::getLevel(), saved);
}

// Lets a test rewrite the router's live op list and puts the old contents back on leaving, also
// when an assertion returns early. The reference must stay declared before the copy: members are
// initialised in declaration order, and saved is copied through set.
struct OpList {
  OpList() : set(bundle()->router->opPackageManager().getOpInfoSet()), saved(set) {}
  ~OpList() { set = saved; }
  std::set<zelto::pexil::OpInfo>& set;
  std::set<zelto::pexil::OpInfo> saved;
};

TEST(OpQueries, CountAndRecordsOfTheRoutersList) {
  OpList list;
  list.set.clear();
  // Room for two records: 8 bytes in front, then 192 per record, which is three texts of 64 bytes
  // each, 392 in all. The 0xAA fill makes untouched bytes visible.
  std::vector<uint8_t> out(8 + 192 * 2, 0xAA);
  EXPECT_EQ(sendRaw(FlatWriter(30).bytes(), out.data(), 8), 0u);
  // Starts at 7 so that the 0 checked below must come from the reply.
  uint32_t count = 7;
  std::memcpy(&count, out.data(), 4);
  EXPECT_EQ(count, 0u);
  std::fill(out.begin(), out.end(), 0xAA);
  EXPECT_EQ(sendRaw(FlatWriter(31).bytes(), out.data(), uint32_t(out.size())), 0u) << "an empty list";
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAA; }));

  // Six characters longer than the 64-byte field it is written to.
  const std::string longKey(70, 'k');
  list.set.insert({longKey, "Add", "PEXIL"});
  list.set.insert({"pkg", "Mul", "CPU"});
  EXPECT_EQ(sendRaw(FlatWriter(30).bytes(), out.data(), 8), 0u);
  std::memcpy(&count, out.data(), 4);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(sendRaw(FlatWriter(30).bytes(), out.data(), 4), 0u) << "a count that does not fit is only logged";

  // One byte short: nothing written.
  std::fill(out.begin(), out.end(), 0xAA);
  // 391 bytes where two records need 392: the size is checked before the first record is written,
  // so not even the record that would fit appears.
  EXPECT_EQ(sendRaw(FlatWriter(31).bytes(), out.data(), uint32_t(out.size() - 1)), 1002u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAA; }));
  // No output at all has its own status, apart from the 1002 of a buffer that is too small.
  EXPECT_EQ(sendRaw(FlatWriter(31).bytes(), nullptr, 0), 3101u);

  EXPECT_EQ(sendRaw(FlatWriter(31).bytes(), out.data(), uint32_t(out.size())), 0u);
  EXPECT_EQ(out[0], 0xAA) << "offsets 0 to 7 untouched";
  // Key order: the 70-character key sorts first; cut to 64, no terminator.
  const uint8_t* r0 = out.data() + 8;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r0), 64), std::string(64, 'k'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r0 + 64), 3), "Add");
  EXPECT_EQ(r0[64 + 3], 0xAA) << "behind a short text the output keeps its bytes";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r0 + 128), 5), "PEXIL");
  // The second record starts 192 bytes after the first, whatever the length of the texts.
  const uint8_t* r1 = r0 + 192;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r1), 3), "pkg");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r1 + 64), 3), "Mul");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r1 + 128), 3), "CPU");
  EXPECT_EQ(r1[128 + 3], 0xAA);
}

TEST(ArchInfo, VtcmSizeAndLargestPageOrNothing) {
  bundle();
  unsigned int size = 0, avail = 0;
  crm_vtcm_page_layout_t layout{}, availLayout{};
  // The expected value comes from the same platform query, so the test does not depend on one
  // device's memory size.
  ASSERT_EQ(compute_resource_query_VTCM(0, &size, &layout, &avail, &availLayout), 0);
  uint32_t largest = 0;
  // The entries need not be sorted by page size, so all of them are compared.
  for (uint32_t i = 0; i < layout.num_entries; ++i) largest = std::max(largest, layout.entries[i].page_size);
  std::vector<uint8_t> out(16, 0xAA);
  EXPECT_EQ(sendRaw(FlatWriter(32).bytes(), out.data(), 16), 0u);
  uint64_t value = 0;
  std::memcpy(&value, out.data() + 8, 8);
  // The size fills the low 32 bits and the largest page the high 32. A size of 0x800000 with a
  // page of 0x100000 gives 0x0010000000800000. The value sits at offset 8 of the reply.
  EXPECT_EQ(value, uint64_t(size) | uint64_t(largest) << 32);
  EXPECT_EQ(out[0], 0xAA);
  // The value ends at byte 16, so 15 bytes are one too few.
  EXPECT_EQ(sendRaw(FlatWriter(32).bytes(), out.data(), 15), 1002u);

  zp_test::OrmandLogCapture log(5);
  // Makes the platform query look absent, the case in which no reply can be formed. It is restored
  // right after the message so that the later checks and tests have it again.
  ASSERT_EQ(zp_test_set_optional_present("compute_resource_query_VTCM", 0), 0);
  std::fill(out.begin(), out.end(), 0xAA);
  EXPECT_EQ(sendRaw(FlatWriter(32).bytes(), out.data(), 16), 1003u);
  zp_test_restore_optionals();
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAA; }));
  EXPECT_TRUE(log.contains(" <E> Failed to get VTCM info !\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to get PEXIL info\n"));
}

TEST(OpPackageRegistration, AnEmptyOrMissingPathIsRefusedBeforeTheRouter) {
  bundle();
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(sendRaw(FlatWriter(12).str("").str("provider").bytes()), 4004u);
  EXPECT_EQ(sendRaw(FlatWriter(12).bytes()), 4004u) << "no path at all";
  // The cut at 16 leaves 8 bytes behind the header, too few for the path, and the reader treats it
  // like a missing one.
  EXPECT_EQ(sendRaw(cut(FlatWriter(12).str("/some/path.so").str("").bytes(), 16)), 4004u) << "a cut path";
  EXPECT_EQ(log.count(" <E> null package path or interface provider passed\n"), 3u);
  // A package that cannot be loaded: the router's own result, unchanged.
  const uint64_t r = sendRaw(FlatWriter(12).str("/nonexistent/libnone.so").str("").bytes());
  // This path is not empty, so it passes the first check. The status must then be something other
  // than 0 and other than the 4004 of that check.
  EXPECT_NE(r, 0u);
  EXPECT_NE(r, 4004u);
  EXPECT_TRUE(log.contains(" <E> ZeltoBackend_registerOpPackage failure\n"));
}

// A loadable package: reply 0 and the completion line, the package's ops in the
// router's set and its validator in the provider's registry; a second request
// still goes to the router; type 13 unloads it again and answers 0.
TEST(OpPackageRegistration, APackageThatLoadsAnswersZeroAndLogsTheCompletion) {
  zelto::pexil::Bundle* b = bundle();
  const std::string path = zp_test::fixturePath("good");
  // The lookup needs the whole triple of package, op and backend; an op of the same name from
  // another package does not count.
  const auto hasOp = [b](const char* op) {
    return b->router->opPackageManager().getOpInfoSet().count({"fixture.pkg", op, "PEXIL"}) != 0;
  };
  // The checks below mean something only if the package is not loaded yet.
  ASSERT_FALSE(hasOp("OpA"));
  const size_t validatorsBefore = b->opPackageState->count("fixture.pkg");
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(sendRaw(FlatWriter(12).str(path).str(zp_test::kFixtureProvider).bytes()), 0u);
  const std::vector<std::string> lines = log.texts();
  // Gives the index of the first line equal to the text, or the number of lines when there is
  // none. The bound on exit together with routed < complete < exit therefore proves that all three
  // were logged.
  const auto at = [&lines](const char* text) {
    return std::find(lines.begin(), lines.end(), std::string(text)) - lines.begin();
  };
  const auto routed = at(" <V> RouterOrmand registering OpPackage\n");
  const auto complete = at(" <V> PEXIL Register OpPackage complete\n");
  const auto exit = at(" <V> RPC FlatDataType_t::FLAT_DATA_TYPE_OPPACKAGE_REGISTER exits with 0\n");
  ASSERT_LT(exit, static_cast<long>(lines.size()));
  EXPECT_LT(routed, complete);
  EXPECT_LT(complete, exit);
  EXPECT_FALSE(log.contains("registerOpPackage failure"));
  EXPECT_TRUE(hasOp("OpA"));
  EXPECT_TRUE(hasOp("OpB"));
  EXPECT_EQ(b->opPackageState->count("fixture.pkg"), validatorsBefore + 1);
  EXPECT_TRUE(zp_test::fixtureLoaded("good"));

  // The second request reaches the router; its answer and line go together.
  const uint64_t again = sendRaw(FlatWriter(12).str(path).str(zp_test::kFixtureProvider).bytes());
  // Counted before the answer is looked at: whether the repeat succeeds or is refused, it must
  // have reached the router.
  EXPECT_EQ(log.count(" <V> RouterOrmand registering OpPackage\n"), 2u);
  if (again == 0) {
    EXPECT_EQ(log.count(" <V> PEXIL Register OpPackage complete\n"), 2u);
  } else {
    EXPECT_TRUE(log.contains(" <E> ZeltoBackend_registerOpPackage failure\n"));
  }

  // Type 13 has no payload and names no package. One such message undoes the registration although
  // type 12 was sent twice.
  EXPECT_EQ(sendRaw(FlatWriter(13).bytes()), 0u);
  EXPECT_TRUE(log.contains(" <V> RPC FlatDataType_t::FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER exits with 0\n"));
  EXPECT_FALSE(hasOp("OpA"));
  EXPECT_FALSE(zp_test::fixtureLoaded("good"));
  // Its validator went with it: a later op check cannot call into the unmapped library.
  EXPECT_EQ(b->opPackageState->count("fixture.pkg"), 0u);
}

// ---- aborts and deferred compiles ----

zelto::pexil::ContextLoadState* signalState(uint64_t contextId) {
  auto& states = bundle()->contextSignalMap->states;
  auto it = states.find(contextId);
  return it == states.end() ? nullptr : &it->second;
}

// Walks one context through absent, finished, loading without a core graph and loading with one.
// Each abort answers 0, so the log lines and the stored state are what tell the cases apart.
TEST(ContextCreateAbort, UnknownFinishedAndLoadingContexts) {
  bundle();
  zp_test::OrmandLogCapture log(5);
  const std::vector<uint8_t> abort = FlatWriter(42).u64(71).bytes();
  EXPECT_EQ(sendRaw(abort), 0u);
  EXPECT_TRUE(log.contains(" <V> Context[71]: can't abort, context doesn't exist in the Context Signal Map\n"));
  {
    zelto::DspLock lock(bundle()->contextSignalMap->mutex);
    // The first member is the core graph being loaded, 0 for none yet, and the second is the
    // state. The scope frees the mutex before the next abort is sent.
    bundle()->contextSignalMap->states[71] = {0, ContextSignalMap::kFinished};
  }
  EXPECT_EQ(sendRaw(abort), 0u);
  EXPECT_TRUE(log.contains(" <V> Context[71]: can't abort, context create already completed\n"));
  {
    zelto::DspLock lock(bundle()->contextSignalMap->mutex);
    // The abort must leave a finished context finished.
    EXPECT_EQ(signalState(71)->state, ContextSignalMap::kFinished);
    bundle()->contextSignalMap->states[71] = {0, ContextSignalMap::kLoading};
  }
  // Before the loader picked a core graph: the state alone changes.
  EXPECT_EQ(sendRaw(abort), 0u);
  EXPECT_FALSE(log.contains("triggering init abort"));
  {
    zelto::DspLock lock(bundle()->contextSignalMap->mutex);
    EXPECT_EQ(signalState(71)->state, ContextSignalMap::kAbortRequested);
    // The abort before this left the entry at kAbortRequested, so it is set to loading again, now
    // with core graph 17.
    bundle()->contextSignalMap->states[71] = {17, ContextSignalMap::kLoading};
  }
  EXPECT_EQ(sendRaw(abort), 0u);
  EXPECT_TRUE(log.contains(" <V> Context[71]: triggering init abort for graph 17\n"));
  zelto::DspLock lock(bundle()->contextSignalMap->mutex);
  // Erased with the mutex held, so that context 71 is unknown again for later tests.
  bundle()->contextSignalMap->eraseLocked(71);
}

// Each message lacks its last needed field: 42 has no context id, while 36 and 39 stop after the
// first 64-bit value.
TEST(ContextCreateAbort, CutMessagesAnswer1003) {
  bundle();
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(sendRaw(FlatWriter(42).bytes()), 1003u);
  EXPECT_EQ(sendRaw(FlatWriter(36).u64(1).bytes()), 1003u);
  EXPECT_EQ(sendRaw(FlatWriter(39).u64(1).bytes()), 1003u);
  EXPECT_TRUE(log.contains(" <E> Unable to read out contextId\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to abort context create\n"));
  // One line each from 36 and 39, which fail on the graph; 42 fails on the context id instead.
  EXPECT_EQ(log.count(" <E> Failed to read out the graph from the binary.\n"), 2u);
}

// Counts down the matching log lines: at 1 the abort goes out with the next one, at 0 the callback
// merely records.
std::atomic<int> g_armed{0};
std::atomic<uint64_t> g_abortResult{~0ull};

// After the first graph is created, another thread sends message 42.
void abortAfterFirstGraph(const char* format, int32_t level, uint64_t ts, va_list args) {
  zp_test::OrmandLogCapture::callback(format, level, ts, args);
  // Compares the format and not the finished text, so the number of graphs does not matter.
  if (g_armed == 0 || std::strcmp(format, " <%c> Number of existing graphs: %lu\n") != 0) return;
  // The counter reaches 0 before the abort is sent. Lines logged by the abort come back through
  // this callback, and without that they could start another one.
  if (--g_armed != 0) return;
  std::thread t([] { g_abortResult = sendRaw(FlatWriter(42).u64(40).bytes()); });
  // The loading thread waits here inside its own log call, so the abort is complete before the
  // load goes on to the second graph. This makes the order the same in each run.
  t.join();
}

TEST(ContextCreateAbort, DuringATwoGraphContextBinaryRollsBack) {
  bundle();
  // Taken before the load: a full rollback must bring the tables back to these sizes, including
  // what the first graph had added.
  const TableSizes before = tableSizes();
  ContextMessage m;
  // Two graphs, so that at the abort one is already created and has to be undone while the other
  // is still to come.
  m.graphs = {ContextGraph{"first", 1}, ContextGraph{"second", 2}};
  m.abortable = true;
  zp_test::OrmandLogCapture log(5);
  // Set after the capture exists, because the wrapper passes each line on to it.
  OrmandLog::setCallback(&abortAfterFirstGraph);
  g_armed = 1;
  EXPECT_EQ(send(m.bytes()), 5012u);
  OrmandLog::setCallback(&zp_test::OrmandLogCapture::callback);
  EXPECT_EQ(g_abortResult.load(), 0u);
  EXPECT_TRUE(log.contains(" <V> Context[40]: aborted successfully\n"));
  EXPECT_EQ(tableSizes(), before);
  // The finished (rolled back) context: nothing to abort.
  EXPECT_EQ(sendRaw(FlatWriter(42).u64(40).bytes()), 0u);
  {
    auto& r = zelto::pexil::getReservedBufferContexts();
    zelto::DspLock lock(r.mutex());
    // The reserved-buffer entry and the registry entry of context 40 are taken out by hand, so
    // that later tests can use the id.
    r.entries().erase(40);
  }
  bundle()->contextRegistry->remove(40);
}

TEST(GraphAbort, UnknownGraphsAnswer6002) {
  bundle();
  zelto::pexil::GraphInfo info;
  info.contextId = 81;
  info.graphId = 5;
  // The first write has no memory behind it and just measures. The second fills a buffer of
  // exactly that size.
  zelto::BinaryBuffer counting(8);
  ASSERT_TRUE(zelto::pexil::writeGraphInfo(counting, info));
  std::vector<uint8_t> msg(counting.getBufferSize(), 0);
  zelto::BinaryBuffer b(msg.size(), msg.data(), 8);
  ASSERT_TRUE(zelto::pexil::writeGraphInfo(b, info));
  const uint32_t type = 36, n = uint32_t(msg.size());
  // The header is filled in by hand: total length at offset 0, message type at offset 4.
  std::memcpy(msg.data(), &n, 4);
  std::memcpy(msg.data() + 4, &type, 4);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(sendRaw(msg), 6002u);
  // Message 39 names the graph by its two ids alone, where 36 carries a whole graph info. Both end
  // in the same lookup line, hence the count of 2.
  EXPECT_EQ(sendRaw(FlatWriter(39).u64(81).u64(5).bytes()), 6002u);
  EXPECT_EQ(log.count(" <E> Unable to find graph 5 for execution\n"), 2u);
  EXPECT_TRUE(log.contains(" <E> Failed to Abort graph\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to run deferred compiles\n"));
}

TEST_F(Configured, GraphAbortOfALoadedGraphAndDeferredCompilesWithNothingDeferred) {
  zelto::pexil::GraphInfo info;
  info.contextId = kContext;
  info.graphId = kGraph;
  zelto::BinaryBuffer counting(8);
  ASSERT_TRUE(zelto::pexil::writeGraphInfo(counting, info));
  std::vector<uint8_t> msg(counting.getBufferSize(), 0);
  zelto::BinaryBuffer b(msg.size(), msg.data(), 8);
  ASSERT_TRUE(zelto::pexil::writeGraphInfo(b, info));
  const uint32_t type = 36, n = uint32_t(msg.size());
  std::memcpy(msg.data(), &n, 4);
  std::memcpy(msg.data() + 4, &type, 4);
  // An abort with no execution running answers 0 and leaves the graph loaded, which the next
  // message and TearDown rely on.
  EXPECT_EQ(sendRaw(msg), 0u);
  zp_test::OrmandLogCapture log(5);
  // The graph compiled at load time: the core refuses a deferred pass.
  EXPECT_EQ(sendRaw(FlatWriter(39).u64(kContext).u64(kGraph).bytes()), 1100u);
  EXPECT_TRUE(log.contains(" <E> ormand_nn_run_deferred_compiles failed for graph 3, rc -1\n"));
}

// A context with reserved buffers whose graph record cannot be mapped: the
// mapping's code and line, the core's deferred pass not called. Without the
// record the context's buffers map to nothing and the core is asked again.
TEST_F(Configured, DeferredCompilesStopAtAReservedBufferThatCannotBeMapped) {
  zelto::pexil::NswVaResBufMapInfo empty;  // no address: refused by the mapping
  zelto::pexil::addGraphVaRecord(empty, kContext, kGraph, 0);
  // The record and this entry are both needed: the entry marks the context as one with reserved
  // buffers, and the record is what the mapping then fails on.
  zelto::pexil::getReservedBufferContexts().add(kContext, 1);
  zp_test::OrmandLogCapture log(5);
  // 5000 is the mapping's status. The core's refusal would give 1100, as it does below.
  EXPECT_EQ(sendRaw(FlatWriter(39).u64(kContext).u64(kGraph).bytes()), 5000u);
  EXPECT_TRUE(log.contains(" <E> Unable to map reserved buffer for non-shared weights during context from bin for "
                           "context 61 graph 3, res = 5000\n"));
  EXPECT_TRUE(log.contains(" <E> Unable to map NSW/SW buffers for deferred compiles, context 61 graph 3\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to run deferred compiles\n"));
  EXPECT_FALSE(log.contains("ormand_nn_run_deferred_compiles failed"));
  {
    auto& m = zelto::pexil::getGraphVaMap();
    zelto::DspLock lock(m.mutex());
    m.erase({kContext, kGraph, 0});
  }
  // Cleared so that the checks for absent lines cover the second request alone.
  log.clear();
  EXPECT_EQ(sendRaw(FlatWriter(39).u64(kContext).u64(kGraph).bytes()), 1100u);
  EXPECT_FALSE(log.contains("Unable to map"));
  EXPECT_FALSE(log.contains("Failed to unmap"));
  EXPECT_TRUE(log.contains(" <E> ormand_nn_run_deferred_compiles failed for graph 3, rc -1\n"));
  // Takes the mark off context 61 again; the other tests of this fixture use the same context.
  zelto::pexil::getReservedBufferContexts().remove(kContext);
}

// ---- context free: the second call and unregistered variants ----

TEST(ContextFreeAgain, ASecondFreeFindsNothingAndAnUnregisteredVariantKeepsItsCoreGraph) {
  constexpr uint64_t kContext = 91;
  ASSERT_EQ(send(executeGraphMessage(kContext, 1, "twice")), 0u);
  ASSERT_EQ(send(executeGraphMessage(kContext, 2, "unlisted")), 0u);
  auto& provider = *zelto::pexil::PexilSingletonProviderInternal::getInstance();
  const zelto::pexil::GraphVariantKey key{kContext, 2, 0};
  // This reference keeps the loaded graph's handles readable after the free has dropped it from
  // the table.
  std::shared_ptr<LoadedGraph> kept = loaded(kContext, 2);
  uint32_t handle;
  {
    zelto::DspLock lock(provider.graphIdTables.graphRegistryIdsMutex);
    // Saved because the key is erased next, and the cleanup at the end can reach the registry
    // object by its handle alone.
    handle = bundle()->graphRegistryIds->at(key);
    bundle()->graphRegistryIds->erase(key);
  }
  std::vector<uint8_t> record(64, 0);
  zelto::pexil::initFreeProfileFlatData(record.data(), 0, 64, 4);
  const std::vector<uint8_t> msg = FlatWriter(2).u64(kContext).u64(kMagic).u64(2).u64(1).u64(2).u8(0).bytes();
  zp_test::OrmandLogCapture log(5);
  // The free answers 0 although it skips graph 2: a variant without a registry id is logged and
  // does not stop the others.
  EXPECT_EQ(send(msg, record.data(), 64), 0u);
  EXPECT_TRUE(log.contains(" <E> Graph variant {ctx=91, graph=2, mc=0} missing from registry; skipping\n"));
  EXPECT_EQ(log.count(" <V> Calling close graph env during context free"), 1u) << "one gpe_delete";
  EXPECT_FALSE(loaded(kContext, 1));
  EXPECT_FALSE(loaded(kContext, 2));
  // The core graph of the unregistered variant is still there.
  OrmandNNGraph* core = reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(kept->coreGraphHandle));
  uint32_t id = 0;
  // The core still finds the graph's id, so the free did not delete it.
  EXPECT_EQ(gpe_get_id_from_graph(kept->envHandle, &id, core), 0);
  log.clear();
  // A repeated free is no error: it warns for each graph it no longer finds and answers 0.
  EXPECT_EQ(send(msg, record.data(), 64), 0u);
  EXPECT_TRUE(log.contains(" <W> Unable to delete graph 1\n"));
  EXPECT_TRUE(log.contains(" <W> Unable to delete graph 2\n"));
  // What the test took out of the tables goes the rest of the way by hand.
  gpe_delete(kept->envHandle, core);
  uint32_t slot = 0;
  // The environment's slot is read from the graph's settings, so this must happen before the
  // registry entry is removed.
  bundle()->graphRegistry->visit(handle, [&](zelto::pexil::object::PexilGraph& pg) {
    slot = static_cast<uint32_t>(pg.settings().get<unsigned long>(2));
  });
  // The graph's own reference to its environment, counted as a loaded
  // graph's: left counted, the environment could never close.
  zelto::pexil::leaveGraphEnvironment(*bundle()->router, *bundle()->graphEnvRegistry, slot);
  zelto::pexil::eraseAsyncGraphTimeoutEntry(handle);
  bundle()->graphRegistry->remove(handle);
  bundle()->contextRegistry->remove(kContext);
}

}  // namespace
}  // namespace control_messages_test

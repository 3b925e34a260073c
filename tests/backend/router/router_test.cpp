/*
 * Exercises RouterOrmand from its class chain to its single answers: op packages and their
 * validators, graph environments, logging, custom graph settings, startup and fixed refusals. Most
 * tests share a fixture with one router and one log capture, and check the return code together
 * with the logged line, since several failures share a code. Some calls reach process-wide state,
 * such as the SoC model, the core's log callback and loaded package libraries. The tests that
 * override the model, install the callback or load a package put that back before they end.
 */
#include "backend/router/router.h"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>
#include <typeinfo>

#include "backend/objects/graph_env_table.h"
#include "backend/router/graph_env_ops.h"
#include "backend/transport/process_settings.h"
#include "engine/api/c_interface.h"
#include "op_package_fixture.h"
#include "ormand_nn.h"
#include "socinfo/soc_info_registry.h"
#include "tests/support/ormand_log_capture.h"
#include "zeltodsp_log.h"

namespace router_test {
namespace {

using zelto::pexil::OpInfo;
using zelto::pexil::OpValidatorRegistry;
using zelto::pexil::PexilFeatureRecord;

// Rebuilds the inheritance chain one template layer at a time and checks it at compile time. C3 to
// C6 lie below Router and C9 to C12 between Router and RouterOrmand. As each layer takes its base
// as a parameter, swapping two of them gives different types and the file no longer compiles.
TEST(RouterChain, ClassesInOrder) {
  using zelto::pexil::Router;
  using zelto::pexil::RouterBase;
  using zelto::pexil::RouterImplTop;
  using zelto::pexil::RouterTop;
  using C3 = OpPackageRegistration<RouterTop<Router>>;
  using C4 = PerCoreSpillFillSharing<C3>;
  using C5 = DeviceValidateConfig<C4>;
  using C6 = Fp16ClampOverflow<C5>;
  using C9 = OpPackageRegistrationImplCommon<RouterImplTop<RouterOrmand>>;
  using C10 = PerCoreSpillFillSharingImplUnsupported<C9>;
  using C11 = Fp16ClampOverflowImplUnsupported<C10>;
  using C12 = DeviceValidateConfigImplCommon<C11>;
  static_assert(std::is_base_of_v<RouterBase, RouterTop<Router>>);
  static_assert(std::is_base_of_v<RouterTop<Router>, C3>);
  static_assert(std::is_base_of_v<C3, C4> && std::is_base_of_v<C4, C5> && std::is_base_of_v<C5, C6>);
  static_assert(std::is_base_of_v<C6, Router>);
  static_assert(std::is_base_of_v<Router, RouterImplTop<RouterOrmand>>);
  static_assert(std::is_base_of_v<RouterImplTop<RouterOrmand>, C9>);
  static_assert(std::is_base_of_v<C9, C10> && std::is_base_of_v<C10, C11> && std::is_base_of_v<C11, C12>);
  static_assert(std::is_base_of_v<C12, RouterOrmand>);
  static_assert(std::is_abstract_v<Router>);
  // RouterBase has no virtual functions, so dynamic_cast cannot start from it, and a router must
  // not be deleted through a RouterBase pointer.
  static_assert(std::is_polymorphic_v<RouterBase> == false);
}

// The capture is declared first, so it also sees what the router logs while it is built and
// destroyed.
struct RouterFixture : ::testing::Test {
  zp_test::OrmandLogCapture log{5};
  RouterOrmand router;
};

TEST_F(RouterFixture, ConstructionState) {
  EXPECT_EQ(router.platformInfo().bytes, nullptr);
  // The op set holds 130 entries before any package is registered. Later tests count from this
  // number.
  EXPECT_EQ(router.opPackageManager().getOpInfoSet().size(), 130u);
  EXPECT_EQ(router.maxSinglePageVtcmSize(), 0u);
  EXPECT_EQ(router.routerMutex().isValid(), 0u);
  EXPECT_EQ(router.memHandleRegistry().size(), 0u);
  zelto::pexil::Router& base = router;
  EXPECT_EQ(base.initHook(), 0u);
  EXPECT_EQ(base.setSsrHandler(nullptr), 0u);
}

TEST_F(RouterFixture, SlotZeroReplacesThePlatformInformation) {
  zelto::pexil::Router& base = router;
  ASSERT_EQ(base.initPlatformInfo(), 0u);
  const uint8_t* first = router.platformInfo().bytes.get();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(base.initPlatformInfo(), 0u);
  // Not compared with first: the old block may have been released, and the allocator is free to
  // return the same address.
  EXPECT_NE(router.platformInfo().bytes.get(), nullptr);
  EXPECT_EQ(router.platformInfo().header()->version, 1u);
  // A SoC of the unsupported rule keeps what was there.
  const uint8_t* kept = router.platformInfo().bytes.get();
  // The model override is process-wide, so it is reset right after the call, before the last
  // check.
  zelto::SocInfoRegistry::instance().setSocModel(31);
  EXPECT_EQ(base.initPlatformInfo(), 1004u);
  zelto::SocInfoRegistry::instance().resetSocModel();
  // The refused call must leave the earlier block in place, neither releasing nor replacing it.
  EXPECT_EQ(router.platformInfo().bytes.get(), kept);
}

TEST_F(RouterFixture, OpInfoQueries) {
  std::set<OpInfo>& own = router.opPackageManager().getOpInfoSet();
  // Source and destination are the same set here, so the copy must not empty its target before
  // reading from it.
  EXPECT_EQ(router.copyOpPackageInfo(own), 0u);
  EXPECT_EQ(own.size(), 130u);
  // The entry put in beforehand has to vanish: this query replaces the contents, whereas
  // getOpInfoList below appends to them.
  std::set<OpInfo> copy{{"x", "y", "z"}};
  EXPECT_EQ(router.copyOpPackageInfo(copy), 0u);
  EXPECT_EQ(copy, own);
  std::vector<OpInfo> list{{"keep", "me", "here"}};
  router.getOpInfoList(list);
  // One entry was there already, so 1 + 130 = 131. The appended part follows the order of the set,
  // from Argmax to UnPack.
  ASSERT_EQ(list.size(), 131u);
  EXPECT_EQ(list[0].packageName, "keep");
  EXPECT_EQ(list[1].typeName, "Argmax");
  EXPECT_EQ(list.back().typeName, "UnPack");
}

// Follows a package from registration to unloading. Its validator is stored under the package's
// name, and its ops join the router's set.
TEST_F(RouterFixture, RegisterOpPackageAddsItsValidator) {
  OpValidatorRegistry validators;
  ASSERT_EQ(router.registerOpPackage(zp_test::fixturePath("good").c_str(), zp_test::kFixtureProvider, nullptr,
                                     validators),
            0u);
  EXPECT_TRUE(log.contains(" <V> RouterOrmand registering OpPackage\n"));
  EXPECT_EQ(validators.count("fixture.pkg"), 1u);
  OpConfig ok{};
  ok.version = 1;
  ok.packageName = "fixture.pkg";
  ok.typeName = "OpA";
  EXPECT_EQ(validators.validate(&ok), 0u);
  OpConfig bad = ok;
  bad.typeName = "OpB";
  // The package's own code, 4321, comes through unchanged, which tells it apart from the 4005
  // given when no validator is found.
  EXPECT_EQ(validators.validate(&bad), 4321u);
  // The fixture adds two ops, 130 + 2 = 132, and unloading takes both out again.
  EXPECT_EQ(router.opPackageManager().getOpInfoSet().size(), 132u);
  EXPECT_EQ(router.unloadOpPackages(), 0u);
  EXPECT_EQ(router.opPackageManager().getOpInfoSet().size(), 130u);
}

// An "already registered" package leaves the name empty: its validator is
// registered under the empty name, where configurations without a package
// name (any version other than 1) are looked up.
TEST_F(RouterFixture, AlreadyRegisteredPackageValidatorGoesUnderTheEmptyName) {
  OpValidatorRegistry validators;
  EXPECT_EQ(router.registerOpPackage(zp_test::fixturePath("already").c_str(), zp_test::kFixtureProvider, nullptr,
                                     validators),
            0u);
  EXPECT_EQ(validators.size(), 1u);
  EXPECT_EQ(validators.count(""), 1u);
  OpConfig unnamed{};
  unnamed.version = 2;
  EXPECT_EQ(validators.validate(&unnamed), 4321u) << "the package's validator refuses a type other than OpA";
  unnamed.typeName = "OpA";
  EXPECT_EQ(validators.validate(&unnamed), 0u);
  OpConfig named{};
  named.version = 1;
  named.packageName = "fixture.pkg";
  named.typeName = "OpA";
  EXPECT_EQ(validators.validate(&named), 4005u) << "no entry under the package's own name";
  EXPECT_EQ(router.unloadOpPackages(), 0u);
  // Unloading has to cover this package too, although it was accepted by way of an "already
  // registered" answer.
  EXPECT_FALSE(zp_test::fixtureLoaded("already"));
}

TEST_F(RouterFixture, MissingValidatorDoesNotReachTheCaller) {
  OpValidatorRegistry validators;
  // The package counts as registered and the call returns 0. Only the log line and the empty
  // registry show that there is no validator.
  EXPECT_EQ(router.registerOpPackage(zp_test::fixturePath("no_validator").c_str(), zp_test::kFixtureProvider,
                                     nullptr, validators),
            0u);
  EXPECT_TRUE(log.contains(" <E> validateOpConfig is NULL\n"));
  EXPECT_EQ(validators.size(), 0u);
  router.unloadOpPackages();
}

TEST_F(RouterFixture, FailedRegistrationIsReported) {
  OpValidatorRegistry validators;
  zelto::DspMutex mutex;
  // The first word selects the target: 2 goes on to the registration, while 1, in the next test,
  // is refused.
  const uint32_t pexil[] = {2, 0};
  EXPECT_EQ(router.registerOpPackageForTarget(mutex, "/no/such/package.so", zp_test::kFixtureProvider, pexil,
                                              validators),
            4005u);
  // The failure is logged twice, by the registration itself and by the wrapper that adds path and
  // provider.
  EXPECT_TRUE(log.contains(" <E> RouterOrmand registerOpPackage failed, err = 4005\n"));
  EXPECT_TRUE(log.contains(" <E> RouterOrmand Failed to register op package packagePath /no/such/package.so, "
                           "interfaceProvider fixtureInterfaceProvider, err = 4005\n"));
  // The mutex was given back.
  EXPECT_EQ(mutex.tryLock(), 0u);
  mutex.unlock();
  mutex.destroy();
}

TEST_F(RouterFixture, CpuTargetIsRefusedBeforeTheMutex) {
  OpValidatorRegistry validators;
  zelto::DspMutex mutex;
  ASSERT_EQ(mutex.lock(), 0u);  // held: taking it again would never return
  const uint32_t cpu[] = {1, 0};
  // The package is one that registers without trouble elsewhere, so only the target can be the
  // reason for 4003.
  EXPECT_EQ(router.registerOpPackageForTarget(mutex, zp_test::fixturePath("good").c_str(), zp_test::kFixtureProvider,
                                              cpu, validators),
            4003u);
  EXPECT_TRUE(log.contains(" <E> RouterOrmand Op pacakge target CPU is unsupported on this platform\n"));
  // The test still holds the mutex, and it has to be unlocked before it is destroyed.
  mutex.unlock();
  mutex.destroy();
}

// Uses the core's own package table, where a package is loaded by path and unloaded by the name
// the load returns.
TEST_F(RouterFixture, CoreOpPackageTable) {
  char name[4] = {};
  EXPECT_EQ(router.getDefaultOpPackageName(name, sizeof name), 0u);
  EXPECT_STREQ(name, "q");
  // "q" needs two bytes with its terminator, so a size of 1 is too small.
  EXPECT_EQ(router.getDefaultOpPackageName(name, 1), 4005u);
  EXPECT_TRUE(log.contains(" <E> RouterOrmand failed to get default OpPackage name\n"));
  char pkg[256] = {};
  void* handle = nullptr;
  EXPECT_EQ(router.loadOpPackage(pkg, sizeof pkg, "/no/such.so", &handle), 4005u);
  EXPECT_TRUE(log.contains(" <E> RouterOrmand failed to load and register OpPackage /no/such.so\n"));
  ASSERT_EQ(router.loadOpPackage(pkg, sizeof pkg, zp_test::fixturePath("good").c_str(), &handle), 0u);
  // The name comes from the library and differs from the "fixture.pkg" used for validators.
  // Unloading below needs this one.
  EXPECT_STREQ(pkg, "fixture_good");
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(router.unloadOpPackage(pkg, 0), 0u);
  EXPECT_FALSE(zp_test::fixtureLoaded("good"));
  EXPECT_EQ(router.clearOpPackageMaps(), 0u);
  EXPECT_TRUE(log.contains(" <V> RouterOrmand clearing all OpPackage maps in OrmNN\n"));
}

// ---- environments, logging ----

TEST_F(RouterFixture, EnvironmentPriorities) {
  struct Case {
    uint32_t api;
    uint16_t core;
  };
  // A higher API priority gives a lower core number, from 0 -> 197 to 500 -> 172. A value off the
  // scale does not go to its neighbour: 301 gives 192, the same as 100, and not the 182 of 300.
  for (Case c : {Case{300, 182}, Case{301, 192}, Case{100, 192}, Case{0, 197}, Case{50, 195}, Case{150, 189},
                 Case{200, 187}, Case{400, 177}, Case{500, 172}}) {
    SCOPED_TRACE(c.api);
    GraphEnvResult env = router.createGraphEnvironment(c.api);
    ASSERT_EQ(env.status, 0u);
    ASSERT_NE(env.handle, 0u);
    // Reads the priority from the core's environment behind the handle, so the mapping is checked
    // where it takes effect.
    EXPECT_EQ(trisk::api::env_of(env.handle)->thread_priority(), c.core);
    EXPECT_TRUE(log.contains(" <V> Created graph environment " + std::to_string(env.handle) + "\n"));
    router.destroyGraphEnvironment(env.handle);
  }
  router.destroyGraphEnvironment(0);  // nothing to close
}

TEST_F(RouterFixture, ThreadCountRefusal) {
  GraphEnvResult env = router.createGraphEnvironment(100);
  ASSERT_EQ(env.status, 0u);
  EXPECT_EQ(router.setGraphEnvThreadCount(env.handle, 0, 1001), 0u);
  // The second argument selects what is set. Selector 0 accepted 1001, selector 1 refuses 100000,
  // and selector 3 is refused even with a value of 1.
  EXPECT_EQ(router.setGraphEnvThreadCount(env.handle, 1, 100000), 1004u);
  EXPECT_EQ(router.setGraphEnvThreadCount(env.handle, 3, 1), 1004u);
  router.destroyGraphEnvironment(env.handle);
}

TEST_F(RouterFixture, LogLevelsReachTheCore) {
  struct Case {
    int32_t api;
    int core;
  };
  // The two scales do not line up: API 1 and 2 become 0 and 1, while 0 and -3 both give 3 and 7
  // gives the same 4 as 4 does.
  for (Case c : {Case{0, 3}, Case{1, 0}, Case{2, 1}, Case{3, 3}, Case{4, 4}, Case{7, 4}, Case{-3, 3}}) {
    SCOPED_TRACE(c.api);
    EXPECT_EQ(router.setLogLevel(c.api, 0), 0u);
    EXPECT_EQ(GetLogPriorityLevel(), c.core);
  }
  // Setting a level also installs the router's callback in the core. It would stay there after
  // this test, so the next lines remove it and reset the level.
  EXPECT_EQ(ormand_nn_get_log_callback(), &RouterOrmand::coreLogCallback);
  ormand_nn_set_log_callback(nullptr);
  SetLogPriorityLevel(0);
}

// The callback takes a va_list, which only a variadic function can produce, so this wrapper stands
// between the test and the callback.
void coreLine(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  RouterOrmand::coreLogCallback(level, fmt, args);
  va_end(args);
}

TEST_F(RouterFixture, CoreLogLinesMapToBackendLevels) {
  // Indexed by core level. Levels 0, 1, 4 and 11 map to 1, 2, 4 and 5; the other levels up to 12
  // give 3.
  const int32_t expected[] = {1, 2, 3, 3, 4, 3, 3, 3, 3, 3, 3, 5, 3};
  for (int core = 0; core <= 12; ++core) EXPECT_EQ(RouterOrmand::toBackendLogLevel(core), expected[core]) << core;
  OrmandLog::setLevel(3);
  log.clear();
  coreLine(4, "verbose %d\n", 1);  // backend 4 > 3: dropped
  coreLine(1, "warning %d\n", 2);
  coreLine(11, "debug %d\n", 3);
  auto msgs = log.messages();
  // Of the three lines only the warning is kept: core level 1 becomes 2, which is within 3, while
  // 4 stays 4 and 11 becomes 5.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "warning 2\n");
  EXPECT_EQ(msgs[0].level, 2);
  // Lines from the core carry no time of their own and are stored with 0.
  EXPECT_EQ(msgs[0].timestamp, 0u);
}

TEST_F(RouterFixture, SarnThreadCount) {
  // The limit depends on the machine, so the cases are built from it and not from fixed numbers.
  const uint32_t max = getNumSarnThreads(0);
  ASSERT_GT(max, 0u);
  const char* unspecified = "Number of SARN threads to be used not explicitly specified";
  struct Case {
    uint64_t requested;
    uint64_t result;
    const char* line;
    int32_t level;
  };
  // Both 0 and 1001 count as "not specified" and give the maximum with a level 4 line. A value
  // from 1 to the maximum is kept silently, and one above it is cut to the maximum with a warning.
  // With a maximum of 4, for example, 5 becomes 4.
  const Case cases[] = {{0, max, unspecified, 4},
                        {1, 1, nullptr, 0},
                        {max, max, nullptr, 0},
                        {uint64_t(max) + 1, max, "Invalid number of SARN thread configuration", 2},
                        {1001, max, unspecified, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    log.clear();
    uint64_t n = c.requested;
    // The count is changed in place through the reference, so n is both request and result.
    router.resolveSarnThreadCount(n);
    EXPECT_EQ(n, c.result);
    auto msgs = log.messages();
    if (!c.line) {
      EXPECT_TRUE(msgs.empty());
      continue;
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].text.find(c.line), std::string::npos);
    EXPECT_EQ(msgs[0].level, c.level);
  }
}

// Each custom config is a pair of option and value. A method accepts only its own option (4, 7 or
// 9) and returns false for another.
TEST_F(RouterFixture, GraphCustomConfigs) {
  GraphPexilSettings g;
  EXPECT_FALSE(router.applyActivationCompressionConfig(g, {5, 1.0f}));
  // A refused config must not touch the setting: its status is still UNSET.
  EXPECT_EQ(g.getStatus(24), UNSET);
  EXPECT_TRUE(router.applyActivationCompressionConfig(g, {4, 0.7f}));  // truncates to 0
  EXPECT_FALSE(g.get<bool>(24));
  EXPECT_EQ(g.getStatus(24), OVERRIDE);
  EXPECT_TRUE(router.applyActivationCompressionConfig(g, {4, 2.0f}));
  EXPECT_TRUE(g.get<bool>(24));
  // The fraction is dropped and not rounded, so 3.9 is stored as 3.
  EXPECT_TRUE(router.applySlcAllocationConfig(g, {7, 3.9f}));
  EXPECT_EQ(g.get<unsigned long>(55), 3ul);
  EXPECT_TRUE(router.applyCachedWeightsConfig(g, {9, 1.0f}));
  EXPECT_EQ(g.get<unsigned long>(56), 1ul);
  EXPECT_FALSE(router.applyCachedWeightsConfig(g, {7, 1.0f}));
  // Host values outside the unsigned range truncate safely.
  struct Edge {
    float value;
    unsigned long stored;
  };
  // Converting a float that is out of range to an integer is undefined in C++, so the limits have
  // to be handled first: negatives and NaN become 0, and 1e20 becomes 0xFFFFFFFF. 4294967040 is
  // the largest float below 2^32 and must come through exactly.
  for (Edge e : {Edge{-3.5f, 0}, Edge{0.99f, 0}, Edge{__builtin_nanf(""), 0}, Edge{1e20f, 0xFFFFFFFFul},
                 Edge{4294967040.0f, 4294967040ul}}) {
    ASSERT_TRUE(router.applySlcAllocationConfig(g, {7, e.value}));
    EXPECT_EQ(g.get<unsigned long>(55), e.stored) << e.value;
  }
  // The flag is the third word of the record; the log line repeats its value.
  router.setMonolithicLstm(g, {0, 0, 1});
  EXPECT_TRUE(g.get<bool>(59));
  EXPECT_TRUE(log.contains(" <V> Set monolithic lstm to 1\n"));
  router.setPrecisionCompensation(g, {0, 0, 0});
  EXPECT_FALSE(g.get<bool>(60));
  EXPECT_TRUE(log.contains(" <V> Set precision compensation to 0\n"));
}

TEST(RouterOptionNames, Table) {
  // The stale entry shows that the builder empties the table before it fills it.
  std::unordered_map<uint32_t, std::string> t{{99, "stale"}};
  RouterOrmand::buildOptionNameTable(t);
  EXPECT_EQ(t.size(), 19u);
  EXPECT_EQ(t.count(99), 0u);
  EXPECT_EQ(t.at(1), "sched_threshold_ratio");
  EXPECT_EQ(t.at(3), "O");
  // Options 1 and 71 share one name, so a name cannot be mapped back to a single option.
  EXPECT_EQ(t.at(71), "sched_threshold_ratio");
  EXPECT_EQ(t.at(76), "relaxed_precision_flag");
  EXPECT_EQ(t.count(2), 0u);
}

TEST_F(RouterFixture, StartupFillsTheFeatures) {
  // Starts out empty, so what the checks below find was put there by startup.
  std::unordered_map<uint32_t, PexilFeatureRecord> features;
  ASSERT_EQ(router.startup(features), 0u);
  EXPECT_NE(getGlobalSocModel(), 0u);
  ASSERT_FALSE(features.empty());
  // Compared with the process-wide model and not with a number, because the model depends on the
  // machine.
  EXPECT_EQ(features.at(0).getSocModel(), getGlobalSocModel());
  EXPECT_NE(features.at(0).entries[0].value, 0u);  // architecture
}

// ---- fixed answers ----

TEST_F(RouterFixture, FixedAnswers) {
  // Unlike isArchNotV68V69V73V89, this predicate leaves only 68 and 69 out, so 73 counts as "not"
  // here.
  for (uint32_t arch : {68u, 69u}) EXPECT_FALSE(RouterOrmand::isArchNotV68OrV69(arch));
  for (uint32_t arch : {67u, 70u, 73u}) EXPECT_TRUE(RouterOrmand::isArchNotV68OrV69(arch));
  EXPECT_TRUE(RouterOrmand::isArchV85(85));
  EXPECT_FALSE(RouterOrmand::isArchV85(81));
  // The nines show that all four words are written, the two zeros included.
  uint32_t pending[4] = {9, 9, 9, 9};
  RouterOrmand::initPendingResult(pending);
  EXPECT_EQ(pending[0], 4003u);
  EXPECT_EQ(pending[1], 0u);
  EXPECT_EQ(pending[2], 0xFFFFFFFFu);
  EXPECT_EQ(pending[3], 0u);
  EXPECT_TRUE(router.alwaysTrueCapability());
  EXPECT_TRUE(router.hasOpPackageManager());
  EXPECT_EQ(router.cleanupAsyncThreads(), 0u);
  EXPECT_EQ(router.ssrRecoverUnsupported(), 1000u);
  EXPECT_EQ(router.getDefaultMinArch(), 0u);
  EXPECT_EQ(router.noOpSuccess(), 0u);
  // The value needs more than 32 bits, so a narrowing anywhere on the way would show.
  EXPECT_EQ(RouterOrmand::passThroughCode(0x123456789ull), 0x123456789ull);
  EXPECT_EQ(RouterOrmand::passThroughValue(1, 2u), 2u);

  struct Refusal {
    uint64_t (RouterOrmand::*member)();
    uint64_t answer;
    const char* line;
  };
  // The answers are not uniform: some of these calls report success with 0, others refuse with
  // 1000 or 4003. A caller that tests only for 0 will take getPerformanceEstimates for a success,
  // although it logs an error.
  const Refusal refusals[] = {
      {&RouterOrmand::updatableTensorsUnsupported, 0, " <V> Updatable tensors not supported.\n"},
      {&RouterOrmand::nonRpcGraphPrepareUnsupported, 1000,
       " <E> NonRPC cannot construct graph as it does not support graph prepare\n"},
      {&RouterOrmand::createMicroscalingBlockScalesNode, 4003,
       " <V> Router.Ormand does not support createMicroscalingBlockScalesNode\n"},
      {&RouterOrmand::weightSharingUnavailable, 1000, " <E> Weight sharing is unavailable\n"},
      {&RouterOrmand::referenceWeightSharingUnavailable, 1000, " <E> Reference Weight sharing is unavailable\n"},
      {&RouterOrmand::getPerformanceEstimates, 0, " <E> Performance Estimates not supported.\n"},
      {&RouterOrmand::onDevicePrepareUnsupported, 1000,
       " <E> On device prepare for non-rpc usecase is not supported.\n"},
      {&RouterOrmand::setFileIoStream, 1000, " <E> Setting file I/O stream is not supported on this platform.\n"},
      {&RouterOrmand::prepareExecutionEnvironment, 1000,
       " <E> ZeltoGraph Prepare Execution Environment is not supported\n"},
      {&RouterOrmand::releaseExecutionEnvironment, 1000,
       " <E> ZeltoGraph Release Execution Environment is not supported\n"},
      {&RouterOrmand::mapSubgraphs, 1000,
       " <E> Ormand does not support subgraphs. Cannot map ZELTO and Ormand Graphs\n"},
      {&RouterOrmand::tryLoadPrepare, 0, " <V> RouterOrmand tryLoadPrepare Disabled\n"},
      {&RouterOrmand::tryUnLoadPrepare, 0, " <V> RouterOrmand tryUnLoadPrepare Disabled\n"},
      {&RouterOrmand::setOpValidatorSocModel, 0, " <V> RouterOrmand set opvalidator socModel disabled\n"},
      {&RouterOrmand::validateOpConfig, 4003, " <V> RouterOrmand validateOpConfig disabled\n"},
  };
  // The log is emptied for each entry, so a second line from the same call would fail the size
  // check.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.line);
    log.clear();
    EXPECT_EQ((router.*r.member)(), r.answer);
    auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], r.line);
  }
  // These methods return other types or nothing and do not fit the table. Their lines collect in
  // one capture and are searched for together.
  log.clear();
  EXPECT_FALSE(router.supportsSubgraphs());
  EXPECT_TRUE(router.isPrepareLoaded());
  EXPECT_EQ(router.getNativeOpValidator(), nullptr);
  router.unmapSubgraphs();
  router.setConfigOptionRsmDpAcquireCmdBlob();
  EXPECT_TRUE(log.contains(" <E> Ormand does not support subgraphs\n"));
  EXPECT_TRUE(log.contains(" <V> RouterOrmand isPrepareLoaded\n"));
  EXPECT_TRUE(log.contains(" <V> RouterOrmand getNativeOpValidator disabled\n"));
  EXPECT_TRUE(log.contains(" <E> Ormand does not support subgraphs. Cannot unmap ZELTO and Ormand Graphs\n"));
  EXPECT_TRUE(log.contains(" <E> Not supported: router::setConfigOptionRsmDpAcquireCmdBlob\n"));
}

// As a weak declaration, its address is null when no linked library defines the function, so the
// test below can check for it at run time.
extern "C" int gpe_set_perf_item(uint64_t, void*, uint32_t) __attribute__((weak));

TEST_F(RouterFixture, CompressionStatusWithoutTheGpeLayer) {
  if (gpe_set_perf_item) GTEST_SKIP() << "the GPE layer is linked";
  // The call returns 0 although the query failed; the error line is the only sign of it.
  EXPECT_EQ(router.queryCompressionEnabled(nullptr, 0), 0u);
  EXPECT_TRUE(log.contains(" <E> Failed to set perf info for compression enable\n"));
}

TEST(RouterFeatures, ValueChecks) {
  PexilFeatureRecord r;
  r.setValue(1, 8u << 20);
  r.setValue(2, 0);
  r.setSocModel(72);
  // The record holds 0 for feature 2, yet 1 is accepted with SoC model 72 and refused with model
  // 30, so the model counts here as well as the stored value.
  EXPECT_TRUE(RouterOrmand::isFeatureValueSupported(r, 2, 1));
  r.setSocModel(30);
  EXPECT_FALSE(RouterOrmand::isFeatureValueSupported(r, 2, 1));
  EXPECT_TRUE(RouterOrmand::isFeatureValueSupported(r, 2, 0));
  EXPECT_TRUE(RouterOrmand::isFeatureValueSupported(r, 1, 8u << 20));
  // The comparison is strict: the device's own 8 MiB (8 << 20 bytes) is not below it, one byte
  // less is.
  EXPECT_FALSE(RouterOrmand::isVtcmSizeBelowDevice(r, 1, 8u << 20, 0));
  EXPECT_TRUE(RouterOrmand::isVtcmSizeBelowDevice(r, 1, (8u << 20) - 1, 0));
  // A size of 1 is far below the limit, so it is the last argument, 1 instead of 0, that turns the
  // answer to false.
  EXPECT_FALSE(RouterOrmand::isVtcmSizeBelowDevice(r, 1, 1, 1));
  EXPECT_FALSE(RouterOrmand::isVtcmSizeBelowDevice(r, 2, 0, 0));

  PexilFeatureRecord a, b, out;
  for (uint32_t i = 0; i < 9; ++i) {
    a.setValue(i, 10 + i);
    b.setValue(i, 20 + i);
  }
  // With both records present the first one wins for all nine entries: 10 to 18, and none of the
  // values from 20 up.
  EXPECT_EQ(RouterOrmand::copyFeatureValues(out, &a, b), 0u);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(out.entries[i].value, 10 + i);
  PexilFeatureRecord onlyB;
  RouterOrmand::copyFeatureValues(onlyB, nullptr, b);
  // Without the first record only entries 0, 1, 2 and 6 are taken from the second; the others keep
  // the 0 of a fresh record. Entry 6, for example, becomes 26, while entry 5 stays 0.
  for (uint32_t i = 0; i < 9; ++i)
    EXPECT_EQ(onlyB.entries[i].value, (i == 0 || i == 1 || i == 2 || i == 6) ? 20 + i : 0u) << i;
}

}  // namespace
}  // namespace router_test

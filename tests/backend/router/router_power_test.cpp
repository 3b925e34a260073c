// The router's power forwarders and predicates, the perf-infrastructure slot,
// device configurations, the graph timeout and abort, and its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/objects/pexil_device.h"
#include "backend/objects/pexil_graph.h"
#include "backend/router/graph_env_ops.h"
#include "backend/router/router.h"
#include "engine/graph/graph.h"
#include "ormand_nn.h"
#include "platform/test_power.h"
#include "platform/test_sedu_mem.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/sample_graph.h"

namespace router_power_test {
namespace {

using zelto::PexilDeviceKey;
using zelto::pexil::DevicePerfInfrastructure;
using zelto::pexil::PerfInfrastructureOwner;
using zelto::pexil::object::PexilDevice;
using zelto::pexil::object::PexilGraph;

// The first predicate excludes exactly four values, so 0 and 0xFFFFFFFF count as "not". The second
// is a strict unsigned comparison: 84 is not above 84, 85 is, and so is 0xFFFFFFFF.
TEST(RouterPower, ArchitecturePredicates) {
  for (uint32_t arch : {0u, 67u, 70u, 72u, 74u, 81u, 85u, 88u, 90u, 0xFFFFFFFFu})
    EXPECT_TRUE(RouterOrmand::isArchNotV68V69V73V89(arch)) << arch;
  for (uint32_t arch : {68u, 69u, 73u, 89u}) EXPECT_FALSE(RouterOrmand::isArchNotV68V69V73V89(arch)) << arch;
  const struct {
    uint32_t arch;
    bool above84, is81;
  } cases[] = {{0, false, false}, {81, false, true}, {84, false, false}, {85, true, false}, {0xFFFFFFFFu, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(RouterOrmand::isArchAboveV84(c.arch), c.above84) << c.arch;
    EXPECT_EQ(RouterOrmand::isArchV81(c.arch), c.is81) << c.arch;
  }
  RouterOrmand router;
  EXPECT_TRUE(router.isPerfApiSupported());
}

// Each forwarder names its own failure and returns the builder's code.
TEST(RouterPower, ForwardersLogTheirFailures) {
  zp_test::OrmandLogCapture log(5);
  // The platform's power state is shared by the process; resetting it makes the request count of 1
  // below belong to this test alone.
  zp_platform::power_reset();
  RouterOrmand router;
  const PexilDeviceKey client{0, 0, 0};
  // Starts with a key that differs from client, so a change by one of the calls would show in the
  // comparison at the end.
  PexilDeviceKey failed{1, 1, 1};
  std::array<uint32_t, 18> dcvs{};
  dcvs[0] = 1;
  dcvs[2] = 40;
  EXPECT_EQ(router.setPowerConfig(client, {dcvs}, &failed), 0u);
  ASSERT_EQ(zp_platform::power_requests().size(), 1u);
  // Arms a failure for the next set only. The same request that has just succeeded now returns
  // 13003.
  zp_platform::power_fail_next_set(-2);
  EXPECT_EQ(router.setPowerConfig(client, {dcvs}, &failed), 13003u);
  EXPECT_EQ(log.count(" <E> Failed to set power config\n"), 1u);
  std::array<uint32_t, 18> unknown{};
  // A first word the builder does not know gives 13002 rather than 13003, but the same log line,
  // which is why the count goes from 1 to 2.
  unknown[0] = 77;
  EXPECT_EQ(router.setPowerConfig(client, {unknown}, &failed), 13002u);
  EXPECT_EQ(log.count(" <E> Failed to set power config\n"), 2u);

  // Clears the memory statistics so that the 4096 read back can only come from this call. The
  // third word of the record ends up as grow_min.
  zp_platform::sedu_mem_stats_reset();
  EXPECT_EQ(router.setMemoryConfig(client, {{1, 0, 4096, 0}}, &failed), 0u);
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_min, 4096u);
  // Only the first word differs from the accepted record, so 3 is what gets refused.
  EXPECT_EQ(router.setMemoryConfig(client, {{3, 0, 4096, 0}}, &failed), 13002u);
  EXPECT_TRUE(log.contains(" <E> Failed to set memory config\n"));

  // Neither 41 nor 42 is created in this test. Destroying 41 succeeds, and 42 fails only because
  // the platform is told to fail the next destroy.
  EXPECT_EQ(router.destroyPowerConfigId(client, 41), 0u);
  zp_platform::power_fail_next_destroy(-1);
  EXPECT_EQ(router.destroyPowerConfigId(client, 42), 13006u);
  EXPECT_TRUE(log.contains(" <E> Failed to destroy powerConfigId\n"));

  EXPECT_EQ(router.setRpcControlLatency(client, 5, &failed), 0u);
  EXPECT_EQ(router.setRpcPollingTime(client, 5, &failed), 0u);
  EXPECT_FALSE(log.contains(" <E> Failed to set RPC control latency\n"));
  EXPECT_FALSE(log.contains(" <E> Failed to set RPC polling time\n"));
  // The key still has its starting value after the successes and the failures alike, so no caller
  // may rely on it to learn which client failed in these cases.
  EXPECT_EQ(failed, (PexilDeviceKey{1, 1, 1}));
  // Leaves no power requests behind for later tests.
  zp_platform::power_reset();
}

// The slot lives in the owner and is filled on the first valid request. Later requests return the
// same pointer, and the "started" line, logged once, shows that the second call did not build it
// again.
TEST(RouterPower, PerfInfrastructureSlotIsMadeOnce) {
  zp_test::OrmandLogCapture log(5);
  RouterOrmand router;
  PerfInfrastructureOwner owner;
  EXPECT_EQ(router.getDevicePerfInfrastructure(owner, nullptr), 1004u);
  EXPECT_TRUE(log.contains(" <E> Invalid device infrastructure pointer\n"));
  // The null check comes before the slot is made, so a refused call leaves the owner as it was.
  EXPECT_EQ(owner.slot, nullptr);
  DevicePerfInfrastructure* first = nullptr;
  DevicePerfInfrastructure* second = nullptr;
  ASSERT_EQ(router.getDevicePerfInfrastructure(owner, &first), 0u);
  ASSERT_EQ(router.getDevicePerfInfrastructure(owner, &second), 0u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->word0, 0u);
  // Callers work through this table, so its entries have to be the exported functions themselves.
  EXPECT_EQ(first->table.createPowerConfigId, &pexilPerfInfrastructureCreatePowerConfigId);
  EXPECT_EQ(first->table.destroyPowerConfigId, &pexilPerfInfrastructureDestroyPowerConfigId);
  EXPECT_EQ(first->table.setPowerConfig, &pexilPerfInfrastructureSetPowerConfig);
  EXPECT_EQ(first->table.setMemoryConfig, &pexilPerfInfrastructureSetMemoryConfig);
  EXPECT_EQ(log.count(" <I> zeltoPexilPerfInfrastructureGet started.\n"), 1u);
}

TEST(RouterPower, DeviceConfigRecordsAndOptions) {
  zp_test::OrmandLogCapture log(5);
  RouterOrmand router;
  PexilDevice device;
  // Word 1 goes to setting 6 and word 3 to setting 10. The value 0xFFFFFFFF is stored like any
  // other and is not taken to mean "unset".
  const uint32_t record[4] = {9, 68, 7, 0xFFFFFFFFu};
  EXPECT_EQ(router.applyDeviceConfig(device, record), 0u);
  EXPECT_EQ(device.settings().get<unsigned long>(6), 68ul);
  EXPECT_EQ(device.settings().get<unsigned long>(10), 0xFFFFFFFFul);
  EXPECT_EQ(device.settings().getStatus(6), uint32_t{OVERRIDE});
  EXPECT_EQ(device.settings().getStatus(10), uint32_t{OVERRIDE});
  // A null record is refused with 1004 even on a device that has been configured before.
  EXPECT_EQ(router.applyDeviceConfig(device, nullptr), 1004u);

  const struct {
    uint32_t option;
    uint64_t status;
    const char* line;
  } cases[] = {
      {0, 0, " <W> Specified config SOC, ignoring on real target\n"},
      {1, 0, " <W> Specified config ARCH, ignoring on real target\n"},
      {2, 14001,
       " <E> Setting PD type for non rpc use case is not possible as PD creation cannot be controlled in this mode.\n"},
      {6, 14001, " <E> UID is not supported in non rpc use case.\n"},
      {3, 14001, " <E> Unsupported config option 3\n"},
      {0xFFFFFFFFu, 14001, " <E> Unsupported config option -1\n"},
  };
  // Options 0 and 1 succeed with a warning, the others return 14001. The option is printed as a
  // signed number, so 0xFFFFFFFF appears as -1.
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(router.validateDeviceConfig(&c.option), c.status) << c.option;
    // Comparing the whole list, and not just searching it, also proves that nothing else was
    // logged.
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
  }
}

TEST(RouterPower, DefaultPowerConfigForArchitecture68) {
  zp_test::OrmandLogCapture log(5);
  RouterOrmand router;
  PexilDevice device;
  const PexilDeviceKey key{0, 0, 0};
  // Setting 6 is the one applyDeviceConfig fills with the architecture, and it is what the default
  // power config depends on.
  device.settings().set<unsigned long>(6, 69, OVERRIDE);
  // Empties the capture so that the check for silence covers the next call only.
  log.clear();
  EXPECT_EQ(router.registerDefaultPowerConfig({}, device, &key), 0u);
  EXPECT_TRUE(log.texts().empty()) << "architecture 69 does nothing";
  PexilDevice v68;
  v68.settings().set<unsigned long>(6, 68, OVERRIDE);
  // The set already holds 0, the id named in the log line, so the call ends there with success and
  // binds nothing.
  EXPECT_EQ(router.registerDefaultPowerConfig({0, 5}, v68, &key), 0u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{" <V> Power Config 0 already registered\n"});
  log.clear();
  // Not registered yet: bound through the exported binding, which needs the
  // provider; without it the answer is logged and ignored.
  EXPECT_EQ(router.registerDefaultPowerConfig({5}, v68, &key), 0u);
  EXPECT_TRUE(log.contains(" <E> setPexilPowerDeviceInstance - Provider initialization never called\n"));
}

// Opens a default graph environment for each test and closes it afterwards. Members are built in
// order of declaration, so the log capture exists before the router and outlives it.
struct RouterGraph : ::testing::Test {
  // A fatal assertion cannot be used in a constructor, so a failed open is recorded and the test
  // body still runs.
  RouterGraph() { EXPECT_EQ(zelto::pexil::openDefaultGraphEnv(router, table), 0u); }
  ~RouterGraph() override {
    // The core graph goes first because deleting it needs the environment handle, which closing
    // the environment takes away.
    router.deleteCoreGraph(graph, env());
    zelto::pexil::closeDefaultGraphEnv(router, table);
  }
  uint64_t env() { return table.getDefaultGraphEnvHandle(); }
  // Deserializes the sample graph into the default environment and ties it to the fixture's graph.
  // A failure is only recorded here, so callers assert that the result is not null before using
  // it.
  OrmandNNGraph* load() {
    OrmandNNGraph* core = nullptr;
    EXPECT_EQ(ormand_nn_deserialize_graph(env(), &core, 0, blob.data(), uint32_t(blob.size()), nullptr, 0, nullptr, 0), 0);
    // The handle has 32 bits; the pointer survives the conversion only where it fits into them.
    graph.setCoreHandle(uint32_t(reinterpret_cast<uintptr_t>(core)));
    return core;
  }

  zp_test::OrmandLogCapture log{5};
  RouterOrmand router;
  zelto::pexil::GraphEnvironmentTable table;
  PexilGraph graph{"timed", 0, 0};
  std::vector<uint8_t> blob = zp_test::write_sample_graph();
};

TEST_F(RouterGraph, VtcmRequestTimeoutReachesTheCore) {
  // Without a core graph the core refuses: its code comes back widened.
  EXPECT_EQ(router.setVtcmRequestTimeout(graph, -1, env()), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_TRUE(log.contains(" <E> Graph timed failed to set graph option - vtcm_request_timeout to -1\n"));
  OrmandNNGraph* core = load();
  ASSERT_NE(core, nullptr);
  // Covers -1, zero, an ordinary value and the largest int32. Each is read back from the core as
  // decimal text, so sign and size both have to survive.
  for (int32_t timeout : {-1, 0, 2500, 0x7FFFFFFF}) {
    EXPECT_EQ(router.setVtcmRequestTimeout(graph, timeout, env()), 0u) << timeout;
    char text[32] = {};
    ASSERT_EQ(ormand_nn_get_option(env(), core, "vtcm_request_timeout", text, sizeof text), 0);
    EXPECT_EQ(std::string(text), std::to_string(timeout));
  }
}

TEST_F(RouterGraph, AbortSetsTheGraphsStopBit) {
  EXPECT_EQ(router.triggerGraphAbort(graph, env()), 0u) << "no core graph: the core's -1 is ignored";
  OrmandNNGraph* core = load();
  ASSERT_NE(core, nullptr);
  // Calls the core directly, so the stop bits read next show that the loaded graph itself was
  // reached and not only the router's wrapper.
  EXPECT_EQ(ormand_nn_trigger_graph_abort(env(), core), 0);
  EXPECT_NE(reinterpret_cast<Graph*>(core)->stop_bits(), 0u);
  EXPECT_EQ(router.triggerGraphAbort(graph, env()), 0u);
  // The core refuses a null graph with -1, while the router returned 0 for the same situation at
  // the start.
  EXPECT_EQ(ormand_nn_trigger_graph_abort(env(), nullptr), -1);
}

// The refusing methods share one signature, so a table of member pointers can drive them. Each
// must return 1000 and log exactly one line; the multicore one logs at <V>, the others at <E>.
TEST(RouterPower, RefusalsAnswer1000) {
  zp_test::OrmandLogCapture log(5);
  RouterOrmand router;
  using Member = uint64_t (RouterOrmand::*)();
  const struct {
    Member member;
    const char* line;
  } cases[] = {
      {&RouterOrmand::unreserveBufferVa, " <E> VA reservation not supported, hence cannot unreserve\n"},
      {&RouterOrmand::shareSpillFillBuffer, " <E> Spill fill shared buffer not supported\n"},
      {&RouterOrmand::shareVtcmBackupBuffer, " <E> Shared VTCM backup buffer not supported\n"},
      {&RouterOrmand::shareVtcmContext, " <E> Shared VTCM context not supported\n"},
      {&RouterOrmand::multicoreUnavailable, " <V> Multicore support is unavailable\n"},
      {&RouterOrmand::dynamicPartitioningUnsupported,
       " <E> Dynamic Partitioning is not supported in this build (ZELTO_PEXIL_ENABLE_DYNAMIC_PARTITIONING was OFF at "
       "compile time)\n"},
  };
  for (const auto& c : cases) {
    log.clear();
    // The parentheses are needed because a call binds tighter than the .* operator.
    EXPECT_EQ((router.*c.member)(), 1000u) << c.line;
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
  }
  log.clear();
  // Answers false instead of 1000, but logs the same line as dynamicPartitioningUnsupported.
  EXPECT_FALSE(router.dynamicPartitioningAvailable());
  EXPECT_EQ(log.count(" <E> Dynamic Partitioning is not supported in this build (ZELTO_PEXIL_ENABLE_DYNAMIC_PARTITIONING "
                      "was OFF at compile time)\n"),
            1u);
  // The sevens make sure both words are really written: the first repeats the returned 1000, the
  // second becomes 1.
  uint64_t result[2] = {7, 7};
  EXPECT_EQ(router.reserveBufferVa(result), 1000u);
  EXPECT_EQ(result[0], 1000u);
  EXPECT_EQ(result[1], 1u);
  EXPECT_TRUE(log.contains(" <E> VA Reservation of a buffer not supported\n"));
  // The result array is optional: with null the code is still returned.
  EXPECT_EQ(router.reserveBufferVa(nullptr), 1000u);

  const PexilDeviceKey key{0, 0, 0};
  log.clear();
  EXPECT_EQ(router.checkVantuState(key), 1000u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{" <E> VANTU state / connection check not supported\n"});
}

TEST(RouterPower, PerfItemsWithoutACoreProgram) {
  RouterOrmand router;
  uint64_t value = 5;
  // The core has no perf items for a null graph.
  EXPECT_EQ(router.getPerfItem(nullptr, &value, 0), 1100u);
  // Setting is refused with the same 1100 as getting.
  EXPECT_EQ(router.setPerfItem(nullptr, 1027, 0), 1100u);
}

}  // namespace
}  // namespace router_power_test

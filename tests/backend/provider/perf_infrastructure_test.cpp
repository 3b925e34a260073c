// The in-process performance interface against an initialized provider: the
// real router, power-config id registry, perf-message handlers and the power
// and system-monitor stand-ins.
#include "backend/provider/perf_infrastructure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "backend/provider/pexil_provider.h"
#include "backend/transport/process_settings.h"
#include "platform/test_control.h"
#include "platform/test_power.h"
#include "platform/test_sedu_mem.h"
#include "platform/test_sysmon.h"
#include "socinfo/soc_info_registry.h"
#include "tests/support/ormand_log_capture.h"

namespace perf_infrastructure_test {
namespace {

using zelto::PexilDeviceKey;
using zelto::pexil::Bundle;
using zelto::pexil::PerfApi;
using zelto::pexil::PexilProvider;
using zelto::pexil::PexilSingletonProviderInternal;
using zelto::pexil::PowerConfigRecord;
using zelto::pexil::PowerRecordKind;

enum : uint32_t {
  kDcvsV3 = 1,
  kRpcLatency = 2,
  kRpcPolling = 3,
  kTolmTimeout = 4,
  kTolmV2 = 5,
  kAdaptivePolling = 6,
  kDdrPerfMode = 7,
  kCeng = 8,
  kDcvsV3Exp = 9,
  kCengExp = 10,
};

// Payload words land in list order from index 0, and the value-initialized config leaves the rest
// at zero. The loop has no bound of its own, so a list must not hold more words than the payload
// array.
ZeltoPexilPowerConfig cfg(uint32_t option, std::initializer_list<uint32_t> payload) {
  ZeltoPexilPowerConfig c{};
  c.option = option;
  size_t k = 0;
  for (uint32_t w : payload) c.payload[k++] = w;
  return c;
}

// DCVS_V3 for `id`: enabled, power mode 2, sleep latency 100, the given bus
// corners (min, target, max), core corners 0x40/0x50/0x60 when `core`.
ZeltoPexilPowerConfig dcvs(uint32_t id, uint32_t busMin, uint32_t busTarget, uint32_t busMax, bool core = false) {
  // Index in this list is the payload index: the bus corners sit at 9 to 11, the core flag at 12
  // and the core corners at 13 to 15. The cached DCVS_V3 record holds them two places later, so
  // busMax at payload[11] is read back as record[13] and busMin as record[11].
  return cfg(kDcvsV3, {id, 1, 1, 2, 1, 100, 0, 0, 1, busMin, busTarget, busMax, core ? 1u : 0u, 0x40, 0x50, 0x60});
}

// The expanded layout differs from DCVS_V3: the bus flag is payload[6] with its corners at 7 to 9,
// the core flag is payload[10] with its corners at 11 to 13, and the perf modes follow as core,
// then bus. One value fills min, target and max of a part, so a single bad argument spoils all
// three corners.
ZeltoPexilPowerConfig dcvsExp(uint32_t id, uint32_t bus, uint32_t core, uint32_t corePerf = 1, uint32_t busPerf = 1) {
  return cfg(kDcvsV3Exp, {id, 1, 1, 2, 0, 0, 1, bus, bus, bus, 1, core, core, core, corePerf, busPerf});
}

// The leading word stays 0 here, yet the cached TOLM_V2 record carries the power config id at
// index 2; the id therefore comes from the call and not from this word.
ZeltoPexilPowerConfig tolm(uint32_t minC, uint32_t target, uint32_t maxC, uint32_t perf) {
  return cfg(kTolmV2, {0, minC, target, maxC, perf});
}

struct PerfInfra : ::testing::Test {
  PerfInfra() {
    EXPECT_EQ(PexilProvider::initialize(*p, {}), 0u);
    b = p->getBundle();
    // The platform block stores addresses as integers, hence the casts. Reading the first device
    // and its first core keeps the tests free of fixed ids.
    const auto* info = p->router->platformInfo().header();
    const auto* dev = reinterpret_cast<const zelto::pexil::PlatformHwDevice*>(uintptr_t(info->hwDevices));
    const auto* core = reinterpret_cast<const zelto::pexil::PlatformCore*>(uintptr_t(dev->cores));
    deviceId = dev->deviceId;
    coreId = core->coreId;
    coreType = core->coreType;
    // 81 is the starting architecture because it accepts DCVS_V3 and the DDR perf mode. Tests that
    // use TOLM V2, CENG or the expanded options switch to 85 themselves.
    setArch(81);
    // Runs after initialize(), so whatever initialization sent or logged is not counted in a
    // test's expectations.
    zp_platform::power_reset();
    zp_platform::sysmon_reset();
    zp_platform::sedu_mem_stats_reset();
    log.clear();
  }
  ~PerfInfra() override {
    PexilProvider::terminate(*p);
    zelto::SocInfoRegistry::instance().resetSocModel();
    zp_test_restore_optionals();
    zp_platform::power_reset();
    zp_platform::sysmon_reset();
  }

  // Overwrites the architecture recorded for the bound core type. It takes effect on the next call
  // and leaves existing ids and caches alone, which lets a test vote on one architecture and then
  // retry the same id on another.
  void setArch(uint32_t arch) { p->supportedFeatures.byCoreType[coreType].setValue(0, arch); }
  uint32_t create() {
    uint32_t id = 0;
    EXPECT_EQ(zelto::pexil::perfInfrastructureCreatePowerConfigId(b, deviceId, coreId, &id), 0u);
    return id;
  }
  // Takes the configs by value so that the pointers collected below stay valid for the whole call.
  // An empty vector becomes a list holding just the terminator, which is different from passing a
  // null list.
  uint64_t set(uint32_t id, std::vector<ZeltoPexilPowerConfig> configs) {
    std::vector<const ZeltoPexilPowerConfig*> list;
    for (const auto& c : configs) list.push_back(&c);
    // The interface gets no length; the null entry is what ends the list.
    list.push_back(nullptr);
    return zelto::pexil::perfInfrastructureSetPowerConfig(b, id, list.data());
  }
  // Returns null when the id has no record of that kind, so callers assert on it before reading.
  // The pointer leads into the provider's own map: read it before a later call that may drop or
  // replace the record.
  const PowerConfigRecord* cached(PowerRecordKind kind, uint32_t id) {
    auto& m = p->powerConfigState.cache(kind);
    auto it = m.find(id);
    return it == m.end() ? nullptr : &it->second;
  }
  // Every cache entry of an id, kind by kind.
  std::vector<std::vector<uint32_t>> cachesOf(uint32_t id) {
    // One slot per cache kind, left empty where the id has no record. Comparing two snapshots thus
    // catches a record that was added, changed or removed in any kind.
    std::vector<std::vector<uint32_t>> out;
    for (auto& m : p->powerConfigState.caches) {
      auto it = m.find(id);
      out.push_back(it == m.end() ? std::vector<uint32_t>{} : std::vector<uint32_t>(it->second.begin(), it->second.end()));
    }
    return out;
  }
  // The log without the lines of the provider's graph-environment threads.
  std::vector<std::string> ownLines() {
    std::vector<std::string> out;
    for (const std::string& t : log.texts())
      if (t.find("graph environment") == std::string::npos) out.push_back(t);
    return out;
  }
  std::vector<uint32_t> requestTypes() {
    std::vector<uint32_t> t;
    for (const auto& r : zp_platform::power_requests()) t.push_back(r.bytes[0]);
    return t;
  }

  // Declared before the provider, so it is constructed first and destroyed last; lines logged
  // while the provider is built or torn down still find a live capture.
  zp_test::OrmandLogCapture log{5};
  // A detached instance is separate from the process-wide one returned by getInstance(), so
  // initializing and terminating it here does not disturb the tests of the exported functions.
  std::unique_ptr<PexilSingletonProviderInternal> p = PexilSingletonProviderInternal::createDetached();
  Bundle* b = nullptr;
  uint32_t deviceId = 0, coreId = 0, coreType = 0;
};

// Runs before the process-wide provider is initialized anywhere in this file.
TEST(PerfInfraExported, AnswersNotInitializedBeforeTheProvider) {
  // The result depends on test order within the process: once something has initialized the shared
  // provider, status 1100 can no longer be observed, and the test skips rather than fails.
  if (PexilSingletonProviderInternal::getInstance()->getBundle()) GTEST_SKIP() << "provider already initialized";
  zp_test::OrmandLogCapture log(5);
  // A marker value. It must still be 77 at the end, which shows that the refused create did not
  // write to its output.
  uint32_t id = 77;
  const ZeltoPexilPowerConfig* none[] = {nullptr};
  const ZeltoPexilMemoryConfig* noMemory[] = {nullptr};
  const PexilDeviceKey key{0, 0, 0};
  EXPECT_EQ(pexilPerfInfrastructureCreatePowerConfigId(0, 0, &id), 1100u);
  EXPECT_EQ(pexilPerfInfrastructureDestroyPowerConfigId(5), 1100u);
  EXPECT_EQ(pexilPerfInfrastructureSetPowerConfig(5, none), 1100u);
  EXPECT_EQ(pexilPerfInfrastructureSetMemoryConfig(0, 0, noMemory), 1100u);
  EXPECT_EQ(setPexilPowerDeviceInstance(0, &key, 0), 1100u);
  EXPECT_EQ(id, 77u);
  // Compares the whole log, so it checks the order as well: one line for each of the five calls
  // and nothing else.
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                " <E> pexilPerfInfrastructureCreatePowerConfigId - Provider initialization never called\n",
                " <E> pexilPerfInfrastructureDestroyPowerConfigId - Provider initialization never called\n",
                " <E> pexilPerfInfrastructureSetPowerConfig - Provider initialization never called\n",
                " <E> pexilPerfInfrastructureSetMemoryConfig - Provider initialization never called\n",
                " <E> setPexilPowerDeviceInstance - Provider initialization never called\n",
            }));
}

TEST(PerfInfraExported, TableHoldsTheFourOperations) {
  zp_test::OrmandLogCapture log(5);
  // Even with a null table the start line is logged before the pointer is rejected, and no done
  // line follows.
  EXPECT_EQ(zeltoPexilPerfInfrastructureGet(nullptr), 13001u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{" <I> zeltoPexilPerfInfrastructureGet started.\n",
                                                   " <E> Invalid perf infrastructure pointer\n"}));
  log.clear();
  ZeltoPexilPerfInfrastructure t{};
  EXPECT_EQ(zeltoPexilPerfInfrastructureGet(&t), 0u);
  // Compares addresses, so a caller going through the table reaches the very functions that are
  // exported by name.
  EXPECT_EQ(t.createPowerConfigId, &pexilPerfInfrastructureCreatePowerConfigId);
  EXPECT_EQ(t.destroyPowerConfigId, &pexilPerfInfrastructureDestroyPowerConfigId);
  EXPECT_EQ(t.setPowerConfig, &pexilPerfInfrastructureSetPowerConfig);
  EXPECT_EQ(t.setMemoryConfig, &pexilPerfInfrastructureSetMemoryConfig);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{" <I> zeltoPexilPerfInfrastructureGet started.\n",
                                                   " <I> zeltoPexilPerfInfrastructureGet done. status 0x0\n"}));
}

// Through the table, on the process-wide provider: create, vote, destroy. In
// a child process, so that the provider of the other tests stays untouched.
int roundTripOnTheProcessProvider() {
  // Each check returns its own number, and that number becomes the exit code of the child process.
  // An exit code of 5, for instance, points to the count or context of the recorded vote.
  zp_test::OrmandLogCapture log(5);
  PexilSingletonProviderInternal& p = *PexilSingletonProviderInternal::getInstance();
  if (PexilProvider::initialize({}) != 0) return 1;
  // Drops requests made by initialization; the check for exactly one request further down relies
  // on it.
  zp_platform::power_reset();
  ZeltoPexilPerfInfrastructure t{};
  if (zeltoPexilPerfInfrastructureGet(&t) != 0) return 2;
  const auto* info = p.router->platformInfo().header();
  const auto* dev = reinterpret_cast<const zelto::pexil::PlatformHwDevice*>(uintptr_t(info->hwDevices));
  uint32_t id = 0;
  if (t.createPowerConfigId(dev->deviceId, 0, &id) != 0) return 3;
  // Leaves the core parameters off. With them a default TOLM V2 vote could follow on architectures
  // that have it, and the expected count of one request would no longer hold.
  auto d = dcvs(id, 0x40, 0x50, 0x60);
  const ZeltoPexilPowerConfig* list[] = {&d, nullptr};
  if (t.setPowerConfig(id, list) != 0) return 4;
  auto r = zp_platform::power_requests();
  // The id itself, cast to a pointer, is the client context handed to the power layer. Votes and
  // the later destroy are matched to an id through it.
  if (r.size() != 1 || r[0].context != reinterpret_cast<void*>(uintptr_t{id})) return 5;
  if (t.destroyPowerConfigId(id) != 0) return 6;
  if (zp_platform::power_destroyed_clients().back() != reinterpret_cast<void*>(uintptr_t{id})) return 7;
  if (!log.contains(" <I> pexilPerfInfrastructureSetPowerConfig done. status 0x0\n")) return 8;
  // The device layer's id 0, bound for an architecture-68 device.
  zelto::pexil::object::PexilDevice device;
  // Setting 6 is given 68 with the OVERRIDE priority before the device is registered, since
  // registerDefaultPowerConfig() receives the device as its source.
  device.settings().set<unsigned long>(6, 68, OVERRIDE);
  const PexilDeviceKey key{dev->deviceId, 0, 0};
  if (p.router->registerDefaultPowerConfig({}, device, &key) != 0) return 9;
  // Looks the entry up with find() so that a missing binding is reported as step 10 and not
  // created by the lookup.
  auto it = p.powerConfigState.instances.find(0);
  if (it == p.powerConfigState.instances.end() || !(it->second.key == key)) return 10;
  return 0;
}

TEST(PerfInfraExportedDeathTest, RoundTripOnTheProcessProvider) {
  // In the threadsafe style the child runs the test binary anew up to this test instead of
  // continuing from a fork of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child without running static destructors or exit handlers, so the exit code is
  // the step number and teardown cannot change it.
  EXPECT_EXIT(std::_Exit(roundTripOnTheProcessProvider()), ::testing::ExitedWithCode(0), "");
}

TEST_F(PerfInfra, CreateBindsTheIdToItsDevice) {
  uint32_t id = 0;
  EXPECT_EQ(zelto::pexil::perfInfrastructureCreatePowerConfigId(b, deviceId, coreId, &id), 0u);
  const std::string dev = std::to_string(deviceId), core = std::to_string(coreId), type = std::to_string(coreType);
  const std::string ids = std::to_string(id);
  // Goes through ownLines() because an exact comparison would otherwise break whenever a
  // graph-environment thread logs in between.
  EXPECT_EQ(ownLines(),
            (std::vector<std::string>{
                " <W> Device handle not found, relevant logs may be sent to the default channel\n",
                " <I> pexilPerfInfrastructureCreatePowerConfigId started for deviceId: " + dev + ", coreId: " + core +
                    "\n\n",
                " <V> Device with device id " + dev + " core id " + core + " found with core type " + type + "\n",
                " <V> Created power config id " + ids + " for device id " + dev + " core id " + core +
                    " processDomain id 0\n",
                " <W> Device associated with power config ID " + std::to_string(int(id)) +
                    " not found in registry, relevant logs may be sent to the default channel\n",
                " <I> pexilPerfInfrastructureCreatePowerConfigId done. status 0x0\n",
            }));
  // Has to stop the test on failure: the operator[] lookups below would insert an empty entry for
  // a missing id.
  ASSERT_EQ(p->powerConfigState.instances.count(id), 1u);
  EXPECT_EQ(p->powerConfigState.instances[id].key, (PexilDeviceKey{deviceId, coreId, 0}));
  EXPECT_EQ(p->powerConfigState.instances[id].coreType, coreType);
  // find() on the registry answers with a status, so 0 here means that the id is known.
  EXPECT_EQ(p->powerConfigIdRegistry.find(id), 0u);
}

// An id whose core is not in the platform information goes back at once.
TEST_F(PerfInfra, CreateForAnUnknownCoreGivesTheIdBack) {
  const struct {
    uint32_t device, core;
    const char* line;
  } cases[] = {
      {0xFFFFFFFFu, 0, " <E> The core type for device id 4294967295 core id 0 not found in platform info\n"},
      {0, 0x7FFFFFFFu, " <E> The core type for device id 0 core id 2147483647 not found in platform info\n"},
  };
  // The first case fails at the device, the second at the core of an existing device. Both give
  // 13001, which appears in the log as 0x32c9.
  for (const auto& c : cases) {
    if (c.device == 0) {
      // The second case tests the core search only if device 0 exists; on a platform with another
      // first device id it would fail at the device and prove nothing new.
      ASSERT_EQ(deviceId, 0u);
    }
    log.clear();
    uint32_t id = 5;
    EXPECT_EQ(zelto::pexil::perfInfrastructureCreatePowerConfigId(b, c.device, c.core, &id), 13001u);
    EXPECT_EQ(id, 5u);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains(" <E> Failed to find core type for device id " + std::to_string(c.device) + " core id " +
                             std::to_string(c.core) + "\n"));
    EXPECT_TRUE(log.contains(" <E> Failed to create powerConfigId with error 0x32c9\n"));
    // Ids are taken to be handed out in rising order. If the failed call took n, this one gets n +
    // 1, so next - 1 names the failed id, which must be gone from the registry and from the
    // bindings.
    const uint32_t next = create();
    EXPECT_EQ(p->powerConfigIdRegistry.find(next - 1), 13001u) << "the failed id is not left allocated";
    EXPECT_EQ(p->powerConfigState.instances.count(next - 1), 0u);
  }
  log.clear();
  // A null output is rejected with 13006, not with the 13001 given for an unknown core.
  EXPECT_EQ(zelto::pexil::perfInfrastructureCreatePowerConfigId(b, deviceId, coreId, nullptr), 13006u);
  EXPECT_TRUE(log.contains(" <E> Invalid input for powerconfig ID\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to Create powerconfig ID\n"));
}

// The core-type search over hand-made platform blocks.
TEST(PerfInfraCoreType, SearchesDevicesAndCoresInOrder) {
  // Calls findCoreType() directly on small blocks, since real platform information offers neither
  // duplicate devices nor damaged fields on demand.
  zp_test::OrmandLogCapture log(5);
  struct Block {
    zelto::pexil::PlatformInfoHeader h;
    zelto::pexil::PlatformHwDevice d[2];
    zelto::pexil::PlatformCore c[3];
  };
  // Its addresses point into itself.
  auto fill = [](Block& x) {
    // The block format holds addresses as 32-bit numbers, so a pointer has to be narrowed before
    // it is stored.
    auto addr = [](const void* q) { return uint32_t(reinterpret_cast<uintptr_t>(q)); };
    x.h = {1, 2, addr(x.d)};
    x.d[0] = {1, 4, 0, 1, addr(&x.c[0]), 0};
    x.d[1] = {1, 4, 0, 2, addr(&x.c[1]), 0};  // same device id: never reached
    x.c[0] = {1, 3, 1, 0};
    x.c[1] = {1, 3, 0, 0};
  };
  Block blk{};
  fill(blk);
  uint32_t type = 9;
  // Core 3 exists under both devices with id 4, as type 1 in the first and type 0 in the second.
  // Getting 1 shows that the first match wins; the starting value 9 shows that the output was
  // written.
  EXPECT_EQ(zelto::pexil::findCoreType(&blk.h, 4, 3, type), 0u);
  EXPECT_EQ(type, 1u);
  // A well-formed block without the wanted core gives 13001. The damaged blocks below give 13006,
  // so callers can tell absent from unusable.
  EXPECT_EQ(zelto::pexil::findCoreType(&blk.h, 4, 2, type), 13001u);

  // Each case breaks one field of a freshly filled block. The device cases damage the first entry
  // while the second still holds core 3, so 13006 also shows that the search stops at a damaged
  // match and does not move on.
  struct {
    const char* line;
    uint64_t status;
    void (*damage)(Block&);
  } cases[] = {
      {" <E> Invalid hardware device info in platform info\n", 13006, [](Block& x) { x.h.numHwDevices = 0; }},
      {" <E> Invalid hardware device info in platform info\n", 13006, [](Block& x) { x.h.hwDevices = 0; }},
      {" <E> Invalid core info in hardware device 4\n", 13006, [](Block& x) { x.d[0].numCores = 0; }},
      {" <E> Invalid core info in hardware device 4\n", 13006, [](Block& x) { x.d[0].cores = 0; }},
  };
  for (const auto& c : cases) {
    Block x{};
    // Filled anew for each case because the stored addresses refer to the object itself; a copy of
    // blk would still point into blk.
    fill(x);
    c.damage(x);
    log.clear();
    EXPECT_EQ(zelto::pexil::findCoreType(&x.h, 4, 3, type), c.status) << c.line;
    EXPECT_EQ(log.texts(), (std::vector<std::string>{c.line, " <E> Failed to find core type for device id 4 core id 3\n"}));
  }
  log.clear();
  EXPECT_EQ(zelto::pexil::findCoreType(nullptr, 4, 3, type), 13006u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{" <E> Failed to get platform info\n",
                                                   " <E> Failed to find core type for device id 4 core id 3\n"}));
}

// A router without platform information: creation fails with 13006.
TEST(PerfInfraCoreType, RouterWithoutPlatformInfo) {
  // Uses makeBundle() and PerfApi directly, because the provider is never initialized here and its
  // router is replaced by a bare one.
  zp_test::OrmandLogCapture log(5);
  auto p = PexilSingletonProviderInternal::createDetached();
  p->router = std::make_unique<RouterOrmand>();
  auto b = p->makeBundle();
  uint32_t id = 3;
  EXPECT_EQ(PerfApi::createPowerConfigId(*b, 0, 0, &id), 13006u);
  EXPECT_TRUE(log.contains(" <E> Failed to get platform info\n"));
  EXPECT_EQ(id, 3u);
}

// One DCVS vote through the perf messages: the stand-in receives exactly the
// request an independent encoding gives.
TEST_F(PerfInfra, DcvsVoteReachesThePowerStandInByteForByte) {
  const uint32_t id = create();
  log.clear();
  EXPECT_EQ(set(id, {dcvs(id, 0x40, 0x50, 0xA0, true)}), 0u);
  auto r = zp_platform::power_requests();
  // A lower bound, since the test concerns the first request alone; a default TOLM V2 vote may
  // follow when core parameters are set.
  ASSERT_GE(r.size(), 1u);
  // Starts zeroed, so the comparison of 120 bytes also proves that the positions not listed below
  // stay zero in the request.
  unsigned char want[120] = {};
  want[0] = 12;                   // DCVS V3 request
  want[8] = 1;                    // set dcvs enable
  want[9] = 1;                    // dcvs enable
  want[10] = 2;                   // power mode
  want[11] = 1;                   // set sleep latency
  want[12] = 100;                 // sleep latency, 32-bit
  want[36] = 1;                   // set bus params
  // Corners go out as codes and with the target ahead of the min: 0x40 becomes 2, 0x50 becomes 3
  // and 0xA0 becomes 255, at bytes 41, 40 and 42.
  want[41] = 2, want[40] = 3, want[42] = 255;  // bus min, target, max corner codes
  want[16] = 1;                   // set core params
  // Same mapping for the fixed core corners of dcvs(): 0x40, 0x50 and 0x60 give 2, 3 and 4.
  want[21] = 2, want[20] = 3, want[22] = 4;    // core min, target, max corner codes
  EXPECT_EQ(std::memcmp(r[0].bytes, want, sizeof want), 0);
  EXPECT_EQ(r[0].context, reinterpret_cast<void*>(uintptr_t{id}));
  EXPECT_TRUE(log.contains(" <V> set power settings DCVS V3 for context id " + std::to_string(int(id)) + ":\n"));
  for (const char* field : {" <V> setDcvsEnable 1\n", " <V> powerMode 2\n", " <V> sleepLatency 100\n",
                            " <V> busVoltageCornerMax 160\n", " <V> setCoreParams 1\n", " <V> coreVoltageCornerMax 96\n"})
    EXPECT_TRUE(log.contains(field)) << field;
  ASSERT_NE(cached(PowerRecordKind::DcvsV3, id), nullptr);
  // The cache keeps the corner as the caller passed it, 0xA0, and not the code 255 that went into
  // the request.
  EXPECT_EQ((*cached(PowerRecordKind::DcvsV3, id))[13], 0xA0u);
}

TEST_F(PerfInfra, ContextIdMustBeTheId) {
  const uint32_t id = create();
  // These messages print ids as signed numbers, unlike those that use the plain unsigned form, so
  // the expected text needs the same cast.
  const std::string ids = std::to_string(int(id)), other = std::to_string(int(id + 1));
  EXPECT_EQ(set(id, {dcvs(id + 1, 0x40, 0x40, 0x40)}), 13001u);
  EXPECT_TRUE(log.contains(" <E> Invalid contextId: " + other + " for dcvsV3 powerConfig: " + ids +
                           ", use Id created by createPowerConfigId\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to set powerConfig with error 0x32c9\n"));
  // The expanded option needs an architecture that admits it; on 81 the call would end with 13004
  // before showing the id mismatch.
  setArch(85);
  log.clear();
  EXPECT_EQ(set(id, {dcvsExp(id + 1, 0x100, 0x100)}), 13001u);
  EXPECT_TRUE(log.contains(" <E> powerConfigId mismatch: expected " + ids + ", got " + other + "\n"));
  EXPECT_TRUE(zp_platform::power_requests().empty());
}

TEST_F(PerfInfra, TolmV2NeedsAnEarlierDcvsConfig) {
  setArch(85);
  const uint32_t id = create();
  // The order rule: a fresh id has neither a DCVS_V3 nor a DCVS_V3_EXP record, so TOLM V2 is
  // refused with 13001. The DCVS call that follows stores the record, and the same option then
  // goes through.
  EXPECT_EQ(set(id, {tolm(0x100, 0x100, 0x100, 1)}), 13001u);
  EXPECT_TRUE(log.contains(" <E> No dcvsV3 / dcvsV3Exp params set for powerConfigId:" + std::to_string(int(id)) +
                           ", please pass dcvs params first before tolm config\n"));
  EXPECT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40)}), 0u);
  // Clears the DCVS request, so the single entry expected below is the TOLM V2 vote.
  zp_platform::power_reset();
  EXPECT_EQ(set(id, {tolm(0x100, 0x200, 0x300, 1)}), 0u);
  EXPECT_EQ(requestTypes(), (std::vector<uint32_t>{14}));
  auto r = zp_platform::power_requests();
  EXPECT_EQ(r[0].bytes[11], 0);                               // pick default off
  // The corners are 16-bit values with the low byte first, in the order target, min, max: 0x200
  // arrives as 0x00 at byte 12 and 0x02 at byte 13.
  EXPECT_EQ(r[0].bytes[12] | r[0].bytes[13] << 8, 0x200);     // target
  EXPECT_EQ(r[0].bytes[14] | r[0].bytes[15] << 8, 0x100);     // min
  EXPECT_EQ(r[0].bytes[16] | r[0].bytes[17] << 8, 0x300);     // max
  ASSERT_NE(cached(PowerRecordKind::TolmV2, id), nullptr);
  // tolm() passed 0 as its first word, so finding the id here shows that the provider filled it
  // in.
  EXPECT_EQ((*cached(PowerRecordKind::TolmV2, id))[2], id);
}

TEST_F(PerfInfra, TolmV2CornerAndPerfModeBounds) {
  setArch(85);
  const uint32_t id = create();
  // One DCVS vote stays cached for the whole table, so a 13001 below comes from the values and not
  // from the order rule.
  ASSERT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40)}), 0u);
  // A corner passes as 0 or from 0x100 upward; 0x0FF fails in the min or target place and 1 fails
  // in the max place. For the perf mode, 255 passes and 256 does not.
  const struct {
    uint32_t minC, target, maxC, perf;
    uint64_t status;
  } cases[] = {
      {0, 0, 0, 0, 0},          {0x100, 0x100, 0x100, 255, 0}, {0x0FF, 0x100, 0x100, 0, 13001},
      {0x100, 0x0FF, 0x100, 0, 13001}, {0x100, 0x100, 1, 0, 13001}, {0x100, 0x100, 0x100, 256, 13001},
      {0, 0, 0, 0x80000000u, 0}, {0xFFFFFFFFu, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(set(id, {tolm(c.minC, c.target, c.maxC, c.perf)}), c.status)
        << c.minC << " " << c.target << " " << c.maxC << " " << c.perf;
  }
  log.clear();
  set(id, {tolm(0x0FF, 0, 0, 0)});
  EXPECT_TRUE(log.contains(" <E> TOLM_V2 contains legacy corner value (0x01-0xFF); use ExpVoltageCorner_t values (>= "
                           "0x100) or DISABLE (0)\n"));
  set(id, {tolm(0, 0, 0, 256)});
  EXPECT_TRUE(log.contains(" <E> TOLM_V2 perfMode value exceeds CLK_PERF_MAX (0xFF): 256\n"));
  setArch(73);
  log.clear();
  // With all values zero the config is valid in itself, so 13004 can come just from the
  // architecture.
  EXPECT_EQ(set(id, {tolm(0, 0, 0, 0)}), 13004u);
  EXPECT_TRUE(log.contains(" <E> TOLMV2 is not supported in current architecture: 73\n"));
}

TEST_F(PerfInfra, CoreParamsBringADefaultTolmV2Vote) {
  setArch(85);
  const uint32_t id = create();
  // Core parameters without a TOLM V2 vote, in this call or cached, make the provider add one of
  // its own after the DCVS request.
  EXPECT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40, true)}), 0u);
  EXPECT_EQ(requestTypes(), (std::vector<uint32_t>{12, 14}));
  auto r = zp_platform::power_requests();
  EXPECT_EQ(r[1].bytes[11], 1) << "pick default";
  EXPECT_EQ(r[1].context, reinterpret_cast<void*>(uintptr_t{id}));
  EXPECT_EQ(cached(PowerRecordKind::TolmV2, id), nullptr) << "the default is not cached";
  // Without core parameters, or with a cached Tolm V2 vote, no default.
  zp_platform::power_reset();
  EXPECT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40, false)}), 0u);
  EXPECT_EQ(requestTypes(), (std::vector<uint32_t>{12}));
  // Stores an explicit TOLM V2 record for this id. From then on a DCVS vote with core parameters
  // sends request 12 alone, so the caller's choice is not replaced by the default.
  ASSERT_EQ(set(id, {tolm(0x100, 0x100, 0x100, 0)}), 0u);
  zp_platform::power_reset();
  EXPECT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40, true)}), 0u);
  EXPECT_EQ(requestTypes(), (std::vector<uint32_t>{12}));
  // Architectures without Tolm V2 get no default either.
  const uint32_t other = create();
  setArch(69);
  zp_platform::power_reset();
  EXPECT_EQ(set(other, {dcvs(other, 0x40, 0x40, 0x40, true)}), 0u);
  EXPECT_EQ(requestTypes(), (std::vector<uint32_t>{12}));
}

TEST_F(PerfInfra, DdrPerfModeOnlyWithMaxBusCornersOnArch81) {
  const uint32_t id = create();
  const auto ddr = cfg(kDdrPerfMode, {1});
  // Without a DCVS record the call is refused with 13001 even on the supported architecture.
  EXPECT_EQ(set(id, {ddr}), 13001u);
  EXPECT_TRUE(log.contains(" <E> No dcvsV3 / dcvsV3Exp params set for powerConfigId:" + std::to_string(int(id)) +
                           ", please pass dcvs params first before ddr perf mode config\n"));
  // All three bus corners must be 0xA0. The failing rows lower one corner at a time, so a check
  // that looked at a single corner would be caught.
  const struct {
    uint32_t minC, target, maxC;
    uint64_t status;
  } cases[] = {{0xA0, 0xA0, 0xA0, 0}, {0x95, 0xA0, 0xA0, 13001}, {0xA0, 0x95, 0xA0, 13001}, {0xA0, 0xA0, 0x10, 13001}};
  for (const auto& c : cases) {
    zp_platform::sysmon_reset();
    log.clear();
    // The DCVS vote stands ahead of the DDR option in the same list and thereby satisfies the
    // order rule.
    EXPECT_EQ(set(id, {dcvs(id, c.minC, c.target, c.maxC), ddr}), c.status) << c.minC << c.target << c.maxC;
    const bool voted = c.status == 0;
    EXPECT_EQ(log.contains(" <E> Ddr perf mode is supported only with max bus voltage corner. Max bus voltage corner is "
                           "not set for powerConfigId:" +
                           std::to_string(int(id)) +
                           ", please vote for max bus voltage corner before ddr perf mode config\n"),
              !voted);
    size_t ddrCalls = 0;
    // Adds 1 for each matching call. Other kinds of system-monitor calls are ignored, so the count
    // does not depend on what else a vote triggers.
    for (const auto& s : zp_platform::sysmon_calls()) ddrCalls += s.kind == zp_platform::SysmonCall::kDdrPerfMode;
    EXPECT_EQ(ddrCalls, voted ? 1u : 0u);
  }
  // The cached max-corner vote of an earlier call is enough.
  zp_platform::sysmon_reset();
  ASSERT_EQ(set(id, {dcvs(id, 0xA0, 0xA0, 0xA0)}), 0u);
  // Two stages with different answers: the config check accepts the cached max-corner vote and
  // would otherwise give 13001, then the message handler refuses with 13006.
  EXPECT_EQ(set(id, {ddr}), 13006u) << "the message handler needs the DCVS vote in the same message";
  // 80 and 85 lie on either side of 81, so an at-least or at-most comparison in the check would
  // let one of them through.
  for (uint32_t arch : {68u, 80u, 85u}) {
    setArch(arch);
    log.clear();
    EXPECT_EQ(set(id, {dcvs(id, 0xA0, 0xA0, 0xA0), ddr}), 13004u) << arch;
    EXPECT_TRUE(log.contains(" <E> DDR perf mode is not supported on current architecture: " + std::to_string(arch) +
                             "\n"));
  }
}

TEST_F(PerfInfra, LegacyAndExpandedOptionsDoNotMix) {
  setArch(85);
  const uint32_t id = create();
  EXPECT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40), dcvsExp(id, 0x100, 0x100)}), 13001u);
  EXPECT_TRUE(log.contains(" <E> DCVS_V3_EXP cannot be combined with legacy DCVS_V3 in the same SetPowerConfig call\n"));
  EXPECT_EQ(set(id, {dcvsExp(id, 0x100, 0x100), dcvs(id, 0x40, 0x40, 0x40)}), 13001u);
  EXPECT_TRUE(
      log.contains(" <E> DCVS_V3 (legacy) cannot be combined with DCVS_V3_EXP in the same SetPowerConfig call\n"));
  // CENG has the same order rule as TOLM V2. Without this vote the CENG calls could fail for want
  // of a DCVS record and say nothing about mixing.
  ASSERT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40)}), 0u);
  const auto ceng = cfg(kCeng, {0x40, 0x50, 0x60, 1});
  const auto cengExp = cfg(kCengExp, {0x100, 0x100, 0x100, 1});
  EXPECT_EQ(set(id, {ceng, cengExp}), 13001u);
  EXPECT_TRUE(log.contains(" <E> CENG_EXP cannot be combined with legacy CENG in the same SetPowerConfig call\n"));
  EXPECT_EQ(set(id, {cengExp, ceng}), 13001u);
  EXPECT_TRUE(log.contains(" <E> CENG (legacy) cannot be combined with CENG_EXP in the same SetPowerConfig call\n"));
  EXPECT_TRUE(zp_platform::power_requests().size() == 1u) << "only the lone DCVS call voted";
}

// The expanded options pass their checks on new architectures, but the perf
// messages refuse them; a refused call changes no cache.
TEST_F(PerfInfra, ExpandedOptionsAndTheirArchitectures) {
  // Still on 81, where the expanded options fail in the config check itself. Compare the later
  // 13004 on 85, which comes from the perf message after the checks have passed.
  const uint32_t id = create();
  EXPECT_EQ(set(id, {dcvsExp(id, 0x100, 0x100)}), 13004u);
  EXPECT_TRUE(log.contains(" <E> Expanded voltage corners are not supported on arch 81; use DCVS_V3 with legacy corners\n"));
  // Gives the id a DCVS record, so the CENG_EXP call below is judged by its architecture.
  ASSERT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40)}), 0u);
  EXPECT_EQ(set(id, {cfg(kCengExp, {0, 0, 0, 0})}), 13004u);
  EXPECT_TRUE(log.contains(" <E> Expanded voltage corners are not supported on arch 81; use CENG with legacy corners\n"));
  // On 89 neither form of CENG is accepted, whatever corners are used.
  setArch(89);
  EXPECT_EQ(set(id, {cfg(kCengExp, {0, 0, 0, 0})}), 13004u);
  EXPECT_TRUE(log.contains(" <E> CENG is not supported in current architecture: 89\n"));
  EXPECT_EQ(set(id, {cfg(kCeng, {0x40, 0x40, 0x40, 0})}), 13004u);

  setArch(85);
  // Taken while the id holds a DCVS_V3 record. A passed check that wrote to the cache too early
  // would show up as a difference after the refused vote.
  const auto before = cachesOf(id);
  log.clear();
  EXPECT_EQ(set(id, {dcvsExp(id, 0x100, 0x200)}), 13004u);
  EXPECT_TRUE(log.contains(" <E> Failed to set power config\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to set power settings\n"));
  EXPECT_TRUE(log.contains(" <V> SSR not encountered\n"));
  EXPECT_EQ(cachesOf(id), before) << "the DCVS_V3 record stays, no DCVS_V3_EXP record";

  // These must fail in the checks with 13001. A 13004 would mean that the bad value got past them
  // and was stopped by the perf message.
  const struct {
    ZeltoPexilPowerConfig c;
    const char* line;
  } bad[] = {
      {dcvsExp(id, 0xFF, 0x100), " <E> DCVS_V3_EXP contains legacy corner value (0x01-0xFF); use ExpVoltageCorner_t "
                                 "values (>= 0x100) or DISABLE (0)\n"},
      {dcvsExp(id, 0x100, 1), " <E> DCVS_V3_EXP contains legacy corner value (0x01-0xFF); use ExpVoltageCorner_t "
                              "values (>= 0x100) or DISABLE (0)\n"},
      {dcvsExp(id, 0x100, 0x100, 256, 1), " <E> DCVS_V3_EXP perfMode value exceeds CLK_PERF_MAX (0xFF): core=256 bus=1\n"},
      {dcvsExp(id, 0x100, 0x100, 1, 256), " <E> DCVS_V3_EXP perfMode value exceeds CLK_PERF_MAX (0xFF): core=1 bus=256\n"},
      {cfg(kCengExp, {0x100, 0xFF, 0x100, 0}), " <E> CENG_EXP contains legacy corner value (0x01-0xFF); use "
                                               "ExpVoltageCorner_t values (>= 0x100) or DISABLE (0)\n"},
      {cfg(kCengExp, {0x100, 0x100, 0x100, 256}), " <E> CENG_EXP perfMode value exceeds CLK_PERF_MAX (0xFF): 256\n"},
  };
  for (const auto& c : bad) {
    log.clear();
    EXPECT_EQ(set(id, {c.c}), 13001u) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
  // Corners of a part whose set flag is 0 are not checked.
  auto unchecked = dcvsExp(id, 0xFF, 0xFF);
  // Clears the bus and core set flags. The 0xFF corners would give 13001 if they were looked at;
  // 13004 shows that they were skipped.
  unchecked.payload[6] = 0;
  unchecked.payload[10] = 0;
  log.clear();
  EXPECT_EQ(set(id, {unchecked}), 13004u) << "passes the checks, refused by the perf message";
}

TEST_F(PerfInfra, CengVotesAfterDcvs) {
  setArch(85);
  const uint32_t id = create();
  const auto ceng = cfg(kCeng, {0x40, 0x50, 0x60, 1});
  EXPECT_EQ(set(id, {ceng}), 13001u);
  EXPECT_TRUE(log.contains(" <E> No dcvsV3 / dcvsV3Exp params set for powerConfigId:" + std::to_string(int(id)) +
                           ", please pass dcvs params first before CENG config\n"));
  // The DCVS vote ahead of it in the same list is enough for CENG, although nothing is cached for
  // this id yet. Requests go out in list order, 12 then 15.
  EXPECT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40), ceng}), 0u);
  EXPECT_EQ(requestTypes(), (std::vector<uint32_t>{12, 15}));
  auto r = zp_platform::power_requests();
  // The caller passes min, target, max, while request and record both put the target first: 0x40,
  // 0x50, 0x60 arrive as 3, 2, 4 in bytes 8 to 10.
  EXPECT_EQ(r[1].bytes[8], 3) << "target";
  EXPECT_EQ(r[1].bytes[9], 2) << "min";
  EXPECT_EQ(r[1].bytes[10], 4) << "max";
  EXPECT_EQ(r[1].bytes[11], 1) << "perf mode";
  // The record holds the option, a zero, the id, then target, min, max and perf mode, with corners
  // as passed in rather than as request codes.
  const PowerConfigRecord want = {kCeng, 0, id, 0x50, 0x40, 0x60, 1};
  ASSERT_NE(cached(PowerRecordKind::Ceng, id), nullptr);
  EXPECT_EQ(*cached(PowerRecordKind::Ceng, id), want);
  EXPECT_TRUE(log.contains(" <V> cengVoltageCornerTarget 80\n"));
}

TEST_F(PerfInfra, OptionsWithoutRecordsAndUnknownOptions) {
  const uint32_t id = create();
  EXPECT_EQ(set(id, {cfg(kRpcLatency, {100}), cfg(kRpcPolling, {250}), cfg(kAdaptivePolling, {9})}), 0u);
  EXPECT_TRUE(zp_platform::power_requests().empty());
  EXPECT_TRUE(log.contains(" <V> set power settings rpc control latency 100\n"));
  EXPECT_TRUE(log.contains(" <V> set power settings rpc polling time 250\n"));
  EXPECT_TRUE(log.contains(" <V> set power settings adaptive polling time 9\n"));
  EXPECT_EQ(log.count(" <V> unsupport feature on this platform\n"), 2u);
  // Values just outside the known range of 1 to 10, plus the largest one. An unknown option gives
  // 13002, distinct from the 13004 for a known option on the wrong architecture.
  for (uint32_t option : {0u, 11u, 0xFFFFFFFFu}) {
    log.clear();
    EXPECT_EQ(set(id, {cfg(option, {})}), 13002u) << option;
    EXPECT_TRUE(log.contains(" <E> Unsupported perf infra power config option\n"));
  }
  // Both limits are inclusive: 100 and 1000000 pass, 99 and 1000001 do not.
  const struct {
    uint32_t us;
    uint64_t status;
  } timeouts[] = {{99, 13001}, {100, 0}, {1000000, 0}, {1000001, 13001}, {0, 13001}, {0x80000000u, 13001}};
  for (const auto& t : timeouts) EXPECT_EQ(set(id, {cfg(kTolmTimeout, {t.us})}), t.status) << t.us;
  ASSERT_NE(cached(PowerRecordKind::TolmTimeoutIntervalUs, id), nullptr);
  // 1000000 was the last accepted value. The three refused calls after it must not have
  // overwritten the record.
  EXPECT_EQ((*cached(PowerRecordKind::TolmTimeoutIntervalUs, id))[2], 1000000u);
}

TEST_F(PerfInfra, NullAndEmptyListsAndUnknownIds) {
  const uint32_t id = create();
  log.clear();
  // A null list is an error, whereas a list with just the terminator succeeds and does nothing.
  EXPECT_EQ(zelto::pexil::perfInfrastructureSetPowerConfig(b, id, nullptr), 13001u);
  EXPECT_TRUE(log.contains(" <E> Invalid power setting config\n"));
  EXPECT_EQ(set(id, {}), 0u);
  EXPECT_TRUE(zp_platform::power_requests().empty());
  log.clear();
  EXPECT_EQ(set(id + 1, {dcvs(id + 1, 0x40, 0x40, 0x40)}), 13001u);
  EXPECT_TRUE(log.contains(" <E> Power config id either NULL or invalid [" + std::to_string(id + 1) + "]\n"));
  // Registered but never bound to a device.
  uint32_t unbound = 0;
  // Goes to the registry directly and so skips the binding that createPowerConfigId performs. The
  // id passes the validity check and fails at the device lookup, which logs two similar lines.
  ASSERT_EQ(p->powerConfigIdRegistry.create(&unbound), 0u);
  log.clear();
  EXPECT_EQ(set(unbound, {dcvs(unbound, 0x40, 0x40, 0x40)}), 13001u);
  EXPECT_TRUE(log.contains(" <E> No Device and Core not registered for power config id " + std::to_string(unbound) + "\n"));
  EXPECT_TRUE(log.contains(" <E> Device and Core not registered for power config id " + std::to_string(unbound) + "\n"));
}

// A vote the platform refuses: the restart handler sees the status, passes it
// on, and no cache changes.
TEST_F(PerfInfra, FailedVoteLeavesTheCachesAndTheMutexFree) {
  setArch(85);
  const uint32_t id = create();
  // Puts known values into two caches. The timeout of 500 shows later whether the 700 of the
  // refused call slipped through.
  ASSERT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40), cfg(kTolmTimeout, {500})}), 0u);
  const auto before = cachesOf(id);
  zp_platform::power_fail_next_set(-3);
  log.clear();
  // Four options that all pass their checks, one for each of four kinds of record. The refused
  // vote must leave every one of them uncached, including the timeout.
  EXPECT_EQ(set(id, {dcvs(id, 0x60, 0x60, 0x60), cfg(kTolmTimeout, {700}), tolm(0x100, 0x100, 0x100, 1),
                     cfg(kCeng, {0x40, 0x40, 0x40, 0})}),
            13003u);
  EXPECT_EQ(cachesOf(id), before);
  const std::vector<std::string> tail = {" <E> Failed to set power config\n", " <E> Failed to set power settings\n",
                                         " <V> SSR Handler Entry\n", " <V> SSR not encountered\n",
                                         " <E> Failed to set powerConfig with error 0x32cb\n"};
  // In order; the provider's own threads may log in between.
  std::vector<std::string> texts;
  for (const std::string& t : log.texts())
    if (std::find(tail.begin(), tail.end(), t) != tail.end()) texts.push_back(t);
  EXPECT_EQ(texts, tail);
  // A check that fails after earlier configs of the same call passed leaves the caches too.
  EXPECT_EQ(set(id, {dcvs(id, 0x60, 0x60, 0x60), tolm(0x0FF, 0, 0, 0)}), 13001u);
  EXPECT_EQ(cachesOf(id), before);
  // The state mutex was given back: the next call goes through.
  EXPECT_EQ(set(id, {dcvs(id, 0x60, 0x60, 0x60)}), 0u);
  // Index 11 is the bus min corner. It now reads 0x60, which was refused twice above and is stored
  // after the successful call.
  EXPECT_EQ((*cached(PowerRecordKind::DcvsV3, id))[11], 0x60u);
}

TEST_F(PerfInfra, DestroyDropsTheIdAndTwiceWarns) {
  setArch(85);
  const uint32_t id = create();
  // Fills three kinds of cache, so destroy has more than one record to remove.
  ASSERT_EQ(set(id, {dcvs(id, 0x40, 0x40, 0x40), tolm(0, 0, 0, 0), cfg(kTolmTimeout, {100})}), 0u);
  log.clear();
  EXPECT_EQ(zelto::pexil::perfInfrastructureDestroyPowerConfigId(b, id), 0u);
  const std::string ids = std::to_string(id);
  EXPECT_TRUE(log.contains(" <V> Destroyed power config id " + ids + " for device id " + std::to_string(deviceId) +
                           " core id " + std::to_string(coreId) + " processDomain id 0\n"));
  EXPECT_EQ(zp_platform::power_destroyed_clients(), std::vector<void*>{reinterpret_cast<void*>(uintptr_t{id})});
  EXPECT_EQ(p->powerConfigState.instances.count(id), 0u);
  // Seven empty slots, one for each cache kind: no record of the id is left in any of them.
  EXPECT_EQ(cachesOf(id), std::vector<std::vector<uint32_t>>(7));
  log.clear();
  // Destroying an unknown id is not an error. It returns 0 with a warning, and the unchanged
  // client count shows that the power layer was not called again.
  EXPECT_EQ(zelto::pexil::perfInfrastructureDestroyPowerConfigId(b, id), 0u);
  EXPECT_TRUE(log.contains(" <W> Power config id [" + ids + "] is either invalid or already destroyed\n"));
  EXPECT_EQ(zp_platform::power_destroyed_clients().size(), 1u);

  // The platform refuses the destroy: its status passes the restart handler.
  const uint32_t second = create();
  zp_platform::power_fail_next_destroy(-1);
  log.clear();
  EXPECT_EQ(zelto::pexil::perfInfrastructureDestroyPowerConfigId(b, second), 13006u);
  EXPECT_TRUE(log.contains(" <E> Failed to destroy powerConfigId\n"));
  EXPECT_TRUE(log.contains(" <V> SSR not encountered\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to destroy powerConfigId with error 0x32ce\n"));
  // From the restart handler itself the status comes back unhandled.
  const uint32_t third = create();
  zp_platform::power_fail_next_destroy(-1);
  log.clear();
  // With the flag set, a failing destroy must not enter the restart handler again, so its entry
  // line has to be missing from the log.
  EXPECT_EQ(PerfApi::destroyPowerConfigId(*b, third, true), 13006u);
  EXPECT_FALSE(log.contains(" <V> SSR Handler Entry\n"));
}

// Id 0 is the device layer's: bound once, valid by SoC model, never dropped.
TEST_F(PerfInfra, NullConfigurationBindsOnceAndSurvivesDestroy) {
  // The SoC model is process-wide, so the old value is put back at the end for the tests that
  // follow.
  const uint32_t savedModel = getGlobalSocModel();
  setGlobalSocModel(93);
  const PexilDeviceKey key{deviceId, coreId, 0};
  EXPECT_EQ(zelto::pexil::powerDeviceInstanceSet(b, 0, &key, coreType), 0u);
  EXPECT_TRUE(log.contains(" <I> setPexilPowerDeviceInstance started for powerConfigId: 0, deviceId: " +
                           std::to_string(deviceId) + ", coreId: " + std::to_string(coreId) + "\n"));
  EXPECT_TRUE(log.contains(" <I> setPexilPowerDeviceInstance done. status 0x0\n"));
  log.clear();
  // A second binding of id 0 is refused even with the same key, so the first one stays in force.
  EXPECT_EQ(zelto::pexil::powerDeviceInstanceSet(b, 0, &key, coreType), 13001u);
  EXPECT_TRUE(log.contains(" <E> Failed to set power device instance with error 0x32c9\n"));
  EXPECT_EQ(zelto::pexil::powerDeviceInstanceSet(b, 1, nullptr, 0), 13001u);
  EXPECT_TRUE(log.contains(" <E> Invalid dev config pointer\n"));

  EXPECT_EQ(set(0, {dcvs(0, 0x40, 0x40, 0x40)}), 0u);
  ASSERT_NE(cached(PowerRecordKind::DcvsV3, 0), nullptr);
  // Destroying id 0 reports success but leaves the binding and its cached votes in place, in
  // contrast to ids from create().
  EXPECT_EQ(zelto::pexil::perfInfrastructureDestroyPowerConfigId(b, 0), 0u);
  EXPECT_EQ(p->powerConfigState.instances.count(0), 1u);
  EXPECT_NE(cached(PowerRecordKind::DcvsV3, 0), nullptr);
  // On a model outside the rule id 0 is not a configuration.
  setGlobalSocModel(31);
  log.clear();
  // The binding of id 0 still exists here, so the refusal comes from the SoC model alone.
  EXPECT_EQ(set(0, {dcvs(0, 0x40, 0x40, 0x40)}), 13001u);
  EXPECT_TRUE(log.contains(" <E> Power config id either NULL or invalid [0]\n"));
  setGlobalSocModel(savedModel);
}

TEST_F(PerfInfra, MemoryConfigSetsTheGrowSize) {
  const ZeltoPexilMemoryConfig grow{1, 1u << 20}, other{2, 5};
  const ZeltoPexilMemoryConfig* list[] = {&grow, nullptr};
  // Device and core 65535 are accepted: the ids show up in the log line and are not matched
  // against the platform information.
  EXPECT_EQ(zelto::pexil::perfInfrastructureSetMemoryConfig(b, 0xFFFFu, 0xFFFFu, list), 0u);
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_min, 1u << 20);
  EXPECT_TRUE(log.contains(" <I> pexilPerfInfrastructureSetMemoryConfig started for deviceId: 65535, coreId: 65535\n"));
  EXPECT_TRUE(log.contains(" <V> set memory settings memory grow size 1048576\n"));
  // The supported option comes first in the list, and the call still ends with 13002 because of
  // the second one.
  const ZeltoPexilMemoryConfig* bad[] = {&grow, &other, nullptr};
  EXPECT_EQ(zelto::pexil::perfInfrastructureSetMemoryConfig(b, 0, 0, bad), 13002u);
  EXPECT_TRUE(log.contains(" <E> Unsupported perf infra memory config option\n"));
  EXPECT_EQ(zelto::pexil::perfInfrastructureSetMemoryConfig(b, 0, 0, nullptr), 13001u);
  EXPECT_TRUE(log.contains(" <E> Invalid memory setting config\n"));
  // Back to zero, so that the check after the empty list can tell that nothing was written.
  zp_platform::sedu_mem_stats_reset();
  const ZeltoPexilMemoryConfig* empty[] = {nullptr};
  EXPECT_EQ(zelto::pexil::perfInfrastructureSetMemoryConfig(b, 0, 0, empty), 0u);
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_min, 0u);
}

// Clients on several threads: each id's votes arrive whole, in call order.
TEST_F(PerfInfra, ClientsOnThreads) {
  setArch(85);
  constexpr int kThreads = 3, kCalls = 20;
  uint32_t ids[kThreads];
  // Ids are created before the threads start, because create() contains a test expectation and the
  // threads are meant to compete in set() alone.
  for (uint32_t& id : ids) id = create();
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int k = 0; k < kCalls; ++k) {
        const uint32_t id = ids[t];
        // Failures are counted in an atomic and checked after the join. The TOLM V2 config in the
        // same list also keeps the default vote away, so each call sends exactly two requests, the
        // first one included.
        if (set(id, {dcvs(id, 0x40, 0x40, 0x40, true), tolm(0x100, 0x100, 0x100, 0)}) != 0) ++failures;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = zp_platform::power_requests();
  // 3 threads with 20 calls of 2 requests make 120. Stopping on a mismatch also guards the loop
  // below, which reads r[k + 1] and needs an even count.
  ASSERT_EQ(r.size(), size_t{kThreads * kCalls * 2});
  for (size_t k = 0; k < r.size(); k += 2) {
    EXPECT_EQ(r[k].bytes[0], 12);
    EXPECT_EQ(r[k + 1].bytes[0], 14);
    EXPECT_EQ(r[k].context, r[k + 1].context) << "a call's two votes are not interleaved with another's";
  }
  for (uint32_t id : ids) EXPECT_EQ(zelto::pexil::perfInfrastructureDestroyPowerConfigId(b, id), 0u);
}

}  // namespace
}  // namespace perf_infrastructure_test

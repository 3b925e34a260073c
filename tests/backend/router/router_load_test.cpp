// Core graphs from the graph records of a loaded context: init options,
// external and group-shared buffers, the deserializer's views and arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_device.h"
#include "backend/objects/pexil_graph.h"
#include "backend/objects/pexil_registries.h"
#include "backend/router/graph_env_ops.h"
#include "backend/router/router.h"
#include "ormand_nn.h"
#include "platform/test_crm.h"
#include "tests/backend/router/deser_recorder.h"
#include "tests/support/graph_writer.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/sample_graph.h"

namespace router_load_test {
namespace {

using namespace zelto::pexil;
using object::ContextGraphRecord;
using object::PexilContext;
using object::PexilGraph;
using Pairs = std::vector<std::pair<std::string, std::string>>;

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The 24 bytes of one deserialization argument.
std::vector<uint8_t> argBytes(std::initializer_list<std::array<uint64_t, 3>> args) {
  std::vector<uint8_t> out;
  for (const auto& a : args) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a.data());
    out.insert(out.end(), p, p + 24);
  }
  return out;
}

// The 16 bytes of each view of a graph's list.
std::vector<uint8_t> viewBytes(const std::vector<object::InitOptionView>& views) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(views.data());
  return std::vector<uint8_t>(p, p + 16 * views.size());
}

// A host-laid load record (type 18) with room for `capacity` per-graph values.
struct LoadRecord {
  explicit LoadRecord(uint32_t capacity) : bytes(32 + 8 * capacity) {
    zelto::pexil::initLoadProfileFlatData(bytes.data(), 1, capacity);
    zelto::pexil::LoadProfileData::attach(&profile, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  uint32_t count() const {
    uint32_t v;
    std::memcpy(&v, bytes.data() + 28, 4);
    return v;
  }
  std::vector<uint8_t> bytes;
  zelto::pexil::LoadProfileData profile;
};

const Pairs kFreshOptions = {{"execution_priority", "192"}, {"enable_trevo", "0"},  {"trevo_weight_compression", "0"},
                             {"slc_allocate", "0"},         {"cached_weights", "0"}, {"sarn_threads", "-1"},
                             {"io_dma_bypass", "0"}};

// A router with the default environment open, registries, and contexts whose
// graph records point at sample graphs.
struct Load : ::testing::Test {
  Load() {
    zp_platform::crm_reset();
    zp_test::deserCalls().clear();
    EXPECT_EQ(openDefaultGraphEnv(router, table), 0u);
    device.addDeviceKey({1, 2, 3});
  }
  ~Load() override {
    for (uint32_t h : graphs.getHandles())
      if (PexilGraph* g = graphs.get(h)) router.deleteCoreGraph(*g, table.getDefaultGraphEnvHandle());
    closeDefaultGraphEnv(router, table);
    zp_platform::crm_reset();
  }

  PexilContext& newContext(bool fromBinary = true) {
    uint32_t h = 0;
    PexilContext* c = contexts.createContext(h).object;
    c->setHandle(h);
    c->setDeviceKeys({{1, 2, 3}});
    if (fromBinary) c->setSetting<bool>(0, true);
    return *c;
  }
  // One graph record over a sample graph whose spill-fill need is `spill256` units.
  PexilGraph& addGraph(PexilContext& c, uint32_t spill256 = 0) {
    zp_test::SampleGraph s;
    if (spill256) {
      s.mem_sizes_256.assign(11, 0);
      s.mem_sizes_256[10] = spill256;
    }
    blobs.push_back(std::make_unique<std::vector<uint8_t>>(zp_test::write_sample_graph(s)));
    auto made = graphs.createGraph("g" + std::to_string(blobs.size()), 0, 0);
    c.addGraph(made.handle);
    ContextGraphRecord r;
    r.graph = made.object;
    r.graphHandle = made.handle;
    r.blobAddress = addr(blobs.back()->data());
    r.blobSize = blobs.back()->size();
    c.addGraphRecord(r);
    return *made.object;
  }
  // The sharing configuration accepted and the context registered with its group.
  void share(PexilContext& c, uint64_t group, uint64_t size) {
    ConcurrentSharingConfig cfg{12, 0, group, size};
    ASSERT_EQ(router.applyConcurrentSharingConfig(c, device, 0, &cfg), 0u);
    ASSERT_EQ(router.queryMaxVtcmPageSize(), 0u);
    ASSERT_EQ(router.registerContextGroup(c, graphs, contexts), 0u);
  }
  uint64_t load(PexilContext& c, bool timing = false, zelto::pexil::LoadProfileData* sink = nullptr) {
    return router.createGraphsFromBinary(table, 1, device, c, timing, sink);
  }
  uint64_t env() { return table.getDefaultGraphEnvHandle(); }

  zp_test::OrmandLogCapture log{5};
  RouterOrmand router;
  GraphEnvironmentTable table;
  object::PexilDevice device;
  ContextRegistry contexts;
  PexilGraphRegistry graphs;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> blobs;
};

TEST_F(Load, EachGraphGetsItsCoreGraphAndTheFreshInitOptions) {
  PexilContext& c = newContext();
  PexilGraph& a = addGraph(c);
  PexilGraph& b = addGraph(c);
  ASSERT_EQ(load(c), 0u);
  ASSERT_EQ(zp_test::deserCalls().size(), 2u);
  PexilGraph* both[] = {&a, &b};
  for (size_t i = 0; i < 2; ++i) {
    const zp_test::DeserCall& call = zp_test::deserCalls()[i];
    PexilGraph& g = *both[i];
    EXPECT_NE(g.coreHandle(), 0u);
    EXPECT_TRUE(g.settings().get<bool>(5));
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.env, env());
    EXPECT_EQ(call.blob, blobs[i]->data());
    EXPECT_EQ(call.length, blobs[i]->size());
    EXPECT_EQ(call.options, kFreshOptions);
    // Byte for byte: each view names the graph's own strings.
    std::vector<uint8_t> expected;
    const std::vector<std::string>& names = g.initOptionNames();
    ASSERT_EQ(names.size(), 14u);
    for (size_t k = 0; k < names.size(); k += 2) {
      const uint32_t w[4] = {addr(names[k].data()), uint32_t(names[k].size()), addr(names[k + 1].data()),
                             uint32_t(names[k + 1].size())};
      const uint8_t* p = reinterpret_cast<const uint8_t*>(w);
      expected.insert(expected.end(), p, p + 16);
    }
    EXPECT_EQ(call.viewBytes, expected);
    EXPECT_EQ(call.viewBytes, viewBytes(g.initOptionViews()));
    EXPECT_TRUE(call.argBytes.empty());
  }
  EXPECT_TRUE(log.contains(" <V> Deserialization: Graph 0 with init graph option: io_dma_bypass = 0\n"));
  // The display name ends in "time" and the line adds its own.
  EXPECT_EQ(log.count(" <D> Accelerator (load binary) time time: "), 2u);
  // The context's keys are now the graph's.
  EXPECT_EQ(c.getDeviceKeys(), (std::vector<zelto::PexilDeviceKey>{a.deviceKey()}));
}

TEST_F(Load, EnvironmentIdsFallBackToTheDefault) {
  struct Case {
    const char* what;
    unsigned long id;
    bool defaultOpen;
    bool created;
  };
  const Case cases[] = {
      {"id 8 is past the table", 8, true, true},
      {"id 5 is free", 5, true, true},
      {"free default gives handle 0", 9, false, false},
  };
  for (const Case& k : cases) {
    zp_test::deserCalls().clear();
    const uint64_t defaultHandle = env();
    if (!k.defaultOpen) closeDefaultGraphEnv(router, table);
    PexilContext& c = newContext();
    PexilGraph& g = addGraph(c);
    g.settings().set<unsigned long>(2, k.id, OVERRIDE);
    const uint64_t r = load(c);
    ASSERT_EQ(zp_test::deserCalls().size(), 1u) << k.what;
    EXPECT_EQ(zp_test::deserCalls()[0].env, k.defaultOpen ? defaultHandle : 0u) << k.what;
    EXPECT_EQ(r, k.created ? 0u : 5005u) << k.what;
    EXPECT_EQ(g.coreHandle() != 0, k.created) << k.what;
    // The environment closes only over no graphs of its own.
    router.deleteCoreGraph(g, defaultHandle);
    if (!k.defaultOpen) {
      ASSERT_EQ(openDefaultGraphEnv(router, table), 0u);
    }
  }
}

TEST_F(Load, FinalOptionsAreUsedUnchanged) {
  PexilContext& c = newContext();
  PexilGraph& g = addGraph(c);
  g.settings().set<bool>(30, true, OVERRIDE);
  ASSERT_EQ(load(c), 0u);
  ASSERT_EQ(zp_test::deserCalls().size(), 1u);
  EXPECT_TRUE(zp_test::deserCalls()[0].options.empty());
  EXPECT_TRUE(g.initOptionNames().empty());
}

TEST_F(Load, RefusedBlobAndRefusedProfile) {
  {
    PexilContext& c = newContext();
    PexilGraph& g = addGraph(c);
    (*blobs.back())[0] ^= 0xFF;  // no longer a serialized graph
    EXPECT_EQ(load(c), 5005u);
    EXPECT_EQ(g.coreHandle(), 0u);
    EXPECT_FALSE(g.settings().get<bool>(5));
    EXPECT_TRUE(log.contains(" <E> Failed to create graph 0 from binary.\n"));
    EXPECT_TRUE(log.contains(" <E> Failed to create graph 0 from buffer with err 5005\n"));
  }
  {
    log.clear();
    PexilContext& c = newContext();
    PexilGraph& g = addGraph(c);
    g.settings().set<bool>(24, true, OVERRIDE);
    LoadRecord refuses(0);  // no room for the graph's value
    EXPECT_EQ(load(c, true, &refuses.profile), 5009u);
    EXPECT_EQ(refuses.count(), 0u);
    EXPECT_TRUE(log.contains(" <E> Fail to set event value for event type 1004\n"));
    // The graph exists, its state and compression status are recorded first.
    EXPECT_NE(g.coreHandle(), 0u);
    EXPECT_TRUE(g.settings().get<bool>(5));
    EXPECT_TRUE(log.contains(" <V> Compression status for TREVO activations: "));
    EXPECT_TRUE(log.contains(" <E> Failed to create graph 0 from buffer with err 5009\n"));
  }
  {
    PexilContext& c = newContext();
    addGraph(c);
    LoadRecord accepts(1);
    EXPECT_EQ(load(c, true, &accepts.profile), 0u);
    EXPECT_EQ(accepts.count(), 1u);
  }
}

TEST_F(Load, ExternalBuffersGiveTwoArgumentsAndOneView) {
  PexilContext& c = newContext();
  PexilGraph& g = addGraph(c);
  std::vector<uint8_t> spill(4096), backup(8192);
  PexilMemDescriptor infos[2] = {{kPexilMemSpillFill, 0, spill.size(), addr(spill.data())},
                                 {kPexilMemVtcmBackup, 0, backup.size(), addr(backup.data())}};
  ZeltoMemDescriptor descriptors[2] = {};
  for (int i = 0; i < 2; ++i) {
    descriptors[i].memType = kZeltoMemTypeCustom;
    descriptors[i].custom = &infos[i];
  }
  uint32_t handles[2] = {};
  ASSERT_EQ(router.registerMemHandles(descriptors, 2, handles, 0, c), 0u);
  // Sharing on as well: the external buffers win.
  c.setSetting<bool>(6, true);
  ASSERT_EQ(load(c), 0u);
  ASSERT_EQ(zp_test::deserCalls().size(), 1u);
  const zp_test::DeserCall& call = zp_test::deserCalls()[0];
  EXPECT_EQ(call.argBytes, argBytes({{2, addr(spill.data()), spill.size()}, {8, addr(backup.data()), backup.size()}}));
  Pairs expected = kFreshOptions;
  expected.emplace_back(std::string("deser_share_spill_fill\0", 23), std::string("1\0", 2));
  EXPECT_EQ(call.options, expected);
  // The appended view counts the terminating zero.
  const std::vector<object::InitOptionView>& views = g.initOptionViews();
  ASSERT_EQ(views.size(), 8u);
  EXPECT_EQ(views[7].nameLength, 23u);
  EXPECT_EQ(views[7].valueLength, 2u);
  EXPECT_TRUE(log.contains(" <V> External buffer has been enabled. Turn off internal buffer sharing.\n"));
  EXPECT_EQ(router.spillFillGroups().groupCount(), 0u);
  EXPECT_EQ(log.count(" <V> Use external spill-fill buffer with memHandle "), 1u);
  EXPECT_EQ(log.count(" <V> Use external VTCM Backup buffer with memHandle "), 1u);
}

TEST_F(Load, UnknownExternalHandleEndsWithTheRegistryCode) {
  PexilContext& c = newContext();
  PexilGraph& g = addGraph(c);
  c.externalSharedBuffers().emplace();
  c.externalSharedBuffers()->spillFillMemHandle = 77;
  EXPECT_NE(load(c), 0u);
  EXPECT_TRUE(zp_test::deserCalls().empty());
  EXPECT_EQ(g.coreHandle(), 0u);
}

TEST_F(Load, SharingWithoutGroupOrKeys) {
  {
    // Group id 0: the graph is made without group buffers.
    PexilContext& c = newContext();
    addGraph(c, 4);
    c.setSetting<bool>(6, true);
    ASSERT_EQ(load(c), 0u);
    ASSERT_EQ(zp_test::deserCalls().size(), 1u);
    EXPECT_TRUE(zp_test::deserCalls()[0].argBytes.empty());
  }
  {
    PexilContext& c = newContext();
    addGraph(c, 4);
    c.setSetting<bool>(6, true);
    c.clearDeviceKeys();
    EXPECT_EQ(load(c), 5000u);
    EXPECT_TRUE(log.contains(" <E> Failed to allocate shared buffers: no device key associated with context "));
    EXPECT_TRUE(log.contains(" <E> Failed to allocate spill-fill and VTCM backup buffer\n"));
  }
}

TEST_F(Load, TwoContextsOfOneGroupShareOneBufferFreedOnce) {
  PexilContext& founder = newContext();
  PexilGraph& f1 = addGraph(founder, 16);
  PexilGraph& f2 = addGraph(founder, 16);
  share(founder, 0, 16 * 256);
  const uint32_t group = founder.contextGroupId();
  EXPECT_EQ(group, uint32_t(founder.handle()));
  PexilContext& joiner = newContext();
  PexilGraph& j1 = addGraph(joiner, 8);
  share(joiner, group, 0);
  EXPECT_EQ(joiner.contextGroupId(), group);
  EXPECT_EQ(joiner.getSetting<unsigned long long>(7), 16u * 256);
  EXPECT_TRUE(j1.settings().get<bool>(17));

  ASSERT_EQ(load(founder), 0u);
  ASSERT_EQ(load(joiner), 0u);
  ASSERT_EQ(zp_test::deserCalls().size(), 3u);
  EXPECT_EQ(log.count(" <V> Allocate shared buffer for ContextGroup "), 2u);  // one spill-fill, one VTCM backup
  const std::vector<uint8_t>& first = zp_test::deserCalls()[0].argBytes;
  ASSERT_EQ(first.size(), 48u);
  for (const auto& call : zp_test::deserCalls()) EXPECT_EQ(call.argBytes, first);
  uint64_t words[6];
  std::memcpy(words, first.data(), 48);
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[2], 2u << 20) << "the spill-fill group size rounds up to 2 MiB";
  EXPECT_EQ(words[3], 8u);
  EXPECT_EQ(words[5], uint64_t{router.getMaxVtcmPageSize()} << 20) << "the VTCM backup is one page, in bytes";
  EXPECT_NE(words[5], 0u);
  for (PexilGraph* g : {&f1, &f2, &j1}) {
    const Pairs& options = zp_test::deserCalls()[g == &f1 ? 0 : g == &f2 ? 1 : 2].options;
    EXPECT_EQ(options.back(),
              (std::pair<std::string, std::string>(std::string("deser_share_spill_fill\0", 23), std::string("1\0", 2))));
  }

  // The founder leaves first: the buffer stays for the joiner.
  EXPECT_EQ(router.releaseContextGroupBuffers(founder.handle(), founder), 0u);
  EXPECT_EQ(log.count(" <V> Free shared buffer 0x"), 0u);
  EXPECT_TRUE(router.spillFillGroups().hasGroup(group));
  EXPECT_EQ(router.releaseContextGroupBuffers(joiner.handle(), joiner), 0u);
  EXPECT_EQ(log.count(" <V> Free shared buffer 0x"), 2u);
  EXPECT_EQ(log.count(" <V> Remove ContextGroup "), 2u);
  EXPECT_FALSE(router.spillFillGroups().hasGroup(group));
  EXPECT_FALSE(router.vtcmBackupGroups().hasGroup(group));
}

TEST_F(Load, NeedUpToTheGroupSizeIsAccepted) {
  struct Case {
    uint64_t groupSize;
    uint64_t result;
  };
  // The need is 4 units of 256 bytes.
  const Case cases[] = {{1024, 0}, {1023, 5010}};
  for (const Case& k : cases) {
    zp_test::deserCalls().clear();
    log.clear();
    PexilContext& c = newContext();
    PexilGraph& g = addGraph(c, 4);
    share(c, 0, k.groupSize);
    EXPECT_EQ(load(c), k.result) << k.groupSize;
    EXPECT_EQ(g.coreHandle() != 0, k.result == 0) << k.groupSize;
    if (k.result != 0) {
      EXPECT_TRUE(log.contains(" <E> Required spill-fill size (1024) exceeds configured max (1023) for group ["));
      EXPECT_TRUE(log.contains(" <E> Failed to allocate spill-fill and VTCM backup buffer\n"));
      EXPECT_TRUE(zp_test::deserCalls().empty());
    }
    router.releaseContextGroupBuffers(c.handle(), c);
  }
}

TEST_F(Load, AFailedVtcmBackupTakesTheContextOutOfTheSpillFillGroup) {
  PexilContext& c = newContext();
  PexilGraph& g = addGraph(c, 4);
  share(c, 0, 4096);
  const uint32_t group = c.contextGroupId();
  {
    zelto::DspLock lock(router.vtcmBackupGroups().mutex());
    router.vtcmBackupGroups().getGroup(group).bufferSize = uint64_t{1} << 40;
  }
  EXPECT_EQ(load(c), 1002u);
  EXPECT_TRUE(log.contains(" <E> Failed to allocate VTCM backup buffer\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to allocate spill-fill and VTCM backup buffer\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to create graph 0 from buffer with err 1002\n"));
  EXPECT_EQ(g.coreHandle(), 0u);
  // Its only member gone, the spill-fill group freed its buffer.
  EXPECT_FALSE(router.spillFillGroups().hasGroup(group));
  EXPECT_EQ(log.count(" <V> Free shared buffer 0x"), 1u);
  EXPECT_EQ(router.releaseContextGroupBuffers(c.handle(), c), 0u);
  EXPECT_FALSE(router.vtcmBackupGroups().hasGroup(group));
}

TEST_F(Load, ReleaseUsesTheKeyTheContextJoinedWith) {
  PexilContext& c = newContext();
  addGraph(c, 4);
  share(c, 0, 4096);
  const uint32_t group = c.contextGroupId();
  ASSERT_EQ(load(c), 0u);
  // The load replaced the context's keys by the graph's, {0, 0, 0}.
  EXPECT_EQ(c.getDeviceKeys(), (std::vector<zelto::PexilDeviceKey>{{0, 0, 0}}));
  EXPECT_EQ(router.releaseContextGroupBuffers(c.handle(), c), 0u);
  EXPECT_EQ(log.count(" info from ContextGroup " + std::to_string(group) +
                      " in device (deviceId 1, coreId 2, pdId 3)\n"),
            2u);
  EXPECT_FALSE(router.spillFillGroups().hasGroup(group));
  EXPECT_EQ(log.count(" <V> Free shared buffer 0x"), 2u);
}

TEST_F(Load, UnreadableSpillFillNeedEndsTheLoad) {
  PexilContext& c = newContext();
  PexilGraph& g = addGraph(c);
  // A barrel without its multi record: the size reader refuses it.
  *blobs.back() = zp_test::barrel({{1, zp_test::write_sample_graph()}});
  c.getGraphRecords()[0].blobAddress = addr(blobs.back()->data());
  c.getGraphRecords()[0].blobSize = blobs.back()->size();
  c.setSetting<bool>(6, true);
  EXPECT_EQ(load(c), 5007u);
  EXPECT_TRUE(log.contains(" <E> Failed to get graph spill-fill buffer size\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to create graph 0 from buffer with err 5007\n"));
  EXPECT_EQ(g.coreHandle(), 0u);
  EXPECT_TRUE(zp_test::deserCalls().empty());
}

// ---- context groups ----

TEST_F(Load, SharingConfigurationIsAcceptedOnlyWherePreemptionAllowsIt) {
  ConcurrentSharingConfig cfg{12, 0, 7, 4096};
  ConcurrentSharingConfig other{5, 0, 7, 4096};
  object::PexilDevice bare;
  struct Case {
    const char* what;
    const ConcurrentSharingConfig* config;
    uint32_t flags;
    object::PexilDevice* device;
    uint32_t caps;
    uint64_t result;
    bool sharing;
    const char* line;
  };
  const Case cases[] = {
      {"no configuration", nullptr, 0, &device, CRM_CAP_ORDERED_YIELD, 0, false, nullptr},
      {"another option", &other, 0, &device, CRM_CAP_ORDERED_YIELD, 0, false, nullptr},
      {"the API refuses it", &cfg, 1, &device, CRM_CAP_ORDERED_YIELD, 1000, false,
       " <E> Concurrent resource sharing config is not supported by this API!\n"},
      {"no device key", &cfg, 0, &bare, CRM_CAP_ORDERED_YIELD, 5000, false,
       " <E> Could not find any HW device associated with this context "},
      {"preemption type 0", &cfg, 0, &device, 0, 1000, false,
       " <E> Concurrent resource sharing config is not supported on this device\n"},
      {"preemption type 3", &cfg, 0, &device, CRM_CAP_ORDERED_YIELD, 0, true,
       " <V> Concurrent resource sharing config is supported on this device\n"},
  };
  for (const Case& k : cases) {
    log.clear();
    zp_platform::crm_set_capabilities(k.caps);
    PexilContext& c = newContext();
    EXPECT_EQ(router.applyConcurrentSharingConfig(c, *k.device, k.flags, k.config), k.result) << k.what;
    EXPECT_EQ(c.getSetting<bool>(6), k.sharing) << k.what;
    EXPECT_EQ(c.requestedGroupId(), k.sharing ? 7u : 0u) << k.what;
    EXPECT_EQ(c.requestedSpillFillSize(), k.sharing ? 4096u : 0u) << k.what;
    if (k.line) {
      EXPECT_TRUE(log.contains(k.line)) << k.what;
    }
  }
  uint32_t type = 77;
  EXPECT_EQ(router.queryPreemptionType(type), 0u);
  EXPECT_EQ(type, 3u);
  EXPECT_TRUE(log.contains(" <V> The preemption type is 3\n"));
}

TEST_F(Load, FoundersAndJoiners) {
  PexilContext& a = newContext();
  addGraph(a);
  share(a, 0, 4096);
  PexilContext& b = newContext();
  addGraph(b);
  share(b, 0, 8192);
  // Two founders, two groups, each named by its founder.
  EXPECT_EQ(a.contextGroupId(), uint32_t(a.handle()));
  EXPECT_EQ(b.contextGroupId(), uint32_t(b.handle()));
  EXPECT_EQ(a.getSetting<unsigned long long>(7), 4096u);
  EXPECT_EQ(b.getSetting<unsigned long long>(7), 8192u);
  EXPECT_EQ(router.spillFillGroups().getGroupBufferSize(a.contextGroupId()), 4096u);
  EXPECT_EQ(router.spillFillGroups().getGroupBufferSize(b.contextGroupId()), 8192u);
  EXPECT_EQ(router.vtcmBackupGroups().getGroupBufferSize(a.contextGroupId()), router.maxVtcmPageBytes());

  // A joiner of b's group copies b's size.
  PexilContext& j = newContext();
  addGraph(j);
  share(j, b.contextGroupId(), 0);
  EXPECT_EQ(j.contextGroupId(), b.contextGroupId());
  EXPECT_EQ(j.getSetting<unsigned long long>(7), 8192u);
  EXPECT_TRUE(log.contains(" <V> Created spill-fill buffer group info: context " + std::to_string(j.handle()) +
                           " from ContextGroup " + std::to_string(b.contextGroupId())));

  // A group named by no founder: a missing context, and a context that joined
  // another group, both refused before anything is registered.
  const uint64_t missing = 0x100;
  for (uint64_t group : {missing, uint64_t(j.handle())}) {
    log.clear();
    PexilContext& x = newContext();
    PexilGraph& g = addGraph(x);
    ConcurrentSharingConfig cfg{12, 0, group, 0};
    ASSERT_EQ(router.applyConcurrentSharingConfig(x, device, 0, &cfg), 0u);
    const size_t groups = router.spillFillGroups().groupCount();
    EXPECT_EQ(router.registerContextGroup(x, graphs, contexts), 5000u) << group;
    EXPECT_TRUE(log.contains(" <E> ContextGroup " + std::to_string(uint32_t(group)) + " has no founding context\n"));
    EXPECT_EQ(router.spillFillGroups().groupCount(), groups);
    EXPECT_EQ(x.contextGroupId(), 0u);
    EXPECT_FALSE(g.settings().get<bool>(17));
  }
}

TEST_F(Load, RegistrationRefusals) {
  {
    PexilContext& c = newContext(false);
    EXPECT_EQ(router.registerContextGroup(c, graphs, contexts), 1000u);
  }
  {
    // External buffers: nothing is registered.
    PexilContext& c = newContext();
    addGraph(c);
    c.externalSharedBuffers().emplace();
    EXPECT_EQ(router.registerContextGroup(c, graphs, contexts), 0u);
    EXPECT_EQ(router.spillFillGroups().groupCount(), 0u);
  }
  {
    PexilContext& c = newContext();
    addGraph(c);
    c.addGraph(0x0200BEEF);
    EXPECT_EQ(router.registerContextGroup(c, graphs, contexts), 5002u);
    EXPECT_TRUE(log.contains(" <E> Failed to find graph "));
  }
  {
    PexilContext& c = newContext();
    PexilGraph& g = addGraph(c);
    g.setPriority(300);
    EXPECT_EQ(router.registerContextGroup(c, graphs, contexts), 5000u);
    EXPECT_TRUE(log.contains(" <E> The priorities of graphs must match with the priorities of their context for "
                             "concurrent group registration use case!\n"));
    EXPECT_EQ(router.spillFillGroups().groupCount(), 0u);
  }
  {
    // The stored priorities are compared as stored: 120 and 130 differ,
    // although neither is one of the valid priorities.
    PexilContext& c = newContext();
    PexilGraph& g = addGraph(c);
    c.setPriority(120);
    g.setPriority(130);
    log.clear();
    EXPECT_EQ(router.registerContextGroup(c, graphs, contexts), 5000u);
    EXPECT_TRUE(log.contains(" <E> The priorities of graphs must match with the priorities of their context for "
                             "concurrent group registration use case!\n"));
    EXPECT_EQ(router.spillFillGroups().groupCount(), 0u);
    EXPECT_FALSE(g.settings().get<bool>(17));
  }
  {
    // Equal stored priorities pass, and the stored value is the one registered.
    PexilContext& c = newContext();
    PexilGraph& g = addGraph(c);
    c.setPriority(120);
    g.setPriority(120);
    ConcurrentSharingConfig cfg{12, 0, 0, 4096};
    ASSERT_EQ(router.applyConcurrentSharingConfig(c, device, 0, &cfg), 0u);
    log.clear();
    EXPECT_EQ(router.registerContextGroup(c, graphs, contexts), 0u);
    EXPECT_TRUE(log.contains(" <V> Register spill-fill buffer with size 4096 priority 120\n"));
    EXPECT_TRUE(g.settings().get<bool>(17));
    EXPECT_EQ(router.releaseContextGroupBuffers(c.handle(), c), 0u);
  }
  {
    // A founder without a size: the group registry refuses it.
    PexilContext& c = newContext();
    addGraph(c);
    ConcurrentSharingConfig cfg{12, 0, 0, 0};
    ASSERT_EQ(router.applyConcurrentSharingConfig(c, device, 0, &cfg), 0u);
    EXPECT_EQ(router.registerContextGroup(c, graphs, contexts), 5010u);
    EXPECT_TRUE(log.contains(" <E> Failed to register concurrent spill-fill buffers. Err = 5010\n"));
    EXPECT_EQ(c.contextGroupId(), 0u);
  }
}

TEST_F(Load, ReleaseWithoutSharingOrKeys) {
  PexilContext& off = newContext();
  EXPECT_EQ(router.releaseContextGroupBuffers(off.handle(), off), 0u);
  EXPECT_FALSE(log.contains("Clean up spill-fill buffers"));
  // Joined without a key and none since: nothing to leave with.
  PexilContext& c = newContext();
  addGraph(c);
  c.clearDeviceKeys();
  share(c, 0, 4096);
  EXPECT_EQ(router.releaseContextGroupBuffers(c.handle(), c), 0u);
  EXPECT_TRUE(log.contains(" <W> Context " + std::to_string(c.handle()) +
                           " delete: no device key associated, skipping group buffer cleanup\n"));
  EXPECT_TRUE(router.spillFillGroups().hasGroup(c.contextGroupId()));
  c.setDeviceKeys({{1, 2, 3}});
  EXPECT_EQ(router.releaseContextGroupBuffers(c.handle(), c), 0u);
  EXPECT_FALSE(router.spillFillGroups().hasGroup(c.contextGroupId()));
}

// ---- the VTCM page size ----

int failingVtcmQuery(unsigned int, unsigned int*, crm_vtcm_page_layout_t*, unsigned int*, crm_vtcm_page_layout_t*) {
  return 5;
}

TEST(RouterVtcm, ThreadsQueryThePageSizeOnceAndKeepItInMiB) {
  zp_platform::crm_reset();
  zp_test::OrmandLogCapture log(5);
  RouterOrmand router;
  crm_vtcm_page_t pages[2] = {};
  pages[0].page_size = 2u << 20;
  pages[1].page_size = 8u << 20;
  zp_platform::crm_set_total_layout({pages[0], pages[1]});
  const unsigned before = zp_platform::crm_calls("compute_resource_query_VTCM");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (router.queryMaxVtcmPageSize() != 0) failures++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_query_VTCM") - before, 1u);
  EXPECT_EQ(router.getMaxVtcmPageSize(), 8u);
  EXPECT_EQ(router.getMaxVtcmPageSize32(), 8u);
  EXPECT_EQ(router.maxVtcmPageBytes(), 8u << 20);
  zp_platform::crm_reset();
}

// The query runs once: a second call after a failed first one finds it done,
// answers 0 and keeps the cached 0.
TEST(RouterVtcm, ASecondQueryAfterAFailedOneAnswersZero) {
  zp_test::OrmandLogCapture log(5);
  RouterOrmand router;
  router.setVtcmQuery(&failingVtcmQuery);
  EXPECT_EQ(router.queryMaxVtcmPageSize(), 1003u);
  EXPECT_EQ(log.count(" <E> Failed to get VTCM info!\n"), 1u);
  EXPECT_EQ(router.queryMaxVtcmPageSize(), 0u);
  EXPECT_EQ(log.count(" <E> Failed to get VTCM info!\n"), 1u);
  EXPECT_EQ(router.getMaxVtcmPageSize(), 0u);
  EXPECT_EQ(router.getMaxVtcmPageSize32(), 0u);
}

}  // namespace
}  // namespace router_load_test

// Message 14 and graph creation against the real provider, router, graph
// environments and core: option and argument lists, the four tables, removal,
// the duplicate and exhausted-key roll-backs, and cut messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "backend/objects/state_tables.h"
#include "backend/router/graph_env_ops.h"
#include "backend/router/router.h"
#include "gpe_interface.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/gpe_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace load_context_test {
namespace {

using namespace load_test;
using load_test::GraphInfo;  // hides context_blob.h's GraphInfo in a unity batch
using zelto::pexil::AddressRange;
using zelto::pexil::DeserializationArg;
using zelto::pexil::GraphCreateRequest;
using zelto::pexil::InitGraphOption;
using Options = std::vector<InitGraphOption>;

// Baseline graph record the tests then alter. Priority 100 shows up in the option list as
// execution_priority 192, and ioDmaBypass 1 leaves io_dma_bypass out of the list; the option is
// listed when the field is 0.
GraphInfo hostInfo(uint64_t graphId, const char* name = "g") {
  GraphInfo g;
  g.graphId = graphId;
  g.name = name;
  g.priority = 100;
  g.tolmThreads = 1001;
  g.ioDmaBypass = 1;
  // Within what the stand-in core's environments take.
  g.sarnThreads = 2;
  return g;
}

// One row of the option table. `set` edits a fresh request and its graph record before the list is
// built, so rows cannot influence each other. For a non-zero `status` the row's `expected` is not
// looked at.
struct OptionCase {
  const char* what;
  std::function<void(GraphCreateRequest&, GraphInfo&)> set;
  uint64_t status;
  Options expected;  // after the two VTCM options
};

// Whole lists are compared, so an option that is missing, extra or out of order fails the row.
TEST(InitOptions, ListsFollowTheTableOrder) {
  const std::string sarn = "4";
  // A non-zero vtcmTotalSize puts these three options where sarn_threads normally stands: the
  // configured "4" gives way to "-1", and the two tolm options follow it.
  const Options vtcmShared = {{"sarn_threads", "-1"}, {"tolm_type", "bg"}, {"tolm_bg_threads", "-1"}};
  // Priorities 75 and 100 both give 192 while 500 gives 172. Context group -1 gives the same list
  // as leaving the group unset, whereas group 0 together with a VTCM size is refused, so 0 counts
  // as a real group. slcMode 3 adds nothing, just like the default.
  const std::vector<OptionCase> cases = {
      {"defaults", [](auto&, auto&) {}, 0, {{"sarn_threads", sarn}, {"execution_priority", "192"}}},
      {"priority 75", [](auto&, auto& g) { g.priority = 75; }, 0,
       {{"sarn_threads", sarn}, {"execution_priority", "192"}}},
      {"priority 500", [](auto&, auto& g) { g.priority = 500; }, 0,
       {{"sarn_threads", sarn}, {"execution_priority", "172"}}},
      {"vtcm size", [](auto&, auto& g) { g.vtcmTotalSize = 4096; }, 0,
       {vtcmShared[0], vtcmShared[1], vtcmShared[2], {"execution_priority", "192"}}},
      {"vtcm size, group -1", [](auto& r, auto& g) { g.vtcmTotalSize = 4096; r.vtcmContextGroup = -1; }, 0,
       {vtcmShared[0], vtcmShared[1], vtcmShared[2], {"execution_priority", "192"}}},
      {"vtcm size with shared spill-fill",
       [](auto& r, auto& g) { g.vtcmTotalSize = 4096; r.coreSpillFill = {16, 0x1000}; }, 1000, {}},
      {"vtcm size with backup", [](auto& r, auto& g) { g.vtcmTotalSize = 4096; r.vtcmBackup = {64, 0}; }, 1000, {}},
      {"vtcm size with group 0", [](auto& r, auto& g) { g.vtcmTotalSize = 4096; r.vtcmContextGroup = 0; }, 1000,
       {}},
      {"both trevo flags", [](auto&, auto& g) { g.trevoCompression = 1; g.trevoWeightCompression = 1; }, 0,
       {{"sarn_threads", sarn},
        {"execution_priority", "192"},
        {"enable_trevo", "1.0"},
        {"trevo_weight_compression", "1.0"}}},
      {"bypass 0", [](auto&, auto& g) { g.ioDmaBypass = 0; }, 0,
       {{"sarn_threads", sarn}, {"execution_priority", "192"}, {"io_dma_bypass", "0"}}},
      {"slc 1", [](auto&, auto& g) { g.slcMode = 1; }, 0,
       {{"sarn_threads", sarn},
        {"execution_priority", "192"},
        {"slc_disable_spillfill_caching", "0"},
        {"slc_allocate", "1.0"}}},
      {"slc 2", [](auto&, auto& g) { g.slcMode = 2; }, 0,
       {{"sarn_threads", sarn}, {"execution_priority", "192"}, {"slc_disable_spillfill_caching", "1"}}},
      {"slc 3", [](auto&, auto& g) { g.slcMode = 3; }, 0, {{"sarn_threads", sarn}, {"execution_priority", "192"}}},
      {"spill-fill, komprad, deferred, clamp, abortable, group 2",
       [](auto& r, auto& g) {
         r.coreSpillFill = {16, 0x1000};
         g.kompraD = 3;
         g.deferredCompiles = 1;
         g.fp16Clamp = 1;
         r.abortable = true;
         g.vtcmRequestTimeout = 7;
         // Accepted because vtcmTotalSize is left alone in this row. The spill-fill buffer set
         // above would be refused with 1000 if a VTCM size were present.
         r.vtcmContextGroup = 2;
         r.numCores = 2;
         r.nearMemory = true;
       },
       0,
       {{"sarn_threads", sarn},
        {"execution_priority", "192"},
        {"deser_share_spill_fill", "1"},
        {"enable_komprad", "3"},
        {"deferred_compiles", "1"},
        {"fp16_clamp_overflow", "1"},
        {"mc_use_near_mem", "1"},
        {"vtcm_request_timeout", "7"},
        {"vtcm_ctx_grp", "2"}}},
  };
  for (const OptionCase& c : cases) {
    GraphInfo g = hostInfo(1);
    // Replaces the 2 from hostInfo so that the option text matches `sarn`.
    g.sarnThreads = 4;
    GraphCreateRequest r;
    // The request refers to `g` by pointer. Changes that `set` makes to `g` afterwards are
    // therefore seen by the builder, and `g` has to outlive `r`.
    r.info = &g;
    c.set(r, g);
    Options got;
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(zelto::pexil::buildInitGraphOptions(r, got), c.status) << c.what;
    // A refused combination logs exactly one incompatibility line. What the builder left in `got`
    // is not checked.
    if (c.status != 0) {
      EXPECT_EQ(log.count("PGE is not compatible"), 1u) << c.what;
      continue;
    }
    // The first two options are the same for every row except for the size, which is read after
    // `set` has run. The "vtcm size" row therefore expects vtcm_total_size "4096" and vtcm_offset
    // "0" ahead of its own four entries.
    Options expected = {{"vtcm_total_size", std::to_string(g.vtcmTotalSize)}, {"vtcm_offset", "0"}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(got, expected) << c.what;
  }
}

// All three conflicts with a VTCM size are present at once. The spill/fill line being the single
// one logged shows that this conflict is tested first and that checking stops at the first hit.
TEST(InitOptions, ConflictsAreCheckedInOrder) {
  GraphInfo g = hostInfo(1);
  g.vtcmTotalSize = 1;
  GraphCreateRequest r;
  r.info = &g;
  r.coreSpillFill = {1, 1};
  r.vtcmBackup = {1, 1};
  r.vtcmContextGroup = 0;
  Options got;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(zelto::pexil::buildInitGraphOptions(r, got), 1000u);
  EXPECT_TRUE(log.contains(" <E> PGE is not compatible with shared spill/fill buffers\n"));
  EXPECT_EQ(log.count("PGE is not compatible"), 1u);
}

uint32_t tagOf(const DeserializationArg& a) { return a.tag; }

// With no shared weights the regions are tagged 0, 1, 1. With two shared ones the first two get
// tag 9, and the following regions get 0 and 1. A replaceable range of non-zero length then adds
// tag 6.
TEST(DeserializationArgs, WeightsRegionsByTagAndOrder) {
  Bundle* b = bundle();
  struct Case {
    uint32_t shared;
    std::vector<AddressRange> weights;
    AddressRange replaceable;
    uint64_t status;
    std::vector<uint32_t> tags;
  };
  const AddressRange w{0x1000, 16};
  // Three plain regions plus a replaceable range still give three arguments, none tagged 6. With
  // two shared regions the list must hold between 2 and 4 entries, so 1 and 5 are refused with
  // 6020. A replaceable range of length 0 adds no argument.
  const std::vector<Case> cases = {
      {0, {w}, {}, 0, {0}},
      {0, {w, w}, {}, 0, {0, 1}},
      {0, {w, w, w}, {0x9000, 8}, 0, {0, 1, 1}},
      {2, {w, w}, {}, 0, {9, 9}},
      {2, {w, w, w, w}, {0x9000, 8}, 0, {9, 9, 0, 1, 6}},
      {2, {w, w, w}, {0x9000, 0}, 0, {9, 9, 0}},
      {2, {w}, {}, 6020, {}},
      {2, {w, w, w, w, w}, {}, 6020, {}},
  };
  for (const Case& c : cases) {
    GraphInfo g = hostInfo(1);
    GraphCreateRequest r;
    r.info = &g;
    r.sharedWeightsCount = c.shared;
    r.weights = c.weights;
    r.replaceableWeights = c.replaceable;
    r.vtcmBackup = {64, 0xB000};
    std::vector<DeserializationArg> args;
    // A wrong list releases a use of the environment: take one first.
    zelto::pexil::GraphEnvConfig request;
    request.priority = 100;
    auto joined = zelto::pexil::addToGraphEnvironment(*b->router, *b->graphEnvRegistry, request);
    ASSERT_EQ(joined.status, 0u);
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(zelto::pexil::buildSingleCoreArgs(r, *b->router, *b->graphEnvRegistry, joined.slot, args), c.status);
    // On a refused list the builder has already given up the use taken above. Skipping the close
    // below avoids releasing it twice, which would take away a use held by somebody else.
    if (c.status != 0) {
      const std::string n = std::to_string(c.weights.size());
      EXPECT_TRUE(log.contains(" <E> Weights VA array has the wrong size. Expected 2 <= size <= 4. Actual size: " +
                               n + "\n"));
      continue;
    }
    // A good list leaves the use with the caller, so it is given back here.
    zelto::pexil::closeGraphEnvironment(*b->router, *b->graphEnvRegistry, joined.slot);
    std::vector<uint32_t> tags;
    for (auto& a : args) tags.push_back(tagOf(a));
    // Example: the row with one plain region lists tag 0 and is expected to yield 0, 8.
    std::vector<uint32_t> expected = c.tags;
    expected.push_back(8);  // the VTCM backup of one core comes last
    EXPECT_EQ(tags, expected);
    for (auto& a : args) EXPECT_EQ(a.reserved, 0u);
  }
}

// With two cores the metadata comes first as tag 3, the weights follow as 0, and the two
// spill-fill buffers give 2 and 7. The VTCM backup is filled in on purpose: its tag 8 must not
// appear, unlike in the single-core list.
TEST(DeserializationArgs, SeveralCoresStartWithTheMetadataAndHaveNoBackup) {
  Bundle* b = bundle();
  GraphInfo g = hostInfo(1);
  GraphCreateRequest r;
  r.info = &g;
  r.numCores = 2;
  r.weights = {{0x1000, 16}};
  r.coreSpillFill = {32, 0x2000};
  r.multicoreSpillFill = {48, 0x3000};
  r.vtcmBackup = {64, 0xB000};
  // The request carries the address of this array, and static storage keeps that address valid for
  // the whole run.
  static const uint8_t metadata[8] = {};
  r.multicoreMetadata = {metadata, sizeof metadata};
  zelto::pexil::GraphEnvConfig request;
  request.priority = 100;
  auto joined = zelto::pexil::addToGraphEnvironment(*b->router, *b->graphEnvRegistry, request);
  ASSERT_EQ(joined.status, 0u);
  // The call below takes both the slot and the core's own handle for it. The handle is also needed
  // afterwards to undo the core setting.
  const uint64_t env = zelto::pexil::getGraphEnvHandle(*b->graphEnvRegistry, joined.slot);
  std::vector<DeserializationArg> args;
  EXPECT_EQ(zelto::pexil::addNNGraphMultiCore(r, env, *b->router, *b->graphEnvRegistry, joined.slot, args), 0u);
  std::vector<uint32_t> tags;
  for (auto& a : args) tags.push_back(a.tag);
  EXPECT_EQ(tags, (std::vector<uint32_t>{3, 0, 2, 7}));
  // The first argument covers exactly the 8 metadata bytes.
  EXPECT_EQ(args[0].iov.length, 8u);
  // Back to one core for the environment's later graphs.
  EXPECT_EQ(ormand_nn_set_mc_info(env, 0, 0, 1, 0), 0);
  // Released last, because the reset above still uses the environment's handle.
  zelto::pexil::closeGraphEnvironment(*b->router, *b->graphEnvRegistry, joined.slot);
}

// TearDown compares the four table sizes with those from SetUp, so a test has to destroy each
// graph it creates. The context registry is not among the four tables, so a leftover context would
// go unnoticed; tests that name their own context remove it themselves.
class LoadContext : public GraphTablesKept {};

// Null when the graph is not in the table. The raw pointer keeps no hold on the table entry, so
// use it only while the graph is known to exist.
OrmandNNGraph* coreGraphOf(uint64_t contextId, uint64_t graphId) {
  auto loaded = zelto::pexil::getLoadedGraphTable().find({contextId, graphId, 0});
  return loaded ? reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(loaded->coreGraphHandle)) : nullptr;
}

// Reads an option back from the core itself, not from the list that was built for it. The two
// bracketed texts make a missing graph and an option the core will not report distinguishable in a
// failed comparison.
std::string coreOption(uint64_t contextId, uint64_t graphId, const char* name) {
  char text[64] = {};
  auto loaded = zelto::pexil::getLoadedGraphTable().find({contextId, graphId, 0});
  if (!loaded) return "<no graph>";
  if (ormand_nn_get_option(loaded->envHandle, coreGraphOf(contextId, graphId), name, text, sizeof text) != 0)
    return "<no option>";
  return text;
}

TEST_F(LoadContext, CreatesOneGraphInEveryTableAndRemovesIt) {
  LoadMessage m;
  m.info = hostInfo(7, "first");
  // 500 maps to 172, which differs from the 192 of the default record, so the check below shows
  // that the message's own value reached the core.
  m.info.priority = 500;
  m.info.slcMode = 2;
  m.contextId = 21;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(send(m.bytes()), 0u);
  TableSizes after = tableSizes();
  EXPECT_EQ(after, (TableSizes{before.loaded + 1, before.ids + 1, before.graphs + 1, before.timeouts + 1}));
  EXPECT_EQ(coreOption(21, 7, "execution_priority"), "172");
  EXPECT_EQ(coreOption(21, 7, "slc_disable_spillfill_caching"), "1");
  EXPECT_TRUE(log.contains(" <V> RPC FlatDataType_t::FLAT_DATA_TYPE_LOAD_CONTEXT exits with 0\n"));
  // The lambda joins all captured lines for the failure text; it runs only when the expectation
  // fails.
  EXPECT_TRUE(log.contains(" <D> ZELTO accelerator (finalize) time time: ")) << [&] {
    std::string all;
    for (auto& t : log.texts()) all += t;
    return all;
  }();
  EXPECT_TRUE(log.contains(" <D> Accelerator (finalize) time time: "));
  // The backend graph knows its context, and the context object exists.
  Bundle* b = bundle();
  uint32_t handle;
  {
    // The id map is read under its mutex, and the scope ends before the graph registry is visited,
    // so the lock is not held across that call.
    auto& p = *zelto::pexil::PexilSingletonProviderInternal::getInstance();
    zelto::DspLock lock(p.graphIdTables.graphRegistryIdsMutex);
    handle = b->graphRegistryIds->at({21, 7, 0});
  }
  // Starts at 0 and not at 21, so a visit that never runs the callback fails the check too.
  uint64_t ctx = 0;
  b->graphRegistry->visit(handle, [&](auto& pg) { ctx = pg.contextId; });
  EXPECT_EQ(ctx, 21u);
  EXPECT_TRUE(b->contextRegistry->contains(21));
  // destroyGraph takes the graph id first and the context id second, the reverse of the table
  // keys. The second call answering 6002 shows that the graph can no longer be found.
  EXPECT_EQ(zelto::pexil::destroyGraph(7, 21), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(7, 21), 6002u);
  // Destroying the graph is not relied on to drop its context object, which the fixture's table
  // count would not reveal.
  b->contextRegistry->remove(21);
}

// Each graph created through message 14 reports the options its record asked
// for (the core keeps "1.0" as the number it is and reports "1").
TEST_F(LoadContext, TheCoreGraphReportsItsInitOptions) {
  struct Case {
    const char* what;
    std::function<void(GraphInfo&)> set;
    Options expected;
  };
  const std::vector<Case> cases = {
      {"priority 100", [](auto&) {}, {{"execution_priority", "192"}, {"sarn_threads", "2"}, {"vtcm_total_size", "0"}}},
      {"priority 75", [](auto& g) { g.priority = 75; }, {{"execution_priority", "192"}}},
      {"priority 500", [](auto& g) { g.priority = 500; }, {{"execution_priority", "172"}}},
      {"slc 1", [](auto& g) { g.slcMode = 1; },
       {{"slc_disable_spillfill_caching", "0"}, {"slc_allocate", "1"}}},
      {"slc 2", [](auto& g) { g.slcMode = 2; }, {{"slc_disable_spillfill_caching", "1"}}},
      {"bypass 0", [](auto& g) { g.ioDmaBypass = 0; }, {{"io_dma_bypass", "0"}}},
      {"trevo", [](auto& g) { g.trevoCompression = 1; }, {{"enable_trevo", "1"}}},
  };
  // All rows reuse graph 16 in context 0, so each must destroy its graph before the next send;
  // otherwise that send would be refused as a duplicate.
  for (const Case& c : cases) {
    LoadMessage m;
    m.info = hostInfo(16);
    c.set(m.info);
    zp_test::OrmandLogCapture log(5);
    ASSERT_EQ(send(m.bytes()), 0u) << c.what;
    // Only the options named in the row are read back; the full lists and their order are covered
    // by the InitOptions tests.
    for (const InitGraphOption& o : c.expected)
      EXPECT_EQ(coreOption(0, 16, o.name.c_str()), o.value) << c.what << ": " << o.name;
    // Building a std::string makes this compare the text. Comparing two char pointers would
    // compare addresses.
    if (c.what == std::string("trevo")) {
      EXPECT_TRUE(log.contains(" <V> Compression status for TREVO activations: "));
    }
    EXPECT_EQ(zelto::pexil::destroyGraph(16, 0), 0u) << c.what;
  }
}

TEST_F(LoadContext, NumericOptionsAreSetAsDecimalTexts) {
  LoadMessage m;
  m.info = hostInfo(17);
  ASSERT_EQ(send(m.bytes()), 0u);
  auto loaded = zelto::pexil::getLoadedGraphTable().find({0, 17, 0});
  ASSERT_TRUE(loaded);
  OrmandNNGraph* core = coreGraphOf(0, 17);
  // 187 differs from the 192 the graph was created with, so reading it back proves that the setter
  // had an effect.
  EXPECT_EQ(zelto::pexil::setGraphOptionNumber(loaded->envHandle, core, "execution_priority", 187), 0);
  EXPECT_EQ(coreOption(0, 17, "execution_priority"), "187");
  zp_test::OrmandLogCapture log(5);
  // No graph: the core's refusal is answered after the line.
  EXPECT_NE(zelto::pexil::setGraphOptionNumber(loaded->envHandle, nullptr, "execution_priority", 4294967295u), 0);
  EXPECT_TRUE(log.contains(" <E> Graph failed to set execution_priority to 4294967295\n"));
  // Gives up this test's hold on the table entry before the graph is destroyed.
  loaded.reset();
  EXPECT_EQ(zelto::pexil::destroyGraph(17, 0), 0u);
}

// The near weights are the blob's own tail and get tag 0; the far region becomes a second argument
// with tag 1.
TEST_F(LoadContext, FarWeightsAddASecondRegion) {
  LoadMessage m;
  m.info = hostInfo(8);
  // The far region in a buffer mapped for the library, as a host places it.
  const exec_test::Mapped far(64);
  // Address 0 means that there is no region, so a failed mapping would otherwise turn this into a
  // load without far weights.
  ASSERT_NE(far.dsp, 0u);
  m.farAddress = far.dsp;
  m.farSize = 64;
  char arg[96], va[64];
  // The two log lines print the same length differently: this one in decimal as 64, the next one
  // in hexadecimal as 40.
  std::snprintf(arg, sizeof arg, " <V> Deserialization: Graph 8 with deser arg: tag=1 val=0x%llx len=64\n",
                static_cast<unsigned long long>(far.dsp));
  std::snprintf(va, sizeof va, " <V> Weights VA 1 = {0x%llx, 40}\n", static_cast<unsigned long long>(far.dsp));
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(send(m.bytes()), 0u);
  // Only the start of the line is matched, because the near address depends on where the message
  // bytes end up in memory.
  EXPECT_EQ(log.count(" <V> Deserialization: Graph 8 with deser arg: tag=0 val=0x"), 1u);
  EXPECT_TRUE(log.contains(arg));
  EXPECT_TRUE(log.contains(va));
  EXPECT_EQ(zelto::pexil::destroyGraph(8, 0), 0u);
}

// Message 14 `m` refused for the host range `r` (what it is: `what`): 1003
// and its line, the core not asked for the graph, the tables as `before`.
void expectRangeRefused(const LoadMessage& m, const char* what, const exec_test::BadRange& r,
                        const TableSizes& before) {
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(m.bytes()), 1003u);
  EXPECT_TRUE(log.contains(unmappedRangeLine(what, r.address, r.size, m.info.graphId)))
      << ::testing::PrintToString(log.texts());
  // The core's argument line for this graph must be absent, which shows that the range was
  // rejected before deserialization and not rolled back after it.
  EXPECT_FALSE(log.contains("Deserialization: Graph " + std::to_string(m.info.graphId)));
  EXPECT_EQ(tableSizes(), before);
}

// The weights and far weights regions of message 14 where no buffer mapped
// here holds them (nor the message itself): 1003 before any graph is made
// (the core is not asked); a region in a mapped buffer loads.
TEST_F(LoadContext, WeightsRegionsInNoMappingAreRefusedBeforeTheGraph) {
  constexpr uint64_t kSize = 64;
  // Ordinary memory that was never mapped for the library. The fill pattern lets the check after
  // the loop detect a write into it.
  const std::vector<uint8_t> heap(4096, 0x5A);
  // One byte less than the region asks for: 63 mapped against 64 wanted. This catches a check that
  // looks at the start address alone.
  const exec_test::Mapped shortByOne(kSize - 1);
  ASSERT_NE(shortByOne.dsp, 0u);
  const TableSizes before = tableSizes();
  // Address 0 names no region.
  for (const exec_test::BadRange& r : exec_test::badRanges(heap.data(), shortByOne.dsp, kSize, false)) {
    for (const bool far : {false, true}) {
      SCOPED_TRACE(testing::Message() << (far ? "far" : "near") << " weights at 0x" << std::hex << r.address);
      LoadMessage m;
      m.info = hostInfo(12);
      // Otherwise bytes() would overwrite the near address and size with the blob's tail, and the
      // bad range would never be sent. In the far rounds the near weights stay at 0.
      m.weightsInBlob = false;
      (far ? m.farAddress : m.weightsAddress) = r.address;
      (far ? m.farSize : m.weightsSize) = r.size;
      expectRangeRefused(m, "Weights VA", r, before);
    }
  }
  EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](uint8_t b) { return b == 0x5A; }));
  // The counterpart of the loop: a full 64-byte mapping is accepted, so the refusals come from the
  // range and not from the mere presence of far weights.
  const exec_test::Mapped far(kSize);
  LoadMessage m;
  m.info = hostInfo(12);
  m.farAddress = far.dsp;
  m.farSize = kSize;
  EXPECT_EQ(send(m.bytes()), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(12, 0), 0u);
}

// A GPE program's intermediate buffer (its tensors between the subgraphs go
// there) where no buffer mapped here holds as many bytes as the program asks
// for: 1003 before the graph is made. In a mapped buffer the program loads.
TEST_F(LoadContext, AProgramsIntermediateBufferInNoMappingIsRefusedBeforeTheGraph) {
  const zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  // Guarantees that the mapping made one byte too short below still has at least one byte.
  ASSERT_GT(chain.buffer_bytes, 1u);
  // Larger than the program needs, so a refusal for an address in here cannot be put down to too
  // little memory behind it.
  const std::vector<uint8_t> heap(chain.buffer_bytes + 4096, 0x5A);
  const exec_test::Mapped shortByOne(chain.buffer_bytes - 1), good(chain.buffer_bytes);
  ASSERT_NE(shortByOne.dsp, 0u);
  ASSERT_NE(good.dsp, 0u);
  const TableSizes before = tableSizes();
  LoadMessage m;
  m.info = hostInfo(13);
  m.blob = chain.blob;
  // Keeps bytes() from filling in a weights region, so the intermediate buffer is the one host
  // range left to be refused.
  m.weightsInBlob = false;
  // Address 0 names no buffer.
  for (const exec_test::BadRange& r : exec_test::badRanges(heap.data(), shortByOne.dsp, chain.buffer_bytes, false)) {
    SCOPED_TRACE(testing::Message() << "intermediate buffer at 0x" << std::hex << r.address);
    m.intermediate = r.address;
    expectRangeRefused(m, "GPE intermediate buffer", r, before);
  }
  EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](uint8_t b) { return b == 0x5A; }));
  // Nothing but the address changes from the refused messages to this one, which ties the refusals
  // to the address.
  m.intermediate = good.dsp;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(m.bytes()), 0u) << ::testing::PrintToString(log.texts());
  EXPECT_FALSE(log.contains("lies in no buffer mapped here"));
  EXPECT_EQ(zelto::pexil::destroyGraph(13, 0), 0u);
}

// The second load must be undone without touching the first graph. The table sizes stay at those
// after one load, and destroying graph 9 still succeeds at the end.
TEST_F(LoadContext, TheSameGraphTwiceFailsAndDeletesTheSecondCoreGraph) {
  LoadMessage m;
  m.info = hostInfo(9);
  m.contextId = 3;
  ASSERT_EQ(send(m.bytes()), 0u);
  const TableSizes once = tableSizes();
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(m.bytes()), 6020u);
  EXPECT_TRUE(log.contains(" <E> Context id 3 and Graph 9 already exists\n"));
  EXPECT_TRUE(log.contains(" <V> Calling close graph env due to error while adding graph "));
  EXPECT_EQ(tableSizes(), once);
  EXPECT_EQ(zelto::pexil::destroyGraph(9, 3), 0u);
  bundle()->contextRegistry->remove(3);
}

// With no key left in the graph registry (a handle at the top of its key
// space is taken), creation leaves every table as it was.
TEST_F(LoadContext, ExhaustedRegistryKeysRollBackThenARetrySucceeds) {
  Bundle* b = bundle();
  // The low 24 bits of a handle are the key and the bits above are the registry's tag, so this is
  // the highest handle the registry can give out. Once it is taken, no next key is left.
  const uint32_t top = b->graphRegistry->tag() | 0xFFFFFFu;
  ASSERT_EQ(b->graphRegistry->addWithHandle(top, "filler", 0u, 0u), top);
  // Taken after the filler was added, so the failed load is compared with tables that already
  // contain it.
  const TableSizes full = tableSizes();
  LoadMessage m;
  m.info = hostInfo(10);
  {
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(send(m.bytes()), 6020u);
    EXPECT_TRUE(log.contains(" <E> No key available\n"));
    EXPECT_TRUE(log.contains(" <V> Calling close graph env due to error while adding graph "));
  }
  EXPECT_EQ(tableSizes(), full);
  // Freeing the top key makes creation possible again. It also has to happen before TearDown,
  // which would otherwise count the filler as a leftover graph.
  b->graphRegistry->remove(top);
  EXPECT_EQ(send(m.bytes()), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(10, 0), 0u);
}

TEST_F(LoadContext, ARegistryHandleIsKeptOrRefusedWhenTaken) {
  LoadMessage m;
  m.info = hostInfo(11);
  Bundle* b = bundle();
  // The wanted handle has to carry the registry's own tag; 0x40 is merely the key part.
  const uint32_t wanted = b->graphRegistry->tag() | 0x40u;
  m.info.registryHandle = wanted;
  ASSERT_EQ(send(m.bytes()), 0u);
  EXPECT_TRUE(b->graphRegistry->contains(wanted));
  bool setting0 = false;
  uint64_t graphId = 0;
  // The visitor copies out what it needs, since the graph is reached only inside the callback.
  // Both variables start with values that fail the checks if the callback does not run.
  b->graphRegistry->visit(wanted, [&](auto& pg) {
    setting0 = pg.settings().template get<bool>(0);
    graphId = pg.graphId;
  });
  EXPECT_TRUE(setting0);
  EXPECT_EQ(graphId, 11u);
  const TableSizes one = tableSizes();
  // The copy keeps the registry handle but changes the graph id, so the refusal is caused by the
  // occupied slot and not by the duplicate check on context and graph.
  LoadMessage other = m;
  other.info.graphId = 12;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(other.bytes()), 6020u);
  EXPECT_TRUE(log.contains(" <E> Graph registry slot " + std::to_string(wanted) +
                           " already occupied during cache deserialize\n"));
  EXPECT_EQ(tableSizes(), one);
  EXPECT_EQ(zelto::pexil::destroyGraph(11, 0), 0u);
}

// The tables are not compared in the body; the fixture's TearDown does it and would report
// anything left behind by the failed load.
TEST_F(LoadContext, AnUnreadableBlobFailsAfterTheEnvironmentIsReleased) {
  LoadMessage m;
  m.info = hostInfo(13);
  m.blob.assign(64, 0x5A);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(m.bytes()), 6020u);
  EXPECT_TRUE(log.contains(" <E> Failed to create graph 13 from binary, err code: "));
  EXPECT_TRUE(log.contains(" <E> Failed to prepare graph 13. "));
}

// Cut at each of the five reads (and a blob address of 0): 1003, nothing created.
TEST_F(LoadContext, CutMessagesAnswer1003) {
  LoadMessage m;
  m.info = hostInfo(14);
  const std::vector<uint8_t> whole = m.bytes();
  // Offset at which the graph record ends: 8 header bytes, two weights regions of 24 bytes each,
  // then the record itself. Its size is measured with the real writer and a buffer without
  // storage, so the cuts follow the format if the record grows.
  const size_t graphInfoEnd = 8 + 48 + [&] {
    zelto::BinaryBuffer c(0);
    zelto::pexil::writeGraphInfo(c, m.info);
    return c.getBufferSize();
  }();
  struct Cut {
    size_t length;
    const char* log;
  };
  // The first region spans bytes 8 to 32 and the far one 32 to 56. Lengths 24 and 48 therefore end
  // inside them, and 64 ends 8 bytes into the graph record. The fourth cut falls in the blob part,
  // and the last drops just the 8-byte intermediate address.
  const std::vector<Cut> cuts = {
      {8 + 16, " <E> Failed to read weights virtual address from binary\n"},
      {8 + 40, " <E> Failed to read far weights virtual address from binary\n"},
      {8 + 56, " <E> Failed to read out the graph from the binary.\n"},
      {graphInfoEnd + 8, " <E> Failed to read out the graph from the binary.\n"},
      {whole.size() - 8, " <E> Could not read GPE intermediate buffer VA\n"},
  };
  for (const Cut& c : cuts) {
    // The length word at the start still states the full size. Only the size passed to the
    // dispatcher shrinks, so the reads must be bounded by that one.
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + c.length);
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(send(cut), 1003u) << c.length;
    EXPECT_TRUE(log.contains(c.log)) << c.length;
  }
}

TEST_F(LoadContext, ProfileRecordGetsTheEventValues) {
  LoadMessage m;
  m.info = hostInfo(15);
  // Twice the 32 bytes that send() uses for a record without profiling, which leaves room for an
  // appended event.
  std::vector<uint8_t> record(64, 0);
  ASSERT_EQ(zelto::pexil::initLoadProfileFlatData(record.data(), 1, 4), 0u);
  // Passing a record keeps send() from substituting its own level 0 record, which asks for no
  // profiling.
  ASSERT_EQ(send(m.bytes(), record.data(), static_cast<uint32_t>(record.size())), 0u);
  uint32_t count;
  // The event count sits at byte 28 of the record; memcpy reads it without assuming that the byte
  // buffer is aligned.
  std::memcpy(&count, record.data() + 28, 4);
  EXPECT_EQ(count, 1u) << "event 2003 appended once";
  EXPECT_EQ(zelto::pexil::destroyGraph(15, 0), 0u);
  // A record of another type refuses the load.
  std::memcpy(record.data() + 4, "\x13\0\0\0", 4);
  EXPECT_EQ(send(m.bytes(), record.data(), static_cast<uint32_t>(record.size())), 1004u);
}

}  // namespace
}  // namespace load_context_test

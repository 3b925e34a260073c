// Graphs built op by op, context-binary serialization and graph deletion: the
// core of this runtime builds and serializes nothing, so those operations end
// in their failure paths; the blob, configuration and deletion answers hold.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/context/context_binary_info.h"
#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_device.h"
#include "backend/objects/pexil_graph.h"
#include "backend/router/graph_env_ops.h"
#include "backend/router/router.h"
#include "ormand_nn.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/sample_graph.h"

namespace router_build_test {
namespace {

using namespace zelto::pexil;
using object::PexilGraph;

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct Build : ::testing::Test {
  Build() { EXPECT_EQ(openDefaultGraphEnv(router, table), 0u); }
  ~Build() override {
    for (auto& g : graphs) router.deleteCoreGraph(*g, env());
    closeDefaultGraphEnv(router, table);
  }
  uint64_t env() { return table.getDefaultGraphEnvHandle(); }
  PexilGraph& graph(bool live, bool finalized = true) {
    graphs.push_back(std::make_unique<PexilGraph>("g" + std::to_string(graphs.size()), 0, 0));
    PexilGraph& g = *graphs.back();
    g.settings().set<bool>(0, finalized, OVERRIDE);
    if (live) {
      OrmandNNGraph* core = nullptr;
      EXPECT_EQ(ormand_nn_deserialize_graph(env(), &core, 0, blob.data(), uint32_t(blob.size()), nullptr, 0, nullptr, 0),
                0);
      g.setCoreHandle(addr(core));
    }
    return g;
  }

  zp_test::OrmandLogCapture log{5};
  RouterOrmand router;
  GraphEnvironmentTable table;
  object::PexilContext context;
  object::PexilDevice device;
  std::vector<uint8_t> blob = zp_test::write_sample_graph();
  std::vector<std::unique_ptr<PexilGraph>> graphs;
};

TEST_F(Build, EmptyCoreGraphsAndRecorders) {
  PexilGraph& g = graph(false);
  // Without an environment the core makes no graph.
  EXPECT_EQ(router.graphCreate(0, g, {}), 1002u);
  EXPECT_TRUE(log.contains(" <V> RouterOrmand call OrmNN graph create\n"));
  EXPECT_TRUE(log.contains(" <E> RouterOrmand graphCreate failed for graph g0\n"));
  EXPECT_EQ(g.coreHandle(), 0u);
  const std::string name = "vtcm_size", value = "4194304";
  const std::vector<object::InitOptionView> options = {
      {addr(name.data()), uint32_t(name.size()), addr(value.data()), uint32_t(value.size())}};
  EXPECT_EQ(router.graphCreate(env(), g, options), 0u);
  EXPECT_NE(g.coreHandle(), 0u);
  EXPECT_EQ(router.graphApiRecorderCreate(env(), g, "/tmp/zp_recorder"), 1002u);
  EXPECT_TRUE(log.contains(" <V> RouterOrmand call OrmNN graph api recorder create\n"));
  EXPECT_TRUE(log.contains(" <E> RouterOrmand graphApiRecorderCreate failed for graph g0\n"));
}

TEST_F(Build, TensorChecksAndInputDefinitions) {
  struct Case {
    uint32_t format, type, dataType;
    uint64_t result;
    const char* line;
  };
  const Case cases[] = {
      {0, 0, 0x0232, 0, nullptr},
      {1, 3, 0x0108, 0, nullptr},
      {2, 0, 0x0232, 7005, " <E> tensor dataformat 2 not supported\n"},
      {0, 5, 0x0164, 0, nullptr},  // a null tensor: its data type is not read
      {0, 4, 0x0164, 7004, " <E> tensor datatype 356 not supported\n"},
  };
  for (const Case& c : cases) {
    log.clear();
    zelto::ZeltoTensor t{};
    t.dataFormat = c.format;
    t.type = c.type;
    t.dataType = c.dataType;
    EXPECT_EQ(router.validateTensor(t), c.result) << c.format << " " << c.type;
    if (c.line)
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    else
      EXPECT_TRUE(log.texts().empty());
  }
  EXPECT_EQ(RouterOrmand::getInputDefinition(0, 9, 3), (zelto::pexil::InputDef{2, 3}));
  EXPECT_EQ(RouterOrmand::getInputDefinition(4, 9, 3), (zelto::pexil::InputDef{9, 0}));
  EXPECT_EQ(RouterOrmand::getInputDefinition(5, 9, 3), (zelto::pexil::InputDef{4, 0}));
}

// The definitions of a graph's inputs and outputs come from the core as they
// are; its refusal is the router's answer.
TEST_F(Build, DefinitionsOfInputsAndOutputsAreTheCores) {
  PexilGraph& g = graph(true);
  auto* core = reinterpret_cast<OrmandNNGraph*>(uintptr_t{g.coreHandle()});
  for (bool inputs : {true, false}) {
    SCOPED_TRACE(inputs ? "inputs" : "outputs");
    std::vector<ormand_nn_output> routed(4), direct(4);
    std::memset(routed.data(), 0x5A, routed.size() * sizeof routed[0]);
    std::memset(direct.data(), 0x5A, direct.size() * sizeof direct[0]);
    const uint64_t r = inputs ? RouterOrmand::getDefsForInputs(env(), core, routed.data())
                              : RouterOrmand::getDefsForOutputs(env(), core, routed.data());
    ASSERT_EQ(r, 0u);
    ASSERT_EQ(inputs ? ormand_nn_get_defs_for_inputs(env(), core, direct.data())
                     : ormand_nn_get_defs_for_outputs(env(), core, direct.data()),
              0);
    EXPECT_EQ(std::memcmp(routed.data(), direct.data(), routed.size() * sizeof routed[0]), 0);
    EXPECT_NE(routed[0].rank, 0x5A5A5A5Au) << "the first record is written";
    EXPECT_EQ(inputs ? RouterOrmand::getDefsForInputs(env(), nullptr, routed.data())
                     : RouterOrmand::getDefsForOutputs(env(), nullptr, routed.data()),
              ~uint64_t{0})
        << "the core's -1";
  }
}

TEST_F(Build, ClearingTheDefaultConstantsOfOneGraph) {
  zelto::DefaultConstCache& cache = router.opPackageManager().defaultConstCache();
  cache.insert(3, 10, {{1, 2}});
  cache.insert(3, 11, {{3, 4}});
  cache.insert(4, 10, {{5, 6}});
  EXPECT_EQ(router.clearDefaultConsts(3), 0u);
  zelto::DefaultConstRef ref{{9, 9}};
  EXPECT_FALSE(cache.find(3, 10, &ref));
  EXPECT_FALSE(cache.find(3, 11, &ref));
  ASSERT_TRUE(cache.find(4, 10, &ref));
  EXPECT_EQ(ref.words[0], 5u);
  EXPECT_EQ(router.clearDefaultConsts(9), 0u) << "a graph without constants";
}

TEST_F(Build, PreparingForABinary) {
  {
    EXPECT_EQ(router.prepareGraphsForBinary({nullptr}, device, context, env()), 5000u);
    EXPECT_TRUE(log.contains(" <E> Graph does not exist. Cannot create binary\n"));
  }
  {
    PexilGraph& open = graph(true, false);
    EXPECT_EQ(router.prepareGraphsForBinary({&open}, device, context, env()), 5000u);
    EXPECT_TRUE(log.contains(" <E> Graph " + open.name() + " was not finalized. Cannot create binary\n"));
  }
  {
    // The priority goes to each live graph; final options are left alone.
    PexilGraph& a = graph(true);
    PexilGraph& b = graph(true);
    b.settings().set<bool>(30, true, OVERRIDE);
    EXPECT_EQ(router.prepareGraphsForBinary({&a, &b}, device, context, env()), 0u);
  }
  {
    // A graph the core refuses the priority for does not hide behind a later
    // one that takes it.
    PexilGraph& noCore = graph(false);
    PexilGraph& live = graph(true);
    EXPECT_EQ(router.prepareGraphsForBinary({&noCore, &live}, device, context, env()), 6000u);
    EXPECT_EQ(router.prepareGraphsForBinary({&live, &noCore}, device, context, env()), 6000u);
    EXPECT_EQ(router.prepareGraphsForBinary({&live}, device, context, env()), 0u);
  }
}

TEST_F(Build, SerializationEndsInItsFailurePaths) {
  PexilGraph& g = graph(true);
  std::vector<uint64_t> sizes;
  std::vector<uint8_t> out(64, 0xEE);
  struct Case {
    unsigned long cores;
    uint64_t sizeResult;
    uint64_t writeResult;
    const char* line;
  };
  const Case cases[] = {
      // Only the size query refuses a graph of another core count; the write
      // answers 0 and writes nothing, without a line.
      {2, 30001, 0, " <E> Invalid number of cores (2) specified for the graph g0\n"},
      {0, 30001, 0, " <E> Invalid number of cores (0) specified for the graph g0\n"},
      {1, 1002, 1002, nullptr},
  };
  for (const Case& k : cases) {
    log.clear();
    g.settings().set<unsigned long>(48, k.cores, OVERRIDE);
    EXPECT_EQ(router.getSerializedGraphSize(g, sizes, env()), k.sizeResult) << k.cores;
    EXPECT_EQ(router.serializeGraph(g, out.data(), out.size(), env()), k.writeResult) << k.cores;
    if (k.line) {
      EXPECT_EQ(log.count(k.line), 1u) << k.cores;
    }
  }
  EXPECT_TRUE(log.contains(" <E> Failed to serialize ormNNGraphHandle 0x"));
  EXPECT_TRUE(log.contains(" <E> Graph g0 serialization failed\n"));
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE)) << "nothing written";
}

// A binary-info buffer of the given producer version around a 24-byte blob.
std::vector<uint8_t> binaryOf(BinaryInfoVersionTriple version, const std::vector<uint8_t>& blob) {
  BinaryInfoRecord record;
  record.version = 3;
  record.body.v3.labelA = const_cast<char*>("a");
  record.body.v3.labelB = const_cast<char*>("p");
  record.body.v3.versionB = version;
  record.body.v3.contextBlobSize = blob.size();
  record.body.v3.backendId = 9;
  ContextBinaryInfo s;
  uint64_t total = 0, written = 0;
  EXPECT_EQ(s.setBinaryInfo(&record), 0u);
  EXPECT_EQ(s.setBuffer(blob.data(), blob.size(), false), 0u);
  EXPECT_EQ(s.getSerializedSize(total), 0u);
  std::vector<uint8_t> out(total);
  EXPECT_EQ(s.serialize(out.data(), total, written), 0u);
  return out;
}

TEST_F(Build, ContextBlobVersions) {
  const std::vector<uint8_t> blobBytes(24, 0x5A);
  struct Case {
    BinaryInfoVersionTriple version;
    uint64_t result;
  };
  const Case cases[] = {{{5, 51, 9}, 0}, {{5, 0, 0}, 0}, {{4, 99, 0}, 0}, {{5, 52, 0}, 5000}, {{6, 0, 0}, 5000}};
  for (const Case& k : cases) {
    log.clear();
    const std::vector<uint8_t> binary = binaryOf(k.version, blobBytes);
    const uint8_t* found = nullptr;
    uint64_t size = 0;
    BlobVersion v;
    EXPECT_EQ(router.getContextBlob(binary.data(), binary.size(), &found, &size, &v), k.result) << k.version.minor;
    EXPECT_EQ(v.major, k.version.major);
    EXPECT_EQ(v.minor, k.version.minor);
    EXPECT_EQ(v.patch, k.version.patch);
    if (k.result == 0) {
      ASSERT_EQ(size, blobBytes.size());
      ASSERT_GE(found, binary.data());
      ASSERT_LE(found + size, binary.data() + binary.size());
      EXPECT_EQ(std::memcmp(found, blobBytes.data(), size), 0);
    } else {
      EXPECT_TRUE(log.contains(" <E> Using newer context binary on old SDK\n"));
      EXPECT_EQ(found, nullptr);
    }
  }
  // Not a binary-info buffer.
  const uint8_t* found = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(router.getContextBlob(blobBytes.data(), blobBytes.size(), &found, &size, nullptr), 30001u);
  EXPECT_TRUE(log.contains(" <E> Serializer failed to get context blob.\n"));

  BlobVersion ours;
  uint8_t flag = 7;
  EXPECT_EQ(router.getContextBlobVersion(&ours, &flag), 0u);
  EXPECT_EQ(flag, 0u);
  const std::array<uint32_t, 3> triple{ours.major, ours.minor, ours.patch};
  EXPECT_EQ(triple, (std::array<uint32_t, 3>{4, 0, 6}));
  flag = 7;
  EXPECT_EQ(router.getContextBlobVersion(nullptr, &flag), 5002u);
  EXPECT_EQ(flag, 0u);
  EXPECT_TRUE(log.contains(" <E> Error null pt for contextBlobVersion.\n"));
}

TEST_F(Build, ContextBlobBuffers) {
  ContextBinaryInfo info;
  const std::vector<uint8_t> bytes(16, 1);
  EXPECT_EQ(router.setContextBlob(info, bytes.data(), 0), 30001u);
  EXPECT_TRUE(log.contains(" <E> Serializer failed to set context blob.\n"));
  EXPECT_EQ(router.setContextBlob(info, bytes.data(), bytes.size()), 0u);

  std::unique_ptr<uint8_t[]> buffer;
  ASSERT_EQ(router.allocateContextBlobBuffer(true, 4096, buffer), 0u);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(buffer[i], 0u) << i;
  // Unfilled, the buffer is still of the size asked for.
  ASSERT_EQ(router.allocateContextBlobBuffer(false, 4096, buffer), 0u);
  std::memset(buffer.get(), 0xA5, 4096);
  uint8_t* kept = buffer.get();
  EXPECT_EQ(router.allocateContextBlobBuffer(false, uint64_t{1} << 32, buffer), 1002u);
  EXPECT_TRUE(log.contains(" <E> Error malloc context blob.\n"));
  EXPECT_EQ(buffer.get(), kept);
  ASSERT_EQ(router.allocateContextBlobBuffer(true, 0, buffer), 0u);
  EXPECT_EQ(buffer[0], 0u);
}

TEST_F(Build, ContextConfigurationAnswers) {
  struct Case {
    uint32_t option;
    uint64_t result;
    const char* line;
  };
  const Case before[] = {
      {5, 1000, " <E> Enable Graphs is not supported\n"},
      {6, 1000, " <E> Memory Limit Hint is not supported\n"},
      {7, 1000, " <E> Persistent Binary is not supported\n"},
      {8, 1000, " <E> ZELTO_CONTEXT_CONFIG_BINARY_COMPATIBILITY is not supported\n"},
      {10, 1000, " <E> Graph Retention Order is not supported\n"},
      {9, 0, " <D> Config option: 9 not supported in pre context creation\n"},
      {0x80000000u, 0, " <D> Config option: 2147483648 not supported in pre context creation\n"},
  };
  for (const Case& k : before) {
    log.clear();
    EXPECT_EQ(router.checkContextConfigBeforeCreate(k.option), k.result) << k.option;
    EXPECT_TRUE(log.contains(k.line)) << k.option;
  }
  const Case custom[] = {
      {12, 0, " <W> This option (12) is only for create context from binary use case.\n"},
      {23, 0, " <W> This option (23) is only for create context from binary use case.\n"},
      {20, 0, " <W> Ignoring graph splitting context config option (20). "},
      {22, 0, " <W> Ignoring graph splitting context config option (22). "},
      {26, 0, " <W> Ignoring graph splitting context config option (26). This platform does not support graph "
              "splitting at prepare time and this flag has no runtime effect.\n"},
      {21, 1000, " <E> PEXIL Config option: 21 not supported for this target\n"},
  };
  for (const Case& k : custom) {
    log.clear();
    ContextCustomConfig c{k.option, 0};
    EXPECT_EQ(router.applyPexilContextCustomConfig(context, &c), k.result) << k.option;
    EXPECT_TRUE(log.contains(k.line)) << k.option;
  }
  EXPECT_EQ(router.applyPexilContextCustomConfig(context, nullptr), 5000u);
  EXPECT_TRUE(log.contains(" <E> NULL ptr to PEXIL custom config option\n"));
  for (uint32_t on : {1u, 0u}) {
    ContextCustomConfig c{7, on};
    EXPECT_EQ(router.applyPexilContextCustomConfig(context, &c), 0u);
    EXPECT_EQ(context.getSetting<bool>(4), on != 0);
    EXPECT_TRUE(log.contains(" <V> Setting Prepare-Execution decoupling to: " + std::to_string(on) + "\n"));
  }
  EXPECT_EQ(router.checkSharedWeightsConfig(1), 1000u);
  EXPECT_TRUE(log.contains(" <E> Shared weights buffer isn't supported on this platform\n"));
  EXPECT_EQ(router.checkSharedWeightsConfig(0), 0u);
}

// On this runtime the core builds no nodes into a loaded graph: the node
// functions reach it and report its refusal.
TEST_F(Build, NodesOnTheCoreEndInItsRefusal) {
  PexilGraph& g = graph(true);
  ASSERT_NE(g.coreHandle(), 0u);
  g.id = 7;
  g.graphId = 0x42;
  std::vector<uint32_t> dims = {1, 4};
  auto tensorOf = [&](uint32_t id, uint32_t type) {
    zelto::ZeltoTensor t{};
    t.version = 2;
    t.id = id;
    t.type = type;
    t.dataType = 0x0232;
    t.encodingDefinition = 1;
    t.quantizationEncoding = 0x7FFFFFFF;
    t.rank = 2;
    t.dimensions = dims.data();
    return t;
  };
  std::vector<zelto::ZeltoTensor> in = {tensorOf(1, 0)}, out = {tensorOf(2, 3)};
  for (const zelto::ZeltoTensor& t : {in[0], out[0]}) g.tensorTable()[t.id] = std::make_unique<object::PexilTensor>(t);
  g.findTensor(1)->setInputDef(2, 0);
  zelto::OpConfig c{};
  c.version = 1;
  c.name = "relu";
  c.packageName = "morv.nnops";
  c.typeName = "Relu";
  c.numOfInputs = 1;
  c.inputTensors = in.data();
  c.numOfOutputs = 1;
  c.outputTensors = out.data();
  uint32_t id = 0;
  EXPECT_NE(router.addNode(RouterOrmand::coreBuildFns(), g, c, &id, 73), 0u);
  EXPECT_TRUE(log.contains(" <E> Failed to construct common node for graph 66\n"));
  const float data[4] = {1, 2, 3, 4};
  zelto::ZeltoTensor constant = tensorOf(3, 4);
  constant.clientBufData = const_cast<float*>(data);
  constant.clientBufDataSize = sizeof data;
  EXPECT_NE(router.createConstNode(&ormand_nn_append_const_node, g, constant, data, &id), 0u);
  EXPECT_TRUE(log.contains(" <E> Failed to construct const for graph 66\n"));
}

TEST_F(Build, DeletingAGraphTwice) {
  PexilGraph& g = graph(true);
  ASSERT_NE(g.coreHandle(), 0u);
  EXPECT_EQ(router.deleteCoreGraph(g, env()), 0u);
  EXPECT_EQ(g.coreHandle(), 0u);
  EXPECT_FALSE(log.contains(" <W> ormNNGraphHandle is already destroyed!\n"));
  EXPECT_EQ(router.deleteCoreGraphEntry(g, env()), 0u);
  EXPECT_TRUE(log.contains(" <W> ormNNGraphHandle is already destroyed!\n"));
}

// A host-laid free record (type 20) with room for `capacity` per-graph values.
struct FreeRecord {
  explicit FreeRecord(uint32_t capacity) : bytes(32 + 8 * capacity) {
    zelto::pexil::initFreeProfileFlatData(bytes.data(), 1, static_cast<uint32_t>(bytes.size()), capacity);
    zelto::pexil::FreeProfileData::attach(&profile, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  uint64_t u64At(size_t at) const {
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  }
  std::vector<uint8_t> bytes;
  zelto::pexil::FreeProfileData profile;
};

TEST_F(Build, DeinitTime) {
  zelto::DspTimestamp start, end;
  start.setNow();
  end.setNow();
  EXPECT_EQ(router.recordDeinitTime(start, end, false, nullptr), 0u);
  EXPECT_TRUE(log.contains(" <D> Accelerator (deinit) time time: "));
  FreeRecord accepts(1), refuses(0);
  end.setNow();
  EXPECT_EQ(router.recordDeinitTime(start, end, true, &accepts.profile), 0u);
  EXPECT_EQ(accepts.u64At(20) & 0xFFFFFFFFu, 1u) << "one per-graph value appended";
  EXPECT_EQ(accepts.u64At(32), end.since(start));
  EXPECT_EQ(router.recordDeinitTime(start, end, true, &refuses.profile), 5009u);
  EXPECT_EQ(router.recordDeinitTime(start, end, true, nullptr), 5009u);
}

}  // namespace
}  // namespace router_build_test

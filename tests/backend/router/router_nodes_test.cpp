// The router's node-building entries over op translation, with recording
// core functions in place of the core's.
#include <gtest/gtest.h>

#include <vector>

#include "backend/objects/pexil_graph.h"
#include "backend/router/router.h"
#include "tests/backend/translate/core_recorder.h"
#include "tests/support/ormand_log_capture.h"

namespace router_nodes_test {
namespace {

using zelto::ZeltoTensor;
using zelto::pexil::CoreBuildFns;
using zelto::pexil::object::PexilGraph;
using zp_test::CoreCall;
using zp_test::CoreRecorder;

// The slots are plain function pointers that carry no object, so a test declares a CoreRecorder
// next to the call and reads the recorded calls back from that.
CoreBuildFns recorders() {
  CoreBuildFns f;
  f.appendNode = &CoreRecorder::appendNode;
  f.appendMultiQuantNode = &CoreRecorder::appendMultiQuant;
  f.appendConstNode = &CoreRecorder::appendConst;
  f.fixupNodeShape = &CoreRecorder::fixupShape;
  f.fixupAxisConstNode = &CoreRecorder::fixupAxis;
  return f;
}

// Borrows dims: t.dimensions points into the caller's vector, which has to outlive the tensor and
// must not be resized while it is in use. Fields not set here, such as the name, stay zero, and
// the encodings test overwrites quantizationEncoding afterwards.
ZeltoTensor tensor(uint32_t id, uint32_t type, std::vector<uint32_t>& dims) {
  ZeltoTensor t{};
  t.version = 2;
  t.id = id;
  t.type = type;
  t.dataType = 0x0232;
  t.encodingDefinition = 1;
  t.quantizationEncoding = 0x7FFFFFFF;
  t.rank = static_cast<uint32_t>(dims.size());
  t.dimensions = dims.data();
  return t;
}

// Runs the same op config twice, first with a core that accepts the node and then with one that
// refuses it, so the only difference between 0 and 6007 is the core's answer.
TEST(RouterNodes, AddNodeAppendsOrReportsTheFailure) {
  RouterOrmand router;
  PexilGraph g("g", 0x600, 0);
  g.id = 4;
  g.graphId = 0x123;
  std::vector<uint32_t> dims = {1, 4};
  std::vector<ZeltoTensor> in = {tensor(1, 0, dims)}, out = {tensor(2, 3, dims)};
  // The op config and the graph each hold the tensors; the graph's table is keyed by tensor id,
  // which is how findTensor(1) below reaches the input.
  for (const ZeltoTensor& t : {in[0], out[0]}) g.tensorTable()[t.id] = std::make_unique<zelto::pexil::object::PexilTensor>(t);
  // No node in this test produces tensor 1, so its input definition is set by hand before the op
  // that consumes it is added.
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
  CoreRecorder core;
  uint32_t id = 0;
  ASSERT_EQ(router.addNode(recorders(), g, c, &id, 73), 0u);
  ASSERT_EQ(core.calls.size(), 1u);
  // The recorded name is "ZELTO_" plus typeName; neither the op's own name "relu" nor its package
  // name takes part in it.
  EXPECT_EQ(core.calls[0].opName, "ZELTO_Relu");
  EXPECT_EQ(core.calls[0].env, 4u);
  EXPECT_EQ(core.calls[0].graph, uintptr_t{0x600});
  EXPECT_EQ(core.calls[0].id, id);

  // failFrom counts calls from zero. One call is already recorded, so the next one has index 1 and
  // is the first to fail.
  core.failFrom = 1;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(router.addNode(recorders(), g, c, &id, 73), 6007u);
  // The line prints graphId in decimal, 0x123 = 291, and not g.id, which is 4.
  EXPECT_TRUE(log.contains(" <E> Failed to construct common node for graph 291\n"));
}

TEST(RouterNodes, ConstNodesAndTheirFailureLines) {
  RouterOrmand router;
  PexilGraph g("g", 0x600, 0);
  g.graphId = 7;
  std::vector<uint32_t> dims = {2};
  ZeltoTensor t = tensor(5, 4, dims);
  t.name = "c";
  const float data[2] = {1.5f, 2.5f};
  CoreRecorder core;
  uint32_t id = 0;
  ASSERT_EQ(router.createConstNode(&CoreRecorder::appendConst, g, t, data, &id), 0u);
  // The dimension list {2} and the two-element data array have to agree, since the recorded
  // payload is compared element by element.
  EXPECT_EQ(core.calls.at(0).as<float>(), (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(core.calls[0].id, id);
  zp_test::OrmandLogCapture log(5);
  // A null append function is answered with 6000 and a log line instead of being called.
  EXPECT_EQ(router.createConstNode(nullptr, g, t, data, &id), 6000u);
  EXPECT_TRUE(log.contains(" <E> Failed to construct const for graph 7\n"));
}

// For each encoding, checks how many constants are appended, that the first one is the scale, and
// which log line names a failure.
TEST(RouterNodes, EncodingsChooseTheirConstants) {
  RouterOrmand router;
  PexilGraph g("g", 0x600, 0);
  // With blocks of {2, 3} the {4, 6} tensor splits into (4/2) x (6/3) = 4 blocks, so the six pairs
  // cover both this case and the four entries of the axis case.
  std::vector<uint32_t> dims = {4, 6}, blockSizes = {2, 3};
  zelto::ZeltoScaleOffset pairs[6] = {{0.5f, 0}, {0.25f, 0}, {1.0f, 0}, {2.0f, 0}, {3.0f, 0}, {4.0f, 0}};
  float scales[6] = {1, 2, 3, 4, 5, 6};
  uint8_t blockScales[12] = {};
  zelto::ZeltoBlockwiseExpansion expansion{0, pairs, 2, 9, 0, blockScales};
  zelto::ZeltoVectorEncoding vec{};
  vec.numScales = 2;
  vec.scales = scales;
  struct Case {
    uint32_t encoding;
    size_t calls;
    const char* failure;
  };
  const Case cases[] = {
      {1, 1, " <E> Failed to construct const axis quantization\n"},
      {3, 1, " <E> Failed to construct const bw axis quantization\n"},
      {4, 2, " <E> Failed to construct const block quantization\n"},
      {5, 3, " <E> Failed to construct const block expansion quantization\n"},
      {6, 2, " <E> Failed to construct const vector quantization\n"},
      {0, 0, nullptr},
      {2, 0, nullptr},
  };
  for (const Case& c : cases) {
    ZeltoTensor t = tensor(1, 4, dims);
    t.quantizationEncoding = c.encoding;
    // Only the member that belongs to the encoding is filled. The pointers refer to locals of the
    // test, which outlive the loop.
    switch (c.encoding) {
      case 1: t.quantization.axisScaleOffset = {0, 4, pairs}; break;
      case 3: t.quantization.bwAxisScaleOffset = {4, 0, 6, scales, nullptr}; break;
      case 4: t.quantization.block = {blockSizes.data(), pairs}; break;
      case 5: t.quantization.blockwiseExpansion = &expansion; break;
      case 6: t.quantization.vector = &vec; break;
      default: break;
    }
    {
      CoreRecorder core;
      QuantEncodingNodes nodes;
      ASSERT_EQ(router.createQuantEncodingConstNodes(&CoreRecorder::appendConst, g, nodes, t), 0u) << c.encoding;
      EXPECT_EQ(core.calls.size(), c.calls) << c.encoding;
      // Encodings 0 and 2 append nothing, so there is no first call to compare with.
      if (c.calls) {
        EXPECT_EQ(nodes.scaleId, core.calls[0].id);
      }
    }
    if (!c.failure) continue;
    CoreRecorder core;
    // Fails the very first constant. Each encoding then returns the same 7004, and only the log
    // line tells them apart.
    core.failFrom = 0;
    zp_test::OrmandLogCapture log(5);
    QuantEncodingNodes nodes;
    EXPECT_EQ(router.createQuantEncodingConstNodes(&CoreRecorder::appendConst, g, nodes, t), 7004u) << c.encoding;
    EXPECT_TRUE(log.contains(c.failure)) << c.encoding;
  }
}

}  // namespace
}  // namespace router_nodes_test

// One op configuration as one core node, through recording core functions.
#include "backend/translate/op_node_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "backend/oppackage/op_package_manager.h"
#include "backend/translate/const_nodes.h"
#include "backend/translate/quant_side_nodes.h"
#include "tests/backend/translate/core_recorder.h"
#include "tests/support/ormand_log_capture.h"

namespace op_node_builder_test {
namespace {

using namespace zelto;
using namespace zelto::pexil;
using zp_test::CoreCall;
using zp_test::CoreRecorder;

// Given to the graph as its core handle; recorded calls must carry this value as their graph
// argument.
constexpr uint32_t kHandle = 0x4400;

// A graph together with the tensor, parameter and dimension vectors that an op config points into.
// Configs and tensors hold plain pointers to these members, so a Net must outlive them, and a
// vector must not grow between config() and build().
struct Net {
  object::PexilGraph g{"g", kHandle, 0};
  std::vector<uint32_t> inDims = {1, 8, 8, 3}, wDims = {3, 3, 3, 16}, outDims = {1, 8, 8, 16};
  std::vector<ZeltoTensor> inputs, outputs;
  std::vector<ZeltoParam> params;
  zeltoOpPackageManager manager;

  // Makes a descriptor without registering it, which is how the tests get tensors the graph cannot
  // find. It starts as float data with encodingDefinition 1 and no quantization, so a test sets
  // just the fields it is about.
  ZeltoTensor tensor(uint32_t id, uint32_t type, std::vector<uint32_t>& dims) {
    ZeltoTensor t{};
    t.version = 2;
    t.id = id;
    t.type = type;
    t.dataType = 0x0232;
    t.encodingDefinition = 1;
    t.quantizationEncoding = kTensorUndefined;
    t.rank = static_cast<uint32_t>(dims.size());
    t.dimensions = dims.data();
    return t;
  }
  // Registers the tensor with the graph, produced by `producer` when given.
  ZeltoTensor add(uint32_t id, uint32_t type, std::vector<uint32_t>& dims, InputDef producer = {0, 0}) {
    // The graph's record is built from this descriptor, but the returned value is a separate copy.
    // A later change to findTensor(id)->descriptor() does not reach n.inputs or n.outputs, nor the
    // other way round; tests choose the side that the builder reads for the property in question,
    // or set both.
    ZeltoTensor t = tensor(id, type, dims);
    auto b = std::make_unique<object::PexilTensor>(t);
    // A src_id of 0 means no producer. Outputs are added that way, so hasInputDef() later tells
    // whether the builder claimed them.
    if (producer.src_id) b->setInputDef(producer.src_id, producer.output_idx);
    g.tensorTable()[id] = std::move(b);
    return t;
  }
  // The name pointer is stored as given, so callers pass literals. The value is typed as unsigned
  // 32-bit; a test that needs a float parameter overwrites dataType, which works for 0 because its
  // bits are also 0.0f.
  static ZeltoParam scalar(const char* name, uint32_t value) {
    ZeltoParam p{};
    p.name = name;
    p.scalarParam.dataType = 0x0132;
    p.scalarParam.value = value;
    return p;
  }
  zelto::OpConfig config(const char* pkg, const char* type) {
    zelto::OpConfig c{};
    c.version = 1;
    c.name = "node";
    c.packageName = pkg;
    c.typeName = type;
    c.numOfParams = static_cast<uint32_t>(params.size());
    c.params = params.empty() ? nullptr : params.data();
    c.numOfInputs = static_cast<uint32_t>(inputs.size());
    c.inputTensors = inputs.empty() ? nullptr : inputs.data();
    c.numOfOutputs = static_cast<uint32_t>(outputs.size());
    c.outputTensors = outputs.empty() ? nullptr : outputs.data();
    return c;
  }
  // Runs the builder with the recording functions, environment 3 and the release flag off. Just
  // the node function can be swapped here; tests that need another multi-quant or shape function,
  // or the release flag, call appendOpNodeWithParams directly.
  uint64_t build(const zelto::OpConfig& c, uint32_t* id, AppendNodeFn node = &CoreRecorder::appendNode) {
    return appendOpNodeWithParams(node, &CoreRecorder::appendMultiQuant, &CoreRecorder::appendConst,
                                  &CoreRecorder::fixupShape, &CoreRecorder::fixupAxis, 3, g, &manager, c, id, 73,
                                  false);
  }
};

TEST(OpNodeBuilder, Conv2dGetsItsBiasAndParametersAfterItsInputs) {
  CoreRecorder core;
  Net n;
  // Two inputs and no bias, so the builder has to make one; two of the five parameters are given
  // and the other three must come from defaults.
  n.inputs = {n.add(1, 0, n.inDims, {2, 0}), n.add(2, 4, n.wDims, {20, 0})};
  n.outputs = {n.add(3, 3, n.outDims)};
  n.params = {Net::scalar("stride", 1), Net::scalar("pad_amount", 0)};
  uint32_t id = 0;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(n.build(n.config("morv.nnops", "Conv2d"), &id), 0u);
  // bias, stride, pad_amount, group, dilation, reuse_sparse_indices, then the op.
  ASSERT_EQ(core.calls.size(), 7u);
  const CoreCall& op = core.calls.back();
  EXPECT_EQ(op.kind, CoreCall::kNode);
  EXPECT_EQ(op.id, id);
  EXPECT_EQ(op.env, 3u);
  EXPECT_EQ(op.graph, uintptr_t{kHandle});
  EXPECT_EQ(op.opName, "ZELTO_Conv2d");
  std::vector<ormand_nn_input> expect = {{2, 0}, {20, 0}};
  // The op's inputs are its tensors' producers, followed by the constants in the order they were
  // made: {2,0}, {20,0}, then calls 0 to 5. The bias comes first among them, because it takes the
  // place of the third tensor.
  for (int i = 0; i < 6; ++i) expect.push_back({core.calls[i].id, 0});
  EXPECT_EQ(op.inputs, expect);
  EXPECT_EQ(core.calls[0].as<float>(), std::vector<float>(16, 0.0f));  // the default bias
  ASSERT_EQ(op.outputs.size(), 1u);
  EXPECT_EQ(std::vector<uint32_t>(op.outputs[0].max_sizes, op.outputs[0].max_sizes + 4), n.outDims);
  EXPECT_EQ(op.outputs[0].elementType, kFloat32);
  // Building the op also names it as the producer of its output, which is how a later op that
  // reads tensor 3 finds its source.
  EXPECT_EQ(n.g.findTensor(3)->getInputDef(), (object::InputDef{id, 0}));
  EXPECT_TRUE(log.contains(" <V> TypicalOp morv.nnops::Conv2d being built with 2 in, 2 params, 1 out\n"));
}

TEST(OpNodeBuilder, NullInputsKeepTheirPlaceAndOtherPackagesKeepTheirName) {
  CoreRecorder core;
  Net n;
  // Tensor 9 is of type 5 and is not registered in the graph. It still gets an entry, {4, 0}, so
  // the input after it keeps position 2; dropping it would shift the weight into the wrong slot.
  n.inputs = {n.add(1, 0, n.inDims, {2, 0}), n.tensor(9, 5, n.inDims), n.add(2, 4, n.wDims, {20, 1})};
  n.outputs = {n.add(3, 3, n.outDims), n.add(4, 3, n.outDims)};
  uint32_t id = 0;
  ASSERT_EQ(n.build(n.config("my.pkg", "Foo"), &id), 0u);
  // For a package other than the default one, no bias or parameter constants are made, so the op
  // is the sole call.
  ASSERT_EQ(core.calls.size(), 1u);
  EXPECT_EQ(core.calls[0].opName, "my.pkg::Foo");
  EXPECT_EQ(core.calls[0].inputs, (std::vector<ormand_nn_input>{{2, 0}, {4, 0}, {20, 1}}));
  EXPECT_EQ(core.calls[0].outputs.size(), 2u);
  // The output index is the tensor's position among the op's outputs: tensor 4 is the second one
  // and gets index 1.
  EXPECT_EQ(n.g.findTensor(4)->getInputDef(), (object::InputDef{id, 1}));

  // A later producer of the same tensor takes its record.
  zelto::OpConfig again = n.config("my.pkg", "Foo");
  uint32_t id2 = 0;
  ASSERT_EQ(n.build(again, &id2), 0u);
  EXPECT_EQ(n.g.findTensor(4)->getInputDef(), (object::InputDef{id2, 1}));
}

TEST(OpNodeBuilder, AnOpWithoutOutputsOrParameters) {
  CoreRecorder core;
  Net n;
  n.inputs = {n.add(1, 0, n.inDims, {2, 0})};
  // The type is unknown to the default package, so the parameter is passed over: no constant is
  // made for it and the op keeps its one input. The op itself is still appended, leaving it to the
  // core to judge the name.
  std::vector<ZeltoParam> ignored = {Net::scalar("x", 1)};
  n.params = ignored;
  uint32_t id = 0;
  ASSERT_EQ(n.build(n.config("morv.nnops", "NoSuchType"), &id), 0u);
  ASSERT_EQ(core.calls.size(), 1u);
  EXPECT_EQ(core.calls[0].opName, "ZELTO_NoSuchType");
  EXPECT_TRUE(core.calls[0].outputs.empty());
  EXPECT_EQ(core.calls[0].inputs.size(), 1u);
}

TEST(OpNodeBuilder, AnotherVersionIsAnOpWithNothing) {
  CoreRecorder core;
  Net n;
  n.inputs = {n.add(1, 0, n.inDims, {2, 0})};
  n.outputs = {n.add(3, 3, n.outDims)};
  zelto::OpConfig c = n.config("morv.nnops", "Conv2d");
  // With a version other than 1 none of the config's fields are used. Package and type stay empty,
  // which leaves just the separator as the op name, and the output tensor is not claimed. The call
  // still succeeds.
  c.version = 2;
  uint32_t id = 0;
  ASSERT_EQ(n.build(c, &id), 0u);
  ASSERT_EQ(core.calls.size(), 1u);
  EXPECT_EQ(core.calls[0].opName, "::");
  EXPECT_TRUE(core.calls[0].inputs.empty());
  EXPECT_TRUE(core.calls[0].outputs.empty());
  EXPECT_FALSE(n.g.findTensor(3)->hasInputDef());
}

TEST(OpNodeBuilder, Failures) {
  Net n;
  n.inputs = {n.add(1, 0, n.inDims, {2, 0})};
  n.outputs = {n.add(3, 3, n.outDims)};
  uint32_t id = 0;
  {
    CoreRecorder core;
    core.failFrom = 0;
    zp_test::OrmandLogCapture log(5);
    // The counter's current value is the id the next node will take. The check shows that the id
    // is consumed, returned and written into the output's producer record even though the core
    // refuses the node, so none of this is rolled back.
    const uint32_t next = nodeIdCounter.load();
    EXPECT_EQ(n.build(n.config("morv.nnops", "Relu"), &id), 6007u);
    EXPECT_EQ(id, next);
    EXPECT_EQ(n.g.findTensor(3)->getInputDef(), (object::InputDef{id, 0}));
    EXPECT_TRUE(log.contains(" <E> Failed to append node morv.nnops::ZELTO_Relu\n"));
  }
  {
    CoreRecorder core;
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(n.build(n.config("morv.nnops", "Relu"), &id, nullptr), 6000u);
    EXPECT_TRUE(log.contains(" <E> Invalid function ptr for constructing graph node\n"));
  }
  {
    CoreRecorder core;
    zp_test::OrmandLogCapture log(5);
    // One unregistered tensor replaces the one the config counted, so numOfInputs and numOfOutputs
    // still agree with the array and the lookup of 77 is what fails. The same array is used for
    // the output side below.
    std::vector<ZeltoTensor> missing = {n.tensor(77, 0, n.inDims)};
    zelto::OpConfig c = n.config("morv.nnops", "Relu");
    c.inputTensors = missing.data();
    EXPECT_EQ(n.build(c, &id), 6000u);
    EXPECT_TRUE(log.contains(" <E> Failed to find tensor 77 in graph 0 during constructing graph nodes\n"));
    c = n.config("morv.nnops", "Relu");
    c.outputTensors = missing.data();
    EXPECT_EQ(n.build(c, &id), 6000u);
    EXPECT_TRUE(log.contains(" <E> Unable to find output tensor 77\n"));
    c = n.config("morv.nnops", "Argmax");  // no axis
    EXPECT_EQ(n.build(c, &id), 6000u);
    EXPECT_TRUE(log.contains(" <E> Failed to set the params for the op: Argmax\n"));
    c = n.config("morv.nnops", "Relu");
    // The count stays 1 while the pointer is null. This has its own status, 6004, distinct from
    // the 6000 of a tensor that cannot be found.
    c.inputTensors = nullptr;
    EXPECT_EQ(n.build(c, &id), 6004u);
    EXPECT_TRUE(core.calls.empty());
  }
  {
    // Side inputs are not built: a per-channel input is refused, not dropped.
    CoreRecorder core;
    // Slot 0 of a tensor's settings holds the id of its scale node; a nonzero value marks the
    // tensor as per-channel.
    n.g.findTensor(1)->settings().set<unsigned long>(0, 55, 2);
    EXPECT_EQ(n.build(n.config("morv.nnops", "Relu"), &id), 1000u);
    EXPECT_TRUE(core.calls.empty());
  }
}

}  // namespace
}  // namespace op_node_builder_test

namespace op_node_builder_test {
namespace {

// Callback for insertPerChannelQuantOps. It writes the default package's name, cut to the buffer
// size and terminated by snprintf, and returns 0 for success.
int packageName(char* buffer, uint32_t size) {
  std::snprintf(buffer, size, "%s", kDefaultOpPackageName);
  return 0;
}

TEST(OpNodeBuilder, PerChannelWeightGetsItsScaleLast) {
  CoreRecorder core;
  Net n;
  n.inputs = {n.add(1, 0, n.inDims, {2, 0}), n.add(2, 4, n.wDims, {20, 0}), n.add(3, 4, n.outDims, {21, 0})};
  n.outputs = {n.add(4, 3, n.outDims)};
  // The weight's scale node 88 must end up as the last input of the op, after the tensors and the
  // parameters.
  n.g.findTensor(2)->settings().set<unsigned long>(0, 88, 2);
  // A vector-encoded bias is reset and drops its scale.
  n.g.findTensor(3)->descriptor().quantizationEncoding = kEncodingVector;
  n.g.findTensor(3)->settings().set<unsigned long>(0, 89, 2);
  n.params = {Net::scalar("stride", 1), Net::scalar("pad_amount", 0)};
  uint32_t id = 0;
  ASSERT_EQ(n.build(n.config("morv.nnops", "Conv2d"), &id), 0u);
  const CoreCall& op = core.calls.back();
  EXPECT_EQ(op.opName, "ZELTO_Conv2d_w_scale");
  EXPECT_EQ(op.inputs.back(), (ormand_nn_input{88, 0}));
  // Three tensors, five parameters and one scale make nine inputs. The bias's scale 89 is not
  // among them, and as a bias was given no default one is made.
  EXPECT_EQ(op.inputs.size(), 3u + 5u + 1u);
  const auto& bias = *n.g.findTensor(3);
  // The reset is done on the graph's own record: plain scale-offset encoding, undefined
  // definition, scale slot 0 cleared and slot 6 set as a mark. Later users of the tensor see the
  // changed record.
  EXPECT_EQ(bias.descriptor().quantizationEncoding, kEncodingScaleOffset);
  EXPECT_EQ(bias.descriptor().encodingDefinition, kTensorUndefined);
  EXPECT_EQ(bias.settings().get<unsigned long>(0), 0u);
  EXPECT_TRUE(bias.settings().get<bool>(6));
}

TEST(OpNodeBuilder, PerChannelChecksOfTheDefaultPackage) {
  {
    CoreRecorder core;
    Net n;
    n.inputs = {n.add(1, 0, n.inDims, {2, 0}), n.add(2, 4, n.wDims, {20, 0})};
    n.outputs = {n.add(4, 3, n.outDims)};
    // Both inputs carry a scale. The op has room for one scaled input, so two are refused and the
    // message gives the count.
    n.g.findTensor(1)->settings().set<unsigned long>(0, 87, 2);
    n.g.findTensor(2)->settings().set<unsigned long>(0, 88, 2);
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(n.build(n.config("morv.nnops", "MatMul"), nullptr), 1000u);
    EXPECT_TRUE(log.contains(
        " <E> Support only one input having per-axis, block-wise or vector quantization encodings or  2\n"));
  }
  // When input and output are both per-channel, Reshape keeps its plain name and takes no scale
  // input. When just the input is, the scale becomes a second input and the name gets the suffix.
  for (bool outputScaled : {true, false}) {
    CoreRecorder core;
    Net n;
    n.inputs = {n.add(1, 0, n.inDims, {2, 0})};
    n.outputs = {n.add(4, 3, n.outDims)};
    n.g.findTensor(1)->settings().set<unsigned long>(0, 87, 2);
    if (outputScaled) n.g.findTensor(4)->settings().set<unsigned long>(0, 90, 2);
    ASSERT_EQ(n.build(n.config("morv.nnops", "Reshape"), nullptr), 0u);
    EXPECT_EQ(core.calls.back().opName, outputScaled ? "ZELTO_Reshape" : "ZELTO_Reshape_w_scale");
    EXPECT_EQ(core.calls.back().inputs.size(), outputScaled ? 1u : 2u);
  }
}

TEST(OpNodeBuilder, PackageOpsGetOneScalePerTensor) {
  CoreRecorder core;
  Net n;
  // The last dimension, 8, differs from the output's 16, so the length of the default scale tells
  // which tensor it was made for.
  std::vector<uint32_t> small = {1, 8};
  n.inputs = {n.add(1, 0, small, {2, 0})};
  n.outputs = {n.add(4, 3, n.outDims)};
  n.g.findTensor(4)->settings().set<unsigned long>(0, 91, 2);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(n.build(n.config("my.pkg", "Foo"), nullptr), 1000u);
  EXPECT_TRUE(log.contains(" <E> Op my.pkg::Foo does not support per-channel quant tensor\n"));
  // Per-channel support of a package op has to be registered under its full "package::type" name.
  // The first build above was refused for lack of it, and the same config passes after the
  // registration.
  std::set<std::string> ops = {"my.pkg::Foo"};
  ASSERT_EQ(n.manager.insertPerChannelQuantOps(&ops, &packageName), 0);
  core.calls.clear();
  ASSERT_EQ(n.build(n.config("my.pkg", "Foo"), nullptr), 0u);
  ASSERT_EQ(core.calls.size(), 2u);  // the default scale of 8 channels, then the op
  EXPECT_EQ(core.calls[0].as<float>(), std::vector<float>(8, 1.0f));
  EXPECT_EQ(core.calls[1].opName, "my.pkg::Foo");
  // Scale inputs follow the tensor inputs, with the output's scale 91 ahead of the input's. The
  // input has no scale of its own and gets the default constant, so the op finds one scale per
  // tensor.
  EXPECT_EQ(core.calls[1].inputs, (std::vector<ormand_nn_input>{{2, 0}, {91, 0}, {core.calls[0].id, 0}}));
}

TEST(OpNodeBuilder, MicroscalingConvertTakesBlockScalesAndOutputScales) {
  CoreRecorder core;
  Net n;
  n.inputs = {n.add(1, 0, n.inDims, {2, 0})};
  n.outputs = {n.add(4, 3, n.outDims)};
  n.g.findTensor(1)->descriptor().quantizationEncoding = 12;
  // A microscaling input keeps its block scales node in slot 3, not in slot 0 like a per-channel
  // tensor.
  n.g.findTensor(1)->settings().set<unsigned long>(3, 66, 2);
  zp_test::OrmandLogCapture log(5);
  // The output has no per-axis encoding yet, so there are no output scales to pass and the Convert
  // is refused; the lines below add them and the same op is accepted.
  EXPECT_EQ(n.build(n.config("morv.nnops", "Convert"), nullptr), 6005u);
  n.g.findTensor(4)->descriptor().quantizationEncoding = kEncodingAxisScaleOffset;
  n.g.findTensor(4)->settings().set<unsigned long>(0, 67, 2);
  core.calls.clear();
  ASSERT_EQ(n.build(n.config("morv.nnops", "Convert"), nullptr), 0u);
  const CoreCall& op = core.calls.back();
  EXPECT_EQ(op.opName, "ZELTO_Convert_w_mxfp4_blk_pc_scales");
  EXPECT_EQ(op.inputs.size(), 5u);  // input, the two flags, block scales, output scales
  EXPECT_EQ(op.inputs[3], (ormand_nn_input{66, 0}));
  EXPECT_EQ(op.inputs[4], (ormand_nn_input{67, 0}));
}

}  // namespace
}  // namespace op_node_builder_test

namespace op_node_builder_test {
namespace {

TEST(OpNodeBuilder, NarrowWeightsGoThroughCasts) {
  struct Case {
    uint32_t encoding, bits;
    uint64_t status;
    const char* cast;
  };
  // In a per-tensor encoding, 4 and 2 bits each have a cast to 8 bits, while 8 bits is not a
  // narrow weight and is refused. The per-axis form allows 8 bits on axis 3 and passes the weight
  // through.
  const Case cases[] = {
      {kEncodingBwScaleOffset, 4, 0, "ZELTO_CastInt4ToInt8"},
      {kEncodingBwScaleOffset, 2, 0, "ZELTO_CastInt2ToInt8"},
      {kEncodingBwScaleOffset, 8, 6005, nullptr},
      {kEncodingBwAxisScaleOffset, 8, 0, nullptr},  // axis 3: no cast
  };
  for (const Case& c : cases) {
    CoreRecorder core;
    Net n;
    n.inputs = {n.add(1, 0, n.inDims, {2, 0}), n.add(2, 4, n.wDims, {20, 0}), n.add(3, 4, n.outDims, {21, 0})};
    // The data type is set on the config's copy, while the encoding below goes into the graph's
    // record; these are two separate objects.
    n.inputs[1].dataType = 0x0308;
    n.outputs = {n.add(4, 3, n.outDims)};
    ZeltoTensor& w = n.g.findTensor(2)->descriptor();
    w.quantizationEncoding = c.encoding;
    if (c.encoding == kEncodingBwScaleOffset) {
      w.quantization.bwScaleOffset = {c.bits, 0.5f, 0};
    } else {
      w.quantization.bwAxisScaleOffset = {c.bits, 3, 0, nullptr, nullptr};
    }
    n.params = {Net::scalar("stride", 1), Net::scalar("pad_amount", 0)};
    zp_test::OrmandLogCapture log(5);
    ASSERT_EQ(n.build(n.config("morv.nnops", "Conv2d"), nullptr), c.status) << c.bits;
    if (c.status != 0) {
      EXPECT_TRUE(log.contains(" <E> Invalid 8bit configuration\n"));
      // A refused op leaves no node at the end of the calls, so the checks below would look at
      // something else.
      continue;
    }
    const CoreCall& op = core.calls.back();
    if (c.cast) {
      auto it = std::find_if(core.calls.begin(), core.calls.end(), [&](const CoreCall& k) { return k.opName == c.cast; });
      ASSERT_NE(it, core.calls.end());
      // The cast is put between the weight's producer and the op: it reads {20, 0} and keeps the
      // weight's dimensions, and the op reads the cast's output in the weight's old position.
      EXPECT_EQ(it->inputs, (std::vector<ormand_nn_input>{{20, 0}}));
      EXPECT_EQ(std::vector<uint32_t>(it->outputs[0].max_sizes, it->outputs[0].max_sizes + 4), n.wDims);
      EXPECT_EQ(op.inputs[1], (ormand_nn_input{it->id, 0}));
    } else {
      EXPECT_EQ(op.inputs[1], (ormand_nn_input{20, 0}));
    }
  }
}

TEST(OpNodeBuilder, BlockWeightTakesScaleAndParams) {
  CoreRecorder core;
  Net n;
  n.inputs = {n.add(1, 0, n.inDims, {2, 0}), n.add(2, 4, n.wDims, {20, 0}), n.add(3, 4, n.outDims, {21, 0})};
  n.inputs[1].dataType = 0x0308;
  n.outputs = {n.add(4, 3, n.outDims)};
  object::PexilTensor& w = *n.g.findTensor(2);
  w.descriptor().quantizationEncoding = kEncodingBlock;
  // A block-encoded weight brings two side nodes, its scale in slot 0 and its block parameters in
  // slot 4. The op takes them as the last two inputs in that order.
  w.settings().set<unsigned long>(0, 70, 2);
  w.settings().set<unsigned long>(4, 71, 2);
  n.params = {Net::scalar("stride", 1), Net::scalar("pad_amount", 0)};
  ASSERT_EQ(n.build(n.config("morv.nnops", "Conv2d"), nullptr), 0u);
  const CoreCall& op = core.calls.back();
  EXPECT_EQ(op.opName, "ZELTO_Conv2d_w_blk_scale");
  ASSERT_GE(op.inputs.size(), 2u);
  EXPECT_EQ(op.inputs[op.inputs.size() - 2], (ormand_nn_input{70, 0}));
  EXPECT_EQ(op.inputs.back(), (ormand_nn_input{71, 0}));
  // A block weight on another op is refused.
  CoreRecorder again;
  zelto::OpConfig relu = n.config("morv.nnops", "Relu");
  // Cuts the config to the data input and the block weight, leaving out the bias, so that the
  // weight's encoding is what Relu is refused for.
  relu.numOfInputs = 2;
  EXPECT_EQ(n.build(relu, nullptr), 1000u);
}

TEST(OpNodeBuilder, ImplementationGeneratedSuffixes) {
  struct Case {
    bool input, output;
    uint32_t outputs;
    const char* name;
  };
  // An encodingDefinition of 0 marks quantization that the implementation is to generate. The
  // output suffix is used for a single output; with two marked outputs the name stays plain, as
  // the last case shows.
  const Case cases[] = {{true, true, 1, "ZELTO_Relu_w_IMPL_GEN_INPUT_OUTPUT_QUANT"},
                        {true, false, 1, "ZELTO_Relu_w_IMPL_GEN_INPUT_QUANT"},
                        {false, true, 1, "ZELTO_Relu_w_IMPL_GEN_OUTPUT_QUANT"},
                        {false, true, 2, "ZELTO_Relu"}};
  for (const Case& c : cases) {
    CoreRecorder core;
    Net n;
    n.inputs = {n.add(1, 0, n.inDims, {2, 0})};
    // The input's mark is set on the graph's record and the output's, below, on the config's copy,
    // which are the places the builder looks at for each.
    if (c.input) n.g.findTensor(1)->descriptor().encodingDefinition = 0;
    n.outputs = {n.add(4, 3, n.outDims), n.add(5, 3, n.outDims)};
    // Both outputs are registered in the graph, and the list is then cut to the number this case
    // gives the op.
    n.outputs.resize(c.outputs);
    for (auto& o : n.outputs) o.encodingDefinition = c.output ? 0 : 1;
    ASSERT_EQ(n.build(n.config("morv.nnops", "Relu"), nullptr), 0u);
    EXPECT_EQ(core.calls.back().opName, c.name);
  }
}

TEST(OpNodeBuilder, MultiClassNmsReshapesAndFixesShapes) {
  CoreRecorder core;
  Net n;
  // The third input has rank 2, {10, 4}. It is the one the builder sends through a reshape; the
  // other two have rank 3 and go in directly.
  std::vector<uint32_t> boxes = {1, 10, 4}, scores = {1, 10, 3}, third = {10, 4}, out = {1, 10};
  n.inputs = {n.add(1, 0, boxes, {2, 0}), n.add(2, 0, scores, {2, 1}), n.add(3, 0, third, {2, 2})};
  // Six outputs are needed to reach output 4, whose sizes are laid out differently from those of
  // output 0.
  for (uint32_t j = 0; j < 6; ++j) n.outputs.push_back(n.add(10 + j, 3, out));
  n.params = {Net::scalar("iou_threshold", 0)};
  n.params[0].scalarParam.dataType = 0x0232;
  ASSERT_EQ(n.build(n.config("morv.nnops", "MultiClassNms"), nullptr), 0u);
  auto reshape = std::find_if(core.calls.begin(), core.calls.end(),
                              [](const CoreCall& k) { return k.opName == "ZELTO_Reshape"; });
  ASSERT_NE(reshape, core.calls.end());
  EXPECT_EQ(reshape->inputs, (std::vector<ormand_nn_input>{{2, 2}}));
  auto op = std::find_if(core.calls.begin(), core.calls.end(),
                         [](const CoreCall& k) { return k.opName == "ZELTO_MultiClassNms"; });
  ASSERT_NE(op, core.calls.end());
  // The op reads the reshape's output in place of {2, 2}, and the position among the inputs stays
  // the same.
  EXPECT_EQ(op->inputs[2], (ormand_nn_input{reshape->id, 0}));
  ASSERT_EQ(op->outputs.size(), 6u);
  // Both outputs have dimensions {1, 10}. Output 0 is filled with ones in front, giving {1, 1, 1,
  // 10}, while output 4 is filled behind, giving {1, 10, 1, 1}.
  EXPECT_EQ(std::vector<uint32_t>(op->outputs[0].max_sizes, op->outputs[0].max_sizes + 4),
            (std::vector<uint32_t>{1, 1, 1, 10}));
  EXPECT_EQ(std::vector<uint32_t>(op->outputs[4].max_sizes, op->outputs[4].max_sizes + 4),
            (std::vector<uint32_t>{1, 10, 1, 1}));
  // The shape is fixed before the op is appended.
  ASSERT_GE(core.calls.size(), 2u);
  const CoreCall& fix = core.calls[core.calls.size() - 2];
  EXPECT_EQ(fix.kind, CoreCall::kFixupShape);
  EXPECT_EQ(fix.id, reshape->id);
  // The reshape's shape is also filled behind: {10, 4} becomes {10, 4, 1, 1}. The fix-up names the
  // node by the reshape's id and has to come between the reshape and the op that reads it.
  EXPECT_EQ(fix.shape, (std::vector<uint32_t>{10, 4, 1, 1}));
}

}  // namespace
}  // namespace op_node_builder_test

namespace op_node_builder_test {
namespace {

TEST(OpNodeBuilder, ArraysOfEncodingsGiveAScaleMuxAndMultiQuantOutputs) {
  CoreRecorder core;
  Net n;
  std::vector<uint32_t> dims = {16};
  // The descriptors point at these arrays, so they have to stay alive through both builds.
  ZeltoScaleOffset pairsA[16], pairsB[16];
  for (int i = 0; i < 16; ++i) {
    pairsA[i] = {0.5f, 0};
    pairsB[i] = {0.25f, 0};
  }
  // index, two per-channel data inputs, and the mux output.
  n.inputs = {n.add(10, 3, dims, {70, 0}), n.add(11, 4, dims, {71, 0}), n.add(12, 4, dims, {72, 0})};
  for (uint32_t id : {11u, 12u}) {
    ZeltoTensor& d = n.g.findTensor(id)->descriptor();
    d.quantizationEncoding = kEncodingAxisScaleOffset;
    // The two data inputs have the same axis and pair count but different scales, 0.5 and 0.25.
    // This is why the mux output needs two encodings, with the index tensor choosing between them
    // at run time.
    d.quantization.axisScaleOffset = {0, 16, id == 11 ? pairsA : pairsB};
    n.g.findTensor(id)->settings().set<unsigned long>(0, id + 100, 2);
  }
  // The graph's records were changed after n.inputs was filled, so the config's copies are
  // refreshed here.
  n.inputs[1] = n.g.findTensor(11)->descriptor();
  n.inputs[2] = n.g.findTensor(12)->descriptor();
  n.outputs = {n.add(13, 3, dims)};
  // The mux transform turns the backend output into an array of encodings;
  // the caller's output record says so as well.
  ASSERT_EQ(buildArrayOfEncodingForMux(n.g, n.config("morv.nnops", "ElementWiseMux")), 0u);
  n.outputs[0] = n.g.findTensor(13)->descriptor();
  uint32_t muxId = 0;
  ASSERT_EQ(n.build(n.config("morv.nnops", "ElementWiseMux"), &muxId), 0u);
  const CoreCall& mq = core.calls.back();
  EXPECT_EQ(mq.kind, CoreCall::kMultiQuant);
  EXPECT_EQ(mq.opName, "ZELTO_ElementWiseMux");
  ASSERT_EQ(mq.data.size(), 60u);
  MultiQuantOutputDef def;
  std::memcpy(&def, mq.data.data(), 60);
  // One output gives one 60-byte record. It holds an encoding per data input, and its index is the
  // producer of the mux's own index tensor, {70, 0}, so data and encoding are chosen by the same
  // value.
  EXPECT_EQ(def.numEncodings, 2u);
  EXPECT_EQ(def.indexInput, (InputDef{70, 0}));

  // A Conv2d whose weight is that output takes a scale mux as its scale input.
  CoreRecorder conv;
  n.g.findTensor(13)->setInputDef(muxId, 0);
  std::vector<uint32_t> in = {1, 16};
  ZeltoTensor data = n.add(20, 0, in, {2, 0});
  ZeltoTensor bias = n.add(21, 4, dims, {22, 0});
  ZeltoTensor out = n.add(23, 3, dims);
  // The weight is the mux output, still described by an array of encodings.
  n.inputs = {data, n.g.findTensor(13)->descriptor(), bias};
  n.outputs = {out};
  n.params = {Net::scalar("stride", 1), Net::scalar("pad_amount", 0)};
  ASSERT_EQ(n.build(n.config("morv.nnops", "Conv2d"), nullptr), 0u);
  auto mux = std::find_if(conv.calls.begin(), conv.calls.end(),
                          [](const CoreCall& k) { return k.opName == "ZELTO_ElementWiseMux"; });
  ASSERT_NE(mux, conv.calls.end());
  const CoreCall& op = conv.calls.back();
  EXPECT_EQ(op.opName, "ZELTO_Conv2d_w_scale");
  // A Conv2d takes one scale input, but the weight's scales depend on the index. The builder
  // therefore adds a second mux, which picks among the scale nodes, and passes its output as the
  // scale.
  EXPECT_EQ(op.inputs.back(), (ormand_nn_input{mux->id, 0}));
  // After the build the weight's record is a per-axis encoding again and no longer an array, so an
  // op built later sees the changed form.
  EXPECT_EQ(n.g.findTensor(13)->descriptor().quantizationEncoding, kEncodingAxisScaleOffset);
}

TEST(OpNodeBuilder, MultiQuantOutputDefinitionFromScaleOffsets) {
  object::PexilGraph g("g", 1, 0);
  std::vector<uint32_t> dims = {4};
  ZeltoTensor elements[3]{};
  // The middle scale is 0, which cannot serve as a step size; the definition must hold 1.0 in its
  // place. The offsets 1, 2, 3 come out negated as -1, -2, -3.
  const float scales[3] = {0.1f, 0.0f, 0.2f};
  for (int i = 0; i < 3; ++i) elements[i].quantization.scaleOffset = {scales[i], i + 1};
  const ZeltoTensor* list[3] = {&elements[0], &elements[1], &elements[2]};
  object::ArrayOfEncoding a{kEncodingScaleOffset, 3, nullptr, list};
  ZeltoTensor t{};
  t.dataType = 0x0308;
  t.encodingDefinition = 1;
  t.quantizationEncoding = kEncodingArrayOf;
  t.rank = 1;
  t.dimensions = dims.data();
  // The descriptor carries the array's address in 32 bits of its raw quantization field. The array
  // has to stay alive while the descriptor is used, and the cast keeps no more than the low 32
  // bits of the address.
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&a));
  std::memcpy(t.quantization.raw, &address, 4);
  object::PexilTensor storage;
  MultiQuantOutputDef def;
  createMultiQuantOutputDef(def, t, storage, false);
  ASSERT_EQ(def.numEncodings, 3u);
  EXPECT_EQ(std::vector<float>(def.scales, def.scales + 3), (std::vector<float>{0.1f, 1.0f, 0.2f}));
  EXPECT_EQ(std::vector<int32_t>(def.offsets, def.offsets + 3), (std::vector<int32_t>{-1, -2, -3}));
  // The single dimension 4 goes into the last of the four sizes, as for other outputs.
  EXPECT_EQ(def.maxSizes[3], 4u);
  EXPECT_EQ(def.elementType, kQInt8);
}

}  // namespace
}  // namespace op_node_builder_test

namespace op_node_builder_test {
namespace {

// A complete Conv2d with input, weight, bias, output and the two parameters, leaving just the
// weight's encoding for the test to choose. The recorder is a member, so constructing another
// WeightCase moves the recording to that one.
struct WeightCase {
  CoreRecorder core;
  Net n;
  WeightCase() {
    n.inputs = {n.add(1, 0, n.inDims, {2, 0}), n.add(2, 4, n.wDims, {20, 0}), n.add(3, 4, n.outDims, {21, 0})};
    n.inputs[1].dataType = 0x0308;
    n.inputs[1].name = "w";
    n.outputs = {n.add(4, 3, n.outDims)};
    n.params = {Net::scalar("stride", 1), Net::scalar("pad_amount", 0)};
  }
  // Returns the graph's record of the weight, not the copy in n.inputs[1]; encodings set through
  // it are the ones the builder finds.
  ZeltoTensor& weight() { return n.g.findTensor(2)->descriptor(); }
};

TEST(OpNodeBuilder, MappedTwoBitWeightsNameTheirScheme) {
  WeightCase c;
  float scales[1] = {1};
  // Two bits on axis 3 with mapping 2 is the accepted combination; the two bad cases below change
  // the bit width or the mapping and leave the rest alone.
  ZeltoBwAxisScaleOffsetMapped mapped{2, 3, 2, 1, scales, nullptr};
  c.weight().name = "w";
  c.weight().quantizationEncoding = kEncodingBwAxisScaleOffsetMapped;
  c.weight().quantization.bwAxisScaleOffsetMapped = &mapped;
  ASSERT_EQ(c.n.build(c.n.config("morv.nnops", "Conv2d"), nullptr), 0u);
  auto cast = std::find_if(c.core.calls.begin(), c.core.calls.end(),
                           [](const CoreCall& k) { return k.opName == "ZELTO_CastCustomInt2ToInt8"; });
  ASSERT_NE(cast, c.core.calls.end());
  // Unlike the plain 2-bit cast, this one takes a second input, a constant that tells it which
  // mapping the weight uses. Its name is built from the weight's name, so "w" gives the name
  // checked here.
  ASSERT_EQ(cast->inputs.size(), 2u);
  EXPECT_EQ(cast->inputs[0], (ormand_nn_input{20, 0}));
  EXPECT_EQ(c.n.g.constData().at(cast->inputs[1].src_id).name, "w__synthetic_2bit_encoding_scheme__");

  struct Bad {
    uint32_t bits, axis, mapping;
    const char* line;
  };
  const Bad bads[] = {
      {4, 3, 2, " <E> For encoding ZELTO_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET_MAPPED, bitwidth 2 expected at "
                "axis 3, but bitwidth 4 provided for axis 3 for node w.\n"},
      {2, 3, 1, " <E> Unsupported custom encoding mapping type: 1\n"},
  };
  for (const Bad& b : bads) {
    WeightCase d;
    ZeltoBwAxisScaleOffsetMapped m{b.bits, static_cast<int32_t>(b.axis), b.mapping, 1, scales, nullptr};
    d.weight().name = "w";
    d.weight().quantizationEncoding = kEncodingBwAxisScaleOffsetMapped;
    d.weight().quantization.bwAxisScaleOffsetMapped = &m;
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(d.n.build(d.n.config("morv.nnops", "Conv2d"), nullptr), 6005u);
    EXPECT_TRUE(log.contains(b.line));
  }
  // The encoding is set but the pointer in the zeroed quantization field is left null, which the
  // builder must notice before it reads the bit width.
  WeightCase e;
  e.weight().quantizationEncoding = kEncodingBwAxisScaleOffsetMapped;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(e.n.build(e.n.config("morv.nnops", "Conv2d"), nullptr), 6005u);
  EXPECT_TRUE(log.contains(" <E> bwAxisScaleOffsetMappedEncoding cannot be nullptr\n"));
}

TEST(OpNodeBuilder, VectorAndExpansionAxesAndEightBitFloatBlocks) {
  {
    WeightCase c;
    ZeltoVectorEncoding v{};
    v.word4 = 0;  // axis 0 is for FullyConnected only
    c.weight().quantizationEncoding = kEncodingVector;
    c.weight().quantization.vector = &v;
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(c.n.build(c.n.config("morv.nnops", "Conv2d"), nullptr), 6005u);
    EXPECT_TRUE(log.contains(" <E> Invalid Vector encoding scales configuration\n"));
  }
  {
    WeightCase c;
    // The fourth member, named word12 below, decides the result: 5 is refused, while 12 is
    // accepted with the rest of the encoding unchanged.
    ZeltoBlockwiseExpansion e{0, nullptr, 0, 5, 0, nullptr};
    c.weight().quantizationEncoding = kEncodingBlockwiseExpansion;
    c.weight().quantization.blockwiseExpansion = &e;
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(c.n.build(c.n.config("morv.nnops", "Conv2d"), nullptr), 6005u);
    EXPECT_TRUE(log.contains(" <E> Invalid Block expansion scales configuration\n"));
    e.word12 = 12;  // accepted by its block parameter
    PexilTensor& w = *c.n.g.findTensor(2);
    w.settings().set<unsigned long>(0, 60, 2);
    w.settings().set<unsigned long>(1, 61, 2);
    w.settings().set<unsigned long>(4, 62, 2);
    // Takes over the recording, so the last call below belongs to the accepted build and not to
    // the refused one before it.
    CoreRecorder again;
    ASSERT_EQ(c.n.build(c.n.config("morv.nnops", "Conv2d"), nullptr), 0u);
    const CoreCall& op = again.calls.back();
    EXPECT_EQ(op.opName, "ZELTO_Conv2d_w_blk_exp_scale");
    const std::vector<ormand_nn_input> tail(op.inputs.end() - 3, op.inputs.end());
    // The expansion's side nodes come from slots 0, 1 and 4 and are appended in that order, after
    // the tensors and parameters.
    EXPECT_EQ(tail, (std::vector<ormand_nn_input>{{60, 0}, {61, 0}, {62, 0}}));
  }
  {
    WeightCase c;
    // The first word of this encoding is the bit width. Eight bits matches what the op takes, so
    // the weight keeps its producer {20, 0} as input.
    const uint32_t words[1] = {8};
    std::memcpy(c.weight().quantization.raw, words, 4);
    c.weight().quantizationEncoding = 11;
    PexilTensor& w = *c.n.g.findTensor(2);
    w.settings().set<unsigned long>(0, 50, 2);
    w.settings().set<unsigned long>(2, 51, 2);
    w.settings().set<unsigned long>(4, 52, 2);
    ASSERT_EQ(c.n.build(c.n.config("morv.nnops", "Conv2d"), nullptr), 0u);
    const CoreCall& op = c.core.calls.back();
    EXPECT_EQ(op.opName, "ZELTO_Conv2d_w_blk_scale");
    EXPECT_EQ(op.inputs[1], (ormand_nn_input{20, 0}));  // eight bits: no cast
    const std::vector<ormand_nn_input> tail(op.inputs.end() - 3, op.inputs.end());
    // This encoding uses slots 0, 2 and 4. The op name is the same as for a plain block weight,
    // which has two side inputs, so the input count is what tells the two apart.
    EXPECT_EQ(tail, (std::vector<ormand_nn_input>{{50, 0}, {51, 0}, {52, 0}}));
  }
}

}  // namespace
}  // namespace op_node_builder_test

namespace op_node_builder_test {
namespace {

// Outputs with an array of encodings: the index each takes, and every refusal
// with its status and line, none of which reaches the core's multi-quant call.
TEST(OpNodeBuilder, MultiQuantOutputsTakeTheirIndexOrAreRefused) {
  enum Index { kNone, kInGraph, kNotInGraph };
  struct Case {
    const char* what;
    uint32_t elements;
    Index index;
    bool nullArray, noMultiQuantFn;
    int failFrom;
    uint64_t status;
    const char* line;
  };
  // An index tensor may choose among several encodings. Without one, a single encoding still works
  // through a constant index 0, but two would leave the choice open. The failFrom of 0 hits
  // different calls: with no index it refuses the zero constant, and with an index tensor no
  // constant is needed, so it refuses the node itself.
  const Case cases[] = {
      {"index tensor, two encodings", 2, kInGraph, false, false, -1, 0, nullptr},
      {"index tensor, no encoding", 0, kInGraph, false, false, -1, 6000,
       " <E> Multi quant array_of encoding has zero quant params for output tensor out\n"},
      {"index tensor not in the graph", 2, kNotInGraph, false, false, -1, 6000,
       " <E> Failed to find multi quant index tensor 99 for output tensor out\n"},
      {"no index, two encodings", 2, kNone, false, false, -1, 6000,
       " <E> Multi quant index tensor is null for output tensor out which has multiple quantization encodings\n"},
      {"no index, one encoding", 1, kNone, false, false, -1, 0, nullptr},
      {"no index, zero constant refused", 1, kNone, false, false, 0, 7004,
       " <E> Failed to allocate zero const index tensor for output tensor out\n"},
      {"no array at all", 2, kInGraph, true, false, -1, 6005,
       " <E> Invalid output configuration for multi-quant output processing\n"},
      {"no multi-quant function", 2, kInGraph, false, true, -1, 6000,
       " <E> Invalid function ptr for constructing multi quant graph node\n"},
      {"core refuses the node", 2, kInGraph, false, false, 0, 6007,
       " <E> Failed to append multi quant node morv.nnops::ZELTO_Relu\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreRecorder core;
    core.failFrom = c.failFrom;
    Net n;
    std::vector<uint32_t> dims = {2, 4};
    n.inputs = {n.add(1, 0, dims, {2, 0})};
    n.add(30, 3, dims, {80, 1});  // the index tensor
    // Built outside the graph's table, so the pointer is valid but the lookup of its id 99 fails.
    object::PexilTensor stray(n.tensor(99, 3, dims));
    ZeltoTensor elements[2]{};
    elements[0].quantization.scaleOffset = {0.5f, 3};
    elements[1].quantization.scaleOffset = {0.25f, -4};
    const ZeltoTensor* list[2] = {&elements[0], &elements[1]};
    // The element count comes from the case, not from the list, which has two entries throughout;
    // counts 0 and 1 use just part of it.
    object::ArrayOfEncoding a{kEncodingScaleOffset, c.elements,
                              c.index == kInGraph ? n.g.findTensor(30) : c.index == kNotInGraph ? &stray : nullptr,
                              list};
    n.outputs = {n.add(13, 3, dims)};
    ZeltoTensor& out = n.outputs[0];
    out.name = "out";
    out.dataType = 0x0308;
    out.quantizationEncoding = kEncodingArrayOf;
    const uint32_t address = c.nullArray ? 0u : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&a));
    std::memcpy(out.quantization.raw, &address, 4);
    zp_test::OrmandLogCapture log(5);
    uint32_t id = 0;
    // Called directly because build() fixes the multi-quant function, which one case sets to null.
    const uint64_t r = appendOpNodeWithParams(&CoreRecorder::appendNode,
                                              c.noMultiQuantFn ? nullptr : &CoreRecorder::appendMultiQuant,
                                              &CoreRecorder::appendConst, &CoreRecorder::fixupShape,
                                              &CoreRecorder::fixupAxis, 3, n.g, &n.manager,
                                              n.config("morv.nnops", "Relu"), &id, 73, false);
    ASSERT_EQ(r, c.status);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    const auto multi = std::count_if(core.calls.begin(), core.calls.end(),
                                     [](const CoreCall& k) { return k.kind == CoreCall::kMultiQuant; });
    // A refused call is recorded too, so status 6007 counts as one multi-quant call; the other
    // failures end before the core is asked.
    EXPECT_EQ(multi, c.status == 0 || c.status == 6007 ? 1 : 0);
    if (c.status != 0) continue;
    const CoreCall& mq = core.calls.back();
    ASSERT_EQ(mq.kind, CoreCall::kMultiQuant);
    EXPECT_EQ(mq.id, id);
    ASSERT_EQ(mq.data.size(), 60u);
    MultiQuantOutputDef def;
    std::memcpy(&def, mq.data.data(), 60);
    EXPECT_EQ(def.rank, 4u);
    // The dimensions {2, 4} are filled with ones in front up to rank 4.
    EXPECT_EQ(std::vector<uint32_t>(def.maxSizes, def.maxSizes + 4), (std::vector<uint32_t>{1, 1, 2, 4}));
    EXPECT_EQ(def.elementType, kQInt8);
    ASSERT_EQ(def.numEncodings, c.elements);
    // Fixed-point data: the step is the scale and the zero offset the negated offset.
    const std::vector<float> scales = {0.5f, 0.25f};
    const std::vector<int32_t> offsets = {-3, 4};
    EXPECT_EQ(std::vector<float>(def.scales, def.scales + c.elements),
              std::vector<float>(scales.begin(), scales.begin() + c.elements));
    EXPECT_EQ(std::vector<int32_t>(def.offsets, def.offsets + c.elements),
              std::vector<int32_t>(offsets.begin(), offsets.begin() + c.elements));
    if (c.index == kInGraph) {
      // The record names the index tensor's producer, node 80 output 1, and not the tensor's id
      // 30.
      EXPECT_EQ(def.indexInput, (InputDef{80, 1}));
    } else {
      // A constant index 0 of one 32-bit element, made before the node.
      ASSERT_EQ(core.calls.size(), 2u);
      EXPECT_EQ(core.calls[0].kind, CoreCall::kConst);
      EXPECT_EQ(core.calls[0].as<uint32_t>(), (std::vector<uint32_t>{0}));
      EXPECT_EQ(def.indexInput, (InputDef{core.calls[0].id, 0}));
    }
  }
}

// Beside an output with an array of encodings, a plain output becomes a
// one-encoding definition from its own scale and offset, kept by its tensor.
TEST(OpNodeBuilder, APlainOutputOfAMultiQuantNodeHasOneEncoding) {
  CoreRecorder core;
  Net n;
  std::vector<uint32_t> dims = {2, 4};
  n.inputs = {n.add(1, 0, dims, {2, 0})};
  n.add(30, 3, dims, {80, 1});
  ZeltoTensor elements[2]{};
  const ZeltoTensor* list[2] = {&elements[0], &elements[1]};
  // The two elements are left zeroed; this test looks at the plain output beside them.
  object::ArrayOfEncoding a{kEncodingScaleOffset, 2, n.g.findTensor(30), list};
  n.outputs = {n.add(13, 3, dims), n.add(14, 3, dims)};
  n.outputs[0].quantizationEncoding = kEncodingArrayOf;
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&a));
  std::memcpy(n.outputs[0].quantization.raw, &address, 4);
  ZeltoTensor& plain = n.outputs[1];
  plain.dataType = 0x0308;
  plain.quantizationEncoding = kEncodingScaleOffset;
  plain.quantization.scaleOffset = {0.125f, -7};
  ASSERT_EQ(n.build(n.config("morv.nnops", "Relu"), nullptr), 0u);
  ASSERT_EQ(core.calls.size(), 2u);  // the zero index, then the node
  const CoreCall& mq = core.calls[1];
  ASSERT_EQ(mq.data.size(), 120u);
  MultiQuantOutputDef def;
  // One record per output, 60 bytes each, makes 120 bytes; the plain output is the second and
  // starts at byte 60.
  std::memcpy(&def, mq.data.data() + 60, 60);
  EXPECT_EQ(def.numEncodings, 1u);
  // A plain output has nothing to choose from, so its index is the constant 0 made before the
  // node.
  EXPECT_EQ(def.indexInput, (InputDef{core.calls[0].id, 0}));
  EXPECT_EQ(def.elementType, kQInt8);
  EXPECT_EQ(def.scales[0], 0.125f);
  EXPECT_EQ(def.offsets[0], 7);
  // The tensor's record keeps the same values as the definition: scale 0.125 as it is, and offset
  // -7 negated to 7.
  EXPECT_EQ(n.g.findTensor(14)->multiQuantScales(), (std::vector<float>{0.125f}));
  EXPECT_EQ(n.g.findTensor(14)->multiQuantOffsets(), (std::vector<int32_t>{7}));
}

}  // namespace
}  // namespace op_node_builder_test

namespace op_node_builder_test {
namespace {

// Records the node the core is asked for, then refuses it.
int refuseNode(uint64_t env, OrmandNNGraph* graph, uint32_t id, const char* opName, const ormand_nn_input* inputs,
               uint32_t numInputs, const ormand_nn_output* outputs, uint32_t numOutputs) {
  // The result does not depend on failFrom. Constants still succeed through appendConst and just
  // nodes are refused, so the op gets past its parameters to the auxiliary node under test.
  CoreRecorder::appendNode(env, graph, id, opName, inputs, numInputs, outputs, numOutputs);
  return 1;
}

// A cast or reshape the core refuses, or cannot be asked for, ends the op
// before its own node, with the status and line of that auxiliary node.
TEST(OpNodeBuilder, RefusedAuxiliaryNodesEndTheOpBeforeItsNode) {
  enum Kind { kCast4, kCast2, kBlockCast, kReshape, kShapeFix };
  struct Case {
    const char* what;
    Kind kind;
    AppendNodeFn node;
    FixupNodeShapeFn fix;
    uint64_t status;
    const char* line;
    const char* attempted;  // the auxiliary node the core was asked for, if any
  };
  // A missing function and a refusal by the core are told apart: 6000 when there is nothing to
  // call, 6020 when the auxiliary node was asked for and turned down. In the last case the reshape
  // itself is accepted, and the op ends at the step that would set its shape.
  const Case cases[] = {
      {"4-bit cast refused", kCast4, &refuseNode, &CoreRecorder::fixupShape, 6020,
       " <E> Unable to create qint4->qint8 cast op\n", "ZELTO_CastInt4ToInt8"},
      {"2-bit cast refused", kCast2, &refuseNode, &CoreRecorder::fixupShape, 6020,
       " <E> Unable to create qint2->qint8 cast op\n", "ZELTO_CastInt2ToInt8"},
      {"block cast refused", kBlockCast, &refuseNode, &CoreRecorder::fixupShape, 6020,
       " <E> Unable to create qint4->qint8 cast op\n", "ZELTO_CastInt4ToInt8"},
      {"no node function for the cast", kCast4, nullptr, &CoreRecorder::fixupShape, 6000,
       " <E> Invalid function ptr for constructing graph node\n", nullptr},
      {"reshape refused", kReshape, &refuseNode, &CoreRecorder::fixupShape, 6020,
       " <E> Unable to create reshape op before multiclassNMS\n", "ZELTO_Reshape"},
      {"no node function for the reshape", kReshape, nullptr, &CoreRecorder::fixupShape, 6000,
       " <E> Invalid function ptr for constructing graph node\n", nullptr},
      {"no shape fix-up function", kShapeFix, &CoreRecorder::appendNode, nullptr, 6000,
       " <E> Invalid function ptr for fixing node shape\n", "ZELTO_Reshape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreRecorder core;
    Net n;
    // Both reshape kinds use a MultiClassNms and the three cast kinds a Conv2d; tensor 10 or
    // tensor 4 is then the output to look at.
    const bool nms = c.kind == kReshape || c.kind == kShapeFix;
    std::vector<uint32_t> boxes = {1, 10, 4}, scores = {1, 10, 3}, third = {10, 4}, out = {1, 10};
    if (nms) {
      n.inputs = {n.add(1, 0, boxes, {2, 0}), n.add(2, 0, scores, {2, 1}), n.add(3, 0, third, {2, 2})};
      n.outputs = {n.add(10, 3, out)};
      n.params = {Net::scalar("iou_threshold", 0)};
      n.params[0].scalarParam.dataType = 0x0232;
    } else {
      n.inputs = {n.add(1, 0, n.inDims, {2, 0}), n.add(2, 4, n.wDims, {20, 0}), n.add(3, 4, n.outDims, {21, 0})};
      n.inputs[1].dataType = 0x0308;
      n.outputs = {n.add(4, 3, n.outDims)};
      n.params = {Net::scalar("stride", 1), Net::scalar("pad_amount", 0)};
      object::PexilTensor& w = *n.g.findTensor(2);
      // A block-encoded 8-bit weight takes the 4-bit cast as well, so it must fail with the same
      // line as the plain 4-bit weight.
      if (c.kind == kBlockCast) {
        w.descriptor().quantizationEncoding = kEncodingBlock;
        w.settings().set<unsigned long>(0, 70, 2);
        w.settings().set<unsigned long>(4, 71, 2);
      } else {
        w.descriptor().quantizationEncoding = kEncodingBwScaleOffset;
        w.descriptor().quantization.bwScaleOffset = {c.kind == kCast2 ? 2u : 4u, 0.5f, 0};
      }
    }
    const char* opName = nms ? "ZELTO_MultiClassNms" : "ZELTO_Conv2d";
    zelto::OpConfig config = n.config("morv.nnops", nms ? "MultiClassNms" : "Conv2d");
    zp_test::OrmandLogCapture log(5);
    uint32_t id = 0;
    const uint32_t before = nodeIdCounter.load();
    EXPECT_EQ(appendOpNodeWithParams(c.node, &CoreRecorder::appendMultiQuant, &CoreRecorder::appendConst, c.fix,
                                     &CoreRecorder::fixupAxis, 3, n.g, &n.manager, config, &id, 73, false),
              c.status);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_EQ(id, before);  // the op's id is taken first, whatever follows
    // Counts node calls by name. A refused node is counted too, so 1 means the core was asked and
    // 0 means the builder stopped earlier.
    const auto named = [&](const char* name) {
      return std::count_if(core.calls.begin(), core.calls.end(),
                           [&](const CoreCall& k) { return k.kind == CoreCall::kNode && k.opName == name; });
    };
    EXPECT_EQ(named(opName), 0);
    if (c.attempted) {
      EXPECT_EQ(named(c.attempted), 1);
    }
    // The outputs' producer records are set only once the inputs are resolved.
    EXPECT_EQ(n.g.findTensor(nms ? 10 : 4)->hasInputDef(), c.kind == kShapeFix);
  }
}

}  // namespace
}  // namespace op_node_builder_test

namespace op_node_builder_test {
namespace {

// The encoding definition noted for an input is the one before the bias reset;
// the side-input suffix comes before the implementation-generated one.
TEST(OpNodeBuilder, TheNotedDefinitionOutlivesTheBiasReset) {
  struct Case {
    const char* type;
    bool implBias, perChannelWeight, implData;
    const char* name;
    std::vector<uint32_t> sideInputs;  // after the tensor and parameter inputs
  };
  // In the first case the bias is reset and its scale dropped, yet the name still says the input
  // was implementation-generated, because that was noted beforehand. MatMul does not reset its
  // third input, so scale 89 stays and both suffixes appear. In the third, the mark comes from the
  // data input and the scale from the weight.
  const Case cases[] = {
      {"Conv2d", true, false, false, "ZELTO_Conv2d_w_IMPL_GEN_INPUT_QUANT", {}},
      {"MatMul", true, false, false, "ZELTO_MatMul_w_scale_w_IMPL_GEN_INPUT_QUANT", {89}},
      {"Conv2d", false, true, true, "ZELTO_Conv2d_w_scale_w_IMPL_GEN_INPUT_QUANT", {88}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRecorder core;
    Net n;
    n.inputs = {n.add(1, 0, n.inDims, {2, 0}), n.add(2, 4, n.wDims, {20, 0}), n.add(3, 4, n.outDims, {21, 0})};
    n.outputs = {n.add(4, 3, n.outDims)};
    if (c.implData) n.g.findTensor(1)->descriptor().encodingDefinition = 0;
    if (c.perChannelWeight) n.g.findTensor(2)->settings().set<unsigned long>(0, 88, 2);
    object::PexilTensor& bias = *n.g.findTensor(3);
    if (c.implBias) {
      bias.descriptor().encodingDefinition = 0;
      bias.descriptor().quantizationEncoding = kEncodingAxisScaleOffset;
      bias.settings().set<unsigned long>(0, 89, 2);
    }
    const bool conv = std::string(c.type) == "Conv2d";
    if (conv) n.params = {Net::scalar("stride", 1), Net::scalar("pad_amount", 0)};
    ASSERT_EQ(n.build(n.config("morv.nnops", c.type), nullptr), 0u);
    const CoreCall& op = core.calls.back();
    EXPECT_EQ(op.opName, c.name);
    // Side inputs start at 3 tensors plus these: index 8 for Conv2d and index 5 for MatMul.
    const size_t params = conv ? 5 : 2;  // Conv2d's five parameters, MatMul's two flags
    ASSERT_EQ(op.inputs.size(), 3 + params + c.sideInputs.size());
    for (size_t k = 0; k < c.sideInputs.size(); ++k) {
      EXPECT_EQ(op.inputs[3 + params + k], (ormand_nn_input{c.sideInputs[k], 0}));
    }
    if (c.implBias) {
      // Only the convolution's bias is reset.
      EXPECT_EQ(bias.descriptor().encodingDefinition, conv ? kTensorUndefined : 0u);
      EXPECT_EQ(bias.settings().get<unsigned long>(0), conv ? 0u : 89u);
    }
  }
}

TEST(OpNodeBuilder, MicroscalingConvertWithoutOutputsIsRefused) {
  CoreRecorder core;
  Net n;
  n.inputs = {n.add(1, 0, n.inDims, {2, 0})};
  n.g.findTensor(1)->descriptor().quantizationEncoding = 12;
  n.g.findTensor(1)->settings().set<unsigned long>(3, 66, 2);
  zp_test::OrmandLogCapture log(5);
  // The missing output is found before any scale is looked up, and its status 6000 differs from
  // the 6005 given when an output is there but has no per-axis encoding.
  EXPECT_EQ(n.build(n.config("morv.nnops", "Convert"), nullptr), 6000u);
  EXPECT_TRUE(log.contains(" <V> Convert: found MICROSCALING input with block scales node 66\n"));
  EXPECT_TRUE(log.contains(" <E> Convert with MICROSCALING input requires at least one output\n"));
  // Checks for nodes only, so constants made for the parameters before the refusal do not matter
  // here.
  EXPECT_TRUE(std::none_of(core.calls.begin(), core.calls.end(),
                           [](const CoreCall& k) { return k.kind == CoreCall::kNode; }));
}

}  // namespace
}  // namespace op_node_builder_test

namespace op_node_builder_test {
namespace {

// With the release flag, a reset per-axis bias gives up the pairs it holds;
// pairs it only points at (a static bias's) are the host's and stay.
TEST(OpNodeBuilder, TheBiasResetReleasesOnlyTheTensorsOwnPairs) {
  ZeltoScaleOffset pairs[2] = {{0.5f, 1}, {0.25f, 2}};
  struct Case {
    bool release;
    uint32_t biasType;
    size_t pairsLeft;
  };
  // A non-static bias (type 0) holds its own copy of the pairs, which is freed with the flag and
  // kept without it. The static one (type 4) has no copy, so it ends at 0 whatever the flag does.
  const Case cases[] = {{true, 0, 0}, {false, 0, 2}, {true, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    CoreRecorder core;
    Net n;
    n.inputs = {n.add(1, 0, n.inDims, {2, 0}), n.add(2, 4, n.wDims, {20, 0})};
    ZeltoTensor bias = n.tensor(3, c.biasType, n.outDims);
    // The encoding is filled in before the graph's record is constructed, since it is the
    // constructor that copies the pairs for a non-static tensor.
    bias.quantizationEncoding = kEncodingAxisScaleOffset;
    bias.quantization.axisScaleOffset = {3, 2, pairs};
    auto owned = std::make_unique<object::PexilTensor>(bias);
    owned->setInputDef(21, 0);
    n.g.tensorTable()[3] = std::move(owned);
    n.inputs.push_back(n.g.findTensor(3)->descriptor());
    n.outputs = {n.add(4, 3, n.outDims)};
    n.params = {Net::scalar("stride", 1), Net::scalar("pad_amount", 0)};
    // Called directly because build() passes false for the release flag.
    ASSERT_EQ(appendOpNodeWithParams(&CoreRecorder::appendNode, &CoreRecorder::appendMultiQuant,
                                     &CoreRecorder::appendConst, &CoreRecorder::fixupShape, &CoreRecorder::fixupAxis,
                                     3, n.g, &n.manager, n.config("morv.nnops", "Conv2d"), nullptr, 73, c.release),
              0u);
    const object::PexilTensor& b = *n.g.findTensor(3);
    // A static bias never held a copy: nothing of its own to release.
    EXPECT_EQ(b.scaleOffsets().size(), c.biasType == 4 ? 0u : c.pairsLeft);
    EXPECT_EQ(b.descriptor().quantizationEncoding, kEncodingScaleOffset);
    // The descriptor lets go of the pointer in each case, even where the copied pairs are kept, so
    // nothing can reach pairs through the reset encoding.
    EXPECT_EQ(b.descriptor().quantization.axisScaleOffset.scaleOffsets, nullptr);
    EXPECT_EQ(pairs[1].scale, 0.25f);  // the host's pairs untouched
  }
}

}  // namespace
}  // namespace op_node_builder_test

namespace op_node_builder_test {
namespace {

// A scheme constant the core refuses ends the op with that constant's status,
// before the cast and the op are asked for.
TEST(OpNodeBuilder, ARefusedSchemeConstantEndsTheMappedWeight) {
  // The calls an op with a plain weight makes before its own node.
  size_t before = 0;
  {
    WeightCase plain;
    ASSERT_EQ(plain.n.build(plain.n.config("morv.nnops", "Conv2d"), nullptr), 0u);
    ASSERT_EQ(plain.core.calls.back().opName, "ZELTO_Conv2d");
    // The last call is the op itself, so one is subtracted. If the plain build makes 6 calls,
    // before is 5, and index 5 is where the mapped weight's first extra call falls.
    before = plain.core.calls.size() - 1;
  }
  WeightCase c;
  c.core.failFrom = static_cast<int>(before);  // the first call after the parameters
  float scales[1] = {1};
  ZeltoBwAxisScaleOffsetMapped mapped{2, 3, 2, 1, scales, nullptr};
  c.weight().name = "w";
  c.weight().quantizationEncoding = kEncodingBwAxisScaleOffsetMapped;
  c.weight().quantization.bwAxisScaleOffsetMapped = &mapped;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(c.n.build(c.n.config("morv.nnops", "Conv2d"), nullptr), 7004u);
  EXPECT_TRUE(log.contains(" <E> Failed to allocate twoBitWeightsEncodingSchemeTensor\n"));
  // Exactly one call more than the shared parameters: the refused scheme constant. Neither the
  // cast nor the op was asked for.
  ASSERT_EQ(c.core.calls.size(), before + 1);
  EXPECT_EQ(c.core.calls.back().kind, CoreCall::kConst);
  // The constant that mapping 2 gives is a single 32-bit zero; it is recorded although the core
  // refused it.
  EXPECT_EQ(c.core.calls.back().as<uint32_t>(), (std::vector<uint32_t>{0}));
}

}  // namespace
}  // namespace op_node_builder_test

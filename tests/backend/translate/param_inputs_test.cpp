// Named parameters as node inputs: synthetic scalars, producers of tensor
// parameters, defaults, axis shims and default optional tensors.
#include "backend/translate/param_inputs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "backend/oppackage/op_package_manager.h"
#include "backend/translate/const_nodes.h"
#include "tests/backend/translate/core_recorder.h"
#include "tests/support/ormand_log_capture.h"

namespace param_inputs_test {
namespace {

using namespace zelto;
using namespace zelto::pexil;
using zp_test::CoreCall;
using zp_test::CoreRecorder;

// Exercises the translation of op parameters into graph node inputs and checks the status codes,
// log text and core calls it yields. Each test builds parameters with the small helpers below,
// hands the translate functions the CoreRecorder callbacks in place of the real core, then reads
// what the recorder collected. An InputDef carries the result from one step to the next, so a
// constant is appended first and an axis fix-up then replaces its id. The recorder, the graph and
// the vectors behind the raw pointers have to stay alive for the whole test.
constexpr uint32_t kHandle = 0x7700;

// The value goes in as raw 64-bit contents with no conversion for dataType, so a test can put
// stray high bits above the width that the type uses.
ZeltoParam scalar(const char* name, uint32_t dataType, uint64_t value) {
  ZeltoParam p{};
  p.paramType = 0;
  p.name = name;
  p.scalarParam.dataType = dataType;
  p.scalarParam.value = value;
  return p;
}

// Takes dims by non-const reference because the parameter keeps a pointer into that vector: the
// caller must keep it alive and not resize it. An empty vector gives rank 0 with null dimensions,
// while {1, 8} gives rank 2. No client buffer is set here, so a test that needs constant data adds
// it afterwards.
ZeltoParam tensorParam(const char* name, uint32_t id, std::vector<uint32_t>& dims) {
  ZeltoParam p{};
  p.paramType = ZeltoParam::kTensor;
  p.name = name;
  p.tensorParam.version = 2;
  p.tensorParam.id = id;
  p.tensorParam.type = 4;
  p.tensorParam.dataType = 0x0032;
  p.tensorParam.quantizationEncoding = kTensorUndefined;
  p.tensorParam.encodingDefinition = 1;
  p.tensorParam.rank = static_cast<uint32_t>(dims.size());
  p.tensorParam.dimensions = dims.empty() ? nullptr : dims.data();
  return p;
}

// Borrows both arrays, so params must not grow or go out of scope while the config is in use.
// Version 1 matters: findParam returns null for the same config once its version is changed to 2.
zelto::OpConfig config(std::vector<ZeltoParam>& params, ZeltoTensor* inputs = nullptr, uint32_t numInputs = 0) {
  zelto::OpConfig c{};
  c.version = 1;
  c.name = "node";
  c.packageName = "pk";
  c.typeName = "Op";
  c.numOfParams = static_cast<uint32_t>(params.size());
  c.params = params.empty() ? nullptr : params.data();
  c.numOfInputs = numInputs;
  c.inputTensors = inputs;
  return c;
}

TEST(ParamInputs, ScalarsBecomeOneElementConstants) {
  // For a row with a nonzero status, tensorType and data are placeholders that are not compared.
  struct Case {
    uint32_t dataType;
    uint64_t value;
    uint64_t status;
    uint32_t tensorType;  // element type of the constant
    std::vector<uint8_t> data;
  };
  // Integers keep just the low bytes of their width, lowest byte first: 0xABCD1234 as a 16-bit
  // value gives 34 12, and 0x1122334455667788 as a 32-bit value gives 88 77 66 55. The rows with
  // status 6000 are types that cannot become a scalar constant.
  const std::vector<Case> cases = {
      {0x0008, 0x1234, 0, kQInt8, {0x34}},
      {0x0408, 0xFF, 0, kQUInt8, {0xFF}},
      {0x0116, 0xABCD1234, 0, kQUInt16, {0x34, 0x12}},
      {0x0132, 0x1122334455667788ull, 0, kInt32, {0x88, 0x77, 0x66, 0x55}},
      {0x0508, 0x200, 0, kFloat32, {0, 0, 0, 0}},  // low byte 0; takes the op's FLOAT_32
      {0x0508, 0x7, 0, kFloat32, {1, 0, 0, 0}},
      {0x0216, 1, 6000, 0, {}},
      {0x0316, 1, 6000, 0, {}},
      {0x0064, 1, 6000, 0, {}},
  };
  for (const Case& c : cases) {
    CoreRecorder core;
    PexilGraph g("g", kHandle, 0);
    // Starts from a value that is not the expected one, so the later comparison proves that a
    // successful call wrote it.
    InputDef out{5, 5};
    const uint64_t r = createSyntheticRawParam(&CoreRecorder::appendConst, 3, g, 0x0232, out, {c.dataType, c.value});
    ASSERT_EQ(r, c.status) << std::hex << c.dataType;
    if (r != 0) {
      // A refused type has to be caught before the core is reached, so no half-made node is left
      // behind.
      EXPECT_TRUE(core.calls.empty());
      continue;
    }
    ASSERT_EQ(core.calls.size(), 1u);
    const CoreCall& call = core.calls[0];
    EXPECT_EQ(out, (InputDef{call.id, 0}));
    EXPECT_EQ(call.outputs[0].elementType, c.tensorType);
    // A scalar is still given four dimensions, each of size 1.
    EXPECT_EQ(std::vector<uint32_t>(call.outputs[0].max_sizes, call.outputs[0].max_sizes + 4),
              (std::vector<uint32_t>{1, 1, 1, 1}));
    EXPECT_EQ(call.outputs[0].zero_offset, 0);
    EXPECT_EQ(call.outputs[0].stepsize, 1.0f);
    EXPECT_EQ(call.data, c.data);
    EXPECT_EQ(g.constData().at(call.id).name, "__synthetic_raw_param__");
  }
}

TEST(ParamInputs, TensorParametersResolveToTheirProducers) {
  CoreRecorder core;
  PexilGraph g("g", kHandle, 0);
  std::vector<uint32_t> dims = {1, 8};
  auto produced = std::make_unique<object::PexilTensor>();
  produced->setInputDef(40, 1);
  // The 77 stored here is what resolveParamInput later adds to scales for this producer.
  produced->settings().set<unsigned long>(0, 77, 2, 0);
  g.tensorTable()[11] = std::move(produced);
  // Entry 12 exists but never gets an InputDef, whereas id 99 used below has no entry at all. The
  // two cases return different statuses, 6000 and 6001.
  g.tensorTable()[12] = std::make_unique<object::PexilTensor>();
  std::vector<uint32_t> scales;
  zp_test::OrmandLogCapture log(5);

  ZeltoParam p = tensorParam("w", 11, dims);
  InputDef out{};
  ASSERT_EQ(resolveParamInput(&CoreRecorder::appendConst, 0, g, p, 0x0232, out, &scales), 0u);
  EXPECT_EQ(out, (InputDef{40, 1}));
  EXPECT_EQ(scales, (std::vector<uint32_t>{77}));
  EXPECT_TRUE(log.contains(" <V> Param w is a tensor with InputDef [40, 1]\n"));

  ZeltoParam absent = tensorParam("w", 99, dims);
  log.clear();
  // A distinct starting value shows that the failed lookup leaves the output alone.
  out = {3, 3};
  EXPECT_EQ(resolveParamInput(&CoreRecorder::appendConst, 0, g, absent, 0x0232, out, &scales), 6001u);
  EXPECT_EQ(out, (InputDef{3, 3}));
  // An unknown tensor id is reported by status alone; nothing is logged for it.
  EXPECT_TRUE(log.texts().empty());

  ZeltoParam unproduced = tensorParam("w", 12, dims);
  EXPECT_EQ(resolveParamInput(&CoreRecorder::appendConst, 0, g, unproduced, 0x0232, out, &scales), 6000u);
  EXPECT_TRUE(log.contains(" <E> Tensor 12 was never assigned an InputDef, unable to map param w\n"));

  // The scalar type 0x0216 is refused by createSyntheticRawParam, and resolveParamInput passes on
  // that 6000 after logging the parameter's name.
  ZeltoParam half = scalar("eps", 0x0216, 0);
  EXPECT_EQ(resolveParamInput(&CoreRecorder::appendConst, 0, g, half, 0x0232, out, &scales), 6000u);
  EXPECT_TRUE(log.contains(" <E> Unable to add scalar param eps\n"));
  // Resolving a tensor parameter reuses its producer's InputDef instead of adding a node, and the
  // refused scalar stops early, so the core sees no call in this test.
  EXPECT_TRUE(core.calls.empty());
}

TEST(ParamInputs, CreateParamInputMakesConstantsWithScales) {
  CoreRecorder core;
  PexilGraph g("g", kHandle, 0);
  std::vector<uint32_t> dims = {2};
  int32_t data[2] = {5, -6};
  // One scale for each of the two elements along the only axis, both with offset 0.
  ZeltoScaleOffset pairs[2] = {{0.5f, 0}, {0.25f, 0}};
  ZeltoParam p = tensorParam("w", 0, dims);
  p.tensorParam.memType = 0;
  p.tensorParam.clientBufData = data;
  p.tensorParam.clientBufDataSize = 8;
  p.tensorParam.quantizationEncoding = kEncodingAxisScaleOffset;
  p.tensorParam.quantization.axisScaleOffset = {0, 2, pairs};
  std::vector<uint32_t> scales;
  InputDef out{};
  ASSERT_EQ(createParamInput(&CoreRecorder::appendConst, 0, g, p, 0x0232, out, &scales), 0u);
  // The data constant comes first and the constant holding the scales second. The parameter's
  // InputDef names the first, while the id of the second goes into scales.
  ASSERT_EQ(core.calls.size(), 2u);
  EXPECT_EQ(out, (InputDef{core.calls[0].id, 0}));
  EXPECT_EQ(core.calls[0].as<int32_t>(), (std::vector<int32_t>{5, -6}));
  EXPECT_EQ(core.calls[1].as<float>(), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(scales, (std::vector<uint32_t>{core.calls[1].id}));

  zp_test::OrmandLogCapture log(5);
  // Two 32-bit elements need 2 * 4 = 8 bytes, so 7 is one too few.
  p.tensorParam.clientBufDataSize = 7;  // shorter than the tensor
  EXPECT_EQ(createParamInput(&CoreRecorder::appendConst, 0, g, p, 0x0232, out, &scales), 6004u);
  // Both refusals return 6004, so the log line is what shows that the memory type was the reason
  // here.
  p.tensorParam.memType = 1;
  EXPECT_EQ(createParamInput(&CoreRecorder::appendConst, 0, g, p, 0x0232, out, &scales), 6004u);
  EXPECT_TRUE(log.contains(" <E> Memory type unsupported\n"));
  // Still the two calls from the successful part: neither refusal reached the core.
  EXPECT_EQ(core.calls.size(), 2u);
}

// The channel count is the last dimension, 9 for {3, 9}, and 1 for a scalar. A tensor of rank 0
// has no last dimension and gives 6004 without adding an entry.
TEST(ParamInputs, ChannelCounts) {
  std::vector<uint32_t> dims = {3, 9}, none;
  std::vector<uint32_t> counts;
  EXPECT_EQ(recordParamChannelCount(scalar("a", 0x0232, 0), &counts), 0u);
  EXPECT_EQ(recordParamChannelCount(tensorParam("t", 1, dims), &counts), 0u);
  EXPECT_EQ(recordParamChannelCount(tensorParam("t", 1, none), &counts), 6004u);
  // Without a list to fill there is nothing to record, so even the rank 0 tensor succeeds.
  EXPECT_EQ(recordParamChannelCount(tensorParam("t", 1, none), nullptr), 0u);
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 9}));
}

// The backfill is the number of dimensions missing up to four: 4 - 3 = 1 for rank 3, and 0 for
// rank 4, where no shim is added.
TEST(ParamInputs, MandatoryAxisOnARankThreeInputGetsAShim) {
  for (uint32_t inputRank : {3u, 4u}) {
    CoreRecorder core;
    PexilGraph g("g", kHandle, 0);
    // Another parameter stands before the axis, so the lookup has to go by name and not by
    // position.
    std::vector<ZeltoParam> params = {scalar("keep", 0x0508, 1), scalar("axis", 0x0132, 1)};
    std::vector<uint32_t> inDims(inputRank, 2);
    ZeltoTensor input{};
    input.rank = inputRank;
    input.dimensions = inDims.data();
    zelto::OpConfig c = config(params, &input, 1);
    zp_test::OrmandLogCapture log(5);
    InputDef axis{};
    std::vector<uint32_t> scales, counts;
    ASSERT_EQ(appendMandatoryParam(&CoreRecorder::appendConst, 6, c, "axis", g, 0x0232, axis, &scales, &counts), 0u);
    ASSERT_EQ(core.calls.size(), 1u);
    const uint32_t constId = core.calls[0].id;
    EXPECT_EQ(core.calls[0].as<uint32_t>(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(axis, (InputDef{constId, 0}));
    EXPECT_EQ(counts, (std::vector<uint32_t>{1}));
    // A parameter without scales still adds a 0, which keeps this list in step with the channel
    // counts, one entry per input.
    EXPECT_EQ(scales, (std::vector<uint32_t>{0}));
    // Has to follow appendMandatoryParam, since it reads the constant's id from axis and
    // overwrites it with the id of the fixed node.
    ASSERT_EQ(applyAxisParamShim(&CoreRecorder::fixupAxis, 6, g, axis, input), 0u);
    if (inputRank == 4) {
      EXPECT_EQ(axis, (InputDef{constId, 0}));
      EXPECT_TRUE(log.contains(" <V> backfill axis not required\n"));
      EXPECT_EQ(core.calls.size(), 1u);
      continue;
    }
    ASSERT_EQ(core.calls.size(), 2u);
    const CoreCall& fix = core.calls[1];
    EXPECT_EQ(fix.kind, CoreCall::kFixupAxis);
    EXPECT_EQ(fix.env, 6u);
    // The core receives the handle that the graph was built with, not the address of the
    // PexilGraph object.
    EXPECT_EQ(fix.graph, uintptr_t{kHandle});
    EXPECT_EQ(fix.oldId, constId);
    EXPECT_EQ(fix.backfill, 1u);
    // From here the node must use the fixed axis; the first constant remains only as the source of
    // the fix-up.
    EXPECT_EQ(axis, (InputDef{fix.id, 0}));
    EXPECT_EQ(g.constData().at(fix.id).name, "__synthetic_axis_shim__");
    EXPECT_EQ(g.constData().at(fix.id).dataSize, 4u);
  }
}

TEST(ParamInputs, ShimRefusals) {
  CoreRecorder core;
  PexilGraph g("g", kHandle, 0);
  ZeltoTensor input{};
  input.rank = 2;
  zp_test::OrmandLogCapture log(5);
  // An InputDef of {0, 0} marks a parameter that was skipped, so the shim succeeds and does
  // nothing although rank 2 would need a backfill.
  InputDef skipped{};
  EXPECT_EQ(applyAxisParamShim(&CoreRecorder::fixupAxis, 0, g, skipped, input), 0u);
  EXPECT_TRUE(log.contains(" <V> backfill axis not required for skipped param\n"));
  InputDef a{20, 0};
  EXPECT_EQ(applyAxisParamShim(nullptr, 0, g, a, input), 1002u);
  // After a failure the InputDef no longer names the original constant, so a caller must not go on
  // using it.
  EXPECT_NE(a.src_id, 20u);  // the new id is taken first
  EXPECT_TRUE(log.contains(" <E> Invalid function ptr for fixing const node axis\n"));
  // Makes the recorder fail from its first call on.
  core.failFrom = 0;
  InputDef b{21, 0};
  EXPECT_EQ(applyAxisParamShim(&CoreRecorder::fixupAxis, 0, g, b, input), 1002u);
  // The message names the old id, 21, and the backfill 4 - 2 = 2.
  EXPECT_TRUE(log.contains(" <E> Failed to fixup axis node for 21 with backfill 2\n"));
  // The shim is entered in the graph's constant data only once the core call has succeeded.
  EXPECT_TRUE(g.constData().empty());
}

TEST(ParamInputs, MandatoryAbsentAndOptionalDefaults) {
  CoreRecorder core;
  PexilGraph g("g", kHandle, 0);
  std::vector<ZeltoParam> params = {scalar("alpha", 0x0232, 0)};
  zelto::OpConfig c = config(params);
  std::vector<uint32_t> scales, counts;
  zp_test::OrmandLogCapture log(5);
  InputDef out{};
  // A missing mandatory parameter is an error, whereas the same missing name is a success for
  // appendOptionalParam below.
  EXPECT_EQ(appendMandatoryParam(&CoreRecorder::appendConst, 0, c, "beta", g, 0x0232, out, &scales, &counts), 6000u);
  EXPECT_TRUE(log.contains(" <V> Op node:Op has 1 params: beta not found\n"));
  EXPECT_EQ(out, (InputDef{0, 0}));

  // No default: skipped.
  EXPECT_EQ(appendOptionalParam(&CoreRecorder::appendConst, 0, c, "beta", g, nullptr, 0, 0x0508, out, &scales,
                                &counts),
            0u);
  EXPECT_EQ(out, (InputDef{0, 0}));
  EXPECT_TRUE(log.contains(" <V> Op node (pk::Op) param not found, Skip adding this node\n"));
  EXPECT_TRUE(core.calls.empty());

  // A one-byte BOOL_8 default.
  const uint8_t zero = 0;
  // The default is passed as a pointer and a byte count, and both must agree with the data type:
  // one byte for 0x0508.
  ASSERT_EQ(appendOptionalParam(&CoreRecorder::appendConst, 0, c, "beta", g, &zero, 1, 0x0508, out, &scales, &counts),
            0u);
  ASSERT_EQ(core.calls.size(), 1u);
  EXPECT_EQ(out, (InputDef{core.calls[0].id, 0}));
  EXPECT_EQ(core.calls[0].data, (std::vector<uint8_t>{0}));
  // A boolean default stays a one-byte element, unlike a boolean scalar parameter, which takes the
  // op's type and four bytes.
  EXPECT_EQ(core.calls[0].outputs[0].elementType, kQUInt8);
  EXPECT_EQ(g.constData().at(out.src_id).name, "__Op.beta__synthetic_default__");
  EXPECT_EQ(g.constData().at(out.src_id).dataSize, 1u);
  // Exactly one entry here also proves that the missing and the skipped parameter above added none
  // to either list.
  EXPECT_EQ(scales, (std::vector<uint32_t>{0}));
  EXPECT_EQ(counts, (std::vector<uint32_t>{1}));

  // Present: resolved, the default unused.
  InputDef found{};
  ASSERT_EQ(appendOptionalParam(&CoreRecorder::appendConst, 0, c, "alpha", g, &zero, 1, 0x0232, found, &scales,
                                &counts),
            0u);
  // The second call is the constant for alpha itself, since a scalar that is present also needs a
  // node.
  EXPECT_EQ(core.calls.size(), 2u);
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 1}));

  // Another version has no parameters; a count without an array neither.
  c.version = 2;
  EXPECT_EQ(findParam(c, "alpha"), nullptr);
  c.version = 1;
  // numOfParams is still 1, so the null array has to be checked before the loop reads it.
  c.params = nullptr;
  EXPECT_EQ(findParam(c, "alpha"), nullptr);
  // Names compare by their whole length.
  c.params = params.data();
  EXPECT_EQ(findParam(c, "alph"), nullptr);
  // The result points into the caller's array and is valid only as long as that array is.
  EXPECT_EQ(findParam(c, "alpha"), &params[0]);
}

TEST(ParamInputs, DefaultOptionalInputs) {
  struct Case {
    uint32_t dataType;
    int32_t value;
    uint32_t elementType;
    std::vector<uint8_t> data;
  };
  // Repeats the four raw bytes of v n times in host byte order. The memcpy reads four bytes
  // whatever the type, so v must be a float or a 32-bit integer.
  auto bytes = [](auto v, int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) {
      uint8_t x[4];
      std::memcpy(x, &v, 4);
      b.insert(b.end(), x, x + 4);
    }
    return b;
  };
  // The integer value is converted to the element type, so -2 becomes -2.0f. Type 0x0216 is
  // accepted here and widened to 32-bit floats, although it is refused as a scalar parameter. The
  // boolean row turns 0x101 into a single byte 1 per element.
  const std::vector<Case> cases = {
      {0x0216, 1, kFloat32, bytes(1.0f, 3)},
      {0x0232, -2, kFloat32, bytes(-2.0f, 3)},
      {0x0508, 0x101, kQUInt8, {1, 1, 1}},
      {0x0032, 0, kQInt32, bytes(int32_t{0}, 3)},
  };
  for (const Case& c : cases) {
    CoreRecorder core;
    PexilGraph g("g", kHandle, 0);
    ZeltoTensor ref{};
    ref.name = "x";
    // Three elements, so each row expects its converted value three times.
    const uint32_t count = 3;
    InputDef out{0, 0};
    ASSERT_EQ(appendDefaultOptionalInputs(&CoreRecorder::appendConst, 0, &count, out, g, &ref, c.value, c.dataType), 0u);
    ASSERT_EQ(core.calls.size(), 1u);
    EXPECT_EQ(out, (InputDef{core.calls[0].id, 0}));
    EXPECT_EQ(core.calls[0].outputs[0].elementType, c.elementType);
    EXPECT_EQ(core.calls[0].data, c.data);
    EXPECT_EQ(g.constData().at(out.src_id).name, "x__synthetic_optional__");
  }
  CoreRecorder core;
  PexilGraph g("g", kHandle, 0);
  // With no name to build on, the constant's name starts with __unknown__ in place of the tensor's
  // name.
  ZeltoTensor unnamed{};
  const uint32_t count = 1;
  InputDef out{};
  ASSERT_EQ(appendDefaultOptionalInputs(&CoreRecorder::appendConst, 0, &count, out, g, &unnamed, 0, 0x0232), 0u);
  EXPECT_EQ(g.constData().at(out.src_id).name, "__unknown____synthetic_optional__");
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(appendDefaultOptionalInputs(&CoreRecorder::appendConst, 0, nullptr, out, g, &unnamed, 0, 0x0232), 6004u);
  EXPECT_EQ(appendDefaultOptionalInputs(&CoreRecorder::appendConst, 0, &count, out, g, nullptr, 0, 0x0232), 6004u);
  EXPECT_TRUE(log.contains(" <E> Invalid data for creating optional tensors\n"));
  // At four bytes per element this makes 0x40000000 * 4 = 0x100000000 bytes, one more than 32 bits
  // can hold, and the request is refused with 6004.
  const uint32_t huge = 0x40000000u;
  EXPECT_EQ(appendDefaultOptionalInputs(&CoreRecorder::appendConst, 0, &huge, out, g, &unnamed, 0, 0x0232), 6004u);
  core.failFrom = 0;
  EXPECT_EQ(appendDefaultOptionalInputs(&CoreRecorder::appendConst, 0, &count, out, g, &unnamed, 0, 0x0232), 7004u);
  // Four calls have failed since the capture began, but only two of them log this text; null
  // arguments have their own message, checked above.
  EXPECT_EQ(log.count(" <E> Failed to create default optional tensor\n"), 2u);
}

// Callback handed to insertAxisParams. It writes into the caller's buffer, where snprintf cuts a
// long name to size and ends it with a null, and returns 0.
int packageName(char* buffer, uint32_t size) {
  std::snprintf(buffer, size, "%s", kDefaultOpPackageName);
  return 0;
}

TEST(ParamInputs, GenericAppenderWithoutAListTakesTheOpsParameters) {
  CoreRecorder core;
  PexilGraph g("g", kHandle, 0);
  zeltoOpPackageManager m;
  std::set<std::string> axes = {"axis"};
  m.insertAxisParams("pk", 2, &axes, &packageName);
  // The shim below depends on this entry. The package name must equal the one set by config, since
  // the axis lookup goes by package and parameter name.
  ASSERT_TRUE(m.isAxisParam("pk", "axis"));
  std::vector<uint32_t> wDims = {4, 3};
  auto w = std::make_unique<object::PexilTensor>();
  w->setInputDef(50, 0);
  g.tensorTable()[8] = std::move(w);
  // The inputs come out in the order of this array: w first, then axis.
  std::vector<ZeltoParam> params = {tensorParam("w", 8, wDims), scalar("axis", 0x0032, 2)};
  std::vector<uint32_t> inDims = {6, 6};
  ZeltoTensor input{};
  input.rank = 2;
  input.dimensions = inDims.data();
  zelto::OpConfig c = config(params, &input, 1);
  std::vector<InputDef> inputs, extra;
  ZeltoTensor* scratch = nullptr;
  std::vector<uint32_t> scales, counts;
  ASSERT_EQ(appendInputParamsFromPackage(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, &m, c, inputs,
                                         extra, scratch, &scales, &counts),
            0u);
  // The tensor parameter adds no call because it resolves to its producer at [50, 0].
  ASSERT_EQ(core.calls.size(), 2u);  // the axis constant, then its fix-up
  EXPECT_EQ(core.calls[1].kind, CoreCall::kFixupAxis);
  // The first input has rank 2, so 4 - 2 = 2 dimensions are backfilled.
  EXPECT_EQ(core.calls[1].backfill, 2u);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0], (InputDef{50, 0}));
  EXPECT_EQ(inputs[1], (InputDef{core.calls[1].id, 0}));
  EXPECT_EQ(scales, (std::vector<uint32_t>{0, 0}));
  // The last dimension of {4, 3} gives 3 for w, and the scalar axis gives 1.
  EXPECT_EQ(counts, (std::vector<uint32_t>{3, 1}));
  EXPECT_TRUE(extra.empty());

  // An axis parameter of an op without inputs cannot be sized.
  zelto::OpConfig noInput = config(params);
  // The appender adds to the end of the list, so results of the earlier call are removed first.
  inputs.clear();
  EXPECT_EQ(appendInputParamsFromPackage(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, &m, noInput,
                                         inputs, extra, scratch, nullptr, nullptr),
            6004u);
  // A failing parameter ends the appender with its status.
  std::vector<ZeltoParam> bad = {tensorParam("w", 99, wDims)};
  zelto::OpConfig badConfig = config(bad);
  inputs.clear();
  EXPECT_EQ(appendInputParamsFromPackage(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, &m, badConfig,
                                         inputs, extra, scratch, nullptr, nullptr),
            6001u);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(appendInputParamsFromPackage(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, nullptr, c,
                                         inputs, extra, scratch, nullptr, nullptr),
            1002u);
  EXPECT_TRUE(log.contains(" <E> Invalid OpPackage manager, cannot append input params\n"));
  // The config still holds two parameters, but with this version none are visible. That counts as
  // success with nothing appended, not as an error.
  c.version = 3;
  inputs.clear();
  EXPECT_EQ(appendInputParamsFromPackage(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, &m, c, inputs,
                                         extra, scratch, nullptr, nullptr),
            0u);
  EXPECT_TRUE(inputs.empty());
}

}  // namespace
}  // namespace param_inputs_test

// Choosing an op's parameter appender, and the default package's rows.
#include "backend/translate/param_appenders.h"

#include <gtest/gtest.h>

#include <vector>

#include "backend/translate/param_inputs.h"
#include "tests/backend/translate/core_recorder.h"
#include "tests/support/ormand_log_capture.h"

namespace {

using namespace zelto;
using namespace zelto::pexil;
using zp_test::CoreCall;
using zp_test::CoreRecorder;

ZeltoParam scalar(const char* name, uint32_t dataType, uint64_t value) {
  ZeltoParam p{};
  p.name = name;
  p.scalarParam.dataType = dataType;
  p.scalarParam.value = value;
  return p;
}

zelto::OpConfig op(const char* pkg, const char* type, std::vector<ZeltoParam>* params = nullptr,
                   ZeltoTensor* inputs = nullptr, uint32_t numInputs = 0) {
  zelto::OpConfig c{};
  c.version = 1;
  c.name = "n";
  c.packageName = pkg;
  c.typeName = type;
  if (params) {
    c.numOfParams = static_cast<uint32_t>(params->size());
    c.params = params->data();
  }
  c.numOfInputs = numInputs;
  c.inputTensors = inputs;
  return c;
}

TEST(ParamAppenders, Selection) {
  struct Case {
    const char* pkg;
    const char* type;
    AppendInputParamsFn expect;
  };
  const Case cases[] = {
      {"morv.nnops", "Conv2d", &appendInputParamsByRow},
      {"morv.nnops", "ElementWiseAdd", &appendInputParamsByRow},
      {"morv.nnops", "NoSuchOp", nullptr},
      {"morv.nnops", "conv2d", nullptr},
      {"morv.nnops", "Conv2d ", nullptr},
      {"MORV.nnops", "Conv2d", &appendInputParamsFromPackage},
      {"morv.nnopsx", "Conv2d", &appendInputParamsFromPackage},
      {"my.pkg", "Foo", &appendInputParamsFromPackage},
  };
  for (const Case& c : cases) EXPECT_EQ(appendInputParamsForOp(op(c.pkg, c.type)), c.expect) << c.pkg << c.type;
  // Another version reads as empty names: the generic appender.
  zelto::OpConfig v2 = op("morv.nnops", "Conv2d");
  v2.version = 2;
  EXPECT_EQ(appendInputParamsForOp(v2), &appendInputParamsFromPackage);
  EXPECT_TRUE(isAppenderOpType("GroupQueryAttention"));
  EXPECT_FALSE(isAppenderOpType("Foo"));
}

uint64_t run(CoreRecorder&, object::PexilGraph& g, zelto::OpConfig c, std::vector<InputDef>& params) {
  std::vector<InputDef> extra;
  ZeltoTensor* scratch = nullptr;
  return appendInputParamsByRow(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, nullptr, c, params, extra,
                                scratch, nullptr, nullptr);
}

TEST(ParamAppenders, AnOpWithoutParametersWritesItsLines) {
  CoreRecorder core;
  object::PexilGraph g("g", 1, 0);
  std::vector<ZeltoParam> ignored = {scalar("x", 0x0132, 1)};
  zelto::OpConfig c = op("morv.nnops", "ElementWiseAdd", &ignored);
  std::vector<InputDef> params;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(run(core, g, c, params), 0u);
  EXPECT_TRUE(params.empty());
  EXPECT_TRUE(core.calls.empty());
  EXPECT_TRUE(log.contains(" <V> AppendInputParams_ElementWiseAdd begin\n"));
  EXPECT_TRUE(log.contains(" <V> AppendInputParams_ElementWiseAdd complete\n"));
}

TEST(ParamAppenders, Conv2dTakesItsParametersInOrderWithDefaults) {
  CoreRecorder core;
  object::PexilGraph g("g", 1, 0);
  std::vector<ZeltoParam> given = {scalar("pad_amount", 0x0132, 3), scalar("stride", 0x0132, 2),
                                   scalar("unknown", 0x0132, 9)};
  zelto::OpConfig c = op("morv.nnops", "Conv2d", &given);
  std::vector<InputDef> params;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(run(core, g, c, params), 0u);
  ASSERT_EQ(core.calls.size(), 5u);
  ASSERT_EQ(params.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(params[i], (InputDef{core.calls[i].id, 0}));
  EXPECT_EQ(core.calls[0].as<uint32_t>(), (std::vector<uint32_t>{2}));     // stride
  EXPECT_EQ(core.calls[1].as<uint32_t>(), (std::vector<uint32_t>{3}));     // pad_amount
  EXPECT_EQ(core.calls[2].as<uint32_t>(), (std::vector<uint32_t>{1}));     // group
  EXPECT_EQ(core.calls[3].as<uint32_t>(), (std::vector<uint32_t>{1, 1}));  // dilation
  EXPECT_EQ(core.calls[4].data, (std::vector<uint8_t>{0}));                // reuse_sparse_indices
  EXPECT_EQ(g.constData().at(params[3].src_id).name, "__Conv2d.dilation__synthetic_default__");
  EXPECT_TRUE(log.contains(" <V> Op Conv2d adding mandatory param stride\n"));
  EXPECT_TRUE(log.contains(" <V> Op Conv2d adding array param dilation\n"));
  EXPECT_TRUE(log.contains(" <V> AppendInputParams_Conv2d complete\n"));
}

TEST(ParamAppenders, MissingMandatoryStopsWithoutTheCompleteLine) {
  CoreRecorder core;
  object::PexilGraph g("g", 1, 0);
  zelto::OpConfig c = op("morv.nnops", "Argmax");
  std::vector<InputDef> params;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(run(core, g, c, params), 6000u);
  EXPECT_TRUE(params.empty());
  EXPECT_FALSE(log.contains(" <V> AppendInputParams_Argmax complete\n"));
}

TEST(ParamAppenders, AxisShimFollowsTheFirstInputsRank) {
  for (uint32_t rank : {2u, 4u}) {
    CoreRecorder core;
    object::PexilGraph g("g", 1, 0);
    std::vector<uint32_t> dims(rank, 3);
    ZeltoTensor input{};
    input.rank = rank;
    input.dimensions = dims.data();
    std::vector<ZeltoParam> given = {scalar("axis", 0x0132, 1)};
    zelto::OpConfig c = op("morv.nnops", "Argmax", &given, &input, 1);
    std::vector<InputDef> params;
    zp_test::OrmandLogCapture log(5);
    ASSERT_EQ(run(core, g, c, params), 0u);
    EXPECT_TRUE(log.contains(" <V> Op Argmax shim added for param axis\n"));
    ASSERT_EQ(params.size(), 2u);
    if (rank == 2) {
      ASSERT_EQ(core.calls.size(), 3u);
      EXPECT_EQ(core.calls[1].kind, CoreCall::kFixupAxis);
      EXPECT_EQ(core.calls[1].backfill, 2u);
      EXPECT_EQ(params[0], (InputDef{core.calls[1].id, 0}));
    } else {
      EXPECT_EQ(params[0], (InputDef{core.calls[0].id, 0}));
    }
    // No first input to size the shim by.
    zelto::OpConfig none = op("morv.nnops", "Argmax", &given);
    params.clear();
    EXPECT_EQ(run(core, g, none, params), 6004u);
  }
}

}  // namespace

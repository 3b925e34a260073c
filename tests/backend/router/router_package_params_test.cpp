// The generic appender over a registered package's parameter list: defaults
// of absent optional parameters, refusal of an absent mandatory one.
#include <gtest/gtest.h>

#include <vector>

#include "backend/objects/pexil_graph.h"
#include "backend/oppackage/op_package_manager.h"
#include "backend/oppackage/param_maps.h"
#include "backend/translate/param_inputs.h"
#include "op_package_fixture.h"
#include "tests/backend/translate/core_recorder.h"
#include "tests/support/ormand_log_capture.h"

namespace router_package_params_test {
namespace {

using zelto::ZeltoParam;
using zelto::pexil::InputDef;
using zp_test::CoreRecorder;

// The package's list, and not the op's, sets the order of the inputs: alpha first, then beta. The
// three parts pass the op's beta alone, then an alpha that cannot be made, then no parameters.
TEST(PackageParams, TheListOrdersDefaultsAndRefuses) {
  zelto::pexil::zeltoOpPackageManager m;
  m.setUnloadContext(0);
  // The unload context and function are set before registration so that unloadOpPackages at the
  // end has them.
  m.setUnloadOpPackageFn(&ormand_nn_unload_op_pkg);
  ASSERT_EQ(zp_test::registerFixture(m, "good").status, 0u);
  ASSERT_NE(m.getParamList("fixture.pkg", "OpA"), nullptr);
  CoreRecorder core;
  zelto::pexil::object::PexilGraph g("g", 1, 0);
  ZeltoParam beta{};
  beta.name = "beta";
  beta.scalarParam.dataType = 0x0132;
  beta.scalarParam.value = 9;
  std::vector<ZeltoParam> params = {beta};
  zelto::OpConfig c{};
  c.version = 1;
  c.name = "n";
  c.packageName = "fixture.pkg";
  c.typeName = "OpA";
  c.numOfParams = 1;
  c.params = params.data();
  std::vector<InputDef> inputs, extra;
  std::vector<uint32_t> scales, counts;
  ASSERT_EQ(zelto::pexil::appendInputParamsFromPackage(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, &m,
                                                       c, inputs, extra, nullptr, &scales, &counts),
            0u);
  ASSERT_EQ(core.calls.size(), 2u);
  EXPECT_EQ(core.calls[0].as<float>(), (std::vector<float>{1.5f}));  // the package's alpha
  EXPECT_EQ(core.calls[1].as<uint32_t>(), (std::vector<uint32_t>{9}));
  // Each parameter becomes one constant node and is referred to as output 0 of that node, in list
  // order.
  EXPECT_EQ(inputs, (std::vector<InputDef>{{core.calls[0].id, 0}, {core.calls[1].id, 0}}));
  // Scales and counts run parallel to inputs, one entry per parameter: here scale 0 and count 1
  // for both.
  EXPECT_EQ(scales, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 1}));

  // An alpha the op gives but that cannot be made (a FLOAT_16 scalar) is refused,
  // not replaced by the package's default.
  ZeltoParam alpha{};
  alpha.name = "alpha";
  alpha.scalarParam.dataType = 0x0216;
  alpha.scalarParam.value = 0x3C00;
  std::vector<ZeltoParam> refused = {alpha, beta};
  // Works on a copy so that c keeps its own parameter list for the last part.
  zelto::OpConfig withAlpha = c;
  withAlpha.numOfParams = 2;
  withAlpha.params = refused.data();
  // The appender adds to inputs, and the recorder keeps its calls, so both are emptied for the
  // checks that follow.
  inputs.clear();
  core.calls.clear();
  {
    zp_test::OrmandLogCapture alphaLog(5);
    EXPECT_EQ(zelto::pexil::appendInputParamsFromPackage(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g,
                                                         &m, withAlpha, inputs, extra, nullptr, nullptr, nullptr),
              6000u);
    EXPECT_TRUE(alphaLog.contains(" <E> Unable to add scalar param alpha\n"));
    EXPECT_TRUE(core.calls.empty());
    EXPECT_TRUE(inputs.empty());
  }

  // The count alone decides: params still points at beta, but with a count of 0 it is treated as
  // absent.
  c.numOfParams = 0;
  inputs.clear();
  core.calls.clear();
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(zelto::pexil::appendInputParamsFromPackage(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, &m,
                                                       c, inputs, extra, nullptr, nullptr, nullptr),
            6000u);
  EXPECT_TRUE(log.contains(" <E> Op fixture.pkg:OpA parameter beta not found\n"));
  // Alpha comes before beta and has a default, yet no constant was made for it: the refusal
  // precedes the first core call.
  EXPECT_TRUE(core.calls.empty());
  EXPECT_EQ(m.unloadOpPackages(), 0u);
  // These maps belong to no object of this test, so they are cleared by hand.
  zelto::pexil::clearPkgTmpMaps();
}

}  // namespace
}  // namespace router_package_params_test

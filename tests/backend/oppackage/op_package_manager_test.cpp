/*
 * Registers fixture packages with a zeltoOpPackageManager and then compares the manager's own
 * records with the state of the core registry and the log. Most tests go through registerFixture,
 * which returns a status, the package name and a validator, and then look at the op set, the
 * package count, the loaded names and the hand-over maps. The core registry and the hand-over maps
 * live outside the manager, so a test that leaves a package loaded would change the result of
 * later ones. The last tests skip registration and call the target parser, the interface accessor
 * and the parameter, per-channel and axis checks directly.
 */
#include "backend/oppackage/op_package_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backend/oppackage/param_maps.h"
#include "engine/graph/ops/op_package_registry.h"
#include "op_package_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace op_package_manager_test {
namespace {

using zelto::pexil::OpInfo;
using zelto::pexil::zeltoOpPackageManager;
using zp_test::fixturePath;
using zp_test::registerFixture;

// Gives each test a manager that can unload: registration is refused with 4007 while no unload
// function is set. The destructor unloads whatever the test left behind and empties the hand-over
// maps, because both outlive the manager and the next test expects to start with an empty core
// registry.
struct Manager : ::testing::Test {
  Manager() {
    m.setUnloadContext(0);
    m.setUnloadOpPackageFn(&ormand_nn_unload_op_pkg);
  }
  ~Manager() override {
    m.unloadOpPackages();
    zelto::pexil::clearPkgTmpMaps();
  }
  bool hasOp(const std::string& pkg, const std::string& op) {
    // An entry is identified by package, op and target together, so the lookup has to name the
    // PEXIL target as well.
    return m.getOpInfoSet().count(OpInfo{pkg, op, "PEXIL"}) != 0;
  }
  size_t opsOf(const std::string& pkg) {
    size_t n = 0;
    for (const OpInfo& o : m.getOpInfoSet()) n += o.packageName == pkg;
    return n;
  }
  // Declared before the manager, so it is destroyed after it and still captures lines logged while
  // the manager goes away.
  zp_test::OrmandLogCapture log{5};
  zeltoOpPackageManager m;
};

TEST(ManagerConstruction, HoldsTheDefaultOpsInByteOrder) {
  zeltoOpPackageManager m;
  // A reference and not a copy: the insert further down has to be visible through it for the
  // second size check to mean anything.
  const auto& set = m.getOpInfoSet();
  ASSERT_EQ(set.size(), 130u);
  EXPECT_EQ(set.begin()->typeName, "Argmax");
  EXPECT_EQ(set.rbegin()->typeName, "UnPack");
  std::vector<std::string> names;
  for (const OpInfo& o : set) {
    EXPECT_EQ(o.packageName, "morv.nnops");
    EXPECT_EQ(o.target, "PEXIL");
    names.push_back(o.typeName);
  }
  // This pair tells byte order from alphabetical order: 'T' (0x54) sorts before 'n' (0x6E), so
  // BatchToSpace comes first, while an order that ignores case would put Batchnorm first.
  auto at = std::find(names.begin(), names.end(), "BatchToSpace");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(*(at + 1), "Batchnorm");
  // The same package, op and target again is a duplicate, so the set stays at 130.
  m.getOpInfoSet().insert({"morv.nnops", "Argmax", "PEXIL"});
  EXPECT_EQ(set.size(), 130u);
  EXPECT_EQ(m.packageCount(), 0u);
  EXPECT_FALSE(m.unloaded());
}

// The whole default list, written out by hand in the order the set walks it:
// a name missing, misspelt or out of byte order changes what the host is told.
TEST(ManagerConstruction, TheDefaultOpsAreExactlyTheListedOnes) {
  const std::vector<std::string> expected = {
      "Argmax", "Argmin", "BatchToSpace", "Batchnorm", "Buffer", "Cast", "ChannelShuffle", "Concat", "Conv2d",
      "Conv3d", "Convert", "CreateSparse", "CumulativeSum", "DepthToSpace", "DepthWiseConv2d", "Dequantize",
      "DetectionOutput", "ElementWiseAbs", "ElementWiseAdd", "ElementWiseAnd", "ElementWiseAsin", "ElementWiseAtan",
      "ElementWiseBinary", "ElementWiseCeil", "ElementWiseCos", "ElementWiseDivide", "ElementWiseEqual",
      "ElementWiseExp", "ElementWiseFloor", "ElementWiseFloorDiv", "ElementWiseGreater", "ElementWiseGreaterEqual",
      "ElementWiseLess", "ElementWiseLessEqual", "ElementWiseLog", "ElementWiseMaximum", "ElementWiseMinimum",
      "ElementWiseMod", "ElementWiseMultiply", "ElementWiseMux", "ElementWiseNeg", "ElementWiseNeuron",
      "ElementWiseNot", "ElementWiseNotEqual", "ElementWiseOr", "ElementWisePower", "ElementWiseRound",
      "ElementWiseRsqrt", "ElementWiseSelect", "ElementWiseSign", "ElementWiseSin", "ElementWiseSquareRoot",
      "ElementWiseSquaredDifference", "ElementWiseSubtract", "ElementWiseUnary", "ElementWiseXor", "Elu",
      "ExpandDims", "ExtractGlimpse", "ExtractPatches", "FullyConnected", "Gather", "GatherElements", "GatherNd",
      "Gelu", "GetSparseIndices", "GetSparseValues", "GridSample", "GroupNorm", "GroupQueryAttention", "Gru",
      "HadamardTransform", "HardSwish", "InstanceNorm", "IsInf", "IsNan", "L2Norm", "LayerNorm", "LogSoftmax",
      "Logit", "Lrn", "Lstm", "MatMul", "MultiClassNms", "NonMaxSuppression", "NonZero", "Nv12ToRgb", "OneHot",
      "Pack", "Pad", "PoolAvg2d", "PoolAvg3d", "PoolMax2d", "Prelu", "Quantize", "RandomNormalLike",
      "RandomUniformLike", "ReduceMax", "ReduceMean", "ReduceMin", "ReduceSum", "Relu", "Relu1", "Relu6",
      "ReluMinMax", "Reshape", "Resize", "ResizeBilinear", "ResizeNearestNeighbor", "RmsNorm", "RoiAlign",
      "RotaryEmbedding", "ScatterElements", "ScatterNd", "Sigmoid", "Softmax", "SpaceToBatch", "SpaceToDepth",
      "SparseToDense", "Split", "Squeeze", "Stft", "StridedSlice", "Tanh", "Tile", "TopK", "Transpose",
      "TransposeConv2d", "TransposeConv3d", "UnPack"};
  // Checks the handwritten list itself first, so a slip in typing it shows up here and not as a
  // difference in the manager.
  ASSERT_EQ(expected.size(), 130u);
  zeltoOpPackageManager m;
  std::vector<std::string> names;
  for (const OpInfo& o : m.getOpInfoSet()) names.push_back(o.typeName);
  // Vector equality compares length and position as well as spelling, so a correct name in the
  // wrong place also fails.
  EXPECT_EQ(names, expected);
}

TEST_F(Manager, RegistersThroughTheCoreLoader) {
  // The plain success path, followed through every store that registration fills. Later tests
  // reuse this variant as their known good package.
  auto r = registerFixture(m, "good");
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(r.name, "fixture.pkg");
  EXPECT_NE(r.validator, nullptr);
  EXPECT_EQ(m.packageCount(), 1u);
  // Two names are in play: the core lists the library as fixture_good, while the package calls
  // itself fixture.pkg. Loaded names use the first, op and parameter lookups the second.
  EXPECT_EQ(m.loadedPackageNames(), (std::set<std::string>{"fixture_good"}));
  EXPECT_EQ(trisk::get_op_package_registry().size(), 1u);
  // Two listed ops (one repeated) give two entries.
  EXPECT_EQ(m.getOpInfoSet().size(), 132u);
  EXPECT_TRUE(hasOp("fixture.pkg", "OpA"));
  EXPECT_TRUE(hasOp("fixture.pkg", "OpB"));
  // Exact API versions: no compatibility warning.
  EXPECT_FALSE(log.contains("may have incompatible"));
  EXPECT_TRUE(log.contains(" <V> Version of the set of operations 1.2.3\n"));
  // The hand-over entries were taken.
  EXPECT_EQ(getPkgParamTmpMap().count("fixture.pkg"), 0u);
  EXPECT_EQ(getPkgParamAxesTmpMap().count("fixture.pkg"), 0u);
  EXPECT_EQ(getPkgPerChannelOpsTmpMap().count("fixture.pkg"), 0u);

  // The list keeps the order in which the package gave its parameters, so it is checked by index.
  // A null result means that there is no list, which covers an op without one (OpB) as well as a
  // null package or op name.
  const auto* list = m.getParamList("fixture.pkg", "OpA");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_FALSE((*list)[0].mandatory);
  EXPECT_EQ((*list)[1].name, "beta");
  EXPECT_EQ(m.getParamList("fixture.pkg", "OpB"), nullptr);
  EXPECT_EQ(m.getParamList(nullptr, "OpA"), nullptr);
  EXPECT_EQ(m.getParamList("fixture.pkg", nullptr), nullptr);
  // Axis parameters are looked up per package and parameter name, without an op, whereas
  // per-channel quantization is looked up per package and op.
  EXPECT_TRUE(m.isAxisParam("fixture.pkg", "axis"));
  EXPECT_FALSE(m.isAxisParam("fixture.pkg", "alpha"));
  EXPECT_TRUE(m.isPerChannelQuantizedOp("fixture.pkg", "OpB"));
  EXPECT_FALSE(m.isPerChannelQuantizedOp("fixture.pkg", "OpA"));
  // The record applied the backend's callback to the package.
  EXPECT_EQ(zp_test::fixtureCounter("good", "logInits"), 1);
}

// Unloading takes the package's two ops out of the set, from 132 back to the 130 defaults, and
// drops its parameter lists. The unloaded flag then stays up until another package registers.
TEST_F(Manager, UnloadKeepsTheDefaultsAndEndsTheSet) {
  ASSERT_EQ(registerFixture(m, "good").status, 0u);
  ASSERT_EQ(m.unloadOpPackages(), 0u);
  EXPECT_EQ(m.getOpInfoSet().size(), 130u);
  EXPECT_EQ(opsOf("morv.nnops"), 130u);
  EXPECT_EQ(m.packageCount(), 0u);
  EXPECT_TRUE(m.loadedPackageNames().empty());
  EXPECT_TRUE(m.unloaded());
  EXPECT_EQ(trisk::get_op_package_registry().size(), 0u);
  EXPECT_FALSE(zp_test::fixtureLoaded("good"));
  EXPECT_EQ(m.getParamList("fixture.pkg", "OpA"), nullptr);
  // The axis and per-channel stores outlive unloading.
  EXPECT_TRUE(m.isAxisParam("fixture.pkg", "axis"));

  // Cleared so that the line checked below can only come from the second unload, which has nothing
  // left to do and still answers 0.
  log.clear();
  EXPECT_EQ(m.unloadOpPackages(), 0u);
  EXPECT_TRUE(log.contains(" <V> zeltoOpPackageManager: OpPackge already unloaded.\n"));
  ASSERT_EQ(registerFixture(m, "good").status, 0u);
  EXPECT_FALSE(m.unloaded());
}

// Here the status is 0 although no record was made and the returned name is empty. Only the loaded
// name shows that the library is still in memory, so the package count alone cannot decide whether
// an unload has work to do.
TEST_F(Manager, AlreadyRegisteredAnswerLeavesTheNameForTheNextUnload) {
  auto r = registerFixture(m, "already");
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.name, "");
  EXPECT_NE(r.validator, nullptr);  // stored before init answered
  EXPECT_EQ(m.packageCount(), 0u);
  EXPECT_EQ(m.loadedPackageNames().count("fixture_already"), 1u);
  EXPECT_TRUE(log.contains("has already been registered"));
  ASSERT_TRUE(zp_test::fixtureLoaded("already"));
  // No records, but a loaded name: the unload still runs.
  EXPECT_EQ(m.unloadOpPackages(), 0u);
  EXPECT_TRUE(m.loadedPackageNames().empty());
  EXPECT_EQ(trisk::get_op_package_registry().size(), 0u);
  EXPECT_FALSE(zp_test::fixtureLoaded("already"));
}

// Starts from a manager that has already been unloaded, then loads a library that leaves a name
// but no record. An unload that trusted its earlier finished state or the record count would
// return early and leave the library in memory.
TEST_F(Manager, UnloadAfterAnUnloadedSetStillReachesANewName) {
  ASSERT_EQ(registerFixture(m, "good").status, 0u);
  ASSERT_EQ(m.unloadOpPackages(), 0u);
  ASSERT_EQ(registerFixture(m, "already").status, 0u);
  EXPECT_EQ(m.unloadOpPackages(), 0u);
  EXPECT_FALSE(zp_test::fixtureLoaded("already"));
}

// Refused packages are unloaded from the core again; each failure has its line.
TEST_F(Manager, RefusedPackagesAreUnloaded) {
  // One refusal: the fixture variant to register, the status it must return and a fragment of the
  // log line that explains it.
  struct Case {
    const char* variant;
    uint64_t status;
    const char* line;
  };
  const Case cases[] = {
      {"core_newer", 4008, "has newer API version than current SDK"},
      {"backend_newer", 4008, "has newer API version than current SDK"},
      {"patch1", 4008, "has unsupported ZELTO op package API version"},
      {"perchannel_q", 4007, "is not allowed to list per-channel quantized PEXIL core opsorders"},
      {"null_orders", 4007, "provided conflicting op parameter orders"},
  };
  // All cases run against the same manager, so anything one refused package leaves behind would
  // fail the checks of that round or upset the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    // The first two cases expect the same line, so without clearing, the second could pass on the
    // first one's output.
    log.clear();
    auto r = registerFixture(m, c.variant);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(m.packageCount(), 0u);
    EXPECT_EQ(trisk::get_op_package_registry().size(), 0u);
    EXPECT_FALSE(zp_test::fixtureLoaded(c.variant));
    EXPECT_EQ(opsOf("fixture.pkg"), 0u);
    // Entries left here could be taken over by the next package with the same name, so a refusal
    // has to empty the hand-over maps too.
    EXPECT_TRUE(getPkgParamTmpMap().empty());
    EXPECT_TRUE(getPkgPerChannelOpsTmpMap().empty());
    EXPECT_TRUE(getPkgParamAxesTmpMap().empty());
  }
  EXPECT_FALSE(m.isPerChannelQuantizedOp("zz.other", "Op"));
}

// An older API version is tolerated where a newer one is refused with 4008: the status is 0 and
// the mismatch only appears as a warning, which uses the loaded name and not the package's own.
TEST_F(Manager, OlderApiRegistersWithAWarning) {
  EXPECT_EQ(registerFixture(m, "older").status, 0u);
  EXPECT_TRUE(log.contains(
      " <W> op package registration API version check failed. shared object fixture_older may have incompatible "
      "ZELTO API and/or ZELTO PEXIL API\n"));
}

// The library file exists but has no provider under this name. That gives 4006, distinct from the
// 4005 of a file that cannot be loaded, and the library must not stay in memory.
TEST_F(Manager, MissingInterfaceProvider) {
  auto r = registerFixture(m, "good", "noSuchProvider");
  EXPECT_EQ(r.status, 4006u);
  EXPECT_TRUE(log.contains("got interface provider as nullptr"));
  EXPECT_FALSE(zp_test::fixtureLoaded("good"));
}

// The limit of 256 counts the terminating null. A name of 255 characters needs 256 bytes and
// passes; one more character makes the 257 quoted in the log line and is refused with 4007.
TEST_F(Manager, NameLengthLimit) {
  auto ok = registerFixture(m, "name255");
  EXPECT_EQ(ok.status, 0u);
  EXPECT_EQ(ok.name, std::string(255, 'p'));
  log.clear();
  auto refused = registerFixture(m, "name256");
  EXPECT_EQ(refused.status, 4007u);
  EXPECT_TRUE(log.contains(" <E> registerOpPackage: package name length 257 exceeds maximum length 256\n"));
  // Left loaded and listed for the next unload.
  EXPECT_TRUE(zp_test::fixtureLoaded("name256"));
  EXPECT_EQ(m.loadedPackageNames().count("fixture_name256"), 1u);
  // Unlike the refusals in RefusedPackagesAreUnloaded, this one does not unload at once, so the
  // listed name is what lets this call reach the library.
  EXPECT_EQ(m.unloadOpPackages(), 0u);
  EXPECT_FALSE(zp_test::fixtureLoaded("name256"));
}

// Packages may share a name as long as their parameter orders agree. The count of 2 after the twin
// shows that records are kept per registration and not per package name.
TEST_F(Manager, ConflictingDefaultsAreRefusedAndClearTheMaps) {
  ASSERT_EQ(registerFixture(m, "good").status, 0u);
  // Equal lists under the same package name pass.
  ASSERT_EQ(registerFixture(m, "twin").status, 0u);
  EXPECT_EQ(m.packageCount(), 2u);
  // An entry that belongs to no package in this test. Finding the map empty afterwards shows that
  // a conflict clears all of it and not just the refused package's share.
  getPkgParamAxesTmpMap()["unrelated"] = nullptr;
  auto r = registerFixture(m, "conflict");
  EXPECT_EQ(r.status, 4007u);
  EXPECT_TRUE(log.contains("provided conflicting op parameter orders"));
  EXPECT_EQ(zp_test::fixtureCounter("conflict", "terminates"), -1);  // unloaded
  EXPECT_TRUE(getPkgParamAxesTmpMap().empty());
  // The two packages registered earlier keep their records when a later one is refused.
  EXPECT_EQ(m.packageCount(), 2u);
}

TEST_F(Manager, NoUnloadFunctionRefusesRegistration) {
  // Built without setUnloadOpPackageFn, unlike the fixture's manager. Without that function a
  // package could not be taken out again, so registration answers 4007 and the core registry stays
  // empty.
  zeltoOpPackageManager bare;
  char name[256] = {};
  OpPackageValidateFn v = nullptr;
  EXPECT_EQ(bare.registerOpPackage(fixturePath("good").c_str(), zp_test::kFixtureProvider, nullptr, name, &v,
                                   &ormand_nn_get_default_pkg_name, &ormand_nn_load_op_pkg_handle_out),
            4007u);
  EXPECT_EQ(trisk::get_op_package_registry().size(), 0u);
  bare.setUnloadOpPackageFn(nullptr);
  EXPECT_TRUE(log.contains("ormand unload op package function pointer is set as nullptr"));
}

// When loading itself fails there is nothing to undo, so no loaded name may be recorded: a later
// unload would otherwise ask the core for a library it does not have.
TEST_F(Manager, MissingFileIsALoadFailure) {
  auto r = registerFixture(m, "does_not_exist");
  EXPECT_EQ(r.status, 4005u);
  EXPECT_TRUE(log.contains(" <E> registerOpPackage: failed to load OpPackage in OrmNN\n"));
  EXPECT_TRUE(m.loadedPackageNames().empty());
}

// Leaving out the validator output gives 4004, but by then the library has been loaded. The call
// does not undo the load, and the package waits for the next unload.
TEST_F(Manager, NullOutputArguments) {
  char name[256] = {};
  const std::string path = fixturePath("good");
  EXPECT_EQ(m.registerOpPackage(path.c_str(), zp_test::kFixtureProvider, nullptr, name, nullptr,
                                &ormand_nn_get_default_pkg_name, &ormand_nn_load_op_pkg_handle_out),
            4004u);
  EXPECT_TRUE(log.contains("validateOpConfigfPtr is nullptr"));
  // Still loaded, and gone with the next unload.
  EXPECT_TRUE(zp_test::fixtureLoaded("good"));
  EXPECT_EQ(m.unloadOpPackages(), 0u);
  EXPECT_FALSE(zp_test::fixtureLoaded("good"));
}

TEST_F(Manager, LogOperationsReachEveryPackage) {
  // The order of these two registrations matters: the package whose log calls fail has to come
  // first, so that the second shows whether the walk went on after the failure.
  ASSERT_EQ(registerFixture(m, "log_fail").status, 0u);
  ASSERT_EQ(registerFixture(m, "good").status, 0u);
  EXPECT_EQ(m.logSetLevel(3), 0u);
  EXPECT_EQ(zp_test::fixtureCounter("good", "lastLevel"), 3);
  // The first package refuses log termination, the last accepts it: the
  // first failure is the answer, and both were visited.
  EXPECT_EQ(m.logTerminate(), 77u);
  EXPECT_EQ(zp_test::fixtureCounter("good", "logTerminates"), 1);
  EXPECT_TRUE(log.contains(" <E> op package fixture.logfail log termination failed.\n"));
  // 3000 from the first package stops the walk.
  EXPECT_EQ(m.logInitialize(&zp_test::OrmandLogCapture::callback, 4), 3000u);
  EXPECT_TRUE(log.contains(" <W> op package fixture.logfail log already initialized.\n"));
}

TEST_F(Manager, ClearFunctionsOfAFailedPackageAreCalled) {
  // A provider that is missing makes the clean-up run the package's clear functions.
  void* h = nullptr;
  char name[256] = {};
  // Loads straight through the core, so the manager knows nothing of this library and only the
  // handle is available. The core fills in the name that the unload at the end needs.
  ASSERT_EQ(ormand_nn_load_op_pkg_handle_out(name, 256, fixturePath("good").c_str(), &h), 0);
  zeltoOpPackageManager::clearPackageStorage(h);
  EXPECT_EQ(zp_test::fixtureCounter("good", "clears"), 1);
  // The fixture's destructor only unloads what its manager has loaded, so this library has to be
  // released by hand.
  ormand_nn_unload_op_pkg(0, name);
}

TEST(ParseOpPackageTarget, Table) {
  // A value that is no valid target number, so a call that leaves the output alone can be told
  // from one that sets it.
  uint32_t out = 9;
  const char* target = nullptr;
  // A null target is accepted and replaced by the text DEFAULT, while the number is left for the
  // caller, hence still 9.
  EXPECT_TRUE(zelto::pexil::parseOpPackageTarget(out, &target));
  EXPECT_STREQ(target, "DEFAULT");
  EXPECT_EQ(out, 9u);
  target = "CPU";
  EXPECT_TRUE(zelto::pexil::parseOpPackageTarget(out, &target));
  EXPECT_EQ(out, 1u);
  target = "PEXIL";
  EXPECT_TRUE(zelto::pexil::parseOpPackageTarget(out, &target));
  EXPECT_EQ(out, 2u);
  // Matching is case-sensitive, so lower case is an unknown target and gives false.
  target = "cpu";
  EXPECT_FALSE(zelto::pexil::parseOpPackageTarget(out, &target));
}

// The accessor hands out the function only for major 1 and minor 4. The patch number is ignored,
// so 1.4.7 works, while 1.5 and the zeroed version 0.0 give null, as does a null interface.
TEST(InterfaceAccessors, DemandVersionOnePointFour) {
  OpPackageInterface t{};
  t.init = [](void*) -> uint64_t { return 0; };
  EXPECT_EQ(zelto::pexil::getInit(nullptr), nullptr);
  EXPECT_EQ(zelto::pexil::getInit(&t), nullptr);
  t.major = 1;
  t.minor = 4;
  t.patch = 7;
  EXPECT_EQ(zelto::pexil::getInit(&t), t.init);
  t.minor = 5;
  EXPECT_EQ(zelto::pexil::getInit(&t), nullptr);
}

// ---- parameter-order checks ----

int defaultName(char* buffer, uint32_t size) { return ormand_nn_get_default_pkg_name(buffer, size); }
// Stands in for a core that cannot tell its default package name. The 7 has to reappear in the log
// line as err = 7.
int failingName(char*, uint32_t) { return 7; }

// Builds a default value. The float is stored whatever the data type says, so two parameters can
// hold the same number and differ in type alone.
OpConfigParam scalar(uint32_t dataType, float v, uint32_t type = 0) {
  OpConfigParam p{};
  p.paramType = type;
  p.dataType = dataType;
  p.value.floatValue = v;
  return p;
}

TEST_F(Manager, ParamOrderValidity) {
  // Registration stores the list that every candidate below is compared with.
  ASSERT_EQ(registerFixture(m, "good").status, 0u);  // alpha optional (0x232, 1.5), beta mandatory
  OpConfigParam same = scalar(0x232, 1.5f), posZero = scalar(0x232, 0.0f);
  OpConfigParam otherType = scalar(0x216, 1.5f), tensor = scalar(0x232, 1.5f, 1);
  OpConfigParam nan = scalar(0x232, std::numeric_limits<float>::quiet_NaN());
  auto check = [&](std::vector<ParamOrderEntry> list) {
    // Keys join package and op with two colons. The 11 passed next is the length of fixture.pkg
    // without its terminator.
    PackageParamOrderStorageMap p{{"fixture.pkg::OpA", std::move(list)}};
    return m.checkParamOrderValidity("fixture.pkg", 11, &p, &defaultName);
  };
  EXPECT_TRUE(check({{"alpha", false, &same}, {"beta", true, nullptr}}));
  // Defaults of a mandatory entry are not compared.
  EXPECT_TRUE(check({{"alpha", false, &same}, {"beta", true, &otherType}}));
  // From here each candidate breaks one rule: another data type, another parameter type, a missing
  // default, a changed mandatory flag, a list that is too short, a different name and finally a
  // NaN default.
  EXPECT_FALSE(check({{"alpha", false, &otherType}, {"beta", true, nullptr}}));
  EXPECT_FALSE(check({{"alpha", false, &tensor}, {"beta", true, nullptr}}));
  EXPECT_FALSE(check({{"alpha", false, nullptr}, {"beta", true, nullptr}}));
  EXPECT_FALSE(check({{"alpha", true, &same}, {"beta", true, nullptr}}));
  EXPECT_FALSE(check({{"alpha", false, &same}}));
  EXPECT_FALSE(check({{"alpha", false, &same}, {"gamma", true, nullptr}}));
  EXPECT_FALSE(check({{"alpha", false, &nan}, {"beta", true, nullptr}}));
  // Another op of the package conflicts with nothing.
  PackageParamOrderStorageMap other{{"fixture.pkg::OpZ", {{"x", false, &nan}}}};
  EXPECT_TRUE(m.checkParamOrderValidity("fixture.pkg", 11, &other, &defaultName));
  PackageParamOrderStorageMap a{{"fixture.pkg::OpA", {{"alpha", false, &posZero}, {"beta", true, nullptr}}}};
  EXPECT_FALSE(m.checkParamOrderValidity("fixture.pkg", 11, &a, &defaultName));  // 0 against 1.5
  // A null map is an error, but an empty one passes even without a name function, since it has no
  // entries to check. With entries present, a missing or failing name function means refusal.
  EXPECT_FALSE(m.checkParamOrderValidity("fixture.pkg", 11, nullptr, &defaultName));
  PackageParamOrderStorageMap empty;
  EXPECT_TRUE(m.checkParamOrderValidity("fixture.pkg", 11, &empty, nullptr));
  EXPECT_FALSE(m.checkParamOrderValidity("fixture.pkg", 11, &other, nullptr));
  EXPECT_FALSE(m.checkParamOrderValidity("fixture.pkg", 11, &other, &failingName));
  EXPECT_TRUE(log.contains(" <E> zeltoOpPackageManager: failed to get default op package name, err = 7\n"));
  // The default package "q" cannot list parameter orders.
  EXPECT_FALSE(m.checkParamOrderValidity("q", 1, &other, &defaultName));
}

// Defaults compare as 32-bit floats between packages of one name.
TEST_F(Manager, DefaultsCompareAsFloats) {
  ASSERT_EQ(registerFixture(m, "zero").status, 0u);
  // The two zeros differ in their sign bit, so a bytewise comparison would refuse this package.
  EXPECT_EQ(registerFixture(m, "negzero").status, 0u);  // -0 equals +0
  ASSERT_EQ(registerFixture(m, "nan_a").status, 0u);
  // Because NaN is unequal even to itself, a package with a NaN default cannot be joined by a
  // second one that lists the same default.
  EXPECT_EQ(registerFixture(m, "nan_b").status, 4007u);  // NaN equals nothing
}

TEST_F(Manager, PerChannelAndAxisInserts) {
  // The set is walked in order, so a::x comes before the refused q::Conv. That a::x is still
  // unknown afterwards shows that nothing is stored unless every entry is acceptable.
  std::set<std::string> refused = {"a::x", "q::Conv"};
  EXPECT_EQ(m.insertPerChannelQuantOps(&refused, &defaultName), -1);
  EXPECT_FALSE(m.isPerChannelQuantizedOp("a", "x"));
  // The name qq starts with the default package name q but is a different package, so the whole
  // part before the colons has to be compared.
  std::set<std::string> ok = {"a::x", "qq::y"};
  EXPECT_EQ(m.insertPerChannelQuantOps(&ok, &defaultName), 0);
  EXPECT_TRUE(m.isPerChannelQuantizedOp("qq", "y"));
  EXPECT_EQ(m.insertPerChannelQuantOps(nullptr, nullptr), 0);
  std::set<std::string> empty;
  EXPECT_EQ(m.insertPerChannelQuantOps(&empty, nullptr), 0);
  EXPECT_EQ(m.insertPerChannelQuantOps(&ok, nullptr), -1);

  std::set<std::string> axes = {"axis", "dim"};
  // No status is checked here; the refusal for the default package q shows only in the lookup that
  // follows.
  m.insertAxisParams("q", 1, &axes, &defaultName);
  EXPECT_FALSE(m.isAxisParam("q", "axis"));
  m.insertAxisParams("pk", 2, &axes, &defaultName);
  EXPECT_TRUE(m.isAxisParam("pk", "dim"));
  log.clear();
  // An empty set does not excuse a missing name function here, whereas the per-channel insert
  // above accepts that combination with 0.
  m.insertAxisParams("pk", 2, &empty, nullptr);
  EXPECT_TRUE(log.contains("when insert axis params since ormand function pointer is nullptr"));
}

}  // namespace
}  // namespace op_package_manager_test

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/oppackage/op_package_manager.h"
#include "backend/oppackage/param_maps.h"
#include "op_package_fixture.h"
#include "ormand_nn.h"
#include "ormand_nn_op_pkg.h"
#include "tests/support/ormand_log_capture.h"

namespace op_package_from_binary_test {
namespace {

using zelto::pexil::zeltoOpPackageManager;

std::vector<char> fixtureBytes(const std::string& variant) {
  std::ifstream in(zp_test::fixturePath(variant), std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

int g_loadCalls = 0;
int countingLoad(char* name, uint32_t size, const void* image, uint32_t length, void** handle) {
  ++g_loadCalls;
  return ormand_nn_load_op_pkg_buf_handle_out(name, size, image, length, handle);
}
int loadWithoutHandle(char*, uint32_t, const void*, uint32_t, void** handle) {
  *handle = nullptr;
  return 0;
}

struct FromBinary : ::testing::Test {
  FromBinary() {
    m.setUnloadContext(0);
    m.setUnloadOpPackageFn(&ormand_nn_unload_op_pkg);
    g_loadCalls = 0;
  }
  ~FromBinary() override {
    m.unloadOpPackages();
    zelto::pexil::clearPkgTmpMaps();
  }
  zp_test::OrmandLogCapture log{5};
  zeltoOpPackageManager m;
  char name[256] = {};
  OpPackageValidateFn validate = nullptr;
};

TEST_F(FromBinary, RegistersTheFixtureFromItsBytes) {
  const std::vector<char> bytes = fixtureBytes("good");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(m.registerOpPackageFromBinary(bytes.data(), bytes.size(), zp_test::kFixtureProvider, nullptr, name,
                                          &validate, &ormand_nn_get_default_pkg_name, &countingLoad),
            0u);
  EXPECT_EQ(g_loadCalls, 1);
  EXPECT_NE(validate, nullptr);
  EXPECT_GT(std::string(name).size(), 0u);
  EXPECT_EQ(m.packageCount(), 1u);
  EXPECT_EQ(m.loadedPackageNames().size(), 1u);
  EXPECT_TRUE(log.contains(" <V> registerOpPackageFromBinary: loaded op package: "));
}

TEST_F(FromBinary, Refusals) {
  const std::vector<char> bytes = fixtureBytes("good");
  EXPECT_EQ(m.registerOpPackageFromBinary(bytes.data(), 0, zp_test::kFixtureProvider, nullptr, name, &validate,
                                          &ormand_nn_get_default_pkg_name, &countingLoad),
            4004u);
  EXPECT_TRUE(log.contains(" <E> registerOpPackageFromBinary: null buffer or zero size\n"));
  EXPECT_EQ(m.registerOpPackageFromBinary(nullptr, 10, zp_test::kFixtureProvider, nullptr, name, &validate,
                                          &ormand_nn_get_default_pkg_name, &countingLoad),
            4004u);
  // A size the loader's 32-bit length cannot carry.
  EXPECT_EQ(m.registerOpPackageFromBinary(bytes.data(), 0x100000000ull + bytes.size(), zp_test::kFixtureProvider,
                                          nullptr, name, &validate, &ormand_nn_get_default_pkg_name, &countingLoad),
            4004u);
  EXPECT_EQ(g_loadCalls, 0);
  EXPECT_EQ(m.registerOpPackageFromBinary(bytes.data(), bytes.size(), zp_test::kFixtureProvider, nullptr, name,
                                          &validate, &ormand_nn_get_default_pkg_name, &loadWithoutHandle),
            4005u);
  EXPECT_TRUE(log.contains(" <E> registerOpPackageFromBinary: failed to load OpPackage from buffer in OrmNN\n"));
  EXPECT_TRUE(m.loadedPackageNames().empty());
  // Without an unload function: 4007 before the buffer is looked at.
  zeltoOpPackageManager bare;
  EXPECT_EQ(bare.registerOpPackageFromBinary(nullptr, 0, zp_test::kFixtureProvider, nullptr, name, &validate,
                                             &ormand_nn_get_default_pkg_name, &countingLoad),
            4007u);
  EXPECT_TRUE(log.contains(" <E> registerOpPackageFromBinary: cannot register OpPackage, ormand unload OpPackage "
                           "function pointer is not set yet!\n"));
  EXPECT_EQ(g_loadCalls, 0);
}

}  // namespace
}  // namespace op_package_from_binary_test

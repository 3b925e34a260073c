// The op-package functions of the interface over the real registry and loader,
// and setting a graph option by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "engine/graph/ops/op_package_registry.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/ops/package_names.h"
#include "ormand_nn.h"
#include "tests/support/log_capture.h"

namespace op_pkg_test {
namespace {

std::string pkg(const char* name) { return std::string(CORE_OP_PKG_DIR) + "/core_op_pkg_" + name + ".so"; }

// An unreadable file gives an empty vector, so a caller should check for that before handing the
// bytes on.
std::vector<char> bytesOf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// RTLD_NOLOAD returns a handle only if the library is already in the process, but that handle
// still counts as a reference. It is closed at once, as otherwise the probe itself would keep the
// library loaded and later checks would be wrong.
bool loaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(OpPkgInterface, DefaultPackageName) {
  zp_test::LogCapture log(0);
  char buf[4] = {'x', 'x', 'x', 'x'};
  // Two bytes are just enough for "q" and its terminator.
  EXPECT_EQ(ormand_nn_get_default_pkg_name(buf, 2), 0);
  EXPECT_STREQ(buf, "q");
  // One byte has room for the terminator only: the call fails but still leaves a valid empty
  // string.
  EXPECT_EQ(ormand_nn_get_default_pkg_name(buf, 1), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_TRUE(log.contains("Truncation occurred when copying package name to buffer"));
  buf[0] = 'z';
  // With size 0 not even a terminator may be written, which the 'z' put there beforehand shows.
  EXPECT_EQ(ormand_nn_get_default_pkg_name(buf, 0), -1);
  EXPECT_EQ(buf[0], 'z');
}

TEST(OpPkgInterface, LoadFromAFileTwice) {
  char name[64] = {};
  void* h = nullptr;
  ASSERT_EQ(ormand_nn_load_op_pkg_handle_out(name, sizeof name, pkg("named").c_str(), &h), 0);
  EXPECT_STREQ(name, "core.pkg");
  EXPECT_NE(h, nullptr);
  void* again = nullptr;
  char second[64] = {};
  ASSERT_EQ(ormand_nn_load_op_pkg_handle_out(second, sizeof second, pkg("named").c_str(), &again), 0);
  EXPECT_STREQ(second, "core.pkg");
  // Loading the same file again hands back the first handle and adds no second registry entry.
  EXPECT_EQ(again, h);
  // The registry is shared by the tests of this process, and several of them check its exact size.
  // Each test therefore has to unload what it loaded.
  auto& registry = trisk::get_op_package_registry();
  EXPECT_EQ(registry.size(), 1u);
  auto trace = registry.get_trace_info();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].path, pkg("named"));
  EXPECT_EQ(trace[0].name, "core.pkg");
  EXPECT_NE(trace[0].init_address, 0u);
  auto teardowns = reinterpret_cast<int (*)()>(dlsym(h, "core_pkg_teardowns"));
  ASSERT_NE(teardowns, nullptr);
  // One unload undoes both loads: the entry goes and the library leaves the process.
  EXPECT_EQ(ormand_nn_unload_op_pkg(0, "core.pkg"), 0);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(loaded(pkg("named")));
  EXPECT_EQ(ormand_nn_unload_op_pkg(0, "core.pkg"), 0);  // unknown: still 0
}

TEST(OpPkgInterface, RefusedLoads) {
  zp_test::LogCapture log(0);
  char name[64] = "untouched";
  // A made-up handle and a preset name show that a failed load leaves both of the caller's outputs
  // alone.
  void* h = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(ormand_nn_load_op_pkg_handle_out(name, sizeof name, "/no/such/package.so", &h), -1);
  EXPECT_TRUE(log.contains("Unable to load op pkg /no/such/package.so"));
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1234));
  log.clear();
  EXPECT_EQ(ormand_nn_load_op_pkg_handle_out(name, sizeof name, pkg("noinit").c_str(), &h), -1);
  EXPECT_TRUE(log.contains("Unable to find the op package initialization function op_pkg_init in op package"));
  // This library could be opened and failed only at the lookup of its init function, so the loader
  // has to close it again on that path.
  EXPECT_FALSE(loaded(pkg("noinit")));
  log.clear();
  EXPECT_EQ(ormand_nn_load_op_pkg_handle_out(name, sizeof name, pkg("empty").c_str(), &h), -1);
  EXPECT_TRUE(log.contains("Package name null or empty."));
  EXPECT_FALSE(loaded(pkg("empty")));
  EXPECT_EQ(trisk::get_op_package_registry().size(), 0u);
}

// A file package stays registered although the call returns -1 and gives no handle, so the caller
// can still unload it, by its full name.
TEST(OpPkgInterface, CutNameLeavesAFilePackageLoaded) {
  zp_test::LogCapture log(0);
  char name[8] = {};
  void* h = nullptr;
  EXPECT_EQ(ormand_nn_load_op_pkg_handle_out(name, sizeof name, pkg("long").c_str(), &h), -1);
  // Eight bytes hold seven characters of "core.long.package.name" and the terminator.
  EXPECT_STREQ(name, "core.lo");
  EXPECT_TRUE(log.contains("Truncation occurred when copying package name to buffer"));
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(loaded(pkg("long")));
  // The registry keeps the whole name, so the cut one in the buffer would not find the package.
  EXPECT_EQ(ormand_nn_unload_op_pkg(0, "core.long.package.name"), 0);
  EXPECT_FALSE(loaded(pkg("long")));
}

TEST(OpPkgInterface, LoadFromMemory) {
  zp_test::LogCapture log(0);
  std::vector<char> image = bytesOf(pkg("named"));
  ASSERT_FALSE(image.empty());
  char name[64] = {};
  void* h = nullptr;
  ASSERT_EQ(ormand_nn_load_op_pkg_buf_handle_out(name, sizeof name, image.data(), uint32_t(image.size()), &h), 0);
  EXPECT_STREQ(name, "core.pkg");
  EXPECT_NE(h, nullptr);
  auto trace = trisk::get_op_package_registry().get_trace_info();
  ASSERT_EQ(trace.size(), 1u);
  // rfind with position 0 tests for a prefix; what follows the '@' is left unchecked.
  EXPECT_EQ(trace[0].path.rfind("<op_pkg_buffer@", 0), 0u);
  // A package from memory records no init address, unlike the one loaded from a file above.
  EXPECT_EQ(trace[0].init_address, 0u);
  EXPECT_EQ(ormand_nn_unload_op_pkg(0, "core.pkg"), 0);

  // A name that does not fit unloads a package from memory again.
  std::vector<char> longImage = bytesOf(pkg("long"));
  char small[4] = {};
  EXPECT_EQ(ormand_nn_load_op_pkg_buf_handle_out(small, sizeof small, longImage.data(), uint32_t(longImage.size()),
                                                 &h),
            -1);
  // This differs from a file package, which stays loaded when its name is cut.
  EXPECT_EQ(trisk::get_op_package_registry().size(), 0u);
  // The pointer is valid here, so the zero size alone causes the refusal.
  EXPECT_EQ(ormand_nn_load_op_pkg_buf_handle_out(name, sizeof name, image.data(), 0, &h), -1);
  EXPECT_TRUE(log.contains("Unable to load op pkg from buffer: null buffer or zero size"));
}

TEST(OpPkgInterface, RegisterAnOpenedLibrary) {
  zp_test::LogCapture log(0);
  EXPECT_EQ(ormand_nn_register_op_pkg(nullptr), -1);
  EXPECT_TRUE(log.contains("Error registering op package."));
  void* h = dlopen(pkg("named").c_str(), RTLD_NOW);
  ASSERT_NE(h, nullptr);
  // Registering a handle the caller opened adds no registry entry, so the unload by name has
  // nothing to find and the test closes the library itself.
  EXPECT_EQ(ormand_nn_register_op_pkg(h), 0);
  EXPECT_EQ(trisk::get_op_package_registry().size(), 0u);  // no entry kept
  dlclose(h);
  EXPECT_EQ(ormand_nn_clear_pkg_ops_in_op_maps(), 0);
}

TEST(OpNamePackagePart, Table) {
  using trisk::op_name_package_part;
  EXPECT_EQ(op_name_package_part("pkg::Conv"), std::optional<std::string_view>("pkg"));
  // An empty result means a well-formed name without a package, while nullopt means a malformed
  // one: an empty part on either side of the separator, or more than one separator.
  EXPECT_EQ(op_name_package_part("Conv"), std::optional<std::string_view>(""));
  EXPECT_EQ(op_name_package_part("::Conv"), std::nullopt);
  EXPECT_EQ(op_name_package_part("pkg::"), std::nullopt);
  EXPECT_EQ(op_name_package_part("pkg::a::b"), std::nullopt);
  // Joining does not check the op name. The result has two separators, a form that
  // op_name_package_part refuses.
  EXPECT_EQ(trisk::combine_pkg_op_name("q", "x::y"), "q::x::y");
  trisk::pkg_param_map_t map;
  EXPECT_NE(trisk::add_to_param_map(map, "op"), nullptr);
  // A name already in the map gives null, so the caller can tell a duplicate from a new entry.
  EXPECT_EQ(trisk::add_to_param_map(map, "op"), nullptr);
}

TEST(OpPkgInterface, TheSupportFunctionsForRunTimeCallers) {
  void* f[6] = {};
  EXPECT_EQ(omv3_load_op_package_functions(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5]), 0);
  EXPECT_EQ(f[0], reinterpret_cast<void*>(&trisk::combine_pkg_op_name));
  EXPECT_EQ(f[1], reinterpret_cast<void*>(&trisk::get_default_pkg_name));
  EXPECT_EQ(f[2], reinterpret_cast<void*>(&trisk::clear_pkg_ops_in_op_maps));
  EXPECT_EQ(f[3], reinterpret_cast<void*>(&trisk::record_package_name));
  EXPECT_EQ(f[4], reinterpret_cast<void*>(&trisk::register_package_ops));
  EXPECT_EQ(f[5], reinterpret_cast<void*>(&trisk::clear_pkg_op_tmp_map));
  // The void pointer carries no type, so this cast must match the real signature of
  // combine_pkg_op_name; the compiler can't check it.
  auto combine = reinterpret_cast<std::string (*)(char const*, char const*)>(f[0]);
  EXPECT_EQ(combine("q", "x::y"), "q::x::y");
  // Null is accepted for the out pointers, and the call still succeeds.
  EXPECT_EQ(omv3_load_op_package_functions(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(RegisterPackageOps, SkipsOpsOfOtherPackages) {
  zp_test::LogCapture log(0);
  trisk::op_reg_parms parms{nullptr, nullptr, nullptr, {}};
  // Indexing creates the entry for "pkg". The registration below removes that entry, so this
  // reference must not be used after it.
  auto& list = trisk::get_pkg_op_tmp_map()["pkg"];
  list.push_back(std::make_unique<trisk::PackageOpStorageBase>("other::Mul", "other::Mul@", true, parms, ""));
  // The op names package "other" while the list belongs to "pkg", so it is skipped with a log
  // line, and the pending list is dropped all the same.
  trisk::register_package_ops("pkg", 3);
  EXPECT_TRUE(log.contains("Invalid op definition other::Mul for package pkg. Skipping this op registration."));
  EXPECT_EQ(trisk::get_pkg_op_tmp_map().count("pkg"), 0u);
  trisk::register_package_ops("none", 4);  // nothing there: nothing happens
}

using SetOption = api_test::ApiTest;

TEST_F(SetOption, SetsANamedOptionOfALoadedGraph) {
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(zp_test::SampleGraph{}, &h), 0);
  EXPECT_EQ(ormand_nn_set_option(env, h, "run_trace_size", "16"), 0);
  // The value is passed as text and has to arrive in the graph's options as the number 16.
  EXPECT_EQ(api_test::as_graph(h)->options.run_trace_size, 16);
  EXPECT_NE(ormand_nn_set_option(env, h, "no_such_option", "1"), 0);
  EXPECT_EQ(ormand_nn_set_option(env, h, nullptr, "1"), -1);
  zp_test::LogCapture log(0);
  EXPECT_EQ(ormand_nn_set_option(env, nullptr, "O", "1"), -1);
  EXPECT_TRUE(log.contains("853::ERROR:No graph specified."));
  EXPECT_EQ(ormand_nn_set_option(0, h, "O", "1"), -1);  // no environment
}

}  // namespace
}  // namespace op_pkg_test

namespace op_pkg_test {
namespace {

// Even with no room for a terminator the package is loaded and registered, so the test must unload
// it by name or the registry would not be empty at the end.
TEST(OpPkgInterface, ANameBufferOf0BytesAndAnUnknownUnload) {
  zp_test::LogCapture log(0);
  char name[4] = {'#', '#', '#', '#'};
  void* h = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(ormand_nn_load_op_pkg_handle_out(name, 0, pkg("named").c_str(), &h), -1);
  // The match includes the source tag and number in front of the message, so a change to either
  // fails this test.
  EXPECT_TRUE(log.contains("c_interface:2193::ERROR:Truncation occurred when copying package name to buffer"));
  EXPECT_EQ(name[0], '#') << "nothing written";
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1234)) << "no handle written";
  EXPECT_TRUE(loaded(pkg("named"))) << "a file package stays loaded";
  EXPECT_EQ(ormand_nn_unload_op_pkg(0, "core.pkg"), 0);
  EXPECT_EQ(ormand_nn_unload_op_pkg(0, "no.such.package"), 0);
  // A null name is answered like an unknown one, with 0 and no change to the registry.
  EXPECT_EQ(ormand_nn_unload_op_pkg(0, nullptr), 0);
  EXPECT_EQ(trisk::get_op_package_registry().size(), 0u);
}

}  // namespace
}  // namespace op_pkg_test

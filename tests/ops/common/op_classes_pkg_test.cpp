// A package built on the engine's op classes, loaded by the op-package
// registry from a path and from a memory image: its load-time storage
// objects become ops (those of its own name), and graphs naming them run
// through the exported interface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_package_registry.h"
#include "engine/serial/class_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"
#include "tests/support/sample_graph.h"

namespace ops_int_test {
namespace op_classes_pkg_test {
namespace {

std::string pkg_path() { return std::string(OP_CLASSES_PKG_DIR) + "/op_classes_pkg.so"; }

bool library_open(std::string const& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// The op class keys registered under the op's name.
std::vector<std::string> keys_of(std::string const& op) {
  std::vector<std::string> keys;
  for (auto const& [key, info] : trisk::op_deserializer_map())
    if (key.rfind(op + "@", 0) == 0) keys.emplace_back(key);
  return keys;
}

OpTensor u8(std::vector<uint8_t> v) {
  OpTensor t;
  t.tag = "fB";
  t.dims = {1, 1, 1, static_cast<uint32_t>(v.size())};
  t.elements = std::move(v);
  return t;
}

// The byte-wise reference of an op over a and b.
std::vector<uint8_t> reference(std::vector<uint8_t> const& a, std::vector<uint8_t> const& b, char op) {
  std::vector<uint8_t> y(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    y[i] = static_cast<uint8_t>(op == '+' ? a[i] + b[i] : op == '-' ? a[i] - b[i] : a[i] * b[i]);
  return y;
}

const std::vector<uint8_t> kA = {0, 1, 2, 100, 200, 255, 255, 7};
const std::vector<uint8_t> kB = {0, 255, 3, 100, 100, 1, 255, 9};

// Loads happened: the package's own ops are registered, other::Mul is not;
// graphs of pkg::Add and pkg::Sub give the reference; the package stays
// while they are loaded and goes with its ops after.
void check_loaded_package() {
  auto add = keys_of("pkg::Add"), sub = keys_of("pkg::Sub");
  ASSERT_EQ(add.size(), 1u);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_TRUE(keys_of("other::Mul").empty());
  EXPECT_TRUE(trisk::op_deserializer_map().at(add[0]).package_op);
  auto& registry = trisk::get_op_package_registry();
  {
    OpRunner runner;
    auto r = runner.run(add[0], {u8(kA), u8(kB)}, u8(std::vector<uint8_t>(kA.size())));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, reference(kA, kB, '+'));
    r = runner.run(sub[0], {u8(kA), u8(kB)}, u8(std::vector<uint8_t>(kA.size())));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, reference(kA, kB, '-'));
    zp_test::LogCapture log(0);
    EXPECT_FALSE(registry.unload_package("pkg"));
    EXPECT_TRUE(log.contains("Unable to unload package pkg: a loaded graph holds one of its ops"));
  }
  EXPECT_TRUE(registry.unload_package("pkg"));
  EXPECT_TRUE(keys_of("pkg::Add").empty());
  EXPECT_TRUE(keys_of("pkg::Sub").empty());
  EXPECT_EQ(registry.size(), 0u);
}

TEST(OpClassesPackage, LoadsFromAPathAndItsOpsRunInGraphs) {
  auto& registry = trisk::get_op_package_registry();
  zp_test::LogCapture log(0);
  registry.add_pending_path(pkg_path());
  auto names = registry.load_package();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"pkg"});
  EXPECT_TRUE(log.contains("Invalid op definition other::Mul for package pkg. Skipping this op registration."));
  auto trace = registry.get_trace_info();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].path, pkg_path());
  EXPECT_EQ(trace[0].name, "pkg");
  void* h = dlopen(pkg_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(trace[0].init_address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dlsym(h, "op_pkg_init"))));
  dlclose(h);
  check_loaded_package();
  EXPECT_FALSE(library_open(pkg_path()));
}

TEST(OpClassesPackage, LoadsFromAMemoryImage) {
  std::ifstream f(pkg_path(), std::ios::binary);
  std::vector<char> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(image.empty());
  auto& registry = trisk::get_op_package_registry();
  zp_test::LogCapture log(0);
  auto names = registry.load_package_from_buffer(image.data(), image.size());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"pkg"});
  EXPECT_TRUE(log.contains("Invalid op definition other::Mul for package pkg. Skipping this op registration."));
  auto trace = registry.get_trace_info();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].path.rfind("<op_pkg_buffer@", 0), 0u);
  EXPECT_EQ(trace[0].init_address, 0u);  // recorded for loads from a file
  check_loaded_package();
}

// Name and signature queries on one thread while another loads and unloads
// the package, whose ops come and go in the maps the queries read.
TEST(OpClassesPackageThreads, NameQueriesWhileLoadsAndUnloadsChangeTheOpMaps) {
  OpRunner runner;
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  OrmandNNGraph* graph = nullptr;
  ASSERT_EQ(ormand_nn_deserialize_graph(runner.env(), &graph, 0, blob.data(), uint32_t(blob.size()), nullptr, 0,
                                        nullptr, 0),
            0);
  Graph const* g = static_cast<Graph const*>(graph);
  auto& registry = trisk::get_op_package_registry();
  // The class key the package's add registers, from a load of its own.
  registry.add_pending_path(pkg_path());
  ASSERT_TRUE(registry.load_package());
  const std::vector<std::string> keys = keys_of("pkg::Add");
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_TRUE(registry.unload_package("pkg"));
  const bool builtin = g->is_opname_registered("q::Add");
  const int rounds = std::getenv("ZP_THREAD_ROUNDS") ? std::atoi(std::getenv("ZP_THREAD_ROUNDS")) : 20;
  std::atomic<bool> done{false};
  std::atomic<int> seen_loaded{0};
  std::thread loader([&] {
    for (int i = 0; i < rounds; ++i) {
      registry.add_pending_path(pkg_path());
      EXPECT_TRUE(registry.load_package());
      // Held until the querying thread has seen the package once.
      while (i == 0 && seen_loaded.load() == 0) std::this_thread::yield();
      EXPECT_TRUE(registry.unload_package("pkg"));
    }
    done.store(true);
  });
  unsigned queries = 0;
  while (!done.load()) {
    const bool named = g->is_opname_registered("pkg::Add");
    uint32_t by_name = 2, by_key = 2;
    ASSERT_EQ(ormand_nn_query_op(runner.env(), "pkg::Add", &by_name), 0);
    ASSERT_EQ(ormand_nn_query_op(runner.env(), keys[0].c_str(), &by_key), 0);
    ASSERT_LE(by_name, 1u);
    ASSERT_LE(by_key, 1u);
    if (named) seen_loaded.store(1);
    ASSERT_EQ(g->is_opname_registered("q::Add"), builtin);
    ++queries;
  }
  loader.join();
  EXPECT_EQ(seen_loaded.load(), 1);
  EXPECT_GT(queries, 0u);
  EXPECT_FALSE(g->is_opname_registered("pkg::Add"));
  uint32_t after = 2;
  ASSERT_EQ(ormand_nn_query_op(runner.env(), "pkg::Add", &after), 0);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(ormand_nn_delete(runner.env(), graph), 0);
}

}  // namespace
}  // namespace op_classes_pkg_test
}  // namespace ops_int_test

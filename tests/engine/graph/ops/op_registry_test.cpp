// Start-up registration of op implementations and the name-level registry.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/serial/class_registry.h"
#include "tests/support/log_capture.h"

namespace op_registry_test {
namespace {

int g_hook_calls = 0;
void count_hook() { ++g_hook_calls; }

GraphStatus reg_copy(Tensor&, Tensor const&) { return 0; }
GraphStatus reg_copy_010(Tensor&, Tensor const&) { return 0; }
GraphStatus reg_two_out(Tensor&, Tensor&, Tensor const&) { return 0; }
GraphStatus reg_fanout(Vector<Tensor*> const&, Tensor const&) { return 0; }
GraphStatus reg_source(Tensor&) { return 0; }

using CopyOp = trisk::TypicalOp<&reg_copy, 4>;

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::RegCopy", &reg_copy, 4>,
                trisk::op_impl<"q::RegCopy", "RegCopy^010", trisk::TypicalOp<&reg_copy_010, 4>, &count_hook, true,
                               "test">,
                trisk::op<"q::RegTwoOut", &reg_two_out>,
                trisk::op<"q::RegFanout", &reg_fanout, 4>,
                trisk::op_as<"q::RegCopy", "RegCopy_source", &reg_source>);

namespace {

trisk::op_class_info const* lookup(std::string_view key) {
  auto& m = trisk::op_deserializer_map();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

TEST(OpRegistration, TheWalkAtLoadRegisteredEachImplementationUnderItsComputedSignature) {
  struct Case {
    std::string_view key;
    trisk::size_align_code_t code;
  };
  for (Case c : {Case{"RegCopy@t*2", 0x42}, Case{"RegCopy^010@t*2", 0x42}, Case{"RegTwoOut@t*3", 0x62},
                 Case{"RegFanout@t*.t", 0x52}, Case{"RegCopy_source@t", 0x32}}) {
    SCOPED_TRACE(std::string(c.key));
    trisk::op_class_info const* e = lookup(c.key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->fn.code, c.code);
    EXPECT_FALSE(e->package_op);
    EXPECT_EQ(e->fn.destroy, &trisk::destroy_op_in_place);
  }
  EXPECT_EQ(lookup("RegCopy@t*2")->fn.construct, &trisk::construct_op<CopyOp>);
  EXPECT_NE(lookup("RegCopy@t*2")->fn.construct, lookup("RegCopy^010@t*2")->fn.construct);
  EXPECT_EQ(lookup("RegFanout@t*.t")->fn.construct, (&trisk::construct_op<trisk::VariadicOp<&reg_fanout, 4>>));
  // The built-in wrappers are there as well.
  EXPECT_EQ(lookup("Const")->fn.code, 0x32u);
  EXPECT_EQ(lookup("Shape")->fn.code, 0x32u);
}

TEST(OpRegistration, EveryImplementationOfEveryRecordIsInTheOpClassMap) {
  unsigned n = 0;
  for (trisk::OpFileGetters const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* r = g.record();
    for (unsigned i = 0; i < r->n_impls; ++i) {
      std::string_view sig(r->sigs + r->impls[i].sig_off);
      trisk::op_class_info const* e = lookup(sig);
      ASSERT_NE(e, nullptr) << sig;
      EXPECT_EQ(e->fn.construct, r->impls[i].construct) << sig;
      ++n;
    }
  }
  EXPECT_GE(n, 8u);  // this file's and the other test files' records
}

// Only a typical op without operands is built in runs: one with operands
// reads them from its record, a variadic one its counts, a wrapper its tensor.
TEST(OpRegistration, OnlyTypicalOpsWithoutOperandsHaveARunConstructor) {
  for (std::string_view key : {"RegCopy@t*2", "RegCopy^010@t*2", "RegTwoOut@t*3", "RegFanout@t*.t",
                               "RegCopy_source@t", "Const", "Shape"}) {
    SCOPED_TRACE(std::string(key));
    ASSERT_NE(lookup(key), nullptr);
    EXPECT_EQ(trisk::run_constructor_of(lookup(key)->fn.construct), nullptr);
  }
  EXPECT_EQ(trisk::run_constructor_of(nullptr), nullptr);
  // One of another test file's records: a function without tensor parameters.
  ASSERT_NE(lookup("RlOp@"), nullptr);
  EXPECT_NE(trisk::run_constructor_of(lookup("RlOp@")->fn.construct), nullptr);
}

TEST(OpRegistration, TheWalkRunsOnceAndEachHookOnce) {
  EXPECT_EQ(g_hook_calls, 1);
  trisk::register_builtin_ops();
  EXPECT_EQ(g_hook_calls, 1);
}

trisk::OpFileRecord const* this_files_record() {
  for (trisk::OpFileGetters const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* r = g.record();
    if (std::string_view(r->short_path, r->short_path_len) == "op_registry_test.cpp") return r;
  }
  return nullptr;
}

TEST(OpRegistration, TheFilesRecordHoldsItsNamesSignaturesAndEntries) {
  trisk::OpFileRecord const* r = this_files_record();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->n_impls, 5u);
  EXPECT_EQ(std::string(r->names, r->names_len), std::string("q::RegCopy\0q::RegTwoOut\0q::RegFanout\0", 37));
  EXPECT_EQ(std::string(r->sigs, r->sigs_len),
            std::string("RegCopy@t*2\0RegCopy^010@t*2\0RegTwoOut@t*3\0RegFanout@t*.t\0RegCopy_source@t\0", 74));
  std::vector<unsigned> name_offs, sig_offs;
  for (unsigned i = 0; i < r->n_impls; ++i) {
    name_offs.push_back(r->impls[i].name_off);
    sig_offs.push_back(r->impls[i].sig_off);
  }
  EXPECT_EQ(name_offs, (std::vector<unsigned>{0, 0, 11, 24, 0}));
  EXPECT_EQ(sig_offs, (std::vector<unsigned>{0, 12, 28, 42, 57}));
  trisk::OpImplEntry const& variant = r->impls[1];
  EXPECT_EQ(variant.hook, &count_hook);
  EXPECT_EQ(variant.flag, 1u);
  EXPECT_EQ(std::string_view(variant.tag, variant.tag_len), "test");
  EXPECT_EQ(r->impls[0].hook, nullptr);
  EXPECT_EQ(r->impls[0].flag, 0u);
  EXPECT_EQ(std::string_view(r->impls[0].tag, r->impls[0].tag_len), "core");
  EXPECT_GT(r->impls[0].line, 0u);
  EXPECT_EQ(r->impls[0].reserved, 0u);
}

// Hand-made records for the walk.
void* construct_a(void* p, trisk::Deserz&) { return p; }
void* construct_b(void* p, trisk::Deserz&) { return p; }
int g_walk_hooks = 0;
void walk_hook() { ++g_walk_hooks; }
int g_path_calls = 0;

constexpr char kNames[] = "q::WalkA\0q::WalkB";
constexpr char kSigs[] = "WalkA@t\0WalkB@t\0WalkHookOnly@t";
constexpr trisk::OpImplEntry kEntries[] = {
    {nullptr, &construct_a, &trisk::destroy_op_in_place, 0x22, 0, 0, 1, 0, 0, "core", 4},
    // Same signature, another class: refused; the walk goes on.
    {&walk_hook, &construct_b, &trisk::destroy_op_in_place, 0x22, 9, 0, 2, 0, 0, "core", 4},
    // Same signature and class: a repeat, accepted silently.
    {nullptr, &construct_a, &trisk::destroy_op_in_place, 0x22, 0, 0, 3, 0, 0, "core", 4},
    {nullptr, &construct_b, &trisk::destroy_op_in_place, 0x22, 9, 8, 4, 0, 1, "core", 4},
    // No construct function: registers nothing but runs its hook.
    {&walk_hook, nullptr, nullptr, 0, 9, 16, 5, 0, 0, "core", 4},
};
constexpr trisk::OpFileRecord kRecord = {kEntries, 5, kNames, sizeof kNames, kSigs, sizeof kSigs, "walk.cc", 7};
constexpr trisk::OpFileRecord kEmpty = {nullptr, 0, "", 0, "", 0, "", 0};
constexpr trisk::OpFilePathRecord kPath = {0, 0, "/x/walk.cc", 10};

trisk::OpFileRecord const* get_record() { return &kRecord; }
trisk::OpFileRecord const* get_empty() { return &kEmpty; }
trisk::OpFilePathRecord const* get_path() {
  ++g_path_calls;
  return &kPath;
}

TEST(OpRegistration, TheWalkOverATable) {
  zp_test::LogCapture log;
  g_walk_hooks = 0;
  g_path_calls = 0;
  trisk::OpFileGetters table[] = {{&get_empty, &get_path}, {&get_record, &get_path}, {&get_empty, &get_path}};
  size_t before = trisk::op_deserializer_map().size();
  EXPECT_EQ(trisk::register_ops_from_table(table), 4u);
  EXPECT_EQ(trisk::op_deserializer_map().size(), before + 2);
  EXPECT_EQ(lookup("WalkA@t")->fn.construct, &construct_a);
  EXPECT_EQ(lookup("WalkB@t")->fn.construct, &construct_b);
  EXPECT_EQ(lookup("WalkHookOnly@t"), nullptr);
  EXPECT_TRUE(log.contains("::ERROR:Op registration failed: op [[WalkA@t]] has duplication \n"));
  EXPECT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(g_walk_hooks, 1);  // the refused entry's hook does not run
  EXPECT_EQ(g_path_calls, 3);
  // Names go to the "core" op-name map, one entry per registered
  // implementation; the refused entry adds none.
  auto& names = trisk::get_registered_ops();
  EXPECT_EQ(names.count(trisk::string_tag_t::map_str("q::WalkA")), 2u);
  EXPECT_EQ(names.count(trisk::string_tag_t::map_str("q::WalkB")), 2u);
  names.erase(trisk::string_tag_t::map_str("q::WalkA"));
  names.erase(trisk::string_tag_t::map_str("q::WalkB"));
  trisk::op_deserializer_map().erase("WalkA@t");
  trisk::op_deserializer_map().erase("WalkB@t");
}

TEST(OpRegistration, BuildingOpsFromNamesIsRefused) {
  zp_test::LogCapture log;
  trisk::OpIoPtrs io{};
  EXPECT_EQ(trisk::op_factory_generate(io, 7), nullptr);
  EXPECT_TRUE(log.contains("::ERROR:Op generation only allowed during prepare time\n"));
  // The names of the built-in ops are known all the same.
  EXPECT_EQ(trisk::get_registered_ops().count(trisk::string_tag_t::map_str("q::RegCopy")), 3u);
}

trisk::uptr_DWD<Op> some_factory(trisk::OpIoPtrs const&, uint64_t) { return {}; }

TEST(OpRegistration, PackageOpsAreRemovedAndBuiltInOpsStay) {
  trisk::string_tag_t name = trisk::string_tag_t::map_str("pkg::Thing");
  trisk::register_op(name, &some_factory, true, "core");
  trisk::register_op(name, &some_factory, false, "core");
  EXPECT_EQ(trisk::get_registered_ops().count(name), 2u);
  trisk::PackageOpStorageBase storage("pkg::Thing", "Thing@t", true,
                                      {nullptr, &construct_a, &trisk::destroy_op_in_place, 0x22}, "pkg");
  EXPECT_EQ(storage.make_op_wrapper(), 0);
  EXPECT_EQ(trisk::get_registered_ops().count(name), 3u) << "the package op's name, flagged";
  ASSERT_NE(lookup("Thing@t"), nullptr);
  EXPECT_TRUE(lookup("Thing@t")->package_op);
  struct PkgType {};
  trisk::register_op_info(typeid(PkgType), {&trisk::constant_cost, 1.0f}, 0, nullptr, true, "pkg::Thing");

  trisk::clear_pkg_ops_in_op_maps();
  EXPECT_EQ(lookup("Thing@t"), nullptr);
  EXPECT_EQ(trisk::op_info_map_lookup(typeid(PkgType)), nullptr);
  ASSERT_EQ(trisk::get_registered_ops().count(name), 1u);
  EXPECT_FALSE(trisk::get_registered_ops().find(name)->second.package_op);
  for (char const* key : {"RegCopy@t*2", "RegFanout@t*.t", "Const", "Shape"}) EXPECT_NE(lookup(key), nullptr) << key;
  EXPECT_NE(trisk::get_registered_ops().count(trisk::string_tag_t::map_str("q::RegCopy")), 0u);
  trisk::get_registered_ops().erase(name);
}

TEST(OpRegistration, PackageMapsAreMadeEmptyOnFirstUse) {
  trisk::op_name_map_t& m = trisk::get_registered_ops("somepkg");
  EXPECT_TRUE(m.empty());
  trisk::register_op(trisk::string_tag_t::map_str("somepkg::A"), &some_factory, true, "somepkg");
  EXPECT_EQ(&trisk::get_registered_ops("somepkg"), &m);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(trisk::get_registered_ops().count(trisk::string_tag_t::map_str("somepkg::A")), 0u);
  m.clear();
}

}  // namespace
}  // namespace op_registry_test

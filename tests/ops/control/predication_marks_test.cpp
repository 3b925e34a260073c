// Predication marks and the expert hint: the registered rows and flag words,
// marks that touch nothing whatever the predicate, graphs holding them that
// load, compile and run, and the hint's shared and copied storage.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/moe/expert_hint.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace predication_marks_test {
namespace {

// Each tag serves as both the output and the input type of the two marks, so 14 tags give the 28
// rows. A tag added here must be registered for both ops, and the count below changed with it.
const std::vector<std::string> kMarkTypes = {"fB", "FB", "fH", "FH", "ff", "Ff", "fe",
                                             "Fe", "cB", "CB", "cH", "CH", "ce", "Ce"};

// Registers first, so that the tests depend on no order among themselves, then gathers (name,
// signature) pairs from the files whose short path is listed. A path that matches no file gives
// fewer rows, not an error, and a pair found twice is kept once.
std::set<std::tuple<std::string, std::string>> rows_of(std::set<std::string> const& paths) {
  trisk::register_builtin_ops();
  std::set<std::tuple<std::string, std::string>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (paths.count(std::string(rec->short_path, rec->short_path_len)) == 0) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got.insert({rec->names + rec->impls[i].name_off, rec->sigs + rec->impls[i].sig_off});
  }
  return got;
}

TEST(PredicationMarks, TheTwentyEightRowsAndTheirFlagWord) {
  std::set<std::tuple<std::string, std::string>> want;
  for (auto const& t : kMarkTypes) {
    want.insert({"q::UnusedIf", "UnusedIf_free@" + t + ".qB." + t});
    want.insert({"q::UnusedIfNot", "UnusedIfNot_free@" + t + ".qB." + t});
  }
  // Checks the expected list itself: a tag entered twice would collapse in the set and leave fewer
  // than 28.
  EXPECT_EQ(want.size(), 28u);
  EXPECT_EQ(rows_of({"control/predication_marks.cpp"}), want);
  EXPECT_TRUE(want.count({"q::UnusedIf", "UnusedIf_free@fB.qB.fB"}));
  for (auto const& [op, sig] : want) EXPECT_EQ(op_flags_of(sig, 2), 0x2000000u) << sig;
}

// One mark between a graph input and an op reading the mark's input: the
// graph loads, compiles and runs whatever the predicate holds.
TEST(PredicationMarks, GraphsWithMarksLoadCompileAndRun) {
  OpRunner runner;
  const std::vector<uint8_t> v = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::string sig : {"UnusedIf_free@fB.qB.fB", "UnusedIfNot_free@fB.qB.fB"})
    for (uint8_t p : {uint8_t{0}, uint8_t{1}}) {
      OpTensor in = tensor("fB", {1, 1, 2, 4}, v);
      // The predicate is the mark's first operand but the chain's second input, hence {1, 0}
      // below: index 1 is pred, index 0 is in. NullRequant reads index 0, the same tensor as the
      // mark.
      OpTensor pred = konst("qB", {1, 1, 1, 1}, {p});
      // The mark beside an op that reads the same input; the op's result is
      // the graph's output.
      auto r = runner.run_chain({in, pred}, {ChainOp{sig, {1, 0}, result("fB", {1, 1, 2, 4})},
                                             ChainOp{"NullRequant@fB*2", {0}, result("fB", {1, 1, 2, 4})}},
                                1);
      EXPECT_EQ(r.load, 0) << sig;
      EXPECT_EQ(r.status, 0) << sig;
      // The output must equal the input bytes under both predicate values, so a mark that altered
      // the shared input would show here.
      EXPECT_EQ(r.elements, v) << sig;
      // The mark alone, its output the graph's: the run succeeds.
      auto r2 = runner.run(sig, {pred, in}, result("fB", {1, 1, 2, 4}));
      EXPECT_EQ(r2.load, 0) << sig;
      EXPECT_EQ(r2.status, 0) << sig;
    }
}

// Every row from its signature, alone in a graph: loads, compiles and runs.
TEST(PredicationMarks, EveryRowRunsThroughTheExportedInterface) {
  OpRunner runner;
  for (auto const& t : kMarkTypes)
    for (std::string op : {"UnusedIf_free@", "UnusedIfNot_free@"}) {
      // Tags that is_crouton accepts get 1x8x8x32, 2048 elements; the others get eight. Load and
      // run status are checked for each row, not the contents of the output.
      const std::vector<uint32_t> dims = is_crouton(t) ? std::vector<uint32_t>{1, 8, 8, 32} : std::vector<uint32_t>{1, 1, 2, 4};
      OpTensor in = tensor_of(t, dims, 7);
      const std::string sig = op + t + ".qB." + t;
      auto r = runner.run(sig, {konst("qB", {1, 1, 1, 1}, {1}), in}, result(t, dims));
      EXPECT_EQ(r.load, 0) << sig;
      EXPECT_EQ(r.status, 0) << sig;
    }
}

TEST(ExpertHint, TheFourRows) {
  // In "fi*3" the count covers output, indices and pool; in "fi*2.ni" it covers output and
  // indices, and the pool has a type of its own.
  const std::set<std::tuple<std::string, std::string>> want = {
      {"q::*ExpertHint", "*ExpertHint@fi*3"},
      {"q::*ExpertHint", "*ExpertHint@fi*2.ni"},
      {"q::*ExpertHint", "*ExpertHint@Fi*2.fi"},
      {"q::*ExpertHint", "*ExpertHint@Fi*2.ni"},
  };
  EXPECT_EQ(rows_of({"moe/expert_hint.cpp"}), want);
}

TEST(ExpertHint, SharedStorageIsLeftAndOtherStorageGetsTheWholeExtent) {
  Tensors ts;
  auto& idx = ts.make<Int32Tensor>({1, 2, 3, 5});
  auto& pool = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto* x = static_cast<int32_t*>(idx.raw_data());
  // The values run up to 29 * 70001 = 2030029, so a copy that kept just the low 16 bits of an
  // index would already differ at i = 1, where 70001 would become 4465.
  for (unsigned i = 0; i < 30; ++i) x[i] = static_cast<int32_t>(i * 70001u);  // past 65535 too
  // The pool's value must have no effect: the three give the same full copy.
  for (int32_t p : {0, 1, 65536}) {
    *static_cast<int32_t*>(pool.raw_data()) = p;
    auto& out = ts.make<Int32Tensor>({1, 2, 3, 5});
    ASSERT_EQ(expert_hint_impl(out, idx, pool, Zunt::gH{}), 0);
    // 30 indices of 4 bytes make 120. The canary bytes checked after them show that the copy stops
    // there.
    EXPECT_EQ(std::memcmp(out.raw_data(), x, 120), 0) << p;
    auto const* after = static_cast<uint8_t const*>(out.raw_data()) + 120;
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after[i], kCanary);
  }
  // The output over the indices' own storage: nothing is written.
  auto& same = ts.make<Int32Tensor>({1, 2, 3, 5});
  // From here both tensors refer to the same 120 bytes, and x still points at them, so the loop
  // below reads the storage the op was given.
  same.set_raw_data_despite_danger(idx.raw_data());
  ASSERT_EQ(expert_hint_impl(same, idx, pool, Zunt::gH{}), 0);
  for (unsigned i = 0; i < 30; ++i) EXPECT_EQ(x[i], static_cast<int32_t>(i * 70001u));
}

TEST(ExpertHint, ASmallerOutputIsRefusedBeforeAnyWrite) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& idx = ts.make<Int32Tensor>({1, 2, 3, 5});
  auto& pool = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& out = ts.make<Int32Tensor>({1, 2, 3, 4});
  EXPECT_EQ(expert_hint_impl(out, idx, pool, Zunt::gH{}), -1);
  EXPECT_TRUE(cap.contains("expert_hint: output storage holds 24 indices, the input 30"));
  // A new tensor's storage holds the canary, so these 96 bytes, 24 indices of 4, show that the
  // size check comes before the copy.
  for (unsigned i = 0; i < 96; ++i) ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[i], kCanary);
}

TEST(ExpertHint, EveryRowCopiesTheIndicesThroughTheExportedInterface) {
  OpRunner runner;
  std::vector<int32_t> v(24);
  for (unsigned i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i * 100003u);
  for (std::string sig : {"*ExpertHint@fi*3", "*ExpertHint@fi*2.ni", "*ExpertHint@Fi*2.fi", "*ExpertHint@Fi*2.ni"}) {
    // "*ExpertHint@" is 12 characters long, so the next two are the output's tag, which the
    // indices share.
    const std::string t = sig.substr(12, 2);
    OpTensor in = tensor(t, {1, 2, 3, 4}, bytes_of(v));
    // The pool is 3 in both forms; the end of the signature decides which kind of operand carries
    // it.
    OpTensor pool = sig.ends_with(".ni") ? ni(3) : konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{3}));
    auto r = runner.run(sig, {in, pool}, result(t, {1, 2, 3, 4}));
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, bytes_of(v)) << sig;
  }
}

}  // namespace
}  // namespace predication_marks_test
}  // namespace ops_int_test

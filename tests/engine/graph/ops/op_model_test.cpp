// The op interface: its defaults, the exec-function convention, op hooks and
// the op information map.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/graph/ops/op.h"
#include "tests/support/log_capture.h"

namespace op_model_test {
namespace {

using trisk::OsS;

// Stands in for the graph, which the defaults never look into; aligned as the
// graph, since a neighbour in a unity batch shows the class complete.
Graph& stand_in_graph() {
  // Only an int lies behind the reference, so it may be passed on or have its address taken, but
  // no member of Graph may be read through it.
  alignas(128) static int g;
  return *reinterpret_cast<Graph*>(&g);
}

// An op that only implements what Op leaves open.
class PlainOp : public Op {
 public:
  explicit PlainOp(int action = 0) : action_(action) {}
  GraphStatus execute(Graph*, OsS oss) const override {
    // The two throwing actions differ in kind: an int is not a std::exception, so a handler for
    // that class alone would let action 2 escape.
    if (action_ == 1) throw std::runtime_error("kernel refused");
    if (action_ == 2) throw 42;
    // Returning the low byte of the slice word lets a test see that the word reached execute():
    // 0x10007 comes back as 7.
    return static_cast<GraphStatus>(oss.word & 0xFF);
  }
  GraphStatus allocate(Graph&) override { return 0; }
  bool is_valid() const override { return true; }
  std::pair<unsigned, unsigned> num_inputs_outputs() const override { return {0, 0}; }
  void serialize(trisk::SerOpsInterface&) const override {}
  Tensor const* get_input_output(unsigned, bool) const override { return nullptr; }

 private:
  int action_;
};

// Adds nothing, yet is a class of its own with its own virtual table, while execute() stays the
// inherited one.
class OtherOp : public PlainOp {};

TEST(OpModel, TheDefaultsOfOp) {
  PlainOp op;
  EXPECT_STREQ(op.true_name(), "Error");
  EXPECT_EQ(op.op_flags(nullptr), 0u);
  EXPECT_STREQ(op.description(), "");
  EXPECT_EQ(op.aux_query(), 0u);
  EXPECT_FALSE(op.set_input(0, nullptr));
  // A named empty pointer is passed because the call is expected to refuse the swap and leave
  // nothing to own.
  trisk::uptr_DWD<Tensor> none;
  EXPECT_FALSE(op.swap_output(0, none));
  EXPECT_STREQ(op.true_func(), typeid(PlainOp).name());
  EXPECT_EQ(op.type_entry().first, 1);
  EXPECT_EQ(*op.type_entry().second, typeid(PlainOp));
  EXPECT_EQ(op.get_type_extended(), typeid(PlainOp));
  EXPECT_FALSE(op.is_const());
  EXPECT_FLOAT_EQ(op.cost(stand_in_graph()), 100000.0f);
  trisk::op_io_blocks b = op.input_output_blocks(true, 0);
  EXPECT_EQ(b.first, 0u);
  // The default block range starts at 0 and ends at -1, so it is empty.
  EXPECT_EQ(b.second, -1);
  for (uint8_t x : b.rest) EXPECT_EQ(x, 0);
  EXPECT_EQ(op.steal_output(0), nullptr);
}

TEST(OpModel, PreparerOperationsAreNotSupported) {
  zp_test::LogCapture log;
  PlainOp op;
  EXPECT_EQ(op.allocate_generic(nullptr), 255);
  EXPECT_TRUE(log.contains("::ERROR:allocate_generic function is not supported\n"));
}

TEST(OpModel, TheDefaultCompileRunsExecuteThroughTheExecFunction) {
  PlainOp op;
  // A null graph is enough here because PlainOp::execute ignores its graph argument.
  Graph* g = nullptr;
  trisk::exec_pair p = op.compile(stand_in_graph());
  // The second half of the pair is the op itself, which the exec function needs as its first
  // argument to reach the virtual execute().
  EXPECT_EQ(p.second, &op);
  EXPECT_EQ(p.first(p.second, g, OsS(0x10007)), 7);
  // Neither the list type nor the thread's slice word changes the default result; both calls give
  // the same function and object as compile().
  EXPECT_EQ(op.compile_for_list(stand_in_graph(), trisk::ListType::vector), p);
  EXPECT_EQ(op.compile_on_thread(stand_in_graph(), OsS(1)), p);
  EXPECT_TRUE(op.check_constraint_for_recompile(stand_in_graph()));
  EXPECT_EQ(trisk::Executable::no_op_function(nullptr, nullptr, OsS(1)), 0);
}

TEST(OpModel, AnExceptionLeavingAnOpBecomesStatus99) {
  zp_test::LogCapture log;
  PlainOp refuses(1), throws_int(2);
  // The exec function must not let an exception out. Status 99 replaces it, and the text of a
  // std::exception goes to the log.
  EXPECT_EQ(trisk::Executable::execute_virtual(&refuses, nullptr, OsS(1)), 99);
  EXPECT_TRUE(log.contains("::ERROR:Exception during execution with kernel refused\n"));
  log.clear();
  EXPECT_EQ(trisk::Executable::execute_virtual(&throws_int, nullptr, OsS(1)), 99);
  // A thrown int carries no text, so the test checks just that one message was logged; the clear()
  // above keeps the first failure out of the count.
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST(OpModel, ClassPointerAndExecuteAddressAreOnePerClass) {
  PlainOp a, b;
  OtherOp c;
  // The class pointer is compared, not the object: a and b agree, while c differs although OtherOp
  // overrides nothing.
  EXPECT_EQ(trisk::Executable::vtable(&a), trisk::Executable::vtable(&b));
  EXPECT_NE(trisk::Executable::vtable(&a), trisk::Executable::vtable(&c));
  EXPECT_EQ(trisk::Executable::execute_address(&a), trisk::Executable::execute_address(&b));
  EXPECT_NE(trisk::Executable::execute_address(&a), nullptr);
  // OtherOp inherits PlainOp's execute.
  EXPECT_EQ(trisk::Executable::execute_address(&a), trisk::Executable::execute_address(&c));
}

TEST(OpModel, AnOpNotOwnedByACrateIsDeletedByItsOwningPointer) {
  // Static because the member functions of a local class cannot use the automatic variables of the
  // enclosing function.
  static int deleted = 0;
  struct Counted : PlainOp {
    ~Counted() override { ++deleted; }
  };
  { trisk::uptr_DWD<Op> p(new Counted); }
  EXPECT_EQ(deleted, 1);
  // This object lives on the stack, so the owning pointer made by crate_owned must neither destroy
  // nor free it. Its own destructor runs when the test ends, after the last check of the counter.
  Counted in_place;
  { trisk::uptr_DWD<Op> q = trisk::crate_owned<Op>(&in_place); }
  EXPECT_EQ(deleted, 1);
}

class Hook : public trisk::OpHookBase {
 public:
  explicit Hook(GraphStatus answer) : answer_(answer) {}
  // Answers for one hook point and leaves pre_output_prep to the base class, so the tests can tell
  // an overridden call from an inherited one.
  GraphStatus pre_allocate(trisk::OpIoPtrs const&, Op&) const override { return answer_; }

 private:
  GraphStatus answer_;
};

TEST(OpHooks, AHookThatDoesNothingCountsAsSuccess) {
  PlainOp op;
  // Value initialisation leaves the hook pointer null, and the first call shows that having no
  // hook counts as success.
  trisk::OpIoPtrs io{};
  EXPECT_EQ(io.ophook_func(&trisk::OpHookBase::pre_allocate, op), 0);
  struct NoOverride : trisk::OpHookBase {};
  NoOverride base;
  io.hook = &base;
  EXPECT_EQ(io.ophook_func(&trisk::OpHookBase::pre_output_prep, op), 0);
  EXPECT_EQ(io.ophook_func(&trisk::OpHookBase::pre_allocate, op), 0);
  // These answers, errors and 99 included, must come back unchanged.
  for (GraphStatus answer : {0, 7, 255, 99}) {
    Hook h(answer);
    // The hook is a borrowed pointer to a local of the loop body, so it has to be set again before
    // each use.
    io.hook = &h;
    EXPECT_EQ(io.ophook_func(&trisk::OpHookBase::pre_allocate, op), answer);
    EXPECT_EQ(io.ophook_func(&trisk::OpHookBase::pre_output_prep, op), 0);  // not overridden
  }
  Hook low_byte(0x164);  // low 8 bits 100
  io.hook = &low_byte;
  // 0x164 is 356, and its low byte 0x64 is 100. That byte marks a hook that did nothing and
  // becomes 0, although the full value is not 100; 99, one below, is passed through above.
  EXPECT_EQ(io.ophook_func(&trisk::OpHookBase::pre_allocate, op), 0);
}

struct InfoA {};
struct InfoB {};
struct NeverRegistered {};

TEST(OpInfoMap, TheFirstRegistrationOfATypeStays) {
  trisk::register_op_info(typeid(InfoA), {&trisk::constant_cost, 256.0f}, 3, nullptr, false, "@InfoA");
  // Differs from the first registration in cost, flags, package mark and name, so an entry that
  // was replaced or merged would show in the checks below.
  trisk::register_op_info(typeid(InfoA), {&trisk::constant_cost, 1.0f}, 4, nullptr, true, "@Other");
  trisk::op_info_t const* r = trisk::op_info_map_lookup(typeid(InfoA));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "@InfoA");
  EXPECT_EQ(r->flags, 3u);
  EXPECT_FALSE(r->package_op);
  // The cost function receives its own cost record and reads the parameter from it, giving 256 and
  // not the 1 of the second attempt.
  EXPECT_FLOAT_EQ(r->cost.fn(r->cost, stand_in_graph(), nullptr), 256.0f);
  EXPECT_EQ(trisk::op_info_map_inst_p, &trisk::get_op_info_map_function());
  trisk::register_op_info(typeid(InfoB), {&trisk::constant_cost, 2.0f}, 0, nullptr, false, "@InfoB");
  EXPECT_EQ(trisk::op_info_map_lookup(typeid(InfoB))->name, "@InfoB");
  // A type without an entry yields null, so callers must test the result before using it.
  EXPECT_EQ(trisk::op_info_map_lookup(typeid(NeverRegistered)), nullptr);
}

TEST(OsS, SliceCountThreadClassAndSliceNumber) {
  // The word splits into 5 in the upper half for the slice number, 3 in bits 14 and 15 for the
  // thread class, and 3 at the low end for the slice count.
  OsS s(0x0005C003u);
  EXPECT_EQ(s.slice_count(), 3u);
  EXPECT_EQ(s.thread_class(), 3u);
  EXPECT_EQ(s.slice_number(), 5u);
  EXPECT_EQ(OsS(1).slice_count(), 1u);
  EXPECT_EQ(OsS(1).slice_number(), 0u);
}

}  // namespace
}  // namespace op_model_test

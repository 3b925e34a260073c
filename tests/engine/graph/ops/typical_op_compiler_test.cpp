// An op whose compile precomputes its parameters: the record it computes from
// its tensors, the exec function that reads the record, the plain path for a
// configuration the record declines, the recompile list and the recompile
// check that refreshes the record in place.
#include <gtest/gtest.h>

#include <string>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/op_record.h"
#include "tests/engine/graph/op_test_tensors.h"
#include "tests/support/graph_writer.h"

namespace typical_op_compiler_test {
namespace {

using op_test::TensorA;
using op_test::TensorB;
using op_test::ValueTensor;
using trisk::OsS;

int g_plain_calls = 0;
GraphStatus scale_plain(TensorA& out, TensorA const& in, TensorB const& factor) {
  ++g_plain_calls;
  out.value = in.value * factor.value;
  return 0;
}

// The factor is read once, at compile (or by the recompile check); a factor
// of 0 is left to the plain path.
struct ScaleParams {
  trisk::RecompileNode node;
  static constexpr bool recompile = true;
  TensorA* out = nullptr;
  TensorA const* in = nullptr;
  TensorB const* factor_tensor = nullptr;
  uint32_t factor = 0;

  bool compute(Graph&, Op const& op) {
    factor_tensor = static_cast<TensorB const*>(op.get_input_output(1, true));
    if (factor_tensor->value == 0) return false;
    in = static_cast<TensorA const*>(op.get_input_output(0, true));
    out = const_cast<TensorA*>(static_cast<TensorA const*>(op.get_input_output(0, false)));
    factor = factor_tensor->value;
    return true;
  }
  static GraphStatus run(ScaleParams const& p, Graph*, OsS) {
    p.out->value = p.in->value * p.factor;
    return 5;
  }
  bool refresh(Graph&, Op const&) {
    factor = factor_tensor->value;
    return factor == 0;  // a factor of 0 needs the full compile (the plain path)
  }
};

using ScaleOp = trisk::TypicalOpWithCompiler<&scale_plain, ScaleParams>;

}  // namespace

ZP_REGISTER_OPS(trisk::op_of_class<"q::ScaleBy", ScaleOp>);

namespace {

struct Loaded {
  explicit Loaded(uint32_t factor) : r(stream(factor)), in(op_test::read_tensors(r.d, 2)),
                                     rec(trisk::deserialize_op_record(r.d)) {}
  static std::vector<uint8_t> stream(uint32_t factor) {
    zp_test::GraphWriter w;
    w.tensor_record("zA");
    w.word(6);
    w.tensor_record("zB");
    w.word(factor);
    w.op_record("ScaleBy@zA*2.zB", 9).typical_op_inputs({1, 2});
    w.tensor_record("zA");
    w.word(0);
    return w.bytes();
  }
  ScaleOp& op() { return static_cast<ScaleOp&>(*rec.op); }
  uint32_t out() { return static_cast<ValueTensor const*>(rec.op->get_input_output(0, false))->value; }
  op_test::Reader r;
  std::vector<ValueTensor*> in;
  trisk::op_record_read rec;
};

TEST(TypicalOpWithCompiler, CompileComputesTheRecordAndGivesItsFunction) {
  Graph g(7);
  Loaded l(3);
  ScaleOp& op = l.op();
  EXPECT_GT(sizeof(ScaleOp), sizeof(trisk::TypicalOpIoBase<1, 2>)) << "the record is held in the op object";
  const trisk::exec_pair p = op.compile(g);
  EXPECT_EQ(p.first, &ScaleOp::run_params);
  EXPECT_EQ(p.second, &op.params());
  g_plain_calls = 0;
  EXPECT_EQ(p.first(p.second, &g, OsS(1)), 5);
  EXPECT_EQ(l.out(), 18u);
  EXPECT_EQ(g_plain_calls, 0);

  // The record holds the factor compile saw, until the recompile check refreshes it.
  l.in[1]->value = 5;
  EXPECT_EQ(p.first(p.second, &g, OsS(1)), 5);
  EXPECT_EQ(l.out(), 18u);
  EXPECT_FALSE(op.check_constraint_for_recompile(g));
  EXPECT_EQ(p.first(p.second, &g, OsS(1)), 5);
  EXPECT_EQ(l.out(), 30u);

  // The op's own execute takes the plain path.
  EXPECT_EQ(op.execute(&g, OsS(1)), 0);
  EXPECT_EQ(g_plain_calls, 1);
  EXPECT_EQ(l.out(), 30u);
}

TEST(TypicalOpWithCompiler, CompileEntersTheOpInTheRecompileListsRoundRobin) {
  Graph g(7);
  Loaded a(3), b(4);
  g.recompile_rr = 2;
  a.op().compile(g);
  b.op().compile(g);
  EXPECT_EQ(g.recompile_lists[2].head, &a.op().params().node);
  EXPECT_EQ(g.recompile_lists[3].head, &b.op().params().node);
  EXPECT_EQ(a.op().params().node.op, &a.op());
  EXPECT_EQ(a.op().params().node.next, nullptr);
  EXPECT_EQ(g.recompile_rr, 4u);
  // A recompile in progress enters nothing.
  Graph h(8);
  h.recompile_flags[0] = 1;
  a.op().compile(h);
  for (auto const& l : h.recompile_lists) EXPECT_EQ(l.head, nullptr);
  // The graph's pass compiles the entered ops again: both records are current.
  a.in[1]->value = 2;
  b.in[1]->value = 0;
  g.compile_only_marked_for_recompile();
  EXPECT_FALSE(g.compile_failed);
  EXPECT_EQ(a.op().params().factor, 2u);
}

TEST(TypicalOpWithCompiler, AConfigurationTheRecordDeclinesRunsThePlainFunction) {
  Graph g(7);
  Loaded l(0);
  const trisk::exec_pair p = l.op().compile(g);
  EXPECT_EQ(p.first, &ScaleOp::run);
  EXPECT_EQ(p.second, &l.op());
  for (auto const& list : g.recompile_lists) EXPECT_EQ(list.head, nullptr) << "nothing to recompile";
  g_plain_calls = 0;
  EXPECT_EQ(p.first(p.second, &g, OsS(1)), 0);
  EXPECT_EQ(g_plain_calls, 1);
  EXPECT_EQ(l.out(), 0u);
}

}  // namespace
}  // namespace typical_op_compiler_test

// Ops with tensor operands, built from op records written by the test writer:
// input references resolve to the tensors read before, output records become
// the op's own tensors, and execute runs the function with them.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/op_record.h"
#include "engine/os/ormand_env.h"
#include "engine/graph/ops/op_registration.h"
#include "tests/engine/graph/op_test_tensors.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace op_operands_test {
namespace {

using op_test::HeapTensor;
using op_test::TensorA;
using op_test::TensorB;
using op_test::ValueTensor;
using trisk::GHandleX;
using trisk::OsS;

// The factor 10 makes the operand order visible: a = 4 and b = 2 give 42, swapped they would give
// 24. The nonzero status 3 shows that the function's result reaches the caller.
GraphStatus combine(TensorA& out, TensorB const& a, TensorA const& b) {
  out.value = a.value * 10 + b.value;
  return 3;
}
// Both outputs take the input's value, so a run overwrites what their records held. The release
// test relies on that to see which value a tensor had when it was destroyed.
GraphStatus heap_two(HeapTensor& o1, TensorA& o2, TensorA const& in) {
  o1.value = o2.value = in.value;
  return 0;
}
GraphStatus throwing(TensorA&, TensorA const&) { throw std::out_of_range("index"); }

Graph* g_seen_graph = nullptr;
uint32_t g_seen_oss = 0;
// Takes the base class Tensor, so the operands are cast down to ValueTensor; that is valid only
// while the records used with it are of classes derived from ValueTensor. The globals keep the
// graph and the context word for the test to compare.
GraphStatus with_context(Tensor& out, Tensor const& in, GHandleX g, OsS oss) {
  g_seen_graph = g.graph();
  g_seen_oss = oss.word;
  static_cast<ValueTensor&>(out).value = static_cast<ValueTensor const&>(in).value + 1;
  return 0;
}

// Output i gets in.value + i, so a wrong order of outputs shows, and the status is the number of
// outputs received.
GraphStatus fanout(Vector<TensorA*> const& outs, TensorB const& in) {
  for (size_t i = 0; i < outs.size(); ++i) outs[i]->value = in.value + static_cast<uint32_t>(i);
  return static_cast<GraphStatus>(outs.size());
}

int g_gather_calls = 0;
// The status comes from the first input: 0xFF gives -1, any other value gives itself shifted right
// by 8, so 0x1FF gives 1 and 0xFF00 gives 0xFF. The call counter lets a test prove that a refused
// op did not run.
int gather(TensorA& out, TensorB const& first, Vector<TensorA const*> const& rest) {
  ++g_gather_calls;
  out.value = first.value;
  for (TensorA const* t : rest) out.value += t->value;
  return first.value == 0xFF ? -1 : static_cast<int>(first.value >> 8);
}

std::vector<std::vector<uint32_t>> g_fixed_var_seen;
// Records what each parameter received, in this order: out, size of more, a, b, size of rest, then
// the values of more and of rest. Fixed operands are taken first and the vectors get what remains.
GraphStatus fixed_var(TensorA& out, Vector<Tensor*> const& more, TensorA const& a, TensorB const& b,
                      Vector<Tensor const*> const& rest, GHandleX) {
  std::vector<uint32_t> seen = {out.value, static_cast<uint32_t>(more.size()), a.value, b.value,
                                static_cast<uint32_t>(rest.size())};
  for (Tensor* t : more) seen.push_back(static_cast<ValueTensor*>(t)->value);
  for (Tensor const* t : rest) seen.push_back(static_cast<ValueTensor const*>(t)->value);
  g_fixed_var_seen.push_back(seen);
  return 0;
}

// Starting at 99 separates a view that was passed empty from a function that was not called.
size_t g_empty_outs = 99, g_empty_ins = 99;
GraphStatus empty_views(Vector<Tensor*> const& outs, Vector<Tensor const*> const& ins) {
  g_empty_outs = outs.size();
  g_empty_ins = ins.size();
  return 0;
}

// Does nothing, because its test is about the lifetime of the output tensors and does not run the
// op.
GraphStatus heap_fanout(Vector<HeapTensor*> const&, Tensor const&) { return 0; }

// Parameters of the classes' common base.
GraphStatus add_values(ValueTensor& out, ValueTensor const& a, ValueTensor const& b) {
  out.value = a.value * 10 + b.value;
  return 0;
}
// Each input becomes one decimal digit, so inputs 1, 2, 3 give 123 and a change of order or a lost
// entry shows.
GraphStatus sum_values(ValueTensor& out, Vector<ValueTensor const*> const& in) {
  out.value = 0;
  for (ValueTensor const* t : in) out.value = out.value * 10 + t->value;
  return 0;
}

}  // namespace
}  // namespace op_operands_test

// Gives the common base a type code of its own, which the keys AddValues@zV*3 and SumValues@zV*2
// below are written with.
ZP_TENSOR_TYPE_TAG(op_test::ValueTensor, "zV");

namespace op_operands_test {

ZP_REGISTER_OPS(trisk::op<"q::Combine", &combine, 4>, trisk::op<"q::HeapTwo", &heap_two>,
                trisk::op<"q::Throwing", &throwing>, trisk::op<"q::WithContext", &with_context, 0x20>,
                trisk::op<"q::Fanout", &fanout, 4>, trisk::op<"q::Gather", &gather>,
                trisk::op<"q::FixedVar", &fixed_var>, trisk::op<"q::EmptyViews", &empty_views>,
                trisk::op<"q::HeapFanout", &heap_fanout>, trisk::op<"q::AddValues", &add_values>,
                trisk::op<"q::SumValues", &sum_values>);

namespace {

using op_test::read_tensors;
using op_test::Reader;
using zp_test::ClassKind;
using zp_test::GraphWriter;

// Only the address matters: it is passed through and compared. There is no Graph behind it, so a
// test function must not read through it.
Graph* fake_graph() {
  // The graph's alignment: a neighbour in a unity batch shows the class complete.
  alignas(128) static int g;
  return reinterpret_cast<Graph*>(&g);
}

// Takes the route of an exec list: compile yields a function and the object to pass to it, and the
// call goes through that pair. For an op with operands the object must be the op itself, which is
// checked on every run.
GraphStatus run(Op const& op, uint32_t oss = 1) {
  trisk::exec_pair p = op.compile(*fake_graph());
  EXPECT_EQ(p.second, &op);
  return p.first(p.second, fake_graph(), OsS(oss));
}

// The cast relies on the output records being of classes derived from ValueTensor. Variadic ops
// answer get_input_output with null, so their tests go through output(i) instead.
ValueTensor const* out_of(Op const& op, unsigned i = 0) {
  return static_cast<ValueTensor const*>(op.get_input_output(i, false));
}

// A reader over the stream that has read its first n tensor records and then one op record.
struct Loaded {
  // The initialisers consume the stream, so the order of the members is the order of reading:
  // reader, input tensors, op record. Members are initialised in declaration order, and moving rec
  // above in would read the op from the wrong place. Destruction runs the other way, so the op
  // record goes before the reader.
  Loaded(GraphWriter const& w, unsigned n_tensors)
      : r(w.bytes()), in(read_tensors(r.d, n_tensors)), rec(trisk::deserialize_op_record(r.d)) {}
  Reader r;
  std::vector<ValueTensor*> in;
  trisk::op_record_read rec;
  Op& op = *rec.op;
};

// A test tensor's record is the header for its class code followed by one word, its value.
void value_record(GraphWriter& w, std::string_view code, uint32_t value) {
  w.tensor_record(code);
  w.word(value);
}

// Two inputs (numbers 1 and 2), then a Combine op over them in reverse order.
GraphWriter combine_stream() {
  GraphWriter w;
  value_record(w, "zB", 4);
  value_record(w, "zA", 2);
  // References count from 1, so a receives tensor 1, the zB holding 4, and b receives tensor 2,
  // the zA holding 2. The op's output record follows directly and holds 0 until the op runs.
  w.op_record("Combine@zA.zB.zA", 77).typical_op_inputs({1, 2});
  value_record(w, "zA", 0);
  return w;
}

TEST(TypicalOps, ReferencesResolveOutputsAreReadAndExecuteRunsTheKernel) {
  zp_test::LogCapture log;
  Loaded l(combine_stream(), 2);
  Op& op = l.op;
  std::vector<ValueTensor*> const& in = l.in;
  EXPECT_EQ(op.num_inputs_outputs(), (std::pair<unsigned, unsigned>{2, 1}));
  // The op points at the very tensors read earlier and does not copy them.
  EXPECT_EQ(op.get_input_output(0, true), in[0]);
  EXPECT_EQ(op.get_input_output(1, true), in[1]);
  ValueTensor const* out = out_of(op);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(dynamic_cast<TensorA const*>(out), nullptr);
  // The output is numbered like every tensor record.
  ASSERT_EQ(l.r.d.tensor_list.size(), 3u);
  EXPECT_EQ(l.r.d.tensor_list[2], out);
  EXPECT_TRUE(op.is_valid());
  // This is the flag value given when Combine was registered.
  EXPECT_EQ(op.op_flags(nullptr), 4u);
  EXPECT_STREQ(op.description(), "");

  EXPECT_EQ(run(op), 3);
  EXPECT_EQ(out->value, 42u);
  // Resetting the output makes the next check depend on execute itself; without it the 42 of the
  // first run would still be there.
  const_cast<ValueTensor*>(out)->value = 0;
  EXPECT_EQ(op.execute(fake_graph(), OsS(1)), 3);
  EXPECT_EQ(out->value, 42u);

  // Outputs get their storage from their records; allocating is the preparer's.
  EXPECT_EQ(op.allocate(*fake_graph()), 255);
  EXPECT_TRUE(log.contains("::ERROR:do_allocate function is not supported\n"));
}

TEST(TypicalOps, SetInputWithinTheInputsAndNotBeyond) {
  Loaded l(combine_stream(), 2);
  std::vector<ValueTensor*> const& in = l.in;
  EXPECT_TRUE(l.op.set_input(1, in[0]));
  EXPECT_EQ(l.op.get_input_output(1, true), in[0]);
  try {
    // Index 2 is one past the two inputs. A bad input index throws, whereas swap_output reports a
    // bad output index by returning false.
    l.op.set_input(2, in[0]);
    ADD_FAILURE() << "no exception";
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "array::at");
  }
}

// A damaged stream can point an op at a tensor of another class: the op is
// refused when compiled and its function never sees the tensor.
TEST(TypicalOps, OperandsOfAnotherClassAreRefusedAtCompile) {
  struct Case {
    const char* what;
    const char* first;   // the class of tensor 1 (Combine's input a is a zB)
    const char* second;  // tensor 2 (input b, a zA)
    const char* output;  // the output record (a zA)
    bool refused;
  };
  // Each refused row changes the class of a single operand and leaves the key as it was, so the
  // row names the one check that must catch it.
  const Case cases[] = {
      {"as written", "zB", "zA", "zA", false},
      {"first input", "zA", "zA", "zA", true},
      {"second input", "zB", "zB", "zA", true},
      {"output", "zB", "zA", "zB", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    GraphWriter w;
    value_record(w, c.first, 4);
    value_record(w, c.second, 2);
    w.op_record("Combine@zA.zB.zA", 77).typical_op_inputs({1, 2});
    value_record(w, c.output, 0);
    // Loading succeeds for the refused rows too: the classes are compared when the op is compiled,
    // not when its record is read.
    Loaded l(w, 2);
    if (c.refused) {
      EXPECT_THROW(l.op.compile(*fake_graph()), std::runtime_error);
    } else {
      EXPECT_EQ(run(l.op), 3);
    }
  }
}

// An op with operands names no function for its class: each list compile
// asks the op, which checks its own tensors and refuses them as compile does.
TEST(TypicalOps, AnOpWithOperandsIsAskedByEachListCompile) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    GraphWriter w;
    value_record(w, refused ? "zA" : "zB", 4);
    value_record(w, "zA", 2);
    w.op_record("Combine@zA.zB.zA", 77).typical_op_inputs({1, 2});
    value_record(w, "zA", 0);
    Loaded l(w, 2);
    // Null tells the list compile that there is no function it could use for the whole class
    // without looking at the op's operands.
    EXPECT_EQ(l.op.list_function(), nullptr);
    if (refused) {
      try {
        l.op.compile_for_list(*fake_graph(), trisk::ListType::vector);
        ADD_FAILURE() << "no exception";
      } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "op operand is not a tensor of its parameter's class");
      }
    } else {
      trisk::exec_pair p = l.op.compile_for_list(*fake_graph(), trisk::ListType::vector);
      // For accepted operands the list route must give the same function and object as plain
      // compile.
      EXPECT_EQ(p, l.op.compile(*fake_graph()));
      EXPECT_EQ(p.second, &l.op);
    }
  }
}

// A tensor of a class derived from the parameter's is of its class.
TEST(TypicalOps, OperandsOfADerivedClassAreAccepted) {
  GraphWriter w;
  value_record(w, "zB", 4);
  value_record(w, "zA", 2);
  // Each parameter is a ValueTensor while the records are zB and zA, so an exact comparison of
  // classes would refuse this op. The result is 4 * 10 + 2 = 42.
  w.op_record("AddValues@zV*3", 1).typical_op_inputs({1, 2});
  value_record(w, "zA", 0);
  Loaded l(w, 2);
  EXPECT_EQ(run(l.op), 0);
  EXPECT_EQ(out_of(l.op)->value, 42u);
}

TEST(TypicalOps, SwapOutputExchangesUnlessBothHoldATensor) {
  Loaded l(combine_stream(), 2);
  Tensor const* own = l.op.get_input_output(0, false);
  trisk::uptr_DWD<Tensor> p;
  // p starts empty, so the output moves into it and leaves the op's slot null. The pointer comes
  // out with deletion disabled, so dropping p would not free the tensor.
  EXPECT_TRUE(l.op.swap_output(0, p));
  EXPECT_EQ(p.get(), own);
  EXPECT_TRUE(p.get_deleter().delete_disabled());
  EXPECT_EQ(l.op.get_input_output(0, false), nullptr);
  // Now the slot is empty and p is full, so the same call puts the tensor back.
  EXPECT_TRUE(l.op.swap_output(0, p));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(l.op.get_input_output(0, false), own);
  TensorA other;
  // other lives on the stack, so q must be a pointer that does not delete it.
  trisk::uptr_DWD<Tensor> q = trisk::crate_owned<Tensor>(&other);
  // Both sides hold a tensor, so the swap is refused and neither side changes.
  EXPECT_FALSE(l.op.swap_output(0, q));
  EXPECT_EQ(q.get(), &other);
  EXPECT_EQ(l.op.get_input_output(0, false), own);
  // The op has one output, so index 1 is out of range even though p is empty.
  EXPECT_FALSE(l.op.swap_output(1, p));
}

TEST(TypicalOps, AStreamWithClassIndexRecordsHasNoLegacyWord) {
  GraphWriter w;
  // The index bodies must stand first in the stream, and their sizes are kept because the reader
  // needs them below, in the same order: tensor classes, then op classes.
  uint32_t nt = w.class_index_body(ClassKind::tensor, {"zA", "zB"});
  uint32_t no = w.class_index_body(ClassKind::op, {"Combine@zA.zB.zA"});
  value_record(w, "zB", 5);
  value_record(w, "zA", 6);
  w.op_record("Combine@zA.zB.zA", 1).typical_op_inputs({1, 2});
  value_record(w, "zA", 0);
  // A marker after the op: it reads back intact only if the op record consumed exactly its own
  // words, neither one more nor one less.
  w.word(0xFEED);
  Reader r(w.bytes());
  r.d.auxdata_class_index(nt, true);
  r.d.auxdata_class_index(no, false);
  read_tensors(r.d, 2);
  trisk::op_record_read rec = trisk::deserialize_op_record(r.d);
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
  EXPECT_EQ(run(*rec.op), 3);
  // The inputs are 5 and 6, so the result is 5 * 10 + 6.
  EXPECT_EQ(out_of(*rec.op)->value, 56u);
}

TEST(TypicalOps, AReferenceToNoTensorFailsTheRecord) {
  // Two tensors have been read, so valid numbers are 1 and 2. Zero lies below the range, and 3 is
  // the number the op's own output would get, which has not been read when the inputs are
  // resolved.
  for (uint32_t bad : {0u, 3u}) {
    GraphWriter w;
    value_record(w, "zB", 4);
    value_record(w, "zA", 2);
    w.op_record("Combine@zA.zB.zA", 1).typical_op_inputs({1, bad});
    value_record(w, "zA", 0);
    Reader r(w.bytes());
    read_tensors(r.d, 2);
    unsigned before = r.crate.constructed_count();
    EXPECT_THROW(trisk::deserialize_op_record(r.d), std::out_of_range) << bad;
    // The failed record must leave no constructed object behind in the crate.
    EXPECT_EQ(r.crate.constructed_count(), before);
  }
}

TEST(TypicalOps, AFailingOutputRecordReleasesTheOutputsReadBefore) {
  // The list of destroyed tensors is shared by the tests, so each one that reads it clears it
  // first.
  op_test::destroyed_heap_tensors.clear();
  GraphWriter w;
  value_record(w, "zA", 1);
  w.op_record("HeapTwo@zH.zA*2", 1).typical_op_inputs({1});
  value_record(w, "zH", 11);
  value_record(w, "zZ", 12);  // no such tensor type
  Reader r(w.bytes());
  read_tensors(r.d, 1);
  zp_test::LogCapture log;
  EXPECT_THROW(trisk::deserialize_op_record(r.d), std::runtime_error);
  // The first output, 11, was already built when the second record failed. It must be destroyed,
  // and exactly once.
  EXPECT_EQ(op_test::destroyed_heap_tensors, (std::vector<uint32_t>{11}));
}

TEST(TypicalOps, DestroyingTheOpReleasesItsOutputs) {
  op_test::destroyed_heap_tensors.clear();
  GraphWriter w;
  value_record(w, "zA", 9);
  w.op_record("HeapTwo@zH.zA*2", 1).typical_op_inputs({1});
  value_record(w, "zH", 21);
  value_record(w, "zA", 22);
  {
    // The inner block ends the life of the op while the list can still be examined.
    Loaded l(w, 1);
    EXPECT_EQ(run(l.op), 0);
    EXPECT_EQ(out_of(l.op, 0)->value, 9u);
    EXPECT_EQ(out_of(l.op, 1)->value, 9u);
    EXPECT_TRUE(op_test::destroyed_heap_tensors.empty());
  }
  // The value is 9 and not the 21 from the record, because the run copied the input into the
  // output before the op was destroyed. The second output is a zA and does not appear in this
  // list.
  EXPECT_EQ(op_test::destroyed_heap_tensors, (std::vector<uint32_t>{9}));
}

TEST(TypicalOps, AnExceptionInTheKernelBecomesStatus99) {
  zp_test::LogCapture log;
  GraphWriter w;
  value_record(w, "zA", 1);
  w.op_record("Throwing@zA*2", 1).typical_op_inputs({1});
  value_record(w, "zA", 0);
  Loaded l(w, 1);
  // The exception must not leave the compiled function or execute: both turn it into status 99,
  // and the text of the exception goes to the log.
  EXPECT_EQ(run(l.op), 99);
  EXPECT_EQ(l.op.execute(fake_graph(), OsS(1)), 99);
  EXPECT_TRUE(log.contains("::ERROR:Exception during execution with index\n"));
}

TEST(TypicalOps, TheGraphAndTheContextFollowTheTensors) {
  GraphWriter w;
  value_record(w, "zB", 30);
  w.op_record("WithContext@t*2.", 1).typical_op_inputs({1});
  value_record(w, "zA", 0);
  Loaded l(w, 1);
  EXPECT_EQ(l.op.op_flags(nullptr), 0x20u);
  // The context word passes unchanged from the caller to the function; the output is 30 + 1 = 31.
  EXPECT_EQ(run(l.op, 0x20003), 0);
  EXPECT_EQ(g_seen_graph, fake_graph());
  EXPECT_EQ(g_seen_oss, 0x20003u);
  EXPECT_EQ(out_of(l.op)->value, 31u);
}

// Variable arity.

TEST(VariadicOps, AVectorOfOutputsReceivesEveryOutputOfTheRecord) {
  zp_test::LogCapture log;
  GraphWriter w;
  value_record(w, "zB", 7);
  // A variadic record carries its own counts, here one input and three outputs, so as many output
  // records must follow as it announces.
  w.op_record("Fanout@t*.zB", 5).variadic_op_inputs({1}, 3);
  for (int i = 0; i < 3; ++i) value_record(w, "zA", 0);
  w.word(0xFEED);
  Loaded l(w, 1);
  // The marker shows that three output records were consumed and nothing beyond them.
  EXPECT_EQ(l.r.d.deserialize_uint32(), 0xFEEDu);
  auto const& op = static_cast<trisk::VariadicOpBase const&>(l.op);
  EXPECT_EQ(op.n_inputs(), 1u);
  EXPECT_EQ(op.n_outputs(), 3u);
  // The status 3 is the size of the vector the function saw; the outputs then hold 7, 8 and 9.
  EXPECT_EQ(run(op), 3);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(static_cast<ValueTensor*>(op.output(i))->value, 7u + i);
  EXPECT_EQ(op.op_flags(nullptr), 4u);
  EXPECT_EQ(l.r.d.error_text, nullptr);
  // The base reports nothing about its tensors.
  EXPECT_EQ(op.num_inputs_outputs(), (std::pair<unsigned, unsigned>{0, 0}));
  EXPECT_EQ(op.get_input_output(0, true), nullptr);
  EXPECT_FALSE(op.is_valid());
  // In contrast to the fixed-arity ops, set_input returns false here and does not throw.
  EXPECT_FALSE(l.op.set_input(0, nullptr));
  trisk::uptr_DWD<Tensor> p;
  EXPECT_FALSE(l.op.swap_output(0, p));
  EXPECT_EQ(l.op.allocate(*fake_graph()), 255);
  EXPECT_TRUE(log.contains("::ERROR:allocate function is not supported\n"));
}

TEST(VariadicOps, FixedOperandsAndVectorEntriesOfAnotherClassAreRefusedAtCompile) {
  // Gather(zA& out, zB const& first, Vector<zA const*> rest).
  struct Case {
    const char* what;
    std::vector<const char*> inputs;
    bool refused;
  };
  // The last row spoils the second entry of the vector and leaves the first one right, so checking
  // just the first entry would not be enough.
  const Case cases[] = {
      {"as written", {"zB", "zA", "zA"}, false},
      {"fixed input", {"zA", "zA", "zA"}, true},
      {"vector entry", {"zB", "zA", "zB"}, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    GraphWriter w;
    for (const char* code : c.inputs) value_record(w, code, 1);
    w.op_record("Gather@zA.zB.zA", 9).variadic_op_inputs({1, 2, 3}, 1);
    value_record(w, "zA", 0);
    Loaded l(w, 3);
    // The counter is global and keeps its value between cases, so it is reset before each one.
    g_gather_calls = 0;
    if (c.refused) {
      EXPECT_THROW(l.op.compile(*fake_graph()), std::runtime_error);
    } else {
      run(l.op);
    }
    EXPECT_EQ(g_gather_calls, c.refused ? 0 : 1);
  }
}

TEST(VariadicOps, FixedOperandsAndVectorEntriesOfADerivedClassAreAccepted) {
  GraphWriter w;
  value_record(w, "zB", 1);
  value_record(w, "zA", 2);
  value_record(w, "zB", 3);
  // The vector's entries are of different classes, zB, zA and zB, which all derive from the
  // parameter's ValueTensor. In reference order they give 123.
  w.op_record("SumValues@zV*2", 1).variadic_op_inputs({1, 2, 3}, 1);
  value_record(w, "zA", 0);
  Loaded l(w, 3);
  EXPECT_EQ(run(l.op), 0);
  EXPECT_EQ(static_cast<ValueTensor*>(static_cast<trisk::VariadicOpBase const&>(l.op).output(0))->value, 123u);
}

TEST(VariadicOps, CountWordThreeInputsTwoOutputs) {
  g_fixed_var_seen.clear();
  GraphWriter w;
  value_record(w, "zA", 1);
  value_record(w, "zB", 2);
  value_record(w, "zA", 3);
  w.op_record("FixedVar@zA.t*.zA.zB.t.", 5).variadic_op_inputs({1, 2, 3}, 2);
  // The record ends with the count word and three references, so the count word is the fourth from
  // the end. This has to be taken before the output records are appended.
  size_t count_word = w.word_count() - 4;
  value_record(w, "zA", 10);
  value_record(w, "zB", 11);
  // The number of outputs is in the high half and the number of inputs in the low half: 2 and 3.
  EXPECT_EQ(w.word_at(count_word), 0x00020003u);
  Loaded l(w, 3);
  EXPECT_EQ(run(l.op), 0);
  // out 10; one further output (11); inputs 1 and 2; one further input (3).
  ASSERT_EQ(g_fixed_var_seen.size(), 1u);
  EXPECT_EQ(g_fixed_var_seen[0], (std::vector<uint32_t>{10, 1, 1, 2, 1, 11, 3}));
}

TEST(VariadicOps, CountWordZeroReadsNothingAndGivesEmptyViews) {
  GraphWriter w;
  // With both counts zero there are no references and no output records, so the marker must be the
  // very next word.
  w.op_record("EmptyViews@t*.t", 5).variadic_op_inputs({}, 0);
  w.word(0xFEED);
  Reader r(w.bytes());
  trisk::op_record_read rec = trisk::deserialize_op_record(r.d);
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
  auto const& op = static_cast<trisk::VariadicOpBase const&>(*rec.op);
  EXPECT_EQ(op.n_inputs(), 0u);
  EXPECT_EQ(op.n_outputs(), 0u);
  // Zero operands fit a function that takes just vectors, so it is called and sees two empty
  // views.
  EXPECT_EQ(run(op), 0);
  EXPECT_EQ(g_empty_outs, 0u);
  EXPECT_EQ(g_empty_ins, 0u);
}

TEST(VariadicOps, CountsThatDoNotFitTheFunctionFailTheLoadAndNeverRunIt) {
  struct Case {
    unsigned n_in, n_out;
    bool fits;
  };
  // Gather: one output, no output vector; one fixed input and an input vector.
  for (Case c : {Case{1, 1, true}, Case{4, 1, true}, Case{0, 1, false}, Case{2, 0, false}, Case{2, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.n_in) + " in, " + std::to_string(c.n_out) + " out");
    GraphWriter w;
    value_record(w, "zB", 1);
    value_record(w, "zA", 2);
    // The references repeat tensor 2 after a first reference to tensor 1, so four inputs have the
    // values 1, 2, 2, 2 and Gather gives 1 + 2 * 3 = 7. One tensor may serve as several inputs.
    std::vector<uint32_t> refs(c.n_in, 2);
    if (c.n_in > 0) refs[0] = 1;
    w.op_record("Gather@zA.zB.zA", 5).variadic_op_inputs(refs, c.n_out);
    for (unsigned i = 0; i < c.n_out; ++i) value_record(w, "zA", 0);
    Loaded l(w, 2);
    g_gather_calls = 0;
    if (c.fits) {
      EXPECT_EQ(l.r.d.error_text, nullptr);
      EXPECT_EQ(run(l.op), 0);
      EXPECT_EQ(g_gather_calls, 1);
      EXPECT_EQ(static_cast<ValueTensor*>(static_cast<trisk::VariadicOpBase&>(l.op).output(0))->value,
                1u + 2u * (c.n_in - 1));
    } else {
      // A mismatch does not throw. Loading goes on and leaves a text in the reader, so a caller
      // has to look at error_text to notice it.
      ASSERT_NE(l.r.d.error_text, nullptr);
      EXPECT_STREQ(l.r.d.error_text, "VariadicOp inputs/outputs mismatch");
      // The op can still be compiled and called, but it answers 255 without entering the function.
      EXPECT_EQ(run(l.op), 255);
      EXPECT_EQ(g_gather_calls, 0);
    }
  }
}

TEST(VariadicOps, AMismatchKeepsAnEarlierErrorText) {
  GraphWriter w;
  w.op_record("Gather@zA.zB.zA", 5).variadic_op_inputs({}, 0);
  Reader r(w.bytes());
  // The counts below do not fit and would set a text of their own; the first one set is kept.
  r.d.set_error_text("earlier");
  trisk::deserialize_op_record(r.d);
  EXPECT_STREQ(r.d.error_text, "earlier");
}

TEST(VariadicOps, AStatusWhoseLowByteIs255IsLogged) {
  struct Case {
    uint32_t first;
    GraphStatus status;
    bool logged;
  };
  // The low byte alone decides: -1 and 0xFF both end in 255 and are logged, while 0x1FF leads to
  // status 1 and is not. The status itself is returned unchanged in each case.
  for (Case c : {Case{0xFF, -1, true}, Case{0x1FF, 1, false}, Case{0xFF00, 0xFF, true}, Case{1, 0, false}}) {
    zp_test::LogCapture log;
    GraphWriter w;
    value_record(w, "zB", c.first);
    w.op_record("Gather@zA.zB.zA", 5).variadic_op_inputs({1}, 1);
    value_record(w, "zA", 0);
    Loaded l(w, 1);
    EXPECT_EQ(run(l.op), c.status);
    EXPECT_EQ(log.contains("variadic_op:471::ERROR:Fatal error in call_with_parms function\n"), c.logged)
        << c.first;
  }
}

TEST(VariadicOps, TheArraysComeFromThePlacementRegion) {
  GraphWriter w;
  value_record(w, "zB", 7);
  w.op_record("Fanout@t*.zB", 5).variadic_op_inputs({1}, 1);
  value_record(w, "zA", 0);
  // The op (20 bytes), the input array (4), the output array (8), the output tensor.
  constexpr unsigned kNeed = 20 + 4 + 8 + sizeof(TensorA);
  // The exact size must be enough, and one byte less must throw, so no part is placed outside the
  // region.
  for (unsigned size : {kNeed, kNeed - 1}) {
    Reader r(w.bytes());
    read_tensors(r.d, 1);
    alignas(8) char region[kNeed] = {};
    r.d.setup_dcrate_out(region, size);
    unsigned records = r.crate.record_count();
    if (size == kNeed) {
      trisk::op_record_read rec = trisk::deserialize_op_record(r.d);
      auto& op = static_cast<trisk::VariadicOpBase&>(*rec.op);
      EXPECT_EQ(static_cast<void*>(&op), static_cast<void*>(region));
      EXPECT_EQ(reinterpret_cast<char*>(op.output(0)), region + 32);
      EXPECT_EQ(*reinterpret_cast<Tensor const**>(region + 20), r.d.tensor_list[0]);
      // Objects placed in the region add no record to the crate.
      EXPECT_EQ(r.crate.record_count(), records);
      EXPECT_EQ(run(op), 1);
      // The op lives in a local array and the crate has no record of it, so its destructor is
      // called by hand.
      op.~VariadicOpBase();
    } else {
      EXPECT_THROW(trisk::deserialize_op_record(r.d), trisk::dcrate_seg_overflow_error);
    }
  }
}

TEST(VariadicOps, DestroyingTheOpReleasesTheOutputsFromLastToFirst) {
  op_test::destroyed_heap_tensors.clear();
  GraphWriter w;
  value_record(w, "zA", 0);
  w.op_record("HeapFanout@t*.t", 5).variadic_op_inputs({1}, 3);
  for (uint32_t v : {1u, 2u, 3u}) value_record(w, "zH", v);
  {
    Loaded l(w, 1);
    EXPECT_TRUE(op_test::destroyed_heap_tensors.empty());
  }
  // The records were read in the order 1, 2, 3, so the list shows the reverse.
  EXPECT_EQ(op_test::destroyed_heap_tensors, (std::vector<uint32_t>{3, 2, 1}));
}

// Constant wrappers.

TEST(ConstantWrappers, HoldOneTensorAndNeverReachAnExecList) {
  for (char const* key : {"Const", "Shape"}) {
    SCOPED_TRACE(key);
    op_test::destroyed_heap_tensors.clear();
    GraphWriter w;
    // These records have no input references: the tensor's record follows the op's directly.
    w.op_record(key, 5);
    value_record(w, "zH", 9);
    {
      Reader r(w.bytes());
      trisk::op_record_read rec = trisk::deserialize_op_record(r.d);
      Op& op = *rec.op;
      EXPECT_TRUE(op.is_const());
      trisk::exec_pair p = op.compile(*fake_graph());
      // A constant has nothing to execute, so compile gives the no-op function and a null object.
      // The run helper expects the op itself there and cannot be used here.
      EXPECT_EQ(p.first, &trisk::Executable::no_op_function);
      EXPECT_EQ(p.second, nullptr);
      EXPECT_EQ(op.execute(fake_graph(), OsS(1)), 0);
      EXPECT_EQ(op.get_input_output(0, true), nullptr);
      // Any output index leads to the one tensor: 5 gives the same pointer as 0.
      ValueTensor const* t = out_of(op, 5);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->value, 9u);
      EXPECT_EQ(out_of(op, 0), t);
      EXPECT_EQ(op.num_inputs_outputs(), (std::pair<unsigned, unsigned>{0, 1}));
      // Allocation succeeds with 0 here, while the ops with operands answer 255.
      EXPECT_EQ(op.allocate(*fake_graph()), 0);
      EXPECT_TRUE(op.is_valid());
      EXPECT_EQ(op.op_flags(nullptr), 0u);
      EXPECT_EQ(op.aux_query(), 0u);
    }
    EXPECT_EQ(op_test::destroyed_heap_tensors, (std::vector<uint32_t>{9}));
  }
}

// A list compile of many fixed-arity ops checks their operands itself: each
// entry must be what the op's own compile gives, in runs of one class and
// across classes, also for operands of a class derived from the parameter's,
// and an op whose operand is of another class is refused as its own compile
// refuses it, with the entries before it kept.
TEST(TypicalOps, AListCompileGivesEachOpWhatItsOwnCompileGives) {
  // Combine takes (zA, zB, zA), exactly the classes of its records;
  // AddValues takes zV for all three, the base of both.
  struct Spec {
    const char* sig;
    const char* first;
    const char* second;
    const char* output;
  };
  const Spec combine{"Combine@zA.zB.zA", "zB", "zA", "zA"};
  const Spec derived{"AddValues@zV*3", "zB", "zA", "zA"};
  // The same function as derived with its operand classes exchanged, so two neighbours of one op
  // class can still differ in the classes to be checked.
  const Spec other{"AddValues@zV*3", "zA", "zB", "zB"};
  const Spec mistyped{"Combine@zA.zB.zA", "zA", "zA", "zA"};
  // Each op gets its own stream and reader. The unique_ptr keeps a Loaded at one address while the
  // vector that holds it grows, since the graph's list stores pointers to the ops.
  auto load = [](Spec const& s) {
    GraphWriter w;
    value_record(w, s.first, 4);
    value_record(w, s.second, 2);
    w.op_record(s.sig, 1).typical_op_inputs({1, 2});
    value_record(w, s.output, 0);
    return std::make_unique<Loaded>(w, 2);
  };
  struct Case {
    const char* what;
    std::vector<Spec> ops;
    int refused;  // the position of the op refused, or -1
  };
  // The odd op sits at position 70 of 100, deep inside a run that is otherwise uniform, so a check
  // made just at the start of a run would miss it.
  std::vector<Spec> long_run(100, combine);
  long_run[70] = derived;
  std::vector<Spec> long_bad(100, combine);
  long_bad[70] = mistyped;
  const std::vector<Case> cases = {
      {"one class", {combine, combine, combine}, -1},
      {"classes alternate", {combine, derived, combine, other, derived, derived, combine}, -1},
      {"derived operands inside a run", {combine, combine, derived, other, combine}, -1},
      {"a long run broken by a derived operand", long_run, -1},
      {"another class inside a run", {combine, combine, mistyped, combine}, 2},
      {"another class first", {mistyped, combine}, 0},
      {"another class inside a long run", long_bad, 70},
  };
  OrmandEnvImpl env(false, 0);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Loaded>> ops;
    for (Spec const& s : c.ops) ops.push_back(load(s));
    // The graph is declared after the ops and so is destroyed before them; its list does not
    // outlive what it points to.
    auto g = std::make_unique<Graph>(7);
    g->checkpoint_table.live.assign(4, 0);
    GraphData::RunListSet& list = g->run_lists->lists[0];
    for (auto const& l : ops) {
      list.ops.push_back(&l->op);
      // op_infos runs parallel to ops, one entry for each op in the same order. With these values
      // the compiled entries have null gate and done, as checked at the end.
      list.op_infos.push_back({1, 0xFFFFFFFFu, 0xFFFFFFFFu, "op", 0, 0});
    }
    if (c.refused >= 0) {
      try {
        g->compile(env, *g->run_lists);
        ADD_FAILURE() << "no exception";
      } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "op operand is not a tensor of its parameter's class");
      }
      // The op at the refused position must also fail when asked alone, which ties the list's
      // exception to that op.
      EXPECT_THROW(ops[static_cast<size_t>(c.refused)]->op.compile_for_list(*g, trisk::ListType::main),
                   std::runtime_error);
    } else {
      ASSERT_EQ(g->compile(env, *g->run_lists), 0);
    }
    // On a refusal the entries before the bad op remain: for the long run that is 70 entries,
    // positions 0 to 69.
    const size_t kept = c.refused >= 0 ? static_cast<size_t>(c.refused) : ops.size();
    // An accepted list may be longer than the number of ops, so the exact size is checked just for
    // a refusal. The assertion also protects the indexing below.
    ASSERT_GE(list.exec_list.size(), kept);
    if (c.refused >= 0) {
      EXPECT_EQ(list.exec_list.size(), kept);
    }
    for (size_t i = 0; i < kept; ++i) {
      // Asking the op by itself gives the expected pair, so an op inside a run must not receive
      // the function of a neighbour of another class.
      const trisk::exec_pair p = ops[i]->op.compile_for_list(*g, trisk::ListType::main);
      EXPECT_EQ(list.exec_list[i].function, p.first) << i;
      EXPECT_EQ(list.exec_list[i].op, p.second) << i;
      EXPECT_EQ(list.exec_list[i].op, &ops[i]->op) << i;
      EXPECT_EQ(list.exec_list[i].gate, nullptr) << i;
      EXPECT_EQ(list.exec_list[i].done, nullptr) << i;
    }
  }
}

}  // namespace
}  // namespace op_operands_test

// If and Loop in serialized graphs with subgraphs, run through the exported
// interface: what each op pushes, the order in which the subgraphs run, and
// the drain's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "dtype.h"
#include "engine/graph/graph.h"
#include "engine/graph/graph_registry.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ormand_nn.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform_reset.h"
#include "tests/support/tensor_writer.h"

namespace {

using Index = TensorSclrDT<DType::Int32>;

// What a mark op saw: its graph, its mark and the graph's subgraph stack.
struct Seen {
  unsigned long graph;
  int mark;
  // Each pair is a target, as an id offset from the graph that pushed it, and the entry's kind: 1
  // for what If pushes and for a follow-on, the iteration number for a Loop body. The last pair is
  // the next to run.
  std::vector<std::pair<int32_t, uint32_t>> stack;
  // Lets a mark inside a subgraph show what still waits in the root at that moment.
  std::vector<std::pair<int32_t, uint32_t>> root_stack;  // of the graph at kRootId
};
constexpr unsigned kRootId = 4000;
// Guards seen. It is not recursive, so marks(), stack_at() and run() must not be called while a
// test holds it.
std::mutex seen_mutex;
std::vector<Seen> seen;

// Copies the stacks at the moment the op runs, since the drain takes entries off them later.
// Returning 0 lets the graph go on.
GraphStatus test_mark(Index const& mark, Zunt::gX g) {
  Seen s{g.graph()->graph_id, mark.value(), {}, {}};
  for (auto const& e : g.graph()->subgraph_stack) s.stack.push_back({static_cast<int32_t>(e.id_offset), e.kind});
  if (Graph* root = trisk::graph_registry_find_graph(kRootId))
    for (auto const& e : root->subgraph_stack) s.root_stack.push_back({static_cast<int32_t>(e.id_offset), e.kind});
  std::lock_guard<std::mutex> l(seen_mutex);
  seen.push_back(s);
  return 0;
}

}  // namespace

// Registration makes the op known to the loader; control_graph writes it as OpTestMark@ni., where
// ni is the tag of its Index input.
ZP_REGISTER_OPS(trisk::op<"q::OpTestMark", &test_mark>);

namespace {

constexpr uint32_t kTrailer = 0xBEEFF00Du;
constexpr uint32_t kTcmBytes = 64 * 1024;
// Counted from 1, this is the third pool of the allocator section in control_graph, the one that
// is given the weights.
constexpr uint32_t kWeightsPool = 3;

// A scalar operand: a float ("nf"), a code of a quantized 8-bit constant, or
// a 1x1x1x1 float graph input (its value given at execution).
struct Operand {
  // The kind decides which fields count: value for kFloat, code and offset for kQuant, none for
  // kInput, whose value is handed to run().
  enum Kind { kFloat, kQuant, kInput } kind = kFloat;
  float value = 0.0f;
  uint8_t code = 0;
  int32_t offset = 0;
};
Operand f(float v) { return {Operand::kFloat, v}; }
Operand quant(uint8_t code, int32_t offset) { return {Operand::kQuant, 0.0f, code, offset}; }
Operand input() { return {Operand::kInput}; }

struct OpSpec {
  std::string signature;  // "If@t*4.", "Loop@t*3.", or "" for a mark
  std::vector<Operand> operands;
  int mark = 0;
};
// Operand order: the condition, the offset taken when it is nonzero, the offset taken when it is
// zero, and the follow-on.
OpSpec if_op(Operand c, Operand t, Operand e, Operand fo) { return {"If@t*4.", {c, t, e, fo}}; }
// Operand order: the run count, the body's offset and the follow-on.
OpSpec loop_op(Operand n, Operand b, Operand fo) { return {"Loop@t*3.", {n, b, fo}}; }
OpSpec mark(int m) { return {"", {}, m}; }

// The writer takes a scalar as a raw word, so the float's bit pattern is copied; a cast would turn
// 0.5f into 0.
uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Goes over the ops three times: to collect the quantized codes and count the inputs, to count op
// records, and to write them. The counts stand ahead of the records in the stream, so all three
// passes must treat an operand kind alike.
std::vector<uint8_t> control_graph(std::vector<OpSpec> const& ops) {
  using namespace zp_test;
  // Each quantized operand takes a 256-byte slot, so one graph has room for 2048 / 256 = 8 of
  // them.
  std::vector<uint8_t> weights(2048, 0);
  uint32_t n_quant = 0, n_inputs = 0;
  for (auto const& o : ops)
    for (auto const& x : o.operands) {
      if (x.kind == Operand::kQuant) weights[256 * n_quant++] = x.code;
      if (x.kind == Operand::kInput) ++n_inputs;
    }
  GraphWriter w;
  w.pickle_header({.vtcm_256 = kTcmBytes / 256});
  w.word(0xFA0000FAu);
  w.allocator_section(0, {{kTcmBytes, 2048, 1, {}}, {2048, 2048, 0, {}}, {2048, 2048, 15, weights}});
  // Writes one 1x1x1x1 tensor and returns the number by which ops refer to it. The interface with
  // offset and step is written just for quantized types and must sit between the record and the
  // shape.
  auto flat = [&](std::string const& tag, bool quantized, int32_t offset, BlockRef at) {
    const uint32_t n = w.tensor_record(tag);
    if (quantized) write_interface(w, offset, 1.0f);
    write_shape(w, {{1}, {1}, {1}, {1}});
    block_ref_plain(w, at);
    return n;
  };
  // The graph inputs first, one per input operand, in op order.
  std::vector<uint32_t> input_refs;
  w.word(n_inputs);
  // An input gets an empty block reference, because its data arrives with the execute call.
  for (uint32_t i = 0; i < n_inputs; ++i) input_refs.push_back(flat("ff", false, 0, {}));
  w.word(0);
  w.checkpoint_section({0, 0, 0});
  uint32_t n_ops = 0;
  for (auto const& o : ops) {
    // Every operand that is not a graph input needs a Const record of its own, and a mark needs
    // two, its Const and itself. An If on four constants followed by a mark makes 4 + 1 + 2 = 7
    // records; with an input as condition it makes 6.
    for (auto const& x : o.operands) n_ops += x.kind == Operand::kInput ? 0 : 1;
    n_ops += o.signature.empty() ? 2 : 1;
  }
  w.runlist_header(n_ops, n_ops, 0);
  uint64_t id = 0x3000;
  auto op = [&](std::string const& sig) {
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
  };
  // These cursors move in the same order as the first pass, so the k-th quantized operand finds
  // its code at 256 * k and the k-th input operand gets the k-th graph input.
  uint32_t quant_at = 0, input_at = 0;
  for (auto const& o : ops) {
    std::vector<uint32_t> refs;
    if (o.signature.empty()) {
      op("Const");
      refs.push_back(w.scalar_tensor("ni", static_cast<uint32_t>(o.mark)));
      op("OpTestMark@ni.");
      w.typical_op_inputs(refs);
      continue;
    }
    for (auto const& x : o.operands) {
      if (x.kind == Operand::kInput) {
        refs.push_back(input_refs[input_at++]);
        continue;
      }
      // The Const record goes first and the tensor it provides follows; that tensor's number is
      // what the consuming op lists.
      op("Const");
      if (x.kind == Operand::kFloat)
        refs.push_back(w.scalar_tensor("nf", bits(x.value)));
      else
        refs.push_back(flat("fB", true, x.offset, {kWeightsPool, 256 * quant_at++}));
    }
    // Written after its operands, so each input number refers to a tensor already in the stream.
    op(o.signature);
    w.typical_op_inputs(refs);
  }
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

class ControlFlowTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kRoot = kRootId;

  ControlFlowTest() {
    zp_test::reset_platform();
    trisk::graph_registry_delete_all();
    EXPECT_EQ(ormand_nn_open("&ormnn_workers=0", &env_), 0);
    std::lock_guard<std::mutex> l(seen_mutex);
    seen.clear();
  }
  // Graphs are deleted before the environments they were loaded into are closed, and the platform
  // is reset last.
  ~ControlFlowTest() override {
    trisk::graph_registry_delete_all();
    for (uint64_t e : extra_envs_) ormand_nn_close(e);
    ormand_nn_close(env_);
    zp_test::reset_platform();
  }

  // An env of 0 means the fixture's own. A failed load is recorded by EXPECT, as ASSERT cannot be
  // used in a function that returns a value, and the caller then gets whatever g holds.
  OrmandNNGraph* load(uint32_t id, std::vector<OpSpec> const& ops, uint64_t env = 0) {
    std::vector<uint8_t> blob = control_graph(ops);
    OrmandNNGraph* g = nullptr;
    EXPECT_EQ(ormand_nn_deserialize_graph(env ? env : env_, &g, id, blob.data(), static_cast<uint32_t>(blob.size()),
                                          nullptr, 0, nullptr, 0),
              0);
    return g;
  }
  // A subgraph at the root's id plus k that marks its runs with 100 k.
  void sub(uint32_t k, std::vector<OpSpec> extra = {}) {
    // The mark comes first, so it is recorded even when one of the extra ops pushes a target that
    // the drain refuses.
    std::vector<OpSpec> ops = {mark(static_cast<int>(100 * k))};
    ops.insert(ops.end(), extra.begin(), extra.end());
    load(kRoot + k, ops);
  }
  int run(OrmandNNGraph* g, std::vector<float> inputs = {}) {
    std::vector<ormand_nn_tensordef> defs;
    // By reference, because each def points at the element itself; the address of a loop copy
    // would be stale by the time of the execute.
    for (float& v : inputs) {
      ormand_nn_tensordef d{};
      d.rank = 4;
      d.data = &v;
      d.dataLen = 4;
      defs.push_back(d);
    }
    {
      // The inner scope releases the lock before the execute. test_mark takes the same mutex, so
      // holding it across the call would block the run.
      std::lock_guard<std::mutex> l(seen_mutex);
      seen.clear();
    }
    return ormand_nn_execute(env_, g, defs.data(), static_cast<uint32_t>(defs.size()), nullptr, 0);
  }
  // The marks in the order they ran.
  static std::vector<int> marks() {
    std::lock_guard<std::mutex> l(seen_mutex);
    std::vector<int> m;
    for (auto const& s : seen) m.push_back(s.mark);
    return m;
  }
  // The stack a mark saw.
  static std::vector<std::pair<int32_t, uint32_t>> stack_at(int m) {
    // Returns the stack of the first match, so for a loop body it is that of the first iteration.
    // A missing mark is reported as a failure, since the empty stack returned could otherwise pass
    // for an expected one.
    std::lock_guard<std::mutex> l(seen_mutex);
    for (auto const& s : seen)
      if (s.mark == m) return s.stack;
    ADD_FAILURE() << "mark " << m << " never ran";
    return {};
  }

  uint64_t env_ = 0;
  // Environments a test opens besides env_; the destructor closes them even when an ASSERT ends
  // the test early.
  std::vector<uint64_t> extra_envs_;
};

using Stack = std::vector<std::pair<int32_t, uint32_t>>;

// The interface hands a graph status back as a signed byte.
unsigned low_byte(int status) { return static_cast<uint8_t>(status); }

TEST_F(ControlFlowTest, IfPushesTheFollowOnThenTheChosenBranch) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    // Stacks are written bottom first. In {{3, 1}, {2, 1}} the follow-on 3 was pushed before the
    // branch 2, which is why 200 runs ahead of 300.
    Operand cond;
    Stack pushed;
    std::vector<int> order;
  } cases[] = {
      {f(0.0f), {{3, 1}, {2, 1}}, {1, 200, 300}},   // zero: the else offset
      {f(-0.0f), {{3, 1}, {2, 1}}, {1, 200, 300}},
      {quant(7, 7), {{3, 1}, {2, 1}}, {1, 200, 300}},  // the code of real zero
      {f(0.5f), {{3, 1}, {1, 1}}, {1, 100, 300}},
      {f(-3.0f), {{3, 1}, {1, 1}}, {1, 100, 300}},
      {f(nan), {{3, 1}, {1, 1}}, {1, 100, 300}},  // NaN is not zero
      {quant(8, 7), {{3, 1}, {1, 1}}, {1, 100, 300}},
  };
  sub(1);
  sub(2);
  sub(3);
  for (auto const& c : cases) {
    // The condition is a constant inside the root, so each case needs a new root; the subgraphs
    // stay registered throughout.
    trisk::graph_registry_delete_graph(kRoot);
    // The mark stands after the If, so it sees what was pushed while nothing has been drained yet.
    OrmandNNGraph* r = load(kRoot, {if_op(c.cond, f(1.0f), f(2.0f), f(3.0f)), mark(1)});
    ASSERT_EQ(run(r), 0);
    EXPECT_EQ(stack_at(1), c.pushed);
    EXPECT_EQ(marks(), c.order) << "the branch, then the follow-on, after the root's own ops";
  }
}

TEST_F(ControlFlowTest, OffsetsAreTruncatedAndMinusOneIsNoSubgraph) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float then_offset, follow;
    Stack pushed;
  } cases[] = {
      {2.9f, -1.0f, {{2, 1}}},   // 2.9 -> 2
      {-1.7f, 3.0f, {{3, 1}}},   // -1.7 -> -1: only the follow-on
      {-1.0f, -1.0f, {}},        // nothing at all
      {nan, nan, {}},            // NaN -> -1
      {1.0f, 3.9f, {{3, 1}, {1, 1}}},
  };
  sub(1);
  sub(2);
  sub(3);
  for (auto const& c : cases) {
    trisk::graph_registry_delete_graph(kRoot);
    // The condition is 1, so the then offset is taken and the 2 of the else side must not turn up
    // in any stack.
    OrmandNNGraph* r = load(kRoot, {if_op(f(1.0f), f(c.then_offset), f(2.0f), f(c.follow)), mark(1)});
    ASSERT_EQ(run(r), 0);
    EXPECT_EQ(stack_at(1), c.pushed) << c.then_offset << " " << c.follow;
  }
  // -0.5 truncates to 0, the root itself: refused by the drain.
  trisk::graph_registry_delete_graph(kRoot);
  OrmandNNGraph* r = load(kRoot, {if_op(f(1.0f), f(-0.5f), f(2.0f), f(-1.0f)), mark(1)});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(low_byte(run(r)), 255);
  // The If pushes 0 like any other offset and leaves out just -1; whether a target is valid is
  // decided when the entry is drained.
  EXPECT_EQ(stack_at(1), (Stack{{0, 1}}));
  EXPECT_TRUE(cap.contains("Invalid subgraph pointer in execution stack. Aborting"));
}

TEST_F(ControlFlowTest, LoopRunsItsBodyCountTimesInOrderThenTheFollowOn) {
  // The count is cut to a whole number and the entries go in from the highest iteration down, so
  // iteration 1 ends on top: 2.9 pushes {1, 2}, then {1, 1}. A zero, negative or NaN count pushes
  // no body, yet the follow-on still runs.
  struct Case {
    float count;
    Stack pushed;
    std::vector<int> order;
  } cases[] = {
      {3.0f, {{2, 1}, {1, 3}, {1, 2}, {1, 1}}, {1, 100, 100, 100, 200}},
      {2.9f, {{2, 1}, {1, 2}, {1, 1}}, {1, 100, 100, 200}},
      {0.0f, {{2, 1}}, {1, 200}},
      {-4.0f, {{2, 1}}, {1, 200}},
      {std::numeric_limits<float>::quiet_NaN(), {{2, 1}}, {1, 200}},
  };
  sub(1);
  sub(2);
  for (auto const& c : cases) {
    trisk::graph_registry_delete_graph(kRoot);
    OrmandNNGraph* r = load(kRoot, {loop_op(f(c.count), f(1.0f), f(2.0f)), mark(1)});
    ASSERT_EQ(run(r), 0);
    EXPECT_EQ(stack_at(1), c.pushed) << c.count;
    EXPECT_EQ(marks(), c.order) << c.count;
  }
}

TEST_F(ControlFlowTest, TheBodyGetsIterationNumbersOneToN) {
  // While run k of the body runs, the root's stack holds the later runs.
  sub(1);
  OrmandNNGraph* r = load(kRoot, {loop_op(f(3.0f), f(1.0f), f(-1.0f)), mark(1)});
  ASSERT_EQ(run(r), 0);
  EXPECT_EQ(stack_at(1), (Stack{{1, 3}, {1, 2}, {1, 1}}));
  // Taken after stack_at(), which locks the same mutex.
  std::lock_guard<std::mutex> l(seen_mutex);
  ASSERT_EQ(seen.size(), 4u);
  // seen[0] is the root's mark, so seen[1] is the first body run. Its own entry {1, 1} is already
  // gone, which shows that an entry is removed before its graph starts.
  EXPECT_EQ(seen[1].root_stack, (Stack{{1, 3}, {1, 2}})) << "run 1 first";
  EXPECT_EQ(seen[2].root_stack, (Stack{{1, 3}}));
  EXPECT_EQ(seen[3].root_stack, Stack{});
}

TEST_F(ControlFlowTest, ALoopBodyOfMinusOneIsPushedAndFailsInTheDrain) {
  OrmandNNGraph* r = load(kRoot, {loop_op(f(2.0f), f(-1.0f), f(-1.0f)), mark(1)});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(low_byte(run(r)), 255);
  // Unlike If, Loop does not treat a body of -1 as nothing to do: both iterations are on the
  // stack. The follow-on of -1 is still left out.
  EXPECT_EQ(stack_at(1), (Stack{{-1, 2}, {-1, 1}}));
}

TEST_F(ControlFlowTest, TwoIfOpsRunLastPushedFirstAfterEveryOpOfTheGraph) {
  sub(1);
  sub(2);
  sub(3);
  sub(4);
  // The first If pushes 2 and 1, the second 4 and 3. Taking from the top gives 3, 4, 1, 2. No
  // graph exists at offset 9, so picking the wrong branch would fail the run.
  OrmandNNGraph* r = load(kRoot, {if_op(f(1.0f), f(1.0f), f(9.0f), f(2.0f)), mark(1),
                                  if_op(f(0.0f), f(9.0f), f(3.0f), f(4.0f)), mark(2)});
  ASSERT_EQ(run(r), 0);
  EXPECT_EQ(stack_at(2), (Stack{{2, 1}, {1, 1}, {4, 1}, {3, 1}}));
  EXPECT_EQ(marks(), (std::vector<int>{1, 2, 300, 400, 100, 200}));
}

TEST_F(ControlFlowTest, EntriesPushedInASubgraphAreRelativeToItAndRunBeforeTheRootsNext) {
  sub(1, {if_op(f(1.0f), f(2.0f), f(-1.0f), f(-1.0f))});  // subgraph 1 runs root+3
  sub(3);
  sub(2);
  // The root pushes 2, then 1. Subgraph 1 runs and pushes offset 2 from its own id, which is the
  // root's 3, and that is finished before the root's entry for 2 is taken.
  OrmandNNGraph* r = load(kRoot, {if_op(f(1.0f), f(1.0f), f(-1.0f), f(2.0f)), mark(1)});
  ASSERT_EQ(run(r), 0);
  EXPECT_EQ(marks(), (std::vector<int>{1, 100, 300, 200}));
}

TEST_F(ControlFlowTest, RefusedTargetsFailWith255AndTheNextExecuteRunsClean) {
  // The condition is a graph input: 0 picks the good branch (1), else the bad.
  uint64_t other = 0;
  ASSERT_EQ(ormand_nn_open("&ormnn_workers=0", &other), 0);
  extra_envs_.push_back(other);
  sub(1);
  load(kRoot + 5, {mark(500)}, other);  // a graph of another environment
  struct Case {
    float bad_offset;
    char const* what;
  } cases[] = {{7.0f, "missing"}, {0.0f, "the root itself"}, {5.0f, "another environment"}};
  for (auto const& c : cases) {
    trisk::graph_registry_delete_graph(kRoot);
    // With the condition as an input, one loaded graph can take the bad branch and then the good
    // one. A reload between the runs would hide entries left over from the failed one.
    OrmandNNGraph* r = load(kRoot, {if_op(input(), f(c.bad_offset), f(1.0f), f(1.0f)), mark(1)});
    zp_test::LogCapture cap(0);
    EXPECT_EQ(low_byte(run(r, {1.0f})), 255) << c.what;
    EXPECT_TRUE(cap.contains("Invalid subgraph pointer in execution stack. Aborting")) << c.what;
    EXPECT_EQ(marks(), (std::vector<int>{1})) << c.what << ": the follow-on went with the failed drain";
    // The good run gives 100 twice, as branch and as follow-on. A follow-on left from the failed
    // run would add a third.
    ASSERT_EQ(run(r, {0.0f}), 0) << c.what;
    EXPECT_EQ(marks(), (std::vector<int>{1, 100, 100})) << c.what << ": nothing stale";
  }
}

TEST_F(ControlFlowTest, ASubgraphThatPushesItselfIsRefused) {
  sub(1, {if_op(f(1.0f), f(0.0f), f(-1.0f), f(-1.0f))});  // offset 0: itself
  OrmandNNGraph* r = load(kRoot, {if_op(f(1.0f), f(1.0f), f(-1.0f), f(-1.0f)), mark(1)});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(low_byte(run(r)), 255);
  // Subgraph 1 marks its run and then pushes itself; a single 100 shows that the second entry was
  // refused and not run.
  EXPECT_EQ(marks(), (std::vector<int>{1, 100}));
  EXPECT_TRUE(cap.contains("Failure executing conditional subgraph"));
  EXPECT_EQ(low_byte(run(r)), 255) << "the same again, no stale entry";
  EXPECT_EQ(marks(), (std::vector<int>{1, 100}));
}

TEST_F(ControlFlowTest, ALoopThatCannotBePushedFailsTheOp) {
  // 3e9 saturates to 2^31 - 1 runs: more entries than the address space holds.
  sub(1);
  sub(2);
  // The If succeeds first and puts {2, 1} on the stack before the Loop fails. If that entry
  // outlived the failed run, a later pass could run subgraph 2 and record 200.
  OrmandNNGraph* r = load(kRoot, {if_op(f(1.0f), f(2.0f), f(-1.0f), f(-1.0f)), loop_op(f(3e9f), f(1.0f), f(2.0f)),
                                  mark(1)});
  for (int pass = 0; pass < 2; ++pass) {
    zp_test::LogCapture cap(0);
    EXPECT_NE(run(r), 0);
    EXPECT_TRUE(cap.contains("the subgraph stack cannot hold")) << pass;
    EXPECT_TRUE(marks().empty()) << "the op failed the run before the mark, and no stale entry ran";
  }
}

}  // namespace

// Compilation of run lists into exec lists: entries, trailing entries, list
// cursors, checkpoint words, the debug hook, and recompilation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/os/ormand_env.h"
#include "platform/test_device.h"
#include "tests/support/log_capture.h"

namespace compile_test {
namespace {

using trisk::Executable;
using trisk::ListType;
using ExecType = trisk::Executable::ExecType;

// Same body as fn_b below, but distinct functions have distinct addresses. The tests compare those
// addresses to tell which op an exec entry came from.
GraphStatus fn_a(void const*, Graph*, trisk::OsS) { return 0; }
GraphStatus fn_b(void const*, Graph*, trisk::OsS) { return 0; }

// An op whose compile answers what the test says.
class TestOp : public Executable {
 public:
  // By default the op compiles to fn_a and agrees to be recompiled. Passing false makes the
  // constraint check refuse, which the recompile pass must honour.
  explicit TestOp(trisk::exec_fn_t f = &fn_a, bool recompile = true) : fn(f), recompile_check(recompile) {}
  GraphStatus execute(Graph*, trisk::OsS) const override { return 0; }
  // Hands back the address of payload, not the op itself, so a test can tell whether an exec entry
  // holds the object from the returned pair or merely the op pointer from the run list.
  trisk::exec_pair compile_for_list(Graph&, ListType l) const override {
    lists.push_back(l);
    return {fn, &payload};
  }
  // The form the recompile tests count, while list compilation goes through compile_for_list
  // above. The count rises before the throw, so an op that fails still shows that it was tried.
  trisk::exec_pair compile(Graph&) const override {
    ++compiles;
    if (throws) throw std::runtime_error("op operand is not a tensor of its parameter's class");
    return {fn, this};
  }
  // Counts the question and answers what the constructor was given. An op that answers false ends
  // a pass with checks at 1 and compiles at 0.
  bool check_constraint_for_recompile(Graph&) const override {
    ++checks;
    return recompile_check;
  }

  trisk::exec_fn_t fn;
  bool recompile_check;
  bool throws = false;
  int payload = 0;
  mutable std::vector<ListType> lists;
  // Atomic, unlike lists, because the pass over marked ops may reach different ops from more than
  // one thread. Mutable because the overrides that count are const.
  mutable std::atomic<int> compiles{0};
  mutable std::atomic<int> checks{0};
};

class Compile : public ::testing::Test {
 protected:
  // Six live counters make 0 to 5 the valid checkpoint indices, with 5, the last, serving as the
  // park counter. Index 6 is the smallest bad one, and several tests use it. env is declared
  // before g, so it outlives the graph.
  Compile() : env(false, 0), g(std::make_unique<Graph>(7)) { g->checkpoint_table.live.assign(6, 0); }

  // Keeps s.ops and s.op_infos in step, one element each per op. The op id is the size of ops
  // after the push, so ids start at 1 and run on across lists. In the first test below, ops[5] is
  // therefore the first vector op. The returned reference survives later calls because the vector
  // holds pointers.
  TestOp& add(unsigned list, trisk::exec_fn_t f = &fn_a, uint32_t gate = 0xFFFFFFFFu, uint32_t done = 0xFFFFFFFFu) {
    ops.push_back(std::make_unique<TestOp>(f));
    GraphData::RunListSet& s = g->run_lists->lists[list];
    s.ops.push_back(ops.back().get());
    s.op_infos.push_back({ops.size(), gate, done, "TestOp", 0xFFFF, 0x1234});
    return *ops.back();
  }
  std::vector<ExecType>& exec(unsigned list) { return g->run_lists->lists[list].exec_list; }
  // Exec entries store these addresses and not indices, so the live table must keep its storage
  // between a compile and the comparisons made with this.
  int32_t volatile* word(unsigned k) { return reinterpret_cast<int32_t volatile*>(&g->checkpoint_table.live[k]); }

  OrmandEnvImpl env;
  std::unique_ptr<Graph> g;
  std::vector<std::unique_ptr<TestOp>> ops;
};

// Covers three kinds of list at once: main with five entries, vector with three and list 3 with
// none. The fifth main entry has no done word, to show that the index 0xFFFFFFFF becomes a null
// pointer.
TEST_F(Compile, MainAndVectorListsWithTheirTrailingEntries) {
  for (int i = 0; i < 5; ++i) add(0, &fn_a, 2, static_cast<uint32_t>(i == 4 ? 0xFFFFFFFFu : 3));
  for (int i = 0; i < 3; ++i) add(1, &fn_b, 0xFFFFFFFFu, 1);
  // Marker values that are compared and never dereferenced. If they survive the compile, it did
  // not touch the cursor of the empty list.
  g->list_cursors[3].base = reinterpret_cast<ExecType const*>(0x40);
  g->list_cursors[3].count = 77;
  ASSERT_EQ(g->compile(env, *g->run_lists), 0);

  auto& m = exec(0);
  // Five entries plus two trailing ones, end_of_run and then error_execute. The cursor count below
  // stays at 5, so the trailing entries lie past what it covers.
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(g->list_cursors[0].count, 5u);
  EXPECT_EQ(g->list_cursors[0].base, m.data());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(m[i].function, &fn_a);
    EXPECT_EQ(m[i].op, &ops[i]->payload) << "the object compile gave";
    EXPECT_TRUE(m[i].gate == word(2));
    EXPECT_TRUE(m[i].done == (i == 4 ? nullptr : word(3)));
    EXPECT_EQ(ops[i]->lists, std::vector<ListType>{ListType::main});
  }
  // The order matters: the entry that ends the run comes straight after the last real one, and the
  // error entry stands behind it.
  EXPECT_EQ(m[5].function, &Graph::end_of_run);
  EXPECT_EQ(m[6].function, &Graph::error_execute);
  EXPECT_TRUE(m[5].gate == word(5) && m[6].gate == word(5)) << "the park counter is the last";
  EXPECT_TRUE(m[5].done == word(0) && m[6].done == word(0));

  auto& v = exec(1);
  const unsigned workers = env.sarn_threads();
  // A vector list gets no end_of_run entry, only error_execute guards, one for each thread that
  // sarn_threads reports. Their done word is counter 1, where the main list's trailing entries use
  // counter 0.
  ASSERT_EQ(v.size(), 3u + workers);
  EXPECT_EQ(g->list_cursors[1].count, 3u);
  EXPECT_EQ(g->list_cursors[1].base, v.data());
  EXPECT_EQ(ops[5]->lists, std::vector<ListType>{ListType::vector});
  for (size_t i = 3; i < v.size(); ++i) {
    EXPECT_EQ(v[i].function, &Graph::error_execute);
    EXPECT_TRUE(v[i].gate == word(5));
    EXPECT_TRUE(v[i].done == word(1));
  }
  // An empty list keeps its cursor and gets no guard entries.
  EXPECT_TRUE(exec(3).empty());
  EXPECT_EQ(g->list_cursors[3].base, reinterpret_cast<ExecType const*>(0x40));
  EXPECT_EQ(g->list_cursors[3].count, 77u);
  // One trace record per exec entry, trailing entries included.
  EXPECT_EQ(g->trace_buffers[0].end - g->trace_buffers[0].cursor, 7);
  EXPECT_EQ(g->trace_buffers[1].end - g->trace_buffers[1].cursor, static_cast<ptrdiff_t>(v.size()));
  EXPECT_EQ(g->trace_buffers[3].cursor, nullptr);
}

TEST_F(Compile, NoOpEntriesAreDropped) {
  // Both indices are valid here, so the entries disappear because of their function alone. A list
  // whose entries are all dropped still gets its trailing entries, unlike a list that had no ops
  // to begin with.
  for (int i = 0; i < 4; ++i) add(0, &Executable::no_op_function, 1, 2);
  ASSERT_EQ(g->compile(env, *g->run_lists), 0);
  EXPECT_EQ(exec(0).size(), 2u) << "only the trailing entries";
  EXPECT_EQ(g->list_cursors[0].count, 0u);
}

TEST_F(Compile, CheckpointIndicesAreCheckedAgainstTheTable) {
  // With six words the last valid index is 5, so gate 6 is one past the end.
  add(0, &fn_a, 6, 0xFFFFFFFFu);
  EXPECT_THROW(g->compile(env, *g->run_lists), std::out_of_range);
  // Also for an entry compile drops.
  g = std::make_unique<Graph>(8);
  g->checkpoint_table.live.assign(2, 0);
  // In a table of two words gate 0 fits and done 2 is one past the end, so the done index alone
  // causes the throw. The index is thus checked even though the no-op entry would not be kept.
  add(0, &Executable::no_op_function, 0, 2);
  EXPECT_THROW(g->compile(env, *g->run_lists), std::out_of_range);
}

TEST_F(Compile, ClosingNeedsTheParkAndCounterOne) {
  // With no counters there is no last one to act as the park, so closing throws even though no op
  // was added.
  g->checkpoint_table.live.clear();
  EXPECT_THROW(g->compile_finish(env, *g->run_lists), std::out_of_range);
  // One word is enough for the park, at index 0, but the guards of a vector list need counter 1.
  // The op added next has neither gate nor done word, so the throw can only come from closing the
  // list.
  g->checkpoint_table.live.assign(1, 0);
  add(1);
  EXPECT_THROW(g->compile(env, *g->run_lists), std::out_of_range) << "guard entries count counter 1";
}

TEST_F(Compile, RangesAppendToTheList) {
  for (int i = 0; i < 4; ++i) add(2, i % 2 ? &fn_b : &fn_a);
  // As the calls in these tests use it, the first count is the total and the other four are per
  // list in list order, so all four entries here belong to list 2.
  g->compile_init(env, 4, 0, 0, 4, 0);
  // Ranges are half open: [0, 2) and then [2, 4) cover the four ops once each. Without
  // compile_finish no trailing entries are added, so the list ends with exactly four.
  EXPECT_EQ(g->compile(2, 0, 2), 0);
  EXPECT_EQ(g->compile(2, 2, 4), 0);
  EXPECT_EQ(g->compile(4, 0, 4), 0) << "a type above 3 does nothing";
  ASSERT_EQ(exec(2).size(), 4u);
  EXPECT_EQ(exec(2)[3].function, &fn_b);
  // The end, 9, lies beyond the four ops. Entry 3 exists, yet the size stays 4 afterwards, so a
  // range with bad bounds adds nothing. A bad checkpoint index inside a valid range behaves
  // differently, as the next test shows.
  EXPECT_THROW(g->compile(2, 3, 9), std::out_of_range);
  EXPECT_EQ(exec(2).size(), 4u);
}

// A range that stops at a bad entry leaves the entries before it in the list,
// in the buffer compile_init reserved, and the next range appends after them.
TEST_F(Compile, ARangeThatThrowsKeepsTheEntriesBeforeTheBadOne) {
  add(0, &fn_a, 1, 2);
  add(0, &fn_b, 2, 3);
  add(0, &fn_a, 6, 3);  // a gate beyond the table's six words
  add(0, &fn_b, 3, 4);
  g->compile_init(env, 4, 4, 0, 0, 0);
  // Remembered so the checks below can show that neither the throw nor the later append moved the
  // entries to other storage.
  ExecType const* const buffer = exec(0).data();
  ASSERT_NE(buffer, nullptr);
  EXPECT_THROW(g->compile(0, 0, 4), std::out_of_range);
  ASSERT_EQ(exec(0).size(), 2u);
  EXPECT_EQ(exec(0).data(), buffer);
  EXPECT_EQ(exec(0)[0].function, &fn_a);
  EXPECT_EQ(exec(0)[1].function, &fn_b);
  EXPECT_EQ(exec(0)[1].op, &ops[1]->payload);
  EXPECT_EQ(exec(0)[1].gate, word(2));
  EXPECT_EQ(exec(0)[1].done, word(3));
  // Resumes after the bad entry 2. From here exec positions and op positions differ: op 3 sits at
  // exec index 2.
  EXPECT_EQ(g->compile(0, 3, 4), 0);
  ASSERT_EQ(exec(0).size(), 3u);
  EXPECT_EQ(exec(0).data(), buffer);
  EXPECT_EQ(exec(0)[2].function, &fn_b);
  EXPECT_EQ(exec(0)[2].op, &ops[3]->payload);
  EXPECT_EQ(exec(0)[2].gate, word(3));
  EXPECT_EQ(exec(0)[2].done, word(4));
}

// Ops of a class that names the function all its objects compile to: the
// list compile pairs it with each object and never asks the object itself.
template <int Tag>
class NamedOp : public Executable {
 public:
  // Tag is not used in the body. It only makes NamedOp<1> and NamedOp<2> different classes, so a
  // list can hold ops of two classes that each name their own function.
  explicit NamedOp(trisk::exec_fn_t f) : fn(f) {}
  GraphStatus execute(Graph*, trisk::OsS) const override { return 0; }
  trisk::exec_fn_t list_function() const override {
    ++asks;
    return fn;
  }
  // Answers fn_a and a null object, which no test expects from these ops. A compile that asked the
  // object would show both in the exec entry and in the compiles count.
  trisk::exec_pair compile_for_list(Graph&, ListType) const override {
    ++compiles;
    return {&fn_a, nullptr};
  }

  trisk::exec_fn_t fn;
  mutable int asks = 0;
  mutable int compiles = 0;
};

TEST_F(Compile, AClassThatNamesItsListFunctionIsNotAskedPerEntry) {
  // Classes alternating in one list, with an op of a class that is asked per entry.
  std::vector<std::unique_ptr<NamedOp<1>>> a;
  std::vector<std::unique_ptr<NamedOp<2>>> b;
  GraphData::RunListSet& s = g->run_lists->lists[0];
  // Twelve entries in groups of three: a NamedOp<1> giving fn_b, a NamedOp<2> giving the no-op
  // function, and a TestOp that is asked itself. Neighbours never share a class, so a function
  // remembered from the previous entry must not be reused for the next.
  for (uint32_t i = 0; i < 12; ++i) {
    Executable* e = nullptr;
    if (i % 3 == 0) {
      a.push_back(std::make_unique<NamedOp<1>>(&fn_b));
      e = a.back().get();
    } else if (i % 3 == 1) {
      b.push_back(std::make_unique<NamedOp<2>>(&Executable::no_op_function));
      e = b.back().get();
    } else {
      add(0, &fn_a, i % 6, 5);
      // add has already pushed both the op and its info. Falling through would push a second info
      // and a null op.
      continue;
    }
    s.ops.push_back(e);
    s.op_infos.push_back({i, i % 6, 4, "NamedOp", 0, 0});
  }
  ASSERT_EQ(g->compile(env, *g->run_lists), 0);
  // The no-op class's entries are dropped; the others keep their order.
  auto& m = exec(0);
  // Four NamedOp<1> and four TestOp entries survive, and the main list's two trailing entries
  // follow.
  ASSERT_EQ(m.size(), 8u + 2u);
  // With every middle entry dropped, m[2k] comes from list entry 3k and m[2k + 1] from entry 3k +
  // 2. For k = 1, m[2] is entry 3 with gate 3, and m[3] is entry 5 with gate 5.
  for (uint32_t k = 0; k < 4; ++k) {
    ExecType const& named = m[2 * k];
    ExecType const& asked = m[2 * k + 1];
    const uint32_t i = 3 * k;
    EXPECT_EQ(named.function, &fn_b);
    EXPECT_EQ(named.op, a[k].get()) << "the object itself";
    EXPECT_TRUE(named.gate == word(i % 6));
    EXPECT_TRUE(named.done == word(4));
    EXPECT_EQ(asked.function, &fn_a);
    EXPECT_EQ(asked.op, &ops[k]->payload);
    EXPECT_TRUE(asked.gate == word((i + 2) % 6));
    EXPECT_TRUE(asked.done == word(5));
    EXPECT_EQ(ops[k]->lists, std::vector<ListType>{ListType::main});
  }
  int asks = 0;
  for (auto const& o : a) {
    EXPECT_EQ(o->compiles, 0);
    asks += o->asks;
  }
  for (auto const& o : b) {
    EXPECT_EQ(o->compiles, 0);
    asks += o->asks;
  }
  // The bounds allow any caching scheme: at least one question for each of the two classes, at
  // most one for each of their eight entries.
  EXPECT_GE(asks, 2);
  EXPECT_LE(asks, 8);

  // A list of one such class: asked once.
  std::vector<std::unique_ptr<NamedOp<1>>> c;
  GraphData::RunListSet& v = g->run_lists->lists[2];
  for (uint32_t i = 0; i < 50; ++i) {
    c.push_back(std::make_unique<NamedOp<1>>(&fn_b));
    v.ops.push_back(c.back().get());
    v.op_infos.push_back({i, 0xFFFFFFFFu, 1, "NamedOp", 0, 0});
  }
  // Compiles the one list directly, without the closing step, so the size is exactly 50 with no
  // trailing entries.
  g->compile_exec_list(v, ListType::matrix);
  ASSERT_EQ(v.exec_list.size(), 50u);
  // Summed over all the objects, because the test does not fix which object of the class gets the
  // question.
  int list_asks = 0;
  for (uint32_t i = 0; i < 50; ++i) {
    EXPECT_EQ(v.exec_list[i].function, &fn_b);
    EXPECT_EQ(v.exec_list[i].op, c[i].get());
    EXPECT_TRUE(v.exec_list[i].gate == nullptr);
    EXPECT_TRUE(v.exec_list[i].done == word(1));
    EXPECT_EQ(c[i]->compiles, 0);
    list_asks += c[i]->asks;
  }
  EXPECT_EQ(list_asks, 1);
}

// A run of one class longer than the compile takes in one go, with every
// kind of checkpoint index: each entry paired with the object as its class
// names it, and at an index beyond the table the range stops, keeping the
// entries before it; the next range appends.
TEST_F(Compile, ALongRunOfOneClassKeepsEachEntryAndStopsAtABadIndex) {
  constexpr uint32_t kEntries = 150;
  // In blocks of 64 the list splits into 0-63, 64-127 and 128-149, so the bad index falls in the
  // third block with two good entries, 128 and 129, before it. Those two must be kept as well.
  constexpr uint32_t kBad = 130;  // its gate is beyond the table's six words
  auto gate_of = [](uint32_t i) -> uint32_t {
    // Tested first, since 130 % 4 is 2 and the last line would otherwise give it the valid gate 4.
    // Of the rest, entry 4 has no gate, entry 5 has the other spelling of none, and entry 7 has
    // gate 1.
    if (i == kBad) return 6;
    if (i % 4 == 0) return 0xFFFFFFFFu;
    if (i % 4 == 1) return 0x80000000u;
    return i % 6;
  };
  auto done_of = [](uint32_t i) -> uint32_t { return i % 5 == 0 ? 0xFFFFFFFFu : (i * 7) % 6; };
  // A negative index (as a signed word) is no checkpoint.
  auto word_of = [&](uint32_t k) -> int32_t volatile* { return k >= 0x80000000u ? nullptr : word(k); };
  std::vector<std::unique_ptr<NamedOp<1>>> c;
  GraphData::RunListSet& s = g->run_lists->lists[0];
  for (uint32_t i = 0; i < kEntries; ++i) {
    c.push_back(std::make_unique<NamedOp<1>>(&fn_b));
    s.ops.push_back(c.back().get());
    s.op_infos.push_back({i, gate_of(i), done_of(i), "NamedOp", 0, 0});
  }
  g->compile_init(env, kEntries, kEntries, 0, 0, 0);
  EXPECT_THROW(g->compile(0, 0, kEntries), std::out_of_range);
  // Entries 0 to 129 are in the list. The bad one and those after it are not, although the range
  // asked for all 150.
  ASSERT_EQ(exec(0).size(), kBad);
  EXPECT_EQ(g->compile(0, kBad + 1, kEntries), 0);
  ASSERT_EQ(exec(0).size(), kEntries - 1);
  int asks = 0;
  for (uint32_t i = 0; i < kEntries; ++i) {
    asks += c[i]->asks;
    EXPECT_EQ(c[i]->compiles, 0);
    if (i == kBad) continue;
    SCOPED_TRACE(i);
    // Entries after the bad one sit one place lower, so entry 131 is at exec index 130.
    ExecType const& e = exec(0)[i < kBad ? i : i - 1];
    EXPECT_EQ(e.function, &fn_b);
    EXPECT_EQ(e.op, c[i].get());
    EXPECT_TRUE(e.gate == word_of(gate_of(i)));
    EXPECT_TRUE(e.done == word_of(done_of(i)));
  }
  EXPECT_EQ(asks, 2) << "once for each range";
}

// The runs of entries with one gate word and no done word that the compile
// records for the accounting pass. The compile writes a list of one class in
// blocks of 64 entries; a block of one gate and no done word extends the run
// before it when that run ends where it starts with the same gate, and else
// starts one when it has 32 entries or more. Checkpoint indices with the sign
// bit set are all "none".
TEST_F(Compile, RunsOfOneGateAndNoDoneAreRecordedByBlock) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  // The model below uses its own copies of these two sizes, so a change to the block size or the
  // minimum run in the compile needs the same change here.
  constexpr uint32_t kBlock = 64, kMinRun = 32;
  struct Case {
    const char* what;
    uint32_t n;
    std::function<uint32_t(uint32_t)> gate, done;
  };
  // Worked by hand, "one gate" gives one run [0, 200), as the last block of 8 entries extends the
  // run before it. "a done word at 70" gives only [0, 64): the second block is broken, and the 22
  // entries from 128 are too few to start a run. "the gate changes at 64" gives [0, 64) and [64,
  // 200).
  const std::vector<Case> cases = {
      {"one gate", 200, [](uint32_t) { return 3u; }, [](uint32_t) { return kNone; }},
      {"no gate in two spellings", 150, [](uint32_t i) { return i % 2 ? kNone : 0x80000000u; },
       [](uint32_t) { return kNone; }},
      {"a done word at 70", 150, [](uint32_t) { return 2u; }, [](uint32_t i) { return i == 70 ? 4u : kNone; }},
      {"a done word at 140", 200, [](uint32_t) { return 2u; }, [](uint32_t i) { return i == 140 ? 4u : kNone; }},
      {"another gate at 100", 140, [](uint32_t i) { return i == 100 ? 1u : 2u; }, [](uint32_t) { return kNone; }},
      {"the gate changes at 64", 200, [](uint32_t i) { return i < 64 ? 1u : 2u; }, [](uint32_t) { return kNone; }},
      {"the gate changes at 50", 120, [](uint32_t i) { return i < 50 ? 1u : 2u; }, [](uint32_t) { return kNone; }},
      {"a short tail", 150, [](uint32_t i) { return i < 128 ? 1u : 2u; }, [](uint32_t) { return kNone; }},
      {"a done word every 20", 100, [](uint32_t) { return 2u; }, [](uint32_t i) { return i % 20 == 19 ? 3u : kNone; }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // The model: {first, end, gate index or -1}.
    auto norm = [](uint32_t k) { return static_cast<int64_t>(k) >= 0x80000000 ? int64_t{-1} : int64_t{k}; };
    std::vector<std::array<int64_t, 3>> want;
    for (uint32_t at = 0; at < c.n; at += kBlock) {
      const uint32_t to = std::min(c.n, at + kBlock);
      bool one = true;
      // Each entry is compared with the first of its block, after both spellings of "none" are
      // mapped to -1. One odd gate or one done word rules out the whole block.
      for (uint32_t i = at; i < to; ++i) one = one && norm(c.gate(i)) == norm(c.gate(at)) && c.done(i) == kNone;
      if (!one) continue;
      // Extending has no minimum length, but the run must end exactly where this block starts.
      // After a skipped block a short tail is therefore lost: with a done word at 140 of 200,
      // entries 192 to 199 are in no run.
      if (!want.empty() && want.back()[1] == at && want.back()[2] == norm(c.gate(at))) {
        want.back()[1] = to;
      } else if (to - at >= kMinRun) {
        // Blocks start at multiples of 64 whatever the gates do. With the gate changing at 50 of
        // 120, the first block is mixed and the only run is [64, 120), 56 entries long.
        want.push_back({at, to, norm(c.gate(at))});
      }
    }
    // A new graph for each case, so the recorded runs can only come from this case's list.
    auto graph = std::make_unique<Graph>(7);
    graph->checkpoint_table.live.assign(6, 0);
    std::vector<std::unique_ptr<NamedOp<3>>> named;
    GraphData::RunListSet& s = graph->run_lists->lists[0];
    for (uint32_t i = 0; i < c.n; ++i) {
      named.push_back(std::make_unique<NamedOp<3>>(&fn_b));
      s.ops.push_back(named.back().get());
      s.op_infos.push_back({i, c.gate(i), c.done(i), "NamedOp", 0, 0});
    }
    ASSERT_EQ(graph->compile(env, *graph->run_lists), 0);
    auto const& runs = graph->run_lists->shared_gate_runs[0];
    ASSERT_EQ(runs.size(), want.size());
    for (size_t k = 0; k < runs.size(); ++k) {
      EXPECT_EQ(runs[k].first, want[k][0]) << k;
      EXPECT_EQ(runs[k].end, want[k][1]) << k;
      // The model's -1 stands for a null gate and must not reach the table as an index, hence the
      // test on the sign first.
      int32_t volatile* const gate =
          want[k][2] < 0 ? nullptr : reinterpret_cast<int32_t volatile*>(&graph->checkpoint_table.live[want[k][2]]);
      EXPECT_TRUE(runs[k].gate == gate) << k;
    }
  }
}

TEST_F(Compile, OpDebugWrapsEveryEntryInTheHook) {
  g->options.op_debug = true;
  add(0, &fn_a, 1, 2);
  add(2, &fn_b, 0xFFFFFFFFu, 3);
  add(0, &Executable::no_op_function);
  ASSERT_EQ(g->compile(env, *g->run_lists), 0);
  // One wrapped entry and two trailing ones. Only two hook records exist for the whole graph, one
  // for each kept op, so the trailing entries are not wrapped.
  ASSERT_EQ(exec(0).size(), 3u);
  ASSERT_EQ(g->run_lists->debug_hooks.size(), 2u);
  // The entry's object is now the hook record, which keeps the function and object that
  // compile_for_list gave, along with the op and its list type.
  auto const* r0 = static_cast<GraphData::DebugHookRecord const*>(exec(0)[0].op);
  EXPECT_EQ(exec(0)[0].function, &Graph::debug_op_hook);
  EXPECT_EQ(r0->function, &fn_a);
  EXPECT_EQ(r0->object, &ops[0]->payload);
  EXPECT_EQ(r0->op, ops[0].get());
  EXPECT_EQ(r0->list, ListType::main);
  auto const* r1 = static_cast<GraphData::DebugHookRecord const*>(exec(2)[0].op);
  EXPECT_EQ(r1->function, &fn_b);
  EXPECT_EQ(r1->list, ListType::matrix);
  EXPECT_EQ(Graph::debug_op_hook(r0, g.get(), trisk::OsS(1)), 0);

  // The record is found by a key made from the op's address. It carries what add put in the op
  // info, except that of the flags 0xFFFF only 0xFC00 remains.
  trisk::OpExtraInfo const* x = g->extra_info.find(trisk::extra_info_key(ops[0].get()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->op_id, 1u);
  EXPECT_EQ(x->gate, 1);
  EXPECT_EQ(x->done, 2);
  EXPECT_STREQ(x->type_name, "TestOp");
  EXPECT_EQ(x->flags, 0xFC00) << "bits 10-15 only";
  EXPECT_EQ(x->flags2, 0x1234);
  EXPECT_EQ(g->extra_info.find(trisk::extra_info_key(ops[2].get())), nullptr) << "a dropped entry has no record";
}

TEST_F(Compile, FullRecompilationRebuildsTheOpInfosFromTheExtraInfo) {
  g->options.op_debug = true;
  add(0, &fn_a, 1, 2);
  ASSERT_EQ(g->compile(env, *g->run_lists), 0);
  // Leaves the extra info written by the first compile as the only source for the gate and done
  // indices.
  g->run_lists->lists[0].op_infos.clear();
  ASSERT_EQ(g->compile(env), 0);
  // Still three entries, not six: a full compile replaces the exec list, where compiling by range
  // appends to it.
  ASSERT_EQ(exec(0).size(), 3u);
  auto const* r = static_cast<GraphData::DebugHookRecord const*>(exec(0)[0].op);
  EXPECT_EQ(r->function, &fn_a);
  EXPECT_TRUE(exec(0)[0].gate == word(1));
  EXPECT_TRUE(exec(0)[0].done == word(2));
  // Without a record the rebuild fails.
  g->extra_info.clear();
  // The previous call had just rebuilt the op infos, yet this one throws, so this overload goes
  // back to the extra info and does not fall back on them.
  EXPECT_THROW(g->compile(env), std::out_of_range);
}

TEST_F(Compile, TrailingFunctions) {
  uint32_t* stop = g->stop_word_address();
  *stop = 0x8;
  g->list_cursors[0].index = 9;
  // The object may be null, as neither trailing function needs one in this test. The stop word
  // must end as exactly 1, so the earlier 8 is overwritten and not combined into 9, and the main
  // cursor returns to 0.
  EXPECT_EQ(Graph::end_of_run(nullptr, g.get(), trisk::OsS(1)), 0);
  EXPECT_EQ(*stop, 1u);
  EXPECT_EQ(g->list_cursors[0].index, 0u);
  zp_test::LogCapture log(3);
  EXPECT_EQ(Graph::error_execute(nullptr, g.get(), trisk::OsS(1)), 255);
  EXPECT_TRUE(log.contains("Shouldn't get here!"));
  EXPECT_TRUE(log.contains("Fatal error in error_execute function"));
}

// ---- recompilation ----

TEST_F(Compile, MarkedOpsAreRecompiledOnSixThreads) {
  std::vector<std::unique_ptr<Graph::RecompileNode>> nodes;
  for (int i = 0; i < 9; ++i) {
    ops.push_back(std::make_unique<TestOp>(&fn_a, i != 4));
    // The graph links the nodes by address, so each lives in its own allocation that does not move
    // when the vector grows, and must last until the lists are purged.
    nodes.push_back(std::make_unique<Graph::RecompileNode>(Graph::RecompileNode{ops.back().get(), nullptr}));
    g->add_for_recompile(nodes.back().get());
  }
  EXPECT_EQ(g->recompile_lists[0].head, nodes[0].get());
  EXPECT_EQ(g->recompile_lists[0].tail, nodes[6].get()) << "round robin over six lists";
  // Nine nodes over six lists leave two each on lists 0, 1 and 2: nodes 0 and 6, 1 and 7, 2 and 8.
  EXPECT_EQ(g->recompile_lists[2].head->next, nodes[8].get());
  g->compile_only_marked_for_recompile();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(ops[i]->checks.load(), 1) << i;
    // Op 4 refused in its constraint check, so it was asked once but not compiled.
    EXPECT_EQ(ops[i]->compiles.load(), i == 4 ? 0 : 1) << i;
  }
  g->purge_recompile_list();
  for (auto const& l : g->recompile_lists) EXPECT_EQ(l.head, nullptr);
}

TEST_F(Compile, ARecompileThatThrowsFailsThePassAndLeavesTheGraphDeferred) {
  for (int i = 0; i < 3; ++i) {
    ops.push_back(std::make_unique<TestOp>());
    // Only the middle op throws. The three nodes go to three different lists, so the failure sits
    // on a list of its own.
    ops.back()->throws = i == 1;
  }
  Graph::RecompileNode n[3] = {{ops[0].get(), nullptr}, {ops[1].get(), nullptr}, {ops[2].get(), nullptr}};
  for (auto& node : n) g->add_for_recompile(&node);
  g->state = GRAPH_STATE_COMPILE_DEFERRED;
  zp_test::LogCapture log;
  EXPECT_FALSE(g->run_deferred_compile_pass());
  EXPECT_TRUE(log.contains("recompile of a marked op failed: op operand is not a tensor of its parameter's class"));
  EXPECT_EQ(g->state, GRAPH_STATE_COMPILE_DEFERRED);
  // The ops on the other lists were compiled too: one failure makes the pass answer false but does
  // not keep them from running.
  for (auto const& op : ops) EXPECT_EQ(op->compiles.load(), 1);
}

TEST_F(Compile, DeferredCompilePassRunsOnce) {
  ops.push_back(std::make_unique<TestOp>());
  Graph::RecompileNode n{ops.back().get(), nullptr};
  g->add_for_recompile(&n);
  g->state = GRAPH_STATE_COMPILE_DEFERRED;
  EXPECT_TRUE(g->run_deferred_compile_pass());
  EXPECT_EQ(g->state, GRAPH_STATE_PREPARED);
  EXPECT_EQ(ops.back()->compiles.load(), 1);
  EXPECT_EQ(g->recompile_flags[0], 0);
  zp_test::LogCapture log;
  // The first pass moved the state on to prepared, so the second is refused with a log line and
  // the op is not compiled again.
  EXPECT_FALSE(g->run_deferred_compile_pass());
  EXPECT_TRUE(log.contains("Cannot run deferred compile pass in current graph state"));
  EXPECT_EQ(ops.back()->compiles.load(), 1);
  // Nothing is marked while a recompile runs.
  g->recompile_flags[0] = 1;
  Graph::RecompileNode m{ops.back().get(), nullptr};
  g->add_for_recompile(&m);
  // Node n took list 0, so round robin would place m on list 1. An empty list 1 shows that the
  // call was ignored.
  EXPECT_EQ(g->recompile_lists[1].head, nullptr);
}

}  // namespace
}  // namespace compile_test

namespace compile_test {
namespace {

// The checkpoint accounting of compiled lists, over a table of six counters
// (the last the park word): what each fault logs, and that the check
// that no entry waits on a counter nothing can bring to zero is what every
// load checks, with or without "chkpt_check".
TEST_F(Compile, CheckpointAccounting) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  struct E {
    unsigned list;
    uint32_t gate, done;
  };
  struct Case {
    const char* name;
    // The starting value of each counter, by index. In "balanced", two main entries take counter 2
    // from 2 to 0, which releases the vector entry. That one takes counter 3 from 1 to 0 and
    // releases the last main entry.
    std::vector<uint32_t> starts;
    // Added in this order, but the log numbers entries within their own list. In a case that adds
    // two vector entries first, the main entry after them is still main[0].
    std::vector<E> entries;
    // With one such op, counter 2 is its scratch for list 1. That is why a main entry counting
    // counter 2 down is reported in the last case.
    unsigned all_units;
    const char* text;  // "" when the accounting holds
    // What the narrower check answers, the one that only asks whether a waiting entry can be
    // released. With start 2 and three decrements the full validation fails, but the waiting entry
    // is released, so this is false.
    bool counts_fail;  // the counting alone fails too
  } const cases[] = {
      {"balanced", {0, 0, 2, 1, 0, 0}, {{0, 0, 2}, {0, 0, 2}, {1, 2, 3}, {0, 3, kNone}}, 0, "", false},
      // The main loop stores 0: one main entry releases a counter of any start.
      {"a counter above its decrements", {0, 0, 3, 0, 0, 0}, {{0, 0, 2}, {0, 0, 2}, {0, 2, kNone}}, 0,
       "chkpt_check: checkpoint 2 init=3 but 2 entries decrement it (main 2 vec 0 mtx 0 elt 0)", false},
      {"a gate only background entries count down, above them", {0, 0, 3, 0, 0, 0},
       {{1, 0, 2}, {1, 0, 2}, {0, 2, kNone}}, 0,
       "chkpt_check: main[0] waits on checkpoint 2 (init=3), which nothing that can run first brings to zero", true},
      {"a main entry waiting before the one that releases it", {0, 0, 1, 0, 0, 0}, {{0, 2, kNone}, {0, 0, 2}}, 0,
       "chkpt_check: main[0] waits on checkpoint 2 (init=1)", true},
      {"a background entry waiting on a counter nothing counts down", {0, 0, 0, 2, 0, 0}, {{2, 3, 4}, {0, 4, kNone}},
       0, "chkpt_check: mtx[0] waits on checkpoint 3 (init=2)", true},
      {"the open gate starting at 0x100", {0x100, 0, 0, 0, 0, 0}, {{0, 0, kNone}}, 0,
       "chkpt_check: main[0] waits on checkpoint 0 (init=256)", true},
      {"a counter below its decrements", {0, 0, 0, 1, 0, 0}, {{1, 0, 3}, {2, 0, 3}, {0, 3, kNone}}, 0,
       "chkpt_check: checkpoint 3 init=1 but 2 entries decrement it (main 0 vec 1 mtx 1 elt 0)", false},
      {"a null gate", {0, 0, 0, 0, 0, 0}, {{0, 0, kNone}, {0, kNone, kNone}}, 0,
       "chkpt_check: main[1] has a null gate checkpoint", false},
      {"a background entry without a done word", {0, 0, 0, 0, 0, 0}, {{2, 0, kNone}}, 0,
       "chkpt_check: mtx[0] on a background list has a null done checkpoint", false},
      {"the end-of-list gate decremented", {0, 0, 0, 0, 0, 0}, {{0, 0, 5}}, 0,
       "chkpt_check: the end-of-list gate (checkpoint 5) is decremented by 1 entries", false},
      // Two vector entries and one main entry counting a checkpoint down.
      {"init 3 with two vector entries and one main entry", {0, 0, 3, 0, 0, 0},
       {{1, 0, 2}, {1, 0, 2}, {0, 0, 2}, {0, 2, kNone}}, 0, "", false},
      {"init 2 with the same three entries", {0, 0, 2, 0, 0, 0}, {{1, 0, 2}, {1, 0, 2}, {0, 0, 2}, {0, 2, kNone}}, 0,
       "chkpt_check: checkpoint 2 init=2 but 3 entries decrement it (main 1 vec 2 mtx 0 elt 0)", false},
      {"a main entry without a done word", {0, 0, 0, 0, 0, 0}, {{0, 0, kNone}, {0, 0, kNone}}, 0, "", false},
      {"a vector entry without a done word", {0, 0, 0, 0, 0, 0}, {{1, 0, kNone}}, 0,
       "chkpt_check: vec[0] on a background list has a null done checkpoint", false},
      // One all-units op: its scratch counters are 1 (main) .. 4 (elt).
      {"an exclusive op's scratch counted down by another list", {0, 0, 1, 0, 0, 0}, {{0, 0, 2}}, 1,
       "chkpt_check: exclusive op 0 scratch for list 1 is also decremented by 1 entries on list 0", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Also resets the options, since each case ends with chkpt_check switched on. The old graph
    // goes before the ops it points to are cleared.
    g = std::make_unique<Graph>(9);
    ops.clear();
    g->checkpoint_table.starting_values = c.starts;
    g->checkpoint_table.live.assign(c.starts.size(), 0);
    g->all_units_ops = c.all_units;
    for (E const& e : c.entries) add(e.list, &fn_a, e.gate, e.done);
    zp_test::LogCapture log(3);
    ASSERT_EQ(g->compile(env, *g->run_lists), 0) << "without \"chkpt_check\" compile does not validate";
    const bool holds = *c.text == '\0';
    EXPECT_EQ(g->validate_checkpoint_accounting(), holds ? 0 : 255);
    if (holds) {
      EXPECT_TRUE(log.contains("chkpt_check: checkpoint accounting validated (6 checkpoints, 0 exclusive ops)"));
    } else {
      // Looks for the expected text among the captured lines, so a case may log other faults
      // besides the one it names.
      EXPECT_TRUE(log.contains(c.text)) << c.text;
    }
    EXPECT_EQ(g->check_checkpoint_accounting(false), c.counts_fail ? 255 : 0);
    // With the option on, the same lists are compiled again, and now compile itself returns the
    // result of the full validation.
    g->options.chkpt_check = true;
    EXPECT_EQ(g->compile(env, *g->run_lists), holds ? 0 : 255);
  }
}

}  // namespace
}  // namespace compile_test

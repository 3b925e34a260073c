// The run-list wrappers compiled and run: slice dispatch codes and one compile
// of the wrapped op, predicated ops of both senses, switched ops choosing a
// slot by their selector, and the guards against empty slots and selectors
// beyond the slots.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/runlist_wrappers.h"
#include "engine/serial/deserz.h"
#include "tests/support/error_text.h"
#include "tests/support/log_capture.h"

namespace meta_wrappers_test {
namespace {

using trisk::exec_pair;
using trisk::ListType;
using trisk::OsS;

// An op that records how it was compiled and every OsS word it ran with.
class CountingOp : public trisk::MetaOpBase {
 public:
  // The result is what run returns, so a test can tell whose status came through a wrapper.
  explicit CountingOp(GraphStatus result = 0) : result_(result) {}
  GraphStatus execute(Graph*, OsS) const override { return 0; }
  exec_pair compile(Graph&) const override {
    ++compiles;
    return {&run, this};
  }
  // Goes through compile, so compiles counts both ways in, while thread_words records just the
  // calls that came with an OsS word.
  exec_pair compile_on_thread(Graph& g, OsS oss) const override {
    thread_words.push_back(oss.word);
    return compile(g);
  }
  static GraphStatus run(void const* self, Graph*, OsS oss) {
    auto const* op = static_cast<CountingOp const*>(static_cast<trisk::Executable const*>(self));
    op->runs.push_back(oss.word);
    return op->result_;
  }

  GraphStatus result_;
  mutable int compiles = 0;
  mutable std::vector<uint32_t> thread_words;
  mutable std::vector<uint32_t> runs;
};

class Wrappers : public ::testing::Test {
 protected:
  Wrappers() : g(std::make_unique<Graph>(7)) {}
  std::unique_ptr<Graph> g;
};

// For a slice, the second half of the pair points to the code word in the dispatcher's entry.
uint32_t code_of(exec_pair p) { return *static_cast<uint32_t const*>(p.second); }

// With slices on the vector list alone, a code is the slice number shifted left by 16, plus the
// slice count: 3, 0x10003, 0x20003. The list bits stay 0 here, unlike for an op with slices on
// several lists.
TEST_F(Wrappers, VectorSlicesGetTheirCodesAndOneCompileOfTheOp) {
  CountingOp op;
  trisk::SliceDispatchOp sd(0);
  sd.wrapped = &op;
  sd.slice_counts[1] = 3;
  std::vector<exec_pair> pairs;
  for (int k = 0; k < 3; ++k) pairs.push_back(sd.compile_for_list(*g, ListType::vector));
  EXPECT_EQ(op.compiles, 1);
  EXPECT_EQ(op.thread_words, (std::vector<uint32_t>{3}));
  std::vector<uint32_t> codes;
  for (exec_pair p : pairs) {
    EXPECT_EQ(p.first, &trisk::SliceDispatchOp::dispatch);
    codes.push_back(code_of(p));
  }
  EXPECT_EQ(codes, (std::vector<uint32_t>{3, 0x10003, 0x20003}));
  // The pairs point into the dispatcher's own entries, so it must outlive them and stay where it
  // is.
  EXPECT_EQ(pairs[0].second, &sd.entries[0].code);
  EXPECT_EQ(pairs[2].second, &sd.entries[2].code);

  // Each slice runs the op once with its code as the OsS word.
  for (exec_pair p : pairs) EXPECT_EQ(p.first(p.second, g.get(), OsS(0)), 0);
  EXPECT_EQ(op.runs, (std::vector<uint32_t>{3, 0x10003, 0x20003}));
  // The list type is needed to number a slice, so plain compile gives no function and execute
  // fails.
  EXPECT_EQ(sd.compile(*g).first, nullptr);
  zp_test::LogCapture log;
  EXPECT_EQ(sd.execute(g.get(), OsS(0)), 255);
  EXPECT_TRUE(log.contains("should never be called"));
}

// Codes combine (slice << 16) | (list << 14) | count, and the slice number starts again at 0 on
// each list. Slice 1 of the 3 on list 3 gives 0x10000 + 0xC000 + 3 = 0x1C003.
TEST_F(Wrappers, AnAllUnitsOpNumbersItsSlicesPerList) {
  CountingOp op;
  trisk::SliceDispatchOp sd(0);
  sd.wrapped = &op;
  const uint32_t counts[4] = {1, 2, 1, 3};
  for (unsigned l = 0; l < 4; ++l) sd.slice_counts[l] = counts[l];
  std::vector<uint32_t> codes;
  std::vector<exec_pair> pairs;
  for (unsigned l = 0; l < 4; ++l)
    for (uint32_t k = 0; k < counts[l]; ++k) pairs.push_back(sd.compile_for_list(*g, static_cast<ListType>(l)));
  for (exec_pair p : pairs) codes.push_back(code_of(p));
  EXPECT_EQ(codes, (std::vector<uint32_t>{0x0001, 0x4002, 0x14002, 0x8001, 0xC003, 0x1C003, 0x2C003}));
  EXPECT_EQ(op.compiles, 1) << "compiled by the first vector slice only";
  for (exec_pair p : pairs) p.first(p.second, g.get(), OsS(0));
  EXPECT_EQ(op.runs, codes);
}

// With no vector slice to do it, the op must still be compiled exactly once before its slices run.
// The matrix code is (2 << 14) | 2 = 0x8002.
TEST_F(Wrappers, AnAllUnitsOpWithoutVectorSlicesIsStillCompiled) {
  CountingOp op;
  trisk::SliceDispatchOp sd(0);
  sd.wrapped = &op;
  sd.slice_counts[0] = 1;
  sd.slice_counts[2] = 2;
  exec_pair m = sd.compile_for_list(*g, ListType::main);
  exec_pair x = sd.compile_for_list(*g, ListType::matrix);
  EXPECT_EQ(op.compiles, 1);
  EXPECT_EQ(m.first(m.second, g.get(), OsS(0)), 0);
  EXPECT_EQ(x.first(x.second, g.get(), OsS(0)), 0);
  EXPECT_EQ(op.runs, (std::vector<uint32_t>{0x0001, 0x8002}));
}

// Slices on the main list alone: neither the vector list nor an empty main
// list is there to compile the op, so the main list's first slice does; the
// codes carry list type 0 and the main count.
TEST_F(Wrappers, MainListSlicesCompileTheOpOnceAndCarryTheMainCount) {
  CountingOp op;
  trisk::SliceDispatchOp sd(0);
  sd.wrapped = &op;
  sd.slice_counts[0] = 3;
  std::vector<exec_pair> pairs;
  for (int k = 0; k < 3; ++k) pairs.push_back(sd.compile_for_list(*g, ListType::main));
  EXPECT_EQ(op.compiles, 1);
  EXPECT_EQ(op.thread_words, (std::vector<uint32_t>{3}));
  std::vector<uint32_t> codes;
  // (i << 16) | (list 0 << 14) | 3, for slice i.
  for (exec_pair p : pairs) codes.push_back(code_of(p));
  EXPECT_EQ(codes, (std::vector<uint32_t>{0x00003, 0x10003, 0x20003}));
  for (exec_pair p : pairs) EXPECT_EQ(p.first(p.second, g.get(), OsS(0)), 0);
  EXPECT_EQ(op.runs, codes);
}

// There is room for eleven slices over all four lists together: 1 + 4 + 4 + 3 = 12 is refused
// although each count alone would fit. Compiling for a list whose count is 0 is refused too. In
// each case the wrapped op must stay uncompiled.
TEST_F(Wrappers, ADispatcherBeyondItsEntriesIsRefused) {
  CountingOp op;
  struct Case {
    char const* name;
    uint32_t counts[4];
    ListType list;
  } cases[] = {
      {"a list without slices", {0, 3, 0, 0}, ListType::matrix},
      {"twelve slices", {0, 12, 0, 0}, ListType::vector},
      {"255 slices", {0, 255, 0, 0}, ListType::vector},
      {"a sum above eleven", {1, 4, 4, 3}, ListType::main},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    trisk::SliceDispatchOp sd(0);
    sd.wrapped = &op;
    for (unsigned l = 0; l < 4; ++l) sd.slice_counts[l] = c.counts[l];
    EXPECT_EQ(zp_test::runtime_error_text([&] { sd.compile_for_list(*g, c.list); }),
              "slice dispatch beyond its entries");
  }
  EXPECT_EQ(op.compiles, 0);
}

TEST_F(Wrappers, PredicatedOpsRunByTheirByteAndSense) {
  // Sense 1 runs the op on a nonzero byte, sense 0 on a zero byte. The byte 2 shows that the test
  // is for nonzero and not for equal to 1.
  struct Case {
    uint8_t byte;
    uint8_t sense;
    bool runs;
  } cases[] = {{0, 1, false}, {1, 1, true}, {2, 1, true}, {0, 0, true}, {1, 0, false}, {2, 0, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << int(c.byte) << " sense " << int(c.sense));
    CountingOp op(7);
    trisk::PredicatedOp p;
    uint8_t byte = c.byte;
    p.wrapped = &op;
    p.predicate.address = &byte;
    p.sense = c.sense;
    exec_pair e = p.compile(*g);
    EXPECT_EQ(e.first, c.sense ? &trisk::PredicatedOp::run_if_set : &trisk::PredicatedOp::run_if_clear);
    // The pair refers to the predicate inside the wrapper, so the wrapper and the byte must both
    // live as long as the compiled pair.
    EXPECT_EQ(e.second, &p.predicate);
    EXPECT_EQ(op.compiles, 1);
    // A skipped op reports 0, the same as success; the op's own 7 shows that it really ran.
    EXPECT_EQ(e.first(e.second, g.get(), OsS(0x20001)), c.runs ? 7 : 0) << "the op's status passes unchanged";
    EXPECT_EQ(op.runs, c.runs ? std::vector<uint32_t>{0x20001} : std::vector<uint32_t>{});
  }
}

// A switched op of `slots` slots in a buffer, its selector at *selector.
struct SwitchedFixture {
  // The op is constructed inside place, with its slots in the same buffer, so place must be large
  // enough for the slot count asked for. The slots are cleared to mark them empty before aliases
  // or ops fill them.
  explicit SwitchedFixture(uint16_t slots, uint16_t const* selector) {
    trisk::Deserz none(nullptr, nullptr, 0, nullptr);
    sw = static_cast<trisk::SwitchedOp*>(static_cast<trisk::Executable*>(trisk::SwitchedOp::crate_ctor(&place, none)));
    sw->slot_count = slots;
    sw->op_count = slots;
    sw->selector = selector;
    for (unsigned i = 0; i < slots; ++i) sw->slots()[i] = {};
  }
  // load_alias_info gets a bare pointer without a length; a zero word is put behind the given
  // ones.
  void alias(std::vector<unsigned long> words) {
    words.push_back(0);
    sw->load_alias_info(words.data());
  }
  struct Place {
    alignas(8) char bytes[16 + 12 * 8];
  } place{};
  trisk::SwitchedOp* sw;
};

TEST_F(Wrappers, TheSelectorPicksTheSlotAtRunTime) {
  uint16_t selector = 0;
  SwitchedFixture f(5, &selector);
  // Chunks 3, 4, 8, 0: slots 0 and 1 are ops, slot 2 runs what slot 0 runs,
  // slot 3 runs nothing; slot 4 takes an op.
  f.alias({3u | (4u << 6) | (8u << 12)});
  // Content 3 means the slot runs what slot 0 runs, and content 1 means it runs nothing. The next
  // test uses 5 for slot 1.
  EXPECT_EQ(f.sw->slots()[2].content, 3u);
  EXPECT_EQ(f.sw->slots()[3].content, 1u);
  CountingOp a(11), b(22), c(33);
  // Ops go to the free slots in order, here 0, 1 and 4, passing over the two that the alias words
  // filled. A fourth op finds no place.
  ASSERT_TRUE(f.sw->attach_to_op(&a));
  ASSERT_TRUE(f.sw->attach_to_op(&b));
  ASSERT_TRUE(f.sw->attach_to_op(&c));
  EXPECT_FALSE(f.sw->attach_to_op(&c));
  exec_pair e = f.sw->compile(*g);
  EXPECT_EQ(e.first, &trisk::exec_switched_op);
  EXPECT_EQ(f.sw->slots()[3].function, &trisk::exec_noop_op);
  struct Step {
    uint16_t selector;
    GraphStatus status;
  } steps[] = {{0, 11}, {1, 22}, {2, 11}, {3, 0}, {4, 33}};
  // The selector is read through its pointer on each run, so the pair compiled once follows every
  // change. Slot 2 runs the first op again, which is why that op counts two runs.
  for (auto const& s : steps) {
    selector = s.selector;
    EXPECT_EQ(e.first(e.second, g.get(), OsS(5)), s.status) << "selector " << s.selector;
  }
  EXPECT_EQ(a.runs.size(), 2u);
  EXPECT_EQ(b.runs.size(), 1u);
  EXPECT_EQ(c.runs.size(), 1u);
  // The op reached from two slots is compiled once, not once per slot.
  EXPECT_EQ(a.compiles + b.compiles + c.compiles, 3);

  // A selector at or beyond the slot count runs nothing and fails.
  zp_test::LogCapture log;
  // 5 is the first value past the slots and 0xFFFF the largest a selector can hold. The run counts
  // must stay at 4.
  for (uint16_t bad : {uint16_t{5}, uint16_t{0xFFFF}}) {
    selector = bad;
    EXPECT_EQ(e.first(e.second, g.get(), OsS(5)), 255);
  }
  EXPECT_TRUE(log.contains("SwitchedOp selector 5 beyond its 5 slots"));
  EXPECT_EQ(a.runs.size() + b.runs.size() + c.runs.size(), 4u);
}

TEST_F(Wrappers, ASwitchedOpWithAnEmptySlotDoesNotCompile) {
  uint16_t selector = 1;
  SwitchedFixture f(3, &selector);
  CountingOp a;
  // Fills slot 0 and leaves slots 1 and 2 empty; compile names the first empty one.
  ASSERT_TRUE(f.sw->attach_to_op(&a));
  EXPECT_EQ(zp_test::runtime_error_text([&] { f.sw->compile(*g); }), "SwitchedOp slot 1 is empty");

  SwitchedFixture h(2, &selector);
  // A slot may share the op of an earlier slot, not of a later one.
  h.sw->slots()[0].content = 5;  // slot 0 running what slot 1 runs
  h.sw->slots()[1].content = 1;
  EXPECT_EQ(zp_test::runtime_error_text([&] { h.sw->compile(*g); }), "SwitchedOp slot 0 aliases a later slot");
  zp_test::LogCapture log;
  // A switched op runs through its compiled pair; calling execute directly fails with 255.
  EXPECT_EQ(h.sw->execute(g.get(), OsS(0)), 255);
  EXPECT_TRUE(log.contains("SwitchedOp::execute called"));
}

}  // namespace
}  // namespace meta_wrappers_test

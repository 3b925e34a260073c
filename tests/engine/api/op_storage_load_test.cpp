// The storage check of a load over long chains of real ops: each quantized
// 16-bit add reads the two results before it and writes its own tensor. The
// compile checks the ops' tensors while it has them at hand; what the load
// reports must be what a walk over every op after the compile reports: the
// first op (in list order) with an operand without storage, and only when no
// op failed to compile.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/tensor_writer.h"

namespace api_test {
namespace op_storage_load_test {
namespace {

using zp_test::ClassKind;
using zp_test::GraphWriter;

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;
constexpr uint32_t kDdrPool = 2;
constexpr uint32_t kSlots = 4;
constexpr uint32_t kSlot = 256;

// The records before the first add on run list 0: two 16-bit seeds and one
// float constant.
constexpr uint32_t kLeadingOps = 3;

struct Chain {
  uint32_t adds = 10;
  std::set<uint32_t> output_without_storage;  // adds whose output names pool 0
  bool second_seed_without_storage = false;   // the seed every first add reads as input 1
  int mistyped = -1;                          // an add whose input 0 is the float constant
  bool first_reads_graph_input = false;       // add 0's input 0 is the graph's input (bound later)
  int reads_ahead = -1;                       // an add whose input 0 names a tensor 100 numbers on, not written yet
  int float_output = -1;                      // an add whose output record is of the float class
};

// The chain as a preparer writes it (class-index records, a known crate size:
// run list 0 holds exactly the records below, in order).
std::vector<uint8_t> chain_graph(Chain const& c) {
  GraphWriter w;
  w.pickle_header({.vtcm_256 = 16, .crate_16 = 64 + 16 * (c.adds + kLeadingOps)});
  for (auto const& [kind, keys] : {std::pair{ClassKind::tensor, std::vector<std::string>{"fH", "ff"}},
                                   std::pair{ClassKind::op, std::vector<std::string>{"Const", "Add@fH*3"}}}) {
    GraphWriter scratch;
    w.word(GraphWriter::aux_header(kind == ClassKind::op ? GraphWriter::aux_tag('C', 'o')
                                                         : GraphWriter::aux_tag('C', 't')));
    w.word(scratch.class_index_body(kind, keys));
    w.class_index_body(kind, keys);
  }
  w.word(kAuxEnd);
  w.allocator_section(0, {{4096, 2048, 1, {}}, {kSlots * kSlot, 256, 0, {}}});
  zp_test::QuantizedRecords records{"fH", 32768, 1.0f / 16.0f, {{1}, {1}, {1}, {4}}};
  auto quantized = [&](zp_test::BlockRef storage) { return records.write(w, storage); };
  auto slot = [](uint32_t i) { return zp_test::BlockRef{kDdrPool, (i % kSlots) * kSlot}; };
  // The graph's input: its storage comes with each execution.
  uint32_t graph_input = 0;
  if (c.first_reads_graph_input) {
    w.word(1);
    graph_input = quantized({0, 0});
  } else {
    w.word(0);
  }
  w.word(0);  // outputs
  w.checkpoint_section({0, 0, 0});
  w.runlist_header(c.adds + kLeadingOps, c.adds + kLeadingOps, 0);
  uint32_t prev[2] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    w.runlist_attributes(false);
    w.op_record("Const", 0x1000 + i);
    prev[i] = quantized(i == 1 && c.second_seed_without_storage ? zp_test::BlockRef{0, 0} : slot(i));
  }
  w.runlist_attributes(false);
  w.op_record("Const", 0x1002);
  const uint32_t floats = w.tensor_record("ff");
  zp_test::write_shape(w, {{1}, {1}, {1}, {4}});
  zp_test::block_ref_linked(w, slot(2));
  if (c.first_reads_graph_input) prev[0] = graph_input;
  for (uint32_t i = 0; i < c.adds; ++i) {
    w.runlist_attributes(false);
    w.op_record("Add@fH*3", 0x2000 + i);
    const int at = static_cast<int>(i);
    const uint32_t in0 = at == c.mistyped ? floats : at == c.reads_ahead ? prev[1] + 100 : prev[0];
    w.typical_op_inputs({in0, prev[1]});
    prev[0] = prev[1];
    const zp_test::BlockRef out = c.output_without_storage.count(i) != 0 ? zp_test::BlockRef{0, 0} : slot(i + 3);
    if (at == c.float_output) {
      prev[1] = w.tensor_record("ff");
      zp_test::write_shape(w, {{1}, {1}, {1}, {4}});
      zp_test::block_ref_linked(w, out);
    } else {
      prev[1] = quantized(out);
    }
  }
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

// A chain of n adds with the faults f sets.
template <class F>
Chain chain(uint32_t n, F f) {
  Chain c;
  c.adds = n;
  f(c);
  return c;
}

std::string all_of(zp_test::LogCapture const& log) {
  std::string all;
  for (auto const& m : log.messages()) all += m.text;
  return all;
}

class OpStorageLoad : public ApiTest {
 protected:
  // The chain is refused, leaves no graph and logs `expected`, and no
  // storage line but that one.
  void expect_refused(Chain const& c, std::string const& expected, std::string const& storage_line) {
    zp_test::LogCapture log;
    OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x5a5a5a50});
    const size_t before = trisk::graph_registry_size();
    EXPECT_NE(load(chain_graph(c), &h, {}, {}, kId), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(trisk::graph_registry_size(), before);
    const std::string all = all_of(log);
    EXPECT_NE(all.find(expected), std::string::npos) << all;
    size_t lines = 0;
    for (size_t at = all.find("has no storage"); at != std::string::npos; at = all.find("has no storage", at + 1))
      ++lines;
    EXPECT_EQ(lines, storage_line.empty() ? 0u : 1u) << all;
    if (!storage_line.empty()) {
      EXPECT_NE(all.find(storage_line), std::string::npos) << all;
    }
  }
  static constexpr uint32_t kId = 0x5177;
};

// Graphs compiled on this thread (up to 4096 ops), on the init worker in
// batches (more), and after the whole read (op debugging).
const std::vector<std::pair<const char*, uint32_t>> kSizes = {{"small", 40}, {"large", 6000}};

std::string no_storage(uint32_t position, const char* side, unsigned index) {
  return "op " + std::to_string(position) + " of run list 0: its " + side + " " + std::to_string(index) +
         " has no storage";
}

TEST_F(OpStorageLoad, TheFirstOpWithoutStorageIsReported) {
  for (auto const& [name, n] : kSizes) {
    SCOPED_TRACE(name);
    const uint32_t a = n / 2, b = n - 3;
    {
      SCOPED_TRACE("one output");
      expect_refused(chain(n, [&](Chain& c) { c.output_without_storage = {a}; }), no_storage(kLeadingOps + a, "output", 0),
                     no_storage(kLeadingOps + a, "output", 0));
    }
    {
      SCOPED_TRACE("two outputs: the first is reported");
      expect_refused(chain(n, [&](Chain& c) { c.output_without_storage = {b, a}; }), no_storage(kLeadingOps + a, "output", 0),
                     no_storage(kLeadingOps + a, "output", 0));
    }
    {
      SCOPED_TRACE("the last add");
      expect_refused(chain(n, [&](Chain& c) { c.output_without_storage = {n - 1}; }), no_storage(kLeadingOps + n - 1, "output", 0),
                     no_storage(kLeadingOps + n - 1, "output", 0));
    }
    {
      // The constant is no op's check; the first add reads it as input 1.
      SCOPED_TRACE("a constant read as an input");
      expect_refused(chain(n, [&](Chain& c) {
                       c.output_without_storage = {a};
                       c.second_seed_without_storage = true;
                     }),
                     no_storage(kLeadingOps, "input", 1), no_storage(kLeadingOps, "input", 1));
    }
  }
}

// Within one add its inputs are asked before its output: an add whose input
// and output both lack storage is reported by its input. An input without
// storage that is bound later (the graph's input) is no gap, and the first
// add whose output lacks storage after it is reported.
TEST_F(OpStorageLoad, AnAddsInputIsReportedBeforeItsOutput) {
  for (auto const& [name, n] : kSizes) {
    SCOPED_TRACE(name);
    const uint32_t a = n / 2;
    {
      SCOPED_TRACE("input 1 and the output of the first add");
      expect_refused(chain(n, [&](Chain& c) {
                       c.second_seed_without_storage = true;
                       c.output_without_storage = {0};
                     }),
                     no_storage(kLeadingOps, "input", 1), no_storage(kLeadingOps, "input", 1));
    }
    {
      SCOPED_TRACE("an output read as input 1 by the next add");
      expect_refused(chain(n, [&](Chain& c) { c.output_without_storage = {a, a + 1}; }),
                     no_storage(kLeadingOps + a, "output", 0), no_storage(kLeadingOps + a, "output", 0));
    }
    {
      SCOPED_TRACE("the graph's input, then an output");
      expect_refused(chain(n, [&](Chain& c) {
                       c.first_reads_graph_input = true;
                       c.output_without_storage = {a};
                     }),
                     no_storage(kLeadingOps + a, "output", 0), no_storage(kLeadingOps + a, "output", 0));
    }
  }
}

// A compile failure is reported in place of a tensor without storage, whether
// the op that fails comes before or after it: the load refuses it first.
TEST_F(OpStorageLoad, ACompileFailureComesBeforeATensorWithoutStorage) {
  for (auto const& [name, n] : kSizes) {
    SCOPED_TRACE(name);
    const uint32_t early = n / 4, late = 3 * n / 4;
    for (auto const& [mistyped, gap] : {std::pair{early, late}, std::pair{late, early}}) {
      SCOPED_TRACE(mistyped);
      expect_refused(chain(n, [&](Chain& c) {
                       c.output_without_storage = {gap};
                       c.mistyped = static_cast<int>(mistyped);
                     }),
                     "deserialize failed: compile failed", "");
    }
  }
}

// An add whose output record is of another class than its function's
// output (read by that class's own reader, not as the class the function
// expects) is refused by the compile, first or deep in a run of adds whose
// records are read alike, and before a tensor without storage.
TEST_F(OpStorageLoad, AnOutputRecordOfAnotherClassFailsTheCompile) {
  for (auto const& [name, n] : kSizes) {
    SCOPED_TRACE(name);
    for (uint32_t at : {0u, 1u, n / 2, n - 1}) {
      SCOPED_TRACE(at);
      expect_refused(chain(n, [&](Chain& c) { c.float_output = static_cast<int>(at); }),
                     "deserialize failed: compile failed", "");
      expect_refused(chain(n, [&](Chain& c) {
                       c.float_output = static_cast<int>(at);
                       c.output_without_storage = {at, n - 1};
                     }),
                     "deserialize failed: compile failed", "");
    }
  }
}

// The same chains without the fault load; an add reading the graph's input
// (storage bound later) is no fault either.
TEST_F(OpStorageLoad, SoundChainsLoad) {
  for (auto const& [name, n] : kSizes) {
    SCOPED_TRACE(name);
    for (bool input : {false, true}) {
      SCOPED_TRACE(input);
      OrmandNNGraph* h = nullptr;
      ASSERT_EQ(load(chain_graph(chain(n, [&](Chain& c) { c.first_reads_graph_input = input; })), &h), 0);
      ASSERT_NE(h, nullptr);
      Graph* g = as_graph(h);
      ASSERT_NE(g, nullptr);
      // One exec entry per add (the constants compile to nothing), each {run, the add}.
      auto const& ops = g->run_lists->lists[0].ops;
      auto const& ex = g->run_lists->lists[0].exec_list;
      ASSERT_EQ(ops.size(), n + kLeadingOps);
      ASSERT_EQ(g->list_cursors[0].count, n);
      for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(ex[i].op, ops[kLeadingOps + i]) << i;
        ASSERT_EQ(ex[i].function, ex[0].function) << i;
      }
      EXPECT_EQ(ormand_nn_delete(env, h), 0);
    }
  }
}

// The reader's tensor list is kept for the next load, with the entries of the
// graph that left it still in its buffer: a reference to a number the next
// graph has not written yet is refused as in a list of its own, and the graph
// loads whole once the reference is sound.
TEST_F(OpStorageLoad, ATensorListKeptFromALargerLoadHoldsOnlyThisGraphsTensors) {
  const Chain ahead = chain(1500, [](Chain& c) { c.reads_ahead = 700; });
  auto refused_lines = [&] {
    zp_test::LogCapture log;
    OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x5a5a5a50});
    EXPECT_NE(load(chain_graph(ahead), &h, {}, {}, kId), 0);
    EXPECT_EQ(h, nullptr);
    return all_of(log);
  };
  const std::string first = refused_lines();
  EXPECT_NE(first.find("tensor reference out of range"), std::string::npos) << first;
  // 6,003 tensors, then the list goes back with them in its buffer.
  OrmandNNGraph* big = nullptr;
  ASSERT_EQ(load(chain_graph(chain(6000, [](Chain&) {})), &big), 0);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(ormand_nn_delete(env, big), 0);
  EXPECT_EQ(refused_lines(), first);
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain_graph(chain(1500, [](Chain&) {})), &h), 0);
  ASSERT_NE(h, nullptr);
  Graph* g = as_graph(h);
  ASSERT_NE(g, nullptr);
  // Each add reads the two outputs before it: the tensors of this graph.
  auto const& ops = g->run_lists->lists[0].ops;
  ASSERT_EQ(ops.size(), 1500 + kLeadingOps);
  for (uint32_t i = 2; i < 1500; ++i) {
    auto const* add = static_cast<Op const*>(ops[kLeadingOps + i]);
    auto const* before = static_cast<Op const*>(ops[kLeadingOps + i - 1]);
    auto const* two_before = static_cast<Op const*>(ops[kLeadingOps + i - 2]);
    ASSERT_EQ(add->get_input_output(1, true), before->get_input_output(0, false)) << i;
    ASSERT_EQ(add->get_input_output(0, true), two_before->get_input_output(0, false)) << i;
  }
  EXPECT_EQ(ormand_nn_delete(env, h), 0);
}

// With op debugging every entry is compiled one by one after the whole read:
// the same refusals.
TEST_F(OpStorageLoad, WithOpDebugTheSameOpIsReported) {
  const std::string on = "1", key = "op_debug";
  const std::vector<optionpair> options = {{key.c_str(), static_cast<uint32_t>(key.size()), on.c_str(),
                                            static_cast<uint32_t>(on.size())}};
  for (auto const& [name, n] : kSizes) {
    SCOPED_TRACE(name);
    for (int mistyped : {-1, static_cast<int>(n / 4)}) {
      SCOPED_TRACE(mistyped);
      zp_test::LogCapture log;
      OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x5a5a5a50});
      EXPECT_NE(load(chain_graph(chain(n, [&](Chain& c) {
                       c.output_without_storage = {n / 2};
                       c.mistyped = mistyped;
                     })), &h, {},
                     options, kId),
                0);
      EXPECT_EQ(h, nullptr);
      const std::string all = all_of(log);
      const std::string line = no_storage(kLeadingOps + n / 2, "output", 0);
      EXPECT_EQ(all.find(line) != std::string::npos, mistyped < 0) << all;
    }
  }
}

}  // namespace
}  // namespace op_storage_load_test
}  // namespace api_test

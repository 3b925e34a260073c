// Run-list sections written by the test writer, read into the four lists:
// list contents, op infos, checkpoint starting values, sizing, the wrappers of
// the extended attributes, and the reader's failures.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/runlist_wrappers.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/os/ormand_env.h"
#include "tests/engine/graph/graph_fixtures.h"
#include "tests/engine/graph/runlist_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace runlists_runlist_test {
namespace {

using runlist_test::aux;
using runlist_test::Entry;
using runlist_test::env;
using runlist_test::graph_stream;
using runlist_test::preload_id;
using runlist_test::Stream;
using zp_test::GraphWriter;
using Ck = zp_test::GraphWriter::Checkpoints;
using zp_test::predicate_attribute;
using zp_test::slice_attribute;
using zp_test::switched_attribute;

// A record whose checkpoint form carries no done index reads back with this value, while a missing
// gate reads back as 0. The two defaults differ, so an expectation must treat gate and done
// separately.
constexpr uint32_t kNone = 0xFFFFFFFFu;

uint16_t tag(char a, char b, bool optional = false) { return GraphWriter::aux_tag(a, b, optional); }

// One expected entry of a list.
struct Want {
  uint64_t id;
  uint32_t gate;
  uint32_t done;
  // Memberwise equality lets the tests compare a whole list, order included, with one EXPECT_EQ.
  bool operator==(Want const&) const = default;
};
// Used by gtest when a comparison fails. The hex flag stays in force for gate and done too, so
// kNone prints as ffffffff.
std::ostream& operator<<(std::ostream& os, Want const& w) {
  return os << "{" << std::hex << w.id << ", " << w.gate << ", " << w.done << "}";
}

// Adds two views of a loaded list to the shared fixture. Both read the graph's current state, so
// they have to be called after the load whose result they show.
class RunlistRead : public runlist_test::RunlistTest {
 protected:
  // Flattens the op infos of list l in list order and drops type name and flags, which the tests
  // that care about them check on their own.
  std::vector<Want> got(unsigned l) {
    std::vector<Want> v;
    for (GraphData::OpInfo const& oi : list(l).op_infos) v.push_back({oi.op_id, oi.gate, oi.done});
    return v;
  }
  // Uses at(), so a list shorter than expected throws instead of being read past its end.
  trisk::Executable* entry(unsigned l, size_t i) { return list(l).ops.at(i); }
};

// Each case is one stream and one set of thread counts, checked against all four lists and the
// whole checkpoint table. An empty expected list is an assertion too: nothing may leak into it.
TEST_F(RunlistRead, EntriesFillTheListsAsTheCaseSays) {
  std::vector<uint32_t> ss_k1(11, 0);
  // Element 10 is K, the number of all-units ops the stream announces. The sizing has to know it
  // in advance because such an op takes one entry per thread rather than one per record.
  ss_k1[10] = 1;
  struct Case {
    char const* name;
    Stream stream;
    RunlistEnvCounts env;
    // Indexed by list number: 0 main, 1 vector, 2 matrix, 3 elementwise.
    std::array<std::vector<Want>, 4> lists;
    // One value longer than the checkpoints written: {5, 5, 5} gives four values, and an empty
    // table gives {0}. The all-units case has four more behind that, 2 + 1 + 4 = 7.
    std::vector<uint32_t> starting;  // the whole checkpoint table afterwards
  };
  // Worked cases: a preload point adds an entry of its own to the main list, ahead of its record,
  // so four records give five entries. With 4 records but counts of 2 + 1, the first record is
  // skipped, yet its preload entry is still placed. A slice count of 4 gives four equal entries
  // and raises the starting value at done index 2 from 5 to 5 + 3 = 8. The all-units op ignores
  // its slice count of 2 and follows the thread counts 4, 1 and 2.
  Case cases[] = {
      {"every checkpoint form",
       {.checkpoints = {0, 0, 0, 0, 0, 0, 0},
        .main_count = 4,
        .entries = {{.id = 1, .form = Ck::gate_and_done, .gate = 3, .done = 4, .preload = true},
                    {.id = 2, .form = Ck::none},
                    {.id = 3, .form = Ck::done_only, .done = 5},
                    {.id = 4, .form = Ck::gate_only, .gate = 6}}},
       env(0, 0, 0),
       {{{{preload_id(0), 0, 0}, {1, 3, 4}, {2, 0, kNone}, {3, 0, 5}, {4, 6, kNone}}, {}, {}, {}}},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"leading entries are placed in no list",
       {.checkpoints = {},
        .main_count = 2,
        .vec_count = 1,
        .entries = {{.id = 10, .preload = true}, {.id = 11}, {.list = 1, .id = 12}, {.id = 13}}},
       env(1, 0, 0),
       {{{{preload_id(0), 0, 0}, {11, 0, kNone}, {13, 0, kNone}}, {{12, 0, kNone}}, {}, {}}},
       {0}},
      {"matrix and elementwise lists sized by the aux data",
       {.aux = {aux(0x5248, {1}), aux(tag('L', 'R'), {2})},
        .main_count = 1,
        .entries = {{.list = 2, .id = 20}, {.list = 3, .id = 21}, {.list = 3, .id = 22}, {.id = 23}}},
       env(0, 1, 1),
       {{{{23, 0, kNone}}, {}, {{20, 0, kNone}}, {{21, 0, kNone}, {22, 0, kNone}}}},
       {0}},
      {"a slice count of 4",
       {.aux = {aux(tag('S', 's'), {3, 0})},
        .checkpoints = {5, 5, 5},
        .vec_count = 1,
        .entries = {{.list = 1, .id = 30, .form = Ck::done_only, .done = 2, .attrs = {slice_attribute(4)}}}},
       env(2, 0, 0),
       {{{}, {{30, 0, 2}, {30, 0, 2}, {30, 0, 2}, {30, 0, 2}}, {}, {}}},
       {5, 5, 8, 0}},
      {"an all-units op on 4 vector, 1 matrix and 2 elementwise threads",
       {.aux = {aux(tag('S', 's'), ss_k1), aux(0x5248, {1}), aux(tag('L', 'R'), {1})},
        .checkpoints = {0, 0},
        .main_count = 1,
        .vec_count = 1,
        .entries = {{.id = 40, .form = Ck::gate_and_done, .gate = 1, .attrs = {slice_attribute(2)}, .signature = "RlAll@"},
                    {.list = 1, .id = 41},
                    {.list = 2, .id = 42},
                    {.list = 3, .id = 43}}},
       env(4, 1, 2),
       {{{{40, 1, 0}},
         {{40, 1, 3}, {40, 1, 3}, {40, 1, 3}, {40, 1, 3}, {41, 0, kNone}},
         {{40, 1, 4}, {42, 0, kNone}},
         {{40, 1, 5}, {40, 1, 5}, {43, 0, kNone}}}},
       // A table of T = 7 counters: the replicas report to T-4, T-3 and T-2.
       {0, 0, 0, 4, 1, 2, 0}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph per case keeps lists, checkpoint table and error text of the previous case out
    // of this one.
    g = std::make_unique<Graph>(7);
    ASSERT_NE(load(c.stream, c.env), 0u);
    EXPECT_EQ(error(), "");
    for (unsigned l = 0; l < 4; ++l) {
      SCOPED_TRACE(l);
      EXPECT_EQ(got(l), c.lists[l]);
      // ops and op_infos are parallel vectors: index i in both describes the same entry, so their
      // sizes must agree after a read.
      EXPECT_EQ(list(l).ops.size(), list(l).op_infos.size());
    }
    EXPECT_EQ(g->checkpoint_table.starting_values, c.starting);
  }
}

// The expectations are built next to the stream, from the same loop, and then checked in two
// reading modes against one list.
TEST_F(RunlistRead, RecordsAcrossWindowEndsKeepTheirFields) {
  // More than 64 KiB of entries: the reader's windows end inside some of the
  // records, and every checkpoint form meets such an end.
  constexpr Ck kForms[] = {Ck::gate_and_done, Ck::none, Ck::done_only, Ck::gate_only};
  constexpr uint32_t kEntries = 5000;
  Stream s{.checkpoints = {0, 0, 0, 0, 0, 0, 0}, .main_count = kEntries};
  std::vector<Want> want;
  for (uint32_t i = 0; i < kEntries; ++i) {
    // Mixes the forms without a short fixed pattern: i = 0, 1, 2, 3 give indexes 0, 3, 2, 2.
    // Records of different forms differ in length, so the window ends fall on different fields.
    const Ck form = kForms[(i * 7 + i / 3) % 4];
    // The upper half of the id cycles through 0, 1 and 2, so a lost or swapped half shows up. Gate
    // runs from 1 to 6 and done from 6 to 1, both inside the table of 7 and neither 0, which keeps
    // them distinct from a missing gate.
    Entry e{.id = 0x100000000ull * (i % 3) + 1000 + i, .form = form, .gate = 1 + i % 6, .done = 6 - i % 6};
    s.entries.push_back(e);
    // The index a form leaves out is still set in the entry, but the reader must report its
    // default: 0 for the gate, kNone for done.
    const bool gated = form == Ck::gate_and_done || form == Ck::gate_only;
    const bool counted = form == Ck::gate_and_done || form == Ck::done_only;
    want.push_back({e.id, gated ? e.gate : 0, counted ? e.done : kNone});
  }
  // Guards the test's purpose: if the records became shorter, the stream might fit in one window
  // and no record would be cut.
  ASSERT_GT(graph_stream(s).bytes().size(), 65536u);
  for (deser_runlist_mode mode : {deser_runlist_mode::attributed, deser_runlist_mode::plain}) {
    SCOPED_TRACE(static_cast<int>(mode));
    g = std::make_unique<Graph>(7);
    ASSERT_NE(load(s, env(0, 0, 0), mode), 0u);
    EXPECT_EQ(error(), "");
    // The entries read, without the preload ops the plain mode inserts.
    std::vector<Want> placed;
    for (GraphData::OpInfo const& oi : list(0).op_infos)
      if (oi.type_name != nullptr) placed.push_back({oi.op_id, oi.gate, oi.done});
    EXPECT_EQ(placed, want);
  }
}

// Shows how the two kinds of entry can be told apart. Entries read from the stream have a type
// name and a preload entry has a null one, which other tests here use as a filter.
TEST_F(RunlistRead, OpInfosCarryTheTypeNameAndTheListsTheirObjects) {
  ASSERT_NE(load({.aux = {aux(tag('S', 's'), {3, 0})},
                  .checkpoints = {1, 1},
                  .main_count = 1,
                  .vec_count = 1,
                  .entries = {{.id = 5, .preload = true}, {.list = 1, .id = 6, .done = 1, .attrs = {slice_attribute(3)}}}},
                 env(1, 0, 0)),
            0u);
  ASSERT_EQ(list(0).ops.size(), 2u);
  // The preload entry comes before the op whose record asked for it, hence index 0 and not 1.
  auto* preload = dynamic_cast<trisk::ChunkPreloadOp*>(entry(0, 0));
  ASSERT_NE(preload, nullptr);
  EXPECT_EQ(list(0).op_infos[0].type_name, nullptr);
  EXPECT_STREQ(list(0).op_infos[1].type_name, "RlOp@");
  EXPECT_EQ(g->preload_count, 1u);

  // The three slices are one dispatcher, holding the op and its counts.
  ASSERT_EQ(list(1).ops.size(), 3u);
  auto* sd = dynamic_cast<trisk::SliceDispatchOp*>(entry(1, 0));
  ASSERT_NE(sd, nullptr);
  // Sliced entries share one object by pointer. Only unsliced, single-entry ops can be expected to
  // have an object of their own.
  EXPECT_EQ(entry(1, 1), sd);
  EXPECT_EQ(entry(1, 2), sd);
  // One count per list: all three slices belong to list 1, the others have none.
  EXPECT_EQ(std::vector<uint32_t>(std::begin(sd->slice_counts), std::end(sd->slice_counts)),
            (std::vector<uint32_t>{0, 3, 0, 0}));
  ASSERT_NE(sd->wrapped, nullptr);
  EXPECT_EQ(sd->wrapped->op_flags(nullptr), 0u);
  EXPECT_EQ(g->checkpoint_table.starting_values[1], 1u) << "done index 1 is not above 0: unchanged";
}

// Separates the capacity chosen by the sizing, visible in the return value and the log, from the
// final size after the read has shrunk the lists to the entries written.
TEST_F(RunlistRead, ListSizesFollowTheHeaderAndTheSlack) {
  std::vector<uint32_t> ss(11, 0);
  // Element 0 is the extra room for slices in the vector list. It is what disappears below when
  // self slicing is switched off: 13 - 2 = 11.
  ss[0] = 2;
  ss[5] = 3;
  ss[10] = 1;
  Stream s{.aux = {aux(tag('S', 's'), ss), aux(0x5248, {1}), aux(tag('L', 'R'), {1})},
           .main_count = 32,
           .vec_count = 2};
  for (int i = 0; i < 32; ++i) s.entries.push_back({.id = uint64_t(i)});
  s.entries.push_back({.list = 1, .id = 100});
  s.entries.push_back({.list = 1, .id = 101});
  s.entries.push_back({.list = 2, .id = 102});
  s.entries.push_back({.list = 3, .id = 103});
  zp_test::LogCapture log(11);
  // 36 entries: main 32 + 36/16 + 17 + K.
  EXPECT_EQ(load(s, env(1, 1, 1)), 32u + 2 + 17 + 1);
  EXPECT_TRUE(log.contains("runlist size 52"));
  EXPECT_TRUE(log.contains("vecnlist size 13")) << "2 + 1 + 2 extra + 8K";
  EXPECT_TRUE(log.contains("matrix list size 9"));
  EXPECT_TRUE(log.contains("eltlist size 12"));
  EXPECT_EQ(list(0).ops.size(), 32u) << "shrunk to what was written";
  EXPECT_EQ(list(1).ops.size(), 2u);
  EXPECT_EQ(counts.mtx_count, 1u);
  EXPECT_EQ(counts.elt_count, 1u);
  // There are matrix entries and a matrix thread to run them, so the matrix list goes to the
  // background.
  EXPECT_TRUE(g->is_tolm_threaded());
  EXPECT_EQ(g->thread_counts[1], 1u);

  // The option has to be set on the new graph before the load, because the sizing reads it.
  g = std::make_unique<Graph>(7);
  g->options.op_self_slice_enable = false;
  // Without this the messages of the first load would still be searched below.
  log.clear();
  EXPECT_NE(load(s, env(1, 1, 1)), 0u);
  EXPECT_TRUE(log.contains("vecnlist size 11")) << "no slice slack with self slicing off";
}

// A missing matrix thread is no error as long as there is nothing for it to do. The same
// environment count with a matrix entry is the first failure in the next test.
TEST_F(RunlistRead, AGraphWithoutMatrixEntriesRunsItsMatrixListInTheForeground) {
  ASSERT_NE(load({.main_count = 1, .entries = {{.id = 1}}}, env(0, 0, 0)), 0u);
  EXPECT_FALSE(g->is_tolm_threaded());
  EXPECT_EQ(g->options.tolm_type.view(), "fg");
}

// These failures are found before any entry is read: load returns 0 and logs the reason instead of
// throwing.
TEST_F(RunlistRead, ListsWithoutTheirWorkerThreadsFailTheSizing) {
  struct Case {
    char const* name;
    Stream stream;
    RunlistEnvCounts env;
    // With 0 the graph refuses background matrix work even though the environment offers a matrix
    // thread. The other cases pass -1 and are decided by the environment's counts or by the
    // header.
    int32_t tolm_option;
    char const* message;
  } cases[] = {
      {"matrix entries, no Tolm thread", {.aux = {aux(0x5248, {1})}, .entries = {{.list = 2, .id = 1}}}, env(1, 0, 1),
       -1, "Can't run TOLM in background due to lack of TOLM thread(s)"},
      {"matrix entries, tolm_bg_threads 0", {.aux = {aux(0x5248, {1})}, .entries = {{.list = 2, .id = 1}}},
       env(1, 1, 1), 0, "Can't run TOLM in background due to lack of TOLM thread(s)"},
      {"elementwise entries, no Dreb thread", {.aux = {aux(tag('L', 'R'), {1})}, .entries = {{.list = 3, .id = 1}}},
       env(1, 1, 0), -1,
       "deserialize failed: No DREB threads were specified and this graph has an DREB runlist."},
      {"vector entries, no Sarn thread", {.vec_count = 1, .entries = {{.list = 1, .id = 1}}}, env(0, 1, 1), -1,
       "deserialize failed: No SARN threads were specified and this graph has an SARN runlist."},
      {"more entries than the stream holds", {.main_count = 1, .entries = {{.id = 1}}, .total = 1000}, env(1, 1, 1),
       -1, "bad runlist header: 1000 entries, main 1, vector 0"},
      {"a main count above the total", {.main_count = 2, .entries = {{.id = 1}}}, env(1, 1, 1), -1,
       "bad runlist header: 1 entries, main 2, vector 0"},
      {"more all-units ops than entries", {.aux = {aux(tag('S', 's'), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5})},
                                           .main_count = 1,
                                           .entries = {{.id = 1}}},
       env(1, 1, 1), -1, "bad runlist slack"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    g = std::make_unique<Graph>(7);
    // Set before the load, since the sizing weighs this option together with the thread counts.
    g->options.tolm_bg_threads = c.tolm_option;
    zp_test::LogCapture log;
    EXPECT_EQ(load(c.stream, c.env), 0u);
    // The aux data itself was read without error, so the 0 from load comes from the sizing step.
    EXPECT_EQ(aux_status, 0);
    EXPECT_EQ(g->state, 10u);
    EXPECT_TRUE(log.contains(c.message));
  }
}

// The header promises 20 vector entries, which agrees with the total, so the sizing accepts it.
// The records then name the main list, which was given nothing but its slack: 0 + 1 + 17 = 18, and
// the 19th entry throws.
TEST_F(RunlistRead, AFullListOverflows) {
  // All 20 entries go to the main list, whose capacity is 0 + 20/16 + 17.
  Stream s{.vec_count = 20};
  for (int i = 0; i < 20; ++i) s.entries.push_back({.id = uint64_t(i)});
  EXPECT_EQ(zp_test::runtime_error_text([&] { load(s, env(1, 0, 0)); }), "runlist_overflow");
  // The lists are shrunk at the end of a complete read, so after the throw the size seen is still
  // the capacity.
  EXPECT_EQ(list(0).ops.size(), 18u) << "filled to its capacity, never beyond";
}

// After a failed read the lists keep their full size, so whoever walks them also meets records no
// entry was written to. These must read as zero and not as whatever the storage held before.
TEST_F(RunlistRead, ARecordNotWrittenBeforeAThrowIsLeftZero) {
  // Main capacity 0 + 20/16 + 17 = 18, vector 20 + 1: one vector entry, then
  // 19 main ones, the last of which overflows.
  Stream s{.vec_count = 20, .entries = {{.list = 1, .id = 100}}};
  for (int i = 0; i < 19; ++i) s.entries.push_back({.id = uint64_t(i)});
  // The steps of load are done by hand, in their fixed order of aux data, checkpoint table,
  // sizing, raw mode and entries, because the test has to plant old records before the sizing.
  trisk::Deserializer& d = open(graph_stream(s));
  EXPECT_EQ(g->handle_auxdata_deser(d, d.deserialize_uint32(), runlist_test::kAuxEnd), 0);
  g->checkpoint_table.deserialize(d, 1);
  // Records of an earlier use of the vector list's storage: the sizing keeps
  // the storage and does not write the records.
  const GraphData::OpInfo junk{0xABABABABABABABABull, 0xABABABABu, 0xABABABABu, "junk", 0xABAB, 0xABAB};
  // 40 records are more than the 21 the sizing asks for, so the vector shrinks in place and
  // records 0 to 20 still hold the junk when the read begins.
  list(1).op_infos.assign(40, junk);
  ASSERT_NE(g->setup_runlists(env(1, 0, 0), d, counts), 0u);
  ASSERT_EQ(list(1).op_infos.size(), 21u);
  // Raw mode has to be on before the entries are read, since their objects are built in the crate.
  crate().enable_raw_mode(65536);
  EXPECT_EQ(zp_test::runtime_error_text([&] {
              g->deserialize_runlist(deser_runlist_mode::attributed, d, progress, counts.total, counts.skip());
            }),
            "runlist_overflow");
  ASSERT_EQ(list(1).op_infos.size(), 21u) << "not shrunk: the read did not finish";
  GraphData::OpInfo const& written = list(1).op_infos[0];
  EXPECT_EQ((Want{written.op_id, written.gate, written.done}), (Want{100, 0, kNone}));
  // Record 0 is the one vector entry written before the throw. Records 1 to 20 were never reached
  // and must have lost the junk in every field, the type name pointer included.
  for (size_t i = 1; i < 21; ++i) {
    SCOPED_TRACE(i);
    GraphData::OpInfo const& rest = list(1).op_infos[i];
    EXPECT_EQ((Want{rest.op_id, rest.gate, rest.done}), (Want{0, 0, 0}));
    EXPECT_EQ(rest.type_name, nullptr);
    EXPECT_EQ(rest.flags, 0);
    EXPECT_EQ(rest.flags2, 0);
  }
  ASSERT_EQ(list(0).op_infos.size(), 18u);
  // The main ids count from 0, so the 18th and last one that fits is 17.
  EXPECT_EQ(list(0).op_infos[17].op_id, 17u) << "the main list filled to its capacity";
}

// The stream and a model of the lists grow together from the same pseudo-random choices, and
// afterwards every entry is compared with the model.
TEST_F(RunlistRead, RunsOfOneHeaderWordEndWhereTheWordChanges) {
  // Runs of 1 to 40 records with one header word (class, checkpoint form,
  // list), each run ended by a change of one of the three or by a preload
  // point on its first record. Over 64 KiB, so that windows end inside runs;
  // a first crate chunk of 4 KiB fills within a run.
  constexpr Ck kForms[] = {Ck::gate_and_done, Ck::none, Ck::done_only, Ck::gate_only};
  constexpr char const* kClasses[] = {"RlOp@", "RlDummy@"};
  Stream s{.checkpoints = {0, 0, 0, 0, 0, 0, 0}};
  struct Placed {
    Want want;
    char const* type_name;  // null for a preload op
  };
  // Keeps the entries per list in the order the reader has to place them, preload entries
  // included.
  std::array<std::vector<Placed>, 4> model;
  unsigned on = 0, form = 0, cls = 0;
  uint32_t preloads = 0;
  // The fixed seed gives the same stream on each run, so a failing index can be reproduced. The
  // arithmetic below wraps modulo 2^32, which is well defined for unsigned values.
  uint32_t state = 12345;
  // The size is checked between runs, not inside them, so the last run can carry the total up to
  // 39 records past 5000.
  while (s.entries.size() < 5000) {
    state = state * 1103515245u + 12345u;
    const unsigned len = 1 + (state >> 16) % 40;
    // Length and kind of change come from different bits of the state, so one does not dictate the
    // other.
    const unsigned change = (state >> 8) % 4;
    bool preload = false;
    if (change == 0) on ^= 1;
    // Adds 1, 2 or 3 modulo 4, which cannot give the old form again: form 2 plus 3 becomes 1. A
    // change that kept the form would silently join two runs.
    if (change == 1) form = (form + 1 + (state >> 4) % 3) % 4;
    if (change == 2) cls ^= 1;
    if (change == 3) preload = true;
    for (unsigned k = 0; k < len; ++k) {
      const uint32_t n = static_cast<uint32_t>(s.entries.size());
      Entry e{.list = on, .id = 0x300000000ull + n, .form = kForms[form], .gate = 1 + n % 6, .done = 6 - n % 6,
              .preload = preload && k == 0, .signature = kClasses[cls]};
      s.entries.push_back(e);
      // The preload entry goes to the main list even when its record is on the vector list, and is
      // numbered in stream order. main_count does not include it, so it uses the main list's
      // slack.
      if (e.preload) model[0].push_back({{preload_id(preloads++), 0, 0}, nullptr});
      const bool gated = form == 0 || form == 3;
      const bool counted = form == 0 || form == 2;
      model[on].push_back({{e.id, gated ? e.gate : 0, counted ? e.done : kNone}, kClasses[cls]});
      (on == 0 ? s.main_count : s.vec_count) += 1;
    }
  }
  ASSERT_GT(graph_stream(s).bytes().size(), 65536u);
  ASSERT_NE(load(s, env(1, 0, 0), deser_runlist_mode::attributed, 4096), 0u);
  EXPECT_EQ(error(), "");
  // More than one chunk shows that the first one of 4 KiB did fill up while ops were being built.
  EXPECT_GT(crate().chunk_count(), 1u);
  std::set<trisk::Executable*> objects;
  for (unsigned l = 0; l < 4; ++l) {
    SCOPED_TRACE(l);
    ASSERT_EQ(list(l).op_infos.size(), model[l].size());
    ASSERT_EQ(list(l).ops.size(), model[l].size());
    for (size_t i = 0; i < model[l].size(); ++i) {
      SCOPED_TRACE(i);
      GraphData::OpInfo const& oi = list(l).op_infos[i];
      EXPECT_EQ((Want{oi.op_id, oi.gate, oi.done}), model[l][i].want);
      // A null model name marks a preload entry. It is tested first because EXPECT_STREQ on the
      // two pointers would not say which kind of entry was misplaced.
      if (model[l][i].type_name == nullptr) {
        EXPECT_EQ(oi.type_name, nullptr);
      } else {
        ASSERT_NE(oi.type_name, nullptr);
        EXPECT_STREQ(oi.type_name, model[l][i].type_name);
      }
      EXPECT_EQ(oi.flags, 0);
      EXPECT_EQ(oi.flags2, 0);
      EXPECT_NE(entry(l, i), nullptr);
      // insert reports false for a pointer already present, in this list or an earlier one, since
      // the set spans all lists.
      EXPECT_TRUE(objects.insert(entry(l, i)).second) << "each record has its own object";
    }
  }
}

// The stream is written record by record here, because the second pass has to leave out the legacy
// words.
TEST_F(RunlistRead, OpsBuiltInRunsAreObjectsOfTheirClassWithOrWithoutLegacyWords) {
  // Runs of 1 to 200 records of two classes without operands, on two lists,
  // in every checkpoint form, some of them with a form of its own for each
  // record; over 64 KiB, so that windows end inside runs (with legacy words
  // also between a record's header and its legacy word), and a first crate
  // chunk of 4 KiB fills within a run. After a class-index record the records
  // have no legacy word.
  constexpr Ck kForms[] = {Ck::gate_and_done, Ck::none, Ck::done_only, Ck::gate_only};
  constexpr char const* kClasses[] = {"RlOp@", "RlDummy@"};
  // Parallel to kClasses: the op_flags each class answers with, used to tell the objects apart by
  // behaviour.
  constexpr uint32_t kFlags[] = {0, 0x1000};
  // A marker word after the last record. Reading it back shows that the reader stopped exactly at
  // the end, neither short nor too far.
  constexpr uint32_t kAfter = 0xC0FFEE11u;
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy);
    g = std::make_unique<Graph>(7);
    // Holds both sides of a record: gate and done go into the stream writer, want is what must
    // come back after the form has dropped one or both.
    struct Rec {
      unsigned list, form, cls;
      uint32_t gate, done;  // as written
      Want want;            // as read
    };
    std::vector<Rec> recs;
    uint32_t counts_of[2] = {};
    // Two seeds, so the two passes also differ in their run lengths and changes.
    uint32_t state = legacy ? 777u : 4242u;
    unsigned on = 0, form = 0, cls = 0;
    // While set, the form is chosen anew for each record, so a run of one class and list has
    // varying record lengths. When it is cleared, the form last chosen stays.
    bool each = false;
    while (recs.size() < 6000) {
      state = state * 1103515245u + 12345u;
      const unsigned len = 1 + (state >> 16) % 200;
      const unsigned change = (state >> 8) % 4;
      if (change == 0) on ^= 1;
      if (change == 1) form = (form + 1 + (state >> 4) % 3) % 4;
      if (change == 2) cls ^= 1;
      if (change == 3) each = !each;
      for (unsigned k = 0; k < len; ++k) {
        const uint32_t n = static_cast<uint32_t>(recs.size());
        if (each) form = (n * 7 + n / 5) % 4;
        const bool gated = form == 0 || form == 3;
        const bool counted = form == 0 || form == 2;
        const uint32_t gate = 1 + n % 6, done = 6 - n % 6;
        recs.push_back({on, form, cls, gate, done, {0x500000000ull + n, gated ? gate : 0, counted ? done : kNone}});
        ++counts_of[on];
      }
    }
    // The last records a run: the cursor's fields below come from a batch.
    for (unsigned k = 0; k < 50; ++k) {
      Rec r = recs.back();
      r.want.id += 1;
      recs.push_back(r);
      ++counts_of[r.list];
    }
    GraphWriter w;
    w.word(runlist_test::kAuxEnd);
    w.checkpoint_section({0, 0, 0, 0, 0, 0, 0});
    // The counts were kept while the records were made, and together they equal the total, so no
    // leading record is skipped.
    w.runlist_header(static_cast<uint32_t>(recs.size()), counts_of[0], counts_of[1]);
    for (Rec const& r : recs) {
      w.runlist_attributes(false);
      w.op_record(kClasses[r.cls], r.want.id, r.list, kForms[r.form], r.gate, r.done);
      if (legacy) w.typical_op_inputs({});
    }
    w.word(kAfter);
    ASSERT_GT(w.bytes().size(), 65536u);
    trisk::Deserializer& d = open(w);
    ASSERT_EQ(g->handle_auxdata_deser(d, d.deserialize_uint32(), runlist_test::kAuxEnd), 0);
    g->checkpoint_table.deserialize(d, 1);
    ASSERT_NE(g->setup_runlists(env(1, 0, 0), d, counts), 0u);
    crate().enable_raw_mode(4096);
    // Set by hand because the stream holds no class-index record. A nonzero value makes the reader
    // expect no legacy word; with the wrong value it would lose its place from the first record
    // on.
    d.class_index_flag = legacy ? 0 : 1;
    g->deserialize_runlist(deser_runlist_mode::attributed, d, progress, counts.total, counts.skip());
    EXPECT_EQ(error(), "");
    EXPECT_EQ(d.deserialize_uint32(), kAfter) << "each record read to its end, no further";
    EXPECT_GT(crate().chunk_count(), 1u);
    // The cursor's fields as the last record left them.
    EXPECT_EQ(d.current_op_id, recs.back().want.id);
    EXPECT_EQ(d.current_op_extra[0], recs.back().want.gate);
    EXPECT_EQ(d.current_op_extra[1], recs.back().want.done);
    EXPECT_STREQ(d.current_op_type_name, kClasses[recs.back().cls]);
    ASSERT_STREQ(d.current_op_entry->first.data(), kClasses[recs.back().cls]);
    // Each class's first object is built by its construct function (a run
    // starts after two records): every later one has its class word.
    std::array<std::array<unsigned char, 4>, 2> class_word{};
    bool seen[2] = {false, false};
    // The next index in each list. The records are in stream order and switch between the lists,
    // so each list needs a position of its own.
    size_t at[2] = {0, 0};
    std::set<trisk::Executable*> objects;
    for (size_t i = 0; i < recs.size(); ++i) {
      Rec const& r = recs[i];
      SCOPED_TRACE(i);
      // Stops the test before the unchecked index into op_infos on the next line.
      ASSERT_LT(at[r.list], list(r.list).ops.size());
      GraphData::OpInfo const& oi = list(r.list).op_infos[at[r.list]];
      // The position moves on here, after the op info of the same entry has been taken.
      trisk::Executable* e = entry(r.list, at[r.list]++);
      EXPECT_EQ((Want{oi.op_id, oi.gate, oi.done}), r.want);
      ASSERT_NE(oi.type_name, nullptr);
      EXPECT_STREQ(oi.type_name, kClasses[r.cls]);
      EXPECT_EQ(oi.flags, 0);
      EXPECT_EQ(oi.flags2, 0);
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(objects.insert(e).second) << "each record has its own object";
      if (!seen[r.cls]) {
        std::memcpy(class_word[r.cls].data(), e, 4);
        seen[r.cls] = true;
      }
      EXPECT_EQ(std::memcmp(e, class_word[r.cls].data(), 4), 0);
      // Asks the object itself, so an object with the right type name but the wrong class word is
      // caught as well.
      EXPECT_EQ(static_cast<Op*>(e)->op_flags(nullptr), kFlags[r.cls]);
      EXPECT_NE(e->list_function(), nullptr);
    }
    // All expected entries were found; this shows there are no others behind them.
    EXPECT_EQ(at[0], list(0).ops.size());
    EXPECT_EQ(at[1], list(1).ops.size());
    // If the two words were equal, the comparisons in the loop would say nothing about the class.
    EXPECT_NE(std::memcmp(class_word[0].data(), class_word[1].data(), 4), 0);
  }
}

// Checks that records read whole before the end of the data are kept, both when the records form
// one run and when the form changes with each one.
TEST_F(RunlistRead, AStreamEndingInsideARunIsAnOverRead) {
  // 300 records of one class, in one checkpoint form or each in the next;
  // the stream ends 8 bytes before the last record's end (its gate and
  // legacy words).
  constexpr Ck kForms[] = {Ck::gate_and_done, Ck::none, Ck::done_only, Ck::gate_only};
  for (bool changing : {true, false}) {
    SCOPED_TRACE(changing);
    g = std::make_unique<Graph>(7);
    // Index 3 is gate_only. Record 299 has this form either way, as 299 % 4 is 3, so the 8 bytes
    // cut off are the same two words in both passes.
    auto form_of = [&](size_t i) { return changing ? i % 4 : 3; };
    Stream s{.checkpoints = {0, 0, 0, 0, 0, 0, 0}, .main_count = 300};
    for (uint32_t i = 0; i < 300; ++i)
      s.entries.push_back({.id = 900 + i, .form = kForms[form_of(i)], .gate = 2, .done = 3});
    std::vector<uint8_t> bytes = graph_stream(s).bytes();
    bytes.resize(bytes.size() - 8);
    // open takes a writer, so the shortened bytes are written again word by word. The stream
    // consists of 4-byte words, so the copy ends exactly at the cut.
    GraphWriter cut;
    for (size_t k = 0; k < bytes.size(); k += 4) {
      uint32_t w;
      std::memcpy(&w, bytes.data() + k, 4);
      cut.word(w);
    }
    zp_test::LogCapture log;
    trisk::Deserializer& d = open(cut);
    ASSERT_EQ(g->handle_auxdata_deser(d, d.deserialize_uint32(), runlist_test::kAuxEnd), 0);
    g->checkpoint_table.deserialize(d, 1);
    // The sizing still accepts the shortened stream; the loss shows only when the last record is
    // read.
    ASSERT_NE(g->setup_runlists(env(0, 0, 0), d, counts), 0u);
    crate().enable_raw_mode(65536);
    // The over-read is a length_error, unlike the overflow and accounting failures, which are
    // runtime errors.
    EXPECT_THROW(g->deserialize_runlist(deser_runlist_mode::attributed, d, progress, counts.total, counts.skip()),
                 std::length_error);
    EXPECT_TRUE(log.contains("over-read of serialized data"));
    // Not shrunk: main count 300 + 300/16 + 17. The 299 whole records are placed.
    ASSERT_EQ(list(0).op_infos.size(), 335u);
    for (size_t i = 0; i < 335; ++i) {
      SCOPED_TRACE(i);
      GraphData::OpInfo const& oi = list(0).op_infos[i];
      const bool gated = form_of(i) == 0 || form_of(i) == 3;
      const bool counted = form_of(i) == 0 || form_of(i) == 2;
      // Record 299 was begun but not finished, so it must read as zero like the unused slack
      // behind it, with no half-filled fields.
      const Want want = i < 299 ? Want{900 + i, gated ? 2u : 0u, counted ? 3u : kNone} : Want{0, 0, 0};
      EXPECT_EQ((Want{oi.op_id, oi.gate, oi.done}), want);
      EXPECT_EQ(oi.type_name == nullptr, i >= 299);
    }
  }
}

// The unknown class ends the first run, so the 30 records before it have to be placed although the
// read fails directly afterwards.
TEST_F(RunlistRead, AnUnknownClassInsideARunFailsAndKeepsTheRecordsBefore) {
  // 30 records of one header word, one of a class that is not registered,
  // then 9 more of the first word.
  Stream s{.main_count = 40};
  for (uint32_t i = 0; i < 40; ++i) s.entries.push_back({.id = 500 + i});
  // One signature is changed and nothing else, so id, list and form of this record give the reader
  // no other reason to stop.
  s.entries[30].signature = "RlNothing@";
  zp_test::LogCapture log;
  EXPECT_EQ(zp_test::runtime_error_text([&] { load(s, env(0, 0, 0)); }), "Op deserialization failed");
  EXPECT_TRUE(log.contains("op [[RlNothing@]] not found"));
  // Not shrunk: main count 40 + 40/16 + 17.
  ASSERT_EQ(list(0).op_infos.size(), 59u);
  for (size_t i = 0; i < 59; ++i) {
    SCOPED_TRACE(i);
    GraphData::OpInfo const& oi = list(0).op_infos[i];
    const Want want = i < 30 ? Want{500 + i, 0, kNone} : Want{0, 0, 0};
    EXPECT_EQ((Want{oi.op_id, oi.gate, oi.done}), want);
    if (i < 30) {
      ASSERT_NE(oi.type_name, nullptr);
      EXPECT_STREQ(oi.type_name, "RlOp@");
    } else {
      EXPECT_EQ(oi.type_name, nullptr);
    }
  }
}

// Covers the check made when the entries are read, which throws, as opposed to the header checks
// of the sizing, which make load return 0.
TEST_F(RunlistRead, BadAccountingThrows) {
  // Header counts above the total.
  Stream s{.main_count = 2, .vec_count = 1, .entries = {{.id = 1}, {.id = 2}}};
  EXPECT_EQ(zp_test::runtime_error_text([&] { load(s, env(1, 0, 0)); }), "runlist accounting");

  // A list whose op infos do not match its ops.
  g = std::make_unique<Graph>(7);
  trisk::Deserializer& d = open(graph_stream({.main_count = 1, .entries = {{.id = 1}}}));
  EXPECT_EQ(g->handle_auxdata_deser(d, d.deserialize_uint32(), runlist_test::kAuxEnd), 0);
  g->checkpoint_table.deserialize(d, 1);
  ASSERT_NE(g->setup_runlists(env(0, 0, 0), d, counts), 0u);
  // One of the two parallel vectors is resized without the other, so their entries no longer pair
  // up.
  list(2).op_infos.resize(3);
  EXPECT_EQ(zp_test::runtime_error_text(
                [&] { g->deserialize_runlist(deser_runlist_mode::plain, d, progress, counts.total, counts.skip()); }),
            "runlist accounting");
}

// An attribute that cannot be decoded is neither a throw nor a failed load: load returns a size,
// and the failure is left in the error text with the lists cut at the entry before.
TEST_F(RunlistRead, BadExtendedAttributesStopTheRead) {
  struct Case {
    char const* name;
    // The words of one attribute, put on the second of three entries. The type is held from bit 24
    // up, so 5u << 24 is type 5 with nothing else set.
    std::vector<uint32_t> attr;
    bool self_slice;
  } cases[] = {
      {"an unknown type", {5u << 24}, true},
      {"type 0", {0}, true},
      {"a slice count of 1", slice_attribute(1), true},
      {"a slice count of 0", slice_attribute(0), true},
      {"slices with self slicing off", slice_attribute(2), false},
      {"more slices than a dispatcher holds", slice_attribute(12), true},
      {"a predicate without a DDR pool", predicate_attribute(4, true), true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    g = std::make_unique<Graph>(7);
    g->options.op_self_slice_enable = c.self_slice;
    // The slack of 20 leaves the vector list room for 3 + 1 + 20 entries, so 12 slices would fit
    // and are refused by the attribute check, not by an overflow. No pool is defined, which the
    // predicate case relies on.
    ASSERT_NE(load({.aux = {aux(tag('S', 's'), {20, 0})},
                    .vec_count = 3,
                    .entries = {{.list = 1, .id = 1}, {.list = 1, .id = 2, .attrs = {c.attr}}, {.list = 1, .id = 3}}},
                   env(1, 0, 0)),
              0u);
    EXPECT_EQ(error(), "bad extended attribute encoding");
    EXPECT_EQ(ids(1), (std::vector<uint64_t>{1})) << "reading stopped at the bad entry";
  }
}

// The mode is refused outright: no aux data, table or sizing has been processed before the call.
TEST_F(RunlistRead, TheSegmentModeHasItsOwnJob) {
  trisk::Deserializer& d = open(graph_stream({}));
  EXPECT_THROW(g->deserialize_runlist(deser_runlist_mode::segment, d, progress, 0, 0), std::invalid_argument);
}

// The other tests pass bare counts; this one passes an environment object, and the vector thread
// count must be taken from it.
TEST_F(RunlistRead, TheSetupTakesTheEnvironmentsCounts) {
  nn_env_load_unit_counts();
  OrmandEnvImpl e(false, 0);
  trisk::Deserializer& d = open(graph_stream({.vec_count = 1, .entries = {{.list = 1, .id = 1}}}));
  EXPECT_EQ(g->handle_auxdata_deser(d, d.deserialize_uint32(), runlist_test::kAuxEnd), 0);
  g->checkpoint_table.deserialize(d, 1);
  ASSERT_NE(g->setup_runlists(e, d, counts), 0u);
  EXPECT_EQ(g->thread_counts[1], e.max_sarn_threads());
}

// ---- wrappers ----

class WrappedEntries : public RunlistRead {
 protected:
  static constexpr uint32_t kDdrSize = 4096;
  // Takes the stream by value, so the caller's case is written inline and returned with the pool
  // added.
  Stream with_pool(Stream s) {
    s.pools = graph_test::with_tcm({{kDdrSize, 256, graph_test::kDdr, {}}});
    return s;
  }
  // Valid after a load, when the pools have been allocated. The address is not known in advance,
  // so the tests compare offsets from it.
  uint32_t ddr_base() { return graph_test::addr32(g->runtime_allocator()->mempools()[1].address); }
};

// Each attribute becomes a wrapper around what was built so far, so the attribute listed last ends
// up outermost.
TEST_F(WrappedEntries, APredicatedOpWrapsItsOpAtItsByte) {
  ASSERT_NE(load(with_pool({.aux = {aux(tag('S', 's'), {3, 0})},
                            .main_count = 2,
                            .vec_count = 1,
                            .entries = {{.id = 1, .attrs = {predicate_attribute(100, true)}},
                                        {.id = 2, .attrs = {predicate_attribute(7, false)}},
                                        {.list = 1, .id = 3, .attrs = {predicate_attribute(9, true), slice_attribute(3)}}}}),
                 env(1, 0, 0)),
            0u);
  auto* p1 = dynamic_cast<trisk::PredicatedOp*>(entry(0, 0));
  auto* p2 = dynamic_cast<trisk::PredicatedOp*>(entry(0, 1));
  ASSERT_TRUE(p1 && p2);
  // The offset counts bytes and needs no alignment: 100 and 7 are added to the base as they are.
  EXPECT_EQ(graph_test::addr32(p1->predicate.address), ddr_base() + 100);
  EXPECT_EQ(p1->sense, 1u);
  EXPECT_EQ(graph_test::addr32(p2->predicate.address), ddr_base() + 7);
  EXPECT_EQ(p2->sense, 0u);
  ASSERT_NE(p1->wrapped, nullptr);
  // One attribute gives one wrapper: directly inside is the op itself.
  EXPECT_EQ(dynamic_cast<trisk::PredicatedOp*>(p1->wrapped), nullptr);

  // The dispatcher wraps the predicated op.
  auto* sd = dynamic_cast<trisk::SliceDispatchOp*>(entry(1, 0));
  ASSERT_NE(sd, nullptr);
  auto* p3 = dynamic_cast<trisk::PredicatedOp*>(sd->wrapped);
  ASSERT_NE(p3, nullptr);
  EXPECT_EQ(graph_test::addr32(p3->predicate.address), ddr_base() + 9);
  EXPECT_EQ(ids(1), (std::vector<uint64_t>{3, 3, 3}));
}

TEST_F(WrappedEntries, APredicateOutsideItsPoolIsRefused) {
  zp_test::LogCapture log;
  // The offset equals the pool size, one past the last valid byte 4095, so this tests the exact
  // bound.
  ASSERT_NE(load(with_pool({.main_count = 1, .entries = {{.id = 1, .attrs = {predicate_attribute(kDdrSize, true)}}}}),
                 env(0, 0, 0)),
            0u);
  EXPECT_EQ(error(), "bad extended attribute encoding");
  EXPECT_TRUE(log.contains("predicate at offset 4096 outside the graph's memory"));
}

// The entry's stream holds three op payloads, one after another, and all three belong to the one
// list entry.
TEST_F(WrappedEntries, ASwitchedOpHoldsItsAlternativesInItsSlots) {
  ASSERT_NE(load(with_pool({.main_count = 2,
                            .entries = {{.id = 1, .attrs = {switched_attribute(3, 5)}, .alternatives = 3},
                                        {.id = 2}}}),
                 env(0, 0, 0)),
            0u);
  EXPECT_EQ(error(), "");
  auto* sw = dynamic_cast<trisk::SwitchedOp*>(entry(0, 0));
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->slot_count, 3u);
  EXPECT_EQ(sw->op_count, 3u);
  EXPECT_EQ(sw->selector_index, 5u);
  // The selector index counts 2-byte elements: index 5 is byte 10.
  EXPECT_EQ(graph_test::addr32(sw->selector), ddr_base() + 10);
  std::vector<uint32_t> contents;
  for (unsigned i = 0; i < 3; ++i) contents.push_back(sw->slots()[i].content);
  EXPECT_NE(contents[0], contents[1]);
  EXPECT_NE(contents[1], contents[2]);
  for (uint32_t c : contents) {
    // A set low bit marks a code rather than an address, so this must hold before the content is
    // turned into a pointer below.
    ASSERT_EQ(c & 1u, 0u);
    EXPECT_NE(dynamic_cast<Op*>(reinterpret_cast<trisk::Executable*>(uintptr_t{c})), nullptr);
  }
  // The entry after it was read from the right place.
  EXPECT_EQ(ids(0), (std::vector<uint64_t>{1, 2}));
}

TEST_F(WrappedEntries, AliasSlotsAreDecodedAndTheOpsTakeTheFreeOnes) {
  // Chunks 3, 4, 0: skip slots 0 and 1, slot 2 runs what slot 0 runs.
  ASSERT_NE(load(with_pool({.main_count = 1,
                            .entries = {{.id = 1,
                                         .attrs = {switched_attribute(2, 0, 1, zp_test::alias_words({3, 4, 0}))},
                                         .alternatives = 2}}}),
                 env(0, 0, 0)),
            0u);
  auto* sw = dynamic_cast<trisk::SwitchedOp*>(entry(0, 0));
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->slot_count, 3u);
  // An odd content is a code: 1 stands for nothing to run, and 2 * n + 3 for running what slot n
  // runs. Slot 0 gives 3.
  EXPECT_EQ(sw->slots()[2].content, 3u);
  // Slots 0 and 1 were only skipped by the alias words, so they stay free and take the two ops.
  EXPECT_EQ(sw->slots()[0].content & 1u, 0u);
  EXPECT_NE(sw->slots()[1].content, 0u);
}

// Three slots come from two ops plus one alias, but two of them are already coded as running
// nothing. The first op takes slot 2 and the second finds none.
TEST_F(WrappedEntries, ASwitchedOpWithoutRoomForItsOpsFails) {
  // Chunks 2, 2, 0: slots 0 and 1 run nothing; two ops, one free slot.
  Stream s = with_pool({.main_count = 1,
                        .entries = {{.id = 1,
                                     .attrs = {switched_attribute(2, 0, 1, zp_test::alias_words({2, 2, 0}))},
                                     .alternatives = 2}}});
  EXPECT_EQ(zp_test::runtime_error_text([&] { load(s, env(0, 0, 0)); }), "SwitchedOp::attach_to_op");
}

// Two records with a main count of 1 make the first a leading entry that is placed in no list. Its
// two payloads must be consumed all the same.
TEST_F(WrappedEntries, ASkippedSwitchedOpStillReadsItsAlternatives) {
  ASSERT_NE(load(with_pool({.main_count = 1,
                            .entries = {{.id = 1, .attrs = {switched_attribute(2)}, .alternatives = 2}, {.id = 2}}}),
                 env(0, 0, 0)),
            0u);
  EXPECT_EQ(error(), "");
  EXPECT_EQ(ids(0), (std::vector<uint64_t>{2})) << "the second payload was not taken for the next entry";
}

TEST_F(WrappedEntries, ASelectorOutsideThePoolIsRefused) {
  ASSERT_NE(load(with_pool({.main_count = 1,
                            .entries = {{.id = 1, .attrs = {switched_attribute(2, kDdrSize / 2)}, .alternatives = 2}}}),
                 env(0, 0, 0)),
            0u);
  EXPECT_EQ(error(), "bad extended attribute encoding");
}

// The word after the switched op's configuration is itself an attribute. It must be handed on, and
// its wrapper goes around the switched op.
TEST_F(WrappedEntries, ASwitchedOpFollowedByAnotherAttribute) {
  ASSERT_NE(load(with_pool({.main_count = 1,
                            .entries = {{.id = 1,
                                         .attrs = {switched_attribute(2, 3), predicate_attribute(1, true)},
                                         .alternatives = 2}}}),
                 env(0, 0, 0)),
            0u);
  auto* p = dynamic_cast<trisk::PredicatedOp*>(entry(0, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(dynamic_cast<trisk::SwitchedOp*>(p->wrapped), nullptr);
}

// ---- the switched-op configuration and the alias stream ----

struct Words {
  // Owns the bytes that a Deserz is given a bare pointer to, so it has to outlive that Deserz.
  explicit Words(std::vector<uint32_t> const& ws) {
    GraphWriter w;
    w.words(ws);
    bytes = w.bytes();
  }
  std::vector<uint8_t> bytes;
};

// Bit 31 of a word says that more words follow. In the first word the low bits are the op count,
// 0x00010000 announces a selector index and 0x00800000 an alias count. For example 0x80010004,
// 0x80000007, 0x01000002 is 4 ops with index 7, and the last word is returned as the next
// attribute.
TEST(SwitchedOpConfig, Configurations) {
  struct Case {
    char const* name;
    std::vector<uint32_t> words;  // the first is w
    char const* error;            // null: loads
    // The slot count is the ops plus the alias count: 2 + 2 = 4 in the alias case.
    uint16_t ops, slots;
    uint32_t index;
    // The word of the attribute that follows, or 0 when the configuration was the last one.
    unsigned long next;
    // Includes the closing zero, so the two alias words of the stream are held as three.
    size_t alias_words;
  } cases[] = {
      {"n ops and nothing else", {3}, nullptr, 3, 3, 0, 0, 0},
      {"another attribute follows", {0x80000002u, 0x02000005u}, nullptr, 2, 2, 0, 0x02000005u, 0},
      {"a selector index", {0x80010004u, 0x00ABCDEFu}, nullptr, 4, 4, 0xABCDEF, 0, 0},
      {"a selector index, then another attribute", {0x80010004u, 0x80000007u, 0x01000002u}, nullptr, 4, 4, 7,
       0x01000002u, 0},
      {"aliases", {0x80800002u, 0x80000002u, 0x80000043u, 0x00000001u}, nullptr, 2, 4, 0, 0, 3},
      {"no ops", {0x00000000u}, "bad SwitchedOp", 0, 0, 0, 0, 0},
      {"one slot only", {0x00000001u}, "bad SwitchedOp", 0, 0, 0, 0, 0},
      {"selector form 2", {0x80020002u, 1}, "bad SwitchedOp", 0, 0, 0, 0, 0},
      {"selector index without more words", {0x00010002u, 1}, "bad SwitchedOp", 0, 0, 0, 0, 0},
      {"alias count without more words", {0x00800002u}, "bad SwitchedOp", 0, 0, 0, 0, 0},
      {"aliases but no alias words", {0x80800002u, 0x00000001u}, "bad SwitchedOp", 0, 0, 0, 0, 0},
      {"an alias word with bits 24-30", {0x80800002u, 0x80000001u, 0x01000000u}, "bad alias coding", 0, 0, 0, 0, 0},
      {"too many slots", {0x80800002u, 0x80007FFFu, 1}, "bad SwitchedOp", 0, 0, 0, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The first word is passed to load as an argument, as the caller has already read it; the rest
    // is the stream.
    Words ws(std::vector<uint32_t>(c.words.begin() + 1, c.words.end()));
    trisk::Deserz d(nullptr, reinterpret_cast<char const*>(ws.bytes.data()), static_cast<unsigned>(ws.bytes.size()),
                    nullptr);
    trisk::SwitchedOpConfig cfg;
    if (c.error != nullptr) {
      EXPECT_EQ(zp_test::runtime_error_text([&] { cfg.load(d, c.words[0], nullptr); }), c.error);
      // After a refused configuration neither its fields nor the position in the stream are
      // checked.
      continue;
    }
    EXPECT_EQ(cfg.load(d, c.words[0], nullptr), c.next);
    EXPECT_EQ(cfg.op_count, c.ops);
    EXPECT_EQ(cfg.slot_count, c.slots);
    EXPECT_EQ(cfg.selector_index, c.index);
    EXPECT_EQ(cfg.alias_words.size(), c.alias_words);
    if (!cfg.alias_words.empty()) {
      // load_alias_info gets a bare pointer without a length, so the zero is what ends its input.
      EXPECT_EQ(cfg.alias_words.back(), 0ul);
    }
    EXPECT_EQ(d.bytes_left(), 0u) << "every word of the configuration was read";
  }
}

// The stream has the alias count, 1024 words that announce another, and a final 0: one alias word
// more than the limit.
TEST(SwitchedOpConfig, MoreThan1024AliasWordsAreRefused) {
  std::vector<uint32_t> ws{0x80000002u};
  ws.insert(ws.end(), 1024, 0x80000000u);
  ws.push_back(0);
  Words w(ws);
  trisk::Deserz d(nullptr, reinterpret_cast<char const*>(w.bytes.data()), static_cast<unsigned>(w.bytes.size()),
                  nullptr);
  trisk::SwitchedOpConfig cfg;
  EXPECT_EQ(zp_test::runtime_error_text([&] { cfg.load(d, 0x80800002u, nullptr); }), "bad alias coding");
}

// A switched op's slots after decoding alias chunks.
std::vector<uint32_t> decode(uint16_t slots, std::vector<uint8_t> const& chunks) {
  struct Place {
    alignas(8) char bytes[16 + 12 * 64];
  } place{};
  // There is nothing to read here; crate_ctor merely needs a Deserz to be passed.
  trisk::Deserz none(nullptr, nullptr, 0, nullptr);
  // The untyped result is taken as an Executable first and then cast down, so that any offset
  // between the two types is applied.
  auto* sw =
      static_cast<trisk::SwitchedOp*>(static_cast<trisk::Executable*>(trisk::SwitchedOp::crate_ctor(&place, none)));
  // Has to be set before decoding, because skips and references are checked against the number of
  // slots.
  sw->slot_count = slots;
  std::vector<unsigned long> words;
  for (uint32_t w : zp_test::alias_words(chunks)) words.push_back(w);
  // Ends the input, in the same form as the words a loaded configuration holds.
  words.push_back(0);
  sw->load_alias_info(words.data());
  std::vector<uint32_t> out;
  for (unsigned i = 0; i < slots; ++i) out.push_back(sw->slots()[i].content);
  return out;
}

// An odd chunk c skips (c + 1) / 2 slots, an even one makes the slot a reference c / 2 back, and 0
// ends the stream. With 1, 1, 1, 1, 1, 4, 0 five slots are skipped and slot 5 refers to slot 3,
// coded 2 * 3 + 3 = 9. One back from slot 0 gives 1, which runs nothing. In the long case 31 skips
// 16 slots, then 33, 0 makes 32, a reference from slot 16 to slot 0.
TEST(SwitchedOpAliases, ChunksGiveSkipsAndReferences) {
  struct Case {
    char const* name;
    uint16_t slots;
    std::vector<uint8_t> chunks;
    std::vector<uint32_t> contents;
  } cases[] = {
      {"3, 4, 0: slot 2 runs what slot 0 runs", 3, {3, 4, 0}, {0, 0, 3}},
      {"2, 0: slot 0 runs nothing", 3, {2, 0}, {1, 0, 0}},
      {"an alias of an alias takes its code", 4, {2, 2, 0}, {1, 1, 0, 0}},
      {"a reference two back", 4, {1, 1, 4, 0}, {0, 0, 3, 0}},
      {"a long number: 33, 0 is 32, a reference 16 back", 20, {31, 33, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}},
      {"a skip to the end stops", 3, {5}, {0, 0, 0}},
      {"the stream runs on in the next word", 6, {1, 1, 1, 1, 1, 4, 0}, {0, 0, 0, 0, 0, 9}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.slots, c.chunks), c.contents);
  }
}

// A chunk of 32 would open a longer number with a leading digit of zero. At slot 0 a 4 points two
// back, beyond the one place before slot 0 that means nothing to run. A 7 skips 4 slots where
// there are 3, while a 5, which skips exactly 3, is accepted above.
TEST(SwitchedOpAliases, BadCodings) {
  struct Case {
    char const* name;
    uint16_t slots;
    std::vector<uint8_t> chunks;
  } cases[] = {
      {"a chunk of exactly 32", 3, {32}},
      {"a reference before slot 0", 3, {4}},
      {"a skip beyond the slots", 3, {7}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zp_test::runtime_error_text([&] { decode(c.slots, c.chunks); }), "bad alias coding");
  }
}

}  // namespace
}  // namespace runlists_runlist_test

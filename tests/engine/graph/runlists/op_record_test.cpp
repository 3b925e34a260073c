// Ops built from op records written by the test writer: the record words,
// class lookup by signature, placement and the exec functions. (Ops with
// tensor operands: op_operands_test.cpp.)
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/graph/runlists/op_record.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/serial/deserializer.h"
#include "tests/engine/graph/op_test_tensors.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace op_record_test {
namespace {

int g_calls = 0;
Graph* g_seen_graph = nullptr;
uint32_t g_seen_oss = 0;

GraphStatus rec_nothing() {
  ++g_calls;
  return 5;
}
GraphStatus rec_graph(trisk::GHandleX g, trisk::OsS oss) {
  g_seen_graph = g.graph();
  g_seen_oss = oss.word;
  return 0;
}
int rec_throw(Zunt::gH) { throw std::runtime_error("bad kernel"); }

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::RecNothing", &rec_nothing, 0x20>, trisk::op<"q::RecGraph", &rec_graph, 4>,
                trisk::op<"q::RecThrow", &rec_throw>);

namespace {

using zp_test::GraphWriter;
using Ck = GraphWriter::Checkpoints;

using op_test::Reader;

Graph* fake_graph() {
  // The graph's alignment: a neighbour in a unity batch shows the class complete.
  alignas(128) static int g;
  return reinterpret_cast<Graph*>(&g);
}

TEST(OpRecords, AnOpIsFoundBySignatureAndRunsItsFunction) {
  GraphWriter w;
  w.op_record("RecNothing@", 0x1122334455667788ull, 2, Ck::gate_and_done, 3, 4).typical_op_inputs({});
  w.op_record("RecNothing@", 9, 0).typical_op_inputs({});
  w.word(0xFEED);
  Reader r(w.bytes());

  trisk::op_record_read a = trisk::deserialize_op_record(r.d);
  ASSERT_NE(a.op, nullptr);
  EXPECT_EQ(a.list, 2u);
  EXPECT_TRUE(a.op.get_deleter().delete_disabled());
  EXPECT_EQ(r.d.current_op_id, 0x1122334455667788ull);
  EXPECT_EQ(r.d.current_op_extra[0], 3u);
  EXPECT_EQ(r.d.current_op_extra[1], 4u);
  EXPECT_STREQ(r.d.current_op_type_name, "RecNothing@");
  EXPECT_EQ(r.d.current_op_entry->first, "RecNothing@");
  EXPECT_EQ(a.op->op_flags(nullptr), 0x20u);
  EXPECT_EQ(a.op->num_inputs_outputs(), (std::pair<unsigned, unsigned>{0, 0}));

  trisk::op_record_read b = trisk::deserialize_op_record(r.d);
  EXPECT_EQ(b.list, 0u);
  EXPECT_EQ(r.d.op_class_table.size(), 1u);  // the second record used the class index
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
  EXPECT_EQ(r.crate.constructed_count(), 2u);

  g_calls = 0;
  trisk::exec_pair p = a.op->compile(*fake_graph());
  EXPECT_EQ(p.second, a.op.get());
  EXPECT_EQ(p.first(p.second, fake_graph(), trisk::OsS(1)), 5);
  EXPECT_EQ(a.op->execute(fake_graph(), trisk::OsS(1)), 5);
  EXPECT_EQ(g_calls, 2);
}

TEST(OpRecords, CheckpointFormsAndTheClassIndexRecord) {
  struct Case {
    Ck form;
    uint32_t gate, done;
  };
  for (Case c : {Case{Ck::gate_and_done, 7, 8}, Case{Ck::none, 0, 0xFFFFFFFFu}, Case{Ck::done_only, 0, 8},
                 Case{Ck::gate_only, 7, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(static_cast<int>(c.form));
    GraphWriter w;
    uint32_t n = w.class_index_body(zp_test::ClassKind::op, {"RecGraph@"});
    w.op_record("RecGraph@", 1, 3, c.form, 7, 8).typical_op_inputs({});
    w.word(0xFEED);
    Reader r(w.bytes());
    r.d.auxdata_class_index(n, false);
    trisk::op_record_read a = trisk::deserialize_op_record(r.d);
    EXPECT_EQ(a.list, 3u);
    EXPECT_EQ(r.d.current_op_extra[0], c.gate);
    EXPECT_EQ(r.d.current_op_extra[1], c.done);
    // With class-index records the payload has no legacy word.
    EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
  }
}

TEST(OpRecords, TheGraphAndTheContextReachTheFunction) {
  GraphWriter w;
  w.op_record("RecGraph@", 1).typical_op_inputs({});
  Reader r(w.bytes());
  trisk::op_record_read a = trisk::deserialize_op_record(r.d);
  EXPECT_EQ(a.op->op_flags(nullptr), 4u);
  trisk::exec_pair p = a.op->compile(*fake_graph());
  EXPECT_EQ(p.first(p.second, fake_graph(), trisk::OsS(0x30002)), 0);
  EXPECT_EQ(g_seen_graph, fake_graph());
  EXPECT_EQ(g_seen_oss, 0x30002u);
}

TEST(OpRecords, AnExceptionInAKernelBecomesStatus99) {
  zp_test::LogCapture log;
  GraphWriter w;
  w.op_record("RecThrow@", 1).typical_op_inputs({});
  Reader r(w.bytes());
  trisk::op_record_read a = trisk::deserialize_op_record(r.d);
  trisk::exec_pair p = a.op->compile(*fake_graph());
  EXPECT_EQ(p.first(p.second, fake_graph(), trisk::OsS(1)), 99);
  EXPECT_EQ(a.op->execute(fake_graph(), trisk::OsS(1)), 99);
  EXPECT_TRUE(log.contains("::ERROR:Exception during execution with bad kernel\n"));
}

TEST(OpRecords, AnUnknownSignatureFailsTheRecord) {
  zp_test::LogCapture log;
  GraphWriter w;
  w.op_record("RecNothing@t", 1).typical_op_inputs({});
  Reader r(w.bytes());
  try {
    trisk::deserialize_op_record(r.d);
    ADD_FAILURE() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Op deserialization failed");
  }
  EXPECT_TRUE(log.contains("::ERROR:Op deserialization failed: op [[RecNothing@t]] not found\n"));
  EXPECT_EQ(r.crate.record_count(), 0u);
}

TEST(OpRecords, OpsArePlacedInTheReadersPlacementRegion) {
  GraphWriter w;
  w.op_record("RecNothing@", 1).typical_op_inputs({});
  w.op_record("RecNothing@", 2).typical_op_inputs({});
  Reader r(w.bytes());
  alignas(8) char region[6] = {};
  r.d.setup_dcrate_out(region, 4);
  trisk::op_record_read a = trisk::deserialize_op_record(r.d);
  EXPECT_EQ(static_cast<void*>(a.op.get()), static_cast<void*>(region));
  EXPECT_EQ(r.crate.record_count(), 0u);
  EXPECT_THROW(trisk::deserialize_op_record(r.d), trisk::dcrate_seg_overflow_error);
  a.op->~Op();
}

// A reader's memo of the last class found in the table: records of that
// class, of other known classes and of new ones (also two records naming the
// same index beyond the table, each of which brings its own signature) read
// in one sequence get the classes their words say.
TEST(OpRecords, AReadersClassMemoGivesEachRecordItsClass) {
  GraphWriter w;
  w.op_record("RecNothing@", 1).typical_op_inputs({});  // index 0
  w.op_record("RecGraph@", 2).typical_op_inputs({});    // index 1
  w.op_record("RecNothing@", 3).typical_op_inputs({});
  w.op_record("RecNothing@", 4).typical_op_inputs({});
  // Index 7 lies beyond the table both times: a new class each time, at the next free index.
  w.word(7u | (1u << 28)).str("RecThrow@").u64(5).typical_op_inputs({});
  w.word(7u | (1u << 28)).str("RecGraph@").u64(6).typical_op_inputs({});
  w.op_record("RecGraph@", 7).typical_op_inputs({});
  w.op_record("RecNothing@", 8, 2).typical_op_inputs({});
  w.word(0xFEED);
  Reader r(w.bytes());
  struct Want {
    char const* name;
    uint32_t flags;
    unsigned list;
  };
  const Want want[] = {{"RecNothing@", 0x20, 0}, {"RecGraph@", 4, 0}, {"RecNothing@", 0x20, 0},
                       {"RecNothing@", 0x20, 0}, {"RecThrow@", 0, 0},  {"RecGraph@", 4, 0},
                       {"RecGraph@", 4, 0},      {"RecNothing@", 0x20, 2}};
  trisk::op_class_memo memo;
  for (uint64_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    trisk::op_record_fields f;
    Op* op = trisk::read_op_record(r.d, memo, f);
    ASSERT_NE(op, nullptr);
    EXPECT_STREQ(f.type_name, want[i].name);
    EXPECT_STREQ(r.d.current_op_type_name, want[i].name);
    EXPECT_EQ(r.d.current_op_entry->first, want[i].name);
    EXPECT_EQ(op->op_flags(nullptr), want[i].flags);
    EXPECT_EQ(f.list, want[i].list);
    EXPECT_EQ(f.id, i + 1);
  }
  EXPECT_EQ(r.d.op_class_table.size(), 4u);
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
  EXPECT_EQ(r.crate.constructed_count(), 8u);
}

// An op without operands names its run as the function of its class: the
// one its list compile pairs it with.
TEST(OpRecords, AnOpWithoutOperandsNamesTheFunctionItsListCompileGives) {
  GraphWriter w;
  w.op_record("RecNothing@", 1).typical_op_inputs({});
  w.op_record("RecGraph@", 2).typical_op_inputs({});
  Reader r(w.bytes());
  for (int i = 0; i < 2; ++i) {
    trisk::op_record_read a = trisk::deserialize_op_record(r.d);
    for (trisk::ListType l : {trisk::ListType::main, trisk::ListType::elementwise}) {
      trisk::exec_pair p = a.op->compile_for_list(*fake_graph(), l);
      EXPECT_EQ(p.second, a.op.get());
      EXPECT_EQ(a.op->list_function(), p.first);
    }
    EXPECT_NE(a.op->list_function(), nullptr);
  }
}

// A class of ops without operands builds its objects in runs as its
// construct function builds one from a record: the same class word, the same
// flags and function, each object at its own place, nothing read.
TEST(OpRecords, AnOpWithoutOperandsIsBuiltInRunsAsItsConstructFunctionBuildsIt) {
  GraphWriter w;
  w.op_record("RecNothing@", 1).typical_op_inputs({});
  w.op_record("RecGraph@", 2).typical_op_inputs({});
  w.word(0xFEED);
  Reader r(w.bytes());
  for (uint32_t flags : {0x20u, 4u}) {
    SCOPED_TRACE(flags);
    trisk::op_record_read a = trisk::deserialize_op_record(r.d);
    trisk::op_deserializer_fn const& fn = r.d.current_op_entry->second.fn;
    ASSERT_EQ(fn.code, 0x12u) << "one word: the class word";
    trisk::run_construct_fn run = trisk::run_constructor_of(fn.construct);
    ASSERT_NE(run, nullptr);
    alignas(8) unsigned char place[5 * 4];
    std::memset(place, 0xCD, sizeof place);
    trisk::Executable* out[5] = {};
    run(place + 4, 3, out + 1);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(out[4], nullptr);
    for (unsigned char b : {place[0], place[1], place[2], place[3], place[16], place[17], place[18], place[19]})
      EXPECT_EQ(b, 0xCD) << "nothing written beyond the three objects";
    for (int j = 1; j <= 3; ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(static_cast<void*>(out[j]), static_cast<void*>(place + 4 * j));
      EXPECT_EQ(std::memcmp(place + 4 * j, a.op.get(), 4), 0) << "the class word of the record's object";
      Op* op = static_cast<Op*>(out[j]);
      EXPECT_EQ(op->op_flags(nullptr), flags);
      EXPECT_EQ(op->num_inputs_outputs(), (std::pair<unsigned, unsigned>{0, 0}));
      EXPECT_EQ(op->list_function(), a.op->list_function());
      trisk::exec_pair p = op->compile_for_list(*fake_graph(), trisk::ListType::main);
      EXPECT_EQ(p.second, out[j]);
      EXPECT_EQ(p.first, a.op->list_function());
    }
  }
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu) << "the run constructor read nothing";
  g_calls = 0;
  alignas(4) unsigned char one[4];
  trisk::Executable* made = nullptr;
  trisk::run_constructor_of(&trisk::construct_op<trisk::TypicalOp<&rec_nothing, 0x20>>)(one, 1, &made);
  EXPECT_EQ(made->execute(fake_graph(), trisk::OsS(1)), 5);
  EXPECT_EQ(g_calls, 1);
}

}  // namespace
}  // namespace op_record_test

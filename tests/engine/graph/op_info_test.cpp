// The graph's extra info of ops and the op listing built from the run lists;
// the graph's small services (ids, VTCM options, op names, refusals).
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_names.h"
#include "engine/graph/runlists/runlist_wrappers.h"
#include "tests/engine/graph/runlist_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/log_capture.h"

namespace op_info_test {
namespace {

using runlist_test::aux;
using runlist_test::env;
using zp_test::GraphWriter;
using Ck = zp_test::GraphWriter::Checkpoints;

class OpListing : public runlist_test::RunlistTest {};

TEST_F(OpListing, ListsEveryListedOpInListOrder) {
  // Ops 1, 2 and 4 make up the main list. Op 3, with a slice attribute of 2, is a single op that
  // the vector list reaches through a dispatcher standing in two places.
  ASSERT_NE(load({.aux = {aux(GraphWriter::aux_tag('S', 's'), {3, 0})},
                  .checkpoints = {0, 0, 0},
                  .main_count = 3,
                  .vec_count = 1,
                  .entries = {{.id = 1, .form = Ck::gate_and_done, .gate = 1, .done = 2, .preload = true},
                              {.id = 2, .signature = "RlDummy@"},
                              {.list = 1, .id = 3, .form = Ck::done_only, .done = 2, .attrs = {zp_test::slice_attribute(2)}},
                              {.id = 4, .signature = "RlAll@"}}},
                 env(1, 0, 0)),
            0u);
  // Main: preload, 1, dummy, 4; vector: the dispatcher twice.
  EXPECT_EQ(g->get_opinfo_size(list(0).ops), 3u) << "the dummy op is left out";
  // Three from the main list and two from the vector list, since a dispatcher counts once for each
  // place it holds.
  EXPECT_EQ(g->get_num_opinfos(), 5u);

  EXPECT_TRUE(g->extra_info.empty());
  std::vector<opinfo> buf(8);
  zp_test::LogCapture log(11);
  // The return value points just past the last record written, so 8 slots give a count of 5. The
  // main list comes first, then the vector list, which is why op 4 precedes op 3.
  opinfo* end = g->get_opinfo_data(buf.data(), 8);
  ASSERT_EQ(end - buf.data(), 5);
  EXPECT_FALSE(g->extra_info.empty()) << "built on demand";
  EXPECT_EQ(buf[0].op_id, runlist_test::preload_id(0));
  EXPECT_EQ(buf[0].flags, 0x200000u);
  EXPECT_EQ(buf[1].op_id, 1u);
  EXPECT_EQ(buf[1].gate, 1u);
  EXPECT_EQ(buf[1].done, 2u);
  EXPECT_EQ(buf[2].op_id, 4u);
  EXPECT_EQ(buf[2].flags, runlist_test::kAllUnitsFlag);
  EXPECT_EQ(buf[3].op_id, 3u);
  EXPECT_EQ(buf[3].done, 2u);
  EXPECT_EQ(buf[3].flags, 0u) << "a dispatcher lists its op's flags";
  EXPECT_TRUE(log.contains("dispatch "));

  // A short buffer takes the first records.
  std::vector<opinfo> two(2);
  EXPECT_EQ(g->get_opinfo_data(two.data(), 2) - two.data(), 2);
  EXPECT_EQ(two[1].op_id, 1u);
}

TEST_F(OpListing, ExtraInfoOfAnOp) {
  ASSERT_NE(load({.main_count = 1, .entries = {{.id = 9, .form = Ck::gate_only, .gate = 4}}}, env(0, 0, 0)), 0u);
  Op const* op = static_cast<Op const*>(list(0).ops[0]);
  // Unlike get_opinfo_data, this lookup does not build the map: until update_extra_info_map has
  // run, it throws.
  EXPECT_THROW(g->get_extra_info(op), std::out_of_range);
  g->update_extra_info_map();
  trisk::OpExtraInfo const& x = g->get_extra_info(op);
  EXPECT_EQ(x.op_id, 9u);
  EXPECT_EQ(x.gate, 4);
  // A gate_only checkpoint leaves done at -1, the mark for none.
  EXPECT_EQ(x.done, -1);
  EXPECT_STREQ(x.type_name, "RlOp@");

  trisk::OpExtraInfo info;
  info.op_id = 10;
  info.flags = 0xFFFF;
  info.flags2 = 7;
  // These are set first so that the checks below can tell a reset from untouched defaults:
  // set_extra_info replaces the stored counter and owned list as well as the id and flags.
  g->get_extra_info(op).owned = {1, 2};
  g->get_extra_info(op).counter0 = 5;
  g->set_extra_info(op, info);
  EXPECT_EQ(g->get_extra_info(op).op_id, 10u);
  EXPECT_EQ(g->get_extra_info(op).flags, 0xFC00u) << "only bits 10-15 are kept";
  EXPECT_EQ(g->get_extra_info(op).flags2, 7u);
  EXPECT_EQ(g->get_extra_info(op).counter0, 0u);
  EXPECT_TRUE(g->get_extra_info(op).owned.empty());
}

TEST_F(OpListing, TheExtraInfoGoesAfterLoadingUnlessAnOpDebugOptionKeepsIt) {
  ASSERT_NE(load({.main_count = 1, .entries = {{.id = 9}}}, env(0, 0, 0)), 0u);
  g->update_extra_info_map();
  // A non-zero seed is enough to keep the map through release_load_records; with the seed back at
  // 0, the next call drops it.
  g->options.op_delay_seed = 3;
  g->release_load_records();
  EXPECT_FALSE(g->extra_info.empty());
  g->options.op_delay_seed = 0;
  g->release_load_records();
  EXPECT_TRUE(g->extra_info.empty());
}

TEST(GraphServices, NewIdsCountFrom16400) {
  Graph g(1);
  EXPECT_EQ(g.new_id(5), (16400ull << 32) | 5);
  // The high word is a counter that has grown by one since the first call, and the low word is the
  // argument cut to 32 bits: 0x1234567855 loses its top 0x12.
  EXPECT_EQ(g.new_id(0x1234567855ull), (16401ull << 32) | 0x34567855ull);
}

TEST(GraphServices, VtcmOptionSize) {
  Graph g(1);
  // Here -1 means unset. A size in bytes wins over one in KB, and that over one in MB, so the
  // result goes from 4194304 to 262144 to 1000 as they are filled in.
  g.options.vtcm_size = -1;
  g.options.vtcm_kb = -1;
  g.options.vtcm_mb = 4;
  EXPECT_EQ(g.get_vtcm_option_size(), 4u << 20);
  g.options.vtcm_kb = 256;
  EXPECT_EQ(g.get_vtcm_option_size(), 256u << 10);
  g.options.vtcm_size = 1000;
  EXPECT_EQ(g.get_vtcm_option_size(), 1000u);
  // A needed size takes precedence in get_vtcm_size: 4096 comes back although the option still
  // says 1000.
  g.vtcm_size_needed = 4096;
  EXPECT_EQ(g.get_vtcm_size(), 4096u);
}

TEST(GraphServices, OpNamesAreLookedUpWithoutBeingAdded) {
  Graph g(1);
  EXPECT_FALSE(g.is_opname_registered("no_such_op_name_anywhere"));
  EXPECT_EQ(trisk::string_tag_t::map_str_checked("no_such_op_name_anywhere").view(), "");
}

// The start-up walk registers every built-in op's name (this executable's
// ops among them), under its full name.
TEST(GraphServices, BuiltInOpNamesAreRegistered) {
  Graph g(1);
  EXPECT_TRUE(g.is_opname_registered("q::CgRec"));
  EXPECT_TRUE(g.is_opname_registered("q::RlOp"));
  EXPECT_FALSE(g.is_opname_registered("CgRec")) << "only the name as registered";
  EXPECT_FALSE(g.is_opname_registered("q::CgRec_not_an_op"));
}

TEST(GraphServices, SmallOperations) {
  Graph g(1);
  EXPECT_EQ(zp_test::runtime_error_text([&] { g.get_full_allocator(); }), "get_full_allocator");
  EXPECT_EQ(zp_test::runtime_error_text([] { trisk::throw_wide_crouton_not_supported(); }),
            "wide crouton not supported");
  g.enable_moe_demand_paging(1 << 16);
  EXPECT_TRUE(g.options.moe_demand_paging);
  EXPECT_EQ(g.options.moe_va_alignment, 1 << 16);
}

// The execute methods of both wrappers log a message and return 255 instead of running an op. A
// fresh PredicatedOp is also not valid and reports no inputs or outputs.
TEST(GraphServices, WrappersAreNeverRunDirectly) {
  zp_test::LogCapture log;
  trisk::PredicatedOp p;
  EXPECT_EQ(p.execute(nullptr, trisk::OsS(0)), 255);
  trisk::SliceDispatchOp s(2);
  EXPECT_EQ(s.slice_counts[1], 2u);
  EXPECT_EQ(s.execute(nullptr, trisk::OsS(0)), 255);
  EXPECT_TRUE(log.contains("should never be called"));
  EXPECT_FALSE(p.is_valid());
  EXPECT_EQ(p.num_inputs_outputs(), (std::pair<unsigned, unsigned>{0, 0}));
  EXPECT_EQ(p.meta_make_op(), nullptr);
}

}  // namespace
}  // namespace op_info_test

namespace op_info_test {
namespace {

// Exec lists as compilation lays them out: one entry per traced op, then two
// trailing entries; trace records of a run over them.
class OpTrace : public OpListing {
 protected:
  void SetUp() override {
    ASSERT_NE(load({.aux = {aux(GraphWriter::aux_tag('S', 's'), {3, 0})},
                    .main_count = 3,
                    .vec_count = 1,
                    .entries = {{.id = 1}, {.id = 2, .signature = "RlDummy@"}, {.id = 3},
                                {.list = 1, .id = 4, .attrs = {zp_test::slice_attribute(2)}}}},
                   env(1, 0, 0)),
              0u);
    // The lists are laid out by hand. Main gets ops 1 and 3 plus two trailing entries, vector two
    // slices plus two trailing entries, so four each; the dummy op is skipped for its flag 0x1000.
    for (unsigned l = 0; l < 2; ++l) {
      auto& set = list(l);
      for (trisk::Executable* e : set.ops) {
        Op const* op = static_cast<Op const*>(e);
        if ((op->op_flags(nullptr) & 0x1000) == 0) set.exec_list.push_back({nullptr, e, nullptr, nullptr});
      }
      set.exec_list.push_back({nullptr, nullptr, nullptr, nullptr});
      set.exec_list.push_back({nullptr, nullptr, nullptr, nullptr});
      // The trace storage is sized from the finished list, and it has to be there before the tests
      // write records straight into it.
      g->resize_optrace(l, static_cast<unsigned>(set.exec_list.size()));
    }
  }
  // The times follow from the tag, so an event can be matched to its record: tag 0x100 gives start
  // 356 and end 456. The record keeps a pointer into exec_list, which must not grow afterwards.
  trisk::Event record(unsigned l, size_t k, uint32_t tag) {
    return {100 + tag, tag, 200 + tag,
            reinterpret_cast<ExecListEntry const*>(&list(l).exec_list[k]), 300, 400};
  }
};

TEST_F(OpTrace, AGraphThatNeverRanOffersItsWholeCapacity) {
  // The extra 2 are the start and end time checks of a run.
  EXPECT_EQ(g->optrace_size(), 2u + 4 + 4);  // main: 2 ops + 2 trailing; vector: 2 slices + 2
}

TEST_F(OpTrace, EventsNameTheOpsOfTheirEntries) {
  // A cursor's index is the number of records its list has written: 2 + 2 plus the two time checks
  // make 6.
  g->list_cursors[0].index = 2;
  g->list_cursors[1].index = 2;
  g->trace_buffers[0].storage[0] = record(0, 0, 0x100);
  g->trace_buffers[0].storage[1] = record(0, 1, 0x100);
  g->trace_buffers[1].storage[0] = record(1, 0, 0x200);
  g->trace_buffers[1].storage[1] = record(1, 1, 0x201);
  // The first three fields are start cycles, microseconds and end cycles. The events come out as
  // start check, main records, vector records, end check.
  g->run_start_check = {0x11, 5000, 0x22, nullptr, 0, 0};
  g->run_end_check = {0x33, 6000, 0x44, nullptr, 0, 0};
  EXPECT_EQ(g->optrace_size(), 6u);
  std::vector<traceevent> ev(10);
  ASSERT_EQ(g->optrace_get(ev.data(), 10), 6u);

  EXPECT_EQ(ev[0].start_cycles, 0x11u);
  EXPECT_EQ(ev[0].end_cycles, 0x22u);
  EXPECT_EQ(ev[0].tag, 5000u) << "the microseconds";
  // A record without an entry gets op id 1, so this value does not point to op 1.
  EXPECT_EQ(ev[0].op_id, 1u);
  EXPECT_EQ(ev[1].op_id, 1u);
  EXPECT_EQ(ev[1].tag, 0x100u);
  EXPECT_EQ(ev[1].start_cycles, 100u + 0x100);
  EXPECT_EQ(ev[1].end_cycles, 200u + 0x100);
  EXPECT_EQ(ev[1].start_packets, 300u);
  EXPECT_EQ(ev[1].end_packets, 400u);
  // The event has room for only the low 32 bits of the execute address, so the expected value is
  // cut the same way.
  EXPECT_EQ(ev[1].exec_address,
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(trisk::Executable::execute_address(list(0).ops[0]))));
  EXPECT_STREQ(reinterpret_cast<char const*>(uintptr_t{ev[1].type_name}), "RlOp@");
  EXPECT_EQ(ev[2].op_id, 3u) << "the dummy op has no entry";
  // Both slices name the dispatched op.
  auto* sd = dynamic_cast<trisk::SliceDispatchOp*>(list(1).ops[0]);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(g->locate_op(&list(1).exec_list[1]), sd->wrapped);
  EXPECT_EQ(ev[3].op_id, 4u);
  EXPECT_EQ(ev[4].op_id, 4u);
  EXPECT_EQ(ev[4].tag, 0x201u);
  EXPECT_EQ(ev[5].start_cycles, 0x33u);
  EXPECT_EQ(ev[5].end_cycles, 0x44u);
  EXPECT_EQ(ev[5].tag, 6000u);
}

TEST_F(OpTrace, SpecialRecords) {
  traceevent ev{};
  trisk::Event none{1, 0x100, 2, nullptr, 3, 4};
  g->copy_trace_info_item(ev, none);
  EXPECT_EQ(ev.exec_address, 0u);
  EXPECT_EQ(ev.op_id, 1u);

  // With tag 0 the entry field is a plain number and not a pointer: 77 becomes the op id, and the
  // start packets come out as 0 in place of 3.
  trisk::Event subgraph{1, 0, 2, reinterpret_cast<ExecListEntry const*>(uintptr_t{77}), 3, 0};
  g->copy_trace_info_item(ev, subgraph);
  EXPECT_EQ(ev.exec_address, 2u);
  EXPECT_EQ(ev.type_name, 2u);
  EXPECT_EQ(ev.start_packets, 0u);
  EXPECT_EQ(ev.op_id, 77u);

  // A trailing entry is known by its own address and has op id 0.
  auto const* trailing = &list(0).exec_list[2];
  // Entries 0 and 1 belong to ops 1 and 3, so the lookup of entry 2 ends at entry 1 and gives 3.
  g->copy_trace_info_item(ev, {1, 0x100, 2, reinterpret_cast<ExecListEntry const*>(trailing), 3, 4});
  EXPECT_EQ(ev.op_id, 3u) << "the decoder gives the op of the greatest entry below";
  EXPECT_EQ(g->get_op_id_and_addr(nullptr).op_id, 0u);
}

TEST_F(OpTrace, AShortBufferIsRefusedOrFilledToItsEnd) {
  zp_test::LogCapture log;
  std::vector<traceevent> ev(3);
  // One slot cannot hold both time checks, so the call reports 0 events.
  EXPECT_EQ(g->optrace_get(ev.data(), 1), 0u);
  EXPECT_TRUE(log.contains("Optrace buffer size is too small."));
  g->list_cursors[0].index = 2;
  g->trace_buffers[0].storage[0] = record(0, 0, 0x100);
  g->trace_buffers[0].storage[1] = record(0, 1, 0x100);
  // The three slots take the start check, the first record and the end check. The second record
  // gives way; otherwise ev[2] would name op 3.
  EXPECT_EQ(g->optrace_get(ev.data(), 3), 3u);
  EXPECT_EQ(ev[1].op_id, 1u);
  EXPECT_EQ(ev[2].op_id, 1u) << "the end time check closes a short buffer";
}

TEST_F(OpTrace, CoreOptraceAddsTheSubgraphRecords) {
  g->options.enable_pexilcore_optrace = true;
  // One record plus 4: the two time checks as before and two more for this option.
  g->list_cursors[0].index = 1;
  EXPECT_EQ(g->optrace_size(), 1u + 4);
}

}  // namespace
}  // namespace op_info_test

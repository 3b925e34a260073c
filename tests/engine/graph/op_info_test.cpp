// The graph's extra info of ops and the op listing built from the run lists;
// the graph's small services (ids, VTCM options, op names, refusals).
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/op_names.h"
#include "engine/graph/runlist_wrappers.h"
#include "tests/engine/graph/runlist_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/log_capture.h"

namespace {

using runlist_test::aux;
using runlist_test::env;
using zp_test::GraphWriter;
using Ck = zp_test::GraphWriter::Checkpoints;

class OpListing : public runlist_test::RunlistTest {};

TEST_F(OpListing, ListsEveryListedOpInListOrder) {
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
  EXPECT_EQ(g->get_num_opinfos(), 5u);

  EXPECT_TRUE(g->extra_info.empty());
  std::vector<opinfo> buf(8);
  zp_test::LogCapture log(11);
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
  EXPECT_THROW(g->get_extra_info(op), std::out_of_range);
  g->update_extra_info_map();
  trisk::OpExtraInfo const& x = g->get_extra_info(op);
  EXPECT_EQ(x.op_id, 9u);
  EXPECT_EQ(x.gate, 4);
  EXPECT_EQ(x.done, -1);
  EXPECT_STREQ(x.type_name, "RlOp@");

  trisk::OpExtraInfo info;
  info.op_id = 10;
  info.flags = 0xFFFF;
  info.flags2 = 7;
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
  EXPECT_EQ(g.new_id(0x1234567855ull), (16401ull << 32) | 0x34567855ull);
}

TEST(GraphServices, VtcmOptionSize) {
  Graph g(1);
  g.options.vtcm_size = -1;
  g.options.vtcm_kb = -1;
  g.options.vtcm_mb = 4;
  EXPECT_EQ(g.get_vtcm_option_size(), 4u << 20);
  g.options.vtcm_kb = 256;
  EXPECT_EQ(g.get_vtcm_option_size(), 256u << 10);
  g.options.vtcm_size = 1000;
  EXPECT_EQ(g.get_vtcm_option_size(), 1000u);
  g.vtcm_size_needed = 4096;
  EXPECT_EQ(g.get_vtcm_size(), 4096u);
}

TEST(GraphServices, OpNamesAreLookedUpWithoutBeingAdded) {
  Graph g(1);
  EXPECT_FALSE(g.is_opname_registered("no_such_op_name_anywhere"));
  EXPECT_EQ(trisk::string_tag_t::map_str_checked("no_such_op_name_anywhere").view(), "");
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

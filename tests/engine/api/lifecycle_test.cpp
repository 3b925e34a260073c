// Graph lifecycle through the interface: loading the sample graph with its
// tagged regions, ids, lookup and deletion.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "engine/graph/pickle_validate.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace api_test {
namespace lifecycle_test {
namespace {

using zp_test::GraphWriter;
using zp_test::SampleGraph;

// Loads, looks up, validates and deletes graphs through the C entry points, and checks status,
// handle and log lines. What happens to the handle depends on how far a load gets: refused
// arguments leave it as it was, bytes that cannot be read set it to null, and a graph created but
// lacking its doorbells comes back as a live handle with status -1. Several tests therefore preset
// handles to marker values that are compared but not dereferenced. The registry shows whether a
// graph was left behind.
class Lifecycle : public ApiTest {};

// A death test matches its pattern against what the child writes to stderr, so the log has to go
// there.
void log_to_stderr(int, const char* fmt, va_list args) { std::vfprintf(stderr, fmt, args); }

// Graphs the caller never deleted are destroyed when the process ends (as
// when the library is unloaded): each one's destruction is logged.
TEST_F(Lifecycle, GraphsStillLoadedAtExitAreDestroyed) {
  // The threadsafe style starts the test program anew for the child instead of only forking, so
  // the child does not inherit a process whose other threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit runs the static destructors and exit handlers, which is when the graphs are
  // destroyed; std::_Exit(3) skips them, and a failed load shows as a wrong exit code. The pattern
  // wants two destructions after "loaded", one for each graph.
  EXPECT_EXIT(
      {
        OrmandNNGraph* a = nullptr;
        OrmandNNGraph* b = nullptr;
        if (load(SampleGraph{}, &a) != 0 || load(SampleGraph{}, &b) != 0) std::_Exit(3);
        ormand_nn_set_log_callback(&log_to_stderr);
        ormand_nn_set_log_level(env, 20);
        std::fputs("loaded\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "loaded\n(.|\n)*Destroying graph(.|\n)*Destroying graph");
}

TEST_F(Lifecycle, TheSampleGraphLoadsIntoTheRegistry) {
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(SampleGraph{}, &h), 0);
  Graph* g = as_graph(h);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->state, GRAPH_STATE_PREPARED);
  EXPECT_EQ(g->num_inputs(), 2u);
  EXPECT_EQ(g->num_outputs(), 2u);
  EXPECT_EQ(g->get_input_output_tensor(0, true)->total_storage_bytes(), 96u);
  uint32_t id = 0;
  ASSERT_EQ(ormand_nn_get_id_from_graph(env, &id, h), 0);
  EXPECT_EQ(id, g->get_id());
  OrmandNNGraph* found = nullptr;
  ASSERT_EQ(ormand_nn_get_graph_from_id(env, &found, id), 0);
  EXPECT_EQ(found, h);
  // id is a copy taken before the delete; g and h must not be used as a graph from here on.
  EXPECT_EQ(ormand_nn_delete(env, h), 0);
  EXPECT_FALSE(trisk::graph_registry_contains(id));
}

TEST_F(Lifecycle, TheRequestedIdNamesTheGraph) {
  uint32_t first = 0;
  ASSERT_EQ(ormand_nn_reserve_ids(env, &first, 2), 0);
  EXPECT_NE(first, 0u);
  OrmandNNGraph* h = nullptr;
  // Takes the second of the two reserved ids: with first = 1 the ids 1 and 2 are reserved, the
  // graph gets 2, and the next free id must be 3 or more.
  ASSERT_EQ(load(SampleGraph{}, &h, {}, {}, first + 1), 0);
  EXPECT_EQ(as_graph(h)->get_id(), first + 1);
  const uint32_t next = ormand_nn_get_avail_id(env, 0);
  EXPECT_GT(next, first + 1) << "reserved and used ids are skipped";
}

TEST_F(Lifecycle, OptionsAreCountedTexts) {
  // Neither text is terminated where its count ends.
  const char name[] = "vtcm_request_timeout!!";
  const char value[] = "12345678";
  // The count 20 stops before the "!!" and the count 5 cuts "12345678" to "12345"; reading on to
  // the terminator would give another name and value.
  optionpair o{name, 20, value, 5};
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(SampleGraph{}, &h, {}, {o}), 0);
  std::string text;
  ASSERT_EQ(as_graph(h)->get_option_item("vtcm_request_timeout", text), 0);
  EXPECT_EQ(text, "12345");
}

TEST_F(Lifecycle, ASingleBufferReplacesThePositionalBuffer) {
  std::vector<uint8_t> sample = zp_test::write_sample_graph();
  OrmandNNGraph* h = nullptr;
  // These 64 bytes are no graph, so the load can only succeed if it takes the tagged buffer
  // instead.
  std::vector<uint8_t> junk(64, 0xEE);
  ASSERT_EQ(load(junk, &h, {arg(ORMAND_NN_ARG_TAG_IOVEC_SINGLE_BUF, addr(sample.data()), sample.size())}), 0);
  ASSERT_NE(as_graph(h), nullptr);
  EXPECT_EQ(as_graph(h)->state, GRAPH_STATE_PREPARED);
}

TEST_F(Lifecycle, RefusedArgumentsCreateNothing) {
  const size_t before = trisk::graph_registry_size();
  // A marker rather than null, so that an untouched handle can be told from one set to null.
  OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(0x1234);
  zp_test::LogCapture cap;
  EXPECT_EQ(load(SampleGraph{}, &h, {arg(ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, 0xFFFFFF00, 0x100)}), -1);
  EXPECT_EQ(load(SampleGraph{}, &h, {arg(ORMAND_NN_ARG_TAG_IO_TENSORS_INPUT, 0, 0)}), -1);
  EXPECT_TRUE(cap.contains("c_interface:3293::ERROR:Unknown tag option in the arguments.\n"));
  EXPECT_EQ(h, reinterpret_cast<OrmandNNGraph*>(0x1234)) << "nothing was created, so nothing is written";
  EXPECT_EQ(trisk::graph_registry_size(), before);
}

TEST_F(Lifecycle, ASpanOf4GiBIsRefusedAndOneByteLessAccepted) {
  OrmandNNGraph* h = nullptr;
  // 0xFFFFFF00 + 0x100 is exactly 4 GiB, or 0x100000000; with a length of 0xFF the end is
  // 0xFFFFFFFF, which still fits 32 bits.
  EXPECT_EQ(load(SampleGraph{}, &h, {arg(ORMAND_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF, 0xFFFFFF00, 0x100)}), -1);
  EXPECT_EQ(load(SampleGraph{}, &h, {arg(ORMAND_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF, 0xFFFFFF00, 0xFF)}), 0);
  EXPECT_NE(h, nullptr);
}

TEST_F(Lifecycle, ABadSerializedGraphGivesTheRegistryStatusAndANullGraph) {
  std::vector<uint8_t> bytes = zp_test::write_sample_graph();
  bytes[0] ^= 0xFF;  // the magic
  OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(0x1234);
  zp_test::LogCapture cap;
  int rc = load(bytes, &h, {}, {}, 500);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(h, nullptr) << "written whatever the status";
  EXPECT_EQ(trisk::graph_registry_find_graph(500), nullptr) << "no graph was stored";

  // Cuts after 8 bytes, in the middle, and before the last word. The handle is set to the marker
  // each time, since a null left by the round before would hide a load that writes nothing.
  for (size_t cut : {size_t{8}, bytes.size() / 2, bytes.size() - 4}) {
    std::vector<uint8_t> part = zp_test::write_sample_graph();
    part.resize(cut);
    h = reinterpret_cast<OrmandNNGraph*>(0x1234);
    EXPECT_NE(load(part, &h), 0) << cut;
    EXPECT_EQ(h, nullptr) << cut;
  }
}

TEST_F(Lifecycle, AGraphExpectingSharedDoorbellsNeedsThem) {
  SampleGraph s;
  // This aux record is what makes the graph ask for doorbells; the load below passes no argument
  // for them.
  s.aux_tags = {GraphWriter::aux_tag('S', 'D')};
  OrmandNNGraph* h = nullptr;
  zp_test::LogCapture cap;
  EXPECT_EQ(load(s, &h), -1);
  EXPECT_TRUE(cap.contains("c_interface:3377::ERROR:shared doorbells expected!\n"));
  ASSERT_NE(h, nullptr) << "the graph was created; the caller deletes it";
  EXPECT_EQ(ormand_nn_delete(env, h), 0);
}

TEST_F(Lifecycle, ARootGraphMustBeALoadedGraph) {
  OrmandNNGraph* root = nullptr;
  ASSERT_EQ(load(SampleGraph{}, &root), 0);
  zp_test::LogCapture cap;
  OrmandNNGraph* h = nullptr;
  // The address of an int is no graph, so the load has to check the value against the loaded
  // graphs before using it as one.
  int dummy = 0;
  EXPECT_EQ(load(SampleGraph{}, &h, {arg(ORMAND_NN_ARG_TAG_ROOT_GRAPH, addr(&dummy), 0)}), -1);
  EXPECT_TRUE(cap.contains("is not a loaded graph."));
  EXPECT_EQ(load(SampleGraph{}, &h, {arg(ORMAND_NN_ARG_TAG_ROOT_GRAPH, 0x100000000ull, 0)}), -1);
  EXPECT_EQ(load(SampleGraph{}, &h, {arg(ORMAND_NN_ARG_TAG_ROOT_GRAPH, addr(root), 0)}), 0);
  EXPECT_NE(h, nullptr);
}

TEST_F(Lifecycle, LookupsAndDeletes) {
  OrmandNNGraph* a = nullptr;
  OrmandNNGraph* b = nullptr;
  ASSERT_EQ(load(SampleGraph{}, &a), 0);
  ASSERT_EQ(load(SampleGraph{}, &b), 0);
  zp_test::LogCapture cap;
  OrmandNNGraph* found = reinterpret_cast<OrmandNNGraph*>(0x99);
  // A failed lookup leaves its result alone: found stays 0x99, and id below stays 7. The message
  // prints the id in decimal, 0xFFFFFF = 16777215.
  EXPECT_EQ(ormand_nn_get_graph_from_id(env, &found, 0xFFFFFF), -1);
  EXPECT_EQ(found, reinterpret_cast<OrmandNNGraph*>(0x99));
  EXPECT_TRUE(cap.contains("c_interface:325::ERROR:Can't find graph id 16777215\n"));
  uint32_t id = 7;
  EXPECT_EQ(ormand_nn_get_id_from_graph(env, &id, nullptr), -1);
  EXPECT_TRUE(cap.contains("c_interface:336::ERROR:No graph specified.\n"));
  EXPECT_EQ(id, 7u);
  int not_a_graph = 0;
  EXPECT_EQ(ormand_nn_delete(env, reinterpret_cast<OrmandNNGraph*>(&not_a_graph)), -1);
  // Null is a bulk delete here, not a no-op: both a and b are gone afterwards, and a serves below
  // only as a value to look up.
  EXPECT_EQ(ormand_nn_delete(env, nullptr), 0) << "a null handle deletes every graph";
  EXPECT_EQ(ormand_nn_get_id_from_graph(env, &id, a), -1) << "a deleted graph is no graph";
  EXPECT_EQ(trisk::graph_registry_size(), 0u);
}

TEST_F(Lifecycle, AnEmptyGraphForBuilding) {
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(ormand_nn_init(env, &h, 0, nullptr, 0), 0);
  ASSERT_NE(h, nullptr);
  uint32_t id = 0;
  EXPECT_EQ(ormand_nn_get_id_from_graph(env, &id, h), 0);
  EXPECT_TRUE(trisk::graph_registry_contains(id));
}

// The three answers of the validation entry point: valid, invalid without a
// look (no buffer, 2 bytes or less), invalid after one; a barrel the validator
// cannot read is invalid too.
TEST_F(Lifecycle, ValidatingAPickle) {
  const std::vector<uint8_t> good = zp_test::write_sample_graph();
  // A device the sample fits exactly: enough VTCM, its architecture, no Tolm threads.
  const trisk::PickleTarget fits = {8192, 0, 4, 0, 0, 0, 1, {}};
  const trisk::PickleTarget* target = &fits;
  const auto n = static_cast<uint32_t>(good.size());
  EXPECT_EQ(ormand_nn_validate_pickle(env, target, good.data(), n), 0);
  EXPECT_EQ(ormand_nn_validate_pickle(0, nullptr, good.data(), n), 0) << "neither environment nor target is needed";
  // Opened after the valid calls and checked before the damaged buffers are tried, so the empty
  // check covers just the three refusals without a look.
  zp_test::LogCapture cap;
  EXPECT_EQ(ormand_nn_validate_pickle(env, target, nullptr, n), 1);
  EXPECT_EQ(ormand_nn_validate_pickle(env, target, good.data(), 2), 1);
  EXPECT_EQ(ormand_nn_validate_pickle(env, target, good.data(), 0), 1);
  EXPECT_TRUE(cap.messages().empty()) << "nothing is read, nothing is said";
  std::vector<uint8_t> bad = good;
  bad[6] = 2;  // content type 2
  EXPECT_EQ(ormand_nn_validate_pickle(env, target, bad.data(), n), 1);
  EXPECT_TRUE(cap.contains("Expected content type 1, got 2"));
  // Only the magic is set and the rest is zero: enough to be taken for a barrel, but with no
  // content record to find.
  std::vector<uint8_t> no_table(64, 0);
  const uint32_t magic = 0x3790FA5Cu;
  std::memcpy(no_table.data(), &magic, 4);
  EXPECT_EQ(ormand_nn_validate_pickle(env, target, no_table.data(), 64), 1);
  EXPECT_TRUE(cap.contains(
      "c_interface:349::ERROR:Pickle validation failed: Unable to get content record from barrel.\n"));
  EXPECT_EQ(trisk::graph_registry_size(), 0u) << "nothing was loaded";
}

TEST_F(Lifecycle, EntryPointsThisRuntimeRefuses) {
  struct Case {
    int rc;
    const char* text;
  };
  // Has to stand before the table: the entry points are called while cases is initialised, so
  // their lines are logged there and the loop only compares stored results.
  zp_test::LogCapture cap;
  const Case cases[] = {
      {ormand_nn_serialize(env, nullptr, nullptr, 0, nullptr), "c_interface:359::ERROR:ormand_nn_serialize not configured\n"},
      {ormand_nn_serialize_file(env, nullptr, "f"), "c_interface:403::ERROR:serialize_file not configured\n"},
      {ormand_nn_serialize_to_mem(env, nullptr, nullptr, nullptr),
       "c_interface:421::ERROR:ormand_nn_serialize_to_mem not configured\n"},
      {ormand_nn_multigraph_serialize(env, nullptr, 0, nullptr, 0, nullptr), "c_interface:863::ERROR:not configured\n"},
      {ormand_nn_create_graph_recorder(env, nullptr, "f"), "c_interface:473::ERROR:API recorder not configured.\n"},
      {ormand_nn_destroy_graph_recorder(env, nullptr), "c_interface:491::ERROR:API recorder not configured.\n"},
      {ormand_nn_create_graph_tee(env, nullptr, "f"), "c_interface:2728::ERROR:API recorder not configured.\n"},
      {ormand_nn_create_graph_tee_with_options(env, nullptr, "f", nullptr, 0),
       "c_interface:2728::ERROR:API recorder not configured.\n"},
      {ormand_nn_init_apirec_tee(env, nullptr, 0, "f", nullptr, 0), "c_interface:2770::ERROR:API recorder not configured.\n"},
      {ormand_nn_init_apirec(env, nullptr, 0, "f", nullptr, 0), "c_interface:306::ERROR:API reader not configured\n"},
      {ormand_nn_set_wtshare_metadata_filename(env, nullptr, "f"),
       "c_interface:591::ERROR:Only allowed during prepare time\n"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(c.rc, -1) << c.text;
    EXPECT_TRUE(cap.contains(c.text)) << c.text;
  }
  // Counted after the table's calls, so that a line from either bin-container call would raise the
  // number.
  const size_t logged = cap.messages().size();
  EXPECT_EQ(ormand_nn_bin_container_erase(env, 1), -1);
  EXPECT_EQ(ormand_nn_bin_container_get(env, 1, nullptr, nullptr), -1);
  EXPECT_EQ(cap.messages().size(), logged) << "the bin-container functions log nothing";
}

}  // namespace
}  // namespace lifecycle_test
}  // namespace api_test

// The const-tracking text parser, the quantization-hash fold, and the weight
// update from apirec files (over the graph interface, which refuses the API
// reader, and over a reader that makes real graphs).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/gpe/gpe_config.h"
#include "engine/gpe/gpe_update.h"
#include "engine/graph/graph_registry.h"
#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/sample_graph.h"

namespace gpe_test {
namespace update_test {
namespace {

using namespace trisk::gpe;
using zp_test::OrmandLogCapture;

// Covers three helpers and the update that uses two of them. The update walks a loaded program's
// chain, makes a new subgraph for each node from its apirec file, applies patches and replacement
// plans where a node has a configuration text, and hands back a new program. The tests pass a
// table of recording calls in place of the graph interface, so that they can see options, patch
// keys and plan loads and make a chosen step fail. On failure, the graphs made so far and the new
// program must be gone and the caller's pointer unchanged.
TEST(ConstTrackingConfig, TokensAsHexadecimalNumbers) {
  struct Case {
    std::string text;
    std::vector<uint64_t> want;
    bool warned;
  };
  // Blanks, tabs and empty tokens are dropped silently. A token counts as far as it reads as
  // hexadecimal: 12zz gives 0x12, and 0xzz gives the 0 before the x. Sixteen f digits are the
  // largest 64-bit value, while 1 followed by sixteen zeros is 2^64 and out of range. As with
  // stoull, -1 wraps to all ones.
  for (Case const& c : std::vector<Case>{
           {"", {}, false},
           {" 1a , \t0x2B,, 7 ", {0x1A, 0x2B, 0x7}, false},
           {"12zz", {0x12}, false},
           {"zz", {}, true},
           {"10000000000000000", {}, true},
           {"ffffffffffffffff", {0xFFFFFFFFFFFFFFFFull}, false},
           {"-1", {0xFFFFFFFFFFFFFFFFull}, false},
           {"1,1", {1, 1}, false},
           {",5,", {5}, false},
           {"+0X1f, 0x", {0x1F, 0}, false},
           {"0xzz", {0}, false},
       }) {
    // A new capture for each row keeps one row's warning from counting for the next.
    OrmandLogCapture log;
    EXPECT_EQ(parse_const_tracking_config(c.text), c.want) << "'" << c.text << "'";
    EXPECT_EQ(log.contains("parse_const_tracking_config: skipping invalid token"), c.warned) << "'" << c.text << "'";
  }
  OrmandLogCapture log;
  parse_const_tracking_config("zz, 10000000000000000");
  EXPECT_TRUE(log.contains("skipping invalid token 'zz': stoull: no conversion"));
  EXPECT_TRUE(log.contains("skipping invalid token '10000000000000000': stoull: out of range"));
  // Patch keys use only the low half of a number, so -1 selects key 0xFFFFFFFF.
  EXPECT_EQ(static_cast<uint32_t>(parse_const_tracking_config("-1")[0]), 0xFFFFFFFFu);
}

TEST(QuantHashFold, FoldsInNodeIdOrder) {
  struct Case {
    std::vector<std::pair<uint32_t, uint64_t>> entries;
    uint64_t want;
  };
  // The second and third rows hold the same pairs in a different order and must agree. The fourth
  // exchanges the two hashes between the nodes and must differ, so the fold depends on which node
  // holds which hash.
  for (Case const& c : std::vector<Case>{{{{7, 0}}, 0x9E3779B97F4A7C15ull},
                                         {{{1, 1}, {2, 2}}, 0xCD94BF3ECEF65C8Aull},
                                         {{{2, 2}, {1, 1}}, 0xCD94BF3ECEF65C8Aull},
                                         {{{1, 2}, {2, 1}}, 0xCD94BF3ECEF65CCCull}})
    EXPECT_EQ(fold_quant_hashes(c.entries), c.want);
}

class Update : public GpeTest {
 protected:
  void SetUp() override {
    chain = zp_test::gpe_chain_sample();
    ASSERT_EQ(load(chain.blob, &h), 0);
    p = as_program(h);
    ASSERT_NE(p, nullptr);
    // The process id keeps test processes that run at the same time out of each other's files.
    dir = testing::TempDir() + "/apirec_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    p->apirec_template = dir + "/m";
  }
  void TearDown() override {
    // With the template cleared, gpe_delete does not look for apirec files. The fixture removes
    // them itself, and unlink on a file that a test did not write simply fails.
    p->apirec_template.clear();
    EXPECT_EQ(gpe_delete(env, h), 0);
    for (uint32_t id : {10, 20, 30}) unlink(path(id).c_str());
    rmdir(dir.c_str());
  }
  // Must match the name the update builds from the template: dir/m plus _subgraph_10 for node 10.
  std::string path(uint32_t id) const { return dir + "/m_subgraph_" + std::to_string(id); }
  // An empty string still creates the file, which lets a test tell an empty record from a missing
  // one.
  void write(uint32_t id, std::string const& bytes) {
    std::ofstream f(path(id), std::ios::binary);
    f << bytes;
  }
  zp_test::GpeChainSample chain;
  OrmandNNGraph* h = nullptr;
  GPEProgram* p = nullptr;
  std::string dir;
};

TEST_F(Update, HandlesThatAreNoProgramGive1) {
  // A made-up address that is only compared. If it is unchanged afterwards, the failing call did
  // not write to the output.
  OrmandNNGraph* out = reinterpret_cast<OrmandNNGraph*>(0x1234);
  EXPECT_EQ(gpe_load_apirec_and_update(&out, nullptr, nullptr, env, false, false), 1);
  // A subgraph is a valid graph handle but not a program, and it gets the same answer as null.
  EXPECT_EQ(gpe_load_apirec_and_update(&out, p->nodes[0]->subgraph, nullptr, env, false, false), 1);
  EXPECT_EQ(out, reinterpret_cast<OrmandNNGraph*>(0x1234));
}

TEST_F(Update, WithoutATemplateOrARootNothingIsMade) {
  const size_t programs = GpeRegistry::instance().size();
  OrmandLogCapture log;
  p->apirec_template.clear();
  OrmandNNGraph* out = nullptr;
  EXPECT_EQ(gpe_load_apirec_and_update(&out, h, nullptr, env, false, false), -1);
  EXPECT_TRUE(log.contains("No apirec filename template stored in program"));
  GPEProgram* empty = GpeRegistry::instance().create_program(0);
  // This program has neither nodes nor a template, and the message is about the root, so the root
  // is checked before the template.
  EXPECT_EQ(gpe_load_apirec_and_update(&out, handle_of(empty), nullptr, env, false, false), -1);
  EXPECT_TRUE(log.contains("No CFG root found"));
  GpeRegistry::instance().delete_program(empty->id);
  EXPECT_EQ(GpeRegistry::instance().size(), programs);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Update, TheGraphInterfaceRefusesTheApiReader) {
  // Only node 10 has a file. The reader refuses it there, before the missing file of node 20 could
  // be noticed.
  write(10, "record");
  const size_t programs = GpeRegistry::instance().size();
  OrmandLogCapture log;
  OrmandNNGraph* out = nullptr;
  EXPECT_EQ(gpe_load_apirec_and_update(&out, h, nullptr, env, false, false), -1);
  EXPECT_TRUE(log.contains("Failed to init apirec for subgraph 0"));
  EXPECT_EQ(GpeRegistry::instance().size(), programs);
  EXPECT_EQ(out, nullptr);
}

// A reader that makes real graphs (the sample graph) and records its options.
struct Recorder {
  uint64_t env = 0;
  // The graph that rec_init builds on each successful call, whatever the apirec file contains.
  std::vector<uint8_t> blob;
  // One list for each init call, also for a call that fails, so its size tells how far the walk
  // came.
  std::vector<std::vector<std::pair<std::string, std::string>>> options;
  // One list of keys for each patch call; a node that is not patched adds no list, not an empty
  // one.
  std::vector<std::vector<uint32_t>> patched;
  std::vector<std::string> set_options;
  // The bytes that rec_bin_get returns for any handle.
  std::vector<uint8_t> serialized;
  int plan_loads = 0;
  int plan_result = 0;        // what the plan loader answers
  int fail_init_at = -1;      // the init call (0-based) that fails
  int init_calls = 0;
  std::vector<OrmandNNGraph*> made;  // the graphs the reader made, in order
} g_rec;

// Stands in for the API reader: it ignores the record and makes a real graph, so that leaks show
// up in the graph registry.
int rec_init(uint64_t env, OrmandNNGraph** out, uint32_t, const uint8_t*, uint64_t, const optionpair* o, uint32_t n) {
  std::vector<std::pair<std::string, std::string>> list;
  for (uint32_t i = 0; i < n; ++i)
    list.emplace_back(std::string(o[i].name, o[i].name_len), std::string(o[i].value, o[i].value_len));
  g_rec.options.push_back(list);
  // The increment gives the old count, so fail_init_at = 1 fails the second call and -1 matches
  // none. The options are recorded above this line, and no graph exists yet for the failing call.
  if (g_rec.init_calls++ == g_rec.fail_init_at) return 3;
  const int r = ormand_nn_deserialize_graph(env, out, 0, g_rec.blob.data(), static_cast<uint32_t>(g_rec.blob.size()),
                                            nullptr, 0, nullptr, 0);
  if (r == 0) g_rec.made.push_back(*out);
  return r;
}
int rec_patch(uint8_t*, uint64_t, ApirecPatches const& patches) {
  std::vector<uint32_t> keys;
  for (auto const& [k, v] : patches) keys.push_back(k);
  g_rec.patched.push_back(keys);
  return 0;
}
int rec_set_option(uint64_t, OrmandNNGraph*, const char* name, const char* value) {
  g_rec.set_options.push_back(std::string(name) + "=" + value);
  return 0;
}
// Follows the two-step protocol of measuring and then fetching: the size is reported in any case,
// and bytes are copied only into a buffer that can hold them all.
int rec_bin_get(uint32_t, void* buffer, uint64_t size, uint64_t* size_out, uint32_t) {
  if (buffer && size >= g_rec.serialized.size()) std::memcpy(buffer, g_rec.serialized.data(), g_rec.serialized.size());
  *size_out = g_rec.serialized.size();
  return 0;
}
int rec_plan(OrmandNNGraph*, const void*, uint64_t) {
  // Counted before the answer is given, so a refused plan load counts too.
  ++g_rec.plan_loads;
  return g_rec.plan_result;
}

// Deletion is the real call. The graphs made by rec_init are real, and the undo path has to remove
// them from the registry.
const UpdateCalls kRecordingCalls{&rec_init, &rec_patch, &rec_set_option, &rec_bin_get, &rec_plan, &ormand_nn_delete};

class UpdateWithReader : public Update {
 protected:
  void SetUp() override {
    Update::SetUp();
    // The recorder is global, so without this reset the calls of one test would still be there in
    // the next.
    g_rec = Recorder{};
    zp_test::SampleGraph s;
    s.dims = {2, 3, 5};
    g_rec.blob = zp_test::write_sample_graph(s);
    // A single serialized graph whose content record is usable: the plan is the whole graph.
    g_rec.serialized = {0x2b, 0xf7, 0x09, 0x73, 7, 0, 0, 0, 5, 0, 0x54, 0x63, 0, 0,
                        0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 1,    0,    0, 0};
  }
  // Counts live graphs by probing the ids 1 to 4095. Graphs with higher ids would not be seen, so
  // the result serves for comparing before and after.
  size_t graphs() const {
    size_t n = 0;
    for (unsigned id = 1; id < 4096; ++id) n += trisk::graph_registry_find_graph(id) != nullptr;
    return n;
  }
};

TEST_F(UpdateWithReader, AMissingSecondFileUndoesTheUpdate) {
  // With a file for node 10 only, the walk fails at the second node after one graph has been made.
  // The file is looked for before the reader is called, so there is one list of options.
  write(10, "first");
  const size_t programs = GpeRegistry::instance().size(), before = graphs();
  OrmandLogCapture log;
  OrmandNNGraph* out = reinterpret_cast<OrmandNNGraph*>(0x1234);
  EXPECT_EQ(load_apirec_and_update(&out, h, nullptr, env, false, false, kRecordingCalls), -1);
  EXPECT_TRUE(log.contains("Apirec file not found: " + path(20)));
  EXPECT_EQ(g_rec.options.size(), 1u) << "the first node's subgraph was made";
  EXPECT_EQ(graphs(), before) << "and deleted again";
  EXPECT_EQ(GpeRegistry::instance().size(), programs);
  EXPECT_EQ(out, reinterpret_cast<OrmandNNGraph*>(0x1234));
}

TEST_F(UpdateWithReader, ANewProgramWithTheSameNodeIds) {
  for (uint32_t id : {10, 20, 30}) write(id, "rec" + std::to_string(id));
  // Only node 20 has a text, so only it gets options, a patch call and a plan.
  p->const_tracking_configs[20] = "1a, 2b";
  // Handles are matched by chain position. Node 20 is at position 1 and needs at least two of
  // them.
  p->ser_handles = {7, 8, 9};
  p->ser_table_b.resize(2);
  p->ser_table_b[1].value = 42;
  ApirecPatches patches;
  patches[0x1a] = {};
  patches[0x2b] = {};
  // No text names this key, so it must be missing from the keys handed to the patch call.
  patches[0x3c] = {};
  OrmandNNGraph* out = nullptr;
  // The first flag turns const tracking on, which allows patching and the base graph option. The
  // second locks the quantization, so quant_is_updateable becomes 0.
  ASSERT_EQ(load_apirec_and_update(&out, h, &patches, env, true, true, kRecordingCalls), 0);
  GPEProgram* q = program_of(out);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(q, p);
  std::vector<uint32_t> ids;
  for (CFG::Node* n : chain_of(*q)) {
    ids.push_back(n->id);
    EXPECT_NE(n->subgraph, nullptr);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{10, 20, 30}));
  // The last node's next id ends the chain; it names no node.
  EXPECT_EQ(q->nodes.back()->next_id, 99999u);
  EXPECT_EQ(q->ser_table_b.size(), 2u);
  EXPECT_EQ(q->ser_table_b[1].value, 42u);
  // The new program does not take over the template, so deleting it leaves the source's apirec
  // files alone.
  EXPECT_TRUE(q->apirec_template.empty());
  EXPECT_EQ(q->const_tracking_configs.size(), 1u);
  EXPECT_EQ(q->const_tracking_configs[20], "1a, 2b");
  EXPECT_EQ(g_rec.plan_loads, 1);

  ASSERT_EQ(g_rec.options.size(), 3u);
  EXPECT_TRUE(g_rec.options[0].empty()) << "an empty text gives no options";
  // The order matters to the other tests, which pick out single options by index.
  const std::vector<std::pair<std::string, std::string>> four = {{"const_tracking_config", "1a, 2b"},
                                                                 {"const_tracking_enable", "1"},
                                                                 {"quant_is_updateable", "0"},
                                                                 {"disable_const_reduce", "1"}};
  EXPECT_EQ(g_rec.options[1], four);
  EXPECT_EQ(g_rec.patched, (std::vector<std::vector<uint32_t>>{{0x1a, 0x2b}}));
  // Every node gets the base graph option, including nodes 10 and 30, which have no text.
  ASSERT_EQ(g_rec.set_options.size(), 3u);
  // The value is the address of the source program's subgraph at the same position, written in
  // decimal.
  EXPECT_EQ(g_rec.set_options[0],
            "base_graph_handle_for_default_patch_prepare=" +
                std::to_string(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p->nodes[0]->subgraph))));
  // The subgraphs are deleted while the chain can still be walked, since delete_program frees the
  // nodes that name them.
  for (CFG::Node* n : chain_of(*q)) ormand_nn_delete(env, n->subgraph);
  GpeRegistry::instance().delete_program(q->id);
}

TEST_F(UpdateWithReader, PatchesOnlyWithConstTrackingAndUpdateableQuantsWithoutTheLock) {
  for (uint32_t id : {10, 20, 30}) write(id, "r");
  // Node 10 meets the other condition for a patch, a text that names an offered key. Only the flag
  // that is off can prevent it.
  p->const_tracking_configs[10] = "1a";
  ApirecPatches patches;
  patches[0x1a] = {};
  OrmandNNGraph* out = nullptr;
  ASSERT_EQ(load_apirec_and_update(&out, h, &patches, env, false, false, kRecordingCalls), 0);
  EXPECT_TRUE(g_rec.patched.empty()) << "no patching without const tracking";
  EXPECT_TRUE(g_rec.set_options.empty());
  // Index 2 is quant_is_updateable; without the lock it turns from 0 to 1.
  EXPECT_EQ(g_rec.options[0][2], (std::pair<std::string, std::string>{"quant_is_updateable", "1"}));
  GPEProgram* q = program_of(out);
  for (CFG::Node* n : chain_of(*q)) ormand_nn_delete(env, n->subgraph);
  GpeRegistry::instance().delete_program(q->id);
  g_rec.patched.clear();
  // An empty map is a different case from the null pointer other tests pass: const tracking is on
  // here, and still no patch call may follow.
  const ApirecPatches none;
  ASSERT_EQ(load_apirec_and_update(&out, h, &none, env, true, false, kRecordingCalls), 0);
  EXPECT_TRUE(g_rec.patched.empty()) << "an empty patch map patches nothing";
  q = program_of(out);
  for (CFG::Node* n : chain_of(*q)) ormand_nn_delete(env, n->subgraph);
  GpeRegistry::instance().delete_program(q->id);
}

TEST_F(UpdateWithReader, AnUnusableSerializedSubgraphFailsTheUpdate) {
  for (uint32_t id : {10, 20, 30}) write(id, "r");
  p->const_tracking_configs[10] = "5";
  // One handle covers position 0, and node 10 has a text, so the update tries to load a plan
  // there.
  p->ser_handles = {1};
  // Eleven bytes do not hold three whole words, and get_pickle_offset_and_size refuses them with
  // 1. Node 10's graph already exists by then and has to be deleted.
  g_rec.serialized.resize(11);
  const size_t programs = GpeRegistry::instance().size(), before = graphs();
  OrmandLogCapture log;
  OrmandNNGraph* out = nullptr;
  EXPECT_EQ(load_apirec_and_update(&out, h, nullptr, env, false, false, kRecordingCalls), -1);
  EXPECT_TRUE(log.contains("Error getting blob location for subgraph 0"));
  EXPECT_EQ(graphs(), before);
  EXPECT_EQ(GpeRegistry::instance().size(), programs);
}

// Failures after a subgraph was made: the message names the chain position
// (0, 1, 2 for the nodes 10, 20, 30), every graph made so far is deleted, the
// new program is gone and out_program keeps its value.
TEST_F(UpdateWithReader, LaterFailuresNameTheChainPositionAndUndoEverything) {
  for (uint32_t id : {10, 20, 30}) write(id, "r");
  struct Case {
    const char* name;
    int fail_init_at;
    int plan_result;
    const char* line;
    size_t made;
  };
  // Only node 20 has a text, so the first plan load comes at position 1, after that node's own
  // graph was made: two graphs to undo. A refused init adds no graph, so failing at position 1
  // leaves one and at position 2 leaves two.
  for (Case const& c : {Case{"plan refused at node 20", -1, 4, "Unable to load replacement plan for subgraph 1", 2},
                        Case{"init refused at node 20", 1, 0, "Failed to init apirec for subgraph 1", 1},
                        Case{"init refused at node 30", 2, 0, "Failed to init apirec for subgraph 2", 2}}) {
    // The fields are reset one by one because the sample graph and the serialized bytes from SetUp
    // must survive.
    g_rec.options.clear();
    g_rec.made.clear();
    g_rec.init_calls = 0;
    g_rec.plan_loads = 0;
    g_rec.fail_init_at = c.fail_init_at;
    g_rec.plan_result = c.plan_result;
    p->const_tracking_configs.clear();
    p->const_tracking_configs[20] = "5";
    p->ser_handles = {7, 8, 9};
    const size_t programs = GpeRegistry::instance().size(), before = graphs();
    OrmandLogCapture log;
    OrmandNNGraph* out = reinterpret_cast<OrmandNNGraph*>(0x1234);
    EXPECT_EQ(load_apirec_and_update(&out, h, nullptr, env, false, false, kRecordingCalls), -1) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
    // The space matters: file names contain subgraph_20 with an underscore and would not match.
    EXPECT_FALSE(log.contains("subgraph 20")) << c.name << ": the position, not the node id";
    EXPECT_EQ(g_rec.made.size(), c.made) << c.name;
    EXPECT_EQ(graphs(), before) << c.name << ": every graph made is deleted";
    EXPECT_EQ(GpeRegistry::instance().size(), programs) << c.name;
    EXPECT_EQ(out, reinterpret_cast<OrmandNNGraph*>(0x1234)) << c.name;
  }
}

// A plan is taken only for a position inside the source's handle list and a
// node with a configuration text; only those nodes keep their text.
TEST_F(UpdateWithReader, PlansOnlyForPositionsInsideTheHandleList) {
  for (uint32_t id : {10, 20, 30}) write(id, "r");
  p->const_tracking_configs[20] = "5";
  p->const_tracking_configs[30] = "6";
  struct Case {
    std::vector<uint32_t> handles;
    int plans;
    std::vector<uint32_t> kept;
  };
  // One handle reaches only position 0, node 10, which has no text. Two handles reach node 20, and
  // three reach node 30 as well. A node whose text gets no plan loses that text in the new
  // program.
  for (Case const& c : {Case{{}, 0, {}}, Case{{7}, 0, {}}, Case{{7, 8}, 1, {20}}, Case{{7, 8, 9}, 2, {20, 30}}}) {
    p->ser_handles = c.handles;
    g_rec.plan_loads = 0;
    OrmandNNGraph* out = nullptr;
    ASSERT_EQ(load_apirec_and_update(&out, h, nullptr, env, false, false, kRecordingCalls), 0);
    EXPECT_EQ(g_rec.plan_loads, c.plans) << c.handles.size();
    GPEProgram* q = program_of(out);
    ASSERT_NE(q, nullptr);
    std::vector<uint32_t> kept;
    for (auto const& [id, text] : q->const_tracking_configs) kept.push_back(id);
    EXPECT_EQ(kept, c.kept) << c.handles.size();
    for (CFG::Node* n : chain_of(*q)) ormand_nn_delete(env, n->subgraph);
    GpeRegistry::instance().delete_program(q->id);
  }
}

// Patch keys are the low 32 bits of the text's numbers; unreadable tokens are
// passed over with a warning; a text that selects no key patches nothing; an
// empty apirec file is read as an empty record.
TEST_F(UpdateWithReader, PatchKeysAreTheLow32BitsOfTheNumbers) {
  write(10, "");
  write(20, "r");
  write(30, "r");
  // The first number is 0x10000001a, whose low 32 bits are 0x1a. The bad token zz is skipped
  // without losing the 2B after it.
  p->const_tracking_configs[10] = "10000001a, zz, 2B";
  // No patch has the key 0x77, so node 20 is read with its options but adds no entry to the patch
  // calls.
  p->const_tracking_configs[20] = "77";
  ApirecPatches patches;
  patches[0x1a] = {};
  patches[0x2b] = {};
  patches[0x3c] = {};
  OrmandLogCapture log;
  OrmandNNGraph* out = nullptr;
  ASSERT_EQ(load_apirec_and_update(&out, h, &patches, env, true, false, kRecordingCalls), 0);
  EXPECT_EQ(g_rec.patched, (std::vector<std::vector<uint32_t>>{{0x1a, 0x2b}}));
  EXPECT_TRUE(log.contains("skipping invalid token 'zz': stoull: no conversion"));
  ASSERT_EQ(g_rec.options.size(), 3u);
  EXPECT_EQ(g_rec.options[1][0], (std::pair<std::string, std::string>{"const_tracking_config", "77"}));
  GPEProgram* q = program_of(out);
  ASSERT_NE(q, nullptr);
  for (CFG::Node* n : chain_of(*q)) ormand_nn_delete(env, n->subgraph);
  GpeRegistry::instance().delete_program(q->id);
}

// Copies the words in the machine's byte order, as the reader will load them.
std::vector<uint8_t> words(std::vector<uint32_t> const& w) {
  std::vector<uint8_t> b(4 * w.size());
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}

TEST(PickleOffsetAndSize, LocatesThePlanInsideTheBlob) {
  // The third word packs two 16-bit halves, 5 in the low one and 0x6354 in the high one. Rows that
  // change either half are refused.
  constexpr uint32_t G = 0x7309f72b, B = 0x3790fa5c, H = 5 | 0x6354u << 16;
  struct Case {
    std::vector<uint32_t> w;
    int rc;
    uint64_t offset, length;
    const char* line;
  };
  // A result of 1 means that the blob could not be located, and 2 that its content record could
  // not be used. In the first row the range is the whole blob, 7 words or 28 bytes. In the second,
  // 12 words make 48 bytes, and the range from 32 with length 16 ends exactly there.
  for (Case const& c : std::vector<Case>{
           {{G, 7, H, 0, 0, 0, 1}, 0, 0, 28, nullptr},
           {{B, 12, H, 0, 2, 1, 1, 0, 0, 0, 0, 0}, 0, 32, 16, nullptr},
           {{B, 12, H, 0, 2, 1, 2, 0, 0, 0, 0, 0},
            2,
            0,
            0,
            "get_pickle_offset_and_size failed for subgraph 3, error: 2"},
           {{B, 12, H, 0, 0, 1, 1, 0, 0, 0, 0, 0},
            2,
            0,
            0,
            "get_pickle_offset_and_size failed for subgraph 3, error: 2"},
           {{B, 12, H, 0, 2, 0x1000000, 1, 0, 0, 0, 0, 0}, 2, 0, 0, "error: 2"},
           {{B, 7, H, 0, 1, 0, 1}, 2, 0, 0, "Unable to get content record from barrel."},
           {{B, 12, H, 0, 2, 0, 1, 0, 0, 0, 0, 0}, 0, 32, 16, nullptr},
           {{G, 7, 5 | 0x1111u << 16, 0, 0, 0, 1}, 1, 0, 0, "Error getting blob location for subgraph 3"},
           {{G, 7, H, 0, 0, 0, 0x10000000}, 1, 0, 0, "Error getting blob location for subgraph 3"},
           {{G, 6, 4 | 0x6354u << 16, 0, 0, 1}, 1, 0, 0, "Error getting blob location for subgraph 3"},
           {{0x12345678, 7, H, 0, 0, 0, 1}, 1, 0, 0, "Error getting blob location for subgraph 3"},
       }) {
    const std::vector<uint8_t> blob = words(c.w);
    // No row expects 77, so on success both values must have been written by the call.
    uint64_t offset = 77, length = 77;
    OrmandLogCapture log;
    EXPECT_EQ(get_pickle_offset_and_size(blob.data(), blob.size(), 3, offset, length), c.rc) << c.w[0];
    if (c.rc == 0) {
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(length, c.length);
    } else {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
  // One byte short of three words, the smallest step below a readable start.
  const std::vector<uint8_t> eleven(11, 0);
  uint64_t o, l;
  EXPECT_EQ(get_pickle_offset_and_size(eleven.data(), 11, 0, o, l), 1);
}

TEST_F(Update, TheQuantHashOfAProgramFailsAtItsFirstSubgraph) {
  OrmandLogCapture log;
  // The value has to survive the failures below, since the output is written only on success.
  uint64_t hash = 5;
  EXPECT_EQ(gpe_get_quant_params_hash(h, &hash), -1);
  // The message gives the node id, 10, unlike the update's messages, which give the chain
  // position.
  EXPECT_TRUE(log.contains("gpe_get_quant_params_hash: failed for node 10, res=-1"));
  EXPECT_EQ(hash, 5u);
  EXPECT_EQ(gpe_get_quant_params_hash(nullptr, &hash), -1) << "a null handle goes to the graph interface";
  GPEProgram* empty = GpeRegistry::instance().create_program(0);
  EXPECT_EQ(gpe_get_quant_params_hash(handle_of(empty), &hash), -1);
  EXPECT_TRUE(log.contains("gpe_get_quant_params_hash: no CFG root for program " + std::to_string(empty->id)));
  // A root alone is not enough: this node has no subgraph, so there is no hash to fold and the
  // call fails with a message of its own.
  empty->nodes.push_back(std::make_unique<CFG::BasicNode>(4, kUnlinkedNextId));
  EXPECT_EQ(gpe_get_quant_params_hash(handle_of(empty), &hash), -1);
  EXPECT_TRUE(log.contains("gpe_get_quant_params_hash: no prepared subgraphs found for program"));
  GpeRegistry::instance().delete_program(empty->id);
}

}  // namespace
}  // namespace update_test
}  // namespace gpe_test

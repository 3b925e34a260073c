// The registry's ids and lifetimes, and deletion with its tee and apirec paths.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/sample_graph.h"

namespace gpe_test {
namespace registry_test {
namespace {

using namespace trisk::gpe;
using zp_test::OrmandLogCapture;

// Checks how the process-wide registry hands out and frees program ids, and what gpe_delete
// removes along with a program. The fixture notes the ids it creates and frees them after each
// test, because the smallest-free-id test and the checks for an empty registry depend on no
// program being left over. The deletion tests load the three-node chain and compare the graph
// registry's size before and after, which shows how many subgraphs went.
class Registry : public GpeTest {
 protected:
  void TearDown() override {
    // Ids a test has already deleted, or listed twice, are fine here: deleting an unknown id only
    // logs a message.
    for (uint32_t id : made) GpeRegistry::instance().delete_program(id);
  }
  GPEProgram* make(uint32_t id) {
    GPEProgram* p = GpeRegistry::instance().create_program(id);
    // The id is read back from the program, since an argument of 0 asks the registry to choose
    // one.
    made.push_back(p->id);
    return p;
  }
  std::vector<uint32_t> made;
};

TEST_F(Registry, FreshIdsAreTheSmallestFree) {
  // Zero asks for a fresh id. With 1, 2 and 4 taken the gap at 3 is filled first, and the next
  // request gets 5.
  EXPECT_EQ(make(0)->id, 1u);
  make(2);
  make(4);
  EXPECT_EQ(make(0)->id, 3u);
  EXPECT_EQ(make(0)->id, 5u);
  OrmandLogCapture log;
  GPEProgram* seven = make(7);
  seven->buffer_size = 77;
  EXPECT_EQ(make(7), seven);
  EXPECT_EQ(seven->buffer_size, 77u) << "returned unchanged";
  EXPECT_TRUE(log.contains("Program 7 already exists, returning existing program"));
  EXPECT_EQ(seven->tag, kGpeProgramTag);
  EXPECT_EQ(seven->num_prepare_threads, 1u);
  GpeRegistry::instance().delete_program(99);
  EXPECT_TRUE(log.contains("Program 99 not found, nothing to delete"));
  // The index maps a container to a raw program pointer. An entry that outlived program 7 would
  // point at freed memory.
  GpeRegistry::instance().bin_container_index[42] = seven;
  GpeRegistry::instance().delete_program(7);
  EXPECT_EQ(GpeRegistry::instance().bin_container_index.count(42), 0u) << "its index entries go with it";
  EXPECT_EQ(as_program(seven), nullptr);
  EXPECT_TRUE(log.contains("Deleted program 7"));
}

TEST_F(Registry, TeeModeDeletesOnlyTheTeeGraphsThenTheProgram) {
  zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain.blob, &h), 0);
  GPEProgram* p = as_program(h);
  // Counted after the load but before the tee graph is made, so an equal count later means that
  // the tee graph went and the three subgraphs stayed.
  const size_t graphs = trisk::graph_registry_size();
  // Node 20's tee: a graph of its own and a descriptor.
  OrmandNNGraph* tee = nullptr;
  std::vector<uint8_t> sample = zp_test::write_sample_graph({});
  ASSERT_EQ(ormand_nn_deserialize_graph(env, &tee, 0, sample.data(), static_cast<uint32_t>(sample.size()), nullptr, 0,
                                        nullptr, 0),
            0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The set flag limits the next gpe_delete to the tee parts. That call clears it, so the second
  // one deletes the program itself.
  p->tee_flag = 1;
  p->tee_graphs[20] = tee;
  p->tee_fds[20] = fds[0];
  // The value -1 is no open descriptor, so node 30 has nothing to close.
  p->tee_fds[30] = -1;
  EXPECT_EQ(gpe_delete(env, h), 0);
  EXPECT_EQ(as_program(h), p) << "the program stays";
  EXPECT_EQ(p->tee_flag, 0);
  EXPECT_EQ(trisk::graph_registry_size(), graphs) << "the tee graph went, the subgraphs stay";
  // Closing again fails because the descriptor number is no longer open, which proves the earlier
  // close.
  EXPECT_EQ(close(fds[0]), -1) << "the descriptor was closed";
  close(fds[1]);
  EXPECT_EQ(gpe_delete(env, h), 0);
  EXPECT_EQ(trisk::graph_registry_size(), graphs - 3);
  EXPECT_EQ(GpeRegistry::instance().size(), 0u);
}

TEST_F(Registry, DeletionRemovesTheNodesRegularApirecFiles) {
  char dir_template[] = "/tmp/gpe_apirecXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, stem = dir + "/rec";
  std::ofstream(stem + "_subgraph_10") << "x";
  // Node 20's name is a link to a file elsewhere: neither is removed.
  const std::string elsewhere = dir + "/keep";
  std::ofstream(elsewhere) << "y";
  // Deletion must neither follow the link nor unlink it; only regular files count as records the
  // program owns.
  ASSERT_EQ(symlink(elsewhere.c_str(), (stem + "_subgraph_20").c_str()), 0);
  zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain.blob, &h), 0);
  // Deletion forms each name as the template, "_subgraph_" and the node id, so node 10 leads to
  // rec_subgraph_10.
  as_program(h)->apirec_template = stem;
  OrmandLogCapture log;
  EXPECT_EQ(gpe_delete(env, h), 0);
  struct stat st;
  EXPECT_NE(lstat((stem + "_subgraph_10").c_str(), &st), 0);
  EXPECT_TRUE(log.contains("Deleted temporary LoRA GPE apirec file: " + stem + "_subgraph_10"));
  // lstat looks at the link itself, where stat would follow it and report on the target.
  EXPECT_EQ(lstat((stem + "_subgraph_20").c_str(), &st), 0) << "the link stays";
  EXPECT_EQ(lstat(elsewhere.c_str(), &st), 0);
  EXPECT_TRUE(log.contains("Failed to delete temporary LoRA GPE apirec file: " + stem + "_subgraph_20"));
  EXPECT_FALSE(log.contains("_subgraph_30")) << "a missing file passes without a message";
  // rmdir removes only an empty directory, so the link and its target have to go first.
  std::remove((stem + "_subgraph_20").c_str());
  std::remove(elsewhere.c_str());
  rmdir(dir.c_str());

  // Without a root, the template cannot be followed.
  GPEProgram* bare = GpeRegistry::instance().create_program(0);
  // The file names need the node ids, and those come from walking the chain. A program without
  // nodes gets a message, and deletion still returns 0.
  bare->apirec_template = stem;
  EXPECT_EQ(gpe_delete(env, handle_of(bare)), 0);
  EXPECT_TRUE(log.contains("gpe_delete: cannot clean up LoRA apirec files - no CFG root for program"));
}

TEST_F(Registry, AFailingSubgraphDeletionIsReportedAndTheWalkGoesOn) {
  zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain.blob, &h), 0);
  GPEProgram* p = as_program(h);
  OrmandNNGraph* middle = p->cfg_root()->next->subgraph;
  ASSERT_EQ(ormand_nn_delete(env, middle), 0);  // gone behind the program's back
  // Taken after the middle graph is gone, so the two remaining deletions account for the whole
  // drop.
  const size_t graphs = trisk::graph_registry_size();
  OrmandLogCapture log;
  EXPECT_EQ(gpe_delete(env, h), -1);
  EXPECT_TRUE(log.contains("Error deleting graph 0"));
  EXPECT_EQ(trisk::graph_registry_size(), graphs - 2) << "the others were deleted";
  EXPECT_EQ(GpeRegistry::instance().size(), 0u) << "the program is removed all the same";
}

}  // namespace
}  // namespace registry_test
}  // namespace gpe_test

// Serializing a program in this execute-only build: the header part measures
// 0 bytes and the subgraphs' serialization is the graph interface's refusal.
#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace gpe_test {
namespace serialize_test {
namespace {

using namespace trisk::gpe;
using zp_test::OrmandLogCapture;

// Drives the serialization calls of a program and checks which state they leave behind when the
// subgraphs cannot be serialized. A program without nodes succeeds with 0 bytes, while the loaded
// chain fails at its first subgraph. Serializing to memory still records a handle for each node
// and ties the container to the program, and the get and erase calls then work from those records.
class Serialize : public GpeTest {};

TEST_F(Serialize, ProgramsSerializeOnlyTheirSubgraphs) {
  GPEProgram* bare = GpeRegistry::instance().create_program(0);
  // Starts at a value other than 0, so the check below proves that the call wrote the size.
  uint64_t size = 99;
  OrmandLogCapture log;
  EXPECT_EQ(gpe_serialize(env, handle_of(bare), nullptr, 0, &size), 0);
  EXPECT_EQ(size, 0u) << "no root: the header part alone, 0 bytes here";
  EXPECT_TRUE(log.contains("serialize_program called in execute-only build"));
  EXPECT_EQ(gpe_delete(env, handle_of(bare)), 0);

  zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain.blob, &h), 0);
  GPEProgram* p = as_program(h);
  log.clear();
  // A null buffer only asks for the size, and already this measuring step fails.
  EXPECT_EQ(gpe_serialize(env, h, nullptr, 0, &size), -1);
  EXPECT_TRUE(log.contains("gpe_serialize: ormand_nn_serialize measure failed for subgraph, err=-1"));
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(gpe_serialize(env, h, buf.data(), 64, &size), -1);
  EXPECT_EQ(p->cfg_root()->pickle_offset, 0u) << "the first node's pickle would start after the 0-byte header";

  // To memory: every subgraph is asked, the codes are merged, the handles kept.
  uint32_t container = 5;
  EXPECT_NE(gpe_serialize_to_mem(h, &container, 0), 0);
  EXPECT_EQ(p->ser_handles.size(), 3u);
  EXPECT_NE(gpe_serialize_to_mem(h, &container, 0), 0);
  // Three handles are added per call, so two calls leave 3 + 3 = 6 for three nodes.
  EXPECT_EQ(p->ser_handles.size(), 6u) << "not cleared between calls";
  uint64_t got = 0;
  log.clear();
  // Handles and nodes are matched by position. Index 3 is the first handle without a node, so the
  // call refuses the whole container.
  EXPECT_EQ(gpe_bin_container_get(container, buf.data(), buf.size(), &got, 0), -1);
  EXPECT_TRUE(log.contains("gpe_bin_container_get: serialization handle/node count mismatch idx=3 handles=6 nodes=3"));
  // The code is not 0, yet the handles and the index entry are removed, so a failed erase is not
  // retried through the program.
  EXPECT_NE(gpe_bin_container_erase(container), 0);
  EXPECT_TRUE(p->ser_handles.empty());
  EXPECT_EQ(GpeRegistry::instance().bin_container_index.count(container), 0u);
  EXPECT_EQ(gpe_bin_container_erase(container), -1) << "not in the index any more: the graph interface answers";
  EXPECT_EQ(gpe_delete(env, h), 0);
}

}  // namespace
}  // namespace serialize_test
}  // namespace gpe_test

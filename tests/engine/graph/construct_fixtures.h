#pragma once
// Complete small serialized graphs written by the test writer, and a fixture
// that builds graphs from them through the graph registry with a real
// environment over the platform stand-ins.
//
// A small graph: header; the first aux block; an allocator section (a VTCM
// pool); the optional second aux block; "zA" input tensors with the given
// values (numbered 1..n), "zA" output tensors; a checkpoint section; a
// run-list section; the fix-up word; the trailer. Its ops:
//   "CgRec@zA"  records the value of its input tensor when it runs
//   "RlOp@"     does nothing (no operands)
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/graph_registry.h"
#include "engine/os/ormand_env.h"
#include "tests/engine/graph/runlist_fixtures.h"
#include "tests/support/graph_writer.h"

namespace construct_test {

using runlist_test::kAuxEnd;
constexpr uint32_t kSecondAux = 0xFA0000FEu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;

// The input values CgRec ops saw, in the order they ran.
std::vector<uint32_t>& recorded();

struct Entry {
  unsigned list = 0;
  uint64_t id = 0;
  uint32_t input = 0;  // the input tensor a CgRec op reads; 0: an RlOp
  zp_test::GraphWriter::Checkpoints form = zp_test::GraphWriter::Checkpoints::none;
  uint32_t gate = 0;
  uint32_t done = 0;
  // A meta op of this name and payload words instead, when not empty.
  std::string op = {};
  std::vector<uint32_t> payload = {};
};

struct SmallGraph {
  zp_test::GraphWriter::PickleHeader header{.vtcm_256 = 32};
  std::vector<std::vector<uint32_t>> aux = {};
  std::vector<std::vector<uint32_t>> aux2 = {};  // written after 0xFA0000FE when not empty
  std::vector<std::vector<uint32_t>> trailer = {};
  uint32_t tcm_pool = 4096;
  std::vector<zp_test::AllocPool> pools = {};  // after the VTCM pool
  std::vector<uint32_t> inputs = {11, 12, 13};
  std::vector<uint32_t> outputs = {0};
  std::vector<uint32_t> checkpoints = {0, 0, 0};
  // Default: three CgRec ops on the main list, over inputs 3, 1 and 2.
  std::vector<Entry> entries = {{.id = 0x101, .input = 3}, {.id = 0x102, .input = 1}, {.id = 0x103, .input = 2}};
  int main_count = -1;  // -1: the main-list entries
  int vec_count = -1;   // -1: the vector-list entries
  int total = -1;       // -1: the entries written
};

zp_test::GraphWriter write_small_graph(SmallGraph const& g);
using runlist_test::aux;
// The resource manager, driver client, optional functions and device as at
// start-up, and the unit counts read from that device.
void reset_platform();

class ConstructTest : public ::testing::Test {
 protected:
  ConstructTest();
  ~ConstructTest() override;

  // graph_registry_deserialize_graph over a copy of the bytes (exactly their size).
  trisk::GraphDeserializeResult load(std::vector<uint8_t> const& bytes, unsigned id = 0,
                                     std::vector<optionpair> const& options = {});
  trisk::GraphDeserializeResult load(SmallGraph const& g, unsigned id = 0,
                                     std::vector<optionpair> const& options = {}) {
    return load(write_small_graph(g).bytes(), id, options);
  }

  // Runs the graph's main exec list with the executor's continuation loop:
  // its status; the loop's cursor in *cursor.
  int run_main(Graph& g, uint32_t* cursor = nullptr);

  std::unique_ptr<OrmandEnvImpl> env;

 private:
  std::vector<std::vector<uint8_t>> streams_;
};

}  // namespace construct_test

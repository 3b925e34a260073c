#pragma once
// An environment opened through the interface over freshly reset platform
// stand-ins, and the sample graph loaded through ormand_nn_deserialize_graph.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <vector>

#include "engine/graph/graph.h"
#include "ormand_nn.h"
#include "tests/support/sample_graph.h"

namespace api_test {

class ApiTest : public ::testing::Test {
 protected:
  ApiTest();
  ~ApiTest() override;

  // Loads a copy of the bytes (kept for the test's life) as the positional buffer.
  int load(std::vector<uint8_t> const& bytes, OrmandNNGraph** out, std::vector<ormand_nn_tagged_arg> const& args = {},
           std::vector<optionpair> const& options = {}, uint32_t id = 0);
  int load(zp_test::SampleGraph const& g, OrmandNNGraph** out, std::vector<ormand_nn_tagged_arg> const& args = {},
           std::vector<optionpair> const& options = {}, uint32_t id = 0) {
    return load(zp_test::write_sample_graph(g), out, args, options, id);
  }
  // The bytes of the last load.
  std::vector<uint8_t> const& last_bytes() const { return blobs_.back(); }

  uint64_t env = 0;

 private:
  std::list<std::vector<uint8_t>> blobs_;
};

inline Graph* as_graph(OrmandNNGraph* h) { return dynamic_cast<Graph*>(h); }
inline ormand_nn_tagged_arg arg(uint32_t tag, uint64_t address, uint64_t length) { return {tag, 0, {address, length}}; }
inline uint64_t addr(void const* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace api_test

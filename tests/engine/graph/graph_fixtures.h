#pragma once
// A graph with an empty runtime allocator over a VTCM stand-in, and readers
// over allocator sections written by the test writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/serial/deserializer.h"
#include "tests/support/graph_writer.h"

namespace graph_test {

constexpr unsigned kVtcmSize = 64 * 1024;

// The allocator takes the environment by reference and never uses it; this
// layer has no environment object.
OrmandNNEnv& no_env();

// Flags words of pools, memory class in the low byte.
constexpr uint32_t kTcm = 1, kDdr = 0, kSpill = 2, kWeights = 15;

// What a load passes to the allocator besides the stream.
struct LoadArgs {
  uint64_t weights = 0;
  unsigned weights_len = 0;
  ormand_nn_wide_iovec_t weights_buffer{0, 0};
  ormand_nn_wide_iovec_t placeholder{0, 0};
  ormand_nn_wide_iovec_t mc_tensors{0, 0};
  bool const_extents = false;    // the aux data's const-extent flag
  uint32_t const_extent_posn = 0;  // word index of the appended table
  std::map<std::string, trisk::NamedWeightBuf> named;
  std::map<std::string, trisk::ConstExtentDesc> descs;  // "KS" records
};

class AllocTest : public ::testing::Test {
 protected:
  AllocTest();
  ~AllocTest() override;

  fa::RuntimeAllocator& alloc() { return *g->runtime_allocator(); }
  std::vector<fa::PoolDesc> const& pools() { return alloc().mempools(); }
  uint8_t* vtcm() { return vtcm_; }

  // Reads the stream's allocator section; the reader stays until the next load.
  int load(std::vector<uint8_t> const& bytes, LoadArgs const& args = {});
  int load(zp_test::GraphWriter const& w, LoadArgs const& args = {}) { return load(w.bytes(), args); }
  // The reader's error text after the last load, "" when none.
  std::string error() const;
  trisk::Deserializer& reader() { return *reader_; }

  // A reader over a block list, with this graph.
  std::unique_ptr<trisk::Deserializer> block_reader(std::vector<uint32_t> const& words);

  std::unique_ptr<Graph> g;

 private:
  uint8_t* vtcm_;
  std::vector<uint8_t> stream_;
  std::unique_ptr<trisk::Deserializer> reader_;
  std::vector<std::vector<uint8_t>> block_streams_;
};

// A reader of g over a copy of bytes, kept in `store` in an allocation of
// exactly their size, so that a read past the end leaves the allocation.
std::unique_ptr<trisk::Deserializer> exact_reader(std::vector<uint8_t>& store, std::vector<uint8_t> const& bytes,
                                                  Graph* g);
// The reader's error text, "" when none (or no reader).
std::string error_text(trisk::Deserializer const* reader);

// Pools 1 (VTCM, 8 KiB) plus the given ones.
std::vector<zp_test::AllocPool> with_tcm(std::vector<zp_test::AllocPool> rest, uint32_t tcm_size = 8192);

inline uint32_t addr32(uint64_t a) { return static_cast<uint32_t>(a); }
inline uint32_t addr32(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace graph_test

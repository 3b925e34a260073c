#pragma once
// The sample graph: a complete serialized graph over float32 tensors of one
// shape that computes, with the library's "q::Add" and "q::Mul":
//
//   y = a + b        output 0
//   z = a * b        output 1
//
// or only y, or no output at all (the sum is then computed and dropped).
// With `passthrough` the graph computes nothing: y = a and z = b, over
// tensors of any element type the input and output ops take ("fB": 8-bit).
//
// Inputs a and b are graph inputs 0 and 1. The ops run on the main list:
// three shape constants (two selectors and an unread shape), "q::*Input" of
// each input into a DDR tensor, the add (and multiply), and "q::*Output" of
// each result. Tests, the host tests and the main
// job's sample generator write it; it needs no engine code.
#include <cstdint>
#include <functional>
#include <vector>

namespace zp_test {

class GraphWriter;

struct SampleGraph {
  std::vector<uint32_t> dims = {1, 2, 3, 4};  // rank 1 to 4
  // Padded extents of the four dims (0: none), for storage beyond the dims.
  std::vector<uint32_t> max_dims;
  const char* tensor_code = "ff";  // "ff" or a flat quantized code ("fB", "fH")
  bool passthrough = false;
  unsigned outputs = 2;  // 0, 1 or 2
  uint32_t vtcm_256 = 32;  // the header's VTCM need, in 256-byte units
  // The header's memory-size item (size i in 256-byte units; field 10 is the
  // spill-fill need); none when empty.
  std::vector<uint32_t> mem_sizes_256;
  std::vector<uint16_t> aux_tags;  // payload-less aux records of the first block
  std::vector<uint32_t> checkpoints = {0, 0, 0};  // the checkpoint section's starting values
  // The sum's storage: a pool id and offset (pool 0 is no storage); a
  // negative pool: its slot in the DDR pool.
  int64_t sum_pool = -1;
  uint32_t sum_offset = 0;
  // When set, one more Const op runs first; this writes its tensor (the
  // record and its body), whose storage may name pool 2, the DDR pool.
  std::function<void(GraphWriter&)> const_tensor;
};

// Bytes of one tensor of the sample's shape.
uint32_t sample_tensor_bytes(SampleGraph const& g);
// Bytes of the sample's DDR pool (pool 2).
uint32_t sample_ddr_pool_bytes(SampleGraph const& g);
std::vector<uint8_t> write_sample_graph(SampleGraph const& g = {});
// The writer of the sample: its bytes and its field words.
GraphWriter sample_graph_writer(SampleGraph const& g = {});

}  // namespace zp_test

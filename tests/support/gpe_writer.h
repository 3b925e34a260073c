#pragma once
// Writes GPE program blobs for tests, slot by slot: 4-byte little-endian
// slots; a header (magic, version, root id, a flags slot in version 2, the
// section count and the section offsets), the sections (type, record count,
// records), then the pickles back to back. Needs no engine code.
#include <array>
#include <cstdint>
#include <vector>

namespace zp_test {

struct GpeNodeSpec {
  uint32_t id = 0;
  int pickle = -1;  // index of a pickle of the blob: its offset and length are filled in
  uint64_t pickle_offset = 0;
  uint64_t pickle_length = 0;
  uint32_t type_slot = 1;  // the whole slot; the reader looks at its first byte
  std::vector<uint32_t> inputs = {};
  std::vector<uint32_t> outputs = {};
  uint32_t next_id = 0xFFFFFFFFu;
  uint32_t loop_word = 0;  // written for type 2 only
  int64_t input_count = -1;  // the count slot; -1: the list's size
  int64_t output_count = -1;
};

struct GpeIgtSpec {
  uint32_t kind = 0;  // 1 program input, 2 program output, else intermediate
  uint32_t user_index = 0;
  uint32_t rank = 0;
  std::array<uint32_t, 8> dims = {};
  uint32_t element_type = 0;
  uint32_t data_length = 0;
  uint32_t data = 0;  // offset in the intermediate buffer
};

struct GpeSectionSpec {
  uint32_t type_slot = 0;  // 0 nodes, 1 IGT, 2 BufferDesc
  int64_t count = -1;      // the record-count slot; -1: the records given
  std::vector<GpeNodeSpec> nodes = {};
  std::vector<GpeIgtSpec> igts = {};
  std::vector<uint64_t> buffer_lengths = {};
  std::vector<uint32_t> raw = {};  // slots after the records
  int64_t offset = -1;             // the table's offset slot; -1: where the section is written
};

struct GpeBlobSpec {
  uint32_t magic = 0x47504500u;
  uint32_t version = 1;
  uint32_t root_id = 0;
  uint32_t flags_slot = 0;  // version 2 only
  std::vector<GpeSectionSpec> sections = {};
  std::vector<std::vector<uint8_t>> pickles = {};
  int64_t section_count = -1;  // the count slot; -1: the sections given
};

std::vector<uint8_t> write_gpe_blob(GpeBlobSpec const& spec);
// Bytes of the header and sections alone (the offset of the first pickle).
uint64_t gpe_header_part_bytes(GpeBlobSpec const& spec);

// An IGT record of a float32 tensor of the given dims (rank = dims.size()).
GpeIgtSpec gpe_float_igt(uint32_t kind, uint32_t user_or_offset, std::vector<uint32_t> const& dims);

}  // namespace zp_test

namespace zp_test {

// A program of three sample-graph subgraphs (each computes y = a + b and
// z = a * b over float32 tensors of `dims`, padded to rank 4), chained by
// intermediate tensors and one output link:
//
//   node 10 (root): (A, B)    -> (I0, I1)       I0 = A + B,   I1 = A * B
//   node 20:        (I0, I1)  -> (O0, I2)       O0 = I0 + I1, I2 = I0 * I1
//   node 30:        (O0, I2)  -> (O1, O2)       O1 = O0 + I2, O2 = O0 * I2
//
// A and B are program inputs 0 and 1, O0..O2 program outputs 0..2 (node 30
// reads O0 back from the caller's output 0), I0..I2 lie in the intermediate
// buffer at 0, n and 2n for tensors of n bytes.
struct GpeChainSample {
  std::vector<uint8_t> blob;
  uint32_t tensor_bytes = 0;
  uint32_t buffer_bytes = 0;
  GpeBlobSpec spec;
};
GpeChainSample gpe_chain_sample(std::vector<uint32_t> const& dims = {2, 3, 5});

}  // namespace zp_test

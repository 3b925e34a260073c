#pragma once
// Writes the tensor parts of serialized graphs for tests: shape definitions,
// scale-offset interface objects, block references and block tables, in the
// forms the readers take.
//
//   zp_test::GraphWriter w;
//   uint32_t s = zp_test::write_shape(w, {{1}, {4, 7}, {32}, {16, 20, 2}});
//   uint32_t i = zp_test::write_interface(w, 128, 0.5f);
//   zp_test::block_ref_linked(w, {2, 192});
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/graph_writer.h"

namespace zp_test {

// One dimension of a shape: size, padded extent and leading pad.
struct ShapeDim {
  uint32_t dim = 1;
  uint32_t max_dim = 0;  // 0: equal to dim
  uint32_t pad = 0;
  uint32_t max() const { return max_dim != 0 ? max_dim : dim; }
};

// A dimension in one control-nibble form: the nibble and the words it reads.
struct ShapeDimWords {
  uint32_t nibble = 0;
  std::vector<uint32_t> words;
};

// The shortest form of a dimension.
ShapeDimWords encode_shape_dim(ShapeDim const& d);

// A shape definition body (no object word): the 0xCCCC marker when flags are
// given, the control word, then each dimension's words in order.
std::vector<uint32_t> shape_body(std::vector<ShapeDimWords> const& dims, std::optional<uint16_t> flags = {});
std::vector<uint32_t> shape_body(std::vector<ShapeDim> const& dims, std::optional<uint16_t> flags = {});

// Shared objects: the definition word and the body; returns the object's
// number, which later references name with GraphWriter::object_ref.
uint32_t write_shape(GraphWriter& w, std::vector<ShapeDim> const& dims, std::optional<uint16_t> flags = {});
uint32_t write_shape_words(GraphWriter& w, std::vector<ShapeDimWords> const& dims, std::optional<uint16_t> flags = {});
uint32_t write_interface(GraphWriter& w, int32_t offset, float scale);

// A block named by pool and byte offset; pool 0 is the null reference.
struct BlockRef {
  uint32_t pool = 0;
  uint32_t offset = 0;
};
enum class RefForm { shortest, one_word, two_words };

// Linked streams (after a class-index record): 0 null; pool << 16 | offset/64;
// or 0x40000000 | pool and the offset.
void block_ref_linked(GraphWriter& w, BlockRef r, RefForm form = RefForm::shortest);
// Plain streams: 1 null; pool << 22 | (offset/256) << 2; or pool << 3 | 2
// and the offset; then a word the reader skips.
void block_ref_plain(GraphWriter& w, BlockRef r, RefForm form = RefForm::shortest);

// Records of tensors of one quantized class in a linked stream, each a block
// reference after the class's interface and shape objects: written with the
// first record, named by reference in the later ones.
struct QuantizedRecords {
  std::string code;  // the tensor class, e.g. "fH"
  int32_t offset = 0;
  float scale = 1.0f;
  std::vector<ShapeDim> dims;
  uint32_t interface = 0;  // the objects' numbers, once written
  uint32_t shape = 0;
  // One record; returns the tensor's number.
  uint32_t write(GraphWriter& w, BlockRef storage);
};

// Block tables. Plain: the references, then a skipped word.
void blocktable_plain(GraphWriter& w, std::vector<BlockRef> const& refs);

struct TableLink {
  uint32_t slot = 0;
  uint32_t k = 0;
  bool wide = false;  // slot and k in two words even when they fit one
};
struct TableHeader {
  bool count_word = false;  // the count in an extension word
  bool e_word = false;      // an extension of the unused field, skipped by the reader
};
// Linked: header word (count in bits 14-27, bit 30 linked), its extensions,
// the link word(s), then the references. With a link and no references the
// table is a view of the slot's table.
void blocktable_linked(GraphWriter& w, std::vector<BlockRef> const& refs, std::optional<TableLink> link = {},
                       TableHeader header = {});

}  // namespace zp_test

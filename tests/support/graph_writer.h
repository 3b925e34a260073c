#pragma once
// Writes serialized graph streams for tests, from a compact description.
//
// The stream is a sequence of 32-bit little-endian words; every item starts on
// a word boundary. Byte blocks are padded with zeros to a word; a counted block
// is its length word and the padded block; a string is a counted block.
//
// The writer keeps the numbering a reader will assign: shared objects and
// numbered tensors count from 1 in the order they are written, op and tensor
// classes take indices from class-index records or, at first use, the next
// free index with the key written inline. Later readers' sections (run lists,
// allocator sections, aux records, barrels) are added as further methods.
//
//   zp_test::GraphWriter w;
//   w.class_index_body(zp_test::ClassKind::tensor, {"s2"});
//   uint32_t t = w.tensor_record("s2");  // then the body:
//   w.words({4, 5});
//   w.tensor_ref(t);
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zp_test {

enum class ClassKind { op, tensor };

class GraphWriter {
 public:
  // Primitives.
  GraphWriter& word(uint32_t w);
  GraphWriter& words(std::initializer_list<uint32_t> ws);
  GraphWriter& words(std::vector<uint32_t> const& ws);
  GraphWriter& u64(uint64_t v);
  GraphWriter& block(void const* data, size_t n);  // n bytes, then zero pad to a word
  GraphWriter& block(std::string_view bytes) { return block(bytes.data(), bytes.size()); }
  GraphWriter& counted_block(void const* data, size_t n);
  GraphWriter& counted_block(std::string_view bytes) { return counted_block(bytes.data(), bytes.size()); }
  GraphWriter& str(std::string_view s) { return counted_block(s); }

  // Shared objects. define_object writes the definition word of the next
  // object and returns its number; the body follows.
  uint32_t define_object();
  GraphWriter& object_ref(uint32_t number);
  uint32_t objects_defined() const { return objects_; }

  // Class indices. class_word writes make(index) for the class of key, then the
  // key inline when this is the class's first use without a class-index record.
  GraphWriter& class_word(ClassKind kind, std::string_view key, std::function<uint32_t(uint32_t)> const& make);
  uint32_t class_index(ClassKind kind, std::string_view key) const;  // the index key has or would get

  // Body of a class-index record ("Co" or "Ct"): N, W, the keys NUL-terminated
  // from byte 8 in W words, then `rest` words (N zeros when empty). The keys
  // take indices 0..N-1 and the stream carries class-index records from here
  // on. Returns the body's length in words.
  uint32_t class_index_body(ClassKind kind, std::vector<std::string> const& keys,
                            std::vector<uint32_t> const& rest = {});

  // Tensor records: the class word (bit 31 for an unnumbered tensor), an inline
  // key at the class's first use and, in a stream without class-index records,
  // one extra word. The body follows. Returns the tensor's number (0 unnumbered).
  uint32_t tensor_record(std::string_view code, bool numbered = true);
  GraphWriter& tensor_ref(uint32_t number);
  // "s1".."s5" and "nf"/"ni" records with their bodies.
  uint32_t shape_tensor(std::vector<uint32_t> const& dims, bool numbered = true);
  uint32_t scalar_tensor(std::string_view code, uint32_t bits, bool numbered = true);
  uint32_t tensors_numbered() const { return tensors_; }

  // Op records: the class word (run list in bits 30-31, checkpoint form in
  // bits 28-29; the signature inline at the class's first use without a
  // class-index record), the op id and the checkpoint words of the form.
  // The op's payload follows.
  enum class Checkpoints : uint32_t { gate_and_done = 0, none = 1, done_only = 2, gate_only = 3 };
  GraphWriter& op_record(std::string_view signature, uint64_t op_id, unsigned list = 0,
                         Checkpoints form = Checkpoints::none, uint32_t gate = 0, uint32_t done = 0);
  // Payload heads. Fixed arity: one legacy word in a stream without
  // class-index records, then the input references; the output tensor
  // records follow. Variable arity: the count word (inputs in bits 0-15,
  // outputs in 16-31), then the input references; n_outputs tensor records follow.
  GraphWriter& typical_op_inputs(std::vector<uint32_t> const& refs);
  GraphWriter& variadic_op_inputs(std::vector<uint32_t> const& refs, unsigned n_outputs);

  // Body of a temporary-array sizes record; returns its length in words.
  uint32_t temparr_sizes_body(std::vector<uint32_t> const& sizes) {
    words(sizes);
    return static_cast<uint32_t>(sizes.size());
  }

  // The stream.
  std::vector<uint8_t> const& bytes() const { return bytes_; }
  char const* data() const { return reinterpret_cast<char const*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }
  size_t word_count() const { return bytes_.size() / 4; }
  uint32_t word_at(size_t index) const;
  void set_word(size_t index, uint32_t w);
  bool linked() const { return linked_; }

 private:
  struct ClassTable {
    std::map<std::string, uint32_t, std::less<>> index;
    uint32_t next = 0;
  };
  ClassTable& table(ClassKind k) { return k == ClassKind::op ? ops_ : tensors_table_; }
  ClassTable const& table(ClassKind k) const { return k == ClassKind::op ? ops_ : tensors_table_; }

  std::vector<uint8_t> bytes_;
  uint32_t objects_ = 0;
  uint32_t tensors_ = 0;
  bool linked_ = false;
  ClassTable ops_;
  ClassTable tensors_table_;
};

// Const-extent descriptors. Offsets and sizes are in units of 64 bytes.
struct CeExtent {
  uint32_t align_log2 = 0;
  uint32_t flags = 0;
  uint32_t offset_units = 0;
  uint32_t size_units = 0;
};

struct CeMempool {
  uint32_t pool_id = 0;
  uint32_t extent_id = 0;
  uint32_t offset_units = 0;
  uint32_t size_units = 0;
};

struct CeDescriptor {
  unsigned header_records = 1;
  std::vector<CeExtent> extents;
  std::vector<CeMempool> mempools;
  unsigned length_units = 0;  // 0: the least that holds the records and the name
  std::string name;           // 45 bytes ending in '>', or empty for no trailer
};

// The descriptor's words: L·16 of them.
std::vector<uint32_t> const_extent_words(CeDescriptor const& d);
// A 45-byte descriptor name: '<', tag, '.' filling, '>'.
std::string const_extent_name(std::string_view tag);

}  // namespace zp_test

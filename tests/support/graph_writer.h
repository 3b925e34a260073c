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
// free index with the key written inline. Allocator sections, block lists and
// checkpoint sections have their own methods; later readers' sections (run
// lists, aux records, barrels) are added the same way.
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

// One pool record of an allocator section. `data` are the inline bytes of a
// weights pool (class 15).
struct AllocPool {
  uint32_t size = 0;
  uint32_t align = 256;
  uint32_t flags = 0;  // the whole flags word, memory class in the low byte
  std::vector<uint8_t> data = {};
};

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

  // Allocator section: the ignored word, the VTCM bytes used when prepared, the
  // pool count and the pool records; then, unless the stream carries const
  // extents, each weights pool's check word and inline bytes (zero padded to
  // the pool size); then the closing check word.
  GraphWriter& allocator_section(uint32_t vtcm_used, std::vector<AllocPool> const& pools,
                                 bool inline_weights = true);
  // Checkpoint section: the count, then the starting values.
  GraphWriter& checkpoint_section(std::vector<uint32_t> const& values);

  // Aux-data records: the header word (the tag in bits 16-31, its complement
  // in bits 0-15), the payload length and the payload. aux_tag makes a tag of
  // two characters (the first in the low byte), bit 15 set when optional.
  static uint32_t aux_header(uint16_t tag) { return (uint32_t{tag} << 16) | (~uint32_t{tag} & 0xFFFFu); }
  static uint16_t aux_tag(char a, char b, bool optional = false) {
    return static_cast<uint16_t>(static_cast<uint8_t>(a) | (static_cast<uint8_t>(b) << 8) | (optional ? 0x8000 : 0));
  }
  GraphWriter& aux_record(uint16_t tag, std::vector<uint32_t> const& payload);
  // The word that ends the aux records.
  GraphWriter& aux_end() { return word(0xFA0000FAu); }

  // Run-list section: the entry count, the main-list count and the
  // vector-list count; the entries follow.
  GraphWriter& runlist_header(uint32_t total, uint32_t main_count, uint32_t vec_count);
  // An entry's attribute word (bit 31 for a preload point) and its extended
  // attribute items, each one or more words (see the *_attribute functions):
  // bit 30 of the attribute word is set when there are items, and the last
  // word of every item but the last gets bit 31. The op record follows.
  GraphWriter& runlist_attributes(bool preload, std::vector<std::vector<uint32_t>> const& items = {});

  // Body of a temporary-array sizes record; returns its length in words.
  uint32_t temparr_sizes_body(std::vector<uint32_t> const& sizes) {
    words(sizes);
    return static_cast<uint32_t>(sizes.size());
  }

  // Multi-core metadata: the starting token for `count` entries (-1: as many
  // as given), then each entry: its ID token with the kind letter and its
  // words (a, b and the kind's further words).
  struct McMetaEntry {
    char kind;
    std::vector<uint32_t> words;
  };
  GraphWriter& mc_metadata(std::vector<McMetaEntry> const& entries, int count = -1);

  // Serialized-graph header: the magic, the header length (in words, from
  // word 0) with the content type in bits 16-31, an identity section when
  // asked, the size section (const-extent position, VTCM in 256-byte units,
  // two unused words, and the crate estimate in 16-byte units as its sixth
  // value when non-zero), the version section (four characters a word) and
  // one more word.
  struct PickleHeader {
    uint32_t magic = 0x7309F72Bu;
    uint32_t content_type = 1;
    uint32_t const_extent_pos = 0;
    uint32_t vtcm_256 = 0;
    uint32_t crate_16 = 0;
    std::string version = "v2.51.0.260929181845.";
    bool identity = false;
    int length = -1;  // the header length word; -1: the words written
    uint32_t weights_64 = 0;  // size word 5: const-extent weights in 64-byte units
    // Memory-size item (0x6d4d): word 1 + i is size i in 256-byte units; none when empty.
    std::vector<uint32_t> mem_sizes_256 = {};
    // The memory-size item after the version section instead, where the
    // engine's header reader (size, then version) accepts it.
    bool mem_sizes_after_version = false;
    // Option-text item (0x704f): the text, zero padded to a word; none when empty.
    std::string options = {};
  };
  GraphWriter& pickle_header(PickleHeader const& h);

  // Field words: shape words and dims, block references, pool records and
  // counts, by their word index in the stream. Fuzzers aim boundary values at
  // them. mark_fields marks the n words from word index `first`.
  void mark_fields(size_t first, size_t n);
  std::vector<size_t> const& fields() const { return fields_; }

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
  std::vector<size_t> fields_;
  uint32_t objects_ = 0;
  uint32_t tensors_ = 0;
  bool linked_ = false;
  ClassTable ops_;
  ClassTable tensors_table_;
};

// Extended attribute items of run-list entries.
std::vector<uint32_t> slice_attribute(uint32_t n);
// The predicate byte at `offset` in the graph's first DDR pool; sense true runs
// the op when the byte is non-zero.
std::vector<uint32_t> predicate_attribute(uint32_t offset, bool sense);
// A switched op of n_ops alternatives: the selector word at `selector_index`
// (of 16-bit words in the first DDR pool; the index word is written when it is
// non-zero or forced), and alias_count alias slots described by alias words
// (alias_words()). An item with aliases must be the entry's last.
std::vector<uint32_t> switched_attribute(uint16_t n_ops, uint32_t selector_index = 0, uint16_t alias_count = 0,
                                         std::vector<uint32_t> const& aliases = {}, bool force_index = false);
// Alias words of 6-bit chunks, four to a word from bit 0; bit 31 on every
// word but the last.
std::vector<uint32_t> alias_words(std::vector<uint8_t> const& chunks);

// A barrel of content records: the magic, the section-area length, the
// content table (its record count, the first record's start in 16-byte units,
// the (kind, size in 16-byte units) pairs and a (0, 0) pair), then the records,
// each zero padded to 16 bytes. Further header records (each its words, the
// header word first) go ahead of the content table.
struct BarrelRecord {
  uint32_t kind;
  std::vector<uint8_t> bytes;
};
std::vector<uint8_t> barrel(std::vector<BarrelRecord> const& records,
                            std::vector<std::vector<uint32_t>> const& header_records = {});
// The multi record: its header word, an unused word, then the multi-core
// spill-fill size in 256-byte units.
std::vector<uint32_t> barrel_multi_record(uint32_t size_256);
// A multi-core metadata blob: word 0 holds `magic` in bits 16-31 and the entry
// count (-1: as many as given) in bits 0-15; each entry is its tag word and
// the words given.
struct McBlobEntry {
  uint32_t tag;
  std::vector<uint32_t> words;
};
std::vector<uint8_t> mc_metadata_blob(std::vector<McBlobEntry> const& entries, int count = -1,
                                      uint16_t magic = 0x4D43);

// A graph patch: a barrel of the metadata record (sub-blob 0x10001: magic,
// version << 16 | length, checksum), the update records as sub-blobs 0x10002
// on, and the multi-core metadata (0xFFFFF0) with `tesk_cores` op-trace
// entries (-1: no metadata blob). The content count is N = 1 + the records
// unless `count` is given.
struct PatchSpec {
  uint32_t checksum = 0;
  uint32_t version = 1;
  uint32_t length = 3;
  uint32_t magic = 0x2AFF5A2Bu;
  std::vector<std::vector<uint32_t>> records = {};
  int tesk_cores = 1;
  int64_t count = -1;
  bool metadata_blob_last = true;  // false: right after the metadata record
};
std::vector<uint8_t> patch_barrel(PatchSpec const& spec);
// A quantization update record over triples {index | type << 26, offset, step}.
struct PatchTriple {
  uint32_t index;
  uint32_t type;
  int32_t offset;
  float step;
};
std::vector<uint32_t> quant_update_record(std::vector<PatchTriple> const& triples);
// A replaceable-pool update record for the k-th replaceable pool.
std::vector<uint32_t> pool_update_record(uint32_t k, std::vector<uint8_t> const& data);

// A pickle as the blob readers see it: the header, the aux records and their
// end word, the allocation section (pools of size, align and flags words), then
// the weights. With `auto_extent` the size section's weights offset (in words)
// and size (in 64-byte units, rounded up) are those of the weights written.
struct PickleSpec {
  GraphWriter::PickleHeader header;
  std::vector<std::pair<uint16_t, std::vector<uint32_t>>> aux;
  std::vector<AllocPool> pools;
  std::vector<uint8_t> weights;
  bool auto_extent = true;
};
std::vector<uint8_t> pickle(PickleSpec const& spec);

// A GPE program: the magic, the version, the root id (0), the flags word in
// version 2, the section count and the section offsets in bytes, then the sections
// (flag word, entry count, entries), then the pickles, each on a 16-byte
// boundary. An entry names a pickle by index (its offset and size are filled
// in) or, with pickle = -1, carries the offset and size given.
struct GpeEntry {
  int pickle = -1;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t kind = 1;  // 1: one trailing word, 2: two; any other value one
  std::vector<uint32_t> k1 = {};
  std::vector<uint32_t> k2 = {};
};
struct GpeSection {
  uint32_t flag = 0;
  std::vector<GpeEntry> entries = {};
  int64_t offset = -1;  // the table's offset word; -1: where the section is written
};
std::vector<uint8_t> gpe_program(std::vector<GpeSection> const& sections,
                                 std::vector<std::vector<uint8_t>> const& pickles, uint32_t version = 1);

// The check word of x: ((0 - (x + 1)) << 16) ^ x.
uint32_t alloc_check_word(uint32_t x);

// Block lists of tensor records, one form per call.
class BlockList {
 public:
  // An offset in the current pool (even, below 2^32).
  BlockList& offset(uint32_t off);
  // One null entry.
  BlockList& null_entry() { return word(1); }
  // c marker entries (value 2), 1 <= c < 2^20.
  BlockList& markers(uint32_t c);
  // Pool select in one word: pool below 1024, offset a multiple of 256 below 2^28.
  BlockList& short_select(uint32_t pool, uint32_t off);
  // Pool select in two words: pool from 1 to 2^29 - 1.
  BlockList& long_select(uint32_t pool, uint32_t off);
  // count entries after the latest, `stride` bytes apart; `scaled` stores the
  // stride divided by 64 with bit 31 set.
  BlockList& stride_run(uint32_t count, int32_t stride, bool scaled = false);
  // VTCM blocks (multiples of 2048 below 2^12 x 2048) of pool 1; the count must
  // be one of 2, 4, 7, 10, 12, 15, ... (2 + 12-bit fields that fill whole words).
  BlockList& vtcm_list(std::vector<uint32_t> const& block_numbers);
  // A halfword group of 2m + 1 entries (values.size() odd, at least 3):
  // reference + value << (code + 5). Code 1-7 is kept in the header; with
  // `ref_word` the header's code is 0 and a reference word carries ref and code.
  BlockList& halfword_group(uint32_t code, std::vector<uint16_t> const& values, bool ref_word = false,
                            uint32_t ref = 0);
  BlockList& word(uint32_t w) {
    words_.push_back(w);
    return *this;
  }

  std::vector<uint32_t> const& words() const { return words_; }

 private:
  std::vector<uint32_t> words_;
};

// The number of VTCM blocks a list with e extra words carries.
uint32_t vtcm_list_capacity(uint32_t extra_words);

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

// The Consts the graph I/O ops take: the first input's and output's selectors
// (x, x, kind 0, index) and the shape operand they do not read. `op` writes
// each Const's op record.
struct IoSelectors {
  uint32_t sel0, sel1, unread;
};
template <class Op>
IoSelectors io_selectors(GraphWriter& w, Op&& op) {
  IoSelectors s{};
  op("Const");
  s.sel0 = w.shape_tensor({0, 0, 0, 0});
  op("Const");
  s.sel1 = w.shape_tensor({0, 0, 0, 1});
  op("Const");
  s.unread = w.shape_tensor({1, 1, 1, 1});
  return s;
}

}  // namespace zp_test

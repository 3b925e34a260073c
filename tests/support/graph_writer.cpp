/*
 * Encodes serialized graphs and the containers around them as little-endian 32-bit words, for
 * tests that need exact control of each word. GraphWriter appends to one byte buffer and carries
 * the numbering of objects, tensors and classes from call to call, so its methods must be called
 * in stream order. Positions a fuzzer should aim at are recorded as the words are written. The
 * free functions build attribute items and whole containers, and the BlockList methods encode
 * block entries whose low bits tell the forms apart. Values that do not fit their bit field mostly
 * throw, while several counts and lengths can be overridden to produce inconsistent input.
 */
#include "tests/support/graph_writer.h"

#include <cstring>
#include <stdexcept>

namespace zp_test {
namespace {

// Set on an object's number where the object is defined; object_ref writes the bare number.
constexpr uint32_t kDefinitionBit = 0x80000000u;
// The same bit with another meaning: on a tensor's class word it marks a record that takes no
// tensor number.
constexpr uint32_t kUnnumberedBit = 0x80000000u;
constexpr uint32_t kCeMagic = 0x71C43C9Bu;
constexpr uint32_t kCeTrailer = 0xEBBE003Eu;

}  // namespace

// Shifts rather than copies, so the order is little-endian on any host: 0x11223344 is stored as 44
// 33 22 11.
GraphWriter& GraphWriter::word(uint32_t w) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return *this;
}

GraphWriter& GraphWriter::words(std::initializer_list<uint32_t> ws) {
  for (uint32_t w : ws) word(w);
  return *this;
}

GraphWriter& GraphWriter::words(std::vector<uint32_t> const& ws) {
  for (uint32_t w : ws) word(w);
  return *this;
}

// Takes word indices, not byte offsets. Callers mark a range just before writing it, so
// word_count() is still the position of the next word.
void GraphWriter::mark_fields(size_t first, size_t n) {
  for (size_t i = 0; i < n; ++i) fields_.push_back(first + i);
}

GraphWriter& GraphWriter::u64(uint64_t v) {
  word(static_cast<uint32_t>(v));
  return word(static_cast<uint32_t>(v >> 32));
}

// Pads with zeros until the whole buffer is a multiple of four, so five bytes take eight when the
// stream was aligned before the call.
GraphWriter& GraphWriter::block(void const* data, size_t n) {
  uint8_t const* p = static_cast<uint8_t const*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
  while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  return *this;
}

// The count is the unpadded byte length; a reader has to round it up to find the next word.
GraphWriter& GraphWriter::counted_block(void const* data, size_t n) {
  word(static_cast<uint32_t>(n));
  return block(data, n);
}

GraphWriter& GraphWriter::mc_metadata(std::vector<McMetaEntry> const& entries, int count) {
  // An override changes just the count in the low 16 bits; the entries given are still all
  // written.
  const uint32_t n = count >= 0 ? static_cast<uint32_t>(count) : static_cast<uint32_t>(entries.size());
  word(0x83AF0000u | (n & 0xFFFF));
  for (const McMetaEntry& e : entries) {
    word(0xA798EC00u | static_cast<uint8_t>(e.kind));
    words(e.words);
  }
  return *this;
}

GraphWriter& GraphWriter::pickle_header(PickleHeader const& h) {
  // The header need not open the stream, so its length and the later patch are relative to this
  // word.
  const size_t start = word_count();
  word(h.magic);
  word(0);  // the length word, set below
  // Two words that shift everything after them; pickle() allows for this when it patches
  // const_extent_pos.
  if (h.identity) words({(0x6449u << 16) | 2u, 0x1D});
  // Section sizes count their own head word: 5 is the head and four values, 7 adds weights_64 and
  // crate_16. If either of those is nonzero, both are written.
  const uint32_t size_words = h.crate_16 != 0 || h.weights_64 != 0 ? 7 : 5;
  word((0x7A53u << 16) | size_words);
  words({h.const_extent_pos, h.vtcm_256, 0, 0});
  if (size_words == 7) words({h.weights_64, h.crate_16});
  // Written on one side of the version section or the other, never both, depending on
  // mem_sizes_after_version.
  auto mem_sizes = [&] {
    word((0x6D4Du << 16) | static_cast<uint32_t>(1 + h.mem_sizes_256.size()));
    words(h.mem_sizes_256);
  };
  if (!h.mem_sizes_256.empty() && !h.mem_sizes_after_version) mem_sizes();
  if (!h.options.empty()) {
    // Padded to whole words, not terminated: four characters fill one word with no zero byte after
    // them, and the size word says 2.
    std::string opt = h.options;
    while (opt.size() % 4 != 0) opt.push_back('\0');
    word((0x704Fu << 16) | static_cast<uint32_t>(1 + opt.size() / 4));
    block(opt.data(), opt.size());
  }
  std::string text = h.version;
  while (text.size() % 4 != 0) text.push_back('\0');
  word((0x7256u << 16) | static_cast<uint32_t>(1 + text.size() / 4));
  block(text.data(), text.size());
  if (!h.mem_sizes_256.empty() && h.mem_sizes_after_version) mem_sizes();
  word(0);  // the version section must end before the header does
  // Counts from the magic word through the closing zero word. It is known only now, hence the
  // placeholder at start + 1.
  const uint32_t length = h.length >= 0 ? static_cast<uint32_t>(h.length) : static_cast<uint32_t>(word_count() - start);
  set_word(start + 1, (h.content_type << 16) | (length & 0xFFFF));
  return *this;
}

// Numbers rise by one with each definition; the caller keeps the returned number for later
// object_ref calls.
uint32_t GraphWriter::define_object() {
  uint32_t number = ++objects_;
  word(kDefinitionBit | number);
  return number;
}

GraphWriter& GraphWriter::object_ref(uint32_t number) { return word(number); }

// Returns the index the key has, or the one it would get if used next. It registers nothing, so
// another new class written first makes the answer stale.
uint32_t GraphWriter::class_index(ClassKind kind, std::string_view key) const {
  ClassTable const& t = table(kind);
  auto it = t.index.find(key);
  return it != t.index.end() ? it->second : t.next;
}

// The first use of a key writes the class word followed by the key string; later uses write the
// class word alone. `make` adds the caller's flag bits to the index.
GraphWriter& GraphWriter::class_word(ClassKind kind, std::string_view key,
                                     std::function<uint32_t(uint32_t)> const& make) {
  ClassTable& t = table(kind);
  auto it = t.index.find(key);
  if (it != t.index.end()) return word(make(it->second));
  uint32_t idx = t.next++;
  t.index.emplace(std::string(key), idx);
  word(make(idx));
  return str(key);
}

// Writes all class names up front: key count, size of the name area in words, the zero-terminated
// names, then `rest` or one zero per key. For {"s4", "op"} the names take 6 bytes, padded to 2
// words, and the result is 2 + 2 + 2 = 6 words.
uint32_t GraphWriter::class_index_body(ClassKind kind, std::vector<std::string> const& keys,
                                       std::vector<uint32_t> const& rest) {
  std::vector<uint8_t> area;
  for (std::string const& k : keys) {
    area.insert(area.end(), k.begin(), k.end());
    area.push_back(0);
  }
  while (area.size() % 4 != 0) area.push_back(0);
  uint32_t w = static_cast<uint32_t>(area.size() / 4);
  size_t start = word_count();
  word(static_cast<uint32_t>(keys.size()));
  word(w);
  bytes_.insert(bytes_.end(), area.begin(), area.end());
  if (rest.empty()) {
    for (size_t i = 0; i < keys.size(); ++i) word(0);
  } else {
    words(rest);
  }
  // Registers the keys in list order, so class_word finds them later and leaves out the string. A
  // repeated key keeps its first index and uses up no new one.
  ClassTable& t = table(kind);
  for (std::string const& k : keys) {
    if (t.index.emplace(k, t.next).second) ++t.next;
  }
  // From here on tensor_record and typical_op_inputs leave out the zero word they otherwise write,
  // so this must precede the records it applies to.
  linked_ = true;
  return static_cast<uint32_t>(word_count() - start);
}

// An unnumbered record returns 0 and does not advance the counter, so the numbers of later tensors
// are unaffected.
uint32_t GraphWriter::tensor_record(std::string_view code, bool numbered) {
  class_word(ClassKind::tensor, code, [&](uint32_t idx) { return idx | (numbered ? 0u : kUnnumberedBit); });
  if (!linked_) word(0);
  return numbered ? ++tensors_ : 0;
}

GraphWriter& GraphWriter::tensor_ref(uint32_t number) { return word(number); }

// The class code carries the rank: {2, 3} is written as class "s2" followed by the words 2 and 3.
uint32_t GraphWriter::shape_tensor(std::vector<uint32_t> const& dims, bool numbered) {
  if (dims.empty() || dims.size() > 5) throw std::invalid_argument("shape tensors have 1 to 5 dims");
  uint32_t n = tensor_record("s" + std::to_string(dims.size()), numbered);
  words(dims);
  return n;
}

// `bits` is the raw pattern of the value; a float has to be passed as its bit representation, not
// converted.
uint32_t GraphWriter::scalar_tensor(std::string_view code, uint32_t bits, bool numbered) {
  uint32_t n = tensor_record(code, numbered);
  word(bits);
  return n;
}

// The class word packs the index in bits 0 to 27, the checkpoint form from bit 28 and the run list
// in bits 30 and 31. Index 5 on list 2 thus gives 0x80000005 plus the form bits.
GraphWriter& GraphWriter::op_record(std::string_view signature, uint64_t op_id, unsigned list, Checkpoints form,
                                    uint32_t gate, uint32_t done) {
  if (list > 3) throw std::invalid_argument("run lists are 0 to 3");
  uint32_t f = static_cast<uint32_t>(form);
  class_word(ClassKind::op, signature, [&](uint32_t idx) {
    if (idx > 0x0FFFFFFFu) throw std::invalid_argument("op class index beyond 28 bits");
    return idx | (f << 28) | (static_cast<uint32_t>(list) << 30);
  });
  u64(op_id);
  // The number of words after the op id must agree with the form bits already written: two, none
  // or one.
  switch (form) {
    case Checkpoints::gate_and_done:
      return words({gate, done});
    case Checkpoints::none:
      return *this;
    case Checkpoints::done_only:
      return word(done);
    case Checkpoints::gate_only:
      return word(gate);
  }
  return *this;
}

// The zero word goes before the references, under the same condition as in tensor_record.
GraphWriter& GraphWriter::typical_op_inputs(std::vector<uint32_t> const& refs) {
  if (!linked_) word(0);
  return words(refs);
}

// Inputs go in the low half and outputs in the high half of one word: three inputs and one output
// give 0x00010003.
GraphWriter& GraphWriter::variadic_op_inputs(std::vector<uint32_t> const& refs, unsigned n_outputs) {
  if (refs.size() > 0xFFFF || n_outputs > 0xFFFF) throw std::invalid_argument("at most 65535 inputs and outputs");
  mark_fields(word_count(), 1);
  word(static_cast<uint32_t>(refs.size()) | (static_cast<uint32_t>(n_outputs) << 16));
  return words(refs);
}

GraphWriter& GraphWriter::allocator_section(uint32_t vtcm_used, std::vector<AllocPool> const& pools,
                                            bool inline_weights) {
  uint32_t n = static_cast<uint32_t>(pools.size());
  // Skips the leading zero word, then covers vtcm_used, the pool count and three words per pool: 8
  // words for two pools.
  mark_fields(word_count() + 1, 2 + 3 * size_t{n});
  words({0, vtcm_used, n});
  for (AllocPool const& p : pools) words({p.size, p.align, p.flags});
  if (inline_weights) {
    // Pool ids start at 1, so id 2 is pools[1]; the first pool never gets inline data. Pools whose
    // low flag byte is not 15, or whose size is zero, are passed over without a check word.
    for (uint32_t id = 2; id <= n; ++id) {
      AllocPool const& p = pools[id - 1];
      if ((p.flags & 0xFF) != 15 || p.size == 0) continue;
      if (p.data.size() > p.size) throw std::invalid_argument("inline data longer than its pool");
      word(alloc_check_word(id));
      std::vector<uint8_t> bytes(p.data);
      // Short data is filled with zeros to the declared pool size, so the stream always holds as
      // many bytes as the pool record says.
      bytes.resize(p.size, 0);
      block(bytes.data(), bytes.size());
    }
  }
  // The closing check word uses the id after the last pool and is written even when no inline data
  // was.
  return word(alloc_check_word(n + 1));
}

GraphWriter& GraphWriter::checkpoint_section(std::vector<uint32_t> const& values) {
  mark_fields(word_count(), 1 + values.size());
  word(static_cast<uint32_t>(values.size()));
  return words(values);
}

GraphWriter& GraphWriter::aux_record(uint16_t tag, std::vector<uint32_t> const& payload) {
  // Marks the payload length, which follows the header word and counts neither of the two.
  mark_fields(word_count() + 1, 1);
  word(aux_header(tag));
  word(static_cast<uint32_t>(payload.size()));
  return words(payload);
}

GraphWriter& GraphWriter::runlist_header(uint32_t total, uint32_t main_count, uint32_t vec_count) {
  mark_fields(word_count(), 3);
  return words({total, main_count, vec_count});
}

GraphWriter& GraphWriter::runlist_attributes(bool preload, std::vector<std::vector<uint32_t>> const& items) {
  // Bit 31 is the preload flag; bit 30 says that items follow and is left clear for an empty list.
  uint32_t a = (preload ? 0x80000000u : 0) | (items.empty() ? 0 : 0x40000000u);
  word(a);
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<uint32_t> item = items[i];
    if (item.empty()) throw std::invalid_argument("an attribute item has at least one word");
    // Bit 31 on an item's last word announces another item. With two one-word items the first gets
    // it and the second does not.
    if (i + 1 < items.size()) item.back() |= 0x80000000u;
    words(item);
  }
  return *this;
}

// The attribute kind sits in the top byte with the count at the bottom: n = 4 gives 0x01000004.
std::vector<uint32_t> slice_attribute(uint32_t n) {
  if (n > 0xFF) throw std::invalid_argument("slice counts are 8 bits");
  return {(1u << 24) | n};
}

// The offset fills bits 1 to 23, right up to the kind at bit 24, and bit 0 is the sense. Offset 5
// with sense true gives 0x0200000B.
std::vector<uint32_t> predicate_attribute(uint32_t offset, bool sense) {
  if (offset >= (1u << 23)) throw std::invalid_argument("predicate offsets are 23 bits");
  return {(2u << 24) | (offset << 1) | (sense ? 1u : 0u)};
}

// Builds one to three parts: a head word, an optional selector index and optional alias words. Bit
// 31 links each word to the next one, so selector_index is held to 24 bits. Four ops with selector
// 7 and no aliases give 0x83010004 followed by 7.
std::vector<uint32_t> switched_attribute(uint16_t n_ops, uint32_t selector_index, uint16_t alias_count,
                                         std::vector<uint32_t> const& aliases, bool force_index) {
  if (selector_index >= (1u << 24)) throw std::invalid_argument("selector indices are 24 bits");
  if ((alias_count == 0) != aliases.empty()) throw std::invalid_argument("alias words go with an alias count");
  std::vector<uint32_t> w{(3u << 24) | n_ops};
  // Index 0 is normally left implicit; force_index writes it out, so both encodings can be
  // produced.
  if (selector_index != 0 || force_index) {
    w[0] |= (1u << 16) | 0x80000000u;
    w.push_back(selector_index);
  }
  if (alias_count != 0) {
    w[0] |= 1u << 23;
    // The word to link is the selector index if one was written, otherwise the head word. The
    // alias words are appended as given and bring their own link bits from alias_words.
    w.back() |= 0x80000000u;
    w.push_back(alias_count);
    w.back() |= 0x80000000u;
    w.insert(w.end(), aliases.begin(), aliases.end());
  }
  return w;
}

// Packs four 6-bit chunks per word from the low end, with bit 31 on every word but the last. {1,
// 2, 3, 4, 5} gives 0x80103081 and 5.
std::vector<uint32_t> alias_words(std::vector<uint8_t> const& chunks) {
  std::vector<uint32_t> w;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i] > 63) throw std::invalid_argument("alias chunks are 6 bits");
    if (i % 4 == 0) w.push_back(0);
    w.back() |= uint32_t{chunks[i]} << (6 * (i % 4));
  }
  // No chunks still yields one zero word, which satisfies switched_attribute's demand for alias
  // words beside a nonzero count.
  if (w.empty()) w.push_back(0);
  for (size_t i = 0; i + 1 < w.size(); ++i) w[i] |= 0x80000000u;
  return w;
}

// Lays out a container: two leading words, the header records, the record table, then the padded
// records. Word 1 and the table are reserved first and filled in once the positions are known.
std::vector<uint8_t> barrel(std::vector<BarrelRecord> const& records,
                            std::vector<std::vector<uint32_t>> const& header_records) {
  std::vector<uint32_t> w = {0x3790FA5Cu, 0};
  for (auto const& r : header_records) w.insert(w.end(), r.begin(), r.end());
  const size_t table = w.size();
  // Three leading words (head, record count, start), a kind and size pair per record, and two
  // words left zero at the end.
  const uint32_t table_words = static_cast<uint32_t>(3 + 2 * records.size() + 2);
  w.resize(table + table_words, 0);
  // Records start on a 16-byte boundary after the table.
  while (w.size() % 4 != 0) w.push_back(0);
  // Counted in 16-byte units. With one record and no header records the table fills words 2 to 8,
  // padding runs to word 12, and start is 3.
  const uint32_t start = static_cast<uint32_t>(w.size() / 4);
  w[table] = (0x6354u << 16) | table_words;
  w[table + 1] = static_cast<uint32_t>(records.size());
  w[table + 2] = start;
  for (size_t i = 0; i < records.size(); ++i) {
    // Sizes round up to 16-byte units, and the table holds no record offsets: a record is found by
    // adding the earlier sizes to start. 20 bytes take 2 units.
    const uint32_t units = static_cast<uint32_t>((records[i].bytes.size() + 15) / 16);
    w[table + 3 + 2 * i] = records[i].kind;
    w[table + 4 + 2 * i] = units;
    const size_t at = w.size();
    w.resize(at + 4 * units, 0);
    if (!records[i].bytes.empty()) std::memcpy(&w[at], records[i].bytes.data(), records[i].bytes.size());
  }
  // The length up to the end of the table, without the padding behind it; 9 in the one-record
  // case.
  w[1] = static_cast<uint32_t>(table + table_words);
  std::vector<uint8_t> out(4 * w.size());
  std::memcpy(out.data(), w.data(), out.size());
  return out;
}

// The size 3 in the head word includes the head word itself.
std::vector<uint32_t> barrel_multi_record(uint32_t size_256) { return {(0x754Du << 16) | 3u, 0, size_256}; }

// An overridden count is masked to 16 bits and leaves the entries alone. The magic shares that
// first word, in the upper half.
std::vector<uint8_t> mc_metadata_blob(std::vector<McBlobEntry> const& entries, int count, uint16_t magic) {
  const uint32_t n = count < 0 ? static_cast<uint32_t>(entries.size()) : static_cast<uint32_t>(count);
  std::vector<uint32_t> w = {(uint32_t{magic} << 16) | (n & 0xFFFFu)};
  for (auto const& e : entries) {
    w.push_back(e.tag);
    w.insert(w.end(), e.words.begin(), e.words.end());
  }
  std::vector<uint8_t> out(4 * w.size());
  std::memcpy(out.data(), w.data(), out.size());
  return out;
}

// Wraps a patch as a barrel: a first record with magic, version, length and checksum, then one
// record per content item with kinds rising from 0x10002. The metadata record can go before or
// after the content items.
std::vector<uint8_t> patch_barrel(PatchSpec const& spec) {
  auto bytes_of = [](std::vector<uint32_t> const& w) {
    std::vector<uint8_t> b(4 * w.size());
    if (!b.empty()) std::memcpy(b.data(), w.data(), b.size());
    return b;
  };
  std::vector<BarrelRecord> records;
  records.push_back({0x10001, bytes_of({spec.magic, (spec.version << 16) | spec.length, spec.checksum})});
  auto metadata_blob = [&] {
    // A negative core count leaves the record out; zero still writes one, with no entries.
    if (spec.tesk_cores < 0) return;
    GraphWriter m;
    std::vector<GraphWriter::McMetaEntry> entries;
    for (int i = 0; i < spec.tesk_cores; ++i) entries.push_back({'O', {static_cast<uint32_t>(i), 0}});
    m.mc_metadata(entries);
    records.push_back({0xFFFFF0, m.bytes()});
  };
  if (!spec.metadata_blob_last) metadata_blob();
  for (size_t i = 0; i < spec.records.size(); ++i)
    records.push_back({static_cast<uint32_t>(0x10002 + i), bytes_of(spec.records[i])});
  if (spec.metadata_blob_last) metadata_blob();
  std::vector<uint8_t> out = barrel(records);
  // The metadata record is left out of this count although barrel() counted it: two content
  // records plus metadata are written as 4 and patched to 3. The fixed byte position works because
  // no header records are passed.
  const uint32_t n = spec.count >= 0 ? static_cast<uint32_t>(spec.count) : static_cast<uint32_t>(1 + spec.records.size());
  std::memcpy(&out[12], &n, 4);  // the content count, word 1 of the table at word 2
  return out;
}

// The second word is the payload length in bytes, 12 per triple. The index shares a word with the
// type at bit 26, so it has to stay below 2^26: index 5 with type 1 gives 0x04000005.
std::vector<uint32_t> quant_update_record(std::vector<PatchTriple> const& triples) {
  std::vector<uint32_t> w = {0x7551u, static_cast<uint32_t>(12 * triples.size())};
  for (PatchTriple const& t : triples) {
    uint32_t step;
    // Copies the four bytes of the step unchanged instead of converting the value.
    std::memcpy(&step, &t.step, 4);
    w.insert(w.end(), {t.index | (t.type << 26), static_cast<uint32_t>(t.offset), step});
  }
  return w;
}

// The size word holds the exact byte count while the data is zero-filled to whole words: five
// bytes are recorded as 5 and take two words.
std::vector<uint32_t> pool_update_record(uint32_t k, std::vector<uint8_t> const& data) {
  std::vector<uint32_t> w = {0x7043u, k, 0, static_cast<uint32_t>(data.size())};
  const size_t at = w.size();
  w.resize(at + (data.size() + 3) / 4, 0);
  if (!data.empty()) std::memcpy(&w[at], data.data(), data.size());
  return w;
}

std::vector<uint8_t> pickle(PickleSpec const& spec) {
  GraphWriter w;
  GraphWriter::PickleHeader h = spec.header;
  const bool automatic = spec.auto_extent && !spec.weights.empty();
  // Has to be set before the header is written, because a nonzero value makes that section two
  // words longer. 100 bytes of weights round up to 2 units of 64.
  if (automatic) h.weights_64 = static_cast<uint32_t>((spec.weights.size() + 63) / 64);
  w.pickle_header(h);
  for (auto const& [tag, payload] : spec.aux) w.aux_record(tag, payload);
  w.aux_end();
  w.allocator_section(0, spec.pools, false);
  const size_t at = w.word_count();
  if (!spec.weights.empty()) w.block(spec.weights.data(), spec.weights.size());
  // The weights' position is known only after everything before them is written, so it is patched
  // in. It sits at word 3, or at 5 behind the two identity words.
  if (automatic) w.set_word(spec.header.identity ? 5 : 3, static_cast<uint32_t>(at));
  return w.bytes();
}

// Like write_gpe_blob it lays out the sections before the pickles, but here the pickles start on
// 16-byte boundaries. The layout is computed first, since the entries store pickle offsets.
std::vector<uint8_t> gpe_program(std::vector<GpeSection> const& sections,
                                 std::vector<std::vector<uint8_t>> const& pickles, uint32_t version) {
  std::vector<uint32_t> w = {0x47504500u, version, 0};  // the root id
  if (version == 2) w.push_back(0);                      // the header flags
  w.push_back(static_cast<uint32_t>(sections.size()));
  const size_t table = w.size();
  w.resize(table + sections.size(), 0);
  // Must agree with the insertions below: seven words through the k1 count, the k2 count, both
  // lists, and one trailing zero, or two for kind 2. Two keys in each list with kind 1 make 13.
  auto entry_words = [](GpeEntry const& e) { return 7 + e.k1.size() + 1 + e.k2.size() + (e.kind == 2 ? 2 : 1); };
  size_t end = w.size();
  for (GpeSection const& s : sections) {
    end += 2;
    for (GpeEntry const& e : s.entries) end += entry_words(e);
  }
  // Pickle offsets: after the sections, each on a 16-byte boundary.
  std::vector<uint64_t> at;
  // Rounds up to 16 bytes: 30 words are 120 bytes, so the first pickle starts at 128.
  size_t bytes = (4 * end + 15) / 16 * 16;
  for (auto const& p : pickles) {
    at.push_back(bytes);
    bytes += (p.size() + 15) / 16 * 16;
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    GpeSection const& s = sections[i];
    // w.size() is read before the section's first word is pushed, so it is the section's own
    // start.
    w[table + i] = s.offset >= 0 ? static_cast<uint32_t>(s.offset) : static_cast<uint32_t>(4 * w.size());
    w.push_back(s.flag);
    w.push_back(static_cast<uint32_t>(s.entries.size()));
    for (GpeEntry const& e : s.entries) {
      uint64_t off = e.offset, size = e.size;
      if (e.pickle >= 0) {
        // at() throws for an index past the last pickle; a negative index keeps the entry's
        // explicit offset and size.
        off = at.at(static_cast<size_t>(e.pickle));
        size = pickles[static_cast<size_t>(e.pickle)].size();
      }
      w.insert(w.end(), {0u, static_cast<uint32_t>(off), static_cast<uint32_t>(off >> 32), static_cast<uint32_t>(size),
                         static_cast<uint32_t>(size >> 32), e.kind, static_cast<uint32_t>(e.k1.size())});
      w.insert(w.end(), e.k1.begin(), e.k1.end());
      w.push_back(static_cast<uint32_t>(e.k2.size()));
      w.insert(w.end(), e.k2.begin(), e.k2.end());
      w.insert(w.end(), e.kind == 2 ? 2 : 1, 0u);
    }
  }
  // Filled with zeros, so the gaps between pickles have defined content.
  std::vector<uint8_t> out(bytes, 0);
  std::memcpy(out.data(), w.data(), 4 * w.size());
  for (size_t i = 0; i < pickles.size(); ++i) std::memcpy(out.data() + at[i], pickles[i].data(), pickles[i].size());
  return out;
}

// Holds the id in the low half and the negated id + 1 in the high half: x = 2 gives 0xFFFD0002.
uint32_t alloc_check_word(uint32_t x) { return ((0u - (x + 1)) << 16) ^ x; }

// A clear bit 0 is what marks a plain offset, so an odd one would be read as another form.
BlockList& BlockList::offset(uint32_t off) {
  if (off & 1) throw std::invalid_argument("block offsets are even");
  return word(off);
}

// Shares the low bits 01 with short_select. The count stays below 2^20, which leaves the pool bits
// from 22 up at zero and so tells the two apart.
BlockList& BlockList::markers(uint32_t c) {
  if (c == 0 || c >= (1u << 20)) throw std::invalid_argument("1 to 2^20 - 1 markers");
  return word((c << 2) | 1);
}

// Pool 0 is refused because the word would read as markers. The offset is stored in units of 256:
// pool 2 at 512 gives 0x00800009.
BlockList& BlockList::short_select(uint32_t pool, uint32_t off) {
  if (pool == 0 || pool >= 1024 || off % 256 != 0 || off >= (1u << 28))
    throw std::invalid_argument("short select: pool 1..1023, offset a multiple of 256 below 2^28");
  return word((pool << 22) | ((off / 256) << 2) | 1);
}

// Takes any pool or offset that short_select cannot hold, at the cost of a second word. Pool 0 is
// refused because its first word, 3, opens a stride run.
BlockList& BlockList::long_select(uint32_t pool, uint32_t off) {
  if (pool == 0 || pool >= (1u << 29)) throw std::invalid_argument("long select: pool 1..2^29 - 1");
  word((pool << 3) | 3);
  return word(off);
}

// The second word holds the scale flag in bit 31, the count in bits 16 to 30 and a signed 16-bit
// stride. Count 3 with a scaled stride of 128 gives 0x80030002.
BlockList& BlockList::stride_run(uint32_t count, int32_t stride, bool scaled) {
  if (count >= 0x8000) throw std::invalid_argument("stride run: count below 2^15");
  int32_t field = scaled ? stride / 64 : stride;
  if (field < -32768 || field > 32767 || (scaled && stride % 64 != 0))
    throw std::invalid_argument("stride run: stride does not fit");
  word(3);
  return word((scaled ? 0x80000000u : 0u) | (count << 16) | (static_cast<uint32_t>(field) & 0xFFFF));
}

// The head word holds two 12-bit block numbers and the extra words hold whole ones: 0, 1, 2 and 3
// extra words give 2, 4, 7 and 10 blocks.
uint32_t vtcm_list_capacity(uint32_t extra_words) { return 2 + (32 * extra_words) / 12; }

BlockList& BlockList::vtcm_list(std::vector<uint32_t> const& blocks) {
  uint32_t e = 0;
  while (e < 16 && vtcm_list_capacity(e) < blocks.size()) ++e;
  // The stream stores the number of extra words, not of blocks, so the count must match a capacity
  // exactly; 3, 5 and 6 are refused. So are 0 and 1, which is why blocks[0] and blocks[1] can be
  // read below.
  if (e == 16 || vtcm_list_capacity(e) != blocks.size()) throw std::invalid_argument("vtcm list: count not encodable");
  for (uint32_t b : blocks)
    if (b >= 4096) throw std::invalid_argument("vtcm list: block number above 12 bits");
  word(7 | (e << 4) | (blocks[0] << 8) | (blocks[1] << 20));
  std::vector<uint32_t> extra(e, 0);
  for (size_t j = 2; j < blocks.size(); ++j) {
    size_t bit = 12 * (j - 2);
    // Widened to 64 bits because a number can straddle two words: the fifth block starts at bit
    // 24, putting 8 bits in one word and 4 in the next.
    uint64_t v = uint64_t{blocks[j]} << (bit % 32);
    extra[bit / 32] |= static_cast<uint32_t>(v);
    if (v >> 32) extra[bit / 32 + 1] |= static_cast<uint32_t>(v >> 32);
  }
  for (uint32_t w : extra) word(w);
  return *this;
}

// The last value rides in the upper half of the head word and the others pair up, hence the odd
// count. Five values take two data words. Code 0 in the head means that a reference word follows
// and carries the real code, so code 0 is allowed only with ref_word.
BlockList& BlockList::halfword_group(uint32_t code, std::vector<uint16_t> const& values, bool ref_word,
                                     uint32_t ref) {
  if (values.size() < 3 || values.size() % 2 == 0 || code > 7 || (!ref_word && code == 0) || ref % 256 != 0)
    throw std::invalid_argument("halfword group: odd count of at least 3, code 1..7, ref a multiple of 256");
  uint32_t data_words = static_cast<uint32_t>(values.size() / 2);
  uint32_t m = data_words + (ref_word ? 1 : 0);
  if (m > 128) throw std::invalid_argument("halfword group: at most 128 words");
  // The word count is stored less one in the 7 bits from bit 9, which is why 128 is the limit.
  word(0xF | ((ref_word ? 0u : code) << 6) | ((m - 1) << 9) | (uint32_t{values.back()} << 16));
  // The code fits below the reference because ref is a multiple of 256.
  if (ref_word) word(ref | code);
  for (uint32_t i = 0; i < data_words; ++i) word(values[2 * i] | (uint32_t{values[2 * i + 1]} << 16));
  return *this;
}

uint32_t GraphWriter::word_at(size_t index) const {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(bytes_.at(index * 4 + i)) << (8 * i);
  return w;
}

// Overwrites existing words and cannot extend the stream; at() throws past the end.
void GraphWriter::set_word(size_t index, uint32_t w) {
  for (int i = 0; i < 4; ++i) bytes_.at(index * 4 + i) = static_cast<uint8_t>(w >> (8 * i));
}

// Every record is four words and the total length is counted in units of 16 words. One header
// record, one extent and one mempool take 12 words; a name adds 12, and 24 rounds up to 2 units.
std::vector<uint32_t> const_extent_words(CeDescriptor const& d) {
  if (d.header_records == 0 || d.header_records > 255) throw std::invalid_argument("1 to 255 header records");
  if (!d.name.empty() && (d.name.size() != 45 || d.name.back() != '>'))
    throw std::invalid_argument("a descriptor name is 45 bytes ending in '>'");
  size_t records = 4 * (d.header_records + d.extents.size() + d.mempools.size());
  size_t need = records + (d.name.empty() ? 0 : 12);
  unsigned units = d.length_units != 0 ? d.length_units : static_cast<unsigned>((need + 15) / 16);
  size_t total = size_t{units} * 16;
  // An overridden length may be shorter than the records. The buffer still has room for all of
  // them, while word 1 states the shorter length.
  std::vector<uint32_t> w(total > records ? total : records, 0);
  w[0] = kCeMagic;
  w[1] = (static_cast<uint32_t>(d.header_records) << 24) | (units & 0xFFFFFFu);
  w[2] = static_cast<uint32_t>(d.extents.size());
  w[3] = static_cast<uint32_t>(d.mempools.size());
  // Extents start after all header records; words of those records beyond the first four stay
  // zero.
  size_t i = 4 * d.header_records;
  for (CeExtent const& e : d.extents) {
    w[i++] = (e.align_log2 & 0xFFu) | ((e.flags & 0xFFu) << 8);
    w[i++] = e.offset_units;
    w[i++] = e.size_units;
    w[i++] = 0;
  }
  for (CeMempool const& m : d.mempools) {
    w[i++] = m.pool_id;
    w[i++] = m.extent_id;
    w[i++] = m.offset_units;
    w[i++] = m.size_units;
  }
  if (!d.name.empty() && total >= 12) {
    // The name's first 44 bytes, then the trailer word, whose first byte is the closing '>'.
    std::memcpy(reinterpret_cast<char*>(&w[total - 12]), d.name.data(), 44);
    w[total - 1] = kCeTrailer;
  }
  return w;
}

// Cuts the tag to 43 characters and fills with dots, giving 1 + 43 + 1 = 45 bytes, the one length
// const_extent_words accepts for a name.
std::string const_extent_name(std::string_view tag) {
  std::string n = "<";
  n.append(tag.substr(0, 43));
  while (n.size() < 44) n.push_back('.');
  n.push_back('>');
  return n;
}

}  // namespace zp_test

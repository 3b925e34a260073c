#include "tests/support/graph_writer.h"

#include <cstring>
#include <stdexcept>

namespace zp_test {
namespace {

constexpr uint32_t kDefinitionBit = 0x80000000u;
constexpr uint32_t kUnnumberedBit = 0x80000000u;
constexpr uint32_t kCeMagic = 0x71C43C9Bu;
constexpr uint32_t kCeTrailer = 0xEBBE003Eu;

}  // namespace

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

GraphWriter& GraphWriter::u64(uint64_t v) {
  word(static_cast<uint32_t>(v));
  return word(static_cast<uint32_t>(v >> 32));
}

GraphWriter& GraphWriter::block(void const* data, size_t n) {
  uint8_t const* p = static_cast<uint8_t const*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
  while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  return *this;
}

GraphWriter& GraphWriter::counted_block(void const* data, size_t n) {
  word(static_cast<uint32_t>(n));
  return block(data, n);
}

uint32_t GraphWriter::define_object() {
  uint32_t number = ++objects_;
  word(kDefinitionBit | number);
  return number;
}

GraphWriter& GraphWriter::object_ref(uint32_t number) { return word(number); }

uint32_t GraphWriter::class_index(ClassKind kind, std::string_view key) const {
  ClassTable const& t = table(kind);
  auto it = t.index.find(key);
  return it != t.index.end() ? it->second : t.next;
}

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
  ClassTable& t = table(kind);
  for (std::string const& k : keys) {
    if (t.index.emplace(k, t.next).second) ++t.next;
  }
  linked_ = true;
  return static_cast<uint32_t>(word_count() - start);
}

uint32_t GraphWriter::tensor_record(std::string_view code, bool numbered) {
  class_word(ClassKind::tensor, code, [&](uint32_t idx) { return idx | (numbered ? 0u : kUnnumberedBit); });
  if (!linked_) word(0);
  return numbered ? ++tensors_ : 0;
}

GraphWriter& GraphWriter::tensor_ref(uint32_t number) { return word(number); }

uint32_t GraphWriter::shape_tensor(std::vector<uint32_t> const& dims, bool numbered) {
  if (dims.empty() || dims.size() > 5) throw std::invalid_argument("shape tensors have 1 to 5 dims");
  uint32_t n = tensor_record("s" + std::to_string(dims.size()), numbered);
  words(dims);
  return n;
}

uint32_t GraphWriter::scalar_tensor(std::string_view code, uint32_t bits, bool numbered) {
  uint32_t n = tensor_record(code, numbered);
  word(bits);
  return n;
}

GraphWriter& GraphWriter::op_record(std::string_view signature, uint64_t op_id, unsigned list, Checkpoints form,
                                    uint32_t gate, uint32_t done) {
  if (list > 3) throw std::invalid_argument("run lists are 0 to 3");
  uint32_t f = static_cast<uint32_t>(form);
  class_word(ClassKind::op, signature, [&](uint32_t idx) {
    if (idx > 0x0FFFFFFFu) throw std::invalid_argument("op class index beyond 28 bits");
    return idx | (f << 28) | (static_cast<uint32_t>(list) << 30);
  });
  u64(op_id);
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

GraphWriter& GraphWriter::typical_op_inputs(std::vector<uint32_t> const& refs) {
  if (!linked_) word(0);
  return words(refs);
}

GraphWriter& GraphWriter::variadic_op_inputs(std::vector<uint32_t> const& refs, unsigned n_outputs) {
  if (refs.size() > 0xFFFF || n_outputs > 0xFFFF) throw std::invalid_argument("at most 65535 inputs and outputs");
  word(static_cast<uint32_t>(refs.size()) | (static_cast<uint32_t>(n_outputs) << 16));
  return words(refs);
}

uint32_t GraphWriter::word_at(size_t index) const {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(bytes_.at(index * 4 + i)) << (8 * i);
  return w;
}

void GraphWriter::set_word(size_t index, uint32_t w) {
  for (int i = 0; i < 4; ++i) bytes_.at(index * 4 + i) = static_cast<uint8_t>(w >> (8 * i));
}

std::vector<uint32_t> const_extent_words(CeDescriptor const& d) {
  if (d.header_records == 0 || d.header_records > 255) throw std::invalid_argument("1 to 255 header records");
  if (!d.name.empty() && (d.name.size() != 45 || d.name.back() != '>'))
    throw std::invalid_argument("a descriptor name is 45 bytes ending in '>'");
  size_t records = 4 * (d.header_records + d.extents.size() + d.mempools.size());
  size_t need = records + (d.name.empty() ? 0 : 12);
  unsigned units = d.length_units != 0 ? d.length_units : static_cast<unsigned>((need + 15) / 16);
  size_t total = size_t{units} * 16;
  std::vector<uint32_t> w(total > records ? total : records, 0);
  w[0] = kCeMagic;
  w[1] = (static_cast<uint32_t>(d.header_records) << 24) | (units & 0xFFFFFFu);
  w[2] = static_cast<uint32_t>(d.extents.size());
  w[3] = static_cast<uint32_t>(d.mempools.size());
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

std::string const_extent_name(std::string_view tag) {
  std::string n = "<";
  n.append(tag.substr(0, 43));
  while (n.size() < 44) n.push_back('.');
  n.push_back('>');
  return n;
}

}  // namespace zp_test

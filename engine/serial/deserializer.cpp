/*
 * Reads the tables that the rest of a serialized graph refers to, namely op and tensor classes,
 * const-extent descriptors and their names, and sizes the tensor and block-table lists. The
 * aux-data readers work at the cursor inherited from Deserz, and a record that is accepted leaves
 * the cursor just behind its body. Descriptors may also be reached by a 64-bit address;
 * load_header then supplies the words, and the same table check serves both routes. The storage of
 * the tensor list outlives the reader: the destructor hands it to a process-wide store from which
 * reserve_tensor_list of a later reader can take it.
 */
#include "engine/serial/deserializer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/serial/graph_link.h"
#include "engine/serial/retained.h"
#include "engine/serial/serial_log.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "deserialize.cc";
constexpr uint32_t kBadHeaderWord = 0xBADC0DEu;
// Two 64-byte length units, so a descriptor of one or two units needs no second copy in
// load_header.
constexpr unsigned kHeaderCopyBytes = 128;
constexpr unsigned kMaxHeaderUnits = 64;
constexpr unsigned kHeaderAttempts = 4;
// Counted in words. auxdata_class_index allocates one word more, which holds a zero behind the
// buffered text.
constexpr unsigned kClassIndexBuffer = 256;

// The copy through memcpy allows any alignment of p, which a cast to a word pointer would not.
uint32_t word_at(char const* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

char const* as_pointer(uint64_t address) {
  return reinterpret_cast<char const*>(static_cast<uintptr_t>(address));
}

}  // namespace

// The reader passes itself as the cursor's owner. Without a graph no crate is set here, so
// set_graph has to supply one before objects are placed in it.
Deserializer::Deserializer(char const* buf, unsigned len, Graph* g) : Deserz(this, buf, len, g) {
  if (g != nullptr) dcrate.crate = graph_crate(*g);
  initial_l2fetch();
}

namespace {

// Leaked on purpose, as the crate's blocks are: a graph may go after the library's statics.
Retained<std::vector<Tensor*>>& retained_tensor_lists() {
  static auto* r = new Retained<std::vector<Tensor*>>;
  return *r;
}

}  // namespace

Deserializer::~Deserializer() {
  // A list that never had storage has nothing worth keeping.
  if (tensor_list.capacity() == 0) return;
  tensor_list.clear();
  try {
    // clear() kept the capacity, and that capacity in bytes is the size under which the store
    // files the list. An exception must not leave a destructor, as that would end the process,
    // hence the catch.
    retained_tensor_lists().give(tensor_list, tensor_list.capacity() * sizeof(Tensor*));
  } catch (...) {
    // A mutex that cannot be locked: the list goes back to the heap.
  }
}

void Deserializer::reserve_tensor_list(size_t more) {
  const size_t need = tensor_list.size() + more;
  if (tensor_list.capacity() >= need) return;
  std::vector<Tensor*> kept;
  // A kept list's capacity is at least what it was given for: the entries fit without a move.
  if (need <= kRetainedBudget / sizeof(Tensor*) && retained_tensor_lists().take(need * sizeof(Tensor*), kept) &&
      kept.capacity() >= need) {
    kept.assign(tensor_list.begin(), tensor_list.end());
    tensor_list.swap(kept);
    return;
  }
  // Reached when the request is over the budget or no kept list fits. The entries already present
  // are preserved here too.
  tensor_list.reserve(need);
}

void Deserializer::set_graph(Graph& g) {
  graph = &g;
  dcrate.crate = graph_crate(g);
}

// Checks a descriptor header at p and copies its table, with available counted in words; an empty
// result means it was refused. The copy holds only the table's own words, not the rest of the
// descriptor, so the name in the trailer has to be read from the source bytes.
std::vector<uint32_t> Deserializer::const_extent_table_from(char const* p, uint64_t available) const {
  if (available < 8) return {};
  uint32_t w0 = word_at(p), w1 = word_at(p + 4), w2 = word_at(p + 8), w3 = word_at(p + 12);
  // The top byte of w1 is the header count h, so this comparison also refuses h = 0.
  if (w0 != CONST_EXTENT_DESC_MAGIC || w1 <= 0xFFFFFFu) return {};
  uint64_t len_units = w1 & 0xFFFFFFu;
  uint64_t h = w1 >> 24, e = w2 & 0xFFFFFFu, m = w3 & 0xFFFFFFu;
  // Each counted item takes four words: h = 1, e = 4 and m = 1 give 24 words. The counts have at
  // most 24 bits, so the 64-bit sum cannot overflow.
  uint64_t w = 4 * (h + e + m);
  // The length is in units of 16 words, so a table of 24 words needs len_units of at least 2. The
  // table must also fit in the words that are there.
  if (len_units == 0 || w > 16 * len_units || (m == 0 && e != 0) || w > available) return {};
  std::vector<uint32_t> table(static_cast<size_t>(w));
  std::memcpy(table.data(), p, static_cast<size_t>(w) * 4);
  return table;
}

std::vector<uint32_t> Deserializer::extract_const_extent_table(unsigned word_index) const {
  uint64_t base_words = stream_base / 4;
  if (word_index < base_words) return {};
  // The index counts from the start of the whole graph, while the buffer may begin at stream_base:
  // with stream_base 64, index 20 is word 4 of the buffer.
  uint64_t rel = word_index - base_words;
  uint64_t total = static_cast<uint64_t>(buffer_end_ - buffer_start_) / 4;
  if (rel >= total) return {};
  return const_extent_table_from(buffer_start_ + rel * 4, total - rel);
}

std::vector<uint32_t> Deserializer::extract_const_extent_table(uint64_t address, uint64_t size) const {
  if (size < 32) return {};
  LoadedDescHeader h = load_header(address);
  uint64_t available = size / 4;
  // For a copied header the bound is the smaller of the caller's size and the words copied, since
  // reading on would leave the copy.
  if (h.owned) available = std::min<uint64_t>(available, h.words_available);
  return const_extent_table_from(reinterpret_cast<char const*>(h.words), available);
}

bool Deserializer::extract_const_extent_data(uint64_t offset, unsigned len, void* dst, DMA_Manager* dma) const {
  (void)dma;
  if (offset < stream_base) return false;
  uint64_t rel = offset - stream_base;
  uint64_t total = static_cast<uint64_t>(buffer_end_ - buffer_start_);
  // The first test keeps total - rel from wrapping, and comparing len with the remainder avoids an
  // overflowing sum. With total 100 and rel 96, a len of 8 exceeds the remaining 4 and is refused.
  if (rel > total || len > total - rel) return false;
  deser_copy(dst, buffer_start_ + rel, len);
  return true;
}

bool Deserializer::extract_const_extent_data(uint64_t offset, unsigned len, void* dst, uint64_t base,
                                             uint64_t limit) const {
  if (offset > limit || len > limit - offset) return false;
  deser_far_memcpy(reinterpret_cast<uintptr_t>(dst), base + offset, len);
  return true;
}

// Addresses below 4 GiB are used in place, so that memory must outlive the result; others are
// copied under one lock shared by all readers. When every attempt fails the last copy is still
// returned, so callers have to test the magic themselves.
LoadedDescHeader Deserializer::load_header(uint64_t address) const {
  LoadedDescHeader h;
  if ((address >> 32) == 0) {
    h.words = reinterpret_cast<uint32_t const*>(as_pointer(address));
    return h;
  }
  static std::mutex header_mutex;
  std::lock_guard<std::mutex> lock(header_mutex);
  unsigned avail = 0;
  std::unique_ptr<uint32_t[]> buf;
  for (unsigned attempts = 0; attempts < kHeaderAttempts;) {
    avail = kHeaderCopyBytes / 4;
    buf.reset(new uint32_t[avail]());
    deser_far_memcpy(reinterpret_cast<uintptr_t>(buf.get()), address, kHeaderCopyBytes);
    unsigned units = buf[1] & 0xFFFFFFu;
    // The length comes from the copied data and sizes the next allocation, so it is capped first:
    // 65 units would be 4160 bytes, over the 4096 allowed. The magic is overwritten so that
    // callers testing it refuse the copy.
    if (units > kMaxHeaderUnits) {
      SLOG_ERROR("g[%lu] n_attempts=%u desc_len_words=%u at 0x%012llx, must be <= %u", graph_id(graph), attempts,
                 units * 16, static_cast<unsigned long long>(address), kMaxHeaderUnits * 16);
      buf[0] = kBadHeaderWord;
      ++attempts;
      continue;
    }
    if (units > 2) {
      avail = units * 16;
      // The larger copy starts again at the descriptor's first byte, so the magic tested below
      // comes from this second read.
      buf.reset(new uint32_t[avail]());
      deser_far_memcpy(reinterpret_cast<uintptr_t>(buf.get()), address, units * 64);
    }
    // Stop at a good magic whatever the log level.
    if (buf[0] == CONST_EXTENT_DESC_MAGIC) {
      SLOG_INFO("g[%lu] n_attempts=%u desc_len_words=%u", graph_id(graph), attempts, units * 16);
      break;
    }
    ++attempts;
  }
  h.words = buf.get();
  h.owned = true;
  h.words_available = avail;
  // Moving the owner does not move the allocation, so h.words, set above, stays valid.
  h.storage = std::move(buf);
  return h;
}

std::string Deserializer::name_from_trailer(char const* p, uint64_t desc_bytes) const {
  // A descriptor shorter than the name field cannot carry one.
  if (desc_bytes >= 48 && word_at(p + desc_bytes - 4) == kConstExtentNameTrailer)
    return std::string(p + desc_bytes - 48, kConstExtentNameBytes);
  SLOG_WARN("No hash present at the end of the descriptor (position %llu); using name <no-hash>",
            static_cast<unsigned long long>(desc_bytes));
  return "<no-hash>";
}

std::string Deserializer::get_name(uint64_t address, uint64_t size) const {
  if (address == 0) {
    SLOG_ERROR("nullptr passed to locate_name_offset");
    throw std::runtime_error("can't read hash from buffer");
  }
  // A near buffer is read in place; this image's caches are coherent, so there
  // is nothing to invalidate first.
  LoadedDescHeader h = load_header(address);
  // An in-place header reports 0 words available, so the caller's size stands in for it.
  uint64_t have = h.owned ? uint64_t{h.words_available} * 4 : size;
  char const* p = reinterpret_cast<char const*>(h.words);
  if (have < 8 || size < 8 || word_at(p) != CONST_EXTENT_DESC_MAGIC) {
    SLOG_ERROR("buffer in locate_name_offset does not start with CONST_EXTENT_DESC_MAGIC; bad buffer.");
    throw std::runtime_error("can't read hash from buffer");
  }
  uint64_t t = uint64_t{word_at(p + 4) & 0xFFFFFFu} * 64;
  // The length must fit both the caller's buffer and the words actually held, because the trailer
  // is read at the very end of the descriptor.
  if (t > size || t > have) {
    SLOG_ERROR("invalid description length %llu, longer than buffer size %llu; no name extracted",
               static_cast<unsigned long long>(t), static_cast<unsigned long long>(size));
    throw std::runtime_error("can't read hash from buffer");
  }
  return name_from_trailer(p, t);
}

void Deserializer::store_named_weight_bufs(std::vector<ormand_nn_wide_iovec_t const*> const& bufs) {
  for (ormand_nn_wide_iovec_t const* b : bufs) {
    if (b == nullptr) continue;
    std::string name = get_name(b->address, b->length);
    // A later buffer with the same name replaces the earlier entry. If get_name throws, the
    // entries stored before it remain.
    named_weight_bufs[name] = NamedWeightBuf{b->address, b->length};
    SLOG_VERBOSE("g[%lu] named_weight_bufs[%s] = {%llx, %llu}", graph_id(graph), name.c_str(),
                 static_cast<unsigned long long>(b->address), static_cast<unsigned long long>(b->length));
  }
}

int Deserializer::extract_const_extent_name(unsigned nwords, std::string& name) const {
  uint64_t nbytes = uint64_t{nwords} * 4;
  // The trailer word is the record's last and the name starts 48 bytes before the end: for 32
  // words, at bytes 124 and 80. The bounds are tested first so that the trailer read stays inside
  // the buffer.
  if (nbytes < 48 || nbytes > bytes_left() || word_at(cursor_ + nbytes - 4) != kConstExtentNameTrailer) {
    SLOG_ERROR("KS deserialization failed, check const_extent_descriptor format, no hash present, posn %llu",
               static_cast<unsigned long long>(stream_base + offset()));
    return -1;
  }
  name.assign(cursor_ + nbytes - 48, kConstExtentNameBytes);
  return 0;
}

int Deserializer::auxdata_read_const_extent_descriptor(unsigned nwords) {
  unsigned long long posn = (stream_base + offset()) & ~3ull;
  // The descriptor is the record's body: it must lie within the record and the buffer.
  uint64_t nbytes = uint64_t{nwords} * 4;
  std::vector<uint32_t> t;
  if (nbytes <= bytes_left()) t = const_extent_table_from(cursor_, nwords);
  if (t.empty()) {
    SLOG_ERROR("KS deserialization failed, check const_extent_descriptor format, posn %llu", posn);
    return -1;
  }
  ConstExtentDesc desc(std::move(t));
  if (!desc.validate()) {
    SLOG_ERROR("KS deserialization failed, check const_extent_descriptor format, posn %llu", posn);
    return -1;
  }
  std::string name;
  if (extract_const_extent_name(nwords, name) != 0) {
    SLOG_ERROR("KS deserialization failed, check const_extent_descriptor format, failed to extract name. Posn %llu",
               posn);
    return -1;
  }
  desc.set_name(name);
  bool demand_paged = desc.num_extents() >= 1 && (desc.extent(1).flags & kExtentDemandPaged) != 0;
  // Stored as a copy, which must happen before the move below empties desc.
  if (demand_paged) const_extent_descs[kDemandPagedWeightsKey] = desc;
  const_extent_descs[name] = std::move(desc);
  // The cursor moves only now; the steps above merely look ahead, which is what leaves it in place
  // on each -1 return.
  deserialize_skip_words(nwords);
  SLOG_VERBOSE("g[%lu] %s", graph_id(graph), name.c_str());
  return 0;
}

void Deserializer::auxdata_temparr_sizes(unsigned nwords) {
  if (nwords == 0) return;
  uint32_t w[8] = {};
  unsigned n = std::min(nwords, 8u);
  // Words that a short record lacks stay zero and read as "no size given"; words past the eighth
  // are skipped.
  for (unsigned i = 0; i < n; ++i) w[i] = deserialize_uint32();
  if (nwords > n) deserialize_skip_words(nwords - n);
  // No table can hold more entries than the stream has words.
  uint32_t limit = static_cast<uint32_t>((buffer_end_ - buffer_start_) / 4);
  // Tensors are appended, so only capacity is set aside, whereas block tables are reached by slot
  // index and need real, null entries.
  if (w[0] != 0) tensor_list.reserve(std::min(w[0], limit));
  // w[1] sizes the object table, which needs no reservation.
  if (w[2] != 0) blocktable_list.resize(std::min(w[2], limit), nullptr);
}

void Deserializer::auxdata_class_index(unsigned nwords, bool tensors) {
  char const* bad = tensors ? "bad Ct Aux Data" : "bad Co Aux Data";
  // With the flag at 0, read_tensor_record skips one extra word after each class word; setting it
  // stops that.
  class_index_flag = 1;
  uint32_t buf[kClassIndexBuffer + 1];
  unsigned nbuf = std::min(nwords, kClassIndexBuffer);
  for (unsigned i = 0; i < nbuf; ++i) buf[i] = deserialize_uint32();
  buf[nbuf] = 0;
  // Words of the record not yet read. Both the refusal and the normal end skip them, so the cursor
  // still lands behind the record.
  uint64_t left = nwords - nbuf;
  if (nwords <= 1) {
    SLOG_ERROR("%s: Aux Data must be at least 2 words long", bad);
    throw std::runtime_error("Aux Data must be at least 2 words long");
  }
  uint64_t n = buf[0], w = buf[1], nw = nwords;
  bool table_empty = tensors ? tensor_class_table.empty() : op_class_table.empty();
  // A key takes at least two bytes, a character and its zero, so n keys need (n + 1) / 2 words.
  // For n = 3 that is 2 words, and with the 2 leading words and n more the record needs at least
  // 7. A second table of the same kind is refused.
  bool valid = nw > n && n + (n + 1) / 2 + 2 <= nw && (n + 1) / 2 <= w && w + 2 + n <= nw && table_empty;
  if (!valid) {
    set_error_text(bad);
    skip_bytes(left * 4);
    return;
  }
  uint64_t limit = static_cast<uint64_t>(buffer_end_ - buffer_start_) / 4;
  if (tensors) {
    tensor_class_table.reserve(static_cast<size_t>(std::min(n, limit)));
  } else {
    op_class_table.reserve(static_cast<size_t>(std::min(n, limit)));
  }

  char* bytes = reinterpret_cast<char*>(buf);
  // The keys start at byte 8, behind the two count words.
  size_t pos = 8, end = size_t{nbuf} * 4;
  uint64_t taken = 0;
  bool refilled = false;
  while (taken < n) {
    size_t len = strnlen(bytes + pos, end - pos);
    if (pos + len == end) {
      // The key runs into the end of the buffered words: keep the words from the
      // one holding its first byte and read more of the record behind them.
      size_t keep_from = pos / 4;
      // One refill is allowed per key; a key still unterminated after it, or with nothing left to
      // read, ends the loop. For a key starting at byte 1022 of a full buffer, keep_from is 255,
      // one word is kept, up to 255 more are read and pos becomes 2.
      if (refilled || left == 0 || keep_from == 0) break;
      unsigned kept = nbuf - static_cast<unsigned>(keep_from);
      std::memmove(buf, buf + keep_from, size_t{kept} * 4);
      unsigned more = static_cast<unsigned>(std::min<uint64_t>(kClassIndexBuffer - kept, left));
      for (unsigned i = 0; i < more; ++i) buf[kept + i] = deserialize_uint32();
      nbuf = kept + more;
      buf[nbuf] = 0;
      left -= more;
      pos -= keep_from * 4;
      end = size_t{nbuf} * 4;
      refilled = true;
      continue;
    }
    refilled = false;
    // An empty key ends the list early, which the count test at the end reports.
    if (len == 0) break;
    std::string_view key(bytes + pos, len);
    if (tensors) {
      auto it = tensor_class_map->find(key);
      if (it == tensor_class_map->end()) {
        SLOG_ERROR("Ct deserialization failed: tensor [%s] not found", bytes + pos);
        throw std::runtime_error("tensor class name not found");
      }
      tensor_class_table.push_back(it->second);
    } else {
      auto it = op_class_map->find(key);
      if (it == op_class_map->end()) {
        SLOG_ERROR("Co deserialization failed: op [%s] not found", bytes + pos);
        throw std::runtime_error("op class name not found");
      }
      // Stores the address of the map's own entry, so that entry must stay in place while the
      // table is used.
      op_class_table.push_back(&*it);
    }
    pos += len + 1;
    ++taken;
  }
  skip_bytes(left * 4);
  // Keys taken before the stop stay in the table; the error text marks the record as bad.
  if (taken < n && n > 0) set_error_text(bad);
}

}  // namespace trisk

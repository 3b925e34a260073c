#pragma once
// The cursor over a serialized graph.
//
// The stream is a sequence of 32-bit little-endian words; every item starts on
// a word boundary counted from the first byte of the buffer. A 64-bit value is
// two words, low first. A byte block of n bytes is followed by 0-3 pad bytes; a
// counted block is a word n and a block of n bytes; a string is a counted block
// of at most 4,096 bytes without terminator.
//
// A cursor reads only below its window end. When a read reaches it, the window
// moves forward (fill_buffer) while the data ahead would be prefetched; reading
// past the buffer end logs "over-read of serialized data" and throws
// std::length_error "deserialize underflow". Nothing is ever read outside
// [buffer start, buffer end).
#include <array>
#include "engine/serial/shared_slot.h"
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/serial/class_registry.h"
#include "engine/serial/crate.h"
#include "engine/serial/deser_segments.h"
#include "engine/serial/uptr_dwd.h"
#include "zp/types64.h"

class Graph;
class Tensor;

namespace trisk {

class Deserializer;

// Malformed serialized data found by loading code.
class deser_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The soft error of a cursor: null, or the text of the first error. Callers
// test it after a section.
class DeSerError {
 public:
  char const* error_text = nullptr;
  void set_error_text(char const* text) {
    if (error_text == nullptr) error_text = text;
  }
};

// How tensor readers turn block references into addresses. The graph's runtime
// allocator implements it and graph construction sets it on the cursor once the
// allocator section has been read.
class BlockReferenceMap {
 public:
  virtual void* map_block_reference(unsigned pool, unsigned offset) = 0;
  // Whether bytes from offset stay inside the pool (pool 0: no storage).
  virtual bool block_span_fits(unsigned pool, unsigned offset, uint64_t bytes) const {
    (void)pool;
    (void)offset;
    (void)bytes;
    return true;
  }
  // Both of the above for one block, in that order, as one call (one per
  // tensor record read).
  virtual void* map_block_span(unsigned pool, unsigned offset, uint64_t bytes, bool& fits) {
    void* p = map_block_reference(pool, offset);
    fits = block_span_fits(pool, offset, bytes);
    return p;
  }
  // The same for a block of fewer than 2^32 bytes (a tensor record's, inside
  // the 4 GiB bound): a 64-bit argument on the stack, stored and loaded in
  // halves of other sizes, stalled every call.
  virtual void* map_block_span32(unsigned pool, unsigned offset, uint32_t bytes, bool& fits) {
    return map_block_span(pool, offset, bytes, fits);
  }
  // Reads n block references into table; returns the cursor position. Every
  // block an entry addresses must end inside its pool: block_bytes from its
  // offset, or, with block_bytes 0 (size not known yet), its first byte.
  virtual char const* deserialize_blocks(Deserz& d, void const** table, unsigned n, unsigned block_bytes) = 0;

 protected:
  ~BlockReferenceMap() = default;
};

// Where a cursor places the objects it builds: the placement region, while one
// is set (a reserved crate area of a concurrent segment reader), else the crate.
struct DCrate {
  char* next = nullptr;
  char* end = nullptr;
  Crate* crate = nullptr;

  // size bytes at the region's next address, aligned up when align exceeds 4;
  // null when no region is set. Passing the region's end throws
  // dcrate_seg_overflow_error.
  void* take_from_region(unsigned size, unsigned align);
  // size bytes from the region while one is set, else a new record of the
  // crate; std::runtime_error when there is neither.
  void* take(unsigned size, unsigned align);
};

// What deserialize_shared_obj_func found for a shared-object word.
struct shared_obj_ref {
  void const* object;  // the object, or a placeholder to store as it is
  void const** slot;   // non-null: the body follows; build the object and store it here
  bool placeholder;    // object is a placeholder of a later fixup, not an address
};

class Deserz : public DeSerError {
 public:
  static constexpr unsigned kMaxString = 4096;

  // A cursor over [buf, buf + len) with an empty window (the first read fills
  // it) and no crate.
  Deserz(Deserializer* owner, char const* buf, unsigned len, Graph* g);
  Deserz(const Deserz&) = default;
  Deserz& operator=(const Deserz&) = default;
  virtual ~Deserz();

  // Moves the window forward; returns the cursor. At the buffer end: logs the
  // over-read and throws std::length_error.
  virtual char const* fill_buffer();
  // n bytes into dst, or skipped when dst is null; then the pad to a word when asked.
  virtual void deserialize_fread(void* dst, unsigned n, bool pad);

  // Primitive reads.
  uint32_t deserialize_uint32() {
    if (static_cast<size_t>(window_end_ - cursor_) < 4) [[unlikely]]
      refill(4);
    uint32_t w;
    std::memcpy(&w, cursor_, 4);
    cursor_ += 4;
    return w;
  }
  uint64_t deserialize_uint64() {
    if (static_cast<size_t>(window_end_ - cursor_) < 8) [[unlikely]]
      return deser_u64_slowpath();
    uint64_t v;
    std::memcpy(&v, cursor_, 8);
    cursor_ += 8;
    return v;
  }
  uint64_t deser_u64_slowpath();
  // The next n bytes when the window holds them, nothing consumed; else null.
  // A record of a few words is then read from the pointer and taken at once
  // (take_peeked), its words not loaded and stored back one by one.
  char const* peek_window(unsigned n) const {
    return static_cast<size_t>(window_end_ - cursor_) >= n ? cursor_ : nullptr;
  }
  // Consumes n bytes of what peek_window(m) gave, n <= m.
  void take_peeked(unsigned n) { cursor_ += n; }
  std::array<uint32_t, 2> deserialize_uint32_x2();
  std::array<uint32_t, 3> deserialize_uint32_x3();
  std::array<uint32_t, 4> deserialize_uint32_x4();
  void deserialize_uint32_arr(unsigned long* dst, unsigned n);
  void deserialize_uint32_arr_sizet(unsigned* dst, unsigned n);
  void deserialize_skip_words(unsigned n);
  unsigned deserialize_buf(unsigned n, void* dst);
  // A counted block of at most max bytes; a longer one throws std::runtime_error
  // "Deserializing too many bytes".
  unsigned deserialize_buf_withlen(unsigned max, void* dst);
  // A string into the owner's string buffer, valid until the next string is
  // read. Only the whole-graph reader reads strings ("bad deserialize_str").
  std::string_view deserialize_str();

  // A shared-object word. loc is where the caller will store the result (it is
  // linked into the fixup chain when the result is a placeholder). Protocol:
  // a non-null slot means the object's body follows: read it, build the object
  // and store its address into the slot; otherwise use the object as it is.
  shared_obj_ref deserialize_shared_obj_func(void const** loc);

  // Builds an object of `code` by construct: in the placement region while one
  // is set, else in the crate with destroy as its record's destroy function.
  void* emplace_explicit(crate_construct_fn construct, crate_destroy_fn destroy, size_align_code_t code);

  // Windows and spans.
  void initial_l2fetch();
  void setup_source_span(deser_segment_span span);
  void skip_to_after_span(deser_segment_span span);
  void setup_dcrate_out(char* start, unsigned size);

  // Placeholders of a segment cursor (fixup state word 0 non-zero): the word
  // to store for a reference to tensor t or shared object o of an earlier
  // segment; loc is linked into the segment's chain.
  uint32_t tensor_placeholder(void const** loc, uint32_t t);
  uint32_t object_placeholder(void const** loc, uint32_t o);
  // The low 12 bits of a near placeholder at loc: the distance to the previous
  // placeholder, or 0 after pushing the distance to the supplemental table.
  // Links loc. Block-table placeholders are written with this and far_kind_word.
  uint32_t near_distance(void const** loc);
  // The kind word of a far placeholder at loc (kind | 29-bit distance). Links loc.
  uint32_t far_kind_word(void const** loc, uint32_t kind);
  SupplementalFixupTable& supplemental_table();
  // Resolves the placeholders of one segment (its chain and supplemental
  // table) against the owner's tables. False, logged, when a target is not
  // there or a location leaves the segment's crate area; nothing outside
  // that area is written.
  bool apply_segment_fixups(runlist_fixup_state& st) const;

  bool is_whole_graph_reader() const;
  bool is_segment_cursor() const { return fixup.seg_record != nullptr; }

  char const* buffer_start() const { return buffer_start_; }
  char const* buffer_end() const { return buffer_end_; }
  char const* cursor() const { return cursor_; }
  char const* window_end() const { return window_end_; }
  // Bytes from the buffer start to the cursor.
  unsigned offset() const { return static_cast<unsigned>(cursor_ - buffer_start_); }
  unsigned bytes_left() const { return static_cast<unsigned>(buffer_end_ - cursor_); }
  // Word index of the cursor within the serialized graph.
  unsigned word_index() const { return (stream_base + offset()) / 4; }

  // Fields the readers above this layer read and write.
  op_class_entry const* current_op_entry = nullptr;  // set by the run-list reader
  BlockReferenceMap* allocator = nullptr;
  DCrate dcrate;
  op_deserializer_map_t* op_class_map;
  tensor_deserializer_map_t* tensor_class_map;
  Graph* graph;
  Deserializer* owner;

 protected:
  char const* buffer_start_;
  char const* buffer_end_;
  char const* cursor_;
  char const* window_end_;
  char const* buffer_limit_;  // end of the whole buffer; spans lie within it
  // Skips n bytes without copying (the cursor may cross windows).
  void skip_bytes(uint64_t n);
  void refill(unsigned need);

 public:
  uint32_t stream_base = 0;  // offset of the buffer start within the serialized graph
  u64_a8 current_op_id = 0;
  uint32_t current_op_extra[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  char const* current_op_type_name = nullptr;
  uint32_t next_tensor_number = 1;
  uint32_t class_index_flag = 0;  // 1 once a class-index record was read
  runlist_fixup_state fixup = {};

  // The whole-graph reader's shared objects resolved lately, by the low bits
  // of their number: tensor records name the same few again and again. An
  // entry holds a resolved object, which changes only by a definition of its
  // number (then the memo is emptied) or with the object table.
  struct SharedObjectMemo {
    uint32_t word = 0;
    void const* object = nullptr;
  };
  static constexpr unsigned kSharedMemo = 4;
  // Only the whole-graph reader fills it; a copy of a cursor (a segment
  // worker's) starts empty, so a filled entry is always the whole reader's.
  struct SharedMemoTable {
    SharedObjectMemo entry[kSharedMemo] = {};
    SharedMemoTable() = default;
    SharedMemoTable(SharedMemoTable const&) {}
    SharedMemoTable& operator=(SharedMemoTable const&) {
      clear();
      return *this;
    }
    SharedObjectMemo& operator[](uint32_t w) { return entry[w % kSharedMemo]; }
    void clear() {
      for (SharedObjectMemo& m : entry) m = {};
    }
  };
  SharedMemoTable shared_memo;
  // The storage bytes a tensor record's reader computed last: for the shape
  // object (shapes never change once built) and the layout (a key object of
  // its own per layout).
  struct StorageBytesMemo {
    void const* shape = nullptr;
    void const* layout_key = nullptr;
    uint32_t bytes = 0;
  };
  StorageBytesMemo storage_memo;
  void forget_shared_objects() { shared_memo.clear(); }
  // The object a reference word resolves to when the memo holds it (a
  // definition word never hits), else null: the caller then takes
  // deserialize_shared_obj_func, which gives the same object for a hit.
  [[gnu::always_inline]] void const* remembered_shared_object(uint32_t w) {
    SharedObjectMemo const& m = shared_memo[w];
    return m.word == w && (w & 0x80000000u) == 0 && !is_segment_cursor() ? m.object : nullptr;
  }
};

// Reads a shared object of type T: resolves the word, or reads a definition
// with read_body() (which builds the object and returns its address), and
// stores the result at *loc.
template <class T, class ReadBody>
T const* deserialize_shared_obj(Deserz& d, T const** loc, ReadBody&& read_body) {
  shared_obj_ref r = d.deserialize_shared_obj_func(reinterpret_cast<void const**>(loc));
  T const* obj;
  if (r.slot != nullptr) {
    obj = read_body();
    // Workers of later segments may be reading this entry.
    publish_slot(*r.slot, static_cast<void const*>(obj));
  } else {
    obj = static_cast<T const*>(r.object);
  }
  *loc = obj;
  return obj;
}

// Copies len bytes between 64-bit addresses by DMA, in pieces of at most
// 2 MiB on a ring of its own. A copy the DMA engine fails (its error state,
// logged) throws std::runtime_error.
void deser_far_memcpy(uint64_t dst, uint64_t src, unsigned len);
// Copies n bytes: small pieces by memcpy, larger ones as deser_far_memcpy does.
void deser_copy(void* dst, void const* src, unsigned n);

// Tensor records and references.
uptr_DWD<Tensor> deserialize_tensor(Deserz& d);
void deserialize_tensor_refs(std::vector<Tensor*> const& list, Deserz& d, Tensor const** dst, unsigned n);
void record_deserialized_tensor(std::vector<Tensor*>& list, Deserz& d, Tensor* t);
void fixup_tensor_pointers(std::vector<Tensor*>& list, Deserz& d);

}  // namespace trisk

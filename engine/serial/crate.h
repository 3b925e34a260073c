#pragma once
// The crate: one arena per graph holding its ops, tensors and the objects they
// share. Chunks of at least 64 KiB are filled by bumping a pointer; each chunk
// keeps, at the end of its data area and growing downwards, one 8-byte record
// per object so that destructors run in reverse placement order when the graph
// goes. In raw mode objects get no record and whole areas can be reserved for
// the concurrent segment readers, which then place objects without a lock.
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "engine/serial/graph_link.h"

class Graph;

namespace trisk {

class Deserz;

// Size and alignment of an object in one word: alignment = 1 << (code & 15),
// size = (code >> 4) << (code & 15). 50 is 12 bytes aligned to 4.
typedef uint32_t size_align_code_t;

constexpr unsigned size_align_code_align(size_align_code_t code) { return 1u << (code & 15u); }
constexpr unsigned size_align_code_size(size_align_code_t code) { return (code >> 4) << (code & 15u); }
// The code of `size` bytes aligned to `align` (a power of two dividing size).
constexpr size_align_code_t make_size_align_code(unsigned size, unsigned align) {
  unsigned lg = 0;
  while ((1u << lg) < align) ++lg;
  return ((size >> lg) << 4) | lg;
}

// A pre-sized crate segment had no room for an object.
class dcrate_seg_overflow_error : public std::exception {
 public:
  const char* what() const noexcept override;
};

[[noreturn]] void throw_dcrate_seg_overflow_error();

typedef void (*crate_destroy_fn)(Graph*, void*);
typedef void* (*crate_construct_fn)(void*, Deserz&);

class Crate {
 public:
  // A chunk: this header, then `capacity` bytes of data. Objects grow upwards
  // from the start of the data area, record entries downwards from its end.
  struct chunkhdr {
    uint32_t capacity;  // bytes, a multiple of 8
    uint32_t nentries;
    uint32_t used;
    uint32_t unused;

    static chunkhdr* allocate(unsigned n);
    static void release(chunkhdr* c) noexcept;

    char* data() { return reinterpret_cast<char*>(this + 1); }
    char const* data() const { return reinterpret_cast<char const*>(this + 1); }
    // Entry i occupies the 8 bytes that end 8·i bytes before the end of the data area.
    struct entry {
      uint32_t offset;
      uint32_t destroy;  // 0 none, 1 constructed without destroy function, 2 unused, else a crate_destroy_fn
    };
    entry* entry_at(unsigned i) {
      return reinterpret_cast<entry*>(data() + capacity - 8u * (i + 1u));
    }
    uint32_t free_bytes() const { return capacity - (used + 8u * nentries); }
  };

  struct recposn {
    chunkhdr* chunk;
    void* address;
    int index;  // -1 in raw mode
  };

  Crate() = default;
  ~Crate();  // frees the chunks without running destructors: clear() must have run
  Crate(const Crate&) = delete;
  Crate& operator=(const Crate&) = delete;

  recposn add_record_slot(unsigned size, unsigned align);
  // Inline for the raw-mode bump of a word-aligned object that fits the
  // current chunk (a large load places one op per record through here);
  // anything else takes emplace_general.
  void* emplace_explicit(Deserz& d, crate_construct_fn construct, crate_destroy_fn destroy,
                         size_align_code_t code) {
    if (raw_mode_ != 0 && (code & 15u) <= 2u && (code >> 4) <= (kMaxObjectBytes >> 2) && current_ != nullptr) {
      chunkhdr* c = current_;
      // In 32 bits: the size is at most kMaxObjectBytes here, and a chunk's
      // used bytes and entries never pass its capacity, so free_bytes cannot wrap.
      const uint32_t sz = (size_align_code_size(code) + 3u) & ~3u;
      if (sz <= c->free_bytes()) {
        char* start = c->data() + c->used;
        c->used += sz;
        // A constructor that throws leaves nothing: raw mode keeps no records.
        return construct(start, d);
      }
    }
    return emplace_general(d, construct, destroy, code);
  }
  void* emplace_general(Deserz& d, crate_construct_fn construct, crate_destroy_fn destroy, size_align_code_t code);
  static constexpr uint32_t kMaxObjectBytes = 0x7FFF0000u;  // the largest object a record may hold
  void install_dtor(recposn const& pos, crate_destroy_fn destroy);
  void recover_ctor_throw(recposn const& pos);

  chunkhdr* enable_raw_mode(unsigned n);
  void enable_raw_mode();
  void* allocate_bulk(unsigned offset, unsigned end);

  // Destroys every object in reverse placement order; the chunks stay for reuse.
  void clear(Graph* g);
  void move_to_free(unsigned chunk_index);

  // Inspection.
  bool raw_mode() const { return raw_mode_ != 0; }
  unsigned record_count() const { return record_count_; }
  unsigned constructed_count() const { return constructed_count_; }
  unsigned chunk_count() const { return static_cast<unsigned>(chunks_.size()); }
  unsigned free_chunk_count() const { return static_cast<unsigned>(free_chunks_.size()); }
  chunkhdr* chunk(unsigned i) const { return chunks_[i].get(); }
  // The last chunk, kept in a member: every object placed in a run reads it
  // (not the vector's end and its last entry, loads that wait on each other).
  chunkhdr* current_chunk() const { return current_; }

 private:
  struct ChunkFree {
    void operator()(chunkhdr* c) const noexcept { chunkhdr::release(c); }
  };
  typedef std::unique_ptr<chunkhdr, ChunkFree> chunk_ptr;

  chunkhdr* chunk_with_room(uint64_t needed);

  // After any change of chunks_.
  void note_current() { current_ = chunks_.empty() ? nullptr : chunks_.back().get(); }

  std::vector<chunk_ptr> chunks_;
  chunkhdr* current_ = nullptr;  // chunks_.back(), or null
  std::vector<chunk_ptr> free_chunks_;
  uint8_t raw_mode_ = 0;
  uint8_t clearing_ = 0;
  uint32_t record_count_ = 0;
  uint32_t constructed_count_ = 0;
};

static_assert(sizeof(Crate::chunkhdr) == 16);
static_assert(sizeof(Crate::chunkhdr::entry) == 8);

}  // namespace trisk

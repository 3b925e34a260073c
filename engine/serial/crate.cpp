/*
 * Places objects one after another in chunks, remembers how to destroy them, and recycles the
 * emptied chunks. A placement reserves a slot, runs the constructor there and then stores the
 * destroy function, or rolls the slot back if the constructor throws; raw mode skips the records.
 * clear() walks the records backwards and moves chunks to a free list, which chunk_with_room()
 * tries before allocating. Placement reads the cached last chunk, so a change to chunks_ must be
 * followed by note_current().
 */
#include "engine/serial/crate.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "engine/serial/retained.h"
#include "engine/serial/serial_log.h"
#include "engine/serial/uptr_dwd.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "crate.cc";
constexpr unsigned kMinChunk = 65536;
// Nothing this large is ever placed; anything above it is a bad size.
constexpr uint64_t kMaxObject = Crate::kMaxObjectBytes;

// A chunk's memory: the block's size, then the chunk (the header keeps the
// capacity asked for, which a retained block may exceed).
constexpr size_t kBlockPrefix = 16;

struct BlockFree {
  void operator()(void* b) const noexcept { ::operator delete(b); }
};
using Block = std::unique_ptr<void, BlockFree>;

// Leaked on purpose: a graph may go after the library's statics.
Retained<Block>& retained_blocks() {
  static auto* r = new Retained<Block>;
  return *r;
}

// Needs a power of two: address 0x1005 with a = 16 becomes 0x1014 and is masked to 0x1010.
char* align_up(char* p, unsigned a) {
  uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<char*>((v + a - 1) & ~static_cast<uintptr_t>(a - 1));
}

}  // namespace

const char* dcrate_seg_overflow_error::what() const noexcept { return "Segment memory overflow"; }

void throw_dcrate_seg_overflow_error() { throw dcrate_seg_overflow_error(); }

void crate_object_deleted() noexcept {
  SLOG_ERROR("deleting destructor called on an object owned by a crate");
  std::abort();
}

Crate::chunkhdr* Crate::chunkhdr::allocate(unsigned n) {
  // Record entries are counted down from the end of the data, so the capacity is rounded to their
  // 8-byte size. The sum is 64-bit so that a huge n reaches the limit check instead of wrapping.
  uint64_t cap = (static_cast<uint64_t>(n) + 7u) & ~uint64_t{7};
  if (cap > kMaxObject + 64) throw std::bad_alloc();
  const size_t bytes = kBlockPrefix + sizeof(chunkhdr) + static_cast<size_t>(cap);
  Block b;
  if (!retained_blocks().take(bytes, b)) {
    b.reset(::operator new(bytes));
    *static_cast<size_t*>(b.get()) = bytes;
  }
  // Ownership passes from the Block to the raw chunk pointer here; chunkhdr::release() takes it
  // back by stepping over the same prefix.
  chunkhdr* c = reinterpret_cast<chunkhdr*>(static_cast<char*>(b.release()) + kBlockPrefix);
  c->capacity = static_cast<uint32_t>(cap);
  c->nentries = 0;
  c->used = 0;
  c->unused = 0;
  return c;
}

void Crate::chunkhdr::release(chunkhdr* c) noexcept {
  if (c == nullptr) return;
  Block b(reinterpret_cast<char*>(c) - kBlockPrefix);
  const size_t bytes = *static_cast<size_t const*>(b.get());
  try {
    retained_blocks().give(b, bytes);
  } catch (...) {
    // A mutex that cannot be locked: the block goes back to the heap.
  }
}

Crate::~Crate() = default;

Crate::chunkhdr* Crate::chunk_with_room(uint64_t needed) {
  chunkhdr* c = current_chunk();
  if (c != nullptr && c->free_bytes() >= needed) return c;
  // Only the last free chunk is tried, so the cost stays constant; if it is too small, a new chunk
  // is allocated.
  if (!free_chunks_.empty() && free_chunks_.back()->capacity >= needed) {
    chunk_ptr reused = std::move(free_chunks_.back());
    free_chunks_.pop_back();
    reused->nentries = 0;
    reused->used = 0;
    chunks_.push_back(std::move(reused));
    note_current();
    return current_;
  }
  uint64_t cap = needed < kMinChunk ? kMinChunk : needed;
  chunk_ptr fresh(chunkhdr::allocate(static_cast<unsigned>(cap)));
  chunks_.reserve(chunks_.size() + 1);
  chunks_.push_back(std::move(fresh));
  note_current();
  return current_;
}

// Reserves space and, outside raw mode, a record for one object that the caller then constructs.
// Until the caller installs a destroy function, the record holds 1, which clear() skips.
Crate::recposn Crate::add_record_slot(unsigned size, unsigned align) {
  unsigned a = align < 4 ? 4 : align;
  // Sizes stay whole words so that every object starts word-aligned.
  uint64_t sz = (static_cast<uint64_t>(size) + 3u) & ~uint64_t{3};
  if (sz > kMaxObject || (a & (a - 1)) != 0 || a > 0x8000u) throw std::bad_alloc();

  if (raw_mode_ != 0) {
    if (chunkhdr* c = current_chunk()) {
      // The test uses the real aligned start, not the worst case below, so an object that just
      // fits stays in this chunk. Entries made before raw mode began still occupy the chunk's end
      // and are counted.
      char* start = a > 4 ? align_up(c->data() + c->used, a) : c->data() + c->used;
      uint64_t new_used = static_cast<uint64_t>(start - c->data()) + sz;
      if (static_cast<uint64_t>(c->capacity) >= new_used + 8u * c->nentries) {
        c->used = static_cast<uint32_t>(new_used);
        return {c, start, -1};
      }
    }
  }

  // A word-aligned start needs at most a - 4 bytes of padding, and a record needs 8 more. For 24
  // bytes aligned to 16 that is 12 + 24 + 8 = 44, or 36 in raw mode.
  uint64_t needed = raw_mode_ != 0 ? a + sz - 4 : a + sz + 4;
  chunkhdr* c = chunk_with_room(needed);
  char* start = a > 4 ? align_up(c->data() + c->used, a) : c->data() + c->used;
  uint32_t offset = static_cast<uint32_t>(start - c->data());
  c->used = offset + static_cast<uint32_t>(sz);
  if (raw_mode_ != 0) return {c, start, -1};

  unsigned i = c->nentries;
  chunkhdr::entry* e = c->entry_at(i);
  e->offset = offset;
  e->destroy = 1;
  c->nentries = i + 1;
  ++record_count_;
  return {c, start, static_cast<int>(i)};
}

void* Crate::emplace_general(Deserz& d, crate_construct_fn construct, crate_destroy_fn destroy,
                             size_align_code_t code) {
  recposn pos = add_record_slot(size_align_code_size(code), size_align_code_align(code));
  void* obj;
  try {
    obj = construct(pos.address, d);
  } catch (...) {
    recover_ctor_throw(pos);
    throw;
  }
  if (pos.index >= 0) {
    if (destroy != nullptr) pos.chunk->entry_at(pos.index)->destroy = reinterpret_cast<uintptr_t>(destroy);
    ++constructed_count_;
  }
  return obj;
}

// Completes a slot from add_record_slot() whose object the caller has built itself. Calling it
// before construction succeeds would make clear() destroy an unbuilt object.
void Crate::install_dtor(recposn const& pos, crate_destroy_fn destroy) {
  if (pos.index < 0) return;
  pos.chunk->entry_at(pos.index)->destroy = reinterpret_cast<uintptr_t>(destroy);
  ++constructed_count_;
}

// If the slot is still the chunk's last, its space and record are taken back. If other records
// follow it, for instance from objects placed by the constructor itself, they must stay, so only
// this destroy word is zeroed and clear() passes over it.
void Crate::recover_ctor_throw(recposn const& pos) {
  if (raw_mode_ != 0 || pos.index < 0) return;
  chunkhdr* c = pos.chunk;
  unsigned i = static_cast<unsigned>(pos.index);
  chunkhdr::entry* e = c->entry_at(i);
  e->destroy = 0;
  if (i + 1 == c->nentries) {
    --record_count_;
    c->used = e->offset;
    c->nentries = i;
  }
}

Crate::chunkhdr* Crate::enable_raw_mode(unsigned n) {
  // Rounds to 64 bytes with at least 64 to spare: 100 becomes 192.
  uint64_t need = (static_cast<uint64_t>(n) + 127u) & ~uint64_t{63};
  chunkhdr* c = current_chunk();
  if (c == nullptr || c->free_bytes() < need) {
    if (need > kMaxObject) throw std::bad_alloc();
    chunk_ptr fresh(chunkhdr::allocate(static_cast<unsigned>(need)));
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(std::move(fresh));
    note_current();
  }
  raw_mode_ = 1;
  return current_chunk();
}

// Without a chunk there is nothing to bump in, so raw mode stays off and later objects get
// records.
void Crate::enable_raw_mode() { raw_mode_ = chunks_.empty() ? 0 : 1; }

void* Crate::allocate_bulk(unsigned offset, unsigned end) {
  chunkhdr* c = current_chunk();
  if (raw_mode_ == 0 || c == nullptr) return nullptr;
  // The area must stay clear of the chunk's record entries as well.
  uint64_t limit = c->capacity - 8u * static_cast<uint64_t>(c->nentries);
  // Offsets count from the start of the chunk's data. The area may begin beyond the used part, and
  // the gap is then skipped; moving used to its end makes later placements start behind it.
  if (c->used > offset || offset > end || end > limit) return nullptr;
  c->used = end;
  return c->data() + offset;
}

void Crate::clear(Graph* g) {
  if (clearing_ != 0) throw std::runtime_error("Crate::clear reenters!");
  clearing_ = 1;
  // Resets the flag even when a destroy function throws, so that clear() can be called again and
  // carry on with the objects that remain.
  struct Reset {
    Crate* self;
    ~Reset() { self->clearing_ = 0; }
  } reset{this};
  while (!chunks_.empty()) {
    unsigned ci = static_cast<unsigned>(chunks_.size() - 1);
    chunkhdr* c = chunks_[ci].get();
    for (unsigned i = c->nentries; i-- > 0;) {
      chunkhdr::entry* e = c->entry_at(i);
      uint32_t fn = e->destroy;
      e->destroy = 0;  // before the call: a destroy that throws is not repeated
      if (fn > 2) reinterpret_cast<crate_destroy_fn>(static_cast<uintptr_t>(fn))(g, c->data() + e->offset);
    }
    move_to_free(ci);
  }
  record_count_ = 0;
  constructed_count_ = 0;
}

void Crate::move_to_free(unsigned chunk_index) {
  if (chunk_index >= chunks_.size()) return;
  // The pointer is moved out first, since erasing an owning element would release the chunk. Its
  // records are dropped without running them, which is why clear() calls this only after its loop
  // over the entries.
  chunk_ptr c = std::move(chunks_[chunk_index]);
  chunks_.erase(chunks_.begin() + chunk_index);
  note_current();
  c->nentries = 0;
  c->used = 0;
  free_chunks_.push_back(std::move(c));
}

}  // namespace trisk

/*
 * Reads a serialized graph through a window that moves forward over one contiguous buffer: typed
 * reads take bytes at the cursor and call fill_buffer when the window is too short. Bulk data goes
 * through deserialize_fread to deser_copy, by memcpy or DMA. Built objects go to the placement
 * region while one is set, else to the crate. Shared-object words resolve against the owner's
 * table; a segment cursor that finds an earlier segment's entry still empty gets a placeholder
 * word instead. Placeholders are chained through fixup.last_placeholder, so they must be made at
 * increasing addresses.
 */
#include "engine/serial/deserz.h"
#include "engine/serial/shared_slot.h"

#include <atomic>

#include "engine/os/dma_manager.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"
#include "os_api.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "deserialize.cc";
constexpr uintptr_t kFirstWindowBytes = 16384;
constexpr uintptr_t kWindowStep = 32768;
constexpr uintptr_t kSingleWindowLimit = 65536;
constexpr unsigned kMemcpyLimit = 1024;
constexpr unsigned kFarPiece = 0x200000;
constexpr unsigned kFarPieceLimit = 0x20FFFF;

[[noreturn]] void over_read() {
  SLOG_ERROR("over-read of serialized data");
  throw std::length_error("deserialize underflow");
}

}  // namespace

void deser_copy(void* dst, void const* src, unsigned n) {
  if (n > kMemcpyLimit) {
    deser_far_memcpy(reinterpret_cast<uintptr_t>(dst), reinterpret_cast<uintptr_t>(src), n);
  } else {
    std::memcpy(dst, src, n);
  }
}

void* DCrate::take_from_region(unsigned size, unsigned align) {
  if (next == nullptr) return nullptr;
  uintptr_t p = reinterpret_cast<uintptr_t>(next);
  uintptr_t e = reinterpret_cast<uintptr_t>(end);
  // The mask needs a power of two: with align 16, 0x1004 becomes 0x1010. Alignments of 4 or less
  // leave the address as it is.
  if (align > 4) p = (p + align - 1) & ~static_cast<uintptr_t>(align - 1);
  // p below next means the rounding wrapped round the address space. Comparing e - p with size,
  // once p > e is ruled out, avoids a sum that could wrap too. next has not moved yet, so a throw
  // leaves the region unchanged.
  if (p < reinterpret_cast<uintptr_t>(next) || p > e || e - p < size) throw_dcrate_seg_overflow_error();
  next = reinterpret_cast<char*>(p + size);
  return reinterpret_cast<void*>(p);
}

void* DCrate::take(unsigned size, unsigned align) {
  if (next != nullptr) return take_from_region(size, align);
  if (crate == nullptr) throw std::runtime_error("no crate to place deserialized objects in");
  return crate->add_record_slot(size, align).address;
}

Deserz::Deserz(Deserializer* owner_, char const* buf, unsigned len, Graph* g)
    : op_class_map(&op_deserializer_map()),
      tensor_class_map(&tensor_deserializer_map()),
      graph(g),
      owner(owner_),
      buffer_start_(buf),
      buffer_end_(buf + len),
      cursor_(buf),
      window_end_(buf),
      buffer_limit_(buf + len) {}

Deserz::~Deserz() = default;

bool Deserz::is_whole_graph_reader() const {
  return owner != nullptr && static_cast<Deserz const*>(owner) == this;
}

char const* Deserz::fill_buffer() {
  if (window_end_ >= buffer_end_) over_read();
  // With 70,000 bytes beyond the window its end moves by 32,768; with 65,536 or fewer the window
  // takes all the rest.
  uintptr_t beyond = static_cast<uintptr_t>(buffer_end_ - window_end_);
  // The next window ends 32 KiB on, or at the buffer end when at most 32 KiB
  // would be left after it; the 32 KiB after the new window would be prefetched
  // here on the device.
  if (beyond > kWindowStep && beyond - kWindowStep > kWindowStep) {
    window_end_ += kWindowStep;
  } else {
    window_end_ = buffer_end_;
  }
  return cursor_;
}

// Only the window end moves and the bytes stay in place, so a value that straddles the old window
// end can then be loaded in one go.
void Deserz::refill(unsigned need) {
  while (static_cast<size_t>(window_end_ - cursor_) < need) fill_buffer();
}

void Deserz::skip_bytes(uint64_t n) {
  while (n > static_cast<uint64_t>(window_end_ - cursor_)) {
    n -= static_cast<uint64_t>(window_end_ - cursor_);
    cursor_ = window_end_;
    fill_buffer();
  }
  cursor_ += static_cast<size_t>(n);
}

void Deserz::deserialize_fread(void* dst, unsigned n, bool pad) {
  // Worked out before the cursor moves, from where the block will end: at offset 8 with n = 5 the
  // end is 13, so 3 pad bytes lead to 16. The outer mask turns 4 into 0 when the end is already on
  // a word.
  unsigned p = pad ? (4u - ((offset() + n) & 3u)) & 3u : 0u;
  if (dst == nullptr) {
    skip_bytes(uint64_t{n} + p);
    return;
  }
  char* out = static_cast<char*>(dst);
  size_t remaining = n;
  while (remaining != 0) {
    if (cursor_ == window_end_) fill_buffer();
    size_t piece = static_cast<size_t>(window_end_ - cursor_);
    if (piece > remaining) piece = remaining;
    deser_copy(out, cursor_, static_cast<unsigned>(piece));
    cursor_ += piece;
    out += piece;
    remaining -= piece;
  }
  if (p != 0) {
    refill(p);
    cursor_ += p;
  }
}

uint64_t Deserz::deser_u64_slowpath() {
  uint64_t lo = deserialize_uint32();
  uint64_t hi = deserialize_uint32();
  return lo | (hi << 32);
}

namespace {

template <size_t N>
std::array<uint32_t, N> read_words(Deserz& d) {
  std::array<uint32_t, N> r;
  for (auto& w : r) w = d.deserialize_uint32();
  return r;
}

// n words into dst; a count whose byte size passes 32 bits cannot be there.
void read_word_array(Deserz& d, void* dst, unsigned n) {
  // At 0x40000000 words the product 4 * n would wrap to 0 and the array would be silently skipped.
  if (n > 0x3FFFFFFFu) over_read();
  d.deserialize_fread(dst, 4 * n, true);
}

}  // namespace

std::array<uint32_t, 2> Deserz::deserialize_uint32_x2() { return read_words<2>(*this); }
std::array<uint32_t, 3> Deserz::deserialize_uint32_x3() { return read_words<3>(*this); }
std::array<uint32_t, 4> Deserz::deserialize_uint32_x4() { return read_words<4>(*this); }

static_assert(sizeof(unsigned long) == 4, "word arrays of unsigned long assume the 32-bit image");

void Deserz::deserialize_uint32_arr(unsigned long* dst, unsigned n) { read_word_array(*this, dst, n); }
void Deserz::deserialize_uint32_arr_sizet(unsigned* dst, unsigned n) { read_word_array(*this, dst, n); }

void Deserz::deserialize_skip_words(unsigned n) {
  // Within the window (every op record skips one word): no loop.
  if (uint64_t{n} * 4 <= static_cast<uint64_t>(window_end_ - cursor_)) {
    cursor_ += size_t{n} * 4;
    return;
  }
  skip_bytes(uint64_t{n} * 4);
}

unsigned Deserz::deserialize_buf(unsigned n, void* dst) {
  deserialize_fread(dst, n, true);
  return n;
}

unsigned Deserz::deserialize_buf_withlen(unsigned max, void* dst) {
  unsigned c = deserialize_uint32();
  if (c > max) throw std::runtime_error("Deserializing too many bytes");
  deserialize_fread(dst, c, true);
  return c;
}

std::string_view Deserz::deserialize_str() {
  if (!is_whole_graph_reader()) throw std::runtime_error("bad deserialize_str");
  unsigned n = deserialize_buf_withlen(kMaxString, owner->string_buffer);
  return {owner->string_buffer, n};
}

// The top bit of the word marks a definition and the low 31 bits are a number counted from 1, so
// 0x80000003 defines table entry 2. Number 0 wraps k to the largest value and thus counts as
// beyond the table.
shared_obj_ref Deserz::deserialize_shared_obj_func(void const** loc) {
  uint32_t w = deserialize_uint32();
  if (owner == nullptr) throw std::runtime_error("object failed to resolve");
  // The whole-graph reader outside segments is the only one that changes the
  // table it reads: its memo stays true.
  const bool whole = static_cast<Deserz const*>(owner) == this && !is_segment_cursor();
  SharedObjectMemo& memo = shared_memo[w];
  if (whole && memo.word == w && memo.object != nullptr && (w & 0x80000000u) == 0) return {memo.object, nullptr, false};
  uint32_t number = w & 0x7FFFFFFFu;
  uint32_t k = number - 1;
  std::deque<void const*>& table = owner->object_table;
  if (k < table.size()) {
    if ((w & 0x80000000u) != 0) {
      // Workers define only their own segment's objects.
      if (!owns_segment_number(*this, kSegFirstObject, number)) throw std::out_of_range("shared object of another segment");
      forget_shared_objects();
      // Emptied before the body is read, so that a reference met meanwhile finds null and not the
      // former object. The memo is cleared first because it may still hold that object.
      publish_slot(table[k], static_cast<void const*>(nullptr));
      return {nullptr, &table[k], false};
    }
    // Another worker may be storing this entry right now.
    void const* obj = read_slot(table[k]);
    if (obj != nullptr) {
      if (whole) memo = {w, obj};
      return {obj, nullptr, false};
    }
    // Only objects numbered below this segment's first may still be pending in another worker. A
    // null entry of the segment's own, or one met by a cursor without a segment index, is an
    // error.
    if (fixup.seg_index != 0 && number < fixup.first_object) {
      uint32_t ph = object_placeholder(loc, number);
      return {reinterpret_cast<void const*>(static_cast<uintptr_t>(ph)), nullptr, true};
    }
    throw std::runtime_error("object failed to resolve");
  }
  // Only the whole-graph reader grows the table; segment cursors share it pre-sized.
  if (!is_whole_graph_reader()) throw std::out_of_range("shared object number beyond the object table");
  // Growing a deque at its end keeps references to its elements valid, so the returned slot
  // survives further entries being appended while the body is read.
  table.push_back(nullptr);
  return {nullptr, &table.back(), false};
}

void* Deserz::emplace_explicit(crate_construct_fn construct, crate_destroy_fn destroy, size_align_code_t code) {
  if (dcrate.next != nullptr) {
    char* saved = dcrate.next;
    void* place = dcrate.take_from_region(size_align_code_size(code), size_align_code_align(code));
    try {
      return construct(place, *this);
    } catch (...) {
      // Gives back the object's space, its alignment gap and whatever construct itself took from
      // the region.
      dcrate.next = saved;
      throw;
    }
  }
  if (dcrate.crate == nullptr) throw std::runtime_error("no crate to place deserialized objects in");
  return dcrate.crate->emplace_explicit(*this, construct, destroy, code);
}

void Deserz::initial_l2fetch() {
  uintptr_t b = reinterpret_cast<uintptr_t>(cursor_);
  uintptr_t n = static_cast<uintptr_t>(buffer_end_ - cursor_);
  // A cursor at 0x10050 with more than 64 KiB left gets a window up to 0x14000, which is 16,304
  // bytes. The size test also keeps that end inside the buffer.
  if (n > kSingleWindowLimit) {
    // From the 256-byte boundary below the cursor; 48 KiB from it would be prefetched.
    window_end_ = reinterpret_cast<char const*>((b & ~uintptr_t{255}) + kFirstWindowBytes);
  } else {
    window_end_ = buffer_end_;
  }
}

void Deserz::setup_source_span(deser_segment_span span) {
  // Tested against buffer_limit_, as an earlier span may have pulled buffer_end_ in. buffer_start_
  // stays, so offset() and word_index() keep counting from the whole buffer's start. buffer_end_
  // must be set before initial_l2fetch, which sizes the window by it.
  if (span.start < buffer_start_ || span.end < span.start || span.end > buffer_limit_) throw std::runtime_error("bad get_forward_span");
  buffer_end_ = span.end;
  cursor_ = window_end_ = span.start;
  initial_l2fetch();
}

void Deserz::skip_to_after_span(deser_segment_span span) {
  if (span.end < buffer_start_ || span.end > buffer_end_) throw std::runtime_error("bad get_forward_span");
  cursor_ = window_end_ = span.end;
  initial_l2fetch();
}

void Deserz::setup_dcrate_out(char* start, unsigned size) {
  dcrate.next = start;
  dcrate.end = start != nullptr ? start + size : nullptr;
}

SupplementalFixupTable& Deserz::supplemental_table() {
  if (fixup.supplemental == nullptr) throw std::runtime_error("no supplemental fixup table");
  return *fixup.supplemental;
}

namespace {

// Words from the previous placeholder P to loc; placeholders of a segment are
// written at increasing addresses.
uint32_t words_since(void const** prev, void const** loc) {
  uintptr_t p = reinterpret_cast<uintptr_t>(prev);
  uintptr_t l = reinterpret_cast<uintptr_t>(loc);
  // Equal addresses are refused as well: a distance of 0 is what near_distance returns when the
  // real one is in the supplemental table.
  if (l <= p || ((l - p) & 3u) != 0) throw std::runtime_error("placeholder locations out of order");
  return static_cast<uint32_t>((l - p) / 4);
}

}  // namespace

uint32_t Deserz::near_distance(void const** loc) {
  if (loc == nullptr) throw std::runtime_error("placeholder without location");
  uint32_t low = 0;
  if (fixup.last_placeholder != nullptr) {
    uint32_t d = words_since(fixup.last_placeholder, loc);
    if (d * 4u <= kPlaceholderNearBytes) {
      low = d;
    } else {
      supplemental_table().push(d);
    }
  } else {
    // The first placeholder of a chain has no predecessor, so 0 is pushed as its distance.
    supplemental_table().push(0);
  }
  fixup.last_placeholder = loc;
  return low;
}

uint32_t Deserz::far_kind_word(void const** loc, uint32_t kind) {
  if (loc == nullptr) throw std::runtime_error("placeholder without location");
  uint32_t d = 0;
  if (fixup.last_placeholder != nullptr) {
    d = words_since(fixup.last_placeholder, loc);
    // The distance has to fit in 29 bits, leaving the upper three for kind.
    if (d > 0x1FFFFFFFu) throw std::runtime_error("placeholder distance too long");
  }
  supplemental_table();  // a far form needs the table
  fixup.last_placeholder = loc;
  return kind | d;
}

uint32_t Deserz::tensor_placeholder(void const** loc, uint32_t t) {
  // The near form holds the distance back in 19 bits above the 12-bit location distance, so its
  // top bit stays clear. With first_tensor 100, t 97 and the previous placeholder 4 words before
  // loc, the word is 0x3004. A t above first_tensor wraps to a huge value and, unless it wraps
  // back into range, takes the far form.
  uint32_t back = fixup.first_tensor - t;
  if (back <= 524287u) return (back << 12) | near_distance(loc);
  uint32_t kind = far_kind_word(loc, kFixupFarTensor);
  SupplementalFixupTable& sup = supplemental_table();
  sup.push2(t, kind);
  return sup.last_position() << 12;
}

uint32_t Deserz::object_placeholder(void const** loc, uint32_t o) {
  // Unlike the tensor form this stores a negative difference, at most 4,096 back, so the top byte
  // is 0xFF for an earlier object. With first_object 5000, o 4990 and a distance of 4 words, -10
  // shifted up gives 0xFFFF6004.
  if (uint64_t{o} + 4096 >= fixup.first_object) return ((o - fixup.first_object) << 12) | near_distance(loc);
  uint32_t kind = far_kind_word(loc, kFixupFarObject);
  SupplementalFixupTable& sup = supplemental_table();
  sup.push2(o, kind);
  return sup.last_position() << 12;
}

void deser_far_memcpy(uint64_t dst, uint64_t src, unsigned len) {
  if (len == 0) return;
  constexpr uint64_t kNear = uint64_t{1} << 32;
  const bool dst_near = dst + len <= kNear, src_near = src + len <= kNear;
  uint32_t flags = 0;
  if (!dst_near || !src_near) {
    // A far transfer: near ends reach the engine through memory, not the cache.
    flags = 0x30000000u;
    // Dropping the destination's cached lines lets later reads see what the engine wrote; writing
    // back the source lets the engine see what the processor wrote. Both must precede the enqueue.
    if (dst_near) os_dcache_inv(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), len);
    if (src_near) os_dcache_cleaninv(reinterpret_cast<void*>(static_cast<uintptr_t>(src)), len);
  }
  // The copy's own ring of 16 descriptors; a wrapped ring waits for the
  // transfer it reuses.
  OverlappedDMABase ring;
  unsigned remaining = len;
  while (remaining != 0) {
    // A length of 0x20FFFF goes as one piece, while 0x210000 splits into 0x200000 and 0x10000, so
    // no piece after a split is shorter than 64 KiB.
    const unsigned piece = remaining > kFarPieceLimit ? kFarPiece : remaining;
    if (flags == 0) {
      ring.enqueue_memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)),
                          reinterpret_cast<void const*>(static_cast<uintptr_t>(src)), piece);
    } else {
      ring.enqueue_far_memcpy(dst, src, piece, flags);
    }
    dst += piece;
    src += piece;
    remaining -= piece;
  }
  // An engine in its error state has logged it: the bytes did not all arrive.
  if (ring.wait_all() != 0) throw std::runtime_error("deser_far_memcpy: the DMA engine failed the copy");
}

}  // namespace trisk

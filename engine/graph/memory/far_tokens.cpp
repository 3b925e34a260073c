/*
 * Hands out one-byte tokens for 64-bit regions and turns coded 32-bit addresses back into full
 * ones. Far regions and the single I/O table draw their top_tab slots from the same last_index
 * sequence, so their tokens can't collide. I/O ranges are entered by find_io_tensor_entry, and
 * begin_io_request ages them between requests. The ranges held in the I/O table never overlap one
 * another.
 */
#include "engine/graph/memory/far_tokens.h"

#include "engine/serial/serial_log.h"

namespace {

constexpr const char* kLogFile = "far_address_translator.cc";

}  // namespace

int far_address_translator_t::next_index() const {
  int i = last_index + 1;
  // After index 14 comes 16: index 15 would give token 32, whose low 4 bits are 0 and which
  // decode_farvm_addr would take for a plain address.
  if ((last_index + 2) % 16 == 0) i = last_index + 2;
  return i;
}

uint32_t far_address_translator_t::add_mapping(uint64_t address) {
  int i = next_index();
  if (i >= static_cast<int>(kEntries)) return 0;
  last_index = i;
  top_tab[i] = {address, static_cast<uint32_t>(i) + 17};
  return static_cast<uint32_t>(i) + 17;
}

bool far_address_translator_t::create_io_tensor_table(unsigned long n) {
  if (io_tensor_tab) {
    SLOG_ERROR("I/O tensors table already allocated!");
    return false;
  }
  if (n > kMaxIoEntries) {
    SLOG_ERROR("I/O tensor table is limited to %lu entries! %lu was requested",
               static_cast<unsigned long>(kMaxIoEntries), n);
    return false;
  }
  int i = next_index();
  if (i >= static_cast<int>(kEntries)) {
    SLOG_ERROR("failed to allocate translation entry!");
    return false;
  }
  // A table for no ranges still has one zeroed entry, so that an index decoded
  // against it never reaches outside.
  size_t storage = n == 0 ? 1 : n;
  io_tensor_tab.reset(new io_entry[storage]());
  io_state_.reset(new uint8_t[storage]());
  io_capacity_ = static_cast<uint16_t>(n);
  // Taken only now, so a refused or failed set-up uses up no token.
  last_index = i;
  io_tab_index = static_cast<uint16_t>(i);
  io_max_index = static_cast<uint16_t>(n == 0 ? 0 : n - 1);
  io_used = 0;
  // The mark only has to be nonzero, since decoding treats a null ptr as an unused entry; it is
  // never used as a base.
  top_tab[i] = {kIoTableMark, kIoTableFlags};
  SLOG_VERBOSE("%lu entries to translate I/O tensors", n);
  return static_cast<bool>(io_tensor_tab);
}

void far_address_translator_t::free_io_entry(unsigned k) {
  io_tensor_tab[k] = {0, 0};
  io_state_[k] = kIoFree;
}

uint16_t far_address_translator_t::find_io_tensor_entry(uint64_t a, uint64_t len) {
  if (!io_tensor_tab || io_used == kNone) return kNone;
  // An empty range, or one that runs past the end of the address space, names no buffer.
  if (len == 0 || a + (len - 1) < a) return kNone;
  uint64_t last = a + (len - 1);
  // Ranges entered before the first begin_io_request are pinned, and no later step releases them.
  uint8_t fresh = io_requests_started_ ? kIoCurrent : kIoPinned;
  for (unsigned k = 0; k < io_used; ++k) {
    if (io_state_[k] == kIoFree) continue;
    io_entry const& e = io_tensor_tab[k];
    if (e.last < a || last < e.first) continue;
    if (e.first == a && e.last == last) {
      // Current again, so that a later range of this same request can't displace it.
      if (io_state_[k] == kIoReleased) io_state_[k] = kIoCurrent;
      return static_cast<uint16_t>(k);
    }
    if (io_state_[k] == kIoReleased) {
      // A buffer of an earlier request; the host has reused its memory.
      free_io_entry(k);
      continue;
    }
    SLOG_ERROR("I/O tensor translation entry[%lu]={0x%012llx .. 0x%012llx} partially intersects {0x%012llx .. 0x%012llx}",
               static_cast<unsigned long>(k), static_cast<unsigned long long>(e.first),
               static_cast<unsigned long long>(e.last), static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(last));
    return kNone;
  }
  unsigned slot = kNone;
  // Unused slots go first, then freed ones, and released ones last, which keeps earlier ranges
  // findable under their index as long as possible. Taking a released slot makes its index name
  // the new range.
  if (io_used < io_capacity_) {
    slot = io_used++;
  } else {
    for (unsigned k = 0; k < io_used && slot == kNone; ++k)
      if (io_state_[k] == kIoFree) slot = k;
    for (unsigned k = 0; k < io_used && slot == kNone; ++k)
      if (io_state_[k] == kIoReleased) slot = k;
  }
  if (slot == kNone) return kNone;
  io_tensor_tab[slot] = {a, last};
  io_state_[slot] = fresh;
  return static_cast<uint16_t>(slot);
}

void far_address_translator_t::begin_io_request() {
  io_requests_started_ = true;
  if (!io_tensor_tab || io_used == kNone) return;
  // Pinned entries are passed over; released ones keep their range until it is matched or
  // displaced.
  for (unsigned k = 0; k < io_used; ++k)
    if (io_state_[k] == kIoCurrent) io_state_[k] = kIoReleased;
}

void far_address_translator_t::dump() const {
  if (!ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) return;
  ZLOG_DEBUG(kLogFile, ZP_SERIAL_AT "far_address_translator_t @ 0x%p\n", static_cast<void const*>(this));
  for (unsigned i = 0; i < kEntries; ++i)
    ZLOG_DEBUG(kLogFile, ZP_SERIAL_AT "top_tab[%lu].ptr = 0x%llx, .flags=0x%x\n", static_cast<unsigned long>(i),
               static_cast<unsigned long long>(top_tab[i].ptr), top_tab[i].flags);
  if (!io_tensor_tab || io_used == kNone) return;
  for (unsigned k = 0; k < io_used; ++k)
    ZLOG_DEBUG(kLogFile, ZP_SERIAL_AT "io_tensor_tab[%lu] = {0x%012llx .. 0x%012llx}\n",
               static_cast<unsigned long>(k), static_cast<unsigned long long>(io_tensor_tab[k].first),
               static_cast<unsigned long long>(io_tensor_tab[k].last));
}

far_address_translator_t::decoded far_address_translator_t::decode_farvm_addr(uint32_t w) const {
  if ((w & 15u) == 0) return {w, 0};
  uint32_t t = w & 0xFFu;
  // Only tags 1 to 15 get here, as 16 has zero low bits and returned above.
  if (t <= 16) return {w & ~0xFFu, t};
  uint32_t i = t - 17;
  if (i >= kEntries || top_tab[i].ptr == 0) return {0, 0};
  if (i == io_tab_index) {
    // With the table at index 0 (token 0x11), w = 0x30011 names range 3; bits 8 to 15 are ignored.
    uint32_t k = w >> 16;
    if (!io_tensor_tab || io_max_index == kNone || k > io_max_index) return {0, 0};
    return {io_tensor_tab[k].first, top_tab[i].flags};
  }
  // For a far region with token 0x12, w = 0x2012 gives its base + 0x2000.
  return {top_tab[i].ptr + (w & ~0xFFu), top_tab[i].flags};
}

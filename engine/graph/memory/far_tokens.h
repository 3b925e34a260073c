#pragma once
// Far addresses: memory a graph reaches only by 64-bit address (caller weight
// buffers, shared spill/fill, the graph's input and output buffers). A 32-bit
// block address carries a one-byte token in its low byte; the token names an
// entry of this table, which holds the region's 64-bit base. Tokens are 17 + the
// entry index and never a multiple of 16 (indices 15, 31, ... are skipped).
//
// The same table keeps the graph's I/O ranges: host buffers of execute
// requests, entered when a request arrives and named by index in coded
// addresses (index << 16 | the I/O entry's token).
#include <cstdint>
#include <memory>

#include "zp/types64.h"

namespace trisk {

// A 64-bit address handed to the graph (caller buffers).
struct far_vm_ptr_tmpl_t {
  u64_a8 address;
};

}  // namespace trisk

struct far_address_translator_t {
  static constexpr unsigned kEntries = 128;
  static constexpr unsigned kMaxIoEntries = 65534;
  static constexpr uint64_t kIoTableMark = 0xF00BAD;
  static constexpr uint32_t kIoTableFlags = 4;
  static constexpr uint16_t kNone = 0xFFFF;

  struct entry {
    u64_a8 ptr;
    uint32_t flags;  // the token of a far region; 4 for the I/O table's entry
  };
  struct io_entry {
    u64_a8 first;
    u64_a8 last;  // inclusive
  };

  // The token for a new far region, or 0 when no entry is left.
  uint32_t add_mapping(uint64_t address);
  // Makes the I/O range table of n entries (once); false with an error line otherwise.
  bool create_io_tensor_table(unsigned long n);
  // The index of the range [a, a + len - 1]: an exact earlier entry, or a new
  // one; 0xFFFF when there is no table, no room, or the range partly overlaps
  // a range in use (logged).
  uint16_t find_io_tensor_entry(uint64_t a, uint64_t len);
  // Starts a request's I/O set-up. Ranges entered before the first request
  // (the graph's own persistent state) stay for the graph's life; ranges of
  // earlier requests stay findable under their index but no longer hold their
  // slot: a new range that overlaps one, or a new range while the table is
  // full, takes its place.
  void begin_io_request();
  // Both tables, at log levels above 10.
  void dump() const;

  struct decoded {
    u64_a8 address;
    uint32_t flags;
  };
  // The address a coded 32-bit block address w stands for: w itself when its
  // low 4 bits are 0; with a tag t <= 16 in the low byte, w without it (flags
  // t); with a token, the entry's base + (w without the low byte), or for the
  // I/O table's token the first address of range w >> 16. {0, 0} for a token
  // or range that is not there.
  decoded decode_farvm_addr(uint32_t w) const;

  // The token of the I/O table's entry; 0 when there is no table.
  uint32_t io_table_token() const { return io_tab_index == kNone ? 0 : io_tab_index + 17u; }

  entry top_tab[kEntries] = {};
  int32_t last_index = -1;
  std::unique_ptr<io_entry[]> io_tensor_tab;
  uint16_t io_tab_index = kNone;  // top_tab index of the I/O table's entry
  uint16_t io_used = kNone;       // entries used
  uint16_t io_max_index = kNone;  // largest usable index

 private:
  enum IoState : uint8_t { kIoFree = 0, kIoPinned, kIoCurrent, kIoReleased };
  int next_index() const;
  void free_io_entry(unsigned k);

  std::unique_ptr<uint8_t[]> io_state_;
  uint16_t io_capacity_ = 0;  // ranges the table was made for
  bool io_requests_started_ = false;
};

static_assert(sizeof(far_address_translator_t::entry) == 16);
static_assert(sizeof(far_address_translator_t::io_entry) == 16);

#pragma once
// How a patch's sub-blobs are found, and how its interface table is shared
// among its worker threads.
#include <cstdint>
#include <vector>

namespace trisk {

// A sub-blob of a patch barrel as its content entry places it: bytes
// [offset, offset + size) of the barrel, or an entry running past it.
struct PatchEntry {
  enum Kind : uint8_t { missing, outside, found } kind = missing;
  uint32_t offset = 0;
  uint32_t size = 0;
};

// Sub-blobs first .. first + n - 1 of the barrel's content record (header at
// word `pos`, `words` long, inside the barrel's `len` bytes): one pass over
// the entries (type, size in 16-byte units) up to a pair of zeros. An id's
// first entry counts, at 16 * (the record's first unit + the units of every
// entry before it).
std::vector<PatchEntry> index_patch_content(unsigned char const* barrel, uint32_t len, uint32_t pos, uint32_t words,
                                            uint32_t first, uint32_t n);

// Triples [first, first + count) of a table.
struct PatchRange {
  unsigned first;
  unsigned count;
};

// One range for fewer than 64 triples; else four consecutive ranges, the
// first (triples mod 4) of them one triple longer.
std::vector<PatchRange> patch_table_split(unsigned triples);

}  // namespace trisk

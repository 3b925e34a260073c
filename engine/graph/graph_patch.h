#pragma once
// How a patch's interface table is shared among its worker threads.
#include <vector>

namespace trisk {

// Triples [first, first + count) of a table.
struct PatchRange {
  unsigned first;
  unsigned count;
};

// One range for fewer than 64 triples; else four consecutive ranges, the
// first (triples mod 4) of them one triple longer.
std::vector<PatchRange> patch_table_split(unsigned triples);

}  // namespace trisk

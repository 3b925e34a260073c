#include "engine/graph/memory/switchable_tensors.h"

uint64_t* switchable_address_translator_t::cell(uint32_t row, uint32_t col, uint32_t k) {
  if (!initialized || row >= rows || col >= cols || k >= XLATE_TAB_SIZE) return nullptr;
  return &bundle_table[cell_index(row, col, k)];
}

switchable_address_translator_t::result switchable_address_translator_t::lookup(uint32_t slot_index,
                                                                                uint32_t offset, uint32_t row,
                                                                                uint32_t col) const {
  if (slot_index >= XLATE_TAB_SIZE || !initialized || !table[slot_index].switchable) return {0, 0};
  slot const& s = table[slot_index];
  uint32_t r = row & 0xFFFFu, c = col & 0xFFFFu;
  if (r >= rows || c >= cols) return {0, 0};
  // A cell without a base for the pool is no address (not the bare offset).
  const uint64_t base = bundle_table[cell_index(r, c, s.local_table_index)];
  if (base == 0) return {0, 0};
  return {base + offset, s.flags};
}

bool switchable_address_translator_t::init_bundle_table(uint16_t r, uint16_t c) {
  bundle_table.reset();
  initialized = 0;
  // The extents come from the stream's pool positions: a table above the
  // bound is refused like one the heap cannot give, before memory is asked
  // for (one far row or column would ask for up to 2 GiB).
  const uint64_t count = uint64_t{r} * c * XLATE_TAB_SIZE;
  if (count > kMaxBundleTableBytes / sizeof(uint64_t)) return false;
  bundle_table = trisk::heap_calloc<uint64_t>(count);
  if (!bundle_table) return false;
  rows = r;
  cols = c;
  initialized = 1;
  return true;
}

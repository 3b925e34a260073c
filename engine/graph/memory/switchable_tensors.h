#pragma once
// Switchable pools: pools with one address per variant, a (row, column) cell of
// a grid of alternatives. Blocks of such a pool carry a token (17 + a slot of
// this table) in their low byte; the slot names the pool's bundle index, and the
// bundle table gives the address of bundle index k in cell (row, column).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/graph/memory/heap_array.h"
#include "engine/graph/memory/minimap.h"
#include "zp/types64.h"

struct switchable_address_translator_t {
  static constexpr unsigned XLATE_TAB_SIZE = 48;
  // The largest bundle table made: 174,762 cells, over ten times the cells
  // the 16,383 switchable pools a graph may have could fill.
  static constexpr uint64_t kMaxBundleTableBytes = uint64_t{64} << 20;

  struct slot {
    u64_a8 ptr;
    uint32_t flags;
    uint8_t switchable;
    uint32_t local_table_index;  // the bundle index
  };
  struct result {
    u64_a8 address;
    uint32_t flags;
  };

  // The bundle table's cell for (row, col, k); null outside the table.
  uint64_t* cell(uint32_t row, uint32_t col, uint32_t k);
  // {cell (row, col) of the slot's bundle index + offset, the slot's flags}; all
  // zero for a slot that is not a registered switchable slot, for a cell
  // outside the table and for a cell holding no base.
  result lookup(uint32_t slot_index, uint32_t offset, uint32_t row, uint32_t col) const;
  // Resizes the bundle table to rows x cols x 48 zeroed addresses. False (table
  // left uninitialized) when it cannot be allocated or passes kMaxBundleTableBytes.
  bool init_bundle_table(uint16_t rows, uint16_t cols);

  // Where the address of (row, col, k) lies in the bundle table.
  size_t cell_index(uint32_t row, uint32_t col, uint32_t k) const {
    return (size_t{row} * cols + col) * XLATE_TAB_SIZE + k;
  }

  slot table[XLATE_TAB_SIZE] = {};
  trisk::minimap<uint16_t, uint32_t> tokens;  // bundle index + 1 -> token
  uint32_t next_free = 0;
  trisk::heap_array<uint64_t> bundle_table;
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint8_t initialized = 0;
};

/*
 * Links the serial code to the fixtures' Graph and gives TestAllocator and Reader their bodies.
 * The accessors are registered by a namespace-scope initialiser, so a test need not call
 * set_graph_link.
 */
#include "tests/engine/tensor/tensor_fixtures.h"

#include "engine/serial/graph_link.h"

namespace tensor_test {
namespace {

trisk::Crate* link_crate(Graph& g) { return &g.crate; }
unsigned long link_id(Graph const& g) { return g.id; }
GraphOptions const* link_options(Graph const& g) { return &g.options; }

const bool g_linked = [] {
  trisk::set_graph_link({&link_crate, &link_id, &link_options});
  return true;
}();

}  // namespace

void* TestAllocator::map_block_reference(unsigned pool, unsigned offset) {
  if (pool == 0) return nullptr;
  Pool const& p = pools.at(pool - 1);
  if (offset >= p.size) return nullptr;
  // The kind is or-ed into the offset; from kind 17 on, the pool's base is left out.
  uintptr_t coded = offset | p.kind;
  return reinterpret_cast<void*>(p.kind >= 17 ? coded : p.base + coded);
}

char const* TestAllocator::deserialize_blocks(trisk::Deserz& d, void const** table, unsigned n,
                                             unsigned block_bytes) {
  for (unsigned i = 0; i < n; ++i) table[i] = Tensor::deserialize_block_pointer(d, block_bytes);
  return d.cursor();
}

// copy is declared before d, so the bytes exist when d takes pointers into them.
Reader::Reader(std::vector<uint8_t> const& bytes, Graph* g, TestAllocator* a, bool linked)
    : copy(bytes), d(reinterpret_cast<char const*>(copy.data()), static_cast<unsigned>(copy.size()), g) {
  d.allocator = a;
  d.class_index_flag = linked ? 1 : 0;
}

}  // namespace tensor_test

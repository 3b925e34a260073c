// The kernel-facing interface besides the DMA copies: coded addresses,
// options, and the graph's input, output and persistent state tensors.
#include "engine/graph/runlists/runtime_graph2.h"

#include <algorithm>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/tensor/shape_tensor.h"

namespace {

constexpr const char* kLogFile = "runtime_graph2";

uint32_t word_of(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

runtime_graph2::translated_address Graph::decode_dynamic_addr(void const* p, long row, long col) const {
  const uint32_t w = word_of(p);
  const uint32_t tag = w & 0xFF;
  if (tag < 17) return {0, 0};
  const auto r =
      switchable_tensor_table.lookup(tag - 17, w & ~0xFFu, static_cast<uint32_t>(row), static_cast<uint32_t>(col));
  return {r.address, r.flags};
}

namespace runtime_graph2 {

translated_address decode_farvm_addr(Zunt::gH g, void const* p) {
  const uint32_t w = word_of(p);
  if ((w & 15) == 0) return {w, 0};
  const uint32_t t = w & 0xFF;
  if (t <= 16) return {w & ~0xFFu, t};
  const uint32_t i = t - 17;
  far_address_translator_t const& tab = g->far_address_table;
  if (i >= far_address_translator_t::kEntries || tab.top_tab[i].ptr == 0) return {0, 0};
  if (i == tab.io_tab_index) {
    const uint32_t k = w >> 16;
    if (!tab.io_tensor_tab || tab.io_max_index == far_address_translator_t::kNone || k > tab.io_max_index)
      return {0, 0};
    return {tab.io_tensor_tab[k].first, tab.top_tab[i].flags};
  }
  return {tab.top_tab[i].ptr + (w & ~0xFFu), tab.top_tab[i].flags};
}

uint64_t farvm_range_bytes(Zunt::gH g, void const* p) {
  const translated_address a = decode_farvm_addr(g, p);
  if (a.address == 0) return 0;
  constexpr uint64_t kSpace = uint64_t{1} << 40;
  const uint64_t rest = a.address < kSpace ? kSpace - a.address : 0;
  const uint32_t w = word_of(p);
  far_address_translator_t const& tab = g->far_address_table;
  if ((w & 15) != 0 && (w & 0xFF) > 16 && (w & 0xFF) - 17 == tab.io_tab_index) {
    far_address_translator_t::io_entry const& e = tab.io_tensor_tab[w >> 16];
    return e.last >= e.first ? std::min(rest, e.last - e.first + 1) : 0;
  }
  return rest;
}

translated_address decode_farvm_io_tensor_addr(Zunt::gH g, void const* p) {
  if (!g->farvm_io_tensor_addrs) return {word_of(p), 0};
  return decode_farvm_addr(g, p);
}

translated_address decode_dynamic_addr(Zunt::gH g, void const* p, long row, long col) {
  return g->decode_dynamic_addr(p, row, col);
}

bool get_option_slc_alloc_all_weights(Zunt::gH g) { return g->options.slc_alloc_all_weights; }

bool get_option_io_dma_only(Zunt::gH g) { return g->options.io_dma_only; }

bool graph_input_dma_uses_bypass(Zunt::gH g) { return g->io_dma_bypass[0] != 0; }

bool graph_output_dma_uses_bypass(Zunt::gH g) { return g->io_dma_bypass[1] != 0; }

bool can_skip_copy_to_tcm_at(Zunt::gH g, void* p) {
  uint8_t const* end = g->cached_weights_end();
  return end != nullptr && static_cast<uint8_t const*>(p) < end;
}

io_surface komprad_io_surface(Zunt::gH g, int index, bool is_input, void const* address) {
  komprad::SurfaceRecord const* r = g->komprad_get_corresponding_surface(index, is_input, address);
  if (r == nullptr) return {false, 0, 0, 0};
  return {true, r->desc.aperture.base, static_cast<uint32_t>(r->desc.aperture.stride), r->desc.aperture.size};
}

namespace {

// A graph-output selector indexes the whole output table, the trailing
// persistent state tensors included.
Tensor* select(Zunt::gH g, TensorShape<4> const& sel, bool input) {
  const unsigned kind = sel.dim(2), k = sel.dim(3);
  if (kind == 1) return g->get_persistent_state_tensor(static_cast<int>(k));
  const size_t n = input ? g->inputs.size() : g->outputs.size();
  if (k < n) return g->get_input_output_tensor(static_cast<int>(k), input);
  if (input) {
    ZLOG_ERROR("graph.h", "%s:1461::ERROR:Graph does not have %d inputs\n", static_cast<int>(k + 1));
  } else {
    ZLOG_ERROR("graph.h", "%s:1477::ERROR:Graph does not have %d outputs\n", static_cast<int>(k + 1));
  }
  return nullptr;
}

}  // namespace

Tensor* input_select(Zunt::gH g, TensorShape<4> const& sel) { return select(g, sel, true); }

Tensor* output_select(Zunt::gH g, TensorShape<4> const& sel) { return select(g, sel, false); }

}  // namespace runtime_graph2

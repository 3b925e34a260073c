#pragma once
// The converter kernels between flat and crouton tensors, one call per batch.
// Crouton to flat: the crouton
// is read from the first entry of its block table (its leading padding is
// not applied) and the flat output receives B H W D contiguous elements from
// its storage pointer, whatever its own shape; 8-bit croutons of height and
// width 1 go through the 1 x 1 kernel. -1 after an error line when the
// output's storage cannot hold them or a block is missing.
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/layout_convert.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int {

// Every block-table entry of a crouton's batches is there.
template <class T>
bool blocks_present(T const& t) {
  for (unsigned i = 0; i < t.blocktab_len(); ++i) {
    if (t.blocktab_ptr()[i] == nullptr) return false;
  }
  return true;
}

template <class TIn>
constexpr bool is_h1wide_v = std::is_same_v<typename TIn::layout, Ldefs::H1WideCrouton_16>;

template <class TOut, class TIn>
GraphStatus crouton_flatten_kernels(char const* kLogFile, TOut& out, TIn const& in) {
  const dims4 e = dims_of(in);
  const uint64_t n = trisk::ops_int::count_of(e);
  // The flat output receives B H W D contiguous elements whatever its shape.
  if (n > out.total_storage_elements() || (n != 0 && out.raw_data() == nullptr) || !blocks_present(in)) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return -1;
  }
  if (n == 0) return 0;
  using E = typename TOut::element_type;
  E* o = static_cast<E*>(out.raw_data());
  const CroutonGrid<TIn> g(in);
  if constexpr (TIn::element_size == 1) {
    if (e[1] == 1 && e[2] == 1) {
      flatten_crouton_b_1x1(reinterpret_cast<uint8_t*>(o), reinterpret_cast<uint32_t const*>(g.table), int32_t(e[3]),
                            int32_t(e[0]));
      return 0;
    }
  }
  CroutonBatchDesc desc{table_addr(g.table), g.depth_blocks, g.row_blocks, e[2], e[1], e[3]};
  const int32_t pitch = static_cast<int32_t>(e[2] * e[3]);
  for (unsigned b = 0; b < e[0]; ++b) {
    if constexpr (is_h1wide_v<TIn>) {
      convert_from_h1wide_crouton_h(reinterpret_cast<uint16_t*>(o), &desc, pitch);
    } else if constexpr (TIn::element_size == 1) {
      convert_from_crouton_b(reinterpret_cast<uint8_t*>(o), &desc, 8, pitch);
    } else if constexpr (TIn::element_size == 2) {
      convert_from_crouton_h(reinterpret_cast<uint16_t*>(o), &desc, pitch);
    } else {
      convert_from_crouton_w(reinterpret_cast<uint32_t*>(o), &desc, pitch);
    }
    o += uint64_t{e[1]} * e[2] * e[3];
    desc.blocks += 4 * g.per_batch;
  }
  return 0;
}

// Flat to crouton: each batch written from its first block (the crouton's
// start offsets are not applied), the output's blocks holding the input's
// extent (checked by the caller). The converters read whole vectors, up to
// 127 bytes past the last element: the last block row of the last batch is
// converted from a copy with room behind it, so nothing past the input is read.
template <class TOut, class TIn>
void flat_to_crouton_kernels(TOut& out, TIn const& in) {
  const dims4 e = dims_of(in);
  const CroutonGrid<TOut> g(out);
  CroutonBatchDesc desc{table_addr(g.table), g.depth_blocks, g.row_blocks, e[2], e[1], e[3]};
  using E = typename TIn::element_type;
  E const* i = static_cast<E const*>(const_cast<TIn&>(in).raw_data());
  auto convert = [](CroutonBatchDesc const* d, E const* src) {
    if constexpr (is_h1wide_v<TOut>) {
      convert_to_h1wide_crouton_h(d, reinterpret_cast<uint16_t const*>(src));
    } else if constexpr (TOut::element_size == 1) {
      convert_to_crouton_b(d, 8, reinterpret_cast<uint8_t const*>(src));
    } else {
      convert_to_crouton_h_wrapper(d, reinterpret_cast<uint16_t const*>(src));
    }
  };
  const uint64_t per_batch = uint64_t{e[1]} * e[2] * e[3];
  for (unsigned b = 0; b < e[0]; ++b) {
    prefetch_entries(reinterpret_cast<void**>(desc.blocks), g.per_batch);
    if (b + 1 < e[0] || e[1] == 0) {
      convert(&desc, i);
    } else {
      constexpr uint32_t rows = TOut::layout::block_rows;
      const uint32_t head = (e[1] - 1) / rows * rows, tail = e[1] - head;
      if (head != 0) {
        CroutonBatchDesc d = desc;
        d.height = head;
        convert(&d, i);
      }
      const uint64_t tail_elems = uint64_t{tail} * e[2] * e[3];
      std::vector<E> staged(tail_elems + 128 / sizeof(E) + 1);
      std::memcpy(staged.data(), i + (per_batch - tail_elems), tail_elems * sizeof(E));
      CroutonBatchDesc d = desc;
      d.blocks += 4 * (head / rows) * g.row_blocks;
      d.height = tail;
      convert(&d, staged.data());
    }
    i += per_batch;
    desc.blocks += 4 * g.per_batch;
  }
}

}  // namespace trisk::ops_int

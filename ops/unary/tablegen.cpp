// 8-bit table lookups. The kernels take a table in plain order (out =
// table[in]); the tables here are in slot order, so each execution first
// copies its table once into plain order.
#include "ops/unary/tablegen.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/lookup_transform.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"
#include "ops/common/tablegen_lut.h"

namespace {

constexpr char kLogFile[] = "tablegen.cpp";

using Plain = std::array<uint8_t, 256>;

// The table in plain order; false (with the error line) when its storage
// holds fewer than 256 bytes, which would be read past its end.
bool plain_table(QuantUint8Tensor const& table, Plain& t) {
  auto const* s = static_cast<uint8_t const*>(const_cast<QuantUint8Tensor&>(table).raw_data());
  if (s == nullptr || table.total_storage_bytes() < 256) {
    zeltodsp_log(0, "%s:0::ERROR:table lookup: the table holds %u bytes, not 256\n", kLogFile,
                 s == nullptr ? 0u : table.total_storage_bytes());
    return false;
  }
  for (unsigned v = 0; v < 256; ++v) t[v] = s[trisk::lut_index(v)];
  return true;
}

// A serialized graph may leave a block without storage.
template <class T>
bool blocks_present(T const& t) {
  void* const* tab = t.blocktab_ptr();
  for (unsigned i = 0; i < t.blocktab_len(); ++i)
    if (tab[i] == nullptr) {
      OPLOG_ERROR("table lookup: block %u has no storage", i);
      return false;
    }
  return true;
}

// The tile walk over the output's dims, each tile's rows as the tensor has
// them. The table's address is taken into a local: the byte stores could
// alias a pointer read through the closure, which then reloads per byte.
template <class T>
GraphStatus tile_walk(T& out, T const& in, Plain const& t) {
  trisk::ops_int::one_input_tiles<uint8_t>(out, in, trisk::ops_int::dims_of(out), trisk::ops_int::TileRows::per_tile,
                                           [&t](uint8_t* dst, uint8_t const* src, unsigned n) {
                                             uint8_t const* const tab = t.data();
                                             for (unsigned k = 0; k < n; ++k) dst[k] = tab[src[k]];
                                           });
  return 0;
}

}  // namespace

template <class T>
GraphStatus table_lookup_tile_impl(T& out, T const& in, QuantUint8Tensor const& table) {
  Plain t;
  if (!plain_table(table, t)) return 255;
  return tile_walk(out, in, t);
}

template <class T>
GraphStatus table_lookup_impl_sarn(T& out, T const& in, QuantUint8Tensor const& table) {
  Plain t;
  if (!plain_table(table, t)) return 255;
  if constexpr (!T::layout::is_indirect) {
    // The output's allocated elements, as far as the input holds them: the
    // input is never read past its storage.
    const unsigned n = std::min(out.total_storage_bytes(), in.total_storage_bytes());
    auto* dst = static_cast<uint8_t*>(out.raw_data());
    auto const* src = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
    if (n == 0 || dst == nullptr || src == nullptr) return 0;
    sarn_table_lookup_flat_u8(dst, src, t.data(), static_cast<int32_t>(n));
    return 0;
  } else {
    for (unsigned i = 0; i < 4; ++i)
      if (out.dim(i) != in.dim(i)) {
        zeltodsp_log(0, "%s:168::ERROR:Oops: bad dims for table lookup\n", kLogFile);
        return 255;
      }
    if (!blocks_present(in) || !blocks_present(out)) return 255;
    const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
    // The kernel's fourth argument is a layout flag, not a row origin: a
    // nonzero input height origin goes through the tiles too (same bytes).
    // Unequal depth pads bail too: the kernel maps stored channels one to
    // one, so its depth extent counts the pad, as its width does.
    if (go.pad[1] != 0 || gi.pad[2] != go.pad[2] || gi.pad[1] != 0 || gi.pad[3] != go.pad[3]) {
      if (zeltodsp_log_level() > 0)
        zeltodsp_log(1, "%s:177:WARNING:Oops: bad origin in tablelookup, bailing to tile impl...\n", kLogFile);
      return tile_walk(out, in, t);
    }
    const unsigned nb = in.dim(0), h = in.dim(1), w = in.dim(2), d = in.dim(3);
    if (nb == 0) return 0;
    if (gi.max_dims[0] < nb || go.max_dims[0] < nb) {
      OPLOG_ERROR("table lookup: %u batches in blocks of %u and %u", nb, gi.max_dims[0], go.max_dims[0]);
      return 255;
    }
    for (unsigned b = 0; b < nb; ++b) {
      const CroutonBatchDesc ri{trisk::ops_int::table_addr(gi.table + b * gi.per_batch), gi.depth_blocks, gi.row_blocks,
                                w + gi.pad[2], h, d + gi.pad[3]};
      const CroutonBatchDesc ro{trisk::ops_int::table_addr(go.table + b * go.per_batch), go.depth_blocks, go.row_blocks,
                                w + gi.pad[2], h, d + gi.pad[3]};
      sarn_table_lookup_crouton_u8(&ro, &ri, t.data(), 0, 8);
    }
    return 0;
  }
}

template <class T>
GraphStatus table_lookup_impl(T& out, T const& in, QuantUint8Tensor const& table) {
  Plain t;
  if (!plain_table(table, t)) return 255;
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  // The output must hold every element it is given.
  if (!trisk::ops_int::covers(trisk::ops_int::dims_of(out), e)) {
    ZP_OPINT_SMALL_OUTPUT(trisk::ops_int::dims_of(out), e);
    return 255;
  }
  trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    const long idx[4] = {long(b), long(h), long(w), long(d)};
    *out.element_ptr(4, idx) = t[*in.element_ptr(4, idx)];
  });
  return 0;
}

GraphStatus merge_table_impl(QuantUint8Tensor& out, QuantUint8Tensor const& first, QuantUint8Tensor const& second) {
  Plain a, b;
  if (!plain_table(first, a) || !plain_table(second, b)) return 255;
  auto* o = static_cast<uint8_t*>(out.raw_data());
  if (o == nullptr || out.total_storage_bytes() < 256) {
    zeltodsp_log(0, "%s:0::ERROR:table lookup: the table holds %u bytes, not 256\n", kLogFile,
                 o == nullptr ? 0u : out.total_storage_bytes());
    return 255;
  }
  for (unsigned v = 0; v < 256; ++v) o[trisk::lut_index(v)] = b[a[v]];
  return 0;
}

template GraphStatus table_lookup_impl_sarn(QuantUint8Tensor&, QuantUint8Tensor const&, QuantUint8Tensor const&);
template GraphStatus table_lookup_impl_sarn(QUint8CroutonTensor&, QUint8CroutonTensor const&, QuantUint8Tensor const&);
template GraphStatus table_lookup_tile_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, QuantUint8Tensor const&);
template GraphStatus table_lookup_impl(QuantUint8Tensor&, QuantUint8Tensor const&, QuantUint8Tensor const&);
template GraphStatus table_lookup_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, QuantUint8Tensor const&);

namespace {

template <class T>
using lookup_op = trisk::TypicalOp<&table_lookup_impl_sarn<T>, 0x4>;
template <class T>
using aligned_row = trisk::op_impl<"q::TableLookup", "TableLookup_aligned",
                                   trisk::PlacementOp<lookup_op<T>, &table_aligned_alloc<lookup_op<T>>>>;

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::TableLookup", &table_lookup_impl_sarn<QuantUint8Tensor>, 0x4>,
                trisk::op_as<"q::TableLookup", "TableLookup", &table_lookup_impl_sarn<QuantUint8Tensor_TCM>, 0x4>,
                aligned_row<QUint8CroutonTensor>, aligned_row<QUint8CroutonTensor_TCM>,
                trisk::op<"q::Merge_TableGen", &merge_table_impl, 0x4>,
                trisk::op_as<"q::TableLookup", "TableLookup_ref", &table_lookup_impl<QuantUint8Tensor>, 0x4>,
                trisk::op_as<"q::TableLookup", "TableLookup_ref", &table_lookup_impl<QUint8CroutonTensor>, 0x4>);

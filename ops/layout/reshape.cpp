// Reshape: crouton to crouton through the value interfaces, flat storage
// copied whole, crouton to flat by the converter kernels (or block bytes
// raw, the bypass), batch into width and height-width moves of whole channel
// groups and block rows, and the in-place flat forms that do nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/crouton_flatten.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "reshape";

using trisk::ops_int::blocks_present;
using trisk::ops_int::count_of;
using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

void log_pointers(char const* fmt, Tensor const& in, Tensor const& out) {
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, fmt, kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
}

void warn_reference(Tensor const& in, Tensor const& out) {
  if (zeltodsp_log_level() > 0) {
    const dims4 a = dims_of(in), b = dims_of(out);
    zeltodsp_log(1, "%s:48:WARNING:reshape using refrence codes: dims=%zdx%zdx%zdx%zd to dims=%zdx%zdx%zdx%zd\n",
                 kLogFile, zd(a[0]), zd(a[1]), zd(a[2]), zd(a[3]), zd(b[0]), zd(b[1]), zd(b[2]), zd(b[3]));
  }
  log_pointers("%s:49:in=%p out=%p\n", in, out);
}

// The input's whole storage into the output's, which must hold it.
int storage_copy(Tensor& out, Tensor const& in) {
  const uint64_t n = in.total_storage_bytes();
  if (n == 0) return 0;
  void* dst = out.raw_data();
  void const* src = const_cast<Tensor&>(in).raw_data();
  if (n > out.total_storage_bytes() || n > INT32_MAX || dst == nullptr || src == nullptr) {
    OPLOG_ERROR("output storage of %u bytes cannot take the input's %llu", out.total_storage_bytes(),
                static_cast<unsigned long long>(n));
    return -1;
  }
  vmemcpy_h(dst, src, static_cast<int32_t>(n));
  return 0;
}

// The reference copy, refused (not thrown) when the output has fewer elements.
int reference_copy(Tensor& out, Tensor const& in) {
  const uint64_t n = count_of(dims_of(in));
  if (in.rank() != 4 || n > count_of(dims_of(out)) || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), dims_of(in));
    return -1;
  }
  trisk::tensor_copy_4d(out, in);
  return 0;
}

// Byte offset of element (0, 0, 0, 0) inside its block.
template <class T>
uint32_t first_byte(T const& t, CroutonGrid<T> const& g) {
  long idx[4] = {0, 0, 0, 0};
  auto const* e = reinterpret_cast<uint8_t const*>(t.element_ptr(4, idx));
  return static_cast<uint32_t>(e - static_cast<uint8_t const*>(*g.entry(0, 0, 0, 0)));
}

}  // namespace

template <class T>
int reshape_copy_op_v(T& out, T const& in) {
  warn_reference(in, out);
  return reference_copy(out, in);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T>
[[gnu::used]] int reshape_copy_op(T& out, T const& in) {
  return reshape_copy_op_v<trisk::value_tensor_t<T>>(out, in);
}

template <class T>
int reshape_copy_op_flat_v(T& out, T const& in) {
  warn_reference(in, out);
  return storage_copy(out, in);
}
template <class T>
[[gnu::used]] int reshape_copy_op_flat(T& out, T const& in) {
  return reshape_copy_op_flat_v<trisk::value_tensor_t<T>>(out, in);
}

template <class TOut, class TIn>
int reshape_impl_5D_v(TOut& out, TIn const& in) {
  if (zeltodsp_log_level() > 0) {
    auto [di, ni] = in.get_dims();
    unsigned a[5] = {1, 1, 1, 1, 1};
    for (unsigned i = 0; i < ni && i < 5; ++i) a[i] = di[i];
    const dims4 b = dims_of(out);
    zeltodsp_log(1, "%s:85:WARNING:reshape using refrence codes: dims=%zdx%zdx%zdx%zd%zd to dims=%zdx%zdx%zdx%zd\n",
                 kLogFile, zd(a[0]), zd(a[1]), zd(a[2]), zd(a[3]), zd(a[4]), zd(b[0]), zd(b[1]), zd(b[2]), zd(b[3]));
  }
  log_pointers("%s:86:in=%p out=%p\n", in, out);
  return storage_copy(out, in);
}
template <class TOut, class TIn>
[[gnu::used]] int reshape_impl_5D(TOut& out, TIn const& in) {
  return reshape_impl_5D_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in);
}

// The crouton's blocks byte for byte from its first element, block by block
// in table order (the blocks need not lie one after another), as far as the
// input's storage extent, the blocks and the output's storage go.
template <class TIn, class TOut>
int reshape_crt2flat_bypass_v(TOut& out, TIn const& in) {
  if (count_of(dims_of(in)) == 0) return 0;
  if (!blocks_present(in) || out.raw_data() == nullptr) {
    OPLOG_ERROR("bypass of a crouton without its blocks");
    return -1;
  }
  const CroutonGrid<TIn> g(in);
  uint32_t skip = first_byte(in, g);
  const uint64_t want = in.total_storage_bytes();
  uint64_t left = std::min<uint64_t>(want, out.total_storage_bytes());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  constexpr uint32_t kBlock = 2048;
  for (void** e = g.entry(0, 0, 0, 0); left != 0 && e < g.table + in.blocktab_len(); ++e) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kBlock - skip, left));
    dst = static_cast<uint8_t*>(vmemcpy_h(dst, static_cast<uint8_t const*>(*e) + skip, static_cast<int32_t>(n)));
    left -= n;
    skip = 0;
  }
  return 0;
}
template <class TIn, class TOut>
[[gnu::used]] int reshape_crt2flat_bypass(TOut& out, TIn const& in) {
  return reshape_crt2flat_bypass_v<trisk::value_tensor_t<TIn>, trisk::value_tensor_t<TOut>>(out, in);
}

template <class TOut, class TIn>
int crouton_to_flat_reshape_impl_v(TOut& out, TIn const& in) {
  if constexpr (TIn::is_quantized) {
    const float so = out.interface_scale(), si = in.interface_scale();
    if (!(so == si)) zeltodsp_log(0, "%s:97::ERROR:Scale mismatch in reshape!\n", kLogFile);
    if (out.interface_offset() != in.interface_offset())
      zeltodsp_log(0, "%s:98::ERROR:offset mismatch in reshape!\n", kLogFile);
  }
  return trisk::ops_int::crouton_flatten_kernels(kLogFile, out, in);
}
template <class TOut, class TIn>
[[gnu::used]] int crouton_to_flat_reshape_impl(TOut& out, TIn const& in) {
  return crouton_to_flat_reshape_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in);
}

template <class TOut, class TIn>
int crouton_to_flat_reshape_wide_impl_v(TOut& out, TIn const& in) {
  return trisk::ops_int::crouton_flatten_kernels(kLogFile, out, in);
}
template <class TOut, class TIn>
[[gnu::used]] int crouton_to_flat_reshape_wide_impl(TOut& out, TIn const& in) {
  return crouton_to_flat_reshape_wide_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in);
}

template <class T>
int reshape_inplace_alt_v(T&, T const&) {
  return 0;
}
template <class T>
[[gnu::used]] int reshape_inplace_alt(T& a0, T const& a1) {
  return reshape_inplace_alt_v<trisk::value_tensor_t<T>>(a0, a1);
}

namespace {

// Batch into width: the input (Bo Wo, 1, 1, D), the output (Bo, 1, Wo, D),
// groups of G output columns whose short last group repeats its first
// column; each output column takes the 32-channel run of its source batch.
template <class T, unsigned G>
int batch_to_width(T& out, T const& in) {
  constexpr unsigned es = T::element_size;
  const dims4 ei = dims_of(in), eo = dims_of(out);
  const CroutonGrid<T> gi(in), go(out);
  constexpr unsigned cols = CroutonGrid<T>::cols;
  const bool shapes = ei[1] == 1 && ei[2] == 1 && eo[1] == 1 && eo[3] == ei[3] &&
                      uint64_t{eo[0]} * eo[2] == ei[0];
  // Whole aligned vectors: group starts on a group boundary, channel runs from 0.
  const bool starts = go.pad[2] % G == 0 && gi.pad[3] == 0 && go.pad[3] == 0;
  if (!shapes || !starts || !blocks_present(in) || !blocks_present(out) ||
      go.pad[2] + (eo[2] + G - 1) / G * G > go.max_dims[2] || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("batch to width of %ux%ux%ux%u into %ux%ux%ux%u", ei[0], ei[1], ei[2], ei[3], eo[0], eo[1], eo[2],
                eo[3]);
    return -1;
  }
  const unsigned wo = eo[2];
  // Byte of (row, column, channel 0) inside a block.
  auto at = [&](void* block, unsigned h, unsigned w) -> uint8_t* {
    return static_cast<uint8_t*>(block) +
           (es == 1 ? (h % 8) * 256 + (w % cols) * 32 : ((h % 8) * 128 + ((w % 4) / 2) * 64 + (w % 2)) * 2);
  };
  for (unsigned c = 0; c < eo[3]; c += 32)
    for (unsigned i = 0; i < eo[0]; ++i)
      for (unsigned w = 0; w < wo; w += G) {
        const unsigned ow = w + go.pad[2];
        uint8_t* dst = at(*go.entry_padded(i + go.pad[0], go.pad[1], ow, c), go.pad[1], ow);
        for (unsigned k = 0; k < G; ++k) {
          const unsigned col = w + k < wo ? w + k : w;
          const unsigned sb = i * wo + col;
          uint8_t const* src = at(*gi.entry_padded(sb + gi.pad[0], gi.pad[1], gi.pad[2], c), gi.pad[1], gi.pad[2]);
          if constexpr (es == 1) {
            std::memcpy(dst + 32 * k, src, 32);
          } else {
            // Column pairs interleave element by element: the source's even
            // elements are its column's channels.
            for (unsigned d = 0; d < 32; ++d) std::memcpy(dst + 4 * d + 2 * k, src + 4 * d, 2);
          }
        }
      }
  return 0;
}

}  // namespace

template <class T>
int crouton_b2w_q8_v(T& out, T const& in) {
  return batch_to_width<T, 4>(out, in);
}
template <class T>
[[gnu::used]] int crouton_b2w_q8(T& out, T const& in) {
  return crouton_b2w_q8_v<trisk::value_tensor_t<T>>(out, in);
}

template <class T>
int crouton_b2w_q16_v(T& out, T const& in) {
  return batch_to_width<T, 2>(out, in);
}
template <class T>
[[gnu::used]] int crouton_b2w_q16(T& out, T const& in) {
  return crouton_b2w_q16_v<trisk::value_tensor_t<T>>(out, in);
}

namespace {

constexpr uint32_t kRow = 256;  // one block row: 8 columns x 32 channels

uint8_t* row_of(void* block, unsigned r) { return static_cast<uint8_t*>(block) + r * kRow; }

// 8 columns of block row r starting at column s of `blk`, the rest from the
// next block of the row (next).
void row_from(uint8_t* dst, void* blk, void* next, unsigned r, unsigned s) {
  std::memcpy(dst, row_of(blk, r) + 32 * s, 32 * (8 - s));
  if (s != 0) std::memcpy(dst + 32 * (8 - s), row_of(next, r), 32 * s);
}

}  // namespace

// Height-width reshape of 8-bit croutons, batch by batch: one row into up
// to 8 rows, up to 8 rows into one, or block rows in row-major order; other
// shapes of equal element count take the reference copy.
template <class T>
int reshape_hw_crouton_v(T& out, T const& in) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  const CroutonGrid<T> gi(in), go(out);
  const unsigned Hi = ei[1], Wi = ei[2], Ho = eo[1], Wo = eo[2];
  const bool same_bd = ei[0] == eo[0] && ei[3] == eo[3];
  const bool present = blocks_present(in) && blocks_present(out) && trisk::ops_int::storage_covers_dims(in) &&
                       trisk::ops_int::storage_covers_dims(out);
  const bool widths = Wi % 8 == 0 && Wo % 8 == 0 && gi.depth_blocks == go.depth_blocks;
  const uint32_t ndb = gi.depth_blocks;
  if (!same_bd || !present) {
    OPLOG_ERROR("reshape of %ux%ux%ux%u into %ux%ux%ux%u", ei[0], ei[1], ei[2], ei[3], eo[0], eo[1], eo[2], eo[3]);
    return -1;
  }
  // Rows times columns that differ fit no path: nothing is written and the
  // status stays 0, as graphs prepared for this op expect.
  if (uint64_t{Hi} * Wi != uint64_t{Ho} * Wo) {
    OPLOG_ERROR("reshape of %ux%ux%ux%u into %ux%ux%ux%u", ei[0], ei[1], ei[2], ei[3], eo[0], eo[1], eo[2], eo[3]);
    return 0;
  }
  if (count_of(ei) == 0) return 0;
  const unsigned s = gi.pad[2] % 8, r0 = gi.pad[1] % 8;
  // The block paths read from the first block of each batch; their tables
  // must reach every block they name.
  const bool origin_in = gi.pad[1] < 8 && gi.pad[2] < 8 && gi.pad[3] == 0;
  const bool origin_out = go.pad[1] == 0 && go.pad[2] == 0 && go.pad[3] == 0;
  const uint32_t in_row = (gi.max_dims[2] / 8) * ndb;
  const bool reach = uint64_t{Ho} * (Wo / 8) * ndb + (s != 0 ? ndb : 0) <= in_row;
  if (widths && origin_in && origin_out && Hi == 1 && Ho <= 8 && reach) {
    for (unsigned b = 0; b < ei[0]; ++b) {
      void** ib = gi.table + (b + gi.pad[0]) * gi.per_batch;
      void** ob = go.table + (b + go.pad[0]) * go.per_batch;
      for (uint32_t j = 0; j < Wo / 8 * ndb; ++j)
        for (unsigned r = 0; r < Ho; ++r) {
          const uint32_t k = j + r * (Wo / 8) * ndb;
          row_from(row_of(ob[j], r), ib[k], s != 0 ? ib[k + ndb] : nullptr, r0, s);
        }
    }
    return 0;
  }
  const bool block_origins = gi.pad[1] == 0 && gi.pad[2] == 0 && gi.pad[3] == 0 && origin_out;
  if (widths && block_origins && Hi <= 8 && Ho == 1) {
    for (unsigned b = 0; b < ei[0]; ++b) {
      void** ib = gi.table + (b + gi.pad[0]) * gi.per_batch;
      void** ob = go.table + (b + go.pad[0]) * go.per_batch;
      for (uint32_t j = 0; j < Wi / 8 * ndb; ++j)
        for (unsigned r = 0; r < Hi; ++r) std::memcpy(row_of(ob[j + r * (Wi / 8) * ndb], 0), row_of(ib[j], r), kRow);
    }
    return 0;
  }
  if (widths && block_origins) {
    for (unsigned b = 0; b < ei[0]; ++b) {
      void** ib = gi.table + (b + gi.pad[0]) * gi.per_batch;
      void** ob = go.table + (b + go.pad[0]) * go.per_batch;
      for (uint32_t k = 0; k < ndb && 32 * k < ei[3]; ++k) {
        unsigned hi = 0, wi = 0;
        for (unsigned ho = 0; ho < Ho; ++ho)
          for (unsigned g = 0; g < Wo / 8; ++g) {
            void* src = ib[(hi / 8) * gi.row_blocks + (wi / 8) * ndb + k];
            void* dst = ob[(ho / 8) * go.row_blocks + g * ndb + k];
            std::memcpy(row_of(dst, ho % 8), row_of(src, hi % 8), kRow);
            if ((wi += 8) == Wi) {
              wi = 0;
              ++hi;
            }
          }
      }
    }
    return 0;
  }
  // Widths off the 8-column rows, or start offsets the block paths do not
  // apply: the element copy gives the reshape rather than leaving the output
  // unwritten under status 0.
  warn_reference(in, out);
  return reference_copy(out, in);
}
template <class T>
[[gnu::used]] int reshape_hw_crouton(T& out, T const& in) {
  return reshape_hw_crouton_v<trisk::value_tensor_t<T>>(out, in);
}

template int reshape_copy_op(QUint8CroutonTensor&, QUint8CroutonTensor const&);
template int reshape_copy_op_flat(PlainFloatTensor&, PlainFloatTensor const&);
template int reshape_impl_5D(QuantUint8Tensor&, QuantUint8Tensor_5D const&);
template int reshape_impl_5D(QuantUint8Tensor_5D&, QuantUint8Tensor const&);
template int reshape_crt2flat_bypass<QUint8CroutonTensor, QuantUint8Tensor>(QuantUint8Tensor&, QUint8CroutonTensor const&);
template int crouton_to_flat_reshape_impl(QuantUint8Tensor&, QUint8CroutonTensor const&);
template int crouton_b2w_q8(QUint8CroutonTensor&, QUint8CroutonTensor const&);
template int crouton_b2w_q16(QUint16CroutonTensor&, QUint16CroutonTensor const&);
template int reshape_hw_crouton(QUint8CroutonTensor&, QUint8CroutonTensor const&);
template int reshape_inplace_alt(QuantUint8Tensor&, QuantUint8Tensor const&);
template int reshape_copy_op(QUint16CroutonTensor&, QUint16CroutonTensor const&);

namespace {

template <trisk::fixed_string Name, auto F, trisk::fixed_string Package = "core">
using reg = trisk::op_impl<Name, "", trisk::op_class_for_t<F, 0x4>, nullptr, false, Package>;

template <class T>
using crt = reg<"q::Reshape", &reshape_copy_op<T>>;
template <class TOut, class TIn>
using c2f = reg<"q::Reshape", &crouton_to_flat_reshape_impl<TOut, TIn>>;
template <class T>
using inplace = reg<"q::Reshape_B2W", &reshape_inplace_alt<T>>;
template <class T>
using inplace_tcm = reg<"q::Reshape_B2W.tcm", &reshape_inplace_alt<T>>;

}  // namespace

ZP_REGISTER_OPS(
    reg<"q::Reshape_crt2flat_bypass", &reshape_crt2flat_bypass<QUint8CroutonTensor, QuantUint8Tensor>>,
    reg<"q::Reshape_crt2flat_bypass", &reshape_crt2flat_bypass<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM>>,
    crt<QUint8CroutonTensor>, crt<QUint8CroutonTensor_TCM>, crt<QUint16CroutonTensor_TCM>, crt<F16CroutonTensor_TCM>,
    crt<BFloat16CroutonTensor_TCM>, crt<Int32CroutonTensor_TCM>,
    reg<"q::Reshape", &reshape_copy_op_flat<PlainFloatTensor_TCM>>,
    reg<"q::Reshape", &reshape_impl_5D<QuantUint8Tensor, QuantUint8Tensor_5D>>,
    reg<"q::Reshape", &reshape_impl_5D<QuantUint8Tensor_5D, QuantUint8Tensor>>,
    reg<"q::Reshape", &reshape_impl_5D<PlainFloatTensor, PlainFloat5DTensor>>,
    c2f<QuantUint8Tensor, QUint8CroutonTensor>, c2f<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM>,
    c2f<QuantUint16Tensor, QUint16CroutonTensor>, c2f<QuantUint16Tensor_TCM, QUint16CroutonTensor_TCM>,
    reg<"q::Reshape", &crouton_to_flat_reshape_wide_impl<QuantUint16Tensor_TCM, QUint16H1WideCroutonTensor_TCM>,
        "Qu16_h1w32d32">,
    reg<"q::Reshape", &crouton_to_flat_reshape_wide_impl<QuantUint16Tensor, QUint16H1WideCroutonTensor>,
        "Qu16_h1w32d32">,
    c2f<PlainFloat16Tensor, F16CroutonTensor>, c2f<PlainFloat16Tensor_TCM, F16CroutonTensor_TCM>,
    c2f<PlainBFloat16Tensor, BFloat16CroutonTensor>, c2f<PlainBFloat16Tensor_TCM, BFloat16CroutonTensor_TCM>,
    c2f<Int32Tensor, Int32CroutonTensor>, c2f<Int32Tensor_TCM, Int32CroutonTensor_TCM>,
    reg<"q::Reshape_B2W", &crouton_b2w_q8<QUint8CroutonTensor>>,
    reg<"q::Reshape_B2W.tcm", &crouton_b2w_q8<QUint8CroutonTensor_TCM>>,
    reg<"q::Reshape_B2W", &crouton_b2w_q16<QUint16CroutonTensor>>,
    reg<"q::Reshape_B2W.tcm", &crouton_b2w_q16<QUint16CroutonTensor_TCM>>,
    reg<"q::Reshape_B2W", &crouton_b2w_q16<F16CroutonTensor>>,
    reg<"q::Reshape_B2W.tcm", &crouton_b2w_q16<F16CroutonTensor_TCM>>,
    reg<"q::Reshape_B2W", &crouton_b2w_q16<BFloat16CroutonTensor>>,
    reg<"q::Reshape_B2W.tcm", &crouton_b2w_q16<BFloat16CroutonTensor_TCM>>, inplace<PlainFloat16Tensor>,
    inplace<PlainFloatTensor>, inplace<PlainBFloat16Tensor>, inplace<QuantUint8Tensor>, inplace<QuantUint16Tensor>,
    inplace_tcm<PlainFloat16Tensor_TCM>, inplace_tcm<PlainFloatTensor_TCM>, inplace_tcm<PlainBFloat16Tensor_TCM>,
    inplace_tcm<QuantUint8Tensor_TCM>, inplace_tcm<QuantUint16Tensor_TCM>,
    reg<"q::Reshape.hw", &reshape_hw_crouton<QUint8CroutonTensor>>,
    reg<"q::Reshape.hw", &reshape_hw_crouton<QUint8CroutonTensor_TCM>>);

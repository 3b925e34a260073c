// Sliced nearest-neighbour resize: the general path over element interfaces
// (any type and layout), the 8- and 16-bit tile-copy paths with their work
// buffers on the stack or in a scratch tensor, and the fixed-factor crouton
// kernels. Codes are copied unchanged on the tile and kernel paths.
#include "ops/resize/resizenear_opt.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/resize_kernels.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/tile_depth_pad.h"
#include "ops/resize/resize_bilinear_general.h"

namespace {

using trisk::resize_bilinear::lower;
using trisk::resize_bilinear::position;
using trisk::resize_bilinear::upper;
using trisk::resize_bilinear::word64;

constexpr char kLogFile[] = "resizenear_opt";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
using trisk::resize_bilinear::AxisRecord;

constexpr int32_t kBatchRecord[8] = {1, 1, 0, 0, 0, 0, 1, 0};

unsigned clamp_index(int64_t i, unsigned size) { return unsigned(std::clamp<int64_t>(i, 0, int64_t(size) - 1)); }
unsigned long long ull(int64_t v) { return static_cast<unsigned long long>(v); }

AxisRecord batch_of(int32_t const* b) {
  AxisRecord r;
  r.out_size = static_cast<uint32_t>(b[1]);
  r.scale = word64(b, 2);
  r.offset = word64(b, 4);
  r.in_needed = 0;
  return r;
}

using Fit = trisk::ops_int::ExtentFit;

// Gives the output the slice's extent (trisk::ops_int::fit_extent): a larger
// output takes it at its own addressing, a smaller one is refused.
Fit set_output(Tensor& out, dims4 const& d) {
  const Fit f = trisk::ops_int::fit_extent(out, d);
  if (f == Fit::refused)
    zeltodsp_log(0, "%s:0::ERROR:resize_near: output cannot take %ux%ux%ux%u\n", kLogFile, d[0], d[1], d[2], d[3]);
  return f;
}

// The batch record from its tensor (words 0 to 5).
bool batch_words(Tensor const& t, int32_t (&w)[8]) {
  AxisRecord r;
  if (!trisk::resize_bilinear::read_record(t, 5, r)) return false;
  trisk::resize_bilinear::read_words(t, 6, w);
  w[6] = w[7] = 0;
  return true;
}

}  // namespace

int resize_near_general(Tensor& out, Tensor const& in, int32_t const* b_record, Int32Tensor const& h_params,
                        Int32Tensor const& w_params) {
  const dims4 e = dims_of(in);
  const bool trace = zeltodsp_log_level() > 10;
  if (trace) {
    zeltodsp_log(11, "%s:36:resize_near_general execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]),
                 zd(e[2]), zd(e[3]));
    zeltodsp_log(11, "%s:37:in=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void*>(&out));
  }
  AxisRecord h, w;
  if (!trisk::resize_bilinear::read_record(h_params, 5, h) || !trisk::resize_bilinear::read_record(w_params, 5, w))
    return 1;
  const AxisRecord b = batch_of(b_record);
  const unsigned ob = dims_of(out)[0];
  if (trace) {
    zeltodsp_log(11, "%s:40:input b,h,w,d : %zu,%zu,%zu,%zu\n", kLogFile, size_t(e[0]), size_t(e[1]), size_t(e[2]),
                 size_t(e[3]));
    zeltodsp_log(11,
                 "%s:52:output b,h,w: %u,%d,%d ; bscale = 0x%llX @ 0x%llX, hscale = 0x%llX @ 0x%llX, wscale = 0x%llX "
                 "@ 0x%llX\n",
                 kLogFile, ob, int(h.out_size), int(w.out_size), ull(b.scale), ull(b.offset), ull(h.scale),
                 ull(h.offset), ull(w.scale), ull(w.offset));
  }
  if (set_output(out, {ob, h.out_size, w.out_size, e[3]}) == Fit::refused) return 1;
  if (ob == 0) return 0;
  if (e[0] == 0 || e[1] == 0 || e[2] == 0 || !trisk::ops_int::storage_covers_dims(in)) return 0;  // nothing to sample
  // Float16 codes are moved as they are: a NaN's payload would not survive
  // the way through a float.
  const bool codes16 = in.get_dtype_intfc().dtype == DType::Float16 && out.get_dtype_intfc().dtype == DType::Float16;
  // Every index is clamped into the input: a record may address past it.
  for (unsigned ko = 0; ko < ob; ++ko) {
    const unsigned ib = e[0] == ob ? ko : clamp_index(upper(position(b.offset, 128, ko, b.scale)), e[0]);
    for (unsigned y = 0; y < h.out_size; ++y) {
      const unsigned ih = clamp_index(upper(position(h.offset, 128, y, h.scale)), e[1]);
      for (unsigned x = 0; x < w.out_size; ++x) {
        const unsigned iw = clamp_index(upper(position(w.offset, 128, x, w.scale)), e[2]);
        for (unsigned d = 0; d < e[3]; ++d) {
          trisk::InterfaceRef ri, ro;
          void const* src = trisk::ops_int::element_at(in, ib, ih, iw, d, &ri);
          void* dst = trisk::ops_int::element_at(out, ko, y, x, d, &ro);
          if (codes16) std::memcpy(dst, src, 2);
          else ro.write_float(dst, ri.read_float(src));
        }
      }
    }
  }
  return 0;
}

int resize_near_slice_ref(Tensor& out, Tensor const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  return resize_near_general(out, in, kBatchRecord, h_params, w_params);
}

int resize_near_slice_5d_ref(Tensor& out, Tensor const& in, Int32Tensor const& b_params, Int32Tensor const& h_params,
                             Int32Tensor const& w_params) {
  int32_t b[8];
  if (!batch_words(b_params, b)) return 1;
  return resize_near_general(out, in, b, h_params, w_params);
}

namespace {

// Where a tile path keeps its buffers, from a 128-byte aligned base.
struct Layout {
  unsigned row_off, row_step, stage_off, bytes;
};
constexpr Layout kLayout8 = {16384, 8192, 32768, 32768 + 4 * 2048};
constexpr Layout kLayout16v0 = {24576, 12288, 49152, 49152 + 8 * 2048};
constexpr Layout kLayout16v1 = {24576, 6144, 36864, 36864 + 8 * 2048};
static_assert(kLayout8.bytes == trisk::resize_near::kScratchBytes8);
static_assert(kLayout16v1.bytes == trisk::resize_near::kScratchBytes16);

enum class Form { stack, scratch };

template <bool B8>
struct Lines;
template <>
struct Lines<true> {
  static constexpr char slow[] = "%s:448:use slow implementation, since w_in_needed = %d\n\n";
  static constexpr char wide[] = "%s:484::ERROR:!! unsupported resize_near- input slice width is > %d columns\n";
  static constexpr char row[] =
      "%s:556:qu8 resize_near_slice: output row %lu of %d, offs=0x%llX; starting input row = %u, next input row %d; "
      "nwide=%d input tiles have h [%d,%d)\n";
};
template <>
struct Lines<false> {
  static constexpr char slow[] = "%s:414:resize_near_slice_ref_util: use slow implementation, since w_in_needed = %d\n\n";
  static constexpr char wide[] = "%s:442::ERROR:!! unsupported resize_near- input slice width is > %d columns\n";
  static constexpr char row[] =
      "%s:529:16b resize_near_slice: output row %lu of %d, offs=0x%llX; starting input row = %u, next input row %d; "
      "nwide=%d input tiles have h [%d,%d)\n";
};

constexpr int64_t kBias = 65536;

// The tile-copy body. `work` is the 128-byte aligned base of the buffers.
template <bool B8>
int tile_path(Tensor& out, Tensor const& in, int32_t const* b_record, Int32Tensor const& h_params,
              Int32Tensor const& w_params, int version, Form form, uint8_t* work) {
  constexpr unsigned L = B8 ? 128 : 96, k = B8 ? 8 : 4, esz = B8 ? 1 : 2;
  constexpr unsigned kMaxRows = 8, kMaxCols = 32;
  constexpr unsigned tile_flags = B8 ? 0 : 0x40;  // 16-bit tiles in the plain order
  const Layout lay = B8 ? kLayout8 : version == 0 ? kLayout16v0 : kLayout16v1;
  // The 8-bit scratch form writes no trace; the 16-bit one has lines of its own.
  const bool trace = zeltodsp_log_level() > 10 && !(B8 && form == Form::scratch);
  AxisRecord h, w;
  if (!trisk::resize_bilinear::read_record(h_params, 6, h) || !trisk::resize_bilinear::read_record(w_params, 6, w))
    return 1;
  if (w.in_needed > int32_t(L)) {
    if (trace)
      zeltodsp_log(11,
                   !B8 && form == Form::scratch
                       ? "%s:573:resize_near_slice_ref_util: use slow implementation, since w_in_needed = %d\n\n"
                       : Lines<B8>::slow,
                   kLogFile, w.in_needed);
    return resize_near_general(out, in, b_record, h_params, w_params);
  }
  const AxisRecord b = batch_of(b_record);
  const dims4 e = dims_of(in);
  const unsigned ob = dims_of(out)[0];
  if (trace) {
    const dims4 o = dims_of(out);
    if (B8) {
      zeltodsp_log(11, "%s:460:qu8 resize_near_slice: execute... input dims=%zdx%zdx%zdx%zd out_dims=%ux%ux%ux%zd\n",
                   kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), o[0], o[1], o[2], zd(o[3]));
      zeltodsp_log(11,
                   "%s:465:qu8 resize_near_slice: output b,h,w: %u,%d,%d ; bscale = 0x%llX @offset 0x%llX, hscale = "
                   "0x%llX @offset 0x%llX, wscale = 0x%llX @offset 0x%llX\n",
                   kLogFile, ob, int(h.out_size), int(w.out_size), ull(b.scale), ull(b.offset), ull(h.scale),
                   ull(h.offset), ull(w.scale), ull(w.offset));
    } else {
      zeltodsp_log(11,
                   form == Form::scratch
                       ? "%s:585:16b resize_near_slice_scratch: execute... input dims=%zdx%zdx%zdx%zd "
                         "out_dims=%ux%ux%ux%zd\n"
                       : "%s:431:16b resize_near_slice: execute... input dims=%zdx%zdx%zdx%zd out_dims=%ux%ux%ux%zd\n",
                   kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), o[0], o[1], o[2], zd(o[3]));
      zeltodsp_log(11,
                   "%s:436:16b resize_near_slice: output b,h,w: %u,%d,%d ; bscale = 0x%llX @offset 0x%llX, hscale = "
                   "0x%llX @offset 0x%llX, wscale = 0x%llX @offset 0x%llX\n",
                   kLogFile, ob, int(h.out_size), int(w.out_size), ull(b.scale), ull(b.offset), ull(h.scale),
                   ull(h.offset), ull(w.scale), ull(w.offset));
      if (form == Form::scratch) zeltodsp_log(11, "%s:606:16b resize_near_slice_scratch: executing version 1\n", kLogFile);
      else if (version == 0) zeltodsp_log(11, "%s:470:16b resize_near_slice: executing version 0\n", kLogFile);
      else zeltodsp_log(11, "%s:466:16b resize_near_slice: executing version 1\n", kLogFile);
    }
  }
  if (ob == 0 || h.out_size == 0 || w.out_size == 0 || e[0] == 0 || e[1] == 0 || e[2] == 0 ||
      !trisk::ops_int::storage_covers_dims(in))
    return resize_near_general(out, in, b_record, h_params, w_params);
  // Columns the slice reads.
  const int64_t last = int64_t(upper(position(w.offset, 0, w.out_size - 1, w.scale))) + 2;
  const unsigned W = unsigned(std::clamp<int64_t>(last, 1, e[2]));
  // Past the band or the staging tile row the fixed layout would copy wrong
  // columns: the general path serves such slices.
  if (W > L) {
    if (!(B8 && form == Form::scratch)) zeltodsp_log(0, Lines<B8>::wide, kLogFile, int(L));
    return resize_near_general(out, in, b_record, h_params, w_params);
  }
  if (h.out_size > kMaxRows || w.out_size > kMaxCols)
    return resize_near_general(out, in, b_record, h_params, w_params);
  // The tiles are written whole: an output larger than the extent takes it
  // element by element.
  switch (set_output(out, {ob, h.out_size, w.out_size, e[3]})) {
    case Fit::refused:
      return 1;
    case Fit::covers:
      return resize_near_general(out, in, b_record, h_params, w_params);
    case Fit::exact:
      break;
  }

  const unsigned in_tiles = (W + k - 1) / k, out_tiles = (w.out_size + k - 1) / k;
  uint16_t iw[kMaxCols];
  for (unsigned j = 0; j < w.out_size; ++j)
    iw[j] = uint16_t(std::clamp<int64_t>(upper(position(w.offset, kBias, j, w.scale)), 0, W - 1));
  uint8_t* const band_buf = work;
  uint8_t* const rows[2] = {work + lay.row_off, work + lay.row_off + lay.row_step};
  uint8_t* const stage = work + lay.stage_off;
  uint8_t const* tiles[L / k];
  const int in_h = int(e[1]);
  // Tiles take the depth as stored: each side's depth pad is added, and an
  // output starting inside a 32-channel chunk is stored element by element.
  const unsigned pad_in = trisk::ops_int::tile_depth_pad(in), pad_out = trisk::ops_int::tile_depth_pad(out);
  const bool masked = pad_out % 32 != 0;
  for (unsigned ko = 0; ko < ob; ++ko) {
    const unsigned ib = e[0] == ob ? ko : clamp_index(upper(position(b.offset, 128, ko, b.scale)), e[0]);
    for (unsigned d0 = 0; d0 < e[3]; d0 += 32) {
      int first = 0, nrows = 0;  // the band: input rows [first, first + nrows)
      for (unsigned r = 0; r < h.out_size; ++r) {
        const int64_t p = position(h.offset, kBias, r, h.scale);
        const int32_t u = upper(p);
        const int ih = int(clamp_index(u, e[1]));
        const int end = int(std::min<int64_t>(in_h, int64_t(u) + 2));
        if (nrows == 0 || ih < first || end > first + nrows) {
          first = ih;  // never past the last row, whatever the record says
          nrows = std::min(in_h - first, 4);
          for (unsigned t = 0; t < in_tiles; ++t)
            tiles[t] = static_cast<uint8_t const*>(
                in.read_tile(tile_flags | unsigned(nrows), band_buf + t * 1024, ib, first, int(t * k), int(d0 + pad_in)));
        }
        uint8_t* row = rows[r & 1];
        for (unsigned t = 0; t < in_tiles; ++t) std::memcpy(row + t * 256, tiles[t] + (ih - first) * 256, 256);
        for (unsigned j = 0; j < w.out_size; ++j)
          std::memcpy(stage + (j / k) * 2048 + r * 256 + (j % k) * 32 * esz, row + iw[j] * 32 * esz, 32 * esz);
        if (trace && (r % 2 == 0)) {
          const int next = r + 2 < h.out_size ? upper(position(h.offset, kBias, r + 2, h.scale)) : -1;
          zeltodsp_log(11, Lines<B8>::row, kLogFile, static_cast<unsigned long>(r), int(h.out_size), ull(p),
                       unsigned(ih), next, int(in_tiles), first, first + nrows);
        }
      }
      for (unsigned t = 0; t < out_tiles; ++t) {
        if (masked)
          trisk::ops_int::store_plain_tile_masked(out, stage + t * 2048, esz, ko, 0, t * k, d0, 8);
        else
          out.write_tile(tile_flags, stage + t * 2048, ko, 0, int(t * k), int(d0 + pad_out));
      }
    }
  }
  return 0;
}

template <bool B8>
int on_stack(Tensor& out, Tensor const& in, int32_t const* b_record, Int32Tensor const& h_params,
             Int32Tensor const& w_params, int version) {
  alignas(128) uint8_t work[B8 ? kLayout8.bytes : kLayout16v0.bytes];
  return tile_path<B8>(out, in, b_record, h_params, w_params, version, Form::stack, work);
}

// The work buffers at the aligned start of the scratch tensor's storage.
template <bool B8>
int in_scratch(Tensor& out, Int32Tensor& scratch, Tensor const& in, int32_t const* b_record,
               Int32Tensor const& h_params, Int32Tensor const& w_params) {
  const unsigned need = B8 ? kLayout8.bytes : kLayout16v1.bytes;
  auto* base = static_cast<uint8_t*>(scratch.raw_data());
  const uint64_t have = uint64_t(scratch.total_storage_elements()) * 4;
  const uint64_t skip = base == nullptr ? 0 : (128 - reinterpret_cast<uintptr_t>(base) % 128) % 128;
  if (base == nullptr || have < skip + need) {
    zeltodsp_log(0, "%s:0::ERROR:resize_near_slice_scratch: scratch of %llu bytes, needs %u\n", kLogFile,
                 static_cast<unsigned long long>(have), need + 127);
    return 1;
  }
  return tile_path<B8>(out, in, b_record, h_params, w_params, 1, Form::scratch, base + skip);
}

}  // namespace

template <class TOut, class TIn>
int resize_near_slice_qu8(Tensor& out, Tensor const& in, int32_t const* b_record, Int32Tensor const& h_params,
                          Int32Tensor const& w_params) {
  return on_stack<true>(out, in, b_record, h_params, w_params, 0);
}

template <class TOut, class TIn, int V>
int resize_near_slice_qu16(Tensor& out, Tensor const& in, int32_t const* b_record, Int32Tensor const& h_params,
                           Int32Tensor const& w_params) {
  return on_stack<false>(out, in, b_record, h_params, w_params, V);
}

template int resize_near_slice_qu8<QuantUint8Tensor, QuantUint8Tensor>(Tensor&, Tensor const&, int32_t const*,
                                                                       Int32Tensor const&, Int32Tensor const&);
template int resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 0>(Tensor&, Tensor const&, int32_t const*,
                                                                             Int32Tensor const&, Int32Tensor const&);
template int resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 1>(Tensor&, Tensor const&, int32_t const*,
                                                                             Int32Tensor const&, Int32Tensor const&);

// The registered forms.
template <class TOut, class TIn>
int resize_near_slice_qu8(TOut& out, TIn const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  return resize_near_slice_qu8<QuantUint8Tensor, QuantUint8Tensor>(out, in, kBatchRecord, h_params, w_params);
}

template <class TOut, class TIn, int V>
int resize_near_slice_qu16(TOut& out, TIn const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  return resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, V>(out, in, kBatchRecord, h_params, w_params);
}

template <class TOut, class TIn>
int resize_near_slice_5d_qu8(TOut& out, TIn const& in, Int32Tensor const& b_params, Int32Tensor const& h_params,
                             Int32Tensor const& w_params) {
  int32_t b[8];
  if (!batch_words(b_params, b)) return 1;
  return resize_near_slice_qu8<QuantUint8Tensor, QuantUint8Tensor>(out, in, b, h_params, w_params);
}

template <class TOut, class TIn, int V>
int resize_near_slice_5d_qu16(TOut& out, TIn const& in, Int32Tensor const& b_params, Int32Tensor const& h_params,
                              Int32Tensor const& w_params) {
  int32_t b[8];
  if (!batch_words(b_params, b)) return 1;
  return resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, V>(out, in, b, h_params, w_params);
}

// Scratch forms: the scratch output second, with the outputs.
template <class TOut, class TIn>
int resize_near_slice_qu8_scratch(TOut& out, Int32Tensor& scratch, TIn const& in, Int32Tensor const& h_params,
                                  Int32Tensor const& w_params) {
  return in_scratch<true>(out, scratch, in, kBatchRecord, h_params, w_params);
}

template <class TOut, class TIn>
int resize_near_slice_qu16_scratch(TOut& out, Int32Tensor& scratch, TIn const& in, Int32Tensor const& h_params,
                                   Int32Tensor const& w_params) {
  return in_scratch<false>(out, scratch, in, kBatchRecord, h_params, w_params);
}

template <class TOut, class TIn>
int resize_near_slice_5d_qu16_scratch(TOut& out, Int32Tensor& scratch, TIn const& in, Int32Tensor const& b_params,
                                      Int32Tensor const& h_params, Int32Tensor const& w_params) {
  int32_t b[8];
  if (!batch_words(b_params, b)) return 1;
  return in_scratch<false>(out, scratch, in, b, h_params, w_params);
}

// Fixed factors on VTCM croutons: one kernel call per batch; other scales
// write nothing.
template <class T>
int resize_near_slice_special(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  constexpr bool b8 = sizeof(typename T::element_type) == 1;
  AxisRecord h, w;
  if (!trisk::resize_bilinear::read_record(h_params, 5, h) || !trisk::resize_bilinear::read_record(w_params, 5, w))
    return 1;
  enum { none, x2, x4, x8 } kernel = none;
  if (h.scale == 0x80000000LL) kernel = x2;
  else if (b8 && h.scale == 0x40000000LL) kernel = x4;
  else if (b8 && h.scale == 0x20000000LL) kernel = x8;
  if (kernel == none) return 0;
  const dims4 e = dims_of(in), want = {e[0], h.out_size, w.out_size, e[3]};
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  // The kernels write whole descriptors from block origins.
  if (dims_of(out) != want || !gi.starts_at_block_origin() || !go.starts_at_block_origin() ||
      !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    const dims4 o = dims_of(out);
    zeltodsp_log(0, "%s:0::ERROR:resize_near: output %ux%ux%ux%u is not the slice's %ux%ux%ux%u\n", kLogFile, o[0],
                 o[1], o[2], o[3], want[0], want[1], want[2], want[3]);
    return 1;
  }
  const int32_t first_row = upper(h.offset), first_col = upper(w.offset);
  for (unsigned b = 0; b < e[0]; ++b) {
    const CroutonBatchDesc di = gi.desc(b, e[2], e[1], e[3]);
    const CroutonBatchDesc dout = go.desc(b, want[2], want[1], want[3]);
    if constexpr (b8) {
      if (kernel == x2) resizenear_b_x2(&dout, &di, first_row);
      else if (kernel == x4) resizenear_b_x4(&dout, &di, first_row);
      else resizenear_b_x8(&dout, &di, first_row, first_col);
    } else {
      resizenear_h_x2(&dout, &di, first_row);
    }
  }
  return 0;
}

template int resize_near_slice_qu8_scratch<QUint8CroutonTensor, QUint8CroutonTensor>(
    QUint8CroutonTensor&, Int32Tensor&, QUint8CroutonTensor const&, Int32Tensor const&, Int32Tensor const&);
template int resize_near_slice_qu16_scratch<QUint16CroutonTensor, QUint16CroutonTensor>(
    QUint16CroutonTensor&, Int32Tensor&, QUint16CroutonTensor const&, Int32Tensor const&, Int32Tensor const&);
template int resize_near_slice_special<QUint8CroutonTensor_TCM>(QUint8CroutonTensor_TCM&,
                                                                QUint8CroutonTensor_TCM const&, Int32Tensor const&,
                                                                Int32Tensor const&);
template int resize_near_slice_special<QUint16CroutonTensor_TCM>(QUint16CroutonTensor_TCM&,
                                                                 QUint16CroutonTensor_TCM const&, Int32Tensor const&,
                                                                 Int32Tensor const&);
template int resize_near_slice_special<F16CroutonTensor_TCM>(F16CroutonTensor_TCM&, F16CroutonTensor_TCM const&,
                                                             Int32Tensor const&, Int32Tensor const&);

namespace {

template <trisk::fixed_string Name, auto F, bool Flag = false>
using near_op = trisk::op_impl<Name, "", trisk::op_class_for_t<F, 0>, nullptr, Flag>;

template <class T>
constexpr int (*qu8_op)(T&, T const&, Int32Tensor const&, Int32Tensor const&) = &resize_near_slice_qu8<T, T>;
template <class T, int V>
constexpr int (*qu16_op)(T&, T const&, Int32Tensor const&, Int32Tensor const&) = &resize_near_slice_qu16<T, T, V>;

using fB = QuantUint8Tensor;
using FB = QuantUint8Tensor_TCM;
using cB = QUint8CroutonTensor;
using CB = QUint8CroutonTensor_TCM;
using fH = QuantUint16Tensor;
using FH = QuantUint16Tensor_TCM;
using cH = QUint16CroutonTensor;
using CH = QUint16CroutonTensor_TCM;

}  // namespace

#define ZP_NEAR8(NAME, T) trisk::op<NAME, qu8_op<T>>
#define ZP_NEAR16(NAME, T) near_op<NAME, qu16_op<T, 0>, true>, near_op<NAME "^010", qu16_op<T, 1>>
#define ZP_NEAR5D8(NAME, T) trisk::op<NAME, &resize_near_slice_5d_qu8<T, T>>
#define ZP_NEAR5D16(NAME, T) \
  near_op<NAME, &resize_near_slice_5d_qu16<T, T, 0>, true>, near_op<NAME "^010", &resize_near_slice_5d_qu16<T, T, 1>>

ZP_REGISTER_OPS(
    trisk::op<"q::ResizeNear_slice", &resize_near_slice_ref>,
    trisk::op<"q::ResizeNear_slice.5D", &resize_near_slice_5d_ref>,
    ZP_NEAR8("q::ResizeNear_slice", fB), ZP_NEAR8("q::ResizeNear_slice", cB),
    ZP_NEAR8("q::ResizeNear_slice.tcm", FB), ZP_NEAR8("q::ResizeNear_slice.tcm", CB),
    trisk::op_as<"q::ResizeNear_slice.tcm", "ResizeNear_slice.tcm_special", &resize_near_slice_special<CB>>,
    ZP_NEAR16("q::ResizeNear_slice", fH), ZP_NEAR16("q::ResizeNear_slice", cH),
    ZP_NEAR16("q::ResizeNear_slice.tcm", FH), ZP_NEAR16("q::ResizeNear_slice.tcm", CH),
    trisk::op_as<"q::ResizeNear_slice.tcm", "ResizeNear_slice.tcm_special", &resize_near_slice_special<CH>>,
    ZP_NEAR5D8("q::ResizeNear_slice.5D", fB), ZP_NEAR5D8("q::ResizeNear_slice.5D", cB),
    ZP_NEAR5D8("q::ResizeNear_slice.tcm.5D", FB), ZP_NEAR5D8("q::ResizeNear_slice.tcm.5D", CB),
    ZP_NEAR5D16("q::ResizeNear_slice.5D", fH), ZP_NEAR5D16("q::ResizeNear_slice.5D", cH),
    ZP_NEAR5D16("q::ResizeNear_slice.tcm.5D", FH), ZP_NEAR5D16("q::ResizeNear_slice.tcm.5D", CH),
    trisk::op<"q::ResizeNear_slice.tcm.scratch.qu16", &resize_near_slice_qu16_scratch<cH, cH>>,
    trisk::op<"q::ResizeNear_slice.tcm.scratch.5D.qu16", &resize_near_slice_5d_qu16_scratch<fH, fH>>,
    trisk::op<"q::ResizeNear_slice.tcm.scratch.5D.qu16", &resize_near_slice_5d_qu16_scratch<cH, cH>>,
    trisk::op<"q::ResizeNear_slice.tcm.scratch.qu8", &resize_near_slice_qu8_scratch<cB, cB>>);

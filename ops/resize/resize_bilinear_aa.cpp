// Anti-aliased bilinear downscale of one slice: the filter tables of the
// prepared graph applied over windows of K rows and K' columns (the float
// path through the element interfaces), and the half-pixel x1/2, x1/4 and
// x1/8 kernels for 8-bit croutons with the output requantized after them.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/conversion_kernels.h"
#include "kernels/include/resize_kernels.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/resize/resize_bilinear_general.h"

namespace {

using trisk::resize_bilinear::lower;
using trisk::resize_bilinear::position;
using trisk::resize_bilinear::upper;
using trisk::resize_bilinear::word64;

constexpr char kLogFile[] = "resize_bilinear_aa";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
using trisk::resize_bilinear::AxisRecord;


// First input index of the window of position p: K must not exceed n.
unsigned window_start(int64_t p, unsigned n, unsigned K) {
  const int64_t half = K / 2;
  int64_t s = int64_t(upper(p)) - half + ((lower(p) >> 8) != 0 ? 1 : 0);
  s = std::max<int64_t>(s, 0);
  if (s + int64_t(K) - 1 >= int64_t(n)) s = int64_t(n) - K;
  return unsigned(s);
}

// A filter table: K entries per output index, `out` indices.
struct Filter {
  uint32_t const* entries;
  unsigned K;
};
bool filter_of(Int32Tensor const& t, uint32_t out, unsigned n, char const* axis, Filter& f) {
  const dims4 d = dims_of(t);
  f.K = d[3];
  f.entries = static_cast<uint32_t const*>(const_cast<Int32Tensor&>(t).raw_data());
  const uint64_t need = uint64_t{out} * f.K;
  // A window longer than its axis would start before the input.
  if (f.K > n || (need != 0 && (f.entries == nullptr || trisk::ops_int::count_of(d) < need ||
                                !trisk::ops_int::storage_covers_dims(t)))) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear_aa: %s filter of %u taps over %u inputs for %u outputs, %llu entries\n",
                 kLogFile, axis, f.K, n, out, static_cast<unsigned long long>(trisk::ops_int::count_of(d)));
    return false;
  }
  return true;
}

// The output takes the extent element by element: a larger one at its own
// addressing, keeping its other elements (trisk::ops_int::fit_extent); a
// smaller one would be written past its rows.
bool set_output(Tensor& out, dims4 const& d) {
  if (trisk::ops_int::fit_extent(out, d) != trisk::ops_int::ExtentFit::refused) return true;
  zeltodsp_log(0, "%s:0::ERROR:resize_bilinear_aa: output cannot take %ux%ux%ux%u\n", kLogFile, d[0], d[1], d[2],
               d[3]);
  return false;
}

constexpr unsigned kMaxTaps = 256;  // the weights of one row live on the stack

// Requantizes the window `d` of an 8-bit crouton output larger than it:
// blocks wholly inside in place, each block the window shares with further
// elements through a scratch block, only the window's elements taken back.
template <class T>
void requantize_window(T& out, trisk::ops_int::CroutonGrid<T> const& go, dims4 const& d, uint32_t scale_word,
                       uint32_t offsets_word) {
  constexpr unsigned R = T::layout::block_rows, C = T::layout::block_cols;
  alignas(128) uint8_t scratch[2048];
  void* sp = scratch;
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned y0 = 0; y0 < d[1]; y0 += R)
      for (unsigned x0 = 0; x0 < d[2]; x0 += C)
        for (unsigned c0 = 0; c0 < d[3]; c0 += 32) {
          void** ent = go.entry(b, y0, x0, c0);
          const unsigned y1 = std::min(y0 + R, d[1]), x1 = std::min(x0 + C, d[2]), c1 = std::min(c0 + 32, d[3]);
          if (y1 - y0 == R && x1 - x0 == C && c1 - c0 == 32) {
            requantize_crouton_u8(ent, ent, 1, scale_word, offsets_word);
            continue;
          }
          requantize_crouton_u8(&sp, ent, 1, scale_word, offsets_word);
          auto const* base = static_cast<uint8_t const*>(*ent);
          for (unsigned y = y0; y < y1; ++y)
            for (unsigned x = x0; x < x1; ++x)
              for (unsigned c = c0; c < c1; ++c) {
                trisk::InterfaceRef ref;
                auto* p = static_cast<uint8_t*>(trisk::ops_int::element_at(out, b, y, x, c, &ref));
                *p = scratch[p - base];
              }
        }
}

}  // namespace

int resize_bilinear_aa_general(Tensor& out, Tensor const& in, Int32Tensor const& h_params,
                               Int32Tensor const& w_params, Int32Tensor const& h_filter, Int32Tensor const& w_filter) {
  const dims4 e = dims_of(in);
  const bool trace = zeltodsp_log_level() > 10;
  if (trace)
    zeltodsp_log(11, "%s:194:resize_bilinear with antialiasing execute... input dims=%zdx%zdx%zdx%zd\n", kLogFile,
                 zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]));
  AxisRecord h, w;
  if (!trisk::resize_bilinear::read_record(h_params, 5, h) || !trisk::resize_bilinear::read_record(w_params, 5, w))
    return 7;
  if (trace)
    zeltodsp_log(11, "%s:201:output bxhxw: %zux%ux%u , hscale=0x%llX offset=0x%llX , wscale=0x%llX offset=0x%llX\n",
                 kLogFile, size_t(e[0]), h.out_size, w.out_size, static_cast<unsigned long long>(h.scale),
                 static_cast<unsigned long long>(h.offset), static_cast<unsigned long long>(w.scale),
                 static_cast<unsigned long long>(w.offset));
  Filter fh, fw;
  if (!filter_of(h_filter, h.out_size, e[1], "height", fh) || !filter_of(w_filter, w.out_size, e[2], "width", fw))
    return 7;
  if (fh.K > kMaxTaps || fw.K > kMaxTaps) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear_aa: filters of %u and %u taps, at most %u\n", kLogFile, fh.K, fw.K,
                 kMaxTaps);
    return 7;
  }
  if (!set_output(out, {e[0], h.out_size, w.out_size, e[3]})) return 7;
  if (e[0] == 0 || !trisk::ops_int::storage_covers_dims(in)) return 0;
  float wrow[kMaxTaps], wcol[kMaxTaps];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned y = 0; y < h.out_size; ++y) {
      for (unsigned i = 0; i < fh.K; ++i) wrow[i] = float(fh.entries[uint64_t{y} * fh.K + i] >> 8) * 0x1p-24f;
      const unsigned s = fh.K == 0 ? 0 : window_start(position(h.offset, 128, y, h.scale), e[1], fh.K);
      for (unsigned x = 0; x < w.out_size; ++x) {
        for (unsigned j = 0; j < fw.K; ++j) wcol[j] = float(fw.entries[uint64_t{x} * fw.K + j] >> 8) * 0x1p-24f;
        const unsigned t = fw.K == 0 ? 0 : window_start(position(w.offset, 128, x, w.scale), e[2], fw.K);
        for (unsigned d = 0; d < e[3]; ++d) {
          float r = 0;
          for (unsigned i = 0; i < fh.K; ++i) {
            float c = 0;
            for (unsigned j = 0; j < fw.K; ++j) {
              trisk::InterfaceRef ref;
              void const* p = trisk::ops_int::element_at(in, b, s + i, t + j, d, &ref);
              c = std::fma(ref.read_float(p), wcol[j], c);
            }
            r = std::fma(c, wrow[i], r);
          }
          trisk::InterfaceRef ref;
          void* p = trisk::ops_int::element_at(out, b, y, x, d, &ref);
          ref.write_float(p, r);
        }
      }
    }
  return 0;
}

int resize_bilinear_aa_slice_ref(Tensor& out, Tensor const& in, Int32Tensor const& h_params,
                                 Int32Tensor const& w_params, Int32Tensor const& h_filter,
                                 Int32Tensor const& w_filter) {
  return resize_bilinear_aa_general(out, in, h_params, w_params, h_filter, w_filter);
}

template <class T>
int resize_bilinear_aa_slice_special(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                     Int32Tensor const& h_filter, Int32Tensor const& w_filter) {
  const auto q = trisk::resize_bilinear::requant_params(in.interface_offset(), in.interface_scale(),
                                                        out.interface_offset(), out.interface_scale_recip());
  AxisRecord h, w;
  if (!trisk::resize_bilinear::read_record(h_params, 5, h) || !trisk::resize_bilinear::read_record(w_params, 5, w))
    return 7;
  unsigned n = 0;
  if (w.scale == 0x200000000LL) n = 2;
  else if (w.scale == 0x400000000LL) n = 4;
  else if (w.scale == 0x800000000LL) n = 8;
  if (n == 0 || lower(h.offset) != 0x80000000u) {
    zeltodsp_log(0, "%s:1980::ERROR:No special impl for qu8 with wscale: 0x%llX, hoffst: 0x%x\n", kLogFile,
                 static_cast<unsigned long long>(w.scale), lower(h.offset));
    return 7;
  }
  const dims4 e = dims_of(in), want = {e[0], h.out_size, w.out_size, e[3]};
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  // The kernels write whole descriptors from block origins and read 2N taps
  // a row and a column from the tables.
  const uint64_t hbytes = uint64_t(h_filter.total_storage_elements()) * 4,
                 wbytes = uint64_t(w_filter.total_storage_elements()) * 4;
  auto const* vt = static_cast<uint8_t const*>(const_cast<Int32Tensor&>(h_filter).raw_data());
  auto const* ht = static_cast<uint8_t const*>(const_cast<Int32Tensor&>(w_filter).raw_data());
  // An output larger than the slice takes it at its own addressing (the
  // descriptors carry its block geometry); a smaller one would be written
  // past its rows.
  const dims4 o = dims_of(out);
  const bool exact = o == want;
  const bool covers = o[0] >= want[0] && o[1] >= want[1] && o[2] >= want[2] && o[3] >= want[3];
  if (!covers || !gi.starts_at_block_origin() || !go.starts_at_block_origin() ||
      !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in) || vt == nullptr ||
      ht == nullptr || hbytes < uint64_t{2} * n * h.out_size || wbytes < uint64_t{2} * n * w.out_size) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear_aa: output %ux%ux%ux%u for the slice's %ux%ux%ux%u, tables of %llu and %llu bytes\n",
                 kLogFile, o[0], o[1], o[2], o[3], want[0], want[1], want[2], want[3],
                 static_cast<unsigned long long>(hbytes), static_cast<unsigned long long>(wbytes));
    return 7;
  }
  const bool trace = zeltodsp_log_level() > 10;
  for (unsigned b = 0; b < e[0]; ++b) {
    const CroutonBatchDesc di = gi.desc(b, e[2], e[1], e[3]);
    const CroutonBatchDesc dout = go.desc(b, want[2], want[1], want[3]);
    const int32_t fr = upper(h.offset), fc = upper(w.offset);
    if (n == 2) {
      if (trace) zeltodsp_log(11, "%s:1971:Running optimized half scale kernel (h/w) with antialiasing...\n", kLogFile);
      resizebilin_aa_b_xhalf_hpc(&dout, &di, vt, ht, fr, fc);
    } else if (n == 4) {
      if (trace)
        zeltodsp_log(11, "%s:1974:Running optimized quarter scale kernel (h/w) with antialiasing...\n", kLogFile);
      resizebilin_aa_b_xqtr_hpc(&dout, &di, vt, ht, fr, fc);
    } else {
      if (trace)
        zeltodsp_log(11, "%s:1977:Running optimized 1/8 th scale kernel (h/w) with antialiasing...\n", kLogFile);
      resizebilin_aa_b_xEighth_hpc(&dout, &di, vt, ht, fr, fc);
    }
  }
  if (q.need && exact) {
    void** blocks = go.table;
    const int32_t nb = int32_t(go.per_batch * go.max_dims[0]);
    requantize_crouton_u8(blocks, blocks, nb, q.scale_word, q.offsets_word);
  } else if (q.need) {
    // Not the whole output: its further elements hold values the kernels did
    // not write, which a second requantization would corrupt.
    requantize_window(out, go, want, q.scale_word, q.offsets_word);
  }
  return 0;
}

template int resize_bilinear_aa_slice_special<QUint8CroutonTensor>(QUint8CroutonTensor&, QUint8CroutonTensor const&,
                                                                   Int32Tensor const&, Int32Tensor const&,
                                                                   Int32Tensor const&, Int32Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::ResizeBilinearAA_slice", &resize_bilinear_aa_slice_ref>,
                trisk::op_as<"q::ResizeBilinearAA_slice", "ResizeBilinearAA_slice_special",
                             &resize_bilinear_aa_slice_special<QUint8CroutonTensor>>,
                trisk::op_as<"q::ResizeBilinearAA_slice", "ResizeBilinearAA_slice_special",
                             &resize_bilinear_aa_slice_special<QUint8CroutonTensor_TCM>>);

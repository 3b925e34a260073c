// Float16 pooling over croutons. The average op picks a block kernel by
// window, stride and padding (the padded reference of every type where none
// fits); the max op picks among its own loops, all of one result.
#include "ops/pool/fp16_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/pool/avgpool.h"
#include "ops/pool/crouton_lanes.h"
#include "ops/pool/fp16_rounding.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "fp16_pool";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
namespace fp16 = trisk::ops_int::fp16;

inline float hval(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }
// A qf16 step: the exact result rounded once to float16, kept as a float.
inline float q16(float f) { return trisk::fp16_pool::round_to_half(f); }
inline uint16_t hbits(float f) { return trisk::fp16_pool::half_bits_of(q16(f)); }

using trisk::pool_lanes::Lanes;

// The 32 lanes at p as floats, contiguous for the arithmetic after.
inline void load_lanes(float* x, uint16_t const* p) {
  for (unsigned l = 0; l < 32; ++l) x[l] = hval(p[2 * l]);
}

bool storage_ok(Tensor const& t) { return trisk::ops_int::storage_covers_dims(t); }

// How many of the window's rows (or columns) k of output position o lie in
// [0, n): first row o * s + base.
unsigned inside_of(int64_t o, int64_t s, int64_t base, int64_t k, int64_t n) {
  const int64_t lo = std::max<int64_t>(o * s + base, 0), hi = std::min<int64_t>(o * s + base + k, n);
  return hi > lo ? static_cast<unsigned>(hi - lo) : 0;
}

enum class AvgKernel { slice3x3, global, s2_3x3, s2_2x2, s2_1x1, s8, s1_s4, reference };

char const* kernel_name(AvgKernel k) {
  switch (k) {
    case AvgKernel::slice3x3: return "3x3 stride 1";
    case AvgKernel::global: return "global";
    case AvgKernel::s2_3x3: return "3x3 stride 2";
    case AvgKernel::s2_2x2: return "2x2 stride 2";
    case AvgKernel::s2_1x1: return "1x1 stride 2";
    case AvgKernel::s8: return "stride 8";
    case AvgKernel::s1_s4: return "stride 1 or 4";
    default: return "reference";
  }
}

// The region the kernels read: output (b, oy, ox, c) from input batch b + b0,
// rows oy * sh + r0 + i, columns ox * sw + c0 + j, channel c.
struct Region {
  unsigned out[4];
  unsigned b0;
  int64_t r0, c0;
  unsigned wh, ww, sh, sw;
  unsigned H, W;
};

// Sum times s in single precision, one rounding (the qf32 kernels; the 2x2
// kernel's x * 0.25 summed is this sum times 0.25 exactly).
// Every output position, chunk by chunk of 32 lanes: cell(b, k, n, oy, ox)
// with n the lanes of chunk k that are there.
template <class Cell>
void each_out_chunk(Region const& r, Cell&& cell) {
  const unsigned chunks = (r.out[3] + 31) / 32;
  for (unsigned b = 0; b < r.out[0]; ++b)
    for (unsigned k = 0; k < chunks; ++k) {
      const unsigned n = std::min(32u, r.out[3] - 32 * k);
      for (unsigned oy = 0; oy < r.out[1]; ++oy)
        for (unsigned ox = 0; ox < r.out[2]; ++ox) cell(b, k, n, oy, ox);
    }
}

template <class T>
void area_kernel(T& out, T const& in, Region const& r, float s) {
  Lanes<T> li(in), lo(out);
  each_out_chunk(r, [&](unsigned b, unsigned k, unsigned n, unsigned oy, unsigned ox) {
    float acc[32] = {};
    for (unsigned i = 0; i < r.wh; ++i) {
      const unsigned row = static_cast<unsigned>(oy * int64_t{r.sh} + r.r0 + i);
      for (unsigned j = 0; j < r.ww; ++j) {
        float x[32];
        load_lanes(x, li.at(b + r.b0, row, static_cast<unsigned>(ox * int64_t{r.sw} + r.c0 + j), k));
        for (unsigned l = 0; l < 32; ++l) acc[l] += x[l];
      }
    }
    uint16_t* q = lo.at(b, oy, ox, k);
    for (unsigned l = 0; l < n; ++l) q[2 * l] = hbits(acc[l] * s);
  });
}

// The 3x3 kernels: row sums, then column sums, then the factor of the
// inside count (9, 6 or 4), every step a qf16 one. Rows and columns outside
// the input are skipped.
template <class T>
void window3x3_kernel(T& out, T const& in, Region const& r) {
  Lanes<T> li(in), lo(out);
  const float f9 = hval(0x2F1C), f6 = hval(0x3155), f4 = hval(0x3400);
  const unsigned OH = r.out[1], OW = r.out[2], chunks = (r.out[3] + 31) / 32;
  // Row sums per output column for three input rows at a time: row r in
  // slot r mod 3, made when an output row first needs it (rows only grow).
  std::vector<float> hsum(size_t{3} * OW * 32);
  std::vector<unsigned> cols_in(OW);
  for (unsigned ox = 0; ox < OW; ++ox) cols_in[ox] = inside_of(ox, r.sw, r.c0, 3, r.W);
  for (unsigned b = 0; b < r.out[0]; ++b)
    for (unsigned k = 0; k < chunks; ++k) {
      const unsigned n = std::min(32u, r.out[3] - 32 * k);
      int64_t held[3] = {-1, -1, -1};
      auto row_sums = [&](int64_t row) -> float const* {
        float* slot = &hsum[size_t(row % 3) * OW * 32];
        if (held[row % 3] == row) return slot;
        held[row % 3] = row;
        for (unsigned ox = 0; ox < OW; ++ox) {
          float* h = slot + size_t{ox} * 32;
          for (unsigned l = 0; l < 32; ++l) h[l] = 0.0f;
          for (unsigned j = 0; j < 3; ++j) {
            const int64_t col = ox * int64_t{r.sw} + r.c0 + j;
            if (col < 0 || col >= int64_t{r.W}) continue;
            float x[32];
            load_lanes(x, li.at(b + r.b0, static_cast<unsigned>(row), static_cast<unsigned>(col), k));
            for (unsigned l = 0; l < 32; ++l) h[l] = q16(h[l] + x[l]);
          }
        }
        return slot;
      };
      for (unsigned oy = 0; oy < OH; ++oy) {
        const unsigned rows_in = inside_of(oy, r.sh, r.r0, 3, r.H);
        float const* rs[3] = {nullptr, nullptr, nullptr};
        for (unsigned i = 0; i < 3; ++i) {
          const int64_t row = oy * int64_t{r.sh} + r.r0 + i;
          if (row >= 0 && row < int64_t{r.H}) rs[i] = row_sums(row);
        }
        for (unsigned ox = 0; ox < OW; ++ox) {
          float v[32] = {};
          for (unsigned i = 0; i < 3; ++i) {
            if (rs[i] == nullptr) continue;
            float const* h = rs[i] + size_t{ox} * 32;
            for (unsigned l = 0; l < 32; ++l) v[l] = q16(v[l] + h[l]);
          }
          const unsigned count = rows_in * cols_in[ox];
          const float f = count == 9 ? f9 : count == 6 ? f6 : f4;
          uint16_t* q = lo.at(b, oy, ox, k);
          for (unsigned l = 0; l < n; ++l) q[2 * l] = hbits(v[l] * f);
        }
      }
    }
}

// The 1x1 stride-2 kernel: a subsampling copy.
template <class T>
void copy_kernel(T& out, T const& in, Region const& r) {
  Lanes<T> li(in), lo(out);
  each_out_chunk(r, [&](unsigned b, unsigned k, unsigned n, unsigned oy, unsigned ox) {
    uint16_t const* p = li.at(b + r.b0, static_cast<unsigned>(oy * int64_t{r.sh} + r.r0),
                              static_cast<unsigned>(ox * int64_t{r.sw} + r.c0), k);
    uint16_t* q = lo.at(b, oy, ox, k);
    for (unsigned l = 0; l < n; ++l) q[2 * l] = p[2 * l];
  });
}

// Touches a crouton's block table before the kernels walk it.
template <class T>
void prefetch_table(T const& t) {
  trisk::ops_int::prefetch_entries(const_cast<void**>(t.blocktab_ptr()), t.blocktab_len());
}

}  // namespace

template <class T>
int avgpool_fp16_pad_impl_v(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                          TensorShape<4> const& before_pad, TensorShape<4> const& start_offset,
                          TensorShape<4> const& total_size) {
  trisk::avgpool_detail::PadGeometry g;
  if (!trisk::avgpool_detail::fp16_pad_geometry(kLogFile, window, stride, total_size, g)) return 7;
  const dims4 e = dims_of(in), o = {g.out[0], g.out[1], g.out[2], g.out[3]};
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11,
                 "%s:" ZP_OPLOG_STR(__LINE__) ":avgpool pad execute... dims=%zdx%zdx%zdx%zd "
                 "before_pad=%zdx%zdx%zdx%zd start_offset=%zdx%zdx%zdx%zd "
                 "total_input_size=%zdx%zdx%zdx%zd out=%zdx%zdx%zdx%zd\n",
                 kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), zd(before_pad.dim(0)), zd(before_pad.dim(1)),
                 zd(before_pad.dim(2)), zd(before_pad.dim(3)), zd(start_offset.dim(0)), zd(start_offset.dim(1)),
                 zd(start_offset.dim(2)), zd(start_offset.dim(3)), zd(total_size.dim(0)), zd(total_size.dim(1)),
                 zd(total_size.dim(2)), zd(total_size.dim(3)), zd(o[0]), zd(o[1]), zd(o[2]), zd(o[3]));
  }
  if (!trisk::ops_int::covers(dims_of(out), o) || !storage_ok(in) || !storage_ok(out)) {
    OPLOG_ERROR("avgpool pad: output %ux%ux%ux%u cannot hold %ux%ux%ux%u or a tensor lacks its storage",
                dims_of(out)[0], dims_of(out)[1], dims_of(out)[2], dims_of(out)[3], o[0], o[1], o[2], o[3]);
    return 7;
  }
  const unsigned wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2);
  const unsigned pb1 = before_pad.dim(1), pb2 = before_pad.dim(2), so1 = start_offset.dim(1), so2 = start_offset.dim(2);
  const bool no_pads =
      before_pad.dim(0) == 0 && pb1 == 0 && pb2 == 0 && before_pad.dim(3) == 0;
  const int64_t r0 = int64_t{so1} - pb1, c0 = int64_t{so2} - pb2;
  AvgKernel k = AvgKernel::reference;
  if (sh == 1 && sw == 1 && wh == 3 && ww == 3 && so1 != pb1 && so2 != pb2) k = AvgKernel::slice3x3;
  else if (o[1] == 1 && o[2] == 1) k = AvgKernel::global;
  else if (wh == 3 && ww == 3 && sh == 2 && sw == 2 && (int64_t{pb1} - so1) % 8 == 0 && (int64_t{pb2} - so2) % 4 == 0)
    k = AvgKernel::s2_3x3;
  else if (wh == 2 && ww == 2 && sh == 2 && sw == 2) k = AvgKernel::s2_2x2;
  else if (wh == 1 && ww == 1 && sh == 2 && sw == 2) k = AvgKernel::s2_1x1;
  else if (sh == 8 && sw == 8 && no_pads) k = AvgKernel::s8;
  else if (((sh == 1 && sw == 1) || (sh == 4 && sw == 4)) && no_pads) k = AvgKernel::s1_s4;

  // A kernel serves only where its divisor is the count of window elements
  // inside the input (the window area, or 9, 6 and 4 by position: one-element
  // padding), and where its blocks hold the positions it reads: batches and
  // channels inside the input, one channel per output channel from chunk 0.
  // Elsewhere the reference gives the count's average (and 0 / 0, a NaN, for
  // a window with nothing inside) where a kernel would divide by the wrong
  // count.
  if (k != AvgKernel::reference) {
    const Lanes<T> li(in), lo(out);
    bool fits = stride.dim(3) == 1 && start_offset.dim(3) == before_pad.dim(3) && li.depth_aligned() &&
                lo.depth_aligned() && o[3] <= e[3] && uint64_t{o[0]} + start_offset.dim(0) <= e[0];
    auto counts_are = [&](auto const& ok_rows, auto const& ok_cols) {
      for (unsigned y = 0; y < o[1]; ++y)
        if (!ok_rows(inside_of(y, sh, r0, wh, e[1]))) return false;
      for (unsigned x = 0; x < o[2]; ++x)
        if (!ok_cols(inside_of(x, sw, c0, ww, e[2]))) return false;
      return true;
    };
    if (k == AvgKernel::slice3x3 || k == AvgKernel::s2_3x3) {
      auto two_or_three = [](unsigned n) { return n == 2 || n == 3; };
      fits = fits && counts_are(two_or_three, two_or_three);
    } else {
      fits = fits && counts_are([&](unsigned n) { return n == wh; }, [&](unsigned n) { return n == ww; });
    }
    if (!fits) k = AvgKernel::reference;
  }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":avgpool pad kernel: %s\n", kLogFile, kernel_name(k));
  if (k == AvgKernel::reference) {
    if (zeltodsp_log_level() > 0)
      zeltodsp_log(1,
                   "%s:" ZP_OPLOG_STR(__LINE__) ":WARNING:Avgpool pad execute reference code! in = "
                   "%zdx%zdx%zdx%zd window = %zdx%zd stride = %zdx%zd\n",
                   kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), zd(wh), zd(ww), zd(sh), zd(sw));
    return avgpool_pad_ref_base(out, in, window, stride, before_pad, start_offset, total_size);
  }
  prefetch_table(in);
  prefetch_table(out);
  const Region r{{o[0], o[1], o[2], o[3]}, start_offset.dim(0), r0, c0, wh, ww, sh, sw, e[1], e[2]};
  switch (k) {
    case AvgKernel::slice3x3:
    case AvgKernel::s2_3x3: window3x3_kernel(out, in, r); break;
    case AvgKernel::s2_2x2: area_kernel(out, in, r, hval(0x3400)); break;
    case AvgKernel::s2_1x1: copy_kernel(out, in, r); break;
    default: area_kernel(out, in, r, static_cast<float>(1.0 / (double(wh) * double(ww)))); break;
  }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T>
[[gnu::used]] int avgpool_fp16_pad_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                                        TensorShape<4> const& before_pad, TensorShape<4> const& start_offset,
                                        TensorShape<4> const& total_size) {
  return avgpool_fp16_pad_impl_v<trisk::value_tensor_t<T>>(out, in, window, stride, before_pad, start_offset,
                                                           total_size);
}

template <class TOut, class TIn>
GraphStatus avgpool_reduce_fp_v(TOut& out, TIn const& partials, TensorSclrDT<DType::Float32> const&,
                              TensorSclrDT<DType::Int32> const&, TensorSclrDT<DType::Int32> const& count_b) {
  const dims4 o = dims_of(out), p = dims_of(partials);
  const uint64_t per_batch = uint64_t{p[1]} * p[2] * p[3];
  // Every sum the output's channels need must be in the partials' storage.
  const uint64_t need = o[0] == 0 || o[3] == 0 ? 0 : (uint64_t{o[0]} - 1) * per_batch + o[3];
  if (o[0] != 0 && o[3] != 0 &&
      (o[1] == 0 || o[2] == 0 || per_batch < o[3] || need > partials.total_storage_elements() || !storage_ok(out) ||
       partials.storage_word() == nullptr)) {
    OPLOG_ERROR("AccumPartials: sums %ux%ux%ux%u do not cover the output %ux%ux%ux%u", p[0], p[1], p[2], p[3], o[0],
                o[1], o[2], o[3]);
    return 7;
  }
  const float r = 1.0f / static_cast<float>(count_b.value());
  auto const* sums = static_cast<float const*>(partials.storage_word());
  auto const* s = out.shape_ptr();
  const bool col1 = uint32_t{s->pad[2]} + 1 < s->max_dims[2];  // column 1 of row 0 is in the blocks
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned c = 0; c < o[3]; ++c) {
      long idx[4] = {long(b), 0, 0, long(c)};
      *out.element_ptr(4, idx) = Float16::from_bits(hbits(sums[b * per_batch + c] * r));
      if (col1) {
        idx[2] = 1;
        *out.element_ptr(4, idx) = Float16::from_bits(0);
      }
    }
  return 0;
}
template <class TOut, class TIn>
[[gnu::used]] GraphStatus avgpool_reduce_fp(TOut& out, TIn const& partials, TensorSclrDT<DType::Float32> const& a2,
                                            TensorSclrDT<DType::Int32> const& a3,
                                            TensorSclrDT<DType::Int32> const& count_b) {
  return avgpool_reduce_fp_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, partials, a2, a3, count_b);
}

namespace {

enum class MaxKernel { s2_2x2, s2_3x3, s1_narrow, s2_narrow, general };

char const* max_name(MaxKernel k) {
  switch (k) {
    case MaxKernel::s2_2x2: return "2x2 stride 2";
    case MaxKernel::s2_3x3: return "3x3 stride 2";
    case MaxKernel::s1_narrow: return "stride 1";
    case MaxKernel::s2_narrow: return "stride 2";
    default: return "general";
  }
}

// The float16 maximum from -inf (the first of equal values stays, a NaN
// never replaces), window rows outer, columns inner.
template <class T>
void max_general(T& out, T const& in, dims4 const& o, unsigned wh, unsigned ww, unsigned sh, unsigned sw) {
  trisk::pool_lanes::window_max_general<Float16>(out, in, o, wh, ww, sh, sw, 0xFC00,
                                                 [](uint16_t m, uint16_t c) { return fp16::max(c, m); });
}

inline void max_into(uint16_t* m, uint16_t const* p) {
  for (unsigned l = 0; l < 32; ++l) m[l] = hval(p[2 * l]) > hval(m[l]) ? p[2 * l] : m[l];
}

// Whole chunks of 32 channels per window position, in the general loop's order.
template <class T>
void max_lanes(T& out, T const& in, dims4 const& o, unsigned wh, unsigned ww, unsigned sh, unsigned sw) {
  trisk::pool_lanes::window_max_lanes(out, in, o, wh, ww, sh, sw, 0xFC00,
                                      [](uint16_t* m, uint16_t const* p) { max_into(m, p); });
}

// Row maxima first (each input row once per output column), then the
// maximum of the window's row maxima: the first greatest element in row order
// is the first greatest of its row, so the general loop's result.
template <class T>
void max_rows_first(T& out, T const& in, dims4 const& o, unsigned wh, unsigned ww, unsigned sh, unsigned sw) {
  Lanes<T> li(in), lo(out);
  const unsigned chunks = (o[3] + 31) / 32;
  const unsigned rows = o[1] == 0 ? 0 : (o[1] - 1) * sh + wh;
  std::vector<uint16_t> hm(size_t{rows} * o[2] * 32);
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned k = 0; k < chunks; ++k) {
      const unsigned n = std::min(32u, o[3] - 32 * k);
      for (unsigned r = 0; r < rows; ++r)
        for (unsigned x = 0; x < o[2]; ++x) {
          uint16_t* m = &hm[(size_t{r} * o[2] + x) * 32];
          std::fill(m, m + 32, uint16_t{0xFC00});
          for (unsigned j = 0; j < ww; ++j) max_into(m, li.at(b, r, x * sw + j, k));
        }
      for (unsigned y = 0; y < o[1]; ++y)
        for (unsigned x = 0; x < o[2]; ++x) {
          uint16_t m[32];
          std::fill(m, m + 32, uint16_t{0xFC00});
          for (unsigned i = 0; i < wh; ++i) {
            uint16_t const* h = &hm[(size_t{y * sh + i} * o[2] + x) * 32];
            for (unsigned l = 0; l < 32; ++l) m[l] = hval(h[l]) > hval(m[l]) ? h[l] : m[l];
          }
          uint16_t* q = lo.at(b, y, x, k);
          for (unsigned l = 0; l < n; ++l) q[2 * l] = m[l];
        }
    }
}

}  // namespace

template <class T>
int fp16_maxpool_opt_v(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride) {
  const dims4 e = dims_of(in);
  const int64_t wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2);
  // Sizes signed: a window more than one beyond the input would wrap.
  if (sh == 0 || sw == 0 || wh > int64_t{e[1]} + 1 || ww > int64_t{e[2]} + 1) {
    OPLOG_ERROR("maxpool: window %lldx%lld stride %lldx%lld does not fit the input %ux%u", static_cast<long long>(wh),
                static_cast<long long>(ww), static_cast<long long>(sh), static_cast<long long>(sw), e[1], e[2]);
    return 7;
  }
  // Every batch (not batch 0 alone).
  const dims4 o = {e[0], static_cast<unsigned>((e[1] - wh + sh) / sh), static_cast<unsigned>((e[2] - ww + sw) / sw),
                   e[3]};
  if (!trisk::ops_int::covers(dims_of(out), o) || !storage_ok(in) || !storage_ok(out)) {
    OPLOG_ERROR("maxpool: output %ux%ux%ux%u cannot hold %ux%ux%ux%u or a tensor lacks its storage", dims_of(out)[0],
                dims_of(out)[1], dims_of(out)[2], dims_of(out)[3], o[0], o[1], o[2], o[3]);
    return 7;
  }
  const Lanes<T> li(in), lo(out);
  const bool lanes = li.depth_aligned() && lo.depth_aligned();
  const bool at_origin = li.g.starts_at_block_origin();
  MaxKernel k = MaxKernel::general;
  if (lanes && at_origin && sh == 2 && sw == 2 && wh == 2 && ww == 2) k = MaxKernel::s2_2x2;
  else if (lanes && at_origin && sh == 2 && sw == 2 && wh == 3 && ww == 3) k = MaxKernel::s2_3x3;
  else if (lanes && sh == 1 && sw == 1 && ww <= 31) k = MaxKernel::s1_narrow;
  else if (lanes && sh == 2 && sw == 2 && ww <= 9) k = MaxKernel::s2_narrow;
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":maxpool valid kernel: %s\n", kLogFile, max_name(k));
  const unsigned uwh = unsigned(wh), uww = unsigned(ww), ush = unsigned(sh), usw = unsigned(sw);
  switch (k) {
    case MaxKernel::s2_2x2:
    case MaxKernel::s2_3x3: max_lanes(out, in, o, uwh, uww, ush, usw); break;
    case MaxKernel::s1_narrow:
    case MaxKernel::s2_narrow: max_rows_first(out, in, o, uwh, uww, ush, usw); break;
    default: max_general(out, in, o, uwh, uww, ush, usw); break;
  }
  return 0;
}
template <class T>
[[gnu::used]] int fp16_maxpool_opt(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride) {
  return fp16_maxpool_opt_v<trisk::value_tensor_t<T>>(out, in, window, stride);
}

namespace {
using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
}  // namespace

template int avgpool_fp16_pad_impl<CE>(CE&, CE const&, TensorShape<4> const&, TensorShape<4> const&,
                                       TensorShape<4> const&, TensorShape<4> const&, TensorShape<4> const&);
template int fp16_maxpool_opt<CE>(CE&, CE const&, TensorShape<4> const&, TensorShape<4> const&);

ZP_REGISTER_OPS(
    trisk::op<"q::AvgPool_with_pad", &avgpool_fp16_pad_impl<CE>, 0x4>,
    trisk::op<"q::AvgPool_with_pad.tcm", &avgpool_fp16_pad_impl<CT>, 0x4>,
    trisk::op<"q::AvgPool.AccumPartials", &avgpool_reduce_fp<CE, PlainFloatTensor>, 0x4>,
    trisk::op<"q::AvgPool.AccumPartials.tcm", &avgpool_reduce_fp<CT, PlainFloatTensor_TCM>, 0x4>,
    trisk::op<"q::AvgPool.AccumPartials.tcm", &avgpool_reduce_fp<CT, PlainFloatTensor>, 0x4>,
    trisk::op<"q::MaxPool_valid", &fp16_maxpool_opt<CE>, 0x4>,
    trisk::op<"q::MaxPool_valid.tcm", &fp16_maxpool_opt<CT>, 0x4>);

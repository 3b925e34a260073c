// Weight layouts of the Tolm unit. The w2h_ setups describe each pass over
// the filter by an 18-word rearrangement record and one inner walk consumes
// it; the walk writes whole blocks (or whole tap extents in the packed layout)
// and nothing else.
#include "weight_layout.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sarn_conventions.h"

namespace sarn {
int8_t weight_requant_s8(uint8_t w, int32_t zero, int32_t mult) {
  const int16_t t = static_cast<int16_t>(static_cast<uint16_t>(w - zero));
  const int16_t p = saturate<int16_t>((int64_t{2} * mult * t) >> 16);
  return saturate<int8_t>((int32_t{p} + 1) >> 1);
}
}  // namespace sarn

namespace {

using sarn::saturate;
using sarn::weight_requant_s8;

uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// The 16-bit parts of a weight: +256 when bit 7 is set, so that the signed low
// byte and the high byte give back the value (hi = (v + 128) >> 8).
void store_parts(uint8_t* lo, uint8_t* hi, int32_t v) {
  if (v & 0x80) v += 256;
  const int16_t s = saturate<int16_t>(v);
  *lo = static_cast<uint8_t>(s & 0xFF);
  *hi = static_cast<uint8_t>((s >> 8) & 0xFF);
}

// One pass over the filter, as the inner routine receives it.
struct W2hRecord {
  int32_t cols;            // columns to process
  int32_t zero;            // zero offset (fill byte)
  int32_t src_in_stride;   // elements between input channels (the output count)
  int32_t src_col_step;    // elements: minus one tap, or two in the four-phase forms
  int32_t dst_col_step;    // bytes
  int32_t out_mod;         // output count mod 32 (16-bit forms: twice that, mod 32)
  int32_t rows;            // filter rows to process
  int32_t src_start;       // elements: the last column to process
  int32_t dst_row_step;    // bytes
  int32_t src_row_step;    // elements: one filter row, or two
  int32_t in;
  int32_t out;
  int32_t dst_ic_step;
  int32_t pad_vectors;     // per block of a partial input chunk
  int32_t dst_oc_step;
  int32_t requant_chunks;  // input chunks to requantize
  int32_t first_chunk;
  int32_t end_chunk;  // 0: all
};
static_assert(sizeof(W2hRecord) == 72);

enum class Form { U8, U16 };

struct FormInfo {
  uint32_t oc;     // output channels per chunk
  uint32_t group;  // bytes per group of four input channels
  uint32_t unit;   // bytes per block
};
constexpr FormInfo info(Form f) {
  return f == Form::U8 ? FormInfo{32, 128, 1024} : FormInfo{16, 128, 1024};
}

template <Form F, typename T>
void walk(const W2hRecord& rec, const T* src, uint8_t* dst, const int32_t* mult) {
  constexpr FormInfo fi = info(F);
  const uint32_t in = static_cast<uint32_t>(rec.in), out = static_cast<uint32_t>(rec.out);
  const uint32_t n_ic = ceil_div(in, 32), n_oc = ceil_div(out, fi.oc);
  const uint32_t ic_end = rec.end_chunk == 0 ? n_ic : static_cast<uint32_t>(rec.end_chunk);
  const uint32_t requant_end = static_cast<uint32_t>(rec.first_chunk + rec.requant_chunks);
  for (int32_t r = 0; r < rec.rows; ++r) {
    const int64_t src_row = int64_t{rec.src_start} + int64_t{r} * rec.src_row_step;
    uint8_t* const dst_row = dst + int64_t{r} * rec.dst_row_step;
    for (uint32_t ic = static_cast<uint32_t>(rec.first_chunk); ic < ic_end && ic < n_ic; ++ic) {
      const uint32_t chunk_in = in - 32 * ic < 32 ? in - 32 * ic : 32;
      const uint32_t groups = chunk_in == 32 || rec.pad_vectors != 0 ? 8 : ceil_div(chunk_in, 4);
      const bool requant = mult != nullptr && ic < requant_end;
      for (uint32_t oc = 0; oc < n_oc; ++oc)
        for (int32_t k = 0; k < rec.cols; ++k) {
          const T* col = src + src_row + int64_t{k} * rec.src_col_step;
          uint8_t* block = dst_row + int64_t{ic} * rec.dst_ic_step + int64_t{oc} * rec.dst_oc_step +
                           int64_t{k} * rec.dst_col_step;
          for (uint32_t g = 0; g < groups; ++g) {
            uint8_t vec[256];
            for (uint32_t i4 = 0; i4 < 4; ++i4) {
              const uint32_t ci = 32 * ic + 4 * g + i4;
              for (uint32_t o = 0; o < fi.oc; ++o) {
                const uint32_t co = fi.oc * oc + o;
                const bool present = ci < in && co < out;
                const T w = present ? col[int64_t{ci} * rec.src_in_stride + co] : T(0);
                if constexpr (F == Form::U8) {
                  const uint8_t u = present ? w : static_cast<uint8_t>(rec.zero);
                  vec[4 * o + i4] = requant ? static_cast<uint8_t>(weight_requant_s8(u, rec.zero, co < out ? mult[co] : 0)) : u;
                } else {
                  const int64_t t = present ? int64_t{w} - rec.zero : 0;
                  int64_t v = mult ? (t * static_cast<uint32_t>(co < out ? mult[co] : 0) + 32768) >> 16 : t;
                  if (v > 32639) v = 32639;
                  store_parts(&vec[8 * o + i4], &vec[8 * o + 4 + i4], static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v));
                }
              }
            }
            std::memcpy(block + g * fi.group, vec, fi.group);
          }
        }
    }
  }
}

struct Steps {
  int32_t col, ic, oc;
};

// Destination steps of the plain (layout bit 0 clear or set) and shuffled forms.
template <Form F>
Steps steps(uint32_t rows, uint32_t cols, uint32_t in, uint32_t out, bool packed, bool shuffled) {
  constexpr FormInfo fi = info(F);
  const uint32_t taps = rows * cols, n_ic = ceil_div(in, 32), n_oc = ceil_div(out, fi.oc);
  if (shuffled) return {int32_t(fi.unit), int32_t(n_oc * taps * fi.unit), int32_t(taps * fi.unit)};
  if (packed) {
    const uint32_t P = fi.group * ceil_div(in, 4);
    return {int32_t(P), int32_t(fi.unit), int32_t(taps * P)};
  }
  return {int32_t(fi.unit), int32_t(taps * fi.unit), int32_t(n_ic * taps * fi.unit)};
}

struct Pass {
  uint32_t row0, rows, row_step;  // filter rows row0, row0 + row_step, ...
  uint32_t col0, cols, col_step;  // columns col0, col0 - col_step, ...
};

template <Form F, typename T>
void run_passes(const Pass* passes, uint32_t npasses, const T* src, uint8_t* dst, uint32_t cols, uint32_t in,
                uint32_t out, int32_t zero, const Steps& st, bool packed, const int32_t* mult, uint32_t first_chunk,
                uint32_t end_chunk) {
  const int32_t tap = static_cast<int32_t>(in * out);
  const uint32_t n_ic = ceil_div(in, 32);
  uint32_t blocks_before = 0;
  for (uint32_t p = 0; p < npasses; ++p) {
    const Pass& ps = passes[p];
    if (ps.rows == 0 || ps.cols == 0) continue;
    W2hRecord rec{};
    rec.cols = int32_t(ps.cols);
    rec.zero = zero;
    rec.src_in_stride = int32_t(out);
    rec.src_col_step = -int32_t(ps.col_step) * tap;
    rec.dst_col_step = st.col;
    rec.out_mod = int32_t(F == Form::U16 ? (2 * out) % 32 : out % 32);
    rec.rows = int32_t(ps.rows);
    rec.src_start = int32_t((ps.row0 * cols + ps.col0) * uint32_t(tap));
    rec.dst_row_step = int32_t(ps.cols) * st.col;
    rec.src_row_step = int32_t(ps.row_step * cols) * tap;
    rec.in = int32_t(in);
    rec.out = int32_t(out);
    rec.dst_ic_step = st.ic;
    rec.pad_vectors = packed || in % 32 == 0 ? 0 : int32_t((32 - in % 32) / 4);
    rec.dst_oc_step = st.oc;
    rec.first_chunk = int32_t(first_chunk);
    rec.end_chunk = int32_t(end_chunk);
    rec.requant_chunks = packed ? int32_t(n_ic) : int32_t((end_chunk ? end_chunk : n_ic) - first_chunk);
    walk<F>(rec, src, dst + int64_t{blocks_before} * st.col, mult);
    blocks_before += ps.rows * ps.cols;
  }
}

// Column passes of at most `chunk` columns from the last column back.
template <Form F, typename T>
void rearrange_plain(const T* src, uint8_t* dst, int32_t rows_, int32_t cols_, int32_t in_, int32_t out_,
                     int32_t zero, int32_t layout, const int32_t* mult, int32_t chunk) {
  if (rows_ <= 0 || cols_ <= 0 || in_ <= 0 || out_ <= 0) return;
  const uint32_t rows = uint32_t(rows_), cols = uint32_t(cols_), in = uint32_t(in_), out = uint32_t(out_);
  const bool packed = layout & 1;
  const Steps st = steps<F>(rows, cols, in, out, packed, false);
  const uint32_t c = chunk > 0 && uint32_t(chunk) < cols ? uint32_t(chunk) : cols;
  std::vector<Pass> passes;
  for (uint32_t done = 0; done < cols; done += c)
    passes.push_back(Pass{0, rows, 1, cols - 1 - done, cols - done < c ? cols - done : c, 1});
  run_passes<F>(passes.data(), uint32_t(passes.size()), src, dst, cols, in, out, zero, st, packed, mult, 0, 0);
}

template <Form F, typename T>
void rearrange_four_phase(const T* src, uint8_t* dst, int32_t rows_, int32_t cols_, int32_t in_, int32_t out_,
                          int32_t zero, int32_t layout, const int32_t* mult) {
  if (rows_ <= 0 || cols_ <= 0 || in_ <= 0 || out_ <= 0) return;
  const uint32_t rows = uint32_t(rows_), cols = uint32_t(cols_), in = uint32_t(in_), out = uint32_t(out_);
  const bool packed = layout & 1;
  const Steps st = steps<F>(rows, cols, in, out, packed, false);
  const uint32_t re = (rows + 1) / 2, ro = rows / 2, ce = (cols + 1) / 2, co = cols / 2;
  const uint32_t last_even = (cols - 1) & ~1u, last_odd = cols >= 2 ? ((cols - 2) | 1u) : 0;
  const Pass passes[4] = {{0, re, 2, last_even, ce, 2},
                          {0, re, 2, last_odd, co, 2},
                          {1, ro, 2, last_even, ce, 2},
                          {1, ro, 2, last_odd, co, 2}};
  run_passes<F>(passes, 4, src, dst, cols, in, out, zero, st, packed, mult, 0, 0);
}

template <Form F, typename T>
void rearrange_shuffled(const T* src, uint8_t* dst, int32_t rows_, int32_t cols_, int32_t in_, int32_t out_,
                        int32_t zero, const int32_t* mult, int32_t first, int32_t end) {
  if (rows_ <= 0 || cols_ <= 0 || in_ <= 0 || out_ <= 0 || first < 0 || end <= first) return;
  const uint32_t rows = uint32_t(rows_), cols = uint32_t(cols_), in = uint32_t(in_), out = uint32_t(out_);
  const uint32_t end_ch = uint32_t(end) < in ? uint32_t(end) : in;
  const uint32_t fc = uint32_t(first) / 32, ec = ceil_div(end_ch, 32);
  if (fc >= ec) return;
  const Steps st = steps<F>(rows, cols, in, out, false, true);
  const Pass pass{0, rows, 1, cols - 1, cols, 1};
  run_passes<F>(&pass, 1, src, dst, cols, in, out, zero, st, false, mult, fc, ec);
}

}  // namespace

void convert_u8_weights_for_conv_fast(const uint8_t* src, int8_t* dst, int32_t in_, int32_t out_, int32_t zero,
                                      const int32_t* mult, int32_t order) {
  if (in_ <= 0 || out_ <= 0) return;
  const uint32_t in = uint32_t(in_), out = uint32_t(out_);
  for (uint32_t oc = 0; oc < out / 32; ++oc)
    for (uint32_t ig = 0; ig < in / 4; ++ig) {
      int8_t vec[128];
      for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t o = 0; o < 32; ++o)
          vec[4 * o + i] = weight_requant_s8(src[(4 * ig + i) * out + 32 * oc + o], zero, mult[32 * oc + o]);
      const uint32_t off = order == 0 ? oc * in * 32 + ig * 128 : (ig / 8) * out * 32 + oc * 1024 + (ig % 8) * 128;
      std::memcpy(dst + off, vec, 128);
    }
}

void convert_u8_weights_for_conv_actdp_fast(const uint8_t* src, int8_t* dst, int32_t in_, int32_t out_,
                                            int32_t zero, const int32_t* mult, int32_t) {
  if (in_ <= 0 || out_ <= 0) return;
  const uint32_t in = uint32_t(in_), out = uint32_t(out_);
  for (uint32_t c = 0; c < ceil_div(out, 64); ++c)
    for (uint32_t ig = 0; ig < in / 4; ++ig) {
      int8_t vec[128];
      for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t o = 0; o < 32; ++o)
          vec[4 * o + i] = weight_requant_s8(src[(4 * ig + i) * out + 64 * c + o], zero, mult[64 * c + o]);
      std::memcpy(dst + c * in * 64 + (ig / 8) * 2048 + (ig % 8) * 128, vec, 128);
    }
}

void convert_u16_weights_for_conv1x1_sarn(const uint16_t* src, int8_t* dst, const uint32_t* mult, int32_t in_,
                                          int32_t out_, int32_t zero, int32_t order) {
  if (in_ <= 0 || out_ <= 0) return;
  const uint32_t in = uint32_t(in_), out = uint32_t(out_);
  for (uint32_t oc = 0; oc < out / 32; ++oc)
    for (uint32_t ig = 0; ig < in / 4; ++ig)
      for (uint32_t half = 0; half < 2; ++half) {
        uint8_t vec[128];
        for (uint32_t i = 0; i < 4; ++i)
          for (uint32_t o = 0; o < 16; ++o) {
            const uint32_t co = 32 * oc + 16 * half + o;
            const int32_t t = int32_t(src[(4 * ig + i) * out + co]) - zero;
            int32_t v;
            if (mult) {
              const uint32_t m = mult[co];
              v = static_cast<int32_t>((int64_t{t} * (m & 0xFFFF) + 32768) >> 16) + (m >= 65536 ? t : 0);
            } else {
              v = static_cast<int16_t>(static_cast<uint16_t>(t));
            }
            store_parts(&vec[8 * o + i], &vec[8 * o + 4 + i], v);
          }
        const uint32_t off = order == 0 ? oc * in * 64 + half * in * 32 + ig * 128
                                        : (ig / 8) * out * 64 + oc * 2048 + half * 1024 + (ig % 8) * 128;
        std::memcpy(dst + off, vec, 128);
      }
}

void w2h_rearrange_sweights(const uint8_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in, int32_t out,
                            int32_t zero, int32_t layout, const int32_t* mult, int32_t chunk) {
  rearrange_plain<Form::U8>(src, dst, rows, cols, in, out, zero, layout, mult, chunk);
}

void w2h_rearrange_sweights_pair(const uint8_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                 int32_t out, int32_t zero, int32_t layout, const int32_t* mult) {
  rearrange_four_phase<Form::U8>(src, dst, rows, cols, in, out, zero, layout, mult);
}

void w2h_rearrange_shflsweights(const uint8_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                int32_t out, int32_t zero, const int32_t* mult, int32_t first, int32_t end) {
  rearrange_shuffled<Form::U8>(src, dst, rows, cols, in, out, zero, mult, first, end);
}

void w2h_rearrange_pksweights(const uint16_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in, int32_t out,
                              int32_t zero, int32_t layout, const int32_t* mult, int32_t chunk) {
  rearrange_plain<Form::U16>(src, dst, rows, cols, in, out, zero, layout, mult, chunk);
}

void w2h_rearrange_shflsweights_16(const uint16_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                   int32_t out, int32_t zero, const int32_t* mult, int32_t first, int32_t end) {
  if (rows <= 0 || cols <= 0 || in <= 0 || out <= 0 || first < 0 || end <= first) return;
  // The slice's chunks are cleared first; the walk then writes no padding.
  const uint32_t e = uint32_t(end) < uint32_t(in) ? uint32_t(end) : uint32_t(in);
  const uint32_t fc = uint32_t(first) / 32, ec = ceil_div(e, 32);
  const uint32_t region = ceil_div(uint32_t(out), 16) * uint32_t(rows * cols) * 1024;
  if (fc < ec) std::memset(dst + size_t{fc} * region, 0, size_t{ec - fc} * region);
  rearrange_shuffled<Form::U16>(src, dst, rows, cols, in, out, zero, mult, first, end);
}

namespace {

// One filter in the float16 stored layouts: plain blocks of 32 x 32 at
// (((o / 32) n_ic + i / 32) rows + h) cols + w, 16-bit index ((i mod 32) / 2)
// 64 + (o mod 32) 2 + i mod 2; packed rows of 128 bytes at (((o / 32) rows +
// h) cols + w) pairs + i / 2, index (o mod 32) 2 + i mod 2, pairs = ceil(in /
// 2). Tap (h, w)'s in x out source elements start at src + h row_step + w
// col_step. Every other element 0; returns the 16-bit elements written.
size_t pack_f16_filter(const uint16_t* src, size_t row_step, size_t col_step, uint16_t* d, uint32_t rows,
                       uint32_t cols, uint32_t in, uint32_t out, bool packed) {
  const uint32_t taps = rows * cols, n_oc = ceil_div(out, 32);
  const uint32_t pairs = ceil_div(in, 2), n_ic = ceil_div(in, 32);
  const size_t total = packed ? size_t{n_oc} * taps * pairs * 64 : size_t{n_oc} * n_ic * taps * 1024;
  std::fill(d, d + total, uint16_t{0});
  for (uint32_t h = 0; h < rows; ++h)
    for (uint32_t w = 0; w < cols; ++w) {
      const uint32_t t = h * cols + w;
      for (uint32_t i = 0; i < in; ++i) {
        const uint16_t* row = src + h * row_step + w * col_step + size_t{i} * out;
        for (uint32_t g = 0; g < n_oc; ++g) {
          const size_t base = packed ? ((size_t{g} * taps + t) * pairs + i / 2) * 64 + i % 2
                                     : ((size_t{g} * n_ic + i / 32) * taps + t) * 1024 + ((i % 32) / 2) * 64 + i % 2;
          const uint32_t n = std::min<uint32_t>(32, out - 32 * g);
          for (uint32_t o = 0; o < n; ++o) d[base + 2 * o] = row[32 * g + o];
        }
      }
    }
  return total;
}

}  // namespace

// The float16 convolutions read their weights where the stored layouts put
// them (the kernels walk the taps in place), so the column split changes
// nothing here.
void w2h_prepare_weight_chunks_16(const uint16_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in_,
                                  int32_t out_, int32_t layout, int32_t) {
  if (rows <= 0 || cols <= 0 || in_ <= 0 || out_ <= 0) return;
  const size_t tap = size_t(in_) * size_t(out_);
  pack_f16_filter(src, size_t(cols) * tap, tap, reinterpret_cast<uint16_t*>(dst), uint32_t(rows), uint32_t(cols),
                  uint32_t(in_), uint32_t(out_), layout & 1);
}

// The four parity sub-filters (even rows by even columns, even by odd, odd
// by even, odd by odd), each a filter of its own in the stored layout, one
// right after the other; an empty one takes no room.
void w2h_prepare_weight_chunks_16_split(const uint16_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                        int32_t out, int32_t layout) {
  if (rows <= 0 || cols <= 0 || in <= 0 || out <= 0) return;
  const size_t tap = size_t(in) * size_t(out);
  uint16_t* d = reinterpret_cast<uint16_t*>(dst);
  for (uint32_t pr = 0; pr < 2; ++pr)
    for (uint32_t pc = 0; pc < 2; ++pc) {
      const uint32_t r = (uint32_t(rows) + 1 - pr) / 2, c = (uint32_t(cols) + 1 - pc) / 2;
      if (r == 0 || c == 0) continue;
      d += pack_f16_filter(src + (size_t{pr} * uint32_t(cols) + pc) * tap, 2 * size_t(cols) * tap, 2 * tap, d, r, c,
                           uint32_t(in), uint32_t(out), layout & 1);
    }
}

void w2h_rearrange_dpsweights(const uint8_t* src, uint8_t* dst, int32_t rows_, int32_t cols_, int32_t in_,
                              int32_t out_, int32_t zero, const int32_t* mult) {
  if (rows_ <= 0 || cols_ <= 0 || in_ <= 0 || out_ <= 0) return;
  const uint32_t rows = uint32_t(rows_), cols = uint32_t(cols_), in = uint32_t(in_), out = uint32_t(out_);
  const uint32_t n_ic = ceil_div(in, 32), pairs = ceil_div(out, 64), tap = in * out;
  for (uint32_t p = 0; p < pairs; ++p)
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t k = 0; k < cols; ++k) {
        const uint8_t* col = src + (r * cols + cols - 1 - k) * tap;
        for (uint32_t ic = 0; ic < n_ic; ++ic) {
          uint8_t* unit = dst + size_t{(((p * rows + r) * cols + k) * n_ic + ic)} * 2048;
          for (uint32_t half = 0; half < 2; ++half)
            for (uint32_t g = 0; g < 8; ++g) {
              uint8_t vec[128];
              for (uint32_t i = 0; i < 4; ++i)
                for (uint32_t o = 0; o < 32; ++o) {
                  const uint32_t ci = 32 * ic + 4 * g + i, co = 64 * p + 32 * half + o;
                  const uint8_t u = ci < in && co < out ? col[ci * out + co] : static_cast<uint8_t>(zero);
                  vec[4 * o + i] = mult ? static_cast<uint8_t>(weight_requant_s8(u, zero, co < out ? mult[co] : 0)) : u;
                }
              std::memcpy(unit + 1024 * half + 128 * g, vec, 128);
            }
        }
      }
}

namespace {
template <typename T, uint32_t N>
void scale_from_weights(T* dst, const T* src, int32_t rows, int32_t stride) {
  if (rows <= 0) return;
  T lo[N], hi[N];
  std::memcpy(lo, src, sizeof lo);
  std::memcpy(hi, src, sizeof hi);
  for (int32_t r = 1; r < rows; ++r) {
    const T* row = src + int64_t{r} * stride;
    for (uint32_t j = 0; j < N; ++j) {
      T v;
      std::memcpy(&v, row + j, sizeof v);
      if (v < lo[j]) lo[j] = v;
      if (v > hi[j]) hi[j] = v;
    }
  }
  std::memcpy(dst, lo, sizeof lo);
  std::memcpy(reinterpret_cast<uint8_t*>(dst) + 128, hi, sizeof hi);
}

void diagonal_filter(uint16_t* dst, const uint16_t* src, int32_t rows, int32_t cols, int32_t n_rows, int32_t n_cols,
                     uint16_t fill) {
  if (rows <= 0 || cols <= 0 || n_rows <= 0 || n_cols <= 0) return;
  for (int32_t tap = 0; tap < rows * cols; ++tap)
    for (int32_t i = 0; i < n_rows; ++i) {
      uint16_t* row = dst + (int64_t{tap} * n_rows + i) * n_cols;
      for (int32_t o = 0; o < n_cols; ++o) row[o] = fill;
      if (i < n_cols) row[i] = src[int64_t{tap} * n_cols + i];
    }
}
}  // namespace

void w2h_scale_from_weights_u8(uint8_t* dst, const uint8_t* src, int32_t, int32_t rows, int32_t stride) {
  scale_from_weights<uint8_t, 128>(dst, src, rows, stride);
}
void w2h_scale_from_weights_u16(uint16_t* dst, const uint16_t* src, int32_t, int32_t rows, int32_t stride) {
  scale_from_weights<uint16_t, 64>(dst, src, rows, stride);
}

void weights_bn2conv_16(uint16_t* dst, const uint16_t* src, int32_t rows, int32_t cols, int32_t in, int32_t out,
                        uint16_t fill) {
  // Rows by the output count, row length by the input count (callers pass equal counts).
  diagonal_filter(dst, src, rows, cols, out, in, fill);
}
void weights_dw2full_16(uint16_t* dst, const uint16_t* src, int32_t rows, int32_t cols, int32_t in, int32_t out,
                        uint16_t fill) {
  if (rows <= 0 || cols <= 0 || in <= 0 || out <= 0) return;
  // As many input rows as outputs (or more): the full filter's diagonal,
  // w[r][c][i][o] = source[r][c][o] where i = o.
  if (in >= out) return diagonal_filter(dst, src, rows, cols, in, out, fill);
  // Fewer rows than outputs: the depthwise callers pass min(out, 32) rows, one
  // per lane of a 32-channel chunk, and row c holds every channel d with
  // d mod 32 = c (the block form their chunked kernels read).
  for (int64_t tap = 0; tap < int64_t{rows} * cols; ++tap) {
    const uint16_t* taps = src + tap * out;
    for (int32_t c = 0; c < in; ++c) {
      uint16_t* row = dst + (tap * in + c) * out;
      std::fill(row, row + out, fill);
      if (c >= 32) continue;  // no channel falls on rows past 31
      for (int32_t d = c; d < out; d += 32) row[d] = taps[d];
    }
  }
}

void weights_signed_trivial_and_shuffled_transpose_128x32b_flat(int8_t* dst, const uint8_t* src, int32_t tile_stride,
                                                                int32_t src_stride) {
  for (uint32_t g = 0; g < 4; ++g) {
    uint8_t tile[1024];
    for (uint32_t o = 0; o < 32; ++o)
      for (uint32_t d = 0; d < 32; ++d)
        tile[(d / 4) * 128 + 4 * o + d % 4] = src[int64_t{o} * src_stride + 32 * g + d] ^ 0x80;
    std::memcpy(dst + int64_t{g} * tile_stride, tile, 1024);
  }
}

// Edge padding: every padded position takes the nearest input element along
// each padded dimension. Flat quantized tensors replicate by strided 2-D
// copies (depth, then width per row, then height per batch, then batch, so
// each copy carries the inner dimensions' padding into the corners); crouton
// tensors under q::Pad_edge and flat 16-bit floats under q::Pad_edge.opt go
// element by element; q::Pad_edge.opt moves crouton blocks for height and
// width amounts.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"
#include "ops/common/signature_text.h"

namespace {

constexpr char kLogFile[] = "edgepad";

using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

// (b0, b1, h0, h1, w0, w1, d0, d1).
using Amounts = std::array<uint32_t, 8>;

template <class T>
constexpr bool is_crouton_v = std::is_same_v<typename T::storage_type, void**>;

// "ConcreteTensor<Tdefs::X>" of the implementation's type; the on-chip
// twins run the plain type's implementation and are named by it.
// The signature text of one delegate, laid down whole.
template <trisk::fixed_string Fn, class T>
char const* signature_text() {
  return trisk::ops_int::joined_text<"int ", Fn, "(Ttype &, const Ttype &, const Tensor &) [Ttype = ", trisk::ops_int::twin_type_text<T>,
                                     "]">();
}

// The amounts at (0, 0, i, j), truncated toward zero, negatives (and NaN) 0.
// False when the operand has no 4 x 2 table in its last two dimensions.
bool read_amounts(Tensor const& p, Amounts& a) {
  const dims4 e = dims_of(p);
  if (p.rank() != 4 || e[0] < 1 || e[1] < 1 || e[2] < 4 || e[3] < 2) return false;
  for (unsigned i = 0; i < 4; ++i)
    for (unsigned j = 0; j < 2; ++j) {
      trisk::InterfaceRef ref;
      void const* q = trisk::ops_int::element_at(p, 0, 0, i, j, &ref);
      const float v = ref.read_float(q);
      a[2 * i + j] = !(v >= 1.0f) ? 0u : v >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    }
  return true;
}

// The log lines of one delegate, in the order of the table: the warning
// lines, the function, both dims and the operands; then the amounts.
struct LineSet {
  char const* warnings[2];
  char const* function;
  char const* in_dims;
  char const* out_dims;
  char const* operands;
  char const* amounts;
};

#define ZP_PAD_LINES(w0, w1, f, i, o, p, a)                                                                  \
  LineSet {                                                                                                 \
    {w0, w1}, "%s:" #f ":Pad: %s\n", "%s:" #i ":pad execute... dims=%zdx%zdx%zdx%zd\n",                     \
        "%s:" #o ":pad execute... out dims=%zdx%zdx%zdx%zd\n", "%s:" #p ":in=%p out=%p paddings=%p\n",         \
        "%s:" #a ":paddings: (%zdx%zd), (%zdx%zd), (%zdx%zd), (%zdx%zd)\n"                                    \
  }
constexpr LineSet kFlatLines =
    ZP_PAD_LINES("%s:127:WARNING:using pad edge flat\n", nullptr, 128, 129, 130, 131, 142);
constexpr LineSet kRefLines = ZP_PAD_LINES("%s:20:WARNING:using pad edge reference code\n",
                                           "%s:21:WARNING:using pad_edge_mode_impl_4_loops\n", 22, 23, 24, 25, 36);
constexpr LineSet kCrouton8Lines =
    ZP_PAD_LINES("%s:226:WARNING:using pad edge crouton\n", nullptr, 227, 228, 229, 230, 241);
constexpr LineSet kCrouton16Lines =
    ZP_PAD_LINES("%s:686:WARNING:using pad edge crouton 16\n", nullptr, 687, 688, 689, 690, 701);
#undef ZP_PAD_LINES

// Logs the lines, reads the amounts and checks what the copies rely on:
// output dims = input dims + amounts, and no padding on an empty input
// extent (there is no edge to replicate) unless the output is empty.
// Returns 1 to go on, 0 when there is nothing to write, -1 after an error
// line.
template <class T>
int prologue(LineSet const& ls, char const* signature, T const& out, T const& in, Tensor const& paddings,
             Amounts& a) {
  const int level = zeltodsp_log_level();
  if (level > 0)
    for (char const* w : ls.warnings)
      if (w != nullptr) zeltodsp_log(1, w, kLogFile);
  const dims4 e = dims_of(in), o = dims_of(out);
  if (level > 10) {
    zeltodsp_log(11, ls.function, kLogFile, signature);
    zeltodsp_log(11, ls.in_dims, kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]));
    zeltodsp_log(11, ls.out_dims, kLogFile, zd(o[0]), zd(o[1]), zd(o[2]), zd(o[3]));
    zeltodsp_log(11, ls.operands, kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out),
                 static_cast<void const*>(&paddings));
  }
  if (!read_amounts(paddings, a)) {
    const dims4 pe = dims_of(paddings);
    OPLOG_ERROR("Pad_edge: paddings %ux%ux%ux%u of rank %u hold no 4x2 table", pe[0], pe[1], pe[2], pe[3],
                paddings.rank());
    return -1;
  }
  if (level > 10) {
    zeltodsp_log(11, ls.amounts, kLogFile, zd(a[0]), zd(a[1]), zd(a[2]), zd(a[3]), zd(a[4]), zd(a[5]), zd(a[6]), zd(a[7]));
  }
  for (unsigned i = 0; i < 4; ++i) {
    if (uint64_t{a[2 * i]} + e[i] + a[2 * i + 1] != o[i]) {
      OPLOG_ERROR("Pad_edge: output %ux%ux%ux%u is not the input %ux%ux%ux%u with paddings (%u,%u) (%u,%u) (%u,%u) (%u,%u)",
                  o[0], o[1], o[2], o[3], e[0], e[1], e[2], e[3], a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
      return -1;
    }
  }
  if (trisk::ops_int::count_of(o) == 0) return 0;
  if (trisk::ops_int::count_of(e) == 0) {
    OPLOG_ERROR("Pad_edge: input %ux%ux%ux%u has no edge to replicate into %ux%ux%ux%u", e[0], e[1], e[2], e[3], o[0],
                o[1], o[2], o[3]);
    return -1;
  }
  return 1;
}

// ---- strided copy (flat) ----

template <class T>
int flat_strided(T& out, T const& in, Amounts const& a) {
  constexpr uint32_t E = T::element_size;
  const dims4 e = dims_of(in);
  const uint32_t B = e[0], H = e[1], W = e[2], D = e[3];
  const uint32_t b0 = a[0], h0 = a[2], h1 = a[3], w0 = a[4], w1 = a[5], d0 = a[6], d1 = a[7];
  const uint32_t Dp = d0 + D + d1, Wp = w0 + W + w1, Hp = h0 + H + a[3];
  const int32_t P = static_cast<int32_t>(Dp * E), R = static_cast<int32_t>(Wp * P), S = static_cast<int32_t>(Hp * R);
  const int32_t pin = static_cast<int32_t>(D * E);
  auto* o = static_cast<uint8_t*>(out.raw_data());
  auto const* src = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
  auto bits_at = [&](uint8_t const* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, E);
    return v;
  };
  for (uint32_t b = 0; b < B; ++b) {
    uint8_t* ob = o + size_t{b0 + b} * S;
    for (uint32_t h = 0; h < H; ++h) {
      uint8_t* q = ob + size_t{h0 + h} * R;
      uint8_t* f = q + size_t{w0} * P;
      uint8_t const* row = src + size_t{(b * H + h) * W} * pin;
      vmemcpy_2d_general_asm(pin, static_cast<int32_t>(W), f + d0 * E, P, row, pin);
      if (d0 != 0 || d1 != 0) {
        for (uint32_t w = 0; w < W; ++w) {
          uint8_t* px = f + size_t{w} * P;
          vmemset_2d_h(px, bits_at(row + size_t{w} * pin), static_cast<int32_t>(D), static_cast<int32_t>(d0), 1, E);
          vmemset_2d_h(px + (d0 + D) * E, bits_at(row + size_t{w} * pin + (D - 1) * E), static_cast<int32_t>(D),
                       static_cast<int32_t>(d1), 1, E);
        }
      }
      vmemcpy_2d_general_asm(P, static_cast<int32_t>(w0), q, P, f, 0);
      vmemcpy_2d_general_asm(P, static_cast<int32_t>(w1), q + size_t{w0 + W} * P, P, q + size_t{w0 + W - 1} * P, 0);
    }
    vmemcpy_2d_general_asm(R, static_cast<int32_t>(h0), ob, R, ob + size_t{h0} * R, 0);
    vmemcpy_2d_general_asm(R, static_cast<int32_t>(h1), ob + size_t{h0 + H} * R, R, ob + size_t{h0 + H - 1} * R, 0);
  }
  vmemcpy_2d_general_asm(S, static_cast<int32_t>(b0), o, S, o + size_t{b0} * S, 0);
  vmemcpy_2d_general_asm(S, static_cast<int32_t>(a[1]), o + size_t{b0 + B} * S, S, o + size_t{b0 + B - 1} * S, 0);
  return 0;
}

// ---- element reference (four passes) ----

// The value a source element gives the output: the 16 bits of a float type,
// else requantized from the source's quantization to the output's (one
// rounding for the product, one for the fused multiply-add, ties to even,
// saturated to the type's range).
template <class T>
typename T::element_type converted(typename T::element_type q, int32_t z_s, float s_s, float z_o, float r_o) {
  using E = typename T::element_type;
  if constexpr (!T::is_quantized) {
    return q;
  } else if constexpr (sizeof(E) < 4) {
    static_assert(std::is_unsigned_v<E>, "unsigned 8/16-bit codes");
    return trisk::ops_int::requantize_code<E>(q, s_s, z_s, r_o, z_o);
  } else {
    // The shared copy's steps, but a NaN stores 0 in the 32-bit crouton.
    const float t = (static_cast<float>(q) - static_cast<float>(z_s)) * s_s;
    const float f = std::nearbyint(std::fmaf(t, r_o, z_o));
    if (!(f == f)) return 0;
    return trisk::ops_int::quantize_code<E>(t, r_o, z_o);
  }
}

template <class T>
void reference_passes(T& out, T const& in, Amounts const& a) {
  const dims4 e = dims_of(in), o = dims_of(out);
  const uint32_t b0 = a[0], h0 = a[2], w0 = a[4], d0 = a[6];
  const int32_t zi = in.interface_offset(), zo = out.interface_offset();
  const float si = in.interface_scale(), so = out.interface_scale();
  const float zof = static_cast<float>(zo), ro = out.interface_scale_recip();
  auto inside = [](uint32_t c, uint32_t before, uint32_t n) { return c >= before && c - before < n; };
  auto edge = [](uint32_t c, uint32_t before, uint32_t n) { return c < before ? before : before + n - 1; };
  auto cell = [](auto& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    return t.element_ptr(4, idx);
  };
  // Pass 1: interior and depth.
  trisk::ops_int::for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    if (!inside(b, b0, e[0]) || !inside(h, h0, e[1]) || !inside(w, w0, e[2])) return;
    const uint32_t ds = d < d0 ? 0 : d - d0 < e[3] ? d - d0 : e[3] - 1;
    *cell(out, b, h, w, d) = converted<T>(*cell(in, b - b0, h - h0, w - w0, ds), zi, si, zof, ro);
  });
  // Passes 2 to 4: width, height, batch, each from the output itself.
  trisk::ops_int::for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    if (!inside(b, b0, e[0]) || !inside(h, h0, e[1]) || inside(w, w0, e[2])) return;
    *cell(out, b, h, w, d) = converted<T>(*cell(out, b, h, edge(w, w0, e[2]), d), zo, so, zof, ro);
  });
  trisk::ops_int::for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    if (!inside(b, b0, e[0]) || inside(h, h0, e[1])) return;
    *cell(out, b, h, w, d) = converted<T>(*cell(out, b, edge(h, h0, e[1]), w, d), zo, so, zof, ro);
  });
  trisk::ops_int::for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    if (inside(b, b0, e[0])) return;
    *cell(out, b, h, w, d) = converted<T>(*cell(out, edge(b, b0, e[0]), h, w, d), zo, so, zof, ro);
  });
}

// ---- crouton blocks (height and width amounts only) ----

// The block of a tensor at block coordinates relative to its data origin
// (the pads along h, w and d are whole blocks).
template <class T>
uint8_t* block_at(CroutonGrid<T> const& g, uint32_t b, uint32_t i, uint32_t j, uint32_t k) {
  constexpr uint32_t cols = CroutonGrid<T>::cols;
  return static_cast<uint8_t*>(*g.entry_padded(b + g.pad[0], 8 * i + g.pad[1], cols * j + g.pad[2], 32 * k + g.pad[3]));
}

// Height padding by whole block rows (256 bytes): the rest of the last real
// row's block, then the block rows before the data from the first real row
// and those after it from the last.
template <class T>
void height_fill(CroutonGrid<T> const& go, uint32_t b, uint32_t k, uint32_t H, uint32_t h0, uint32_t h1,
                 uint32_t out_h, uint32_t col_blocks) {
  const uint32_t last = h0 + H - 1;
  uint32_t bottom = h1;
  if ((h0 + H) % 8 != 0 && h1 != 0) {
    const uint32_t n = std::min(8 - (h0 + H) % 8, h1);
    for (uint32_t j = 0; j < col_blocks; ++j)
      vmemcpy_2d_asm(256, static_cast<int32_t>(n), block_at(go, b, (h0 + H) / 8, j, k) + (h0 + H) % 8 * 256, 256,
                     block_at(go, b, last / 8, j, k) + last % 8 * 256, 0);
    bottom -= n;
  }
  uint32_t top = h0;
  const uint32_t row_blocks = (out_h + 7) / 8, top_blocks = (h0 + 7) / 8, data_end = (h0 + H + 7) / 8;
  for (uint32_t i = 0; i < row_blocks; ++i) {
    uint32_t n = 0, from = 0;
    if (i < top_blocks) {
      n = std::min(top, 8u), from = h0, top -= n;
    } else if (i >= data_end) {
      n = std::min(bottom, 8u), from = last, bottom -= n;
    }
    if (n == 0) continue;
    for (uint32_t j = 0; j < col_blocks; ++j)
      vmemcpy_2d_asm(256, static_cast<int32_t>(n), block_at(go, b, i, j, k), 256,
                     block_at(go, b, from / 8, j, k) + from % 8 * 256, 0);
  }
}

template <class T>
void crouton8_blocks(T& out, T const& in, Amounts const& a) {
  const CroutonGrid<T> gi(in), go(out);
  const dims4 e = dims_of(in), o = dims_of(out);
  const uint32_t H = e[1], W = e[2], D = e[3], h0 = a[2], h1 = a[3], w0 = a[4], w1 = a[5];
  const uint32_t hs = h0 % 8, ws = w0 % 8;
  const uint32_t out_rb = (o[1] + 7) / 8, out_cb = (o[2] + 7) / 8;
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t k = 0; k < (D + 31) / 32; ++k) {
      // Interior: each input block in up to four parts by the shift (hs, ws).
      for (uint32_t i = 0; i < (H + 7) / 8; ++i)
        for (uint32_t j = 0; j < (W + 7) / 8; ++j) {
          uint8_t const* s = block_at(gi, b, i, j, k);
          const uint32_t oi = (h0 + 8 * i) / 8, oj = (w0 + 8 * j) / 8;
          const int32_t wa = static_cast<int32_t>(256 - 32 * ws), wb = static_cast<int32_t>(32 * ws);
          vmemcpy_2d_asm(wa, static_cast<int32_t>(8 - hs), block_at(go, b, oi, oj, k) + hs * 256 + ws * 32, 256, s, 256);
          if (ws > 0 && oj + 1 < out_cb)
            vmemcpy_2d_asm(wb, static_cast<int32_t>(8 - hs), block_at(go, b, oi, oj + 1, k) + hs * 256, 256,
                           s + (8 - ws) * 32, 256);
          if (hs > 0 && oi + 1 < out_rb)
            vmemcpy_2d_asm(wa, static_cast<int32_t>(hs), block_at(go, b, oi + 1, oj, k) + ws * 32, 256,
                           s + (8 - hs) * 256, 256);
          if (hs > 0 && ws > 0 && oi + 1 < out_rb && oj + 1 < out_cb)
            vmemcpy_2d_asm(wb, static_cast<int32_t>(hs), block_at(go, b, oi + 1, oj + 1, k), 256,
                           s + (8 - hs) * 256 + (8 - ws) * 32, 256);
        }
      // Width: runs of edge pixels inside one output block row each.
      const uint32_t last = w0 + W - 1;
      for (uint32_t h = 0; h < H; ++h) {
        const uint32_t r = h0 + h;
        uint8_t const* left = block_at(gi, b, h / 8, 0, k) + h % 8 * 256;
        uint8_t const* right = block_at(gi, b, h / 8, (W - 1) / 8, k) + h % 8 * 256 + (W - 1) % 8 * 32;
        auto run = [&](uint32_t col_block, uint32_t first, uint32_t n, uint8_t const* from) {
          if (n == 0) return;
          vmemcpy_2d_general_asm(32, static_cast<int32_t>(n), block_at(go, b, r / 8, col_block, k) + r % 8 * 256 + first * 32,
                                 32, from, 0);
        };
        run(w0 / 8, 0, ws, left);
        const uint32_t tail = std::min(8 - (last % 8 + 1), w1);
        run(last / 8, last % 8 + 1, tail, right);
        if (w0 > 7) {
          uint32_t rem = w0;
          for (uint32_t j = 0; rem > 0; ++j) {
            const uint32_t n = std::min(rem, 8u);
            run(j, 0, n, left);
            rem -= n;
          }
        }
        uint32_t rem = w1 - tail;
        for (uint32_t j = last / 8 + 1; rem > 0; ++j) {
          const uint32_t n = std::min(rem, 8u);
          run(j, 0, n, right);
          rem -= n;
        }
      }
      height_fill(go, b, k, H, h0, h1, o[1], std::max(out_cb, 1u));
    }
}

// 16-bit block rows: two 128-byte vectors of a column pair each, the pair's
// columns alternating halfword by halfword. Pixel p of a block row is lane
// p % 2 of vector p / 2.
struct Vec16 {
  uint16_t h[64];
};
inline Vec16 load(uint8_t const* p) {
  Vec16 v;
  std::memcpy(v.h, p, 128);
  return v;
}
inline void store(uint8_t* p, Vec16 const& v) { std::memcpy(p, v.h, 128); }
// A pair whose lanes are lane `from_a` of a and lane `from_b` of b.
inline Vec16 shuffle(Vec16 const& a, unsigned from_a, Vec16 const& b, unsigned from_b) {
  Vec16 r;
  for (unsigned c = 0; c < 32; ++c) {
    r.h[2 * c] = a.h[2 * c + from_a];
    r.h[2 * c + 1] = b.h[2 * c + from_b];
  }
  return r;
}

template <class T>
void crouton16_blocks(T& out, T const& in, Amounts const& a) {
  const CroutonGrid<T> gi(in), go(out);
  const dims4 e = dims_of(in), o = dims_of(out);
  const uint32_t H = e[1], W = e[2], D = e[3], h0 = a[2], h1 = a[3], w0 = a[4], w1 = a[5];
  const uint32_t s = w0 % 4;  // the pixel shift inside a block row
  const uint32_t out_rb = (o[1] + 7) / 8, out_cb = (o[2] + 3) / 4;
  // Vector v (0 or 1) of output row r at pixel-pair index q (pixels 2q, 2q + 1) of the whole row.
  auto out_vec = [&](uint32_t b, uint32_t k, uint32_t r, uint32_t q) {
    return block_at(go, b, r / 8, q / 2, k) + r % 8 * 256 + q % 2 * 128;
  };
  auto in_vec = [&](uint32_t b, uint32_t k, uint32_t h, uint32_t q) {
    return block_at(gi, b, h / 8, q / 2, k) + h % 8 * 256 + q % 2 * 128;
  };
  const uint32_t out_pairs = out_cb * 2, in_pairs = (W + 3) / 4 * 2;
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t k = 0; k < (D + 31) / 32; ++k) {
      // Interior: every input row of whole blocks, pixel p to output pixel w0 + p.
      for (uint32_t h = 0; h < (H + 7) / 8 * 8; ++h) {
        const uint32_t r = h0 + h;
        if (r / 8 >= out_rb) continue;
        const uint32_t q0 = w0 / 2;  // output pair of input pixel 0
        for (uint32_t q = 0; q < in_pairs; ++q) {
          const Vec16 src = load(in_vec(b, k, h, q));
          if (s % 2 == 0) {
            // Whole pairs move: s = 0 in place, s = 2 one vector on.
            if (q0 + q < out_pairs) store(out_vec(b, k, r, q0 + q), src);
          } else {
            // Odd shift: input pixel 2q lands in lane 1 of pair q0 + q, pixel
            // 2q + 1 in lane 0 of the next pair; the other lane of the first
            // pair keeps its value unless the previous input pair fills it.
            if (q0 + q < out_pairs) {
              uint8_t* d = out_vec(b, k, r, q0 + q);
              const Vec16 prev = q == 0 ? load(d) : load(in_vec(b, k, h, q - 1));
              store(d, shuffle(prev, q == 0 ? 0 : 1, src, 0));
            }
            if (q + 1 == in_pairs && q0 + q + 1 < out_pairs) {
              uint8_t* d = out_vec(b, k, r, q0 + q + 1);
              store(d, shuffle(src, 1, load(d), 1));
            }
          }
        }
      }
      // Width: the edge pixel duplicated into both lanes, stored whole where
      // both pixels of a pair are padding, merged where one is real.
      for (uint32_t h = 0; h < H; ++h) {
        const uint32_t r = h0 + h;
        const Vec16 lv = load(in_vec(b, k, h, 0)), rv = load(in_vec(b, k, h, (W - 1) / 2));
        const Vec16 left = shuffle(lv, 0, lv, 0), right = shuffle(rv, (W - 1) % 2, rv, (W - 1) % 2);
        auto fill = [&](uint32_t from, uint32_t to, Vec16 const& px) {  // pixels [from, to)
          for (uint32_t p = from; p < to;) {
            uint8_t* d = out_vec(b, k, r, p / 2);
            if (p % 2 == 0 && p + 1 < to) {
              store(d, px);
              p += 2;
            } else {
              const Vec16 cur = load(d);
              store(d, p % 2 == 0 ? shuffle(px, 0, cur, 1) : shuffle(cur, 0, px, 1));
              p += 1;
            }
          }
        };
        fill(0, w0, left);
        fill(w0 + W, w0 + W + w1, right);
      }
      height_fill(go, b, k, H, h0, h1, o[1], std::max(out_cb, 1u));
    }
}

// Whether the block algorithms serve the call: no batch or depth amounts,
// both tensors' h and w pads whole blocks and the depth pads whole chunks,
// one quantization.
template <class T>
bool blocks_serve(T const& out, T const& in, Amounts const& a) {
  if (a[0] != 0 || a[1] != 0 || a[6] != 0 || a[7] != 0) return false;
  const CroutonGrid<T> gi(in), go(out);
  constexpr uint32_t cols = CroutonGrid<T>::cols;
  for (auto const* g : {&gi, &go})
    if (g->pad[1] % 8 != 0 || g->pad[2] % cols != 0 || g->pad[3] % 32 != 0) return false;
  if constexpr (T::is_quantized)
    return in.interface_offset() == out.interface_offset() && in.interface_scale() == out.interface_scale();
  return true;
}

}  // namespace

template <class T>
int pad_edge_mode_flat_format_impl(T& out, T const& in, Tensor const& paddings) {
  Amounts a;
  const int go = prologue(kFlatLines, signature_text<"pad_edge_mode_flat_format_impl", T>(), out, in, paddings, a);
  if (go <= 0) return go;
  return flat_strided(out, in, a);
}

template <class T>
int pad_edge_mode_impl(T& out, T const& in, Tensor const& paddings) {
  Amounts a;
  const int go = prologue(kRefLines, signature_text<"pad_edge_mode_impl", T>(), out, in, paddings, a);
  if (go <= 0) return go;
  reference_passes(out, in, a);
  return 0;
}

template <class T>
int pad_edge_mode_crouton_impl_no_bd_8b(T& out, T const& in, Tensor const& paddings) {
  Amounts a;
  const int go = prologue(kCrouton8Lines, signature_text<"pad_edge_mode_crouton_impl_no_bd_8b", T>(), out, in, paddings, a);
  if (go <= 0) return go;
  if (!blocks_serve(out, in, a)) return pad_edge_mode_impl(out, in, paddings);
  crouton8_blocks(out, in, a);
  return 0;
}

template <class T>
int pad_edge_mode_crouton_impl_no_bd_16b(T& out, T const& in, Tensor const& paddings) {
  Amounts a;
  const int go = prologue(kCrouton16Lines, signature_text<"pad_edge_mode_crouton_impl_no_bd_16b", T>(), out, in, paddings, a);
  if (go <= 0) return go;
  if (!blocks_serve(out, in, a)) return pad_edge_mode_impl(out, in, paddings);
  crouton16_blocks(out, in, a);
  return 0;
}

template <class T>
int pad_edge_impl(T& out, T const& in, Tensor const& paddings) {
  if constexpr (!is_crouton_v<T>) {
    if constexpr (T::is_quantized) {
      return pad_edge_mode_flat_format_impl(out, in, paddings);
    } else {
      return pad_edge_mode_impl(out, in, paddings);
    }
  } else {
    // Batch or depth amounts (or layouts and quantizations the blocks cannot
    // carry) go to the reference algorithm.
    Amounts a;
    if (read_amounts(paddings, a) && !blocks_serve(out, in, a)) return pad_edge_mode_impl(out, in, paddings);
    if constexpr (T::element_size == 1) {
      return pad_edge_mode_crouton_impl_no_bd_8b(out, in, paddings);
    } else {
      return pad_edge_mode_crouton_impl_no_bd_16b(out, in, paddings);
    }
  }
}

#define ZP_PAD_FLAT(T) template int pad_edge_mode_flat_format_impl<T>(T&, T const&, Tensor const&);
#define ZP_PAD_REF(T) template int pad_edge_mode_impl<T>(T&, T const&, Tensor const&);
#define ZP_PAD_OPT(T) template int pad_edge_impl<T>(T&, T const&, Tensor const&);
ZP_PAD_FLAT(QuantUint8Tensor)
ZP_PAD_FLAT(QuantInt8Tensor)
ZP_PAD_FLAT(QuantUint16Tensor)
ZP_PAD_FLAT(QuantInt16Tensor)
ZP_PAD_FLAT(QuantInt32Tensor)
ZP_PAD_FLAT(PlainFloat16Tensor)
ZP_PAD_FLAT(PlainBFloat16Tensor)
ZP_PAD_REF(QUint8CroutonTensor)
ZP_PAD_REF(QUint16CroutonTensor)
ZP_PAD_REF(QInt32CroutonTensor)
ZP_PAD_REF(F16CroutonTensor)
ZP_PAD_REF(BFloat16CroutonTensor)
// What the on-chip twins under q::Pad_edge.opt hand calls to.
ZP_PAD_REF(QUint8CroutonTensor_TCM)
ZP_PAD_REF(QUint16CroutonTensor_TCM)
ZP_PAD_REF(F16CroutonTensor_TCM)
ZP_PAD_REF(BFloat16CroutonTensor_TCM)
ZP_PAD_OPT(QuantUint8Tensor)
ZP_PAD_OPT(QuantInt8Tensor)
ZP_PAD_OPT(QuantUint16Tensor)
ZP_PAD_OPT(QuantInt16Tensor)
ZP_PAD_OPT(QuantInt32Tensor)
ZP_PAD_OPT(PlainFloat16Tensor)
ZP_PAD_OPT(PlainBFloat16Tensor)
ZP_PAD_OPT(QUint8CroutonTensor)
ZP_PAD_OPT(QUint8CroutonTensor_TCM)
ZP_PAD_OPT(QUint16CroutonTensor)
ZP_PAD_OPT(QUint16CroutonTensor_TCM)
ZP_PAD_OPT(F16CroutonTensor)
ZP_PAD_OPT(F16CroutonTensor_TCM)
ZP_PAD_OPT(BFloat16CroutonTensor)
ZP_PAD_OPT(BFloat16CroutonTensor_TCM)
#undef ZP_PAD_FLAT
#undef ZP_PAD_REF
#undef ZP_PAD_OPT

ZP_REGISTER_OPS(trisk::op<"q::Pad_edge", &pad_edge_mode_flat_format_impl<QuantUint8Tensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_flat_format_impl<QuantInt8Tensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_flat_format_impl<QuantUint16Tensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_flat_format_impl<QuantInt16Tensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_flat_format_impl<QuantInt32Tensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_flat_format_impl<PlainFloat16Tensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_flat_format_impl<PlainBFloat16Tensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_impl<QUint8CroutonTensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_impl<QUint16CroutonTensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_impl<QInt32CroutonTensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_impl<F16CroutonTensor>, 4>,
                trisk::op<"q::Pad_edge", &pad_edge_mode_impl<BFloat16CroutonTensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<QuantUint8Tensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<QuantInt8Tensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<QuantUint16Tensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<QuantInt16Tensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<QuantInt32Tensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<PlainFloat16Tensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<PlainBFloat16Tensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<QUint8CroutonTensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<QUint8CroutonTensor_TCM>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<QUint16CroutonTensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<QUint16CroutonTensor_TCM>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<F16CroutonTensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<F16CroutonTensor_TCM>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<BFloat16CroutonTensor>, 4>,
                trisk::op<"q::Pad_edge.opt", &pad_edge_impl<BFloat16CroutonTensor_TCM>, 4>);

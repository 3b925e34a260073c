// MirrorPad: every dimension mirrored across its edges by its own amounts,
// the edge repeated (symmetric) or not (reflect). The reference bodies
// requantize; the flat and crouton bodies copy codes: by 2-D copies with
// negative strides on flat tensors, by block runs and column and row mirrors
// on 8-bit croutons, and by half-row gathers on 16-bit croutons.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/element_move.h"
#include "ops/layout/mirror_pad_16.h"
#include "ops/layout/mirror_pad_rules.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "mirrorpad";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::MirrorPads;

}  // namespace

template <class T>
int mirrorpad_ref_impl(T& out, T const& in, Int32Tensor const& table, Tensor const& mode) {
  MirrorPads p;
  if (!p.read(kLogFile, table, mode, dims_of(in))) return 2;
  const dims4 ei = dims_of(in), eo = p.padded(ei);
  if (!p.output_fits(kLogFile, out, in)) return -1;
  if (eo[0] == 0) return 0;
  const trisk::ops_int::ElementMove<T, T> requant(out, in);
  const trisk::ops_int::ElementMove<T, T> same(out, out);
  auto interior = [&](unsigned dim, unsigned i) { return i >= p.before[dim] && i < p.before[dim] + ei[dim]; };
  // Pass 1: the interior of batch, height and width with its depth mirrored;
  // placeholders elsewhere.
  trisk::ops_int::for_each_element(eo, [&](unsigned n, unsigned y, unsigned x, unsigned c) {
    if (interior(0, n) && interior(1, y) && interior(2, x)) {
      requant(out, n, y, x, c, in, n - p.before[0], y - p.before[1], x - p.before[2], p.source(3, ei[3], c));
    } else {
      trisk::ops_int::store_real(out, n, y, x, c, 0.0f);
    }
  });
  // Passes 2 to 4 read the output: width, then height, then batch padding.
  for (unsigned n = 0; n < eo[0]; ++n) {
    if (!interior(0, n)) continue;
    for (unsigned y = 0; y < eo[1]; ++y) {
      if (!interior(1, y)) continue;
      for (unsigned x = 0; x < eo[2]; ++x) {
        if (interior(2, x)) continue;
        const unsigned xs = p.before[2] + p.source(2, ei[2], x);
        for (unsigned c = 0; c < eo[3]; ++c) same(out, n, y, x, c, out, n, y, xs, c);
      }
    }
  }
  for (unsigned n = 0; n < eo[0]; ++n) {
    if (!interior(0, n)) continue;
    for (unsigned y = 0; y < eo[1]; ++y) {
      if (interior(1, y)) continue;
      const unsigned ys = p.before[1] + p.source(1, ei[1], y);
      for (unsigned x = 0; x < eo[2]; ++x)
        for (unsigned c = 0; c < eo[3]; ++c) same(out, n, y, x, c, out, n, ys, x, c);
    }
  }
  for (unsigned n = 0; n < eo[0]; ++n) {
    if (interior(0, n)) continue;
    const unsigned ns = p.before[0] + p.source(0, ei[0], n);
    for (unsigned y = 0; y < eo[1]; ++y)
      for (unsigned x = 0; x < eo[2]; ++x)
        for (unsigned c = 0; c < eo[3]; ++c) same(out, n, y, x, c, out, ns, y, x, c);
  }
  return 0;
}

// Flat tensors, codes copied: each input row with its depth mirrored per
// pixel, then the width, height and batch mirrors from the output itself,
// in that order.
template <class T>
int mirrorpad_flatten_impl(T& out, T const& in, Int32Tensor const& table, Tensor const& mode) {
  MirrorPads p;
  if (!p.read(kLogFile, table, mode, dims_of(in))) return 2;
  if (!p.output_fits(kLogFile, out, in)) return -1;
  const dims4 e = dims_of(in), eo = dims_of(out);
  const int32_t es = T::element_size, m = p.m;
  const int32_t pixel = int32_t(eo[3]) * es, row = int32_t(eo[2]) * pixel, batch = int32_t(eo[1]) * row;
  auto* o = static_cast<uint8_t*>(out.raw_data());
  auto const* cursor = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
  if (trisk::ops_int::count_of(eo) == 0) return 0;
  const int32_t pbD = int32_t(p.before[3]), paD = int32_t(p.after[3]), D = int32_t(e[3]);
  const int32_t pbW = int32_t(p.before[2]), paW = int32_t(p.after[2]), W = int32_t(e[2]);
  const int32_t pbH = int32_t(p.before[1]), paH = int32_t(p.after[1]), H = int32_t(e[1]);
  const int32_t pbB = int32_t(p.before[0]), paB = int32_t(p.after[0]), B = int32_t(e[0]);
  for (int32_t i = 0; i < B; ++i) {
    uint8_t* Ob = o + (pbB + i) * batch;
    for (int32_t r = 0; r < H; ++r) {
      uint8_t* Or = Ob + (pbH + r) * row;
      uint8_t* P = Or + pbW * pixel;
      if (pbD == 0 && paD == 0) {
        vmemcpy_h(P, cursor, W * D * es);
        cursor += W * D * es;
      } else {
        for (int32_t x = 0; x < W; ++x, P += pixel, cursor += D * es) {
          if (pbD > 0) vmemcpy_2d_general_asm(es, pbD, P, es, cursor + (m + pbD - 1) * es, -es);
          vmemcpy_h(P + pbD * es, cursor, D * es);
          if (paD > 0) vmemcpy_2d_general_asm(es, paD, P + (pbD + D) * es, es, cursor + (D - 1 - m) * es, -es);
        }
      }
      if (pbW > 0) vmemcpy_2d_general_asm(pixel, pbW, Or, pixel, Or + (2 * pbW - 1 + m) * pixel, -pixel);
      if (paW > 0) {
        uint8_t* Dst = Or + (pbW + W) * pixel;
        vmemcpy_2d_general_asm(pixel, paW, Dst, pixel, Dst - (1 + m) * pixel, -pixel);
      }
    }
    if (pbH > 0) vmemcpy_2d_general_asm(row, pbH, Ob, row, Ob + (2 * pbH - 1 + m) * row, -row);
    if (paH > 0) {
      uint8_t* Dst = Ob + (pbH + H) * row;
      vmemcpy_2d_general_asm(row, paH, Dst, row, Dst - (1 + m) * row, -row);
    }
  }
  if (pbB > 0) vmemcpy_2d_general_asm(batch, pbB, o, batch, o + (2 * pbB - 1 + m) * batch, -batch);
  if (paB > 0) {
    uint8_t* Dst = o + (pbB + B) * batch;
    vmemcpy_2d_general_asm(batch, paB, Dst, batch, Dst - (1 + m) * batch, -batch);
  }
  return 0;
}

template <class T>
int mirrorpad_flatten_impl_wrapper(T& out, T const& in, Int32Tensor const& table, Tensor const& mode) {
  return mirrorpad_flatten_impl(out, in, table, mode);
}

namespace {

// The interior of batch n when the output is the input moved right by one
// column and down by pb_H (0 or 1) rows: each output block row is the input
// block row shifted by one pixel, the pixel falling off its end carried into
// the next column block.
template <class T>
void mirrorpad_crt_copy_shifted(T& out, T const& in, uint32_t pbH, unsigned n) {
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  const dims4 e = dims_of(in);
  const uint32_t wblocks = (e[2] + 7) / 8;
  auto block = [](trisk::ops_int::CroutonGrid<T> const& g, unsigned n, unsigned y, unsigned wb, unsigned k) {
    return static_cast<uint8_t*>(*g.entry(n, y, 8 * wb, 32 * k));
  };
  // Rows at a time: one with a row shift, four (the in-block rows r .. r + 3,
  // past H inside the last block too) without.
  const uint32_t step = pbH == 1 ? 1 : 4;
  for (uint32_t k = 0; 32 * k < e[3]; ++k)
    for (uint32_t r = 0; r < e[1]; r += step)
      for (uint32_t j = 0; j < step; ++j) {
        const uint32_t ri = r + j, ro = ri + pbH;
        if (step == 4 && (ri % 8) < (r % 8)) break;  // stay in the block of r
        uint8_t carry[32] = {};
        for (uint32_t wb = 0; wb < wblocks; ++wb) {
          uint8_t const* src = block(gi, n, r, wb, k) + (ri % 8) * 256;
          uint8_t* dst = block(go, n, ro, wb, k) + (ro % 8) * 256;
          uint8_t next[32];
          std::memcpy(next, src + 7 * 32, 32);
          std::memmove(dst + 32, src, 7 * 32);
          std::memcpy(dst, carry, 32);
          std::memcpy(carry, next, 32);
        }
        if (e[2] % 8 == 0) {
          uint8_t* dst = block(go, n, ro, wblocks, k) + (ro % 8) * 256;
          std::memcpy(dst, carry, 32);
          std::memset(dst + 32, 0, 96);
        }
      }
}

}  // namespace

// 8-bit croutons: height and width only, codes copied in runs that stay
// inside blocks, then the width mirrors by block columns, then the height
// mirrors by whole rows.
template <class T>
int mirrorpad_crt_impl(T& out, T const& in, Int32Tensor const& table, Tensor const& mode) {
  MirrorPads p;
  if (!p.read(kLogFile, table, mode, dims_of(in))) return 2;
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  if (p.before[0] || p.after[0] || p.before[3] || p.after[3] || !gi.block_aligned() || !go.block_aligned()) {
    OPLOG_ERROR("mirrorpad_crt batch/depth padding or unaligned tensors not supported");
    return 7;
  }
  if (!p.output_fits(kLogFile, out, in)) return -1;
  const dims4 e = dims_of(in), eo = dims_of(out);
  const uint32_t m = p.m, pbH = p.before[1], paH = p.after[1], pbW = p.before[2], paW = p.after[2];
  const uint32_t H = e[1], W = e[2];
  const uint32_t nd = uint32_t(std::ceil(float(eo[3]) * 0.03125f)), nw = uint32_t(std::ceil(float(eo[2]) * 0.125f)),
                 nh = uint32_t(std::ceil(float(eo[1]) * 0.125f));
  if (e[0] == 0) return 0;
  auto at = [](T const& t, unsigned n, unsigned y, unsigned x, unsigned c) {
    long idx[4] = {long(n), long(y), long(x), long(c)};
    return const_cast<uint8_t*>(reinterpret_cast<uint8_t const*>(t.element_ptr(4, idx)));
  };
  for (unsigned n = 0; n < e[0]; ++n) {
    if (pbW == 1 && pbH <= 1) {
      mirrorpad_crt_copy_shifted(out, in, pbH, n);
    } else {
      for (uint32_t r = 0; r < H;) {
        const uint32_t rows = std::min({H - r, 8 - r % 8, 8 - (pbH + r) % 8});
        for (uint32_t x = 0; x < W;) {
          const uint32_t cols = std::min({W - x, 8 - x % 8, 8 - (pbW + x) % 8});
          for (uint32_t k = 0; k < nd; ++k)
            vmemcpy_2d_asm(int32_t(cols * 32), int32_t(rows), at(out, n, pbH + r, pbW + x, 32 * k), 256,
                           at(in, n, r, x, 32 * k), 256);
          x += cols;
        }
        r += rows;
      }
    }
    auto column = [&](uint32_t dst, uint32_t src) {
      for (uint32_t hb = 0; hb < nh; ++hb)
        for (uint32_t k = 0; k < nd; ++k)
          vmemcpy_2d_asm(32, 8, at(out, n, 8 * hb, dst, 32 * k), 256, at(out, n, 8 * hb, src, 32 * k), 256);
    };
    for (uint32_t j = 0; j < pbW; ++j) column(j, 2 * pbW - 1 + m - j);
    for (uint32_t j = 0; j < paW; ++j) column(W + pbW + j, W + pbW - 1 - m - j);
    // Height mirrors: runs that stay inside one block on both sides, the
    // source walking upwards.
    auto rows_mirror = [&](uint32_t y, uint32_t end, uint32_t t) {
      while (y < end) {
        const uint32_t rows = std::min({end - y, 8 - y % 8, t % 8 + 1});
        for (uint32_t k = 0; k < nd; ++k)
          for (uint32_t wb = 0; wb < nw; ++wb)
            vmemcpy_2d_asm(256, int32_t(rows), at(out, n, y, 8 * wb, 32 * k), 256, at(out, n, t, 8 * wb, 32 * k),
                           -256);
        y += rows;
        t -= rows;
      }
    };
    rows_mirror(0, pbH, 2 * pbH - 1 + m);
    rows_mirror(H + pbH, H + pbH + paH, H + pbH - 1 - m);
  }
  return 0;
}

namespace {

template <class T>
using ref = trisk::op_as<"q::MirrorPad", "MirrorPad_ref", &mirrorpad_ref_impl<T>>;
template <class T>
using dot_ref = trisk::op<"q::MirrorPad.ref", &mirrorpad_ref_impl<T>>;
template <class T>
using free_ = trisk::op_as<"q::MirrorPad", "MirrorPad_free", &mirrorpad_flatten_impl<T>>;
template <class T>
using opt_flat = trisk::op<"q::MirrorPad.opt", &mirrorpad_flatten_impl_wrapper<T>>;
template <class T>
using opt_b = trisk::op<"q::MirrorPad.opt", &mirrorpad_crt_impl<T>>;
template <class T>
using opt_h = trisk::op<"q::MirrorPad.opt", &mirror_pad_sarn_16b<T>>;

}  // namespace

ZP_REGISTER_OPS(ref<Tensor>, ref<PlainFloatTensor>, ref<QuantUint8Tensor>, ref<QuantUint8Tensor_TCM>,
                ref<QuantUint16Tensor>, ref<QuantUint16Tensor_TCM>, dot_ref<Tensor>, dot_ref<PlainFloatTensor>,
                dot_ref<QuantUint8Tensor>, dot_ref<QuantUint8Tensor_TCM>, dot_ref<QuantUint16Tensor>,
                dot_ref<QuantUint16Tensor_TCM>, free_<PlainFloatTensor>, free_<PlainFloat16Tensor>,
                free_<PlainFloat16Tensor_TCM>, free_<PlainBFloat16Tensor>, free_<PlainBFloat16Tensor_TCM>,
                free_<QuantUint8Tensor>, free_<QuantUint8Tensor_TCM>, free_<QuantUint16Tensor>,
                free_<QuantUint16Tensor_TCM>, opt_flat<QuantUint8Tensor>, opt_flat<QuantUint8Tensor_TCM>,
                opt_flat<QuantUint16Tensor>, opt_flat<QuantUint16Tensor_TCM>, opt_b<QUint8CroutonTensor>,
                opt_b<QUint8CroutonTensor_TCM>, opt_h<QUint16CroutonTensor>, opt_h<QUint16CroutonTensor_TCM>);

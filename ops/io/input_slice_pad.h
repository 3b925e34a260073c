#pragma once
// "q::*InputSlicePad": a window of a graph input (or persistent state tensor)
// brought into a flat VTCM tensor, the part outside the input filled with a
// pad value. Per block of the output one 2-D transfer on a DMA object of the
// call's own, then the pad regions filled by the vector unit while it runs;
// the call waits for its last transfer.
//
// Forms: 4-D input into a 4-D output, 5-D into 4-D (the two outer input
// dimensions walked as one), 5-D into 5-D. The window geometry and every block
// are checked against the input and output storage before anything is written.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "memory_movers.h"
#include "ops/io/input.h"
#include "ops/io/input_slice.h"
#include "zeltodsp_log.h"

namespace io_ops {

inline constexpr const char* kSlicePadFile = "input_slice_pad.cc";

// The 32-bit pad word of a pad operand for an output element type.
template <class TCM, class PadT>
uint32_t pad_word(PadT const& pad) {
  using E = typename TCM::element_type;
  if constexpr (std::is_same_v<PadT, TensorSclrDT<DType::Float32>>) {
    static_assert(std::is_same_v<E, Float16> || std::is_same_v<E, BFloat16>);
    return E(pad.value()).bits();
  } else if constexpr (std::is_same_v<PadT, PlainFloatTensor>) {
    static_assert(std::is_same_v<E, Float16> || std::is_same_v<E, BFloat16>);
    float f = 0.0f;
    auto const* p = static_cast<uint8_t const*>(const_cast<PlainFloatTensor&>(pad).raw_data());
    if (p != nullptr && pad.total_storage_bytes() >= 4) std::memcpy(&f, p, 4);
    return E(f).bits();
  } else if constexpr (std::is_same_v<PadT, Int32Tensor>) {
    uint32_t w = 0;
    auto const* p = static_cast<uint8_t const*>(const_cast<Int32Tensor&>(pad).raw_data());
    if (p != nullptr && pad.total_storage_bytes() >= 4) std::memcpy(&w, p, 4);
    return w;
  } else {
    // Any tensor: its element (0, 0, 0, 0) as a real number; a float for a
    // 32-bit float output, else truncated toward zero (saturating; NaN gives
    // 0). A float16 or bfloat16 output takes the low 16 bits of that integer,
    // as prepared graphs expect of this operand (no conversion to a half).
    const long at[4] = {0, 0, 0, 0};
    trisk::InterfaceRef ref{};
    void const* e = pad.element_addr(4, at, &ref);
    const float v = e != nullptr && ref.methods != nullptr ? ref.read_float(e) : 0.0f;
    if constexpr (std::is_same_v<E, float>) {
      return std::bit_cast<uint32_t>(v);
    } else {
      if (v != v) return 0;
      if (v >= 2147483648.0f) return 0x7FFFFFFFu;
      if (v <= -2147483648.0f) return 0x80000000u;
      return static_cast<uint32_t>(static_cast<int32_t>(v));
    }
  }
}

// Fills rows x width elements, stride apart (in elements); 64-bit elements
// take pw sign-extended in all eight bytes.
template <uint32_t Es>
void pad_fill(uint8_t* base, uint32_t pw, int64_t stride, int64_t width, int64_t rows) {
  if (width <= 0 || rows <= 0) return;
  if constexpr (Es == 8) {
    const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(pw)));
    for (int64_t r = 0; r < rows; ++r) {
      uint8_t* row = base + r * stride * 8;
      for (int64_t i = 0; i < width; ++i) std::memcpy(row + i * 8, &v, 8);
    }
  } else {
    vmemset_2d_h(base, pw, static_cast<int32_t>(stride), static_cast<int32_t>(width), static_cast<int32_t>(rows),
                 static_cast<int32_t>(Es));
  }
}

struct SlicePadGeometry {
  int64_t first_h, count_h, ofs_h;
  int64_t first_w, count_w, ofs_w;
};

inline void axis(int64_t p, int64_t s, int64_t n, int64_t N, int64_t& first, int64_t& count, int64_t& ofs) {
  const int64_t o = s - p;
  first = std::max<int64_t>(o, 0);
  const int64_t end = std::min<int64_t>(o + n, N);
  count = end - first;
  ofs = first - o;
}

inline int slice_pad_refused(const char* why, long long a, long long b) {
  ZLOG_ERROR(kSlicePadFile, "%s:3095::ERROR:InputSlicePad %s (%lld, %lld)\n", why, a, b);
  return kSliceRefused;
}

// The common walk. Outer indices: block k of B = B0 * B1 reads input outer
// index q(k) of the 4-D view [*, Hin, Win, Din]. The outer extent is not an
// operand (in_dims element 0 is not read): a block is bounded by the input's
// storage, and q(k) is -1 for an index outside the extents that are read.
template <class TCM, class PadT, class QOf>
int slice_pad_core(TCM& out, PadT const& pad_value, TensorShape<4> const& select, int64_t pad_h, int64_t pad_w,
                   int64_t start_h, int64_t start_w, int64_t Hin, int64_t Win, int64_t Din, int64_t B0, int64_t B1,
                   int64_t H, int64_t W, int64_t D, QOf q_of, trisk::GHandleX graph) {
  Tensor* src = runtime_graph2::input_select(graph, select);
  if (src == nullptr) return -1;
  constexpr uint32_t es = TCM::element_size;
  const uint32_t pw = pad_word<TCM>(pad_value);
  const bool graph_input = select.dim(2) != 1;
  const int64_t B = B0 * B1;
  if (B == 0) return 0;
  if (D != Din) return slice_pad_refused("output depth differs from the input's", D, Din);
  if (Hin < 0 || Win < 0 || Din < 0) return slice_pad_refused("input extents negative", Hin, Win);
  const uint64_t out_bytes = static_cast<uint64_t>(B) * H * W * D * es;
  if (out_bytes > out.total_storage_bytes()) {
    return slice_pad_refused("output dims beyond its storage", static_cast<long long>(out_bytes),
                             out.total_storage_bytes());
  }
  SlicePadGeometry g{};
  axis(pad_h, start_h, H, Hin, g.first_h, g.count_h, g.ofs_h);
  axis(pad_w, start_w, W, Win, g.first_w, g.count_w, g.ofs_w);
  // A window missing the input on an axis is all padding.
  const bool copies = g.count_h > 0 && g.count_w > 0;
  const int64_t row_bytes = copies ? g.count_w * Din * es : 0;
  const int64_t out_pitch = W * D * es, in_pitch = Win * Din * es;
  uint64_t A = 0;
  auto const* p0 = static_cast<uint8_t const*>(src->raw_data());
  if (copies) {
    A = resolve_source(graph, src, "InputSlicePad");
    if (A == 0) return kSliceRefused;
    for (int64_t k = 0; k < B; ++k) {
      const int64_t q = q_of(k);
      if (q < 0) return slice_pad_refused("outer index outside the input", q, 0);
      const int64_t src_off = (((q * Hin + g.first_h) * Win + g.first_w) * Din) * es;
      const uint64_t span = static_cast<uint64_t>((g.count_h - 1) * in_pitch + row_bytes);
      if (!range_inside(src_off, span, src->total_storage_bytes())) {
        return slice_pad_refused("block outside the input's storage", src_off, src->total_storage_bytes());
      }
      if (graph_input && (A >> 32) == 0) {
        const auto S = runtime_graph2::komprad_io_surface(graph, static_cast<int>(select.dim(3)), true, p0 + src_off);
        if (S.found && !surface_stride_ok("InputSlicePad", S.stride)) return kSliceRefused;
        if (S.found) {
          const uint64_t pitch = surface_pitch(static_cast<uint64_t>(in_pitch), S.stride);
          const int64_t at = static_cast<int64_t>(static_cast<uint64_t>(g.first_h) * pitch) + g.first_w * Din * es;
          if (!range_inside(at, (g.count_h - 1) * pitch + static_cast<uint64_t>(row_bytes), S.size)) {
            return slice_pad_refused("block outside the surface's frame", at, S.size);
          }
        }
      }
    }
  }

  trisk::OverlappedDMABase dma;
  dma.flags = 0;
  if ((A >> 32) != 0) dma.flags = 0x30000000;
  if (graph_input && runtime_graph2::graph_input_dma_uses_bypass(graph)) dma.flags |= kSurfaceFlags;
  auto* out_base = static_cast<uint8_t*>(out.raw_data());
  const uint64_t block_elems = static_cast<uint64_t>(H) * W * D;
  for (int64_t k = 0; k < B; ++k) {
    uint8_t* base = out_base + static_cast<uint64_t>(k) * block_elems * es;
    if (!copies) {
      pad_fill<es>(base, pw, static_cast<int64_t>(block_elems), static_cast<int64_t>(block_elems), 1);
      continue;
    }
    const int64_t q = q_of(k);
    const int64_t src_off = (((q * Hin + g.first_h) * Win + g.first_w) * Din) * es;
    uint8_t* dst = base + ((g.ofs_h * W + g.ofs_w) * D) * es;
    bool queued = false;
    if (graph_input && (A >> 32) == 0) {
      const auto S = runtime_graph2::komprad_io_surface(graph, static_cast<int>(select.dim(3)), true, p0 + src_off);
      if (S.found) {
        dma.flags = kSurfaceFlags;  // for this and every later transfer of the call
        const uint64_t pitch = surface_pitch(static_cast<uint64_t>(in_pitch), S.stride);
        const uint64_t from = S.base + static_cast<uint64_t>(g.first_h) * pitch +
                              static_cast<uint64_t>(g.first_w * Din * es);
        dma.enqueue_memcpy2d(dst, reinterpret_cast<void const*>(static_cast<uintptr_t>(from)),
                             static_cast<uint32_t>(row_bytes), static_cast<uint32_t>(g.count_h),
                             static_cast<uint32_t>(out_pitch), static_cast<uint32_t>(pitch));
        queued = true;
      }
    }
    if (!queued) {
      const uint64_t from = A + static_cast<uint64_t>(src_off);
      const uint64_t to = reinterpret_cast<uintptr_t>(dst);
      if ((from >> 32) == 0 && (to >> 32) == 0) {
        dma.enqueue_memcpy2d(dst, reinterpret_cast<void const*>(static_cast<uintptr_t>(from)),
                             static_cast<uint32_t>(row_bytes), static_cast<uint32_t>(g.count_h),
                             static_cast<uint32_t>(out_pitch), static_cast<uint32_t>(in_pitch));
      } else {
        dma.enqueue_far_memcpy2d(to, from, static_cast<uint32_t>(row_bytes), static_cast<uint32_t>(g.count_h),
                                 static_cast<uint32_t>(out_pitch), static_cast<uint32_t>(in_pitch));
      }
    }
    // The fills, while the block's transfer runs: top, bottom, left, right.
    const int64_t WD = W * D;
    if (g.ofs_h > 0) pad_fill<es>(base, pw, g.ofs_h * WD, g.ofs_h * WD, 1);
    if (H > g.ofs_h + g.count_h) {
      const int64_t m = (H - g.ofs_h - g.count_h) * WD;
      pad_fill<es>(base + (g.ofs_h + g.count_h) * WD * es, pw, m, m, 1);
    }
    if (g.ofs_w > 0) pad_fill<es>(base + g.ofs_h * WD * es, pw, WD, g.ofs_w * Din, g.count_h);
    if (W > g.ofs_w + g.count_w) {
      pad_fill<es>(base + ((g.ofs_h * W + g.ofs_w + g.count_w) * D) * es, pw, WD, (W - g.ofs_w - g.count_w) * Din,
                   g.count_h);
    }
  }
  if (dma.count != 0 && dma.wait_inner(dma.ring, 16, dma.tail) != 0) {
    ZLOG_ERROR(kSlicePadFile, "%s:3094::ERROR:InputSlicePad transfer failed: the DMA engine is in its error state\n");
    return -1;
  }
  return 0;
}

inline int64_t sdim(Tensor const& t, unsigned i) { return static_cast<int64_t>(static_cast<int32_t>(t.dim(i))); }

// 4-D input into a 4-D output.
template <class TCM, class T, class PadT>
int Input_SlicePad_impl(TCM& out, TensorShape<4> const& pad_before, TensorShape<4> const& start,
                        TensorShape<4> const&, PadT const& pad_value, TensorShape<4> const& select,
                        TensorShape<4> const&, TensorShape<4> const& in_dims, trisk::GHandleX graph) {
  const int64_t s0 = sdim(start, 0);
  return slice_pad_core(out, pad_value, select, sdim(pad_before, 1), sdim(pad_before, 2), sdim(start, 1),
                        sdim(start, 2), sdim(in_dims, 1), sdim(in_dims, 2), sdim(in_dims, 3), out.dim(0), 1,
                        out.dim(1), out.dim(2), out.dim(3), [&](int64_t k) { return s0 + k; }, graph);
}

// 5-D input into a 4-D output: the width padding is pad_before element 3.
template <class TCM, class T, class PadT>
int Input_SlicePad_impl(TCM& out, TensorShape<4> const& pad_before, TensorShape<5> const& start,
                        TensorShape<4> const&, PadT const& pad_value, TensorShape<4> const& select,
                        TensorShape<5> const&, TensorShape<5> const& in_dims, trisk::GHandleX graph) {
  const int64_t N1 = sdim(in_dims, 1);
  const int64_t s0 = sdim(start, 0), s1 = sdim(start, 1);
  // One flattened outer index: both outer starts must be indices, the inner
  // one inside its extent.
  const bool outer_ok = s0 >= 0 && s1 >= 0 && s1 < N1;
  return slice_pad_core(out, pad_value, select, sdim(pad_before, 1), sdim(pad_before, 3), sdim(start, 2),
                        sdim(start, 3), sdim(in_dims, 2), sdim(in_dims, 3), sdim(in_dims, 4), out.dim(0), 1,
                        out.dim(1), out.dim(2), out.dim(3),
                        [&](int64_t k) { return outer_ok ? s0 * N1 + s1 + k : int64_t{-1}; }, graph);
}

// 5-D input into a 5-D output.
template <class TCM, class T, class PadT>
int Input_SlicePad_impl(TCM& out, TensorShape<5> const& pad_before, TensorShape<5> const& start,
                        TensorShape<5> const&, PadT const& pad_value, TensorShape<4> const& select,
                        TensorShape<5> const&, TensorShape<5> const& in_dims, trisk::GHandleX graph) {
  const int64_t N1 = sdim(in_dims, 1);
  const int64_t s0 = sdim(start, 0), s1 = sdim(start, 1);
  const int64_t B1 = out.dim(1);
  return slice_pad_core(out, pad_value, select, sdim(pad_before, 2), sdim(pad_before, 3), sdim(start, 2),
                        sdim(start, 3), sdim(in_dims, 2), sdim(in_dims, 3), sdim(in_dims, 4), out.dim(0), B1,
                        out.dim(2), out.dim(3), out.dim(4),
                        [&](int64_t k) {
                          const int64_t i = s0 + k / B1, j = s1 + k % B1;
                          return i >= 0 && j >= 0 && j < N1 ? i * N1 + j : int64_t{-1};
                        },
                        graph);
}

}  // namespace io_ops

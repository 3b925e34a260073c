#pragma once
// "q::*OutputSlice" on flat layouts: a window tensor written by DMA into a
// window of a larger flat destination (a graph output or a persistent state
// tensor); the rest of the destination keeps its contents, so several ops can
// fill one buffer. The window is split into the fewest 1-D and 2-D transfers
// that its shape against the full shape allows; into a Kompra-D output surface
// it goes as one 2-D transfer. Transfers stay queued on the graph's ring.
//
// The window is checked against the full shape and the written range against
// the destination's storage before anything is queued (offsets in 64 bits).
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/value_tensor.h"
#include "ops/io/output.h"
#include "zeltodsp_log.h"

namespace io_ops {

inline constexpr uint32_t kSurfaceOutFlags = 0x50000000;

inline int slice_refused(const char* what, unsigned long long a, unsigned long long b) {
  ZLOG_ERROR(kOutputFile, "%s:340::ERROR:output_slice_via_dma: %s (%llu, %llu)\n", what, a, b);
  return -1;
}

// The destination of a window op, decoded, with the DMA flags of its
// transfers; ok false (logged) when there is none.
struct SliceDestination {
  bool ok;
  bool graph_output;
  void* word;       // the destination's data word as bound
  uint64_t address;  // decoded, before the window offset
  uint64_t storage;  // the destination's storage bytes
};

inline SliceDestination slice_destination(Zunt::gX graph, TensorShape<4> const& selector) {
  Tensor* dst = runtime_graph2::output_select(graph, selector);
  if (dst == nullptr) {
    ZLOG_ERROR(kOutputFile, "%s:339::ERROR:bad input in output_slice_via_dma.\n");
    return {false, false, nullptr, 0, 0};
  }
  void* word = dst->raw_data();
  const uint64_t a = runtime_graph2::decode_farvm_io_tensor_addr(graph, word).address;
  if (a == 0) {
    ZLOG_ERROR(kOutputFile, "%s:307::ERROR:output destination 0x%lx has no address\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(word)));
    return {false, false, nullptr, 0, 0};
  }
  return {true, selector.dim(2) != 1, word, a, dst->total_storage_bytes()};
}

inline uint32_t slice_flags_of(bool from_tcm, Zunt::gX graph, SliceDestination const& d, uint64_t address) {
  uint32_t f = 0;
  if (d.graph_output && runtime_graph2::graph_output_dma_uses_bypass(graph)) f |= kDstBypass;
  if ((address >> 32) != 0) f |= from_tcm ? kFarFromTcm : kFarFromDdr;
  return f;
}
template <class T>
uint32_t slice_flags(Zunt::gX graph, SliceDestination const& d, uint64_t address) {
  return slice_flags_of(T::memclass == MemoryClass::TCM, graph, d, address);
}

// Window w, full shape f (element 0 unread) and start s of N dims, e bytes an
// element: checks, then the byte offset of the window's first element and the
// byte offset one past the last one it writes.
template <unsigned N>
bool slice_ranges(const uint64_t (&w)[N], const uint64_t (&f)[N], const uint64_t (&s)[N], uint64_t e,
                  uint64_t storage, uint64_t window_storage, uint64_t& offset) {
  for (unsigned i = 1; i < N; ++i) {
    if (s[i] + w[i] > f[i]) return slice_refused("window outside the full shape in dim", i, s[i] + w[i]) == 0;
  }
  uint64_t stride[N];
  stride[N - 1] = e;
  for (int i = static_cast<int>(N) - 2; i >= 0; --i) stride[i] = stride[i + 1] * f[i + 1];
  offset = 0;
  uint64_t last = 0, count = e;
  for (unsigned i = 0; i < N; ++i) {
    offset += s[i] * stride[i];
    if (w[i] == 0) return true;  // nothing written
    last += (w[i] - 1) * stride[i];
    count *= w[i];
  }
  if (count > window_storage) return slice_refused("window beyond its own storage", count, window_storage) == 0;
  const uint64_t end = offset + last + e;
  if (end > storage) return slice_refused("window beyond the destination's storage", end, storage) == 0;
  return true;
}

inline uint64_t round_up_to(uint64_t v, uint64_t a) { return (v + a - 1) - (v + a - 1) % a; }

// One 2-D transfer of the window's first image into a compressed surface,
// the window's rows read 256-byte aligned apart: only a single image spanning
// the full last dimension, of one row or of rows a multiple of 256 bytes,
// lands exactly and is read inside its storage; any other window is refused.
inline int slice_into_surface(Zunt::gX graph, runtime_graph2::io_surface const& S, uint64_t images, bool full_last,
                              uint64_t row_w, uint64_t row_f, uint64_t rows, uint64_t at_rows, uint64_t at_bytes,
                              void const* src) {
  if (images != 1 || !full_last || (rows > 1 && row_w % 256 != 0)) {
    return slice_refused("window not one image of whole rows of 256-byte multiples into a surface", images, row_w);
  }
  if (S.stride == 0) return slice_refused("surface row alignment 0", 0, 0);
  const uint64_t P = round_up_to(row_f, S.stride);
  const uint64_t offset = at_rows * P + at_bytes;
  // The rows must land inside the surface's frame memory.
  const uint64_t end = rows == 0 ? offset : offset + (rows - 1) * P + row_w;
  if (end > S.size) return slice_refused("window beyond the surface's frame", end, S.size);
  const uint64_t dst = S.base + offset;
  runtime_graph2::dma_memcpy2d(graph, reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), src,
                               static_cast<unsigned>(row_w), static_cast<unsigned>(rows),
                               static_cast<unsigned>(P), static_cast<unsigned>(round_up_to(row_w, 256)),
                               kSurfaceOutFlags);
  return 0;
}

// The bodies take the source's memory-class-free type and its memory class as
// a value: one body for both memory classes of a type.
template <class T>
int output_slice_via_dma_v(bool from_tcm, T const& in, TensorShape<4> const& full, TensorShape<4> const& start,
                           TensorShape<4> const& selector, Zunt::gX graph) {
  const SliceDestination d = slice_destination(graph, selector);
  if (!d.ok) return -1;
  constexpr uint64_t e = T::element_size;
  const uint64_t w[4] = {in.dim(0), in.dim(1), in.dim(2), in.dim(3)};
  const uint64_t f[4] = {0, full.dim(1), full.dim(2), full.dim(3)};
  const uint64_t s[4] = {start.dim(0), start.dim(1), start.dim(2), start.dim(3)};
  uint64_t O = 0;
  if (!slice_ranges<4>(w, f, s, e, d.storage, in.total_storage_bytes(), O)) return -1;
  const uint64_t Rw = w[2] * w[3] * e, Rf = f[2] * f[3] * e, Iw = w[1] * Rw, If = f[1] * Rf;
  const uint64_t A = d.address + O;
  auto const* src = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
  if (d.graph_output && (A >> 32) == 0) {
    const auto S = runtime_graph2::komprad_io_surface(graph, static_cast<int>(selector.dim(3)), false,
                                                      static_cast<uint8_t const*>(d.word) + O);
    if (S.found) {
      return slice_into_surface(graph, S, w[0], w[3] == f[3], Rw, Rf, w[1], s[1], (s[2] * f[3] + s[3]) * e, src);
    }
  }
  if (w[0] == 0 || w[1] == 0 || w[2] == 0 || w[3] == 0) return 0;
  const uint32_t flags = slice_flags_of(from_tcm, graph, d, A);
  const uint64_t from = reinterpret_cast<uintptr_t>(src);
  for (uint64_t n = 0; n < w[0]; ++n) {
    const uint64_t sb = from + n * Iw, db = A + n * If;
    if (Rw == Rf) {
      runtime_graph2::dma_far_memcpy(graph, db, sb, static_cast<unsigned>(Iw), flags);
    } else if (w[3] == f[3]) {
      runtime_graph2::dma_far_memcpy2d(graph, db, sb, static_cast<unsigned>(Rw), static_cast<unsigned>(w[1]),
                                       static_cast<unsigned>(Rf), static_cast<unsigned>(Rw), flags);
    } else {
      for (uint64_t h = 0; h < w[1]; ++h) {
        runtime_graph2::dma_far_memcpy2d(graph, db + h * Rf, sb + h * Rw, static_cast<unsigned>(w[3] * e),
                                         static_cast<unsigned>(w[2]), static_cast<unsigned>(f[3] * e),
                                         static_cast<unsigned>(w[3] * e), flags);
      }
    }
  }
  return 0;
}

template <class T>
int output_slice_via_dma_impl(T const& in, TensorShape<4> const& full, TensorShape<4> const& start,
                              TensorShape<4> const& selector, Zunt::gX graph) {
  return output_slice_via_dma_v(T::memclass == MemoryClass::TCM, trisk::as_value(in), full, start, selector, graph);
}

template <class T>
int output_slice_via_dma_5d_v(bool from_tcm, T const& in, TensorShape<5> const& full, TensorShape<5> const& start,
                              TensorShape<4> const& selector, Zunt::gX graph) {
  const SliceDestination d = slice_destination(graph, selector);
  if (!d.ok) return -1;
  constexpr uint64_t e = T::element_size;
  const uint64_t w[5] = {in.dim(0), in.dim(1), in.dim(2), in.dim(3), in.dim(4)};
  const uint64_t f[5] = {0, full.dim(1), full.dim(2), full.dim(3), full.dim(4)};
  const uint64_t s[5] = {start.dim(0), start.dim(1), start.dim(2), start.dim(3), start.dim(4)};
  uint64_t O = 0;
  if (!slice_ranges<5>(w, f, s, e, d.storage, in.total_storage_bytes(), O)) return -1;
  const uint64_t Rw = w[3] * w[4] * e, Rf = f[3] * f[4] * e;
  const uint64_t Pw = w[2] * Rw, Pf = f[2] * Rf, Vw = w[1] * Pw, Vf = f[1] * Pf;
  const uint64_t A = d.address + O;
  auto const* src = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
  if (d.graph_output && (A >> 32) == 0) {
    const auto S = runtime_graph2::komprad_io_surface(graph, static_cast<int>(selector.dim(3)), false,
                                                      static_cast<uint8_t const*>(d.word) + O);
    if (S.found) {
      return slice_into_surface(graph, S, w[0] * w[1], w[4] == f[4], Rw, Rf, w[2], s[2], (s[3] * f[4] + s[4]) * e,
                                src);
    }
  }
  for (uint64_t i = 0; i < 5; ++i) {
    if (w[i] == 0) return 0;
  }
  const uint32_t flags = slice_flags_of(from_tcm, graph, d, A);
  const uint64_t from = reinterpret_cast<uintptr_t>(src);
  for (uint64_t n = 0; n < w[0]; ++n) {
    const uint64_t sn = from + n * Vw, dn = A + n * Vf;
    if (Pw == Pf) {
      runtime_graph2::dma_far_memcpy(graph, dn, sn, static_cast<unsigned>(Vw), flags);
      continue;
    }
    for (uint64_t k = 0; k < w[1]; ++k) {
      const uint64_t sd = sn + k * Pw, dd = dn + k * Pf;
      if (Rw == Rf) {
        runtime_graph2::dma_far_memcpy(graph, dd, sd, static_cast<unsigned>(Pw), flags);
      } else if (w[4] == f[4]) {
        runtime_graph2::dma_far_memcpy2d(graph, dd, sd, static_cast<unsigned>(Rw), static_cast<unsigned>(w[2]),
                                         static_cast<unsigned>(Rf), static_cast<unsigned>(Rw), flags);
      } else {
        for (uint64_t h = 0; h < w[2]; ++h) {
          runtime_graph2::dma_far_memcpy2d(graph, dd + h * Rf, sd + h * Rw, static_cast<unsigned>(w[4] * e),
                                           static_cast<unsigned>(w[3]), static_cast<unsigned>(f[4] * e),
                                           static_cast<unsigned>(w[4] * e), flags);
        }
      }
    }
  }
  return 0;
}

template <class T>
int output_slice_via_dma_impl_5d(T const& in, TensorShape<5> const& full, TensorShape<5> const& start,
                                 TensorShape<4> const& selector, Zunt::gX graph) {
  return output_slice_via_dma_5d_v(T::memclass == MemoryClass::TCM, trisk::as_value(in), full, start, selector, graph);
}

}  // namespace io_ops

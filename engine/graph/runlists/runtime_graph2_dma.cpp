// The DMA copies of the kernel-facing interface: descriptors written straight
// into the graph's ring, the DMA manager's paths for what one descriptor
// cannot carry.
#include <algorithm>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "os_api.h"

namespace runtime_graph2 {

namespace {

using trisk::DMA_Manager;
using trisk::PortableDMA;
using trisk::PortableDMA2D;
namespace dma = trisk::dma;

inline uint32_t low32(uint64_t a) { return static_cast<uint32_t>(a); }
inline uint64_t widen(void const* p) { return reinterpret_cast<uintptr_t>(p); }
inline void* near_ptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// Bits 32-39 of either address make the far form.
inline bool is_far(uint64_t dst, uint64_t src) { return (dma::high_byte(dst) | dma::high_byte(src)) != 0; }

// Word 4's addressing part: 9, or 10 with both high address bytes.
inline uint32_t mode_word(uint64_t dst, uint64_t src) {
  if (!is_far(dst, src)) return dma::kMode;
  return dma::kModeFar | dma::high_byte(src) << 8 | dma::high_byte(dst) << 16;
}
inline uint32_t far_ctrl(uint64_t dst, uint64_t src) { return is_far(dst, src) ? dma::kFarCtrl : 0; }

inline bool fits_one_2d(unsigned width, unsigned rows, unsigned dst_stride, unsigned src_stride) {
  // 24-bit fields: a width or stride of 0x1000000 does not fit, whatever the
  // limit of the general paths.
  return rows <= dma::kMaxRows && std::max({width, dst_stride, src_stride}) <= dma::kMaxField;
}

DMA_Manager& ring(Zunt::gH g) { return g->dma_manager; }

// Takes the next ring slot, lets fill write words 1-7, links it; the id.
template <class Fill>
trisk::dma_id_t one_2d(DMA_Manager& m, Fill&& fill) {
  auto* d = static_cast<PortableDMA2D*>(m.new_dma_desc());
  fill(d);
  m.link(d);
  return m.last;
}

// One single-row descriptor of a far one-dimensional copy of at most 0xFFFFFF bytes.
trisk::dma_id_t far_1d_descriptor(DMA_Manager& m, uint64_t dst, uint64_t src, unsigned len, unsigned flags) {
  return one_2d(m, [&](PortableDMA2D* d) {
    dma::fill_2d(d, low32(dst), low32(src), len | (flags & dma::kFlags2D) | dma::kKind2D | far_ctrl(dst, src),
                 mode_word(dst, src) | (flags & 0xF) << 24, len, 1, len);
  });
}

void cache_maintenance(uint64_t dst, uint64_t src, unsigned len, unsigned flags) {
  if (flags & kDmaCleanSrc) os_dcache_cleaninv(near_ptr(low32(src)), len);
  if (flags & kDmaInvalidateDst) os_dcache_inv(near_ptr(low32(dst)), len);
}

// Cache maintenance over the rows of a two-dimensional range.
void rows_maintenance(void (*op)(void*, size_t), uint64_t base, unsigned width, unsigned rows, unsigned stride) {
  if (rows == 0 || width == 0) return;
  const uint64_t total = uint64_t{width} * rows;
  if ((rows == 1 || stride == width) && total <= SIZE_MAX) {
    op(near_ptr(low32(base)), static_cast<size_t>(total));
    return;
  }
  for (unsigned r = 0; r < rows; ++r) op(near_ptr(low32(base + uint64_t{r} * stride)), width);
}

// A far one-dimensional copy whose cache maintenance the caller did.
trisk::dma_id_t far_copy(DMA_Manager& m, uint64_t dst, uint64_t src, unsigned len, unsigned flags) {
  if (len > dma::kMaxField) return m.enqueue_far_memcpy(dst, src, len, flags);
  return far_1d_descriptor(m, dst, src, len, flags);
}

trisk::dma_id_t far_memcpy(Zunt::gH g, uint64_t dst, uint64_t src, unsigned len, unsigned flags) {
  cache_maintenance(dst, src, len, flags);
  return far_copy(ring(g), dst, src, len, flags);
}

}  // namespace

trisk::dma_id_t dma_memcpy(Zunt::gH g, void* dst, void const* src, unsigned len, unsigned flags) {
  DMA_Manager& m = ring(g);
  // Bits 0-3 would land in the length field.
  const unsigned f = flags & dma::kFlags2D;
  if (len > dma::kMax1D) return m.do_memcpy_slowpath(dst, src, len, f);
  PortableDMA* d = m.new_dma_desc();
  dma::fill_1d(d, dma::addr32(dst), dma::addr32(src), len | f);
  m.link(d);
  return m.last;
}

trisk::dma_id_t dma_far_memcpy(Zunt::gH g, unsigned long long dst, unsigned long long src, unsigned len,
                               unsigned flags) {
  return far_memcpy(g, dst, src, len, flags);
}

trisk::dma_id_t dma_far_memcpy(Zunt::gH g, void* dst, unsigned long long src, unsigned len, unsigned flags) {
  return far_memcpy(g, widen(dst), src, len, flags);
}

trisk::dma_id_t dma_far_memcpy(Zunt::gH g, unsigned long long dst, void const* src, unsigned len, unsigned flags) {
  return far_memcpy(g, dst, widen(src), len, flags);
}

trisk::dma_id_t dma_memcpy2d(Zunt::gH g, void* dst, void const* src, unsigned width, unsigned rows, unsigned dst_stride,
                             unsigned src_stride, unsigned flags) {
  DMA_Manager& m = ring(g);
  if (!fits_one_2d(width, rows, dst_stride, src_stride)) {
    // The split path copies rows as one-dimensional descriptors when a width
    // or stride is too wide; there bits 0-3 would land in the length field.
    const bool by_rows = std::max({width, dst_stride, src_stride}) > dma::kMaxField;
    return m.do_memcpy2d_slowpath(dst, src, width, rows, dst_stride, src_stride, by_rows ? flags & ~0xFu : flags);
  }
  return one_2d(m, [&](PortableDMA2D* d) {
    dma::fill_2d(d, dma::addr32(dst), dma::addr32(src), dst_stride | (flags & dma::kFlags2D) | dma::kKind2D,
                 dma::kMode | (flags & 0xF) << 24, width, rows, src_stride);
  });
}

int dma_memcpy2d_overlapped(Zunt::gH, void* dst, void const* src, unsigned width, unsigned rows, unsigned dst_stride,
                            unsigned src_stride, unsigned flags) {
  trisk::OverlappedDMABase o(flags);
  if (fits_one_2d(width, rows, dst_stride, src_stride)) {
    PortableDMA2D* d = o.next_slot();
    dma::fill_2d(d, dma::addr32(dst), dma::addr32(src), dst_stride | (flags & dma::kOverlapCtrl) | dma::kKind2D,
                 dma::kMode, width, rows, src_stride);
    o.link(d);
  } else {
    o.enqueue_memcpy2d(dst, src, width, rows, dst_stride, src_stride);
  }
  return o.wait_all();
}

trisk::dma_id_t dma_far_memcpy2d(Zunt::gH g, unsigned long long dst, unsigned long long src, unsigned width,
                                 unsigned rows, unsigned dst_stride, unsigned src_stride, unsigned flags) {
  DMA_Manager& m = ring(g);
  if (!is_far(dst, src)) {
    // Both in the 32-bit space: no flags and no cache maintenance.
    if (!fits_one_2d(width, rows, dst_stride, src_stride))
      return m.do_memcpy2d_slowpath(near_ptr(low32(dst)), near_ptr(low32(src)), width, rows, dst_stride, src_stride, 0);
    return one_2d(m, [&](PortableDMA2D* d) {
      dma::fill_2d(d, low32(dst), low32(src), dst_stride | dma::kKind2D, dma::kMode, width, rows, src_stride);
    });
  }

  if (flags & kDmaCleanSrc) rows_maintenance(os_dcache_cleaninv, src, width, rows, src_stride);
  if (flags & kDmaInvalidateDst) rows_maintenance(os_dcache_inv, dst, width, rows, dst_stride);

  if (std::max(dst_stride, src_stride) > dma::kMaxField) {
    // Row by row, each row a far one-dimensional copy; the rows' cache work is done.
    trisk::dma_id_t id = 0;
    for (unsigned r = 0; r < rows; ++r)
      id = far_copy(m, dst + uint64_t{r} * dst_stride, src + uint64_t{r} * src_stride, width, flags);
    return id;
  }
  if (fits_one_2d(width, rows, dst_stride, src_stride)) {
    return one_2d(m, [&](PortableDMA2D* d) {
      dma::fill_2d(d, low32(dst), low32(src), dst_stride | dma::kKind2D | far_ctrl(dst, src), mode_word(dst, src),
                   width, rows, src_stride);
    });
  }
  // Pieces of at most 0xFFFFFF bytes of width, each in groups of at most 0xFFFF rows.
  trisk::dma_id_t id = m.last;
  for (unsigned off = 0; off < width;) {
    const unsigned piece = std::min(width - off, dma::kMaxField);
    uint64_t d0 = dst + off, s0 = src + off;
    for (unsigned left = rows; left != 0;) {
      const unsigned n = std::min(left, dma::kMaxRows);
      id = one_2d(m, [&](PortableDMA2D* d) {
        dma::fill_2d(d, low32(d0), low32(s0), dst_stride | (flags & dma::kFlags2D) | dma::kKind2D | far_ctrl(d0, s0),
                     mode_word(d0, s0) | (flags & 0xF) << 24, piece, n, src_stride);
      });
      d0 += uint64_t{dst_stride} * n;
      s0 += uint64_t{src_stride} * n;
      left -= n;
    }
    off += piece;
  }
  return id;
}

trisk::dma_id_t dma_last_operation_id(Zunt::gH g) { return ring(g).last; }

int dma_wait_for(Zunt::gH g, trisk::dma_id_t id) { return ring(g).wait_for(id); }

}  // namespace runtime_graph2

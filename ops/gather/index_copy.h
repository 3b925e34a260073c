#pragma once
// index_copy_: out[..., index[k], ...] = source[..., k, ...] along one axis,
// in place, every byte moved by the op's own DMA ring. Consecutive indices
// make one run and one transfer; indices outside the output's extent are
// skipped. The flat layouts live here; the weight layouts add their tile walks.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int::index_copy {

inline constexpr char kLogFile[] = "index_copy";

// The axis a dim tensor names: its first element truncated toward zero;
// 0, 1 and 2 stand for themselves, anything else for 3.
inline unsigned axis_of(int64_t a) { return a >= 0 && a <= 2 ? static_cast<unsigned>(a) : 3u; }

// The dim tensor's first element, truncated; false when it holds none.
inline bool read_axis(Tensor const& dim, int64_t& a) {
  if (!holds_elements(dim) || count_of(dims_of(dim)) == 0) return false;
  InterfaceRef r;
  void const* p = element_at(dim, 0, 0, 0, 0, &r);
  if (p == nullptr) return false;
  const float v = r.read_float(p);
  // NaN and values beyond any axis act as the last one.
  a = v != v || std::fabs(v) > 1e9f ? 3 : static_cast<int64_t>(v);
  return true;
}

// Runs of the index list: positions p .. p+L-1 going to v .. v+L-1, each
// index below `bound` (negative ones, as unsigned, are not).
template <class F>
void for_each_run(int32_t const* idx, uint32_t n, uint32_t bound, F&& f) {
  for (uint32_t k = 0; k < n;) {
    const uint32_t v = static_cast<uint32_t>(idx[k]);
    if (v >= bound) {
      ++k;
      continue;
    }
    uint32_t len = 1;
    while (k + len < n && static_cast<uint32_t>(idx[k + len]) == v + len && v + len < bound) ++len;
    f(k, v, len);
    k += len;
  }
}

// The op's ring: copies between DMA addresses, near descriptors while both
// transfers lie below 4 GiB, the 40-bit form otherwise.
class Transfers {
 public:
  Transfers() : ring_(0) {}
  Transfers(Transfers const&) = delete;
  Transfers& operator=(Transfers const&) = delete;

  // A linear copy, in pieces of at most 0xFFFF00 bytes.
  void linear(uint64_t dst, uint64_t src, uint64_t len) {
    if (len == 0) return;
    if (!near(dst, len) || !near(src, len)) {
      while (len != 0) {
        const uint32_t piece = static_cast<uint32_t>(len < dma::kMax1D ? len : dma::kMax1D);
        ring_.enqueue_far_memcpy(dst, src, piece, 0);
        dst += piece;
        src += piece;
        len -= piece;
      }
      return;
    }
    while (len != 0) {
      const uint32_t piece = static_cast<uint32_t>(len < dma::kMax1D ? len : dma::kMax1D);
      PortableDMA2D* d = ring_.next_slot();
      dma::fill_1d(d, static_cast<uint32_t>(dst), static_cast<uint32_t>(src), piece | (ring_.flags & dma::kOverlapCtrl));
      ring_.link(d);
      dst += piece;
      src += piece;
      len -= piece;
    }
  }

  // `rows` rows of `width` bytes; one descriptor when every field fits, split otherwise.
  void rows(uint64_t dst, uint64_t src, uint32_t width, uint32_t rows, uint32_t dst_stride, uint32_t src_stride) {
    if (width == 0 || rows == 0) return;
    const uint64_t d_ext = uint64_t{rows - 1} * dst_stride + width, s_ext = uint64_t{rows - 1} * src_stride + width;
    if (near(dst, d_ext) && near(src, s_ext)) {
      ring_.enqueue_memcpy2d(pointer(dst), pointer(src), width, rows, dst_stride, src_stride);
    } else {
      ring_.enqueue_far_memcpy2d(dst, src, width, rows, dst_stride, src_stride);
    }
  }

  // Waits for the last descriptor: 0, or -1 when the engine failed on the way.
  int wait_all() { return ring_.wait_all(); }
  uint32_t queued() const { return ring_.count; }

 private:
  static bool near(uint64_t a, uint64_t len) { return a + len <= (uint64_t{1} << 32) && a < (uint64_t{1} << 32); }
  static void* pointer(uint64_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }
  // Its destructor waits too, so an unwinding call leaves nothing in flight.
  OverlappedDMABase ring_;
};

// A tensor's data address for the DMA engine; 0 for an unknown token.
template <class T>
uint64_t dma_address(T const& t, Zunt::gH g) {
  return runtime_graph2::decode_farvm_addr(g, const_cast<T&>(t).raw_data()).address;
}

// The copies of a flat layout: geometry from the output, of the source only
// its extent along the axis (checked, like its other dims, before any copy).
template <class TOut, class TSrc>
int index_copy_flat_impl(TOut& out, TSrc const& src, unsigned axis, int32_t const* idx, uint32_t n, Zunt::gH g) {
  const dims4 d = dims_of(out), s = dims_of(src);
  for (unsigned i = 0; i < 4; ++i) {
    if (i == axis ? s[i] < n : s[i] != d[i]) {
      zeltodsp_log(0, "%s:%d::ERROR:source %ux%ux%ux%u does not fit %u indices into %ux%ux%ux%u along axis %u\n",
                   kLogFile, __LINE__, s[0], s[1], s[2], s[3], n, d[0], d[1], d[2], d[3], axis);
      return -1;
    }
  }
  constexpr uint64_t e = TOut::element_size;
  if (!storage_covers_dims(out) || !storage_covers_dims(src) || count_of(d) * e > 0xFFFFFFFFu ||
      count_of(s) * e > 0xFFFFFFFFu) {
    zeltodsp_log(0, "%s:%d::ERROR:storage does not cover the tensors' dims\n", kLogFile, __LINE__);
    return -1;
  }
  if (n == 0) return 0;
  const uint64_t dst = dma_address(out, g), from = dma_address(src, g);
  if (dst == 0 || from == 0) {
    zeltodsp_log(0, "%s:%d::ERROR:no DMA address for the output or the source\n", kLogFile, __LINE__);
    return -1;
  }
  uint64_t slice = e;
  for (unsigned i = axis + 1; i < 4; ++i) slice *= d[i];
  uint64_t rows = 1;
  for (unsigned i = 0; i < axis; ++i) rows *= d[i];
  Transfers q;
  for_each_run(idx, n, d[axis], [&](uint32_t p, uint32_t v, uint32_t len) {
    const uint64_t w = uint64_t{len} * slice;
    if (axis == 0) {
      q.linear(dst + v * slice, from + p * slice, w);
    } else {
      q.rows(dst + v * slice, from + p * slice, static_cast<uint32_t>(w), static_cast<uint32_t>(rows),
             static_cast<uint32_t>(d[axis] * slice), static_cast<uint32_t>(s[axis] * slice));
    }
  });
  return q.wait_all() != 0 ? -1 : 0;
}

// The execute body: the axis from `dim`, the index list, then the layout's routine.
template <auto Impl, class TOut, class TSrc, class TIdx>
GraphStatus index_copy_op(TOut& out, TOut const& /*self*/, TSrc const& src, Tensor const& dim, TIdx const& index,
                          Zunt::gH g) {
  int64_t a = 0;
  if (!read_axis(dim, a)) {
    zeltodsp_log(0, "%s:%d::ERROR:the dim tensor holds no element\n", kLogFile, __LINE__);
    return -1;
  }
  const uint32_t n = dims_of(index)[3];
  auto const* idx = static_cast<int32_t const*>(const_cast<TIdx&>(index).raw_data());
  if (n != 0 && (index.total_storage_elements() < n || idx == nullptr)) {
    zeltodsp_log(0, "%s:%d::ERROR:the index tensor does not hold its %u indices\n", kLogFile, __LINE__, n);
    return -1;
  }
  return Impl(out, src, axis_of(a), idx, n, g);
}

}  // namespace trisk::ops_int::index_copy

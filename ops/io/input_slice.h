#pragma once
// Windows of graph inputs moved into VTCM by DMA on the graph's ring, the
// executing thread never touching the data:
//
//   "q::*InputSlice"  consecutive rows of a flat 4-D or 5-D input; read through
//                     the input's Kompra-D surface when it has one
//   "q::*Input5D"     the run of the output's size from a 5-D start coordinate
//
// Both return with the transfer queued; readers of the output wait for the
// graph's DMA manager. Every range is checked against the source's and the
// output's storage before anything is queued: the operands come from the
// prepared graph and the input from the caller.
#include <algorithm>
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/io/input.h"
#include "zeltodsp_log.h"

namespace io_ops {

inline constexpr const char* kSliceFile = "input.cc";
inline constexpr int kSliceRefused = 255;
inline constexpr uint32_t kSurfaceFlags = 0x20000000;

// The data address of a selected source as a DMA end; 0 (logged) when it
// resolves to none.
inline uint64_t resolve_source(Zunt::gH graph, Tensor* src, const char* op) {
  const uint64_t a = runtime_graph2::decode_farvm_io_tensor_addr(graph, src->raw_data()).address;
  if (a == 0) {
    ZLOG_ERROR(kSliceFile, "%s:2824::ERROR:%s source address 0x%lx resolves to no memory\n", op,
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(src->raw_data())));
  }
  return a;
}

// [offset, offset + len) inside [0, size): the range a copy reads or writes.
inline bool range_inside(int64_t offset, uint64_t len, uint64_t size) {
  return offset >= 0 && static_cast<uint64_t>(offset) <= size && len <= size - static_cast<uint64_t>(offset);
}

inline bool slice_range_ok(const char* op, const char* what, int64_t offset, uint64_t len, uint64_t size) {
  if (range_inside(offset, len, size)) return true;
  ZLOG_ERROR(kSliceFile, "%s:110::ERROR:%s %s bytes [%lld, +%llu) outside its %llu bytes\n", op, what,
             static_cast<long long>(offset), static_cast<unsigned long long>(len),
             static_cast<unsigned long long>(size));
  return false;
}

// The row pitch of a compressed surface: the row rounded up to its stride.
inline uint64_t surface_pitch(uint64_t row, uint32_t stride) { return (row + stride - 1) - (row + stride - 1) % stride; }

inline bool surface_stride_ok(const char* op, uint32_t stride) {
  if (stride != 0) return true;
  ZLOG_ERROR(kSliceFile, "%s:2915::ERROR:%s compressed surface has row stride 0\n", op);
  return false;
}

template <class TCM, class T, class StartShape>
int contiguous_slice(TCM& out, int64_t d, int64_t n, int64_t bound, int64_t L, int64_t r0, TensorShape<4> const& select,
                     trisk::GHandleX graph) {
  constexpr const char* kOp = "InputSlice";
  Tensor* src = runtime_graph2::input_select(graph, select);
  const int64_t lo = std::max<int64_t>(d, 0), hi = std::min<int64_t>(bound, n + d);
  if (hi - lo != n) {
    ZLOG_ERROR(kSliceFile, "%s:103::ERROR:InputSlice with requested padding\n");
    return kSliceRefused;
  }
  if (src == nullptr) return -1;
  constexpr uint32_t e = TCM::element_size;
  const int64_t W = L * e;
  const int64_t b = r0 * W;
  const uint64_t out_len = static_cast<uint64_t>(out.dim(0)) * out.dim(1) * out.dim(2) * out.dim(3) * e;
  const bool graph_input = select.dim(2) != 1;
  const uint64_t A = resolve_source(graph, src, kOp);
  if (A == 0) return kSliceRefused;
  void* D = out.raw_data();
  const auto p0 = static_cast<uint8_t const*>(src->raw_data());
  runtime_graph2::io_surface S{false, 0, 0, 0};
  if (graph_input && (A >> 32) == 0 && range_inside(b, 0, src->total_storage_bytes())) {
    S = runtime_graph2::komprad_io_surface(graph, static_cast<int>(select.dim(3)), true, p0 + b);
  }
  if (S.found) {
    // n rows of W bytes, packed in the output and a pitch apart in the surface.
    const uint64_t rows_len = static_cast<uint64_t>(n) * static_cast<uint64_t>(W);
    if (!surface_stride_ok(kOp, S.stride) || W < 0 || W > 0xFFFFFFFFll ||
        !slice_range_ok(kOp, "source", b, rows_len, src->total_storage_bytes()) ||
        !slice_range_ok(kOp, "output", 0, rows_len, out.total_storage_bytes())) {
      return kSliceRefused;
    }
    const uint64_t P = surface_pitch(static_cast<uint64_t>(W), S.stride);
    if (n == 0 || W == 0) return 0;
    if (!slice_range_ok(kOp, "surface", static_cast<int64_t>(P) * r0, (n - 1) * P + static_cast<uint64_t>(W),
                        S.size)) {
      return kSliceRefused;
    }
    runtime_graph2::dma_memcpy2d(graph, D, reinterpret_cast<void const*>(static_cast<uintptr_t>(S.base + P * r0)),
                                 static_cast<unsigned>(W), static_cast<unsigned>(n), static_cast<unsigned>(W),
                                 static_cast<unsigned>(P), kSurfaceFlags);
    return 0;
  }
  if (!slice_range_ok(kOp, "source", b, out_len, src->total_storage_bytes()) ||
      !slice_range_ok(kOp, "output", 0, out_len, out.total_storage_bytes())) {
    return kSliceRefused;
  }
  if (out_len == 0) return 0;
  runtime_graph2::dma_far_memcpy(graph, D, A + static_cast<uint64_t>(b), static_cast<unsigned>(out_len),
                                 input_dma_flags(graph, graph_input, A, false));
  return 0;
}

// 4-D input: the window along dimension 1.
template <class TCM, class T>
int Input_ContiguousSlice_dma(TCM& out, TensorShape<4> const& pad_before, TensorShape<4> const& start,
                              TensorShape<4> const&, TensorShape<4> const& select, TensorShape<4> const&,
                              TensorShape<4> const& in_dims, trisk::GHandleX graph) {
  const auto s = [](auto const& t, unsigned i) { return static_cast<int64_t>(static_cast<int32_t>(t.dim(i))); };
  const int64_t d = s(start, 1) - s(pad_before, 1);
  const int64_t bound = s(in_dims, 1);
  const int64_t L = s(in_dims, 2) * s(in_dims, 3);
  return contiguous_slice<TCM, T, TensorShape<4>>(out, d, out.dim(1), bound, L, s(start, 0) * bound + d, select,
                                                  graph);
}

// 5-D input: the window along the input's dimension 1, the output's 0.
template <class TCM, class T>
int Input_ContiguousSlice_dma(TCM& out, TensorShape<4> const& pad_before, TensorShape<5> const& start,
                              TensorShape<5> const&, TensorShape<4> const& select, TensorShape<5> const&,
                              TensorShape<4> const& in_dims, trisk::GHandleX graph) {
  const auto s = [](auto const& t, unsigned i) { return static_cast<int64_t>(static_cast<int32_t>(t.dim(i))); };
  const int64_t d = s(start, 1) - s(pad_before, 0);
  const int64_t bound = s(in_dims, 0);
  const int64_t L = s(in_dims, 1) * s(in_dims, 2) * s(in_dims, 3);
  return contiguous_slice<TCM, T, TensorShape<5>>(out, d, out.dim(0), bound, L, s(start, 0) * bound + d, select,
                                                  graph);
}

// The output's run from a 5-D start, addressed by the source's maximum dims.
template <class TCM, class T>
int Input_ContiguousSlice_dma_5d_to_5d(TCM& out, TensorShape<5> const& start, TensorShape<4> const& select,
                                       trisk::GHandleX graph) {
  constexpr const char* kOp = "Input5D";
  Tensor* src = runtime_graph2::input_select(graph, select);
  if (src == nullptr) return -1;
  constexpr uint32_t e = TCM::element_size;
  const uint64_t A = resolve_source(graph, src, kOp);
  if (A == 0) return kSliceRefused;
  const bool graph_input = select.dim(2) != 1;
  // The storage extents of a flat 5-D tensor: its padded (maximum) dims.
  T const* typed = dynamic_cast<T const*>(src);
  const auto M = [&](unsigned i) {
    return static_cast<int64_t>(typed != nullptr && typed->shape_ptr() != nullptr ? typed->shape_ptr()->max_dims[i]
                                                                                  : src->dim(i));
  };
  const auto s = [&](unsigned i) { return static_cast<int64_t>(static_cast<int32_t>(start.dim(i))); };
  const int64_t o = (((s(0) * M(1) + s(1)) * M(2) + s(2)) * M(3) + s(3)) * M(4) + s(4);
  uint64_t len = e;
  for (unsigned i = 0; i < 5; ++i) len *= out.dim(i);
  if (!slice_range_ok(kOp, "source", o * e, len, src->total_storage_bytes()) ||
      !slice_range_ok(kOp, "output", 0, len, out.total_storage_bytes())) {
    return kSliceRefused;
  }
  if (len == 0) return 0;
  runtime_graph2::dma_far_memcpy(graph, out.raw_data(), A + static_cast<uint64_t>(o * e), static_cast<unsigned>(len),
                                 input_dma_flags(graph, graph_input, A, false));
  return 0;
}

}  // namespace io_ops

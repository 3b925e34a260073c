#pragma once
// Contiguous input copies: a run of bytes of a graph input (or persistent
// state tensor), at an offset known only at run time, copied by DMA into the
// op's whole output; optionally the top bit of each 8- or 16-bit element
// flipped, and (the scaled form) the values divided by a scalar.
//
//   "q::*InputContiguous_shape"        offset in a shape, fixup flag
//   "q::*InputContiguous_shape_scale"  the same, then the values / s
//   "q::*InputContiguous"              offset in an Int32 tensor, no fixup
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "os_api.h"
#include "zeltodsp_log.h"

namespace io_ops {

inline constexpr const char* kContiguousFile = "input_contiguous.cc";
constexpr GraphStatus kRefused = 255;
constexpr uint32_t kSrcBypass = 0x20000000;
constexpr uint32_t kBothBypass = 0x30000000;

template <class T>
void xor_elements(void* data, uint32_t bytes) {
  // The top bit of each element: two's complement <-> offset binary.
  if constexpr (T::element_size == 1) {
    auto* p = static_cast<uint8_t*>(data);
    for (uint32_t i = 0; i < bytes; ++i) p[i] ^= 0x80;
  } else {
    auto* p = static_cast<uint8_t*>(data);
    for (uint32_t i = 1; i < bytes; i += 2) p[i] ^= 0x80;
  }
}

// The DMA flags of a copy from the resolved source address: both bypass bits
// for a source above 4 GiB, source bypass when the graph asks for it (bypass:
// the graph's switch and a source that is not a persistent state tensor).
template <class T>
uint32_t contiguous_dma_flags(uint64_t far, bool bypass) {
  const bool high = (far >> 32) != 0;
  if constexpr (T::memclass == MemoryClass::TCM) {
    return (high ? kBothBypass : 0) | (bypass ? kSrcBypass : 0);
  } else {
    return high ? kBothBypass : bypass ? kSrcBypass : 0;
  }
}

template <class T>
GraphStatus input_contiguous_core(T& out, TensorShape<4> const& selector, int32_t offset, int32_t fixup,
                                  Zunt::gX graph) {
  Tensor* src = runtime_graph2::input_select(graph, selector);
  if (offset < 0) {
    ZLOG_ERROR(kContiguousFile, "%s:51::ERROR:*InputContiguous start offset is negative: %d\n", offset);
    return kRefused;
  }
  if (src == nullptr) return kRefused;  // the lookup logged why
  const uint32_t len = out.total_storage_bytes();
  const uint32_t size = src->total_storage_bytes();
  const uint32_t start = static_cast<uint32_t>(offset);
  if (start > size || len > size - start) {
    ZLOG_ERROR(kContiguousFile, "%s:60::ERROR:*InputContiguous copy exceeds input: offset=%zu copy=%zu input=%zu\n",
               static_cast<size_t>(start), static_cast<size_t>(len), static_cast<size_t>(size));
    return kRefused;
  }
  void* p = src->raw_data();
  const uint64_t far = runtime_graph2::decode_farvm_io_tensor_addr(graph, p).address;
  void* data = out.raw_data();
  // Only above level 10, like every other trace line: printed on every run it
  // would put the buffers' addresses on the standard output of each request.
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    std::printf("input_contiguous_core: in.raw_data_const()=%p in_far_ptr=%p out.data_ptr()=%p output_ptr=%p \n", p,
                reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(far))), data, data);
  }
  // An address that decodes to none is never a DMA end.
  if (far == 0) {
    ZLOG_ERROR(kContiguousFile, "%s:64::ERROR:*InputContiguous input 0x%lx has no address\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return kRefused;
  }
  const bool bypass = runtime_graph2::graph_input_dma_uses_bypass(graph) && selector.dim(2) != 1;
  const uint32_t flags = contiguous_dma_flags<T>(far, bypass);
  // A DDR destination filled past the cache from a source above 4 GiB.
  if (T::memclass != MemoryClass::TCM && (far >> 32) != 0) os_dcache_inv(data, len);
  if (len > 0) {
    trisk::OverlappedDMABase dma;
    dma.enqueue_far_memcpy(reinterpret_cast<uintptr_t>(data), far + start, len, flags);
    dma.wait_inner(dma.ring, 16, dma.tail);
  }
  if (fixup == 1) {
    if constexpr (T::element_size == 1 || (T::element_size == 2 && T::is_quantized)) {
      xor_elements<T>(data, len);
    } else {
      ZLOG_ERROR(kContiguousFile, "%s:81::ERROR:*InputContiguous fixup not supported with output tensor element size %zu\n",
                 static_cast<size_t>(T::element_size));
      return kRefused;
    }
  }
  return 0;
}

inline int32_t first_int(Int32Tensor const& t) {
  auto* p = static_cast<int32_t const*>(const_cast<Int32Tensor&>(t).raw_data());
  return p != nullptr && t.total_storage_bytes() >= 4 ? *p : 0;
}

template <class T>
GraphStatus Input_contiguous_shape(T& out, TensorShape<4> const& selector, TensorShape<4> const& start,
                                   Int32Tensor const& fixup, Zunt::gX graph) {
  return input_contiguous_core(out, selector, static_cast<int32_t>(start.dim(3)), first_int(fixup), graph);
}

template <class T>
GraphStatus Input_contiguous_compat(T& out, TensorShape<4> const& selector, Int32Tensor const& offset,
                                    Zunt::gX graph) {
  return input_contiguous_core(out, selector, first_int(offset), 0, graph);
}

// Nearest, ties to even, saturating to 32 bits; not-a-number gives 0.
inline int32_t to_int_sat(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::nearbyint(x));
}

template <class T>
void rescale(T& out, float s) {
  using E = typename T::element_type;
  // The divisor reaches the output's current last dimension only, not its
  // element count: prepared graphs scale a single row of values.
  const uint64_t n = std::min<uint64_t>(out.dim(3), out.total_storage_elements());
  auto* e = static_cast<E*>(out.raw_data());
  if (e == nullptr) return;
  if constexpr (T::is_quantized) {
    const int32_t z = out.interface_offset();
    const float h = out.interface_scale(), g = out.interface_scale_recip();
    for (uint64_t i = 0; i < n; ++i) {
      float d;
      if constexpr (std::is_same_v<E, int32_t>) {
        d = (static_cast<float>(e[i]) - static_cast<float>(z)) * h;
        e[i] = to_int_sat(std::fmaf(d / s, g, static_cast<float>(z)));
      } else {
        d = static_cast<float>(static_cast<int32_t>(e[i]) - z) * h;
        const int32_t r = to_int_sat(std::fmaf(d / s, g, static_cast<float>(z)));
        constexpr int32_t hi = std::numeric_limits<E>::max();
        e[i] = static_cast<E>(r < 0 ? 0 : r > hi ? hi : r);
      }
    }
  } else if constexpr (std::is_same_v<E, int32_t>) {
    for (uint64_t i = 0; i < n; ++i) e[i] = to_int_sat(static_cast<float>(e[i]) / s);
  } else {
    for (uint64_t i = 0; i < n; ++i) e[i] = e[i] / s;
  }
}

template <class T>
GraphStatus Input_contiguous_scale(T& out, TensorShape<4> const& selector, TensorShape<4> const& start,
                                   Int32Tensor const& fixup, TensorShape<4> const& scale, Zunt::gX graph) {
  if (GraphStatus r = Input_contiguous_shape(out, selector, start, fixup, graph); r != 0) return r;
  const uint32_t bits = scale.dim(3);
  float s;
  std::memcpy(&s, &bits, 4);
  rescale(out, s);
  return 0;
}

}  // namespace io_ops

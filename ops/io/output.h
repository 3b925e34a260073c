#pragma once
// "q::*Output": a result tensor written to a graph output (or persistent state
// tensor) by one DMA copy on the graph's ring, left in flight; the graph waits
// for its ring when the run ends.
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/value_tensor.h"
#include "zeltodsp_log.h"

namespace io_ops {

inline constexpr const char* kOutputFile = "output.cc";

constexpr uint32_t kDstBypass = 0x10000000;
constexpr uint32_t kFarFromDdr = 0x30000080;  // both bypass bits, the source cleaned first
constexpr uint32_t kFarFromTcm = 0x30000000;

// The body takes the source's memory-class-free type and its memory class as
// a value: one body for both memory classes of a type.
template <class T>
int output_via_dma_v(bool from_tcm, T const& in, TensorShape<4> const& selector, Zunt::gX graph) {
  const unsigned kind = selector.dim(2);
  Tensor* dst = runtime_graph2::output_select(graph, selector);
  if (dst == nullptr) {
    ZLOG_ERROR(kOutputFile, "%s:303::ERROR:bad output select in output_via_dma.\n");
    return -1;
  }
  void* src = const_cast<T&>(in).raw_data();
  const uint64_t elements = uint64_t{in.dim(0)} * in.dim(1) * in.dim(2) * in.dim(3);
  const uint64_t size = elements * T::element_size;
  void* word = dst->raw_data();
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:305:out=%p in=%p size=%zd\n", kOutputFile, word, src,
                 static_cast<ssize_t>(size));
  }
  // Never more than the destination holds, whatever buffer was bound to it,
  // nor more than the source holds.
  if (size > dst->total_storage_bytes() || size > in.total_storage_bytes() || (size != 0 && src == nullptr)) {
    ZLOG_ERROR(kOutputFile, "%s:306::ERROR:output of %llu bytes exceeds its destination of %u bytes\n",
               static_cast<unsigned long long>(size), dst->total_storage_bytes());
    return -1;
  }
  // An address that decodes to none (or to 0) is never a DMA end.
  const uint64_t address = runtime_graph2::decode_farvm_io_tensor_addr(graph, word).address;
  if (address == 0) {
    ZLOG_ERROR(kOutputFile, "%s:307::ERROR:output destination 0x%lx has no address\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(word)));
    return -1;
  }
  uint32_t flags = 0;
  if (runtime_graph2::graph_output_dma_uses_bypass(graph) && kind != 1) flags |= kDstBypass;
  if ((address >> 32) != 0) flags |= from_tcm ? kFarFromTcm : kFarFromDdr;
  runtime_graph2::dma_far_memcpy(graph, address, src, static_cast<unsigned>(size), flags);
  return 0;
}

template <class T>
int output_via_dma_impl(T const& in, TensorShape<4> const&, TensorShape<4> const& selector, Zunt::gX graph) {
  return output_via_dma_v(T::memclass == MemoryClass::TCM, trisk::as_value(in), selector, graph);
}

}  // namespace io_ops

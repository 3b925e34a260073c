#pragma once
// Constant data in regions whose bytes are held zigzag-encoded (each byte's
// sign moved into its lowest bit) reach TCM by a plain copy; this op decodes
// the TCM copy when the main-memory tensor it came from lies in such a
// region, and otherwise copies it (or leaves it, when it is in place).
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"

namespace bit_rearrangement_ops {

// Bit 1 of a region's flags: the region's bytes are zigzag-encoded.
constexpr uint32_t kRearrangedRegion = 2;

// x >> 1 for an even byte, -((x + 1) >> 1) for an odd one; dst may be src.
inline void zigzag_decode_bytes(uint8_t* dst, uint8_t const* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t x = src[i];
    dst[i] = static_cast<uint8_t>((x >> 1) ^ static_cast<uint8_t>(-(x & 1)));
  }
}

// Where a tensor's data start: its element (0,0,0,0).
template <class T>
void* start_of(T const& t) {
  long const zero[4] = {0, 0, 0, 0};
  return t.element_addr(4, zero, nullptr);
}

}  // namespace bit_rearrangement_ops

// Decodes or copies input 0's storage bytes into the output. An output with
// less storage is refused (-1 and a line) before anything is written.
template <class TcmType, class MainType>
int bit_rearrangement(TcmType& out, TcmType const& in_tcm, MainType const& in_main, Zunt::gX graph) {
  constexpr char kLogFile[] = "bit_rearrangement";
  const uint32_t n = in_tcm.total_storage_bytes();
  if (out.total_storage_bytes() < n) {
    OPLOG_ERROR("output holds %u bytes, the input has %u", out.total_storage_bytes(), n);
    return -1;
  }
  if (n == 0) return 0;
  auto* dst = static_cast<uint8_t*>(bit_rearrangement_ops::start_of(out));
  auto const* src = static_cast<uint8_t const*>(bit_rearrangement_ops::start_of(in_tcm));
  const uint32_t flags = runtime_graph2::decode_farvm_addr(graph, bit_rearrangement_ops::start_of(in_main)).flags;
  if (flags & bit_rearrangement_ops::kRearrangedRegion) {
    bit_rearrangement_ops::zigzag_decode_bytes(dst, src, n);
  } else if (dst != src) {
    vmemcpy_h(dst, src, static_cast<int32_t>(n));
  }
  return 0;
}

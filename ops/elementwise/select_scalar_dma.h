#pragma once
// What the scalar selects share: the predicate value, one-dimensional
// descriptors on an op-local ring, and the block-by-block copy by DMA.
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/null_blocks.h"
#include "ops/common/scalar_operand.h"

namespace trisk::select_scalar {

constexpr uint32_t kBlock = 2048;
// The longest one-dimensional descriptor.
constexpr uint32_t kMaxPiece = 0xFFFFFF;

inline uint32_t addr32(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// p = step * (code - offset) of the predicate's first code; false when it holds none.
inline bool predicate_value(Tensor const& p, float* v, char const* file, char const* name) {
  if (ops_int::scalar_value(p, v)) return true;
  ZLOG_ERROR(file, "%s:" ZP_OPLOG_STR(__LINE__) "::ERROR:%s: the predicate holds no value\n", name);
  return false;
}

// One one-dimensional descriptor of at most 0xFFFFFF bytes on the local ring.
inline void queue_piece(OverlappedDMABase& dma, void* dst, void const* src, uint32_t len) {
  PortableDMA2D* d = dma.next_slot();
  dma::fill_1d(d, addr32(dst), addr32(src), len | (dma.flags & dma::kOverlapCtrl));
  dma.link(d);
}

// Waits for the ring's last descriptor. A copy the engine left unfinished is a
// failure of the op, not only a log line of the wait.
inline GraphStatus finish(OverlappedDMABase& dma, char const* file, char const* name) {
  if (dma.wait_all() == 0) return 0;
  ZLOG_ERROR(file, "%s:" ZP_OPLOG_STR(__LINE__) "::ERROR:%s: the DMA engine did not complete the copy\n", name);
  return graph_status::failure;
}

template <class T>
uint8_t* const* blocks(T const& t) {
  return reinterpret_cast<uint8_t* const*>(t.blocktab_ptr());
}

// The chosen input must cover what is copied from it (the output's block
// count), and every block must be there: a serialized graph may give an
// operand less than the output holds.
template <class T>
bool blocks_cover(T const& out, T const& src, char const* file, char const* name) {
  if (src.blocktab_len() >= out.blocktab_len() && !has_null_block(out) && !has_null_block(src)) return true;
  ZLOG_ERROR(file, "%s:" ZP_OPLOG_STR(__LINE__) "::ERROR:%s: the source holds %u blocks, the output %u\n", name,
             static_cast<unsigned>(src.blocktab_len()), static_cast<unsigned>(out.blocktab_len()));
  return false;
}

// One 2048-byte descriptor per output block, block i of src to block i of out,
// then the wait for the last.
template <class T>
GraphStatus copy_blocks_by_dma(T& out, T const& src, char const* file, char const* name) {
  if (!blocks_cover(out, src, file, name)) return graph_status::failure;
  OverlappedDMABase dma(0);
  const unsigned n = out.blocktab_len();
  uint8_t* const* ob = blocks(out);
  uint8_t* const* sb = blocks(src);
  for (unsigned i = 0; i < n; ++i) queue_piece(dma, ob[i], sb[i], kBlock);
  return finish(dma, file, name);
}

}  // namespace trisk::select_scalar

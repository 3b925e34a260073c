#pragma once
// What op bodies reach of their graph. An op function holds only the graph's
// handle (Zunt::gH) and calls these: DMA copies on the graph's descriptor ring
// (one descriptor written here for every request one descriptor can carry, the
// DMA manager's splitting paths for the rest), waits, the decoding of coded
// tensor addresses, a few options, and the graph's input, output and
// persistent state tensors.
//
// The ring functions change the graph's DMA manager without a lock: for one
// graph they must not run on two threads at once. dma_memcpy2d_overlapped uses
// descriptors of its own and may run on any thread.
#include <cstdint>

#include "engine/graph/ops/graph_handle.h"
#include "engine/os/dma_manager.h"
#include "zp/types64.h"

class Tensor;
template <unsigned N>
class TensorShape;

namespace runtime_graph2 {

// A decoded address: the 64-bit address and the flags of the region it lies in
// (bit 1: compressed data).
struct translated_address {
  u64_a8 address;
  uint32_t flags;
};

// Flags bits of the copies. Bits 26-30 go into word 1 of the descriptors and
// bits 0-3 into word 4 of the two-dimensional ones, as each copy states.
constexpr unsigned kDmaInvalidateDst = 0x40;  // far copies: invalidate the destination range first
constexpr unsigned kDmaCleanSrc = 0x80;       // far copies: clean and invalidate the source range first

// A one-dimensional copy. Lengths above 0xFFFF00 go to the manager's split
// path. Flags bits 0-3 have no field in a one-dimensional descriptor and are
// not used.
trisk::dma_id_t dma_memcpy(Zunt::gH g, void* dst, void const* src, unsigned len, unsigned flags);

// A copy between 40-bit addresses (bits 40-63 are not used), as one
// single-row two-dimensional descriptor up to 0xFFFFFF bytes. The address form
// is far when bits 32-39 of either address are non-zero.
trisk::dma_id_t dma_far_memcpy(Zunt::gH g, unsigned long long dst, unsigned long long src, unsigned len,
                               unsigned flags);
trisk::dma_id_t dma_far_memcpy(Zunt::gH g, void* dst, unsigned long long src, unsigned len, unsigned flags);
trisk::dma_id_t dma_far_memcpy(Zunt::gH g, unsigned long long dst, void const* src, unsigned len, unsigned flags);

// A two-dimensional copy; one descriptor up to 0xFFFF rows and 24-bit width and
// strides, the manager's split path beyond.
trisk::dma_id_t dma_memcpy2d(Zunt::gH g, void* dst, void const* src, unsigned width, unsigned rows, unsigned dst_stride,
                             unsigned src_stride, unsigned flags);
// The same on a descriptor set of its own; returns once the copy completed:
// 0, or -1 when the DMA engine failed it.
int dma_memcpy2d_overlapped(Zunt::gH g, void* dst, void const* src, unsigned width, unsigned rows, unsigned dst_stride,
                            unsigned src_stride, unsigned flags);
// A two-dimensional copy between 40-bit addresses.
trisk::dma_id_t dma_far_memcpy2d(Zunt::gH g, unsigned long long dst, unsigned long long src, unsigned width,
                                 unsigned rows, unsigned dst_stride, unsigned src_stride, unsigned flags);

// The id of the last descriptor started on the graph's ring.
trisk::dma_id_t dma_last_operation_id(Zunt::gH g);
// Waits for that descriptor and all queued before it: 0, or -1 when the DMA
// engine failed (the copy did not complete).
int dma_wait_for(Zunt::gH g, trisk::dma_id_t id);

// Coded addresses (the pointer value is the coded word). An unknown or empty
// token gives address 0: callers check.
translated_address decode_farvm_addr(Zunt::gH g, void const* p);
// The bytes from the address p decodes to up to the end of the range the
// graph keeps for it: the I/O range of an I/O token; 0 when p names none; all
// the rest of the 40-bit space when the graph keeps no extent (plain
// addresses, far regions).
uint64_t farvm_range_bytes(Zunt::gH g, void const* p);
// The same when the graph codes its I/O tensor addresses; otherwise p itself.
translated_address decode_farvm_io_tensor_addr(Zunt::gH g, void const* p);
// A switchable pool's address for cell (row, col).
translated_address decode_dynamic_addr(Zunt::gH g, void const* p, long row, long col);

bool get_option_slc_alloc_all_weights(Zunt::gH g);
bool get_option_io_dma_only(Zunt::gH g);
bool graph_input_dma_uses_bypass(Zunt::gH g);
bool graph_output_dma_uses_bypass(Zunt::gH g);
// True when p lies below the end of the cached weights that survived in VTCM
// since the previous run.
bool can_skip_copy_to_tcm_at(Zunt::gH g, void* p);

// The Kompra-D surface that graph input (output) `index` registered for the
// data at `address`: its base address and row stride (the pitch alignment).
struct io_surface {
  bool found;
  uint32_t base;
  uint32_t stride;
  uint32_t size;  // bytes of the surface's frame memory
};
io_surface komprad_io_surface(Zunt::gH g, int index, bool is_input, void const* address);

// Selectors are shapes (x, x, kind, k): kind 1 names persistent state tensor
// k; otherwise input (output) k, or null (logged) when there is none.
Tensor* input_select(Zunt::gH g, TensorShape<4> const& sel);
Tensor* output_select(Zunt::gH g, TensorShape<4> const& sel);

}  // namespace runtime_graph2

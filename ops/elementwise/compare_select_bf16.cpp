// Bfloat16 Equal and ElementwiseSelect.
#include "ops/elementwise/compare_select_bf16.h"

#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "ops/common/bf16_elementwise.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/elementwise/select.h"

namespace {

// A 16-bit input tile row (4 columns, column pair j at halfword 64 j, channel
// k at 2 k, the pair's odd column next to the even one) into the first 128
// bytes of a 256-byte output row, column c at byte 32 c.
template <class F, class TO>
struct byte_tiles {
  F const& op;
  // The output's blocks when its tiles can be written there directly (every
  // block present, starting at a block origin), else null.
  trisk::ops_int::CroutonGrid<TO> const* grid;
  // The tile at (n, h, w, d): its block's row h mod 8 (0: tiles start at
  // multiples of 8), column w mod 8 (0 or 4).
  void* place(unsigned n, unsigned h, unsigned w, unsigned d) const {
    if (grid == nullptr) return nullptr;
    return static_cast<uint8_t*>(*grid->entry(n, h, w, d)) + 32 * (w % 8);
  }
  void operator()(void* out, uint16_t const* pa, uint16_t const* pb, unsigned rows) const {
    auto* o = static_cast<uint8_t*>(out);
    for (unsigned r = 0; r < rows; ++r) {
      uint8_t* ro = o + 256 * r;
      uint16_t const* ra = pa + 128 * r;
      uint16_t const* rb = pb + 128 * r;
      for (unsigned j = 0; j < 2; ++j)
        for (unsigned k = 0; k < 32; ++k)
          for (unsigned i = 0; i < 2; ++i) {
            const unsigned s = 64 * j + 2 * k + i;
            ro[32 * (2 * j + i) + k] = op(ra[s], rb[s]) ? 1 : 0;
          }
    }
  }
};

}  // namespace

template <class TO, class TI, class F, bool Bits>
GraphStatus compare_16_impl(TO& out, TI const& a, TI const& b, Int32Tensor const& word) {
  static_assert(!Bits, "only the one-byte-per-element output is built");
  const F op{};
  const trisk::ops_int::CroutonGrid<TO> grid(out);
  const bool direct = grid.starts_at_block_origin() && !trisk::has_null_block(out);
  // The extent walked is cut to the output's dims, as every walk of the
  // engine is: the inputs alone would let a wrong graph write past it.
  return trisk::fp16_walk::binary_tiles_by(out, a, b, trisk::bf16_ew::broadcast_bits(word),
                                           byte_tiles<F, TO>{op, direct ? &grid : nullptr});
}

namespace {

using CE = BFloat16CroutonTensor;
using CT = BFloat16CroutonTensor_TCM;
using BE = QUint8CroutonTensor;
using BT = QUint8CroutonTensor_TCM;

}  // namespace

template GraphStatus compare_16_impl<BE, CE, Equal_func, false>(BE&, CE const&, CE const&, Int32Tensor const&);
template GraphStatus compare_16_impl<BT, CT, Equal_func, false>(BT&, CT const&, CT const&, Int32Tensor const&);

// The selects are instantiated with the other 16-bit selects (select_opt.cpp).
// The VTCM rows are the DDR bodies over the VTCM types: they reach the
// tensors only through shapes, block tables and tiles.
ZP_REGISTER_OPS(trisk::op<"q::Equal.bf16", &compare_16_impl<BE, CE, Equal_func, false>, 0x4>,
                trisk::op<"q::Equal.bf16", &compare_16_impl<BT, CT, Equal_func, false>, 0x4>,
                trisk::op<"q::ElementwiseSelect.bf16", &elementwise_select_16_sarn<CE, BE>, 0x4>,
                trisk::op<"q::ElementwiseSelect.bf16.tcm", &elementwise_select_16_sarn<CT, BT>, 0x4>);

// Float16 squared difference.
#include "ops/elementwise/fp16_squared_difference.h"

#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_registry.h"
#include "ops/common/fp16_arith.h"
#include "ops/elementwise/fp16_add.h"
#include "ops/elementwise/fp16_tile_walk.h"
#include "ops/elementwise/fp16_walk_mixes.h"

namespace {

// Squares the difference of two float16 tensors, element by element, along one of two paths. When
// the block tables of out, a and b line up, the no-broadcast op walks them in step; otherwise it
// logs a warning and passes its arguments on to the tile walk, which is also registered by itself
// for broadcasting and mixed layouts. Both paths take their elements from lane, so the choice of
// path does not change the arithmetic.
constexpr char kLogFile[] = "fp16_binary_by_tile";

namespace fp16 = trisk::ops_int::fp16;

struct sqdiff_lane {
  uint16_t operator()(uint16_t a, uint16_t b) const { return trisk::fp16_sqdiff::lane(a, b); }
};

// The block walk serves only croutons whose blocks hold the same elements:
// equal block counts, in-block starts and logical dims (equal counts alone
// would square blocks of differently shaped tensors), every block present.
template <class T>
bool blocks_serve(T const& out, T const& a, T const& b) {
  return trisk::fp16_add::blocks_line_up(out, a, b) && !trisk::has_null_block(out) && !trisk::has_null_block(a) &&
         !trisk::has_null_block(b);
}

}  // namespace

namespace trisk::fp16_sqdiff {

uint16_t lane(uint16_t a, uint16_t b) {
  // Difference and square both stay in float, so narrow is the one step back to float16. With a =
  // 3 and b = 5, d = -2 and r = 4.
  const float d = fp16::value(a) * 1.0f + fp16::value(b) * -1.0f;
  const float r = d * d;
  // NaN comes from a NaN input, but also from inf - inf; either way the result is built from the
  // two input lanes, not by narrow.
  return std::isnan(r) ? fp16::nan_of(a, b) : fp16::narrow(r);
}

}  // namespace trisk::fp16_sqdiff

template <class T>
GraphStatus fp16_squarediff_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask) {
  if (blocks_serve(out, a, b)) {
    // For these crouton types the storage word is read as a pointer to a table of block pointers.
    auto* const* po = reinterpret_cast<uint16_t* const*>(out.storage_word());
    auto const* const* pa = reinterpret_cast<uint16_t const* const*>(a.storage_word());
    auto const* const* pb = reinterpret_cast<uint16_t const* const*>(b.storage_word());
    const unsigned n = out.blocktab_len();
    for (unsigned i = 0; i < n; ++i) {
      uint16_t* o = po[i];
      uint16_t const* x = pa[i];
      uint16_t const* y = pb[i];
      // A block is 1024 two-byte lanes, walked whole with its padding, so a partly filled block
      // needs no special case.
      for (unsigned k = 0; k < 1024; ++k) o[k] = trisk::fp16_sqdiff::lane(x[k], y[k]);
    }
    return 0;
  }
  OPLOG_WARN("fp16_no_broadcast falling back to tile impl!");
  // The mask matters on this path alone; the block walk ignores it.
  return elementwise_squarediff_by_tiles_fp16<T, T, T>(out, a, b, mask);
}

// The extent walked is cut to the output's dims: the inputs alone would let
// a wrong graph's output be written past its own shape.
template <class TO, class TA, class TB>
GraphStatus elementwise_squarediff_by_tiles_fp16(TO& out, TA const& a, TB const& b, Int32Tensor const& mask) {
  return trisk::fp16_walk::binary_by_tiles(out, a, b, mask, sqdiff_lane{}, true);
}

namespace {

using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
using FE = PlainFloat16Tensor;
using FT = PlainFloat16Tensor_TCM;

#define ZP_SQDIFF_WALK_OP(TO, TA, TB, Name) \
  trisk::op<Name, &elementwise_squarediff_by_tiles_fp16<TO, TA, TB>, 0x4>

}  // namespace

#define ZP_SQDIFF_WALK_FN(TO, TA, TB, Unused) \
  template GraphStatus elementwise_squarediff_by_tiles_fp16<TO, TA, TB>(TO&, TA const&, TB const&, Int32Tensor const&)
ZP_FP16_WALK_MIXES(ZP_SQDIFF_WALK_FN, ZP_SEMICOLON, 0);
#undef ZP_SQDIFF_WALK_FN
template GraphStatus fp16_squarediff_no_broadcast(CE&, CE const&, CE const&, Int32Tensor const&);
template GraphStatus fp16_squarediff_no_broadcast(CT&, CT const&, CT const&, Int32Tensor const&);

ZP_REGISTER_OPS(
    trisk::op_as<"q::SquaredDifference.fp16", "SquaredDifference.fp16_no_bc", &fp16_squarediff_no_broadcast<CE>, 0x4>,
    trisk::op_as<"q::SquaredDifference.fp16", "SquaredDifference.fp16_no_bc", &fp16_squarediff_no_broadcast<CT>, 0x4>,
    ZP_FP16_WALK_MIXES(ZP_SQDIFF_WALK_OP, ZP_COMMA, "q::SquaredDifference.fp16"));

#undef ZP_SQDIFF_WALK_OP

/*
 * Binds the op names "q::*Output" and "q::*OutputSlice" to the function templates of the included
 * headers, one instantiation per tensor type. Flat layouts go to the DMA functions and crouton
 * layouts to the tile functions; the slice forms also take the full shape and the window's start.
 * Many ops share one name and differ in the signature built from their parameter types. The
 * static_asserts pin sample signatures and tags at compile time, so a changed parameter list stops
 * the build before the registration list at the end is used.
 */
#include "ops/io/output.h"

#include "engine/tensor/tensor_registry.h"
#include "ops/io/output_slice.h"
#include "ops/io/output_tiles.h"

namespace {

// Only the address is taken here; slice5_f5e hands it to op_impl in the position where
// h1wide_slice passes nullptr.
constexpr auto kF5e = &trisk::register_tensor_type<PlainFloat16Tensor_5D_TCM>;
constexpr auto kXsb = &trisk::register_tensor_type<ShflSWeightsTensor_TCM>;

// The destination is not a parameter: output_via_dma_impl ignores its first shape and looks the
// tensor up from the second, the selector, at run time.
template <class T>
using out = trisk::op<"q::*Output", &io_ops::output_via_dma_impl<T>, 0x20>;
template <class T>
using tiles = trisk::op<"q::*Output", &io_ops::output_via_tile_impl<T>, 0x4>;
template <class T>
using tile_slice = trisk::op<"q::*OutputSlice", &io_ops::output_slice_via_tile_impl<T>, 0x4>;
// For a 1x2x4x3 byte window at (0,2,1,0) in a 1x8x8x3 destination, the offset is 2*24 + 1*3 = 51
// bytes. The depth is full but the width is not, so outside a surface one 2-D transfer moves two
// rows of 12 bytes, 24 apart in the destination and 12 apart in the source.
template <class T>
using slice = trisk::op<"q::*OutputSlice", &io_ops::output_slice_via_dma_impl<T>, 0x20>;
// The full shape and the start have five dims, but the selector stays four-dimensional, as
// destination lookup is shared with the 4-D form.
template <class T>
using slice5 = trisk::op<"q::*OutputSlice", &io_ops::output_slice_via_dma_impl_5d<T>, 0x20>;

using h1wide_slice =
    trisk::op_impl<"q::*OutputSlice", "",
                   trisk::TypicalOp<&io_ops::output_slice_via_tile_impl<QUint16H1WideCroutonTensor_TCM>, 0x4>,
                   nullptr, false, "Qu16_h1w32d32">;
using slice5_f5e = trisk::op_impl<
    "q::*OutputSlice", "", trisk::TypicalOp<&io_ops::output_slice_via_dma_impl_5d<PlainFloat16Tensor_5D_TCM>, 0x20>,
    kF5e>;
// A window of shuffled weights: their storage as a flat row-major byte array.
using slice_xsb = trisk::op_impl<"q::*OutputSlice", "",
                                 trisk::TypicalOp<&io_ops::output_slice_via_dma_impl<ShflSWeightsTensor_TCM>, 0x20>,
                                 kXsb>;

// Two 4-D shapes give "s4*2"; the graph argument leaves no mark in the signature.
static_assert(out<QuantUint8Tensor>::signature.view() == "*Output@fB.s4*2.");
static_assert(tiles<QUint8CroutonTensor_TCM>::signature.view() == "*Output@CB.s4*2.");
// The lower-case "c" against the "C" above separates the plain crouton type from its TCM twin, and
// the third shape is the window's start.
static_assert(tile_slice<QUint8CroutonTensor>::signature.view() == "*OutputSlice@cB.s4*3.");
static_assert(h1wide_slice::signature.view() == "*OutputSlice@W1H.s4*3.");
// An op that names no tag gets "core"; the wide crouton op carries the one given as its last
// argument.
static_assert(h1wide_slice::tag.view() == "Qu16_h1w32d32" && slice<QuantUint8Tensor>::tag.view() == "core");
static_assert(slice<QuantUint8Tensor>::signature.view() == "*OutputSlice@fB.s4*3.");
// The 4-D selector breaks the run of 5-D shapes, hence "s5*2.s4" and not "s5*3".
static_assert(slice5<QuantUint8Tensor_5D>::signature.view() == "*OutputSlice@f5B.s5*2.s4.");
static_assert(slice_xsb::signature.view() == "*OutputSlice@Xsb.s4*3.");

}  // namespace

// One record: the whole-tensor DMA outputs, the crouton outputs by tiles, the
// window outputs by tiles and by DMA.
ZP_REGISTER_OPS(out<QuantUint8Tensor>, out<QuantUint8Tensor_TCM>, out<QuantUint16Tensor>, out<QuantUint16Tensor_TCM>,
                out<QuantInt8Tensor>, out<QuantInt8Tensor_TCM>, out<QuantInt16Tensor>, out<QuantInt16Tensor_TCM>,
                out<QuantInt32Tensor>, out<QuantInt32Tensor_TCM>, out<Int32Tensor>, out<Int32Tensor_TCM>,
                out<Int64Tensor>, out<Int64Tensor_TCM>, out<PlainFloatTensor>, out<PlainFloatTensor_TCM>,
                out<PlainFloat16Tensor>, out<PlainFloat16Tensor_TCM>, out<PlainBFloat16Tensor>,
                out<PlainBFloat16Tensor_TCM>,
                tiles<QUint8CroutonTensor>, tiles<QUint8CroutonTensor_TCM>, tiles<QInt8CroutonTensor>,
                tiles<QInt8CroutonTensor_TCM>, tiles<QUint16CroutonTensor>, tiles<QUint16CroutonTensor_TCM>,
                tiles<QInt16CroutonTensor>, tiles<QInt16CroutonTensor_TCM>, tiles<QInt32CroutonTensor>,
                tiles<QInt32CroutonTensor_TCM>, tiles<F16CroutonTensor>, tiles<F16CroutonTensor_TCM>,
                tiles<BFloat16CroutonTensor>, tiles<BFloat16CroutonTensor_TCM>, tiles<Int32CroutonTensor>,
                tiles<Int32CroutonTensor_TCM>,
                tile_slice<QUint8CroutonTensor>, tile_slice<QUint8CroutonTensor_TCM>, tile_slice<QInt8CroutonTensor>,
                tile_slice<QInt8CroutonTensor_TCM>, tile_slice<QUint16CroutonTensor>,
                tile_slice<QUint16CroutonTensor_TCM>, tile_slice<QInt16CroutonTensor>,
                tile_slice<QInt16CroutonTensor_TCM>, tile_slice<QInt32CroutonTensor>,
                tile_slice<QInt32CroutonTensor_TCM>, tile_slice<F16CroutonTensor>, tile_slice<F16CroutonTensor_TCM>,
                tile_slice<BFloat16CroutonTensor>, tile_slice<BFloat16CroutonTensor_TCM>,
                tile_slice<Int32CroutonTensor>, tile_slice<Int32CroutonTensor_TCM>, h1wide_slice,
                slice<QuantUint8Tensor>, slice5<QuantUint8Tensor_5D>, slice<QuantUint8Tensor_TCM>,
                slice5<QuantUint8Tensor_5D_TCM>, slice<QuantUint16Tensor>, slice5<QuantUint16Tensor_5D>,
                slice<QuantUint16Tensor_TCM>, slice5<QuantUint16Tensor_5D_TCM>, slice<QuantInt8Tensor>,
                slice<QuantInt8Tensor_TCM>, slice<QuantInt16Tensor>, slice<QuantInt16Tensor_TCM>,
                slice<QuantInt32Tensor>, slice<QuantInt32Tensor_TCM>, slice<Int32Tensor>, slice5<Int32Tensor_5D>,
                slice<Int32Tensor_TCM>, slice5<Int32Tensor_5D_TCM>, slice<Int64Tensor>, slice<Int64Tensor_TCM>,
                slice<PlainFloatTensor>, slice5<PlainFloat5DTensor>, slice<PlainFloatTensor_TCM>,
                slice5<PlainFloatTensor_5D_TCM>, slice<PlainFloat16Tensor>, slice5<PlainFloat16Tensor_5D>,
                slice<PlainFloat16Tensor_TCM>, slice5_f5e, slice<PlainBFloat16Tensor>,
                slice5<PlainBFloat16Tensor_5D>, slice<PlainBFloat16Tensor_TCM>, slice5<PlainBFloat16Tensor_5D_TCM>,
                slice_xsb);

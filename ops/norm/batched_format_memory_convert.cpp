/*
 * Moves 16-bit crouton activations to and from pairs of byte images by walking tables of block
 * pointers, one 16-bit image per kernel call. Both directions compare batch counts first, then
 * extents, pads and storage, and refuse with 7 before a kernel runs. After that, each builds one
 * descriptor per tensor and steps its table address from image to image. The four tensor pairs
 * instantiated here are the ones registered as ops at the end.
 */
#include "ops/norm/batched_format_memory_convert.h"

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "kernels/include/layout_convert.h"
#include "ops/norm/batchnorm.h"
#include "ops/common/op_util.h"

using namespace trisk::ops_int;
using namespace trisk::batchnorm_detail;

namespace {

constexpr char kLogFile[] = "batched_format_memory_convert";

// The kernels start at each tensor's first block and walk the 16-bit
// tensor's extents through both: no leading pads, one height, width and
// depth, every block there.
template <class A, class B>
bool same_unpadded_extents(A const& wide, B const& bytes, char const* op) {
  // The 16-bit tensor comes first whichever way the data flows, as 4 and 8 are the column counts
  // of a 16-bit and an 8-bit block. Batch counts are left out: they differ by design and the
  // callers have tested them already.
  const dims4 w = dims_of(wide), b = dims_of(bytes);
  const bool unpadded = CroutonGrid(wide, 4).no_pads() && CroutonGrid(bytes, 8).no_pads();
  if (!unpadded || w[1] != b[1] || w[2] != b[2] || w[3] != b[3] || !storage_covers_dims(wide) ||
      !storage_covers_dims(bytes)) {
    OPLOG_ERROR("%s needs unpadded tensors of one height, width and depth, got %ux%ux%u and %ux%ux%u", op, w[1], w[2],
                w[3], b[1], b[2], b[3]);
    return false;
  }
  return true;
}

// The callers advance the address in the first field; the other fields hold for each image. The
// extents go in as width, height, depth, not in the order of dims.
CroutonBatchDesc desc_of(CroutonGrid const& g, dims4 const& d) {
  return {table_word(g.table), g.depth_blocks, g.row_blocks, d[2], d[1], d[3]};
}

}  // namespace

template <class TOut, class TIn>
GraphStatus convert_to_batched(TOut& out, TIn const& in) {
  const dims4 o = dims_of(out), e = dims_of(in);
  // Widened to 64 bits so that doubling can't wrap: in 32 bits, 0x80000000 input images would
  // double to 0 and match an empty output.
  if (uint64_t{o[0]} != 2ull * e[0]) {
    zeltodsp_log(0,
                 "%s:46::ERROR:ConvLayer.opt.convert_to_batched expects %d output batches for %d input batches, got %d "
                 "batches\n",
                 kLogFile, static_cast<int>(2 * e[0]), static_cast<int>(e[0]), static_cast<int>(o[0]));
    return 7;
  }
  if (!same_unpadded_extents(in, out, "ConvLayer.opt.convert_to_batched")) return 7;
  const CroutonGrid go(out, 8), gi(in, 4);
  const uint32_t P = go.per_batch;
  CroutonBatchDesc dout = desc_of(go, o), din = desc_of(gi, e);
  // One byte image has P table entries of 4 bytes, so a step passes 2P output entries, the low and
  // the high image. With P = 6, image n = 1 starts 48 bytes into the output table. The kernel gets
  // copies, so the running descriptors change by these steps alone.
  for (uint32_t n = 0; n < e[0]; ++n) {
    CroutonBatchDesc a = dout, b = din;
    convert_u16_to_batched(&a, &b, static_cast<int32_t>(P));
    din.blocks += 4 * gi.per_batch;
    dout.blocks += 4 * 2 * P;
  }
  return 0;
}

template <class TOut, class TIn>
GraphStatus convert_from_batched(TOut& out, TIn const& in) {
  const dims4 o = dims_of(out), e = dims_of(in);
  if (uint64_t{e[0]} != 2ull * o[0]) {
    zeltodsp_log(0,
                 "%s:98::ERROR:ConvLayer.opt.convert_from_batched expects %d output batches for %d input batches, got "
                 "%d batches\n",
                 kLogFile, static_cast<int>(e[0] / 2), static_cast<int>(e[0]), static_cast<int>(o[0]));
    return 7;
  }
  if (!same_unpadded_extents(out, in, "ConvLayer.opt.convert_from_batched")) return 7;
  const CroutonGrid go(out, 4), gi(in, 8);
  // P is taken from the input here, because it counts the blocks of a byte image and the bytes are
  // now the source.
  const uint32_t P = gi.per_batch;
  CroutonBatchDesc dout = desc_of(go, o), din = desc_of(gi, e);
  for (uint32_t n = 0; n < o[0]; ++n) {
    CroutonBatchDesc a = dout, b = din;
    convert_u16_from_batched(&a, &b, static_cast<int32_t>(P));
    din.blocks += 4 * 2 * P;
    dout.blocks += 4 * go.per_batch;
  }
  return 0;
}

template GraphStatus convert_to_batched(BatchedQUint16CroutonTensor&, QUint16CroutonTensor const&);
template GraphStatus convert_to_batched(BatchedQUint16CroutonTensor_TCM&, QUint16CroutonTensor const&);
template GraphStatus convert_from_batched(QUint16CroutonTensor&, BatchedQUint16CroutonTensor const&);
template GraphStatus convert_from_batched(QUint16CroutonTensor&, BatchedQUint16CroutonTensor_TCM const&);

namespace {

// The batched tags come with the ops that convert them.
template <auto F, class Batched>
using conv = trisk::op_impl<"q::ConvLayer.opt.convert_to_batched", "", trisk::op_class_for_t<F, 4>,
                            &trisk::register_tensor_type<Batched>>;
template <auto F, class Batched>
using conv_back = trisk::op_impl<"q::ConvLayer.opt.convert_from_batched", "", trisk::op_class_for_t<F, 4>,
                                 &trisk::register_tensor_type<Batched>>;

using to_main = conv<&convert_to_batched<BatchedQUint16CroutonTensor, QUint16CroutonTensor>, BatchedQUint16CroutonTensor>;
using to_tcm = conv<&convert_to_batched<BatchedQUint16CroutonTensor_TCM, QUint16CroutonTensor>,
                    BatchedQUint16CroutonTensor_TCM>;
using from_main = conv_back<&convert_from_batched<QUint16CroutonTensor, BatchedQUint16CroutonTensor>,
                            BatchedQUint16CroutonTensor>;
using from_tcm = conv_back<&convert_from_batched<QUint16CroutonTensor, BatchedQUint16CroutonTensor_TCM>,
                           BatchedQUint16CroutonTensor_TCM>;

static_assert(to_main::signature.view() == "ConvLayer.opt.convert_to_batched@cHB.cH");
// Pins the tag order, output first and then input, and the capital C that a _TCM type gets.
static_assert(from_tcm::signature.view() == "ConvLayer.opt.convert_from_batched@cH.CHB");

}  // namespace

ZP_REGISTER_OPS(to_main, to_tcm, from_main, from_tcm);

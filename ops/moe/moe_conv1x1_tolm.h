#pragma once
// The 4-bit matrix-unit per-expert 1x1 convolution and the kernel it calls,
// which tests may replace by a recorder of the call's records.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/tolm_kernels.h"

namespace trisk::moe {

// The output record: the kernel's descriptor, then the block-table entries of
// the whole input and of the whole output (the prefetched spans).
struct MoeOutRecord {
  CroutonBatchDesc desc;
  uint32_t in_entries, out_entries;
};
static_assert(sizeof(MoeOutRecord) == 32);

using TolmConv1x1Kernel = void (*)(const CroutonBatchDesc*, const CroutonBatchDesc*, const void*, const void*,
                                   const tolm_params*, const uint32_t*);
// Puts k in the kernel's place (null restores the kernel); returns the one it
// replaces. For tests only: the op's own calls use whatever is in place.
TolmConv1x1Kernel exchange_moe_conv1x1_kernel(TolmConv1x1Kernel k);

}  // namespace trisk::moe

GraphStatus moe_conv1x1_qu16_v73_4bit(QUint16CroutonTensor_TCM& out, QUint16CroutonTensor_TCM const& in,
                                      ShflSWeightsTensor_TCM const& weights, Int32Tensor_TCM const& bias,
                                      Tensor const& count);

// Expert hint: the expert indices pass through to the output; no copy when
// the output already is the indices' storage.
#include "ops/moe/expert_hint.h"

#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/op_util.h"

namespace {

// Copies one int32 tensor into another for four registered signatures and skips the copy when both
// share storage; the pool and graph arguments are part of the signature but are not read.
constexpr char kLogFile[] = "expert_hint";

}  // namespace

template <class T, class TPool>
GraphStatus expert_hint_impl(T& out, T const& indices, TPool const&, Zunt::gH) {
  void const* src = const_cast<T&>(indices).raw_data();
  void* dst = out.raw_data();
  // Comes before the size check, so a shared buffer returns success without its capacity being
  // compared.
  if (src == dst) return 0;
  const uint64_t n = indices.total_storage_elements();
  if (n == 0) return 0;
  // An output larger than the input passes, and its elements past n stay as they were. An empty
  // input has already returned, so null storage is an error only when there is something to copy.
  if (out.total_storage_elements() < n || src == nullptr || dst == nullptr) {
    OPLOG_ERROR("expert_hint: output storage holds %u indices, the input %llu",
                static_cast<unsigned>(dst == nullptr ? 0 : out.total_storage_elements()),
                static_cast<unsigned long long>(n));
    return -1;
  }
  vmemcpy_h(dst, src, static_cast<int32_t>(4 * n));
  return 0;
}

template GraphStatus expert_hint_impl(Int32Tensor&, Int32Tensor const&, Int32Tensor const&, Zunt::gH);
template GraphStatus expert_hint_impl(Int32Tensor&, Int32Tensor const&, TensorSclrDT<DType::Int32> const&, Zunt::gH);

namespace {

using Sc = TensorSclrDT<DType::Int32>;

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::*ExpertHint", &expert_hint_impl<Int32Tensor, Int32Tensor>>,
                trisk::op<"q::*ExpertHint", &expert_hint_impl<Int32Tensor, Sc>>,
                trisk::op<"q::*ExpertHint", &expert_hint_impl<Int32Tensor_TCM, Int32Tensor>>,
                trisk::op<"q::*ExpertHint", &expert_hint_impl<Int32Tensor_TCM, Sc>>);

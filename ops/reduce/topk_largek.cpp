// Registrations of the large-k top-k steps.
#include "engine/graph/ops/op_registration.h"
#include "ops/reduce/topk.h"

namespace {

using U8 = QuantUint8Tensor;
using U8T = QuantUint8Tensor_TCM;
using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;
// The function pointer is itself a template argument, so two instantiations of one kernel under
// the same name are still distinct op types, and `auto` lets steps with different signatures share
// this alias.
template <trisk::fixed_string Op, auto F>
using step_op = trisk::op<Op, F, 0x4>;
// A plain name with a "^010" twin.
template <trisk::fixed_string Op, auto F>
using twin_op = trisk::op_impl<Op, "", trisk::op_class_for_t<F, 0x4>, nullptr, true>;

}  // namespace

// Name and template argument must be changed together: the bucket and merge steps pass true under
// the plain names and false under the smallest ones, and indices_indirection passes 0 under its
// plain name and 1 under "^010". A repeated name adds tensor type combinations: postprocess covers
// all four I32/I32T by U8/U8T mixes, while bucket and merge take only the non-TCM types.
ZP_REGISTER_OPS(step_op<"q::TopK.bucket", &topk_bucket_impl<true, U8, I32, I32>>,
                step_op<"q::TopK_smallest.bucket", &topk_bucket_impl<false, U8, I32, I32>>,
                step_op<"q::TopK_merge", &topk_merge_impl<true, U8, I32, I32, I32>>,
                step_op<"q::TopK_merge_smallest", &topk_merge_impl<false, U8, I32, I32, I32>>,
                step_op<"q::TopK_preprocess_duplicate", &topk_preprocess_nonzero_duplicate<I32>>,
                step_op<"q::TopK_preprocess_duplicate", &topk_preprocess_nonzero_duplicate<I32T>>,
                step_op<"q::TopK_postprocess", &topk_largek_postprocess<I32, U8>>,
                step_op<"q::TopK_postprocess", &topk_largek_postprocess<I32T, U8>>,
                step_op<"q::TopK_postprocess", &topk_largek_postprocess<I32, U8T>>,
                step_op<"q::TopK_postprocess", &topk_largek_postprocess<I32T, U8T>>,
                twin_op<"q::TopK_indices_indirection", &indices_indirection<I32, 0>>,
                twin_op<"q::TopK_indices_indirection", &indices_indirection<I32T, 0>>,
                step_op<"q::TopK_indices_indirection^010", &indices_indirection<I32, 1>>,
                step_op<"q::TopK_indices_indirection^010", &indices_indirection<I32T, 1>>);

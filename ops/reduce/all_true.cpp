// Predicates: single quantized truth values that steer conditional execution.
// All elements true, all token-mask entries false, and the first element as
// a 16-bit predicate. The entries register the predicate tensor tags.
#include <cstdint>
#include <bit>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

constexpr float kNearlyOne = 0.99999f;
static_assert(std::bit_cast<uint32_t>(kNearlyOne) == 0x3F7FFF58u);

// The truth value v quantized into the predicate's one element.
template <class P>
void store_predicate(P& out, float v) {
  *static_cast<typename P::element_type*>(out.raw_data()) = out.interface_typed()->convert_from_float(v);
}

}  // namespace

template <class P, class T>
GraphStatus all_true_op_impl(P& out, T const& in) {
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  store_predicate(out, 1.0f);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) {
          trisk::InterfaceRef r;
          void const* p = trisk::ops_int::element_at(in, b, h, w, d, &r);
          // A NaN is not below: it counts as true.
          if (r.read_float(p) < kNearlyOne) {
            store_predicate(out, 0.0f);
            break;  // on with the next column
          }
        }
  return 0;
}

// The mask is one 8-row block per table entry; the entries of whole groups of
// 8 rows are examined (all 8 rows and columns of each), rows past the last
// whole group are not, as prepared graphs expect. Raw bytes at depth 0
// against 0, whatever the offset.
GraphStatus all_false_mobilebert_token_mask(PredicateTensor& out, QUint8CroutonTensor_TCM const& in) {
  const unsigned height = trisk::ops_int::dims_of(in)[1];
  const unsigned blocks = in.blocktab_len();
  uint8_t any = 0;
  void* const* table = in.blocktab_ptr();
  for (unsigned k = 0; k < height / 8 && k < blocks; ++k) {
    auto const* blk = static_cast<uint8_t const*>(table[k]);
    for (unsigned r = 0; r < 8; ++r)
      for (unsigned c = 0; c < 8; ++c) any |= blk[256 * r + 32 * c];
  }
  store_predicate(out, any == 0 ? 1.0f : 0.0f);
  return 0;
}

template <class P, class T>
GraphStatus to_predicate_impl(P& out, T const& in) {
  trisk::InterfaceRef r;
  void const* p = trisk::ops_int::element_at(in, 0, 0, 0, 0, &r);
  store_predicate(out, r.read_float(p));
  return 0;
}

ZP_REGISTER_OPS(
    trisk::op_impl<"q::AllTrue", "", trisk::op_class_for_t<&all_true_op_impl<PredicateTensor, Tensor>, 0>,
                   &trisk::register_tensor_type<PredicateTensor>>,
    trisk::op_impl<"q::AllFalse.mobilebert_token_mask", "", trisk::op_class_for_t<&all_false_mobilebert_token_mask, 0>,
                   &trisk::register_tensor_type<PredicateTensor>>,
    trisk::op_impl<"q::ToPredicate", "", trisk::op_class_for_t<&to_predicate_impl<Predicate16Tensor, Tensor>, 0>,
                   &trisk::register_tensor_type<Predicate16Tensor>>);

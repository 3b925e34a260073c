// The n-way select: the data input whose index a 16-bit predicate value
// gives, copied whole into the output block by block by DMA.
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/select_scalar.h"
#include "ops/elementwise/select_scalar_dma.h"

namespace {

constexpr char kLogFile[] = "select_scalar_n";

}  // namespace

template <class T, class P>
GraphStatus select_scalar_n_crt_impl(T& out, P const& pred, T const& first, Vector<T const*> const& rest) {
  float p;
  if (!trisk::select_scalar::predicate_value(pred, &p, kLogFile, "SelectScalarN.crt")) return trisk::graph_status::failure;
  const size_t inputs = rest.size() + 1;
  // The index counts data inputs from 0; negative values give 0. One past
  // the inputs (or NaN) names no input and is refused.
  if (std::isnan(p) || (p >= 0.0f && static_cast<double>(p) >= static_cast<double>(inputs))) {
    OPLOG_ERROR("SelectScalarN.crt: index %f names none of the %u data inputs",
                static_cast<double>(p), static_cast<unsigned>(inputs));
    return trisk::graph_status::failure;
  }
  const unsigned k = p > 0.0f ? static_cast<unsigned>(p) : 0u;
  T const* src = k == 0 ? &first : rest[k - 1];
  if (src == nullptr) {
    OPLOG_ERROR("SelectScalarN.crt: data input %u is missing", k);
    return trisk::graph_status::failure;
  }
  return trisk::select_scalar::copy_blocks_by_dma(out, *src, kLogFile, "SelectScalarN.crt");
}

template GraphStatus select_scalar_n_crt_impl<QUint8CroutonTensor, Predicate16Tensor>(
    QUint8CroutonTensor&, Predicate16Tensor const&, QUint8CroutonTensor const&,
    Vector<QUint8CroutonTensor const*> const&);

namespace {

template <class T>
using nway = trisk::op_impl<"q::SelectScalarN.crt", "",
                            trisk::op_class_for_t<&select_scalar_n_crt_impl<T, Predicate16Tensor>, 0x4>,
                            &trisk::register_tensor_type<Predicate16Tensor>>;
static_assert(nway<QUint8CroutonTensor>::signature.view() == "SelectScalarN.crt@cB.qH.cB*2");
static_assert(nway<QUint8CroutonTensor_TCM>::signature.view() == "SelectScalarN.crt@CB.qH.CB*2");

}  // namespace

ZP_REGISTER_OPS(nway<QUint8CroutonTensor>, nway<QUint8CroutonTensor_TCM>);

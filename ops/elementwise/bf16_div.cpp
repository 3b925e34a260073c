// Bfloat16 divide over the bfloat16 lanes of the shared engine and the
// Newton quotient of the activation routines.
#include "ops/elementwise/bf16_div.h"

#include <bit>
#include <cstdint>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "ops/common/activation_approx.h"
#include "ops/common/bf16_elementwise.h"

namespace {

constexpr char kLogFile[] = "bf16_div";
namespace ew = trisk::bf16_ew;

inline uint16_t div_lane(uint16_t a, uint16_t b) {
  return float_to_bf16_rne(std::bit_cast<uint32_t>(trisk::approx::div_f32_newton(ew::widen(a), ew::widen(b))));
}

}  // namespace

template <class T>
GraphStatus bf16_div_flat_impl(T& out, T const& a, T const& b) {
  const uint64_t n = out.total_storage_elements();
  // The count is out's: a and b are read as far, so they must hold it.
  if (a.total_storage_elements() < n || b.total_storage_elements() < n ||
      (n != 0 && (ew::flat_halves(out) == nullptr || ew::flat_halves(a) == nullptr || ew::flat_halves(b) == nullptr))) {
    OPLOG_ERROR("Div.bf16: output holds %llu elements, the inputs %llu and %llu", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(a.total_storage_elements()),
                static_cast<unsigned long long>(b.total_storage_elements()));
    return trisk::fp16_walk::kTileRefused;
  }
  uint16_t* po = ew::flat_halves(out);
  uint16_t const* pa = ew::flat_halves(a);
  uint16_t const* pb = ew::flat_halves(b);
  // Lane by lane to element n - 1 (the loop vectorizes); nothing past it.
  for (uint64_t i = 0; i < n; ++i) po[i] = div_lane(pa[i], pb[i]);
  return 0;
}

template <class T>
GraphStatus bf16_div_crouton_impl(T& out, T const& a, T const& b) {
  const unsigned n = out.blocktab_len();
  if (n == 0) return 0;
  // Block i of each operand is read for block i of out: all must have it.
  if (a.blocktab_len() < n || b.blocktab_len() < n || has_null_block(out) || has_null_block(a) || has_null_block(b)) {
    OPLOG_ERROR("Div.bf16: output has %u blocks, the inputs %u and %u", n, a.blocktab_len(), b.blocktab_len());
    return trisk::fp16_walk::kTileRefused;
  }
  auto* const* po = reinterpret_cast<uint16_t* const*>(out.storage_word());
  auto const* const* pa = reinterpret_cast<uint16_t const* const*>(a.storage_word());
  auto const* const* pb = reinterpret_cast<uint16_t const* const*>(b.storage_word());
  for (unsigned i = 0; i < n; ++i)
    for (unsigned k = 0; k < 1024; ++k) po[i][k] = div_lane(pa[i][k], pb[i][k]);
  return 0;
}

namespace {
using CE = BFloat16CroutonTensor;
using CT = BFloat16CroutonTensor_TCM;
using FE = PlainBFloat16Tensor;
using FT = PlainBFloat16Tensor_TCM;
}  // namespace

template GraphStatus bf16_div_flat_impl(FE&, FE const&, FE const&);
template GraphStatus bf16_div_flat_impl(FT&, FT const&, FT const&);
template GraphStatus bf16_div_crouton_impl(CE&, CE const&, CE const&);
template GraphStatus bf16_div_crouton_impl(CT&, CT const&, CT const&);

ZP_REGISTER_OPS(trisk::op<"q::Div.bf16", &bf16_div_flat_impl<FE>, 0x4>,
                trisk::op<"q::Div.bf16", &bf16_div_flat_impl<FT>, 0x4>,
                trisk::op<"q::Div.bf16", &bf16_div_crouton_impl<CE>, 0x4>,
                trisk::op<"q::Div.bf16", &bf16_div_crouton_impl<CT>, 0x4>);

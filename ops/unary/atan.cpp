// Arctangent of 16-bit quantized tensors through the vector kernel: a flat
// tensor as whole vectors straight on its storage plus one vector for the
// tail (only the tail's bytes stored), a crouton tensor block by block at
// the same block-table positions (by tiles when the two shapes place the
// elements differently).
#include "ops/unary/atan.h"

#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/inverse_trig.h"
#include "ops/unary/inverse_trig_op.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "atan";

}  // namespace

template <class T>
GraphStatus atan_opt(T& out, T const& in) {
  using namespace trisk::ops_int;
  if (!trisk::inverse_trig::fits(out, in, kLogFile)) return -1;
  const dims4 e = dims_of(in);
  // No elements: nothing to write, and the blocks need not be there.
  if (count_of(e) == 0) return 0;
  const trisk::inverse_trig::Quant q = trisk::inverse_trig::quant_of(out, in);
  if constexpr (T::layout::is_indirect) {
    // Block by block at the same table positions holds the same elements
    // only when both shapes place them alike; else by tiles.
    auto const *so = out.shape_ptr(), *si = in.shape_ptr();
    if (std::memcmp(so->max_dims, si->max_dims, sizeof so->max_dims) != 0 ||
        std::memcmp(so->pad, si->pad, sizeof so->pad) != 0) {
      trisk::inverse_trig::by_tiles(out, in, [&q](uint16_t* dst, uint16_t const* src, uint32_t nvec) {
        atan_u16_core(dst, src, nvec, q.s_in, 0, q.zp_in, q.inv_s_out, q.zp_out);
      });
      return 0;
    }
    const unsigned n = in.blocktab_len();
    void* const* to = out.blocktab_ptr();
    void* const* ti = in.blocktab_ptr();
    for (unsigned i = 0; i < n; ++i)
      atan_u16_core(static_cast<uint16_t*>(to[i]), static_cast<uint16_t const*>(ti[i]), 16, q.s_in, 0, q.zp_in,
                    q.inv_s_out, q.zp_out);
  } else {
    // The elements are packed by the current extents.
    const uint64_t bytes = count_of(e) * 2;
    auto* dst = static_cast<uint8_t*>(out.raw_data());
    auto const* src = static_cast<uint8_t const*>(in.storage_word());
    const uint32_t whole = static_cast<uint32_t>(bytes / 128), tail = static_cast<uint32_t>(bytes % 128);
    atan_u16_core(reinterpret_cast<uint16_t*>(dst), reinterpret_cast<uint16_t const*>(src), whole, q.s_in, 0, q.zp_in,
                  q.inv_s_out, q.zp_out);
    if (tail != 0) {
      alignas(128) uint16_t vi[64] = {}, vo[64];
      std::memcpy(vi, src + uint64_t{whole} * 128, tail);
      atan_u16_core(vo, vi, 1, q.s_in, 0, q.zp_in, q.inv_s_out, q.zp_out);
      std::memcpy(dst + uint64_t{whole} * 128, vo, tail);
    }
  }
  return 0;
}

template GraphStatus atan_opt(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus atan_opt(QUint16CroutonTensor&, QUint16CroutonTensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Atan_16", &atan_opt<QuantUint16Tensor>, 4>,
                trisk::op<"q::Atan_16", &atan_opt<QuantUint16Tensor_TCM>, 4>,
                trisk::op<"q::Atan_16", &atan_opt<QUint16CroutonTensor>, 4>,
                trisk::op<"q::Atan_16", &atan_opt<QUint16CroutonTensor_TCM>, 4>);

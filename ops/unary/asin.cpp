// Arcsine. The reference reads each element as a float and writes asinf of
// it; the 16-bit form walks tiles of up to 8 rows x 4 columns x 32 channels,
// so flat and crouton layouts share it, and writes in place when the output
// hands out its tiles.
#include "ops/unary/asin.h"

#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/inverse_trig.h"
#include "ops/unary/inverse_trig_op.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "asin";
}  // namespace

GraphStatus asin_ref_impl(Tensor& out, Tensor const& in) {
  using namespace trisk::ops_int;
  const dims4 e = dims_of(in);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:35:ElementWiseAsin reference execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]),
                 zd(e[1]), zd(e[2]), zd(e[3]));
    zeltodsp_log_fwd(11, "%s:36:ins=%p out=%p\n", kLogFile, static_cast<void const*>(&in),
                     static_cast<void const*>(&out));
  }
  out.set_dims(in);
  if (dims_of(out) != e || !storage_covers_dims(out) || !storage_covers_dims(in)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
    return -1;
  }
  for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef ri, ro;
    void const* pi = element_at(in, b, h, w, d, &ri);
    void* po = element_at(out, b, h, w, d, &ro);
    ro.write_float(po, std::asin(ri.read_float(pi)));
  });
  return 0;
}

template <class T>
GraphStatus asin_opt(T& out, T const& in) {
  // The tiles are addressed by the input's extents in both tensors.
  if (!trisk::inverse_trig::fits(out, in, kLogFile)) return -1;
  const trisk::inverse_trig::Quant q = trisk::inverse_trig::quant_of(out, in);
  trisk::inverse_trig::by_tiles(out, in, [&q](uint16_t* dst, uint16_t const* src, uint32_t nvec) {
    asin_u16_core(dst, src, nvec, q.s_in, q.zp_in, q.inv_s_out, q.zp_out);
  });
  return 0;
}

template GraphStatus asin_opt(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus asin_opt(QUint16CroutonTensor&, QUint16CroutonTensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Asin", &asin_ref_impl, 4>, trisk::op<"q::Asin_16", &asin_opt<QuantUint16Tensor>, 4>,
                trisk::op<"q::Asin_16", &asin_opt<QuantUint16Tensor_TCM>, 4>,
                trisk::op<"q::Asin_16", &asin_opt<QUint16CroutonTensor>, 4>,
                trisk::op<"q::Asin_16", &asin_opt<QUint16CroutonTensor_TCM>, 4>);

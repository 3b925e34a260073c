// 16-bit PReLU from a parameter record, tile by tile over any 16-bit layout:
// the negative side forms x a, x z_a and a z_x as wrapping unsigned products
// with a constant term instead of subtracting the offsets first.
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"
#include "ops/unary/prelu_opt.h"
#include "kernels/include/sarn_conventions.h"

namespace {

constexpr char kLogFile[] = "prelu_opt_16b";
constexpr unsigned kBroadcast = 0x80;

// Multiplies by m / 2^31 and rounds halves upward: with m = 2^30, 3 gives 2 and -3 gives -1. For
// 32-bit operands only INT32_MIN times INT32_MIN needs the saturation, as it yields 2^31.
int64_t rmul31(int64_t v, int64_t m) { return sarn::saturate<int32_t>((v * m + (int64_t{1} << 30)) >> 31); }
int32_t wrap32(uint32_t v) { return static_cast<int32_t>(v); }

// Holds 1024 16-bit elements, the unit in which the slopes are handed to the element loop.
struct alignas(128) Tile {
  uint8_t bytes[2048] = {};
};

}  // namespace

namespace trisk::prelu_opt {

uint16_t element16(Record const& r, uint16_t x, uint16_t a) {
  auto const& w = r.w;
  if (x >= w[4]) {
    // A negative w[2] becomes a huge unsigned k and so falls under k >= 32, which gives 0; the
    // mask keeps the shift itself defined. With x = 300, w[4] = 100, k = 2 and w[0] = 2^30, d is
    // 800 and the product 400, before w[5] is added.
    const uint32_t k = static_cast<uint32_t>(w[2]);
    const int32_t d = wrap32(static_cast<uint32_t>(int32_t{x} - w[4]) << (k & 31));
    return sarn::saturate<uint16_t>(sarn::saturate<int32_t>(rmul31(k >= 32 ? 0 : d, w[0]) + w[5]));
  }
  // The uint32_t operands matter: 65535 * 65535 would overflow int. When w[7] equals w[4] * w[6],
  // acc is (x - w[4]) * (a - w[6]) modulo 2^32: x = 90, a = 30, w[4] = 100, w[6] = 10 give 2700 +
  // 1000 - 3900 = -200.
  const uint32_t acc = (uint32_t{x} * a + static_cast<uint32_t>(w[7])) -
                       (uint32_t{x} * static_cast<uint32_t>(w[6]) + uint32_t{a} * static_cast<uint32_t>(w[4]));
  const int64_t neg = sarn::saturate<int32_t>(rmul31(wrap32(acc), w[1]) + w[8]);
  // neg carries three fraction bits, so w[8] counts eighths of an output code: neg = 20 means 2.5
  // and rounds to 3.
  return sarn::saturate<uint16_t>((neg + 4) >> 3);
}

}  // namespace trisk::prelu_opt

template <class TD, class TA>
int prelu_16b_opt_impl(TD& out, TD const& in, TA const& alpha, Int32Tensor const& params) {
  using namespace trisk::ops_int;
  trisk::prelu_opt::Record rec{};
  // element16 reads as far as w[8], hence the minimum of nine words.
  if (params.total_storage_elements() < 9) {
    ZP_OPINT_SMALL_STORAGE(params.total_storage_elements(), 9);
    return -1;
  }
  // With 9 to 11 stored words just nine are copied, and the zero initialisation covers the last
  // three.
  std::memcpy(rec.w, params.storage_word(), 4 * (params.total_storage_elements() < 12 ? 9 : 12));
  const dims4 e = dims_of(in), a = dims_of(alpha);
  if (!covers(dims_of(out), e) || !holds_elements(alpha) || count_of(a) == 0) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
    return -1;
  }
  // When height, width and depth are 1, alpha's first element is spread over a whole tile once,
  // and no slope tile is read per data tile.
  const bool single = a[1] == 1 && a[2] == 1 && a[3] == 1;
  Tile one;
  if (single) {
    long idx[4] = {0, 0, 0, 0};
    const uint16_t v = *alpha.element_ptr(4, idx);
    auto* p = reinterpret_cast<uint16_t*>(one.bytes);
    for (unsigned k = 0; k < 1024; ++k) p[k] = v;
  }
  Tile sa;
  const unsigned apad = depth_pad_of(alpha);
  one_input_tiles<uint16_t>(out, in, e, TileRows::eight,
                            [&](uint16_t* dst, uint16_t const* x, unsigned, TileAt const& t) {
                              // Slopes are read at the data tile's own position, with alpha's
                              // depth pad added. The returned pointer is used rather than sa,
                              // which is only handed over as a buffer.
                              auto const* s = single ? reinterpret_cast<uint16_t const*>(one.bytes)
                                                     : static_cast<uint16_t const*>(alpha.read_tile(
                                                           kBroadcast, sa.bytes, t.b, int(t.h), int(t.w), int(t.d + apad)));
                              const trisk::prelu_opt::Record r = rec;  // a local copy for the loop
                              for (unsigned k = 0; k < 1024; ++k) dst[k] = trisk::prelu_opt::element16(r, x[k], s[k]);
                            });
  return 0;
}

template int prelu_16b_opt_impl(QuantUint16Tensor&, QuantUint16Tensor const&, QuantUint16Tensor const&,
                                Int32Tensor const&);
template int prelu_16b_opt_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, QUint16CroutonTensor const&,
                                Int32Tensor const&);
template int prelu_16b_opt_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, QuantUint16Tensor const&,
                                Int32Tensor const&);

// QuantUint16Tensor data is registered only with slopes of the same type, while crouton data takes
// crouton or QuantUint16Tensor slopes.
ZP_REGISTER_OPS(
    trisk::op<"q::prelu.opt", &prelu_16b_opt_impl<QuantUint16Tensor, QuantUint16Tensor>>,
    trisk::op<"q::prelu.opt", &prelu_16b_opt_impl<QUint16CroutonTensor, QUint16CroutonTensor>>,
    trisk::op<"q::prelu.opt", &prelu_16b_opt_impl<QUint16CroutonTensor, QUint16CroutonTensor_TCM>>,
    trisk::op<"q::prelu.opt", &prelu_16b_opt_impl<QUint16CroutonTensor_TCM, QUint16CroutonTensor>>,
    trisk::op<"q::prelu.opt", &prelu_16b_opt_impl<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM>>,
    trisk::op<"q::prelu.opt", &prelu_16b_opt_impl<QUint16CroutonTensor, QuantUint16Tensor>>,
    trisk::op<"q::prelu.opt", &prelu_16b_opt_impl<QUint16CroutonTensor_TCM, QuantUint16Tensor>>);

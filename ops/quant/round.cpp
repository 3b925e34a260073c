// Round16: both scales split into a 23-bit mantissa and a power of two; the
// element's real value is formed with F fraction bits, rounded half to even
// (also below zero) and multiplied by the output's inverse step. Tiles of up
// to 8 rows go through the tile interface, so every layout shares the body.
#include "ops/quant/round.h"

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/quant/ceil.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"
#include "kernels/include/sarn_conventions.h"

namespace {

constexpr char kLogFile[] = "round";


}  // namespace

namespace trisk::round16 {

Params make_params(int32_t off_in, float step_in, int32_t off_out, float inv_step_out) {
  const auto si = trisk::ceil_fixed::split_step(step_in), so = trisk::ceil_fixed::split_step(inv_step_out);
  Params p{};
  p.off_in = off_in;
  p.off_out = off_out;
  p.M_in = si.M;
  p.E_in = si.e;
  p.M_out = so.M;
  p.E_out = so.e;
  p.G = p.E_in >= 0 ? (8 - p.E_in > 0 ? 8 - p.E_in : 0) : 8;
  p.F = 14 - p.E_in - p.G;
  // Outside the steps the scheme is made for (F beyond the lane), the mask
  // keeps every bit and the half lies above any value.
  p.mask = p.F + 1 >= 63 ? -1 : p.F + 1 <= 0 ? 0 : (int64_t{1} << (p.F + 1)) - 1;
  p.half = p.F >= 63 ? INT64_MAX : p.F >= 1 ? int64_t{1} << (p.F - 1) : 0;
  p.L_out = p.E_out > 0 ? p.E_out : 0;
  p.R_out = p.E_out < 0 ? -p.E_out : 0;
  return p;
}

namespace {

int32_t clamp_count(int32_t v) { return v < 0 ? 0 : v > 62 ? 62 : v; }

// The per-element steps with the set-up's shift counts fixed once, each kept
// inside the 64-bit lane (a count past 62 gives the same bits as 62 there).
struct Rounder {
  int64_t mask, half;
  int32_t M_in, M_out, off_in, off_out, g1, f1, L, R;
  bool g, f, wide;
  explicit Rounder(Params const& p)
      : mask(p.mask), half(p.half), M_in(p.M_in), M_out(p.M_out), off_in(p.off_in), off_out(p.off_out),
        g1(clamp_count(p.G - 1)), f1(clamp_count(p.F - 1)), L(p.L_out), R(clamp_count(p.R_out)), g(p.G > 0),
        f(p.F >= 1), wide(p.L_out >= 32) {}
  uint16_t operator()(uint16_t x) const {
    // 1: (x - off) 2^14 times M 2^8, the high part: (x - off) M / 2^9.
    // 32 x 32-bit operands: one widening multiply.
    int64_t v = (int64_t{static_cast<int32_t>(x - off_in)} * M_in) >> 9;
    // 2: down to F fraction bits, halves up.
    if (g) v = ((v >> g1) + 1) >> 1;
    // 3: to an integer, halves to even.
    int64_t n = v;
    if (f) n = (((v >> f1) + 1) >> 1) - ((v & mask) == half ? 1 : 0);
    // 4: times the output's inverse step. A left shift that leaves 32 bits
    // saturates rather than wrapping to the other sign.
    const int32_t nl = wide ? (n > 0 ? INT32_MAX : n < 0 ? INT32_MIN : 0) : sarn::saturate<int32_t>(n * (int64_t{1} << L));
    const int32_t prod = sarn::saturate<int32_t>((int64_t{nl} * M_out) >> 23);
    const int32_t r = prod >> (R > 31 ? 31 : R);
    // 5: plus the output offset.
    const int32_t q = sarn::saturate<int32_t>(int64_t{r} + off_out);
    return static_cast<uint16_t>(q < 0 ? 0 : q > 65535 ? 65535 : q);
  }
};

}  // namespace

uint16_t element(Params const& p, uint16_t x) { return Rounder(p)(x); }

}  // namespace trisk::round16

template <class T>
GraphStatus round_impl(T& out, T const& in) {
  using namespace trisk::ops_int;
  const dims4 e = dims_of(in), o = dims_of(out);
  if (!covers(o, e)) {
    ZP_OPINT_SMALL_OUTPUT(o, e);
    return -1;
  }
  if (e[0] == 0 || e[1] == 0) return 0;
  const auto p = trisk::round16::make_params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                             out.interface_scale_recip());
  const trisk::round16::Rounder f(p);
  if constexpr (!T::layout::is_indirect) {
    // Flat tensors of one shape: the tiles would only regroup contiguous
    // elements, so the walk goes straight over the storage.
    if (o == e && storage_covers_dims(in) && storage_covers_dims(out)) {
      auto const* src = static_cast<uint16_t const*>(in.storage_word());
      auto* dst = static_cast<uint16_t*>(out.raw_data());
      const uint64_t n = count_of(e);
      for (uint64_t k = 0; k < n; ++k) dst[k] = f(src[k]);
      return 0;
    }
  }
  trisk::ops_int::one_input_tiles<uint16_t>(out, in, e, trisk::ops_int::TileRows::min_height,
                                            [&f](uint16_t* dst, uint16_t const* src, unsigned n) {
                                              for (unsigned k = 0; k < n; ++k) dst[k] = f(src[k]);
                                            });
  return 0;
}

template GraphStatus round_impl(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus round_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Round16", &round_impl<QuantUint16Tensor>>,
                trisk::op<"q::Round16", &round_impl<QuantUint16Tensor_TCM>>,
                trisk::op<"q::Round16", &round_impl<QUint16CroutonTensor>>,
                trisk::op<"q::Round16", &round_impl<QUint16CroutonTensor_TCM>>);

// 8-bit PReLU from a twelve-word parameter record, in integers only: plain
// mode multiplies by two Q31 multipliers with the 8-bit slope folded into the
// negative side, scaled mode takes prescaled signed 16-bit slopes as Q15
// multipliers. Crouton data with one slope vector per channel goes to the
// block kernels; every other case walks tiles, pairing input, slope and
// output element by element.
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/quant_activation.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"
#include "ops/unary/prelu_opt.h"
#include "ops/common/value_tensor.h"

namespace {

// Each output byte comes from a pure element function fed by a record of twelve integers:
// plain_element for 8-bit slopes, scaled_element for 16-bit ones in the form prescale_element
// makes. prelu_opt_impl copies the record, offers the call to try_kernel and walks tiles when that
// declines. try_kernel hands words of the same record to the block kernels, partly packed, so a
// word's meaning has to change in the element functions and in the packing together. The
// registered templates just fix the mode and fold the memory classes into one body.
constexpr char kLogFile[] = "prelu_opt";

int64_t clampi(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// Multiplies by m / 2^31 with halves rounded up: for m = 2^30, v = 101 gives 51 and v = -101 gives
// -50.
int64_t rmul31(int64_t v, int64_t m) { return sarn::saturate<int32_t>((v * m + (int64_t{1} << 30)) >> 31); }
// v << k in 32 bits, wrapping; counts from 32 up (and negative ones) clear it.
int32_t shl32(int64_t v, int32_t k) {
  // The casts to unsigned make the wrap well defined and turn a negative count into a large one.
  const uint32_t u = static_cast<uint32_t>(k);
  return u >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)) << u);
}
// Divides by 2^s with halves rounded up, so v = -3 and s = 1 give -1. Zero needs its own case
// because u - 1 would wrap; counts from 63 up, negative ones included, leave 0 or -1 by sign.
int64_t round_shift(int64_t v, int32_t s) {
  const uint32_t u = static_cast<uint32_t>(s);
  return u == 0 ? v : u >= 63 ? (v < 0 ? -1 : 0) : (v + (int64_t{1} << (u - 1))) >> u;
}

// Scratch for one tile: 8 x 8 x 32 bytes or 8 x 4 x 32 slopes of 16 bits, 2048 bytes either way.
struct alignas(128) Tile {
  uint8_t bytes[2048] = {};
};

}  // namespace

namespace trisk::prelu_opt {

// w[4], w[5] and w[6] act as the offsets of input, output and slope. With w[4] = 128, w[5] = 100,
// no shifts and both multipliers at 2^30 (one half), q = 138 gives 10 / 2 + 100 = 105, and q = 118
// with a - w[6] = 20 gives -200 / 2 + 100 = 0.
uint8_t plain_element(Record const& r, uint8_t q, uint8_t a) {
  auto const& w = r.w;
  const int16_t d = static_cast<int16_t>(q - w[4]);
  int64_t v;
  if (q >= w[4]) {
    // A Q31 multiplier stays below 1, so the left shift ahead of it is what allows a larger ratio
    // of steps.
    v = sarn::saturate<int32_t>(rmul31(shl32(d, w[2]), w[0]) + w[5]);
  } else {
    const int16_t da = static_cast<int16_t>(a - w[6]);
    // Both differences are multiplied before scaling, so w[1] has to cover the slope's step as
    // well, and the product is rounded once.
    v = sarn::saturate<int32_t>(rmul31(shl32(int32_t{d} * da, w[3]), w[1]) + w[5]);
  }
  return static_cast<uint8_t>(clampi(sarn::saturate<int16_t>(v), 0, 255));
}

// Works with seven extra bits, and 255 · 128 = 32640 still fits in 16. For a difference of -10 and
// A = 16384 (one half in Q15), v = -1280 and side = -640; with w[5] = 100 and w[10] = 7, u = 12160
// and the result is 95.
uint8_t scaled_element(Record const& r, uint8_t q, int16_t A) {
  auto const& w = r.w;
  const int16_t v = static_cast<int16_t>(q * 128 - w[4] * 128);
  // Just the low 16 bits of w[8] count, read as a signed Q15 multiplier like A.
  const int64_t m = q >= w[4] ? int64_t{static_cast<int16_t>(w[8])} : int64_t{A};
  const int64_t side = sarn::saturate<int16_t>((2 * int64_t{v} * m + 32768) >> 16);
  // The output offset is raised by w[10] bits to line up with side; the final shift takes those
  // bits off again with rounding.
  const int64_t u = sarn::saturate<int16_t>(side + shl32(w[5], w[10]));
  return static_cast<uint8_t>(clampi(round_shift(u, w[10]), 0, 255));
}

// Turns a slope code into a 16-bit multiplier: its real value becomes a rounded Q15 number A0, is
// multiplied by w[9] and shifted into range. A real slope of 0.25 with w[11] = 0 gives A0 = 8192;
// w[9] = 16384 and s7 = 15 then give 4096.
int16_t prescale_element(Record const& r, uint8_t q, int32_t offset, float step) {
  auto const& w = r.w;
  // Builds 2^-w[11] by lowering the exponent field of 1.0f: w[11] = 2 gives 0x3E800000, which is
  // 0.25.
  const uint32_t e = (0x3F800000u - (static_cast<uint32_t>(w[11]) << 23)) & 0x7FFFFFFFu;
  const float a = step * static_cast<float>(int32_t{q} - offset) * std::bit_cast<float>(e) * 32768.0f;
  // Adding a half with the value's own sign makes the truncating cast below round halves away from
  // zero.
  const float t0 = a + std::copysign(0.5f, a);
  const int32_t A0 = !(t0 == t0) ? 0 : t0 >= 32767.0f ? 32767 : t0 <= -32768.0f ? -32768 : static_cast<int32_t>(t0);
  // Multiplied as unsigned so that an overflow wraps instead of being undefined.
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(A0) * static_cast<uint32_t>(w[9]));
  // Sign-extends the low seven bits to -64..63, so 127 becomes -1. A positive count shifts right,
  // a negative one left.
  const int32_t s7 = (((w[7] + 15 - (w[2] + w[11])) & 0x7F) ^ 0x40) - 0x40;
  // The unsigned subtraction also holds for the most negative int32, whose signed negation would
  // overflow.
  const uint32_t mag = t < 0 ? 0u - static_cast<uint32_t>(t) : static_cast<uint32_t>(t);
  // Counts of 32 and more in either direction match neither test, so the result stays 0.
  uint32_t m = 0;
  if (s7 >= 0 && s7 < 32) m = mag >> s7;
  if (s7 < 0 && s7 > -32) m = mag << -s7;
  // The clip to 32767 makes the complement end at -32768. A negative t with mc = 100 returns -101,
  // and t = 0 returns -1.
  const int32_t mc = m > 32767u ? 32767 : static_cast<int32_t>(m);
  // Kept as the record's producer expects it: the complement for t <= 0.
  return static_cast<int16_t>(t > 0 ? mc : ~mc);
}

}  // namespace trisk::prelu_opt

namespace {

using namespace trisk::ops_int;

// The kernels' path: crouton data whose blocks line up, one slope vector per
// channel in flat storage. False when the call must walk tiles.
template <class TD, class TA>
bool try_kernel(TD& out, TD const& in, TA const& alpha, trisk::prelu_opt::Record const& rec, bool scaled) {
  // Data without a block table and slopes with one are ruled out at compile time, so the other
  // branch may use blocktab_ptr and read alpha as one run.
  if constexpr (!TD::layout::is_indirect || TA::layout::is_indirect) {
    return false;
  } else {
    const CroutonGrid<TD> gi(in);
    const unsigned nb = in.blocktab_len();
    const dims4 a = dims_of(alpha);
    const unsigned D = dims_of(out)[3], chunks = (D + 31) / 32;
    if (nb != out.blocktab_len() || !gi.starts_at_block_origin() || a[1] != 1 || a[2] != 1) return false;
    // The kernels read 32 slopes per chunk from the start: a slope per channel.
    constexpr unsigned kMaxChunks = 64;
    // Requiring a[3] >= D means a single slope shared by several channels goes to the tile walk,
    // which can broadcast it.
    if (chunks == 0 || a[0] != 1 || a[3] < D || chunks > kMaxChunks || !storage_covers_dims(alpha)) return false;
    for (unsigned i = 0; i < nb; ++i)
      if (in.blocktab_ptr()[i] == nullptr || out.blocktab_ptr()[i] == nullptr) return false;
    using E = typename TA::element_type;
    alignas(128) E slopes[32 * kMaxChunks] = {};
    E const* sp = static_cast<E const*>(alpha.storage_word());
    // Short storage is copied into the zero-filled buffer: 40 channels make two chunks, so 40
    // slopes are followed by 24 zeros.
    if (alpha.total_storage_elements() < 32 * chunks) {
      std::memcpy(slopes, sp, sizeof(E) * D);
      sp = slopes;
    }
    auto const& w = rec.w;
    // For w[4] = 128, w[6] = 3 and w[5] = 100 the word is 0x00640380. The masks keep the two low
    // bytes from spilling into their neighbours.
    const uint32_t packed = static_cast<uint32_t>(w[4] & 0xFF) | static_cast<uint32_t>(w[6] & 0xFF) << 8 |
                            static_cast<uint32_t>(w[5]) << 16;
    auto const* o = reinterpret_cast<uint8_t* const*>(out.blocktab_ptr());
    auto const* const* i = reinterpret_cast<uint8_t const* const*>(in.blocktab_ptr());
    const int32_t per_chunk = static_cast<int32_t>(nb / chunks);
    // Slope width and mode have to agree; on a mismatch nothing has been written yet and the
    // caller goes on to the tile walk.
    if constexpr (sizeof(E) == 2) {
      if (!scaled) return false;
      sarn_prelu_u8_scaled(o, i, reinterpret_cast<int16_t const*>(sp), per_chunk, static_cast<int32_t>(chunks), packed,
                           w[8], w[10]);
    } else {
      if (scaled) return false;
      // w[3] is masked so that a negative count cannot overwrite the half that holds w[2].
      const uint32_t shifts = static_cast<uint32_t>(w[2]) << 16 | (static_cast<uint32_t>(w[3]) & 0xFFFF);
      // The multiplier of the negative side, w[1], is passed ahead of w[0].
      sarn_prelu_u8(o, i, reinterpret_cast<uint8_t const*>(sp), per_chunk, static_cast<int32_t>(chunks), packed, w[1],
                    w[0], shifts);
    }
    return true;
  }
}

}  // namespace

// Returns -1 for a record shorter than twelve words. The emptiness checks follow try_kernel, which
// makes its own; the tile walk broadcasts, so it needs at least one element in the input and in
// the slopes.
template <class TD, class TA>
int prelu_opt_impl(TD& out, TD const& in, TA const& alpha, Int32Tensor const& params, bool scaled) {
  trisk::prelu_opt::Record rec{};
  if (params.total_storage_elements() < 12) {
    ZP_OPINT_SMALL_STORAGE(params.total_storage_elements(), 12);
    return -1;
  }
  std::memcpy(rec.w, params.storage_word(), sizeof(rec.w));
  if (try_kernel(out, in, alpha, rec, scaled)) return 0;
  const dims4 o = dims_of(out);
  if (!holds_elements(in) || count_of(dims_of(in)) == 0 || !holds_elements(alpha) || count_of(dims_of(alpha)) == 0) {
    ZP_OPINT_SMALL_OUTPUT(o, dims_of(in));
    return -1;
  }
  using E = typename TA::element_type;
  Tile sa[2];
  const unsigned apad = depth_pad_of(alpha);
  // 8-column tiles of the 8-bit data, the input spread over the output; a
  // 16-bit slope tile holds 4 columns, so a scaled tile pairs with the slope
  // tiles at w0 and w0 + 4.
  one_input_tiles<uint8_t>(
      out, in, o, TileRows::eight,
      [&](uint8_t* dst, uint8_t const* x, unsigned, TileAt const& t) {
        // s1 starts out as s0, which serves 8-bit slopes and tiles with four columns or fewer
        // left.
        void const* s0 = alpha.read_tile(kTileBroadcast, sa[0].bytes, t.b, int(t.h), int(t.w), int(t.d + apad));
        void const* s1 = s0;
        if constexpr (sizeof(E) == 2) {
          // The second slope tile is read only where the output reaches it: a width of 12 reads
          // two at w = 0 and one at w = 8.
          if (t.w + 4 < o[2])
            s1 = alpha.read_tile(kTileBroadcast, sa[1].bytes, t.b, int(t.h), int(t.w + 4), int(t.d + apad));
        }
        for (unsigned r = 0; r < 8; ++r)
          for (unsigned c = 0; c < 8; ++c)
            for (unsigned k = 0; k < 32; ++k) {
              // One offset serves x, dst and 8-bit slopes, because their tiles share a layout.
              const unsigned at = sarn::crouton_byte_offset(1, r, c, k);
              if constexpr (sizeof(E) == 2) {
                // Column 6, for instance, takes its slope from the second tile at column 2.
                int16_t A;
                std::memcpy(&A, static_cast<uint8_t const*>(c < 4 ? s0 : s1) + sarn::crouton_byte_offset(2, r, c % 4, k), 2);
                dst[at] = scaled ? trisk::prelu_opt::scaled_element(rec, x[at], A) : 0;
              } else {
                dst[at] = trisk::prelu_opt::plain_element(rec, x[at], static_cast<uint8_t const*>(s0)[at]);
              }
            }
      },
      nullptr, kTileBroadcast);
  return 0;
}

// Fixes the mode for 8-bit slopes; the registered wrapper below calls it with value types.
template <class TD, class TA>
int prelu_opt_plain_v(TD& out, TD const& in, TA const& alpha, Int32Tensor const& params) {
  return prelu_opt_impl(out, in, alpha, params, false);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TD, class TA>
[[gnu::used]] int prelu_opt_plain(TD& out, TD const& in, TA const& alpha, Int32Tensor const& params) {
  return prelu_opt_plain_v<trisk::value_tensor_t<TD>, trisk::value_tensor_t<TA>>(out, in, alpha, params);
}
template <class TD, class TA>
int prelu_opt_scaled_v(TD& out, TD const& in, TA const& alpha, Int32Tensor const& params) {
  return prelu_opt_impl(out, in, alpha, params, true);
}
template <class TD, class TA>
[[gnu::used]] int prelu_opt_scaled(TD& out, TD const& in, TA const& alpha, Int32Tensor const& params) {
  return prelu_opt_scaled_v<trisk::value_tensor_t<TD>, trisk::value_tensor_t<TA>>(out, in, alpha, params);
}

// Stores raw multipliers: alpha's scale and offset are folded in by prescale_element, and the
// output's own are not consulted. The record needs the same twelve words as in prelu_opt_impl.
template <class TO, class TI>
int prescale_alpha_ref_v(TO& out, TI const& alpha, Int32Tensor const& params) {
  trisk::prelu_opt::Record rec{};
  if (params.total_storage_elements() < 12) {
    ZP_OPINT_SMALL_STORAGE(params.total_storage_elements(), 12);
    return -1;
  }
  std::memcpy(rec.w, params.storage_word(), sizeof(rec.w));
  const dims4 e = dims_of(alpha);
  if (!covers(dims_of(out), e) || !storage_covers_dims(alpha) || !storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
    return -1;
  }
  const float s = alpha.interface_scale();
  const int32_t z = alpha.interface_offset();
  for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    *out.element_ptr(4, idx) = trisk::prelu_opt::prescale_element(rec, *alpha.element_ptr(4, idx), z, s);
  });
  return 0;
}
template <class TO, class TI>
[[gnu::used]] int prescale_alpha_ref(TO& out, TI const& alpha, Int32Tensor const& params) {
  return prescale_alpha_ref_v<trisk::value_tensor_t<TO>, trisk::value_tensor_t<TI>>(out, alpha, params);
}

// Three layout pairings exist for each slope width: flat with flat, crouton with crouton, and
// crouton data with flat slopes.
template int prelu_opt_impl(QuantUint8Tensor&, QuantUint8Tensor const&, QuantUint8Tensor const&, Int32Tensor const&,
                            bool);
template int prelu_opt_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, QUint8CroutonTensor const&,
                            Int32Tensor const&, bool);
template int prelu_opt_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, QuantUint8Tensor const&,
                            Int32Tensor const&, bool);
template int prelu_opt_impl(QuantUint8Tensor&, QuantUint8Tensor const&, QuantInt16Tensor const&, Int32Tensor const&,
                            bool);
template int prelu_opt_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, QInt16CroutonTensor const&,
                            Int32Tensor const&, bool);
template int prelu_opt_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, QuantInt16Tensor const&,
                            Int32Tensor const&, bool);
template int prescale_alpha_ref(QuantInt16Tensor&, QuantUint8Tensor const&, Int32Tensor const&);
template int prescale_alpha_ref(QInt16CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&);

using FB = QuantUint8Tensor;
using FBt = QuantUint8Tensor_TCM;
using CB = QUint8CroutonTensor;
using CBt = QUint8CroutonTensor_TCM;
using Fh = QuantInt16Tensor;
using Fht = QuantInt16Tensor_TCM;
using Ch = QInt16CroutonTensor;
using Cht = QInt16CroutonTensor_TCM;

// Plain entries take 8-bit slopes and scaled ones 16-bit slopes, so mode and width agree for each
// registered op. Crouton data with flat slopes is the pairing that can reach the block kernels;
// the others walk tiles.
ZP_REGISTER_OPS(trisk::op<"q::prelu.opt", &prelu_opt_plain<FB, FB>>, trisk::op<"q::prelu.opt", &prelu_opt_plain<FBt, FB>>,
                trisk::op<"q::prelu.opt", &prelu_opt_plain<FBt, FBt>>, trisk::op<"q::prelu.opt", &prelu_opt_plain<FB, FBt>>,
                trisk::op<"q::prelu.opt", &prelu_opt_plain<CB, CB>>, trisk::op<"q::prelu.opt", &prelu_opt_plain<CBt, CB>>,
                trisk::op<"q::prelu.opt", &prelu_opt_plain<CB, CBt>>, trisk::op<"q::prelu.opt", &prelu_opt_plain<CBt, CBt>>,
                trisk::op<"q::prelu.opt", &prelu_opt_plain<CBt, FB>>, trisk::op<"q::prelu.opt", &prelu_opt_plain<CB, FB>>,
                trisk::op<"q::prelu.opt.scaled", &prelu_opt_scaled<FB, Fh>>,
                trisk::op<"q::prelu.opt.scaled", &prelu_opt_scaled<FBt, Fh>>,
                trisk::op<"q::prelu.opt.scaled", &prelu_opt_scaled<FBt, Fht>>,
                trisk::op<"q::prelu.opt.scaled", &prelu_opt_scaled<FB, Fht>>,
                trisk::op<"q::prelu.opt.scaled", &prelu_opt_scaled<CB, Ch>>,
                trisk::op<"q::prelu.opt.scaled", &prelu_opt_scaled<CBt, Ch>>,
                trisk::op<"q::prelu.opt.scaled", &prelu_opt_scaled<CB, Cht>>,
                trisk::op<"q::prelu.opt.scaled", &prelu_opt_scaled<CBt, Cht>>,
                trisk::op<"q::prelu.opt.scaled", &prelu_opt_scaled<CBt, Fh>>,
                trisk::op<"q::prelu.opt.scaled", &prelu_opt_scaled<CB, Fh>>,
                trisk::op<"q::prescale_alpha_ref", &prescale_alpha_ref<Fh, FB>>,
                trisk::op<"q::prescale_alpha_ref", &prescale_alpha_ref<Ch, CB>>,
                trisk::op<"q::prescale_alpha_ref", &prescale_alpha_ref<Fht, FBt>>,
                trisk::op<"q::prescale_alpha_ref", &prescale_alpha_ref<Cht, CBt>>);

// Float16 and bfloat16 softmax over depth. Flat rows take 2^t by a cubic and
// squarings and divide by the sum; the crouton paths take 2^t from the bits
// of t and the reciprocal of the sum from a reciprocal square root.
#include "ops/softmax/softmax_16.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/softmax.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/common/op_util.h"
#include "ops/common/signature_text.h"
#include "ops/common/softmax_fast_kernels.h"

namespace {

// Computes softmax over depth for float16 and bfloat16 tensors, stored either as flat rows or as
// croutons. Each op checks beta, extents and storage first, then walks the tensor one depth row at
// a time. A row is reduced to its reference value, each difference from it becomes a power of two,
// and the powers are scaled by the reciprocal of their sum. The row kernels defined here keep the
// powers in the output between those last two steps, so they need no buffer for them. Croutons of
// depth 4 or less are built block by block in a local buffer instead.
constexpr char kLogFile[] = "softmax_16";

using trisk::ops_int::dims_of;
using trisk::ops_int::storage_covers_dims;

uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
float bfloat(uint32_t b) { return std::bit_cast<float>(b); }
// A bfloat16 is the upper half of a float, so widening is exact: 0x3F80 becomes 0x3F800000, which
// is 1.0.
float widen_bf(uint16_t h) { return bfloat(uint32_t{h} << 16); }
// Narrowing rounds, so a value that is stored and widened again has lost its lower fraction bits.
uint16_t narrow_bf(float f) { return float_to_bf16_rne(fbits(f)); }

// The reference the differences are taken from: the maximum, or for a
// negative scale the minimum, so that t = (x - ref) x scale is never positive.
// Taken from the maximum alone, beta < 0 gave positive t: powers of two that
// overflowed in the flat rows and came out as 2^-|t| in the crouton ones.
struct Extreme {
  // Has to stay declared before v, whose initializer reads it. A scale of zero or above selects
  // the maximum.
  bool low;
  float v;
  // v starts at the infinity that any finite element replaces. A row without elements would leave
  // it there, so callers deal with depth 0 first.
  explicit Extreme(float scale) : low(scale < 0.0f), v(low ? INFINITY : -INFINITY) {}
  // With a NaN x the comparison inside min and max is false, so v keeps its value.
  void take(float x) { v = low ? std::min(v, x) : std::max(v, x); }
};

// The lanes reduced pairwise over growing distances.
float lane_sum(float (&v)[32]) {
  // Distances 1, 2, 4, 8 and 16 leave the sum of all 32 lanes in every lane. Each round must read
  // the values from before it, hence the copy w. Float addition depends on order, so a plain
  // running sum could differ in the last bits. The caller's array is overwritten.
  for (unsigned s = 1; s < 32; s <<= 1) {
    float w[32];
    for (unsigned i = 0; i < 32; ++i) w[i] = v[i] + v[(i + s) % 32];
    std::memcpy(v, w, sizeof w);
  }
  return v[0];
}

// Text for the log line only. T stands for both tensor types, which holds because the ops are
// registered with equal input and output types.
template <class T>
constexpr char const* flat_sig() {
  if constexpr (T::element_size == 2 && std::is_same_v<typename T::element_type, BFloat16>)
    return trisk::ops_int::joined_text<"int softmax_bf_impl(OutTtype &, const InTtype &, const Tensor &) [OutTtype = ",
                                       trisk::ops_int::tensor_type_text<T>, ", InTtype = ",
                                       trisk::ops_int::tensor_type_text<T>, "]">();
  else
    return trisk::ops_int::joined_text<"int softmax_fp_impl(OutTtype &, const InTtype &, const Tensor &) [OutTtype = ",
                                       trisk::ops_int::tensor_type_text<T>, ", InTtype = ",
                                       trisk::ops_int::tensor_type_text<T>, "]">();
}

template <class T, bool Bf>
constexpr char const* crouton_sig() {
  if constexpr (Bf)
    return trisk::ops_int::joined_text<"int softmax_bf_crouton_impl(OutTtype &, const InTtype &, const Tensor &) "
                                       "[OutTtype = ",
                                       trisk::ops_int::tensor_type_text<T>, ", InTtype = ",
                                       trisk::ops_int::tensor_type_text<T>, "]">();
  else
    return trisk::ops_int::joined_text<"int softmax_fp_crouton_impl(OutTtype &, const InTtype &, const Tensor &) "
                                       "[OutTtype = ",
                                       trisk::ops_int::tensor_type_text<T>, ", InTtype = ",
                                       trisk::ops_int::tensor_type_text<T>, "]">();
}

// Gate for all four ops: the row loops index both tensors with the input's extents, so equal
// extents and enough storage on both sides must be settled before the first access. On success
// beta holds the first value of its tensor; on failure the reason is logged and the caller returns
// 255.
template <class Tout, class Tin>
bool same_extents(Tout const& out, Tin const& in, Tensor const& beta_t, float& beta) {
  if (!trisk::softmax_first_value(beta_t, beta)) {
    OPLOG_ERROR("softmax: beta has no element");
    return false;
  }
  const auto e = dims_of(in);
  if (dims_of(out) != e || !storage_covers_dims(in) || !storage_covers_dims(out)) {
    OPLOG_ERROR("softmax: the output's extents or a tensor's storage do not match the input's %ux%ux%ux%u", e[0],
                e[1], e[2], e[3]);
    return false;
  }
  return true;
}

}  // namespace

namespace trisk::softmax16 {

// Splits t into y x 2^k with |y| below 1, takes 2^y by the cubic and squares it k times. For t =
// -5 the exponent field is 129, so k = 3 and y = -0.625; 2^-0.625 is about 0.648, and three
// squarings give about 0.0313, or 2^-5. At t = 0 the result is exactly 1.
float pow2_poly(float t) {
  const uint32_t b = fbits(t);
  const uint32_t e = b & 0x7F800000u;
  const uint32_t k = e > (126u << 23) ? (e >> 23) - 126 : 0;
  // Only the exponent field is replaced, sign and fraction stay. Values already below 1 in
  // magnitude keep their own exponent and get no squaring.
  const float y = bfloat((b & ~0x7F800000u) | std::min(e, 126u << 23));
  float p = ((bfloat(0x3D3F7E6E) * y + bfloat(0x3E733465)) * y + bfloat(0x3F315EA3)) * y + 1.0f;
  // The cap bounds the result for large |t|: from 64 on, the excess exponent is dropped and a
  // negative t gives between 2^-64 and 2^-32. An infinite negative t reads as y = -0.5 and ends
  // near 2^-32 rather than as NaN.
  for (uint32_t i = 0; i < std::min(k, 6u); ++i) p = p * p;
  return p;
}

// For t > 0 the fraction is added to the exponent of 1.0 rather than
// subtracted: the bits alone gave 2^-|t| whatever the sign of t.
float pow2_fast(float t) {
  // fx is |t| in units of 2^-23, so a whole step of t moves the exponent field of 1.0 by one: t =
  // -1 gives 0x3F800000 - 0x800000 = 0x3F000000, which is 0.5 before the small correction c.
  const uint32_t b0 = fbits(t);
  // The lower bound treats |t| of 64 and more as if its exponent were 5, which keeps b inside the
  // finite floats. The upper bound keeps the shift valid for a 32-bit m; from 24 on, m >> s is
  // already 0.
  const int32_t s = std::clamp<int32_t>(127 - static_cast<int32_t>((b0 >> 23) & 0xFF), -5, 31);
  const uint32_t m = (b0 & 0x7FFFFF) | 0x800000;
  const int64_t fx = s >= 0 ? int64_t{m >> s} : int64_t{m} << -s;
  const bool up = !(b0 >> 31) && t > 0.0f;
  const int64_t b = up ? int64_t{0x3F800000} + fx : int64_t{0x3F800000} - fx;
  // f is the upper 16 bits of the fraction of b. Between powers of two b only follows a straight
  // line, which lies above the curve, and c pulls it down by a polynomial in f. For t = -0.5, b is
  // 0x3F400000 (0.75), f is 0x8000 and c is -720994, giving about 0.70703 where 2^-0.5 is 0.70711.
  const int64_t f = (b >> 7) & 0xFFFF;
  int64_t c = 0x1CF480 + ((f * 0x4FD) >> 7);
  c = (c * f) >> 16;
  c -= 0x26F0A0;
  c = (c * f) >> 16;
  // This last term also applies at f = 0, so t = 0 gives slightly less than 1. The normalization
  // divides by a sum of the same approximations, which absorbs most of it.
  c -= 0x272;
  return bfloat(static_cast<uint32_t>(b + c));
}

// Squaring loses the sign, which does not matter for a sum of powers of two. The reference element
// contributes about 1 to that sum, so for finite input s2 is not near zero either.
float recip_fast(float s) {
  const float s2 = s * s;
  return trisk::ops_int::rsqrt_step(s2, trisk::ops_int::rsqrt_estimate(s2, trisk::ops_int::kRsqrtMagicSoftmax));
}

}  // namespace trisk::softmax16

using trisk::softmax16::pow2_fast;
using trisk::softmax16::pow2_poly;
using trisk::softmax16::recip_fast;

// Three passes over the row: reference, powers with their sum, normalization. Each in[j] is read
// for the last time before out[j] is written, so out may be the same row as in.
void softmax_hf_flat_row(Float16* out, Float16 const* in, float beta, uint32_t d) {
  if (d == 0) return;
  // Changes the base: 2^((x - ref) x scale) equals e^(beta x (x - ref)). Subtracting ref
  // multiplies all terms by one common factor, which the division by the sum removes. With beta =
  // 0 and finite input every power is 1 and each output is 1 / d.
  const float scale = beta / bfloat(0x3F317218);
  Extreme ref(scale);
  for (uint32_t j = 0; j < d; ++j) ref.take(static_cast<float>(in[j]));
  const float mx = ref.v;
  float lanes[32] = {};
  for (uint32_t j = 0; j < d; ++j) {
    // The difference is rounded to float16 before it is scaled; leaving that out would change
    // result bits.
    const float t = static_cast<float>(Float16(static_cast<float>(in[j]) - mx)) * scale;
    const float e = pow2_poly(t);
    out[j] = Float16(e);
    // The sum takes the unrounded power while out[j] holds the rounded one. Spreading by j % 32
    // fixes the order of additions that lane_sum completes.
    lanes[j % 32] += e;
  }
  const float r = 1.0f / lane_sum(lanes);
  for (uint32_t j = 0; j < d; ++j) out[j] = Float16(static_cast<float>(out[j]) * r);
}

void softmax_bf_flat_row(BFloat16* out, BFloat16 const* in, float beta, uint32_t d) {
  if (d == 0) return;
  const float scale = beta / bfloat(0x3F317218);
  Extreme ref(scale);
  for (uint32_t j = 0; j < d; ++j) ref.take(widen_bf(in[j].bits()));
  const float mx = ref.v;
  float lanes[32] = {};
  for (uint32_t j = 0; j < d; ++j) {
    // Unlike the float16 row, the difference stays in float here.
    const float t = (widen_bf(in[j].bits()) - mx) * scale;
    const float e = pow2_poly(t);
    out[j] = BFloat16::from_bits(narrow_bf(e));
    lanes[j % 32] += e;
  }
  const float r = 1.0f / lane_sum(lanes);
  // Works on the powers as narrowed in the pass before, so each output has been rounded twice.
  for (uint32_t j = 0; j < d; ++j) out[j] = BFloat16::from_bits(narrow_bf(widen_bf(out[j].bits()) * r));
}

// Handles the four columns of one block row, each as its own softmax over all depth blocks. Every
// position is read before it is overwritten, so the input and output tables may name the same
// blocks.
void softmax_bf_crouton(uint16_t* const* out_t, const uint16_t* const* in_t, float scale, int32_t d_s, int32_t v) {
  auto* const* out = reinterpret_cast<uint8_t* const*>(out_t);
  auto const* const* in = reinterpret_cast<const uint8_t* const*>(in_t);
  const uint32_t d = static_cast<uint32_t>(d_s), chunks = (d + 31) / 32;
  auto ld = [](const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return h;
  };
  auto st = [](uint8_t* p, uint16_t h) { std::memcpy(p, &h, 2); };
  for (uint32_t c = 0; c < 4; ++c) {
    // A 128-byte vector holds 32 channels of two columns as alternating halfwords, so channels of
    // one column lie 4 bytes apart. With v = 2, column 3 and channel 5 the offset is 256 + 128 + 2
    // + 20 = 406.
    const uint32_t at = 128 * static_cast<uint32_t>(v) + 128 * (c / 2) + 2 * (c % 2);
    Extreme ref(scale);
    for (uint32_t k = 0; k < chunks; ++k) {
      // For d = 40 the two chunks have 32 and 8 valid channels.
      const uint32_t valid = std::min(32u, d - 32 * k);
      for (uint32_t l = 0; l < valid; ++l) ref.take(widen_bf(ld(in[k] + at + 4 * l)));
    }
    const float mx = ref.v;
    float lanes[32] = {};
    for (uint32_t k = 0; k < chunks; ++k) {
      const uint32_t valid = std::min(32u, d - 32 * k);
      for (uint32_t l = 0; l < 32; ++l) {
        // Channels past the depth are not read from the input; they add 0 to the sum and are
        // stored as 0, so padding can't take a share.
        const float e = l < valid ? pow2_fast((widen_bf(ld(in[k] + at + 4 * l)) - mx) * scale) : 0.0f;
        lanes[l] += e;
        st(out[k] + at + 4 * l, narrow_bf(e));
      }
    }
    const float r = recip_fast(lane_sum(lanes));
    for (uint32_t k = 0; k < chunks; ++k)
      for (uint32_t l = 0; l < 32; ++l) st(out[k] + at + 4 * l, narrow_bf(widen_bf(ld(out[k] + at + 4 * l)) * r));
  }
}

namespace {

// Depth of at most 4: the positions of one block column pair at a time, the
// first four channels of each; every stored vector holds the D channels of its
// two columns and zeros.
template <bool Bf, class Tout, class Tin>
void small_depth(Tout& out, Tin const& in, float scale, uint32_t d) {
  // Walks the padded extents, so padding rows and columns go through the same arithmetic as valid
  // ones.
  const trisk::ops_int::CroutonGrid<Tout> go(out);
  const trisk::ops_int::CroutonGrid<Tin> gi(in);
  // The blocks both tables hold (their padded extents may differ).
  const uint32_t nb = std::min(go.max_dims[0], gi.max_dims[0]), nh = std::min(go.max_dims[1], gi.max_dims[1]) / 8,
                 nw = std::min(go.max_dims[2], gi.max_dims[2]) / 4;
  for (uint32_t b = 0; b < nb; ++b)
    for (uint32_t hb = 0; hb < nh; ++hb)
      for (uint32_t wb = 0; wb < nw; ++wb) {
        auto const* src = static_cast<const uint8_t*>(*gi.entry_padded(b, 8 * hb, 4 * wb, 0));
        // The result is gathered here and copied out whole, which zeroes the channels from d to 31
        // and lets source and destination be the same block.
        uint8_t res[2048] = {};
        for (uint32_t r = 0; r < 8; ++r)
          for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t at = 256 * r + 128 * (c / 2) + 2 * (c % 2);
            float x[4], t[4], e[4];
            Extreme ref(scale);
            for (uint32_t k = 0; k < d; ++k) {
              uint16_t h;
              std::memcpy(&h, src + at + 4 * k, 2);
              x[k] = Bf ? widen_bf(h) : static_cast<float>(Float16::from_bits(h));
              ref.take(x[k]);
            }
            const float mx = ref.v;
            float sum = 0.0f;
            for (uint32_t k = 0; k < d; ++k) {
              // Float16 rounds the difference first, as in the flat row. The powers themselves
              // stay in float until the final product, so only y is rounded to 16 bits.
              t[k] = (Bf ? x[k] - mx : static_cast<float>(Float16(x[k] - mx))) * scale;
              e[k] = pow2_fast(t[k]);
              sum += e[k];
            }
            const float rc = recip_fast(sum);
            for (uint32_t k = 0; k < d; ++k) {
              const float y = e[k] * rc;
              const uint16_t h = Bf ? narrow_bf(y) : Float16(y).bits();
              std::memcpy(res + at + 4 * k, &h, 2);
            }
          }
        std::memcpy(*go.entry_padded(b, 8 * hb, 4 * wb, 0), res, sizeof res);
        // Further depth blocks of a padded depth hold no channels.
        for (uint32_t k = 1; k < go.depth_blocks; ++k) std::memset(*go.entry_padded(b, 8 * hb, 4 * wb, 32 * k), 0, 2048);
      }
}

// Shared body of both crouton ops. Failed checks return 255 before anything is written, and an
// empty tensor succeeds without touching the tables.
template <bool Bf, class Tout, class Tin>
GraphStatus crouton_softmax(Tout& out, Tin const& in, Tensor const& beta_t) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:220:crouton softmax (%s)\n", kLogFile, crouton_sig<Tin, Bf>());
  float beta = 0.0f;
  if (!same_extents(out, in, beta_t, beta)) return 255;
  const trisk::ops_int::CroutonGrid<Tout> go(out);
  const trisk::ops_int::CroutonGrid<Tin> gi(in);
  // The loops below step from block to block starting at index 0 and address rows from the start
  // of each block, which an offset inside a block would break.
  if (!go.starts_at_block_origin() || !gi.starts_at_block_origin()) {
    OPLOG_ERROR("softmax: a crouton does not start at a block origin");
    return 255;
  }
  // The same change of base as in the flat rows, but by multiplication, so the two scales may
  // differ in the last bit.
  const float scale = beta * bfloat(0x3FB8AA3B);
  const auto e = dims_of(in);
  if (e[0] == 0 || e[1] == 0 || e[2] == 0 || e[3] == 0) return 0;
  if (e[3] <= 4) {
    if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:231:fast d<=4 softmax (%s)\n", kLogFile, crouton_sig<Tin, Bf>());
    small_depth<Bf>(out, in, scale, e[3]);
    return 0;
  }
  const uint32_t chunks = (e[3] + 31) / 32;
  // Both stay empty unless a float16 input meets a negative scale. neg_tab points into neg, so neg
  // must get its full size first and must not grow afterwards.
  std::vector<uint8_t> neg;
  std::vector<uint16_t*> neg_tab;
  if (!Bf && scale < 0.0f) {
    // The float16 kernel takes the maximum and 2^-|t|: with beta < 0 it runs
    // on -x with -beta, which is the same softmax.
    neg.resize(2048 * chunks);
    for (uint32_t k = 0; k < chunks; ++k) neg_tab.push_back(reinterpret_cast<uint16_t*>(neg.data() + 2048 * k));
  }
  for (uint32_t b = 0; b < e[0]; ++b) {
    trisk::ops_int::prefetch_entries(gi.entry(b, 0, 0, 0), gi.per_batch);
    trisk::ops_int::prefetch_entries(go.entry(b, 0, 0, 0), go.per_batch);
    for (uint32_t h = 0; h < e[1]; h += 8)
      for (uint32_t w = 0; w < e[2]; w += 4) {
        // The kernels index these tables by depth block, so the entries of one position must
        // follow each other directly.
        auto* const* ot = reinterpret_cast<uint16_t* const*>(go.entry(b, h, w, 0));
        auto const* const* it = reinterpret_cast<const uint16_t* const*>(gi.entry(b, h, w, 0));
        // With e[1] = 10 the second block has 2 rows, and its other six are left unwritten.
        // Columns are not clipped: a kernel call covers all four.
        const uint32_t rows = std::min(8u, e[1] - h);
        for (uint32_t r = 0; r < rows; ++r) {
          if constexpr (Bf) {
            softmax_bf_crouton(ot, it, scale, static_cast<int32_t>(e[3]), static_cast<int32_t>(2 * r));
          } else if (scale < 0.0f) {
            for (uint32_t k = 0; k < chunks; ++k) {
              // One row is 256 bytes, or 128 halfwords, the same as vectors 2r and 2r + 1. Only
              // the row about to be used is refreshed, since the buffer is shared by all blocks.
              // Flipping the top bit negates exactly.
              auto const* s = reinterpret_cast<const uint16_t*>(it[k]) + 128 * r;
              for (uint32_t i = 0; i < 128; ++i) neg_tab[k][128 * r + i] = s[i] ^ 0x8000;
            }
            softmax_hf_crouton(ot, neg_tab.data(), -scale, static_cast<int32_t>(e[3]), static_cast<int32_t>(2 * r));
          } else {
            softmax_hf_crouton(ot, it, scale, static_cast<int32_t>(e[3]), static_cast<int32_t>(2 * r));
          }
        }
        // Depth blocks past the valid depth in a padded record are written as
        // zero rather than walked as channels.
        for (uint32_t k = chunks; k < go.depth_blocks; ++k)
          for (uint32_t r = 0; r < rows; ++r) std::memset(reinterpret_cast<uint8_t*>(ot[k]) + 256 * r, 0, 256);
      }
  }
  return 0;
}

}  // namespace

template <class OutTtype, class InTtype>
GraphStatus softmax_fp_impl(OutTtype& out, InTtype const& in, Tensor const& beta_t) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:140:fast softmax (%s)\n", kLogFile, flat_sig<InTtype>());
  float beta = 0.0f;
  if (!same_extents(out, in, beta_t, beta)) return 255;
  const auto e = dims_of(in);
  // Widened before multiplying, so the row count can't wrap at 32 bits. Rows lie back to back, row
  // r starting at element r x e[3].
  const uint64_t rows = uint64_t{e[0]} * e[1] * e[2];
  auto* y = static_cast<Float16*>(out.raw_data());
  auto const* x = static_cast<Float16 const*>(const_cast<InTtype&>(in).raw_data());
  for (uint64_t r = 0; r < rows; ++r) softmax_hf_flat_row(y + r * e[3], x + r * e[3], beta, e[3]);
  return 0;
}

template <class OutTtype, class InTtype>
GraphStatus softmax_bf_impl(OutTtype& out, InTtype const& in, Tensor const& beta_t) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:160:fast softmax (%s)\n", kLogFile, flat_sig<InTtype>());
  float beta = 0.0f;
  if (!same_extents(out, in, beta_t, beta)) return 255;
  const auto e = dims_of(in);
  const uint64_t rows = uint64_t{e[0]} * e[1] * e[2];
  auto* y = static_cast<BFloat16*>(out.raw_data());
  auto const* x = static_cast<BFloat16 const*>(const_cast<InTtype&>(in).raw_data());
  for (uint64_t r = 0; r < rows; ++r) softmax_bf_flat_row(y + r * e[3], x + r * e[3], beta, e[3]);
  return 0;
}

template <class OutTtype, class InTtype>
GraphStatus softmax_fp_crouton_impl(OutTtype& out, InTtype const& in, Tensor const& beta_t) {
  return crouton_softmax<false>(out, in, beta_t);
}

template <class OutTtype, class InTtype>
GraphStatus softmax_bf_crouton_impl(OutTtype& out, InTtype const& in, Tensor const& beta_t) {
  return crouton_softmax<true>(out, in, beta_t);
}

template GraphStatus softmax_fp_impl(PlainFloat16Tensor&, PlainFloat16Tensor const&, Tensor const&);
template GraphStatus softmax_bf_impl(PlainBFloat16Tensor&, PlainBFloat16Tensor const&, Tensor const&);
template GraphStatus softmax_fp_crouton_impl(F16CroutonTensor&, F16CroutonTensor const&, Tensor const&);
template GraphStatus softmax_bf_crouton_impl(BFloat16CroutonTensor&, BFloat16CroutonTensor const&, Tensor const&);

// Every entry pairs an input and an output of the same type, so main memory and TCM are not mixed
// within one op. The .const names exist for the flat main-memory types and run the same functions.
ZP_REGISTER_OPS(
    trisk::op<"q::Softmax", &softmax_fp_impl<PlainFloat16Tensor, PlainFloat16Tensor>, 0x400004>,
    trisk::op<"q::Softmax", &softmax_fp_impl<PlainFloat16Tensor_TCM, PlainFloat16Tensor_TCM>, 0x400004>,
    trisk::op<"q::Softmax.const", &softmax_fp_impl<PlainFloat16Tensor, PlainFloat16Tensor>, 0x400004>,
    trisk::op<"q::Softmax", &softmax_fp_crouton_impl<F16CroutonTensor, F16CroutonTensor>, 0x400004>,
    trisk::op<"q::Softmax", &softmax_fp_crouton_impl<F16CroutonTensor_TCM, F16CroutonTensor_TCM>, 0x400004>,
    trisk::op<"q::Softmax", &softmax_bf_impl<PlainBFloat16Tensor, PlainBFloat16Tensor>, 0x400004>,
    trisk::op<"q::Softmax", &softmax_bf_impl<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor_TCM>, 0x400004>,
    trisk::op<"q::Softmax.const", &softmax_bf_impl<PlainBFloat16Tensor, PlainBFloat16Tensor>, 0x400004>,
    trisk::op<"q::Softmax", &softmax_bf_crouton_impl<BFloat16CroutonTensor, BFloat16CroutonTensor>, 0x400004>,
    trisk::op<"q::Softmax", &softmax_bf_crouton_impl<BFloat16CroutonTensor_TCM, BFloat16CroutonTensor_TCM>,
              0x400004>);

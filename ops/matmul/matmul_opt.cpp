// The fully connected layer on the vector unit. Preparation ops run on
// constant data (paddings, repacked tiles, offset vectors, weight sums with
// the bias); the matmuls call the kernel row by row and write raw 32-bit or
// split 64-bit accumulators; the rescale ops requantize those. Every op checks
// in 64 bits that its tensors hold what its loops touch before writing.
#include "ops/matmul/matmul_opt.h"

#if defined(__SSE4_2__)
#include <nmmintrin.h>
#endif

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "kernels/include/im2col_matmul.h"
#include "ops/common/conv_opt_helpers.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"
#include "ops/common/placement_mixes.h"
#include "ops/common/q31_multiplier.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/requant_code.h"

namespace {

constexpr char kLogFile[] = "matmul_opt";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::q31_encode;
using trisk::ops_int::q31_scale_wrapped;
using trisk::ops_int::sat32;
using trisk::ops_int::zd;

// Storage element type of a tensor class. Its signedness and width pick the weight and output
// branches below at compile time.
template <class T>
using elem_t = typename T::element_type;

// Flat pointer to element (0, 0, 0, 0). The pointer is mutable even for a const tensor, because
// one helper serves inputs and outputs; a caller that only reads should bind it to a pointer to
// const.
template <class T>
elem_t<T>* data(T const& t) {
  // holds() measures from this same origin, so a count it accepts is a valid extent for indices
  // into this pointer.
  return reinterpret_cast<elem_t<T>*>(trisk::conv_opt::origin(t));
}

// Whether the storage holds `need` elements from element (0, 0, 0, 0); logs
// the op's refusal when not.
template <class T>
bool holds(T const& t, uint64_t need, char const* op, char const* what) {
  // The division rounds down, so a partly stored element at the end does not count as available.
  const uint64_t have = trisk::conv_opt::bytes_from_origin(t) / sizeof(elem_t<T>);
  if (need <= have) return true;
  OPLOG_ERROR("%s: %s: %llu elements, %llu needed", op, what, static_cast<unsigned long long>(have),
              static_cast<unsigned long long>(need));
  return false;
}

// Widens to size_t because the %zu conversions read a size_t from the variable arguments, and a
// plain unsigned would not match.
size_t zu(unsigned v) { return v; }

// Checked before each debug log so that the long argument lists are not built when debug logging
// is off.
bool debug_on() { return ZLOG_ENABLED(ZLOG_LEVEL_DEBUG); }

// A padding record: row i at element i * depth, [before, after].
template <class TO>
GraphStatus write_paddings(TO& out, uint32_t const (&after)[4], char const* op) {
  // The row stride of the record is the output's own depth, which may exceed 2. Elements past the
  // second in a row are left as they were.
  const uint64_t depth = dims_of(out)[3];
  // The last write lands at 3 * depth + 1, hence 3 * depth + 2 elements; a depth of 2 needs 8. A
  // depth below 2 would let one row's after value fall on the next row's before value.
  if (depth < 2 || !holds(out, 3 * depth + 2, op, "padding record")) {
    // Only the depth case is logged here, since holds() has already logged its own refusal.
    if (depth < 2) OPLOG_ERROR("%s: a padding record of depth %u cannot hold [before, after]", op, unsigned(depth));
    return 2;
  }
  auto* o = data(out);
  // The padding before is 0 in each of the four rows; data is only ever extended at its end.
  for (unsigned i = 0; i < 4; ++i) {
    o[i * depth] = 0;
    o[i * depth + 1] = static_cast<elem_t<TO>>(after[i]);
  }
  return 0;
}

// Elements to add so that n becomes a multiple of m: n = 33, m = 32 gives 64 - 33 = 31, while n =
// 32 and n = 0 give 0. The sum is formed in 64 bits so that an n near 2^32 does not wrap before
// the division.
uint32_t pad_to(uint32_t n, uint32_t m) { return static_cast<uint32_t>((uint64_t{n} + m - 1) / m * m - n); }

#if defined(__SSE4_2__)
// Four accumulators at a time: the 64-bit products of the signed lane
// multiply, made non-negative by 2^62 so the logical shift is the arithmetic
// one, clamped in 64 bits and packed. Gives the elements it did.
template <class E, bool kPre = false>
uint64_t rescale_lanes(int32_t const* x, E* o, uint64_t count, uint32_t q, int sh, int64_t add, int64_t lo, int64_t hi,
                       int64_t bias, int pre = 0) {
  const __m128i vpre = _mm_cvtsi32_si128(pre);
  const __m128i vq = _mm_set1_epi32(static_cast<int32_t>(q));
  // Adds the 2^62 lift and half of 2^sh for rounding in one step. A product of two int32 values is
  // at least -2^62 + 2^31, or so close to it, that the lifted sum is non-negative; it may pass
  // 2^63, which the logical shift still reads as unsigned.
  const __m128i up = _mm_set1_epi64x((int64_t{1} << 62) + (int64_t{1} << (sh - 1)));
  // After the shift: y + 2^(62 - sh); take that away and add the offset.
  const __m128i down = _mm_set1_epi64x((int64_t{1} << (62 - sh)) - add);
  // Limits are kept in 64-bit lanes because the clamp has to happen before the results are
  // narrowed to 32 bits.
  const __m128i vlo = _mm_set1_epi64x(lo), vhi = _mm_set1_epi64x(hi);
  const __m128i vsh = _mm_cvtsi32_si128(sh);
  // Rounds, shifts, offsets and clamps two products. With sh = 31 and p = -3 * 2^30 (that is
  // -1.5), the lifted sum is 2^62 - 2^31, the shift gives 2^31 - 1, and taking 2^31 away leaves
  // -1, the same as an arithmetic shift with rounding.
  auto lane2 = [&](__m128i p) {
    p = _mm_sub_epi64(_mm_srl_epi64(_mm_add_epi64(p, up), vsh), down);
    // Takes vlo in the lanes where vlo > p. Clamping at 64 bits matters: once the value lies
    // between lo and hi its low 32 bits carry it whole, so the merge below loses nothing.
    p = _mm_blendv_epi8(p, vlo, _mm_cmpgt_epi64(vlo, p));
    return _mm_blendv_epi8(p, vhi, _mm_cmpgt_epi64(p, vhi));
  };
  // Added after the clamp, in 32-bit lanes. For uint16 output it moves -32768..32767 to 0..65535.
  const __m128i vbias = _mm_set1_epi32(static_cast<int32_t>(bias));
  uint64_t i = 0;
  // Whole groups of eight only, so nothing is read or written past count. With count = 19 the
  // return value is 16 and the caller's scalar loop handles elements 16 to 18.
  for (; i + 8 <= count; i += 8) {
    __m128i r[2];
    for (unsigned h = 0; h < 2; ++h) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(x + i + 4 * h));
      if constexpr (kPre) v = _mm_sll_epi32(v, vpre);  // x 2^s within 32 bits
      // The multiply uses the low half of each 64-bit lane, which holds elements 0 and 2 of the
      // four loaded.
      const __m128i even = lane2(_mm_mul_epi32(v, vq));
      // Shifting each 64-bit lane right by 32 brings elements 1 and 3 into the low halves. The
      // zeros shifted in above them do no harm, as the multiply ignores the high halves and takes
      // the sign from bit 31.
      const __m128i odd = lane2(_mm_mul_epi32(_mm_srli_epi64(v, 32), vq));
      // Mask 0xCC takes the 16-bit words 2, 3, 6 and 7 from the odd results, which were moved back
      // to the high halves, so the order is 0, 1, 2, 3 again.
      r[h] = _mm_add_epi32(_mm_blend_epi16(even, _mm_slli_epi64(odd, 32), 0xCC), vbias);
    }
    // The pack must match the range the caller clamped to. Values are already within 0..255 here,
    // so neither pack saturates further, and the low-half store writes just eight bytes.
    if constexpr (std::is_same_v<E, uint8_t>) {
      const __m128i w = _mm_packus_epi32(r[0], r[1]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi16(w, w));
    } else if constexpr (std::is_same_v<E, int16_t>) {
      // The signed pack suits int16, whose values were clamped to -32768..32767 and carry no bias.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packs_epi32(r[0], r[1]));
    } else {
      // The unsigned pack is needed for uint16: after the bias, values above 32767 would saturate
      // in the signed one.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi32(r[0], r[1]));
    }
  }
  return i;
}
#else
// Without the 64-bit lane compare the scalar loop does every element.
template <class E, bool kPre = false>
uint64_t rescale_lanes(int32_t const*, E*, uint64_t, uint32_t, int, int64_t, int64_t, int64_t, int64_t, int = 0) {
  // Returning 0 means no element was done, so the callers' scalar loops start at element 0.
  return 0;
}
#endif

}  // namespace

namespace trisk::matmul_opt {

// ---- Matmuls ----------------------------------------------------------------

template <class TO, class TA, class TW, class TS>
GraphStatus matmul_qu8xqx8_32_sarn_wrapper(TO& out, TA const& act, TW const& w, TS const& ws) {
  constexpr char kOp[] = "matmul_qu8xqx8_sarn";
  const dims4 wd = dims_of(w);
  // Weights come as tiles [T, G, 32, 4], the layout repack_matmul_weights writes: 32 output rows
  // by 4 consecutive inputs, 128 elements a group.
  if (wd[2] != 32 || wd[3] != 4) {
    zeltodsp_log(0, "%s:714::ERROR:matmul_qu8xqx8_sarn_impl got invalid weight shape: [%zu,%zu,%zu,%zu]\n", kLogFile,
                 zu(wd[0]), zu(wd[1]), zu(wd[2]), zu(wd[3]));
    return 2;
  }
  const dims4 ad = dims_of(act), sd = dims_of(ws), od = dims_of(out);
  if (debug_on())
    zeltodsp_log(11,
                 "%s:721:matmul_qu8xqx8_sarn execute... a_dims=%zdx%zdx%zdx%zd b_dims=%zdx%zdx%zdx%zd "
                 "ws_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd, (%s)\n",
                 kLogFile, zd(ad[0]), zd(ad[1]), zd(ad[2]), zd(ad[3]), zd(wd[0]), zd(wd[1]), zd(32), zd(4), zd(sd[0]),
                 zd(sd[1]), zd(sd[2]), zd(sd[3]), zd(od[0]), zd(od[1]), zd(od[2]), zd(od[3]), __PRETTY_FUNCTION__);
  // T counts tiles of 32 outputs, G groups of 4 inputs within a tile, K the activations in a row.
  const uint64_t T = wd[0], G = wd[1], K = ad[3];
  if (!holds(w, T * G * 128, kOp, "weights")) return 2;
  // The signedness of the weights, not of the activations, selects the kernel and also how batches
  // are understood.
  if constexpr (std::is_signed_v<elem_t<TW>>) {
    // Rows are activation d2 only; each row reads whole groups (4 G bytes).
    const uint64_t rows = ad[2], N = od[3];
    // Besides skipping empty work, this keeps rows - 1 in the output check below from wrapping to
    // a huge unsigned value.
    if (rows == 0 || T == 0) return 0;
    // Output rows start N words apart and each receives 32 T words, so the last one ends at (rows
    // - 1) * N + 32 * T. For 3 rows, N = 64 and T = 2 that is 192 words. The group count goes to
    // the kernel split as G / 32 and G mod 32: G = 70 gives 2 and 6.
    if (!holds(ws, 32 * T, kOp, "weight sums") || !holds(act, rows * K, kOp, "activations") ||
        !holds(out, (rows - 1) * N + 32 * T, kOp, "output"))
      return 2;
    // Several rows per pass over the weights; a row shorter than its groups
    // reads as 0 past its end, so the read stays inside the activations.
    matmul_qu8xqi8_32_rows(data(out), size_t(N), data(act), size_t(K), uint32_t(K), uint32_t(rows), data(w), data(ws),
                           int32_t(T), int32_t(G >> 5), int32_t(G & 31));
    return 0;
  } else {
    // Batches are activation d0; each batch owns w0 / B tiles and each row
    // writes that many tiles of 32 words.
    const uint64_t B = ad[0], rpb = uint64_t{ad[1]} * ad[2];
    // B must be known non-zero before it is used as a divisor and in B - 1.
    if (B == 0 || rpb == 0) return 0;
    // Batches share the tiles evenly; a remainder would leave tiles that belong to no batch.
    if (T % B != 0) {
      OPLOG_ERROR("%s: %llu tiles do not split into %llu batches", kOp, static_cast<unsigned long long>(T),
                  static_cast<unsigned long long>(B));
      return 2;
    }
    // The weight sums of consecutive batches lie a full d1 * d2 * d3 apart, which may be more than
    // the 32 * tpb words a batch reads.
    const uint64_t tpb = T / B, stride = uint64_t{sd[1]} * sd[2] * sd[3];
    // Given the even split above, this is the case of no tiles at all, so there is no output to
    // write.
    if (tpb == 0) return 0;
    // A row needs K / 4 groups rounded up, so K = 10 needs 3. A tile with fewer groups would send
    // the kernel into the next tile's weights.
    if ((K + 3) / 4 > G) {
      OPLOG_ERROR("%s: rows of %llu activations do not fit tiles of %llu groups", kOp,
                  static_cast<unsigned long long>(K), static_cast<unsigned long long>(G));
      return 2;
    }
    if (!holds(ws, (B - 1) * stride + 32 * tpb, kOp, "weight sums") ||
        !holds(act, B * rpb * K, kOp, "activations") || !holds(out, B * rpb * 32 * tpb, kOp, "output"))
      return 2;
    // Both zero points go to the kernel on this path, whereas the int8 call above passes neither.
    const int32_t zw = w.interface_offset(), zx = act.interface_offset();
    // Each batch's rows together, several per pass over its tiles (G groups
    // apart whatever K is).
    for (uint64_t b = 0; b < B; ++b)
      matmul_qu8xqu8_32_rows(data(out) + b * rpb * tpb * 32, size_t(32 * tpb), data(act) + b * rpb * K, size_t(K),
                             uint32_t(rpb), data(w) + b * tpb * G * 128, uint32_t(G), data(ws) + b * stride, zw, zx,
                             int32_t(K), int32_t(tpb));
    return 0;
  }
}

// Computes 64-bit accumulators for 16-bit activations. Each tile of 32 outputs takes 64 words in
// the output depth, 32 low words followed by 32 high words, and the weight sums use the same
// layout.
template <class TO, class TA, class TW, class TS>
GraphStatus matmul_qu16xqx8_64_sarn_wrapper(TO& out, TA const& act, TW const& w, TS const& ws) {
  constexpr char kOp[] = "matmul_qu16xqx8_sarn";
  const dims4 ad = dims_of(act), wd = dims_of(w), sd = dims_of(ws), od = dims_of(out);
  if (debug_on())
    zeltodsp_log(11,
                 "%s:578:matmul_qu16xqx8_sarn execute... act_dims=%zdx%zdx%zdx%zd w_dims=%zdx%zdx%zdx%zd "
                 "ws_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd, (%s)\n",
                 kLogFile, zd(ad[0]), zd(ad[1]), zd(ad[2]), zd(ad[3]), zd(wd[0]), zd(wd[1]), zd(wd[2]), zd(wd[3]),
                 zd(sd[0]), zd(sd[1]), zd(sd[2]), zd(sd[3]), zd(od[0]), zd(od[1]), zd(od[2]), zd(od[3]),
                 __PRETTY_FUNCTION__);
  // Batches and both middle dimensions of the activations are folded into one row count, and every
  // row uses the same weights. D counts words, not outputs, so D = 128 means 2 tiles and 64
  // outputs.
  const uint64_t rows = uint64_t{ad[0]} * ad[1] * ad[2], K = ad[3], D = od[3], tiles = D / 64, G = wd[1];
  // Only whole blocks of 128 reduction indices are read.
  const uint64_t Kr = K / 128 * 128;
  if (rows == 0 || tiles == 0) return 0;
  // The kernel reads Kr weights per output and a tile holds 4 G, so a larger Kr would run past the
  // tile.
  if (Kr > 4 * G) {
    OPLOG_ERROR("%s: %llu reduction indices do not fit tiles of %llu groups", kOp,
                static_cast<unsigned long long>(Kr), static_cast<unsigned long long>(G));
    return 2;
  }
  // The activations are required in full, K per row, because rows are spaced by K even though only
  // Kr of each are multiplied.
  if (!holds(w, tiles * G * 128, kOp, "weights") || !holds(ws, 64 * tiles, kOp, "weight sums") ||
      !holds(act, rows * K, kOp, "activations") || !holds(out, rows * D, kOp, "output"))
    return 2;
  const int32_t zw = w.interface_offset(), zx = act.interface_offset();
  // Unsigned words let the halves be joined with a shift and an OR; a signed low word would spread
  // its sign bit over the high half.
  auto* o = reinterpret_cast<uint32_t*>(data(out));
  auto const* s = reinterpret_cast<uint32_t const*>(data(ws));
  // The accumulator starts at ws + zw K zx with the whole K, as the kernel
  // starts it with the K it is given.
  // Wrapping 64-bit products, as the accumulators wrap.
  const uint64_t zwzx = static_cast<uint64_t>(int64_t{zw}) * static_cast<uint64_t>(int64_t{zx});
  // The kernel adds the zero-point product for the Kr indices it is given, and rest supplies the
  // other K - Kr. With K = 300, Kr is 256 and rest covers 44. With K = 100 the kernel is not
  // called, and start covers all 100.
  const uint64_t rest = zwzx * (K - Kr), start = zwzx * K;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t t = 0; t < tiles; ++t) {
      uint32_t* ot = o + r * D + 64 * t;
      uint32_t const* st = s + 64 * t;
      if (Kr != 0)
        matmul_qu16xqu8_64(ot, data(act) + r * K, data(w) + t * G * 128, st, 1, int32_t(Kr), zw, zx);
      // Runs after the kernel and rewrites its words in place. When the kernel was skipped, the
      // starting value comes from the weight sums instead.
      for (unsigned l = 0; l < 32; ++l) {
        const uint64_t v0 = Kr != 0 ? (uint64_t{ot[32 + l]} << 32 | ot[l]) : (uint64_t{st[32 + l]} << 32 | st[l]);
        // The addition is done on the joined 64-bit value so that a carry out of the low word
        // reaches the high word.
        const uint64_t v = v0 + (Kr != 0 ? rest : start);
        ot[l] = static_cast<uint32_t>(v);
        ot[32 + l] = static_cast<uint32_t>(v >> 32);
      }
    }
  return 0;
}

// ---- Paddings and repacking ---------------------------------------------------

template <class TO, class TW>
GraphStatus gen_weight_paddings(TO& out, TW const& w) {
  // Weight d2 is padded to 32 and d3 to 4, the block shape the tiles need. A weight matrix of 70
  // by 10 gets 26 and 2, making 96 by 12.
  const dims4 wd = dims_of(w);
  const uint32_t padN = pad_to(wd[2], 32), padK = pad_to(wd[3], 4);
  if (debug_on())
    zeltodsp_log(11, "%s:99:gen_weight_paddings: outdepth: %zu pad by %zu, in depth: %zu pad by %zu\n", kLogFile,
                 zu(wd[2]), zu(padN), zu(wd[3]), zu(padK));
  return write_paddings(out, {0, 0, padN, padK}, "gen_weight_paddings");
}

template <class TO, class TW>
GraphStatus gen_gemmsumA_paddings(TO& out, TW const& w) {
  const dims4 wd = dims_of(w);
  // The amount comes from weight d2 but is recorded for d3, since the sums hold one value per
  // weight row along their depth.
  const uint32_t padN = pad_to(wd[2], 32);
  if (debug_on())
    zeltodsp_log(11, "%s:136:gen_gemmsumA_paddings: outdepth: %zu pad by %zu\n", kLogFile, zu(wd[2]), zu(padN));
  return write_paddings(out, {0, 0, 0, padN}, "gen_gemmsumA_paddings");
}

template <class TO, class TB>
GraphStatus gen_bias_paddings(TO& out, TB const& bias) {
  const dims4 bd = dims_of(bias);
  // Taken from the bias depth itself. It matches the padding of the weight sums when that depth
  // equals weight d2, which the later addition relies on.
  const uint32_t padN = pad_to(bd[3], 32);
  if (debug_on())
    zeltodsp_log(11, "%s:114:gen_weight_paddings: outdepth: %zu pad by %zu\n", kLogFile, zu(bd[3]), zu(padN));
  return write_paddings(out, {0, 0, 0, padN}, "gen_bias_paddings");
}

template <class T>
GraphStatus repack_matmul_weights(T& out, T const& in) {
  constexpr char kOp[] = "matmul weight repack";
  const dims4 od = dims_of(out), id = dims_of(in);
  // The output shape defines the tiling; the input is read as a flat matrix whose row length is
  // its d3.
  if (od[2] != 32 || od[3] != 4) {
    zeltodsp_log(0, "%s:171::ERROR:matmul weight repack got invalid weight repack shape: [%zu,%zu,%zu,%zu]\n",
                 kLogFile, zu(od[0]), zu(od[1]), zu(od[2]), zu(od[3]));
    return 2;
  }
  const uint64_t tiles = od[0], G = od[1], cols = id[3];
  // With zero tiles, 32 * tiles - 1 in the input check would wrap.
  if (tiles == 0 || G == 0) return 0;
  // The last input row is read only up to element 4 G, so the input need not hold a whole row
  // there. With 2 tiles, 12 columns and G = 3 the need is 63 * 12 + 12 = 768 elements.
  if (!holds(out, tiles * G * 128, kOp, "output") || !holds(in, (32 * tiles - 1) * cols + 4 * G, kOp, "input"))
    return 2;
  using E = elem_t<T>;
  // The codes are requantized during the move, so input and output may differ in scale and offset.
  const float s_in = in.interface_scale(), r_out = out.interface_scale_recip();
  const float z_out = static_cast<float>(out.interface_offset());
  const int32_t z_in = in.interface_offset();
  E const* src = data(in);
  E* dst = data(out);
  for (uint64_t t = 0; t < tiles; ++t)
    for (uint64_t g = 0; g < G; ++g)
      for (uint64_t l = 0; l < 32; ++l)
        for (uint64_t q = 0; q < 4; ++q) {
          // Element q of group g in row l of a tile comes from row 32 t + l, column 4 g + q. With
          // G = 3 and 12 columns, t = 0, g = 1, l = 2, q = 3 copies input element 31 (row 2,
          // column 7) to output element 139.
          dst[((t * G + g) * 32 + l) * 4 + q] =
              trisk::ops_int::requantize_code<E>(src[(32 * t + l) * cols + 4 * g + q], s_in, z_in, r_out, z_out);
        }
  return 0;
}

// ---- Offset vectors ---------------------------------------------------------

namespace {

// Reads the activation zero point, held as a float scalar, into an integer. zx is set only when
// the result is true, so callers must return on false before using it.
bool offset_of(Tensor const& offset, int32_t* zx, char const* op) {
  float v;
  if (!trisk::ops_int::scalar_value(offset, &v)) {
    OPLOG_ERROR("%s: the activation offset operand holds no value", op);
    return false;
  }
  *zx = trisk::ops_int::truncated_int(v);
  return true;
}

}  // namespace

// Writes -zx times the sum of each weight row, the part of sum((x - zx) * w) that does not depend
// on the activations. A row of 1, 2, 3 with zx = 10 gives -60.
template <class TO, class TW>
GraphStatus matmul_SARN_compute_in_offset_vec(TO& out, TW const& w, Tensor const& offset) {
  constexpr char kOp[] = "matmul_SARN_compute_in_offset_vec";
  const dims4 wd = dims_of(w), od = dims_of(out);
  if (od[0] != wd[0]) {
    zeltodsp_log(0, "%s:210::ERROR:matmul_SARN_compute_in_offset_vec got invalid weight shape: [%zu,%zu,%zu,%zu]\n",
                 kLogFile, zu(wd[0]), zu(wd[1]), zu(wd[2]), zu(wd[3]));
    return 2;
  }
  int32_t zx;
  if (!offset_of(offset, &zx, kOp)) return 2;
  // Batches are d1 * N * K apart, though only the first N by K matrix of each is summed.
  const uint64_t B = wd[0], N = wd[2], K = wd[3], per_batch = uint64_t{wd[1]} * N * K;
  // Returns before B - 1 below can wrap for a zero batch count.
  if (B * N == 0) return 0;
  // The first matrix of every batch, also when w1 is 0.
  if (!holds(out, B * N, kOp, "output") || !holds(w, (B - 1) * per_batch + N * K, kOp, "weights")) return 2;
  uint32_t* o = reinterpret_cast<uint32_t*>(data(out));
  auto const* src = data(w);
  // The first matrix of each batch; sums wrap at 32 bits.
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t n = 0; n < N; ++n) {
      uint32_t sum = 0;
      // Widening to int32 first keeps the sign of int8 weights; the unsigned addition then wraps
      // without signed overflow.
      for (uint64_t c = 0; c < K; ++c) sum += static_cast<uint32_t>(int32_t{src[b * per_batch + n * K + c]});
      // Negation and product are both unsigned, so the stored bits are the two's complement result
      // modulo 2^32.
      o[b * N + n] = (0u - static_cast<uint32_t>(zx)) * sum;
    }
  return 0;
}

// Offset vectors for weights seen as a flat byte run per block: 32 lanes, each summing every 32nd
// element, rather than one sum per weight row as in the function above.
template <class TO, class TW>
GraphStatus matmul_SARN_compute_in_offset_vec_alt(TO& out, TW const& w, Tensor const& offset) {
  constexpr char kOp[] = "matmul_SARN_compute_in_offset_vec_alt";
  const dims4 wd = dims_of(w), od = dims_of(out);
  if (od[0] != wd[0]) {
    zeltodsp_log(0,
                 "%s:267::ERROR:matmul_SARN_compute_in_offset_vec_alt got invalid weight shape: [%zu,%zu,%zu,%zu]\n",
                 kLogFile, zu(wd[0]), zu(wd[1]), zu(wd[2]), zu(wd[3]));
    return 2;
  }
  int32_t zx;
  if (!offset_of(offset, &zx, kOp)) return 2;
  // Only the low byte of the offset is used, so 300 would act as 44.
  const uint32_t zb = static_cast<uint32_t>(zx) & 0xFF;
  // Lengths are cut to whole runs of 128 elements: L = 200 sums the first 128. Blocks still start
  // L apart.
  const uint64_t blocks = uint64_t{wd[0]} * wd[1], L = uint64_t{wd[2]} * wd[3], whole = L / 128 * 128;
  if (blocks == 0) return 0;
  if (!holds(out, 32 * blocks, kOp, "output") || !holds(w, blocks * L, kOp, "weights")) return 2;
  uint32_t* o = reinterpret_cast<uint32_t*>(data(out));
  auto const* src = data(w);
  for (uint64_t k = 0; k < blocks; ++k) {
    // Lane i sums the bytes at positions i mod 32, saturating; int8 weights
    // count with their sign.
    int64_t sum[32] = {};
    // Sums are exact in 64 bits, and saturation is applied once at the end, not at each step.
    for (uint64_t p = 0; p < whole; ++p) sum[p % 32] += src[k * L + p];
    for (unsigned i = 0; i < 32; ++i) {
      uint32_t s;
      // Signed weights saturate to the int32 range and unsigned ones to the uint32 range, so a
      // large unsigned sum is not cut at 2^31 - 1.
      if constexpr (std::is_signed_v<elem_t<TW>>) {
        s = static_cast<uint32_t>(sat32(sum[i]));
      } else {
        s = sum[i] > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(sum[i]);
      }
      // The negated product wraps at 32 bits even though the sum before it saturated.
      o[32 * k + i] = 0u - s * zb;
    }
  }
  return 0;
}

// The 64-bit counterpart of the offset vector: one -zx * sum per weight row, stored split in the
// form matmul_qu16xqx8_64_sarn_wrapper reads.
template <class TO, class TW>
GraphStatus matmul_SARN_compute_in_offset_vec_i64(TO& out, TW const& w, Tensor const& offset) {
  constexpr char kOp[] = "matmul_SARN_compute_in_offset_vec_i64";
  int32_t zx;
  if (!offset_of(offset, &zx, kOp)) return 2;
  const dims4 wd = dims_of(w);
  // Only whole groups of 32 rows and whole runs of 128 columns count. N = 70 yields 2 groups and
  // no output for rows 64 to 69; K = 300 sums 256 columns.
  const uint64_t B = wd[0], N = wd[2], K = wd[3], groups = N / 32, whole = K / 128 * 128;
  const uint64_t per_batch = uint64_t{wd[1]} * N * K;
  if (B * groups == 0) return 0;
  if (!holds(out, 64 * B * groups, kOp, "output") || !holds(w, (B - 1) * per_batch + N * K, kOp, "weights"))
    return 2;
  uint32_t* o = reinterpret_cast<uint32_t*>(data(out));
  auto const* src = data(w);
  for (uint64_t b = 0; b < B; ++b)
    for (uint64_t g = 0; g < groups; ++g) {
      // Each group owns 64 output words: lane l has its low word at l and its high word at 32 + l.
      uint32_t* dst = o + 64 * (b * groups + g);
      for (uint64_t l = 0; l < 32; ++l) {
        uint64_t sum = 0;
        auto const* row = src + b * per_batch + (32 * g + l) * K;
        for (uint64_t k = 0; k < whole; ++k) sum += row[k];
        // The offset is widened before it is negated, so the lowest int32 value does not overflow.
        // With zx = 3 and a sum of 5 the result is -15: low word 0xFFFFFFF1, high word 0xFFFFFFFF.
        const uint64_t v = static_cast<uint64_t>(-int64_t{zx}) * sum;
        dst[l] = static_cast<uint32_t>(v);
        dst[32 + l] = static_cast<uint32_t>(v >> 32);
      }
    }
  return 0;
}

// ---- Bias into the weight sums ------------------------------------------------

template <class TO, class TS, class TB>
GraphStatus matmul_add_bias_to_weight_sum_impl(TO& out, TS const& sums, TB const& bias) {
  constexpr char kOp[] = "matmul_add_bias_to_weight_sum";
  const dims4 sd = dims_of(sums), od = dims_of(out), bd = dims_of(bias);
  // Sums and bias must agree in depth, and d1 and d2 must be 1 on each tensor, so that rows are
  // simply d0 and the flat indexing below is valid.
  if (sd[0] != od[0] || sd[1] != 1 || sd[2] != 1 || od[1] != 1 || od[2] != 1 || bd[1] != 1 || bd[2] != 1 ||
      sd[3] != bd[3]) {
    zeltodsp_log(0, "%s:328::ERROR:matmul_add_bias_to_weight_sum got invalid shapes!\n", kLogFile);
    return 255;
  }
  const float s_step = sums.interface_scale(), o_step = out.interface_scale(), b_step = bias.interface_scale();
  // Compared exactly: the sums are added as raw codes without rescaling, which only holds if both
  // tensors share one step.
  if (s_step != o_step) {
    zeltodsp_log(0, "%s:336::ERROR:matmul_add_bias_to_weight_sum weight sum scale: %f != output scale: %f\n",
                 kLogFile, double(s_step), double(o_step));
    return 255;
  }
  // A non-zero offset on either tensor would make the sum of codes differ from the code of the
  // sum.
  if (bias.interface_offset() != 0 || out.interface_offset() != 0) {
    zeltodsp_log(0, "%s:344::ERROR:matmul_add_bias_to_weight_sum 0!= bias_offset: %d or 0!= out_offset: %d\n",
                 kLogFile, int(bias.interface_offset()), int(out.interface_offset()));
    return 255;
  }
  // A bias whose d0 differs from the sums' is read as a single row shared by all rows. Sums of [4,
  // 1, 1, 64] with a bias of [1, 1, 1, 64] add the same 64 values four times.
  const uint64_t rows = sd[0], n = od[3], bias_rows = bd[0] == sd[0] ? rows : 1;
  if (!holds(out, rows * n, kOp, "output") || !holds(sums, rows * n, kOp, "weight sums") ||
      (rows != 0 && !holds(bias, bias_rows * n, kOp, "bias")))
    return 255;
  const bool requant = std::fabs(o_step - b_step) > 1e-5f;
  if (debug_on())
    zeltodsp_log(11, "%s:364:MatMul_add_bias_to_weight_sum execute! %s\n", kLogFile,
                 requant ? "will requantize bias" : "bias does not need requantize");
  int32_t* o = data(out);
  int32_t const* s = data(sums);
  int32_t const* b = data(bias);
  // The output is cleared before sums and bias are read, so it must not share storage with either.
  std::memset(o, 0, rows * n * sizeof(int32_t));
  // A step of 0 makes every row read the same bias row.
  const int64_t brow_step = bd[0] == sd[0] ? int64_t(n) : 0;
  if (requant) {
    // Factor that turns bias codes into output codes: a bias step of 0.5 over an output step of
    // 0.25 gives 2, so code 10 becomes 20.
    const float r = b_step / o_step;
    const trisk::ops_int::Q31Multiplier m = q31_encode(r);
    if (debug_on())
      zeltodsp_log(11,
                   "%s:370:MatMul_add_bias_to_weight_sum bias scale: %f, out scale: %f, will use q_scale: %u to "
                   "represent real scale: %.23f\n",
                   kLogFile, double(b_step), double(o_step), unsigned(m.q), double(r));
    // The bias is rescaled first and then added with saturation; the sums themselves are never
    // rescaled.
    for (uint64_t j = 0; j < rows; ++j)
      for (uint64_t i = 0; i < n; ++i)
        o[j * n + i] = trisk::ops_int::sat32_add(s[j * n + i],
                                                 trisk::ops_int::q31_scale_wide(b[j * brow_step + i], m.q, m.s));
  } else {
    // Every column, the last partial group of 32 included.
    for (uint64_t j = 0; j < rows; ++j)
      for (uint64_t i = 0; i < n; ++i) o[j * n + i] = sat32(int64_t{s[j * n + i]} + b[j * brow_step + i]);
  }
  return 0;
}

// Adds an int32 bias to split 64-bit sums. The codes are added as they are, so the bias must
// already be in the step of the sums.
template <class TO, class TS, class TB>
GraphStatus matmul_add_bias_to_weight_sum_i64_impl(TO& out, TS const& sums, TB const& bias) {
  constexpr char kOp[] = "matmul_add_bias_to_weight_sum_i64";
  const dims4 sd = dims_of(sums), bd = dims_of(bias);
  // Rows come from the sums and the depth from the bias. Columns past the last whole group of 32
  // are not written.
  const uint64_t rows = sd[0], n = bd[3], groups = n / 32;
  // An empty row count must leave here, before rows - 1 is formed.
  if (rows == 0 || groups == 0) return 0;
  // Rows of the split layout are 2 n words apart; the bias advances n a row.
  const uint64_t need = (rows - 1) * 2 * n + 64 * groups;
  // With 2 rows and n = 64 the sums and the output each need 128 + 128 = 256 words, while the bias
  // needs 128.
  if (!holds(out, need, kOp, "output") || !holds(sums, need, kOp, "weight sums") ||
      !holds(bias, rows * n, kOp, "bias"))
    return 255;
  auto* o = reinterpret_cast<uint32_t*>(data(out));
  auto const* s = reinterpret_cast<uint32_t const*>(data(sums));
  int32_t const* b = data(bias);
  for (uint64_t j = 0; j < rows; ++j)
    for (uint64_t g = 0; g < groups; ++g)
      for (unsigned l = 0; l < 32; ++l) {
        const uint64_t at = j * 2 * n + 64 * g;
        // The bias is sign-extended to 64 bits and added to the joined value, so carries and
        // borrows cross the halves: a low word of 0xFFFFFFFF plus 1 gives low 0 and raises the
        // high word by 1. Both halves are read before either is written.
        const uint64_t v = (uint64_t{s[at + 32 + l]} << 32 | s[at + l]) + static_cast<uint64_t>(int64_t{b[j * n + 32 * g + l]});
        o[at + l] = static_cast<uint32_t>(v);
        o[at + 32 + l] = static_cast<uint32_t>(v >> 32);
      }
  return 0;
}

// ---- Rescale ------------------------------------------------------------------

template <class TO, class TI>
GraphStatus rescale_matmul_wrapper(TO& out, TI const& in) {
  using E = elem_t<TO>;
  constexpr char kOp[] = "matmul_rescale";
  // Real factor from accumulator steps to output steps, encoded as a 31-bit fraction q and a left
  // shift s that is applied to the accumulator first.
  const trisk::ops_int::Q31Multiplier m = q31_encode(in.interface_scale() / out.interface_scale());
  const dims4 id = dims_of(in), od = dims_of(out);
  if (debug_on()) {
    if constexpr (std::is_same_v<E, uint8_t>) {
      zeltodsp_log(11, "%s:617:matmul_rescale_32_to_8_sarn execute... in_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd\n",
                   kLogFile, zd(id[0]), zd(id[1]), zd(id[2]), zd(id[3]), zd(od[0]), zd(od[1]), zd(od[2]), zd(od[3]));
    } else if constexpr (std::is_same_v<E, int16_t>) {
      zeltodsp_log(11, "%s:652:matmul_rescale_32_to_16_sarn execute... in_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd\n",
                   kLogFile, zd(id[0]), zd(id[1]), zd(id[2]), zd(id[3]), zd(od[0]), zd(od[1]), zd(od[2]), zd(od[3]));
    } else {
      zeltodsp_log(11, "%s:634:matmul_rescale_32_to_16_sarn execute... in_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd\n",
                   kLogFile, zd(id[0]), zd(id[1]), zd(id[2]), zd(id[3]), zd(od[0]), zd(od[1]), zd(od[2]), zd(od[3]));
    }
  }
  // The input's whole storage, as one flat run.
  const uint64_t count = in.total_storage_elements();
  // The input's element count rules both tensors; the output's dimensions are only logged.
  if (!holds(in, count, kOp, "input") || !holds(out, count, kOp, "output")) return 255;
  int32_t const* x = data(in);
  E* o = data(out);
  const int64_t z = out.interface_offset();
  // The clamps after the int32 saturations give the same codes as clamping
  // the exact value once, so the loop clamps once.
  constexpr int64_t lo = std::is_same_v<E, uint8_t> ? 0 : -32768, hi = std::is_same_v<E, uint8_t> ? 255 : 32767;
  // The offset is added for uint8 only. uint16 is clamped as a signed value and then moved up by
  // 32768, so y = -32768 is stored as 0 and y = 32767 as 65535.
  const int64_t add = std::is_same_v<E, uint8_t> ? z : 0, bias = std::is_same_v<E, uint16_t> ? 32768 : 0;
  // Scalar form of the lane code: offset, clamp, bias, in that order. The two must stay in step,
  // since one run of elements is split between them.
  auto store = [&](uint64_t i, int64_t y) {
    const int64_t v = y + add;
    o[i] = static_cast<E>((v < lo ? lo : v > hi ? hi : v) + bias);
  };
  // y = (x 2^s q + 2^30) >> 31 with x 2^s formed within 32 bits (the left
  // shift wraps, as the vector shift does).
  const int64_t q = m.q, rnd = int64_t{1} << 30;
  if (m.s == 0) {
    // The vector code reports how many elements it finished and the scalar loop goes on from
    // there.
    const uint64_t done = rescale_lanes<E>(x, o, count, m.q, 31, add, lo, hi, bias);
    for (uint64_t i = done; i < count; ++i) store(i, (int64_t{x[i]} * q + rnd) >> 31);
  } else if (m.s < 32) {
    // Here the lanes shift x left by s before the multiply; the tail leaves that same step to
    // q31_scale_wrapped.
    const uint64_t done = rescale_lanes<E, true>(x, o, count, m.q, 31, add, lo, hi, bias, m.s);
    for (uint64_t i = done; i < count; ++i) store(i, q31_scale_wrapped(x[i], m.q, m.s));
  } else {
    // With y = 0 each element becomes the same code: the clamped offset for uint8, 0 for int16 and
    // 32768 for uint16.
    for (uint64_t i = 0; i < count; ++i) store(i, 0);  // every x 2^s wraps to 0
  }
  return 0;
}

template <class TO, class TI, class TM, class TF>
GraphStatus rescale_per_channel_matmul_wrapper(TO& out, TI const& in, TM const& multipliers, TF const& reference) {
  constexpr char kOp[] = "matmul_rescale_per_channel";
  // Checked on its own first because the reference factor is read before the shapes are looked at.
  if (!holds(reference, 1, kOp, "reference factor")) return 255;
  const float f = data(reference)[0];
  // A single shift, derived from the reference factor, serves all channels; only the multiplier
  // changes by channel. The multipliers must therefore be encoded for this same shift.
  const int32_t s = trisk::ops_int::q31_shift((in.interface_scale() * f) / out.interface_scale());
  const dims4 id = dims_of(in), od = dims_of(out);
  if (debug_on())
    zeltodsp_log(11,
                 "%s:688:matmul_rescale_per_channel_32_to_8_sarn execute... in_dims=%zdx%zdx%zdx%zd "
                 "out_dims=%zdx%zdx%zdx%zd\n",
                 kLogFile, zd(id[0]), zd(id[1]), zd(id[2]), zd(id[3]), zd(od[0]), zd(od[1]), zd(od[2]), zd(od[3]));
  // Channels are the input's d3, and everything before it is folded into rows that reuse the same
  // multipliers.
  const uint64_t rows = uint64_t{id[0]} * id[1] * id[2], C = id[3];
  if (rows == 0) return 0;
  // Multipliers are read in whole vectors of 128 channels.
  if (!holds(in, rows * C, kOp, "input") || !holds(out, rows * C, kOp, "output") ||
      !holds(multipliers, (C + 127) / 128 * 128, kOp, "multipliers"))
    return 255;
  int32_t const* x = data(in);
  int32_t const* mc = data(multipliers);
  uint8_t* o = data(out);
  const int32_t z = out.interface_offset();
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t c = 0; c < C; ++c) {
      // The offset is added in 64 bits and saturated, so a scaled value near the int32 limits
      // cannot wrap round to the wrong end before the clamp to 0..255.
      const int32_t v = sat32(int64_t{q31_scale_wrapped(x[r * C + c], mc[c], s)} + z);
      o[r * C + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  return 0;
}

// Turns split 64-bit accumulators into uint16 codes. The input has twice the output's depth in
// words, since each output is a low and a high word.
template <class TO, class TI>
GraphStatus rescale_matmul_i64_wrapper(TO& out, TI const& in) {
  constexpr char kOp[] = "matmul_rescale_i64";
  const trisk::ops_int::Q31Multiplier m = q31_encode(in.interface_scale() / out.interface_scale());
  const dims4 od = dims_of(out);
  const uint64_t rows = uint64_t{od[0]} * od[1] * od[2], D = od[3];
  // Low and high words are grouped by 32 outputs, so a partial tile would have no defined place
  // for its high words.
  if (D % 32 != 0) {
    OPLOG_ERROR("%s: output depth %u is not whole tiles of 32", kOp, od[3]);
    return 255;
  }
  if (rows == 0 || D == 0) return 0;
  if (!holds(in, rows * 2 * D, kOp, "input") || !holds(out, rows * D, kOp, "output")) return 255;
  auto const* x = reinterpret_cast<uint32_t const*>(data(in));
  uint16_t* o = data(out);
  const int32_t z = out.interface_offset();
  for (uint64_t j = 0; j < rows; ++j)
    for (uint64_t t = 0; t < D / 32; ++t)
      for (unsigned l = 0; l < 32; ++l) {
        // Input tiles are 64 words wide and output tiles 32. With D = 64, row 1 and tile 1 start
        // at input word 192 and output element 96.
        uint32_t const* tile = x + 2 * D * j + 64 * t;
        // Joined as unsigned and only then read as signed, so the sign comes from the high word
        // alone.
        const int64_t v = static_cast<int64_t>(uint64_t{tile[32 + l]} << 32 | tile[l]);
        // The sum with the offset is formed in 64 bits and saturated before the clamp to 0..65535.
        const int32_t y = sat32(int64_t{trisk::ops_int::q31_scale_i64(v, m.q, m.s)} + z);
        o[D * j + 32 * t + l] = static_cast<uint16_t>(y < 0 ? 0 : y > 65535 ? 65535 : y);
      }
  return 0;
}

// The all-DDR instances, for direct calls.
template GraphStatus matmul_qu8xqx8_32_sarn_wrapper(QuantInt32Tensor&, QuantUint8Tensor const&, QuantInt8Tensor const&,
                                                    QuantInt32Tensor const&);
template GraphStatus matmul_qu8xqx8_32_sarn_wrapper(QuantInt32Tensor&, QuantUint8Tensor const&,
                                                    QuantUint8Tensor const&, QuantInt32Tensor const&);
template GraphStatus matmul_qu16xqx8_64_sarn_wrapper(QuantInt32Tensor&, QuantUint16Tensor const&,
                                                     QuantUint8Tensor const&, QuantInt32Tensor const&);
template GraphStatus gen_weight_paddings(Int32Tensor&, QuantInt8Tensor const&);
template GraphStatus gen_weight_paddings(Int32Tensor&, QuantUint8Tensor const&);
template GraphStatus gen_gemmsumA_paddings(Int32Tensor&, QuantInt8Tensor const&);
template GraphStatus gen_gemmsumA_paddings(Int32Tensor&, QuantUint8Tensor const&);
template GraphStatus gen_bias_paddings(Int32Tensor&, QuantInt32Tensor const&);
// Repacking has one tensor type for both operands, so it never changes the element type, only
// scale, offset and order.
template GraphStatus repack_matmul_weights(QuantUint8Tensor&, QuantUint8Tensor const&);
template GraphStatus repack_matmul_weights(QuantInt8Tensor&, QuantInt8Tensor const&);
template GraphStatus matmul_SARN_compute_in_offset_vec(QuantInt32Tensor&, QuantUint8Tensor const&, Tensor const&);
template GraphStatus matmul_SARN_compute_in_offset_vec(QuantInt32Tensor&, QuantInt8Tensor const&, Tensor const&);
template GraphStatus matmul_SARN_compute_in_offset_vec_alt(QuantInt32Tensor&, QuantUint8Tensor const&, Tensor const&);
template GraphStatus matmul_SARN_compute_in_offset_vec_alt(QuantInt32Tensor&, QuantInt8Tensor const&, Tensor const&);
// Instantiated for uint8 weights only, which fits the unsigned 64-bit sum in its body.
template GraphStatus matmul_SARN_compute_in_offset_vec_i64(QuantInt32Tensor&, QuantUint8Tensor const&, Tensor const&);
template GraphStatus matmul_add_bias_to_weight_sum_impl(QuantInt32Tensor&, QuantInt32Tensor const&,
                                                        QuantInt32Tensor const&);
template GraphStatus matmul_add_bias_to_weight_sum_i64_impl(QuantInt32Tensor&, QuantInt32Tensor const&,
                                                            QuantInt32Tensor const&);
// The three output types here select the three clamp and pack variants of the rescale.
template GraphStatus rescale_matmul_wrapper(QuantUint8Tensor&, QuantInt32Tensor const&);
template GraphStatus rescale_matmul_wrapper(QuantInt16Tensor&, QuantInt32Tensor const&);
template GraphStatus rescale_matmul_wrapper(QuantUint16Tensor&, QuantInt32Tensor const&);
template GraphStatus rescale_per_channel_matmul_wrapper(QuantUint8Tensor&, QuantInt32Tensor const&, Int32Tensor const&,
                                                        PlainFloatTensor const&);
template GraphStatus rescale_matmul_i64_wrapper(QuantUint16Tensor&, QuantInt32Tensor const&);

}  // namespace trisk::matmul_opt

namespace {

namespace mm = trisk::matmul_opt;
namespace mx = trisk::ops_int::mixes;

// Each mix calls the one body of its layouts and value types (DDR and VTCM
// operands alike).
#define ZP_MM_FN(wrapper, func)                                                                  \
  template <class... T>                                                                          \
  struct wrapper {                                                                               \
    static constexpr auto fn =                                                                   \
        trisk::value_forward<decltype(&mm::func<T...>), &mm::func<trisk::value_tensor_t<T>...>>; \
  };
// These wrapper names are what the registration list at the end refers to. MatMulU8 serves both
// int8 and uint8 weights, as the function behind it branches on the weight type.
ZP_MM_FN(MatMulU8, matmul_qu8xqx8_32_sarn_wrapper)
ZP_MM_FN(MatMulU16, matmul_qu16xqx8_64_sarn_wrapper)
ZP_MM_FN(WeightPad, gen_weight_paddings)
ZP_MM_FN(SumPad, gen_gemmsumA_paddings)
ZP_MM_FN(BiasPad, gen_bias_paddings)
ZP_MM_FN(Repack, repack_matmul_weights)
// The offset operand is any tensor: not a template parameter.
#define ZP_MM_FN2(wrapper, func)                                                                                      \
  template <class TO, class TW, class>                                                                                \
  struct wrapper {                                                                                                    \
    static constexpr auto fn = trisk::value_forward<decltype(&mm::func<TO, TW>),                                      \
                                                    &mm::func<trisk::value_tensor_t<TO>, trisk::value_tensor_t<TW>>>; \
  };
ZP_MM_FN2(InOffset, matmul_SARN_compute_in_offset_vec)
ZP_MM_FN2(InOffsetAlt, matmul_SARN_compute_in_offset_vec_alt)
ZP_MM_FN2(InOffsetI64, matmul_SARN_compute_in_offset_vec_i64)
#undef ZP_MM_FN2
ZP_MM_FN(AddBias, matmul_add_bias_to_weight_sum_impl)
ZP_MM_FN(AddBiasI64, matmul_add_bias_to_weight_sum_i64_impl)
ZP_MM_FN(Rescale, rescale_matmul_wrapper)
ZP_MM_FN(RescalePerChannel, rescale_per_channel_matmul_wrapper)
ZP_MM_FN(RescaleI64, rescale_matmul_i64_wrapper)
#undef ZP_MM_FN

using Q32 = QuantInt32Tensor;
using Q32T = QuantInt32Tensor_TCM;
using U8 = QuantUint8Tensor;
using I8 = QuantInt8Tensor;

}  // namespace

// Rows whose signatures were lost register every DDR/VTCM mix of their flat
// operands; the repacking and the 64-bit bias rows keep their own lists.
ZP_REGISTER_OP_LIST(mx::join_t<
    mx::all_mixes<"q::MatMul_u8_x8", MatMulU8, Q32, U8, I8, Q32>,
    mx::all_mixes<"q::MatMul_u8_x8", MatMulU8, Q32, U8, U8, Q32>,
    mx::all_mixes<"q::MatMul_u16_x8", MatMulU16, Q32, QuantUint16Tensor, U8, Q32>,
    mx::all_mixes<"q::MatMul_SARN_weight_pad", WeightPad, Int32Tensor, I8>,
    mx::all_mixes<"q::MatMul_SARN_weight_pad", WeightPad, Int32Tensor, U8>,
    mx::all_mixes<"q::MatMul_SARN_gemmsumA_pad", SumPad, Int32Tensor, I8>,
    mx::all_mixes<"q::MatMul_SARN_gemmsumA_pad", SumPad, Int32Tensor, U8>,
    mx::all_mixes<"q::MatMul_SARN_bias_pad", BiasPad, Int32Tensor, Q32>,
    mx::one<"q::MatMul_SARN_weight_repacking", Repack, U8>,
    mx::one<"q::MatMul_SARN_weight_repacking", Repack, QuantUint8Tensor_TCM>,
    mx::one<"q::MatMul_SARN_weight_repacking", Repack, I8>,
    mx::one<"q::MatMul_SARN_weight_repacking", Repack, QuantInt8Tensor_TCM>,
    mx::all_mixes<"q::MatMul_SARN_in_offset_vec", InOffset, Q32, U8, Tensor>,
    mx::all_mixes<"q::MatMul_SARN_in_offset_vec", InOffset, Q32, I8, Tensor>,
    mx::all_mixes<"q::MatMul_SARN_in_offset_vec_alt", InOffsetAlt, Q32, U8, Tensor>,
    mx::all_mixes<"q::MatMul_SARN_in_offset_vec_alt", InOffsetAlt, Q32, I8, Tensor>,
    mx::all_mixes<"q::MatMul_SARN_in_offset_vec_i64", InOffsetI64, Q32, U8, Tensor>,
    // The row lists fs*3, Fs*3 and one lost text: alternating placements
    // (a repeated tag keeps its "*2" text).
    mx::one<"q::MatMul_add_bias_to_weight_sum", AddBias, Q32, Q32, Q32>,
    mx::one<"q::MatMul_add_bias_to_weight_sum", AddBias, Q32T, Q32T, Q32T>,
    mx::one<"q::MatMul_add_bias_to_weight_sum", AddBias, Q32, Q32T, Q32>,
    mx::one<"q::MatMul_add_bias_to_weight_sum", AddBias, Q32T, Q32, Q32T>,
    mx::one<"q::MatMul_add_bias_to_weight_sum_i64", AddBiasI64, Q32, Q32, Q32>,
    mx::one<"q::MatMul_add_bias_to_weight_sum_i64", AddBiasI64, Q32T, Q32T, Q32T>,
    mx::one<"q::MatMul_add_bias_to_weight_sum_i64", AddBiasI64, Q32T, Q32T, Q32>,
    mx::all_mixes<"q::MatMul_SARN_qu8_rescale", Rescale, U8, Q32>,
    mx::all_mixes<"q::MatMul_SARN_qi16_rescale", Rescale, QuantInt16Tensor, Q32>,
    mx::all_mixes<"q::MatMul_SARN_qu16_rescale", Rescale, QuantUint16Tensor, Q32>,
    mx::all_mixes<"q::MatMul_SARN_qu8_per_channel_rescale", RescalePerChannel, U8, Q32, Int32Tensor,
                  PlainFloatTensor>,
    mx::all_mixes<"q::MatMul_SARN_qu16_rescale_i64_acc", RescaleI64, QuantUint16Tensor, Q32>>);

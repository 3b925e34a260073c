// Per-depth fixed point to half precision and weight-scale conversions. The
// per-depth rows start at p * d, which need not be a vector boundary: rows
// are stored element by element, so any depth works.
#include "ops/quant/sfxp_convert.h"

#include <bit>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "float16.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"

namespace {

// Turns fixed-point tensors into half-precision or rescaled 16-bit ones, one element at a time.
// The per-depth entries hand a chunk converter to per_depth_rows, which checks storage and pairs
// channel c of each row with scale c. The weight entries read a three-word record, check their
// multiplier table and pass weight_blocks a callback that gives the multiplier for a row and
// column; weight_blocks walks the crouton blocks and calls weight_scale for each place it keeps.
// All checks come before the first write, so a return of -1 leaves the output untouched.
constexpr char kLogFile[] = "sfxp_convert";

using trisk::ops_int::count_of;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::storage_covers_dims;

// Whether the tensor holds n readable elements from its start.
bool holds_values(Tensor const& t, uint64_t n) {
  // Dims and storage must both reach n, since either can be the smaller one. A count of 0 passes
  // without a look at the tensor, so a caller must not read from it in that case.
  return n == 0 || (count_of(dims_of(t)) >= n && n <= t.total_storage_elements() && storage_covers_dims(t));
}

}  // namespace

namespace trisk::sfxp {

// The value can be rounded three times: integer to float32, the float32 product, then the half.
// Integers beyond 2^24 may lose low bits in the first step, e.g. 16777217 becomes 16777216.
// Merging the steps into a wider product could change the last bit of a result.
uint16_t scaled_half(int32_t x, uint32_t scale_bits) {
  const float prod = static_cast<float>(x) * std::bit_cast<float>(scale_bits);
  return Float16::from_float_bits(std::bit_cast<uint32_t>(prod));
}

// Code 32768 is zero, so 0 gives -32768 and 65535 gives 32767. The second loop bound cuts a call
// off at 64 elements without an error, so longer rows must be split by the caller.
void sfxp16_scale_to_fp16_x64(uint16_t* out, uint16_t const* in, uint32_t const* scales, unsigned n) {
  for (unsigned i = 0; i < n && i < 64; ++i) out[i] = scaled_half(int32_t{in[i]} - 32768, scales[i]);
}

// These inputs are signed already, so no offset comes off; the cap of 64 elements is the same.
void sfxp32_scale_to_fp16_x64(uint16_t* out, int32_t const* in, uint32_t const* scales, unsigned n) {
  for (unsigned i = 0; i < n && i < 64; ++i) out[i] = scaled_half(in[i], scales[i]);
}

// Signed example: q = 130, low byte 64, m = 1000, addend 256, shift 8. t = 2 * 64 = 128, the
// product is 128000, adding 256 and halving gives 64128, and (64128 + 128) >> 8 = 251, the exact
// 250.5 rounded up.
uint16_t weight_scale(uint8_t q, uint16_t m, WeightParams const& p, bool is_signed) {
  // Only the low byte of the word counts and it is sign-extended: 0xFF means -1.
  const int32_t b1 = static_cast<int8_t>(p.multiplier & 0xFF);
  // Shift words may be any value; past 62 every result rounds to 0.
  const unsigned s = p.shift > 62 ? 62 : p.shift;
  // Half of the final divisor, which makes the shift round halves up. A shift of 0 has no half,
  // and 1 << (s - 1) would be undefined for it.
  const int64_t r = s == 0 ? 0 : int64_t{1} << (s - 1);
  int64_t v;
  if (is_signed) {
    // The product lies between -16256 and 16384, so the narrowing to 16 bits loses nothing. In
    // this branch the addend is read as a signed word and the shifts keep the sign.
    const int16_t t = static_cast<int16_t>((int32_t{q} - 128) * b1);
    const int64_t prod = int64_t{t} * m;
    const int64_t a = (prod + int64_t{static_cast<int32_t>(p.addend)}) >> 1;
    v = (a + r) >> s;
  } else {
    // Here the product is kept modulo 65536: q = 2 with b1 = -1 gives 65534. The addend is
    // unsigned, and the 64-bit sum has room for a carry past 32 bits.
    const uint16_t t = static_cast<uint16_t>(static_cast<uint32_t>(q) * static_cast<uint32_t>(b1));
    const uint64_t prod = uint64_t{t} * m;
    const uint64_t a = (prod + p.addend) >> 1;
    v = static_cast<int64_t>((a + static_cast<uint64_t>(r)) >> s);
  }
  // Saturates to the 16-bit range; only the signed branch can arrive here below 0.
  return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
}

}  // namespace trisk::sfxp

namespace {

// The checks of the per-depth bodies and their row walk: row p of the input
// and output starts at element p * d, the scales at element 0.
template <class TOut, class TIn, class TScale, class Conv>
GraphStatus per_depth_rows(TOut& out, TIn const& in, TScale const& scales, unsigned chunk, Conv conv) {
  const dims4 e = dims_of(in);
  // The three outer extents collapse into P rows of d channels, multiplied in 64 bits so the count
  // does not wrap at 32. An empty input succeeds before any storage or scale is checked.
  const uint64_t P = uint64_t{e[0]} * e[1] * e[2], d = e[3];
  if (P == 0 || d == 0) return 0;
  const uint64_t n = P * d;
  if (n > in.total_storage_elements() || !storage_covers_dims(in)) {
    OPLOG_ERROR("input storage holds %u elements, its dims %llu", static_cast<unsigned>(in.total_storage_elements()),
                static_cast<unsigned long long>(n));
    return -1;
  }
  // The output is held to the element count only. Its extents are not compared with the input's;
  // it is filled in the same linear order.
  if (n > out.total_storage_elements() || !storage_covers_dims(out)) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return -1;
  }
  if (!holds_values(scales, d)) {
    OPLOG_ERROR("scales hold %llu values, the depth is %llu", static_cast<unsigned long long>(count_of(dims_of(scales))),
                static_cast<unsigned long long>(d));
    return -1;
  }
  using E = typename TIn::element_type;
  auto const* x = static_cast<E const*>(const_cast<TIn&>(in).raw_data());
  auto* y = static_cast<uint16_t*>(out.raw_data());
  // The scale words are float32 bit patterns, so they are fetched as integers and become floats
  // only in scaled_half.
  auto const* s = static_cast<uint32_t const*>(const_cast<TScale&>(scales).raw_data());
  // Each row is cut into chunks and starts again at scale 0. With d = 150 and a chunk of 64 the
  // calls take 64, 64 and 22 elements, at c = 0, 64 and 128.
  for (uint64_t p = 0; p < P; ++p)
    for (uint64_t c = 0; c < d; c += chunk) {
      const unsigned k = static_cast<unsigned>(d - c < chunk ? d - c : chunk);
      conv(y + p * d + c, x + p * d + c, s + c, k);
    }
  return 0;
}

// mult(h, w) takes coordinates without the start offsets and returns a multiplier from 0 to 65535,
// or a negative number to leave that place unwritten. It is also asked about padding rows and
// columns, so it must cope with h and w up to the rounded extents.
template <class TOut, class TIn, class M>
GraphStatus weight_blocks(TOut& out, TIn const& in, trisk::sfxp::WeightParams const& prm, bool is_signed, M mult) {
  const dims4 e = dims_of(in);
  if (count_of(e) == 0) return 0;
  if (!storage_covers_dims(in)) {
    OPLOG_ERROR("input has blocks without storage");
    return -1;
  }
  const trisk::ops_int::CroutonGrid<TIn> gi(in);
  const trisk::ops_int::CroutonGrid<TOut> go(out);
  for (unsigned i = 0; i < 4; ++i) {
    // The output has to hold each input extent behind its own start offset. The sum is 64-bit so
    // that it cannot wrap, and all four axes pass before anything is written.
    if (go.max_dims[i] < uint64_t{e[i]} + go.pad[i] || !storage_covers_dims(out)) {
      const dims4 eo = {go.max_dims[0], go.max_dims[1], go.max_dims[2], go.max_dims[3]};
      ZP_OPINT_SMALL_OUTPUT(eo, e);
      return -1;
    }
  }
  // Rounded up to whole groups: height 10, width 5 and depth 40 are walked as 16, 8 and 64.
  // Padding places inside the storage are therefore converted too.
  const unsigned rows = (e[1] + 7) / 8 * 8, cols = (e[2] + 3) / 4 * 4, depth = (e[3] + 31) / 32 * 32;
  for (unsigned b = 0; b < e[0]; ++b) {
    trisk::ops_int::prefetch_entries(gi.entry(b, 0, 0, 0), gi.per_batch);
    trisk::ops_int::prefetch_entries(go.entry(b, 0, 0, 0), go.per_batch);
    for (unsigned k = 0; k < depth; ++k)
      for (unsigned h = 0; h < rows; ++h)
        for (unsigned w = 0; w < cols; ++w) {
          // The walk covers whole 8-row, 4-column, 32-channel groups; the
          // places of those groups past either tensor's storage are skipped.
          const uint32_t ph = h + gi.pad[1], pw = w + gi.pad[2], pk = k + gi.pad[3];
          // The two tensors may have different start offsets, so the block and the place inside it
          // are worked out separately for each.
          const uint32_t qh = h + go.pad[1], qw = w + go.pad[2], qk = k + go.pad[3];
          if (ph >= gi.max_dims[1] || pw >= gi.max_dims[2] || pk >= gi.max_dims[3] || qh >= go.max_dims[1] ||
              qw >= go.max_dims[2] || qk >= go.max_dims[3])
            continue;
          const int32_t m = mult(h, w);
          if (m < 0) continue;
          auto const* xb = static_cast<uint8_t const*>(*gi.entry_padded(b + gi.pad[0], ph, pw, pk));
          auto* yb = static_cast<uint8_t*>(*go.entry_padded(b + go.pad[0], qh, qw, qk));
          const uint8_t q = xb[TIn::layout::offset_in_block(ph, pw, pk)];
          const uint16_t v = trisk::sfxp::weight_scale(q, static_cast<uint16_t>(m), prm, is_signed);
          // The block offset counts elements while yb is a byte pointer, hence the factor 2.
          std::memcpy(yb + 2 * TOut::layout::offset_in_block(qh, qw, qk), &v, 2);
        }
  }
  return 0;
}

// Copies the words in the order addend, multiplier, shift. On false, p has not been assigned and
// must not be used.
template <class TPar>
bool read_params(TPar const& params, trisk::sfxp::WeightParams& p) {
  if (!holds_values(params, 3)) {
    OPLOG_ERROR("parameter record holds %llu words, 3 are read",
                static_cast<unsigned long long>(count_of(dims_of(params))));
    return false;
  }
  uint32_t w[3];
  std::memcpy(w, const_cast<TPar&>(params).raw_data(), sizeof w);
  p = {w[0], w[1], w[2]};
  return true;
}

}  // namespace

template <class TOut, class TIn, class TScale>
GraphStatus per_depth_sfxp8_to_fp16_impl(TOut& out, TIn const& in, TScale const& scales) {
  // The 8-bit codes hold x + 128. This converter has no cap of its own, so its chunk can be 128.
  return per_depth_rows(out, in, scales, 128, [](uint16_t* y, uint8_t const* x, uint32_t const* s, unsigned n) {
    for (unsigned i = 0; i < n; ++i) y[i] = trisk::sfxp::scaled_half(int32_t{x[i]} - 128, s[i]);
  });
}

// Chunk is one of the x64 converters. The chunk length of 64 must not exceed their cap, or the
// tail of each chunk would stay unwritten.
template <class TOut, class TIn, class TScale, auto Chunk>
GraphStatus per_depth_sfxpN_to_fp16_impl(TOut& out, TIn const& in, TScale const& scales) {
  return per_depth_rows(out, in, scales, 64, Chunk);
}

template <class TOut, class TIn, class TMul, int Form>
GraphStatus per_channel_quant_convert_impl(TOut& out, TIn const& in, TMul const& mult, TMul const& params) {
  trisk::sfxp::WeightParams p;
  if (!read_params(params, p)) return -1;
  // weight_blocks walks columns in whole groups of four, so the multipliers must cover the rounded
  // width: a width of 5 needs 8 entries.
  const unsigned need = (dims_of(in)[2] + 3) / 4 * 4;
  if (!holds_values(mult, need)) {
    OPLOG_ERROR("multipliers hold %llu entries, %u columns are read",
                static_cast<unsigned long long>(count_of(dims_of(mult))), need);
    return -1;
  }
  // The multiplier rows, rebuilt at every run in the lane order of one 16-bit
  // crouton row: per group of four columns, 32 pairs (m(w), m(w + 2)) in the
  // first and 32 pairs (m(w + 1), m(w + 3)) in the second.
  const unsigned groups = need / 4;
  std::vector<uint16_t> even(64 * groups), odd(64 * groups);
  auto const* words = static_cast<uint32_t const*>(const_cast<TMul&>(mult).raw_data());
  for (unsigned g = 0; g < groups; ++g)
    for (unsigned lane = 0; lane < 32; ++lane) {
      // Only the low 16 bits of each multiplier word are kept.
      even[64 * g + 2 * lane] = static_cast<uint16_t>(words[4 * g]);
      even[64 * g + 2 * lane + 1] = static_cast<uint16_t>(words[4 * g + 2]);
      odd[64 * g + 2 * lane] = static_cast<uint16_t>(words[4 * g + 1]);
      odd[64 * g + 2 * lane + 1] = static_cast<uint16_t>(words[4 * g + 3]);
    }
  // Form 0 reads the bytes as unsigned; Form 1 reads them as signed when the input has a nonzero
  // offset.
  const bool is_signed = Form != 0 && in.interface_offset() != 0;
  return weight_blocks(out, in, p, is_signed, [&](unsigned, unsigned w) {
    // Column 6 gives g = 1 and j = 2, so it reads even[65], which was filled from words[6]. The 32
    // pairs of a group are equal, so the first one serves every row.
    const unsigned g = w / 4, j = w % 4;
    return int32_t{(j % 2 == 0 ? even : odd)[64 * g + j / 2]};
  });
}

// Here each height and width position has its own 16-bit multiplier, stored row by row, and the
// signed reading depends on the input offset alone.
template <class TOut, class TIn, class TMul, class TPar>
GraphStatus per_channel_quant_convert_hw_impl(TOut& out, TIn const& in, TMul const& mult, TPar const& params) {
  trisk::sfxp::WeightParams p;
  if (!read_params(params, p)) return -1;
  const dims4 e = dims_of(in);
  const uint64_t W = e[2], have = count_of(dims_of(mult));
  if (!holds_values(mult, uint64_t{e[1]} * W)) {
    OPLOG_ERROR("multipliers hold %llu entries, %u x %u positions are read", static_cast<unsigned long long>(have),
                e[1], e[2]);
    return -1;
  }
  auto const* m = static_cast<uint16_t const*>(const_cast<TMul&>(mult).raw_data());
  const bool is_signed = in.interface_offset() != 0;
  // Places past the last multiplier (the rows of a block beyond the height)
  // are left as they are.
  return weight_blocks(out, in, p, is_signed, [&](unsigned h, unsigned w) {
    // W is 64-bit, so the index is too. The bound is the table's full element count, which may
    // exceed height times width; the -1 cannot be mistaken for a multiplier, as those reach 65535
    // at most.
    const uint64_t i = h * W + w;
    return i < have ? int32_t{m[i]} : int32_t{-1};
  });
}

namespace {

using trisk::sfxp::sfxp16_scale_to_fp16_x64;
using trisk::sfxp::sfxp32_scale_to_fp16_x64;

using E = PlainFloat16Tensor;
using Et = PlainFloat16Tensor_TCM;
using I = Int32Tensor;
using It = Int32Tensor_TCM;
using cB = QUint8CroutonTensor;
using cBt = QUint8CroutonTensor_TCM;
using cH = QUint16CroutonTensor;
using cHt = QUint16CroutonTensor_TCM;

// The registration's alternate flag.
template <trisk::fixed_string Op, auto F>
using alt = trisk::op_impl<Op, "", trisk::op_class_for_t<F, 0>, nullptr, true>;

}  // namespace

// Each name is registered for the ordinary tensor types and again for the TCM ones. The two
// w_scale names differ in Form, 0 against 1, and only the Form 0 entries carry the alternate flag.
ZP_REGISTER_OPS(
    trisk::op<"q::convert_d_sfxp8_to_fp16", &per_depth_sfxp8_to_fp16_impl<E, QuantUint8Tensor, I>>,
    trisk::op<"q::convert_d_sfxp8_to_fp16", &per_depth_sfxp8_to_fp16_impl<Et, QuantUint8Tensor_TCM, It>>,
    trisk::op<"q::convert_d_sfxp16_to_fp16",
              &per_depth_sfxpN_to_fp16_impl<E, QuantUint16Tensor, I, &sfxp16_scale_to_fp16_x64>>,
    trisk::op<"q::convert_d_sfxp16_to_fp16",
              &per_depth_sfxpN_to_fp16_impl<Et, QuantUint16Tensor_TCM, It, &sfxp16_scale_to_fp16_x64>>,
    trisk::op<"q::convert_d_sfxp32_to_fp16",
              &per_depth_sfxpN_to_fp16_impl<E, QuantInt32Tensor, I, &sfxp32_scale_to_fp16_x64>>,
    trisk::op<"q::convert_d_sfxp32_to_fp16",
              &per_depth_sfxpN_to_fp16_impl<Et, QuantInt32Tensor_TCM, It, &sfxp32_scale_to_fp16_x64>>,
    alt<"q::convert_w_scale", &per_channel_quant_convert_impl<cH, cB, I, 0>>,
    alt<"q::convert_w_scale", &per_channel_quant_convert_impl<cHt, cBt, It, 0>>,
    trisk::op<"q::convert_w_scale^010", &per_channel_quant_convert_impl<cH, cB, I, 1>>,
    trisk::op<"q::convert_w_scale^010", &per_channel_quant_convert_impl<cHt, cBt, It, 1>>,
    trisk::op<"q::convert_hw_scale", &per_channel_quant_convert_hw_impl<cH, cB, QuantUint16Tensor, I>>,
    trisk::op<"q::convert_hw_scale", &per_channel_quant_convert_hw_impl<cHt, cBt, QuantUint16Tensor_TCM, It>>);

// The header only declares these templates, so code that calls them from elsewhere links against
// the instantiations below. They cover the types without TCM.
template GraphStatus per_depth_sfxp8_to_fp16_impl(PlainFloat16Tensor&, QuantUint8Tensor const&, Int32Tensor const&);
template GraphStatus per_depth_sfxpN_to_fp16_impl<PlainFloat16Tensor, QuantUint16Tensor, Int32Tensor,
                                                  &trisk::sfxp::sfxp16_scale_to_fp16_x64>(
    PlainFloat16Tensor&, QuantUint16Tensor const&, Int32Tensor const&);
template GraphStatus per_depth_sfxpN_to_fp16_impl<PlainFloat16Tensor, QuantInt32Tensor, Int32Tensor,
                                                  &trisk::sfxp::sfxp32_scale_to_fp16_x64>(
    PlainFloat16Tensor&, QuantInt32Tensor const&, Int32Tensor const&);
template GraphStatus per_channel_quant_convert_impl<QUint16CroutonTensor, QUint8CroutonTensor, Int32Tensor, 0>(
    QUint16CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus per_channel_quant_convert_impl<QUint16CroutonTensor, QUint8CroutonTensor, Int32Tensor, 1>(
    QUint16CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus per_channel_quant_convert_hw_impl(QUint16CroutonTensor&, QUint8CroutonTensor const&,
                                                       QuantUint16Tensor const&, Int32Tensor const&);

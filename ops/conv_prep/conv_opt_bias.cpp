// Bias conversion, bias shift and the bias/scale table shuffle.
#include "ops/conv_prep/conv_opt_bias.h"

#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/conv_opt_helpers.h"
#include "ops/conv_prep/conv_opt_scales.h"
#include "ops/common/op_util.h"

namespace {

// Scales biases to integers, rounding or truncating through 64 bits and keeping the low 32 bits of
// the result, and interleaves such words with scale words in table rows of 64 or 128 words. The
// two convert_both ops share one body and differ only in where the added offset comes from; the
// table ops share shuffle and differ in the mode they hand it. Storage is checked before the first
// write, and a shortfall goes through refuse. No state is kept between calls, so the only ordering
// is that of the tensors passed from one op to the next.
constexpr char kLogFile[] = "conv_opt";

using trisk::conv_opt::bytes_from_origin;
using trisk::conv_opt::origin;

// Rounds up to a whole group of 32 in 64 bits, so a count near the 32-bit limit does not wrap: 0
// stays 0, 33 gives 64.
uint64_t up32(uint64_t n) { return (n + 31) / 32 * 32; }
uint32_t dim3(Tensor const& t) { return trisk::ops_int::dims_of(t)[3]; }
// Zero words pass without asking the tensor for its storage, so empty operands are accepted.
bool holds_words(Tensor const& t, uint64_t words) { return words == 0 || bytes_from_origin(t) >= 4 * words; }
float const* floats(Tensor const& t) { return reinterpret_cast<float const*>(origin(t)); }
int32_t* out_words(Tensor& t) { return reinterpret_cast<int32_t*>(origin(t)); }

// True when the first value is the largest float below 1, one bit pattern under 1.0f. That pattern
// stands for a divisor of 1 on every channel, so the operand need hold only this one value. The
// compare is on bits, so an ordinary 1.0 is not the marker. The caller must have checked that one
// word is readable.
bool is_marker(float const* a) {
  static const float one = 1.0f;
  uint32_t b, o;
  std::memcpy(&b, a, 4);
  std::memcpy(&o, &one, 4);
  return b == o - 1;
}

// The channel count of a bias source: dimension 3 from rank 4 on, else 1.
uint32_t bias_channels(Tensor const& t) { return t.rank() >= 4 ? t.dim(3) : 1; }
// Mirrors the rank rule of bias_channels: from rank 4 on the depth must cover n, below that the
// single channel is checked through the element storage.
bool bias_readable(Tensor const& t, uint32_t n) {
  return t.rank() >= 4 ? trisk::ops_int::holds_depth(t, n) : trisk::ops_int::holds_elements(t);
}
float bias_at(Tensor const& t, uint32_t i) { return trisk::conv_opt::scalar_at(t, i); }

GraphStatus refuse(char const* what, uint32_t n) {
  OPLOG_ERROR("%s of %u channels: an output or an operand holds too few values", what, n);
  return GraphStatus(255);
}

// Fills the lanes from n up to the next multiple of 32 with z, so n = 40 writes 40 to 63 and n =
// 64 writes nothing. Callers must have checked the output for up32(n) words, not n.
void zero_offset_tail(int32_t* dst, uint32_t n, int32_t z) {
  for (uint64_t i = n; i < up32(n); ++i) dst[i] = z;
}

// Computes bias / (step x a) + v / b per channel, then rounds, shifts and narrows. With step 0.5,
// a 2, b 4, v 8 and a bias of 3 the quotient is 3 / 1 + 8 / 4 = 5; a shift of -2 stores 20, a
// shift of 1 stores 2.
GraphStatus convert_both(QuantInt32Tensor& out, Tensor const& bias, PlainFloatTensor const& a,
                         PlainFloatTensor const& b, uint32_t v, int32_t s) {
  // Only one word of a is required at first, because the marker test has to read it before it is
  // known whether a holds one value or n.
  const uint32_t n = bias_channels(bias);
  if (!holds_words(out, up32(n)) || !bias_readable(bias, n) || !holds_words(a, 1) || !holds_words(b, n))
    return refuse("converted bias", n);
  float const* pa = floats(a);
  const bool ones = is_marker(pa);
  if (!ones && !holds_words(a, n)) return refuse("converted bias", n);
  float const* pb = floats(b);
  int32_t* dst = out_words(out);
  const float step = out.interface_scale();
  const float vf = static_cast<float>(v);
  for (uint32_t i = 0; i < n; ++i) {
    const float d = step * (ones ? 1.0f : pa[i]);
    const float q = bias_at(bias, i) / d + vf / pb[i];
    // The shift works on the 64-bit value and the cast then keeps the low 32 bits, so a result out
    // of range wraps here instead of saturating.
    dst[i] = static_cast<int32_t>(conv_opt_bias::shift_by(conv_opt_bias::round_away_i64(q), s));
  }
  zero_offset_tail(dst, n, out.interface_offset());
  return GraphStatus(0);
}

// The row arrangements of shuffle. The first two take one scale word per channel; the other two
// take a pair per channel and follow each bias with a zero word.
enum class Layout { halves, mode0, pairs_in_order, even_odd };

// Builds G x K rows of W words, where row c + g * K joins the scales and biases of channel group g
// from source row c. Widths other than 64 and 128 are refused, even for an empty table.
template <class Out, class Bias>
GraphStatus shuffle(Out& out, Int32Tensor const& scales, Bias const& bias, int32_t mode) {
  const auto d = trisk::ops_int::dims_of(out);
  const uint32_t G = d[1], K = d[2], W = d[3];
  if (W != 64 && W != 128) {
    zeltodsp_log(0, "%s:50::ERROR:Oops, old style bias scale dims\n", "conv_opt_helpers");
    return GraphStatus(255);
  }
  // Must come before last = K - 1, which would wrap for K = 0.
  if (G == 0 || K == 0) return GraphStatus(0);
  // Width 64 ignores the mode. At width 128 modes 0 and 2 have their own layouts, and any other
  // value, including the -1 of mode_of, selects even_odd.
  const Layout lay = W == 64 ? Layout::halves : mode == 0 ? Layout::mode0 : mode == 2 ? Layout::pairs_in_order
                                                                                      : Layout::even_odd;
  const uint64_t per_group = lay == Layout::halves || lay == Layout::mode0 ? 32 : 64;
  // Source rows lie s3 and b3 words apart, but the last one need only reach the words used. For G
  // = 2, K = 1 and a paired layout that is 128 scale words, 64 bias words and 256 output words.
  const uint64_t s3 = dim3(scales), b3 = dim3(bias);
  const uint64_t last = K - 1;
  if (!holds_words(out, uint64_t{G} * K * W) || !holds_words(scales, last * s3 + per_group * G) ||
      !holds_words(bias, last * b3 + 32 * uint64_t{G}))
    return refuse("bias/scale table", 32 * G);
  auto* dst = reinterpret_cast<uint32_t*>(out_words(out));
  auto const* sc = reinterpret_cast<uint32_t const*>(origin(scales));
  auto const* bi = reinterpret_cast<uint32_t const*>(origin(bias));
  // The op is not in place: rows written over words still to be read would
  // shuffle half-shuffled words (and overlap the row copies). Checked once
  // per call on the three extents.
  auto overlaps = [&](void const* p, uint64_t words) {
    // Half-open ranges compared as integers, since ordering pointers into different buffers is not
    // defined in C++. Ranges that merely touch do not count as overlapping.
    const auto a0 = reinterpret_cast<uintptr_t>(dst), b0 = reinterpret_cast<uintptr_t>(p);
    return a0 < b0 + 4 * words && b0 < a0 + 4 * (uint64_t{G} * K * W);
  };
  if (overlaps(sc, last * s3 + per_group * G) || overlaps(bi, last * b3 + 32 * uint64_t{G})) {
    zeltodsp_log(0, "%s:50::ERROR:bias/scale table overlaps its scales or biases\n", "conv_opt_helpers");
    return GraphStatus(255);
  }
  for (uint64_t g = 0; g < G; ++g)
    for (uint64_t c = 0; c < K; ++c) {
      // Output rows run through c fastest, while the sources step by whole rows for c and by 32
      // biases and 32 or 64 scale words for g.
      uint32_t* row = dst + (c + g * K) * W;
      uint32_t const* s = sc + c * s3 + per_group * g;
      uint32_t const* b = bi + c * b3 + 32 * g;
      switch (lay) {
        case Layout::halves:
          std::memcpy(row, s, 128);
          std::memcpy(row + 32, b, 128);
          break;
        case Layout::mode0:
          std::memcpy(row, s, 128);
          std::memcpy(row + 32, b, 128);
          // The second copy of the scale words has the five-bit field at bits 10 to 14 lowered by
          // 8, modulo 32, with the other bits kept: a field of 20 becomes 12, and 3 becomes 27.
          // The mask after the subtraction keeps a borrow out of the higher bits.
          for (unsigned j = 0; j < 32; ++j)
            row[64 + j] = (s[j] & ~(31u << 10)) | (((((s[j] >> 10) & 31) - 8) & 31) << 10);
          std::memcpy(row + 96, b, 128);
          break;
        case Layout::pairs_in_order:
          for (unsigned j = 0; j < 32; ++j) {
            // The source keeps pairs of even channels in its first 32 words and those of odd
            // channels in the next 32. Channel 17 reads s[48] and s[49].
            uint32_t const* pair = s + (j % 2 ? 32 : 0) + 2 * (j / 2);
            // Channels go out in ascending order, 16 to each half row, with the bias 32 words
            // after its pair. Channel 17 puts its pair in row[66] and row[67], its bias in row[98]
            // and a zero in row[99].
            uint32_t* q = row + (j < 16 ? 0 : 64) + 2 * (j % 16);
            q[0] = pair[0];
            q[1] = pair[1];
            q[32] = b[j];
            q[33] = 0;
          }
          break;
        case Layout::even_odd:
          // The scale vectors keep their even and odd split, so only the biases have to be
          // distributed to match.
          std::memcpy(row, s, 128);
          std::memcpy(row + 64, s + 32, 128);
          for (unsigned j = 0; j < 32; ++j) {
            // Each bias lands 32 words after the first word of its pair. Channel 5 has its pair at
            // row[68], copied from s[36], and so its bias at row[100] and a zero at row[101].
            uint32_t* q = row + (j % 2 ? 96 : 32) + 2 * (j / 2);
            q[0] = b[j];
            q[1] = 0;
          }
          break;
      }
    }
  return GraphStatus(0);
}

// An operand without a value, or with NaN, gives -1 rather than an error; shuffle then uses
// even_odd for rows of 128 words.
int32_t mode_of(Tensor const& t) {
  if (!trisk::ops_int::holds_depth(t, 1)) return -1;
  const float v = trisk::conv_opt::scalar_at(t, 0);
  if (std::isnan(v)) return -1;
  return conv_opt_scales::saturate_i32(v);
}

}  // namespace

namespace conv_opt_bias {

int64_t round_away_i64(float q) {
  if (std::isnan(q)) return 0;
  const double r = q < 0 ? -std::floor(-static_cast<double>(q) + 0.5) : std::floor(static_cast<double>(q) + 0.5);
  // The literal rounds to 2^63 as a double, so the test catches the first value that does not fit;
  // converting such a value to an integer would be undefined.
  if (r >= 9223372036854775807.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(r);
}
// Drops the fraction toward zero, so -2.9 gives -2. NaN and out-of-range values are taken out
// first because the cast is undefined for them.
int64_t trunc_i64(float q) {
  if (std::isnan(q)) return 0;
  if (q >= 9223372036854775807.0f) return INT64_MAX;
  if (q <= -9223372036854775808.0f) return INT64_MIN;
  return static_cast<int64_t>(q);
}
// A right shift rounds toward minus infinity, so -5 by 1 gives -3. Counts of 64 and more are
// answered separately since C++ leaves them undefined, and the left shift runs on unsigned bits so
// that overflow wraps.
int64_t shift_by(int64_t r, int32_t s) {
  if (s > 0) return s >= 64 ? (r < 0 ? -1 : 0) : r >> s;
  // Widened before the negation, as the most negative 32-bit count has no 32-bit opposite.
  const int64_t l = -int64_t{s};
  return l >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(r) << l);
}
// Single precision holds integers exactly only up to 2^24, so 16777217 comes back as 16777216.
// Ordinary shift counts are unaffected.
int32_t shift_of(int32_t v) { return conv_opt_scales::saturate_i32(static_cast<float>(v)); }

}  // namespace conv_opt_bias

// Reads the added offset from the value operand, which must hold at least one element before it is
// read.
GraphStatus bias_convert_both(QuantInt32Tensor& out, Tensor const& bias, PlainFloatTensor const& a,
                              PlainFloatTensor const& b, Tensor const& value, TensorSclrDT<DType::Int32> const& shift) {
  if (!trisk::ops_int::holds_depth(value, 1)) return refuse("converted bias", 0);
  const uint32_t v = conv_opt_scales::option_word(trisk::conv_opt::scalar_at(value, 0));
  return convert_both(out, bias, a, b, v, conv_opt_bias::shift_of(shift.value()));
}

// The value operand is ignored: the output's own interface offset supplies the added term as well
// as the tail, so the two cannot disagree.
GraphStatus bias_convert_both_updateable(QuantInt32Tensor& out, Tensor const& bias, PlainFloatTensor const& a,
                                         PlainFloatTensor const& b, Tensor const&,
                                         TensorSclrDT<DType::Int32> const& shift) {
  return convert_both(out, bias, a, b, static_cast<uint32_t>(out.interface_offset()),
                      conv_opt_bias::shift_of(shift.value()));
}

// Here the shift is part of the divisor instead of being applied to the rounded integer, and no
// offset term is added. The shift comes from a scalar or from the first word of a tensor, and both
// pass through shift_of.
template <class Shift>
GraphStatus bias_convert_v73(QuantInt32Tensor& out, Tensor const& bias, PlainFloatTensor const& a, Shift const& shift) {
  int32_t raw;
  if constexpr (std::is_same_v<Shift, Int32Tensor>) {
    if (!holds_words(shift, 1)) return refuse("v73 bias", 0);
    std::memcpy(&raw, origin(shift), 4);
  } else {
    raw = shift.value();
  }
  const int32_t sh = conv_opt_bias::shift_of(raw);
  const uint32_t n = bias_channels(bias);
  if (!holds_words(out, up32(n)) || !bias_readable(bias, n) || !holds_words(a, 1)) return refuse("v73 bias", n);
  float const* pa = floats(a);
  const bool ones = is_marker(pa);
  if (!ones && !holds_words(a, n)) return refuse("v73 bias", n);
  const float step = out.interface_scale();
  // Only a positive shift enlarges the divisor, by 2^sh; zero and negative shifts leave the step
  // as it is.
  const float d = sh > 0 ? step * std::ldexp(1.0f, sh) : step;
  int32_t* dst = out_words(out);
  for (uint32_t i = 0; i < n; ++i) {
    const float q = bias_at(bias, i) / (d * (ones ? 1.0f : pa[i]));
    // Only a shift of exactly 16 rounds; the others truncate. A quotient of 1.5 is stored as 2 at
    // shift 16 and as 1 at shift 15.
    dst[i] = static_cast<int32_t>(sh == 16 ? conv_opt_bias::round_away_i64(q) : conv_opt_bias::trunc_i64(q));
  }
  zero_offset_tail(dst, n, out.interface_offset());
  return GraphStatus(0);
}

// Spreads one value over n channels by dividing it by each b; the output step takes no part. The
// channel count comes from the shape operand, and a is consulted only for the marker.
template <class Out, class F>
GraphStatus bias_convert_simple(Out& out, TensorShape<4> const& shape, F const& a, F const& b, Tensor const& value,
                                TensorSclrDT<DType::Int32> const& shift) {
  const uint32_t n = shape.dim(3);
  const int32_t s = conv_opt_bias::shift_of(shift.value());
  if (!trisk::ops_int::holds_depth(value, 1) || !holds_words(out, up32(n)) || !holds_words(a, 1) ||
      !holds_words(b, n == 0 ? 0 : 1))
    return refuse("simple bias", n);
  const float t0 = trisk::conv_opt::scalar_at(value, 0);
  float const* pb = floats(b);
  int32_t* dst = out_words(out);
  auto convert = [&](float divisor) {
    return static_cast<int32_t>(conv_opt_bias::shift_by(conv_opt_bias::round_away_i64(t0 / divisor), s));
  };
  // Leaves before b is touched, since with no channels b was allowed to hold nothing.
  if (n == 0) return GraphStatus(0);
  // With the marker, b needs a single value and its result goes to each channel. The tail is 0 on
  // this path, not the interface offset used below.
  if (is_marker(floats(a))) {
    const int32_t c0 = convert(pb[0]);
    for (uint64_t i = 0; i < up32(n); ++i) dst[i] = i < n ? c0 : 0;
    return GraphStatus(0);
  }
  if (!holds_words(b, n)) return refuse("simple bias", n);
  // The previous divisor is remembered by its bits, which keeps +0.0 and -0.0 apart, as their
  // quotients differ in sign. The first channel is always converted: prev_bits starts as the
  // pattern of +0.0 and would otherwise match a zero divisor with nothing computed yet.
  uint32_t prev_bits = 0;
  int32_t prev = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &pb[i], 4);
    // A repeated divisor repeats its result.
    if (i == 0 || bits != prev_bits || std::isnan(pb[i])) prev = convert(pb[i]);
    prev_bits = bits;
    dst[i] = prev;
  }
  zero_offset_tail(dst, n, out.interface_offset());
  return GraphStatus(0);
}

// Shifts whole groups of 32, so the tail lanes of the input are shifted too and both tensors must
// hold them. The direction is always left: a shift of -3 moves by 3 bits, and a shift of 5 by -5 &
// 31 = 27.
GraphStatus bias_adjust(QuantInt32Tensor& out, QuantInt32Tensor const& in, TensorSclrDT<DType::Int32> const& shift) {
  const uint32_t n = dim3(in);
  const uint64_t total = up32(n);
  if (!holds_words(out, total) || !holds_words(in, total)) return refuse("adjusted bias", n);
  // Only the low five bits of the negated count.
  const uint32_t l = static_cast<uint32_t>(-static_cast<int64_t>(conv_opt_bias::shift_of(shift.value()))) & 31;
  auto const* src = reinterpret_cast<uint32_t const*>(origin(in));
  auto* dst = reinterpret_cast<uint32_t*>(out_words(out));
  for (uint64_t i = 0; i < total; ++i) dst[i] = src[i] << l;
  return GraphStatus(0);
}

// Fixed mode 0, which matters only for rows of 128 words.
template <class Bias>
GraphStatus conv_scale_bias_shuff(Int32Tensor& out, Int32Tensor const& scales, Bias const& bias) {
  return shuffle(out, scales, bias, 0);
}
// Fixed mode 2, so at width 128 the scales must hold 64 words per group of 32 channels.
template <class Bias>
GraphStatus conv_scale_bias_shuff_a16w16(Int32Tensor& out, Int32Tensor const& scales, Bias const& bias) {
  return shuffle(out, scales, bias, 2);
}
// Takes the layout from an operand at run time, so the scale words needed per group depend on its
// value.
template <class Bias>
GraphStatus conv_scale_bias_shuff_ex(Int32Tensor& out, Int32Tensor const& scales, Bias const& bias,
                                     Tensor const& mode) {
  return shuffle(out, scales, bias, mode_of(mode));
}
GraphStatus conv_scale_bias_shuff_vtcm(Int32Tensor_TCM& out, Int32Tensor const& scales, QuantInt32Tensor const& bias,
                                       Tensor const& mode) {
  return shuffle(out, scales, bias, mode_of(mode));
}

// The template bodies live in this source file, so users of the header can link only against the
// combinations instantiated here.
template GraphStatus bias_convert_v73<TensorSclrDT<DType::Int32>>(QuantInt32Tensor&, Tensor const&,
                                                                  PlainFloatTensor const&,
                                                                  TensorSclrDT<DType::Int32> const&);
template GraphStatus bias_convert_v73<Int32Tensor>(QuantInt32Tensor&, Tensor const&, PlainFloatTensor const&,
                                                   Int32Tensor const&);
template GraphStatus bias_convert_simple<QuantInt32Tensor, PlainFloatTensor>(QuantInt32Tensor&, TensorShape<4> const&,
                                                                             PlainFloatTensor const&,
                                                                             PlainFloatTensor const&, Tensor const&,
                                                                             TensorSclrDT<DType::Int32> const&);
template GraphStatus bias_convert_simple<QuantInt32Tensor_TCM, PlainFloatTensor_TCM>(
    QuantInt32Tensor_TCM&, TensorShape<4> const&, PlainFloatTensor_TCM const&, PlainFloatTensor_TCM const&,
    Tensor const&, TensorSclrDT<DType::Int32> const&);
template GraphStatus conv_scale_bias_shuff<QuantInt32Tensor>(Int32Tensor&, Int32Tensor const&, QuantInt32Tensor const&);
template GraphStatus conv_scale_bias_shuff<Int32Tensor>(Int32Tensor&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus conv_scale_bias_shuff_a16w16<QuantInt32Tensor>(Int32Tensor&, Int32Tensor const&,
                                                                    QuantInt32Tensor const&);
template GraphStatus conv_scale_bias_shuff_a16w16<Int32Tensor>(Int32Tensor&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus conv_scale_bias_shuff_ex<QuantInt32Tensor>(Int32Tensor&, Int32Tensor const&,
                                                                QuantInt32Tensor const&, Tensor const&);
template GraphStatus conv_scale_bias_shuff_ex<Int32Tensor>(Int32Tensor&, Int32Tensor const&, Int32Tensor const&,
                                                           Tensor const&);

namespace {
using simple_tcm = trisk::op<"q::ConvLayer.opt.convert_bias.simple",
                             &bias_convert_simple<QuantInt32Tensor_TCM, PlainFloatTensor_TCM>>;
// Pins the signature derived from the parameter types; changing a parameter of the op stops the
// build here.
static_assert(simple_tcm::signature.view() == "ConvLayer.opt.convert_bias.simple@Fs.s4.Ff*2.t.ni");
}  // namespace

// Several ops share a name and differ in their operand types, as the five bias_scale_shuff entries
// do, so a new overload needs a parameter list distinct from those already under its name.
ZP_REGISTER_OPS(trisk::op<"q::ConvLayer.opt.convert_bias", &bias_convert_both>,
                trisk::op<"q::ConvLayer.opt.convert_bias_updateable", &bias_convert_both_updateable>,
                trisk::op<"q::ConvLayer.v73.opt.convert_bias", &bias_convert_v73<TensorSclrDT<DType::Int32>>>,
                trisk::op<"q::ConvLayer.v73.opt.convert_bias", &bias_convert_v73<Int32Tensor>>,
                trisk::op<"q::ConvLayer.opt.convert_bias.simple",
                          &bias_convert_simple<QuantInt32Tensor, PlainFloatTensor>>,
                simple_tcm, trisk::op<"q::ConvLayer.opt.adjust_bias", &bias_adjust>,
                trisk::op<"q::ConvLayer.opt.bias_scale_shuff", &conv_scale_bias_shuff<QuantInt32Tensor>>,
                trisk::op<"q::ConvLayer.opt.bias_scale_shuff", &conv_scale_bias_shuff<Int32Tensor>>,
                trisk::op<"q::ConvLayer.opt.bias_scale_shuff.a16w16", &conv_scale_bias_shuff_a16w16<QuantInt32Tensor>>,
                trisk::op<"q::ConvLayer.opt.bias_scale_shuff.a16w16", &conv_scale_bias_shuff_a16w16<Int32Tensor>>,
                trisk::op<"q::ConvLayer.opt.bias_scale_shuff", &conv_scale_bias_shuff_ex<QuantInt32Tensor>>,
                trisk::op<"q::ConvLayer.opt.bias_scale_shuff", &conv_scale_bias_shuff_ex<Int32Tensor>>,
                trisk::op<"q::ConvLayer.opt.bias_scale_shuff", &conv_scale_bias_shuff_vtcm>);

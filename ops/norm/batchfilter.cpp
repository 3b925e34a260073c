/*
 * Runs a K-tap filter along the batch axis, separately for each channel, in a reference form with
 * float arithmetic and in an integer form. The integer form depends on two preparation steps: one
 * writes centred taps twice per channel, the other folds the offsets into D bias words followed by
 * D requantization words. These steps and batch_filter_opt share the layouts, so a change to one
 * needs the same change in the others. Both layer forms pass layer_shapes before they touch
 * elements. ss_53_weights stands apart and joins two filter parts along depth.
 */
#include "ops/norm/batchfilter.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/norm/batchnorm.h"
#include "kernels/include/multiplier_word.h"
#include "ops/common/op_util.h"

using namespace trisk::ops_int;
using namespace trisk::batchnorm_detail;
using trisk::InterfaceRef;

namespace {

constexpr char kLogFile[] = "batchfilter";

// The reference forms' log forwarder: level, format, file and nine arguments, unchanged.
template <class... A>
int zeltodsp_log_fwd_batchfilter_9(int level, char const* fmt, char const* file, A... args) {
  // Eight extents and the signature text make nine; a format with another number of arguments
  // needs its own forwarder.
  static_assert(sizeof...(A) == 9);
  return zeltodsp_log(level, fmt, file, args...);
}

// The reference function's signature text, as the warning names it.
template <class TType>
constexpr char const* ref_signature_text() {
  if constexpr (TType::is_float) {
    return "GraphStatus batch_filter_ref(TType &, const TType &, const FiltType &, const Tensor &, const Tensor &) "
           "[TType = ConcreteTensor<Tdefs::PlainFloat>, FiltType = ConcreteTensor<Tdefs::PlainFloat>]";
  } else if constexpr (TType::element_size == 1) {
    return "GraphStatus batch_filter_ref(TType &, const TType &, const FiltType &, const Tensor &, const Tensor &) "
           "[TType = ConcreteTensor<Tdefs::QUint8Crouton>, FiltType = ConcreteTensor<Tdefs::QuantUint8>]";
  } else {
    return "GraphStatus batch_filter_ref(TType &, const TType &, const FiltType &, const Tensor &, const Tensor &) "
           "[TType = ConcreteTensor<Tdefs::QUint16Crouton>, FiltType = ConcreteTensor<Tdefs::QuantUint8>]";
  }
}

// The shapes both layer forms need: input batch = output batch + K - 1, the
// input covering the output's rows, columns and depth, a filter of the
// output's depth (`filter_depth` elements per tap row). False after a line.
bool layer_shapes(Tensor const& out, Tensor const& in, Tensor const& filt, uint64_t filter_depth, bool by_channel) {
  const dims4 o = dims_of(out), e = dims_of(in), f = dims_of(filt);
  // The match is exact: 4 output images of a 3-tap filter need 4 + 3 - 1 = 6 input images, as the
  // last window reads images 3, 4 and 5. The sum is made in 64 bits so that large batches can't
  // wrap.
  const uint64_t want = uint64_t{o[0]} + f[0] - 1;
  if (f[0] == 0 || e[0] != want) {
    OPLOG_ERROR("input has %u images, %u output images of a %u-tap filter need %llu", e[0], o[0], f[0],
                static_cast<unsigned long long>(want));
    return false;
  }
  if (e[1] < o[1] || e[2] < o[2] || e[3] < o[3]) {
    OPLOG_ERROR("input %ux%ux%ux%u does not cover the output %ux%ux%ux%u", e[0], e[1], e[2], e[3], o[0], o[1], o[2],
                o[3]);
    return false;
  }
  // The reference reads tap (k, 0, 0, c); the prepared taps are rows of
  // d1 d2 d3 halfwords.
  const uint64_t row = by_channel ? f[3] : uint64_t{f[1]} * f[2] * f[3];
  // With by_channel the taps are read at row and column 0, so those extents must not be empty. The
  // prepared form only needs enough halfwords in d1 d2 d3 together, however they are split.
  if (row < filter_depth || (by_channel && (f[1] == 0 || f[2] == 0)) || !storage_covers_dims(filt)) {
    OPLOG_ERROR("filter %ux%ux%ux%u holds no %llu values per tap", f[0], f[1], f[2], f[3],
                static_cast<unsigned long long>(filter_depth));
    return false;
  }
  if (!storage_covers_dims(out) || !storage_covers_dims(in)) {
    OPLOG_ERROR("tensors without their storage");
    return false;
  }
  return true;
}

// The real value of element (b, h, w, d) of a float or quantized tensor.
template <class T>
float real_at(T const& t, float step, int32_t off, unsigned b, unsigned h, unsigned w, unsigned d) {
  // Float tensors ignore step and off. For the others the difference is taken in 64 bits so that
  // an extreme offset can't overflow: with step 0.5 and off 128, code 130 gives 1.0.
  long idx[4] = {long(b), long(h), long(w), long(d)};
  auto const v = *t.element_ptr(4, idx);
  if constexpr (T::is_float) {
    return v;
  } else {
    return step * static_cast<float>(int64_t{v} - off);
  }
}

// Computes each output element as bias word + sum over k of (x - centre) * tap, then scales it by
// the channel's requantization word and the common right shift. The argument line only chooses the
// log text; the element width comes from TType. An empty output returns 0 before the parameters
// are checked.
template <class TType, class FiltType>
GraphStatus batch_filter_opt(TType& out, TType const& in, FiltType const& filt, QuantInt32Tensor const& bias,
                             Tensor const& shift, unsigned line) {
  constexpr bool b16 = TType::element_size == 2;
  const dims4 o = dims_of(out), f = dims_of(filt);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11,
                 line == 121 ? "%s:121:Hello from Batch Filter Opt out=%zdx%zdx%zdx%zd filt=%zdx%zdx%zdx%zd\n"
                             : "%s:201:Hello from Batch Filter Opt out=%zdx%zdx%zdx%zd filt=%zdx%zdx%zdx%zd\n",
                 kLogFile, zd(o[0]), zd(o[1]), zd(o[2]), zd(o[3]), zd(f[0]), zd(f[1]), zd(f[2]), zd(f[3]));
  }
  if (count_of(o) == 0) return 0;
  const uint32_t D = o[3];
  if (!layer_shapes(out, in, filt, 2ull * D, false)) return -1;
  if (uint64_t{bias.total_storage_elements()} < 2ull * D || data_of(bias) == nullptr) {
    OPLOG_ERROR("prepared bias holds %u words, %llu needed", bias.total_storage_elements(), 2ull * D);
    return -1;
  }
  if (!holds_depth(shift, 1)) {
    OPLOG_ERROR("right shift has no element to read");
    return -1;
  }
  const float sf = value_at(shift, 0);
  // Written as a negated range so that NaN is refused too. A fraction is cut off below: 4.9 shifts
  // by 4.
  if (!(sf >= 0.0f && sf < 32.0f)) {
    OPLOG_ERROR("right shift %f outside 0..31", static_cast<double>(sf));
    return -1;
  }
  const uint32_t rsh = static_cast<uint32_t>(sf);
  const uint32_t K = f[0], row = f[1] * f[2] * f[3];
  auto const* words = static_cast<uint32_t const*>(data_of(bias));
  auto const* w = static_cast<int16_t const*>(data_of(filt));
  using E = typename TType::element_type;
  // Channels of one 32-deep chunk lie depth_step elements apart: each run of
  // channels inside one chunk of the input and of the output is addressed once
  // per tap, its accumulators kept across the taps.
  constexpr uint32_t step = TType::layout::depth_step;
  const uint32_t pin = in.shape_ptr()->pad[3] % 32, pout = out.shape_ptr()->pad[3] % 32;
  // Taking 32768 off a 16-bit code keeps its product with an int16 tap within 2^30, so it fits
  // int32. The bias words must give this back: batch_filter_bias_scale_shift adds 32768 * S when
  // t7 is non-zero, so that flag has to agree with the element width.
  const int32_t centre = b16 ? 32768 : 0;
  // A run stays inside one 32-deep chunk, so 32 entries are enough. They are unsigned so that sums
  // wrap modulo 2^32 instead of overflowing.
  uint32_t acc[32];
  for (uint32_t b = 0; b < o[0]; ++b)
    for (uint32_t h = 0; h < o[1]; ++h)
      for (uint32_t x = 0; x < o[2]; ++x)
        for (uint32_t d = 0; d < D;) {
          // Stops at whichever comes first: the input's chunk border, the output's, or the last
          // channel. The two borders lie apart when the leading depth pads differ. For D = 40, pin
          // = 0 and pout = 8 the runs are 24 (output border), 8 (input border) and 8 (end).
          const uint32_t run = std::min({32 - (d + pin) % 32, 32 - (d + pout) % 32, D - d});
          for (uint32_t j = 0; j < run; ++j) acc[j] = words[d + j];
          for (uint32_t k = 0; k < K; ++k) {
            long idx[4] = {long(b + k), long(h), long(x), long(d)};
            E const* xp = in.element_ptr(4, idx);
            // Starts at channel d's pair of halfwords and takes the second one in odd columns;
            // stepping by 2 * j then keeps to that copy for the whole run.
            int16_t const* wk = w + k * row + 2 * d + (x & 1);
            for (uint32_t j = 0; j < run; ++j)
              acc[j] += static_cast<uint32_t>((int32_t{xp[j * step]} - centre) * int32_t{wk[2 * j]});
          }
          long oi[4] = {long(b), long(h), long(x), long(d)};
          E* op = out.element_ptr(4, oi);
          for (uint32_t j = 0; j < run; ++j) {
            // The high half is a multiplier with 15 fraction bits, the low half a left shift taken
            // modulo 32. With acc 1000, shift 1 and multiplier 0x8000, p is 2000 * 32768 >> 15 =
            // 2000, and rsh = 4 makes it 125.
            const uint32_t req = words[D + d + j];
            const int32_t shifted = static_cast<int32_t>(acc[j] << ((req & 0xFFFF) & 31));
            // (v m 2) >> 16 is (v m) >> 15: one widening multiply.
            const int32_t p = sarn::saturate<int32_t>((int64_t{shifted} * int32_t(req >> 16)) >> 15);
            // (p + 2^(rsh-1)) >> rsh without leaving 32 bits.
            const int32_t q = rsh == 0 ? p : (p >> rsh) + ((p >> (rsh - 1)) & 1);
            // Adding the last bit shifted out has rounded halves up: p = 24 with rsh = 4 gives 1 +
            // 1 = 2, and p = -24 gives -2 + 1 = -1. The int16 clamp on the 8-bit path doesn't
            // alter the result, as 0..255 lies inside it.
            if constexpr (b16) {
              op[j * step] = static_cast<uint16_t>(std::clamp(q, 0, 65535));
            } else {
              op[j * step] = static_cast<uint8_t>(std::clamp(std::clamp(q, -32768, 32767), 0, 255));
            }
          }
          d += run;
        }
  return 0;
}

}  // namespace

bool trisk::batchfilter_detail::requant_word(float m, int32_t t, uint32_t& word) {
  // L is bits 24-31 of the encoding and R is bits 16-23. The field is summed in 64 bits so that a
  // base near the int32 limits can't wrap. L = 0, R = 3 and t = 5 give the field 2. On failure
  // word keeps its old value.
  const uint32_t enc = trisk::encode_multiplier_word(m, 0, 95);
  const int64_t field = int64_t{enc >> 24} + t - int64_t{(enc >> 16) & 0xFF};
  if (field < 0 || field > 0xFFFF) return false;
  word = (enc & 0xFFFF) << 16 | static_cast<uint32_t>(field);
  return true;
}

// Dequantizes inputs and taps, sums their products in float, adds the bias before multiplying by
// the channel scale, and quantizes with the output's own scale and offset. It takes the raw taps,
// so neither preparation step is needed. An output of depth 0 returns before the warning is
// logged.
template <class TType, class FiltType>
GraphStatus batch_filter_ref(TType& out, TType const& in, FiltType const& filt, Tensor const& bias,
                             Tensor const& scale) {
  const dims4 o = dims_of(out), f = dims_of(filt);
  if (o[3] == 0) return 0;
  if (zeltodsp_log_level() >= 1) {
    zeltodsp_log_fwd_batchfilter_9(1, "%s:302:WARNING:Batch Filter out=%zdx%zdx%zdx%zd filt=%zdx%zdx%zdx%zd  %s\n",
                                   kLogFile, zd(o[0]), zd(o[1]), zd(o[2]), zd(o[3]), zd(f[0]), zd(f[1]), zd(f[2]),
                                   zd(f[3]), ref_signature_text<TType>());
  }
  const uint32_t D = o[3];
  if (!layer_shapes(out, in, filt, D, true)) return -1;
  if (!holds_depth(bias, D) || !holds_depth(scale, D)) {
    OPLOG_ERROR("bias or scale holds fewer than %u channels", D);
    return -1;
  }
  const uint32_t K = f[0];
  const float is = in.interface_scale(), fs = filt.interface_scale();
  const int32_t io = in.interface_offset(), fo = filt.interface_offset();
  const float recip = out.interface_scale_recip(), ooff = static_cast<float>(out.interface_offset());
  for (uint32_t c = 0; c < D; ++c) {
    const float bias_c = value_at(bias, c), scale_c = value_at(scale, c);
    for (uint32_t b = 0; b < o[0]; ++b)
      for (uint32_t h = 0; h < o[1]; ++h)
        for (uint32_t w = 0; w < o[2]; ++w) {
          float acc = 0.0f;
          for (uint32_t k = 0; k < K; ++k)
            acc = std::fmaf(real_at(in, is, io, b + k, h, w, c), real_at(filt, fs, fo, k, 0, 0, c), acc);
          const float y = scale_c * (bias_c + acc);
          long idx[4] = {long(b), long(h), long(w), long(c)};
          // The largest code of the type, 255 or 65535, is the upper limit, so results out of
          // range saturate instead of wrapping.
          if constexpr (TType::is_float) {
            *out.element_ptr(4, idx) = y;
          } else {
            using E = typename TType::element_type;
            *out.element_ptr(4, idx) = static_cast<E>(round_clamp_u(std::fmaf(y, recip, ooff), E(~E{0})));
          }
        }
  }
  return 0;
}

// Makes the filter that batch_filter_opt reads: o[3] / 2 channels per tap row, each as two equal
// halfwords. With offset 128, tap 130 becomes 2, 2 and tap 100 becomes -28, -28.
GraphStatus batch_filter_weight_prepare(QuantInt16Tensor& out, QuantUint8Tensor const& in) {
  const dims4 o = dims_of(out), e = dims_of(in);
  // No elements (batch 0, or no rows or columns to hold the taps): nothing to write.
  if (count_of(o) == 0) return 0;
  // Input taps beyond o[0] are ignored, but too few are refused. Rows and columns count only when
  // there are channels, since the taps are read at (k, 0, 0, c).
  if (e[0] < o[0] || (e[3] != 0 && (e[1] == 0 || e[2] == 0)) || !storage_covers_dims(out) ||
      !storage_covers_dims(in)) {
    OPLOG_ERROR("taps %ux%ux%ux%u for %u prepared taps", e[0], e[1], e[2], e[3], o[0]);
    return -1;
  }
  const uint32_t row = o[1] * o[2] * o[3];
  const int32_t off = in.interface_offset();
  auto* dst = static_cast<int16_t*>(out.raw_data());
  for (uint32_t k = 0; k < o[0]; ++k) {
    if (o[3] < 2) continue;
    for (uint32_t c = 0; c < o[3] / 2; ++c) {
      // Channels the input doesn't have keep a zero tap and add nothing to the sum.
      int16_t v = 0;
      if (c < e[3]) {
        long idx[4] = {long(k), 0, 0, long(c)};
        v = static_cast<int16_t>(uint32_t{*in.element_ptr(4, idx)} - static_cast<uint32_t>(off));
      }
      dst[k * row + 2 * c] = v;
      dst[k * row + 2 * c + 1] = v;
    }
  }
  return 0;
}

// Folds the offsets into constants so that the integer loop need not handle them: its accumulator
// ends as Q + sum of (x - X0) * tap + K0. Here t1 and t2 give a bias and a scale per channel, t3 a
// common multiplier, t4 the offset X0, t6 the shift base, and a non-zero t7 marks 16-bit input.
GraphStatus batch_filter_bias_scale_shift(QuantInt32Tensor& out, QuantUint8Tensor const& w, Tensor const& t1,
                                          Tensor const& t2, Tensor const& t3, Tensor const& t4, Tensor const& t5,
                                          Tensor const& t6, Tensor const& t7) {
  const dims4 o = dims_of(out), wd = dims_of(w);
  const uint32_t D = o[3];
  Tensor const* const scalars[] = {&t3, &t4, &t5, &t6, &t7};
  // Tested before the depth-0 return, so an unreadable scalar is refused even for an empty output.
  // Adding 3 gives the parameter's number in the signature, t3 to t7.
  for (unsigned i = 0; i < 5; ++i) {
    if (!holds_depth(*scalars[i], 1)) {
      OPLOG_ERROR("parameter %u has no element to read", i + 3);
      return -1;
    }
  }
  if (D == 0) return 0;
  if (uint64_t{out.total_storage_elements()} < 2ull * D || out.raw_data() == nullptr) {
    OPLOG_ERROR("prepared bias holds %u words, %llu needed", out.total_storage_elements(), 2ull * D);
    return -1;
  }
  if (wd[3] < D || wd[1] == 0 || wd[2] == 0 || !storage_covers_dims(w) || !holds_depth(t1, D) ||
      !holds_depth(t2, D)) {
    OPLOG_ERROR("filter %ux%ux%ux%u, bias or scale with fewer than %u channels", wd[0], wd[1], wd[2], wd[3], D);
    return -1;
  }
  const int32_t X0 = trunc_sat_i32(value_at(t4, 0));
  const int32_t T = trunc_sat_i32(value_at(t6, 0));
  const float m0 = value_at(t3, 0);
  // Dividing t5 by m0 cancels in advance the m0 in each requantization word: 128 / 0.5 = 256 in
  // the accumulator becomes 128 again, before the channel scale.
  const int32_t K0 = div_round_away_i32(value_at(t5, 0), m0);
  const bool wide = trunc_sat_i32(value_at(t7, 0)) != 0;
  const int32_t WO = w.interface_offset();
  const float recip = out.interface_scale_recip(), off = static_cast<float>(out.interface_offset());
  // Built aside and copied at the end, so a channel whose shift field is refused leaves the output
  // untouched.
  std::vector<uint32_t> words(2 * size_t{D});
  for (uint32_t i = 0; i < D; ++i) {
    const int32_t Q = round_even_sat_i32(std::fmaf(value_at(t1, i), recip, off));
    // S is the sum of the channel's centred taps, modulo 2^32. It covers all taps of w, so w must
    // have the tap count the layer is later run with.
    uint32_t S = 0;
    for (uint32_t k = 0; k < wd[0]; ++k) {
      long idx[4] = {long(k), 0, 0, long(i)};
      S += uint32_t{*w.element_ptr(4, idx)} - static_cast<uint32_t>(WO);
    }
    // With Q = 100, S = 10, X0 = 128 and K0 = 256, the 8-bit word is 100 - 1280 + 256 = -924. The
    // wide term makes up for the 32768 * S that batch_filter_opt takes off by centring 16-bit
    // input.
    words[i] = static_cast<uint32_t>(Q) - S * static_cast<uint32_t>(X0) + (wide ? 32768u * S : 0u) +
               static_cast<uint32_t>(K0);
    if (!trisk::batchfilter_detail::requant_word(m0 * value_at(t2, i), T, words[D + i])) {
      OPLOG_ERROR("channel %u: shift field outside 0..65535 for base %d", i, T);
      return -1;
    }
  }
  auto* dst = static_cast<uint32_t*>(out.raw_data());
  for (size_t i = 0; i < words.size(); ++i) dst[i] = words[i];
  return 0;
}

template <class TType, class FiltType>
GraphStatus batch_filter_opt_16b(TType& out, TType const& in, FiltType const& filt, QuantInt32Tensor const& bias,
                                 Tensor const& shift) {
  return batch_filter_opt(out, in, filt, bias, shift, 121);
}

template <class TType, class FiltType>
GraphStatus batch_filter_opt_8b(TType& out, TType const& in, FiltType const& filt, QuantInt32Tensor const& bias,
                                Tensor const& shift) {
  return batch_filter_opt(out, in, filt, bias, shift, 201);
}

// Values pass through read_float and write_float, so a, b and the output may each have their own
// scale and offset. With part depths 3 and 2 and an output depth of 6, channels 0-2 come from a,
// 3-4 from b, and 5 is an identity tap.
GraphStatus ss_53_weights(Tensor& out, Tensor const& a, Tensor const& b) {
  const dims4 o = dims_of(out), ad = dims_of(a), bd = dims_of(b);
  if (o[0] == 0) return 0;
  // Depth is set to 1 because the parts need not reach the output's depth, while their other
  // extents must cover it. A part that gives no channel, such as b when a alone fills the output,
  // isn't checked.
  const dims4 lead = {o[0], o[1], o[2], 1};
  const bool a_read = o[3] > 0 && ad[3] > 0, b_read = o[3] > ad[3] && bd[3] > 0;
  if (!storage_covers_dims(out) || (a_read && (!covers({ad[0], ad[1], ad[2], 1}, lead) || !holds_elements(a))) ||
      (b_read && (!covers({bd[0], bd[1], bd[2], 1}, lead) || !holds_elements(b)))) {
    OPLOG_ERROR("parts %ux%ux%ux%u and %ux%ux%ux%u do not cover the filter %ux%ux%ux%u", ad[0], ad[1], ad[2], ad[3],
                bd[0], bd[1], bd[2], bd[3], o[0], o[1], o[2], o[3]);
    return -1;
  }
  // Index 1 of 3 taps, 2 of 5; with an even count it is the later of the middle two, 2 of 4.
  const unsigned centre = o[0] / 2;
  for_each_element(o, [&](unsigned i0, unsigned i1, unsigned i2, unsigned i3) {
    InterfaceRef ro;
    void* po = element_at(out, i0, i1, i2, i3, &ro);
    float v;
    if (i3 < ad[3]) {
      InterfaceRef r;
      void const* p = element_at(a, i0, i1, i2, i3, &r);
      v = r.read_float(p);
    } else if (i3 - ad[3] < bd[3]) {
      InterfaceRef r;
      void const* p = element_at(b, i0, i1, i2, i3 - ad[3], &r);
      v = r.read_float(p);
    } else {
      v = i0 == centre ? 1.0f : 0.0f;
    }
    ro.write_float(po, v);
  });
  return 0;
}

template GraphStatus batch_filter_ref(PlainFloatTensor&, PlainFloatTensor const&, PlainFloatTensor const&,
                                      Tensor const&, Tensor const&);
#define ZP_BF_REF(T)                                                                                              \
  template GraphStatus batch_filter_ref(T&, T const&, QuantUint8Tensor const&, Tensor const&, Tensor const&);
ZP_BF_REF(QUint8CroutonTensor)
ZP_BF_REF(QUint16CroutonTensor)
ZP_BF_REF(QUint8CroutonTensor_TCM)
ZP_BF_REF(QUint16CroutonTensor_TCM)
#undef ZP_BF_REF
#define ZP_BF_OPT(F, T)                                                                                          \
  template GraphStatus F(T&, T const&, QuantInt16Tensor const&, QuantInt32Tensor const&, Tensor const&);
ZP_BF_OPT(batch_filter_opt_16b, QUint16CroutonTensor)
ZP_BF_OPT(batch_filter_opt_16b, QUint16CroutonTensor_TCM)
ZP_BF_OPT(batch_filter_opt_8b, QUint8CroutonTensor)
ZP_BF_OPT(batch_filter_opt_8b, QUint8CroutonTensor_TCM)
#undef ZP_BF_OPT

namespace {

template <class T>
using ref_q = trisk::op<"q::BatchFilterLayer", &batch_filter_ref<T, QuantUint8Tensor>, 4>;
template <class T>
using ref_tcm = trisk::op<"q::BatchFilterLayer.tcm", &batch_filter_ref<T, QuantUint8Tensor>, 4>;
using bias_prepare = trisk::op<"q::BatchFilter.bias_scale_prepare", &batch_filter_bias_scale_shift, 4>;

// Equal neighbouring tags fold into one with a count, so t*7 stands for t1 to t7.
static_assert(bias_prepare::signature.view() == "BatchFilter.bias_scale_prepare@fs.fB.t*7");
static_assert(bias_prepare::size_align_code == 0xb2, "one output and eight inputs");

}  // namespace

// The 16-bit and 8-bit integer forms share an op name; only their tensor types tell them apart.
ZP_REGISTER_OPS(trisk::op<"q::BatchFilter.weight_prepare", &batch_filter_weight_prepare, 4>, bias_prepare,
                trisk::op<"q::BatchFilterLayer", &batch_filter_ref<PlainFloatTensor, PlainFloatTensor>, 4>,
                ref_q<QUint8CroutonTensor>, ref_q<QUint16CroutonTensor>, ref_tcm<QUint8CroutonTensor_TCM>,
                ref_tcm<QUint16CroutonTensor_TCM>,
                trisk::op<"q::BatchFilterLayer.tcm.opt",
                          &batch_filter_opt_16b<QUint16CroutonTensor_TCM, QuantInt16Tensor>, 4>,
                trisk::op<"q::BatchFilterLayer.tcm.opt",
                          &batch_filter_opt_8b<QUint8CroutonTensor_TCM, QuantInt16Tensor>, 4>,
                trisk::op<"q::BatchFilterLayer.opt", &batch_filter_opt_16b<QUint16CroutonTensor, QuantInt16Tensor>, 4>,
                trisk::op<"q::BatchFilterLayer.opt", &batch_filter_opt_8b<QUint8CroutonTensor, QuantInt16Tensor>, 4>,
                trisk::op<"q::SS_53_weights", &ss_53_weights, 4>);

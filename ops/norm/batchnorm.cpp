/*
 * Applies x * scale + bias to activations in three ways: through generic float element access,
 * through float arithmetic on 8-bit codes, and through fixed-point kernels that go image by image
 * over block tables. The fixed-point forms take weight rows in the doubled layout that
 * preprocess_batchnorm_weight writes, while preprocess_batchnorm_bias folds the offsets into the
 * biases. Shared helpers check shapes and storage before the loops write. Each registered function
 * is a thin wrapper around a _v body instantiated on value tensor types.
 */
#include "ops/norm/batchnorm.h"

#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/normalization_kernels.h"
#include "kernels/include/weight_layout.h"
#include "kernels/include/multiplier_word.h"
#include "ops/common/value_tensor.h"

using namespace trisk::ops_int;
using namespace trisk::batchnorm_detail;
using trisk::InterfaceRef;

namespace {

constexpr char kLogFile[] = "batchnorm";

// Called by both float-arithmetic forms, the generic and the 8-bit one. It logs on each call at
// level 1 or higher, with the scale's extents.
void warn_reference(Tensor const& scale) {
  if (zeltodsp_log_level() >= 1) {
    const dims4 s = dims_of(scale);
    zeltodsp_log(1, "%s:41:WARNING:Batchnorm pad execute reference code! w=%zdx%zdx%zdx%zd\n", kLogFile, zd(s[0]),
                 zd(s[1]), zd(s[2]), zd(s[3]));
  }
}

// The broadcast index: the loop index where the parameter's extent is the output's.
struct Broadcast {
  // A parameter extent that differs from the output's is read at index 0, whatever its size. Scale
  // 1x1x1x32 against output 1x8x8x32 turns (0, 5, 3, 17) into (0, 0, 0, 17).
  dims4 p, o;
  unsigned at(unsigned i, unsigned v) const { return p[i] == o[i] ? v : 0; }
};

// Whether the operands read element by element hold their elements; else a
// line. The input has some (the callers return before for none), so the
// broadcast parameters need at least one.
bool operands_readable(Tensor const& in, Tensor const& scale, Tensor const& bias) {
  for (Tensor const* t : {&in, &scale, &bias}) {
    if (!holds_elements(*t) || (t != &in && count_of(dims_of(*t)) == 0)) {
      const dims4 d = dims_of(*t);
      OPLOG_ERROR("operand %ux%ux%ux%u without its elements", d[0], d[1], d[2], d[3]);
      return false;
    }
  }
  return true;
}

// Whether element (0, 0, 0, 0) of a scalar parameter is there; else a line.
bool param_readable(Tensor const& t, char const* what) {
  if (holds_depth(t, 1)) return true;
  OPLOG_ERROR("%s has no element to read", what);
  return false;
}

// Whether out holds the input's elements; else a line.
bool output_covers(Tensor const& out, Tensor const& in) {
  const dims4 o = dims_of(out), e = dims_of(in);
  if (!covers(o, e) || !storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(o, e);
    return false;
  }
  return true;
}

// Parameter rows of the fixed-point forms: one row (the tensor's d1 d2 d3
// elements) per output image, each of at least `need` elements.
template <class P>
bool rows_cover(P const& p, uint32_t images, uint64_t need, char const* what) {
  const dims4 d = dims_of(p);
  // Only the product counts, so d1, d2 and d3 may split a row in any way. It is made in 64 bits so
  // that large extents can't wrap.
  const uint64_t row = uint64_t{d[1]} * d[2] * d[3];
  if (d[0] < images || row < need || !storage_covers_dims(p)) {
    OPLOG_ERROR("%s has %u rows of %llu elements, %u rows of %llu needed", what, d[0],
                static_cast<unsigned long long>(row), images, static_cast<unsigned long long>(need));
    return false;
  }
  return true;
}

// With 8 rows and 32 channels both widths give a block of 2048 bytes: 8 * 8 * 32 bytes, or 8 * 4 *
// 32 halfwords.
template <class T>
constexpr uint32_t crouton_cols() {
  return T::element_size == 1 ? 8 : 4;
}

// Leading pads the kernels can address: whole blocks.
template <class T>
bool pads_whole_blocks(T const& t) {
  // A left pad of 4 columns is a whole block for 16-bit data but half a block for 8-bit data,
  // where it is refused.
  auto const* s = t.shape_ptr();
  return s->pad[1] % 8 == 0 && s->pad[2] % crouton_cols<T>() == 0 && s->pad[3] % 32 == 0;
}

// What the fixed-point forms check before any write: 7 for unaddressable
// input pads, -1 for shapes the kernels would read outside of, else 0.
template <class T, class TScale, class TBias>
int fixed_point_checks(T const& out, T const& in, TScale const& scale, TBias const& bias) {
  // The input must cover the output here, the reverse of output_covers, because these forms loop
  // over the output's images. Scale rows need 2 * o[3] elements since each channel's weight is
  // stored twice; a bias row needs only o[3].
  if (!pads_whole_blocks(in)) return 7;
  const dims4 o = dims_of(out), e = dims_of(in);
  if (!covers(e, o)) {
    OPLOG_ERROR("input %ux%ux%ux%u does not cover the output %ux%ux%ux%u", e[0], e[1], e[2], e[3], o[0], o[1], o[2],
                o[3]);
    return -1;
  }
  if (!storage_covers_dims(out) || !storage_covers_dims(in)) {
    OPLOG_ERROR("input or output without its blocks");
    return -1;
  }
  if (!rows_cover(scale, o[0], 2ull * o[3], "scale") || !rows_cover(bias, o[0], o[3], "bias")) return -1;
  return 0;
}

// The distance in elements from one image's parameters to the next in flat storage. The callers
// run rows_cover on each tensor first.
template <class P>
uint32_t row_of(P const& p) {
  const dims4 d = dims_of(p);
  return d[1] * d[2] * d[3];
}

// Calls kernel(out descriptor, in descriptor, image) for each output image.
template <class T, class F>
void for_each_image(T& out, T const& in, F&& kernel) {
  constexpr uint32_t cols = crouton_cols<T>();
  const CroutonGrid gi(in, cols), go(out, cols);
  const dims4 o = dims_of(out), e = dims_of(in);
  // The input may have whole blocks of leading pads, so its walk begins at the slot of element (0,
  // 0, 0, 0) and not at the start of the table. From there each image lies per_batch slots further
  // on.
  void** in_first = gi.entry(0, 0, 0, 0, cols);
  void** out_first = go.table;
  for (uint32_t n = 0; n < o[0]; ++n) {
    void** ib = in_first + n * gi.per_batch;
    void** ob = out_first + n * go.per_batch;
    prefetch_entries(ib, gi.per_batch);
    prefetch_entries(ob, go.per_batch);
    // Each descriptor has its own tensor's block counts and extents, because the input may be
    // larger than the output.
    const CroutonBatchDesc dout{table_word(ob), go.depth_blocks, go.row_blocks, o[2], o[1], o[3]};
    const CroutonBatchDesc din{table_word(ib), gi.depth_blocks, gi.row_blocks, e[2], e[1], e[3]};
    kernel(dout, din, n);
  }
}

}  // namespace

// The flag must match the element width of the kernel that gets the word, as the encoder is called
// with a different argument for each width.
uint32_t trisk::batchnorm_detail::parameter_word(float m, bool eight_bit) {
  return trisk::encode_multiplier_word(m, eight_bit ? 5 : 3, 95);
}

// The loop runs over the input's extents and the output may be larger, so output elements outside
// them keep their old contents. Access through InterfaceRef lets the four tensors differ in type,
// scale and offset. The fused multiply-add rounds only once.
template <class TOut, class TScale, class TBias>
GraphStatus batchnorm_impl_v(TOut& out, TOut const& in, TScale const& scale, TBias const& bias) {
  warn_reference(scale);
  const dims4 e = dims_of(in);
  if (count_of(e) == 0) return 0;
  if (!operands_readable(in, scale, bias)) return -1;
  if (!output_covers(out, in)) return -1;
  const dims4 o = dims_of(out);
  const Broadcast bs{dims_of(scale), o}, bb{dims_of(bias), o};
  for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    InterfaceRef rx, rs, rt, ro;
    void const* px = element_at(in, b, h, w, d, &rx);
    void const* ps = element_at(scale, bs.at(0, b), bs.at(1, h), bs.at(2, w), bs.at(3, d), &rs);
    void const* pt = element_at(bias, bb.at(0, b), bb.at(1, h), bb.at(2, w), bb.at(3, d), &rt);
    void* po = element_at(out, b, h, w, d, &ro);
    ro.write_float(po, std::fmaf(rx.read_float(px), rs.read_float(ps), rt.read_float(pt)));
  });
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TOut, class TScale, class TBias>
[[gnu::used]] GraphStatus batchnorm_impl(TOut& out, TOut const& in, TScale const& scale, TBias const& bias) {
  return batchnorm_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TScale>, trisk::value_tensor_t<TBias>>(
      out, in, scale, bias);
}

// Does the same sum as batchnorm_impl_v, but reads and writes 8-bit codes directly, with their
// scales and offsets fetched once before the loop. With in_step 0.5 and in_off 10, code 30 is
// 10.0; scale 2 and bias 1 make it 21.0; out_recip 4 and out_off 20 give code 104.
template <class T, class TScale, class TBias>
GraphStatus batchnorm_opt_impl_v(T& out, T const& in, TScale const& scale, TBias const& bias) {
  warn_reference(scale);
  const dims4 e = dims_of(in);
  if (count_of(e) == 0) return 0;
  if (!operands_readable(in, scale, bias)) return -1;
  if (!output_covers(out, in)) return -1;
  const dims4 o = dims_of(out);
  const Broadcast bs{dims_of(scale), o}, bb{dims_of(bias), o};
  const float in_step = in.interface_scale(), out_recip = out.interface_scale_recip();
  const int32_t in_off = in.interface_offset();
  const float out_off = static_cast<float>(out.interface_offset());
  for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    // The subtraction is done in 64 bits so that an extreme offset can't overflow it.
    const float xr = in_step * static_cast<float>(int64_t{*in.element_ptr(4, idx)} - in_off);
    InterfaceRef rs, rt;
    void const* ps = element_at(scale, bs.at(0, b), bs.at(1, h), bs.at(2, w), bs.at(3, d), &rs);
    void const* pt = element_at(bias, bb.at(0, b), bb.at(1, h), bb.at(2, w), bb.at(3, d), &rt);
    const float y = std::fmaf(xr, rs.read_float(ps), rt.read_float(pt));
    const float q = std::fmaf(y, out_recip, out_off);
    *out.element_ptr(4, idx) = static_cast<uint8_t>(round_clamp_u(q, 255));
  });
  return 0;
}
template <class T, class TScale, class TBias>
[[gnu::used]] GraphStatus batchnorm_opt_impl(T& out, T const& in, TScale const& scale, TBias const& bias) {
  return batchnorm_opt_impl_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<TScale>, trisk::value_tensor_t<TBias>>(
      out, in, scale, bias);
}

template <class T, class TScale, class TBias>
GraphStatus batchnorm_w1x1x1xd_impl_v(T& out, T const& in, TScale const& scale, TBias const& bias) {
  constexpr bool b8 = T::element_size == 1;
  // Stands ahead of the empty-output return on purpose of status: moved below it, an output
  // without images and an input with partial-block pads would give 0 instead of 7.
  if (!pads_whole_blocks(in)) return 7;
  if (dims_of(out)[0] == 0) return 0;
  if (int c = fixed_point_checks(out, in, scale, bias); c != 0) return c;
  // An input code times a weight is in units of input step times scale step, and m turns that into
  // output codes: 0.5 * 0.01 / 0.25 = 0.02. One multiplier serves all channels and images.
  const float m = in.interface_scale() * scale.interface_scale() * out.interface_scale_recip();
  const uint32_t word = parameter_word(m, b8);
  const uint32_t srow = row_of(scale), brow = row_of(bias);
  int16_t const* w = static_cast<int16_t const*>(data_of(scale));
  int32_t const* bi = static_cast<int32_t const*>(data_of(bias));
  // Image n uses row n of the weights and biases, srow and brow elements apart. The rows may be
  // longer than the checks ask for, so the step must come from the tensors and not from the output
  // depth.
  for_each_image(out, in, [&](CroutonBatchDesc const& dout, CroutonBatchDesc const& din, uint32_t n) {
    if constexpr (b8) {
      batchnorm_b_w1x1x1xd(&dout, &din, 8, word, w + n * srow, bi + n * brow);
    } else {
      batchnorm_h_w1x1x1xd(&dout, &din, word, w + n * srow, bi + n * brow);
    }
  });
  return 0;
}
template <class T, class TScale, class TBias>
[[gnu::used]] GraphStatus batchnorm_w1x1x1xd_impl(T& out, T const& in, TScale const& scale, TBias const& bias) {
  return batchnorm_w1x1x1xd_impl_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<TScale>,
                                   trisk::value_tensor_t<TBias>>(out, in, scale, bias);
}

// Replaces the single multiplier with a requantization word per channel and image, plus one right
// shift common to them all. The scales of the tensors are not read here, so they must already be
// worked into those words.
template <class T, class TScale, class TBias>
GraphStatus batchnorm_pcq_w1x1x1xd_impl_v(T& out, T const& in, TScale const& scale, TBias const& bias,
                                        TBias const& requant, Tensor const& shift) {
  if (!pads_whole_blocks(in)) return 7;
  if (dims_of(out)[0] == 0) return 0;
  if (int c = fixed_point_checks(out, in, scale, bias); c != 0) return c;
  const dims4 o = dims_of(out);
  if (!rows_cover(requant, o[0], o[3], "requantization")) return -1;
  if (!param_readable(shift, "right shift")) return -1;
  const float s = value_at(shift, 0);
  // NaN fails the comparisons and is refused by the negation. The fraction is dropped below, so
  // 7.9 shifts by 7.
  if (!(s >= 0.0f && s < 32.0f)) {
    OPLOG_ERROR("right shift %f outside 0..31", static_cast<double>(s));
    return -1;
  }
  const uint32_t rsh = static_cast<uint32_t>(s);
  const uint32_t srow = row_of(scale), brow = row_of(bias), qrow = row_of(requant);
  int16_t const* w = static_cast<int16_t const*>(data_of(scale));
  int32_t const* bi = static_cast<int32_t const*>(data_of(bias));
  uint32_t const* rq = static_cast<uint32_t const*>(data_of(requant));
  for_each_image(out, in, [&](CroutonBatchDesc const& dout, CroutonBatchDesc const& din, uint32_t n) {
    batchnorm_pcq_h_w1x1x1xd(&dout, &din, rsh, w + n * srow, bi + n * brow, rq + n * qrow);
  });
  return 0;
}
template <class T, class TScale, class TBias>
[[gnu::used]] GraphStatus batchnorm_pcq_w1x1x1xd_impl(T& out, T const& in, TScale const& scale, TBias const& bias,
                                                      TBias const& requant, Tensor const& shift) {
  return batchnorm_pcq_w1x1x1xd_impl_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<TScale>,
                                       trisk::value_tensor_t<TBias>>(out, in, scale, bias, requant, shift);
}

// Writes centred weights for the fixed-point forms, each one twice side by side: with offset 128,
// code 120 becomes -8, -8. The output may be deeper than twice the input; halfwords past 2 * e[3]
// are left as they were.
template <class TOut, class TIn>
GraphStatus preprocess_batchnorm_weight_v(TOut& out, TIn const& in) {
  const dims4 e = dims_of(in), o = dims_of(out);
  if (e[0] == 0) return 0;
  if (o[0] != e[0] || o[1] != e[1] || o[2] != e[2] || uint64_t{o[3]} < 2ull * e[3] || !storage_covers_dims(out) ||
      !storage_covers_dims(in)) {
    OPLOG_ERROR("weights %ux%ux%ux%u need an output of %ux%ux%ux%u, got %ux%ux%ux%u", e[0], e[1], e[2], e[3], e[0],
                e[1], e[2], 2 * e[3], o[0], o[1], o[2], o[3]);
    return -1;
  }
  const int32_t off = in.interface_offset();
  int16_t* dst = static_cast<int16_t*>(out.raw_data());
  for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    const int16_t v = static_cast<int16_t>(uint32_t{*in.element_ptr(4, idx)} - static_cast<uint32_t>(off));
    // Rows are spaced by the output's depth, not by twice the input's. For an output of 2x1x1x8,
    // weight (1, 0, 0, 2) goes to halfwords 8 + 4 = 12 and 13.
    const uint64_t row = (uint64_t{b} * o[1] + h) * o[2] + w;
    dst[row * o[3] + 2 * d] = v;
    dst[row * o[3] + 2 * d + 1] = v;
  });
  return 0;
}
template <class TOut, class TIn>
[[gnu::used]] GraphStatus preprocess_batchnorm_weight(TOut& out, TIn const& in) {
  return preprocess_batchnorm_weight_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in);
}

// Quantizes each bias to the output's step, then takes out the input offset's share and adds the
// output offset, so that word = bias - (weight - WO) * A + K. For a quantized bias of 1000, weight
// code 130, WO = 128, A = 10 and K = 40 that is 1000 - 20 + 40 = 1020.
template <class TBias>
GraphStatus preprocess_batchnorm_bias_v(QuantInt32Tensor& out, TBias const& bias, QuantUint8Tensor const& weights,
                                      Tensor const& p1, Tensor const& p2, Tensor const& p3) {
  // These tests come before the empty-output return, so an unreadable scalar is refused even when
  // nothing would be written.
  if (!param_readable(p1, "input offset") || !param_readable(p2, "output offset") ||
      !param_readable(p3, "multiplier"))
    return -1;
  const dims4 o = dims_of(out), bd = dims_of(bias), wd = dims_of(weights);
  if (count_of(o) == 0) return 0;
  if (!storage_covers_dims(out) || !storage_covers_dims(bias) || !storage_covers_dims(weights) ||
      count_of(bd) == 0 || count_of(wd) == 0) {
    OPLOG_ERROR("bias %ux%ux%ux%u or weights %ux%ux%ux%u without their elements", bd[0], bd[1], bd[2], bd[3], wd[0],
                wd[1], wd[2], wd[3]);
    return -1;
  }
  const int32_t A = trunc_sat_i32(value_at(p1, 0));
  const int32_t Z = trunc_sat_i32(value_at(p2, 0));
  // Dividing the output offset by the multiplier cancels the scaling that follows the accumulator:
  // 20 / 0.5 = 40 here comes out as 20 there.
  const int32_t K = div_round_away_i32(static_cast<float>(Z), value_at(p3, 0));
  const int32_t WO = weights.interface_offset();
  const float recip = out.interface_scale_recip(), off = static_cast<float>(out.interface_offset());
  const Broadcast wb{wd, o}, bb{bd, o};
  // Depth follows its own rule and not Broadcast: weights are read per channel only if their depth
  // equals the bias's. Otherwise the weight at depth 0 serves all channels.
  const bool w_by_depth = wd[3] == bd[3];
  for_each_element(o, [&](unsigned i0, unsigned i1, unsigned i2, unsigned i3) {
    long oi[4] = {long(i0), long(i1), long(i2), long(i3)};
    int32_t* e = out.element_ptr(4, oi);
    // Past the weights' depth (an output deeper than the bias) no weight is
    // read: the term is 0 there.
    const unsigned wi3 = w_by_depth ? i3 : 0;
    int32_t qw = WO;
    if (wi3 < wd[3]) {
      long wi[4] = {long(wb.at(0, i0)), long(wb.at(1, i1)), long(wb.at(2, i2)), long(wi3)};
      qw = *weights.element_ptr(4, wi);
    }
    uint32_t q;
    if (i3 < bd[3]) {
      InterfaceRef r;
      void const* p = element_at(bias, bb.at(0, i0), bb.at(1, i1), bb.at(2, i2), i3, &r);
      q = static_cast<uint32_t>(round_even_sat_i32(std::fmaf(r.read_float(p), recip, off)));
    } else {
      q = static_cast<uint32_t>(*e);
    }
    // Unsigned arithmetic wraps modulo 2^32, so an overflow halfway is well defined and cancels
    // out if the final sum fits.
    q += (static_cast<uint32_t>(WO) - static_cast<uint32_t>(qw)) * static_cast<uint32_t>(A) + static_cast<uint32_t>(K);
    *e = static_cast<int32_t>(q);
  });
  return 0;
}
template <class TBias>
[[gnu::used]] GraphStatus preprocess_batchnorm_bias(QuantInt32Tensor& out, TBias const& bias,
                                                    QuantUint8Tensor const& weights, Tensor const& p1, Tensor const& p2,
                                                    Tensor const& p3) {
  return preprocess_batchnorm_bias_v<trisk::value_tensor_t<TBias>>(out, bias, weights, p1, p2, p3);
}

// Expands per-channel weights into square d2 x d3 slices. Each slice takes o[2] input weights, so
// a 1x1x32x32 output needs 32 weights for its 1024 elements. The input's offset, its code for real
// zero, goes to the kernel with them.
template <class T>
GraphStatus batchnorm_weights_to_convweights_v(T& out, T const& in) {
  const dims4 o = dims_of(out);
  const uint64_t slices = uint64_t{o[0]} * o[1];
  // Tested before the empty-output return, so slices that aren't square are refused even without
  // elements. Of the input only the total element count matters, not its shape.
  if (o[2] != o[3] || uint64_t{in.total_storage_elements()} < slices * o[2] || !storage_covers_dims(out) ||
      data_of(in) == nullptr) {
    OPLOG_ERROR("conv weights %ux%ux%ux%u need square slices and %llu input weights, the input holds %u", o[0], o[1],
                o[2], o[3], static_cast<unsigned long long>(slices * o[2]), in.total_storage_elements());
    return -1;
  }
  if (count_of(o) == 0) return 0;
  weights_bn2conv_16(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(data_of(in)),
                     static_cast<int32_t>(o[0]), static_cast<int32_t>(o[1]), static_cast<int32_t>(o[2]),
                     static_cast<int32_t>(o[3]), static_cast<uint16_t>(in.interface_offset()));
  return 0;
}
template <class T>
[[gnu::used]] GraphStatus batchnorm_weights_to_convweights(T& out, T const& in) {
  return batchnorm_weights_to_convweights_v<trisk::value_tensor_t<T>>(out, in);
}

template GraphStatus batchnorm_impl(Tensor&, Tensor const&, Tensor const&, Tensor const&);
// The scale may be main-memory or _TCM independently of the activations, while the bias is the
// main-memory type in all eight cases.
#define ZP_BN_OPT(T, S)                                                                                          \
  template GraphStatus batchnorm_opt_impl(T&, T const&, S const&, QuantInt32Tensor const&);
ZP_BN_OPT(QuantUint8Tensor, QuantUint8Tensor)
ZP_BN_OPT(QuantUint8Tensor_TCM, QuantUint8Tensor)
ZP_BN_OPT(QuantUint8Tensor, QuantUint8Tensor_TCM)
ZP_BN_OPT(QuantUint8Tensor_TCM, QuantUint8Tensor_TCM)
ZP_BN_OPT(QUint8CroutonTensor, QuantUint8Tensor)
ZP_BN_OPT(QUint8CroutonTensor_TCM, QuantUint8Tensor)
ZP_BN_OPT(QUint8CroutonTensor, QuantUint8Tensor_TCM)
ZP_BN_OPT(QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM)
#undef ZP_BN_OPT
#define ZP_BN_FIXED(T)                                                                                        \
  template GraphStatus batchnorm_w1x1x1xd_impl(T&, T const&, QuantInt16Tensor const&, QuantInt32Tensor const&);
ZP_BN_FIXED(QUint16CroutonTensor)
ZP_BN_FIXED(QUint16CroutonTensor_TCM)
ZP_BN_FIXED(QUint8CroutonTensor)
ZP_BN_FIXED(QUint8CroutonTensor_TCM)
#undef ZP_BN_FIXED
template GraphStatus batchnorm_pcq_w1x1x1xd_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                 QuantInt16Tensor const&, Int32Tensor const&, Int32Tensor const&,
                                                 Tensor const&);
template GraphStatus batchnorm_pcq_w1x1x1xd_impl(QUint16CroutonTensor_TCM&, QUint16CroutonTensor_TCM const&,
                                                 QuantInt16Tensor const&, Int32Tensor const&, Int32Tensor const&,
                                                 Tensor const&);
template GraphStatus preprocess_batchnorm_weight(QuantInt16Tensor&, QuantUint8Tensor const&);
// The bias may be 32-bit or 8-bit because the body reads it through read_float; the weights are
// read as 8-bit codes and keep one type.
#define ZP_BN_BIAS(B)                                                                                            \
  template GraphStatus preprocess_batchnorm_bias(QuantInt32Tensor&, B const&, QuantUint8Tensor const&,           \
                                                 Tensor const&, Tensor const&, Tensor const&);
ZP_BN_BIAS(QuantInt32Tensor)
ZP_BN_BIAS(QuantInt32Tensor_TCM)
ZP_BN_BIAS(QuantUint8Tensor)
ZP_BN_BIAS(QuantUint8Tensor_TCM)
ZP_BN_BIAS(QuantInt8Tensor)
ZP_BN_BIAS(QuantInt8Tensor_TCM)
#undef ZP_BN_BIAS
template GraphStatus batchnorm_weights_to_convweights(QuantUint16Tensor&, QuantUint16Tensor const&);

namespace {

template <auto F>
using bn = trisk::op<"q::Batchnorm", F, 4>;
template <auto F>
using bn_fixed = trisk::op<"q::Batchnorm.w1x1x1xd.opt", F, 4>;
template <auto F>
using bn_opt = trisk::op<"q::Batchnorm.opt", F, 4>;
template <auto F>
using bn_pcq = trisk::op<"q::Batchnorm.pcq.w1x1x1xd.opt", F, 4>;
template <class B>
using bn_bias = trisk::op<"q::bn.preprocess_batchnorm_bias", &preprocess_batchnorm_bias<B>, 4>;

using QI16 = QuantInt16Tensor;
using QI32 = QuantInt32Tensor;

static_assert(bn_bias<QuantInt32Tensor_TCM>::signature.view() == "bn.preprocess_batchnorm_bias@fs.Fs.fB.t*3");
// The *2 covers output and input, which share one tensor type; the weights and biases follow as
// main-memory tags.
static_assert(bn_fixed<&batchnorm_w1x1x1xd_impl<QUint16CroutonTensor_TCM, QI16, QI32>>::signature.view() ==
              "Batchnorm.w1x1x1xd.opt@CH*2.fh.fs");

}  // namespace

// Entries under one op name differ only in their tensor types, as with the eight of Batchnorm.opt.
ZP_REGISTER_OPS(
    trisk::op<"q::BatchNorm.opt.conv_weights", &batchnorm_weights_to_convweights<QuantUint16Tensor>, 4>,
    bn<&batchnorm_impl<Tensor, Tensor, Tensor>>,
    bn_fixed<&batchnorm_w1x1x1xd_impl<QUint16CroutonTensor, QI16, QI32>>,
    bn_fixed<&batchnorm_w1x1x1xd_impl<QUint16CroutonTensor_TCM, QI16, QI32>>,
    bn_fixed<&batchnorm_w1x1x1xd_impl<QUint8CroutonTensor, QI16, QI32>>,
    bn_fixed<&batchnorm_w1x1x1xd_impl<QUint8CroutonTensor_TCM, QI16, QI32>>,
    bn_opt<&batchnorm_opt_impl<QuantUint8Tensor, QuantUint8Tensor, QI32>>,
    bn_opt<&batchnorm_opt_impl<QuantUint8Tensor_TCM, QuantUint8Tensor, QI32>>,
    bn_opt<&batchnorm_opt_impl<QuantUint8Tensor, QuantUint8Tensor_TCM, QI32>>,
    bn_opt<&batchnorm_opt_impl<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM, QI32>>,
    bn_opt<&batchnorm_opt_impl<QUint8CroutonTensor, QuantUint8Tensor, QI32>>,
    bn_opt<&batchnorm_opt_impl<QUint8CroutonTensor_TCM, QuantUint8Tensor, QI32>>,
    bn_opt<&batchnorm_opt_impl<QUint8CroutonTensor, QuantUint8Tensor_TCM, QI32>>,
    bn_opt<&batchnorm_opt_impl<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM, QI32>>,
    bn_bias<QuantInt32Tensor>, bn_bias<QuantInt32Tensor_TCM>, bn_bias<QuantUint8Tensor>,
    bn_bias<QuantUint8Tensor_TCM>, bn_bias<QuantInt8Tensor>, bn_bias<QuantInt8Tensor_TCM>,
    trisk::op<"q::bn.preprocess_batchnorm_weight", &preprocess_batchnorm_weight<QI16, QuantUint8Tensor>, 4>,
    bn_pcq<&batchnorm_pcq_w1x1x1xd_impl<QUint16CroutonTensor, QI16, Int32Tensor>>,
    bn_pcq<&batchnorm_pcq_w1x1x1xd_impl<QUint16CroutonTensor_TCM, QI16, Int32Tensor>>);

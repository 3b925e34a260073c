// Average pooling 2-D: same and valid placement for any tensor, a padded
// pooling over a region of a virtually padded input (reference for any
// tensor; 8- and 16-bit croutons through the pooling kernels, with the
// reference where no kernel fits), and the accumulation of 32-bit partial
// window sums into a quantized 1x1 result.
#include "ops/pool/avgpool.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/pooling_kernels.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

namespace {

// Prefix of the log lines; the geometry helpers take it as a parameter instead, so that callers
// elsewhere can log under their own name.
constexpr char kLogFile[] = "avgpool";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

template <class T>
constexpr bool is_crouton_v = !std::is_same_v<T, Tensor> && std::is_same_v<typename T::storage_type, void**>;

// Selects the pooling path that indexes a flat float array directly instead of going through
// read_real and write_real.
template <class T>
constexpr bool is_plain_float_v = trisk::same_value_type_v<T, PlainFloatTensor>;

template <class T>
constexpr bool is_float16_crouton_v = trisk::same_value_type_v<T, F16CroutonTensor>;

// These tensors get their own result step in the reference pooling, which settles the NaN bits
// itself and never calls write_real.
template <class T>
constexpr bool is_bf16_crouton_v = trisk::same_value_type_v<T, BFloat16CroutonTensor>;

// Quantized element access of the crouton forms: real values in, codes out
// (round to nearest, ties to even, saturated to the element range).
template <class T>
float read_real(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  // The two 16-bit float formats carry no scale or offset, so the element converts directly.
  if constexpr (is_float16_crouton_v<T> || is_bf16_crouton_v<T>) {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    return static_cast<float>(*t.element_ptr(4, idx));
  } else if constexpr (std::is_same_v<T, Tensor>) {
    // The element type of a generic tensor is known only at run time: element_at fills r, so it
    // has to run before r converts the element.
    trisk::InterfaceRef r;
    void const* p = trisk::ops_int::element_at(t, b, h, w, d, &r);
    return r.read_float(p);
  } else {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    const float q = static_cast<float>(*t.element_ptr(4, idx));
    // The offset is removed before scaling. With offset 10 and scale 0.5, code 14 reads as (14 -
    // 10) * 0.5 = 2.0.
    return (q - static_cast<float>(t.interface_offset())) * t.interface_scale();
  }
}

// The inverse of read_real for generic, float16 and quantized tensors. The quantized branch must
// clamp before its cast, because converting a NaN or an out-of-range float to an integer type is
// undefined.
template <class T>
void write_real(T& t, unsigned b, unsigned h, unsigned w, unsigned d, float v) {
  if constexpr (is_float16_crouton_v<T>) {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    *t.element_ptr(4, idx) = Float16(v);
  } else if constexpr (std::is_same_v<T, Tensor>) {
    trisk::InterfaceRef r;
    void* p = trisk::ops_int::element_at(t, b, h, w, d, &r);
    r.write_float(p, v);
  } else {
    using E = typename T::element_type;
    constexpr float hi = static_cast<float>(sizeof(E) == 1 ? 255 : 65535);
    // nearbyint follows the current rounding mode, which is nearest-even by default. With a
    // reciprocal scale of 2 and offset 10, 1.25 becomes 12.5 and is stored as 12, while 1.75
    // becomes 13.5 and is stored as 14.
    float q = std::nearbyint(v * t.interface_scale_recip() + static_cast<float>(t.interface_offset()));
    if (!(q >= 0.0f)) q = 0.0f;  // NaN too
    if (q > hi) q = hi;
    long idx[4] = {long(b), long(h), long(w), long(d)};
    *t.element_ptr(4, idx) = static_cast<E>(q);
  }
}

// Tests the output's extents against the pooled ones before anything is written. The refusal is
// logged here, so a caller only has to return its own status.
bool output_holds(dims4 const& have, dims4 const& need) {
  if (trisk::ops_int::covers(have, need)) return true;
  zeltodsp_log(0, "%s:%d::ERROR:avgpool: output %ux%ux%ux%u cannot hold %ux%ux%ux%u\n", kLogFile, 0, have[0], have[1],
               have[2], have[3], need[0], need[1], need[2], need[3]);
  return false;
}

}  // namespace

namespace trisk::avgpool_detail {

// Derives the pooled extent for the quantized and generic forms and proves that every batch and
// depth to be read lies inside the input. Rows and columns are left unchecked on purpose, since
// the reference loop clips those per window. On refusal it logs, returns false, and g may be
// partly filled.
bool pad_geometry(char const* file, Tensor const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                  TensorShape<4> const& before_pad, TensorShape<4> const& start, TensorShape<4> const& total,
                  PadGeometry& g) {
  const unsigned wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2), sd = stride.dim(3);
  // This must come before the divisions and subtractions below: a zero stride would divide by
  // zero, and a window larger than the region would wrap the unsigned difference to a huge extent.
  if (sh == 0 || sw == 0 || wh == 0 || ww == 0 || total.dim(1) < wh || total.dim(2) < ww) {
    zeltodsp_log(0, "%s:0::ERROR:avgpool: window %ux%u stride %ux%u does not fit the region %ux%u\n", file, wh, ww, sh,
                 sw, total.dim(1), total.dim(2));
    return false;
  }
  g.out[0] = total.dim(0);
  // Only windows that fit wholly in the region count: a region of 7 rows with window 3 and stride
  // 2 gives (7 - 3) / 2 + 1 = 3.
  g.out[1] = (total.dim(1) - wh) / sh + 1;
  g.out[2] = (total.dim(2) - ww) / sw + 1;
  g.out[3] = total.dim(3);
  const dims4 e = dims_of(in);
  // Batch and depth reads are not bounded per window: every one must be inside.
  const uint64_t last_b = uint64_t{start.dim(0)} + g.out[0];
  // Signed, because a padding larger than the start puts the first depth below 0, which the test
  // below must see as negative.
  const int64_t d0 = int64_t{start.dim(3)} - before_pad.dim(3);
  // The last depth read, not one past it: from depth 0 in steps of 2, 16 output channels end at
  // depth 30. With no output channels the factor is 0, so the count minus one does not wrap.
  const int64_t d_last = d0 + int64_t{sd} * (g.out[3] == 0 ? 0 : g.out[3] - 1);
  // last_b is one past the last batch and may equal the input's batch count, whereas d_last is
  // itself read and must stay below the depth. An empty output depth skips the depth test.
  if (last_b > e[0] || (g.out[3] != 0 && (d0 < 0 || d_last >= int64_t{e[3]}))) {
    zeltodsp_log(0, "%s:0::ERROR:avgpool: batches %u+%u or depths from %lld by %u (%u) outside the input %ux%ux%ux%u\n",
                 file, start.dim(0), g.out[0], static_cast<long long>(d0), sd, g.out[3], e[0], e[1], e[2], e[3]);
    return false;
  }
  return true;
}

// The more lenient extent rule of the float16 and bfloat16 forms. A window one larger than the
// region is accepted and gives an extent of 0. Batches and depths are not checked against the
// input, so the pooling loop has to skip those outside it.
bool fp16_pad_geometry(char const* file, TensorShape<4> const& window, TensorShape<4> const& stride,
                       TensorShape<4> const& total, PadGeometry& g) {
  // Signed 64-bit values, because the region minus the window may be -1 here.
  const int64_t wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2);
  const int64_t th = total.dim(1), tw = total.dim(2);
  if (sh == 0 || sw == 0 || wh > th + 1 || ww > tw + 1) {
    zeltodsp_log(0, "%s:0::ERROR:avgpool: window %lldx%lld stride %lldx%lld does not fit the region %lldx%lld\n", file,
                 static_cast<long long>(wh), static_cast<long long>(ww), static_cast<long long>(sh),
                 static_cast<long long>(sw), static_cast<long long>(th), static_cast<long long>(tw));
    return false;
  }
  g.out[0] = total.dim(0);
  // A region of 7 with window 3 and stride 2 gives (7 - 3 + 2) / 2 = 3, and window 8 gives (-1 +
  // 2) / 2 = 0.
  g.out[1] = static_cast<unsigned>((th - wh + sh) / sh);  // ceil((th - wh + 1) / sh), 0 when wh = th + 1
  g.out[2] = static_cast<unsigned>((tw - ww + sw) / sw);
  g.out[3] = total.dim(3);
  return true;
}

}  // namespace trisk::avgpool_detail

// The reference average pooling, one element at a time, for any tensor type and placement. Each
// sum is divided by the number of input positions the window really covers, not by the window's
// area: a 3x3 window hanging over a corner by one row and one column averages 4 values. Depth is
// stepped by the stride but not averaged. Refusals give 7 for the 16-bit float forms and -1 for
// the others, before any element is written.
template <class T>
int avgpool_pad_ref_base_v(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                         TensorShape<4> const& before_pad, TensorShape<4> const& start, TensorShape<4> const& total) {
  constexpr bool bf16 = is_bf16_crouton_v<T>;
  constexpr bool f16 = is_float16_crouton_v<T> || bf16;
  constexpr int refused = f16 ? 7 : -1;
  trisk::avgpool_detail::PadGeometry g;
  // The two geometry rules differ in what they guarantee: after the float16 rule, batches and
  // depths may still fall outside the input.
  if constexpr (f16) {
    if (!trisk::avgpool_detail::fp16_pad_geometry(kLogFile, window, stride, total, g)) return refused;
  } else {
    if (!trisk::avgpool_detail::pad_geometry(kLogFile, in, window, stride, before_pad, start, total, g)) return -1;
  }
  const dims4 o = {g.out[0], g.out[1], g.out[2], g.out[3]};
  // Only the generic tensor takes its dims from the result, and it must do so before the size
  // check that follows.
  if constexpr (std::is_same_v<T, Tensor>) out.set_dims(g.out);
  // A layout tensor keeps its own dims: they must hold the pooled extent.
  if (!output_holds(dims_of(out), o)) return refused;
  const dims4 e = dims_of(in);
  if (zeltodsp_log_level() > 0) {
    zeltodsp_log(1,
                 "%s:47:WARNING:avgpool pad execute... dims=%zdx%zdx%zdx%zd before_pad=%zdx%zdx%zdx%zd "
                 "start_offset=%zdx%zdx%zdx%zd total_size=%zdx%zdx%zdx%zd out=%zdx%zdx%zdx%zd (%s)\n",
                 kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), zd(before_pad.dim(0)), zd(before_pad.dim(1)),
                 zd(before_pad.dim(2)), zd(before_pad.dim(3)), zd(start.dim(0)), zd(start.dim(1)), zd(start.dim(2)),
                 zd(start.dim(3)), zd(total.dim(0)), zd(total.dim(1)), zd(total.dim(2)), zd(total.dim(3)), zd(o[0]),
                 zd(o[1]), zd(o[2]), zd(o[3]), __PRETTY_FUNCTION__);
  }
  const int64_t wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2), sd = stride.dim(3);
  // Input row of the first window's top edge, negative when the window begins in the padding:
  // start 0 with one row of padding gives -1.
  const int64_t r_base = int64_t{start.dim(1)} - before_pad.dim(1);
  const int64_t c_base = int64_t{start.dim(2)} - before_pad.dim(2);
  const int64_t d_base = int64_t{start.dim(3)} - before_pad.dim(3);
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned y = 0; y < o[1]; ++y)
      for (unsigned x = 0; x < o[2]; ++x)
        for (unsigned c = 0; c < o[3]; ++c) {
          float sum = 0.0f;
          unsigned count = 0;
          bool nan_in = false;
          const uint64_t ib = uint64_t{b} + start.dim(0);
          // Depth has a stride and a start but no window: each output channel reads exactly one
          // input channel. A stride of 2 from depth 0 maps output channel 3 to input channel 6.
          const int64_t id = int64_t{c} * sd + d_base;
          // Batches and depths outside the input add nothing, as rows and
          // columns outside do (the quantized region never has any).
          const bool plane = ib < e[0] && id >= 0 && id < int64_t{e[3]};
          // A plane outside the input skips the loop and leaves count at 0, so the empty-window
          // result below applies to it too.
          for (int64_t i = 0; plane && i < wh; ++i) {
            const int64_t r = y * sh + r_base + i;
            // Padding rows are skipped without being counted, so they lower neither the sum nor
            // the average.
            if (r < 0 || r >= int64_t{e[1]}) continue;
            for (int64_t j = 0; j < ww; ++j) {
              const int64_t col = x * sw + c_base + j;
              if (col < 0 || col >= int64_t{e[2]}) continue;
              const float v = read_real(in, unsigned(ib), unsigned(r), unsigned(col), unsigned(id));
              // Remembers whether a NaN came from the data. Without it, a NaN input could not be
              // told from one that inf - inf produced in the sum, and the two are stored
              // differently below.
              nan_in = nan_in || std::isnan(v);
              sum += v;
              ++count;
            }
          }
          if constexpr (bf16) {
            // The quotient narrowed to nearest even; 0 / 0 and inf - inf are
            // the DSP's default NaN, whose nonzero lower half gives 0x7FA0.
            const float q = sum / static_cast<float>(count);
            uint16_t h = 0x7FA0;
            // Three cases: an empty window, or a NaN that arose only in the arithmetic, keeps the
            // preset pattern; a NaN read from the input goes through the narrowing with its own
            // bits; any other quotient is narrowed normally.
            if (count != 0 && !(std::isnan(q) && !nan_in)) h = BFloat16::from_float_bits(std::bit_cast<uint32_t>(q));
            long idx[4] = {long(b), long(y), long(x), long(c)};
            *out.element_ptr(4, idx) = BFloat16::from_bits(h);
          } else if constexpr (f16) {
            // A window with no input position is 0 / 0: the quiet NaN, the
            // same on every machine (0x7E00), not the host's default NaN.
            write_real(out, b, y, x, c, count == 0 ? std::numeric_limits<float>::quiet_NaN() : sum / float(count));
          } else {
            // A window with no input position is real 0.
            write_real(out, b, y, x, c, count == 0 ? 0.0f : sum / static_cast<float>(count));
          }
        }
  return 0;
}
// Forwards to the body for T's value type, so that the tensor types of both memory classes share a
// single compiled loop.
template <class T>
[[gnu::used]] int avgpool_pad_ref_base(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                                       TensorShape<4> const& before_pad, TensorShape<4> const& start,
                                       TensorShape<4> const& total) {
  return avgpool_pad_ref_base_v<trisk::value_tensor_t<T>>(out, in, window, stride, before_pad, start, total);
}

// The template body is defined in this source file, so callers elsewhere can link only to the
// types instantiated here. A new tensor type needs its own entry.
template int avgpool_pad_ref_base<Tensor>(Tensor&, Tensor const&, TensorShape<4> const&, TensorShape<4> const&,
                                          TensorShape<4> const&, TensorShape<4> const&, TensorShape<4> const&);
template int avgpool_pad_ref_base<F16CroutonTensor>(F16CroutonTensor&, F16CroutonTensor const&, TensorShape<4> const&,
                                                    TensorShape<4> const&, TensorShape<4> const&,
                                                    TensorShape<4> const&, TensorShape<4> const&);
template int avgpool_pad_ref_base<F16CroutonTensor_TCM>(F16CroutonTensor_TCM&, F16CroutonTensor_TCM const&,
                                                        TensorShape<4> const&, TensorShape<4> const&,
                                                        TensorShape<4> const&, TensorShape<4> const&,
                                                        TensorShape<4> const&);
template int avgpool_pad_ref_base<BFloat16CroutonTensor>(BFloat16CroutonTensor&, BFloat16CroutonTensor const&,
                                                         TensorShape<4> const&, TensorShape<4> const&,
                                                         TensorShape<4> const&, TensorShape<4> const&,
                                                         TensorShape<4> const&);
template int avgpool_pad_ref_base<BFloat16CroutonTensor_TCM>(BFloat16CroutonTensor_TCM&,
                                                             BFloat16CroutonTensor_TCM const&, TensorShape<4> const&,
                                                             TensorShape<4> const&, TensorShape<4> const&,
                                                             TensorShape<4> const&, TensorShape<4> const&);
template int avgpool_pad_ref_base<QUint8CroutonTensor>(QUint8CroutonTensor&, QUint8CroutonTensor const&,
                                                       TensorShape<4> const&, TensorShape<4> const&,
                                                       TensorShape<4> const&, TensorShape<4> const&,
                                                       TensorShape<4> const&);
template int avgpool_pad_ref_base<QUint8CroutonTensor_TCM>(QUint8CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&,
                                                           TensorShape<4> const&, TensorShape<4> const&,
                                                           TensorShape<4> const&, TensorShape<4> const&,
                                                           TensorShape<4> const&);
template int avgpool_pad_ref_base<QUint16CroutonTensor>(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                        TensorShape<4> const&, TensorShape<4> const&,
                                                        TensorShape<4> const&, TensorShape<4> const&,
                                                        TensorShape<4> const&);
template int avgpool_pad_ref_base<QUint16CroutonTensor_TCM>(QUint16CroutonTensor_TCM&,
                                                            QUint16CroutonTensor_TCM const&, TensorShape<4> const&,
                                                            TensorShape<4> const&, TensorShape<4> const&,
                                                            TensorShape<4> const&, TensorShape<4> const&);

// The memory-class-free forms, for the bodies of other files that take them.
template int avgpool_pad_ref_base<F16CroutonTensor::ValueBase>(F16CroutonTensor::ValueBase&,
                                                               F16CroutonTensor::ValueBase const&,
                                                               TensorShape<4> const&, TensorShape<4> const&,
                                                               TensorShape<4> const&, TensorShape<4> const&,
                                                               TensorShape<4> const&);
template int avgpool_pad_ref_base<BFloat16CroutonTensor::ValueBase>(BFloat16CroutonTensor::ValueBase&,
                                                                    BFloat16CroutonTensor::ValueBase const&,
                                                                    TensorShape<4> const&, TensorShape<4> const&,
                                                                    TensorShape<4> const&, TensorShape<4> const&,
                                                                    TensorShape<4> const&);
template int avgpool_pad_ref_base<QUint8CroutonTensor::ValueBase>(QUint8CroutonTensor::ValueBase&,
                                                                  QUint8CroutonTensor::ValueBase const&,
                                                                  TensorShape<4> const&, TensorShape<4> const&,
                                                                  TensorShape<4> const&, TensorShape<4> const&,
                                                                  TensorShape<4> const&);
template int avgpool_pad_ref_base<QUint16CroutonTensor::ValueBase>(QUint16CroutonTensor::ValueBase&,
                                                                   QUint16CroutonTensor::ValueBase const&,
                                                                   TensorShape<4> const&, TensorShape<4> const&,
                                                                   TensorShape<4> const&, TensorShape<4> const&,
                                                                   TensorShape<4> const&);

// Same or valid placement; the output's own dims give the pooled extent.
template <bool Same, class T>
GraphStatus avgpool_impl_v(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride) {
  // The pooled extent is taken from out as it stands and never computed or resized, so the output
  // must have its final dims before the call.
  const dims4 e = dims_of(in), o = dims_of(out);
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:31:avgpool execute... dims= %zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
  const int64_t wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2);
  // With a zero stride every output along that axis would average the same window.
  if (sh == 0 || sw == 0) {
    zeltodsp_log(0, "%s:0::ERROR:avgpool: zero stride %lldx%lld\n", kLogFile, static_cast<long long>(sh),
                 static_cast<long long>(sw));
    return -1;
  }
  // Batches and depths are read as the output's: they must be the input's.
  if (o[0] > e[0] || o[3] > e[3]) {
    zeltodsp_log(0, "%s:0::ERROR:avgpool: output %ux%ux%ux%u reads outside the input %ux%ux%ux%u\n", kLogFile, o[0],
                 o[1], o[2], o[3], e[0], e[1], e[2], e[3]);
    return -1;
  }
  // Rows and columns by which the first window starts before the input. Window 3 gives 1, and
  // windows 2 and 4 give 0 and 1, so an even window reaches one further down and right than up and
  // left. Stride and input size play no part.
  const int64_t r_half = Same ? (wh - 1) / 2 : 0, c_half = Same ? (ww - 1) / 2 : 0;
  float const* src = nullptr;
  float* dst = nullptr;
  // Flat pointers exist only for plain float tensors; for the others both stay null and must not
  // be used.
  if constexpr (is_plain_float_v<T>) {
    src = static_cast<float const*>(in.storage_word());
    dst = static_cast<float*>(out.raw_data());
  }
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned y = 0; y < o[1]; ++y)
      for (unsigned x = 0; x < o[2]; ++x)
        for (unsigned c = 0; c < o[3]; ++c) {
          float sum = 0.0f;
          unsigned count = 0;
          for (int64_t i = 0; i < wh; ++i) {
            const int64_t r = y * sh - r_half + i;
            // The input is clipped here for both placements: even without leading padding, an
            // output extent larger than what fits lets windows run past the last row.
            if (r < 0 || r >= int64_t{e[1]}) continue;
            for (int64_t j = 0; j < ww; ++j) {
              const int64_t col = x * sw - c_half + j;
              if (col < 0 || col >= int64_t{e[2]}) continue;
              if constexpr (is_plain_float_v<T>) {
                // Row-major index over the input's own dims: in a 1x4x5x8 tensor, position (0, 2,
                // 3, 1) is element ((0 * 4 + 2) * 5 + 3) * 8 + 1 = 105.
                sum += src[((b * e[1] + unsigned(r)) * e[2] + unsigned(col)) * e[3] + c];
              } else {
                sum += read_real(in, b, unsigned(r), unsigned(col), c);
              }
              ++count;
            }
          }
          // The divisor is the number of clipped positions, so the edges average fewer values. A
          // window wholly outside the input yields 0 instead of the NaN of 0 / 0.
          const float v = count == 0 ? 0.0f : sum / static_cast<float>(count);
          if constexpr (is_plain_float_v<T>) {
            // Indexed with the output's dims, which differ from the input's whenever the pooling
            // shrinks the image.
            dst[((b * o[1] + y) * o[2] + x) * o[3] + c] = v;
          } else {
            write_real(out, b, y, x, c, v);
          }
        }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <bool Same, class T>
[[gnu::used]] GraphStatus avgpool_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride) {
  return avgpool_impl_v<Same, trisk::value_tensor_t<T>>(out, in, window, stride);
}

// Adds nothing to the reference pooling and passes its status on unchanged; it supplies the
// GraphStatus signature that the registration uses.
template <class T>
GraphStatus avgpool_pad_ref_impl_v(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                                 TensorShape<4> const& before_pad, TensorShape<4> const& start,
                                 TensorShape<4> const& total) {
  return avgpool_pad_ref_base(out, in, window, stride, before_pad, start, total);
}
template <class T>
[[gnu::used]] GraphStatus avgpool_pad_ref_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                                 TensorShape<4> const& before_pad, TensorShape<4> const& start,
                                 TensorShape<4> const& total) {
  return avgpool_pad_ref_impl_v<trisk::value_tensor_t<T>>(out, in, window, stride, before_pad, start, total);
}

namespace {

using trisk::ops_int::CroutonGrid;
using trisk::ops_int::prefetch_entries;

// __builtin_clz is undefined for 0, so 0 is answered separately as 32. An area of 0 can arise
// below when the input has no rows or no columns.
int leading_zeros(uint32_t v) { return v == 0 ? 32 : __builtin_clz(v); }

// The outcomes of the choice made in avgpool_pad_impl_v. In the strided names the trailing digits
// match the rows and columns by which the first window starts ahead of the data: the one ending in
// 01 is chosen for a placement of (0, 1).
enum class Kernel {
  none,
  slice3x3,
  global,
  s2_3x3_00,
  s2_3x3_11,
  s2_3x3_01,
  s2_2x2,
  s2_5x5_11,
  s2_5x5_22,
  s1_5x5,
  s1_8x8,
  blocks,
};

// The dispatch of the crouton form: the kernel (or none) and its scale word.
struct AvgPoolChoice {
  // While this stays none, the call goes to the reference pooling.
  Kernel kernel = Kernel::none;
  // Set together with the kernel by encode_scale; it stays 0 and goes unused when the reference
  // runs.
  uint32_t scale = 0;
  int warn_line = 350;  // the fallback's warning line (0: none)
};

}  // namespace

// Padded pooling of quantized croutons. It checks the geometry, picks the one kernel whose window,
// stride, placement and scale fit, refuses scale words the kernels cannot shift by, then runs that
// kernel once per batch. If none fits, the whole call goes to avgpool_pad_ref_base. Variant 1 only
// adds the 8x8 stride-1 kernel for 8-bit elements.
template <class T, int Variant>
GraphStatus avgpool_pad_impl_v(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                             TensorShape<4> const& before_pad, TensorShape<4> const& start,
                             TensorShape<4> const& total) {
  using trisk::avgpool_detail::encode_scale;
  // Separates 8-bit from 16-bit elements, which differ in block width, area limits and available
  // kernels.
  constexpr bool b8 = T::element_size == 1;
  trisk::avgpool_detail::PadGeometry g;
  if (!trisk::avgpool_detail::pad_geometry(kLogFile, in, window, stride, before_pad, start, total, g)) return -1;
  const unsigned out_h = g.out[1], out_w = g.out[2], out_b = g.out[0], out_d = g.out[3];
  if (!output_holds(dims_of(out), {out_b, out_h, out_w, out_d})) return -1;
  const dims4 e = dims_of(in);
  const float in_step = in.interface_scale(), out_step = out.interface_scale();
  // Input steps per output step, the factor from input codes to output codes: an input scale of
  // 0.5 and an output scale of 0.25 give 2. The kernels get this, divided by a constant or an
  // area, as their scale.
  const float ratio = in_step * out.interface_scale_recip();
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11,
                 "%s:126:avgpool pad execute... dims=%zdx%zdx%zdx%zd before_pad=%zdx%zdx%zdx%zd "
                 "start_offset=%zdx%zdx%zdx%zd total_input_size=%zdx%zdx%zdx%zd out=%zdx%zdx%zdx%zd in_scale/off = "
                 "%a/%lu out_scale/off=%a/%lu\n",
                 kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), zd(before_pad.dim(0)), zd(before_pad.dim(1)),
                 zd(before_pad.dim(2)), zd(before_pad.dim(3)), zd(start.dim(0)), zd(start.dim(1)), zd(start.dim(2)),
                 zd(start.dim(3)), zd(total.dim(0)), zd(total.dim(1)), zd(total.dim(2)), zd(total.dim(3)), zd(out_b),
                 zd(out_h), zd(out_w), zd(out_d), static_cast<double>(in_step),
                 static_cast<unsigned long>(in.interface_offset()), static_cast<double>(out_step),
                 static_cast<unsigned long>(out.interface_offset()));
  }
  const unsigned wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2);
  const unsigned bp1 = before_pad.dim(1), bp2 = before_pad.dim(2), so1 = start.dim(1), so2 = start.dim(2);
  // Padding phase within a block of 8 rows and of 8 or 4 columns. The unsigned difference may
  // wrap, but 2^32 is a multiple of both sizes, so the remainder holds: padding 1 with start 8
  // gives 1.
  const unsigned offs_h = (bp1 - so1) % 8, offs_w = (bp2 - so2) % (b8 ? 8 : 4);
  const int64_t r0 = int64_t{so1} - bp1, c0 = int64_t{so2} - bp2;  // first window row and column of output 0
  // The first window's row rounded down to a block boundary, because the kernels start at whole
  // blocks: row 13 gives 8, and a window starting in the padding gives 0.
  const unsigned hstart = r0 > 0 ? static_cast<unsigned>(r0) / 8 * 8 : 0;
  // The region's start row counted from that boundary: start 9 with padding 1 puts the first
  // window on row 8, so hstart is 8 and this is 1.
  const unsigned row_off = so1 - hstart;
  const CroutonGrid<T> gi(in), go(out);
  // The kernels see whole blocks from the region's first one, depth from the
  // depth block of the region's start, one channel per output channel; their
  // windows start pt rows above the first row and pl columns left of column 0.
  const bool addressable = gi.block_aligned() && go.block_aligned() && stride.dim(3) == 1 && before_pad.dim(3) == 0 &&
                           (start.dim(3) + gi.pad[3]) % 32 == 0 && hstart <= e[1];
  // Tests that the first window sits exactly where a kernel expects it. placed(0, 0) accepts
  // window rows 0, 8, 16 and so on with column 0, while placed(1, 1) accepts only row -1 with
  // column -1, since a positive row never leaves a negative difference.
  auto placed = [&](int64_t pt, int64_t pl) { return addressable && r0 - hstart == -pt && c0 == -pl; };
  // Limits for kernels whose ratio is divided by a small constant. Divided by 4, the accepted span
  // runs from 1/256 up to 8.
  const bool in_range = ratio >= 1.0f / 64 && ratio < 32.0f;
  // The matching limits for a division by 9, where the span runs from 1/256 up to 4.
  const bool in_range5 = ratio >= 9.0f / 256 && ratio < 36.0f;
  const bool w33 = wh == 3 && ww == 3, s11 = sh == 1 && sw == 1, s22 = sh == 2 && sw == 2;
  AvgPoolChoice ch;
  // Kernel and scale word are set together, so a chosen kernel never runs with a stale scale.
  auto pick = [&](Kernel k, float m, int limit, int base) {
    ch.kernel = k;
    ch.scale = encode_scale(m, limit, base);
  };
  // These limits keep the shift limits below from going negative: an 8-bit area under 2^23 has at
  // least 9 leading zeros and a 16-bit one under 2^15 at least 17, which are the biases subtracted
  // from them.
  const uint32_t area_limit = b8 ? (1u << 23) : (1u << 15);
  const int area_bias = b8 ? 9 : 17;
  // The 8-bit block kernels sum (q - z) << L in 16 bits: L may not carry a
  // window's sum past that (-1: not even the plain sum fits).
  auto sum16_limit = [](uint32_t area) {
    // Finds the largest left shift that keeps area * 255 within 32767. Area 64 gives 16320, which
    // fits once doubled but not twice, so 1; area 4 gives 5; area 128 gives 0; area 129 already
    // sums to 32895 and gives -1.
    int l = -1;
    while (l < 15 && uint64_t{area} * 255 << (l + 1) <= 32767) ++l;
    return l;
  };
  // Run on the spot so that a return ends the search. The first match wins, and leaving without
  // pick keeps the reference as the choice.
  [&] {
    if (w33 && s11 && so1 != bp1 && so2 != bp2 && in_range && placed(1, 1))
      return pick(Kernel::slice3x3, ratio / 4, 3, 119);
    // A single output whose region starts at the input's origin without padding is averaged in one
    // go, whatever the window size.
    if (out_h == 1 && out_w == 1 && so1 == 0 && bp1 == 0 && placed(0, 0)) {
      // The window is clipped to the input, which matches the reference's count: an 8x8 window
      // over a 7x7 input is divided by 49.
      const uint32_t area = std::min(e[2], ww) * std::min(e[1], wh);
      if (area >= area_limit) {
        // The kernel stays none, so the reference runs, and this value selects the warning about
        // the window size instead of the general one.
        ch.warn_line = 177;
        return;
      }
      return pick(Kernel::global, ratio / static_cast<float>(area), leading_zeros(area) - area_bias, 95);
    }
    if (w33 && s22 && offs_h == 0 && offs_w == 0 && in_range && placed(0, 0))
      return pick(Kernel::s2_3x3_00, ratio / 4, 3, 119);
    // These two placements are offered for 8-bit elements only; 16-bit tensors with the same
    // padding go on to the later tests.
    if constexpr (b8) {
      if (w33 && s22 && offs_h == 1 && offs_w == 1 && in_range && placed(1, 1))
        return pick(Kernel::s2_3x3_11, ratio / 4, 3, 119);
      if (w33 && s22 && offs_h == 0 && offs_w == 1 && in_range && placed(0, 1))
        return pick(Kernel::s2_3x3_01, ratio / 6, 3, 119);
    }
    if (wh == 2 && ww == 2 && s22 && offs_h == 0 && offs_w == 0 && in_range && placed(0, 0))
      return pick(Kernel::s2_2x2, ratio / 4, 3, 119);
    // Only equal row and column phases of 1 or 2 are accepted here, since the same value serves as
    // both placement arguments.
    if constexpr (b8) {
      if (wh == 5 && ww == 5 && s22 && offs_h == offs_w && (offs_h == 1 || offs_h == 2) && in_range5 &&
          placed(offs_h, offs_h))
        return pick(offs_h == 1 ? Kernel::s2_5x5_11 : Kernel::s2_5x5_22, ratio / 9, 2, 119);
      if (wh == 5 && ww == 5 && s11 && bp2 == 2 && in_range5) {
        // An input exactly 5 columns wide is left to the reference, and the 0 suppresses the
        // warning for it.
        if (e[2] == 5) {
          ch.warn_line = 0;
          return;
        }
        // If the placement does not match, nothing further down accepts a 5x5 window with stride
        // 1, so the call ends in the reference with the general warning.
        if (placed(2, 2)) return pick(Kernel::s1_5x5, ratio / 9, 2, 119);
      }
      // The region must be the whole unpadded input. The shift limit works out as min(16,
      // sum16_limit(64)) = 1.
      if constexpr (Variant == 1) {
        if (wh == 8 && ww == 8 && s11 && before_pad.dim(0) == 0 && bp1 == 0 && bp2 == 0 && before_pad.dim(3) == 0 &&
            e[0] + before_pad.dim(0) == total.dim(0) && e[1] == total.dim(1) && e[2] == total.dim(2) &&
            e[3] == total.dim(3) && placed(0, 0))
          return pick(Kernel::s1_8x8, ratio / 64, std::min(16, sum16_limit(64)), 111);
      }
    }
    // Windows that tile the image without overlap. All must lie fully inside the input, because
    // one divisor, the full area, serves them all, and a window cut by the edge would need a
    // smaller one. A 1x1 window is left to the reference.
    if (wh == sh && ww == sw && (out_h - 1) * sh + wh <= e[1] && (out_w - 1) * sw + ww <= e[2] && !(wh == 1 && ww == 1) &&
        placed(0, 0)) {
      const uint32_t area = sh * sw;
      // For 8-bit elements the 16-bit sum is the tighter bound, so any area above 128 goes to the
      // reference.
      if (area >= area_limit || (b8 && sum16_limit(area) < 0)) {
        ch.warn_line = 328;
        return;
      }
      // Area 4 has 29 leading zeros: 16-bit elements get 29 - 17 = 12, and 8-bit ones get 29 - 9 =
      // 20, which the next line lowers to 5.
      int limit = leading_zeros(area) - area_bias;
      if (b8) limit = std::min(limit, sum16_limit(area));
      return pick(Kernel::blocks, ratio / static_cast<float>(area), limit, 111);
    }
  }();

  // The kernels shift 32-bit sums by the word's pre-shift and right shift:
  // a scale ratio whose words pass 31 (a tiny or huge ratio of the two steps)
  // has no defined result there. Refused once per call, before any kernel.
  if (ch.kernel != Kernel::none &&
      (sarn::scale_word_shift(ch.scale) > 31 || sarn::scale_word_preshift(ch.scale) > 31)) {
    OPLOG_ERROR("avgpool: scale ratio %g gives a pre-shift of %u and a shift of %u, beyond the kernels' 31", static_cast<double>(ratio),
                sarn::scale_word_preshift(ch.scale), sarn::scale_word_shift(ch.scale));
    // The call fails here instead of turning to the reference. Calls already headed for the
    // reference are not subject to this test.
    return -1;
  }
  if (ch.kernel == Kernel::none) {
    if (ch.warn_line == 350 && zeltodsp_log_level() > 0) {
      zeltodsp_log(1,
                   "%s:350:WARNING:Avgpool pad execute reference code! in = %zdx%zdx%zdx%zd window = %zdx%zd stride = "
                   "%zdx%zd\n",
                   kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), zd(wh), zd(ww), zd(sh), zd(sw));
    } else if (ch.warn_line != 0 && zeltodsp_log_level() > 0) {
      zeltodsp_log(1, ch.warn_line == 177 ? "%s:177:WARNING:Too large window size for AvgPool, using reference code!\n"
                                          : "%s:328:WARNING:Too large window size for AvgPool, using reference code!\n",
                   kLogFile);
    }
    // The reference works out the geometry again from the same arguments, so nothing chosen above
    // carries over to it.
    return avgpool_pad_ref_base(out, in, window, stride, before_pad, start, total);
  }

  // The output offset is the first argument and the input offset the second.
  const uint32_t zw = trisk::avgpool_detail::zero_point_word(out.interface_offset(), in.interface_offset());
  // Starts at the region's first batch, block row and depth. Column 0 is always right here,
  // because each accepted placement has its first window at column 0 or left of it.
  void** in_first = gi.entry(start.dim(0), hstart, 0, start.dim(3));
  void** out_first = go.entry(0, 0, 0, 0);
  // A hint only: it brings in the block-table entries of all batches before the first kernel needs
  // them, and the results do not depend on it.
  prefetch_entries(in_first, out_b * gi.per_batch);
  prefetch_entries(out_first, out_b * go.per_batch);
  // Rows above the region's first are data only past the input's first block row.
  const int32_t first_row = hstart > 0 ? static_cast<int32_t>(row_off) : 0;
  for (unsigned b = 0; b < out_b; ++b) {
    // The height is counted from hstart, where the table pointer begins. It cannot wrap, because
    // every kernel placement requires hstart to be at most the input height.
    CroutonBatchDesc di{trisk::ops_int::table_addr(in_first + b * gi.per_batch), gi.depth_blocks, gi.row_blocks, e[2], e[1] - hstart, e[3]};
    CroutonBatchDesc dout{trisk::ops_int::table_addr(out_first + b * go.per_batch), go.depth_blocks, go.row_blocks, out_w, out_h, out_d};
    switch (ch.kernel) {
      case Kernel::slice3x3:
        // This kernel takes at most 32 channels per call, so the depth is cut into slices: 70
        // channels run as 32, 32 and 6.
        for (unsigned s = 0; s * 32 < out_d; ++s) {
          CroutonBatchDesc i2 = di, o2 = dout;
          i2.blocks += 4 * s;
          o2.blocks += 4 * s;
          // The subtraction cannot wrap: pad_geometry keeps the output depth within the input's,
          // and the kernels are used only with a depth stride of 1.
          i2.depth = e[3] - 32 * s < 32 ? e[3] - 32 * s : 32;
          o2.depth = out_d - 32 * s < 32 ? out_d - 32 * s : 32;
          if constexpr (b8) avgpoolb3x3t_slice_stride1x1_11(&o2, &i2, zw, ch.scale, first_row);
          else avgpoolh3x3t_slice_stride1x1_11(&o2, &i2, zw, ch.scale, first_row);
        }
        break;
      case Kernel::global:
        // The kernel gets the full window, although the divisor in its scale word was computed
        // from the window clipped to the input.
        if constexpr (b8) avgpoolb_NxMto1x1(&dout, &di, zw, ch.scale, int32_t(wh), int32_t(ww), 8);
        else avgpoolh_NxMto1x1(&dout, &di, zw, ch.scale, int32_t(wh), int32_t(ww));
        break;
      case Kernel::s2_3x3_00:
        if constexpr (b8) avgpoolb3x3t_stride2x2_00(&dout, &di, zw, ch.scale);
        else avgpoolh3x3t_stride2x2_00(&dout, &di, zw, ch.scale);
        break;
      case Kernel::s2_2x2:
        if constexpr (b8) avgpoolb2x2t_stride2_00(&dout, &di, zw, ch.scale);
        else avgpoolh2x2t_stride2_00(&dout, &di, zw, ch.scale);
        break;
      case Kernel::blocks:
        // The stride stands in for the window as well, which is valid because this kernel is
        // picked only when the two are equal.
        if constexpr (b8) blockAvgb(&dout, &di, zw, ch.scale, int32_t(sh), int32_t(sw), int32_t(sh), int32_t(sw));
        else blockAvgh(&dout, &di, zw, ch.scale, int32_t(sh), int32_t(sw), int32_t(sh), int32_t(sw));
        break;
      default:
        // The remaining kernels are picked only for 8-bit elements, so the 16-bit body contains no
        // call to them and never gets here with one of them chosen.
        if constexpr (b8) {
          switch (ch.kernel) {
            case Kernel::s2_3x3_11: avgpoolb3x3t_stride2_11(&dout, &di, zw, ch.scale, first_row); break;
            case Kernel::s2_3x3_01: avgpoolb3x3t_stride2_01(&dout, &di, zw, ch.scale, first_row); break;
            case Kernel::s2_5x5_11: avgpoolb5x5t_stride2_11(&dout, &di, zw, ch.scale, first_row); break;
            case Kernel::s2_5x5_22: avgpoolb5x5t_stride2_22(&dout, &di, zw, ch.scale, first_row); break;
            case Kernel::s1_5x5: avgpoolb5x5t_stride1_22(&dout, &di, zw, ch.scale, first_row); break;
            case Kernel::s1_8x8: avgpoolb8x8t_stride1_00(&dout, &di, zw, ch.scale); break;
            default: break;
          }
        }
        break;
    }
  }
  return 0;
}
template <class T, int Variant>
[[gnu::used]] GraphStatus avgpool_pad_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                             TensorShape<4> const& before_pad, TensorShape<4> const& start,
                             TensorShape<4> const& total) {
  return avgpool_pad_impl_v<trisk::value_tensor_t<T>, Variant>(out, in, window, stride, before_pad, start, total);
}

namespace {

// int32 to single precision, ties away from zero above 2^24.
float to_float_away(int32_t v) {
  // Widened before the negation, because the magnitude of the smallest 32-bit value does not fit
  // in 32 bits.
  const int64_t a = v < 0 ? -int64_t{v} : int64_t{v};
  // Below 2^24 every integer is exact in single precision, so no rounding is needed. Returning
  // here also keeps shift at 1 or more below, where shift - 1 is used.
  if (a < (int64_t{1} << 24)) return static_cast<float>(v);
  int shift = 0;
  while ((a >> shift) >= (int64_t{1} << 24)) ++shift;
  // Adding half a unit to the magnitude rounds ties up: 16777217 needs a shift of 1 and gives
  // (16777217 + 1) >> 1 = 8388609, so the result is 16777218, where nearest-even would give
  // 16777216. A carry up to 2^24 is still exact.
  const int64_t q = (a + (int64_t{1} << (shift - 1))) >> shift;
  const float f = std::ldexp(static_cast<float>(q), shift);
  return v < 0 ? -f : f;
}

}  // namespace

// Partial window sums (B x N x W x D, 32-bit) into (b, 0, 0, c): column 0 of
// every row summed, the correction k added, scaled, offset and clamped.
template <class TOut, class TIn>
GraphStatus avgpool_reduce_v(TOut& out, TIn const& partials, TensorSclrDT<DType::Float32> const& scale,
                           TensorSclrDT<DType::Int32> const& s1, TensorSclrDT<DType::Int32> const& s2) {
  using E = typename TOut::element_type;
  const dims4 p = dims_of(partials);
  const unsigned B = p[0], N = p[1], W = p[2], D = p[3];
  if (!output_holds(dims_of(out), {B, 1, 1, D})) return -1;
  // Rows without columns have no column 0 to read, so the call succeeds and leaves the output
  // untouched. With no rows at all it goes on, and each channel is computed from the correction
  // alone.
  if (N != 0 && W == 0) return 0;
  const float prod = static_cast<float>(s1.value()) * static_cast<float>(s2.value());
  // The negated product of the two scalars, cut toward zero: 49 and 128 give -6272. The
  // multiplication is in single precision, so large products are rounded first.
  const int32_t k = static_cast<int32_t>(std::trunc(-prod));
  const float sf = scale.value();
  // The bias lifts valid results into a range where neighbouring floats are 1/16 apart, and the
  // half turns the later floor into rounding with ties upward. With offset 10, a scaled sum of 3.3
  // becomes 524301.8125, whose floor less the bias is 13.
  const float add = static_cast<float>(out.interface_offset()) + 524288.0f + 0.5f;
  constexpr float lo = 524288.0f, hi = 524288.0f + (sizeof(E) == 1 ? 255.0f : 65535.0f);
  auto const* src = static_cast<int32_t const*>(partials.storage_word());
  for (unsigned b = 0; b < B; ++b)
    for (unsigned c = 0; c < D; ++c) {
      // Summed as unsigned so that overflow wraps with defined behaviour. Intermediate sums may
      // wrap freely as long as the corrected total fits a signed 32-bit value.
      uint32_t acc = 0;
      // Skips whole rows of W * D elements, so only column 0 is read: with N = 2, W = 3 and D = 4,
      // batch 1, row 1, channel 2 is element 3 * 12 + 2 = 38.
      for (unsigned n = 0; n < N; ++n) acc += static_cast<uint32_t>(src[(uint64_t{b} * N + n) * W * D + c]);
      acc += static_cast<uint32_t>(k);
      float v = to_float_away(static_cast<int32_t>(acc)) * sf;
      v = v + add;
      // Written as a negated comparison so that a NaN also becomes the lowest code. Both clamps
      // must come before the conversion to an integer.
      if (!(v >= lo)) v = lo;
      if (v > hi) v = hi;
      long idx[4] = {long(b), 0, 0, long(c)};
      *out.element_ptr(4, idx) = static_cast<E>(static_cast<int32_t>(std::floor(v)) - 524288);
    }
  return 0;
}
// Both tensor types are reduced to their value types independently, so outputs and partials from
// different memory classes can share a body.
template <class TOut, class TIn>
[[gnu::used]] GraphStatus avgpool_reduce(TOut& out, TIn const& partials, TensorSclrDT<DType::Float32> const& scale,
                           TensorSclrDT<DType::Int32> const& s1, TensorSclrDT<DType::Int32> const& s2) {
  return avgpool_reduce_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, partials, scale, s1, s2);
}

namespace {

template <auto F>
using twin = trisk::op_impl<"q::AvgPool_with_pad", "", trisk::op_class_for_t<F, 4>, nullptr, true>;

}  // namespace

// Several entries share a name and differ only in tensor types. The same and valid forms exist for
// generic and plain float tensors, the ^010 names select Variant 1 and are 8-bit only, and the
// .tcm accumulation accepts partials of either Int32 tensor type.
ZP_REGISTER_OPS(
    trisk::op<"q::AvgPool_same", &avgpool_impl<true, Tensor>, 4>,
    trisk::op<"q::AvgPool_valid", &avgpool_impl<false, Tensor>, 4>,
    trisk::op<"q::AvgPool_same", &avgpool_impl<true, PlainFloatTensor>, 4>,
    trisk::op<"q::AvgPool_valid", &avgpool_impl<false, PlainFloatTensor>, 4>,
    trisk::op<"q::AvgPool_with_pad", &avgpool_pad_ref_impl<Tensor>, 4>,
    twin<&avgpool_pad_impl<QUint8CroutonTensor, 0>>,
    trisk::op<"q::AvgPool_with_pad^010", &avgpool_pad_impl<QUint8CroutonTensor, 1>, 4>,
    trisk::op_impl<"q::AvgPool_with_pad.tcm", "",
                   trisk::op_class_for_t<&avgpool_pad_impl<QUint8CroutonTensor_TCM, 0>, 4>, nullptr, true>,
    trisk::op<"q::AvgPool_with_pad.tcm^010", &avgpool_pad_impl<QUint8CroutonTensor_TCM, 1>, 4>,
    trisk::op<"q::AvgPool_with_pad", &avgpool_pad_impl<QUint16CroutonTensor, 0>, 4>,
    trisk::op<"q::AvgPool_with_pad.tcm", &avgpool_pad_impl<QUint16CroutonTensor_TCM, 0>, 4>,
    trisk::op<"q::AvgPool.AccumPartials.tcm", &avgpool_reduce<QUint8CroutonTensor_TCM, Int32Tensor_TCM>, 4>,
    trisk::op<"q::AvgPool.AccumPartials.tcm", &avgpool_reduce<QUint16CroutonTensor_TCM, Int32Tensor_TCM>, 4>,
    trisk::op<"q::AvgPool.AccumPartials", &avgpool_reduce<QUint8CroutonTensor, Int32Tensor>, 4>,
    trisk::op<"q::AvgPool.AccumPartials", &avgpool_reduce<QUint16CroutonTensor, Int32Tensor>, 4>,
    trisk::op<"q::AvgPool.AccumPartials.tcm", &avgpool_reduce<QUint8CroutonTensor_TCM, Int32Tensor>, 4>,
    trisk::op<"q::AvgPool.AccumPartials.tcm", &avgpool_reduce<QUint16CroutonTensor_TCM, Int32Tensor>, 4>);

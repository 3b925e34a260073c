// Reference 2-D convolutions of any layout: one output element at a time in
// single precision, one fused multiply-add per tap in a fixed order, each
// operand dequantized on its own; the plain, dilated and packed stride-2
// forms.
#include "ops/conv/conv.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <algorithm>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/shape_tensor.h"
#include "ops/conv/conv_ref.h"
#include "ops/common/op_util.h"
#include "ops/common/signature_text.h"

namespace {

// Runs convolutions by plain nested loops and prepares their inputs and weights. Each kernel
// checks the extents and storage it needs and returns 255 on a mismatch before writing any output.
// The plain and dilated forms then go through conv_body, while the stride-2 form has its own tap
// loop; both loops hand their taps to each_output, which adds the bias, scales, activates and
// stores. The stride-2 form expects an input packed beforehand, and for odd filter widths of 3 or
// more conv_depthtospace writes the layout it reads.
constexpr char kLogFile[] = "conv";

using trisk::conv_ref::channel_value;
using trisk::conv_ref::real_at;
using trisk::conv_ref::type_name;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

// Whether the output's and then the input's storage hold their elements
// (the error line of the first that does not).
bool io_complete(Tensor const& out, Tensor const& in) {
  return trisk::conv_ref::tensor_complete(kLogFile, "output", out) &&
         trisk::conv_ref::tensor_complete(kLogFile, "input", in);
}

// Operand extents a body reads and writes: input batches, the filter's depth
// and output channels, the per-channel operands and the storage of all.
template <class T, class F>
bool extents_ok(T const& out, T const& in, F const& filt, Tensor const* bias, Tensor const& scale, unsigned depth) {
  using namespace trisk::conv_ref;
  // The output drives the loops, so the other operands are measured against it: the input needs at
  // least its batches, and the filter, bias and scale its channels. Input height and width are not
  // compared, because taps outside the input are skipped. The && chain stops at the first check
  // that fails.
  const dims4 o = dims_of(out);
  return batches_cover(kLogFile, dims_of(in), o[0]) && filter_covers(kLogFile, dims_of(filt), depth, o[3]) &&
         io_complete(out, in) && tensor_complete(kLogFile, "filter", filt) &&
         (bias == nullptr || channels_cover(kLogFile, "bias", *bias, o[3])) &&
         channels_cover(kLogFile, "channel scale", scale, o[3]);
}

// Output (b, oh, ow, k) for every element: the channel's bias (0 without
// one) plus what `taps` adds to it, times the channel's scale (a non-positive
// one counts as 1), through the activation.
template <float (*Act)(float), class T, class Taps>
void each_output(T& out, Tensor const* bias, Tensor const& scale, Taps&& taps) {
  // The loop order visits all channels of a pixel before moving to the next column. The bias,
  // scale and activation are handled here so that a tap loop only has to add its products to acc.
  const dims4 o = dims_of(out);
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned oh = 0; oh < o[1]; ++oh)
      for (unsigned ow = 0; ow < o[2]; ++ow)
        for (unsigned k = 0; k < o[3]; ++k) {
          float s = channel_value(scale, k);
          if (s <= 0.0f) s = 1.0f;
          // The accumulator starts at the bias instead of adding it last, which fixes the rounding
          // order. The bias is therefore scaled along with the taps: bias 2, taps summing to 3 and
          // scale 0.5 give Act(2.5).
          float acc = bias ? channel_value(*bias, k) : 0.0f;
          taps(b, oh, ow, k, acc);
          trisk::conv_ref::store(out, b, oh, ow, k, Act(s * acc));
        }
}

// The common loop: taps at rows oh*SH + fh*DH and columns ow*SW + fw*DW;
// taps outside the input are skipped (real zero).
template <class T, class F, float (*Act)(float)>
void conv_body(T& out, T const& in, F const& filt, Tensor const* bias, Tensor const& scale, int64_t SH, int64_t SW,
               int64_t DH, int64_t DW) {
  // The filter's dimensions are height, width, input depth and output channels in that order. The
  // innermost loop runs over the input's depth, so the caller must have checked that the filter is
  // at least that deep; extents_ok does so when it is given i[3].
  const dims4 i = dims_of(in), f = dims_of(filt);
  const int64_t IH = i[1], IW = i[2];
  const unsigned ID = i[3], FH = f[0], FW = f[1];
  each_output<Act>(out, bias, scale, [&](unsigned b, unsigned oh, unsigned ow, unsigned k, float& acc) {
    for (unsigned fh = 0; fh < FH; ++fh) {
      // Signed 64-bit positions let a negative dilation give a negative row instead of a huge
      // unsigned one. With stride 2 and dilation 1, output row 3 and filter row 1 read input row
      // 7, which an input of 7 rows does not have.
      const int64_t ih = int64_t{oh} * SH + int64_t{fh} * DH;
      // This has to be continue and not break, because a negative dilation can walk back into the
      // input. With 9 rows, stride 2, dilation -1 and output row 5, the filter rows reach 10, 9
      // and then 8, and only the last is inside.
      if (ih < 0 || ih >= IH) continue;
      for (unsigned fw = 0; fw < FW; ++fw) {
        const int64_t iw = int64_t{ow} * SW + int64_t{fw} * DW;
        if (iw < 0 || iw >= IW) continue;
        // Each fused multiply-add rounds once, so the result's last bits depend on the order of
        // filter row, filter column and channel. Reordering these loops can change outputs.
        for (unsigned c = 0; c < ID; ++c)
          acc = std::fmaf(real_at(in, b, unsigned(ih), unsigned(iw), c), real_at(filt, fh, fw, c, k), acc);
      }
    }
  });
}

}  // namespace

namespace trisk::conv_ref {

// The identity lets forms without an activation use the same each_output template as the others.
float nop(float y) { return y; }
// A NaN compares false with 0 and so becomes 0, in relu6 as well.
float relu(float y) { return y > 0.0f ? y : 0.0f; }
float relu6(float y) {
  const float r = relu(y);
  return r < 6.0f ? r : 6.0f;
}

}  // namespace trisk::conv_ref

namespace {

// Any activation without a specialization below is logged as "&nop", so a new one needs its own
// entry. The size given to fixed_string counts the characters without the terminating null.
template <float (*Act)(float)>
struct ActivationText {
  static constexpr trisk::fixed_string<4> text{"&nop"};
};
template <>
struct ActivationText<&trisk::conv_ref::relu> {
  static constexpr trisk::fixed_string<5> text{"&relu"};
};
template <>
struct ActivationText<&trisk::conv_ref::relu6> {
  static constexpr trisk::fixed_string<6> text{"&relu6"};
};

// The warnings' instance text, laid down whole: head (the signature up to
// "Ttype = "), the output type, the filter type; the activation between them
// where the form names one.
template <trisk::fixed_string Head, class Ttype, class F>
char const* instance_text() {
  using trisk::ops_int::twin_type_text;
  return trisk::ops_int::joined_text<Head, twin_type_text<Ttype>, ", filt_Ttype = ", twin_type_text<F>, "]">();
}
// The function argument in third place selects this overload; a type in that place selects the one
// above.
template <trisk::fixed_string Head, class Ttype, float (*Act)(float), class F>
char const* instance_text() {
  using trisk::ops_int::twin_type_text;
  return trisk::ops_int::joined_text<Head, twin_type_text<Ttype>, ", activation = ", ActivationText<Act>::text,
                                     ", filt_Ttype = ", twin_type_text<F>, "]">();
}

}  // namespace

// The stride is taken from the extents of the stride tensor, dimensions 1 and 2, and not from its
// element values. The body never reads same_shape; the logged text spells it out as false.
template <bool same_shape, class Ttype, class filt_Ttype>
int conv_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& scale) {
  const dims4 i = dims_of(in), f = dims_of(filt), st = dims_of(stride);
  if (zeltodsp_log_level() > 0) {
    char const* sig = instance_text<"int conv_impl(Ttype &, const Ttype &, const filt_Ttype &, const Tensor &, "
                                    "const Tensor &) [same_shape = false, Ttype = ",
                                    Ttype, filt_Ttype>();
    // The warning comes before the extent checks, so a call that goes on to return 255 is logged
    // too.
    ZLOG_WARN(kLogFile,
              "%s:71:WARNING:Conv2d_valid using reference code! in(h x w x d)=%zdx%zdx%zd filt(h x w)=%zdx%zd "
              "stride(h x w)=%zdx%zd, (%s)\n",
              zd(i[1]), zd(i[2]), zd(i[3]), zd(f[0]), zd(f[1]), zd(st[1]), zd(st[2]), sig);
  }
  // A null bias makes extents_ok skip the bias check and each_output start from 0.
  if (!extents_ok(out, in, filt, nullptr, scale, i[3])) return 255;
  conv_body<Ttype, filt_Ttype, &trisk::conv_ref::nop>(out, in, filt, nullptr, scale, st[1], st[2], 1, 1);
  return 0;
}

// The last two tensors are unnamed and never read, yet they stay in the signature because the
// operand list is part of the registered form. The log line accordingly prints fixed zeros for
// adj.
template <bool same_shape, class Ttype, float (*activation)(float), class filt_Ttype>
int conv_layer_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& bias,
                    Tensor const& scale, Tensor const&, Tensor const&) {
  const dims4 i = dims_of(in), f = dims_of(filt), st = dims_of(stride);
  if (zeltodsp_log_level() > 0) {
    char const* sig = instance_text<"int conv_layer_impl(Ttype &, const Ttype &, const filt_Ttype &, const Tensor &, "
                                    "const Tensor &, const Tensor &, const Tensor &, const Tensor &) "
                                    "[same_shape = false, Ttype = ",
                                    Ttype, activation, filt_Ttype>();
    ZLOG_WARN(kLogFile,
              "%s:169:WARNING:ConvLayer using reference code! in(h x w x d)=%zdx%zdx%zd filt(h x w)=%zdx%zd "
              "stride(h x w)=%zdx%zd adj=%zd,%zd, (%s)\n",
              zd(i[1]), zd(i[2]), zd(i[3]), zd(f[0]), zd(f[1]), zd(st[1]), zd(st[2]), zd(0), zd(0), sig);
  }
  if (!extents_ok(out, in, filt, &bias, scale, i[3])) return 255;
  conv_body<Ttype, filt_Ttype, activation>(out, in, filt, &bias, scale, st[1], st[2], 1, 1);
  return 0;
}

// Dilation from the real values of elements 0 and 1, truncated; taps that
// fall outside the input are skipped as in the plain form.
template <class Ttype, float (*activation)(float), class filt_Ttype>
int conv_layer_dil_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& bias,
                        Tensor const& scale, Tensor const& dilation) {
  const dims4 i = dims_of(in), f = dims_of(filt), st = dims_of(stride);
  // Both elements must exist before the next two lines read them, so this check cannot wait for
  // extents_ok.
  if (!trisk::conv_ref::channels_cover(kLogFile, "dilation", dilation, 2)) return 255;
  // Unlike the stride, the dilation comes from element values. A value of 2.9 counts as 2, and a
  // filter of 3 rows at dilation 2 then reads rows 0, 2 and 4 from its start. A dilation of 0
  // makes all filter rows read the same input row.
  const int64_t DH = trisk::conv_ref::truncated(channel_value(dilation, 0));
  const int64_t DW = trisk::conv_ref::truncated(channel_value(dilation, 1));
  if (zeltodsp_log_level() > 0) {
    char const* sig = instance_text<"int conv_layer_dil_impl(Ttype &, const Ttype &, const filt_Ttype &, "
                                    "const Tensor &, const Tensor &, const Tensor &, const Tensor &) [Ttype = ",
                                    Ttype, activation, filt_Ttype>();
    ZLOG_WARN(kLogFile,
              "%s:389:WARNING:ConvLayer_dil using reference code! in(h x w x d)=%zdx%zdx%zd filt(h x w)=%zdx%zd "
              "stride(h x w)=%zdx%zd, (%s)\n",
              zd(i[1]), zd(i[2]), zd(i[3]), zd(f[0]), zd(f[1]), zd(st[1]), zd(st[2]), sig);
  }
  if (!extents_ok(out, in, filt, &bias, scale, i[3])) return 255;
  conv_body<Ttype, filt_Ttype, activation>(out, in, filt, &bias, scale, st[1], st[2], DH, DW);
  return 0;
}

// Stride 2 over an input packed four pixels to one: sub-block (fh mod 2,
// fw mod 2) of packed pixel (oh + fh/2, ow + (fw + fw mod 2)/2).
template <bool same_shape, class Ttype, float (*activation)(float), class filt_Ttype>
int conv_layer_impl_s2(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& bias,
                       Tensor const& scale) {
  const dims4 p = dims_of(in), st = dims_of(stride);
  // The tap positions below have stride 2 built in: a packed pixel stands for a 2 x 2 group, so
  // one output step is one packed step. Any other stride is refused.
  if (st[1] != 2 || st[2] != 2) {
    ZLOG_ERROR(kLogFile, "%s:239::ERROR:Oops: s2 conv is not stride 2?\n");
    return 255;
  }
  const dims4 f = dims_of(filt);
  if (zeltodsp_log_level() > 0) {
    char const* sig = instance_text<"int conv_layer_impl_s2(Ttype &, const Ttype &, const filt_Ttype &, "
                                    "const Tensor &, const Tensor &, const Tensor &) [same_shape = false, Ttype = ",
                                    Ttype, activation, filt_Ttype>();
    ZLOG_WARN(kLogFile,
              "%s:254:WARNING:ConvLayer_STRIDE2 using reference code! in(h x w x d)=%zdx%zdx%zd filt(h x w)=%zdx%zd "
              "stride(h x w)=%zdx%zd, (%s)\n",
              zd(p[1]), zd(p[2]), zd(p[3]), zd(f[0]), zd(f[1]), zd(2), zd(2), sig);
  }
  const unsigned FH = f[0], FW = f[1], FC = f[2];
  // The packed channels the filter's depth reaches.
  if (FH != 0 && FW != 0 && FC != 0) {
    // This is the highest packed channel a tap can read. A filter of depth 40 and size 3 x 3 gives
    // 1 * 128 + 64 + 32 + 7 = 231, so the input needs at least 232 channels. The enclosing test
    // keeps FC - 1 from wrapping, and a filter with a zero extent has no taps to check.
    const uint64_t top = uint64_t{(FC - 1) / 32} * 128 + (FH > 1 ? 64 : 0) + (FW > 1 ? 32 : 0) +
                         (FC - 1) % 32;
    if (top >= p[3]) {
      OPLOG_ERROR("packed input depth %u does not hold channel %llu of a depth-%u filter", p[3],
                  static_cast<unsigned long long>(top), FC);
      return 255;
    }
  }
  // Depth 0 is passed because p[3] counts packed channels and cannot be compared with the filter's
  // depth. The channel loop runs over FC itself, and the check above covers the input side.
  if (!extents_ok(out, in, filt, &bias, scale, 0)) return 255;
  const int64_t PH = p[1], PW = p[2];
  each_output<activation>(out, &bias, scale, [&](unsigned b, unsigned oh, unsigned ow, unsigned k, float& acc) {
    for (unsigned fh = 0; fh < FH; ++fh) {
      // Filter rows 0 and 1 read the same packed row, 2 and 3 the next. Nothing here can be
      // negative, so only the upper end is tested.
      const int64_t pi = int64_t{oh} + fh / 2;
      if (pi >= PH) continue;
      for (unsigned fw = 0; fw < FW; ++fw) {
        // Filter columns 0, 1, 2, 3, 4 map to packed steps 0, 1, 1, 2, 2. Odd columns sit one
        // packed pixel further right, matching the shift S = 1 in conv_depthtospace.
        const int64_t pj = int64_t{ow} + (fw + fw % 2) / 2;
        if (pj >= PW) continue;
        for (unsigned c = 0; c < FC; ++c) {
          // Each group of 32 channels takes 128 packed ones, split into four sub-blocks by row and
          // column parity. Channel 40 at an odd row and odd column is 128 + 64 + 32 + 8 = 232.
          const unsigned pc = (c / 32) * 128 + (fh % 2) * 64 + (fw % 2) * 32 + c % 32;
          acc = std::fmaf(real_at(in, b, unsigned(pi), unsigned(pj), pc), real_at(filt, fh, fw, c, k), acc);
        }
      }
    }
  });
  return 0;
}

// Space-to-depth for the stride-2 form: the 2 x 2 groups of pixels land in
// sub-blocks of 32 channels per group of 128; KW picks the row sub-block
// offset P and the column shift S of the odd columns.
template <class TType>
int conv_depthtospace(TType& out, TType const& in, TensorShape<4> const& shape) {
  const dims4 i = dims_of(in), o = dims_of(out);
  if (zeltodsp_log_level() > 10) {
    char const* sig = trisk::ops_int::joined_text<"int conv_depthtospace(TType &, const TType &, const TensorShape<4> &) [TType = ",
                                                  trisk::ops_int::twin_type_text<TType>, "]">();
    ZLOG_DEBUG(kLogFile, "%s:323:REFERENCE depth_to_space for conv %s\n", sig);
    ZLOG_DEBUG(kLogFile, "%s:324:In dims=%zdx%zdx%zdx%zd out dims=%zdx%zdx%zdx%zd\n", zd(i[0]), zd(i[1]), zd(i[2]),
               zd(i[3]), zd(o[0]), zd(o[1]), zd(o[2]), zd(o[3]));
  }
  const unsigned KH = shape.dim(0), KW = shape.dim(1), B = i[0], H = i[1], W = i[2], D = i[3];
  // A width of 3 gives P = 64 and S = 1, a width of 2 gives 64 and 0, and a width of 1 gives 32
  // and 0. With width 1 no odd columns are moved, so the odd rows take the second sub-block.
  const unsigned P = KW > 1 ? 64 : 32, S = KW > 1 && KW % 2 == 1 ? 1 : 0;
  // Returning early on an empty input also keeps W - 1 and D - 1 below from wrapping.
  if (B == 0 || H == 0 || W == 0 || D == 0) return 0;
  // The packed extent written: every element must be inside the output.
  const bool odd_cols = KW > 1 && W >= 2, odd_rows = KH > 1 && H >= 2;
  const uint64_t rows = (uint64_t{H} + 1) / 2;
  uint64_t cols = (uint64_t{W} - 1) / 2 + 1;
  if (odd_cols) {
    // The shift can push the last odd column past the even ones. For W = 6 and S = 1 the last pair
    // starts at 4, so 4 / 2 + 1 + 1 = 4 columns are needed where the even pixels alone take 3. For
    // W = 5 both counts are 3. W - 3 cannot wrap, since an odd W of at least 2 is at least 3.
    const uint64_t last_pair = W % 2 == 0 ? W - 2 : W - 3;  // the last even w with w + 1 < W
    cols = std::max<uint64_t>(cols, last_pair / 2 + S + 1);
  }
  // The last channel in its highest sub-block decides the depth. D = 40 with odd rows and columns
  // present gives 128 + 7 + 64 + 32 + 1 = 232.
  const uint64_t chans =
      uint64_t{(D - 1) / 32} * 128 + (D - 1) % 32 + (odd_rows ? P : 0) + (odd_cols ? 32 : 0) + 1;
  if (o[0] < B || o[1] < rows || o[2] < cols || o[3] < chans || !io_complete(out, in)) {
    OPLOG_ERROR("packed output %ux%ux%ux%u cannot hold %ux%llux%llux%llu", o[0], o[1], o[2], o[3], B,
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols),
                static_cast<unsigned long long>(chans));
    return 255;
  }
  // Values pass through their real form, so input and output may differ in scale and offset.
  auto move = [&](unsigned b, unsigned h, unsigned w, unsigned d, unsigned ph, unsigned pw, unsigned pc) {
    trisk::conv_ref::store(out, b, ph, pw, pc, real_at(in, b, h, w, d));
  };
  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; h += 2)
      for (unsigned w = 0; w < W; w += 2)
        for (unsigned d = 0; d < D; ++d) {
          // The base is the channel's place in the sub-block for even row and even column; the
          // other three pixels of the group add their offsets to it.
          const unsigned base = (d / 32) * 128 + d % 32;
          move(b, h, w, d, h / 2, w / 2, base);
          // The bound test drops the missing partner when W is odd. For a filter width of 3,
          // column 1 of channel 0 lands in packed column 1, channel 32, which is where filter
          // column 1 reads for output column 0.
          if (KW > 1 && w + 1 < W) move(b, h, w + 1, d, h / 2, w / 2 + S, base + 32);
          // With a filter one row high, odd input rows are left out altogether, because no
          // stride-2 tap would read them.
          if (KH > 1 && h + 1 < H) move(b, h + 1, w, d, h / 2, w / 2, base + P);
          if (KH > 1 && KW > 1 && h + 1 < H && w + 1 < W) move(b, h + 1, w + 1, d, h / 2, w / 2 + S, base + P + 32);
        }
  return 0;
}

// A tiled instance of the packing is not this function's to run: 7, nothing written.
template <class TType>
int conv_depthtospace_wtile(TType& out, TType const& in, TensorShape<4> const& shape, Tensor const& tile) {
  if (!trisk::conv_ref::channels_cover(kLogFile, "tile flag", tile, 1)) return 255;
  // Only a flag of exactly zero runs the packing, and its result, 0 or 255, is passed on. A
  // nonzero flag gives 7, so a caller can tell a declined tile from a failed check.
  if (channel_value(tile, 0) == 0.0f) return conv_depthtospace(out, in, shape);
  if (zeltodsp_log_level() > 10)
    ZLOG_DEBUG(kLogFile, "%s:364:ERROR: matched sliced Depth2Space tile with reference function\n");
  return 7;
}

// Weights copied to input channels K .. K + IC - 1 of the output, zero elsewhere.
int slicing_weights_impl(Tensor& out, Tensor const& in, Tensor const& offset) {
  const dims4 o = dims_of(out), i = dims_of(in);
  const unsigned IC = in.rank() < 3 ? 1 : i[2];
  // The first channel K is an extent of the offset tensor, not a value stored in it, and it is 1
  // when that tensor has fewer than four dimensions.
  const unsigned K = offset.rank() < 4 ? 1 : offset.dim(3);
  // The input's channel count, i[2], is left out of the comparison because output channels beyond
  // the copied span are filled with zero.
  if (i[0] < o[0] || i[1] < o[1] || i[3] < o[3] || !io_complete(out, in)) {
    OPLOG_ERROR("weights %ux%ux%ux%u do not reach the output's %ux%ux%ux%u", i[0], i[1], i[2], i[3], o[0], o[1], o[2],
                o[3]);
    return 255;
  }
  trisk::ops_int::for_each_element(o, [&](unsigned a, unsigned e, unsigned c, unsigned f) {
    // With K = 2 and IC = 3, output channels 2, 3 and 4 take input channels 0, 1 and 2. The 64-bit
    // sum keeps K + IC from wrapping, and c - K is evaluated only when c >= K holds.
    const bool inside = c >= K && uint64_t{c} < uint64_t{K} + IC;
    trisk::conv_ref::store(out, a, e, c, f, inside ? real_at(in, a, e, c - K, f) : 0.0f);
  });
  return 0;
}

// Channel 0 of every pixel over the whole output depth.
int bcast_replicate(Tensor& out, Tensor const& in) {
  const dims4 o = dims_of(out), i = dims_of(in);
  // An input depth of 1 is enough for any output depth, since only channel 0 is read; depth 0 is
  // refused unless the output has no depth either.
  if (i[0] < o[0] || i[1] < o[1] || i[2] < o[2] || (i[3] == 0 && o[3] != 0) || !io_complete(out, in)) {
    OPLOG_ERROR("input %ux%ux%ux%u does not reach the output's %ux%ux%u", i[0], i[1], i[2], i[3], o[0], o[1], o[2]);
    return 255;
  }
  trisk::ops_int::for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::conv_ref::store(out, b, h, w, d, real_at(in, b, h, w, 0));
  });
  return 0;
}

namespace {

using trisk::conv_ref::nop;
using trisk::conv_ref::relu;
using trisk::conv_ref::relu6;

using PF = PlainFloatTensor;
using PF_T = PlainFloatTensor_TCM;
using U8 = QuantUint8Tensor;
using U8_T = QuantUint8Tensor_TCM;
using U16 = QuantUint16Tensor;
using C8 = QUint8CroutonTensor;
using C8_T = QUint8CroutonTensor_TCM;
using C16 = QUint16CroutonTensor;
using C16_T = QUint16CroutonTensor_TCM;
using CE = F16CroutonTensor;
using FE = PlainFloat16Tensor;

}  // namespace

// Several kernels share an operation name and differ in operand types or count: the space-to-depth
// name covers both the plain form and the one with a tile flag. The filter type is independent of
// the data type, as in the 16-bit data with 8-bit filters. A new type combination needs its own
// entry here.
ZP_REGISTER_OPS(trisk::op<"q::Conv2d_valid", &conv_impl<false, Tensor, Tensor>>,
                trisk::op<"q::Conv2d_valid", &conv_impl<false, PF, PF>>,
                trisk::op<"q::Conv2d_valid", &conv_impl<false, C8, U8>>,
                trisk::op<"q::Conv2d_valid", &conv_impl<false, C16, U8>>,
                trisk::op<"q::Conv2d_valid", &conv_impl<false, PF_T, PF_T>>,
                trisk::op<"q::Conv2d_valid", &conv_impl<false, C8_T, U8_T>>,
                trisk::op<"q::Conv2d_valid", &conv_impl<false, C16_T, U8_T>>,
                trisk::op<"q::ConvLayer", &conv_layer_impl<false, Tensor, &nop, Tensor>>,
                trisk::op<"q::ConvLayer", &conv_layer_impl<false, PF, &nop, PF>>,
                trisk::op<"q::ConvLayer", &conv_layer_impl<false, CE, &nop, CE>>,
                trisk::op<"q::ConvLayer", &conv_layer_impl<false, U8, &nop, U8>>,
                trisk::op<"q::ConvLayer", &conv_layer_impl<false, U16, &nop, U8>>,
                trisk::op<"q::ConvLayer", &conv_layer_impl<false, U16, &nop, U16>>,
                trisk::op<"q::ConvLayer", &conv_layer_impl<false, C8, &nop, U8>>,
                trisk::op<"q::ConvLayer", &conv_layer_impl<false, CE, &nop, FE>>,
                trisk::op<"q::ConvLayer_valid_relu", &conv_layer_impl<false, Tensor, &relu, Tensor>>,
                trisk::op<"q::ConvLayer_valid_relu6", &conv_layer_impl<false, Tensor, &relu6, Tensor>>,
                trisk::op<"q::ConvLayer_valid_relu", &conv_layer_impl<false, PF, &relu, PF>>,
                trisk::op<"q::ConvLayer_valid_relu6", &conv_layer_impl<false, PF, &relu6, PF>>,
                trisk::op<"q::ConvLayer_valid.dilated", &conv_layer_dil_impl<Tensor, &nop, Tensor>>,
                trisk::op<"q::ConvLayer_valid.dilated", &conv_layer_dil_impl<PF, &nop, PF>>,
                trisk::op<"q::ConvLayer_valid.dilated", &conv_layer_dil_impl<U8, &nop, U8>>,
                trisk::op<"q::ConvLayer_valid.dilated", &conv_layer_dil_impl<U16, &nop, U8>>,
                trisk::op<"q::ConvLayer_valid.dilated", &conv_layer_dil_impl<C8, &nop, C8>>,
                trisk::op<"q::ConvLayer_valid.dilated", &conv_layer_dil_impl<C8, &nop, U8>>,
                trisk::op<"q::ConvLayer_valid.dilated", &conv_layer_dil_impl<FE, &nop, FE>>,
                trisk::op<"q::ConvLayer_valid.dilated", &conv_layer_dil_impl<CE, &nop, CE>>,
                trisk::op<"q::ConvLayer_stride2", &conv_layer_impl_s2<false, Tensor, &nop, Tensor>>,
                trisk::op<"q::ConvLayer_stride2", &conv_layer_impl_s2<false, PF, &nop, PF>>,
                trisk::op<"q::ConvLayer_stride2", &conv_layer_impl_s2<false, U8, &nop, U8>>,
                trisk::op<"q::ConvLayer_stride2", &conv_layer_impl_s2<false, U16, &nop, U8>>,
                trisk::op<"q::ConvLayer_stride2", &conv_layer_impl_s2<false, C8, &nop, U8>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace<Tensor>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace<PF>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace<FE>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace<U8>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace<U16>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace<C8>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace<C16>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace<CE>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace_wtile<Tensor>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace_wtile<PF>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace_wtile<FE>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace_wtile<U8>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace_wtile<U16>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace_wtile<C8>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace_wtile<C16>>,
                trisk::op<"q::ConvLayer_SpaceToDepth_stride2", &conv_depthtospace_wtile<CE>>,
                trisk::op<"q::SlicingWeights", &slicing_weights_impl>,
                trisk::op<"q::ConvLayer.bcast_replicate", &bcast_replicate>);

// The flat float instances, for callers outside the op table.
template int conv_impl<false, PF, PF>(PF&, PF const&, PF const&, Tensor const&, Tensor const&);
// The name nop comes from a using-declaration, so the argument is the externally linked
// trisk::conv_ref::nop and other files can name this same instance.
template int conv_layer_impl<false, PF, &nop, PF>(PF&, PF const&, PF const&, Tensor const&, Tensor const&,
                                                  Tensor const&, Tensor const&, Tensor const&);
template int conv_layer_dil_impl<PF, &nop, PF>(PF&, PF const&, PF const&, Tensor const&, Tensor const&, Tensor const&,
                                               Tensor const&);
// Direct callers must pass an input that is already packed, with a stride tensor whose dimensions
// 1 and 2 are both 2.
template int conv_layer_impl_s2<false, PF, &nop, PF>(PF&, PF const&, PF const&, Tensor const&, Tensor const&,
                                                     Tensor const&);
template int conv_depthtospace<PF>(PF&, PF const&, TensorShape<4> const&);
// Direct callers must handle the result 7 as well as 0 and 255.
template int conv_depthtospace_wtile<PF>(PF&, PF const&, TensorShape<4> const&, Tensor const&);

// Float16 and bfloat16 input staging: the space-to-depth and im2col
// templates over 16-bit croutons, and im2col with the narrowing from float32.
#include "ops/conv/fp16_conv_staging.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/im2col_cast.h"
#include "ops/common/op_util.h"
#include "ops/conv/conv_tpl.h"
#include "ops/conv/tolm_conv_operands.h"

namespace {

// Turns a batch of flat float32 images into float16 croutons of filter-sized patches, one kernel
// call per image. The geometry is checked in full before the first kernel call, so a refused call
// leaves the output as it was. The other staging ops are templates from the included headers,
// bound to their 16-bit tensor types and op names in the registration list at the end.
constexpr char kLogFile[] = "fp16_conv_staging";

using trisk::ops_int::dims_of;
using trisk::ops_int::storage_covers_dims;

// Rounds up to a multiple of 32: 27 gives 32, 33 gives 64, 0 stays 0.
constexpr uint64_t up32(uint64_t n) { return (n + 31) / 32 * 32; }

}  // namespace

// The geometry checks are those of the 16-bit im2col op; the kernels read
// nothing outside each batch's image.
template <class Out, class In>
GraphStatus inconv_im2col_cast(Out& out, In const& in, TensorShape<4> const& filter, Tensor const& strides) {
  const uint32_t fh = filter.dim(0), fw = filter.dim(1), fd = filter.dim(2);
  // The strides are the shape of their tensor, dimensions 1 and 2; its elements are not read.
  const uint32_t sh = dims_of(strides)[1], sw = dims_of(strides)[2];
  const conv_tpl::Strip st = conv_tpl::strip_of(fh, fw, fd);
  const auto di = dims_of(in);
  const tolm_conv::Act co = tolm_conv::act_of(out);
  const uint32_t b = di[0], h = di[1], w = di[2];
  const bool no_pads = co.pad[0] == 0 && co.pad[1] == 0 && co.pad[2] == 0 && co.pad[3] == 0;
  char const* why = nullptr;
  // The first failing check names the reason. A 3x3 strip of depth 3 needs up32(27) = 32 output
  // channels. With 3 columns, stride 2 and width 224, 111 patches end at 110 * 2 + 3 = 223 and
  // fit, while 112 end at 225 and are refused. An output width of 0 skips that check, as 0 - 1
  // would wrap.
  if (!storage_covers_dims(in) || !storage_covers_dims(out)) why = "an operand has no storage for its elements";
  else if (!no_pads) why = "the output has leading pads";
  else if (di[3] != fd || fd == 0 || sh == 0 || sw == 0 || st.rows == 0 || st.cols == 0)
    why = "the filter shape, depth or strides do not fit the input";
  else if (co.d[0] < b || uint64_t{co.batch_blocks()} * b > co.len) why = "the output holds fewer images than the input";
  else if (co.m[3] < up32(uint64_t{st.rows} * st.cols * fd)) why = "the output holds fewer channels than a strip";
  else if (co.d[2] != 0 && (uint64_t{co.d[2]} - 1) * sw + st.cols > w) why = "the output's patches pass the input's width";
  if (why != nullptr) {
    OPLOG_ERROR("inconv_im2col_cast: %s", why);
    return 255;
  }
  const bool f33 = fh == 3 && fw == 3, s1 = sh == 1 && sw == 1, s2 = sh == 2 && sw == 2;
  const uint64_t image = uint64_t{h} * w * fd;
  float const* base = static_cast<float const*>(const_cast<In&>(in).raw_data());
  const int32_t H = int32_t(h), Wd = int32_t(w), C = int32_t(fd), pitch = int32_t(uint64_t{w} * fd);
  for (uint32_t n = 0; n < b; ++n) {
    float const* src = base + n * image;
    // Table entries are 4 bytes, so with 56 blocks an image, image 2 starts 448 bytes in; the
    // length check above keeps the last image's entries inside the table.
    const CroutonBatchDesc dst{co.table + 4 * n * co.batch_blocks(), co.depth_blocks(), co.row_blocks(), co.d[2],
                               co.d[1], co.d[3]};
    tolm_conv::prefetch_lines(dst.blocks, 4 * co.batch_blocks());
    // The specialised kernels are passed no width, strip or strides, so each may run only for the
    // exact shape tested here; a 3x3x1 filter at stride 2, or unequal strides, goes to the general
    // one.
    if (f33 && fd == 3 && s2) im2col_cast_3x3x3_stride2(&dst, src, pitch, H);
    else if (f33 && fd == 3 && s1) im2col_cast_3x3x3_stride1(&dst, src, pitch, H);
    else if (f33 && fd == 1 && s1) im2col_cast_3x3x1_stride1(&dst, src, pitch, H);
    else im2col_cast_general(&dst, src, H, Wd, C, int32_t(st.rows), int32_t(st.cols), int32_t(sh), int32_t(sw));
  }
  return 0;
}

namespace {
using CE = F16CroutonTensor;
using CET = F16CroutonTensor_TCM;
using CG = BFloat16CroutonTensor;
using CGT = BFloat16CroutonTensor_TCM;
constexpr trisk::fixed_string kS2dTcm = "q::ConvLayer_SpaceToDepth_stride2.tcm";
constexpr trisk::fixed_string kS2d = "q::ConvLayer_SpaceToDepth_stride2";
constexpr trisk::fixed_string kIcTcm = "q::ConvLayer.opt.inconv_im2col.tcm";
constexpr trisk::fixed_string kIc = "q::ConvLayer.opt.inconv_im2col";
}  // namespace

// The template body is in this source file, so other sources can link only against the type pairs
// instantiated here.
template GraphStatus inconv_im2col_cast<CET, PlainFloatTensor_TCM>(CET&, PlainFloatTensor_TCM const&,
                                                                   TensorShape<4> const&, Tensor const&);
template GraphStatus inconv_im2col_cast<CE, PlainFloatTensor>(CE&, PlainFloatTensor const&, TensorShape<4> const&,
                                                              Tensor const&);

// Both space-to-depth names take TCM croutons; the im2col names without .tcm take the non-TCM
// tensor types.
ZP_REGISTER_OPS(trisk::op<kS2dTcm, &conv_stride2_s2d<CET>>, trisk::op<kS2d, &conv_stride2_s2d<CET>>,
                trisk::op<kS2dTcm, &conv_stride2_s2d_wtile<CET>>, trisk::op<kS2dTcm, &conv_stride2_s2d<CGT>>,
                trisk::op<kS2d, &conv_stride2_s2d<CGT>>, trisk::op<kS2dTcm, &conv_stride2_s2d_wtile<CGT>>,
                trisk::op<kIcTcm, &inconv_im2col<CET, PlainFloat16Tensor_TCM>>,
                trisk::op<kIcTcm, &inconv_im2col<CGT, PlainBFloat16Tensor_TCM>>,
                trisk::op<kIc, &inconv_im2col<CE, PlainFloat16Tensor>>,
                trisk::op<kIc, &inconv_im2col<CG, PlainBFloat16Tensor>>,
                trisk::op<"q::ConvLayer.opt.inconv_im2col_cast.tcm", &inconv_im2col_cast<CET, PlainFloatTensor_TCM>>,
                trisk::op<"q::ConvLayer.opt.inconv_im2col_cast", &inconv_im2col_cast<CE, PlainFloatTensor>>);

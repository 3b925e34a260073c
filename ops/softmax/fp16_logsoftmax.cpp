// Float16 log-softmax over depth: the row maximum in half precision, e^d from
// the bits of d with the mantissa correction, a single-precision sum in 32
// lanes and one logarithm per row.
#include "ops/softmax/fp16_logsoftmax.h"

#include <type_traits>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/log_exp_bits.h"
#include "ops/common/op_util.h"
#include "ops/common/softmax_fast_kernels.h"

namespace {

// Computes y = d - ln(sum of e^d) for each depth row of a flat half-precision tensor. The operator
// entry checks beta, extents and storage, then hands consecutive rows to logsoftmax_row_f16. That
// function passes over the row three times: for the maximum, for the lane sum built with term and
// lane_sum, and for the output. Rows are independent of each other.
constexpr char kLogFile[] = "fp16_logsoftmax";

template <class T>
constexpr char const* kSig = "";
template <>
constexpr char const* kSig<PlainFloat16Tensor> =
    "int logsoftmax_fp_impl(OutTtype &, const InTtype &, const Tensor &) [OutTtype = "
    "ConcreteTensor<Tdefs::PlainFloat16>, InTtype = ConcreteTensor<Tdefs::PlainFloat16>]";
template <>
constexpr char const* kSig<PlainFloat16Tensor_TCM> =
    "int logsoftmax_fp_impl(OutTtype &, const InTtype &, const Tensor &) [OutTtype = "
    "ConcreteTensor<Tdefs::PlainFloat16_TCM>, InTtype = ConcreteTensor<Tdefs::PlainFloat16_TCM>]";

}  // namespace

namespace trisk::fp16_logsoftmax {

// The lanes fold as 16, 8, 4, 2 and 1 pairs. Float addition is not associative, so a plain
// left-to-right loop could change the low bits of the sum.
float lane_sum(float const (&lanes)[32]) {
  float v[32];
  for (unsigned i = 0; i < 32; ++i) v[i] = lanes[i];
  for (unsigned s = 16; s > 0; s >>= 1)
    for (unsigned i = 0; i < s; ++i) v[i] = v[i] + v[i + s];
  return v[0];
}

float term(float d) { return trisk::ops_int::exp_term(trisk::ops_int::exp_e_linear(d)); }

}  // namespace trisk::fp16_logsoftmax

void logsoftmax_row_f16(Float16* out, Float16 const* in, float beta, uint32_t depth) {
  if (depth == 0) return;
  // The search starts from the lowest finite half, so a row holding only -infinity keeps -65504 as
  // its maximum. NaN fails the comparison and is never chosen.
  Float16 m = Float16::from_bits(0xFBFF);  // -65504
  for (uint32_t j = 0; j < depth; ++j)
    if (static_cast<float>(in[j]) > static_cast<float>(m)) m = in[j];
  const float mf = static_cast<float>(m);
  // The difference is rounded to half precision before beta scales it. The sum and the output both
  // use this lambda, so they see identical d values.
  auto d_of = [&](uint32_t j) { return static_cast<float>(Float16(static_cast<float>(in[j]) - mf)) * beta; };
  float lanes[32] = {};
  // Element 40 goes to lane 8. The maximum itself has d = 0 and adds about 1.
  for (uint32_t j = 0; j < depth; ++j) lanes[j % 32] += trisk::fp16_logsoftmax::term(d_of(j));
  const float ln_s = trisk::ops_int::ln_split(trisk::fp16_logsoftmax::lane_sum(lanes));
  // Input j is read before output j is written, and m is a copy, so writing a row over itself is
  // possible.
  for (uint32_t j = 0; j < depth; ++j) out[j] = Float16(d_of(j) - ln_s);
}

template <class OutTtype, class InTtype>
GraphStatus logsoftmax_fp_impl(OutTtype& out, InTtype const& in, Tensor const& beta_t) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:131:fast logsoftmax (%s)\n", kLogFile, kSig<InTtype>);
  float beta = 0.0f;
  if (!trisk::softmax_first_value(beta_t, beta)) {
    OPLOG_ERROR("logsoftmax: beta has no element");
    return 255;
  }
  const auto e = trisk::ops_int::dims_of(in);
  if (trisk::ops_int::dims_of(out) != e || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("logsoftmax: the output's extents or a tensor's storage do not match the input's %ux%ux%ux%u", e[0],
                e[1], e[2], e[3]);
    return 255;
  }
  // Other empty extents need no test: a zero height or width makes rows zero, and a zero depth
  // returns inside the row function.
  if (e[0] == 0) return 0;
  // Widened first, so the product is formed in 64 bits.
  const uint64_t rows = uint64_t{e[0]} * e[1] * e[2];
  auto* y = static_cast<Float16*>(out.raw_data());
  auto const* x = static_cast<Float16 const*>(const_cast<InTtype&>(in).raw_data());
  for (uint64_t r = 0; r < rows; ++r) logsoftmax_row_f16(y + r * e[3], x + r * e[3], beta, e[3]);
  return 0;
}

template GraphStatus logsoftmax_fp_impl(PlainFloat16Tensor&, PlainFloat16Tensor const&, Tensor const&);
template GraphStatus logsoftmax_fp_impl(PlainFloat16Tensor_TCM&, PlainFloat16Tensor_TCM const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::LogSoftmax", &logsoftmax_fp_impl<PlainFloat16Tensor, PlainFloat16Tensor>>,
                trisk::op<"q::LogSoftmax", &logsoftmax_fp_impl<PlainFloat16Tensor_TCM, PlainFloat16Tensor_TCM>>);

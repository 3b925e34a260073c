// Clamp of signed 16-bit tensors between two limits quantized once into a
// limits tensor: the clamp itself is one minimum and one maximum per element
// over the whole storage.
#include "ops/elementwise/q_clamp_opt.h"

#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"

namespace {

// Clamping runs in two stages that meet in a two-word limits tensor.
// quantized_clamp_compute_minmax converts the real minimum and maximum into codes with the limits
// tensor's own scale and offset and stores them as word 0 and word 1. quantized_clamp_qi16_impl
// then reads the two words, narrows them to 16 bits and lets clamp_run work through the input's
// storage. The word order is the contract between the stages, and a nonzero status means that no
// element was written.
constexpr char kLogFile[] = "q_clamp_opt";

// NaN becomes 0 because converting it to an integer is undefined. The range is tested in float
// before the cast: INT32_MAX is not a float, so the test uses 2^31, and the largest float below
// it, 2147483520, still converts.
int32_t nearest_sat32(float q) {
  if (q != q) return 0;
  const float r = std::nearbyint(q);
  return r >= 2147483648.0f ? INT32_MAX : r <= -2147483648.0f ? INT32_MIN : static_cast<int32_t>(r);
}

// A limit word as a 16-bit lane: limits beyond the type saturate to its ends.
int16_t limit16(int32_t w) { return sarn::saturate<int16_t>(w); }

// The minimum with hi first, then the maximum with lo: whole vectors of 64
// elements, then the tail.
void clamp_run(int16_t* __restrict dst, int16_t const* __restrict src, uint32_t n, int16_t lo, int16_t hi) {
  // The lower limit has the last word: with lo = 5, hi = 3 and x = 4, m is 3 and the result 5.
  auto one = [lo, hi](int16_t x) -> int16_t {
    const int16_t m = x < hi ? x : hi;
    return m > lo ? m : lo;
  };
  uint32_t i = 0;
  for (; i + 64 <= n; i += 64)
    for (uint32_t k = 0; k < 64; ++k) dst[i + k] = one(src[i + k]);
  for (; i < n; ++i) dst[i] = one(src[i]);
}

}  // namespace

template <class TL, class TF>
GraphStatus quantized_clamp_compute_minmax(TL& limits, TF const& min_value, TF const& max_value) {
  using namespace trisk::ops_int;
  const dims4 d = dims_of(limits);
  if (limits.rank() != 4 || d[0] != 1 || d[1] != 1 || d[2] != 1 || d[3] != 2) {
    zeltodsp_log(0,
                 "%s:85::ERROR:Error in quantized_clamp_compute_minmax got bad output dims [%zu,%zu,%zu,%zu]\n",
                 kLogFile, static_cast<size_t>(d[0]), static_cast<size_t>(d[1]), static_cast<size_t>(d[2]),
                 static_cast<size_t>(d[3]));
    return 2;
  }
  if (!holds_depth(min_value, 1) || !holds_depth(max_value, 1) || limits.total_storage_elements() < 2) {
    OPLOG_ERROR("clamp limits: a limit tensor holds no element");
    return 2;
  }
  const float lo = *static_cast<float const*>(min_value.storage_word());
  const float hi = *static_cast<float const*>(max_value.storage_word());
  const float r = limits.interface_scale_recip(), z = static_cast<float>(limits.interface_offset());
  auto* w = static_cast<int32_t*>(limits.raw_data());
  // Value times reciprocal scale plus offset, rounded once: with scale 0.5 and offset 10, a limit
  // of 3.0 becomes 3 x 2 + 10 = 16.
  w[0] = nearest_sat32(std::fmaf(lo, r, z));
  w[1] = nearest_sat32(std::fmaf(hi, r, z));
  return 0;
}

template <class T, class TL>
GraphStatus quantized_clamp_qi16_impl(T& out, T const& in, TL const& limits) {
  if (const int rc = trisk::check_dims(out, in); rc != 0) {
    zeltodsp_log(0, "%s:60::ERROR:Error in quantized_clamp_qi16_impl input and output dims don't match!\n",
                 kLogFile);
    return rc;
  }
  // n counts stored elements, padding included, so equal dims are not enough and the output's
  // storage is compared as well.
  const uint32_t n = in.total_storage_elements();
  if (out.total_storage_elements() < n || limits.total_storage_elements() < 2) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return 2;
  }
  auto const* w = static_cast<int32_t const*>(limits.storage_word());
  // A word of 40000 becomes 32767, an upper limit that leaves every 16-bit value as it is.
  const int16_t lo = limit16(w[0]), hi = limit16(w[1]);
  clamp_run(static_cast<int16_t*>(out.raw_data()), static_cast<int16_t const*>(in.storage_word()), n, lo, hi);
  return 0;
}

template GraphStatus quantized_clamp_compute_minmax(QuantInt32Tensor&, PlainFloatTensor const&,
                                                    PlainFloatTensor const&);
template GraphStatus quantized_clamp_qi16_impl(QuantInt16Tensor&, QuantInt16Tensor const&, QuantInt32Tensor const&);

ZP_REGISTER_OPS(
    trisk::op<"q::Quantized_Clamp_qi16_impl", &quantized_clamp_qi16_impl<QuantInt16Tensor, QuantInt32Tensor>>,
    trisk::op<"q::Quantized_Clamp_qi16_impl",
              &quantized_clamp_qi16_impl<QuantInt16Tensor_TCM, QuantInt32Tensor_TCM>>,
    trisk::op<"q::Quantized_Clamp_qi16_compute",
              &quantized_clamp_compute_minmax<QuantInt32Tensor, PlainFloatTensor>>,
    trisk::op<"q::Quantized_Clamp_qi16_compute",
              &quantized_clamp_compute_minmax<QuantInt32Tensor_TCM, PlainFloatTensor_TCM>>);

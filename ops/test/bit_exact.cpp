// Bit-exactness: the raw bit pattern of every element, loaded as an unsigned
// integer of the element type's width, against the other tensor's; the
// fraction of differing elements against a threshold. The NaN forms count two
// NaNs of a floating-point type as equal, whatever their patterns.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/tensor/tensor_copy.h"
#include "ops/test/close.h"

namespace trisk::verify {

namespace {

// Compares two tensors by the bit patterns of their elements and fails when the differing fraction
// exceeds a threshold. The main function settles extents, type, element width and rank, then runs
// one counting walk for that width. The four wrappers only choose the threshold, fixed at 0 or
// read from a tensor, and whether two NaNs count as equal.
constexpr const char* kLog = kCloseLog;

// Selects the NaN test by format, since a pattern of 16 bits alone does not tell float16 from
// bfloat16. With none, NaNs match only if their bits do.
enum class NanRule { none, f32, f16, bf16 };

template <class U>
U load(void const* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// a and b: the two patterns, widened.
bool both_nan(uint32_t a, uint32_t b, NanRule rule) {
  switch (rule) {
    case NanRule::f32: {
      float fa, fb;
      std::memcpy(&fa, &a, 4);
      std::memcpy(&fb, &b, 4);
      return std::isnan(fa) && std::isnan(fb);
    }
    case NanRule::f16:
      // Masking off the sign leaves exponent and fraction; 0x7C00 is infinity, and anything above
      // it, such as 0x7E00, is a NaN.
      return (a & 0x7FFFu) > 0x7C00u && (b & 0x7FFFu) > 0x7C00u;
    case NanRule::bf16:
      // The same test with the wider bfloat16 exponent: 0x7F80 is infinity, 0x7FC0 a NaN.
      return (a & 0x7FFFu) > 0x7F80u && (b & 0x7FFFu) > 0x7F80u;
    default:
      return false;
  }
}

// The non-exact elements of a walk over `e` (five extents), each element
// addressed with the tensor's rank argument (the unused indices are 0).
template <class U>
uint64_t count_non_exact(Tensor const& first, Tensor const& second, unsigned const (&e)[5], unsigned rank,
                         NanRule rule) {
  uint64_t n = 0;
  walk_indices(e, [&](long const* idx) {
    const U s = load<U>(second.element_addr(rank, idx, nullptr));
    const U f = load<U>(first.element_addr(rank, idx, nullptr));
    // Patterns are compared, not values, so +0 and -0 count as different, while NaNs with
    // identical bits match under every rule.
    if (s != f && !both_nan(s, f, rule)) ++n;
  });
  return n;
}

}  // namespace

// Returns 0 on a pass, 3 when too many elements differ, 7 for an unsupported type or rank and 255
// for different types; a failed extent check passes on its own status.
GraphStatus bit_exact(Tensor const& first, Tensor const& second, float threshold, bool nan_equal) {
  if (const int st = check_dims(second, first); (st & 0xFF) != 0) return st;
  const DType dt = first.get_dtype_intfc().dtype;
  if (second.get_dtype_intfc().dtype != dt) {
    zeltodsp_log(0, "%s:1182::ERROR:non matching tensor types in bit_exact.\n", kLog);
    return 255;
  }
  unsigned bits = 0;
  NanRule rule = NanRule::none;
  // Only the width matters for integer and quantized types: their stored codes are compared, and
  // no scale or offset enters.
  switch (dt) {
    case DType::QUInt8:
    case DType::QInt8:
      bits = 8;
      break;
    case DType::QUInt16:
    case DType::QInt16:
      bits = 16;
      break;
    case DType::Float16:
      bits = 16, rule = NanRule::f16;
      break;
    case DType::BFloat16:
      bits = 16, rule = NanRule::bf16;
      break;
    case DType::Float32:
      bits = 32, rule = NanRule::f32;
      break;
    case DType::Int32:
    case DType::QInt32:
      bits = 32;
      break;
    default:
      zeltodsp_log(0, "%s:1191::ERROR:unsupported number of bits used in tensor in bit_exact.\n", kLog);
      return 7;
  }
  // Comes after the switch because the switch sets the rule from the type alone.
  if (!nan_equal) rule = NanRule::none;
  const unsigned rank = first.rank();
  // The walk covers rank 5, or up to four dims padded with 1.
  if (rank > 5) {
    zeltodsp_log(0, "%s:1196::ERROR:unsupported rank %u in bit_exact.\n", kLog, rank);
    return 7;
  }
  unsigned e[5] = {1, 1, 1, 1, 1};
  // Lower ranks keep their extents in front and are filled up with 1, so {2, 3} is walked as {2,
  // 3, 1, 1, 1}.
  if (rank == 5) {
    for (unsigned k = 0; k < 5; ++k) e[k] = first.dim(k);
  } else {
    const Tensor::dims_ref d = first.get_dims();
    for (unsigned k = 0; k < d.second && k < 4; ++k) e[k] = d.first[k];
  }
  uint64_t total = 1;
  for (unsigned k = 0; k < 5; ++k) total *= e[k];
  uint64_t non_exact = 0;
  if (bits == 8) non_exact = count_non_exact<uint8_t>(first, second, e, rank, rule);
  if (bits == 16) non_exact = count_non_exact<uint16_t>(first, second, e, rank, rule);
  if (bits == 32) non_exact = count_non_exact<uint32_t>(first, second, e, rank, rule);
  // If an extent is 0 and nothing was counted, 0 / 0 gives NaN, the comparison below is false and
  // the test passes.
  const float fraction = static_cast<float>(non_exact) / static_cast<float>(total);
  // The limit itself still passes: 1 differing element of 100 meets a threshold of 0.01. At
  // threshold 0 a single difference fails.
  if (fraction > threshold) {
    zeltodsp_log(0, "%s:1320::ERROR:There are %lu non exact elements out of a total of %lu\n", kLog,
                 static_cast<unsigned long>(non_exact), static_cast<unsigned long>(total));
    zeltodsp_log(0,
                 "%s:1322::ERROR:Fraction of non exact elements is: %f which is greater than the specified "
                 "threshold of: %f\n",
                 kLog, static_cast<double>(fraction), static_cast<double>(threshold));
    return 3;
  }
  return 0;
}

GraphStatus bit_exact_default_wrapper(Tensor const& a, Tensor const& b) {
  return guarded("Bit_Exact", [&] { return bit_exact(a, b, 0.0f, false); });
}

// The threshold is the first element of th. If th is empty, read_param logs it and the test fails
// before any comparison.
GraphStatus bit_exact_wrapper(Tensor const& a, Tensor const& b, Tensor const& th) {
  return guarded("Bit_Exact", [&] {
    float t = 0.0f;
    if (!read_param(th, t)) return GraphStatus{kCheckFailed};
    return bit_exact(a, b, t, false);
  });
}

// Accepts any pair of NaNs but still allows no other difference.
GraphStatus bit_exact_default_nan_wrapper(Tensor const& a, Tensor const& b) {
  return guarded("Bit_Exact_NaN", [&] { return bit_exact(a, b, 0.0f, true); });
}

GraphStatus bit_exact_nan_wrapper(Tensor const& a, Tensor const& b, Tensor const& th) {
  return guarded("Bit_Exact_NaN", [&] {
    float t = 0.0f;
    if (!read_param(th, t)) return GraphStatus{kCheckFailed};
    return bit_exact(a, b, t, true);
  });
}

}  // namespace trisk::verify

// Float16 swish and square roots.
#include "ops/unary/fp16_swish_sqrt.h"
#include "ops/unary/fp16_unary_types.h"

#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/activation_approx.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_exp_log.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/signature_text.h"
#include "ops/unary/interface_walk.h"

namespace {

// Computes swish, square root and reciprocal square root on float16 tensors, one 16-bit lane at a
// time. Each op picks a lane function, checks that output and input fit each other, then applies
// the lane block by block for crouton tensors or along the whole storage for flat ones. Swish has
// one body: the plain op calls it with beta 1, the wrapper with a beta read from a tensor. The
// roots share one template whose bool selects the lane; on crouton tensors that start inside a
// block they go element by element instead. Success is status 0, and a failed check returns its
// own status.
constexpr char kLogFile[] = "fp16_swish_sqrt";

namespace fp16 = trisk::ops_int::fp16;
namespace walk = trisk::fp16_walk;
namespace methods = trisk::fp16_methods;
using trisk::ops_int::bits_float;
using trisk::ops_int::dims_of;
using trisk::ops_int::float_bits;
using trisk::ops_int::zd;

constexpr uint16_t kHalf = 0x3800;

// A beta that cannot be read as a scalar counts as 0, so swish then computes x * sigmoid(0).
float scalar_or_zero(Tensor const& t) {
  float v = 0.0f;
  return trisk::ops_int::scalar_value(t, &v) ? v : 0.0f;
}

}  // namespace

namespace trisk::fp16_swish_sqrt {

// Uses sigmoid(x) = (tanh(x / 2) + 1) / 2, each step rounded to float16. The final min caps the
// result at 1, so an approximate tanh slightly above 1 cannot give a sigmoid above 1.
uint16_t sigmoid_lane(uint16_t x) {
  const uint16_t t = methods::gelu_tanh(fp16::mul(x, kHalf));
  return fp16::min(fp16::mul(fp16::add(t, fp16::kOne), kHalf), fp16::kOne);
}

// beta x is rounded to float16 before the sigmoid sees it, while the last product is formed in
// single precision and rounded once. For x = 2 and beta = 1, the sigmoid is about 0.881 and the
// result about 1.762.
uint16_t swish_lane(uint16_t x, uint16_t bh) {
  const uint16_t p = fp16::narrow(fp16::value(x) * fp16::value(bh));
  return fp16::narrow(fp16::value(x) * fp16::value(sigmoid_lane(p)));
}

// The seed has no meaning below zero, at infinity or NaN; those lanes take
// what sqrt gives (NaN 0x7E00 below zero, quiet NaN kept, 1/sqrt(-0) +inf).
// +0 runs the steps: a root of 0 and the finite 1/sqrt(0) 0x7246.
uint16_t sqrt_lane(uint16_t x) {
  const uint16_t a = x & 0x7FFF;
  if (a > 0x7C00) return x | fp16::kQuietBit;
  // Both zeros leave here as +0. The test must precede the sign test, which would turn -0 into the
  // invalid NaN.
  if (a == 0) return 0;
  if ((x & 0x8000) != 0) return fp16::kInvalid;
  if (a == 0x7C00) return 0x7C00;
  // The root is x times its reciprocal root, which y and g give as a product: for x = 4, 4 * 0.5 =
  // 2. The products stay in single precision and are rounded to float16 once.
  const auto r = trisk::approx::rsqrt_fp16_newton(x);
  return fp16::narrow(r.y * (fp16::value(r.g) * fp16::value(x)));
}

uint16_t rsqrt_lane(uint16_t x) {
  const uint16_t a = x & 0x7FFF;
  if (a > 0x7C00) return x | fp16::kQuietBit;
  // Compares x itself, not its magnitude, so that -inf does not come out as 0 but goes on to the
  // helper with the other negatives.
  if (x == 0x7C00) return 0;
  return trisk::approx::rsqrt_fp16_value(x);
}

}  // namespace trisk::fp16_swish_sqrt

namespace lanes = trisk::fp16_swish_sqrt;

template <class T>
GraphStatus Swish_fp16_with_beta_impl(T& out, T const& x, float beta) {
  const auto e = dims_of(x);
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "%s, dims=%zdx%zdx%zdx%zd\n",
             trisk::ops_int::joined_text<"GraphStatus Swish_fp16_with_beta_impl(TType &, const TType &, const float) "
                                         "[TType = ",
                                         trisk::ops_int::tensor_type_text<T>, "]">(),
             zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]));
  // Rounded once, outside the lanes: a beta of 0.1 acts as 0.09998, its nearest float16.
  const uint16_t bh = fp16::narrow(beta);
  auto lane = [bh](uint16_t v) { return lanes::swish_lane(v, bh); };
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    if (const int r = walk::check_blocks(out, x, "Swish_fp16"); r != 0) return r;
    walk::each_block(out, x, lane);
  } else {
    if (const int r = walk::check_elements(out, x, "Swish_fp16"); r != 0) return r;
    walk::flat_vectors(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(walk::data_of(x)),
                       x.total_storage_elements(), lane);
  }
  return 0;
}

template <class T>
GraphStatus Swish_fp16_impl(T& out, T const& x) {
  return Swish_fp16_with_beta_impl(out, x, 1.0f);
}

template <class T>
GraphStatus Swish_fp16_with_beta_wrapper(T& out, T const& x, Tensor const& beta) {
  return Swish_fp16_with_beta_impl(out, x, scalar_or_zero(beta));
}

namespace {

// Whether the blocks of t hold its elements over the extents e at its own
// start offsets (every block present).
template <class T>
bool holds_at_offsets(T const& t, trisk::ops_int::dims4 const& e) {
  auto const* s = t.shape_ptr();
  // The sum is taken in 64 bits so that a large offset plus extent cannot wrap and pass the test.
  for (unsigned i = 0; i < 4; ++i)
    if (uint64_t{s->pad[i]} + e[i] > s->max_dims[i]) return false;
  // A block holds 8 rows, 4 columns and 32 channels: padded dims of 1x16x8x64 need 1 * 2 * 2 * 2 =
  // 8 blocks. The table must be at least that long before its entries are searched for nulls.
  const uint64_t n = uint64_t{s->max_dims[0]} * (s->max_dims[1] / 8) * (s->max_dims[2] / 4) * (s->max_dims[3] / 32);
  return n <= t.blocktab_len() && !has_null_block(t);
}

// Element by element through the tensors' interfaces, in single precision.
template <class T, bool Sqrt>
GraphStatus sqrt_slow_path(T& out, T const& x) {
  OPLOG_WARN("FP16 sqrt_rsqrt using slow path!!");
  return trisk::unary_iface::each_value(kLogFile, out, x, [](double d) {
    const float v = static_cast<float>(d);
    // The root of |x|: sqrt(-4) is 2.
    if (Sqrt) return std::sqrt(std::fabs(v));
    // The added constant is positive, which keeps the divisor above zero for x = 0. Both returns
    // must stay float, since the plain if leaves both in the lambda's type deduction.
    return 1.0f / (std::sqrt(std::fabs(v)) + bits_float(0x24E69595u));
  });
}

}  // namespace

template <class T, bool Sqrt>
GraphStatus fp16_sqrt_rsqrt(T& out, T const& x) {
  constexpr auto lane = Sqrt ? lanes::sqrt_lane : lanes::rsqrt_lane;
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    // The slow path only for data that do not start at a block's first
    // element; offsets on the block grid (a later batch or block) are added
    // to each tensor's block index.
    const trisk::ops_int::CroutonGrid<T> gx(x), go(out);
    if (!gx.starts_at_block_origin() || !go.starts_at_block_origin()) {
      OPLOG_WARN("fp16_sqrt_rsqrt is falling back due to crouton padding!");
      return sqrt_slow_path<T, Sqrt>(out, x);
    }
    const auto e = dims_of(x);
    // Both tensors are tested against x's extents because the loops below run over x and write out
    // at the same coordinates.
    if (!holds_at_offsets(x, e) || !holds_at_offsets(out, e)) {
      OPLOG_ERROR("%s: the blocks do not hold the input's %ux%ux%ux%u elements at their offsets",
                  Sqrt ? "Sqrt.fp16" : "RSqrt.fp16", e[0], e[1], e[2], e[3]);
      return walk::kTileRefused;
    }
    // Only the vectors that hold x's columns (by pairs) and channels (by 32).
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; w += 2)
          for (unsigned d = 0; d < e[3]; d += 32) {
            // The vector's start inside its block: a row is 4 * 32 = 128 elements and a column
            // pair 64. For h = 10, w = 6 this is 128 * 2 + 64 * 1 = 320. One offset serves both
            // tensors because both start at a block origin; their blocks are still looked up
            // separately. With 5 columns the last vector starts at w = 4 and also computes column
            // 5, which lies in the same block.
            const unsigned at = 128 * (h % 8) + 64 * ((w % 4) / 2);
            uint16_t* o = static_cast<uint16_t*>(*go.entry(b, h, w, d)) + at;
            uint16_t const* s = static_cast<uint16_t const*>(*gx.entry(b, h, w, d)) + at;
            for (unsigned k = 0; k < walk::kLanes; ++k) o[k] = lane(s[k]);
          }
  } else {
    if (const int r = walk::check_elements(out, x, Sqrt ? "Sqrt.fp16" : "RSqrt.fp16"); r != 0) return r;
    walk::flat_vectors(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(walk::data_of(x)),
                       x.total_storage_elements(), lane);
  }
  return 0;
}

namespace {
using namespace trisk::fp16_unary_types;
}  // namespace

template GraphStatus Swish_fp16_with_beta_impl(CE&, CE const&, float);
template GraphStatus Swish_fp16_with_beta_impl(FE&, FE const&, float);
template GraphStatus Swish_fp16_impl(CE&, CE const&);
template GraphStatus Swish_fp16_impl(CT&, CT const&);
template GraphStatus Swish_fp16_impl(FE&, FE const&);
template GraphStatus Swish_fp16_impl(FT&, FT const&);
template GraphStatus Swish_fp16_with_beta_wrapper(CE&, CE const&, Tensor const&);
template GraphStatus Swish_fp16_with_beta_wrapper(CT&, CT const&, Tensor const&);
template GraphStatus Swish_fp16_with_beta_wrapper(FE&, FE const&, Tensor const&);
template GraphStatus Swish_fp16_with_beta_wrapper(FT&, FT const&, Tensor const&);
template GraphStatus fp16_sqrt_rsqrt<FE, true>(FE&, FE const&);
template GraphStatus fp16_sqrt_rsqrt<FE, false>(FE&, FE const&);
template GraphStatus fp16_sqrt_rsqrt<FT, true>(FT&, FT const&);
template GraphStatus fp16_sqrt_rsqrt<FT, false>(FT&, FT const&);
template GraphStatus fp16_sqrt_rsqrt<CE, true>(CE&, CE const&);
template GraphStatus fp16_sqrt_rsqrt<CE, false>(CE&, CE const&);
template GraphStatus fp16_sqrt_rsqrt<CT, true>(CT&, CT const&);
template GraphStatus fp16_sqrt_rsqrt<CT, false>(CT&, CT const&);

// The bool must agree with the name, true for Sqrt and false for RSqrt: both instances have the
// same signature, so a swap would still compile.
ZP_REGISTER_OPS(
    trisk::op<"q::Swish_fp16", &Swish_fp16_impl<CE>, 0x4>, trisk::op<"q::Swish_fp16", &Swish_fp16_impl<CT>, 0x4>,
    trisk::op<"q::Swish_fp16", &Swish_fp16_impl<FE>, 0x4>, trisk::op<"q::Swish_fp16", &Swish_fp16_impl<FT>, 0x4>,
    trisk::op<"q::Swish_with_beta.fp16", &Swish_fp16_with_beta_wrapper<CE>, 0x4>,
    trisk::op<"q::Swish_with_beta.fp16", &Swish_fp16_with_beta_wrapper<CT>, 0x4>,
    trisk::op<"q::Swish_with_beta.fp16", &Swish_fp16_with_beta_wrapper<FE>, 0x4>,
    trisk::op<"q::Swish_with_beta.fp16", &Swish_fp16_with_beta_wrapper<FT>, 0x4>,
    trisk::op<"q::Sqrt.fp16", &fp16_sqrt_rsqrt<FE, true>, 0x4>,
    trisk::op<"q::Sqrt.fp16.tcm", &fp16_sqrt_rsqrt<FT, true>, 0x4>,
    trisk::op<"q::RSqrt.fp16", &fp16_sqrt_rsqrt<FE, false>, 0x4>,
    trisk::op<"q::RSqrt.fp16.tcm", &fp16_sqrt_rsqrt<FT, false>, 0x4>,
    trisk::op<"q::Sqrt.fp16", &fp16_sqrt_rsqrt<CE, true>, 0x4>,
    trisk::op<"q::Sqrt.fp16.tcm", &fp16_sqrt_rsqrt<CT, true>, 0x4>,
    trisk::op<"q::RSqrt.fp16", &fp16_sqrt_rsqrt<CE, false>, 0x4>,
    trisk::op<"q::RSqrt.fp16.tcm", &fp16_sqrt_rsqrt<CT, false>, 0x4>);

// Float16 ELU, GELU, hard sigmoid, hard swish, ReLU with bounds and PReLU.
#include "ops/unary/fp16_activations.h"
#include "ops/unary/fp16_unary_types.h"

#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/fp16_elementwise.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_exp_log.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/signature_text.h"
#include "ops/unary/interface_walk.h"

namespace {

// Applies float16 activations to tensors stored flat or as tables of blocks. Each op validates its
// operands, reads its scalar parameters once, and then either runs a per-lane function through a
// shared walker or passes the block tables to a kernel. The lane functions widen to single
// precision for products and round back to float16, so the places where they narrow are part of
// the result. PReLU with a broadcast slope is the exception: it walks tiles itself and chooses how
// each one reaches the output. Failed checks return a nonzero status before the walk or kernel
// starts.
constexpr char kLogFile[] = "fp16_activations";

namespace fp16 = trisk::ops_int::fp16;
namespace walk = trisk::fp16_walk;
namespace methods = trisk::fp16_methods;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

// e^-16.59 is about 6e-8, far below float16's spacing near 1, so inputs under this floor already
// give about −alpha.
constexpr uint16_t kEluFloor = 0xCC26;  // -16.59375
// The coefficient of x³ in the tanh approximation of GELU.
constexpr uint16_t kGeluC = 0x29B9;     // 0.044715
// The square root of 2/π, held as single-precision bits.
constexpr uint32_t kGeluK = 0x3F4C422Au;  // 0.7978846

// An operand without an element reads as 0 instead of failing the op, so an absent upper bound in
// the ReLU ops clamps at 0.
float scalar_or_zero(Tensor const& t) {
  float v = 0.0f;
  return trisk::ops_int::scalar_value(t, &v) ? v : 0.0f;
}

// The dims line of the block ops; their buffer addresses are not logged.
template <class T>
void log_dims(char const* what, T const& x) {
  const auto e = dims_of(x);
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "%s execute... dims=(%zdx%zdx%zdx%zd)\n", what, zd(e[0]), zd(e[1]), zd(e[2]),
             zd(e[3]));
}

}  // namespace

namespace trisk::fp16_act {

// Works without a branch by splitting x into a positive and a negative part, one of which is zero.
// For positive x the exponential term is (e^0 − 1) · a, which adds nothing, and x passes through.
// For x = −1 and a = 1 the positive part is 0 and the result is 0.368 − 1 = −0.632. The product
// stays in single precision and is rounded once.
uint16_t elu_lane(uint16_t x, float a) {
  const uint16_t pos = fp16::max(0, x), neg = fp16::min(0, x);
  const uint16_t c = fp16::max(neg, kEluFloor);
  const float e = methods::exp_single(c);
  const uint16_t n = fp16::narrow((e - 1.0f) * a);
  return fp16::add(pos, n);
}

// Computes x/2 · (1 + tanh(k · (x + c·x³))). The tanh argument and the sum 1 + t are rounded to
// float16, while the cube and the last product are single precision; moving a narrowing changes
// low bits. For x = 1 the argument is about 0.834, tanh gives 0.682 and the result is 0.841.
uint16_t gelu_lane(uint16_t x) {
  const float v = fp16::value(x);
  const float cube = (v * v) * (v * fp16::value(kGeluC));
  const uint16_t u = fp16::narrow((cube + v) * trisk::ops_int::bits_float(kGeluK));
  const uint16_t t = methods::gelu_tanh(u);
  const uint16_t s = fp16::add(fp16::kOne, t);
  return fp16::narrow(fp16::value(s) * v * 0.5f);
}

// Rounds first and clamps afterwards, so the bounds 0 and 1 come out exactly. With A = 0.2 and b =
// 0.5, x = 1 gives 0.7, x = 3 gives 1.1 clamped to 1, and x = −4 gives −0.3 clamped to 0.
uint16_t hardsigmoid_lane(uint16_t x, uint16_t A, float b) {
  const uint16_t y = fp16::narrow(fp16::value(x) * fp16::value(A) + b);
  return fp16::min(fp16::max(y, 0), fp16::kOne);
}

}  // namespace trisk::fp16_act

template <class T>
GraphStatus fp16_elu(T& out, T const& x, PlainFloatTensor const& alpha) {
  // Alpha is dereferenced below, so an empty or unbacked tensor is refused here. Only its first
  // element is used.
  if (alpha.total_storage_elements() == 0 || walk::data_of(alpha) == nullptr) {
    OPLOG_ERROR("Elu.fp16: alpha holds no value");
    return walk::kTileRefused;
  }
  const float a = *static_cast<float const*>(walk::data_of(alpha));
  auto lane = [a](uint16_t v) { return trisk::fp16_act::elu_lane(v, a); };
  return walk::unary_tiles(out, x, walk::RowsRule::min_rows, walk::lanes(lane));
}

template <class T>
GraphStatus fp16_gelu(T& out, T const& x) {
  log_dims("gelu", x);
  if (const int r = walk::check_blocks(out, x, "Gelu.fp16"); r != 0) return r;
  walk::each_block(out, x, trisk::fp16_act::gelu_lane);
  return 0;
}

// Evaluates the exact erf form in double precision, so its results can differ slightly from the
// tanh approximation in fp16_gelu. NaN results are replaced by one fixed pattern with all bits
// set; minus infinity ends there too, as infinity times 1 + erf = 0.
template <class T>
GraphStatus fp16_gelu_fallback(T& out, T const& x) {
  OPLOG_WARN("FP16 gelu using slow path!!");
  return trisk::unary_iface::each_value(kLogFile, out, x, [](double v) {
    const double y = v * 0.5 * (1.0 + std::erf(v / std::sqrt(2.0)));
    return std::isnan(y) ? trisk::ops_int::bits_float(0xFFFFFFFFu) : static_cast<float>(y);
  });
}

template <class T>
GraphStatus Hardsigmoid_fp16_impl(T& out, T const& x, Tensor const& alpha, Tensor const& beta) {
  const auto e = dims_of(x);
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "%s, dims=%zdx%zdx%zdx%zd\n",
             trisk::ops_int::joined_text<"int Hardsigmoid_fp16_impl(Ttype &, const Ttype &, const Tensor &, const "
                                         "Tensor &) [Ttype = ",
                                         trisk::ops_int::tensor_type_text<T>, "]">(),
             zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]));
  // Alpha is rounded to float16 while beta keeps single precision: an alpha of 0.2 takes part as
  // about 0.19995.
  const uint16_t A = fp16::narrow(scalar_or_zero(alpha));
  const float b = scalar_or_zero(beta);
  auto lane = [A, b](uint16_t v) { return trisk::fp16_act::hardsigmoid_lane(v, A, b); };
  // Block tensors go through their tables; flat ones are walked over the input's whole storage
  // count, once check_elements has accepted the pair.
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    if (const int r = walk::check_blocks(out, x, "Hardsigmoid_fp16"); r != 0) return r;
    walk::each_block(out, x, lane);
  } else {
    if (const int r = walk::check_elements(out, x, "Hardsigmoid_fp16"); r != 0) return r;
    walk::flat_vectors(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(walk::data_of(x)),
                       x.total_storage_elements(), lane);
  }
  return 0;
}

template <class T>
GraphStatus hardswish_fp16(T& out, T const& x) {
  log_dims("hardswish", x);
  if (const int r = walk::check_blocks(out, x, "Hardswish.fp16"); r != 0) return r;
  // The kernel gets the input's block count for both tables, which is why check_blocks has to pass
  // first.
  hard_swish_fp16_block(walk::block_table(out), walk::block_table(x), static_cast<int32_t>(x.blocktab_len()));
  return 0;
}

template <class T>
GraphStatus relu_minmax_fp16(T& out, T const& x, Tensor const& min_value, Tensor const& max_value) {
  log_dims("reluxy", x);
  if (const int r = walk::check_blocks(out, x, "ReluMinMax.fp16"); r != 0) return r;
  const uint16_t lo = fp16::narrow(scalar_or_zero(min_value)), hi = fp16::narrow(scalar_or_zero(max_value));
  // Both bounds travel in one word, lower bound in the low half: 0 and 6.0 (0x4600) pack to
  // 0x46000000. Widening hi before the shift keeps a bound with its sign bit set from being
  // shifted into the sign of an int.
  relu_minmax_fp16_block(walk::block_table(out), walk::block_table(x), static_cast<int32_t>(x.blocktab_len()),
                         lo | uint32_t{hi} << 16);
  return 0;
}

template <class T>
GraphStatus relu_minmax_fp16_flat(T& out, T const& x, Tensor const& min_value, Tensor const& max_value) {
  log_dims("reluxy", x);
  const uint64_t n = trisk::ops_int::count_of(dims_of(x));
  // Equal element counts are enough, the shapes may differ; both storages must also hold that
  // count.
  if (trisk::ops_int::count_of(dims_of(out)) != n || n > x.total_storage_elements() ||
      n > out.total_storage_elements()) {
    OPLOG_ERROR("ReluMinMax.fp16: output holds %llu elements, the input %llu",
                static_cast<unsigned long long>(trisk::ops_int::count_of(dims_of(out))),
                static_cast<unsigned long long>(n));
    return walk::kTileRefused;
  }
  const uint16_t lo = fp16::narrow(scalar_or_zero(min_value)), hi = fp16::narrow(scalar_or_zero(max_value));
  walk::flat_vectors(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(walk::data_of(x)), n,
                     [lo, hi](uint16_t v) { return fp16::min(fp16::max(v, lo), hi); });
  return 0;
}

// Steps through x in tiles of 8 rows, 4 columns and 32 channels, 1024 elements each. Edge tiles
// are computed in full, so a height of 9 takes two tile rows.
template <class T>
GraphStatus prelu_crouton_fp16_impl_glue(T& out, T const& x, T const& slope) {
  const auto e = dims_of(x), es = dims_of(slope);
  // The slope's tiles are read at x's coordinates: each of its dims is 1
  // (spread over the tile) or x's.
  for (unsigned i = 0; i < 4; ++i)
    if (es[i] != 1 && es[i] != e[i]) {
      OPLOG_ERROR("PRelu: slope %ux%ux%ux%u does not broadcast over the input's %ux%ux%ux%u", es[0], es[1], es[2],
                  es[3], e[0], e[1], e[2], e[3]);
      return walk::kTileRefused;
    }
  // With a slope of one value per batch, the first kLanes entries of its tile are reused across
  // the whole tile.
  const bool one = es[1] == 1 && es[2] == 1 && es[3] == 1;
  return walk::detail::guarded([&] {
    // The tile interface takes the depth as stored: each operand's depth pad
    // is added, and an output starting inside a 32-channel chunk gets its
    // elements stored one by one (its neighbours' channels kept).
    const unsigned px_pad = walk::detail::depth_pad(x), ps_pad = walk::detail::depth_pad(slope),
                   po_pad = walk::detail::depth_pad(out);
    // A pad that is a multiple of 32 only moves the output by whole chunks, so tiles still line up
    // and no masking is needed.
    const bool masked = po_pad % 32 != 0;
    // Direct means computing straight into the output's own storage. It is ruled out for masked
    // output, where a full tile would overwrite neighbouring channels.
    const bool direct = !masked && (out.tile_support_bits() & walk::kDirectPlaces) != 0;
    trisk::ops_int::dims4 kept = dims_of(out);
    // Limits the masked store to coordinates that lie inside both the output and the input.
    for (unsigned i = 0; i < 4; ++i) kept[i] = kept[i] < e[i] ? kept[i] : e[i];
    walk::TileBuf bx, bs, bo;
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; h += 8)
        for (unsigned w = 0; w < e[2]; w += 4)
          for (unsigned d = 0; d < e[3]; d += 32) {
            // Use the returned pointer, not the scratch buffer: the tile need not have been copied
            // there.
            auto const* px = static_cast<uint16_t const*>(x.read_tile(walk::kBroadcast, bx.h, b, h, w, d + px_pad));
            auto const* ps = static_cast<uint16_t const*>(slope.read_tile(walk::kBroadcast, bs.h, b, h, w, d + ps_pad));
            auto* po =
                direct ? static_cast<uint16_t*>(out.read_tile(walk::kWriteOnly, bo.h, b, h, w, d + po_pad)) : bo.h;
            for (unsigned i = 0; i < 1024; ++i) {
              const uint16_t v = px[i], s = ps[one ? i % walk::kLanes : i];
              // Negative zero and NaN both fail the comparison and pass through unchanged.
              po[i] = fp16::value(v) < 0.0f ? fp16::mul(v, s) : v;
            }
            // The pointer is tested rather than `direct`, because a direct request may still hand
            // back the scratch buffer, and that has to be stored explicitly.
            if (po != bo.h) continue;
            if (masked) {
              if (b < kept[0] && h < kept[1] && w < kept[2] && d < kept[3])
                walk::detail::store_tile_masked(out, bo.h, kept, b, h, w, d, 8, 4);
            } else {
              out.write_tile(0, bo.h, b, h, w, d + po_pad);
            }
          }
    return 0;
  });
}

// Runs the kernel once per batch with one slope per channel. A zero depth needs no slope storage,
// which is why the null check depends on e[3].
template <class T, class TS, bool Opt>
GraphStatus prelu_crouton_depth(T& out, T const& x, TS const& slope) {
  if (const int r = walk::check_blocks(out, x, "PRelu_depth_fp16"); r != 0) return r;
  const auto e = dims_of(x);
  // The kernel reads one slope per channel of the depth.
  if (slope.total_storage_elements() < e[3] || (e[3] != 0 && walk::data_of(slope) == nullptr)) {
    OPLOG_ERROR("PRelu_depth_fp16: %u slopes for a depth of %u", slope.total_storage_elements(), e[3]);
    return walk::kTileRefused;
  }
  // The kernel's descriptor: row_blocks is the table stride between row
  // blocks of the batch (all column groups of the padded width).
  const auto P = walk::padded_dims(x);
  // Strides come from the padded dims, since padding blocks occupy table entries too, while the
  // descriptor's width, height and depth stay unpadded. For padded dims of 16 × 12 × 64,
  // depth_blocks is 2, row_blocks is 3 · 2 = 6 and per_batch is 12, so the second batch starts at
  // entry 12.
  const uint32_t per_batch = (P[1] / 8) * (P[2] / 4) * (P[3] / 32);
  CroutonBatchDesc di{}, dout{};
  di.depth_blocks = dout.depth_blocks = P[3] / 32;
  di.row_blocks = dout.row_blocks = (P[2] / 4) * (P[3] / 32);
  di.width = dout.width = e[2];
  di.height = dout.height = e[1];
  di.depth = dout.depth = e[3];
  auto const* tx = walk::block_table(x);
  auto* to = walk::block_table(out);
  auto const* s = static_cast<uint16_t const*>(walk::data_of(slope));
  // Only the table start changes between batches; the rest of both descriptors is reused.
  for (unsigned b = 0; b < e[0]; ++b) {
    di.blocks = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tx + b * per_batch));
    dout.blocks = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(to + b * per_batch));
    prelu_crouton_d(&dout, &di, s);
  }
  return 0;
}

// Takes the first slope element for the whole tensor. The slope's type is fixed, so it stays the
// same plain type when x and out are TCM tensors.
template <class T>
GraphStatus prelu_crouton_scalar(T& out, T const& x, PlainFloat16Tensor const& slope) {
  if (const int r = walk::check_blocks(out, x, "prelu_crouton_scalar.fp16"); r != 0) return r;
  if (slope.total_storage_elements() == 0 || walk::data_of(slope) == nullptr) {
    OPLOG_ERROR("prelu_crouton_scalar.fp16: the slope holds no value");
    return walk::kTileRefused;
  }
  const uint16_t s = *static_cast<uint16_t const*>(walk::data_of(slope));
  prelu_crouton_scalar_fp16_block(walk::block_table(out), walk::block_table(x), static_cast<int32_t>(x.blocktab_len()),
                                  s);
  return 0;
}

namespace {
using namespace trisk::fp16_unary_types;
}  // namespace

// The definitions live in this unit, so these instantiations are what other units link to. The
// GELU fallback exists for the base Tensor type alone.
template GraphStatus fp16_elu(FE&, FE const&, PlainFloatTensor const&);
template GraphStatus fp16_elu(FT&, FT const&, PlainFloatTensor const&);
template GraphStatus fp16_elu(CE&, CE const&, PlainFloatTensor const&);
template GraphStatus fp16_elu(CT&, CT const&, PlainFloatTensor const&);
template GraphStatus fp16_gelu(CE&, CE const&);
template GraphStatus fp16_gelu(CT&, CT const&);
template GraphStatus fp16_gelu_fallback(Tensor&, Tensor const&);
template GraphStatus Hardsigmoid_fp16_impl(CE&, CE const&, Tensor const&, Tensor const&);
template GraphStatus Hardsigmoid_fp16_impl(CT&, CT const&, Tensor const&, Tensor const&);
template GraphStatus Hardsigmoid_fp16_impl(FE&, FE const&, Tensor const&, Tensor const&);
template GraphStatus Hardsigmoid_fp16_impl(FT&, FT const&, Tensor const&, Tensor const&);
template GraphStatus hardswish_fp16(CE&, CE const&);
template GraphStatus hardswish_fp16(CT&, CT const&);
template GraphStatus relu_minmax_fp16(CE&, CE const&, Tensor const&, Tensor const&);
template GraphStatus relu_minmax_fp16(CT&, CT const&, Tensor const&, Tensor const&);
template GraphStatus relu_minmax_fp16_flat(FE&, FE const&, Tensor const&, Tensor const&);
template GraphStatus relu_minmax_fp16_flat(FT&, FT const&, Tensor const&, Tensor const&);
template GraphStatus prelu_crouton_fp16_impl_glue(CE&, CE const&, CE const&);
template GraphStatus prelu_crouton_fp16_impl_glue(CT&, CT const&, CT const&);
template GraphStatus prelu_crouton_depth<CE, FE, true>(CE&, CE const&, FE const&);
template GraphStatus prelu_crouton_depth<CT, FT, true>(CT&, CT const&, FT const&);
template GraphStatus prelu_crouton_scalar(CE&, CE const&, FE const&);
template GraphStatus prelu_crouton_scalar(CT&, CT const&, FE const&);

// Names repeat where implementations differ by tensor type; both GELU names also list the fallback
// for the base type. "q::PRelu.tcm" and "q::PRelu.opt.tcm" run the same function, so a change to
// it affects both.
ZP_REGISTER_OPS(
    trisk::op<"q::Elu.fp16", &fp16_elu<FE>, 0x4>, trisk::op<"q::Elu.fp16.tcm", &fp16_elu<FT>, 0x4>,
    trisk::op<"q::Elu.fp16", &fp16_elu<CE>, 0x4>, trisk::op<"q::Elu.fp16.tcm", &fp16_elu<CT>, 0x4>,
    trisk::op<"q::Gelu.fp16", &fp16_gelu<CE>, 0x4>, trisk::op<"q::Gelu.fp16.tcm", &fp16_gelu<CT>, 0x4>,
    trisk::op<"q::Gelu.fp16", &fp16_gelu_fallback<Tensor>, 0x4>,
    trisk::op<"q::Gelu.fp16.tcm", &fp16_gelu_fallback<Tensor>, 0x4>,
    trisk::op<"q::Hardsigmoid_fp16", &Hardsigmoid_fp16_impl<CE>, 0x400004>,
    trisk::op<"q::Hardsigmoid_fp16", &Hardsigmoid_fp16_impl<CT>, 0x400004>,
    trisk::op<"q::Hardsigmoid_fp16", &Hardsigmoid_fp16_impl<FE>, 0x400004>,
    trisk::op<"q::Hardsigmoid_fp16", &Hardsigmoid_fp16_impl<FT>, 0x400004>,
    trisk::op<"q::Hardswish.fp16", &hardswish_fp16<CE>, 0x4>, trisk::op<"q::Hardswish.fp16.tcm", &hardswish_fp16<CT>, 0x4>,
    trisk::op<"q::ReluMinMax.fp16", &relu_minmax_fp16<CE>, 0x4>,
    trisk::op<"q::ReluMinMax.fp16.tcm", &relu_minmax_fp16<CT>, 0x4>,
    trisk::op<"q::ReluMinMax.fp16", &relu_minmax_fp16_flat<FE>, 0x4>,
    trisk::op<"q::ReluMinMax.fp16.tcm", &relu_minmax_fp16_flat<FT>, 0x4>,
    trisk::op<"q::PRelu", &prelu_crouton_fp16_impl_glue<CE>, 0x4>,
    trisk::op<"q::PRelu.tcm", &prelu_crouton_fp16_impl_glue<CT>, 0x4>,
    trisk::op<"q::PRelu.opt.tcm", &prelu_crouton_fp16_impl_glue<CT>, 0x4>,
    trisk::op<"q::PRelu_depth_fp16", &prelu_crouton_depth<CE, FE, true>, 0x4>,
    trisk::op<"q::PRelu_depth_fp16.tcm", &prelu_crouton_depth<CT, FT, true>, 0x4>,
    trisk::op<"q::prelu_crouton_scalar.fp16", &prelu_crouton_scalar<CE>, 0x4>,
    trisk::op<"q::prelu_crouton_scalar.fp16", &prelu_crouton_scalar<CT>, 0x4>,
    trisk::op<"q::prelu_crouton_scalar.fp16.tcm", &prelu_crouton_scalar<CT>, 0x4>);

// Bfloat16 PReLU: tensor, scalar and per-depth slopes.
#include "ops/unary/prelu_bf16.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "ops/common/bf16_elementwise.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "prelu_bf16";

namespace ew = trisk::bf16_ew;
namespace walk = trisk::fp16_walk;
using trisk::ops_int::dims_of;

inline uint16_t product(uint16_t x, uint16_t a) { return ew::lane<ew::Kind::mul>{}(x, a); }

// The tensor-slope form: the product below zero (so -0 and NaNs stay).
struct below_zero {
  uint16_t operator()(uint16_t x, uint16_t a) const { return ew::widen(x) < 0.0f ? product(x, a) : x; }
};
// The scalar and depth forms: x above zero, else the product (-0 and NaNs
// take the product).
struct above_zero {
  uint16_t operator()(uint16_t x, uint16_t a) const { return ew::widen(x) > 0.0f ? x : product(x, a); }
};

template <class T>
GraphStatus prelu_tiles(T& out, T const& x, T const& alpha) {
  const auto e = dims_of(x), ea = dims_of(alpha);
  const uint32_t broadcast = e != ea ? 2u : 0u;
  // The walk is cut to the output's dims (as every walk of the engine is).
  return walk::binary_tiles_by(out, x, alpha, broadcast, walk::detail::lanes_of<below_zero>{below_zero{}});
}

template <class T>
bool block_aligned(T const& t) {
  return trisk::ops_int::CroutonGrid<T>(t).starts_at_block_origin();
}

}  // namespace

template <class T>
GraphStatus prelu_crouton_bf16_impl_glue(T& out, T const& x, T const& alpha) {
  return prelu_tiles(out, x, alpha);
}

template <class T>
GraphStatus prelu_flat_bf16_impl(T& out, T const& x, T const& alpha) {
  return prelu_tiles(out, x, alpha);
}

template <class T>
GraphStatus prelu_crouton_scalar_bf16(T& out, T const& x, PlainBFloat16Tensor const& alpha) {
  if (const int r = walk::check_blocks(out, x, "prelu_crouton_scalar.bf16"); r != 0) return r;
  if (x.blocktab_len() == 0) return 0;
  if (alpha.total_storage_elements() == 0 || walk::data_of(alpha) == nullptr) {
    OPLOG_ERROR("prelu_crouton_scalar.bf16: the slope holds no value");
    return walk::kTileRefused;
  }
  const uint16_t a = *static_cast<uint16_t const*>(walk::data_of(alpha));
  const above_zero choice;
  walk::each_block(out, x, [a, &choice](uint16_t v) { return choice(v, a); });
  return 0;
}

template <class T, class TS, bool Opt>
GraphStatus prelu_crouton_depth_bf16(T& out, T const& x, TS const& alpha) {
  // Each tensor's blocks are found through its own table and start offsets:
  // out must have x's dims and both every block.
  const auto e = dims_of(x), eo = dims_of(out);
  if (eo != e || trisk::has_null_block(out) || trisk::has_null_block(x)) {
    OPLOG_ERROR("PRelu_depth_bf16: output %ux%ux%ux%u is not the input's %ux%ux%ux%u", eo[0], eo[1], eo[2], eo[3],
                e[0], e[1], e[2], e[3]);
    return walk::kTileRefused;
  }
  if (e[0] == 0 || e[1] == 0 || e[2] == 0 || e[3] == 0) return 0;
  // The slopes through a copy padded to whole blocks of 32 channels: a short
  // alpha is never read past its end; channels beyond it take slope 0.
  const unsigned groups = (e[3] + 31) / 32;
  std::vector<uint16_t> slopes(size_t{groups} * 32, 0);
  const uint64_t held = std::min<uint64_t>(trisk::ops_int::count_of(dims_of(alpha)), alpha.total_storage_elements());
  const size_t n = static_cast<size_t>(std::min<uint64_t>(held, slopes.size()));
  if (n != 0 && walk::data_of(alpha) != nullptr) std::memcpy(slopes.data(), walk::data_of(alpha), 2 * n);
  const above_zero choice;
  // Croutons that start inside a block go element by element through their
  // own start offsets; the block walk takes both to start at a block origin.
  if (!block_aligned(x) || !block_aligned(out)) {
    long i[4];
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w)
          for (unsigned d = 0; d < e[3]; ++d) {
            i[0] = b, i[1] = h, i[2] = w, i[3] = d;
            uint16_t v;
            std::memcpy(&v, static_cast<void const*>(x.element_ptr(4, i)), 2);
            v = choice(v, slopes[d]);
            std::memcpy(static_cast<void*>(out.element_ptr(4, i)), &v, 2);
          }
    return 0;
  }
  const trisk::ops_int::CroutonGrid<T> gx(x), go(out);
  uint16_t lanes[64];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned g = 0; g < groups; ++g) {
      // Each channel's slope in both lanes of its column pair.
      for (unsigned k = 0; k < 64; ++k) lanes[k] = slopes[32 * g + k / 2];
      for (unsigned h = 0; h < e[1]; h += 8)
        for (unsigned w = 0; w < e[2]; w += 4) {
          auto const* px = static_cast<uint16_t const*>(*gx.entry(b, h, w, 32 * g));
          auto* po = static_cast<uint16_t*>(*go.entry(b, h, w, 32 * g));
          for (unsigned k = 0; k < 1024; ++k) po[k] = choice(px[k], lanes[k % 64]);
        }
    }
  return 0;
}

namespace {

using CE = BFloat16CroutonTensor;
using CT = BFloat16CroutonTensor_TCM;
using FE = PlainBFloat16Tensor;
using FT = PlainBFloat16Tensor_TCM;

}  // namespace

template GraphStatus prelu_crouton_bf16_impl_glue(CE&, CE const&, CE const&);
template GraphStatus prelu_crouton_bf16_impl_glue(CT&, CT const&, CT const&);
template GraphStatus prelu_flat_bf16_impl(FE&, FE const&, FE const&);
template GraphStatus prelu_flat_bf16_impl(FT&, FT const&, FT const&);
template GraphStatus prelu_crouton_scalar_bf16(CE&, CE const&, FE const&);
template GraphStatus prelu_crouton_scalar_bf16(CT&, CT const&, FE const&);
template GraphStatus prelu_crouton_depth_bf16<CE, FE, false>(CE&, CE const&, FE const&);
template GraphStatus prelu_crouton_depth_bf16<CT, FT, false>(CT&, CT const&, FT const&);

ZP_REGISTER_OPS(trisk::op<"q::PRelu.bf16", &prelu_crouton_bf16_impl_glue<CE>, 0x4>,
                trisk::op<"q::PRelu.bf16.tcm", &prelu_crouton_bf16_impl_glue<CT>, 0x4>,
                trisk::op<"q::PRelu.bf16", &prelu_flat_bf16_impl<FE>, 0x4>,
                trisk::op<"q::PRelu.bf16.tcm", &prelu_flat_bf16_impl<FT>, 0x4>,
                trisk::op<"q::prelu_crouton_scalar.bf16", &prelu_crouton_scalar_bf16<CE>, 0x4>,
                trisk::op<"q::prelu_crouton_scalar.bf16.tcm", &prelu_crouton_scalar_bf16<CT>, 0x4>,
                trisk::op<"q::PRelu_depth_bf16", &prelu_crouton_depth_bf16<CE, FE, false>, 0x4>,
                trisk::op<"q::PRelu_depth_bf16.tcm", &prelu_crouton_depth_bf16<CT, FT, false>, 0x4>);

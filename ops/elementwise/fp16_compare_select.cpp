// Float16 comparisons and selects.
#include "ops/elementwise/fp16_compare_select.h"

#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/op_util.h"
#include "ops/elementwise/select.h"
#include "ops/common/value_tensor.h"

namespace trisk::fp16_compare {
namespace {

// One 16-bit tile row (column pair j at halfword 64 j, channel k at 2 k, the
// odd column beside the even one) deinterleaved into the first 128 bytes of
// a 256-byte byte-tile row, column c at byte 32 c.
template <class F, class TO>
struct byte_tiles {
  F const& op;
  // The output's blocks when tiles go there directly (every block present,
  // starting at a block origin), else null.
  ops_int::CroutonGrid<TO> const* grid;
  void* place(unsigned n, unsigned h, unsigned w, unsigned d) const {
    if (grid == nullptr) return nullptr;
    return static_cast<uint8_t*>(*grid->entry(n, h, w, d)) + 32 * (w % 8);
  }
  void operator()(void* out, uint16_t const* pa, uint16_t const* pb, unsigned rows) const {
    auto* o = static_cast<uint8_t*>(out);
    for (unsigned r = 0; r < rows; ++r) {
      uint8_t res[128];
      uint16_t const* ra = pa + 128 * r;
      uint16_t const* rb = pb + 128 * r;
      for (unsigned s = 0; s < 128; ++s) res[s] = op(ra[s], rb[s]) ? 1 : 0;
      uint8_t* ro = o + 256 * r;
      for (unsigned j = 0; j < 2; ++j)
        for (unsigned k = 0; k < 32; ++k) {
          ro[32 * (2 * j) + k] = res[64 * j + 2 * k];
          ro[32 * (2 * j + 1) + k] = res[64 * j + 2 * k + 1];
        }
    }
  }
};

}  // namespace

template <class TO, class TI, class F, bool Half>
GraphStatus compare_16_impl_v(TO& out, TI const& a, TI const& b, Int32Tensor const& word) {
  const F op{};
  // The walk is cut to the output's dims: the inputs alone would let a wrong
  // graph write past it. A 1x1x1x1 input is read as a scalar whatever its
  // mask bit says (never past its one element).
  if constexpr (Half) {
    return fp16_walk::binary_by_tiles(
        out, a, b, word, [&op](uint16_t x, uint16_t y) { return uint16_t(op(x, y) ? 0x3C00 : 0); }, true);
  } else {
    const ops_int::CroutonGrid<TO> grid(out);
    const bool direct = grid.starts_at_block_origin() && !has_null_block(out);
    return fp16_walk::binary_tiles_by(out, a, b, fp16_walk::mask_bits(word),
                                      byte_tiles<F, TO>{op, direct ? &grid : nullptr});
  }
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TO, class TI, class F, bool Half>
[[gnu::used]] GraphStatus compare_16_impl(TO& out, TI const& a, TI const& b, Int32Tensor const& word) {
  return compare_16_impl_v<trisk::value_tensor_t<TO>, trisk::value_tensor_t<TI>, trisk::value_tensor_t<F>, Half>(
      out, a, b, word);
}

}  // namespace trisk::fp16_compare

namespace {

constexpr char kLogFile[] = "fp16_compare_select";

unsigned div_up(unsigned v, unsigned k) { return (v + k - 1) / k; }

}  // namespace

GraphStatus elementwise_select_mask_prep(QuantUint8Tensor& out, QuantUint8Tensor const& m) {
  using namespace trisk::ops_int;
  const dims4 dm = dims_of(m);
  const unsigned W = dm[2], D = dm[3];
  const uint64_t groups = uint64_t{div_up(W, 4)} * div_up(D, 32);
  if (!storage_covers_dims(m) || count_of(dm) < uint64_t{W} * D || !storage_covers_dims(out) ||
      count_of(dims_of(out)) < groups * 128) {
    OPLOG_ERROR("select mask prep: %llu mask groups do not fit an output of %llu bytes",
                static_cast<unsigned long long>(groups), static_cast<unsigned long long>(count_of(dims_of(out))));
    return 2;
  }
  auto const* src = static_cast<uint8_t const*>(const_cast<QuantUint8Tensor&>(m).raw_data());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  // Columns at or past W and channels at or past D have no mask bytes: they
  // are written 0 rather than read past m.
  const auto at = [&](unsigned w, unsigned c) -> uint8_t { return w < W && c < D ? src[uint64_t{w} * D + c] : 0; };
  for (unsigned w = 0; w < W; w += 4)
    for (unsigned c0 = 0; c0 < D; c0 += 32) {
      for (unsigned half = 0; half < 2; ++half)
        for (unsigned c = 0; c < 32; ++c)
          for (unsigned j = 0; j < 2; ++j) dst[64 * half + 2 * c + j] = at(w + 2 * half + j, c0 + c);
      dst += 128;
    }
  return 0;
}

template <class TX, class TM>
GraphStatus elementwise_select_constmask_constscalar(TX& out, TM const& mask, TX const& x,
                                                     PlainFloat16Tensor const& s) {
  using namespace trisk::ops_int;
  const unsigned n = x.blocktab_len();
  // The prepared mask covers one row of blocks of one batch; a mask short of
  // 128 bytes per block of x is refused rather than read past.
  const uint64_t mask_bytes = count_of(dims_of(mask));
  if (!storage_covers_dims(mask) || mask_bytes < uint64_t{n} * 128 || out.blocktab_len() < n ||
      trisk::has_null_block(x) || trisk::has_null_block(out) || !holds_depth(s, 1)) {
    OPLOG_ERROR("constmask select: a mask of %llu bytes, %u output blocks for %u blocks of x",
                static_cast<unsigned long long>(mask_bytes), out.blocktab_len(), n);
    return 2;
  }
  uint16_t sv;
  std::memcpy(&sv, element_at(s, 0, 0, 0, 0, nullptr), 2);
  auto const* mb = static_cast<uint8_t const*>(const_cast<TM&>(mask).raw_data());
  for (unsigned i = 0; i < n; ++i) {
    auto const* xb = static_cast<uint16_t const*>(*x.blocktab_at(i));
    auto* ob = static_cast<uint16_t*>(*out.blocktab_at(i));
    uint8_t const* g = mb + uint64_t{i} * 128;
    for (unsigned r = 0; r < 8; ++r)
      for (unsigned j = 0; j < 128; ++j) ob[128 * r + j] = g[j] != 0 ? xb[128 * r + j] : sv;
  }
  return 0;
}

namespace {

using namespace trisk::fp16_compare;
using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
using BE = QUint8CroutonTensor;
using BT = QUint8CroutonTensor_TCM;

}  // namespace

template GraphStatus compare_16_impl<BE, CE, Less_func, false>(BE&, CE const&, CE const&, Int32Tensor const&);
template GraphStatus elementwise_select_constmask_constscalar(CE&, QuantUint8Tensor const&, CE const&,
                                                              PlainFloat16Tensor const&);
template GraphStatus elementwise_select_constmask_constscalar(CT&, QuantUint8Tensor_TCM const&, CT const&,
                                                              PlainFloat16Tensor const&);

// The selects under a crouton condition are instantiated with the other
// 16-bit selects (select_opt.cpp).
ZP_REGISTER_OPS(
    trisk::op<"q::Equal.fp16", &compare_16_impl<BE, CE, Equal_func, false>, 0x4>,
    trisk::op<"q::Equal.fp16.tcm", &compare_16_impl<BT, CT, Equal_func, false>, 0x4>,
    trisk::op<"q::NotEqual.fp16", &compare_16_impl<BE, CE, NotEqual_func, false>, 0x4>,
    trisk::op<"q::NotEqual.fp16.tcm", &compare_16_impl<BT, CT, NotEqual_func, false>, 0x4>,
    trisk::op<"q::Less.fp16", &compare_16_impl<BE, CE, Less_func, false>, 0x4>,
    trisk::op<"q::Less.fp16.tcm", &compare_16_impl<BT, CT, Less_func, false>, 0x4>,
    trisk::op<"q::LessEqual.fp16", &compare_16_impl<BE, CE, LessEqual_func, false>, 0x4>,
    trisk::op<"q::LessEqual.fp16.tcm", &compare_16_impl<BT, CT, LessEqual_func, false>, 0x4>,
    trisk::op<"q::Greater.fp16", &compare_16_impl<BE, CE, Greater_func, false>, 0x4>,
    trisk::op<"q::Greater.fp16.tcm", &compare_16_impl<BT, CT, Greater_func, false>, 0x4>,
    trisk::op<"q::GreaterEqual.fp16", &compare_16_impl<BE, CE, GreaterEqual_func, false>, 0x4>,
    trisk::op<"q::GreaterEqual.fp16.tcm", &compare_16_impl<BT, CT, GreaterEqual_func, false>, 0x4>,
    trisk::op<"q::NotEqual.fp16", &compare_16_impl<CE, CE, NotEqualBool_func, true>, 0x4>,
    trisk::op<"q::NotEqual.fp16.tcm", &compare_16_impl<CT, CT, NotEqualBool_func, true>, 0x4>,
    trisk::op<"q::ElementwiseSelect.fp16", &elementwise_select_16_sarn<CE, BE>, 0x4>,
    trisk::op<"q::ElementwiseSelect.fp16.tcm", &elementwise_select_16_sarn<CT, BT>, 0x4>,
    trisk::op<"q::ElementwiseSelect.fp16.constmask_constscalar.mask_prep", &elementwise_select_mask_prep, 0x4>,
    trisk::op<"q::ElementwiseSelect.fp16.constmask_constscalar",
              &elementwise_select_constmask_constscalar<CE, QuantUint8Tensor>, 0x4>,
    trisk::op<"q::ElementwiseSelect.fp16.constmask_constscalar.tcm",
              &elementwise_select_constmask_constscalar<CT, QuantUint8Tensor_TCM>, 0x4>);

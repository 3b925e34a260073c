// Bfloat16 add and subtract over the shared bfloat16 engine.
#include "ops/elementwise/bf16_add.h"

#include <algorithm>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/bf16_elementwise.h"
#include "ops/common/op_util.h"

namespace {

// Adds and subtracts bfloat16 tensors by three routes into the shared engine: one kernel call over
// flat storage, a walk over crouton blocks, or a tile walk that also broadcasts. The operation is
// a compile-time Kind, so each instantiation carries just one. The flat route checks its operands
// first and hands the same arguments to the tile walk when they do not fit. The registrations at
// the end bind the bodies to DDR and VTCM tensor types.
constexpr char kLogFile[] = "bf16_add";

namespace ew = trisk::bf16_ew;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Being constexpr, the result can serve as a template argument: by_tiles<kind_of(Add)> becomes the
// add walk for true and the subtract walk for false.
constexpr ew::Kind kind_of(bool add) { return add ? ew::Kind::add : ew::Kind::sub; }

}  // namespace

// Returns 0 once the kernel has run, otherwise whatever status the tile walk gives. The broadcast
// word matters only to that fallback; the kernel takes no such argument.
template <class TO, class TA, class TB>
int elementwise_add_flat_no_broadcast_bf16_impl(TO& out, TA const& a, TB const& b, Int32Tensor const& word) {
  const dims4 da = dims_of(a), db = dims_of(b);
  if (zeltodsp_log_level() > 10) {
    using trisk::ops_int::zd;
    // The shapes are not yet known to agree here, so the larger extent per axis is logged: 1x1x1x8
    // with 1x4x4x8 prints 1x4x4x8.
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":BF16 Add (flat) execute... dims=%zdx%zdx%zdx%zd\n", kLogFile,
                 zd(std::max(da[0], db[0])), zd(std::max(da[1], db[1])), zd(std::max(da[2], db[2])),
                 zd(std::max(da[3], db[3])));
  }
  // The kernel walks all three buffers over one count: only when a, b and the
  // output have one shape and their storage; otherwise the tile walk, which
  // gives the same elements without reading or writing past any tensor.
  if (!ew::flat_kernel_fits(out, a, b)) return ew::by_tiles<ew::Kind::add>(out, a, b, word);
  // The element count of a serves all three buffers, since the check above let only equal shapes
  // through: 1x2x2x8 is one call over 32 elements.
  bf16_add_flat_kernel(ew::flat_halves(out), ew::flat_halves(a), ew::flat_halves(b),
                       static_cast<uint32_t>(trisk::ops_int::count_of(da)));
  return 0;
}

template <class T>
GraphStatus bf16_add_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& word) {
  return ew::block_walk<ew::Kind::add>(out, a, b, word);
}
// Operand order matters here, unlike in the add: the result is a - b.
template <class T>
GraphStatus bf16_sub_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& word) {
  return ew::block_walk<ew::Kind::sub>(out, a, b, word);
}

// Add appears in no parameter, so it cannot be deduced and callers must spell out all four
// template arguments.
template <class TO, class TA, class TB, bool Add>
GraphStatus elementwise_addsub_by_tiles_bf16(TO& out, TA const& a, TB const& b, Int32Tensor const& word) {
  return ew::by_tiles<kind_of(Add)>(out, a, b, word);
}

namespace {

using CE = BFloat16CroutonTensor;
using CT = BFloat16CroutonTensor_TCM;
using FE = PlainBFloat16Tensor;
using FT = PlainBFloat16Tensor_TCM;

}  // namespace

// The bodies as functions of their own, for direct callers. The tile walk
// reaches its tensors only through their shapes and tiles, so each VTCM
// placement is the DDR body over the VTCM types.
template int elementwise_add_flat_no_broadcast_bf16_impl(FE&, FE const&, FE const&, Int32Tensor const&);
template int elementwise_add_flat_no_broadcast_bf16_impl(FT&, FT const&, FT const&, Int32Tensor const&);
template GraphStatus bf16_add_no_broadcast(CE&, CE const&, CE const&, Int32Tensor const&);
template GraphStatus bf16_add_no_broadcast(CT&, CT const&, CT const&, Int32Tensor const&);
template GraphStatus bf16_sub_no_broadcast(CE&, CE const&, CE const&, Int32Tensor const&);
template GraphStatus bf16_sub_no_broadcast(CT&, CT const&, CT const&, Int32Tensor const&);
// The semicolon is part of the macro, so the uses below have none.
#define ZP_BF16_ADDSUB_WALK(TO, TA, TB, Add) \
  template GraphStatus elementwise_addsub_by_tiles_bf16<TO, TA, TB, Add>(TO&, TA const&, TB const&, Int32Tensor const&);
// Add also has two forms with a VTCM output and one DDR input; subtract has only rows whose three
// types match.
ZP_BF16_ADDSUB_WALK(FE, FE, FE, true)
ZP_BF16_ADDSUB_WALK(FT, FE, FT, true)
ZP_BF16_ADDSUB_WALK(FT, FT, FE, true)
ZP_BF16_ADDSUB_WALK(FT, FT, FT, true)
ZP_BF16_ADDSUB_WALK(CE, CE, CE, true)
ZP_BF16_ADDSUB_WALK(CT, CT, CT, true)
ZP_BF16_ADDSUB_WALK(FE, FE, FE, false)
ZP_BF16_ADDSUB_WALK(FT, FT, FT, false)
ZP_BF16_ADDSUB_WALK(CE, CE, CE, false)
ZP_BF16_ADDSUB_WALK(CT, CT, CT, false)
#undef ZP_BF16_ADDSUB_WALK

ZP_REGISTER_OPS(
    trisk::op_as<"q::Add.bf16", "Add.bf16_flat", &elementwise_add_flat_no_broadcast_bf16_impl<FE, FE, FE>, 0x4>,
    trisk::op_as<"q::Add.bf16", "Add.bf16_flat", &elementwise_add_flat_no_broadcast_bf16_impl<FT, FT, FT>, 0x4>,
    trisk::op_as<"q::Add.bf16", "Add.bf16_no_bc", &bf16_add_no_broadcast<CE>, 0x4>,
    trisk::op_as<"q::Add.bf16", "Add.bf16_no_bc", &bf16_add_no_broadcast<CT>, 0x4>,
    trisk::op_as<"q::Sub.bf16", "Sub.bf16_no_bc", &bf16_sub_no_broadcast<CE>, 0x4>,
    trisk::op_as<"q::Sub.bf16", "Sub.bf16_no_bc", &bf16_sub_no_broadcast<CT>, 0x4>,
    trisk::op<"q::Add.bf16", &elementwise_addsub_by_tiles_bf16<FE, FE, FE, true>, 0x4>,
    trisk::op<"q::Add.bf16", &elementwise_addsub_by_tiles_bf16<FT, FE, FT, true>, 0x4>,
    trisk::op<"q::Add.bf16", &elementwise_addsub_by_tiles_bf16<FT, FT, FE, true>, 0x4>,
    trisk::op<"q::Add.bf16", &elementwise_addsub_by_tiles_bf16<FT, FT, FT, true>, 0x4>,
    trisk::op<"q::Add.bf16", &elementwise_addsub_by_tiles_bf16<CE, CE, CE, true>, 0x4>,
    trisk::op<"q::Add.bf16", &elementwise_addsub_by_tiles_bf16<CT, CT, CT, true>, 0x4>,
    trisk::op<"q::Sub.bf16", &elementwise_addsub_by_tiles_bf16<FE, FE, FE, false>, 0x4>,
    trisk::op<"q::Sub.bf16", &elementwise_addsub_by_tiles_bf16<FT, FT, FT, false>, 0x4>,
    trisk::op<"q::Sub.bf16", &elementwise_addsub_by_tiles_bf16<CE, CE, CE, false>, 0x4>,
    trisk::op<"q::Sub.bf16", &elementwise_addsub_by_tiles_bf16<CT, CT, CT, false>, 0x4>);

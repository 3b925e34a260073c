// Float16 and quantized one-hot outputs from 32-bit indices: the whole
// storage (padding included) filled with the off value, then the on value
// set at each index in range; a depth-split form covers one slice of the
// one-hot dimension. And the one-hot matrix product of indices from a graph
// input with a float16 table, computed as the row gather it is.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/include/float16.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/gather_16.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

constexpr char kLogFile[] = "fp16_onehot";
using trisk::ops_int::dims4;

// Picks, at compile time, between passing stored bits through unchanged and going through scale
// and offset arithmetic.
template <class T>
constexpr bool is_f16 = std::is_same_v<typename T::element_type, Float16>;

// Never reports a failure: a tensor without a value reads as 0. For the depth that means D = 0, an
// empty range and an output left wholly at the off value; for the axis it means p = -1, which
// set_pass rejects with its warning.
float scalar_of(Tensor const& t) {
  float v = 0.0f;
  // The reset makes the result 0 whatever the failed call left in v.
  if (!trisk::ops_int::scalar_value(t, &v)) v = 0.0f;
  return v;
}

// A stored quantized or float16 element's value.
template <class T>
float stored_value(T const& t) {
  // Only the first stored element is read. The const_cast is there to call raw_data(); nothing is
  // written through it.
  typename T::element_type e;
  std::memcpy(&e, const_cast<T&>(t).raw_data(), sizeof e);
  if constexpr (is_f16<T>) {
    return static_cast<float>(e);
  } else {
    // The offset is subtracted in integers before the conversion to float, so the difference is
    // formed without rounding. Code 130 with offset 128 and scale 0.5 gives 1.0.
    return static_cast<float>(static_cast<int32_t>(e) - t.interface_offset()) * t.interface_scale();
  }
}

// The on value as float16: a generic tensor's value, a float16 element as
// stored, a quantized element dequantized by its own interface.
template <class OnOff>
uint16_t on_half(OnOff const& on) {
  // Each branch ends in float16 bits, so a quantized on value is narrowed to float16 before
  // out_code turns it into a code of the output. Detail finer than float16 is lost on the way:
  // 2049 has no float16 form, since the steps are 2 wide from 2048 up.
  if constexpr (std::is_same_v<OnOff, Tensor>) {
    return Float16(scalar_of(on)).bits();
  } else if constexpr (is_f16<OnOff>) {
    uint16_t b;
    std::memcpy(&b, const_cast<OnOff&>(on).raw_data(), 2);
    return b;
  } else {
    return Float16(stored_value(on)).bits();
  }
}

// An element of out's type for a float16 value: its bits, or the code
// z + v / step as one fused multiply-add, ties to even, saturated.
template <class Out>
typename Out::element_type out_code(Out const& out, uint16_t h) {
  using E = typename Out::element_type;
  if constexpr (is_f16<Out>) {
    return Float16::from_bits(h);
  } else {
    // With v = 1.0, a reciprocal step of 2 and offset 128 the result is 130. nearbyint follows the
    // current rounding mode, by default nearest with ties to even, so 2.5 becomes 2.
    const float v = static_cast<float>(Float16::from_bits(h));
    const float q = std::nearbyint(std::fma(v, out.interface_scale_recip(), static_cast<float>(out.interface_offset())));
    // The limits of the 8-bit and 16-bit codes are exact in float, so the comparisons below do not
    // suffer from rounding.
    constexpr float lo = static_cast<float>(std::numeric_limits<E>::min());
    constexpr float hi = static_cast<float>(std::numeric_limits<E>::max());
    // Written as a negated comparison because every comparison with NaN is false. Both limits have
    // to be tested before the cast, since converting NaN or an out-of-range float to an integer is
    // undefined behaviour.
    if (!(q >= lo)) return std::numeric_limits<E>::min();  // NaN too
    if (q > hi) return std::numeric_limits<E>::max();
    return static_cast<E>(q);
  }
}

// The off value in out's element type. A float16 or quantized off value is
// its first stored element copied bit for bit (a quantized code is not
// requantized with out's interface, unlike the on value).
template <class Out, class OnOff>
typename Out::element_type off_code([[maybe_unused]] Out const& out, OnOff const& off) {
  // A generic off value takes the same route as a generic on value: rounded to float16, then
  // converted for out by out_code.
  if constexpr (std::is_same_v<OnOff, Tensor>) {
    return out_code(out, Float16(scalar_of(off)).bits());
  } else {
    // Only the width is checked. It makes the memcpy fill e exactly while reading no more than one
    // element of off; scale and offset play no part.
    static_assert(sizeof(typename OnOff::element_type) == sizeof(typename Out::element_type));
    typename Out::element_type e;
    std::memcpy(&e, const_cast<OnOff&>(off).raw_data(), sizeof e);
    return e;
  }
}

// The parameters of step 1: axis position p, depth D, the covered positions lo..hi.
struct OnehotParams {
  int32_t p, D;
  // Both ends are inclusive, and hi < lo means that no index is covered. They are 64-bit so that
  // lo + D - 1 cannot overflow for 32-bit operands.
  int64_t lo, hi;
};

// Reads the scalar operands once for the checks and the set pass, which must agree on the same p
// and range. Without a depth offset the range starts at 0. With offset 32 and depth 32 it is
// 32..63, and index 40 lands at position 8 of the slice.
OnehotParams params_of(Tensor const& depth, Tensor const& axis, Tensor const* depth_offset) {
  OnehotParams r{};
  // The sum amounts to axis - 1: axis 1 gives position 0, axis 4 gives position 3, and axis 0
  // gives -1, which is not a valid position.
  const float v = (scalar_of(axis) + 3.0f) + (-4.0f);
  r.p = trisk::ops_int::truncated_int(v);
  r.D = trisk::ops_int::truncated_int(scalar_of(depth));
  r.lo = depth_offset != nullptr ? trisk::ops_int::truncated_int(scalar_of(*depth_offset)) : 0;
  r.hi = r.lo + r.D - 1;
  return r;
}

// Where the on values go: the output's extents cover the one-hot dimension
// (D) and the index extents in their order, checked before anything is
// written.
bool extents_cover(Tensor const& out, OnehotParams const& q, dims4 const& id) {
  // These are the cases in which set_pass never calls put: an invalid axis, an empty depth range,
  // or no indices to read. The output's extents then do not matter and the op still fills it with
  // the off value. The product is widened so that it does not wrap at 32 bits.
  if (q.p < 0 || q.p > 3 || q.D <= 0 || uint64_t{id[1]} * id[2] * id[3] == 0 || id[0] == 0) return true;
  // Indices of 2x3x4 with D = 10 need an output of 2x10x3x4 for p = 1 and of 2x3x4x10 for p = 3.
  // The index batch id[0] does not appear because only the first batch is used.
  const dims4 need = trisk::ops_int::insert_at(static_cast<unsigned>(q.p), id[1], id[2], id[3],
                                               static_cast<unsigned>(q.D));
  const dims4 have = trisk::ops_int::dims_of(out);
  if (trisk::ops_int::covers(have, need)) return true;
  OPLOG_ERROR("onehot output %ux%ux%ux%u cannot hold %ux%ux%ux%u", have[0], have[1], have[2], have[3], need[0], need[1],
              need[2], need[3]);
  return false;
}

// Must pass before set_pass, which reads through a raw pointer without bounds checks. Only the
// first batch is counted, at 4 bytes an index: extents 1x2x3x4 need 96 bytes.
template <class Idx>
bool indices_readable(Idx const& indices, dims4 const& id) {
  if (id[0] == 0 || uint64_t{id[1]} * id[2] * id[3] * 4 <= indices.total_storage_bytes()) return true;
  OPLOG_ERROR("onehot indices %ux%ux%u beyond their storage", id[1], id[2], id[3]);
  return false;
}

// The set pass over the first batch of indices; `put(b, h, w, d)` writes the
// on value. False after the invalid-axis warning.
template <class Idx, class Put>
void set_pass(Idx const& indices, dims4 const& id, OnehotParams const& q, Put&& put) {
  // The callers have already filled the output with the off value and checked both the index
  // storage and the output's extents; the loops here rely on that and test neither again.
  if (id[0] == 0) return;
  auto const* x0 = static_cast<int32_t const*>(const_cast<Idx&>(indices).raw_data());
  for (unsigned i1 = 0; i1 < id[1]; ++i1)
    for (unsigned i2 = 0; i2 < id[2]; ++i2)
      for (unsigned i3 = 0; i3 < id[3]; ++i3) {
        // Indices lie row by row: in 2x3x4, position (1, 2, 3) is element (1 * 3 + 2) * 4 + 3 =
        // 23. The value passes through float, which is exact up to 2^24 in magnitude; 16777217 is
        // taken as 16777216.
        const int32_t x =
            trisk::ops_int::truncated_int(static_cast<float>(x0[(uint64_t{i1} * id[2] + i2) * id[3] + i3]));
        // An index of -1 sets nothing even if the range would include it. Other indices outside
        // lo..hi are skipped without an error, so their positions keep the off value; negative
        // indices do not count from the end.
        if (x == -1 || x > q.hi || x < q.lo) continue;
        // The range test above leaves a value in 0..D-1, which extents_cover has matched against
        // the output.
        const unsigned v = static_cast<unsigned>(x - q.lo);
        // Tested after the range check, so the warning appears only if some index would have been
        // set, and once at most. p is the same for all indices, so nothing has been written by
        // then; the output stays at the off value and the op still succeeds.
        if (q.p < 0 || q.p > 3) {
          OPLOG_WARN("Invalid axis, setting all values to off_value");
          return;
        }
        // With p = 3, index position (1, 2, 3) and v = 5 give the output coordinate (1, 2, 3, 5).
        const dims4 c = trisk::ops_int::insert_at(static_cast<unsigned>(q.p), i1, i2, i3, v);
        put(c[0], c[1], c[2], c[3]);
      }
}

// For outputs in one contiguous buffer. All checks come before the first write, so a refused call
// returns 2 with the output untouched. The fill must precede the set pass, or it would erase the
// on values.
template <class Out, class OnOff, class Idx>
GraphStatus onehot_flat(Out& out, Idx const& indices, Tensor const& depth, Tensor const& axis, OnOff const& on,
                        OnOff const& off, Tensor const* depth_offset) {
  using E = typename Out::element_type;
  const OnehotParams q = params_of(depth, axis, depth_offset);
  const dims4 id = trisk::ops_int::dims_of(indices);
  if (!indices_readable(indices, id) || !extents_cover(out, q, id)) return 2;
  auto const* s = out.shape_ptr();
  // Counted from max_dims, so that the fill below reaches the padding as well as the logical
  // extents.
  const uint64_t n = uint64_t{s->max_dims[0]} * s->max_dims[1] * s->max_dims[2] * s->max_dims[3];
  if (n * sizeof(E) > out.total_storage_bytes() || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("onehot output of %llu elements beyond its storage", static_cast<unsigned long long>(n));
    return 2;
  }
  // Both codes are worked out once, up front; the loops then only store them.
  const E off_e = off_code(out, off), on_e = out_code(out, on_half(on));
  E* data = static_cast<E*>(out.raw_data());
  std::fill_n(data, n, off_e);
  const dims4 e = trisk::ops_int::dims_of(out);
  set_pass(indices, id, q, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    // Offsets step by the logical extents in e. In a 2x3x4x5 output, (1, 2, 3, 4) is element ((1 *
    // 3 + 2) * 4 + 3) * 5 + 4 = 119, the last one.
    data[((uint64_t{b} * e[1] + h) * e[2] + w) * e[3] + d] = on_e;
  });
  return 0;
}

// The block-table counterpart of onehot_flat, with the same order: check, fill, set. Elements are
// written as raw float16 bits, so no conversion to an output code takes place.
template <class Out, class Idx>
GraphStatus onehot_crouton(Out& out, Idx const& indices, Tensor const& depth, Tensor const& axis, Tensor const& on,
                           Tensor const& off, Tensor const* depth_offset) {
  const OnehotParams q = params_of(depth, axis, depth_offset);
  const dims4 id = trisk::ops_int::dims_of(indices);
  if (!indices_readable(indices, id) || !extents_cover(out, q, id)) return 2;
  const trisk::ops_int::CroutonGrid<Out> g(out);
  const dims4 e = trisk::ops_int::dims_of(out);
  for (unsigned i = 0; i < 4; ++i) {
    // Extent plus front padding must fit the padded extent in each dimension, otherwise the set
    // pass could step outside the block table. Null blocks are refused because the fill writes
    // through every table entry.
    if (uint64_t{e[i]} + g.pad[i] > g.max_dims[i] || has_null_block(out)) {
      OPLOG_ERROR("onehot crouton output without blocks for its extents");
      return 2;
    }
  }
  const uint16_t off_h = Float16(scalar_of(off)).bits(), on_h = on_half(on);
  const uint64_t blocks = uint64_t{g.max_dims[0]} * g.per_batch;
  // A block is 8 rows by 4 columns by 32 channels, 1024 elements of 2 bytes. Whole blocks are
  // filled, so padding gets the off value too.
  for (uint64_t k = 0; k < blocks; ++k) std::fill_n(static_cast<uint16_t*>(g.table[k]), 1024, off_h);
  set_pass(indices, id, q, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    // The position inside a block counts from the padded origin, while entry() is handed the
    // coordinates without padding.
    const unsigned hp = h + g.pad[1], wp = w + g.pad[2], dp = d + g.pad[3];
    auto* blk = static_cast<uint16_t*>(*g.entry(b, h, w, d));
    // Columns are stored in pairs, the two neighbours side by side for each channel. With hp = 9,
    // wp = 7 and dp = 35 the element is 1 * 128 + 1 * 64 + 3 * 2 + 1 = 199. The largest possible
    // value is 896 + 64 + 62 + 1 = 1023, the block's last element.
    blk[(hp % 8) * 128 + (wp % 4 / 2) * 64 + (dp % 32) * 2 + (wp % 2)] = on_h;
  });
  return 0;
}

}  // namespace

// The null depth offset makes the covered range 0..depth-1.
template <class Out>
GraphStatus onehot_crouton_impl(Out& out, Int32Tensor_TCM const& indices, Tensor const& depth, Tensor const& axis,
                                Tensor const& on_value, Tensor const& off_value) {
  return onehot_crouton(out, indices, depth, axis, on_value, off_value, nullptr);
}

// On and off share one type, which selects the conversions in on_half and off_code: generic
// tensors go by value, typed ones by their stored element.
template <class Out, class OnOff, class Idx>
GraphStatus onehot_plain_impl(Out& out, Idx const& indices, Tensor const& depth, Tensor const& axis,
                              OnOff const& on_value, OnOff const& off_value) {
  return onehot_flat(out, indices, depth, axis, on_value, off_value, nullptr);
}

// Here depth is the size of this slice and depth_offset the first index it covers. Of two slices
// with depth 32 and offsets 0 and 32, index 40 sets position 8 in the second and leaves the first
// at the off value.
template <class Out>
GraphStatus onehot_dsplit_crouton_impl(Out& out, Int32Tensor_TCM const& indices, Tensor const& depth,
                                       Tensor const& axis, Tensor const& on_value, Tensor const& off_value,
                                       Tensor const& depth_offset) {
  return onehot_crouton(out, indices, depth, axis, on_value, off_value, &depth_offset);
}

// On and off are generic tensors here, so both are converted for out by value, unlike the typed
// pairs of onehot_plain_impl.
template <class Out>
GraphStatus onehot_dsplit_plain_impl(Out& out, Int32Tensor_TCM const& indices, Tensor const& depth, Tensor const& axis,
                                     Tensor const& on_value, Tensor const& off_value, Tensor const& depth_offset) {
  return onehot_flat(out, indices, depth, axis, on_value, off_value, &depth_offset);
}

namespace {

inline constexpr trisk::ops_int::RowGatherKind kOneHotMatMul{kLogFile, "InputOneHotMatMul", 255};

}  // namespace

template <class I>
GraphStatus InputOneHotMatMul(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor const& table,
                              TensorShape<4> const& index_sel, TensorShape<4> const& count, Zunt::gX graph) {
  return trisk::ops_int::input_gather_2d<PlainFloat16Tensor_TCM, PlainFloat16Tensor, I>(kOneHotMatMul, out, table,
                                                                                        index_sel, count, graph);
}

// The same gather with a scratch tensor from the caller, whose type matches the memory the op
// allots for it.
template <class I, class TScratch>
GraphStatus InputOneHotMatMulScratch(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor const& table,
                                     TensorShape<4> const& index_sel, TensorShape<4> const& count, TScratch& scratch,
                                     Zunt::gX graph) {
  return trisk::ops_int::input_gather_2d_scratch<PlainFloat16Tensor_TCM, PlainFloat16Tensor, I>(
      kOneHotMatMul, out, table, index_sel, count, scratch, graph);
}

// The instances the registrations below name, also for direct callers.
template GraphStatus onehot_crouton_impl<F16CroutonTensor>(F16CroutonTensor&, Int32Tensor_TCM const&, Tensor const&,
                                                           Tensor const&, Tensor const&, Tensor const&);
template GraphStatus onehot_dsplit_crouton_impl<F16CroutonTensor>(F16CroutonTensor&, Int32Tensor_TCM const&,
                                                                  Tensor const&, Tensor const&, Tensor const&,
                                                                  Tensor const&, Tensor const&);
template GraphStatus onehot_dsplit_plain_impl<PlainFloat16Tensor_TCM>(PlainFloat16Tensor_TCM&, Int32Tensor_TCM const&,
                                                                      Tensor const&, Tensor const&, Tensor const&,
                                                                      Tensor const&, Tensor const&);
// V stands for both the on and the off tensor; its memory may differ from that of the output O.
#define ZP_ONEHOT_PLAIN(O, V, I) \
  template GraphStatus onehot_plain_impl<O, V, I>(O&, I const&, Tensor const&, Tensor const&, V const&, V const&);
ZP_ONEHOT_PLAIN(PlainFloat16Tensor_TCM, Tensor, Int32Tensor_TCM)
ZP_ONEHOT_PLAIN(QuantUint8Tensor, QuantUint8Tensor, Int32Tensor_TCM)
ZP_ONEHOT_PLAIN(QuantUint8Tensor, QuantUint8Tensor, Int32Tensor)
ZP_ONEHOT_PLAIN(QuantUint16Tensor_TCM, QuantUint16Tensor, Int32Tensor_TCM)
ZP_ONEHOT_PLAIN(QuantUint16Tensor_TCM, QuantUint16Tensor, Int32Tensor)
ZP_ONEHOT_PLAIN(QuantInt16Tensor_TCM, QuantInt16Tensor, Int32Tensor_TCM)
ZP_ONEHOT_PLAIN(QuantInt16Tensor_TCM, QuantInt16Tensor, Int32Tensor)
ZP_ONEHOT_PLAIN(PlainFloat16Tensor_TCM, PlainFloat16Tensor, Int32Tensor_TCM)
ZP_ONEHOT_PLAIN(QuantUint16Tensor, QuantUint16Tensor, Int32Tensor_TCM)
ZP_ONEHOT_PLAIN(QuantUint16Tensor, QuantUint16Tensor, Int32Tensor)
ZP_ONEHOT_PLAIN(QuantInt16Tensor, QuantInt16Tensor, Int32Tensor_TCM)
ZP_ONEHOT_PLAIN(QuantInt16Tensor, QuantInt16Tensor, Int32Tensor)
ZP_ONEHOT_PLAIN(PlainFloat16Tensor, PlainFloat16Tensor, Int32Tensor_TCM)
#undef ZP_ONEHOT_PLAIN
template GraphStatus InputOneHotMatMul<Int32Tensor>(PlainFloat16Tensor_TCM&, PlainFloat16Tensor const&,
                                                    TensorShape<4> const&, TensorShape<4> const&, Zunt::gX);
template GraphStatus InputOneHotMatMul<PlainFloatTensor>(PlainFloat16Tensor_TCM&, PlainFloat16Tensor const&,
                                                         TensorShape<4> const&, TensorShape<4> const&, Zunt::gX);
template GraphStatus InputOneHotMatMulScratch<Int32Tensor, Int32Tensor_TCM>(PlainFloat16Tensor_TCM&,
                                                                            PlainFloat16Tensor const&,
                                                                            TensorShape<4> const&,
                                                                            TensorShape<4> const&, Int32Tensor_TCM&,
                                                                            Zunt::gX);
template GraphStatus InputOneHotMatMulScratch<PlainFloatTensor, PlainFloatTensor_TCM>(
    PlainFloat16Tensor_TCM&, PlainFloat16Tensor const&, TensorShape<4> const&, TensorShape<4> const&,
    PlainFloatTensor_TCM&, Zunt::gX);

namespace {

using S4 = TensorShape<4>;
using CeD = F16CroutonTensor;
using FeT = PlainFloat16Tensor_TCM;
using Fe = PlainFloat16Tensor;
using U8 = QuantUint8Tensor;
using U16 = QuantUint16Tensor;
using U16T = QuantUint16Tensor_TCM;
using I16 = QuantInt16Tensor;
using I16T = QuantInt16Tensor_TCM;
using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;
using Fp = PlainFloatTensor;
using FpT = PlainFloatTensor_TCM;

// Only reorders the arguments: op functions list their outputs first and the scratch counts as
// one, while the gather takes it after its inputs.
template <class I, class TScratch>
GraphStatus matmul_scratch_op(FeT& out, TScratch& scratch, Fe const& table, S4 const& index_sel, S4 const& count,
                              Zunt::gX graph) {
  return InputOneHotMatMulScratch<I, TScratch>(out, table, index_sel, count, scratch, graph);
}

using trisk::op;
constexpr uint32_t kFlags = 0x4;
// For the matrix products only. The one-hots store through pointers and are complete when they
// return, so they use kFlags.
constexpr uint32_t kQueued = 0x20;  // returns with its row copies queued

// Gives each instance as a constant function pointer that can serve as a template argument. The
// many registrations under one name below differ in their tensor types.
template <class Out, class OnOff, class Idx>
constexpr auto plain = &onehot_plain_impl<Out, OnOff, Idx>;

using oh01 = op<"q::Onehot.fp16.tcm", &onehot_crouton_impl<CeD>, kFlags>;
using oh02 = op<"q::Onehot.fp16.tcm", plain<FeT, Tensor, I32T>, kFlags>;
using oh03 = op<"q::Onehot.non.tcm.opt", plain<U8, U8, I32T>, kFlags>;
using oh04 = op<"q::Onehot.non.tcm.opt", plain<U8, U8, I32>, kFlags>;
using oh05 = op<"q::Onehot.non.tcm.opt", plain<U16T, U16, I32T>, kFlags>;
using oh06 = op<"q::Onehot.non.tcm.opt", plain<U16T, U16, I32>, kFlags>;
using oh07 = op<"q::Onehot.non.tcm.opt", plain<I16T, I16, I32T>, kFlags>;
using oh08 = op<"q::Onehot.non.tcm.opt", plain<I16T, I16, I32>, kFlags>;
using oh09 = op<"q::Onehot.non.tcm.opt", plain<FeT, Fe, I32T>, kFlags>;
using oh10 = op<"q::Onehot.non.tcm.opt", plain<U16, U16, I32T>, kFlags>;
using oh11 = op<"q::Onehot.non.tcm.opt", plain<U16, U16, I32>, kFlags>;
using oh12 = op<"q::Onehot.non.tcm.opt", plain<I16, I16, I32T>, kFlags>;
using oh13 = op<"q::Onehot.non.tcm.opt", plain<I16, I16, I32>, kFlags>;
using oh14 = op<"q::Onehot.non.tcm.opt", plain<Fe, Fe, I32T>, kFlags>;
using oh15 = op<"q::Onehot.fp16.dsplit.tcm", &onehot_dsplit_crouton_impl<CeD>, kFlags>;
using oh16 = op<"q::Onehot.fp16.dsplit.tcm", &onehot_dsplit_plain_impl<FeT>, kFlags>;

using mm1 = op<"q::InputOneHotMatMul", &InputOneHotMatMul<I32>, kQueued>;
using mm2 = op<"q::*InputOneHotMatMul", &InputOneHotMatMul<I32>, kQueued>;
using mm3 = op<"q::InputOneHotMatMulFloat", &InputOneHotMatMul<Fp>, kQueued>;
using mm4 = op<"q::*InputOneHotMatMulFloat", &InputOneHotMatMul<Fp>, kQueued>;
using mm5 = op<"q::*InputOneHotMatMul", &matmul_scratch_op<I32, I32T>, kQueued>;
using mm6 = op<"q::*InputOneHotMatMulFloat", &matmul_scratch_op<Fp, FpT>, kQueued>;

// The output comes first, then the inputs in argument order with equal neighbours folded: depth
// and axis make t*2, on and off make fB*2. In the next line on and off are generic as well, so all
// four fold into t*4.
static_assert(oh03::signature.view() == "Onehot.non.tcm.opt@fB.Fi.t*2.fB*2");
static_assert(oh02::signature.view() == "Onehot.fp16.tcm@Fe.Fi.t*4");

}  // namespace

ZP_REGISTER_OPS(oh01, oh02, oh03, oh04, oh05, oh06, oh07, oh08, oh09, oh10, oh11, oh12, oh13, oh14, oh15, oh16, mm1, mm2,
                mm3, mm4, mm5, mm6);

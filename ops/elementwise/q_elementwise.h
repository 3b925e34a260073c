#pragma once
// The quantized two-input arithmetic: the run-time folding of flat add and
// subtract into the fixed-point parameters of the flat kernels, the tile
// walker that serves every layout mix and broadcast, and the add/subtract
// execute functions with their block-kernel fast paths.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

namespace trisk {

// out = weighted sum (or difference) of a and b, all flat 8-bit quantized
// tensors: ka = (step_a wa) / step_out, kb likewise (through the output's
// stored reciprocal step). Returns 0 when the output was computed; 1 when
// the scale is too large for the fixed-point form (warning line 84, the
// output left as it was) or an input holds fewer elements than the output.
int q_addsub_flat_u8(Tensor& out, Tensor const& a, Tensor const& b, bool subtract, float wa, float wb);
// The same for flat unsigned 16-bit tensors. Returns 1 (output untouched)
// when the larger ratio reaches 16384, where no shift of 0 or more serves, or
// an input holds fewer elements than the output.
int q_addsub_flat_u16(Tensor& out, Tensor const& a, Tensor const& b, bool subtract, float wa, float wb);

// ---- the parameter record ----

// The record of an elementwise op: the raw bytes of its Int32 parameter
// tensor. Fields beyond the storage read as 0.
class EwiseRecord {
 public:
  explicit EwiseRecord(Int32Tensor const& p);
  uint16_t flags() const { return u16(2); }
  uint16_t u16(unsigned off) const { return static_cast<uint16_t>(byte(off) | byte(off + 1) << 8); }
  int16_t i16(unsigned off) const { return static_cast<int16_t>(u16(off)); }
  int32_t i32(unsigned off) const { return static_cast<int32_t>(u16(off) | uint32_t{u16(off + 2)} << 16); }
  uint8_t byte(unsigned off) const { return off < size_ ? data_[off] : 0; }
  unsigned size() const { return size_; }

 private:
  uint8_t const* data_ = nullptr;
  unsigned size_ = 0;
};

// ---- the tile walker ----

namespace ewise_detail {

// The depth coordinate a tile read of t takes for data channel d: croutons
// address tiles by their padded depth.
template <class T>
int tile_depth(T const& t, int d) {
  if constexpr (T::layout::is_indirect) {
    return d + static_cast<int>(t.shape_ptr()->pad[3]);
  } else {
    return d;
  }
}
template <class T>
int depth_pad(T const& t) {
  if constexpr (T::layout::is_indirect) {
    return static_cast<int>(t.shape_ptr()->pad[3]);
  } else {
    return 0;
  }
}

}  // namespace ewise_detail

// Walks the output in 2,048-byte tiles (8 rows, 8 or 4 columns, 32 channels)
// and applies f(out tile, first tile, second tile, vectors) to the first
// `vectors` 128-byte vectors of each; flags bits 0 and 1 broadcast the first
// and second input. The output's dims become the per-dimension maximum of
// the inputs'. Croutons address tiles by padded depth: the walk goes over the
// output's depth chunks and reads each input at the same data channels.
template <class Out, class In1, class In2, class F>
int elementwise_tile_walk_v(Out& out, In1 const& in1, In2 const& in2, unsigned flags, F const& f) {
  using ops_int::dims4;
  const dims4 ea = ops_int::dims_of(in1), eb = ops_int::dims_of(in2);
  unsigned want[4];
  for (unsigned i = 0; i < 4; ++i) want[i] = ea[i] > eb[i] ? ea[i] : eb[i];
  out.set_dims(want);
  // Layout tensors keep the dims they were made with; the walk covers those.
  const dims4 e = ops_int::dims_of(out);
  const unsigned fa = (flags & 1u) ? 0x80u : 0u, fb = (flags & 2u) ? 0x80u : 0u;
  if (e[1] == 0) return 0;
  const unsigned rows = e[1] > 7 ? 0u : e[1];
  const unsigned nvec = e[1] > 7 ? 16u : 2u * e[1];
  constexpr unsigned cols = Out::element_size == 2 ? 4u : 8u;
  const bool in_place = (out.tile_support_bits() & 0x20u) != 0;
  alignas(128) uint8_t buf_a[2048], buf_b[2048], buf_o[2048];
  std::memset(buf_a, 0, sizeof buf_a);
  std::memset(buf_b, 0, sizeof buf_b);
  std::memset(buf_o, 0, sizeof buf_o);
  const int pad_o = ewise_detail::depth_pad(out);
  const int d_first = pad_o / 32 * 32, d_end = pad_o + static_cast<int>(e[3]);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; h += 8)
      for (unsigned w = 0; w < e[2]; w += cols)
        for (int d = d_first; d < d_end; d += 32) {
          const int hi = static_cast<int>(h), wi = static_cast<int>(w), data_d = d - pad_o;
          void const* ta = in1.read_tile(rows | fa, buf_a, b, hi, wi, ewise_detail::tile_depth(in1, data_d));
          void const* tb = in2.read_tile(rows | fb, buf_b, b, hi, wi, ewise_detail::tile_depth(in2, data_d));
          void* to = in_place ? out.read_tile(rows | 0x100u, buf_o, b, hi, wi, d) : buf_o;
          f(static_cast<uint8_t*>(to), static_cast<uint8_t const*>(ta), static_cast<uint8_t const*>(tb), nvec);
          if (to == buf_o) out.write_tile(rows, buf_o, b, hi, wi, d);
        }
  return 0;
}
template <class Out, class In1, class In2, class F>
int elementwise_tile_walk(Out& out, In1 const& in1, In2 const& in2, unsigned flags, F const& f) {
  return elementwise_tile_walk_v(as_value(out), as_value(in1), as_value(in2), flags, f);
}

// The mixed-precision walker: 8-bit inputs, a 16-bit output. Width groups of
// 4 columns; an even group reads both 8-bit tiles (8 columns), the odd group
// after it takes their second halves. f(out tile, first, second, half, rows)
// converts one group.
template <class Out, class In1, class In2, class F>
int elementwise_tile_walk_mp_v(Out& out, In1 const& in1, In2 const& in2, unsigned flags, F const& f) {
  using ops_int::dims4;
  const dims4 ea = ops_int::dims_of(in1), eb = ops_int::dims_of(in2);
  unsigned want[4];
  for (unsigned i = 0; i < 4; ++i) want[i] = ea[i] > eb[i] ? ea[i] : eb[i];
  out.set_dims(want);
  const dims4 e = ops_int::dims_of(out);
  const unsigned fa = (flags & 1u) ? 0x80u : 0u, fb = (flags & 2u) ? 0x80u : 0u;
  if (e[1] == 0 || e[0] == 0) return 0;
  const unsigned rows = e[1] > 7 ? 0u : e[1];
  const unsigned nrows = e[1] > 7 ? 8u : e[1];
  const bool in_place = (out.tile_support_bits() & 0x20u) != 0;
  alignas(128) uint8_t buf_a[2048], buf_b[2048], buf_o[2048];
  std::memset(buf_a, 0, sizeof buf_a);
  std::memset(buf_b, 0, sizeof buf_b);
  std::memset(buf_o, 0, sizeof buf_o);
  const int pad_o = ewise_detail::depth_pad(out);
  const int d_first = pad_o / 32 * 32, d_end = pad_o + static_cast<int>(e[3]);
  const unsigned groups = e[2] < 4 ? 1u : (e[2] + 3) / 4;
  void const* ta = buf_a;
  void const* tb = buf_b;
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; h += 8)
      for (int d = d_first; d < d_end; d += 32)
        for (unsigned g = 0; g < groups; ++g) {
          const int hi = static_cast<int>(h), data_d = d - pad_o;
          if (g % 2 == 0) {
            const int w8 = static_cast<int>(4 * g);
            ta = in1.read_tile(rows | fa, buf_a, b, hi, w8, ewise_detail::tile_depth(in1, data_d));
            tb = in2.read_tile(rows | fb, buf_b, b, hi, w8, ewise_detail::tile_depth(in2, data_d));
          }
          const int w = static_cast<int>(4 * g);
          void* to = in_place ? out.read_tile(rows | 0x100u, buf_o, b, hi, w, d) : buf_o;
          f(static_cast<uint8_t*>(to), static_cast<uint8_t const*>(ta), static_cast<uint8_t const*>(tb), g % 2, nrows);
          if (to == buf_o) out.write_tile(rows, buf_o, b, hi, w, d);
        }
  return 0;
}
template <class Out, class In1, class In2, class F>
int elementwise_tile_walk_mp(Out& out, In1 const& in1, In2 const& in2, unsigned flags, F const& f) {
  return elementwise_tile_walk_mp_v(as_value(out), as_value(in1), as_value(in2), flags, f);
}

// The mixed-precision product: x = K + a b - a zb - b za modulo 2^16, read as
// signed 16-bit (it is (a - za)(b - zb) while that product fits the lane),
// y = x M (M unsigned 16-bit), z = floor((y + B) / 2), out = rshift(z, shift)
// saturated to 16 bits unsigned.
struct MulTileMP {
  int64_t m, bias;
  int32_t za, zb, k;
  uint32_t shift;
  explicit MulTileMP(EwiseRecord const& r);
  uint16_t operator()(uint8_t a, uint8_t b) const;
  // One 4-column group of 8-bit tiles (half 0: columns 0-3, 1: columns 4-7)
  // into a 16-bit tile in the 16-bit block order, `rows` rows.
  void operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned half, unsigned rows) const;
};

// 8-bit croutons into a 16-bit crouton without broadcasting.
template <class Out, class In1, class In2>
int elementwise_mul_mp_crouton_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);

// ---- add and subtract ----

// The per-vector arithmetic of add and subtract over tiles, from the record:
// 8-bit split multipliers, unsigned 16-bit with the subtract mask, signed
// 16-bit with per-lane multipliers and no offset term.
struct AddSubTileU8 {
  int32_t ma, mb, bias, shift;
  explicit AddSubTileU8(EwiseRecord const& r);
  void operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const;
};
struct AddSubTileU16 {
  int32_t ma, mb, bias, shift;
  uint32_t mask;
  explicit AddSubTileU16(EwiseRecord const& r);
  void operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const;
};
struct AddSubTileS16 {
  int32_t ma[2], mb[2], shift;
  explicit AddSubTileS16(EwiseRecord const& r);
  void operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const;
};

// The per-vector arithmetic of multiply: 8-bit Q15 (rounding in the
// multiply when the shift is 0 or less), unsigned 16-bit Q31 with the final
// shift of 3, signed 16-bit rounded Q31 with M signed.
struct MulTileU8 {
  int32_t m, k, bias, shift;
  uint32_t pair;  // zb in the low byte, za in the high byte, duplicated
  explicit MulTileU8(EwiseRecord const& r);
  void operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const;
};
struct MulTileU16 {
  int32_t m, k, bias;
  uint32_t za, zb;
  explicit MulTileU16(EwiseRecord const& r);
  void operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const;
};
struct MulTileS16 {
  int32_t m;
  explicit MulTileS16(EwiseRecord const& r);
  void operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const;
};

// The per-vector arithmetic of minimum and maximum: 8-bit requantizes both
// inputs to the output's scale and compares the codes; unsigned 16-bit
// compares in a common scale (a tie takes the second input) and requantizes
// the winner.
struct MinMaxTileU8 {
  struct Side {
    int32_t m, s, c, mq, b;
    uint8_t code(uint8_t v) const;
  } one, two;
  bool minimum;
  explicit MinMaxTileU8(EwiseRecord const& r);
  // From bytes 6 to 22 of a record (the flat loop's local copy).
  explicit MinMaxTileU8(uint8_t const (&f)[17]);
  uint8_t operator()(uint8_t a, uint8_t b) const {
    const uint8_t x = one.code(a), y = two.code(b);
    return minimum ? (y < x ? y : x) : (y > x ? y : x);
  }
  void operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const;
};
struct MinMaxTileU16 {
  int32_t ma, ba, mb, bb, ka, kb, kc;
  explicit MinMaxTileU16(EwiseRecord const& r);
  uint16_t operator()(uint16_t a, uint16_t b) const;
  void operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const;
};

namespace ewise_detail {

inline constexpr char kLogFile[] = "q_elementwise";

// The record of an add/subtract op: the fields the paths read (the flat
// paths the subtract byte at 4, the unsigned 16-bit forms up to the shift at
// 18, the signed 16-bit form its multipliers up to byte 24).
// (Multiply: the 8-bit record ends with the shift at 16, the 16-bit ones with
// the bias at 20 or M at 8.)
template <int EwiseOper, class T>
constexpr unsigned kRecordBytes = [] {
  using E = typename T::element_type;
  if constexpr (EwiseOper == 3) {
    return std::is_same_v<E, uint8_t> ? 18u : std::is_same_v<E, uint16_t> ? 24u : 12u;
  } else if constexpr (EwiseOper == 4) {
    return std::is_same_v<E, uint8_t> ? 23u : 32u;
  } else {
    return std::is_same_v<E, int16_t> ? 24u : 20u;
  }
}();

template <int EwiseOper, class Out>
bool record_fits(EwiseRecord const& r) {
  if (r.size() >= kRecordBytes<EwiseOper, Out>) return true;
  OPLOG_ERROR("parameter record of %u bytes, %u needed", r.size(), kRecordBytes<EwiseOper, Out>);
  return false;
}

template <int EwiseOper, class Out, class In1, class In2>
int tile_walk(Out& out, In1 const& in1, In2 const& in2, EwiseRecord const& r) {
  using E = typename Out::element_type;
  if constexpr (EwiseOper == 3) {
    if constexpr (std::is_same_v<E, uint8_t>) {
      return elementwise_tile_walk(out, in1, in2, r.flags(), MulTileU8(r));
    } else if constexpr (std::is_same_v<E, uint16_t>) {
      return elementwise_tile_walk(out, in1, in2, r.flags(), MulTileU16(r));
    } else {
      static_assert(std::is_same_v<E, int16_t>);
      return elementwise_tile_walk(out, in1, in2, r.flags(), MulTileS16(r));
    }
  } else if constexpr (EwiseOper == 4) {
    if constexpr (std::is_same_v<E, uint8_t>) {
      return elementwise_tile_walk(out, in1, in2, r.flags(), MinMaxTileU8(r));
    } else {
      static_assert(std::is_same_v<E, uint16_t>);
      return elementwise_tile_walk(out, in1, in2, r.flags(), MinMaxTileU16(r));
    }
  } else {
    static_assert(EwiseOper == 1);
    if constexpr (std::is_same_v<E, uint8_t>) {
      return elementwise_tile_walk(out, in1, in2, r.flags(), AddSubTileU8(r));
    } else if constexpr (std::is_same_v<E, uint16_t>) {
      return elementwise_tile_walk(out, in1, in2, r.flags(), AddSubTileU16(r));
    } else {
      static_assert(std::is_same_v<E, int16_t>);
      return elementwise_tile_walk(out, in1, in2, r.flags(), AddSubTileS16(r));
    }
  }
}

}  // namespace ewise_detail

// The walker's execute body; EwiseOper 1 is add and subtract, 3 multiply, 4
// minimum and maximum.
template <int EwiseOper, class Out, class In1, class In2>
int elementwise_tile_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params) {
  const EwiseRecord r(params);
  if constexpr (EwiseOper == 3 && Out::element_size == 2 && In1::element_size == 1) {
    static_assert(In2::element_size == 1);
    if (r.size() < 24) {
      using ewise_detail::kLogFile;
      OPLOG_ERROR("parameter record of %u bytes, 24 needed", r.size());
      return -1;
    }
    return elementwise_tile_walk_mp(out, in1, in2, r.flags(), MulTileMP(r));
  } else {
    if (!ewise_detail::record_fits<EwiseOper, Out>(r)) return -1;
    return ewise_detail::tile_walk<EwiseOper>(out, in1, in2, r);
  }
}

// Flat tensors: add/subtract the walker under a broadcast flag, else the
// run-time folding; multiply the flat kernels (row-vector runs, and with
// Revised the per-position scalar), else the walker.
template <int EwiseOper, class Out, class In1, class In2, int Revised = 0>
int elementwise_flat_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);
template <int EwiseOper, class Out, class In1, class In2, int Revised = 0>
int elementwise_flat_impl_sarn(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);

// ---- multiply ----

// Crouton multiply: same shape, or a depth vector against a full operand (16-bit
// also a b x h x w x 1 second input); other broadcasts take the walker.
template <class Out, class In1, class In2>
int elementwise_mul_crouton_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);
// 8-bit crouton times a b x h x w x 1 crouton, its channel-0 values along depth.
template <class Out, class In1, class In2>
int elementwise_mul_crouton_impl_special_bhw1(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);
// Unsigned 16-bit crouton times a flat scalar.
template <class Out, class In1, class In2>
int elementwise_mul_crouton_bconst_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);
// Unsigned 16-bit crouton times a flat b x h x w x 1 tensor stretched along depth.
template <class Out, class In1, class In2>
int mul_op_bcast_d_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);
// The signed 16-bit reference: floor(a b M / 2^31) with M unsigned, over the
// inputs' per-dimension maximum.
template <int EwiseOper, class Out, class In1, class In2>
int elementwise_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);

// Crouton add/subtract with the depth-vector kernels (and, 16-bit, the
// same-shape kernel; Revised: the outer-product broadcast), else the walker.
template <class Out, class In1, class In2, bool Revised>
int elementwise_add_crouton_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);
// 8-bit crouton plus a flat per-depth vector.
template <class Out, class In1, class In2>
int elementwise_addflat_crouton_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);
// Unsigned 16-bit crouton plus a flat scalar.
template <class Out, class In1, class In2>
int elementwise_add_crouton_bconst_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params);

}  // namespace trisk

// Registers "q::sync_zero" through the plug-in interface (at load); 0 or 4.
uint32_t q_elementwise_mp_register_ops();

// ScatterElements: the 16-bit vector scatter into the output (a copy of the
// data unless they share storage) and the requantizing narrowings of 32-bit
// accumulators. Indices come at run time: -1 and values outside the axis
// are skipped, and every offset is confined to the output's storage.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/vector_scatter.h"
#include "ops/common/element_move.h"
#include "ops/common/fast_u32_div.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"
#include "ops/common/q31_multiplier.h"
#include "ops/gather/scatter_reductions.h"
#include "kernels/include/multiplier_word.h"

namespace {

constexpr char kLogFile[] = "scatter_elements";

using trisk::as_value;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

template <class T>
void const* data_of(T const& t) {
  return const_cast<T&>(t).raw_data();
}

// Coordinates of consecutive index positions by the indices' dims (depth
// fastest; the batch runs on past the extent, as positions of the storage
// do), and the output element of a position with its axis coordinate
// replaced, at full width.
struct PositionWalk {
  dims4 ei;
  uint64_t c[4] = {0, 0, 0, 0};
  int64_t s[4];
  int64_t lin = 0;  // the output element of the position's own coordinates
  PositionWalk(dims4 const& in, dims4 const& out) : ei(in) {
    s[3] = 1;
    s[2] = out[3];
    s[1] = int64_t{out[2]} * out[3];
    s[0] = int64_t{out[1]} * out[2] * out[3];
  }
  uint64_t target(unsigned a, uint32_t v) const {
    return static_cast<uint64_t>(lin + (int64_t{v} - static_cast<int64_t>(c[a])) * s[a]);
  }
  void next() {
    lin += s[3];
    if (++c[3] < ei[3]) return;
    lin += s[2] - static_cast<int64_t>(c[3]) * s[3];
    c[3] = 0;
    if (++c[2] < ei[2]) return;
    lin += s[1] - static_cast<int64_t>(c[2]) * s[2];
    c[2] = 0;
    if (++c[1] < ei[1]) return;
    lin += s[0] - static_cast<int64_t>(c[1]) * s[1];
    c[1] = 0;
    ++c[0];
  }
};

// The byte offsets of a block of index positions [i0, i0 + step): -1 and
// values outside the axis give no lane; targets past 32 bits neither.
// The walk continues from the previous block's last position.
template <class F>
void target_lanes(int32_t const* idx, uint64_t i0, uint64_t n, unsigned step, PositionWalk& walk, dims4 const& eo,
                  unsigned a, unsigned es, F&& lane) {
  for (uint64_t i = i0; i < n && i - i0 < step; ++i, walk.next()) {
    const int32_t v = idx[i];
    if (v < 0 || static_cast<uint32_t>(v) >= eo[a]) continue;
    const uint64_t byte = es * walk.target(a, static_cast<uint32_t>(v));
    if (byte <= 0xFFFFFFFFu) lane(i, static_cast<uint32_t>(byte));
  }
}

// The reciprocal dividers of D, W D and H W D that the vector forms' walk
// rests on, built for their lines only: a divisor of 0 (an empty index
// tensor) or past 31 bits gets the divider's error line, and the walk goes on.
inline void divider_lines(dims4 const& ei) {
  (void)trisk::ops_int::FastU32Div(ei[3]);
  (void)trisk::ops_int::FastU32Div(uint64_t{ei[2]} * ei[3]);
  (void)trisk::ops_int::FastU32Div(uint64_t{ei[1]} * ei[2] * ei[3]);
}

// Every target of the n index positions in order, elements of es bytes.
template <class TIdx, class TOut, class F>
void each_target(TIdx const& indices, TOut const& out, uint64_t n, int32_t a, unsigned es, F&& lane) {
  const dims4 ei = dims_of(indices), eo = dims_of(out);
  divider_lines(ei);
  PositionWalk walk(ei, eo);
  target_lanes(static_cast<int32_t const*>(data_of(indices)), 0, n, UINT32_MAX, walk, eo, static_cast<unsigned>(a), es,
               lane);
}

// The vector forms: the targets in blocks of Step lanes, each block's offsets
// and values (value_of of the position) handed to scatter.
template <unsigned Step, class V, class TIdx, class TOut, class Val, class Scatter>
void scatter_blocks(TIdx const& indices, TOut const& out, uint64_t n, int32_t a, Val&& value_of, Scatter&& scatter) {
  const dims4 ei = dims_of(indices), eo = dims_of(out);
  divider_lines(ei);
  PositionWalk walk(ei, eo);
  auto const* idx = static_cast<int32_t const*>(data_of(indices));
  uint32_t offs[Step];
  V vals[Step];
  for (uint64_t i0 = 0; i0 < n; i0 += Step) {
    int32_t lanes = 0;
    target_lanes(idx, i0, n, Step, walk, eo, static_cast<unsigned>(a), sizeof(V), [&](uint64_t i, uint32_t byte) {
      offs[lanes] = byte;
      vals[lanes++] = value_of(i);
    });
    scatter(offs, vals, lanes);
  }
}

// When the data must cover the output: the 16-bit scatter reads it unless the
// output is its storage, the others whenever the output is not empty.
enum class DataRead { unless_shared, unless_empty };

// The operands of a scatter: axis 0 to 3, the data and the updates there for
// the output and the index positions.
template <class TOut, class TData, class TIdx, class TUpd>
bool scatter_operands(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                      Int32Tensor const& axis_t, DataRead read, int32_t* axis, uint64_t* n) {
  auto const* ax = static_cast<int32_t const*>(data_of(axis_t));
  if (ax == nullptr || axis_t.total_storage_elements() < 1 || ax[0] < 0 || ax[0] > 3) {
    OPLOG_ERROR("scatter axis is not 0 to 3");
    return false;
  }
  *axis = ax[0];
  // Positions of the indices' storage, their coordinates by the indices' dims.
  *n = trisk::ops_int::count_of(dims_of(indices)) == 0 ? 0 : indices.total_storage_elements();
  const uint64_t region = out.total_storage_bytes();
  void const* src = data_of(data);
  const bool reads = read == DataRead::unless_shared ? out.raw_data() != src : region != 0;
  if (out.raw_data() == nullptr || region > 0xFFFFFFFFu ||
      (reads && (src == nullptr || data.total_storage_bytes() < region)) ||
      (*n != 0 && (data_of(indices) == nullptr || data_of(updates) == nullptr ||
                   updates.total_storage_elements() < *n))) {
    OPLOG_ERROR("scatter operands without the storage for %llu updates into %llu bytes",
                static_cast<unsigned long long>(*n), static_cast<unsigned long long>(region));
    return false;
  }
  return true;
}

// The data copied into the output; onto itself the copy changes nothing and
// is left out. False when the transfer fails.
template <class TOut, class TData>
bool copy_data(TOut& out, TData const& data) {
  void* o = out.raw_data();
  void const* src = data_of(data);
  const uint64_t region = out.total_storage_bytes();
  if (o == src || region == 0) return true;
  trisk::OverlappedDMABase dma;
  dma.enqueue_memcpy(o, src, static_cast<uint32_t>(region));
  return dma.wait_all() == 0;
}

// Whether the code input holds the value k.
inline bool code_is(Int32Tensor const& code_t, int32_t k) {
  auto const* code = static_cast<int32_t const*>(data_of(code_t));
  return code != nullptr && code_t.total_storage_elements() >= 1 && code[0] == k;
}

// The n elements of the input's dims, there in the input and in the output.
template <class TOut, class TIn>
bool element_operands(TOut& out, TIn const& in, uint64_t* n) {
  *n = trisk::ops_int::count_of(dims_of(in));
  if (*n > out.total_storage_elements() || *n > in.total_storage_elements() ||
      (*n != 0 && (data_of(in) == nullptr || out.raw_data() == nullptr))) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), *n);
    return false;
  }
  return true;
}

}  // namespace

// Flag 0 and 1 compute offsets at full width alike (the 16-bit factors of
// the plain form agree with them below 65,536 elements a batch).
// The bodies take the memory-class-free tensor types (one body for DDR and
// VTCM operands alike); the registered functions forward to them.
template <int Wide, class TOut, class TData, class TUpd, class TIdx>
int scatterelements_opt_v(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                          Int32Tensor const& axis_t) {
  static_assert(TOut::element_size == 2 && TData::element_size == 2 && TUpd::element_size == 2);
  int32_t a = 0;
  uint64_t n = 0;
  if (!scatter_operands(out, data, indices, updates, axis_t, DataRead::unless_shared, &a, &n)) return -1;
  if (!copy_data(out, data)) return -1;
  void* o = out.raw_data();
  const uint32_t region = static_cast<uint32_t>(out.total_storage_bytes());
  auto const* upd = static_cast<uint16_t const*>(data_of(updates));
  scatter_blocks<64, uint16_t>(
      indices, out, n, a, [&](uint64_t i) { return upd[i]; },
      [&](uint32_t const* offs, uint16_t const* vals, int32_t lanes) { vscatter_h(o, region, offs, vals, lanes); });
  vscatter_release(o);
  return 0;
}

template <class TOut, class TData, class TUpd, class TIdx, int Wide>
int scatterelements_opt_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                             Int32Tensor const& axis_t, Int32Tensor const&) {
  return scatterelements_opt_v<Wide>(as_value(out), as_value(data), as_value(indices), as_value(updates), axis_t);
}

namespace {

template <class TOut, class TIn, bool RoundHalfUp>
int requant_32(TOut& out, TIn const& in) {
  using E = typename TOut::element_type;
  uint64_t n = 0;
  if (!element_operands(out, in, &n)) return -1;
  auto const* x = static_cast<int32_t const*>(data_of(in));
  E* y = static_cast<E*>(out.raw_data());
  // ratio = s_in / s_out as a shift s and a 31-bit multiplier q.
  const trisk::ops_int::Q31Multiplier r =
      trisk::ops_int::q31_encode(in.interface_scale() * out.interface_scale_recip());
  const int64_t z = out.interface_offset();
  constexpr int64_t hi = sizeof(E) == 1 ? 255 : 65535;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t s = r.s < 32 ? static_cast<int32_t>(static_cast<uint32_t>(x[i]) << r.s) : 0;
    const int64_t p = int64_t{s} * r.q;
    const int64_t q = RoundHalfUp ? (p + (int64_t{1} << 30)) >> 31 : p >> 31;
    const int64_t v = std::clamp<int64_t>(q + z, INT32_MIN, INT32_MAX);
    y[i] = static_cast<E>(std::clamp<int64_t>(v, 0, hi));
  }
  return 0;
}

}  // namespace

template <class TOut, class TIn, int Wide>
int scatterelements_requant_32_to_16_impl(TOut& out, TIn const& in) {
  return requant_32<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>, true>(out, in);
}

template <class TOut, class TIn, int Wide>
int scatterelements_requant_32_to_8_impl(TOut& out, TIn const& in) {
  return requant_32<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>, false>(out, in);
}


// ---- the reference scatter and the width conversions ----

namespace {

// Element (b, h, w, d) of a tensor as a real value and back, in the
// tensor's own encoding: requantized 8/16-bit codes (ties to even,
// saturated), 32-bit quantized codes rounded without a range of their own
// (saturated at the ends of 32 bits), float16 by nearest even, Int32 through
// single precision, anything else through the value interface.
template <class T>
float read_real(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  if constexpr (std::is_same_v<T, Tensor>) {
    trisk::InterfaceRef r;
    return r.read_float(trisk::ops_int::element_at(t, b, h, w, d, &r));
  } else {
    long i[4] = {long(b), long(h), long(w), long(d)};
    const auto q = *t.element_ptr(4, i);
    if constexpr (T::is_quantized) {
      if constexpr (T::element_size == 4) {
        return (static_cast<float>(q) - static_cast<float>(t.interface_offset())) * t.interface_scale();
      } else {
        return static_cast<float>(static_cast<int32_t>(q) - t.interface_offset()) * t.interface_scale();
      }
    } else {
      return static_cast<float>(q);
    }
  }
}

template <class T>
void write_real(T& t, unsigned b, unsigned h, unsigned w, unsigned d, float v) {
  if constexpr (std::is_same_v<T, Tensor>) {
    trisk::InterfaceRef r;
    r.write_float(trisk::ops_int::element_at(t, b, h, w, d, &r), v);
  } else {
    long i[4] = {long(b), long(h), long(w), long(d)};
    using E = typename T::element_type;
    if constexpr (T::is_quantized && T::element_size == 4) {
      // A NaN stores -1, as the value interface writes it (this copy stored 0).
      *t.element_ptr(4, i) =
          trisk::ops_int::quantize_code<int32_t>(v, t.interface_scale_recip(), float(t.interface_offset()));
    } else if constexpr (T::is_quantized) {
      trisk::ops_int::store_real(t, b, h, w, d, v);
    } else if constexpr (std::is_same_v<E, int32_t>) {
      *t.element_ptr(4, i) = trisk::round_sat_i32(v);  // the plain interface's store: a NaN gives -1
    } else {
      *t.element_ptr(4, i) = E(v);
    }
  }
}

template <class A>
bool axis_of(A const& t, int32_t* a) {
  if (!trisk::ops_int::holds_depth(t, 1)) return false;
  if constexpr (std::is_same_v<A, Tensor>) {
    const float f = read_real(t, 0, 0, 0, 0);
    *a = f >= 0.0f && f < 4.0f ? static_cast<int32_t>(f) : -1;
  } else {
    *a = *static_cast<int32_t const*>(data_of(t));
  }
  return true;
}

}  // namespace

template <class Red, class T, class I, class A>
int scatter_element_ref_v(T& out, T const& data, I const& indices, T const& updates, A const& axis_t) {
  int32_t a = -1;
  if (!axis_of(axis_t, &a) || a < 0 || a > 3) {
    OPLOG_ERROR("scatter axis is not 0 to 3");
    return -1;
  }
  const dims4 eo = dims_of(out), ed = dims_of(data), ei = dims_of(indices), eu = dims_of(updates);
  // The copy keeps the data's coordinates; every update has its index.
  if (!trisk::ops_int::covers(eo, ed) || !trisk::ops_int::covers(ei, eu) || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(data) || !trisk::ops_int::storage_covers_dims(indices) ||
      !trisk::ops_int::storage_covers_dims(updates)) {
    ZP_OPINT_SMALL_OUTPUT(eo, ed);
    return -1;
  }
  trisk::ops_int::for_each_element(ed, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    write_real(out, b, h, w, d, read_real(data, b, h, w, d));
  });
  const Red red;
  trisk::ops_int::for_each_element(eu, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    const float iv = read_real(indices, b, h, w, d);
    if (iv == -1.0f) return;
    // Outside the axis (or no number): no element, as -1.
    if (!(iv >= 0.0f && iv < static_cast<float>(eo[a]))) return;
    unsigned t[4] = {b, h, w, d};
    t[a] = static_cast<unsigned>(iv);
    if (t[0] >= eo[0] || t[1] >= eo[1] || t[2] >= eo[2] || t[3] >= eo[3]) return;
    const float r = red(read_real(out, t[0], t[1], t[2], t[3]), read_real(updates, b, h, w, d));
    write_real(out, t[0], t[1], t[2], t[3], r);
  });
  return 0;
}

template <class T, class I, class A, class Red>
int scatter_element_ref_impl(T& out, T const& data, I const& indices, T const& updates, A const& axis_t, A const&) {
  return scatter_element_ref_v<Red>(as_value(out), as_value(data), as_value(indices), as_value(updates),
                                    as_value(axis_t));
}

namespace {

// Each element narrowed or widened bit for bit.
template <class TOut, class TIn>
int width_convert(TOut& out, TIn const& in) {
  using EO = typename TOut::element_type;
  using EI = typename TIn::element_type;
  uint64_t n = 0;
  if (!element_operands(out, in, &n)) return -1;
  auto const* x = static_cast<EI const*>(data_of(in));
  EO* y = static_cast<EO*>(out.raw_data());
  using UI = std::make_unsigned_t<EI>;
  using UO = std::make_unsigned_t<EO>;
  for (uint64_t i = 0; i < n; ++i) y[i] = static_cast<EO>(static_cast<UO>(static_cast<UI>(x[i])));
  return 0;
}

}  // namespace

template <class TOut, class TIn>
int scatterelements_pack_impl(TOut& out, TIn const& in) {
  return width_convert(as_value(out), as_value(in));
}
template <class TOut, class TIn>
int scatterelements_unpack_impl(TOut& out, TIn const& in) {
  return width_convert(as_value(out), as_value(in));
}
template <class TOut, class TIn>
int scatterelements_unpack_16_to_32_impl(TOut& out, TIn const& in) {
  return width_convert(as_value(out), as_value(in));
}

// Offset-free accumulators: out = data - z, then every update minus the
// data's zero offset added at its target.
template <int Wide, class TOut, class TData, class TIdx, class TUpd>
int scatterelements_opt_q32_v(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                              Int32Tensor const& axis_t) {
  int32_t a = 0;
  uint64_t n = 0;
  if (!scatter_operands(out, data, indices, updates, axis_t, DataRead::unless_empty, &a, &n)) return -1;
  auto* o = static_cast<int32_t*>(out.raw_data());
  auto const* d = static_cast<int32_t const*>(data_of(data));
  auto const* u = static_cast<int32_t const*>(data_of(updates));
  const uint32_t z = static_cast<uint32_t>(data.interface_offset());
  for (uint64_t i = 0; i < out.total_storage_elements(); ++i)
    o[i] = static_cast<int32_t>(static_cast<uint32_t>(d[i]) - z);
  const uint32_t region = static_cast<uint32_t>(out.total_storage_bytes());
  scatter_blocks<32, uint32_t>(
      indices, out, n, a, [&](uint64_t i) { return static_cast<uint32_t>(u[i]) - z; },
      [&](uint32_t const* offs, uint32_t const* vals, int32_t lanes) { vscatter_add_w(o, region, offs, vals, lanes); });
  vscatter_release(o);
  return 0;
}

// Int32: the data copied, then each update assigned (code other than 1) or
// added (code 1) at its target.
template <class TOut, class TData, class TIdx, class TUpd, int Wide>
int scatterelements_opt_q32_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                 Int32Tensor const& axis_t, Int32Tensor const&) {
  return scatterelements_opt_q32_v<Wide>(as_value(out), as_value(data), as_value(indices), as_value(updates),
                                         axis_t);
}

template <int Wide, class TOut, class TData, class TIdx, class TUpd>
int scatterelements_opt_i32_v(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                              Int32Tensor const& axis_t, Int32Tensor const& code_t) {
  int32_t a = 0;
  uint64_t n = 0;
  if (!scatter_operands(out, data, indices, updates, axis_t, DataRead::unless_empty, &a, &n)) return -1;
  if (!copy_data(out, data)) return -1;
  void* o = out.raw_data();
  const uint32_t region = static_cast<uint32_t>(out.total_storage_bytes());
  const bool add = code_is(code_t, 1);
  auto const* u = static_cast<uint32_t const*>(data_of(updates));
  scatter_blocks<32, uint32_t>(
      indices, out, n, a, [&](uint64_t i) { return u[i]; },
      [&](uint32_t const* offs, uint32_t const* vals, int32_t lanes) {
        if (add) {
          vscatter_add_w(o, region, offs, vals, lanes);
        } else {
          vscatter_w(o, region, offs, vals, lanes);
        }
      });
  vscatter_release(o);
  return 0;
}

template <class TOut, class TData, class TIdx, class TUpd, int Wide>
int scatterelements_opt_i32_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                 Int32Tensor const& axis_t, Int32Tensor const& code_t) {
  return scatterelements_opt_i32_v<Wide>(as_value(out), as_value(data), as_value(indices), as_value(updates),
                                         axis_t, code_t);
}

namespace {

// A ratio of steps as the Q15 requantizer's shifts and multiplier.
struct Q15 {
  uint32_t ls, rs;
  int64_t m;
  int32_t z_in, z_out;
  uint16_t operator()(uint16_t q) const {
    const uint32_t d = static_cast<uint32_t>(q) - static_cast<uint32_t>(z_in);
    const int32_t v = ls < 32 ? static_cast<int32_t>(d << ls) : 0;
    int64_t p = std::clamp<int64_t>((int64_t{v} * m) >> 15, INT32_MIN, INT32_MAX);
    p = rs < 32 ? p >> rs : (p < 0 ? -1 : 0);
    return static_cast<uint16_t>(std::clamp<int64_t>(p + z_out, 0, 65535));
  }
};

Q15 q15_of(float ratio, int32_t z_in, int32_t z_out) {
  const trisk::MultiplierShifts s = trisk::multiplier_shifts(ratio, 1, 111);
  return {static_cast<uint32_t>(s.l), static_cast<uint32_t>(s.r), s.m, z_in, z_out};
}

}  // namespace

// The 16-bit maximum: the data requantized into the output, then at each
// target the larger of its value and the requantized update. Positions are
// taken in order, which folds several updates of one target as the slices do.
template <class TOut, class TScratch, class TData, class TUpd, class TIdx, int Wide>
int scatterelements_opt_scratch_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                     Int32Tensor const& axis_t, Int32Tensor const&, TScratch&) {
  int32_t a = 0;
  uint64_t n = 0;
  if (!scatter_operands(out, data, indices, updates, axis_t, DataRead::unless_empty, &a, &n)) return -1;
  const float so = out.interface_scale_recip();
  const Q15 from_data = q15_of(data.interface_scale() * so, data.interface_offset(), out.interface_offset());
  const Q15 from_upd = q15_of(updates.interface_scale() * so, updates.interface_offset(), out.interface_offset());
  auto* o = static_cast<uint16_t*>(out.raw_data());
  auto const* d = static_cast<uint16_t const*>(data_of(data));
  auto const* u = static_cast<uint16_t const*>(data_of(updates));
  for (uint64_t i = 0; i < out.total_storage_elements(); ++i) o[i] = from_data(d[i]);
  const uint32_t region = static_cast<uint32_t>(out.total_storage_bytes());
  each_target(indices, out, n, a, 2, [&](uint64_t i, uint32_t byte) {
    if (byte > region || region - byte < 2) return;
    uint16_t& t = o[byte / 2];
    t = std::max(t, from_upd(u[i]));
  });
  vscatter_release(o);
  return 0;
}

// Int32 maximum (or, with code 2, product modulo 2^32) at each target after
// the data's copy.
template <class TOut, class TScratch, class TData, class TIdx, class TUpd, int Wide>
int scatterelements_opt_i32_max_scratch_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                             Int32Tensor const& axis_t, Int32Tensor const& code_t, TScratch&) {
  int32_t a = 0;
  uint64_t n = 0;
  if (!scatter_operands(out, data, indices, updates, axis_t, DataRead::unless_empty, &a, &n)) return -1;
  if (!copy_data(out, data)) return -1;
  auto* o = static_cast<uint8_t*>(out.raw_data());
  const uint64_t region = out.total_storage_bytes();
  const bool mul = code_is(code_t, 2);
  auto const* u = static_cast<int32_t const*>(data_of(updates));
  each_target(indices, out, n, a, 4, [&](uint64_t i, uint32_t byte) {
    if (byte > region || region - byte < 4) return;
    int32_t t;
    std::memcpy(&t, o + byte, 4);
    t = mul ? static_cast<int32_t>(static_cast<uint32_t>(t) * static_cast<uint32_t>(u[i])) : std::max(t, u[i]);
    std::memcpy(o + byte, &t, 4);
  });
  vscatter_release(o);
  return 0;
}

namespace {

// The scratch forms list their scratch output second.
template <class TOut, class TScratch, class TData, class TIdx, class TUpd, int W>
int opt_scratch_op(TOut& out, TScratch& scratch, TData const& data, TIdx const& idx, TUpd const& upd,
                   Int32Tensor const& axis, Int32Tensor const& code) {
  using trisk::value_tensor_t;
  return scatterelements_opt_scratch_impl<value_tensor_t<TOut>, value_tensor_t<TScratch>, value_tensor_t<TData>,
                                          value_tensor_t<TUpd>, value_tensor_t<TIdx>, W>(
      out, data, idx, upd, axis, code, scratch);
}
template <class TOut, class TScratch, class TData, class TIdx, class TUpd, int W>
int i32_scratch_op(TOut& out, TScratch& scratch, TData const& data, TIdx const& idx, TUpd const& upd,
                   Int32Tensor const& axis, Int32Tensor const& code) {
  using trisk::value_tensor_t;
  return scatterelements_opt_i32_max_scratch_impl<value_tensor_t<TOut>, value_tensor_t<TScratch>,
                                                  value_tensor_t<TData>, value_tensor_t<TIdx>,
                                                  value_tensor_t<TUpd>, W>(out, data, idx, upd, axis, code,
                                                                                scratch);
}

}  // namespace

template int scatter_element_ref_impl<QuantUint16Tensor, Int32Tensor, Int32Tensor, scatter_update<float>>(
    QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&, QuantUint16Tensor const&, Int32Tensor const&,
    Int32Tensor const&);
template int scatter_element_ref_impl<Int32Tensor, Int32Tensor, Int32Tensor, scatter_update<float>>(
    Int32Tensor&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template int scatter_element_ref_impl<Int32Tensor, Int32Tensor, Int32Tensor, scatter_add_reduction<float>>(
    Int32Tensor&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template int scatter_element_ref_impl<Int32Tensor, Int32Tensor, Int32Tensor, scatter_mul_reduction<float>>(
    Int32Tensor&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template int scatter_element_ref_impl<Int32Tensor, Int32Tensor, Int32Tensor, scatter_max_reduction<float>>(
    Int32Tensor&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template int scatter_element_ref_impl<Tensor, Tensor, Tensor, scatter_max_reduction<float>>(
    Tensor&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);
template int scatterelements_pack_impl(QuantUint8Tensor&, QuantUint16Tensor const&);
template int scatterelements_opt_scratch_impl<QuantUint16Tensor, Int32Tensor, QuantUint16Tensor, QuantUint16Tensor,
                                              Int32Tensor, 0>(QuantUint16Tensor&, QuantUint16Tensor const&,
                                                              Int32Tensor const&, QuantUint16Tensor const&,
                                                              Int32Tensor const&, Int32Tensor const&, Int32Tensor&);
template int scatterelements_opt_scratch_impl<QuantUint16Tensor, Int32Tensor, QuantUint16Tensor, QuantUint16Tensor,
                                              Int32Tensor, 1>(QuantUint16Tensor&, QuantUint16Tensor const&,
                                                              Int32Tensor const&, QuantUint16Tensor const&,
                                                              Int32Tensor const&, Int32Tensor const&, Int32Tensor&);
template int scatterelements_opt_i32_max_scratch_impl<Int32Tensor, Int32Tensor, Int32Tensor, Int32Tensor, Int32Tensor,
                                                      1>(Int32Tensor&, Int32Tensor const&, Int32Tensor const&,
                                                         Int32Tensor const&, Int32Tensor const&, Int32Tensor const&,
                                                         Int32Tensor&);
template int scatterelements_opt_q32_impl<QuantInt32Tensor, QuantInt32Tensor, Int32Tensor, QuantInt32Tensor, 0>(
    QuantInt32Tensor&, QuantInt32Tensor const&, Int32Tensor const&, QuantInt32Tensor const&, Int32Tensor const&,
    Int32Tensor const&);
template int scatterelements_opt_i32_impl<Int32Tensor, Int32Tensor, Int32Tensor, Int32Tensor, 1>(
    Int32Tensor&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template int scatterelements_unpack_16_to_32_impl(QuantInt32Tensor&, QuantUint16Tensor const&);
template int scatterelements_opt_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor, 0>(
    QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&, QuantUint16Tensor const&, Int32Tensor const&,
    Int32Tensor const&);
template int scatterelements_opt_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor, 1>(
    QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&, QuantUint16Tensor const&, Int32Tensor const&,
    Int32Tensor const&);
template int scatterelements_requant_32_to_16_impl<QuantUint16Tensor, QuantInt32Tensor, 0>(QuantUint16Tensor&,
                                                                                           QuantInt32Tensor const&);
template int scatterelements_requant_32_to_16_impl<QuantUint16Tensor, QuantInt32Tensor, 1>(QuantUint16Tensor&,
                                                                                           QuantInt32Tensor const&);
template int scatterelements_requant_32_to_8_impl<QuantUint8Tensor, QuantInt32Tensor, 0>(QuantUint8Tensor&,
                                                                                         QuantInt32Tensor const&);
template int scatterelements_requant_32_to_8_impl<QuantUint8Tensor, QuantInt32Tensor, 1>(QuantUint8Tensor&,
                                                                                         QuantInt32Tensor const&);

namespace {

// The plain member of a pair with a "^010" twin carries the twin mark.
template <trisk::fixed_string Op, trisk::fixed_string Impl, auto F, uint32_t Flags, bool Twin>
using reg = trisk::op_impl<Op, Impl, trisk::op_class_for_t<F, Flags>, nullptr, Twin>;

template <class T, class I, int W>
constexpr auto opt = &scatterelements_opt_impl<T, T, T, I, W>;
template <class T>
constexpr uint32_t opt_flags = T::memclass == MemoryClass::TCM ? 0x400004u : 0x4u;

// The DDR data forms of ".invariant". "q::ScatterElements_opt" names this
// instance only with a VTCM output (the forms whose tags were lost, below):
// its all-DDR text is no entry of the op table. The VTCM ones keep
// "q::ScatterElements_opt".
template <class T>
using ddr = std::tuple<
    reg<"q::ScatterElements_opt.invariant", "", opt<T, Int32Tensor, 0>, 0x4, true>,
    reg<"q::ScatterElements_opt.invariant^010", "", opt<T, Int32Tensor, 1>, 0x4, false>>;

template <class T, class I>
using tcm0 = reg<"q::ScatterElements_opt", "", opt<T, I, 0>, opt_flags<T>, true>;
template <class T, class I>
using tcm1 = reg<"q::ScatterElements_opt", "ScatterElements_opt^010", opt<T, I, 1>, opt_flags<T>, false>;

using U16 = QuantUint16Tensor;
using U16T = QuantUint16Tensor_TCM;
using F16 = PlainFloat16Tensor;
using F16T = PlainFloat16Tensor_TCM;

template <class O, class I>
using r16 = reg<"q::ScatterElements.32to16", "", &scatterelements_requant_32_to_16_impl<O, I, 0>, 0x4, true>;
template <class O, class I>
using r16w = reg<"q::ScatterElements.32to16^010", "", &scatterelements_requant_32_to_16_impl<O, I, 1>, 0x4, false>;
template <class O, class I>
using r8 = reg<"q::ScatterElements.32to8", "", &scatterelements_requant_32_to_8_impl<O, I, 0>, 0x4, true>;
template <class O, class I>
using r8w = reg<"q::ScatterElements.32to8^010", "", &scatterelements_requant_32_to_8_impl<O, I, 1>, 0x4, false>;


template <class T, class I, class Red>
constexpr auto sref = &scatter_element_ref_impl<T, I, std::conditional_t<std::is_same_v<I, Tensor>, Tensor, Int32Tensor>, Red>;
template <trisk::fixed_string Op, auto F>
using ref = reg<Op, "", F, 0x0, false>;
using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;
using Upd = scatter_update<float>;
using Add = scatter_add_reduction<float>;
using Mul = scatter_mul_reduction<float>;
using Max = scatter_max_reduction<float>;
template <trisk::fixed_string Op, auto F>
using conv = reg<Op, "", F, 0x4, false>;

}  // namespace

ZP_REGISTER_OPS(std::tuple_element_t<0, ddr<U16>>, std::tuple_element_t<1, ddr<U16>>,
                tcm0<U16T, Int32Tensor>,
                tcm1<U16T, Int32Tensor>, tcm0<U16T, Int32Tensor_TCM>, tcm1<U16T, Int32Tensor_TCM>,
                std::tuple_element_t<0, ddr<F16>>, std::tuple_element_t<1, ddr<F16>>,
                tcm0<F16T, Int32Tensor>,
                tcm1<F16T, Int32Tensor>, tcm0<F16T, Int32Tensor_TCM>, tcm1<F16T, Int32Tensor_TCM>,
                r16<U16, QuantInt32Tensor>, r16<U16T, QuantInt32Tensor_TCM>, r16w<U16, QuantInt32Tensor>,
                r16w<U16T, QuantInt32Tensor_TCM>, r8<QuantUint8Tensor, QuantInt32Tensor>,
                r8<QuantUint8Tensor_TCM, QuantInt32Tensor_TCM>, r8w<QuantUint8Tensor, QuantInt32Tensor>,
                r8w<QuantUint8Tensor_TCM, QuantInt32Tensor_TCM>);

ZP_REGISTER_OPS(
    ref<"q::ScatterElements", sref<U16, I32, Upd>>, ref<"q::ScatterElements", sref<U16T, I32, Upd>>,
    ref<"q::ScatterElements", sref<U16T, I32T, Upd>>, ref<"q::ScatterElements_add", sref<U16, I32, Add>>,
    ref<"q::ScatterElements_mul", sref<U16, I32, Mul>>, ref<"q::ScatterElements_max", sref<U16, I32, Max>>,
    ref<"q::ScatterElements_max", sref<U16T, I32T, Max>>, ref<"q::ScatterElements", sref<QuantUint8Tensor, I32, Upd>>,
    ref<"q::ScatterElements", sref<QuantUint8Tensor_TCM, I32T, Upd>>,
    ref<"q::ScatterElements_add", sref<QuantUint8Tensor, I32, Add>>,
    ref<"q::ScatterElements_mul", sref<QuantUint8Tensor, I32, Mul>>, ref<"q::ScatterElements", sref<F16, I32, Upd>>,
    ref<"q::ScatterElements", sref<F16T, I32T, Upd>>, ref<"q::ScatterElements_add", sref<F16, I32, Add>>,
    ref<"q::ScatterElements_mul", sref<F16, I32, Mul>>, ref<"q::ScatterElements_max", sref<Tensor, I32, Max>>,
    ref<"q::ScatterElements", sref<QuantInt32Tensor_TCM, I32, Upd>>, ref<"q::ScatterElements", sref<I32, I32, Upd>>,
    ref<"q::ScatterElements_add", sref<I32, I32, Add>>, ref<"q::ScatterElements_mul", sref<I32, I32, Mul>>,
    ref<"q::ScatterElements_add", sref<Tensor, Tensor, Add>>, ref<"q::ScatterElements", sref<Tensor, I32, Upd>>,
    ref<"q::ScatterElements", sref<Tensor, Tensor, Upd>>,
    conv<"q::ScatterElements.16to8", &scatterelements_pack_impl<QuantUint8Tensor, U16>>,
    conv<"q::ScatterElements.16to8", &scatterelements_pack_impl<QuantUint8Tensor_TCM, U16T>>,
    conv<"q::ScatterElements.8to16", &scatterelements_unpack_impl<U16, QuantUint8Tensor>>,
    conv<"q::ScatterElements.8to16", &scatterelements_unpack_impl<U16T, QuantUint8Tensor_TCM>>,
    conv<"q::ScatterElements.16to32", &scatterelements_unpack_16_to_32_impl<QuantInt32Tensor, U16>>,
    conv<"q::ScatterElements.16to32", &scatterelements_unpack_16_to_32_impl<QuantInt32Tensor_TCM, U16T>>);

namespace {

using Q = QuantInt32Tensor;
using QT = QuantInt32Tensor_TCM;
template <class O, class D, class I, class U, int W>
constexpr auto q32 = &scatterelements_opt_q32_impl<O, D, I, U, W>;
template <class O, class D, class I, class U, int W>
constexpr auto i32 = &scatterelements_opt_i32_impl<O, D, I, U, W>;
template <auto F>
using q32_0 = reg<"q::ScatterElements_opt_q32", "", F, 0x4, true>;
template <auto F>
using q32_1 = reg<"q::ScatterElements_opt_q32^010", "", F, 0x4, false>;
template <auto F>
using i32_0 = reg<"q::ScatterElements_i32_opt", "", F, 0x4, true>;
template <auto F>
using i32_1 = reg<"q::ScatterElements_i32_opt^010", "", F, 0x4, false>;

}  // namespace

ZP_REGISTER_OPS(q32_0<q32<QT, QT, I32, Q, 0>>, q32_1<q32<QT, QT, I32, Q, 1>>, q32_0<q32<QT, QT, I32T, QT, 0>>,
                q32_1<q32<QT, QT, I32T, QT, 1>>, q32_0<q32<Q, Q, I32, Q, 0>>, q32_1<q32<Q, Q, I32, Q, 1>>,
                i32_0<i32<I32T, I32T, I32, I32T, 0>>, i32_1<i32<I32T, I32T, I32, I32T, 1>>,
                i32_0<i32<I32T, I32T, I32T, I32T, 0>>, i32_1<i32<I32T, I32T, I32T, I32T, 1>>);

namespace {

template <class D, class I, int W>
constexpr auto imx = &i32_scratch_op<I32T, I32T, D, I, I32T, W>;
template <auto F>
using mx0 = reg<"q::ScatterElements_i32_max_opt_Scratch", "", F, 0x4, true>;
template <auto F>
using mx1 = reg<"q::ScatterElements_i32_max_opt_Scratch^010", "", F, 0x4, false>;
template <auto F>
using ml0 = reg<"q::ScatterElements_i32_mul_opt_Scratch", "", F, 0x4, false>;

}  // namespace

ZP_REGISTER_OPS(mx0<imx<I32, I32, 0>>, mx1<imx<I32, I32, 1>>, mx0<imx<I32, I32T, 0>>, mx1<imx<I32, I32T, 1>>,
                mx0<imx<I32T, I32, 0>>, mx1<imx<I32T, I32, 1>>, mx0<imx<I32T, I32T, 0>>, mx1<imx<I32T, I32T, 1>>,
                ml0<imx<I32, I32, 0>>, ml0<imx<I32, I32T, 0>>, ml0<imx<I32T, I32, 0>>, ml0<imx<I32T, I32T, 0>>);

// Signatures whose text the op table lost, derived from the operand types:
// for each, every placement the execute function's types allow that gives a
// signature of its written shape is registered (plain and "^010" members).
namespace {

template <class O, class S, class D, class I, class U>
using scp0 = reg<"q::ScatterElements_opt_Scratch", "", &opt_scratch_op<O, S, D, I, U, 0>, opt_flags<O>, true>;
template <class O, class S, class D, class I, class U>
using scp1 = reg<"q::ScatterElements_opt_Scratch^010", "", &opt_scratch_op<O, S, D, I, U, 1>, opt_flags<O>, false>;

template <class O, class D, class U, class I>
using tcm0v = reg<"q::ScatterElements_opt", "", &scatterelements_opt_impl<O, D, U, I, 0>, opt_flags<O>, true>;
template <class O, class D, class U, class I>
using tcm1v = reg<"q::ScatterElements_opt^010", "", &scatterelements_opt_impl<O, D, U, I, 1>, opt_flags<O>, false>;

}  // namespace

// 16-bit maximum with scratch: the scratch tensor takes vector gathers, so
// it is the VTCM Int32 type; the other four tensors in either memory.
ZP_REGISTER_OPS(scp0<U16, I32T, U16, I32, U16>, scp1<U16, I32T, U16, I32, U16>,
                scp0<U16, I32T, U16, I32, U16T>, scp1<U16, I32T, U16, I32, U16T>,
                scp0<U16, I32T, U16, I32T, U16>, scp1<U16, I32T, U16, I32T, U16>,
                scp0<U16, I32T, U16, I32T, U16T>, scp1<U16, I32T, U16, I32T, U16T>,
                scp0<U16, I32T, U16T, I32, U16>, scp1<U16, I32T, U16T, I32, U16>,
                scp0<U16, I32T, U16T, I32, U16T>, scp1<U16, I32T, U16T, I32, U16T>,
                scp0<U16, I32T, U16T, I32T, U16>, scp1<U16, I32T, U16T, I32T, U16>,
                scp0<U16, I32T, U16T, I32T, U16T>, scp1<U16, I32T, U16T, I32T, U16T>,
                scp0<U16T, I32T, U16, I32, U16>, scp1<U16T, I32T, U16, I32, U16>,
                scp0<U16T, I32T, U16, I32, U16T>, scp1<U16T, I32T, U16, I32, U16T>,
                scp0<U16T, I32T, U16, I32T, U16>, scp1<U16T, I32T, U16, I32T, U16>,
                scp0<U16T, I32T, U16, I32T, U16T>, scp1<U16T, I32T, U16, I32T, U16T>,
                scp0<U16T, I32T, U16T, I32, U16>, scp1<U16T, I32T, U16T, I32, U16>,
                scp0<U16T, I32T, U16T, I32, U16T>, scp1<U16T, I32T, U16T, I32, U16T>,
                scp0<U16T, I32T, U16T, I32T, U16>, scp1<U16T, I32T, U16T, I32T, U16>,
                scp0<U16T, I32T, U16T, I32T, U16T>, scp1<U16T, I32T, U16T, I32T, U16T>);

// 32-bit quantized vector scatter: output and data in different memories.
ZP_REGISTER_OPS(q32_0<q32<Q, QT, I32, Q, 0>>, q32_1<q32<Q, QT, I32, Q, 1>>,
                q32_0<q32<Q, QT, I32, QT, 0>>, q32_1<q32<Q, QT, I32, QT, 1>>,
                q32_0<q32<Q, QT, I32T, Q, 0>>, q32_1<q32<Q, QT, I32T, Q, 1>>,
                q32_0<q32<Q, QT, I32T, QT, 0>>, q32_1<q32<Q, QT, I32T, QT, 1>>,
                q32_0<q32<QT, Q, I32, Q, 0>>, q32_1<q32<QT, Q, I32, Q, 1>>,
                q32_0<q32<QT, Q, I32, QT, 0>>, q32_1<q32<QT, Q, I32, QT, 1>>,
                q32_0<q32<QT, Q, I32T, Q, 0>>, q32_1<q32<QT, Q, I32T, Q, 1>>,
                q32_0<q32<QT, Q, I32T, QT, 0>>, q32_1<q32<QT, Q, I32T, QT, 1>>);

// 16-bit vector scatter into VTCM from DDR data (updates in either memory),
// and the 32-bit integer ones from DDR data.
ZP_REGISTER_OPS(tcm0v<U16T, U16, U16, Int32Tensor>, tcm1v<U16T, U16, U16, Int32Tensor>,
                tcm0v<U16T, U16, U16T, Int32Tensor>, tcm1v<U16T, U16, U16T, Int32Tensor>,
                tcm0v<F16T, F16, F16, Int32Tensor>, tcm1v<F16T, F16, F16, Int32Tensor>,
                tcm0v<F16T, F16, F16T, Int32Tensor>, tcm1v<F16T, F16, F16T, Int32Tensor>,
                i32_0<i32<I32T, I32, I32, I32T, 0>>, i32_1<i32<I32T, I32, I32, I32T, 1>>,
                i32_0<i32<I32T, I32, I32T, I32T, 0>>, i32_1<i32<I32T, I32, I32T, I32T, 1>>);

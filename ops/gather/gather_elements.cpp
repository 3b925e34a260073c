// GatherElements: out[p] = in[p with the axis coordinate replaced by
// idx[p]]. The per-element bodies requantize (8/16-bit codes through their
// difference, 32-bit codes as floats first) or copy bits; an index of -1
// gives the zero value silently, other out-of-range ones with a warning. In
// VTCM the 16-bit outputs take the vector gather, 64 lanes a step, which
// moves codes and leaves the fill value wherever an index selects nothing;
// the pack op narrows such a 16-bit result to its low bytes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/include/dtype.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/vector_gather.h"
#include "ops/common/element_move.h"
#include "ops/common/fast_u32_div.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "gather_elements";

using trisk::ops_int::count_of;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

// The const cast lets one helper serve both sides: the bodies write through the result for outputs
// and only read through it for axis, index and input tensors.
template <class T>
uint8_t* bytes_of(T const& t) {
  return static_cast<uint8_t*>(const_cast<T&>(t).raw_data());
}

// True for the untyped Tensor only. Such a tensor has no compile-time element type here, so
// Transfer goes through its run-time interface and the vector form is ruled out.
template <class T>
constexpr bool is_generic = std::is_same_v<T, Tensor>;

// The first element of the axis tensor; false when it has none.
bool read_axis(Int32Tensor const& axis, int32_t& a) {
  // An axis tensor without elements or storage is logged here and reported as false, and the
  // callers turn that into status 255 before touching the output.
  if (axis.total_storage_elements() == 0 || bytes_of(axis) == nullptr) {
    zeltodsp_log(0, "%s:%d::ERROR:the axis tensor holds no element\n", kLogFile, __LINE__);
    return false;
  }
  std::memcpy(&a, bytes_of(axis), sizeof a);
  return true;
}

// An index as the bodies see it: through single precision, truncated toward
// zero (exact below 2^24).
int64_t index_value(int32_t raw) { return static_cast<int64_t>(static_cast<float>(raw)); }

// The output element size of the debug lines.
template <class T>
ssize_t element_size_of(T const& t) {
  return static_cast<ssize_t>(dtype_info_size(DType_info(t.get_dtype_intfc().dtype)));
}

// One element moved by the rules of the type pair, over any rank.
template <class TOut, class TIn>
struct Transfer {
  // One untyped side is enough to send the pair through floats, because the typed branches need
  // the element types of both tensors at compile time.
  static constexpr bool generic = is_generic<TOut> || is_generic<TIn>;
  // These stay zero for generic and non-quantized pairs, which never read them. The output scale
  // is held as its reciprocal, the form requantize_code is given.
  float s_in = 0, r_out = 0, z_out = 0;
  int32_t z_in = 0;
  // Scales and offsets are read once, before the walk, so a Transfer fits only the two tensors it
  // was built from and must be rebuilt if their interfaces change.
  Transfer(TOut const& out, TIn const& in) {
    if constexpr (!generic) {
      if constexpr (TOut::is_quantized) {
        s_in = in.interface_scale();
        z_in = in.interface_offset();
        r_out = out.interface_scale_recip();
        z_out = static_cast<float>(out.interface_offset());
      }
    }
  }
  // The zero value: the output's offset clamped to its range, or zero bits.
  void zero(TOut& out, unsigned r, long const* io) const {
    // An untyped output receives the real value 0.0 through its own interface, which element_addr
    // fills in along with the address; what code that becomes is up to the interface.
    if constexpr (generic) {
      trisk::InterfaceRef ro;
      void* po = out.element_addr(r, io, &ro);
      ro.write_float(po, 0.0f);
    } else {
      using E = typename TOut::element_type;
      if constexpr (TOut::is_quantized) {
        // The clamp runs in 64 bits so that the limits of a 32-bit code fit as well. For an
        // unsigned 8-bit output an offset of 300 gives 255 and one of -5 gives 0, where a bare
        // cast would wrap to 44 and 251.
        const int64_t lo = std::is_signed_v<E> ? int64_t{std::numeric_limits<E>::min()} : 0;
        const int64_t hi = int64_t{std::numeric_limits<E>::max()};
        const int64_t z = std::clamp<int64_t>(out.interface_offset(), lo, hi);
        *out.element_ptr(r, io) = static_cast<E>(z);
      } else {
        // Clearing the bytes needs no conversion from a number to E, so the same lines serve
        // integers and 16-bit floats.
        E z;
        std::memset(&z, 0, sizeof z);
        *out.element_ptr(r, io) = z;
      }
    }
  }
  // The output coordinates come first, then the input's; both arrays must hold r entries.
  // Coordinates are not checked here, so the caller has to range-check the replaced axis
  // coordinate beforehand.
  void operator()(TOut& out, long const* io, TIn const& in, long const* ii, unsigned r) const {
    if constexpr (generic) {
      trisk::InterfaceRef ri, ro;
      void const* pi = in.element_addr(r, ii, &ri);
      void* po = out.element_addr(r, io, &ro);
      ro.write_float(po, ri.read_float(pi));
    } else {
      using E = typename TOut::element_type;
      if constexpr (TOut::is_quantized) {
        *out.element_ptr(r, io) = trisk::ops_int::requantize_code<E>(*in.element_ptr(r, ii), s_in, z_in, r_out, z_out);
      } else {
        // Without quantization the bits move unchanged, so the two element types must have the
        // same size; a mismatched pair fails to compile instead of copying part of an element.
        static_assert(sizeof(E) == sizeof(typename TIn::element_type));
        std::memcpy(out.element_ptr(r, io), in.element_ptr(r, ii), sizeof(E));
      }
    }
  }
};

// Whether every extent of `need` other than `axis` fits in `have`'s.
template <size_t R>
bool fits_off_axis(std::array<unsigned, R> const& have, std::array<unsigned, R> const& need, int32_t axis) {
  // The axis extent is exempt because indices select along it. With axis 1, an input of 1x8x4x4
  // serves an output of 1x20x4x4, but not one of 1x20x5x4.
  for (size_t i = 0; i < R; ++i) {
    if (int64_t(i) != axis && need[i] > have[i]) return false;
  }
  return true;
}

// Dimensions fill from the front and the rest stay 1, so a rank-4 shape 2x3x4x5 becomes 2x3x4x5x1.
// Dimensions past the fifth are dropped.
std::array<unsigned, 5> dims5_of(Tensor const& t) {
  std::array<unsigned, 5> r = {1, 1, 1, 1, 1};
  auto [dims, n] = t.get_dims();
  for (unsigned i = 0; i < n && i < 5; ++i) r[i] = dims[i];
  return r;
}

// Storage for every element of every dim (a fifth one included).
bool holds_all(Tensor const& t) {
  // The product over the full rank follows the library check so that a fifth dimension is counted
  // too; both sides of the final comparison are in elements, not bytes.
  if (!trisk::ops_int::storage_covers_dims(t)) return false;
  auto [dims, rank] = t.get_dims();
  uint64_t n = 1;
  for (unsigned i = 0; i < rank; ++i) n *= dims[i];
  return n <= t.total_storage_elements();
}

// Output, input and indices agree before the walk: the index tensor holds
// every output position and the input every position the walk reads off
// the axis (for an unknown axis, nothing is read).
template <class TOut, class TIn, class TIdx, size_t R>
bool check_shapes(TOut const& out, TIn const& in, TIdx const& idx, std::array<unsigned, R> const& eo,
                  std::array<unsigned, R> const& ei, std::array<unsigned, R> const& ex, int32_t axis,
                  bool axis_known) {
  // An empty output passes before any storage is looked at, since the walk that follows has no
  // positions to visit.
  uint64_t n = 1;
  for (unsigned v : eo) n *= v;
  if (n == 0) return true;
  if (!holds_all(out) || !holds_all(idx) || !holds_all(in)) {
    zeltodsp_log(0, "%s:%d::ERROR:a tensor's storage does not hold its elements\n", kLogFile, __LINE__);
    return false;
  }
  // The walk reads the index tensor at output coordinates, so every dimension must reach, the axis
  // included; equal element counts are not enough. Indices of 1x1x2x8 hold 16 elements but are
  // refused for a 1x1x4x4 output. Larger extents are fine and their surplus is ignored.
  for (size_t i = 0; i < R; ++i) {
    if (ex[i] < eo[i]) {
      zeltodsp_log(0, "%s:%d::ERROR:indices extent %u on dim %u is below the output's %u\n", kLogFile, __LINE__,
                   ex[i], unsigned(i), eo[i]);
      return false;
    }
  }
  // Only the other dimensions are compared here; along the axis, the walk tests each index against
  // the input's extent.
  if (axis_known && !fits_off_axis(ei, eo, axis)) {
    zeltodsp_log(0, "%s:%d::ERROR:output extents exceed the input's off the gather axis %d\n", kLogFile, __LINE__,
                 static_cast<int>(axis));
    return false;
  }
  return true;
}

// The per-element walk over four dimensions, d innermost.
template <class TOut, class TIn, class TIdx>
GraphStatus gather_per_element(TOut& out, TIn const& in, TIdx const& indices, Int32Tensor const& axis_t) {
  int32_t axis = 0;
  if (!read_axis(axis_t, axis)) return 255;
  const dims4 eo = dims_of(out), ei = dims_of(in), ex = dims_of(indices);
  if (zeltodsp_log_level() > 10) {
    auto [d, rank] = in.get_dims();
    ssize_t dd[4] = {1, 1, 1, 1};
    for (unsigned i = 0; i < rank && i < 4; ++i) dd[i] = static_cast<ssize_t>(d[i]);
    zeltodsp_log(11, "%s:50:[DEBUG]: in_dims=(%zdx%zdx%zdx%zd) axis=%d elsize=%zd\n\n", kLogFile, dd[0], dd[1], dd[2],
                 dd[3], static_cast<int>(axis), element_size_of(out));
  }
  // An unknown axis is not refused up front: positions whose index is -1 still get the zero value,
  // and the first other index ends the walk with 255, leaving the earlier outputs written.
  const bool known = axis >= 0 && axis <= 3;
  if (!check_shapes(out, in, indices, eo, ei, ex, axis, known)) return 255;
  if (count_of(eo) == 0) return 0;
  const Transfer<TOut, TIn> move(out, in);
  for (unsigned b = 0; b < eo[0]; ++b)
    for (unsigned h = 0; h < eo[1]; ++h)
      for (unsigned w = 0; w < eo[2]; ++w)
        for (unsigned d = 0; d < eo[3]; ++d) {
          long io[4] = {long(b), long(h), long(w), long(d)};
          const int64_t idx = index_value(*indices.element_ptr(4, io));
          // Tested before the axis, so -1 works with an unknown axis as well and never reaches the
          // warning below.
          if (idx == -1) {
            move.zero(out, 4, io);
            continue;
          }
          if (!known) {
            zeltodsp_log(0, "%s:77::ERROR:[ERROR]: unexpected axis\n", kLogFile);
            return 255;
          }
          // Both sides are signed 64-bit, so an index below -1 fails the first test instead of
          // turning into a huge unsigned value.
          if (idx >= 0 && idx < int64_t{ei[axis]}) {
            long ii[4] = {long(b), long(h), long(w), long(d)};
            // Only the axis coordinate changes: with axis 2, output position (0,1,3,2) and index
            // 5, the element read is (0,1,5,2).
            ii[axis] = long(idx);
            move(out, io, in, ii, 4);
          } else {
            // The warning repeats for each bad index and the walk goes on, so the call still
            // returns 0.
            if (zeltodsp_log_level() > 0)
              zeltodsp_log(1,
                           "%s:64:WARNING:\n\n\nWARNING!!! Index of gather_elements is out_of_bounds - set 0 for this "
                           "index!!!\n\n\n\n",
                           kLogFile);
            move.zero(out, 4, io);
          }
        }
  return 0;
}

// The vector gather of 16-bit lanes from VTCM: element numbers decomposed by
// the output's extents through the dividers, offsets exact in 64 bits, the
// fill wherever a lane is excluded or would read past the input's region.
template <class TOut, class TIn, class TIdx>
GraphStatus gather_vector(TOut& out, TIn const& in, TIdx const& indices, Int32Tensor const& axis_t) {
  int32_t axis = 0;
  if (!read_axis(axis_t, axis)) return 255;
  // The count is the output's whole storage, walked as one flat run; coordinates are recovered
  // from the element number only to form the input offset.
  const uint64_t n = out.total_storage_elements();
  const dims4 eo = dims_of(out), ei = dims_of(in);
  // Divisors are one row of d, one w-d plane and one h-w-d block of the output. Zero extents are
  // possible at this point, so the valid flags are looked at only after the empty output has
  // returned.
  const trisk::ops_int::FastU32Div d1(eo[3]), d2(uint64_t{eo[2]} * eo[3]), d3(uint64_t{eo[1]} * eo[2] * eo[3]);
  if (n == 0) return 0;
  // Element numbers are handled as 32-bit values below, hence the cap on n. The index tensor is
  // read flat, so it needs at least n elements, whatever its shape.
  if (indices.total_storage_elements() < n || bytes_of(indices) == nullptr || bytes_of(out) == nullptr ||
      n > 0x7FFFFFFFu || !d1.valid || !d2.valid || !d3.valid) {
    zeltodsp_log(0, "%s:%d::ERROR:the vector gather wants %llu indices below 2^31 (indices hold %u)\n", kLogFile,
                 __LINE__, static_cast<unsigned long long>(n), indices.total_storage_elements());
    return 255;
  }
  // For byte inputs the offset's low byte is repeated in both halves, so the low byte that the
  // pack op keeps is the zero code: offset 128 gives 0x8080, which packs to 0x80. Wider inputs use
  // the low 16 bits of the offset, and non-quantized outputs use 0.
  uint16_t fill = 0;
  if constexpr (TOut::is_quantized) {
    const uint32_t z = static_cast<uint32_t>(out.interface_offset());
    fill = TIn::element_size == 1 ? uint16_t((z & 0xFF) * 0x101u) : uint16_t(z);
  }
  constexpr uint32_t es = TIn::element_size;
  const uint64_t region = uint64_t{in.total_storage_elements()} * es;
  uint8_t const* base = bytes_of(in);
  // When this is false every lane keeps the fill and the call still returns 0, unlike the
  // per-element walk, which ends with 255 on an unknown axis once it meets an index other than -1.
  const bool gather = region != 0 && base != nullptr && axis >= 0 && axis <= 3;
  // The unit takes the last valid byte offset in 32 bits. Capping the region at 2^32 first makes
  // the subtraction fit, and a region of zero has already cleared gather, so it cannot wrap.
  const uint32_t region_m1 = gather ? uint32_t(std::min<uint64_t>(region, 0x100000000ull) - 1) : 0;
  // The guard also keeps ei from being indexed with an axis outside 0 to 3.
  const int64_t X = gather ? int64_t{ei[axis]} : 0;
  // Strides count elements of the input, while the element number is split by the output's
  // extents; the two shapes may differ along the axis.
  const uint64_t s1 = ei[3], s2 = uint64_t{ei[2]} * ei[3], s3 = uint64_t{ei[1]} * ei[2] * ei[3];
  auto const* idx = reinterpret_cast<int32_t const*>(bytes_of(indices));
  auto* dst = reinterpret_cast<uint16_t*>(bytes_of(out));
  // Blocks hold 64 lanes except perhaps the last: 150 elements go as 64, 64 and 22.
  for (uint64_t g = 0; g < n; g += 64) {
    const uint32_t c = uint32_t(std::min<uint64_t>(64, n - g));
    // Gathering into an aligned local vector means the output address needs no alignment and the
    // last block cannot write past the output.
    alignas(128) uint16_t lanes[64];
    uint32_t offsets[64] = {};
    uint64_t mask = 0;
    // The fill goes in before the gather, which leaves lanes outside its mask as they are; written
    // afterwards, it would erase gathered codes.
    for (uint32_t l = 0; l < 64; ++l) lanes[l] = fill;
    for (uint32_t l = 0; gather && l < c; ++l) {
      const uint32_t e = uint32_t(g) + l;
      const int32_t v = idx[e];
      // Any index outside the axis extent is skipped without a log line, -1 and the rest alike,
      // and its lane keeps the fill.
      if (v < 0 || int64_t{v} > X - 1) continue;
      const uint32_t q1 = d1(e), q2 = d2(e), b = d3(e);
      // Each coordinate is a quotient less the next larger one scaled back up. For a 2x3x4x5
      // output, element 77 gives q1 = 15, q2 = 3 and b = 1, so the coordinates are 1, 3-3 = 0,
      // 15-12 = 3 and 77-75 = 2.
      uint64_t co[4] = {b, q2 - uint64_t{b} * eo[1], q1 - uint64_t{q2} * eo[2], e - uint64_t{q1} * eo[3]};
      co[axis] = uint32_t(v);
      const uint64_t byte = (co[0] * s3 + co[1] * s2 + co[2] * s1 + co[3]) * es;
      // This body does not call check_shapes, so an off-axis coordinate may exceed the input's
      // extent; the offset is compared with the region here, while still in 64 bits, before it is
      // narrowed.
      if (byte >= region || byte > 0xFFFFFFFFull) continue;
      offsets[l] = uint32_t(byte);
      mask |= uint64_t{1} << l;
    }
    // A block with no selected lane skips the unit and stores pure fill.
    if (mask != 0) vgather_h16(lanes, base, region_m1, offsets, mask);
    std::memcpy(dst + g, lanes, size_t{c} * 2);
  }
  return 0;
}

// The untyped case is answered in its own branch, so memclass and element_size are not asked of
// Tensor.
template <class T>
constexpr bool vector_form() {
  if constexpr (is_generic<T>) {
    return false;
  } else {
    return T::memclass == MemoryClass::TCM && T::element_size == 2;
  }
}

}  // namespace

// Always the per-element walk, even for tensors in VTCM; this is the body behind the non.tcm names
// and the untyped registration.
template <class TOut, class TIn, class TIdx>
GraphStatus gather_elements_generic_impl(TOut& out, TIn const& in, TIdx const& indices, Int32Tensor const& axis) {
  return gather_per_element(trisk::as_value(out), trisk::as_value(in), trisk::as_value(indices), axis);
}

template <class TOut, class TIn, class TIdx>
GraphStatus gather_elements_impl(TOut& out, TIn const& in, TIdx const& indices, Int32Tensor const& axis) {
  // Output and input must both be in VTCM and the output 16 bits wide; where the indices live
  // plays no part. 32-bit VTCM tensors therefore take the walk.
  if constexpr (vector_form<TOut>() && !is_generic<TIn> && TIn::memclass == MemoryClass::TCM) {
    // The memory classes chose the form; its body is one for both.
    return gather_vector(trisk::as_value(out), trisk::as_value(in), trisk::as_value(indices), axis);
  } else {
    return gather_per_element(trisk::as_value(out), trisk::as_value(in), trisk::as_value(indices), axis);
  }
}

// The 5-D reference: i4 innermost; an index outside [-1, extent) along the
// axis ends the walk with status 10.
template <class TOut, class TIn, class TIdx>
GraphStatus gather_elements_generic_impl_5D_v(TOut& out, TIn const& in, TIdx const& indices,
                                            Int32Tensor const& axis_t) {
  int32_t axis = 0;
  if (!read_axis(axis_t, axis)) return 255;
  const auto eo = dims5_of(out), ei = dims5_of(in), ex = dims5_of(indices);
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:110:[DEBUG]: in_dims=(%zdx%zdx%zdx%zdx%zd) axis=%d elsize=%zd\n\n", kLogFile, zd(ei[0]),
                 zd(ei[1]), zd(ei[2]), zd(ei[3]), zd(ei[4]), static_cast<int>(axis), element_size_of(out));
  // Unlike the four-dimensional walk, an unknown axis is refused at once, so ei[axis] below is
  // always in range.
  if (axis < 0 || axis > 4) {
    zeltodsp_log(0, "%s:%d::ERROR:axis %d is not one of the five dims\n", kLogFile, __LINE__, static_cast<int>(axis));
    return 255;
  }
  if (!check_shapes(out, in, indices, eo, ei, ex, axis, true)) return 255;
  const Transfer<TOut, TIn> move(out, in);
  for (unsigned i0 = 0; i0 < eo[0]; ++i0)
    for (unsigned i1 = 0; i1 < eo[1]; ++i1)
      for (unsigned i2 = 0; i2 < eo[2]; ++i2)
        for (unsigned i3 = 0; i3 < eo[3]; ++i3)
          for (unsigned i4 = 0; i4 < eo[4]; ++i4) {
            long io[5] = {long(i0), long(i1), long(i2), long(i3), long(i4)};
            const int64_t idx = index_value(*indices.element_ptr(5, io));
            if (idx == -1) {
              move.zero(out, 5, io);
              continue;
            }
            // The first bad index stops the walk; positions already written keep their values, and
            // 10 tells this apart from the 255 of the setup failures.
            if (idx < -1 || idx >= int64_t{ei[axis]}) {
              long at[5] = {long(i0), long(i1), long(i2), long(i3), long(i4)};
              // The log shows the input position that was asked for, so the axis coordinate is
              // replaced by the offending index.
              at[axis] = long(idx);
              zeltodsp_log(0,
                           "%s:128::ERROR:Index set at b: %d, h: %d, w: %d, d: %d, c: %d access data out-of-bound of "
                           "input! in_shape: [%d, %d, %d, %d, %d]\n",
                           kLogFile, int(at[0]), int(at[1]), int(at[2]), int(at[3]), int(at[4]), int(ei[0]),
                           int(ei[1]), int(ei[2]), int(ei[3]), int(ei[4]));
              return 10;
            }
            long ii[5] = {long(i0), long(i1), long(i2), long(i3), long(i4)};
            ii[axis] = long(idx);
            move(out, io, in, ii, 5);
          }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TOut, class TIn, class TIdx>
[[gnu::used]] GraphStatus gather_elements_generic_impl_5D(TOut& out, TIn const& in, TIdx const& indices, Int32Tensor const& axis_t) {
  // Naming the value types explicitly lets registrations that differ only in memory class share
  // one instantiation of the body.
  return gather_elements_generic_impl_5D_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>,
                                           trisk::value_tensor_t<TIdx>>(out, in, indices, axis_t);
}

// Low bytes of a 16-bit tensor, exactly n = the input's element count.
template <class TOut, class TIn>
GraphStatus gather_elements_pack_v(TOut& out, TIn const& in) {
  // The input's dimensions set the count, so a larger output keeps its remaining bytes untouched.
  const uint64_t n = count_of(dims_of(in));
  if (n == 0) return 0;
  if (n > in.total_storage_elements() || n > out.total_storage_elements() || bytes_of(in) == nullptr ||
      bytes_of(out) == nullptr) {
    zeltodsp_log(0, "%s:%d::ERROR:pack of %llu elements does not fit the tensors\n", kLogFile, __LINE__,
                 static_cast<unsigned long long>(n));
    return 255;
  }
  auto const* src = reinterpret_cast<uint16_t const*>(bytes_of(in));
  uint8_t* dst = bytes_of(out);
  // This truncates and does not saturate: 0x8080 becomes 0x80 and 0x1234 becomes 0x34.
  for (uint64_t i = 0; i < n; ++i) dst[i] = uint8_t(src[i] & 0xFF);
  return 0;
}
template <class TOut, class TIn>
[[gnu::used]] GraphStatus gather_elements_pack(TOut& out, TIn const& in) {
  return gather_elements_pack_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in);
}

namespace {

using B = QuantUint8Tensor;
using BT = QuantUint8Tensor_TCM;
using H = QuantUint16Tensor;
using HT = QuantUint16Tensor_TCM;
using S = QuantInt32Tensor;
using ST = QuantInt32Tensor_TCM;
using E = PlainFloat16Tensor;
using ET = PlainFloat16Tensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;
using B5 = QuantUint8Tensor_5D;
using B5T = QuantUint8Tensor_5D_TCM;
using H5 = QuantUint16Tensor_5D;
using H5T = QuantUint16Tensor_5D_TCM;
using I5 = Int32Tensor_5D;
using I5T = Int32Tensor_5D_TCM;
using E5 = PlainFloat16Tensor_5D;
using E5T = PlainFloat16Tensor_5D_TCM;

template <class TOut, class TIn, class TIdx>
using ge = trisk::op<"q::GatherElements", &gather_elements_impl<TOut, TIn, TIdx>>;
template <class TOut, class TIn>
using gn = trisk::op<"q::GatherElements.non.tcm", &gather_elements_generic_impl<TOut, TIn, I>>;
template <class TOut, class TIn>
using g5 = trisk::op<"q::GatherElements_5D_ref", &gather_elements_generic_impl_5D<TOut, TIn, I5>>;

}  // namespace

// An 8-bit input under q::GatherElements is paired with a 16-bit output, and the pack op brings
// such a result back to 8 bits. The untyped Tensor entry shares that name but binds the generic
// body directly.
ZP_REGISTER_OPS(ge<H, B, I>, ge<H, B, IT>, ge<HT, BT, I>, ge<HT, BT, IT>, ge<H, H, I>, ge<H, H, IT>, ge<HT, HT, I>,
                ge<HT, HT, IT>, ge<E, E, I>, ge<E, E, IT>, ge<ET, ET, I>, ge<ET, ET, IT>, ge<IT, IT, I>, ge<I, I, I>,
                trisk::op<"q::GatherElements", &gather_elements_generic_impl<Tensor, Tensor, I>>, gn<B, B>,
                gn<BT, BT>, gn<H, H>, gn<HT, HT>, gn<S, S>, gn<ST, ST>, gn<I, I>, gn<IT, IT>, gn<E, E>, gn<ET, ET>,
                g5<B5, B5>, g5<B5T, B5T>, g5<H5, H5>, g5<H5T, H5T>, g5<I5, I5>, g5<I5T, I5T>, g5<E5, E5>,
                g5<E5T, E5T>,
                trisk::op<"q::GatherElements.pack", &gather_elements_pack<B, H>>,
                trisk::op<"q::GatherElements.pack", &gather_elements_pack<BT, HT>>);

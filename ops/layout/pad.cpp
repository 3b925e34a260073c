// Padding and windows of padded tensors: Pad and Pad_value (run-time amounts,
// a real fill), SlicePad_shape (a window with pad positions, requantizing),
// the in-place zaps of crouton pad positions (height and width, depth), and
// SlicePad_shape_inplace on activation and weight layouts, which moves stored
// values unchanged with whole-block or whole-region moves.
#include "ops/layout/pad.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/slice_pad_copy.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"
#include "ops/common/value_tensor.h"

namespace {

// Four families of bodies share a few helpers here. The reference loops of Pad and SlicePad_shape
// visit output elements one at a time: run-time typed tensors go through InterfaceRef reals,
// concrete ones through a Coder. The zaps walk block tables instead, and fill pad lanes once the
// block grid has been checked. The in-place slices turn P and Q into signed shifts, then pick a
// flat, crouton, element-wise or weight-block path and move stored bits without conversion. A
// refusal is logged and returned as nonzero, success is 0, and the registrations at the end bind
// op names to type-specific instances.
constexpr char kLogFile[] = "pad";

using trisk::InterfaceRef;
using trisk::ops_int::count_of;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::element_at;
using trisk::ops_int::quantize_code;
using trisk::ops_int::requantize_code;

// Tensor carries its element encoding at run time, so the bodies branch on this: a generic tensor
// is read and written as reals through InterfaceRef, a concrete one through its own element type.
template <class T>
constexpr bool is_generic_v = std::is_same_v<T, Tensor>;

template <class T>
constexpr bool is_crouton_v = [] {
  if constexpr (is_generic_v<T>) {
    return false;
  } else {
    return std::is_same_v<typename T::storage_type, void**>;
  }
}();

// Single precision to a signed 32-bit integer: nearest, ties to even,
// saturated; a NaN gives -1.
int32_t round_sat_i32(float x) {
  // This must come first: a NaN fails both range comparisons below and would reach the integer
  // cast, whose result is then undefined.
  if (x != x) return -1;
  // 2^31 itself is a float while INT32_MAX is not. The largest float below the bound is
  // 2147483520, so nothing between the two can slip through to the cast.
  if (x >= 2147483648.0f) return INT32_MAX;
  // Strict, because -2^31 is a float and also a valid int32_t; it passes on and converts exactly.
  if (x < -2147483648.0f) return INT32_MIN;
  // nearbyint follows the current rounding mode, which by default sends ties to even: 2.5 gives 2
  // and 3.5 gives 4.
  return static_cast<int32_t>(std::nearbyint(x));
}

// The element conversions of the reference bodies for concrete type T: an
// input element into the output's encoding, and a real fill value encoded.
template <class T>
struct Coder {
  using E = typename T::element_type;
  // Read from the interfaces once per call so that the element loops need not query them again.
  // For a type that is not quantized the fields stay 0 and are not used.
  float s_in = 0, r_out = 0, z_out = 0;
  int32_t z_in = 0;
  Coder(T const& out, T const& in) {
    if constexpr (T::is_quantized) {
      s_in = in.interface_scale();
      z_in = in.interface_offset();
      r_out = out.interface_scale_recip();
      z_out = static_cast<float>(out.interface_offset());
    }
  }
  // The quantized test comes first, so a quantized 32-bit type is requantized and does not take
  // the int32_t branch. An unquantized int32_t passes through single precision, which holds
  // integers exactly up to 2^24: 16777217 comes out as 16777216.
  E move(E q) const {
    if constexpr (T::is_quantized) {
      return requantize_code<E>(q, s_in, z_in, r_out, z_out);
    } else if constexpr (std::is_same_v<E, Float16>) {
      return Float16(static_cast<float>(q));
    } else if constexpr (std::is_same_v<E, int32_t>) {
      return round_sat_i32(static_cast<float>(q));
    } else {
      return q;
    }
  }
  // Encodes a real value the same way move encodes its result, so pad positions and data agree.
  // For a quantized output the real 0 becomes the code that stands for zero, not the code 0: with
  // an offset of 10 it is stored as 10.
  E fill(float v) const {
    if constexpr (T::is_quantized) {
      return quantize_code<E>(v, r_out, z_out);
    } else if constexpr (std::is_same_v<E, int32_t>) {
      return round_sat_i32(v);
    } else {
      return E(v);
    }
  }
};

// Reference to one element of a rank-4 tensor of concrete type; element_ptr applies the layout, so
// flat and crouton tensors are addressed alike. The indices are not checked here, so the caller
// keeps them within the dims.
template <class T>
typename T::element_type& elem(T& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  long idx[4] = {long(b), long(h), long(w), long(d)};
  return *t.element_ptr(4, idx);
}
template <class T>
typename T::element_type const& elem(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  long idx[4] = {long(b), long(h), long(w), long(d)};
  return *t.element_ptr(4, idx);
}

// The wanted dims are 64-bit so that a sum past 32 bits compares unequal instead of wrapping round
// to a dim that happens to match.
bool same_dims(dims4 const& a, uint64_t const b[4]) {
  for (unsigned i = 0; i < 4; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// ---------------------------------------------------------------- Pad

// The eight amounts at (0, 0, n, s), as reals truncated; false (logged) for a
// tensor without them or an amount that is negative, not finite or too large.
bool read_paddings(Tensor const& paddings, uint32_t amt[8]) {
  const dims4 pd = dims_of(paddings);
  // Larger tables are accepted, and just the first four rows and two columns at (0, 0) are read.
  if (!trisk::ops_int::holds_elements(paddings) || pd[0] == 0 || pd[1] == 0 || pd[2] < 4 || pd[3] < 2) {
    OPLOG_ERROR("Pad: paddings tensor %ux%ux%ux%u does not hold 4x2 amounts", pd[0], pd[1], pd[2], pd[3]);
    return false;
  }
  for (unsigned n = 0; n < 4; ++n)
    for (unsigned s = 0; s < 2; ++s) {
      // Reading through the interface lets the amounts be of another element type than integer,
      // including a quantized one.
      InterfaceRef r;
      void const* p = element_at(paddings, 0, 0, n, s, &r);
      const float f = r.read_float(p);
      // Written as negated comparisons so that a NaN, for which both are false, is refused too.
      // The upper bound, 2^32, keeps out infinity and values the cast below could not hold.
      if (!(f >= 0.0f) || !(f < 4294967296.0f)) {
        OPLOG_ERROR("Pad: amount %u of dimension %u is %f", s, n, static_cast<double>(f));
        return false;
      }
      // Dimension n occupies entries 2n (before) and 2n + 1 (after), so the amount after dimension
      // 2 lands in amt[5]. The fraction is dropped: 2.9 pads by 2.
      amt[2 * n + s] = static_cast<uint32_t>(f);
    }
  return true;
}

// The common body of Pad and Pad_value. It derives the output dims as before + input + after for
// each dimension, gives them to a generic output or demands them of a concrete one, then writes
// each output position once, either from the input or with v. Nothing is written to the elements
// until the amounts and dims have been accepted.
template <class T>
GraphStatus pad_loop(T& out, T const& in, Tensor const& paddings, float v) {
  const dims4 di = dims_of(in);
  uint32_t a[8];
  if (!read_paddings(paddings, a)) return -1;
  // Summed in 64 bits: an input dim of 10 with amounts 2 and 3 wants 15, and amounts near 2^32
  // give a sum that is refused rather than wrapped.
  const uint64_t want[4] = {uint64_t{di[0]} + a[0] + a[1], uint64_t{di[1]} + a[2] + a[3],
                            uint64_t{di[2]} + a[4] + a[5], uint64_t{di[3]} + a[6] + a[7]};
  if constexpr (is_generic_v<T>) {
    // A generic output is about to be given these dims as 32-bit values, so an oversized sum has
    // to be caught before the narrowing. A concrete output needs no such test, since its 32-bit
    // dims cannot equal such a sum.
    for (uint64_t x : want) {
      if (x > 0xFFFFFFFFu) {
        OPLOG_ERROR("Pad: padded dims pass 32 bits");
        return -1;
      }
    }
    // A generic output takes its dims here, at run time. The entries past the fourth are 1, and a
    // rank below 4 is left untouched for the test below to refuse.
    if (out.rank() >= 4) {
      unsigned nd[8] = {1, 1, 1, 1, 1, 1, 1, 1};
      for (unsigned i = 0; i < 4; ++i) nd[i] = static_cast<unsigned>(want[i]);
      out.set_dims(nd);
    }
    // The dims are read back rather than assumed, so an output that did not take them, or whose
    // storage is too small for them, is refused before the first write.
    if (out.rank() != 4 || !same_dims(dims_of(out), want) || !trisk::ops_int::storage_covers_dims(out)) {
      OPLOG_ERROR("Pad: output cannot take the padded dims %llux%llux%llux%llu", (unsigned long long)want[0],
                  (unsigned long long)want[1], (unsigned long long)want[2], (unsigned long long)want[3]);
      return -1;
    }
  } else {
    // The dims of a concrete output are not changed here; they must already equal the padded dims.
    const dims4 o = dims_of(out);
    if (!same_dims(o, want)) {
      OPLOG_ERROR("Pad: output %ux%ux%ux%u is not the padded %llux%llux%llux%llu", o[0], o[1], o[2], o[3],
                  (unsigned long long)want[0], (unsigned long long)want[1], (unsigned long long)want[2],
                  (unsigned long long)want[3]);
      return -1;
    }
  }
  // The narrowing loses nothing: both branches above have matched these sums with 32-bit dims.
  const unsigned B = unsigned(want[0]), H = unsigned(want[1]), W = unsigned(want[2]), D = unsigned(want[3]);
  if (B == 0) return 0;
  // Position x is data when it lies in [lead, lead + n). The subtraction form avoids a sum that
  // could wrap, and the first test keeps x - lead from going below zero. With lead 2 and n 3,
  // positions 2 to 4 are data.
  auto inside = [&](unsigned x, unsigned lead, unsigned n) { return x >= lead && x - lead < n; };
  if constexpr (is_generic_v<T>) {
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h) {
        // The batch and height tests do not change along a row, so they are made once here and
        // combined with the width and depth tests inside.
        const bool row = inside(b, a[0], di[0]) && inside(h, a[2], di[1]);
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) {
            InterfaceRef ro;
            void* po = element_at(out, b, h, w, d, &ro);
            if (row && inside(w, a[4], di[2]) && inside(d, a[6], di[3])) {
              InterfaceRef ri;
              void const* pi = element_at(in, b - a[0], h - a[2], w - a[4], d - a[6], &ri);
              // The value crosses as a real: decoded with the input's interface and encoded with
              // the output's, so the two tensors may differ in type, scale or offset.
              ro.write_float(po, ri.read_float(pi));
            } else {
              ro.write_float(po, v);
            }
          }
      }
  } else {
    const Coder<T> c(out, in);
    // Encoded once, as the fill is the same for all pad positions.
    const auto f = c.fill(v);
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h) {
        // A row outside the input in batch or height is pad throughout and needs no test per
        // element.
        if (!(inside(b, a[0], di[0]) && inside(h, a[2], di[1]))) {
          for (unsigned w = 0; w < W; ++w)
            for (unsigned d = 0; d < D; ++d) elem(out, b, h, w, d) = f;
          continue;
        }
        // Just one arm of the conditional is evaluated, so the input index, which would wrap for a
        // pad position, is formed for data positions alone.
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d)
            elem(out, b, h, w, d) = inside(w, a[4], di[2]) && inside(d, a[6], di[3])
                                        ? c.move(elem(in, b - a[0], h - a[2], w - a[4], d - a[6]))
                                        : f;
      }
  }
  return 0;
}

// The real value of element (0, 0, 0, 0); false (logged) when there is none.
bool first_real(Tensor const& t, float& v, char const* what) {
  // Without this check an empty value tensor would be read at an element it does not have.
  if (!trisk::ops_int::holds_depth(t, 1)) {
    OPLOG_ERROR("%s: the value tensor holds no element", what);
    return false;
  }
  InterfaceRef r;
  void const* p = element_at(t, 0, 0, 0, 0, &r);
  v = r.read_float(p);
  return true;
}

}  // namespace

// Pad is the case with a real 0 fill; for a quantized output that is encoded by the output's scale
// and offset, as in Coder::fill.
template <class T>
GraphStatus pad_impl(T& out, T const& in, Tensor const& paddings) {
  return pad_loop(out, in, paddings, 0.0f);
}

// Like pad_impl with the fill taken from the value tensor as a real. It is decoded through that
// tensor's own interface and encoded again for the output, so the two need not share an encoding.
template <class T>
GraphStatus pad_value_impl(T& out, T const& in, Tensor const& paddings, Tensor const& value) {
  float v;
  // v is set only when this succeeds, so the return must stay ahead of its use.
  if (!first_real(value, v, "Pad_value")) return -1;
  return pad_loop(out, in, paddings, v);
}

// ---------------------------------------------------------------- SlicePad_shape

namespace {

// Unsigned window rule of one dimension: P <= o + Q < P + n, 32-bit sums.
inline bool in_window(uint32_t o, uint32_t p, uint32_t q, uint32_t n) {
  // With P = 2, Q = 0 and n = 5, outputs 0 and 1 are pad, outputs 2 to 6 read inputs 0 to 4, and
  // output 7 is pad again. With P = 0 and Q = 3, output 0 reads input 3. The matching source index
  // is o + Q - P.
  const uint32_t x = o + q;
  return p <= x && x < p + n;
}

// Copies both shapes into plain arrays, so that the element loops test and shift with local
// values.
template <unsigned N, class S>
void read_pq(S const& P, S const& Q, uint32_t p[N], uint32_t q[N]) {
  for (unsigned i = 0; i < N; ++i) {
    p[i] = P.dim(i);
    q[i] = Q.dim(i);
  }
}

}  // namespace

// Cuts or pads by the offsets P and Q. The size of the window comes from the output's own dims;
// the third shape and the last tensor are not read, and pad positions take the real 0. Data is
// requantized into the output's encoding, unlike in the 5D and in-place forms, which move stored
// values as they are.
template <class T>
GraphStatus slicepad_shape_impl(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q,
                                TensorShape<4> const&, Tensor const&) {
  uint32_t p[4], q[4];
  read_pq<4>(P, Q, p, q);
  const dims4 di = dims_of(in);
  dims4 o = dims_of(out);
  if constexpr (is_generic_v<T>) {
    if (out.rank() >= 4) {
      unsigned nd[8] = {1, 1, 1, 1, 1, 1, 1, 1};
      for (unsigned i = 0; i < 4; ++i) nd[i] = o[i];
      // The output is given the dims it already reports, this time through set_dims; they are then
      // read again before the storage is measured against them.
      out.set_dims(nd);
    }
    o = dims_of(out);
    if (!trisk::ops_int::storage_covers_dims(out)) {
      OPLOG_ERROR("SlicePad_shape: output without storage for %ux%ux%ux%u", o[0], o[1], o[2], o[3]);
      return -1;
    }
  }
  if (o[0] == 0) return 0;
  // Unsigned arithmetic that may wrap on the way. For a position accepted by in_window the result
  // lies in [0, n), so it is called for such positions alone.
  auto src = [&](unsigned x, unsigned k) { return x + q[k] - p[k]; };
  if constexpr (is_generic_v<T>) {
    for (unsigned b = 0; b < o[0]; ++b)
      for (unsigned h = 0; h < o[1]; ++h) {
        // Tested once per row, as batch and height are fixed inside the two inner loops.
        const bool row = in_window(b, p[0], q[0], di[0]) && in_window(h, p[1], q[1], di[1]);
        for (unsigned w = 0; w < o[2]; ++w)
          for (unsigned d = 0; d < o[3]; ++d) {
            InterfaceRef ro;
            void* po = element_at(out, b, h, w, d, &ro);
            if (row && in_window(w, p[2], q[2], di[2]) && in_window(d, p[3], q[3], di[3])) {
              InterfaceRef ri;
              void const* pi = element_at(in, src(b, 0), src(h, 1), src(w, 2), src(d, 3), &ri);
              ro.write_float(po, ri.read_float(pi));
            } else {
              ro.write_float(po, 0.0f);
            }
          }
      }
  } else {
    const Coder<T> c(out, in);
    // The code that stands for the real 0 in the output's encoding, worked out once.
    const auto f = c.fill(0.0f);
    for (unsigned b = 0; b < o[0]; ++b)
      for (unsigned h = 0; h < o[1]; ++h) {
        // Rows that fall outside the input in batch or height are filled whole, without testing
        // width and depth.
        if (!(in_window(b, p[0], q[0], di[0]) && in_window(h, p[1], q[1], di[1]))) {
          for (unsigned w = 0; w < o[2]; ++w)
            for (unsigned d = 0; d < o[3]; ++d) elem(out, b, h, w, d) = f;
          continue;
        }
        for (unsigned w = 0; w < o[2]; ++w)
          for (unsigned d = 0; d < o[3]; ++d)
            elem(out, b, h, w, d) = in_window(w, p[2], q[2], di[2]) && in_window(d, p[3], q[3], di[3])
                                        ? c.move(elem(in, src(b, 0), src(h, 1), src(w, 2), src(d, 3)))
                                        : f;
      }
  }
  return 0;
}

namespace {

// The five-dimensional loop shared by the two pad-value variants. It applies the in_window rule to
// each dimension and copies the stored element unchanged, with no requantizing, so input and
// output should share an encoding. The callable supplies the pad element, already in the output's
// element type, and is called at each pad position.
template <class T, class PadFn>
GraphStatus slicepad_5d(T& out, T const& in, TensorShape<5> const& P, TensorShape<5> const& Q, PadFn&& pad) {
  uint32_t p[5], q[5], o[5], n[5];
  read_pq<5>(P, Q, p, q);
  for (unsigned i = 0; i < 5; ++i) {
    o[i] = out.dim(i);
    n[i] = in.dim(i);
  }
  // Covers an empty batch; a zero in another dimension simply leaves its loop without iterations.
  if (o[0] == 0) return 0;
  long oi[5], ii[5];
  for (uint32_t a = 0; a < o[0]; ++a)
    for (uint32_t b = 0; b < o[1]; ++b)
      for (uint32_t c = 0; c < o[2]; ++c)
        for (uint32_t d = 0; d < o[3]; ++d)
          for (uint32_t e = 0; e < o[4]; ++e) {
            const uint32_t x[5] = {a, b, c, d, e};
            bool inside = true;
            for (unsigned k = 0; k < 5; ++k) {
              oi[k] = long(x[k]);
              // Computed for pad positions as well, where the value is meaningless; the pointer is
              // formed from it only when all five dimensions are inside.
              ii[k] = long(x[k] + q[k] - p[k]);
              inside = inside && in_window(x[k], p[k], q[k], n[k]);
            }
            *out.element_ptr(5, oi) = inside ? *in.element_ptr(5, ii) : pad();
          }
  return 0;
}

}  // namespace

// The pad value is the first stored integer of the pad tensor. Floating-point element types take
// it as a number, while integer ones take its low bits as the stored code, without applying a
// scale or offset.
template <class T>
GraphStatus slicepad_shape_5d_impl(T& out, T const& in, TensorShape<5> const& P, TensorShape<5> const& Q,
                                   TensorShape<5> const&, Int32Tensor const& pad) {
  using E = typename T::element_type;
  // Checked before the direct read below, which goes straight to the storage and has no other
  // guard against an empty tensor. The cast away from const serves just to reach raw_data; the
  // tensor is not written.
  if (pad.total_storage_elements() == 0 || const_cast<Int32Tensor&>(pad).raw_data() == nullptr) {
    OPLOG_ERROR("SlicePad_shape: the pad tensor holds no element");
    return -1;
  }
  const int32_t v = *static_cast<int32_t const*>(const_cast<Int32Tensor&>(pad).raw_data());
  E f;
  if constexpr (std::is_same_v<E, float>) {
    f = static_cast<float>(v);
  } else if constexpr (std::is_same_v<E, Float16>) {
    f = Float16(static_cast<float>(v));
  } else if constexpr (std::is_same_v<E, BFloat16>) {
    f = BFloat16::from_big_int(v);
  } else {
    // Goes through uint32_t so that the result is the low bits of the integer: for an 8-bit
    // element, -1 is stored as 255 and 300 as 44.
    f = static_cast<E>(static_cast<uint32_t>(v));
  }
  return slicepad_5d(out, in, P, Q, [f] { return f; });
}

// The variant whose pad tensor may be of a run-time type: the value is decoded as a real through
// the tensor's interface and then converted to the element type.
template <class T>
GraphStatus slicepad_shape_5d_impl_generic_padval(T& out, T const& in, TensorShape<5> const& P,
                                                  TensorShape<5> const& Q, TensorShape<5> const&, Tensor const& pad) {
  using E = typename T::element_type;
  if (!trisk::ops_int::holds_depth(pad, 1)) {
    OPLOG_ERROR("SlicePad_shape: the pad tensor holds no element");
    return -1;
  }
  // Read again for every pad position.
  return slicepad_5d(out, in, P, Q, [&pad] {
    InterfaceRef r;
    void const* p = element_at(pad, 0, 0, 0, 0, &r);
    return E(r.read_float(p));
  });
}

// ---------------------------------------------------------------- Padzap

namespace {

// Element offset of (row, column, channel) in a block of layout L.
template <class L>
inline unsigned at_in_block(unsigned r, unsigned c, unsigned k) {
  return L::offset_in_block(r, c, k);
}

// Fills columns [c0, c1) of rows [r0, r1) of one block, all 32 channels.
template <class L, class E>
void fill_cols(E* blk, unsigned r0, unsigned r1, unsigned c0, unsigned c1, E f) {
  // Positions go through the layout's own offset function, so this holds whether a block keeps its
  // channels side by side or interleaves them with columns.
  for (unsigned r = r0; r < r1; ++r)
    for (unsigned c = c0; c < c1; ++c)
      for (unsigned k = 0; k < 32; ++k) blk[at_in_block<L>(r, c, k)] = f;
}

// Refuses geometries whose pad positions the zap's counts do not cover: the
// padded extents must be the smallest whole blocks holding offset plus dim,
// the batch offset 0, and the output's block grid the input's.
template <class T>
bool zap_geometry_ok(T const& out, T const& in) {
  // Must be called before padzap_core, which takes block counts from max_dims and pad sizes from
  // the dims, and does not check that they agree.
  constexpr unsigned wb = T::layout::block_cols;
  auto const* s = in.shape_ptr();
  auto const* so = out.shape_ptr();
  // Offset plus dim, rounded up to whole blocks of 8 rows: offset 1 and height 10 give 11, so 16
  // rows. The 64-bit sum keeps large dims from wrapping.
  const uint64_t hb = (uint64_t{s->pad[1]} + s->dims[1] + 7) / 8 * 8;
  const uint64_t wbk = (uint64_t{s->pad[2]} + s->dims[2] + wb - 1) / wb * wb;
  // Offsets smaller than a block confine the leading pad to the first block row and the first
  // block column. Depth has only to be whole chunks of 32, because the zap fills height and width
  // pad and leaves channel padding alone.
  bool ok = s->pad[0] == 0 && s->pad[1] < 8 && s->pad[2] < wb && s->max_dims[1] == hb && s->max_dims[2] == wbk &&
            s->dims[0] <= s->max_dims[0] && s->max_dims[3] % 32 == 0;
  // The core finds matching blocks by applying the same coordinates to both tables, so both
  // tensors must have the same number of blocks in each dimension.
  for (unsigned i = 0; i < 4; ++i) ok = ok && so->max_dims[i] == s->max_dims[i];
  if (!ok)
    OPLOG_ERROR("Padzap: block grid %ux%ux%ux%u with offsets %u,%u,%u is not the one the dims %ux%ux%ux%u need",
                s->max_dims[0], s->max_dims[1], s->max_dims[2], s->max_dims[3], s->pad[0], s->pad[1], s->pad[2],
                s->dims[0], s->dims[1], s->dims[2], s->dims[3]);
  return ok;
}

// Works batch by batch in three zones: the first block row when there is top pad, the last one
// when there is bottom pad, and the block rows between them. In each zone the data is brought over
// from the input first and the pad lanes are filled afterwards. The other order would let a copied
// row put the input's pad lanes back.
template <class T>
void padzap_core(T& out, T const& in, typename T::element_type fill) {
  using L = typename T::layout;
  using E = typename T::element_type;
  constexpr unsigned wb = L::block_cols;
  // A block is 8 rows of 256 bytes, so a row holds 256 one-byte or 128 two-byte elements.
  constexpr unsigned rowb = 256 / sizeof(E);  // elements of one block row
  auto const* s = in.shape_ptr();
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  const unsigned B = s->dims[0], H = s->dims[1];
  const unsigned HB = s->max_dims[1] / 8, WB = s->max_dims[2] / wb, DB = s->max_dims[3] / 32;
  // With offset 1 and height 10 the data ends 3 rows into the second block, which leaves 5 rows of
  // bottom pad. The outer remainder turns 8 into 0 when the data ends exactly at a block edge.
  const unsigned top = s->pad[1], bottom = (8 - (s->pad[1] + H) % 8) % 8;
  // The same sums in columns, with the layout's block width in place of 8.
  const unsigned left = s->pad[2], right = (wb - (s->pad[2] + s->dims[2]) % wb) % wb;
  // Block rows that hold neither top nor bottom pad. It is signed because it can be -1: one block
  // row with pad at both ends, such as offset 1 and height 3, gives 1 - 1 - 1. That value tells
  // the top pass to finish the block on its own.
  const int inner = int(HB) - (top > 0 ? 1 : 0) - (bottom > 0 ? 1 : 0);
  if (B == 0 || DB == 0) return;
  // Blocks are ordered by batch, block row, block column and then depth chunk, so the chunks of
  // one column are neighbours in the table.
  auto blk_in = [&](unsigned b, unsigned r, unsigned c, unsigned k) {
    return static_cast<E const*>(gi.table[b * gi.per_batch + r * gi.row_blocks + c * DB + k]);
  };
  auto blk_out = [&](unsigned b, unsigned r, unsigned c, unsigned k) {
    return static_cast<E*>(go.table[b * go.per_batch + r * go.row_blocks + c * DB + k]);
  };
  // When output and input share the block the data is already in place and the copy is skipped.
  // Rows are contiguous in a block, so n rows move as n * 256 bytes.
  auto copy_rows = [&](E* o, E const* i, unsigned r0, unsigned n) {
    if (o != i && n > 0) std::memmove(o + r0 * rowb, i + r0 * rowb, n * 256);
  };
  auto fill_rows = [&](E* o, unsigned r0, unsigned r1) {
    for (unsigned x = r0 * rowb; x < r1 * rowb; ++x) o[x] = fill;
  };
  // The left and right pad columns of every row of the blocks of block row r.
  auto zap_columns = [&](unsigned b, unsigned r) {
    for (unsigned k = 0; k < DB; ++k) {
      // The whole height of the block is filled, including rows that are already pad, which is
      // harmless since the value is the same.
      if (left > 0) fill_cols<L>(blk_out(b, r, 0, k), 0, 8, 0, left, fill);
      // With one block column, left and right pad fall in the same block, at its two ends.
      if (right > 0) fill_cols<L>(blk_out(b, r, WB - 1, k), 0, 8, wb - right, wb, fill);
    }
  };
  for (unsigned b = 0; b < B; ++b) {
    if (top > 0) {
      for (unsigned c = 0; c < WB; ++c)
        for (unsigned k = 0; k < DB; ++k) {
          E* o = blk_out(b, 0, c, k);
          fill_rows(o, 0, top);
          // If this single block also holds the bottom pad, just the H data rows are copied;
          // otherwise the data runs to the end of the block. With top 2 and H 3, rows 0 and 1 are
          // filled, 2 to 4 copied and 5 to 7 filled.
          const unsigned n = inner < 0 ? H : 8 - top;
          copy_rows(o, blk_in(b, 0, c, k), top, n);
          if (inner < 0) fill_rows(o, top + H, 8);
        }
      // After the row copies above, since these may have brought the input's pad columns along.
      zap_columns(b, 0);
    }
    // The second test asks whether the last block row is a different one from the first. If the
    // two coincide and there is top pad, the pass above has already dealt with the bottom rows.
    if (bottom > 0 && int(HB) - (top > 0 ? 1 : 0) > 0) {
      for (unsigned c = 0; c < WB; ++c)
        for (unsigned k = 0; k < DB; ++k) {
          E* o = blk_out(b, HB - 1, c, k);
          copy_rows(o, blk_in(b, HB - 1, c, k), 0, 8 - bottom);
          fill_rows(o, 8 - bottom, 8);
        }
      zap_columns(b, HB - 1);
    }
    const unsigned first = top > 0 ? 1 : 0;
    // An inner count of 0 or -1 gives no iterations.
    for (int i = 0; i < inner; ++i) {
      const unsigned r = first + unsigned(i);
      // Only the blocks of the first and last columns are touched here, and just where there is
      // left or right pad. The blocks between them are full of data and are left as they stand in
      // the output.
      for (unsigned k = 0; k < DB; ++k) {
        // Edge-column blocks are merged: data lanes from the input, pad lanes filled.
        if (left > 0) copy_rows(blk_out(b, r, 0, k), blk_in(b, r, 0, k), 0, 8);
        // When there is one block column and left pad, the copy for the left side has already
        // brought this block over, so it is not repeated.
        if (right > 0 && (WB - 1 != 0 || left == 0)) copy_rows(blk_out(b, r, WB - 1, k), blk_in(b, r, WB - 1, k), 0, 8);
        // Both fills follow both copies: in the case of one block column, a copy made after the
        // left fill would overwrite it.
        if (left > 0) fill_cols<L>(blk_out(b, r, 0, k), 0, 8, 0, left, fill);
        if (right > 0) fill_cols<L>(blk_out(b, r, WB - 1, k), 0, 8, wb - right, wb, fill);
      }
    }
  }
}

template <class T>
using layout_tensor_of = LayoutTensor<typename T::layout>;

// A quantized output represents the real 0 by its offset, so that is the fill; its low bits are
// kept, which stores a negative offset correctly in a signed element. Other types use their zero
// value.
template <class T>
typename T::element_type zero_offset_fill(T const& out) {
  using E = typename T::element_type;
  if constexpr (T::is_quantized) {
    return static_cast<E>(static_cast<uint32_t>(out.interface_offset()));
  } else {
    return E{};
  }
}

}  // namespace

// The fill is the stored element of y, copied bit for bit, so it must already be in the output's
// encoding. The two checks come before padzap_core writes anything.
template <class T>
GraphStatus padzap_inplace_impl_v(T& out, T const& in, LayoutTensor<typename T::layout> const& y) {
  using E = typename T::element_type;
  if (!trisk::ops_int::holds_depth(y, 1)) {
    OPLOG_ERROR("Padzap: the fill tensor holds no element");
    return -1;
  }
  if (!zap_geometry_ok(out, in)) return -1;
  // y has no interface: its stored element, through its own shape and blocks.
  const long origin[4] = {0, 0, 0, 0};
  E f;
  std::memcpy(static_cast<void*>(&f), y.element_addr0(4, origin), sizeof f);
  padzap_core(out, in, f);
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T>
[[gnu::used]] GraphStatus padzap_inplace_impl(T& out, T const& in, LayoutTensor<typename T::layout> const& y) {
  return padzap_inplace_impl_v<trisk::value_tensor_t<T>>(out, in, y);
}

// The two-input form: the fill is not passed in but derived from the output's own interface.
template <class T>
GraphStatus compat_padzap_v(T& out, T const& in) {
  if (!zap_geometry_ok(out, in)) return -1;
  padzap_core(out, in, zero_offset_fill(out));
  return 0;
}
// Forwards to the body for the value type of T. The attribute makes the compiler emit the function
// even where nothing in the program refers to it.
template <class T>
[[gnu::used]] GraphStatus compat_padzap(T& out, T const& in) {
  return compat_padzap_v<trisk::value_tensor_t<T>>(out, in);
}

// Prepares pad positions for a maximum, where they must not win over data. The integer types
// instantiated here are unsigned, so the fill E{} is their lowest code, whatever real value the
// offset gives it.
template <class T>
GraphStatus compat_maxpool_padzap_v(T& out, T const& in) {
  using E = typename T::element_type;
  if (!zap_geometry_ok(out, in)) return -1;
  E f{};
  // A zero here would exceed negative data in a maximum, so half floats take a fill given by its
  // bit pattern instead.
  if constexpr (std::is_same_v<E, Float16>) f = Float16::from_bits(0xFC00);
  padzap_core(out, in, f);
  return 0;
}
template <class T>
[[gnu::used]] GraphStatus compat_maxpool_padzap(T& out, T const& in) {
  return compat_maxpool_padzap_v<trisk::value_tensor_t<T>>(out, in);
}

// Touches neither tensor and reports success; the pad positions keep whatever they hold.
template <class T>
GraphStatus compat_free_padzap_v(T&, T const&) {
  return 0;
}
template <class T>
[[gnu::used]] GraphStatus compat_free_padzap(T& a0, T const& a1) {
  return compat_free_padzap_v<trisk::value_tensor_t<T>>(a0, a1);
}

namespace {

// The element-by-element form for run-time typed tensors. It copies the elements within the
// input's dims and fills no pad position, as those lie outside the dims that it walks.
GraphStatus padzap_reference(Tensor& out, Tensor const& in) {
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:2334:WARNING:PadZap using reference ...\n", kLogFile);
  const dims4 e = dims_of(in);
  if (e[0] == 0) return 0;
  // An output larger than the input is accepted; one that is smaller, or lacks storage for its
  // dims, is refused before the loop writes to it.
  if (!trisk::ops_int::covers(dims_of(out), e) || !trisk::ops_int::storage_covers_dims(out)) {
    const dims4 o = dims_of(out);
    ZP_OPINT_SMALL_OUTPUT(o, e);
    return -1;
  }
  trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    InterfaceRef ri, ro;
    void const* pi = element_at(in, b, h, w, d, &ri);
    void* po = element_at(out, b, h, w, d, &ro);
    // Decoded by one interface and encoded by the other, so a difference in scale or type is
    // converted on the way.
    ro.write_float(po, ri.read_float(pi));
  });
  return 0;
}

}  // namespace

// Accepts the three-input form, whose third tensor is ignored.
template <class T>
GraphStatus padzap_generic(T& out, T const& in, T const&) {
  return padzap_reference(out, in);
}

GraphStatus compat_padzap_generic(Tensor& out, Tensor const& in) { return padzap_reference(out, in); }

// Fails with 255 and a logged error on each call, without looking at the graph or the op; no
// output storage is made here.
template <class O, class T>
int padzap_inplace_alloc(Graph&, O&) {
  zeltodsp_log(0, "%s:2515::ERROR:Fatal error in %s function\n", kLogFile, "padzap_inplace_alloc");
  return 255;
}

// ---------------------------------------------------------------- DepthPadzap

template <class T>
GraphStatus depth_pad_zap_inplace_impl_v(T& out, T const& in, Int32Tensor const& count) {
  // Guards the raw read that follows; an empty count tensor has no first element.
  if (count.total_storage_elements() == 0 || const_cast<Int32Tensor&>(count).raw_data() == nullptr) {
    OPLOG_ERROR("DepthPadzap: the count tensor holds no element");
    return -1;
  }
  // Read as unsigned, so a negative count turns into a very large one and ends in the early return
  // below: -1 becomes 4294967295.
  const uint32_t dv = *static_cast<uint32_t const*>(const_cast<Int32Tensor&>(count).raw_data());
  const unsigned D = in.dim(3);
  // Depth rounded up to whole chunks: 40 channels occupy 64. A count at or past that leaves no
  // stored channel to clear.
  if (uint64_t{(uint64_t{D} + 31) / 32 * 32} <= dv) return 0;
  const unsigned B = in.dim(0);
  if (B == 0) return 0;
  // The chunk in which the clearing starts and the channel within it: a count of 40 gives chunk 1
  // and channel 8.
  const unsigned k = dv / 32, c = dv % 32;
  // A count that is a multiple of 32 falls on a chunk edge and clears nothing. In general just the
  // chunk that holds the count is cleared, from that channel on; later chunks are not visited.
  if (c == 0) return 0;
  const trisk::ops_int::CroutonGrid<T> go(out);
  // The count was measured against the input's depth, so the output's own number of chunks is
  // tested separately before its table is indexed.
  if (k >= go.depth_blocks) return 0;
  // Limited to the batches that the output's table has entries for.
  const unsigned nb = B < go.max_dims[0] ? B : go.max_dims[0];
  // Blocks per batch divided by chunks per column gives the number of block positions in height
  // and width, which the loop visits as one flat run.
  const unsigned spatial = go.per_batch / go.depth_blocks;
  for (unsigned b = 0; b < nb; ++b)
    for (unsigned s = 0; s < spatial; ++s) {
      auto* blk = static_cast<uint8_t*>(go.table[b * go.per_batch + s * go.depth_blocks + k]);
      // Each 128-byte vector is taken as 32 channels of 4 bytes, and a block as 16 such vectors.
      // Starting at channel 8 clears bytes 32 to 127 of each vector. The bytes written are zero
      // whatever the output's offset is.
      for (unsigned v = 0; v < 2048; v += 128) std::memset(blk + v + 4 * c, 0, 128 - 4 * c);
    }
  return 0;
}
template <class T>
[[gnu::used]] GraphStatus depth_pad_zap_inplace_impl(T& out, T const& in, Int32Tensor const& count) {
  return depth_pad_zap_inplace_impl_v<trisk::value_tensor_t<T>>(out, in, count);
}

// Like padzap_inplace_alloc: logs an error and returns 255 whenever it is called.
template <class O, class T>
int depth_pad_zap_inplace_alloc(Graph&, O&) {
  zeltodsp_log(0, "%s:2659::ERROR:Fatal error in %s function\n", kLogFile, "depth_pad_zap_inplace_alloc");
  return 255;
}

// ---------------------------------------------------------------- SlicePad_shape_inplace

namespace {

template <class T>
constexpr bool is_flat_v = [] {
  // The test has to be a constexpr branch so that storage_type is not looked up on Tensor. A
  // storage type of void** means a table of block pointers; another type means one contiguous
  // region.
  if constexpr (is_generic_v<T>) {
    return false;
  } else {
    return !std::is_same_v<typename T::storage_type, void**>;
  }
}();

// Q - P per dimension, as signed 32-bit shifts.
void shifts(TensorShape<4> const& P, TensorShape<4> const& Q, int64_t dl[4]) {
  // The subtraction wraps in 32 bits and is then read as signed: Q = 0 and P = 2 give 4294967294,
  // which is -2. Output x reads input x + dl, so -2 makes output 2 read input 0.
  for (unsigned i = 0; i < 4; ++i) dl[i] = static_cast<int32_t>(Q.dim(i) - P.dim(i));
}

// The stored bits of U's element (0, 0, 0, 0), repeated over 32 bits.
template <unsigned Es, class U>
bool pad_word(U const& pad, uint32_t& word) {
  if (!trisk::ops_int::holds_depth(pad, 1)) {
    OPLOG_ERROR("SlicePad_shape_inplace: the pad tensor holds no element");
    return false;
  }
  // The pad tensor may have another type than the data but must match it in element size, since
  // just its bits are used.
  static_assert(U::element_size == Es);
  uint32_t v = 0;
  // Copies the bytes into the low end of v, which relies on a little-endian target; the upper
  // bytes stay 0 for the multiplications below.
  std::memcpy(&v, &elem(pad, 0, 0, 0, 0), Es);
  // One byte 0x12 becomes 0x12121212 and two bytes 0x1234 become 0x12341234, so a 32-bit store
  // lays down whole pad elements.
  word = Es == 1 ? v * 0x01010101u : Es == 2 ? v * 0x00010001u : v;
  return true;
}

// The path for contiguous storage: after the pad and storage checks it hands everything to
// slice_pad_copy_4d, whose status is returned as it is. P and Q are passed on separately here, not
// as the shifts that the other paths use.
template <class T, class U>
GraphStatus flat_inplace(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q, U const& pad) {
  constexpr unsigned es = T::element_size;
  uint32_t fill;
  if (!pad_word<es>(pad, fill)) return -1;
  const dims4 di = dims_of(in), o = dims_of(out);
  if (!trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("SlicePad_shape_inplace: tensors without storage for their dims");
    return -1;
  }
  const slice_pad_params prm{es, fill, out.raw_data(), const_cast<T&>(in).raw_data(), di[0], di[1], di[2], di[3]};
  const uint32_t p[4] = {P.dim(0), P.dim(1), P.dim(2), P.dim(3)}, q[4] = {Q.dim(0), Q.dim(1), Q.dim(2), Q.dim(3)};
  return slice_pad_copy_4d(prm, p, q, o.data());
}

// Lane (column, channel) of each byte of a block row of layout L.
template <class L>
struct RowLanes {
  // One entry for each byte of a 256-byte block row. The tables let crouton_inplace build its mask
  // per byte without knowing how the layout orders columns and channels.
  uint8_t col[256], chan[256];
  RowLanes() {
    for (unsigned c = 0; c < L::block_cols; ++c)
      for (unsigned k = 0; k < 32; ++k)
        for (unsigned j = 0; j < L::element_bytes; ++j) {
          // Taken from row 0. The lanes are the same in the other rows, because a row is a fixed
          // stretch of 256 bytes. All bytes of an element get the same column and channel.
          const unsigned at = L::offset_in_block(0, c, k) * L::element_bytes + j;
          col[at] = static_cast<uint8_t>(c);
          chan[at] = static_cast<uint8_t>(k);
        }
  }
};

// Writes whole 128-byte vectors, so the length has to be a multiple of 128; the callers pass a
// block of 2048 bytes or a row of 256.
void fill_pattern(uint8_t* dst, uint8_t const* pattern, unsigned bytes) {
  for (unsigned v = 0; v < bytes; v += 128) std::memcpy(dst + v, pattern, 128);
}

// Positions [lo, hi) of a block of `n` starting at output index o0 that map
// inside an input of extent `in` under shift dl, within an output of extent out.
void inside_span(int64_t o0, unsigned n, int64_t dl, int64_t in, int64_t out, int& lo, int& hi, int& lo_ext) {
  // Solves 0 <= o0 + i + dl < in for i. With o0 = 0, n = 8, dl = -2 and in = 5 the bounds are 2
  // and 7, so positions 2 to 6 are data. For the next block, o0 = 8, they are -6 and -1, both
  // clamped to 0, which is an empty span.
  int64_t a = -dl - o0, b = in - dl - o0;
  const int64_t e = out - o0;
  a = a < 0 ? 0 : a > n ? n : a;
  b = b < 0 ? 0 : b > n ? n : b;
  lo = int(a);
  hi = int(b);
  // In the example above an output extent of 4 cuts this to 4, while hi remains 7.
  lo_ext = int(b < e ? b : e);  // the inside end within the output's extent
}

// The tile read of an input block position that is not block-aligned: the
// elements of padded input positions (b, h + r, w + c, d + k) that lie in
// the input's blocks, in the block's own order; others keep their bytes.
template <class T>
void gather_tile(trisk::ops_int::CroutonGrid<T> const& g, uint8_t* blk, unsigned rows, int64_t b, int64_t h,
                 int64_t w, int64_t d) {
  using L = typename T::layout;
  // Coordinates count from the start of the first block, pad offsets included, and may be negative
  // or past the end. It is the slow counterpart of read_tile in crouton_inplace, which later
  // overlays the pad lanes.
  constexpr unsigned es = L::element_bytes, G = L::block_cols;
  // Channels contiguous in the depth-major layouts.
  constexpr bool runs = L::depth_step == 1;
  if (b < 0 || b >= g.max_dims[0]) return;
  // Rounds towards minus infinity, where plain division would round towards zero: d = -5 and d =
  // -32 both give chunk -1, and d = -33 gives -2.
  const int64_t c0 = d >= 0 ? d / 32 : -((31 - d) / 32);  // chunk of channel d
  // For d = 40 the first chunk is 1 and the split is 24: tile channels 0 to 23 come from channels
  // 8 to 31 of chunk 1, and the remaining 8 from the start of chunk 2. An aligned d gives 32,
  // which leaves the second part empty.
  const unsigned split = unsigned(32 - (d - c0 * 32));    // channels from chunk c0
  for (unsigned r = 0; r < rows; ++r) {
    const int64_t hh = h + r;
    // Skipped before the remainders below are taken, so those see non-negative rows that lie in
    // the grid.
    if (hh < 0 || hh >= g.max_dims[1]) continue;
    for (unsigned c = 0; c < G; ++c) {
      const int64_t ww = w + c;
      if (ww < 0 || ww >= g.max_dims[2]) continue;
      for (unsigned part = 0; part < 2; ++part) {
        const int64_t chunk = c0 + part;
        const unsigned k0 = part == 0 ? 0 : split, k1 = part == 0 ? (split < 32 ? split : 32) : 32;
        // Drops an empty part and a chunk that the input has no block for; the tile keeps its old
        // bytes there.
        if (k0 >= k1 || chunk < 0 || chunk >= g.depth_blocks) continue;
        auto const* src = static_cast<uint8_t const*>(*g.entry_padded(uint32_t(b), uint32_t(hh), uint32_t(ww), uint32_t(chunk * 32)));
        // First source channel within the chunk. For d = 40 it is 40 + 0 - 32 = 8 in the first
        // part and 40 + 24 - 64 = 0 in the second.
        const unsigned sk0 = unsigned(d + k0 - chunk * 32);
        if constexpr (runs) {
          // A channel step of 1 means the part is one run of bytes in both blocks, so a single
          // copy moves it.
          std::memcpy(blk + L::offset_in_block(r, c, k0) * es, src + L::offset_in_block(hh % 8, ww % G, sk0) * es,
                      (k1 - k0) * es);
        } else {
          // Channels are apart in this layout, so each element's offset is looked up on both
          // sides.
          for (unsigned k = k0; k < k1; ++k)
            std::memcpy(blk + L::offset_in_block(r, c, k) * es,
                        src + L::offset_in_block(hh % 8, ww % G, sk0 + (k - k0)) * es, es);
        }
      }
    }
  }
}

// Builds the output block by block. A block with no wanted data is filled with pad; another is
// first read whole from the input, aligned or gathered, and then has its pad rows and lanes laid
// over it. Elements are moved as stored bits. The overlay must follow the read, which may bring in
// bytes from outside the input's dims.
template <class T, class U>
GraphStatus crouton_inplace(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q, U const& pad) {
  using L = typename T::layout;
  constexpr unsigned G = L::block_cols;
  if (!trisk::ops_int::holds_depth(pad, 1)) {
    OPLOG_ERROR("SlicePad_shape_inplace: the pad tensor holds no element");
    return -1;
  }
  const trisk::ops_int::CroutonGrid<T> go(out);
  const dims4 o = dims_of(out), n = dims_of(in);
  // The loops take output position 0 as the corner of the first block, so leading offsets in the
  // output are refused, as are dims that its blocks do not cover.
  bool grid_ok = go.pad[0] == 0 && go.pad[1] == 0 && go.pad[2] == 0 && go.pad[3] == 0 && o[0] <= go.max_dims[0];
  for (unsigned i = 1; i < 4; ++i) grid_ok = grid_ok && o[i] <= go.max_dims[i];
  if (!grid_ok) {
    OPLOG_ERROR("SlicePad_shape_inplace: output blocks with leading offsets %u,%u,%u,%u", go.pad[0], go.pad[1],
                go.pad[2], go.pad[3]);
    return -1;
  }
  // The pattern: the first vector of U's tile at its origin.
  alignas(128) uint8_t tile[2048] = {};
  // The returned pointer is what gets read, not the local tile. The depth argument includes the
  // pad tensor's depth offset, as in the other read_tile call below.
  auto const* t = static_cast<uint8_t const*>(pad.read_tile(0, tile, 0, 0, 0, int(pad.shape_ptr()->pad[3])));
  alignas(128) uint8_t pattern[128];
  // Copied to a local buffer before the first output block is written.
  std::memcpy(pattern, t, 128);
  // Built once per layout, on first use, and shared by later calls; it is not changed after that.
  static const RowLanes<L> lanes;
  // The pattern is doubled to the 256 bytes of a block row, so the blend can index the row, the
  // pattern and the mask with the same i.
  alignas(128) uint8_t pattern2[256], mask[256];
  std::memcpy(pattern2, pattern, 128);
  std::memcpy(pattern2 + 128, pattern, 128);
  // Ranges that the current mask was built for. They start at -1, which no real range has, so the
  // first partial block builds the mask.
  int key[4] = {-1, -1, -1, -1};
  int64_t dl[4];
  shifts(P, Q, dl);
  const unsigned in_pad_d = in.shape_ptr()->pad[3];
  const trisk::ops_int::CroutonGrid<T> gi(in);
  const int64_t ip[3] = {gi.pad[0], gi.pad[1], gi.pad[2]};
  for (unsigned b = 0; b < o[0]; ++b) {
    const int64_t ib = int64_t{b} + dl[0];
    void** row0 = go.table + b * go.per_batch;
    // A batch outside the input is filled over all its blocks, including those past the output's
    // dims in height, width or depth.
    if (ib < 0 || ib >= n[0]) {
      for (unsigned i = 0; i < go.per_batch; ++i) fill_pattern(static_cast<uint8_t*>(row0[i]), pattern, 2048);
      continue;
    }
    for (unsigned hb = 0; hb < o[1]; hb += 8) {
      int r0, r1, r1e;
      // Done per axis, so the spans of an outer axis are reused by all the blocks inside it.
      inside_span(hb, 8, dl[1], n[1], o[1], r0, r1, r1e);
      for (unsigned wb = 0; wb < o[2]; wb += G) {
        int c0, c1, c1e;
        inside_span(wb, G, dl[2], n[2], o[2], c0, c1, c1e);
        for (unsigned db = 0; db < o[3]; db += 32) {
          int k0, k1, k1e;
          inside_span(db, 32, dl[3], n[3], o[3], k0, k1, k1e);
          auto* blk = static_cast<uint8_t*>(*go.entry_padded(b, hb, wb, db));
          // Tested against the ends limited to the output's extent: a block whose only input data
          // lies past the output's dims is also plain pad and needs no read.
          if (r0 >= r1e || c0 >= c1e || k0 >= k1e) {
            fill_pattern(blk, pattern, 2048);
            continue;
          }
          // The last block row may need fewer than 8 rows: an output height of 10 leaves 2 for the
          // second one.
          const unsigned rows = o[1] - hb < 8 ? o[1] - hb : 8;
          const int64_t th = hb + dl[1], tw = wb + dl[2], td = db + dl[3];
          // The source is one whole input block when its padded row, column and channel are all
          // multiples of the block size. The sign is tested separately because a negative multiple
          // such as -8 also has remainder 0.
          if (th + ip[1] >= 0 && (th + ip[1]) % 8 == 0 && (tw + ip[2]) % G == 0 && (td + in_pad_d) % 32 == 0 &&
              tw + ip[2] >= 0 && td + in_pad_d >= 0) {
            // read_tile is given batch, row and column without the input's offsets, but the
            // channel with its offset; gather_tile below wants all four with offsets.
            in.read_tile(rows | 0x20u, blk, unsigned(ib), int(th), int(tw), int(td + in_pad_d));
          } else {
            gather_tile(gi, blk, rows, ib + ip[0], th + ip[1], tw + ip[2], td + in_pad_d);
          }
          // True when some column or channel of a data row is pad. The ends c1 and k1 are used
          // rather than the limited ones, so lanes past the output's dims that still map inside
          // the input keep the input's data.
          const bool part_row = c0 > 0 || c1 < int(G) || k0 > 0 || k1 < 32;
          // Neighbouring blocks often share the same ranges, so the 256-entry mask is rebuilt only
          // when one of the four bounds has changed.
          if (part_row && (c0 != key[0] || c1 != key[1] || k0 != key[2] || k1 != key[3])) {
            // The byte mask of a row's pad lanes, for this column and channel range.
            for (unsigned i = 0; i < 256; ++i) {
              const int c = lanes.col[i], k = lanes.chan[i];
              mask[i] = (c < c0 || c >= c1 || k < k0 || k >= k1) ? 0xFF : 0;
            }
            key[0] = c0, key[1] = c1, key[2] = k0, key[3] = k1;
          }
          // Rows outside the input are replaced whole. Rows inside it have just their masked bytes
          // replaced, or are left alone when the block has no pad lanes.
          for (int r = 0; r < 8; ++r) {
            uint8_t* row = blk + 256 * r;
            if (r < r0 || r >= r1) {
              fill_pattern(row, pattern, 256);
            } else if (part_row) {
              for (unsigned i = 0; i < 256; ++i) row[i] = (row[i] & ~mask[i]) | (pattern2[i] & mask[i]);
            }
          }
        }
      }
    }
  }
  return 0;
}

// The element-wise path for the wide layouts. It applies the same shifts and bounds as
// crouton_inplace and copies stored elements without conversion, but makes no assumption about
// block shape.
template <class T, class U>
GraphStatus wide_inplace(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q, U const& pad) {
  if (!trisk::ops_int::holds_depth(pad, 1)) {
    OPLOG_ERROR("SlicePad_shape_inplace: the pad tensor holds no element");
    return -1;
  }
  // Held by value, so later writes to the output cannot change it.
  const auto f = elem(pad, 0, 0, 0, 0);
  const dims4 o = dims_of(out), n = dims_of(in);
  int64_t dl[4];
  shifts(P, Q, dl);
  trisk::ops_int::for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    // The shifts are signed 64-bit values, so a position before the input's start is negative and
    // fails the range test instead of wrapping.
    const int64_t x[4] = {b + dl[0], h + dl[1], w + dl[2], d + dl[3]};
    bool inside = true;
    for (unsigned k = 0; k < 4; ++k) inside = inside && x[k] >= 0 && x[k] < n[k];
    elem(out, b, h, w, d) = inside ? elem(in, unsigned(x[0]), unsigned(x[1]), unsigned(x[2]), unsigned(x[3])) : f;
  });
  return 0;
}

}  // namespace

// Picks the path from the storage kind of T at compile time. The third shape is not read; the
// output's dims give the size of the window.
template <class T, class U, class S>
GraphStatus slicepad_shape_va_impl_v(T& out, T const& in, S const& P, S const& Q, S const&, U const& pad) {
  if constexpr (is_flat_v<T>) {
    return flat_inplace(out, in, P, Q, pad);
  } else {
    return crouton_inplace(out, in, P, Q, pad);
  }
}
template <class T, class U, class S>
[[gnu::used]] GraphStatus slicepad_shape_va_impl(T& out, T const& in, S const& P, S const& Q, S const& a4, U const& pad) {
  return slicepad_shape_va_impl_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<U>, trisk::value_tensor_t<S>>(
      out, in, P, Q, a4, pad);
}

// Differs from slicepad_shape_va_impl_v for block storage alone, where it goes element by element
// rather than by whole blocks.
template <class T, class U, class S>
GraphStatus slicepad_shape_va_wide_impl_v(T& out, T const& in, S const& P, S const& Q, S const&, U const& pad) {
  if constexpr (is_flat_v<T>) {
    return flat_inplace(out, in, P, Q, pad);
  } else {
    return wide_inplace(out, in, P, Q, pad);
  }
}
template <class T, class U, class S>
[[gnu::used]] GraphStatus slicepad_shape_va_wide_impl(T& out, T const& in, S const& P, S const& Q, S const& a4, U const& pad) {
  return slicepad_shape_va_wide_impl_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<U>, trisk::value_tensor_t<S>>(
      out, in, P, Q, a4, pad);
}

// ---------------------------------------------------------------- weights

namespace {

template <class T>
bool pads_zero(T const& t) {
  auto const* s = t.shape_ptr();
  return s->pad[0] == 0 && s->pad[1] == 0 && s->pad[2] == 0 && s->pad[3] == 0;
}

// The element path; every address is checked against the storage first, so
// that a weight shape the layout cannot hold is refused before anything is written.
template <class T>
GraphStatus weights_elements(T& out, T const& in, int64_t const dl[4], uint8_t padb) {
  const dims4 o = dims_of(out), n = dims_of(in);
  const uint64_t out_n = out.total_storage_elements(), in_n = in.total_storage_elements();
  auto* ob = static_cast<uint8_t*>(out.raw_data());
  auto const* ib = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
  // An empty input needs no storage: no position maps inside it, so the output becomes all pad.
  bool ok = ob != nullptr && (count_of(n) == 0 || ib != nullptr);
  // A single walk that yields the output index, the inside flag and the input index. It runs once
  // to check and once to write, so the write visits exactly the addresses that were checked.
  auto visit = [&](auto&& f) {
    trisk::ops_int::for_each_element(o, [&](unsigned a, unsigned b, unsigned c, unsigned d) {
      const int64_t x[4] = {a + dl[0], b + dl[1], c + dl[2], d + dl[3]};
      bool inside = true;
      for (unsigned k = 0; k < 4; ++k) inside = inside && x[k] >= 0 && x[k] < n[k];
      long oi[4] = {long(a), long(b), long(c), long(d)};
      long ii[4] = {long(x[0]), long(x[1]), long(x[2]), long(x[3])};
      f(uint64_t(T::layout::element_index(*out.shape_ptr(), oi)), inside,
        inside ? uint64_t(T::layout::element_index(*in.shape_ptr(), ii)) : 0);
    });
  };
  // For a pad position the input index is a dummy 0 and is not compared, since nothing is read
  // there.
  if (ok) visit([&](uint64_t oi, bool inside, uint64_t ii) { ok = ok && oi < out_n && (!inside || ii < in_n); });
  if (!ok) {
    OPLOG_ERROR("SlicePad_shape_inplace: weights %ux%ux%ux%u from %ux%ux%ux%u pass their storage", o[0], o[1], o[2],
                o[3], n[0], n[1], n[2], n[3]);
    return -1;
  }
  visit([&](uint64_t oi, bool inside, uint64_t ii) { ob[oi] = inside ? ib[ii] : padb; });
  return 0;
}

// Fetches what both weight bodies need: the pad byte and the shifts. One byte is enough, because
// the weight paths treat elements as single bytes.
template <class T, class U>
bool weight_args(T const&, T const&, TensorShape<4> const& P, TensorShape<4> const& Q, U const& pad,
                 int64_t dl[4], uint8_t& padb) {
  if (!trisk::ops_int::holds_depth(pad, 1)) {
    OPLOG_ERROR("SlicePad_shape_inplace: the pad tensor holds no element");
    return false;
  }
  std::memcpy(&padb, &elem(pad, 0, 0, 0, 0), 1);
  shifts(P, Q, dl);
  return true;
}

// Whether the channel dims and shifts allow whole-block moves (group: the
// layout's block extent in dimension 3) and the storage holds the blocks.
template <class T>
bool block_path(T const& out, T const& in, int64_t const dl[4], unsigned group) {
  const dims4 o = dims_of(out), n = dims_of(in);
  // A combined test on the low five bits: both shifts must be multiples of 32. It holds for
  // negative shifts too, as -32 has those bits clear.
  if (((dl[2] | dl[3]) & 31) != 0) return false;
  // The two outer dims are free, since one block covers a single position in each of them.
  if (o[2] % 32 != 0 || n[2] % 32 != 0 || o[3] % group != 0 || n[3] % group != 0) return false;
  if (!pads_zero(out) || !pads_zero(in)) return false;
  // Elements are one byte, so the product of the dims is also the number of bytes that the block
  // loops address.
  return count_of(o) <= out.total_storage_elements() && count_of(n) <= in.total_storage_elements();
}

}  // namespace

// Blocks of 1024 bytes cover 32 by 32 positions of dimensions 2 and 3. They are stored with the
// dimension 2 block outermost, then the dimension 3 block, then dimensions 0 and 1. When
// block_path refuses, the checked element path gives the result instead.
template <class T, class U>
GraphStatus slicepad_shfl_weights_impl_v(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q,
                                       TensorShape<4> const&, U const& pad) {
  int64_t dl[4];
  uint8_t padb;
  if (!weight_args(out, in, P, Q, pad, dl, padb)) return -1;
  if (!block_path(out, in, dl, 32)) return weights_elements(out, in, dl, padb);
  const dims4 o = dims_of(out), n = dims_of(in);
  // The shifts in blocks. They are exact multiples of 32 at this point, so -32 becomes -1 with
  // nothing lost.
  const int64_t a2 = dl[2] >> 5, a3 = dl[3] >> 5;
  const int64_t I2 = n[2] / 32, I3 = n[3] / 32;
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  auto const* src = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
  // The loops follow the storage order, which is why dst can simply advance by one block per step.
  for (int64_t i = 0; i < o[2] / 32; ++i)
    for (int64_t j = 0; j < o[3] / 32; ++j)
      for (int64_t k = 0; k < o[0]; ++k)
        for (int64_t l = 0; l < o[1]; ++l, dst += 1024) {
          const int64_t si = i + a2, sj = j + a3, sk = k + dl[0], sl = l + dl[1];
          if (si >= 0 && si < I2 && sj >= 0 && sj < I3 && sk >= 0 && sk < n[0] && sl >= 0 && sl < n[1]) {
            // With input dims 3, 3, 64, 96 there are 2 by 3 blocks. Block (1, 2) at dimension 0 =
            // 0 and dimension 1 = 1 is number ((1 * 3 + 2) * 3 + 0) * 3 + 1 = 46, at byte 47104.
            vmemcpy_h(dst, src + (((si * I3 + sj) * n[0] + sk) * n[1] + sl) * 1024, 1024);
          } else {
            vmemset_h(dst, padb, 1024);
          }
        }
  return 0;
}
template <class T, class U>
[[gnu::used]] GraphStatus slicepad_shfl_weights_impl(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q,
                                       TensorShape<4> const& a4, U const& pad) {
  return slicepad_shfl_weights_impl_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<U>>(out, in, P, Q, a4, pad);
}

// Here a stored block is 2048 bytes and covers 64 positions of dimension 3, as two halves of 1024
// bytes for 32 positions each. The dimension 3 pair is outermost, followed by dimensions 0 and 1
// and the dimension 2 block.
template <class T, class U>
GraphStatus slicepad_deep_weights_impl_v(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q,
                                       TensorShape<4> const&, U const& pad) {
  int64_t dl[4];
  uint8_t padb;
  if (!weight_args(out, in, P, Q, pad, dl, padb)) return -1;
  // Dimension 3 must be a multiple of 64 so that no block is half used, although its shift need be
  // a multiple of 32 only.
  if (!block_path(out, in, dl, 64)) return weights_elements(out, in, dl, padb);
  const dims4 o = dims_of(out), n = dims_of(in);
  const int64_t a2 = dl[2] >> 5, a3 = dl[3] >> 5;
  const int64_t D2 = o[2] / 32, I2 = n[2] / 32, I3 = n[3] / 32;
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  auto const* src = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
  // Counts halves, not whole blocks. A shift of 32 pairs them differently: with a3 = 1, output
  // half 0 reads the second half of input block 0, and output half 1 reads the first half of input
  // block 1.
  for (int64_t j = 0; j < o[3] / 32; ++j)
    for (int64_t k0 = 0; k0 < o[0]; ++k0)
      for (int64_t k1 = 0; k1 < o[1]; ++k1)
        for (int64_t i = 0; i < D2; ++i) {
          // j / 2 selects the block and j % 2 the half: j = 3 is the second half in pair 1. The
          // address is computed in full because this loop order does not follow storage order.
          uint8_t* d = dst + (((j / 2) * o[0] + k0) * o[1] * D2 + k1 * D2 + i) * 2048 + (j % 2) * 1024;
          const int64_t g = j + a3, s0 = k0 + dl[0], s1 = k1 + dl[1], s2 = i + a2;
          // The range test comes before g / 2 and g % 2 are used, so these see no negative g.
          if (s2 >= 0 && s2 < I2 && g >= 0 && g < I3 && s0 >= 0 && s0 < n[0] && s1 >= 0 && s1 < n[1]) {
            vmemcpy_h(d, src + ((((g / 2) * n[0] + s0) * n[1] + s1) * I2 + s2) * 2048 + (g % 2) * 1024, 1024);
          } else {
            vmemset_h(d, padb, 1024);
          }
        }
  return 0;
}
template <class T, class U>
[[gnu::used]] GraphStatus slicepad_deep_weights_impl(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q,
                                       TensorShape<4> const& a4, U const& pad) {
  return slicepad_deep_weights_impl_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<U>>(out, in, P, Q, a4, pad);
}

// ---------------------------------------------------------------- instances
// One instance per registered type (the tests call them directly too).

#define ZP_PAD_I(T) template GraphStatus pad_impl<T>(T&, T const&, Tensor const&);
#define ZP_PADV_I(T) template GraphStatus pad_value_impl<T>(T&, T const&, Tensor const&, Tensor const&);
#define ZP_SPS_I(T) \
  template GraphStatus slicepad_shape_impl<T>(T&, T const&, TensorShape<4> const&, TensorShape<4> const&, \
                                              TensorShape<4> const&, Tensor const&);
#define ZP_SP5_I(T)                                                                                          \
  template GraphStatus slicepad_shape_5d_impl<T>(T&, T const&, TensorShape<5> const&, TensorShape<5> const&, \
                                                 TensorShape<5> const&, Int32Tensor const&);
#define ZP_SP5G_I(T)                                                                                   \
  template GraphStatus slicepad_shape_5d_impl_generic_padval<T>(T&, T const&, TensorShape<5> const&, \
                                                                TensorShape<5> const&, TensorShape<5> const&, Tensor const&);
// Bundles the three-input zap, the two-input zap and the no-op form, which are instantiated for
// the same set of types.
#define ZP_ZAP_I(T)                                                                                   \
  template GraphStatus padzap_inplace_impl<T>(T&, T const&, LayoutTensor<typename T::layout> const&); \
  template GraphStatus compat_padzap<T>(T&, T const&);                                                \
  template GraphStatus compat_free_padzap<T>(T&, T const&);
// Kept apart from ZP_ZAP_I because fewer types have a max-pool zap.
#define ZP_MPZ_I(T) template GraphStatus compat_maxpool_padzap<T>(T&, T const&);
#define ZP_SPI_I(T, U)                                                                                            \
  template GraphStatus slicepad_shape_va_impl<T, U, TensorShape<4>>(T&, T const&, TensorShape<4> const&,         \
                                                                    TensorShape<4> const&, TensorShape<4> const&, \
                                                                    U const&);
#define ZP_SPIW_I(T, U)                                                                                           \
  template GraphStatus slicepad_shape_va_wide_impl<T, U, TensorShape<4>>(T&, T const&, TensorShape<4> const&,    \
                                                                         TensorShape<4> const&,                   \
                                                                         TensorShape<4> const&, U const&);
// Instantiates both weight bodies for the given type, so each can be called on either layout; the
// registrations further down pair each layout with one of them.
#define ZP_SPW_I(T, U)                                                                                         \
  template GraphStatus slicepad_shfl_weights_impl<T, U>(T&, T const&, TensorShape<4> const&,                  \
                                                        TensorShape<4> const&, TensorShape<4> const&, U const&); \
  template GraphStatus slicepad_deep_weights_impl<T, U>(T&, T const&, TensorShape<4> const&,                  \
                                                        TensorShape<4> const&, TensorShape<4> const&, U const&);

// Adding a type to a registration does not add it here, and the other way round: these lists and
// the registration lists are kept separately.
ZP_PAD_I(Tensor) ZP_PAD_I(PlainFloatTensor) ZP_PAD_I(PlainFloat16Tensor) ZP_PAD_I(PlainBFloat16Tensor)
ZP_PAD_I(QuantUint8Tensor) ZP_PAD_I(F16CroutonTensor) ZP_PAD_I(BFloat16CroutonTensor) ZP_PAD_I(QUint8CroutonTensor)
ZP_PAD_I(QUint16CroutonTensor) ZP_PAD_I(QuantInt32Tensor) ZP_PAD_I(QInt32CroutonTensor)
ZP_PADV_I(QUint8CroutonTensor) ZP_PADV_I(Tensor) ZP_PADV_I(PlainFloatTensor) ZP_PADV_I(PlainFloat16Tensor)
ZP_PADV_I(F16CroutonTensor)
ZP_SPS_I(Tensor) ZP_SPS_I(PlainFloatTensor) ZP_SPS_I(QUint8CroutonTensor) ZP_SPS_I(QUint16CroutonTensor)
ZP_SPS_I(QInt32CroutonTensor) ZP_SPS_I(Int32CroutonTensor) ZP_SPS_I(F16CroutonTensor) ZP_SPS_I(BFloat16CroutonTensor)
ZP_SP5_I(QuantUint8Tensor_5D) ZP_SP5_I(QuantUint16Tensor_5D) ZP_SP5_I(PlainFloat5DTensor)
ZP_SP5_I(PlainFloat16Tensor_5D) ZP_SP5_I(PlainBFloat16Tensor_5D)
ZP_SP5G_I(PlainFloat16Tensor_5D) ZP_SP5G_I(PlainBFloat16Tensor_5D)
ZP_ZAP_I(QUint8CroutonTensor) ZP_ZAP_I(QUint16CroutonTensor) ZP_ZAP_I(QInt32CroutonTensor)
ZP_ZAP_I(Int32CroutonTensor) ZP_ZAP_I(F16CroutonTensor) ZP_ZAP_I(BFloat16CroutonTensor)
ZP_MPZ_I(QUint8CroutonTensor) ZP_MPZ_I(QUint16CroutonTensor) ZP_MPZ_I(F16CroutonTensor)
template GraphStatus padzap_generic<Tensor>(Tensor&, Tensor const&, Tensor const&);
template GraphStatus depth_pad_zap_inplace_impl<QUint16CroutonTensor>(QUint16CroutonTensor&,
                                                                      QUint16CroutonTensor const&, Int32Tensor const&);
// The second type is that of the pad tensor. It must have the same element size as the first: a
// PlainFloatTensor output takes an Int32CroutonTensor pad, whose 32 bits are used as they are.
ZP_SPI_I(QUint8CroutonTensor, QUint8CroutonTensor) ZP_SPI_I(QuantUint8Tensor, QUint8CroutonTensor)
ZP_SPI_I(QUint16CroutonTensor, QUint16CroutonTensor) ZP_SPI_I(QuantUint16Tensor, QUint16CroutonTensor)
ZP_SPI_I(QInt32CroutonTensor, QInt32CroutonTensor) ZP_SPI_I(QuantInt32Tensor, QInt32CroutonTensor)
ZP_SPI_I(Int32CroutonTensor, Int32CroutonTensor) ZP_SPI_I(Int32Tensor, Int32CroutonTensor)
ZP_SPI_I(F16CroutonTensor, F16CroutonTensor) ZP_SPI_I(PlainFloatTensor, Int32CroutonTensor)
ZP_SPI_I(BatchedQUint16CroutonTensor_TCM, BatchedQUint16CroutonTensor)
ZP_SPI_I(BatchedQUint16CroutonTensor_TCM, BatchedQUint16CroutonTensor_TCM) ZP_SPI_I(QInt8CroutonTensor_TCM, QInt8CroutonTensor_TCM)
ZP_SPIW_I(QuantUint16Tensor, QUint16H1WideCroutonTensor)
ZP_SPIW_I(QUint16H1WideCroutonTensor, QUint16H1WideCroutonTensor)
ZP_SPW_I(ShflSWeightsTensor, QUint8CroutonTensor) ZP_SPW_I(DpSWeightsTensor, QUint8CroutonTensor)
ZP_SPW_I(ShflSWeightsTensor, QInt8CroutonTensor) ZP_SPW_I(DpSWeightsTensor, QInt8CroutonTensor)

ZP_SPI_I(QuantInt8Tensor_TCM, QInt8CroutonTensor) ZP_SPI_I(PlainFloat16Tensor, F16CroutonTensor_TCM)
ZP_SPIW_I(QUint16H1WideCroutonTensor, QUint16H1WideCroutonTensor_TCM)
// The allocate hooks never read the op: instances the tests can call without one.
template int padzap_inplace_alloc<int, QUint8CroutonTensor>(Graph&, int&);
template int depth_pad_zap_inplace_alloc<int, QUint16CroutonTensor>(Graph&, int&);

// ---------------------------------------------------------------- registrations

namespace {

using trisk::op;
using trisk::op_as;
using trisk::op_impl;
using trisk::PlacementOp;
using trisk::TypicalOp;

template <class T>
using zap_place_op = TypicalOp<&padzap_inplace_impl<T>, 0x100004>;
// The allocation hook is a template on the op type itself, so the op is named first and then
// passed to its own hook.
template <class T>
using zap_place = PlacementOp<zap_place_op<T>, &padzap_inplace_alloc<zap_place_op<T>, T>>;
template <class T>
using dzap_op = TypicalOp<&depth_pad_zap_inplace_impl<T>, 0x100004>;
template <class T>
using dzap_place = PlacementOp<dzap_op<T>, &depth_pad_zap_inplace_alloc<dzap_op<T>, T>>;

template <class T, class U>
using spi = op<"q::SlicePad_shape_inplace", &slicepad_shape_va_impl<T, U, TensorShape<4>>, 0x4>;
// The wide form goes through op_impl rather than op because it also passes a layout string.
template <class T, class U>
using spi_wide = op_impl<"q::SlicePad_shape_inplace", "",
                         TypicalOp<&slicepad_shape_va_wide_impl<T, U, TensorShape<4>>, 0x4>, nullptr, false,
                         "Qu16_h1w32d32">;
// The output type is fixed here and just the pad type varies. The tensor type's registration
// function is passed along with the op.
template <class U>
using spi_chb =
    op_impl<"q::SlicePad_shape_inplace", "",
            TypicalOp<&slicepad_shape_va_impl<BatchedQUint16CroutonTensor_TCM, U, TensorShape<4>>, 0x4>,
            &trisk::register_tensor_type<BatchedQUint16CroutonTensor_TCM>>;
template <class T, class U>
using spi_shfl = op_impl<"q::SlicePad_shape_inplace", "", TypicalOp<&slicepad_shfl_weights_impl<T, U>, 0x4>,
                         &trisk::register_tensor_type<T>>;
template <class T, class U>
using spi_deep = op_impl<"q::SlicePad_shape_inplace", "", TypicalOp<&slicepad_deep_weights_impl<T, U>, 0x4>,
                         &trisk::register_tensor_type<T>>;

}  // namespace

// One op name is registered many times, once for each supported tensor type.
ZP_REGISTER_OPS(
    op<"q::Pad", &pad_impl<Tensor>, 0x4>,
    op<"q::Pad", &pad_impl<PlainFloatTensor>, 0x4>,
    op<"q::Pad", &pad_impl<PlainFloat16Tensor>, 0x4>,
    op<"q::Pad", &pad_impl<PlainBFloat16Tensor>, 0x4>,
    op<"q::Pad", &pad_impl<QuantUint8Tensor>, 0x4>,
    op<"q::Pad", &pad_impl<F16CroutonTensor>, 0x4>,
    op<"q::Pad", &pad_impl<BFloat16CroutonTensor>, 0x4>,
    op<"q::Pad", &pad_impl<QUint8CroutonTensor>, 0x4>,
    op<"q::Pad", &pad_impl<QUint16CroutonTensor>, 0x4>,
    op<"q::Pad", &pad_impl<QuantInt32Tensor>, 0x4>,
    op<"q::Pad", &pad_impl<QInt32CroutonTensor>, 0x4>,
    op<"q::Pad_value", &pad_value_impl<QUint8CroutonTensor>, 0x4>,
    op<"q::Pad_value", &pad_value_impl<Tensor>, 0x4>,
    op<"q::Pad_value", &pad_value_impl<PlainFloatTensor>, 0x4>,
    op<"q::Pad_value", &pad_value_impl<PlainFloat16Tensor>, 0x4>,
    op<"q::Pad_value", &pad_value_impl<F16CroutonTensor>, 0x4>);

// The half-float 5D types appear twice because their two bodies differ in the pad tensor's type:
// Int32Tensor in one and a run-time typed Tensor in the other.
ZP_REGISTER_OPS(
    op<"q::SlicePad_shape", &slicepad_shape_impl<Tensor>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_impl<PlainFloatTensor>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_5d_impl<QuantUint8Tensor_5D>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_5d_impl<QuantUint16Tensor_5D>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_5d_impl<PlainFloat5DTensor>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_5d_impl<PlainFloat16Tensor_5D>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_5d_impl<PlainBFloat16Tensor_5D>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_5d_impl_generic_padval<PlainFloat16Tensor_5D>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_5d_impl_generic_padval<PlainBFloat16Tensor_5D>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_impl<QUint8CroutonTensor>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_impl<QUint16CroutonTensor>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_impl<QInt32CroutonTensor>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_impl<Int32CroutonTensor>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_impl<F16CroutonTensor>, 0x4>,
    op<"q::SlicePad_shape", &slicepad_shape_impl<BFloat16CroutonTensor>, 0x4>);

// Helpers for the next registration list alone; both macros are undefined right after it.
#define ZP_ZAP_PLACE(T, NAME, IMPL) op_impl<NAME, IMPL, zap_place<T>>
#define ZP_ZAP(NAME, IMPL, FN, T, FLAGS) op_as<NAME, IMPL, &FN<T>, FLAGS>
ZP_REGISTER_OPS(
    ZP_ZAP_PLACE(QUint8CroutonTensor, "q::Padzap", "Padzap_inplace"),
    ZP_ZAP_PLACE(QUint8CroutonTensor_TCM, "q::Padzap.tcm", "Padzap.tcm_inplace"),
    ZP_ZAP_PLACE(QUint16CroutonTensor, "q::Padzap", "Padzap_inplace"),
    ZP_ZAP_PLACE(QUint16CroutonTensor_TCM, "q::Padzap.tcm", "Padzap.tcm_inplace"),
    ZP_ZAP_PLACE(QInt32CroutonTensor, "q::Padzap", "Padzap_inplace"),
    ZP_ZAP_PLACE(QInt32CroutonTensor_TCM, "q::Padzap.tcm", "Padzap.tcm_inplace"),
    ZP_ZAP_PLACE(Int32CroutonTensor, "q::Padzap", "Padzap_inplace"),
    ZP_ZAP_PLACE(Int32CroutonTensor_TCM, "q::Padzap.tcm", "Padzap.tcm_inplace"),
    ZP_ZAP_PLACE(F16CroutonTensor, "q::Padzap", "Padzap_inplace"),
    ZP_ZAP_PLACE(F16CroutonTensor_TCM, "q::Padzap.tcm", "Padzap.tcm_inplace"),
    ZP_ZAP_PLACE(BFloat16CroutonTensor, "q::Padzap", "Padzap_inplace"),
    ZP_ZAP_PLACE(BFloat16CroutonTensor_TCM, "q::Padzap.tcm", "Padzap.tcm_inplace"),
    op<"q::Padzap", &padzap_generic<Tensor>, 0x4>,
    op<"q::Padzap", &compat_padzap_generic, 0x4>,
    ZP_ZAP("q::Padzap", "Padzap_inplace", compat_padzap, QUint8CroutonTensor, 0x4),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_inplace", compat_padzap, QUint8CroutonTensor_TCM, 0x4),
    ZP_ZAP("q::Padzap", "Padzap_inplace", compat_padzap, QUint16CroutonTensor, 0x4),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_inplace", compat_padzap, QUint16CroutonTensor_TCM, 0x4),
    ZP_ZAP("q::Padzap", "Padzap_inplace", compat_padzap, F16CroutonTensor, 0x4),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_inplace", compat_padzap, F16CroutonTensor_TCM, 0x4),
    ZP_ZAP("q::Padzap", "Padzap_inplace", compat_padzap, BFloat16CroutonTensor, 0x4),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_inplace", compat_padzap, BFloat16CroutonTensor_TCM, 0x4),
    ZP_ZAP("q::Padzap", "Padzap_inplace", compat_padzap, QInt32CroutonTensor, 0x4),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_inplace", compat_padzap, QInt32CroutonTensor_TCM, 0x4),
    ZP_ZAP("q::Padzap", "Padzap_inplace", compat_padzap, Int32CroutonTensor, 0x4),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_inplace", compat_padzap, Int32CroutonTensor_TCM, 0x4),
    ZP_ZAP("q::MaxPool_ZapPad", "MaxPool_ZapPad_inplace", compat_maxpool_padzap, QUint8CroutonTensor, 0x4),
    ZP_ZAP("q::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_inplace", compat_maxpool_padzap, QUint8CroutonTensor_TCM, 0x4),
    ZP_ZAP("q::MaxPool_ZapPad", "MaxPool_ZapPad_inplace", compat_maxpool_padzap, QUint16CroutonTensor, 0x4),
    ZP_ZAP("q::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_inplace", compat_maxpool_padzap, QUint16CroutonTensor_TCM, 0x4),
    ZP_ZAP("q::MaxPool_fp16_ZapPad", "MaxPool_fp16_ZapPad_inplace", compat_maxpool_padzap, F16CroutonTensor, 0x4),
    ZP_ZAP("q::MaxPool_fp16_ZapPad.tcm", "MaxPool_fp16_ZapPad.tcm_inplace", compat_maxpool_padzap, F16CroutonTensor_TCM, 0x4),
    ZP_ZAP("q::Padzap", "Padzap_free", compat_free_padzap, QUint8CroutonTensor, 0),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_free", compat_free_padzap, QUint8CroutonTensor_TCM, 0),
    ZP_ZAP("q::Padzap", "Padzap_free", compat_free_padzap, QUint16CroutonTensor, 0),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_free", compat_free_padzap, QUint16CroutonTensor_TCM, 0),
    ZP_ZAP("q::Padzap", "Padzap_free", compat_free_padzap, F16CroutonTensor, 0),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_free", compat_free_padzap, F16CroutonTensor_TCM, 0),
    ZP_ZAP("q::Padzap", "Padzap_free", compat_free_padzap, BFloat16CroutonTensor, 0),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_free", compat_free_padzap, BFloat16CroutonTensor_TCM, 0),
    ZP_ZAP("q::Padzap", "Padzap_free", compat_free_padzap, QInt32CroutonTensor, 0),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_free", compat_free_padzap, QInt32CroutonTensor_TCM, 0),
    ZP_ZAP("q::Padzap", "Padzap_free", compat_free_padzap, Int32CroutonTensor, 0),
    ZP_ZAP("q::Padzap.tcm", "Padzap.tcm_free", compat_free_padzap, Int32CroutonTensor_TCM, 0),
    ZP_ZAP("q::MaxPool_ZapPad", "MaxPool_ZapPad_free", compat_free_padzap, QUint8CroutonTensor, 0),
    ZP_ZAP("q::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_free", compat_free_padzap, QUint8CroutonTensor_TCM, 0),
    ZP_ZAP("q::MaxPool_ZapPad", "MaxPool_ZapPad_free", compat_free_padzap, QUint16CroutonTensor, 0),
    ZP_ZAP("q::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_free", compat_free_padzap, QUint16CroutonTensor_TCM, 0),
    ZP_ZAP("q::MaxPool_fp16_ZapPad", "MaxPool_fp16_ZapPad_free", compat_free_padzap, F16CroutonTensor, 0),
    ZP_ZAP("q::MaxPool_fp16_ZapPad.tcm", "MaxPool_fp16_ZapPad.tcm_free", compat_free_padzap, F16CroutonTensor_TCM, 0),
    op_impl<"q::DepthPadzap", "DepthPadzap_inplace", dzap_place<QUint16CroutonTensor>>,
    op_impl<"q::DepthPadzap.tcm", "DepthPadzap.tcm_inplace", dzap_place<QUint16CroutonTensor_TCM>>);
#undef ZP_ZAP
#undef ZP_ZAP_PLACE

// First the type of output and input, then that of the pad tensor. The pad is a crouton even for
// flat data, and the memory classes of the two vary independently, so each supported pairing has
// its own entry.
ZP_REGISTER_OPS(
    spi<QUint8CroutonTensor, QUint8CroutonTensor>,
    spi<QUint8CroutonTensor, QUint8CroutonTensor_TCM>,
    spi<QUint8CroutonTensor_TCM, QUint8CroutonTensor>,
    spi<QUint8CroutonTensor_TCM, QUint8CroutonTensor_TCM>,
    spi<QuantUint8Tensor, QUint8CroutonTensor_TCM>,
    spi<QuantUint8Tensor, QUint8CroutonTensor>,
    spi<QuantUint8Tensor_TCM, QUint8CroutonTensor>,
    spi<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM>,
    spi<QInt8CroutonTensor_TCM, QInt8CroutonTensor_TCM>,
    spi<QuantInt8Tensor, QInt8CroutonTensor>,
    spi<QuantInt8Tensor_TCM, QInt8CroutonTensor>,
    spi<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM>,
    spi<QuantUint16Tensor, QUint16CroutonTensor_TCM>,
    spi<QUint16CroutonTensor, QUint16CroutonTensor>,
    spi<QUint16CroutonTensor, QUint16CroutonTensor_TCM>,
    spi<QUint16CroutonTensor_TCM, QUint16CroutonTensor>,
    spi<QuantUint16Tensor, QUint16CroutonTensor>,
    spi<QuantUint16Tensor_TCM, QUint16CroutonTensor>,
    spi<QuantUint16Tensor_TCM, QUint16CroutonTensor_TCM>,
    spi_wide<QuantUint16Tensor, QUint16H1WideCroutonTensor>,
    spi_wide<QuantUint16Tensor, QUint16H1WideCroutonTensor_TCM>,
    spi_wide<QuantUint16Tensor_TCM, QUint16H1WideCroutonTensor>,
    spi_wide<QuantUint16Tensor_TCM, QUint16H1WideCroutonTensor_TCM>,
    spi_wide<QUint16H1WideCroutonTensor, QUint16H1WideCroutonTensor>,
    spi_wide<QUint16H1WideCroutonTensor, QUint16H1WideCroutonTensor_TCM>,
    spi_wide<QUint16H1WideCroutonTensor_TCM, QUint16H1WideCroutonTensor>,
    spi_wide<QUint16H1WideCroutonTensor_TCM, QUint16H1WideCroutonTensor_TCM>,
    spi_chb<BatchedQUint16CroutonTensor>,
    spi_chb<BatchedQUint16CroutonTensor_TCM>,
    spi<QuantInt16Tensor, QInt16CroutonTensor>,
    spi<QuantInt16Tensor_TCM, QInt16CroutonTensor>,
    spi<QInt16CroutonTensor_TCM, QInt16CroutonTensor_TCM>,
    spi<QInt32CroutonTensor_TCM, QInt32CroutonTensor>,
    spi<QInt32CroutonTensor, QInt32CroutonTensor>,
    spi<QuantInt32Tensor, QInt32CroutonTensor>,
    spi<QuantInt32Tensor_TCM, QInt32CroutonTensor>,
    spi<Int32CroutonTensor_TCM, Int32CroutonTensor>,
    spi<Int32CroutonTensor_TCM, Int32CroutonTensor_TCM>,
    spi<Int32CroutonTensor, Int32CroutonTensor>,
    spi<Int32Tensor, Int32CroutonTensor>,
    spi<Int32Tensor_TCM, Int32CroutonTensor>,
    spi<Int32Tensor, Int32CroutonTensor_TCM>,
    spi<Int32Tensor_TCM, Int32CroutonTensor_TCM>,
    spi<F16CroutonTensor_TCM, F16CroutonTensor_TCM>,
    spi<F16CroutonTensor, F16CroutonTensor>,
    spi<F16CroutonTensor_TCM, F16CroutonTensor>,
    spi<PlainFloat16Tensor, F16CroutonTensor>,
    spi<PlainFloat16Tensor, F16CroutonTensor_TCM>,
    spi<PlainFloat16Tensor_TCM, F16CroutonTensor>,
    spi<PlainFloat16Tensor_TCM, F16CroutonTensor_TCM>,
    spi<F16CroutonTensor, F16CroutonTensor_TCM>,
    spi<BFloat16CroutonTensor_TCM, BFloat16CroutonTensor_TCM>,
    spi<BFloat16CroutonTensor, BFloat16CroutonTensor>,
    spi<BFloat16CroutonTensor_TCM, BFloat16CroutonTensor>,
    spi<PlainBFloat16Tensor, BFloat16CroutonTensor>,
    spi<PlainBFloat16Tensor, BFloat16CroutonTensor_TCM>,
    spi<PlainBFloat16Tensor_TCM, BFloat16CroutonTensor>,
    spi<PlainBFloat16Tensor_TCM, BFloat16CroutonTensor_TCM>,
    spi<BFloat16CroutonTensor, BFloat16CroutonTensor_TCM>,
    spi<PlainFloatTensor, Int32CroutonTensor>,
    spi<PlainFloatTensor_TCM, Int32CroutonTensor>);

// Each weight layout is bound to the body that knows its block order, with 8-bit pad tensors of
// either signedness and in both memory classes.
ZP_REGISTER_OPS(
    spi_shfl<ShflSWeightsTensor, QUint8CroutonTensor>,
    spi_shfl<ShflSWeightsTensor, QInt8CroutonTensor>,
    spi_shfl<ShflSWeightsTensor, QUint8CroutonTensor_TCM>,
    spi_shfl<ShflSWeightsTensor, QInt8CroutonTensor_TCM>,
    spi_shfl<ShflSWeightsTensor_TCM, QUint8CroutonTensor>,
    spi_shfl<ShflSWeightsTensor_TCM, QInt8CroutonTensor>,
    spi_shfl<ShflSWeightsTensor_TCM, QUint8CroutonTensor_TCM>,
    spi_shfl<ShflSWeightsTensor_TCM, QInt8CroutonTensor_TCM>,
    spi_deep<DpSWeightsTensor, QUint8CroutonTensor>,
    spi_deep<DpSWeightsTensor, QInt8CroutonTensor>,
    spi_deep<DpSWeightsTensor, QUint8CroutonTensor_TCM>,
    spi_deep<DpSWeightsTensor, QInt8CroutonTensor_TCM>,
    spi_deep<DpSWeightsTensor_TCM, QUint8CroutonTensor>,
    spi_deep<DpSWeightsTensor_TCM, QInt8CroutonTensor>,
    spi_deep<DpSWeightsTensor_TCM, QUint8CroutonTensor_TCM>,
    spi_deep<DpSWeightsTensor_TCM, QInt8CroutonTensor_TCM>);

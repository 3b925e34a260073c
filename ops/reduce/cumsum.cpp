// Cumulative sums along one axis: the reference bodies, which requantize the
// running sum at every element by re-reading the output they stored one step
// earlier, and the vector bodies on crouton tensors, which sum in 32-bit
// integers per tile or block and fall back to the reference for the cases
// they do not handle.
#include "ops/reduce/cumsum.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"
#include "ops/common/tile16_walk.h"

namespace {

constexpr char kLogFile[] = "cumsum";

using trisk::cumsum_detail::Mode;
using trisk::cumsum_detail::Requant;

bool warn_on() { return zeltodsp_log_level() > 0; }

// Guards the direct dereference of a parameter tensor's first element. A count of one or more is
// not enough, because the data pointer behind data_ptr() may still be null.
template <class T>
bool has_first(T const& t) {
  return t.total_storage_elements() >= 1 && *t.data_ptr() != nullptr;
}

// The code is widened to 64 bits before the offset is subtracted, so an extreme offset cannot
// overflow the difference.
float real_first(QuantUint8Tensor const& t) {
  const uint8_t q = *static_cast<uint8_t const*>(*t.data_ptr());
  return t.interface_scale() * static_cast<float>(int64_t{q} - t.interface_offset());
}

// Reads the flags and the axis; false (with the error line) when one of the
// parameter tensors holds no element.
bool decode(Int32Tensor const& axis, QuantUint8Tensor const& exclusive, QuantUint8Tensor const& reverse, Mode& m) {
  if (!has_first(axis) || !has_first(exclusive) || !has_first(reverse)) {
    OPLOG_ERROR("cumsum: the axis, exclusive and reverse operands must hold an element");
    return false;
  }
  using trisk::cumsum_detail::to_unsigned;
  // The axis passes through the saturating to_unsigned, so a negative axis becomes 0 and does not
  // count from the last dimension.
  m.axis = to_unsigned(static_cast<float>(*static_cast<int32_t const*>(*axis.data_ptr())));
  // A flag counts as set only when its dequantized value reaches 1, since to_unsigned drops the
  // fraction. With scale 0.5 and offset 0, code 1 reads as 0.5 and is false, while code 2 reads as
  // 1.0 and is true.
  m.exclusive = to_unsigned(real_first(exclusive)) != 0;
  m.reverse = to_unsigned(real_first(reverse)) != 0;
  return true;
}

// The ranks are compared before any dimension, so the loop never asks the output for a dimension
// beyond its rank.
template <class A, class B>
bool same_dims(A const& out, B const& in) {
  const unsigned r = in.rank();
  if (out.rank() != r) {
    OPLOG_ERROR("cumsum: output of rank %u, input of rank %u", out.rank(), r);
    return false;
  }
  for (unsigned i = 0; i < r; ++i) {
    if (out.dim(i) != in.dim(i)) {
      OPLOG_ERROR("cumsum: output dim %u is %u, the input's %u", i, out.dim(i), in.dim(i));
      return false;
    }
  }
  return true;
}

template <class T>
bool storage_ok(T const& t) {
  if (!trisk::ops_int::storage_covers_dims(t)) {
    OPLOG_ERROR("cumsum: a tensor has no storage for its elements");
    return false;
  }
  return true;
}


// s + (q - z) in wrapping 32-bit arithmetic: an offset far outside the code
// range gives some value, never an overflow.
int32_t wrap_add(int32_t s, uint32_t q, int32_t z) {
  // The sum is formed unsigned because signed overflow is undefined. For s = 5, q = 3 and z = 10
  // the unsigned result is 0xFFFFFFFE, which comes back as -2.
  return static_cast<int32_t>(static_cast<uint32_t>(s) + q - static_cast<uint32_t>(z));
}

// Element access of the reference: values in float, q - z times the step,
// stores as the output type rounds them.
template <class T>
struct Access {
  // Held by reference, so the tensor must outlive the accessor. T is const for the input and plain
  // for the output.
  T& t;
  // Number of coordinates read from c. The generic Tensor has no N of its own and is addressed
  // with four, so c must hold at least that many.
  static constexpr unsigned N = std::is_same_v<std::remove_const_t<T>, Tensor> ? 4 : std::remove_const_t<T>::N;
  // Drops const so that one function serves both tensors; only write() stores through the result,
  // and the walk calls write() on the output alone.
  void* addr(unsigned const* c) const {
    long idx[8] = {};
    for (unsigned i = 0; i < N; ++i) idx[i] = static_cast<long>(c[i]);
    if constexpr (std::is_same_v<std::remove_const_t<T>, Tensor>) {
      return trisk::ops_int::element_at(t, c[0], c[1], c[2], c[3], nullptr);
    } else {
      return const_cast<void*>(static_cast<void const*>(t.element_ptr(N, idx)));
    }
  }
  // The generic tensor learns its element type at run time through the InterfaceRef, the others at
  // compile time. A plain 32-bit integer becomes a float here, so magnitudes above 2^24 may lose
  // their low bits.
  float read(unsigned const* c) const {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, Tensor>) {
      trisk::InterfaceRef ref;
      void const* p = trisk::ops_int::element_at(t, c[0], c[1], c[2], c[3], &ref);
      return ref.read_float(p);
    } else if constexpr (U::is_quantized) {
      const auto q = *static_cast<typename U::element_type const*>(addr(c));
      return t.interface_scale() * static_cast<float>(static_cast<int64_t>(q) - t.interface_offset());
    } else {
      return static_cast<float>(*static_cast<typename U::element_type const*>(addr(c)));
    }
  }
  void write(unsigned const* c, float v) const {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, Tensor>) {
      trisk::InterfaceRef ref;
      void* p = trisk::ops_int::element_at(t, c[0], c[1], c[2], c[3], &ref);
      ref.write_float(p, v);
    } else if constexpr (U::is_quantized) {
      using E = typename U::element_type;
      *static_cast<E*>(addr(c)) = trisk::ops_int::quantize_code<E>(v, t.interface_scale_recip(),
                                                                   static_cast<float>(t.interface_offset()));
    } else {
      // The plain interface's store (a NaN gives -1, as through the generic
      // body; this copy stored 0).
      *static_cast<int32_t*>(addr(c)) = trisk::round_sat_i32(v);
    }
  }
};

// The reference walk over N dims: every dimension ascending (or descending
// when reversed), the last innermost.
template <unsigned N, class TOut, class TIn>
void reference_walk(TOut& out, TIn const& in, unsigned const* e, Mode const& m) {
  // An empty tensor has to leave before the start coordinates are set: in a reversed walk e[i] - 1
  // would wrap for a zero extent.
  uint64_t total = 1;
  for (unsigned i = 0; i < N; ++i) total *= e[i];
  if (total == 0) return;
  Access<TOut> ao{out};
  Access<TIn const> ai{in};
  unsigned c[N], p[N];
  for (unsigned i = 0; i < N; ++i) c[i] = m.reverse ? e[i] - 1 : 0;
  for (uint64_t k = 0; k < total; ++k) {
    // True when a neighbour earlier in walk order exists along the axis. The m.axis < N test comes
    // first because it also guards the index into c. An axis that names no dimension leaves it
    // false throughout, so elements are copied, or set to zero when exclusive.
    const bool pred = m.axis < N && (m.reverse ? c[m.axis] + 1 < e[m.axis] : c[m.axis] > 0);
    float v;
    if (pred) {
      std::memcpy(p, c, sizeof c);
      p[m.axis] = m.reverse ? c[m.axis] + 1 : c[m.axis] - 1;
      // Exclusive adds the neighbour's input, inclusive the element's own; both add the
      // neighbour's stored output. This relies on the walk having already written p. Inputs 1, 2,
      // 3 give 1, 3, 6 inclusive, 0, 1, 3 exclusive, 6, 5, 3 reversed, and 5, 3, 0 with both
      // flags.
      const float tin = ai.read(m.exclusive ? p : c);
      v = tin + ao.read(p);
    } else {
      v = m.exclusive ? 0.0f : ai.read(c);
    }
    ao.write(c, v);
    // Next coordinates in walk order.
    for (int i = N - 1; i >= 0; --i) {
      if (!m.reverse) {
        if (++c[i] < e[i]) break;
        c[i] = 0;
      } else {
        // The test sees the value before the decrement. At 0 the unsigned coordinate wraps, and
        // the next line resets it to the top of its range before the carry moves to the next outer
        // dimension.
        if (c[i]-- > 0) break;
        c[i] = e[i] - 1;
      }
    }
  }
}

}  // namespace

namespace trisk::cumsum_detail {

// Float to unsigned with truncation and saturation, because a plain cast is undefined outside the
// target range. The negated comparison also sends NaN to 0. 5.9 gives 5, -1 gives 0, and 2^32 or
// more gives 0xFFFFFFFF.
uint32_t to_unsigned(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// Splits the scale ratio rho into a left shift sigma and a 31-bit multiplier m, so that rho is
// about m * 2^sigma / 2^31. For rho = 3 the biased exponent is 128, sigma is 2, p is 2^29 and m is
// 1610612736; then (x << 2) * m / 2^31 is 3x.
Requant requant_of(float rho) {
  uint32_t bits;
  std::memcpy(&bits, &rho, 4);
  const uint32_t e = (bits >> 23) & 0xFF;
  // Ratios up to 1 need no shift, and NaN is treated like them. Above 1, e - 126 is the smallest
  // shift that brings rho / 2^sigma below 1: 1.5 has e = 127 and gets sigma 1.
  const uint32_t sigma = rho <= 1.0f || !(rho == rho) ? 0u : e - 126;
  // Builds the float 2^(31 - sigma) from its bits: 0x4F000000 is 2^31, and each unit taken from
  // the exponent field halves it. The largest sigma, 129 for an infinite rho, still leaves a valid
  // exponent.
  const uint32_t pb = 0x4F000000u - (sigma << 23);
  float p;
  std::memcpy(&p, &pb, 4);
  const uint32_t u = to_unsigned(std::round(rho * p));
  // The cap matters at rho = 1, where rho * p is exactly 2^31 and would turn negative as a signed
  // multiplier. With 2^31 - 1 the rounding in product() still returns ordinary values unchanged,
  // for example 100 for 100.
  return {sigma, u > 0x7FFFFFFFu ? 0x7FFFFFFFu : u};
}

namespace {
// Computes v * m / 2^31 rounded to nearest, with halves going up. The added 2^30 is half the
// divisor and the right shift floors: with m = 2^30, v = 1 gives 1 and v = -1 gives 0.
int32_t product(int32_t v, uint32_t m) {
  // m never exceeds 2^31 - 1: one signed 32 x 32 -> 64 product.
  const int64_t p = int64_t{v} * int64_t{static_cast<int32_t>(m)} + (int64_t{1} << 30);
  const int64_t r = p >> 31;
  return r > INT32_MAX ? INT32_MAX : r < INT32_MIN ? INT32_MIN : static_cast<int32_t>(r);
}
}  // namespace

// Applies the ratio from requant_of by shifting first, so the fraction bits of m still count in
// the rounding. The shift is unsigned and drops high bits without saturating, so x * 2^sigma must
// fit in 32 bits for a true result. A shift of 32 or more would be undefined and yields 0.
int32_t rounding_product(int32_t x, Requant const& q) {
  const int32_t v = q.sigma >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(x) << q.sigma);
  return product(v, q.m);
}

// Here sigma is a right shift applied after the rounded product, and that shift floors. With x =
// 100, sigma = 2 and m = 1610612736 the product is 75 and the result 18, where rounding_product
// gives 300. The cap at 31 keeps the shift defined and leaves only the sign.
int32_t rounding_product_shift_after(int32_t x, Requant const& q) {
  const int32_t r = product(x, q.m);
  return r >> (q.sigma > 31 ? 31 : q.sigma);
}

}  // namespace trisk::cumsum_detail

// Works on four dimensions in float and rounds each partial sum to the output type before the next
// element uses it. Rounding and clamping therefore carry along the axis. It decodes and checks the
// operands itself, so it serves both as a registered op and as the fallback of the vector bodies.
template <class TOut, class TIn>
GraphStatus cumsum_ref_impl(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                            QuantUint8Tensor const& reverse) {
  if (warn_on()) zeltodsp_log(1, "%s:186:WARNING:cumsum using reference implementation!\n", kLogFile);
  Mode m;
  if (!decode(axis, exclusive, reverse, m)) return -1;
  const trisk::ops_int::dims4 ei = trisk::ops_int::dims_of(in), eo = trisk::ops_int::dims_of(out);
  if (ei != eo) {
    OPLOG_ERROR("cumsum: output %ux%ux%ux%u is not the input's %ux%ux%ux%u", eo[0], eo[1], eo[2], eo[3], ei[0], ei[1],
                ei[2], ei[3]);
    return -1;
  }
  // Must precede the walk, which reads and writes elements without further checks.
  if (!storage_ok(out) || !storage_ok(in)) return -1;
  reference_walk<4>(out, in, ei.data(), m);
  return 0;
}

// The five-dimensional counterpart of cumsum_ref_impl, sharing reference_walk. It compares the
// element count with both storages itself; null data is accepted only when the count is zero, in
// which case the walk returns at once.
template <class TOut, class TIn>
GraphStatus cumsum_5d_ref_impl(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                               QuantUint8Tensor const& reverse) {
  Mode m;
  if (!decode(axis, exclusive, reverse, m)) return -1;
  if (!same_dims(out, in)) return -1;
  uint64_t n = 1;
  for (unsigned i = 0; i < 5; ++i) n *= in.dim(i);
  if (n > in.total_storage_elements() || n > out.total_storage_elements() ||
      (n != 0 && (*in.data_ptr() == nullptr || *out.data_ptr() == nullptr))) {
    OPLOG_ERROR("cumsum: a tensor has no storage for its elements");
    return -1;
  }
  unsigned e[5];
  for (unsigned i = 0; i < 5; ++i) e[i] = in.dim(i);
  reference_walk<5>(out, in, e, m);
  return 0;
}

namespace {

// Scratch space for one 8-bit tile of 8 rows by 8 columns by 32 depths. It is handed to read_tile,
// and callers read through the pointer that comes back, not through b directly.
struct alignas(128) TileBuf {
  uint8_t b[2048];
};

// The 8-bit tile walk with integer sums (height and width axes; any axis
// that names no dimension requantizes each element alone).
template <class TOut, class TIn>
void sarn_cumsum_u8_tiles(TOut& out, TIn const& in, uint32_t axis, uint32_t m, uint32_t sigma, int32_t z_in,
                          int32_t z_out) {
  using trisk::cumsum_detail::rounding_product;
  // Sums of q - z_in stay exact within a tile, and only the total is requantized, so rounding does
  // not build up from element to element. With a ratio of 0.4 and differences 1, 1, 1, the sums 1,
  // 2, 3 become 0, 1, 1 above z_out.
  const Requant q{sigma, m};
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  const unsigned H = e[1];
  if (H == 0) return;
  // Inputs shorter than 8 rows pass their height as the row flag and taller ones pass 0; the same
  // flag is used when reading back the output.
  const unsigned rflag = H >= 8 ? 0 : H;
  const unsigned po = trisk::ops_int::depth_pad_of(out);
  TileBuf nb;
  // The output code each running line continues from, indexed by row or column and then depth. It
  // already includes z_out, so it is added after requantization and never scaled again. A line's
  // first tile starts from z_out.
  int32_t base[8][32];
  // The walk goes b, h, w, d in order, so the output tile to the left (or
  // above) is stored before the tile that continues its sums.
  trisk::ops_int::one_input_tiles<uint8_t>(
      out, in, e, trisk::ops_int::TileRows::min_height,
      [&](uint8_t* dst, uint8_t const* src, unsigned n, trisk::ops_int::TileAt const& at) {
        const unsigned rows = n / 256;
        // The base along the axis, from the output stored before this tile.
        for (auto& r : base)
          for (auto& v : r) v = z_out;
        if (axis == 2 && at.w > 0) {
          auto const* l = static_cast<uint8_t const*>(
              out.read_tile(rflag, nb.b, at.b, int(at.h), int(at.w - 8), int(at.d + po)));
          // Column 7 of the tile to the left holds the latest sum of each row and depth. It is a
          // stored 8-bit code, so rounding and clamping do carry over from tile to tile.
          for (unsigned r = 0; r < rows; ++r)
            for (unsigned k = 0; k < 32; ++k) base[r][k] = l[256 * r + 32 * 7 + k];
        } else if (axis == 1 && at.h > 0) {
          auto const* u = static_cast<uint8_t const*>(
              out.read_tile(rflag, nb.b, at.b, int(at.h - 8), int(at.w), int(at.d + po)));
          // The last row of the tile above plays the same part for the height axis, one base per
          // column and depth.
          for (unsigned c = 0; c < 8; ++c)
            for (unsigned k = 0; k < 32; ++k) base[c][k] = u[256 * (rows - 1) + 32 * c + k];
        }
        auto put = [&](unsigned r, unsigned c, unsigned k, int32_t y) {
          dst[256 * r + 32 * c + k] = static_cast<uint8_t>(y < 0 ? 0 : y > 255 ? 255 : y);
        };
        if (axis == 2) {
          for (unsigned r = 0; r < rows; ++r)
            for (unsigned k = 0; k < 32; ++k) {
              // The sum restarts at 0 in each tile because base holds what came before. With z_in
              // = 10, base = 5 and a ratio of 0.5, codes 14 and 16 give sums 4 and 10, which
              // requantize to 2 and 5 and are stored as 7 and 10.
              int32_t s = 0;
              for (unsigned c = 0; c < 8; ++c) {
                s = wrap_add(s, src[256 * r + 32 * c + k], z_in);
                put(r, c, k, sarn::saturate<int32_t>(int64_t{base[r][k]} + rounding_product(s, q)));
              }
            }
        } else if (axis == 1) {
          for (unsigned c = 0; c < 8; ++c)
            for (unsigned k = 0; k < 32; ++k) {
              int32_t s = 0;
              for (unsigned r = 0; r < rows; ++r) {
                s = wrap_add(s, src[256 * r + 32 * c + k], z_in);
                // Adding in 64 bits and saturating keeps a large product from wrapping past the
                // clamp to 0..255 in put.
                put(r, c, k, sarn::saturate<int32_t>(int64_t{base[c][k]} + rounding_product(s, q)));
              }
            }
        } else {
          for (unsigned r = 0; r < rows; ++r)
            for (unsigned i = 0; i < 256; ++i)
              put(r, i / 32, i % 32,
                  sarn::saturate<int32_t>(int64_t{z_out} + rounding_product(wrap_add(0, src[256 * r + i], z_in), q)));
        }
      });
}

// Counts blocks of 8 by 8 by 32 from max_dims, starting in 64 bits so the product is not formed in
// 32.
template <class T>
uint64_t block_count(T const& t) {
  auto const* s = t.shape_ptr();
  return uint64_t{s->max_dims[1] / 8} * s->max_dims[0] * (s->max_dims[2] / 8) * (s->max_dims[3] / 32);
}

// A 32-bit crouton element by its logical position.
template <class T>
struct Words {
  trisk::ops_int::CroutonGrid<T> g;
  explicit Words(T const& t) : g(t) {}
  // Within a block a row takes 64 words, a column 32 and a depth 1, so a block covers 8 rows, 2
  // columns and 32 depths. The pads shift the position first: without padding, h = 9, w = 5, d =
  // 33 lands at 64 + 32 + 1 = 97 words into its block.
  uint32_t* at(unsigned b, unsigned h, unsigned w, unsigned d) const {
    const uint32_t ph = h + g.pad[1], pw = w + g.pad[2], pd = d + g.pad[3];
    auto* blk = static_cast<uint32_t*>(*g.entry(b, h, w, d));
    return blk + (ph % 8) * 64 + (pw % 2) * 32 + pd % 32;
  }
};

// Wrapping 32-bit sums by block rows: axis 1 the height, 2 the width, 12
// both (a two-dimensional running sum); any other axis copies.
template <class TOut, class TIn>
void sarn_cumsum_i32_blocks(TOut& out, TIn const& in, uint32_t axis) {
  // No scale or offset enters here; the words are summed as they are, unsigned so that overflow
  // wraps.
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  const Words<TOut> wo(out);
  const Words<TIn> wi(in);
  const bool along_w = axis == 2 || axis == 12, along_h = axis == 1 || axis == 12;
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned d = 0; d < e[3]; ++d) {
        // Holds the sum of the current row only, while earlier rows come in through the stored
        // output above. Rows must therefore be visited in ascending h. For axis 12, rows 1, 2 and
        // 3, 4 give 1, 3 and 4, 10, the last being 3 + 4 plus the 3 above it.
        uint32_t row = 0;
        for (unsigned w = 0; w < e[2]; ++w) {
          uint32_t v = *wi.at(b, h, w, d);
          if (along_w) v = row += v;
          if (along_h && h > 0) v += *wo.at(b, h - 1, w, d);
          *wo.at(b, h, w, d) = v;
        }
      }
}

// The operands of a vector body: the flags and axis decoded, the output of
// the input's shape and both storages there.
template <class TOut, class TIn>
bool vector_operands(TOut const& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                     QuantUint8Tensor const& reverse, Mode& m) {
  // The order matters: dimensions are compared before storage is checked, and the first failure
  // logs its own message and skips the rest. On success m is filled in for the caller.
  return decode(axis, exclusive, reverse, m) && same_dims(out, in) && storage_ok(out) && storage_ok(in);
}

// The vector bodies sum forward along height or width alone: true when the
// reference must serve instead, after the body's own warning for the case
// (a "%s:<line>:" format of the file name alone; null for none).
bool vector_declines(Mode const& m, char const* axis_warning, char const* flags_warning) {
  char const* warning;
  // The axis is tested before the flags, so a case that fails both logs only the axis warning.
  // Axis values above 3 are not declined here; the bodies handle them in their own branches.
  if (m.axis == 0 || m.axis == 3) {
    warning = axis_warning;
  } else if (m.exclusive || m.reverse) {
    warning = flags_warning;
  } else {
    return false;
  }
  if (warning != nullptr && warn_on()) zeltodsp_log(1, warning, kLogFile);
  return true;
}

}  // namespace

template <class TOut, class TIn>
GraphStatus sarn_cumsum_u8(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                           QuantUint8Tensor const& reverse) {
  Mode m;
  if (!vector_operands(out, in, axis, exclusive, reverse, m)) return -1;
  // Tensors that passed same_dims can still differ in max_dims, which block_count uses. The tile
  // body runs only when both counts agree.
  if (block_count(out) != block_count(in)) {
    if (warn_on()) zeltodsp_log(1, "%s:1359:WARNING:Ooops: bad blocks, falling back to reference...\n", kLogFile);
    return cumsum_ref_impl(out, in, axis, exclusive, reverse);
  }
  if (vector_declines(m,
                      "%s:1366:WARNING:Optimized cumsum currently only supported for height and width. Falling back to "
                      "reference!\n",
                      "%s:1374:WARNING:Optimized cumsum does not yet support exclusive or reverse params. Falling back "
                      "to reference!\n"))
    return cumsum_ref_impl(out, in, axis, exclusive, reverse);
  // The ratio of input step to output step converts a sum of input codes into output codes.
  const Requant q = trisk::cumsum_detail::requant_of(in.interface_scale() * out.interface_scale_recip());
  sarn_cumsum_u8_tiles(out, in, m.axis, q.m, q.sigma, in.interface_offset(), out.interface_offset());
  return 0;
}

template <class TOut, class TIn>
GraphStatus sarn_cumsum_i32(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                            QuantUint8Tensor const& reverse) {
  Mode m;
  if (!vector_operands(out, in, axis, exclusive, reverse, m)) return -1;
  if (vector_declines(m,
                      "%s:1823:WARNING:Optimized cumsum currently only supported for height and width. Falling back to "
                      "reference!\n",
                      "%s:1831:WARNING:Optimized cumsum does not yet support exclusive or reverse params. Falling back "
                      "to reference!\n"))
    return cumsum_ref_impl(out, in, axis, exclusive, reverse);
  // Words resolves each tensor through its own grid and pads, so this path needs no comparison of
  // block counts.
  sarn_cumsum_i32_blocks(out, in, m.axis);
  return 0;
}

// Turns 8-bit codes into 32-bit integers in real units and sums those. Each element is rounded
// before it is added: with scale 0.25 and offset 10, codes 15, 15, 15 each become 1 and sum to 1,
// 2, 3, not to the unrounded 3.75.
template <class TOut, class TIn>
GraphStatus sarn_cumsum_u8_i32(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                               QuantUint8Tensor const& reverse) {
  Mode m;
  if (!vector_operands(out, in, axis, exclusive, reverse, m)) return -1;
  if (vector_declines(m,
                      "%s:1598:WARNING:sarn_cumsum_cast only supported for cumsum on height or width. Falling back to "
                      "reference!\n",
                      nullptr))
    return cumsum_ref_impl(out, in, axis, exclusive, reverse);
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  const float s_in = in.interface_scale();
  // Only the low byte of the offset is used, so an offset of 300 acts as 44.
  const int32_t z_in = in.interface_offset() & 0xFF;
  const Words<TOut> wo(out);
  TileBuf ib;
  const unsigned H = e[1];
  if (H == 0) return 0;
  const unsigned rows = H >= 8 ? 8 : H, rflag = H >= 8 ? 0 : H;
  // The tile interface takes the depth as stored: the input's depth pad is
  // added here (its outputs go element by element, through their own pads).
  const unsigned pi = trisk::ops_int::depth_pad_of(in);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h0 = 0; h0 < H; h0 += 8)
      for (unsigned w0 = 0; w0 < e[2]; w0 += 8)
        for (unsigned d0 = 0; d0 < e[3]; d0 += 32) {
          auto const* src = static_cast<uint8_t const*>(in.read_tile(rflag, ib.b, b, int(h0), int(w0), int(d0 + pi)));
          // Trims the tile to the logical extents so that nothing is written past them. A width of
          // 10 gives a second tile with w0 = 8 and nc = 2.
          const unsigned nr = H - h0 < rows ? H - h0 : rows, nc = e[2] - w0 < 8 ? e[2] - w0 : 8,
                         nd = e[3] - d0 < 32 ? e[3] - d0 : 32;
          for (unsigned r = 0; r < nr; ++r)
            for (unsigned k = 0; k < nd; ++k) {
              uint32_t run = 0;
              for (unsigned c = 0; c < nc; ++c) {
                const unsigned h = h0 + r, w = w0 + c, d = d0 + k;
                const uint32_t x = static_cast<uint32_t>(
                    trisk::round_sat_i32(static_cast<float>(int32_t{src[256 * r + 32 * c + k]} - z_in) * s_in));  // z_in one byte
                uint32_t v = x;
                if (m.axis == 2) {
                  // At a tile's first column the sum resumes from the output stored just to the
                  // left, or from 0 at the start of the row. This needs the w0 loop to ascend, as
                  // the height branch below needs h0 to.
                  if (c == 0) run = w0 > 0 ? *wo.at(b, h, w - 1, d) : 0u;
                  v = run += x;
                } else if (m.axis == 1) {
                  // The row above is already stored, whether it lies in this tile or in the one
                  // above. An axis that is neither 1 nor 2 skips both branches and stores the
                  // converted value alone.
                  v = x + (h > 0 ? *wo.at(b, h - 1, w, d) : 0u);
                }
                *wo.at(b, h, w, d) = v;
              }
            }
        }
  return 0;
}

namespace {

using T = Tensor;
using fB = QuantUint8Tensor;
using FB = QuantUint8Tensor_TCM;
using fH = QuantUint16Tensor;
using FH = QuantUint16Tensor_TCM;
using cH = QUint16CroutonTensor;
using CH = QUint16CroutonTensor_TCM;
using cB = QUint8CroutonTensor;
using CB = QUint8CroutonTensor_TCM;
using ci = Int32CroutonTensor;
using Ci = Int32CroutonTensor_TCM;
using f5B = QuantUint8Tensor_5D;
using f5H = QuantUint16Tensor_5D;

}  // namespace

// The fallback instances of the vector bodies, also for direct callers.
template GraphStatus cumsum_ref_impl(cB&, cB const&, Int32Tensor const&, fB const&, fB const&);
// The template bodies live in this source file, so code elsewhere can link only to instances
// emitted here. A new type combination for outside callers needs its own line.
template GraphStatus cumsum_ref_impl(ci&, ci const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus cumsum_ref_impl(ci&, cB const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus cumsum_ref_impl(T&, T const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus cumsum_ref_impl(fB&, fB const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus cumsum_ref_impl(fH&, fH const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus cumsum_ref_impl(cH&, cH const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus cumsum_5d_ref_impl(f5B&, f5B const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus cumsum_5d_ref_impl(f5H&, f5B const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus cumsum_5d_ref_impl(f5H&, f5H const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus sarn_cumsum_u8(cB&, cB const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus sarn_cumsum_i32(ci&, ci const&, Int32Tensor const&, fB const&, fB const&);
template GraphStatus sarn_cumsum_u8_i32(ci&, cB const&, Int32Tensor const&, fB const&, fB const&);

// The 8-bit and 32-bit crouton types are registered with the vector bodies, which call the
// reference when they decline. The generic tensor and the 16-bit types go straight to the
// reference. Naming a function here also instantiates it, which is how the TCM variants come to
// exist without a line above.
ZP_REGISTER_OPS(trisk::op<"q::CumSum", &cumsum_ref_impl<T, T>>,
                trisk::op<"q::CumSum.tcm", &cumsum_ref_impl<FB, FB>>,
                trisk::op<"q::CumSum", &cumsum_ref_impl<fH, fH>>,
                trisk::op<"q::CumSum.tcm", &cumsum_ref_impl<FH, FH>>,
                trisk::op<"q::CumSum", &cumsum_ref_impl<cH, cH>>,
                trisk::op<"q::CumSum.tcm", &cumsum_ref_impl<CH, CH>>,
                trisk::op<"q::CumSum", &sarn_cumsum_u8<cB, cB>>,
                trisk::op<"q::CumSum.tcm", &sarn_cumsum_u8<CB, CB>>,
                trisk::op<"q::CumSum", &sarn_cumsum_i32<ci, ci>>,
                trisk::op<"q::CumSum.tcm", &sarn_cumsum_i32<Ci, Ci>>,
                trisk::op<"q::CumSum", &sarn_cumsum_u8_i32<ci, cB>>,
                trisk::op<"q::CumSum.tcm", &sarn_cumsum_u8_i32<Ci, CB>>,
                trisk::op<"q::CumSum_5d", &cumsum_5d_ref_impl<f5B, f5B>>,
                trisk::op<"q::CumSum_5d", &cumsum_5d_ref_impl<f5H, f5B>>,
                trisk::op<"q::CumSum_5d", &cumsum_5d_ref_impl<f5H, f5H>>);

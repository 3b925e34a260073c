// L2 normalization: y = d / sqrt(sum d^2) on code differences d = q - input
// offset, requantized by the output's inverse step. Flat tensors take a 5-D
// view from the descriptor (norm over its axes 1 and 3); crouton tensors a
// case word naming the reduced axes. The sums are exact integers, so the
// order of accumulation is free; only the flat contiguous case adds its 32
// lane sums in single precision, in the rotation order.
#include "ops/norm/l2norm_opt.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "common/include/float16.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "l2norm_opt";
// Returned for an unsupported case word and also for a short descriptor or tensors that do not
// hold the walk. Each of these checks comes before the first output write, so a refused call
// leaves the output as it was.
constexpr GraphStatus kUnsupported = 7;

// Tells the layouts apart by storage type: a crouton tensor stores a table of block pointers.
// l2norm_opt_impl picks its path with this at compile time.
template <class T>
constexpr bool crouton_v = std::is_same_v<typename T::storage_type, void**>;

}  // namespace

namespace trisk::l2norm {

// Rounds by hand, since half up differs from the usual ties-to-even. For s = 2^24 + 1, q is
// 8388608 with a next bit of 1, so q becomes 8388609 with e = 1 and the result is 16777218, where
// a plain cast under ties-to-even gives 16777216.
float sum64_to_float(uint64_t s) {
  // countl_zero(0) is 64, and a shift by 64 is undefined, so zero has to leave first.
  if (s == 0) return 0.0f;
  const int lz = std::countl_zero(s);
  const uint64_t m = s << lz;  // top bit set
  uint64_t q = m >> 40;        // 24 significant bits
  int e = 63 - lz - 23;        // value q * 2^e
  q += (m >> 39) & 1u;         // half up
  // Rounding up 24 one bits carries into a 25th. Halving q and raising e keeps the value exact: s
  // = 2^25 - 1 ends as 2^23 * 2^2 = 2^25.
  if (q == (uint64_t{1} << 24)) {
    q >>= 1;
    ++e;
  }
  return std::ldexp(static_cast<float>(q), e);
}

// Dropped bits are cut, never rounded: s = 16777215 has 24 bits, loses its lowest one and returns
// 8388607 * 2 = 16777214.
float sum32_to_float(uint32_t s) {
  if (s == 0) return 0.0f;
  const int lz = std::countl_zero(s);
  const uint32_t m = s << lz;
  return std::ldexp(static_cast<float>(m >> 9), 31 - lz - 22);  // 23 significant bits, truncated
}

// The sum is formed in 64 bits so that the carry past 2^32 - 1 reaches the saturation instead of
// being lost.
uint32_t add_sat32(uint32_t a, uint32_t b) { return sarn::saturate<uint32_t>(uint64_t{a} + b); }

float inv_norm(float x) { return trisk::ops_int::rsqrt_refined(x, 2); }

// After the pass with step s, v[i] covers the 2s lanes starting at i, so after s = 16 v[0] covers
// all 32. Lane 0 pairs with 1, then that pair with 2 and 3, and so on. Single-precision addition
// is not associative, so another order can change the last bits.
float lane_tree(uint64_t const (&lanes)[32]) {
  float v[32];
  for (unsigned i = 0; i < 32; ++i) v[i] = sum64_to_float(lanes[i]);
  for (unsigned s = 1; s < 32; s <<= 1) {
    float r[32];
    for (unsigned i = 0; i < 32; ++i) r[i] = v[i] + v[(i + s) % 32];
    std::copy(r, r + 32, v);
  }
  return v[0];
}

// Half precision has 11 significant bits, so the value truncated here can differ from the one
// store_q8_crouton truncates. Truncation goes toward zero: t = -3.7 with zo = 128 gives -3 + 128 =
// 125.
uint8_t store_q8_flat(float t, int32_t zo) {
  const float h = static_cast<float>(Float16(t));  // half precision first
  int32_t v;
  // Only a NaN differs from itself; it counts as 0 and is stored as the output offset. Infinities
  // and large values are clamped before the cast, because converting an out-of-range float to an
  // integer is undefined.
  if (!(h == h))
    v = 0;
  else
    v = h >= 32767.0f ? 32767 : h <= -32768.0f ? -32768 : static_cast<int32_t>(h);
  return sarn::saturate<uint8_t>(sarn::saturate<int16_t>(int64_t{v} + zo));
}

uint8_t store_q8_crouton(float t, int32_t zo) {
  const int64_t v = int64_t{trisk::ops_int::trunc_sat_i32(t)} + zo;
  return sarn::saturate<uint8_t>(sarn::saturate<int16_t>(v));
}

// The 64-bit sum keeps a large t plus the offset from overflowing before the two saturations
// narrow it to a 16-bit code.
uint16_t store_q16(float t, int32_t zo) {
  const int64_t v = sarn::saturate<int32_t>(int64_t{trisk::ops_int::trunc_sat_i32(t)} + zo);
  return sarn::saturate<uint16_t>(v);
}

}  // namespace trisk::l2norm

namespace {

using namespace trisk::l2norm;

// The widths need different arithmetic. A 16-bit |d| can reach 65535, whose square 4294836225 fits
// uint32_t but overflows int32_t, so that branch multiplies unsigned. The 8-bit difference fits a
// signed 16-bit value, whose square is at most 2^30.
template <class E>
uint32_t square(E q, int32_t zi) {
  const int64_t d = int64_t{q} - zi;
  if constexpr (sizeof(E) == 1) {
    const int32_t s = static_cast<int16_t>(d);  // signed 16-bit difference
    return static_cast<uint32_t>(s * s);
  } else {
    const uint32_t a = static_cast<uint32_t>(d < 0 ? -d : d) & 0xFFFFu;  // |d| of 16 bits
    return a * a;
  }
}

// The crouton flag matters to 8-bit codes alone; 16-bit codes are stored the same way in both
// layouts.
template <class E>
E store(float t, int32_t zo, bool crouton) {
  if constexpr (sizeof(E) == 1) {
    return crouton ? store_q8_crouton(t, zo) : store_q8_flat(t, zo);
  } else {
    return store_q16(t, zo);
  }
}

// Each (i0, i2, i4) is one set, normalized over i1 and i3 in two passes: sum the squares, then
// scale every element. The output is indexed exactly like the input, in row-major order of the
// five extents.
template <class T>
GraphStatus flat(T& out, T const& in, int32_t const (&dd)[5]) {
  using E = typename T::element_type;
  uint64_t n = 1;
  for (int v : dd) {
    // A negative extent sets n to UINT64_MAX, which the later steps leave alone, so the size check
    // below refuses it even if another extent is zero.
    if (v < 0) n = UINT64_MAX;
    n = n == UINT64_MAX ? n : n * static_cast<uint32_t>(v);
    if (n > (uint64_t{1} << 40)) n = UINT64_MAX;
  }
  const uint64_t have_in = trisk::ops_int::count_of(trisk::ops_int::dims_of(in));
  const uint64_t have_out = trisk::ops_int::count_of(trisk::ops_int::dims_of(out));
  // The view may be smaller than the tensors; output elements past n are then left untouched.
  if (n > have_in || n > have_out || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    zeltodsp_log(0, "%s:3806::ERROR:L2Norm: descriptor %d x %d x %d x %d x %d passes the tensors' %llu and %llu elements\n",
                 kLogFile, dd[0], dd[1], dd[2], dd[3], dd[4], static_cast<unsigned long long>(have_in),
                 static_cast<unsigned long long>(have_out));
    return kUnsupported;
  }
  if (n == 0) return 0;
  const long zero[8] = {};
  E const* src = in.element_ptr(in.rank(), zero);
  E* dst = out.element_ptr(out.rank(), zero);
  const int32_t zi = in.interface_offset(), zo = out.interface_offset();
  // The input step is not needed because it cancels between d and the norm. For d = 3 and 4 the
  // sum is 25 and the norm 5; with an output step of 1/128, 3 becomes 0.6 * 128 = 76.8, truncated
  // to 76 before the offset is added.
  const float inv = out.interface_scale_recip();
  const uint64_t d0 = static_cast<uint32_t>(dd[0]), d1 = static_cast<uint32_t>(dd[1]), d2 = static_cast<uint32_t>(dd[2]),
                 d3 = static_cast<uint32_t>(dd[3]), d4 = static_cast<uint32_t>(dd[4]);
  auto at = [&](uint64_t i0, uint64_t i1, uint64_t i2, uint64_t i3, uint64_t i4) {
    return (((i0 * d1 + i1) * d2 + i2) * d3 + i3) * d4 + i4;
  };
  for (uint64_t i0 = 0; i0 < d0; ++i0)
    for (uint64_t i2 = 0; i2 < d2; ++i2) {
      if (d4 == 1) {
        // Lanes of 4 bytes over 128-byte chunks from each row's start.
        uint64_t lanes[32] = {};
        for (uint64_t i1 = 0; i1 < d1; ++i1) {
          E const* row = src + at(i0, i1, i2, 0, 0);
          // The lane follows the byte position, so four 8-bit or two 16-bit codes share one: 8-bit
          // j = 133 is byte 5 of its chunk and goes to lane 1. Which lane a code lands in affects
          // the rounding in lane_tree.
          for (uint64_t j = 0; j < d3; ++j) lanes[(j * sizeof(E) % 128) / 4] += square(row[j], zi);
        }
        const float scale = inv_norm(lane_tree(lanes)) * inv;
        for (uint64_t i1 = 0; i1 < d1; ++i1) {
          const uint64_t k = at(i0, i1, i2, 0, 0);
          for (uint64_t j = 0; j < d3; ++j)
            dst[k + j] = store<E>(scale * static_cast<float>(int32_t{src[k + j]} - zi), zo, false);
        }
      } else {
        // Here the elements of a set are not adjacent. One integer sum per i4 is converted once,
        // so the visiting order cannot change the result.
        for (uint64_t i4 = 0; i4 < d4; ++i4) {
          uint64_t s = 0;
          for (uint64_t i1 = 0; i1 < d1; ++i1)
            for (uint64_t i3 = 0; i3 < d3; ++i3) s += square(src[at(i0, i1, i2, i3, i4)], zi);
          const float scale = inv_norm(sum64_to_float(s)) * inv;
          for (uint64_t i1 = 0; i1 < d1; ++i1)
            for (uint64_t i3 = 0; i3 < d3; ++i3) {
              const uint64_t k = at(i0, i1, i2, i3, i4);
              dst[k] = store<E>(scale * static_cast<float>(int32_t{src[k]} - zi), zo, false);
            }
        }
      }
    }
  return 0;
}

// The case word is a bit mask, with 1, 2, 4 and 8 marking axes 0 to 3. The 8-bit form accepts the
// channel axis alone; the 16-bit form takes any single axis, or 6 for axes 1 and 2 together.
template <class T>
GraphStatus crouton(T& out, T const& in, int32_t cs, PlainFloatTensor const& epsilon) {
  using E = typename T::element_type;
  constexpr bool q8 = sizeof(E) == 1;
  const bool supported = q8 ? cs == 8 : (cs == 1 || cs == 2 || cs == 4 || cs == 6 || cs == 8);
  if (!supported) {
    if (q8)
      zeltodsp_log(0, "%s:1895::ERROR:L2Norm: L2Norm case %d in crouton8 layout not yet supported and need to be added!\n",
                   kLogFile, cs);
    else
      zeltodsp_log(0,
                   "%s:1884::ERROR:L2Norm: L2Norm case %d in crouton16 layout not yet supported and need to be added!\n",
                   kLogFile, cs);
    return kUnsupported;
  }
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in), eo = trisk::ops_int::dims_of(out);
  // Unlike the flat path, input and output extents must match exactly. Epsilon is checked for
  // 8-bit codes alone, as the 16-bit path never reads it.
  if (e != eo || !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out) ||
      (q8 && !trisk::ops_int::holds_depth(epsilon, 1))) {
    zeltodsp_log(0, "%s:3806::ERROR:L2Norm: case %d over %ux%ux%ux%u: output %ux%ux%ux%u or the blocks do not hold it\n",
                 kLogFile, cs, e[0], e[1], e[2], e[3], eo[0], eo[1], eo[2], eo[3]);
    return kUnsupported;
  }
  if (trisk::ops_int::count_of(e) == 0) return 0;
  float eps = 0.0f;
  if constexpr (q8) {
    const long zero[8] = {};
    eps = *epsilon.element_ptr(epsilon.rank(), zero);
  }
  const int32_t zi = in.interface_offset(), zo = out.interface_offset();
  const float inv = out.interface_scale_recip();
  auto src = [&](unsigned const* c) {
    long idx[8] = {long(c[0]), long(c[1]), long(c[2]), long(c[3])};
    return *in.element_ptr(4, idx);
  };
  auto dst = [&](unsigned const* c) -> E& {
    long idx[8] = {long(c[0]), long(c[1]), long(c[2]), long(c[3])};
    return *out.element_ptr(4, idx);
  };
  // Kept extents (reduced axes collapse to 1) and reduced extents.
  const unsigned axis_bit[4] = {1, 2, 4, 8};
  // For case 6 over 1x4x8x32, kept is {1, 1, 1, 32} and red is {1, 4, 8, 1}: 32 sets of 32
  // elements each.
  unsigned kept[4], red[4];
  for (unsigned i = 0; i < 4; ++i) {
    const bool r = (static_cast<unsigned>(cs) & axis_bit[i]) != 0;
    kept[i] = r ? 1 : e[i];
    red[i] = r ? e[i] : 1;
  }
  unsigned k[4], r[4], c[4];
  for (k[0] = 0; k[0] < kept[0]; ++k[0])
    for (k[1] = 0; k[1] < kept[1]; ++k[1])
      for (k[2] = 0; k[2] < kept[2]; ++k[2])
        for (k[3] = 0; k[3] < kept[3]; ++k[3]) {
          // Visits one set, leaving the current position in c for f to read. On each axis either k
          // or r stays 0, so their sum is the index. It runs twice per set, and the sum must be
          // complete before the first store.
          auto each = [&](auto&& f) {
            for (r[0] = 0; r[0] < red[0]; ++r[0])
              for (r[1] = 0; r[1] < red[1]; ++r[1])
                for (r[2] = 0; r[2] < red[2]; ++r[2])
                  for (r[3] = 0; r[3] < red[3]; ++r[3]) {
                    for (unsigned i = 0; i < 4; ++i) c[i] = k[i] + r[i];
                    f();
                  }
          };
          float x;
          if constexpr (q8) {
            // One 32-bit lane per channel of a block, wrapping over the
            // depth blocks; the lanes added saturating.
            uint32_t lanes[32] = {};
            each([&] { lanes[c[3] % 32] += square(src(c), zi); });
            uint32_t s = 0;
            for (uint32_t l : lanes) s = add_sat32(s, l);
            // Epsilon is a floor, not an addend, and is compared with the sum of squared code
            // differences, not with real values.
            x = std::max(sum32_to_float(s), eps);
          } else {
            uint64_t s = 0;
            each([&] { s += square(src(c), zi); });
            x = sum64_to_float(s);
          }
          const float scale = inv_norm(x) * inv;
          each([&] { dst(c) = store<E>(scale * static_cast<float>(int32_t{src(c)} - zi), zo, true); });
        }
  return 0;
}

}  // namespace

// Words 0 to 4 are the extents of the flat view and word 5 is the crouton case. Both layouts need
// all six words present, though each reads just its own part. The flat path ignores epsilon.
template <class T>
GraphStatus l2norm_opt_impl(T& out, T const& in, Int32Tensor const& descriptor, PlainFloatTensor const& epsilon) {
  if (trisk::ops_int::count_of(trisk::ops_int::dims_of(descriptor)) < 6 ||
      !trisk::ops_int::storage_covers_dims(descriptor)) {
    zeltodsp_log(0, "%s:3806::ERROR:L2Norm: the descriptor holds fewer than six words\n", kLogFile);
    return kUnsupported;
  }
  const long zero[8] = {};
  int32_t const* w = descriptor.element_ptr(descriptor.rank(), zero);
  if constexpr (crouton_v<T>) {
    return crouton(out, in, w[5], epsilon);
  } else {
    const int32_t dd[5] = {w[0], w[1], w[2], w[3], w[4]};
    return flat(out, in, dd);
  }
}

// The template body lives in this source file, so callers elsewhere that see just the declaration
// link against these instantiations.
template GraphStatus l2norm_opt_impl(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&,
                                     PlainFloatTensor const&);
template GraphStatus l2norm_opt_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&,
                                     PlainFloatTensor const&);
template GraphStatus l2norm_opt_impl(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&,
                                     PlainFloatTensor const&);
template GraphStatus l2norm_opt_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&,
                                     PlainFloatTensor const&);

// The tensor type, not the op name, selects the path: crouton types registered under the flat name
// still run the crouton walk and read the case word.
ZP_REGISTER_OPS(trisk::op<"q::L2Norm_opt_flat", &l2norm_opt_impl<QuantUint8Tensor>>,
                trisk::op<"q::L2Norm_opt_flat", &l2norm_opt_impl<QuantUint8Tensor_TCM>>,
                trisk::op<"q::L2Norm_opt_flat", &l2norm_opt_impl<QUint8CroutonTensor>>,
                trisk::op<"q::L2Norm_opt_flat", &l2norm_opt_impl<QUint8CroutonTensor_TCM>>,
                trisk::op<"q::L2Norm_opt_flat", &l2norm_opt_impl<QuantUint16Tensor>>,
                trisk::op<"q::L2Norm_opt_flat", &l2norm_opt_impl<QuantUint16Tensor_TCM>>,
                trisk::op<"q::L2Norm_opt_flat", &l2norm_opt_impl<QUint16CroutonTensor>>,
                trisk::op<"q::L2Norm_opt_flat", &l2norm_opt_impl<QUint16CroutonTensor_TCM>>,
                trisk::op<"q::L2Norm_opt", &l2norm_opt_impl<QuantUint16Tensor>>,
                trisk::op<"q::L2Norm_opt", &l2norm_opt_impl<QuantUint16Tensor_TCM>>,
                trisk::op<"q::L2Norm_opt", &l2norm_opt_impl<QUint16CroutonTensor>>,
                trisk::op<"q::L2Norm_opt", &l2norm_opt_impl<QUint16CroutonTensor_TCM>>);

// Volumetric grid sampling of one volume ([Z, H, W, D] sampled at [Zo, Ho,
// Wo] triples): the float reference over element interfaces and over 8-bit
// codes, the fixed-point trilinear body over 16-bit codes, and its one-channel
// form that gathers the eight taps of 64 points from VTCM.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "ops/resize/grid_sample.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/vector_gather.h"
#include "ops/common/requant_code.h"

using namespace trisk;
namespace gs = trisk::grid_sample;
using ops_int::dims4;
using ops_int::dims_of;

namespace {

constexpr char kLogFile[] = "grid_sample";
constexpr GraphStatus kRefused = 2;
// Words 0-5 (and 8-17 under reflection) of the coefficient table.
constexpr unsigned kWords5d = 6, kWords5dReflection = 18;

// Leaves *v untouched when the operand is empty, so callers must stop on false instead of using
// the value they started with.
bool word_of(Int32Tensor const& t, int32_t* v) {
  if (!ops_int::holds_depth(t, 1)) return false;
  *v = *static_cast<int32_t const*>(ops_int::element_at(t, 0, 0, 0, 0, nullptr));
  return true;
}

// Both comparisons are false for NaN. The bound is the largest float below 2^31, and the strict
// test leaves room for the upper tap's +1 without int overflow.
bool convertible(float p) { return p > -2147483520.0f && p < 2147483520.0f; }

// Shapes every form checks: a grid of triples over the output's points, an
// output of the input's depth.
bool shapes_fit(Tensor const& out, Tensor const& in, Tensor const& grid, bool exact) {
  const dims4 di = dims_of(in), dg = dims_of(grid), dq = dims_of(out);
  const dims4 want = {dg[0], dg[1], dg[2], di[3]};
  // A grid with no points passes whatever its depth. With exact set the depth must be 3, because
  // the 16-bit forms step through the raw grid three codes at a time; the reference reads by index
  // and tolerates extra channels.
  if (uint64_t{dg[0]} * dg[1] * dg[2] != 0 && (dg[3] < 3 || (exact && dg[3] != 3) || !ops_int::holds_elements(grid))) {
    OPLOG_ERROR("GridSample5D: grid %ux%ux%ux%u holds no (x, y, z) triples", dg[0], dg[1], dg[2], dg[3]);
    return false;
  }
  // The 16-bit forms write densely at p * D + e, so only equal extents put each value in its
  // place. The reference addresses every element through the interface, so a larger output is
  // accepted.
  if ((exact ? dq != want : !ops_int::covers(dq, want)) || !ops_int::storage_covers_dims(out) ||
      !ops_int::holds_elements(in)) {
    ZP_OPINT_SMALL_OUTPUT(dq, want);
    return false;
  }
  return true;
}

}  // namespace

template <class T>
GraphStatus gridsample_5D_single_batch_ref_impl(T& out, T const& in, T const& grid, Tensor const& align,
                                                Int32Tensor const& mode, Int32Tensor const& padding) {
  // Picks the 8-bit code path for any T other than the plain Tensor; read and put branch on it at
  // compile time.
  constexpr bool codes = !std::is_same_v<T, Tensor>;
  int32_t m = 0, pad = 0;
  float af = 0.0f;
  if (!word_of(mode, &m) || !word_of(padding, &pad) || !ops_int::scalar_value(align, &af)) {
    OPLOG_ERROR("GridSample5D: mode, padding or align-corners operand holds no element");
    return kRefused;
  }
  const bool ac = af != 0.0f;
  if (!shapes_fit(out, in, grid, false)) return kRefused;
  const dims4 di = dims_of(in), dg = dims_of(grid);
  const unsigned Z = di[0], H = di[1], W = di[2], D = di[3];
  auto read = [&](Tensor const& t, unsigned a, unsigned b, unsigned c, unsigned d) {
    InterfaceRef r;
    void const* p = ops_int::element_at(t, a, b, c, d, &r);
    if constexpr (codes) {
      // Codes dequantized here: (q - offset) x step.
      auto const& q = static_cast<T const&>(t);
      return float(int32_t(*static_cast<uint8_t const*>(p)) - q.interface_offset()) * q.interface_scale();
    } else {
      return r.read_float(p);
    }
  };
  // A tap outside the volume contributes real zero. Signs are tested before the unsigned casts,
  // and channel c is not checked because the loops stop at D.
  auto v = [&](int z, int y, int x, unsigned c) {
    if (z < 0 || y < 0 || x < 0 || unsigned(z) >= Z || unsigned(y) >= H || unsigned(x) >= W) return 0.0f;
    return read(in, unsigned(z), unsigned(y), unsigned(x), c);
  };
  auto put = [&](unsigned zo, unsigned ho, unsigned wo, unsigned c, float f) {
    InterfaceRef r;
    void* p = ops_int::element_at(out, zo, ho, wo, c, &r);
    if constexpr (codes) {
      *static_cast<uint8_t*>(p) =
          trisk::ops_int::quantize_code<uint8_t>(f, out.interface_scale_recip(), float(out.interface_offset()));
    } else {
      r.write_float(p, f);
    }
  };
  for (unsigned ho = 0; ho < dg[1]; ++ho)
    for (unsigned zo = 0; zo < dg[0]; ++zo)
      for (unsigned wo = 0; wo < dg[2]; ++wo) {
        // Grid components run x, y, z while the input's axes run Z, H, W, so component 0 pairs
        // with the third extent and component 2 with the first.
        const float px = gs::map_coord(read(grid, zo, ho, wo, 0), W, ac, pad);
        const float py = gs::map_coord(read(grid, zo, ho, wo, 1), H, ac, pad);
        const float pz = gs::map_coord(read(grid, zo, ho, wo, 2), Z, ac, pad);
        // Positions past the int range (or NaN) have every tap outside.
        const bool ok = convertible(px) && convertible(py) && convertible(pz);
        // Any nonzero mode takes the nearest element. Under the default rounding mode rint sends
        // ties to even: 2.5 gives 2 and 3.5 gives 4. An unconvertible point gets index -1, which v
        // turns into 0.
        if (m != 0) {
          const int ix = ok ? int(std::rint(px)) : -1, iy = ok ? int(std::rint(py)) : -1,
                    iz = ok ? int(std::rint(pz)) : -1;
          for (unsigned c = 0; c < D; ++c) put(zo, ho, wo, c, v(iz, iy, ix, c));
          continue;
        }
        // floor, not truncation, keeps the fractions in range below zero: px = -0.25 gives x0 = -1
        // and fx = 0.75, so the outside tap gets weight 0.25 and column 0 gets 0.75.
        const float x0f = std::floor(px), y0f = std::floor(py), z0f = std::floor(pz);
        const float fx = px - x0f, fy = py - y0f, fz = pz - z0f;
        // The fallback is -2 because the upper tap adds 1: -2 and -1 are both outside, whereas -1
        // would bring in index 0.
        const int x0 = ok ? int(x0f) : -2, y0 = ok ? int(y0f) : -2, z0 = ok ? int(z0f) : -2;
        const float gx[2] = {1.0f - fx, fx}, gy[2] = {1.0f - fy, fy}, gz[2] = {1.0f - fz, fz};
        // (z, y, x) of the eight taps in their summing order.
        static constexpr int kOrder[8][3] = {{0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {0, 1, 1},
                                             {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
        for (unsigned c = 0; c < D; ++c) {
          float acc = 0.0f;
          // One triple picks both the weights and the tap, so they cannot drift apart. With fx =
          // 0.25 and fy = fz = 0.5 the first term weighs 0.0625 and the second 0.1875. Each fma
          // rounds, so another order may change the last bits.
          for (auto const& o : kOrder)
            acc = std::fma(gz[o[0]] * gy[o[1]] * gx[o[2]], v(z0 + o[0], y0 + o[1], x0 + o[2], c), acc);
          // For an infinite or NaN position the fractions are NaN and so is acc, even with every
          // tap at zero; the test writes a plain 0 instead.
          put(zo, ho, wo, c, ok ? acc : 0.0f);
        }
      }
  return 0;
}

namespace {

// The coefficient words of the 16-bit forms, per axis.
struct Coef5 {
  // Zeroed because taps8 passes words 8 to 17 on for every padding mode, while coef_of fills them
  // only under reflection.
  int32_t w[kWords5dReflection] = {};
};

// The number of words needed depends on the padding mode, so pad must already have been read. A
// longer table is accepted and its tail ignored.
bool coef_of(Int32Tensor const& t, int32_t pad, Coef5* c) {
  const unsigned n = pad == gs::kReflection ? kWords5dReflection : kWords5d;
  if (ops_int::count_of(dims_of(t)) < n || !ops_int::storage_covers_dims(t)) {
    OPLOG_ERROR("GridSample5D: coefficient table of %llu words, %u read",
                static_cast<unsigned long long>(ops_int::count_of(dims_of(t))), n);
    return false;
  }
  std::memcpy(c->w, const_cast<Int32Tensor&>(t).raw_data(), n * 4u);
  return true;
}

// The eight taps of a point: element offsets (negative outside) in the
// order (z, y, x) = 000, 001, 010, 011, 100, 101, 110, 111, and its fractions.
struct Taps8 {
  // Offsets count elements, not bytes, and point at channel 0 of the tap; the caller adds the
  // channel.
  int64_t off[8];
  uint32_t fx, fy, fz;
};

// Subtracting 32768 recentres a grid code to -32768..32767, so code 32768 becomes 0. Each axis has
// its own pair of position words and its own reflection words, except word 11, which all three
// share.
Taps8 taps8(uint16_t const* g, Coef5 const& c, int32_t pad, unsigned Z, unsigned H, unsigned W, unsigned D) {
  const auto ax = gs::fixed_axis(gs::fixed_position(c.w[0], c.w[1], int32_t(g[0]) - 32768), pad, W, c.w[8], c.w[12],
                                 c.w[11], c.w[15]);
  const auto ay = gs::fixed_axis(gs::fixed_position(c.w[2], c.w[3], int32_t(g[1]) - 32768), pad, H, c.w[9], c.w[13],
                                 c.w[11], c.w[16]);
  const auto az = gs::fixed_axis(gs::fixed_position(c.w[4], c.w[5], int32_t(g[2]) - 32768), pad, Z, c.w[10], c.w[14],
                                 c.w[11], c.w[17]);
  // The upper tap is the next index, capped at 32767; an axis already there uses the same index
  // for both taps.
  const int32_t xs[2] = {ax.i, std::min(ax.i + 1, 32767)}, ys[2] = {ay.i, std::min(ay.i + 1, 32767)},
                zs[2] = {az.i, std::min(az.i + 1, 32767)};
  Taps8 t{};
  for (unsigned k = 0; k < 8; ++k) {
    // The bits of k select the taps: k = 5 (101) takes upper z, lower y, upper x. trilinear relies
    // on this order.
    const int32_t z = zs[k >> 2], y = ys[(k >> 1) & 1], x = xs[k & 1];
    const bool inside = x >= 0 && y >= 0 && z >= 0 && uint32_t(x) < W && uint32_t(y) < H && uint32_t(z) < Z;
    // With H = 4, W = 5 and D = 2, the tap (z, y, x) = (1, 2, 3) lies at ((1 * 4 + 2) * 5 + 3) * 2
    // = 66.
    t.off[k] = inside ? ((int64_t{z} * H + y) * W + x) * D : -1;
  }
  t.fx = ax.f;
  t.fy = ay.f;
  t.fz = az.f;
  return t;
}

// x, then y, then z, each rounded.
uint16_t trilinear(uint32_t const v[8], uint32_t fx, uint32_t fy, uint32_t fz) {
  // Neighbours in v differ only in x, so four blends by fx leave one value per (y, z) corner,
  // named c followed by z and y. Since every blend rounds, changing the axis order can change the
  // resulting code.
  const uint32_t c00 = gs::blend16(v[0], v[1], fx), c01 = gs::blend16(v[2], v[3], fx);
  const uint32_t c10 = gs::blend16(v[4], v[5], fx), c11 = gs::blend16(v[6], v[7], fx);
  return uint16_t(gs::blend16(gs::blend16(c00, c01, fy), gs::blend16(c10, c11, fy), fz));
}

// Everything the 16-bit forms check before they sample.
template <class T>
bool prepare16(T& out, T const& in, T const& grid, Int32Tensor const& padding, Int32Tensor const& coef, int32_t* pad,
               Coef5* c) {
  if (!word_of(padding, pad)) {
    OPLOG_ERROR("GridSample5D: padding operand holds no element");
    return false;
  }
  // coef_of needs the padding word read just above. The exact shape check is what lets the callers
  // index raw storage without further bounds tests.
  if (!coef_of(coef, *pad, c) || !shapes_fit(out, in, grid, true)) return false;
  const dims4 di = dims_of(in);
  // Caps the volume at 1073741823 elements, so that every byte offset the gathering form builds
  // fits in an int32.
  if (uint64_t{di[0]} * di[1] * di[2] * di[3] * 2 > INT32_MAX) {
    OPLOG_ERROR("GridSample5D: input of %ux%ux%ux%u elements", di[0], di[1], di[2], di[3]);
    return false;
  }
  return true;
}

}  // namespace

// The mode operand is unnamed and unread: this form interpolates whatever it says. Blending works
// on the input's codes, and the result is stored without rescaling.
template <class T>
GraphStatus gridsample_5d_impl_u16(T& out, T const& in, T const& grid, Tensor const&, Int32Tensor const&,
                                   Int32Tensor const& padding, Int32Tensor const&, Int32Tensor const& coef) {
  int32_t pad = 0;
  Coef5 c;
  if (!prepare16(out, in, grid, padding, coef, &pad, &c)) return kRefused;
  const dims4 di = dims_of(in), dg = dims_of(grid);
  const unsigned Z = di[0], H = di[1], W = di[2], D = di[3];
  const uint64_t points = uint64_t{dg[0]} * dg[1] * dg[2];
  // Code of real zero, used for taps outside the volume.
  const uint32_t zo = uint32_t(in.interface_offset()) & 0xFFFFu;
  auto const* src = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
  auto const* gq = static_cast<uint16_t const*>(const_cast<T&>(grid).raw_data());
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  // p runs over the grid's first three axes flattened in row-major order, so the same index finds
  // the triple at p * 3 and the output vector at p * D.
  for (uint64_t p = 0; p < points; ++p) {
    // Taps and fractions depend only on the point, so they are computed once and shared by all its
    // channels.
    const Taps8 t = taps8(gq + p * 3, c, pad, Z, H, W, D);
    // Each tap reads exactly the point's depth vector.
    for (unsigned e = 0; e < D; ++e) {
      uint32_t v[8];
      for (unsigned k = 0; k < 8; ++k) v[k] = t.off[k] < 0 ? zo : src[t.off[k] + e];
      dst[p * D + e] = trilinear(v, t.fx, t.fy, t.fz);
    }
  }
  return 0;
}

// Despite its name this is the same trilinear blend as gridsample_5d_impl_u16 with D = 1, sharing
// taps8 and trilinear. Only the fetch differs: one gather per tap position serves up to 64 points.
template <class T>
GraphStatus gridsample_5d_reduced_bicubic_d1(T& out, T const& in, T const& grid, Tensor const&, Int32Tensor const&,
                                             Int32Tensor const& padding, Int32Tensor const&,
                                             Int32Tensor const& coef) {
  const dims4 di = dims_of(in);
  // Checked first because everything below takes the depth as 1, both in the offsets and in the
  // region's byte count.
  if (di[3] != 1) {
    OPLOG_ERROR("GridSample5D: the one-channel form got %u channels", di[3]);
    return kRefused;
  }
  int32_t pad = 0;
  Coef5 c;
  if (!prepare16(out, in, grid, padding, coef, &pad, &c)) return kRefused;
  const dims4 dg = dims_of(grid);
  const unsigned Z = di[0], H = di[1], W = di[2];
  const uint64_t points = uint64_t{dg[0]} * dg[1] * dg[2];
  const uint16_t zo = uint16_t(uint32_t(in.interface_offset()));
  auto const* region = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
  const uint32_t bytes = uint32_t(uint64_t{Z} * H * W * 2);
  auto const* gq = static_cast<uint16_t const*>(const_cast<T&>(grid).raw_data());
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  // Works in groups of 64 lanes: 130 points make groups of 64, 64 and 2.
  for (uint64_t p0 = 0; p0 < points; p0 += 64) {
    const unsigned n = unsigned(std::min<uint64_t>(64, points - p0));
    int32_t off[8][64];
    uint32_t fx[64], fy[64], fz[64];
    for (unsigned l = 0; l < 64; ++l) {
      // The gather takes all 64 offsets, so lanes past the last point get -1 and fetch nothing;
      // the grid is not read for them.
      if (l >= n) {
        for (auto& o : off) o[l] = -1;
        fx[l] = fy[l] = fz[l] = 0;
        continue;
      }
      const Taps8 t = taps8(gq + (p0 + l) * 3, c, pad, Z, H, W, 1);
      // The gather wants byte offsets: element 10 becomes 20. Outside taps stay at -1 and are not
      // doubled.
      for (unsigned k = 0; k < 8; ++k) off[k][l] = t.off[k] < 0 ? -1 : int32_t(t.off[k] * 2);
      fx[l] = t.fx;
      fy[l] = t.fy;
      fz[l] = t.fz;
    }
    // Staging vectors of the zero offset: lanes outside the region keep it.
    uint16_t tap[8][64];
    // The fill must come before each gather, since lanes the gather skips would otherwise hold
    // indeterminate values.
    for (unsigned k = 0; k < 8; ++k) {
      std::fill(tap[k], tap[k] + 64, zo);
      ops_int::vector_gather16(tap[k], region, bytes, off[k]);
    }
    // Stops at n, not 64, so a short last group does not write past the output.
    for (unsigned l = 0; l < n; ++l) {
      uint32_t v[8];
      for (unsigned k = 0; k < 8; ++k) v[k] = tap[k][l];
      dst[p0 + l] = trilinear(v, fx[l], fy[l], fz[l]);
    }
  }
  return 0;
}

// The template bodies live in this source file, so a tensor type used elsewhere needs its
// instantiation here to link.
template GraphStatus gridsample_5D_single_batch_ref_impl<Tensor>(Tensor&, Tensor const&, Tensor const&,
                                                                 Tensor const&, Int32Tensor const&,
                                                                 Int32Tensor const&);
template GraphStatus gridsample_5D_single_batch_ref_impl<QuantUint8Tensor>(QuantUint8Tensor&,
                                                                           QuantUint8Tensor const&,
                                                                           QuantUint8Tensor const&, Tensor const&,
                                                                           Int32Tensor const&, Int32Tensor const&);
#define ZP_GRIDSAMPLE_5D_INSTANCE(FN, T)                                                                \
  template GraphStatus FN<T>(T&, T const&, T const&, Tensor const&, Int32Tensor const&, Int32Tensor const&, \
                             Int32Tensor const&, Int32Tensor const&)
ZP_GRIDSAMPLE_5D_INSTANCE(gridsample_5d_impl_u16, QuantUint16Tensor);
ZP_GRIDSAMPLE_5D_INSTANCE(gridsample_5d_impl_u16, QuantUint16Tensor_TCM);
ZP_GRIDSAMPLE_5D_INSTANCE(gridsample_5d_reduced_bicubic_d1, QuantUint16Tensor_TCM);

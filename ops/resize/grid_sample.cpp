// Grid sampling: the float reference over element interfaces (any tensor
// type), and the fixed-point bilinear body of the flat 8- and 16-bit forms:
// grid codes to Q16.16 positions through the prepared coefficient table,
// taps blended with 16-bit weights, in passes of 64 points.
#include "ops/resize/grid_sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "ops/common/q31_multiplier.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/vector_gather.h"
#include "ops/common/value_tensor.h"

namespace trisk::grid_sample {

// Turns a grid value into a pixel position along an axis of s pixels. With aligned corners, -1 and
// 1 land on the centres of the first and last pixel, otherwise half a pixel outside them: for s =
// 4, g = -1 gives 0 or -0.5 and g = 1 gives 3 or 3.5. Border and reflection then bring the
// position into the image; other padding values return it raw, so the caller must expect positions
// outside.
float map_coord(float g, unsigned s, bool align_corners, int32_t padding) {
  const float S = static_cast<float>(s);
  float p = align_corners ? ((g + 1.0f) * 0.5f) * (S - 1.0f) : std::fmaf(g + 1.0f, S, -1.0f) * 0.5f;
  // The operand order decides where NaN goes: max returns its first operand, the NaN, and min then
  // returns S - 1 because NaN does not compare smaller. Swapping the operands would move NaN
  // positions away from the last pixel.
  auto clamp = [&](float v) {
    return static_cast<float>(std::min(double(S) - 1.0, std::max(double(v), 0.0)));
  };
  if (padding == kBorder) return clamp(p);
  if (padding != kReflection) return p;
  if (align_corners) {
    // A single pixel has a span of 0, which the fmod and the division below cannot take, so the
    // position is pinned to 0.
    if (2.0f * (S - 1.0f) == 0.0f) return clamp(0.0f);
    const float span = S - 1.0f, a = std::fabs(p);
    const float extra = std::fmod(a, span);
    const float flips = std::floor(a / span);
    // The position is folded about the centres of the first and last pixel. For s = 4 the span is
    // 3: p = 4 gives extra = 1 and one flip, an odd count, so it runs backwards to 3 - 1 = 2.
    p = std::fmod(flips, 2.0f) != 0.0f ? span - extra : extra;
  } else {
    const float a = std::fabs(p + 0.5f);
    const float extra = std::fmod(a, S);
    const float flips = std::floor(a / S);
    // Here the mirrors are the outer pixel edges, -0.5 and S - 0.5, hence the half-pixel shift
    // before and after. For s = 4, p = 4.25 gives a = 4.75, extra = 0.75 and one flip, so 4 - 0.75
    // - 0.5 = 2.75.
    p = (std::fmod(flips, 2.0f) != 0.0f ? S - extra : extra) - 0.5f;
  }
  // Folding about the edges can still leave up to half a pixel outside the centres, for example
  // -0.25, so the reflected position is clamped as well.
  return clamp(p);
}

namespace {

// Conversion toward zero, saturating; NaN gives `nan`.
int32_t trunc_sat(double v, int32_t nan) {
  // NaN fails both comparisons below and would reach the cast, whose result is undefined for it,
  // so it is taken out first.
  if (std::isnan(v)) return nan;
  // The limits are tested before the cast because converting a double outside the int range is
  // undefined. Infinities from a zero divisor in live_range end here too.
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

// Returns the inclusive range of raw grid codes whose points may touch the input along one axis of
// s pixels. It inverts the unpadded mapping of map_coord for a grid value of (code - zero_offset)
// * step. The early exits compare uncentred codes with it and fill points outside without
// computing them.
LiveRange live_range(int32_t zero_offset, float step, unsigned s, bool align_corners) {
  const double zp = zero_offset, st = step, S = s;
  const double den = align_corners ? S - 1.0 : S;
  // The lower bound is the code of position -1, where the pixel at 0 has weight 0. For s = 4,
  // corners not aligned, zero offset 32768 and step 1/16384, it is 32768 - 1.25 * 16384 = 12288.
  const double lo = zp - (S + 1.0) / den / st;
  // With aligned corners the upper bound is position S, otherwise S + 1, one pixel wider than
  // needed. In the same example it is 32768 + 1.75 * 16384 = 61440. A range that is too wide costs
  // time; one that is too narrow would blank real samples.
  const double hi = zp + (align_corners ? S + 1.0 : S + 3.0) / den / st;
  // An undefined bound keeps every code live: such points are computed.
  return {std::max(trunc_sat(lo, 0), 0), std::min(trunc_sat(hi, 65535), 65535)};
}

}  // namespace trisk::grid_sample

using namespace trisk;
namespace gs = trisk::grid_sample;
using ops_int::dims4;
using ops_int::dims_of;

namespace {

constexpr char kLogFile[] = "grid_sample";
// Status for operands that do not fit. The bodies here return it before their first write, so a
// refused call leaves the output as it was.
constexpr GraphStatus kRefused = 2;

bool scalar_word(Int32Tensor const& t, int32_t* v) {
  // The size test has to precede the read, which goes through a plain pointer. On false, *v keeps
  // the caller's value.
  if (!ops_int::holds_depth(t, 1)) return false;
  *v = *static_cast<int32_t const*>(ops_int::element_at(t, 0, 0, 0, 0, nullptr));
  return true;
}

// Align-corners: element (0, 0, 0, 0) as a float, anything but 0.0 (NaN too) is on.
bool align_of(Tensor const& t, bool* on) {
  float f;
  // Like scalar_word, this reports an empty operand by returning false and leaves *on untouched,
  // so the caller can refuse instead of assuming a default.
  if (!ops_int::scalar_value(t, &f)) return false;
  *on = f != 0.0f;
  return true;
}

// A position the integer conversions can take: inside the int range.
bool convertible(float p) { return p > -2147483520.0f && p < 2147483520.0f; }

}  // namespace

// The float path: reads each element through its interface as a float, samples, and writes back
// through the output's interface, so input, grid and output may have different types. The batch
// count comes from the grid here, while the fixed-point bodies take it from the output. The output
// may be larger than needed; elements beyond the wanted extent are not written.
GraphStatus gridsample_ref_impl(Tensor& out, Tensor const& in, Tensor const& grid, Tensor const& align,
                                Int32Tensor const& mode, Int32Tensor const& padding) {
  int32_t m = 0, pad = 0;
  bool ac = false;
  if (!scalar_word(mode, &m) || !scalar_word(padding, &pad) || !align_of(align, &ac)) {
    OPLOG_ERROR("GridSample: mode, padding or align-corners operand holds no element");
    return kRefused;
  }
  const dims4 di = dims_of(in), dg = dims_of(grid), dq = dims_of(out);
  const unsigned B = dg[0], Ho = dg[1], Wo = dg[2], H = di[1], W = di[2], D = di[3];
  // An empty grid batch succeeds before the shape tests, so the other tensors need not fit in that
  // case.
  if (B == 0) return 0;
  if (B > di[0]) {
    OPLOG_ERROR("GridSample: grid batch %u past the input's %u", B, di[0]);
    return kRefused;
  }
  // The pair test is skipped when the grid has no points, since nothing is then read from it. A
  // grid deeper than 2 is accepted, and channels 0 and 1 are used as x and y.
  if (Ho != 0 && Wo != 0 && (dg[3] < 2 || !ops_int::holds_elements(grid))) {
    OPLOG_ERROR("GridSample: grid %ux%ux%ux%u holds no (x, y) pairs", dg[0], dg[1], dg[2], dg[3]);
    return kRefused;
  }
  const dims4 want = {B, Ho, Wo, D};
  if (!ops_int::covers(dq, want) || !ops_int::storage_covers_dims(out) || !ops_int::holds_elements(in)) {
    ZP_OPINT_SMALL_OUTPUT(dq, want);
    return kRefused;
  }
  // Reads one tap, giving 0.0 outside the image; this is how zero padding comes about. The sign
  // tests come first so that a negative index is not turned into a large unsigned one.
  auto v = [&](unsigned n, int y, int x, unsigned c) {
    if (y < 0 || x < 0 || unsigned(y) >= H || unsigned(x) >= W) return 0.0f;
    InterfaceRef r;
    void const* p = ops_int::element_at(in, n, unsigned(y), unsigned(x), c, &r);
    return r.read_float(p);
  };
  // element_at fills in r for the output, and write_float then converts through it, so the two
  // calls must stay in this order.
  auto put = [&](unsigned n, unsigned oh, unsigned ow, unsigned c, float f) {
    InterfaceRef r;
    void* p = ops_int::element_at(out, n, oh, ow, c, &r);
    r.write_float(p, f);
  };
  for (unsigned n = 0; n < B; ++n)
    for (unsigned oh = 0; oh < Ho; ++oh)
      for (unsigned ow = 0; ow < Wo; ++ow) {
        InterfaceRef rx, ry;
        const float gx = rx.read_float(ops_int::element_at(grid, n, oh, ow, 0, &rx));
        const float gy = ry.read_float(ops_int::element_at(grid, n, oh, ow, 1, &ry));
        // Channel 0 runs along the width and channel 1 along the height; exchanging W and H would
        // still look right on square images.
        const float px = gs::map_coord(gx, W, ac, pad), py = gs::map_coord(gy, H, ac, pad);
        // Positions past the int range (or NaN) have every tap outside.
        const bool ok = convertible(px) && convertible(py);
        // rint follows the current rounding mode, by default half to even: 1.5 and 2.5 both give
        // 2. An unconvertible position becomes -1, which v answers with 0.0.
        if (m != 0) {
          // Every nonzero mode is nearest.
          const int ix = ok ? static_cast<int>(std::rint(px)) : -1, iy = ok ? static_cast<int>(std::rint(py)) : -1;
          for (unsigned c = 0; c < D; ++c) put(n, oh, ow, c, v(n, iy, ix, c));
          continue;
        }
        // The fallback is -2 rather than -1 because the second tap sits at index + 1: from -1 it
        // would be pixel 0, inside the image.
        const int x0 = ok ? static_cast<int>(std::floor(px)) : -2, y0 = ok ? static_cast<int>(std::floor(py)) : -2;
        // The weights use the float floors, not the integer indices. For px = 1.25 and py = 2.5
        // they are nw = 0.5 * 0.75 = 0.375, ne = 0.125, sw = 0.375 and se = 0.125, which add up to
        // 1.
        const float fx0 = std::floor(px), fy0 = std::floor(py);
        const float fx1 = fx0 + 1.0f, fy1 = fy0 + 1.0f;
        const float nw = (fy1 - py) * (fx1 - px), ne = (px - fx0) * (fy1 - py);
        const float sw = (py - fy0) * (fx1 - px), se = (py - fy0) * (px - fx0);
        for (unsigned c = 0; c < D; ++c) {
          // Float addition is not associative, so regrouping these four products can change the
          // last bit of the result.
          const float r = ne * v(n, y0, x0 + 1, c) + nw * v(n, y0, x0, c) + sw * v(n, y0 + 1, x0, c) +
                          se * v(n, y0 + 1, x0 + 1, c);
          // With an infinite or NaN position the weights are not finite, and multiplying them by
          // the 0.0 of an outside tap would give NaN; the output is therefore set to 0.0 directly.
          put(n, oh, ow, c, ok ? r : 0.0f);
        }
      }
  return 0;
}

namespace {

// ---- the fixed-point body ----

struct Coef {
  // Local copy of the prepared table. Words 0 and 1 are the slope and intercept for x, 2 and 3
  // those for y. Reflection also takes base, span and upper limit for x from 8, 12 and 15, for y
  // from 9, 13 and 16, and a lower limit common to both from 11. The array has the longer
  // reflection length; words that are not loaded stay 0.
  int32_t w[gs::kCoefWordsReflection] = {};
};

// A position split as i + f / 65536 with i rounded down, so f is never negative: -0.25 is i = -1,
// f = 49152.
struct Axis {
  int32_t i;   // pixel index, signed 16 bits
  uint32_t f;  // fraction, 0 ... 65535
};

// Q16.16 position of a centred grid code through a slope and an intercept.
int32_t position_of(int32_t slope, int32_t intercept, int32_t g) {
  // The slope counts double, and adding 32768 rounds the shift to nearest. With slope 98304 and g
  // = 100 the product term is 300; an intercept of 131072 then gives 131372, which is pixel 2 with
  // fraction 300. The 64-bit type is needed because the product outgrows 32 bits.
  const int64_t p = (int64_t{slope} * g * 2 + 32768) >> 16;
  // Saturates twice: a product past the 32-bit range is clipped before the intercept is added, so
  // an intercept of opposite sign starts from the clipped value.
  return sarn::saturate<int32_t>(int64_t{sarn::saturate<int32_t>(p)} + intercept);
}

// Folds a position measured in spans rather than pixels: the upper half of d counts whole spans
// from the base, the lower half is the fraction of the next one. An even count runs up from low,
// an odd one down from high. Both limits and the result are Q16.16 pixels.
int32_t reflect(int32_t x, int32_t base, int32_t span8, int32_t low, int32_t high) {
  // Subtracting the smaller from the larger as unsigned gives the exact distance even when it does
  // not fit a signed 32-bit value.
  const uint32_t d = x >= base ? uint32_t(x) - uint32_t(base) : uint32_t(base) - uint32_t(x);
  // span8 is eight times the span in pixels, and the shift by 3 takes the factor out again. With
  // base 0, span8 = 32, high = 229376 (3.5) and x = 0x14000, the fraction is 0x4000, extra is
  // 65536 (1.0), and the odd count gives 3.5 - 1.0 = 2.5.
  const int32_t extra = static_cast<int32_t>((d & 0xFFFFu) * uint32_t(span8)) >> 3;
  return (d >> 16) & 1 ? sarn::saturate<int32_t>(int64_t{high} - extra) : sarn::saturate<int32_t>(int64_t{low} + extra);
}

// Clamps a split position to the pixels of the axis. For s = 4, (-1, 49152) becomes (0, 0) and (3,
// 20000) becomes (3, 0).
Axis border(Axis a, unsigned s) {
  const int32_t top = int32_t(s) - 1;
  const int32_t i = std::max(std::min(a.i, top), 0);
  // The fraction is dropped whenever the index moved, since it belonged to another pixel, and also
  // on the last pixel, where the second tap would fall outside and mix in the zero offset.
  return {i, (i != a.i || i == top) ? 0u : a.f};
}

// Splits the position of one axis after padding. is_x picks the table words for reflection. Zero
// padding leaves the index alone, so it may be negative or past the end, and taps_of sorts that
// out.
Axis axis_of(int32_t x, int32_t pad, unsigned s, Coef const& c, bool is_x) {
  if (pad == gs::kReflection)
    x = is_x ? reflect(x, c.w[8], c.w[12], c.w[11], c.w[15]) : reflect(x, c.w[9], c.w[13], c.w[11], c.w[16]);
  // The arithmetic shift rounds down and the mask keeps the matching fraction, so the two halves
  // also recombine to x when it is negative.
  Axis a{x >> 16, uint32_t(x) & 0xFFFFu};
  // Reflection goes through border as well, because a folded position can still lie up to half a
  // pixel beyond the outer pixel centres.
  if (pad == gs::kBorder || pad == gs::kReflection) a = border(a, s);
  return a;
}

// Tap offsets (elements from the batch's base; negative: outside) and fractions of one point.
struct Taps {
  // Offsets count from the start of the batch and already include the depth, so the D values of a
  // tap follow one another from there.
  int64_t off[4];  // nw, ne, sw, se
  uint32_t fx, fy;
};

Taps taps_of(Axis ax, Axis ay, unsigned H, unsigned W, unsigned D) {
  // Indices are signed 16-bit values, so the neighbour of 32767 stays at 32767.
  const int32_t x1 = std::min(ax.i + 1, 32767), y1 = std::min(ay.i + 1, 32767);
  const int32_t cols[2] = {ax.i, x1}, rows[2] = {ay.i, y1};
  Taps t{};
  for (unsigned k = 0; k < 4; ++k) {
    // Bit 1 of k picks the row and bit 0 the column, which yields the nw, ne, sw, se order that
    // blend expects.
    const int32_t r = rows[k >> 1], c = cols[k & 1];
    const bool inside = r >= 0 && c >= 0 && uint32_t(r) < H && uint32_t(c) < W;
    // With W = 10, D = 3 and a point at row 2, column 4, nw is (2 * 10 + 4) * 3 = 72, ne 75, sw
    // 102 and se 105. Each tap is tested alone, so a point on the rim can mix inside and outside
    // taps.
    t.off[k] = inside ? (int64_t{r} * W + c) * D : -1;
  }
  t.fx = ax.f;
  t.fy = ay.f;
  return t;
}

// Every sum stays below 2^32: the weights of a row add up to at most 65536.
template <class E>
E blend(uint32_t nw, uint32_t ne, uint32_t sw, uint32_t se, uint32_t fx, uint32_t fy) {
  // The near weight is held at 65535 to stay within 16 bits, so a zero fraction does not give full
  // weight. For 16-bit codes this shows: four taps of 65535 with both fractions 0 give 65534 after
  // the rows and 65533 after the columns.
  const uint32_t wy = std::min(65536u - fy, 65535u);
  if constexpr (sizeof(E) == 2) {
    const uint32_t w0 = std::min(65536u - fx, 65535u);
    const uint32_t top = std::min((nw * w0 + ne * fx + 32768u) >> 16, 65535u);
    const uint32_t bot = std::min((sw * w0 + se * fx + 32768u) >> 16, 65535u);
    return static_cast<E>(std::min((top * wy + bot * fy + 32768u) >> 16, 65535u));
  } else {
    // For 8-bit codes the horizontal weights are the upper 8 bits of the fraction, and each row is
    // kept at 256 times the code. Taps of 100 and 200 with fx = 0x4000 give f8 = 64 and 100 * 192
    // + 200 * 64 = 32000.
    const uint32_t f8 = fx >> 8;
    const uint32_t top = f8 == 0 ? nw * 256u : std::min(nw * (256u - f8) + ne * f8, 65535u);
    const uint32_t bot = f8 == 0 ? sw * 256u : std::min(sw * (256u - f8) + se * f8, 65535u);
    // The vertical step uses the full 16-bit fraction on the scaled rows. The factor 256 is
    // removed at the end with rounding, which also absorbs the loss from the 65535 weight: four
    // taps of 255 with zero fractions still give 255.
    const uint32_t t = std::min((top * wy + bot * fy + 32768u) >> 16, 65535u);
    return static_cast<E>(std::min((t + 128u) >> 8, 255u));
  }
}

// Copies the first n words of a table, or returns false when its dimensions or its storage hold
// fewer. On false, w is untouched.
bool table_words(Int32Tensor const& t, unsigned n, int32_t* w) {
  // Three separate tests: the declared element count, the storage behind the declared dimensions,
  // and the bytes that the memcpy really reads.
  if (ops_int::count_of(dims_of(t)) < n || !ops_int::storage_covers_dims(t) || t.total_storage_bytes() < n * 4u)
    return false;
  std::memcpy(w, const_cast<Int32Tensor&>(t).raw_data(), n * 4u);
  return true;
}

}  // namespace

namespace trisk::grid_sample {

// Gives callers outside this file the same rounding and saturation as the bodies here.
int32_t fixed_position(int32_t slope, int32_t intercept, int32_t centred) { return position_of(slope, intercept, centred); }

// The same steps as axis_of, but with the four reflection values as arguments instead of table
// words. A change to the order of reflect, split and border has to be made in both.
FixedAxis fixed_axis(int32_t x, int32_t pad, unsigned s, int32_t base, int32_t span8, int32_t low, int32_t high) {
  if (pad == kReflection) x = reflect(x, base, span8, low, high);
  Axis a{x >> 16, uint32_t(x) & 0xFFFFu};
  if (pad == kBorder || pad == kReflection) a = border(a, s);
  return {a.i, a.f};
}

// One linear step of the 16-bit blend: doing it on each row with fx and then on the two results
// with fy gives exactly what blend gives. For a = 100, b = 201 and f = 32768 it returns 151.
uint32_t blend16(uint32_t a, uint32_t b, uint32_t f) {
  return std::min((a * std::min(65536u - f, 65535u) + b * f + 32768u) >> 16, 65535u);
}

}  // namespace trisk::grid_sample

namespace {

// Nearest pixel of a Q16.16 position: half to even.
int32_t nearest(Axis a) { return a.f < 32768 || (a.f == 32768 && (a.i & 1) == 0) ? a.i : std::min(a.i + 1, 32767); }

// (v * w) >> 16 of the 48-bit product.
int64_t upper(int64_t v, uint32_t w) { return (v * int64_t{w}) >> 16; }

// Integer blend without rounding: each product is floored by itself, and the near weight is at
// most 65535. Four taps of 100 with zero fractions give 99 after the rows and 98 after the
// columns, while four taps of -100 stay -100.
int32_t blend_int32(int32_t nw, int32_t ne, int32_t sw, int32_t se, uint32_t fx, uint32_t fy) {
  const uint32_t w0x = std::min(65536u - fx, 65535u), w0y = std::min(65536u - fy, 65535u);
  // The sum of the two floored products is formed in 64 bits and saturated before it enters the
  // vertical step.
  const int32_t top = sarn::saturate<int32_t>(upper(nw, w0x) + upper(ne, fx));
  const int32_t bot = sarn::saturate<int32_t>(upper(sw, w0x) + upper(se, fx));
  return sarn::saturate<int32_t>(upper(top, w0y) + upper(bot, fy));
}

// What a body computes per point: the bilinear blend (Pairs: early exit by
// pairs of points), the 32-bit integer blend, or the nearest pixel.
enum class Kind { Bilinear, Pairs, Int32, Nearest };

// The DDR algorithm over a grid of codes G: Early is the 16-bit early exit.
template <Kind K, bool Early, class TO, class TI, class TG>
GraphStatus sample_fixed(TO& out, TI const& in, TG const& grid, Tensor const& align, Int32Tensor const& padding,
                         Int32Tensor const& coef) {
  using E = typename TO::element_type;
  using G = typename TG::element_type;
  // Samples are copied or blended as raw codes without requantizing, so input and output must
  // share an element type. The grid may have another one.
  static_assert(std::is_same_v<E, typename TI::element_type>);
  const dims4 di = dims_of(in), dg = dims_of(grid), dq = dims_of(out);
  const unsigned H = di[1], W = di[2], D = di[3], Ho = dg[1], Wo = dg[2], B = dq[0];
  // An output without batches returns success before any other operand is looked at.
  if (B == 0) return 0;
  int32_t pad = 0;
  if (!scalar_word(padding, &pad)) {
    OPLOG_ERROR("GridSample: padding operand holds no element");
    return kRefused;
  }
  Coef c;
  // The longer table is demanded for reflection alone, so the other paddings accept one that ends
  // before the reflection words.
  const unsigned need = pad == gs::kReflection ? gs::kCoefWordsReflection : gs::kCoefWords;
  if (!table_words(coef, need, c.w)) {
    OPLOG_ERROR("GridSample: coefficient table of %llu words, %u read",
                static_cast<unsigned long long>(ops_int::count_of(dims_of(coef))), need);
    return kRefused;
  }
  bool ac = false;
  // Align-corners matters here just for the live ranges; the mapping itself is already in the
  // table. Without early exit an empty operand is therefore accepted.
  if (Early && !align_of(align, &ac)) {
    OPLOG_ERROR("GridSample: align-corners operand holds no element");
    return kRefused;
  }
  if (B > di[0] || B > dg[0]) {
    OPLOG_ERROR("GridSample: output batch %u past the input's %u or the grid's %u", B, di[0], dg[0]);
    return kRefused;
  }
  // The raw reads below step through the grid two codes at a time, so its depth must be exactly 2,
  // unlike in the reference.
  if (dg[3] != 2 || !ops_int::storage_covers_dims(grid) || !ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("GridSample: grid %ux%ux%ux%u is no set of (x, y) codes, or a tensor lacks storage", dg[0], dg[1],
                dg[2], dg[3]);
    return kRefused;
  }
  const dims4 want = {B, Ho, Wo, D};
  // The output has to match exactly, not just cover the wanted extent, because the writes step
  // through it as one dense run.
  if (dq != want || !ops_int::storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(dq, want);
    return kRefused;
  }
  if (uint64_t{H} * W * D > INT32_MAX) {
    OPLOG_ERROR("GridSample: input of %ux%ux%u elements per batch", H, W, D);
    return kRefused;
  }
  // A tap outside reads the code of 0.0 (the value 0 for integer inputs).
  const uint32_t zo = std::is_same_v<E, int32_t> ? 0u : uint32_t(in.interface_offset()) & (sizeof(E) == 2 ? 0xFFFFu : 0xFFu);
  // Grid codes are centred on the middle of their type, not on the grid's own zero offset, so the
  // slope and intercept must have been prepared for that centre.
  const int32_t centre = sizeof(G) == 2 ? 32768 : 128;
  // The full range makes all codes live, which is what the bodies without early exit rely on.
  gs::LiveRange lx{0, 65535}, ly{0, 65535};
  if constexpr (Early) {
    lx = gs::live_range(grid.interface_offset(), grid.interface_scale(), W, ac);
    ly = gs::live_range(grid.interface_offset(), grid.interface_scale(), H, ac);
  }
  // From here on the tensors are dense arrays in batch, height, width, depth order; the shape and
  // storage tests above must come before this.
  auto const* src = static_cast<E const*>(const_cast<TI&>(in).raw_data());
  auto const* gq = static_cast<G const*>(const_cast<TG&>(grid).raw_data());
  auto* dst = static_cast<E*>(out.raw_data());
  const uint64_t points = uint64_t{Ho} * Wo, per_batch = uint64_t{H} * W * D;
  auto fill = [&](E* p, uint64_t n) {
    // The lengths are passed as int32, so longer runs are cut into pieces of 0x40000000 elements.
    if constexpr (Early) {
      // Early exit is 16-bit only: whole runs of the zero offset.
      for (uint64_t k = 0; k < n; k += 0x40000000u)
        vmemset_2d_h(p + k, zo, int32_t(std::min<uint64_t>(n - k, 0x40000000u)),
                     int32_t(std::min<uint64_t>(n - k, 0x40000000u)), 1, 2);
    } else {
      std::fill(p, p + n, static_cast<E>(zo));
    }
  };
  for (unsigned b = 0; b < B; ++b) {
    E const* ib = src + b * per_batch;
    G const* gb = gq + b * points * 2;
    E* ob = dst + b * points * D;
    // Computes one output point of this batch, all D elements. k counts points row by row, and
    // grid and output use the same index.
    auto point = [&](uint64_t k) {
      E* o = ob + k * D;
      const int32_t gx = int32_t(gb[k * 2]) - centre, gy = int32_t(gb[k * 2 + 1]) - centre;
      // x takes words 0 and 1 with the width, y takes words 2 and 3 with the height.
      const Axis ax = axis_of(position_of(c.w[0], c.w[1], gx), pad, W, c, true);
      const Axis ay = axis_of(position_of(c.w[2], c.w[3], gy), pad, H, c, false);
      if constexpr (K == Kind::Nearest) {
        // Halves go to the even pixel: 2.5 gives 2 and 3.5 gives 4. Rounding can bring a position
        // just outside back in, as -0.25 gives pixel 0, so the bounds are tested after it.
        const int32_t x = nearest(ax), y = nearest(ay);
        if (x < 0 || y < 0 || uint32_t(x) >= W || uint32_t(y) >= H) return fill(o, D);
        E const* px = ib + (int64_t{y} * W + x) * D;
        std::copy(px, px + D, o);
        return;
      }
      const Taps t = taps_of(ax, ay, H, W, D);
      // Each tap reads exactly the point's depth vector; an outside tap reads
      // a stride-0 run of the zero offset.
      const E zv = static_cast<E>(zo);
      // Pointer and stride per tap: stride 0 repeats the single value zv for all depths, which
      // keeps the element loop free of bounds tests.
      E const* tp[4];
      unsigned st[4];
      for (unsigned j = 0; j < 4; ++j) {
        tp[j] = t.off[j] < 0 ? &zv : ib + t.off[j];
        st[j] = t.off[j] < 0 ? 0u : 1u;
      }
      for (unsigned e = 0; e < D; ++e) {
        if constexpr (K == Kind::Int32)
          o[e] = blend_int32(tp[0][e * st[0]], tp[1][e * st[1]], tp[2][e * st[2]], tp[3][e * st[3]], t.fx, t.fy);
        else
          o[e] = blend<E>(tp[0][e * st[0]], tp[1][e * st[1]], tp[2][e * st[2]], tp[3][e * st[3]], t.fx, t.fy);
      }
    };
    // Works in passes of up to 64 points, so that a pass with no live point can be filled in one
    // run. The last pass of a batch may be shorter.
    for (uint64_t p0 = 0; p0 < points; p0 += 64) {
      const unsigned n = static_cast<unsigned>(std::min<uint64_t>(64, points - p0));
      bool live[64];
      bool any = false;
      for (unsigned k = 0; k < n; ++k) {
        // The raw codes are tested, not the centred ones, because live_range has already taken the
        // grid's zero offset into account.
        const int32_t qx = gb[(p0 + k) * 2], qy = gb[(p0 + k) * 2 + 1];
        live[k] = !Early || (lx.lo <= qx && qx <= lx.hi && ly.lo <= qy && qy <= ly.hi);
        any = any || live[k];
      }
      if (!any) {
        // Filling and computing are not interchangeable for 16-bit codes. A filled point gets the
        // zero offset exactly; a computed one with four outside taps blends it, and an offset of
        // 40000 with zero fractions comes out as 39998.
        fill(ob + p0 * D, uint64_t{n} * D);
        continue;
      }
      // Pairs: a pair with a live point computes both of its points.
      const unsigned step = K == Kind::Pairs ? 2 : 1;
      // In pair steps, live flags 0, 1, 0, 0 compute points 0 and 1 and fill 2 and 3.
      for (unsigned k = 0; k < n; k += step) {
        // An odd pass leaves a single point at the end, which is then decided by its own flag;
        // live[k + 1] would lie past the flags set above.
        const unsigned m = std::min(step, n - k);
        bool l = live[k];
        if (m == 2) l = l || live[k + 1];
        if (!l) {
          fill(ob + (p0 + k) * D, uint64_t{m} * D);
          continue;
        }
        for (unsigned j = 0; j < m; ++j) point(p0 + k + j);
      }
    }
  }
  return 0;
}

// The VTCM instances: taps gathered per output vector of 64 elements, for
// groups of 64 / D points, with the per-element offsets and fractions spread
// from per-point lanes by the gather-control table. Early: the 16-bit test on
// groups of four points, which skips whole passes only.
constexpr unsigned kCtlWords = 5 * 32;

// Does the work of sample_fixed's bilinear form with gathers. Depth must not exceed 64, since 64 /
// D points per group would become 0 and the group loop would not advance. Input, grid and output
// share one type. With work set, the gathered taps go into the caller's buffer, which must hold
// halves * 4 vectors, and halves must not be 0.
template <class E, bool Early, class T>
GraphStatus sample_gathered(T& out, T const& in, T const& grid, Tensor const& align, Int32Tensor const& padding,
                            Int32Tensor const& ctl, Int32Tensor const& coef, uint8_t* work = nullptr,
                            unsigned halves = 1) {
  const dims4 di = dims_of(in), dg = dims_of(grid), dq = dims_of(out);
  const unsigned H = di[1], W = di[2], D = di[3], Ho = dg[1], Wo = dg[2], B = dq[0];
  int32_t pad = 0;
  Coef c;
  bool ac = false;
  uint32_t words[kCtlWords];
  if (B == 0) return 0;
  if (!scalar_word(padding, &pad)) {
    OPLOG_ERROR("GridSample: padding operand holds no element");
    return kRefused;
  }
  const unsigned need = pad == gs::kReflection ? gs::kCoefWordsReflection : gs::kCoefWords;
  if (!table_words(coef, need, c.w)) {
    OPLOG_ERROR("GridSample: coefficient table of %llu words, %u read",
                static_cast<unsigned long long>(ops_int::count_of(dims_of(coef))), need);
    return kRefused;
  }
  // A depth of 1 needs no spreading, so the control table may then be missing; words stays unset
  // and is not read.
  if (D > 1 && !table_words(ctl, kCtlWords, reinterpret_cast<int32_t*>(words))) {
    OPLOG_ERROR("GridSample: gather-control table of %llu words, %u read",
                static_cast<unsigned long long>(ops_int::count_of(dims_of(ctl))), kCtlWords);
    return kRefused;
  }
  if (Early && !align_of(align, &ac)) {
    OPLOG_ERROR("GridSample: align-corners operand holds no element");
    return kRefused;
  }
  if (B > di[0] || B > dg[0] || dg[3] != 2 || !ops_int::storage_covers_dims(grid) ||
      !ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("GridSample: output batch %u past the input's %u or the grid's %u, or no (x, y) codes", B, di[0],
                dg[0]);
    return kRefused;
  }
  const dims4 want = {B, Ho, Wo, D};
  if (dq != want || !ops_int::storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(dq, want);
    return kRefused;
  }
  // The limit is in bytes here, because the gather offsets are byte offsets held in int32.
  if (uint64_t{H} * W * D * sizeof(E) > INT32_MAX) {
    OPLOG_ERROR("GridSample: input of %ux%ux%u elements per batch", H, W, D);
    return kRefused;
  }
  const uint32_t zo = uint32_t(in.interface_offset()) & (sizeof(E) == 2 ? 0xFFFFu : 0xFFu);
  const int32_t centre = sizeof(E) == 2 ? 32768 : 128;
  gs::LiveRange lx{0, 65535}, ly{0, 65535};
  if constexpr (Early) {
    lx = gs::live_range(grid.interface_offset(), grid.interface_scale(), W, ac);
    ly = gs::live_range(grid.interface_offset(), grid.interface_scale(), H, ac);
  }
  auto const* src = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
  auto const* gq = static_cast<E const*>(const_cast<T&>(grid).raw_data());
  auto* dst = static_cast<E*>(out.raw_data());
  const uint64_t points = uint64_t{Ho} * Wo;
  const uint32_t region = uint32_t(uint64_t{H} * W * D * sizeof(E));
  // Groups gathered so far: a working tensor of two halves takes them in turn.
  uint64_t groups = 0;
  // As many whole points as fit 64 elements. D = 3 gives 21 points and 63 elements, so a full pass
  // of 64 points takes four groups, the last with a single point.
  const unsigned group = D == 1 ? 64 : 64 / D;
  uint8_t const* ctlv = reinterpret_cast<uint8_t const*>(words);
  for (unsigned b = 0; b < B; ++b) {
    uint8_t const* ib = src + uint64_t{b} * region;
    E const* gb = gq + b * points * 2;
    E* ob = dst + b * points * D;
    for (uint64_t p0 = 0; p0 < points; p0 += 64) {
      const unsigned n = static_cast<unsigned>(std::min<uint64_t>(64, points - p0));
      if constexpr (Early) {
        bool computed = false;
        // Within a group of four, x and y are tested separately: one point with a live x and
        // another with a live y are enough to compute. One such group makes the whole pass
        // computed, so the choice differs from the point-by-point test in sample_fixed.
        for (unsigned g = 0; g < n && !computed; g += 4) {
          bool xin = false, yin = false;
          for (unsigned k = g; k < std::min(n, g + 4); ++k) {
            const int32_t qx = gb[(p0 + k) * 2], qy = gb[(p0 + k) * 2 + 1];
            xin = xin || (lx.lo <= qx && qx <= lx.hi);
            yin = yin || (ly.lo <= qy && qy <= ly.hi);
          }
          computed = xin && yin;
        }
        if (!computed) {
          E* o = ob + p0 * D;
          vmemset_2d_h(o, zo, int32_t(n * D), int32_t(n * D), 1, 2);
          continue;
        }
      }
      // Per-point lanes: four tap offsets (elements), x and y fractions.
      int32_t off[4][64];
      uint16_t fx[64], fy[64];
      for (unsigned k = 0; k < n; ++k) {
        const int32_t gx = int32_t(gb[(p0 + k) * 2]) - centre, gy = int32_t(gb[(p0 + k) * 2 + 1]) - centre;
        const Axis ax = axis_of(position_of(c.w[0], c.w[1], gx), pad, W, c, true);
        const Axis ay = axis_of(position_of(c.w[2], c.w[3], gy), pad, H, c, false);
        const Taps t = taps_of(ax, ay, H, W, D);
        // The byte limit checked above keeps each offset within int32; -1 marks an outside tap.
        for (unsigned j = 0; j < 4; ++j) off[j][k] = static_cast<int32_t>(t.off[j]);
        fx[k] = uint16_t(t.fx);
        fy[k] = uint16_t(t.fy);
      }
      // Lanes past the last point become outside taps with zero fractions, so the full-width steps
      // below do not read unset values.
      for (unsigned k = n; k < 64; ++k) {
        for (unsigned j = 0; j < 4; ++j) off[j][k] = -1;
        fx[k] = fy[k] = 0;
      }
      for (unsigned g0 = 0; g0 < n; g0 += group) {
        // Elements of this group that are really stored; the last group of a pass may hold fewer
        // points than the others.
        const unsigned lanes = std::min(group, n - g0) * D;
        // Element lanes: offsets in bytes (negative: the tap is outside), fractions.
        int32_t eoff[4][64];
        uint16_t efx[64], efy[64];
        // With one element per point the lanes already match, and scaling the offset to bytes is
        // all that is left to do.
        if (D == 1) {
          for (unsigned j = 0; j < 4; ++j)
            for (unsigned l = 0; l < 64; ++l)
              eoff[j][l] = g0 + l < 64 && off[j][g0 + l] >= 0 ? off[j][g0 + l] * int32_t(sizeof(E)) : -1;
          for (unsigned l = 0; l < 64; ++l) {
            efx[l] = g0 + l < 64 ? fx[g0 + l] : 0;
            efy[l] = g0 + l < 64 ? fy[g0 + l] : 0;
          }
        } else {
          // Rotate the group's first point to lane 0, then spread.
          uint8_t pv[ops_int::kVecBytes], spread[ops_int::kVecBytes];
          // The first 32 lanes are enough, since a depth of 2 or more puts at most 32 points in a
          // group.
          for (unsigned j = 0; j < 4; ++j) {
            int32_t rot[32];
            for (unsigned l = 0; l < 32; ++l) rot[l] = g0 + l < 64 ? off[j][g0 + l] : -1;
            std::memcpy(pv, rot, sizeof rot);
            // Offsets are 32 bits wide, so 64 elements need two vectors: control vectors 0 and 1
            // spread the points, and vectors 3 and 4 hold the matching byte addends.
            for (unsigned half = 0; half < 2; ++half) {
              ops_int::vector_permute(spread, pv, ctlv + half * ops_int::kVecBytes);
              int32_t lane[32], add[32];
              std::memcpy(lane, spread, sizeof lane);
              std::memcpy(add, ctlv + (3 + half) * ops_int::kVecBytes, sizeof add);
              // The sign is tested before scaling so that an outside tap stays -1. For 16-bit
              // codes a point offset of 72 with an addend of 6 gives byte 150, element 75.
              for (unsigned l = 0; l < 32; ++l)
                eoff[j][half * 32 + l] =
                    lane[l] < 0 ? -1 : static_cast<int32_t>(uint32_t(lane[l]) * sizeof(E) + uint32_t(add[l]));
            }
          }
          // Fractions are 16 bits wide, so all 64 fit one vector and a single permute with control
          // vector 2 serves each axis.
          for (auto [from, to] : {std::pair<uint16_t const*, uint16_t*>{fx, efx}, {fy, efy}}) {
            uint16_t rot[64];
            for (unsigned l = 0; l < 64; ++l) rot[l] = g0 + l < 64 ? from[g0 + l] : 0;
            std::memcpy(pv, rot, sizeof rot);
            ops_int::vector_permute(spread, pv, ctlv + 2 * ops_int::kVecBytes);
            std::memcpy(to, spread, 128);
          }
        }
        uint16_t local[4][64];
        // Successive groups rotate through the parts of the buffer: with two halves, groups 0, 1,
        // 2 use parts 0, 1, 0. The counter runs on across passes and batches.
        uint16_t(*tap)[64] =
            work ? reinterpret_cast<uint16_t(*)[64]>(work + (groups++ % halves) * 4 * ops_int::kVecBytes) : local;
        for (unsigned j = 0; j < 4; ++j) {
          // The lanes hold a defined value before the gather, so no unset memory is read later,
          // even if the gather leaves a lane alone.
          for (unsigned l = 0; l < 64; ++l) tap[j][l] = uint16_t(zo);
          ops_int::vector_gather16(tap[j], ib, region, eoff[j]);
          // Outside taps are decided again by the sign of the offset, so the result does not
          // depend on how the gather treats them. For 8-bit inputs the 16-bit read also picks up
          // the neighbouring byte, and the mask removes it.
          for (unsigned l = 0; l < 64; ++l)
            tap[j][l] = eoff[j][l] < 0 ? uint16_t(zo) : sizeof(E) == 2 ? tap[j][l] : uint16_t(tap[j][l] & 0xFF);
        }
        E* o = ob + (p0 + g0) * D;
        // Stores the group's real elements alone; writing all 64 lanes would run into the
        // following points or past the end of the output.
        for (unsigned l = 0; l < lanes; ++l)
          o[l] = blend<E>(tap[0][l], tap[1][l], tap[2][l], tap[3][l], efx[l], efy[l]);
      }
    }
  }
  return 0;
}

// The nearest pixel of a pair of centred codes, or false when it lies outside.
bool nearest_pixel(int32_t gx, int32_t gy, Coef const& c, int32_t pad, unsigned W, unsigned H, int32_t* x,
                   int32_t* y) {
  *x = nearest(axis_of(position_of(c.w[0], c.w[1], gx), pad, W, c, true));
  *y = nearest(axis_of(position_of(c.w[2], c.w[3], gy), pad, H, c, false));
  // x and y are set even when this returns false, so they must not be used as indices before the
  // result is checked.
  return *x >= 0 && *y >= 0 && uint32_t(*x) < W && uint32_t(*y) < H;
}

// Nearest from a crouton input through its block table into a flat output of
// 32 bytes per point (32 elements of 32-bit integers); channels past the
// input's depth take the zero offset.
template <class TO, class TI, class TG>
GraphStatus sample_crouton(TO& out, TI const& in, TG const& grid, Int32Tensor const& padding,
                           Int32Tensor const& coef) {
  using E = typename TO::element_type;
  using G = typename TG::element_type;
  // Elements are copied unchanged, so equal sizes are enough; the two tensors differ in layout.
  static_assert(sizeof(E) == sizeof(typename TI::element_type));
  // Elements per output point: 32 for 8-bit codes and for 32-bit integers, 16 for 16-bit codes.
  constexpr unsigned per = std::is_same_v<E, int32_t> ? 32 : 32 / sizeof(E);
  const dims4 di = dims_of(in), dg = dims_of(grid), dq = dims_of(out);
  const unsigned H = di[1], W = di[2], D = di[3], Ho = dg[1], Wo = dg[2], B = dq[0];
  if (B == 0) return 0;
  int32_t pad = 0;
  Coef c;
  if (!scalar_word(padding, &pad)) {
    OPLOG_ERROR("GridSample: padding operand holds no element");
    return kRefused;
  }
  const unsigned need = pad == gs::kReflection ? gs::kCoefWordsReflection : gs::kCoefWords;
  if (!table_words(coef, need, c.w)) {
    OPLOG_ERROR("GridSample: coefficient table of %llu words, %u read",
                static_cast<unsigned long long>(ops_int::count_of(dims_of(coef))), need);
    return kRefused;
  }
  if (B > di[0] || B > dg[0] || dg[3] != 2 || !ops_int::storage_covers_dims(grid) ||
      !ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("GridSample: output batch %u past the input's %u or the grid's %u, or no (x, y) codes", B, di[0],
                dg[0]);
    return kRefused;
  }
  const dims4 want = {B, Ho, Wo, per};
  // The output depth is always the padded count, and an input deeper than that is refused because
  // its last channels would have no place.
  if (D > per || dq != want || !ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("GridSample: crouton input of depth %u, output %ux%ux%ux%u: a point takes %u elements", D, dq[0],
                dq[1], dq[2], dq[3], per);
    return kRefused;
  }
  // Integer inputs use a plain 0 outside; quantized ones use their zero offset, the code of 0.0.
  const E zo = std::is_same_v<E, int32_t> ? E(0) : E(uint32_t(in.interface_offset()));
  const int32_t centre = sizeof(G) == 2 ? 32768 : 128;
  // Grid and output are flat and walked as raw arrays. The input is not contiguous, so its
  // elements are fetched one by one through element_at.
  auto const* gq = static_cast<G const*>(const_cast<TG&>(grid).raw_data());
  auto* dst = static_cast<E*>(out.raw_data());
  const uint64_t points = uint64_t{Ho} * Wo;
  for (unsigned b = 0; b < B; ++b)
    for (uint64_t k = 0; k < points; ++k) {
      G const* g = gq + (b * points + k) * 2;
      E* o = dst + (b * points + k) * per;
      int32_t x, y;
      const bool inside = nearest_pixel(int32_t(g[0]) - centre, int32_t(g[1]) - centre, c, pad, W, H, &x, &y);
      // The inside and depth tests come before the element lookup in the expression, so no address
      // is formed for a pixel or channel that does not exist.
      for (unsigned ch = 0; ch < per; ++ch)
        o[ch] = inside && ch < D ? *static_cast<E const*>(ops_int::element_at(in, b, unsigned(y), unsigned(x), ch,
                                                                               nullptr))
                                 : zo;
    }
  return 0;
}

}  // namespace

// Picks the gathering body for TCM tensors up to a depth of 64 and the point-by-point body
// otherwise. The unnamed Int32 operand before padding is not looked at, because the bilinear kind
// is fixed here.
template <class T, bool EarlyExit>
GraphStatus gridsample_shortd_impl(T& out, T const& in, T const& grid, Tensor const& align, Int32Tensor const&,
                                   Int32Tensor const& padding, Int32Tensor const& ctl, Int32Tensor const& coef) {
  using E = typename T::element_type;
  // The gathers serve depths up to 64; deeper ones take the DDR steps. The
  // steps take the memory-class-free types: one body for both classes.
  if constexpr (T::memclass == MemoryClass::TCM) {
    if (dims_of(in)[3] <= 64)
      return sample_gathered<E, EarlyExit && sizeof(E) == 2>(out, in, grid, align, padding, ctl, coef);
  }
  // The early exit is switched off for 8-bit codes, so for them both flag values run the same
  // steps.
  return sample_fixed<Kind::Bilinear, EarlyExit && sizeof(E) == 2>(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), align, padding, coef);
}

namespace trisk::grid_sample {

// Entry for callers that bring their own tap buffer. Unlike gridsample_shortd_impl it gathers for
// both memory classes; past a depth of 64, work and halves play no part.
template <class T, bool Early>
GraphStatus shortd_gathered(T& out, T const& in, T const& grid, Tensor const& align, Int32Tensor const& padding,
                            Int32Tensor const& ctl, Int32Tensor const& coef, uint8_t* work, unsigned halves) {
  using E = typename T::element_type;
  // Groups of 64 / D points make no progress past 64: the DDR steps then.
  if (dims_of(in)[3] <= 64)
    return sample_gathered<E, Early && sizeof(E) == 2>(out, in, grid, align, padding, ctl, coef, work, halves);
  return sample_fixed<Kind::Bilinear, Early && sizeof(E) == 2>(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), align, padding, coef);
}

// The template body lives in this source file, so callers in other units can link just to the
// instances listed here.
#define ZP_GRIDSAMPLE_GATHERED(T, EE)                                                                         \
  template GraphStatus shortd_gathered<T, EE>(T&, T const&, T const&, Tensor const&, Int32Tensor const&,     \
                                              Int32Tensor const&, Int32Tensor const&, uint8_t*, unsigned)
ZP_GRIDSAMPLE_GATHERED(QuantUint8Tensor, false);
ZP_GRIDSAMPLE_GATHERED(QuantUint8Tensor, true);
ZP_GRIDSAMPLE_GATHERED(QuantUint8Tensor_TCM, false);
ZP_GRIDSAMPLE_GATHERED(QuantUint8Tensor_TCM, true);
ZP_GRIDSAMPLE_GATHERED(QuantUint16Tensor, false);
ZP_GRIDSAMPLE_GATHERED(QuantUint16Tensor, true);
ZP_GRIDSAMPLE_GATHERED(QuantUint16Tensor_TCM, false);
ZP_GRIDSAMPLE_GATHERED(QuantUint16Tensor_TCM, true);

}  // namespace trisk::grid_sample

// Output and grid share one type while the input may have another, which lets an input in one
// memory class feed an output in the other. The element types must still agree.
template <class TIn, class TOut, bool EarlyExit>
GraphStatus gridsample_opt_impl(TOut& out, TIn const& in, TOut const& grid, Tensor const& align,
                                Int32Tensor const&, Int32Tensor const& padding, Int32Tensor const&,
                                Int32Tensor const& coef) {
  using E = typename TIn::element_type;
  return sample_fixed<Kind::Bilinear, EarlyExit && sizeof(E) == 2>(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), align, padding, coef);
}

// The pair grouping shows in the results just when the early exit is active, that is with the flag
// set and 16-bit codes. D32 does not alter the steps.
template <class TIn, class TOut, bool D32, bool EarlyExit>
GraphStatus gridsample_opt_impl_d16to32(TOut& out, TIn const& in, TOut const& grid, Tensor const& align,
                                        Int32Tensor const&, Int32Tensor const& padding, Int32Tensor const&,
                                        Int32Tensor const& coef) {
  using E = typename TIn::element_type;
  // Pair packing changes no code; outside 16 to 32 the depth runs the same steps.
  return sample_fixed<Kind::Pairs, EarlyExit && sizeof(E) == 2>(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), align, padding, coef);
}

// The grid has its own type here, so it may sit in a different memory class from the samples. D64
// does not alter the steps, and points are computed without an early exit.
template <class A, class G, bool D64>
GraphStatus gridsample_opt_impl_bilinear_u8_d32to64(A& out, A const& in, G const& grid, Tensor const& align,
                                                    Int32Tensor const&, Int32Tensor const& padding,
                                                    Int32Tensor const&, Int32Tensor const& coef) {
  return sample_fixed<Kind::Bilinear, false>(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), align, padding, coef);
}

template <class TI, class TG>
GraphStatus gridsample_opt_impl_bilinear_int32(TI& out, TI const& in, TG const& grid, Tensor const& align,
                                               Int32Tensor const&, Int32Tensor const& padding, Int32Tensor const&,
                                               Int32Tensor const& coef) {
  // Outside taps read the value 0 for integers, not an interface offset.
  return sample_fixed<Kind::Int32, false>(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), align, padding, coef);
}

// Takes no mode operand, so padding follows align directly; the argument order differs from the
// bilinear entries.
template <class T>
GraphStatus gridsample_nearest_idx(T& out, T const& in, T const& grid, Tensor const& align,
                                   Int32Tensor const& padding, Int32Tensor const&, Int32Tensor const& coef) {
  return sample_fixed<Kind::Nearest, false>(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), align, padding, coef);
}

template <class T>
GraphStatus gridsample_shortd_nearest(T& out, T const& in, T const& grid, Tensor const& align,
                                      Int32Tensor const& padding, Int32Tensor const& ctl, Int32Tensor const& coef) {
  // The 8-element path and the gathers store what the general path stores.
  return gridsample_nearest_idx<T>(out, in, grid, align, padding, ctl, coef);
}

// As gridsample_nearest_idx, but for integer samples with a quantized grid, which need two
// separate types.
template <class TI, class TG>
GraphStatus gridsample_nearest_idx_int32(TI& out, TI const& in, TG const& grid, Tensor const& align,
                                         Int32Tensor const& padding, Int32Tensor const&, Int32Tensor const& coef) {
  return sample_fixed<Kind::Nearest, false>(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), align, padding, coef);
}

// This entry and the next two run the same body and differ in the types they are registered with.
// The alignment and mode operands are ignored.
template <class TO, class TI, class TG>
GraphStatus gridsample_opt_impl_nearest_crouton(TO& out, TI const& in, TG const& grid, Tensor const&,
                                                Int32Tensor const&, Int32Tensor const& padding, Int32Tensor const&,
                                                Int32Tensor const& coef) {
  return sample_crouton(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), padding, coef);
}

template <class TO, class TI, class TG>
GraphStatus gridsample_opt_impl_crouton_u8_u16(TO& out, TI const& in, TG const& grid, Tensor const&,
                                               Int32Tensor const&, Int32Tensor const& padding, Int32Tensor const&,
                                               Int32Tensor const& coef) {
  return sample_crouton(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), padding, coef);
}

template <class TO, class TI, class TG>
GraphStatus gridsample_opt_impl_nearest_crouton_int32(TO& out, TI const& in, TG const& grid, Tensor const&,
                                                      Int32Tensor const&, Int32Tensor const& padding,
                                                      Int32Tensor const&, Int32Tensor const& coef) {
  return sample_crouton(trisk::as_value(out), trisk::as_value(in), trisk::as_value(grid), padding, coef);
}

// Nearest sampling with the pixels worked out beforehand: each output point has one index, row *
// width + column, into the input. For a width of 10, index 24 is row 2, column 4.
template <class T, class TIdx>
GraphStatus gridsample_nearest_static_opt_v(T& out, T const& in, TIdx const& index) {
  using E = typename T::element_type;
  const dims4 di = dims_of(in), dq = dims_of(out);
  const unsigned B = dq[0], Ho = dq[1], Wo = dq[2], D = dq[3];
  const uint64_t pixels = uint64_t{di[1]} * di[2], points = uint64_t{Ho} * Wo;
  if (B == 0) return 0;
  if (B > di[0] || D != di[3] || !ops_int::storage_covers_dims(in) || !ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("GridSample: output %ux%ux%ux%u does not sample input %ux%ux%ux%u", dq[0], dq[1], dq[2], dq[3],
                di[0], di[1], di[2], di[3]);
    return kRefused;
  }
  // One entry per output point of a single batch is enough, as all batches use the same indices.
  if (ops_int::count_of(dims_of(index)) < points || !ops_int::storage_covers_dims(index)) {
    OPLOG_ERROR("GridSample: index table of %llu entries, %llu read",
                static_cast<unsigned long long>(ops_int::count_of(dims_of(index))),
                static_cast<unsigned long long>(points));
    return kRefused;
  }
  const E zo = E(uint32_t(in.interface_offset()));
  auto const* idx = static_cast<int32_t const*>(const_cast<TIdx&>(index).raw_data());
  auto const* src = static_cast<E const*>(const_cast<T&>(in).raw_data());
  auto* dst = static_cast<E*>(out.raw_data());
  for (unsigned b = 0; b < B; ++b)
    for (uint64_t p = 0; p < points; ++p) {
      E* o = dst + (b * points + p) * D;
      const int64_t i = idx[p];
      // Negative or too large entries mean a point outside the image and give the zero offset.
      // This test also keeps the copy below inside the batch.
      if (i < 0 || uint64_t(i) >= pixels) {
        std::fill(o, o + D, zo);
        continue;
      }
      // The index is relative to its own batch, so the batch start is added before scaling by the
      // depth.
      E const* px = src + (b * pixels + uint64_t(i)) * D;
      std::copy(px, px + D, o);
    }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T, class TIdx>
[[gnu::used]] GraphStatus gridsample_nearest_static_opt(T& out, T const& in, TIdx const& index) {
  // Both memory classes are mapped to one value type, so the loop is compiled once per element
  // type and this wrapper just forwards.
  return gridsample_nearest_static_opt_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<TIdx>>(out, in, index);
}

namespace {

using H = QuantUint16Tensor;
using HT = QuantUint16Tensor_TCM;
using B8 = QuantUint8Tensor;
using BT = QuantUint8Tensor_TCM;
using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;

}  // namespace

// Besides the four uniform type sets, the last entry takes a 16-bit input in ordinary memory with
// grid and output in TCM.
#define ZP_GRIDSAMPLE_OPT(NAME, EE)                                                                       \
  trisk::op<NAME, &gridsample_opt_impl<H, H, EE>>, trisk::op<NAME, &gridsample_opt_impl<HT, HT, EE>>,    \
      trisk::op<NAME, &gridsample_opt_impl<B8, B8, EE>>, trisk::op<NAME, &gridsample_opt_impl<BT, BT, EE>>, \
      trisk::op<NAME, &gridsample_opt_impl<H, HT, EE>>
#define ZP_GRIDSAMPLE_SHORTD(NAME, EE)                                                                        \
  trisk::op<NAME, &gridsample_shortd_impl<H, EE>>, trisk::op<NAME, &gridsample_shortd_impl<HT, EE>>,         \
      trisk::op<NAME, &gridsample_shortd_impl<B8, EE>>, trisk::op<NAME, &gridsample_shortd_impl<BT, EE>>

#define ZP_GRIDSAMPLE_PAIRS(NAME, D32, EE)                                                                        \
  trisk::op<NAME, &gridsample_opt_impl_d16to32<B8, B8, D32, EE>>,                                                 \
      trisk::op<NAME, &gridsample_opt_impl_d16to32<BT, BT, D32, EE>>,                                             \
      trisk::op<NAME, &gridsample_opt_impl_d16to32<H, H, D32, EE>>, trisk::op<NAME, &gridsample_opt_impl_d16to32<HT, HT, D32, EE>>
// Covers all four mixes of memory class for samples and grid; F fills the depth flag of the
// template.
#define ZP_GRIDSAMPLE_U8_D64(NAME, F)                                                                             \
  trisk::op<NAME, &gridsample_opt_impl_bilinear_u8_d32to64<B8, B8, F>>,                                           \
      trisk::op<NAME, &gridsample_opt_impl_bilinear_u8_d32to64<BT, BT, F>>,                                       \
      trisk::op<NAME, &gridsample_opt_impl_bilinear_u8_d32to64<B8, BT, F>>,                                       \
      trisk::op<NAME, &gridsample_opt_impl_bilinear_u8_d32to64<BT, B8, F>>
#define ZP_GRIDSAMPLE_NEAREST(NAME, FN)                                                                            \
  trisk::op<NAME, &FN<H>>, trisk::op<NAME, &FN<HT>>, trisk::op<NAME, &FN<B8>>, trisk::op<NAME, &FN<BT>>

// FN must be a template over a tensor type and an early-exit flag, in that order.
#define ZP_GRIDSAMPLE_WORK(NAME, FN, EE)                                                                \
  trisk::op<NAME, &FN<B8, EE>>, trisk::op<NAME, &FN<BT, EE>>, trisk::op<NAME, &FN<H, EE>>, \
      trisk::op<NAME, &FN<HT, EE>>

// One name is registered with several type combinations, among them the float reference on plain
// Tensor under the same name as the typed bodies. A new type set needs its own entry here, not
// just a template that accepts it.
ZP_REGISTER_OPS(trisk::op<"q::GridSample", &gridsample_ref_impl>, ZP_GRIDSAMPLE_OPT("q::GridSample", false),
                ZP_GRIDSAMPLE_OPT("q::GridSample.early_exit", true),
                ZP_GRIDSAMPLE_SHORTD("q::GridSample.shortD", false),
                ZP_GRIDSAMPLE_SHORTD("q::GridSample.shortD.early_exit", true),
                ZP_GRIDSAMPLE_PAIRS("q::GridSample.d16to32", false, false),
                ZP_GRIDSAMPLE_PAIRS("q::GridSample.d32", true, false),
                ZP_GRIDSAMPLE_PAIRS("q::GridSample.d16to32.early_exit", false, true),
                ZP_GRIDSAMPLE_PAIRS("q::GridSample.d32.early_exit", true, true),
                trisk::op<"q::GridSample.bilinear.i32", &gridsample_opt_impl_bilinear_int32<I32, H>>,
                ZP_GRIDSAMPLE_U8_D64("q::GridSample.bilinear.u8.d32to64", false),
                ZP_GRIDSAMPLE_U8_D64("q::GridSample.u8.d64", true),
                ZP_GRIDSAMPLE_NEAREST("q::GridSample.nearest", gridsample_nearest_idx),
                ZP_GRIDSAMPLE_NEAREST("q::GridSample.nearest.shortD", gridsample_shortd_nearest),
                trisk::op<"q::GridSample.nearest.i32", &gridsample_nearest_idx_int32<I32, H>>,
                trisk::op<"q::GridSample.nearest.i32", &gridsample_nearest_idx_int32<I32T, HT>>,
                trisk::op<"q::GridSample.nearest.i32", &gridsample_nearest_idx_int32<I32, B8>>,
                trisk::op<"q::GridSample.nearest.i32", &gridsample_nearest_idx_int32<I32T, BT>>,
                trisk::op<"q::GridSample.crouton.u8.u16",
                          &gridsample_opt_impl_crouton_u8_u16<BT, QUint8CroutonTensor_TCM, HT>>,
                trisk::op<"q::GridSample.nearest.crouton",
                          &gridsample_opt_impl_nearest_crouton<BT, QUint8CroutonTensor_TCM, BT>>,
                trisk::op<"q::GridSample.nearest.crouton",
                          &gridsample_opt_impl_nearest_crouton<HT, QUint16CroutonTensor_TCM, HT>>,
                trisk::op<"q::GridSample.nearest.crouton.i32",
                          &gridsample_opt_impl_nearest_crouton_int32<I32, Int32CroutonTensor, B8>>,
                trisk::op<"q::GridSample.nearest.crouton.i32",
                          &gridsample_opt_impl_nearest_crouton_int32<I32, Int32CroutonTensor, H>>,
                trisk::op<"q::GridSample.nearest.static.opt", &gridsample_nearest_static_opt<BT, I32>>,
                trisk::op<"q::GridSample.nearest.static.opt", &gridsample_nearest_static_opt<BT, I32T>>,
                trisk::op<"q::GridSample5D.reduced", &gridsample_5D_single_batch_ref_impl<Tensor>>,
                trisk::op<"q::GridSample5D.reduced", &gridsample_5D_single_batch_ref_impl<B8>>,
                trisk::op<"q::GridSample5D.reduced.d1", &gridsample_5d_reduced_bicubic_d1<HT>>,
                trisk::op<"q::GridSample5D.reduced.u16", &gridsample_5d_impl_u16<H>>,
                trisk::op<"q::GridSample5D.reduced.u16.tcm", &gridsample_5d_impl_u16<HT>>,
                ZP_GRIDSAMPLE_WORK("q::GridSample_double_buffer.shortD", gridsample_double_buffer_shortd, false),
                ZP_GRIDSAMPLE_WORK("q::GridSample_double_buffer.shortD.early_exit", gridsample_double_buffer_shortd,
                                   true),
                ZP_GRIDSAMPLE_WORK("q::GridSample_Scratch.shortD", gridsample_scratch_shortd_impl, false),
                ZP_GRIDSAMPLE_WORK("q::GridSample_Scratch.shortD.early_exit", gridsample_scratch_shortd_impl, true),
                trisk::op<"q::fused_deform_attn", &fused_deform_attn_ci_impl<BT, BT>>,
                trisk::op<"q::fused_deform_attn", &fused_deform_attn_ci_impl<BT, HT>>);

// The DDR instances, for callers outside the registrations.
#define ZP_GRIDSAMPLE_INSTANCE(T, EE)                                                                              \
  template GraphStatus gridsample_shortd_impl<T, EE>(T&, T const&, T const&, Tensor const&, Int32Tensor const&,   \
                                                     Int32Tensor const&, Int32Tensor const&, Int32Tensor const&)
// Instantiated for both flag values, although the 8-bit pair runs the same steps either way, so
// that callers can link with either one.
ZP_GRIDSAMPLE_INSTANCE(QuantUint16Tensor, false);
ZP_GRIDSAMPLE_INSTANCE(QuantUint16Tensor, true);
ZP_GRIDSAMPLE_INSTANCE(QuantUint8Tensor, false);
ZP_GRIDSAMPLE_INSTANCE(QuantUint8Tensor, true);
// The TCM types are needed as separate instances because the choice between gathering and
// point-by-point work is made at compile time from the memory class.
ZP_GRIDSAMPLE_INSTANCE(QuantUint16Tensor_TCM, false);
ZP_GRIDSAMPLE_INSTANCE(QuantUint16Tensor_TCM, true);
ZP_GRIDSAMPLE_INSTANCE(QuantUint8Tensor_TCM, false);
ZP_GRIDSAMPLE_INSTANCE(QuantUint8Tensor_TCM, true);

// Float16 local response normalization: across channels (a window of
// channels per position) and within channels (row sums stored as qf32
// words, then the window along the width); x * (bias + alpha S)^(-beta).
#include "ops/norm/fp16_lrn.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int::lrn16 {

// Natural logarithm taken from the bit pattern: b is split into m * 2^k with m from about 2/3 up
// to 4/3, and ln b = k ln 2 + ln m, with ln m from a polynomial. It expects a positive normal b.
// Zero gives no infinity: the pattern splits into k = -127 and m = 1, so the result is about
// -88.03.
float ln_bits(float b) {
  const int32_t bb = std::bit_cast<int32_t>(b);
  // Subtracting the pattern of about 2/3 before masking off the mantissa centres m on 1, which
  // keeps f small on both sides. For b = 6 the field is 3 << 23, so m = 0.75, f = -0.25 and k = 3.
  // The subtraction and mask must stay paired with the bb - field below.
  const int32_t field = static_cast<int32_t>(static_cast<uint32_t>(bb - 0x3f2aaaab) & 0xff800000u);
  const float m = std::bit_cast<float>(bb - field);
  const float f = m - 1.0f;
  // The field is still shifted up by 23 bits, and the factor 2^-23 turns it into the plain
  // exponent. The conversion to float is exact because the low 23 bits are zero.
  const float k = static_cast<float>(field) * std::bit_cast<float>(0x34000000u);
  const float c1 = std::bit_cast<float>(0xbeff712du), c2 = std::bit_cast<float>(0x3ea9e519u);
  const float c3 = std::bit_cast<float>(0xbe8ef46du), c4 = std::bit_cast<float>(0x3e6c6089u);
  const float f2 = f * f;
  const float p = (c4 * f + c3) * f2 + (c2 * f + c1);
  // The terms vanish together at b = 1, where k and f are both 0, so ln_bits(1) is exactly 0.
  return k * std::bit_cast<float>(0x3f317215u) + f + f2 * p;
}

float exp_bits(float t) {
  // Past 126 in |t log2 e| the pattern leaves the single range: the IEEE
  // limits instead.
  const float tl = t * 1.44269504f;
  // NaN fails both comparisons below, so it has to leave here; its exponent field of 255 would
  // otherwise give a shift count of 129.
  if (std::isnan(t)) return t;
  if (tl >= 126.0f) return INFINITY;
  if (tl <= -126.0f) return 0.0f;
  const int32_t bits = std::bit_cast<int32_t>(t);
  const int32_t m = (bits & 0x7fffff) | 0x800000;
  const int32_t E = (bits >> 23) & 0xff;
  // The products are taken in 64 bits so that no step wraps.
  const int32_t v = static_cast<int32_t>((int64_t{m} * 0x5c551d80 + (int64_t{1} << 30)) >> 31);
  // v is |t| log2 e scaled so that a shift by 126 - E leaves 23 fraction bits. The cap at 31 keeps
  // the shift defined for tiny t, where v is below 2^24 and becomes 0. The range checks above hold
  // E to 133 at most, so the left shift is at most 7 and fits in 32 bits.
  const int32_t n = std::min(126 - E, 31);
  const int32_t u = n >= 0 ? v >> n : static_cast<int32_t>(static_cast<uint32_t>(v) << -n);
  int32_t P = bits < 0 ? 0x3f800000 - u : 0x3f800000 + u;
  // F is the top 16 bits of the mantissa, the fraction in 1/65536 steps. For negative t the
  // subtraction has already borrowed from the exponent, so F is a non-negative fraction there too.
  const int64_t F = (P >> 7) & 0xffff;
  const int64_t q1 = 0x1cf480 + ((F * 0x4fd) >> 7);
  const int64_t q2 = (q1 * F) >> 16;
  const int64_t q3 = ((q2 - 0x26f0a0) * F) >> 16;
  // The constant part applies even when F is 0, so exp_bits(0) is about 0.99996 and not exactly 1.
  // Hence power(1, y) is slightly below 1 for finite y.
  P = static_cast<int32_t>(P + (q3 - 0x272));
  return std::bit_cast<float>(P);
}

float power(float b, float neg_beta) { return exp_bits(neg_beta * ln_bits(b)); }

}  // namespace trisk::ops_int::lrn16

namespace {

constexpr char kLogFile[] = "fp16_lrn";

namespace f16 = trisk::ops_int::fp16;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Parameters as the kernels use them: beta is kept negated, ready to be the exponent, and r counts
// the neighbours on each side, so a full window has 2r + 1 entries.
struct Params {
  float alpha, neg_beta, bias;
  unsigned r;
};

// Only ever clears ok, never sets it, so one flag can collect the outcome of several reads. The 0
// returned on failure is a filler that the caller must discard.
float first_float(PlainFloatTensor const& t, bool* ok) {
  if (!trisk::ops_int::holds_depth(t, 1)) {
    *ok = false;
    return 0.0f;
  }
  return *static_cast<float const*>(const_cast<PlainFloatTensor&>(t).raw_data());
}

// On failure p may be partly filled, so callers return before using it. The radius is read only
// after its own size check.
bool read_params(PlainFloatTensor const& a, PlainFloatTensor const& be, PlainFloatTensor const& bi,
                 Int32Tensor const& r, Params* p) {
  bool ok = true;
  p->alpha = first_float(a, &ok);
  p->neg_beta = -1.0f * first_float(be, &ok);
  p->bias = first_float(bi, &ok);
  if (!ok || !trisk::ops_int::holds_depth(r, 1)) return false;
  // A negative radius turns into a very large unsigned value; the code that uses r decides what
  // that means.
  p->r = static_cast<unsigned>(*static_cast<int32_t const*>(const_cast<Int32Tensor&>(r).raw_data()));
  return true;
}

// alpha multiplies the plain sum of squares, with no division by the window size. With bias 1,
// alpha 0.5, s 6 and beta 0.5 the base is 4 and x is scaled by about 0.5.
inline uint16_t scaled(uint16_t x, float s, Params const& p) {
  return f16::narrow(f16::value(x) * trisk::ops_int::lrn16::power(p.bias + p.alpha * s, p.neg_beta));
}

// One position's channels: the window sums of the squares, first the lower
// neighbours and then the higher ones, clipped to the depth.
template <class Get, class Put>
void across(unsigned D, unsigned r, Params const& p, Get&& get, Put&& put, std::vector<float>& sq) {
  // The caller's scratch vector keeps its size between positions, so only the first call has to
  // allocate. All squares are taken before the first put, so writing over the input of the same
  // position does not disturb later sums.
  sq.resize(D);
  for (unsigned c = 0; c < D; ++c) {
    const float x = f16::value(get(c));
    sq[c] = x * x;
  }
  for (unsigned c = 0; c < D; ++c) {
    // Float addition depends on order, so the centre, lower and higher terms must keep this
    // sequence to give the same bits. With D = 4 and r = 1, channel 0 sums sq[0] + 0 + sq[1].
    float s = sq[c];
    for (unsigned i = 1; i <= r; ++i) s = s + (c >= i ? sq[c - i] : 0.0f);
    for (unsigned i = 1; i <= r; ++i) s = s + (c + i < D ? sq[c + i] : 0.0f);
    put(c, scaled(get(c), s, p));
  }
}

template <class T>
uint16_t* crouton_at(trisk::ops_int::CroutonGrid<T> const& g, unsigned b, unsigned h, unsigned w, unsigned d) {
  // Padding shifts the coordinates before the offset within the block is taken. The offset counts
  // 16-bit elements: 8 rows of 128, each two width pairs of 64, with the two widths of a pair
  // interleaved per depth. Padded h 9, w 3, d 33 gives 128 + 64 + 2 + 1 = 195.
  const unsigned hp = h + g.pad[1], wp = w + g.pad[2], dp = d + g.pad[3];
  return static_cast<uint16_t*>(*g.entry(b, h, w, d)) + (hp % 8) * 128 + ((wp / 2) % 2) * 64 + (dp % 32) * 2 + wp % 2;
}

}  // namespace

template <class T>
GraphStatus sarn_lrn_across_channel_impl(T& out, T const& in, PlainFloatTensor const& alpha,
                                         PlainFloatTensor const& beta, PlainFloatTensor const& bias,
                                         Int32Tensor const& radius) {
  Params p;
  const dims4 e = dims_of(in);
  if (!read_params(alpha, beta, bias, radius, &p) || dims_of(out) != e || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("LrnAccChannelImp: the parameters or output do not fit the input");
    return 2;
  }
  // The shifted copies move a 32-channel vector by at most 31 channels.
  if (p.r > 31) {
    // A negative radius also ends up here, since it was converted to unsigned.
    OPLOG_ERROR("LrnAccChannelImp: window radius %u is above 31", p.r);
    return 2;
  }
  if (trisk::ops_int::count_of(e) == 0) return 0;
  std::vector<float> sq;
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w)
          across(
              e[3], p.r, p, [&](unsigned c) { return *crouton_at(gi, b, h, w, c); },
              [&](unsigned c, uint16_t v) { *crouton_at(go, b, h, w, c) = v; }, sq);
  } else {
    uint16_t const* x = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
    uint16_t* o = static_cast<uint16_t*>(out.raw_data());
    // Neighbours are taken along channels only, so batch, height and width can collapse into one
    // count of contiguous channel runs.
    const uint64_t rows = uint64_t{e[0]} * e[1] * e[2];
    for (uint64_t i = 0; i < rows; ++i) {
      uint16_t const* xi = x + i * e[3];
      uint16_t* oi = o + i * e[3];
      across(e[3], p.r, p, [&](unsigned c) { return xi[c]; }, [&](unsigned c, uint16_t v) { oi[c] = v; }, sq);
    }
  }
  return 0;
}

// First of two passes: each output word holds the sum of squares over the height window at its own
// width and channel. The output tensor is typed as 32-bit integers but carries qf32 words, which
// the width pass decodes. Only the element count of the output must match, not its shape.
template <class O, class I>
GraphStatus sarn_flat_sum_height_impl(O& out, I const& in, Int32Tensor const& radius) {
  const dims4 e = dims_of(in);
  if (!trisk::ops_int::holds_depth(radius, 1) || trisk::ops_int::count_of(dims_of(out)) != trisk::ops_int::count_of(e) ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("SummationAlongHeight: the radius or row sums do not fit the input");
    return 2;
  }
  const unsigned r = static_cast<unsigned>(*static_cast<int32_t const*>(const_cast<Int32Tensor&>(radius).raw_data()));
  // An empty tensor must leave before the loops; the window bound below uses e[1] - 1.
  if (trisk::ops_int::count_of(e) == 0) return 0;
  uint16_t const* x = static_cast<uint16_t const*>(const_cast<I&>(in).raw_data());
  uint32_t* o = static_cast<uint32_t*>(out.raw_data());
  const uint64_t row = uint64_t{e[2]} * e[3];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h) {
      // The window is clipped to the image: with 5 rows and r = 2, row 0 sums rows 0 to 2 and row
      // 4 sums rows 2 to 4. The 64-bit sum keeps h + r from wrapping, so an oversized r simply
      // covers the full height.
      const unsigned lo = h >= r ? h - r : 0, hi = std::min<uint64_t>(uint64_t{h} + r, e[1] - 1);
      for (uint64_t j = 0; j < row; ++j) {
        float s = 0.0f;
        for (unsigned hh = lo; hh <= hi; ++hh) {
          const float v = f16::value(x[(uint64_t{b} * e[1] + hh) * row + j]);
          s = s + v * v;
        }
        o[(uint64_t{b} * e[1] + h) * row + j] = trisk::ops_int::qf32_encode(s);
      }
    }
  return 0;
}

// Second pass: adds the row sums along the width, which completes a square window of up to (2r +
// 1) by (2r + 1), then scales the original input. The rows must come from the height pass over the
// same input and radius; only their element count and storage are checked here.
template <class O, class I, class R>
GraphStatus sarn_flat_sum_width_impl(O& out, I const& in, R const& rows, PlainFloatTensor const& alpha,
                                     PlainFloatTensor const& beta, PlainFloatTensor const& bias,
                                     Int32Tensor const& radius) {
  Params p;
  const dims4 e = dims_of(in);
  if (!read_params(alpha, beta, bias, radius, &p) || dims_of(out) != e ||
      trisk::ops_int::count_of(dims_of(rows)) != trisk::ops_int::count_of(e) ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(rows)) {
    OPLOG_ERROR("SummationAlongWidth: the parameters, row sums or output do not fit the input");
    return 2;
  }
  if (trisk::ops_int::count_of(e) == 0) return 0;
  uint16_t const* x = static_cast<uint16_t const*>(const_cast<I&>(in).raw_data());
  uint32_t const* rs = static_cast<uint32_t const*>(const_cast<R&>(rows).raw_data());
  uint16_t* o = static_cast<uint16_t*>(out.raw_data());
  // Batch and height can share one index because the width window stays inside a single row.
  for (uint64_t bh = 0; bh < uint64_t{e[0]} * e[1]; ++bh)
    for (unsigned w = 0; w < e[2]; ++w) {
      const unsigned lo = w >= p.r ? w - p.r : 0, hi = std::min<uint64_t>(uint64_t{w} + p.r, e[2] - 1);
      for (unsigned c = 0; c < e[3]; ++c) {
        float s = 0.0f;
        // The words are already sums of squares, so they are decoded and added, not squared again.
        for (unsigned ww = lo; ww <= hi; ++ww) s = s + trisk::ops_int::qf32_decode(rs[(bh * e[2] + ww) * e[3] + c]);
        const uint64_t at = (bh * e[2] + w) * e[3] + c;
        o[at] = scaled(x[at], s, p);
      }
    }
  return 0;
}

namespace {

// Typed element addresses of a crouton (16- or 32-bit) from its block table.
template <class T>
struct crouton_elements {
  // Keeps the tensor's shape and block table pointers rather than copies, so the tensor must
  // outlive this object.
  explicit crouton_elements(T const& t) : s(t.shape_ptr()), tab(const_cast<void**>(t.blocktab_ptr())) {}
  // The caller picks E, and nothing here checks it against the tensor: it must be 16 bits wide for
  // the float16 croutons and 32 bits for the row sums.
  template <class E>
  E* at(unsigned b, unsigned h, unsigned w, unsigned d) const {
    const long idx[4] = {long(b), long(h), long(w), long(d)};
    return static_cast<E*>(T::layout::element_addr(*s, tab, idx));
  }
  Shape<4> const* s;
  void** tab;
};

}  // namespace

// Same sums as the flat height pass, but addressed by logical coordinates, because input and
// output elements differ in width and each goes through its own block table. The shapes must
// therefore match exactly, not just in count.
template <class O, class I>
GraphStatus sarn_crouton_sum_height_impl(O& out, I const& in, Int32Tensor const& radius) {
  const dims4 e = dims_of(in);
  if (!trisk::ops_int::holds_depth(radius, 1) || dims_of(out) != e || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("SummationAlongHeight: the radius or row sums do not fit the input");
    return 2;
  }
  const unsigned r = static_cast<unsigned>(*static_cast<int32_t const*>(const_cast<Int32Tensor&>(radius).raw_data()));
  if (trisk::ops_int::count_of(e) == 0) return 0;
  const crouton_elements<I> x(in);
  const crouton_elements<O> o(out);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h) {
      const unsigned lo = h >= r ? h - r : 0, hi = std::min<uint64_t>(uint64_t{h} + r, e[1] - 1);
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned c = 0; c < e[3]; ++c) {
          float s = 0.0f;
          for (unsigned hh = lo; hh <= hi; ++hh) {
            const float v = f16::value(*x.template at<uint16_t const>(b, hh, w, c));
            s = s + v * v;
          }
          *o.template at<uint32_t>(b, h, w, c) = trisk::ops_int::qf32_encode(s);
        }
    }
  return 0;
}

template <class O, class I, class R>
GraphStatus sarn_crouton_sum_width_impl(O& out, I const& in, R const& rows, PlainFloatTensor const& alpha,
                                        PlainFloatTensor const& beta, PlainFloatTensor const& bias,
                                        Int32Tensor const& radius) {
  Params p;
  const dims4 e = dims_of(in);
  if (!read_params(alpha, beta, bias, radius, &p) || dims_of(out) != e || dims_of(rows) != e ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(rows)) {
    OPLOG_ERROR("SummationAlongWidth: the parameters, row sums or output do not fit the input");
    return 2;
  }
  if (trisk::ops_int::count_of(e) == 0) return 0;
  const crouton_elements<I> x(in);
  const crouton_elements<R> rs(rows);
  const crouton_elements<O> o(out);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        // Clipped like the height window; the early return for empty tensors keeps e[2] - 1 from
        // wrapping.
        const unsigned lo = w >= p.r ? w - p.r : 0, hi = std::min<uint64_t>(uint64_t{w} + p.r, e[2] - 1);
        for (unsigned c = 0; c < e[3]; ++c) {
          float s = 0.0f;
          for (unsigned ww = lo; ww <= hi; ++ww)
            s = s + trisk::ops_int::qf32_decode(*rs.template at<uint32_t const>(b, h, ww, c));
          *o.template at<uint16_t>(b, h, w, c) = scaled(*x.template at<uint16_t const>(b, h, w, c), s, p);
        }
      }
  return 0;
}

// Each name is registered twice, for flat and for crouton tensors, and the tensor types tell the
// two apart. Within a layout, the output type of the height pass must stay the row sum type of the
// width pass.
ZP_REGISTER_OPS(
    trisk::op_as<"q::LrnAccChannelImp.fp16.tcm", "LrnAccChannelImp.fp16.tcm",
                 &sarn_lrn_across_channel_impl<PlainFloat16Tensor_TCM>>,
    trisk::op_as<"q::LrnAccChannelImp.fp16.tcm", "LrnAccChannelImp.fp16.tcm",
                 &sarn_lrn_across_channel_impl<F16CroutonTensor_TCM>>,
    trisk::op_as<"q::SummationAlongHeight.fp16.tcm", "SummationAlongHeight.fp16.tcm",
                 &sarn_flat_sum_height_impl<Int32Tensor_TCM, PlainFloat16Tensor_TCM>>,
    trisk::op_as<"q::SummationAlongWidth.fp16.tcm", "SummationAlongWidth.fp16.tcm",
                 &sarn_flat_sum_width_impl<PlainFloat16Tensor_TCM, PlainFloat16Tensor_TCM, Int32Tensor_TCM>>,
    trisk::op_as<"q::SummationAlongHeight.fp16.tcm", "SummationAlongHeight.fp16.tcm",
                 &sarn_crouton_sum_height_impl<Int32CroutonTensor_TCM, F16CroutonTensor_TCM>>,
    trisk::op_as<"q::SummationAlongWidth.fp16.tcm", "SummationAlongWidth.fp16.tcm",
                 &sarn_crouton_sum_width_impl<F16CroutonTensor_TCM, F16CroutonTensor_TCM, Int32CroutonTensor_TCM>>);

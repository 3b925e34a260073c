// Float16 power and random normal values.
#include "ops/unary/fp16_power_random.h"
#include "ops/unary/fp16_unary_types.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_exp_log.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/log_exp_bits.h"
#include "ops/common/op_util.h"
#include "ops/common/random_lanes.h"
#include "ops/common/scalar_operand.h"
#include "ops/unary/fp16_trig.h"

namespace {

constexpr char kLogFile[] = "fp16_power_random";

namespace fp16 = trisk::ops_int::fp16;
namespace walk = trisk::fp16_walk;
namespace methods = trisk::fp16_methods;
using trisk::ops_int::bits_float;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::float_bits;

constexpr uint32_t kTwoThirds = 0x3F2AAAABu;
constexpr uint32_t kC0 = 0xBEFF712Du, kC1 = 0x3EA9E519u, kC2 = 0xBE8EF46Du, kC3 = 0x3E6C6089u, kLn2 = 0x3F317215u;

// Whether a finite float16 is an integer, and an odd one.
bool is_integer(uint16_t h) {
  const int e = (h >> 10) & 0x1F;
  if (e < 15) return (h & 0x7FFF) == 0;
  if (e >= 25) return true;
  return (h & ((1u << (25 - e)) - 1u)) == 0;
}
bool is_odd(uint16_t h) {
  const int e = (h >> 10) & 0x1F;
  if (e < 15 || e > 25 || !is_integer(h)) return false;
  return (((h & 0x3FFu) | 0x400u) >> (25 - e) & 1u) != 0;
}

// IEEE pow for the operands the method has no meaning for (-0, infinities,
// NaN): powf's value; a NaN result is the first NaN operand made quiet, or
// the invalid NaN.
uint16_t ieee_pow(uint16_t a, uint16_t b) {
  const float r = std::pow(fp16::value(a), fp16::value(b));
  return std::isnan(r) ? fp16::nan_of(a, b) : fp16::narrow(r);
}

}  // namespace

namespace trisk::fp16_power {

float ln_of_bits(uint32_t A) {
  const uint32_t d = A - kTwoThirds;
  const uint32_t K = d & 0xFF800000u;
  const int32_t e = static_cast<int32_t>(K) >> 23;
  const float g = bits_float(A - K);
  const float v = g - 1.0f;
  const float v2 = v * v;
  const float P = v + v2 * ((bits_float(kC3) * v + bits_float(kC2)) * v2 + (bits_float(kC1) * v + bits_float(kC0)));
  return static_cast<float>(e) * bits_float(kLn2) + P;
}

uint16_t exp_wrapped(float y) {
  const uint32_t b = float_bits(y);
  const int E = static_cast<int>((b >> 23) & 0xFF);
  const uint64_t m = (b & 0x7FFFFFu) | 0x800000u;
  const uint32_t t0 = static_cast<uint32_t>((m * 0x5C551D80ull + (1ull << 30)) >> 31);
  const int k = 126 - E < 31 ? 126 - E : 31;
  const uint32_t t = k >= 0 ? t0 >> k : -k >= 32 ? 0u : t0 << -k;  // the low 32 bits
  uint32_t yb = (b >> 31) != 0 ? 0x3F800000u - t : 0x3F800000u + t;
  yb += static_cast<uint32_t>(ops_int::exp_mantissa_correction(yb));
  return fp16::narrow(methods::qf32_rounded(bits_float(yb)));
}

uint16_t pow_lane(uint16_t a, uint16_t b) {
  if (a == 0x0000) return 0x0000;  // +0 base: +0 whatever b
  // -0, infinities and NaN have no logarithm from the bits: IEEE pow.
  if (a == 0x8000 || (a & 0x7FFF) >= 0x7C00 || (b & 0x7FFF) >= 0x7C00) return ieee_pow(a, b);
  const float bf = fp16::value(b);
  if ((a & 0x8000) == 0) {
    // The shared exponential is the method's 32-bit steps wherever the
    // pattern stays inside the single range; past it (|b ln a| above about
    // 88) it gives +inf or +0 instead of a wrapped pattern.
    return fp16::narrow(methods::qf32_rounded(methods::exp_of_single(bf * ln_of_bits(float_bits(fp16::value(a))))));
  }
  // A negative base: the sign bit lowers e by 256 and the wrapping steps
  // turn that into (-1)^b for an integer b; for any other b there is no
  // real power, and |a|^b out of range overflows or underflows with the
  // sign of (-1)^b.
  if (!is_integer(b)) return fp16::kInvalid;
  const float y_abs = bf * ln_of_bits(float_bits(fp16::value(a & 0x7FFF)));
  const int64_t f = ops_int::exp_e_linear(y_abs);
  const uint16_t sign = is_odd(b) ? 0x8000 : 0x0000;
  if (f < 0 || f >= 0x7F800000) return sign | (f < 0 ? 0x0000 : 0x7C00);
  // The 256 b ln 2 term takes 8 + log2|b| of y's 24 significant bits; past
  // |b| = 8 fewer than 13 are left for the power (and from about |b| = 16
  // on the results stray, up to NaN), so there the sign is put on |a|^b.
  if (std::fabs(bf) > 8.0f) return sign | fp16::narrow(methods::qf32_rounded(methods::exp_of_single(y_abs)));
  return exp_wrapped(bf * ln_of_bits(float_bits(fp16::value(a))));
}

}  // namespace trisk::fp16_power

namespace {

using trisk::fp16_power::pow_lane;

// The block count B (H/8) (W/4) (D/32) of the padded dims.
template <class T>
uint64_t block_count(T const& t) {
  const dims4 p = walk::padded_dims(t);
  return uint64_t{p[0]} * (p[1] / 8) * (p[2] / 4) * (p[3] / 32);
}

// The vectors per block the kernel computes, from a's logical dims.
unsigned vectors_per_block(dims4 const& e) {
  const unsigned rows = e[0] == 0 ? 0 : e[1] < 8 ? e[1] : 8;
  unsigned lanes;
  if (rows == 1) {
    const unsigned cols = e[2] < 4 ? e[2] : 4;
    lanes = cols == 1 ? (e[3] < 32 ? e[3] : 32) : 32 * cols;
  } else {
    lanes = 128 * rows;
  }
  return (lanes + 63) / 64;
}

// Every element of out's dims from powf of a and b at the broadcast
// coordinates (a dim of size other than out's reads coordinate 0).
template <class TO, class TI>
int power_reference(TO& out, TI const& a, TI const& b) {
  const dims4 e = dims_of(out), da = dims_of(a), db = dims_of(b);
  if (zeltodsp_log_level() > 0)
    OPLOG_WARN("Power using reference code in(b x h x w x d)=%dx%dx%dx%d", static_cast<int>(e[0]),
               static_cast<int>(e[1]), static_cast<int>(e[2]), static_cast<int>(e[3]));
  if (trisk::ops_int::count_of(e) == 0) return 0;
  // Coordinate 0 of an empty input dim, or storage short of the dims, would
  // be read past the tensor.
  if (trisk::ops_int::count_of(da) == 0 || trisk::ops_int::count_of(db) == 0 ||
      !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(a) ||
      !trisk::ops_int::storage_covers_dims(b)) {
    OPLOG_ERROR("Pow.fp16: an operand holds no elements for its dims");
    return walk::kTileRefused;
  }
  auto at = [](dims4 const& d, dims4 const& o, unsigned i, unsigned c) { return d[i] == o[i] ? c : 0u; };
  trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef ra{}, rb{};
    const float va = ra.read_float(
        trisk::ops_int::element_at(a, at(da, e, 0, n), at(da, e, 1, h), at(da, e, 2, w), at(da, e, 3, d), &ra));
    const float vb = rb.read_float(
        trisk::ops_int::element_at(b, at(db, e, 0, n), at(db, e, 1, h), at(db, e, 2, w), at(db, e, 3, d), &rb));
    *static_cast<uint16_t*>(trisk::ops_int::element_at(out, n, h, w, d, nullptr)) =
        fp16::narrow(std::pow(va, vb));
  });
  return 0;
}

}  // namespace

template <class TO, class TI>
GraphStatus power_impl(TO& out, TI const& a, TI const& b) {
  return power_reference(out, a, b);
}

template <class TO, class TI>
GraphStatus power_sarn_impl(TO& out, TI const& a, TI const& b) {
  const uint64_t N = block_count(a);
  if (block_count(out) != N || block_count(b) != N) {
    OPLOG_WARN("Oops: bad blocks, trying to bail...");
    return power_reference(out, a, b);
  }
  // The padded dims name N blocks: each table must hold them all.
  if (out.blocktab_len() < N || a.blocktab_len() < N || b.blocktab_len() < N || has_null_block(out) ||
      has_null_block(a) || has_null_block(b)) {
    OPLOG_ERROR("Pow.fp16: block tables shorter than the %llu blocks of the padded dims",
                static_cast<unsigned long long>(N));
    return walk::kTileRefused;
  }
  const unsigned nv = vectors_per_block(dims_of(a));
  auto* const* po = walk::block_table(out);
  auto const* const* pa = walk::block_table(a);
  auto const* const* pb = walk::block_table(b);
  for (uint64_t i = 0; i < N; ++i) {
    uint16_t* o = po[i];
    uint16_t const* x = pa[i];
    uint16_t const* y = pb[i];
    for (unsigned k = 0; k < nv * walk::kLanes; ++k) o[k] = pow_lane(x[k], y[k]);
  }
  return 0;
}

template <class TO, class TI>
GraphStatus power_tile_impl(TO& out, TI const& a, TI const& b) {
  // Both inputs' tiles are asked for with broadcast; the walk keeps to
  // out's dims.
  return walk::binary_tiles_by(out, a, b, 3, [](void* po, uint16_t const* x, uint16_t const* y, unsigned rows) {
    auto* o = static_cast<uint16_t*>(po);
    for (unsigned k = 0; k < rows * 128; ++k) o[k] = pow_lane(x[k], y[k]);
  });
}

// ---- random normal values ------------------------------------------------------

namespace trisk::fp16_power {

class NormalPairs {
 public:
  NormalPairs(uint32_t seed, uint16_t mean, uint16_t scale) : lanes_(seed), mean_(mean), scale_(scale) {}

  void next(uint16_t* v0, uint16_t* v1) {
    uint32_t r1[ops_int::RandomLanes::kLanes], r2[ops_int::RandomLanes::kLanes];
    lanes_.step_words_reversing(r1);
    lanes_.step_words_reversing(r2);
    for (unsigned l = 0; l < 64; ++l) {
      const uint16_t U1 = uniform(r1[l / 2], l), U2 = uniform(r2[l / 2], l);
      const uint16_t u1 = fp16::max(U1, 0x0400);
      const uint16_t L = methods::ln_fp16(u1);
      const uint16_t s = fp16::mul(L, 0xC000);  // -2 ln u1
      const uint16_t r = root(s);
      const uint16_t theta = fp16::mul(U2, 0x4648);  // 2 pi as 6.28125
      const uint16_t c = fp16_trig::cos_lane(theta), sn = fp16_trig::sin_lane(theta);
      v0[l] = fp16::add(fp16::mul(fp16::mul(r, c), scale_), mean_);
      v1[l] = fp16::add(fp16::mul(fp16::mul(r, sn), scale_), mean_);
    }
  }

 private:
  // Lane 2i the high half of lane i's word, lane 2i + 1 the low half, over 65536.
  static uint16_t uniform(uint32_t w, unsigned l) {
    const uint32_t h = (l & 1) != 0 ? (w & 0xFFFFu) : (w >> 16);
    return fp16::narrow(static_cast<float>(h) * 0x1p-16f);
  }
  // sqrt s: the inverse root from 0x5994 - bits/2 and two Newton steps,
  // times s; a subnormal s is scaled by 1024 first and the root by 32.
  static uint16_t root(uint16_t s) {
    uint16_t sp;
    float f;
    if ((s & 0x7C00) == 0) {
      sp = fp16::narrow(fp16::value(s) * 1024.0f);
      f = 32.0f;
    } else {
      sp = s;
      f = 1.0f;
    }
    const float y0 = fp16::value(static_cast<uint16_t>(0x5994 - (sp >> 1)));
    const float h = 0.5f * fp16::value(sp);
    const float y1 = y0 * (1.5f - h * (y0 * y0));
    const float y2 = y1 * (1.5f - h * (y1 * y1));
    return fp16::narrow(y2 * (fp16::value(s) * f));
  }

  ops_int::RandomLanes lanes_;
  uint16_t mean_, scale_;
};

}  // namespace trisk::fp16_power

template <class TL, class TO>
GraphStatus fp16_rnl_sarn_impl(TO& out, TL const&, Tensor const& seed, Tensor const& mean, Tensor const& scale,
                               Int32Tensor const& control) {
  if (!trisk::ops_int::storage_covers_dims(control) || control.total_storage_elements() < 3 ||
      walk::data_of(control) == nullptr) {
    OPLOG_ERROR("RandomNormalLike.fp16: the control tensor holds fewer than three words");
    return walk::kTileRefused;
  }
  auto const* c = static_cast<int32_t const*>(walk::data_of(control));
  const uint32_t c0 = static_cast<uint32_t>(c[0]), c1 = static_cast<uint32_t>(c[1]), c2 = static_cast<uint32_t>(c[2]);
  float mv = 0.0f, sv = 1.0f, seedv = 0.0f;
  if (!trisk::ops_int::scalar_value(mean, &mv) || !trisk::ops_int::scalar_value(scale, &sv) ||
      (c1 != 0 && !trisk::ops_int::scalar_value(seed, &seedv))) {
    OPLOG_ERROR("RandomNormalLike.fp16: a seed, mean or scale operand without a value");
    return walk::kTileRefused;
  }
  const uint32_t s = c1 == 0 ? c0 + c2 : float_bits(seedv + static_cast<float>(c0));
  // The output is written by whole vectors up to its padded element count:
  // its storage must hold that many.
  const dims4 p = walk::padded_dims(out);
  const uint64_t count = trisk::ops_int::count_of(p);
  if (count != 0 && (out.total_storage_elements() < count || out.raw_data() == nullptr)) {
    OPLOG_ERROR("RandomNormalLike.fp16: output storage of %llu elements for padded dims %ux%ux%ux%u",
                static_cast<unsigned long long>(out.total_storage_elements()), p[0], p[1], p[2], p[3]);
    return walk::kTileRefused;
  }
  trisk::fp16_power::NormalPairs gen(s, fp16::narrow(mv), fp16::narrow(sv));
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  const uint64_t full = count / 64;
  const unsigned tail = static_cast<unsigned>(count % 64);
  uint16_t v0[64], v1[64];
  for (uint64_t k = 0; k < full / 2; ++k) {
    gen.next(v0, v1);
    std::memcpy(dst, v0, sizeof v0);
    std::memcpy(dst + 64, v1, sizeof v1);
    dst += 128;
  }
  if (full % 2 != 0) {
    gen.next(v0, v1);
    std::memcpy(dst, v0, sizeof v0);
    dst += 64;
  }
  if (tail != 0) {
    gen.next(v0, v1);
    std::memcpy(dst, v0, 2 * tail);
  }
  return 0;
}

namespace {
using namespace trisk::fp16_unary_types;
using IE = Int32Tensor;
using IT = Int32Tensor_TCM;
}  // namespace

template GraphStatus power_impl(FE&, FE const&, FE const&);
template GraphStatus power_sarn_impl(CE&, CE const&, CE const&);
template GraphStatus power_sarn_impl(CT&, CT const&, CT const&);
template GraphStatus power_tile_impl(CT&, CT const&, CT const&);
template GraphStatus fp16_rnl_sarn_impl<IE, FE>(FE&, IE const&, Tensor const&, Tensor const&, Tensor const&,
                                                 Int32Tensor const&);
template GraphStatus fp16_rnl_sarn_impl<IT, FT>(FT&, IT const&, Tensor const&, Tensor const&, Tensor const&,
                                                 Int32Tensor const&);
template GraphStatus fp16_rnl_sarn_impl<IE, FT>(FT&, IE const&, Tensor const&, Tensor const&, Tensor const&,
                                                 Int32Tensor const&);
template GraphStatus fp16_rnl_sarn_impl<IT, FE>(FE&, IT const&, Tensor const&, Tensor const&, Tensor const&,
                                                 Int32Tensor const&);

// The random op's second row is damaged: its VTCM readings are all
// registered as candidates (control stays a DDR Int32 in each).
ZP_REGISTER_OPS(trisk::op<"q::Pow.fp16", &power_impl<FE, FE>, 0x4>,
                trisk::op<"q::Pow.fp16", &power_sarn_impl<CE, CE>, 0x4>,
                trisk::op<"q::Pow.fp16.tcm", &power_sarn_impl<CT, CT>, 0x4>,
                trisk::op<"q::Pow.fp16.tcm.tile", &power_tile_impl<CT, CT>, 0x4>,
                trisk::op<"q::RandomNormalLike.fp16", &fp16_rnl_sarn_impl<IE, FE>, 0x4>,
                trisk::op<"q::RandomNormalLike.fp16", &fp16_rnl_sarn_impl<IT, FT>, 0x4>,
                trisk::op<"q::RandomNormalLike.fp16", &fp16_rnl_sarn_impl<IE, FT>, 0x4>,
                trisk::op<"q::RandomNormalLike.fp16", &fp16_rnl_sarn_impl<IT, FE>, 0x4>);

// Float16 L2 and L1 normalization: the flat forms over a five-count view and
// the crouton forms over an axis set (a walk per set for L2, the depth alone
// for L1). Sums of exact squares (absolute values) in single precision; the
// factor is min(1/sqrt(s), 1/sqrt(eps)) or min(1/s, 1/eps).
#include "ops/norm/fp16_l2norm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/five_count_view.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/common/welford.h"

namespace trisk::ops_int::l1n {

// 1/s on the vector unit: the mantissa m in [0.5, 1), x0 = 48/17 - 32/17 m,
// three Newton steps, the exponent restored; sums with a zero exponent field
// scaled by 2^23 first.
float reciprocal(float s) {
  // An infinite reciprocal loses the comparison in Norm::factor, so an all-zero group is scaled by
  // the bound 1/eps.
  if (s == 0.0f) return INFINITY;
  if (!std::isfinite(s)) return std::isnan(s) ? s : 0.0f;
  // Splits s into a mantissa and a power of two so that the Newton steps work on a narrow range.
  uint32_t b = float_bits(s);
  int bias = 0;
  if (((b >> 23) & 0xFFu) == 0) {
    // A subnormal has no implicit leading one, so its exponent field cannot be used as it stands.
    // For s = 2^-127 the scaled value is 2^-104, which gives e = -103 and m = 0.5; the bits must
    // be read again after the scaling.
    s = s * bits_float(0x4b000000u);
    b = float_bits(s);
    bias = 23;
  }
  // Chosen so that s = m 2^e. For s = 6 the field is 129, so e = 3 and m = 0.75.
  const int e = static_cast<int>((b >> 23) & 0xFFu) - 126;
  // The mask keeps the sign bit, but the seed below fits positive m only; sums of absolute values
  // meet that.
  const float m = bits_float((b & 0x807FFFFFu) | (126u << 23));
  // The seed is off by at most 1/17 in relative terms and each step squares that error: 1/289,
  // then about 1.2e-5, then about 1.4e-10, which is below single precision.
  float x = bits_float(0x4034b4b5u) + bits_float(0xbff0f0f1u) * m;
  for (int i = 0; i < 3; ++i) x = x * (2.0f - m * x);
  // Undoes both scalings at once: 1/s = (1/m) 2^(bias - e). For s = 6 that is 1.3333 / 8 =
  // 0.16667.
  return std::ldexp(x, bias - e);
}

}  // namespace trisk::ops_int::l1n

namespace {

constexpr char kLogFile[] = "fp16_l2norm";

namespace f16 = trisk::ops_int::fp16;
using trisk::ops_int::bits_float;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::float_bits;
using trisk::ops_int::FiveCountView;

// The arithmetic shared by all walks: add up term() over a group, turn the sum into one factor,
// and multiply each element by it. L1 is settled at compile time.
template <bool L1>
struct Norm {
  // Upper bound of the factor, reached when the sum falls to eps or below. For L2 with eps =
  // 0.0001 it is 100, while a sum of 25 gives about 0.2.
  float c;
  explicit Norm(float eps) {
    if constexpr (L1)
      c = 1.0f / eps;
    else
      c = 1.0f / std::sqrt(eps);
  }
  static float term(uint16_t h) {
    const float x = f16::value(h);
    if constexpr (L1)
      return std::fabs(x);
    else
      return x * x;  // exact: 22 bits
  }
  float factor(float s) const {
    const float y = L1 ? trisk::ops_int::l1n::reciprocal(s) : trisk::ops_int::welford::rsqrt_two_step(s);
    // Written as y < c so that a NaN y yields c; std::min(y, c) would return the NaN.
    return y < c ? y : c;
  }
};

// Axes k1 and k3 are summed over, while k0, k2 and k4 are kept, so each (k0, k2, k4) has its own
// factor.
template <bool L1>
void flat_walk(uint16_t* out, uint16_t const* in, FiveCountView const& v, Norm<L1> const& nm) {
  const uint64_t K0 = v.k[0], K1 = v.k[1], K2 = v.k[2], K3 = v.k[3], K4 = v.k[4];
  trisk::ops_int::FiveCountLanes acc;
  auto term = [](uint16_t h) { return Norm<L1>::term(h); };
  // With the innermost axis kept, neighbouring elements belong to different groups, and up to 64
  // groups are handled side by side.
  if (K4 > 1) {
    // Every K0 slice is walked, not only the first.
    for (uint64_t k0 = 0; k0 < K0; ++k0)
      for (uint64_t k2 = 0; k2 < K2; ++k2)
        for (uint64_t c = 0; c < K4; c += 64) {
          // The last block may be short: K4 = 100 gives 64 lanes and then 36.
          const unsigned lanes = static_cast<unsigned>(std::min<uint64_t>(64, K4 - c));
          trisk::ops_int::five_count_group_sums(in, v, k0, k2, c, lanes, term, acc);
          float f[64];
          // Even lanes have their sums in acc[0] and odd ones in acc[1], so lane 5 is acc[1][2].
          // All factors are ready before the first write to the block.
          for (unsigned j = 0; j < lanes; ++j) f[j] = nm.factor(acc[j % 2][j / 2]);
          for (uint64_t k1 = 0; k1 < K1; ++k1)
            for (uint64_t k3 = 0; k3 < K3; ++k3) {
              const uint64_t at = v.at(k0, k1, k2, k3, c);
              for (unsigned j = 0; j < lanes; ++j) out[at + j] = f16::narrow(f16::value(in[at + j]) * f[j]);
            }
        }
    return;
  }
  // Here K4 is 1, so the innermost run is itself summed over and a whole (k0, k2) slice shares one
  // factor.
  for (uint64_t k0 = 0; k0 < K0; ++k0)
    for (uint64_t k2 = 0; k2 < K2; ++k2) {
      trisk::ops_int::five_count_slice_sums(in, v, k0, k2, term, acc);
      float s[32];
      // The order of joining the partial sums decides the last bits of the result, so regrouping
      // them can change outputs.
      for (unsigned j = 0; j < 32; ++j) s[j] = acc[0][j] + acc[1][j];
      const float f = nm.factor(trisk::ops_int::lanes_sum(s));
      for (uint64_t k1 = 0; k1 < K1; ++k1) {
        // Adding k3 directly to the offset is valid only because K4 is 1, which makes neighbouring
        // k3 adjacent in memory.
        const uint64_t at = v.at(k0, k1, k2, 0, 0);
        for (uint64_t k3 = 0; k3 < K3; ++k3) out[at + k3] = f16::narrow(f16::value(in[at + k3]) * f);
      }
    }
}

bool read_eps(PlainFloatTensor const& t, float* eps) {
  if (!trisk::ops_int::holds_depth(t, 1)) return false;
  *eps = *static_cast<float const*>(const_cast<PlainFloatTensor&>(t).raw_data());
  return true;
}

// 16-bit crouton addressing (8 x 4 x 32 blocks, column pairs interleaved).
template <class T>
struct Halves16 {
  trisk::ops_int::CroutonGrid<T> g;
  explicit Halves16(T const& t) : g(t) {}
  uint16_t* at(unsigned b, unsigned h, unsigned w, unsigned d) const {
    const unsigned hp = h + g.pad[1], wp = w + g.pad[2], dp = d + g.pad[3];
    // Offset in halves within a block of 1024. Padded row 1, column 3, channel 5 gives 128 + 64 +
    // 10 + 1 = 203.
    return static_cast<uint16_t*>(*g.entry(b, h, w, d)) + (hp % 8) * 128 + ((wp / 2) % 2) * 64 + (dp % 32) * 2 +
           wp % 2;
  }
};

// Mask bits: 3 batch, 2 height, 1 width, 0 depth.
inline bool reduced(unsigned mask, unsigned axis) { return (mask >> (3 - axis)) & 1u; }

// One walk for a mask: per group (the elements agreeing outside the mask),
// the valid elements summed, then every element of the group scaled.
template <bool L1, class T>
void crouton_walk(unsigned mask, Halves16<T> const& out, Halves16<T> const& in, dims4 const& e, Norm<L1> const& nm) {
  unsigned ko[4], lo[4], hi[4];
  // A reduced axis gets a single outer pass. Mask 6 on dims 2, 4, 4, 32 gives 2 x 1 x 1 x 32 = 64
  // groups of 16 elements.
  for (unsigned a = 0; a < 4; ++a) ko[a] = reduced(mask, a) ? 1 : e[a];
  for (unsigned b = 0; b < ko[0]; ++b)
    for (unsigned h = 0; h < ko[1]; ++h)
      for (unsigned w = 0; w < ko[2]; ++w)
        for (unsigned d = 0; d < ko[3]; ++d) {
          const unsigned kept[4] = {b, h, w, d};
          for (unsigned a = 0; a < 4; ++a) {
            // A reduced axis spans its whole extent, and a kept one only its current index.
            lo[a] = reduced(mask, a) ? 0 : kept[a];
            hi[a] = reduced(mask, a) ? e[a] : kept[a] + 1;
          }
          float s = 0.0f;
          for (unsigned ib = lo[0]; ib < hi[0]; ++ib)
            for (unsigned ih = lo[1]; ih < hi[1]; ++ih)
              for (unsigned iw = lo[2]; iw < hi[2]; ++iw)
                for (unsigned id = lo[3]; id < hi[3]; ++id) s += Norm<L1>::term(*in.at(ib, ih, iw, id));
          // The sum must be complete before the second pass, which applies one factor to the whole
          // group.
          const float f = nm.factor(s);
          for (unsigned ib = lo[0]; ib < hi[0]; ++ib)
            for (unsigned ih = lo[1]; ih < hi[1]; ++ih)
              for (unsigned iw = lo[2]; iw < hi[2]; ++iw)
                for (unsigned id = lo[3]; id < hi[3]; ++id)
                  *out.at(ib, ih, iw, id) = f16::narrow(f16::value(*in.at(ib, ih, iw, id)) * f);
        }
}

// The depth-only walk: per position, the channel chunks' squares in 32
// lanes, joined by five shift-and-add steps.
template <bool L1, class T>
void crouton_depth(Halves16<T> const& out, Halves16<T> const& in, dims4 const& e, Norm<L1> const& nm) {
  float acc[32];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        std::fill(acc, acc + 32, 0.0f);
        // Channel 37 adds to lane 5. Summing by lanes rounds differently from the single running
        // sum of crouton_walk, so the two are not interchangeable bit for bit.
        for (unsigned d = 0; d < e[3]; ++d) acc[d % 32] += Norm<L1>::term(*in.at(b, h, w, d));
        const float f = nm.factor(trisk::ops_int::lanes_sum(acc));
        for (unsigned d = 0; d < e[3]; ++d) *out.at(b, h, w, d) = f16::narrow(f16::value(*in.at(b, h, w, d)) * f);
      }
}

template <bool L1, class T, unsigned MASK>
void walk_for(Halves16<T> const& o, Halves16<T> const& i, dims4 const& e, Norm<L1> const& nm) {
  // Mask 1 is depth alone; every other set takes the general walk.
  if constexpr (MASK == 1)
    crouton_depth<L1, T>(o, i, e, nm);
  else
    crouton_walk<L1, T>(MASK, o, i, e, nm);
}
template <bool L1, class T, unsigned... M>
constexpr auto walk_table(std::integer_sequence<unsigned, M...>) {
  using Fn = void (*)(Halves16<T> const&, Halves16<T> const&, dims4 const&, Norm<L1> const&);
  // Entry i is the walk for mask i, so the sequence must stay in order from 0.
  return std::array<Fn, sizeof...(M)>{&walk_for<L1, T, M>...};
}

template <class T>
bool axis_mask(Int32Tensor const& axes, unsigned* mask) {
  const unsigned n = dims_of(axes)[3];
  // An empty axis list passes with mask 0, and the caller then succeeds without writing.
  if (!trisk::ops_int::holds_depth(axes, n)) return false;
  *mask = 0;
  int32_t const* p = n ? static_cast<int32_t const*>(const_cast<Int32Tensor&>(axes).raw_data()) : nullptr;
  if (n && p == nullptr) return false;
  for (unsigned i = 0; i < n; ++i)
    if (p[i] >= 0 && p[i] <= 3) *mask |= 1u << (3 - p[i]);
  return true;
}

}  // namespace

// The view alone decides what is summed; the axes operand stays in the signature, which matches
// that of the crouton form.
template <class T, bool L1>
GraphStatus sarn_flat_norm_impl(T& out, T const& in, Int32Tensor const& /*axes*/, Int32Tensor const& view,
                                PlainFloatTensor const& eps_t) {
  const uint64_t n = trisk::ops_int::count_of(dims_of(in));
  FiveCountView v;
  float eps;
  // All checks run before any write, and eps is used only after read_eps has set it.
  if (!read_eps(eps_t, &eps) || !trisk::ops_int::read_five_count_view(view, n, &v) ||
      dims_of(out) != dims_of(in) || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("%s: the view, epsilon or output do not fit the input's %llu elements",
                L1 ? "sarn_flat_l1norm_impl" : "sarn_flat_l2norm_impl", static_cast<unsigned long long>(n));
    return 2;
  }
  if (n == 0) return 0;
  const Norm<L1> nm(eps);
  flat_walk<L1>(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(const_cast<T&>(in).raw_data()),
                v, nm);
  return 0;
}

template <class T, bool L1>
GraphStatus sarn_crouton_norm_impl(T& out, T const& in, Int32Tensor const& axes, Int32Tensor const& /*view*/,
                                   PlainFloatTensor const& eps_t) {
  unsigned mask;
  float eps;
  const dims4 e = dims_of(in);
  if (!read_eps(eps_t, &eps) || !axis_mask<T>(axes, &mask) || dims_of(out) != e ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("%s: the axes, epsilon or output do not fit the input",
                L1 ? "sarn_crouton_l1norm_impl" : "sarn_crouton_l2norm_impl");
    return 2;
  }
  // L1 serves the depth alone; no axis writes nothing.
  if (mask == 0 || (L1 && mask != 1) || trisk::ops_int::count_of(e) == 0) return 0;
  const Norm<L1> nm(eps);
  static constexpr auto table = walk_table<L1, T>(std::make_integer_sequence<unsigned, 16>{});
  // The mask has only bits 0 to 3, so the index stays below 16. L1 gets here with mask 1 alone.
  table[mask](Halves16<T>(out), Halves16<T>(in), e, nm);
  return 0;
}

#define ZP_N(NAME, IMPL, FN, T, L) trisk::op_as<NAME, IMPL, &FN<T, L>>
// Flat and crouton forms share a name and differ in their tensor type. L1 is registered for VTCM
// operands only.
ZP_REGISTER_OPS(ZP_N("q::norm.fp16.tcm", "norm.fp16.tcm", sarn_flat_norm_impl, PlainFloat16Tensor_TCM, false),
                ZP_N("q::norm.fp16", "norm.fp16", sarn_flat_norm_impl, PlainFloat16Tensor, false),
                ZP_N("q::norm.fp16.tcm", "norm.fp16.tcm", sarn_crouton_norm_impl, F16CroutonTensor_TCM, false),
                ZP_N("q::norm.fp16", "norm.fp16", sarn_crouton_norm_impl, F16CroutonTensor, false),
                ZP_N("q::l1_norm.fp16.tcm", "l1_norm.fp16.tcm", sarn_flat_norm_impl, PlainFloat16Tensor_TCM, true),
                ZP_N("q::l1_norm.fp16.tcm", "l1_norm.fp16.tcm", sarn_crouton_norm_impl, F16CroutonTensor_TCM,
                     true));
#undef ZP_N

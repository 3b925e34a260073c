// Bfloat16 sums and means over a set of axes: the rank-5 reference, the flat
// grouped form (kept and reduced groups of contiguous dimensions) and the
// crouton form over any subset of batch, height, width and depth. The vector
// forms accumulate in single precision in the lanes of their vectors (even
// and odd elements or columns apart, lanes folded at the end) and narrow
// once; the reference narrows after every addition. A tensor
// whose storage or geometry does not match its parameters is refused with
// status 7 and an error line, and nothing is written.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "reduce_bf16";
constexpr GraphStatus kRefused = 7;

using namespace trisk::ops_int;

inline float widen(uint16_t h) { return bits_float(static_cast<uint32_t>(h) << 16); }
inline uint16_t narrow(float f) { return float_to_bf16_rne(float_bits(f)); }
// The reference narrowing: nearest even, a NaN or an infinity with low bits
// set as 0x7FA0.
inline uint16_t ref_narrow(float f) {
  const uint32_t x = float_bits(f);
  if ((x & 0x7F800000u) == 0x7F800000u && (x & 0xFFFFu) != 0) return 0x7FA0;
  return static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

// Lane 0 of the lanes folded by shifts of 1, 2, 4, 8 and 16 lanes (zeros
// shifted in), each step one rounding: the vector forms' across-lane sum.
inline float fold_lanes(float (&v)[32]) {
  for (unsigned s = 1; s < 32; s <<= 1)
    for (unsigned l = 0; l + s < 32; ++l) v[l] = v[l] + v[l + s];
  return v[0];
}

template <class T>
uint64_t available(T const& t) {
  if (const_cast<T&>(t).raw_data() == nullptr) return 0;
  auto [d, n] = t.get_dims();
  uint64_t c = 1;
  for (unsigned i = 0; i < n; ++i) c *= d[i];
  return c <= t.total_storage_elements() ? c : 0;
}

// The int32 words of the parameter operand.
inline std::vector<int32_t> params_of(Tensor const& p) {
  const dims4 d = dims_of(p);
  const uint64_t n = count_of(d);
  std::vector<int32_t> v;
  if (const_cast<Tensor&>(p).raw_data() == nullptr || p.total_storage_elements() < n) return v;
  v.resize(n);
  if (n != 0) std::memcpy(v.data(), const_cast<Tensor&>(p).raw_data(), n * 4);
  return v;
}

// Axes whose number, read as unsigned, is at most `last`.
inline unsigned reduced_mask(std::vector<int32_t> const& axes, unsigned last) {
  unsigned m = 0;
  for (int32_t a : axes)
    if (static_cast<uint32_t>(a) <= last) m |= 1u << a;
  return m;
}

template <class T, bool Mean>
GraphStatus reduce_ref_impl_5D(T& out, T const& in, Int32Tensor const& axes_t) {
  auto [di, ni] = in.get_dims();
  auto [dout, no] = out.get_dims();
  size_t e[5], o[5];
  for (unsigned i = 0; i < 5; ++i) {
    e[i] = i < ni ? di[i] : 1;
    o[i] = i < no ? dout[i] : 1;
  }
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1,
                 Mean ? "%s:30:Reduce mean using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu\n"
                      : "%s:30:Reduce sum using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu\n",
                 kLogFile, e[0], e[1], e[2], e[3], e[4]);
  const unsigned mask = reduced_mask(params_of(axes_t), 4);
  uint64_t n_in = 1, n_out = 1, N = 1;
  for (unsigned i = 0; i < 5; ++i) {
    const size_t want = (mask >> i) & 1u ? 1 : e[i];
    if (o[i] != want) {
      OPLOG_ERROR("reduce_bf16.5d.ref: output dim %u is %zu, not %zu", i, o[i], want);
      return kRefused;
    }
    n_in *= e[i];
    n_out *= o[i];
    if ((mask >> i) & 1u) N *= e[i];
  }
  if (n_in == 0) return 0;
  if (available(in) != n_in || available(out) != n_out) {
    OPLOG_ERROR("reduce_bf16.5d.ref: a tensor's storage does not hold its dims");
    return kRefused;
  }
  uint16_t const* src = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
  uint16_t* dst = static_cast<uint16_t*>(out.raw_data());
  // The sums accumulate in bfloat16: every addition is narrowed, so a long
  // run stops growing once adding an element no longer changes the rounded
  // sum (300 ones give 256), unlike the vector forms, which narrow once.
  std::vector<uint16_t> acc(n_out, 0);
  size_t c[5] = {};
  for (uint64_t k = 0; k < n_in; ++k) {
    uint64_t at = 0;
    for (unsigned i = 0; i < 5; ++i) at = at * o[i] + ((mask >> i) & 1u ? 0 : c[i]);
    acc[at] = ref_narrow(widen(acc[at]) + widen(src[k]));
    for (int i = 4; i >= 0; --i) {
      if (++c[i] < e[i]) break;
      c[i] = 0;
    }
  }
  const float fn = static_cast<float>(N);
  for (uint64_t k = 0; k < n_out; ++k) dst[k] = Mean ? ref_narrow(widen(acc[k]) / fn) : acc[k];
  return 0;
}

// The input as [p0][p1][p2][p3][p4], the output [p0][p2][p4].
template <class T, bool Mean>
GraphStatus sarn_flat_reduce_impl(T& out, T const& in, Int32Tensor const& groups_t) {
  const std::vector<int32_t> p = params_of(groups_t);
  if (p.size() < 5) {
    OPLOG_ERROR("reduce_bf16.flat: the group sizes hold %zu values, not 5", p.size());
    return kRefused;
  }
  uint64_t q[5], n_in = 1;
  for (unsigned i = 0; i < 5; ++i) {
    if (p[i] < 1) {
      OPLOG_ERROR("reduce_bf16.flat: group size %u is %d", i, p[i]);
      return kRefused;
    }
    q[i] = static_cast<uint32_t>(p[i]);
    n_in *= q[i];
  }
  const uint64_t n_out = q[0] * q[2] * q[4];
  if (available(in) < n_in || available(out) < n_out) {
    OPLOG_ERROR("reduce_bf16.flat: the tensors hold fewer elements than the groups (%llu in, %llu out)",
                static_cast<unsigned long long>(n_in), static_cast<unsigned long long>(n_out));
    return kRefused;
  }
  uint16_t const* src = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
  uint16_t* dst = static_cast<uint16_t*>(out.raw_data());
  const float r = 1.0f / static_cast<float>(q[1] * q[3]);
  if (q[4] == 1) {
    // One sum per (i, k): element t of each 64-element vector in lane t / 2
    // of the even or odd accumulator, the two added (each scaled first for
    // a mean), the lanes folded.
    for (uint64_t i = 0; i < q[0]; ++i)
      for (uint64_t k = 0; k < q[2]; ++k) {
        float acc[2][32] = {};
        for (uint64_t j = 0; j < q[1]; ++j) {
          uint16_t const* row = src + ((i * q[1] + j) * q[2] + k) * q[3];
          for (uint64_t l = 0; l < q[3]; ++l) {
            const unsigned t = static_cast<unsigned>(l % 64);
            acc[t % 2][t / 2] = acc[t % 2][t / 2] + widen(row[l]);
          }
        }
        float v[32];
        for (unsigned l = 0; l < 32; ++l) v[l] = Mean ? acc[0][l] * r + acc[1][l] * r : acc[0][l] + acc[1][l];
        dst[i * q[2] + k] = narrow(fold_lanes(v));
      }
    return 0;
  }
  std::vector<float> acc(q[4]);
  // Mend: every p0-slice is reduced, not the first alone.
  for (uint64_t i = 0; i < q[0]; ++i)
    for (uint64_t k = 0; k < q[2]; ++k) {
      for (auto& a : acc) a = 0.0f;
      for (uint64_t j = 0; j < q[1]; ++j)
        for (uint64_t l = 0; l < q[3]; ++l) {
          uint16_t const* row = src + (((i * q[1] + j) * q[2] + k) * q[3] + l) * q[4];
          for (uint64_t m = 0; m < q[4]; ++m) acc[m] = acc[m] + widen(row[m]);
        }
      uint16_t* o = dst + (i * q[2] + k) * q[4];
      for (uint64_t m = 0; m < q[4]; ++m) o[m] = narrow(Mean ? acc[m] * r : acc[m]);
    }
  return 0;
}

// A crouton's element (b, h, w, d) through its block table and start offsets.
template <class T>
struct crouton {
  explicit crouton(T const& t) {
    Shape<4> const* s = t.shape_ptr();
    tab = reinterpret_cast<uint16_t* const*>(t.blocktab_ptr());
    for (int i = 0; i < 4; ++i) {
      dims[i] = s->dims[i];
      pad[i] = s->pad[i];
      max[i] = s->max_dims[i];
    }
    ok = (tab != nullptr || t.blocktab_len() == 0) && !has_null_block(t);
    uint64_t blocks = uint64_t{max[0]} * (max[1] / 8) * (max[2] / 4) * (max[3] / 32);
    for (int i = 0; i < 4; ++i) ok = ok && uint64_t{pad[i]} + dims[i] <= max[i];
    ok = ok && blocks <= t.blocktab_len();
  }
  uint16_t* at(unsigned b, unsigned h, unsigned w, unsigned d) const {
    b += pad[0], h += pad[1], w += pad[2], d += pad[3];
    uint16_t* blk = tab[((uint64_t{b} * (max[1] / 8) + h / 8) * (max[2] / 4) + w / 4) * (max[3] / 32) + d / 32];
    return blk + (h % 8) * 128 + ((w % 4) / 2) * 64 + 2 * (d % 32) + w % 2;
  }
  uint16_t* const* tab;
  unsigned dims[4], pad[4], max[4];
  bool ok;
};

template <class T, bool Mean>
GraphStatus sarn_crouton_reduce_impl(T& out, T const& in, Int32Tensor const& axes_t) {
  crouton<T> ci(in), co(out);
  const unsigned mask = reduced_mask(params_of(axes_t), 3);
  unsigned od[4];
  uint64_t N = 1;
  for (unsigned i = 0; i < 4; ++i) {
    const bool red = (mask >> i) & 1u;
    od[i] = red ? 1 : ci.dims[i];
    if (red) N *= ci.dims[i];
    if (co.dims[i] != od[i]) {
      OPLOG_ERROR("reduce_bf16.crouton: output dim %u is %u, not %u", i, co.dims[i], od[i]);
      return kRefused;
    }
  }
  if (N == 0 || count_of(dims4{ci.dims[0], ci.dims[1], ci.dims[2], ci.dims[3]}) == 0) return 0;
  if (!ci.ok || !co.ok) {
    OPLOG_ERROR("reduce_bf16.crouton: a tensor's blocks do not cover its dims");
    return kRefused;
  }
  const float r = 1.0f / static_cast<float>(N);
  const bool red_w = (mask & 4u) != 0, red_d = (mask & 8u) != 0;
  const unsigned ext_b = mask & 1u ? ci.dims[0] : 1, ext_h = mask & 2u ? ci.dims[1] : 1;
  const unsigned pairs = red_w ? (ci.dims[2] + 1) / 2 : 1, blocks = red_d ? (ci.dims[3] + 31) / 32 : 1;
  const unsigned lanes = red_d ? 32 : 1, parities = red_w ? 2 : 1;
  // Per output element, the vector form's lanes: an even- and an odd-column
  // accumulator per channel lane over the reduced batches, rows, column
  // pairs and depth blocks (columns past W and channels past D add nothing),
  // each scaled for a mean, the two added when width is reduced, the lanes
  // folded when depth is.
  for (unsigned b = 0; b < od[0]; ++b)
    for (unsigned h = 0; h < od[1]; ++h)
      for (unsigned w = 0; w < od[2]; ++w)
        for (unsigned d = 0; d < od[3]; ++d) {
          float v[32] = {};
          for (unsigned l = 0; l < lanes; ++l) {
            float acc[2] = {};
            for (unsigned par = 0; par < parities; ++par) {
              for (unsigned rb = 0; rb < ext_b; ++rb)
                for (unsigned rh = 0; rh < ext_h; ++rh)
                  for (unsigned p = 0; p < pairs; ++p) {
                    const unsigned col = red_w ? 2 * p + par : w;
                    if (col >= ci.dims[2]) continue;
                    for (unsigned k = 0; k < blocks; ++k) {
                      const unsigned ch = red_d ? 32 * k + l : d;
                      if (ch < ci.dims[3]) acc[par] = acc[par] + widen(*ci.at(b + rb, h + rh, col, ch));
                    }
                  }
              if (Mean) acc[par] = acc[par] * r;
            }
            v[l] = red_w ? acc[0] + acc[1] : acc[0];
          }
          *co.at(b, h, w, d) = narrow(red_d ? fold_lanes(v) : v[0]);
        }
  return 0;
}

template <trisk::fixed_string Name, auto Fn, uint32_t Flags>
using rop = trisk::op<Name, Fn, Flags>;

using R5 = PlainBFloat16Tensor_5D;
using R5T = PlainBFloat16Tensor_5D_TCM;
using FG = PlainBFloat16Tensor;
using FGT = PlainBFloat16Tensor_TCM;
using CG = BFloat16CroutonTensor;
using CGT = BFloat16CroutonTensor_TCM;

}  // namespace

ZP_REGISTER_OPS(rop<"q::reduce_sum.bf16.5d.ref", &reduce_ref_impl_5D<R5, false>, 0x0>,
                rop<"q::reduce_sum.bf16.5d.ref", &reduce_ref_impl_5D<R5T, false>, 0x0>,
                rop<"q::reduce_mean.bf16.5d.ref", &reduce_ref_impl_5D<R5, true>, 0x0>,
                rop<"q::reduce_mean.bf16.5d.ref", &reduce_ref_impl_5D<R5T, true>, 0x0>,
                rop<"q::reduce_sum.bf16.flat", &sarn_flat_reduce_impl<FG, false>, 0x4>,
                rop<"q::reduce_sum.bf16.flat", &sarn_flat_reduce_impl<FGT, false>, 0x4>,
                rop<"q::reduce_mean.bf16.flat", &sarn_flat_reduce_impl<FG, true>, 0x4>,
                rop<"q::reduce_mean.bf16.flat", &sarn_flat_reduce_impl<FGT, true>, 0x4>,
                rop<"q::reduce_sum.bf16.crouton", &sarn_crouton_reduce_impl<CG, false>, 0x4>,
                rop<"q::reduce_sum.bf16.crouton", &sarn_crouton_reduce_impl<CGT, false>, 0x4>,
                rop<"q::reduce_mean.bf16.crouton", &sarn_crouton_reduce_impl<CG, true>, 0x4>,
                rop<"q::reduce_mean.bf16.crouton", &sarn_crouton_reduce_impl<CGT, true>, 0x4>);

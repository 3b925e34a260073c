// The variadic merges of partial statistics records (mean, M2 per batch and
// channel, rows 0 and 1 of a [B, 1, 2, D] float tensor): the partials merged
// in list order with the graph's coefficient vectors, then finished into the
// scaled mean and the inverse deviation, or left as merged moments; and the
// scaled sum of partial-sum tensors. Raw-qf32 operands are qf32_encode's
// words, the same the float16 compat ops exchange. Each record is addressed
// with its own dims, lanes below the first partial's channel count only. A
// short operand or coefficient table is refused with status 7, an error line
// and nothing written.
#include <cstdint>

#include "ops/norm/welford_merge.h"

#include "engine/graph/ops/op_registration.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/norm/fp16_layernorm_walks.h"

namespace {

constexpr char kLogFile[] = "welford_merge";

using namespace trisk::ops_int;
namespace ln = trisk::fp16_ln;
using IW = welford::ieee_words;
using QW = welford::qf32_words;
constexpr GraphStatus kRefused = 7;

// A float tensor of 32-bit words addressed by (b, h, w, c) with its own dims.
template <class T>
struct rec {
  explicit rec(T const& t) : w(t), d(dims_of(t)) {}
  uint64_t at(unsigned b, unsigned h, unsigned x, unsigned c) const {
    return ((uint64_t{b} * d[1] + h) * d[2] + x) * d[3] + c;
  }
  // Whether (b, h, w, c) below n lies within the dims and the storage.
  bool spans(dims4 const& n) const {
    for (int i = 0; i < 4; ++i)
      if (d[i] < n[i]) return false;
    if (count_of(n) == 0) return true;
    return w.storage() > at(n[0] - 1, n[1] - 1, n[2] - 1, n[3] - 1);
  }
  uint32_t const* raw() const { return w.raw(); }
  uint32_t* raw_out() const { return w.raw_out(); }
  ln::words<T> w;
  dims4 d;
};

enum class Finish { scaled, scaled_qf32, moments };

// The finishing inverse deviation: the seed from the word of x shifted
// arithmetically (below zero its sign bit stays), two Newton steps, no rescue
// of small values.
inline float finish_rsqrt(float x) {
  float y = trisk::ops_int::rsqrt_estimate_signed(x);
  for (int i = 0; i < 2; ++i) y = trisk::ops_int::rsqrt_step(x, y);
  return y;
}

// Merge, then finish: for batch b and channel c the first partial's (mean,
// M2), each further partial i merged with lane c % 32 of vector i of the mean
// table w1 and the M2 table w0; In reads the partials and tables.
template <class In, Finish Fin, class TS>
GraphStatus merge_records(char const* who, TS& out, TS const& w0, TS const& w1, Tensor const* s_t,
                          PlainFloatTensor const* eps_t, TS const* g, TS const& first, Vector<TS const*> const& more) {
  const rec<TS> f(first);
  const unsigned B = f.d[0], D = f.d[3];
  if (B == 0 || D == 0) return 0;
  const dims4 need = {B, 1, 2, D};
  const unsigned K = static_cast<unsigned>(more.size());
  if (!f.spans(need) || !rec<TS>(out).spans(need)) {
    OPLOG_ERROR("%s: the first partial or the output does not hold %u batches of %u channels", who, B, D);
    return kRefused;
  }
  for (unsigned i = 0; i < K; ++i) {
    if (more[i] == nullptr || !rec<TS>(*more[i]).spans(need)) {
      OPLOG_ERROR("%s: partial %u does not hold %u batches of %u channels", who, i + 1, B, D);
      return kRefused;
    }
  }
  // The coefficient tables are read one vector of 32 per merge step.
  if (!ln::words<TS>(w0).holds(32ull * K) || !ln::words<TS>(w1).holds(32ull * K)) {
    OPLOG_ERROR("%s: a coefficient table holds fewer than %u vectors", who, K);
    return kRefused;
  }
  float s = 0.0f, eps = 0.0f;
  if constexpr (Fin != Finish::moments) {
    if (!ln::first_value(*s_t, s) || !ln::first_value(*eps_t, eps)) {
      OPLOG_ERROR("%s: the scale or epsilon holds no element", who);
      return kRefused;
    }
    if (!ln::words<TS>(*g).holds(D)) {
      OPLOG_ERROR("%s: g holds fewer than %u channels", who, D);
      return kRefused;
    }
  }
  uint32_t const* t0 = ln::words<TS>(w0).raw();
  uint32_t const* t1 = ln::words<TS>(w1).raw();
  const rec<TS> o(out);
  uint32_t* ow = o.raw_out();
  for (unsigned b = 0; b < B; ++b)
    for (unsigned c = 0; c < D; ++c) {
      float mean = In::load(f.raw()[f.at(b, 0, 0, c)]);
      float m2 = In::load(f.raw()[f.at(b, 0, 1, c)]);
      for (unsigned i = 0; i < K; ++i) {
        const rec<TS> p(*more[i]);
        welford::merge(mean, m2, In::load(p.raw()[p.at(b, 0, 0, c)]), In::load(p.raw()[p.at(b, 0, 1, c)]),
                       In::load(t1[32 * i + c % 32]), In::load(t0[32 * i + c % 32]));
      }
      uint32_t r0, r1;
      if constexpr (Fin == Finish::moments) {
        r0 = IW::store(mean);
        r1 = IW::store(m2);
      } else {
        const float gc = bits_float(ln::words<TS>(*g).raw()[c]);
        const float y = finish_rsqrt(m2 * s + eps);
        if constexpr (Fin == Finish::scaled_qf32) {
          r0 = QW::store(mean * gc);
          r1 = QW::store(y);
        } else {
          r0 = IW::store(mean * gc);
          r1 = IW::store(y);
        }
      }
      ow[o.at(b, 0, 0, c)] = r0;
      ow[o.at(b, 0, 1, c)] = r1;
    }
  return 0;
}

}  // namespace

template <class TS, bool Bf16>
GraphStatus va_parallel_welford_reduce_hw(TS& out, TS const& w0, TS const& w1, Tensor const& s,
                                          PlainFloatTensor const& eps, TS const& g, TS const& first,
                                          Vector<TS const*> const& more) {
  return merge_records<IW, Finish::scaled>(Bf16 ? "va_parallel_welford_reduce.bf16" : "va_qf32_parallel_welford_sf",
                                           out, w0, w1, &s, &eps, &g, first, more);
}

template <class TS>
GraphStatus qf32_va_parallel_welford_reduce(TS& out, TS const& w0, TS const& w1, Tensor const& s,
                                            PlainFloatTensor const& eps, TS const& g, TS const& first,
                                            Vector<TS const*> const& more) {
  return merge_records<QW, Finish::scaled_qf32>("va_qf32_parallel_welford", out, w0, w1, &s, &eps, &g, first,
                                                more);
}

template <class TS>
GraphStatus qf32_va_parallel_welford_reduce_no_moments_sf(TS& out, TS const& w0, TS const& w1, TS const& first,
                                                          Vector<TS const*> const& more) {
  return merge_records<IW, Finish::moments>("va_qf32_parallel_welford_no_moments_sf", out, w0, w1, nullptr,
                                            nullptr, static_cast<TS const*>(nullptr), first, more);
}

template <class TS>
GraphStatus qf32_va_parallel_welford_reduce_no_moments(TS& out, TS const& w0, TS const& w1, TS const& first,
                                                       Vector<TS const*> const& more) {
  return merge_records<QW, Finish::moments>("va_qf32_parallel_welford_no_moments", out, w0, w1, nullptr, nullptr,
                                            static_cast<TS const*>(nullptr), first, more);
}

// The bfloat16 layer-norm reduce: batch 0's positions, every step rounded,
// the guarded three-step inverse deviation of a variance clamped at 0.
template <class TS, bool Bf16>
GraphStatus qf32_va_parallel_welford_reduce_sf(TS& out, Tensor const& s, PlainFloatTensor const& eps, TS const& w0,
                                               TS const& w1, TS const& first, Vector<TS const*> const& more) {
  return ln::reduce<IW, true, TS, ln::bf16_elems>("layernorm_2d_bf16_va_reduce", out, s, eps, w0, w1, first, more);
}

// The sum of the addends (raw qf32 words) times k, stored as a qf32 word when
// the flag truncates to 0, else as an IEEE single.
template <class TS>
GraphStatus qf32_va_depth_accumulate_and_mean(TS& out, Tensor const& flag_t, Tensor const& k_t, TS const& first,
                                              Vector<TS const*> const& more) {
  constexpr char who[] = "va_accumulate_qf32_depth";
  float flag_f = 0.0f, k = 0.0f;
  if (!ln::first_value(flag_t, flag_f) || !ln::first_value(k_t, k)) {
    OPLOG_ERROR("%s: the flag or the scale holds no element", who);
    return kRefused;
  }
  const rec<TS> f(first), o(out);
  const dims4 n = f.d;
  if (count_of(n) == 0) return 0;
  if (!f.spans(n) || !o.spans(n)) {
    OPLOG_ERROR("%s: the first addend or the output does not hold the first addend's dims", who);
    return kRefused;
  }
  for (unsigned i = 0; i < more.size(); ++i) {
    if (more[i] == nullptr || !rec<TS>(*more[i]).spans(n)) {
      OPLOG_ERROR("%s: addend %u does not hold the first addend's dims", who, i + 1);
      return kRefused;
    }
  }
  const bool raw_out = trunc_sat_i32(flag_f) == 0;
  uint32_t* ow = o.raw_out();
  for (unsigned b = 0; b < n[0]; ++b)
    for (unsigned h = 0; h < n[1]; ++h)
      for (unsigned w = 0; w < n[2]; ++w)
        for (unsigned c = 0; c < n[3]; ++c) {
          float acc = 0.0f;
          acc = acc + QW::load(f.raw()[f.at(b, h, w, c)]);
          for (unsigned i = 0; i < more.size(); ++i) {
            const rec<TS> p(*more[i]);
            acc = acc + QW::load(p.raw()[p.at(b, h, w, c)]);
          }
          const float r = acc * k;
          ow[o.at(b, h, w, c)] = raw_out ? QW::store(r) : IW::store(r);
        }
  return 0;
}

namespace {

using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;

template <trisk::fixed_string Name, auto Fn>
using va_op = trisk::op<Name, Fn, 0x4>;

}  // namespace

// The bodies the registrations use, also called directly by the tests.
#define ZP_WM(T)                                                                                                   \
  template GraphStatus va_parallel_welford_reduce_hw<T, false>(T&, T const&, T const&, Tensor const&,            \
                                                               PlainFloatTensor const&, T const&, T const&,      \
                                                               Vector<T const*> const&);                         \
  template GraphStatus va_parallel_welford_reduce_hw<T, true>(T&, T const&, T const&, Tensor const&,             \
                                                              PlainFloatTensor const&, T const&, T const&,       \
                                                              Vector<T const*> const&);                          \
  template GraphStatus qf32_va_parallel_welford_reduce<T>(T&, T const&, T const&, Tensor const&,                 \
                                                          PlainFloatTensor const&, T const&, T const&,           \
                                                          Vector<T const*> const&);                              \
  template GraphStatus qf32_va_parallel_welford_reduce_no_moments_sf<T>(T&, T const&, T const&, T const&,        \
                                                                        Vector<T const*> const&);                \
  template GraphStatus qf32_va_parallel_welford_reduce_no_moments<T>(T&, T const&, T const&, T const&,           \
                                                                     Vector<T const*> const&);                   \
  template GraphStatus qf32_va_parallel_welford_reduce_sf<T, true>(T&, Tensor const&, PlainFloatTensor const&,   \
                                                                   T const&, T const&, T const&,                 \
                                                                   Vector<T const*> const&);                     \
  template GraphStatus qf32_va_depth_accumulate_and_mean<T>(T&, Tensor const&, Tensor const&, T const&,          \
                                                            Vector<T const*> const&)
ZP_WM(PlainFloatTensor);
ZP_WM(PlainFloatTensor_TCM);
#undef ZP_WM

ZP_REGISTER_OPS(
    va_op<"q::va_qf32_parallel_welford_sf", &va_parallel_welford_reduce_hw<F, false>>,
    va_op<"q::va_qf32_parallel_welford_sf.tcm", &va_parallel_welford_reduce_hw<FT, false>>,
    va_op<"q::va_parallel_welford_reduce.bf16", &va_parallel_welford_reduce_hw<F, true>>,
    va_op<"q::va_parallel_welford_reduce.bf16.tcm", &va_parallel_welford_reduce_hw<FT, true>>,
    va_op<"q::va_qf32_parallel_welford", &qf32_va_parallel_welford_reduce<F>>,
    va_op<"q::va_qf32_parallel_welford.tcm", &qf32_va_parallel_welford_reduce<FT>>,
    va_op<"q::va_qf32_parallel_welford_no_moments_sf", &qf32_va_parallel_welford_reduce_no_moments_sf<F>>,
    va_op<"q::va_qf32_parallel_welford_no_moments_sf.tcm", &qf32_va_parallel_welford_reduce_no_moments_sf<FT>>,
    va_op<"q::va_qf32_parallel_welford_no_moments", &qf32_va_parallel_welford_reduce_no_moments<F>>,
    va_op<"q::va_qf32_parallel_welford_no_moments.tcm", &qf32_va_parallel_welford_reduce_no_moments<FT>>,
    va_op<"q::layernorm_2d_bf16_va_reduce", &qf32_va_parallel_welford_reduce_sf<F, true>>,
    va_op<"q::layernorm_2d_bf16_va_reduce.tcm", &qf32_va_parallel_welford_reduce_sf<FT, true>>,
    va_op<"q::va_accumulate_qf32_depth", &qf32_va_depth_accumulate_and_mean<F>>,
    va_op<"q::va_accumulate_qf32_depth", &qf32_va_depth_accumulate_and_mean<FT>>);

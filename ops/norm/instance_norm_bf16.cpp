// Bfloat16 instance normalization (Welford statistics per batch and channel,
// then the normalize with an optional ReLU) and the inference batch
// normalization (a per-channel scale and bias, optional ReLU) over crouton
// blocks. An operand or table shorter than the walk reads, or an output
// whose geometry differs from the input's, is refused with status 7 and an
// error line, and nothing is written.
#include <algorithm>
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "ops/norm/fp16_layernorm_walks.h"

namespace {

constexpr char kLogFile[] = "instance_norm_bf16";
constexpr GraphStatus kRefused = 7;

using namespace trisk::ops_int;
namespace ln = trisk::fp16_ln;
using E = ln::bf16_elems;

using CE = BFloat16CroutonTensor;
using CT = BFloat16CroutonTensor_TCM;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;
using G = PlainBFloat16Tensor;
using GT = PlainBFloat16Tensor_TCM;

// The elements of a flat tensor that are both in its dims and its storage.
template <class T>
uint64_t available(T const& t) {
  if (const_cast<T&>(t).raw_data() == nullptr) return 0;
  return std::min<uint64_t>(count_of(dims_of(t)), t.total_storage_elements());
}

// The float32 words of a per-(batch, channel) operand at (b, 0, 0, c ...):
// lane l of channel group c, zero past the operand's depth.
template <class T>
struct per_channel {
  explicit per_channel(T const& t) : w(t), d(dims_of(t)) {}
  // Whether (b, 0, 0, c) for every b < B, c < D is in the operand.
  bool covers(unsigned B, unsigned D) const {
    return d[3] >= D && d[0] >= B && available(w.t_) >= uint64_t{B - 1} * d[1] * d[2] * d[3] + D;
  }
  uint64_t at(unsigned b, unsigned row, unsigned c) const { return (uint64_t{b} * d[1] * d[2] + row) * d[3] + c; }
  void load(unsigned b, unsigned row, unsigned c, float* v) const {
    uint32_t const* p = w.raw();
    for (unsigned l = 0; l < 32; ++l) v[l] = c + l < d[3] ? bits_float(p[at(b, row, c + l)]) : 0.0f;
  }
  ln::words<T> w;
  dims4 d;
};

template <class TC>
bool same_geometry(char const* who, ln::grid<TC> const& g, ln::grid<TC> const& go) {
  for (int i = 0; i < 4; ++i)
    if (g.dims[i] != go.dims[i]) {
      OPLOG_ERROR("%s: output dims %ux%ux%ux%u differ from the input's %ux%ux%ux%u", who, go.dims[0], go.dims[1],
                  go.dims[2], go.dims[3], g.dims[0], g.dims[1], g.dims[2], g.dims[3]);
      return false;
    }
  if (!g.covers(g.dims[0], g.dims[1], g.groups, g.chunks) || !go.covers(g.dims[0], g.dims[1], g.groups, g.chunks)) {
    OPLOG_ERROR("%s: a tensor's blocks do not cover its dims", who);
    return false;
  }
  return true;
}

// The moments record (row 0 mean, row 1 M2) of each batch and channel over
// the H x W positions, rows outer, columns inner, weight vector k for the
// k-th position.
template <class TS, class TC, class TW>
GraphStatus welford_algorithm_hw_crouton_impl(TS& stats, TC const& in, TW const& weights) {
  constexpr char who[] = "InstanceNorm.bf16.welford_algorithm";
  ln::grid<TC> g(in);
  const unsigned B = g.dims[0], H = g.dims[1], W = g.dims[2], D = g.dims[3];
  if (B == 0 || H == 0 || W == 0 || D == 0) return 0;
  if (!g.covers(B, H, g.groups, g.chunks)) {
    OPLOG_ERROR("%s: the input's blocks do not cover its dims", who);
    return kRefused;
  }
  per_channel<TS> st(stats);
  if (st.d[2] < 2 || !st.covers(B, D) || available(stats) < st.at(B - 1, 1, D)) {
    OPLOG_ERROR("%s: the record cannot hold %u batches of 2 rows of %u channels", who, B, D);
    return kRefused;
  }
  ln::words<TW> ww(weights);
  if (!ww.holds(32ull * H * W)) {
    OPLOG_ERROR("%s: the weights hold fewer than %u vectors", who, H * W);
    return kRefused;
  }
  uint32_t const* wt = ww.raw();
  uint32_t* out = st.w.raw_out();
  for (unsigned b = 0; b < B; ++b)
    for (unsigned j = 0; j < g.chunks; ++j) {
      float mean[32] = {}, m2[32] = {};
      uint64_t k = 0;
      auto visit = [&](float const* x) {
        float om[32];
        for (unsigned l = 0; l < 32; ++l) om[l] = bits_float(wt[32 * k + l]);
        for (unsigned l = 0; l < 32; ++l) welford::step(mean[l], m2[l], x[l], om[l]);
        ++k;
      };
      for (unsigned h = 0; h < H; ++h) {
        const unsigned rb = g.row_in_block(h);
        for (unsigned w = 0; w < W; w += 2) {
          uint16_t const* v = g.block(b, h, w / 4, j) + rb * 128 + ((w / 2) % 2) * 64;
          float x0[32], x1[32];
          ln::split_columns<E>(v, x0, x1);
          visit(x0);
          if (w + 1 < W) visit(x1);
        }
      }
      const unsigned c = 32 * j;
      for (unsigned l = 0; l < 32 && c + l < st.d[3]; ++l) {
        out[st.at(b, 0, c + l)] = float_bits(mean[l]);
        out[st.at(b, 1, c + l)] = float_bits(m2[l]);
      }
    }
  return 0;
}

// y = ((x gamma) - S0) S1 + beta over whole blocks (padding included), S0
// the mean times gamma, S1 the inverse deviation.
template <class TC, class TS, class TG, bool Relu>
GraphStatus bf16_instance_norm_crouton_impl(TC& out, TC const& in, TS const& rec, TG const& gamma, TG const& beta) {
  char const* who = Relu ? "InstanceNorm.bf16.relu" : "InstanceNorm.bf16";
  ln::grid<TC> g(in), go(out);
  const unsigned B = g.dims[0], H = g.dims[1], W = g.dims[2], D = g.dims[3];
  if (B == 0 || H == 0 || W == 0 || D == 0) return 0;
  if (!same_geometry(who, g, go)) return kRefused;
  per_channel<TS> st(rec);
  per_channel<TG> gm(gamma), bt(beta);
  if (st.d[2] < 2 || !st.covers(B, D) || available(rec) < st.at(B - 1, 1, D) || !gm.covers(B, D) ||
      !bt.covers(B, D)) {
    OPLOG_ERROR("%s: the record, gamma or beta holds fewer than %u batches of %u channels", who, B, D);
    return kRefused;
  }
  for (unsigned b = 0; b < B; ++b)
    for (unsigned j = 0; j < g.chunks; ++j) {
      float s0[32], s1[32], ga[32], be[32];
      st.load(b, 0, 32 * j, s0);
      st.load(b, 1, 32 * j, s1);
      gm.load(b, 0, 32 * j, ga);
      bt.load(b, 0, 32 * j, be);
      for (unsigned h = 0; h < H; ++h) {
        if (h != 0 && g.row_in_block(h) != 0) continue;
        for (unsigned gi = 0; gi < g.groups; ++gi) {
          uint16_t const* v = g.block(b, h, gi, j);
          uint16_t* o = go.block(b, h, gi, j);
          for (unsigned k = 0; k < 1024; ++k) {
            const unsigned l = (k % 64) / 2;
            float y = ((E::widen(v[k]) * ga[l]) - s0[l]) * s1[l] + be[l];
            if constexpr (Relu) y = y > 0.0f ? y : 0.0f;
            o[k] = E::narrow(y);
          }
        }
      }
    }
  return 0;
}

// y = x s + t over the valid rows of every block, s per channel and column
// parity (or one scalar), t per channel (or one scalar).
template <bool Scalar, class TS, class TB, bool Relu>
GraphStatus batch_norm_bf16(CT& out, CT const& in, TS const& scale, TB const& bias) {
  constexpr char who[] = "bf16_batchnorm";
  ln::grid<CT> g(in), go(out);
  const unsigned B = g.dims[0], H = g.dims[1], W = g.dims[2], D = g.dims[3];
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:150:bf16_batchnorm in.tile_strides: [%zu,%zu,%zu,%zu]\n", kLogFile,
                 size_t{g.HB} * g.WB * g.DB, size_t{g.WB} * g.DB, size_t{g.DB}, size_t{1});
  if (B == 0 || H == 0 || W == 0 || D == 0) return 0;
  if (!same_geometry(who, g, go)) return kRefused;
  const uint64_t ns = available(scale), nb = available(bias);
  if (Scalar ? (ns < 1 || nb < 1) : (ns < 2ull * D || nb < D)) {
    OPLOG_ERROR("%s: the scale or bias holds fewer values than %u channels need", who, Scalar ? 1 : D);
    return kRefused;
  }
  {
    auto const* p = reinterpret_cast<char const*>(g.tab);
    auto const* q = reinterpret_cast<char const*>(go.tab);
    const uint64_t n = uint64_t{g.HB} * g.WB * g.DB * sizeof(void*);
    for (uint64_t i = 0; i < n; i += 64) {
      __builtin_prefetch(p + i);
      __builtin_prefetch(q + i);
    }
  }
  uint16_t const* sc = static_cast<uint16_t const*>(const_cast<TS&>(scale).raw_data());
  uint32_t const* bi = static_cast<uint32_t const*>(const_cast<TB&>(bias).raw_data());
  for (unsigned j = 0; j < g.chunks; ++j) {
    float se[32], so[32], t[32];
    for (unsigned l = 0; l < 32; ++l) {
      const uint64_t c = 32ull * j + l;
      if constexpr (Scalar) {
        se[l] = so[l] = E::widen(sc[0]);
        t[l] = bits_float(bi[0]);
      } else {
        se[l] = c < D ? E::widen(sc[2 * c]) : 0.0f;
        so[l] = c < D ? E::widen(sc[2 * c + 1]) : 0.0f;
        t[l] = c < D ? bits_float(bi[c]) : 0.0f;
      }
    }
    // Mend: every batch is normalized, not only the first.
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h) {
        const unsigned rb = g.row_in_block(h), ro = go.row_in_block(h);
        for (unsigned gi = 0; gi < g.groups; ++gi) {
          uint16_t const* v = g.block(b, h, gi, j) + rb * 128;
          uint16_t* o = go.block(b, h, gi, j) + ro * 128;
          for (unsigned k = 0; k < 128; ++k) {
            const unsigned l = (k % 64) / 2;
            float y = E::widen(v[k]) * (k % 2 == 0 ? se[l] : so[l]) + t[l];
            if constexpr (Relu) y = y > 0.0f ? y : 0.0f;
            o[k] = E::narrow(y);
          }
        }
      }
  }
  return 0;
}

template <trisk::fixed_string Name, auto Fn>
using op4 = trisk::op<Name, Fn, 0x4>;
template <trisk::fixed_string Name, auto Fn>
using op_in = trisk::op<Name, Fn, 0x400004>;

}  // namespace

ZP_REGISTER_OPS(
    op4<"q::InstanceNorm.bf16.welford_algorithm", &welford_algorithm_hw_crouton_impl<F, CE, F>>,
    op4<"q::InstanceNorm.bf16.welford_algorithm.tcm", &welford_algorithm_hw_crouton_impl<FT, CT, FT>>,
    op_in<"q::InstanceNorm.bf16", &bf16_instance_norm_crouton_impl<CE, F, F, false>>,
    op_in<"q::InstanceNorm.bf16.tcm", &bf16_instance_norm_crouton_impl<CT, FT, FT, false>>,
    op_in<"q::InstanceNorm.bf16.relu", &bf16_instance_norm_crouton_impl<CE, F, F, true>>,
    op_in<"q::InstanceNorm.bf16.relu.tcm", &bf16_instance_norm_crouton_impl<CT, FT, FT, true>>,
    op4<"q::Batchnorm.bf16.tcm", &batch_norm_bf16<false, GT, FT, false>>,
    op4<"q::Batchnorm.bf16.relu.tcm", &batch_norm_bf16<false, GT, FT, true>>,
    op4<"q::Batchnorm.bf16.scalar.tcm", &batch_norm_bf16<true, G, F, false>>);

// Bfloat16 RMS normalization over crouton blocks: each position's channels
// scaled by gamma over the root mean square of the position's channels, four
// columns (one group of a block row) at a time. A gamma of fewer than D
// floats, a missing epsilon, or an output whose geometry differs from the
// input's is refused with status 7 and an error line, and nothing is written.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/signature_text.h"
#include "ops/norm/fp16_layernorm_walks.h"

namespace {

constexpr char kLogFile[] = "rmsnorm_bf16";
constexpr GraphStatus kRefused = 7;

using namespace trisk::ops_int;
namespace ln = trisk::fp16_ln;
using E = ln::bf16_elems;

using CE = BFloat16CroutonTensor;
using CT = BFloat16CroutonTensor_TCM;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;

template <class TC, class TG>
constexpr char const* rms_sig() {
  return joined_text<"int rmsnorm_bf16(OutTtype &, const InTtype &, const GammaTtype &, const Tensor &) [OutTtype = ",
                     twin_type_text<TC>, ", InTtype = ", twin_type_text<TC>, ", GammaTtype = ", twin_type_text<TG>,
                     "]">();
}

// The lanes summed by rotations of 1, 2, 4, 8 and 16 lanes: every lane ends
// with the total.
inline float lane_total(float (&v)[32]) {
  for (unsigned s = 1; s < 32; s <<= 1) {
    float w[32];
    for (unsigned i = 0; i < 32; ++i) w[i] = v[i] + v[(i + s) % 32];
    for (unsigned i = 0; i < 32; ++i) v[i] = w[i];
  }
  return v[0];
}

template <class TC, class TG>
GraphStatus rmsnorm_bf16(TC& out, TC const& in, TG const& gamma, Tensor const& eps_t) {
  ln::grid<TC> g(in), go(out);
  const unsigned B = g.dims[0], H = g.dims[1], W = g.dims[2], D = g.dims[3];
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:40:%s, dims=%zdx%zdx%zdx%zd\n", kLogFile, rms_sig<TC, TG>(), size_t{B}, size_t{H}, size_t{W},
                 size_t{D});
  if (B == 0 || H == 0 || W == 0 || D == 0) return 0;
  const unsigned G = g.groups, C = g.chunks;
  if (go.dims[0] != B || go.dims[1] != H || go.dims[2] != W || go.dims[3] != D) {
    OPLOG_ERROR("rmsnorm_bf16: output dims %ux%ux%ux%u differ from the input's %ux%ux%ux%u", go.dims[0], go.dims[1],
                go.dims[2], go.dims[3], B, H, W, D);
    return kRefused;
  }
  if (!g.covers(B, H, G, C) || !go.covers(B, H, G, C)) {
    OPLOG_ERROR("rmsnorm_bf16: a tensor's blocks do not cover its dims");
    return kRefused;
  }
  ln::words<TG> gw(gamma);
  if (!gw.holds(D)) {
    OPLOG_ERROR("rmsnorm_bf16: gamma holds fewer than %u floats", D);
    return kRefused;
  }
  float eps = 0.0f;
  if (!ln::first_value(eps_t, eps)) {
    OPLOG_ERROR("rmsnorm_bf16: epsilon holds no element");
    return kRefused;
  }
  // The block-table entries of one row of blocks, ahead of the walk.
  {
    auto const* p = reinterpret_cast<char const*>(g.tab);
    for (uint64_t i = 0; i < uint64_t{g.WB} * g.DB * sizeof(void*); i += 64) __builtin_prefetch(p + i);
  }
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:52:normalization_depths: %d\n", kLogFile, int(C));
  const float r = static_cast<float>(1.0 / static_cast<double>(D));
  const unsigned tail = D % 32;
  // The last block's gamma vector is read whole; past a gamma of D floats
  // its lanes (those of the padding channels) take 0, not the bytes behind it.
  std::vector<float> gl(32ull * C, 0.0f);
  {
    uint32_t const* gm = gw.raw();
    const uint64_t have = std::min<uint64_t>({gl.size(), count_of(dims_of(gamma)), gw.storage()});
    for (uint64_t i = 0; i < have; ++i) gl[i] = bits_float(gm[i]);
  }

  for (unsigned b = 0; b < B; ++b)
    for (unsigned gi = 0; gi < G; ++gi)
      for (unsigned h = 0; h < H; ++h) {
        const unsigned rb = g.row_in_block(h), ro = go.row_in_block(h);
        float acc[4][32] = {};
        for (unsigned j = 0; j < C; ++j) {
          uint16_t const* v = g.block(b, h, gi, j) + rb * 128;
          float x[4][32];
          ln::split_columns<E>(v, x[0], x[1]);
          ln::split_columns<E>(v + 64, x[2], x[3]);
          const unsigned valid = (j + 1 == C && tail != 0) ? tail : 32;
          for (unsigned c = 0; c < 4; ++c)
            for (unsigned l = 0; l < 32; ++l) {
              const float xl = l < valid ? x[c][l] : 0.0f;
              acc[c][l] = acc[c][l] + (xl * xl) * r;
            }
        }
        float y[4];
        for (unsigned c = 0; c < 4; ++c) {
          float v = lane_total(acc[c]) + eps;
          // Clamp: a negative sum (negative epsilon) counts as zero; zero
          // takes the small-value path and gives a finite factor.
          if (v < 0.0f) v = 0.0f;
          y[c] = welford::rsqrt_three_step(v);
        }
        for (unsigned j = 0; j < C; ++j) {
          uint16_t const* v = g.block(b, h, gi, j) + rb * 128;
          uint16_t* o = go.block(b, h, gi, j) + ro * 128;
          float const* g32 = gl.data() + 32 * j;
          for (unsigned c = 0; c < 4; ++c)
            for (unsigned l = 0; l < 32; ++l) {
              const unsigned at = ln::grid<TC>::at(0, c, l);
              o[at] = E::narrow((E::widen(v[at]) * g32[l]) * y[c]);
            }
        }
      }
  return 0;
}

template <trisk::fixed_string Name, auto Fn>
using rms_op = trisk::op<Name, Fn, 0x4>;

}  // namespace

ZP_REGISTER_OPS(rms_op<"q::rmsnorm_bf16", &rmsnorm_bf16<CE, F>>, rms_op<"q::rmsnorm_bf16.tcm", &rmsnorm_bf16<CT, FT>>);

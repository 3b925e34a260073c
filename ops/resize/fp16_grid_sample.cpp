// Float16 grid sampling of flat images: per output point the C channels of
// the input at a grid position, bilinear or nearest, with zeros, border or
// reflection padding. Points are taken 64 at a time per batch; the
// short-depth ops with every operand in VTCM fetch the corners with the
// vector gather, lanes spread over (point, channel).
#include "ops/resize/fp16_grid_sample.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/vector_gather.h"
#include "os_api.h"

using namespace trisk;
namespace fg = trisk::fp16_grid;
using ops_int::dims4;
using ops_int::dims_of;

namespace {

constexpr char kLogFile[] = "fp16_grid_sample";
constexpr GraphStatus kRefused = 2;

enum class Kind { bilinear, pairs, nearest };

struct Run {
  unsigned B, H, W, C, N;  // N points per batch
  bool align;
  int32_t mode;
  fg::Consts k;
  uint16_t* out;
  uint16_t const* in;
  uint16_t const* grid;
};

template <class T>
uint16_t* data_of(T const& t) {
  return static_cast<uint16_t*>(const_cast<T&>(t).raw_data());
}

// The operands of one execution, or the refusal. The output and input depths
// must agree and the grid hold the output's Ho x Wo (x, y) pairs per batch:
// otherwise the per-point stores and the input strides part ways and run
// past the output.
template <class TO, class TI, class TG>
GraphStatus setup(Run* r, TO& out, TI const& in, TG const& grid, Tensor const& align, Int32Tensor const& padding,
                  Int32Tensor const& consts, char const* name) {
  if (!fg::read_align(align, &r->align) || !fg::read_mode(padding, &r->mode)) {
    OPLOG_ERROR("%s: the align flag or the padding mode holds no element", name);
    return kRefused;
  }
  if (!fg::read_consts(consts, &r->k)) {
    OPLOG_ERROR("%s: sampling constants of %llu words, %u read", name,
                static_cast<unsigned long long>(ops_int::count_of(dims_of(consts))),
                fg::kConstVectors * fg::kWordsPerVector);
    return kRefused;
  }
  const dims4 o = dims_of(out), i = dims_of(in), g = dims_of(grid);
  r->B = o[0];
  r->H = i[1];
  r->W = i[2];
  r->C = o[3];
  r->N = g[1] * g[2];
  if (i[3] != o[3] || g[3] != 2 || uint64_t{o[1]} * o[2] != uint64_t{g[1]} * g[2] || i[0] < o[0] || g[0] < o[0]) {
    OPLOG_ERROR("%s: output %ux%ux%ux%u, input %ux%ux%ux%u and grid %ux%ux%ux%u do not agree", name, o[0], o[1], o[2],
                o[3], i[0], i[1], i[2], i[3], g[0], g[1], g[2], g[3]);
    return kRefused;
  }
  if (!ops_int::storage_covers_dims(out) || !ops_int::storage_covers_dims(in) || !ops_int::storage_covers_dims(grid)) {
    OPLOG_ERROR("%s: a tensor without its storage", name);
    return kRefused;
  }
  r->out = data_of(out);
  r->in = data_of(in);
  r->grid = data_of(grid);
  return 0;
}

void log_reflection() {
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":setting negative reflect coordinates to zero\n", kLogFile);
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":setting negative reflect coordinates to zero\n", kLogFile);
  }
}

alignas(128) constexpr uint16_t kZeroRow[64] = {};

// The points of one group: grid values and padded axes.
struct Group {
  unsigned n;
  uint16_t gx[fg::kGroup], gy[fg::kGroup];
  fg::Point p[fg::kGroup];
};

// Only the group's own pairs are read: a short last group would otherwise
// load past the grid's end.
void load_group(Group& g, Run const& r, uint16_t const* grid, unsigned n) {
  g.n = n;
  for (unsigned j = 0; j < n; ++j) {
    g.gx[j] = grid[2 * j];
    g.gy[j] = grid[2 * j + 1];
    g.p[j] = fg::point_of(g.gx[j], g.gy[j], r.k, r.align, r.mode, r.H, r.W);
  }
  if (r.mode == fg::kReflection) log_reflection();
}

// Point j of a group, bilinear, channels [c0, c0 + m).
void bilinear_point(uint16_t* dst, uint16_t const* plane, fg::Corners const& k, unsigned c0, unsigned m) {
  uint16_t const* v[4];
  for (unsigned j = 0; j < 4; ++j) v[j] = k.off[j] >= 0 ? plane + k.off[j] + c0 : kZeroRow;
  fg::blend_row(dst, v[0], v[1], v[2], v[3], m, k.fx, k.fy);
}

void bilinear_group(Run const& r, Group const& g, uint16_t const* plane, uint16_t* dst) {
  for (unsigned j = 0; j < g.n; ++j) {
    const fg::Corners k = fg::corners_of(g.p[j], r.H, r.W, r.C);
    for (unsigned c0 = 0; c0 < r.C; c0 += 64) bilinear_point(dst + uint64_t{j} * r.C + c0, plane, k, c0, std::min(64u, r.C - c0));
  }
}

// Two points per 64-lane vector (C <= 32): point i in lanes 0 to C-1, point
// i + 1 in lanes C to 2C-1, one store of both.
void pairs_group(Run const& r, Group const& g, uint16_t const* plane, uint16_t* dst) {
  uint16_t v[64];
  for (unsigned j = 0; j < g.n; j += 2) {
    const unsigned both = j + 1 < g.n ? 2 : 1;
    for (unsigned h = 0; h < both; ++h)
      bilinear_point(v + h * r.C, plane, fg::corners_of(g.p[j + h], r.H, r.W, r.C), 0, r.C);
    std::memcpy(dst + uint64_t{j} * r.C, v, 2u * both * r.C);
  }
}

int64_t nearest_offset(Run const& r, Group const& g, unsigned j) {
  const int32_t xn = fg::nearest_of(g.p[j].x, g.gx[j], false), yn = fg::nearest_of(g.p[j].y, g.gy[j], false);
  if (!fg::inside(xn, r.W) || !fg::inside(yn, r.H)) return -1;
  return int64_t{r.C} * xn + int64_t{r.C} * r.W * yn;
}

void nearest_group(Run const& r, Group const& g, uint16_t const* plane, uint16_t* dst) {
  for (unsigned j = 0; j < g.n; ++j) {
    const int64_t off = nearest_offset(r, g, j);
    uint16_t* o = dst + uint64_t{j} * r.C;
    if (off < 0)
      std::memset(o, 0, 2u * r.C);
    else
      std::memcpy(o, plane + off, 2u * r.C);
  }
}

// Gather staging: the vector that the gathers write. It is the output's
// first 128 bytes where the output holds them (the true first output vector
// is kept aside and written back at the end), else a vector of its own.
struct Staging {
  uint16_t* out;
  uint16_t* vec;
  bool in_output;
  uint16_t keep[64];
  alignas(128) uint16_t own[64];
  Staging(uint16_t* o, uint64_t total) : out(o) {
    in_output = total >= 64 && (reinterpret_cast<uintptr_t>(o) & 127) == 0;
    vec = in_output ? o : own;
    std::memset(keep, 0, sizeof keep);
  }
  // n results at output element pos.
  void store(uint64_t pos, uint16_t const* v, unsigned n) {
    std::memcpy(out + pos, v, 2u * n);
    if (in_output && pos < 64) std::memcpy(keep + pos, v, 2u * std::min<uint64_t>(n, 64 - pos));
  }
  void finish() {
    if (in_output) std::memcpy(out, keep, sizeof keep);
  }
  // The gathered lanes (0 where a lane is off) of the region at the byte offsets.
  void gather(uint16_t* lanes, uint16_t const* region, uint32_t bytes, uint32_t const* off, uint64_t mask) {
    std::memset(vec, 0, 128);
    if (bytes != 0 && mask != 0) vgather_h16(vec, region, bytes - 1, off, mask);
    std::memcpy(lanes, vec, 128);
  }
};

// The gather form of a group: sub-groups of q = 64 / C points, lane l of a
// sub-group holding channel l mod C of point l div C.
void gather_group(Run const& r, Group const& g, uint16_t const* plane, uint64_t base, bool nearest, Staging& st) {
  const unsigned C = r.C, q = 64 / C;
  const uint32_t bytes = static_cast<uint32_t>(uint64_t{2} * r.H * r.W * C);
  for (unsigned s = 0; s < g.n; s += q) {
    const unsigned k = std::min(q, g.n - s), lanes = k * C;
    uint32_t off[64] = {};
    uint16_t v[4][64], res[64];
    float fx[64], fy[64];
    if (nearest) {
      uint64_t mask = 0;
      for (unsigned l = 0; l < lanes; ++l) {
        const int64_t e = nearest_offset(r, g, s + l / C);
        if (e < 0) continue;
        off[l] = static_cast<uint32_t>(2 * e + 2 * (l % C));
        mask |= uint64_t{1} << l;
      }
      st.gather(res, plane, bytes, off, mask);
    } else {
      fg::Corners ks[64];
      for (unsigned j = 0; j < k; ++j) ks[j] = fg::corners_of(g.p[s + j], r.H, r.W, C);
      for (unsigned c = 0; c < 4; ++c) {
        uint64_t mask = 0;
        for (unsigned l = 0; l < lanes; ++l) {
          const int64_t e = ks[l / C].off[c];
          if (e < 0) continue;
          off[l] = static_cast<uint32_t>(2 * e + 2 * (l % C));
          mask |= uint64_t{1} << l;
        }
        st.gather(v[c], plane, bytes, off, mask);
      }
      for (unsigned l = 0; l < lanes; ++l) {
        fx[l] = ks[l / C].fx;
        fy[l] = ks[l / C].fy;
        res[l] = fg::blend(fg::half_value(v[0][l]), fg::half_value(v[1][l]), fg::half_value(v[2][l]),
                           fg::half_value(v[3][l]), fx[l], fy[l]);
      }
    }
    st.store(base + uint64_t{s} * C, res, lanes);
  }
}

// Every point stores exactly its C channels: full-vector stores of the last
// points of a full group would run past the output plane when the batch's
// last group is short, and past the output for the last batch.
template <class TO, class TI, class TG, Kind K, bool Gather>
GraphStatus sample(TO& out, TI const& in, TG const& grid, Tensor const& align, Int32Tensor const& padding,
                   Int32Tensor const& consts, char const* name) {
  Run r{};
  if (const GraphStatus s = setup(&r, out, in, grid, align, padding, consts, name); s != 0) return s;
  if (r.B == 0 || r.N == 0 || r.C == 0) return 0;
  const uint64_t plane = uint64_t{r.H} * r.W * r.C, oplane = uint64_t{r.N} * r.C;
  // Sub-groups need at least one whole point per vector.
  const bool gather = Gather && r.C <= 64;
  // Two points per vector need C <= 32; deeper images take the general body.
  const Kind kind = K == Kind::pairs && r.C > 32 ? Kind::bilinear : K;
  Staging st(r.out, r.B * oplane);
  for (unsigned b = 0; b < r.B; ++b) {
    uint16_t const* gb = r.grid + uint64_t{b} * r.N * 2;
    uint16_t const* ib = r.in + b * plane;
    for (unsigned p0 = 0; p0 < r.N; p0 += fg::kGroup) {
      Group g;
      load_group(g, r, gb + uint64_t{p0} * 2, std::min(fg::kGroup, r.N - p0));
      const uint64_t base = b * oplane + uint64_t{p0} * r.C;
      if (gather)
        gather_group(r, g, ib, base, kind == Kind::nearest, st);
      else if (kind == Kind::nearest)
        nearest_group(r, g, ib, r.out + base);
      else if (kind == Kind::pairs)
        pairs_group(r, g, ib, r.out + base);
      else
        bilinear_group(r, g, ib, r.out + base);
    }
  }
  if (gather) st.finish();
  return 0;
}

template <class A, class B, class C>
constexpr bool kAllTcm = std::is_same_v<A, PlainFloat16Tensor_TCM> && std::is_same_v<B, PlainFloat16Tensor_TCM> &&
                         std::is_same_v<C, PlainFloat16Tensor_TCM>;

}  // namespace

template <class TO, class TI, class TG>
GraphStatus gridsample_opt_impl_hf(TO& out, TI const& in, TG const& grid, Tensor const& align, Int32Tensor const&,
                                   Int32Tensor const& padding, Int32Tensor const&, Int32Tensor const& consts) {
  return sample<TO, TI, TG, Kind::bilinear, false>(out, in, grid, align, padding, consts, "GridSample");
}

template <class TO, class TI, class TG>
GraphStatus gridsample_shortd_hf_impl(TO& out, TI const& in, TG const& grid, Tensor const& align, Int32Tensor const&,
                                      Int32Tensor const& padding, Int32Tensor const&, Int32Tensor const& consts) {
  return sample<TO, TI, TG, Kind::bilinear, kAllTcm<TO, TI, TG>>(out, in, grid, align, padding, consts,
                                                                   "GridSample.shortD");
}

template <class TO, class TI, class TG>
GraphStatus gridsample_opt_impl_hf_d16to32(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                           Int32Tensor const&, Int32Tensor const& padding, Int32Tensor const&,
                                           Int32Tensor const& consts) {
  return sample<TO, TI, TG, Kind::pairs, false>(out, in, grid, align, padding, consts, "GridSample.d16to32");
}

template <class TO, class TI, class TG>
GraphStatus gridsample_nearest_idx_hf(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                      Int32Tensor const& padding, Int32Tensor const&, Int32Tensor const& consts) {
  return sample<TO, TI, TG, Kind::nearest, false>(out, in, grid, align, padding, consts, "GridSample.nearest");
}

template <class TO, class TI, class TG>
GraphStatus gridsample_shortd_nearest_hf(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                         Int32Tensor const& padding, Int32Tensor const&, Int32Tensor const& consts) {
  return sample<TO, TI, TG, Kind::nearest, kAllTcm<TO, TI, TG>>(out, in, grid, align, padding, consts,
                                                                  "GridSample.nearest.shortD");
}

namespace {
using fe = PlainFloat16Tensor;
using Fe = PlainFloat16Tensor_TCM;
}  // namespace

// The listed (out, in, grid) mixes of each op. A lost row names three
// placements that alternate (a repeated tag would have kept its text): of
// the ops with one lost row both alternating mixes are registered.
#define ZP_GS_FIVE(NAME, FN)                                                                               \
  trisk::op<NAME, &FN<fe, fe, fe>>, trisk::op<NAME, &FN<fe, Fe, fe>>, trisk::op<NAME, &FN<Fe, fe, Fe>>,   \
      trisk::op<NAME, &FN<fe, fe, Fe>>, trisk::op<NAME, &FN<Fe, Fe, fe>>, trisk::op<NAME, &FN<Fe, Fe, Fe>>
#define ZP_GS_FOUR(NAME, FN)                                                                               \
  trisk::op<NAME, &FN<fe, fe, fe>>, trisk::op<NAME, &FN<fe, Fe, fe>>, trisk::op<NAME, &FN<Fe, Fe, Fe>>,   \
      trisk::op<NAME, &FN<Fe, fe, Fe>>

ZP_REGISTER_OPS(ZP_GS_FIVE("q::GridSample.shortD", gridsample_shortd_hf_impl),
                ZP_GS_FOUR("q::GridSample", gridsample_opt_impl_hf),
                ZP_GS_FIVE("q::GridSample.d16to32", gridsample_opt_impl_hf_d16to32),
                ZP_GS_FIVE("q::GridSample.nearest.shortD", gridsample_shortd_nearest_hf),
                ZP_GS_FOUR("q::GridSample.nearest", gridsample_nearest_idx_hf));
#undef ZP_GS_FIVE
#undef ZP_GS_FOUR

// The forms the direct-call tests and the bench reach.
template GraphStatus gridsample_shortd_hf_impl<Fe, Fe, Fe>(Fe&, Fe const&, Fe const&, Tensor const&, Int32Tensor const&,
                                                           Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus gridsample_shortd_hf_impl<fe, fe, fe>(fe&, fe const&, fe const&, Tensor const&, Int32Tensor const&,
                                                           Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus gridsample_opt_impl_hf_d16to32<fe, fe, fe>(fe&, fe const&, fe const&, Tensor const&,
                                                                Int32Tensor const&, Int32Tensor const&,
                                                                Int32Tensor const&, Int32Tensor const&);
template GraphStatus gridsample_shortd_nearest_hf<Fe, Fe, Fe>(Fe&, Fe const&, Fe const&, Tensor const&,
                                                              Int32Tensor const&, Int32Tensor const&,
                                                              Int32Tensor const&);
template GraphStatus gridsample_nearest_idx_hf<fe, fe, fe>(fe&, fe const&, fe const&, Tensor const&, Int32Tensor const&,
                                                           Int32Tensor const&, Int32Tensor const&);
template GraphStatus gridsample_opt_impl_hf<fe, fe, fe>(fe&, fe const&, fe const&, Tensor const&, Int32Tensor const&,
                                                        Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);

// Float16 grid sampling of crouton images into a flat output: the
// coordinate and padding steps of the flat ops, pixels fetched 32 channels
// at a time straight from their blocks (channel c of a pixel every second
// halfword from its column's first one). The nearest ops' flag-1 instance
// decides ties on the binary32 fraction for padding modes other than zeros.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/resize/fp16_grid_sample.h"
#include "ops/common/value_tensor.h"
#include "os_api.h"

using namespace trisk;
namespace fg = trisk::fp16_grid;
using ops_int::dims4;
using ops_int::dims_of;

namespace {

constexpr char kLogFile[] = "fp16_grid_sample_crt";
constexpr GraphStatus kRefused = 2;

template <class TI>
struct Image {
  ops_int::CroutonGrid<TI> g;
  unsigned H, W, C;
  explicit Image(TI const& t) : g(t) {}
  // The n <= 32 channels 32k ... 32k + n - 1 of pixel (x, y) of image b. The
  // lanes are read one by one inside the block: a 128-byte load from the
  // last odd column of the block's last row would end one halfword past it.
  void fetch(uint16_t* dst, unsigned b, unsigned x, unsigned y, unsigned k, unsigned n) const {
    auto const* blk = static_cast<uint16_t const*>(*g.entry(b, y, x, 32 * k));
    const uint32_t e0 = 128 * (y % 8) + 64 * ((x / 2) % 2) + (x % 2);
    for (unsigned c = 0; c < n; ++c) dst[c] = blk[e0 + 2 * c];
  }
};

struct Run {
  unsigned B, N;
  bool align;
  int32_t mode;
  fg::Consts k;
  uint16_t* out;
  uint16_t const* grid;
};

template <class TO, class TI, class TG>
GraphStatus setup(Run* r, Image<TI>* im, TO& out, TI const& in, TG const& grid, Tensor const& align,
                  Int32Tensor const& padding, Int32Tensor const& consts, char const* name) {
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
  r->N = g[1] * g[2];
  im->H = i[1];
  im->W = i[2];
  im->C = o[3];
  // Output and input depths agree and the grid holds the output's points:
  // the stores follow the output depth, the fetches the input depth.
  if (i[3] != o[3] || g[3] != 2 || uint64_t{o[1]} * o[2] != uint64_t{g[1]} * g[2] || i[0] < o[0] || g[0] < o[0]) {
    OPLOG_ERROR("%s: output %ux%ux%ux%u, input %ux%ux%ux%u and grid %ux%ux%ux%u do not agree", name, o[0], o[1], o[2],
                o[3], i[0], i[1], i[2], i[3], g[0], g[1], g[2], g[3]);
    return kRefused;
  }
  // The block addressing takes the logical row, column and channel as they are.
  if (im->g.pad[1] != 0 || im->g.pad[2] != 0 || im->g.pad[3] != 0) {
    OPLOG_ERROR("%s: crouton input with leading padding %u, %u, %u", name, im->g.pad[1], im->g.pad[2], im->g.pad[3]);
    return kRefused;
  }
  if (!ops_int::storage_covers_dims(out) || !ops_int::storage_covers_dims(in) || !ops_int::storage_covers_dims(grid)) {
    OPLOG_ERROR("%s: a tensor without its storage", name);
    return kRefused;
  }
  r->out = static_cast<uint16_t*>(out.raw_data());
  r->grid = static_cast<uint16_t const*>(const_cast<TG&>(grid).raw_data());
  return 0;
}

void log_reflection() {
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":setting negative reflect coordinates to zero\n", kLogFile);
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":setting negative reflect coordinates to zero\n", kLogFile);
  }
}

constexpr uint16_t kZeros[32] = {};

// Every batch of the output, 64 points at a time; `point` writes one point's
// C values. Each batch samples its own image.
template <class F>
void walk(Run const& r, unsigned H, unsigned W, F&& point) {
  for (unsigned b = 0; b < r.B; ++b) {
    uint16_t const* gb = r.grid + uint64_t{b} * r.N * 2;
    for (unsigned p0 = 0; p0 < r.N; p0 += fg::kGroup) {
      const unsigned n = std::min(fg::kGroup, r.N - p0);
      for (unsigned j = 0; j < n; ++j) {
        const uint16_t gx = gb[2 * (p0 + j)], gy = gb[2 * (p0 + j) + 1];
        point(b, uint64_t{b} * r.N + p0 + j, gx, gy, fg::point_of(gx, gy, r.k, r.align, r.mode, H, W));
      }
      if (r.mode == fg::kReflection) log_reflection();
    }
  }
}

}  // namespace

template <class TO, class TI, class TG>
GraphStatus gridsample_d32align_hf_crt2flat_impl(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                                 Int32Tensor const& padding, Int32Tensor const&,
                                                 Int32Tensor const& consts) {
  Run r{};
  Image<TI> im(in);
  if (const GraphStatus s = setup(&r, &im, out, in, grid, align, padding, consts, "GridSample.d32align.hfcrt"); s != 0)
    return s;
  const unsigned C = im.C;
  if (r.B == 0 || r.N == 0 || C == 0) return 0;
  walk(r, im.H, im.W, [&](unsigned b, uint64_t idx, uint16_t, uint16_t, fg::Point const& p) {
    // Corners with the channel stride 1: the offsets only tell validity.
    const fg::Corners k = fg::corners_of(p, im.H, im.W, 1);
    const int32_t xs[2] = {p.x.i, sarn::saturate<int16_t>(int64_t{p.x.i} + 1)}, ys[2] = {p.y.i, sarn::saturate<int16_t>(int64_t{p.y.i} + 1)};
    uint16_t* o = r.out + idx * C;
    for (unsigned kk = 0; 32 * kk < C; ++kk) {
      const unsigned n = std::min(32u, C - 32 * kk);
      uint16_t v[4][32];
      uint16_t const* src[4];
      for (unsigned j = 0; j < 4; ++j) {
        if (k.off[j] < 0) {
          src[j] = kZeros;
          continue;
        }
        im.fetch(v[j], b, unsigned(xs[j & 1]), unsigned(ys[j >> 1]), kk, n);
        src[j] = v[j];
      }
      fg::blend_row(o + 32 * kk, src[0], src[1], src[2], src[3], n, k.fx, k.fy);
    }
  });
  return 0;
}

template <class TO, class TI, class TG, int Flag>
GraphStatus gridsample_nearest_hf_crt2flat_v(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                           Int32Tensor const& padding, Int32Tensor const&, Int32Tensor const& consts) {
  Run r{};
  Image<TI> im(in);
  if (const GraphStatus s = setup(&r, &im, out, in, grid, align, padding, consts, "GridSample.nearest.hfcrt"); s != 0)
    return s;
  const unsigned C = im.C;
  if (r.B == 0 || r.N == 0 || C == 0) return 0;
  const bool binary32_ties = Flag == 1 && r.mode != fg::kZeros;
  auto pick = [&](uint16_t gx, uint16_t gy, fg::Point const& p, int32_t* xn, int32_t* yn) {
    *xn = fg::nearest_of(p.x, gx, binary32_ties);
    *yn = fg::nearest_of(p.y, gy, binary32_ties);
    // Tested as unsigned comparisons.
    return uint32_t(*xn) < im.W && uint32_t(*yn) < im.H;
  };
  if (C == 64) {
    // Both blocks of a pixel joined into one 64-lane vector, one store per point.
    walk(r, im.H, im.W, [&](unsigned b, uint64_t idx, uint16_t gx, uint16_t gy, fg::Point const& p) {
      int32_t xn, yn;
      uint16_t v[64] = {};
      if (pick(gx, gy, p, &xn, &yn)) {
        im.fetch(v, b, unsigned(xn), unsigned(yn), 0, 32);
        im.fetch(v + 32, b, unsigned(xn), unsigned(yn), 1, 32);
      }
      std::memcpy(r.out + idx * 64, v, sizeof v);
    });
    return 0;
  }
  walk(r, im.H, im.W, [&](unsigned b, uint64_t idx, uint16_t gx, uint16_t gy, fg::Point const& p) {
    int32_t xn, yn;
    const bool ok = pick(gx, gy, p, &xn, &yn);
    uint16_t* o = r.out + idx * C;
    for (unsigned kk = 0; 32 * kk < C; ++kk) {
      const unsigned n = std::min(32u, C - 32 * kk);
      if (ok)
        im.fetch(o + 32 * kk, b, unsigned(xn), unsigned(yn), kk, n);
      else
        std::memset(o + 32 * kk, 0, 2u * n);
    }
  });
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TO, class TI, class TG, int Flag>
[[gnu::used]] GraphStatus gridsample_nearest_hf_crt2flat(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                           Int32Tensor const& padding, Int32Tensor const& a5,
                                           Int32Tensor const& consts) {
  return gridsample_nearest_hf_crt2flat_v<trisk::value_tensor_t<TO>, trisk::value_tensor_t<TI>,
                                          trisk::value_tensor_t<TG>, Flag>(out, in, grid, align, padding, a5, consts);
}

namespace {
using fe = PlainFloat16Tensor;
using Fe = PlainFloat16Tensor_TCM;
using ce = F16CroutonTensor;
using Ce = F16CroutonTensor_TCM;
}  // namespace

// Every (out, in, grid) mix of DDR and VTCM: the rows' tags are lost, each
// mix is a candidate.
#define ZP_GSC_MIXES(NAME, FN)                                                                                    \
  trisk::op<NAME, &FN<fe, ce, fe>>, trisk::op<NAME, &FN<fe, ce, Fe>>,               \
      trisk::op<NAME, &FN<fe, Ce, fe>>, trisk::op<NAME, &FN<fe, Ce, Fe>>,           \
      trisk::op<NAME, &FN<Fe, ce, fe>>, trisk::op<NAME, &FN<Fe, ce, Fe>>,           \
      trisk::op<NAME, &FN<Fe, Ce, fe>>, trisk::op<NAME, &FN<Fe, Ce, Fe>>
#define ZP_GSC_NEAREST_MIXES(NAME, IMPL, FLAG)                                                    \
  trisk::op_paired<NAME, IMPL, &gridsample_nearest_hf_crt2flat<fe, ce, fe, FLAG>, 0, FLAG>,       \
      trisk::op_paired<NAME, IMPL, &gridsample_nearest_hf_crt2flat<fe, ce, Fe, FLAG>, 0, FLAG>,   \
      trisk::op_paired<NAME, IMPL, &gridsample_nearest_hf_crt2flat<fe, Ce, fe, FLAG>, 0, FLAG>,   \
      trisk::op_paired<NAME, IMPL, &gridsample_nearest_hf_crt2flat<fe, Ce, Fe, FLAG>, 0, FLAG>,   \
      trisk::op_paired<NAME, IMPL, &gridsample_nearest_hf_crt2flat<Fe, ce, fe, FLAG>, 0, FLAG>,   \
      trisk::op_paired<NAME, IMPL, &gridsample_nearest_hf_crt2flat<Fe, ce, Fe, FLAG>, 0, FLAG>,   \
      trisk::op_paired<NAME, IMPL, &gridsample_nearest_hf_crt2flat<Fe, Ce, fe, FLAG>, 0, FLAG>,   \
      trisk::op_paired<NAME, IMPL, &gridsample_nearest_hf_crt2flat<Fe, Ce, Fe, FLAG>, 0, FLAG>

ZP_REGISTER_OPS(ZP_GSC_NEAREST_MIXES("q::GridSample.nearest.hfcrt", "GridSample.nearest.hfcrt", 0),
                ZP_GSC_NEAREST_MIXES("q::GridSample.nearest.hfcrt", "GridSample.nearest.hfcrt^010", 1),
                ZP_GSC_MIXES("q::GridSample.d32align.hfcrt", gridsample_d32align_hf_crt2flat_impl),
                ZP_GSC_MIXES("q::GridSample.fp16.largeact.d32align.hfcrt", gridsample_d32align_hf_crt2flat_impl));

// The forms the direct-call tests reach.
template GraphStatus gridsample_d32align_hf_crt2flat_impl<fe, ce, fe>(fe&, ce const&, fe const&, Tensor const&,
                                                                      Int32Tensor const&, Int32Tensor const&,
                                                                      Int32Tensor const&);
template GraphStatus gridsample_nearest_hf_crt2flat<fe, ce, fe, 0>(fe&, ce const&, fe const&, Tensor const&,
                                                                   Int32Tensor const&, Int32Tensor const&,
                                                                   Int32Tensor const&);
template GraphStatus gridsample_nearest_hf_crt2flat<fe, ce, fe, 1>(fe&, ce const&, fe const&, Tensor const&,
                                                                   Int32Tensor const&, Int32Tensor const&,
                                                                   Int32Tensor const&);

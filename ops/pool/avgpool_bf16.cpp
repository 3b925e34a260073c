// Bfloat16 average pooling with padding over croutons: four block kernels
// for the common geometries, the padded reference (shared with every other
// type) for the rest. The reference defines the result.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/bf16_elementwise.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/pool/avgpool.h"

namespace {

constexpr char kLogFile[] = "avgpool_bf16";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
using trisk::bf16_ew::narrow;
using trisk::bf16_ew::widen;

// Halfword of element (h, w, chunk lane 0 of depth chunk k) of a record whose
// first block holds its element (0, 0, 0): the 32 lanes follow two apart.
inline uint16_t* lanes_at(CroutonBatchDesc const& d, uint32_t h, uint32_t w, uint32_t k) {
  void** table = reinterpret_cast<void**>(static_cast<uintptr_t>(d.blocks));
  auto* blk = static_cast<uint16_t*>(table[(h / 8) * d.row_blocks + (w / 4) * d.depth_blocks + k]);
  return blk + (h % 8) * 128 + ((w % 4) / 2) * 64 + (w % 2);
}

inline void store_lanes(CroutonBatchDesc const& o, uint32_t y, uint32_t x, uint32_t k, float const* v) {
  uint16_t* q = lanes_at(o, y, x, k);
  const uint32_t n = std::min(32u, o.depth - 32 * k);
  for (uint32_t l = 0; l < n; ++l) q[2 * l] = narrow(std::bit_cast<uint32_t>(v[l]));
}

inline void add_lanes(float* acc, uint16_t const* p) {
  for (uint32_t l = 0; l < 32; ++l) acc[l] += widen(p[2 * l]);
}

inline float area_scale(uint32_t wh, uint32_t ww) { return static_cast<float>(1.0 / (double(wh) * double(ww))); }

inline uint32_t chunks_of(CroutonBatchDesc const& o) { return (o.depth + 31) / 32; }

// The single output position: even and odd columns summed apart, then
// together, times 1 / area.
void avgpool_bf_global(CroutonBatchDesc const& o, CroutonBatchDesc const& in, uint32_t wh, uint32_t ww) {
  const float s = area_scale(wh, ww);
  for (uint32_t k = 0; k < chunks_of(o); ++k) {
    float even[32] = {}, odd[32] = {}, v[32];
    for (uint32_t i = 0; i < wh; ++i)
      for (uint32_t j = 0; j < ww; ++j) add_lanes(j % 2 ? odd : even, lanes_at(in, i, j, k));
    for (uint32_t l = 0; l < 32; ++l) v[l] = (even[l] + odd[l]) * s;
    store_lanes(o, 0, 0, k, v);
  }
}

// Each element times 0.25, then (r0c0 + r1c0) + (r0c1 + r1c1).
void avgpool_bf_2x2s2(CroutonBatchDesc const& o, CroutonBatchDesc const& in) {
  for (uint32_t k = 0; k < chunks_of(o); ++k)
    for (uint32_t y = 0; y < o.height; ++y)
      for (uint32_t x = 0; x < o.width; ++x) {
        uint16_t const* a = lanes_at(in, 2 * y, 2 * x, k);
        uint16_t const* b = lanes_at(in, 2 * y + 1, 2 * x, k);
        uint16_t const* c = lanes_at(in, 2 * y, 2 * x + 1, k);
        uint16_t const* d = lanes_at(in, 2 * y + 1, 2 * x + 1, k);
        float v[32];
        for (uint32_t l = 0; l < 32; ++l)
          v[l] = (widen(a[2 * l]) * 0.25f + widen(b[2 * l]) * 0.25f) +
                 (widen(c[2 * l]) * 0.25f + widen(d[2 * l]) * 0.25f);
        store_lanes(o, y, x, k, v);
      }
}

// Window sums row by row from (y sh, x sw), times 1 / area.
void avgpool_bf_strided(CroutonBatchDesc const& o, CroutonBatchDesc const& in, uint32_t wh, uint32_t ww, uint32_t sh,
                        uint32_t sw) {
  const float s = area_scale(wh, ww);
  for (uint32_t k = 0; k < chunks_of(o); ++k)
    for (uint32_t y = 0; y < o.height; ++y)
      for (uint32_t x = 0; x < o.width; ++x) {
        float acc[32] = {};
        for (uint32_t i = 0; i < wh; ++i)
          for (uint32_t j = 0; j < ww; ++j) add_lanes(acc, lanes_at(in, y * sh + i, x * sw + j, k));
        for (uint32_t l = 0; l < 32; ++l) acc[l] *= s;
        store_lanes(o, y, x, k, acc);
      }
}

void avgpool_bf_strided8(CroutonBatchDesc const& o, CroutonBatchDesc const& in, uint32_t wh, uint32_t ww) {
  avgpool_bf_strided(o, in, wh, ww, 8, 8);
}

enum class Path { global, s2_2x2, strided8, strided4, strided1, reference };

char const* path_name(Path p) {
  switch (p) {
    case Path::global: return "global";
    case Path::s2_2x2: return "2x2 stride 2";
    case Path::strided8: return "stride 8";
    case Path::strided4: return "stride 4";
    case Path::strided1: return "stride 1";
    default: return "reference";
  }
}

template <class T>
void prefetch_table(T const& t) {
  trisk::ops_int::prefetch_entries(const_cast<void**>(t.blocktab_ptr()), t.blocktab_len());
}

}  // namespace

template <class T>
int avgpool_bf16_pad_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                          TensorShape<4> const& before_pad, TensorShape<4> const& start_offset,
                          TensorShape<4> const& total_size) {
  // A stride of 0 (or a window beyond the region) is refused before any
  // division by it.
  trisk::avgpool_detail::PadGeometry g;
  if (!trisk::avgpool_detail::fp16_pad_geometry(kLogFile, window, stride, total_size, g)) return 7;
  const dims4 e = dims_of(in), o = {g.out[0], g.out[1], g.out[2], g.out[3]};
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11,
                 "%s:" ZP_OPLOG_STR(__LINE__) ":avgpool bf16 pad execute... dims=%zdx%zdx%zdx%zd "
                 "before_pad=%zdx%zdx%zdx%zd start_offset=%zdx%zdx%zdx%zd "
                 "total_input_size=%zdx%zdx%zdx%zd out=%zdx%zdx%zdx%zd\n",
                 kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), zd(before_pad.dim(0)), zd(before_pad.dim(1)),
                 zd(before_pad.dim(2)), zd(before_pad.dim(3)), zd(start_offset.dim(0)), zd(start_offset.dim(1)),
                 zd(start_offset.dim(2)), zd(start_offset.dim(3)), zd(total_size.dim(0)), zd(total_size.dim(1)),
                 zd(total_size.dim(2)), zd(total_size.dim(3)), zd(o[0]), zd(o[1]), zd(o[2]), zd(o[3]));
  }
  if (!trisk::ops_int::covers(dims_of(out), o) || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("avgpool bf16 pad: output %ux%ux%ux%u cannot hold %ux%ux%ux%u or a tensor lacks its storage",
                dims_of(out)[0], dims_of(out)[1], dims_of(out)[2], dims_of(out)[3], o[0], o[1], o[2], o[3]);
    return 7;
  }
  const uint32_t wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2);
  const bool no_pads =
      before_pad.dim(0) == 0 && before_pad.dim(1) == 0 && before_pad.dim(2) == 0 && before_pad.dim(3) == 0;
  Path p = Path::reference;
  if (o[1] == 1 && o[2] == 1) p = Path::global;
  else if (sh == 2 && wh == 2 && ww == 2) p = sw == 2 ? Path::s2_2x2 : Path::reference;
  else if (sh == 8 && sw == 8 && no_pads) p = Path::strided8;
  else if (sh == 4) p = sw == 4 && no_pads ? Path::strided4 : Path::reference;
  else if (sh == 1 && sw == 1 && no_pads) p = Path::strided1;

  // The kernels read the window from the input record (block row
  // max(start - before_pad, 0) / 8, column 0, the depth chunk of the start)
  // without testing it against the input. They serve where that record
  // starts at the windows' origin, an origin that before_pad puts before the
  // input taken from the input's first row, column or channel (so the global
  // and 2x2 kernels, chosen whatever before_pad says, read the whole window
  // from there and the global one divides by its area), and every window
  // lies inside the input. Elsewhere the reference, which clips windows at
  // the edges: the record's rows or channels are not the origin's, or the
  // windows reach past the input, whose stored padding holds nothing defined.
  const int64_t r0 = std::max<int64_t>(int64_t{start_offset.dim(1)} - before_pad.dim(1), 0);
  const int64_t c0 = std::max<int64_t>(int64_t{start_offset.dim(2)} - before_pad.dim(2), 0);
  const int64_t d0 = std::max<int64_t>(int64_t{start_offset.dim(3)} - before_pad.dim(3), 0);
  const uint32_t chunk0 = start_offset.dim(3) / 32;
  if (p != Path::reference) {
    const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
    const bool fits = gi.starts_at_block_origin() && go.starts_at_block_origin() && r0 % 8 == 0 && c0 == 0 &&
                      d0 == int64_t{chunk0} * 32 && (stride.dim(3) == 1 || o[3] <= 1) &&
                      uint64_t{chunk0} * 32 + o[3] <= e[3] && uint64_t{start_offset.dim(0)} + o[0] <= e[0] &&
                      o[1] > 0 && o[2] > 0 && r0 + int64_t{o[1] - 1} * sh + wh <= int64_t{e[1]} &&
                      int64_t{o[2] - 1} * sw + ww <= int64_t{e[2]};
    if (!fits) p = Path::reference;
  }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":avgpool bf16 pad kernel: %s\n", kLogFile, path_name(p));
  if (p == Path::reference) {
    if (zeltodsp_log_level() > 0)
      zeltodsp_log(1,
                   "%s:" ZP_OPLOG_STR(__LINE__) ":WARNING:Avgpool bf16 pad execute reference code! in = "
                   "%zdx%zdx%zdx%zd window = %zdx%zd stride = %zdx%zd\n",
                   kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), zd(wh), zd(ww), zd(sh), zd(sw));
    return avgpool_pad_ref_base(out, in, window, stride, before_pad, start_offset, total_size);
  }
  prefetch_table(in);
  prefetch_table(out);
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  const uint32_t skip = static_cast<uint32_t>(r0 / 8);
  for (uint32_t b = 0; b < o[0]; ++b) {
    const CroutonBatchDesc od = go.desc(b, o[2], o[1], o[3]);
    CroutonBatchDesc id = gi.desc(b + start_offset.dim(0), e[2], e[1] - 8 * skip, e[3]);
    id.blocks += sizeof(void*) * (skip * gi.row_blocks + chunk0);
    switch (p) {
      case Path::global: avgpool_bf_global(od, id, wh, ww); break;
      case Path::s2_2x2: avgpool_bf_2x2s2(od, id); break;
      case Path::strided8: avgpool_bf_strided8(od, id, wh, ww); break;
      case Path::strided4: avgpool_bf_strided(od, id, wh, ww, 4, 4); break;
      default: avgpool_bf_strided(od, id, wh, ww, 1, 1); break;
    }
  }
  return 0;
}

namespace {
using CG = BFloat16CroutonTensor;
using CGT = BFloat16CroutonTensor_TCM;
}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::AvgPool_with_pad", &avgpool_bf16_pad_impl<CG>, 0x4>,
                trisk::op<"q::AvgPool_with_pad.tcm", &avgpool_bf16_pad_impl<CGT>, 0x4>);

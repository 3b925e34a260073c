// Bfloat16 valid max pooling over croutons. Every path walks a window in
// row order with the same rule (the candidate unless the running maximum is
// greater), so ordered values give one result whichever path runs.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/pool/crouton_lanes.h"

namespace {

constexpr char kLogFile[] = "maxpool_bf16";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

inline float bval(uint16_t h) { return std::bit_cast<float>(uint32_t{h} << 16); }
// m > c keeps m; equal or unordered lets the later value through.
inline uint16_t keep(uint16_t m, uint16_t c) { return bval(m) > bval(c) ? m : c; }

constexpr uint16_t kMinusInf = 0xFF80;

using trisk::pool_lanes::Lanes;

enum class Path { s2_3x3, s2_2x2, s1, s2_twopass, general };

char const* path_name(Path p) {
  switch (p) {
    case Path::s2_3x3: return "3x3 stride 2";
    case Path::s2_2x2: return "2x2 stride 2";
    case Path::s1: return "stride 1";
    case Path::s2_twopass: return "stride 2";
    default: return "general";
  }
}

inline void keep_lanes(uint16_t* m, uint16_t const* p) {
  for (unsigned l = 0; l < 32; ++l) m[l] = keep(m[l], p[2 * l]);
}

template <class T>
void pool_general(T& out, T const& in, dims4 const& o, unsigned wh, unsigned ww, unsigned sh, unsigned sw) {
  trisk::pool_lanes::window_max_general<BFloat16>(out, in, o, wh, ww, sh, sw, kMinusInf,
                                                  [](uint16_t m, uint16_t c) { return keep(m, c); });
}

// Whole chunks of 32 channels per window position (the block-mapped shapes).
template <class T>
void pool_lanes(T& out, T const& in, dims4 const& o, unsigned wh, unsigned ww, unsigned sh, unsigned sw) {
  trisk::pool_lanes::window_max_lanes(out, in, o, wh, ww, sh, sw, kMinusInf,
                                      [](uint16_t* m, uint16_t const* p) { keep_lanes(m, p); });
}

// Vertical maxima over the window rows per input column first (each input
// vector loaded once per window row), then horizontal maxima of the staged
// columns. For ordered values the result is the last greatest in row order,
// the general walk's.
template <class T>
void pool_vertical_first(T& out, T const& in, dims4 const& o, unsigned wh, unsigned ww, unsigned sh, unsigned sw) {
  Lanes<T> li(in), lo(out);
  const unsigned chunks = (o[3] + 31) / 32;
  const unsigned cols = o[2] == 0 ? 0 : (o[2] - 1) * sw + ww;
  std::vector<uint16_t> vm(size_t{cols} * 32);
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned k = 0; k < chunks; ++k) {
      const unsigned n = std::min(32u, o[3] - 32 * k);
      for (unsigned y = 0; y < o[1]; ++y) {
        for (unsigned x = 0; x < cols; ++x) {
          uint16_t* m = &vm[size_t{x} * 32];
          std::fill(m, m + 32, kMinusInf);
          for (unsigned i = 0; i < wh; ++i) keep_lanes(m, li.at(b, y * sh + i, x, k));
        }
        for (unsigned x = 0; x < o[2]; ++x) {
          uint16_t m[32];
          std::fill(m, m + 32, kMinusInf);
          for (unsigned j = 0; j < ww; ++j) {
            uint16_t const* v = &vm[size_t{x * sw + j} * 32];
            for (unsigned l = 0; l < 32; ++l) m[l] = keep(m[l], v[l]);
          }
          uint16_t* q = lo.at(b, y, x, k);
          for (unsigned l = 0; l < n; ++l) q[2 * l] = m[l];
        }
      }
    }
}

}  // namespace

template <class T>
int bf16_maxpool_opt(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride) {
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  trisk::ops_int::prefetch_entries(gi.table, gi.per_batch);
  trisk::ops_int::prefetch_entries(go.table, go.per_batch);
  const dims4 e = dims_of(in);
  const int64_t wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2);
  // A zero stride divides by zero and a window past the input reads past it.
  if (sh <= 0 || sw <= 0 || wh <= 0 || ww <= 0 || wh > int64_t{e[1]} || ww > int64_t{e[2]}) {
    OPLOG_ERROR("maxpool bf16: window %lldx%lld stride %lldx%lld does not fit the input %ux%u",
                static_cast<long long>(wh), static_cast<long long>(ww), static_cast<long long>(sh),
                static_cast<long long>(sw), e[1], e[2]);
    return 7;
  }
  // Every batch is pooled, not the first alone.
  const dims4 o = {e[0], static_cast<unsigned>((e[1] - wh) / sh + 1), static_cast<unsigned>((e[2] - ww) / sw + 1),
                   e[3]};
  if (!trisk::ops_int::covers(dims_of(out), o) || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("maxpool bf16: output %ux%ux%ux%u cannot hold %ux%ux%ux%u or a tensor lacks its storage",
                dims_of(out)[0], dims_of(out)[1], dims_of(out)[2], dims_of(out)[3], o[0], o[1], o[2], o[3]);
    return 7;
  }
  const Lanes<T> li(in), lo(out);
  const bool lanes = li.depth_aligned() && lo.depth_aligned();
  const bool at_origin = gi.starts_at_block_origin();
  Path p = Path::general;
  if (lanes && at_origin && wh == 3 && ww == 3 && sh == 2 && sw == 2) p = Path::s2_3x3;
  else if (lanes && at_origin && wh == 2 && ww == 2 && sh == 2 && sw == 2) p = Path::s2_2x2;
  else if (lanes && sh == 1 && sw == 1 && ww <= 31) p = Path::s1;
  else if (lanes && sh == 2 && sw == 2 && ww <= 9) p = Path::s2_twopass;
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":maxpool bf16 path: %s\n", kLogFile, path_name(p));
  const unsigned uwh = unsigned(wh), uww = unsigned(ww), ush = unsigned(sh), usw = unsigned(sw);
  switch (p) {
    case Path::s2_3x3:
    case Path::s2_2x2: pool_lanes(out, in, o, uwh, uww, ush, usw); break;
    case Path::s1:
    case Path::s2_twopass: pool_vertical_first(out, in, o, uwh, uww, ush, usw); break;
    default: pool_general(out, in, o, uwh, uww, ush, usw); break;
  }
  return 0;
}

namespace {
using CG = BFloat16CroutonTensor;
using CT = BFloat16CroutonTensor_TCM;
}  // namespace

template int bf16_maxpool_opt<CG>(CG&, CG const&, TensorShape<4> const&, TensorShape<4> const&);

ZP_REGISTER_OPS(trisk::op<"q::MaxPool_valid.bf16", &bf16_maxpool_opt<CG>, 0x4>,
                trisk::op<"q::MaxPool_valid.bf16.tcm", &bf16_maxpool_opt<CT>, 0x4>);

// Float16 fused deformable attention: per query, P bilinear samples of a
// float16 value map (zeros outside), each weighted by its attention weight,
// reduced to D channels by sum, mean, maximum or minimum. Per batch the
// locations and weights are scattered into query-major order in the
// scratch, the corner offsets and weights are prepared for every point, and
// each query reads one 64-lane row per corner pair (pixel x0 in the first D
// lanes, x0 + 1 in the next D).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/sarn_conventions.h"
#include "kernels/include/vector_scatter.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_lanes.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/resize/fp16_grid_sample.h"

using namespace trisk;
using ops_int::dims4;
using ops_int::dims_of;

namespace {

constexpr char kLogFile[] = "fp16_deform_attn";
constexpr GraphStatus kRefused = 2;
constexpr unsigned kMaxDepth = 32;  // one 64-lane row holds two pixels
constexpr uint32_t kEmptyQuery = 0x80000000u;

enum Mode { kSum = 0, kMean = 1, kMax = 2, kMin = 3 };

float half_value(uint16_t h) { return ops_int::fp16::value(h); }

// The prepared corners of one point.
struct Prep {
  int32_t upper, lower;  // element offsets of the two rows (0x80000000: an empty query)
  float w[4];            // TL, TR, BL, BR
};

struct Map {
  unsigned H, W, D;
  float scale_x, scale_y;
  bool align;
};

bool inside(int64_t v, unsigned s) { return v >= 0 && v < int64_t{s}; }

// Floor from the binary32 value; NaN and far values have no corner inside.
int32_t floor16(float v) {
  if (!(v > -65536.0f && v < 65536.0f)) return v > 0 ? 32767 : -32768;
  return sarn::saturate<int16_t>(static_cast<int64_t>(std::floor(v)));
}

Prep prepare(Map const& m, uint16_t gx, uint16_t gy, uint16_t a) {
  float ix = m.scale_x * half_value(gx);
  ix = ix + m.scale_x;
  float iy = m.scale_y * half_value(gy);
  iy = iy + m.scale_y;
  if (!m.align) {
    ix = ix - 0.5f;
    iy = iy - 0.5f;
  }
  const int32_t x0 = floor16(ix), y0 = floor16(iy);
  // The fraction of a coordinate without a corner inside is never used.
  const float fx = std::isfinite(ix) ? ix - float(x0) : 0.0f, fy = std::isfinite(iy) ? iy - float(y0) : 0.0f;
  const int32_t x1 = sarn::saturate<int16_t>(int64_t{x0} + 1), y1 = sarn::saturate<int16_t>(int64_t{y0} + 1);
  const float av = half_value(a);
  const float gxw = 1.0f - fx, gyw = 1.0f - fy;
  const bool vx0 = inside(x0, m.W), vx1 = inside(x1, m.W), vy0 = inside(y0, m.H), vy1 = inside(y1, m.H);
  Prep p{};
  p.w[0] = (gyw * gxw) * (vx0 && vy0 ? av : 0.0f);
  p.w[1] = (gyw * fx) * (vx1 && vy0 ? av : 0.0f);
  p.w[2] = (fy * gxw) * (vx0 && vy1 ? av : 0.0f);
  p.w[3] = (fy * fx) * (vx1 && vy1 ? av : 0.0f);
  const int64_t D = m.D, row = int64_t{m.D} * m.W, last = (int64_t{m.H} * m.W - 1) * D;
  int64_t up = D * x0 + row * y0, lo = up + row;
  // A row whose first pixel is x0 = -1 of row 0 starts at -D: the load at 0
  // holds x0 + 1 in its first lanes, so that corner's weight moves there.
  if (x0 == -1 && y0 == 0) {
    p.w[0] = p.w[1];
    p.w[1] = 0.0f;
  }
  if (x0 == -1 && y0 == -1) {
    p.w[2] = p.w[3];
    p.w[3] = 0.0f;
  }
  if (up < 0 || up > last) up = 0;
  if (lo < 0 || lo > last) lo = 0;
  p.upper = static_cast<int32_t>(up);
  p.lower = static_cast<int32_t>(lo);
  return p;
}

bool any_corner(Map const& m, uint16_t gx, uint16_t gy) {
  float ix = m.scale_x * half_value(gx);
  ix = ix + m.scale_x;
  float iy = m.scale_y * half_value(gy);
  iy = iy + m.scale_y;
  if (!m.align) {
    ix = ix - 0.5f;
    iy = iy - 0.5f;
  }
  const int32_t x0 = floor16(ix), y0 = floor16(iy);
  return (inside(x0, m.W) || inside(int64_t{x0} + 1, m.W)) && (inside(y0, m.H) || inside(int64_t{y0} + 1, m.H));
}

template <int M>
void reduce_query(float* acc, Prep const* pts, unsigned P, uint16_t const* plane, uint64_t plane_n, unsigned D) {
  float r[kMaxDepth];
  for (unsigned c = 0; c < D; ++c)
    r[c] = M == kMax ? -std::numeric_limits<float>::infinity()
                     : M == kMin ? std::numeric_limits<float>::infinity() : 0.0f;
  uint16_t up[2 * kMaxDepth], lo[2 * kMaxDepth];
  // The two pixels of a row; a row at the plane's last pixel reads zeros
  // past the plane (the load would run D values beyond it).
  auto load = [&](uint16_t* dst, uint32_t off) {
    const uint64_t n = std::min<uint64_t>(2 * D, plane_n - off);
    if (n != 0) std::memcpy(dst, plane + off, 2 * n);  // an empty map has no plane to read
    std::fill(dst + n, dst + 2 * D, uint16_t{0});
  };
  for (unsigned p = 0; p < P; ++p) {
    Prep const& q = pts[p];
    load(up, uint32_t(q.upper));
    load(lo, uint32_t(q.lower));
    for (unsigned c = 0; c < D; ++c) {
      float s = ops_int::fp16_lanes::widen(up[c]) * q.w[0];
      s = s + ops_int::fp16_lanes::widen(up[D + c]) * q.w[1];
      s = s + ops_int::fp16_lanes::widen(lo[c]) * q.w[2];
      s = s + ops_int::fp16_lanes::widen(lo[D + c]) * q.w[3];
      if constexpr (M == kMax)
        r[c] = s > r[c] ? s : r[c];
      else if constexpr (M == kMin)
        r[c] = s < r[c] ? s : r[c];
      else
        r[c] = r[c] + s;
    }
  }
  std::memcpy(acc, r, sizeof(float) * D);
}

}  // namespace

template <int M>
GraphStatus fused_deform_attn_ci_impl_fp16(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor_TCM& scratch,
                                           PlainFloat16Tensor_TCM const& value,
                                           PlainFloat16Tensor_TCM const& locations,
                                           PlainFloat16Tensor_TCM const& weights, Tensor const& align) {
  Map m{};
  float flag = 0.0f;
  if (!ops_int::scalar_value(align, &flag)) {
    OPLOG_ERROR("fused_deform_attn.fp16: the align flag holds no element");
    return kRefused;
  }
  m.align = flag != 0.0f;
  const dims4 dv = dims_of(value), dw = dims_of(weights), dq = dims_of(out), dl = dims_of(locations);
  const unsigned B = dv[0], P = dw[1], Q = dw[2];
  m.H = dv[1];
  m.W = dv[2];
  m.D = dv[3];
  if (m.D > kMaxDepth) {
    OPLOG_ERROR("fused_deform_attn.fp16: value depth %u past the %u channels of a row", m.D, kMaxDepth);
    return kRefused;
  }
  if (dq[0] < B || uint64_t{dq[1]} * dq[2] != Q || dq[3] != m.D || dw[0] < B || dw[3] != 1 || dl[0] < B ||
      dl[1] != P || dl[2] != Q || dl[3] != 2 || !ops_int::storage_covers_dims(out) ||
      !ops_int::storage_covers_dims(value) || !ops_int::storage_covers_dims(weights) ||
      !ops_int::storage_covers_dims(locations)) {
    OPLOG_ERROR("fused_deform_attn.fp16: output %ux%ux%ux%u, value %ux%ux%ux%u, locations %ux%ux%ux%u, weights "
                "%ux%ux%ux%u do not fit",
                dq[0], dq[1], dq[2], dq[3], dv[0], dv[1], dv[2], dv[3], dl[0], dl[1], dl[2], dl[3], dw[0], dw[1],
                dw[2], dw[3]);
    return kRefused;
  }
  const uint64_t NP = uint64_t{P} * Q;
  if (B == 0 || NP == 0 || m.D == 0) return 0;
  if (scratch.total_storage_bytes() < 6 * NP || !ops_int::storage_covers_dims(scratch) ||
      scratch.raw_data() == nullptr) {
    OPLOG_ERROR("fused_deform_attn.fp16: scratch of %u bytes, the transposed points take %llu",
                unsigned(scratch.total_storage_bytes()), static_cast<unsigned long long>(6 * NP));
    return kRefused;
  }
  if (uint64_t{m.H} * m.W * m.D > INT32_MAX) {
    OPLOG_ERROR("fused_deform_attn.fp16: value plane of %ux%ux%u elements", m.H, m.W, m.D);
    return kRefused;
  }
  // The scales are rounded to float16 before use.
  m.scale_x = static_cast<float>(Float16(m.align ? (float(m.W) - 1.0f) / 2.0f : float(m.W) / 2.0f));
  m.scale_y = static_cast<float>(Float16(m.align ? (float(m.H) - 1.0f) / 2.0f : float(m.H) / 2.0f));
  auto const* vals = static_cast<uint16_t const*>(const_cast<PlainFloat16Tensor_TCM&>(value).raw_data());
  auto const* locs = static_cast<uint32_t const*>(const_cast<PlainFloat16Tensor_TCM&>(locations).raw_data());
  auto const* wts = static_cast<uint16_t const*>(const_cast<PlainFloat16Tensor_TCM&>(weights).raw_data());
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  auto* sc = static_cast<uint8_t*>(scratch.raw_data());
  const uint32_t pair_bytes = static_cast<uint32_t>(4 * NP), weight_bytes = static_cast<uint32_t>(2 * NP);
  const bool fast = m.D == 32 && (P == 4 || P == 8);
  const uint64_t plane_n = uint64_t{m.H} * m.W * m.D;
  const float inv_p = 1.0f / float(P);
  std::vector<Prep> pts(NP);
  for (unsigned b = 0; b < B; ++b) {
    // Point n = j x P + p of query j: its (x, y) pair at 4n, its weight at 4PQ + 2n.
    uint32_t const* lb = locs + uint64_t{b} * NP;
    uint16_t const* wb = wts + uint64_t{b} * NP;
    for (unsigned p = 0; p < P; ++p)
      for (unsigned j0 = 0; j0 < Q; j0 += 64) {
        const unsigned n = std::min(64u, Q - j0);
        uint32_t off_w[64], off_h[64];
        for (unsigned l = 0; l < n; ++l) {
          const uint64_t pt = uint64_t{j0 + l} * P + p;
          off_w[l] = static_cast<uint32_t>(4 * pt);
          off_h[l] = static_cast<uint32_t>(2 * pt);
        }
        vscatter_w(sc, pair_bytes, off_w, lb + uint64_t{p} * Q + j0, int32_t(n));
        vscatter_h(sc + pair_bytes, weight_bytes, off_h, wb + uint64_t{p} * Q + j0, int32_t(n));
      }
    vscatter_release(sc);
    for (uint64_t n = 0; n < NP; ++n) {
      uint16_t xy[2], a;
      std::memcpy(xy, sc + 4 * n, 4);
      std::memcpy(&a, sc + pair_bytes + 2 * n, 2);
      pts[n] = prepare(m, xy[0], xy[1], a);
    }
    if (fast) {
      for (unsigned j = 0; j < Q; ++j) {
        bool any = false;
        for (unsigned p = 0; p < P && !any; ++p) {
          uint16_t xy[2];
          std::memcpy(xy, sc + 4 * (uint64_t{j} * P + p), 4);
          any = any_corner(m, xy[0], xy[1]);
        }
        if (!any)
          for (unsigned p = 0; p < P; ++p) pts[uint64_t{j} * P + p].upper = int32_t(kEmptyQuery);
      }
    }
    uint16_t const* plane = vals + b * plane_n;
    uint16_t* ob = dst + uint64_t{b} * Q * m.D;
    for (unsigned j = 0; j < Q; ++j) {
      Prep const* qp = &pts[uint64_t{j} * P];
      uint16_t* o = ob + uint64_t{j} * m.D;
      if (uint32_t(qp[0].upper) == kEmptyQuery) {
        std::memset(o, 0, 2u * m.D);
        continue;
      }
      float acc[kMaxDepth];
      reduce_query<M>(acc, qp, P, plane, plane_n, m.D);
      for (unsigned c = 0; c < m.D; ++c) o[c] = ops_int::fp16_lanes::narrow(M == kMean ? acc[c] * inv_p : acc[c]);
    }
  }
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::fused_deform_attn.fp16.sum", &fused_deform_attn_ci_impl_fp16<kSum>>,
                trisk::op<"q::fused_deform_attn.fp16.mean", &fused_deform_attn_ci_impl_fp16<kMean>>,
                trisk::op<"q::fused_deform_attn.fp16.max", &fused_deform_attn_ci_impl_fp16<kMax>>,
                trisk::op<"q::fused_deform_attn.fp16.min", &fused_deform_attn_ci_impl_fp16<kMin>>);

// The forms the direct-call tests reach.
#define ZP_DEFORM_FORM(M)                                                                                        \
  template GraphStatus fused_deform_attn_ci_impl_fp16<M>(PlainFloat16Tensor_TCM&, PlainFloat16Tensor_TCM&,       \
                                                         PlainFloat16Tensor_TCM const&, PlainFloat16Tensor_TCM const&, \
                                                         PlainFloat16Tensor_TCM const&, Tensor const&)
ZP_DEFORM_FORM(kSum);
ZP_DEFORM_FORM(kMean);
ZP_DEFORM_FORM(kMax);
ZP_DEFORM_FORM(kMin);

// Float16 RoI align over flat and crouton maps: per output bin the average of
// bilinear samples on a regular grid, float32 weights, double sample
// positions, one rounding to float16 per output element.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "fp16_roi_align";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Element (b, h, w, d) of a parameter tensor as a float; false when the
// tensor does not hold it.
bool read_param(Tensor const& t, unsigned b, unsigned h, unsigned w, unsigned d, float* v) {
  const dims4 e = dims_of(t);
  if (!trisk::ops_int::holds_elements(t) || b >= e[0] || h >= e[1] || w >= e[2] || d >= e[3]) return false;
  trisk::InterfaceRef ref{};
  *v = ref.read_float(trisk::ops_int::element_at(t, b, h, w, d, &ref));
  return true;
}

// Samples per bin: the operand when positive, else the ceiling of the bin
// size; a zero, negative or NaN bin takes one sample (rather than an
// infinite reciprocal and a truncated NaN), and 0 means the count does not fit.
int32_t samples_of(int32_t given, float bin) {
  if (given > 0) return given;
  const float c = std::ceil(bin);
  if (!(c >= 1.0f)) return 1;
  if (c > 65536.0f) return 0;
  return static_cast<int32_t>(c);
}

struct Tap {
  unsigned y_lo, y_hi, x_lo, x_hi;
  float w00, w01, w10, w11;
};

// Weights 0 outside [-1, H] x [-1, W], and for a NaN position.
Tap tap_of(float y, float x, unsigned H, unsigned W) {
  Tap t{0, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f};
  if (y < -1.0f || y > float(H) || x < -1.0f || x > float(W) || y != y || x != x) return t;
  const float yc = std::max(y, 0.0f), xc = std::max(x, 0.0f);
  const unsigned yt = static_cast<unsigned>(yc), xt = static_cast<unsigned>(xc);
  t.y_lo = std::min(yt, H - 1);
  t.y_hi = std::min(yt + 1, H - 1);
  t.x_lo = std::min(xt, W - 1);
  t.x_hi = std::min(xt + 1, W - 1);
  const float ly = yc - float(t.y_lo), lx = xc - float(t.x_lo), hy = 1.0f - ly, hx = 1.0f - lx;
  t.w00 = hy * hx;
  t.w01 = hy * lx;
  t.w10 = ly * hx;
  t.w11 = ly * lx;
  return t;
}

template <class T>
constexpr bool kFlat = std::is_same_v<T, PlainFloat16Tensor> || std::is_same_v<T, PlainFloat16Tensor_TCM>;

// The D depth values at (b, y, x) as floats: a contiguous row when flat,
// element by element through the layout otherwise.
template <class T>
void load_row(T const& t, unsigned b, unsigned y, unsigned x, unsigned D, float* dst) {
  long idx[4] = {long(b), long(y), long(x), 0};
  if constexpr (kFlat<T>) {
    Float16 const* p = t.element_ptr(4, idx);
    for (unsigned d = 0; d < D; ++d) dst[d] = float(p[d]);
  } else {
    for (unsigned d = 0; d < D; ++d) {
      idx[3] = long(d);
      dst[d] = float(*t.element_ptr(4, idx));
    }
  }
}

template <class T>
void store_row(T& t, unsigned r, unsigned y, unsigned x, unsigned D, float const* src) {
  long idx[4] = {long(r), long(y), long(x), 0};
  if constexpr (kFlat<T>) {
    Float16* p = t.element_ptr(4, idx);
    for (unsigned d = 0; d < D; ++d) p[d] = Float16(src[d]);
  } else {
    for (unsigned d = 0; d < D; ++d) {
      idx[3] = long(d);
      *t.element_ptr(4, idx) = Float16(src[d]);
    }
  }
}

template <class T>
void zero_region(T& out, unsigned r, dims4 const& o) {
  std::vector<float> z(o[3], 0.0f);
  for (unsigned y = 0; y < o[1]; ++y)
    for (unsigned x = 0; x < o[2]; ++x) store_row(out, r, y, x, o[3], z.data());
}

}  // namespace

template <class T>
int roi_align_fp16_impl(T& out, T const& in, Tensor const& boxes, Tensor const& batch, float h_ratio, float w_ratio,
                        int32_t hs, int32_t ws, bool aligned) {
  const dims4 o = dims_of(out), e = dims_of(in);
  if (o[3] != e[3] || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("roi_align_fp16: output %ux%ux%ux%u does not match the input depth %u or a tensor lacks its storage",
                o[0], o[1], o[2], o[3], e[3]);
    return 7;
  }
  const unsigned R = o[0], OH = o[1], OW = o[2], D = o[3], N = e[0], H = e[1], W = e[2];
  if (R == 0 || OH == 0 || OW == 0 || D == 0) return 0;
  const dims4 eb = dims_of(boxes), ei = dims_of(batch);
  if (eb[2] < R || eb[3] < 4 || ei[3] < R || !trisk::ops_int::holds_elements(boxes) ||
      !trisk::ops_int::holds_elements(batch)) {
    OPLOG_ERROR("roi_align_fp16: %u regions want boxes of (.., .., %u, 4) and %u batch indices", R, R, R);
    return 7;
  }
  const float off = aligned ? 0.5f : 0.0f;
  std::vector<float> acc(D), sum(D), s00(D), s01(D), s10(D), s11(D);
  for (unsigned r = 0; r < R; ++r) {
    float box[4], bf = 0.0f;
    for (unsigned k = 0; k < 4; ++k) read_param(boxes, 0, 0, r, k, &box[k]);
    read_param(batch, 0, 0, 0, r, &bf);
    // A trusted index would read outside the input: such a region is zeros.
    if (!(bf > -1.0f && bf < float(N)) || H == 0 || W == 0) {
      OPLOG_WARN("roi_align_fp16: region %u batch index %g outside the %u batches: zeros", r, double(bf), N);
      zero_region(out, r, o);
      continue;
    }
    const unsigned b = static_cast<unsigned>(bf);
    const float x1 = box[0] / w_ratio - off, y1 = box[1] / h_ratio - off;
    const float x2 = box[2] / w_ratio - off, y2 = box[3] / h_ratio - off;
    float roi_w = x2 - x1, roi_h = y2 - y1;
    if (!aligned) {
      roi_w = std::max(roi_w, 1.0f);
      roi_h = std::max(roi_h, 1.0f);
    }
    const float bin_w = roi_w / float(OW), bin_h = roi_h / float(OH);
    const int32_t gh = samples_of(hs, bin_h), gw = samples_of(ws, bin_w);
    // NaN corners, or a grid too fine to count, give the region zeros.
    if (x1 != x1 || y1 != y1 || x2 != x2 || y2 != y2 || gh == 0 || gw == 0) {
      OPLOG_WARN("roi_align_fp16: region %u box is not a number or its grid does not fit: zeros", r);
      zero_region(out, r, o);
      continue;
    }
    const float inv = static_cast<float>(1.0 / (double(gh) * double(gw)));
    const float step_y = bin_h / float(gh), step_x = bin_w / float(gw);
    for (unsigned oy = 0; oy < OH; ++oy)
      for (unsigned ox = 0; ox < OW; ++ox) {
        const double ys = std::fma(float(oy), bin_h, y1), xs = std::fma(float(ox), bin_w, x1);
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int32_t iy = 0; iy < gh; ++iy) {
          const float y = static_cast<float>(ys + (iy + 0.5) * double(step_y));
          for (int32_t ix = 0; ix < gw; ++ix) {
            const float x = static_cast<float>(xs + (ix + 0.5) * double(step_x));
            const Tap t = tap_of(y, x, H, W);
            load_row(in, b, t.y_lo, t.x_lo, D, s00.data());
            load_row(in, b, t.y_lo, t.x_hi, D, s01.data());
            load_row(in, b, t.y_hi, t.x_lo, D, s10.data());
            load_row(in, b, t.y_hi, t.x_hi, D, s11.data());
            for (unsigned d = 0; d < D; ++d) {
              const float p00 = t.w00 * s00[d], p01 = t.w01 * s01[d], p10 = t.w10 * s10[d], p11 = t.w11 * s11[d];
              const float s = ((p00 + p01) + p10) + p11;
              acc[d] += s;
            }
          }
        }
        for (unsigned d = 0; d < D; ++d) sum[d] = acc[d] * inv;
        store_row(out, r, oy, ox, D, sum.data());
      }
  }
  return 0;
}

namespace {

// The ratio pair, the sample counts and the aligned flag as plain values.
template <class T>
int roi_align_fp16_exec(T& out, T const& in, Tensor const& boxes, Tensor const& batch, Tensor const& ratios,
                        Tensor const& samples_h, Tensor const& samples_w, Tensor const& aligned) {
  float hr = 0.0f, wr = 0.0f, sh = 0.0f, sw = 0.0f, al = 0.0f;
  if (!read_param(ratios, 0, 0, 0, 0, &hr) || !read_param(ratios, 0, 0, 0, 1, &wr) ||
      !read_param(samples_h, 0, 0, 0, 0, &sh) || !read_param(samples_w, 0, 0, 0, 0, &sw) ||
      !read_param(aligned, 0, 0, 0, 0, &al)) {
    OPLOG_ERROR("roi_align_fp16: the ratio pair, the sample counts or the aligned flag is missing");
    return 7;
  }
  auto count = [](float f) -> int32_t { return f >= 1.0f && f < 65536.0f ? static_cast<int32_t>(f) : 0; };
  return roi_align_fp16_impl(out, in, boxes, batch, hr, wr, count(sh), count(sw), al != 0.0f || al != al);
}

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::roi_align_fp16", &roi_align_fp16_exec<PlainFloat16Tensor>>,
                trisk::op<"q::roi_align_fp16", &roi_align_fp16_exec<PlainFloat16Tensor_TCM>>,
                trisk::op<"q::roi_align_fp16", &roi_align_fp16_exec<F16CroutonTensor>>,
                trisk::op<"q::roi_align_fp16", &roi_align_fp16_exec<F16CroutonTensor_TCM>>);

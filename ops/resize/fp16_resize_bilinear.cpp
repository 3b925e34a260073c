// Float16 bilinear resize over croutons on the graph's steps and starts: the
// exact factors go to their fixed-ratio kernels, every other grid row by row
// through the 32.32 row kernel.
#include "ops/resize/fp16_resize_bilinear.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/resize_fp16_kernels.h"
#include "kernels/include/resize_kernels.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/resize/fp16_resize_bilinear_staging.h"

namespace {

constexpr char kLogFile[] = "fp16_resize_bilinear";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
namespace rb16 = trisk::resize_bilinear16;

// Truncation toward zero, defined for every float (NaN 0, the ends saturate).
int64_t trunc_int(float f) {
  if (!(f == f)) return 0;
  if (f >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  if (f <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// The unsigned start a kernel takes: truncated, negative values 0.
uint32_t unsigned_of(float v) {
  const int64_t i = trunc_int(v);
  return i <= 0 ? 0u : i >= int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(i);
}

// round(v x 2^32), halves away from zero, saturated.
int64_t fixed_32_32(float v) {
  const double p = double(v) * 4294967296.0;
  if (!(p == p)) return 0;
  const double r = std::trunc(p + std::copysign(0.5, p));
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// A step and start such that start + i x step stays inside 64 bits for every
// i below n: any position past 2^29 lies outside every image and is clamped
// to its edge anyway.
void keep_in_range(int64_t& start, int64_t& step, uint32_t n) {
  constexpr int64_t kLimit = int64_t{1} << 61;
  start = std::clamp(start, -kLimit, kLimit);
  const int64_t s = kLimit / std::max<int64_t>(n, 1);
  step = std::clamp(step, -s, s);
}

enum class Path { one_by_one, x4, x2, hpc_x2, hpc_x2_8row, x8, xhalf, general };

const char* name_of(Path p) {
  switch (p) {
    case Path::one_by_one: return "1x1";
    case Path::x4: return "x4";
    case Path::x2: return "x2";
    case Path::hpc_x2: return "hpc x2";
    case Path::hpc_x2_8row: return "hpc x2 8row";
    case Path::x8: return "x8";
    case Path::xhalf: return "xhalf";
    default: return "general";
  }
}

// The general path of one batch: every 32-channel block and output row through
// the row kernel, rows in 32.32 from the biased start.
template <int Flag>
void general_rows(CroutonBatchDesc const& dout, CroutonBatchDesc const& di, dims4 const& e, dims4 const& o,
                  int64_t vs, int64_t vo, int64_t hs, int64_t ho) {
  constexpr int64_t kBias = 1024;  // 2^-22
  const uint32_t H = e[1], W = e[2], chunks = (e[3] + 31) / 32;
  // The entry of the block holding row r, column 0, chunk k of a record.
  auto entry = [](CroutonBatchDesc const& d, uint32_t r, uint32_t k) {
    return reinterpret_cast<void* const*>(static_cast<uintptr_t>(d.blocks)) + (r / 8) * d.row_blocks + k;
  };
  for (uint32_t k = 0; k < chunks; ++k)
    for (uint32_t r = 0; r < o[1]; ++r) {
      const int64_t y = std::max<int64_t>(vo + kBias + int64_t{r} * vs, 0);
      // Both rows are kept inside the input, whatever the grid.
      const uint32_t y0 = static_cast<uint32_t>(std::min<int64_t>(y >> 32, H - 1)), y1 = std::min(y0 + 1, H - 1);
      const uint32_t wy_plus_one = 0x3F800000u | (static_cast<uint32_t>(y) >> 9);
      auto* const* out_blocks = reinterpret_cast<uint8_t* const*>(entry(dout, r, k));
      auto const* upper = reinterpret_cast<uint32_t const*>(entry(di, y0, k));
      auto const* lower = reinterpret_cast<uint32_t const*>(entry(di, y1, k));
      auto* row = Flag == 1 ? &resizeBL_highprecision_row_v81 : &resizeBL_highprecision_row;
      row(out_blocks, upper, lower, int32_t(dout.depth_blocks), int32_t(di.depth_blocks), int32_t(o[2]), int32_t(W),
          int32_t(y0), int32_t(y1), wy_plus_one, ho + kBias, hs, int32_t(r));
    }
}

}  // namespace

template <class T, int Flag>
int fp16_resize_bilinear_opt(T& out, T const& in, Tensor const& align_corners, Tensor const& half_pixel,
                             Tensor const& v_step, Tensor const& v_start, Tensor const& h_step, Tensor const& h_start) {
  float ac = 0, hp = 0, vs = 0, vo = 0, hs = 0, ho = 0;
  if (!trisk::ops_int::scalar_value(align_corners, &ac) || !trisk::ops_int::scalar_value(half_pixel, &hp) ||
      !trisk::ops_int::scalar_value(v_step, &vs) || !trisk::ops_int::scalar_value(v_start, &vo) ||
      !trisk::ops_int::scalar_value(h_step, &hs) || !trisk::ops_int::scalar_value(h_start, &ho)) {
    OPLOG_ERROR("resize bilinear fp16: a parameter tensor holds no value");
    return 7;
  }
  const int64_t aci = trunc_int(ac), hpi = trunc_int(hp);
  if (aci != 0 && hpi != 0) {
    OPLOG_ERROR("Can not set both align_corners and half_pixels_centers for ResizeBilinear!");
    return 7;
  }
  const dims4 e = dims_of(in), o = dims_of(out);
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  // The kernels write the input's batches and depth into the output; a
  // tensor whose data starts inside a block is staged (for_each_batch).
  if (o[0] < e[0] || o[3] < e[3] || !rb16::pads_fit(gi, e) || !rb16::pads_fit(go, o) ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("resize bilinear fp16: output %ux%ux%ux%u does not hold the input's %ux%ux%ux%u batches and depth",
                o[0], o[1], o[2], o[3], e[0], e[1], e[2], e[3]);
    return 7;
  }
  // The first case that matches; one whose first test holds and whose others
  // fail falls through to the next.
  Path p = Path::general;
  if (e[1] == 1 && e[2] == 1) p = Path::one_by_one;
  else if (vs == 0.25f && hs == 0.25f && hpi == 0 && ho == 0.0f) p = Path::x4;
  else if (vs == 0.5f && hs == 0.5f && hpi == 0 && ho == 0.0f) p = Path::x2;
  else if (vs == 0.5f && hs == 0.5f && hpi == 1) p = Flag == 1 && o[1] > 5 ? Path::hpc_x2_8row : Path::hpc_x2;
  else if (vs == 0.125f && hs == 0.125f && hpi == 0 && ho == 0.0f) p = Path::x8;
  else if (vs == 2.0f && hs == 2.0f && hpi == 0) p = Path::xhalf;
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":resize bilinear fp16 kernel: %s\n", kLogFile, name_of(p));
  const uint32_t r0 = unsigned_of(vo), c0 = unsigned_of(ho);
  int64_t fvs = fixed_32_32(vs), fvo = fixed_32_32(vo), fhs = fixed_32_32(hs), fho = fixed_32_32(ho);
  keep_in_range(fvo, fvs, o[1]);
  keep_in_range(fho, fhs, o[2]);
  trisk::ops_int::prefetch_entries(gi.table, gi.per_batch);
  trisk::ops_int::prefetch_entries(go.table, go.per_batch);
  if (e[1] == 0 || e[2] == 0 || e[3] == 0) return 0;  // nothing to sample
  const bool ran = rb16::for_each_batch(gi, go, e, o, [&](CroutonBatchDesc const& dout, CroutonBatchDesc const& di) {
    switch (p) {
      case Path::one_by_one: resizebilin_h_1x1toNxM(&dout, &di, 0); break;
      case Path::x4: resizebilin_hf_x4(&dout, &di, r0); break;
      case Path::x2: resizebilin_hf_x2(&dout, &di, r0); break;
      case Path::hpc_x2: resizebilin_hf_hpc_x2(&dout, &di, r0, c0); break;
      case Path::hpc_x2_8row: resizebilin_hf_hpc_x2_8row(&dout, &di, r0, c0); break;
      case Path::x8: resizebilin_hf_x8(&dout, &di, r0); break;
      case Path::xhalf: resizebilin_hf_xhalf(&dout, &di, r0, c0); break;
      default: general_rows<Flag>(dout, di, e, o, fvs, fvo, fhs, fho); break;
    }
  });
  if (!ran) {
    OPLOG_ERROR("resize bilinear fp16: no memory to stage a tensor that starts inside a block");
    return 7;
  }
  return 0;
}

template int fp16_resize_bilinear_opt<F16CroutonTensor, 0>(F16CroutonTensor&, F16CroutonTensor const&, Tensor const&,
                                                           Tensor const&, Tensor const&, Tensor const&, Tensor const&,
                                                           Tensor const&);
template int fp16_resize_bilinear_opt<F16CroutonTensor, 1>(F16CroutonTensor&, F16CroutonTensor const&, Tensor const&,
                                                           Tensor const&, Tensor const&, Tensor const&, Tensor const&,
                                                           Tensor const&);

namespace {

float half_value(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }
uint16_t half_of(float f) { return Float16(f).bits(); }

// One output row of the flat half-pixel resize by n (2 or 4) from the blended
// row v (w columns of d channels, single precision): output column 0 (and 1
// for 4x) is v[0]; input column c feeds the n columns after it with the
// fractions of the factor toward column c + 1 (the last column repeating).
void flat_row(float const* v, uint32_t w, uint32_t d, uint32_t n, uint16_t* out, uint32_t out_w) {
  static constexpr float kF2[2] = {0.25f, 0.75f}, kF4[4] = {0.125f, 0.375f, 0.625f, 0.875f};
  float const* fr = n == 2 ? kF2 : kF4;
  const uint32_t lead = n / 2;
  for (uint32_t x = 0; x < std::min(lead, out_w); ++x)
    for (uint32_t c = 0; c < d; ++c) out[x * d + c] = half_of(v[c]);
  for (uint32_t col = 0; col < w; ++col) {
    float const* a = v + col * d;
    float const* b = v + std::min(col + 1, w - 1) * d;
    for (uint32_t t = 0; t < n; ++t) {
      const uint32_t x = lead + n * col + t;
      if (x >= out_w) return;
      for (uint32_t c = 0; c < d; ++c) out[x * d + c] = half_of(a[c] + fr[t] * (b[c] - a[c]));
    }
  }
}

}  // namespace

template <class T>
int fp16_resize_bilinear_flat_hpc(T& out, T const& in, Tensor const&, Tensor const&, Tensor const& first_row) {
  float r0f = 0;
  if (!trisk::ops_int::scalar_value(first_row, &r0f)) {
    OPLOG_ERROR("resize bilinear fp16 flat: the first-row tensor holds no value");
    return 7;
  }
  const dims4 e = dims_of(in), o = dims_of(out);
  // An output four times as wide takes the 4x path, any other width the 2x
  // path, whose rows stop at the output's width. Fewer output batches or
  // another depth would put the rows past the output: refused.
  const uint32_t n = e[2] != 0 && uint64_t{o[2]} == 4 * uint64_t{e[2]} ? 4 : 2;
  if (o[0] < e[0] || o[3] != e[3] || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("resize bilinear fp16 flat: output %ux%ux%ux%u does not hold the rows of input %ux%ux%ux%u", o[0],
                o[1], o[2], o[3], e[0], e[1], e[2], e[3]);
    return 7;
  }
  // No input column: nothing to interpolate from.
  if (e[1] == 0 || e[2] == 0 || e[3] == 0) return 0;
  // Rows that far out read the edge rows either way.
  const int64_t R0 = std::clamp<int64_t>(trunc_int(r0f), -(int64_t{1} << 40), int64_t{1} << 40);
  const uint32_t H = e[1], W = e[2], D = e[3];
  auto const* src = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  std::vector<float> v(size_t{W} * D);
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t r = 0; r < o[1]; ++r) {
      const int64_t R = R0 + r;
      int64_t y0;
      float fy;
      if (n == 2) {
        y0 = R == 0 ? -1 : (R - 1) / 2;
        fy = (R & 1) != 0 ? 0.25f : 0.75f;
      } else {
        static constexpr float kFy[4] = {0.625f, 0.875f, 0.125f, 0.375f};
        const int64_t m = ((R % 4) + 4) % 4;
        y0 = R < 2 ? -1 : (R - 2) / 4;
        fy = kFy[m];
      }
      const uint32_t ya = uint32_t(std::clamp<int64_t>(y0, 0, H - 1)), yb = uint32_t(std::clamp<int64_t>(y0 + 1, 0, H - 1));
      uint16_t const* A = src + (size_t{b} * H + ya) * W * D;
      uint16_t const* B = src + (size_t{b} * H + yb) * W * D;
      for (size_t i = 0; i < size_t{W} * D; ++i) {
        const float a = half_value(A[i]);
        v[i] = a + fy * (half_value(B[i]) - a);
      }
      flat_row(v.data(), W, D, n, dst + (size_t{b} * o[1] + r) * o[2] * D, o[2]);
    }
  return 0;
}

namespace {

// The label of a pixel: a pairwise tree of strictly-greater comparisons over
// 32 lanes, so equal maxima give the lowest index.
int32_t tree_argmax(float const* v) {
  float val[32];
  int32_t idx[32];
  for (int i = 0; i < 32; ++i) val[i] = v[i], idx[i] = i;
  for (int n = 32; n > 1; n /= 2)
    for (int i = 0; i < n / 2; ++i) {
      const bool take = val[2 * i + 1] > val[2 * i];
      val[i] = take ? val[2 * i + 1] : val[2 * i];
      idx[i] = take ? idx[2 * i + 1] : idx[2 * i];
    }
  return idx[0];
}

}  // namespace

template <class TL, class TS>
int fp16_resize_bilinear_argmax_opt(TL& out, TS const& in, TL const& coarse, Tensor const& align_corners,
                                    Tensor const& half_pixel, Tensor const& h_step, Tensor const& first_row,
                                    Tensor const&, Tensor const&) {
  float ac = 0, hp = 0, p3 = 0, p4 = 0;
  if (!trisk::ops_int::scalar_value(align_corners, &ac) || !trisk::ops_int::scalar_value(half_pixel, &hp) ||
      !trisk::ops_int::scalar_value(h_step, &p3) || !trisk::ops_int::scalar_value(first_row, &p4)) {
    OPLOG_ERROR("argmax resize fp16: a parameter tensor holds no value");
    return 7;
  }
  if (trunc_int(ac) != 0 || trunc_int(hp) != 0) {
    OPLOG_ERROR("Can not set either align_corners or half_pixels_centers for ResizeBilinear!");
    return 7;
  }
  // The output's blocks per band are the input's divided by this count.
  if (unsigned_of(p3) == 0) {
    OPLOG_ERROR("argmax resize fp16: parameter 3 is %f, a divisor below 1", double(p3));
    return 7;
  }
  const dims4 e = dims_of(in), o = dims_of(out), k = dims_of(coarse);
  const trisk::ops_int::CroutonGrid<TS> gi(in);
  if (e[3] > 32 || o[3] != 1 || k[3] < 1 || k[1] < e[1] || k[2] < e[2] || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(coarse)) {
    OPLOG_ERROR("argmax resize fp16: labels %ux%ux%ux%u and coarse labels %ux%ux%ux%u do not go with scores "
                "%ux%ux%ux%u of at most 32 channels",
                o[0], o[1], o[2], o[3], k[0], k[1], k[2], k[3], e[0], e[1], e[2], e[3]);
    return 7;
  }
  trisk::ops_int::prefetch_entries(gi.table, gi.per_batch);
  if (e[0] == 0 || e[1] == 0 || e[2] == 0 || e[3] == 0) return 0;
  const uint32_t H = e[1], W = e[2], D = e[3];
  auto const* labels = static_cast<int32_t const*>(const_cast<TL&>(coarse).raw_data());
  auto* dst = static_cast<int32_t*>(out.raw_data());
  auto coarse_at = [&](uint32_t y, uint32_t x) { return labels[(size_t{y} * k[2] + std::min(x, W - 1)) * k[3]]; };
  auto score = [&](uint32_t y, uint32_t x, uint32_t c) {
    const uint32_t ph = y + gi.pad[1], pw = x + gi.pad[2], pd = c + gi.pad[3];
    auto const* blk = static_cast<uint16_t const*>(*gi.entry_padded(gi.pad[0], ph, pw, pd));
    return half_value(blk[128 * (ph % 8) + 64 * ((pw / 2) % 2) + (pw % 2) + 2 * (pd % 32)]);
  };
  const uint64_t first = unsigned_of(p4);
  for (uint32_t r = 0; r < o[1]; ++r) {
    // Rows are kept inside the input whatever the first row says.
    const uint32_t y = uint32_t(std::min<uint64_t>(first + r / 4, H - 1)), y1 = std::min(y + 1, H - 1);
    const float wy[4] = {0.0f, 0.25f, 0.5f, 0.75f};
    for (uint32_t x = 0; x < o[2]; ++x) {
      // The coarse labels of rows y, y + 1 over the group's 9 columns.
      const uint32_t g = x / 32;
      const int32_t l0 = coarse_at(y, 8 * g);
      bool uniform = true;
      for (uint32_t c = 0; c <= 8 && uniform; ++c)
        uniform = coarse_at(y, 8 * g + c) == l0 && coarse_at(y1, 8 * g + c) == l0;
      // A uniform group takes its label; a uniform -1 marks none.
      int32_t label = l0;
      if (!uniform || l0 == -1) {
        const uint32_t c0 = std::min(x / 4, W - 1), c1 = std::min(c0 + 1, W - 1);
        const float wx = wy[x % 4];
        float v[32];
        for (uint32_t c = 0; c < 32; ++c) {
          if (c >= D) {
            v[c] = -std::numeric_limits<float>::infinity();
            continue;
          }
          const float a = score(y, c0, c), b = score(y, c1, c), cc = score(y1, c0, c), d = score(y1, c1, c);
          const float top = a + wx * (b - a), bot = cc + wx * (d - cc);
          const uint32_t ph = r % 4;
          const float blend = ph == 0 ? top : ph == 1 ? 0.75f * top + 0.25f * bot : ph == 2 ? 0.5f * (top + bot)
                                                                                            : 0.25f * top + 0.75f * bot;
          v[c] = half_value(half_of(blend));
        }
        label = tree_argmax(v);
      }
      dst[size_t{r} * o[2] + x] = label;
    }
  }
  return 0;
}

template int fp16_resize_bilinear_flat_hpc<PlainFloat16Tensor>(PlainFloat16Tensor&, PlainFloat16Tensor const&,
                                                               Tensor const&, Tensor const&, Tensor const&);
template int fp16_resize_bilinear_argmax_opt<Int32Tensor, F16CroutonTensor>(Int32Tensor&, F16CroutonTensor const&,
                                                                             Int32Tensor const&, Tensor const&,
                                                                             Tensor const&, Tensor const&,
                                                                             Tensor const&, Tensor const&,
                                                                             Tensor const&);

namespace {
using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
}  // namespace

ZP_REGISTER_OPS(trisk::op_twin<"q::ResizeBilinear.fp16", &fp16_resize_bilinear_opt<CE, 0>, 0x4>,
                trisk::op_twin<"q::ResizeBilinear.fp16.tcm", &fp16_resize_bilinear_opt<CT, 0>, 0x4>,
                trisk::op<"q::ResizeBilinear.fp16^010", &fp16_resize_bilinear_opt<CE, 1>, 0x4>,
                trisk::op<"q::ResizeBilinear.fp16.tcm^010", &fp16_resize_bilinear_opt<CT, 1>, 0x4>,
                trisk::op<"q::ResizeBilinear.fp16.flat", &fp16_resize_bilinear_flat_hpc<PlainFloat16Tensor>, 0x4>,
                trisk::op<"q::ResizeBilinear.fp16.flat.tcm", &fp16_resize_bilinear_flat_hpc<PlainFloat16Tensor_TCM>, 0x4>,
                trisk::op<"q::ArgmaxResize.f16.depth", &fp16_resize_bilinear_argmax_opt<Int32Tensor, CE>, 0x4>,
                trisk::op<"q::ArgmaxResize.f16.depth.tcm", &fp16_resize_bilinear_argmax_opt<Int32Tensor_TCM, CT>, 0x4>);

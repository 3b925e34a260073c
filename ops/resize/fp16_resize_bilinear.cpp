// Float16 bilinear resize over croutons on the graph's steps and starts: the
// exact factors go to their fixed-ratio kernels, every other grid row by row
// through the 32.32 row kernel.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/resize_fp16_kernels.h"
#include "kernels/include/resize_kernels.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

constexpr char kLogFile[] = "fp16_resize_bilinear";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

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
template <class T, int Flag>
void general_rows(trisk::ops_int::CroutonGrid<T> const& gi, trisk::ops_int::CroutonGrid<T> const& go, uint32_t b,
                  dims4 const& e, dims4 const& o, int64_t vs, int64_t vo, int64_t hs, int64_t ho) {
  constexpr int64_t kBias = 1024;  // 2^-22
  const uint32_t H = e[1], W = e[2], chunks = (e[3] + 31) / 32;
  for (uint32_t k = 0; k < chunks; ++k)
    for (uint32_t r = 0; r < o[1]; ++r) {
      const int64_t y = std::max<int64_t>(vo + kBias + int64_t{r} * vs, 0);
      // Both rows are kept inside the input, whatever the grid.
      const uint32_t y0 = static_cast<uint32_t>(std::min<int64_t>(y >> 32, H - 1)), y1 = std::min(y0 + 1, H - 1);
      const uint32_t wy_plus_one = 0x3F800000u | (static_cast<uint32_t>(y) >> 9);
      auto* const* out_blocks = reinterpret_cast<uint8_t* const*>(go.entry(b, r, 0, 32 * k));
      auto const* upper = reinterpret_cast<uint32_t const*>(gi.entry(b, y0, 0, 32 * k));
      auto const* lower = reinterpret_cast<uint32_t const*>(gi.entry(b, y1, 0, 32 * k));
      auto* row = Flag == 1 ? &resizeBL_highprecision_row_v81 : &resizeBL_highprecision_row;
      row(out_blocks, upper, lower, int32_t(go.depth_blocks), int32_t(gi.depth_blocks), int32_t(o[2]), int32_t(W),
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
  // The kernels address whole records from block origins, batch by batch of
  // the input, with the input's depth in the output.
  if (o[0] < e[0] || o[3] < e[3] || !gi.starts_at_block_origin() || !go.starts_at_block_origin() ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("resize bilinear fp16: output %ux%ux%ux%u does not hold the input's %ux%ux%ux%u batches and depth "
                "from block origins",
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
  if (GetLogPriorityLevel() > 10)
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":resize bilinear fp16 kernel: %s\n", kLogFile, name_of(p));
  const uint32_t r0 = unsigned_of(vo), c0 = unsigned_of(ho);
  int64_t fvs = fixed_32_32(vs), fvo = fixed_32_32(vo), fhs = fixed_32_32(hs), fho = fixed_32_32(ho);
  keep_in_range(fvo, fvs, o[1]);
  keep_in_range(fho, fhs, o[2]);
  trisk::ops_int::prefetch_entries(gi.table, gi.per_batch);
  trisk::ops_int::prefetch_entries(go.table, go.per_batch);
  if (e[1] == 0 || e[2] == 0 || e[3] == 0) return 0;  // nothing to sample
  for (uint32_t b = 0; b < e[0]; ++b) {
    const CroutonBatchDesc di = gi.desc(b, e[2], e[1], e[3]);
    const CroutonBatchDesc dout = go.desc(b, o[2], o[1], e[3]);
    switch (p) {
      case Path::one_by_one: resizebilin_h_1x1toNxM(&dout, &di, 0); break;
      case Path::x4: resizebilin_hf_x4(&dout, &di, r0); break;
      case Path::x2: resizebilin_hf_x2(&dout, &di, r0); break;
      case Path::hpc_x2: resizebilin_hf_hpc_x2(&dout, &di, r0, c0); break;
      case Path::hpc_x2_8row: resizebilin_hf_hpc_x2_8row(&dout, &di, r0, c0); break;
      case Path::x8: resizebilin_hf_x8(&dout, &di, r0); break;
      case Path::xhalf: resizebilin_hf_xhalf(&dout, &di, r0, c0); break;
      default: general_rows<T, Flag>(gi, go, b, e, o, fvs, fvo, fhs, fho); break;
    }
  }
  return 0;
}

namespace {
using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::ResizeBilinear.fp16", &fp16_resize_bilinear_opt<CE, 0>, 0x4>,
                trisk::op<"q::ResizeBilinear.fp16.tcm", &fp16_resize_bilinear_opt<CT, 0>, 0x4>,
                trisk::op_as<"q::ResizeBilinear.fp16", "ResizeBilinear.fp16^010", &fp16_resize_bilinear_opt<CE, 1>, 0x4>,
                trisk::op_as<"q::ResizeBilinear.fp16.tcm", "ResizeBilinear.fp16.tcm^010",
                             &fp16_resize_bilinear_opt<CT, 1>, 0x4>);

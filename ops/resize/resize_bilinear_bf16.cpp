// Bfloat16 bilinear resize over croutons on the graph's sampling grid (scale
// and offset per axis): a 1x1 input broadcasts, exact x2 with half-pixel
// centres takes its own kernel, every other grid the 32.32 general kernel.
#include "ops/resize/resize_bilinear_bf16.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/resize_bf16_kernels.h"
#include "kernels/include/resize_kernels.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/resize/fp16_resize_bilinear_staging.h"

namespace {

constexpr char kLogFile[] = "resize_bilinear_bf16";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
namespace rb16 = trisk::resize_bilinear16;

// Each parameter's element 0 as a float; false (and a line) when one holds
// none, which reading it would take from past the tensor.
bool params_of(std::initializer_list<Tensor const*> ts, std::initializer_list<float*> vs) {
  auto v = vs.begin();
  for (Tensor const* t : ts)
    if (!trisk::ops_int::scalar_value(*t, *v++)) {
      OPLOG_ERROR("resize bilinear bf16: a parameter tensor holds no value");
      return false;
    }
  return true;
}

// Truncation toward zero to an integer, defined for every float (NaN gives 0,
// beyond the range the nearest end).
int64_t trunc_int(float f) {
  if (!(f == f)) return 0;
  if (f >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  if (f <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// value x 2^32 in single precision, then rounded half away from zero to an
// integer (exactly, in double), saturated.
int64_t fixed_32_32(float v) {
  const float p = v * 4294967296.0f;
  if (!(p == p)) return 0;
  const double r = std::trunc(double(p) + std::copysign(0.5, double(p)));
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

uint32_t start_of(float off) {
  const int64_t i = trunc_int(off);
  return i <= 0 ? 0u : i >= int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(i);
}

}  // namespace

template <class T>
int bf16_resize_bilinear_opt(T& out, T const& in, Tensor const& align_corners, Tensor const& half_pixel,
                             Tensor const& h_scale, Tensor const& h_off, Tensor const& w_scale, Tensor const& w_off) {
  float hpf = 0, acf = 0, hs = 0, ho = 0, ws = 0, wo = 0;
  if (!params_of({&half_pixel, &align_corners}, {&hpf, &acf})) return 7;
  const int64_t hpc = trunc_int(hpf), ac = trunc_int(acf);
  if (hpc != 0 && ac != 0) {
    OPLOG_ERROR("Can not set both align_corners and half_pixels_centers for ResizeBilinear!");
    return 7;
  }
  if (!params_of({&h_scale, &h_off, &w_scale, &w_off}, {&hs, &ho, &ws, &wo})) return 7;
  const dims4 e = dims_of(in), o = dims_of(out);
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  // The kernels write the input's batches and depth into the output; a
  // tensor whose data starts inside a block is staged (for_each_batch).
  if (o[0] < e[0] || o[3] < e[3] || !rb16::pads_fit(gi, e) || !rb16::pads_fit(go, o) ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("resize bilinear bf16: output %ux%ux%ux%u does not hold the input's %ux%ux%ux%u batches and depth",
                o[0], o[1], o[2], o[3], e[0], e[1], e[2], e[3]);
    return 7;
  }
  enum { broadcast, hpc_x2, general } k = general;
  if (e[1] == 1 && e[2] == 1) k = broadcast;
  else if (hs == 0.5f && ws == 0.5f && hpc == 1) k = hpc_x2;
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":resize bilinear bf16 kernel: %s\n", kLogFile,
                 k == broadcast ? "1x1" : k == hpc_x2 ? "hpc x2" : "general");
  const int64_t fhs = fixed_32_32(hs), fho = fixed_32_32(ho), fws = fixed_32_32(ws), fwo = fixed_32_32(wo);
  const uint32_t r0 = start_of(ho), c0 = start_of(wo);
  trisk::ops_int::prefetch_entries(gi.table, gi.per_batch);
  trisk::ops_int::prefetch_entries(go.table, go.per_batch);
  if (e[1] == 0 || e[2] == 0) return 0;  // nothing to sample
  const bool ran = rb16::for_each_batch(gi, go, e, o, [&](CroutonBatchDesc const& dout, CroutonBatchDesc const& di) {
    switch (k) {
      case broadcast: resizebilin_h_1x1toNxM(&dout, &di, 0); break;
      case hpc_x2: resizebilin_bf_hpc_x2(&dout, &di, r0, c0); break;
      default: resizebilin_bf_general(&dout, &di, fhs, fws, fho, fwo); break;
    }
  });
  if (!ran) {
    OPLOG_ERROR("resize bilinear bf16: no memory to stage a tensor that starts inside a block");
    return 7;
  }
  return 0;
}

template int bf16_resize_bilinear_opt<BFloat16CroutonTensor>(BFloat16CroutonTensor&, BFloat16CroutonTensor const&,
                                                             Tensor const&, Tensor const&, Tensor const&,
                                                             Tensor const&, Tensor const&, Tensor const&);

namespace {
using CG = BFloat16CroutonTensor;
using CGT = BFloat16CroutonTensor_TCM;
}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::ResizeBilinear.bf16", &bf16_resize_bilinear_opt<CG>, 0x4>,
                trisk::op<"q::ResizeBilinear.bf16.tcm", &bf16_resize_bilinear_opt<CGT>, 0x4>);

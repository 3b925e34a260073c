// Fixed-factor bilinear resize slices of crouton tensors: one kernel per batch
// chosen from the record values, then the whole output requantized in place.
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/conversion_kernels.h"
#include "kernels/include/resize_kernels.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/resize/resize_bilinear_general.h"

namespace {

// Resizes in two passes: a kernel interpolates each batch, then the finished output blocks are
// converted to the output's scale and offset. The two axis records are read into one Records,
// whose width scale and offsets select the kernel in run_u8 or run_u16. The kernels are handed no
// quantization values, so their results are still in the input's codes and the conversion has to
// follow the last batch. Extents, storage and block origins are checked before the first write.
constexpr char kLogFile[] = "resize_bilinear_special";

using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Scales are input steps per output step in 32.32 fixed point: 0x80000000 is 0.5 and doubles the
// size, while kTwo is 2.0 and halves it.
constexpr int64_t kHalf = 0x80000000LL, kQuarter = 0x40000000LL, kEighth = 0x20000000LL, kTwo = 0x200000000LL;
// 65 / 513 and 128 / 513 times 2^32, rounded to nearest. The comparison is exact, so a record must
// carry these very integers.
constexpr int64_t k65to513 = 544196636LL, k128to513 = 1071648760LL;

// Words that a short record does not hold stay 0; h_words tells how many height words were really
// read.
struct Records {
  int32_t h[9] = {}, w[9] = {};
  unsigned h_words = 0;
  // Both halves pass through uint32_t because a scale of 0.5 has the low word 0x80000000, a
  // negative int32_t whose sign extension would fill the high word with ones.
  int64_t w_scale() const { return int64_t(uint64_t(uint32_t(w[2])) | uint64_t(uint32_t(w[3])) << 32); }
  uint32_t h_off_lo() const { return uint32_t(h[4]); }
  int32_t h_off_hi() const { return h[5]; }
  int32_t w_off_hi() const { return w[5]; }
};

bool read(Tensor const& t, int32_t* w, unsigned& n) {
  if (!trisk::ops_int::holds_elements(t) || trisk::ops_int::count_of(dims_of(t)) < 6) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear: axis record of %llu words, needs 6\n", kLogFile,
                 static_cast<unsigned long long>(trisk::ops_int::count_of(dims_of(t))));
    return false;
  }
  // The count is capped at 9, the length of the arrays in Records.
  const uint64_t c = trisk::ops_int::count_of(dims_of(t));
  n = c < 9 ? unsigned(c) : 9u;
  trisk::resize_bilinear::read_words(t, n, w);
  return true;
}

using D = CroutonBatchDesc;

// One batch through the 8-bit table; false when no row fits.
bool run_u8(D const* o, D const* i, Records const& r, dims4 const& e) {
  // Half-pixel sampling starts at 0.5 * scale - 0.5. At scale 0.5 that is -0.25, stored as integer
  // word -1 and fraction 0xC0000000; at 0.25 it is -0.375 with fraction 0xA0000000. Fraction 0
  // selects the kernels that start on a whole sample.
  const int64_t s = r.w_scale();
  const uint32_t lo = r.h_off_lo();
  const int32_t hh = r.h_off_hi(), wh = r.w_off_hi();
  if (s == kHalf && lo == 0xC0000000u) resizebilin_b_hpc_x2(o, i, hh, wh);
  else if (s == kHalf && lo == 0) resizebilin_b_x2(o, i, hh);
  else if (s == kTwo) resizebilin_b_xhalf(o, i, hh, wh);
  else if (s == kEighth && lo == 0) resizebilin_b_x8(o, i, hh, wh);
  else if (s == kQuarter && lo == 0xA0000000u) resizebilin_b_hpc_x4(o, i, hh, wh);
  else if (s == kQuarter && lo == 0) resizebilin_b_x4(o, i, hh);
  else if (e[1] == 1 && e[2] == 1) resizebilin_b_1x1toNxM(o, i, 1);
  else if (s == k65to513) resizebilin_b_65to513(o, i, lo, hh, uint32_t(r.h[2]), uint32_t(r.h[3]));
  else return false;
  return true;
}

// The 16-bit table has a half-pixel x8 row too: 0.5 * 0.125 - 0.5 = -0.4375 has the fraction
// 0x90000000. The two 128 to 513 rows are told apart by the integer word of the width offset, -1
// for a start just below zero.
bool run_u16(D const* o, D const* i, Records const& r, dims4 const& e) {
  const int64_t s = r.w_scale();
  const uint32_t lo = r.h_off_lo();
  const int32_t hh = r.h_off_hi(), wh = r.w_off_hi();
  if (s == kTwo) resizebilin_h_xhalf(o, i, hh, wh);
  else if (s == kHalf && lo == 0xC0000000u) resizebilin_h_hpc_x2(o, i, hh, wh);
  else if (s == kHalf && lo == 0) resizebilin_h_x2(o, i, hh);
  else if (s == kQuarter && lo == 0xA0000000u) resizebilin_h_hpc_x4(o, i, hh, wh);
  else if (s == kQuarter && lo == 0) resizebilin_h_x4(o, i, hh);
  else if (s == kEighth && lo == 0x90000000u) resizebilin_h_hpc_x8(o, i, hh, wh);
  else if (s == kEighth && lo == 0) resizebilin_h_x8(o, i, hh, wh);
  else if (s == k128to513 && wh == -1) {
    // The half-pixel kernel takes words 7 and 8, which a shorter record would leave partly or
    // wholly at zero.
    if (r.h_words < 9) {
      zeltodsp_log(0, "%s:0::ERROR:resize_bilinear: height record of %u words, needs 9\n", kLogFile, r.h_words);
      return false;
    }
    resizebilin_h_128to513_hpc(o, i, lo, hh, r.h[7], r.h[8]);
  } else if (s == k128to513 && wh == 0) resizebilin_h_128to513(o, i, lo, hh, uint32_t(r.h[2]), uint32_t(r.h[3]));
  else if (s != k128to513 && e[1] == 1 && e[2] == 1) resizebilin_h_1x1toNxM(o, i, 1);
  else return false;
  return true;
}

}  // namespace

template <class T>
int resize_bilinear_slice_special(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  constexpr bool b8 = sizeof(typename T::element_type) == 1;
  Records r;
  unsigned wn = 0;
  if (!read(h_params, r.h, r.h_words) || !read(w_params, r.w, wn)) return 1;
  const dims4 e = dims_of(in);
  const dims4 want = {e[0], uint32_t(r.h[1]), uint32_t(r.w[1]), e[3]};
  const CroutonGrid<T> gi(in), go(out);
  // The kernels write whole descriptors from block origins: the output must
  // be of the slice's extent and both tensors start at a block origin.
  if (dims_of(out) != want || !gi.starts_at_block_origin() || !go.starts_at_block_origin() ||
      !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    const dims4 o = dims_of(out);
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear: output %ux%ux%ux%u is not the slice's %ux%ux%ux%u\n", kLogFile,
                 o[0], o[1], o[2], o[3], want[0], want[1], want[2], want[3]);
    return 1;
  }
  for (unsigned b = 0; b < e[0]; ++b) {
    // The descriptor takes width before height, the reverse of their order in dims4.
    const D di = gi.desc(b, e[2], e[1], e[3]);
    const D dout = go.desc(b, want[2], want[1], want[3]);
    if constexpr (b8) run_u8(&dout, &di, r, e);
    else run_u16(&dout, &di, r, e);
  }
  const float ratio = in.interface_scale() * out.interface_scale_recip();
  // The 16-bit band is narrower because its codes reach further: a ratio off by 0.005 shifts code
  // 255 by about 1.3 but code 65535 by about 328.
  const bool same = in.interface_offset() == out.interface_offset() &&
                    (b8 ? ratio > 0.995f && ratio < 1.005f : ratio > 0.99995f && ratio < 1.00005f);
  if (!same) {
    // Only the two packed words of q are used; its need flag applies the 8-bit band whatever the
    // element type.
    const auto q = trisk::resize_bilinear::requant_params(in.interface_offset(), in.interface_scale(),
                                                          out.interface_offset(), out.interface_scale_recip());
    // The conversion is in place over the blocks of all batches, so it must run once, after the
    // loop; inside it, earlier blocks would be converted again.
    void** blocks = go.table;
    const int32_t n = int32_t(go.per_batch * go.max_dims[0]);
    if constexpr (b8) requantize_crouton_u8(blocks, blocks, n, q.scale_word, q.offsets_word);
    else requantize_crouton_u16(blocks, blocks, n, q.scale_word, q.offsets_word, 1);
  }
  return 0;
}

ZP_REGISTER_OPS(
    trisk::op_as<"q::ResizeBilinear_slice.tcm", "ResizeBilinear_slice.tcm_special",
                 &resize_bilinear_slice_special<QUint8CroutonTensor_TCM>>,
    trisk::op_as<"q::ResizeBilinear_slice", "ResizeBilinear_slice_special",
                 &resize_bilinear_slice_special<QUint16CroutonTensor>>,
    trisk::op_as<"q::ResizeBilinear_slice.tcm", "ResizeBilinear_slice.tcm_special",
                 &resize_bilinear_slice_special<QUint16CroutonTensor_TCM>>);

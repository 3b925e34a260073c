// Bilinear upscale of 8-bit class scores fused with an argmax over depth: a
// slice whose input region carries one class in the class map gets that
// class everywhere; otherwise the scores are resized (the x4 kernel, or the
// 8-bit bilinear steps) and the largest class index taken per pixel.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/resize_kernels.h"
#include "kernels/include/search_sort.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/resize/resize_bilinear_general.h"

namespace {

using trisk::resize_bilinear::lower;
using trisk::resize_bilinear::position;
using trisk::resize_bilinear::upper;
using trisk::resize_bilinear::word64;

// Produces an upscaled map of int32 class indices, one batch slice at a time. The shared body
// reads the two axis records, checks shapes and storage, then picks a route per slice: fill with
// the single class found in the sampled region, run the x4 kernel into a stack stage and take the
// argmax from there, or interpolate pixel by pixel in scalar code. The two entry points differ in
// where the work area of the class check comes from, the stack or a scratch tensor. A work area
// that is too small disables that check but does not fail the op.
constexpr char kLogFile[] = "argmax_resize";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::resize_bilinear::AxisRecord;

// Holds 64 whole groups of 128 bytes, so the stack variant can check a region spanning up to 256
// aligned columns.
constexpr unsigned kStackWork = 8224;
// Limits of the staged x4 path; 8 chunks of 32 classes allow a depth of 256. They size the stack
// stage in the body, and fits_x4 enforces them, so the two must change together.
constexpr unsigned kStageRows = 8, kStageCols = 32, kStageChunks = 8;


uint8_t code_at(Tensor const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  trisk::InterfaceRef r;
  return *static_cast<uint8_t const*>(trisk::ops_int::element_at(t, b, h, w, d, &r));
}

// Half-open: end is one past the last index. region keeps end above first, so a range is not
// empty.
struct Range {
  unsigned first, end;
};
// From the first output position (clamped into the input) to two past the last.
Range region(AxisRecord const& a, unsigned size) {
  // Needs size and out_size of at least 1: with size 0 the clamp bounds would cross. The body
  // returns before calling this with a zero extent.
  const int64_t first = std::clamp<int64_t>(upper(a.offset), 0, int64_t(size) - 1);
  // The 2 covers the second tap of the last output and the exclusive end. With offset 0, scale
  // 0x40000000 (a quarter step) and 8 outputs, the last position is 1.75, so end is 1 + 2 = 3 and
  // rows 0 to 2 are checked.
  const int64_t last = int64_t(upper(position(a.offset, 0, a.out_size - 1, a.scale))) + 2;
  return {unsigned(first), unsigned(std::clamp<int64_t>(last, first + 1, size))};
}

// The class of the region, or -1 when it is mixed (0xFF counts as mixed).
// work: 128 bytes per group of 4 columns, rows folded into the first.
int uniform_class(Tensor const& map, unsigned b, Range rows, Range cols, uint8_t* work, unsigned map_d) {
  // Groups start at a multiple of 4 columns. For columns 5 to 9, c0 is 4, two groups are written
  // and column 5 sits at byte 32 of work. The caller computes the same group count to size the
  // work area.
  const unsigned c0 = cols.first / 4 * 4;
  const unsigned depth = std::min(map_d, 32u), width = dims_of(map)[2];
  for (unsigned g = 0; c0 + 4 * g < cols.end; ++g)
    for (unsigned c = 0; c < 4; ++c) {
      const unsigned col = c0 + 4 * g + c;
      for (unsigned ch = 0; ch < 32; ++ch) {
        // Aligned groups can reach past the map's width, and the map may have fewer than 32
        // channels; those places become 0 without a read.
        uint8_t v = 0;
        if (col < width && ch < depth) {
          v = code_at(map, b, rows.first, col, ch);
          // A mismatch turns v into 0xFF, which also ends the loop, so a mixed column cannot turn
          // back into a class.
          for (unsigned r = rows.first + 1; r < rows.end && v != 0xFF; ++r)
            if (code_at(map, b, r, col, ch) != v) v = 0xFF;
        }
        work[g * 128 + c * 32 + ch] = v;
      }
    }
  // Compares the channel 0 byte of the columns inside the region; columns added just by the
  // alignment to 4 are skipped.
  const uint8_t first = work[(cols.first - c0) * 32];
  if (first == 0xFF) return -1;
  for (unsigned col = cols.first; col < cols.end; ++col)
    if (work[((col - c0) / 4) * 128 + ((col - c0) % 4) * 32] != first) return -1;
  return first;
}

// The 8-bit bilinear steps of the tile path for one pixel and class: rows in
// 1/240 (bias 0x888888), columns in 1/34,952 (bias 0xF000), no requantization.
struct Tap {
  // The two input indices and the weight of i1; i0 gets the rest of 240 or 34952.
  unsigned i0, i1;
  uint32_t w;
};
Tap row_tap(AxisRecord const& h, unsigned y, unsigned size) {
  // The bias is about half of 1/240 in units of 2^-32, so the truncating product below rounds the
  // weight to nearest.
  const int64_t p = position(h.offset, 0x888888, y, h.scale);
  const int32_t u = upper(p);
  const unsigned i = unsigned(std::clamp<int64_t>(u, 0, int64_t(size) - 1));
  // Before the first and from the last input row on, the weight is 0 and both taps are the clamped
  // row. i + 1 is therefore used only where that row exists.
  const uint32_t lo = (u >= int32_t(size) - 1 || u < 0) ? 0 : lower(p);
  // Gives 0 to 239: a fraction of one half, 0x80000000, becomes 120.
  const uint32_t w1 = uint32_t((uint64_t{lo} * 240) >> 32);
  return {i, w1 == 0 ? i : i + 1, w1};
}
Tap col_tap(AxisRecord const& w, unsigned x, unsigned size) {
  // Same scheme as row_tap with a finer unit: 0xF000 is about half of 1/34952 in units of 2^-32.
  const int64_t p = position(w.offset, 0xF000, x, w.scale);
  const int32_t u = upper(p);
  const unsigned i = unsigned(std::clamp<int64_t>(u, 0, int64_t(size) - 1));
  const uint32_t lo = (u >= int32_t(size) - 1 || u < 0) ? 0 : lower(p);
  const uint32_t w1 = uint32_t((uint64_t{lo} * 34952) >> 32);
  return {i, w1 == 0 ? i : i + 1, w1};
}
uint8_t bilinear8(Tensor const& in, unsigned b, Tap const& th, Tap const& tw, unsigned d) {
  const uint32_t w0 = 240 - th.w, wl = 34952 - tw.w;
  const uint32_t u0 = code_at(in, b, th.i0, tw.i0, d) * w0 + code_at(in, b, th.i1, tw.i0, d) * th.w;
  const uint32_t u1 = code_at(in, b, th.i0, tw.i1, d) * w0 + code_at(in, b, th.i1, tw.i1, d) * th.w;
  // The weights sum to 240 * 34952 = 8388480, just under 2^23, so even four codes of 255 give
  // 2139062400, which fits 32 bits.
  const uint32_t s = u0 * wl + u1 * tw.w;
  // Shifts by 16 and then 7 bits, rounding both times, to divide by 2^23. For four codes of 255, t
  // is 32640 and the result is (32640 + 64) >> 7 = 255.
  const int32_t t = std::min<int32_t>(int32_t((uint64_t{s} + 32768) >> 16), 32767);
  return uint8_t(std::clamp((t + 64) >> 7, 0, 255));
}

template <class TIn>
bool fits_x4(TIn const& scores, AxisRecord const& h, AxisRecord const& w, dims4 const& e) {
  // 0x40000000 is a step of a quarter input pixel. The row offset may be any whole number, since
  // the kernel call receives its upper part, but the column offset must be exactly 0.
  return h.scale == 0x40000000LL && w.scale == 0x40000000LL && lower(h.offset) == 0 && w.offset == 0 &&
         h.out_size <= kStageRows && w.out_size <= kStageCols && (e[3] + 31) / 32 <= kStageChunks &&
         trisk::ops_int::CroutonGrid<TIn>(scores).starts_at_block_origin();
}

}  // namespace

template <class TIn>
int argmax_resize_body(int32_t* out, uint8_t* work, unsigned work_bytes, TIn const& scores, TIn const& class_map,
                       Int32Tensor const& h_params, Int32Tensor const& w_params, uint64_t out_words) {
  AxisRecord h, w;
  if (!trisk::resize_bilinear::read_record(h_params, 5, h) || !trisk::resize_bilinear::read_record(w_params, 5, w))
    return 1;
  const dims4 e = dims_of(scores), m = dims_of(class_map);
  const uint64_t per_batch = uint64_t{h.out_size} * w.out_size;
  // Empty output succeeds before the checks below, so a null output, passed as 0 words, is refused
  // only when there is something to write.
  if (per_batch == 0 || e[0] == 0) return 0;
  // The map must be at least as large as the scores in batches, rows and columns, because the
  // region is computed from the score extents and then read from the map. Dividing out_words
  // avoids overflow in the product.
  if (e[1] == 0 || e[2] == 0 || e[3] == 0 || m[0] < e[0] || m[1] < e[1] || m[2] < e[2] || m[3] == 0 ||
      out_words / e[0] < per_batch || !trisk::ops_int::storage_covers_dims(scores) ||
      !trisk::ops_int::storage_covers_dims(class_map)) {
    zeltodsp_log(0, "%s:0::ERROR:argmax_resize: %ux%ux%ux%u scores, %ux%ux%ux%u classes, %llu output words for %ux%u\n",
                 kLogFile, e[0], e[1], e[2], e[3], m[0], m[1], m[2], m[3], static_cast<unsigned long long>(out_words),
                 h.out_size, w.out_size);
    return 1;
  }
  const Range rows = region(h, e[1]), cols = region(w, e[2]);
  const unsigned groups = (cols.end - cols.first / 4 * 4 + 3) / 4;
  // Too little work area is logged but not fatal: cls stays -1 and each slice is resized in full.
  const bool check = uint64_t{groups} * 128 <= work_bytes;
  if (!check)
    zeltodsp_log(0, "%s:0::ERROR:argmax_resize: region of %u column groups past the work area of %u bytes\n",
                 kLogFile, groups, work_bytes);
  const bool x4 = fits_x4(scores, h, w, e);
  for (unsigned b = 0; b < e[0]; ++b) {
    int32_t* o = out + per_batch * b;
    const int cls = check ? uniform_class(class_map, b, rows, cols, work, m[3]) : -1;
    if (cls >= 0) {
      std::fill(o, o + per_batch, int32_t(cls));
      continue;
    }
    if (x4) {
      // The staged slice as a crouton region of its own blocks.
      const unsigned chunks = (e[3] + 31) / 32, cblocks = (w.out_size + 7) / 8;
      alignas(128) uint8_t stage[kStageChunks * 4][2048];
      void* table[kStageChunks * 4];
      for (unsigned i = 0; i < cblocks * chunks; ++i) table[i] = stage[i];
      const trisk::ops_int::CroutonGrid<TIn> gi(scores);
      const CroutonBatchDesc di = gi.desc(b, e[2], e[1], e[3]);
      // The table address is narrowed to 32 bits, so this path relies on 32-bit addresses. stage
      // and table must outlive both kernel calls.
      const CroutonBatchDesc ds = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&table[0])), chunks,
                                   cblocks * chunks, w.out_size, h.out_size, e[3]};
      // Fills the stage that the argmax call then reads, so the order is fixed.
      resizebilin_b_x4(&ds, &di, upper(h.offset));
      sarn_argminmax_depth_crouton_b(o, &ds, 8, 1);
      continue;
    }
    for (unsigned y = 0; y < h.out_size; ++y) {
      const Tap th = row_tap(h, y, e[1]);
      for (unsigned x = 0; x < w.out_size; ++x) {
        const Tap tw = col_tap(w, x, e[2]);
        unsigned best = 0;
        // Starts below the smallest code, so class 0 is taken even when its score is 0.
        int top = -1;
        for (unsigned d = 0; d < e[3]; ++d) {
          const int v = bilinear8(scores, b, th, tw, d);
          if (v > top) top = v, best = d;  // ties to the lowest index
        }
        o[y * w.out_size + x] = int32_t(best);
      }
    }
  }
  return 0;
}

template <class TOut, class TIn>
int argmax_resize(TOut& out, TIn const& scores, TIn const& class_map, Int32Tensor const& h_params,
                  Int32Tensor const& w_params) {
  alignas(128) uint8_t work[kStackWork];
  auto* o = static_cast<int32_t*>(out.raw_data());
  const uint64_t n = o == nullptr ? 0 : out.total_storage_elements();
  return argmax_resize_body(o, work, kStackWork, scores, class_map, h_params, w_params, n);
}

template <class TOut, class TScratch, class TIn>
int argmax_resize(TOut& out, TScratch& scratch, TIn const& scores, TIn const& class_map, Int32Tensor const& h_params,
                  Int32Tensor const& w_params) {
  // Same body with a caller-supplied work area, which can admit wider regions to the class check
  // than the stack buffer does.
  auto* o = static_cast<int32_t*>(out.raw_data());
  const uint64_t n = o == nullptr ? 0 : out.total_storage_elements();
  auto* work = static_cast<uint8_t*>(scratch.raw_data());
  // Counts the scratch as 32-bit words. A null scratch gives 0 bytes, which turns the class check
  // off, and the total is capped before it is narrowed to unsigned.
  const uint64_t bytes = work == nullptr ? 0 : uint64_t(scratch.total_storage_elements()) * 4;
  return argmax_resize_body(o, work, unsigned(std::min<uint64_t>(bytes, UINT32_MAX)), scores, class_map, h_params,
                            w_params, n);
}

template int argmax_resize<Int32Tensor, QUint8CroutonTensor>(Int32Tensor&, QUint8CroutonTensor const&,
                                                             QUint8CroutonTensor const&, Int32Tensor const&,
                                                             Int32Tensor const&);
template int argmax_resize<Int32Tensor, Int32Tensor, QUint8CroutonTensor>(Int32Tensor&, Int32Tensor&,
                                                                          QUint8CroutonTensor const&,
                                                                          QUint8CroutonTensor const&,
                                                                          Int32Tensor const&, Int32Tensor const&);

// The Scratch name takes one more tensor, right after the output; both names cover plain and
// quantized int32 outputs, in TCM and outside it.
ZP_REGISTER_OPS(
    trisk::op<"q::ArgmaxResize.depth.tcm", &argmax_resize<Int32Tensor, QUint8CroutonTensor>>,
    trisk::op<"q::ArgmaxResize.depth.tcm", &argmax_resize<Int32Tensor_TCM, QUint8CroutonTensor_TCM>>,
    trisk::op<"q::ArgmaxResize.depth.tcm", &argmax_resize<QuantInt32Tensor, QUint8CroutonTensor>>,
    trisk::op<"q::ArgmaxResize.depth.tcm", &argmax_resize<QuantInt32Tensor_TCM, QUint8CroutonTensor_TCM>>,
    trisk::op<"q::ArgmaxResize_Scratch.depth.tcm", &argmax_resize<Int32Tensor, Int32Tensor, QUint8CroutonTensor>>,
    trisk::op<"q::ArgmaxResize_Scratch.depth.tcm",
              &argmax_resize<Int32Tensor_TCM, Int32Tensor_TCM, QUint8CroutonTensor_TCM>>,
    trisk::op<"q::ArgmaxResize_Scratch.depth.tcm",
              &argmax_resize<QuantInt32Tensor, Int32Tensor, QUint8CroutonTensor>>,
    trisk::op<"q::ArgmaxResize_Scratch.depth.tcm",
              &argmax_resize<QuantInt32Tensor_TCM, Int32Tensor_TCM, QUint8CroutonTensor_TCM>>);

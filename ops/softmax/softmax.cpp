// Softmax over depth of quantized crouton tensors: the parameter fold, the
// three block walks that hand blocks to the Sarn kernels, the compiled VTCM
// record, and the small-depth kernel dispatch.
#include "ops/softmax/softmax.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/softmax_fast_kernels.h"
#include "kernels/include/softmax.h"

namespace trisk {
namespace {

// Computes softmax along depth on block-pointer tables. Each op first reduces its parameters to
// two multiplier-and-shift words, k for the exponent and o for the output step, folded from beta
// and the tensor steps or read from integer operands. run_walk then checks the tensors and picks a
// walk by element size and block shape; 16-bit walks share the work by slice, while the first
// slice does all the 8-bit work. The compiled record keeps words and tables from compute for later
// runs. A flat reference and the op registrations follow. Failures return 255, success 0.
constexpr char kLogFile[] = "softmax";

// The 8-bit kernel's work area: 512 bytes per depth chunk.
constexpr uint32_t kWorkBytesPerChunk = 512;

// Copies the bytes because reading a float through an integer pointer breaks the aliasing rules.
// The folds below take the exponent and mantissa fields from the result.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// m x 2^(cap - s0): a right shift by s0 - cap or a left one for s0 < 0;
// shifts of 32 or more give 0.
SoftmaxWord capped(uint32_t m, int32_t s0, int32_t cap) {
  // The pair stands for m / 2^s, so a shift already within 0 to cap passes unchanged. Otherwise s
  // becomes cap and m absorbs the difference: with cap 14, m = 128 and s0 = 16 become 32 and 14,
  // the same value.
  if (s0 >= 0 && s0 <= cap) return {m, s0};
  const int32_t k = cap - s0;
  // A 32-bit shift by 32 or more is undefined in C++, hence the tests. The right shift truncates:
  // with cap 14, m = 129 and s0 = 16 also give 32.
  if (k < 0) return {-k >= 32 ? 0u : m >> -k, cap};
  return {k >= 32 ? 0u : m << k, cap};
}

// Byte tensors need a work area and ignore the slice split; this constant picks that path at
// compile time.
template <class T>
constexpr bool kBytes = T::element_size == 1;
// One-row blocks mark the H1-wide layout. run_walk tests this after kBytes, so it only separates
// the two 16-bit walks.
template <class T>
constexpr bool kWide = T::layout::block_rows == 1;

bool read_first(Tensor const& t, float& v) { return softmax_first_value(t, v); }

// An integer parameter as unsigned through float: negatives (and NaN) are 0.
bool read_unsigned(Tensor const& t, uint32_t& v) {
  // A float has a 24-bit significand, so integers above 2^24 can lose low bits: 16777217 arrives
  // as 16777216.
  float f = 0.0f;
  if (!read_first(t, f)) return false;
  // Converting an out-of-range float to an integer is undefined, so both ends are settled before
  // the cast. The form !(f > 0) also catches NaN, which f <= 0 would let through.
  v = !(f > 0.0f) ? 0u : f >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(f);
  return true;
}

// A depth block holds 32 channels and the last one may be partial: depth 33 takes 2 chunks.
uint32_t chunks_of(uint32_t d) { return (d + 31) / 32; }

// What every walk needs: equal extents, storage for them, and (16-bit) the
// same depth-chunk stride in both tables, which the kernels step by.
template <class Tout, class Tin>
bool walkable(Tout const& out, Tin const& in) {
  const auto e = ops_int::dims_of(in);
  // The walks take their loop bounds from the input alone and index the output table with them, so
  // the extents must match exactly.
  if (ops_int::dims_of(out) != e) {
    OPLOG_ERROR("softmax: output %ux%ux%ux%u differs from input %ux%ux%ux%u", ops_int::dims_of(out)[0],
                ops_int::dims_of(out)[1], ops_int::dims_of(out)[2], ops_int::dims_of(out)[3], e[0], e[1], e[2], e[3]);
    return false;
  }
  if (!ops_int::storage_covers_dims(out) || !ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("softmax: a tensor has no storage for its blocks");
    return false;
  }
  // The 8-bit walks look up both tables anew for each column block and give the kernels no stride,
  // so their tables may differ in padding. band_call has a single stride for both tables.
  if constexpr (!kBytes<Tin>) {
    if (ops_int::CroutonGrid<Tout>(out).depth_blocks != ops_int::CroutonGrid<Tin>(in).depth_blocks) {
      OPLOG_ERROR("softmax: output and input depth chunks differ");
      return false;
    }
  }
  return true;
}

// The 16-bit kernel on one band: its column blocks `stride` entries apart.
int32_t band_call(void** out_pos, void** in_pos, SoftmaxWord k, SoftmaxWord o, uint32_t d, uint32_t width,
                  uint32_t begin, uint32_t end, uint32_t stride) {
  auto* op = reinterpret_cast<uint16_t* const*>(out_pos);
  auto const* ip = reinterpret_cast<uint16_t const* const*>(in_pos);
  // The wrapper takes no stride, so it serves only tables with exactly ceil(d / 32) entries per
  // column block. For d = 40 that is 2; a table padded to 4 entries goes to the call below with
  // stride 4.
  if (stride == chunks_of(d))
    return softmax_h_approx_crouton_wrapper(op, ip, static_cast<int32_t>(k.m), k.s, static_cast<int32_t>(o.m), o.s,
                                            static_cast<int32_t>(d), static_cast<int32_t>(width),
                                            static_cast<int32_t>(begin), static_cast<int32_t>(end));
  softmax_h_approx_crouton_sarn(op, ip, static_cast<int32_t>(k.m), k.s, static_cast<int32_t>(o.m), o.s,
                                static_cast<int32_t>(d), static_cast<int32_t>(width), static_cast<int32_t>(begin),
                                static_cast<int32_t>(end), static_cast<int32_t>(stride));
  return 0;
}

// Slice n of the word, at least 1, and its index.
std::pair<uint32_t, uint32_t> slice_of(OsS oss) {
  // The low 14 bits are the slice count and the high 16 the index; bits 14 and 15 are ignored.
  // 0x00010004 is slice 1 of 4, and a zero word is slice 0 of 1, the whole job.
  const uint32_t w = oss.word;
  return {std::max<uint32_t>(1, w & 0x3FFF), w >> 16};
}

}  // namespace

// Rewrites e^(beta * x) as a power of two: with x = step_in * q it equals 2^(p * q) for the p
// returned here. Multiplying in another order may change the last bit of p, and so the folded
// words.
float softmax_exponent_scale(float beta, float step_in) {
  const float log2e = 1.442695f;
  const float s = step_in * log2e;
  return beta * s;
}

// Keeps the implicit leading one and the top 7 mantissa bits and truncates the rest; the sign bit
// takes no part. p = 1.0 has exponent field 127, so m = 128 and s = 7. p = 0 gives s0 = 134, which
// capped turns into m = 0 and s = 14.
SoftmaxWord softmax_fold8(float p) {
  const uint32_t b = bits_of(p);
  return capped(128 + ((b & 0x7FFFFF) >> 16), 134 - static_cast<int32_t>((b >> 23) & 0xFF), 14);
}

// The same split with 15 mantissa bits and a cap of 22. p = 0.75 has exponent field 126, so m =
// 32768 + 16384 = 49152 and s = 16, and 49152 / 65536 is 0.75 again.
SoftmaxWord softmax_fold16(float p) {
  const uint32_t b = bits_of(p);
  return capped(32768 + ((b & 0x7FFFFF) >> 8), 142 - static_cast<int32_t>((b >> 23) & 0xFF), 22);
}

// There is no cap here, so the shift can leave the range the input folds keep. A step of 1/256 has
// exponent field 119 and gives m = 32768, s = 23; a step of 2^16 gives s = -1.
SoftmaxWord softmax_fold_out(float step_out) {
  const uint32_t b = bits_of(step_out);
  return {32768 + ((b & 0x7FFFFF) >> 8), 142 - static_cast<int32_t>((b >> 23) & 0xFF)};
}

// ---- the walks ----

template <class Tout, class Tin>
GraphStatus softmax_crouton_run_8bit(Tout& out, void* work_area, Tin const& in, SoftmaxWord k, SoftmaxWord o) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:112:FAST softmax approximation\n", kLogFile);
  const auto e = ops_int::dims_of(in);
  const ops_int::CroutonGrid<Tin> gi(in);
  const ops_int::CroutonGrid<Tout> go(out);
  for (uint32_t b = 0; b < e[0]; ++b) {
    ops_int::prefetch_entries(gi.entry_padded(b, 0, 0, 0), gi.per_batch);
    ops_int::prefetch_entries(go.entry_padded(b, 0, 0, 0), go.per_batch);
    // A block is 8 rows by 8 columns by 32 channels of one byte. The loops visit block corners, so
    // partial blocks at the bottom and right edges get their turn too.
    for (uint32_t h0 = 0; h0 < e[1]; h0 += 8) {
      // Rows are clipped to the height: h = 20 gives bands of 8, 8 and 4 rows. Columns are not,
      // since the kernel call takes no width.
      const uint32_t rows = std::min<uint32_t>(8, e[1] - h0);
      for (uint32_t w0 = 0; w0 < e[2]; w0 += 8) {
        // Positions from each table's own geometry: the same entries as
        // stepping ceil(d/32) per column block when the tables are tight.
        auto* op = reinterpret_cast<uint8_t* const*>(go.entry_padded(b, h0, w0, 0));
        auto const* ip = reinterpret_cast<uint8_t const* const*>(gi.entry_padded(b, h0, w0, 0));
        // One row of a block is 8 x 32 = 256 bytes, two 128-byte vectors, so row r starts at
        // vector 2 * r. All calls use the same work area and must therefore run one after another.
        for (uint32_t r = 0; r < rows; ++r)
          softmax_b_approx_crouton_v79(op, ip, static_cast<int32_t>(k.m), k.s, static_cast<int32_t>(o.m), o.s,
                                       static_cast<int32_t>(e[3]), static_cast<int32_t>(2 * r), work_area);
      }
    }
  }
  return 0;
}

// Slices split the rows inside each 8-row band, not the list of bands: a slice with work visits
// every batch and band and covers the same byte range in each. The kernel goes through the columns
// itself, from the width it is given.
template <class Tout, class Tin>
GraphStatus softmax_crouton_run_16bit(Tout& out, Tin const& in, SoftmaxWord k, SoftmaxWord o, OsS slice) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:112:FAST softmax approximation\n", kLogFile);
  const auto e = ops_int::dims_of(in);
  const auto [n, i] = slice_of(slice);
  // Rows per slice come from the full height, rounded up, and are clamped to one band afterwards.
  // h = 8 with n = 4 gives 2, so slice 1 takes bytes 512 to 1024. h = 16 gives 4, so slices 0 and
  // 1 cover the band and slices 2 and 3 have nothing to do.
  const uint32_t rpp = (e[1] + n - 1) / n;
  // Rows past the band end the range: no row count wraps the byte offsets.
  const uint32_t begin = static_cast<uint32_t>(std::min<uint64_t>(8, uint64_t{i} * rpp)) * 256;
  // A row of a 16-bit block is 4 columns x 32 channels x 2 bytes = 256 bytes. The end of slice i
  // equals the start of slice i + 1, so slices neither overlap nor leave gaps.
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(8, (uint64_t{i} + 1) * rpp)) * 256;
  // A slice with nothing to do makes no call.
  if (i >= n || begin >= end) return 0;
  const ops_int::CroutonGrid<Tin> gi(in);
  const ops_int::CroutonGrid<Tout> go(out);
  for (uint32_t b = 0; b < e[0]; ++b) {
    ops_int::prefetch_entries(gi.entry_padded(b, 0, 0, 0), gi.per_batch);
    ops_int::prefetch_entries(go.entry_padded(b, 0, 0, 0), go.per_batch);
    // A shorter last band gets the same range: with h = 10 and one slice, the second band also
    // computes its 6 padding rows. The stride comes from the input table but serves both, which is
    // why walkable compares them.
    for (uint32_t h0 = 0; h0 < e[1]; h0 += 8)
      band_call(go.entry_padded(b, h0, 0, 0), gi.entry_padded(b, h0, 0, 0), k, o, e[3], e[2], begin, end,
                gi.depth_blocks);
  }
  return 0;
}

// A block here is a single row of 32 columns, so slices split columns instead of rows, and the row
// loop steps by 1.
template <class Tout, class Tin>
GraphStatus softmax_crouton_run_wide(Tout& out, Tin const& in, SoftmaxWord k, SoftmaxWord o, OsS slice) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:112:FAST softmax approximation\n", kLogFile);
  const auto e = ops_int::dims_of(in);
  const auto [n, i] = slice_of(slice);
  if (i >= n) return 0;
  // Whole 256-byte units of four columns per slice: a unit split between two
  // slices would be computed twice at once, and the last past the block.
  const uint32_t k2 = (8 + n - 1) / n;
  // Eight units fill a 2048-byte block. n = 3 gives k2 = 3 and the ranges 0 to 768, 768 to 1536
  // and 1536 to 2048. With more than 8 slices k2 is 1, and slices from index 8 on come out empty.
  const uint32_t begin = std::min<uint32_t>(256 * i * k2, 2048);
  const uint32_t end = std::min<uint32_t>(256 * (i + 1) * k2, 2048);
  const ops_int::CroutonGrid<Tin> gi(in);
  const ops_int::CroutonGrid<Tout> go(out);
  // Full blocks and the partial last block go to the kernel separately, because the last one may
  // need a shorter byte range. w = 74 is 2 full blocks and r = 10.
  const uint32_t full = e[2] / 32, r = e[2] % 32;
  for (uint32_t b = 0; b < e[0]; ++b) {
    ops_int::prefetch_entries(gi.entry_padded(b, 0, 0, 0), gi.per_batch);
    ops_int::prefetch_entries(go.entry_padded(b, 0, 0, 0), go.per_batch);
    for (uint32_t h = 0; h < e[1]; ++h) {
      void** ip = gi.entry_padded(b, h, 0, 0);
      void** op = go.entry_padded(b, h, 0, 0);
      // One row of 32 columns takes as many bytes as 8 rows of 4 columns, the shape band_call
      // works on. Each full block therefore counts as 4 columns of width, and begin and end choose
      // units of four columns where the other walk chooses rows.
      if (full != 0 && end > begin) band_call(op, ip, k, o, e[3], 4 * full, begin, end, gi.depth_blocks);
      if (r != 0) {
        // The tail is computed in steps of 8 columns, 512 bytes: r = 10 rounds up to 16 columns
        // and ends at byte 1024.
        const uint32_t end_r = std::min<uint32_t>(end, 512 * ((r + 7) / 8));
        // A slice that starts beyond the tail's last column group makes no call. The tail block's
        // entries follow those of the full blocks, depth_blocks entries for each.
        if (end_r > begin)
          band_call(op + full * go.depth_blocks, ip + full * gi.depth_blocks, k, o, e[3], 4, begin, end_r,
                    gi.depth_blocks);
      }
    }
  }
  return 0;
}

namespace {

// The walk of the tensors' kind; 8-bit needs a work area of 512 bytes per
// depth chunk.
template <class Tout, class Tin>
GraphStatus run_walk(Tout& out, Tin const& in, SoftmaxWord k, SoftmaxWord o, void* area, uint32_t area_bytes,
                     OsS oss) {
  // Runs before any table is stepped through. The walks themselves check neither extents nor
  // storage.
  if (!walkable(out, in)) return 255;
  if constexpr (kBytes<Tin>) {
    const uint32_t d = ops_int::dims_of(in)[3];
    // The 64-bit product keeps a huge depth from wrapping to a small size and passing. Depth 100
    // takes 4 chunks, so 2048 bytes.
    if (area == nullptr || uint64_t{chunks_of(d)} * kWorkBytesPerChunk > area_bytes) {
      OPLOG_ERROR("softmax: a work area of %u bytes cannot hold depth %u", area_bytes, d);
      return 255;
    }
    // The 8-bit walk does the whole tensor; a second slice would only repeat
    // it, on the same scratch.
    if ((oss.word >> 16) != 0) return 0;
    // Reached by slice index 0 only, after the checks. Later slices report success without work,
    // though they too return 255 if a check fails.
    return softmax_crouton_run_8bit(out, area, in, k, o);
  } else if constexpr (kWide<Tin>) {
    return softmax_crouton_run_wide(out, in, k, o, oss);
  } else {
    return softmax_crouton_run_16bit(out, in, k, o, oss);
  }
}

template <class T>
float step_of(T const& t) {
  return t.interface_scale();
}

// The scratch output's data as a work area.
template <class Ts>
std::pair<void*, uint32_t> scratch_area(Ts& scratch) {
  void* p = scratch.raw_data();
  const uint32_t n = scratch.total_storage_bytes();
  // A null or misaligned buffer is not reported here. run_walk rejects the null area for 8-bit
  // tensors and does not look at it for 16-bit ones.
  if (p == nullptr || reinterpret_cast<uintptr_t>(p) % 4 != 0) return {nullptr, 0};
  return {p, n};
}

// Fills k from beta and the input step, and o from the output step. The input's zero point plays
// no part: it multiplies each exponential and their sum by the same factor, which cancels in the
// division.
template <class Tout, class Tin>
bool folded_beta(Tout const& out, Tin const& in, Tensor const& beta, SoftmaxWord& k, SoftmaxWord& o) {
  float bv = 0.0f;
  if (!read_first(beta, bv)) {
    OPLOG_ERROR("softmax: beta has no element");
    return false;
  }
  const float p = softmax_exponent_scale(bv, step_of(in));
  // Only k depends on the element size. The output step keeps its 16-bit multiplier for 8-bit
  // tensors as well.
  k = kBytes<Tin> ? softmax_fold8(p) : softmax_fold16(p);
  o = softmax_fold_out(step_of(out));
  return true;
}

// Takes the words ready-made: p1 is m, p2 is s and p3 the output multiplier. No cap is applied, so
// whoever builds these operands must keep s in the kernel's range.
template <class Tin>
bool fixed_words(Tensor const& p1, Tensor const& p2, Tensor const& p3, SoftmaxWord& k, SoftmaxWord& o) {
  uint32_t m = 0, s = 0, mo = 0;
  if (!read_unsigned(p1, m) || !read_unsigned(p2, s) || !read_unsigned(p3, mo)) {
    OPLOG_ERROR("softmax: a parameter operand has no element");
    return false;
  }
  k = {m, static_cast<int32_t>(s)};
  // The output shift is not an operand; it is a constant for each element size, and the multiplier
  // in p3 has to be scaled to match it.
  o = {mo, kBytes<Tin> ? 20 : 0};
  return true;
}

}  // namespace

template <class Tout, class Tin>
GraphStatus softmax_crouton_impl(Tout& out, Tin const& in, Tensor const& beta, OsS oss) {
  SoftmaxWord k, o;
  if (!folded_beta(out, in, beta, k, o)) return 255;
  if constexpr (kBytes<Tin>) {
    // 64 KiB holds 128 chunks, so this form reaches depth 4096; above that run_walk returns 255.
    // The buffer lives on the stack of the calling thread.
    alignas(128) uint8_t area[64 * 1024];
    return run_walk(out, in, k, o, area, sizeof area, oss);
  } else {
    return run_walk(out, in, k, o, nullptr, 0, oss);
  }
}

// The scratch output takes the place of the stack buffer, so its size sets the depth limit: 128
// int32 elements for each chunk of 32 channels.
template <class Tout, class Tscratch, class Tin>
GraphStatus softmax_crouton_impl(Tout& out, Tscratch& scratch, Tin const& in, Tensor const& beta, OsS oss) {
  SoftmaxWord k, o;
  if (!folded_beta(out, in, beta, k, o)) return 255;
  const auto [area, bytes] = scratch_area(scratch);
  return run_walk(out, in, k, o, area, bytes, oss);
}

template <class Tout, class Tin, class P, class P2>
GraphStatus softmax_crouton_fixed_impl(Tout& out, Tin const& in, P const& p1, P2 const& p2, P2 const& p3, OsS oss) {
  SoftmaxWord k, o;
  if (!fixed_words<Tin>(p1, p2, p3, k, o)) return 255;
  if constexpr (kBytes<Tin>) {
    // Half the size of the buffer in the beta form: 64 chunks, so depth 2048 at most.
    alignas(128) uint8_t area[32 * 1024];
    return run_walk(out, in, k, o, area, sizeof area, oss);
  } else {
    return run_walk(out, in, k, o, nullptr, 0, oss);
  }
}

template <class Tout, class Tscratch, class Tin>
GraphStatus softmax_crouton_fixed_impl(Tout& out, Tscratch& scratch, Tin const& in, Int32Sclr const& p1,
                                       Int32Sclr const& p2, Int32Sclr const& p3, OsS oss) {
  SoftmaxWord k, o;
  if (!fixed_words<Tin>(p1, p2, p3, k, o)) return 255;
  const auto [area, bytes] = scratch_area(scratch);
  return run_walk(out, in, k, o, area, bytes, oss);
}

// ---- the compiled record ----

template <class OpClass>
bool softmax_params::compute(Graph&, OpClass const& op) {
  using T = QUint16CroutonTensor_TCM;
  clear_after_recompile_link(*this);
  // These casts are unchecked. The op class has to guarantee that input 0 and output 0 are 16-bit
  // croutons in VTCM.
  T const& out = static_cast<T const&>(*op.output(0));
  T const& in = static_cast<T const&>(*op.input(0));
  float beta = 0.0f;
  // The first integer parameter is beta here; the plain path reads it as m.
  if (!read_first(*op.input(1), beta) || !walkable(out, in)) return false;
  const auto e = ops_int::dims_of(in);
  const ops_int::CroutonGrid<T> gi(in);
  const ops_int::CroutonGrid<T> go(out);
  const SoftmaxWord k = softmax_fold16(softmax_exponent_scale(beta, in.interface_scale()));
  const SoftmaxWord o = softmax_fold_out(out.interface_scale());
  // The record keeps pointers to the block tables, not copies, so it holds only as long as both
  // tensors keep these tables.
  in_blocks = in.blocktab_ptr();
  out_blocks = out.blocktab_ptr();
  b = e[0];
  h = e[1];
  w = e[2];
  d = e[3];
  beta_m = static_cast<int32_t>(k.m);
  beta_s = k.s;
  out_m = static_cast<int32_t>(o.m);
  out_s = o.s;
  // Entries per batch, used by softmax_params_run both as the prefetch length and as the step from
  // one batch to the next.
  in_nblocks = gi.per_batch;
  out_nblocks = go.per_batch;
  return true;
}

GraphStatus softmax_params_run(softmax_params const& p) {
  // Band by band and batch by batch, rows [0, min(8, h)) of each: one call
  // over [0, 256 h) would run past the band for h > 8 and miss later batches.
  // The band strides are the tables' own, from the op's tensors.
  using T = QUint16CroutonTensor_TCM;
  // The const is dropped because band_call takes plain void** tables; the entries themselves are
  // not written here.
  void** ib = const_cast<void**>(p.in_blocks);
  void** ob = const_cast<void**>(p.out_blocks);
  ops_int::prefetch_entries(ib, p.in_nblocks);
  ops_int::prefetch_entries(ob, p.out_nblocks);
  Op const* op = static_cast<Op const*>(p.node.op);
  if (op == nullptr || ib == nullptr || ob == nullptr) return 0;
  // The grids supply row_blocks and depth_blocks, which compute does not store. In
  // get_input_output, true selects the input and false the output.
  const ops_int::CroutonGrid<T> gi(static_cast<T const&>(*op->get_input_output(0, true)));
  const ops_int::CroutonGrid<T> go(static_cast<T const&>(*op->get_input_output(0, false)));
  const SoftmaxWord k{static_cast<uint32_t>(p.beta_m), p.beta_s}, o{static_cast<uint32_t>(p.out_m), p.out_s};
  // h0 / 8 is evaluated first, so the offset is the band index times the entries per band: batch 1
  // at h0 = 16 starts at in_nblocks + 2 * row_blocks. For h = 20 all three bands get 2048 bytes,
  // padding rows of the last one included.
  for (uint32_t b = 0; b < p.b; ++b)
    for (uint32_t h0 = 0; h0 < p.h; h0 += 8)
      band_call(ob + b * p.out_nblocks + h0 / 8 * go.row_blocks, ib + b * p.in_nblocks + h0 / 8 * gi.row_blocks, k,
                o, p.d, p.w, 0, 256 * std::min<uint32_t>(8, p.h), gi.depth_blocks);
  return 0;
}

// The slice word is not used; one run covers the whole tensor.
GraphStatus softmax_params::run(softmax_params const& p, Graph*, OsS) { return softmax_params_run(p); }

// The answer depends on one recompile flag of the graph alone; neither the op nor the record's own
// fields are compared.
bool softmax_params::refresh(Graph& g, Op const&) const { return g.recompile_flags[1] == 0; }

// ---- small depth ----

template <class Tout, class Tscratch, class Tin>
GraphStatus softmax_crouton_smalld_impl(Tout& out, Tscratch& scratch, Tin const& in, Tensor const& beta, OsS oss) {
  if ((oss.word >> 16) != 0) return 0;  // the first slice does the whole tensor
  SoftmaxWord k, o;
  if (!folded_beta(out, in, beta, k, o)) return 255;
  if (!walkable(out, in)) return 255;
  const auto e = ops_int::dims_of(in);
  const auto [area, bytes] = scratch_area(scratch);
  // Checked before the area, so a depth of 300 is reported as a depth error whatever the scratch
  // size.
  if (e[3] > 256) {
    OPLOG_ERROR("softmax: depth %u above 256 for smalld", e[3]);
    return 255;
  }
  // The same rule as in run_walk, which this op does not go through. At the limit of 256 channels
  // it asks for 8 x 512 = 4096 bytes.
  if (area == nullptr || uint64_t{chunks_of(e[3])} * kWorkBytesPerChunk > bytes) {
    OPLOG_ERROR("softmax: a work area of %u bytes cannot hold depth %u", bytes, e[3]);
    return 255;
  }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:231:FAST softmax approximation smalld (d_in <= 256)\n", kLogFile);
  const ops_int::CroutonGrid<Tin> gi(in);
  const ops_int::CroutonGrid<Tout> go(out);
  for (uint32_t b = 0; b < e[0]; ++b) {
    ops_int::prefetch_entries(gi.entry_padded(b, 0, 0, 0), gi.per_batch);
    ops_int::prefetch_entries(go.entry_padded(b, 0, 0, 0), go.per_batch);
    for (uint32_t h0 = 0; h0 < e[1]; h0 += 8) {
      // One call handles all rows of a block, unlike the general 8-bit walk, so it takes a count
      // of vectors, two per row. h = 20 gives 16, 16 and 8.
      const int32_t nvec = static_cast<int32_t>(2 * std::min<uint32_t>(8, e[1] - h0));
      for (uint32_t w0 = 0; w0 < e[2]; w0 += 8) {
        auto* op = reinterpret_cast<uint8_t* const*>(go.entry_padded(b, h0, w0, 0));
        auto const* ip = reinterpret_cast<uint8_t const* const*>(gi.entry_padded(b, h0, w0, 0));
        // Depth 32 still fits in one depth block and takes the first kernel. Depths 33 to 256 span
        // 2 to 8 table entries per column block.
        if (e[3] <= 32)
          softmax_b_approx_crouton_dLE32(op, ip, static_cast<int32_t>(k.m), k.s, static_cast<int32_t>(o.m), o.s,
                                         static_cast<int32_t>(e[3]), nvec, area);
        else
          softmax_b_crouton_dLE256(op, ip, static_cast<int32_t>(k.m), k.s, static_cast<int32_t>(o.m), o.s,
                                   static_cast<int32_t>(e[3]), nvec, area);
      }
    }
  }
  return 0;
}


// The instances the registrations name, for direct callers too.
#define ZP_SOFTMAX_PLAIN(T)                                                                              \
  template GraphStatus softmax_crouton_impl<T, T>(T&, T const&, Tensor const&, OsS);                     \
  template GraphStatus softmax_crouton_fixed_impl<T, T, Int32Sclr, Int32Sclr>(T&, T const&, Int32Sclr const&, \
                                                                           Int32Sclr const&, Int32Sclr const&, OsS);
// The scratch type S follows the data tensors: the TCM instances below pair with Int32Tensor_TCM,
// the others with Int32Tensor.
#define ZP_SOFTMAX_SCRATCH(T, S)                                                                           \
  template GraphStatus softmax_crouton_impl<T, S, T>(T&, S&, T const&, Tensor const&, OsS);                \
  template GraphStatus softmax_crouton_fixed_impl<T, S, T>(T&, S&, T const&, Int32Sclr const&, Int32Sclr const&, \
                                                           Int32Sclr const&, OsS);
ZP_SOFTMAX_PLAIN(QUint8CroutonTensor)
ZP_SOFTMAX_PLAIN(QUint8CroutonTensor_TCM)
ZP_SOFTMAX_PLAIN(QUint16CroutonTensor)
ZP_SOFTMAX_PLAIN(QUint16CroutonTensor_TCM)
ZP_SOFTMAX_SCRATCH(QUint8CroutonTensor, Int32Tensor)
ZP_SOFTMAX_SCRATCH(QUint8CroutonTensor_TCM, Int32Tensor_TCM)
ZP_SOFTMAX_SCRATCH(QUint16CroutonTensor, Int32Tensor)
ZP_SOFTMAX_SCRATCH(QUint16CroutonTensor_TCM, Int32Tensor_TCM)
#undef ZP_SOFTMAX_PLAIN
#undef ZP_SOFTMAX_SCRATCH
template GraphStatus softmax_crouton_impl<QUint16H1WideCroutonTensor, QUint16H1WideCroutonTensor>(
    QUint16H1WideCroutonTensor&, QUint16H1WideCroutonTensor const&, Tensor const&, OsS);
template GraphStatus softmax_crouton_impl<QUint16H1WideCroutonTensor_TCM, QUint16H1WideCroutonTensor_TCM>(
    QUint16H1WideCroutonTensor_TCM&, QUint16H1WideCroutonTensor_TCM const&, Tensor const&, OsS);
// With tensor parameters instead of scalars, the three operands stay Int32Tensor even where the
// data tensors are in TCM.
template GraphStatus softmax_crouton_fixed_impl<QUint8CroutonTensor, QUint8CroutonTensor, Int32Tensor, Int32Tensor>(
    QUint8CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, OsS);
template GraphStatus
softmax_crouton_fixed_impl<QUint8CroutonTensor_TCM, QUint8CroutonTensor_TCM, Int32Tensor, Int32Tensor>(
    QUint8CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&, Int32Tensor const&, Int32Tensor const&,
    Int32Tensor const&, OsS);
template GraphStatus softmax_crouton_fixed_impl<QUint16CroutonTensor, QUint16CroutonTensor, Int32Tensor, Int32Tensor>(
    QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&,
    OsS);
// The registration list has no entry for this instance: the compiled op stands in its place there.
// It serves direct callers.
template GraphStatus
softmax_crouton_fixed_impl<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM, Int32Tensor, Int32Tensor>(
    QUint16CroutonTensor_TCM&, QUint16CroutonTensor_TCM const&, Int32Tensor const&, Int32Tensor const&,
    Int32Tensor const&, OsS);
template GraphStatus softmax_crouton_smalld_impl<QUint8CroutonTensor, Int32Tensor, QUint8CroutonTensor>(
    QUint8CroutonTensor&, Int32Tensor&, QUint8CroutonTensor const&, Tensor const&, OsS);
template GraphStatus softmax_crouton_smalld_impl<QUint8CroutonTensor_TCM, Int32Tensor_TCM, QUint8CroutonTensor_TCM>(
    QUint8CroutonTensor_TCM&, Int32Tensor_TCM&, QUint8CroutonTensor_TCM const&, Tensor const&, OsS);
// The member template is defined in this source, so callers in other units need this instance to
// link.
template bool softmax_params::compute<SoftmaxCroutonCompiledOp>(Graph&, SoftmaxCroutonCompiledOp const&);

}  // namespace trisk

// ---- the flat reference ----

namespace {

constexpr char kRefLogFile[] = "softmax";

// Text for the reference's log line. The primary template is empty, so a newly instantiated Ttype
// without a specialization logs empty parentheses.
template <class T>
constexpr char const* kRefSig = "";
template <>
constexpr char const* kRefSig<Tensor> = "int softmax_impl(Ttype &, const Ttype &, const float) [Ttype = Tensor]";
template <>
constexpr char const* kRefSig<PlainFloatTensor> =
    "int softmax_impl(Ttype &, const Ttype &, const float) [Ttype = ConcreteTensor<Tdefs::PlainFloat>]";
template <>
constexpr char const* kRefSig<PlainFloatTensor_TCM> =
    "int softmax_impl(Ttype &, const Ttype &, const float) [Ttype = ConcreteTensor<Tdefs::PlainFloat_TCM>]";
template <>
constexpr char const* kRefSig<QuantUint8Tensor> =
    "int softmax_impl(Ttype &, const Ttype &, const float) [Ttype = ConcreteTensor<Tdefs::QuantUint8>]";
template <>
constexpr char const* kRefSig<QuantUint8Tensor_TCM> =
    "int softmax_impl(Ttype &, const Ttype &, const float) [Ttype = ConcreteTensor<Tdefs::QuantUint8_TCM>]";

// The 8-bit store: round to nearest even, saturate.
uint8_t quantize_u8(float v, int32_t offset, float recip) {
  // Under the default rounding mode ties go to the even value: offset 0, recip 255 and v = 0.5
  // give 127.5, stored as 128.
  const float q = __builtin_rintf(static_cast<float>(offset) + v * recip);
  // Clamping comes before the cast, since converting a float outside the byte's range is
  // undefined. The negated test sends NaN to 0.
  return static_cast<uint8_t>(!(q > 0.0f) ? 0.0f : q > 255.0f ? 255.0f : q);
}

}  // namespace

template <class Ttype>
int softmax_impl(Ttype& out, Ttype const& in, float beta) {
  using namespace trisk;
  // Hides the kLogFile that the using-directive makes visible from trisk, so the log call takes
  // its tag from kRefLogFile.
  constexpr char const* kLogFile = kRefLogFile;
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:36:reference softmax (%s)\n", kLogFile, kRefSig<Ttype>);
  const auto e = ops_int::dims_of(in);
  // A generic Tensor is resized to the input and then checked, since the request may not take
  // effect. Concrete types keep their extents, which only have to cover the input's.
  if constexpr (std::is_same_v<Ttype, Tensor>) {
    out.set_dims(in);
    if (ops_int::dims_of(out) != e) {
      OPLOG_ERROR("softmax: the output cannot take the input's extents");
      return 255;
    }
  } else if (!ops_int::covers(ops_int::dims_of(out), e)) {
    OPLOG_ERROR("softmax: the output is smaller than the input");
    return 255;
  }
  if (!ops_int::holds_elements(in) || !ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("softmax: a tensor has no storage for its elements");
    return 255;
  }
  // The output may be larger than the input, so each side computes offsets from its own extents.
  // The first factor is 64-bit, which keeps the products from wrapping.
  const auto eo = ops_int::dims_of(out);
  const auto in_at = [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    return ((uint64_t{b} * e[1] + h) * e[2] + w) * e[3] + d;
  };
  const auto out_at = [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    return ((uint64_t{b} * eo[1] + h) * eo[2] + w) * eo[3] + d;
  };
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        // Without channels there is no first element to start the maximum from, and the empty sum
        // would be divided by.
        if (e[3] == 0) continue;
        if constexpr (std::is_same_v<Ttype, Tensor>) {
          InterfaceRef ri, ro;
          const auto x = [&](unsigned d) { return ri.read_float(ops_int::element_at(in, b, h, w, d, &ri)); };
          // Subtracting the maximum leaves the softmax unchanged but, for beta >= 0, keeps every
          // exponent at or below 0. expf then cannot overflow, and the maximum itself adds 1 to
          // the sum.
          float mx = x(0);
          for (unsigned d = 1; d < e[3]; ++d) mx = std::max(mx, x(d));
          float sum = 0.0f;
          for (unsigned d = 0; d < e[3]; ++d) {
            const float v = expf((x(d) - mx) * beta);
            void* p = ops_int::element_at(out, b, h, w, d, &ro);
            ro.write_float(p, v);
            sum += v;
          }
          const float r = 1.0f / sum;
          for (unsigned d = 0; d < e[3]; ++d) {
            void* p = ops_int::element_at(out, b, h, w, d, &ro);
            // Reads back what was stored, so with a quantized output type the scaled value starts
            // from an already rounded exponential.
            ro.write_float(p, ro.read_float(p) * r);
          }
        } else if constexpr (std::is_same_v<typename Ttype::element_type, float>) {
          // raw_data is called on a non-const tensor, hence the cast; the input is only read.
          float const* x = static_cast<float const*>(const_cast<Ttype&>(in).raw_data());
          float* y = static_cast<float*>(out.raw_data());
          float mx = x[in_at(b, h, w, 0)];
          for (unsigned d = 1; d < e[3]; ++d) mx = std::max(mx, x[in_at(b, h, w, d)]);
          float sum = 0.0f;
          for (unsigned d = 0; d < e[3]; ++d) sum += y[out_at(b, h, w, d)] = expf((x[in_at(b, h, w, d)] - mx) * beta);
          const float r = 1.0f / sum;
          for (unsigned d = 0; d < e[3]; ++d) y[out_at(b, h, w, d)] = y[out_at(b, h, w, d)] * r;
        } else {
          uint8_t const* x = static_cast<uint8_t const*>(const_cast<Ttype&>(in).raw_data());
          uint8_t* y = static_cast<uint8_t*>(out.raw_data());
          // The two zero points and steps differ, so input and output are dequantized with their
          // own pair. ro is the reciprocal step that quantize_u8 multiplies by.
          const int32_t zi = in.interface_offset(), zo = out.interface_offset();
          const float si = in.interface_scale(), so = out.interface_scale(), ro = out.interface_scale_recip();
          const auto deq = [&](unsigned d) { return static_cast<float>(int32_t{x[in_at(b, h, w, d)]} - zi) * si; };
          float mx = deq(0);
          for (unsigned d = 1; d < e[3]; ++d) mx = std::max(mx, deq(d));
          // The stored exponentials are quantized; the sum keeps the floats.
          float sum = 0.0f;
          for (unsigned d = 0; d < e[3]; ++d) {
            const float v = expf((deq(d) - mx) * beta);
            y[out_at(b, h, w, d)] = quantize_u8(v, zo, ro);
            sum += v;
          }
          const float r = 1.0f / sum;
          for (unsigned d = 0; d < e[3]; ++d) {
            // Starts from the stored byte, so results are rounded twice. With two equal inputs, zo
            // = 0 and so = 1/256, each exponential 1.0 saturates at 255; r = 0.5 then gives 127.5,
            // stored as 128.
            const float v = static_cast<float>(int32_t{y[out_at(b, h, w, d)]} - zo) * so;
            y[out_at(b, h, w, d)] = quantize_u8(v * r, zo, ro);
          }
        }
      }
  return 0;
}

template <class Ttype>
GraphStatus softmax_withbeta_wrapper(Ttype& out, Ttype const& in, Tensor const& beta_t) {
  using namespace trisk;
  constexpr char const* kLogFile = kRefLogFile;
  float beta = 0.0f;
  // beta is read once and applies to the whole tensor. Without an element the output stays
  // untouched.
  if (!softmax_first_value(beta_t, beta)) {
    OPLOG_ERROR("softmax: beta has no element");
    return 255;
  }
  return softmax_impl(out, in, beta);
}

template <class OutTtype, class InTtype>
GraphStatus softmax_d2_withbeta_fast_wrapper(OutTtype& out, InTtype const& in, Tensor const&,
                                             QuantUint8Tensor const& table) {
  using namespace trisk;
  constexpr char const* kLogFile = kRefLogFile;
  // The whole output storage, read from the input's, through a 256-entry table.
  const uint32_t n = out.total_storage_elements();
  // A byte input can index entries 0 to 255, so a shorter table would be read past its end.
  if (table.total_storage_bytes() < 256 || const_cast<QuantUint8Tensor&>(table).raw_data() == nullptr) {
    OPLOG_ERROR("softmax: a depth-2 table of %u bytes, 256 needed", table.total_storage_bytes());
    return 255;
  }
  // Storage sizes are compared, not extents: the pass is linear over n elements, padding included,
  // and reads as many input elements as it writes.
  if (in.total_storage_elements() < n || out.raw_data() == nullptr || const_cast<InTtype&>(in).raw_data() == nullptr) {
    OPLOG_ERROR("softmax: the input holds fewer than the output's %u elements", n);
    return 255;
  }
  // The beta operand is unnamed and unread; beta has to be worked into the table's contents
  // beforehand.
  softmax_b_d2_approx(static_cast<uint8_t*>(out.raw_data()), static_cast<uint8_t const*>(const_cast<InTtype&>(in).raw_data()),
                      static_cast<uint8_t const*>(const_cast<QuantUint8Tensor&>(table).raw_data()),
                      static_cast<int32_t>(n));
  return 0;
}

// Each type listed here also has its kRefSig text above; keep the two lists in step.
#define ZP_SOFTMAX_REF(T)                                                        \
  template int softmax_impl<T>(T&, T const&, float);                             \
  template GraphStatus softmax_withbeta_wrapper<T>(T&, T const&, Tensor const&);
ZP_SOFTMAX_REF(Tensor)
ZP_SOFTMAX_REF(PlainFloatTensor)
ZP_SOFTMAX_REF(PlainFloatTensor_TCM)
ZP_SOFTMAX_REF(QuantUint8Tensor)
ZP_SOFTMAX_REF(QuantUint8Tensor_TCM)
#undef ZP_SOFTMAX_REF
template GraphStatus softmax_d2_withbeta_fast_wrapper<QuantUint8Tensor, QuantUint8Tensor>(QuantUint8Tensor&,
                                                                                          QuantUint8Tensor const&,
                                                                                          Tensor const&,
                                                                                          QuantUint8Tensor const&);
template GraphStatus softmax_d2_withbeta_fast_wrapper<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>(
    QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, Tensor const&, QuantUint8Tensor const&);

namespace {

using namespace trisk;
using U8 = QUint8CroutonTensor;
using U8T = QUint8CroutonTensor_TCM;
using U16 = QUint16CroutonTensor;
using U16T = QUint16CroutonTensor_TCM;
using W16 = QUint16H1WideCroutonTensor;
using W16T = QUint16H1WideCroutonTensor_TCM;
using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;

// The implementation is a template argument, so the beta and integer-parameter forms can share one
// op name and are told apart by their operand types.
template <auto F>
using sm = op<"q::Softmax_Crouton", F>;
template <auto F>
using sm_scratch = op<"q::Softmax_Crouton_Scratch", F>;
// Uses the same op name as sm, with a layout tag added for the one-row blocks.
template <auto F>
using sm_wide = op_impl<"q::Softmax_Crouton", "", op_class_for_t<F, 0>, nullptr, false, "Qu16_h1w32d32">;

using compiled = op_of_class<"q::Softmax_Crouton", SoftmaxCroutonCompiledOp>;
// These checks pin the compiled op's signature and its size and alignment code, so a change to the
// op class that alters either one stops the build.
static_assert(compiled::signature.view() == "Softmax_Crouton@CH*2.fi*3");
static_assert(compiled::size_align_code == 0x152);

}  // namespace

// The H1-wide tensors are registered in the beta form only. The compiled op shares the name
// q::Softmax_Crouton with the sm entries, while the scratch and small-depth forms have names of
// their own.
ZP_REGISTER_OPS(sm<&softmax_crouton_impl<U8, U8>>, sm<&softmax_crouton_impl<U8T, U8T>>,
                sm<&softmax_crouton_impl<U16, U16>>, sm<&softmax_crouton_impl<U16T, U16T>>,
                sm_wide<&softmax_crouton_impl<W16, W16>>, sm_wide<&softmax_crouton_impl<W16T, W16T>>,
                sm<&softmax_crouton_fixed_impl<U8, U8, Int32Sclr, Int32Sclr>>,
                sm<&softmax_crouton_fixed_impl<U8T, U8T, Int32Sclr, Int32Sclr>>,
                sm<&softmax_crouton_fixed_impl<U16, U16, Int32Sclr, Int32Sclr>>,
                sm<&softmax_crouton_fixed_impl<U16T, U16T, Int32Sclr, Int32Sclr>>,
                sm<&softmax_crouton_fixed_impl<U8, U8, I32, I32>>, sm<&softmax_crouton_fixed_impl<U8T, U8T, I32, I32>>,
                sm<&softmax_crouton_fixed_impl<U16, U16, I32, I32>>, compiled,
                sm_scratch<&softmax_crouton_impl<U8, I32, U8>>, sm_scratch<&softmax_crouton_impl<U8T, I32T, U8T>>,
                sm_scratch<&softmax_crouton_fixed_impl<U8, I32, U8>>,
                sm_scratch<&softmax_crouton_fixed_impl<U8T, I32T, U8T>>,
                sm_scratch<&softmax_crouton_impl<U16, I32, U16>>, sm_scratch<&softmax_crouton_impl<U16T, I32T, U16T>>,
                sm_scratch<&softmax_crouton_fixed_impl<U16, I32, U16>>,
                sm_scratch<&softmax_crouton_fixed_impl<U16T, I32T, U16T>>,
                op<"q::Softmax_Crouton_Scratch_Smalld", &softmax_crouton_smalld_impl<U8, I32, U8>>,
                op<"q::Softmax_Crouton_Scratch_Smalld", &softmax_crouton_smalld_impl<U8T, I32T, U8T>>);

// The depth-2 table form has its own name, q::Softmax.d2, because it takes a table operand and
// does not compute from beta as the other reference ops do.
ZP_REGISTER_OPS(op<"q::Softmax", &softmax_withbeta_wrapper<Tensor>>,
                op<"q::Softmax", &softmax_withbeta_wrapper<PlainFloatTensor>>,
                op<"q::Softmax", &softmax_withbeta_wrapper<PlainFloatTensor_TCM>>,
                op<"q::Softmax", &softmax_withbeta_wrapper<QuantUint8Tensor>>,
                op<"q::Softmax", &softmax_withbeta_wrapper<QuantUint8Tensor_TCM>>,
                op<"q::Softmax", &softmax_withbeta_fast_wrapper<PlainFloatTensor, QuantUint8Tensor>>,
                op<"q::Softmax", &softmax_withbeta_fast_wrapper<PlainFloatTensor_TCM, QuantUint8Tensor_TCM>>,
                op<"q::Softmax", &softmax_withbeta_fast_wrapper<PlainFloatTensor, QuantUint16Tensor>>,
                op<"q::Softmax", &softmax_withbeta_fast_wrapper<PlainFloatTensor_TCM, QuantUint16Tensor_TCM>>,
                op<"q::Softmax.d2", &softmax_d2_withbeta_fast_wrapper<QuantUint8Tensor, QuantUint8Tensor>>,
                op<"q::Softmax.d2", &softmax_d2_withbeta_fast_wrapper<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>>);

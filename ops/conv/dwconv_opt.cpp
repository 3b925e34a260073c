// Sarn depthwise convolution: kernel choice by filter, stride and the start
// code of the input inside its first block; the fallback for everything else
// computes the same requantized sums element by element.
#include "ops/conv/dwconv_opt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "kernels/include/depthwise_kernels.h"
#include "kernels/include/layout_convert.h"
#include "kernels/include/weight_layout.h"
#include "ops/conv/conv_ref.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/signature_text.h"
#include "kernels/include/multiplier_word.h"

// Runs quantized depthwise convolution on crouton tensors and prepares its operands. Preparation
// packs weights into groups of three low bytes and one byte of high bits, folds both zero points
// into the bias, and interleaves scale words and biases by 32 channels. The two layer functions
// pick a kernel from filter size, stride and start code, check the operands and call it once per
// batch; without a match they hand over to dwconv_layer_quant_refSarn, which reads the same packed
// operands. Separate ops expand depthwise weights to full-convolution weights and convert
// activations to 2x2 croutons.
template class LayoutTensor<Ldefs::dwconvWeights_8>;
template class ConcreteTensor<Tdefs::dwUWeights>;

namespace {

constexpr char kLogFile[] = "dwconv_opt";

using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

// Output extent of a KxK window: an input smaller than the window gives 0.
uint32_t out_size(uint32_t n, uint32_t k, uint32_t s) {
  // Unsigned n - k would wrap for an input smaller than the window, hence the early 0. For n = 10
  // and k = 3, stride 1 gives 8 outputs and stride 2 gives 7 / 2 + 1 = 4.
  if (n < k) return 0;
  return s <= 1 ? n - k + 1 : (n - k) / s + 1;
}

// The largest output code, judged by element size alone; it is the upper clamp handed to
// requantize.
template <class T>
constexpr int32_t top_of() {
  return sizeof(typename T::element_type) == 1 ? 255 : 65535;
}

// Whether n outputs at stride s of a k-wide window stay inside an extent.
bool windows_inside(uint32_t extent, uint32_t n, uint32_t s, uint32_t k) {
  // The last window starts at (n - 1) * s, so 4 outputs at stride 2 with k = 3 need an extent of
  // 9. The zero test keeps n - 1 from wrapping.
  return n == 0 || (uint64_t{n} - 1) * s + k <= extent;
}

// Start code: the position of element (0, 0) inside its first block.
template <class T>
uint32_t start_code(T const& t) {
  // Codes count along the columns first. With 8 columns, row pad 6 and column pad 6 give 6 + 8 * 6
  // = 54; with 4 columns, row pad 6 and column pad 2 give 26. The kernel choices below compare
  // against such numbers.
  auto const* s = t.shape_ptr();
  constexpr unsigned cols = T::layout::block_cols;
  return s->pad[2] % cols + cols * (s->pad[1] % 8);
}

// What every path reads and writes: the output holds the computed extent,
// the table its 64 words per started group of 32 channels, the weights their
// tap groups for the filter.
template <class TOut, class TIn>
bool operands_fit(TOut const& out, TIn const& in, DwUWeightsTensor const& w, Int32Tensor const& table,
                  Int32Tensor const& shift, uint32_t B, uint32_t OH, uint32_t OW, uint32_t KH, uint32_t KW) {
  // The reference loop and the kernel routes call this with the extents they are about to write,
  // before touching the output, so a refusal leaves it as it was.
  const dims4 o = dims_of(out), i = dims_of(in), wd = dims_of(w);
  const uint32_t D = i[3];
  if (o[0] < B || o[1] < OH || o[2] < OW || o[3] < D || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("output %ux%ux%ux%u cannot hold %ux%ux%ux%u", o[0], o[1], o[2], o[3], B, OH, OW, D);
    return false;
  }
  // A group is 32 scale words followed by 32 biases: 40 channels start two groups and need 128
  // words.
  const uint64_t words = uint64_t{(D + 31) / 32} * 64;
  if (trisk::ops_int::count_of(dims_of(table)) < words || !trisk::ops_int::storage_covers_dims(table) ||
      !trisk::ops_int::holds_depth(shift, 1)) {
    OPLOG_ERROR("scale-bias table of %llu words for %u channels, or no shift word",
                static_cast<unsigned long long>(trisk::ops_int::count_of(dims_of(table))), D);
    return false;
  }
  // Without channels or taps no weight is read, and KH - 1 or D - 1 would wrap below.
  if (D == 0 || KH == 0 || KW == 0) return true;
  // The last group read and its high byte.
  const uint32_t g_last = KW < 2 ? 0 : (KW - 2) / 2;
  // Taps lie in groups of four columns: a 3-wide filter ends in group 0 and needs 4 columns, a
  // 5-wide one ends in group 1 and needs 8. Column 4 * g_last + 3 holds the last group's high
  // bits, and its index in the last row and channel is what the storage test uses.
  auto const* s = w.shape_ptr();
  const uint64_t last = Ldefs::dwconvWeights_8::element_index_wide(*s, KH - 1, 4 * g_last + 3, D - 1, 0);
  if (wd[0] < KH || wd[1] < 4 * g_last + 4 || wd[2] < D || wd[1] % 4 != 0 || wd[2] % 32 != 0 ||
      last >= w.total_storage_bytes()) {
    OPLOG_ERROR("weights %ux%ux%ux%u do not hold the tap groups of a %ux%u filter over %u channels", wd[0], wd[1],
                wd[2], wd[3], KH, KW, D);
    return false;
  }
  return true;
}

// The instance's own type, VTCM tag included.
template <class T>
std::string type_text() {
  return std::string(trisk::conv_ref::type_text<T>::get());
}

}  // namespace

namespace trisk::dwconv_opt {

// Turns an accumulator into an output code: shift by the word's low 7-bit field, multiply by its
// signed upper half as a fraction of 32768, shift right by r with rounding, clamp to 0..top. Scale
// word 0x40000001 has fraction 16384 and shift 1, so acc = 100 becomes 200, then 16384 * 200 >> 15
// = 100; r = 2 then gives (100 + 2) >> 2 = 25.
int32_t requantize(int32_t acc, uint32_t scale_word, unsigned r, int32_t top) {
  // Moving the field to the top and back sign-extends it: 0x7F becomes -1 and 0x3F stays 63.
  const int32_t s = static_cast<int32_t>(scale_word << 25) >> 25;
  const int32_t M = static_cast<int32_t>(scale_word) >> 16;
  int32_t t;
  // Shifting by 32 or more is undefined in C++, so both ends are spelled out: far left leaves 0,
  // far right leaves 0 or -1 by sign. The left shift goes through unsigned and drops high bits
  // instead of saturating.
  if (s >= 32) {
    t = 0;
  } else if (s >= 0) {
    t = static_cast<int32_t>(static_cast<uint32_t>(acc) << s);
  } else if (s > -32) {
    t = acc >> -s;
  } else {
    t = acc >> 31;
  }
  // The product needs 64 bits. After the shift it passes the 32-bit range in one case, fraction
  // -32768 with t = INT32_MIN, which gives 2^31 and is clamped to INT32_MAX.
  int64_t p = (int64_t{M} * t) >> 15;
  p = std::clamp<int64_t>(p, INT32_MIN, INT32_MAX);
  // For r = 0 there is nothing to round, and r - 1 would be no valid shift count. Adding half a
  // step first rounds halves upward.
  if (r > 0) {
    p = std::clamp<int64_t>(p + (int64_t{1} << (r - 1)), INT32_MIN, INT32_MAX);
    p >>= r;
  }
  return static_cast<int32_t>(std::clamp<int64_t>(p, 0, top));
}

// Rebuilds a signed weight from its packed form. Group 0 holds taps 0 to 2, and later groups hold
// two taps each, in slots 1 and 2. Tap 4 gives g = 1 and p = 2, so its low byte is in column 6 and
// its high bits are bits 4 and 5 of column 7.
int32_t tap(DwUWeightsTensor const& w, unsigned ky, unsigned kx, unsigned c) {
  const unsigned g = kx == 0 ? 0 : (kx - 1) / 2, p = kx - 2 * g;
  long lo_i[4] = {long(ky), long(4 * g + p), long(c), 0}, hi_i[4] = {long(ky), long(4 * g + 3), long(c), 0};
  const uint32_t lo = *w.element_ptr(4, lo_i), hi = (*w.element_ptr(4, hi_i) >> (2 * p)) & 3u;
  // The two high bits count as a signed number from -2 to 1: low byte 246 with high bits 3 gives
  // 246 - 256 = -10.
  return static_cast<int32_t>(lo) + 256 * (hi >= 2 ? static_cast<int32_t>(hi) - 4 : static_cast<int32_t>(hi));
}

}  // namespace trisk::dwconv_opt

// The element-by-element route for combinations without a kernel. It takes both strides from the
// stride tensor's dims and derives the output extents itself, so a caller passes just the filter
// size.
template <class TTypeOut, class TTypeIn>
int dwconv_layer_quant_refSarn(TTypeOut& out, TTypeIn const& in, dwUWeightsTensor const& weights, Tensor const& stride,
                               Int32Tensor const& table, Int32Tensor const& shift, size_t KH, size_t KW) {
  const dims4 i = dims_of(in), st = dims_of(stride), wd = dims_of(weights);
  const uint32_t B = i[0], H = i[1], W = i[2], D = i[3], sh = st[1], sw = st[2];
  const uint32_t OH = out_size(H, uint32_t(KH), sh), OW = out_size(W, uint32_t(KW), sw);
  // The level test spares the work for the message when logging is off.
  if (zeltodsp_log_level() > 0) {
    using trisk::ops_int::tensor_type_text;
    char const* sig = trisk::ops_int::joined_text<
        "int dwconv_layer_quant_refSarn(TTypeOut &, const TTypeIn &, const dwUWeightsTensor &, const Tensor &, const "
        "Int32Tensor &, const Int32Tensor &, size_t, size_t) [TTypeOut = ",
        tensor_type_text<TTypeOut>, ", TTypeIn = ", tensor_type_text<TTypeIn>, "]">();
    ZLOG_WARN(kLogFile,
              "%s:170:WARNING:DepthwiseConvLayer execute using reference code ... dims=%zdx%zdx%zdx%zd "
              "weights=%zdx%zdx%zdx%zd (%s)\n",
              zd(B), zd(H), zd(W), zd(D), zd(uint32_t(KH)), zd(uint32_t(KW)), zd(wd[2]), zd(wd[3]), sig);
  }
  if (!operands_fit(out, in, weights, table, shift, B, OH, OW, uint32_t(KH), uint32_t(KW))) return 255;
  // The mask keeps the rounding shift in 0..31, the range requantize can shift by; the kernels are
  // given the whole word.
  const unsigned r = *static_cast<uint32_t const*>(shift.storage_word()) & 31u;
  auto const* words = static_cast<int32_t const*>(table.storage_word());
  using EO = typename TTypeOut::element_type;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t oy = 0; oy < OH; ++oy)
      for (uint32_t ox = 0; ox < OW; ++ox)
        for (uint32_t c = 0; c < D; ++c) {
          // Channel 40 is in the second group: its scale word is at 64 + 8 = 72 and its bias 32
          // words later, at 104. dwconv_scale_bias_shuff writes this arrangement.
          const uint32_t base = (c / 32) * 64 + c % 32;
          // The sum is kept unsigned so that an overflow wraps modulo 2^32 instead of being
          // undefined. It becomes signed again just before requantize.
          uint32_t acc = static_cast<uint32_t>(words[base + 32]);
          for (uint32_t ky = 0; ky < KH; ++ky) {
            const uint64_t iy = uint64_t{oy} * sh + ky;
            if (iy >= H) continue;
            for (uint32_t kx = 0; kx < KW; ++kx) {
              const uint64_t ix = uint64_t{ox} * sw + kx;
              if (ix >= W) continue;
              long idx[4] = {long(b), long(iy), long(ix), long(c)};
              // The input code enters with its zero point still in it. dwconv_bias_convert makes
              // up for that by taking the zero point times the weight sum out of the bias.
              const uint32_t x = *in.element_ptr(4, idx);
              acc += static_cast<uint32_t>(trisk::dwconv_opt::tap(weights, ky, kx, c)) * x;
            }
          }
          long o[4] = {long(b), long(oy), long(ox), long(c)};
          *out.element_ptr(4, o) = static_cast<EO>(trisk::dwconv_opt::requantize(
              static_cast<int32_t>(acc), static_cast<uint32_t>(words[base]), r, top_of<TTypeOut>()));
        }
  return 0;
}

namespace {

using Kernel5 = void (*)(CroutonBatchDesc const*, CroutonBatchDesc const*, uint8_t const*, int32_t const*, uint32_t);
using Kernel6 = void (*)(CroutonBatchDesc const*, CroutonBatchDesc const*, uint8_t const*, int32_t const*, uint32_t,
                         uint32_t);

// One kernel call per batch over descriptors of the given extents.
template <class TOut, class TIn, class K>
void run_batches(TOut& out, TIn const& in, DwUWeightsTensor const& w, Int32Tensor const& table, uint32_t shift_word,
                 uint32_t batches, uint32_t ow, uint32_t oh, uint32_t od, uint32_t iw, uint32_t ih, uint32_t id,
                 K&& call) {
  // Mind the argument order: the descriptors take width before height, the reverse of the (H, W)
  // order of the dims.
  const CroutonGrid<TOut> og(out);
  const CroutonGrid<TIn> ig(in);
  long origin[4] = {0, 0, 0, 0};
  auto const* wp = reinterpret_cast<uint8_t const*>(w.element_ptr(4, origin));
  auto const* tp = static_cast<int32_t const*>(table.storage_word());
  for (uint32_t b = 0; b < batches; ++b) {
    trisk::ops_int::prefetch_entries(ig.entry_padded(b, 0, 0, 0), ig.per_batch);
    trisk::ops_int::prefetch_entries(og.entry_padded(b, 0, 0, 0), og.per_batch);
    // The descriptors are locals of this iteration, so the callee may use them during the call but
    // must not keep their addresses.
    const CroutonBatchDesc o = og.desc(b, ow, oh, od), i = ig.desc(b, iw, ih, id);
    call(&o, &i, wp, tp, shift_word);
  }
}

// The L2 pulls of the weights and the table before a run.
void prefetch_operands(DwUWeightsTensor const& w, Int32Tensor const& table) {
  // One prefetch for each 128 bytes of storage. These are hints, so issuing them before the
  // operand checks does not affect results.
  auto const* wp = static_cast<char const*>(w.storage_word());
  for (uint32_t k = 0; k < w.total_storage_bytes(); k += 128) __builtin_prefetch(wp + k);
  auto const* tp = static_cast<char const*>(table.storage_word());
  for (uint32_t k = 0; k < table.total_storage_bytes(); k += 128) __builtin_prefetch(tp + k);
}

}  // namespace

// Picks a 3x3 kernel, drops it if its windows would not fit, and then either falls back or checks
// the operands and runs it batch by batch. The strides are read from the stride tensor's dims.
template <class T>
int dwconv3x3_layer_quant(T& out, T const& in, DwUWeightsTensor const& weights, Tensor const& stride,
                          Int32Tensor const& table, Int32Tensor const& shift) {
  prefetch_operands(weights, table);
  const dims4 i = dims_of(in), st = dims_of(stride);
  const uint32_t sh = st[1], sw = st[2];
  const uint32_t OH = out_size(i[1], 3, sh), OW = out_size(i[2], 3, sw);
  const uint32_t c = start_code(in);
  constexpr bool eight = sizeof(typename T::element_type) == 1;
  // The kernel by the horizontal stride and the start code alone; it works
  // at the stride in its name in both directions, over the extent the op's
  // strides give (stride 3 runs the stride-2 kernel over the stride-3 extent).
  Kernel6 k = nullptr;
  // Read with 8 columns, codes 0 and 63 (row and column pad 7) have a kernel at either stride, 54
  // (pads 6 and 6) at stride 1, and 7 and 56 (one pad 7, the other 0) at stride 2. Other codes
  // leave k null.
  if constexpr (eight) {
    if (c == 0 || c == 63) k = sw == 1 ? &dwconvbbb3x3t_stride1 : &dwconvbbb3x3t_stride2;
    else if (sw == 1 && c == 54) k = &dwconvbbb3x3t_stride1;
    else if (sw == 2 && (c == 7 || c == 56)) k = &dwconvbbb3x3t_stride2;
  } else {
    // With 4 columns, 31 is row pad 7 with column pad 3, and 26 is row pad 6 with column pad 2.
    // The mixed pads that the 8-bit branch takes at stride 2 have no entry here.
    if (c == 0 || c == 31) k = sw == 1 ? &dwconvhbh3x3t_stride1 : &dwconvhbh3x3t_stride2;
    else if (sw == 1 && c == 26) k = &dwconvhbh3x3t_stride1;
  }
  // A kernel whose windows would pass the input's rows or columns (its
  // stride below the op's in a direction) would read outside the image:
  // the fallback serves it.
  const uint32_t ks = sw == 1 ? 1 : 2;
  // For 10 rows with sh = 1 and sw = 2, OH is 8, but a stride-2 kernel would need 7 * 2 + 3 = 17
  // rows, so k is dropped. This has to come before the null test that leads to the fallback.
  if (k != nullptr && !(windows_inside(i[1], OH, ks, 3) && windows_inside(i[2], OW, ks, 3))) k = nullptr;
  if (k == nullptr) return dwconv_layer_quant_refSarn(out, in, weights, stride, table, shift, 3, 3);
  // The reference loop makes this check itself, so it is needed here for the kernel route alone.
  if (!operands_fit(out, in, weights, table, shift, i[0], OH, OW, 3, 3)) return 255;
  const uint32_t word = *static_cast<uint32_t const*>(shift.storage_word());
  // The lambda adds the start code as the kernel's sixth argument, which run_batches knows nothing
  // of. The output descriptor carries the input's depth, even if the output has more channels.
  run_batches(out, in, weights, table, word, i[0], OW, OH, i[3], i[2], i[1], i[3],
              [&](auto const* o, auto const* ii, auto wp, auto tp, uint32_t sword) { k(o, ii, wp, tp, sword, c); });
  return 0;
}

template <class TOut, class TIn>
int dwconv_layer_quant(TOut& out, TIn const& in, DwUWeightsTensor const& weights, Tensor const& stride,
                       Int32Tensor const& table, Int32Tensor const& shift) {
  prefetch_operands(weights, table);
  const dims4 i = dims_of(in), st = dims_of(stride), o = dims_of(out);
  // K is the row count of the weights and stands for both filter sides, so the window is taken as
  // square.
  const uint32_t K = dims_of(weights)[0], sw = st[2];
  constexpr bool eight = sizeof(typename TOut::element_type) == 1;
  // The kernel paths read only the horizontal stride and take it for both
  // output dimensions.
  const uint32_t OH = out_size(i[1], K, sw), OW = out_size(i[2], K, sw);
  // At most one of the two pointers ends up set. sixth is the extra argument of the longer
  // signature, and own_dims marks the kernel that works from the tensors' dims instead of the
  // computed extents.
  Kernel5 k5 = nullptr;
  Kernel6 k6 = nullptr;
  uint32_t sixth = 0;
  bool own_dims = false;
  // The 8-bit choice goes by filter size and stride and does not look at the start code, unlike
  // the 16-bit one.
  if constexpr (eight) {
    if (K == 5 && sw == 1) k5 = &dwconvbbb5x5t_stride1_00;
    if (K == 5 && sw == 2) k5 = &dwconvbbb5x5t_stride2_00;
    if (K == 7 && sw == 2) {
      k6 = &dwconvbbb7x7wt_stride2_00;
      sixth = 8;
    }
  } else {
    // With 4 columns, code 21 is row pad 5 with column pad 1, 26 is pads 6 and 2, and 31 is pads 7
    // and 3. The stride-2 5x5 kernel serves two codes, so it is told which one applies.
    const uint32_t c = start_code(in);
    if (K == 7 && sw == 2 && c == 21) k5 = &dwconvhbh7x7t_stride2_33;
    if (K == 5 && sw == 1 && c == 26) k5 = &dwconvhbh5x5t_stride1_22;
    if (K == 5 && sw == 2 && (c == 26 || c == 31)) {
      k6 = &dwconvhbh5x5t_stride2;
      sixth = c;
    }
    if (K == 2 && sw == 2 && c == 0) {
      k6 = &dwconvhbh2x2t_stride2;
      sixth = 0;
      own_dims = true;
    }
  }
  // An output too small for the kernel's extent (a vertical stride above the
  // horizontal one) would be written past: the fallback serves it at the
  // op's own strides.
  if (!own_dims && (o[1] < OH || o[2] < OW)) k5 = nullptr, k6 = nullptr;
  // Whatever found no kernel, such as K = 3 or an 8-bit 7x7 at stride 1, is computed here with K
  // for both filter sides.
  if (k5 == nullptr && k6 == nullptr) return dwconv_layer_quant_refSarn(out, in, weights, stride, table, shift, K, K);
  // The 2x2 kernel takes both extents and the batch count from the tensors themselves.
  const uint32_t B = own_dims ? o[0] : i[0];
  // The check must use the extents that the chosen route puts in its descriptors. For the 2x2
  // kernel the batch count comes from the output, so the input has to be shown to have as many
  // batches.
  if (own_dims ? !operands_fit(out, in, weights, table, shift, B, o[1], o[2], K, K) || i[0] < B
               : !operands_fit(out, in, weights, table, shift, B, OH, OW, K, K)) {
    // operands_fit logs its own failures; this line reports the batch shortage, which it does not
    // test.
    if (own_dims && i[0] < B) OPLOG_ERROR("input %u batches for an output of %u", i[0], B);
    return 255;
  }
  const uint32_t word = *static_cast<uint32_t const*>(shift.storage_word());
  // Gives both signatures the one shape that run_batches calls. The case of two null pointers has
  // already returned, so k6 is set whenever k5 is not.
  auto call = [&](auto const* od, auto const* id, auto wp, auto tp, uint32_t sword) {
    if (k5 != nullptr) {
      k5(od, id, wp, tp, sword);
    } else {
      k6(od, id, wp, tp, sword, sixth);
    }
  };
  // This route also takes the output depth from the output tensor, where the other one uses the
  // input's.
  if (own_dims) {
    run_batches(out, in, weights, table, word, B, o[2], o[1], o[3], i[2], i[1], i[3], call);
  } else {
    run_batches(out, in, weights, table, word, B, OW, OH, i[3], i[2], i[1], i[3], call);
  }
  return 0;
}


// ---- preparation ----

namespace {

// A real value to a 32-bit integer: NaN 0, beyond the range saturated.
int32_t saturated_i32(float v) {
  // The tests precede the cast because converting an out-of-range float to int32_t is undefined.
  // The upper bound is 2^31 because INT32_MAX has no exact float.
  if (!(v == v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// For operands read by flat index: the dims must count at least n elements, and the storage must
// back those dims.
bool flat_holds(Tensor const& t, uint64_t n) {
  return trisk::ops_int::count_of(dims_of(t)) >= n && trisk::ops_int::storage_covers_dims(t);
}

}  // namespace

// Removes the zero point from 8-bit weights and packs them into groups of three low bytes and one
// byte of high bits. Flag 0 gives the slot order that tap() reads; another value reverses the
// three slots within each group.
GraphStatus dwconv_weights_rearrange(DwUWeightsTensor& out, QuantUint8Tensor const& in, Tensor const& order) {
  if (!trisk::ops_int::holds_depth(order, 1)) {
    OPLOG_ERROR("no order flag");
    return 255;
  }
  const int32_t f = trisk::conv_ref::truncated(trisk::conv_ref::channel_value(order, 0));
  const dims4 i = dims_of(in), o = dims_of(out);
  const uint32_t H = i[0], W = i[1], Ch = i[2], z = static_cast<uint32_t>(in.interface_offset());
  // Flag 0 sizes the groups for the longer filter side, so a filter of 5 rows and 3 columns gets
  // two groups, the second holding zeros.
  const uint32_t K = f == 0 ? std::max(H, W) : W;
  // This comes to K / 2 rounded down, but at least 1: K = 3 gives one group, 5 gives two and 7
  // gives three.
  const uint32_t G = std::max<uint32_t>((2 * K) / 4 * 4, 4) / 4;
  // The groups written must lie inside the weights, which must be whole blocks.
  const bool any = H != 0 && Ch != 0;
  const uint64_t last = any ? Ldefs::dwconvWeights_8::element_index_wide(*out.shape_ptr(), H - 1, 4 * G - 1, Ch - 1, 0) : 0;
  if (!trisk::ops_int::storage_covers_dims(in) || (any && (o[0] < H || o[1] < 4 * G || o[2] < Ch || o[1] % 4 != 0 ||
                                                           o[2] % 32 != 0 || last >= out.total_storage_bytes()))) {
    OPLOG_ERROR("weights %ux%ux%ux%u cannot hold %u tap groups of %ux%u taps over %u channels", o[0], o[1], o[2], o[3],
                G, H, W, Ch);
    return 255;
  }
  // Clears the bytes that the loop does not visit, such as the channels that pad a block of 32.
  std::memset(out.raw_data(), 0, out.total_storage_bytes());
  auto put = [&](uint32_t ky, uint32_t b, uint32_t c, uint8_t v) {
    long idx[4] = {long(ky), long(b), long(c), 0};
    *out.element_ptr(4, idx) = v;
  };
  for (uint32_t ky = 0; ky < H; ++ky)
    for (uint32_t c = 0; c < Ch; ++c)
      for (uint32_t g = 0; g < G; ++g) {
        uint32_t hi = 0;
        for (uint32_t j = 0; j < 3; ++j) {
          const uint32_t p = f == 0 ? j : 2 - j, k = 2 * g + j;
          // Tap 2g already sits in the last slot of the group before, so j = 0 is filled in group
          // 0 alone. For W = 5, group 0 takes taps 0, 1 and 2, and group 1 takes 3 and 4.
          if ((g == 0 && j == 0) || (j >= 1 && k < W)) {
            long idx[4] = {long(ky), long(k), long(c), 0};
            // Unsigned subtraction leaves the two's-complement bits of a negative weight: code 5
            // with zero point 15 gives low byte 0xF6 and high bits 3, which tap() turns back into
            // -10.
            const uint32_t v = static_cast<uint32_t>(*in.element_ptr(4, idx)) - z;
            put(ky, 4 * g + p, c, static_cast<uint8_t>(v));
            hi |= ((v >> 8) & 3u) << (2 * p);
          } else {
            put(ky, 4 * g + p, c, 0);
          }
        }
        put(ky, 4 * g + 3, c, static_cast<uint8_t>(hi));
      }
  return 0;
}

// Folds what does not depend on the input values into one bias per channel: the quantized bias,
// minus the input zero point times the weight sum, plus the output zero point divided by the
// scale. With a quantized bias of 100, input zero 2, weight sum 10, output zero 4 and scale 0.5,
// the result is 100 - 20 + 8 = 88.
template <class TW>
GraphStatus dwconv_bias_convert(QuantInt32Tensor& out, Tensor const& bias, TW const& weights, PlainFloatTensor const& scale,
                                Tensor const& in_zero, Tensor const& out_zero) {
  using trisk::conv_ref::channel_value;
  const dims4 wd = dims_of(weights), bd = dims_of(bias);
  // A bias of rank below 4 is taken as a single channel. A ranked one without channels succeeds
  // with nothing written.
  const bool ranked = bias.rank() >= 4;
  const uint32_t Ch = ranked ? bd[3] : 1;
  if (ranked && Ch == 0) return 0;
  const uint32_t Cp = (Ch + 31) / 32 * 32;
  const uint32_t KH = wd[0], KW = wd[1], D2 = wd[2], D3 = wd[3];
  // The last weight read and every per-channel operand must be there.
  const uint64_t last = KH == 0 || KW == 0 ? 0 : ((uint64_t{KH - 1} * KW + (KW - 1)) * D2 + (Ch - 1)) * D3;
  // last is the flat index of the final tap of the final channel, so last + 1 elements are enough.
  // The output is checked for Cp instead of Ch because the padding is written too.
  if (!trisk::ops_int::holds_depth(in_zero, 1) || !trisk::ops_int::holds_depth(out_zero, 1) ||
      !trisk::ops_int::holds_depth(bias, Ch) || !flat_holds(scale, Ch) || !flat_holds(out, Cp) || D3 == 0 ||
      (KH != 0 && KW != 0 && !flat_holds(weights, last + 1))) {
    OPLOG_ERROR("bias of %u channels: weights %ux%ux%ux%u, scale or output too short", Ch, KH, KW, D2, D3);
    return 255;
  }
  const int32_t xz = trisk::conv_ref::truncated(channel_value(in_zero, 0));
  const float y = channel_value(out_zero, 0);
  const int32_t wz = weights.interface_offset();
  auto const* w = static_cast<typename TW::element_type const*>(weights.storage_word());
  auto const* sc = static_cast<float const*>(scale.storage_word());
  auto* dst = static_cast<int32_t*>(out.raw_data());
  const float inv = out.interface_scale_recip(), off = static_cast<float>(out.interface_offset());
  for (uint32_t c = 0; c < Ch; ++c) {
    uint32_t sum = 0;
    // The weight sum wraps modulo 2^32, in step with the accumulator that later absorbs it.
    for (uint32_t ky = 0; ky < KH; ++ky)
      for (uint32_t kx = 0; kx < KW; ++kx)
        sum += static_cast<uint32_t>(int32_t(w[((uint64_t{ky} * KW + kx) * D2 + c) * D3]) - wz);
    // nearbyint follows the current rounding mode, which by default takes halves to the even
    // neighbour.
    uint32_t q = static_cast<uint32_t>(saturated_i32(std::nearbyint(std::fmaf(channel_value(bias, c), inv, off))));
    q -= static_cast<uint32_t>(xz) * sum;
    // The quotient may be infinite or NaN (a zero scale): saturated, NaN 0.
    const float r = y / sc[c];
    // Adding half with the sign of r and then truncating rounds halves away from zero: 2.5 gives 3
    // and -2.5 gives -3.
    q += static_cast<uint32_t>(saturated_i32(std::trunc(r + (r < 0.0f ? -0.5f : 0.5f))));
    dst[c] = static_cast<int32_t>(q);
  }
  // Padding channels get the code of a real 0: 40 channels are followed by 24 such entries.
  for (uint32_t c = Ch; c < Cp; ++c) dst[c] = out.interface_offset();
  return 0;
}

// Builds the table that the layer functions read, one scale word and one bias for each channel.
// The channel count comes from the bias tensor's last dim.
GraphStatus dwconv_scale_bias_shuff(Int32Tensor& out, PlainFloatTensor const& scale, Int32Tensor const& shift,
                                    QuantInt32Tensor const& bias) {
  const uint32_t N = dims_of(bias)[3];
  if (N == 0) return 0;
  if (!flat_holds(scale, N) || !flat_holds(bias, N) || !flat_holds(shift, 1) ||
      !flat_holds(out, uint64_t{(N + 31) / 32} * 64)) {
    OPLOG_ERROR("scale-bias table for %u channels: an operand is too short", N);
    return 255;
  }
  // A negative shift counts as 0. A positive one raises the scale's exponent by x, which keeps x
  // more bits through the multiplication; requantize takes them off again when its r equals x.
  const float xf = static_cast<float>(*static_cast<int32_t const*>(shift.storage_word()));
  const uint32_t x = xf > 0.0f ? static_cast<uint32_t>(xf) : 0u;
  auto const* sc = static_cast<uint32_t const*>(scale.storage_word());
  auto const* b = static_cast<int32_t const*>(bias.storage_word());
  auto* t = static_cast<int32_t*>(out.raw_data());
  for (uint32_t i = 0; i < N; ++i) {
    // The scale's float bits are split into mantissa and exponent. An exponent of -3 with x = 0 is
    // stored as 0x7D, which requantize sign-extends back to -3.
    const trisk::MantissaSplit f = trisk::split_mantissa_bits(sc[i]);
    const uint32_t s = static_cast<uint32_t>(f.e) + x;  // kept as a 7-bit two's-complement field, wrapping
    const uint32_t word = (static_cast<uint32_t>(f.m) << 16) | (s & 0x7Fu);
    // Channel 33 puts its scale word at 65 and its bias at 97. In a partly filled last group, the
    // slots past N are not written.
    t[(i / 32) * 64 + i % 32] = static_cast<int32_t>(word);
    t[(i / 32) * 64 + 32 + i % 32] = b[i];
  }
  return 0;
}

template <class TOut, class TIn>
GraphStatus crouton_convert(TOut& out, TIn const& in, Tensor const&) {
  const dims4 i = dims_of(in), o = dims_of(out);
  if (!trisk::ops_int::covers(o, i) || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("2x2 crouton %ux%ux%ux%u cannot hold %ux%ux%ux%u", o[0], o[1], o[2], o[3], i[0], i[1], i[2], i[3]);
    return 255;
  }
  auto const* s = in.shape_ptr();
  const uint32_t pw = s->pad[2] % 8, code = pw + 8 * (s->pad[1] % 8);
  // The left side is the number of columns up to the next block edge, 0 for an aligned start.
  // Column pads 1 to 3 leave 7 to 5 columns and take the element copy; pads 0 and 4 to 7 go to the
  // kernel.
  if ((8 - pw) % 8 > 4) {
    if (zeltodsp_log_level() > 0) ZLOG_WARN(kLogFile, "%s:349:WARNING:crouton2x2 using reference codes!\n");
    trisk::ops_int::for_each_element(i, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      long idx[4] = {long(b), long(h), long(w), long(d)};
      *out.element_ptr(4, idx) = *in.element_ptr(4, idx);
    });
    return 0;
  }
  const CroutonGrid<TOut> og(out);
  const CroutonGrid<TIn> ig(in);
  // Both descriptors carry the input's extents, even when the output is larger.
  for (uint32_t b = 0; b < i[0]; ++b) {
    const CroutonBatchDesc od = og.desc(b, i[2], i[1], i[3]), id = ig.desc(b, i[2], i[1], i[3]);
    crouton_cm_to_sm2x2(&od, &id, code);
  }
  return 0;
}

// Expands through real values, so input and output may be encoded differently. Channel d keeps its
// tap at depth d mod 32: with 40 channels the depth is 32, and channel 35 sits at depth 3.
GraphStatus dwconv_weights_to_convweights(Tensor& out, Tensor const& in) {
  const dims4 i = dims_of(in);
  const uint32_t H = i[0], W = i[1], Ch = i[2], P = std::min<uint32_t>(Ch, 32);
  const unsigned want[4] = {H, W, P, Ch};
  const uint64_t n = uint64_t{H} * W * P * Ch;
  // Tested against the storage and not the output's present dims, because set_dims is about to
  // replace those.
  if (n > out.total_storage_elements() || !trisk::ops_int::holds_elements(in)) {
    OPLOG_ERROR("weights output of %u elements cannot hold %ux%ux%ux%u", unsigned(out.total_storage_elements()), H, W,
                P, Ch);
    return 255;
  }
  out.set_dims(want);
  if (H == 0) return 0;
  trisk::ops_int::for_each_element({H, W, P, Ch}, [&](unsigned a, unsigned b, unsigned p, unsigned d) {
    trisk::conv_ref::store(out, a, b, p, d, d % 32 == p ? trisk::conv_ref::real_at(in, a, b, d, 0) : 0.0f);
  });
  return 0;
}

namespace {

// The block-diagonal expansion of flat weights: out (a, b, p, d) the input's
// tap of channel d where d mod 32 = p, else the zero value.
template <class E>
bool expand_flat(Tensor& out, Tensor const& in, E zero, E* dst, E const* src) {
  const dims4 i = dims_of(in), o = dims_of(out);
  const uint32_t H = i[0], W = i[1], Ch = i[2], P = std::min<uint32_t>(Ch, 32);
  if (o[0] < H || o[1] < W || o[2] < P || o[3] < Ch || !trisk::ops_int::storage_covers_dims(out) ||
      trisk::ops_int::count_of(i) < uint64_t{H} * W * Ch || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("weights %ux%ux%ux%u cannot hold the expansion %ux%ux%ux%u", o[0], o[1], o[2], o[3], H, W, P, Ch);
    return false;
  }
  // A null destination asks for the checks alone; dwconv_weights_to_convweights_flat16_opt does
  // this before it chooses between kernel and loop.
  if (dst == nullptr) return true;
  for (uint32_t a = 0; a < H; ++a)
    for (uint32_t b = 0; b < W; ++b)
      for (uint32_t p = 0; p < P; ++p) {
        // Rows step by the output's own dims, which may exceed the expansion, while the source is
        // packed by the input's. Output elements outside the expansion stay untouched.
        E* row = dst + ((uint64_t{a} * o[1] + b) * o[2] + p) * o[3];
        E const* taps = src + (uint64_t{a} * W + b) * Ch;
        for (uint32_t d = 0; d < Ch; ++d) row[d] = d % 32 == p ? taps[d] : zero;
      }
  return true;
}

}  // namespace

// The filler is the input's zero offset, so an absent tap stands for a real 0 in the input's
// encoding. Codes are copied without conversion to the output's.
template <class T>
GraphStatus dwconv_weights_to_convweights_flat8_opt(T& out, T const& in) {
  const auto z = static_cast<uint8_t>(in.interface_offset());
  return expand_flat<uint8_t>(out, in, z, static_cast<uint8_t*>(out.raw_data()),
                              static_cast<uint8_t const*>(in.storage_word()))
             ? 0
             : 255;
}

template <class T>
GraphStatus dwconv_weights_to_convweights_flat16_opt(T& out, T const& in) {
  // An unquantized 16-bit type keeps the zero word as filler; a quantized one needs its offset
  // instead.
  uint16_t zero = 0;
  if constexpr (T::is_quantized) zero = static_cast<uint16_t>(in.interface_offset());
  if (!expand_flat<uint16_t>(out, in, zero, nullptr, nullptr)) return 255;
  const dims4 o = dims_of(out), i = dims_of(in);
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  auto const* src = static_cast<uint16_t const*>(in.storage_word());
  // The kernel reads the source by the output's dims: an output larger than
  // (H, W, min(Ch, 32), Ch) is written here instead of read past the source.
  if (o[0] == i[0] && o[1] == i[1] && o[2] == std::min<uint32_t>(i[2], 32) && o[3] == i[2]) {
    weights_dw2full_16(dst, src, int32_t(o[0]), int32_t(o[1]), int32_t(o[2]), int32_t(o[3]), zero);
    return 0;
  }
  // The checks run a second time here, now with real pointers, and the loop steps by the output's
  // larger dims.
  expand_flat<uint16_t>(out, in, zero, dst, src);
  return 0;
}

namespace {

using C8 = QUint8CroutonTensor_TCM;
using C8x2 = QUint8Crouton2x2Tensor_TCM;
using C16 = QUint16CroutonTensor_TCM;

}  // namespace

// Instantiated explicitly for callers in other translation units, for plain crouton input in both
// widths and for 8-bit 2x2 crouton input.
template int dwconv_layer_quant_refSarn<C8, C8>(C8&, C8 const&, dwUWeightsTensor const&, Tensor const&,
                                                Int32Tensor const&, Int32Tensor const&, size_t, size_t);
template int dwconv_layer_quant_refSarn<C8, C8x2>(C8&, C8x2 const&, dwUWeightsTensor const&, Tensor const&,
                                                  Int32Tensor const&, Int32Tensor const&, size_t, size_t);
template int dwconv_layer_quant_refSarn<C16, C16>(C16&, C16 const&, dwUWeightsTensor const&, Tensor const&,
                                                  Int32Tensor const&, Int32Tensor const&, size_t, size_t);
template int dwconv3x3_layer_quant<C8>(C8&, C8 const&, DwUWeightsTensor const&, Tensor const&, Int32Tensor const&,
                                       Int32Tensor const&);
template int dwconv3x3_layer_quant<C16>(C16&, C16 const&, DwUWeightsTensor const&, Tensor const&, Int32Tensor const&,
                                        Int32Tensor const&);
template int dwconv_layer_quant<C8, C8x2>(C8&, C8x2 const&, DwUWeightsTensor const&, Tensor const&, Int32Tensor const&,
                                          Int32Tensor const&);
template int dwconv_layer_quant<C16, C16>(C16&, C16 const&, DwUWeightsTensor const&, Tensor const&, Int32Tensor const&,
                                          Int32Tensor const&);

// The conv_weights name has a generic entry that goes through real values and typed entries that
// move codes directly; the name ending in .tcm reuses the TCM instances of the latter.
ZP_REGISTER_OPS(
    trisk::op_impl<"q::DepthwiseConv3x3Layer_valid.opt", "", trisk::TypicalOp<&dwconv3x3_layer_quant<C8>>,
                   &trisk::register_tensor_type<DwUWeightsTensor>>,
    trisk::op<"q::DepthwiseConvLayer_valid.opt", &dwconv_layer_quant<C8, C8x2>>,
    trisk::op<"q::DepthwiseConv3x3Layer_valid.opt", &dwconv3x3_layer_quant<C16>>,
    trisk::op<"q::DepthwiseConvLayer_valid.opt", &dwconv_layer_quant<C16, C16>>,
    trisk::op<"q::DepthwiseConvLayer.opt.conv_weights", &dwconv_weights_to_convweights>,
    trisk::op<"q::DepthwiseConvLayer.opt.conv_weights", &dwconv_weights_to_convweights_flat8_opt<QuantUint8Tensor>>,
    trisk::op<"q::DepthwiseConvLayer.opt.conv_weights", &dwconv_weights_to_convweights_flat8_opt<QuantUint8Tensor_TCM>>,
    trisk::op<"q::DepthwiseConvLayer.opt.conv_weights", &dwconv_weights_to_convweights_flat16_opt<QuantUint16Tensor>>,
    trisk::op<"q::DepthwiseConvLayer.opt.conv_weights",
              &dwconv_weights_to_convweights_flat16_opt<QuantUint16Tensor_TCM>>,
    trisk::op<"q::DepthwiseConvLayer.opt.conv_weights", &dwconv_weights_to_convweights_flat16_opt<PlainFloat16Tensor>>,
    trisk::op<"q::DepthwiseConvLayer.opt.conv_weights",
              &dwconv_weights_to_convweights_flat16_opt<PlainFloat16Tensor_TCM>>,
    trisk::op<"q::DepthwiseConvLayer.opt.conv_weights.tcm",
              &dwconv_weights_to_convweights_flat16_opt<PlainFloat16Tensor_TCM>>,
    trisk::op<"q::DepthwiseConvLayer.opt.conv_weights.tcm",
              &dwconv_weights_to_convweights_flat8_opt<QuantUint8Tensor_TCM>>,
    trisk::op<"q::DepthwiseConvLayer.opt.conv_weights.tcm",
              &dwconv_weights_to_convweights_flat16_opt<QuantUint16Tensor_TCM>>,
    trisk::op<"q::DepthwiseConvLayer.opt.rearrange_weights", &dwconv_weights_rearrange>,
    trisk::op<"q::DepthwiseConvLayer.opt.convert_bias", &dwconv_bias_convert<QuantUint8Tensor>>,
    trisk::op<"q::DepthwiseConvLayer.opt.convert_bias", &dwconv_bias_convert<QuantUint16Tensor>>,
    trisk::op<"q::DepthwiseConvLayer.opt.bias_scale_shuff", &dwconv_scale_bias_shuff>,
    trisk::op<"q::DepthwiseConvLayer.opt.to_crouton2x2", &crouton_convert<C8x2, C8>>);
template GraphStatus crouton_convert<C8x2, C8>(C8x2&, C8 const&, Tensor const&);
template GraphStatus dwconv_bias_convert<QuantUint8Tensor>(QuantInt32Tensor&, Tensor const&, QuantUint8Tensor const&,
                                                           PlainFloatTensor const&, Tensor const&, Tensor const&);
template GraphStatus dwconv_weights_to_convweights_flat8_opt<QuantUint8Tensor>(QuantUint8Tensor&, QuantUint8Tensor const&);
template GraphStatus dwconv_weights_to_convweights_flat16_opt<QuantUint16Tensor>(QuantUint16Tensor&,
                                                                                 QuantUint16Tensor const&);

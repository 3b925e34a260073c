// Weight and bias preparation of the float16 Tolm convolutions. The packers
// run once on constant weights (the dynamic ones at every execution); each
// checks that its tensors hold what it reads and writes before it writes.
#include "ops/conv_prep/fp16_conv_weights.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/weight_layout.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

// Turns plain float16 and bfloat16 filters into the convolution weight layouts, either chunks of
// 32 inputs or, for the packed types, rows that pair two inputs for 32 outputs. Constant filters
// go through weights_prepare_chunks, which picks a path from the stride and the output's dims;
// run-time filters go through the two dynamic packers, one for crouton input and one for flat
// input. Further routines scale biases into 32-bit words, expand 4-bit and 8-bit codes to float16,
// and rearrange first-layer filters for im2col. The registrations at the end tie each routine to
// its op names and tensor types.
constexpr char kLogFile[] = "fp16_conv_weights";
// Status of each refusal in these routines; 0 means success, which includes having nothing to do.
constexpr GraphStatus kRefused = 2;

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::element_at;

// Rounds n up to a multiple of m, so up(40, 32) is 64 and up(0, 32) is 0. The sum is 32-bit, so n
// must stay at least m - 1 below the 32-bit limit.
uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }
// Works in 64 bits so that byte counts built from several dims do not wrap before they are
// compared with a storage size.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Views the storage as raw 16-bit patterns, whichever of the two 16-bit float formats it holds;
// the packers move bits and need no conversion. The cast only reaches raw_data(), and the result
// is const again.
template <class T>
uint16_t const* halves(T const& t) {
  return static_cast<uint16_t const*>(const_cast<T&>(t).raw_data());
}
template <class T>
uint8_t* bytes(T& t) {
  return static_cast<uint8_t*>(t.raw_data());
}

// Whether the stride operand describes a stride of 2 in both spatial dims.
bool is_stride2(Tensor const& stride) {
  // The stride is carried by the tensor's shape, not its contents: dims 1 and 2 are the vertical
  // and horizontal steps. A stride of 2 in just one of them counts as not stride 2 here.
  if (stride.rank() <= 2) return false;
  return stride.dim(1) == 2 && stride.dim(2) == 2;
}

// Stride dims as the dynamic packers read them (1 where the rank lacks them).
void stride_hw(Tensor const& stride, size_t* h, size_t* w) {
  *h = stride.rank() >= 2 ? stride.dim(1) : 1;
  *w = stride.rank() >= 3 ? stride.dim(2) : 1;
}

// Bytes the Tolm packers write for an fh x fw x din x dout filter (packed:
// ceil(din / 2) rows a tap); the stride-2 parity sub-filters together take
// as much as the whole filter.
uint64_t packed_bytes(uint32_t fh, uint32_t fw, uint32_t din, uint32_t dout, bool packed) {
  // Widening the first factor keeps the whole product in 64 bits. A row is 32 outputs x 2 inputs x
  // 2 bytes = 128, and a chunk is 32 x 32 x 2 = 2,048. A 3x3x3x40 filter thus takes 2 * 9 * 128 *
  // 2 = 4,608 bytes packed and 2 * 1 * 9 * 2,048 = 36,864 as chunks.
  const uint64_t taps = uint64_t{fh} * fw, n_oc = ceil_div(dout, 32);
  if (packed) return n_oc * taps * 128 * ceil_div(din, 2);
  return n_oc * ceil_div(din, 32) * taps * 2048;
}

// Whether a layout of depth D and O outputs has the geometry of one of din
// and dout (input chunks or pairs, output chunks).
bool same_geometry(uint32_t D, uint32_t O, uint32_t din, uint32_t dout, bool packed) {
  // Depths that round to the same count are interchangeable: packed, 3 and 4 are both two pairs
  // while 5 needs a third; unpacked, anything from 1 to 32 is one chunk.
  return (packed ? (D + 1) / 2 == (din + 1) / 2 : (D + 31) / 32 == (din + 31) / 32) && (O + 31) / 32 == (dout + 31) / 32;
}

// The large-filter stride-2 loop's destination tap of filter tap (r, c).
int large_tap(uint32_t r, uint32_t c) { return c <= 1 ? 20 + int(r / 2) : 4 + 4 * int(r / 2) - int(c / 2); }

// Handles the stride-2 filters that the chunk packer is not given, those with 17 or more rows or
// more than 8 columns. Each 2x2 cell of filter taps shares one destination tap; the position
// inside the cell, p = 0 to 3, selects one of four 32-wide bands in each 128 of output depth. A
// 10x10 filter therefore fills taps 0 to 24 of a 5x5 output. The caller has already checked the
// source's storage.
template <class WT, class PT>
GraphStatus stride2_large_loop(WT& out, PT const& in, uint32_t fh, uint32_t fw, uint32_t din, uint32_t dout) {
  // Past column 9 the tap formula goes negative and folds taps onto others:
  // such filters are refused rather than packed wrongly.
  if (fw > 10) {
    OPLOG_ERROR("pack_fp16_weights: stride-2 filter %ux%u is wider than 10 columns", unsigned(fh), unsigned(fw));
    return kRefused;
  }
  // Rounding to even completes the last 2x2 cells, so a 9-column filter is walked as 10 with zeros
  // in column 9; rounding the depth does the same for the last band of 32 inputs.
  const uint32_t rows = up(fh, 2), cols = up(fw, 2), din32 = up(din, 32);
  const dims4 od = dims_of(out);
  // Every destination first, so that a filter that does not fit writes nothing.
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c) {
      const int t = large_tap(r, c);
      const uint32_t p = 2 * (r % 2) + (c % 2);
      // Highest depth index this parity writes. With 40 inputs din32 is 64, so parity 3 ends at
      // 128 * 1 + 96 + 31 = 255 and the output needs a depth of 256.
      const uint32_t last = 128 * ((din32 - 1) / 32) + 32 * p + 31;
      if (t < 0 || uint32_t(t / 5) >= od[0] || uint32_t(t % 5) >= od[1] || last >= od[2] || dout > od[3]) {
        OPLOG_ERROR("pack_fp16_weights: stride-2 filter %ux%ux%ux%u does not fit the weights %ux%ux%ux%u",
                    unsigned(fh), unsigned(fw), unsigned(din), unsigned(dout), od[0], od[1], od[2], od[3]);
        return kRefused;
      }
    }
  // The loop above compares only with the dims; this makes sure that memory stands behind them
  // before element_addr results are written through.
  if (!trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("pack_fp16_weights: the weights' storage is short");
    return kRefused;
  }
  uint16_t const* src = halves(in);
  for (uint32_t o = 0; o < dout; ++o)
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < cols; ++c) {
        const int t = large_tap(r, c);
        const uint32_t p = 2 * (r % 2) + (c % 2);
        const bool inside = r < fh && c < fw;
        for (uint32_t i = 0; i < din32; ++i) {
          // The source is dense in row, column, input, output order. Positions added by the
          // rounding must be written as zero here, since nothing clears the output beforehand, and
          // the test also keeps src from being read out of range.
          const uint16_t v = inside && i < din ? src[((size_t(r) * fw + c) * din + i) * dout + o] : 0;
          // Example: tap (3, 4) gives t = 4 + 4 - 2 = 6, which is output tap (1, 1), and p = 2.
          // Input 37 then lands at depth 128 * 1 + 64 + 5 = 197.
          long idx[4] = {t / 5, t % 5, long(128 * (i / 32) + 32 * p + (i % 32)), long(o)};
          std::memcpy(out.element_addr(4, idx, nullptr), &v, 2);
        }
      }
  return 0;
}

}  // namespace

// Chooses among four routes: the large-filter loop, the stride-2 split packer (directly or through
// a deeper copy), the plain packer, and element-by-element placement. The packers derive positions
// from the dims they are given, not from the output's, so the routes turn on whether both describe
// the same geometry.
template <class WT, class PT>
GraphStatus weights_prepare_chunks(WT& out, PT const& in, Tensor const& stride) {
  const dims4 d = dims_of(in);
  const uint32_t fh = d[0], fw = d[1], din = d[2], dout = d[3];
  // The output's layout type alone decides between paired rows and chunks; the same source filter
  // can be packed either way.
  constexpr bool packed = std::is_same_v<typename WT::layout, Ldefs::packedWeights_F16>;
  // An empty filter is a success that leaves the output untouched.
  if (fh == 0 || fw == 0 || din == 0 || dout == 0) return 0;
  if (!trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("pack_fp16_weights: the source weights' storage is short");
    return kRefused;
  }
  const bool s2 = is_stride2(stride);
  // Leaves before the byte-count check because the loop places elements through the output's own
  // dims and tests each destination itself.
  if (s2 && !(fh < 17 && fw <= 8)) return stride2_large_loop(out, in, fh, fw, din, dout);
  // Bounds what the packers write for the source's dims. The routes that lay the filter out for
  // the output's larger dims need a second check with those dims.
  if (packed_bytes(fh, fw, din, dout, packed) > out.total_storage_bytes()) {
    OPLOG_ERROR("pack_fp16_weights: %ux%ux%ux%u weights need more than the %u bytes of the output", unsigned(fh),
                unsigned(fw), unsigned(din), unsigned(dout), out.total_storage_bytes());
    return kRefused;
  }
  const dims4 od = dims_of(out);
  if (s2) {
    // The sub-filters follow one another, so each one's size is the
    // layout's: the filter is laid out for the output's depth and output
    // count (a deeper copy when they give another geometry than the
    // source's), and must have the output's taps.
    if (od[0] != fh || od[1] != fw || od[2] < din || od[3] < dout) {
      OPLOG_ERROR("pack_fp16_weights: %ux%ux%ux%u weights do not fit the weights %ux%ux%ux%u", unsigned(fh),
                  unsigned(fw), unsigned(din), unsigned(dout), od[0], od[1], od[2], od[3]);
      return kRefused;
    }
    // Matching counts make the sub-filter sizes agree, so the source can be split as it stands
    // without a copy.
    if (same_geometry(od[2], od[3], din, dout, packed)) {
      w2h_prepare_weight_chunks_16_split(halves(in), bytes(out), int32_t(fh), int32_t(fw), int32_t(din),
                                         int32_t(dout), packed ? 1 : 0);
      return 0;
    }
    // The deeper copy takes more room than the filter checked above: packed, 3 inputs need two
    // pairs a tap, but an output depth of 8 needs four.
    if (packed_bytes(fh, fw, od[2], od[3], packed) > out.total_storage_bytes()) {
      OPLOG_ERROR("pack_fp16_weights: %ux%ux%ux%u weights need more than the %u bytes of the output", od[0], od[1],
                  od[2], od[3], out.total_storage_bytes());
      return kRefused;
    }
    // Zero-filled, so the inputs and outputs that the source lacks become zero weights.
    std::vector<uint16_t> deep(size_t(fh) * fw * od[2] * od[3], 0);
    uint16_t const* src = halves(in);
    // Copies one run of dout weights per tap and input, respacing both strides. With 3x40 spread
    // to 8x64, input 2 of tap 1 moves from offset (3 + 2) * 40 = 200 to (8 + 2) * 64 = 640.
    for (size_t t = 0; t < size_t(fh) * fw; ++t)
      for (uint32_t i = 0; i < din; ++i)
        std::copy_n(src + (t * din + i) * dout, dout, deep.data() + (t * od[2] + i) * od[3]);
    w2h_prepare_weight_chunks_16_split(deep.data(), bytes(out), int32_t(fh), int32_t(fw), int32_t(od[2]),
                                       int32_t(od[3]), packed ? 1 : 0);
    return 0;
  }
  // The packer lays the filter out for its own depth (ceil(din / 32) chunks,
  // or ceil(din / 2) pairs a tap); an output whose dims give the layout
  // another geometry gets every element at its own address instead, which
  // is what the convolutions and every element reader take from it.
  const bool same = od[0] == fh && od[1] == fw &&
                    (packed ? (od[2] + 1) / 2 == (din + 1) / 2 : (od[2] + 31) / 32 == (din + 31) / 32);
  if (same) {
    w2h_prepare_weight_chunks_16(halves(in), bytes(out), int32_t(fh), int32_t(fw), int32_t(din), int32_t(dout),
                                 packed ? 1 : 0, fw > 4 ? 4 : 0);
    return 0;
  }
  long const zero[4] = {0, 0, 0, 0};
  // The output must contain the filter in each dim, and its first element must sit at the start of
  // the storage, because the size check and the clearing below both count from raw_data(). The
  // packed_bytes test uses the output's dims, which are the ones element_addr follows.
  if (od[0] < fh || od[1] < fw || od[2] < din || od[3] < dout || out.element_addr(4, zero, nullptr) != out.raw_data() ||
      packed_bytes(od[0], od[1], od[2], od[3], packed) > out.total_storage_bytes()) {
    OPLOG_ERROR("pack_fp16_weights: %ux%ux%ux%u weights do not fit the weights %ux%ux%ux%u", unsigned(fh),
                unsigned(fw), unsigned(din), unsigned(dout), od[0], od[1], od[2], od[3]);
    return kRefused;
  }
  // All-zero bits are 0.0 in both 16-bit formats, so taps, inputs and outputs beyond the filter,
  // padding lanes included, read as zero weights. This has to come before the element writes.
  std::memset(out.raw_data(), 0, out.total_storage_bytes());
  uint16_t const* src = halves(in);
  for (uint32_t h = 0; h < fh; ++h)
    for (uint32_t w = 0; w < fw; ++w)
      for (uint32_t i = 0; i < din; ++i)
        for (uint32_t o = 0; o < dout; ++o) {
          long idx[4] = {long(h), long(w), long(i), long(o)};
          std::memcpy(out.element_addr(4, idx, nullptr), &src[((size_t(h) * fw + w) * din + i) * dout + o], 2);
        }
  return 0;
}

// Packs a run-time filter held in crouton blocks: dim 2 is the input channel, dim 3 the output
// channel. A block's leading bytes already have the paired-row order, so they are copied whole and
// only input channels past W are cleared.
template <class WT, class IT>
GraphStatus dynamic_weights_to_pkweights_crouton(WT& out, IT const& in, Tensor const& stride) {
  size_t hs = 1, ws = 1;
  stride_hw(stride, &hs, &ws);
  // The packed rows are written in a single unsplit order, so strides that would need parity
  // sub-filters are refused.
  if (hs != 1 || ws != 1) {
    OPLOG_ERROR("dynamic_weights_to_pkweights_crouton, used with h_stride: %zu, w_stride:%zu!", hs, ws);
    return kRefused;
  }
  const dims4 id = dims_of(in);
  // A row holds two input channels, hence the halved depth; a group holds the rows of 32 output
  // channels. Six inputs into a depth of 8 give rows = 4, of which 3 carry data.
  const uint32_t W = id[2], D = id[3], rows = out.dim(2) / 2, groups = uint32_t(ceil_div(D, 32));
  if (W > 2 * rows || uint64_t{groups} * rows * 128 > out.total_storage_bytes() || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("dynamic_weights_to_pkweights_crouton: %u x %u weights do not fit the output", unsigned(W), unsigned(D));
    return kRefused;
  }
  uint8_t* dst = bytes(out);
  for (uint32_t g = 0; g < groups; ++g) {
    uint8_t* grp = dst + size_t(g) * rows * 128;
    // Each block's first row holds 4 input channels as two packed rows.
    for (uint32_t i0 = 0; i0 < W; i0 += 4) {
      // The block's first row (its start: blocks are 2,048-byte aligned).
      auto const* blk = reinterpret_cast<uint8_t const*>(
          reinterpret_cast<uintptr_t>(element_at(in, 0, 0, i0, 32 * g, nullptr)) & ~uintptr_t{2047});
      // Works on a copy because the channels past W are cleared in it and the input is const.
      // Channel k, output o lies in pair row k / 2, lane o, half k % 2, which gives the byte
      // offset used below.
      uint8_t buf[256];
      std::memcpy(buf, blk, 256);
      const uint32_t n = W - i0 < 4 ? W - i0 : 4;
      for (uint32_t k = n; k < 4; ++k)
        for (uint32_t o = 0; o < 32; ++o) std::memset(buf + 128 * (k / 2) + 4 * o + 2 * (k % 2), 0, 2);
      // With one or two channels left only one row is written. A full 256 bytes could run into the
      // next group, or past the output after the last one: W = 6 with rows = 3 ends exactly at row
      // 2.
      std::memcpy(grp + size_t(i0 / 2) * 128, buf, n > 2 ? 256 : 128);
    }
    // Rows that no input channel reaches are cleared, since the output may be deeper than the
    // filter and would otherwise keep old contents.
    const uint32_t done = (W + 1) / 2;
    if (rows > done) std::memset(grp + size_t(done) * 128, 0, size_t(rows - done) * 128);
  }
  return 0;
}

// Flat-input counterpart of the crouton packer, with the same stride rule and output order. It
// builds each row element by element and visits all rows of the output, so padding needs no
// separate pass.
template <class WT, class IT>
GraphStatus dynamic_weights_to_pkweights_flat(WT& out, IT const& in, Tensor const& stride) {
  size_t hs = 1, ws = 1;
  stride_hw(stride, &hs, &ws);
  if (hs != 1 || ws != 1) {
    OPLOG_ERROR("dynamic_weights_to_pkweights_flat, used with h_stride: %zu, w_stride:%zu!", hs, ws);
    return kRefused;
  }
  const dims4 id = dims_of(in);
  const uint32_t din = id[2], dout = id[3], rows = out.dim(2) / 2, groups = uint32_t(ceil_div(dout, 32));
  if (din > 2 * rows || uint64_t{groups} * rows * 128 > out.total_storage_bytes() ||
      !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("dynamic_weights_to_pkweights_flat: %u x %u weights do not fit the output", unsigned(din), unsigned(dout));
    return kRefused;
  }
  uint16_t const* src = halves(in);
  auto* dst = reinterpret_cast<uint16_t*>(bytes(out));
  for (uint32_t g = 0; g < groups; ++g) {
    // Counted in 16-bit elements: 64 of them make one 128-byte row.
    uint16_t* grp = dst + size_t(g) * rows * 64;
    for (uint32_t p = 0; p < rows; ++p) {
      uint16_t row[64];
      for (uint32_t o = 0; o < 32; ++o) {
        const uint32_t co = 32 * g + o;
        for (uint32_t j = 0; j < 2; ++j) {
          const uint32_t ci = 2 * p + j;
          // With 3 inputs and 40 outputs, group 1, row 1, lane 5 takes input 2 of output 37 from
          // src[2 * 40 + 37] = src[117]; its partner would be input 3, which does not exist, and
          // becomes zero. Testing both indices first keeps the read inside the source.
          row[2 * o + j] = co < dout && ci < din ? src[size_t(ci) * dout + co] : 0;
        }
      }
      std::memcpy(grp + size_t(p) * 64, row, 128);
    }
  }
  return 0;
}

namespace {

// Single precision to the 16-bit float of the bias words.
template <class T>
uint16_t narrow(float v) {
  if constexpr (std::is_same_v<T, PlainBFloat16Tensor>) {
    const uint32_t f = std::bit_cast<uint32_t>(v);
    // A NaN whose low half is already zero is a bfloat16 NaN widened earlier, so its upper half is
    // returned bit for bit and keeps its payload: 0x7FC00000 gives 0x7FC0. Other values go through
    // the rounding conversion.
    if ((f & 0x7FFFFFFFu) > 0x7F800000u && (f & 0xFFFFu) == 0) return uint16_t(f >> 16);
    return float_to_bf16_rne(f);
  } else {
    return Float16::from_float_bits(std::bit_cast<uint32_t>(v));
  }
}
template <class T>
float widen(uint16_t h) {
  if constexpr (std::is_same_v<T, PlainBFloat16Tensor>) {
    // A bfloat16 is the upper half of a single-precision number, so the shift is exact: 0x3F80
    // becomes 1.0.
    return std::bit_cast<float>(uint32_t(h) << 16);
  } else {
    return float(Float16::from_bits(h));
  }
}

}  // namespace

// Multiplies each bias channel by its scale and stores the product in the high half of a 32-bit
// word. The output depth selects the form: one word per channel, rounded up to 32, or blocks of 64
// words that put 32 constants ahead of 32 biases.
template <class T>
GraphStatus fp16_biasscale_to_int32(Int32Tensor& out, T const& bias, Tensor const& scale) {
  const dims4 od = dims_of(out), bd = dims_of(bias);
  if (zeltodsp_log_level() > 10) {
    unsigned sd[4] = {1, 1, 1, 1};
    const unsigned r = scale.rank() < 4 ? scale.rank() : 4;
    // Right-aligns the scale's dims for the message, so a rank-1 scale of 40 prints as 1x1x1x40.
    for (unsigned i = 0; i < r; ++i) sd[4 - r + i] = unsigned(scale.dim(i));
    ZLOG_DEBUG(kLogFile, "%s:" ZP_OPLOG_STR(__LINE__) ":out:%zux%zux%zux%zu, bias:%zux%zux%zux%zu, scale:%zux%zux%zux%zu\n",
               size_t(od[0]), size_t(od[1]), size_t(od[2]), size_t(od[3]), size_t(bd[0]), size_t(bd[1]),
               size_t(bd[2]), size_t(bd[3]), size_t(sd[0]), size_t(sd[1]), size_t(sd[2]), size_t(sd[3]));
  }
  const uint32_t depth = od[3], n = bd[3];
  // At least one scale is demanded even with no bias channels, because the first form reads scale
  // 0 unconditionally.
  if (uint64_t{depth} * 4 > out.total_storage_bytes() || !trisk::ops_int::storage_covers_dims(bias) ||
      !trisk::ops_int::holds_depth(scale, n > 0 ? n : 1)) {
    OPLOG_ERROR("fp16_biasscale_to_int32: %u bias channels do not fit the operands", unsigned(n));
    return kRefused;
  }
  uint16_t const* b = halves(bias);
  // Reads through the interface that element_at fills in, so the scale's element type need not be
  // known here.
  auto scale_at = [&](uint32_t j) {
    trisk::InterfaceRef ref{};
    void const* p = element_at(scale, 0, 0, 0, j, &ref);
    return ref.read_float(p);
  };
  // The product is formed in single precision and rounded once on narrowing. A float16 bias of 1.0
  // with scale 2.0 gives 0x4000, so the word is 0x40000000.
  auto word = [&](uint32_t j) { return uint32_t(narrow<T>(widen<T>(b[j]) * scale_at(j))) << 16; };
  auto* w = static_cast<uint32_t*>(out.raw_data());
  if (depth == up(n, 32)) {
    // Channel 0's scale alone decides the low bits for the whole table, and the padding words past
    // n carry them too. The tolerance is needed because 4/3 has no exact binary form.
    const uint32_t low = std::fabs(double(scale_at(0)) - 4.0 / 3.0) < 0.001 ? 0x380u : 0u;
    for (uint32_t j = 0; j < depth; ++j) w[j] = (j < n ? word(j) : 0u) | low;
  } else {
    const uint32_t one = std::is_same_v<T, PlainBFloat16Tensor> ? 0x3F80u : 0x3C00u;
    for (uint32_t k = 0; k < depth; ++k) {
      // Maps word k to its channel; both halves of a 64-word block map to the same 32 channels.
      // With 40 channels, word 69 is the constant for channel 37 and word 101 is its bias, while
      // word 72 maps to channel 40 and is zero. The constant is 1.0 in the bias's own format,
      // placed in the low half.
      const uint32_t j = 32 * (k / 64) + k % 32;
      w[k] = j >= n ? 0u : k % 64 < 32 ? one : word(j);
    }
  }
  return 0;
}

// ---- the block-quantized weight decoder ----

namespace {

// Element (0, 0, 0, k) of the parameters as an unsigned integer, truncated
// toward zero (0 when the tensor holds no such element).
uint32_t param_word(Tensor const& t, unsigned k) {
  if (!trisk::ops_int::holds_depth(t, k + 1)) return 0;
  trisk::InterfaceRef ref{};
  void const* p = element_at(t, 0, 0, 0, k, &ref);
  const float v = ref.read_float(p);
  // Written as a negated comparison so that NaN yields 0 along with zero and negative values.
  if (!(v > 0.0f)) return 0;
  // Converting a float of 2^32 or more to uint32_t is undefined, so such values saturate.
  return v >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// The float16 of a small signed integer (exact).
uint16_t half_of(int v) { return Float16(float(v)).bits(); }

// Expands signed codes to float16 paired rows, one unit at a time; a unit is B inputs by 32
// outputs, with K units for each group of 32 output channels. Slices split the units among
// themselves, and each computes its own range from its slice number. B comes from parameter 2 and
// K from parameter 4; if either reads as 0, nothing is decoded and the call succeeds.
template <class WT, class ST>
GraphStatus decode_quant(char const* name, WT& out, WT const& in, ST const& scale, ST const* offset,
                         Tensor const& params, TensorSclrDT<DType::Int32> const& mode, trisk::OsS slice) {
  namespace fp16 = trisk::ops_int::fp16;
  const uint64_t B = param_word(params, 2), K = param_word(params, 4);
  const int32_t m = *static_cast<int32_t const*>(const_cast<TensorSclrDT<DType::Int32>&>(mode).raw_data());
  if (m != 0 && m != 1) {
    OPLOG_ERROR("%s: mode %d is neither 8-bit (0) nor 4-bit (1) codes", name, int(m));
    return kRefused;
  }
  const bool four = m == 1;
  const uint64_t total = ceil_div(out.dim(3), 32) * K;
  const uint64_t slices = slice.slice_count() == 0 ? 1 : slice.slice_count();
  // Rounding up covers all units but can leave later slices short or empty: 10 units over 4 slices
  // give 3, 3, 3 and 1; over 8 slices, per = 2 and slices 5 to 7 have nothing to do.
  const uint64_t per = ceil_div(total, slices), s = slice.slice_number();
  const uint64_t first = s * per, end = std::min(total, (s + 1) * per);
  if (total == 0 || first >= end) return 0;
  // An input vector has 32 words, one per output lane, each with eight 4-bit or four 8-bit codes.
  // As an output row takes two codes per lane, a vector expands to four or two rows.
  const uint64_t vecs = four ? ceil_div(B, 8) : ceil_div(B, 4), rows = four ? 4 : 2;
  // Bytes per unit: 32 * B codes take half a byte or one byte each on input and two bytes each on
  // output. B = 32 in 4-bit form reads 512 bytes and writes 2,048.
  const uint64_t in_step = (four ? 16 : 32) * B, out_step = 64 * B;
  // B and K place every unit: the last unit's ranges (the largest) must lie
  // inside the tensors, for all slices alike, before any slice writes.
  const uint64_t last = total - 1;
  const uint64_t in_end = last * in_step + 128 * vecs, out_end = last * out_step + 128 * rows * vecs;
  const uint64_t scales = 32 * total;
  // Counted in float16 elements. Short storage counts as holding none, which forces the refusal
  // below because total is nonzero here; an absent offset table counts as large enough.
  const uint64_t scale_held = trisk::ops_int::storage_covers_dims(scale) ? scale.total_storage_bytes() / 2 : 0;
  const uint64_t offset_held =
      offset == nullptr ? scales : trisk::ops_int::storage_covers_dims(*offset) ? offset->total_storage_bytes() / 2 : 0;
  if (in_end > in.total_storage_bytes() || out_end > out.total_storage_bytes() || scales > scale_held ||
      scales > offset_held) {
    OPLOG_ERROR("%s: %u units of B = %u do not fit the tensors", name, unsigned(total), unsigned(B));
    return kRefused;
  }
  long const zero[4] = {0, 0, 0, 0};
  auto const* src = static_cast<uint8_t const*>(in.element_addr(4, zero, nullptr));
  auto* dst = static_cast<uint8_t*>(out.element_addr(4, zero, nullptr));
  uint16_t const* sc = halves(scale);
  uint16_t const* of = offset != nullptr ? halves(*offset) : nullptr;
  // Scale and offset are looked up per unit and output lane, 32 to a unit. Code 5 with offset 2
  // and scale 0.5 gives 1.5; without offsets it gives 2.5.
  auto value = [&](int code, uint32_t j, uint64_t u) {
    const uint16_t c = half_of(code), k = sc[32 * u + j];
    // With offsets both steps are float16 (qf16) steps; without, one product.
    return of != nullptr ? fp16::mul(fp16::sub(c, of[32 * u + j]), k) : fp16::mul(c, k);
  };
  for (uint64_t u = first; u < end; ++u) {
    uint8_t const* iv = src + u * in_step;
    uint8_t* ov = dst + u * out_step;
    for (uint64_t v = 0; v < vecs; ++v, iv += 128) {
      uint32_t word[32];
      std::memcpy(word, iv, 128);
      for (uint64_t k = 0; k < rows; ++k) {
        uint16_t row[64];
        for (uint32_t j = 0; j < 32; ++j) {
          int a, b;
          if (four) {
            // The pair in each row comes from nibbles 16 bits apart: shifts 8 and 24, 12 and 28,
            // 16 and 0, then 20 and 4. Moving the nibble to the top and shifting back as a signed
            // value extends its sign, so 0xF at bit 8 becomes -1.
            const uint32_t lo = 8 + 4 * uint32_t(k), hi = (24 + 4 * uint32_t(k)) % 32;
            a = int32_t(word[j] << (28 - lo)) >> 28;
            b = int32_t(word[j] << (28 - hi)) >> 28;
          } else {
            // Bytes are paired two apart, so the word 0x04030201 yields (1, 3) in row 0 and (2, 4)
            // in row 1.
            a = int8_t(word[j] >> (8 * k));       // byte 0 or 1
            b = int8_t(word[j] >> (8 * k + 16));  // byte 2 or 3
          }
          row[2 * j] = value(a, j, u);
          row[2 * j + 1] = value(b, j, u);
        }
        std::memcpy(ov, row, 128);
        ov += 128;
      }
    }
  }
  return 0;
}

}  // namespace

// Symmetric form, without offsets. Flag does not enter the computation; it only gives the two
// registered ops distinct instances.
template <class WT, class ST, int Flag>
GraphStatus weights_convert_packed_quant_to_fp16(WT& out, WT const& in, ST const& scale, Tensor const& params,
                                                 TensorSclrDT<DType::Int32> const& mode, trisk::OsS slice) {
  return decode_quant("packed_quant_to_fp16", out, in, scale, static_cast<ST const*>(nullptr), params, mode, slice);
}

template <class WT, class ST, int Flag>
GraphStatus weights_convert_packed_quant_offset_to_fp16(WT& out, WT const& in, ST const& scale, ST const& offset,
                                                        Tensor const& offset_switch, Tensor const& params,
                                                        TensorSclrDT<DType::Int32> const& mode, trisk::OsS slice) {
  float sw = 1.0f;
  // Offsets apply only when the switch can be read and equals zero. A nonzero or unreadable switch
  // makes the decoder ignore the offset tensor, so its size is not checked either.
  const bool use = trisk::ops_int::scalar_value(offset_switch, &sw) && sw == 0.0f;
  return decode_quant("packed_quant_offset_to_fp16", out, in, scale, use ? &offset : nullptr, params, mode, slice);
}

// ---- weights of the first-layer im2col path ----

template <class T>
GraphStatus im2col_weightsfp16(T& out, T const& in) {
  const dims4 od = dims_of(out), id = dims_of(in);
  const uint32_t fh = id[0], fw = id[1], din = id[2], dout = id[3];
  const uint32_t N0 = od[0], N1 = od[1], K = od[2], D = od[3];
  if (!trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("ConvLayer.opt.weights_for_im2col: the tensors' storage is short");
    return kRefused;
  }
  // Besides skipping empty work, this keeps din and fw from being zero in the divisions below.
  if (fh == 0 || fw == 0 || din == 0 || K == 0 || D == 0) return 0;
  uint16_t const* src = halves(in);
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  const uint32_t n = dout < D ? dout : D;
  auto row_of = [&](uint32_t a, uint32_t b, uint32_t k) { return dst + ((size_t(a) * N1 + b) * K + k) * D; };
  // Row k of tap (a, b) from filter element (h, w, i), or zeros when the
  // element lies outside the filter.
  auto put = [&](uint32_t a, uint32_t b, uint32_t k, uint32_t h, uint32_t w, uint32_t i, bool inside) {
    // Rows beyond the output's depth are dropped, so callers may pass any k.
    if (k >= K) return;
    uint16_t* r = row_of(a, b, k);
    const bool ok = inside && h < fh && w < fw;
    for (uint32_t o = 0; o < n; ++o) r[o] = ok ? src[((size_t(h) * fw + w) * din + i) * dout + o] : 0;
  };
  // Up to 32 elements go one to a row, with zeros after the last. For 3x3x3, row 14 is tap 14 / 3
  // = 4, which is filter position (1, 1), input 2. The 64-bit product keeps huge dims from
  // wrapping into this case.
  if (uint64_t{fh} * fw * din <= 32) {
    for (uint32_t k = 0; k < K; ++k) {
      const uint32_t t = k / din;
      put(0, 0, k, t / fw, t % fw, k % din, k < fh * fw * din);
    }
    return 0;
  }
  // Columns per window: the whole width if it fits in 16 rows, otherwise as many columns as do. A
  // 7x7x3 filter needs 21, so g = 5.
  const uint32_t g = din * fw <= 16 ? fw : 16 / din;
  for (uint32_t a = 0; a < N0; ++a)
    for (uint32_t b = 0; b < N1; ++b) {
      for (uint32_t c = 0; c < g; ++c) {
        // Successive windows overlap by all but two columns, so after the first only the last two
        // are filled and each weight appears once. For g = 5 and fw = 7, window 0 takes columns 0
        // to 4 and window 1 takes 5 and 6; its first three columns are zero.
        const bool used = b == 0 || (c + 2 >= g && c + 2 * b < fw);
        for (uint32_t i = 0; i < din; ++i) {
          put(a, b, c * din + i, 2 * a, c + 2 * b, i, used);
          // The odd filter row follows all g columns of the even one. When fh is odd, the last
          // pair has no second row and put writes zeros for it.
          put(a, b, g * din + c * din + i, 2 * a + 1, c + 2 * b, i, used);
        }
      }
      // Two filter rows fill 2 * g * din rows, 30 in the 7x7x3 case; the rest of K is cleared.
      for (uint32_t k = 2 * g * din; k < K; ++k) put(a, b, k, 0, 0, 0, false);
    }
  return 0;
}

// ---- instances and registration ----

namespace {
using WE = WeightsF16Tensor;
using WET = WeightsF16Tensor_TCM;
using WB = WeightsB16Tensor;
using WBT = WeightsB16Tensor_TCM;
using PE = PkWeightsF16Tensor;
using PET = PkWeightsF16Tensor_TCM;
using PB = PkWeightsB16Tensor;
using PBT = PkWeightsB16Tensor_TCM;
using FE = PlainFloat16Tensor;
using FET = PlainFloat16Tensor_TCM;
using FB = PlainBFloat16Tensor;
using FBT = PlainBFloat16Tensor_TCM;
using CE = F16CroutonTensor;
using CET = F16CroutonTensor_TCM;
}  // namespace

// The template bodies are in this source file, so other translation units can link only to the
// combinations instantiated here. A new tensor pairing needs a line here as well as its
// registration.
template GraphStatus weights_prepare_chunks<WE, FE>(WE&, FE const&, Tensor const&);
template GraphStatus weights_prepare_chunks<WB, FB>(WB&, FB const&, Tensor const&);
template GraphStatus weights_prepare_chunks<WET, FE>(WET&, FE const&, Tensor const&);
template GraphStatus weights_prepare_chunks<WBT, FB>(WBT&, FB const&, Tensor const&);
template GraphStatus weights_prepare_chunks<PE, FE>(PE&, FE const&, Tensor const&);
template GraphStatus weights_prepare_chunks<PB, FB>(PB&, FB const&, Tensor const&);
template GraphStatus weights_prepare_chunks<PET, FE>(PET&, FE const&, Tensor const&);
template GraphStatus weights_prepare_chunks<PBT, FB>(PBT&, FB const&, Tensor const&);
// The dynamic instances pair a TCM output with a TCM input, unlike the constant packers above,
// which read a plain source for both kinds of output.
template GraphStatus dynamic_weights_to_pkweights_crouton<PET, CET>(PET&, CET const&, Tensor const&);
template GraphStatus dynamic_weights_to_pkweights_crouton<PE, CE>(PE&, CE const&, Tensor const&);
template GraphStatus dynamic_weights_to_pkweights_flat<PET, FET>(PET&, FET const&, Tensor const&);
template GraphStatus dynamic_weights_to_pkweights_flat<PE, FE>(PE&, FE const&, Tensor const&);
template GraphStatus dynamic_weights_to_pkweights_flat<PBT, FBT>(PBT&, FBT const&, Tensor const&);
template GraphStatus dynamic_weights_to_pkweights_flat<PB, FB>(PB&, FB const&, Tensor const&);
template GraphStatus fp16_biasscale_to_int32<FE>(Int32Tensor&, FE const&, Tensor const&);
template GraphStatus fp16_biasscale_to_int32<FB>(Int32Tensor&, FB const&, Tensor const&);
template GraphStatus im2col_weightsfp16<FE>(FE&, FE const&);
template GraphStatus im2col_weightsfp16<FB>(FB&, FB const&);
using Mode = TensorSclrDT<DType::Int32>;
template GraphStatus weights_convert_packed_quant_to_fp16<PET, FET, 0>(PET&, PET const&, FET const&, Tensor const&,
                                                                       Mode const&, trisk::OsS);
template GraphStatus weights_convert_packed_quant_to_fp16<PET, FET, 1>(PET&, PET const&, FET const&, Tensor const&,
                                                                       Mode const&, trisk::OsS);
template GraphStatus weights_convert_packed_quant_offset_to_fp16<PET, FET, 0>(PET&, PET const&, FET const&,
                                                                              FET const&, Tensor const&,
                                                                              Tensor const&, Mode const&, trisk::OsS);
template GraphStatus weights_convert_packed_quant_offset_to_fp16<PET, FET, 1>(PET&, PET const&, FET const&,
                                                                              FET const&, Tensor const&,
                                                                              Tensor const&, Mode const&, trisk::OsS);

// Several entries share an op name and differ only in operand types, as with the six
// pack_fp16_pkweights_dynamic entries, where the input's tensor type separates the crouton packer
// from the flat one.
ZP_REGISTER_OPS(trisk::op<"q::pack_fp16_weights", &weights_prepare_chunks<WE, FE>>,
                trisk::op<"q::pack_fp16_weights", &weights_prepare_chunks<WB, FB>>,
                trisk::op<"q::pack_fp16_weights.tcm", &weights_prepare_chunks<WET, FE>>,
                trisk::op<"q::pack_fp16_weights.tcm", &weights_prepare_chunks<WBT, FB>>,
                trisk::op<"q::pack_fp16_pkweights", &weights_prepare_chunks<PE, FE>>,
                trisk::op<"q::pack_fp16_pkweights", &weights_prepare_chunks<PB, FB>>,
                trisk::op<"q::pack_fp16_pkweights.tcm", &weights_prepare_chunks<PET, FE>>,
                trisk::op<"q::pack_fp16_pkweights.tcm", &weights_prepare_chunks<PBT, FB>>,
                trisk::op<"q::pack_fp16_pkweights_dynamic", &dynamic_weights_to_pkweights_crouton<PET, CET>>,
                trisk::op<"q::pack_fp16_pkweights_dynamic", &dynamic_weights_to_pkweights_crouton<PE, CE>>,
                trisk::op<"q::pack_fp16_pkweights_dynamic", &dynamic_weights_to_pkweights_flat<PET, FET>>,
                trisk::op<"q::pack_fp16_pkweights_dynamic", &dynamic_weights_to_pkweights_flat<PE, FE>>,
                trisk::op<"q::pack_fp16_pkweights_dynamic", &dynamic_weights_to_pkweights_flat<PBT, FBT>>,
                trisk::op<"q::pack_fp16_pkweights_dynamic", &dynamic_weights_to_pkweights_flat<PB, FB>>,
                trisk::op_twin<"q::packed_quant_to_fp16", &weights_convert_packed_quant_to_fp16<PET, FET, 0>>,
                // The "^010" twins are implementations of the plain ops.
                trisk::op_as<"q::packed_quant_to_fp16", "packed_quant_to_fp16^010",
                             &weights_convert_packed_quant_to_fp16<PET, FET, 1>>,
                trisk::op_twin<"q::packed_quant_offset_to_fp16",
                               &weights_convert_packed_quant_offset_to_fp16<PET, FET, 0>>,
                trisk::op_as<"q::packed_quant_offset_to_fp16", "packed_quant_offset_to_fp16^010",
                             &weights_convert_packed_quant_offset_to_fp16<PET, FET, 1>>,
                trisk::op<"q::ConvLayer.opt.weights_for_im2col", &im2col_weightsfp16<FE>>,
                trisk::op<"q::ConvLayer.opt.weights_for_im2col", &im2col_weightsfp16<FB>>,
                trisk::op<"q::fp16_biasscale_to_int32", &fp16_biasscale_to_int32<FE>>,
                trisk::op<"q::fp16_biasscale_to_int32", &fp16_biasscale_to_int32<FB>>);

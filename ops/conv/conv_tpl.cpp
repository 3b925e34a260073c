// Space-to-depth and im2col transforms for the Tolm convolutions, and the
// weight arrangements that match them.
#include "ops/conv/conv_tpl.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/im2col_matmul.h"
#include "kernels/include/space_depth.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

// Prepares convolution inputs and filters by moving pixels into channels. The space-to-depth ops
// describe both crouton tensors with crt_of, have s2d_misfit refuse pairs that do not fit, and run
// one kernel call per batch image through each_image. The im2col ops copy filter patches into
// output channels instead, and take the strip shape from strip_of so that the rearranged weights
// and the input agree. Each op does its checks before it writes, and returns 255 after an error
// line when one fails. The filter rearrangements are plain element loops over flat tensors.
constexpr char kLogFile[] = "conv_tpl";

using trisk::ops_int::storage_covers_dims;
using trisk::ops_int::zd;

// The batch records carry table addresses as 32-bit numbers, so an address has to fit in 32 bits
// here.
uint32_t addr_of(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
// 33 becomes 64 and 0 stays 0. The sum is 32-bit and would wrap for n above 0xFFFFFFE0, which is
// why inconv_im2col caps its argument at that value.
constexpr uint32_t up32(uint32_t n) { return (n + 31) / 32 * 32; }

// Touches one byte in every 64 of the range. The volatile reads keep the compiler from dropping a
// loop whose results are unused; n = 0 reads nothing.
void prefetch_lines(uint32_t a, uint32_t n) {
  auto const* p = reinterpret_cast<volatile uint8_t const*>(static_cast<uintptr_t>(a));
  for (uint32_t k = 0; k < n; k += 64) (void)p[k];
}

// A crouton's geometry and the record of one batch image.
struct Crt {
  // Table address, table length in entries, and the pixel columns of one block: 8 for one-byte
  // elements and 4 for two-byte ones. The blocks counted below are 8 rows high and 32 channels
  // deep.
  uint32_t table = 0, len = 0, cols = 8;
  uint32_t d[4] = {}, m[4] = {}, pad[4] = {};
  // Set by crt_of and tested first in s2d_misfit, before the table is relied on.
  bool stored = false;
  // Blocks in one row of blocks, over the padded width and depth. With padded extents 16 x 24 x 64
  // and 8 columns this is 24 / 8 * 2 = 6, and batch_blocks gives 16 / 8 * 6 = 12.
  uint32_t row_blocks() const { return m[2] / cols * (m[3] / 32); }
  uint32_t batch_blocks() const { return m[1] / 8 * row_blocks(); }
  // Packs the leading height and width pads into one number for the kernels. Pads of 3 rows and 5
  // columns give 8 * 3 + 5 = 29 with 8 columns; with 4 columns, 3 rows and 1 column give 4 * 3 + 1
  // = 13.
  uint32_t code() const { return cols == 8 ? 8 * (pad[1] % 8) + pad[2] % 8 : 4 * (pad[1] % 8) + pad[2] % 4; }
  // The record of batch b with the given extents.
  CroutonBatchDesc desc(uint32_t b, uint32_t w, uint32_t h, uint32_t dd) const {
    // Table entries are 4 bytes, so image b starts 4 * b * batch_blocks() bytes into the table.
    // With 12 blocks per image, image 2 starts at byte 96.
    return {table + 4 * b * batch_blocks(), m[3] / 32, row_blocks(), w, h, dd};
  }
  // The record wants width before height, the reverse of the dims order, hence d[2] ahead of d[1].
  CroutonBatchDesc own(uint32_t b) const { return desc(b, d[2], d[1], d[3]); }
  // code() keeps just the remainders of the pads, so a pad of a whole block would be lost. This
  // test guarantees that the remainders are the full pads, and that no batch or depth padding is
  // ignored.
  bool pads_in_first_block() const { return pad[0] == 0 && pad[3] == 0 && pad[1] < 8 && pad[2] < cols; }
  bool no_pads() const { return pad[0] == 0 && pad[1] == 0 && pad[2] == 0 && pad[3] == 0; }
};

template <class T>
Crt crt_of(T const& t) {
  // Copies what the record needs out of the tensor, so the checks and the per-image loop work on
  // plain numbers and do not depend on the tensor type.
  Crt c;
  auto const* s = t.shape_ptr();
  for (unsigned i = 0; i < 4; ++i) c.d[i] = s->dims[i], c.m[i] = s->max_dims[i], c.pad[i] = s->pad[i];
  c.table = addr_of(t.blocktab_ptr());
  c.len = t.blocktab_len();
  c.cols = T::element_size == 2 ? 4 : 8;
  c.stored = storage_covers_dims(t);
  return c;
}

// Why the pair cannot take the transform, or null: the output's blocks
// must hold `chunks` depth blocks per pixel for every input image.
char const* s2d_misfit(Crt const& in, Crt const& out, uint64_t chunks) {
  // Returns the first reason that applies, which the caller puts in its error line. Storage comes
  // first because the later tests assume that the tables exist.
  if (!in.stored || !out.stored) return "an operand has no storage for its elements";
  if (!in.pads_in_first_block()) return "the input's leading pads leave its first block";
  if (!out.no_pads()) return "the output has leading pads";
  if (out.d[0] < in.d[0]) return "the output holds fewer images than the input";
  // The padded depth is what counts, since the kernels write whole depth blocks. A depth of 40
  // folded 2x2 needs 4 * 2 = 8 blocks, so the output must be padded to at least 256 channels.
  if (uint64_t{out.m[3]} / 32 < chunks) return "the output holds fewer depth blocks than the transform writes";
  // Both tables are measured against the input's batch count, because that is how many images
  // each_image walks. The products are 64-bit so that large extents cannot wrap and pass.
  if (uint64_t{in.batch_blocks()} * in.d[0] > in.len || uint64_t{out.batch_blocks()} * in.d[0] > out.len)
    return "a block table is short";
  return nullptr;
}

template <class T>
void log_s2d(int line, T const& out, T const& in, uint32_t odd, uint32_t fh, uint32_t fw) {
  // Leaves before any extents are gathered when this log level is off.
  if (!ZLOG_ENABLED(11)) return;
  const auto di = trisk::ops_int::dims_of(in), dout = trisk::ops_int::dims_of(out);
  auto const* ms = out.shape_ptr()->max_dims;
  const uint32_t depth = up32(di[3]) * (fh > 1 && fw > 1 ? 4 : 2);
  // The output size expected from the input, for the log alone. Height is halved and rounded up;
  // an odd filter width adds one more column to round: width 8 gives 10 / 2 = 5 with odd = 1, and
  // 4 with odd = 0.
  const uint32_t oh = (di[1] + 1) / 2, ow = (di[2] + 1 + odd) / 2;
  // The line argument just selects the message: 41 for the plain transform, anything else for the
  // wtile one.
  if (line == 41) {
    ZLOG_DEBUG(kLogFile,
               "%s:41:>>> conv_stride2_s2d <<< in_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd (%zdx%zdx%zdx%zd) "
               "out_max=%zdx%zdx%zdx%zd\n",
               zd(di[0]), zd(di[1]), zd(di[2]), zd(di[3]), zd(di[0]), zd(oh), zd(ow), zd(depth), zd(dout[0]),
               zd(dout[1]), zd(dout[2]), zd(dout[3]), zd(ms[0]), zd(ms[1]), zd(ms[2]), zd(ms[3]));
  } else {
    ZLOG_DEBUG(kLogFile,
               "%s:106:>>> conv_stride2_s2d_wtile <<< in_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd "
               "(%zdx%zdx%zdx%zd) out_max=%zdx%zdx%zdx%zd\n",
               zd(di[0]), zd(di[1]), zd(di[2]), zd(di[3]), zd(di[0]), zd(oh), zd(ow), zd(depth), zd(dout[0]),
               zd(dout[1]), zd(dout[2]), zd(dout[3]), zd(ms[0]), zd(ms[1]), zd(ms[2]), zd(ms[3]));
  }
}

// The per-image loop: the kernel moves one image, both tables advance. The
// destination record carries the output's extents (the kernels walk them).
template <class K>
GraphStatus each_image(Crt const& in, Crt const& out, K&& k) {
  // Walks the input's images, so further output images stay untouched and zero images succeed.
  // Callers must have passed s2d_misfit first, as nothing is checked here.
  for (uint32_t b = 0; b < in.d[0]; ++b) {
    const CroutonBatchDesc src = in.own(b), dst = out.own(b);
    k(&dst, &src, in.code());
  }
  return 0;
}

}  // namespace

template <class T>
GraphStatus conv_stride2_s2d(T& out, T const& in, TensorShape<4> const& filter) {
  const uint32_t fh = filter.dim(0), fw = filter.dim(1);
  // The parity of the filter width, except that a width of 1 counts as even because no columns are
  // folded then. Widths 3 and 4 give 1 and 0.
  const uint32_t odd = fw == 1 ? 0 : fw % 2;
  log_s2d(41, out, in, odd, fh, fw);
  const Crt ci = crt_of(in), co = crt_of(out);
  // Height and width are folded together just when the filter extends in both directions.
  // Otherwise one direction is folded, and the output needs two depth groups per pixel instead of
  // four.
  const bool both = fh > 1 && fw > 1;
  if (char const* why = s2d_misfit(ci, co, uint64_t{both ? 4u : 2u} * (up32(ci.d[3]) / 32))) {
    OPLOG_ERROR("conv_stride2_s2d: %s", why);
    return 255;
  }
  constexpr bool h16 = T::element_size == 2;
  // The shift belongs to the width, so it is passed when the width is folded: in the 2x2 case and
  // for one-row filters. A 1x1 filter has odd = 0 and gets no shift either.
  const int32_t shift = static_cast<int32_t>(both || fh == 1 ? odd : 0);
  // The filter height decides between the one-direction kernels: height 1 folds the width, and a
  // taller filter of width 1 folds the height. In both cases the element size selects the 16-bit
  // or the byte version.
  return each_image(ci, co, [&](CroutonBatchDesc const* d, CroutonBatchDesc const* s, uint32_t code) {
    if (both) {
      h16 ? space2x2todepth_h_stride2(d, s, code, shift) : space2x2todepth_b_stride2(d, s, code, shift);
    } else if (fh == 1) {
      h16 ? space1x2todepth_h_stride2(d, s, code, shift) : space1x2wtTodepth_b_stride2(d, s, code, shift, 8);
    } else {
      h16 ? space2x1todepth_h_stride2(d, s, code, 0) : space2x1wtTodepth_b_stride2(d, s, code, 0, 8);
    }
  });
}

template <class T>
GraphStatus conv_stride2_s2d_wtile(T& out, T const& in, TensorShape<4> const& filter, Tensor const& wtile) {
  float v = 0.0f;
  // An operand without an element cannot choose a variant, so the call is refused instead of
  // falling back to the default.
  if (!trisk::ops_int::scalar_value(wtile, &v)) {
    OPLOG_ERROR("conv_stride2_s2d_wtile: the variant operand holds no element");
    return 255;
  }
  // Zero selects the ordinary transform, which then does its own logging and checks; any other
  // value continues here.
  if (v == 0.0f) return conv_stride2_s2d(out, in, filter);
  log_s2d(106, out, in, 0, filter.dim(0), filter.dim(1));
  const Crt ci = crt_of(in), co = crt_of(out);
  // Always asks for four depth groups, whatever the filter shape, because the 2x2 kernel is the
  // one that runs below.
  if (char const* why = s2d_misfit(ci, co, uint64_t{4} * (up32(ci.d[3]) / 32))) {
    OPLOG_ERROR("conv_stride2_s2d_wtile: %s", why);
    return 255;
  }
  constexpr bool h16 = T::element_size == 2;
  return each_image(ci, co, [&](CroutonBatchDesc const* d, CroutonBatchDesc const* s, uint32_t code) {
    h16 ? space2x2todepth_h_stride2_wtile(d, s, code, 0) : space2x2todepth_b_stride2_wtile(d, s, code, 0);
  });
}

template <class T>
GraphStatus conv3x3s4_s2d(T& out, T const& in) {
  const Crt ci = crt_of(in), co = crt_of(out);
  // A 3x3 fold writes nine depth groups per pixel. An input depth of 3 fills one block of 32 and
  // so needs nine output blocks, or 288 channels.
  if (char const* why = s2d_misfit(ci, co, uint64_t{9} * (up32(ci.d[3]) / 32))) {
    OPLOG_ERROR("conv3x3s4_s2d: %s", why);
    return 255;
  }
  constexpr bool h16 = T::element_size == 2;
  return each_image(ci, co, [&](CroutonBatchDesc const* d, CroutonBatchDesc const* s, uint32_t code) {
    h16 ? space3x3todepth_h_stride4(d, s, code) : space3x3todepth_b_stride4(d, s, code);
  });
}

namespace {

// The padding value of a flat weight tensor type: the zero offset's low byte
// (u8) or bits, 0 for the float types.
template <class T>
typename T::element_type pad_value(int32_t offset) {
  using E = typename T::element_type;
  // A quantized weight means zero when it equals the offset, so padding must hold the offset
  // itself. The type test is exact: a further quantized tensor type would get 0 as padding unless
  // it is added here.
  if constexpr (std::is_same_v<T, QuantUint8Tensor> || std::is_same_v<T, QuantUint16Tensor>) {
    // Going through uint32_t makes the narrowing keep the low bits: 128 stays 128, and 300 becomes
    // 44 in a byte.
    return static_cast<E>(static_cast<uint32_t>(offset));
  } else {
    return E{};
  }
}

template <class T>
typename T::element_type* flat_data(T& t) {
  return static_cast<typename T::element_type*>(t.raw_data());
}

}  // namespace

template <class T>
GraphStatus conv3x3s4_rearrange_weights(T& out, T const& in) {
  const auto d = trisk::ops_int::dims_of(in);
  // The source is read as height, width, input depth, output depth, and Dp is the depth padded to
  // whole groups of 32.
  const uint32_t H = d[0], W = d[1], D = d[2], O = d[3], Dp = up32(D);
  const uint32_t O2 = out.dim(3);
  const uint64_t rows = uint64_t{Dp} * H * W;
  // The output may have more columns than the source has output channels, but not fewer. Its
  // storage must hold Dp * H * W rows of that width, computed in 64 bits.
  if (!storage_covers_dims(in) || !storage_covers_dims(out) || O2 < O ||
      rows * O2 > out.total_storage_elements()) {
    OPLOG_ERROR("conv3x3s4_rearrange_weights: the output cannot hold %llu rows of %u channels",
                static_cast<unsigned long long>(rows), O);
    return 255;
  }
  using E = typename T::element_type;
  E const* src = flat_data(const_cast<T&>(in));
  E* dst = flat_data(out);
  const E padv = pad_value<T>(in.interface_offset());
  for (uint32_t o = 0; o < O; ++o)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t i = 0; i < Dp; ++i) {
          // Groups of 32 input channels are outermost, then the taps, then the channel within the
          // group. In a 3x3 filter, tap (1, 2) with channel 35 goes to row 32 * 9 + 5 * 32 + 3 =
          // 451.
          const uint64_t r = uint64_t{i & ~31u} * H * W + (uint64_t{h} * W + w) * 32 + (i % 32);
          // Rows are O2 elements apart in the output and O apart in the source. Channels from D up
          // to Dp have no source and take the padding value.
          dst[r * O2 + o] = i < D ? src[((uint64_t{h} * W + w) * D + i) * O + o] : padv;
        }
  return 0;
}

namespace conv_tpl {

// The part of the filter that one output column holds. A filter of at most 32 elements stays
// whole: 3x3x3 has 27. A larger one is cut to 2 rows and at most 16 elements per row: 7x7x3 has 21
// in a row, so 16 / 3 = 5 columns remain. A depth above 16 gives 0 columns in a cut filter, which
// inconv_im2col refuses.
Strip strip_of(uint32_t fh, uint32_t fw, uint32_t fd) {
  if (uint64_t{fh} * fw * fd <= 32) return {fh, fw};
  return {2, uint64_t{fd} * fw > 16 ? (fd == 0 ? 0 : 16 / fd) : fw};
}

// Returns the kernel as a name, and inconv_im2col compares that text to make the call. A name
// added here without a matching branch there would run the general kernel instead.
char const* im2col_kernel(bool h16, uint32_t fh, uint32_t fw, uint32_t fd, uint32_t sh, uint32_t sw) {
  const bool s1 = sh == 1 && sw == 1, s2 = sh == 2 && sw == 2;
  if (!h16) {
    if (fh == 3 && fw == 3) {
      if (fd == 3 && s2) return "im2col_b_3x3x3_stride2";
      if (fd == 3 && s1) return "im2col_b_3x3x3_stride1";
      if (fd == 1 && s2) return "im2col_b_3x3x1_stride2";
    } else if (fh == 2 && fw == 2) {
      if (fd == 3 && s2) return "im2col_b_2x2x3_stride2";
    } else if (fh == 4 && fw == 4 && sh == 4 && sw == 4 && fd <= 2) {
      return "im2col_b_4x4xn_stride4";
    }
    // Every other shape: the general kernels.
    if (fd == 1 && s1 && uint64_t{fh} * fw >= 32) return "im2col_u8_och_gt_32";
    if (fh == 8 && fw == 8 && sh == 8 && sw == 8 && fd == 1) return "im2col_b_8x8x1_stride8";
    return "im2col_u8";
  }
  // For 16-bit elements each filter height is settled in its own branch, so a 3-row filter without
  // a special kernel returns im2col_u16 at once.
  if (fh == 3) {
    if (fw == 3 && fd == 3 && s2) return "im2col_h_3x3x3_stride2";
    if (fw == 3 && fd == 3 && s1) return "im2col_h_3x3x3_stride1";
    if (fw == 3 && fd == 1 && s1) return "im2col_h_3x3x1_stride1";
    return "im2col_u16";
  }
  if (fh == 4 && fw == 4) return fd == 1 && sh == 4 && sw == 4 ? "im2col_h_4x4x1_stride4" : "im2col_u16";
  if (fh == 2) return fw == 2 && fd == 1 && s2 ? "im2col_h_2x2x1_stride2" : "im2col_u16";
  if (fh == 8 && fw == 8 && sh == 8 && sw == 8 && fd == 1) return "im2col_h_8x8x1_stride8";
  return "im2col_u16";
}

}  // namespace conv_tpl

template <class T>
GraphStatus im2col_weights(T& out, T const& in) {
  const auto d = trisk::ops_int::dims_of(in), o4 = trisk::ops_int::dims_of(out);
  const uint32_t fh = d[0], fw = d[1], fd = d[2], O = d[3];
  const uint32_t A = o4[0], B = o4[1], R = o4[2], O2 = o4[3];
  const uint64_t K = uint64_t{fh} * fw * fd;
  const conv_tpl::Strip st = conv_tpl::strip_of(fh, fw, fd);
  // The rows that one output cell must have: all taps of a small filter, or two strip rows of a
  // large one. 7x7x3 needs 2 * 5 * 3 = 30.
  const uint64_t need = K <= 32 ? K : 2ull * st.cols * fd;
  if (!storage_covers_dims(in) || !storage_covers_dims(out) || O2 < O || R < need || A == 0 || B == 0) {
    OPLOG_ERROR("im2col_weights: an output of %ux%ux%ux%u cannot hold the %ux%ux%ux%u weights", A, B, R, O2, fh, fw,
                fd, O);
    return 255;
  }
  using E = typename T::element_type;
  E const* src = flat_data(const_cast<T&>(in));
  E* dst = flat_data(out);
  // Taken from the output's offset, so cells without a tap mean zero in the output's own
  // quantization.
  const E padv = pad_value<T>(out.interface_offset());
  // Source element of tap (kh, kw), input channel i and output channel o. The lambda at does the
  // same for the output, whose first two dims select a strip.
  auto W = [&](uint32_t kh, uint32_t kw, uint32_t i, uint32_t o) {
    return src[((uint64_t{kh} * fw + kw) * fd + i) * O + o];
  };
  auto at = [&](uint32_t a, uint32_t b, uint64_t r, uint32_t o) -> E& {
    return dst[((uint64_t{a} * B + b) * R + r) * O2 + o];
  };
  // The fill comes first because the copies below skip whatever has no source tap: strips past the
  // filter's edge, unused rows, and columns beyond O.
  for (uint32_t a = 0; a < A; ++a)
    for (uint32_t b = 0; b < B; ++b)
      for (uint64_t r = 0; r < R; ++r)
        for (uint32_t o = 0; o < O2; ++o) at(a, b, r, o) = padv;
  if (K <= 32) {
    // A filter that fits in one strip is written to cell (0, 0) in source order; the remaining
    // cells keep the padding value.
    for (uint32_t kh = 0; kh < fh; ++kh)
      for (uint32_t kw = 0; kw < fw; ++kw)
        for (uint32_t i = 0; i < fd; ++i)
          for (uint32_t o = 0; o < O; ++o) at(0, 0, (uint64_t{kh} * fw + kw) * fd + i, o) = W(kh, kw, i, o);
    return 0;
  }
  // A larger filter is spread over cells: a selects the filter rows 2a and 2a + 1, and b moves the
  // strip along the width by 2 columns.
  const uint32_t g = st.cols;
  for (uint32_t a = 0; a < A; ++a)
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t j = 0; j < g; ++j) {
        // Neighbouring strips overlap, so each strip after the first contributes just its last two
        // columns; a tap entered twice would count twice. With g = 5, strip 0 holds columns 0 to
        // 4, strip 1 columns 5 and 6, and strip 2 columns 7 and 8.
        if (b >= 1 && j + 2 < g) continue;
        const uint64_t col = b == 0 ? j : 2ull * b + j;
        // The last strip can reach past the filter's width; those places stay padding.
        if (col >= fw) continue;
        for (uint32_t i = 0; i < fd; ++i)
          for (uint32_t o = 0; o < O; ++o) {
            // The upper filter row fills the first g * fd positions and the lower row the next
            // ones. For 7x7x3 with g = 5 and a = 1, j = 2 and i = 1, row 2 goes to 7 and row 3 to
            // 15 + 7 = 22. An odd height leaves the last lower row as padding, hence the separate
            // tests.
            if (2ull * a < fh) at(a, b, uint64_t{j} * fd + i, o) = W(2 * a, uint32_t(col), i, o);
            if (2ull * a + 1 < fh) at(a, b, uint64_t{g} * fd + uint64_t{j} * fd + i, o) = W(2 * a + 1, uint32_t(col), i, o);
          }
      }
  return 0;
}

template <class Out, class In>
GraphStatus inconv_im2col(Out& out, In const& in, TensorShape<4> const& filter, Tensor const& strides) {
  const uint32_t fh = filter.dim(0), fw = filter.dim(1), fd = filter.dim(2);
  // The strides are the extents of dims 1 and 2, as in the other convolution ops, and not stored
  // values.
  const uint32_t sh = trisk::ops_int::dims_of(strides)[1], sw = trisk::ops_int::dims_of(strides)[2];
  const conv_tpl::Strip st = conv_tpl::strip_of(fh, fw, fd);
  const auto di = trisk::ops_int::dims_of(in);
  const Crt co = crt_of(out);
  const uint32_t b = di[0], h = di[1], w = di[2];
  constexpr bool h16 = Out::element_size == 2;
  char const* k = conv_tpl::im2col_kernel(h16, fh, fw, fd, sh, sw);
  // The 8-bit 8x8 kernel and the deep-output one write whole patches, not
  // strips; the 16-bit 8x8 kernel writes the 2 x 8 strips of the weights.
  const bool whole = !std::strcmp(k, "im2col_b_8x8x1_stride8") || !std::strcmp(k, "im2col_u8_och_gt_32");
  // Channels the kernel writes per output pixel: the whole patch, 49 for 7x7x1 at stride 1, or one
  // strip. The capacity check below rounds this up to 32, so 49 asks for 64.
  const uint64_t written = whole ? uint64_t{fh} * fw * fd : uint64_t{st.rows} * st.cols * fd;
  char const* why = nullptr;
  // The first failing test supplies the reason. The strip test rejects zero strides and empty
  // strips, and the last one bounds reading: with width 224, stride 2 and 3 columns, 111 output
  // columns end at 220 + 3 = 223, while 112 would need 225.
  if (!storage_covers_dims(in) || !co.stored) why = "an operand has no storage for its elements";
  else if (!co.no_pads()) why = "the output has leading pads";
  else if (di[3] != fd || fd == 0 || sh == 0 || sw == 0 || st.rows == 0 || st.cols == 0) why = "the filter shape, depth or strides do not fit the input";
  else if (co.d[0] < b || uint64_t{co.batch_blocks()} * b > co.len) why = "the output holds fewer images than the input";
  else if (uint64_t{co.m[3]} < up32(uint32_t(std::min<uint64_t>(written, 0xFFFFFFE0u))))
    why = "the output holds fewer channels than a strip";
  else if (co.d[2] != 0 && (uint64_t{co.d[2]} - 1) * sw + st.cols > w) why = "the output's patches pass the input's width";
  if (why != nullptr) {
    OPLOG_ERROR("inconv_im2col: %s", why);
    return 255;
  }
  using E = typename In::element_type;
  // Elements in one image. The input is flat, and its depth was checked to equal the filter's, so
  // image n starts at n * image.
  const uint64_t image = uint64_t{h} * w * fd;
  E const* base = static_cast<E const*>(const_cast<In&>(in).raw_data());
  const uint64_t storage = in.total_storage_elements();
  // Declared outside the loop so that the copy lives through the kernel call and the buffer can be
  // reused for a later image.
  std::vector<E> last;
  for (uint32_t n = 0; n < b; ++n) {
    E const* src = base + n * image;
    // The kernels read whole vectors past a row: the last image gets slack.
    if ((n + 1) * image * sizeof(E) + 128 > storage * sizeof(E)) {
      // Builds a zero-filled copy with 128 bytes of slack. With two images of 300 bytes in 640
      // bytes of storage, the first needs 428 and is read in place; the second would need 728 and
      // is copied.
      last.assign(image + 128 / sizeof(E), E{});
      std::memcpy(last.data(), src, image * sizeof(E));
      src = last.data();
    }
    const CroutonBatchDesc dst = co.own(n);
    // Touches this image's table entries, 4 bytes for each block, before the kernel starts.
    prefetch_lines(dst.blocks, 4 * co.batch_blocks());
    const int32_t H = int32_t(h), Wd = int32_t(w), C = int32_t(fd);
    // Elements from one image row to the next, used by the kernels for a fixed shape; the general
    // ones take the width itself.
    const int32_t pitch = int32_t(uint64_t{w} * fd);
    if constexpr (!h16) {
      // The comparisons must cover the names im2col_kernel can return for bytes, since the final
      // else takes everything left. The kernel for 32 or more taps gets the full filter size and
      // strides of 1, the sole strides it is chosen for, while the general one gets the strip size
      // and the real strides.
      if (!std::strcmp(k, "im2col_b_3x3x3_stride2")) im2col_b_3x3x3_stride2(&dst, src, pitch, H, C);
      else if (!std::strcmp(k, "im2col_b_3x3x3_stride1")) im2col_b_3x3x3_stride1(&dst, src, pitch, H, C);
      else if (!std::strcmp(k, "im2col_b_3x3x1_stride2")) im2col_b_3x3x1_stride2(&dst, src, pitch, H, C);
      else if (!std::strcmp(k, "im2col_b_2x2x3_stride2")) im2col_b_2x2x3_stride2(&dst, src, pitch, H, C);
      else if (!std::strcmp(k, "im2col_b_4x4xn_stride4")) im2col_b_4x4xn_stride4(&dst, src, pitch, H, C);
      else if (!std::strcmp(k, "im2col_b_8x8x1_stride8")) im2col_b_8x8x1_stride8(&dst, src, pitch, H, C);
      else if (!std::strcmp(k, "im2col_u8_och_gt_32"))
        im2col_u8_och_gt_32(&dst, 8, src, H, Wd, C, int32_t(fh), int32_t(fw), 1, 1);
      else
        im2col_u8(&dst, 8, src, H, Wd, C, int32_t(st.rows), int32_t(st.cols), int32_t(sh), int32_t(sw));
    } else {
      // The 16-bit kernels move bit patterns, whatever the element type.
      auto const* src16 = reinterpret_cast<uint16_t const*>(src);
      // The same dispatch for 16-bit names, again with the general kernel as the final else.
      if (!std::strcmp(k, "im2col_h_3x3x3_stride2")) im2col_h_3x3x3_stride2(&dst, src16, pitch, H, C);
      else if (!std::strcmp(k, "im2col_h_3x3x3_stride1")) im2col_h_3x3x3_stride1(&dst, src16, pitch, H, C);
      else if (!std::strcmp(k, "im2col_h_3x3x1_stride1")) im2col_h_3x3x1_stride1(&dst, src16, pitch, H, C);
      else if (!std::strcmp(k, "im2col_h_4x4x1_stride4")) im2col_h_4x4x1_stride4(&dst, src16, pitch, H, C);
      else if (!std::strcmp(k, "im2col_h_2x2x1_stride2")) im2col_h_2x2x1_stride2(&dst, src16, pitch, H, C);
      else if (!std::strcmp(k, "im2col_h_8x8x1_stride8")) im2col_h_8x8x1_stride8(&dst, src16, pitch, H, C);
      // The kernel takes the strip's columns before its rows.
      else im2col_u16(&dst, src16, H, Wd, C, int32_t(st.cols), int32_t(st.rows), int32_t(sh), int32_t(sw));
    }
  }
  return 0;
}

// ---- registration ----

namespace {

using U8 = QUint8CroutonTensor_TCM;
using U16 = QUint16CroutonTensor_TCM;
// Both conv_stride2_s2d and its wtile variant are registered under this name; the variant has one
// more operand.
constexpr trisk::fixed_string kS2d = "q::ConvLayer_SpaceToDepth_stride2.tcm";
constexpr trisk::fixed_string kS4 = "q::ConvLayer.opt.conv3x3s4_s2d";
constexpr trisk::fixed_string kS4Tcm = "q::ConvLayer.opt.conv3x3s4_s2d.tcm";
constexpr trisk::fixed_string kS4W = "q::ConvLayer.opt.conv3x3s4_weights";
constexpr trisk::fixed_string kWi = "q::ConvLayer.opt.weights_for_im2col";
constexpr trisk::fixed_string kIc = "q::ConvLayer.opt.inconv_im2col";
constexpr trisk::fixed_string kIcTcm = "q::ConvLayer.opt.inconv_im2col.tcm";
constexpr trisk::fixed_string kIcOut = "q::ConvLayer.opt.inconv_im2col.tcmout";

}  // namespace

// The same template is entered once per tensor type. The im2col names differ by where the tensors
// live: the .tcm name takes both in TCM, .tcmout just the output, and the name without a suffix
// also accepts a TCM output for bytes.
ZP_REGISTER_OPS(trisk::op<kS2d, &conv_stride2_s2d<U8>>, trisk::op<kS2d, &conv_stride2_s2d_wtile<U8>>,
                trisk::op<kS2d, &conv_stride2_s2d<U16>>, trisk::op<kS2d, &conv_stride2_s2d_wtile<U16>>,
                trisk::op<kS4, &conv3x3s4_s2d<QUint8CroutonTensor>>, trisk::op<kS4, &conv3x3s4_s2d<QUint16CroutonTensor>>,
                trisk::op<kS4, &conv3x3s4_s2d<F16CroutonTensor>>, trisk::op<kS4, &conv3x3s4_s2d<BFloat16CroutonTensor>>,
                trisk::op<kS4Tcm, &conv3x3s4_s2d<U8>>, trisk::op<kS4Tcm, &conv3x3s4_s2d<U16>>,
                trisk::op<kS4Tcm, &conv3x3s4_s2d<F16CroutonTensor_TCM>>,
                trisk::op<kS4Tcm, &conv3x3s4_s2d<BFloat16CroutonTensor_TCM>>,
                trisk::op<kS4W, &conv3x3s4_rearrange_weights<QuantUint8Tensor>>,
                trisk::op<kS4W, &conv3x3s4_rearrange_weights<PlainFloat16Tensor>>,
                trisk::op<kS4W, &conv3x3s4_rearrange_weights<PlainBFloat16Tensor>>,
                trisk::op<kWi, &im2col_weights<QuantUint8Tensor>>, trisk::op<kWi, &im2col_weights<QuantUint16Tensor>>,
                trisk::op<kIc, &inconv_im2col<QUint8CroutonTensor, QuantUint8Tensor>>,
                trisk::op<kIc, &inconv_im2col<U8, QuantUint8Tensor>>,
                trisk::op<kIc, &inconv_im2col<QUint16CroutonTensor, QuantUint16Tensor>>,
                trisk::op<kIcTcm, &inconv_im2col<U8, QuantUint8Tensor_TCM>>,
                trisk::op<kIcTcm, &inconv_im2col<U16, QuantUint16Tensor_TCM>>,
                trisk::op<kIcOut, &inconv_im2col<U8, QuantUint8Tensor>>,
                trisk::op<kIcOut, &inconv_im2col<U16, QuantUint16Tensor>>);

// The instances the tests call directly.
template GraphStatus conv_stride2_s2d<U8>(U8&, U8 const&, TensorShape<4> const&);
template GraphStatus conv_stride2_s2d<U16>(U16&, U16 const&, TensorShape<4> const&);
template GraphStatus conv_stride2_s2d_wtile<U8>(U8&, U8 const&, TensorShape<4> const&, Tensor const&);
template GraphStatus conv3x3s4_s2d<U8>(U8&, U8 const&);
template GraphStatus conv3x3s4_s2d<U16>(U16&, U16 const&);
template GraphStatus conv3x3s4_rearrange_weights<QuantUint8Tensor>(QuantUint8Tensor&, QuantUint8Tensor const&);
template GraphStatus conv3x3s4_rearrange_weights<PlainFloat16Tensor>(PlainFloat16Tensor&, PlainFloat16Tensor const&);
template GraphStatus im2col_weights<QuantUint8Tensor>(QuantUint8Tensor&, QuantUint8Tensor const&);
template GraphStatus im2col_weights<QuantUint16Tensor>(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus inconv_im2col<U8, QuantUint8Tensor>(U8&, QuantUint8Tensor const&, TensorShape<4> const&,
                                                         Tensor const&);
template GraphStatus inconv_im2col<U16, QuantUint16Tensor>(U16&, QuantUint16Tensor const&, TensorShape<4> const&,
                                                           Tensor const&);

// The float16 and bfloat16 instances (registered with the float16 staging ops).
#define ZP_S2D_16(T)                                                                                        \
  template GraphStatus conv_stride2_s2d<T>(T&, T const&, TensorShape<4> const&);                           \
  template GraphStatus conv_stride2_s2d_wtile<T>(T&, T const&, TensorShape<4> const&, Tensor const&);
// Both stride-2 templates are instantiated for these types without being entered in the list
// above, so that code elsewhere can link against them.
ZP_S2D_16(F16CroutonTensor_TCM)
ZP_S2D_16(BFloat16CroutonTensor_TCM)
#undef ZP_S2D_16
#define ZP_IM2COL_16(O, I) \
  template GraphStatus inconv_im2col<O, I>(O&, I const&, TensorShape<4> const&, Tensor const&);
ZP_IM2COL_16(F16CroutonTensor_TCM, PlainFloat16Tensor_TCM)
ZP_IM2COL_16(BFloat16CroutonTensor_TCM, PlainBFloat16Tensor_TCM)
ZP_IM2COL_16(F16CroutonTensor, PlainFloat16Tensor)
ZP_IM2COL_16(BFloat16CroutonTensor, PlainBFloat16Tensor)
#undef ZP_IM2COL_16

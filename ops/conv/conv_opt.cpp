// Signed weight conversion: the path table of each output layout, the two
// per-element paths (the 9x9 stride-2 filter folded onto a 2x2 space-to-depth
// input, and 16-bit stride-2 weights) and the registrations of the ops and of
// the weight tags they write.
#include "ops/conv/conv_opt.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "kernels/include/tolm_params.h"
#include "kernels/include/weight_layout.h"
#include "ops/common/op_util.h"

namespace {

// Rewrites flat unsigned filter weights as rescaled signed bytes in the layout of the output
// tensor type. The conversion first reads the chunk flag and the stride, then has plan_of choose
// one path and the number of bytes it writes. That byte count, the source storage and the
// multiplier count are checked before the first write, and only then does a switch on the path
// call a kernel or one of the local loops. Layout and source width are compile-time properties, so
// each instance holds just the calls its types allow. The registrations at the end bind these
// instances to op names.
constexpr char kLogFile[] = "conv_opt";

using conv_opt_weights::convert_8;
using conv_opt_weights::split_16;

enum class Kind { plain, packed, shuffled, deep };

// Maps a layout type to a value that if constexpr can test. The static_assert in the last branch
// turns an unlisted layout into a compile error instead of treating it as deep.
template <class L>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<L, Ldefs::Weights_8>) {
    return Kind::plain;
  } else if constexpr (std::is_same_v<L, Ldefs::packedWeights_8>) {
    return Kind::packed;
  } else if constexpr (std::is_same_v<L, Ldefs::shuffledWeights_8>) {
    return Kind::shuffled;
  } else {
    static_assert(std::is_same_v<L, Ldefs::deepWeights_8>);
    return Kind::deep;
  }
}

// Rounds n up to a multiple of m: up(33, 32) is 64 / 32 * 32 = 64, and up(0, 32) stays 0. The
// 64-bit type keeps the added m - 1 from wrapping for 32-bit extents.
uint64_t up(uint64_t n, uint64_t m) { return (n + m - 1) / m * m; }
// The number of blocks of m that hold n, a partly filled one included: blocks(33, 32) is 2.
uint64_t blocks(uint64_t n, uint64_t m) { return (n + m - 1) / m; }

// plan_of gives the names starting with wide_ to 16-bit sources and the others to 8-bit ones. Each
// switch in the conversion handles its own half, so a new path needs an entry in plan_of and a
// case in the matching switch.
enum class Path {
  nine_by_nine,  // 8-bit 9x9 stride 2, chunk flag 1
  phased,        // 8-bit stride 2
  fast_1x1,      // 8-bit 1x1
  general,       // reversed or chunked taps
  shuffled_fast, // 8-bit 1x1 shuffled, divided among slices
  shuffled,
  deep,
  wide_phased,   // 16-bit stride 2, per element
  wide_general,
  wide_fast_1x1,
  wide_shuffled_fast,
  wide_shuffled,
};

// The result of plan_of. The conversion compares bytes with the output's storage, so bytes must
// cover the furthest byte the chosen path touches, padding included.
struct Plan {
  Path path;
  // Either 0 or 4, and nonzero just for the general paths.
  int32_t chunk = 0;  // the kernels' chunk argument
  int32_t packed = 0;
  uint64_t bytes = 0;  // what the path writes from the start of the storage
};

// The source extents in the order of its dims, and the zero offset subtracted from each source
// element before it is scaled.
struct Geometry {
  uint32_t H, W, Din, Dout;
  int32_t zp;
};

// The extents of the layouts for a depth and a count of 32-channel planes.
uint64_t plain_bytes(Geometry const& g, uint64_t planes) {
  // Each tap takes 1024 bytes per pair of a 32-plane block and a 32-channel depth block. A 3x3
  // filter with depth 40 and 64 planes takes 2 * 2 * 9 * 1024 = 36,864 bytes. The first factor is
  // 64-bit, so the whole product is.
  return blocks(planes, 32) * blocks(g.Din, 32) * g.H * g.W * 1024;
}
// Here depth is padded to a multiple of 4 instead of 32, with 128 bytes per group of 4 channels
// and 32 planes. The 3x3 filter with depth 40 and 64 planes takes 2 * 9 * 128 * 10 = 23,040 bytes,
// against 36,864 in the plain layout.
uint64_t packed_bytes(Geometry const& g, uint64_t planes) {
  return blocks(planes, 32) * uint64_t{g.H} * g.W * 128 * blocks(g.Din, 4);
}

// Truncation toward zero, saturated (a NaN gives 0).
int32_t trunc_i32(float v) {
  // NaN fails both range comparisons below, and converting it to an integer is undefined, so it
  // has to leave first.
  if (std::isnan(v)) return 0;
  // The literal rounds to 2147483648.0f as a float, so this catches each value the cast could not
  // represent. The next smaller float, 2147483520, converts normally.
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Picks the path by testing the special cases first and falling back to the general one. The order
// matters: the 9x9 case also satisfies the stride-2 test after it. The shuffled and deep layouts
// ignore both the stride and the flag.
template <Kind K, bool Wide>
Plan plan_of(Geometry const& g, bool stride2, float flag) {
  const bool one = g.H == 1 && g.W == 1;
  // Chunking needs a filter wider than 4 taps; a width of 4 or less gets 0 whatever the flag is. A
  // fractional flag such as 0.5 counts as set here.
  const int32_t chunk = flag != 0.0f && g.W > 4 ? 4 : 0;
  constexpr int32_t packed = K == Kind::packed ? 1 : 0;
  if constexpr (!Wide) {
    if constexpr (K == Kind::plain || K == Kind::packed) {
      // The flag must be exactly 1.0. With another value a 9x9 stride-2 filter takes the phased
      // path and keeps its 9x9 extent.
      if (stride2 && g.H == 9 && g.W == 9 && flag == 1.0f) {
        const uint64_t dp = up(g.Din, 32);
        const uint64_t ob = blocks(g.Dout, 32);
        // The size of the folded filter: 25 taps over a depth of 4 * dp. With Din 3 and Dout 32,
        // dp is 32 and ob is 1, so plain gives 1 * 4 * 25 * 1024 = 102,400 and packed 1 * 25 * 128
        // * 32, the same number.
        return {Path::nine_by_nine, 0, packed, K == Kind::plain ? ob * (4 * dp / 32) * 25 * 1024 : ob * 25 * 128 * dp};
      }
      const uint64_t extent = K == Kind::plain ? plain_bytes(g, g.Dout) : packed_bytes(g, g.Dout);
      if (stride2) return {Path::phased, 0, packed, extent};
      // The fast kernel is chosen just when there is nothing to pad, so the byte count is simply
      // Din * Dout. For 64 x 32 that is 2048, equal to plain_bytes with two depth blocks. The
      // packed layout asks for a depth divisible by 4, its own group size.
      if (one && g.Dout % 32 == 0 && g.Din % (K == Kind::plain ? 32 : 4) == 0)
        return {Path::fast_1x1, 0, packed, uint64_t{g.Din} * g.Dout};
      return {Path::general, chunk, packed, extent};
    } else if constexpr (K == Kind::shuffled) {
      // Both depths must fill whole blocks of 32. This is also what lets the conversion split the
      // input depth among slices at multiples of 32.
      if (one && g.Din % 32 == 0 && g.Dout % 32 == 0) return {Path::shuffled_fast, 0, 0, uint64_t{g.Din} * g.Dout};
      return {Path::shuffled, 0, 0, plain_bytes(g, g.Dout)};
    } else {
      // Output channels go in blocks of 64 and input channels in blocks of 32, which makes 2048
      // bytes per tap and block pair.
      return {Path::deep, 0, 0, blocks(g.Dout, 64) * g.H * g.W * blocks(g.Din, 32) * 2048};
    }
  } else {
    static_assert(K != Kind::deep, "the deep layout takes 8-bit weights");
    // Each 16-bit output channel takes a low and a high byte plane. Dout is widened before it is
    // doubled so that the product cannot wrap in 32 bits.
    const uint64_t planes = 2 * uint64_t{g.Dout};
    if constexpr (K == Kind::plain || K == Kind::packed) {
      const uint64_t extent = K == Kind::plain ? plain_bytes(g, planes) : packed_bytes(g, planes);
      if (stride2) return {Path::wide_phased, 0, packed, extent};
      if (K == Kind::plain) return {Path::wide_general, chunk, 0, extent};
      // The packed layout truncates the flag instead of comparing it with zero. A flag of 0.5
      // therefore gives chunk 0 here, while the plain layout would chunk a filter wider than 4.
      // The 1x1 kernel is reached just when the truncated flag is nonzero.
      if (trunc_i32(flag) == 0) return {Path::wide_general, 0, 1, extent};
      if (one && g.Din % 4 == 0 && g.Dout % 32 == 0) return {Path::wide_fast_1x1, 0, 1, extent};
      return {Path::wide_general, chunk, 1, extent};
    } else {
      // The size comes from plain_bytes with the doubled plane count, so the fast and the general
      // shuffled path need the same storage.
      if (one && g.Din % 32 == 0 && g.Dout % 32 == 0) return {Path::wide_shuffled_fast, 0, 0, plain_bytes(g, planes)};
      return {Path::wide_shuffled, 0, 0, plain_bytes(g, planes)};
    }
  }
}

// The scalar at element (0,0,0,0), as a real value.
float scalar_of(Tensor const& t) {
  trisk::InterfaceRef ref{};
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, 0, &ref);
  return ref.read_float(p);
}

// Whether the 1x1 16-bit kernel writes exactly what the shared value rule
// gives for these weights: it takes multipliers below 2^17 and applies no
// upper clamp, and without multipliers it keeps the low 16 bits of x.
bool wide_kernel_exact(uint16_t const* src, uint64_t n, Geometry const& g, int32_t const* m, bool unit) {
  uint16_t lo = 0xFFFF, hi = 0;
  for (uint64_t i = 0; i < n; ++i) {
    lo = src[i] < lo ? src[i] : lo;
    hi = src[i] > hi ? src[i] : hi;
  }
  // With no elements lo and hi still hold their starting values, which are in the wrong order, so
  // the limits below would mean nothing.
  if (n == 0) return true;
  const int64_t xmin = int64_t{lo} - g.zp, xmax = int64_t{hi} - g.zp;
  // 32,639 is 0x7F7F, the upper clamp in split_16. The next value, 0x7F80, has bit 7 set and would
  // become 32,896 after the +256, beyond a signed 16-bit number.
  if (unit) return xmin >= -32768 && xmax <= 32639;
  for (uint32_t o = 0; o < g.Dout; ++o) {
    // Negative multipliers are refused too. This also justifies the next test: with m at least 0
    // the scaled value grows with x, so checking xmax covers every element of the channel.
    if (m[o] < 0 || m[o] >= (1 << 17)) return false;
    if (((xmax * m[o] + 32768) >> 16) > 32639) return false;
  }
  return true;
}

// Whether every multiplier of the padded channel count is 65,536, 32 at a time.
bool all_unit(int32_t const* m, uint32_t dout) {
  // The padding lanes count as well: for 40 channels 64 multipliers are read, and one that differs
  // in the last 24 makes the answer false. The conversion has already made sure that the padded
  // count is present.
  const uint64_t n = up(dout, 32);
  for (uint64_t base = 0; base < n; base += 32) {
    bool same = true;
    for (unsigned i = 0; i < 32; ++i) same &= m[base + i] == 65536;
    if (!same) return false;
  }
  return true;
}

// Byte offset of (h, w, d, o) in layout L of dims (H, W, D, O), pads 0.
template <class L>
uint32_t offset_in(uint32_t H, uint32_t W, uint32_t D, uint32_t O, uint32_t h, uint32_t w, uint32_t d, uint32_t o) {
  // Sets dims and max_dims to the same extents, so callers must pass depths already rounded up to
  // the layout's blocks; otherwise the offsets would not match the extent in the plan.
  Shape<4> s{};
  s.dims[0] = s.max_dims[0] = H;
  s.dims[1] = s.max_dims[1] = W;
  s.dims[2] = s.max_dims[2] = D;
  s.dims[3] = s.max_dims[3] = O;
  long idx[4] = {static_cast<long>(h), static_cast<long>(w), static_cast<long>(d), static_cast<long>(o)};
  return L::element_index(s, idx);
}

// The 9x9 stride-2 filter as a 5x5 filter over a 2x2 space-to-depth input:
// tap (sh, sw) and channel d go to tap (sh/2, sw/2) and channel
// 128 (d/32) + 32 (2 (sh%2) + sw%2) + d%32, the 25 taps in the chunked order
// of a width of 5; everything else 0.
template <class L>
void nine_by_nine(uint8_t const* src, int8_t* dst, Geometry const& g, int32_t const* m, uint64_t bytes) {
  // The zero fill is needed beyond channel padding. The folded filter has 25 taps with 4 phases,
  // or 100 places, and the 81 source taps leave 19 of them unwritten.
  std::memset(dst, 0, bytes);
  const uint32_t dp = static_cast<uint32_t>(up(g.Din, 32)), D = 4 * dp, O = static_cast<uint32_t>(up(g.Dout, 32));
  for (uint32_t sh = 0; sh < 9; ++sh)
    for (uint32_t sw = 0; sw < 9; ++sw) {
      const uint32_t R = sh / 2, S = sw / 2;
      // Columns 4 to 1 of folded row R take slots 4R to 4R + 3, and column 0 of each row goes to
      // the end, in slots 20 to 24. Tap (3, 5) has R = 1 and S = 2, so its slot is 4 + 4 - 2 = 6,
      // stored at row 1, column 1.
      const uint32_t slot = S >= 1 ? 4 * R + 4 - S : 20 + R;
      const uint32_t phase = 32 * (2 * (sh % 2) + sw % 2);
      for (uint32_t d = 0; d < g.Din; ++d) {
        // Each 32-channel group of the input spreads over 128 channels, 32 for each phase. Tap (3,
        // 5) has phase 96, so channel 40 goes to 128 + 96 + 8 = 232.
        const uint32_t ch = 128 * (d / 32) + phase + d % 32;
        uint8_t const* row = src + (uint64_t{sh * 9 + sw} * g.Din + d) * g.Dout;
        for (uint32_t o = 0; o < g.Dout; ++o)
          dst[offset_in<L>(5, 5, D, O, slot / 5, slot % 5, ch, o)] = convert_8(int64_t{row[o]} - g.zp, m[o]);
      }
    }
}

// 16-bit stride-2 weights, tap by tap at their phased slots.
template <class L>
void wide_phased(uint16_t const* src, int8_t* dst, Geometry const& g, int32_t const* m, uint64_t bytes) {
  // Clears the depth and output padding, which the loops below never visit.
  std::memset(dst, 0, bytes);
  // The depth must be rounded as plan_of did for this layout, to 32 for plain and to 4 for packed,
  // or element offsets could pass the checked extent.
  const uint32_t D = static_cast<uint32_t>(std::is_same_v<L, Ldefs::Weights_8> ? up(g.Din, 32) : up(g.Din, 4));
  const uint32_t O = static_cast<uint32_t>(up(2 * uint64_t{g.Dout}, 32));
  for (uint32_t sh = 0; sh < g.H; ++sh)
    for (uint32_t sw = 0; sw < g.W; ++sw) {
      uint32_t row = 0, col = 0;
      // Gives the stored position of the source tap. It depends on the tap and the filter size
      // alone, so it is computed once per tap, outside the channel loops.
      weight_index(&row, &col, sh, sw, g.H, g.W);
      for (uint32_t d = 0; d < g.Din; ++d) {
        uint16_t const* s = src + (uint64_t{sh * g.W + sw} * g.Din + d) * g.Dout;
        for (uint32_t o = 0; o < g.Dout; ++o) {
          // Adding 32768, half of 65,536, before the shift rounds to nearest. With source 328,
          // offset 128 and multiplier 65,536, v is 200.
          const int64_t v = ((int64_t{s[o]} - g.zp) * m[o] + 32768) >> 16;
          // The low byte will be read as signed, hence the carry in split_16. For v = 200 bit 7 is
          // set, so 456 is split into low byte -56 and high byte 1, and 256 - 56 is 200 again.
          split_16(v, &dst[offset_in<L>(g.H, g.W, D, O, row, col, d, 2 * o)],
                   &dst[offset_in<L>(g.H, g.W, D, O, row, col, d, 2 * o + 1)]);
        }
      }
    }
}

// The 1x1 16-bit conversion: the vector kernel where it gives the shared
// value rule's bytes, else the rearrangement kernel (same layout).
void wide_1x1(uint16_t const* src, int8_t* dst, Geometry const& g, int32_t const* m, bool shuffled) {
  // Decided once and used twice: it selects which limits wide_kernel_exact applies, and whether
  // the kernel receives multipliers or a null pointer.
  const bool unit = all_unit(m, g.Dout);
  if (wide_kernel_exact(src, uint64_t{g.Din} * g.Dout, g, m, unit)) {
    convert_u16_weights_for_conv1x1_sarn(src, dst, unit ? nullptr : reinterpret_cast<uint32_t const*>(m),
                                         static_cast<int32_t>(g.Din), static_cast<int32_t>(g.Dout), g.zp,
                                         shuffled ? 1 : 0);
  } else if (shuffled) {
    w2h_rearrange_shflsweights_16(src, reinterpret_cast<uint8_t*>(dst), 1, 1, static_cast<int32_t>(g.Din),
                                  static_cast<int32_t>(g.Dout), g.zp, m, 0, static_cast<int32_t>(g.Din));
  } else {
    // The literal 1 is the packed argument. Of the two callers, the one that passes shuffled as
    // false is the packed 1x1 path, so no plain output arrives here.
    w2h_rearrange_pksweights(src, reinterpret_cast<uint8_t*>(dst), 1, 1, static_cast<int32_t>(g.Din),
                             static_cast<int32_t>(g.Dout), g.zp, 1, m, 0);
  }
}

}  // namespace

template <class Out, class In>
GraphStatus weights_rearrange_convert2signed(Out& out, In const& in, Tensor const& stride,
                                             QuantInt32Tensor const& multipliers, Tensor const& chunk,
                                             trisk::OsS oss) {
  using L = typename Out::layout;
  constexpr Kind K = kind_of<L>();
  constexpr bool Wide = sizeof(typename In::element_type) == 2;
  // (The multipliers' L2 prefetch has no effect on this host.)
  const float flag = scalar_of(chunk);
  const auto sd = trisk::ops_int::dims_of(stride);
  // The strides are the extents of dims 1 and 2 of the operand, not its element values. Both must
  // be 2; a 2x1 stride takes the same paths as a stride of 1.
  const bool stride2 = sd[1] == 2 && sd[2] == 2;
  const auto d = trisk::ops_int::dims_of(in);
  const Geometry g{d[0], d[1], d[2], d[3], in.interface_offset()};
  const Plan p = plan_of<K, Wide>(g, stride2, flag);

  // This and the next two checks run in every slice, before the slice number is looked at, so all
  // slices of a refused call return 255.
  if (!trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("source weights %ux%ux%ux%u have no storage for their elements", g.H, g.W, g.Din, g.Dout);
    return GraphStatus(255);
  }
  if (p.bytes > out.total_storage_bytes()) {
    OPLOG_ERROR("weights output holds %u bytes, the conversion writes %llu", out.total_storage_bytes(),
                static_cast<unsigned long long>(p.bytes));
    return GraphStatus(255);
  }
  // The multipliers are needed in full groups of 32, as all_unit reads them: 33 output channels
  // need 64.
  const uint64_t nmult = up(g.Dout, 32);
  // Both the declared element count and the storage must reach the padded count, because the dims
  // alone do not prove that memory is behind them.
  if (trisk::ops_int::count_of(trisk::ops_int::dims_of(multipliers)) < nmult ||
      multipliers.total_storage_elements() < nmult) {
    OPLOG_ERROR("%llu multipliers for %u output channels",
                static_cast<unsigned long long>(trisk::ops_int::count_of(trisk::ops_int::dims_of(multipliers))),
                g.Dout);
    return GraphStatus(255);
  }
  // An empty filter is a success with nothing written. It is tested after the checks, so a missing
  // multiplier group is still reported for a zero height or width.
  if (g.Dout == 0 || p.bytes == 0) return GraphStatus(0);

  auto const* m = static_cast<int32_t const*>(const_cast<QuantInt32Tensor&>(multipliers).raw_data());
  auto* dst = static_cast<int8_t*>(out.raw_data());
  auto* dst_u = reinterpret_cast<uint8_t*>(dst);
  auto const* src = static_cast<typename In::element_type const*>(const_cast<In&>(in).raw_data());
  const int32_t H = static_cast<int32_t>(g.H), W = static_cast<int32_t>(g.W);
  const int32_t Din = static_cast<int32_t>(g.Din), Dout = static_cast<int32_t>(g.Dout);

  // Handled ahead of the slice-number test below, which would otherwise end every slice but the
  // first.
  if (p.path == Path::shuffled_fast) {
    if constexpr (!Wide) {
      // A slice count of 0 is taken as 1, which also keeps the division below valid.
      const uint32_t n = oss.slice_count() == 0 ? 1 : oss.slice_count(), k = oss.slice_number();
      if (k >= n) return GraphStatus(0);
      // The share is rounded up per slice, then down to whole blocks of 32, and the last slice
      // takes the rest. Depth 96 over 2 slices gives 97 / 2 = 48, cut to 32, so the slices cover 0
      // to 32 and 32 to 96. Depth 64 over 4 gives a share of 0, and the last slice does
      // everything.
      const uint32_t part = (g.Din + n - 1) / n / 32 * 32;
      const uint32_t start = part * k, end = k == n - 1 ? g.Din : part * (k + 1);
      // Skips the slices left with no share. Start is a multiple of 32 and there is no padding, so
      // the same offset, start * Dout, serves both source and output.
      if (start < end)
        convert_u8_weights_for_conv_fast(src + uint64_t{start} * g.Dout, dst + uint64_t{start} * g.Dout,
                                         static_cast<int32_t>(end - start), Dout, g.zp, m, 1);
    }
    return GraphStatus(0);
  }
  // The other paths are not divided: one slice writes the whole tensor.
  if (oss.slice_number() != 0) return GraphStatus(0);

  if constexpr (!Wide) {
    switch (p.path) {
      case Path::nine_by_nine:
        // The inner if constexpr keeps the template from being instantiated for the shuffled and
        // deep layouts, for which plan_of never returns this path.
        if constexpr (K == Kind::plain || K == Kind::packed) nine_by_nine<L>(src, dst, g, m, p.bytes);
        break;
      case Path::phased:
        w2h_rearrange_sweights_pair(src, dst_u, H, W, Din, Dout, g.zp, p.packed, m);
        break;
      case Path::fast_1x1:
        // The last argument is 0 for the plain and packed layouts; the shuffled path above calls
        // the same kernel with 1.
        convert_u8_weights_for_conv_fast(src, dst, Din, Dout, g.zp, m, 0);
        break;
      case Path::general:
        w2h_rearrange_sweights(src, dst_u, H, W, Din, Dout, g.zp, p.packed, m, p.chunk);
        break;
      case Path::shuffled:
        w2h_rearrange_shflsweights(src, dst_u, H, W, Din, Dout, g.zp, m, 0, Din);
        break;
      case Path::deep:
        w2h_rearrange_dpsweights(src, dst_u, H, W, Din, Dout, g.zp, m);
        break;
      default:
        break;
    }
  } else {
    // Mirrors the 8-bit switch for 16-bit sources. The two are separated by if constexpr because
    // their kernels take different source pointer types.
    switch (p.path) {
      case Path::wide_phased:
        if constexpr (K == Kind::plain || K == Kind::packed) wide_phased<L>(src, dst, g, m, p.bytes);
        break;
      case Path::wide_general:
        w2h_rearrange_pksweights(src, dst_u, H, W, Din, Dout, g.zp, p.packed, m, p.chunk);
        break;
      case Path::wide_fast_1x1:
        wide_1x1(src, dst, g, m, false);
        break;
      case Path::wide_shuffled_fast:
        wide_1x1(src, dst, g, m, true);
        break;
      case Path::wide_shuffled:
        w2h_rearrange_shflsweights_16(src, dst_u, H, W, Din, Dout, g.zp, m, 0, Din);
        break;
      default:
        break;
    }
  }
  return GraphStatus(0);
}

template <class Out, class In>
GraphStatus weights_rearrange_convert2signed_disabled(Out& out, In const& in, Tensor const& stride,
                                                      QuantInt32Tensor const& multipliers, Tensor const& chunk,
                                                      trisk::OsS oss) {
  return weights_rearrange_convert2signed(out, in, stride, multipliers, chunk, oss);
}

// The template bodies live in this file, so other translation units can link just against the
// pairs instantiated here. A new pair of tensor types needs a line in this list.
#define ZP_CONVERT2SIGNED(O, I)                                                                               \
  template GraphStatus weights_rearrange_convert2signed<O, I>(O&, I const&, Tensor const&,                   \
                                                              QuantInt32Tensor const&, Tensor const&, trisk::OsS);
// The deep layout appears with 8-bit sources alone, since plan_of rejects the 16-bit combination
// at compile time.
ZP_CONVERT2SIGNED(SWeightsTensor, QuantUint8Tensor)
ZP_CONVERT2SIGNED(SWeightsTensor, QuantUint16Tensor)
ZP_CONVERT2SIGNED(PkSWeightsTensor, QuantUint8Tensor)
ZP_CONVERT2SIGNED(PkSWeightsTensor, QuantUint8Tensor_TCM)
ZP_CONVERT2SIGNED(PkSWeightsTensor, QuantUint16Tensor)
ZP_CONVERT2SIGNED(PkSWeightsTensor, QuantUint16Tensor_TCM)
ZP_CONVERT2SIGNED(PkSWeightsTensor_TCM, QuantUint8Tensor)
ZP_CONVERT2SIGNED(PkSWeightsTensor_TCM, QuantUint16Tensor)
ZP_CONVERT2SIGNED(PkSWeightsTensor_TCM, QuantUint8Tensor_TCM)
ZP_CONVERT2SIGNED(PkSWeightsTensor_TCM, QuantUint16Tensor_TCM)
ZP_CONVERT2SIGNED(ShflSWeightsTensor, QuantUint8Tensor)
ZP_CONVERT2SIGNED(ShflSWeightsTensor, QuantUint8Tensor_TCM)
ZP_CONVERT2SIGNED(ShflSWeightsTensor_TCM, QuantUint8Tensor_TCM)
ZP_CONVERT2SIGNED(ShflSWeightsTensor, QuantUint16Tensor)
ZP_CONVERT2SIGNED(ShflSWeightsTensor, QuantUint16Tensor_TCM)
ZP_CONVERT2SIGNED(ShflSWeightsTensor_TCM, QuantUint16Tensor_TCM)
ZP_CONVERT2SIGNED(DpSWeightsTensor, QuantUint8Tensor)
ZP_CONVERT2SIGNED(DpSWeightsTensor, QuantUint8Tensor_TCM)
#undef ZP_CONVERT2SIGNED
template GraphStatus weights_rearrange_convert2signed_disabled<PkSWeightsTensor_TCM, QuantUint16Tensor_TCM>(
    PkSWeightsTensor_TCM&, QuantUint16Tensor_TCM const&, Tensor const&, QuantInt32Tensor const&, Tensor const&,
    trisk::OsS);

namespace {

// Ties an op name to one instance of the conversion. The hook is optional and is used below to
// register the tensor type of the output.
template <trisk::fixed_string Name, class Out, class In, trisk::op_hook_fn Hook = nullptr>
using convert =
    trisk::op_impl<Name, "", trisk::TypicalOp<&weights_rearrange_convert2signed<Out, In>>, Hook>;

constexpr trisk::fixed_string kSigned = "q::ConvLayer.opt.convert_weights_to_signed";
constexpr trisk::fixed_string kPacked = "q::ConvLayer.opt.convert_weights_to_signed.packed";
constexpr trisk::fixed_string kPackedTcm = "q::ConvLayer.opt.convert_weights_to_signed.packed.tcm";
constexpr trisk::fixed_string kPackedRef = "q::ConvLayer.convert_weights_to_signed.packed";
constexpr trisk::fixed_string kShuffled = "q::ConvLayer.opt.convert_weights_to_signed.shuffled";
constexpr trisk::fixed_string kDeep = "q::ConvLayer.opt.convert_weights_to_signed.shuffled_512b";

// The tags of the weights these ops write come with them.
using signed_u8 = convert<kSigned, SWeightsTensor, QuantUint8Tensor, &trisk::register_tensor_type<SWeightsTensor>>;
using packed_u8 =
    convert<kPacked, PkSWeightsTensor, QuantUint8Tensor, &trisk::register_tensor_type<PkSWeightsTensor>>;
using deep_u8 = convert<kDeep, DpSWeightsTensor, QuantUint8Tensor, &trisk::register_tensor_type<DpSWeightsTensor>>;
using packed_disabled = trisk::op_impl<
    kPacked, "",
    trisk::TypicalOp<&weights_rearrange_convert2signed_disabled<PkSWeightsTensor_TCM, QuantUint16Tensor_TCM>>>;

// These two pin the signature text derived from the operand types. Changing an operand of the
// conversion, or the tag of a tensor type, fails here at compile time instead of changing the
// registered name unnoticed.
static_assert(signed_u8::signature.view() == "ConvLayer.opt.convert_weights_to_signed@xwb.fB.t.fs.t");
static_assert(packed_disabled::signature.view() == "ConvLayer.opt.convert_weights_to_signed.packed@Xpb.FH.t.fs.t");

}  // namespace

// One name may carry several instances that differ in their tensor types. The pair of TCM output
// and 16-bit TCM source is entered twice: under the packed name through the disabled wrapper, and
// under the packed.tcm name directly.
ZP_REGISTER_OPS(signed_u8, convert<kSigned, SWeightsTensor, QuantUint16Tensor>, packed_u8,
                convert<kPacked, PkSWeightsTensor, QuantUint8Tensor_TCM>,
                convert<kPacked, PkSWeightsTensor, QuantUint16Tensor>,
                convert<kPacked, PkSWeightsTensor, QuantUint16Tensor_TCM>, packed_disabled,
                convert<kPackedTcm, PkSWeightsTensor_TCM, QuantUint8Tensor>,
                convert<kPackedTcm, PkSWeightsTensor_TCM, QuantUint16Tensor>,
                convert<kPackedTcm, PkSWeightsTensor_TCM, QuantUint8Tensor_TCM>,
                convert<kPackedTcm, PkSWeightsTensor_TCM, QuantUint16Tensor_TCM>,
                convert<kPackedRef, PkSWeightsTensor, QuantUint8Tensor>,
                convert<kShuffled, ShflSWeightsTensor, QuantUint8Tensor>,
                convert<kShuffled, ShflSWeightsTensor, QuantUint8Tensor_TCM>,
                convert<kShuffled, ShflSWeightsTensor_TCM, QuantUint8Tensor_TCM>,
                convert<kShuffled, ShflSWeightsTensor, QuantUint16Tensor>,
                convert<kShuffled, ShflSWeightsTensor, QuantUint16Tensor_TCM>,
                convert<kShuffled, ShflSWeightsTensor_TCM, QuantUint16Tensor_TCM>, deep_u8,
                convert<kDeep, DpSWeightsTensor, QuantUint8Tensor_TCM>);

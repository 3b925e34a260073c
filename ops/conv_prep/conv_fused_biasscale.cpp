// Fused bias update and shuffle: the compiled record, the two run functions
// and the recompile check.
#include "ops/conv_prep/conv_fused_biasscale.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/conv_prep/conv_opt_bias.h"
#include "ops/common/conv_opt_helpers.h"
#include "ops/conv_prep/conv_opt_scales.h"
#include "ops/common/op_util.h"

namespace {

// Folds the input offset into convolution biases and packs them with the scales into interleaved
// records, 32 channels at a time. One path is compiled: compute checks the operands and stores
// addresses and options in a record, refresh may later renew its offset, and run picks one of two
// writers by mode. The other path, bias_scale_prepare, works straight from tensors: it sums the
// weights, converts the float bias to an integer and lets compensate build three words per
// channel. Both rest on the same fact, that an input offset adds offset times weight sum to each
// output.
constexpr char kLogFile[] = "conv_fused_biasscale";

using trisk::bias_weight_params;
using trisk::conv_opt::bytes_from_origin;
using trisk::conv_opt::origin;

// Rounds up to whole tiles of 32: 33 gives 2 and 0 gives 0. The 64-bit argument keeps n + 31 from
// wrapping.
uint64_t ceil32(uint64_t n) { return (n + 31) / 32; }
// The record keeps addresses in 32 bits, and at widens them again, so the round trip holds just
// for pointers that fit 32 bits.
uint32_t addr(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <class T>
T* at(uint32_t a) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
}

// Success leaves ok alone, so several reads can share one flag and be tested once at the end.
float scalar(Tensor const& t, bool* ok) {
  if (!trisk::ops_int::holds_depth(t, 1)) {
    *ok = false;
    return 0.0f;
  }
  return trisk::conv_opt::scalar_at(t, 0);
}

// The 32 lane sums of output group i over the record's input tiles, times m
// (taken once at the end: the same 32-bit wrapping sum).
void group_sums(bias_weight_params const& p, uint32_t i, int32_t* S) {
  uint32_t acc[32] = {};
  // With a zero offset the sums would be multiplied by 0, so the weights are not read and S is all
  // zeros.
  if (p.z != 0 && p.in_tiles != 0) {
    auto const* w = at<int8_t const>(p.weight_addr);
    for (uint32_t a = 0; a < p.in_tiles; ++a) {
      // Offsets count 128-byte vectors, eight to a tile, and tile_stride is the step from one
      // input tile to the next. With 64 output channels it is 16, so a = 1, i = 1 starts at 24 *
      // 128 = 3072 bytes.
      int8_t const* v = w + (uint64_t{a} * p.tile_stride + 8ull * i) * 128;
      for (unsigned r = 0; r < 8; ++r, v += 128)
        for (unsigned k = 0; k < 32; ++k)
          acc[k] += static_cast<uint32_t>(int32_t{v[4 * k]} + v[4 * k + 1] + v[4 * k + 2] + v[4 * k + 3]);
    }
  }
  for (unsigned k = 0; k < 32; ++k) S[k] = static_cast<int32_t>(acc[k] * static_cast<uint32_t>(p.m));
}

}  // namespace

template <class Out, class W>
GraphStatus sumweight_bias_update_and_shuffle(Out&, W const&, Int32Tensor const&, QuantInt32Tensor const&,
                                              Tensor const&, Tensor const&, Tensor const&) {
  // Returns 7 without touching an operand; the arithmetic is done by bias_weight_params::run from
  // the compiled record.
  return GraphStatus(7);
}

namespace trisk {

// Fills the record that run later works from. A bad operand does not make this return false: it
// clears out_addr, which run turns into status 255.
template <class OpClass>
bool bias_weight_params::compute(Graph&, OpClass const& op) {
  clear_after_recompile_link(*this);
  Tensor const& out = *op.output(0);
  Tensor const& w = *op.input(0);
  Tensor const& sc = *op.input(1);
  Tensor const& bi = *op.input(2);
  bool ok = true;
  const float zf = scalar(*op.input(3), &ok), gf = scalar(*op.input(4), &ok), mf = scalar(*op.input(5), &ok);
  const auto od = ops_int::dims_of(out), wd = ops_int::dims_of(w);
  const int32_t md = conv_opt_scales::saturate_i32(mf);
  g = conv_opt_scales::option_word(gf);
  z = conv_opt_scales::saturate_i32(zf);
  mode = md;
  // The weight sums are scaled by 16 when the mode is 0 and bit 4 of the options is set; otherwise
  // they are used as they are.
  m = md == 0 && (g & 0x10) != 0 ? 16 : 1;
  in_tiles = static_cast<uint32_t>(ceil32(wd[2]));
  tile_stride = static_cast<uint32_t>(8 * ceil32(wd[3]));
  rows = od[2];
  groups = od[1];
  no_bias = (g >> 7) & 1;
  per_channel = md > 0 ? 2 : 1;
  zero = 0;
  // Mode 1 is the one that spreads biases into two-word slots and divides the correction by 256.
  // Other nonzero modes keep the biases packed and the correction whole.
  elem = md == 0 ? 0 : md == 1 ? 4 : 0;
  shift = md == 1 ? 23 : 15;
  // What the run reads and writes, against the tensors' storage.
  const uint64_t units = uint64_t{rows} * groups;
  // Counts tiles up to the last one read: full strides for all input tiles but the last, then the
  // groups. Three input tiles, 64 output channels and 2 groups give 2 * 2 + 2 = 6 tiles. The inner
  // test keeps zero input tiles from wrapping below 0.
  const uint64_t tiles = groups == 0 ? 0 : (uint64_t{in_tiles} - (in_tiles ? 1 : 0)) * ceil32(wd[3]) + groups;
  // A unit is one row of one group: 64 output words in mode 0 and 128 otherwise. The weights are
  // checked whatever z is, because refresh can make a zero offset nonzero without checking again.
  const bool fits = bytes_from_origin(out) >= units * (md == 0 ? 256 : 512) &&
                    bytes_from_origin(sc) >= units * (md == 0 ? 128 : 256) &&
                    (no_bias || bytes_from_origin(bi) >= units * 128) &&
                    (in_tiles == 0 || units == 0 || bytes_from_origin(w) >= tiles * 1024);
  if (!ok || !fits) {
    OPLOG_ERROR("fused bias update of %u groups, %u rows: an operand is missing or holds too little", groups, rows);
    out_addr = 0;
    return true;
  }
  bias_addr = addr(origin(bi));
  scale_addr = addr(origin(sc));
  weight_addr = addr(origin(w));
  out_addr = addr(origin(out));
  return true;
}

GraphStatus bias_weight_params::run(bias_weight_params const& p, Graph*, OsS oss) {
  // The work is not divided: slice 0 does all of it and the others report success.
  if (oss.slice_number() != 0) return GraphStatus(0);
  // A zero address is an error just when there is something to write. With no groups or no rows
  // the writers store nothing.
  if (p.out_addr == 0 && p.groups != 0 && p.rows != 0) return GraphStatus(255);
  return p.mode == 0 ? bias_update_shuffle_mode0(p) : bias_update_shuffle_wide(p);
}

// Renews z alone; the sizes, options and addresses stay as compute left them. A missing offset
// operand keeps the old value, and in the deferred state nothing is read.
template <class OpClass>
bool bias_weight_params::refresh(Graph& gr, OpClass const& op) {
  if (gr.state == GRAPH_STATE_COMPILE_DEFERRED) return false;
  bool ok = true;
  const float zf = scalar(*op.input(3), &ok);
  if (ok) z = conv_opt_scales::saturate_i32(zf);
  return false;
}

GraphStatus bias_update_shuffle_mode0(bias_weight_params const& p) {
  auto const* sc = at<uint32_t const>(p.scale_addr);
  auto const* bi = at<uint32_t const>(p.bias_addr);
  auto* out = at<uint32_t>(p.out_addr);
  // Just the low 16 bits of the offset take part, read as unsigned, so -1 would count as 65535.
  const uint32_t z16 = static_cast<uint32_t>(p.z) & 0xFFFF;
  for (uint32_t i = 0; i < p.groups; ++i) {
    int32_t S[32];
    group_sums(p, i, S);
    uint32_t corr[32];
    // Depends on the group and not on the row, so it is computed once and reused for every row
    // below.
    for (unsigned k = 0; k < 32; ++k) corr[k] = static_cast<uint32_t>(static_cast<int64_t>(S[k]) * z16);
    for (uint32_t r = 0; r < p.rows; ++r) {
      // The inputs run through all groups of a row first, the output through all rows of a group.
      // With 4 groups and 2 rows, row 1 of group 2 is read from unit 6 and written to slot 5.
      const uint64_t unit = uint64_t{r} * p.groups + i;
      uint32_t* o = out + (uint64_t{i} * p.rows + r) * 64;
      std::memcpy(o, sc + unit * 32, 128);
      // Unsigned arithmetic lets the difference wrap instead of overflowing. With no_bias set, the
      // bias tensor is not read at all.
      for (unsigned k = 0; k < 32; ++k) o[32 + k] = (p.no_bias ? 0 : bi[unit * 32 + k]) - corr[k];
    }
  }
  return GraphStatus(0);
}

GraphStatus bias_update_shuffle_wide(bias_weight_params const& p) {
  auto const* sc = at<uint32_t const>(p.scale_addr);
  auto const* bi = at<uint32_t const>(p.bias_addr);
  auto* out = at<uint32_t>(p.out_addr);
  const int64_t z16 = static_cast<uint32_t>(p.z) & 0xFFFF;
  for (uint32_t i = 0; i < p.groups; ++i) {
    int32_t S[32];
    group_sums(p, i, S);
    uint32_t corr[32];
    for (unsigned k = 0; k < 32; ++k) {
      // The product carries 16 fraction bits: the shift of 15 and the halving
      // give S z, the shift of 23 S z / 256 rounded.
      const int64_t x = int64_t{S[k]} * z16;
      // With shift 15, t is 2x and the halving returns x exactly. With shift 23, x = 384 gives t =
      // 3 and a correction of 2, which is 1.5 rounded up.
      const int64_t t = p.shift >= 16 ? x >> (p.shift - 16) : x * (int64_t{1} << (16 - p.shift));
      corr[k] = static_cast<uint32_t>((t + 1) >> 1);
    }
    for (uint32_t r = 0; r < p.rows; ++r) {
      const uint64_t unit = uint64_t{r} * p.groups + i;
      uint32_t* o = out + (uint64_t{i} * p.rows + r) * 128;
      // Each unit has two scale rows, which go to words 0-31 and 64-95. The biases fill the gaps
      // at 32-63 and 96-127.
      std::memcpy(o, sc + 2 * unit * 32, 128);
      std::memcpy(o + 64, sc + (2 * unit + 1) * 32, 128);
      uint32_t u[32];
      for (unsigned k = 0; k < 32; ++k) u[k] = (p.no_bias ? 0 : bi[unit * 32 + k]) - corr[k];
      if (p.elem == 4) {
        // Even channels go to the first half and odd ones to the second, each followed by a zero
        // word. Channel 5 lands in word 100.
        for (unsigned k = 0; k < 16; ++k) {
          o[32 + 2 * k] = u[2 * k];
          o[32 + 2 * k + 1] = 0;
          o[96 + 2 * k] = u[2 * k + 1];
          o[96 + 2 * k + 1] = 0;
        }
      } else {
        std::memcpy(o + 32, u, 128);
        std::memset(o + 96, 0, 128);
      }
    }
  }
  return GraphStatus(0);
}

template bool bias_weight_params::compute<FusedBiasScaleOp>(Graph&, FusedBiasScaleOp const&);
template bool bias_weight_params::compute<FusedBiasScaleTcmOp>(Graph&, FusedBiasScaleTcmOp const&);
template bool bias_weight_params::refresh<FusedBiasScaleOp>(Graph&, FusedBiasScaleOp const&);
template bool bias_weight_params::refresh<FusedBiasScaleTcmOp>(Graph&, FusedBiasScaleTcmOp const&);

}  // namespace trisk

template GraphStatus sumweight_bias_update_and_shuffle<Int32Tensor, ShflSWeightsTensor>(
    Int32Tensor&, ShflSWeightsTensor const&, Int32Tensor const&, QuantInt32Tensor const&, Tensor const&,
    Tensor const&, Tensor const&);
template GraphStatus sumweight_bias_update_and_shuffle<Int32Tensor_TCM, ShflSWeightsTensor_TCM>(
    Int32Tensor_TCM&, ShflSWeightsTensor_TCM const&, Int32Tensor const&, QuantInt32Tensor const&, Tensor const&,
    Tensor const&, Tensor const&);

namespace fused_biasscale {

// Subtracts the offset correction P from q, split at bit 8: the upper part becomes the bias word
// and the remainder r, 0 to 255, is turned into a rounding term. With a16w16, P first loses its
// low 8 bits. For q = 4613 and P = 784 the low bytes are 5 and 16, so a borrow is taken: bias 18 -
// 3 - 1 = 14 and r = 245, matching 3829 = 14 * 256 + 245.
Compensation compensate(int64_t q, int32_t S, int32_t z, int32_t e, float v, int f, bool a16w16) {
  const int64_t A = q & 0xFF, Bq = q >> 8;
  const int64_t P = int64_t{S} * (static_cast<uint32_t>(z) & 0xFFFF);
  const int64_t Lp = a16w16 ? (P >> 8) & 0xFF : P & 0xFF;
  const int64_t Hp = a16w16 ? P >> 16 : P >> 8;
  const int64_t borrow = Lp > A ? 1 : 0;
  const uint32_t r = static_cast<uint32_t>(A + 256 * borrow - Lp);
  Compensation c;
  c.bias = static_cast<uint32_t>(Bq - Hp - borrow);
  // Drops two mantissa bits of v with rounding; a carry runs on into the exponent by itself. What
  // is left is the 8-bit exponent and a 22-bit significand whose leading one is put back in m.
  const uint32_t u = (std::bit_cast<uint32_t>(v) + 2u) >> 2;
  const int E = static_cast<int>((u >> 21) & 0xFF);
  const uint32_t m = (u & 0x3FFFFF) | (1u << 21);
  const int t = a16w16 ? E - 95 : f == 4 ? E - 105 : E - 103;
  const int sh = t - 31 < 0 ? 0 : t - 31 > 22 ? 22 : t - 31;
  const uint32_t mm = m >> sh;
  // The exponent field packed below has five bits, so it stops at 31; any excess went into sh.
  const int tp = t < 31 ? t : 31;
  // mm has at most 22 bits and r at most 8, so the product fits 32 bits. The shift is capped at 31
  // because shifting a 32-bit value by 32 or more is undefined. For v = 1.0, f = 1 and r = 245, tp
  // is 24 and y is 7840, then 3920 after the rounded halving.
  uint32_t y = (mm * r) >> (40 - tp < 31 ? 40 - tp : 31);
  if (tp < 11) y = 0;
  y = (y + 1) >> 1;
  // The output offset e is added in sixteenths, with 8 as one half. The clamp keeps the sum within
  // the 20 bits split between lo and hi.
  int64_t comp = int64_t{y} + 16 * int64_t{e} + 8;
  comp = comp < 0 ? 0 : comp > 0xFFFFF ? 0xFFFFF : comp;
  const uint32_t cw = static_cast<uint32_t>(comp);
  // The significand is scattered: bit 0 goes to bit 31 of lo, bits 1-10 to its bottom, bits 11-20
  // to the bottom of hi, and a clear top bit sets bit 16 of hi. With v = 1.0, f = 1, e = 0 and r =
  // 245, the term is 3928, lo is 0x7AC06000 and hi is 0.
  c.lo = ((mm >> 1) & 0x3FF) | ((static_cast<uint32_t>(tp) & 31) << 10) | ((cw & 0xFFF) << 19) | ((mm & 1) << 31);
  c.hi = ((mm >> 11) & 0x3FF) | (((mm >> 21) & 1) == 0 ? 1u << 16 : 0) | (((cw >> 12) & 0xFF) << 23);
  return c;
}

}  // namespace fused_biasscale

namespace {

template <class W>
constexpr bool is_shuffled = std::is_same_v<typename W::layout, Ldefs::shuffledWeights_8>;

// Vectors of weight group wg: 1x1 tiles for the shuffled layout (input block
// a at tile a ceil(O/32) + wg), else the group's H W D/4 contiguous vectors.
template <class W>
void weight_group_sum(W const& w, uint64_t wg, int f, int32_t* s) {
  const auto d = trisk::ops_int::dims_of(w);
  auto const* base = reinterpret_cast<int8_t const*>(origin(w));
  for (unsigned k = 0; k < 32; ++k) s[k] = 0;
  auto add = [&](int8_t const* v) {
    for (unsigned k = 0; k < 32; ++k) {
      int32_t acc = 0;
      for (unsigned b = 0; b < 4; ++b) acc += int32_t{v[4 * k + b]} * f;
      // The running sum is added as unsigned so that it wraps, as group_sums does.
      s[k] = static_cast<int32_t>(static_cast<uint32_t>(s[k]) + static_cast<uint32_t>(acc));
    }
  };
  if constexpr (is_shuffled<W>) {
    for (uint64_t a = 0; a < ceil32(d[2]); ++a)
      for (unsigned v = 0; v < 8; ++v) add(base + ((a * ceil32(d[3]) + wg) * 8 + v) * 128);
  } else {
    // A vector holds 4 input channels for 32 outputs. A 3 x 3 kernel of depth 16 has 36 vectors
    // per group, so group 2 starts at byte 9216.
    const uint64_t n = uint64_t{d[0]} * d[1] * (d[2] / 4);
    for (uint64_t v = 0; v < n; ++v) add(base + (wg * n + v) * 128);
  }
}

// Gives the end of the last byte weight_group_sum reads for groups up to last_group. The two must
// change together, or the size check no longer covers the reads.
template <class W>
uint64_t weight_bytes_read(W const& w, uint64_t last_group) {
  const auto d = trisk::ops_int::dims_of(w);
  if constexpr (is_shuffled<W>) {
    return ceil32(d[2]) == 0 ? 0 : ((ceil32(d[2]) - 1) * ceil32(d[3]) + last_group + 1) * 1024;
  } else {
    return (last_group + 1) * uint64_t{d[0]} * d[1] * (d[2] / 4) * 128;
  }
}

bool is_marker(float const* p) {
  uint32_t b;
  // Compares bits and not values, so no other float can match.
  std::memcpy(&b, p, 4);
  return b == conv_opt_scales::kAllOnesMarker;
}

}  // namespace

// Builds one 128-word record per group and repeats it for each row. All sizes are checked before
// the first write, so a refused call leaves the output untouched.
template <class Out, class W, bool A16W16>
GraphStatus bias_scale_prepare(Out& fused, W const& weights, Tensor const& bias, PlainFloatTensor const& requant_scales,
                               Tensor const& input_scale, PlainFloatTensor const& weight_scales,
                               Tensor const& input_offset, Tensor const& output_offset, Tensor const& flags,
                               Tensor const&) {
  const auto od = trisk::ops_int::dims_of(fused), wd = trisk::ops_int::dims_of(weights);
  const uint64_t G = od[1], R = od[2];
  const uint32_t N = bias.rank() >= 4 ? bias.dim(3) : 1;
  bool ok = true;
  const float in_scale = scalar(input_scale, &ok);
  const int32_t z = conv_opt_scales::saturate_i32(scalar(input_offset, &ok));
  const int32_t e = conv_opt_scales::saturate_i32(scalar(output_offset, &ok));
  const uint32_t g = conv_opt_scales::option_word(scalar(flags, &ok));
  if (R == 0 || G == 0) return GraphStatus(0);
  // f is 4 when bits 4 and 15 are set and bits 14 and 16 are clear. It multiplies the weight sums
  // and divides the bias step.
  const int f = (g & 0x1C010) == 0x8010 ? 4 : 1;
  const bool no_bias = (g & 0x80) != 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(N, 32 * G));
  // The size is tested first, so an empty scale tensor is not read. When the marker is found, the
  // scales count as 1.0 and need not cover the channels.
  const bool marker = bytes_from_origin(weight_scales) >= 4 && is_marker(reinterpret_cast<float const*>(origin(weight_scales)));
  // In the 16-bit case two weight groups feed each output group, so twice as many are read.
  const uint64_t last_group = A16W16 ? 2 * G - 1 : G - 1;
  const bool sums = z != 0 && wd[2] != 0;
  const bool fits = ok && bytes_from_origin(fused) >= G * R * 512 && bytes_from_origin(requant_scales) >= G * 128 &&
                    (no_bias || ((bias.rank() >= 4 ? trisk::ops_int::holds_depth(bias, n)
                                                   : trisk::ops_int::holds_elements(bias)) &&
                                 (marker || bytes_from_origin(weight_scales) >= 4ull * n))) &&
                    (!sums || bytes_from_origin(weights) >= weight_bytes_read(weights, last_group));
  if (!fits) {
    OPLOG_ERROR("compensation of %llu groups, %llu rows: an operand is missing or holds too little",
                static_cast<unsigned long long>(G), static_cast<unsigned long long>(R));
    return GraphStatus(255);
  }
  auto const* rq = reinterpret_cast<float const*>(origin(requant_scales));
  auto const* ws = reinterpret_cast<float const*>(origin(weight_scales));
  auto* out = reinterpret_cast<uint32_t*>(origin(fused));
  for (uint64_t i = 0; i < G; ++i) {
    int32_t S[32] = {};
    if (sums) {
      if constexpr (A16W16) {
        int32_t lo[32], hi[32];
        weight_group_sum(weights, 2 * i, f, lo);
        weight_group_sum(weights, 2 * i + 1, f, hi);
        for (unsigned k = 0; k < 32; ++k) {
          // Each output channel has its weight split over two neighbouring lanes, low part first,
          // the second counting 256 times. Channel 20 uses lanes 40 and 41, which are hi[8] and
          // hi[9].
          auto ch = [&](unsigned c) { return c < 32 ? lo[c] : hi[c - 32]; };
          S[k] = static_cast<int32_t>(static_cast<uint32_t>(ch(2 * k)) + (static_cast<uint32_t>(ch(2 * k + 1)) << 8));
        }
      } else {
        weight_group_sum(weights, i, f, S);
      }
    }
    fused_biasscale::Compensation w[32];
    for (unsigned k = 0; k < 32; ++k) {
      const uint64_t c = 32 * i + k;
      int64_t q = 0;
      // Channels past the end of the bias keep q = 0 but still get the offset correction.
      if (!no_bias && c < N) {
        float d = in_scale * (marker ? 1.0f : ws[c]);
        d = d / static_cast<float>(f);
        if (A16W16) d = d * 256.0f;
        // The bias is divided by its step and cut toward zero. With input scale 0.5, weight scale
        // 0.25 and f = 1 the step is 0.125, so 1000 gives 8000; in the 16-bit case the step is 32
        // and the result 31.
        q = conv_opt_bias::trunc_i64(trisk::conv_opt::scalar_at(bias, static_cast<unsigned>(c)) / d);
      }
      w[k] = fused_biasscale::compensate(q, S[k], z, e, rq[c], f, A16W16);
    }
    uint32_t row[128];
    for (unsigned k = 0; k < 32; ++k) {
      if constexpr (!A16W16) {
        // The same even and odd split as the wide writer with elem 4: channel 5 puts lo and hi in
        // words 68 and 69 and its bias in word 100.
        const unsigned half = k % 2 ? 64 : 0, at = 2 * (k / 2);
        row[half + at] = w[k].lo;
        row[half + at + 1] = w[k].hi;
        row[half + 32 + at] = w[k].bias;
        row[half + 32 + at + 1] = 0;
      } else {
        // 0, 2, 1, 3 within each four channels.
        const unsigned pos = (k & ~3u) + ((k & 1) << 1) + ((k >> 1) & 1);
        // Here lo and hi are in separate halves while the biases keep channel order: channel 5
        // uses words 6 and 70, and channel 20 has its bias in word 104.
        row[pos] = w[k].lo;
        row[64 + pos] = w[k].hi;
        const unsigned b = (k < 16 ? 32 : 96) + 2 * (k % 16);
        row[b] = w[k].bias;
        row[b + 1] = 0;
      }
    }
    for (uint64_t r = 0; r < R; ++r) std::memcpy(out + (i * R + r) * 128, row, 512);
  }
  return GraphStatus(0);
}

#define ZP_PREPARE(O, W, A)                                                                                       \
  template GraphStatus bias_scale_prepare<O, W, A>(O&, W const&, Tensor const&, PlainFloatTensor const&,          \
                                                   Tensor const&, PlainFloatTensor const&, Tensor const&,         \
                                                   Tensor const&, Tensor const&, Tensor const&);
// The 8-bit form exists for shuffled weights alone, the 16-bit form for all three layouts. A new
// registration below needs its pair here if other files are to link to it.
ZP_PREPARE(Int32Tensor_TCM, ShflSWeightsTensor_TCM, false)
ZP_PREPARE(Int32Tensor, ShflSWeightsTensor, false)
ZP_PREPARE(Int32Tensor_TCM, SWeightsTensor_TCM, true)
ZP_PREPARE(Int32Tensor, SWeightsTensor, true)
ZP_PREPARE(Int32Tensor_TCM, PkSWeightsTensor_TCM, true)
ZP_PREPARE(Int32Tensor, PkSWeightsTensor, true)
ZP_PREPARE(Int32Tensor_TCM, ShflSWeightsTensor_TCM, true)
ZP_PREPARE(Int32Tensor, ShflSWeightsTensor, true)
#undef ZP_PREPARE

namespace {
template <class O, class W>
using prepare = trisk::op<"q::ConvLayer.bias_scale_prepare_compensation", &bias_scale_prepare<O, W, false>>;
template <class O, class W>
using prepare16 = trisk::op<"q::ConvLayer.bias_scale_prepare_compensation.a16w16", &bias_scale_prepare<O, W, true>>;

using fused = trisk::op_of_class<"q::ConvLayer.bias_update_and_fused_shuffle", trisk::FusedBiasScaleOp>;
using fused_tcm = trisk::op_of_class<"q::ConvLayer.bias_update_and_fused_shuffle", trisk::FusedBiasScaleTcmOp>;
// Pins the signature text, so a change to the operand types that alters it stops the build.
static_assert(fused::signature.view() == "ConvLayer.bias_update_and_fused_shuffle@fi.xsb.fi.fs.t*3");
}  // namespace

ZP_REGISTER_OPS(fused_tcm, fused, prepare<Int32Tensor_TCM, ShflSWeightsTensor_TCM>,
                prepare<Int32Tensor, ShflSWeightsTensor>, prepare16<Int32Tensor_TCM, SWeightsTensor_TCM>,
                prepare16<Int32Tensor, SWeightsTensor>, prepare16<Int32Tensor_TCM, PkSWeightsTensor_TCM>,
                prepare16<Int32Tensor, PkSWeightsTensor>, prepare16<Int32Tensor_TCM, ShflSWeightsTensor_TCM>,
                prepare16<Int32Tensor, ShflSWeightsTensor>);

// Fused bias update and shuffle: the compiled record, the two run functions
// and the recompile check.
#include "ops/int/conv_fused_biasscale.h"

#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/int/conv_opt_helpers.h"
#include "ops/int/conv_opt_scales.h"
#include "ops/int/op_util.h"

namespace {

constexpr char kLogFile[] = "conv_fused_biasscale";

using trisk::bias_weight_params;
using trisk::conv_opt::bytes_from_origin;
using trisk::conv_opt::origin;

uint64_t ceil32(uint64_t n) { return (n + 31) / 32; }
// Keeps the low 32 bits of the address; at() gives the same pointer back only if the upper bits
// were zero.
uint32_t addr(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <class T>
T* at(uint32_t a) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
}

// Clears *ok when the element is missing and otherwise leaves it alone, so several reads can share
// one flag.
float scalar(Tensor const& t, bool* ok) {
  if (!trisk::ops_int::holds_depth(t, 1)) {
    *ok = false;
    return 0.0f;
  }
  return trisk::conv_opt::scalar_at(t, 0);
}

// The 32 lane sums of output group i over the record's input tiles, times m.
void group_sums(bias_weight_params const& p, uint32_t i, int32_t* S) {
  for (unsigned k = 0; k < 32; ++k) S[k] = 0;
  // With z = 0 the correction S * z vanishes whatever the weights are, so they are not read.
  if (p.z == 0 || p.in_tiles == 0) return;
  auto const* w = at<int8_t const>(p.weight_addr);
  for (uint32_t a = 0; a < p.in_tiles; ++a) {
    // Input tiles lie tile_stride vectors of 128 bytes apart, and each output group takes eight
    // vectors of a tile row. With tile_stride 16, a = 1 and i = 1 start at (16 + 8) * 128 = 3072.
    int8_t const* v = w + (uint64_t{a} * p.tile_stride + 8ull * i) * 128;
    for (unsigned r = 0; r < 8; ++r, v += 128)
      for (unsigned k = 0; k < 32; ++k) {
        int32_t acc = 0;
        for (unsigned b = 0; b < 4; ++b) acc += int32_t{v[4 * k + b]} * p.m;
        // Added as unsigned so that a large sum wraps modulo 2^32 instead of overflowing a signed
        // int.
        S[k] = static_cast<int32_t>(static_cast<uint32_t>(S[k]) + static_cast<uint32_t>(acc));
      }
  }
}

}  // namespace

// Touches no operand and just returns 7; the work is done by bias_weight_params, from compute to
// run.
template <class Out, class W>
GraphStatus sumweight_bias_update_and_shuffle(Out&, W const&, Int32Tensor const&, QuantInt32Tensor const&,
                                              Tensor const&, Tensor const&, Tensor const&) {
  return GraphStatus(7);
}

namespace trisk {

template <class OpClass>
bool bias_weight_params::compute(Graph&, OpClass const& op) {
  // The reset below would wipe the node member as well, so it is carried across.
  const RecompileNode link = node;
  *this = bias_weight_params{};
  node = link;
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
  // The factor of 16 applies in mode 0 only, when option bit 0x10 is set; group_sums multiplies
  // each weight byte by it.
  m = md == 0 && (g & 0x10) != 0 ? 16 : 1;
  in_tiles = static_cast<uint32_t>(ceil32(wd[2]));
  tile_stride = static_cast<uint32_t>(8 * ceil32(wd[3]));
  rows = od[2];
  groups = od[1];
  no_bias = (g >> 7) & 1;
  per_channel = md > 0 ? 2 : 1;
  zero = 0;
  elem = md == 0 ? 0 : md == 1 ? 4 : 0;
  shift = md == 1 ? 23 : 15;
  // What the run reads and writes, against the tensors' storage.
  const uint64_t units = uint64_t{rows} * groups;
  // Tiles up to the last one read: full strides for all input tiles but the last, which needs only
  // the groups in use. Three input tiles, 64 output channels and 2 groups give 2 * 2 + 2 = 6
  // tiles, 6144 bytes. The inner conditional keeps 0 input tiles from wrapping.
  const uint64_t tiles = groups == 0 ? 0 : (uint64_t{in_tiles} - (in_tiles ? 1 : 0)) * ceil32(wd[3]) + groups;
  const bool fits = bytes_from_origin(out) >= units * (md == 0 ? 256 : 512) &&
                    bytes_from_origin(sc) >= units * (md == 0 ? 128 : 256) &&
                    (no_bias || bytes_from_origin(bi) >= units * 128) &&
                    (in_tiles == 0 || units == 0 || bytes_from_origin(w) >= tiles * 1024);
  if (!ok || !fits) {
    OPLOG_ERROR("fused bias update of %u groups, %u rows: an operand is missing or holds too little", groups, rows);
    // A zero output address marks the record as unusable. compute still returns true, and run
    // answers 255 if there are groups and rows to write.
    out_addr = 0;
    return true;
  }
  bias_addr = addr(origin(bi));
  scale_addr = addr(origin(sc));
  weight_addr = addr(origin(w));
  out_addr = addr(origin(out));
  return true;
}

// Slice 0 does the whole job; the other slices return success at once.
GraphStatus bias_weight_params::run(bias_weight_params const& p, Graph*, OsS oss) {
  if (oss.slice_number() != 0) return GraphStatus(0);
  if (p.out_addr == 0 && p.groups != 0 && p.rows != 0) return GraphStatus(255);
  return p.mode == 0 ? bias_update_shuffle_mode0(p) : bias_update_shuffle_wide(p);
}

// Rereads the zero point alone, which the run functions take from the record, so a new value acts
// on the next run. A missing scalar keeps the old z, and both paths return false.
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
  const uint32_t z16 = static_cast<uint32_t>(p.z) & 0xFFFF;
  for (uint32_t i = 0; i < p.groups; ++i) {
    int32_t S[32];
    group_sums(p, i, S);
    uint32_t corr[32];
    // The correction depends on the group but not on the row, so it is formed once; only its low
    // 32 bits are kept.
    for (unsigned k = 0; k < 32; ++k) corr[k] = static_cast<uint32_t>(static_cast<int64_t>(S[k]) * z16);
    for (uint32_t r = 0; r < p.rows; ++r) {
      // Input units run through the groups within a row, output units through the rows within a
      // group. With 4 groups and 2 rows, i = 1, r = 1 reads unit 5 and writes unit 3, at word 192:
      // 32 scale words, then 32 corrected biases.
      const uint64_t unit = uint64_t{r} * p.groups + i;
      uint32_t* o = out + (uint64_t{i} * p.rows + r) * 64;
      std::memcpy(o, sc + unit * 32, 128);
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
      // With a shift of 15, x is doubled here and halved below, so it comes out exact. With 23, x
      // = 384 gives 384 >> 7 = 3, then (3 + 1) >> 1 = 2, so 1.5 rounds up.
      const int64_t t = p.shift >= 16 ? x >> (p.shift - 16) : x * (int64_t{1} << (16 - p.shift));
      corr[k] = static_cast<uint32_t>((t + 1) >> 1);
    }
    for (uint32_t r = 0; r < p.rows; ++r) {
      const uint64_t unit = uint64_t{r} * p.groups + i;
      uint32_t* o = out + (uint64_t{i} * p.rows + r) * 128;
      // Each unit has two scale vectors, stored side by side in the input but placed at words 0
      // and 64 here, each followed by a bias vector.
      std::memcpy(o, sc + 2 * unit * 32, 128);
      std::memcpy(o + 64, sc + (2 * unit + 1) * 32, 128);
      uint32_t u[32];
      for (unsigned k = 0; k < 32; ++k) u[k] = (p.no_bias ? 0 : bi[unit * 32 + k]) - corr[k];
      // Even lanes go to the first bias vector and odd lanes to the second, each widened to two
      // words with a zero upper word. Lane 5 lands in o[100], and o[101] is 0.
      if (p.elem == 4) {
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

namespace {
using fused = trisk::op_of_class<"q::ConvLayer.bias_update_and_fused_shuffle", trisk::FusedBiasScaleOp>;
using fused_tcm = trisk::op_of_class<"q::ConvLayer.bias_update_and_fused_shuffle", trisk::FusedBiasScaleTcmOp>;
// Fails the build if a change to the operand types alters the registered signature.
static_assert(fused::signature.view() == "ConvLayer.bias_update_and_fused_shuffle@fi.xsb.fi.fs.t*3");
}  // namespace

ZP_REGISTER_OPS(fused_tcm, fused);

// Bias update from the sum of weights: one body per weight layout walk.
#include "ops/conv_prep/conv_opt_bias_update.h"

#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/memory_movers.h"
#include "ops/conv_prep/conv_opt_bias.h"
#include "ops/common/conv_opt_helpers.h"
#include "ops/conv_prep/conv_opt_scales.h"
#include "ops/common/op_util.h"

namespace {

// Subtracts from each bias the sum of its channel's weights times an offset, so that the
// correction is already in the bias words. The entry points differ only in where the offset comes
// from; they gather it with the mode and option bits into Params and hand over to body. There
// walk_of locates a weight group, group_sums adds it up, correction scales the sums, and the
// result is applied to each output row. An offset of 0 skips the weights altogether.
constexpr char kLogFile[] = "conv_opt";

using conv_opt_bias_update::Params;
using trisk::conv_opt::bytes_from_origin;
using trisk::conv_opt::origin;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
bool holds_words(Tensor const& t, uint64_t words) { return words == 0 || bytes_from_origin(t) >= 4 * words; }

// Selects between the two weight walks at compile time: the 32-by-32 shuffled tiles, or groups
// stored as one contiguous run.
template <class W>
constexpr bool shuffled = std::is_same_v<typename W::layout, Ldefs::shuffledWeights_8>;

// The factor put on each weight byte. Without bit 0x10 it is 1; with it, mode 0 gives 16, and
// other modes give 4 only when bit 0x8000 is set while 0x4000 and 0x10000 are clear. So 0x8010
// gives 4, but 0xC010 gives 1.
int8_t multiplier_of(Params const& p) {
  if ((p.option_bits & 0x10) == 0) return 1;
  if (p.weight_mode == 0) return 16;
  return (p.option_bits & 0x1C010) == 0x8010 ? 4 : 1;
}

// Where the 128-byte vectors of weight group wg lie: first vector, count of
// runs, vectors per run and the distance between runs.
struct Walk {
  uint64_t first, runs, per_run, stride;
  // One past the last vector read, or 0 without runs. The early answer also keeps runs - 1 from
  // wrapping.
  uint64_t end() const { return runs == 0 ? 0 : first + (runs - 1) * stride + per_run; }
};

// Counts in vectors of 128 bytes. With planes, the first two dimensions are taken as 1, but only
// for the shuffled layout.
template <class W>
Walk walk_of(W const& w, uint64_t wg, bool planes) {
  const auto d = trisk::ops_int::dims_of(w);
  const uint64_t H = planes && shuffled<W> ? 1 : d[0], Wd = planes && shuffled<W> ? 1 : d[1];
  const uint64_t D = d[2], Dw = d[3];
  if constexpr (shuffled<W>) {
    // A block is one 32-by-32 tile per spatial position, 8 vectors each. The tiles of one output
    // group are separated by those of the other groups, hence the stride. For 1 x 1 x 64 x 96,
    // group 1 reads vectors 8 to 15 and 32 to 39, and end() is 40.
    const uint64_t block = 8 * H * Wd;
    return {wg * block, ceil_div(D, 32), block, ceil_div(Dw, 32) * block};
  } else {
    // Four input channels share a vector and a group is contiguous, so a single run is enough.
    const uint64_t n = H * Wd * (D / 4);
    return {wg * n, 1, n, 0};
  }
}

// The 32 lane sums of one weight group: bytes 4j..4j+3 of every vector, each
// times m, wrapping in 32 bits.
void group_sums(int8_t const* base, Walk const& wk, int8_t m, int32_t* s) {
  for (unsigned j = 0; j < 32; ++j) s[j] = 0;
  for (uint64_t r = 0; r < wk.runs; ++r) {
    int8_t const* v = base + (wk.first + r * wk.stride) * 128;
    for (uint64_t k = 0; k < wk.per_run; ++k, v += 128)
      for (unsigned j = 0; j < 32; ++j) {
        // Four products fit easily, at most 4 x 128 x 16 in magnitude. The running sum may not, so
        // it is added as unsigned, where wrapping is defined.
        int32_t acc = 0;
        for (unsigned b = 0; b < 4; ++b) acc += int32_t{v[4 * j + b]} * m;
        s[j] = static_cast<int32_t>(static_cast<uint32_t>(s[j]) + static_cast<uint32_t>(acc));
      }
  }
}

// Writes R rows of K words. Storage is checked before anything is written, and sums and
// corrections are computed once per group of 32 and reused for each row.
template <class Out, class W, class Bias>
GraphStatus body(Out& out, W const& weights, Bias const& bias, Params const& p) {
  const auto od = trisk::ops_int::dims_of(out);
  const uint64_t R = od[2], K = od[3];
  const uint64_t b3 = trisk::ops_int::dims_of(bias)[3];
  // Bit 0x80 means there is no bias: the base is 0 and the bias storage is neither checked nor
  // read.
  const bool no_bias = (p.option_bits & 0x80) != 0;
  auto* dst = reinterpret_cast<int32_t*>(origin(out));
  // With nothing to correct, the output is the bias itself or zeros. This path does not look at
  // the weights, so too little weight storage is not reported here.
  if (p.offset == 0) {
    if (!holds_words(out, R * K) || (!no_bias && !holds_words(bias, R * K))) {
      OPLOG_ERROR("bias update of %llu rows of %llu channels: output or bias holds too few words",
                  static_cast<unsigned long long>(R), static_cast<unsigned long long>(K));
      return GraphStatus(255);
    }
    if (R * K == 0) return GraphStatus(0);
    if (no_bias) {
      vmemset_32_2d_asm(dst, 0, static_cast<int32_t>(4 * R * K), 1, 0);
    } else {
      std::memcpy(dst, origin(bias), 4 * R * K);
    }
    return GraphStatus(0);
  }
  // Must precede G - 1 and R - 1 below, which would wrap on an empty output.
  if (K == 0 || R == 0) return GraphStatus(0);
  const uint64_t G = ceil_div(K, 32);
  const bool planes = p.weight_mode == 2;
  const uint64_t Dw = trisk::ops_int::dims_of(weights)[3];
  // The weight groups read: G, or in mode 2 up to 2G (the odd one of a pair
  // only where the weights have its channels).
  uint64_t last_group = G - 1;
  // In mode 2 output group g draws on weight groups 2g and 2g + 1. With G = 2, 96 weight channels
  // end at group 2, while 100 channels also need group 3.
  if (planes) last_group = Dw > 64 * (G - 1) + 32 ? 2 * G - 1 : 2 * G - 2;
  // The end of a walk grows with its group number, so checking the last group covers the earlier
  // ones.
  const uint64_t need = walk_of(weights, last_group, planes).end() * 128;
  // The output is packed, while bias rows lie b3 words apart and the last one needs only K words.
  if (bytes_from_origin(weights) < need || !holds_words(out, (R - 1) * K + K) ||
      (!no_bias && !holds_words(bias, (R - 1) * b3 + K))) {
    OPLOG_ERROR("bias update of %llu rows of %llu channels: weights hold %llu of %llu bytes, or output or bias "
                "too few words",
                static_cast<unsigned long long>(R), static_cast<unsigned long long>(K),
                static_cast<unsigned long long>(bytes_from_origin(weights)), static_cast<unsigned long long>(need));
    return GraphStatus(255);
  }
  const int8_t m = multiplier_of(p);
  auto const* w = reinterpret_cast<int8_t const*>(origin(weights));
  auto const* b = reinterpret_cast<int32_t const*>(no_bias ? nullptr : origin(bias));
  for (uint64_t g = 0; g < G; ++g) {
    int32_t S[32];
    if (!planes) {
      group_sums(w, walk_of(weights, g, false), m, S);
    } else {
      // hi starts as zeros, so channels of an absent odd group count as 0 in the pairs below.
      int32_t lo[32], hi[32] = {};
      group_sums(w, walk_of(weights, 2 * g, true), m, lo);
      if (Dw > 64 * g + 32) group_sums(w, walk_of(weights, 2 * g + 1, true), m, hi);
      for (unsigned j = 0; j < 32; ++j) {
        // Lane j joins weight channels 2j and 2j + 1 of the 64: lane 3 takes lo[6] and lo[7], lane
        // 20 takes hi[8] and hi[9].
        auto channel = [&](unsigned c) { return c < 32 ? lo[c] : hi[c - 32]; };
        S[j] = conv_opt_bias_update::plane_sum(channel(2 * j), channel(2 * j + 1));
      }
    }
    int32_t corr[32];
    for (unsigned j = 0; j < 32; ++j)
      corr[j] = conv_opt_bias_update::correction(S[j], p.offset, p.weight_mode, p.option_bits);
    // The last group may be partial: K = 40 leaves 8 lanes for g = 1. No words beyond K are
    // written, so the output needs no rounding up to 32.
    const uint64_t lanes = K - 32 * g < 32 ? K - 32 * g : 32;
    for (uint64_t r = 0; r < R; ++r)
      for (uint64_t j = 0; j < lanes; ++j) {
        // Unsigned arithmetic makes the subtraction wrap in 32 bits instead of overflowing a
        // signed value.
        const uint32_t base = no_bias ? 0 : static_cast<uint32_t>(b[r * b3 + 32 * g + j]);
        dst[r * K + 32 * g + j] = static_cast<int32_t>(base - static_cast<uint32_t>(corr[j]));
      }
  }
  return GraphStatus(0);
}

// Fills all three fields, or returns false with p untouched when the options operand has no value.
// Callers must stop on false, since body would read unset fields.
bool read_params(Tensor const& options, TensorSclrDT<DType::Int32> const& mode, int32_t offset, Params* p) {
  if (!trisk::ops_int::holds_depth(options, 1)) return false;
  p->offset = offset;
  p->weight_mode = mode.value();
  p->option_bits = conv_opt_scales::option_word(trisk::conv_opt::scalar_at(options, 0));
  return true;
}

// Accepts the offset as a scalar or as the first word of a tensor. Both forms pass through
// shift_of, so equal operands give equal offsets; only the tensor form can fail.
template <class Off>
bool offset_of(Off const& o, int32_t* v) {
  if constexpr (std::is_same_v<Off, TensorSclrDT<DType::Int32>>) {
    *v = conv_opt_bias::shift_of(o.value());
    return true;
  } else {
    if (!holds_words(o, 1)) return false;
    int32_t raw;
    std::memcpy(&raw, origin(o), 4);
    *v = conv_opt_bias::shift_of(raw);  // the same float round trip
    return true;
  }
}

GraphStatus no_operand() {
  OPLOG_ERROR("bias update: an offset or option operand holds no value");
  return GraphStatus(255);
}

}  // namespace

namespace conv_opt_bias_update {

// Mode 0 and below keep the low 32 bits of the product. The other modes divide by 2^(s + 1), with
// halves rounded up: the shift by s leaves one extra bit, which the added 1 and the last shift
// round away.
int32_t correction(int32_t sum, int32_t offset, int32_t weight_mode, uint32_t option_bits) {
  // Only the low 16 bits of the offset count, as an unsigned number, so -1 acts as 65535. The
  // product stays below 2^47 in magnitude and cannot overflow.
  const int64_t P = int64_t{sum} * int64_t{offset & 0xFFFF};
  if (weight_mode <= 0) return static_cast<int32_t>(static_cast<uint32_t>(P));
  // Bit 0x20 matters in mode 1 only. There a sum of 102400 and an offset of 128 give 13107200,
  // which shifted by 19 is 25, and (25 + 1) >> 1 = 13, the rounded 12.5.
  const int s = weight_mode == 2 ? 31 : (weight_mode == 1 && (option_bits & 0x20) != 0) ? 19 : 23;
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(P >> s));
  return static_cast<int32_t>(static_cast<uint32_t>(t) + 1u) >> 1;
}

}  // namespace conv_opt_bias_update

// The offset is read first, and body runs only once both operand reads have succeeded, so a
// missing value leaves the output unwritten.
template <class Out, class W, class Off>
GraphStatus sumweight_bias_update(Out& out, W const& weights, Off const& offset,
                                  TensorSclrDT<DType::Int32> const& weight_mode, Tensor const& options,
                                  QuantInt32Tensor const& bias) {
  int32_t o;
  Params p;
  if (!offset_of(offset, &o) || !read_params(options, weight_mode, o, &p)) return no_operand();
  return body(out, weights, bias, p);
}

// Same steps as sumweight_bias_update, but with the bias type left open; the registrations below
// use it for outputs of the TCM type.
template <class Out, class W, class Bias, class Off>
GraphStatus sumweight_bias_update_new(Out& out, W const& weights, Off const& offset,
                                      TensorSclrDT<DType::Int32> const& weight_mode, Tensor const& options,
                                      Bias const& bias) {
  int32_t o;
  Params p;
  if (!offset_of(offset, &o) || !read_params(options, weight_mode, o, &p)) return no_operand();
  return body(out, weights, bias, p);
}

// The offset travels as dimension 3 of a shape operand. It needs no storage check and does not
// take the float round trip of offset_of.
template <class Out, class W>
GraphStatus sumweight_bias_update_shape(Out& out, W const& weights, TensorShape<4> const& offset,
                                        TensorSclrDT<DType::Int32> const& weight_mode, Tensor const& options,
                                        QuantInt32Tensor const& bias) {
  Params p;
  if (!read_params(options, weight_mode, static_cast<int32_t>(offset.dim(3)), &p)) return no_operand();
  return body(out, weights, bias, p);
}

// Ignores the offset operand and uses the output's interface offset, unrounded, so a change to the
// output's quantization is picked up on the next run.
template <class Out, class W, class Bias, class Off>
GraphStatus sumweight_bias_update_updateable(Out& out, W const& weights, Off const&,
                                             TensorSclrDT<DType::Int32> const& weight_mode, Tensor const& options,
                                             Bias const& bias) {
  Params p;
  if (!read_params(options, weight_mode, out.interface_offset(), &p)) return no_operand();
  return body(out, weights, bias, p);
}

// Emits this one combination for callers that link against the header's declaration; the other
// variants are instantiated through the op aliases below.
template GraphStatus sumweight_bias_update<QuantInt32Tensor, PkSWeightsTensor, TensorSclrDT<DType::Int32>>(
    QuantInt32Tensor&, PkSWeightsTensor const&, TensorSclrDT<DType::Int32> const&, TensorSclrDT<DType::Int32> const&,
    Tensor const&, QuantInt32Tensor const&);

namespace {

using Ni = TensorSclrDT<DType::Int32>;
using Fs = QuantInt32Tensor;
using FsT = QuantInt32Tensor_TCM;

template <class W, class Off>
using plain = trisk::op<"q::ConvLayer.opt.bias_weight_update", &sumweight_bias_update<Fs, W, Off>>;
// Shares its op name with plain; the TCM output type is what tells the two signatures apart.
template <class W, class Off>
using fresh = trisk::op<"q::ConvLayer.opt.bias_weight_update", &sumweight_bias_update_new<FsT, W, Fs, Off>>;
template <class W>
using shaped = trisk::op<"q::ConvLayer.opt.bias_weight_update_shape", &sumweight_bias_update_shape<Fs, W>>;
template <class W, class Off>
using updateable =
    trisk::op<"q::ConvLayer.opt.bias_weight_update_updateable", &sumweight_bias_update_updateable<Fs, W, Fs, Off>>;

// Fixes the derived signature, so a changed operand type or order fails at build time.
static_assert(plain<SWeightsTensor, Ni>::signature.view() == "ConvLayer.opt.bias_weight_update@fs.xwb.ni*2.t.fs");

}  // namespace

// The variants cover different sets of weight types: plain has no entry for shuffled weights in
// TCM, which fresh and updateable do take, and shaped takes none of the TCM weight types.
ZP_REGISTER_OPS(plain<SWeightsTensor, Ni>, plain<SWeightsTensor_TCM, Ni>, plain<PkSWeightsTensor, Ni>,
                plain<PkSWeightsTensor_TCM, Ni>, plain<ShflSWeightsTensor, Ni>, plain<SWeightsTensor, Int32Tensor>,
                plain<SWeightsTensor_TCM, Int32Tensor>, plain<PkSWeightsTensor, Int32Tensor>,
                plain<PkSWeightsTensor_TCM, Int32Tensor>, plain<ShflSWeightsTensor, Int32Tensor>,
                fresh<PkSWeightsTensor_TCM, Ni>, fresh<ShflSWeightsTensor_TCM, Ni>,
                fresh<PkSWeightsTensor_TCM, Int32Tensor>, fresh<ShflSWeightsTensor_TCM, Int32Tensor>,
                shaped<ShflSWeightsTensor>, shaped<PkSWeightsTensor>, shaped<SWeightsTensor>,
                updateable<SWeightsTensor, Ni>, updateable<SWeightsTensor_TCM, Ni>, updateable<PkSWeightsTensor, Ni>,
                updateable<PkSWeightsTensor_TCM, Ni>, updateable<ShflSWeightsTensor, Ni>,
                updateable<ShflSWeightsTensor_TCM, Ni>, updateable<SWeightsTensor, Int32Tensor>,
                updateable<SWeightsTensor_TCM, Int32Tensor>, updateable<PkSWeightsTensor, Int32Tensor>,
                updateable<PkSWeightsTensor_TCM, Int32Tensor>, updateable<ShflSWeightsTensor, Int32Tensor>,
                updateable<ShflSWeightsTensor_TCM, Int32Tensor>);

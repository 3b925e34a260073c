// The per-expert 1x1 convolution in its scalar form: the covered token
// positions of a gathered tensor, element by element in single precision,
// with 8-bit or 4-bit weights in groups of 32 output channels.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/requant_code.h"
#include "ops/moe/moe_conv1x1_tolm.h"
#include "ops/moe/moe_token_map.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace {

// Runs a 1x1 convolution over the token positions that a gather count covers, in scalar loops or
// through a matrix-unit kernel. A zero count returns success before the output is touched. The ops
// that compute check the sizes derived from the count and the shapes against the storage, and
// return 255 on a shortfall before writing anything. The scalar ops share one template that fills
// the output with its zero code and then overwrites the covered part; the 4-bit matrix-unit op
// describes its region in records for a kernel that can be swapped.
constexpr char kLogFile[] = "moe_conv1x1.cpp";

// The bytes of a flat tensor of 1-byte elements, or null.
uint8_t const* flat_bytes(Tensor const& t) {
  const uint32_t code = t.get_tensor_format_code();
  // Null here is not reported on the spot; conv1x1_scalar turns it into its 255 error.
  if ((code & 0xF0000000u) != trisk::kTensorKindConcrete) return nullptr;
  if (((code >> 18) & 0x3FFu) != 0 || ((code >> 6) & 3u) != 0) return nullptr;
  return static_cast<uint8_t const*>(const_cast<Tensor&>(t).raw_data());
}

// The batch index is fixed at 0, here and in put_code, so the scalar form reads and writes the
// first batch only.
uint16_t code_at(Tensor const& t, unsigned h, unsigned w, unsigned d) {
  trisk::InterfaceRef r;
  return *static_cast<uint16_t const*>(trisk::ops_int::element_at(t, 0, h, w, d, &r));
}
void put_code(Tensor& t, unsigned h, unsigned w, unsigned d, uint16_t v) {
  trisk::InterfaceRef r;
  *static_cast<uint16_t*>(trisk::ops_int::element_at(t, 0, h, w, d, &r)) = v;
}

template <class T, bool Four>
GraphStatus conv1x1_scalar(T& out, T const& in, Tensor const& weights, Tensor const& bias, Tensor const& gc_t) {
  using namespace trisk::moe;
  char const* tag = Four ? "MoeConv1x1_scalar_4bit" : "MoeConv1x1_scalar";
  const int32_t gc = scalar_int(gc_t);
  // A negative count leaves here too, with success and without the zero fill further down, so the
  // output keeps its old contents.
  if (gc <= 0) {
    if (zeltodsp_log_level() > 10)
      zeltodsp_log(11,
                   Four ? "%s:583:MoeConv1x1_scalar_4bit: gather_count=0, early exit\n"
                        : "%s:305:MoeConv1x1_scalar: gather_count=0, early exit\n",
                   kLogFile);
    return 0;
  }
  const trisk::ops_int::dims4 ei = trisk::ops_int::dims_of(in), eo = trisk::ops_int::dims_of(out);
  const unsigned wr = weights.rank();
  const uint32_t wd = wr >= 3 ? weights.dim(2) : 1, filt_n = wr >= 4 ? weights.dim(3) : 1;
  // A 4-bit weight byte holds two input channels, so a stored depth of 64 serves 128 of them.
  const uint64_t filt_din = Four ? 2ull * wd : wd;
  const uint32_t Cin = ei[3], K = eo[3];
  // Surplus input channels or filters are ignored. Output channels from Ku up to K get no sum and
  // keep the zero code.
  const uint32_t Cu = static_cast<uint32_t>(std::min<uint64_t>(Cin, filt_din)), Ku = std::min(filt_n, K);
  // The covered positions: eight tokens a column along the width, one a row
  // along the height.
  const uint32_t rows = ei[2] > 1 ? eo[1] : std::min<uint32_t>(eo[1], static_cast<uint32_t>(gc));
  // With a width above 1, a count of 20 gives (20 + 7) / 8 = 3 columns over all output rows, so
  // with 8 rows the last 4 of the 24 positions lie past the count and are computed as well.
  const uint32_t cols = ei[2] > 1 ? std::min<uint32_t>(eo[2], (static_cast<uint32_t>(gc) + 7) / 8) : eo[2];
  // The weight groups and the bias words the covered channels read.
  const uint64_t group_bytes = 128ull * ((uint64_t{wd} + 3) / 4);
  // A stored depth of 64 makes a group 128 * 16 = 2048 bytes, and 40 filters need two whole
  // groups, 4096 bytes: a partly used group still has to be present in full.
  const uint64_t wneed = group_bytes * ((uint64_t{filt_n} + 31) / 32);
  uint8_t const* wb = flat_bytes(weights);
  int32_t const* bw = flat_words(bias);
  // Rows and columns come partly from the output shape, so they are compared with the input's
  // here; the loops below index both tensors without further checks.
  if (wb == nullptr || uint64_t{weights.total_storage_bytes()} < wneed || bw == nullptr || words_held(bias) < Ku ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out) ||
      (rows != 0 && cols != 0 && (rows > ei[1] || cols > ei[2]))) {
    zeltodsp_log(0,
                 "%s:0::ERROR:%s: weights (%zu of %zu bytes), bias (%zu of %zu words) or input %ux%u short of "
                 "the %ux%u positions\n",
                 kLogFile, tag, size_t{weights.total_storage_bytes()}, size_t(wneed), size_t(words_held(bias)),
                 size_t{Ku}, ei[1], ei[2], rows, cols);
    return 255;
  }
  const int32_t oz = out.interface_offset();
  const uint16_t zero_code = sarn::saturate<uint16_t>(oz);
  // Covers every position and channel, because the loops below write only rows x cols x Ku of
  // them.
  for (uint32_t h = 0; h < eo[1]; ++h)
    for (uint32_t w = 0; w < eo[2]; ++w)
      for (uint32_t k = 0; k < K; ++k) put_code(out, h, w, k, zero_code);
  const float s = in.interface_scale();
  const float z = static_cast<float>(in.interface_offset());
  const int32_t zi = in.interface_offset();
  const float inv_out = out.interface_scale_recip();
  const float out_off = static_cast<float>(oz);
  auto weight = [&](uint32_t c, uint32_t k) -> float {
    if (!Four) {
      // Four consecutive input channels of one output channel sit together, 32 output channels to
      // a 128-byte chunk. With wd = 64, c = 6 and k = 33 the index is 128 * (16 + 1) + 4 * 1 + 2 =
      // 2182.
      const uint64_t i = 128ull * (uint64_t{k >> 5} * ((wd + 3) / 4) + (c >> 2)) + 4 * (k & 31) + (c & 3);
      return static_cast<float>(static_cast<int8_t>(wb[i]));
    }
    // A chunk spans eight input channels here: c = 9 and c = 13 with k = 0 both land on byte 128 +
    // 1 = 129, the first in the low nibble, the second in the high one.
    const uint64_t i = 128ull * (uint64_t{k >> 5} * ((wd + 3) / 4) + (c >> 3)) + 4 * (k & 31) + (c & 3);
    const uint32_t nib = (c & 4) == 0 ? wb[i] & 0xF : wb[i] >> 4;
    // Sign-extends the nibble: 7 stays 7, 8 becomes -8 and 15 becomes -1.
    return static_cast<float>(static_cast<int32_t>(nib) - (nib >= 8 ? 16 : 0));
  };
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t w = 0; w < cols; ++w)
      for (uint32_t k = 0; k < Ku; ++k) {
        float acc = 0.0f;
        for (uint32_t c = 0; c < Cu; ++c) {
          const float x = static_cast<float>(static_cast<int32_t>(code_at(in, r, w, c)) - zi);
          // Dequantized twice, as the reference form has it.
          acc = std::fmaf(s * (s * x - z), weight(c, k), acc);
        }
        // Only the low half of the bias word counts, read as signed: 0x0001FFFF gives -1.
        const float b = static_cast<float>(static_cast<int16_t>(bw[k] & 0xFFFF));
        // The sum is rounded to a whole number and limited to 0..65535 before the output scale
        // applies, so a sum of -3.2 is quantized as 0 and one of 2.5 as 3.
        const float v = std::clamp(std::roundf(acc + b), 0.0f, 65535.0f);
        // A NaN (from a non-finite step) stores 0 instead of converting a NaN.
        put_code(out, r, w, k, trisk::ops_int::quantize_code<uint16_t>(v, inv_out, out_off));
      }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11,
                 Four ? "%s:675:MoeConv1x1_scalar_4bit: gather_count_raw=%d gather_count_eff=%d eff_h=%d eff_w=%d "
                        "filt_din_half=%zu filt_n=%zu\n"
                      : "%s:377:MoeConv1x1_scalar: gather_count_raw=%d gather_count_eff=%d eff_h=%d eff_w=%d "
                        "filt_din=%zu filt_n=%zu\n",
                 kLogFile, gc, gc, static_cast<int>(rows), static_cast<int>(cols), size_t{wd}, size_t{filt_n});
  return 0;
}

}  // namespace

// Input and output share the type T, so each generated op reads and writes the same layout.
#define ZP_MOE_CONV(NAME, T, FOUR)                                                                          \
  GraphStatus NAME(T& out, T const& in, Tensor const& weights, Tensor const& bias, Tensor const& count) { \
    return conv1x1_scalar<T, FOUR>(out, in, weights, bias, count);                                      \
  }
ZP_MOE_CONV(moe_conv1x1_scalar_crouton_qu16, QUint16CroutonTensor, false)
ZP_MOE_CONV(moe_conv1x1_scalar_crouton_qu16_tcm, QUint16CroutonTensor_TCM, false)
ZP_MOE_CONV(moe_conv1x1_scalar_qu16, QuantUint16Tensor, false)
ZP_MOE_CONV(moe_conv1x1_scalar_qu16_tcm, QuantUint16Tensor_TCM, false)
ZP_MOE_CONV(moe_conv1x1_scalar_crouton_qu16_4bit, QUint16CroutonTensor, true)
ZP_MOE_CONV(moe_conv1x1_scalar_crouton_qu16_4bit_tcm, QUint16CroutonTensor_TCM, true)
#undef ZP_MOE_CONV

// The 8-bit matrix-unit form: its 1x1 kernel computes nothing in this build,
// so any count but 0 fails instead of leaving the output unwritten as if done.
GraphStatus moe_conv1x1_qu16_v73(QUint16CroutonTensor_TCM& out, QUint16CroutonTensor_TCM const& in,
                                 PkSWeightsTensor_TCM const& weights, Int32Tensor_TCM const& bias,
                                 Tensor const& count) {
  (void)out, (void)in, (void)weights, (void)bias;
  const int32_t gc = trisk::moe::scalar_int(count);
  // Only an exact 0 succeeds; a negative count fails here, whereas the scalar form accepts it as
  // nothing to do.
  if (gc == 0) {
    if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:222:MoeConv1x1: gather_count=0, early exit\n", kLogFile);
    return 0;
  }
  zeltodsp_log(0, "%s:0::ERROR:MoeConv1x1: the 8-bit v73 1x1 kernel computes nothing in this build (gather_count=%d)\n",
               kLogFile, gc);
  return 255;
}

namespace trisk::moe {
namespace {
// Null selects the library kernel. The pointer has no lock, so an exchange must not overlap a
// running op.
TolmConv1x1Kernel g_kernel = nullptr;
}  // namespace
// Returns the previous kernel so that the caller can put it back; passing null restores the
// library kernel.
TolmConv1x1Kernel exchange_moe_conv1x1_kernel(TolmConv1x1Kernel k) {
  const TolmConv1x1Kernel was = g_kernel;
  g_kernel = k;
  return was;
}
}  // namespace trisk::moe

namespace {

// The kernel's three conversion words: one pass, the low and the high part.
constexpr uint32_t kConvWords[3] = {1, 1025, 524};

}  // namespace

// The 4-bit matrix-unit form: 256 output channels per kernel call over the
// first row of blocks and the columns of blocks holding tokens. The kernel
// has no walk for a region starting inside its first block, so padded
// tensors, and weights or bias shorter than the calls read, are refused.
GraphStatus moe_conv1x1_qu16_v73_4bit(QUint16CroutonTensor_TCM& out, QUint16CroutonTensor_TCM const& in,
                                      ShflSWeightsTensor_TCM const& weights, Int32Tensor_TCM const& bias,
                                      Tensor const& count) {
  using Grid = trisk::ops_int::CroutonGrid<QUint16CroutonTensor_TCM>;
  // A negative count becomes a very large unsigned one, so it does not exit early; the width below
  // is then limited by the input's.
  const uint32_t gc = static_cast<uint32_t>(trisk::moe::scalar_int(count));
  if (gc == 0) {
    if (zeltodsp_log_level() > 10)
      zeltodsp_log(11, "%s:490:MoeConv1x1_4bit: gather_count=0, early exit\n", kLogFile);
    return 0;
  }
  const unsigned wr = weights.rank();
  const uint32_t fdh = wr >= 3 ? weights.dim(2) : 1, filt_n = wr >= 4 ? weights.dim(3) : 1;
  const Grid gi(in), go(out);
  const trisk::ops_int::dims4 ei = trisk::ops_int::dims_of(in), eo = trisk::ops_int::dims_of(out);
  // The column offset is the width pad's (a depth pad does not move columns).
  const uint32_t hq = gi.pad[1] % 8, wq = gi.pad[2] % 4;
  // Filters are handled in whole groups of 32, so 40 filters give Kp = 64, and weights and bias
  // must be stored for the padded channels too.
  const uint64_t Kp = (uint64_t{filt_n} + 31) / 32 * 32;
  // A block of 8 rows by 4 columns holds 32 tokens. A count of 50 needs two blocks, hence 8
  // columns, unless the input is narrower.
  const uint64_t width = std::min<uint64_t>(ei[2], 4 * ((uint64_t{gc} + 31) / 32));
  const uint32_t din = gi.depth_blocks, dout = go.depth_blocks;
  // Bytes for 32 output channels at two input channels a byte, rounded up to 128. A stored depth
  // of 256 gives 8192, which matches 512 * din for 16 input chunks.
  const uint64_t group = (32ull * fdh + 127) / 128 * 128;
  // The kernel reads 512 bytes per input chunk and 32 output channels; the
  // groups line up with the calls' runs only when they are that long.
  const uint64_t wneed = Kp / 32 * group, bneed = 16 * Kp;
  // Any padding is refused, not just a remainder within a block. Past the check hq and wq are
  // therefore 0, and the terms built from them below add nothing.
  const bool padded = hq != 0 || wq != 0 || gi.pad[1] || gi.pad[2] || gi.pad[3] || go.pad[1] || go.pad[2] || go.pad[3];
  // The output needs a depth block for each 32 padded channels, since the loop steps its table by
  // that many entries. Both tensors need 8 rows because the records pass a height of 8 whatever
  // the count is.
  if (padded || group != 512ull * din || uint64_t{weights.total_storage_bytes()} < wneed ||
      uint64_t{bias.total_storage_bytes()} < bneed || uint64_t{dout} * 32 < Kp || gi.max_dims[1] < 8 ||
      go.max_dims[1] < 8 || ei[2] == 0 || eo[2] == 0 || din == 0) {
    zeltodsp_log(0,
                 "%s:0::ERROR:MoeConv1x1_4bit: input %ux%ux%u (pads %u,%u,%u), output depth blocks %u, weights "
                 "%zu of %zu bytes (%zu per group for %u input chunks), bias %zu of %zu bytes: not what the kernel "
                 "reads\n",
                 kLogFile, ei[1], ei[2], ei[3], gi.pad[1], gi.pad[2], gi.pad[3], dout,
                 size_t{weights.total_storage_bytes()}, size_t(wneed), size_t(group), din,
                 size_t{bias.total_storage_bytes()}, size_t(bneed));
    return 255;
  }
  const uint32_t in_entries = gi.per_batch, out_entries = go.per_batch;
  CroutonBatchDesc ind{trisk::ops_int::table_addr(gi.table), din, gi.row_blocks, static_cast<uint32_t>(wq + width),
                       hq + 8, static_cast<uint32_t>((uint64_t{ei[3]} + 31) / 32 * 32)};
  tolm_params params;
  // Clears the whole struct first, so a field the setter leaves alone reads as zero.
  std::memset(&params, 0, sizeof params);
  const uint32_t flags = 0x80u | (eo[3] > 32 ? 0x20u : 0u) | (hq != 0 ? 8u : 0u) | (wq != 0 ? 4u : 0u);
  set_tolm_params_convw4b1x1(&params, 1803, fdh, 0, (4 - wq) % 4, (8 - hq) % 8, flags);
  // Read once per op call, so all channel runs of one call use the same kernel.
  const trisk::moe::TolmConv1x1Kernel kernel = trisk::moe::g_kernel;
  auto const* wb = static_cast<uint8_t const*>(const_cast<ShflSWeightsTensor_TCM&>(weights).raw_data());
  auto const* bb = static_cast<uint8_t const*>(const_cast<Int32Tensor_TCM&>(bias).raw_data());
  // With Kp = 320 there are two calls: 256 channels at c0 = 0, then 64 at c0 = 256. The second
  // starts 8 table entries, 8 weight groups and 4096 bias bytes further on.
  for (uint64_t c0 = 0; c0 < Kp; c0 += 256) {
    trisk::moe::MoeOutRecord o{{trisk::ops_int::table_addr(go.table + c0 / 32), dout, go.row_blocks,
                                static_cast<uint32_t>(std::min<uint64_t>(eo[2], width)), 8,
                                static_cast<uint32_t>(std::min<uint64_t>(Kp - c0, 256))},
                               in_entries, out_entries};
    trisk::ops_int::prefetch_entries(gi.table, in_entries);
    // The entries already passed are subtracted, so the prefetch ends with the batch's table
    // instead of running beyond it.
    trisk::ops_int::prefetch_entries(go.table + c0 / 32, out_entries - static_cast<uint32_t>(c0 / 32));
    void const* wc = wb + c0 / 32 * group;
    // Bias takes 16 bytes per output channel, the same rate that bneed checks.
    void const* bc = bb + 16 * c0;
    if (kernel != nullptr) kernel(&o.desc, &ind, wc, bc, &params, kConvWords);
    else tolm_v73_convhnh1x1_stride1(&o.desc, &ind, wc, bc, &params, kConvWords);
  }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11,
                 "%s:544:MoeConv1x1_4bit: gather_count_raw=%lu gather_count_eff=%lu filt_din_half=%zu filt_n=%zu "
                 "d_out_padded=%zu\n",
                 kLogFile, static_cast<unsigned long>(gc), static_cast<unsigned long>(gc), size_t{fdh},
                 size_t{filt_n}, size_t(Kp));
  return 0;
}

// Two names appear twice, once for crouton and once for flat tensors, so the argument types tell
// those ops apart. The 4-bit scalar form is registered for crouton tensors only.
ZP_REGISTER_OPS(trisk::op<"q::MoeConv1x1.qu16.v73.tcm", &moe_conv1x1_qu16_v73>,
                trisk::op<"q::MoeConv1x1.qu16.v73.4bit.tcm", &moe_conv1x1_qu16_v73_4bit>,
                trisk::op<"q::MoeConv1x1.qu16", &moe_conv1x1_scalar_crouton_qu16>,
                trisk::op<"q::zMoeConv1x1.qu16.tcm", &moe_conv1x1_scalar_crouton_qu16_tcm>,
                trisk::op<"q::MoeConv1x1.qu16", &moe_conv1x1_scalar_qu16>,
                trisk::op<"q::zMoeConv1x1.qu16.tcm", &moe_conv1x1_scalar_qu16_tcm>,
                trisk::op<"q::MoeConv1x1.qu16.4bit", &moe_conv1x1_scalar_crouton_qu16_4bit>,
                trisk::op<"q::zMoeConv1x1.qu16.4bit.tcm", &moe_conv1x1_scalar_crouton_qu16_4bit_tcm>);

// The float16 dilated convolution: its weight packing, the record with the
// tap table, compile, the per-batch kernel calls and the single-precision
// loop for very wide filters. Weight block
// ((co_blk * in_blocks + ci_blk) * fh + fy) * fw + x' holds filter row fy,
// source column fw - 1 - x', with weight (ci, co) (both mod 32) at halfword
// (ci / 2) * 64 + 2 * co + ci % 2; channels past din and dout are zero.
#include "ops/conv/fp16_dilated_conv.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/tolm_kernels.h"
#include "kernels/include/tolm_params.h"
#include "ops/common/op_util.h"
#include "ops/conv/conv_layer_opt.h"
#include "ops/conv/dilated_conv_layer.h"
#include "ops/conv/tolm_conv_operands.h"

namespace {

constexpr char kLogFile[] = "fp16_dilated_conv";
constexpr GraphStatus kRefused = 2;

uint64_t blocks_of(uint32_t n) { return (uint64_t{n} + 31) / 32; }

}  // namespace

// The output must hold every block the packer writes (status 2 and nothing
// written otherwise).
template <class WT, class PT>
GraphStatus dilated_weights_prepare_chunks(WT& out, PT const& in, Tensor const&) {
  const auto d = trisk::ops_int::dims_of(in);
  const uint32_t fh = d[0], fw = d[1], din = d[2], dout = d[3];
  if (fh == 0) return 0;
  const uint64_t nci = blocks_of(din), nco = blocks_of(dout);
  const uint64_t bytes = nco * nci * fh * fw * 2048;
  if (!trisk::ops_int::storage_covers_dims(in) || bytes > out.total_storage_bytes()) {
    OPLOG_ERROR("pack_fp16_dilated_weights: %ux%ux%ux%u weights need %llu bytes, the output holds %u", fh, fw, din,
                dout, static_cast<unsigned long long>(bytes), unsigned(out.total_storage_bytes()));
    return kRefused;
  }
  auto const* src = static_cast<uint16_t const*>(const_cast<PT&>(in).raw_data());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  for (uint32_t fy = 0; fy < fh; ++fy)
    for (uint64_t cb = 0; cb < nci; ++cb)
      for (uint64_t ob = 0; ob < nco; ++ob)
        for (uint32_t xp = 0; xp < fw; ++xp) {
          const uint32_t fx = fw - 1 - xp;
          uint16_t blk[1024] = {};
          const uint32_t ci_n = din - uint32_t(32 * cb) < 32 ? din - uint32_t(32 * cb) : 32;
          const uint32_t co_n = dout - uint32_t(32 * ob) < 32 ? dout - uint32_t(32 * ob) : 32;
          for (uint32_t ci = 0; ci < ci_n; ++ci) {
            // One source row of up to 32 output channels, into every other halfword.
            uint16_t const* row = src + ((uint64_t{fy} * fw + fx) * din + 32 * cb + ci) * dout + 32 * ob;
            uint16_t* lane = blk + (ci / 2) * 64 + ci % 2;
            for (uint32_t co = 0; co < co_n; ++co) lane[2 * co] = row[co];
          }
          const uint64_t at = (((ob * nci + cb) * fh + fy) * fw + xp) * 2048;
          std::memcpy(dst + at, blk, sizeof blk);
        }
  return 0;
}

namespace {
using WE = WeightsF16Tensor;
using WB = WeightsB16Tensor;
using FE = PlainFloat16Tensor;
using FB = PlainBFloat16Tensor;
}  // namespace

template GraphStatus dilated_weights_prepare_chunks<WE, FE>(WE&, FE const&, Tensor const&);
template GraphStatus dilated_weights_prepare_chunks<WB, FB>(WB&, FB const&, Tensor const&);


// ---- the convolution ----

namespace {

using tolm_conv::addr_of;
using tolm_conv::ptr_of;
using trisk::dil_conv_params;

constexpr uint32_t kLayout = 1807;
thread_local char const* t_path = nullptr;

uint64_t up32(uint64_t n) { return (n + 31) / 32 * 32; }

// A real value at (0, 0, 0, k) as an unsigned word: a NaN (and anything from
// 2^32 on) is all ones, a negative value 0; false when the tensor holds none.
bool real_word(Tensor const& t, unsigned k, uint32_t* v) {
  if (!trisk::ops_int::holds_depth(t, k + 1)) return false;
  trisk::InterfaceRef ref{};
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, k, &ref);
  const float x = ref.read_float(p);
  if (std::isnan(x) || x >= 4294967296.0f) *v = 0xFFFFFFFFu;
  else *v = x > 0.0f ? static_cast<uint32_t>(x) : 0u;
  return true;
}

// What one call reads off its tensors.
struct Geo : tolm_conv::Tensors {
  uint32_t dh = 0, dw = 0, opt = 0;
  bool v73 = false;
  bool grouped() const { return in.d[3] > 32 && wt.D <= 32; }
};

template <class T, class WT>
Geo geo_of(T const& out, T const& in, WT const& w, Int32Tensor_TCM const& bias, Int32Tensor const* extra) {
  Geo g;
  static_cast<tolm_conv::Tensors&>(g) = tolm_conv::tensors_of(out, in, w, bias, 0, extra);
  g.v73 = extra != nullptr;
  return g;
}

// Why the operands cannot take the convolution on either path, or null. The
// dilations are checked first: a 0 (or a NaN, all ones) would send the taps
// outside the input.
char const* misfit_common(Geo const& g) {
  if (g.dh == 0 || g.dw == 0) return "a dilation is 0";
  if (g.wt.fh == 0 || g.wt.fw == 0 || g.wt.D == 0) return "the weights are empty";
  // The last tap of the last output position must stay inside the input.
  if (uint64_t{g.wt.fh - 1} * g.dh + g.out.d[1] > g.in.d[1] || uint64_t{g.wt.fw - 1} * g.dw + g.out.d[2] > g.in.d[2])
    return "the taps pass the input's valid extent";
  if (!g.in.stored || !g.out.stored || !g.wt.stored || !g.bias.stored) return "an operand has no storage for its elements";
  if (g.in.d[0] != g.out.d[0]) return "the input and output batches differ";
  if (g.wt.D % 32 != 0 || g.wt.O % 32 != 0) return "the weights' depths are not whole 32-channel tiles";
  if (g.wt.O < g.out.d[3]) return "the weights hold fewer output channels than the output";
  return nullptr;
}

// What the kernel reads beyond that: whole blocks from the first one of
// each block table, the weights of every output and input chunk, the bias
// blocks of every chunk and conversion pass.
char const* misfit_kernel(Geo const& g) {
  for (unsigned i = 0; i < 4; ++i)
    if (g.out.pad[i] != 0) return "the output has leading pads";
  if (g.in.pads_leave_first_block()) return "the input's leading pads leave its first block";
  const uint64_t nco = up32(g.out.d[3]) / 32, nci = g.grouped() ? 1 : g.in.depth_blocks();
  if (g.grouped() ? nco > g.in.depth_blocks() : nci != g.wt.D / 32)
    return "the weights' input depth does not match the input's depth blocks";
  if (nco * nci * g.wt.fh * g.wt.fw * 2048 > g.wt.avail) return "the weights hold fewer blocks than the kernel reads";
  // Bit 6 of a weight run's address is the unit's bfloat16 mark (the runs
  // step by whole blocks from the first), so the first must sit on a
  // 128-byte boundary: else the unit would read its blocks 64 bytes away,
  // or in the other format.
  if (g.wt.addr % 128 != 0) return "the weights do not start on a 128-byte boundary";
  if (uint64_t{g.in.batch_blocks()} * g.in.d[0] > g.in.len || uint64_t{g.out.batch_blocks()} * g.out.d[0] > g.out.len)
    return "a block table is short";
  uint64_t passes = 1;
  if (g.v73) {
    if (!g.ctrl.stored || g.ctrl.bytes < 4 || g.ctrl.addr == 0) return "the conversion record is missing";
    if (char const* why = tolm_conv::conversion_passes(g.ctrl, false, &passes)) return why;
  }
  if (g.bias.bytes < (g.v73 ? 256 * passes : 128) * nco) return "the bias table holds fewer blocks than the kernel reads";
  return nullptr;
}

// The reference loop reads the bias word of every output channel.
char const* misfit_reference(Geo const& g) {
  if (g.out.d[3] == 0) return nullptr;
  const uint64_t last = g.v73 ? (g.out.d[3] - 1) % 32 + 64 * ((g.out.d[3] - 1) / 32) + 32 : g.out.d[3] - 1;
  if (4 * (last + 1) > g.bias.bytes) return "the bias table holds fewer words than the output's channels";
  return nullptr;
}

template <class T>
constexpr bool is_bf16() {
  return std::is_same_v<T, BFloat16CroutonTensor_TCM>;
}

template <class T>
void dims_of(T const& t, size_t* d) {
  for (unsigned i = 0; i < 4; ++i) d[i] = t.dim(i);
}

template <class T, class WT>
void execute_line(T const& out, T const& in, WT const& w, Geo const& g, char const* fn) {
  if (zeltodsp_log_level() <= 10) return;
  size_t a[4], b[4], c[4];
  dims_of(out, a), dims_of(in, b), dims_of(w, c);
  ZLOG_DEBUG(kLogFile,
             "%s:" ZP_OPLOG_STR(__LINE__) ":DilatedConvLayer execute... outdims=%zdx%zdx%zdx%zd dims=%zdx%zdx%zdx%zd "
                                          "weights=%zdx%zdx%zdx%zd dilation=%zdx%zd, (%s)\n",
             a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], c[0], c[1], c[2], c[3], size_t(g.dh), size_t(g.dw), fn);
}

// The record: head, input part (walked from the pads inside its first block),
// output part, register image, extra address, tap part. The tap entries are
// the ones the dilated kernels read (shared with the quantized op): every
// tap's window starts at its own column, so the register image's column
// shift is 0.
void fill_record(uint32_t* w, Geo const& g, bool bf16) {
  const uint32_t pw = g.in.pad[2] % 4, ph = g.in.pad[1] % 8;
  w[fp16_dilated::kWeights] = g.wt.addr | (bf16 ? 0x40u : 0u);
  w[fp16_dilated::kBias] = g.bias.addr;
  tolm_conv::set_desc(w + fp16_dilated::kIn, g.in, pw + g.in.d[2], ph + g.in.d[1], uint32_t(up32(g.in.d[3])));
  tolm_conv::set_desc(w + fp16_dilated::kOut, g.out, g.out.d[2], g.out.d[1], g.out.d[3]);
  const uint32_t flags = 16 * (g.opt & 1) + (g.grouped() ? 0x80000000u : 0u);
  set_tolm_params_dilatedConv(reinterpret_cast<tolm_params*>(w + fp16_dilated::kUnit), kLayout, g.wt.fh, g.wt.fw,
                              g.wt.D, 0, flags);
  w[fp16_dilated::kExtra] = g.v73 ? g.ctrl.addr : 0u;
  w[fp16_dilated::kTaps] = g.wt.fw;
  w[fp16_dilated::kTaps + 1] = g.wt.fh;
  dilated_conv::fill_taps(w + fp16_dilated::kTaps + 2, {g.wt.fh, g.wt.fw, g.dh, g.dw, ph, pw, g.in.depth_blocks(),
                                                        g.in.row_blocks(), true});
}

template <bool V73>
void call_kernel(uint32_t const* w) {
  auto const* od = reinterpret_cast<CroutonBatchDesc const*>(w + fp16_dilated::kOut);
  auto const* id = reinterpret_cast<CroutonBatchDesc const*>(w + fp16_dilated::kIn);
  auto const* tp = reinterpret_cast<tolm_params const*>(w + fp16_dilated::kUnit);
  void const* wt = ptr_of<void const>(w[fp16_dilated::kWeights]);
  void const* b = ptr_of<void const>(w[fp16_dilated::kBias]);
  if constexpr (V73) {
    tolm_v73_convf16_dilate_stride1(od, id, wt, b, tp, w + fp16_dilated::kTaps,
                                    ptr_of<uint32_t const>(w[fp16_dilated::kExtra]));
  } else {
    tolm_convf16_dilate_stride1(od, id, wt, b, tp, w + fp16_dilated::kTaps);
  }
}

template <bool V73>
GraphStatus run_compiled(void const* record, Graph*, trisk::OsS) noexcept {
  t_path = "compiled";
  call_kernel<V73>(static_cast<dil_conv_params const*>(record)->w);
  return 0;
}

// The single-precision loop: the bias half, then every tap's products by
// fused multiply-add (input positions inside the valid region, no border),
// ReLU with NaN and -0 to +0, one rounding to the element type. The sums run
// over the weights' input channels only where the input is deeper.
template <class T, class WT>
void reference(T& out, T const& in, WT const& weights, Geo const& g) {
  using E = std::conditional_t<is_bf16<T>(), BFloat16, Float16>;
  auto const* table = ptr_of<uint32_t const>(g.bias.addr);
  const uint32_t depth = g.in.d[3] < g.wt.D ? g.in.d[3] : g.wt.D;
  auto value = [](void const* p) { return float(E::from_bits(*static_cast<uint16_t const*>(p))); };
  for (uint32_t n = 0; n < g.out.d[0]; ++n)
    for (uint32_t y = 0; y < g.out.d[1]; ++y)
      for (uint32_t x = 0; x < g.out.d[2]; ++x)
        for (uint32_t co = 0; co < g.out.d[3]; ++co) {
          const uint32_t k = g.v73 ? co % 32 + 64 * (co / 32) + 32 : co;
          float acc = float(E::from_bits(uint16_t(table[k] >> 16)));
          for (uint32_t fy = 0; fy < g.wt.fh; ++fy)
            for (uint32_t fx = 0; fx < g.wt.fw; ++fx)
              for (uint32_t ci = 0; ci < depth; ++ci) {
                long const ii[4] = {long(n), long(y + fy * g.dh), long(x + fx * g.dw), long(ci)};
                long const wi[4] = {long(fy), long(g.wt.fw - 1 - fx), long(ci), long(co)};
                acc = std::fmaf(value(in.element_addr(4, ii, nullptr)), value(weights.element_addr(4, wi, nullptr)),
                                acc);
              }
          if ((g.opt & 1) != 0 && !(acc > 0.0f)) acc = 0.0f;
          long const oi[4] = {long(n), long(y), long(x), long(co)};
          const uint32_t bits = std::bit_cast<uint32_t>(acc);
          *static_cast<uint16_t*>(out.element_addr(4, oi, nullptr)) =
              is_bf16<T>() ? BFloat16::from_float_bits(bits) : Float16::from_float_bits(bits);
        }
}

// Options, then the row and column dilations; false (with a line) when a
// tensor holds no value.
bool read_words(Tensor const& dilation, Tensor const& options, Geo* g) {
  if (!real_word(options, 0, &g->opt) || !real_word(dilation, 0, &g->dh) || !real_word(dilation, 1, &g->dw)) {
    OPLOG_ERROR("DilatedConvLayer_s1.fp16: the options or dilation tensor holds too few values");
    return false;
  }
  return true;
}

// A record on the stack with room for the fast path's 129 tap entries.
struct WideRecord {
  uint32_t w[fp16_dilated::kTaps + 2 + 2 * 129];
};

template <class T, class WT>
GraphStatus execute(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias, Tensor const& dilation,
                    Tensor const& options, Int32Tensor const* extra) {
  Geo g = geo_of(out, in, weights, bias, extra);
  if (!read_words(dilation, options, &g)) return kRefused;
  execute_line(out, in, weights, g, __PRETTY_FUNCTION__);
  if (char const* why = misfit_common(g)) {
    OPLOG_ERROR("DilatedConvLayer_s1.fp16: %s", why);
    return kRefused;
  }
  const bool fast = uint64_t{g.wt.fh} + g.wt.fw <= 129;
  if (char const* why = fast ? misfit_kernel(g) : misfit_reference(g)) {
    OPLOG_ERROR("DilatedConvLayer_s1.fp16: %s", why);
    return kRefused;
  }
  if (g.out.d[0] == 0) return 0;
  if (!fast) {
    t_path = "reference";
    ZLOG_WARN(kLogFile, "%s:" ZP_OPLOG_STR(__LINE__) ":DilatedConvLayer using reference code (%s)\n",
              __PRETTY_FUNCTION__);
    reference(out, in, weights, g);
    return 0;
  }
  t_path = "kernel";
  WideRecord r{};
  fill_record(r.w, g, is_bf16<T>());
  for (uint32_t b = 0; b < g.out.d[0]; ++b) {
    tolm_conv::prefetch_lines(r.w[fp16_dilated::kIn], 4 * g.in.batch_blocks());
    tolm_conv::prefetch_lines(r.w[fp16_dilated::kOut], 4 * g.out.batch_blocks());
    if (g.v73) call_kernel<true>(r.w);
    else call_kernel<false>(r.w);
    r.w[fp16_dilated::kIn] += 4 * g.in.batch_blocks();
    r.w[fp16_dilated::kOut] += 4 * g.out.batch_blocks();
  }
  return 0;
}

// Compile: one image and fh + fw <= 64 get the record and a run function
// that calls the kernel once; anything else (and what the execution would
// refuse) runs the execute body.
template <class T, class WT, bool V73>
struct Compile {
  template <class OpT>
  static trisk::exec_fn_t compile(Graph&, OpT const& op, dil_conv_params& rec) {
    auto const [out, in, weights, bias] = tolm_conv::operands_of<T, T, WT>(op);
    if (out.dim(0) != 1 || uint64_t{weights.dim(0)} + weights.dim(1) > 64) return nullptr;
    Int32Tensor const* extra = V73 ? static_cast<Int32Tensor const*>(op.input(5)) : nullptr;
    Geo g = geo_of(out, in, weights, bias, extra);
    if (!read_words(*op.input(3), *op.input(4), &g)) return nullptr;
    if (misfit_common(g) != nullptr || misfit_kernel(g) != nullptr) return nullptr;
    execute_line(out, in, weights, g, __PRETTY_FUNCTION__);
    std::memset(&rec, 0, sizeof rec);
    fill_record(rec.w, g, is_bf16<T>());
    if (V73) tolm_conv::bound_passes(g.ctrl.addr, tolm_conv::passes_held(g.bias, 256 * (up32(g.out.d[3]) / 32), g.ctrl, false));
    ZLOG_DEBUG(kLogFile, "%s:" ZP_OPLOG_STR(__LINE__) ":>>>>>>>>>>>>>>>>>>> HEY HEY compiler for %s\n",
               __PRETTY_FUNCTION__);
    return &run_compiled<V73>;
  }
};

}  // namespace

template <class T, class WT>
GraphStatus conv_dilated_layer_fp16(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                    Tensor const& dilation, Tensor const& options) {
  return execute(out, in, weights, bias, dilation, options, nullptr);
}
template <class T, class WT>
GraphStatus conv_dilated_layer_fp16_v73(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                        Tensor const& dilation, Tensor const& options, Int32Tensor const& extra) {
  return execute(out, in, weights, bias, dilation, options, &extra);
}

namespace fp16_dilated {
char const* last_path() { return t_path; }
}  // namespace fp16_dilated

namespace {
using CE = F16CroutonTensor_TCM;
using CG = BFloat16CroutonTensor_TCM;
using XWE = WeightsF16Tensor_TCM;
using XWF = WeightsB16Tensor_TCM;
template <class T, class WT>
using Plain = tolm_conv::TolmConvOp<&conv_dilated_layer_fp16<T, WT>, dil_conv_params, Compile<T, WT, false>, 0x943>;
template <class T, class WT>
using V73 = tolm_conv::TolmConvOp<&conv_dilated_layer_fp16_v73<T, WT>, dil_conv_params, Compile<T, WT, true>, 0x953>;
constexpr trisk::fixed_string kDilName = "q::DilatedConvLayer_s1.fp16";
}  // namespace

template GraphStatus conv_dilated_layer_fp16<CE, XWE>(CE&, CE const&, XWE const&, Int32Tensor_TCM const&,
                                                      Tensor const&, Tensor const&);
template GraphStatus conv_dilated_layer_fp16_v73<CE, XWE>(CE&, CE const&, XWE const&, Int32Tensor_TCM const&,
                                                          Tensor const&, Tensor const&, Int32Tensor const&);
template GraphStatus conv_dilated_layer_fp16_v73<CG, XWF>(CG&, CG const&, XWF const&, Int32Tensor_TCM const&,
                                                          Tensor const&, Tensor const&, Int32Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::pack_fp16_dilated_weights", &dilated_weights_prepare_chunks<WE, FE>, 0x52>,
                trisk::op<"q::pack_fp16_dilated_weights", &dilated_weights_prepare_chunks<WB, FB>, 0x52>,
                trisk::op_of_class<kDilName, Plain<CE, XWE>>, trisk::op_of_class<kDilName, V73<CE, XWE>>,
                trisk::op_of_class<kDilName, V73<CG, XWF>>);

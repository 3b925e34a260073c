// Float16 Tolm convolutions: the record builders, the kernel choice, the
// per-batch execution, the compiled run functions and the clamp override of
// the conversion-control words.
#include "ops/conv/fp16_conv.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/tolm_kernels.h"
#include "kernels/include/tolm_params.h"
#include "ops/common/scalar_operand.h"
#include "ops/conv/conv_layer_opt.h"
#include "ops/conv/tolm_conv_operands.h"
#include "platform/pmu.h"

namespace {

constexpr char kLogFile[] = "fp16_conv";
constexpr GraphStatus kRefused = 2;
constexpr uint32_t kStride1Layout = 0x70F, kStride2Layout = 0x70D;

using fp16_conv::conv_params;
using tolm_conv::addr_of;
using tolm_conv::prefetch_lines;
using tolm_conv::ptr_of;

thread_local char const* t_kernel = nullptr;
thread_local char const* t_run = nullptr;
thread_local unsigned t_calls = 0;

using K5 = void (*)(TOLM_ARGS5);
using K6 = void (*)(TOLM_ARGS6);

CroutonBatchDesc const* desc_at(conv_params const& p, unsigned i) {
  return reinterpret_cast<CroutonBatchDesc const*>(&p.w[i]);
}
tolm_params const* tolm_of(conv_params const& p) { return reinterpret_cast<tolm_params const*>(&p.w[fp16_conv::kTolm]); }

void call_kernel(K5 k5, K6 k6, conv_params const& p, uint32_t const* cvt) {
  ++t_calls;
  if (k6 != nullptr) {
    k6(desc_at(p, fp16_conv::kOut), desc_at(p, fp16_conv::kIn), ptr_of<void const>(p.w[fp16_conv::kWeights]),
       ptr_of<void const>(p.w[fp16_conv::kBias]), tolm_of(p), cvt);
  } else {
    k5(desc_at(p, fp16_conv::kOut), desc_at(p, fp16_conv::kIn), ptr_of<void const>(p.w[fp16_conv::kWeights]),
       ptr_of<void const>(p.w[fp16_conv::kBias]), tolm_of(p));
  }
}

void prefetch_tables(conv_params const& p) {
  prefetch_lines(p.w[fp16_conv::kIn], 4 * p.w[fp16_conv::kInBatch]);
  prefetch_lines(p.w[fp16_conv::kOut], 4 * p.w[fp16_conv::kOutBatch]);
}

// The compiled run functions: one kernel call on the record.
template <K5 K>
GraphStatus run5(void const* record, Graph*, trisk::OsS) noexcept {
  auto const& p = *static_cast<conv_params const*>(record);
  prefetch_lines(addr_of(record), 192);
  prefetch_tables(p);
  call_kernel(K, nullptr, p, nullptr);
  return 0;
}
template <K6 K>
GraphStatus run6(void const* record, Graph* g, trisk::OsS) noexcept {
  auto const& p = *static_cast<conv_params const*>(record);
  prefetch_lines(addr_of(record), 192);
  prefetch_tables(p);
  uint32_t const* cvt = ptr_of<uint32_t const>(p.w[fp16_conv::kCvt]);
  try {
    if (g != nullptr && g->options.fp16_clamp_overflow) {
      fp16_conv::FpCvtCtrlOverride ov(cvt, p.cvt_words);
      call_kernel(nullptr, K, p, ov.words());
    } else {
      call_kernel(nullptr, K, p, cvt);
    }
  } catch (...) {
    return trisk::exec_exception_status();
  }
  return 0;
}

struct Choice {
  char const* run;
  char const* kernel;
  K5 k5;
  K6 k6;
  trisk::exec_fn_t fn;
};

#define ZP_C5(R, K) Choice{#R, #K, &K, nullptr, &run5<&K>}
#define ZP_C6(R, K) Choice{#R, #K, nullptr, &K, &run6<&K>}

Choice choose_s1(bool v73, uint32_t fh, uint32_t fw, uint32_t rows_before, uint32_t option) {
  if (fh == 1 && fw == 1) {
    if (!v73) return ZP_C5(conv_fp16_run_1x1, tolm_convf16_1x1_stride1);
    if (option & 0x20) return ZP_C6(conv_fp16_v73_run_add, tolm_v73_add);
    return ZP_C6(conv_fp16_v73_run_1x1, tolm_v73_convf16_1x1_stride1);
  }
  if (fw <= 4)
    return v73 ? ZP_C6(conv_fp16_v73_run_stride1, tolm_v73_convf16_stride1)
               : ZP_C5(conv_fp16_run_stride1, tolm_convf16_stride1);
  if (fw == 5 && rows_before != 0)
    return v73 ? ZP_C6(conv_fp16_v73_run_5x5, tolm_v73_convf16_5x5_stride1)
               : ZP_C5(conv_fp16_run_5x5, tolm_convf16_5x5_stride1);
  return v73 ? ZP_C6(conv_fp16_v73_run_NxN, tolm_v73_convf16_NxN_stride1)
             : ZP_C5(conv_fp16_run_NxN, tolm_convf16_NxN_stride1);
}

Choice choose_s2(bool v73, uint32_t fh, uint32_t fw) {
  if (fh == 1)
    return v73 ? ZP_C6(conv_fp16_v73_run_1xN_stride2, tolm_v73_convf16_1xN_stride2)
               : ZP_C5(conv_fp16_run_1xN_stride2, tolm_convf16_1xN_stride2);
  if (fw == 1)
    return v73 ? ZP_C6(conv_fp16_v73_run_Nx1_stride2, tolm_v73_convf16_Nx1_stride2)
               : ZP_C5(conv_fp16_run_Nx1_stride2, tolm_convf16_Nx1_stride2);
  return v73 ? ZP_C6(conv_fp16_v73_run_stride2, tolm_v73_convf16_stride2)
             : ZP_C5(conv_fp16_run_stride2, tolm_convf16_stride2);
}
#undef ZP_C5
#undef ZP_C6

template <class T>
constexpr bool is_bf16() {
  return std::is_same_v<T, BFloat16CroutonTensor_TCM>;
}

uint32_t up32(uint32_t n) { return (n + 31) / 32 * 32; }

template <class T>
void dims_text(T const& t, size_t* d) {
  for (unsigned i = 0; i < 4; ++i) d[i] = t.dim(i);
}

// Weights, bias, the conversion-control pointer and the batch blocks: what
// both builders store the same way.
template <class T, class WT>
void fill_common(conv_params& p, tolm_conv::Act const& in, tolm_conv::Act const& out, WT const& weights,
                 Int32Tensor_TCM const& bias, Int32Tensor const* cvt) {
  long const zero[4] = {0, 0, 0, 0};
  p.w[fp16_conv::kWeights] = addr_of(weights.element_addr(4, zero, nullptr)) | (is_bf16<T>() ? 0x40u : 0u);
  p.w[fp16_conv::kBias] = addr_of(const_cast<Int32Tensor_TCM&>(bias).raw_data());
  p.w[fp16_conv::kInBatch] = in.batch_blocks();
  p.w[fp16_conv::kOutBatch] = out.batch_blocks();
  p.w[fp16_conv::kCvt] = cvt != nullptr ? addr_of(const_cast<Int32Tensor&>(*cvt).raw_data()) : 0u;
  p.cvt_words = cvt != nullptr ? cvt->total_storage_bytes() / 4 : 0u;
}

}  // namespace

// ---- record builders ----

namespace fp16_conv {

// Packed weights keep a tap's channels together: the kernels read each tap
// where it lies, ceil(D / 2) rows of 128 bytes on (the record's runs give
// the bytes, not the layout). 1x1 filters too: their runs follow the input's
// chunks, which need not be the weights'.
template <class WT>
void packed_flags(tolm_params* tp, uint32_t fd) {
  if constexpr (std::is_same_v<typename WT::layout, Ldefs::packedWeights_F16>)
    tp->flags |= (1u << 30) | ((((fd + 1) / 2) & 0x1FFFFu) << 13);
}

// Plain weights: an output chunk's blocks (and at stride 2 each parity
// sub-filter) are as large as the weights' input chunks make them, which an
// input of fewer chunks (at stride 2 one that is not their phase tensor)
// does not tell the kernels. The chunk count travels in the same free bits
// 13-29, bit 30 clear.
template <class WT>
void plain_chunk_flags(tolm_params* tp, uint32_t fd) {
  if constexpr (!std::is_same_v<typename WT::layout, Ldefs::packedWeights_F16>)
    tp->flags |= ((uint32_t((uint64_t{fd} + 31) / 32)) & 0x1FFFFu) << 13;
}

template <class T, class WT>
void fill_conv_params(conv_params& p, T const& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                      uint32_t option, Int32Tensor const* cvt) {
  std::memset(&p, 0, sizeof p);
  const tolm_conv::Act ia = tolm_conv::act_of(in), oa = tolm_conv::act_of(out);
  const uint32_t fh = weights.dim(0), fw = weights.dim(1), fd = weights.dim(2);
  fill_common<T>(p, ia, oa, weights, bias, cvt);
  if (zeltodsp_log_level() > 10) {
    size_t a[4], b[4], c[4];
    dims_text(in, a), dims_text(out, b), dims_text(weights, c);
    ZLOG_DEBUG(kLogFile,
               "%s:" ZP_OPLOG_STR(__LINE__) ":in: %zux%zux%zux%zu,  out: %zux%zux%zux%zu,  filt: %zux%zux%zux%zu,  "
                                            "stride_shape: 1x1,  %s\n",
               a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], c[0], c[1], c[2], c[3], __PRETTY_FUNCTION__);
  }
  const uint32_t h_off = ia.pad[1] % 8, w_off = ia.pad[2] % 4;
  tolm_conv::set_desc(&p.w[kIn], ia, w_off + ia.d[2], h_off + ia.d[1], up32(ia.d[3]));
  tolm_conv::set_desc(&p.w[kOut], oa, oa.d[2], oa.d[1], oa.d[3]);
  const uint32_t pos = 4 * h_off + w_off;
  const uint32_t rows_before = (8 - h_off) % 8;
  const uint32_t ph = (2 - 2 * (fw + pos)) & 6;
  uint32_t f = ((option & 1) << 4) | (rows_before != 0 ? 8u : 0u) | (w_off != 0 ? 4u : 0u);
  auto* tp = reinterpret_cast<tolm_params*>(&p.w[kTolm]);
  if (fh == 1 && fw == 1) {
    set_tolm_params_conv1x1(tp, kStride1Layout, fd, ph, rows_before, f | (option & 0x1F20));
  } else {
    if ((option & 4) == 0 && w_off != 0) {
      const int32_t edge = int32_t((oa.d[2] + 3) / 4 * 4 + (4 - w_off) % 4);
      const int32_t rem = int32_t(ia.d[2]) - edge;
      f |= rem > 0 && rem < int32_t(fw) ? 3u : 2u;
    }
    if (ia.d[3] > fd) f |= 1u << 31;
    if (rows_before > fh) {
      OPLOG_ERROR("required_h_before > filt_h, required_h_before = %d and filt_h = %d", int(rows_before), int(fh));
    }
    set_tolm_params_stride1(tp, kStride1Layout, fh, fw, fd, ph, rows_before, f | (option & 0x1F00));
  }
  packed_flags<WT>(tp, fd);
  plain_chunk_flags<WT>(tp, fd);
  p.w[kRowsBefore] = rows_before;
}

template <class T, class WT>
void fill_conv_params_stride2(conv_params& p, T const& out, T const& in, WT const& weights,
                              Int32Tensor_TCM const& bias, uint32_t option, Int32Tensor const* cvt) {
  std::memset(&p, 0, sizeof p);
  const tolm_conv::Act ia = tolm_conv::act_of(in), oa = tolm_conv::act_of(out);
  const uint32_t fh = weights.dim(0), fw = weights.dim(1), fd = weights.dim(2);
  if (zeltodsp_log_level() > 10) {
    size_t a[4], b[4], c[4];
    dims_text(out, a), dims_text(in, b), dims_text(weights, c);
    ZLOG_DEBUG(kLogFile,
               "%s:" ZP_OPLOG_STR(__LINE__) ":ConvLayer stride2 execute... out=%zdx%zdx%zdx%zd dims=%zdx%zdx%zdx%zd "
                                            "weights=%zdx%zdx%zdx%zd (%s)\n",
               a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], c[0], c[1], c[2], c[3], __PRETTY_FUNCTION__);
  }
  tolm_conv::set_desc(&p.w[kIn], ia, ia.d[2], ia.d[1], ia.d[3]);
  tolm_conv::set_desc(&p.w[kOut], oa, oa.d[2], oa.d[1], oa.d[3]);
  auto* tp = reinterpret_cast<tolm_params*>(&p.w[kTolm]);
  set_tolm_params_stride2(tp, kStride2Layout, fh, fw, fd, (0u - ((fw - 1) & 6)) & 6, 0);
  tp->flags |= ((option & 2) << 30) | ((option & 1) << 4);
  packed_flags<WT>(tp, fd);
  plain_chunk_flags<WT>(tp, fd);
  fill_common<T>(p, ia, oa, weights, bias, cvt);
}

uint32_t option_word(Tensor const& option) {
  float v = 0.0f;
  if (!trisk::ops_int::scalar_value(option, &v)) return 0;
  // Truncated toward zero into the unsigned range: negatives give 0, a NaN
  // all ones.
  if (std::isnan(v)) return 0xFFFFFFFFu;
  if (v <= 0.0f) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

FpCvtCtrlOverride::FpCvtCtrlOverride(uint32_t const* ctrl, uint32_t capacity) : use_(ctrl) {
  if (ctrl == nullptr || capacity == 0) return;
  const uint32_t n = ctrl[0];
  if (n > capacity - 1) return;  // the list runs past its tensor
  if (n > 32) {
    // The local copy holds 32 words: a longer list runs unclamped, as the
    // line says.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      OPLOG_ERROR("Tolm FP16 CvtCtrl overflow override skipped: ncvt=%u exceeds local capacity=%zu (saturation not "
                  "applied for oversized convs)",
                  unsigned(n), size_t(32));
    }
    return;
  }
  std::memset(local_, 0, sizeof local_);
  uint32_t* dst = local_;
  dst[0] = n;
  for (uint32_t i = 1; i <= n; ++i) dst[i] = ctrl[i] | 0x40u;
  saved_ = fenro_usr_get();
  fenro_usr_set((saved_ | (1u << 20)) & ~(1u << 21));
  active_ = true;
  use_ = dst;
}

FpCvtCtrlOverride::~FpCvtCtrlOverride() {
  if (active_) fenro_usr_set(saved_);
}

char const* last_kernel() { return t_kernel; }
char const* last_run() { return t_run; }
unsigned kernel_calls() { return t_calls; }
void reset_kernel_calls() { t_calls = 0; }

}  // namespace fp16_conv

// ---- execution ----

namespace {

// More filter rows above the first input row than the filter has send the
// stride-1 kernels outside their windows: logged by the builder, then
// refused here instead of run.
bool runnable(conv_params const& p, uint32_t fh, uint32_t fw) {
  return (fh == 1 && fw == 1) || p.w[fp16_conv::kRowsBefore] <= fh;
}

// Whether the weights, the bias words and the conversion list hold what the
// kernels read for this output depth: per output chunk and tap one 2,048-byte
// block per input chunk (packed: D / 2 rows of 128 bytes), 128 bias bytes per
// chunk, or 256 per chunk and conversion pass with the list. At stride 2 the
// parity sub-filters follow one another, each as large as the layout's
// output chunks and (plain) input chunks make it: the kernels place them by
// the output's chunks, which must be the weights' own, and (plain) by the
// weights' input chunks from the record, of which the input chunks they walk
// must not be more (the last sub-filter would be read past its end).
// The 1x1 kernels read each input chunk they walk at its place among the
// weights' own, so an input of more chunks than the weights hold would read
// another output chunk's blocks, or past the weights.
// The input chunks a kernel walks for each output chunk: at stride 2 one
// with flags bit 31, else the input's depth blocks over the phase entries of
// a chunk (two for 1xN and Nx1 filters, four otherwise); at stride 1 (1x1)
// the input's depth blocks, none for the later generation's add kernel
// (flags bit 5), which reads two rows an output chunk whatever the input.
template <bool S2>
uint32_t walked_chunks(conv_params const& p, uint32_t fh, uint32_t fw, bool v73) {
  if (!S2) return v73 && (p.w[fp16_conv::kTolm + 12] & 0x20u) != 0 ? 0 : p.w[fp16_conv::kIn + 1];
  if ((p.w[fp16_conv::kTolm + 12] & 0x80000000u) != 0) return 1;
  return p.w[fp16_conv::kIn + 1] / (fh == 1 || fw == 1 ? 2 : 4);
}

// Flags bit 31 has output group g read the input entries of depth block g
// alone: the phase entries of a group at stride 2 (two for 1xN and Nx1
// filters, four otherwise), one entry at stride 1. An input of fewer depth
// blocks than the output's groups read would be read past its block rows.
template <bool S2>
bool grouped_short(conv_params const& p, uint32_t fh, uint32_t fw, uint32_t out_depth) {
  if ((p.w[fp16_conv::kTolm + 12] & 0x80000000u) == 0) return false;
  const uint64_t per_group = S2 ? (fh == 1 || fw == 1 ? 2 : 4) : 1;
  return (uint64_t{out_depth} + 31) / 32 * per_group > p.w[fp16_conv::kIn + 1];
}

template <bool S2, class WT>
char const* operands_short(WT const& weights, Int32Tensor_TCM const& bias, Int32Tensor const* cvt, uint32_t out_depth,
                           uint32_t in_chunks) {
  const tolm_conv::Wts w = tolm_conv::wts_of(weights);
  constexpr bool packed = std::is_same_v<typename WT::layout, Ldefs::packedWeights_F16>;
  const uint64_t chunks = (uint64_t{out_depth} + 31) / 32, taps = uint64_t{w.fh} * w.fw;
  const uint64_t per_tap = packed ? 64 * ((uint64_t{w.D} + 1) / 2 * 2) : 2048 * ((uint64_t{w.D} + 31) / 32);
  if (!w.stored || chunks * taps * per_tap > w.avail) return "the weights hold fewer blocks than the output needs";
  // The kernels read a packed tap where it lies, whatever its depth (its
  // pair count travels in 17 bits of the flags word).
  if (packed && (uint64_t{w.D} + 1) / 2 > 0x1FFFF)
    return "packed weights hold more channels a tap than the kernels address";
  // So does a plain filter's input chunk count.
  if (!packed && (uint64_t{w.D} + 31) / 32 > 0x1FFFF)
    return "plain weights hold more input chunks than the kernels address";
  if (S2 && (uint64_t{w.O} + 31) / 32 != chunks) return "the weights' output chunks are not the output's";
  if (((S2 && !packed) || (!S2 && taps == 1)) && in_chunks > (uint64_t{w.D} + 31) / 32)
    return "the input holds more chunks than the weights";
  uint64_t passes = 0;
  if (cvt != nullptr) {
    const uint64_t words = trisk::ops_int::storage_covers_dims(*cvt) ? cvt->total_storage_bytes() / 4 : 0;
    if (words == 0) return "the conversion list is empty";
    passes = *static_cast<uint32_t const*>(const_cast<Int32Tensor&>(*cvt).raw_data());
    if (passes + 1 > words) return "the conversion list holds fewer words than its count";
  }
  const uint64_t need = cvt != nullptr ? 256 * chunks * (passes == 0 ? 1 : passes) : 128 * chunks;
  if (!trisk::ops_int::storage_covers_dims(bias) || need > bias.total_storage_bytes())
    return "the bias holds fewer words than the output needs";
  return nullptr;
}

template <bool S2, class T, class WT>
GraphStatus execute(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias, Tensor const& option,
                    Int32Tensor const* cvt) {
  const uint32_t opt = fp16_conv::option_word(option);
  if (zeltodsp_log_level() > 10) {
    size_t a[4], b[4], c[4], d[4];
    dims_text(in, a), dims_text(out, b), dims_text(weights, c), dims_text(bias, d);
    const long s = S2 ? 2 : 1;
    ZLOG_DEBUG(kLogFile,
               "%s:" ZP_OPLOG_STR(__LINE__) ":in: %zux%zux%zux%zu,  out: %zux%zux%zux%zu,  filt: %zux%zux%zux%zu,  "
                                            "stride_shape: %ldx% ld,  bias: %zux%zux%zux%zu, %s\n",
               a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], c[0], c[1], c[2], c[3], s, s, d[0], d[1], d[2], d[3],
               __PRETTY_FUNCTION__);
  }
  conv_params p;
  if constexpr (S2) {
    fp16_conv::fill_conv_params_stride2(p, out, in, weights, bias, opt, cvt);
  } else {
    fp16_conv::fill_conv_params(p, out, in, weights, bias, opt, cvt);
  }
  const uint32_t batches = out.dim(0);
  if (batches == 0) return 0;
  if (!runnable(p, weights.dim(0), weights.dim(1))) return kRefused;
  const uint32_t walked = walked_chunks<S2>(p, weights.dim(0), weights.dim(1), cvt != nullptr);
  if (char const* why = operands_short<S2>(weights, bias, cvt, out.dim(3), walked)) {
    OPLOG_ERROR("ConvLayer.fp16: %s", why);
    return kRefused;
  }
  if (grouped_short<S2>(p, weights.dim(0), weights.dim(1), out.dim(3))) {
    OPLOG_ERROR("ConvLayer.fp16: the input holds fewer depth blocks than its output groups read");
    return kRefused;
  }
  // Each batch element moves both block tables on by one element's blocks:
  // they must hold that many.
  if (uint64_t{batches} * p.w[fp16_conv::kInBatch] > in.blocktab_len() ||
      uint64_t{batches} * p.w[fp16_conv::kOutBatch] > out.blocktab_len()) {
    OPLOG_ERROR("ConvLayer.fp16: %u batch elements do not fit the input and output block tables", unsigned(batches));
    return kRefused;
  }
  const Choice c = S2 ? choose_s2(cvt != nullptr, weights.dim(0), weights.dim(1))
                      : choose_s1(cvt != nullptr, weights.dim(0), weights.dim(1), p.w[fp16_conv::kRowsBefore], opt);
  t_kernel = c.kernel;
  t_run = nullptr;
  uint32_t const* ctrl = ptr_of<uint32_t const>(p.w[fp16_conv::kCvt]);
  for (uint32_t b = 0; b < batches; ++b) {
    prefetch_tables(p);
    call_kernel(c.k5, c.k6, p, ctrl);
    p.w[fp16_conv::kIn] += 4 * p.w[fp16_conv::kInBatch];
    p.w[fp16_conv::kOut] += 4 * p.w[fp16_conv::kOutBatch];
  }
  return 0;
}

}  // namespace

template <class T, class WT>
GraphStatus conv_layer_fp16_s1(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                               Tensor const& option) {
  return execute<false>(out, in, weights, bias, option, nullptr);
}
template <class T, class WT>
GraphStatus conv_layer_fp16_s2(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                               Tensor const& option) {
  return execute<true>(out, in, weights, bias, option, nullptr);
}
template <class T, class WT>
GraphStatus conv_layer_fp16_s1_v73(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                   Tensor const& option, Int32Tensor const& cvt) {
  return execute<false>(out, in, weights, bias, option, &cvt);
}
template <class T, class WT>
GraphStatus conv_layer_fp16_s2_v73(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                   Tensor const& option, Int32Tensor const& cvt) {
  return execute<true>(out, in, weights, bias, option, &cvt);
}

// ---- compile ----

namespace {

template <class T, class WT, bool S2, bool V73>
struct Compile {
  template <class OpT>
  static trisk::exec_fn_t compile(Graph&, OpT const& op, conv_params& rec) {
    auto const& out = static_cast<T const&>(*op.output(0));
    auto const& in = static_cast<T const&>(*op.input(0));
    auto const& weights = static_cast<WT const&>(*op.input(1));
    auto const& bias = static_cast<Int32Tensor_TCM const&>(*op.input(2));
    Int32Tensor const* cvt = V73 ? static_cast<Int32Tensor const*>(op.input(4)) : nullptr;
    if (!S2 && out.dim(0) != 1) return nullptr;
    const uint32_t opt = fp16_conv::option_word(*op.input(3));
    if constexpr (S2) {
      fp16_conv::fill_conv_params_stride2(rec, out, in, weights, bias, opt, cvt);
    } else {
      fp16_conv::fill_conv_params(rec, out, in, weights, bias, opt, cvt);
    }
    if (S2 && out.dim(0) != 1) return nullptr;
    // What the execution refuses is not compiled.
    if (!runnable(rec, weights.dim(0), weights.dim(1)) ||
        operands_short<S2>(weights, bias, cvt, out.dim(3), walked_chunks<S2>(rec, weights.dim(0), weights.dim(1), V73)) ||
        grouped_short<S2>(rec, weights.dim(0), weights.dim(1), out.dim(3)))
      return nullptr;
    const Choice c = S2 ? choose_s2(V73, weights.dim(0), weights.dim(1))
                        : choose_s1(V73, weights.dim(0), weights.dim(1), rec.w[fp16_conv::kRowsBefore], opt);
    t_kernel = c.kernel;
    t_run = c.run;
    if (V73)
      tolm_conv::bound_passes(rec.w[fp16_conv::kCvt],
                              tolm_conv::passes_held(tolm_conv::flat_of(bias), 256 * ((uint64_t{out.dim(3)} + 31) / 32),
                                                     tolm_conv::flat_of(*cvt), false));
    return c.fn;
  }
};

template <auto F, class T, class WT, bool S2, bool V73>
using WithCompiler = tolm_conv::TolmConvOp<F, conv_params, Compile<T, WT, S2, V73>, 0x153>;

using CE = F16CroutonTensor_TCM;
using CG = BFloat16CroutonTensor_TCM;
using XWE = WeightsF16Tensor_TCM;
using XPE = PkWeightsF16Tensor_TCM;
using XWF = WeightsB16Tensor_TCM;
using XPF = PkWeightsB16Tensor_TCM;

template <class T, class WT>
using S1 = WithCompiler<&conv_layer_fp16_s1<T, WT>, T, WT, false, false>;
template <class T, class WT>
using S2 = WithCompiler<&conv_layer_fp16_s2<T, WT>, T, WT, true, false>;
template <class T, class WT>
using S1v73 = WithCompiler<&conv_layer_fp16_s1_v73<T, WT>, T, WT, false, true>;
template <class T, class WT>
using S2v73 = WithCompiler<&conv_layer_fp16_s2_v73<T, WT>, T, WT, true, true>;

}  // namespace

#define ZP_FP16_CONV(T, WT)                                                                                      \
  template GraphStatus conv_layer_fp16_s1<T, WT>(T&, T const&, WT const&, Int32Tensor_TCM const&, Tensor const&); \
  template GraphStatus conv_layer_fp16_s2<T, WT>(T&, T const&, WT const&, Int32Tensor_TCM const&, Tensor const&); \
  template GraphStatus conv_layer_fp16_s1_v73<T, WT>(T&, T const&, WT const&, Int32Tensor_TCM const&,             \
                                                     Tensor const&, Int32Tensor const&);                          \
  template GraphStatus conv_layer_fp16_s2_v73<T, WT>(T&, T const&, WT const&, Int32Tensor_TCM const&,             \
                                                     Tensor const&, Int32Tensor const&);
ZP_FP16_CONV(CE, XWE)
ZP_FP16_CONV(CE, XPE)
ZP_FP16_CONV(CG, XWF)
ZP_FP16_CONV(CG, XPF)
#undef ZP_FP16_CONV

ZP_REGISTER_OPS(trisk::op_of_class<"q::ConvLayer.fp16.s1.tcm", S1<CE, XWE>>,
                trisk::op_of_class<"q::ConvLayer.fp16.s1.tcm", S1<CE, XPE>>,
                trisk::op_of_class<"q::ConvLayer.fp16.s2.tcm", S2<CE, XWE>>,
                trisk::op<"q::ConvLayer.fp16.s2.tcm", &conv_layer_fp16_s2<CE, XPE>, 0x72>,
                trisk::op_of_class<"q::ConvLayer.fp16.s1.tcm", S1v73<CE, XWE>>,
                trisk::op_of_class<"q::ConvLayer.fp16.s1.tcm", S1v73<CE, XPE>>,
                trisk::op_of_class<"q::ConvLayer.fp16.s1.tcm", S1v73<CG, XWF>>,
                trisk::op_of_class<"q::ConvLayer.fp16.s1.tcm", S1v73<CG, XPF>>,
                trisk::op_of_class<"q::ConvLayer.fp16.s2.tcm", S2v73<CE, XWE>>,
                trisk::op<"q::ConvLayer.fp16.s2.tcm", &conv_layer_fp16_s2_v73<CE, XPE>, 0x82>,
                trisk::op_of_class<"q::ConvLayer.fp16.s2.tcm", S2v73<CG, XWF>>,
                trisk::op<"q::ConvLayer.fp16.s2.tcm", &conv_layer_fp16_s2_v73<CG, XPF>, 0x82>);

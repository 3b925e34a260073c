// The dilated Tolm convolution op: record with the tap table, kernel choice,
// compile and execute, and the reference loop for very wide filters.
#include "ops/conv/dilated_conv_layer.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/tolm_kernels.h"
#include "kernels/include/tolm_params.h"
#include "ops/conv/conv_layer_opt.h"
#include "ops/common/op_util.h"
#include "ops/conv/tolm_conv_operands.h"
#include "ops/common/signature_text.h"

namespace {

constexpr char kLogFile[] = "dilated_conv_opt";

using tolm_conv::prefetch_lines;
using tolm_conv::ptr_of;
using trisk::dil_conv_params;
using trisk::ops_int::zd;

// Rounds up to a multiple of 32, the channel block size: 1 gives 32, 40 gives 64, and 0 stays 0.
constexpr uint64_t up32(uint64_t n) { return (n + 31) / 32 * 32; }

// ---- kernels ----

using Dil6 = void (*)(TOLM_ARGS5, const uint32_t*);
using Dil7 = void (*)(TOLM_ARGS5, const uint32_t*, const uint32_t*);

// Unpacks a record into the kernel's arguments. The descriptors and the register block are passed
// as pointers into the record itself, so a caller can move to another batch by changing two words
// and calling again. The fixed word positions must match what build() writes.
template <auto K>
void call_dilated(dil_conv_params const& p) {
  auto const* od = reinterpret_cast<CroutonBatchDesc const*>(&p.w[8]);
  auto const* id = reinterpret_cast<CroutonBatchDesc const*>(&p.w[2]);
  auto const* rb = reinterpret_cast<tolm_params const*>(&p.w[14]);
  // K's own type decides the call: the six-argument kernels get the tap table last, the
  // seven-argument ones also get the control address from word 28.
  if constexpr (std::is_same_v<decltype(K), Dil6>) {
    K(od, id, ptr_of<void const>(p.w[0]), ptr_of<void const>(p.w[1]), rb, &p.w[30]);
  } else {
    K(od, id, ptr_of<void const>(p.w[0]), ptr_of<void const>(p.w[1]), rb, &p.w[30], ptr_of<uint32_t const>(p.w[28]));
  }
}

// One kernel under its name, with two ways in: call takes a record directly and serves the batch
// loop of impl(), run is what compile() hands back. takes_conv marks the seven-argument kernels,
// whose control operand must then be present and checked.
struct DilKernel {
  char const* name;
  void (*call)(dil_conv_params const&);
  trisk::exec_fn_t run;
  bool takes_conv;
};

template <auto K>
constexpr DilKernel dil_entry(char const* name) {
  return {name, &call_dilated<K>, &tolm_conv::run_of<dil_conv_params, &call_dilated<K>>,
          std::is_same_v<decltype(K), Dil7>};
}

// The kernels of the choice table.
#define D_(n) dil_entry<&n>(#n)
// The name of an entry is the stringized function name, so each string kernel_name() returns has
// to match an identifier here exactly; a name with no entry makes compile() decline and impl()
// return 255.
constexpr DilKernel kDil[] = {
    D_(tolm_convbbb_dilate_stride1),
    D_(tolm_convhbh_dilate_stride1),
    D_(tolm_convhnh_dilate_stride1),
    D_(tolm_v73_convbbb_dilate_stride1),
    D_(tolm_v73_convbnb_dilate_stride1),
    D_(tolm_v73_convhhh_dilate_stride1),
    D_(tolm_v73_convhnh_dilate_stride1),
    D_(tolm_v75_convhbh_dilate_stride1),
};
#undef D_

// Linear search by text. A null or unknown name gives null, which both callers test before using
// the entry.
DilKernel const* dil_named(char const* name) {
  for (DilKernel const& k : kDil)
    if (name != nullptr && std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

// ---- operands ----

struct Ops : tolm_conv::Tensors {
  // A dilation of 0 stands for one that was not read, and misfit_common() refuses it. These two
  // and v73 are filled in by the caller after ops_of(), and v73 must be set before n4() is asked.
  uint32_t dh = 0, dw = 0;
  bool h16 = false;
  bool v73 = false;
  // Whether the chosen kernel reads 4-bit weights (flags bit 4; for 8-bit
  // activations only the v73 kernel does).
  bool n4() const { return (F & 0x10) != 0 && (h16 || v73); }
};

// A real value read at (0, 0, 0, k), truncated to unsigned; false when the
// tensor holds none or the value is negative or not a number.
bool unsigned_at(Tensor const& t, unsigned k, uint32_t* v) {
  // Depth is tested first so that element k exists before its address is taken. On a false return
  // *v is left untouched, so callers keep their initial 0.
  if (!trisk::ops_int::holds_depth(t, k + 1)) return false;
  trisk::InterfaceRef ref{};
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, k, &ref);
  const float x = ref.read_float(p);
  // Written as a negated comparison so that NaN fails too. Values from 2^32 up are clamped to the
  // largest uint32_t because converting them would be undefined; 2.9 becomes 2 and -0.5 is
  // refused.
  if (!(x >= 0.0f)) return false;
  *v = x >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(x);
  return true;
}

// Gathers the tensor facts shared by execute and compile. The dilations and v73 keep their
// defaults here.
template <class T, class WT>
Ops ops_of(T const& out, T const& in, WT const& w, Int32Tensor_TCM const& bias, uint32_t F, Int32Tensor const* ctrl) {
  Ops o;
  static_cast<tolm_conv::Tensors&>(o) = tolm_conv::tensors_of(out, in, w, bias, F, ctrl);
  o.h16 = T::element_size == 2;
  return o;
}

// Why the operands cannot take the convolution (either path), or null.
char const* misfit_common(Ops const& o) {
  // Storage comes first because the later tests compare sizes and addresses that mean nothing
  // without it.
  if (!o.in.stored || !o.out.stored || !o.wt.stored || !o.bias.stored)
    return "an operand has no storage for its elements";
  for (unsigned i = 0; i < 4; ++i)
    if (o.out.pad[i] != 0) return "the output has leading pads";
  if (o.in.pads_leave_first_block()) return "the input's leading pads leave its first block";
  if (o.in.d[0] != o.out.d[0]) return "the input and output batches differ";
  if (o.dh == 0 || o.dw == 0) return "a dilation is below 1";
  // Has to precede the extent test below, where fh - 1 and fw - 1 would wrap around for an empty
  // filter.
  if (o.wt.fh == 0 || o.wt.fw == 0 || o.wt.D == 0) return "the weights are empty";
  // The window of the last output row and column must end inside the input: 10 output rows with fh
  // = 3 and dh = 2 need 10 + 2 * 2 = 14 input rows. The 64-bit arithmetic keeps a huge dilation
  // from wrapping to a small, accepted value.
  if (uint64_t{o.out.d[1]} + uint64_t{o.wt.fh - 1} * o.dh > o.in.d[1] ||
      uint64_t{o.out.d[2]} + uint64_t{o.wt.fw - 1} * o.dw > o.in.d[2])
    return "the output passes the input's valid positions";
  // The weights may be as deep as the padded input: an input of 20 channels accepts a weight depth
  // up to 32.
  if (o.wt.D > up32(o.in.d[3])) return "the weights' input depth passes the input's";
  // Each group of 32 output channels takes 256 bytes, 32 scale words followed by 32 bias words, so
  // 40 channels need 512 bytes.
  if (o.bias.bytes < 256 * (up32(o.out.d[3]) / 32))
    return "the bias table holds fewer blocks than the output's channels";
  return nullptr;
}

// What the kernel reads beyond that.
char const* misfit_kernel(Ops const& o, DilKernel const& k) {
  const bool w16 = o.h16 && (o.F & 0x40) != 0, n4 = o.n4();
  // With 16-bit weights each output channel takes two output channels of the weight tensor, so an
  // output of 32 channels needs 64 there.
  const uint64_t och = w16 ? 2ull * o.out.d[3] : o.out.d[3];
  if (o.wt.O < och) return "the weights hold fewer output channels than the output";
  // The kernels walk every tap of one 32-deep input chunk before the next.
  if (o.wt.packed && o.wt.D > 32 && uint64_t{o.wt.fh} * o.wt.fw > 1)
    return "packed weights deeper than 32 are not in the kernels' tap order";
  // Bytes of one tap for 32 input by 32 output channels: 1,024 at one byte a weight, half that for
  // 4-bit and double for 16-bit weights.
  const uint64_t blk = n4 ? 512 : w16 ? 2048 : 1024;
  // Both depths count in whole blocks of 32. A 3x3 filter of depth 32 with 8-bit weights and 40
  // output channels reads 9 * 1 * 2 * 1024 = 18,432 bytes.
  const uint64_t run = uint64_t{o.wt.fh} * o.wt.fw * (up32(o.wt.D) / 32) * (up32(o.out.d[3]) / 32) * blk;
  if (o.wt.avail < run) return "the weights hold fewer bytes than the kernel reads";
  // The batch loop steps through the block tables one batch at a time, so each table must cover
  // all batches, not just the first.
  if (uint64_t{o.in.batch_blocks()} * o.in.d[0] > o.in.len || uint64_t{o.out.batch_blocks()} * o.out.d[0] > o.out.len)
    return "a block table is short";
  uint64_t passes = 1;
  // Only the seven-argument kernels read the control operand; for the others passes stays 1 and
  // the bias test below repeats the plain size unless nothing else applies.
  if (k.takes_conv) {
    if (!o.has_ctrl || o.ctrl.bytes < 4 || o.ctrl.addr == 0) return "the kernel's conversion record is missing";
    if (char const* why = tolm_conv::conversion_passes(o.ctrl, o.h16, &passes)) return why;
  }
  // Every conversion pass has its own run of bias blocks, and these kernels use twice the bytes
  // for 16-bit activations. One 32-channel block with 16-bit data and two passes needs 256 * 2 * 2
  // = 1,024 bytes.
  if (o.bias.bytes < 256 * (up32(o.out.d[3]) / 32) * passes * (o.h16 && k.takes_conv ? 2 : 1))
    return "the bias table holds fewer blocks than the kernel reads";
  return nullptr;
}

// The most conversion passes the operands hold (the compiled run checks the
// control words' count against it; it may be written after compile).
uint64_t pass_bound(Ops const& o) {
  return tolm_conv::passes_held(o.bias, 256 * (up32(o.out.d[3]) / 32) * (o.h16 ? 2 : 1), o.ctrl, o.h16);
}

// The record: descriptors, register block, tap table (kh + kw <= 64).
void build(uint32_t* w, Ops const& o) {
  std::memset(w, 0, sizeof(dil_conv_params));
  const uint32_t W = o.h16 ? 4 : 8;
  // Pads that fill whole blocks are left out here; what remains is the position of the first valid
  // element inside its block. A left pad of 5 gives c0 = 5 for 8-bit data (8 columns a block) and
  // 1 for 16-bit data (4 columns).
  const uint32_t c0 = o.in.pad[2] % W, r0 = o.in.pad[1] % 8;
  tolm_conv::set_head(w, o, o.in.d[2] + c0, o.in.d[1] + r0, o.in.d[3]);
  // The 4-bit kernels walk 512-byte taps: the 4-bit register block for 8-bit
  // activations too (the 8-bit one would step 1,024 bytes a tap).
  const bool n4 = o.n4();
  // The top bit is set when the filter covers less than the input's depth. With 4-bit weights on
  // 16-bit activations the weight depth counts double: D = 16 against an input depth of 32 leaves
  // the bit clear, while 8-bit weights would set it.
  uint32_t flag = (uint64_t{n4 && o.h16 ? 2u : 1u} * o.wt.D < o.in.d[3]) ? 0x80000000u : 0u;
  if (o.h16 && o.wt.dtype == DType::QInt8 && o.bias.dims[3] == 128) flag += 128;
  auto* blk = reinterpret_cast<tolm_params*>(w + 14);
  const uint32_t base = o.h16 ? 1801 : 1792;
  if (n4) set_tolm_params_convw4b_dilatedConv(blk, base, o.wt.fh, o.wt.fw, o.wt.D, 0, flag);
  else set_tolm_params_dilatedConv(blk, base, o.wt.fh, o.wt.fw, o.wt.D, 0, flag);
  // Zero when the op has no control operand; misfit_kernel() has already refused that for a kernel
  // that would read it.
  w[28] = o.has_ctrl ? o.ctrl.addr : 0;
  w[30] = o.wt.fw;
  w[31] = o.wt.fh;
  // The taps get the same r0 and c0 that were added to the extents in set_head(), so both describe
  // positions from the start of the first block.
  dilated_conv::fill_taps(w + 32, {o.wt.fh, o.wt.fw, o.dh, o.dw, r0, c0, o.in.depth_blocks(), o.in.row_blocks(), o.h16});
}

}  // namespace

namespace dilated_conv {

// Writes two words per tap, a block table offset and a position within the block: first the fw
// columns from right to left, then the fh rows from top to bottom. The caller provides room for 2
// * (fw + fh) words.
void fill_taps(uint32_t* t, Taps const& g) {
  uint32_t prev = 0;
  for (uint32_t e = 0; e < g.fw; ++e) {
    // The rightmost column comes first, matching weight rows stored right to left. With fw = 3, dw
    // = 2 and c0 = 1 the columns are 5, 3, 1.
    const uint32_t c = g.dw * (g.fw - 1 - e) + g.c0;
    // The block index is rounded up, so the code holds the distance back from that block's start.
    // For 8-bit data it is 32 * (-c mod 8): columns 5, 3, 1 all use block 1 with codes 96, 160,
    // 224. For 16-bit data the two bits of -c mod 4 go to bits 1 and 7, so column 1 gives 130.
    const uint32_t code = g.h16 ? (((2 * c) & 2) | ((0u - 64 * c) & 128)) : (0u - 32 * c) & 255;
    *t++ = (g.h16 ? (c + 3) / 4 : (c + 7) / 8) * g.depth_blocks;
    *t++ = code ^ prev;
    // Codes are stored as the XOR with the previous one, so a running XOR restores them: 96, 160,
    // 224 are written as 96, 192, 64. Reordering or dropping a tap therefore changes the meaning
    // of those after it.
    prev = code;
  }
  for (uint32_t i = 0; i < g.fh; ++i) {
    const uint32_t r = g.r0 + g.dh * i;
    *t++ = r / 8 * g.row_blocks;
    *t++ = g.h16 ? r % 8 : r % 8 * 8;
  }
}

// Chooses by activation width, variant and weight flags. The v68 side looks at flag 0x10 for
// 16-bit activations only, which is why Ops::n4() ignores that bit for 8-bit activations there.
char const* kernel_name(bool h16, bool v73, uint32_t flags) {
  if (!v73) {
    if (!h16) return "tolm_convbbb_dilate_stride1";
    return (flags & 0x10) != 0 ? "tolm_convhnh_dilate_stride1" : "tolm_convhbh_dilate_stride1";
  }
  if (!h16) return (flags & 0x10) != 0 ? "tolm_v73_convbnb_dilate_stride1" : "tolm_v73_convbbb_dilate_stride1";
  // Tested before 0x10, so 16-bit weights win if both bits are set.
  if ((flags & 0x40) != 0) return "tolm_v73_convhhh_dilate_stride1";
  if ((flags & 0x10) != 0) return "tolm_v73_convhnh_dilate_stride1";
  return "tolm_v75_convhbh_dilate_stride1";
}

}  // namespace dilated_conv

namespace {

template <class T>
constexpr char const* t_name() {
  return T::element_size == 2 ? "ConcreteTensor<Tdefs::QUint16Crouton_TCM>" : "ConcreteTensor<Tdefs::QUint8Crouton_TCM>";
}
template <class WT>
constexpr char const* wt_name() {
  return std::is_same_v<WT, PkSWeightsTensor_TCM> ? "ConcreteTensor<Tdefs::pkSWeights_TCM>"
                                                   : "ConcreteTensor<Tdefs::SWeights_TCM>";
}

// The signature text of the execute lines.
template <int ARCH>
inline constexpr auto arch_text = [] {
  if constexpr (ARCH == 73) {
    return trisk::fixed_string("73");
  } else {
    return trisk::fixed_string("68");
  }
}();

template <class T, class WT, int ARCH>
char const* signature() {
  using trisk::ops_int::tensor_type_text;
  // Joined from the type names at compile time, so the log lines pay nothing for building it.
  return trisk::ops_int::joined_text<"int conv_dilated_layer_quant_impl(T &, const T &, const WT &, const "
                                     "Int32Tensor_TCM &, const Tensor &, const uint32_t, const uint32_t *) [T = ",
                                     tensor_type_text<T>, ", WT = ", tensor_type_text<WT>, ", MIN_TOLM_ARCH = ",
                                     arch_text<ARCH>, "]">();
}

// The plain reference loop: raw activations times the signed weight bytes
// (each row stored right to left), converted with the channel's words.
template <class T, class WT>
void reference(T& out, T const& in, WT const& weights, Ops const& o) {
  auto const* table = ptr_of<uint32_t const>(o.bias.addr);
  for (uint32_t b = 0; b < o.out.d[0]; ++b)
    for (uint32_t y = 0; y < o.out.d[1]; ++y)
      for (uint32_t x = 0; x < o.out.d[2]; ++x)
        for (uint32_t co = 0; co < o.out.d[3]; ++co) {
          // 64-bit: 16-bit activations overflow a 32-bit sum.
          int64_t acc = 0;
          // Input channels stop at the smaller of both depths, since the weight depth may reach
          // into the input's padding channels.
          for (uint32_t i = 0; i < o.wt.fh; ++i)
            for (uint32_t j = 0; j < o.wt.fw; ++j)
              for (uint32_t ci = 0; ci < o.wt.D && ci < o.in.d[3]; ++ci) {
                long const ii[4] = {long(b), long(y + i * o.dh), long(x + j * o.dw), long(ci)};
                // The column is mirrored to follow the stored order: with fw = 3, the leftmost
                // input column uses stored column 2.
                long const wi[4] = {long(i), long(o.wt.fw - 1 - j), long(ci), long(co)};
                const int64_t a = static_cast<int64_t>(*in.element_ptr(4, ii));
                acc += a * *static_cast<int8_t const*>(weights.element_addr(4, wi, nullptr));
              }
          // Finds the channel's scale in the 256-byte blocks of the bias table, its bias lying 32
          // words further on: channel 40 reads words 72 and 104.
          const uint32_t k = 64 * (co / 32) + co % 32;
          const uint32_t scale = table[k];
          const int32_t bias = static_cast<int32_t>(table[k + 32]);
          long const oi[4] = {long(b), long(y), long(x), long(co)};
          if constexpr (T::element_size == 2) {
            // The unit's 16-bit sums carry 8 fraction bits.
            *out.element_ptr(4, oi) = mxconvert_to_u16(acc * 256, bias, scale);
          } else {
            *out.element_ptr(4, oi) = mxconvert_to_u8(static_cast<int32_t>(acc), bias, scale);
          }
        }
}

// Shared body of the three op functions. It reads the dilation, checks the operands, then runs
// either a kernel once per batch or the reference loop. Refusals are logged and return 255 before
// any output is written.
template <class T, class WT, int ARCH>
GraphStatus impl(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias, Tensor const& dilation,
                 uint32_t F, Int32Tensor const* ctrl) {
  uint32_t dh = 0, dw = 0;
  // If the first read fails the second is skipped; both values are then replaced by 0 below so
  // that misfit_common() reports the problem.
  const bool dil_ok = unsigned_at(dilation, 0, &dh) && unsigned_at(dilation, 1, &dw);
  if (ZLOG_ENABLED(11)) {
    const auto od = trisk::ops_int::dims_of(out), id = trisk::ops_int::dims_of(in),
               wd = trisk::ops_int::dims_of(weights);
    ZLOG_DEBUG(kLogFile,
               "%s:308:DilatedConvLayer execute... outdims=%zdx%zdx%zdx%zd dims=%zdx%zdx%zdx%zd "
               "weights=%zdx%zdx%zdx%zd dilation=%zdx%zd, (%s)\n",
               zd(od[0]), zd(od[1]), zd(od[2]), zd(od[3]), zd(id[0]), zd(id[1]), zd(id[2]), zd(id[3]), zd(wd[0]),
               zd(wd[1]), zd(wd[2]), zd(wd[3]), zd(dh), zd(dw), signature<T, WT, ARCH>());
  }
  Ops o = ops_of(out, in, weights, bias, F, ctrl);
  // Must come before any check or build(), since the weight width and the tap table depend on
  // these fields.
  o.dh = dil_ok ? dh : 0, o.dw = dil_ok ? dw : 0, o.v73 = ARCH == 73;
  if (char const* why = misfit_common(o)) {
    OPLOG_ERROR("DilatedConvLayer_s1.opt: %s", why);
    return 255;
  }
  // Below 64 taps the kernel, from 64 on the reference loop; compile takes the
  // kernel at 64 too. At exactly 64 the reference loop's 8-bit weight read would
  // misread 4- and 16-bit weights, so those stay on the kernel (the record holds
  // 64 taps) rather than being refused.
  const uint64_t taps = uint64_t{o.wt.fh} + o.wt.fw;
  if (taps < 64 || (taps == 64 && (F & 0x50) != 0)) {
    char const* name = dilated_conv::kernel_name(o.h16, ARCH == 73, F);
    DilKernel const* k = dil_named(name);
    if (k == nullptr || k->call == nullptr) {
      OPLOG_ERROR("DilatedConvLayer_s1.opt: no kernel for this case (kernel %s)", name);
      return 255;
    }
    // Done only on this path: the reference loop has no use for the kernels' byte counts, block
    // order or control words.
    if (char const* why = misfit_kernel(o, *k)) {
      OPLOG_ERROR("DilatedConvLayer_s1.opt: %s (kernel %s)", why, name);
      return 255;
    }
    dil_conv_params rec{};
    // One record serves all batches. Only the two block table addresses change between calls,
    // while taps, register block and weights stay as built for the first batch.
    build(rec.w, o);
    for (uint32_t b = 0; b < o.out.d[0]; ++b) {
      prefetch_lines(rec.w[2], 4 * o.in.batch_blocks());
      prefetch_lines(rec.w[8], 4 * o.out.batch_blocks());
      k->call(rec);
      // Block table entries are 4 bytes each, so this moves to the next batch's entries.
      // misfit_kernel() has confirmed that the tables are long enough for this.
      rec.w[2] += 4 * o.in.batch_blocks();
      rec.w[8] += 4 * o.out.batch_blocks();
    }
    return 0;
  }
  ZLOG_WARN(kLogFile, "%s:321:WARNING:DilatedConvLayer_valid using reference code (%s)\n", signature<T, WT, ARCH>());
  // Reached with more than 64 taps only, since at exactly 64 these flags took the kernel path
  // above.
  if ((F & 0x50) != 0) {
    OPLOG_ERROR("DilatedConvLayer_s1.opt: the reference path reads 8-bit weights only (flags 0x%x)", F);
    return 255;
  }
  // misfit_kernel() was not run on this path, so the output channel count has to be tested here.
  if (o.wt.O < o.out.d[3]) {
    OPLOG_ERROR("DilatedConvLayer_s1.opt: the weights hold fewer output channels than the output");
    return 255;
  }
  reference(out, in, weights, o);
  return 0;
}

}  // namespace


// Without a flags operand F is 0, meaning 8-bit weights, and the v68 kernels are used.
template <class T, class WT>
GraphStatus conv_dilated_layer_quant(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                     Tensor const& dilation) {
  return impl<T, WT, 68>(out, in, weights, bias, dilation, 0, nullptr);
}

namespace {

bool flags_value(Tensor const& flags, uint32_t* F) {
  if (unsigned_at(flags, 0, F)) return true;
  OPLOG_ERROR("DilatedConvLayer_s1.opt: the flags operand holds no unsigned value");
  return false;
}

}  // namespace

template <class T, class WT>
GraphStatus conv_dilated_layer_quant_v68(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                         Tensor const& dilation, Tensor const& flags) {
  uint32_t F = 0;
  if (!flags_value(flags, &F)) return 255;
  return impl<T, WT, 68>(out, in, weights, bias, dilation, F, nullptr);
}

// The variant with control words, which it passes on by address; only this one can reach the
// kernels that take them.
template <class T, class WT>
GraphStatus conv_dilated_layer_quant_v73(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                         Tensor const& dilation, Tensor const& flags, Int32Tensor const& controls) {
  uint32_t F = 0;
  if (!flags_value(flags, &F)) return 255;
  return impl<T, WT, 73>(out, in, weights, bias, dilation, F, &controls);
}

namespace {

// The op function's name suffix of a variant.
template <int Variant>
inline constexpr auto variant_suffix = [] {
  if constexpr (Variant == 68) {
    return trisk::fixed_string("_v68");
  } else if constexpr (Variant == 73) {
    return trisk::fixed_string("_v73");
  } else {
    return trisk::fixed_string("");
  }
}();

// Compile: one image and kh + kw <= 64 get the record and the kernel's run
// function; anything else runs the execute body.
template <class T, class WT, int Variant>
struct DilCompile {
  // Text for the compile log line, differing between variants only in the function's suffix.
  static char const* compile_text() {
    return trisk::ops_int::joined_text<"trisk::Executable::ItemType conv_compile(Graph &, const OpT *) [OpT = "
                                       "trisk::TypicalOpWithCompiler<&conv_dilated_layer_quant",
                                       variant_suffix<Variant>, ", dil_conv_params>]">();
  }
  // Does at compile time what impl() does on its kernel path, with the dilation and flags fixed
  // into the record. It declines without logging; the execute body then repeats the checks and
  // reports the reason.
  template <class OpT>
  static trisk::exec_fn_t compile(Graph&, OpT const& op, dil_conv_params& rec) {
    auto const [out, in, weights, bias] = tolm_conv::operands_of<T, T, WT>(op);
    // The record describes a single batch and is not advanced between calls, hence the batch of 1.
    // The sum is 64-bit so that large dimensions cannot wrap below the limit.
    if (out.dim(0) != 1 || uint64_t{weights.dim(0)} + weights.dim(1) > 64) return nullptr;
    uint32_t F = 0, dh = 0, dw = 0;
    // Inputs 4 and 5 exist only in some variants, so the variant is tested before either is
    // touched. Input 3, the dilation, is common to all.
    if (Variant != 0 && !unsigned_at(*op.input(4), 0, &F)) return nullptr;
    if (!unsigned_at(*op.input(3), 0, &dh) || !unsigned_at(*op.input(3), 1, &dw)) return nullptr;
    Int32Tensor const* ctrl = Variant == 73 ? static_cast<Int32Tensor const*>(op.input(5)) : nullptr;
    Ops o = ops_of(out, in, weights, bias, F, ctrl);
    o.dh = dh, o.dw = dw, o.v73 = Variant == 73;
    DilKernel const* k = dil_named(dilated_conv::kernel_name(o.h16, Variant == 73, F));
    if (k == nullptr || k->call == nullptr || misfit_common(o) != nullptr || misfit_kernel(o, *k) != nullptr)
      return nullptr;
    // Runs only after both misfit checks passed: build() itself tests nothing, and a filter with
    // too many taps would write past the record.
    build(rec.w, o);
    if (k->takes_conv) tolm_conv::bound_passes(o.ctrl.addr, pass_bound(o));
    ZLOG_DEBUG(kLogFile, "%s:479:>>>>>>>>>>>>>>>>>>> HEY HEY compiler for %s\n", compile_text());
    return k->run;
  }
};

using U8 = QUint8CroutonTensor_TCM;
using U16 = QUint16CroutonTensor_TCM;
using Xw = SWeightsTensor_TCM;
using Xp = PkSWeightsTensor_TCM;

template <class T, class WT>
using D0 = tolm_conv::TolmConvOp<&conv_dilated_layer_quant<T, WT>, dil_conv_params, DilCompile<T, WT, 0>, 0>;
template <class T, class WT>
using D68 = tolm_conv::TolmConvOp<&conv_dilated_layer_quant_v68<T, WT>, dil_conv_params, DilCompile<T, WT, 68>, 0>;
template <class T, class WT>
using D73 = tolm_conv::TolmConvOp<&conv_dilated_layer_quant_v73<T, WT>, dil_conv_params, DilCompile<T, WT, 73>, 0>;

// All variants share this one name and differ in their operand lists and tensor types.
constexpr trisk::fixed_string kDilName = "q::DilatedConvLayer_s1.opt";

}  // namespace

// Packed weights are registered for 8-bit activations only; 16-bit activations take the unpacked
// type in each variant.
ZP_REGISTER_OPS(trisk::op_of_class<kDilName, D0<U8, Xw>>, trisk::op_of_class<kDilName, D0<U8, Xp>>,
                trisk::op_of_class<kDilName, D0<U16, Xw>>, trisk::op_of_class<kDilName, D68<U8, Xw>>,
                trisk::op_of_class<kDilName, D68<U8, Xp>>, trisk::op_of_class<kDilName, D68<U16, Xw>>,
                trisk::op_of_class<kDilName, D73<U8, Xw>>, trisk::op_of_class<kDilName, D73<U8, Xp>>,
                trisk::op_of_class<kDilName, D73<U16, Xw>>);

// Explicit instantiations cover the unpacked weight type; the packed forms are instantiated
// through the registration above.
template GraphStatus conv_dilated_layer_quant<U8, Xw>(U8&, U8 const&, Xw const&, Int32Tensor_TCM const&, Tensor const&);
template GraphStatus conv_dilated_layer_quant<U16, Xw>(U16&, U16 const&, Xw const&, Int32Tensor_TCM const&,
                                                       Tensor const&);
template GraphStatus conv_dilated_layer_quant_v68<U8, Xw>(U8&, U8 const&, Xw const&, Int32Tensor_TCM const&,
                                                          Tensor const&, Tensor const&);
template GraphStatus conv_dilated_layer_quant_v68<U16, Xw>(U16&, U16 const&, Xw const&, Int32Tensor_TCM const&,
                                                           Tensor const&, Tensor const&);
template GraphStatus conv_dilated_layer_quant_v73<U8, Xw>(U8&, U8 const&, Xw const&, Int32Tensor_TCM const&,
                                                          Tensor const&, Tensor const&, Int32Tensor const&);
template GraphStatus conv_dilated_layer_quant_v73<U16, Xw>(U16&, U16 const&, Xw const&, Int32Tensor_TCM const&,
                                                           Tensor const&, Tensor const&, Int32Tensor const&);

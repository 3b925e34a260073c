// PReLU with generated scale tables. The scale generator folds the two steps,
// an extra shift and each channel's slope into one word per channel (S_pos,
// S_neg); FastPRelu applies them with the 16-bit crouton kernel where the
// blocks of input and output line up, and otherwise runs the reference PRelu,
// which reads real values at broadcast coordinates.
#include "ops/unary/prelu.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/quant_activation.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace {

using namespace trisk::ops_int;

// Scale generation and application are separate ops: fastprelu_scalegen writes one word per
// channel, and fastprelu16_impl reads such a table beside the tensors. The fast body runs a chain
// of checks on block tables, shift and table length to decide whether prelu_h_111d can take the
// call; a failed check sends it to prelu_impl, which ignores the table and works from alpha. For
// that reason alpha must match the table's slopes. prelu_impl walks the output's coordinates and
// maps each one back to the input and the slopes.
constexpr char kLogFile[] = "prelu";

// The real value of element (b, h, w, d): dequantized for quantized types.
template <class T>
float real_at(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  // A plain Tensor goes through its run-time interface; concrete types read the code directly and,
  // when quantized, subtract the offset in integers before scaling.
  if constexpr (std::is_same_v<T, Tensor>) {
    trisk::InterfaceRef r;
    void const* p = element_at(t, b, h, w, d, &r);
    return r.read_float(p);
  } else {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    if constexpr (T::is_quantized) {
      return t.interface_scale() * static_cast<float>(static_cast<int32_t>(*t.element_ptr(4, idx)) - t.interface_offset());
    } else {
      return static_cast<float>(*t.element_ptr(4, idx));
    }
  }
}

float scalar_of(Tensor const& t) {
  trisk::InterfaceRef r;
  void const* p = element_at(t, 0, 0, 0, 0, &r);
  return r.read_float(p);
}

// No bound is tested here, so the caller has to establish with holds_depth that depth d exists.
float scalar_of_at(Tensor const& t, unsigned d) {
  trisk::InterfaceRef r;
  void const* p = element_at(t, 0, 0, 0, d, &r);
  return r.read_float(p);
}

// Casting a float outside the integer's range is undefined, so both limits are tested first and a
// NaN is sent to 0.
int32_t trunc_sat(float v, int32_t lo, int32_t hi) {
  if (!(v == v)) return 0;
  if (v <= static_cast<float>(lo)) return lo;
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<int32_t>(v);
}

// One broadcast coordinate: the output's where the extents agree, else 0.
inline unsigned bc(unsigned extent, unsigned out_extent, unsigned c) { return extent == out_extent ? c : 0; }

}  // namespace

// Word c carries the positive multiplier in its low half and the negated slope product in its high
// half. Equal steps, n = 1 and a slope of 0.25 give S = 16384, s_pos = 0x4000, s_neg = -4096
// (0xF000) and the word 0xF0004000. A table of depth 0 succeeds before the operands are checked.
GraphStatus fastprelu_scalegen(Int32Tensor& table, Tensor const& alpha, Tensor const& step_in,
                               Tensor const& step_out, Tensor const& shift) {
  const dims4 ad = dims_of(alpha);
  const unsigned D = dims_of(table)[3];
  if (D == 0) return 0;
  if (!holds_depth(step_in, 1) || !holds_depth(step_out, 1) || !holds_depth(shift, 1) ||
      !holds_depth(alpha, ad[3] == 1 ? 1 : D) || table.total_storage_elements() < D) {
    OPLOG_ERROR("FastPRelu_ScaleGen: operands hold fewer elements than the table's %u channels", D);
    return -1;
  }
  const float si = scalar_of(step_in), so = scalar_of(step_out);
  const float nf = scalar_of(shift);
  // Limiting n to ±64 ahead of the cast keeps it defined for huge floats; a NaN counts as 0.
  const int n = nf != nf ? 0 : nf >= 64.0f ? 64 : nf <= -64.0f ? -64 : static_cast<int>(nf);
  const float S = si / (so * std::ldexp(1.0f, n)) * 32768.0f;
  const int32_t s_pos = trunc_sat(S, 0, 65535);
  auto* w = static_cast<uint32_t*>(table.raw_data());
  for (unsigned c = 0; c < D; ++c) {
    const float a = scalar_of_at(alpha, ad[3] == 1 ? 0 : c);
    // A slope tensor of depth 1 serves all channels. The product is negated, so large positive
    // slopes stop at -32768 and large negative ones at 32767.
    const int32_t s_neg = trunc_sat(-a * S, -32768, 32767);
    w[c] = (static_cast<uint32_t>(s_neg) << 16) | static_cast<uint32_t>(s_pos);
  }
  return 0;
}

// The output's dims steer the walk, and input and slopes are both broadcast to them: slopes of
// 1x1x1x8 under an output of 1x4x4x8 are read at (0, 0, 0, d). An output without elements succeeds
// before the operands are checked.
template <class T, class TA>
int prelu_impl(T& out, T const& in, TA const& alpha) {
  const dims4 o = dims_of(out), e = dims_of(in), a = dims_of(alpha);
  if (o[0] == 0) return 0;
  if (count_of(o) == 0) return 0;
  if (!holds_elements(in) || !holds_elements(alpha) || !storage_covers_dims(out) || count_of(e) == 0 ||
      count_of(a) == 0) {
    OPLOG_ERROR("PRelu: input %ux%ux%ux%u or slopes %ux%ux%ux%u cannot be read for the output %ux%ux%ux%u", e[0], e[1],
                e[2], e[3], a[0], a[1], a[2], a[3], o[0], o[1], o[2], o[3]);
    return -1;
  }
  for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    const float x = real_at(in, bc(e[0], o[0], b), bc(e[1], o[1], h), bc(e[2], o[2], w), bc(e[3], o[3], d));
    const float s = real_at(alpha, bc(a[0], o[0], b), bc(a[1], o[1], h), bc(a[2], o[2], w), bc(a[3], o[3], d));
    // Written as 0 > x so that NaN and -0 fail the test and pass through without the slope.
    const float y = 0.0f > x ? s * x : x;
    if constexpr (std::is_same_v<T, Tensor>) {
      trisk::InterfaceRef r;
      void* p = element_at(out, b, h, w, d, &r);
      r.write_float(p, y);
    } else {
      long idx[4] = {long(b), long(h), long(w), long(d)};
      if constexpr (T::is_quantized) {
        *out.element_ptr(4, idx) =
            trisk::ops_int::quantize_code<uint16_t>(y, out.interface_scale_recip(), float(out.interface_offset()));
      } else {
        *out.element_ptr(4, idx) = y;
      }
    }
  });
  return 0;
}

// Tries the block kernel and otherwise runs the reference. The checks build on one another, as
// later ones read what earlier ones have shown to exist, so their order matters.
template <class T>
int fastprelu16_impl(T& out, T const& in, Int32Tensor const& shift, Int32Tensor const& table, Tensor const& alpha) {
  const CroutonGrid<T> gi(in), go(out);
  const unsigned nb = in.blocktab_len();
  const unsigned D = dims_of(out)[3];
  const unsigned chunks = (D + 31) / 32;
  // The kernel reads 32 words per depth chunk; a table of D words is padded
  // out on the stack (zero multipliers beyond D) when its storage is shorter.
  constexpr unsigned kMaxPaddedChunks = 64;
  const unsigned words = table.total_storage_elements();
  // Guards the reads that follow: the shift word, the first D table words, and the stack copy,
  // whose size is bounded by kMaxPaddedChunks.
  bool fast = nb == out.blocktab_len() && gi.starts_at_block_origin() && shift.total_storage_elements() >= 1 &&
              chunks > 0 && words >= D && (words >= 32 * chunks || chunks <= kMaxPaddedChunks);
  uint32_t n = 16;
  // Read as unsigned, so a negative shift becomes huge and the test n <= 15 rejects it along with
  // the too large ones.
  if (fast) n = *static_cast<uint32_t const*>(shift.storage_word());
  fast = fast && n <= 15;
  // The kernel visits entries c + i x stride of each table: they must exist.
  const unsigned per_chunk = chunks == 0 ? 0 : nb / chunks;
  // per_chunk > 0 comes first because per_chunk - 1 would wrap at 0. With nb = 8, two chunks and
  // depth_blocks = 2, per_chunk is 4 and the last index visited is 1 + 3 · 2 = 7, still under 8.
  if (fast) {
    fast = per_chunk > 0 && (chunks - 1) + uint64_t{per_chunk - 1} * gi.depth_blocks < nb &&
           (chunks - 1) + uint64_t{per_chunk - 1} * go.depth_blocks < out.blocktab_len();
  }
  if (fast) {
    // The kernel is handed the raw pointer tables, so a null entry in either one rules it out.
    for (unsigned i = 0; i < nb && fast; ++i) fast = in.blocktab_ptr()[i] != nullptr && out.blocktab_ptr()[i] != nullptr;
  }
  if (!fast) {
    prelu_impl(out, in, alpha);
    return 0;
  }
  auto const* params = static_cast<uint16_t const*>(table.storage_word());
  alignas(128) uint32_t padded[32 * kMaxPaddedChunks];
  // For D = 40 and a table of 40 words, chunks is 2: 256 bytes are cleared, then 160 copied.
  if (words < 32 * chunks) {
    std::memset(padded, 0, 128 * chunks);
    std::memcpy(padded, params, 4 * D);
    params = reinterpret_cast<uint16_t const*>(padded);
  }
  // n is at most 15 here, so sh already lies in 0..15; n = 3 gives 12.
  const int32_t sh = 15 - static_cast<int32_t>(n);
  prelu_h_111d(reinterpret_cast<uint16_t* const*>(out.blocktab_ptr()),
               reinterpret_cast<uint16_t const* const*>(in.blocktab_ptr()),
               params, sh < 0 ? 0 : sh > 15 ? 15 : sh,
               static_cast<int32_t>(D), static_cast<int32_t>(per_chunk), in.interface_offset() & 0xFFFF,
               out.interface_offset(), static_cast<int32_t>(gi.depth_blocks), static_cast<int32_t>(go.depth_blocks));
  return 0;
}

// Shares the signature of fastprelu16_impl so that flat tensors can register under the same op;
// shift and table go unread.
template <class T>
int fastprelu16_fallback(T& out, T const& in, Int32Tensor const&, Int32Tensor const&, Tensor const& alpha) {
  prelu_impl(out, in, alpha);
  return 0;
}

template int prelu_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Tensor const&);
template int prelu_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, PlainFloatTensor const&);
template int prelu_impl(PlainFloatTensor&, PlainFloatTensor const&, PlainFloatTensor const&);
template int prelu_impl(Tensor&, Tensor const&, Tensor const&);
template int prelu_impl(QuantUint16Tensor&, QuantUint16Tensor const&, Tensor const&);
template int fastprelu16_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&,
                              Int32Tensor const&, Tensor const&);
template int fastprelu16_fallback(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&,
                                  Int32Tensor const&, Tensor const&);

// FastPRelu leads to the kernel body for croutons and to the fallback for flat tensors, while
// PRelu goes straight to prelu_impl. The names ending in .tcm are bound to TCM types only.
ZP_REGISTER_OPS(
    trisk::op<"q::FastPRelu_ScaleGen", &fastprelu_scalegen>,
    trisk::op<"q::FastPRelu", &fastprelu16_impl<QUint16CroutonTensor>>,
    trisk::op<"q::FastPRelu.tcm", &fastprelu16_impl<QUint16CroutonTensor_TCM>>,
    trisk::op<"q::FastPRelu", &fastprelu16_fallback<QuantUint16Tensor>>,
    trisk::op<"q::FastPRelu", &fastprelu16_fallback<QuantUint16Tensor_TCM>>,
    trisk::op<"q::FastPRelu.tcm", &fastprelu16_fallback<QuantUint16Tensor_TCM>>,
    trisk::op<"q::PRelu.tcm", &prelu_impl<QUint16CroutonTensor_TCM, Tensor>>,
    trisk::op<"q::PRelu", &prelu_impl<QUint16CroutonTensor, PlainFloatTensor>>,
    trisk::op<"q::PRelu", &prelu_impl<PlainFloatTensor, PlainFloatTensor>>,
    trisk::op<"q::PRelu", &prelu_impl<Tensor, Tensor>>);

// "q::lstm.monolithic": one quantized LSTM step for B rows. Every tensor the
// step touches is checked against the sizes it reads and writes before
// anything is written; the stages then run over every unit of a row.
#include "ops/rnn/monolithic_lstm.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/im2col_matmul.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/rnn/monolithic_lstm_opt.h"
#include "ops/common/op_util.h"

namespace {

// Computes one recurrent step in integer codes. Each gate multiplies the previous hidden bytes by
// its weights, adds an input-side tensor computed beforehand and an optional peephole term, and
// leaves 16-bit codes in a slice of out3, which serves as scratch memory. The f, g and i gates
// come first, the new cell is built from them row by row, and the o gate then reads that new cell.
// Hidden bytes follow, optionally projected, and the new states are copied out last. Bits of a
// control word switch projection, layer normalization, peepholes and the coupled input gate.
constexpr char kLogFile[] = "monolithic_lstm";

using namespace trisk::lstm_stage;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

template <class T>
uint8_t const* bytes_of(T const& t) {
  return static_cast<uint8_t const*>(const_cast<T&>(t).raw_data());
}
template <class T>
uint8_t* bytes_of(T& t) {
  return static_cast<uint8_t*>(t.raw_data());
}

// Whether the tensor's storage is there for n elements.
bool holds(Tensor const& t, uint64_t n) {
  // Counts stored elements rather than dims, and accepts a need of zero even when the storage
  // pointer is null.
  return n == 0 || (n <= t.total_storage_elements() && const_cast<Tensor&>(t).raw_data() != nullptr);
}

// Reinterprets the bits instead of converting the number: a word of 0x3F800000 reads as 1.0.
float word_float(int32_t const* w, unsigned i) { return std::bit_cast<float>(w[i]); }

// The control word: in1's first element as a real, truncated to 32 bits.
uint32_t control_word(float x) {
  // NaN turns every option off. The range tests must precede the casts, because converting a float
  // outside the target type's range is undefined.
  if (!(x == x)) return 0;
  if (x >= 4294967295.0f) return 0xFFFFFFFFu;
  if (x <= -2147483648.0f) return 0x80000000u;
  // Going through int64 keeps negative values defined: -1.0 becomes 0xFFFFFFFF. A word of 26.0
  // gives 0x1A, which sets projection, peephole and coupling.
  return static_cast<uint32_t>(static_cast<int64_t>(x));
}

// One gate's recurrent tensors and words.
template <class TP, class TW, class TV, class TC>
struct Gate {
  // The members are references, so a Gate must not outlive the tensors it was built from; here
  // each one lives only for its gate_stage call.
  TP const& pre;
  TW const& w;
  TV const& v;
  // Index of the parameter word that holds the gate's target scale as float bits.
  unsigned step_word;
  TC const* peep;  // null: no peephole for this gate
  unsigned peep_word;
};

// Weights come in tiles of 32 output columns, with the input depth rounded up to groups of 4, so
// one group of one tile takes 128 bytes. For 64 columns and depth 10 that is 2 tiles, 3 groups and
// 768 bytes, plus 64 elements in v.
template <class TW, class TV>
bool matmul_operands_ok(TW const& w, TV const& v, uint32_t cols, uint32_t depth) {
  const uint32_t tiles = dims_of(w)[0];
  const uint64_t groups = (uint64_t{depth} + 3) / 4;
  return uint64_t{tiles} * 32 == cols && holds(w, uint64_t{tiles} * groups * 128) && holds(v, cols);
}

// The recurrent products of one gate into S0, rescaled with the input side
// and the peephole term into the gate's 16-bit codes.
template <class TP, class TW, class TV, class TC, class TH>
void gate_stage(Gate<TP, TW, TV, TC> const& g, TH const& h_prev, int32_t const* words, uint16_t const* cell,
                int32_t* s0, uint16_t* dst, uint32_t B, uint32_t N, uint32_t Din) {
  const uint32_t tiles = dims_of(g.w)[0];
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "matmul_qu8xqu8_32 execute... batches: %u, in_depth: %u, out_chunks: %u\n", B, Din,
             tiles);
  auto const* act = bytes_of(h_prev);
  auto const* wb = bytes_of(g.w);
  auto const* vb = reinterpret_cast<int32_t const*>(bytes_of(g.v));
  // Each row is a separate product: N accumulators out, Din hidden bytes in. The next gate
  // overwrites s0, so its values must be used up before this function returns.
  for (uint32_t b = 0; b < B; ++b)
    matmul_qu8xqu8_32(s0 + size_t{b} * N, act + size_t{b} * Din, wb, vb, g.w.interface_offset(),
                      h_prev.interface_offset(), static_cast<int32_t>(Din), static_cast<int32_t>(tiles));
  ZLOG_WARN(kLogFile, ZP_OPLOG_AT "WARNING:num_units should be aligned 64, num_units & 63 = %u\n", N & 63);
  const float target = word_float(words, g.step_word);
  // Accumulators and input-side values carry different scales; both are brought to the gate's
  // target scale before they are added.
  const Rescale acc = rescale_of(g.v.interface_scale(), target);
  const Rescale pre = rescale_of(g.pre.interface_scale(), target);
  auto const* p = reinterpret_cast<int32_t const*>(bytes_of(g.pre));
  auto const* pw = g.peep ? reinterpret_cast<uint16_t const*>(bytes_of(*g.peep)) : nullptr;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t n = 0; n < N; ++n) {
      const size_t e = size_t{b} * N + n;
      // The sum is formed in 64 bits and then clamped, so two large terms of the same sign
      // saturate instead of wrapping.
      int32_t v = sarn::saturate<int32_t>(int64_t{rescale(p[e], pre)} + rescale(s0[e], acc));
      // Cell codes are indexed per row and unit, but the peephole weights only per unit, so all
      // rows share them.
      if (pw) v = sarn::saturate<int32_t>(int64_t{v} + peephole(cell[e], pw[n], words, g.peep_word));
      dst[e] = preact_code(v);
    }
}

// A row's gate codes, layer-normalized when `norm` with its weights and bias.
template <class TG, class TB>
struct NormGate {
  TG const& gamma;
  TB const& beta;
};

template <class TG, class TB>
void normalize_row(uint16_t* row, uint32_t N, uint32_t n, NormGate<TG, TB> const& g) {
  // Must be computed before the loop, which overwrites the row it is taken from. Only the first n
  // codes are handed to it, yet all N units are then normalized with the result.
  const NormRow r = norm_row(row, n, g.gamma.interface_scale());
  auto const* gm = reinterpret_cast<int16_t const*>(bytes_of(g.gamma));
  auto const* bt = reinterpret_cast<int32_t const*>(bytes_of(g.beta));
  for (uint32_t j = 0; j < N; ++j) row[j] = norm_element(row[j], gm[j], bt[j], r);
}

}  // namespace

// Returns 255 when a check refuses the operands and 0 otherwise. The numbered stages depend on
// their order: the scratch slices filled by one are the input of later ones.
template <class TH, class TP, class TW, class TV, class TC, class TG, class TB, class TS>
int lstm_monolithic_flat_single(TH& out0, TC& out1, TH& out2, TS& out3, Int32Tensor const& in0, Tensor const& in1,
                                TP const& pf, TP const& pg, TP const& po, TP const& pi, TW const& wf, TW const& wg,
                                TW const& wo, TB const& bf, TB const& bg, TB const& bo, TH const& h_prev,
                                TC const& c_prev, TG const& gi, TG const& gf, TG const& gg, TG const& go,
                                TW const& wi, TC const& peep_i, TC const& peep_f, TC const& peep_o, TB const& bi,
                                TW const& wproj, TV const& vproj, TV const& vf, TV const& vg, TV const& vo,
                                TV const& vi) {
  // 1. The control word.
  if (!trisk::ops_int::holds_elements(in1) || trisk::ops_int::count_of(dims_of(in1)) == 0) {
    OPLOG_ERROR("lstm_monolithic_flat: the control word tensor holds no element");
    return 255;
  }
  trisk::InterfaceRef ref;
  // The argument is evaluated before read_float runs, so ref has already been through element_at
  // when it interprets the element.
  const uint32_t ctrl = control_word(ref.read_float(trisk::ops_int::element_at(in1, 0, 0, 0, 0, &ref)));
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "lstm_monolithic_flat: lstm_ctrl 0x%lx\n", static_cast<unsigned long>(ctrl));
  const bool proj = ctrl & 0x2, norm = ctrl & 0x4, peep = ctrl & 0x8, coupled = ctrl & 0x10;

  // 2. Sizes, checked before the scratch is laid out.
  if (!holds(in0, 66)) {
    OPLOG_ERROR("lstm_monolithic_flat: the parameter vector holds %u words, 66 are read", in0.total_storage_elements());
    return 255;
  }
  auto const* w = reinterpret_cast<int32_t const*>(bytes_of(in0));
  const uint32_t N = dims_of(out1)[3], B = dims_of(out0)[2], Dout = dims_of(out0)[3], Din = dims_of(h_prev)[3];
  const uint64_t NB = uint64_t{N} * B, BD = uint64_t{B} * Dout;
  const uint32_t real_n = static_cast<uint32_t>(w[2]);
  bool ok = shift_words_ok(w);
  if (!ok) OPLOG_ERROR("lstm_monolithic_flat: a shift word lies outside 0..31");
  // Only the first failed condition is logged. Later conditions are still evaluated after a
  // failure, so none may rely on an earlier one having held.
  auto need = [&](bool c, char const* what) {
    if (ok && !c) {
      OPLOG_ERROR("lstm_monolithic_flat: %s", what);
      ok = false;
    }
  };
  // The upper bound also keeps BD and 2 * NB within int32, which the casts at the final copies
  // need.
  need(16 * NB + 4 * BD <= INT32_MAX && holds(out3, 16 * NB + 4 * BD), "the scratch tensor is too small");
  need(dims_of(h_prev)[2] == B && holds(h_prev, uint64_t{B} * Din), "the previous hidden state does not match");
  need(holds(c_prev, NB) && holds(out1, NB), "a cell state tensor is too small");
  need(holds(out2, BD) && holds(out0, BD), "a hidden output tensor is too small");
  // Without projection BD bytes are copied out of s7, which holds NB hidden bytes; a wider output
  // would read past them.
  need(proj || Dout <= N, "without projection the output is wider than the cell");
  need(matmul_operands_ok(wf, vf, N, Din) && matmul_operands_ok(wg, vg, N, Din) && matmul_operands_ok(wo, vo, N, Din),
       "recurrent weights do not give num_units columns");
  need(coupled || matmul_operands_ok(wi, vi, N, Din), "the input gate's weights do not give num_units columns");
  need(holds(pf, NB) && holds(pg, NB) && holds(po, NB) && (coupled || holds(pi, NB)),
       "an input-side tensor does not hold the time slice");
  need(!peep || (holds(peep_f, N) && holds(peep_o, N) && (coupled || holds(peep_i, N))),
       "a peephole weight tensor is too small");
  // Normalization is computed over the first real_n units, so a count of zero or above the row
  // length is refused when it is enabled.
  need(!norm || (real_n >= 1 && real_n <= N), "the real num_units lies outside 1..num_units");
  need(!norm || (holds(gf, N) && holds(gg, N) && holds(go, N) && holds(bf, N) && holds(bg, N) && holds(bo, N) &&
                 (coupled || (holds(gi, N) && holds(bi, N)))),
       "a layer-norm tensor is too small");
  // The projection swaps the roles: N hidden bytes are the depth and Dout the columns, so Dout
  // must be a multiple of 32 here.
  need(!proj || matmul_operands_ok(wproj, vproj, Dout, N), "the projection weights do not give Dout columns");
  if (!ok) return 255;
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "lstm_monolithic_flat: buffer size Ok.\n");
  ZLOG_DEBUG(kLogFile,
             ZP_OPLOG_AT "lstm_monolithic_flat execute with real N = %u, real Dout = %u, N = %u, Dout = %u, "
                         "time = %u, direction = %s...\n",
             real_n, static_cast<uint32_t>(w[1]), N, Dout, dims_of(out0)[1], w[0] == 0 ? "forward" : "reversed");

  // The slices lie end to end. With N = 64, B = 2 and Dout = 32, NB is 128 and BD is 64: s1 starts
  // at byte 512, s5 at 1536, s6 at 1792 and s7 at 2048, ending at 2176 of the 2304 bytes required.
  uint8_t* base = bytes_of(out3);
  auto* s0 = reinterpret_cast<int32_t*>(base);
  auto* s1 = reinterpret_cast<uint16_t*>(base + 4 * NB);
  auto* s2 = reinterpret_cast<uint16_t*>(base + 6 * NB);
  auto* s3 = reinterpret_cast<uint16_t*>(base + 8 * NB);
  auto* s4 = reinterpret_cast<uint16_t*>(base + 10 * NB);
  auto* s5 = reinterpret_cast<int32_t*>(base + 12 * NB);
  auto* s6 = reinterpret_cast<uint16_t*>(base + 12 * NB + 4 * BD);
  auto* s7 = base + 14 * NB + 4 * BD;
  auto const* cell = reinterpret_cast<uint16_t const*>(bytes_of(c_prev));
  const uint32_t zc = static_cast<uint32_t>(c_prev.interface_offset());

  // With no rows all stages are skipped, and the zero counts skip the copies as well.
  if (B != 0) {
    // 3. f, g and (unless coupled) i.
    using G = Gate<TP, TW, TV, TC>;
    // The f and i gates take their peephole from the previous cell state; g never has one.
    gate_stage(G{pf, wf, vf, 9, peep ? &peep_f : nullptr, 35}, h_prev, w, cell, s0, s1, B, N, Din);
    gate_stage(G{pg, wg, vg, 10, nullptr, 0}, h_prev, w, cell, s0, s2, B, N, Din);
    if (!coupled) gate_stage(G{pi, wi, vi, 12, peep ? &peep_i : nullptr, 47}, h_prev, w, cell, s0, s4, B, N, Din);

    // 4-6. Activations and the cell update, row by row.
    const ActParams af = act_params(w, 15), ag = act_params(w, 19), ao = act_params(w, 23), ai = act_params(w, 27),
                    ac = act_params(w, 31);
    const CellWords cw = cell_words(w);
    std::vector<uint16_t> fr(N), gr(N), ir(N);
    for (uint32_t b = 0; b < B; ++b) {
      const size_t r0 = size_t{b} * N;
      // Normalization works on these row copies, so the scratch slices keep the gate codes as
      // gate_stage left them.
      std::memcpy(fr.data(), s1 + r0, 2 * size_t{N});
      std::memcpy(gr.data(), s2 + r0, 2 * size_t{N});
      if (!coupled) std::memcpy(ir.data(), s4 + r0, 2 * size_t{N});
      if (norm) {
        normalize_row(fr.data(), N, real_n, NormGate<TG, TB>{gf, bf});
        normalize_row(gr.data(), N, real_n, NormGate<TG, TB>{gg, bg});
        if (!coupled) normalize_row(ir.data(), N, real_n, NormGate<TG, TB>{gi, bi});
      }
      for (uint32_t j = 0; j < N; ++j) {
        const uint16_t f = activate(fr[j], af), g = activate(gr[j], ag);
        // The coupled input gate is the complement of f on the full 16-bit scale: f = 20000 gives
        // i = 45535.
        const uint16_t i = coupled ? sarn::saturate<uint16_t>(65535 - int32_t{f}) : activate(ir[j], ai);
        // The new cell goes to scratch, not to out1, so the previous cell state is still intact
        // for the rows that follow.
        s6[r0 + j] = cell_update(f, i, g, cell[r0 + j], zc, cw);
      }
    }

    // 7. o from the new cell.
    gate_stage(G{po, wo, vo, 11, peep ? &peep_o : nullptr, 43}, h_prev, w, s6, s0, s3, B, N, Din);

    // 8. The hidden bytes.
    ZLOG_WARN(kLogFile, ZP_OPLOG_AT "WARNING:num_units should be aligned 64, num_units & 63 = %u\n", N & 63);
    // A limit of magnitude 1e-6 or less means no clipping. The bounds themselves are quantized
    // bytes in words 7 and 8.
    const bool out_clip = std::fabs(word_float(w, 6)) > 1e-6f;
    const uint8_t hi = static_cast<uint8_t>(w[7]), lo = static_cast<uint8_t>(w[8]);
    for (uint32_t b = 0; b < B; ++b) {
      const size_t r0 = size_t{b} * N;
      std::memcpy(fr.data(), s3 + r0, 2 * size_t{N});
      if (norm) normalize_row(fr.data(), N, real_n, NormGate<TG, TB>{go, bo});
      for (uint32_t j = 0; j < N; ++j) {
        uint8_t h = hidden_byte(activate(fr[j], ao), activate(s6[r0 + j], ac), w);
        // With projection the clip is left to the projected values, so the projection sees
        // unclipped hidden bytes.
        if (!proj && out_clip) h = std::min(std::max(h, lo), hi);
        s7[r0 + j] = h;
      }
    }

    // 9. The projection straight into out2.
    if (proj) {
      const uint32_t tiles = dims_of(wproj)[0];
      ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "matmul_qu8xqu8_32 execute... batches: %u, in_depth: %u, out_chunks: %u\n", B,
                 N, tiles);
      for (uint32_t b = 0; b < B; ++b)
        matmul_qu8xqu8_32(s5 + size_t{b} * Dout, s7 + size_t{b} * N, bytes_of(wproj),
                          reinterpret_cast<int32_t const*>(bytes_of(vproj)), wproj.interface_offset(), w[13],
                          static_cast<int32_t>(N), static_cast<int32_t>(tiles));
      // The accumulators' scale is the hidden bytes' scale in word 14 times that of the weights;
      // word 13 supplied the matching offset to the product.
      const Rescale r = rescale_of(word_float(w, 14) * wproj.interface_scale(), out0.interface_scale());
      ZLOG_WARN(kLogFile, ZP_OPLOG_AT "WARNING:length should be aligned 64, length & 63 = %u\n",
                static_cast<uint32_t>(BD & 63));
      uint8_t* o2 = bytes_of(out2);
      // The bytes in out2 are coded with out0's scale and offset, because stage 10 copies them to
      // out0 unchanged.
      const int32_t z = out0.interface_offset();
      for (uint64_t e = 0; e < BD; ++e) {
        // The offset is added in 64 bits and the sum narrowed in clamped steps: a rescaled 300
        // with offset 10 gives 310 and is stored as 255.
        uint8_t v = sarn::saturate<uint8_t>(sarn::saturate<int16_t>(sarn::saturate<int32_t>(int64_t{rescale(s5[e], r)} + z)));
        if (out_clip) v = std::max(std::min(v, hi), lo);
        o2[e] = v;
      }
    }
  }

  // 10. The copies of the new states.
  if (!proj && BD != 0) vmemcpy_h(bytes_of(out2), s7, static_cast<int32_t>(BD));
  // Copies from out2, so it has to follow whichever step filled out2, the projection or the copy
  // just above.
  if (BD != 0) vmemcpy_h(bytes_of(out0), bytes_of(out2), static_cast<int32_t>(BD));
  // Cell codes are two bytes each, hence twice the element count.
  if (NB != 0) vmemcpy_h(bytes_of(out1), s6, static_cast<int32_t>(2 * NB));
  return 0;
}

// S is the storage suffix pasted onto the operand types. The parameter words and the control
// tensor carry no suffix, so they have the same type in both variants.
#define ZP_LSTM_INSTANCE(S)                                                                                          \
  template int lstm_monolithic_flat_single<ZP_LSTM_TYPES(S)>(                                                        \
      QuantUint8Tensor##S&, QuantUint16Tensor##S&, QuantUint8Tensor##S&, QuantUint8Tensor##S&, Int32Tensor const&,     \
      Tensor const&, QuantInt32Tensor##S const&, QuantInt32Tensor##S const&, QuantInt32Tensor##S const&,               \
      QuantInt32Tensor##S const&, QuantUint8Tensor##S const&, QuantUint8Tensor##S const&, QuantUint8Tensor##S const&,  \
      Int32Tensor##S const&, Int32Tensor##S const&, Int32Tensor##S const&, QuantUint8Tensor##S const&,                 \
      QuantUint16Tensor##S const&, QuantInt16Tensor##S const&, QuantInt16Tensor##S const&,                             \
      QuantInt16Tensor##S const&, QuantInt16Tensor##S const&, QuantUint8Tensor##S const&,                              \
      QuantUint16Tensor##S const&, QuantUint16Tensor##S const&, QuantUint16Tensor##S const&, Int32Tensor##S const&,    \
      QuantUint8Tensor##S const&, QuantInt32Tensor##S const&, QuantInt32Tensor##S const&, QuantInt32Tensor##S const&,  \
      QuantInt32Tensor##S const&, QuantInt32Tensor##S const&);
// The second use passes an empty suffix and so names the plain tensor types.
ZP_LSTM_INSTANCE(_TCM)
ZP_LSTM_INSTANCE()

ZP_REGISTER_OPS(trisk::op<"q::lstm.monolithic", &lstm_monolithic_flat_single<ZP_LSTM_TYPES(_TCM)>>,
                trisk::op<"q::lstm.monolithic", &lstm_monolithic_flat_single<ZP_LSTM_TYPES()>>);

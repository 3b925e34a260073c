// "q::lstm.monolithic.classical": a plain LSTM layer over all T steps in one
// execution, the gates and the cell in half precision, the state carried
// through out1 (half floats until the last step) and out2.
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/im2col_matmul.h"
#include "kernels/include/memory_movers.h"
#include "ops/rnn/monolithic_lstm.h"
#include "ops/rnn/monolithic_lstm_opt.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "monolithic_lstm_opt";

using trisk::ops_int::dims_of;
using namespace trisk::lstm_half;

// Casts constness away so that inputs and outputs share one byte view; the caller must not write
// through the pointer of an input.
template <class T>
uint8_t* bytes_of(T const& t) {
  return static_cast<uint8_t*>(const_cast<T&>(t).raw_data());
}

// Counts elements, not bytes. A request for zero passes even without storage, so empty shapes get
// through the checks.
bool holds(Tensor const& t, uint64_t n) {
  return n == 0 || (n <= t.total_storage_elements() && const_cast<Tensor&>(t).raw_data() != nullptr);
}

// Tiles give 32 columns each and pack the depth in groups of four, padded up. With cols 64 and
// depth 30 that is 2 tiles of 8 groups, 2 * 8 * 128 = 2048 weight elements, and 64 sums in v. A
// cols that is no multiple of 32 is refused.
template <class TW, class TV>
bool matmul_ok(TW const& w, TV const& v, uint32_t cols, uint32_t depth) {
  const uint32_t tiles = dims_of(w)[0];
  return uint64_t{tiles} * 32 == cols && holds(w, uint64_t{tiles} * ((uint64_t{depth} + 3) / 4) * 128) &&
         holds(v, cols);
}

// Saturates before the cast, since converting an out-of-range float to an integer is undefined;
// NaN gives 0. Going through int64_t keeps values above 2^31 and wraps negatives, so -1.0 becomes
// 0xFFFFFFFF.
uint32_t control_word(float x) {
  if (!(x == x)) return 0;
  if (x >= 4294967295.0f) return 0xFFFFFFFFu;
  if (x <= -2147483648.0f) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int64_t>(x));
}

}  // namespace

// Checks every size before the first write, then runs T steps. Each step turns the previous hidden
// bytes and one input slice into four half-float gates, updates the cell, and stages results in
// out3 before copying them out. Returns 255 on a refused input and 0 otherwise; T of 0 succeeds
// and writes nothing.
template <class TH, class TP, class TW, class TV, class TC, class TG, class TB, class TS>
int classical_lstm_monolithic_flat_multi(TH& out0, TC& out1, TH& out2, TS& out3, Int32Tensor const& in0,
                                         Tensor const& in1, TP const& pf, TP const& pg, TP const& po, TP const& pi,
                                         TW const& wf, TW const& wg, TW const& wo, TH const& h0, TC const& c0,
                                         TW const& wi, TV const& v1f, TV const& v1g, TV const& v1o, TV const& v1i,
                                         TV const& v2f, TV const& v2g, TV const& v2o, TV const& v2i) {
  if (!trisk::ops_int::holds_elements(in1) || trisk::ops_int::count_of(dims_of(in1)) == 0) {
    OPLOG_ERROR("classical_lstm_monolithic_flat_multi: the control word tensor holds no element");
    return 255;
  }
  trisk::InterfaceRef ref;
  // The control word only feeds the log line; the direction comes from parameter word 0.
  const uint32_t ctrl = control_word(ref.read_float(trisk::ops_int::element_at(in1, 0, 0, 0, 0, &ref)));
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "classical_lstm_monolithic_flat_multi: lstm_ctrl 0x%lx\n",
             static_cast<unsigned long>(ctrl));
  // Word 65 is the highest one read, here and in hidden_byte, so this must come before any access
  // through w.
  if (!holds(in0, 66)) {
    OPLOG_ERROR("classical_lstm_monolithic_flat_multi: the parameter vector holds %u words, 66 are read",
                in0.total_storage_elements());
    return 255;
  }
  auto const* w = reinterpret_cast<int32_t const*>(bytes_of(in0));
  const uint32_t N = dims_of(out1)[3], B = dims_of(out0)[2], Dout = dims_of(out0)[3], T = dims_of(out0)[1];
  const uint32_t Din = dims_of(h0)[3];
  const uint64_t NB = uint64_t{N} * B, BD = uint64_t{B} * Dout;
  // The unsigned cast also refuses negative shifts. hidden_byte masks the shift with 31, so
  // without this check 33 would act as 1.
  bool ok = static_cast<uint32_t>(w[65]) <= 31u;
  if (!ok) OPLOG_ERROR("classical_lstm_monolithic_flat_multi: the output shift lies outside 0..31");
  // Logs the first failure only, though the conditions of later calls are still evaluated.
  auto need = [&](bool c, char const* what) {
    if (ok && !c) {
      OPLOG_ERROR("classical_lstm_monolithic_flat_multi: %s", what);
      ok = false;
    }
  };
  // The bound also keeps the byte counts of the copies below, BD and 2 * NB, within int32_t.
  need(16 * NB + 4 * BD <= INT32_MAX && holds(out3, 16 * NB + 4 * BD), "the scratch tensor is too small");
  need(dims_of(h0)[2] == B && holds(h0, uint64_t{B} * Din), "the initial hidden state does not match");
  need(T <= 1 || Din == Dout, "later steps read out2 with another depth than the weights");
  // The hidden copy takes BD bytes from a stage where NB were computed.
  need(Dout <= N, "the output is wider than the cell");
  need(holds(c0, NB) && holds(out1, NB), "a cell state tensor is too small");
  need(holds(out2, BD) && holds(out0, uint64_t{T} * BD), "a hidden output tensor is too small");
  need(matmul_ok(wf, v1f, N, Din) && matmul_ok(wg, v1g, N, Din) && matmul_ok(wo, v1o, N, Din) &&
           matmul_ok(wi, v1i, N, Din),
       "recurrent weights do not give num_units columns");
  // The second set of weight sums is used from step two on, so a single step does not need it.
  need(T <= 1 || (holds(v2f, N) && holds(v2g, N) && holds(v2o, N) && holds(v2i, N)),
       "a later steps' weight-sum vector is too small");
  const uint64_t all = uint64_t{T} * NB;
  need(holds(pf, all) && holds(pg, all) && holds(po, all) && holds(pi, all),
       "an input-side tensor does not hold every time slice");
  if (!ok) return 255;
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "classical_lstm_monolithic_flat_multi: buffer size Ok.\n");
  ZLOG_DEBUG(kLogFile,
             ZP_OPLOG_AT "classical_lstm_monolithic_flat_multi execute with real N = %u, real Dout = %u, N = %u, "
                         "Dout = %u, time = %u, direction = %s...\n",
             static_cast<uint32_t>(w[2]), static_cast<uint32_t>(w[1]), N, Dout, T,
             w[0] == 0 ? "forward" : "reversed");

  uint8_t* base = bytes_of(out3);
  auto* s0 = reinterpret_cast<int32_t*>(base);
  // Indexed f, i, g, o like the arrays in the loop, though i lies last in memory. With NB = BD =
  // 64 the sums start at byte 0, the gates at 256, 640, 384 and 512, the staged cell at 1024 and
  // the staged hidden bytes at 1152.
  uint16_t* gate_buf[4] = {reinterpret_cast<uint16_t*>(base + 4 * NB), reinterpret_cast<uint16_t*>(base + 10 * NB),
                           reinterpret_cast<uint16_t*>(base + 6 * NB), reinterpret_cast<uint16_t*>(base + 8 * NB)};
  auto* s6 = reinterpret_cast<uint16_t*>(base + 12 * NB + 4 * BD);
  auto* s7 = base + 14 * NB + 4 * BD;
  const bool reversed = w[0] != 0;
  // Word 3 holds the bits of a float; a magnitude up to 1e-6 means no clipping.
  const bool cell_clip = std::fabs(std::bit_cast<float>(w[3])) > 1e-6f;
  const float clip = h16(std::bit_cast<float>(w[3]));
  const bool out_clip = std::fabs(std::bit_cast<float>(w[6])) > 1e-6f;
  const uint8_t hi = static_cast<uint8_t>(w[7]), lo = static_cast<uint8_t>(w[8]);

  for (uint32_t s = 0; s < T; ++s) {
    // s counts executed steps and decides first and last; t picks the slice of the inputs and of
    // out0. Reversed with T = 3, t runs 2, 1, 0, so out2 ends with the state of slice 0.
    const uint32_t t = reversed ? T - 1 - s : s;
    const bool first = s == 0, last = s + 1 == T;
    TH const& h = first ? h0 : out2;
    const uint32_t depth = dims_of(h)[3];
    // f, i, g, o.
    TP const* pre[4] = {&pf, &pi, &pg, &po};
    TW const* wt[4] = {&wf, &wi, &wg, &wo};
    // The sums, and with them the scale sv, change together with the source of h.
    TV const* vs[4] = {first ? &v1f : &v2f, first ? &v1i : &v2i, first ? &v1g : &v2g, first ? &v1o : &v2o};
    for (unsigned k = 0; k < 4; ++k) {
      const uint32_t tiles = dims_of(*wt[k])[0];
      ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "matmul_qu8xqu8_32 execute... batches: %u, in_depth: %u, out_chunks: %u\n", B,
                 depth, tiles);
      for (uint32_t b = 0; b < B; ++b)
        matmul_qu8xqu8_32(s0 + size_t{b} * N, bytes_of(h) + size_t{b} * depth, bytes_of(*wt[k]),
                          reinterpret_cast<int32_t const*>(bytes_of(*vs[k])), wt[k]->interface_offset(),
                          h.interface_offset(), static_cast<int32_t>(depth), static_cast<int32_t>(tiles));
      ZLOG_WARN(kLogFile, ZP_OPLOG_AT "WARNING:num_units should be aligned 64, num_units & 63 = %u\n", N & 63);
      auto const* p = reinterpret_cast<int32_t const*>(bytes_of(*pre[k])) + size_t{t} * NB;
      const float sp = pre[k]->interface_scale(), sv = vs[k]->interface_scale();
      for (uint64_t e = 0; e < NB; ++e) {
        // Both terms are brought to real units and rounded to half once. For example 1000 * 0.001
        // + 500 * 0.002 gives x = 2, hence about 0.88 from the sigmoid or 0.96 from tanh for g.
        const float x = h16(static_cast<float>(p[e]) * sp + static_cast<float>(s0[e]) * sv);
        gate_buf[k][e] = bits_of(k == 2 ? tanh_core(x) : sigmoid_gate(x));
      }
    }
    // The cell and the hidden bytes.
    auto const* cq = reinterpret_cast<uint16_t const*>(bytes_of(first ? c0 : out1));
    const float c_step = c0.interface_scale();
    const int32_t c_off = c0.interface_offset();
    const float inv = out1.interface_scale_recip(), zc = static_cast<float>(out1.interface_offset());
    for (uint64_t e = 0; e < NB; ++e) {
      const float cp = first ? h16(static_cast<float>(int32_t{cq[e]} - c_off) * c_step) : from_bits(cq[e]);
      const float f = from_bits(gate_buf[0][e]), i = from_bits(gate_buf[1][e]), g = from_bits(gate_buf[2][e]);
      float c = h16(f * cp + i * g);
      // With clipping on, a NaN cell becomes -clip, because fmax returns its other argument.
      if (cell_clip) c = std::fmin(std::fmax(c, -clip), clip);
      // Only the last step writes out1's quantized code; the added 0.5 makes the truncation in
      // code_of round to nearest. With inv 1000 and offset 32768, c = 1.5 gives 34268.
      s6[e] = last ? code_of(c, inv, zc + 0.5f) : bits_of(c);
      float tc = tanh_core(c);
      if (tc > 1.0f) tc = 1.0f;
      // Recodes both factors to the 16-bit form hidden_byte takes: o = 0.5 becomes 32768, and tanh
      // 0 becomes 32768 with -1 at 0. A value of 1.0 saturates to 65535 in both.
      const uint16_t oq = code_of(from_bits(gate_buf[3][e]), 65536.0f, 0.5f);
      const uint16_t tq = code_of(tc, 32768.0f, 32768.5f);
      uint8_t hb = trisk::lstm_stage::hidden_byte(oq, tq, w);
      // The upper bound is applied last and wins if lo exceeds hi.
      if (out_clip) hb = std::min(std::max(hb, lo), hi);
      s7[e] = hb;
    }
    // out2 may be overwritten only now, after all four gates have read it as h. It must also
    // precede the next copy, which reads out2.
    if (BD != 0) vmemcpy_h(bytes_of(out2), s7, static_cast<int32_t>(BD));
    if (BD != 0) vmemcpy_h(bytes_of(out0) + size_t{t} * BD, bytes_of(out2), static_cast<int32_t>(BD));
    if (NB != 0) vmemcpy_h(bytes_of(out1), s6, static_cast<int32_t>(2 * NB));
  }
  return 0;
}

// The parameter list must match the template for the types in ZP_LSTM_TYPES; in0 and in1 keep
// their plain types in both variants.
#define ZP_CLSTM_INSTANCE(S)                                                                                       \
  template int classical_lstm_monolithic_flat_multi<ZP_LSTM_TYPES(S)>(                                             \
      QuantUint8Tensor##S&, QuantUint16Tensor##S&, QuantUint8Tensor##S&, QuantUint8Tensor##S&, Int32Tensor const&,   \
      Tensor const&, QuantInt32Tensor##S const&, QuantInt32Tensor##S const&, QuantInt32Tensor##S const&,             \
      QuantInt32Tensor##S const&, QuantUint8Tensor##S const&, QuantUint8Tensor##S const&,                            \
      QuantUint8Tensor##S const&, QuantUint8Tensor##S const&, QuantUint16Tensor##S const&,                           \
      QuantUint8Tensor##S const&, QuantInt32Tensor##S const&, QuantInt32Tensor##S const&,                            \
      QuantInt32Tensor##S const&, QuantInt32Tensor##S const&, QuantInt32Tensor##S const&,                            \
      QuantInt32Tensor##S const&, QuantInt32Tensor##S const&, QuantInt32Tensor##S const&);
ZP_CLSTM_INSTANCE(_TCM)
ZP_CLSTM_INSTANCE()

ZP_REGISTER_OPS(
    trisk::op<"q::lstm.monolithic.classical", &classical_lstm_monolithic_flat_multi<ZP_LSTM_TYPES(_TCM)>>,
    trisk::op<"q::lstm.monolithic.classical", &classical_lstm_monolithic_flat_multi<ZP_LSTM_TYPES()>>);

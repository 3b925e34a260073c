// Float16 matmuls on flat tensors. The plain one forms each dot product as
// the vector unit does: 64-element steps whose even and odd products are
// added into 32 lanes, the lanes then summed by a rotate-and-add tree, the
// bias added in single precision and one rounding to float16. The 2-bit
// lookup-table matmul turns the activation vector into 16-entry tables of
// partial sums per four inputs, then forms every output column from table
// look-ups indexed by the weight nibbles. qf32 steps run in single precision
// in the stated order (ops/common/fp16_arith.h).
#include "ops/matmul/fp16_matmul.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_lanes.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/signature_text.h"

namespace {

constexpr char kLogFile[] = "fp16_matmul";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
namespace fp16 = trisk::ops_int::fp16;

template <class T>
uint16_t const* halves(T const& t) {
  return static_cast<uint16_t const*>(const_cast<T&>(t).raw_data());
}
template <class T>
uint16_t* halves(T& t) {
  return static_cast<uint16_t*>(t.raw_data());
}

// Whether the storage holds n elements from the first (n = 0 always does).
bool holds_n(Tensor const& t, uint64_t n) {
  if (n == 0) return true;
  return n <= t.total_storage_elements() && const_cast<Tensor&>(t).raw_data() != nullptr;
}

uint64_t rows_of(dims4 const& d) { return uint64_t{d[0]} * d[1] * d[2]; }

// The 32 lane sums added pairwise as the rotations by 1, 2, 4, 8 and 16
// lanes leave them in lane 0.
float lane_tree(float* v) {
  for (unsigned w = 16; w >= 1; w /= 2)
    for (unsigned i = 0; i < w; ++i) v[i] = v[2 * i] + v[2 * i + 1];
  return v[0];
}

// One dot product of K halves held as floats: 64 per step, the even and odd
// products of a step added first, the steps accumulated per lane.
float dot_steps(float const* a, float const* b, uint32_t K) {
  float acc[32] = {};
  uint32_t k0 = 0;
  for (; k0 + 64 <= K; k0 += 64)
    for (unsigned l = 0; l < 32; ++l) acc[l] += a[k0 + 2 * l] * b[k0 + 2 * l] + a[k0 + 2 * l + 1] * b[k0 + 2 * l + 1];
  if (k0 < K) {
    // The partial step pairs only the valid elements.
    const uint32_t n = K - k0;
    for (unsigned l = 0; l < 32; ++l) {
      const uint32_t e = 2 * l, o = 2 * l + 1;
      const float pe = e < n ? a[k0 + e] * b[k0 + e] : 0.0f;
      const float po = o < n ? a[k0 + o] * b[k0 + o] : 0.0f;
      acc[l] += pe + po;
    }
  }
  return lane_tree(acc);
}

void widen(uint16_t const* h, uint64_t n, float* f) {
  for (uint64_t i = 0; i < n; ++i) f[i] = trisk::ops_int::fp16_lanes::widen(h[i]);
}

}  // namespace

template <class TO, class TA, class TB, class TBias>
GraphStatus matmul_bias_f16_impl_flat(TO& out, TA const& a, TB const& b, TBias const& bias) {
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "matmul_bias_impl %s\n",
             trisk::ops_int::joined_text<"GraphStatus matmul_bias_f16_impl_flat(TO &, const TA &, const TB &, const "
                                         "TBias &) [TO = ",
                                         trisk::ops_int::tensor_type_text<TO>, "; TA = ",
                                         trisk::ops_int::tensor_type_text<TA>, "; TB = ",
                                         trisk::ops_int::tensor_type_text<TB>, "; TBias = ",
                                         trisk::ops_int::tensor_type_text<TBias>, "]">());
  const dims4 da = dims_of(a), db = dims_of(b), dc = dims_of(bias), dout = dims_of(out);
  ZLOG_DEBUG(kLogFile,
             ZP_OPLOG_AT "matmul execute... a_dims=%zdx%zdx%zdx%zd b_dims=%zdx%zdx%zdx%zd "
                         "bias_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd\n",
             zd(da[0]), zd(da[1]), zd(da[2]), zd(da[3]), zd(db[0]), zd(db[1]), zd(db[2]), zd(db[3]), zd(dc[0]),
             zd(dc[1]), zd(dc[2]), zd(dc[3]), zd(dout[0]), zd(dout[1]), zd(dout[2]), zd(dout[3]));
  const uint32_t K = da[3], N = dout[3];
  const uint64_t b_rows = uint64_t{db[1]} * db[2];
  // b must also hold the N rows of every batch read, and out the rows of a.
  if (da[0] != db[0] || da[3] != db[3] || b_rows < N || dout[0] != da[0] || dout[1] != da[1] ||
      dout[2] != da[2]) {
    OPLOG_ERROR("invalid matrix shapes");
    return 2;
  }
  if (dc[0] != 1 || dc[1] != 1 || dc[2] != 1 || dc[3] != N) {
    OPLOG_ERROR("invalid bias dimension %zux%zux%zux%zu", size_t{dc[0]}, size_t{dc[1]}, size_t{dc[2]},
                size_t{dc[3]});
    return 2;
  }
  using trisk::ops_int::storage_covers_dims;
  if (!storage_covers_dims(a) || !storage_covers_dims(b) || !storage_covers_dims(bias) || !storage_covers_dims(out)) {
    OPLOG_ERROR("matmul: an operand's storage does not hold its dims");
    return 2;
  }
  const uint64_t rows_per_batch = uint64_t{da[1]} * da[2];
  if (rows_per_batch * da[0] * N == 0) return 0;
  uint16_t const* pa = halves(a);
  uint16_t const* pb = halves(b);
  uint16_t const* pc = halves(bias);
  uint16_t* po = halves(out);
  std::vector<float> bf(uint64_t{N} * K), af(K), biasf(N);
  widen(pc, N, biasf.data());
  for (uint32_t n = 0; n < da[0]; ++n) {
    widen(pb + uint64_t{n} * b_rows * K, uint64_t{N} * K, bf.data());
    for (uint64_t r = 0; r < rows_per_batch; ++r) {
      const uint64_t row = uint64_t{n} * rows_per_batch + r;
      widen(pa + row * K, K, af.data());
      uint16_t* o = po + row * N;
      for (uint32_t j = 0; j < N; ++j) o[j] = fp16::narrow(biasf[j] + dot_steps(af.data(), bf.data() + uint64_t{j} * K, K));
    }
  }
  return 0;
}

// ---- 2-bit lookup-table matmul ----

namespace {

constexpr uint32_t kLanes = 128;

// The lane of entry e of subgroup s in a table row.
constexpr unsigned lut_lane(unsigned s, unsigned e) { return 2 * e + 32 * (s % 2) + s / 2; }

// The 64 values of one table row from the 16 inputs of its group.
void table_row(uint16_t const* x, uint16_t* row) {
  for (unsigned s = 0; s < 4; ++s) {
    float v[4];
    for (unsigned k = 0; k < 4; ++k) v[k] = fp16::value(x[4 * s + k]);
    for (unsigned e = 0; e < 16; ++e) {
      // Masked lanes hold zero; the four contributions as (k0 + k1) + (k2 + k3).
      const float k0 = (e & 1) ? v[0] : 0.0f, k1 = (e & 2) ? v[1] : 0.0f;
      const float k2 = (e & 4) ? v[2] : 0.0f, k3 = (e & 8) ? v[3] : 0.0f;
      row[lut_lane(s, e)] = fp16::narrow((k0 + k1) + (k2 + k3));
    }
  }
}

struct LookupArgs {
  PlainFloat16Tensor_TCM& out;
  PlainFloat16Tensor_TCM const& table;
  QuantUint8Tensor_TCM const& w;
  PlainFloat16Tensor_TCM const& scales;
  PlainFloat16Tensor_TCM const& offsets;
  Tensor const& params;
  PlainFloat16Tensor_TCM const* bias;  // null: accumulate from zero
};

// Rows first … first + count - 1 by scale groups; `whole` takes count / R
// whole groups from row 0 (the full op), else every group the rows touch.
GraphStatus lut_lookup(LookupArgs const& g, uint32_t first, uint32_t count, bool whole) {
  float gs_value = 0.0f;
  if (!trisk::ops_int::holds_depth(g.params, 3)) {
    OPLOG_ERROR("MatMul_LUT_w2_lookup: the parameters hold no group size");
    return 7;
  }
  {
    trisk::InterfaceRef ref{};
    void const* p = trisk::ops_int::element_at(g.params, 0, 0, 0, 2, &ref);
    gs_value = ref.read_float(p);
  }
  const uint32_t Gs = !(gs_value > 0.0f) ? 0u : gs_value >= 4294967296.0f ? 0xFFFFFFFFu : uint32_t(gs_value);
  if (Gs != 16 && Gs != 32 && Gs != 64) return 7;
  const uint32_t R = Gs / 4;
  uint64_t end = uint64_t{first} + count;
  if (whole) end = uint64_t{count} / R * R;
  const dims4 dt = dims_of(g.table), dw = dims_of(g.w), ds = dims_of(g.scales), dout = dims_of(g.out);
  const uint32_t N = dout[3], n = std::min(N, kLanes);
  const uint32_t pt = dt[3], pw = dw[3], ps = ds[3];
  // Every operand must hold what the rows and groups read; lanes at and
  // above N come from a zero-padded copy instead of past the tensors.
  const uint64_t groups_end = end == 0 ? 0 : (end - 1) / R + 1;
  const uint64_t w_rows = rows_of(dw);
  bool fits = end <= w_rows && trisk::ops_int::storage_covers_dims(g.w) && holds_n(g.out, n);
  if (end > first) {
    fits = fits && pw >= kLanes && pt >= 64 && (end - 1) / 4 < rows_of(dt) &&
           trisk::ops_int::storage_covers_dims(g.table) && holds_n(g.scales, (groups_end - 1) * ps + n) &&
           holds_n(g.offsets, (groups_end - 1) * ps + n);
  }
  if (g.bias != nullptr) fits = fits && holds_n(*g.bias, n);
  if (!fits) {
    OPLOG_ERROR("MatMul_LUT_w2_lookup: rows %u to %llu of %llu, or operands short of them (N %u)", first,
                static_cast<unsigned long long>(end), static_cast<unsigned long long>(w_rows), N);
    return 7;
  }
  float acc[kLanes] = {};
  if (g.bias != nullptr) {
    uint16_t const* pb = halves(*g.bias);
    for (uint32_t j = 0; j < n; ++j) acc[j] = fp16::value(pb[j]);
  }
  uint16_t const* T = halves(g.table);
  uint8_t const* W = static_cast<uint8_t const*>(const_cast<QuantUint8Tensor_TCM&>(g.w).raw_data());
  uint16_t const* S = halves(g.scales);
  uint16_t const* O = halves(g.offsets);
  float sc[kLanes], of[kLanes], raw[kLanes];
  for (uint64_t q = first / R; end > first && q * R < end; ++q) {
    const uint64_t r0 = std::max<uint64_t>(q * R, first), r1 = std::min<uint64_t>(q * R + R, end);
    float sum = 0.0f;
    for (uint64_t r = r0; r < r1; ++r) sum += fp16::value(T[(r / 4) * pt + lut_lane(r % 4, 15)]);
    const float Sq = fp16::value(fp16::narrow(sum));
    std::fill(raw, raw + kLanes, 0.0f);
    for (uint64_t r = r0; r < r1; ++r) {
      uint16_t const* trow = T + (r / 4) * pt;
      const unsigned s = r % 4;
      float tab[16];
      for (unsigned e = 0; e < 16; ++e) tab[e] = fp16::value(trow[lut_lane(s, e)]);
      uint8_t const* wr = W + r * pw;
      for (uint32_t j = 0; j < kLanes; ++j) raw[j] += tab[wr[j] & 15] - 2.0f * tab[wr[j] >> 4];
    }
    std::fill(sc, sc + kLanes, 0.0f);
    std::fill(of, of + kLanes, 0.0f);
    for (uint32_t j = 0; j < n; ++j) {
      sc[j] = fp16::value(S[q * ps + j]);
      of[j] = fp16::value(O[q * ps + j]);
    }
    for (uint32_t j = 0; j < kLanes; ++j) acc[j] += sc[j] * (raw[j] - of[j] * Sq);
  }
  uint16_t* po = halves(g.out);
  for (uint32_t j = 0; j < n; ++j) po[j] = fp16::narrow(acc[j]);
  return 0;
}

uint32_t unsigned_of(int v) {
  const float f = static_cast<float>(v);
  return f > 0.0f ? static_cast<uint32_t>(f) : 0u;
}

}  // namespace

GraphStatus matmul_lut_w2_gen_lut_impl(PlainFloat16Tensor_TCM& table, PlainFloat16Tensor_TCM const& x, Tensor const&,
                                       trisk::OsS oss) {
  const dims4 dx = dims_of(x), dt = dims_of(table);
  const uint32_t G = dx[3] / 16;
  if (G == 0) return 0;
  if (!holds_n(x, uint64_t{G} * 16) || dt[3] < 64 || rows_of(dt) < G || !trisk::ops_int::storage_covers_dims(table)) {
    OPLOG_ERROR("MatMul_LUT_w2_gen_lut: %u groups, a table of %llu rows of %u", G,
                static_cast<unsigned long long>(rows_of(dt)), dt[3]);
    return 2;
  }
  uint32_t g0 = 0, g1 = G;
  const uint32_t nth = oss.slice_count();
  if (nth > 1) {
    const uint64_t m = std::min(nth, 10u), i = oss.slice_number();
    g0 = static_cast<uint32_t>(std::min<uint64_t>(i * G / m, G));
    g1 = static_cast<uint32_t>(std::min<uint64_t>((i + 1) * G / m, G));
  }
  uint16_t const* px = halves(x);
  uint16_t* pt = halves(table);
  for (uint32_t g = g0; g < g1; ++g) table_row(px + 16 * g, pt + uint64_t{g} * dt[3]);
  return 0;
}

GraphStatus matmul_lut_w2_lookup_impl(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor_TCM const& table,
                                      QuantUint8Tensor_TCM const& w, PlainFloat16Tensor_TCM const& scales,
                                      PlainFloat16Tensor_TCM const& offsets, Tensor const& params,
                                      PlainFloat16Tensor_TCM const& bias, uint32_t rows) {
  return lut_lookup({out, table, w, scales, offsets, params, &bias}, 0, rows, true);
}

GraphStatus matmul_lut_w2_lookup_partial_impl(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor_TCM const& table,
                                              QuantUint8Tensor_TCM const& w, PlainFloat16Tensor_TCM const& scales,
                                              PlainFloat16Tensor_TCM const& offsets, Tensor const& params,
                                              uint32_t start, uint32_t count) {
  return lut_lookup({out, table, w, scales, offsets, params, nullptr}, start, count, false);
}

namespace {

GraphStatus lut_lookup_op(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor_TCM const& table,
                          QuantUint8Tensor_TCM const& w, PlainFloat16Tensor_TCM const& scales,
                          PlainFloat16Tensor_TCM const& offsets, Tensor const& params,
                          PlainFloat16Tensor_TCM const& bias) {
  const uint64_t rows = uint64_t{dims_of(table)[2]} * 4;
  return matmul_lut_w2_lookup_impl(out, table, w, scales, offsets, params, bias,
                                   static_cast<uint32_t>(std::min<uint64_t>(rows, 0xFFFFFFFFu)));
}

GraphStatus lut_lookup_partial_op(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor_TCM const& table,
                                  QuantUint8Tensor_TCM const& w, PlainFloat16Tensor_TCM const& scales,
                                  PlainFloat16Tensor_TCM const& offsets, Tensor const& params,
                                  PlainFloat16Tensor_TCM const& bias, TensorSclrDT<DType::Int32> const& start,
                                  TensorSclrDT<DType::Int32> const& count) {
  const uint32_t s = unsigned_of(*static_cast<int const*>(const_cast<TensorSclrDT<DType::Int32>&>(start).raw_data()));
  const uint32_t c = unsigned_of(*static_cast<int const*>(const_cast<TensorSclrDT<DType::Int32>&>(count).raw_data()));
  // The rows must lie inside the weights, whichever form runs.
  if (uint64_t{s} + c > rows_of(dims_of(w))) {
    OPLOG_ERROR("MatMul_LUT_w2_lookup_partial: rows %u + %u past the %llu weight rows", s, c,
                static_cast<unsigned long long>(rows_of(dims_of(w))));
    return 7;
  }
  if (s == 0) return matmul_lut_w2_lookup_impl(out, table, w, scales, offsets, params, bias, c);
  return matmul_lut_w2_lookup_partial_impl(out, table, w, scales, offsets, params, s, c);
}

using FE = PlainFloat16Tensor;
using FET = PlainFloat16Tensor_TCM;

}  // namespace

template GraphStatus matmul_bias_f16_impl_flat<FE, FE, FE, FE>(FE&, FE const&, FE const&, FE const&);
template GraphStatus matmul_bias_f16_impl_flat<FET, FET, FET, FET>(FET&, FET const&, FET const&, FET const&);

ZP_REGISTER_OPS(trisk::op<"q::MatMul_bias_flat.fp16", &matmul_bias_f16_impl_flat<FE, FE, FE, FE>>,
                trisk::op<"q::MatMul_bias_flat.fp16.tcm", &matmul_bias_f16_impl_flat<FET, FET, FET, FET>>,
                trisk::op<"q::MatMul_LUT_w2_gen_lut.fp16.tcm", &matmul_lut_w2_gen_lut_impl>,
                trisk::op<"q::MatMul_LUT_w2_lookup.fp16.tcm", &lut_lookup_op>,
                trisk::op<"q::MatMul_LUT_w2_lookup_partial.fp16.tcm", &lut_lookup_partial_op>);

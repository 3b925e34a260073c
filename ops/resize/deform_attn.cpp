// Fused deformable attention on 8-bit codes: per query, P bilinear samples
// of the value map at positions from the location codes, each tap weighted
// by its bilinear weight times the point's attention weight in one 16-bit
// word, summed in 32 bits (invalid taps count as the value zero offset) and
// requantized by one 16-bit multiplier and one offset.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/resize/grid_sample.h"
#include "ops/common/op_util.h"

using namespace trisk;
using ops_int::dims4;
using ops_int::dims_of;

namespace {

constexpr char kLogFile[] = "grid_sample";
constexpr GraphStatus kRefused = 2;
// One vector of 32 channel sums per query.
constexpr unsigned kMaxDepth = 32;
constexpr uint32_t kNoValidTap = 0x80000000u;

// The working tensor's bytes per batch: the transposed (x, y) pairs, then,
// from twice the slot count rounded up to 64, the transposed weights.
uint64_t weights_start(uint64_t slots) { return (2 * slots + 63) / 64 * 64; }
uint64_t work_bytes(uint64_t slots) { return weights_start(slots) + 2 * slots; }

// The requantization constants of one execution.
struct Requant {
  uint32_t M, K;
};

template <class T, class W>
bool requant_of(T const& o, T const& v, W const& weights, Requant* r) {
  constexpr bool wide = sizeof(typename W::element_type) == 2;
  const float sv = v.interface_scale(), sa = weights.interface_scale(), so = o.interface_scale();
  const float zv = float(v.interface_offset()), zo = float(o.interface_offset());
  const float m = wide ? 65536.0f * 256.0f * sv * sa / so : 65536.0f * sv * sa / so;
  const float k = wide ? sv * zv * (256.0f * sa) * 255.0f / so - zo : sv * zv * sa * 255.0f / so - zo;
  const double md = std::floor(double(m) + 0.5);
  const double kd = std::trunc(double(k));
  // Only 16 bits of M are used and K is subtracted as an unsigned 16-bit value.
  if (!(md >= 0.0 && md < 65536.0) || !(kd >= 0.0 && kd < 65536.0)) {
    OPLOG_ERROR("fused_deform_attn: multiplier %.1f or offset term %.1f outside 16 unsigned bits", md, kd);
    return false;
  }
  r->M = uint32_t(md);
  r->K = uint32_t(kd);
  return true;
}

uint8_t requantize(uint32_t S, Requant const& q) {
  const int64_t hi = (int64_t{int32_t(S)} * q.M) >> 16;
  const int64_t t = (hi + 128) >> 8;
  const uint32_t s16 = uint32_t(std::min<int64_t>(std::max<int64_t>(t, 0), 65535));
  const uint32_t d = s16 > q.K ? s16 - q.K : 0;
  // Read as a signed 16-bit number: 32768 and above is negative, so 0.
  return d >= 32768 ? 0 : uint8_t(std::min(d, 255u));
}

// One slot's taps: offsets (NW, NE, SW, SE; negative outside), weights, bias.
struct SlotTaps {
  int64_t off[4];
  uint32_t w[4];
  uint32_t bias;
  bool any;
};

// deform_attn_prepare_taps, one slot: the position of a code pair, the four
// taps and their weights with the attention code a.
SlotTaps deform_attn_prepare_taps(uint16_t pair, uint32_t a, int32_t const c[4], unsigned H, unsigned W, unsigned D,
                                  unsigned shift, uint32_t zv) {
  const int32_t qx = int32_t(pair & 0xFF) - 128, qy = int32_t(pair >> 8) - 128;
  // 32-bit arithmetic on the raw codes, wrapping like the vector lanes.
  const int32_t x = int32_t(uint32_t(c[0]) * uint32_t(qx) + uint32_t(c[1]));
  const int32_t y = int32_t(uint32_t(c[2]) * uint32_t(qy) + uint32_t(c[3]));
  const int32_t x0 = x >> 16, y0 = y >> 16;
  const uint32_t fx = uint32_t(x) & 0xFFFFu, fy = uint32_t(y) & 0xFFFFu;
  const uint32_t ax = (65535u - fx) >> 1, bx = fx >> 1, ay = 65535u - fy, by = fy;
  const uint32_t bil[4] = {ay * ax, ay * bx, by * ax, by * bx};
  const int64_t cols[2] = {x0, int64_t{x0} + 1}, rows[2] = {y0, int64_t{y0} + 1};
  SlotTaps t{};
  for (unsigned k = 0; k < 4; ++k) {
    const uint64_t p = (uint64_t{bil[k]} * a) >> 16;
    t.w[k] = uint32_t(std::min<uint64_t>((p + (uint64_t{1} << (shift - 1))) >> shift, 65535));
    const int64_t r = rows[k >> 1], col = cols[k & 1];
    const bool valid = r >= 0 && col >= 0 && r < int64_t{H} && col < int64_t{W};
    t.off[k] = valid ? (r * W + col) * D : -1;
    if (valid)
      t.any = true;
    else
      t.bias += t.w[k] * zv;
  }
  return t;
}

// The sums of one query's D channels over its P slots.
void query_sums(SlotTaps const* slots, unsigned P, uint8_t const* vb, unsigned D, uint32_t* S) {
  std::fill(S, S + D, 0u);
  for (unsigned p = 0; p < P; ++p) {
    SlotTaps const& t = slots[p];
    for (unsigned k = 0; k < 4; ++k)
      if (t.off[k] >= 0)
        for (unsigned c = 0; c < D; ++c) S[c] += uint32_t(vb[t.off[k] + c]) * t.w[k];
    for (unsigned c = 0; c < D; ++c) S[c] += t.bias;
  }
}

// The fast sums of D = 32 and P = 4 or 8: a query without any valid tap
// carries the marker and takes the output zero offset.
template <unsigned P>
void deform_attn_accumulate(SlotTaps const* slots, uint32_t const* first, uint8_t const* vb, Requant const& q,
                            uint8_t zo, uint8_t* o) {
  if (*first == kNoValidTap) {
    std::fill(o, o + 32, zo);
    return;
  }
  uint32_t S[32];
  query_sums(slots, P, vb, 32, S);
  for (unsigned c = 0; c < 32; ++c) o[c] = requantize(S[c], q);
}

void deform_attn_accumulate_p4(SlotTaps const* s, uint32_t const* f, uint8_t const* vb, Requant const& q, uint8_t zo,
                               uint8_t* o) {
  deform_attn_accumulate<4>(s, f, vb, q, zo, o);
}
void deform_attn_accumulate_p8(SlotTaps const* s, uint32_t const* f, uint8_t const* vb, Requant const& q, uint8_t zo,
                               uint8_t* o) {
  deform_attn_accumulate<8>(s, f, vb, q, zo, o);
}

}  // namespace

template <class T, class W>
GraphStatus fused_deform_attn_ci_impl(T& out, T& work, T const& value, T const& locations, W const& weights,
                                      Int32Tensor const& coef) {
  using WE = typename W::element_type;
  const dims4 dv = dims_of(value), dw = dims_of(weights), dq = dims_of(out);
  const unsigned B = dv[0], H = dv[1], Wd = dv[2], D = dv[3], P = dw[1], Nq = dw[2];
  if (B == 0 || P == 0 || Nq == 0 || D == 0) return 0;
  int32_t c[4];
  if (ops_int::count_of(dims_of(coef)) < 4 || !ops_int::storage_covers_dims(coef)) {
    OPLOG_ERROR("fused_deform_attn: coefficient table of %llu words, 4 read",
                static_cast<unsigned long long>(ops_int::count_of(dims_of(coef))));
    return kRefused;
  }
  std::memcpy(c, const_cast<Int32Tensor&>(coef).raw_data(), sizeof c);
  const bool fast = D == 32 && (P == 4 || P == 8);
  if (D > kMaxDepth) {
    OPLOG_ERROR("fused_deform_attn: depth %u past the %u channel sums of a query", D, kMaxDepth);
    return kRefused;
  }
  const uint64_t slots = uint64_t{P} * Nq;
  if (dq[0] != B || uint64_t{dq[1]} * dq[2] != Nq || dq[3] != D || !ops_int::storage_covers_dims(out) ||
      !ops_int::storage_covers_dims(value) || dw[0] < B || !ops_int::storage_covers_dims(weights) ||
      ops_int::count_of(dims_of(locations)) < B * slots * 2 || !ops_int::storage_covers_dims(locations)) {
    OPLOG_ERROR("fused_deform_attn: output %ux%ux%ux%u, value %ux%ux%ux%u, weights %ux%ux%ux%u do not fit", dq[0],
                dq[1], dq[2], dq[3], dv[0], dv[1], dv[2], dv[3], dw[0], dw[1], dw[2], dw[3]);
    return kRefused;
  }
  if (uint64_t{H} * Wd * D > INT32_MAX) {
    OPLOG_ERROR("fused_deform_attn: value of %ux%ux%u codes per batch", H, Wd, D);
    return kRefused;
  }
  if (work.total_storage_bytes() < work_bytes(slots) || !ops_int::storage_covers_dims(work) ||
      work.raw_data() == nullptr) {
    OPLOG_ERROR("fused_deform_attn: working tensor of %u bytes, the transposed layout takes %llu",
                unsigned(work.total_storage_bytes()), static_cast<unsigned long long>(work_bytes(slots)));
    return kRefused;
  }
  Requant q;
  if (!requant_of(out, value, weights, &q)) return kRefused;
  const unsigned shift = sizeof(WE) == 2 ? 15 : 7;
  const uint32_t zv = uint32_t(value.interface_offset());
  const uint8_t zo = uint8_t(uint32_t(out.interface_offset()));
  auto const* vals = static_cast<uint8_t const*>(const_cast<T&>(value).raw_data());
  auto const* locs = static_cast<uint8_t const*>(const_cast<T&>(locations).raw_data());
  auto const* wts = static_cast<WE const*>(const_cast<W&>(weights).raw_data());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  auto* wk = static_cast<uint8_t*>(work.raw_data());
  const uint64_t w_stride = uint64_t{dw[3]};
  std::vector<SlotTaps> taps(slots);
  std::vector<uint32_t> first(Nq);
  for (unsigned b = 0; b < B; ++b) {
    // The scatter into query-major slots q x P + p: pairs, then weights widened to 16 bits.
    uint8_t const* lb = locs + uint64_t{b} * slots * 2;
    for (unsigned p = 0; p < P; ++p)
      for (unsigned n = 0; n < Nq; ++n) {
        const uint64_t slot = uint64_t{n} * P + p;
        std::memcpy(wk + 2 * slot, lb + 2 * (uint64_t{p} * Nq + n), 2);
        const uint16_t a = uint16_t(wts[((uint64_t{b} * dw[1] + p) * dw[2] + n) * w_stride]);
        std::memcpy(wk + weights_start(slots) + 2 * slot, &a, 2);
      }
    for (uint64_t s = 0; s < slots; ++s) {
      uint16_t pair, a;
      std::memcpy(&pair, wk + 2 * s, 2);
      std::memcpy(&a, wk + weights_start(slots) + 2 * s, 2);
      taps[s] = deform_attn_prepare_taps(pair, a, c, H, Wd, D, shift, zv);
    }
    uint8_t const* vb = vals + uint64_t{b} * H * Wd * D;
    uint8_t* ob = dst + uint64_t{b} * Nq * D;
    for (unsigned n = 0; n < Nq; ++n) {
      SlotTaps const* qs = &taps[uint64_t{n} * P];
      uint8_t* o = ob + uint64_t{n} * D;
      if (fast) {
        bool any = false;
        for (unsigned p = 0; p < P; ++p) any = any || qs[p].any;
        first[n] = any ? uint32_t(std::max<int64_t>(qs[0].off[0], 0)) : kNoValidTap;
        if (P == 4)
          deform_attn_accumulate_p4(qs, &first[n], vb, q, zo, o);
        else
          deform_attn_accumulate_p8(qs, &first[n], vb, q, zo, o);
        continue;
      }
      uint32_t S[kMaxDepth];
      query_sums(qs, P, vb, D, S);
      for (unsigned ch = 0; ch < D; ++ch) o[ch] = requantize(S[ch], q);
    }
  }
  return 0;
}

template GraphStatus fused_deform_attn_ci_impl<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>(
    QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, QuantUint8Tensor_TCM const&,
    QuantUint8Tensor_TCM const&, Int32Tensor const&);
template GraphStatus fused_deform_attn_ci_impl<QuantUint8Tensor_TCM, QuantUint16Tensor_TCM>(
    QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, QuantUint8Tensor_TCM const&,
    QuantUint16Tensor_TCM const&, Int32Tensor const&);

// Microscaling fp6 quantize (scalar, over DDR, through heap buffers of one
// chunk) and dequantize (row loops over VTCM, a code table built once).
#include "ops/quant/mxfp6.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "ops/common/fp16_arith.h"
#include "ops/quant/cast_fp16_flat.h"

namespace {

constexpr char kLogFile[] = "mxfp6";
namespace fp16 = trisk::ops_int::fp16;

constexpr uint32_t kChunk = 4096, kTile = 1024, kGroup = 512, kQuarter = 128;
constexpr uint32_t kScaleBytes = 128, kGroupBytes = 384, kChunkBytes = 3200;

// The scale byte of chunk offset o: tile o / 1024, block (o mod 64) / 2.
constexpr uint32_t scale_index(uint32_t o) { return 32 * (o / kTile) + (o % 64) / 2; }

// The unbiased exponent of |h| as a single (subnormal halves by their true
// exponent, zero as -24, infinity and NaN as 128).
int exponent_of(uint16_t h) {
  const uint32_t a = h & 0x7FFFu;
  if (a >= 0x7C00u) return 128;
  if (a == 0) return -24;
  if (a < 0x400u) return (31 - std::countl_zero(a)) - 24;
  return static_cast<int>(a >> 10) - 15;
}

// The 6-bit code (sign << 5 | e << 3 | m) of x = v 2^(127 - s): three
// mantissa bits, nearest even, saturating at 7.5.
uint8_t code_of(uint16_t v, uint32_t s) {
  const float x = fp16::value(v) * std::bit_cast<float>((254u - s) << 23);
  const uint32_t b = std::bit_cast<uint32_t>(x), X = (b >> 23) & 0xFFu, F = b & 0x7FFFFFu;
  uint32_t f, ef;
  if (X < 127) {
    f = X <= 95 ? 0 : (F + (1u << 23)) >> (127 - X);
    ef = 0;
  } else {
    f = F;
    ef = X - 126;
  }
  const uint32_t r = f + 0x7FFFFu + ((f >> 20) & 1u);
  uint32_t e = ef + (r >> 23), m = (r >> 20) & 7u;
  if (e > 3) {
    e = 3;
    m = 7;
  }
  return static_cast<uint8_t>((b >> 31) << 5 | e << 3 | m);
}

// One chunk's 32 x tiles scale bytes from its c values (absent tiles 0).
void chunk_scales(uint8_t* scales, uint16_t const* v, uint32_t c) {
  int E[kScaleBytes];
  std::fill(E, E + kScaleBytes, -24);
  for (uint32_t o = 0; o < c; ++o) E[scale_index(o)] = std::max(E[scale_index(o)], exponent_of(v[o]));
  const uint32_t present = (c + kTile - 1) / kTile * 32;
  for (uint32_t j = 0; j < kScaleBytes; ++j)
    scales[j] = j < present ? static_cast<uint8_t>(std::max(E[j], -22) + 125) : 0;
}

void pack_group(uint8_t* p, uint8_t const* u) {
  for (uint32_t k = 0; k < kQuarter; ++k) {
    const uint32_t u0 = u[k], u1 = u[kQuarter + k], u2 = u[2 * kQuarter + k], u3 = u[3 * kQuarter + k];
    p[k] = static_cast<uint8_t>(u0 << 2 | (u1 & 3u));
    p[kQuarter + k] = static_cast<uint8_t>((u1 >> 2) << 4 | (u2 & 15u));
    p[2 * kQuarter + k] = static_cast<uint8_t>((u2 >> 4) << 6 | u3);
  }
}

// The scale of a scale byte: the float16 2^(s - 127) for 103..142
// (subnormal below 113), 0 below 103. Bytes above 142 have no float16 power
// of two; they scale by the single 2^(s - 127), so a block the quantizer
// marked 253 (infinity or NaN) gives infinities for its nonzero codes and
// zeros for its zero codes.
float scale_value(uint32_t s) {
  if (s >= 143) return std::bit_cast<float>(s << 23);
  if (s >= 113) return fp16::value(static_cast<uint16_t>((s - 112) << 10));
  if (s >= 103) return fp16::value(static_cast<uint16_t>(0x400u >> (113 - s)));
  return 0.0f;
}

// The E2M3 values as float16, laid out for 16-entry lookups: entry 2k the
// magnitude of code k, 2k + 1 its negative.
struct CodeTable {
  uint16_t h[64];
};
CodeTable const& code_table() {
  static const CodeTable t = [] {
    CodeTable r{};
    for (uint32_t k = 0; k < 32; ++k) {
      const uint32_t e = k >> 3, m = k & 7;
      const float mag = e == 0 ? m / 8.0f : std::ldexp(1.0f + m / 8.0f, static_cast<int>(e) - 1);
      r.h[2 * k] = fp16::narrow(mag);
      r.h[2 * k + 1] = fp16::narrow(-mag);
    }
    return r;
  }();
  return t;
}

// The four codes at position k of a group's three quarter rows.
struct Unpacked {
  uint8_t u[4];
};
inline Unpacked unpack(uint8_t const* p, uint32_t k) {
  const uint32_t b0 = p[k], b1 = p[kQuarter + k], b2 = p[2 * kQuarter + k];
  return {{static_cast<uint8_t>(b0 >> 2), static_cast<uint8_t>((b0 & 3u) | (b1 >> 4) << 2),
           static_cast<uint8_t>((b1 & 15u) | (b2 >> 6) << 4), static_cast<uint8_t>(b2 & 63u)}};
}

// One chunk's values [0, c): whole groups of 512 as products of four rows
// of 128 lanes, narrowed together; then the full quarters of a last partial
// group, and the values after the last full quarter one by one, so that all
// c values are written.
void dequantize_chunk(uint16_t* out, uint8_t const* chunk, uint32_t c, float const* value) {
  float sc[kScaleBytes];
  for (uint32_t j = 0; j < kScaleBytes; ++j) sc[j] = scale_value(chunk[j]);
  uint8_t const* groups = chunk + kScaleBytes;
  const uint32_t full = c / kGroup;
  uint32_t prod[kGroup];
  for (uint32_t g = 0; g < full; ++g) {
    uint8_t const* p = groups + g * kGroupBytes;
    float const* s = sc + 32 * (g * kGroup / kTile);
    for (uint32_t k = 0; k < kQuarter; ++k) {
      const uint32_t b0 = p[k], b1 = p[kQuarter + k], b2 = p[2 * kQuarter + k];
      const float sk = s[(k % 64) / 2];
      prod[k] = std::bit_cast<uint32_t>(value[b0 >> 2] * sk);
      prod[kQuarter + k] = std::bit_cast<uint32_t>(value[(b0 & 3u) | (b1 >> 4) << 2] * sk);
      prod[2 * kQuarter + k] = std::bit_cast<uint32_t>(value[(b1 & 15u) | (b2 >> 6) << 4] * sk);
      prod[3 * kQuarter + k] = std::bit_cast<uint32_t>(value[b2 & 63u] * sk);
    }
    trisk::fp16_cast::f32_to_f16_vec(out + g * kGroup, prod, kGroup);
  }
  const uint32_t quarters = c / kQuarter;
  for (uint32_t q = full * 4; q < quarters; ++q) {
    const uint32_t o0 = q * kQuarter, x = q % 4;
    uint8_t const* p = groups + (q / 4) * kGroupBytes;
    float const* s = sc + 32 * (o0 / kTile);
    for (uint32_t k = 0; k < kQuarter; ++k)
      prod[k] = std::bit_cast<uint32_t>(value[unpack(p, k).u[x]] * s[(k % 64) / 2]);
    trisk::fp16_cast::f32_to_f16_vec(out + o0, prod, kQuarter);
  }
  for (uint32_t i = quarters * kQuarter; i < c; ++i) {
    uint8_t const* p = groups + (i / kGroup) * kGroupBytes;
    const uint8_t u = unpack(p, i % kQuarter).u[(i % kGroup) / kQuarter];
    out[i] = fp16::narrow(value[u] * sc[scale_index(i)]);
  }
}

template <class T>
uint8_t const* bytes_of(T const& t) {
  return static_cast<uint8_t const*>(const_cast<T&>(t).raw_data());
}

}  // namespace

GraphStatus block_quantize_hf_mxfp6_impl(QuantUint8Tensor& out, PkWeightsF16Tensor const& weights) {
  const uint32_t N = weights.total_storage_elements();
  const uint64_t need = trisk::mxfp6::stream_bytes(N);
  auto const* v = reinterpret_cast<uint16_t const*>(bytes_of(weights));
  // The stream tensor is not sized by the op: it must hold the whole stream.
  if (out.total_storage_bytes() < need || (N > 0 && (v == nullptr || out.raw_data() == nullptr))) {
    OPLOG_ERROR("mxfp6_quant: %u weights need %llu stream bytes, the output holds %u", N,
                static_cast<unsigned long long>(need), out.total_storage_bytes());
    return 7;
  }
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  std::vector<uint8_t> scales(kScaleBytes), codes(kChunk), packed(kChunk / kGroup * kGroupBytes);
  for (uint32_t base = 0; base < N; base += kChunk) {
    const uint32_t c = std::min(kChunk, N - base), groups = (c + kGroup - 1) / kGroup;
    // Both walks stop at the chunk's last value: nothing past N is read.
    chunk_scales(scales.data(), v + base, c);
    for (uint32_t o = 0; o < c; ++o) codes[o] = code_of(v[base + o], scales[scale_index(o)]);
    // Positions past the data pack as code 0, never as an earlier chunk's codes.
    std::fill(codes.begin() + c, codes.begin() + groups * kGroup, uint8_t{0});
    for (uint32_t g = 0; g < groups; ++g) pack_group(packed.data() + g * kGroupBytes, codes.data() + g * kGroup);
    std::memcpy(dst, scales.data(), kScaleBytes);
    std::memcpy(dst + kScaleBytes, packed.data(), groups * kGroupBytes);
    dst += kScaleBytes + groups * kGroupBytes;
  }
  return 0;
}

GraphStatus block_dequantize_mxfp6_hf_impl(PkWeightsF16Tensor_TCM& out, QuantUint8Tensor_TCM const& stream) {
  const uint32_t N = out.total_storage_elements();
  const uint64_t need = trisk::mxfp6::stream_bytes(N);
  uint8_t const* src = bytes_of(stream);
  // The stream must hold every byte the N values take.
  if (stream.total_storage_bytes() < need || (N > 0 && (src == nullptr || out.raw_data() == nullptr))) {
    OPLOG_ERROR("mxfp6_dequant: %u weights need %llu stream bytes, the stream holds %u", N,
                static_cast<unsigned long long>(need), stream.total_storage_bytes());
    return 7;
  }
  CodeTable const& t = code_table();
  float value[64];  // by 6-bit code
  for (uint32_t u = 0; u < 64; ++u) value[u] = fp16::value(t.h[((u & 31u) << 1) | (u >> 5)]);
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  for (uint32_t base = 0; base < N; base += kChunk)
    dequantize_chunk(dst + base, src + base / kChunk * kChunkBytes, std::min(kChunk, N - base), value);
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::mxfp6_quant", &block_quantize_hf_mxfp6_impl, 0x0>,
                trisk::op_impl<"q::mxfp6_dequant", "", trisk::op_class_for_t<&block_dequantize_mxfp6_hf_impl, 0x6>,
                               &trisk::register_tensor_type<PkWeightsF16Tensor_TCM>>);

// Mixture-of-experts packing: 8-bit weights to the packed layout (real value
// truncated, then stored as a signed byte by XOR 0x80), 4-bit codes to the
// shuffled layout (nibble pairs four rows apart), and bias and scale words in
// groups of 32 channels, the scales optionally split into the kernels'
// mantissa and exponent pair.
#include "ops/moe/quant_moe_pack_ops.h"

#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "ops/common/op_util.h"

namespace {

// Three operations rearrange weights, biases and scales into fixed group layouts, padding rows and
// channels up to whole groups. Each one computes the output size its layout needs and fails before
// writing if the storage is too small. The output is then zeroed, so the loops visit real channels
// only and padding channels remain zero. The weight packers share the extent check and the element
// reader, while the bias and scale packer works on raw 32-bit words and can run them through
// encode_scale.
constexpr char kLogFile[] = "quant_moe_pack_ops";

uint32_t trunc_to_u32(float v) {
  if (!(v > 0.0f)) return 0;  // negatives and NaN
  // Converting a float of 2^32 or more to uint32_t is undefined, so it saturates first.
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// The weight input's rows and channels, or false (logged) when its storage or
// the output's cannot hold them.
bool weight_extents(Tensor const& out, QuantUint8Tensor const& in, uint64_t need, uint32_t& K, uint32_t& N) {
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  K = e[2];
  N = e[3];
  if (!trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("moe pack: the weight input has no storage for its elements");
    return false;
  }
  if (uint64_t{out.total_storage_bytes()} < need) {
    OPLOG_ERROR("moe pack: output of %u bytes cannot hold %u rows by %u channels", out.total_storage_bytes(), K, N);
    return false;
  }
  return true;
}

uint8_t code_at(QuantUint8Tensor const& in, unsigned a0, unsigned a1, uint32_t k, uint32_t n) {
  trisk::InterfaceRef r;
  return *static_cast<uint8_t const*>(trisk::ops_int::element_at(in, a0, a1, k, n, &r));
}

// The 32-bit words a bias or scale operand holds: a scalar parameter its one value.
uint64_t words_of(Tensor const& t) {
  // A scalar counts as one word whatever its storage size, so it passes the size check only when
  // there is a single channel.
  if ((t.get_tensor_info() & 0xF0000000u) == trisk::kTensorKindScalar) return 1;
  return t.total_storage_bytes() / 4;
}

void zero_storage(Tensor& out) { std::memset(out.raw_data(), 0, out.total_storage_bytes()); }

}  // namespace

namespace trisk::moe_pack {

ScalePair encode_scale(uint32_t bits) {
  // Adding 2 rounds to nearest before the two lowest fraction bits are dropped. A carry runs into
  // the exponent by itself: 0x3FFFFFFF, just under 2.0, becomes 0x40000001, with e = 128 and an
  // empty fraction.
  const uint32_t f = bits + 2;
  const uint32_t e = (f >> 23) & 0xFF;
  // Keeps 21 fraction bits and sets the implicit leading one at bit 21.
  uint32_t m = ((f >> 2) & 0x1FFFFF) | 0x200000;
  uint32_t E;
  if (e > 134) {
    const uint32_t sh = e - 134 < 22 ? e - 134 : 22;
    m >>= sh;
    E = 31;
  } else {
    E = (e - 103) & 31;
  }
  // The mantissa is spread over both words: bit 0 goes to bit 31 of w0, bits 1 to 10 to its low
  // ten bits, and bits 11 to 20 to the low ten bits of w1. For 1.0f, m = 0x200000 and E = 24 give
  // w0 = 0x406000 and w1 = 0.
  const uint32_t w0 = ((m >> 1) & 0x3FF) | (E << 10) | (1u << 22) | ((m & 1) << 31);
  const uint32_t w1 = ((m >> 11) & 0x3FF) | ((m >> 21 & 1) == 0 ? 1u << 16 : 0);
  return {w0, w1};
}

}  // namespace trisk::moe_pack

GraphStatus pack_quant_pkweights_impl(PkSWeightsTensor& out, QuantUint8Tensor const& in, Tensor const&) {
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  uint32_t K, N;
  // Each group of four rows by 32 channels takes 128 bytes, one per weight.
  if (!weight_extents(out, in, 128 * uint64_t{(e[2] + 3) / 4} * ((e[3] + 31) / 32), K, N)) return -1;
  zero_storage(out);
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  const int32_t z = in.interface_offset();
  const float s = in.interface_scale();
  for (unsigned a0 = 0; a0 < e[0]; ++a0)
    for (unsigned a1 = 0; a1 < e[1]; ++a1)
      for (uint32_t k = 0; k < K; ++k)
        for (uint32_t n = 0; n < N; ++n) {
          // With s = 0.5 and z = 128, code 135 gives 3.5, truncated to 3 and stored as 0x83. XOR
          // 0x80 equals subtracting 128 in a signed byte, so 0x83 reads as -125.
          const float v = s * static_cast<float>(int32_t{code_at(in, a0, a1, k, n)} - z);
          dst[trisk::moe_pack::packed_offset(K, k, n)] = static_cast<uint8_t>((trunc_to_u32(v) & 0xFF) ^ 0x80);
        }
  return 0;
}

GraphStatus pack_quant_pkweights_int4_impl(ShflSWeightsTensor& out, QuantUint8Tensor const& in, Tensor const&) {
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  uint32_t K, N;
  // A group of 32 rows by 32 channels at four bits each takes 512 bytes.
  if (!weight_extents(out, in, 512 * uint64_t{(e[2] + 31) / 32} * ((e[3] + 31) / 32), K, N)) return -1;
  zero_storage(out);
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  for (unsigned a = 0; a < e[0] * e[1]; ++a) {
    // Raw codes are packed without applying scale or offset. Rows past K read as 0, because a real
    // row may be paired with a padding one.
    auto nibble = [&](uint32_t k, uint32_t n) { return k < K ? code_at(in, a / e[1], a % e[1], k, n) & 15 : 0; };
    for (uint32_t j = 0; j < 16 * ((K + 31) / 32); ++j) {
      // j runs over the lower row of each pair: j = 5 gives rows 9 and 13. Rows 4 to 7 of every
      // eight appear only as hi, so each byte is written complete in one store.
      const uint32_t lo = 8 * (j / 4) + j % 4, hi = lo + 4;
      for (uint32_t n = 0; n < N; ++n)
        dst[trisk::moe_pack::shuffled_offset(N, lo, n)] = static_cast<uint8_t>(nibble(lo, n) | nibble(hi, n) << 4);
    }
  }
  return 0;
}

GraphStatus quant_bias_scale_shuff_impl(Int32Tensor& out, Tensor const& scale, Tensor const& bias, Tensor const& mode) {
  const uint32_t N = scale.rank() >= 4 ? trisk::ops_int::dims_of(scale)[3] : 1;
  const uint64_t Nr = (uint64_t{N} + 31) / 32 * 32;
  if (!trisk::ops_int::holds_elements(mode) || trisk::ops_int::count_of(trisk::ops_int::dims_of(mode)) == 0) {
    OPLOG_ERROR("quant_bias_scale_shuff: the mode operand holds no element");
    return -1;
  }
  trisk::InterfaceRef r;
  void const* mp = trisk::ops_int::element_at(mode, 0, 0, 0, 0, &r);
  // The mode is truncated first, so a value such as 0.5 still selects the plain layout.
  const bool split = std::trunc(r.read_float(mp)) != 0.0f;
  const uint64_t words = (split ? 4 : 2) * Nr;
  if (uint64_t{out.total_storage_bytes()} < 4 * words || words_of(scale) < N || words_of(bias) < N) {
    OPLOG_ERROR("quant_bias_scale_shuff: %u channels: output of %u bytes, scale of %u, bias of %u", N,
                out.total_storage_bytes(), scale.total_storage_bytes(), bias.total_storage_bytes());
    return -1;
  }
  auto* dst = static_cast<uint32_t*>(out.raw_data());
  auto const* sw = static_cast<uint8_t const*>(const_cast<Tensor&>(scale).raw_data());
  auto const* bw = static_cast<uint8_t const*>(const_cast<Tensor&>(bias).raw_data());
  auto word = [](uint8_t const* p, uint32_t c) {
    uint32_t w;
    std::memcpy(&w, p + 4 * uint64_t{c}, 4);
    return w;
  };
  // Besides the padding channels, this zeroes the unused word after each bias in the split layout.
  std::memset(dst, 0, 4 * words);
  const bool is_float = scale.get_dtype_intfc().dtype == DType::Float32;
  for (uint32_t c = 0; c < N; ++c) {
    const uint32_t g = c / 32, j = c % 32;
    if (!split) {
      // Plain groups are 64 words, 32 biases and then 32 scales: channel 33 puts its bias at word
      // 65 and its scale at word 97.
      dst[64 * uint64_t{g} + j] = word(bw, c);
      dst[64 * uint64_t{g} + 32 + j] = word(sw, c);
      continue;
    }
    // Scales that are not Float32 are taken as already encoded first words, with a second word of
    // 0.
    const trisk::moe_pack::ScalePair p =
        is_float ? trisk::moe_pack::encode_scale(word(sw, c)) : trisk::moe_pack::ScalePair{word(sw, c), 0};
    uint32_t* grp = dst + 128 * uint64_t{g};
    // Split groups are 128 words: scale pairs of the even channels, their biases, then the same
    // for the odd channels. Channel 35 has g = 1 and j = 3, so its pair lands at words 194 and 195
    // and its bias at 226.
    const uint32_t at = j % 2 == 0 ? j : 64 + (j - 1);
    grp[at] = p.word0;
    grp[at + 1] = p.word1;
    grp[j % 2 == 0 ? 32 + j : 96 + (j - 1)] = word(bw, c);
  }
  return 0;
}

namespace {

// The weight tags come with the ops that write them.
using pk = trisk::op_impl<"q::pack_quant_pkweights", "", trisk::op_class_for_t<&pack_quant_pkweights_impl, 0>,
                          &trisk::register_tensor_type<PkSWeightsTensor>>;
using pk4 =
    trisk::op_impl<"q::pack_quant_pkweights_int4", "", trisk::op_class_for_t<&pack_quant_pkweights_int4_impl, 0>,
                   &trisk::register_tensor_type<ShflSWeightsTensor>>;
// Checked at compile time, so a change that alters the signature stops the build.
static_assert(pk::signature.view() == "pack_quant_pkweights@xpb.fB.t");
static_assert(pk4::signature.view() == "pack_quant_pkweights_int4@xsb.fB.t");

}  // namespace

ZP_REGISTER_OPS(pk, pk4, trisk::op<"q::quant_bias_scale_shuff", &quant_bias_scale_shuff_impl>);

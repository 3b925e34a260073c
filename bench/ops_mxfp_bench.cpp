// The microscaling conversions beside memcpy of the float16 bytes they write
// and a plain loop writing one half per input byte through a 16-entry table:
// read the ratios of the rates (items are output values).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/quant/mxfp4_fp16.h"
#include "ops/quant/mxfp6.h"

namespace {

// Converts between microscaled streams and float16 values, 65,536 per iteration in every case, and
// reports items rather than bytes so that formats of different widths can be compared directly.
// Inputs are prepared before timing starts; the mxfp6 decoder's input is produced by the same
// quantizer that BM_Mxfp6Quant measures. The copy and the table loop give a lower and a more
// realistic bound on the work per value.
constexpr uint32_t kRows = 64, kLen = 1024, kN = kRows * kLen;  // 2,048 fp4 blocks

void BM_Mxfp4ToFp16(benchmark::State& s) {
  zp_bench::Tensors ts(37, 0);
  // Two 4-bit codes share a byte, hence kN / 2 bytes, and there is one scale byte per 32 values.
  auto& values = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, kN / 2}, 3);
  auto& scales = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, kN / 32}, 100);
  auto& out = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, kN}, 0);
  auto* sc = static_cast<uint8_t*>(scales.raw_data());
  // Replaces the initial fill with scales cycling through 110 to 139, so neighbouring blocks
  // differ and block 30 starts again at 110.
  for (uint32_t b = 0; b < kN / 32; ++b) sc[b] = uint8_t(110 + b % 30);
  OutputDef def{};
  def.rank = 4;
  def.max_sizes[0] = def.max_sizes[1] = 1;
  // The output tensor is flat, but the shape describes 64 rows of 1,024; their product must stay
  // equal to kN.
  def.max_sizes[2] = kRows;
  def.max_sizes[3] = kLen;
  TensorShape<4> shape(nullptr, def, ts.graph());
  for (auto _ : s) {
    benchmark::DoNotOptimize(trisk::mxfp4_to_fp16(out, values, scales, shape, trisk::OsS(1)));
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kN);
}

void BM_Mxfp6Dequant(benchmark::State& s) {
  zp_bench::Tensors ts(0, 0);
  auto& weights = ts.make<PkWeightsF16Tensor>({1, 1, 1, kN}, 0);
  auto* w = static_cast<uint16_t*>(weights.raw_data());
  // The multiply wraps in 32 bits and the shift keeps its top 12, so magnitudes run from 0x3000 to
  // 0x3FFF: float16 0.125 to just under 2, with no zero, infinity or NaN. Odd indices are
  // negative. For i = 1 the hash is 0x9E3, giving 0x39E3 and, with the sign, 0xB9E3 (about
  // -0.736).
  for (uint32_t i = 0; i < kN; ++i) w[i] = uint16_t(0x3000 + (i * 2654435761u >> 20) % 0x1800) | uint16_t((i & 1) << 15);
  const uint32_t bytes = uint32_t(trisk::mxfp6::stream_bytes(kN));
  auto& stream = ts.make<QuantUint8Tensor>({1, 1, 1, bytes}, 0);
  // Encodes once, untimed, so the decoder reads a real stream. The copy below moves it into the
  // tensor type the decoder is given.
  block_quantize_hf_mxfp6_impl(stream, weights);
  auto& in = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, bytes}, 0);
  std::memcpy(in.raw_data(), stream.raw_data(), bytes);
  auto& out = ts.make<PkWeightsF16Tensor_TCM>({1, 1, 1, kN}, 0);
  for (auto _ : s) {
    benchmark::DoNotOptimize(block_dequantize_mxfp6_hf_impl(out, in));
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kN);
}

void BM_Mxfp6Quant(benchmark::State& s) {
  zp_bench::Tensors ts(0, 0);
  auto& weights = ts.make<PkWeightsF16Tensor>({1, 1, 1, kN}, 0);
  auto* w = static_cast<uint16_t*>(weights.raw_data());
  // The same weights as in BM_Mxfp6Dequant, so both directions work on the same values.
  for (uint32_t i = 0; i < kN; ++i) w[i] = uint16_t(0x3000 + (i * 2654435761u >> 20) % 0x1800) | uint16_t((i & 1) << 15);
  auto& stream = ts.make<QuantUint8Tensor>({1, 1, 1, uint32_t(trisk::mxfp6::stream_bytes(kN))}, 0);
  for (auto _ : s) {
    benchmark::DoNotOptimize(block_quantize_hf_mxfp6_impl(stream, weights));
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kN);
}

void BM_Memcpy(benchmark::State& s) {
  std::vector<uint8_t> a(kN * 2, 1), b(kN * 2);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kN);
}

// The anchor loop: one half per nibble from a 16-entry table.
void BM_PlainNibbleLookup(benchmark::State& s) {
  std::vector<uint8_t> in(kN / 2);
  // 37 is odd, so the bytes run through all 256 values before repeating and every table entry is
  // used.
  for (uint32_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37);
  std::vector<uint16_t> out(kN);
  uint16_t lut[16];
  for (uint32_t c = 0; c < 16; ++c) lut[c] = uint16_t(0x3C00 + c);
  for (auto _ : s) {
    for (uint32_t m = 0; m < in.size(); ++m) {
      // The low nibble goes first. Byte 1 is 37 = 0x25, so out[2] = lut[5] = 0x3C05 and out[3] =
      // lut[2] = 0x3C02.
      out[2 * m] = lut[in[m] & 15];
      out[2 * m + 1] = lut[in[m] >> 4];
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kN);
}

}  // namespace

BENCHMARK(BM_Mxfp4ToFp16);
BENCHMARK(BM_Mxfp6Dequant);
BENCHMARK(BM_Mxfp6Quant);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_PlainNibbleLookup);
BENCHMARK_MAIN();

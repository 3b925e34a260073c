// The fully connected layer's hot paths beside memcpy in the same binary:
// the u8 x i8 and u8 x u8 matmuls (bytes of weights streamed per second),
// the 8-bit rescale (accumulator bytes read) and the mxfp4 decompression
// (output bytes written). Compare each with BM_Memcpy at the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/matmul/matmul_opt.h"
#include "ops/matmul/mxfp4_weights.h"

namespace {

// Runs weight-processing kernels on synthetic tensors and reports a byte rate for each, with the
// copy sizes of BM_Memcpy matched to those byte counts. Owned creates the tensors and fills them
// with a byte ramp; the mxfp4 cases then overwrite the ratios and one parameter word with values
// in a chosen range. Setup stays outside the timed loops, and the kernels' results are passed to
// DoNotOptimize so the calls are kept.
struct Owned : zp_bench::Tensors {
  template <class T>
  T& make(uint32_t b, uint32_t h, uint32_t w, uint32_t d, int32_t off = 0, float step = 1.0f) {
    return flat<T>(def(T::dtype, b, h, w, d, off, step), 4096, zp_bench::byte_ramp(37, 11));
  }
};

// The weights take 256 x 512 = 131,072 bytes but are counted once per activation row, giving 8 x
// 131,072 = 1,048,576 bytes per matmul.
constexpr uint32_t kRows = 8, kK = 512, kN = 256;

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0));
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}
// The weight bytes one matmul streams (rows x N x K), the rescale's input
// bytes, the mxfp4 output bytes.
BENCHMARK(BM_Memcpy)->Arg(kRows * kN * kK)->Arg(64 * 1024 * 4)->Arg(64 * 1024);

// W selects signed or unsigned weights while the shapes, offsets and activations stay the same, so
// the two rates differ only by the weight type's path.
template <class W>
void BM_MatMulU8(benchmark::State& s) {
  Owned o;
  auto& out = o.make<QuantInt32Tensor>(1, 1, kRows, kN);
  auto& act = o.make<QuantUint8Tensor>(1, 1, kRows, kK, 3);
  auto& w = o.make<W>(kN / 32, kK / 4, 32, 4, 5);
  auto& ws = o.make<QuantInt32Tensor>(1, 1, 1, kN);
  for (auto _ : s) {
    benchmark::DoNotOptimize(trisk::matmul_opt::matmul_qu8xqx8_32_sarn_wrapper(out, act, w, ws));
    benchmark::ClobberMemory();
  }
  // The cast comes first so that the whole product is computed in 64 bits.
  s.SetBytesProcessed(int64_t(s.iterations()) * kRows * kN * kK);
}
BENCHMARK(BM_MatMulU8<QuantInt8Tensor>);
BENCHMARK(BM_MatMulU8<QuantUint8Tensor>);

void BM_RescaleU8(benchmark::State& s) {
  Owned o;
  // Steps of 0.001 in and 0.3 out give a scale factor of 1/300. The 65,536 accumulators are 4
  // bytes wide, hence the factor 4 in the byte count.
  auto& in = o.make<QuantInt32Tensor>(1, 1, 64, 1024, 0, 0.001f);
  auto& out = o.make<QuantUint8Tensor>(1, 1, 64, 1024, 7, 0.3f);
  for (auto _ : s) {
    benchmark::DoNotOptimize(trisk::matmul_opt::rescale_matmul_wrapper(out, in));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 64 * 1024 * 4);
}
BENCHMARK(BM_RescaleU8);

void BM_Mxfp4Pairs(benchmark::State& s) {
  Owned o;
  constexpr uint32_t B = 64;
  auto& out = o.make<ShflSWeightsTensor>(1, 1, 32, 32 * B);
  auto& codes = o.make<ShflSWeightsTensor>(1, 1, 32, 32 * B);
  // Holds 2,048 ratios followed by B + 1 = 65 further entries, 2,113 in all. The fill loop below
  // runs to the same total, so change both together.
  auto& ratios = o.make<QuantInt16Tensor>(1, 1, 1, 64 * B / 2 + B + 1);
  auto& params = o.make<Int32Tensor>(1, 1, 1, 2);
  auto* r = static_cast<uint16_t*>(ratios.raw_data());
  // Ratios cycle through 200 to 899. From index 2,048 on, the entries cycle through 0 to 7
  // instead.
  for (uint32_t i = 0; i < 32 * B + B + 1; ++i) r[i] = i < 32 * B ? uint16_t(200 + i % 700) : uint16_t(i % 8);
  // Word 1 holds 2,048, the index at which the second section of ratios starts.
  static_cast<int32_t*>(params.raw_data())[1] = int32_t(32 * B);
  for (auto _ : s) {
    benchmark::DoNotOptimize(
        decompress_convert_mxfp4_weights_to_pc_quant_impl<ShflSWeightsTensor, QuantInt16Tensor, 0>(
            out, codes, ratios, params, trisk::OsS(1)));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 1024 * B);
}
BENCHMARK(BM_Mxfp4Pairs);

void BM_Mxfp4Groups8bit(benchmark::State& s) {
  Owned o;
  constexpr uint32_t B = 64;
  auto& out = o.make<ShflSWeightsTensor>(1, 1, 32, 32 * B);
  auto& codes = o.make<ShflSWeightsTensor>(1, 1, 32, 32 * B);
  auto& ratios = o.make<QuantInt8Tensor>(1, 1, 1, 32 * B + B + 1);
  auto& params = o.make<Int32Tensor>(1, 1, 1, 2);
  auto* r = static_cast<uint8_t*>(ratios.raw_data());
  // The same two sections as in the pairs case, but in bytes: ratios stay within 20 to 219 so that
  // they fit 8 bits, and the tail again cycles through 0 to 7.
  for (uint32_t i = 0; i < 32 * B + B + 1; ++i) r[i] = i < 32 * B ? uint8_t(20 + i % 200) : uint8_t(i % 8);
  static_cast<int32_t*>(params.raw_data())[1] = int32_t(32 * B);
  for (auto _ : s) {
    benchmark::DoNotOptimize(decompress_convert_mxfp4_weights_to_pc_quant_8bit_sg_impl<ShflSWeightsTensor, QuantInt8Tensor>(
        out, codes, ratios, params, trisk::OsS(1)));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 1024 * B);
}
BENCHMARK(BM_Mxfp4Groups8bit);

}  // namespace

BENCHMARK_MAIN();

// The project's matrix work beside an optimized int8 GEMM (gemmlowp, one
// thread) in the same binary, on the same shapes: the vector-unit matmul
// (u8 x i8 into 32-bit sums) on 128x768 . 768x768 and 8x512 . 512x256 against
// a GEMM into int32; the Tolm 1x1 convolution (64x64x256 -> 256) against a
// GEMM quantized down to u8; the Tolm 3x3 convolutions (32x32x64 -> 64 stride
// 1, 16x16 output stride 2) against im2col + GEMM, the im2col timed with it.
// Items per second count multiply-accumulates.
#include <benchmark/benchmark.h>
#include <gemmlowp/public/gemmlowp.h>

#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "bench/bench_tensors.h"
#include "bench/bench_tolm_convs.h"
#include "engine/tensor/tensor_types.h"
#include "ops/matmul/matmul_opt.h"

namespace {

using namespace zp_bench;

struct Owned : zp_bench::Tensors {
  template <class T>
  T& make(uint32_t b, uint32_t h, uint32_t w, uint32_t d, int32_t off = 0) {
    return flat<T>(def(T::dtype, b, h, w, d, off, 1.0f), 4096, zp_bench::byte_ramp(37, 11));
  }
};

// ---- Matmul: rows x K . K x N ----------------------------------------------

void BM_MatMul(benchmark::State& s) {
  const uint32_t M = uint32_t(s.range(0)), K = uint32_t(s.range(1)), N = uint32_t(s.range(2));
  Owned o;
  auto& out = o.make<QuantInt32Tensor>(1, 1, M, N);
  auto& act = o.make<QuantUint8Tensor>(1, 1, M, K, 3);
  auto& w = o.make<QuantInt8Tensor>(N / 32, K / 4, 32, 4, 0);
  auto& ws = o.make<QuantInt32Tensor>(1, 1, 1, N);
  for (auto _ : s) {
    benchmark::DoNotOptimize(trisk::matmul_opt::matmul_qu8xqx8_32_sarn_wrapper(out, act, w, ws));
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * M * K * N);
}

gemmlowp::GemmContext& one_thread() {
  static gemmlowp::GemmContext ctx;
  ctx.set_max_num_threads(1);
  return ctx;
}

// An M x K (row-major) by K x N (column-major) GEMM into the pipeline's output.
template <class Out, class Pipe>
void gemm(const uint8_t* a, const uint8_t* b, Out* c, int M, int K, int N, const Pipe& pipe) {
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(a, M, K);
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(b, K, N);
  gemmlowp::MatrixMap<Out, gemmlowp::MapOrder::RowMajor> res(c, M, N);
  gemmlowp::GemmWithOutputPipeline<uint8_t, Out, gemmlowp::DefaultL8R8BitDepthParams>(&one_thread(), lhs, rhs, &res,
                                                                                       -3, -128, pipe);
}

std::vector<uint8_t> ramp(size_t n, uint8_t mul, uint8_t add) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * mul + add);
  return v;
}

void BM_GemmInt32(benchmark::State& s) {
  const int M = int(s.range(0)), K = int(s.range(1)), N = int(s.range(2));
  const auto a = ramp(size_t(M) * K, 37, 11), b = ramp(size_t(K) * N, 97, 3);
  std::vector<int32_t> c(size_t(M) * N);
  for (auto _ : s) {
    gemm(a.data(), b.data(), c.data(), M, K, N, std::make_tuple());
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * M * K * N);
}

// Quantized down to u8, as the convolutions store.
auto u8_pipe() {
  gemmlowp::OutputStageQuantizeDownInt32ByFixedPoint q;
  q.result_fixedpoint_multiplier = 1 << 30;
  q.result_shift = 12;
  q.result_offset_after_shift = 1;
  return std::make_tuple(q, gemmlowp::OutputStageSaturatingCastToUint8());
}

void BM_GemmU8(benchmark::State& s) {
  const int M = int(s.range(0)), K = int(s.range(1)), N = int(s.range(2));
  const auto a = ramp(size_t(M) * K, 37, 11), b = ramp(size_t(K) * N, 97, 3);
  std::vector<uint8_t> c(size_t(M) * N);
  const auto pipe = u8_pipe();
  for (auto _ : s) {
    gemm(a.data(), b.data(), c.data(), M, K, N, pipe);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * M * K * N);
}

// 3x3 over an in x in x C input (depth-last) at the stride: im2col rows of
// 9 C bytes per output position, then the GEMM.
void BM_Im2colGemm3x3(benchmark::State& s) {
  const uint32_t stride = uint32_t(s.range(0)), out = stride == 1 ? kOut3 : kOut2, in = stride == 1 ? kIn3 : kIn2;
  const uint32_t C = kC3, K = 9 * C, M = out * out;
  const auto act = ramp(size_t(in) * in * C, 131, 7), b = ramp(size_t(K) * C, 97, 3);
  std::vector<uint8_t> cols(size_t(M) * K), c(size_t(M) * C);
  const auto pipe = u8_pipe();
  for (auto _ : s) {
    uint8_t* d = cols.data();
    for (uint32_t y = 0; y < out; ++y)
      for (uint32_t x = 0; x < out; ++x)
        for (uint32_t t = 0; t < 9; ++t, d += C)
          std::memcpy(d, act.data() + (size_t(stride * y + t / 3) * in + stride * x + t % 3) * C, C);
    gemm(cols.data(), b.data(), c.data(), int(M), int(K), int(C), pipe);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * M * K * C);
}

// ---- The Tolm convolutions ---------------------------------------------------

void BM_Tolm1x1(benchmark::State& state) {
  Conv c(64);
  for (auto _ : state) {
    tolm_v73_convbbb1x1_stride1(&c.od, &c.id, c.weights.data(), c.bias.data(), &c.params, c.conv);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 64 * 64 * kIn * kOut);
}

void BM_Tolm3x3(benchmark::State& state) {
  if (state.range(0) == 1) {
    Conv3 c;
    for (auto _ : state) {
      tolm_v73_convbbb_stride1(&c.od, &c.id, c.weights.data(), c.bias.data(), &c.params, c.conv);
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMacs3);
  } else {
    Conv3s2 c;
    for (auto _ : state) {
      tolm_v73_convbbb_stride2(&c.od, &c.id, c.weights.data(), c.bias.data(), &c.params, c.conv);
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMacs2);
  }
}

}  // namespace

BENCHMARK(BM_MatMul)->Args({128, 768, 768})->Args({8, 512, 256})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GemmInt32)->Args({128, 768, 768})->Args({8, 512, 256})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tolm1x1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GemmU8)->Args({64 * 64, 256, 256})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tolm3x3)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Im2colGemm3x3)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

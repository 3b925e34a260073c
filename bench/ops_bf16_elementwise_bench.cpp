// The bfloat16 flat add and multiply kernels on 1x64x64x128 elements beside
// memcpy of the output's bytes (the anchor, same binary): read each kernel's
// bytes per second against BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/common/bf16_elementwise.h"

namespace {

constexpr uint32_t kElements = 64 * 64 * 128;

struct Buffers {
  Buffers() : a(kElements), b(kElements), out(kElements) {
    for (uint32_t i = 0; i < kElements; ++i) {
      a[i] = uint16_t(0x3F00 + i % 0x100);
      b[i] = uint16_t(0x3B00 + (i * 7) % 0x100);
    }
  }
  std::vector<uint16_t> a, b, out;
};

void BM_Memcpy(benchmark::State& state) {
  Buffers buf;
  for (auto _ : state) {
    std::memcpy(buf.out.data(), buf.a.data(), kElements * 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kElements * 2);
}

void BM_Bf16AddFlat(benchmark::State& state) {
  Buffers buf;
  for (auto _ : state) {
    bf16_add_flat_kernel(buf.out.data(), buf.a.data(), buf.b.data(), kElements);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kElements * 2);
}

void BM_Bf16MulFlat(benchmark::State& state) {
  Buffers buf;
  for (auto _ : state) {
    bf16_mul_flat_kernel(buf.out.data(), buf.a.data(), buf.b.data(), kElements);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kElements * 2);
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Bf16AddFlat);
BENCHMARK(BM_Bf16MulFlat);
BENCHMARK_MAIN();
